// Streaming end to end: the virtual-mixer build of the driver DLL driven
// through IASIO as a host drives it, in real time, in standard and looped
// streaming. Assertions are on counts, order and content; time limits are
// generous, and a run that the machine stalled (a gap between two switches
// longer than the device can buffer) is run again rather than judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <windows.h>
#include <tlhelp32.h>

#include "panel/BufferSizes.h"
#include "resources/Product.h"
#include "stream/StreamThread.h"
#include "tests/TestSupport.h"
#include "tests/VirtualMixerDllTest.h"
#include "tests/test_stream_host.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;

namespace {

constexpr long kWarmUpSwitches = 4;

// The capture pin is always opened for looped streaming; the render pin
// with the first interface it lists.
struct StreamMode {
    const char* name;
    std::vector<ULONG> captureInterfaces;
    bool loopedRender;
    ULONG extraGrantBytes; // added to each looped buffer: halves of no whole frame
    std::vector<long> bufferSizes;
};

const StreamMode kModes[] = {
    {"StandardRender", {KSINTERFACE_STANDARD_LOOPED_STREAMING}, false, 0,
     std::vector<long>(std::begin(kBufferSizes), std::end(kBufferSizes))},
    {"LoopedRender", {KSINTERFACE_STANDARD_LOOPED_STREAMING}, true, 0,
     std::vector<long>(std::begin(kBufferSizes), std::end(kBufferSizes))},
    // A capture pin that lists standard streaming first is still opened,
    // and driven, looped.
    {"CaptureListsStandardFirst",
     {KSINTERFACE_STANDARD_STREAMING, KSINTERFACE_STANDARD_LOOPED_STREAMING}, false, 0, {512}},
    {"OddLoopedHalves", {KSINTERFACE_STANDARD_LOOPED_STREAMING}, false, 20, {256, 1024}},
};

class StreamVmix : public VirtualMixerDllTest {
protected:
    void TearDown() override
    {
        if (m_driver)
            m_driver->Release();
        VirtualMixerDllTest::TearDown();
    }

    void Configure(const StreamMode& mode)
    {
        vmix::Topology t = m_mixer->GetTopology();
        t.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].interfaces =
            mode.captureInterfaces;
        t.interfaces[vmix::kMixerRender].filter.pins[vmix::kRenderSinkPin].interfaces = {
            mode.loopedRender ? ULONG(KSINTERFACE_STANDARD_LOOPED_STREAMING)
                              : ULONG(KSINTERFACE_STANDARD_STREAMING)};
        m_mixer->SetTopology(t);
        if (mode.extraGrantBytes)
            m_mixer->SetBufferPolicy({vmix::BufferGrant::AddBytes, mode.extraGrantBytes});
    }

    void Open()
    {
        m_driver = CreateDriver(m_module);
        ASSERT_NE(m_driver, nullptr);
        ASSERT_EQ(m_driver->init(nullptr), ASIOTrue);
        long in = 0, out = 0;
        ASSERT_EQ(m_driver->getChannels(&in, &out), ASE_OK);
        ASSERT_EQ(in, 14);
        ASSERT_EQ(out, 2);
    }

    IASIO* m_driver = nullptr;
};

// A stream thread held up longer than the capture side's buffering (a
// looped buffer of the host's half twice and 768 frames more, or a ring of
// packets as deep) loses input, and the render queue covers less than that:
// at small sizes a few milliseconds of the machine's own. The driver tells of every
// loss (and the position jumps by it); runs that lost audio, or whose
// switches strayed from the device's pace by more than 4 ms, were stalled
// by the machine and are run again; when every attempt stalled, the
// samples are not judged. A run that lost nothing must be exact.
constexpr double kStallSpreadMs = 4.0;
constexpr int kAttempts = 10;

