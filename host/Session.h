// The state of one streaming session that the driver's callbacks touch, and
// the callbacks themselves: on every buffer switch they check the inputs
// (device counter, looped audio, sample position), record them and fill the
// outputs, allocating nothing and waiting for nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "driver/Asio.h"
#include "host/BreakLog.h"
#include "host/ClockTracker.h"
#include "host/DeviceCounter.h"
#include "host/LoopProbe.h"
#include "host/Recording.h"
#include "host/SignalMeter.h"

namespace khost {

// Seconds on the performance counter.
double Now();

// Everything the callbacks touch. ASIO callbacks carry no context, so a
// host has one session at a time, attached from before createBuffers until
// after stop; set up before createBuffers and read after stop.
struct Session {
    IASIO* driver = nullptr;
    long inputs = 0, outputs = 0;
    long bufferSize = 0;
    double sampleRate = 0;
    bool timeInfo = true;
    unsigned slowMs = 0;
    std::vector<ASIOBufferInfo> buffers;  // inputs first, then outputs

    // Written by the stream thread only; read by the main thread while
    // running through the atomics, the rest after stop.
    std::atomic<uint32_t> switches{ 0 };
    std::atomic<uint32_t> dropOuts{ 0 };
    std::atomic<uint32_t> badIndexes{ 0 };
    std::atomic<uint32_t> timeInfoCalls{ 0 }, plainCalls{ 0 };
    std::atomic<uint32_t> resetRequests{ 0 }, overloads{ 0 };
    std::atomic<uint32_t> resyncRequests{ 0 }, latencyChanges{ 0 };
    double firstSwitch = 0, lastSwitch = 0, lastSwitchBefore = 0;
    double worstInterval = 0;
    long lastIndex = -1;
    double lastPosition = -1;
    double position = 0;
    bool positionSeen = false;
    unsigned long timeInfoFlags = 0;
    uint32_t indexRepeats = 0;
    // The sample position against the switches: jumps ahead are losses the
    // driver tells; a position that stands or goes back is wrong.
    uint32_t positionJumps = 0, positionErrors = 0;
    double positionSkipped = 0;
    // The frames the host has been handed, numbered by the sample position:
    // one buffer per switch and the frames of every jump ahead, from 0 at
    // the first switch (the position stays 0 until the driver counts itself
    // started). The loop probe numbers what it plays and scans by it.
    long long positionEnd = 0;
    // Loss messages (resync requests and overloads) seen so far.
    uint32_t lossMessagesSeen = 0;
    ClockTracker clock;

    // The checks of the audio and the breaks they find.
    BreakLog breaks;
    DeviceCounter counter;
    std::vector<LevelMeter> levels;

    // Outputs: tone and round-trip markers, and the check of the looped audio.
    ToneGenerator tone;
    bool probe = true;
    LoopProbe loop;
    // Per buffer half: the input buffers in channel order, for the probe.
    std::vector<const int32_t*> inputHalves[2];

    // Recording.
    bool recording = false;
    SampleRing ring;
    std::atomic<uint32_t> recordOverruns{ 0 };
};

// The callbacks a session hands createBuffers. They serve the session
// attached (one at a time, as ASIO callbacks carry no context); with none
// attached a switch does nothing.
ASIOCallbacks SessionCallbacks();
void AttachSession(Session* s);

// Hands the loss messages that arrived since the last look to the loop
// probe, each placed at the end of the frames handed over before it. Done
// by every switch, and once more after stop.
void NoteLossMessages(Session& s);

} // namespace khost
