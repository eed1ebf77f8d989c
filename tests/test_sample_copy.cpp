// The per-packet sample copies: every sample crosses as its exact negation
// (-2^31 as 2^31 - 1), into the requested slots only, within the frames
// asked for and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "stream/SampleCopy.h"

namespace {

constexpr INT32 kUntouched = 0x5A5A5A5A;
constexpr size_t kGuard = 5; // marker samples on each side of what a copy may write

// Values that a sign inversion gets wrong in one way or another, then a
// run of distinct 24-bit samples (low byte zero).
INT32 Sample(size_t i)
{
    static const INT32 kSpecial[] = {0x40000000, INT_MIN, INT_MAX, -0x40000000, 0, 1, -1,
                                     0x00123400, static_cast<INT32>(0xFFEDCC00)};
    constexpr size_t kSpecialCount = sizeof(kSpecial) / sizeof(kSpecial[0]);
    if (i % 7 < 2)
        return kSpecial[(i / 7 * 2 + i % 7) % kSpecialCount];
    return static_cast<INT32>((static_cast<uint32_t>(i) * 2654435761u) & 0xFFFFFF00u);
}

// Samples that end where an inaccessible page begins: a copy that reads or
// writes one sample past them faults.
class CGuardedSamples {
public:
    explicit CGuardedSamples(size_t count)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const size_t page = info.dwPageSize;
        const size_t bytes = (count * sizeof(INT32) + page - 1) / page * page;
        m_base = static_cast<BYTE*>(VirtualAlloc(nullptr, bytes + page, MEM_COMMIT | MEM_RESERVE,
                                                 PAGE_READWRITE));
        DWORD old = 0;
        if (m_base && VirtualProtect(m_base + bytes, page, PAGE_NOACCESS, &old))
            m_samples = reinterpret_cast<INT32*>(m_base + bytes) - count;
    }
    ~CGuardedSamples()
    {
        if (m_base)
            VirtualFree(m_base, 0, MEM_RELEASE);
    }
    CGuardedSamples(const CGuardedSamples&) = delete;
    CGuardedSamples& operator=(const CGuardedSamples&) = delete;
    INT32* data() const { return m_samples; }

private:
    BYTE* m_base = nullptr;
    INT32* m_samples = nullptr;
};

TEST(SampleCopy, NegationIsExactAndSaturatesOnlyTheSmallest)
{
    const struct {
        INT32 in, out;
    } cases[] = {
        {0x40000000, -0x40000000}, {-0x40000000, 0x40000000}, {INT_MIN, INT_MAX},
        {INT_MAX, -INT_MAX},       {INT_MIN + 1, INT_MAX},    {0, 0},
        {1, -1},                   {-1, 1},                   {0x00123400, -0x00123400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NegateSample(c.in), c.out) << std::hex << c.in;
        // The same value through the four-lane paths of both directions.
        INT32 packet[4 * 2] = {};
        for (int f = 0; f < 4; ++f)
            packet[2 * f] = packet[2 * f + 1] = c.in;
        INT32 left[4] = {}, right[4] = {};
        CCaptureCopy capture;
        const CaptureRoute in[] = {{left, 0}, {right, 1}};
        ASSERT_TRUE(capture.Init(2, in, 2));
        capture.Copy(packet, 4, 0);
        CRenderCopy render;
        const RenderRoute out[] = {{left, 0}, {right, 1}};
        ASSERT_TRUE(render.Init(2, out, 2));
        INT32 played[4 * 2] = {};
        render.Copy(played, 4, 0);
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(left[f], c.out);
            EXPECT_EQ(right[f], c.out);
            EXPECT_EQ(played[2 * f], NegateSample(c.out));
            EXPECT_EQ(played[2 * f + 1], NegateSample(c.out));
        }
    }
}

// A route list: the requested channels, in the order given (duplicates
// allowed: two slots may take the same channel).
struct CaptureCase {
    ULONG channels;
    std::vector<ULONG> requested;
    ULONG frames;
    size_t at;
};

class CaptureCopy : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureCopy, DeinterleavesNegatedIntoTheRequestedSlotsOnly)
{
    const CaptureCase& c = GetParam();
    const size_t samples = static_cast<size_t>(c.frames) * c.channels;
    CGuardedSamples guarded(samples);
    ASSERT_NE(guarded.data(), nullptr);
    INT32* packet = guarded.data();
    for (size_t i = 0; i < samples; ++i)
        packet[i] = Sample(i);

