// The control panel: a modeless dialog on a thread of its own, with its own
// message loop, so that it works whatever the host's threads are doing. It
// reads and writes the panel model and tells the driver of the user's picks
// through IPanelHost.
#pragma once

#include "panel/BufferSizes.h"
#include "panel/PanelModel.h"

#include <windows.h>

#include <atomic>

class CControlPanel {
public:
    CControlPanel(CPanelModel& model, IPanelHost& host);
    ~CControlPanel(); // the panel must be closed first (Close)
    CControlPanel(const CControlPanel&) = delete;
    CControlPanel& operator=(const CControlPanel&) = delete;

    // The host asked for the panel (controlPanel): nothing when it is shown;
    // otherwise it opens, and a modal panel is waited for.
    void OpenForHost();
    // start opens the panel without waiting for it (the auto-open option).
    void OpenFromStart() { Open(true); }

    bool IsShown() const { return m_hPanelWindow.load() != nullptr; }
    // A window is shown or a thread that ran one is still recorded.
    bool IsRecorded() const
    {
        return IsShown() || m_hPanelThread.load() != INVALID_HANDLE_VALUE;
    }
    // Ends the panel and its thread (on the panel's own thread, only asks
    // it to end).
    void Close();

private:
    void Open(bool fromStart);
    void EndThread(); // waits for (or forces) the end of a recorded panel thread
    void Run();       // the panel thread's dialog and loop
    void InitDialog(HWND hwnd);
    void ShowFigures(HWND hwnd) const;
    static unsigned __stdcall ThreadProc(void* pPanel);
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    CPanelModel& m_model;
    IPanelHost& m_host;
    std::atomic<HANDLE> m_hPanelThread{ INVALID_HANDLE_VALUE };
    DWORD m_dwPanelThreadId = 0;
    std::atomic<HWND> m_hPanelWindow{ nullptr };
    std::atomic<bool> m_bPanelQuit{ false };
    std::atomic<bool> m_bPanelStarting{ false };
    std::atomic<bool> m_bPanelFromHost{ false };
    DWORD m_dwPanelOpenTime;
};

static_assert(std::atomic<HANDLE>::is_always_lock_free && std::atomic<HWND>::is_always_lock_free);
