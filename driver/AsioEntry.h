// The entry wrapper through which every IASIO method reaches its part. At
// the log's entry/exit level it writes an entry line and a result line for
// the call; an exception that would cross into the host (which cannot take
// one) becomes an ASIO error, and its text is kept for getErrorMessage.
// With the log off it costs one flag test. It formats and allocates nothing
// on the caller's thread: the lines are queued as the stream thread's are,
// since outputReady and getSamplePosition come from the host's audio thread,
// and often.
#pragma once

#include "driver/AsioDriver.h"
#include "ks/TraceFile.h"

#include <atomic>
#include <new>

// The result line's text for an answer (null: the line shows the number).
template <AsioAnswer answer>
constexpr const char* AnswerMeaning(long result)
{
    if constexpr (answer == AsioAnswer::Error)
        return AsioErrorName(result);
    else if constexpr (answer == AsioAnswer::Bool)
        return result == ASIOFalse ? "ASIOFalse" : "ASIOTrue";
    else
        return nullptr;
}

// What a call answers when its part threw.
template <AsioAnswer answer>
constexpr long EscapedAnswer(bool outOfMemory)
{
    if constexpr (answer == AsioAnswer::Error)
        return outOfMemory ? ASE_NoMemory : ASE_HWMalfunction;
    else if constexpr (answer == AsioAnswer::Bool)
        return ASIOFalse;
    else
        return 0;
}

inline bool EntryTraced()
{
    return g_nTraceLevel.load(std::memory_order_relaxed) >= kTraceEntryExit;
}

template <AsioAnswer answer, typename Part>
std::conditional_t<answer == AsioAnswer::Nothing, void, long>
CAsioDriver::Entry(const char* name, Part&& part) noexcept
{
    const bool enterTraced = EntryTraced();
    if (enterTraced)
        TraceCallEnter(name);
    // A call that switched the log on (init reads the setting) still shows
    // both of its lines, at its end.
    auto traceEnd = [&]() {
        if (enterTraced || !EntryTraced())
            return enterTraced;
        TraceCallEnter(name);
        return true;
    };
    bool outOfMemory = false;
    try {
        if constexpr (answer == AsioAnswer::Nothing) {
            part();
            if (traceEnd())
                TraceCallLeave(name);
            return;
        } else {
            const long result = part();
            if (traceEnd())
                TraceCallResult(name, AnswerMeaning<answer>(result), result);
            return result;
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    } catch (...) {
    }
    try {
        EntryFailed(name, outOfMemory);
    } catch (...) {
    }
    if constexpr (answer == AsioAnswer::Nothing) {
        if (traceEnd())
            TraceCallLeave(name);
    } else {
        const long result = EscapedAnswer<answer>(outOfMemory);
        if (traceEnd())
            TraceCallResult(name, AnswerMeaning<answer>(result), result);
        return result;
    }
}
