// End to end, as a recording program meets the driver: the virtual-mixer
// build registered with regsvr32, found by the host tool through the
// registry and created with CoCreateInstance, streaming for a few seconds
// with the mixer's loopback on. The report's figures and the recording are
// checked against what the mixer plays and what the driver's path implies.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

#include "tests/TestSupport.h"
#include "tests/test_host_support.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;

namespace {

constexpr long kLoopDelay = 48;      // frames, given to the mixer
constexpr long kPacketFrames = 256;  // the driver's stream packets
// The driver's own round trip at the sizes below (whole numbers of
// 256-frame packets): a captured frame waits for its input half to fill
// (one buffer) before the host sees it, and the output half the host writes
// in that switch goes to the device from the next packet on, behind a
// render queue of one buffer (the host's callback may take its period) and
// a packet for late wakes.
constexpr long DriverPath(long buffer)
{
    return 2 * buffer + kPacketFrames;
}

long Number(const std::string& text)
{
    return text.empty() ? -1 : std::atol(text.c_str());
}

std::string TempPath(const char* name)
{
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + name;
}

// One session as the test runs it, with what the test reads from it.
struct Session {
    HostRun run;
    WavFile wav;
    long switches = -1;
    long dropOuts = -1;
    double worstMs = 0;
    size_t gaps = 0;         // breaks in the mixer's signal on inputs 8 to 13
    std::string firstGap;
};

// The device's samples have a zero low byte; the float conversions on the
// way to the host may leave the negated value one step off.
int64_t DeviceSample(const WavFile& wav, size_t frame, unsigned channel)
{
    return (-int64_t(wav.samples[frame * 14 + channel]) + 128) & ~int64_t(255);
}

Session RunSession(const std::string& wavPath, long buffer)
{
    Session s;
    DeleteFileA(wavPath.c_str());
    s.run = RunHostTool({ "run", "--seconds", "4", "--buffer", std::to_string(buffer), "--tone",
                          "1000", "--record", wavPath },
                        120000, { "KELVANE_VMIX=loopback=" + std::to_string(kLoopDelay) });
    s.switches = Number(ReportValue(s.run.output, "buffer switches "));
    s.dropOuts = Number(ReportValue(s.run.output, "drop-outs "));
    const std::string interval = ReportValue(s.run.output, "switch interval ");
    const size_t worst = interval.find("worst ");
    s.worstMs = worst == std::string::npos ? 0 : std::atof(interval.c_str() + worst + 6);
    s.wav = ReadWav(wavPath);
    DeleteFileA(wavPath.c_str());
    // Inputs 8 to 13 carry the mixer's own signal (its channel and frame
    // count, sign inverted at the device boundary), frame after frame.
    const size_t frames = s.wav.channels == 14 ? s.wav.samples.size() / 14 : 0;
    if (frames == 0)
        return s;
    const uint32_t first = vmix::CaptureSampleFrame(int32_t(DeviceSample(s.wav, 0, 13)));
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned c = 8; c < 14; ++c) {
            const int64_t want = vmix::CaptureSample(c, uint32_t(first + f));
            if (DeviceSample(s.wav, f, c) != want && s.gaps++ == 0)
                s.firstGap = "frame " + std::to_string(f) + " input " + std::to_string(c) + ": " +
                             std::to_string(DeviceSample(s.wav, f, c)) + ", mixer played " +
                             std::to_string(want);
        }
    }
    return s;
}

// The session runs in real time on a shared machine. A session that loses
// audio while the host saw its callbacks come late (a switch more than a
// buffer and half a packet after the one before: the machine held the
// stream thread up for about as long as the render queue leaves it) is run
// again, up to kAttempts times; one
// that loses audio without such a stall fails.
constexpr int kAttempts = 4;
double StallMs(long buffer)
{
    return (buffer + kPacketFrames / 2) * 1000.0 / 48000.0;
}

void StreamsAt(long buffer, const std::string& latency);

struct StreamCase {
    long buffer;
    const char* latency;  // the report's "reported latency" line
};

