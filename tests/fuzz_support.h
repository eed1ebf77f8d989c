// Shared by the fuzzer and the tests that keep what it found: guarded host
// memory, process measures, a host whose callbacks check the driver.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "driver/Asio.h"
#include "vmix/VirtualMixer.h"

namespace kelvane_fuzz {

// `bytes` of host memory that end where committed memory ends: the page
// after them is inaccessible, so a read or write past them faults.
class CGuarded {
public:
    explicit CGuarded(size_t bytes) : m_bytes(bytes)
    {
        const size_t pages = bytes == 0 ? 1 : (bytes + 4095) / 4096;
        m_base = static_cast<BYTE*>(VirtualAlloc(nullptr, (pages + 1) * 4096, MEM_RESERVE, PAGE_NOACCESS));
        if (m_base && VirtualAlloc(m_base, pages * 4096, MEM_COMMIT, PAGE_READWRITE))
            m_data = m_base + pages * 4096 - bytes;
    }
    ~CGuarded()
    {
        if (m_base)
            VirtualFree(m_base, 0, MEM_RELEASE);
    }
    CGuarded(const CGuarded&) = delete;
    CGuarded& operator=(const CGuarded&) = delete;
    template <typename T>
    T* as() const { return reinterpret_cast<T*>(m_data); }
    size_t size() const { return m_bytes; }

private:
    BYTE* m_base = nullptr;
    BYTE* m_data = nullptr;
    size_t m_bytes;
};

// What the process holds. Wine's GetProcessHandleCount answers 0, so
// handles are measured by the lowest free handle value (a leak fills the
// lowest slots and pushes it up).
struct ProcessUse {
    ULONG_PTR freeHandle = 0;
    DWORD threads = 0;
    SIZE_T heapBytes = 0;
};

inline ProcessUse MeasureProcess(bool withHeap)
{
    ProcessUse use;
    HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    use.freeHandle = reinterpret_cast<ULONG_PTR>(probe);
    CloseHandle(probe);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            use.threads += entry.th32OwnerProcessID == GetCurrentProcessId();
        CloseHandle(snapshot);
    }
    if (withHeap) {
        HANDLE heaps[64];
        const DWORD count = GetProcessHeaps(64, heaps);
        for (DWORD h = 0; h < count && h < 64; ++h) {
            if (!HeapLock(heaps[h]))
                continue;
            PROCESS_HEAP_ENTRY entry = {};
            while (HeapWalk(heaps[h], &entry))
                if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                    use.heapBytes += entry.cbData;
            HeapUnlock(heaps[h]);
        }
    }
    return use;
}

// Waits (up to timeoutMs) for the thread count to come down to `threads`.
inline DWORD SettleThreads(DWORD threads, DWORD timeoutMs)
{
    const DWORD t0 = GetTickCount();
    DWORD now = MeasureProcess(false).threads;
    while (now > threads && GetTickCount() - t0 < timeoutMs) {
        Sleep(10);
        now = MeasureProcess(false).threads;
    }
    return now;
}

// What the virtual mixer still holds that a released driver must have given back.
inline const char* MixerLeak(const vmix::Counters& c)
{
    if (c.openPins) return "pin handles left open";
    if (c.openFilters) return "filter handles left open";
    if (c.openDevInfoSets) return "device-information sets not destroyed";
    if (c.openRegKeys) return "interface keys not closed";
    if (c.outstandingRequests) return "stream requests still queued";
    if (c.registeredEvents) return "notification events still registered";
    if (c.runningPins) return "pins still running";
    return nullptr;
}

// A host whose callbacks check what the driver does with them: switches come
// only while the host allows them (from start until stop returns), with a
// half index of 0 or 1, and touch the halves the last createBuffers gave.
// One at a time (the callbacks are plain C functions).
class CCheckingHost {
public:
    CCheckingHost() { s_host = this; }
    ~CCheckingHost() { s_host = nullptr; }

    std::atomic<bool> switchesAllowed{false};
    std::atomic<long> switches{0};
    std::atomic<long> violations{0};
    std::atomic<long> resets{0};
    long timeInfoAnswer = 1;
    long resetAnswer = 1;
    long bufferSize = 0;
    std::vector<ASIOBufferInfo> infos;  // copies of the last successful request
    char violation[128] = {};

    static ASIOCallbacks Callbacks(bool withSwitch, bool withTimeInfo, bool withMessage)
    {
        return {withSwitch ? &BufferSwitch : nullptr, &SampleRateDidChange,
                withMessage ? &AsioMessage : nullptr, withTimeInfo ? &BufferSwitchTimeInfo : nullptr};
    }

private:
    void Violation(const char* text)
    {
        if (violations.fetch_add(1) == 0)
            snprintf(violation, sizeof(violation), "%s", text);
    }
    void OnSwitch(long index)
    {
        if (!switchesAllowed.load())
            Violation("buffer switch while the host does not run the driver");
        if (index != 0 && index != 1) {
            Violation("buffer switch with a half index other than 0 or 1");
            return;
        }
        for (const ASIOBufferInfo& info : infos) {
            INT32* half = static_cast<INT32*>(info.buffers[index]);
            if (!info.isInput && half) {
                half[0] = 0x100;
                half[bufferSize - 1] = -0x100;
            } else if (half) {
                volatile INT32 first = half[0];
                volatile INT32 last = half[bufferSize - 1];
                (void)first;
                (void)last;
            }
        }
        switches.fetch_add(1);
    }
    static void BufferSwitch(long index, ASIOBool direct)
    {
        if (direct != ASIOFalse)
            s_host->Violation("buffer switch with directProcess set");
        s_host->OnSwitch(index);
    }
    static void SampleRateDidChange(ASIOSampleRate)
    {
        s_host->Violation("sampleRateDidChange called");
    }
    static long AsioMessage(long selector, long value, void*, double*)
    {
        CCheckingHost* h = s_host;
        switch (selector) {
        case kAsioSupportsTimeInfo:
            return h->timeInfoAnswer;
        case kAsioSelectorSupported:
            return value == kAsioResetRequest ? h->resetAnswer : 0;
        case kAsioResetRequest:
            h->resets.fetch_add(1);
            return 1;
        case kAsioEngineVersion:
            return 2;
        default:
            return 0;
        }
    }
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool)
    {
        CCheckingHost* h = s_host;
        if (!time)
            h->Violation("bufferSwitchTimeInfo without a time record");
        else if (time->timeInfo.sampleRate != 48000.0 || !(time->timeInfo.flags & kSamplePositionValid))
            h->Violation("bufferSwitchTimeInfo with a time record not filled in");
        h->OnSwitch(index);
        return time;
    }

    static inline CCheckingHost* s_host = nullptr;
};

} // namespace kelvane_fuzz
