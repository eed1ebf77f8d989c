// The render side's loss accounts.
#include "stream/RenderLoss.h"

#include <algorithm>
#include <climits>

// Splits unplayed output at the host's answered end: positions before it go to Lose at once, later
// ones wait in a single pending range that Settle consumes from the front. EndPacket closes the
// episode only when the packet lost nothing and that range is empty.
void CRenderLossBook::BecomeAudible(ULONGLONG from)
{
    m_bAudible = true;
    m_qwAudibleFrom = from;
}

CRenderLossBook::Loss CRenderLossBook::Unplayed(LONGLONG from, LONGLONG to, ULONGLONG answeredEnd)
{
    Loss loss;
    if (!m_bAudible)
        return loss;
    // A negative start is raised to at least zero here, which makes the later unsigned casts
    // valid.
    from = std::max(from, static_cast<LONGLONG>(m_qwAudibleFrom));
    if (from >= to)
        return loss;
    const LONGLONG answered = static_cast<LONGLONG>(answeredEnd);
    if (from < answered) {
        const LONGLONG end = std::min(to, answered);
        ULONGLONG lost = static_cast<ULONGLONG>(end - from);
        for (const SkippedRange& r : m_skipped) {
            const LONGLONG a = std::max(from, static_cast<LONGLONG>(r.from));
            const LONGLONG b = std::min(end, static_cast<LONGLONG>(r.to));
            if (a < b)
                lost -= std::min(lost, static_cast<ULONGLONG>(b - a));
        }
        // The end passed is that of the whole stretch, skipped parts included, so a loss starting
        // right there continues the episode.
        loss = Lose(static_cast<ULONGLONG>(from), lost, static_cast<ULONGLONG>(end));
    }
    if (to > answered) {
        const ULONGLONG a = static_cast<ULONGLONG>(std::max(from, answered));
        const ULONGLONG b = static_cast<ULONGLONG>(to);
        if (m_qwUnplayedFrom >= m_qwUnplayedTo) {
            m_qwUnplayedFrom = a;
            m_qwUnplayedTo = b;
        } else {
            m_qwUnplayedFrom = std::min(m_qwUnplayedFrom, a);
            m_qwUnplayedTo = std::max(m_qwUnplayedTo, b);
        }
        // Nothing is counted yet, but the flag keeps EndPacket from closing the episode.
        m_bPacketLost = true;
    }
    return loss;
}

CRenderLossBook::Loss CRenderLossBook::Settle(ULONGLONG end, bool answered)
{
    Loss loss;
    if (m_qwUnplayedFrom >= m_qwUnplayedTo || end <= m_qwUnplayedFrom)
        return loss;
    const ULONGLONG settled = std::min(end, m_qwUnplayedTo);
    if (answered)
        loss = Lose(m_qwUnplayedFrom, settled - m_qwUnplayedFrom, settled);
    // Unanswered positions leave the range too, without becoming a loss.
    m_qwUnplayedFrom = settled;
    return loss;
}

void CRenderLossBook::Skipped(ULONGLONG from, ULONGLONG to)
{
    m_skipped[m_nNextSkipped] = {from, to};
    m_nNextSkipped = (m_nNextSkipped + 1) % kSkippedRanges;
}

void CRenderLossBook::EndPacket()
{
    if (!m_bPacketLost && m_qwUnplayedFrom >= m_qwUnplayedTo) {
        m_qwEpisodeFrames = 0;
        m_qwEpisodeCounted = 0;
    }
}

CRenderLossBook::Loss CRenderLossBook::Lose(ULONGLONG position, ULONGLONG frames, ULONGLONG end)
{
    Loss loss;
    if (!frames)
        return loss;
    m_bPacketLost = true;
    loss.position = position;
    loss.frames = frames;
    loss.tell = m_qwEpisodeFrames == 0 || position != m_qwEpisodeEnd;
    m_qwEpisodeEnd = end;
    m_qwEpisodeFrames += frames;
    // Rounded up over the whole episode, not per loss: with 64-frame packets, losses of 40, 40 and
    // 40 frames total 40, 80 and 120, giving 1, 2 and 2 packets, so the third adds none.
    const ULONGLONG packets = (m_qwEpisodeFrames + m_nPacketFrames - 1) / m_nPacketFrames;
    if (packets > m_qwEpisodeCounted) {
        const ULONGLONG added = packets - m_qwEpisodeCounted;
        loss.packets = added > UINT_MAX ? UINT_MAX : static_cast<unsigned>(added);
        m_qwEpisodeCounted = packets;
    }
    return loss;
}
