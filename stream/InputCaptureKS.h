// What the capture streams on a kernel-streaming capture pin share, of
// either kind (CStandardCaptureKS, CLoopedCaptureKS): the pin, the packet
// ring, the device's position, the stop event that ends their waits.
#pragma once

#include "stream/InputCapture.h"
#include "stream/PinPosition.h"
#include "stream/StreamPacket.h"

class CKsAudCapPin;

class CInputCaptureKS : public CInputCapture {
public:
    ~CInputCaptureKS() override;
    CInputCaptureKS(const CInputCaptureKS&) = delete;
    CInputCaptureKS& operator=(const CInputCaptureKS&) = delete;

    void Flush(ULONG timeoutMs) override;
    const INT32* GetData() override;
    ULONG GetPacketSamples() override;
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

protected:
    CInputCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin);

    // Waits for the event of a packet or the stop event: WAIT_OBJECT_0 for
    // the former, WAIT_TIMEOUT, or another result of the wait.
    DWORD WaitEvent(HANDLE event, ULONG timeoutMs);
    // Makes the next packet in ring order current.
    void TakeNext();
    // Sets the pin running and the position following it afresh.
    HRESULT Run();

    CPinPosition* m_pPosition = nullptr; // owned
    HANDLE m_hStop = nullptr;
    ULONGLONG m_qwCurrentStart = 0;      // the current packet's first stream sample
    ULONG m_nFrameSamples;               // samples per frame (the pin's channels)
};
