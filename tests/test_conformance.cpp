// The conformance cases against the virtual mixer: on the stacks the mixer
// models each case passes (or is skipped where the stack has nothing for
// it), a stack without the mixer skips every case, and a stack that breaks
// a case's rule fails that case with what it answered.
#include <gtest/gtest.h>

#include "conformance/ConformanceCases.h"
#include "vmix/VirtualMixer.h"

#include <map>
#include <string>

namespace {

struct StackCase {
    const char* name;
    const char* settings;  // KELVANE_VMIX
    bool unplugged;
    // Each case's expected result; cases not named pass.
    std::map<std::string, CaseResult> expected;
};

class ConformanceTest : public ::testing::TestWithParam<StackCase> {
protected:
    void SetUp() override { VirtualMixer().Reset(); }
    void TearDown() override { VirtualMixer().Reset(); }
};

TEST_P(ConformanceTest, EachCaseEndsAsTheStackDeserves)
{
    const StackCase& c = GetParam();
    VirtualMixer().Configure(c.settings);
    if (c.unplugged)
        VirtualMixer().Unplug();
    const std::vector<CaseOutcome> outcomes = RunConformance(stdout);
    ASSERT_EQ(outcomes.size(), 9u);
    for (const CaseOutcome& o : outcomes) {
        const auto found = c.expected.find(o.name);
        const CaseResult want = found == c.expected.end() ? CaseResult::Passed : found->second;
        EXPECT_EQ(CaseResultName(o.result), std::string(CaseResultName(want)))
            << o.name << ": " << o.detail;
    }
    // A request the device never ended still has its memory, untouched, when
    // the device ends it at last; then nothing of the device is left open or
    // running.
    EXPECT_EQ(VirtualMixer().FinishHeldRequests(), 0u) << "memory freed under a request the device held";
    EXPECT_EQ(VirtualMixer().HeldRequests(), 0u);
    const vmix::Counters counters = VirtualMixer().GetCounters();
    EXPECT_EQ(counters.runningPins, 0u);
    EXPECT_EQ(counters.openPins, 0u);
    EXPECT_EQ(counters.openFilters, 0u);
    EXPECT_EQ(counters.outstandingRequests, 0u);
    EXPECT_EQ(counters.registeredEvents, 0u);
}

const std::map<std::string, CaseResult> kAllSkipped = {
    { "enumeration", CaseResult::Skipped },
    { "match", CaseResult::Skipped },
    { "ranges", CaseResult::Skipped },
    { "open", CaseResult::Skipped },
    { "grant", CaseResult::Skipped },
    { "state changes", CaseResult::Skipped },
    { "position", CaseResult::Skipped },
    { "stop with requests pending", CaseResult::Skipped },
    { "second open while one is held", CaseResult::Skipped },
};

INSTANTIATE_TEST_SUITE_P(
    Stacks, ConformanceTest,
    ::testing::Values(
        StackCase{ "Default", "", false, {} },
        StackCase{ "LoopedRender", "render=looped", false, {} },
        StackCase{ "StandardCapture", "capture=standard,render=standard", false,
                   { { "grant", CaseResult::Skipped }, { "position", CaseResult::Skipped } } },
        StackCase{ "OlderStack", "stack=standard", false, {} },
        StackCase{ "NoMixer", "", true, kAllSkipped },
        // Windows audio holds the capture pin: the open fails saying what to
        // do, and the cases that need the pins are skipped.
        StackCase{ "HeldByWindowsAudio", "held=capture", false,
                   { { "open", CaseResult::Failed },
                     { "grant", CaseResult::Skipped },
                     { "state changes", CaseResult::Skipped },
                     { "position", CaseResult::Skipped },
                     { "stop with requests pending", CaseResult::Skipped },
                     { "second open while one is held", CaseResult::Skipped } } },
        // A device whose clock stops at once: its position never moves.
        StackCase{ "StoppedClock", "render=looped,stop=0:0", false,
                   { { "position", CaseResult::Failed } } },
        // A device that never completes a state change out of RUN: the
        // cases that run the pins cannot follow.
        StackCase{ "StopNeverEnds", "holdstop=on", false,
                   { { "state changes", CaseResult::Failed },
                     { "position", CaseResult::Skipped },
                     { "stop with requests pending", CaseResult::Skipped },
                     { "second open while one is held", CaseResult::Skipped } } },
        // A capture pin that refuses every format: the open fails with what
        // the driver would tell, and the cases that need the pins are skipped.
        StackCase{ "RefusingStack", "channels=1", false,
                   { { "ranges", CaseResult::Failed },
                     { "open", CaseResult::Failed },
                     { "grant", CaseResult::Skipped },
                     { "state changes", CaseResult::Skipped },
                     { "position", CaseResult::Skipped },
                     { "stop with requests pending", CaseResult::Skipped },
                     { "second open while one is held", CaseResult::Skipped } } }),
    [](const ::testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });

} // namespace
