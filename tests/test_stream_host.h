// A recording host for the streaming tests: it asks for a set of inputs and
// outputs, keeps every input half it is handed (up to a limit), writes
// constant output, notes the time info of each switch, and counts the reset
// requests it receives. One host at a time (the callbacks are plain C
// functions).
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <vector>

#include "driver/Asio.h"

namespace kelvane_test {

// What the host writes to its two outputs: half scale on output 0, full-scale
// negative on output 1.
constexpr INT32 kHostOutput0 = 1073741824;
constexpr INT32 kHostOutput1 = INT_MIN;

struct SwitchRecord {
    long index;
    unsigned long flags;       // time-info flags (time-info hosts)
    double position;           // time info's sample position
    double stampNs;            // time info's system time
    DWORD at;                  // timeGetTime when the host was called
};

class CRecordingHost {
public:
    // inputs and outputs: the channels requested, in request order.
    CRecordingHost(std::vector<long> inputs, std::vector<long> outputs, size_t maxSwitches = 64)
        : m_inputChannels(std::move(inputs)), m_outputChannels(std::move(outputs)),
          m_maxSwitches(maxSwitches)
    {
        s_host = this;
        m_records.reserve(maxSwitches);
        m_started = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    }
    ~CRecordingHost()
    {
        s_host = nullptr;
        if (m_started)
            CloseHandle(m_started);
    }
    CRecordingHost(const CRecordingHost&) = delete;
    CRecordingHost& operator=(const CRecordingHost&) = delete;

    bool timeInfo = true;       // answer to kAsioSupportsTimeInfo
    bool takesReset = true;     // answer to kAsioSelectorSupported(kAsioResetRequest)
    bool takesLossMessages = false; // ... and of kAsioResyncRequest and kAsioOverload
    bool takesLatencyChanges = false; // ... and of kAsioLatenciesChanged
    long slowSwitch = -1;       // this switch (0-based) sleeps slowMs
    DWORD slowMs = 0;
    // What a switch that comes before start has returned (as Start tells)
    // does: is taken like any other, ignored (a host that marks itself
    // running only once start returns), or waits until start has returned.
    enum class BeforeStart { Take, Ignore, Wait };
    BeforeStart beforeStart = BeforeStart::Take;

    // Starts the driver as such a host does, marking the run started once
    // start has returned.
    ASIOError Start(IASIO* driver)
    {
        ResetEvent(m_started);
        m_bStarted.store(false);
        const DWORD t0 = timeGetTime();
        const ASIOError result = driver->start();
        m_bStarted.store(true);
        m_dwStartTook = timeGetTime() - t0;
        SetEvent(m_started);
        return result;
    }
    // How long the last Start took, in ms.
    DWORD StartTookMs() const { return m_dwStartTook; }
    // Switches that came before start returned.
    long EarlySwitches() const { return m_earlySwitches.load(); }

    ASIOError CreateBuffers(IASIO* driver, long bufferSize)
    {
        m_bufferSize = bufferSize;
        m_infos.clear();
        for (long c : m_inputChannels)
            m_infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
        for (long c : m_outputChannels)
            m_infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
        // Touched now, so that the callback never waits for fresh pages.
        m_inputs.assign(m_inputChannels.size(), std::vector<INT32>(m_maxSwitches * bufferSize, 0));
        m_recorded = 0;
        m_records.clear();
        m_switches = 0;
        return driver->createBuffers(m_infos.data(), static_cast<long>(m_infos.size()), bufferSize,
                                     &s_callbacks);
    }

    // Waits until the host has seen n switches or timeoutMs passed.
    bool WaitSwitches(long n, DWORD timeoutMs) const
    {
        DWORD t0 = timeGetTime();
        while (m_switches.load() < n) {
            if (timeGetTime() - t0 > timeoutMs)
                return false;
            Sleep(5);
        }
        return true;
    }
    bool WaitResets(long n, DWORD timeoutMs) const
    {
        DWORD t0 = timeGetTime();
        while (m_resets.load() < n) {
            if (timeGetTime() - t0 > timeoutMs)
                return false;
            Sleep(5);
        }
        return true;
    }

