// The host tool as a user meets it: its command line, its messages and exit
// codes, what it prints of a driver loaded straight from its DLL, and the
// WAV files it writes.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "host/WavWriter.h"
#include "ks/TraceFile.h"
#include "tests/TestSupport.h"
#include "tests/test_host_support.h"

using namespace kelvane_test;

namespace {

// Starts the host tool through RunHostTool and compares its exit code and captured text with
// expected pieces; the WAV tests instead drive khost::WavWriter directly and read the file back.
// ReportValue picks single lines out of a report, and Section cuts out an indented block that the
// log checks then search in order. The diagnose tests share state that outlives a process, the
// "Diagnostic Log" value under HKEY_CURRENT_USER: a LogSettingScope must be built before the value
// is changed, and restores it when the test ends. Temp files have fixed names, so two copies of
// these tests running at once would disturb each other.
struct CommandLineCase {
    std::vector<std::string> args;
    int exitCode;
    const char* expected;  // a piece of the output
};

// The fixture adds nothing of its own; it ties the parameter type to the suite, so that each table
// row runs and fails as a separate test.
class HostCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(HostCommandLine, AnswersWithMessageAndExitCode)
{
    const CommandLineCase& c = GetParam();
    HostRun run = RunHostTool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    // A substring search over stdout and stderr together, so a case passes whichever stream the
    // message went to and whatever stands around it.
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
}

// Compared word for word with the init line and searched for in the driver's log, so a change to
// the driver's wording has to be made here too.
const char kNoMixerMessage[] = "Kelvane Pro not found among the audio devices: connect it by USB, "
                               "switch it on, then restart the program.";

// An absolute path, so the result does not depend on the current folder; the missing folder makes
// loading fail before any class is asked for.
const std::string kMissingDll = "C:\\no\\such\\folder\\Kelvane-Pro-ASIO.dll";

// The exit codes here: 0 for help, 1 for a command line that cannot be used, 2 for a driver that
// cannot be found or loaded, 4 for a report file that cannot be written. No name generator is
// given, so cases are named by index and a row put in the middle renumbers those after it. In the
// bare-name case, the backslash before kernel32.dll shows that the name was made a full path, and
// 0x8007007E is ERROR_MOD_NOT_FOUND (126, hex 7E) as an HRESULT.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostCommandLine,
    ::testing::Values(
        CommandLineCase{ { "--help" }, 0, "Usage: kelvane-host COMMAND" },
        CommandLineCase{ { "--help" }, 0, "  diagnose [DRIVER]    a report to paste" },
        CommandLineCase{ { "diagnose", "--bogus" }, 1, "unknown option --bogus" },
        CommandLineCase{ { "diagnose", "--output" }, 1, "--output needs a value" },
        CommandLineCase{ { "diagnose", "--output", "" }, 1, "--output needs a file name" },
        CommandLineCase{ { "diagnose", "--report", "--output", "r.txt" }, 1,
                         "either --output or --report" },
        CommandLineCase{ { "run", "--report" }, 1, "--report applies only to diagnose" },
        CommandLineCase{ { "info", "--output", "r.txt" }, 1, "--output applies only to diagnose" },
        CommandLineCase{ { "diagnose", "--output", "C:\\no\\such\\folder\\r.txt" }, 4,
                         "cannot write the report to C:\\no\\such\\folder\\r.txt" },
        CommandLineCase{ {}, 1, "no command given" },
        CommandLineCase{ { "play" }, 1, "unknown command 'play'" },
        CommandLineCase{ { "run", "--seconds" }, 1, "--seconds needs a value" },
        CommandLineCase{ { "run", "--seconds", "0" }, 1, "--seconds needs a duration" },
        CommandLineCase{ { "run", "--buffer", "25x" }, 1, "--buffer needs a frame count" },
        CommandLineCase{ { "run", "--frobnicate" }, 1, "unknown option --frobnicate" },
        CommandLineCase{ { "run", "--silent", "--tone", "440" }, 1, "either --tone or --silent" },
        CommandLineCase{ { "--help" }, 0, "  --silent             play nothing on the outputs" },
        CommandLineCase{ { "info", "Some Driver", "--dll", "x.dll" }, 1, "either a DRIVER" },
        CommandLineCase{ { "info", "--clsid", "{nonsense}", "--dll", "x.dll" }, 1,
                         "--clsid needs a class ID" },
        CommandLineCase{ { "info", "--dll", kMissingDll }, 2, "cannot load" },
        CommandLineCase{ { "info", "No Such Driver Anywhere" }, 2, "No Such Driver Anywhere" },
        // A DLL that is no COM server at all.
        CommandLineCase{ { "info", "--dll", "C:\\windows\\system32\\kernel32.dll" }, 2,
                         "exports no DllGetClassObject" },
        // A bare name is a file in the current folder, not a search.
        CommandLineCase{ { "info", "--dll", "kernel32.dll" }, 2, "\\kernel32.dll: 0x8007007E" },
        // The right DLL asked for a class it does not serve.
        CommandLineCase{ { "info", "--dll", ShippedDllPath(), "--clsid",
                           "{00000000-1111-2222-3333-444444444444}" },
                         2, "DllGetClassObject({00000000-1111-2222-3333-444444444444}) failed" }));

