// The render stream as the stream thread sees it: a ring of packets of
// interleaved 32-bit device samples queued to the device in order.
#pragma once

#include <windows.h>

class COutputRender {
public:
    virtual ~COutputRender() {}

    // Sets the device side running; called once per run, before the capture
    // stream's Start.
    virtual HRESULT Start() = 0;

    // Copies exactly GetPacketSamples() samples into the current packet;
    // does nothing when the stream has no packets.
    virtual void WritePacket(const INT32* samples) = 0;

    // Queues the current packet and makes the next one in ring order current.
    virtual void SubmitPacket() = 0;

    // Waits until the current packet (the oldest queued) has been played and
    // may be refilled. False: not in time, or there is no ring.
    virtual bool WaitPacket(ULONG timeoutMs) = 0;

    // Samples per packet.
    virtual ULONG GetPacketSamples() = 0;
};
