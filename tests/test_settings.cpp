// The user's options as the driver keeps them: read by init, saved when the
// driver is destroyed, under HKEY_CURRENT_USER. The shipped DLL finds no
// device here, so its init fails, but it reads the options all the same.
#include <gtest/gtest.h>

#include "panel/BufferSizes.h"
#include "tests/TestSupport.h"
#include "tests/test_registration_support.h"

using namespace kelvane_test;

namespace {

// Checks the driver's stored options from outside, through the registry and the preferred size
// that getBufferSize returns. A test writes values with Store, lets a driver live through
// CreateDriver, init and Release, then reads the key back. The order matters: init is what loads
// the options and the last Release is what saves them, so values must be stored before init and
// read after Release. The fixture clears this whole vendor key, which holds the settings key,
// before every test.
const std::string kVendorKey = "SOFTWARE\\Ostrel";
const std::string kSettingsKey = "SOFTWARE\\Ostrel\\Kelvane Pro ASIO\\1.00";
const char* const kShowMetrics = "Show Metrics";
const char* const kModeless = "Modeless Control Panel";
const char* const kAutoOpen = "Auto-open Control Panel";
const char* const kPreferred = "Buffer Size Preferred";

// Builds the value with the bytes as they lie in memory, low byte first: 300 becomes 2C 01 00 00.
// It serves both to store a value and as the expected one in comparisons.
StoredValue Dword(const char* name, DWORD value)
{
    std::vector<BYTE> data(sizeof(value));
    memcpy(data.data(), &value, sizeof(value));
    return StoredValue{ name, REG_DWORD, data };
}

// Type and length are free to disagree, as in a REG_DWORD of two bytes, which Dword cannot make.
StoredValue Raw(const char* name, DWORD type, std::vector<BYTE> data)
{
    return StoredValue{ name, type, std::move(data) };
}

// Returns void because ASSERT_TRUE leaves its function with a plain return.
void Store(const std::vector<StoredValue>& values)
{
    for (const StoredValue& value : values)
        ASSERT_TRUE(SetValue(HKEY_CURRENT_USER, kSettingsKey, value.name.c_str(), value.type,
                             value.data.data(), static_cast<DWORD>(value.data.size())));
}

// Every case starts with no options stored and leaves the user's key as it
// found it.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The guard member is already constructed when SetUp runs, so it exists before the key is
        // deleted.
        DeleteTree(HKEY_CURRENT_USER, kVendorKey);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the DLL.
        ASSERT_NE(m_module.get(), nullptr) << ShippedDllPath();
    }

    // One driver lifetime: create, init (which fails without a device),
    // then the preferred size the host is offered; the driver is destroyed
    // before this returns.
    long LifetimeWithInit()
    {
        IASIO* driver = CreateDriver(m_module);
        EXPECT_NE(driver, nullptr);
        if (!driver)
            return 0;
        // A failed init is the expected result here, and getBufferSize must still answer after it.
        EXPECT_EQ(driver->init(nullptr), ASIOFalse);
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(minSize, kMinBufferSize);
        EXPECT_EQ(maxSize, kMaxBufferSize);
        // In ASIO a granularity of -1 means sizes in powers of two. The preferred size is returned
        // unchecked to the caller, as a stored 300 is expected to come back as it is.
        EXPECT_EQ(granularity, -1);
        // Zero means this was the last reference, so the options are already saved when the caller
        // reads the registry.
        EXPECT_EQ(driver->Release(), 0u);
        return preferred;
    }

    // Declared before the module, so it is destroyed after it.
    KeyGuard m_guard{ HKEY_CURRENT_USER, kVendorKey };
    Module m_module{ ShippedDllPath() };
};

TEST_F(Settings, UserWithoutKeyGetsDefaultsAndTheKeyAtFirstDestruction)
{
    IASIO* driver = CreateDriver(m_module);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 256);
    // Must come before Release, which creates the key.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kVendorKey)) << "nothing is saved before destruction";
    EXPECT_EQ(driver->Release(), 0u);

    std::optional<KeyTree> saved = ReadTree(HKEY_CURRENT_USER, kSettingsKey);
    ASSERT_TRUE(saved);
    // Compares the whole tree, so a fourth value would fail the test: the driver must not write
    // "Show Metrics" by itself.
    EXPECT_EQ(*saved, (KeyTree{ "1.00",
                                { Dword(kModeless, 0), Dword(kAutoOpen, 0), Dword(kPreferred, 256) },
                                {} }));
}

// What is stored before a lifetime, the preferred size init gives the host,
// and the three values the destruction leaves.
struct StoredCase {
    const char* name;
    std::vector<StoredValue> stored;
    long preferred;
    // Expected in the registry after Release. A value that was stored but ignored is overwritten
    // with its default, 0 for a flag and 256 for the size.
    DWORD modeless, autoOpen, size;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const StoredCase& c, std::ostream* os)
{
    *os << c.name;
}

