// The closing report of a streaming session: timing, the callbacks, the
// sample position, what the checks of the audio found and could not judge,
// the latencies, the recording and the input levels.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "driver/Asio.h"
#include "host/HostOptions.h"
#include "host/Session.h"

namespace khost {

// What the main thread learnt and measured around the run, beside what the
// callbacks counted in the session.
struct RunFacts {
    std::vector<std::string> inputNames;
    // Performance-counter seconds: start called and returned, stop called
    // and returned.
    double startCall = 0, started = 0, stopCalled = 0, stopped = 0;
    bool interrupted = false;
    long inLatency = 0, outLatency = 0;
    ASIOError latencyError = ASE_OK;
    // When the control panel's call returned (0: not opened, or not back).
    double panelReturned = 0;
    ASIOError panelResult = ASE_OK;
    unsigned long long recordedFrames = 0;
};

// `frames` at `rate` as milliseconds: "5.33 ms".
std::string Ms(double frames, double rate);

// Prints the report of a session that has stopped, its checks finished.
void PrintReport(const Session& s, const HostOptions& options, const RunFacts& r, FILE* out);

} // namespace khost
