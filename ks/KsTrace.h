// The trace log of the kernel-streaming classes. Every traced line is
// "\n[KS]:" followed by the message, handed to OutputDebugStringA when the
// message's level is at most g_nTraceLevel. The threshold starts at 0; the
// diagnostic log (ks/TraceFile.h) raises it while a user has it on, and its
// lines then go to the log's file instead. By default no line is formatted
// or written: a suppressed message costs one comparison.
#pragma once

#include <windows.h>

#include <atomic>

// Levels by use.
constexpr int kTraceError = 1;      // a request, allocation or argument check failed
constexpr int kTraceProgress = 3;   // enumeration progress; pin properties not reported
constexpr int kTraceNotFound = 4;   // a search or optional property found nothing
constexpr int kTraceNotable = 5;    // notable outcomes, unrecognised values
constexpr int kTraceEntryExit = 6;  // entry and exit of operations, objects created

// Line buffer of one trace line, terminating zero included.
constexpr int kTraceLineSize = 260;

// Process-wide threshold, 0 when the module loads.
extern std::atomic<int> g_nTraceLevel;

// Formats and writes one line when `level` <= g_nTraceLevel. Returns `level`.
int KsTrace(int level, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

// The entry and exit convention. `name` is the qualified operation name with
// "()" for KsTraceEnter and the plain leave, without it for the HRESULT
// leave ("CKsPin::SetState()" on entry, "CKsPin::SetState" with the result).
inline void KsTraceEnter(const char* name)
{
    KsTrace(kTraceEntryExit, "%s Enter", name);
}

inline void KsTraceLeave(const char* name)
{
    KsTrace(kTraceEntryExit, "%s Leave", name);
}

inline HRESULT KsTraceLeave(const char* name, HRESULT hr)
{
    KsTrace(kTraceEntryExit, "%s Leave, returning %#08x", name, static_cast<unsigned int>(hr));
    return hr;
}
