// The capture stream on a capture pin of standard streaming.
#include "stream/StandardCaptureKS.h"

#include "device/KsAudPin.h"

#include <new>

CStandardCaptureKS::CStandardCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin)
    : CInputCaptureKS(nPackets, nPacketSamples, pPin)
{
    if (!m_pPin) {
        m_nPackets = 0;
    } else if (AllocateStandardRing(m_nPackets, m_nPacketSamples, 0, &m_pPackets,
                                    &m_pSampleBuffer)) {
        m_pStarts = new (std::nothrow) ULONGLONG[m_nPackets]();
        if (m_pStarts)
            m_pPosition = new (std::nothrow) CPinPosition(m_pPin, m_nFrameSamples, 0);
        // A stopped pin completes what it is sent at once, empty.
        m_pPin->Pause();
        for (ULONG i = 0; i < m_nPackets; ++i) {
            StreamPacket& packet = m_pPackets[i];
            // A packet without an event is never queued: the wait that
            // reaches it fails and the run ends.
            if (!packet.Overlapped.hEvent)
                continue;
            ResetEvent(packet.Overlapped.hEvent);
            if (FAILED(m_pPin->ReadData(&packet.Header, &packet.Overlapped)))
                packet.Overlapped.Internal = STATUS_PENDING;
            // Queued before the pin runs: the device fills them in order
            // from its first frame.
            if (m_pStarts)
                m_pStarts[i] = m_qwQueuedEnd;
            m_qwQueuedEnd += m_nPacketSamples;
        }
    } else {
        m_nPackets = 0;
    }
    // No packet is current until a wait has made one so: each one is queued.
    m_nCurrentPacket = m_nPackets;
}

CStandardCaptureKS::~CStandardCaptureKS()
{
    if (!m_pPin)
        return;
    m_pPin->SetState(KSSTATE_STOP);
    ReleaseStandardRing(m_pPackets, m_pSampleBuffer, m_nPackets, m_nCurrentPacket, kRingDrainWaitMs);
    delete[] m_pStarts;
    m_pStarts = nullptr;
    m_pPackets = nullptr;
    m_pSampleBuffer = nullptr;
}

HRESULT CStandardCaptureKS::Start()
{
    m_nNextPacket = 0;
    if (!m_pPin)
        return E_FAIL;
    return Run();
}

bool CStandardCaptureKS::WaitPacket(ULONG timeoutMs)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    if (WaitEvent(m_pPackets[m_nNextPacket].Overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0)
        return false;
    TakeStandard();
    m_bSignalLeft = false;
    return true;
}

void CStandardCaptureKS::TakeStandard()
{
    TakeNext();
    if (m_pStarts)
        m_qwCurrentStart = m_pStarts[m_nCurrentPacket];
}

bool CStandardCaptureKS::TakePacket(bool woken)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    // A completed request says so in its OVERLAPPED; its event's signal,
    // if the wait has not used it up (`woken`: the last wait returned this
    // packet's event), is cleared when it is queued again.
    const StreamPacket& packet = m_pPackets[m_nNextPacket];
    if (!packet.Overlapped.hEvent || packet.Overlapped.Internal == STATUS_PENDING)
        return false;
    TakeStandard();
    m_bSignalLeft = !woken;
    return true;
}

HANDLE CStandardCaptureKS::WakeEvent(DWORD* dueMs)
{
    *dueMs = INFINITE;
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    return m_pPackets[m_nNextPacket].Overlapped.hEvent;
}

bool CStandardCaptureKS::GetPacketStart(ULONGLONG* sample)
{
    if (m_nCurrentPacket >= m_nPackets || !m_pStarts)
        return false;
    *sample = m_qwCurrentStart;
    return true;
}

ULONG CStandardCaptureKS::GetSampleCount()
{
    if (m_nCurrentPacket >= m_nPackets)
        return 0;
    const KSSTREAM_HEADER& header = m_pPackets[m_nCurrentPacket].Header;
    // The device reports what it filled; never more than the packet holds.
    ULONG used = header.DataUsed < header.FrameExtent ? header.DataUsed : header.FrameExtent;
    return used / sizeof(INT32);
}

ULONG CStandardCaptureKS::GetBufferSamples()
{
    return m_nPacketSamples;
}

void CStandardCaptureKS::ReleasePacket()
{
    if (m_nCurrentPacket >= m_nPackets)
        return;
    StreamPacket& packet = m_pPackets[m_nCurrentPacket];
    const StreamPacket& before = m_pPackets[(m_nCurrentPacket + m_nPackets - 1) % m_nPackets];
    // Packets begin on multiples of the packet size, as the run's first ones
    // did. After the device had nowhere to put its frames for a while, it
    // fills the next request from wherever it is then: the request queued
    // behind that one is shortened to end on a multiple again, so that the
    // packets after it complete with the host's halves rather than a packet
    // after them.
    ULONG samples = m_nPacketSamples;
    if (m_pStarts && before.Overlapped.Internal == STATUS_PENDING) {
        const ULONG offGrid = static_cast<ULONG>(m_qwQueuedEnd % m_nPacketSamples);
        if (offGrid && offGrid % m_nFrameSamples == 0)
            samples = m_nPacketSamples - offGrid;
    }
    packet.Header.FrameExtent = samples * sizeof(INT32);
    packet.Header.DataUsed = 0;
    if (m_bSignalLeft)
        ResetEvent(packet.Overlapped.hEvent);
    m_bSignalLeft = true;
    // A request the device refused never completes: its wait ends the run
    // as a silent device's does.
    if (FAILED(m_pPin->ReadData(&packet.Header, &packet.Overlapped)))
        packet.Overlapped.Internal = STATUS_PENDING;
    if (m_pStarts) {
        // The packet follows the one queued before it, unless that one had
        // already been filled: then the device had nowhere to put its frames
        // for a while, and where this one begins is where the device says
        // the requests it holds end, less this packet.
        ULONGLONG start = m_qwQueuedEnd;
        ULONGLONG end = 0;
        if (before.Overlapped.Internal != STATUS_PENDING && m_pPosition &&
            m_pPosition->QueuedEnd(&end) && end >= m_qwQueuedEnd + samples)
            start = end - samples;
        m_pStarts[m_nCurrentPacket] = start;
        m_qwQueuedEnd = start + samples;
    }
    m_nCurrentPacket = m_nPackets;
}
