// The render stream on a kernel-streaming render pin.
#include "stream/OutputRenderKS.h"

#include "device/KsAudPin.h"
#include "stream/StreamThread.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
constexpr DWORD kDrainWaitMs = 100; // per packet still queued at destruction
}

COutputRenderKS::COutputRenderKS(ULONG nPackets, ULONG nPacketSamples, CKsAudRenPin* pPin)
    : m_pPackets(nullptr),
      m_pSampleBuffer(nullptr),
      m_nPackets(nPackets),
      m_nPacketSamples(nPacketSamples),
      m_pPin(pPin),
      m_nCurrentPacket(0)
{
    if (!m_pPin) {
        m_nPackets = 0;
    } else if (Looped()) {
        // A buffer as deep as the standard queue of `nPackets` packets; the
        // grant is cut into whole packets of whole frames, the rest of it
        // part of the ring too.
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
        if (!m_pPosition) {
            delete[] m_pPackets;
            m_pPackets = nullptr;
            m_nPackets = 0;
            m_nPacketSamples = 0;
        } else {
            m_pRing = static_cast<INT32*>(m_pPackets[0].Header.Data);
            m_nPacketSamples = packet;
            m_nPackets = m_nRingSamples / packet;
            // The pin keeps its buffer from run to run: what the last run
            // left in it must not be played again. The silence covers the
            // ring's first turn.
            std::memset(m_pRing, 0, static_cast<size_t>(m_nRingSamples) * sizeof(INT32));
            m_qwQueuedEnd = m_nRingSamples / m_nFrameSamples * m_nFrameSamples;
            // The read-ahead the pin reports, once its buffer is there (at
            // most half the ring: no more makes sense).
            KSRTAUDIO_HWLATENCY latency = {};
            const ULONG frameBytes = m_nFrameSamples * sizeof(INT32);
            if (SUCCEEDED(m_pPin->GetDeviceLatency(&latency)))
                m_nReportedFifo = std::min(latency.FifoSize / frameBytes, m_nRingSamples / m_nFrameSamples / 2);
        }
    } else if (AllocateStandardRing(m_nPackets, m_nPacketSamples,
                                    m_nPacketSamples * sizeof(INT32), &m_pPackets,
                                    &m_pSampleBuffer)) {
        // Silence is queued first: it is what the device plays while the
        // stream thread warms up. A stopped pin completes what it is sent
        // at once, empty.
        m_pPin->Pause();
        for (ULONG i = 0; i < m_nPackets; ++i) {
            StreamPacket& packet = m_pPackets[i];
            if (packet.Overlapped.hEvent && FAILED(m_pPin->WriteData(&packet.Header, &packet.Overlapped)))
                packet.Overlapped.Internal = STATUS_PENDING;
            m_qwQueuedEnd += m_nPacketSamples;
        }
        m_pPosition = new (std::nothrow) CPinPosition(m_pPin, FrameSamples(m_pPin), 0);
    } else {
        m_nPackets = 0;
    }
}

COutputRenderKS::~COutputRenderKS()
{
    if (!m_pPin)
        return;
    // What is still queued is discarded rather than played out.
    m_pPin->Reset();
    m_pPin->SetState(KSSTATE_STOP);
    if (Looped()) {
        m_pPin->FreeBuffersWithNotification();
        delete[] m_pPackets;
    } else {
        ReleaseStandardRing(m_pPackets, m_pSampleBuffer, m_nPackets,
                            m_bCurrentPlayed ? m_nCurrentPacket : m_nPackets, kDrainWaitMs);
    }
    delete m_pPosition;
    m_pPosition = nullptr;
    m_pPackets = nullptr;
    m_pSampleBuffer = nullptr;
}

bool COutputRenderKS::Looped() const
{
    // The pin is driven the way it was opened: a capture pin is opened for
    // looped streaming even when the first interface it lists is standard.
    return m_pPin && m_pPin->m_fLooped;
}

