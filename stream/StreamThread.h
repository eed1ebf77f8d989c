// Constants of the stream thread and its transfer loop.
#pragma once

#include <windows.h>

constexpr ULONG kStreamPackets = 4;          // packets in each stream's ring
constexpr ULONG kPacketFrames = 256;         // frames per capture packet asked for
constexpr DWORD kPacketWaitMs = 500;         // a device silent this long ends the run
constexpr unsigned kOutputWarmUpSwitches = 4; // switches sent as silence at the start
constexpr unsigned kStartSwitches = 2;       // switches that prove a run has started
constexpr DWORD kStartWaitMs = 1000;         // how long start waits for them
constexpr DWORD kStartPollMs = 10;
constexpr DWORD kStopWaitMs = 10000;         // how long stop waits before forcing an end
constexpr DWORD kForcedExitCode = 0xC0000194; // STATUS_POSSIBLE_DEADLOCK
constexpr DWORD kIdleSleepMs = 100;          // sleep step while a pin is missing
constexpr const char* kMmTaskName = "Pro Audio";

// Slack on top of the device's buffering before a gap between two buffer
// switches counts as a drop-out: covers the coarsest system timer.
constexpr DWORD kDropOutMarginMs = 16;
