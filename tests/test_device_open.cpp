// Opening the device through the driver DLL, as a host does: init, the
// channel counts and names it leads to, and what is left after release.
#include <gtest/gtest.h>

#include "tests/TestSupport.h"
#include "vmix/VirtualMixer.h"

#include <cstring>
#include <functional>
#include <string>

using kelvane_test::CreateDriver;
using kelvane_test::Module;
using kelvane_test::VirtualDllPath;

namespace {

// Loads the driver DLL, arranges the simulated mixer behind it, and checks what a host sees from
// init through to Release. The mixer is fetched through an export of that same DLL, so the
// topology and creation policy set here are the ones the driver meets. They have to be in place
// before init, which looks for the filters and opens the pins. The texts here are compared word
// for word with getErrorMessage, and the mixer's counters show whether handles remain after
// Release.
const char kNoMixer[] = "Kelvane Pro not found among the audio devices: connect it by USB, switch "
                        "it on, then restart the program.";
// Also the expected text when both pins refuse, so a capture failure is reported ahead of a render
// failure.
const char kCaptureRefused[] = "Kelvane Pro found, but its recording (capture) pin refused every "
                               "format: unplug and replug the mixer, then try again.";
const char kRenderRefused[] = "Kelvane Pro found, but its playback (render) pin refused every "
                              "format: unplug and replug the mixer, then try again.";
const char kInUse[] = "Kelvane Pro is in use by another program: close the other programs that "
                      "use the mixer, then try again.";
const char kOutOfMemory[] = "Out of memory while opening the Kelvane Pro: close other programs, "
                            "then try again.";

class DeviceOpenTest : public ::testing::Test {
protected:
    // The assertions stop at the first null, so a DLL that fails to load ends the set-up before
    // its export is called.
    void SetUp() override
    {
        ASSERT_NE(m_module.get(), nullptr);
        auto getMixer = reinterpret_cast<PFN_KELVANE_VIRTUAL_MIXER>(
            reinterpret_cast<void*>(m_module.proc("KelvaneVirtualMixer")));
        ASSERT_NE(getMixer, nullptr);
        m_mixer = getMixer();
        ASSERT_NE(m_mixer, nullptr);
        m_mixer->Reset();
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when m_mixer may still be
        // null.
        if (m_mixer)
            m_mixer->Reset();
    }

    // The caller ends the driver's life with Release. ASSERT_NE cannot be used in a function that
    // returns a value, so callers repeat the null check themselves.
    IASIO* NewDriver()
    {
        IASIO* driver = CreateDriver(m_module);
        EXPECT_NE(driver, nullptr);
        return driver;
    }

    static std::string ErrorMessage(IASIO* driver)
    {
        // Room for 123 characters and the terminator, the limit that FailedInitNamesItsCause
        // checks the messages against.
        char text[124] = {};
        driver->getErrorMessage(text);
        return text;
    }

    static std::string InputName(IASIO* driver, long channel, ASIOError* result)
    {
        // Zeroed so that info.name is a terminated string even if getChannelInfo fails; callers
        // judge success by result, not by the name.
        ASIOChannelInfo info = {};
        info.channel = channel;
        info.isInput = ASIOTrue;
        *result = driver->getChannelInfo(&info);
        return info.name;
    }

    // Meant to be called after the last driver is released, since an initialised driver
    // legitimately holds filters and pins.
    void ExpectNothingOpen()
    {
        vmix::Counters counters = m_mixer->GetCounters();
        EXPECT_EQ(counters.openFilters, 0u);
        EXPECT_EQ(counters.openPins, 0u);
        EXPECT_EQ(counters.registeredEvents, 0u);
        EXPECT_EQ(counters.openDevInfoSets, 0u);
        EXPECT_EQ(counters.openRegKeys, 0u);
    }

    // m_mixer points to an object inside this DLL, so it may be used only while the module is
    // loaded.
    Module m_module{ VirtualDllPath() };
    IVirtualMixer* m_mixer = nullptr;
};

} // namespace

