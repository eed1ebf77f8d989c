// A copy of the driver under another file name cannot register: it finds no
// module of the driver's name. This program never loads the driver under its
// own name, so that the lookup finds nothing.
#include <gtest/gtest.h>

#include "tests/TestSupport.h"
#include "tests/test_registration_support.h"

using namespace kelvane_test;

namespace {

const char* const kCaption = "Kelvane Pro ASIO Driver";
const std::string kClsidKey = "CLSID\\{82D03492-9644-4559-9C3C-30D890302294}";
const std::string kAsioRoot = "SOFTWARE\\ASIO";

typedef HRESULT(STDAPICALLTYPE* ServerExport)();

// The shipped DLL copied into a folder of its own, under another name;
// removed with the folder at the end.
class RenamedCopy {
public:
    RenamedCopy()
    {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        m_folder = std::string(temp) + "kelvane-registration-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(m_folder.c_str(), nullptr);
        m_path = m_folder + "\\Kelvane-Pro-ASIO-copy.dll";
        m_copied = CopyFileA(ShippedDllPath().c_str(), m_path.c_str(), FALSE) != 0;
    }
    ~RenamedCopy()
    {
        DeleteFileA(m_path.c_str());
        RemoveDirectoryA(m_folder.c_str());
    }
    const std::string& path() const { return m_path; }
    bool copied() const { return m_copied; }

private:
    std::string m_folder;
    std::string m_path;
    bool m_copied;
};

struct NameCase {
    const char* exportName;
    const char* message;
};

TEST(RegistrationUnderAnotherName, FailsWithItsCodeAndTouchesNothing)
{
    const NameCase cases[] = {
        { "DllRegisterServer", "Kelvane Pro ASIO Register Server failed (-101)" },
        { "DllUnregisterServer", "Kelvane Pro ASIO Unregister Server failed (-101)" },
    };

    KeyGuard clsidGuard(HKEY_CLASSES_ROOT, kClsidKey);
    KeyGuard asioGuard(HKEY_LOCAL_MACHINE, kAsioRoot);
    std::optional<KeyTree> clsidBefore = ReadTree(HKEY_CLASSES_ROOT, kClsidKey);
    std::optional<KeyTree> asioBefore = ReadTree(HKEY_LOCAL_MACHINE, kAsioRoot);

    RenamedCopy copy;
    ASSERT_TRUE(copy.copied()) << copy.path();
    {
        Module module(copy.path());
        ASSERT_NE(module.get(), nullptr) << copy.path();
        ASSERT_EQ(GetModuleHandleA("Kelvane-Pro-ASIO"), nullptr);

        for (const NameCase& c : cases) {
            SCOPED_TRACE(c.exportName);
            auto serverExport = reinterpret_cast<ServerExport>(
                reinterpret_cast<void*>(module.proc(c.exportName)));
            ASSERT_NE(serverExport, nullptr);

            WatchedRun run = RunWatchingBoxes(kCaption, [&] { return serverExport(); });
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.result, -1);
            ASSERT_EQ(run.boxes.size(), 1u);
            EXPECT_EQ(run.boxes[0], c.message);
            EXPECT_EQ(ReadTree(HKEY_CLASSES_ROOT, kClsidKey), clsidBefore);
            EXPECT_EQ(ReadTree(HKEY_LOCAL_MACHINE, kAsioRoot), asioBefore);
        }
    }
}

} // namespace
