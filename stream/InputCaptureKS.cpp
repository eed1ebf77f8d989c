// The capture stream on a kernel-streaming capture pin.
#include "stream/InputCaptureKS.h"

#include "device/KsAudPin.h"

namespace {
constexpr DWORD kDrainWaitMs = 100; // per packet still queued at destruction
}

CInputCaptureKS::CInputCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin)
    : m_pPackets(nullptr),
      m_pSampleBuffer(nullptr),
      m_nPackets(nPackets),
      m_nPacketSamples(nPacketSamples),
      m_pPin(pPin),
      m_nNextPacket(0),
      m_nCurrentPacket(0)
{
    if (!m_pPin) {
        m_nPackets = 0;
    } else if (Looped()) {
        m_pPackets = SetUpLoopedRing(m_pPin, nPacketSamples, &m_nPacketSamples);
        m_nPackets = m_pPackets ? 2 : 0;
    } else if (AllocateStandardRing(m_nPackets, m_nPacketSamples, 0, &m_pPackets,
                                    &m_pSampleBuffer)) {
        for (ULONG i = 0; i < m_nPackets; ++i) {
            StreamPacket& packet = m_pPackets[i];
            // A packet without an event is never queued: the wait that
            // reaches it fails and the run ends.
            if (!packet.Overlapped.hEvent)
                continue;
            ResetEvent(packet.Overlapped.hEvent);
            m_pPin->ReadData(&packet.Header, &packet.Overlapped);
        }
    } else {
        m_nPackets = 0;
    }
    m_nNextPacket = 0;
    // No packet is current until a wait has made one so: each one is queued
    // (or, looped, being filled by the device).
    m_nCurrentPacket = m_nPackets;
}

CInputCaptureKS::~CInputCaptureKS()
{
    if (!m_pPin)
        return;
    m_pPin->SetState(KSSTATE_STOP);
    if (Looped()) {
        m_pPin->FreeBuffersWithNotification();
        delete[] m_pPackets;
    } else {
        ReleaseStandardRing(m_pPackets, m_pSampleBuffer, m_nPackets, m_nCurrentPacket, kDrainWaitMs);
    }
    m_pPackets = nullptr;
    m_pSampleBuffer = nullptr;
}

bool CInputCaptureKS::Looped() const
{
    // The pin is driven the way it was opened: a capture pin is opened for
    // looped streaming even when the first interface it lists is standard.
    return m_pPin && m_pPin->m_fLooped;
}

HRESULT CInputCaptureKS::Start()
{
    m_nNextPacket = 0;
    if (!m_pPin)
        return E_FAIL;
    if (Looped() && m_pPin->m_hNotificationEvent)
        ResetEvent(m_pPin->m_hNotificationEvent);
    return m_pPin->SetState(KSSTATE_RUN);
}

void CInputCaptureKS::Flush(ULONG timeoutMs)
{
    for (ULONG round = 0; round < 4 * m_nPackets; ++round) {
        if (WaitPacket(timeoutMs))
            ReleasePacket();
    }
}

bool CInputCaptureKS::WaitPacket(ULONG timeoutMs)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    if (WaitForSingleObject(m_pPackets[m_nNextPacket].Overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0)
        return false;
    m_nCurrentPacket = m_nNextPacket;
    m_nNextPacket = m_nNextPacket + 1 == m_nPackets ? 0 : m_nNextPacket + 1;
    return true;
}

const INT32* CInputCaptureKS::GetData()
{
    if (m_nCurrentPacket >= m_nPackets)
        return nullptr;
    return static_cast<const INT32*>(m_pPackets[m_nCurrentPacket].Header.Data);
}

ULONG CInputCaptureKS::GetSampleCount()
{
    if (Looped()) {
        // A half holds what its packet spans (the second half of a buffer
        // of an odd number of samples holds one more).
        if (m_nCurrentPacket < m_nPackets)
            return m_pPackets[m_nCurrentPacket].Header.FrameExtent / sizeof(INT32);
        return m_nPacketSamples;
    }
    if (m_nCurrentPacket >= m_nPackets)
        return 0;
    const KSSTREAM_HEADER& header = m_pPackets[m_nCurrentPacket].Header;
    // The device reports what it filled; never more than the packet holds.
    ULONG used = header.DataUsed < header.FrameExtent ? header.DataUsed : header.FrameExtent;
    return used / sizeof(INT32);
}

// The most any packet of the ring holds.
ULONG CInputCaptureKS::GetBufferSamples()
{
    if (Looped() && m_nPackets == 2)
        return m_pPackets[1].Header.FrameExtent / sizeof(INT32);
    return m_nPacketSamples;
}

void CInputCaptureKS::ReleasePacket()
{
    // Looped: the device refills the half by itself.
    if (Looped() || m_nCurrentPacket >= m_nPackets)
        return;
    StreamPacket& packet = m_pPackets[m_nCurrentPacket];
    packet.Header.DataUsed = 0;
    ResetEvent(packet.Overlapped.hEvent);
    m_pPin->ReadData(&packet.Header, &packet.Overlapped);
    m_nCurrentPacket = m_nPackets;
}

ULONG CInputCaptureKS::GetPacketSamples()
{
    return m_nPacketSamples;
}
