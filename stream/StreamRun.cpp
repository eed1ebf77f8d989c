// The run's life on the host's side and its thread's: start and stop, the
// stream thread's procedure around the transfer loop (StreamThread.cpp),
// and the multimedia class scheduler's entry points, bound once for the
// process.

#include "stream/StreamRun.h"

#include "ks/TraceFile.h"
#include "stream/StreamThread.h"

#include <objbase.h>
#include <process.h>

namespace {

// The multimedia class scheduler's entry points (Avrt.dll, absent before
// Vista), bound once for the process. The library stays loaded until the
// process ends: a DLL may not free one from its own unloading.
struct MmcssEntryPoints {
    HANDLE(WINAPI* setCharacteristics)(LPCSTR taskName, LPDWORD taskIndex) = nullptr;
    BOOL(WINAPI* revertCharacteristics)(HANDLE avrtHandle) = nullptr;
};

const MmcssEntryPoints& Mmcss()
{
    static const MmcssEntryPoints entries = [] {
        MmcssEntryPoints bound;
        if (HMODULE avrt = LoadLibraryA("Avrt.dll")) {
            bound.setCharacteristics = reinterpret_cast<decltype(bound.setCharacteristics)>(
                reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA")));
            bound.revertCharacteristics = reinterpret_cast<decltype(bound.revertCharacteristics)>(
                reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
        }
        return bound;
    }();
    return entries;
}

} // namespace

CStreamRun::CStreamRun()
{
    // Bound here, on the host's thread, rather than by the first stream
    // thread as it starts.
    Mmcss();
}

CStreamRun::~CStreamRun()
{
    if (m_hStreamThread != INVALID_HANDLE_VALUE)
        CloseHandle(m_hStreamThread);
    if (m_hStreamStarted)
        CloseHandle(m_hStreamStarted);
    if (m_hStreamStop)
        CloseHandle(m_hStreamStop);
}

bool CStreamRun::Start(const StreamRunContext& context)
{
    // A thread that still runs keeps the context it has (a start while
    // running restarts only the counters): its device streams already, and
    // the run's figures and its started event stand as they are.
    const bool runsOn = m_hStreamThread != INVALID_HANDLE_VALUE && m_hStreamStarted &&
                        WaitForSingleObject(m_hStreamThread, 0) == WAIT_TIMEOUT &&
                        WaitForSingleObject(m_hStreamStarted, 0) == WAIT_OBJECT_0;
    if (m_hStreamThread == INVALID_HANDLE_VALUE)
        m_context = context;
    m_nBufferSwitches = 0;
    m_bStopStream = false;
    m_nDropOuts = 0;
    m_nRenderLostFrames = 0;
    if (!runsOn) {
        m_nLatencySamples = 0;
        m_nRunOutputFrames = 0;
        m_bDeviceStreamed = false;
    }

    // Manual-reset: the started event stays set for the rest of the run,
    // the stop event until the next start.
    if (!m_hStreamStarted)
        m_hStreamStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!m_hStreamStop)
        m_hStreamStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!m_hStreamStarted || !m_hStreamStop)
        return false;
    if (!runsOn)
        ResetEvent(m_hStreamStarted);
    ResetEvent(m_hStreamStop);

    if (m_hStreamThread == INVALID_HANDLE_VALUE) {
        // The new thread calls the host only once start has returned.
        m_bHandedOver = false;
        unsigned id = 0;
        uintptr_t thread = _beginthreadex(nullptr, 0, StreamThreadProc, this, 0, &id);
        if (!thread)
            return false; // no thread: there is nothing to wait for
        m_hStreamThread = reinterpret_cast<HANDLE>(thread);
        m_dwStreamThreadId = id;
    }

    // The thread sets the started event once the device has delivered its
    // first frames and the run's figures are settled, without calling the
    // host; a thread that ends first has failed.
    HANDLE handles[2] = {m_hStreamStarted, m_hStreamThread};
    const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, kStartWaitMs);
    if (wait == WAIT_OBJECT_0)
        return true;

    Stop();
    return false;
}

void CStreamRun::Stop()
{
    m_bStopStream = true;
    if (m_hStreamStop)
        SetEvent(m_hStreamStop);
    if (m_hStreamThread == INVALID_HANDLE_VALUE)
        return;
    // A host may stop (or release) the driver from the reset request that the
    // stream thread sends it: the thread cannot wait for itself.
    if (GetCurrentThreadId() != m_dwStreamThreadId) {
        if (WaitForSingleObject(m_hStreamThread, kStopWaitMs) == WAIT_TIMEOUT)
            TerminateThread(m_hStreamThread, kForcedExitCode);
    }
    CloseHandle(m_hStreamThread);
    m_hStreamThread = INVALID_HANDLE_VALUE;
}

void CStreamRun::WaitForStop()
{
    if (m_hStreamStop)
        WaitForSingleObject(m_hStreamStop, INFINITE);
    else
        while (!m_bStopStream.load())
            Sleep(kIdleSleepMs);
}

unsigned __stdcall CStreamRun::StreamThreadProc(void* pRun)
{
    if (!pRun)
        return 0;
    CStreamRun* self = static_cast<CStreamRun*>(pRun);

    HRESULT hr = CoInitialize(nullptr);
    const bool uninitialise = SUCCEEDED(hr);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);

    HANDLE task = nullptr;
    const MmcssEntryPoints& mmcss = Mmcss();
    if (mmcss.setCharacteristics) {
        DWORD taskIndex = 0;
        task = mmcss.setCharacteristics(kMmTaskName, &taskIndex);
    }

    bool deviceStopped = false;
    try {
        deviceStopped = self->TransferLoop();
    } catch (...) {
    }

    if (mmcss.revertCharacteristics && task)
        mmcss.revertCharacteristics(task);

    // A run that the device ended leaves the host waiting in silence; a host
    // that takes reset requests is told, so that it can reopen the driver.
    // This is the thread's last use of the run: the host may stop or even
    // release the driver from its handler.
    const StreamRunContext& context = self->m_context;
    const ULONGLONG position =
        context.pHost ? static_cast<ULONGLONG>(context.pHost->SamplePosition()) : 0;
    if (deviceStopped)
        TraceEvent("the device stopped delivering: the run ended", position);
    if (deviceStopped && self->m_bRunning.load() && !self->m_bStopStream.load() &&
        context.pHost && context.pHost->TakesResetRequest()) {
        TraceEvent("reset request sent to the host", position);
        try {
            context.pHost->RequestReset();
        } catch (...) {
        }
    }

    if (uninitialise)
        CoUninitialize();
    return 0;
}

