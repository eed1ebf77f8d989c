// The driver as a user installs it and as hosts find it: the installer's
// silent install and uninstall, and the registry entries through which the
// host tool (like every ASIO host) lists and creates the driver. Every test
// leaves the registry as it found it.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>

#include "tests/TestSupport.h"
#include "tests/test_host_support.h"

using namespace kelvane_test;

namespace {

const char* const kAsioKey = kDriverAsioKey;
const char* const kClsidKey = kDriverClsidKey;
const char* const kClsidText = kDriverClsidText;
const char* const kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KelvaneProASIO";

// Registry reads in a view: 0 for this program's own, else ViewOf(bits).
bool KeyExists(HKEY root, const std::string& path, REGSAM view = 0)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::string ReadString(HKEY root, const std::string& path, const char* name, REGSAM view = 0)
{
    char value[1024] = {};
    DWORD size = sizeof(value) - 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return "(no key)";
    LONG status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(value) : "(no value)";
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Lower(std::string s)
{
    CharLowerA(s.data());
    return s;
}

std::string ProgramFiles32()
{
    char path[MAX_PATH] = {};
    // A 32-bit program sees the 32-bit Program Files folder under this name.
    GetEnvironmentVariableA("ProgramFiles", path, MAX_PATH);
    return path;
}

std::string ProgramFiles64()
{
    char path[MAX_PATH] = {};
    // The native Program Files folder, as every program sees it on 64-bit
    // Windows.
    GetEnvironmentVariableA("ProgramW6432", path, MAX_PATH);
    return path;
}

std::string ShellFolder(int csidl)
{
    char path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
        return std::string();
    return path;
}

std::string ReadText(const std::string& path)
{
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

// The names in a folder that match a pattern ("*" for all), without "." and "..".
std::vector<std::string> FilesIn(const std::string& folder, const char* pattern = "*")
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found = {};
    HANDLE search = FindFirstFileA((folder + "\\" + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0)
            names.push_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

bool ContainsOurs(std::string text)
{
    text = Lower(text);
    return text.find("kelvane") != std::string::npos ||
           text.find(Lower(kClsidText)) != std::string::npos;
}

// Every file or folder below `folder` whose path names the product.
void FindOurFiles(const std::string& folder, int depth, std::vector<std::string>& found)
{
    WIN32_FIND_DATAA entry = {};
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "\\" + name;
        if (ContainsOurs(name))
            found.push_back(path);
        else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                 !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && depth > 0)
            FindOurFiles(path, depth - 1, found);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}

// Every key below `path`, down to `depth` levels, whose name names the
// product, and every string value that does: "HKLM\path\key" or
// "HKLM\path\key: value = text".
void FindOurKeys(HKEY root, const std::string& rootName, const std::string& path, REGSAM view,
                 int depth, std::vector<std::string>& found)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        char name[16384];
        BYTE data[4096];
        DWORD nameSize = sizeof(name), dataSize = sizeof(data) - 1, type = 0;
        const LONG status = RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
            continue;
        data[dataSize] = 0;
        const std::string text(reinterpret_cast<const char*>(data));
        if (ContainsOurs(name) || ContainsOurs(text))
            found.push_back(rootName + "\\" + path + ": " + name + " = " + text);
    }
    std::vector<std::string> subkeys;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameSize = sizeof(name);
        const LONG status =
            RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status == ERROR_SUCCESS)
            subkeys.push_back(name);
    }
    RegCloseKey(key);
    for (const std::string& name : subkeys) {
        const std::string sub = path.empty() ? name : path + "\\" + name;
        if (ContainsOurs(name))
            found.push_back(rootName + "\\" + sub);
        else if (depth > 0)
            FindOurKeys(root, rootName, sub, view, depth - 1, found);
    }
}

// A shortcut as the shell reads it: its target, arguments and description.
struct Shortcut {
    bool valid = false;
    std::string target, arguments;
};