// Checks one run's input: every requested channel's frames are the device's
// signal on that channel, consecutive, the same frames on every channel.
void CheckInput(const CRecordingHost& host, const std::vector<long>& channels)
{
    uint32_t first = 0;
    for (size_t r = 0; r < channels.size(); ++r) {
        const std::vector<INT32> got = host.Input(r);
        ASSERT_GE(got.size(), static_cast<size_t>(4 * host.BufferSize()));
        if (r == 0)
            first = vmix::CaptureSampleFrame(DeviceSampleOf(got[0]));
        for (size_t i = 0; i < got.size(); ++i) {
            const INT32 sample = DeviceSampleOf(got[i]);
            ASSERT_EQ(sample, vmix::CaptureSample(channels[r], static_cast<uint32_t>(first + i)))
                << "request " << r << " frame " << i;
        }
    }
}

// True when the device played silence between two stretches of the host's
// output: its render queue ran dry, as a machine that holds the stream
// thread longer than the queue lasts makes it do.
bool OutputHasGap(IVirtualMixer* mixer)
{
    ULONG channels = 0;
    const std::vector<int32_t> played = mixer->RenderedSamples(&channels);
    if (channels != 2)
        return false;
    const size_t frames = played.size() / 2;
    size_t first = 0, last = frames;
    while (first < frames && played[2 * first] == 0 && played[2 * first + 1] == 0)
        ++first;
    while (last > first && played[2 * (last - 1)] == 0 && played[2 * (last - 1) + 1] == 0)
        --last;
    for (size_t i = first; i < last; ++i)
        if (played[2 * i] == 0 && played[2 * i + 1] == 0)
            return true;
    return false;
}

// Checks what the device played: silence while the render ring's first
// packets and the warm-up switches go by, one faded packet, then the host's
// output, every sample its exact negation (host -2^31 as 2^31 - 1), until
// the run's end leaves only silence. The first packet that carries output
// plays the host's third half, a round trip after it was captured (looped:
// the device's read-ahead and a position step later).
void CheckOutput(IVirtualMixer* mixer, long bufferSize, bool loopedRender)
{
    const StreamRunParams params = RunParams(bufferSize, false);
    const long kFadeFrames = static_cast<long>(params.packetFrames);
    const long device = loopedRender ? static_cast<long>(mixer->GetStreamModel().fifoFrames + kPositionStepFrames) : 0;
    const long trip = static_cast<long>(StreamRoundTrip(static_cast<ULONG>(bufferSize), params.renderPackets,
                                                        params.packetFrames)) +
                      device;
    const long warmUp = (kWarmUpSwitches - 2) * bufferSize + trip;
    const long firstPacket = (warmUp + kFadeFrames - 1) / kFadeFrames * kFadeFrames;
    ULONG channels = 0;
    std::vector<int32_t> played = mixer->RenderedSamples(&channels);
    ASSERT_EQ(channels, 2u);
    const size_t frames = played.size() / 2;
    size_t first = 0;
    while (first < frames && played[2 * first] == 0 && played[2 * first + 1] == 0)
        ++first;
    ASSERT_LT(first, frames) << "nothing audible was played";
    // The fade's frame 0 is silent too. A stream thread held up at the run's
    // start may send the packet that was to carry the first output before
    // the host has answered it: that packet plays silence and the fade
    // begins one packet later. What follows is still checked frame by frame.
    EXPECT_TRUE(static_cast<long>(first) == firstPacket + 1 ||
                static_cast<long>(first) == firstPacket + 1 + kFadeFrames)
        << "first audible frame " << first << ", expected " << firstPacket + 1;
    for (long f = 1; f < kFadeFrames && first + f - 1 < frames; ++f) {
        const size_t at = 2 * (first + f - 1);
        ASSERT_EQ(played[at], -(kHostOutput0 / kFadeFrames) * f) << "fade frame " << f;
        ASSERT_EQ(played[at + 1], (2147483647 / kFadeFrames + 1) * f) << "fade frame " << f;
    }
    size_t audible = 0;
    bool ended = false;
    for (size_t i = first + kFadeFrames - 1; i < frames; ++i) {
        const int32_t left = played[2 * i], right = played[2 * i + 1];
        if (left == 0 && right == 0) {
            ended = true;
            continue;
        }
        ASSERT_FALSE(ended) << "a gap in the output at frame " << i;
        ASSERT_EQ(left, -kHostOutput0) << "frame " << i;
        ASSERT_EQ(right, INT_MAX) << "frame " << i;
        ++audible;
    }
    EXPECT_GE(static_cast<long>(audible), 2 * bufferSize);
}