TEST_F(DeviceOpenTest, InitOpensBothPinsOfTheMixer)
{
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(ErrorMessage(driver), "ASIO OK");
    // Starting at -1 shows that getChannels wrote both values, as 0 is a legitimate answer after a
    // failed init.
    long inputs = -1, outputs = -1;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 14);
    EXPECT_EQ(outputs, 2);
    ASIOError result = ASE_OK;
    // Channels count from 0, so 13 is the last of the 14 inputs.
    EXPECT_EQ(InputName(driver, 13, &result), "Sounds Right");
    EXPECT_EQ(result, ASE_OK);

    // One capture pin (looped) and one render pin on the mixer's filters.
    std::vector<vmix::PinStatus> pins = m_mixer->OpenPins();
    ASSERT_EQ(pins.size(), 2u);
    int captures = 0;
    for (const vmix::PinStatus& pin : pins) {
        if (pin.interfaceIndex == vmix::kMixerCapture) {
            ++captures;
            EXPECT_EQ(pin.format.Format.nChannels, 14);
        } else {
            EXPECT_EQ(pin.interfaceIndex, vmix::kMixerRender);
            EXPECT_EQ(pin.format.Format.nChannels, 2);
        }
    }
    // With two pins open in total, exactly one capture leaves exactly one render pin.
    EXPECT_EQ(captures, 1);

    // A second init answers at once, without touching the device.
    ULONG opened = m_mixer->GetCounters().filtersOpened;
    // The saved filtersOpened must stay equal: an init that opened the filters again would be
    // noticed even if the number of open ones ended up the same.
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(m_mixer->GetCounters().filtersOpened, opened);

    driver->Release();
    ExpectNothingOpen();
}

TEST_F(DeviceOpenTest, StereoOnlyCaptureGivesTwoInputs)
{
    vmix::Topology topology = m_mixer->GetTopology();
    // Every range is limited, as a single one still allowing 14 channels would let the wide format
    // through. The loop edits a copy, which takes effect with SetTopology.
    for (vmix::DataRange& range :
         topology.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].dataRanges)
        range.maximumChannels = 2;
    m_mixer->SetTopology(topology);

    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    long inputs = -1, outputs = -1;
    driver->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(outputs, 2);
    ASIOError result = ASE_OK;
    // The names depend on the opened width: channel 0 is "Left" here, whereas the 14-channel
    // layout ends in "Sounds Right".
    EXPECT_EQ(InputName(driver, 0, &result), "Left");
    EXPECT_EQ(InputName(driver, 1, &result), "Right");
    // Index 2 is the first one past the two inputs; with 14 channels open it would have been
    // valid.
    InputName(driver, 2, &result);
    EXPECT_EQ(result, ASE_InvalidParameter);
    driver->Release();
    ExpectNothingOpen();
}

TEST_F(DeviceOpenTest, RenderFilterTakingOnlyPlainPcm)
{
    // The ranges take 32-bit samples too, so both pins can open in PCM.
    vmix::Topology topology = m_mixer->GetTopology();
    topology.interfaces[vmix::kMixerCapture]
        .filter.pins[vmix::kCaptureSinkPin]
        .dataRanges[0]
        .maximumBitsPerSample = 32;
    topology.interfaces[vmix::kMixerRender]
        .filter.pins[vmix::kRenderSinkPin]
        .dataRanges[0]
        .maximumBitsPerSample = 32;
    m_mixer->SetTopology(topology);
    // The policy covers both pins, so init has to get past refused extensible formats and go on to
    // plain PCM for capture and render alike.
    m_mixer->SetCreatePolicy({ vmix::CreateRule::RefuseExtensible, 0, 0 });
    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    long inputs = -1, outputs = -1;
    driver->getChannels(&inputs, &outputs);
    // The fallback to another format costs no channels: capture still opens with 14 rather than
    // dropping to 2.
    EXPECT_EQ(inputs, 14);
    EXPECT_EQ(outputs, 2);
    // Both pins open in plain PCM.
    std::vector<vmix::PinStatus> pins = m_mixer->OpenPins();
    ASSERT_EQ(pins.size(), 2u);
    for (const vmix::PinStatus& pin : pins)
        EXPECT_EQ(pin.format.Format.wFormatTag, WAVE_FORMAT_PCM);
    driver->Release();
    ExpectNothingOpen();
}