    long Switches() const { return m_switches.load(); }
    long Resets() const { return m_resets.load(); }
    // Losses the driver told of (with takesLossMessages).
    long LossMessages() const { return m_lossMessages.load(); }
    // kAsioLatenciesChanged received (with takesLatencyChanges).
    long LatencyChanges() const { return m_latencyChanges.load(); }
    long Messages(long selector) const
    {
        long n = 0;
        for (long s : m_messages)
            n += s == selector;
        return n;
    }
    // Only valid once the stream thread has stopped.
    const std::vector<SwitchRecord>& Records() const { return m_records; }
    // The input halves recorded for one request, in order.
    std::vector<INT32> Input(size_t request) const
    {
        const auto& all = m_inputs[request];
        return std::vector<INT32>(all.begin(), all.begin() + m_recorded * m_bufferSize);
    }
    long BufferSize() const { return m_bufferSize; }

    // How far the callbacks strayed from the device's pace, in ms: the
    // spread of (time of switch k) - k x the time of a half. A spread of a
    // few ms means the machine stalled the stream thread for that long at
    // some point (the device keeps its pace). The halves the device filled
    // while start ran are handed over at once when it returns, and the
    // next one as soon as it is filled: the spread is taken from the first
    // switch that the device's pace made, past them.
    double LatenessSpreadMs() const
    {
        const double halfMs = m_bufferSize * 1000.0 / 48000.0;
        const size_t from =
            m_dwStartTook == MAXDWORD ? 0 : static_cast<size_t>((m_dwStartTook + 1) / halfMs) + 2;
        if (m_records.size() <= from)
            return 0.0;
        double lo = 1e300, hi = -1e300;
        for (size_t k = from; k < m_records.size(); ++k) {
            const double lateness =
                static_cast<double>(m_records[k].at - m_records[from].at) - (k - from) * halfMs;
            lo = std::min(lo, lateness);
            hi = std::max(hi, lateness);
        }
        return hi - lo;
    }

private:
    void OnSwitch(long index, const ASIOTime* time)
    {
        if (!m_bStarted.load()) {
            m_earlySwitches.fetch_add(1);
            if (beforeStart == BeforeStart::Ignore)
                return;
            if (beforeStart == BeforeStart::Wait)
                WaitForSingleObject(m_started, 10000);
        }
        const long n = m_switches.load();
        if (static_cast<size_t>(n) < m_maxSwitches) {
            SwitchRecord r = {index, 0, 0.0, 0.0, timeGetTime()};
            if (time) {
                r.flags = time->timeInfo.flags;
                r.position = time->timeInfo.samplePosition.hi * 4294967296.0 +
                             time->timeInfo.samplePosition.lo;
                r.stampNs = time->timeInfo.systemTime.hi * 4294967296.0 + time->timeInfo.systemTime.lo;
            }
            m_records.push_back(r);
            size_t input = 0;
            for (const ASIOBufferInfo& info : m_infos) {
                const INT32* half = static_cast<const INT32*>(info.buffers[index]);
                if (info.isInput)
                    std::copy(half, half + m_bufferSize,
                              m_inputs[input++].begin() + m_recorded * m_bufferSize);
            }
            ++m_recorded;
        }
        size_t output = 0;
        for (const ASIOBufferInfo& info : m_infos) {
            if (info.isInput)
                continue;
            INT32* half = static_cast<INT32*>(info.buffers[index]);
            const INT32 value = output++ == 0 ? kHostOutput0 : kHostOutput1;
            for (long f = 0; f < m_bufferSize; ++f)
                half[f] = value;
        }
        if (n == slowSwitch)
            Sleep(slowMs);
        m_switches.store(n + 1);
    }

