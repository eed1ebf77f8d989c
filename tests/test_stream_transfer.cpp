// The buffer set, the conversions and the transfer loop, driven on the
// test's own thread over capture and render streams that honour the stream
// contracts and run as fast as the loop asks (no device clock).

// IEEE double arithmetic for the reference conversion below.
#pragma GCC target("sse2", "fpmath=sse")

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <vector>

#include "driver/AsioDriver.h"
#include "driver/BufferSet.h"
#include "stream/StreamRun.h"
#include "stream/InputCapture.h"
#include "stream/OutputRender.h"
#include "stream/StreamThread.h"

namespace {

constexpr ULONG kInputs = 14;
constexpr ULONG kOutputs = 2;

// A capture sample that tells its channel and frame: channel + 1 in the top
// byte, the frame's low 16 bits below, 0 in the low byte (24-bit audio).
INT32 Signal(ULONG channel, uint64_t frame)
{
    return static_cast<INT32>(((channel + 1) << 24) | ((frame & 0xFFFF) << 8));
}

// A device capture stream: a continuous run of interleaved frames cut into
// packets of `capacity` samples (which need not hold whole frames), each
// delivering `count` of them, for `packets` packets; then it falls silent.
// With a gap, the packet numbered `gapAt` (from 0) starts `gapFrames` later
// than the one before ended, and the stream tells where each packet starts.
class CFakeCapture : public CInputCapture {
public:
    CFakeCapture(ULONG capacity, ULONG count, ULONG packets)
        : m_nCapacity(capacity), m_nCount(count), m_nLeft(packets), m_packet(capacity, 0) {}
    HRESULT Start() override { return S_OK; }
    void SetGap(ULONG gapAt, ULONG gapFrames)
    {
        m_nGapAt = gapAt;
        m_nGapFrames = gapFrames;
    }
    bool WaitPacket(ULONG) override
    {
        if (m_nLeft == 0)
            return false;
        --m_nLeft;
        if (m_nGapFrames && m_nDelivered == m_nGapAt)
            m_nSample += static_cast<uint64_t>(m_nGapFrames) * kInputs;
        ++m_nDelivered;
        m_nPacketStart = m_nSample;
        for (ULONG j = 0; j < m_nCount; ++j, ++m_nSample)
            m_packet[j] = Signal(m_nSample % kInputs, m_nSample / kInputs);
        m_bCurrent = true;
        return true;
    }
    const INT32* GetData() override { return m_bCurrent ? m_packet.data() : nullptr; }
    ULONG GetSampleCount() override { return m_bCurrent ? m_nCount : 0; }
    ULONG GetBufferSamples() override { return m_nCapacity; }
    void ReleasePacket() override { m_bCurrent = false; }
    ULONG GetPacketSamples() override { return m_nCapacity; }
    bool GetPacketStart(ULONGLONG* sample) override
    {
        *sample = m_nPacketStart;
        return m_nGapFrames != 0;
    }
    ULONG Delivered() const { return m_nDelivered; }

private:
    ULONG m_nCapacity, m_nCount, m_nLeft;
    ULONG m_nDelivered = 0;
    ULONG m_nGapAt = 0, m_nGapFrames = 0;
    uint64_t m_nPacketStart = 0;
    std::vector<INT32> m_packet;
    uint64_t m_nSample = 0;
    bool m_bCurrent = false;
};

// A capture stream that stops the run once its packets are through, rather
// than leave the loop waiting out a silent device. `paced`: one packet for
// each pass of the loop (none is ready when the loop looks again without
// waiting), so that the loop tells what it lost after each.
class CStoppingCapture : public CFakeCapture {
public:
    CStoppingCapture(ULONG packets, CStreamRun& run, bool paced)
        : CFakeCapture(14 * 256, 14 * 256, packets), m_run(run), m_bPaced(paced)
    {
    }
    bool WaitPacket(ULONG timeout) override
    {
        if (m_bPaced && timeout == 0)
            return false;
        if (CFakeCapture::WaitPacket(timeout))
            return true;
        m_run.Stop();
        return false;
    }

private:
    CStreamRun& m_run;
    const bool m_bPaced;
};

// A device render stream that keeps everything queued to it.
class CFakeRender : public COutputRender {
public:
    CFakeRender(ULONG frames, const CFakeCapture& capture) : m_nSamples(frames * kOutputs), m_capture(capture) {}
    HRESULT Start() override { return S_OK; }
    void WritePacket(const INT32* samples) override
    {
        m_played.insert(m_played.end(), samples, samples + m_nSamples);
    }
    void SubmitPacket() override { ++m_nSubmitted; }
    // The device waits for the loop: it has played one packet for each
    // packet it captured.
    bool WaitPacket(ULONG) override
    {
        if (m_nPlayed >= m_capture.Delivered())
            return false;
        ++m_nPlayed;
        return true;
    }
    ULONG GetPacketSamples() override { return m_nSamples; }

