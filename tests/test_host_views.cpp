// Both drivers on one 64-bit Windows: the build of this program's bitness
// and the other one, registered side by side, each in its own registry
// view (HKLM\SOFTWARE\ASIO and the CLSID entries of 32-bit and of 64-bit
// hosts), each unregistering only itself; and the host tool telling the
// views apart and flagging a DLL registered in the view of the other
// bitness.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "tests/TestSupport.h"
#include "tests/test_host_support.h"

using namespace kelvane_test;

namespace {

const std::string kServerKey = std::string(kDriverClsidKey) + "\\InprocServer32";

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A REG_SZ value in the view of `bits`, or "(none)".
std::string ReadIn(int bits, HKEY root, const std::string& path, const char* name)
{
    char value[1024] = {};
    DWORD size = sizeof(value) - 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | ViewOf(bits), &key) != ERROR_SUCCESS)
        return "(none)";
    const LONG status =
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(value) : "(none)";
}

std::string PeerVirtualDllPath()
{
    return PeerBuildDir() + "vmix\\Kelvane-Pro-ASIO.dll";
}

// The part of a 'list --all' report that one view's heading starts, up to
// the next heading.
std::string ViewSection(const std::string& output, int bits)
{
    const std::string view = "the " + std::to_string(bits) + "-bit registry view";
    size_t start = output.find(view);
    if (start == std::string::npos)
        return std::string();
    start = output.rfind('\n', start) + 1;
    size_t end = output.find("\n\n", start);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class HostViews : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(PeerBuildDir().empty()) << "configured without the other build folder";
        ASSERT_NE(GetFileAttributesA(PeerVirtualDllPath().c_str()), INVALID_FILE_ATTRIBUTES)
            << PeerVirtualDllPath();
    }
    RegistrationCleanup m_own{ VirtualDllPath(), kBits };
    RegistrationCleanup m_peer{ PeerVirtualDllPath(), kPeerBits };
};

TEST_F(HostViews, BothRegisterAtOnceEachInItsViewAndEachUnregistersOnlyItself)
{
    struct Driver {
        int bits;
        std::string dll;
    };
    const Driver drivers[] = { { kBits, VirtualDllPath() }, { kPeerBits, PeerVirtualDllPath() } };
    for (const Driver& d : drivers) {
        HostRun reg = RunProgram(Regsvr32Of(d.bits), { "/s", d.dll });
        ASSERT_EQ(reg.exitCode, 0) << d.bits << "-bit: " << reg.output;
    }
    for (const Driver& d : drivers) {
        SCOPED_TRACE(d.bits);
        EXPECT_EQ(ReadIn(d.bits, HKEY_LOCAL_MACHINE, kDriverAsioKey, "CLSID"), kDriverClsidText);
        EXPECT_EQ(ReadIn(d.bits, HKEY_CLASSES_ROOT, kServerKey, nullptr), Lower(d.dll));
    }

    // 'list' reads this tool's own view and loads the driver of its bitness.
    HostRun list = RunHostTool({ "list" });
    EXPECT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find("Installed ASIO drivers in the " + std::to_string(kBits) +
                               "-bit registry view, where " + std::to_string(kBits) +
                               "-bit hosts look (this tool is " + std::to_string(kBits) + "-bit):"),
              std::string::npos)
        << list.output;
    EXPECT_EQ(Lower(ReportValue(list.output, "DLL ")), Lower(VirtualDllPath())) << list.output;
    EXPECT_EQ(ReportValue(list.output, "loads "), "yes: \"Kelvane Pro ASIO\", version 1");

    // 'list --all' shows both, each with its own DLL; only this tool's own
    // is loaded.
    HostRun all = RunHostTool({ "list", "--all" });
    EXPECT_EQ(all.exitCode, 0) << all.output;
    for (const Driver& d : drivers) {
        SCOPED_TRACE(d.bits);
        const std::string section = ViewSection(all.output, d.bits);
        EXPECT_EQ(Lower(ReportValue(section, "DLL ")), Lower(d.dll)) << all.output;
        EXPECT_EQ(ReportValue(section, "bitness "),
                  d.bits == 64 ? "64-bit DLL (x86-64)" : "32-bit DLL (x86)")
            << all.output;
        EXPECT_EQ(ReportValue(section, "loads "),
                  d.bits == kBits ? "yes: \"Kelvane Pro ASIO\", version 1"
                                  : "not tried: " + std::to_string(d.bits) + "-bit hosts load it, " +
                                        "this tool is " + std::to_string(kBits) + "-bit")
            << all.output;
    }

    // Each unregisters only itself: the other view keeps its entries.
    for (const Driver& gone : drivers) {
        SCOPED_TRACE(gone.bits);
        HostRun unreg = RunProgram(Regsvr32Of(gone.bits), { "/u", "/s", gone.dll });
        ASSERT_EQ(unreg.exitCode, 0) << unreg.output;
        EXPECT_EQ(ReadIn(gone.bits, HKEY_LOCAL_MACHINE, kDriverAsioKey, "CLSID"), "(none)");
        EXPECT_EQ(ReadIn(gone.bits, HKEY_CLASSES_ROOT, kServerKey, nullptr), "(none)");
        for (const Driver& other : drivers) {
            if (other.bits == gone.bits)
                continue;
            const bool stillThere = &other > &gone;
            EXPECT_EQ(ReadIn(other.bits, HKEY_CLASSES_ROOT, kServerKey, nullptr),
                      stillThere ? Lower(other.dll) : "(none)");
        }
    }
}

// A view that names a DLL of the other bitness (a 32-bit host cannot load a
// 64-bit DLL, nor the reverse): 'list' says so instead of trying, and
// 'list --all' flags the entry.
TEST_F(HostViews, DllOfTheOtherBitnessInAViewIsFlagged)
{
    // This build's view made to name the other build's DLL.
    HostRun reg = RunProgram(Regsvr32(), { "/s", VirtualDllPath() });
    ASSERT_EQ(reg.exitCode, 0) << reg.output;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, kServerKey.c_str(), 0, KEY_SET_VALUE | ViewOf(kBits),
                            &key),
              ERROR_SUCCESS);
    const std::string other = Lower(PeerVirtualDllPath());
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                   static_cast<DWORD>(other.size()));
    RegCloseKey(key);

    const std::string flag = std::to_string(kPeerBits) + "-bit DLL (" +
                             (kPeerBits == 64 ? "x86-64" : "x86") + ") in the " +
                             std::to_string(kBits) + "-bit view: WRONG BITNESS, " +
                             std::to_string(kBits) + "-bit hosts cannot load it";
    const std::string refusal = "no: a " + std::to_string(kPeerBits) +
                                "-bit DLL does not load into a " + std::to_string(kBits) +
                                "-bit host";
    HostRun list = RunHostTool({ "list" });
    EXPECT_EQ(list.exitCode, 0) << list.output;
    EXPECT_EQ(ReportValue(list.output, "bitness "), flag) << list.output;
    EXPECT_EQ(ReportValue(list.output, "loads "), refusal) << list.output;
    HostRun all = RunHostTool({ "list", "--all" });
    const std::string section = ViewSection(all.output, kBits);
    EXPECT_EQ(ReportValue(section, "bitness "), flag) << all.output;
    EXPECT_EQ(ReportValue(section, "loads "), refusal) << all.output;
    // The other view has nothing registered.
    EXPECT_NE(all.output.find("No ASIO drivers are installed in the " + std::to_string(kPeerBits) +
                              "-bit registry view"),
              std::string::npos)
        << all.output;
}

} // namespace
