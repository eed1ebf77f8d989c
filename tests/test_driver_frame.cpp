// The driver as a host first meets it: the DLL's exports and imports, the
// class factory, the object's COM identity, and the operations that answer
// from the driver's fixed capabilities, all through the built DLL and the
// IASIO table. These run on the shipped DLL, on which Wine shows no mixer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/TestSupport.h"

using namespace kelvane_test;

namespace {

// STDAPICALLTYPE is part of the type because it means __stdcall on i386. Calling the export with
// another convention there would leave the stack unbalanced.
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)();

// An identifier that is neither the driver's class nor an interface it answers. The tests pass it
// both as an unknown IID and as an unknown CLSID, so it must stay different from kDriverClsid.
const IID kSomeOtherIid = { 0x12345678, 0x1234, 0x1234,
                            { 0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc } };
// Preloaded into out parameters so that a test can tell a result the driver wrote, even a null or
// a zero, from one it never touched. Narrowed to a 32-bit long it is still nonzero.
constexpr LONG_PTR kMarker = static_cast<LONG_PTR>(0xDEADF00D);

// Reaches the DLL through its raw entry points, without the registry. GoogleTest builds a new
// fixture object for each test, so the module and the pointers into it are set up anew each time.
class ShippedDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use the
        // module and both entry points without checking them again.
        ASSERT_NE(m_module.get(), nullptr) << ShippedDllPath();
        m_getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(m_module.proc("DllGetClassObject")));
        m_canUnloadNow = reinterpret_cast<CanUnloadNowFn>(
            reinterpret_cast<void*>(m_module.proc("DllCanUnloadNow")));
        ASSERT_NE(m_getClassObject, nullptr);
        ASSERT_NE(m_canUnloadNow, nullptr);
    }

    // Returns a factory holding one reference, which the caller must release. GoogleTest's fatal
    // assertions need a void function, so a failure is only recorded here and null comes back;
    // callers therefore assert on the result before using it.
    IClassFactory* Factory()
    {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(m_getClassObject(kDriverClsid, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  S_OK);
        return factory;
    }

    // The two function pointers below point into this module and must not be used after it is
    // gone. As a member it outlives TearDown, where DriverTest still calls into the DLL to release
    // its object.
    Module m_module{ ShippedDllPath() };
    GetClassObjectFn m_getClassObject = nullptr;
    CanUnloadNowFn m_canUnloadNow = nullptr;
};

