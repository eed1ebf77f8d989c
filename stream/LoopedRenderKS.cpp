// The render stream on a render pin of looped streaming.
#include "stream/LoopedRenderKS.h"

#include "device/KsAudPin.h"
#include "stream/StreamThread.h"

#include <algorithm>
#include <cstring>
#include <new>

CLoopedRenderKS::CLoopedRenderKS(ULONG nPackets, ULONG nPacketSamples, CKsAudRenPin* pPin)
    : COutputRenderKS(nPackets, nPacketSamples, pPin)
{
    if (!m_pPin) {
        m_nPackets = 0;
        return;
    }
    // A buffer as deep as the standard queue of `nPackets` packets; the
    // grant is cut into whole packets of whole frames, the rest of it part
    // of the ring too.
    ULONG blockSamples = 0, blocks = 0;
    m_nFrameSamples = FrameSamples(m_pPin);
    m_pPackets = SetUpLoopedRing(m_pPin, nPackets < 2 ? 2 : nPackets, nPacketSamples, &blockSamples, &blocks);
    for (ULONG i = 0; m_pPackets && i < blocks; ++i)
        m_nRingSamples += m_pPackets[i].Header.FrameExtent / sizeof(INT32);
    ULONG packet = nPacketSamples / m_nFrameSamples * m_nFrameSamples;
    if (m_pPackets && 2 * packet > m_nRingSamples)
        packet = m_nRingSamples / 2 / m_nFrameSamples * m_nFrameSamples;
    if (m_pPackets && packet)
        m_pPosition = new (std::nothrow) CPinPosition(m_pPin, m_nFrameSamples, m_nRingSamples);
    // Without its position the ring cannot be written: no packets at all
    // then, so that every ring this stream has is followed by one.
    if (!m_pPosition) {
        delete[] m_pPackets;
        m_pPackets = nullptr;
        m_nPackets = 0;
        m_nPacketSamples = 0;
        return;
    }
    m_pRing = static_cast<INT32*>(m_pPackets[0].Header.Data);
    m_nPacketSamples = packet;
    m_nPackets = m_nRingSamples / packet;
    // The pin keeps its buffer from run to run: what the last run left in
    // it must not be played again. The silence covers the ring's first
    // turn.
    std::memset(m_pRing, 0, static_cast<size_t>(m_nRingSamples) * sizeof(INT32));
    m_qwQueuedEnd = m_nRingSamples / m_nFrameSamples * m_nFrameSamples;
    // The read-ahead the pin reports, once its buffer is there (at most half
    // the ring: no more makes sense).
    KSRTAUDIO_HWLATENCY latency = {};
    const ULONG frameBytes = m_nFrameSamples * sizeof(INT32);
    if (SUCCEEDED(m_pPin->GetDeviceLatency(&latency)))
        m_nReportedFifo = std::min(latency.FifoSize / frameBytes, m_nRingSamples / m_nFrameSamples / 2);
}

CLoopedRenderKS::~CLoopedRenderKS()
{
    if (!m_pPin)
        return;
    StopPin();
    m_pPin->FreeBuffersWithNotification();
    delete[] m_pPackets;
    m_pPackets = nullptr;
}

int CLoopedRenderKS::GetPlayStart(ULONGLONG* sample)
{
    if (!m_pPackets || m_nPackets == 0 || !m_pPosition)
        return kPlayNext;
    // The next packet follows the one before, unless the device has fetched
    // past where it would begin (the loop was away): what it fetched there
    // played as the ring held it, and the packet goes where the device may
    // not have reached yet. The look that found room for the packet has
    // just asked where the device is.
    ULONGLONG fetched = 0;
    if (Fetched(&fetched, true)) {
        const ULONGLONG reach = fetched + static_cast<ULONGLONG>(kPositionStepFrames) * m_nFrameSamples;
        if (reach > m_qwQueuedEnd)
            m_qwQueuedEnd = (reach + m_nFrameSamples - 1) / m_nFrameSamples * m_nFrameSamples;
    }
    *sample = m_qwQueuedEnd;
    return kPlayKnown;
}

bool CLoopedRenderKS::Fetched(ULONGLONG* sample, bool recent)
{
    ULONGLONG played = 0;
    if (!m_pPosition || !(recent ? m_pPosition->Recent(&played) : m_pPosition->Played(&played)))
        return false;
    // WriteOffset ahead of PlayOffset by less than half the ring is the
    // fetch point the stack reports: the largest such lead is the FIFO.
    const ULONGLONG ringBytes = static_cast<ULONGLONG>(m_nRingSamples) * sizeof(INT32);
    const ULONGLONG play = m_pPosition->LastPlayOffset(), write = m_pPosition->LastWriteOffset();
    if (play < ringBytes && write < ringBytes) {
        const ULONGLONG lead = (write + ringBytes - play) % ringBytes;
        const ULONGLONG frames = lead / sizeof(INT32) / m_nFrameSamples;
        if (lead < ringBytes / 2 && frames > m_nSeenFifo)
            m_nSeenFifo = static_cast<ULONG>(frames);
    }
    *sample = played + static_cast<ULONGLONG>(std::max(m_nReportedFifo, m_nSeenFifo)) * m_nFrameSamples;
    m_qwFetched = std::max(m_qwFetched, *sample);
    return true;
}

bool CLoopedRenderKS::GetFetchPosition(ULONGLONG* sample)
{
    return Fetched(sample, false);
}

ULONG CLoopedRenderKS::FetchPositionAgeFrames() const
{
    return kPositionStepFrames;
}

