// The control panel's thread, dialog and message loop. The host's thread
// opens it and waits by polling the shared fields; the panel thread owns the
// dialog and ends when m_bPanelQuit is set.
#include "panel/ControlPanel.h"

#include "resources/Product.h"
#include "resources/resource.h"

#include <mmsystem.h>
#include <objbase.h>
#include <process.h>

#include <cstdio>

extern HMODULE g_hModule; // com/DllMain.cpp: the module holds the dialog and version resources

namespace {

constexpr UINT_PTR kMetricsTimerId = 100;
constexpr UINT kMetricsTimerPeriod = 400; // ms
constexpr DWORD kStartingPoll = 2;        // ms, while the dialog is being created
constexpr DWORD kModalPoll = 20;          // ms, while a modal panel is shown

// A host that opens the panel and stops within this time never let the
// user see a modeless panel: the panel is made modal again, so that the
// host's next controlPanel waits for the user.
constexpr DWORD kModelessGrace = 200;       // ms
constexpr DWORD kPanelEndTimeout = 2000;    // ms
constexpr DWORD kPanelForcedExitCode = 0xC0000194; // STATUS_POSSIBLE_DEADLOCK

const char kPanelCaption[] = KELVANE_PRODUCT_NAME " Control Panel";
const char kTitlePrefix[] = KELVANE_PRODUCT_NAME " Control Panel Version: ";

// The module's product version as "a.b.c.d", or an empty text when the
// version resource cannot be read.
void ReadProductVersion(char* text, size_t size)
{
    text[0] = '\0';
    HRSRC hInfo = FindResourceA(g_hModule, MAKEINTRESOURCEA(VS_VERSION_INFO), RT_VERSION);
    if (!hInfo)
        return;
    HGLOBAL hData = LoadResource(g_hModule, hInfo);
    if (!hData)
        return;
    void* pBlock = LockResource(hData);
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT length = 0;
    if (pBlock && VerQueryValueA(pBlock, "\\", reinterpret_cast<void**>(&pFixed), &length) &&
        pFixed && length >= sizeof(VS_FIXEDFILEINFO)) {
        snprintf(text, size, "%u.%u.%u.%u",
                 static_cast<unsigned>(HIWORD(pFixed->dwProductVersionMS)),
                 static_cast<unsigned>(LOWORD(pFixed->dwProductVersionMS)),
                 static_cast<unsigned>(HIWORD(pFixed->dwProductVersionLS)),
                 static_cast<unsigned>(LOWORD(pFixed->dwProductVersionLS)));
    }
    FreeResource(hData);
}

} // namespace

