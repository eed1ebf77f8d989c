// Where a running pin is: the audio position property, asked with a
// request record and an event made once, so that the stream thread can ask
// after every wake without allocating. The answer is the device's and is
// checked as such: a position that runs backwards, or jumps further than
// the time gone by allows, is not taken.
#pragma once

#include "ks/KsDefs.h"

class CKsPin;

// The device's frames per millisecond (it runs at 48000 Hz only), by which
// its positions are set against the clock.
constexpr ULONGLONG kPinFramesPerMs = 48;

// How old an answer may be for Recent to give it again, in microseconds: a
// tenth of the device's position step (1 ms).
constexpr ULONGLONG kRecentAnswerUs = 100;
// How far beyond a recent answer the device may be: it moves its position a
// step (1 ms of frames) at a time, so by one step within kRecentAnswerUs,
// and the answer itself may be a step old. A recent answer that shows the
// device further than this from a point shows it cannot have reached it.
constexpr ULONGLONG kRecentReachFrames = 2 * kPinFramesPerMs;

// Answers in a row that must show WriteOffset leading before it is followed.
constexpr unsigned kWriteLeadAnswers = 3;

class CPinPosition {
public:
    // bytesPerSample: 4 (32-bit containers); samplesPerFrame: the pin's
    // channels; loopSamples: the samples of a looped buffer (0: standard
    // streaming, where the position counts the whole stream).
    CPinPosition(CKsPin* pin, ULONG samplesPerFrame, ULONG loopSamples);
    ~CPinPosition();
    CPinPosition(const CPinPosition&) = delete;
    CPinPosition& operator=(const CPinPosition&) = delete;

    // The samples the device has done since the pin started running,
    // unwrapped across the turns of a looped buffer; false when the device
    // did not answer sensibly (the last good value is kept).
    bool Played(ULONGLONG* samples);
    // The same, from the last answer where it came no more than
    // kRecentAnswerUs ago (asked afresh otherwise): for the looks the stream
    // thread takes one after another within a wake, which a new request
    // would answer with the same position step. A look that must see what
    // the device did since an earlier one asks with Played.
    bool Recent(ULONGLONG* samples);
    // Standard streaming: where the requests the device holds end, in
    // samples of the stream; false when not known.
    bool QueuedEnd(ULONGLONG* samples);
    // Starts counting afresh (the pin was set running).
    void Restart();

    // Looped capture: stacks differ in which offset carries the record
    // position. PlayOffset is followed (the last byte captured, as the
    // property is documented) until WriteOffset is seen to move while
    // PlayOffset stands still or trails it by a constant lag: then the
    // hardware's write point is in WriteOffset, and it is followed instead.
    void DetectRecordPoint() { m_bDetect = true; }
    bool FollowsWriteOffset() const { return m_bFollowWrite; }
    // The offset it follows is settled: WriteOffset is followed, or enough
    // answers in which the device moved have shown it not to lead, or the
    // two offsets of the last answer agree once the device has moved (before,
    // both are where it began, whichever it follows); always without the
    // detection.
    bool RecordPointSettled() const
    {
        return !m_bDetect || m_bFollowWrite || m_nMoves > kWriteLeadAnswers ||
               (m_nMoves > 0 && m_qwPlayOffset == m_qwWriteOffset);
    }
    // The offsets of the last answer, in bytes.
    ULONGLONG LastPlayOffset() const { return m_qwPlayOffset; }
    ULONGLONG LastWriteOffset() const { return m_qwWriteOffset; }

private:
    bool Ask(KSAUDIO_POSITION* position);
    // One answer's offsets seen by the detection of DetectRecordPoint.
    void Judge(const KSAUDIO_POSITION& position);

    HANDLE m_hPin;
    HANDLE m_hEvent;
    ULONG m_nFrameSamples;
    ULONG m_nLoopSamples;
    KSPROPERTY m_request;
    KSAUDIO_POSITION m_reply;
    OVERLAPPED m_overlapped;
    ULONGLONG m_qwLast;   // last unwrapped answer
    ULONGLONG m_qwLastTime; // when it came, in microseconds of the performance counter
    bool m_bStarted;
    bool m_bAnswered = false;      // m_qwLast holds an answer of this run
    ULONGLONG m_qwAnsweredAt = 0;  // when it was received, in microseconds
    bool m_bDetect = false;
    bool m_bFollowWrite = false;
    bool m_bSeen = false;          // an answer has been judged since Restart
    unsigned m_nWriteLeads = 0;    // answers in a row in which WriteOffset moved ahead of PlayOffset
    unsigned m_nMoves = 0;         // answers in which the device had moved
    ULONGLONG m_qwPlayOffset = 0;  // the last answer
    ULONGLONG m_qwWriteOffset = 0;
};