    ULONG m_nSamples;
    const CFakeCapture& m_capture;
    ULONG m_nPlayed = 0;
    std::vector<INT32> m_played;
    ULONG m_nSubmitted = 0;
};

// A device render stream with packets of its own memory, which it either
// offers to be built in place or takes through WritePacket. A script moves
// the device: at packet `dryAt` (1-based, 0: never) it has played all it
// was given and the packet lands `lateFrames` late; at packet `jumpAt` the
// stream places the packet `jumpFrames` later than the one before (a
// looped stream: the half chosen is playing already, so the packet goes to
// the other half, a whole half later), found when the loop asks where the
// packet before has landed, or with `jumpOnBuild` when it asks where the
// packet is to be built (the device fell behind before the loop looked).
// The ring's first packets hold the
// silence queued before the run. Every queued packet is recorded as
// far as it plays; a played packet's memory is filled with a stale pattern
// again, and words past each packet tell a write beyond it.
class CRingRender : public COutputRender {
public:
    static constexpr INT32 kStale = 0x5A5A5A5A;
    static constexpr ULONG kGuard = 8;
    struct Script {
        ULONG dryAt, lateFrames, jumpAt, jumpFrames;
        bool jumpOnBuild;
    };
    CRingRender(ULONG frames, const CFakeCapture& capture, bool looped, bool inPlace, Script script)
        : m_nSamples(frames * kOutputs),
          m_nRing(looped ? 2 : kStreamPackets),
          m_bLooped(looped),
          m_bInPlace(inPlace),
          m_script(script),
          m_capture(capture),
          m_ring(static_cast<size_t>(m_nRing) * (m_nSamples + kGuard), kStale),
          m_qwQueuedEnd(static_cast<ULONGLONG>(m_nRing) * m_nSamples)
    {
    }
    HRESULT Start() override { return S_OK; }
    void WritePacket(const INT32* samples) override { std::memcpy(Current(), samples, m_nSamples * sizeof(INT32)); }
    INT32* PacketData() override { return m_bInPlace ? Current() : nullptr; }
    void ShortenPacket(ULONG samples) override { m_nShort = samples; }
    // A looped ring plays each packet where it was written.
    bool GetQueuedEnd(ULONGLONG* sample) override { return !m_bLooped && COutputRender::GetQueuedEnd(sample); }
    int GetPlayStart(ULONGLONG* sample) override
    {
        const ULONG number = m_nSubmitted + 1;
        if (number == m_script.dryAt) {
            m_bDry = true;
            return kPlayNow;
        }
        // The loop asks for a packet twice: after queueing the one before
        // (where it landed) and when it builds it.
        const bool building = number == m_nAskedFor;
        m_nAskedFor = number;
        if (number == m_script.jumpAt && !m_bJumped && (building || !m_script.jumpOnBuild)) {
            // Once: a packet that waits for the host's output is asked
            // where it plays again.
            m_bJumped = true;
            if (m_bLooped) {
                m_nCurrent ^= 1;
                m_qwQueuedEnd += m_nSamples;
            } else {
                m_qwQueuedEnd += static_cast<ULONGLONG>(m_script.jumpFrames) * kOutputs;
            }
        }
        *sample = m_qwQueuedEnd;
        return kPlayKnown;
    }
    void SubmitPacket() override
    {
        ++m_nSubmitted;
        const ULONG samples = m_nShort && !m_bLooped ? m_nShort : m_nSamples;
        m_nShort = 0;
        if (samples < m_nSamples)
            ++m_nShortened;
        if (m_bDry)
            m_qwQueuedEnd += static_cast<ULONGLONG>(m_script.lateFrames) * kOutputs;
        m_bDry = false;
        INT32* packet = Current();
        m_starts.push_back(m_qwQueuedEnd);
        m_played.insert(m_played.end(), packet, packet + samples);
        for (ULONG g = 0; g < kGuard; ++g)
            if (packet[m_nSamples + g] != kStale)
                ++m_nGuardWrites;
        std::fill(packet, packet + m_nSamples, kStale);
        m_qwQueuedEnd += samples;
        m_nCurrent = m_bLooped ? m_nCurrent ^ 1 : (m_nCurrent + 1) % m_nRing;
    }
    bool WaitPacket(ULONG) override
    {
        if (m_nPlayed >= m_capture.Delivered())
            return false;
        ++m_nPlayed;
        return true;
    }
    ULONG GetPacketSamples() override { return m_nSamples; }