TEST_F(DeviceOpenTest, MissingHardwareFailsInitUntilItAppears)
{
    struct Case {
        const char* name;
        // An index into the default topology. It holds for a single erase, since removing an
        // interface shifts those behind it.
        int removed;
    };
    const Case cases[] = {
        { "no capture filter", vmix::kMixerCapture },
        { "no render filter", vmix::kMixerRender },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_mixer->Reset();
        vmix::Topology topology = m_mixer->GetTopology();
        topology.interfaces.erase(topology.interfaces.begin() + c.removed);
        m_mixer->SetTopology(topology);

        IASIO* driver = NewDriver();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->init(nullptr), ASIOFalse);
        // Either missing half gives the same message, as the driver needs both a capture and a
        // render filter.
        EXPECT_EQ(ErrorMessage(driver), kNoMixer);

        // The next init closes what the first left open and tries again.
        m_mixer->UseDefaultMixer();
        // The retry uses the same driver object, so a failed init must not leave it in a state
        // that blocks later ones.
        EXPECT_EQ(driver->init(nullptr), ASIOTrue);
        EXPECT_EQ(ErrorMessage(driver), "ASIO OK");
        EXPECT_EQ(m_mixer->GetCounters().openPins, 2u);
        EXPECT_EQ(m_mixer->OpenPins().size(), 2u);
        driver->Release();
        ExpectNothingOpen();
    }
}

// Each reason init can fail for, as the device presents it, and the message
// that names it. A failed init leaves nothing open and offers no channels.
TEST_F(DeviceOpenTest, FailedInitNamesItsCause)
{
    struct Case {
        const char* name;
        // A std::function, because the lambdas made by withRanges capture values and so cannot
        // convert to a plain function pointer.
        std::function<void(IVirtualMixer&)> arrange;
        const char* message;
    };
    auto withRanges = [](int interfaceIndex, ULONG pin) {
        // Captures by value, since interfaceIndex and pin are gone once withRanges has returned.
        return [=](IVirtualMixer& mixer) {
            vmix::Topology topology = mixer.GetTopology();
            // 16-bit ranges: no pin lists the driver's 24-bit formats.
            for (vmix::DataRange& range : topology.interfaces[interfaceIndex].filter.pins[pin].dataRanges)
                range.minimumBitsPerSample = range.maximumBitsPerSample = 16;
            mixer.SetTopology(topology);
        };
    };
    // Both ways of losing the device, an empty topology and one with just a foreign product, must
    // read the same to the user. The last three cases leave the topology alone and differ in how
    // pin creation fails, which shows that the error code decides between refused, out of memory
    // and in use.
    const Case cases[] = {
        { "no device at all", [](IVirtualMixer& mixer) { mixer.SetTopology(vmix::Topology()); },
          kNoMixer },
        { "only another product",
          [](IVirtualMixer& mixer) {
              vmix::Topology topology = mixer.GetTopology();
              // The mixer's two interfaces come first in the default topology, so erasing two
              // entries leaves the other product.
              topology.interfaces.erase(topology.interfaces.begin(),
                                        topology.interfaces.begin() + 2);
              mixer.SetTopology(topology);
          },
          kNoMixer },
        { "capture pin lists no format", withRanges(vmix::kMixerCapture, vmix::kCaptureSinkPin),
          kCaptureRefused },
        { "render pin lists no format", withRanges(vmix::kMixerRender, vmix::kRenderSinkPin),
          kRenderRefused },
        { "device refuses every creation",
          [](IVirtualMixer& mixer) { mixer.SetCreatePolicy({ vmix::CreateRule::RefuseAll, 0, 0 }); },
          kCaptureRefused },
        { "device out of memory",
          [](IVirtualMixer& mixer) {
              // The policy carries its error as a DWORD, so the HRESULT is cast; the busy case
              // below passes a Win32 code in the same field.
              mixer.SetCreatePolicy({ vmix::CreateRule::FailWith, 0, DWORD(E_OUTOFMEMORY) });
          },
          kOutOfMemory },
        { "device busy",
          [](IVirtualMixer& mixer) {
              mixer.SetCreatePolicy({ vmix::CreateRule::FailWith, 0, ERROR_BUSY });
          },
          kInUse },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the topology and the creation policy of the previous case, either of which would
        // otherwise decide this one.
        m_mixer->Reset();
        c.arrange(*m_mixer);
        IASIO* driver = NewDriver();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->init(nullptr), ASIOFalse);
        EXPECT_EQ(ErrorMessage(driver), c.message);
        // With its terminator the text must fit the 124-byte buffer in ErrorMessage: 123 + 1.
        EXPECT_LE(strlen(c.message), 123u);
        long inputs = -1, outputs = -1;
        // The call itself succeeds after a failed init; the absence of a device shows in the two
        // zero counts.
        EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, 0);
        EXPECT_EQ(outputs, 0);
        // Checked before Release, so it is init that must close the pins. When render lists no
        // format, for example, a capture pin opened earlier must not be left behind.
        EXPECT_EQ(m_mixer->GetCounters().openPins, 0u);
        // start has nothing to run.
        EXPECT_EQ(driver->start(), ASE_NotPresent);
        driver->Release();
        ExpectNothingOpen();
    }
}

