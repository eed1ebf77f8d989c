// The field probe: what the kernel-streaming stack under this module
// answers for the mixer, measured through the driver's own device layer and
// written as a report that a user can send. It lists the audio filters and
// the mixer's pins (interfaces, categories, aliases, data ranges raw and
// decoded, instance counts), opens the device as the driver does, asks for
// looped buffers of a few sizes, reads the hardware latency, and streams
// looped buffers for a few seconds while it watches the positions: their
// step, where they stand when the device notifies, the notifications'
// spacing and the render pin's read-ahead.
//
// It runs on the caller's thread, never on a stream thread, and opens the
// device only for its own length: nothing else may hold the mixer's pins.
#pragma once

#include "device/FieldProbeReport.h"

#include <vector>

struct FieldProbeSettings {
    ULONG nStreamMs = 3000;      // looped streaming measured this long
    ULONG nBufferFrames = 128;   // frames per notification (half the looped buffer)
    std::vector<ULONG> grantSizes = { 4096, 32768, 65536, 100000 };  // bytes asked
};

// Limits of what a caller may ask for.
constexpr ULONG kProbeMaxStreamMs = 60000;
constexpr ULONG kProbeMinBufferFrames = 16;
constexpr ULONG kProbeMaxBufferFrames = 4096;
constexpr ULONG kProbeMaxGrantSizes = 16;
constexpr ULONG kProbeMaxGrantBytes = 16 * 1024 * 1024;

// S_OK when every part of the report was made, S_FALSE when the mixer was
// not found or did not open (the report says why), a failure when the
// settings are outside the limits or memory ran out.
HRESULT RunFieldProbe(const FieldProbeSettings& settings, IFieldProbeOutput& output);