    // One buffer per route, plus one that no route names.
    const size_t length = kGuard + c.at + c.frames + kGuard;
    std::vector<std::vector<INT32>> buffers(c.requested.size() + 1,
                                            std::vector<INT32>(length, kUntouched));
    std::vector<CaptureRoute> routes;
    for (size_t r = 0; r < c.requested.size(); ++r)
        routes.push_back({buffers[r].data() + kGuard, c.requested[r]});

    // Both vector widths (the same one twice where the machine has no AVX2).
    for (CopyWidth width : {CopyWidth::Widest, CopyWidth::Sse2}) {
        SCOPED_TRACE(width == CopyWidth::Widest ? "widest" : "SSE2");
        for (std::vector<INT32>& buffer : buffers)
            std::fill(buffer.begin(), buffer.end(), kUntouched);
        CCaptureCopy copy;
        ASSERT_TRUE(copy.Init(c.channels, routes.data(), static_cast<ULONG>(routes.size()), width));
        copy.Copy(packet, c.frames, c.at);

        for (size_t r = 0; r <= c.requested.size(); ++r) {
            SCOPED_TRACE(r);
            for (size_t i = 0; i < length; ++i) {
                INT32 want = kUntouched;
                if (r < c.requested.size() && i >= kGuard + c.at && i < kGuard + c.at + c.frames)
                    want = NegateSample(packet[(i - kGuard - c.at) * c.channels + c.requested[r]]);
                ASSERT_EQ(buffers[r][i], want) << "sample " << i;
            }
        }
    }
}

