// What the kernel-streaming render streams of either kind share.
#include "stream/OutputRenderKS.h"

#include "device/KsAudPin.h"

// Sets the pin running or stops it, waits on a packet's event together with the stop event, and
// keeps a shortened packet length for one submit. Start also restarts the position count, so
// GetDevicePosition counts from that point.
COutputRenderKS::COutputRenderKS(ULONG nPackets, ULONG nPacketSamples, CKsAudRenPin* pPin)
    : m_pPackets(nullptr),
      m_pSampleBuffer(nullptr),
      m_nPackets(nPackets),
      m_nPacketSamples(nPacketSamples),
      m_pPin(pPin),
      m_nCurrentPacket(0)
{
}

COutputRenderKS::~COutputRenderKS()
{
    delete m_pPosition;
    m_pPosition = nullptr;
}

void COutputRenderKS::StopPin()
{
    m_pPin->Reset();
    m_pPin->SetState(KSSTATE_STOP);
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
    // The packet's event comes first because the lowest signalled index is returned: with both
    // set, the packet still counts as played. Stop, timeout and failure all give false.
    return WaitForMultipleObjects(2, handles, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

bool COutputRenderKS::GetDevicePosition(ULONGLONG* sample)
{
    return m_pPosition && m_pPosition->Played(sample);
}

void COutputRenderKS::ShortenPacket(ULONG samples)
{
    if (samples > 0 && samples < m_nPacketSamples)
        m_nShortSamples = samples;
}

ULONG COutputRenderKS::TakeSubmitSamples()
{
    const ULONG samples = m_nShortSamples ? m_nShortSamples : m_nPacketSamples;
    // Cleared on reading, so the next packet is whole again unless ShortenPacket is called anew.
    m_nShortSamples = 0;
    return samples;
}

ULONG COutputRenderKS::GetPacketSamples()
{
    return m_nPacketSamples;
}
