// Mixers that come and go, through the virtual-mixer build of the DLL: the
// mixer unplugged at each moment of a host's session, plugged back in, absent
// when the host starts, and a device whose stop or reset never completes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "tests/TestSupport.h"
#include "tests/VirtualMixerDllTest.h"
#include "tests/fuzz_support.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;
using namespace kelvane_fuzz;

namespace {

// A pin's state change or reset is waited for 3 s, then left to the device;
// stop waits 10 s for the stream thread before it would end it. stop and
// Release must each come back within that and generous slack.
constexpr DWORD kStuckBoundMs = 30000;

const char kUnpluggedText[] = "unplugged";

class ComeAndGo : public VirtualMixerDllTest {
protected:
    // Every channel's name, inputs first.
    static std::vector<std::string> ChannelNames(IASIO* driver)
    {
        std::vector<std::string> names;
        long in = 0, out = 0;
        if (driver->getChannels(&in, &out) != ASE_OK)
            return names;
        for (long k = 0; k < in + out; ++k) {
            ASIOChannelInfo info = {};
            info.channel = k < in ? k : k - in;
            info.isInput = k < in ? ASIOTrue : ASIOFalse;
            if (driver->getChannelInfo(&info) == ASE_OK)
                names.push_back(info.name);
        }
        return names;
    }

    // createBuffers for two inputs and two outputs, with the host following them.
    ASIOError Create(IASIO* driver)
    {
        m_infos = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        const ASIOError result = driver->createBuffers(m_infos.data(), 4, 256, &m_callbacks);
        if (result == ASE_OK)
            m_host.infos = m_infos;
        m_host.bufferSize = 256;
        return result;
    }

    bool WaitSwitches(long n, DWORD timeoutMs = 5000)
    {
        const DWORD t0 = GetTickCount();
        while (m_host.switches.load() < n) {
            if (GetTickCount() - t0 > timeoutMs)
                return false;
            Sleep(5);
        }
        return true;
    }

    bool WaitResets(long n, DWORD timeoutMs = 5000)
    {
        const DWORD t0 = GetTickCount();
        while (m_host.resets.load() < n) {
            if (GetTickCount() - t0 > timeoutMs)
                return false;
            Sleep(5);
        }
        return true;
    }

    // A fresh driver object on the plugged-in mixer: init finds it with the
    // given channel names, and it streams.
    void StreamsAfresh(const std::vector<std::string>& names)
    {
        IASIO* driver = CreateDriver(m_module);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->init(nullptr), ASIOTrue) << Message(driver);
        EXPECT_EQ(ChannelNames(driver), names);
        ASSERT_EQ(Create(driver), ASE_OK);
        m_host.switchesAllowed = true;
        const long before = m_host.switches.load();
        EXPECT_EQ(driver->start(), ASE_OK) << Message(driver);
        EXPECT_TRUE(WaitSwitches(before + 8));
        EXPECT_EQ(driver->stop(), ASE_OK);
        m_host.switchesAllowed = false;
        EXPECT_EQ(driver->Release(), 0u);
        m_host.infos.clear();
    }

    // The names of a driver on the default mixer.
    std::vector<std::string> DefaultNames()
    {
        IASIO* driver = CreateDriver(m_module);
        EXPECT_NE(driver, nullptr);
        if (!driver)
            return {};
        EXPECT_EQ(driver->init(nullptr), ASIOTrue);
        std::vector<std::string> names = ChannelNames(driver);
        EXPECT_EQ(names.size(), 16u);
        driver->Release();
        return names;
    }

    CCheckingHost m_host;
    ASIOCallbacks m_callbacks = CCheckingHost::Callbacks(true, true, true);
    std::vector<ASIOBufferInfo> m_infos;
};

enum class Moment { DuringInit, BeforeCreateBuffers, DuringStart, WhileRunning, DuringStop };

struct UnplugCase {
    const char* name;
    Moment moment;
    ULONG propertyShare;  // DuringInit: after this share (of 8) of init's property requests
};

