// The capture stream as the stream thread sees it: a ring of packets of
// interleaved 32-bit device samples that the device fills. Samples count
// 32-bit values over all channels (frames x channels).
#pragma once

#include <windows.h>

class CInputCapture {
public:
    virtual ~CInputCapture() {}

    // Sets the device side running; called once per run, after the render
    // stream's Start.
    virtual HRESULT Start() = 0;

    // Throws away what the device has captured: 4 x packets rounds of a wait
    // and, when it succeeded, a release.
    virtual void Flush(ULONG timeoutMs) { (void)timeoutMs; }

    // Waits for the next packet in ring order to be filled. True: it is now
    // the current packet. False: nothing came in time, or there is no ring;
    // the stream is unchanged.
    virtual bool WaitPacket(ULONG timeoutMs) = 0;

    // As WaitPacket(0): the next packet, if the device has finished it, is
    // made current, without a wait where the stream can tell from what the
    // device wrote back. `woken`: the last wait returned this stream's
    // WakeEvent, whose signal it has used up.
    virtual bool TakePacket(bool woken)
    {
        (void)woken;
        return WaitPacket(0);
    }

    // What a wait for the next packet waits on: the event the device signals
    // for it (null: the stream has none, and only WaitPacket waits), and in
    // *dueMs, for a device that signals only some of its packets, how long
    // until its position (as last asked) will show the next one finished
    // (INFINITE: the event tells).
    virtual HANDLE WakeEvent(DWORD* dueMs)
    {
        *dueMs = INFINITE;
        return nullptr;
    }

    // The current packet's first sample; null when none is current.
    virtual const INT32* GetData() = 0;

    // Valid samples in the current packet; 0 when none is current.
    virtual ULONG GetSampleCount() = 0;

    // Samples per packet of the stream's buffer.
    virtual ULONG GetBufferSamples() = 0;

    // Gives the current packet back to the device; afterwards none is
    // current. Does nothing when none is current.
    virtual void ReleasePacket() = 0;

    // Samples per packet of a packet-based stream; 0 otherwise.
    virtual ULONG GetPacketSamples() { return 0; }

    // Where the device put the current packet: the stream sample (counted
    // over all channels from the moment the pin started running, frames
    // that found no room included) of its first sample. False: not known,
    // and the packet follows the one before.
    virtual bool GetPacketStart(ULONGLONG* sample)
    {
        (void)sample;
        return false;
    }

    // False when the device may have written over the current packet since
    // it was completed (a looped buffer that came round again).
    virtual bool IsPacketIntact() { return true; }

    // Whether the position it gives is settled: which of the device's
    // offsets carries its record point is known.
    virtual bool IsPositionSettled() { return true; }

    // How far the device has got now, in stream samples; false: not known.
    virtual bool GetDevicePosition(ULONGLONG* sample)
    {
        (void)sample;
        return false;
    }

    // An event that ends every wait of the stream at once (the stop request).
    virtual void SetStopEvent(HANDLE event) { (void)event; }
};
