// Hosts that misuse the driver and devices that misbehave, through the
// virtual-mixer build of the DLL: the cases the fuzzer found, one mixer
// wanted by two driver objects, a device that reports absurd counts, and a
// long life of opens and runs that must leave nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "tests/TestSupport.h"
#include "tests/VirtualMixerDllTest.h"
#include "tests/fuzz_support.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;
using namespace kelvane_fuzz;

namespace {

class Misuse : public VirtualMixerDllTest {
protected:
    // A driver that has run init (answering `expect`).
    IASIO* Open(ASIOBool expect = ASIOTrue)
    {
        IASIO* driver = CreateDriver(m_module);
        EXPECT_NE(driver, nullptr);
        if (driver) {
            EXPECT_EQ(driver->init(nullptr), expect);
        }
        return driver;
    }


};

ASIOBufferInfo g_stereo[] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};

bool WaitSwitches(const CCheckingHost& host, long n, DWORD timeoutMs)
{
    const DWORD t0 = GetTickCount();
    while (host.switches.load() < n) {
        if (GetTickCount() - t0 > timeoutMs)
            return false;
        Sleep(5);
    }
    return true;
}

// One mixer, two driver objects: the second is told the mixer is in use,
// holds nothing of it, leaves the first's run alone, and opens once the
// first has gone (through its own next init, or a fresh object).
TEST_F(Misuse, SecondDriverIsToldTheMixerIsInUseAndOpensOnceTheFirstIsGone)
{
    CCheckingHost host;
    ASIOCallbacks callbacks = CCheckingHost::Callbacks(true, true, true);
    IASIO* first = Open();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->createBuffers(g_stereo, 4, 256, &callbacks), ASE_OK);
    host.infos.assign(g_stereo, g_stereo + 4);
    host.bufferSize = 256;
    host.switchesAllowed = true;
    ASSERT_EQ(first->start(), ASE_OK);
    ASSERT_TRUE(WaitSwitches(host, 4, 5000));
    const vmix::Counters during = m_mixer->GetCounters();

    IASIO* second = Open(ASIOFalse);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(Message(second).find("in use"), std::string::npos) << Message(second);
    long in = -1, out = -1;
    EXPECT_EQ(second->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
    // Nothing of the mixer is held by the refused object.
    const vmix::Counters refused = m_mixer->GetCounters();
    EXPECT_EQ(refused.openPins, during.openPins);
    EXPECT_EQ(refused.openFilters, during.openFilters);
    // The first run goes on.
    const long before = host.switches.load();
    EXPECT_TRUE(WaitSwitches(host, before + 8, 5000));
    EXPECT_EQ(m_mixer->GetCounters().runningPins, 2u);

    EXPECT_EQ(first->stop(), ASE_OK);
    host.switchesAllowed = false;
    EXPECT_EQ(first->Release(), 0u);
    host.infos.clear();
    EXPECT_EQ(host.violations.load(), 0) << host.violation;

    // The refused object's next init finds the mixer free.
    EXPECT_EQ(second->init(nullptr), ASIOTrue);
    EXPECT_EQ(Message(second), "ASIO OK");
    EXPECT_EQ(second->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 14);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(m_mixer->GetCounters().openPins, 0u);
}

// Device counts are not trusted: a filter that reports more pin factories
// than any audio device has is not used, and the search ends after a
// bounded number of requests instead of one per reported factory.
TEST_F(Misuse, AbsurdPinCountsEndTheSearchAtOnce)
{
    const ULONG counts[] = {0xFFFFFFFF, 0x80000000, 257};
    for (ULONG count : counts) {
        SCOPED_TRACE(count);
        m_mixer->Reset();
        vmix::Topology t = m_mixer->GetTopology();
        t.interfaces[vmix::kMixerCapture].filter.reportedPins = count;
        m_mixer->SetTopology(t);
        IASIO* driver = Open(ASIOFalse);
        ASSERT_NE(driver, nullptr);
        EXPECT_FALSE(Message(driver).empty());
        EXPECT_LT(m_mixer->RequestCount(vmix::Request::Property), 5000u);
        EXPECT_EQ(driver->Release(), 0u);
    }
    // A count within reason is walked: the factories past the real ones
    // answer nothing and are skipped.
    m_mixer->Reset();
    vmix::Topology t = m_mixer->GetTopology();
    t.interfaces[vmix::kMixerCapture].filter.reportedPins = 256;
    m_mixer->SetTopology(t);
    IASIO* driver = Open(ASIOTrue);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->Release(), 0u);
}