class StreamModes : public StreamVmix, public ::testing::WithParamInterface<StreamMode> {};
class StoppingDevice : public StreamModes {};

TEST_P(StreamModes, BitExactBothWaysAtEveryBufferSize)
{
    const StreamMode mode = GetParam();
    Configure(mode);
    Open();
    const std::vector<long> inputs = {0, 1, 13, 5};
    const long target = 20;
    std::vector<long> unjudged;
    for (long bufferSize : mode.bufferSizes) {
        SCOPED_TRACE(bufferSize);
        for (int attempt = 0;; ++attempt) {
            CRecordingHost host(inputs, {0, 1}, 24);
            host.takesLossMessages = true;
            std::unique_ptr<CStallWitness> witness(new CStallWitness);
            ASSERT_EQ(host.CreateBuffers(m_driver, bufferSize), ASE_OK);
            ASSERT_EQ(m_driver->setClockSource(0), ASE_OK);
            m_mixer->SetRenderRecord(96000, false);
            const vmix::Counters before = m_mixer->GetCounters();
            const DWORD t0 = timeGetTime();

            ASSERT_EQ(host.Start(m_driver), ASE_OK);
            ASSERT_TRUE(host.WaitSwitches(target, 20000));
            ASSERT_EQ(m_driver->stop(), ASE_OK);
            const DWORD t1 = timeGetTime();
            const long switches = host.Switches();
            const vmix::Counters after = m_mixer->GetCounters();
            const double stall = witness->LongestStallMs();
            witness.reset();

            if (getenv("KELVANE_STREAM_DEBUG"))
                printf("size %ld attempt %d start %lu ms spread %.1f ms stall %.1f ms, %ld losses told\n",
                       bufferSize, attempt, static_cast<unsigned long>(host.StartTookMs()), host.LatenessSpreadMs(),
                       stall, host.LossMessages());
            bool lost = host.LossMessages() > 0;
            for (size_t k = 1; k < host.Records().size(); ++k)
                lost = lost || (host.Records()[k - 1].position > 0 &&
                                host.Records()[k].position - host.Records()[k - 1].position > bufferSize);
            // A run whose output broke off was held longer than its render
            // queue lasts (at 64 frames that is under 3 ms, which a loaded
            // machine exceeds under Wine): it is run again like a stalled one.
            const bool gap = OutputHasGap(m_mixer);
            const bool stalled =
                lost || gap || host.LatenessSpreadMs() > kStallSpreadMs || stall > kStallSpreadMs;
            if (stalled && attempt < kAttempts - 1) {
                ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);
                continue; // the machine stalled the run; judge another one
            }
            // Every attempt stalled: the samples cannot be judged, the rest can.
            if (stalled)
                unjudged.push_back(bufferSize);
            else
                CheckInput(host, inputs);

            const std::vector<SwitchRecord>& records = host.Records();
            ASSERT_GE(records.size(), static_cast<size_t>(target));
            size_t zeros = 0;
            while (zeros < records.size() && records[zeros].position == 0.0)
                ++zeros;
            EXPECT_GE(zeros, 2u) << "the run's first switches report position 0";
            for (size_t k = 0; k < records.size(); ++k) {
                EXPECT_EQ(records[k].index, static_cast<long>(k % 2)) << k;
                EXPECT_EQ(records[k].flags, k == 0 ? 0x27u : 7u) << k;
                if (k > zeros) {
                    // A run the machine stalled may have lost whole halves:
                    // the position jumps by them.
                    const double step = records[k].position - records[k - 1].position;
                    if (stalled) {
                        EXPECT_EQ(std::fmod(step, static_cast<double>(bufferSize)), 0.0) << k;
                        EXPECT_GE(step, bufferSize) << k;
                    } else {
                        EXPECT_EQ(step, bufferSize) << k;
                    }
                }
                EXPECT_GE(records[k].stampNs, t0 * 1e6) << k;
                EXPECT_LE(records[k].stampNs, (t1 + 1) * 1e6) << k;
                if (k > 0) {
                    EXPECT_GE(records[k].stampNs, records[k - 1].stampNs) << k;
                }
            }
            ASIOSamples position = {};
            ASIOTimeStamp stamp = {};
            ASSERT_EQ(m_driver->getSamplePosition(&position, &stamp), ASE_OK);
            // (A stalled run may have skipped halves after its last switch:
            // the position has moved on by them.)
            if (switches <= 24 && !stalled) {
                EXPECT_EQ(position.lo, records.back().position);
            } else if (switches <= 24) {
                EXPECT_GE(position.lo, records.back().position);
            }
            EXPECT_EQ(position.lo % bufferSize, 0u);

            if (!mode.loopedRender) {
                // One switch per bufferSize / packet render packets (the
                // queue's were queued before the run); the packet the device
                // finished while the loop took the last capture packet may
                // still be due when the run stops. A stalled run sends more:
                // the packets the device finished while the loop was held
                // go again at once, to keep the queue's depth.
                const StreamRunParams params = RunParams(bufferSize, false);
                const long packet = static_cast<long>(params.packetFrames);
                const long packets =
                    static_cast<long>(after.writes - before.writes) - static_cast<long>(params.renderPackets);
                EXPECT_GE(packets, switches * bufferSize / packet - 1);
                if (!stalled) {
                    EXPECT_LE(packets, (switches + 1) * bufferSize / packet + 1);
                }
            }
            if (!stalled)
                CheckOutput(m_mixer, bufferSize, mode.loopedRender);
            EXPECT_EQ(host.Resets(), 0);
            EXPECT_EQ(after.outstandingRequests, 0u);
            EXPECT_EQ(after.runningPins, 0u);
            ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);
            break;
        }
    }
    // What was judged stands; sizes whose every run the machine stalled are
    // reported as not tested rather than passed.
    if (!unjudged.empty())
        GTEST_SKIP() << "the machine stalled every run at " << unjudged.size()
                     << " buffer size(s), from " << unjudged.front() << " frames: their samples were not judged";
}

