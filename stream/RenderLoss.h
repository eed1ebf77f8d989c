// The render side's losses: the host's output positions that the device
// plays without them.
//
// The device loses output when it plays frames whose output the host gave
// (or will give) without it: frames it played past while the stream thread
// was away, or a packet that had to go before the host had answered its
// positions. Such positions are lost at once when the host's answer exists
// already, and when the host answers them later; positions of a skipped
// input half never had output, and their silence is no loss; nor is the
// silence before the output first becomes audible.
//
// Losses come in episodes: the frames lost back to back, until a packet
// plays all its output. Each episode is counted in render packets (a
// drop-out per packet it spans), and the host is told of it once: of the
// episode's first loss, and of a loss apart from the episode's last one,
// even where the packets already counted hold it; not of frames that
// continue a loss it has been told of.
//
// The book only keeps the accounts; what a loss means for the run (its
// counters, the host's message, the log) is the caller's.
#pragma once

#include <windows.h>

class CRenderLossBook {
public:
    // What one call found lost: `frames` of output from `position` on, the
    // drop-outs (`packets`) they add to the episode's count, and whether
    // the host is to hear of them. No loss: frames == 0.
    struct Loss {
        ULONGLONG position = 0;
        ULONGLONG frames = 0;
        unsigned packets = 0;
        bool tell = false;
    };

    explicit CRenderLossBook(ULONG packetFrames) : m_nPacketFrames(packetFrames ? packetFrames : 1) {}

    // Output is played from position `from` on: no loss before it.
    void BecomeAudible(ULONGLONG from);
    bool Audible() const { return m_bAudible; }

    // Output positions [from, to) that the device does not play, with the
    // host's answers given for the positions before `answered`: lost now
    // where they are, lost when the host gives them (Settle) otherwise.
    Loss Unplayed(LONGLONG from, LONGLONG to, ULONGLONG answered);

    // The positions before `end` are settled: answered by the host (those
    // of them left unplayed are lost), or skipped with their input half
    // (there never was output for them).
    Loss Settle(ULONGLONG end, bool answered);

    // Input half positions [from, to) were skipped: they never had output.
    void Skipped(ULONGLONG from, ULONGLONG to);

    // Around the build of each render packet: a packet that played all its
    // output, with nothing left waiting for the host's answer, ends the
    // loss episode.
    void BeginPacket() { m_bPacketLost = false; }
    void EndPacket();

private:
    Loss Lose(ULONGLONG position, ULONGLONG frames, ULONGLONG end);

    struct SkippedRange {
        ULONGLONG from, to;
    };
    static constexpr unsigned kSkippedRanges = 4; // the input halves skipped lately

    const ULONG m_nPacketFrames;
    bool m_bAudible = false;
    ULONGLONG m_qwAudibleFrom = 0;
    // Positions rendered as silence before the host answered them.
    ULONGLONG m_qwUnplayedFrom = 0, m_qwUnplayedTo = 0;
    SkippedRange m_skipped[kSkippedRanges] = {};
    unsigned m_nNextSkipped = 0;
    // The episode under way: its frames, the position after its last loss,
    // and the packets counted for it so far.
    ULONGLONG m_qwEpisodeFrames = 0;
    ULONGLONG m_qwEpisodeEnd = 0;
    ULONGLONG m_qwEpisodeCounted = 0;
    bool m_bPacketLost = false; // the packet being built lost output
};
