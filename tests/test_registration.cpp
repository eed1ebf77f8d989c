// Registration as a user does it: the prefix's own regsvr32 on the shipped
// DLL, then the registry read back as a 32-bit host reads it, and COM
// creating the driver from those entries.
#include <gtest/gtest.h>

#include <objbase.h>

#include <algorithm>
#include <cctype>

#include "panel/BufferSizes.h"
#include "tests/TestSupport.h"
#include "tests/test_registration_support.h"

using namespace kelvane_test;

namespace {

// Runs regsvr32 on the shipped DLL and compares the registry trees, exit code and message boxes
// that result with exact expectations. The fixture first sets up guards on the two registry areas,
// then removes the driver's keys and starts COM, so a case builds its starting state from nothing
// registered. Expected trees are put together with small helpers and compared whole, which makes a
// surplus key or value fail as surely as a missing one. The parameterized cases at the end reuse
// the fixture with one key locked, to check how failures are reported.
const char* const kCaption = "Kelvane Pro ASIO Driver";
const std::string kClsidText = "{82D03492-9644-4559-9C3C-30D890302294}";
// Built from the constant above it; these strings are initialized from top to bottom, so their
// order matters.
const std::string kClsidKey = "CLSID\\" + kClsidText;
const std::string kServerKey = kClsidKey + "\\InprocServer32";
const std::string kAsioRoot = "SOFTWARE\\ASIO";
const std::string kAsioKey = kAsioRoot + "\\Kelvane Pro ASIO Driver";
// Stands for another vendor's entry beside the driver's own, which registering and unregistering
// must leave as it is.
const std::string kOtherDriverKey = kAsioRoot + "\\Other Vendor Driver";

// The lambda takes an unsigned char because tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// regsvr32 (with /s, so that only the driver's own boxes can show) on the
// shipped DLL, watching for the driver's message boxes.
WatchedRun Regsvr32(const char* options = "")
{
    // The quotes keep a path with spaces as one argument. With "/u" the line reads regsvr32.exe /s
    // /u "path".
    std::string command = std::string("regsvr32.exe /s ") + options + " \"" + ShippedDllPath() + "\"";
    return RunWatchingBoxes(kCaption, [&] { return RunProgram(command); });
}

// The name is the key's own last path segment, not its full path: the tree read at kClsidKey is
// named kClsidText.
KeyTree Tree(std::string name, std::vector<StoredValue> values, std::vector<KeyTree> children = {})
{
    return KeyTree{ std::move(name), std::move(values), std::move(children) };
}

// Adds the terminating zero to the data, so "x" becomes two bytes and a value stored without
// terminator would not match. An empty name means the key's default value.
StoredValue Text(std::string name, const std::string& text)
{
    std::vector<BYTE> data(text.begin(), text.end());
    data.push_back(0);
    return StoredValue{ std::move(name), REG_SZ, data };
}

// Every case starts with the driver unregistered and leaves the prefix's
// registry as it found it.
class Registration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The guards are members and so already exist when these deletions run.
        DeleteTree(HKEY_CLASSES_ROOT, kClsidKey);
        DeleteTree(HKEY_LOCAL_MACHINE, kAsioKey);
        // S_OK rather than S_FALSE shows that COM was not yet initialized on this thread. The
        // single-threaded apartment suits the registered "Apartment" model, so the driver is
        // created in the caller's apartment and called directly, without a proxy.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    // The path the driver registers: its full path as the loader reports
    // it, lower-cased.
    static std::string RegisteredPath() { return Lower(ShippedDllPath()); }

    KeyGuard m_clsidGuard{ HKEY_CLASSES_ROOT, kClsidKey };
    // Covers the whole ASIO key, not just the driver's entry, because cases delete that root or
    // add another vendor's entry under it.
    KeyGuard m_asioGuard{ HKEY_LOCAL_MACHINE, kAsioRoot };
};