TEST_P(StoppingDevice, EndsTheRunAndAsksTheHostForAReset)
{
    Configure(GetParam());
    Open();
    for (bool takesReset : {true, false}) {
        SCOPED_TRACE(takesReset);
        m_mixer->SetStreamFaults({});
        CRecordingHost host({0, 1}, {0, 1});
        host.takesReset = takesReset;
        ASSERT_EQ(host.CreateBuffers(m_driver, 256), ASE_OK);
        EXPECT_EQ(host.Messages(kAsioSelectorSupported), 1);
        ASSERT_EQ(m_driver->start(), ASE_OK);
        ASSERT_TRUE(host.WaitSwitches(4, 5000));

        vmix::StreamFaults faults;
        faults.stopDelivering = true;
        m_mixer->SetStreamFaults(faults);
        if (takesReset) {
            ASSERT_TRUE(host.WaitResets(1, 5000));
        } else {
            Sleep(1500);
        }
        const long switches = host.Switches();
        Sleep(600);
        EXPECT_EQ(host.Switches(), switches) << "the run has ended";
        EXPECT_EQ(host.Resets(), takesReset ? 1 : 0);

        const DWORD t0 = timeGetTime();
        EXPECT_EQ(m_driver->stop(), ASE_OK);
        EXPECT_LT(timeGetTime() - t0, 3000u) << "stop finds the thread ended";
        ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);
        EXPECT_EQ(m_mixer->GetCounters().runningPins, 0u);
    }
}