// The input includes the capture pin's own delay as the stack tells it (a
// FIFO of 16 frames and 1 ms of codec).
const StreamCase kStreamCases[] = {
    { 256, "input 320 + output 704 = 1024 frames (21.33 ms)" },
    { 1024, "input 1088 + output 1472 = 2560 frames (53.33 ms)" },
};

// The build of the other bitness is registered too, in its own view, as on
// a machine with 32-bit and 64-bit hosts: the host tool of this bitness
// still finds and streams its own.
TEST(HostEndToEnd, RegisteredDriverStreamsThroughTheRegistryWithLoopback)
{
    RegistrationCleanup cleanup{ VirtualDllPath() };
    HostRun reg = RunProgram(Regsvr32(), { "/s", VirtualDllPath() });
    ASSERT_EQ(reg.exitCode, 0) << reg.output;
    const std::string peerDll = PeerBuildDir() + "vmix\\Kelvane-Pro-ASIO.dll";
    ASSERT_FALSE(PeerBuildDir().empty()) << "configured without the other build folder";
    RegistrationCleanup peerCleanup{ peerDll, kPeerBits };
    HostRun peerReg = RunProgram(Regsvr32Of(kPeerBits), { "/s", peerDll });
    ASSERT_EQ(peerReg.exitCode, 0) << peerReg.output;

    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.buffer);
        StreamsAt(c.buffer, c.latency);
    }
}

void StreamsAt(long buffer, const std::string& latency)
{
    const std::string wavPath = TempPath("kelvane-host-e2e.wav");
    const double stallMs = StallMs(buffer);
    Session s;
    bool clean = false;
    for (int attempt = 1; attempt <= kAttempts && !clean; ++attempt) {
        s = RunSession(wavPath, buffer);
        ASSERT_EQ(s.run.exitCode, 0) << s.run.output;
        clean = s.dropOuts == 0 && s.gaps == 0;
        if (!clean) {
            ASSERT_GT(s.worstMs, stallMs)
                << "audio lost without a stall of the machine (" << s.gaps
                << " samples off the mixer's signal; " << s.firstGap << ")\n"
                << s.run.output;
            std::printf("attempt %d: the machine stalled the stream (worst switch interval %.1f ms, "
                        "%ld drop-outs); running again\n",
                        attempt, s.worstMs, s.dropOuts);
        }
    }
    const std::string& out = s.run.output;
    EXPECT_NE(out.find("Driver Kelvane Pro ASIO Driver: Kelvane Pro ASIO\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Streaming 14 inputs, 2 outputs at 48000 Hz, buffer " +
                       std::to_string(buffer) + " frames"),
              std::string::npos)
        << out;

    EXPECT_GT(s.switches, 3 * 48000 / buffer) << out;
    EXPECT_EQ(ReportValue(out, "callbacks "),
              std::to_string(s.switches) + " time-info, 0 plain, time-info flags 0x7");
    EXPECT_EQ(ReportValue(out, "reported latency "), latency);

    // The recording: 14 channels of every buffer.
    ASSERT_TRUE(s.wav.valid) << s.wav.error;
    EXPECT_EQ(s.wav.formatTag, 0xFFFEu);
    EXPECT_TRUE(s.wav.pcmSubformat);
    EXPECT_EQ(s.wav.channels, 14u);
    EXPECT_EQ(s.wav.sampleRate, 48000u);
    EXPECT_EQ(s.wav.bitsPerSample, 32u);
    EXPECT_EQ(s.wav.samples.size() / 14, size_t(s.switches) * buffer);

    if (!clean) {
        // A machine that stalled every attempt leaves the figures that
        // depend on real time unjudged.
        std::printf("the machine stalled the stream in every attempt; timing and losses not "
                    "judged\n");
        return;
    }
    // Nothing lost: in the host's view and in the mixer's signal; the
    // switches follow the clock (the mixer keeps real time).
    EXPECT_EQ(s.dropOuts, 0) << out;
    EXPECT_EQ(s.gaps, 0u) << s.firstGap;
    const double expected = std::atof(ReportValue(out, "expected switches ").c_str());
    EXPECT_NEAR(double(s.switches), expected, 4.0 + expected * 0.05) << out;

    // The round trip, from the first marker: the mixer's delay plus the
    // driver's path, within one packet; every marker came back on the loop
    // inputs, and input 0 carries the tone with its markers on top.
    const std::string roundTrip = ReportValue(out, "round-trip latency ");
    EXPECT_NEAR(double(Number(roundTrip)), double(DriverPath(buffer) + kLoopDelay), double(kPacketFrames))
        << out;
    EXPECT_NE(roundTrip.find("measured on input 0; 4 of 4 markers came back"), std::string::npos)
        << roundTrip;
    EXPECT_EQ(ReportValue(out, "0   Left ").rfind("-6.0", 0), 0u) << out;
}

