// The render stream on a render pin of standard streaming.
#include "stream/StandardRenderKS.h"

#include "device/KsAudPin.h"

#include <cstring>
#include <new>

CStandardRenderKS::CStandardRenderKS(ULONG nPackets, ULONG nPacketSamples, CKsAudRenPin* pPin)
    : COutputRenderKS(nPackets, nPacketSamples, pPin)
{
    if (!m_pPin) {
        m_nPackets = 0;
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

CStandardRenderKS::~CStandardRenderKS()
{
    if (!m_pPin)
        return;
    StopPin();
    ReleaseStandardRing(m_pPackets, m_pSampleBuffer, m_nPackets,
                        m_bCurrentPlayed ? m_nCurrentPacket : m_nPackets, kRingDrainWaitMs);
    m_pPackets = nullptr;
    m_pSampleBuffer = nullptr;
}

int CStandardRenderKS::GetPlayStart(ULONGLONG* sample)
{
    if (!m_pPackets || m_nPackets == 0 || !m_pPosition)
        return kPlayNext;
    // The packet queued last has been played too: the device has nothing
    // left, and what is queued now plays as soon as it arrives.
    const StreamPacket& last = m_pPackets[(m_nCurrentPacket + m_nPackets - 1) % m_nPackets];
    if (last.Overlapped.Internal != STATUS_PENDING)
        return kPlayNow;
    *sample = m_qwQueuedEnd;
    return kPlayKnown;
}

void CStandardRenderKS::WritePacket(const INT32* samples)
{
    if (!m_pPackets || m_nPackets == 0 || !samples)
        return;
    std::memcpy(m_pPackets[m_nCurrentPacket].Header.Data, samples,
                static_cast<size_t>(m_nPacketSamples) * sizeof(INT32));
}

INT32* CStandardRenderKS::PacketData()
{
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    return static_cast<INT32*>(m_pPackets[m_nCurrentPacket].Header.Data);
}

void CStandardRenderKS::SubmitPacket()
{
    if (m_pPackets && m_nPackets) {
        StreamPacket& packet = m_pPackets[m_nCurrentPacket];
        const ULONG samples = TakeSubmitSamples();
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
    m_bCurrentPlayed = false;
    m_nCurrentPacket = m_nCurrentPacket + 1 >= m_nPackets ? 0 : m_nCurrentPacket + 1;
}

bool CStandardRenderKS::WaitPacket(ULONG timeoutMs)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    if (!WaitEvent(m_pPackets[m_nCurrentPacket].Overlapped.hEvent, timeoutMs))
        return false;
    m_bCurrentPlayed = true;
    return true;
}

bool CStandardRenderKS::TakePacket(bool woken)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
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

HANDLE CStandardRenderKS::WakeEvent(DWORD* dueMs)
{
    *dueMs = INFINITE;
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    return m_bCurrentPlayed ? nullptr : m_pPackets[m_nCurrentPacket].Overlapped.hEvent;
}