// The shipped driver finds no mixer under Wine: info shows everything it
// answers, init's failure with the driver's message, and exits with 3.
TEST(HostInfo, ShowsWhatTheDriverAnswersWhenInitFails)
{
    HostRun run = RunHostTool({ "info", "--dll", ShippedDllPath() });
    EXPECT_EQ(run.exitCode, 3) << run.output;
    // The blank at the end of a key is part of the match: it keeps "name " from accepting a line
    // that begins with a longer word.
    EXPECT_EQ(ReportValue(run.output, "name "), "Kelvane Pro ASIO") << run.output;
    EXPECT_EQ(ReportValue(run.output, "version "), "1");
    EXPECT_EQ(ReportValue(run.output, "init "), std::string("FAILED: \"") + kNoMixerMessage + "\"");
    EXPECT_EQ(ReportValue(run.output, "channels "), "0 inputs, 0 outputs");
    EXPECT_EQ(ReportValue(run.output, "latencies "), "input 256, output 512 frames");
    // In ASIO a granularity of -1 means that sizes go by doubling, here 64, 128, 256, 512, 1024
    // and 2048, with no step in between.
    EXPECT_EQ(ReportValue(run.output, "buffer sizes "),
              "min 64, max 2048, preferred 256, granularity -1 (powers of two)");
    EXPECT_EQ(ReportValue(run.output, "sample rate "), "48000 Hz");
    EXPECT_EQ(ReportValue(run.output, "rates accepted "), "48000");
    EXPECT_EQ(ReportValue(run.output, "clock sources "), "1");
    EXPECT_NE(run.output.find("Internal           (current)"), std::string::npos);
    EXPECT_EQ(ReportValue(run.output, "capabilities "),
              "time info, time code, input monitor, report overload");
    // This is a second place for the message: the answers line has "FAILED" in capitals after
    // "init", so it cannot satisfy this case-sensitive search.
    EXPECT_NE(run.output.find(std::string("init failed: ") + kNoMixerMessage), std::string::npos);
}

// GetTempPathA returns a folder that ends in a backslash, so the name is simply appended. Should
// the call fail, dir stays all zeros and the result is the bare name, in the current folder.
std::string TempWavPath(const char* name)
{
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + name;
}

