// The render stream on a render pin of looped streaming: the device's
// buffer as a ring of stream samples, written a packet at a time ahead of
// the point up to which the device has fetched (its play position and the
// FIFO it reads ahead), of the blocks asked for (the stream thread keeps a
// standard queue's depth ahead of the device); the device's position says
// when there is room for the next packet, and its notifications wake the
// waits. Nothing is queued: the device plays whatever the ring holds.
#pragma once

#include "stream/OutputRenderKS.h"

class CLoopedRenderKS final : public COutputRenderKS {
public:
    CLoopedRenderKS(ULONG nPackets, ULONG nPacketSamples, CKsAudRenPin* pPin);
    ~CLoopedRenderKS() override;

    void WritePacket(const INT32* samples) override;
    INT32* PacketData() override;
    void SubmitPacket() override;
    // TakePacket is WaitPacket(0): the device's position is asked.
    bool WaitPacket(ULONG timeoutMs) override;
    HANDLE WakeEvent(DWORD* dueMs) override;
    int GetPlayStart(ULONGLONG* sample) override;
    bool GetFetchPosition(ULONGLONG* sample) override;
    ULONG FetchPositionAgeFrames() const override;
    bool GetQueuedEnd(ULONGLONG* sample) override;
    bool GetFetchedInto(ULONGLONG sample, ULONGLONG* fetched) override;
    ULONG DeviceLeadFrames(ULONG* reported) override;

private:
    // Where the device had fetched to as last asked.
    ULONGLONG m_qwLastFetch = 0;
    bool m_bFetchKnown = false;
    // The ring (the device's buffer), its samples, the samples of a frame,
    // and the read-ahead the pin reported and the one its positions showed,
    // in frames.
    INT32* m_pRing = nullptr;
    ULONG m_nRingSamples = 0;
    ULONG m_nFrameSamples = 1;
    ULONG m_nReportedFifo = 0;
    ULONG m_nSeenFifo = 0;
    ULONGLONG m_qwFetched = 0; // the furthest fetch point seen
    // The device's fetch point now, in stream samples; false when not known.
    // `recent`: an answer of the last kRecentAnswerUs will do.
    bool Fetched(ULONGLONG* sample, bool recent);
    // Copies samples into the ring from stream sample `at` on, across its end.
    void CopyToRing(ULONGLONG at, const INT32* samples, ULONG count);
};