Shortcut ReadShortcut(const std::string& path)
{
    Shortcut shortcut;
    IShellLinkA* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                reinterpret_cast<void**>(&link))))
        return shortcut;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        std::wstring wide(path.begin(), path.end());
        if (SUCCEEDED(file->Load(wide.c_str(), STGM_READ))) {
            char text[MAX_PATH * 2] = {};
            if (SUCCEEDED(link->GetPath(text, sizeof(text), nullptr, SLGP_RAWPATH)))
                shortcut.target = text;
            text[0] = 0;
            if (SUCCEEDED(link->GetArguments(text, sizeof(text))))
                shortcut.arguments = text;
            shortcut.valid = !shortcut.target.empty();
        }
        file->Release();
    }
    link->Release();
    return shortcut;
}

// Splits a shortcut's arguments at blanks (the report's have no quotes).
std::vector<std::string> SplitArguments(const std::string& text)
{
    std::vector<std::string> args;
    size_t at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        const size_t end = text.find(' ', at);
        args.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return args;
}

// For the length of a test: the user's Documents folder is a new, empty
// folder of its own, and a text file opens by being copied to a file beside
// it (so that the test sees what was opened, and no editor is started).
// The registry is put back as it was.
class ReportSurroundings {
public:
    ReportSurroundings()
    {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        base = std::string(temp) + "kelvane-install-test";
        documents = base + "\\Documents";
        opened = base + "\\opened.txt";
        Clean();
        CreateDirectoryA(base.c_str(), nullptr);
        CreateDirectoryA(documents.c_str(), nullptr);
        m_personalWas = ReadString(HKEY_CURRENT_USER, kShellFolders, "Personal");
        SetString(HKEY_CURRENT_USER, kShellFolders, "Personal", documents, REG_EXPAND_SZ, 0);
        m_textClassWas = ReadString(HKEY_LOCAL_MACHINE, "Software\\Classes\\.txt", nullptr, kView);
        SetString(HKEY_LOCAL_MACHINE, "Software\\Classes\\.txt", nullptr, kTextClass, REG_SZ, kView);
        SetString(HKEY_LOCAL_MACHINE, std::string("Software\\Classes\\") + kTextClass + "\\shell\\open\\command",
                  nullptr, "cmd.exe /c copy \"%1\" \"" + opened + "\"", REG_SZ, kView);
    }
    ~ReportSurroundings()
    {
        if (m_personalWas.rfind("(no", 0) == 0)
            DeleteValue(HKEY_CURRENT_USER, kShellFolders, "Personal", 0);
        else
            SetString(HKEY_CURRENT_USER, kShellFolders, "Personal", m_personalWas, REG_EXPAND_SZ, 0);
        if (m_textClassWas.rfind("(no", 0) == 0)
            RegDeleteKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes\\.txt", kView, 0);
        else
            SetString(HKEY_LOCAL_MACHINE, "Software\\Classes\\.txt", nullptr, m_textClassWas, REG_SZ, kView);
        HKEY classes = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes", 0, KEY_ALL_ACCESS | kView,
                          &classes) == ERROR_SUCCESS) {
            RegDeleteTreeA(classes, kTextClass);
            RegCloseKey(classes);
        }
        Clean();
    }
    ReportSurroundings(const ReportSurroundings&) = delete;
    ReportSurroundings& operator=(const ReportSurroundings&) = delete;

    std::string base, documents, opened;

private:
    static constexpr const char* kShellFolders =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    static constexpr const char* kTextClass = "KelvaneInstallTest.txtfile";
    // The shell of the report's host tool (64-bit) reads the 64-bit view.
    static constexpr REGSAM kView = KEY_WOW64_64KEY;

    static void SetString(HKEY root, const std::string& path, const char* name,
                          const std::string& value, DWORD type, REGSAM view)
    {
        HKEY key = nullptr;
        if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return;
        RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }
    static void DeleteValue(HKEY root, const std::string& path, const char* name, REGSAM view)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, path.c_str(), 0, KEY_SET_VALUE | view, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, name);
            RegCloseKey(key);
        }
    }
    void Clean()
    {
        for (const std::string& name : FilesIn(documents))
            DeleteFileA((documents + "\\" + name).c_str());
        RemoveDirectoryA(documents.c_str());
        DeleteFileA(opened.c_str());
        RemoveDirectoryA(base.c_str());
    }

    std::string m_personalWas, m_textClassWas;
};

