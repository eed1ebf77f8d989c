// The host model of the fuzzer: sequences of every IASIO operation (Release
// included, with controlPanel from a second thread and the any-time queries
// from a third), with edge-value arguments, in any order and state, each
// answer checked against the state the host has brought the driver into.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/TestSupport.h"
#include "tests/fuzz_case.h"

namespace kelvane_fuzz {

enum class Op : uint32_t {
    Init, GetDriverName, GetDriverVersion, GetErrorMessage, Start, Stop, GetChannels,
    GetLatencies, GetBufferSize, CanSampleRate, GetSampleRate, SetSampleRate, GetClockSources,
    SetClockSource, GetSamplePosition, GetChannelInfo, CreateBuffers, DisposeBuffers,
    ControlPanel, Future, OutputReady,
    Release,       // the host's last reference; the next step creates a new driver
    PanelThread,   // controlPanel from the second thread, not waited for
    Wait,          // the host lets the driver run a while
    Count
};

// One step of a sequence: the operation and the numbers its arguments are
// drawn from.
struct Step {
    Op op;
    uint32_t a, b, c;
};

std::vector<Step> MakeSequence(uint32_t seed, uint32_t index);

// The settings a sequence starts with, drawn from its seed.
struct SequenceSettings {
    DWORD modeless, autoOpen, preferred, metrics;
};
SequenceSettings SettingsOf(uint32_t seed, uint32_t index);

// The step as a call with its arguments, for the shortest sequence of a
// failure.
std::string DescribeStep(const Step& s);

// The figures a run reports.
struct HostFigures {
    unsigned long sequences = 0, calls = 0, queryCalls = 0, panelCalls = 0, startsRefused = 0;
    std::set<uint32_t> states;       // the host-side state bits seen
    std::set<uint64_t> transitions;  // (state, operation, answer)
};

// Starts and ends the host's threads once, so that the process's measures
// are taken with what a first run leaves in place.
void WarmUpHostRun(const kelvane_test::Module& module, HostFigures& figures);

// Runs one sequence (only the steps listed in `keep`, when given) and
// checks what it left behind.
bool RunHostSequence(const kelvane_test::Module& module, IVirtualMixer* mixer, uint32_t seed,
                     uint32_t index, const std::vector<size_t>* keep, HostFigures& figures,
                     const ProcessUse& baseline, Failure* failure);

} // namespace kelvane_fuzz
