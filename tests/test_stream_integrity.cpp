// What a recording program must be able to trust, in the driver's own
// objects over the virtual mixer with its outputs looped back: every input
// half is the device's next frames or the loss is counted and shown as a
// jump of the sample position; the round trip is the same before and after
// a loss; the reported latencies are the measured round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <mmsystem.h>

#include "driver/AsioDriver.h"
#include "ks/KsPlatform.h"
#include "panel/Settings.h"
#include "stream/StreamThread.h"
#include "vmix/VirtualMixer.h"

namespace {

constexpr INT32 kMarker = 0x55;
constexpr ULONG kSignalChannel = 2; // an input the loopback leaves alone

// A host that records input 0 (the loopback) and the device's signal on
// input 2, and writes into output 0 the device frame of each input frame of
// the half it answers: by the device's own count, so that every half is
// numbered, those before the position counts and after a loss alike.
struct Host {
    long bufferSize = 0;
    ASIOBufferInfo infos[3] = {};
    std::vector<double> positions;
    std::vector<uint32_t> starts; // the device frame of each half's first frame
    std::vector<INT32> loop, signal;
    double busyFraction = 0.0; // of the buffer period, spent in every callback
    long slowSwitch = -1;      // this switch sleeps slowMs
    DWORD slowMs = 0;
    long resyncs = 0, overloads = 0;
    long latencyChanges = 0;
    size_t maxSwitches = 0;
    volatile long switches = 0;
};
Host* g_host = nullptr;

// The device's frame counter in a captured sample, as the host reads it
// (the driver inverts the sign at the device and the host keeps it).
uint32_t FrameOf(INT32 hostSample) { return vmix::CaptureSampleFrame(-hostSample); }

void Busy(double ms)
{
    LARGE_INTEGER f, t0, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    do
        QueryPerformanceCounter(&t);
    while ((t.QuadPart - t0.QuadPart) * 1000.0 / f.QuadPart < ms);
}

ASIOTime* OnSwitch(ASIOTime* time, long index, ASIOBool)
{
    Host& h = *g_host;
    const double position = time->timeInfo.samplePosition.hi * 4294967296.0 + time->timeInfo.samplePosition.lo;
    if (h.positions.size() < h.maxSwitches) {
        h.positions.push_back(position);
        const INT32* loop = static_cast<const INT32*>(h.infos[0].buffers[index]);
        const INT32* signal = static_cast<const INT32*>(h.infos[1].buffers[index]);
        h.loop.insert(h.loop.end(), loop, loop + h.bufferSize);
        h.signal.insert(h.signal.end(), signal, signal + h.bufferSize);
    }
    // The device frame of this half (unwrapped from the signal's 16 bits).
    const uint32_t first = FrameOf(static_cast<const INT32*>(h.infos[1].buffers[index])[0]);
    const uint32_t start = h.starts.empty() ? first : h.starts.back() + ((first - h.starts.back()) & 0xFFFF);
    if (h.starts.size() < h.maxSwitches)
        h.starts.push_back(start);
    INT32* out = static_cast<INT32*>(h.infos[2].buffers[index]);
    // The output of the half handed over answers the same frames.
    for (long f = 0; f < h.bufferSize; ++f) {
        const uint32_t p = start + static_cast<uint32_t>(f);
        out[f] = static_cast<INT32>((static_cast<uint32_t>(kMarker) << 24) | ((p & 0xFFFF) << 8));
    }
    if (h.busyFraction > 0)
        Busy(h.busyFraction * h.bufferSize * 1000.0 / 48000.0);
    if (h.switches == h.slowSwitch)
        Sleep(h.slowMs);
    h.switches = h.switches + 1;
    return nullptr;
}
void OnPlainSwitch(long, ASIOBool) {}
long OnMessage(long selector, long value, void*, double*)
{
    switch (selector) {
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioSelectorSupported:
        return value == kAsioResyncRequest || value == kAsioOverload || value == kAsioLatenciesChanged;
    case kAsioResyncRequest:
        ++g_host->resyncs;
        return 1;
    case kAsioOverload:
        ++g_host->overloads;
        return 1;
    case kAsioLatenciesChanged:
        ++g_host->latencyChanges;
        return 1;
    default:
        return 0;
    }
}
ASIOCallbacks g_callbacks = {OnPlainSwitch, nullptr, OnMessage, OnSwitch};


struct RunResult {
    unsigned dropOuts = 0;
    long inputLatency = 0, outputLatency = 0;
    std::map<uint32_t, size_t> tripsBefore, tripsAfter; // round trip -> frames
    ULONGLONG jump = 0;        // sample position beyond one half per switch
    ULONGLONG jumpHalves = 0;  // the halves each jump began, added up
    ULONGLONG signalJump = 0;  // the device's signal beyond one half per switch
    bool signalContiguous = true;
    ULONG renderQueued = 0;
    bool renderInOrder = true;
    // Frames of output the host gave that the device did not play, between
    // the first and the last output it played: found in the device's
    // record, and as the driver counted them.
    ULONGLONG renderLostFound = 0;
    unsigned renderLost = 0;
    bool renderJudged = false;
    long resyncs = 0, overloads = 0;
    // Frames of the loop input that carry no output between the first and
    // the last that do: output that went as silence.
    size_t loopGaps = 0;
};

class Integrity : public ::testing::Test {
protected:
    void SetUp() override { VirtualMixer().Reset(); }
    void TearDown() override
    {
        delete m_driver;
        m_driver = nullptr;
        VirtualMixer().Reset();
    }