HRESULT COutputRenderKS::Start()
{
    if (!m_pPin)
        return E_FAIL;
    HRESULT hr = m_pPin->SetState(KSSTATE_RUN);
    if (m_pPosition)
        m_pPosition->Restart();
    return hr;
}

void COutputRenderKS::SetStopEvent(HANDLE event)
{
    m_hStop = event;
}

bool COutputRenderKS::WaitEvent(HANDLE event, ULONG timeoutMs)
{
    if (!m_hStop)
        return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
    HANDLE handles[2] = {event, m_hStop};
    return WaitForMultipleObjects(2, handles, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

int COutputRenderKS::GetPlayStart(ULONGLONG* sample)
{
    if (!m_pPackets || m_nPackets == 0 || !m_pPosition)
        return kPlayNext;
    if (Looped()) {
        // The next packet follows the one before, unless the device has
        // fetched past where it would begin (the loop was away): what it
        // fetched there played as the ring held it, and the packet goes
        // where the device may not have reached yet.
        ULONGLONG fetched = 0;
        if (Fetched(&fetched)) {
            const ULONGLONG reach = fetched + static_cast<ULONGLONG>(kPositionStepFrames) * m_nFrameSamples;
            if (reach > m_qwQueuedEnd)
                m_qwQueuedEnd = (reach + m_nFrameSamples - 1) / m_nFrameSamples * m_nFrameSamples;
        }
        *sample = m_qwQueuedEnd;
        return kPlayKnown;
    }
    // The packet queued last has been played too: the device has nothing
    // left, and what is queued now plays as soon as it arrives.
    const StreamPacket& last = m_pPackets[(m_nCurrentPacket + m_nPackets - 1) % m_nPackets];
    if (last.Overlapped.Internal != STATUS_PENDING)
        return kPlayNow;
    *sample = m_qwQueuedEnd;
    return kPlayKnown;
}

bool COutputRenderKS::GetDevicePosition(ULONGLONG* sample)
{
    return m_pPosition && m_pPosition->Played(sample);
}

bool COutputRenderKS::Fetched(ULONGLONG* sample)
{
    ULONGLONG played = 0;
    if (!m_pPosition || !m_pPosition->Played(&played))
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

bool COutputRenderKS::GetFetchPosition(ULONGLONG* sample)
{
    if (!Looped())
        return GetDevicePosition(sample);
    return Fetched(sample);
}

ULONG COutputRenderKS::DeviceLeadFrames(ULONG* reported)
{
    *reported = 0;
    if (!Looped() || !m_pPosition)
        return 0;
    *reported = m_nReportedFifo;
    return std::max(m_nReportedFifo, m_nSeenFifo) + kPositionStepFrames;
}

void COutputRenderKS::CopyToRing(ULONGLONG at, const INT32* samples, ULONG count)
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

void COutputRenderKS::WritePacket(const INT32* samples)
{
    if (!m_pPackets || m_nPackets == 0 || !samples)
        return;
    if (Looped()) {
        CopyToRing(m_qwQueuedEnd, samples, m_nPacketSamples);
        return;
    }
    std::memcpy(m_pPackets[m_nCurrentPacket].Header.Data, samples,
                static_cast<size_t>(m_nPacketSamples) * sizeof(INT32));
}

INT32* COutputRenderKS::PacketData()
{
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    if (Looped()) {
        // In place where the packet does not run across the ring's end.
        const ULONG offset = static_cast<ULONG>(m_qwQueuedEnd % m_nRingSamples);
        return offset + m_nPacketSamples <= m_nRingSamples ? m_pRing + offset : nullptr;
    }
    return static_cast<INT32*>(m_pPackets[m_nCurrentPacket].Header.Data);
}

void COutputRenderKS::ShortenPacket(ULONG samples)
{
    if (samples > 0 && samples < m_nPacketSamples)
        m_nShortSamples = samples;
}

void COutputRenderKS::SubmitPacket()
{
    if (m_pPackets && m_nPackets && !Looped()) {
        StreamPacket& packet = m_pPackets[m_nCurrentPacket];
        const ULONG samples = m_nShortSamples ? m_nShortSamples : m_nPacketSamples;
        m_nShortSamples = 0;
        packet.Header.DataUsed = samples * sizeof(INT32);
        if (m_bSignalLeft)
            ResetEvent(packet.Overlapped.hEvent);
        m_bSignalLeft = false;
        // A request the device refused never completes: its wait ends the
        // run as a silent device's does.
        if (FAILED(m_pPin->WriteData(&packet.Header, &packet.Overlapped)))
            packet.Overlapped.Internal = STATUS_PENDING;
        // After a time with nothing queued the packet begins where the device
        // says its requests end, less this packet; otherwise right after the
        // one before.
        const StreamPacket& before = m_pPackets[(m_nCurrentPacket + m_nPackets - 1) % m_nPackets];
        ULONGLONG end = 0;
        if (before.Overlapped.Internal != STATUS_PENDING && m_pPosition &&
            m_pPosition->QueuedEnd(&end) && end >= m_qwQueuedEnd + samples)
            m_qwQueuedEnd = end;
        else
            m_qwQueuedEnd += samples;
    }
    if (m_pPackets && m_nPackets && Looped()) {
        const ULONG samples = m_nShortSamples ? m_nShortSamples : m_nPacketSamples;
        m_nShortSamples = 0;
        m_qwQueuedEnd += samples;
        // What follows still holds the ring's last turn: it is made silence,
        // so that a device that comes to it before the next packet is
        // written plays nothing rather than old output; only as far as the
        // device has been seen to fetch it.
        const ULONGLONG fetchedEnd = m_qwFetched + m_nRingSamples;
        const ULONG clear = fetchedEnd > m_qwQueuedEnd
                                ? static_cast<ULONG>(std::min<ULONGLONG>(m_nRingSamples, fetchedEnd - m_qwQueuedEnd))
                                : 0;
        const ULONG offset = static_cast<ULONG>(m_qwQueuedEnd % m_nRingSamples);
        const ULONG first = std::min(clear, m_nRingSamples - offset);
        std::memset(m_pRing + offset, 0, static_cast<size_t>(first) * sizeof(INT32));
        std::memset(m_pRing, 0, static_cast<size_t>(clear - first) * sizeof(INT32));
        m_nCurrentPacket = static_cast<ULONG>(m_qwQueuedEnd / m_nPacketSamples % m_nPackets);
        return;
    }
    m_bCurrentPlayed = false;
    m_nCurrentPacket = m_nCurrentPacket + 1 >= m_nPackets ? 0 : m_nCurrentPacket + 1;
}

bool COutputRenderKS::WaitPacket(ULONG timeoutMs)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    if (Looped() && m_pPosition) {
        // There is room for the next packet once the device has fetched
        // what the ring held there from its last turn. The device notifies
        // only at the ring's middle and end: the wait in between lasts as
        // long as the device needs to make the room.
        const DWORD start = timeoutMs ? GetTickCount() : 0;
        for (;;) {
            ULONGLONG fetched = 0;
            const bool known = Fetched(&fetched);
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
    if (!WaitEvent(m_pPackets[m_nCurrentPacket].Overlapped.hEvent, timeoutMs))
        return false;
    m_bCurrentPlayed = true;
    return true;
}

bool COutputRenderKS::TakePacket(bool woken)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    if (Looped())
        return WaitPacket(0);
    // A played request says so in its OVERLAPPED.
    const StreamPacket& packet = m_pPackets[m_nCurrentPacket];
    if (m_bCurrentPlayed)
        return true;
    if (!packet.Overlapped.hEvent || packet.Overlapped.Internal == STATUS_PENDING)
        return false;
    m_bCurrentPlayed = true;
    m_bSignalLeft = !woken;
    return true;
}

HANDLE COutputRenderKS::WakeEvent(DWORD* dueMs)
{
    *dueMs = INFINITE;
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    if (!Looped())
        return m_bCurrentPlayed ? nullptr : m_pPackets[m_nCurrentPacket].Overlapped.hEvent;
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

ULONG COutputRenderKS::GetPacketSamples()
{
    return m_nPacketSamples;
}