TEST_F(Registration, RegisterCreateAndUnregisterAsAHostSeesIt)
{
    ASSERT_TRUE(SetString(HKEY_LOCAL_MACHINE, kOtherDriverKey, "CLSID", "{00000000-1111-2222-3333-444444444444}"));
    ASSERT_TRUE(SetString(HKEY_LOCAL_MACHINE, kOtherDriverKey + "\\Settings", "Mode", "kept"));
    std::optional<KeyTree> otherDriver = ReadTree(HKEY_LOCAL_MACHINE, kOtherDriverKey);

    WatchedRun reg = Regsvr32();
    ASSERT_TRUE(reg.finished);
    EXPECT_EQ(reg.result, 0);
    EXPECT_TRUE(reg.boxes.empty());

    // Exactly the entries a host and COM look for, each a terminated REG_SZ.
    EXPECT_EQ(ReadTree(HKEY_CLASSES_ROOT, kClsidKey),
              Tree(kClsidText, { Text("", "Kelvane Pro ASIO") },
                   { Tree("InprocServer32",
                          { Text("", RegisteredPath()), Text("ThreadingModel", "Apartment") }) }));
    EXPECT_EQ(ReadTree(HKEY_LOCAL_MACHINE, kAsioKey),
              Tree("Kelvane Pro ASIO Driver",
                   { Text("CLSID", kClsidText), Text("Description", "Kelvane Pro ASIO") }));
    EXPECT_EQ(ReadTree(HKEY_LOCAL_MACHINE, kOtherDriverKey), otherDriver);

    // The host's way in: the CLSID as class and as interface.
    IASIO* driver = nullptr;
    ASSERT_EQ(CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid,
                               reinterpret_cast<void**>(&driver)),
              S_OK);
    ASSERT_NE(driver, nullptr);
    char name[32] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Kelvane Pro ASIO");
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(maxSize, kMaxBufferSize);
    EXPECT_EQ(driver->Release(), 0u);

    WatchedRun unreg = Regsvr32("/u");
    ASSERT_TRUE(unreg.finished);
    EXPECT_EQ(unreg.result, 0);
    EXPECT_TRUE(unreg.boxes.empty());
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClsidKey));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioKey));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kAsioRoot));
    EXPECT_EQ(ReadTree(HKEY_LOCAL_MACHINE, kOtherDriverKey), otherDriver);

    void* unused = nullptr;
    EXPECT_EQ(CoCreateInstance(kDriverClsid, nullptr, CLSCTX_INPROC_SERVER, kDriverClsid, &unused),
              REGDB_E_CLASSNOTREG);
}

TEST_F(Registration, MissingAsioKeyIsCreated)
{
    // SetUp removes only the driver's entry; here the parent goes too, so registration has to
    // create both levels.
    DeleteTree(HKEY_LOCAL_MACHINE, kAsioRoot);

    WatchedRun reg = Regsvr32();
    ASSERT_TRUE(reg.finished);
    EXPECT_EQ(reg.result, 0);
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kAsioKey, "CLSID"), kClsidText);
}

TEST_F(Registration, SamePathInOtherLetterCaseIsLeftUntouched)
{
    // Description and threading model differ on purpose from what a new registration writes, so
    // any rewrite would show in the comparison below.
    KeyTree earlier = Tree(kClsidText, { Text("", "Registered earlier") },
                           { Tree("InprocServer32", { Text("", Upper(ShippedDllPath())),
                                                      Text("ThreadingModel", "Both") }) });
    WriteTree(HKEY_CLASSES_ROOT, kClsidKey, earlier);

    WatchedRun reg = Regsvr32();
    ASSERT_TRUE(reg.finished);
    EXPECT_EQ(reg.result, 0);
    EXPECT_EQ(ReadTree(HKEY_CLASSES_ROOT, kClsidKey), earlier);
    // SetUp deleted the ASIO entry, so finding it here shows that registration still writes that
    // part when it leaves the COM entry alone.
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kAsioKey, "CLSID"), kClsidText);
}

// A different server path marks the old entry as stale, unlike the case above. RegDeleteKey
// refuses a key that has subkeys, so the nested levels can only go if they are removed from the
// bottom up.
TEST_F(Registration, StaleEntriesAreReplacedWhole)
{
    // A registration of another copy of the driver, with keys several levels
    // deep, and an ASIO entry with leftovers.
    WriteTree(HKEY_CLASSES_ROOT, kClsidKey,
              Tree(kClsidText, { Text("", "Old driver") },
                   { Tree("InprocServer32", { Text("", "c:\\old\\kelvane-pro-asio.dll") },
                          { Tree("Leftover", { Text("a", "1") }) }),
                     Tree("Level1", { Text("b", "2") },
                          { Tree("Level2", {}, { Tree("Level3", { Text("c", "3") },
                                                      { Tree("Level4", { Text("d", "4") }) }) }),
                            Tree("Sibling", {}) }),
                     Tree("Other", { Text("e", "5") }) }));
    WriteTree(HKEY_LOCAL_MACHINE, kAsioKey,
              Tree("Kelvane Pro ASIO Driver", { Text("CLSID", "{old}"), Text("Extra", "x") },
                   { Tree("Sub", { Text("f", "6") }, { Tree("Deeper", {}) }) }));

    WatchedRun reg = Regsvr32();
    ASSERT_TRUE(reg.finished);
    EXPECT_EQ(reg.result, 0);
    EXPECT_TRUE(reg.boxes.empty());
    // Comparing the whole tree also proves that Leftover, Level1 and Other are gone.
    EXPECT_EQ(ReadTree(HKEY_CLASSES_ROOT, kClsidKey),
              Tree(kClsidText, { Text("", "Kelvane Pro ASIO") },
                   { Tree("InprocServer32",
                          { Text("", RegisteredPath()), Text("ThreadingModel", "Apartment") }) }));
    EXPECT_EQ(ReadTree(HKEY_LOCAL_MACHINE, kAsioKey),
              Tree("Kelvane Pro ASIO Driver",
                   { Text("CLSID", kClsidText), Text("Description", "Kelvane Pro ASIO") }));
}

