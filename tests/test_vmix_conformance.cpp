// The driver on the WaveRT stack as it is documented, through the DLL as a
// host drives it: each case is a behaviour of that stack that a kinder
// simulation hid, and what the driver must make of it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/TestSupport.h"
#include "tests/VirtualMixerDllTest.h"
#include "tests/test_stream_host.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;

namespace {

const char kHeld[] = "Kelvane Pro is in use by Windows audio: close programs playing or recording "
                     "through it, or make it not the default device.";
// Matched only as a prefix, with rfind at position 0, so the driver may say more after it; kHeld
// is compared with the whole message.
const char kUnpluggedPrefix[] = "Kelvane Pro was unplugged";

constexpr long kSwitches = 12;
// The deadline for all the switches together, not for each: 12 switches of 256 frames take 64 ms
// at 48000 Hz, so the rest is margin for a loaded machine.
constexpr DWORD kSwitchWaitMs = 20000;

// The category alone is not enough: a registration without SPINT_ACTIVE counts as absent.
bool Registered(const vmix::DeviceInterface& iface, const GUID& category)
{
    for (const vmix::Registration& r : iface.registrations)
        if (IsEqualGUID(r.category, category) && (r.flags & SPINT_ACTIVE)) return true;
    return false;
}

// The frames a pin's descriptor says it delays: its FIFO in frames of
// `frameBytes`, its chipset and codec delays from 100 ns units.
long DescriptorDelay(const vmix::PinFactory& pin, ULONG frameBytes)
{
    const KSRTAUDIO_HWLATENCY& l = pin.hwLatency;
    // The sum is widened to 64 bits before it is multiplied by the rate: 10 ms is 100000 units,
    // and times 48000 that passes 32 bits. At 48000 Hz 10000 units (1 ms) give 48 frames. The FIFO
    // and the delays are each rounded down on their own.
    return static_cast<long>(l.FifoSize / frameBytes +
                             (static_cast<unsigned long long>(l.ChipsetDelay) + l.CodecDelay) *
                                 vmix::kSampleRate / 10000000u);
}

// The result points into the caller's vector, so the vector has to be kept in a local while the
// pointer is used. Null means that no pin is open on that interface.
const vmix::PinStatus* FindPin(const std::vector<vmix::PinStatus>& pins, int iface)
{
    for (const vmix::PinStatus& p : pins)
        if (p.interfaceIndex == iface) return &p;
    return nullptr;
}

class Conformance : public VirtualMixerDllTest {
public:
    void TearDown() override
    {
        // The driver is released before the base fixture takes down what it was created from.
        Drop();
        VirtualMixerDllTest::TearDown();
    }

    // Creates the driver on first use and returns the same object until Drop, without calling
    // init. A case can therefore call init again on a driver whose first init failed.
    IASIO* Driver()
    {
        if (!m_driver) m_driver = CreateDriver(m_module);
        return m_driver;
    }
    void Drop()
    {
        if (m_driver) {
            // The results are ignored because a case may end before the driver was started or had
            // any buffers.
            m_driver->stop();
            m_driver->disposeBuffers();
            m_driver->Release();
            m_driver = nullptr;
        }
        // The host goes last, once the driver it created buffers on has been stopped and released.
        m_host.reset();
    }

    // createBuffers and start at bufferSize, as a host does.
    ASIOError Start(long bufferSize)
    {
        m_host.reset(new CRecordingHost({0, 1, 13}, {0, 1}, 64));
        // Driver() makes sure that m_driver is set before it is used below; init has to have
        // succeeded already, which is the caller's part.
        const ASIOError created = m_host->CreateBuffers(Driver(), bufferSize);
        if (created != ASE_OK) return created;
        return m_driver->start();
    }

    // A run that starts and keeps switching.
    void ExpectStreams(long bufferSize)
    {
        // A failed ASSERT leaves only this helper and the calling case goes on, which is why the
        // cases check a pin for null before they read it.
        ASSERT_EQ(Driver()->init(nullptr), ASIOTrue) << Message(m_driver);
        ASSERT_EQ(Start(bufferSize), ASE_OK) << Message(m_driver);
        EXPECT_TRUE(m_host->WaitSwitches(kSwitches, kSwitchWaitMs));
    }