// A driver created for one test and released at its end.
class DriverTest : public ShippedDriver {
protected:
    void SetUp() override
    {
        ShippedDriver::SetUp();
        m_driver = CreateDriver(m_module);
        ASSERT_NE(m_driver, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after SetUp has failed fatally, so there may be no object
        // to release.
        if (m_driver) {
            // A count of zero also proves that the test returned every reference it took: a test
            // on this fixture that queries an interface and forgets to release it fails here.
            EXPECT_EQ(m_driver->Release(), 0u);
        }
    }
    // Holds the single reference from CreateDriver. Tests must leave the count at one when they
    // end.
    IASIO* m_driver = nullptr;
};

// A minimal aggregating outer object: counts its own references and holds
// nothing else.
struct OuterUnknown : IUnknown {
    // Starts at one for the test that declares the object. It lives on the stack, so reaching zero
    // destroys nothing, and the plain counter is meant for one thread.
    LONG refs = 1;
    // Refuses even IID_IUnknown. A query that an aggregated driver passed on to this object would
    // therefore fail, which is why the aggregation test queries the inner object instead.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

} // namespace

// --- the module ------------------------------------------------------------

TEST_F(ShippedDriver, ExportsTheServerEntryPointsByPlainName)
{
    // On i386 a __stdcall function is normally decorated, as in _DllGetClassObject@12. COM and
    // regsvr32 look the functions up by undecorated name, so the export table must carry that
    // form.
    for (const char* name :
         { "DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer" })
        EXPECT_NE(m_module.proc(name), nullptr) << name;
}

// The driver is a PE image of its build's machine (i386, or x86-64 as
// PE32+), exports its entry points (the four of a COM server and the field
// probe) by their plain names, and loads on
// a Windows machine without any MinGW runtime: every DLL it imports is one
// that Windows itself ships.
TEST(DriverModule, ImageIsOfItsMachineExportsPlainNamesAndImportsOnlySystemDlls)
{
    // Taken from the test program itself, so both DLLs must be of the same bitness as the test.
    // IMAGE_NT_HEADERS below changes its layout by the same rule.
    constexpr bool k64 = sizeof(void*) == 8;
    for (const std::string& path : { ShippedDllPath(), VirtualDllPath() }) {
        SCOPED_TRACE(path);
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function instead of a vector.
        std::vector<char> image((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));

        // Every read of a header or table goes through this bounds check. It compares size with
        // what remains after offset, because offset + size could wrap. In an image of 1000 bytes,
        // offset 990 with size 20 gives null, as 20 exceeds the remaining 10.
        auto at = [&](size_t offset, size_t size) -> const char* {
            return offset <= image.size() && size <= image.size() - offset ? image.data() + offset
                                                                           : nullptr;
        };
        // Needs no null check, since the size assertion above already guarantees a whole DOS
        // header.
        auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        // IMAGE_NT_HEADERS is the 64-bit record in a 64-bit build.
        auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
            at(dos->e_lfanew, sizeof(IMAGE_NT_HEADERS)));
        ASSERT_NE(nt, nullptr);
        ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
        ASSERT_EQ(nt->FileHeader.Machine, k64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
        ASSERT_EQ(nt->OptionalHeader.Magic, k64 ? 0x20b : 0x10b) << "PE32+ on x86-64, PE32 on i386";

        // The section table follows the optional header, whose length is read from the file
        // header. With e_lfanew 128, 24 bytes of signature and file header, and an optional header
        // of 240 bytes, it starts at 392.
        auto sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
            at(dos->e_lfanew + offsetof(IMAGE_NT_HEADERS, OptionalHeader) +
                   nt->FileHeader.SizeOfOptionalHeader,
               nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER)));
        ASSERT_NE(sections, nullptr);
        // Table entries hold addresses as loaded in memory, while the test reads the file, so each
        // must be translated through its section. With VirtualAddress 0x3000 and PointerToRawData
        // 0x1400, address 0x3010 becomes offset 0x1410. An address outside the raw data of every
        // section yields image.size(), which at() turns into null for any nonzero size.
        auto fileOffset = [&](DWORD rva) -> size_t {
            for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
                const IMAGE_SECTION_HEADER& s = sections[i];
                if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
                    return rva - s.VirtualAddress + s.PointerToRawData;
            }
            return image.size();
        };
        // The length is limited to what is left of the image, so a name without a terminator
        // cannot be read past the end. An address that maps to nothing gives an empty string.
        auto text = [&](DWORD rva) {
            const char* name = at(fileOffset(rva), 1);
            return name ? std::string(name, strnlen(name, image.data() + image.size() - name))
                        : std::string();
        };

        const IMAGE_DATA_DIRECTORY& exportDir =
            nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
            at(fileOffset(exportDir.VirtualAddress), sizeof(IMAGE_EXPORT_DIRECTORY)));
        ASSERT_NE(exports, nullptr);
        // This array holds addresses of the names, not the names themselves, so each entry is
        // translated a second time by text().
        auto nameRvas = reinterpret_cast<const DWORD*>(
            at(fileOffset(exports->AddressOfNames), exports->NumberOfNames * sizeof(DWORD)));
        ASSERT_NE(nameRvas, nullptr);
        std::set<std::string> exported;
        for (DWORD i = 0; i < exports->NumberOfNames; ++i)
            exported.insert(text(nameRvas[i]));
        for (const char* name : { "DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                                  "DllUnregisterServer", "KelvaneProbe" })
            EXPECT_TRUE(exported.count(name)) << "no plain-named export " << name;

        const IMAGE_DATA_DIRECTORY& dir =
            nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        // An address of zero means the image has no import directory, and the walk below would
        // have nowhere to start.
        ASSERT_NE(dir.VirtualAddress, 0u);
        std::set<std::string> imported;
        // The import table carries no count: it ends at a descriptor whose Name is zero. Should
        // that terminator be absent, at() returns null at the end of the file and the assertion
        // stops the loop.
        for (size_t offset = fileOffset(dir.VirtualAddress);;
             offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            auto desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
                at(offset, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
            ASSERT_NE(desc, nullptr);
            if (desc->Name == 0)
                break;
            std::string lower = text(desc->Name);
            ASSERT_FALSE(lower.empty());
            // Windows ignores case in DLL names, so KERNEL32.dll and kernel32.dll must compare
            // equal. The cast to unsigned char matters because tolower is undefined for negative
            // values other than EOF.
            for (char& c : lower)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            imported.insert(lower);
        }

        // A compiler runtime such as libstdc++-6.dll is not listed and so fails the test. A new
        // import of a system DLL has to be added here in lower case. DLLs loaded at run time with
        // LoadLibrary do not appear in the table and are not covered.
        const std::set<std::string> system = {
            "kernel32.dll", "advapi32.dll", "user32.dll",   "gdi32.dll",    "ole32.dll",
            "oleaut32.dll", "setupapi.dll", "winmm.dll",    "version.dll",  "comctl32.dll",
            "msvcrt.dll",   "shell32.dll",  "shlwapi.dll",
        };
        // Without this, a walk that collected nothing would let the loop below pass without
        // checking anything.
        EXPECT_FALSE(imported.empty());
        for (const std::string& dll : imported)
            EXPECT_TRUE(system.count(dll)) << "imports " << dll;
    }
}

// --- class factory and server lifetime --------------------------------------

TEST_F(ShippedDriver, ClassObjectChecksTheInterfaceBeforeTheClass)
{
    void* pv = reinterpret_cast<void*>(kMarker);
    EXPECT_EQ(m_getClassObject(kDriverClsid, kSomeOtherIid, &pv), E_NOINTERFACE);
    // Both identifiers are wrong here, so the answer shows which check comes first: E_NOINTERFACE
    // rather than CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(m_getClassObject(kSomeOtherIid, kSomeOtherIid, &pv), E_NOINTERFACE);
    EXPECT_EQ(m_getClassObject(kSomeOtherIid, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, reinterpret_cast<void*>(kMarker)) << "early failures leave *ppv alone";

    IUnknown* unknown = nullptr;
    ASSERT_EQ(m_getClassObject(kDriverClsid, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
              S_OK);
    EXPECT_EQ(unknown->Release(), 0u);
}

TEST_F(ShippedDriver, FactoryAnswersOnlyItsTwoInterfaces)
{
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    void* pv = reinterpret_cast<void*>(kMarker);
    EXPECT_EQ(factory->QueryInterface(kDriverClsid, &pv), E_NOINTERFACE);
    // Unlike DllGetClassObject, which leaves the pointer alone on failure, the factory's
    // QueryInterface clears it.
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    ASSERT_EQ(factory->QueryInterface(IID_IUnknown, &pv), S_OK);
    EXPECT_EQ(pv, static_cast<void*>(factory));
    // The successful query added a second reference to the same object, so two releases through
    // this one pointer return both, counting 1 and then 0.
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(ShippedDriver, CreateInstanceRejectsBadRequestsAndCreatesNothing)
{
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    OuterUnknown outer;
    void* pv = reinterpret_cast<void*>(kMarker);

    EXPECT_EQ(factory->CreateInstance(nullptr, kDriverClsid, nullptr), E_POINTER);
    // An aggregating outer object must ask for IID_IUnknown.
    EXPECT_EQ(factory->CreateInstance(&outer, kDriverClsid, &pv), E_NOINTERFACE);
    // The marker survives because this request is refused without touching the out pointer. The
    // next call gets as far as creating an object and querying it, and that query clears the
    // pointer.
    EXPECT_EQ(pv, reinterpret_cast<void*>(kMarker));
    // Not an interface of the driver: the new object is destroyed at once.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    // The factory is still held at this point, but it does not count, so S_OK speaks for driver
    // objects and locks alone.
    EXPECT_EQ(m_canUnloadNow(), S_OK) << "no object may be left alive";
    factory->Release();
}

TEST_F(ShippedDriver, LiveObjectsAndLocksKeepTheServerLoaded)
{
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(m_canUnloadNow(), S_OK) << "a live factory alone does not hold the server";

    // The lock is tested with no driver alive, so the change from S_OK to S_FALSE and back can
    // only come from LockServer.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(m_canUnloadNow(), S_OK);

    IASIO* driver = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, kDriverClsid, reinterpret_cast<void**>(&driver)),
              S_OK);
    // Released before the next check, so that the driver object alone accounts for the S_FALSE.
    factory->Release();
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

// --- the driver's COM identity ----------------------------------------------

TEST_F(DriverTest, AnswersItsClsidWithTheIasioFaceAndNothingElse)
{
    void* pv = reinterpret_cast<void*>(kMarker);
    EXPECT_EQ(m_driver->QueryInterface(IID_IClassFactory, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(m_driver->QueryInterface(kSomeOtherIid, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(m_driver->QueryInterface(kDriverClsid, nullptr), E_POINTER);

    ASSERT_EQ(m_driver->QueryInterface(kDriverClsid, &pv), S_OK);
    EXPECT_EQ(pv, static_cast<void*>(m_driver)) << "hosts cast the object straight to IASIO";
    // The query took a second reference through the same pointer. Giving it back leaves the one
    // that TearDown expects to release.
    EXPECT_EQ(m_driver->Release(), 1u);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(m_driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // One reference from the fixture, one from the IUnknown query and this one make three. The
    // releases through either pointer then count 2 and 1, which shows that both share a single
    // count.
    EXPECT_EQ(m_driver->AddRef(), 3u);
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(m_driver->Release(), 1u);
}

TEST_F(ShippedDriver, AggregatedDriverCountsOnItsOuterObject)
{
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    OuterUnknown outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)),
              S_OK);
    // The created object does not need its factory any longer. Dropping it here also leaves only
    // the driver to hold the server at the end of the test.
    factory->Release();
    ASSERT_NE(inner, nullptr);

    // The inner face's own count: the creation left exactly one reference.
    EXPECT_EQ(inner->AddRef(), 2u);
    EXPECT_EQ(inner->Release(), 1u);

    // The IASIO face delegates to the outer object.
    IASIO* driver = nullptr;
    // IASIO is requested by the driver's CLSID, as hosts do. The reference is charged to the outer
    // object, whose count goes from 1 to 2 while the inner count stays at 1.
    ASSERT_EQ(inner->QueryInterface(kDriverClsid, reinterpret_cast<void**>(&driver)), S_OK);
    EXPECT_EQ(outer.refs, 2);
    driver->getDriverVersion();
    // The returned value is the outer object's count, not the driver's: back from 2 to 1.
    EXPECT_EQ(driver->Release(), 1u);
    EXPECT_EQ(outer.refs, 1);

    // Only the inner IUnknown controls the driver's lifetime, so this release destroys it. The
    // outer object keeps its own reference.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

// --- fixed capabilities -----------------------------------------------------

TEST_F(DriverTest, BeforeInitAnswersNoChannelsAndNoMessage)
{
    // Starting from the marker proves that the driver writes both zeros itself instead of leaving
    // the variables as they were.
    long inputs = kMarker, outputs = kMarker;
    EXPECT_EQ(m_driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 0);
    char message[124];
    // The fill leaves no terminator anywhere, so the empty string below can only come from the
    // driver writing one.
    memset(message, 'x', sizeof(message));
    m_driver->getErrorMessage(message);
    EXPECT_STREQ(message, "");
}

TEST_F(DriverTest, InitWithoutTheMixerFailsAndSaysSo)
{
    // init answers with an ASIOBool, not an ASIOError, so the reason for a failure is available
    // only through getErrorMessage.
    EXPECT_EQ(m_driver->init(nullptr), ASIOFalse);
    char message[124] = {};
    m_driver->getErrorMessage(message);
    EXPECT_STREQ(message, "Kelvane Pro not found among the audio devices: connect it by USB, switch "
                          "it on, then restart the program.");
    // The object stays usable and may try again.
    EXPECT_EQ(m_driver->init(nullptr), ASIOFalse);
    long inputs = kMarker, outputs = kMarker;
    EXPECT_EQ(m_driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 0);
    ASIOChannelInfo info = {};
    info.isInput = ASIOTrue;
    // The zeroed record asks for input 0, the lowest valid index on a driver with inputs. With no
    // channels after the failed init, even that one is out of range.
    EXPECT_EQ(m_driver->getChannelInfo(&info), ASE_InvalidParameter);
}

TEST_F(DriverTest, NameVersionLatenciesBufferSizesAndRate)
{
    // The name is copied into the host's 32-byte field and no further.
    char name[64];
    // The buffer is longer than the host's field and filled with a known byte, so the loop below
    // detects any write at or beyond kAsioDriverNameSize.
    memset(name, 0x5a, sizeof(name));
    m_driver->getDriverName(name);
    EXPECT_STREQ(name, "Kelvane Pro ASIO");
    for (size_t i = kAsioDriverNameSize; i < sizeof(name); ++i)
        ASSERT_EQ(name[i], 0x5a) << i;

    EXPECT_EQ(m_driver->getDriverVersion(), 1);

    long in = kMarker, out = kMarker;
    EXPECT_EQ(m_driver->getLatencies(&in, &out), ASE_OK);
    // Before createBuffers: the figures for the preferred size. Input is
    // the half the host is handed; output the render queue ahead of the
    // packet that carries the host's answer (on a standard render pin: the
    // host's half and a packet of 256 frames for late wakes).
    EXPECT_EQ(in, 256);
    EXPECT_EQ(out, 256 + 256);

    long minSize = kMarker, maxSize = kMarker, preferred = kMarker, granularity = kMarker;
    EXPECT_EQ(m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minSize, 64);
    EXPECT_EQ(maxSize, 2048);
    EXPECT_EQ(preferred, 256);
    // In ASIO a granularity of -1 means that sizes go by powers of two, so the range stands for
    // 64, 128, 256, 512, 1024 and 2048 frames.
    EXPECT_EQ(granularity, -1);

    ASIOSampleRate rate = 0;
    EXPECT_EQ(m_driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(m_driver->outputReady(), ASE_NotPresent);
}

TEST_F(DriverTest, OnlyExactly48kHzIsAccepted)
{
    // The values just beside 48000 show that the comparison has no tolerance: 47999.999 and
    // 48000.0001 are refused like 44100.
    const struct {
        double rate;
        ASIOError expected;
    } cases[] = {
        { 48000.0, ASE_OK },       { 44100.0, ASE_NoClock }, { 96000.0, ASE_NoClock },
        { 47999.999, ASE_NoClock }, { 48000.0001, ASE_NoClock }, { 0.0, ASE_NoClock },
        { -48000.0, ASE_NoClock },
    };
    for (const auto& c : cases) {
        // Asking and setting must agree for each rate, or a host that asks first would be told
        // something the driver then refuses.
        EXPECT_EQ(m_driver->canSampleRate(c.rate), c.expected) << c.rate;
        EXPECT_EQ(m_driver->setSampleRate(c.rate), c.expected) << c.rate;
    }
    // The last rates tried were all refused, so reading 48000 here shows that a failed
    // setSampleRate leaves the current rate unchanged.
    ASIOSampleRate rate = 0;
    m_driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 48000.0);
}

TEST_F(DriverTest, OneInternalClockSource)
{
    // Room for two entries, although one is expected: the untouched second one reveals a write
    // past the first.
    ASIOClockSource clocks[2];
    memset(clocks, 0x5a, sizeof(clocks));
    long count = 0; // hosts pass 0 and still expect the entry
    EXPECT_EQ(m_driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].associatedGroup, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Internal");
    // Four fill bytes read as one 32-bit long.
    EXPECT_EQ(clocks[1].index, 0x5a5a5a5a) << "only one entry is written";

    // Index 0 is the one listed above. The other two calls try the neighbours just outside the
    // list on either side.
    EXPECT_EQ(m_driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(m_driver->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(m_driver->setClockSource(-1), ASE_NotPresent);
}

TEST_F(DriverTest, FutureSelectors)
{
    // A supported selector is answered with ASE_SUCCESS, which in ASIO is a nonzero code distinct
    // from ASE_OK; a host comparing with the wrong one would misread the answer. The values 0 and
    // -1 stand for selectors that do not exist.
    const struct {
        long selector;
        ASIOError expected;
    } cases[] = {
        { kAsioEnableTimeCodeRead, ASE_SUCCESS },   { kAsioDisableTimeCodeRead, ASE_SUCCESS },
        { kAsioSetInputMonitor, ASE_SUCCESS },      { kAsioCanInputMonitor, ASE_SUCCESS },
        { kAsioCanTimeInfo, ASE_SUCCESS },          { kAsioCanTimeCode, ASE_SUCCESS },
        { 0, ASE_NotPresent },                      { kAsioTransport, ASE_NotPresent },
        { kAsioSetInputGain, ASE_NotPresent },      { kAsioGetInputMeter, ASE_NotPresent },
        { kAsioSetOutputGain, ASE_NotPresent },     { kAsioGetOutputMeter, ASE_NotPresent },
        { kAsioCanTransport, ASE_NotPresent },      { kAsioCanInputGain, ASE_NotPresent },
        { kAsioCanOutputMeter, ASE_NotPresent },    { kAsioOptionalOne, ASE_NotPresent },
        { kAsioSetIoFormat, ASE_NotPresent },       { kAsioGetIoFormat, ASE_NotPresent },
        { kAsioCanDoIoFormat, ASE_NotPresent },     { kAsioCanReportOverload, ASE_SUCCESS },
        { kAsioGetInternalBufferSamples, ASE_NotPresent }, { -1, ASE_NotPresent },
    };
    // Each selector is tried with and without a parameter, so the answer must depend on the
    // selector alone. This is only an int: a selector that starts to fill in a larger structure
    // needs its own test.
    int dummy = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(m_driver->future(c.selector, nullptr), c.expected) << c.selector;
        EXPECT_EQ(m_driver->future(c.selector, &dummy), c.expected) << c.selector;
    }
}

// Hosts pass pointers; a null one where the driver would write a result is
// refused instead of crashing the host.
TEST_F(DriverTest, NullResultPointersAreRefused)
{
    // Valid targets for the other arguments, so that the null pointer is the only reason a call
    // can be refused.
    long a = 0, b = 0, c = 0, d = 0;
    ASIOClockSource clock = {};
    ASIOSamples samples = {};
    ASIOTimeStamp stamp = {};
    // The calls run while this table is being initialised, in the order written, and the loop
    // below only compares the stored results. None follows an init, so the refusal of null must
    // not depend on the driver being initialised.
    const struct {
        const char* call;
        ASIOError result;
    } cases[] = {
        { "getChannels(null, out)", m_driver->getChannels(nullptr, &b) },
        { "getChannels(in, null)", m_driver->getChannels(&a, nullptr) },
        { "getLatencies(null, out)", m_driver->getLatencies(nullptr, &b) },
        { "getLatencies(in, null)", m_driver->getLatencies(&a, nullptr) },
        { "getBufferSize(null, ...)", m_driver->getBufferSize(nullptr, &b, &c, &d) },
        { "getBufferSize(..., null)", m_driver->getBufferSize(&a, &b, &c, nullptr) },
        { "getSampleRate(null)", m_driver->getSampleRate(nullptr) },
        { "getClockSources(null, n)", m_driver->getClockSources(nullptr, &a) },
        { "getClockSources(c, null)", m_driver->getClockSources(&clock, nullptr) },
        { "getChannelInfo(null)", m_driver->getChannelInfo(nullptr) },
        { "getSamplePosition(null, t)", m_driver->getSamplePosition(nullptr, &stamp) },
        { "getSamplePosition(s, null)", m_driver->getSamplePosition(&samples, nullptr) },
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.result, ASE_InvalidParameter) << k.call;

    // Operations without a result do nothing.
    m_driver->getDriverName(nullptr);
    // Neither function returns a value, so the check is simply that both calls come back.
    m_driver->getErrorMessage(nullptr);
}