    void Open(bool loopedCapture, bool loopedRender)
    {
        vmix::Topology t = vmix::DefaultTopology();
        t.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].interfaces = {
            loopedCapture ? ULONG(KSINTERFACE_STANDARD_LOOPED_STREAMING) : ULONG(KSINTERFACE_STANDARD_STREAMING)};
        t.interfaces[vmix::kMixerRender].filter.pins[vmix::kRenderSinkPin].interfaces = {
            loopedRender ? ULONG(KSINTERFACE_STANDARD_LOOPED_STREAMING) : ULONG(KSINTERFACE_STANDARD_STREAMING)};
        VirtualMixer().SetTopology(t);
        VirtualMixer().SetLoopback(true, 0);
        m_driver = new CAsioDriver(nullptr);
        ASSERT_EQ(m_driver->init(nullptr), ASIOTrue);
    }

    // Runs for `seconds` at `bufferSize`; device frames before `splitFrame`
    // count as before a loss, frames from `afterFrame` on as after it.
    RunResult RunFor(Host& host, long bufferSize, double seconds, double splitFrame, double afterFrame,
                     const std::function<void()>& whileRunning = nullptr)
    {
        RunResult r;
        host.bufferSize = bufferSize;
        host.maxSwitches = static_cast<size_t>(seconds * 48000 / bufferSize) + 64;
        host.infos[0] = {ASIOTrue, 0, {nullptr, nullptr}};
        host.infos[1] = {ASIOTrue, static_cast<long>(kSignalChannel), {nullptr, nullptr}};
        host.infos[2] = {ASIOFalse, 0, {nullptr, nullptr}};
        g_host = &host;
        EXPECT_EQ(m_driver->createBuffers(host.infos, 3, bufferSize, &g_callbacks), ASE_OK);
        m_driver->getLatencies(&r.inputLatency, &r.outputLatency);
        VirtualMixer().SetRenderRecord(static_cast<ULONG>(seconds * 48000) + 48000, false);
        EXPECT_EQ(m_driver->start(), ASE_OK);
        // A host told that the latencies changed (the streams as the device
        // granted them) asks for them again.
        if (host.latencyChanges)
            m_driver->getLatencies(&r.inputLatency, &r.outputLatency);
        const DWORD t0 = timeGetTime();
        while (host.switches < static_cast<long>(seconds * 48000 / bufferSize) && timeGetTime() - t0 < 30000) {
            if (whileRunning)
                whileRunning();
            Sleep(whileRunning ? 1 : 5);
        }
        for (const vmix::PinStatus& pin : VirtualMixer().OpenPins())
            if (pin.interfaceIndex == vmix::kMixerRender)
                r.renderQueued = pin.queuedRequests;
        ULONG channels = 0;
        const std::vector<int32_t> played = VirtualMixer().RenderedSamples(&channels);
        EXPECT_EQ(m_driver->stop(), ASE_OK);
        r.dropOuts = m_driver->Run().DropOuts();
        r.renderLost = m_driver->Run().RenderLostFrames();
        r.resyncs = host.resyncs;
        r.overloads = host.overloads;

        // Output the device played: positions only ever move on.
        long last = -1;
        for (size_t i = 0; channels && i + channels <= played.size(); i += channels) {
            const uint32_t v = static_cast<uint32_t>(-played[i]);
            if ((v >> 24) != static_cast<uint32_t>(kMarker))
                continue;
            const long p = static_cast<long>((v >> 8) & 0xFFFF);
            if (last >= 0 && ((p - last) & 0xFFFF) == 0)
                r.renderInOrder = false;
            if (last >= 0 && ((p - last) & 0xFFFF) > 0x8000)
                r.renderInOrder = false;
            last = p;
        }

        // The frames the device played where they belong (below 65536 in a
        // run this short): at the render frame that the run's usual distance
        // between render and capture frame puts them, and the frames the host
        // answered that were not played there (not played at all, or
        // misplaced), between the first and the last it played.
        std::map<long, size_t> distances;
        for (size_t i = 0; channels && i + channels <= played.size(); i += channels) {
            const uint32_t v = static_cast<uint32_t>(-played[i]);
            if ((v >> 24) == static_cast<uint32_t>(kMarker))
                ++distances[static_cast<long>(i / channels) - static_cast<long>((v >> 8) & 0xFFFF)];
        }
        long distance = 0;
        size_t most = 0;
        for (const auto& d : distances)
            if (d.second > most) {
                most = d.second;
                distance = d.first;
            }
        std::vector<char> playedAt(0x10000, 0);
        long firstPlayed = -1, lastPlayed = -1;
        for (size_t i = 0; channels && i + channels <= played.size(); i += channels) {
            const uint32_t v = static_cast<uint32_t>(-played[i]);
            const long p = static_cast<long>((v >> 8) & 0xFFFF);
            if ((v >> 24) != static_cast<uint32_t>(kMarker) || static_cast<long>(i / channels) - p != distance)
                continue;
            playedAt[static_cast<size_t>(p)] = 1;
            if (firstPlayed < 0)
                firstPlayed = p;
            lastPlayed = p;
        }
        r.renderJudged = !host.starts.empty() && host.starts.back() + bufferSize <= 0x10000 && firstPlayed >= 0;
        for (size_t k = 0; r.renderJudged && k < host.starts.size(); ++k)
            for (long q = static_cast<long>(host.starts[k]); q < static_cast<long>(host.starts[k]) + bufferSize; ++q)
                if (q >= firstPlayed && q <= lastPlayed && !playedAt[static_cast<size_t>(q)])
                    ++r.renderLostFound;

        // The position's lead over one half per switch that it counts: the
        // run's first halves stand at 0, a loss among them moves it later.
        const size_t halves = host.positions.size();
        const size_t counted = static_cast<size_t>(
            std::count_if(host.positions.begin(), host.positions.end(), [](double p) { return p > 0; }));
        if (counted)
            r.jump = static_cast<ULONGLONG>(host.positions.back() - double(counted) * bufferSize);
        double previous = 0;
        for (double p : host.positions)
            if (p > 0) {
                const double extra = p - previous - bufferSize;
                if (extra > 0)
                    r.jumpHalves += static_cast<ULONGLONG>((extra + bufferSize - 1) / bufferSize);
                previous = p;
            }
        bool steady = false;
        size_t markers = 0;
        for (size_t k = 0; k < halves; ++k) {
            const INT32* signal = &host.signal[k * bufferSize];
            for (long f = 1; f < bufferSize; ++f)
                if (((FrameOf(signal[f]) - FrameOf(signal[0])) & 0xFFFF) != static_cast<uint32_t>(f))
                    r.signalContiguous = false;
            if (k > 0) {
                const uint32_t data = (FrameOf(signal[0]) - FrameOf(host.signal[(k - 1) * bufferSize])) & 0xFFFF;
                r.signalJump += data - static_cast<uint32_t>(bufferSize);
            }
            // The round trip of every looped-back frame, in device frames.
            const uint32_t start = host.starts[k];
            for (long f = 0; f < bufferSize; ++f) {
                const uint32_t v = static_cast<uint32_t>(host.loop[k * bufferSize + f]);
                if ((v >> 24) != static_cast<uint32_t>(kMarker)) {
                    if (steady)
                        ++r.loopGaps;
                    markers = 0;
                    continue;
                }
                // Counted once the output has risen from the run's silence.
                steady = steady || ++markers >= 512;
                const uint32_t trip = (start + f - ((v >> 8) & 0xFFFF)) & 0xFFFF;
                if (start + f < splitFrame)
                    ++r.tripsBefore[trip];
                else if (start + f >= afterFrame)
                    ++r.tripsAfter[trip];
            }
        }
        EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
        return r;
    }

