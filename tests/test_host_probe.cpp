// The host tool's round-trip probe on synthetic buffers: markers found at
// the loop's delay, inputs with signals of their own left out, and breaks
// in the looped audio counted where they happen.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/LoopProbe.h"
#include "host/SignalMeter.h"

namespace {

constexpr long kBuffer = 256;
constexpr double kRate = 48000.0;

struct ProbeCase {
    const char* name;
    long delay;          // loop delay in frames; -1: no loop at all
    long damagedBuffer;  // output buffer played inverted by the loop; -1: none
};

class HostLoopProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HostLoopProbe, FindsMarkersAndBreaks)
{
    const ProbeCase& c = GetParam();
    khost::LoopProbe probe;
    ASSERT_TRUE(probe.Setup(3, kBuffer, kRate, 1000.0, 0.25));
    khost::ToneGenerator tone;
    tone.Setup(1000.0, kRate, 0.25);

    // Input 0: a slow sine of its own; input 1: the loop; input 2: a saw
    // with an edge every 100 frames.
    std::vector<int32_t> played;  // every output frame so far
    std::vector<int32_t> in[3];
    for (auto& v : in)
        v.resize(kBuffer);
    const long buffers = long(3 * kRate / kBuffer);
    for (long b = 0; b < buffers; ++b) {
        const long long base = (long long)b * kBuffer;
        const long marker = probe.MarkerOffset(base);
        for (long i = 0; i < kBuffer; ++i) {
            double v = tone.Next() + (i == marker ? khost::LoopProbe::kMarkerLevel : 0.0);
            if (b == c.damagedBuffer)
                v = -v;
            played.push_back(int32_t(std::lrint(v * 2147483647.0)));
        }
        for (long i = 0; i < kBuffer; ++i) {
            const long long f = base + i;
            in[0][size_t(i)] = int32_t(0.3 * 2147483647.0 * std::sin(f * 0.001));
            in[1][size_t(i)] = c.delay >= 0 && f >= c.delay ? played[size_t(f - c.delay)] : 0;
            in[2][size_t(i)] = int32_t((f % 100) * 20000000);
        }
        const int32_t* samples[3] = { in[0].data(), in[1].data(), in[2].data() };
        probe.Scan(samples, base);
    }

    EXPECT_EQ(probe.MarkersSent(), 3);
    if (c.delay < 0) {
        EXPECT_EQ(probe.MarkersFound(), 0);
        EXPECT_EQ(probe.Breaks(), 0u);
        return;
    }
    EXPECT_EQ(probe.MarkersFound(), 3);
    EXPECT_EQ(probe.LatencyInput(), 1);
    EXPECT_EQ(probe.FirstLatency(), c.delay);
    EXPECT_EQ(probe.MinLatency(), c.delay);
    EXPECT_EQ(probe.MaxLatency(), c.delay);
    if (c.damagedBuffer < 0) {
        EXPECT_EQ(probe.Breaks(), 0u);
    } else {
        EXPECT_GE(probe.Breaks(), 1u);
        EXPECT_LE(probe.Breaks(), 3u);
        EXPECT_GE(probe.FirstBreakFrame(), c.damagedBuffer * kBuffer + c.delay);
        EXPECT_LE(probe.FirstBreakFrame(), (c.damagedBuffer + 1) * kBuffer + c.delay);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostLoopProbe,
    ::testing::Values(ProbeCase{ "NoLoop", -1, -1 }, ProbeCase{ "ShortLoop", 37, -1 },
                      ProbeCase{ "LongLoop", 1584, -1 }, ProbeCase{ "LoopAcrossBuffers", 300, -1 },
                      // Buffer 301 begins a third of the way into a tone cycle.
                      ProbeCase{ "DamagedBuffer", 1584, 301 }),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

} // namespace