// The values a vector negation can get wrong, at every frame and channel of
// the vector blocks (of 4 and of 8 frames) and of the frames after them:
// value k of the list at sample i when i % 5 == k, so that over 5 frames
// every channel holds each one, whatever the frame's width.
TEST(SampleCopy, EdgeValuesAtEveryPositionOfABlock)
{
    const INT32 kEdges[] = {INT_MIN, INT_MAX, 0, -1, 1};
    const ULONG kWidths[] = {14, 4, 2, 5, 16};
    const ULONG kFrames[] = {1, 3, 4, 7, 8, 9, 12, 13, 15, 16, 17, 23, 24, 31, 40, 45};
    for (ULONG channels : kWidths) {
        for (ULONG frames : kFrames) {
            for (CopyWidth width : {CopyWidth::Widest, CopyWidth::Sse2}) {
                SCOPED_TRACE(::testing::Message() << channels << " channels, " << frames << " frames, "
                                                  << (width == CopyWidth::Widest ? "widest" : "SSE2"));
                std::vector<INT32> packet(static_cast<size_t>(frames) * channels);
                for (size_t i = 0; i < packet.size(); ++i)
                    packet[i] = kEdges[i % 5];
                std::vector<std::vector<INT32>> inputs(channels, std::vector<INT32>(frames + 1, kUntouched));
                std::vector<CaptureRoute> routes;
                for (ULONG c = 0; c < channels; ++c)
                    routes.push_back({inputs[c].data(), c});
                CCaptureCopy copy;
                ASSERT_TRUE(copy.Init(channels, routes.data(), channels, width));
                copy.Copy(packet.data(), frames, 0);
                for (ULONG c = 0; c < channels; ++c) {
                    for (ULONG f = 0; f < frames; ++f)
                        ASSERT_EQ(inputs[c][f], NegateSample(packet[f * channels + c]))
                            << "channel " << c << ", frame " << f;
                    ASSERT_EQ(inputs[c][frames], kUntouched) << "channel " << c;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CaptureCopy,
    ::testing::Values(
        // the mixer: every input, in order and scrambled with a duplicate
        CaptureCase{14, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 256, 0},
        CaptureCase{14, {13, 0, 5, 5, 11, 12}, 256, 64},
        CaptureCase{14, {10, 11, 12, 13}, 64, 0},   // only the overlapping block
        CaptureCase{14, {3}, 7, 3},                 // short and unaligned
        CaptureCase{14, {}, 256, 0},                // nothing asked for
        // the stereo fallback and other widths
        CaptureCase{2, {1, 0}, 256, 0}, CaptureCase{2, {0}, 5, 1}, CaptureCase{1, {0, 0}, 9, 2},
        CaptureCase{3, {2, 0}, 64, 0}, CaptureCase{4, {0, 1, 2, 3}, 13, 0},
        CaptureCase{5, {4, 0}, 128, 0}, CaptureCase{16, {15, 0, 7, 8}, 64, 0},
        CaptureCase{32, {31, 0, 16}, 33, 1}, CaptureCase{14, {0, 13}, 0, 0},
        // groups of 8 frames, then 4, then single frames, from an odd start
        CaptureCase{14, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 15, 3},
        CaptureCase{14, {12, 13, 9}, 21, 1}, CaptureCase{7, {6, 1, 3}, 29, 2}));

TEST(SampleCopy, PartialFrameGoesToTheSlotsOfItsChannels)
{
    INT32 slots[3][2] = {{kUntouched, kUntouched}, {kUntouched, kUntouched},
                         {kUntouched, kUntouched}};
    const CaptureRoute routes[] = {{slots[0], 2}, {slots[1], 9}, {slots[2], 5}};
    CCaptureCopy copy;
    ASSERT_TRUE(copy.Init(14, routes, 3));
    const INT32 samples[] = {INT_MIN, 0x40000000, 7, 8}; // channels 4 .. 7
    copy.CopyPartial(samples, 4, 4, 1);
    EXPECT_EQ(slots[0][1], kUntouched); // channel 2: before the part
    EXPECT_EQ(slots[1][1], kUntouched); // channel 9: after it
    EXPECT_EQ(slots[2][1], -0x40000000);
    EXPECT_EQ(slots[2][0], kUntouched);
    copy.CopyPartial(samples, 2, 1, 0); // channel 2 alone
    EXPECT_EQ(slots[0][0], INT_MAX);
}

// Plans that would read or write outside the frame are refused and then
// copy nothing.
TEST(SampleCopy, PlansOutsideTheFrameAreRefused)
{
    INT32 buffer[8] = {};
    const CaptureRoute beyond[] = {{buffer, 14}};
    const CaptureRoute noBuffer[] = {{nullptr, 0}};
    std::vector<CaptureRoute> many(kMaxCopyRoutes + 1, CaptureRoute{buffer, 0});
    const struct {
        const char* what;
        ULONG channels;
        const CaptureRoute* routes;
        ULONG count;
    } cases[] = {
        {"no channels", 0, nullptr, 0},
        {"too many channels", kMaxCopyChannels + 1, nullptr, 0},
        {"a channel the frame does not have", 14, beyond, 1},
        {"a route without a buffer", 14, noBuffer, 1},
        {"too many routes", 14, many.data(), static_cast<ULONG>(many.size())},
        {"routes missing", 14, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CCaptureCopy capture;
        EXPECT_FALSE(capture.Init(c.channels, c.routes, c.count));
        const INT32 packet[14 * 4] = {1, 2, 3};
        capture.Copy(packet, 4, 0);
        EXPECT_EQ(buffer[0], 0);

        std::vector<RenderRoute> out;
        for (ULONG r = 0; c.routes && r < c.count; ++r)
            out.push_back({c.routes[r].destination, c.routes[r].channel});
        CRenderCopy render;
        EXPECT_FALSE(render.Init(c.channels, c.routes ? out.data() : nullptr, c.count));
        INT32 played[2] = {kUntouched, kUntouched};
        render.Copy(played, 1, 0);
        EXPECT_EQ(played[0], kUntouched) << "a refused plan writes nothing";
    }
}

struct RenderCase {
    ULONG channels;
    std::vector<ULONG> routed; // device channel of each host slot, in slot order
    ULONG frames;
    size_t at;
};

class RenderCopy : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderCopy, InterleavesNegatedAndSilencesUnroutedChannels)
{
    const RenderCase& c = GetParam();
    const size_t length = c.at + c.frames + 1; // never empty: a route needs a buffer
    std::vector<std::vector<INT32>> halves(c.routed.size(), std::vector<INT32>(length));
    std::vector<RenderRoute> routes;
    for (size_t r = 0; r < c.routed.size(); ++r) {
        for (size_t i = 0; i < length; ++i)
            halves[r][i] = Sample(i * 3 + r * 1000);
        routes.push_back({halves[r].data(), c.routed[r]});
    }
    CRenderCopy copy;
    ASSERT_TRUE(copy.Init(c.channels, routes.data(), static_cast<ULONG>(routes.size())));
    std::vector<INT32> packet(kGuard + static_cast<size_t>(c.frames) * c.channels + kGuard,
                              kUntouched);
    copy.Copy(packet.data() + kGuard, c.frames, c.at);
    // Once more into a packet that ends at an inaccessible page, from
    // halves that end there too.
    {
        const size_t samples = static_cast<size_t>(c.frames) * c.channels;
        CGuardedSamples guardedPacket(samples);
        std::vector<std::unique_ptr<CGuardedSamples>> guardedHalves;
        std::vector<RenderRoute> guardedRoutes;
        for (size_t r = 0; r < c.routed.size(); ++r) {
            // The copy reads frames at .. at + frames - 1: the half ends there.
            guardedHalves.push_back(std::make_unique<CGuardedSamples>(length - 1));
            ASSERT_NE(guardedHalves.back()->data(), nullptr);
            std::copy(halves[r].begin(), halves[r].end() - 1, guardedHalves.back()->data());
            guardedRoutes.push_back({guardedHalves.back()->data(), c.routed[r]});
        }
        ASSERT_NE(guardedPacket.data(), nullptr);
        CRenderCopy guardedCopy;
        ASSERT_TRUE(guardedCopy.Init(c.channels, guardedRoutes.data(),
                                     static_cast<ULONG>(guardedRoutes.size())));
        guardedCopy.Copy(guardedPacket.data(), c.frames, c.at);
        for (size_t i = 0; i < samples; ++i)
            ASSERT_EQ(guardedPacket.data()[i], packet[kGuard + i]) << "sample " << i;
    }

    for (size_t i = 0; i < packet.size(); ++i) {
        INT32 want = kUntouched;
        if (i >= kGuard && i < kGuard + static_cast<size_t>(c.frames) * c.channels) {
            const size_t f = (i - kGuard) / c.channels;
            const ULONG channel = static_cast<ULONG>((i - kGuard) % c.channels);
            want = 0;
            // The last slot on a channel is the one played.
            for (size_t r = 0; r < c.routed.size(); ++r) {
                if (c.routed[r] == channel)
                    want = NegateSample(halves[r][c.at + f]);
            }
        }
        ASSERT_EQ(packet[i], want) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RenderCopy,
    ::testing::Values(RenderCase{2, {0, 1}, 256, 0}, RenderCase{2, {1, 0}, 64, 192},
                      RenderCase{2, {1}, 256, 0},      // left silent
                      RenderCase{2, {0}, 7, 1},        // right silent, short
                      RenderCase{2, {}, 64, 0},        // nothing asked for: silence
                      RenderCase{2, {0, 0}, 64, 0},    // the later slot wins
                      RenderCase{1, {0}, 9, 0}, RenderCase{3, {2, 0}, 65, 3},
                      RenderCase{14, {13, 1}, 31, 0}, RenderCase{2, {0, 1}, 0, 0}));

TEST(SampleCopy, FadeInRisesLinearlyFromSilence)
{
    for (ULONG frames : {64u, 128u, 256u}) {
        SCOPED_TRACE(frames);
        std::vector<INT32> packet(frames * 2);
        for (ULONG f = 0; f < frames; ++f) {
            packet[2 * f] = INT_MAX;
            packet[2 * f + 1] = -0x40000000;
        }
        FadeInPacket(packet.data(), frames, 2);
        for (ULONG f = 0; f < frames; ++f) {
            // Powers of two: every product is exact.
            EXPECT_EQ(packet[2 * f], static_cast<INT32>((2147483648.0 / frames) * f)) << f;
            EXPECT_EQ(packet[2 * f + 1], static_cast<INT32>(-(1073741824.0 / frames) * f)) << f;
        }
    }
    std::vector<INT32> packet(64 * 2, 5);
    SilencePacket(packet.data(), 64, 2);
    for (INT32 s : packet)
        ASSERT_EQ(s, 0);
}

} // namespace
