// One entry of a kernel-streaming stream's packet ring: the stream header
// that describes the packet's memory to the device, and the completion
// record of the request that carries it.
#pragma once

#include "ks/KsDefs.h"

struct StreamPacket {
    KSSTREAM_HEADER Header;
    OVERLAPPED Overlapped; // hEvent: signalled when the request completes
};

static_assert(alignof(StreamPacket) == 8 &&
              offsetof(StreamPacket, Overlapped) == sizeof(KSSTREAM_HEADER));

// Fills packet i of a ring over `samples` samples per packet starting at
// `data`. Standard streaming: a header of its own size with a presentation
// time of 1/1; looped streaming: the halves of the device's buffer, with
// the header's size and time left 0.
void SetUpPacket(StreamPacket& packet, INT32* data, ULONG samples, ULONG dataUsed, bool looped,
                 HANDLE event);

class CKsAudPin;

// The most blocks a looped buffer is cut into.
constexpr ULONG kMaxLoopedBlocks = 64;

// Looped streaming: asks the pin for a buffer of `blocks` blocks of
// `samples` samples each and returns one packet per block, with *count set
// to the packets and *blockSamples to the samples of each. A granted buffer
// that holds two or more such blocks is cut into them, the last holding
// what is left over too; any other (and any buffer asked for in two
// blocks) into two halves, the second holding the rest of an odd number of
// samples. Null (and 0) when the buffer is refused or unusable.
StreamPacket* SetUpLoopedRing(CKsAudPin* pPin, ULONG blocks, ULONG samples, ULONG* blockSamples,
                              ULONG* count);

// Standard streaming: `packets` packets, each with its own event, over
// zeroed memory of packets x samples samples. False, with nothing left
// allocated, when the memory cannot be had.
bool AllocateStandardRing(ULONG packets, ULONG samples, ULONG dataUsed, StreamPacket** ppPackets,
                          INT32** ppSamples);

// Standard streaming: waits up to waitMs for each packet's request that is
// still queued (all but `notQueued`, which may be packets), then closes the
// events and frees the ring. A request that does not complete in time may
// still write to its packet, so then the memory is left to it.
void ReleaseStandardRing(StreamPacket* packets, INT32* samples, ULONG count, ULONG notQueued,
                         DWORD waitMs);

// How long a stream waits, per packet still queued, when it is destroyed.
constexpr DWORD kRingDrainWaitMs = 100;

// Samples in one frame of the pin's format (its channels), at least 1.
ULONG FrameSamples(CKsAudPin* pPin);