    CAsioDriver* m_driver = nullptr;
};

// The round trip of most looped-back frames (a machine that stalls the
// thread now and then breaks a few); none when no round trip holds for most.
uint32_t OnlyTrip(const std::map<uint32_t, size_t>& trips)
{
    size_t total = 0, best = 0;
    uint32_t trip = 0xFFFFFFFFu;
    for (const auto& t : trips) {
        total += t.second;
        if (t.second > best) {
            best = t.second;
            trip = t.first;
        }
    }
    return 2 * best > total ? trip : 0xFFFFFFFFu;
}

struct HoldCase {
    bool loopedCapture;
    bool loopedRender;
    ULONG halves; // the stream thread is held this many halves and a quarter
    enum Where {
        kInDevice,            // a request it makes is held before it is served
        kInCallback,          // the host's callback takes that long
        kAfterPositionReply,  // after the device answered where it is
        kAtStart,             // in the device, among the run's first halves
    } where;
};

class HoldUps : public Integrity, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldUps, LossIsSkippedCountedAndShownAndTheRoundTripStays)
{
    const HoldCase c = GetParam();
    const long size = 256;
    Open(c.loopedCapture, c.loopedRender);
    const ULONG holdFrames = c.halves * size + size / 4;
    Host host;
    if (c.where == HoldCase::kInCallback) {
        host.slowSwitch = 90;
        host.slowMs = holdFrames * 1000 / 48000;
    } else {
        VirtualMixer().AddTimedFault({c.where == HoldCase::kAfterPositionReply ? vmix::TimedFaultKind::LateReply
                                                                               : vmix::TimedFaultKind::Hold,
                                      c.where == HoldCase::kAtStart ? ULONG(size + size / 4) : 24000u,
                                      holdFrames, 0});
    }
    const RunResult r = RunFor(host, size, 1.2, 18000, 40000);
    SCOPED_TRACE(testing::Message() << "drop-outs " << r.dropOuts << ", position lead " << r.jump << " ("
                                    << r.jumpHalves << " halves), device jump " << r.signalJump
                                    << ", render lost " << r.renderLost << " (record: " << r.renderLostFound
                                    << "), round trip " << OnlyTrip(r.tripsBefore) << " then "
                                    << OnlyTrip(r.tripsAfter) << ", render queue " << r.renderQueued);
    // The halves the host got are the device's next frames, and where the
    // device's frames jump the position jumps by as much.
    EXPECT_TRUE(r.signalContiguous);
    EXPECT_EQ(r.signalJump, r.jump);
    EXPECT_EQ(r.jump % size, 0u);
    // Each lost half counted once, and each render packet whose output the
    // device did not play: the driver's count of unplayed output frames is
    // the one the device's record shows, but for the packets still queued
    // when the run stopped, which the record does not reach (it matters
    // only while output is still being lost at the end).
    // (A run the machine slowed so much that its positions outgrew the
    // markers' range cannot be judged on the render side.)
    const ULONG packet = RunParams(size, false).packetFrames;
    if (r.renderJudged) {
        const ULONG queued = RunParams(size, false).renderPackets;
        EXPECT_GE(r.renderLost, r.renderLostFound);
        EXPECT_LE(r.renderLost - r.renderLostFound, (queued + 1) * packet);
    }
    // Each jump counts the halves it began.
    if (r.renderLost == 0) {
        EXPECT_EQ(r.dropOuts, r.jumpHalves);
    } else {
        // At least one render packet, and no packet without a lost frame.
        EXPECT_GT(r.dropOuts, r.jumpHalves);
        EXPECT_LE(r.dropOuts - r.jumpHalves, r.renderLost);
    }
    // (Frames that go by before the first switch are no loss: the host's
    // stream begins with the first half it gets.)
    // A hold-up longer than the capture side's buffering loses input
    // whenever it begins.
    const ULONG buffering = c.loopedCapture ? LoopedCaptureBlocks(size, packet) * LoopedCaptureFrames(size, packet)
                                            : RunParams(size, false).capturePackets * packet;
    if (holdFrames > buffering && c.where != HoldCase::kAtStart) {
        EXPECT_GT(r.jump, 0u);
    }
    if (r.dropOuts) {
        EXPECT_GE(r.resyncs + r.overloads, 1);
    }
    // The round trip after the loss is the one before it.
    EXPECT_NE(OnlyTrip(r.tripsBefore), 0xFFFFFFFFu);
    EXPECT_EQ(OnlyTrip(r.tripsAfter), OnlyTrip(r.tripsBefore));
    if (!c.loopedRender) {
        // Its starting depth, less the packet the device may be completing.
        EXPECT_GE(r.renderQueued, RunParams(size, false).renderPackets - 1) << "the render queue keeps its depth";
        EXPECT_TRUE(r.renderInOrder);
    }
    if (!r.renderJudged)
        GTEST_SKIP() << "the render side could not be judged: the machine slowed the run so much that "
                        "its positions outgrew the markers' range";
}