// The mixer unplugged at each moment of a session: each call answers at
// once or within its bound, a failure says why, a host that takes reset
// requests is told when a run ends under it, Release gives back all of the
// mixer; plugged back in, a fresh driver object finds it with the same
// channel names and streams.
TEST_F(ComeAndGo, UnpluggedAtEachMomentOfASession)
{
    const std::vector<std::string> names = DefaultNames();
    m_mixer->Reset();
    IASIO* probe = CreateDriver(m_module);
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(probe->init(nullptr), ASIOTrue);
    const ULONG initProperties = m_mixer->RequestCount(vmix::Request::Property);
    probe->Release();
    ASSERT_GT(initProperties, 8u);

    const UnplugCase cases[] = {
        {"init, first request", Moment::DuringInit, 0},
        {"init, a quarter in", Moment::DuringInit, 2},
        {"init, half way", Moment::DuringInit, 4},
        {"init, near the end", Moment::DuringInit, 7},
        {"between init and createBuffers", Moment::BeforeCreateBuffers, 0},
        {"during start", Moment::DuringStart, 0},
        {"while running", Moment::WhileRunning, 0},
        {"during stop", Moment::DuringStop, 0},
    };
    for (const UnplugCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_mixer->Reset();
        m_host.switches = 0;
        m_host.resets = 0;
        IASIO* driver = CreateDriver(m_module);
        ASSERT_NE(driver, nullptr);

        if (c.moment == Moment::DuringInit) {
            vmix::ComeAndGo faults;
            faults.unplugAfterProperties = c.propertyShare == 0 ? 1 : initProperties * c.propertyShare / 8;
            m_mixer->SetComeAndGo(faults);
            if (driver->init(nullptr) == ASIOTrue) {
                // The search ended before the unplug could matter: the
                // first start says what happened, at once.
                ASSERT_EQ(Create(driver), ASE_OK);
                const ULONG reads = m_mixer->RequestCount(vmix::Request::Read);
                EXPECT_NE(driver->start(), ASE_OK);
                EXPECT_EQ(m_mixer->RequestCount(vmix::Request::Read), reads);
                EXPECT_NE(Message(driver).find(kUnpluggedText), std::string::npos) << Message(driver);
            } else {
                // Gone before the search found it, or while its pins were
                // being opened: never a refusal of the formats.
                const std::string message = Message(driver);
                EXPECT_TRUE(message.find("not found") != std::string::npos ||
                            message.find(kUnpluggedText) != std::string::npos)
                    << message;
                long in = -1, out = -1;
                EXPECT_EQ(driver->getChannels(&in, &out), ASE_OK);
                EXPECT_EQ(in + out, 0);
            }
        } else {
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
            if (c.moment == Moment::BeforeCreateBuffers)
                m_mixer->Unplug();
            if (c.moment == Moment::DuringStart) {
                vmix::TimedFault fault;
                fault.kind = vmix::TimedFaultKind::Unplug;
                m_mixer->AddTimedFault(fault);  // as the first pin runs, for good
            }
            if (c.moment == Moment::DuringStop) {
                vmix::ComeAndGo faults;
                faults.unplugOnStop = true;
                m_mixer->SetComeAndGo(faults);
            }
            ASSERT_EQ(Create(driver), ASE_OK);
            m_host.switchesAllowed = true;
            const ULONG reads = m_mixer->RequestCount(vmix::Request::Read);
            const ASIOError started = driver->start();
            if (c.moment == Moment::BeforeCreateBuffers || c.moment == Moment::DuringStart) {
                EXPECT_EQ(started, ASE_HWMalfunction);
                EXPECT_NE(Message(driver).find(kUnpluggedText), std::string::npos) << Message(driver);
                // Found at once: no stream was set up for a device that is gone.
                if (c.moment == Moment::BeforeCreateBuffers) {
                    EXPECT_EQ(m_mixer->RequestCount(vmix::Request::Read), reads);
                }
            } else {
                ASSERT_EQ(started, ASE_OK) << Message(driver);
                EXPECT_TRUE(WaitSwitches(8));
                if (c.moment == Moment::WhileRunning) {
                    m_mixer->Unplug();
                    EXPECT_TRUE(WaitResets(1)) << "the host was not told";
                }
                EXPECT_EQ(driver->stop(), ASE_OK);
                // A host that stops the driver itself is not asked to reset.
                EXPECT_EQ(m_host.resets.load(), c.moment == Moment::WhileRunning ? 1 : 0);
            }
            m_host.switchesAllowed = false;
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        }
        EXPECT_EQ(driver->Release(), 0u);
        m_host.infos.clear();
        const char* leak = MixerLeak(m_mixer->GetCounters());
        EXPECT_EQ(leak, nullptr) << leak;
        EXPECT_EQ(m_host.violations.load(), 0) << m_host.violation;

        // Plugged back in, for good.
        m_mixer->ClearTimedFaults();
        m_mixer->Replug();
        StreamsAfresh(names);
        EXPECT_EQ(m_host.violations.load(), 0) << m_host.violation;
        if (HasFatalFailure())
            return;
    }
}