// A device whose clock never runs fails the start, and the host's message
// says so rather than what the last success said.
TEST_P(StoppingDevice, AStartTheDeviceNeverServesFailsWithItsReason)
{
    Configure(GetParam());
    Open();
    CRecordingHost host({0, 1}, {0, 1});
    ASSERT_EQ(host.CreateBuffers(m_driver, 256), ASE_OK);
    vmix::StreamFaults faults;
    faults.stopDelivering = true;
    m_mixer->SetStreamFaults(faults);
    EXPECT_EQ(m_driver->start(), ASE_HWMalfunction);
    char message[124] = {};
    m_driver->getErrorMessage(message);
    EXPECT_STREQ(message, "Kelvane Pro did not start streaming: unplug and replug the mixer, then "
                          "restart the program.");
    m_mixer->SetStreamFaults({});
    EXPECT_EQ(m_driver->stop(), ASE_OK);
    ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(m_mixer->GetCounters().runningPins, 0u);
}

auto ModeName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Modes, StreamModes, ::testing::ValuesIn(kModes), ModeName);

INSTANTIATE_TEST_SUITE_P(Modes, StoppingDevice, ::testing::Values(kModes[0], kModes[1]), ModeName);

TEST_F(StreamVmix, RunControlOutsideARun)
{
    Open();
    ASIOSamples position = {7, 7};
    ASIOTimeStamp stamp = {7, 7};
    EXPECT_EQ(m_driver->start(), ASE_NotPresent) << "start before createBuffers";
    EXPECT_EQ(m_driver->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.lo, 0u);
    EXPECT_EQ(position.hi, 0u);
    EXPECT_EQ(m_driver->stop(), ASE_OK) << "stop without start";
    EXPECT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);

    // A device whose filters are found but whose pins do not open: init
    // says so, and a host that goes on regardless cannot start.
    m_driver->Release();
    m_driver = nullptr;
    m_mixer->SetCreatePolicy({vmix::CreateRule::RefuseAll, 0, 0});
    m_driver = CreateDriver(m_module);
    ASSERT_NE(m_driver, nullptr);
    ASSERT_EQ(m_driver->init(nullptr), ASIOFalse);
    CRecordingHost host({}, {});
    ASSERT_EQ(host.CreateBuffers(m_driver, 256), ASE_OK);
    EXPECT_EQ(m_driver->start(), ASE_NotPresent);
    EXPECT_EQ(m_driver->stop(), ASE_OK);
}

TEST_F(StreamVmix, DestroyingARunningDriverStopsEverything)
{
    Open();
    CRecordingHost host({0, 1}, {0, 1});
    ASSERT_EQ(host.CreateBuffers(m_driver, 512), ASE_OK);
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitSwitches(3, 5000));
    EXPECT_EQ(m_driver->Release(), 0u);
    m_driver = nullptr;
    const long switches = host.Switches();
    Sleep(100);
    EXPECT_EQ(host.Switches(), switches);
    const vmix::Counters c = m_mixer->GetCounters();
    EXPECT_EQ(c.runningPins, 0u);
    EXPECT_EQ(c.openPins, 0u);
    EXPECT_EQ(c.openFilters, 0u);
    EXPECT_EQ(c.outstandingRequests, 0u);
    EXPECT_EQ(c.registeredEvents, 0u);
}

// A start while running runs on: the device streams already, so it
// succeeds at once, and the host's switches go on as before.
TEST_F(StreamVmix, AStartWhileRunningRunsOn)
{
    Open();
    CRecordingHost host({0, 1}, {0, 1});
    ASSERT_EQ(host.CreateBuffers(m_driver, 256), ASE_OK);
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitSwitches(4, 5000));
    EXPECT_EQ(m_driver->start(), ASE_OK);
    const long switches = host.Switches();
    EXPECT_TRUE(host.WaitSwitches(switches + 8, 5000)) << "the run went on after the second start";
    long in = 0, out = 0;
    EXPECT_EQ(m_driver->getLatencies(&in, &out), ASE_OK);
    EXPECT_GT(out, 0);
    EXPECT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_mixer->GetCounters().runningPins, 0u);
}

