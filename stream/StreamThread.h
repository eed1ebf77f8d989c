// Constants of the stream thread and its transfer loop.
#pragma once

#include <windows.h>

constexpr ULONG kStreamPackets = 4;          // packets in each stream's ring
constexpr ULONG kPacketFrames = 256;         // frames per capture packet asked for
constexpr ULONG kMaxCapturePackets = 32;     // the deepest standard capture ring
constexpr DWORD kPacketWaitMs = 500;         // a device silent this long ends the run
constexpr unsigned kOutputWarmUpSwitches = 4; // switches sent as silence at the start
constexpr unsigned kStartSwitches = 2;       // the run's first switches, at position 0
constexpr DWORD kStartWaitMs = 1000;         // how long start waits for the device to stream
constexpr ULONG kStartHoldFrames = 12000;    // input kept for the host while start returns (250 ms)
constexpr DWORD kStopWaitMs = 10000;         // how long stop waits before forcing an end
constexpr DWORD kForcedExitCode = 0xC0000194; // STATUS_POSSIBLE_DEADLOCK
constexpr DWORD kIdleSleepMs = 100;          // sleep step while a pin is missing
constexpr const char* kMmTaskName = "Pro Audio";

// The shape of one run's streams, chosen once per run from the host's
// buffer size.
struct StreamRunParams {
    ULONG packetFrames;   // frames per packet asked for, capture and render
    ULONG capturePackets; // standard capture: packets in the ring
    ULONG renderPackets;  // standard render: packets queued to the device, the one playing included
};

constexpr ULONG kMinPacketFrames = 64;      // the smallest packet, whatever the host's buffer
// A USB device moves its looped buffer, and its position, once per service
// interval (1 ms): what a position says may be this many frames old.
constexpr ULONG kPositionStepFrames = 48;
constexpr ULONG kRenderJitterFrames = 128;  // the least the render queue holds beyond the packet playing
constexpr ULONG kCaptureSlackFrames = 768;  // capture ring beyond the host's half: late wakes

// Packets of the host's buffer size up to 256 frames (never below 64), so
// that a half is complete as soon as the device has captured it. The
// render queue holds, beyond the packet being played, the host's half (its
// callback may take its whole period: the packet that carries its answer
// goes after it) and kRenderJitterFrames, in whole packets, for the stream
// thread's late wakes; `extraOutput` adds one packet, for a machine too
// busy for that. The capture ring covers the
// host's half and kCaptureSlackFrames of late wakes (capture depth adds no
// latency: a packet is handed over as soon as the device completes it).
inline StreamRunParams RunParamsFor(int bufferSize, ULONG packet, bool extraOutput);

inline StreamRunParams RunParams(int bufferSize, bool extraOutput)
{
    const ULONG half = bufferSize > 0 ? static_cast<ULONG>(bufferSize) : kPacketFrames;
    return RunParamsFor(bufferSize,
                        half < kMinPacketFrames ? kMinPacketFrames : half > kPacketFrames ? kPacketFrames : half,
                        extraOutput);
}

// The same for packets of a given size (what a pin granted).
inline StreamRunParams RunParamsFor(int bufferSize, ULONG packet, bool extraOutput)
{
    const ULONG half = bufferSize > 0 ? static_cast<ULONG>(bufferSize) : kPacketFrames;
    if (packet == 0)
        packet = kPacketFrames;
    const ULONG halfPackets = half > kMaxCapturePackets * packet ? kMaxCapturePackets
                                                                  : (half + packet - 1) / packet;
    const ULONG jitterPackets = (kRenderJitterFrames + packet - 1) / packet;
    const ULONG ahead = halfPackets + jitterPackets + (extraOutput ? 1 : 0);
    ULONG capture = halfPackets + (kCaptureSlackFrames + packet - 1) / packet;
    if (capture > kMaxCapturePackets)
        capture = kMaxCapturePackets;
    return {packet, capture, 1 + ahead};
}

// Frames from a frame's capture to its playing that the buffering adds, for
// a render queue of `renderPackets` packets of `renderFrames` and the
// host's half: the half to fill, then the queue ahead of the packet that
// carries the host's answer. A half that is not a whole number of packets
// can end just after a packet begins: then that packet waits up to a
// packet longer for its last frames.
inline unsigned long long StreamRoundTrip(ULONG halfFrames, ULONG renderPackets, ULONG renderFrames)
{
    ULONG a = halfFrames, b = renderFrames;
    while (b) {
        const ULONG r = a % b;
        a = b;
        b = r;
    }
    const unsigned long long ahead = renderPackets > 1 ? renderPackets - 1ull : 0ull;
    return ahead * renderFrames + renderFrames + halfFrames - (halfFrames ? a : 0);
}

// Blocks of a looped render buffer for a queue of `renderPackets` packets
// of `packetFrames`: the queue, and room for two position steps more (the
// render pin's and the capture pin's, each of which may be a step old). The
// packet that carries the host's answer is due a queue ahead of the
// device's fetch point as the capture block that completes the host's half
// is seen; without that room it would wait for the device to move on, and
// the stream thread would wake again only for it. The depth beyond the
// queue adds no latency: what is written ahead is set by the queue alone.
inline ULONG LoopedRenderBlocks(ULONG renderPackets, ULONG packetFrames)
{
    if (packetFrames == 0)
        return renderPackets < 2 ? 2 : renderPackets;
    const ULONG blocks = renderPackets + (2 * kPositionStepFrames + packetFrames - 1) / packetFrames;
    return blocks < 2 ? 2 : blocks;
}

// Frames of each block of a looped capture buffer: the host's half, and
// never less than a packet.
inline ULONG LoopedCaptureFrames(int bufferSize, ULONG packetFrames)
{
    const ULONG half = bufferSize > 0 ? static_cast<ULONG>(bufferSize) : 0;
    return half > packetFrames ? half : packetFrames;
}

// Blocks of a looped capture buffer: the block being written and the one
// the host's callback may take its whole period over, then
// kCaptureSlackFrames of late wakes in whole blocks, an even number of them
// (the device notifies at the buffer's middle). A block is handed over as
// soon as the device has finished it, so the depth adds no latency.
inline ULONG LoopedCaptureBlocks(int bufferSize, ULONG packetFrames)
{
    const ULONG block = LoopedCaptureFrames(bufferSize, packetFrames);
    const ULONG blocks = 2 + (kCaptureSlackFrames + block - 1) / block;
    return (blocks + 1) / 2 * 2;
}
