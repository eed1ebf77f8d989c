// The capture stream on a kernel-streaming capture pin. Standard streaming:
// a ring of read requests over the stream's own memory, each queued again
// as soon as the stream thread has taken its samples. Looped streaming: the
// buffer that the device driver grants, cut into blocks (packets) that are
// taken in turn as the device's position shows each one filled; the pin's
// notification event, at the buffer's middle and end, wakes the wait.
#pragma once

#include "stream/InputCapture.h"
#include "stream/PinPosition.h"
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
    bool TakePacket(bool woken) override;
    HANDLE WakeEvent(DWORD* dueMs) override;
    const INT32* GetData() override;
    ULONG GetSampleCount() override;
    ULONG GetBufferSamples() override;
    void ReleasePacket() override;
    ULONG GetPacketSamples() override;
    bool GetPacketStart(ULONGLONG* sample) override;
    bool IsPacketIntact() override;
    bool GetDevicePosition(ULONGLONG* sample) override;
    bool IsPositionSettled() override { return !m_pPosition || m_pPosition->RecordPointSettled(); }
    void SetStopEvent(HANDLE event) override;

    StreamPacket* m_pPackets; // the ring; null when none could be set up
    INT32* m_pSampleBuffer;   // standard streaming: the packets' memory
    ULONG m_nPackets;         // 0 when there is no ring
    ULONG m_nPacketSamples;
    CKsAudCapPin* m_pPin;     // not owned
    ULONG m_nNextPacket;      // the packet the next WaitPacket waits for
    ULONG m_nCurrentPacket;   // m_nPackets: none

private:
    bool Looped() const;
    // Waits for the event of a packet or the stop event: WAIT_OBJECT_0 for
    // the former, WAIT_TIMEOUT, or another result of the wait.
    DWORD WaitEvent(HANDLE event, ULONG timeoutMs);
    // Looped buffers are followed by the device's position (a stream
    // without one, by the notifications of its two halves alone).
    bool Tracked() const { return m_pPosition != nullptr; }
    // Samples of looped block `index` (the last may hold more).
    ULONG BlockSamples(ULONG index) const;

    CPinPosition* m_pPosition = nullptr; // owned
    HANDLE m_hStop = nullptr;
    ULONGLONG* m_pStarts = nullptr;      // standard: the stream sample each packet starts at
    ULONGLONG m_qwQueuedEnd = 0;         // standard: where the last queued packet ends
    ULONGLONG m_qwCurrentStart = 0;      // the current packet's first stream sample
    ULONGLONG m_qwNextStart = 0;         // looped: the first sample of the next block to take
    ULONG m_nFrameSamples;               // samples per frame (the pin's channels)
    ULONGLONG m_nRingSamples = 0;        // looped: the samples of the whole buffer
    ULONGLONG m_qwLastPlayed = 0;        // looped: the device's position as last asked
    bool m_bPlayedKnown = false;         // and whether the last ask was answered
    // Standard: the current packet's completion was seen in its OVERLAPPED,
    // not waited for, so its event still holds the signal: cleared before
    // the packet is queued again (a wait has used up the signal otherwise).
    bool m_bSignalLeft = true;
    // Makes the next standard packet current (it has completed).
    void TakeStandard();
};
