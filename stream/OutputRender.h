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

    // The current packet's own GetPacketSamples() samples, to be filled in
    // place before SubmitPacket instead of through WritePacket; null when
    // the stream offers none (then WritePacket). Asked for after
    // GetPlayStart, which may choose another packet; valid until the next
    // call that changes the current packet.
    virtual INT32* PacketData() { return nullptr; }

    // The current packet carries only its first `samples` samples (whole
    // frames, fewer than a packet), from its next SubmitPacket; a looped
    // stream's halves are always whole.
    virtual void ShortenPacket(ULONG samples) { (void)samples; }

    // Queues the current packet and makes the next one in ring order current.
    virtual void SubmitPacket() = 0;

    // Waits until the current packet (the oldest queued) has been played and
    // may be refilled. False: not in time, or there is no ring.
    virtual bool WaitPacket(ULONG timeoutMs) = 0;

    // As WaitPacket(0), without a wait where the stream can tell from what
    // the device wrote back. `woken`: the last wait returned this stream's
    // WakeEvent, whose signal it has used up.
    virtual bool TakePacket(bool woken)
    {
        (void)woken;
        return WaitPacket(0);
    }

    // What a wait for the current packet to be played waits on: the event
    // the device signals (null: none, and only WaitPacket waits), and in
    // *dueMs, for a device that signals only at some points of its buffer,
    // how long until its position (as last asked) will show room for the
    // next packet (INFINITE: the event tells).
    virtual HANDLE WakeEvent(DWORD* dueMs)
    {
        *dueMs = INFINITE;
        return nullptr;
    }

    // Samples per packet.
    virtual ULONG GetPacketSamples() = 0;

    // Where the current packet will be played, in stream samples (counted
    // over all channels from the moment the pin started running):
    // kPlayKnown with *sample set; kPlayNext when the stream cannot tell
    // (it follows the packet before); kPlayNow when the device has played
    // everything it was given, so that what is queued now plays at once,
    // at a moment known only once it has been queued.
    enum { kPlayNow = -1, kPlayNext = 0, kPlayKnown = 1 };
    virtual int GetPlayStart(ULONGLONG* sample)
    {
        (void)sample;
        return kPlayNext;
    }

    // A looped stream: two halves of one buffer that the device plays in
    // turn, rather than a queue of packets.
    virtual bool IsLooped() const { return false; }

    // How far the device has got now, in stream samples; false: not known.
    virtual bool GetDevicePosition(ULONGLONG* sample)
    {
        (void)sample;
        return false;
    }

    // The point up to which the device has taken what it will play, in
    // stream samples: beyond the play position by its FIFO where it reads
    // ahead. What is written behind it is not played.
    virtual bool GetFetchPosition(ULONGLONG* sample) { return GetDevicePosition(sample); }
    // The same, for a look at whether the device has fetched as far as
    // stream sample `sample`: a stream may answer from a look it has just
    // taken when that shows the device too far from `sample` to have come
    // there since.
    virtual bool GetFetchPositionToward(ULONGLONG sample, ULONGLONG* fetched)
    {
        (void)sample;
        return GetFetchPosition(fetched);
    }

    // Frames the device adds before it plays what the stream gives it: the
    // read-ahead it fetches beyond its play position, and the age its
    // position may have (0 where it plays requests as they come); *reported
    // receives the part of it the pin reports as its FIFO.
    virtual ULONG DeviceLeadFrames(ULONG* reported)
    {
        *reported = 0;
        return 0;
    }

    // An event that ends every wait of the stream at once (the stop request).
    virtual void SetStopEvent(HANDLE event) { (void)event; }
};
