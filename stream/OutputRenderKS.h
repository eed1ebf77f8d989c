// What the render streams on a kernel-streaming render pin share, of either
// kind (CStandardRenderKS, CLoopedRenderKS): the pin, the packet ring, the
// device's position, the stop event that ends their waits.
#pragma once

#include "stream/OutputRender.h"
#include "stream/PinPosition.h"
#include "stream/StreamPacket.h"

class CKsAudRenPin;

class COutputRenderKS : public COutputRender {
public:
    ~COutputRenderKS() override;
    COutputRenderKS(const COutputRenderKS&) = delete;
    COutputRenderKS& operator=(const COutputRenderKS&) = delete;

    HRESULT Start() override;
    void ShortenPacket(ULONG samples) override;
    ULONG GetPacketSamples() override;
    bool GetDevicePosition(ULONGLONG* sample) override;
    void SetStopEvent(HANDLE event) override;

    StreamPacket* m_pPackets; // the ring; null when none could be set up
    INT32* m_pSampleBuffer;   // standard streaming: the packets' memory
    ULONG m_nPackets;         // 0 when there is no ring
    ULONG m_nPacketSamples;
    CKsAudRenPin* m_pPin;     // not owned
    ULONG m_nCurrentPacket;   // the oldest packet queued

protected:
    COutputRenderKS(ULONG nPackets, ULONG nPacketSamples, CKsAudRenPin* pPin);

    // Waits for the event of a packet or the stop event: true for the former.
    bool WaitEvent(HANDLE event, ULONG timeoutMs);
    // Stops the pin; what is still queued is discarded rather than played out.
    void StopPin();
    // The samples the packet being submitted carries (ShortenPacket's, once).
    ULONG TakeSubmitSamples();

    CPinPosition* m_pPosition = nullptr; // owned
    HANDLE m_hStop = nullptr;
    // Where the last queued packet ends, in stream samples (looped: where
    // the current packet plays next).
    ULONGLONG m_qwQueuedEnd = 0;
    ULONG m_nShortSamples = 0; // the next packet carries only these samples (0: all)
};