TEST(HostRegistry, RegisteredVirtualMixerBuildIsListedAndCreatedThroughTheRegistry)
{
    RegistrationCleanup cleanup{ VirtualDllPath() };
    HostRun reg = RunProgram(Regsvr32(), { "/s", VirtualDllPath() });
    ASSERT_EQ(reg.exitCode, 0) << reg.output;

    HostRun list = RunHostTool({ "list" });
    EXPECT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find("  Kelvane Pro ASIO Driver\n"), std::string::npos) << list.output;
    EXPECT_EQ(ReportValue(list.output, "CLSID "), kClsidText);
    EXPECT_EQ(Lower(ReportValue(list.output, "DLL ")), Lower(VirtualDllPath()));
    EXPECT_EQ(ReportValue(list.output, "loads "), "yes: \"Kelvane Pro ASIO\", version 1");

    // Named as 'list' shows it, by a unique beginning, and by default.
    for (const char* name : { "Kelvane Pro ASIO Driver", "kelvane", "" }) {
        std::vector<std::string> args = { "info" };
        if (*name)
            args.push_back(name);
        HostRun info = RunHostTool(args);
        EXPECT_EQ(ReportValue(info.output, "name "), "Kelvane Pro ASIO") << name << info.output;
        EXPECT_EQ(info.output.rfind("Driver Kelvane Pro ASIO Driver\n", 0), 0u) << info.output;
    }
}

TEST(HostRegistry, BrokenEntriesAreReportedNotFollowed)
{
    RegistrationCleanup cleanup;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kAsioKey, &key), ERROR_SUCCESS);
    // A CLSID value that is no CLSID, and one whose class is not registered.
    RegSetValueExA(key, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>("not-a-clsid"), 11);
    RegCloseKey(key);
    HostRun list = RunHostTool({ "list" });
    EXPECT_EQ(list.exitCode, 0) << list.output;
    EXPECT_EQ(ReportValue(list.output, "CLSID "), "not-a-clsid (not a valid CLSID)");
    EXPECT_EQ(ReportValue(list.output, "loads "), "no: no usable CLSID");
    HostRun info = RunHostTool({ "info" });
    EXPECT_EQ(info.exitCode, 2) << info.output;
    EXPECT_NE(info.output.find("has no valid CLSID"), std::string::npos) << info.output;

    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kAsioKey, &key), ERROR_SUCCESS);
    RegSetValueExA(key, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(kClsidText), 38);
    RegCloseKey(key);
    list = RunHostTool({ "list" });
    EXPECT_EQ(ReportValue(list.output, "DLL "), "(no InprocServer32 entry)") << list.output;
    EXPECT_EQ(ReportValue(list.output, "loads ").rfind("no: CoCreateInstance", 0), 0u) << list.output;
}

// The installer of the shipped builds, silently, as scripted set-ups run it.
// The prefix is a 64-bit Windows: both drivers are installed, each in its
// own Program Files folder and registry view.
class HostInstaller : public ::testing::Test {
protected:
    struct Side {
        int bits;
        std::string dir;
    };
    std::string dir = ProgramFiles32() + "\\Kelvane Pro ASIO";
    std::string dir64 = ProgramFiles64() + "\\Kelvane Pro ASIO";
    std::string uninstaller = dir + "\\uninstall.exe";
    std::vector<Side> sides = { { 32, dir }, { 64, dir64 } };
    // The Start-menu folder, for all users, and its three entries.
    std::string menu = ShellFolder(CSIDL_COMMON_PROGRAMS) + "\\Kelvane Pro ASIO";
    const char* const guideEntry = "Kelvane Pro ASIO user guide.lnk";
    const char* const reportEntry = "Kelvane Pro ASIO diagnostic report.lnk";
    const char* const uninstallEntry = "Uninstall Kelvane Pro ASIO.lnk";
    const char* const guideFile = "Kelvane-Pro-ASIO-Guide.html";

    void SetUp() override { CoInitialize(nullptr); }