// Another program holding the mixer's pins, as a second driver of this
// process does: the second init says the mixer is in use, and succeeds once
// the first has let go.
TEST_F(DeviceOpenTest, MixerHeldByAnotherDriverIsInUse)
{
    IASIO* first = NewDriver();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->init(nullptr), ASIOTrue);
    IASIO* second = NewDriver();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->init(nullptr), ASIOFalse);
    // The second driver still finds the mixer's filters, so the failure must not be reported as
    // missing hardware.
    EXPECT_EQ(ErrorMessage(second), kInUse);
    EXPECT_EQ(m_mixer->GetCounters().openPins, 2u); // the first driver's
    first->Release();
    // The same object is initialised again: letting go of the first driver's pins is enough, and
    // the host need not create a new one.
    EXPECT_EQ(second->init(nullptr), ASIOTrue);
    EXPECT_EQ(ErrorMessage(second), "ASIO OK");
    second->Release();
    ExpectNothingOpen();
}

TEST_F(DeviceOpenTest, EveryCaptureFilterIsTriedWithFourteenChannelsFirst)
{
    // A stereo-only capture interface of the mixer listed before the real one.
    vmix::Topology topology = m_mixer->GetTopology();
    // Copied rather than referenced, because the insert below would invalidate a reference into
    // the vector.
    vmix::DeviceInterface stereo = topology.interfaces[vmix::kMixerCapture];
    // The path still contains the hardware id, so the driver accepts this interface as one of the
    // mixer's.
    stereo.devicePath += "#stereo";
    for (vmix::DataRange& range : stereo.filter.pins[vmix::kCaptureSinkPin].dataRanges)
        range.maximumChannels = 2;
    // Shifts the original interfaces by one: the stereo copy is now 0 and the real capture
    // interface 1, so the kMixer constants no longer fit this topology.
    topology.interfaces.insert(topology.interfaces.begin(), stereo);
    m_mixer->SetTopology(topology);

    IASIO* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    long inputs = -1, outputs = -1;
    driver->getChannels(&inputs, &outputs);
    // Trying 14 and then 2 channels on one filter before moving to the next would settle on the
    // stereo copy and give 2 here.
    EXPECT_EQ(inputs, 14);
    bool onSecond = false;
    // Index 1 is the real capture interface after the insert. Checking index and width on the same
    // pin excludes a 14-channel count that came from elsewhere.
    for (const vmix::PinStatus& pin : m_mixer->OpenPins())
        onSecond = onSecond || (pin.interfaceIndex == 1 && pin.format.Format.nChannels == 14);
    EXPECT_TRUE(onSecond);
    driver->Release();
    ExpectNothingOpen();
}
