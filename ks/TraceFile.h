// The diagnostic log: when a user switches it on, every traced line of the
// process (the kernel-streaming classes' KsTrace lines and the driver's
// own) is appended to a file in the user's local application data folder,
// one time-stamped line each, in two files of bounded size (the current one
// and the one before it).
//
// Nothing is written on the thread that traces. A line becomes one
// fixed-size record in a preallocated lock-free queue; a writer thread
// drains the queue every kTraceFileDrainMs into the file, and host-thread
// calls may drain it at once (TraceFileFlush). Queueing never blocks,
// allocates or makes a system call, so the stream thread may trace: it uses
// TraceLoss and TraceEvent, which do not even format. A full queue drops the
// record and counts it; the writer reports the count.
//
// While the log is off every entry point costs one flag test.
#pragma once

#include <windows.h>

#include "ks/KsTrace.h"
#include "resources/Product.h"

// Who wrote a line; the file shows it as a word after the time stamp.
enum class TraceSource : unsigned char { Ks, Driver, Stream };

// The trace level the log runs at when switched on: errors, progress,
// empty searches and notable outcomes, without the entry and exit lines.
constexpr int kTraceFileLevel = kTraceNotable;
constexpr ULONG kTraceFileDefaultLimit = 1024 * 1024; // bytes per file
constexpr ULONG kTraceFileMinimumLimit = 4096;
constexpr DWORD kTraceFileDrainMs = 100;

// The folder under the user's local application data and the file names:
// kLogFolder, kLogFileName and kLogOldFileName (resources/Product.h).

// A line of the file, as readers find its parts:
//   "2026-12-19 10:30:21.123 [<process>:<thread>] <source>: <text>"
// with the ids in decimal and the source one of the words below.
inline constexpr char kTraceIdsOpen[] = " [";     // before the process id
inline constexpr char kTraceIdsSeparator[] = ":"; // between the process and the thread id
inline constexpr char kTraceIdsClose[] = "] ";    // after the thread id
inline constexpr char kTraceSourceEnd[] = ": ";   // after the source word
inline constexpr char kTraceSourceKs[] = "ks";
inline constexpr char kTraceSourceDriver[] = "driver";
inline constexpr char kTraceSourceStream[] = "stream";
// The entry and result lines of a call into the driver (TraceCallEnter,
// TraceCallResult, TraceCallLeave), after the source word:
//   "enter <call>", then "leave <call>: <result>" or "leave <call>"
inline constexpr char kTraceEnterTag[] = "enter ";
inline constexpr char kTraceLeaveTag[] = "leave ";
inline constexpr char kTraceResultSeparator[] = ": ";

// True while the log is open: lines are queued for the file.
bool TraceFileActive();

// Opens the log for one user of it (the first opens the file and starts the
// writer) and raises g_nTraceLevel to `level` (at least 1, at most 6).
// `directory` null means the user's folder; it is made when missing. False
// when the file cannot be opened; the log then stays as it was.
bool TraceFileOpen(int level, const char* directory = nullptr);
// Balances a successful TraceFileOpen. The last one writes what is queued,
// stops the writer, closes the file and sets g_nTraceLevel back to 0.
void TraceFileClose();
// Writes what is queued now (not on the stream thread).
void TraceFileFlush();
// The full path of the current file, or an empty text when the log is off.
void TraceFilePath(char* path, size_t size);
// The largest size of each of the two files (at least kTraceFileMinimumLimit).
void TraceFileSetLimit(ULONG bytes);
// Records dropped because the queue was full, since the process started.
ULONG TraceFileDropped();

// Queues one line of text (cut to kTraceLineSize - 1 characters).
void TraceLine(TraceSource source, const char* text);
// Formats and queues a line of the driver when `level` <= g_nTraceLevel.
// Without the log the line goes to the debugger output as "\n[ASIO]:..."
// (the KsTrace convention with the driver's own tag).
void DriverTrace(int level, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

// For the stream thread: a counted loss of audio, `frames` long, found at
// stream position `position` (frames since start). `cause` must be a text
// that outlives the process's log (a literal): only its address is queued.
void TraceLoss(const char* cause, ULONGLONG position, ULONG frames);
// For the stream thread: an event of the run at `position`, a literal text.
void TraceEvent(const char* what, ULONGLONG position);

// For any thread, the stream thread included: a call `name` (a literal) into
// the driver begins, and ends with its result: `meaning` (a literal, such as
// the name of an ASIO error) or else the number `value`; Leave for a call
// without a result. Queued as the stream thread's records are, unformatted.
void TraceCallEnter(const char* name);
void TraceCallResult(const char* name, const char* meaning, long value);
void TraceCallLeave(const char* name);