// The checker against an independent reading of the recording it made in
// the same callbacks, on streams broken on purpose: a host that takes most
// of its budget (15 ms of a 21.3 ms buffer), the driver's stream thread held
// up in the device for five halves, the device silent for 50 ms (2400
// frames it never delivers to anyone). Whatever the driver makes of it, the
// report's counts of the device counter's jumps, lost, stale and off frames
// are those the recording holds, a recording with jumps is never judged
// clean, and a recording whose loop input holds the markers is never
// reported as having no loopback.
struct BrokenCase {
    const char* name;
    const char* buffer;
    const char* vmix;         // faults added to the loopback
    const char* slowCallback; // ms, or nullptr
    uint64_t leastLost;       // frames the device itself never delivered
};

class HostBrokenStream : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(HostBrokenStream, CheckerCountsWhatTheRecordingHolds)
{
    const BrokenCase& c = GetParam();
    const std::string wavPath = TempPath("kelvane-host-check.wav");
    DeleteFileA(wavPath.c_str());
    std::vector<std::string> args = { "run", "--dll", VirtualDllPath(), "--seconds", "4", "--buffer",
                                      c.buffer, "--tone", "1000", "--record", wavPath };
    if (c.slowCallback) {
        args.push_back("--slow-callback");
        args.push_back(c.slowCallback);
    }
    HostRun run = RunHostTool(args, 120000,
                              { "KELVANE_VMIX=loopback=" + std::to_string(kLoopDelay) + c.vmix });
    WavFile wav = ReadWav(wavPath);
    DeleteFileA(wavPath.c_str());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(wav.valid) << wav.error;
    ASSERT_EQ(wav.channels, 14u);
    ASSERT_EQ(run.output.find("recording gaps"), std::string::npos) << run.output;
    const size_t frames = wav.samples.size() / 14;
    ASSERT_GT(frames, 48000u);

    // Input 2 carries the mixer's counter, as every input from 2 on; a
    // frame in which they disagree is off (the device wrote it while the
    // driver read it).
    uint64_t jumps = 0, lost = 0, stale = 0, off = 0;
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned c = 2; c < 14; ++c) {
            const int32_t d = int32_t(DeviceSample(wav, f, c));
            if (vmix::CaptureSampleChannel(d) != c ||
                vmix::CaptureSampleFrame(d) != vmix::CaptureSampleFrame(int32_t(DeviceSample(wav, f, 2)))) {
                ++off;
                break;
            }
        }
    }
    long long counter = 0, highest = 0;
    uint32_t previous = vmix::CaptureSampleFrame(int32_t(DeviceSample(wav, 0, 2)));
    counter = highest = previous;
    bool markers = false;
    for (size_t f = 1; f < frames; ++f) {
        const uint32_t now = vmix::CaptureSampleFrame(int32_t(DeviceSample(wav, f, 2)));
        long long step = (long long)((now - previous) & 0xFFFF);
        if (step >= 32768)
            step -= 65536;
        if (step != 1)
            ++jumps;
        counter += step;
        if (counter > highest) {
            lost += uint64_t(counter - highest - 1);
            highest = counter;
        } else {
            ++stale;
        }
        previous = now;
        // The tone alone stays at -12 dBFS; above -4 dBFS is a marker.
        markers = markers || std::abs(double(wav.samples[f * 14])) > 0.6 * 2147483648.0;
    }
    const std::string& out = run.output;
    EXPECT_EQ(ReportValue(out, "device counter "),
              "inputs 2-13, from input frame 0: " + std::to_string(jumps) + " jumps, " +
                  std::to_string(lost) + " frames lost, " + std::to_string(stale) + " stale, " + std::to_string(off) + " off")
        << out;
    EXPECT_EQ(Number(ReportValue(out, "losses found ")), long(lost)) << out;
    EXPECT_GE(lost, c.leastLost) << out;
    if (jumps) {
        EXPECT_NE(ReportValue(out, "verdict "), "clean") << out;
    }
    if (markers) {
        EXPECT_EQ(out.find("no loopback"), std::string::npos) << out;
    }
    std::printf("the recording holds %llu jumps of the counter, %llu frames lost, %llu stale, "
                "%llu off\n",
                (unsigned long long)jumps, (unsigned long long)lost, (unsigned long long)stale,
                (unsigned long long)off);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostBrokenStream,
    ::testing::Values(BrokenCase{ "SlowCallback", "1024", "", "15", 0 },
                      BrokenCase{ "StreamThreadHeld", "256", ",hold=96000:1280", nullptr, 0 },
                      BrokenCase{ "DeviceSilent", "256", ",stop=96000:2400", nullptr, 2400 }),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return info.param.name; });

