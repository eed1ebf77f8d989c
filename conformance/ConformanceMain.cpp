// kelvane-conformance: the device layer's cases against this PC's
// kernel-streaming stack, the first thing to run on a PC with the mixer.
// Exit code 0 when no case failed (skipped cases included), 1 otherwise.
#include "conformance/ConformanceCases.h"

#include <windows.h>

#include <cstdio>

int main()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("Kelvane Pro conformance (%d-bit): the driver's device layer against this PC's "
                "audio stack\n\n",
                static_cast<int>(sizeof(void*) * 8));
    try {
        bool failed = false;
        for (const CaseOutcome& o : RunConformance(stdout))
            failed = failed || o.result == CaseResult::Failed;
        return failed ? 1 : 0;
    } catch (...) {
        std::fprintf(stderr, "kelvane-conformance: unexpected failure (out of memory?)\n");
        return 1;
    }
}
