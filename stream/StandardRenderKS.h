// The render stream on a render pin of standard streaming: a ring of write
// requests over the stream's own memory, queued with silence when the
// stream is built and refilled as the device plays each one.
#pragma once

#include "stream/OutputRenderKS.h"

class CStandardRenderKS final : public COutputRenderKS {
public:
    CStandardRenderKS(ULONG nPackets, ULONG nPacketSamples, CKsAudRenPin* pPin);
    ~CStandardRenderKS() override;

    void WritePacket(const INT32* samples) override;
    INT32* PacketData() override;
    void SubmitPacket() override;
    bool WaitPacket(ULONG timeoutMs) override;
    bool TakePacket(bool woken) override;
    HANDLE WakeEvent(DWORD* dueMs) override;
    int GetPlayStart(ULONGLONG* sample) override;

private:
    // The current packet's completion has been seen and it is not queued:
    // its event will not be signalled again until it is.
    bool m_bCurrentPlayed = false;
    // Its event still holds that completion's signal (it was seen in the
    // OVERLAPPED, not waited for): cleared before the packet goes again.
    bool m_bSignalLeft = false;
};
