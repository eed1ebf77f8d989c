/*
 * Questions a driver through IASIO and prints its answers as indented lines of text. InitDriver
 * comes first, and its result and message are handed to PrintDriverInfo, which sends its queries
 * one after the other. A query that fails prints its error in place of the value and the survey
 * goes on; only the channel lists depend on an earlier answer, the channel counts.
 */
#include "host/DriverInfo.h"

#include <cstring>

namespace khost {

namespace {

const char* SampleTypeName(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTInt32LSB: return "Int32LSB";
    case 16: return "Int16LSB";
    case 17: return "Int24LSB";
    case 19: return "Float32LSB";
    case 20: return "Float64LSB";
    default: return "other";
    }
}

struct NamedSelector {
    long selector;
    const char* name;
};

// The capability queries of IASIO::future; the other selectors change
// state or need arguments, so a survey does not send them.
const NamedSelector kCapabilityQueries[] = {
    { kAsioCanTimeInfo, "time info" },
    { kAsioCanTimeCode, "time code" },
    { kAsioCanInputMonitor, "input monitor" },
    { kAsioCanTransport, "transport" },
    { kAsioCanInputGain, "input gain" },
    { kAsioCanInputMeter, "input meter" },
    { kAsioCanOutputGain, "output gain" },
    { kAsioCanOutputMeter, "output meter" },
    { kAsioCanReportOverload, "report overload" },
};

const double kSurveyRates[] = { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };

// Trusts `count` as the loop bound, so the caller has to check it first. A channel that fails gets
// an error line and the loop goes on to the next.
void PrintChannels(IASIO* driver, bool input, long count, FILE* out)
{
    for (long c = 0; c < count; ++c) {
        ASIOChannelInfo info;
        // Cleared for each channel, so a field the driver leaves unset prints as zero or empty,
        // not as the previous channel's value.
        std::memset(&info, 0, sizeof(info));
        info.channel = c;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        const ASIOError e = driver->getChannelInfo(&info);
        // The driver may fill the whole array without a terminator, and %s below would then read
        // past it.
        info.name[sizeof(info.name) - 1] = 0;
        if (e != ASE_OK) {
            std::fprintf(out, "    %-3ld (getChannelInfo answers %s)\n", c, ErrorCodeText(e).c_str());
            continue;
        }
        std::fprintf(out, "    %-3ld %-18s %s, group %ld%s\n", c, info.name,
                     SampleTypeName(info.type), info.channelGroup,
                     info.isActive ? ", active" : "");
    }
}

} // namespace

// The call passes no size, so the driver cannot be told how much room there is. The buffer has one
// byte more than kAsioDriverNameSize, and the text is cut to kAsioDriverNameSize - 1 characters.
std::string DriverName(IASIO* driver)
{
    char name[kAsioDriverNameSize + 1];
    std::memset(name, 0, sizeof(name));
    driver->getDriverName(name);
    name[kAsioDriverNameSize - 1] = 0;
    return name;
}

std::string DriverErrorMessage(IASIO* driver)
{
    char message[kAsioErrorMessageSize + 1];
    std::memset(message, 0, sizeof(message));
    driver->getErrorMessage(message);
    message[kAsioErrorMessageSize - 1] = 0;
    return message;
}

// A code that AsioErrorName has no name for is given as its number: 7 would read "error 7".
std::string ErrorCodeText(ASIOError code)
{
    const char* name = AsioErrorName(code);
    return name ? std::string(name) : "error " + std::to_string(code);
}

// Calls init without a window handle. The message is fetched right after init, before another call
// can replace it, and on success too. Any answer other than ASIOTrue counts as failure.
bool InitDriver(IASIO* driver, std::string& message)
{
    const ASIOBool ok = driver->init(nullptr);
    message = DriverErrorMessage(driver);
    return ok == ASIOTrue;
}