    const ULONG m_nSamples, m_nRing;
    const bool m_bLooped, m_bInPlace;
    const Script m_script;
    const CFakeCapture& m_capture;
    std::vector<INT32> m_ring;
    ULONGLONG m_qwQueuedEnd;
    ULONG m_nCurrent = 0, m_nShort = 0, m_nPlayed = 0, m_nSubmitted = 0, m_nAskedFor = 0;
    bool m_bDry = false, m_bJumped = false;
    std::vector<ULONGLONG> m_starts;
    std::vector<INT32> m_played;
    ULONG m_nShortened = 0, m_nGuardWrites = 0;

private:
    INT32* Current() { return m_ring.data() + static_cast<size_t>(m_nCurrent) * (m_nSamples + kGuard); }
};

// The host: records every half it is handed and answers with output that
// tells the switch and the frame.
struct Host {
    std::vector<ASIOBufferInfo> infos;
    long bufferSize = 0;
    std::vector<long> indexes;                  // half handed at each switch
    std::vector<double> positions;              // the sample position at each switch
    const CBufferSet* set = nullptr;
    std::vector<std::vector<INT32>> inputs;     // per input request, all halves in order
    bool timeInfo = false;
    DWORD slowSwitch = 0;                       // this switch (1-based) sleeps
    DWORD slowMs = 0;
    bool takesResync = false;                   // answers that it takes resync requests
    int resyncs = 0;                            // resync requests the driver sent

    static INT32 Output(size_t request, size_t switchNumber, long frame)
    {
        if (request == 1)
            return INT_MIN; // host full-scale negative
        return static_cast<INT32>((((switchNumber & 0x3F) + 1) << 24) | ((frame & 0xFFFF) << 8));
    }
};
Host* g_host = nullptr;

void OnSwitch(long index, ASIOBool)
{
    Host& h = *g_host;
    h.indexes.push_back(index);
    if (h.set)
        h.positions.push_back(h.set->SamplePosition());
    size_t inputRequest = 0;
    for (size_t r = 0; r < h.infos.size(); ++r) {
        INT32* half = static_cast<INT32*>(h.infos[r].buffers[index]);
        if (h.infos[r].isInput) {
            std::vector<INT32>& record = h.inputs[inputRequest++];
            record.insert(record.end(), half, half + h.bufferSize);
        } else {
            size_t outputRequest = r - inputRequest;
            for (long f = 0; f < h.bufferSize; ++f)
                half[f] = Host::Output(outputRequest, h.indexes.size(), f);
        }
    }
    if (h.indexes.size() == h.slowSwitch)
        Sleep(h.slowMs);
}
ASIOTime* OnSwitchTimeInfo(ASIOTime*, long index, ASIOBool direct)
{
    OnSwitch(index, direct);
    return nullptr;
}
long OnMessage(long selector, long value, void*, double*)
{
    if (selector == kAsioSelectorSupported)
        return value == kAsioResyncRequest && g_host->takesResync ? 1 : 0;
    if (selector == kAsioResyncRequest) {
        ++g_host->resyncs;
        return 1;
    }
    return selector == kAsioSupportsTimeInfo && g_host->timeInfo ? 1 : 0;
}
ASIOCallbacks g_callbacks = {OnSwitch, nullptr, OnMessage, OnSwitchTimeInfo};

// A buffer set for the mixer's channel counts and a run over it, with no
// device behind them; and a driver with no device, for its own checks.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_host = &m_host;
        m_driver = new CAsioDriver(nullptr);
    }
    void TearDown() override
    {
        delete m_driver;
        g_host = nullptr;
    }

    // The run's context as the driver fills it for a mixer with all its
    // channels.
    StreamRunContext Context()
    {
        StreamRunContext context;
        context.inputChannels = kInputs;
        context.outputChannels = kOutputs;
        context.sampleRate = 48000.0;
        m_set.FillRunContext(context);
        return context;
    }
    bool Transfer(CInputCapture& capture, COutputRender& render)
    {
        return m_run.TransferStreams(Context(), capture, render, kStreamPackets);
    }

    // Inputs 13, 0 and 5 (in that order), outputs 1 and 0.
    ASIOError CreateBuffers(long bufferSize)
    {
        m_host.infos = {{ASIOTrue, 13, {}}, {ASIOTrue, 0, {}}, {ASIOTrue, 5, {}},
                        {ASIOFalse, 1, {}}, {ASIOFalse, 0, {}}};
        m_host.inputs.assign(3, {});
        m_host.bufferSize = bufferSize;
        m_host.set = &m_set;
        return m_set.Create(m_host.infos.data(), static_cast<long>(m_host.infos.size()),
                            bufferSize, &g_callbacks, kInputs, kOutputs, 48000.0);
    }

    Host m_host;
    CAsioDriver* m_driver = nullptr;
    CBufferSet m_set;
    CStreamRun m_run;
};

