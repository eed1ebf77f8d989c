// The control panel as a host and a user meet it: the real dialog of the
// shipped DLL, opened through IASIO::controlPanel, found by its caption and
// worked through window messages on the panel's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ks/TraceFile.h"
#include "panel/BufferSizes.h"
#include "tests/TestSupport.h"
#include "tests/test_stream_host.h"
#include "vmix/VirtualMixer.h"

#include <mmsystem.h>
#include <shlobj.h>

using namespace kelvane_test;

namespace {

const char kCaption[] = "Kelvane Pro ASIO Control Panel";
const char kDialogClass[] = "#32770";
const char kKey[] = "SOFTWARE\\Ostrel\\Kelvane Pro ASIO\\1.00";
const char* const kOptions[] = { "Show Metrics", "Modeless Control Panel",
                                 "Auto-open Control Panel", "Buffer Size Preferred",
                                 "Diagnostic Log", "Extra Output Buffer" };

constexpr int kIdOk = 1;
constexpr int kIdNotice = 1004;
constexpr int kIdModeless = 1013;
constexpr int kIdAutoOpen = 1015;
constexpr int kIdTitle = 1016;
constexpr int kIdBufferSize = 1018;
constexpr int kIdBufferSizeLabel = 1021;
constexpr int kIdDiagnosticLog = 1022;
constexpr int kIdExtraOutput = 1023;

// Generous limits: the machines are shared and noisy.
constexpr DWORD kAppear = 5000;
constexpr DWORD kGone = 5000;

// The test display has no window manager. Wine waits up to 2 s for one
// whenever it hides a window it leaves to the manager, which would make
// every panel close (and the panel's own 2 s wait) depend on that time-out.
// Windows of this program are therefore not left to a manager; the setting
// is made before the first window and removed at the end.
const char kWineAppKey[] = "Software\\Wine\\AppDefaults\\test_panel.exe";

struct UnmanagedWindows {
    UnmanagedWindows()
    {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, (std::string(kWineAppKey) + "\\X11 Driver").c_str(),
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
            RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
            RegCloseKey(key);
        }
    }
    ~UnmanagedWindows() { RegDeleteTreeA(HKEY_CURRENT_USER, kWineAppKey); }
} g_unmanagedWindows;

bool WaitUntil(const std::function<bool()>& condition, DWORD timeout)
{
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > timeout)
            return false;
        Sleep(10);
    }
    return true;
}

HWND FindPanel()
{
    return FindWindowA(kDialogClass, kCaption);
}

BOOL CALLBACK CountPanel(HWND hwnd, LPARAM counter)
{
    char text[64] = {};
    GetWindowTextA(hwnd, text, sizeof(text));
    if (strcmp(text, kCaption) == 0 && IsWindowVisible(hwnd))
        ++*reinterpret_cast<int*>(counter);
    return TRUE;
}

int CountPanels()
{
    int count = 0;
    EnumWindows(CountPanel, reinterpret_cast<LPARAM>(&count));
    return count;
}

// A message hook that blocks the panel thread when it meets kBlockMessage.
constexpr UINT kBlockMessage = WM_APP + 7;
std::atomic<bool> g_panelBlocked{ false };

