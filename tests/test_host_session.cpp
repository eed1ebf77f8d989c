// The host tool's streaming session against a driver of known behaviour:
// the report's figures, the round-trip measurement, the recording, and the
// failures it must notice (lost time, a stalled stream).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

#include "tests/TestSupport.h"
#include "tests/test_host_support.h"

using namespace kelvane_test;

namespace {

const char* const kFakeClsid = "{5A1C0D3E-7B2F-4E8A-9C61-0F3D2B4A6E71}";
constexpr long kFakeLoopDelay = 37;  // frames, see fake_asio_driver.cpp

std::string FakeDll()
{
    return BuildDir() + "tests\\fake-asio.dll";
}

std::vector<std::string> FakeRun(std::vector<std::string> extra)
{
    std::vector<std::string> args = { "run", "--dll", FakeDll(), "--clsid", kFakeClsid };
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

long Number(const std::string& output, const std::string& key)
{
    const std::string v = ReportValue(output, key);
    return v.empty() ? -1 : std::atol(v.c_str());
}

std::string TempPath(const char* name)
{
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + name;
}

TEST(HostSession, ReportsSwitchesLatencyAndRecordsEveryInput)
{
    const std::string wavPath = TempPath("kelvane-host-session.wav");
    DeleteFileA(wavPath.c_str());
    HostRun run = RunHostTool(FakeRun({ "--seconds", "3", "--buffer", "256", "--tone", "1000",
                                        "--record", wavPath }));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // Switch count against the clock: the fake keeps real time, so the count
    // follows the elapsed time (generous bounds: the machine may be busy).
    const long switches = Number(run.output, "buffer switches ");
    const double expected = std::atof(ReportValue(run.output, "expected switches ").c_str());
    EXPECT_GT(switches, 3 * 187 / 2) << run.output;
    EXPECT_NEAR(double(switches), expected, 4.0 + expected * 0.05) << run.output;
    EXPECT_EQ(Number(run.output, "drop-outs "), 0) << run.output;
    EXPECT_EQ(ReportValue(run.output, "verdict "), "clean") << run.output;
    EXPECT_EQ(ReportValue(run.output, "reported latency "),
              "input 256 + output 256 = 512 frames (10.67 ms)");

    // The loop returns a buffer's output on the next input buffer, delayed.
    const std::string roundTrip = ReportValue(run.output, "round-trip latency ");
    EXPECT_EQ(roundTrip.rfind(std::to_string(256 + kFakeLoopDelay) + " frames", 0), 0u)
        << run.output;
    EXPECT_NE(roundTrip.find("measured on input 0"), std::string::npos) << roundTrip;
    EXPECT_NE(roundTrip.find(std::to_string(256 + kFakeLoopDelay) + " to " +
                             std::to_string(256 + kFakeLoopDelay) + " frames"),
              std::string::npos)
        << roundTrip;

    // The recording: every input, every buffer, in order.
    WavFile wav = ReadWav(wavPath);
    ASSERT_TRUE(wav.valid) << wav.error;
    EXPECT_EQ(wav.formatTag, 0xFFFEu);
    EXPECT_TRUE(wav.pcmSubformat);
    EXPECT_EQ(wav.channels, 4u);
    EXPECT_EQ(wav.sampleRate, 48000u);
    EXPECT_EQ(wav.bitsPerSample, 32u);
    const size_t frames = wav.samples.size() / 4;
    EXPECT_EQ(frames, size_t(switches) * 256);
    ASSERT_GT(frames, 48000u);
    for (size_t f : { size_t(0), size_t(1), size_t(255), size_t(256), size_t(40000), frames - 1 }) {
        EXPECT_EQ(uint32_t(wav.samples[f * 4 + 1]), uint32_t(f) * 0x01000193u) << "frame " << f;
        EXPECT_EQ(wav.samples[f * 4 + 2], 0x01000000) << "frame " << f;
    }
    // The first marker, played at output frame 24000, is on input 0 (output 0
    // looped) 293 frames later, above the -12 dBFS tone around it.
    const size_t echo = 24000 + 256 + kFakeLoopDelay;
    EXPECT_GT(wav.samples[echo * 4], 0x30000000) << "marker echo";
    EXPECT_LT(std::abs(double(wav.samples[(echo - 2) * 4])), 0x20000000);
    // The tone: the -12 dBFS sine keeps within its level on the loop input.
    EXPECT_NE(run.output.find("1000 Hz tone at -12 dBFS on 2 outputs"), std::string::npos);
    DeleteFileA(wavPath.c_str());
}

TEST(HostSession, PlainBufferSwitchModeAndNoMarkers)
{
    HostRun run = RunHostTool(FakeRun({ "--seconds", "1", "--no-time-info", "--no-probe" }));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string callbacks = ReportValue(run.output, "callbacks ");
    EXPECT_EQ(callbacks.rfind("0 time-info, ", 0), 0u) << callbacks;
    EXPECT_EQ(ReportValue(run.output, "round-trip latency "), "");
    EXPECT_EQ(Number(run.output, "drop-outs "), 0) << run.output;
}

// A callback four times slower than the buffer: the device loses time,
// which the host must report as drop-outs even though the driver's sample
// position moves on evenly.
TEST(HostSession, SlowCallbackShowsAsDropOuts)
{
    HostRun run = RunHostTool(FakeRun({ "--seconds", "2", "--buffer", "256", "--slow-callback", "20" }));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_GT(Number(run.output, "drop-outs "), 0) << run.output;
    EXPECT_NE(run.output.find("gaps against the clock"), std::string::npos) << run.output;
    EXPECT_EQ(ReportValue(run.output, "verdict ").rfind("broken: ", 0), 0u) << run.output;
}

// A buffer that goes round the loop damaged (here: inverted) is a break in
// the audio that the host finds on the loop input, frame for frame: one
// break where the buffer comes back, as long as the buffer, and a broken
// verdict. The fake plays no device counter, and the report says so.
TEST(HostSession, BreakInTheLoopedAudioIsFoundWithItsPlaceAndSize)
{
    // Output buffer 301 starts a third of the way into a tone cycle.
    HostRun run = RunHostTool(FakeRun({ "--seconds", "2", "--buffer", "256", "--tone", "1000" }),
                              120000, { "KELVANE_FAKE_ASIO_BREAK=301" });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Number(run.output, "drop-outs "), 1) << run.output;
    EXPECT_EQ(ReportValue(run.output, "verdict "), "broken: 1 breaks in the looped audio the driver did not tell")
        << run.output;
    EXPECT_EQ(ReportValue(run.output, "looped breaks "), "1 found, 0 told by a message") << run.output;
    const long echo = 301 * 256 + 256 + kFakeLoopDelay;
    EXPECT_EQ(Number(run.output, "first loop break    at input frame "), echo) << run.output;
    EXPECT_NE(run.output.find("input frame " + std::to_string(echo) +
                              "      looped audio wrong for 256 frames, not told"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("could not judge: the device's frames: no input carries the "
                              "virtual mixer's frame counter"),
              std::string::npos)
        << run.output;
}

// Losses the fake makes at switch 301: a skipped input half (the position
// jumps by a buffer; the looped echo of the skipped positions is silence
// and no break), output played silent (a break in the looped audio, told
// when a resync request came with it), and output of three halves before
// played again. A run without --tone finds them on its own tone, which
// repeats itself nowhere near three halves; a 1 kHz tone repeats itself
// every 48 frames and would hide the stale half.
struct LossCase {
    const char* name;
    std::vector<std::string> signal;  // what the outputs play
    std::vector<std::string> env;
    const char* looped;          // in the report's "looped audio" line
    const char* loopedBreaks;    // the report's "looped breaks" line
    const char* positionJumps;   // the start of its "position jumps" line
    const char* verdict;
};

const std::vector<std::string> kTone1k = { "--tone", "1000" };

class HostSessionLosses : public ::testing::TestWithParam<LossCase> {};

TEST_P(HostSessionLosses, LoopBreaksAreTheRenderLossesAndToldWhenAMessageCame)
{
    const LossCase& c = GetParam();
    std::vector<std::string> args = { "--seconds", "2", "--buffer", "256" };
    args.insert(args.end(), c.signal.begin(), c.signal.end());
    HostRun run = RunHostTool(FakeRun(args), 120000, c.env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(ReportValue(run.output, "looped audio ").find(c.looped), std::string::npos) << run.output;
    EXPECT_EQ(ReportValue(run.output, "looped breaks "), c.loopedBreaks) << run.output;
    EXPECT_EQ(ReportValue(run.output, "position jumps ").rfind(c.positionJumps, 0), 0u) << run.output;
    EXPECT_EQ(ReportValue(run.output, "verdict "), c.verdict) << run.output;
    // The round trip holds over the loss.
    EXPECT_EQ(ReportValue(run.output, "round-trip changes ").rfind("0 ", 0), 0u) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSessionLosses,
    ::testing::Values(
        LossCase{ "SkippedHalfTold", kTone1k, { "KELVANE_FAKE_ASIO_SKIP=301", "KELVANE_FAKE_ASIO_TELL=1" },
                  ": 0 breaks, 0 frames wrong, 256 not judged (looped from skipped positions)",
                  "0 found, 0 told by a message", "1 ahead (256 frames)", "every loss told" },
        LossCase{ "SilentOutputTold", kTone1k, { "KELVANE_FAKE_ASIO_DRY=301", "KELVANE_FAKE_ASIO_TELL=1" },
                  ": 1 breaks", "1 found, 1 told by a message", "0 ahead", "every loss told" },
        LossCase{ "SilentOutputUntold", kTone1k, { "KELVANE_FAKE_ASIO_DRY=301" }, ": 1 breaks",
                  "1 found, 0 told by a message", "0 ahead",
                  "broken: 1 breaks in the looped audio the driver did not tell" },
        LossCase{ "DefaultToneSilentOutputUntold", {}, { "KELVANE_FAKE_ASIO_DRY=301" }, ": 1 breaks",
                  "1 found, 0 told by a message", "0 ahead",
                  "broken: 1 breaks in the looped audio the driver did not tell" },
        LossCase{ "DefaultToneStaleOutputTold", {}, { "KELVANE_FAKE_ASIO_STALE=301", "KELVANE_FAKE_ASIO_TELL=1" },
                  ": 1 breaks", "1 found, 1 told by a message", "0 ahead", "every loss told" },
        LossCase{ "DefaultToneStaleOutputUntold", {}, { "KELVANE_FAKE_ASIO_STALE=301" }, ": 1 breaks",
                  "1 found, 0 told by a message", "0 ahead",
                  "broken: 1 breaks in the looped audio the driver did not tell" }),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// Runs whose outputs cannot be judged say so, and why, even with output
// lost on the way: nothing played, no marker to line the loop up by, a run
// over before the first marker.
struct UnjudgedCase {
    const char* name;
    std::vector<std::string> args;
    const char* why;      // the "could not judge: the outputs" line's reason
    const char* outputs;  // the report's "outputs" line
};

class HostSessionUnjudged : public ::testing::TestWithParam<UnjudgedCase> {};

TEST_P(HostSessionUnjudged, ReportSaysTheOutputsWereNotJudged)
{
    const UnjudgedCase& c = GetParam();
    std::vector<std::string> args = { "--buffer", "256" };
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostRun run = RunHostTool(FakeRun(args), 120000, { "KELVANE_FAKE_ASIO_DRY=20" });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("could not judge: the outputs (looped audio) and the round trip: ") +
                              c.why),
              std::string::npos)
        << run.output;
    EXPECT_EQ(ReportValue(run.output, "outputs "), c.outputs) << run.output;
    EXPECT_EQ(ReportValue(run.output, "looped audio "), "") << run.output;
    const std::string roundTrip = ReportValue(run.output, "round-trip latency ");
    EXPECT_TRUE(roundTrip.empty() || roundTrip.rfind("not measured: ", 0) == 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSessionUnjudged,
    ::testing::Values(UnjudgedCase{ "Silent", { "--seconds", "1", "--silent" }, "--silent played nothing",
                                    "silent on 2 outputs" },
                      UnjudgedCase{ "NoMarker", { "--seconds", "1", "--no-probe" },
                                    "--no-probe played no round-trip marker",
                                    "997 Hz tone at -12 dBFS on 2 outputs" },
                      UnjudgedCase{ "OverBeforeTheFirstMarker", { "--seconds", "0.3" },
                                    "the run ended before the first marker",
                                    "997 Hz tone at -12 dBFS on 2 outputs, a marker each second" }),
    [](const ::testing::TestParamInfo<UnjudgedCase>& info) { return info.param.name; });

// A silent run plays nothing at all: no tone and no marker come back.
TEST(HostSession, SilentRunPlaysNothing)
{
    HostRun run = RunHostTool(FakeRun({ "--seconds", "1", "--buffer", "256", "--silent" }));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ReportValue(run.output, "0   Fake In0 "), "-inf    -inf") << run.output;
}

TEST(HostSession, StalledStreamEndsTheRunWithExitCode5)
{
    HostRun run = RunHostTool(FakeRun({ "--seconds", "30" }), 120000,
                              { "KELVANE_FAKE_ASIO_STALL=50" });
    EXPECT_EQ(run.exitCode, 5) << run.output;
    EXPECT_NE(run.output.find("the stream stalled"), std::string::npos) << run.output;
    EXPECT_EQ(Number(run.output, "buffer switches "), 50) << run.output;
}

TEST(HostSession, RecordingToAnUnwritablePathFailsBeforeStreaming)
{
    HostRun run = RunHostTool(FakeRun({ "--record", "C:\\no\\such\\folder\\x.wav" }));
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("cannot create C:\\no\\such\\folder\\x.wav"), std::string::npos);
    EXPECT_EQ(run.output.find("Streaming"), std::string::npos);
}

} // namespace