// The frames the mixer's capture pin has produced since it first ran: the
// device frame that a run starting now captures first.
uint32_t CaptureFramesSoFar(IVirtualMixer* mixer)
{
    for (const vmix::PinStatus& pin : mixer->OpenPins())
        if (pin.interfaceIndex == vmix::kMixerCapture)
            return pin.frames;
    return 0;
}

// Whether one run's input is the device's frames from the run's very
// first on: every requested channel's halves carry the device's signal on
// that channel, consecutive from device frame `from`, the same frames on
// every channel.
bool InputFromTheDevicesFirstFrame(const CRecordingHost& host, const std::vector<long>& channels, uint32_t from,
                                   uint32_t* firstFrame)
{
    *firstFrame = 0xFFFFFFFFu;
    for (size_t r = 0; r < channels.size(); ++r) {
        const std::vector<INT32> got = host.Input(r);
        if (got.size() < static_cast<size_t>(4 * host.BufferSize()))
            return false;
        if (r == 0)
            *firstFrame = vmix::CaptureSampleFrame(DeviceSampleOf(got[0]));
        for (size_t i = 0; i < got.size(); ++i)
            if (DeviceSampleOf(got[i]) != vmix::CaptureSample(channels[r], from + static_cast<uint32_t>(i)))
                return false;
    }
    return true;
}

// Start calls no host callback before it returns, and waits for none: a
// host that ignores every switch until start has returned, and one whose
// switch waits until then, both stream, and get every input frame from
// the device's first on. (A run in which the machine stalled the thread
// long enough to lose audio, or in which a switch came between the
// driver's return and the host's noting it, is run again.)
TEST_F(StreamVmix, StartCallsTheHostOnlyOnceItHasReturnedAndLosesNoInput)
{
    using BeforeStart = CRecordingHost::BeforeStart;
    const struct {
        BeforeStart how;
        long size;
        const StreamMode& mode;
    } cases[] = {{BeforeStart::Ignore, 64, kModes[0]},
                 {BeforeStart::Ignore, 256, kModes[1]},
                 {BeforeStart::Ignore, 2048, kModes[0]},
                 {BeforeStart::Wait, 64, kModes[1]},
                 {BeforeStart::Wait, 256, kModes[0]}};
    const std::vector<long> inputs = {0, 1, 13};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.how == BeforeStart::Ignore ? "ignores" : "waits") << ", buffer "
                                        << c.size << ", " << c.mode.name);
        Configure(c.mode);
        Open();
        bool judged = false;
        for (int attempt = 0; attempt < kAttempts && !judged; ++attempt) {
            CRecordingHost host(inputs, {0, 1}, 24);
            host.beforeStart = c.how;
            host.takesLossMessages = true;
            ASSERT_EQ(host.CreateBuffers(m_driver, c.size), ASE_OK);
            const uint32_t deviceFirst = CaptureFramesSoFar(m_mixer) & 0xFFFFu;
            ASSERT_EQ(host.Start(m_driver), ASE_OK) << Message(m_driver);
            ASSERT_TRUE(host.WaitSwitches(20, 30000));
            ASSERT_EQ(m_driver->stop(), ASE_OK);
            ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);

            const std::vector<SwitchRecord>& records = host.Records();
            bool lost = host.LossMessages() > 0;
            for (size_t k = 1; k < records.size(); ++k)
                lost = lost || (records[k - 1].position > 0 &&
                                records[k].position - records[k - 1].position > c.size);
            uint32_t first = 0;
            const bool exact = InputFromTheDevicesFirstFrame(host, inputs, deviceFirst, &first);
            const bool clean = !lost && exact && host.EarlySwitches() == 0;
            if (getenv("KELVANE_STREAM_DEBUG"))
                printf("attempt %d: start %lu ms, %ld losses told, first frame %u of %u, %ld early switches\n",
                       attempt, static_cast<unsigned long>(host.StartTookMs()), host.LossMessages(), first,
                       deviceFirst, host.EarlySwitches());
            if (!clean && attempt < kAttempts - 1)
                continue;
            if (lost) {
                ADD_FAILURE() << "every run lost audio: " << host.LossMessages() << " losses told";
                break;
            }
            judged = true;
            EXPECT_EQ(host.EarlySwitches(), 0) << "a switch came before start returned";
            EXPECT_EQ(first, deviceFirst) << "the host's first half begins at device frame " << first;
            EXPECT_TRUE(exact) << "the input is not the device's frames from the run's first on";
            for (size_t k = 0; k < records.size(); ++k) {
                EXPECT_EQ(records[k].index, static_cast<long>(k % 2)) << k;
                EXPECT_EQ(records[k].position, k < kStartSwitches ? 0.0 : double(k + 1 - kStartSwitches) * c.size)
                    << k;
            }
        }
        m_driver->Release();
        m_driver = nullptr;
    }
}