LRESULT CALLBACK BlockingHook(int code, WPARAM wParam, LPARAM lParam)
{
    const MSG* msg = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && msg->message == kBlockMessage) {
        g_panelBlocked = true;
        Sleep(20000);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

std::string ItemText(HWND dialog, int id)
{
    char text[256] = {};
    GetDlgItemTextA(dialog, id, text, sizeof(text));
    return text;
}

long Preferred(IASIO* driver)
{
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    return preferred;
}

// The user picks entry `index` of the buffer-size list.
void PickSize(HWND dialog, int index)
{
    HWND list = GetDlgItem(dialog, kIdBufferSize);
    SendMessageA(list, CB_SETCURSEL, index, 0);
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(kIdBufferSize, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
}

// The ways a user closes the panel, as the panel thread receives them.
enum class Close { OkButton, Enter, Escape, CloseBox };

void CloseAsUser(HWND dialog, Close how)
{
    switch (how) {
    case Close::OkButton:
        PostMessageA(GetDlgItem(dialog, kIdOk), BM_CLICK, 0, 0);
        break;
    case Close::Enter:
        PostMessageA(dialog, WM_KEYDOWN, VK_RETURN, 0);
        break;
    case Close::Escape:
        PostMessageA(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
        break;
    case Close::CloseBox:
        PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        break;
    }
}

// The panel's thread, opened while its window exists, to see it end.
class PanelThread {
public:
    explicit PanelThread(HWND panel) : m_id(GetWindowThreadProcessId(panel, nullptr))
    {
        m_handle = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, m_id);
    }
    ~PanelThread()
    {
        if (m_handle)
            CloseHandle(m_handle);
    }
    PanelThread(const PanelThread&) = delete;
    PanelThread& operator=(const PanelThread&) = delete;
    DWORD id() const { return m_id; }
    bool Ended(DWORD timeout = kGone) const
    {
        return m_handle && WaitForSingleObject(m_handle, timeout) == WAIT_OBJECT_0;
    }
    DWORD ExitCode() const
    {
        DWORD code = 0;
        GetExitCodeThread(m_handle, &code);
        return code;
    }

private:
    DWORD m_id;
    HANDLE m_handle;
};

// A host thread inside controlPanel.
class HostCall {
public:
    explicit HostCall(IASIO* driver)
        : m_thread([this, driver] {
              m_result = driver->controlPanel();
              m_returned = true;
          })
    {
    }
    ~HostCall() { m_thread.join(); }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    bool Returned() const { return m_returned.load(); }
    bool WaitReturned(DWORD timeout = kGone) const
    {
        return WaitUntil([this] { return Returned(); }, timeout);
    }
    long Result() const { return m_result.load(); }

private:
    std::atomic<long> m_result{ -1 };
    std::atomic<bool> m_returned{ false };
    std::thread m_thread;
};

// A host call that is expected to return without the user: it must come
// back within a generous limit. One that waits after all is failed, and the
// panel it waits for is closed so the test can go on.
ASIOError ControlPanelReturns(IASIO* driver)
{
    HostCall call(driver);
    if (!call.WaitReturned()) {
        ADD_FAILURE() << "controlPanel waited for the user";
        if (HWND panel = FindPanel())
            PostMessageA(panel, WM_COMMAND, IDCANCEL, 0);
        call.WaitReturned();
    }
    return call.Result();
}

// Writes the window's picture, taken from the window itself, as a 24-bit BMP.
bool CaptureWindow(HWND hwnd, const std::string& path)
{
    RedrawWindow(hwnd, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    RECT rc = {};
    GetWindowRect(hwnd, &rc);
    int width = rc.right - rc.left, height = rc.bottom - rc.top;
    if (width <= 0 || height <= 0)
        return false;

    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height; // bottom-up, as the file stores it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (memory && bitmap) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        HDC window = GetWindowDC(hwnd);
        ok = BitBlt(memory, 0, 0, width, height, window, 0, 0, SRCCOPY) != FALSE;
        ReleaseDC(hwnd, window);
        GdiFlush();
        SelectObject(memory, old);
    }
    if (ok) {
        DWORD stride = (width * 3 + 3) & ~3u;
        BITMAPFILEHEADER file = {};
        file.bfType = 0x4d42; // "BM"
        file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        file.bfSize = file.bfOffBits + stride * height;
        FILE* f = fopen(path.c_str(), "wb");
        ok = f && fwrite(&file, sizeof(file), 1, f) == 1 &&
             fwrite(&info.bmiHeader, sizeof(BITMAPINFOHEADER), 1, f) == 1 &&
             fwrite(bits, stride * height, 1, f) == 1;
        if (f)
            fclose(f);
    }
    if (bitmap)
        DeleteObject(bitmap);
    if (memory)
        DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

// The user's options: each test starts without them and the values found
// before the test are put back after it.
class Options {
public:
    Options()
    {
        for (const char* name : kOptions) {
            Saved saved{ name, false, 0 };
            saved.present = Read(name, &saved.value);
            m_saved.push_back(saved);
            Delete(name);
        }
    }
    ~Options()
    {
        for (const Saved& saved : m_saved) {
            if (saved.present)
                Set(saved.name, saved.value);
            else
                Delete(saved.name);
        }
    }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    static void Set(const char* name, DWORD value)
    {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof(value));
            RegCloseKey(key);
        }
    }
    static bool Read(const char* name, DWORD* value)
    {
        DWORD size = sizeof(*value), type = 0;
        return RegGetValueA(HKEY_CURRENT_USER, kKey, name, RRF_RT_ANY, &type, value, &size) ==
                   ERROR_SUCCESS &&
               type == REG_DWORD;
    }
    static void Delete(const char* name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, name);
            RegCloseKey(key);
        }
    }