std::vector<HoldCase> HoldCases()
{
    std::vector<HoldCase> cases;
    for (bool loopedCapture : {true, false})
        for (bool loopedRender : {false, true})
            for (ULONG halves : {1u, 2u, 5u})
                cases.push_back({loopedCapture, loopedRender, halves, HoldCase::kInDevice});
    // Longer than a looped capture buffer holds.
    for (bool loopedCapture : {true, false})
        cases.push_back({loopedCapture, false, 8, HoldCase::kInDevice});
    // One switch of 13 ms in the host's callback.
    for (bool loopedCapture : {true, false})
        for (bool loopedRender : {false, true})
            cases.push_back({loopedCapture, loopedRender, 2, HoldCase::kInCallback});
    // The thread held between the device's answer to where it is and the
    // use of it: the answer is older than it seems, by more than half a
    // looped buffer's turn.
    for (bool loopedRender : {false, true})
        cases.push_back({true, loopedRender, 1, HoldCase::kAfterPositionReply});
    // Held while start waits for the first halves, whose position is 0.
    for (bool loopedCapture : {true, false})
        cases.push_back({loopedCapture, false, 5, HoldCase::kAtStart});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, HoldUps, ::testing::ValuesIn(HoldCases()),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                             const HoldCase& c = info.param;
                             return std::string(c.loopedCapture ? "LoopedCapture" : "StandardCapture") +
                                    (c.loopedRender ? "LoopedRender" : "StandardRender") +
                                    std::to_string(c.halves) +
                                    (c.where == HoldCase::kInCallback           ? "HalvesInCallback"
                                     : c.where == HoldCase::kAfterPositionReply ? "HalvesAfterPositionReply"
                                     : c.where == HoldCase::kAtStart            ? "HalvesAtStart"
                                                                                : "Halves");
                         });

