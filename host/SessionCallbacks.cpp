/*
 * Does the host's share of each ASIO buffer switch and answers the driver's messages, working on
 * one session reached through a file-wide pointer, as the callbacks carry no context argument.
 * Both switch callbacks lead to OnBufferSwitch, which times the switch, reads the sample position,
 * checks the inputs, queues them for recording and then fills the outputs. Loss messages just
 * raise counters, and the next switch passes them on to the loop check. AttachSession has to come
 * before the driver's first switch.
 */
#include "host/Session.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

namespace khost {

double Now()
{
    // The frequency is fixed while the system runs, so it is asked for once; the static's
    // initialisation is thread-safe, which matters as the main and the stream thread both call
    // this.
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / frequency;
}

void NoteLossMessages(Session& s)
{
    // Both counters only grow, so the difference from the last sum is what is new: two overloads
    // and one resync request since then tell the loop check 3 messages.
    const uint32_t messages = s.resyncRequests.load(std::memory_order_relaxed) +
                              s.overloads.load(std::memory_order_relaxed);
    if (messages != s.lossMessagesSeen) {
        if (s.probe)
            s.loop.Told(s.positionEnd, messages - s.lossMessagesSeen);
        s.lossMessagesSeen = messages;
    }
}

namespace {

Session* g_session = nullptr;

double SamplesToDouble(const ASIOSamples& s)
{
    // hi counts units of 2^32, so hi 1 and lo 5 give 4294967301; a double holds such counts
    // exactly up to 2^53.
    return double(s.hi) * 4294967296.0 + double(s.lo);
}

long long InputFrame(const Session& s, uint32_t switchNumber)
{
    // Numbered by switches, not by the sample position, so skipped positions leave no hole: switch
    // 3 at 256 frames begins at 768. The cast comes first to keep the product from wrapping at 32
    // bits.
    return (long long)switchNumber * s.bufferSize;
}

// A jump of the sample position larger than this (about 240 days at 48 kHz)
// is taken as this many frames: no sound position is that far ahead.
constexpr double kMaxPositionSkip = 1e12;

void RecordInputs(Session& s, long index)
{
    // A half enters the ring whole or is dropped whole and counted, so the channels stay in step.
    // Samples interleave by frame: with 2 inputs, frame 3 of channel 1 goes to 3 * 2 + 1 = 7.
    const size_t count = size_t(s.bufferSize) * size_t(s.inputs);
    if (s.ring.Free() < count) {
        s.recordOverruns.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    for (long c = 0; c < s.inputs; ++c) {
        const int32_t* samples = static_cast<const int32_t*>(s.buffers[c].buffers[index]);
        for (long i = 0; i < s.bufferSize; ++i)
            s.ring.At(size_t(i) * s.inputs + c) = samples[i];
    }
    s.ring.Commit(count);
}

// The outputs of the half that begins at `frame` (sample-position numbering).
void FillOutputs(Session& s, long index, long long frame)
{
    // -1 equals no frame index, so without the probe no marker is added.
    const long markerAt = s.probe ? s.loop.MarkerOffset(frame) : -1;
    const long out0 = s.inputs;
    for (long i = 0; i < s.bufferSize; ++i) {
        // The tone advances once per frame, not per channel, so all outputs carry the same samples
        // and the first can stand for them in Played.
        double v = s.tone.Next();
        if (i == markerAt)
            v += LoopProbe::kMarkerLevel;
        const int32_t sample = int32_t(std::lrint(v * 2147483647.0));
        for (long c = 0; c < s.outputs; ++c)
            static_cast<int32_t*>(s.buffers[out0 + c].buffers[index])[i] = sample;
    }
    if (s.probe)
        s.loop.Played(static_cast<const int32_t*>(s.buffers[out0].buffers[index]), frame);
}

// The work of one buffer switch, on the driver's stream thread. Nothing here
// allocates or waits (except the requested slow-down).
void OnBufferSwitch(long index, ASIOTime* time)
{
    if (!g_session)
        return;
    Session& s = *g_session;
    const double now = Now();
    // Only this function writes the count, so a relaxed load is enough here. A switch with a bad
    // index returns uncounted, and n numbers just the halves that were processed.
    const uint32_t n = s.switches.load(std::memory_order_relaxed);
    if (index != 0 && index != 1) {
        s.badIndexes.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    s.clock.Add(now, n);
    if (n == 0) {
        s.firstSwitch = now;
    } else {
        s.worstInterval = std::max(s.worstInterval, now - s.lastSwitch);
        if (index == s.lastIndex) {
            ++s.indexRepeats;
            s.dropOuts.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Kept because gapFrames below still needs the previous time once lastSwitch is overwritten.
    s.lastSwitchBefore = s.lastSwitch;
    s.lastSwitch = now;
    s.lastIndex = index;

    double position = -1;
    if (time && (time->timeInfo.flags & kSamplePositionValid)) {
        position = SamplesToDouble(time->timeInfo.samplePosition);
        s.timeInfoFlags |= time->timeInfo.flags;
    } else {
        ASIOSamples pos = {};
        ASIOTimeStamp stamp = {};
        if (s.driver->getSamplePosition(&pos, &stamp) == ASE_OK)
            position = SamplesToDouble(pos);
    }
    // -1 says nothing is known of a skip, 0 that the position moved by one buffer or less, and a
    // positive value is the number of frames skipped.
    long long positionSkip = -1;
    if (position >= 0) {
        const bool seenBefore = s.positionSeen;
        s.positionSeen = true;
        // The position stays 0 until the driver counts itself started; from
        // then on each switch moves it by one buffer, or by more when the
        // driver lost audio and says so. The first position that counts
        // after switches at 0 may be ahead too, by audio lost in them; a
        // first position that is not 0 is where that driver starts.
        if (position <= 0 && s.lastPosition <= 0) {
            positionSkip = khost::DeviceCounter::kNotCountingYet;
        } else if (!seenBefore) {
            positionSkip = -1;
        } else {
            // At 256 frames, a move from 1024 to 1536 is a skip of 256; staying at 1024 gives -256
            // and counts as a wrong position.
            const double skip = position - s.lastPosition - double(s.bufferSize);
            positionSkip = skip > 0 ? (long long)std::min(skip, kMaxPositionSkip) : 0;
            if (skip > 0) {
                ++s.positionJumps;
                s.positionSkipped += skip;
            } else if (skip < 0) {
                ++s.positionErrors;
                s.dropOuts.fetch_add(1, std::memory_order_relaxed);
            }
        }
        s.lastPosition = position;
        s.position = position;
    }

    // Messages that came before this switch; then this half's frames, past
    // the frames the position skipped.
    NoteLossMessages(s);
    const long long frame = s.positionEnd + (positionSkip > 0 ? positionSkip : 0);

    for (long c = 0; c < s.inputs; ++c)
        s.levels[c].Add(static_cast<const int32_t*>(s.buffers[c].buffers[index]), s.bufferSize);
    // The scans add their breaks to the log, so the growth of its total is what they found in this
    // half.
    const uint64_t breaksBefore = s.breaks.Total();
    s.breaks.SetSwitch(n, n == 0 ? 0.0 : now - s.firstSwitch);
    const double gapFrames = n == 0 ? 0.0 : (now - s.lastSwitchBefore) * s.sampleRate;
    s.counter.Scan(s.inputHalves[index].data(), InputFrame(s, n), positionSkip, gapFrames, s.breaks);
    if (s.probe)
        s.loop.Scan(s.inputHalves[index].data(), frame, InputFrame(s, n), s.breaks);
    if (s.breaks.Total() != breaksBefore)
        s.dropOuts.fetch_add(uint32_t(s.breaks.Total() - breaksBefore), std::memory_order_relaxed);
    if (s.recording)
        RecordInputs(s, index);
    FillOutputs(s, index, frame);
    s.positionEnd = frame + s.bufferSize;

    if (s.slowMs)
        Sleep(s.slowMs);
    // Stored last with release, so a thread that loads the count with acquire also sees the work
    // behind it.
    s.switches.store(n + 1, std::memory_order_release);
}

void BufferSwitch(long index, ASIOBool)
{
    // No exception may pass into the driver's code that made the call.
    try {
        g_session->plainCalls.fetch_add(1, std::memory_order_relaxed);
        OnBufferSwitch(index, nullptr);
    } catch (...) {
    }
}

ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool)
{
    try {
        g_session->timeInfoCalls.fetch_add(1, std::memory_order_relaxed);
        OnBufferSwitch(index, params);
    } catch (...) {
    }
    return params;
}

void SampleRateDidChange(ASIOSampleRate) {}

long AsioMessage(long selector, long value, void*, double*)
{
    Session* s = g_session;
    switch (selector) {
    case kAsioSelectorSupported:
        // Drivers ask here before they send a selector, so a case added below needs its entry here
        // too.
        return value == kAsioSupportsTimeInfo || value == kAsioEngineVersion ||
                       value == kAsioResetRequest || value == kAsioOverload ||
                       value == kAsioResyncRequest || value == kAsioLatenciesChanged
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return s && s->timeInfo ? 1 : 0;
    case kAsioResetRequest:
        if (s)
            s->resetRequests.fetch_add(1, std::memory_order_relaxed);
        return 1;
    case kAsioOverload:
        if (s)
            s->overloads.fetch_add(1, std::memory_order_relaxed);
        return 1;
    case kAsioResyncRequest:
        if (s)
            s->resyncRequests.fetch_add(1, std::memory_order_relaxed);
        return 1;
    case kAsioLatenciesChanged:
        if (s)
            s->latencyChanges.fetch_add(1, std::memory_order_relaxed);
        return 1;
    default:
        return 0;
    }
}

} // namespace

ASIOCallbacks SessionCallbacks()
{
    // The order is that of the fields of ASIOCallbacks.
    return { &BufferSwitch, &SampleRateDidChange, &AsioMessage, &BufferSwitchTimeInfo };
}

void AttachSession(Session* s)
{
    g_session = s;
}

} // namespace khost