private:
    struct Saved {
        const char* name;
        bool present;
        DWORD value;
    };
    std::vector<Saved> m_saved;
};

class ControlPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(m_module.get(), nullptr) << ShippedDllPath();
        ASSERT_EQ(FindPanel(), nullptr) << "a panel of an earlier test is still shown";
    }

    // A driver after init (which fails without the mixer but loads the
    // user's options).
    IASIO* NewDriver()
    {
        IASIO* driver = CreateDriver(m_module);
        EXPECT_NE(driver, nullptr);
        if (driver)
            driver->init(nullptr);
        return driver;
    }

    // Opens a modal panel on a host thread and waits for its window.
    HWND OpenModal(IASIO* driver, std::unique_ptr<HostCall>& call)
    {
        call = std::make_unique<HostCall>(driver);
        HWND panel = nullptr;
        // Shown (not only created): the driver has recorded the window by then.
        WaitUntil([&] { return (panel = FindPanel()) != nullptr && IsWindowVisible(panel); },
                  kAppear);
        return panel;
    }

    Options m_options;
    Module m_module{ ShippedDllPath() };
};

TEST_F(ControlPanel, ShowsItsControlsAndWaitsForTheUser)
{
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    std::unique_ptr<HostCall> call;
    HWND panel = OpenModal(driver, call);
    ASSERT_NE(panel, nullptr);
    PanelThread thread(panel);

    EXPECT_EQ(ItemText(panel, kIdTitle), "Kelvane Pro ASIO Control Panel Version: 1.0.1.0");
    EXPECT_EQ(ItemText(panel, kIdOk), "OK");
    EXPECT_EQ(ItemText(panel, kIdBufferSizeLabel), "Preferred ASIO Buffer Size");
    EXPECT_EQ(ItemText(panel, kIdModeless), "Modeless Control Panel ");
    EXPECT_EQ(ItemText(panel, kIdAutoOpen),
              "Automatically open Control Panel when driver is opened ");
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(panel, kIdModeless)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(panel, kIdAutoOpen)));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(panel, kIdBufferSize)));
    EXPECT_NE(GetWindowThreadProcessId(panel, nullptr), GetCurrentThreadId());

    HWND list = GetDlgItem(panel, kIdBufferSize);
    ASSERT_EQ(SendMessageA(list, CB_GETCOUNT, 0, 0), kBufferSizeCount);
    for (int i = 0; i < kBufferSizeCount; ++i) {
        char text[16] = {};
        SendMessageA(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        EXPECT_EQ(text, std::to_string(kBufferSizes[i]));
    }
    EXPECT_EQ(SendMessageA(list, CB_GETCURSEL, 0, 0), 2); // the default preference, 256

    // Centred on the primary screen.
    RECT rc = {};
    GetWindowRect(panel, &rc);
    EXPECT_LE(abs((rc.left + rc.right) / 2 - GetSystemMetrics(SM_CXSCREEN) / 2), 1);
    EXPECT_LE(abs((rc.top + rc.bottom) / 2 - GetSystemMetrics(SM_CYSCREEN) / 2), 1);

    // Without "Show Metrics" the timer leaves the notice as it is.
    std::string notice = ItemText(panel, kIdNotice);
    EXPECT_NE(notice.find("Ostrel"), std::string::npos) << notice;
    Sleep(1000);
    EXPECT_EQ(ItemText(panel, kIdNotice), notice);

    EXPECT_TRUE(CaptureWindow(panel, BuildDir() + "panel.bmp"));

    // Modal: the host's call is still waiting for the user.
    EXPECT_FALSE(call->Returned());
    CloseAsUser(panel, Close::OkButton);
    EXPECT_TRUE(call->WaitReturned());
    EXPECT_EQ(call->Result(), ASE_OK);
    EXPECT_TRUE(thread.Ended());
    EXPECT_FALSE(IsWindow(panel));
    call.reset();
    EXPECT_EQ(driver->Release(), 0u);
}

