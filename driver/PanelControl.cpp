// controlPanel and the closing of a shown panel (shared by stop and the
// destructor).
#include "driver/AsioDriver.h"

#include "ks/TraceFile.h"

#include <mmsystem.h>

namespace {

// A host that opens the panel and stops within this time never let the
// user see a modeless panel: the panel is made modal again, so that the
// host's next controlPanel waits for the user.
constexpr DWORD kModelessGrace = 200;       // ms
constexpr DWORD kPanelEndTimeout = 2000;    // ms
constexpr DWORD kPanelForcedExitCode = 0xC0000194; // STATUS_POSSIBLE_DEADLOCK

} // namespace

ASIOError CAsioDriver::controlPanel()
{
    if (m_hPanelWindow.load())
        return ASE_OK;
    m_dwPanelOpenTime = timeGetTime();
    m_bPanelFromHost = true;
    return OpenControlPanel(false);
}

void CAsioDriver::ClosePanel()
{
    if (m_bPanelFromHost.load() && timeGetTime() - m_dwPanelOpenTime < kModelessGrace)
        m_bModelessPanel = false;
    m_bPanelQuit = true;
    PostThreadMessageA(m_dwPanelThreadId, WM_QUIT, 0, 0);
    EndPanelThread();
}

void CAsioDriver::PreferredSizePicked(int size)
{
    const int previous = m_nPreferredBufferSize.exchange(size);
    if (previous == size)
        return;
    DriverTrace(kTraceProgress, "panel: preferred buffer size %d (was %d)", size, previous);
    ASIOCallbacks* callbacks = m_pCallbacks;
    if (!callbacks || size == m_nBufferSize)
        return;
    if (!m_bHostTakesResetRequest || !callbacks->asioMessage) {
        DriverTrace(kTraceProgress, "panel: the host does not take reset requests; the size "
                    "applies at its next createBuffers");
        return;
    }
    DriverTrace(kTraceProgress, "panel: reset request sent to the host");
    TraceFileFlush();
    callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

void CAsioDriver::EndPanelThread()
{
    // A host may stop or dispose from the reset request that a pick in the
    // panel sends it, on the panel's own thread: that thread cannot wait for
    // itself. It leaves its loop once the handler returns, and stays
    // recorded for the next open or the destructor to release.
    if (GetCurrentThreadId() == m_dwPanelThreadId && m_hPanelThread.load() != INVALID_HANDLE_VALUE)
        return;
    HANDLE hThread = m_hPanelThread.load();
    if (hThread != INVALID_HANDLE_VALUE) {
        if (WaitForSingleObject(hThread, kPanelEndTimeout) == WAIT_TIMEOUT) {
            TerminateThread(hThread, kPanelForcedExitCode);
            WaitForSingleObject(hThread, kPanelEndTimeout);
            // The thread had no chance to mark the panel gone; its window
            // went with it.
            m_bPanelStarting = false;
            m_bPanelFromHost = false;
            m_hPanelWindow = nullptr;
        }
        CloseHandle(hThread);
    }
    m_hPanelThread = INVALID_HANDLE_VALUE;
}
