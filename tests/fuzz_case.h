// What every fuzzed case runs under: its random numbers, the watchdog over
// the driver's calls, the crash filter that turns a fault into a report,
// the checks that fail a case, the leak checks after it, and the user's
// options kept as they were.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "tests/fuzz_support.h"
#include "vmix/VirtualMixer.h"

namespace kelvane_fuzz {

uint32_t Mix32(uint32_t a, uint32_t b);

class CRandom {
public:
    explicit CRandom(uint32_t seed) : m_state(seed ? seed : 1) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
    bool Chance(uint32_t percent) { return Below(100) < percent; }

private:
    uint32_t m_state;
};

// printf to stdout, flushed at once: the parent reads it through a pipe.
void Out(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// ----------------------------------------------------- watchdog and crashes

// Calls in progress, one slot per thread of the fuzzer that calls the driver.
enum CallSlot { kMainSlot, kPanelSlot, kQuerySlot, kSlots };

extern char g_context[256];   // the case being run, for a crash report
extern IVirtualMixer* g_mixer;
extern bool g_deviceCase;

// Installed on the child's start: reports a fault, or a call that overran
// its bound, with the case and the call, then ends the process.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info);
DWORD WINAPI Watchdog(void*);

// Marks one call of the driver for the watchdog.
class CCall {
public:
    CCall(CallSlot slot, const char* name, DWORD boundMs);
    ~CCall();
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;

private:
    CallSlot m_slot;
};

// Bounds, generous for a loaded machine: the driver's own waits are 1 s
// (start), 2 s (panel thread), 10 s (stream thread).
constexpr DWORD kQueryBound = 5000;
constexpr DWORD kInitBound = 20000;
constexpr DWORD kRunBound = 30000;
constexpr DWORD kPanelBound = 120000;  // a modal panel waits until the host closes it

// --------------------------------------------------------------- failures

struct Failure {
    std::string kind;
    std::string detail;
};

// A check that failed inside a case: recorded, the case goes on to its end
// (so that the release and the leak checks still run).
class CChecks {
public:
    void Fail(const char* kind, const char* format, ...) __attribute__((format(gnu_printf, 3, 4)));
    bool failed = false;
    Failure failure;
};

// After a case has released its driver: the mixer holds nothing, the
// driver's threads are gone and no handle was left open.
void CheckReleased(IVirtualMixer* mixer, const ProcessUse& baseline, CChecks& checks);

// -------------------------------------------------------------- registry

void WriteSetting(const char* name, DWORD value);

// Keeps the user's options as they were before the fuzzer ran.
class CSavedSettings {
public:
    CSavedSettings();
    ~CSavedSettings();
    CSavedSettings(const CSavedSettings&) = delete;
    CSavedSettings& operator=(const CSavedSettings&) = delete;

private:
    DWORD m_values[4] = {};
    bool m_present[4] = {};
};

} // namespace kelvane_fuzz