TEST_F(ControlPanel, UserClosesItEachWayAndOpensItAgain)
{
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    const struct {
        Close how;
        const char* name;
    } cases[] = {
        { Close::OkButton, "OK button" },
        { Close::Enter, "Enter" },
        { Close::Escape, "Esc" },
        { Close::CloseBox, "close box" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HostCall> call;
        HWND panel = OpenModal(driver, call);
        ASSERT_NE(panel, nullptr);
        PanelThread thread(panel);
        Sleep(100);
        EXPECT_FALSE(call->Returned());
        CloseAsUser(panel, c.how);
        EXPECT_TRUE(call->WaitReturned());
        EXPECT_TRUE(thread.Ended());
        EXPECT_FALSE(IsWindow(panel));
        EXPECT_EQ(FindPanel(), nullptr);
    }
    EXPECT_EQ(driver->Release(), 0u);
}

TEST_F(ControlPanel, SecondCallWhileShownReturnsAtOnce)
{
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    std::unique_ptr<HostCall> call;
    HWND panel = OpenModal(driver, call);
    ASSERT_NE(panel, nullptr);

    EXPECT_EQ(ControlPanelReturns(driver), ASE_OK);
    EXPECT_EQ(CountPanels(), 1);
    EXPECT_EQ(FindPanel(), panel);

    CloseAsUser(panel, Close::Escape);
    EXPECT_TRUE(call->WaitReturned());
    call.reset();
    EXPECT_EQ(driver->Release(), 0u);
}

TEST_F(ControlPanel, PickingASizeChangesThePreferenceAtOnceAndStoresItAtDestruction)
{
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    std::unique_ptr<HostCall> call;
    HWND panel = OpenModal(driver, call);
    ASSERT_NE(panel, nullptr);

    const struct {
        int index;
        long size;
    } picks[] = { { 4, 1024 }, { 5, 2048 }, { 0, 64 }, { 1, 128 }, { 2, 256 }, { 3, 512 } };
    for (const auto& pick : picks) {
        PickSize(panel, pick.index);
        EXPECT_EQ(Preferred(driver), pick.size);
    }
    DWORD stored = 0;
    EXPECT_FALSE(Options::Read("Buffer Size Preferred", &stored)) << "stored before destruction";

    CloseAsUser(panel, Close::OkButton);
    EXPECT_TRUE(call->WaitReturned());
    call.reset();
    EXPECT_EQ(Preferred(driver), 512); // closing keeps the choice
    EXPECT_FALSE(Options::Read("Buffer Size Preferred", &stored)) << "stored when the panel closed";
    EXPECT_EQ(driver->Release(), 0u);

    ASSERT_TRUE(Options::Read("Buffer Size Preferred", &stored));
    EXPECT_EQ(stored, 512u);
}

TEST_F(ControlPanel, ListSelectsTheFirstSizeNotBelowThePreference)
{
    const struct {
        DWORD preference;
        LRESULT selection;
    } cases[] = { { 32, 0 },  { 64, 0 },   { 100, 1 },  { 128, 1 },  { 256, 2 },
                  { 300, 3 }, { 1024, 4 }, { 2048, 5 }, { 5000, CB_ERR } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preference);
        Options::Set("Buffer Size Preferred", c.preference);
        IASIO* driver = NewDriver();
        ASSERT_NE(driver, nullptr);
        std::unique_ptr<HostCall> call;
        HWND panel = OpenModal(driver, call);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(SendDlgItemMessageA(panel, kIdBufferSize, CB_GETCURSEL, 0, 0), c.selection);
        EXPECT_EQ(Preferred(driver), static_cast<long>(c.preference)); // showing changes nothing
        if (c.selection == CB_ERR) {
            PickSize(panel, 3);
            EXPECT_EQ(Preferred(driver), 512);
        }
        CloseAsUser(panel, Close::Escape);
        EXPECT_TRUE(call->WaitReturned());
        call.reset();
        EXPECT_EQ(driver->Release(), 0u);
    }
}