// A run ended by an unplug, the mixer plugged back in: a host that reopens
// the driver after its reset request streams again with the same channel
// names; one that goes on with the same driver object is answered at once,
// by its next start, that the mixer was unplugged.
TEST_F(ComeAndGo, AfterTheReplugAReopenedDriverStreamsAndTheOldOneSaysWhy)
{
    const std::vector<std::string> names = DefaultNames();
    m_mixer->Reset();
    IASIO* driver = CreateDriver(m_module);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(Create(driver), ASE_OK);
    m_host.switchesAllowed = true;
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(WaitSwitches(8));
    m_mixer->Unplug();
    ASSERT_TRUE(WaitResets(1));
    EXPECT_EQ(driver->stop(), ASE_OK);
    m_host.switchesAllowed = false;
    m_mixer->Replug();

    // The same object, once for each way a host may go on.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "start again" : "createBuffers and start again");
        if (round == 1) {
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
            ASSERT_EQ(Create(driver), ASE_OK);
        }
        const ULONG reads = m_mixer->RequestCount(vmix::Request::Read);
        const ULONG states = static_cast<ULONG>(m_mixer->StateChanges().size());
        m_host.switchesAllowed = true;
        const long before = m_host.switches.load();
        const ASIOError started = driver->start();
        if (started == ASE_OK) {
            EXPECT_TRUE(WaitSwitches(before + 8));
            EXPECT_EQ(driver->stop(), ASE_OK);
        } else {
            EXPECT_EQ(started, ASE_HWMalfunction);
            EXPECT_NE(Message(driver).find(kUnpluggedText), std::string::npos) << Message(driver);
            EXPECT_EQ(m_mixer->RequestCount(vmix::Request::Read), reads);
            EXPECT_EQ(m_mixer->StateChanges().size(), states);
        }
        m_host.switchesAllowed = false;
    }
    EXPECT_EQ(driver->Release(), 0u);
    m_host.infos.clear();
    EXPECT_EQ(MixerLeak(m_mixer->GetCounters()), nullptr);

    // The host that reopens the driver.
    StreamsAfresh(names);
    EXPECT_EQ(m_host.violations.load(), 0) << m_host.violation;
}

// A mixer absent when the host starts: init says it is not found; once it
// is plugged in, the same object's next init finds it, as does a new one.
TEST_F(ComeAndGo, AMixerPluggedInLaterIsFoundByTheNextInit)
{
    const std::vector<std::string> names = DefaultNames();
    m_mixer->Reset();
    m_mixer->Unplug();
    IASIO* driver = CreateDriver(m_module);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_NE(Message(driver).find("not found"), std::string::npos) << Message(driver);
    EXPECT_EQ(m_mixer->GetCounters().openFilters, 0u);

    m_mixer->Replug();
    EXPECT_EQ(driver->init(nullptr), ASIOTrue) << Message(driver);
    EXPECT_EQ(Message(driver), "ASIO OK");
    EXPECT_EQ(ChannelNames(driver), names);
    EXPECT_EQ(driver->Release(), 0u);
    StreamsAfresh(names);
}

struct StuckCase {
    const char* name;
    bool stop;   // the render pin's state change out of KSSTATE_RUN never completes
    bool reset;  // its KSRESET_BEGIN never completes
};

// A device whose stop or reset request never completes (and whose pin then
// answers no state change or reset at all): stop and Release come back
// within their bound, and the memory the request refers to (the OVERLAPPED
// and the buffers the driver gave with it) is still there, unchanged, when
// the device finally completes it after Release: the mixer checks it then
// (see FinishHeldRequests). The driver leaves that memory to the device
// for good rather than free it.
TEST_F(ComeAndGo, AStopOrResetThatNeverCompletesHoldsUpNeitherStopNorRelease)
{
    const std::vector<std::string> names = DefaultNames();
    const StuckCase cases[] = {
        {"stop never completes", true, false},
        {"reset never completes", false, true},
    };
    for (const StuckCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_mixer->Reset();
        m_host.switches = 0;
        IASIO* driver = CreateDriver(m_module);
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASSERT_EQ(Create(driver), ASE_OK);
        vmix::ComeAndGo faults;
        faults.holdStop = c.stop;
        faults.holdReset = c.reset;
        m_mixer->SetComeAndGo(faults);
        m_host.switchesAllowed = true;
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(WaitSwitches(8));

        DWORD t0 = GetTickCount();
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_LT(GetTickCount() - t0, kStuckBoundMs);
        m_host.switchesAllowed = false;
        // Given up once, the pin's run control is not waited for again
        // (not even by the close in Release).
        EXPECT_EQ(m_mixer->HeldRequests(), 1u);
        t0 = GetTickCount();
        EXPECT_EQ(driver->Release(), 0u);
        EXPECT_LT(GetTickCount() - t0, kStuckBoundMs);
        m_host.infos.clear();
        EXPECT_EQ(m_mixer->GetCounters().openPins, 0u);
        EXPECT_EQ(m_mixer->HeldRequests(), 1u);

        EXPECT_EQ(m_mixer->FinishHeldRequests(), 0u) << "memory freed under a request the device held";
        EXPECT_EQ(m_mixer->HeldRequests(), 0u);
        // The mixer is free for the next program.
        StreamsAfresh(names);
        EXPECT_EQ(m_host.violations.load(), 0) << m_host.violation;
        if (HasFatalFailure())
            return;
    }
}

} // namespace