// A run as a user starts it, without --tone, while the driver's stream
// thread is held up in the device for 1280 frames, longer than its render
// queue covers: the output the device played without the host's answer
// comes back wrong, and the run finds it on its own tone. A silent run
// through the same fault cannot see it, and says that it did not judge the
// outputs rather than calling them clean.
struct DefaultRunCase {
    const char* name;
    const char* output;  // --silent, or nullptr for the default
};

class HostDefaultRun : public ::testing::TestWithParam<DefaultRunCase> {};

TEST_P(HostDefaultRun, FindsOutputLostOnItsWayOrSaysItDidNotJudgeIt)
{
    const DefaultRunCase& c = GetParam();
    std::vector<std::string> args = { "run", "--dll", VirtualDllPath(), "--seconds", "4", "--buffer", "256" };
    if (c.output)
        args.push_back(c.output);
    HostRun run = RunHostTool(args, 120000,
                              { "KELVANE_VMIX=loopback=" + std::to_string(kLoopDelay) + ",hold=96000:1280" });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string& out = run.output;
    const size_t unjudged = out.find("could not judge: the outputs");
    if (!c.output) {
        EXPECT_GE(Number(ReportValue(out, "looped breaks ")), 1) << out;
        EXPECT_NE(ReportValue(out, "verdict "), "clean") << out;
        EXPECT_EQ(unjudged, std::string::npos) << out;
        EXPECT_EQ(ReportValue(out, "outputs "), "997 Hz tone at -12 dBFS on 2 outputs, a marker each second")
            << out;
    } else {
        EXPECT_EQ(ReportValue(out, "looped breaks "), "") << out;
        EXPECT_NE(out.find("could not judge: the outputs (looped audio) and the round trip: --silent "
                           "played nothing"),
                  std::string::npos)
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostDefaultRun,
                         ::testing::Values(DefaultRunCase{ "Tone", nullptr },
                                           DefaultRunCase{ "Silent", "--silent" }),
                         [](const ::testing::TestParamInfo<DefaultRunCase>& info) { return info.param.name; });

} // namespace

namespace {

// A host that opens the control panel while streaming: controlPanel, modal
// by default, returns when stop closes the panel, and the stream is not
// disturbed by it.
TEST(HostEndToEnd, ControlPanelDuringARunIsClosedByStop)
{
    // The run takes the driver's preferred size, at most this.
    constexpr long kPanelRunBuffer = 256;
    HostRun run = RunHostTool({ "run", "--dll", VirtualDllPath(), "--seconds", "1", "--panel",
                                "--no-probe" });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string panel = ReportValue(run.output, "control panel ");
    EXPECT_EQ(panel.rfind("controlPanel answered ASE_OK ", 0), 0u) << run.output;
    EXPECT_NE(panel.find("(closed by stop)"), std::string::npos) << run.output;
    EXPECT_GT(Number(ReportValue(run.output, "buffer switches ")), 48000 / kPanelRunBuffer / 2) << run.output;
}

} // namespace