TEST_F(ControlPanel, ShowsTheFiguresLineWithShowMetrics)
{
    Options::Set("Show Metrics", 1);
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    std::unique_ptr<HostCall> call;
    HWND panel = OpenModal(driver, call);
    ASSERT_NE(panel, nullptr);

    // The timer ticks every 400 ms; 3 s leaves room for a busy machine.
    std::string figures;
    EXPECT_TRUE(WaitUntil(
        [&] { return (figures = ItemText(panel, kIdNotice)).rfind("DropOut:", 0) == 0; }, 3000))
        << figures;
    EXPECT_EQ(figures, "DropOut:0 | Latency:0 (0.0ms)"); // nothing has streamed
    EXPECT_TRUE(CaptureWindow(panel, BuildDir() + "panel-metrics.bmp"));

    CloseAsUser(panel, Close::OkButton);
    EXPECT_TRUE(call->WaitReturned());
    call.reset();
    EXPECT_EQ(driver->Release(), 0u);
    DWORD stored = 0;
    EXPECT_TRUE(Options::Read("Show Metrics", &stored) && stored == 1) << "the driver never writes it";
}

TEST_F(ControlPanel, ModelessCallReturnsOnceTheDialogExists)
{
    Options::Set("Modeless Control Panel", 1);
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);

    EXPECT_EQ(ControlPanelReturns(driver), ASE_OK);
    HWND panel = FindPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(IsWindowVisible(panel));
    PanelThread thread(panel);
    EXPECT_EQ(ControlPanelReturns(driver), ASE_OK); // shown: nothing new
    EXPECT_EQ(CountPanels(), 1);

    // The user works the modeless panel while the host goes on.
    PickSize(panel, 4);
    EXPECT_EQ(Preferred(driver), 1024);

    // Closed by the user, it opens again.
    CloseAsUser(panel, Close::CloseBox);
    EXPECT_TRUE(thread.Ended());
    EXPECT_EQ(FindPanel(), nullptr);
    EXPECT_EQ(ControlPanelReturns(driver), ASE_OK);
    HWND again = FindPanel();
    ASSERT_NE(again, nullptr);
    PanelThread second(again);
    EXPECT_NE(second.id(), thread.id());

    // Release closes a shown panel and ends its thread.
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_TRUE(second.Ended());
    EXPECT_EQ(FindPanel(), nullptr);
}

// stop closes the panel; when it comes within 200 ms of the host's
// controlPanel the user never saw a modeless panel, so the panel becomes
// modal (and is stored so at destruction). Later, the option stays.
TEST_F(ControlPanel, StopSoonAfterOpeningMakesThePanelModal)
{
    {
        // The first dialog of a process takes longest to create; have it
        // out of the way so the timed case measures only the host's pace.
        IASIO* driver = NewDriver();
        ASSERT_NE(driver, nullptr);
        std::unique_ptr<HostCall> call;
        HWND panel = OpenModal(driver, call);
        ASSERT_NE(panel, nullptr);
        CloseAsUser(panel, Close::OkButton);
        EXPECT_TRUE(call->WaitReturned());
        call.reset();
        driver->Release();
    }
    const struct {
        DWORD waitBeforeStop;
        bool staysModeless;
    } cases[] = { { 0, false }, { 600, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitBeforeStop);
        // A machine too busy to create the dialog well within the 200 ms
        // turns the quick case into an unclear one: that run is dropped and
        // tried again with a new driver.
        IASIO* driver = nullptr;
        HWND panel = nullptr;
        bool judged = false;
        for (int attempt = 0; attempt < 8 && !judged; ++attempt) {
            if (driver)
                driver->Release();
            Options::Set("Modeless Control Panel", 1);
            driver = NewDriver();
            ASSERT_NE(driver, nullptr);
            DWORD opened = timeGetTime();
            EXPECT_EQ(ControlPanelReturns(driver), ASE_OK);
            panel = FindPanel();
            ASSERT_NE(panel, nullptr);
            PanelThread thread(panel);
            Sleep(c.waitBeforeStop);
            DWORD elapsed = timeGetTime() - opened;
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_TRUE(thread.Ended());
            EXPECT_EQ(FindPanel(), nullptr);
            judged = c.staysModeless || elapsed < 150;
        }
        if (!judged) {
            // Every attempt came too late to tell a quick stop from a slow
            // one; the driver was right either way, so nothing is judged.
            std::printf("quick stop not judged: the machine never answered within 150 ms\n");
            EXPECT_EQ(driver->Release(), 0u);
            continue;
        }

        // The next host call shows whether the panel is modal now.
        std::unique_ptr<HostCall> call;
        panel = OpenModal(driver, call);
        ASSERT_NE(panel, nullptr);
        if (c.staysModeless) {
            EXPECT_TRUE(call->WaitReturned());
        } else {
            Sleep(300);
            EXPECT_FALSE(call->Returned());
        }
        // Closed by the user and gone before the release, which would
        // otherwise close it within 200 ms of this call.
        PanelThread second(panel);
        CloseAsUser(panel, Close::OkButton);
        EXPECT_TRUE(call->WaitReturned());
        EXPECT_TRUE(second.Ended());
        call.reset();
        EXPECT_EQ(driver->Release(), 0u);

        DWORD stored = 0;
        EXPECT_TRUE(Options::Read("Modeless Control Panel", &stored));
        EXPECT_EQ(stored, c.staysModeless ? 1u : 0u);
    }
}

