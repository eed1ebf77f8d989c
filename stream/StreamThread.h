// Constants of the stream thread and its transfer loop.
#pragma once

#include <windows.h>

constexpr ULONG kStreamPackets = 4;          // packets in each stream's ring
constexpr ULONG kPacketFrames = 256;         // frames per capture packet asked for
constexpr ULONG kMaxCapturePackets = 32;     // the deepest standard capture ring
constexpr DWORD kPacketWaitMs = 500;         // a device silent this long ends the run
constexpr unsigned kOutputWarmUpSwitches = 4; // switches sent as silence at the start
constexpr unsigned kStartSwitches = 2;       // switches that prove a run has started
constexpr DWORD kStartWaitMs = 1000;         // how long start waits for them
constexpr DWORD kStartPollMs = 10;
constexpr DWORD kStopWaitMs = 10000;         // how long stop waits before forcing an end
constexpr DWORD kForcedExitCode = 0xC0000194; // STATUS_POSSIBLE_DEADLOCK
constexpr DWORD kIdleSleepMs = 100;          // sleep step while a pin is missing
constexpr const char* kMmTaskName = "Pro Audio";

// The shape of one run's streams, from the host's buffer size.
struct StreamRunParams {
    ULONG packetFrames;   // frames per packet asked for
    ULONG capturePackets; // standard capture: packets in the ring
    ULONG renderPackets;  // standard render: packets queued ahead of the device
};

// A capture ring deep enough for a host that spends its whole buffer period
// in the callback, with room for the packet being filled and one late wake.
inline StreamRunParams RunParams(int bufferSize)
{
    const ULONG half = bufferSize > 0 ? static_cast<ULONG>(bufferSize) : kPacketFrames;
    const ULONG capture = half > kMaxCapturePackets * kPacketFrames
                              ? kMaxCapturePackets
                              : (half + kPacketFrames - 1) / kPacketFrames + 3;
    return {kPacketFrames, capture > kStreamPackets ? capture : kStreamPackets, kStreamPackets};
}
