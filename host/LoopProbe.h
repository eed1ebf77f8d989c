// The round-trip probe: a click (marker) on the outputs once a second, found
// again on the inputs when the device loops its outputs back. It gives the
// measured round trip in frames, and counts breaks in the audio that went
// round (edges on a loop input where no marker can be). All storage is
// taken in Setup; the per-buffer calls allocate nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace khost {

class LoopProbe {
public:
    static constexpr double kMarkerLevel = 0.5;  // -6 dBFS, on top of the tone

    // False when out of memory. `toneHz` and `toneLevel` describe what else
    // plays on the outputs (0 for silence).
    bool Setup(long inputs, long bufferSize, double sampleRate, double toneHz, double toneLevel);

    // Where in the output buffer that begins at output frame `base` the
    // marker goes, or -1. Called once per buffer, in order.
    long MarkerOffset(long long base);

    // Scans one buffer of every input; `samples[c]` holds bufferSize frames
    // of input c, the first of them input frame `base`. Frame numbers count
    // from the first buffer of the run, on inputs as on outputs.
    void Scan(const int32_t* const* samples, long long base);

    long long MarkersSent() const { return m_markersSent; }
    long long MarkersFound() const { return m_markersFound; }
    long long FirstLatency() const { return m_latencyFirst; }
    long long MinLatency() const { return m_latencyMin; }
    long long MaxLatency() const { return m_latencyMax; }
    long LatencyInput() const { return m_latencyChannel; }
    uint32_t Breaks() const { return m_breaks; }  // buffers with breaks
    long long FirstBreakFrame() const { return m_firstBreakFrame; }

private:
    long m_inputs = 0;
    long m_bufferSize = 0;
    long long m_interval = 0;        // frames between markers
    long long m_nextMarker = 0;
    long long m_lastMarker = -1;     // output frame of the last marker
    long long m_windowEnd = -1;      // input frame where its echo window ends
    bool m_awaitingEcho = false;
    long long m_edgeThreshold = 0;   // full-scale units
    long long m_breakThreshold = 0;
    bool m_firstBuffer = true;

    long long m_markersSent = 0, m_markersFound = 0;
    long long m_latencyFirst = 0, m_latencyMin = 0, m_latencyMax = 0;
    long m_latencyChannel = -1;
    uint32_t m_breaks = 0;
    long long m_firstBreakFrame = 0;

    std::vector<int32_t> m_previous;        // last sample of each input
    std::vector<unsigned char> m_noisy;     // inputs with edges of their own
    std::vector<unsigned char> m_echoed;    // inputs that carry the loop
    std::vector<uint32_t> m_strayEdges;     // edges outside windows before any echo
    std::vector<long long> m_firstEdge;     // first edge in this buffer's window
};

} // namespace khost
