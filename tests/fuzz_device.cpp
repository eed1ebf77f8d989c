/*
 * Runs one seeded init attempt of the driver against a mixer with mutated replies and judges how
 * it ends. RunDeviceAttempt arms the mixer's ReplyFuzz before the driver exists, collects the
 * mutation records after init, disarms the fuzz, and may then hand the driver to StreamBriefly.
 * Both report into the same CChecks, while the counts add up in the caller's DeviceFigures. Seed
 * and index alone fix the mutation seed, the drawn rate and the choice to stream, so a replay
 * repeats them.
 */
#include "tests/fuzz_device.h"

#include <cstdio>
#include <cstring>

namespace kelvane_fuzz {

using kelvane_test::CreateDriver;
using kelvane_test::Module;

// A new kind needs its name at the same position: a missing one leaves a null pointer at the end,
// not a compile error.
const char* const kMutationNames[static_cast<int>(vmix::Mutation::Count)] = {
    "size lies", "truncated", "extra bytes", "item Size", "item Count", "range FormatSize",
    "range fields", "contradicting range", "edge value", "random bytes", "failed request"};

namespace {

uint32_t AttemptSeed(uint32_t seed, uint32_t index) { return Mix32(seed ^ 0x5EED5EEDu, index); }
uint32_t AttemptPercent(uint32_t seed, uint32_t index)
{
    // The hash modulo 5 picks the rate: a hash of 13 gives index 3, so 20 percent.
    const uint32_t rates[] = {2, 5, 10, 20, 40};
    return rates[Mix32(seed, index ^ 0xC0FFEEu) % 5];
}

// A short run of a driver that init took: buffers for two inputs and both
// outputs, start, a few switches, and the buffers disposed of.
void StreamBriefly(IASIO* driver, DeviceFigures& figures, CChecks& checks)
{
    CCheckingHost host;
    std::vector<ASIOBufferInfo> req = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}},
                                       {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks callbacks = CCheckingHost::Callbacks(true, true, true);
    long r;
    {
        CCall call(kMainSlot, "createBuffers", kRunBound);
        r = driver->createBuffers(req.data(), 4, 256, &callbacks);
    }
    if (r == ASE_OK) {
        // Set before start, because switches may arrive before start has returned.
        host.infos = req;
        host.bufferSize = 256;
        host.switchesAllowed = true;
        {
            CCall call(kMainSlot, "start", kRunBound);
            r = driver->start();
        }
        if (r == ASE_OK) {
            ++figures.streamed;
            Sleep(30);
        }
        // No stop comes first: disposing of a running set has to end the stream by itself.
        // Switches stay allowed until the call is back.
        CCall call(kMainSlot, "disposeBuffers", kRunBound);
        driver->disposeBuffers();
        host.switchesAllowed = false;
    }
    if (host.violations.load())
        checks.Fail("consistency", "%s", host.violation);
}

} // namespace

bool RunDeviceAttempt(const Module& module, IVirtualMixer* mixer, uint32_t seed, uint32_t index,
                      const std::vector<ULONG>* only, DeviceFigures& figures,
                      const ProcessUse& baseline, Failure* failure,
                      std::vector<ULONG>* mutated)
{
    CChecks checks;
    ULONG total = 0;
    std::vector<vmix::MutationRecord> records;
    mixer->Reset();
    vmix::ReplyFuzz fuzz;
    fuzz.enable = true;
    fuzz.seed = AttemptSeed(seed, index);
    fuzz.percent = AttemptPercent(seed, index);
    if (only) {
        fuzz.only = *only;
        // An empty list is also what a plain run has in fuzz.only, so the zero rate is what makes
        // this replay run without mutations.
        if (fuzz.only.empty())
            fuzz.percent = 0;
    }
    mixer->SetReplyFuzz(fuzz);
    snprintf(g_context, sizeof(g_context), "device seed %lu attempt %lu", static_cast<unsigned long>(seed),
             static_cast<unsigned long>(index));
    IASIO* driver = CreateDriver(module);
    if (!driver) {
        checks.Fail("consistency", "the driver could not be created");
    } else {
        ASIOBool ok;
        {
            CCall call(kMainSlot, "init", kInitBound);
            ok = driver->init(nullptr);
        }
        ++figures.inits;
        char message[kAsioErrorMessageSize] = {};
        driver->getErrorMessage(message);
        long in = -1, out = -1;
        driver->getChannels(&in, &out);
        if (ok != ASIOTrue && ok != ASIOFalse)
            checks.Fail("consistency", "init answered %ld", ok);
        if (ok == ASIOFalse) {
            ++figures.refused;
            // Refusing a mutated device is a valid outcome, but it must be explained: an empty
            // text or the success text fails the attempt.
            if (!message[0] || strcmp(message, "ASIO OK") == 0)
                checks.Fail("consistency", "init failed with the message \"%s\"", message);
        } else if (!(in == 14 || in == 2) || out != 2) {
            checks.Fail("consistency", "init succeeded with %ld inputs and %ld outputs", in, out);
        }
        // Mutations stop here: what follows runs the device as it is.
        records = mixer->Mutations(&total);
        mixer->SetReplyFuzz(vmix::ReplyFuzz());
        // About one accepted attempt in eight goes on to stream.
        if (ok == ASIOTrue && Mix32(seed, index ^ 0x51u) % 8 == 0)
            StreamBriefly(driver, figures, checks);
        {
            CCall call(kMainSlot, "Release", kRunBound);
            driver->Release();
        }
    }
    ++figures.attempts;
    figures.mutations += total;
    for (const vmix::MutationRecord& m : records)
        ++figures.byKind[static_cast<int>(m.kind)];
    if (mutated) {
        mutated->clear();
        for (const vmix::MutationRecord& m : records)
            mutated->push_back(m.request);
    }
    // Comes after Release, since an open driver would still hold what is compared with the
    // baseline.
    CheckReleased(mixer, baseline, checks);
    if (checks.failed && failure)
        *failure = checks.failure;
    return !checks.failed;
}

} // namespace kelvane_fuzz