TEST(HostWavWriter, WritesExtensibleIntegerPcmThatReadsBack)
{
    struct Case {
        unsigned channels;
        unsigned mask;
    };
    // The mask is the expected result and is not passed to Open, which gets just the channel count
    // and the rate. Stereo has to give 3 (front left 1 + front right 2), mono 4 (front centre),
    // and 14 channels 0, which assigns no speakers.
    for (const Case c : { Case{ 14, 0 }, Case{ 2, 3 }, Case{ 1, 4 } }) {
        const std::string path = TempWavPath("kelvane-host-test.wav");
        khost::WavWriter writer;
        ASSERT_TRUE(writer.Open(path, c.channels, 48000)) << writer.error();
        std::vector<int32_t> frames(5 * c.channels);
        // Each sample differs from the others, so a swapped, repeated or lost one shows up. The
        // largest index is 69 (5 frames of 14 channels), and 69 * 1000003 = 69000207 stays far
        // inside 32 bits.
        for (size_t i = 0; i < frames.size(); ++i)
            frames[i] = int32_t(0x7fffffff - int32_t(i) * 1000003);
        // The one negative sample, at the very end of the range, where a sign or scaling mistake
        // would show.
        frames[0] = INT32_MIN;
        // Two calls, of 3 and 2 frames, show that a later Write continues where the earlier one
        // ended. The count is in frames but the pointer moves in samples: with 14 channels the
        // second call starts at sample 42.
        ASSERT_TRUE(writer.Write(frames.data(), 3));
        ASSERT_TRUE(writer.Write(frames.data() + 3 * c.channels, 2));
        // The file has to be closed before it is read back, since the size fields checked below
        // describe the finished file.
        ASSERT_TRUE(writer.Close());

        WavFile wav = ReadWav(path);
        ASSERT_TRUE(wav.valid) << wav.error;
        EXPECT_EQ(wav.formatTag, 0xFFFEu);
        EXPECT_EQ(wav.channels, c.channels);
        EXPECT_EQ(wav.sampleRate, 48000u);
        // A frame is one 4-byte sample per channel: 56 bytes for 14 channels, which makes 2688000
        // bytes a second at 48000 Hz.
        EXPECT_EQ(wav.blockAlign, 4 * c.channels);
        EXPECT_EQ(wav.byteRate, 48000 * 4 * c.channels);
        EXPECT_EQ(wav.bitsPerSample, 32u);
        EXPECT_EQ(wav.validBits, 32u);
        // The extensible part of the format block: 2 bytes of valid bits, 4 of channel mask and 16
        // of subformat GUID.
        EXPECT_EQ(wav.extensionSize, 22u);
        EXPECT_EQ(wav.channelMask, c.mask);
        EXPECT_TRUE(wav.pcmSubformat);
        EXPECT_EQ(wav.dataSize, frames.size() * 4);
        // A RIFF size leaves out the "RIFF" tag and the size field itself, 4 bytes each.
        EXPECT_EQ(wav.riffSize, wav.fileSize - 8);
        // An ASSERT, because the loop below indexes wav.samples by the length of frames.
        ASSERT_EQ(wav.samples.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(wav.samples[i], frames[i]) << i;
        DeleteFileA(path.c_str());
    }
}

TEST(HostWavWriter, RefusesUnusableLayoutsAndPaths)
{
    khost::WavWriter writer;
    EXPECT_FALSE(writer.Open(TempWavPath("kelvane-none.wav"), 0, 48000));
    EXPECT_FALSE(writer.Open(TempWavPath("kelvane-none.wav"), 2, 0));
    EXPECT_FALSE(writer.Open("C:\\no\\such\\folder\\x.wav", 2, 48000));
    // The text belongs to the last of the three refused calls, the one with the missing folder.
    EXPECT_NE(writer.error().find("cannot create"), std::string::npos);
    // Zero frames would be nothing to write, so the false comes from there being no open file.
    EXPECT_FALSE(writer.Write(nullptr, 0));
}

// The "Diagnostic Log" setting: read, set or removed by the diagnose tests,
// and put back as it was at the end of each.
const char kSettingsKey[] = "SOFTWARE\\Ostrel\\Kelvane Pro ASIO\\1.00";

// True just when the value exists and is a DWORD; a missing key, a missing value and another type
// all give false. Callers that need the number must look at the result first.
bool ReadLogSetting(DWORD* value)
{
    DWORD size = sizeof(*value), type = 0;
    // RRF_RT_ANY lets a value of any type through, which is why the type is checked separately
    // afterwards. size goes in as the room in *value.
    return RegGetValueA(HKEY_CURRENT_USER, kSettingsKey, "Diagnostic Log", RRF_RT_ANY, &type, value,
                        &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

// With present false the value is deleted and the number passed is ignored. "Not set" and "set to
// 0" are different states, and the report words them differently.
void WriteLogSetting(bool present, DWORD value)
{
    HKEY key = nullptr;
    // Opens the key, or creates it where the driver has not stored any settings yet, so a test can
    // set the value on a fresh account.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    if (present)
        RegSetValueExA(key, "Diagnostic Log", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value));
    else
        RegDeleteValueA(key, "Diagnostic Log");
    RegCloseKey(key);
}

// Remembers the setting when built and writes it back when destroyed, also when a failed ASSERT
// leaves the test early. If the value was 6 and a test writes 0, present is true and value 6, and
// 6 is restored; if there was none, present is false and the destructor deletes what the test
// wrote. It has to be declared before the first WriteLogSetting, or it would remember the test's
// own value.
struct LogSettingScope {
    LogSettingScope() { present = ReadLogSetting(&value); }
    ~LogSettingScope() { WriteLogSetting(present, value); }
    bool present = false;
    DWORD value = 0;
};

// The text of one section of the report: from its title line to the next
// line that is not indented.
std::string Section(const std::string& output, const std::string& title)
{
    // The newline in front ties the title to the start of a line, so the same words inside a line
    // do not count. The title may be just the beginning of its line, as the rest is skipped below.
    size_t at = output.find("\n" + title);
    if (at == std::string::npos)
        return std::string();
    // Searching from at + 1 steps over the newline that was matched before the title and finds the
    // one that ends the title line.
    at = output.find('\n', at + 1);
    std::string text;
    // On each pass, at is the newline before the line being looked at. A line that does not begin
    // with a space, an empty one included, ends the section.
    while (at != std::string::npos && at + 1 < output.size() && output[at + 1] == ' ') {
        size_t end = output.find('\n', at + 1);
        // The length end - at takes the line with its newline: with at = 10 and end = 15 it copies
        // positions 11 to 15. Callers rely on that when they search for ": the mixer\n". A last
        // line without a newline is copied to the end, and at becomes npos, which stops the loop.
        text += output.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
        at = end;
    }
    return text;
}

// diagnose against the virtual-mixer build: the driver's answers, a run,
// the devices it considered and its log lines of the session; the setting
// is back to what it was (here off) afterwards.
TEST(HostDiagnose, ReportsAnInitARunTheDevicesAndTheLogOfTheSession)
{
    LogSettingScope scope;
    // Present but 0, so that the report has to say "was 0" and not "was not set".
    WriteLogSetting(true, 0);
    HostRun run = RunHostTool({ "diagnose", "--dll", VirtualDllPath() });
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Kelvane Pro ASIO diagnostic report, "), std::string::npos);
    EXPECT_NE(run.output.find("Diagnostic log     was 0; on for this session"), std::string::npos)
        << run.output;
    EXPECT_EQ(ReportValue(run.output, "init "), "succeeded: \"ASIO OK\"") << run.output;
    EXPECT_EQ(ReportValue(run.output, "channels "), "14 inputs, 2 outputs");
    EXPECT_NE(run.output.find("A 2-second run"), std::string::npos);
    // At 48000 Hz with 256-frame buffers, two seconds come to 375 switches; asking for more than
    // 100 leaves room for a busy machine.
    EXPECT_GT(std::atol(ReportValue(run.output, "buffer switches ").c_str()), 100) << run.output;

    const std::string devices = Section(run.output, "Audio devices as the driver saw them");
    EXPECT_NE(devices.find("  capture filter \"Kelvane Pro Input\" "), std::string::npos) << devices;
    EXPECT_NE(devices.find("  render filter \"Kelvane Pro Output\" "), std::string::npos) << devices;
    EXPECT_NE(devices.find(": the mixer\n"), std::string::npos) << devices;
    EXPECT_NE(devices.find("USB Audio Device"), std::string::npos) << devices;
    EXPECT_NE(devices.find(": not the mixer (its path does not carry usb#vid_"), std::string::npos);

    const std::string log = Section(run.output, "Driver log of this session");
    const char* const expected[] = { "driver: diagnostic log on", "driver: init: Kelvane Pro ASIO",
                                     "driver: capture format: 14 channels",
                                     "driver: init succeeded: 14 inputs, 2 outputs",
                                     "driver: createBuffers: ", "driver: start: running",
                                     "driver: stop: after ", "driver: diagnostic log off" };
    // Each search starts where the last piece was found, so the pieces must appear in this order,
    // with any other lines between them.
    size_t at = 0;
    for (const char* piece : expected) {
        at = log.find(piece, at);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << piece << "\n" << log;
        // After a miss, at is npos and all later searches would fail too; stopping here reports
        // just the first missing piece.
        if (at == std::string::npos)
            break;
    }
    // 99 is neither the expected value nor a default, so a read that stored nothing cannot pass
    // for 0.
    DWORD value = 99;
    // scope is still alive here, so what is read is the state the host tool itself left behind,
    // not the restored one.
    EXPECT_TRUE(ReadLogSetting(&value));
    EXPECT_EQ(value, 0u);
}

// With the setting at the entry/exit level (6), the session's log shows every
// call the host tool made into the driver: an entry line and a result line,
// on the caller's thread, each result closing the innermost call still open
// there; and what the host answered when createBuffers and start asked it.
TEST(HostDiagnose, LogsEveryCallOfTheSessionWithItsResult)
{
    LogSettingScope scope;
    WriteLogSetting(true, 6);
    HostRun run = RunHostTool({ "diagnose", "--dll", VirtualDllPath() });
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Diagnostic log     was 6; on for this session"), std::string::npos)
        << run.output;
    const std::string log = Section(run.output, "Driver log of this session");
    // A dropped line could be half of an entry and result pair, which would make the pairing below
    // fail for a reason other than the calls themselves.
    EXPECT_EQ(log.find("trace lines were dropped"), std::string::npos) << log;

    // Both prefixes are put together from the trace constants in ks/TraceFile.h, so the test
    // follows a change of tag or separator there.
    const std::string enter = std::string(kTraceSourceDriver) + kTraceSourceEnd + kTraceEnterTag;
    const std::string leave = std::string(kTraceSourceDriver) + kTraceSourceEnd + kTraceLeaveTag;
    // One stack per thread, because lines from different threads may be interleaved while the
    // calls within one thread nest.
    std::map<std::string, std::vector<std::string>> open; // by thread id: the calls not yet left
    std::map<std::string, int> calls;                       // by name: entries whose result came
    size_t at = 0;
    while (at < log.size()) {
        // For a last line without a newline, find gives npos and min turns it into the log's
        // length; at then lies past the end and the loop stops.
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const size_t ids = line.find(kTraceIdsOpen);
        const size_t separator = line.find(kTraceIdsSeparator, ids + 1);
        const size_t close = line.find(kTraceIdsClose, separator + 1);
        // All three marks are checked together: if ids is npos, ids + 1 wraps to 0 and the later
        // searches may still find something in a line that has no ids.
        if (ids == std::string::npos || separator == std::string::npos || close == std::string::npos)
            continue;
        const std::string thread = line.substr(separator + 1, close - separator - 1);
        // sizeof counts the terminating zero, hence the - 1. This needs kTraceIdsClose to be a
        // char array; for a pointer it would give the pointer's size.
        const std::string text = line.substr(close + sizeof(kTraceIdsClose) - 1);
        if (text.compare(0, enter.size(), enter) == 0) {
            // Everything after the tag is taken as the call's name, so an entry line has to carry
            // the bare name to match its result line, where the name is cut at the result
            // separator.
            open[thread].push_back(text.substr(enter.size()));
        } else if (text.compare(0, leave.size(), leave) == 0) {
            const std::string rest = text.substr(leave.size());
            const std::string name = rest.substr(0, rest.find(kTraceResultSeparator));
            // The result has to name the top of the stack: with init and then getChannels open,
            // getChannels must finish before init. On a mismatch the stack is left alone and the
            // result is not counted.
            if (open[thread].empty() || open[thread].back() != name) {
                ADD_FAILURE() << "a result without its entry: " << line << "\n" << log;
                continue;
            }
            open[thread].pop_back();
            ++calls[name];
        }
    }
    // The message is built just when the check fails, that is when names is not empty, so
    // names.back() has an element to return.
    for (const auto& [thread, names] : open)
        EXPECT_TRUE(names.empty()) << "thread " << thread << " left " << names.size()
                                   << " calls without a result, the last " << names.back();
    const char* const session[] = { "init", "getDriverName", "getDriverVersion", "getErrorMessage",
                                    "getChannels", "getLatencies", "getBufferSize",
                                    "canSampleRate", "getSampleRate", "getClockSources", "future",
                                    "getChannelInfo", "createBuffers", "start", "stop",
                                    "disposeBuffers" };
    // calls[name] adds a zero for a name that was never counted, so a missing call fails as 0
    // against 1, with the log printed.
    for (const char* name : session)
        EXPECT_GE(calls[name], 1) << name << "\n" << log;
    // 14 inputs and 2 outputs, asked by the driver's answers and by the run.
    EXPECT_EQ(calls["getChannelInfo"], 2 * 16) << log;
    // The result is logged in the terms of the call's own return type: init answers with an
    // ASIOBool, start with an ASIOError.
    EXPECT_NE(log.find(leave + "init: ASIOTrue"), std::string::npos) << log;
    EXPECT_NE(log.find(leave + "start: ASE_OK"), std::string::npos) << log;

    EXPECT_NE(log.find("driver: createBuffers: the host answers 1 to kAsioSupportsTimeInfo, 1 to "
                       "kAsioSelectorSupported(kAsioResetRequest)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("driver: start: the host answers 1 to "
                       "kAsioSelectorSupported(kAsioResyncRequest), 1 to "
                       "kAsioSelectorSupported(kAsioOverload)"),
              std::string::npos)
        << log;
    DWORD value = 0;
    EXPECT_TRUE(ReadLogSetting(&value));
    EXPECT_EQ(value, 6u);
}

// diagnose against the shipped build, which finds no mixer under Wine: the
// report says why init failed, in the driver's answers and in its log, and
// the setting is gone again as it was before.
TEST(HostDiagnose, ReportsWhyTheShippedBuildFindsNoMixer)
{
    LogSettingScope scope;
    // Removes the value, so the tool has to tell "not set" from 0 and delete again what it turned
    // on for the session.
    WriteLogSetting(false, 0);
    HostRun run = RunHostTool({ "diagnose", "--dll", ShippedDllPath() });
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("Diagnostic log     was not set; on for this session"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(ReportValue(run.output, "init "), std::string("FAILED: \"") + kNoMixerMessage + "\"");
    // The timed run needs a driver that has initialised; after a failed init the report has to go
    // on without it.
    EXPECT_EQ(run.output.find("A 2-second run"), std::string::npos);
    const std::string devices = Section(run.output, "Audio devices as the driver saw them");
    EXPECT_NE(devices.find("no capture filters listed"), std::string::npos) << run.output;
    const std::string log = Section(run.output, "Driver log of this session");
    EXPECT_NE(log.find("driver: found 0 capture and 0 render filters of the mixer"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("driver: init failed: ") + kNoMixerMessage), std::string::npos)
        << log;
    DWORD value = 0;
    // False here means that no DWORD is left under that name; writing back a 0 would fail the
    // test.
    EXPECT_FALSE(ReadLogSetting(&value));
}

// diagnose when Windows audio holds a pin of the mixer: init's own message,
// and the pin that was held named in the report.
TEST(HostDiagnose, NamesThePinWindowsAudioHeld)
{
    struct Case {
        const char* held;
        const char* pin;
    } cases[] = {
        { "capture", "the capture pin" },
        { "render", "the render pin" },
        { "both", "the capture and the render pins" },
    };
    for (const Case& c : cases) {
        // Adds the held pin's name to failure messages from this pass, which would otherwise look
        // alike for all three.
        SCOPED_TRACE(c.held);
        // Declared inside the loop, so each pass puts the setting back before the next one begins.
        LogSettingScope scope;
        WriteLogSetting(false, 0);
        // The timeout is the default, spelled out because the environment comes after it. The
        // variable ends at the first equals sign: KELVANE_VMIX gets the value "held=capture".
        HostRun run = RunHostTool({ "diagnose", "--dll", VirtualDllPath() }, 120000,
                                  { std::string("KELVANE_VMIX=held=") + c.held });
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(ReportValue(run.output, "init ").find("in use by Windows audio"), std::string::npos)
            << run.output;
        const std::string devices = Section(run.output, "Audio devices as the driver saw them");
        // The text before the pin and the " (" after it fix the whole name, so a single held pin
        // cannot pass for both or the other way round.
        EXPECT_NE(devices.find(std::string("Held by Windows audio: ") + c.pin + " ("), std::string::npos)
            << devices;
    }
}

// diagnose --output, of the driver as hosts find it: the report goes to
// the file (replacing what it held), the console says where, and the
// report lists the drivers of both registry views, the driver registered
// here among those of this tool's view.
TEST(HostDiagnose, WritesTheReportToTheFileItNamesAndListsBothRegistryViews)
{
    LogSettingScope scope;
    // Declared before regsvr32 runs, so the registration is also removed when the ASSERT below
    // ends the test. Being declared after scope, it is destroyed first.
    RegistrationCleanup cleanup{ VirtualDllPath() };
    // /s keeps regsvr32 from showing a message box, which would hold the test until the timeout.
    // The regsvr32 of this program's bitness registers the driver in the view that is checked at
    // the end.
    HostRun reg = RunProgram(Regsvr32(), { "/s", VirtualDllPath() });
    ASSERT_EQ(reg.exitCode, 0) << reg.output;
    // The blanks in the name are deliberate: the path must survive quoting on the command line and
    // come back whole in the tool's message.
    const std::string path = TempWavPath("kelvane diagnose test.txt");
    {
        HANDLE stale = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(stale, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        // 12 bytes: ten characters of text and CR LF.
        WriteFile(stale, "stale text\r\n", 12, &written, nullptr);
        // The file was opened with no sharing, so the tool could not open it while this handle is
        // held.
        CloseHandle(stale);
    }

    // Names the driver by its registered name and not with --dll, so the tool has to find it
    // through the registry.
    HostRun run = RunHostTool({ "diagnose", "Kelvane Pro ASIO Driver", "--output", path });
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Report written to " + path + "\n"), std::string::npos) << run.output;
    // With --output the report body goes to the file alone; the console must not repeat it.
    EXPECT_EQ(run.output.find("What the driver answers"), std::string::npos) << run.output;

    std::string report;
    {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        char buffer[16384];
        DWORD got = 0;
        // At the end of the file ReadFile succeeds with got at 0, so both conditions are needed.
        // The bytes are appended unchanged, which keeps CR LF visible to the checks below.
        while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
            report.append(buffer, got);
        CloseHandle(file);
    }
    DeleteFileA(path.c_str());
    EXPECT_EQ(report.rfind("Kelvane Pro ASIO diagnostic report, ", 0), 0u) << report;
    EXPECT_EQ(report.find("stale text"), std::string::npos);
    // Text for any editor: every line ends in CR LF.
    EXPECT_EQ(report.find("\n"), report.find("\r\n") + 1) << report;
    EXPECT_NE(report.find("Driver             Kelvane Pro ASIO Driver\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("init            succeeded: \"ASIO OK\""), std::string::npos) << report;
    EXPECT_NE(report.find(": the mixer\r\n"), std::string::npos) << report;
    for (int bits : { 32, 64 }) {
        SCOPED_TRACE(bits);
        const std::string view = "in the " + std::to_string(bits) + "-bit registry view";
        const size_t at = report.find(view);
        EXPECT_NE(at, std::string::npos) << report;
        // Just this program's own view is known to hold the driver, since it was registered there
        // above; for the other view the heading is enough.
        if (bits == kBits && at != std::string::npos) {
            // Cuts from the view's heading to the next empty line, so a driver listed under the
            // other view cannot satisfy the checks. If no empty line follows, the length is
            // clipped at the end of the report.
            const std::string own = report.substr(at, report.find("\r\n\r\n", at) - at);
            EXPECT_NE(own.find("  Kelvane Pro ASIO Driver\r\n"), std::string::npos) << own;
            EXPECT_NE(own.find("loads        yes: \"Kelvane Pro ASIO\", version 1"),
                      std::string::npos)
                << own;
        }
    }
}

} // namespace