// Settings already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class StoredOptions : public Settings, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredOptions, LoadAndSaveBack)
{
    const StoredCase& c = GetParam();
    Store(c.stored);

    // Has to run first: the reads below look at what this lifetime saved.
    EXPECT_EQ(LifetimeWithInit(), c.preferred);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kSettingsKey, kModeless), c.modeless);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kSettingsKey, kAutoOpen), c.autoOpen);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kSettingsKey, kPreferred), c.size);
}

// The ignored sizes separate the type check from the length check. The text "512" with its final
// zero and the binary 00 02 00 00 are both four bytes long, so only their type can rule them out;
// the two-byte REG_DWORD has the right type and fails by length alone. Each must give the default
// 256, not 512. The last argument turns the names into test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredOptions,
    ::testing::Values(
        StoredCase{ "FlagsStoredAsAnyNonzeroAreSavedAsOne",
                    { Dword(kModeless, 5), Dword(kAutoOpen, 0x80000000) }, 256, 1, 1, 256 },
        StoredCase{ "FlagsStoredAsZeroStayOff", { Dword(kModeless, 0), Dword(kAutoOpen, 0) },
                    256, 0, 0, 256 },
        StoredCase{ "SizeTakenAsStored", { Dword(kPreferred, 300) }, 300, 0, 0, 300 },
        StoredCase{ "SmallestSizeTakenAsStored", { Dword(kPreferred, 64) }, 64, 0, 0, 64 },
        StoredCase{ "SecondSmallestSizeTakenAsStored", { Dword(kPreferred, 128) }, 128, 0, 0, 128 },
        StoredCase{ "SizeOutsideTheRangeTakenAsStored", { Dword(kPreferred, 4096) }, 4096, 0, 0, 4096 },
        StoredCase{ "SizeAsTextIgnored", { Raw(kPreferred, REG_SZ, { '5', '1', '2', 0 }) }, 256, 0, 0, 256 },
        StoredCase{ "SizeAsBinaryIgnored", { Raw(kPreferred, REG_BINARY, { 0x00, 0x02, 0x00, 0x00 }) },
                    256, 0, 0, 256 },
        StoredCase{ "SizeLongerThanFourBytesIgnored",
                    { Raw(kPreferred, REG_QWORD, { 0x00, 0x02, 0, 0, 0, 0, 0, 0 }) }, 256, 0, 0, 256 },
        StoredCase{ "SizeShorterThanFourBytesIgnored", { Raw(kPreferred, REG_DWORD, { 0x00, 0x02 }) },
                    256, 0, 0, 256 },
        StoredCase{ "FlagOfAnotherTypeIgnored", { Raw(kModeless, REG_SZ, { '1', 0 }) }, 256, 0, 0, 256 }),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

// Three lifetimes in a row, so that a save which dropped or changed the value would show in the
// next pass.
TEST_F(Settings, ShowMetricsSetByHandSurvivesEveryLifetime)
{
    Store({ Dword(kShowMetrics, 1), Dword(kPreferred, 512) });
    for (int lifetime = 0; lifetime < 3; ++lifetime) {
        SCOPED_TRACE(lifetime);
        EXPECT_EQ(LifetimeWithInit(), 512);
        // Compares type and bytes too, not just the number.
        EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, kSettingsKey, kShowMetrics), Dword(kShowMetrics, 1));
    }
}

TEST_F(Settings, AnInitAfterAFailedOneReadsTheOptionsAgain)
{
    Store({ Dword(kPreferred, 512) });
    IASIO* driver = CreateDriver(m_module);
    ASSERT_NE(driver, nullptr);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    // Before init the size is the default 256 although 512 is stored.
    ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 256) << "the options are read by init, not by creation";

    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 512);

    // Changes the key while the driver still holds 512, so only a fresh read in the second init
    // can give 1024.
    Store({ Dword(kPreferred, 1024) });
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 1024);
    EXPECT_EQ(driver->Release(), 0u);
    // The save must write back the size read last, not the 512 of the first init.
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kSettingsKey, kPreferred), 1024u);
}

// A host may create the driver and let it go without init (to show its
// name, say). Such a driver never read the options, so it must not
// overwrite them with its defaults.
TEST_F(Settings, ADriverThatNeverRanInitLeavesTheOptionsAlone)
{
    IASIO* driver = CreateDriver(m_module);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kVendorKey));

    // Both values differ from the defaults 0 and 256, so a save of the defaults would change the
    // tree.
    Store({ Dword(kModeless, 1), Dword(kPreferred, 1024) });
    std::optional<KeyTree> before = ReadTree(HKEY_CURRENT_USER, kSettingsKey);
    driver = CreateDriver(m_module);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(ReadTree(HKEY_CURRENT_USER, kSettingsKey), before);
}

} // namespace
