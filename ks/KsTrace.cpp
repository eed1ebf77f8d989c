/*
 * Formats a trace line behind a fixed tag in a stack buffer, then sends it to the diagnostic log's
 * queue or to the debugger output.
 */
#include "ks/KsTrace.h"

#include "ks/TraceFile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::atomic<int> g_nTraceLevel{ 0 };

int KsTrace(int level, const char* format, ...)
{
    if (level > g_nTraceLevel.load(std::memory_order_relaxed)) {
        return level;
    }
    static const char kPrefix[] = "\n[KS]:";
    constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;

    char line[kTraceLineSize];
    memcpy(line, kPrefix, kPrefixLength);
    va_list args;
    va_start(args, format);
    // Cuts the message so that the line, at most 259 characters, keeps its
    // terminating zero inside the buffer.
    int written = vsnprintf(line + kPrefixLength, sizeof(line) - kPrefixLength, format, args);
    va_end(args);
    if (written < 0) {
        line[kPrefixLength] = '\0';
    }
    line[sizeof(line) - 1] = '\0';
    // The log writes a source word of its own, so it gets the message without the six-character
    // tag.
    if (TraceFileActive())
        TraceLine(TraceSource::Ks, line + kPrefixLength);
    else
        OutputDebugStringA(line);
    return level;
}