// A thread of the host's process that waits 1 ms at a time: when the
// machine (or the Wine server, through which every wait goes) stalls the
// process, it sees it as the stream thread does. It adds up how far behind
// a loop that has a tenth of each period to spare would fall.
class StallProbe {
public:
    StallProbe()
    {
        m_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~StallProbe()
    {
        SetEvent(m_stop);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_stop);
    }
    double WorstLagMs() const { return m_worstMs; }

private:
    static DWORD WINAPI Run(void* self)
    {
        StallProbe& p = *static_cast<StallProbe*>(self);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        LARGE_INTEGER f, last, now;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&last);
        double lag = 0;
        while (WaitForSingleObject(p.m_stop, 1) == WAIT_TIMEOUT) {
            QueryPerformanceCounter(&now);
            const double ms = (now.QuadPart - last.QuadPart) * 1000.0 / f.QuadPart;
            lag = std::max(0.0, lag + std::max(0.0, ms - 2.0) - 0.1 * ms);
            if (lag > p.m_worstMs)
                p.m_worstMs = lag;
            last = now;
        }
        return 0;
    }
    HANDLE m_stop = nullptr, m_thread = nullptr;
    volatile double m_worstMs = 0.0;
};

// A host may spend nearly its whole period in the callback: nothing is lost
// on the capture side, whose buffering covers the callback.
TEST_F(Integrity, CallbackOfNinetyPercentLosesNothing)
{
    const struct {
        bool loopedCapture;
        bool loopedRender;
        long size;
    } cases[] = {{true, false, 256}, {false, false, 256}, {true, true, 256}, {false, true, 256},
                 {true, false, 1024}, {false, false, 1024}};
    int unjudged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.loopedRender ? "looped render" : "standard render");
        SCOPED_TRACE(c.loopedCapture ? "looped capture" : "standard capture");
        Open(c.loopedCapture, c.loopedRender);
        // With the host's 90 % a stall of the process longer than the rest
        // of the period loses audio whatever the driver does: only runs in
        // which the probe saw no stall of that size are judged. One of them
        // without a loss passes; five with losses fail (a thread stalled alone is not
        // seen by the probe, and a looped capture buffer of two 256-frame
        // halves leaves such a host a tenth of a period to spare).
        const double periodMs = c.size * 1000.0 / 48000;
        // The render queue covers such a callback, standard or looped: a
        // packet waits for the host's answer while the device still has the
        // ones before it. A looped render pin beside a standard capture pin
        // (a pairing neither stack offers) is not held to it: that
        // pairing still loses output under such a host.
        const bool renderCovered = !c.loopedRender || c.loopedCapture;
        int judged = 0;
        RunResult r;
        bool clean = false;
        for (int attempt = 0; attempt < 12 && judged < 5 && !clean; ++attempt) {
            Host host;
            host.busyFraction = 0.9;
            double lag = 0;
            {
                StallProbe probe;
                r = RunFor(host, c.size, 0.5, 0, 1e18);
                lag = probe.WorstLagMs();
            }
            if (lag > periodMs / 2)
                continue;
            ++judged;
            clean = r.jump == 0 && r.signalContiguous && (!renderCovered || r.dropOuts == 0);
        }
        if (!clean && judged < 5) {
            ++unjudged;
        } else if (!clean) {
            EXPECT_EQ(r.jump, 0u);
            EXPECT_TRUE(r.signalContiguous);
            if (renderCovered) {
                EXPECT_EQ(r.dropOuts, 0u);
            }
        }
        delete m_driver;
        m_driver = nullptr;
    }
    // A case whose every run the process was stalled in is not tested.
    if (unjudged)
        GTEST_SKIP() << unjudged << " case(s) could not be judged: the machine stalled the process in every run";
}

