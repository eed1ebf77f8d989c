#include "host/LoopProbe.h"

#include <algorithm>
#include <cmath>

#include "host/SignalMeter.h"

namespace khost {

namespace {

// A step between neighbouring samples larger than this (in full scale) is
// an edge: the marker makes one of 0.5, the tone at most 0.16 below 5 kHz.
constexpr double kEdgeLevel = 0.375;
// Breaks are looked for with a lower threshold, well above the steepest
// step of the tone.
constexpr double kMinBreakLevel = 0.1;
constexpr long long kEchoFrames = 4;     // an echo: the click and its fall
constexpr uint32_t kNoisyEdges = 4;      // stray edges that make an input unusable

} // namespace

bool LoopProbe::Setup(long inputs, long bufferSize, double sampleRate, double toneHz,
                      double toneLevel)
{
    *this = LoopProbe();
    m_inputs = inputs;
    m_bufferSize = bufferSize;
    // Markers once a second, the first after half a second, when the
    // driver's start-up silence and fade-in are long over.
    m_interval = (long long)sampleRate;
    m_nextMarker = (long long)(sampleRate / 2);
    const double toneStep =
        toneHz > 0 ? 2.0 * toneLevel * std::sin(3.141592653589793 * toneHz / sampleRate) : 0.0;
    m_edgeThreshold = (long long)(kEdgeLevel * kFullScale);
    m_breakThreshold =
        (long long)(std::min(kEdgeLevel, std::max(kMinBreakLevel, 3.0 * toneStep)) * kFullScale);
    try {
        m_previous.assign(size_t(inputs), 0);
        m_noisy.assign(size_t(inputs), 0);
        m_echoed.assign(size_t(inputs), 0);
        m_strayEdges.assign(size_t(inputs), 0);
        m_firstEdge.assign(size_t(inputs), -1);
    } catch (...) {
        return false;
    }
    return true;
}

long LoopProbe::MarkerOffset(long long base)
{
    if (m_nextMarker < base || m_nextMarker >= base + m_bufferSize)
        return -1;
    const long offset = long(m_nextMarker - base);
    m_lastMarker = m_nextMarker;
    m_windowEnd = m_nextMarker + m_interval / 2;
    m_awaitingEcho = true;
    m_nextMarker += m_interval;
    ++m_markersSent;
    return offset;
}

// The echo of the last marker is the first edge on any input within half a
// marker interval after it (the window closes with the echo once it is
// found). Outside the window an input should carry no edges. One that makes
// several before it has carried an echo has signals of its own and is left
// out from then on; on an input that carries the loop, an edge outside the
// window is a break in the audio that went round (a lost, repeated or
// misplaced buffer).
void LoopProbe::Scan(const int32_t* const* samples, long long base)
{
    long long foundFrame = -1;
    long foundChannel = -1;
    bool broke = false;
    std::fill(m_firstEdge.begin(), m_firstEdge.end(), -1);
    for (long c = 0; c < m_inputs; ++c) {
        const int32_t* in = samples[c];
        const bool loop = m_echoed[c] != 0;
        const long long limit = loop ? m_breakThreshold : m_edgeThreshold;
        int32_t prev = m_previous[c];
        for (long i = 0; i < m_bufferSize; ++i) {
            const long long step = (long long)in[i] - prev;
            prev = in[i];
            if (step <= limit && step >= -limit)
                continue;
            const long long frame = base + i;
            const bool edge = step > m_edgeThreshold || step < -m_edgeThreshold;
            if (m_lastMarker >= 0 && frame >= m_lastMarker && frame < m_windowEnd) {
                if (m_awaitingEcho && edge && !m_noisy[c]) {
                    if (m_firstEdge[c] < 0)
                        m_firstEdge[c] = frame;
                    if (foundFrame < 0 || frame < foundFrame) {
                        foundFrame = frame;
                        foundChannel = c;
                    }
                }
            } else if (loop) {
                if (m_breaks == 0 && !broke)
                    m_firstBreakFrame = frame;
                broke = true;
            } else if (!m_firstBuffer && !m_noisy[c] && ++m_strayEdges[c] >= kNoisyEdges) {
                // The first buffer's step from silence proves nothing, and a
                // few stray edges may be breaks in a loop not yet recognised.
                m_noisy[c] = 1;
            }
        }
        m_previous[c] = prev;
    }
    m_firstBuffer = false;
    if (broke)
        ++m_breaks;  // one per buffer: a damaged stretch makes many edges
    if (foundFrame >= 0) {
        const long long latency = foundFrame - m_lastMarker;
        if (m_markersFound == 0) {
            m_latencyFirst = m_latencyMin = m_latencyMax = latency;
            m_latencyChannel = foundChannel;
        }
        m_latencyMin = std::min(m_latencyMin, latency);
        m_latencyMax = std::max(m_latencyMax, latency);
        ++m_markersFound;
        m_awaitingEcho = false;
        // The click's falling edge follows; after it the loop must be clean.
        m_windowEnd = foundFrame + kEchoFrames;
        // Every input that carries the loop shows the echo at the same frame.
        for (long c = 0; c < m_inputs; ++c)
            if (m_firstEdge[c] == foundFrame)
                m_echoed[c] = 1;
    } else if (m_awaitingEcho && base + m_bufferSize >= m_windowEnd) {
        m_awaitingEcho = false;  // no echo in time: this marker is lost
    }
}

} // namespace khost
