// The render stream on a kernel-streaming render pin. Standard streaming: a
// ring of write requests over the stream's own memory, queued with silence
// when the stream is built and refilled as the device plays each one.
// Looped streaming: the device's buffer as a ring of stream samples, written
// a packet at a time ahead of the point up to which the device has fetched
// (its play position and the FIFO it reads ahead), of the blocks asked for
// (the stream thread keeps a standard queue's depth ahead of the device);
// the device's position says when there is room for the next packet, and
// its notifications wake the waits.
#pragma once

#include "stream/OutputRender.h"
#include "stream/PinPosition.h"
#include "stream/StreamPacket.h"

class CKsAudRenPin;

class COutputRenderKS : public COutputRender {
public:
    COutputRenderKS(ULONG nPackets, ULONG nPacketSamples, CKsAudRenPin* pPin);
    ~COutputRenderKS() override;
    COutputRenderKS(const COutputRenderKS&) = delete;
    COutputRenderKS& operator=(const COutputRenderKS&) = delete;

    HRESULT Start() override;
    void WritePacket(const INT32* samples) override;
    INT32* PacketData() override;
    void ShortenPacket(ULONG samples) override;
    bool IsLooped() const override { return Looped(); }
    void SubmitPacket() override;
    bool WaitPacket(ULONG timeoutMs) override;
    bool TakePacket(bool woken) override;
    HANDLE WakeEvent(DWORD* dueMs) override;
    ULONG GetPacketSamples() override;
    int GetPlayStart(ULONGLONG* sample) override;
    bool GetDevicePosition(ULONGLONG* sample) override;
    bool GetFetchPosition(ULONGLONG* sample) override;
    ULONG DeviceLeadFrames(ULONG* reported) override;
    void SetStopEvent(HANDLE event) override;

    StreamPacket* m_pPackets; // the ring; null when none could be set up
    INT32* m_pSampleBuffer;   // standard streaming: the packets' memory
    ULONG m_nPackets;         // 0 when there is no ring
    ULONG m_nPacketSamples;
    CKsAudRenPin* m_pPin;     // not owned
    ULONG m_nCurrentPacket;   // the oldest packet queued

private:
    bool Looped() const;
    // The current packet's completion has been seen and it is not queued:
    // its event will not be signalled again until it is.
    bool m_bCurrentPlayed = false;
    // Its event still holds that completion's signal (it was seen in the
    // OVERLAPPED, not waited for): cleared before the packet goes again.
    bool m_bSignalLeft = false;
    // Looped: where the device had fetched to as last asked.
    ULONGLONG m_qwLastFetch = 0;
    bool m_bFetchKnown = false;

    bool WaitEvent(HANDLE event, ULONG timeoutMs);
    CPinPosition* m_pPosition = nullptr; // owned
    HANDLE m_hStop = nullptr;
    // Standard: where the last queued packet ends, in stream samples.
    // Looped: where the current half plays next, and where each half was
    // last written to play.
    ULONGLONG m_qwQueuedEnd = 0;
    ULONG m_nShortSamples = 0;      // the next packet carries only these samples (0: all)
    // Looped: the ring (the device's buffer), its samples, the samples of a
    // frame, and the read-ahead the pin reported and the one its positions
    // showed, in frames.
    INT32* m_pRing = nullptr;
    ULONG m_nRingSamples = 0;
    ULONG m_nFrameSamples = 1;
    ULONG m_nReportedFifo = 0;
    ULONG m_nSeenFifo = 0;
    ULONGLONG m_qwFetched = 0; // the furthest fetch point seen
    // The device's fetch point now, in stream samples; false when not known.
    bool Fetched(ULONGLONG* sample);
    // Copies samples into the ring from stream sample `at` on, across its end.
    void CopyToRing(ULONGLONG at, const INT32* samples, ULONG count);
};
