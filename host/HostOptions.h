// The host tool's command line.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace khost {

enum class Command { None, Help, List, Info, Run, Diagnose, Probe };

// What a run plays on the outputs unless told otherwise: a tone the looped
// audio is checked against frame by frame. 997 is prime, so the tone repeats
// itself exactly only after a whole second at any usual sample rate: audio
// the device plays again from a packet or a buffer before (a cyclic buffer
// the driver did not fill again in time) never matches what was due, where
// a tone of a round frequency may match it after a few cycles.
constexpr double kDefaultToneHz = 997.0;

struct HostOptions {
    Command command = Command::None;
    std::string driverName;   // [DRIVER]; empty = the default driver
    std::string dllPath;      // --dll: load this DLL directly instead
    CLSID clsid = {};         // --clsid, for --dll (default: the Kelvane Pro driver)
    double seconds = 5.0;     // --seconds
    long bufferFrames = 0;    // --buffer; 0 = the driver's preferred size
    std::string recordPath;   // --record
    double toneHz = 0.0;      // --tone; 0 = the default tone, kDefaultToneHz
    bool silent = false;      // --silent: the outputs play nothing at all
    unsigned slowCallbackMs = 0;  // --slow-callback
    bool panel = false;       // --panel
    bool timeInfo = true;     // --time-info (default) / --no-time-info
    bool probe = true;        // --no-probe turns the round-trip marker off
    size_t listBreaks = 20;   // --list-breaks: breaks listed in the report
    bool allViews = false;    // list --all: both registry views of 64-bit Windows
    std::string outputPath;   // diagnose and probe --output: write the report to this file
    bool report = false;      // diagnose --report: a dated file in Documents, then opened
};

// The tone a run plays (unless it is silent): --tone's, or the default.
inline double ToneHz(const HostOptions& options)
{
    return options.toneHz > 0 ? options.toneHz : kDefaultToneHz;
}

// Parses argv[1..]. False with a message for the user when the line is not
// understood.
bool ParseOptions(const std::vector<std::string>& args, HostOptions& options,
                  std::string& error);

const char* UsageText();

} // namespace khost