TEST_F(DriverTest, CreateBuffersRefusesBadArgumentsAndKeepsNothing)
{
    ASIOBufferInfo one[1] = {{ASIOTrue, 0, {}}};
    ASIOBufferInfo fifteen[15];
    for (int k = 0; k < 15; ++k)
        fifteen[k] = {ASIOTrue, k % 14, {}};
    struct Case {
        const char* what;
        ASIOBufferInfo info;
        ASIOBufferInfo* infos;
        long count;
        long size;
        ASIOCallbacks* callbacks;
        bool edge; // refused by the driver before any slot is made
    } cases[] = {
        {"size 0", {}, one, 1, 0, &g_callbacks, true},
        {"negative size", {}, one, 1, -256, &g_callbacks, true},
        {"negative count", {}, one, -1, 256, &g_callbacks, true},
        {"null requests", {}, nullptr, 1, 256, &g_callbacks, true},
        {"null callbacks", {}, one, 1, 256, nullptr, true},
        {"input 14", {ASIOTrue, 14, {}}, nullptr, 1, 256, &g_callbacks, false},
        {"negative input", {ASIOTrue, -1, {}}, nullptr, 1, 256, &g_callbacks, false},
        {"output 2", {ASIOFalse, 2, {}}, nullptr, 1, 256, &g_callbacks, false},
        {"15 inputs", {}, fifteen, 15, 256, &g_callbacks, false},
    };
    for (Case& c : cases) {
        ASIOBufferInfo single = c.info;
        ASIOBufferInfo* infos = c.infos ? c.infos : &single;
        if (std::string(c.what) == "null requests")
            infos = nullptr;
        if (c.edge) {
            EXPECT_EQ(m_driver->createBuffers(infos, c.count, c.size, c.callbacks),
                      ASE_InvalidParameter)
                << c.what;
            EXPECT_FALSE(m_driver->Buffers().IsPrepared()) << c.what;
            EXPECT_EQ(m_driver->Buffers().ActiveInputs(), 0) << c.what;
            EXPECT_EQ(m_driver->Buffers().ActiveOutputs(), 0) << c.what;
            EXPECT_EQ(m_driver->start(), ASE_NotPresent) << c.what;
        } else {
            EXPECT_EQ(m_set.Create(infos, c.count, c.size, c.callbacks, kInputs, kOutputs, 48000.0),
                      ASE_InvalidParameter)
                << c.what;
            EXPECT_FALSE(m_set.IsPrepared()) << c.what;
            EXPECT_EQ(m_set.ActiveInputs(), 0) << c.what;
            EXPECT_EQ(m_set.ActiveOutputs(), 0) << c.what;
        }
    }

    // A host whose switch callback is missing cannot run.
    ASIOCallbacks noSwitch = {nullptr, nullptr, OnMessage, nullptr};
    EXPECT_EQ(m_set.Create(one, 1, 256, &noSwitch, kInputs, kOutputs, 48000.0), ASE_InvalidParameter);
    EXPECT_FALSE(m_set.IsPrepared());
}