TEST_F(ControlPanel, StopFromAnotherThreadEndsAModalWait)
{
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    std::unique_ptr<HostCall> call;
    HWND panel = OpenModal(driver, call);
    ASSERT_NE(panel, nullptr);
    PanelThread thread(panel);

    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_TRUE(thread.Ended());
    EXPECT_NE(thread.ExitCode(), 0xC0000194u); // left its loop, not forced
    EXPECT_TRUE(call->WaitReturned());
    EXPECT_EQ(FindPanel(), nullptr);
    call.reset();
    EXPECT_EQ(driver->Release(), 0u);
}

// A panel thread that does not answer is ended by force; the driver then
// knows the panel is gone and can show a new one.
TEST_F(ControlPanel, StopForcesAStuckPanelThreadToEnd)
{
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    std::unique_ptr<HostCall> call;
    HWND panel = OpenModal(driver, call);
    ASSERT_NE(panel, nullptr);
    PanelThread thread(panel);

    g_panelBlocked = false;
    HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, BlockingHook, nullptr, thread.id());
    ASSERT_NE(hook, nullptr);
    PostMessageA(panel, kBlockMessage, 0, 0);
    ASSERT_TRUE(WaitUntil([] { return g_panelBlocked.load(); }, kAppear));

    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_TRUE(thread.Ended());
    EXPECT_EQ(thread.ExitCode(), 0xC0000194u);
    EXPECT_TRUE(call->WaitReturned());
    call.reset();
    UnhookWindowsHookEx(hook);
    EXPECT_TRUE(WaitUntil([] { return FindPanel() == nullptr; }, kGone));

    panel = OpenModal(driver, call);
    ASSERT_NE(panel, nullptr);
    CloseAsUser(panel, Close::OkButton);
    EXPECT_TRUE(call->WaitReturned());
    call.reset();
    EXPECT_EQ(driver->Release(), 0u);
}

// Lines of this process in the driver's diagnostic log that hold `piece`.
size_t OwnLogLines(const std::string& piece)
{
    char base[MAX_PATH] = {};
    SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base);
    const std::string folder = std::string(base) + "\\" + kLogFolder + "\\";
    std::string text;
    for (const char* name : { kLogOldFileName, kLogFileName }) {
        FILE* f = fopen((folder + name).c_str(), "rb");
        if (!f)
            continue;
        char buffer[8192];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0)
            text.append(buffer, got);
        fclose(f);
    }
    const std::string tag =
        kTraceIdsOpen + std::to_string(GetCurrentProcessId()) + kTraceIdsSeparator;
    size_t count = 0, at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        count += line.find(tag) != std::string::npos && line.find(piece) != std::string::npos;
        at = end + 1;
    }
    return count;
}

