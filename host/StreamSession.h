// A streaming session as a recording program runs it: createBuffers for
// every channel, start, buffer switches on the driver's thread for the
// length of the run, stop, disposeBuffers, and a closing report.
#pragma once

#include <cstdio>

#include "driver/Asio.h"
#include "host/HostOptions.h"

namespace khost {

// Exit codes of the host tool.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitNoDriver = 2,
    kExitInitFailed = 3,
    kExitDriverRefused = 4,
    kExitStalled = 5,
};

// Runs one session on an initialised driver and prints its report.
int RunSession(IASIO* driver, const HostOptions& options, FILE* out);

} // namespace khost
