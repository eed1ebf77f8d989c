// The diagnostic log as a user meets it: the per-user setting switches it on
// for the virtual-mixer build of the DLL, driven through IASIO; the lines it
// writes for a failed and a successful init, a run, a counted loss and a
// device that stops, and none with the setting off.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ks/TraceFile.h"
#include "tests/TestSupport.h"
#include "tests/test_stream_host.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;

namespace {

// The key lies under HKEY_CURRENT_USER, so the tests change the setting of the user who runs them;
// LogSetting puts it back.
const char kKey[] = "SOFTWARE\\Ostrel\\Kelvane Pro ASIO\\1.00";
const char kValue[] = "Diagnostic Log";

// The "Diagnostic Log" setting for one test, put back as it was after it.
class LogSetting {
public:
    // Remembers the present value. When the query fails m_present stays false, and the destructor
    // then removes whatever the test wrote.
    LogSetting()
    {
        DWORD size = sizeof(m_saved), type = 0;
        m_present = RegGetValueA(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_ANY, &type, &m_saved,
                                 &size) == ERROR_SUCCESS;
    }
    // Runs as a fixture member's destructor, so the setting is also restored after a failed ASSERT
    // has ended the test early.
    ~LogSetting()
    {
        if (m_present)
            Set(m_saved);
        else
            Remove();
    }
    // Static, because tests switch the setting in mid-test while the fixture's object keeps the
    // original value.
    static void Set(DWORD value)
    {
        HKEY key = nullptr;
        // Opens the key or creates it, so this works for a user who has never had the setting.
        if (RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            RegSetValueExA(key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof(value));
            RegCloseKey(key);
        }
    }
    static void Remove()
    {
        HKEY key = nullptr;
        // Opens without creating: where the key is absent there is nothing to delete and none is
        // left behind.
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, kValue);
            RegCloseKey(key);
        }
    }

private:
    bool m_present = false;
    // Means something only when m_present is true.
    DWORD m_saved = 0;
};

// A file that cannot be opened reads as empty text, so a log not yet written simply counts as no
// lines.
std::string ReadText(const std::string& path)
{
    std::string text;
    // Binary mode keeps the \r\n pairs, which OwnLines splits on; text mode would turn them into
    // \n.
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buffer[8192];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0)
        text.append(buffer, got);
    fclose(f);
    return text;
}

std::string LogFolder()
{
    // Zeroed, so a failed folder lookup leaves an empty string rather than stray bytes.
    char base[MAX_PATH] = {};
    SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base);
    return std::string(base) + "\\" + kLogFolder + "\\";
}

// The log lines of this process, in both files, in order.
std::vector<std::string> OwnLines()
{
    // The old file comes first, so lines stay in the order written even when the log has moved on
    // to a new file.
    const std::string text =
        ReadText(LogFolder() + kLogOldFileName) + ReadText(LogFolder() + kLogFileName);
    // The process id is enclosed by its delimiters, so process 12 does not pick up the lines of
    // process 123. Lines of other processes and earlier runs in the same files drop out this way.
    const std::string tag =
        kTraceIdsOpen + std::to_string(GetCurrentProcessId()) + kTraceIdsSeparator;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        // A last line without \r\n runs to the end of the text; the step of 2 below then puts `at`
        // past the end and the loop stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find(tag) != std::string::npos)
            lines.push_back(line);
        at = end + 2;
    }
    return lines;
}

// The lines written since `from` lines of this process were there.
std::vector<std::string> Since(size_t from)
{
    std::vector<std::string> lines = OwnLines();
    // Guards the iterator arithmetic: with `from` at or past the end there is nothing new, and the
    // result is empty.
    return from < lines.size() ? std::vector<std::string>(lines.begin() + from, lines.end())
                               : std::vector<std::string>();
}

// Counts lines, not occurrences: a line holding the piece twice adds 1.
size_t Count(const std::vector<std::string>& lines, const std::string& piece)
{
    size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(piece) != std::string::npos;
    return n;
}