// Also used after a failed init: `initialised` only chooses the word printed, and the queries are
// sent either way.
void PrintDriverInfo(IASIO* driver, bool initialised, const std::string& initMessage, FILE* out)
{
    std::fprintf(out, "  name            %s\n", DriverName(driver).c_str());
    std::fprintf(out, "  version         %ld\n", driver->getDriverVersion());
    std::fprintf(out, "  init            %s: \"%s\"\n", initialised ? "succeeded" : "FAILED",
                 initMessage.c_str());

    long inputs = 0, outputs = 0;
    ASIOError e = driver->getChannels(&inputs, &outputs);
    // These counts become loop bounds at the end, so they must be in range as well as answered.
    // With -1 inputs the counts are printed as implausible and neither list follows.
    const bool channelsOk = e == ASE_OK && inputs >= 0 && outputs >= 0 &&
                            inputs <= kMaxHostChannels && outputs <= kMaxHostChannels;
    if (e != ASE_OK)
        std::fprintf(out, "  channels        getChannels answers %s\n", ErrorCodeText(e).c_str());
    else if (!channelsOk)
        std::fprintf(out, "  channels        implausible counts: %ld inputs, %ld outputs\n", inputs,
                     outputs);
    else
        std::fprintf(out, "  channels        %ld inputs, %ld outputs\n", inputs, outputs);

    long inLatency = 0, outLatency = 0;
    e = driver->getLatencies(&inLatency, &outLatency);
    if (e == ASE_OK)
        std::fprintf(out, "  latencies       input %ld, output %ld frames\n", inLatency, outLatency);
    else
        std::fprintf(out, "  latencies       getLatencies answers %s\n", ErrorCodeText(e).c_str());

    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    e = driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    if (e == ASE_OK)
        std::fprintf(out, "  buffer sizes    min %ld, max %ld, preferred %ld, granularity %ld%s\n",
                     minSize, maxSize, preferred, granularity,
                     granularity == -1 ? " (powers of two)" : "");
    else
        std::fprintf(out, "  buffer sizes    getBufferSize answers %s\n", ErrorCodeText(e).c_str());

    ASIOSampleRate rate = 0;
    e = driver->getSampleRate(&rate);
    if (e == ASE_OK)
        std::fprintf(out, "  sample rate     %.0f Hz\n", rate);
    else
        std::fprintf(out, "  sample rate     getSampleRate answers %s\n", ErrorCodeText(e).c_str());
    // The line is built in pieces: each accepted rate adds a space and its number, and with none
    // accepted the label stands alone. canSampleRate only asks; the driver's current rate stays as
    // it is.
    std::fprintf(out, "  rates accepted ");
    for (double r : kSurveyRates)
        if (driver->canSampleRate(r) == ASE_OK)
            std::fprintf(out, " %.0f", r);
    std::fprintf(out, "\n");

    // Room for more clocks than any driver reports; a driver that claims more
    // than it was given is cut to what it was given.
    ASIOClockSource clocks[32];
    std::memset(clocks, 0, sizeof(clocks));
    // Goes in as the room in `clocks` and comes back as the driver's count, which is then held to
    // 0..32: -1 becomes 0, 40 becomes 32.
    long clockCount = 32;
    e = driver->getClockSources(clocks, &clockCount);
    if (e != ASE_OK) {
        std::fprintf(out, "  clock sources   getClockSources answers %s\n", ErrorCodeText(e).c_str());
    } else {
        if (clockCount < 0)
            clockCount = 0;
        if (clockCount > 32)
            clockCount = 32;
        std::fprintf(out, "  clock sources   %ld\n", clockCount);
        for (long i = 0; i < clockCount; ++i) {
            clocks[i].name[sizeof(clocks[i].name) - 1] = 0;
            // Prints the index the driver gave the clock, which need not be its place in the
            // array.
            std::fprintf(out, "    %-3ld %-18s%s\n", clocks[i].index, clocks[i].name,
                         clocks[i].isCurrentSource ? " (current)" : "");
        }
    }

    std::fprintf(out, "  capabilities   ");
    bool any = false;
    for (const NamedSelector& q : kCapabilityQueries) {
        // future answers a supported selector with ASE_SUCCESS, a different value from ASE_OK, so
        // testing for ASE_OK here would miss every capability. `any` puts the comma before each
        // name but the first.
        if (driver->future(q.selector, nullptr) == ASE_SUCCESS) {
            std::fprintf(out, "%s %s", any ? "," : "", q.name);
            any = true;
        }
    }
    std::fprintf(out, "%s\n", any ? "" : " none");

    if (channelsOk && inputs > 0) {
        std::fprintf(out, "  inputs\n");
        PrintChannels(driver, true, inputs, out);
    }
    if (channelsOk && outputs > 0) {
        std::fprintf(out, "  outputs\n");
        PrintChannels(driver, false, outputs, out);
    }
}

} // namespace khost