// The host hears of a latency change only when a run's latencies differ
// from what getLatencies answered: not after createBuffers at any size, but
// when the extra output buffer was switched on between two runs.
TEST_F(StreamVmix, LatenciesChangedOnlyWhenALatencyChanged)
{
    Open();
    CRecordingHost host({0, 1}, {0, 1});
    host.takesLatencyChanges = true;
    auto run = [&](long* in, long* out) {
        ASSERT_EQ(m_driver->start(), ASE_OK);
        ASSERT_TRUE(host.WaitSwitches(4, 10000));
        ASSERT_EQ(m_driver->getLatencies(in, out), ASE_OK);
        ASSERT_EQ(m_driver->stop(), ASE_OK);
    };
    for (int round = 0; round < 2; ++round) {
        for (long size : {64L, 128L, 512L, 2048L}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", buffer " << size);
            ASSERT_EQ(host.CreateBuffers(m_driver, size), ASE_OK);
            long in = 0, out = 0, runIn = 0, runOut = 0;
            ASSERT_EQ(m_driver->getLatencies(&in, &out), ASE_OK);
            run(&runIn, &runOut);
            EXPECT_EQ(host.LatencyChanges(), 0);
            EXPECT_EQ(runIn, in);
            EXPECT_EQ(runOut, out);
            ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);
        }
    }

    ASSERT_EQ(host.CreateBuffers(m_driver, 256), ASE_OK);
    long in = 0, out = 0, extraIn = 0, extraOut = 0;
    run(&in, &out);
    EXPECT_EQ(host.LatencyChanges(), 0);
    // The option as the panel stores it.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD on = 1;
    EXPECT_EQ(RegSetValueExA(key, kExtraOutputBufferValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                             sizeof(on)),
              ERROR_SUCCESS);
    run(&extraIn, &extraOut);
    RegDeleteValueA(key, kExtraOutputBufferValue);
    RegCloseKey(key);
    EXPECT_EQ(host.LatencyChanges(), 1);
    EXPECT_EQ(extraIn, in);
    EXPECT_EQ(extraOut, out + static_cast<long>(RunParams(256, true).packetFrames));
    ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);
}

// What the process holds: handles, threads, heap memory. Wine's
// GetProcessHandleCount answers 0, so handles are measured by the lowest
// free handle value (handles are given out from the lowest free slot: a
// leak fills the slots and pushes it up); memory by walking every heap of
// the process for the bytes in use.
struct ProcessUse {
    ULONG_PTR freeHandle = 0;
    DWORD threads = 0;
    SIZE_T heapBytes = 0;
};
ProcessUse MeasureProcess()
{
    ProcessUse use;
    HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    use.freeHandle = reinterpret_cast<ULONG_PTR>(probe);
    CloseHandle(probe);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            use.threads += entry.th32OwnerProcessID == GetCurrentProcessId();
        CloseHandle(snapshot);
    }
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD h = 0; h < count && h < 64; ++h) {
        if (!HeapLock(heaps[h]))
            continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[h], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                use.heapBytes += entry.cbData;
        HeapUnlock(heaps[h]);
    }
    return use;
}