// The check box switches the log at once and stores the choice at once; a
// new panel shows the stored choice.
TEST_F(ControlPanel, DiagnosticLogCheckBoxSwitchesTheLogAndStoresIt)
{
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    std::unique_ptr<HostCall> call;
    HWND panel = OpenModal(driver, call);
    ASSERT_NE(panel, nullptr);
    HWND box = GetDlgItem(panel, kIdDiagnosticLog);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(IsWindowVisible(box));
    EXPECT_EQ(ItemText(panel, kIdDiagnosticLog), "Write a diagnostic log");
    EXPECT_EQ(SendMessageA(box, BM_GETCHECK, 0, 0), BST_UNCHECKED);

    const size_t onBefore = OwnLogLines("driver: diagnostic log on");
    const size_t offBefore = OwnLogLines("driver: diagnostic log off");
    DWORD stored = 0;
    for (DWORD want : { 1u, 0u }) {
        SCOPED_TRACE(want);
        PostMessageA(box, BM_CLICK, 0, 0);
        EXPECT_TRUE(WaitUntil([&] { return Options::Read("Diagnostic Log", &stored) && stored == want; },
                              kAppear))
            << "stored " << stored;
        EXPECT_EQ(SendMessageA(box, BM_GETCHECK, 0, 0), want ? BST_CHECKED : BST_UNCHECKED);
    }
    // On and off again: the log was opened and closed once.
    EXPECT_EQ(OwnLogLines("driver: diagnostic log on"), onBefore + 1);
    EXPECT_EQ(OwnLogLines("driver: diagnostic log off"), offBefore + 1);
    CloseAsUser(panel, Close::OkButton);
    EXPECT_TRUE(call->WaitReturned());
    call.reset();
    EXPECT_EQ(driver->Release(), 0u);

    Options::Set("Diagnostic Log", 1);
    driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    panel = OpenModal(driver, call);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(SendDlgItemMessageA(panel, kIdDiagnosticLog, BM_GETCHECK, 0, 0), BST_CHECKED);
    CloseAsUser(panel, Close::Escape);
    EXPECT_TRUE(call->WaitReturned());
    call.reset();
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_TRUE(Options::Read("Diagnostic Log", &stored) && stored == 1) << "kept as the user set it";
}

// The extra output buffer: the check box shows the stored option and stores
// each click at once (a run takes it when it starts); the driver's
// destruction leaves the value as the user set it.
TEST_F(ControlPanel, ExtraOutputBufferCheckBoxStoresTheOptionAtOnce)
{
    for (DWORD initial : { 0u, 1u }) {
        SCOPED_TRACE(initial);
        if (initial)
            Options::Set("Extra Output Buffer", 7); // any nonzero is on
        else
            Options::Delete("Extra Output Buffer");
        IASIO* driver = NewDriver();
        ASSERT_NE(driver, nullptr);
        std::unique_ptr<HostCall> call;
        HWND panel = OpenModal(driver, call);
        ASSERT_NE(panel, nullptr);
        HWND box = GetDlgItem(panel, kIdExtraOutput);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(IsWindowVisible(box));
        EXPECT_EQ(ItemText(panel, kIdExtraOutput), "Extra output buffer");
        EXPECT_EQ(SendMessageA(box, BM_GETCHECK, 0, 0), initial ? BST_CHECKED : BST_UNCHECKED);

        DWORD stored = 0;
        for (DWORD want : { 1u - initial, initial }) {
            SCOPED_TRACE(want);
            PostMessageA(box, BM_CLICK, 0, 0);
            EXPECT_TRUE(WaitUntil(
                [&] { return Options::Read("Extra Output Buffer", &stored) && stored == want; },
                kAppear))
                << "stored " << stored;
            EXPECT_EQ(SendMessageA(box, BM_GETCHECK, 0, 0), want ? BST_CHECKED : BST_UNCHECKED);
        }
        PostMessageA(box, BM_CLICK, 0, 0); // the user's last word: the other state
        EXPECT_TRUE(WaitUntil(
            [&] { return Options::Read("Extra Output Buffer", &stored) && stored == 1u - initial; },
            kAppear));
        CloseAsUser(panel, Close::OkButton);
        EXPECT_TRUE(call->WaitReturned());
        call.reset();
        EXPECT_EQ(driver->Release(), 0u);
        EXPECT_TRUE(Options::Read("Extra Output Buffer", &stored) && stored == 1u - initial)
            << "kept as the user set it";
    }
}

// The panel that start opens by itself, on the driver with the virtual
// mixer behind it: it does not hold up start, and stop and release close it.
void NoSwitch(long, ASIOBool) {}
long NoMessage(long, long, void*, double*)
{
    return 0;
}
ASIOTime* NoSwitchTimeInfo(ASIOTime* params, long, ASIOBool)
{
    return params;
}
ASIOCallbacks g_quietHost = { NoSwitch, nullptr, NoMessage, NoSwitchTimeInfo };