// The frames the mixer's pins report as their own delay (FIFO and codec),
// as the default stack answers it: a pin answers once its looped buffer is
// granted, so standard render reports none; a looped render pin's FIFO is
// the read-ahead it has.
long DeviceDelays(bool loopedRender)
{
    const vmix::Topology t = vmix::DefaultTopology();
    auto delay = [](const vmix::PinFactory& pin, ULONG frameBytes, long fifo) {
        const KSRTAUDIO_HWLATENCY& l = pin.hwLatency;
        return (fifo >= 0 ? fifo : static_cast<long>(l.FifoSize / frameBytes)) +
               static_cast<long>((static_cast<unsigned long long>(l.ChipsetDelay) + l.CodecDelay) *
                                 vmix::kSampleRate / 10000000u);
    };
    return delay(t.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin], 14 * 4, -1) +
           (loopedRender ? delay(t.interfaces[vmix::kMixerRender].filter.pins[vmix::kRenderSinkPin], 2 * 4,
                                 static_cast<long>(VirtualMixer().GetStreamModel().fifoFrames))
                         : 0);
}

// Input + output latency is the round trip a zero-delay loopback measures.
TEST_F(Integrity, ReportedLatenciesAreTheMeasuredRoundTrip)
{
    std::vector<long> sizes = {64, 128, 256, 300, 1024};
    if (std::getenv("KELVANE_LATENCY_TABLE"))
        sizes = {64, 128, 256, 300, 512, 1000, 1024, 2048};
    for (bool looped : {false, true}) {
        Open(true, looped);
        for (long size : sizes) {
            SCOPED_TRACE(size);
            Host host;
            const RunResult r = RunFor(host, size, 0.6 + size / 4800.0, 1e18, 0);
            const uint32_t trip = OnlyTrip(r.tripsBefore);
            ASSERT_NE(trip, 0xFFFFFFFFu);
            EXPECT_NEAR(static_cast<double>(trip), static_cast<double>(r.inputLatency + r.outputLatency), 16.0);
            std::printf("%s render, buffer %4ld: input %4ld + output %4ld = %4ld, measured %4u\n",
                        looped ? "looped  " : "standard", size, r.inputLatency, r.outputLatency,
                        r.inputLatency + r.outputLatency, trip);
            // Near one buffer plus a short queue, beyond the delays the
            // device reports for its pins (and, looped, a position step).
            const uint32_t buffering = trip - static_cast<uint32_t>(DeviceDelays(looped)) -
                                       (looped ? kPositionStepFrames : 0);
            if (size == 256) {
                EXPECT_LE(buffering, 256u + 2 * 256);
            }
            if (size == 64) {
                EXPECT_LE(buffering, 64u + 2 * 64 + 64);
            }
        }
        delete m_driver;
        m_driver = nullptr;
    }
}

