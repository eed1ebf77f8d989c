// The driver as a user installs it and as hosts find it: the installer's
// silent install and uninstall, and the registry entries through which the
// host tool (like every ASIO host) lists and creates the driver. Every test
// leaves the registry as it found it.
#include <gtest/gtest.h>

#include <windows.h>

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

    void TearDown() override
    {
        if (FileExists(uninstaller))
            Uninstall();
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kUninstallKey);
        RegistrationCleanup{ "", 32 };
        RegistrationCleanup{ "", 64 };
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

    // Nothing of either driver: no file, no folder, no key in either view.
    void ExpectNothingLeft()
    {
        for (const Side& side : sides) {
            SCOPED_TRACE(side.bits);
            EXPECT_FALSE(FileExists(side.dir)) << side.dir;
            EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioKey, ViewOf(side.bits)));
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClsidKey, ViewOf(side.bits)));
        }
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kUninstallKey));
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

    ASSERT_TRUE(Uninstall());
    ExpectNothingLeft();
    HostRun after = RunHostTool({ "list", "--all" });
    EXPECT_EQ(after.output.find("Kelvane Pro ASIO Driver"), std::string::npos) << after.output;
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
