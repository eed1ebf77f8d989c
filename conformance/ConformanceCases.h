// The conformance cases: the device layer's steps that a real
// kernel-streaming stack must take for the driver to work, run in order
// against the stack linked into the program (the system's in the program a
// tester runs, the virtual mixer in the suite's own check of the cases).
// Each case passes, fails with what the stack answered, or is skipped with
// the reason; without the mixer every case is skipped.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

enum class CaseResult { Passed, Failed, Skipped };

struct CaseOutcome {
    const char* name;  // "enumeration", "match", ...
    CaseResult result;
    std::string detail;
};

// Runs every case, printing a line for each as it ends and the table of
// results at the end; answers the outcomes in order.
std::vector<CaseOutcome> RunConformance(FILE* out);

const char* CaseResultName(CaseResult result);  // "passed", "FAILED", "skipped"
