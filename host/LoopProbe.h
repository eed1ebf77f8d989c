// The round-trip probe: a click (marker) on the outputs once a second, found
// again on the inputs when the device loops its outputs back. It gives the
// measured round trip in frames, and from the first echo on it checks every
// frame of the inputs that carry the loop against what was played one round
// trip earlier: a stretch that differs is a break in the audio that went
// round (lost, repeated, stale or misplaced audio), whatever the cause.
//
// Frames are numbered by the host's sample position: the device's frames,
// whether or not they reached the host. When the driver skips input halves
// (its position jumps by the frames skipped) the host's outputs for those
// positions never existed and the device played silence there: the probe
// keeps which positions had no output and does not judge the looped frames
// whose source is one of them. The breaks it logs are placed by input frame
// (the frames handed to the host, as in a recording) like every other break.
//
// An echo counts only when the input holds the marker and the frame before
// it exactly as they were played, so that inputs with signals of their own
// and loops damaged from the start are told apart. All storage is taken in
// Setup; the per-buffer calls allocate nothing.
//
// A break is told when the driver sent a loss message (a resync request or
// an overload) that can belong to it: one that no earlier break took, that
// arrived no earlier than two round trips and two buffers before the buffer
// in which the break was first seen, and no later than the buffer in which it
// closed. Breaks take messages in the order both came: the oldest message
// still in the window goes to the break that closes first, so that two
// losses told one after the other are matched one to one even when the
// second message arrived before the first break came round. A render loss is
// told at the driver's first wake after it, before its looped frames come
// back round; the window leaves room for a message that comes later, while
// the break is still open.
#pragma once

#include <cstdint>
#include <vector>

#include "host/BreakLog.h"

namespace khost {

class LoopProbe {
public:
    static constexpr double kMarkerLevel = 0.5;  // -6 dBFS, on top of the tone

    // False when out of memory.
    bool Setup(long inputs, long bufferSize, double sampleRate);

    // Where in the output buffer that begins at frame `frame` the marker
    // goes, or -1. Called once per buffer, in order; a marker whose frame
    // was skipped goes at the next marker time after it.
    long MarkerOffset(long long frame);

    // The output buffer that begins at frame `frame`, as played on the
    // outputs (bufferSize frames). Called once per buffer, in order; frames
    // between the end of the previous buffer and `frame` had no output.
    void Played(const int32_t* samples, long long frame);

    // Scans one buffer of every input; `samples[c]` holds bufferSize frames
    // of input c, the first of them at frame `frame` (the same numbering as
    // the outputs) and input frame `inputFrame` (the frames handed to the
    // host before it).
    void Scan(const int32_t* const* samples, long long frame, long long inputFrame, BreakLog& log);
    // `count` loss messages arrived at frame `frame` (the end of the buffer
    // handed over before them). Called before the Scan of the next buffer.
    void Told(long long frame, uint32_t count);
    // Closes a break still open at the end of the run.
    void Finish(BreakLog& log);

    long long MarkersSent() const { return m_markersSent; }
    long long MarkersFound() const { return m_markersFound; }
    long long FirstLatency() const { return m_latencyFirst; }
    long long MinLatency() const { return m_latencyMin; }
    long long MaxLatency() const { return m_latencyMax; }
    long long LastLatency() const { return m_latency; }
    uint32_t LatencyChanges() const { return m_latencyChanges; }  // echoes at a new round trip
    long LatencyInput() const { return m_latencyChannel; }
    long Carriers() const;                            // inputs that carry the loop
    long long CheckedFrames() const { return m_checked; }
    long long CheckedFrom() const { return m_checkedFrom; }  // input frame, -1: never
    long long UnjudgedFrames() const { return m_unjudged; }  // looped from positions without output
    uint32_t Breaks() const { return m_breaks; }       // stretches of wrong frames
    uint32_t ToldBreaks() const { return m_toldBreaks; }  // of them, told by a loss message
    long long WrongFrames() const { return m_wrong; }
    long long FirstBreakFrame() const { return m_firstBreakFrame; }

private:
    int32_t PlayedAt(long long frame) const { return m_history[size_t(frame & m_historyMask)]; }
    // Still in the history (played, or known to have had no output).
    bool Kept(long long frame) const
    {
        return frame >= 0 && frame < m_playedEnd && frame >= m_playedEnd - (m_historyMask + 1);
    }
    bool HadOutput(long long frame) const { return m_hadOutput[size_t(frame & m_historyMask)] != 0; }
    // Frames from the end of the last buffer played up to `frame` had no output.
    void SkipTo(long long frame);
    void FindEcho(const int32_t* const* samples, long long frame);
    void CloseBreak(BreakLog& log);
    // Takes the oldest loss message that can tell the open break, if any.
    bool TakeMessage();

    long m_inputs = 0;
    long m_bufferSize = 0;
    long long m_interval = 0;        // frames between markers
    long long m_nextMarker = 0;
    long long m_lastMarker = -1;     // output frame of the last marker
    long long m_windowEnd = -1;      // input frame where its echo window ends
    bool m_awaitingEcho = false;
    long long m_edgeThreshold = 0;   // full-scale units
    long long m_tolerance = 0;

    std::vector<int32_t> m_history;  // what was played, by frame
    std::vector<unsigned char> m_hadOutput;  // by frame: 0 where no output was played
    long long m_historyMask = 0;
    long long m_playedEnd = 0;

    long long m_markersSent = 0, m_markersFound = 0;
    long long m_latencyFirst = 0, m_latencyMin = 0, m_latencyMax = 0;
    long long m_latency = -1;        // the round trip of the last echo
    uint32_t m_latencyChanges = 0;
    long m_latencyChannel = -1;

    long long m_checked = 0, m_checkedFrom = -1, m_wrong = 0, m_unjudged = 0;
    uint32_t m_breaks = 0, m_toldBreaks = 0;
    long long m_firstBreakFrame = -1;  // input frame
    long long m_breakStart = -1;     // open break: first and last wrong frame
    long long m_breakLast = -1;
    long long m_breakInput = -1;     // its first wrong frame as an input frame
    long long m_breakSeen = -1;      // the frame of the buffer where it was first seen
    long long m_matching = 0;        // frames right since the last wrong one
    long long m_scanEnd = -1;        // the frame after the last buffer scanned

    // Loss messages no break has taken yet, oldest first: a ring of frames.
    static constexpr size_t kMessageRing = 64;
    std::vector<long long> m_messages;
    size_t m_messageHead = 0, m_messageCount = 0;

    std::vector<int32_t> m_previous;        // last sample of each input
    std::vector<unsigned char> m_carrier;   // inputs that carry the loop
    std::vector<long long> m_echo;          // first verified echo in this buffer
};

} // namespace khost
