// The capture stream on a kernel-streaming capture pin. Standard streaming:
// a ring of read requests over the stream's own memory, each queued again
// as soon as the stream thread has taken its samples. Looped streaming: the
// two halves of the buffer that the device driver grants, taken alternately
// as the pin's notification event reports each one filled.
#pragma once

#include "stream/InputCapture.h"
#include "stream/StreamPacket.h"

class CKsAudCapPin;

class CInputCaptureKS : public CInputCapture {
public:
    CInputCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin);
    ~CInputCaptureKS() override;
    CInputCaptureKS(const CInputCaptureKS&) = delete;
    CInputCaptureKS& operator=(const CInputCaptureKS&) = delete;

    HRESULT Start() override;
    void Flush(ULONG timeoutMs) override;
    bool WaitPacket(ULONG timeoutMs) override;
    const INT32* GetData() override;
    ULONG GetSampleCount() override;
    ULONG GetBufferSamples() override;
    void ReleasePacket() override;
    ULONG GetPacketSamples() override;

    StreamPacket* m_pPackets; // the ring; null when none could be set up
    INT32* m_pSampleBuffer;   // standard streaming: the packets' memory
    ULONG m_nPackets;         // 0 when there is no ring
    ULONG m_nPacketSamples;
    CKsAudCapPin* m_pPin;     // not owned
    ULONG m_nNextPacket;      // the packet the next WaitPacket waits for
    ULONG m_nCurrentPacket;   // m_nPackets: none

private:
    bool Looped() const;
};