    void TearDown() override
    {
        if (FileExists(uninstaller))
            Uninstall();
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kUninstallKey);
        RegistrationCleanup{ "", 32 };
        RegistrationCleanup{ "", 64 };
        CoUninitialize();
    }

    // The uninstaller runs from a copy of itself in the temporary folder (so
    // that it can delete itself) and the started one returns at once; the
    // work is done when its folders have gone.
    bool Uninstall()
    {
        HostRun run = RunProgram(uninstaller, { "/S" });
        if (run.exitCode != 0)
            return false;
        for (int i = 0; i < 600 && (FileExists(dir) || FileExists(dir64)); ++i)
            Sleep(100);
        return !FileExists(dir) && !FileExists(dir64);
    }

    // Nothing of either driver: no file, no folder, no key in either view,
    // and nowhere a file, a Start-menu entry, a key or a value that names
    // the product (listed when there is).
    void ExpectNothingLeft()
    {
        for (const Side& side : sides) {
            SCOPED_TRACE(side.bits);
            EXPECT_FALSE(FileExists(side.dir)) << side.dir;
            EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioKey, ViewOf(side.bits)));
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClsidKey, ViewOf(side.bits)));
        }
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kUninstallKey));
        EXPECT_FALSE(FileExists(menu)) << menu;

        std::vector<std::string> left;
        for (const std::string& folder :
             { ProgramFiles32(), ProgramFiles64(), ShellFolder(CSIDL_COMMON_PROGRAMS),
               ShellFolder(CSIDL_PROGRAMS), ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY) })
            FindOurFiles(folder, 3, left);
        // Where an installer writes: software keys of its own, the ASIO
        // drivers, the installed programs, the programs started with Windows.
        struct Place {
            const char* path;
            int depth;
        };
        for (int bits : { 32, 64 })
            for (const Place& place :
                 { Place{ "SOFTWARE", 0 }, Place{ "SOFTWARE\\ASIO", 2 },
                   Place{ "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 1 },
                   Place{ "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths", 1 },
                   Place{ "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0 } })
                FindOurKeys(HKEY_LOCAL_MACHINE, "HKLM(" + std::to_string(bits) + "-bit)", place.path,
                            ViewOf(bits), place.depth, left);
        std::string list;
        for (const std::string& item : left)
            list += "\n  " + item;
        EXPECT_TRUE(left.empty()) << "left behind:" << list;
    }

    // The Start-menu folder holds the three entries and nothing else; each
    // leads where it should.
    void ExpectStartMenu()
    {
        std::vector<std::string> entries = FilesIn(menu);
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> expected = { guideEntry, reportEntry, uninstallEntry };
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected) << menu;

        const Shortcut guide = ReadShortcut(menu + "\\" + guideEntry);
        EXPECT_EQ(Lower(guide.target), Lower(dir + "\\" + guideFile));
        const Shortcut uninstall = ReadShortcut(menu + "\\" + uninstallEntry);
        EXPECT_EQ(Lower(uninstall.target), Lower(uninstaller));
        // The report of the host tool of the system's bitness.
        const Shortcut report = ReadShortcut(menu + "\\" + reportEntry);
        EXPECT_EQ(Lower(report.target), Lower(dir64 + "\\kelvane-host.exe"));
        EXPECT_EQ(report.arguments, "diagnose --report");
    }

    // The guide beside each driver, with the pictures of the control panel
    // in it; the names of those that the build did not have are listed.
    void ExpectGuide()
    {
        for (const Side& side : sides) {
            SCOPED_TRACE(side.bits);
            const std::string page = ReadText(side.dir + "\\" + guideFile);
            ASSERT_NE(page.find("<h1"), std::string::npos) << side.dir << "\\" << guideFile;
            EXPECT_NE(page.find("Kelvane Pro ASIO diagnostic report"), std::string::npos);
            std::string missing;
            const std::string tag = "<!-- missing picture: ";
            for (size_t at = page.find(tag); at != std::string::npos; at = page.find(tag, at + 1)) {
                const size_t name = at + tag.size();
                const size_t end = page.find(' ', name);
                if (end != std::string::npos) {
                    missing.push_back(' ');
                    missing.append(page, name, end - name);
                }
            }
            EXPECT_TRUE(missing.empty())
                << "the guide was built without the pictures" << missing
                << " (make pictures, or make test, captures them)";
            size_t pictures = 0;
            for (size_t at = page.find("<img src=\"data:image/png;base64,"); at != std::string::npos;
                 at = page.find("<img src=\"data:image/png;base64,", at + 1))
                ++pictures;
            EXPECT_GE(pictures, 2u);
        }
    }
};

TEST_F(HostInstaller, SilentInstallRegistersBothForTheirHostsAndUninstallLeavesNothing)
{
    if (FileExists(uninstaller))
        Uninstall();  // left by an interrupted run
    ASSERT_FALSE(FileExists(dir)) << "a previous install is in the way: " << dir;
    ASSERT_FALSE(FileExists(dir64)) << "a previous install is in the way: " << dir64;
    ASSERT_NE(Lower(dir), Lower(dir64));
    const std::string setup = BuildDir() + "dist\\Kelvane-Pro-ASIO-Setup.exe";
    ASSERT_TRUE(FileExists(setup)) << setup;
    HostRun install = RunProgram(setup, { "/S" });
    ASSERT_EQ(install.exitCode, 0) << install.output;

    EXPECT_TRUE(FileExists(uninstaller));
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayName"), "Kelvane Pro ASIO Driver");
    ExpectStartMenu();
    ExpectGuide();
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString"),
              "\"" + uninstaller + "\"");
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, "QuietUninstallString"),
              "\"" + uninstaller + "\" /S");
    for (const Side& side : sides) {
        SCOPED_TRACE(side.bits);
        const std::string dll = side.dir + "\\Kelvane-Pro-ASIO.dll";
        EXPECT_TRUE(FileExists(dll));
        EXPECT_TRUE(FileExists(side.dir + "\\kelvane-host.exe"));
        // Each view names its own DLL: where hosts of that bitness look.
        EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kAsioKey, "CLSID", ViewOf(side.bits)), kClsidText);
        EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, std::string(kClsidKey) + "\\InprocServer32", nullptr,
                             ViewOf(side.bits)),
                  Lower(dll));

        // The host tool of each bitness lists and loads its own DLL.
        HostRun list = RunProgram(side.dir + "\\kelvane-host.exe", { "list" });
        EXPECT_EQ(list.exitCode, 0) << list.output;
        EXPECT_NE(list.output.find("in the " + std::to_string(side.bits) + "-bit registry view"),
                  std::string::npos)
            << list.output;
        EXPECT_EQ(ReportValue(list.output, "DLL "), Lower(dll)) << list.output;
        EXPECT_EQ(ReportValue(list.output, "bitness "),
                  side.bits == 64 ? "64-bit DLL (x86-64)" : "32-bit DLL (x86)")
            << list.output;
        EXPECT_EQ(ReportValue(list.output, "loads "), "yes: \"Kelvane Pro ASIO\", version 1")
            << list.output;
    }

    // The report entry's command, as the shell runs it: a new dated report
    // in Documents, opened once written. The shipped driver finds no mixer
    // under Wine; the report says so, with the devices it saw.
    {
        ReportSurroundings surroundings;
        const Shortcut report = ReadShortcut(menu + "\\" + reportEntry);
        ASSERT_TRUE(report.valid);
        HostRun run = RunProgram(report.target, SplitArguments(report.arguments));
        const std::vector<std::string> reports = FilesIn(surroundings.documents);
        ASSERT_EQ(reports.size(), 1u) << run.output;
        // "Kelvane Pro ASIO report YYYY-MM-DD HH-MM-SS.txt"
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        char tail[8] = {};
        EXPECT_EQ(sscanf(reports[0].c_str(), "Kelvane Pro ASIO report %4d-%2d-%2d %2d-%2d-%2d%7s", &year,
                         &month, &day, &hour, &minute, &second, tail),
                  7)
            << reports[0];
        EXPECT_STREQ(tail, ".txt") << reports[0];
        const std::string path = surroundings.documents + "\\" + reports[0];
        EXPECT_NE(run.output.find("Report written to " + path), std::string::npos) << run.output;
        const std::string text = ReadText(path);
        EXPECT_NE(text.find("Driver             Kelvane Pro ASIO Driver\r\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("FAILED: \"Kelvane Pro not found among the audio devices"),
                  std::string::npos)
            << text;
        const size_t devices = text.find("\r\nAudio devices as the driver saw them\r\n  ");
        EXPECT_NE(devices, std::string::npos) << text;
        EXPECT_NE(text.find("no capture filters listed", devices), std::string::npos) << text;
        EXPECT_NE(text.find("Installed ASIO drivers in the 64-bit registry view"), std::string::npos)
            << text;
        EXPECT_NE(text.find("Installed ASIO drivers in the 32-bit registry view"), std::string::npos)
            << text;
        // Opened: the stand-in for the editor got that very file.
        for (int i = 0; i < 300 && ReadText(surroundings.opened) != text; ++i)
            Sleep(100);
        EXPECT_EQ(ReadText(surroundings.opened), text) << run.output;
    }

    ASSERT_TRUE(Uninstall());
    ExpectNothingLeft();
    HostRun after = RunHostTool({ "list", "--all" });
    EXPECT_EQ(after.output.find("Kelvane Pro ASIO Driver"), std::string::npos) << after.output;
}

