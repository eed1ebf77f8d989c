// 'probe': the driver DLL's own field report of the mixer, printed and
// written to a file that the user can send.
#pragma once

#include <cstdio>

#include "host/HostOptions.h"

namespace khost {

// The report file when --output is not given, in the current folder.
extern const char* const kDefaultProbeReport;

// Loads the DLL that the options name (--dll, or the registered driver's
// InprocServer32), calls its exported KelvaneProbe and writes the report to
// `out` and to the file. Answers an exit code: 0 when the report is
// complete, 2 when the DLL is not found or has no probe, 3 when the mixer
// was not found or did not open (the report says why), 4 when the probe
// or the file failed.
int RunProbe(const HostOptions& options, FILE* out);

} // namespace khost