    static void BufferSwitch(long index, ASIOBool) { s_host->OnSwitch(index, nullptr); }
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool)
    {
        s_host->OnSwitch(index, time);
        return nullptr;
    }
    static long AsioMessage(long selector, long value, void*, double*)
    {
        CRecordingHost* h = s_host;
        if (!h)
            return 0;
        if (h->m_messages.size() < 64)
            h->m_messages.push_back(selector);
        switch (selector) {
        case kAsioSupportsTimeInfo:
            return h->timeInfo ? 1 : 0;
        case kAsioSelectorSupported:
            if (value == kAsioResyncRequest || value == kAsioOverload)
                return h->takesLossMessages ? 1 : 0;
            if (value == kAsioLatenciesChanged)
                return h->takesLatencyChanges ? 1 : 0;
            return value == kAsioResetRequest && h->takesReset ? 1 : 0;
        case kAsioResyncRequest:
        case kAsioOverload:
            h->m_lossMessages.fetch_add(1);
            return 1;
        case kAsioResetRequest:
            h->m_resets.fetch_add(1);
            return 1;
        case kAsioLatenciesChanged:
            h->m_latencyChanges.fetch_add(1);
            return 1;
        default:
            return 0;
        }
    }

    static inline CRecordingHost* s_host = nullptr;
    static inline ASIOCallbacks s_callbacks = {BufferSwitch, nullptr, AsioMessage, BufferSwitchTimeInfo};

    std::vector<long> m_inputChannels, m_outputChannels;
    size_t m_maxSwitches;
    long m_bufferSize = 0;
    std::vector<ASIOBufferInfo> m_infos;
    std::vector<std::vector<INT32>> m_inputs;
    std::vector<SwitchRecord> m_records;
    size_t m_recorded = 0;
    std::vector<long> m_messages;
    std::atomic<long> m_switches{0};
    std::atomic<long> m_lossMessages{0};
    std::atomic<long> m_resets{0};
    std::atomic<long> m_latencyChanges{0};
    std::atomic<long> m_earlySwitches{0};
    std::atomic<bool> m_bStarted{true};
    DWORD m_dwStartTook = MAXDWORD; // the last Start's, in ms (none yet: MAXDWORD)
    HANDLE m_started = nullptr; // set while m_bStarted
};

// Watches the machine while a run streams: a time-critical thread that
// waits on an event for a millisecond at a time, as the stream thread waits
// on its packets, notes the longest it was kept from running (by the
// scheduler or by a busy Wine server). The device's looped buffers give the
// stream thread one half (5.3 ms) of slack, so a run during which the
// machine held threads up for several ms cannot be judged sample by sample.
class CStallWitness {
public:
    CStallWitness()
    {
        QueryPerformanceFrequency(&m_frequency);
        m_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~CStallWitness()
    {
        m_stop.store(true);
        if (m_thread) {
            WaitForSingleObject(m_thread, INFINITE);
            CloseHandle(m_thread);
        }
        if (m_event)
            CloseHandle(m_event);
    }
    double LongestStallMs() const { return m_longest.load() * 1000.0 / m_frequency.QuadPart; }

private:
    static DWORD WINAPI Run(LPVOID self)
    {
        static_cast<CStallWitness*>(self)->Watch();
        return 0;
    }
    void Watch()
    {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        timeBeginPeriod(1);
        LARGE_INTEGER last, now;
        QueryPerformanceCounter(&last);
        while (!m_stop.load()) {
            WaitForSingleObject(m_event, 1);
            QueryPerformanceCounter(&now);
            const LONGLONG gap = now.QuadPart - last.QuadPart;
            if (gap > m_longest.load())
                m_longest.store(gap);
            last = now;
        }
        timeEndPeriod(1);
    }

    LARGE_INTEGER m_frequency;
    std::atomic<bool> m_stop{false};
    std::atomic<LONGLONG> m_longest{0};
    HANDLE m_event;
    HANDLE m_thread;
};

// The capture signal's parts, read back from what the host received: the
// host value of device sample s is -s, exactly (the signal never holds
// -2^31, which would arrive as 2^31 - 1).
inline INT32 DeviceSampleOf(INT32 hostValue)
{
    return -hostValue;
}

} // namespace kelvane_test