TEST_F(DriverTest, CreateBuffersGivesEveryDeviceInputASlot)
{
    ASSERT_EQ(CreateBuffers(512), ASE_OK);
    EXPECT_EQ(m_set.ActiveInputs(), 14);
    EXPECT_EQ(m_set.ActiveOutputs(), 2);
    for (int k = 3; k < 14; ++k)
        EXPECT_EQ(m_set.InputChannel(k), kFillerSlot);
    for (const ASIOBufferInfo& info : m_host.infos)
        EXPECT_EQ(static_cast<char*>(info.buffers[1]) - static_cast<char*>(info.buffers[0]), 2048);
    // The driver's latencies for buffers of that size (a device-less driver
    // holds them without slots).
    ASSERT_EQ(m_driver->createBuffers(nullptr, 0, 512, &g_callbacks), ASE_OK);
    long in = 0, out = 0;
    m_driver->getLatencies(&in, &out);
    // No render pin is open here: the queue is the standard one, of 256-frame
    // packets; ahead of the packet that carries the host's answer it holds
    // the host's half (the callback may take its whole period) and a packet
    // for late wakes.
    EXPECT_EQ(in, 512);
    EXPECT_EQ(out, 512 + 256);

    // The channels getChannelInfo reports active.
    EXPECT_TRUE(m_set.IsInputActive(5));
    EXPECT_FALSE(m_set.IsInputActive(6));

    // Any positive size is taken.
    EXPECT_EQ(CreateBuffers(1), ASE_OK);
    EXPECT_EQ(CreateBuffers(300), ASE_OK);
    m_set.Release();
    EXPECT_EQ(m_set.ActiveInputs(), 0);
    m_set.Release();
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
}

TEST_F(DriverTest, SamplePositionSplitsAt32Bits)
{
    ASIOSamples position = {0xDEADF00D, 0xDEADF00D};
    ASIOTimeStamp stamp = {0xDEADF00D, 0xDEADF00D};
    EXPECT_EQ(m_driver->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.hi, 0u);
    EXPECT_EQ(position.lo, 0u);
    EXPECT_EQ(stamp.hi, 0u);
    EXPECT_EQ(stamp.lo, 0u);
    m_set.StartAt(4294967296.0 + 5);
    m_set.GetSamplePosition(&position, &stamp);
    EXPECT_EQ(position.hi, 1u);
    EXPECT_EQ(position.lo, 5u);
}

// How a run is cut: the half size, and the capture packets' capacity and
// delivered count in samples.
struct TransferCase {
    long bufferSize;
    ULONG capacity;
    ULONG count;
};

class TransferTest : public DriverTest, public ::testing::WithParamInterface<TransferCase> {};

// Every half handed to the host holds the next bufferSize frames the device
// delivered, on the right channels, none lost and none repeated, whatever
// the half and packet sizes.
TEST_P(TransferTest, HalvesHoldExactlyTheNextFrames)
{
    const TransferCase c = GetParam();
    ASSERT_EQ(CreateBuffers(c.bufferSize), ASE_OK);
    const ULONG frames = 256;
    const uint64_t totalSamples = static_cast<uint64_t>(
        std::max<long>(12 * c.bufferSize, 40 * 256)) * kInputs;
    const ULONG packets = static_cast<ULONG>((totalSamples + c.count - 1) / c.count);
    CFakeCapture capture(c.capacity, c.count, packets);
    CFakeRender render(frames, capture);

    EXPECT_TRUE(Transfer(capture, render))
        << "a capture stream that falls silent ends the run as a failed wait";

    const uint64_t delivered = static_cast<uint64_t>(packets) * c.count / kInputs;
    const size_t switches = static_cast<size_t>(delivered / c.bufferSize);
    ASSERT_EQ(m_host.indexes.size(), switches);
    EXPECT_EQ(m_run.BufferSwitches(), switches);
    for (size_t k = 0; k < switches; ++k)
        ASSERT_EQ(m_host.indexes[k], static_cast<long>(k % 2)) << k;
    // The halves that start waits for are at position 0; from the next on
    // the position counts each half handed over, whether or not the host's
    // thread has been told that start succeeded (nothing tells it here).
    ASSERT_EQ(m_host.positions.size(), switches);
    for (size_t k = 0; k < switches; ++k)
        ASSERT_EQ(m_host.positions[k],
                  k < kStartSwitches ? 0.0 : double(k + 1 - kStartSwitches) * c.bufferSize)
            << "switch " << k;

    const ULONG channels[3] = {13, 0, 5};
    for (size_t r = 0; r < 3; ++r) {
        const std::vector<INT32>& got = m_host.inputs[r];
        ASSERT_EQ(got.size(), switches * c.bufferSize);
        for (size_t f = 0; f < got.size(); ++f)
            ASSERT_EQ(got[f], -Signal(channels[r], f)) << "request " << r << " frame " << f;
    }
    // Filler slots are never written by the loop.
    for (int k = 3; k < 14; ++k)
        for (long f = 0; f < 2 * c.bufferSize; ++f)
            ASSERT_EQ(m_set.InputBuffer(k)[f], 0);

    EXPECT_EQ(m_run.DropOuts(), 0u);
    EXPECT_EQ(m_run.LatencySamples(),
              static_cast<unsigned>(StreamRoundTrip(static_cast<ULONG>(c.bufferSize), kStreamPackets, frames)));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TransferTest,
    ::testing::Values(TransferCase{256, 14 * 256, 14 * 256}, TransferCase{512, 14 * 256, 14 * 256},
                      TransferCase{2048, 14 * 256, 14 * 256}, TransferCase{300, 14 * 256, 14 * 256},
                      TransferCase{1, 14 * 256, 14 * 256}, TransferCase{1000, 14 * 256, 14 * 256},
                      // short packets: fewer frames than the packet holds
                      TransferCase{256, 14 * 256, 14 * 100},
                      // a looped half that is not a whole number of frames
                      TransferCase{256, 14 * 256 + 5, 14 * 256 + 5},
                      TransferCase{700, 14 * 256 + 9, 14 * 256 + 9}));