// Used for failure messages, so a failed check shows the log it was made on.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// Loads the virtual-mixer DLL, takes the mixer from it and notes how many log lines this process
// already has, so a test judges just its own.
class DiagnosticLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(m_module.get(), nullptr);
        // The mixer is fetched through the DLL's export, so the tests steer the very instance the
        // driver in that DLL works against.
        auto get = reinterpret_cast<PFN_KELVANE_VIRTUAL_MIXER>(
            reinterpret_cast<void*>(m_module.proc("KelvaneVirtualMixer")));
        ASSERT_NE(get, nullptr);
        m_mixer = get();
        m_mixer->Reset();
        // Baseline for Since, for tests that run a single session.
        m_from = OwnLines().size();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT in SetUp, when m_mixer may still be null.
        if (m_mixer)
            m_mixer->Reset();
    }

    // init, a short run of `host` (when init succeeds) and the release.
    void Session(CRecordingHost* host, long switches = 40)
    {
        // The log is read after this returns, because the last lines, \"driver released\" and
        // \"diagnostic log off\", come with the release.
        IASIO* driver = CreateDriver(m_module);
        ASSERT_NE(driver, nullptr);
        // Without a host the session is init and release alone, which suits the tests where init
        // has to fail.
        if (driver->init(nullptr) == ASIOTrue && host) {
            ASSERT_EQ(host->CreateBuffers(driver, 256), ASE_OK);
            ASSERT_EQ(driver->start(), ASE_OK);
            // An EXPECT, so that stop and disposeBuffers still run when the switches do not arrive
            // within ten seconds.
            EXPECT_TRUE(host->WaitSwitches(switches, 10000));
            driver->stop();
            driver->disposeBuffers();
        }
        EXPECT_EQ(driver->Release(), 0u);
    }

    // Declared before m_module, so the setting is saved before the DLL loads and restored after it
    // has been unloaded.
    LogSetting m_setting;
    Module m_module{ VirtualDllPath() };
    IVirtualMixer* m_mixer = nullptr;
    size_t m_from = 0;
};

// The DLL stays loaded across the three cases, so the driver has to look at the setting anew for a
// session and not once at load.
TEST_F(DiagnosticLog, IsWrittenOnlyWhileSwitchedOn)
{
    const struct {
        const char* name;
        int value; // -1: no value
        bool written;
    } cases[] = { { "no value", -1, false }, { "value 0", 0, false }, { "value 1", 1, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value < 0)
            LogSetting::Remove();
        else
            LogSetting::Set(DWORD(c.value));
        // Taken per case, so lines of an earlier case do not count against this one.
        const size_t from = OwnLines().size();
        CRecordingHost host({ 0, 1 }, { 0, 1 });
        Session(&host, 20);
        const std::vector<std::string> lines = Since(from);
        if (c.written) {
            EXPECT_EQ(Count(lines, "driver: diagnostic log on (level 5)"), 1u) << Joined(lines);
            EXPECT_EQ(Count(lines, "driver: diagnostic log off"), 1u) << Joined(lines);
            // The entry and exit lines stay out at the user's level.
            EXPECT_EQ(Count(lines, " Enter"), 0u);
        } else {
            // Off means no line at all, not even a note that the log is off.
            EXPECT_TRUE(lines.empty()) << Joined(lines);
        }
    }
}

