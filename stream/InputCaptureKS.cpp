// What the kernel-streaming capture streams of either kind share.
#include "stream/InputCaptureKS.h"

#include "device/KsAudPin.h"

CInputCaptureKS::CInputCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin)
    : m_pPackets(nullptr),
      m_pSampleBuffer(nullptr),
      m_nPackets(nPackets),
      m_nPacketSamples(nPacketSamples),
      m_pPin(pPin),
      m_nNextPacket(0),
      m_nCurrentPacket(0),
      m_nFrameSamples(FrameSamples(pPin))
{
}

CInputCaptureKS::~CInputCaptureKS()
{
    delete m_pPosition;
    m_pPosition = nullptr;
}

HRESULT CInputCaptureKS::Run()
{
    HRESULT hr = m_pPin->SetState(KSSTATE_RUN);
    if (m_pPosition)
        m_pPosition->Restart();
    return hr;
}

void CInputCaptureKS::SetStopEvent(HANDLE event)
{
    m_hStop = event;
}

DWORD CInputCaptureKS::WaitEvent(HANDLE event, ULONG timeoutMs)
{
    if (!m_hStop)
        return WaitForSingleObject(event, timeoutMs);
    HANDLE handles[2] = {event, m_hStop};
    return WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
}

void CInputCaptureKS::Flush(ULONG timeoutMs)
{
    for (ULONG round = 0; round < 4 * m_nPackets; ++round) {
        if (WaitPacket(timeoutMs))
            ReleasePacket();
    }
}

void CInputCaptureKS::TakeNext()
{
    m_nCurrentPacket = m_nNextPacket;
    m_nNextPacket = m_nNextPacket + 1 == m_nPackets ? 0 : m_nNextPacket + 1;
}

bool CInputCaptureKS::GetDevicePosition(ULONGLONG* sample)
{
    return m_pPosition && m_pPosition->Played(sample);
}

const INT32* CInputCaptureKS::GetData()
{
    if (m_nCurrentPacket >= m_nPackets)
        return nullptr;
    return static_cast<const INT32*>(m_pPackets[m_nCurrentPacket].Header.Data);
}

ULONG CInputCaptureKS::GetPacketSamples()
{
    return m_nPacketSamples;
}
