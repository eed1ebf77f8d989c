// The host tool's checks on synthetic buffers: the round-trip probe finds
// its markers at the loop's delay, leaves inputs with signals of their own
// out, and finds every stretch of damaged looped audio even when the loop is
// damaged from the start; it follows the sample position over skipped halves
// without a break, finds a stretch the device played silent as one break and
// tells the breaks a loss message can belong to from those none can; the
// device counter check finds every jump of the
// virtual mixer's frame counter with its size, and tells the jumps the
// sample position told from those it did not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "host/BreakLog.h"
#include "host/DeviceCounter.h"
#include "host/LoopProbe.h"
#include "host/SignalMeter.h"
#include "vmix/VirtualMixer.h"

namespace {

constexpr long kBuffer = 256;
constexpr double kRate = 48000.0;

// ------------------------------------------------------------ loop probe

struct ProbeCase {
    const char* name;
    long delay;          // loop delay in frames; -1: no loop at all
    long damagedBuffer;  // output buffer played inverted by the loop; -1: none
    long tornEvery;      // from buffer 0 on, every Nth output buffer's second half
                         // comes back from two buffers earlier; 0: none
};

class HostLoopProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HostLoopProbe, FindsMarkersAndBreaks)
{
    const ProbeCase& c = GetParam();
    khost::LoopProbe probe;
    khost::BreakLog log;
    ASSERT_TRUE(probe.Setup(3, kBuffer, kRate));
    ASSERT_TRUE(log.Setup(1000));
    khost::ToneGenerator tone;
    tone.Setup(1000.0, kRate, 0.25);

    // Input 0: a slow sine of its own; input 1: the loop; input 2: a saw
    // with an edge every 100 frames.
    std::vector<int32_t> played;  // every output frame so far
    std::vector<int32_t> looped;  // what the loop plays back, by output frame
    std::vector<int32_t> in[3];
    for (auto& v : in)
        v.resize(kBuffer);
    auto torn = [&](long b, long i) { return c.tornEvery && b % c.tornEvery == 0 && i >= kBuffer / 2; };
    const long buffers = long(3 * kRate / kBuffer);
    for (long b = 0; b < buffers; ++b) {
        const long long base = (long long)b * kBuffer;
        const long marker = probe.MarkerOffset(base);
        std::vector<int32_t> out(kBuffer);
        for (long i = 0; i < kBuffer; ++i) {
            const double v = tone.Next() + (i == marker ? khost::LoopProbe::kMarkerLevel : 0.0);
            out[size_t(i)] = int32_t(std::lrint(v * 2147483647.0));
            played.push_back(out[size_t(i)]);
            int32_t back = out[size_t(i)];
            if (b == c.damagedBuffer)
                back = -back;
            if (torn(b, i))
                back = b >= 2 ? played[size_t(base + i - 2 * kBuffer)] : 0;
            looped.push_back(back);
        }
        for (long i = 0; i < kBuffer; ++i) {
            const long long f = base + i;
            in[0][size_t(i)] = int32_t(0.3 * 2147483647.0 * std::sin(f * 0.001));
            in[1][size_t(i)] = c.delay >= 0 && f >= c.delay ? looped[size_t(f - c.delay)] : 0;
            in[2][size_t(i)] = int32_t((f % 100) * 20000000);
        }
        const int32_t* samples[3] = { in[0].data(), in[1].data(), in[2].data() };
        probe.Scan(samples, base, base, log);
        probe.Played(out.data(), base);
    }
    probe.Finish(log);