bool CLoopedRenderKS::GetQueuedEnd(ULONGLONG* sample)
{
    // Nothing is queued: a packet plays where it was written.
    (void)sample;
    return false;
}

bool CLoopedRenderKS::GetFetchedInto(ULONGLONG sample, ULONGLONG* fetched)
{
    // A recent answer that shows the device further from `sample` than it
    // can reach so soon shows it cannot be there yet.
    if (Fetched(fetched, true) && *fetched + kRecentReachFrames * m_nFrameSamples <= sample)
        return false;
    return Fetched(fetched, false) && *fetched > sample;
}

ULONG CLoopedRenderKS::DeviceLeadFrames(ULONG* reported)
{
    *reported = 0;
    if (!m_pPosition)
        return 0;
    *reported = m_nReportedFifo;
    return std::max(m_nReportedFifo, m_nSeenFifo) + kPositionStepFrames;
}

void CLoopedRenderKS::CopyToRing(ULONGLONG at, const INT32* samples, ULONG count)
{
    if (!m_pRing || m_nRingSamples == 0)
        return;
    count = std::min(count, m_nRingSamples);
    const ULONG offset = static_cast<ULONG>(at % m_nRingSamples);
    const ULONG first = std::min(count, m_nRingSamples - offset);
    std::memcpy(m_pRing + offset, samples, static_cast<size_t>(first) * sizeof(INT32));
    if (count > first)
        std::memcpy(m_pRing, samples + first, static_cast<size_t>(count - first) * sizeof(INT32));
}

void CLoopedRenderKS::WritePacket(const INT32* samples)
{
    if (!m_pPackets || m_nPackets == 0 || !samples)
        return;
    CopyToRing(m_qwQueuedEnd, samples, m_nPacketSamples);
}

INT32* CLoopedRenderKS::PacketData()
{
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    // In place where the packet does not run across the ring's end.
    const ULONG offset = static_cast<ULONG>(m_qwQueuedEnd % m_nRingSamples);
    return offset + m_nPacketSamples <= m_nRingSamples ? m_pRing + offset : nullptr;
}

void CLoopedRenderKS::SubmitPacket()
{
    if (!m_pPackets || m_nPackets == 0)
        return;
    m_qwQueuedEnd += TakeSubmitSamples();
    // What follows still holds the ring's last turn: it is made silence, so
    // that a device that comes to it before the next packet is written
    // plays nothing rather than old output; only as far as the device has
    // been seen to fetch it.
    const ULONGLONG fetchedEnd = m_qwFetched + m_nRingSamples;
    const ULONG clear = fetchedEnd > m_qwQueuedEnd
                            ? static_cast<ULONG>(std::min<ULONGLONG>(m_nRingSamples, fetchedEnd - m_qwQueuedEnd))
                            : 0;
    const ULONG offset = static_cast<ULONG>(m_qwQueuedEnd % m_nRingSamples);
    const ULONG first = std::min(clear, m_nRingSamples - offset);
    std::memset(m_pRing + offset, 0, static_cast<size_t>(first) * sizeof(INT32));
    std::memset(m_pRing, 0, static_cast<size_t>(clear - first) * sizeof(INT32));
    m_nCurrentPacket = static_cast<ULONG>(m_qwQueuedEnd / m_nPacketSamples % m_nPackets);
}

bool CLoopedRenderKS::WaitPacket(ULONG timeoutMs)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    // There is room for the next packet once the device has fetched what
    // the ring held there from its last turn. The device notifies only at
    // the ring's middle and end: the wait in between lasts as long as the
    // device needs to make the room.
    // The first look may take an answer the stream thread has just had;
    // after a wait the device is asked again.
    const DWORD start = timeoutMs ? GetTickCount() : 0;
    for (bool firstLook = true;; firstLook = false) {
        ULONGLONG fetched = 0;
        const bool known = Fetched(&fetched, firstLook);
        m_bFetchKnown = known;
        if (known)
            m_qwLastFetch = fetched;
        const ULONGLONG needed = m_qwQueuedEnd + m_nPacketSamples;
        if (known && needed <= fetched + m_nRingSamples)
            return true;
        const DWORD waited = timeoutMs ? GetTickCount() - start : 0;
        if (waited >= timeoutMs)
            return false;
        ULONG wait = timeoutMs - waited;
        if (known) {
            const ULONGLONG due = (needed - fetched - m_nRingSamples) / (kPinFramesPerMs * m_nFrameSamples) + 1;
            wait = static_cast<ULONG>(std::min<ULONGLONG>(wait, due));
        }
        const bool woke = WaitEvent(m_pPackets[0].Overlapped.hEvent, wait);
        // A wait that ended for the stop request ends this one.
        if (!woke && m_hStop && WaitForSingleObject(m_hStop, 0) == WAIT_OBJECT_0)
            return false;
    }
}

HANDLE CLoopedRenderKS::WakeEvent(DWORD* dueMs)
{
    *dueMs = INFINITE;
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    // The device notifies at the ring's middle and end only: the room for
    // the next packet is made when its fetch point says so, in this much
    // time.
    if (m_bFetchKnown) {
        const ULONGLONG needed = m_qwQueuedEnd + m_nPacketSamples;
        const ULONGLONG reach = m_qwLastFetch + m_nRingSamples;
        const ULONGLONG left = needed > reach ? needed - reach : 0;
        *dueMs = static_cast<DWORD>(
            std::min<ULONGLONG>(left / (kPinFramesPerMs * m_nFrameSamples) + 1, kPacketWaitMs));
    }
    return m_pPackets[0].Overlapped.hEvent;
}
