// The field report: `kelvane-host probe` against the virtual-mixer build,
// each time with a stack of known settings, must state exactly those
// settings (position step, render read-ahead, grants for the sizes asked,
// instance count, which capture offset moves), so that the figures of a report from a real PC can be
// trusted and put into the virtual mixer. And the DLL's exported probe
// takes its caller's request as outside input.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/KelvaneProbe.h"
#include "tests/TestSupport.h"
#include "tests/test_host_support.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;

namespace {

// Builds a path in the user's temporary folder. GetTempPathA ends its result with a backslash, so
// the name is appended directly. If the call fails, the zeroed buffer leaves just the bare name,
// relative to the current folder.
std::string TempPath(const char* name)
{
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + name;
}

// Reads in binary mode, so line ends stay as they are on disk for the byte-for-byte comparison
// with the printed report. A file that can't be opened gives an empty string. Inside this
// namespace the name hides the Win32 ReadFile.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// One stack and what its report must say. The grants are the four default
// sizes (4096, 32768, 65536, 100000 bytes) as the capture pin (14 channels,
// 56 bytes a frame) and the render pin (8 bytes a frame) are granted them.
struct ProbeCase {
    // Part of both the report's file name and the generated test name, so it must be unique and
    // made of letters, digits or underscores, as GoogleTest requires.
    const char* name;
    const char* settings;  // KELVANE_VMIX
    const char* step;      // "capture S frames, render S frames"
    const char* readAhead;
    // With grant=128 a grant is the next multiple of both the frame and 128 bytes. For 56-byte
    // frames that is 896, so 4096 becomes 5 * 896 = 4480. For 8-byte frames it is 128, so 100000
    // becomes 782 * 128 = 100096. In the "up" and "down" cases both pins move to a multiple of
    // 4096 instead: 25 * 4096 = 102400 or 24 * 4096 = 98304.
    const char* captureGrants;
    const char* renderGrants;
    const char* instances;
    // The tool prints the keys in an order of its own, not that of the settings, and leaves out
    // render=looped, so this text can't be derived by copying the settings.
    const char* keys;
};

class FieldReport : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(FieldReport, StatesTheStacksSettingsExactly)
{
    const ProbeCase& c = GetParam();
    const std::string file = TempPath(("kelvane-probe-" + std::string(c.name) + ".txt").c_str());
    // A failed ASSERT below returns before the closing delete, so a report from an earlier run may
    // still be here. Left in place, it could pass for this run's file.
    DeleteFileA(file.c_str());
    const HostRun run = RunHostTool({ "probe", "--dll", VirtualDllPath(), "--output", file }, 120000,
                                    { std::string("KELVANE_VMIX=") + c.settings });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ReportValue(run.output, "position step:"), c.step) << run.output;
    EXPECT_EQ(ReportValue(run.output, "render read-ahead:"), c.readAhead);
    EXPECT_EQ(ReportValue(run.output, "capture grants:"), c.captureGrants);
    EXPECT_EQ(ReportValue(run.output, "render grants:"), c.renderGrants);
    EXPECT_EQ(ReportValue(run.output, "pin instances:"), c.instances);
    EXPECT_EQ(ReportValue(run.output, "virtual mixer keys:"), c.keys);
    // Every part of the report is there, and the file holds what was printed.
    for (const char* part : { "Audio filters", "The driver's device open",
                              "Hardware latency before a buffer is allocated",
                              "Looped buffer grants", "Looped streaming", "Summary" })
        EXPECT_NE(run.output.find(std::string("\n") + part), std::string::npos) << part;
    const std::string written = ReadFile(file);
    // An empty string is found in every text, so without this check a missing file would pass the
    // comparison below.
    EXPECT_FALSE(written.empty());
    EXPECT_NE(run.output.find(written), std::string::npos) << "the file is not the printed report";
    DeleteFileA(file.c_str());
}

