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

    // After SubmitPacket: where what is queued now ends, as the device will
    // play it. A queue that ran dry between the look at where the packet
    // would play and its queueing takes the packet at its own moment, later
    // than it was built for. False: the packet plays where it was written
    // (a looped buffer).
    virtual bool GetQueuedEnd(ULONGLONG* sample) { return GetPlayStart(sample) == kPlayKnown; }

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
    // How many frames old the fetch position may be when it is read (a
    // position that moves in the device's steps); 0: it is current.
    virtual ULONG FetchPositionAgeFrames() const { return 0; }
    // After SubmitPacket of a packet written from stream sample `sample`:
    // true, with the fetch point, when the device had already fetched past
    // `sample` (that part played what the buffer held before). A queue of
    // packets is taken whole, once queued: never.
    virtual bool GetFetchedInto(ULONGLONG sample, ULONGLONG* fetched)
    {
        (void)sample;
        (void)fetched;
        return false;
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