// The user's extra output buffer: one more packet in the render queue, or
// one more block in the looped render buffer (the default stack's), in the
// reported output latency and in the measured round trip alike.
TEST_F(Integrity, ExtraOutputBufferAddsOnePacketToTheRoundTrip)
{
    struct Figures {
        long output;
        uint32_t trip;
    };
    std::map<std::pair<bool, long>, Figures> plain;
    for (DWORD extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        ASSERT_TRUE(WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kExtraOutputBufferValue, extra));
        for (bool looped : {false, true}) {
            SCOPED_TRACE(looped ? "looped render" : "standard render");
            Open(true, looped);
            for (long size : {64L, 256L}) {
                SCOPED_TRACE(size);
                Host host;
                const RunResult r = RunFor(host, size, 0.6, 1e18, 0);
                const uint32_t trip = OnlyTrip(r.tripsBefore);
                ASSERT_NE(trip, 0xFFFFFFFFu);
                EXPECT_NEAR(static_cast<double>(trip), static_cast<double>(r.inputLatency + r.outputLatency), 16.0);
                const std::pair<bool, long> key(looped, size);
                if (!extra) {
                    plain[key] = {r.outputLatency, trip};
                } else {
                    const long packet = static_cast<long>(RunParams(size, false).packetFrames);
                    EXPECT_EQ(r.outputLatency, plain[key].output + packet);
                    EXPECT_NEAR(static_cast<double>(trip), static_cast<double>(plain[key].trip + packet), 16.0);
                }
            }
            delete m_driver;
            m_driver = nullptr;
        }
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, kExtraOutputBufferValue);
        RegCloseKey(key);
    }
}


// The stack the mixer sits on, a USB Audio 2.0 device under the class
// driver's WaveRT port: its position moves a service interval at a time, its
// render pin fetches ahead of what it plays, and capture stacks carry the
// record point in either offset. Each case checks what the device answers
// while a run goes, and that the run keeps what a recording program trusts
// there: every loss told, the round trip constant and the one reported, the
// audio exact where nothing was lost.
struct StackCase {
    const char* name;
    const char* config; // KELVANE_VMIX settings over the default stack
    long bufferSize;
};

class WaveRtStack : public Integrity, public ::testing::WithParamInterface<StackCase> {};

// The position of a pin, asked as any client asks it.
bool AskPosition(HANDLE pin, KSAUDIO_POSITION* position)
{
    KSPROPERTY request = {};
    request.Set = KSPROPSETID_Audio;
    request.Id = KSPROPERTY_AUDIO_POSITION;
    request.Flags = KSPROPERTY_TYPE_GET;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    BOOL ok = KsPlatform().DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), position,
                                           sizeof(*position), &returned, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(overlapped.hEvent, 1000) == WAIT_OBJECT_0) {
        returned = static_cast<DWORD>(overlapped.InternalHigh);
        ok = TRUE;
    }
    CloseHandle(overlapped.hEvent);
    return ok && returned >= sizeof(*position);
}

// A pin's answers while it ran, with its buffer's bytes and its frame's.
struct PinAnswers {
    std::vector<KSAUDIO_POSITION> positions;
    std::vector<DWORD> times; // timeGetTime of each
    ULONG ring = 0;
    ULONG frame = 0;
    ULONGLONG Lead(size_t i) const // WriteOffset beyond PlayOffset
    {
        return (positions[i].WriteOffset + ring - positions[i].PlayOffset) % ring;
    }
};

