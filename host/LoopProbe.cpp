#include "host/LoopProbe.h"

#include <algorithm>
#include <cstdlib>

#include "host/SignalMeter.h"

namespace khost {

namespace {

// A step between neighbouring samples larger than this (in full scale) may
// be the marker's echo: the marker makes one of 0.5, a tone at -12 dBFS at
// most 0.16 below 5 kHz.
constexpr double kEdgeLevel = 0.375;
// A looped frame may differ from what was played by the conversions on the
// way (24-bit device samples, float on the driver's side), far below this.
constexpr double kToleranceLevel = 1.0 / 16384.0;
// A break ends when this many frames in a row are right again.
constexpr long long kResumeFrames = 32;

} // namespace

bool LoopProbe::Setup(long inputs, long bufferSize, double sampleRate)
{
    *this = LoopProbe();
    m_inputs = inputs;
    m_bufferSize = bufferSize;
    // Markers once a second, the first after half a second, when the
    // driver's start-up silence and fade-in are long over.
    m_interval = (long long)sampleRate;
    m_nextMarker = (long long)(sampleRate / 2);
    m_edgeThreshold = (long long)(kEdgeLevel * kFullScale);
    m_tolerance = (long long)(kToleranceLevel * kFullScale);
    // The history reaches back further than an echo may come (half a marker
    // interval) plus the buffers around it.
    long long size = 1;
    while (size < 2 * m_interval + 4 * (long long)bufferSize)
        size <<= 1;
    try {
        m_history.assign(size_t(size), 0);
        m_hadOutput.assign(size_t(size), 0);
        m_previous.assign(size_t(inputs), 0);
        m_carrier.assign(size_t(inputs), 0);
        m_echo.assign(size_t(inputs), -1);
        m_messages.assign(kMessageRing, -1);
    } catch (...) {
        return false;
    }
    m_historyMask = size - 1;
    return true;
}

long LoopProbe::MarkerOffset(long long frame)
{
    // Positions skipped over carry no marker: the next one is due at the
    // first marker time from here on.
    if (m_nextMarker < frame)
        m_nextMarker += (frame - m_nextMarker + m_interval - 1) / m_interval * m_interval;
    if (m_nextMarker >= frame + m_bufferSize)
        return -1;
    const long offset = long(m_nextMarker - frame);
    m_lastMarker = m_nextMarker;
    m_windowEnd = m_nextMarker + m_interval / 2;
    m_awaitingEcho = true;
    m_nextMarker += m_interval;
    ++m_markersSent;
    return offset;
}

void LoopProbe::SkipTo(long long frame)
{
    // Frames skipped since the last buffer: nothing was played for them
    // (only as many as the history holds need marking).
    if (frame <= m_playedEnd)
        return;
    const long long size = m_historyMask + 1;
    for (long long f = std::max(m_playedEnd, frame - size); f < frame; ++f)
        m_hadOutput[size_t(f & m_historyMask)] = 0;
    m_playedEnd = frame;
}

void LoopProbe::Played(const int32_t* samples, long long frame)
{
    SkipTo(frame);
    for (long i = 0; i < m_bufferSize; ++i) {
        m_history[size_t((frame + i) & m_historyMask)] = samples[i];
        m_hadOutput[size_t((frame + i) & m_historyMask)] = 1;
    }
    m_playedEnd = frame + m_bufferSize;
}

long LoopProbe::Carriers() const
{
    return long(std::count(m_carrier.begin(), m_carrier.end(), 1));
}

// The echo of the last marker is the first frame within half a marker
// interval after it where an input steps to the marker's sample from the
// sample played before it, both as played. Every input that shows it at
// that frame carries the loop.
void LoopProbe::FindEcho(const int32_t* const* samples, long long base)
{
    if (!m_awaitingEcho || !Kept(m_lastMarker) || !Kept(m_lastMarker - 1) || !HadOutput(m_lastMarker) ||
        !HadOutput(m_lastMarker - 1))
        return;
    const long long marker = PlayedAt(m_lastMarker);
    const long long before = PlayedAt(m_lastMarker - 1);
    // The last sample of the buffer before is this buffer's neighbour only
    // when no frames were skipped between them.
    const bool previousKnown = base == m_scanEnd;
    const long first = long(std::max<long long>(previousKnown ? 0 : 1, m_lastMarker - base));
    const long end = long(std::min<long long>(m_bufferSize, m_windowEnd - base));
    long long found = -1;
    for (long c = 0; c < m_inputs; ++c) {
        m_echo[size_t(c)] = -1;
        const int32_t* in = samples[c];
        for (long i = first; i < end; ++i) {
            const long long prev = i > 0 ? in[i - 1] : m_previous[size_t(c)];
            const long long step = (long long)in[i] - prev;
            if (step <= m_edgeThreshold && step >= -m_edgeThreshold)
                continue;
            if (std::llabs(in[i] - marker) <= m_tolerance && std::llabs(prev - before) <= m_tolerance) {
                m_echo[size_t(c)] = base + i;
                if (found < 0 || base + i < found)
                    found = base + i;
                break;
            }
        }
    }
    if (found < 0) {
        if (base + m_bufferSize >= m_windowEnd)
            m_awaitingEcho = false;  // no echo in time: this marker is lost
        return;
    }
    const long long latency = found - m_lastMarker;
    long channel = -1;
    for (long c = 0; c < m_inputs; ++c) {
        m_carrier[size_t(c)] = m_echo[size_t(c)] == found ? 1 : 0;
        if (channel < 0 && m_carrier[size_t(c)])
            channel = c;
    }
    if (m_markersFound == 0) {
        m_latencyFirst = m_latencyMin = m_latencyMax = latency;
        m_latencyChannel = channel;
    } else if (latency != m_latency) {
        ++m_latencyChanges;
    }
    m_latencyMin = std::min(m_latencyMin, latency);
    m_latencyMax = std::max(m_latencyMax, latency);
    m_latency = latency;
    ++m_markersFound;
    m_awaitingEcho = false;
}

void LoopProbe::Told(long long frame, uint32_t count)
{
    for (uint32_t k = 0; k < count; ++k) {
        if (m_messageCount == kMessageRing) {
            // Far more messages than breaks: the oldest is long out of
            // every window.
            m_messageHead = (m_messageHead + 1) % kMessageRing;
            --m_messageCount;
        }
        m_messages[(m_messageHead + m_messageCount) % kMessageRing] = frame;
        ++m_messageCount;
    }
}

bool LoopProbe::TakeMessage()
{
    const long long window = 2 * std::max<long long>(m_latency, 0) + 2 * (long long)m_bufferSize;
    // Messages from before the window belong to no break from here on: the
    // breaks still to come are seen later.
    while (m_messageCount > 0 && m_messages[m_messageHead] < m_breakSeen - window) {
        m_messageHead = (m_messageHead + 1) % kMessageRing;
        --m_messageCount;
    }
    if (m_messageCount == 0)
        return false;
    m_messageHead = (m_messageHead + 1) % kMessageRing;
    --m_messageCount;
    return true;
}

void LoopProbe::CloseBreak(BreakLog& log)
{
    if (m_breakStart < 0)
        return;
    const bool told = TakeMessage();
    ++m_breaks;
    if (told)
        ++m_toldBreaks;
    if (m_firstBreakFrame < 0)
        m_firstBreakFrame = m_breakInput;
    log.Add(BreakKind::LoopWrong, m_breakInput, m_breakLast - m_breakStart + 1, 0, told);
    m_breakStart = m_breakLast = m_breakInput = m_breakSeen = -1;
}

void LoopProbe::Scan(const int32_t* const* samples, long long base, long long inputFrame, BreakLog& log)
{
    // The positions skipped before this buffer are known to have had no
    // output before the outputs of this buffer are played: a loop shorter
    // than the skip brings their silence back in this very buffer.
    SkipTo(base);
    FindEcho(samples, base);
    if (m_latency >= 0) {
        for (long i = 0; i < m_bufferSize; ++i) {
            const long long frame = base + i;
            const long long source = frame - m_latency;
            if (!Kept(source))
                continue;
            if (!HadOutput(source)) {
                // The device played silence there in place of output that
                // never existed: nothing to judge.
                ++m_unjudged;
                continue;
            }
            const long long played = PlayedAt(source);
            bool wrong = false;
            for (long c = 0; c < m_inputs && !wrong; ++c)
                wrong = m_carrier[size_t(c)] && std::llabs(samples[c][i] - played) > m_tolerance;
            if (m_checkedFrom < 0)
                m_checkedFrom = inputFrame + i;
            ++m_checked;
            if (wrong) {
                ++m_wrong;
                if (m_breakStart < 0) {
                    m_breakStart = frame;
                    m_breakInput = inputFrame + i;
                    m_breakSeen = base;
                }
                m_breakLast = frame;
                m_matching = 0;
            } else if (m_breakStart >= 0 && ++m_matching >= kResumeFrames) {
                CloseBreak(log);
            }
        }
    }
    for (long c = 0; c < m_inputs; ++c)
        m_previous[size_t(c)] = samples[c][m_bufferSize - 1];
    m_scanEnd = base + m_bufferSize;
}

void LoopProbe::Finish(BreakLog& log)
{
    CloseBreak(log);
}

} // namespace khost