// The three cases differ from one another in all five keys, so a figure the tool took from a
// constant instead of measuring would fail in at least two of them.
INSTANTIATE_TEST_SUITE_P(
    Stacks, FieldReport,
    ::testing::Values(
        // The documented stack, both pins looped as the class driver offers
        // them: service-interval steps, a 96-frame FIFO, one instance, whole
        // frames filling multiples of 128 bytes.
        ProbeCase{ "Default", "", "capture 48 frames, render 48 frames", "96 frames (median)",
                   "4096 -> 4480, 32768 -> 33152, 65536 -> 66304, 100000 -> 100352",
                   "4096 -> 4096, 32768 -> 32768, 65536 -> 65536, 100000 -> 100096",
                   "capture 1, render 1", "step=48,fifo=96,instances=1,capturepos=documented,grant=128" },
        ProbeCase{ "FineSteps", "render=looped,step=8,fifo=48,grant=up,instances=2,capturepos=lagging",
                   "capture 8 frames, render 8 frames", "48 frames (median)",
                   "4096 -> 4096, 32768 -> 32768, 65536 -> 65536, 100000 -> 102400",
                   "4096 -> 4096, 32768 -> 32768, 65536 -> 65536, 100000 -> 102400",
                   "capture 2, render 2", "step=8,fifo=48,instances=2,capturepos=lagging,grant=up" },
        ProbeCase{ "CoarseSteps", "render=looped,step=96,fifo=144,grant=down,instances=3,capturepos=still",
                   "capture 96 frames, render 96 frames", "144 frames (median)",
                   "4096 -> 4096, 32768 -> 32768, 65536 -> 65536, 100000 -> 98304",
                   "4096 -> 4096, 32768 -> 32768, 65536 -> 65536, 100000 -> 98304",
                   "capture 3, render 3", "step=96,fifo=144,instances=3,capturepos=still,grant=down" }),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// --- the exported entry point -------------------------------------------------

struct Collected {
    std::string text;
    // Counts empty pieces too, which the text alone would not reveal.
    ULONG calls = 0;
    // Goes false at the first piece that does not end in a newline and stays false. It is also
    // true when nothing was written, so a test needs the call count beside it.
    bool wholeLines = true;
};

// The text is taken by its length, with no terminator assumed.
void WINAPI Collect(void* context, const char* text, ULONG length)
{
    auto* c = static_cast<Collected*>(context);
    ++c->calls;
    c->text.append(text, length);
    // The length is tested first because 0 - 1 wraps round in an unsigned ULONG and would index
    // far outside the text.
    if (length == 0 || text[length - 1] != '\n')
        c->wholeLines = false;
}

class ProbeExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(m_module.get(), nullptr);
        m_probe = reinterpret_cast<PFN_KELVANE_PROBE>(
            reinterpret_cast<void*>(m_module.proc("KelvaneProbe")));
        ASSERT_NE(m_probe, nullptr);
        auto getMixer = reinterpret_cast<PFN_KELVANE_VIRTUAL_MIXER>(
            reinterpret_cast<void*>(m_module.proc("KelvaneVirtualMixer")));
        ASSERT_NE(getMixer, nullptr);
        m_mixer = getMixer();
        m_mixer->Reset();
    }
    void TearDown() override
    {
        // TearDown runs even when an ASSERT in SetUp failed, and then the pointer may still be
        // null.
        if (m_mixer)
            m_mixer->Reset();
    }

    // Built before SetUp and destroyed after TearDown, so the function and mixer pointers taken
    // from it are used only while this object exists.
    Module m_module{ VirtualDllPath() };
    PFN_KELVANE_PROBE m_probe = nullptr;
    IVirtualMixer* m_mixer = nullptr;
};

