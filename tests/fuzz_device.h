// The device attempts of the fuzzer: init attempts against a mixer whose
// replies to property requests are mutated at random, each reply buffer
// placed at the end of committed memory so that a read past it faults; no
// crash, no hang, no read past a reply, a message when init fails, nothing
// left open.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/TestSupport.h"
#include "tests/fuzz_case.h"

namespace kelvane_fuzz {

struct DeviceFigures {
    unsigned long attempts = 0, inits = 0, refused = 0, streamed = 0, mutations = 0;
    unsigned long byKind[static_cast<int>(vmix::Mutation::Count)] = {};
    ULONG guarded = 0;
};

// The names of the mutation kinds, in the order of vmix::Mutation.
extern const char* const kMutationNames[static_cast<int>(vmix::Mutation::Count)];

// One init attempt (and, now and then, a short run) against a fuzzed mixer:
// with `only`, just the requests listed are mutated. `mutated` receives the
// requests that were.
bool RunDeviceAttempt(const kelvane_test::Module& module, IVirtualMixer* mixer, uint32_t seed,
                      uint32_t index, const std::vector<ULONG>* only, DeviceFigures& figures,
                      const ProcessUse& baseline, Failure* failure, std::vector<ULONG>* mutated);

} // namespace kelvane_fuzz
