// The capture stream on a capture pin opened for standard streaming: a ring
// of read requests over the stream's own memory, each queued again as soon
// as the stream thread has taken its samples. The device fills them in the
// order they were queued, so the oldest one outstanding is always the next
// to complete.
#pragma once

#include "stream/InputCaptureKS.h"

class CStandardCaptureKS final : public CInputCaptureKS {
public:
    CStandardCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin);
    ~CStandardCaptureKS() override;

    HRESULT Start() override;
    bool WaitPacket(ULONG timeoutMs) override;
    bool TakePacket(bool woken) override;
    HANDLE WakeEvent(DWORD* dueMs) override;
    ULONG GetSampleCount() override;
    ULONG GetBufferSamples() override;
    void ReleasePacket() override;
    bool GetPacketStart(ULONGLONG* sample) override;

private:
    ULONGLONG* m_pStarts = nullptr; // the stream sample each packet starts at
    ULONGLONG m_qwQueuedEnd = 0;    // where the last queued packet ends
    // The current packet's completion was seen in its OVERLAPPED, not
    // waited for, so its event still holds the signal: cleared before the
    // packet is queued again (a wait has used up the signal otherwise).
    bool m_bSignalLeft = true;
    // Makes the next packet current (it has completed).
    void TakeStandard();
};