TEST_F(ProbeExport, RefusesARequestOutsideItsLimitsBeforeProbingAnything)
{
    // The bad size comes second, so checking just the first entry would not be enough.
    const ULONG zeroSize[] = { 4096, 0 };
    const ULONG hugeSize[] = { 16 * 1024 * 1024 + 1 };
    const ULONG manySizes[17] = { 4096 };
    struct Case {
        const char* what;
        KELVANE_PROBE_REQUEST request;
        bool noWrite;
        // A missing pointer answers E_POINTER; a value out of range answers E_INVALIDARG.
        HRESULT expected;
    };
    const ULONG size = sizeof(KELVANE_PROBE_REQUEST);
    // Values sit just past each limit: 60001 is one over a minute in milliseconds, and 15 and 4097
    // lie either side of 16 to 4096 frames. The last field is 1 to leave streaming out, so the
    // streaming case sets it to 0.
    const Case cases[] = {
        { "no write function", { size, 0, 0, 0, nullptr, 1 }, true, E_POINTER },
        { "a record smaller than its own", { size - 1, 0, 0, 0, nullptr, 1 }, false, E_INVALIDARG },
        { "a record of size 0", { 0, 0, 0, 0, nullptr, 1 }, false, E_INVALIDARG },
        { "streaming over a minute", { size, 60001, 0, 0, nullptr, 0 }, false, E_INVALIDARG },
        { "a buffer of 15 frames", { size, 0, 15, 0, nullptr, 1 }, false, E_INVALIDARG },
        { "a buffer of 4097 frames", { size, 0, 4097, 0, nullptr, 1 }, false, E_INVALIDARG },
        { "17 grant sizes", { size, 0, 0, 17, manySizes, 1 }, false, E_INVALIDARG },
        { "sizes counted but missing", { size, 0, 0, 1, nullptr, 1 }, false, E_POINTER },
        { "a grant size of 0", { size, 0, 0, 2, zeroSize, 1 }, false, E_INVALIDARG },
        { "a grant size over 16 MiB", { size, 0, 0, 1, hugeSize, 1 }, false, E_INVALIDARG },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Collected out;
        // The counter runs on from case to case, so each refusal is judged by the change and not
        // by the total.
        const ULONG before = m_mixer->GetCounters().filtersOpened;
        EXPECT_EQ(m_probe(&c.request, c.noWrite ? nullptr : Collect, &out), c.expected);
        EXPECT_EQ(out.calls, 0u) << "nothing is reported for a refused request";
        EXPECT_EQ(m_mixer->GetCounters().filtersOpened, before) << "nothing is probed";
    }
}

TEST_F(ProbeExport, ReportsInWholeLinesAndLeavesNothingOpen)
{
    const ULONG sizes[] = { 4096, 4000 };
    const KELVANE_PROBE_REQUEST request = { sizeof(request), 0, 0, 2, sizes, 1 };
    Collected out;
    ASSERT_EQ(m_probe(&request, Collect, &out), S_OK) << out.text;
    EXPECT_TRUE(out.wholeLines);
    // Makes the whole-lines check mean something, since it would also hold for no output.
    EXPECT_GT(out.calls, 10u);
    EXPECT_NE(out.text.find("capture: asked 4096 bytes: granted"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("capture: asked 4000 bytes: granted"), std::string::npos) << out.text;
    EXPECT_EQ(out.text.find("Looped streaming"), std::string::npos) << "asked without streaming";
    EXPECT_NE(out.text.find("\nSummary"), std::string::npos);
    const vmix::Counters counters = m_mixer->GetCounters();
    EXPECT_EQ(counters.openPins, 0u);
    EXPECT_EQ(counters.openFilters, 0u);
    EXPECT_EQ(counters.openDevInfoSets, 0u);
    EXPECT_EQ(counters.openRegKeys, 0u);
    EXPECT_EQ(counters.registeredEvents, 0u);
}

TEST_F(ProbeExport, WithoutTheMixerSaysSoAndAnswersSFalse)
{
    m_mixer->Unplug();
    const KELVANE_PROBE_REQUEST request = { sizeof(request), 0, 0, 0, nullptr, 1 };
    Collected out;
    // S_FALSE counts as success for SUCCEEDED, so the exact value is compared. The report is still
    // written.
    EXPECT_EQ(m_probe(&request, Collect, &out), S_FALSE);
    EXPECT_NE(out.text.find("none listed"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("the mixer is not among the audio devices"), std::string::npos);
    m_mixer->Replug();
}

TEST_F(ProbeExport, APinHeldByWindowsAudioIsShownTakenAndTheOpenSaysWhatToDo)
{
    m_mixer->Configure("held=capture");
    const KELVANE_PROBE_REQUEST request = { sizeof(request), 0, 0, 0, nullptr, 1 };
    Collected out;
    EXPECT_EQ(m_probe(&request, Collect, &out), S_FALSE);
    // The capture pin's listing, before any open of the probe's own.
    const size_t capture = out.text.find("name \"Capture\"");
    // Must stop here: searching from npos would make both searches below return npos and compare
    // equal.
    ASSERT_NE(capture, std::string::npos) << out.text;
    // Both searches start at the capture pin's name. Equal positions mean that the first instance
    // count after it is the one reading "possible 1, current 1", and not that of a later pin.
    EXPECT_EQ(out.text.find("KSPROPERTY_PIN_CINSTANCES: possible 1, current 1", capture),
              out.text.find("KSPROPERTY_PIN_CINSTANCES", capture))
        << out.text;
    EXPECT_NE(out.text.find("Windows audio holds a pin"), std::string::npos) << out.text;
}

} // namespace