// Installing over an installed version, here an older one in a folder of its
// own: its uninstaller takes it away first, so that one installation is left,
// the new one, with one set of entries; its uninstall leaves nothing.
TEST_F(HostInstaller, InstallOverAnOlderVersionReplacesItCleanly)
{
    if (FileExists(uninstaller))
        Uninstall();
    const std::string oldSetup = BuildDir() + "tests\\Kelvane-Pro-ASIO-Setup-older.exe";
    const std::string setup = BuildDir() + "dist\\Kelvane-Pro-ASIO-Setup.exe";
    ASSERT_TRUE(FileExists(oldSetup)) << oldSetup;
    const std::string oldDir = "C:\\KelvaneProAsioOlder";
    HostRun old = RunProgram(oldSetup, { "/S", "/D=" + oldDir });
    ASSERT_EQ(old.exitCode, 0) << old.output;
    ASSERT_TRUE(FileExists(oldDir + "\\uninstall.exe"));
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayVersion"), "1.0.0.0");

    HostRun install = RunProgram(setup, { "/S" });
    ASSERT_EQ(install.exitCode, 0) << install.output;
    EXPECT_FALSE(FileExists(oldDir)) << "the older version's folder is still there";
    EXPECT_NE(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayVersion"), "1.0.0.0");
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, "InstallLocation"), dir);
    for (const Side& side : sides) {
        SCOPED_TRACE(side.bits);
        EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, std::string(kClsidKey) + "\\InprocServer32", nullptr,
                             ViewOf(side.bits)),
                  Lower(side.dir + "\\Kelvane-Pro-ASIO.dll"));
    }
    ExpectStartMenu();

    ASSERT_TRUE(Uninstall());
    ExpectNothingLeft();
}

// An installer one of whose DLLs cannot register (the fake driver has no
// registration entry point) stops, reports failure in its exit code and
// leaves nothing of either driver behind: when the 64-bit one fails, the
// 32-bit one, already registered, goes again too.
TEST_F(HostInstaller, FailedRegistrationOfEitherDllLeavesNothingOfBoth)
{
    for (const char* name :
         { "Kelvane-Pro-ASIO-Setup-unregistrable.exe", "Kelvane-Pro-ASIO-Setup-unregistrable64.exe" }) {
        SCOPED_TRACE(name);
        const std::string setup = BuildDir() + "tests\\" + name;
        ASSERT_TRUE(FileExists(setup)) << setup;
        HostRun install = RunProgram(setup, { "/S" });
        EXPECT_EQ(install.exitCode, 3) << install.output;
        EXPECT_FALSE(FileExists(uninstaller));
        ExpectNothingLeft();
    }
}

} // namespace