// Arranges three kinds of failure and checks that the log names the cause; expected pieces may
// appear in any order and more than once.
TEST_F(DiagnosticLog, TellsWhyInitFailed)
{
    LogSetting::Set(1);
    // The busy case shows how a Win32 error appears in the log: ERROR_BUSY is 170, or 0xAA, which
    // as an HRESULT reads 0x800700aa.
    const struct {
        const char* name;
        void (*arrange)(IVirtualMixer&);
        std::vector<std::string> expected;
    } cases[] = {
        { "no mixer",
          [](IVirtualMixer& mixer) {
              vmix::Topology topology = mixer.GetTopology();
              // Takes the first two interfaces out of a copy of the topology, which has no effect
              // until SetTopology hands it back. The other audio device stays, so the log can say
              // why that one was passed over.
              topology.interfaces.erase(topology.interfaces.begin(), topology.interfaces.begin() + 2);
              mixer.SetTopology(topology);
          },
          { "audio device: capture filter \"USB Audio Device\"",
            "not the mixer (its path does not carry usb#vid_",
            "found 0 capture and 0 render filters of the mixer",
            "init failed: Kelvane Pro not found among the audio devices" } },
        { "formats refused",
          [](IVirtualMixer& mixer) { mixer.SetCreatePolicy({ vmix::CreateRule::RefuseAll, 0, 0 }); },
          { "audio device: capture filter \"Kelvane Pro Input\"",
            "capture format: 14 channels, 48000 Hz, 24 of 32 bits, extensible, mask SPEAKER_ALL: "
            "refused, 0x80070491",
            "capture format: 2 channels, 48000 Hz, 24 of 32 bits, extensible, mask "
            "KSAUDIO_SPEAKER_STEREO: refused, 0x80070491",
            // Plain PCM with 32-bit samples is not in the mixer's 24-bit ranges.
            "capture format: 2 channels, 48000 Hz, 32 of 32 bits, plain PCM: no pin lists this format",
            "init failed: Kelvane Pro found, but its recording (capture) pin refused every format" } },
        { "mixer busy",
          [](IVirtualMixer& mixer) { mixer.SetCreatePolicy({ vmix::CreateRule::FailWith, 0, ERROR_BUSY }); },
          { "capture format: 14 channels, 48000 Hz, 24 of 32 bits, extensible, mask SPEAKER_ALL: "
            "refused, 0x800700aa (in use)",
            "init failed: Kelvane Pro is in use by another program" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_mixer->Reset();
        c.arrange(*m_mixer);
        const size_t from = OwnLines().size();
        // No host is passed, as init is expected to fail; the count of \"init succeeded\" below
        // checks that it did.
        Session(nullptr);
        const std::vector<std::string> lines = Since(from);
        for (const std::string& piece : c.expected)
            EXPECT_GE(Count(lines, piece), 1u) << piece << "\n" << Joined(lines);
        EXPECT_EQ(Count(lines, "init succeeded"), 0u);
    }
    // Every format is tried on a refusing device: 11 masks and plain PCM at
    // 14 channels, then 2 channels extensible and plain.
    m_mixer->Reset();
    m_mixer->SetCreatePolicy({ vmix::CreateRule::RefuseAll, 0, 0 });
    const size_t from = OwnLines().size();
    Session(nullptr);
    const std::vector<std::string> lines = Since(from);
    // 11 masks and one plain format make 12.
    EXPECT_EQ(Count(lines, "driver: capture format: 14 channels"), 12u) << Joined(lines);
    // Counts log lines, not attempts on a pin: the plain 2-channel format is logged as listed by
    // no pin, and that line counts too.
    EXPECT_EQ(Count(lines, "driver: capture format: 2 channels"), 2u) << Joined(lines);
}

TEST_F(DiagnosticLog, FollowsASuccessfulInitAndARunWithALoss)
{
    LogSetting::Set(1);
    CRecordingHost host({ 0, 1 }, { 0, 1 });
    host.timeInfo = false;
    host.slowSwitch = 20; // a host that holds the stream thread well past the device's buffering
    host.slowMs = 300;
    Session(&host, 60);
    // Read after the session has released the driver, so the closing lines are there as well.
    const std::vector<std::string> lines = Since(m_from);
    const std::string all = Joined(lines);
    const char* const expected[] = {
        "driver: diagnostic log on (level 5)",
        "driver: init: Kelvane Pro ASIO version 1 (",
        "driver: looking for the mixer",
        "driver: audio device: capture filter \"Kelvane Pro Input\" \\\\?\\usb#vid_",
        ": the mixer",
        "driver: audio device: render filter \"USB Audio Device\"",
        "ks: Successfully instantiated Capture Pin.",
        "driver: capture format: 14 channels, 48000 Hz, 24 of 32 bits, extensible, mask "
        "SPEAKER_ALL: accepted",
        "driver: render format: 2 channels, 48000 Hz, 24 of 32 bits, extensible, mask "
        "KSAUDIO_SPEAKER_STEREO: accepted",
        "driver: init succeeded: 14 inputs, 2 outputs at 48000 Hz",
        "driver: createBuffers: 4 channels asked for (14 input slots, 2 output slots), buffer "
        "size 256; host does not take time info, takes reset requests",
        "driver: start: running, buffer size 256",
        "stream: loss of ",
        "driver: stop: after ",
        "driver: driver released",
        "driver: diagnostic log off",
    };
    // In this order.
    size_t at = 0;
    // The position is not moved on after a match, so two neighbouring pieces may sit on one line,
    // as the capture filter's path and \": the mixer\" can. Once a piece is missing the position
    // stays at the end and the later ones fail too, so the first message is the one to read.
    for (const char* piece : expected) {
        while (at < lines.size() && lines[at].find(piece) == std::string::npos)
            ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << piece << "\n" << all;
    }
    // The loss: its size and where in the stream it was counted. A busy
    // machine may add losses of its own; the host's is the long one.
    size_t slow = 0;
    for (const std::string& line : lines)
        if (line.find("stream: loss of ") != std::string::npos) {
            unsigned long frames = 0;
            unsigned long long position = 0;
            // Two conversions mean that both the frame count and the position were read.
            ASSERT_EQ(sscanf(line.c_str() + line.find("loss of "),
                             "loss of %lu frames at position %llu (buffer switch late)", &frames,
                             &position),
                      2)
                << line;
            // Input is given up by whole halves; the render side counts the
            // frames the device played without fresh output, however few.
            if (line.find("input halves skipped") != std::string::npos) {
                // 256 is the buffer size of this run, so skipped input amounts to at least one
                // whole half.
                EXPECT_GE(frames, 256u) << line;
            }
            // 200 ms at 48 frames per ms is 9600 frames. The host sleeps 300 ms, or 14400 frames,
            // and the difference leaves room for what the device buffers.
            if (frames >= 200u * 48) {
                ++slow;
                // Switch 20 lies near frame 20 x 256 = 5120; the bound of 4096 leaves four
                // switches of slack.
                EXPECT_GE(position, 16u * 256) << line; // where the slow switch was
            }
        }
    // At least one, since the input and the render side may both report the same long pause.
    EXPECT_GE(slow, 1u) << all;
}

TEST_F(DiagnosticLog, TellsOfADeviceThatStopsAndTheResetRequest)
{
    LogSetting::Set(1);
    IASIO* driver = CreateDriver(m_module);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    CRecordingHost host({ 0 }, { 0 });
    ASSERT_EQ(host.CreateBuffers(driver, 256), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    // Lets the stream get going first, so the fault hits a run in progress and not the start.
    ASSERT_TRUE(host.WaitSwitches(10, 10000));
    vmix::StreamFaults faults;
    faults.stopDelivering = true;
    m_mixer->SetStreamFaults(faults);
    // Has to come before stop: the request is sent while the run is being watched, and its log
    // line is checked below.
    EXPECT_TRUE(host.WaitResets(1, 10000));
    driver->stop();
    // Released without disposeBuffers, so the release itself has to cope with buffers that still
    // exist and still return 0.
    EXPECT_EQ(driver->Release(), 0u);
    const std::vector<std::string> lines = Since(m_from);
    // Exactly one line each for the end of the run and for the request, so neither may be repeated
    // while the device stays silent.
    EXPECT_EQ(Count(lines, "stream: the device stopped delivering: the run ended at position "), 1u)
        << Joined(lines);
    EXPECT_EQ(Count(lines, "stream: reset request sent to the host at position "), 1u)
        << Joined(lines);
}

} // namespace
