// The capture stream on a capture pin opened for looped streaming: the
// buffer that the device driver grants, cut into blocks (packets) that are
// taken in turn as the device's position shows each one filled; the pin's
// notification event, at the buffer's middle and end, wakes the wait. The
// device refills every block by itself: nothing is queued.
#pragma once

#include "stream/InputCaptureKS.h"

class CLoopedCaptureKS final : public CInputCaptureKS {
public:
    CLoopedCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin);
    ~CLoopedCaptureKS() override;

    HRESULT Start() override;
    // TakePacket is WaitPacket(0): the buffer is asked where the device is;
    // untracked, its notification is looked at.
    bool WaitPacket(ULONG timeoutMs) override;
    HANDLE WakeEvent(DWORD* dueMs) override;
    ULONG GetSampleCount() override;
    ULONG GetBufferSamples() override;
    void ReleasePacket() override;
    bool GetPacketStart(ULONGLONG* sample) override;
    bool IsPacketIntact() override;

private:
    // The buffer is followed by the device's position (a stream without
    // one, by the notifications of its two halves alone).
    bool Tracked() const { return m_pPosition != nullptr; }
    // Samples of block `index` (the last may hold more).
    ULONG BlockSamples(ULONG index) const;

    ULONGLONG m_qwNextStart = 0;  // the first sample of the next block to take
    ULONGLONG m_nRingSamples = 0; // the samples of the whole buffer
    ULONGLONG m_qwLastPlayed = 0; // the device's position as last asked
    bool m_bPlayedKnown = false;  // and whether the last ask was answered
};
