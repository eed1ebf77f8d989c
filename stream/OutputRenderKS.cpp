// The render stream on a kernel-streaming render pin.
#include "stream/OutputRenderKS.h"

#include "device/KsAudPin.h"

#include <cstring>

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
        m_pPackets = SetUpLoopedRing(m_pPin, nPacketSamples, &m_nPacketSamples);
        m_nPackets = m_pPackets ? 2 : 0;
        // The pin keeps its buffer from run to run: what the last run left
        // in it must not be played again when this one starts.
        if (m_pPackets)
            std::memset(m_pPackets[0].Header.Data, 0,
                        m_pPackets[0].Header.FrameExtent + m_pPackets[1].Header.FrameExtent);
    } else if (AllocateStandardRing(m_nPackets, m_nPacketSamples,
                                    m_nPacketSamples * sizeof(INT32), &m_pPackets,
                                    &m_pSampleBuffer)) {
        // Silence is queued first: it is what the device plays while the
        // stream thread warms up.
        for (ULONG i = 0; i < m_nPackets; ++i) {
            StreamPacket& packet = m_pPackets[i];
            if (packet.Overlapped.hEvent)
                m_pPin->WriteData(&packet.Header, &packet.Overlapped);
        }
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
    return m_pPin->SetState(KSSTATE_RUN);
}

void COutputRenderKS::WritePacket(const INT32* samples)
{
    if (!m_pPackets || m_nPackets == 0 || !samples)
        return;
    std::memcpy(m_pPackets[m_nCurrentPacket].Header.Data, samples,
                static_cast<size_t>(m_nPacketSamples) * sizeof(INT32));
}

void COutputRenderKS::SubmitPacket()
{
    if (m_pPackets && m_nPackets && !Looped()) {
        StreamPacket& packet = m_pPackets[m_nCurrentPacket];
        m_pPin->WriteData(&packet.Header, &packet.Overlapped);
    }
    m_bCurrentPlayed = false;
    m_nCurrentPacket = m_nCurrentPacket + 1 >= m_nPackets ? 0 : m_nCurrentPacket + 1;
}

bool COutputRenderKS::WaitPacket(ULONG timeoutMs)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    if (WaitForSingleObject(m_pPackets[m_nCurrentPacket].Overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0)
        return false;
    m_bCurrentPlayed = true;
    return true;
}

ULONG COutputRenderKS::GetPacketSamples()
{
    return m_nPacketSamples;
}