    IASIO* m_driver = nullptr;
    std::unique_ptr<CRecordingHost> m_host;
};

// One row of the table below. The fixture is handed to the check as an argument, so the lambdas
// capture nothing.
struct Divergence {
    const char* name;
    std::function<void(Conformance&, IVirtualMixer*)> check;
};

// Each case fails against the kinder simulation (or the driver written for
// it) and passes on the documented stack.
TEST_F(Conformance, TheDriverIsRightOnTheDocumentedStack)
{
    const Divergence cases[] = {
        {"each filter is a real-time audio filter of its kind, its sink pin looped and of one instance",
         [](Conformance&, IVirtualMixer* mixer) {
             const vmix::Topology t = mixer->GetTopology();
             // Indexed by interface number, so the order has to follow kMixerCapture and
             // kMixerRender.
             const GUID aliases[] = {KSCATEGORY_CAPTURE, KSCATEGORY_RENDER};
             for (int i : {vmix::kMixerCapture, vmix::kMixerRender}) {
                 SCOPED_TRACE(i);
                 const vmix::DeviceInterface& iface = t.interfaces[i];
                 EXPECT_TRUE(Registered(iface, KSCATEGORY_AUDIO));
                 EXPECT_TRUE(Registered(iface, aliases[i]));
                 EXPECT_TRUE(Registered(iface, KSCATEGORY_REALTIME));
                 EXPECT_EQ(iface.filter.pins[0].possibleInstances, 1u);
             }
             EXPECT_EQ(t.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].interfaces,
                       std::vector<ULONG>{KSINTERFACE_STANDARD_LOOPED_STREAMING});
             // The older stack by name: no real-time alias, any number of pins.
             mixer->Configure("stack=standard");
             // Fetched again because t is a copy taken before the profile was changed.
             const vmix::Topology standard = mixer->GetTopology();
             EXPECT_FALSE(Registered(standard.interfaces[vmix::kMixerCapture], KSCATEGORY_REALTIME));
             EXPECT_EQ(standard.interfaces[vmix::kMixerCapture].filter.pins[0].possibleInstances,
                       KSINSTANCE_INDETERMINATE);
         }},
        {"a looped buffer is granted in whole frames of 128 bytes, and streams",
         [](Conformance& t, IVirtualMixer* mixer) {
             // At 56 bytes a frame 300 frames are 16800 bytes, and two such blocks 33600; neither
             // is a multiple of 128, so the grant cannot simply be the block size.
             t.ExpectStreams(300);
             const std::vector<vmix::PinStatus> pins = mixer->OpenPins();
             const vmix::PinStatus* capture = FindPin(pins, vmix::kMixerCapture);
             ASSERT_NE(capture, nullptr);
             EXPECT_EQ(capture->bufferSize % 128, 0u);
             // Together with the check above this means a multiple of 896 bytes, which is 16
             // frames of 14 channels.
             EXPECT_EQ(capture->bufferSize % (14 * 4), 0u);
             EXPECT_GE(capture->bufferSize, capture->lastRequestedBufferSize);
         }},
        {"a looped buffer refused at its size is asked again larger",
         [](Conformance& t, IVirtualMixer* mixer) {
             // Both pins' first requests are below the floor (the render
             // pin's of 256-frame blocks far below it).
             mixer->SetBufferPolicy({vmix::BufferGrant::RefuseBelow, 65536});
             t.ExpectStreams(256);
             const std::vector<vmix::PinStatus> pins = mixer->OpenPins();
             for (int i : {vmix::kMixerCapture, vmix::kMixerRender}) {
                 SCOPED_TRACE(i);
                 const vmix::PinStatus* pin = FindPin(pins, i);
                 ASSERT_NE(pin, nullptr);
                 EXPECT_GE(pin->bufferSize, 65536u);
                 // The size alone would also pass if the first request had been large enough; the
                 // count shows that a refusal was answered with another request.
                 EXPECT_GT(pin->bufferRequests, 1u);
             }
         }},
        {"a pin the audio engine holds is its own failure, and a freed pin opens",
         [](Conformance& t, IVirtualMixer* mixer) {
             // The same driver object goes through all three passes, since Driver() keeps it; each
             // init has to report the held pin afresh.
             for (const char* held : {"held=capture", "held=render", "held=both"}) {
                 SCOPED_TRACE(held);
                 mixer->Configure(held);
                 IASIO* driver = t.Driver();
                 EXPECT_EQ(driver->init(nullptr), ASIOFalse);
                 EXPECT_EQ(Conformance::Message(driver), kHeld);
                 // A held pin refuses every format alike: it is not asked
                 // for each of them.
                 EXPECT_LE(mixer->GetCounters().createAttempts, 6u);
                 mixer->Configure("held=none");
                 mixer->Reset();
             }
             // The second half of the case: an init that failed must leave nothing behind that
             // stops the next one, which ExpectStreams calls on the same object.
             mixer->Configure("held=capture");
             IASIO* driver = t.Driver();
             EXPECT_EQ(driver->init(nullptr), ASIOFalse);
             mixer->Configure("held=none");
             t.ExpectStreams(256);
         }},
        {"a state query that pends and fails is no answer",
         [](Conformance& t, IVirtualMixer* mixer) {
             IASIO* driver = t.Driver();
             // The rule is added only after init has succeeded, so the failure falls into
             // createBuffers or start.
             ASSERT_EQ(driver->init(nullptr), ASIOTrue);
             vmix::PropertyRule rule;
             rule.set = KSPROPSETID_Connection;
             rule.id = KSPROPERTY_CONNECTION_STATE;
             // The query first returns as pending and fails 10 ms later, so the error is seen only
             // by a driver that reads the result of the finished request and not just that it
             // finished.
             rule.action = vmix::PropertyAction::Pend;
             rule.delayMs = 10;
             rule.pendError = ERROR_DEVICE_NOT_CONNECTED;
             mixer->AddPropertyRule(rule);
             EXPECT_NE(t.Start(256), ASE_OK);
             EXPECT_EQ(Conformance::Message(driver).rfind(kUnpluggedPrefix, 0), 0u) << Conformance::Message(driver);
         }},
        {"standard streams are paused before they are fed, and headers cleared before they go again",
         [](Conformance& t, IVirtualMixer* mixer) {
             mixer->Configure("capture=standard");
             t.ExpectStreams(256);
             // completedInStop counts requests sent to a stopped pin, completedStale headers sent
             // again with their time flags still set; the stack completes both at once and empty,
             // so either would lose audio.
             const vmix::Counters c = mixer->GetCounters();
             EXPECT_EQ(c.completedInStop, 0u);
             EXPECT_EQ(c.completedStale, 0u);
             EXPECT_GT(c.capturedFrames, 0u);
             EXPECT_GT(c.renderedFrames, 0u);
         }},
        {"ranges on 8-byte boundaries, each with an attribute list",
         [](Conformance& t, IVirtualMixer* mixer) {
             vmix::Topology topology = mixer->GetTopology();
             vmix::PinFactory& capture = topology.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin];
             const vmix::DataRange mixerRange = capture.dataRanges.at(0);
             vmix::DataRange other = mixerRange;
             other.maximumChannels = 2;
             other.minimumBitsPerSample = other.maximumBitsPerSample = 16;
             // Four bytes more than a multiple of 8, so the next range starts at the following
             // 8-byte boundary and not where this size ends.
             other.formatSize = other.bytes = sizeof(KSDATARANGE_AUDIO) + 4;
             // The unsuitable range comes first: the 14 channels checked below are found only by a
             // walk that reaches the second one.
             capture.dataRanges = {other, mixerRange};
             mixer->SetTopology(topology);
             mixer->Configure("rangeattributes=on");
             IASIO* driver = t.Driver();
             ASSERT_EQ(driver->init(nullptr), ASIOTrue) << Conformance::Message(driver);
             long in = 0, out = 0;
             EXPECT_EQ(driver->getChannels(&in, &out), ASE_OK);
             EXPECT_EQ(in, 14);
         }},
        {"a device that states 32 valid bits is opened with them",
         [](Conformance& t, IVirtualMixer* mixer) {
             mixer->Configure("validbits=32");
             t.ExpectStreams(256);
             for (const vmix::PinStatus& p : mixer->OpenPins()) {
                 EXPECT_EQ(p.format.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
                 EXPECT_EQ(p.format.Samples.wValidBitsPerSample, 32);
             }
             ASIOChannelInfo info = {};
             info.channel = 0;
             info.isInput = ASIOTrue;
             ASSERT_EQ(t.Driver()->getChannelInfo(&info), ASE_OK);
             // ASIO has a separate type for 24-bit data in 32-bit samples; this one says that all
             // 32 bits count.
             EXPECT_EQ(info.type, ASIOSTInt32LSB);
         }},
        {"the capture pin's own delay, told once its buffer is granted, is in the input latency",
         [](Conformance& t, IVirtualMixer* mixer) {
             const vmix::PinFactory capture =
                 mixer->GetTopology().interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin];
             t.ExpectStreams(256);
             long in = 0, out = 0;
             ASSERT_EQ(t.Driver()->getLatencies(&in, &out), ASE_OK);
             // One block of 256 frames plus the delay of the pin's descriptor, at 56 bytes a
             // frame. The stack refuses the latency query until the buffer is granted, so a driver
             // that asks only earlier reports 256.
             EXPECT_EQ(in, 256 + DescriptorDelay(capture, 14 * 4));
         }},
    };
    for (const Divergence& c : cases) {
        SCOPED_TRACE(c.name);
        m_mixer->Reset();
        // A failed ASSERT in a check returns from its lambda alone, so the clean-up below still
        // runs and the next case starts afresh.
        c.check(*this, m_mixer);
        // The driver lets go of its pins before the mixer under it is reset.
        Drop();
        m_mixer->Reset();
    }
}

} // namespace
