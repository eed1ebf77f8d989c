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

constexpr long kBuffer = 256;
constexpr long kLoopDelay = 48;      // frames, given to the mixer
constexpr long kPacketFrames = 256;  // the driver's stream packets
// The driver's own round trip: the render ring queues four packets ahead of
// the device, a captured packet reaches the host one packet after the
// device filled it, and the host's half waits one buffer for its switch.
constexpr long kDriverPath = 4 * kPacketFrames + kPacketFrames + kBuffer;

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

TEST(HostEndToEnd, RegisteredDriverStreamsThroughTheRegistryWithLoopback)
{
    RegistrationCleanup cleanup{ VirtualDllPath() };
    HostRun reg = RunProgram(Regsvr32(), { "/s", VirtualDllPath() });
    ASSERT_EQ(reg.exitCode, 0) << reg.output;

    const std::string wavPath = TempPath("kelvane-host-e2e.wav");
    DeleteFileA(wavPath.c_str());
    HostRun run = RunHostTool({ "run", "--seconds", "4", "--buffer", std::to_string(kBuffer),
                                "--tone", "1000", "--record", wavPath },
                              120000, { "KELVANE_VMIX=loopback=" + std::to_string(kLoopDelay) });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string& out = run.output;
    EXPECT_NE(out.find("Driver Kelvane Pro ASIO Driver: Kelvane Pro ASIO\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Streaming 14 inputs, 2 outputs at 48000 Hz, buffer 256 frames"),
              std::string::npos)
        << out;

    // Switches follow the clock (the mixer keeps real time), none lost.
    const long switches = Number(ReportValue(out, "buffer switches "));
    const double expected = std::atof(ReportValue(out, "expected switches ").c_str());
    EXPECT_GT(switches, 3 * 48000 / kBuffer) << out;
    EXPECT_NEAR(double(switches), expected, 4.0 + expected * 0.05) << out;
    EXPECT_EQ(Number(ReportValue(out, "drop-outs ")), 0) << out;
    EXPECT_EQ(ReportValue(out, "callbacks "),
              std::to_string(switches) + " time-info, 0 plain, time-info flags 0x7");
    EXPECT_EQ(ReportValue(out, "reported latency "), "input 256 + output 512 = 768 frames (16.00 ms)");

    // The round trip: the mixer's delay plus the driver's path, within one
    // packet; every marker came back.
    const std::string roundTrip = ReportValue(out, "round-trip latency ");
    const long measured = Number(roundTrip);
    EXPECT_NEAR(double(measured), double(kDriverPath + kLoopDelay), double(kPacketFrames)) << out;
    EXPECT_NE(roundTrip.find("measured on input 0; 4 of 4 markers came back"), std::string::npos)
        << roundTrip;

    // The recording: 14 channels of every buffer. Inputs 8 to 13 carry the
    // mixer's own signal (its channel and frame count, sign inverted at the
    // device boundary), frame after frame with no gap; inputs 0 and 1 the
    // looped tone.
    WavFile wav = ReadWav(wavPath);
    ASSERT_TRUE(wav.valid) << wav.error;
    EXPECT_EQ(wav.formatTag, 0xFFFEu);
    EXPECT_TRUE(wav.pcmSubformat);
    EXPECT_EQ(wav.channels, 14u);
    EXPECT_EQ(wav.sampleRate, 48000u);
    EXPECT_EQ(wav.bitsPerSample, 32u);
    const size_t frames = wav.samples.size() / 14;
    EXPECT_EQ(frames, size_t(switches) * kBuffer);
    ASSERT_GT(frames, 1000u);
    // The device's samples have a zero low byte; the float conversions on
    // the way to the host may leave the negated value one step off.
    auto deviceSample = [&](size_t frame, unsigned channel) {
        return (-int64_t(wav.samples[frame * 14 + channel]) + 128) & ~int64_t(255);
    };
    const uint32_t first = vmix::CaptureSampleFrame(int32_t(deviceSample(0, 13)));
    size_t mismatches = 0;
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned c = 8; c < 14; ++c) {
            const int64_t want = vmix::CaptureSample(c, uint32_t(first + f));
            if (deviceSample(f, c) != want && mismatches++ < 5)
                ADD_FAILURE() << "frame " << f << " input " << c << ": " << deviceSample(f, c)
                              << ", mixer played " << want;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_NE(ReportValue(out, "0   Left ").rfind("-6.0", 0), std::string::npos) << out;
    DeleteFileA(wavPath.c_str());
}

} // namespace