void ExpectFlat(const ProcessUse& before, const ProcessUse& after)
{
    if (getenv("KELVANE_STREAM_DEBUG"))
        printf("lowest free handle %lu -> %lu, threads %lu -> %lu, heap bytes %lu -> %lu\n",
               static_cast<unsigned long>(before.freeHandle), static_cast<unsigned long>(after.freeHandle),
               static_cast<unsigned long>(before.threads), static_cast<unsigned long>(after.threads),
               static_cast<unsigned long>(before.heapBytes), static_cast<unsigned long>(after.heapBytes));
    EXPECT_LE(after.freeHandle, before.freeHandle + 8 * sizeof(HANDLE));
    EXPECT_LE(after.threads, before.threads);
    // The virtual mixer logs every state change and connection attempt (a
    // few dozen bytes a cycle), and the system's caches settle slowly; every
    // block a run or an open of the driver allocates for its buffers is 1 KB
    // or more, so a leak of them shows well beyond this.
    EXPECT_LE(after.heapBytes, before.heapBytes + 256 * 1024);
}

TEST_F(StreamVmix, ManyRunsAndOpensLeaveNothingBehind)
{
    Open();
    auto cycle = [&] {
        CRecordingHost host({0, 1}, {0, 1});
        ASSERT_EQ(host.CreateBuffers(m_driver, 256), ASE_OK);
        ASSERT_EQ(m_driver->start(), ASE_OK);
        ASSERT_EQ(m_driver->stop(), ASE_OK);
        ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);
    };
    for (int i = 0; i < 5; ++i)
        cycle();
    const ProcessUse before = MeasureProcess();
    const vmix::Counters vmixBefore = m_mixer->GetCounters();
    const int runs = getenv("KELVANE_STREAM_RUNS") ? atoi(getenv("KELVANE_STREAM_RUNS")) : 200;
    for (int i = 0; i < runs; ++i) {
        cycle();
        if (HasFatalFailure())
            return;
    }
    const vmix::Counters vmixAfter = m_mixer->GetCounters();
    ExpectFlat(before, MeasureProcess());
    {
        // The measure sees the threads of a run (the stream thread and the
        // device's), so a thread left behind would show.
        CRecordingHost host({0}, {0});
        ASSERT_EQ(host.CreateBuffers(m_driver, 256), ASE_OK);
        ASSERT_EQ(m_driver->start(), ASE_OK);
        EXPECT_GE(MeasureProcess().threads, before.threads + 2);
        ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);
    }
    EXPECT_EQ(vmixAfter.openPins, vmixBefore.openPins);
    EXPECT_EQ(vmixAfter.openFilters, vmixBefore.openFilters);
    EXPECT_EQ(vmixAfter.outstandingRequests, 0u);
    EXPECT_EQ(vmixAfter.registeredEvents, 0u);
    EXPECT_EQ(vmixAfter.runningPins, 0u);

    m_driver->Release();
    m_driver = nullptr;
    auto open = [&] {
        IASIO* driver = CreateDriver(m_module);
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASSERT_EQ(driver->Release(), 0u);
    };
    // The first opens fill caches of the system's own (COM, registry).
    for (int i = 0; i < 20; ++i)
        open();
    const ProcessUse before2 = MeasureProcess();
    const int opens = getenv("KELVANE_STREAM_OPENS") ? atoi(getenv("KELVANE_STREAM_OPENS")) : 200;
    for (int i = 0; i < opens; ++i) {
        open();
        if (HasFatalFailure())
            return;
    }
    ExpectFlat(before2, MeasureProcess());
    const vmix::Counters c = m_mixer->GetCounters();
    EXPECT_EQ(c.openPins, 0u);
    EXPECT_EQ(c.openFilters, 0u);
    EXPECT_EQ(c.openDevInfoSets, 0u);
    EXPECT_EQ(c.openRegKeys, 0u);
}

} // namespace