// Audio lost among the run's first halves: before the first switch it is
// no loss (the host's stream begins with the first half it gets); among the
// halves start waits for, whose position is 0, it moves the position when
// the position begins to count; after them, at once.
TEST_F(DriverTest, LossAmongTheFirstHalvesMovesThePositionWhenItCounts)
{
    const long size = 256;
    const struct {
        ULONG gapAt;     // the packet after the gap (a packet is a half)
        unsigned lost;   // halves lost
    } cases[] = {{0, 0}, {1, 2}, {2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "gap before packet " << c.gapAt);
        m_host = Host();
        ASSERT_EQ(CreateBuffers(size), ASE_OK);
        CFakeCapture capture(kInputs * size, kInputs * size, 12);
        capture.SetGap(c.gapAt, 2 * size);
        CFakeRender render(size, capture);
        m_set.StartAt(0.0);
        CStreamRun run;
        EXPECT_TRUE(run.TransferStreams(Context(), capture, render, kStreamPackets));
        ASSERT_EQ(m_host.positions.size(), 12u);
        EXPECT_EQ(run.DropOuts(), c.lost);
        for (size_t k = 0; k < 12; ++k) {
            // Lost before switch k + 1, and shown by then.
            const bool shown = k >= kStartSwitches && k >= c.gapAt;
            const double expected = k < kStartSwitches
                                        ? 0.0
                                        : double(k + 1 - kStartSwitches) * size + (shown ? c.lost * size : 0);
            EXPECT_EQ(m_host.positions[k], expected) << "switch " << k;
        }
        // The halves hold the frames after the gap.
        EXPECT_EQ(m_host.inputs[1][size_t(c.gapAt) * size], -Signal(0, (c.gapAt + 2) * size));
        m_set.Release();
    }
}