TEST_F(Registration, UnregisteringWhatIsNotRegisteredSucceedsQuietly)
{
    // The order matters: the first round creates another vendor's entry under the root, and the
    // second deletes the root with everything in it.
    for (bool withAsioKey : { true, false }) {
        SCOPED_TRACE(withAsioKey ? "SOFTWARE\\ASIO present" : "SOFTWARE\\ASIO missing");
        if (withAsioKey)
            ASSERT_TRUE(SetString(HKEY_LOCAL_MACHINE, kOtherDriverKey, "CLSID", "{other}"));
        else
            DeleteTree(HKEY_LOCAL_MACHINE, kAsioRoot);
        std::optional<KeyTree> before = ReadTree(HKEY_LOCAL_MACHINE, kAsioRoot);

        WatchedRun unreg = Regsvr32("/u");
        ASSERT_TRUE(unreg.finished);
        EXPECT_EQ(unreg.result, 0);
        EXPECT_TRUE(unreg.boxes.empty());
        // Unregistering must neither touch the other entry nor create the missing root.
        EXPECT_EQ(ReadTree(HKEY_LOCAL_MACHINE, kAsioRoot), before);
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClsidKey));
    }
}

// A key that cannot be removed (as for a user without the rights to change
// it) makes registration and unregistration fail visibly: the driver's box
// names the code and regsvr32 reports the failure, instead of a success that
// leaves hosts without the driver.
struct WriteFailureCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* options;
    // True starts from a complete registration of the shipped DLL, false from a COM entry with a
    // different server path.
    bool registerFirst;
    HKEY root;
    // Lies one level below the entry that the driver has to remove, so the removal of that entry
    // is what fails.
    std::string lockedKey;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WriteFailureCase.
void PrintTo(const WriteFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Deriving from Registration gives these cases the same guards, clean start and COM setup.
class RegistrationWriteFailure : public Registration,
                                 public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(RegistrationWriteFailure, IsReportedWithItsCode)
{
    const WriteFailureCase& c = GetParam();
    if (c.registerFirst)
        ASSERT_EQ(Regsvr32().result, 0);
    else
        ASSERT_TRUE(SetString(HKEY_CLASSES_ROOT, kClsidKey + "\\InprocServer32", nullptr,
                              "c:\\old\\kelvane-pro-asio.dll"));
    // Locked only after the preparation, which must itself succeed. As a local it is destroyed
    // when the test body ends, before TearDown and before the fixture's guards.
    LockedKey locked(c.root, c.lockedKey);
    ASSERT_TRUE(locked.locked());

    WatchedRun run = Regsvr32(c.options);
    ASSERT_TRUE(run.finished);
    EXPECT_NE(run.result, 0);
    // Stops here on any other count, since the next line reads the first box.
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0], c.message);
}

// Pairs registering and unregistering with a lock in either the COM or the ASIO entry. The second
// case registers first so that the COM entry already has the right path and is left alone; the
// failure then comes from the ASIO entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationWriteFailure,
    ::testing::Values(
        WriteFailureCase{ "RegisterOverStaleComEntry", "", false, HKEY_CLASSES_ROOT,
                          kClsidKey + "\\Locked", "Kelvane Pro ASIO Register Server failed (-105)" },
        WriteFailureCase{ "RegisterOverOldAsioEntry", "", true, HKEY_LOCAL_MACHINE,
                          kAsioKey + "\\Locked", "Kelvane Pro ASIO Register Server failed (-105)" },
        WriteFailureCase{ "UnregisterComEntry", "/u", true, HKEY_CLASSES_ROOT,
                          kClsidKey + "\\Locked", "Kelvane Pro ASIO Unregister Server failed (-105)" },
        WriteFailureCase{ "UnregisterAsioEntry", "/u", true, HKEY_LOCAL_MACHINE,
                          kAsioKey + "\\Locked", "Kelvane Pro ASIO Unregister Server failed (-105)" }),
    [](const ::testing::TestParamInfo<WriteFailureCase>& info) { return std::string(info.param.name); });

} // namespace