    EXPECT_EQ(probe.MarkersSent(), 3);
    if (c.delay < 0) {
        EXPECT_EQ(probe.MarkersFound(), 0);
        EXPECT_EQ(probe.Breaks(), 0u);
        EXPECT_EQ(probe.CheckedFrom(), -1);
        return;
    }
    // A marker in the torn half of a buffer never comes back.
    long long markers = 0, firstFound = -1;
    for (long long m = 24000; m < buffers * kBuffer; m += 48000) {
        if (torn(long(m / kBuffer), long(m % kBuffer)))
            continue;
        ++markers;
        if (firstFound < 0)
            firstFound = m;
    }
    EXPECT_EQ(probe.MarkersFound(), markers);
    EXPECT_EQ(probe.LatencyInput(), 1);
    EXPECT_EQ(probe.Carriers(), 1);
    EXPECT_EQ(probe.FirstLatency(), c.delay);
    EXPECT_EQ(probe.MinLatency(), c.delay);
    EXPECT_EQ(probe.MaxLatency(), c.delay);
    EXPECT_EQ(probe.LatencyChanges(), 0u);
    EXPECT_EQ(probe.Breaks(), log.Total());
    const long long firstEcho = firstFound + c.delay;
    EXPECT_GE(probe.CheckedFrom(), firstEcho - kBuffer);
    EXPECT_LE(probe.CheckedFrom(), firstEcho);
    if (c.damagedBuffer >= 0) {
        ASSERT_EQ(probe.Breaks(), 1u);
        // The inverted buffer is wrong from end to end (up to a sample at a
        // zero crossing).
        const khost::Break& b = log.Listed()[0];
        EXPECT_EQ(b.kind, khost::BreakKind::LoopWrong);
        EXPECT_NEAR(double(b.inputFrame), double(c.damagedBuffer * kBuffer + c.delay), 1.0);
        EXPECT_NEAR(double(b.frames), double(kBuffer), 2.0);
        EXPECT_EQ(probe.FirstBreakFrame(), b.inputFrame);
    } else if (c.tornEvery) {
        // Every torn half that comes back after the loop is checked is one
        // break of half a buffer, where it comes back.
        // (A frame at its edge may happen to match the tone as played.)
        const long long end = (long long)buffers * kBuffer;
        std::vector<std::pair<long long, long long>> expected;  // first frame, frames
        for (long b = 0; b < buffers; ++b) {
            const long long at = (long long)b * kBuffer + kBuffer / 2 + c.delay;
            const long long from = std::max(at, probe.CheckedFrom());
            const long long to = std::min(at + kBuffer / 2, end);
            if (b % c.tornEvery == 0 && to > from)
                expected.push_back({ from, to - from });
        }
        ASSERT_EQ(log.Listed().size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(double(log.Listed()[i].inputFrame), double(expected[i].first), 1.0) << "break " << i;
            EXPECT_NEAR(double(log.Listed()[i].frames), double(expected[i].second), 2.0) << "break " << i;
        }
    } else {
        EXPECT_EQ(probe.Breaks(), 0u);
        EXPECT_EQ(probe.WrongFrames(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostLoopProbe,
    // A loop brings an output buffer back no earlier than the next input
    // buffer, so every delay is more than a buffer but for its offset.
    ::testing::Values(ProbeCase{ "NoLoop", -1, -1, 0 }, ProbeCase{ "ShortLoop", 293, -1, 0 },
                      ProbeCase{ "LongLoop", 1584, -1, 0 }, ProbeCase{ "LoopAcrossBuffers", 300, -1, 0 },
                      // Buffer 301 begins a third of the way into a tone cycle.
                      ProbeCase{ "DamagedBuffer", 1584, 301, 0 },
                      // Damaged before the first marker and on: the probe
                      // must still find the loop and every break.
                      ProbeCase{ "DamagedFromTheStart", 1584, -1, 3 },
                      ProbeCase{ "DamagedFromTheStartShortLoop", 293, -1, 4 }),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

// A loop whose round trip changes once: every echo is found at its own
// round trip, the change is counted, and the audio between is one break.
TEST(HostLoopProbeShift, RoundTripChangeIsOneBreakAndOneChange)
{
    khost::LoopProbe probe;
    khost::BreakLog log;
    ASSERT_TRUE(probe.Setup(1, kBuffer, kRate));
    ASSERT_TRUE(log.Setup(100));
    khost::ToneGenerator tone;
    tone.Setup(1000.0, kRate, 0.25);
    std::vector<int32_t> played;
    std::vector<int32_t> in(kBuffer);
    const long long shiftAt = 60000;  // input frame where the delay drops
    for (long b = 0; b < long(4 * kRate / kBuffer); ++b) {
        const long long base = (long long)b * kBuffer;
        const long marker = probe.MarkerOffset(base);
        std::vector<int32_t> out(kBuffer);
        for (long i = 0; i < kBuffer; ++i) {
            out[size_t(i)] =
                int32_t(std::lrint((tone.Next() + (i == marker ? 0.5 : 0.0)) * 2147483647.0));
            played.push_back(out[size_t(i)]);
        }
        for (long i = 0; i < kBuffer; ++i) {
            const long long f = base + i;
            const long long delay = f < shiftAt ? 1512 : 1235;
            in[size_t(i)] = f >= delay ? played[size_t(f - delay)] : 0;
        }
        const int32_t* samples[1] = { in.data() };
        probe.Scan(samples, base, base, log);
        probe.Played(out.data(), base);
    }
    probe.Finish(log);
    EXPECT_EQ(probe.MarkersFound(), 4);
    EXPECT_EQ(probe.FirstLatency(), 1512);
    EXPECT_EQ(probe.LastLatency(), 1235);
    EXPECT_EQ(probe.LatencyChanges(), 1u);
    ASSERT_EQ(probe.Breaks(), 1u);
    EXPECT_EQ(log.Listed()[0].inputFrame, shiftAt);
    // Wrong from the shift to the echo of the next marker (72000 + 1235).
    EXPECT_NEAR(double(log.Listed()[0].frames), double(72000 + 1235 - shiftAt), 48.0);
}

// ------------------------------------------ loop probe over losses

// A driver that skips input halves moves the sample position on by the
// frames skipped and plays silence where no output was ever given; one whose
// render queue ran dry plays silence where the host's output was due.
struct LossCase {
    const char* name;
    long delay;        // the loop's round trip
    long skipAt;       // the switch before which halves are skipped; -1: none
    long skipHalves;
    std::vector<long long> gaps;      // positions where 100 frames of output play silent
    std::vector<long long> messages;  // frames at which a loss message arrives
    long long markers;                // markers sent
    std::vector<bool> told;           // per break found, in order
};

class HostLoopProbeLosses : public ::testing::TestWithParam<LossCase> {};

TEST_P(HostLoopProbeLosses, FollowsThePositionAndTellsToldBreaks)
{
    const LossCase& c = GetParam();
    const long kDelay = c.delay;
    constexpr long long kGap = 100;
    khost::LoopProbe probe;
    khost::BreakLog log;
    ASSERT_TRUE(probe.Setup(1, kBuffer, kRate));
    ASSERT_TRUE(log.Setup(100));
    khost::ToneGenerator tone;
    tone.Setup(1000.0, kRate, 0.25);
    const long switches = long(3 * kRate / kBuffer);
    const long long skipped = c.skipAt >= 0 ? (long long)c.skipHalves * kBuffer : 0;
    std::vector<int32_t> device(size_t(switches * kBuffer + skipped), 0);  // what the device played
    std::vector<int32_t> in(kBuffer), out(kBuffer);
    auto silenced = [&](long long p) {
        for (long long g : c.gaps)
            if (p >= g && p < g + kGap)
                return true;
        return false;
    };
    size_t told = 0;  // messages handed to the probe
    for (long b = 0; b < switches; ++b) {
        const long long input = (long long)b * kBuffer;
        const long long frame = input + (c.skipAt >= 0 && b >= c.skipAt ? skipped : 0);
        // Messages that arrived since the previous buffer.
        for (; told < c.messages.size() && c.messages[told] <= frame; ++told)
            probe.Told(c.messages[told], 1);
        for (long i = 0; i < kBuffer; ++i)
            in[size_t(i)] = frame + i >= kDelay ? device[size_t(frame + i - kDelay)] : 0;
        const int32_t* samples[1] = { in.data() };
        probe.Scan(samples, frame, input, log);
        const long marker = probe.MarkerOffset(frame);
        for (long i = 0; i < kBuffer; ++i) {
            out[size_t(i)] = int32_t(std::lrint((tone.Next() + (i == marker ? 0.5 : 0.0)) * 2147483647.0));
            device[size_t(frame + i)] = silenced(frame + i) ? 0 : out[size_t(i)];
        }
        probe.Played(out.data(), frame);
    }
    for (; told < c.messages.size(); ++told)
        probe.Told(c.messages[told], 1);
    probe.Finish(log);

    EXPECT_EQ(probe.MarkersSent(), c.markers);
    EXPECT_EQ(probe.MarkersFound(), c.markers);
    EXPECT_EQ(probe.FirstLatency(), kDelay);
    EXPECT_EQ(probe.LatencyChanges(), 0u);
    // The echoes of the skipped positions are silence, and not judged (those
    // that come back on inputs that were handed over: after the skip).
    EXPECT_EQ(probe.UnjudgedFrames(), std::min<long long>(skipped, kDelay));
    ASSERT_EQ(log.Listed().size(), c.told.size());
    EXPECT_EQ(probe.Breaks(), c.told.size());
    uint32_t toldBreaks = 0;
    for (size_t k = 0; k < c.told.size(); ++k) {
        const khost::Break& b = log.Listed()[k];
        // Where the silent output comes back, as an input frame.
        const long long at = c.gaps[k] + kDelay - (c.skipAt >= 0 && c.gaps[k] >= c.skipAt * kBuffer ? skipped : 0);
        EXPECT_EQ(b.kind, khost::BreakKind::LoopWrong);
        EXPECT_NEAR(double(b.inputFrame), double(at), 2.0) << "break " << k;
        EXPECT_NEAR(double(b.frames), double(kGap), 3.0) << "break " << k;
        EXPECT_EQ(b.told, c.told[k]) << "break " << k;
        toldBreaks += c.told[k] ? 1 : 0;
    }
    EXPECT_EQ(probe.ToldBreaks(), toldBreaks);
    EXPECT_LE(probe.WrongFrames(), (long long)c.gaps.size() * kGap);
}

// Markers at 24000, 72000 and 120000; the run's positions reach 143872 and
// beyond by what is skipped. The silent stretches below come back at
// 81584 and 91584; a break is told by a message from 2 x 1584 + 2 x 256 =
// 3680 frames before the buffer where it is first seen to its close.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostLoopProbeLosses,
    ::testing::Values(LossCase{ "SkipOneHalf", 1584, 300, 1, {}, {}, 3, {} },
                      LossCase{ "SkipFiveHalves", 1584, 300, 5, {}, {}, 3, {} },
                      // A loop shorter than the skip brings the skipped
                      // positions' silence back in the first buffer after it.
                      LossCase{ "SkipFiveHalvesShortLoop", 293, 300, 5, {}, {}, 3, {} },
                      // Halves 281 on: 71936 to 72191 hold the second marker,
                      // which is not sent; the third still is.
                      LossCase{ "SkipOverAMarker", 1584, 281, 1, {}, {}, 2, {} },
                      LossCase{ "SilentOutputUntold", 1584, -1, 0, { 80000 }, {}, 3, { false } },
                      // The driver's first wake after the loss, long before it
                      // comes round.
                      LossCase{ "SilentOutputToldBefore", 1584, -1, 0, { 80000 }, { 80128 }, 3, { true } },
                      LossCase{ "SilentOutputToldWhileOpen", 1584, -1, 0, { 80000 }, { 81664 }, 3, { true } },
                      LossCase{ "MessageTooEarly", 1584, -1, 0, { 80000 }, { 73728 }, 3, { false } },
                      // A message belongs to one break: the next needs its own.
                      LossCase{ "TwoBreaksOneMessage", 1584, -1, 0, { 80000, 90000 }, { 80128 }, 3, { true, false } },
                      LossCase{ "TwoBreaksTwoMessages", 1584, -1, 0, { 80000, 90000 }, { 80128, 90112 }, 3,
                                { true, true } },
                      // The second loss is told before the first comes round:
                      // each break takes its own message, in order.
                      LossCase{ "TwoBreaksToldBeforeEither", 1584, -1, 0, { 80000, 80512 }, { 80128, 80640 }, 3,
                                { true, true } },
                      // A capture skip and a silent stretch after it: both
                      // placed by the position.
                      LossCase{ "SkipThenSilentOutput", 1584, 200, 2, { 80000 }, { 51712, 80128 }, 3, { true } }),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// ------------------------------------------------------- device counter

constexpr long kInputs = 14;
constexpr long kLooped = 2;  // inputs 0 and 1 carry something else

// What the driver hands over for device frame `frame` on input c: the
// mixer's counter, sign inverted and a unit off as the conversions leave it.
int32_t Handed(long c, long long frame, int polarity)
{
    const int64_t device = vmix::CaptureSample(ULONG(c), uint32_t(frame));
    return int32_t(polarity < 0 ? -device - (frame & 1) : device + (frame % 3 == 0 ? 1 : 0));
}

struct CounterCase {
    const char* name;
    int polarity;
    // Device frame handed over at host frame `f` (buffer f / kBuffer) on
    // input c, or -1 for a sample that is not on the counter (0).
    std::function<long long(long long f, long c)> source;
    // The sample position's skip at a buffer (frames beyond one buffer).
    std::function<long long(long b)> positionSkip;
    double gapFrames;  // the host's clock before buffer 10, in frames (0: punctual)
    bool followed;
    uint64_t breaks, lost, stale, off, toldBreaks, untoldLost, uncertain;
};

class HostDeviceCounter : public ::testing::TestWithParam<CounterCase> {};

TEST_P(HostDeviceCounter, FindsEveryJumpWithItsSize)
{
    const CounterCase& c = GetParam();
    khost::DeviceCounter counter;
    khost::BreakLog log;
    ASSERT_TRUE(counter.Setup(kInputs, kBuffer));
    ASSERT_TRUE(log.Setup(100));
    khost::ToneGenerator tone;
    tone.Setup(1000.0, kRate, 0.25);
    std::vector<std::vector<int32_t>> in(kInputs, std::vector<int32_t>(kBuffer));
    std::vector<const int32_t*> samples(kInputs);
    for (long b = 0; b < 40; ++b) {
        const long long base = (long long)b * kBuffer;
        for (long i = 0; i < kBuffer; ++i) {
            const int32_t t = int32_t(std::lrint(tone.Next() * 2147483647.0));
            for (long ch = 0; ch < kInputs; ++ch) {
                const long long d = ch < kLooped ? -2 : c.source(base + i, ch);
                in[size_t(ch)][size_t(i)] = d == -2 ? t : d < 0 ? 0 : Handed(ch, d, c.polarity);
            }
        }
        for (long ch = 0; ch < kInputs; ++ch)
            samples[size_t(ch)] = in[size_t(ch)].data();
        counter.Scan(samples.data(), base, b == 0 ? -1 : c.positionSkip(b),
                     b == 10 ? c.gapFrames : double(kBuffer), log);
    }
    counter.Finish(log);
    ASSERT_EQ(counter.Followed(), c.followed);
    if (!c.followed)
        return;
    EXPECT_EQ(counter.FirstInput(), kLooped);
    EXPECT_EQ(counter.LastInput(), kInputs - 1);
    EXPECT_EQ(counter.InputCount(), kInputs - kLooped);
    EXPECT_EQ(counter.FollowedFrom(), 0);
    EXPECT_EQ(counter.Breaks(), c.breaks);
    EXPECT_EQ(counter.LostFrames(), c.lost);
    EXPECT_EQ(counter.StaleFrames(), c.stale);
    EXPECT_EQ(counter.OffFrames(), c.off);
    EXPECT_EQ(counter.ToldBreaks(), c.toldBreaks);
    EXPECT_EQ(counter.UntoldLostFrames(), c.untoldLost);
    EXPECT_EQ(counter.UncertainBreaks(), c.uncertain);
    EXPECT_EQ(log.Total(), c.breaks + (c.off ? 1 : 0));
    size_t told = 0;
    for (const khost::Break& b : log.Listed())
        told += b.told ? 1 : 0;
    EXPECT_EQ(told, c.toldBreaks) << "the breaks listed as told";
}

long long Straight(long long f, long)
{
    return 1000 + f;
}
long long NoSkip(long)
{
    return 0;
}
// 512 frames missing from buffer 10 on.
long long Skip512(long long f, long)
{
    return 1000 + f + (f >= 10 * kBuffer ? 512 : 0);
}
long long Told512(long b)
{
    return b == 10 ? 512 : 0;
}
long long Told70000(long b)
{
    return b == 10 ? 70000 : 0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostDeviceCounter,
    ::testing::Values(
        CounterCase{ "CleanInverted", -1, Straight, NoSkip, 0, true, 0, 0, 0, 0, 0, 0, 0 },
        CounterCase{ "CleanPlainSign", 1, Straight, NoSkip, 0, true, 0, 0, 0, 0, 0, 0, 0 },
        CounterCase{ "SkipTold", -1, Skip512, Told512, 0, true, 1, 512, 0, 0, 1, 0, 0 },
        CounterCase{ "SkipNotTold", -1, Skip512, NoSkip, 0, true, 1, 512, 0, 0, 0, 512, 0 },
        // A position that jumps by another amount does not tell this loss.
        CounterCase{ "SkipToldWrongly", -1, Skip512, [](long b) { return b == 10 ? 256LL : 0LL; },
                     0, true, 1, 512, 0, 0, 0, 512, 0 },
        // 40 frames missing inside buffer 10: the position cannot tell it.
        CounterCase{ "SkipInsideBuffer", -1,
                     [](long long f, long) { return 1000 + f + (f >= 10 * kBuffer + 100 ? 40 : 0); },
                     NoSkip, 0, true, 1, 40, 0, 0, 0, 40, 0 },
        // Buffer 10's second part read from the looped buffer's other half
        // (two buffers old): a jump back, stale frames, a jump ahead, and the
        // frames it should have held lost.
        CounterCase{ "TornHalf", -1,
                     [](long long f, long) {
                         return 1000 + f - (f >= 10 * kBuffer + 100 && f < 11 * kBuffer ? 512 : 0);
                     },
                     NoSkip, 0, true, 2, 156, 156, 0, 0, 156, 0 },
        // The same in the very first buffer: the counter is still recognised.
        CounterCase{ "TornFirstBuffer", -1,
                     [](long long f, long) { return 1000 + f - (f >= 200 && f < kBuffer ? 512 : 0); },
                     NoSkip, 0, true, 2, 56, 56, 0, 0, 56, 0 },
        // One input silent for 10 frames: the frames are off, nothing lost.
        CounterCase{ "OneInputOff", -1,
                     [](long long f, long c) {
                         return c == 5 && f >= 10 * kBuffer + 50 && f < 10 * kBuffer + 60 ? -1 : 1000 + f;
                     },
                     NoSkip, 0, true, 0, 0, 0, 10, 0, 0, 0 },
        // Every input silent for 10 frames in place of theirs.
        CounterCase{ "AllInputsOff", -1,
                     [](long long f, long) {
                         return f >= 10 * kBuffer + 50 && f < 10 * kBuffer + 60 ? -1 : 1000 + f;
                     },
                     NoSkip, 0, true, 0, 0, 0, 10, 0, 0, 0 },
        // More than the counter's period lost in one wait: told exactly by
        // the position, or sized from the clock and said to be uncertain.
        CounterCase{ "LongWaitTold", -1,
                     [](long long f, long) { return 1000 + f + (f >= 10 * kBuffer ? 70000 : 0); },
                     Told70000, 70256, true, 1, 70000, 0, 0, 1, 0, 0 },
        CounterCase{ "LongWaitFromTheClock", -1,
                     [](long long f, long) { return 1000 + f + (f >= 10 * kBuffer ? 70000 : 0); },
                     NoSkip, 70256, true, 1, 70000, 0, 0, 0, 70000, 1 },
        // Lost in the run's first switches, while the position stood at 0:
        // told when the first position that counts is ahead by as much.
        CounterCase{ "SkipBeforeThePositionCountsTold", -1,
                     [](long long f, long) { return 1000 + f + (f >= kBuffer ? 512 : 0); },
                     [](long b) { return b < 3 ? khost::DeviceCounter::kNotCountingYet : b == 3 ? 512LL : 0LL; },
                     0, true, 1, 512, 0, 0, 1, 0, 0 },
        CounterCase{ "SkipBeforeThePositionCountsNotTold", -1,
                     [](long long f, long) { return 1000 + f + (f >= kBuffer ? 512 : 0); },
                     [](long b) { return b < 3 ? khost::DeviceCounter::kNotCountingYet : 0LL; },
                     0, true, 1, 512, 0, 0, 0, 512, 0 },
        // No input carries the counter: nothing is followed.
        CounterCase{ "NoCounter", -1, [](long long, long) { return -1LL; }, NoSkip, 0, false, 0, 0,
                     0, 0, 0, 0, 0 }),
    [](const ::testing::TestParamInfo<CounterCase>& info) { return info.param.name; });

} // namespace