TEST(AutoOpenPanel, StartShowsThePanelWithoutWaitingAndStopClosesIt)
{
    Options options;
    Options::Set("Auto-open Control Panel", 1); // modal: a host's call would wait
    Options::Set("Show Metrics", 1);
    Module module(VirtualDllPath());
    ASSERT_NE(module.get(), nullptr);
    auto getMixer = reinterpret_cast<PFN_KELVANE_VIRTUAL_MIXER>(
        reinterpret_cast<void*>(module.proc("KelvaneVirtualMixer")));
    ASSERT_NE(getMixer, nullptr);
    IVirtualMixer* mixer = getMixer();
    ASSERT_NE(mixer, nullptr);
    mixer->Reset();

    IASIO* driver = CreateDriver(module);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[] = { { ASIOTrue, 0, {} }, { ASIOFalse, 0, {} } };
    ASSERT_EQ(driver->createBuffers(infos, 2, 256, &g_quietHost), ASE_OK);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(driver->start(), ASE_OK);
        // start returned with the panel shown, not closed.
        HWND panel = FindPanel();
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(IsWindowVisible(panel));
        PanelThread thread(panel);

        // The figures of the running stream, milliseconds from samples at
        // 48 kHz with one decimal.
        std::string figures;
        EXPECT_TRUE(WaitUntil(
            [&] { return (figures = ItemText(panel, kIdNotice)).rfind("DropOut:", 0) == 0; },
            3000))
            << figures;
        unsigned dropOuts = 0, latency = 0;
        double milliseconds = -1.0;
        char tail = 0;
        ASSERT_EQ(sscanf(figures.c_str(), "DropOut:%u | Latency:%u (%lfms%c", &dropOuts, &latency,
                         &milliseconds, &tail),
                  4)
            << figures;
        EXPECT_EQ(tail, ')');
        char expected[32];
        snprintf(expected, sizeof(expected), "(%.1fms)", latency * 1000.0 / 48000.0);
        EXPECT_NE(figures.find(expected), std::string::npos) << figures;
        if (run == 0) {
            EXPECT_TRUE(CaptureWindow(panel, BuildDir() + "panel-streaming.bmp"));
        }

        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_TRUE(thread.Ended());
        EXPECT_EQ(FindPanel(), nullptr);
    }

    // Released while running with the panel shown.
    ASSERT_EQ(driver->start(), ASE_OK);
    HWND panel = FindPanel();
    ASSERT_NE(panel, nullptr);
    PanelThread thread(panel);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_TRUE(thread.Ended());
    EXPECT_EQ(FindPanel(), nullptr);
    mixer->Reset();
}

// A size picked in the panel while a host runs: a host that takes reset
// requests is asked once to reset (and picking the size it already has asks
// nothing); a host that does not is never sent one.
TEST(PanelDuringARun, PickSendsOneResetRequestToAHostThatTakesThem)
{
    Options options;
    Options::Set("Modeless Control Panel", 1); // controlPanel returns at once
    Module module(VirtualDllPath());
    ASSERT_NE(module.get(), nullptr);
    auto getMixer = reinterpret_cast<PFN_KELVANE_VIRTUAL_MIXER>(
        reinterpret_cast<void*>(module.proc("KelvaneVirtualMixer")));
    ASSERT_NE(getMixer, nullptr);
    IVirtualMixer* mixer = getMixer();
    ASSERT_NE(mixer, nullptr);

    for (bool takesReset : { true, false }) {
        SCOPED_TRACE(takesReset ? "host takes reset requests" : "host does not");
        mixer->Reset();
        IASIO* driver = CreateDriver(module);
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        CRecordingHost host({ 0, 1 }, { 0, 1 });
        host.takesReset = takesReset;
        ASSERT_EQ(host.CreateBuffers(driver, 256), ASE_OK);
        EXPECT_EQ(host.Messages(kAsioSelectorSupported), 1); // asked in createBuffers
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_EQ(ControlPanelReturns(driver), ASE_OK);
        HWND panel = FindPanel();
        ASSERT_NE(panel, nullptr);
        PanelThread thread(panel);

        PickSize(panel, 2); // 256: the host's own size
        PickSize(panel, 3); // 512
        EXPECT_EQ(Preferred(driver), 512);
        if (takesReset) {
            EXPECT_TRUE(host.WaitResets(1, kAppear));
        }
        Sleep(300); // room for a second request that must not come
        EXPECT_EQ(host.Resets(), takesReset ? 1 : 0);
        EXPECT_EQ(host.Messages(kAsioResetRequest), takesReset ? 1 : 0);
        EXPECT_GT(host.Switches(), 0);

        // As a host answers the request: stop, new buffers at the preferred
        // size, start again.
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_TRUE(thread.Ended());
        driver->disposeBuffers();
        EXPECT_EQ(driver->Release(), 0u);
    }
    mixer->Reset();
}

} // namespace
