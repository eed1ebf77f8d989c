// Set-up and release of the packet rings that the kernel-streaming capture
// and render streams share.
#include "stream/StreamPacket.h"

#include "device/KsAudPin.h"

#include <climits>
#include <cstring>
#include <new>

void SetUpPacket(StreamPacket& packet, INT32* data, ULONG samples, ULONG dataUsed, bool looped,
                 HANDLE event)
{
    std::memset(&packet, 0, sizeof(packet));
    if (!looped) {
        packet.Header.Size = sizeof(KSSTREAM_HEADER);
        packet.Header.PresentationTime.Numerator = 1;
        packet.Header.PresentationTime.Denominator = 1;
    }
    packet.Header.FrameExtent = samples * sizeof(INT32);
    packet.Header.DataUsed = dataUsed;
    packet.Header.Data = data;
    packet.Overlapped.hEvent = event;
}

StreamPacket* SetUpLoopedRing(CKsAudPin* pPin, ULONG blocks, ULONG samples, ULONG* blockSamples,
                              ULONG* count)
{
    *blockSamples = 0;
    *count = 0;
    if (blocks < 2)
        blocks = 2;
    if (samples == 0 || blocks > kMaxLoopedBlocks || samples > ULONG_MAX / (blocks * sizeof(INT32)))
        return nullptr;
    void* buffer = nullptr;
    ULONG bytes = 0;
    HRESULT hr = pPin->AllocateBuffersWithNotification(blocks * samples * sizeof(INT32), &buffer, &bytes);
    // What the device driver grants is taken only as far as it makes sense.
    const ULONG total = bytes / sizeof(INT32);
    if (FAILED(hr) || !buffer || total / 2 == 0)
        return nullptr;
    // The device signals when it passes the middle sample and when it wraps:
    // a buffer of an odd number of samples has a second half one sample
    // longer, and that sample is part of the stream too. Blocks between
    // those points are found by the device's position.
    ULONG n = 2, block = total / 2;
    if (blocks > 2 && total / samples >= 2 && total / samples <= kMaxLoopedBlocks) {
        n = total / samples;
        block = samples;
    }
    StreamPacket* packets = new (std::nothrow) StreamPacket[n];
    if (!packets)
        return nullptr;
    for (ULONG i = 0; i < n; ++i)
        SetUpPacket(packets[i], static_cast<INT32*>(buffer) + static_cast<size_t>(i) * block,
                    i + 1 < n ? block : total - (n - 1) * block, 0, true, pPin->m_hNotificationEvent);
    *blockSamples = block;
    *count = n;
    return packets;
}

bool AllocateStandardRing(ULONG packets, ULONG samples, ULONG dataUsed, StreamPacket** ppPackets,
                          INT32** ppSamples)
{
    *ppPackets = nullptr;
    *ppSamples = nullptr;
    if (packets == 0 || samples == 0 || samples > ULONG_MAX / sizeof(INT32) ||
        samples > SIZE_MAX / sizeof(INT32) / packets)
        return false;
    StreamPacket* ring = new (std::nothrow) StreamPacket[packets];
    INT32* memory = new (std::nothrow) INT32[static_cast<size_t>(packets) * samples]();
    if (!ring || !memory) {
        delete[] ring;
        delete[] memory;
        return false;
    }
    for (ULONG i = 0; i < packets; ++i) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        SetUpPacket(ring[i], memory + static_cast<size_t>(i) * samples, samples, dataUsed, false,
                    event);
    }
    *ppPackets = ring;
    *ppSamples = memory;
    return true;
}

void ReleaseStandardRing(StreamPacket* packets, INT32* samples, ULONG count, ULONG notQueued,
                         DWORD waitMs)
{
    if (!packets)
        return;
    bool drained = true;
    for (ULONG i = 0; i < count; ++i) {
        HANDLE event = packets[i].Overlapped.hEvent;
        if (!event)
            continue;
        if (i != notQueued && WaitForSingleObject(event, waitMs) != WAIT_OBJECT_0)
            drained = false;
        CloseHandle(event);
    }
    if (drained) {
        delete[] samples;
        delete[] packets;
    }
}

ULONG FrameSamples(CKsAudPin* pPin)
{
    if (!pPin || !pPin->m_pksDataFormatWfx)
        return 1;
    const ULONG samples = pPin->m_pksDataFormatWfx->WaveFormatEx.nBlockAlign / sizeof(INT32);
    return samples ? samples : 1;
}
