// Running the host tool from a test, as a user runs it from a console.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/TestSupport.h"

namespace kelvane_test {

struct HostRun {
    int exitCode = -1;
    std::string output;  // stdout and stderr together, in order
};

// The host tool beside the shipped DLL; the one of the other bitness, in
// the other build folder.
std::string HostToolPath();
std::string PeerHostToolPath();

// Runs the host tool with the arguments (each quoted), waiting at most
// timeoutMs; a run that does not end in time is ended and reported with
// exit code -1.
HostRun RunHostTool(const std::vector<std::string>& args, unsigned timeoutMs = 120000,
                    const std::vector<std::string>& environment = {});

// The same for any program; arguments that are empty or hold spaces are
// quoted, the rest passed as they are.
HostRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                   unsigned timeoutMs = 120000, const std::vector<std::string>& environment = {});

// The text after "key" on the first line that begins with it (after its
// indent), trimmed; empty if no line does.
std::string ReportValue(const std::string& output, const std::string& key);

} // namespace kelvane_test

namespace kelvane_test {

// A WAV file as read back by a test: the fields of its extensible format
// block and its samples.
struct WavFile {
    bool valid = false;
    std::string error;
    unsigned formatTag = 0, channels = 0, sampleRate = 0, byteRate = 0, blockAlign = 0;
    unsigned bitsPerSample = 0, validBits = 0, extensionSize = 0;
    unsigned channelMask = 0;
    bool pcmSubformat = false;
    unsigned riffSize = 0, dataSize = 0;
    size_t fileSize = 0;
    std::vector<int> samples;  // interleaved
};

WavFile ReadWav(const std::string& path);

// The system's regsvr32 of this program's bitness (the 32-bit one in
// SysWOW64 for a 32-bit program, the native one for a 64-bit program).
std::string Regsvr32();
// The regsvr32 of the given bitness (32: SysWOW64's on 64-bit Windows).
std::string Regsvr32Of(int bits);

// The driver's registry keys, for tests that register it.
extern const char* const kDriverAsioKey;   // under HKEY_LOCAL_MACHINE
extern const char* const kDriverClsidKey;  // under HKEY_CLASSES_ROOT
extern const char* const kDriverClsidText;

// Takes the driver's registration away at the end of a test, whatever the
// test left behind: regsvr32 /u on the DLL when one is named (with the
// regsvr32 of `bits`), then the keys of that bitness's registry view.
struct RegistrationCleanup {
    std::string dll;
    int bits = kBits;
    ~RegistrationCleanup();
};

// The registry view of a bitness, for RegOpenKeyEx and the like.
inline REGSAM ViewOf(int bits)
{
    return bits == 64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

} // namespace kelvane_test
