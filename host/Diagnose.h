// kelvane-host diagnose: one command for a support request. It switches the
// driver's diagnostic log on for one init and a short run, puts the setting
// back as it was, and prints a report to paste: what the driver answers, the
// run, the audio devices as the driver saw them and every log line the
// driver wrote for this process.
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

#include "host/DriverRegistry.h"
#include "host/HostOptions.h"

namespace khost {

// Seconds of the diagnostic run.
constexpr double kDiagnoseSeconds = 2.0;

// Makes the driver that the options name; false with a reason.
using CreateDriverFn =
    std::function<bool(const HostOptions&, DriverInstance&, std::string& label, std::string& error)>;

// The command's lines for the usage text.
const char* DiagnoseUsageText();

// Runs the diagnosis; answers the exit code (as for run: 0 when the run
// went well, 3 when init failed, ...).
int RunDiagnose(const HostOptions& options, const CreateDriverFn& create, FILE* out);

// The command as its options ask: the report on stdout; or written to the
// file of --output; or, with --report, to a new dated file in the user's
// Documents folder, which is then opened. Says where it wrote. Answers the
// diagnosis's exit code, or kExitDriverRefused when the file could not be
// written.
int RunDiagnoseCommand(const HostOptions& options, const CreateDriverFn& create);

// The name of the dated file of --report for a local time, e.g.
// "Kelvane Pro ASIO report 2026-12-19 10-45-03.txt"; a second report in the
// same second is numbered: "... 10-45-03 (2).txt".
std::string ReportFileName(const SYSTEMTIME& time, unsigned number = 1);

} // namespace khost