// Buffer sizes no process can hold: the driver answers ASE_NoMemory and
// keeps nothing (found by the fuzzer: 0x1FFFFFFF frames made the array
// allocation throw through createBuffers and ended the host).
TEST_F(Misuse, ImpossibleBufferSizesAnswerNoMemory)
{
    if (sizeof(void*) == 8)
        GTEST_SKIP() << "a 64-bit process can hold these sizes";
    IASIO* driver = Open();
    ASSERT_NE(driver, nullptr);
    ASIOCallbacks callbacks = CCheckingHost::Callbacks(true, true, true);
    CCheckingHost host;
    const long sizes[] = {0x0FFFFFFF, 0x10000000, 0x1FFFFFFF, 0x20000000, 0x7FFFFFFF};
    for (long size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(driver->createBuffers(g_stereo, 4, size, &callbacks), ASE_NoMemory);
        EXPECT_EQ(driver->start(), ASE_NotPresent);
    }
    // The driver still works.
    EXPECT_EQ(driver->createBuffers(g_stereo, 4, 256, &callbacks), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
}

// Long life: whole host sessions (create, init, createBuffers, start, stop,
// disposeBuffers, Release) and start/stop within one buffer set leave the
// process's handles, threads and heap and the mixer's handles and requests
// where they started. KELVANE_LONG_CYCLES sets the cycles (make fuzz: 1000).
TEST_F(Misuse, LongLifeLeavesNothingBehind)
{
    const char* env = getenv("KELVANE_LONG_CYCLES");
    const int cycles = env ? atoi(env) : 100;
    ASIOCallbacks callbacks = CCheckingHost::Callbacks(true, true, true);
    CCheckingHost host;
    host.bufferSize = 256;
    auto session = [&] {
        IASIO* driver = CreateDriver(m_module);
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASSERT_EQ(driver->createBuffers(g_stereo, 4, 256, &callbacks), ASE_OK);
        // The host touches the halves this buffer set gave.
        host.infos.assign(g_stereo, g_stereo + 4);
        host.switchesAllowed = true;
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_EQ(driver->stop(), ASE_OK);
        host.switchesAllowed = false;
        ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
        host.infos.clear();
        ASSERT_EQ(driver->Release(), 0u);
    };
    // The first sessions fill caches of the system's own (COM, registry).
    for (int i = 0; i < 20; ++i)
        session();
    SettleThreads(0, 200);
    const ProcessUse before = MeasureProcess(true);
    for (int i = 0; i < cycles && !HasFatalFailure(); ++i)
        session();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(SettleThreads(before.threads, 5000), before.threads);
    ProcessUse after = MeasureProcess(true);
    EXPECT_LE(after.freeHandle, before.freeHandle + 8 * sizeof(HANDLE));
    // Every block a session allocates for its buffers or the device is
    // 1 KB or more: a leak shows far beyond this over the cycles.
    EXPECT_LE(after.heapBytes, before.heapBytes + 512 * 1024);
    EXPECT_EQ(MixerLeak(m_mixer->GetCounters()), nullptr);

    IASIO* driver = Open();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->createBuffers(g_stereo, 4, 256, &callbacks), ASE_OK);
    host.infos.assign(g_stereo, g_stereo + 4);
    const ProcessUse runsBefore = MeasureProcess(true);
    for (int i = 0; i < cycles; ++i) {
        host.switchesAllowed = true;
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_EQ(driver->stop(), ASE_OK);
        host.switchesAllowed = false;
    }
    EXPECT_EQ(SettleThreads(runsBefore.threads, 5000), runsBefore.threads);
    after = MeasureProcess(true);
    EXPECT_LE(after.freeHandle, runsBefore.freeHandle + 8 * sizeof(HANDLE));
    EXPECT_LE(after.heapBytes, runsBefore.heapBytes + 512 * 1024);
    const vmix::Counters c = m_mixer->GetCounters();
    EXPECT_EQ(c.outstandingRequests, 0u);
    EXPECT_EQ(c.registeredEvents, 0u);
    EXPECT_EQ(c.runningPins, 0u);
    EXPECT_EQ(driver->Release(), 0u);
    host.infos.clear();
    EXPECT_EQ(host.violations.load(), 0) << host.violation;
}

} // namespace