void CControlPanel::InitDialog(HWND hwnd)
{
    // Centre on the primary screen, keeping the size.
    RECT rc = {};
    GetWindowRect(hwnd, &rc);
    int w = rc.right - rc.left;
    int h = rc.bottom - rc.top;
    MoveWindow(hwnd, GetSystemMetrics(SM_CXSCREEN) / 2 - w / 2,
               GetSystemMetrics(SM_CYSCREEN) / 2 - h / 2, w, h, FALSE);

    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowTextA(hwnd, kPanelCaption);

    // The selected entry is the first one not smaller than the preference;
    // a preference above the largest size selects nothing.
    HWND hList = GetDlgItem(hwnd, IDC_BUFFER_SIZE);
    int preferred = m_model.PreferredBufferSize();
    int selection = 0;
    for (int i = 0; i < kBufferSizeCount; ++i) {
        char entry[16];
        snprintf(entry, sizeof(entry), "%u", static_cast<unsigned>(kBufferSizes[i]));
        SendMessageA(hList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
        if (kBufferSizes[i] < preferred)
            ++selection;
    }
    SendMessageA(hList, CB_SETCURSEL, static_cast<WPARAM>(selection), 0);

    // The two options behind these boxes change only through the stored
    // values, so the boxes are not offered.
    ShowWindow(GetDlgItem(hwnd, IDC_MODELESS), SW_HIDE);
    ShowWindow(GetDlgItem(hwnd, IDC_AUTO_OPEN), SW_HIDE);
    CheckDlgButton(hwnd, IDC_DIAGNOSTIC_LOG,
                   m_model.DiagnosticLog() ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hwnd, IDC_EXTRA_OUTPUT,
                   m_model.ExtraOutputBuffer() ? BST_CHECKED : BST_UNCHECKED);

    char version[64];
    ReadProductVersion(version, sizeof(version));
    char title[sizeof(kTitlePrefix) + sizeof(version)];
    snprintf(title, sizeof(title), "%s%s", kTitlePrefix, version);
    SetDlgItemTextA(hwnd, IDC_TITLE, title);

    SetTimer(hwnd, kMetricsTimerId, kMetricsTimerPeriod, nullptr);
}

void CControlPanel::ShowFigures(HWND hwnd) const
{
    unsigned dropOuts = m_model.DropOuts();
    unsigned latency = m_model.LatencySamples();
    char text[96];
    snprintf(text, sizeof(text), "DropOut:%u | Latency:%u (%.1fms)", dropOuts, latency,
             latency * 1000.0 / m_model.SampleRate());
    SetDlgItemTextA(hwnd, IDC_NOTICE, text);
}

void CControlPanel::Run()
{
    HWND hwnd = CreateDialogParamA(g_hModule, MAKEINTRESOURCEA(IDD_CONTROL_PANEL), nullptr,
                                   DialogProc, reinterpret_cast<LPARAM>(this));
    m_hPanelWindow = hwnd;
    if (!hwnd) {
        m_bPanelStarting = false;
        return;
    }
    ShowWindow(hwnd, SW_SHOWNORMAL);
    m_bPanelStarting = false;

    // WM_QUIT (posted by Close) only makes GetMessageA return 0; the
    // flag decides. An error return is not a message and is not dispatched.
    while (!m_bPanelQuit.load()) {
        MSG msg = {};
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1)
            continue;
        if (!IsDialogMessageA(m_hPanelWindow.load(), &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    // A loop left through WM_QUIT or WM_CLOSE leaves the window standing; it
    // goes with the thread. Whatever reaches its procedure then must not
    // touch the driver, which the host may destroy as soon as the panel is
    // marked gone.
    if (IsWindow(hwnd))
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
}

void CControlPanel::Open(bool fromStart)
{
    // A panel is shown (or being created by another call): it is not
    // brought forward.
    if (m_hPanelWindow.load() || m_bPanelStarting.load())
        return;

    // A panel that the user closed leaves its ending thread recorded: it
    // has left its loop and touches the driver no more, so wait for it and
    // release its handle before starting the next one.
    if (m_hPanelThread.load() != INVALID_HANDLE_VALUE)
        EndThread();

    m_bPanelQuit = false;
    m_bPanelStarting = true;

    unsigned threadId = 0;
    uintptr_t thread = _beginthreadex(nullptr, 0, ThreadProc, this, 0, &threadId);
    if (!thread) {
        // No thread will clear the flags: do not wait for one.
        m_bPanelStarting = false;
        m_bPanelFromHost = false;
        return;
    }
    m_dwPanelThreadId = threadId;
    m_hPanelThread = reinterpret_cast<HANDLE>(thread);

    while (m_bPanelStarting.load())
        Sleep(kStartingPoll);

    // A host's call waits for a modal panel to close; it stops waiting
    // early when the panel is switched to modeless meanwhile.
    if (!fromStart && !m_model.ModelessPanel()) {
        while (m_hPanelWindow.load() && !m_model.ModelessPanel())
            Sleep(kModalPoll);
    }
}

unsigned __stdcall CControlPanel::ThreadProc(void* pArgument)
{
    CControlPanel* pPanel = static_cast<CControlPanel*>(pArgument);
    HRESULT hr = CoInitialize(nullptr);
    try {
        pPanel->Run();
    } catch (...) {
        pPanel->m_bPanelStarting = false; // the opener must not wait for ever
    }
    if (hr != RPC_E_CHANGED_MODE)
        CoUninitialize();
    // The panel is gone. The window field is cleared last: the host's
    // thread may go on (and even destroy the driver) as soon as it sees it
    // null. The thread handle stays recorded for the panel to release.
    pPanel->m_bPanelFromHost = false;
    pPanel->m_hPanelWindow = nullptr;
    return 0;
}

INT_PTR CALLBACK CControlPanel::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        reinterpret_cast<CControlPanel*>(lParam)->InitDialog(hwnd);
        return TRUE;
    }

    // Messages that arrive before WM_INITDIALOG (font, sizing) find no
    // panel yet.
    CControlPanel* pPanel = reinterpret_cast<CControlPanel*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!pPanel)
        return FALSE;

    switch (message) {
    case WM_COMMAND: {
        WORD id = LOWORD(wParam);
        WORD notification = HIWORD(wParam);
        if ((id == IDOK && notification == BN_CLICKED) || id == IDCANCEL) {
            DestroyWindow(hwnd);
        } else if (notification == CBN_SELCHANGE && id == IDC_BUFFER_SIZE) {
            LRESULT selection = SendDlgItemMessageA(hwnd, IDC_BUFFER_SIZE, CB_GETCURSEL, 0, 0);
            // CB_ERR (no selection) changes nothing.
            if (selection >= 0 && selection < kBufferSizeCount)
                pPanel->m_host.PreferredSizePicked(kBufferSizes[selection]);
        } else if (id == IDC_DIAGNOSTIC_LOG && notification == BN_CLICKED) {
            // Takes effect at once and is stored at once: a log is most
            // wanted when the host does not end well.
            pPanel->m_host.DiagnosticLogPicked(
                IsDlgButtonChecked(hwnd, IDC_DIAGNOSTIC_LOG) == BST_CHECKED);
        } else if (id == IDC_EXTRA_OUTPUT && notification == BN_CLICKED) {
            // Stored at once; a run takes it when it starts.
            pPanel->m_host.ExtraOutputBufferPicked(
                IsDlgButtonChecked(hwnd, IDC_EXTRA_OUTPUT) == BST_CHECKED);
        }
        return FALSE;
    }
    case WM_CLOSE:
    case WM_DESTROY:
        pPanel->m_bPanelQuit = true;
        return FALSE;
    case WM_TIMER:
        if (wParam == kMetricsTimerId && pPanel->m_model.ShowMetrics())
            pPanel->ShowFigures(hwnd);
        return FALSE;
    default:
        return FALSE;
    }
}

CControlPanel::CControlPanel(CPanelModel& model, IPanelHost& host)
    : m_model(model), m_host(host), m_dwPanelOpenTime(timeGetTime())
{
}

CControlPanel::~CControlPanel()
{
    HANDLE hThread = m_hPanelThread.load();
    if (hThread != INVALID_HANDLE_VALUE)
        CloseHandle(hThread);
}

void CControlPanel::OpenForHost()
{
    if (m_hPanelWindow.load())
        return;
    m_dwPanelOpenTime = timeGetTime();
    m_bPanelFromHost = true;
    Open(false);
}

void CControlPanel::Close()
{
    if (m_bPanelFromHost.load() && timeGetTime() - m_dwPanelOpenTime < kModelessGrace)
        m_model.SetModelessPanel(false);
    m_bPanelQuit = true;
    PostThreadMessageA(m_dwPanelThreadId, WM_QUIT, 0, 0);
    EndThread();
}

void CControlPanel::EndThread()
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