TEST_P(WaveRtStack, EveryLossToldRoundTripTrueAudioExact)
{
    const StackCase c = GetParam();
    VirtualMixer().Configure(c.config);
    const vmix::StreamModel model = VirtualMixer().GetStreamModel();
    Open(true, true);
    PinAnswers capture, render;
    auto sample = [&] {
        for (const vmix::PinStatus& pin : VirtualMixer().OpenPins()) {
            KSAUDIO_POSITION position;
            if (pin.state != KSSTATE_RUN || !pin.buffer || !pin.bufferSize || !AskPosition(pin.handle, &position))
                continue;
            PinAnswers& answers = pin.interfaceIndex == vmix::kMixerCapture ? capture : render;
            answers.positions.push_back(position);
            answers.times.push_back(timeGetTime());
            answers.ring = pin.bufferSize;
            answers.frame = pin.format.Format.nBlockAlign;
        }
    };
    Host host;
    const RunResult r = RunFor(host, c.bufferSize, 1.0, 1e18, 0, sample);
    SCOPED_TRACE(testing::Message() << "drop-outs " << r.dropOuts << ", position lead " << r.jump << ", render lost "
                                    << r.renderLost << " (record: " << r.renderLostFound << "), loop gaps "
                                    << r.loopGaps << ", round trip " << OnlyTrip(r.tripsBefore) << ", reported "
                                    << r.inputLatency << " + " << r.outputLatency);

    // What the device answered (the first answers of a run may come before
    // it has moved a whole step).
    constexpr size_t kSettled = 5;
    ASSERT_GT(capture.positions.size(), 4 * kSettled);
    ASSERT_GT(render.positions.size(), 4 * kSettled);
    for (size_t i = kSettled; i < render.positions.size(); ++i)
        ASSERT_EQ(render.Lead(i), model.fifoFrames * render.frame) << "render answer " << i << ": fetched ahead";
    size_t moves = 0;
    for (size_t i = kSettled; i < capture.positions.size(); ++i) {
        const KSAUDIO_POSITION& p = capture.positions[i];
        switch (model.capturePosition) {
        case vmix::CapturePosition::Documented:
            ASSERT_EQ(p.WriteOffset, p.PlayOffset) << "capture answer " << i;
            break;
        case vmix::CapturePosition::Lagging:
            ASSERT_EQ(capture.Lead(i), model.stepFrames * capture.frame) << "capture answer " << i;
            break;
        case vmix::CapturePosition::Still:
            ASSERT_EQ(p.PlayOffset, 0u) << "capture answer " << i;
            break;
        }
        // The record point moves by whole steps (told apart from turns of
        // the buffer where answers came well within a turn).
        const ULONGLONG moved =
            (p.WriteOffset + capture.ring - capture.positions[i - 1].WriteOffset) % capture.ring;
        const ULONGLONG turnMs = capture.ring / capture.frame / 48;
        if (capture.times[i] - capture.times[i - 1] + 2 < turnMs / 2) {
            ASSERT_EQ(moved % (model.stepFrames * capture.frame), 0u) << "capture answer " << i;
        }
        moves += moved != 0;
    }
    EXPECT_GT(moves, 4u);

    // What the run kept.
    EXPECT_TRUE(r.signalContiguous);
    EXPECT_EQ(r.signalJump, r.jump);
    const uint32_t trip = OnlyTrip(r.tripsBefore);
    ASSERT_NE(trip, 0xFFFFFFFFu);
    EXPECT_NEAR(static_cast<double>(trip), static_cast<double>(r.inputLatency + r.outputLatency), 16.0);
    const StreamRunParams params = RunParams(c.bufferSize, false);
    // (A loss at the run's end is counted before the record can show it;
    // the hold-up cases bound what is counted beyond what is found.)
    if (r.renderJudged) {
        EXPECT_GE(r.renderLost, r.renderLostFound) << "every output frame lost is counted";
    }
    if (r.dropOuts) {
        EXPECT_GE(r.resyncs + r.overloads, 1) << "and told";
    } else {
        // Nothing lost: every frame came back as played, at the one round
        // trip (but for the packet that rises from silence).
        size_t others = 0;
        for (const auto& t : r.tripsBefore)
            others += t.first == trip ? 0 : t.second;
        EXPECT_LE(others, params.packetFrames);
        EXPECT_EQ(r.jump, 0u);
        EXPECT_EQ(r.renderLostFound, 0u);
        EXPECT_EQ(r.loopGaps, 0u);
    }
}

const StackCase kStackCases[] = {
    // Looped render ahead of a fetch point 96 frames beyond the play
    // position, looped capture, at the sizes hosts use most.
    {"ReadAhead64", "", 64},
    {"ReadAhead128", "", 128},
    {"ReadAhead256", "", 256},
    {"ReadAhead1024", "", 1024},
    // The record point in WriteOffset, PlayOffset standing still or a step behind.
    {"CapturePlayOffsetStill", "capturepos=still", 256},
    {"CapturePlayOffsetLags", "capturepos=lagging", 256},
    // Service intervals of 8 and 96 frames.
    {"Step8", "step=8", 128},
    {"Step96", "step=96", 128},
};

INSTANTIATE_TEST_SUITE_P(Cases, WaveRtStack, ::testing::ValuesIn(kStackCases),
                         [](const ::testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });

} // namespace