// The render side: silence while the first switches go by, one faded packet,
// then the host's output as soon as it has answered, routed to the channels
// it asked for, every sample its exact negation.
TEST_P(TransferTest, RenderWarmsUpFadesInAndFollowsTheHost)
{
    const TransferCase c = GetParam();
    if (c.count != c.capacity || c.capacity % kInputs)
        GTEST_SKIP() << "whole packets only";
    ASSERT_EQ(CreateBuffers(c.bufferSize), ASE_OK);
    const ULONG frames = 256;
    const ULONG packets = static_cast<ULONG>(std::max<long>(12 * c.bufferSize / 256 + 1, 40));
    CFakeCapture capture(c.capacity, c.count, packets);
    CFakeRender render(frames, capture);
    Transfer(capture, render);

    // One render packet for each packet the device captured, each with the
    // output due at its frames.
    ASSERT_GE(render.m_nSubmitted, packets);
    ASSERT_LE(render.m_nSubmitted, packets + 1);
    ASSERT_EQ(render.m_played.size(), static_cast<size_t>(render.m_nSubmitted) * frames * kOutputs);
    // Render frame r plays the host's output for position r - lead; the
    // loop's first packet starts after the silence the stream queued.
    const LONGLONG lead = static_cast<LONGLONG>(
        StreamRoundTrip(static_cast<ULONG>(c.bufferSize), kStreamPackets, frames));
    bool faded = false;
    for (ULONG q = 0; q < packets; ++q) {
        const LONGLONG first = static_cast<LONGLONG>(q) * frames + kStreamPackets * frames - lead;
        // The first two halves of output are never played.
        const bool audible = first >= static_cast<LONGLONG>(kOutputWarmUpSwitches - 2) * c.bufferSize;
        const bool fade = audible && !faded;
        faded = faded || audible;
        for (ULONG f = 0; f < frames; ++f) {
            const LONGLONG position = first + f;
            const size_t half = audible ? static_cast<size_t>(position / c.bufferSize) : 0;
            const long offset = audible ? static_cast<long>(position % c.bufferSize) : 0;
            // Device channel 1 is served by request 0, channel 0 by request 1;
            // half k is answered at the host's switch k + 1, and every sample
            // arrives as its exact negation (host -2^31 as 2^31 - 1).
            INT32 expected1 = audible ? -Host::Output(0, half + 1, offset) : 0;
            INT32 expected0 = audible ? INT_MAX : 0;
            if (fade) {
                // The ramp is computed in single precision.
                volatile float product1 = static_cast<float>(expected1) * (f / 256.0f);
                volatile float product0 = static_cast<float>(expected0) * (f / 256.0f);
                expected1 = static_cast<INT32>(product1);
                expected0 = static_cast<INT32>(product0);
            }
            const INT32* played = &render.m_played[(static_cast<size_t>(q) * frames + f) * kOutputs];
            ASSERT_EQ(played[0], expected0) << "packet " << q << " frame " << f;
            ASSERT_EQ(played[1], expected1) << "packet " << q << " frame " << f;
        }
    }
    EXPECT_TRUE(faded);
}

// A render packet built in the device's packet carries exactly what the
// same packet built aside and copied in would: the same samples where it
// plays, nothing written past it, with the device running dry, packets
// placed off the packet grid (shortened to end on it) and a looped half
// moved on to the other one.
TEST_F(DriverTest, PacketBuiltInPlacePlaysWhatACopyWouldPlay)
{
    struct Case {
        const char* what;
        long bufferSize;
        bool looped;
        CRingRender::Script script;
        bool shortens;
    } cases[] = {
        {"standard, device ran dry", 256, false, {14, 37, 0, 0, false}, true},
        {"standard, placed off the grid", 256, false, {0, 0, 15, 100, false}, true},
        {"standard, halves of 1000", 1000, false, {30, 200, 40, 3, false}, true},
        {"standard, halves shorter than a packet", 64, false, {14, 37, 20, 100, false}, true},
        {"looped, the chosen half already playing", 256, true, {0, 0, 15, 0, false}, false},
        {"looped, halves shorter than a packet", 64, true, {0, 0, 15, 0, false}, false},
    };
    const ULONG frames = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ULONG packets = static_cast<ULONG>(std::max<long>(60, 12 * c.bufferSize / 256 + 30));
        std::vector<INT32> played[2];
        std::vector<ULONGLONG> starts[2];
        unsigned dropOuts[2] = {}, lostFrames[2] = {};
        for (int inPlace = 0; inPlace < 2; ++inPlace) {
            m_host.indexes.clear();
            ASSERT_EQ(CreateBuffers(c.bufferSize), ASE_OK);
            CStreamRun run;
            CStoppingCapture capture(packets, run, false);
            CRingRender render(frames, capture, c.looped, inPlace != 0, c.script);
            run.TransferStreams(Context(), capture, render, render.m_nRing);
            EXPECT_EQ(render.m_nGuardWrites, 0u) << "in place " << inPlace;
            ASSERT_GE(render.m_nSubmitted, packets - 1);
            if (c.shortens) {
                EXPECT_GE(render.m_nShortened, 1u) << "in place " << inPlace;
            }
            played[inPlace] = render.m_played;
            starts[inPlace] = render.m_starts;
            dropOuts[inPlace] = run.DropOuts();
            lostFrames[inPlace] = run.RenderLostFrames();
        }
        EXPECT_EQ(starts[1], starts[0]);
        EXPECT_EQ(dropOuts[1], dropOuts[0]);
        EXPECT_EQ(lostFrames[1], lostFrames[0]);
        ASSERT_EQ(played[1].size(), played[0].size());
        size_t audible = 0;
        for (size_t i = 0; i < played[0].size(); ++i) {
            ASSERT_EQ(played[1][i], played[0][i]) << "sample " << i;
            ASSERT_NE(played[1][i], CRingRender::kStale) << "sample " << i;
            audible += played[1][i] != 0;
        }
        EXPECT_GE(audible, 4u * frames * kOutputs) << "packets of the host's output are played";
    }
}

// Two separate render losses close together, the second inside the packets
// the first was counted in: each is told to the host, which hears of every
// break in its output, while the count stays in packets.
TEST_F(DriverTest, SeparateRenderLossesAreToldEach)
{
    const struct {
        const char* what;
        CRingRender::Script script;
        int told;
        unsigned lostFrames;
    } cases[] = {
        // Packet 20 goes after the device ran dry and lands 10 frames late:
        // its frames and those 10 are lost, 2 packets. Then the device is 10
        // frames further on when packet 22 is built: 10 more.
        {"a dry device, then 10 frames more", {20, 10, 22, 10, true}, 2, 276},
        {"a dry device alone", {20, 10, 0, 0, false}, 1, 266},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_host = Host();
        m_host.takesResync = true;
        ASSERT_EQ(CreateBuffers(256), ASE_OK);
        m_set.AskHostAtStart();
        CStreamRun run;
        CStoppingCapture capture(40, run, true);
        CRingRender render(256, capture, false, false, c.script);
        run.TransferStreams(Context(), capture, render, render.m_nRing);
        EXPECT_EQ(run.RenderLostFrames(), c.lostFrames);
        EXPECT_EQ(run.DropOuts(), 2u) << "the packets the losses span";
        EXPECT_EQ(m_host.resyncs, c.told);
        m_set.Release();
    }
}

// Drop-outs count audio that was lost, not time that went by: a device that
// waits for the loop (as these streams do) loses nothing, however slow the
// host is.
TEST_F(DriverTest, SlowHostCallbackOverAWaitingDeviceLosesNothing)
{
    ASSERT_EQ(CreateBuffers(256), ASE_OK);
    m_host.slowSwitch = 3;
    m_host.slowMs = 150;
    CFakeCapture capture(14 * 256, 14 * 256, 20);
    CFakeRender render(256, capture);
    Transfer(capture, render);
    EXPECT_EQ(m_host.indexes.size(), 20u);
    EXPECT_EQ(m_run.DropOuts(), 0u);
}

TEST_F(DriverTest, TimeInfoHostIsCalledWithTimeInfo)
{
    m_host.timeInfo = true;
    ASSERT_EQ(CreateBuffers(256), ASE_OK);
    EXPECT_TRUE(m_set.TimeInfoMode());
    EXPECT_EQ(m_set.TimeInfo().timeInfo.flags, 7u);
    EXPECT_EQ(m_set.TimeInfo().timeInfo.sampleRate, 48000.0);
    EXPECT_EQ(m_set.TimeInfo().timeCode.flags, 3u);
    CFakeCapture capture(14 * 256, 14 * 256, 3);
    CFakeRender render(256, capture);
    Transfer(capture, render);
    EXPECT_EQ(m_host.indexes.size(), 3u);
}

// A host that answers that it takes time information but leaves
// bufferSwitchTimeInfo out is called through bufferSwitch.
TEST_F(DriverTest, TimeInfoHostWithoutTheTimeInfoCallbackGetsThePlainSwitch)
{
    m_host.timeInfo = true;
    ASIOCallbacks plainOnly = {OnSwitch, nullptr, OnMessage, nullptr};
    m_host.infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    m_host.inputs.assign(1, {});
    m_host.bufferSize = 256;
    ASSERT_EQ(m_set.Create(m_host.infos.data(), 2, 256, &plainOnly, kInputs, kOutputs, 48000.0), ASE_OK);
    EXPECT_FALSE(m_set.TimeInfoMode());
    CFakeCapture capture(14 * 256, 14 * 256, 3);
    CFakeRender render(256, capture);
    Transfer(capture, render);
    EXPECT_EQ(m_host.indexes, (std::vector<long>{0, 1, 0}));
}

} // namespace
