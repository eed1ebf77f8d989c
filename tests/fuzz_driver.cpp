// The fuzzer: drives the virtual-mixer build of the driver DLL with
// generated cases, as hosts and devices nobody planned for would.
//
//   fuzz_driver host   --seed S (--seconds T | --cases N)   N sequences
//   fuzz_driver device --seed S (--seconds T | --cases N)   N init attempts
//
// host: random sequences of every IASIO operation (Release included, with
// controlPanel from a second thread and the any-time queries from a third),
// with edge-value arguments, in any order and state. After each call the
// answer is checked against the state the host has brought the driver into;
// after each sequence the mixer's handles and requests and the process's
// threads, handles and heap must be back where they started. Every call
// must return within a bound.
//
// device: thousands of init attempts against a mixer whose replies to
// property requests are mutated at random, each reply buffer placed at the
// end of committed memory so that a read past it faults; no crash, no hang,
// no read past a reply, a message when init fails, nothing left open.
//
// Runs are seeded and reproducible. The parent runs the cases in child
// processes (a crash or a hang ends only the child); on a failure it
// prints the seed and the case, shrinks the case to the fewest steps (or
// mutations) that still fail, prints that, and goes on with the next case.
// The exit code is the number of failures (capped at 100).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "panel/BufferSizes.h"
#include "tests/TestSupport.h"
#include "tests/fuzz_support.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;
using namespace kelvane_fuzz;

namespace {

// ------------------------------------------------------------------ basics

uint32_t Mix32(uint32_t a, uint32_t b)
{
    uint32_t x = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

class CRandom {
public:
    explicit CRandom(uint32_t seed) : m_state(seed ? seed : 1) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
    bool Chance(uint32_t percent) { return Below(100) < percent; }

private:
    uint32_t m_state;
};

void Out(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}

// ----------------------------------------------------- watchdog and crashes

// Calls in progress, one slot per thread of the fuzzer that calls the driver.
enum CallSlot { kMainSlot, kPanelSlot, kQuerySlot, kSlots };
struct CallInProgress {
    std::atomic<DWORD> start{0};
    std::atomic<DWORD> boundMs{0};
    std::atomic<const char*> name{nullptr};
};
CallInProgress g_calls[kSlots];
char g_context[256] = "starting";  // the case being run, for a crash report

IVirtualMixer* g_mixer = nullptr;
bool g_deviceCase = false;

void ReportAndExit(const char* kind, const char* detail, bool withMutations)
{
    Out("FAIL %s %s: %s\n", g_context, kind, detail);
    // The mutations of the attempt, for the parent to shrink. Not after a
    // hang: the hung thread may hold the mixer.
    if (withMutations && g_deviceCase && g_mixer) {
        Out("MUTATED");
        for (const vmix::MutationRecord& m : g_mixer->Mutations(nullptr))
            Out(" %lu", static_cast<unsigned long>(m.request));
        Out("\n");
    }
    TerminateProcess(GetCurrentProcess(), 3);
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info)
{
    char detail[200];
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    const char* call = g_calls[kMainSlot].name.load();
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2) {
        const void* address = reinterpret_cast<const void*>(r->ExceptionInformation[1]);
        const bool overRead = g_mixer && g_mixer->IsGuardPage(address);
        snprintf(detail, sizeof(detail), "%s at %p %s %p (in %s)",
                 overRead ? "read past a reply" : "access violation", r->ExceptionAddress,
                 r->ExceptionInformation[0] ? "writing" : "reading", address, call ? call : "-");
        ReportAndExit(overRead ? "overread" : "crash", detail, true);
    }
    snprintf(detail, sizeof(detail), "exception %08lx at %p (in %s)",
             static_cast<unsigned long>(r->ExceptionCode), r->ExceptionAddress, call ? call : "-");
    ReportAndExit("crash", detail, true);
    return EXCEPTION_EXECUTE_HANDLER;
}

DWORD WINAPI Watchdog(void*)
{
    for (;;) {
        Sleep(100);
        for (CallInProgress& c : g_calls) {
            const DWORD start = c.start.load();
            const char* name = c.name.load();
            const DWORD bound = c.boundMs.load();
            // Read after the start: a call that began meanwhile is not late.
            const LONG elapsed = static_cast<LONG>(GetTickCount() - start);
            if (name && start && elapsed > static_cast<LONG>(bound)) {
                char detail[160];
                snprintf(detail, sizeof(detail), "%s did not return within %lu ms", name,
                         static_cast<unsigned long>(c.boundMs.load()));
                ReportAndExit("hang", detail, false);
            }
        }
    }
}

// Marks one call of the driver for the watchdog.
class CCall {
public:
    CCall(CallSlot slot, const char* name, DWORD boundMs) : m_call(g_calls[slot])
    {
        m_call.boundMs = boundMs;
        m_call.start = GetTickCount() | 1;
        m_call.name = name;
    }
    ~CCall()
    {
        m_call.name = nullptr;
        m_call.start = 0;
    }

private:
    CallInProgress& m_call;
};

// Bounds, generous for a loaded machine: the driver's own waits are 1 s
// (start), 2 s (panel thread), 10 s (stream thread).
constexpr DWORD kQueryBound = 5000;
constexpr DWORD kInitBound = 20000;
constexpr DWORD kRunBound = 30000;
constexpr DWORD kPanelBound = 120000;  // a modal panel waits until the host closes it

// --------------------------------------------------------------- failures

struct Failure {
    std::string kind;
    std::string detail;
};

// A check that failed inside a case: recorded, the case goes on to its end
// (so that the release and the leak checks still run).
class CChecks {
public:
    void Fail(const char* kind, const char* format, ...)
    {
        if (failed)
            return;
        failed = true;
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        failure = {kind, text};
    }
    bool failed = false;
    Failure failure;
};

// -------------------------------------------------------------- registry

const char kSettingsKey[] = "SOFTWARE\\Ostrel\\Kelvane Pro ASIO\\1.00";
const char* const kSettingNames[] = {"Show Metrics", "Modeless Control Panel",
                                     "Auto-open Control Panel", "Buffer Size Preferred"};

void WriteSetting(const char* name, DWORD value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
        RegCloseKey(key);
    }
}

// Keeps the user's options as they were before the fuzzer ran.
class CSavedSettings {
public:
    CSavedSettings()
    {
        for (int i = 0; i < 4; ++i) {
            DWORD size = sizeof(m_values[i]);
            m_present[i] = RegGetValueA(HKEY_CURRENT_USER, kSettingsKey, kSettingNames[i],
                                        RRF_RT_REG_DWORD, nullptr, &m_values[i], &size) == ERROR_SUCCESS;
        }
    }
    ~CSavedSettings()
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
            return;
        for (int i = 0; i < 4; ++i) {
            if (m_present[i])
                RegSetValueExA(key, kSettingNames[i], 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&m_values[i]), sizeof(DWORD));
            else
                RegDeleteValueA(key, kSettingNames[i]);
        }
        RegCloseKey(key);
    }

private:
    DWORD m_values[4] = {};
    bool m_present[4] = {};
};

// ============================================================ host fuzzing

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

const char* const kOpNames[] = {
    "init", "getDriverName", "getDriverVersion", "getErrorMessage", "start", "stop",
    "getChannels", "getLatencies", "getBufferSize", "canSampleRate", "getSampleRate",
    "setSampleRate", "getClockSources", "setClockSource", "getSamplePosition", "getChannelInfo",
    "createBuffers", "disposeBuffers", "controlPanel", "future", "outputReady", "Release",
    "controlPanel (second thread)", "wait",
};
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == static_cast<size_t>(Op::Count));

// How often each step is drawn.
const uint32_t kOpWeights[] = {
    8, 2, 1, 2, 10, 7, 3, 2, 2, 2, 1, 2, 2, 2, 4, 4,
    12, 5, 2, 3, 1, 3, 3, 5,
};
static_assert(sizeof(kOpWeights) / sizeof(kOpWeights[0]) == static_cast<size_t>(Op::Count));

struct Step {
    Op op;
    uint32_t a, b, c;
};

const long kLongEdges[] = {0, 1, -1, 2, 3, 13, 14, 15, 16, 255, 256, 257, 511, 512,
                           1000, 1024, 2048, 4096, 0x7FFF, 0x10000, 0x1FFFFFFF, 0x20000000,
                           0x7FFFFFFF, LONG_MIN};
constexpr uint32_t kLongEdgeCount = sizeof(kLongEdges) / sizeof(kLongEdges[0]);
const double kRates[] = {48000.0, 44100.0, 96000.0, 0.0, -48000.0, 47999.99, 1e300, NAN, INFINITY};
constexpr uint32_t kRateCount = sizeof(kRates) / sizeof(kRates[0]);

// Buffer sizes a host may ask for: the usual ones most often.
long BufferSizeOf(uint32_t a)
{
    const long usual[] = {256, 512, 1024, 2048, 256, 512};
    const long odd[] = {1, 3, 64, 100, 255, 257, 1000, 4096, 0, -1, 0x20000000, 0x7FFFFFFF,
                        LONG_MIN, 0x1FFFFFFF, 0x10000000, 0x0FFFFFFF};
    if (a % 10 < 7)
        return usual[(a / 10) % 6];
    const long size = odd[(a / 10) % (sizeof(odd) / sizeof(odd[0]))];
    // A 64-bit process may hold halves of hundreds of millions of samples,
    // and the driver takes them (zero-filled): sizes that no 32-bit
    // process can hold are asked there only.
    if (sizeof(void*) == 8 && size > 0x10000)
        return 4096;
    return size;
}

std::vector<Step> MakeSequence(uint32_t seed, uint32_t index)
{
    CRandom r(Mix32(seed, index));
    uint32_t total = 0;
    for (uint32_t w : kOpWeights)
        total += w;
    const uint32_t length = 4 + r.Below(36);
    std::vector<Step> steps;
    for (uint32_t i = 0; i < length; ++i) {
        // Most sequences open the device early, as hosts do.
        Step s = {Op::Init, r.Next(), r.Next(), r.Next()};
        if (i > 0 || r.Chance(20)) {
            uint32_t pick = r.Below(total);
            uint32_t k = 0;
            while (pick >= kOpWeights[k])
                pick -= kOpWeights[k++];
            s.op = static_cast<Op>(k);
        }
        steps.push_back(s);
    }
    return steps;
}

// The settings a sequence starts with, drawn from its seed.
struct SequenceSettings {
    DWORD modeless, autoOpen, preferred, metrics;
};
SequenceSettings SettingsOf(uint32_t seed, uint32_t index)
{
    CRandom r(Mix32(seed ^ 0xA5A5A5A5u, index));
    const DWORD preferred[] = {256, 512, 1024, 2048, 0, 0xFFFFFFFF, 300, 0x80000000};
    SequenceSettings s;
    s.modeless = r.Chance(70) ? 1 : 0;
    s.autoOpen = r.Chance(10) ? 1 : 0;
    s.preferred = preferred[r.Below(8)];
    s.metrics = r.Below(2);
    return s;
}

std::string DescribeStep(const Step& s)
{
    char text[160];
    switch (s.op) {
    case Op::CreateBuffers:
        snprintf(text, sizeof(text), "createBuffers(request set %lu, bufferSize %ld, host %lu)",
                 static_cast<unsigned long>(s.a % 16), BufferSizeOf(s.b),
                 static_cast<unsigned long>(s.c % 8));
        break;
    case Op::CanSampleRate:
    case Op::SetSampleRate:
        snprintf(text, sizeof(text), "%s(%g)", kOpNames[static_cast<int>(s.op)], kRates[s.a % kRateCount]);
        break;
    case Op::SetClockSource:
    case Op::Future:
        snprintf(text, sizeof(text), "%s(%ld)", kOpNames[static_cast<int>(s.op)],
                 s.b % 3 == 0 ? static_cast<long>(s.a % 20) : kLongEdges[s.a % kLongEdgeCount]);
        break;
    case Op::GetChannelInfo:
        snprintf(text, sizeof(text), "getChannelInfo(channel %ld, isInput %ld)",
                 kLongEdges[s.a % kLongEdgeCount], static_cast<long>(s.b % 4) - 1);
        break;
    case Op::Wait:
        snprintf(text, sizeof(text), "wait %lu ms", static_cast<unsigned long>(s.a % 60));
        break;
    default:
        snprintf(text, sizeof(text), "%s%s", kOpNames[static_cast<int>(s.op)],
                 s.a % 8 == 0 ? " (null pointers)" : "");
        break;
    }
    return text;
}

// The figures a run reports.
struct HostFigures {
    unsigned long sequences = 0, calls = 0, queryCalls = 0, panelCalls = 0, startsRefused = 0;
    std::set<uint32_t> states;       // the host-side state bits seen
    std::set<uint64_t> transitions;  // (state, operation, answer)
};

const char* const kInputNames[] = {"Left", "Right", "Mic 1", "Mic 2", "Mic 3", "Mic 4",
                                   "USB Left", "USB Right", "TRRS Left", "TRRS Right",
                                   "Bluetooth Left", "Bluetooth Right", "Sounds Left",
                                   "Sounds Right"};

bool IsAsioError(long e)
{
    return e == ASE_OK || e == ASE_NotPresent || e == ASE_HWMalfunction ||
           e == ASE_InvalidParameter || e == ASE_InvalidMode || e == ASE_SPNotAdvancing ||
           e == ASE_NoClock || e == ASE_NoMemory;
}

bool Terminated(const char* text, size_t size)
{
    return memchr(text, 0, size) != nullptr;
}

// One driver object and the host's view of its state.
class CHostRun {
public:
    CHostRun(const Module& module, HostFigures& figures, CChecks& checks)
        : m_module(module), m_figures(figures), m_checks(checks)
    {
        m_panelEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        m_panel = CreateThread(nullptr, 0, PanelThread, this, 0, nullptr);
        m_query = CreateThread(nullptr, 0, QueryThread, this, 0, nullptr);
    }
    ~CHostRun()
    {
        ReleaseDriver();
        m_quit = true;
        SetEvent(m_panelEvent);
        WaitForSingleObject(m_panel, INFINITE);
        WaitForSingleObject(m_query, INFINITE);
        CloseHandle(m_panel);
        CloseHandle(m_query);
        CloseHandle(m_panelEvent);
    }

    void Run(const Step& s)
    {
        if (!m_driver && !Create())
            return;
        ++m_figures.calls;
        const uint32_t state = StateBits();
        m_figures.states.insert(state);
        const long answer = Do(s);
        m_figures.transitions.insert((static_cast<uint64_t>(state) << 40) |
                                     (static_cast<uint64_t>(s.op) << 32) | static_cast<uint32_t>(answer));
    }

    void ReleaseDriver()
    {
        if (!m_driver)
            return;
        PauseOtherThreads();
        {
            CCall call(kMainSlot, "Release", kRunBound);
            const ULONG left = m_driver->Release();
            if (left != 0)
                m_checks.Fail("consistency", "Release left %lu references", left);
        }
        m_driver = nullptr;
        m_host.switchesAllowed = false;
        m_host.infos.clear();
        CheckHost();
        m_initialised = m_buffers = m_running = false;
    }

private:
    bool Create()
    {
        CCall call(kMainSlot, "create", kQueryBound);
        HRESULT hr = S_OK;
        m_driver = CreateDriver(m_module, &hr);
        if (!m_driver) {
            m_checks.Fail("consistency", "the driver could not be created (hr %08lx)",
                          static_cast<unsigned long>(hr));
            return false;
        }
        m_lastPosition = 0;
        m_queriesOn = getenv("FUZZ_NOQUERY") == nullptr;
        return true;
    }

    uint32_t StateBits() const
    {
        return (m_initialised ? 1 : 0) | (m_buffers ? 2 : 0) | (m_running ? 4 : 0) |
               (m_panelBusy.load() ? 8 : 0) | (m_host.timeInfoAnswer ? 16 : 0);
    }

    // The other two threads stop calling before the driver is released, as
    // a host's threads do: a modal panel they hold open is closed with stop.
    void PauseOtherThreads()
    {
        m_queriesOn = false;
        while (m_queryBusy.load())
            Sleep(1);
        if (m_panelBusy.load()) {
            const DWORD t0 = GetTickCount();
            while (m_panelBusy.load() && GetTickCount() - t0 < 300)
                Sleep(5);
            if (m_panelBusy.load()) {
                CCall call(kMainSlot, "stop (closing a modal panel)", kRunBound);
                m_driver->stop();
                m_running = false;
                m_host.switchesAllowed = false;
            }
            while (m_panelBusy.load())
                Sleep(5);
        }
    }

    void CheckHost()
    {
        if (m_host.violations.load())
            m_checks.Fail("consistency", "%s", m_host.violation);
    }

    void Expect(bool ok, const char* what, long answer)
    {
        if (!ok)
            m_checks.Fail("consistency", "%s answered %ld", what, answer);
    }

    long Do(const Step& s)
    {
        IASIO* d = m_driver;
        const bool nulls = s.a % 8 == 0;
        switch (s.op) {
        case Op::Init: {
            ASIOBool r;
            {
                CCall call(kMainSlot, "init", kInitBound);
                r = d->init(s.b % 4 == 0 ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(s.b)));
            }
            Expect(r == ASIOTrue, "init of the present mixer", r);
            if (r == ASIOTrue)
                m_initialised = true;
            return r;
        }
        case Op::GetDriverName: {
            CGuarded name(kAsioDriverNameSize);
            memset(name.as<char>(), 0x55, name.size());
            {
                CCall call(kMainSlot, "getDriverName", kQueryBound);
                d->getDriverName(nulls ? nullptr : name.as<char>());
            }
            if (!nulls && strcmp(name.as<char>(), "Kelvane Pro ASIO") != 0)
                m_checks.Fail("consistency", "getDriverName gave another name");
            return 0;
        }
        case Op::GetDriverVersion: {
            long v;
            {
                CCall call(kMainSlot, "getDriverVersion", kQueryBound);
                v = d->getDriverVersion();
            }
            Expect(v == 1, "getDriverVersion", v);
            return v;
        }
        case Op::GetErrorMessage: {
            CGuarded text(kAsioErrorMessageSize);
            memset(text.as<char>(), 0x55, text.size());
            {
                CCall call(kMainSlot, "getErrorMessage", kQueryBound);
                d->getErrorMessage(nulls ? nullptr : text.as<char>());
            }
            if (!nulls && !Terminated(text.as<char>(), text.size()))
                m_checks.Fail("consistency", "getErrorMessage left its text unterminated");
            else if (!nulls && m_initialised && strcmp(text.as<char>(), "ASIO OK") != 0)
                m_checks.Fail("consistency", "getErrorMessage after a successful init: \"%s\"",
                              text.as<char>());
            return 0;
        }
        case Op::Start: {
            const long before = m_host.switches.load();
            if (m_buffers)
                m_host.switchesAllowed = true;
            long r;
            {
                CCall call(kMainSlot, "start", kRunBound);
                r = d->start();
            }
            if (!m_buffers) {
                Expect(r == ASE_NotPresent, "start without buffers", r);
                if (m_host.switches.load() != before)
                    m_checks.Fail("consistency", "start without buffers called the host");
            } else if (!m_initialised) {
                Expect(r == ASE_NotPresent, "start before init", r);
            } else {
                // The machine may keep the stream thread from two switches
                // in a second; that refusal is counted, not failed.
                Expect(r == ASE_OK || r == ASE_HWMalfunction, "start", r);
                if (r == ASE_HWMalfunction)
                    ++m_figures.startsRefused;
            }
            m_running = r == ASE_OK;
            if (!m_running) {
                m_host.switchesAllowed = false;
            }
            m_lastPosition = 0;
            return r;
        }
        case Op::Stop: {
            long r;
            {
                CCall call(kMainSlot, "stop", kRunBound);
                r = d->stop();
            }
            Expect(r == ASE_OK, "stop", r);
            m_running = false;
            m_host.switchesAllowed = false;
            CheckHost();
            return r;
        }
        case Op::GetChannels: {
            long in = -7, out = -7;
            long r;
            {
                CCall call(kMainSlot, "getChannels", kQueryBound);
                r = d->getChannels(nulls ? nullptr : &in, s.a % 8 == 1 ? nullptr : &out);
            }
            if (nulls || s.a % 8 == 1) {
                Expect(r == ASE_InvalidParameter, "getChannels with a null pointer", r);
            } else {
                Expect(r == ASE_OK, "getChannels", r);
                const bool counts = m_initialised ? (in == 14 && out == 2) : (in == 0 && out == 0);
                if (!counts)
                    m_checks.Fail("consistency", "getChannels gave %ld and %ld", in, out);
            }
            return r;
        }
        case Op::GetLatencies: {
            long in = -7, out = -7;
            long r;
            {
                CCall call(kMainSlot, "getLatencies", kQueryBound);
                r = d->getLatencies(nulls ? nullptr : &in, &out);
            }
            // The figures follow the buffer size (the stored preference
            // before createBuffers, taken as stored): only the answer and,
            // with a buffer set, their order are checked.
            if (nulls)
                Expect(r == ASE_InvalidParameter, "getLatencies with a null pointer", r);
            else if (r != ASE_OK || (m_buffers && (in < 1 || out < in)))
                m_checks.Fail("consistency", "getLatencies gave %ld: %ld and %ld", r, in, out);
            return r;
        }
        case Op::GetBufferSize: {
            long mn = -7, mx = -7, pref = -7, gran = -7;
            long r;
            {
                CCall call(kMainSlot, "getBufferSize", kQueryBound);
                r = d->getBufferSize(&mn, nulls ? nullptr : &mx, &pref, &gran);
            }
            if (nulls)
                Expect(r == ASE_InvalidParameter, "getBufferSize with a null pointer", r);
            else if (r != ASE_OK || mn != kMinBufferSize || mx != kMaxBufferSize || gran != -1)
                m_checks.Fail("consistency", "getBufferSize gave %ld: %ld %ld %ld", r, mn, mx, gran);
            return r;
        }
        case Op::CanSampleRate:
        case Op::SetSampleRate: {
            const double rate = kRates[s.a % kRateCount];
            long r;
            {
                CCall call(kMainSlot, kOpNames[static_cast<int>(s.op)], kQueryBound);
                r = s.op == Op::CanSampleRate ? d->canSampleRate(rate) : d->setSampleRate(rate);
            }
            Expect(r == (rate == 48000.0 ? ASE_OK : ASE_NoClock), kOpNames[static_cast<int>(s.op)], r);
            return r;
        }
        case Op::GetSampleRate: {
            double rate = -1;
            long r;
            {
                CCall call(kMainSlot, "getSampleRate", kQueryBound);
                r = d->getSampleRate(nulls ? nullptr : &rate);
            }
            if (nulls)
                Expect(r == ASE_InvalidParameter, "getSampleRate with a null pointer", r);
            else
                Expect(r == ASE_OK && rate == 48000.0, "getSampleRate", r);
            return r;
        }
        case Op::GetClockSources: {
            CGuarded clocks(sizeof(ASIOClockSource));
            long count = static_cast<long>(s.b % 3) - 1;
            long r;
            {
                CCall call(kMainSlot, "getClockSources", kQueryBound);
                r = d->getClockSources(nulls ? nullptr : clocks.as<ASIOClockSource>(), &count);
            }
            if (nulls)
                Expect(r == ASE_InvalidParameter, "getClockSources with a null pointer", r);
            else if (r != ASE_OK || count != 1 || strcmp(clocks.as<ASIOClockSource>()->name, "Internal") != 0)
                m_checks.Fail("consistency", "getClockSources gave %ld, %ld sources", r, count);
            return r;
        }
        case Op::SetClockSource: {
            const long ref = s.b % 3 == 0 ? static_cast<long>(s.a % 20) : kLongEdges[s.a % kLongEdgeCount];
            long r;
            {
                CCall call(kMainSlot, "setClockSource", kQueryBound);
                r = d->setClockSource(ref);
            }
            Expect(r == (ref == 0 ? ASE_OK : ASE_NotPresent), "setClockSource", r);
            return r;
        }
        case Op::GetSamplePosition: {
            ASIOSamples pos = {0xDEADF00D, 0xDEADF00D};
            ASIOTimeStamp stamp = {0xDEADF00D, 0xDEADF00D};
            long r;
            {
                CCall call(kMainSlot, "getSamplePosition", kQueryBound);
                r = d->getSamplePosition(nulls ? nullptr : &pos, &stamp);
            }
            if (nulls) {
                Expect(r == ASE_InvalidParameter, "getSamplePosition with a null pointer", r);
            } else {
                Expect(r == ASE_OK, "getSamplePosition", r);
                const uint64_t p = (static_cast<uint64_t>(pos.hi) << 32) | pos.lo;
                if (m_running && p < m_lastPosition)
                    m_checks.Fail("consistency", "the sample position went back within a run");
                m_lastPosition = p;
            }
            return r;
        }
        case Op::GetChannelInfo: {
            CGuarded record(sizeof(ASIOChannelInfo));
            ASIOChannelInfo* info = record.as<ASIOChannelInfo>();
            memset(info, 0x55, sizeof(*info));
            info->channel = kLongEdges[s.a % kLongEdgeCount];
            info->isInput = static_cast<long>(s.b % 4) - 1;  // -1, 0, 1, 2
            long r;
            {
                CCall call(kMainSlot, "getChannelInfo", kQueryBound);
                r = d->getChannelInfo(s.c % 16 == 0 ? nullptr : info);
            }
            if (s.c % 16 == 0) {
                Expect(r == ASE_InvalidParameter, "getChannelInfo(null)", r);
                return r;
            }
            const long count = !m_initialised ? 0 : info->isInput ? 14 : 2;
            const bool valid = info->channel >= 0 && info->channel < count;
            if (!valid) {
                Expect(r == ASE_InvalidParameter, "getChannelInfo of a channel past the end", r);
            } else if (r != ASE_OK || info->type != ASIOSTInt32LSB || !Terminated(info->name, 32)) {
                m_checks.Fail("consistency", "getChannelInfo of channel %ld gave %ld", info->channel, r);
            } else {
                const char* want = info->isInput ? kInputNames[info->channel]
                                                 : (info->channel == 0 ? "Output L" : "Output R");
                if (strcmp(info->name, want) != 0)
                    m_checks.Fail("consistency", "channel %ld is named \"%s\"", info->channel, info->name);
                bool requested = false;
                for (const ASIOBufferInfo& b : m_host.infos)
                    requested |= (b.isInput != 0) == (info->isInput != 0) && b.channelNum == info->channel;
                if ((info->isActive == ASIOTrue) != (m_buffers && requested))
                    m_checks.Fail("consistency", "channel %ld %s active", info->channel,
                                  info->isActive ? "is" : "is not");
            }
            return r;
        }
        case Op::CreateBuffers:
            return CreateBuffers(s);
        case Op::DisposeBuffers: {
            long r;
            {
                CCall call(kMainSlot, "disposeBuffers", kRunBound);
                r = d->disposeBuffers();
            }
            Expect(r == ASE_OK, "disposeBuffers", r);
            m_running = m_buffers = false;
            m_host.switchesAllowed = false;
            m_host.infos.clear();
            CheckHost();
            return r;
        }
        case Op::ControlPanel:
        case Op::PanelThread:
            // Always from the second thread: a modal panel waits for the
            // user, and the driver makes the panel modal on its own (a stop
            // within 200 ms of controlPanel), so the host's call may block
            // until the main thread stops the driver.
            if (!m_panelBusy.load()) {
                m_panelBusy = true;
                SetEvent(m_panelEvent);
            }
            return 0;
        case Op::Future: {
            const long sel = s.b % 3 == 0 ? static_cast<long>(s.a % 20) : kLongEdges[s.a % kLongEdgeCount];
            long r;
            {
                CCall call(kMainSlot, "future", kQueryBound);
                r = d->future(sel, s.c % 2 ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(s.c)));
            }
            const bool yes = sel == 1 || sel == 2 || sel == 3 || sel == 9 || sel == 10 || sel == 11;
            Expect(r == (yes ? ASE_SUCCESS : ASE_NotPresent), "future", r);
            return r;
        }
        case Op::OutputReady: {
            long r;
            {
                CCall call(kMainSlot, "outputReady", kQueryBound);
                r = d->outputReady();
            }
            Expect(r == ASE_NotPresent, "outputReady", r);
            return r;
        }
        case Op::Release:
            ReleaseDriver();
            return 0;
        case Op::Wait: {
            Sleep(s.a % 60);
            return 0;
        }
        case Op::Count:
            break;
        }
        return 0;
    }

    long CreateBuffers(const Step& s)
    {
        // The request set: which channels, in which order, with which flags.
        std::vector<ASIOBufferInfo> req;
        const uint32_t kind = s.a % 16;
        CRandom r(s.a);
        switch (kind) {
        case 0: break;  // no channels
        case 1: req = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}}; break;
        case 2:
            for (long c = 0; c < 14; ++c)
                req.push_back({ASIOTrue, c, {}});
            req.push_back({ASIOFalse, 0, {}});
            req.push_back({ASIOFalse, 1, {}});
            break;
        case 3: req = {{ASIOTrue, 14, {}}}; break;                      // past the end
        case 4: req = {{ASIOFalse, 2, {}}}; break;
        case 5: req = {{ASIOTrue, -1, {}}, {ASIOFalse, 0, {}}}; break;
        case 6: req = {{ASIOTrue, 3, {}}, {ASIOTrue, 3, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, 1, {}}}; break;  // duplicated
        case 7:
            for (long c = 0; c < 15; ++c)                                  // one input too many
                req.push_back({ASIOTrue, c % 14, {}});
            break;
        case 8: req = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, 0, {}}}; break;
        case 9: req = {{2, 5, {}}, {-1, 6, {}}, {ASIOFalse, 1, {}}}; break;  // isInput other than 0/1
        case 10: req = {{ASIOTrue, LONG_MIN, {}}}; break;
        case 11: req = {{ASIOFalse, 0x7FFFFFFF, {}}}; break;
        default: {
            const uint32_t n = 1 + r.Below(20);
            for (uint32_t i = 0; i < n; ++i)
                req.push_back({r.Chance(60) ? ASIOTrue : ASIOFalse,
                               r.Chance(85) ? static_cast<long>(r.Below(15)) - (r.Chance(5) ? 1 : 0)
                                            : kLongEdges[r.Below(kLongEdgeCount)],
                               {}});
            break;
        }
        }
        for (ASIOBufferInfo& b : req)
            b.buffers[0] = b.buffers[1] = reinterpret_cast<void*>(0xDEADF00D);
        const long bufferSize = BufferSizeOf(s.b);
        // The count passed: the array's, or a wrong one now and then.
        long count = static_cast<long>(req.size());
        const uint32_t variant = s.c % 8;
        bool nullArray = false, nullCallbacks = false;
        if (variant == 5 && count > 0)
            nullArray = true;
        if (variant == 6)
            count = -1 - static_cast<long>(s.c % 3);
        if (variant == 7)
            nullCallbacks = true;
        m_host.timeInfoAnswer = (s.c >> 4) % 3 == 0 ? 0 : 1;
        m_host.resetAnswer = (s.c >> 6) % 2;
        const bool withSwitch = (s.c >> 8) % 16 != 0;
        const bool withTimeInfo = (s.c >> 12) % 16 != 0;
        const bool withMessage = (s.c >> 16) % 16 != 0;
        // The record stays the driver's to use until the buffers are
        // disposed of (the running set's until this call has stopped it):
        // the host alternates between two that live as long as it does.
        m_callbackSet ^= 1;
        m_callbacks[m_callbackSet] = CCheckingHost::Callbacks(withSwitch, withTimeInfo, withMessage);
        ASIOCallbacks& callbacks = m_callbacks[m_callbackSet];
        const bool timeInfo = withMessage && m_host.timeInfoAnswer;

        // The request array ends where committed memory ends: the driver
        // must read no request past the count.
        CGuarded array(sizeof(ASIOBufferInfo) * req.size());
        if (!req.empty())
            memcpy(array.as<ASIOBufferInfo>(), req.data(), sizeof(ASIOBufferInfo) * req.size());
        long answer;
        {
            // A running stream may switch until createBuffers has stopped it.
            CCall call(kMainSlot, "createBuffers", kRunBound);
            answer = m_driver->createBuffers(nullArray || req.empty() ? nullptr : array.as<ASIOBufferInfo>(),
                                             count, bufferSize, nullCallbacks ? nullptr : &callbacks);
        }
        m_host.switchesAllowed = false;
        m_running = false;
        CheckHost();

        // What the answer must be.
        const long inputs = m_initialised ? 14 : 0, outputs = m_initialised ? 2 : 0;
        bool badChannels = false;
        long ins = 0, outs = 0;
        for (const ASIOBufferInfo& b : req) {
            if (b.isInput) {
                badChannels |= b.channelNum < 0 || b.channelNum >= inputs || ins >= inputs;
                ++ins;
            } else {
                badChannels |= b.channelNum < 0 || b.channelNum >= outputs || outs >= outputs;
                ++outs;
            }
        }
        const bool badArgs = bufferSize < 1 || count < 0 || nullArray || nullCallbacks;
        const bool noSwitch = timeInfo ? !withTimeInfo : !withSwitch;
        if (badArgs) {
            Expect(answer == ASE_InvalidParameter, "createBuffers with bad arguments", answer);
        } else if (bufferSize > 0x0FFFFFFF) {
            // No two halves of that many samples fit a 32-bit process.
            Expect(answer == ASE_NoMemory, "createBuffers of an impossible size", answer);
        } else if (badChannels) {
            // Requests are taken in order: a large size may run out of
            // memory on a good request before the bad one is reached.
            Expect(answer == ASE_InvalidParameter || (answer == ASE_NoMemory && bufferSize > 0x10000),
                   "createBuffers with bad channels", answer);
        } else if (answer == ASE_NoMemory) {
            // Large sizes may not fit the process.
            if (bufferSize <= 0x10000)
                m_checks.Fail("consistency", "createBuffers of %ld frames ran out of memory", bufferSize);
        } else if (noSwitch) {
            Expect(answer == ASE_InvalidParameter, "createBuffers without the switch callback", answer);
        } else {
            Expect(answer == ASE_OK, "createBuffers", answer);
        }
        m_buffers = answer == ASE_OK;
        m_host.infos.clear();
        if (m_buffers) {
            const ASIOBufferInfo* got = array.as<ASIOBufferInfo>();
            for (size_t i = 0; i < req.size(); ++i) {
                if (!got[i].buffers[0] || !got[i].buffers[1] ||
                    static_cast<BYTE*>(got[i].buffers[1]) - static_cast<BYTE*>(got[i].buffers[0]) !=
                        static_cast<ptrdiff_t>(bufferSize * 4))
                    m_checks.Fail("consistency", "createBuffers gave request %u halves that do not fit",
                                  static_cast<unsigned>(i));
                m_host.infos.push_back(got[i]);
            }
            m_host.bufferSize = bufferSize;
        }
        return answer;
    }

    static DWORD WINAPI PanelThread(void* self)
    {
        CHostRun* run = static_cast<CHostRun*>(self);
        while (!run->m_quit.load()) {
            WaitForSingleObject(run->m_panelEvent, INFINITE);
            if (run->m_quit.load())
                break;
            if (run->m_panelBusy.load() && run->m_driver) {
                long r;
                {
                    CCall call(kPanelSlot, "controlPanel (second thread)", kPanelBound);
                    r = run->m_driver->controlPanel();
                }
                ++run->m_figures.panelCalls;
                if (r != ASE_OK)
                    run->m_checks.Fail("consistency", "controlPanel from a second thread answered %ld", r);
            }
            run->m_panelBusy = false;
        }
        return 0;
    }

    static DWORD WINAPI QueryThread(void* self)
    {
        CHostRun* run = static_cast<CHostRun*>(self);
        CRandom r(GetCurrentThreadId());
        while (!run->m_quit.load()) {
            if (!run->m_queriesOn.load()) {
                Sleep(1);
                continue;
            }
            run->m_queryBusy = true;
            if (!run->m_queriesOn.load() || !run->m_driver) {
                run->m_queryBusy = false;
                continue;
            }
            run->Query(r.Below(10), r.Next());
            run->m_queryBusy = false;
            Sleep(r.Below(3));
        }
        return 0;
    }

    // The any-time queries, from a third thread, while the main thread
    // changes the state: only the form of the answers is checked.
    void Query(uint32_t which, uint32_t arg)
    {
        static const char* const names[] = {
            "getChannels (third thread)", "getLatencies (third thread)",
            "getBufferSize (third thread)", "canSampleRate (third thread)",
            "getSampleRate (third thread)", "getSamplePosition (third thread)",
            "getChannelInfo (third thread)", "getErrorMessage (third thread)",
            "getDriverName (third thread)", "future (third thread)"};
        IASIO* d = m_driver;
        CCall call(kQuerySlot, names[which], kQueryBound);
        ++m_figures.queryCalls;
        long r = ASE_OK;
        switch (which) {
        case 0: { long a, b; r = d->getChannels(&a, &b); break; }
        case 1: { long a, b; r = d->getLatencies(&a, &b); break; }
        case 2: { long a, b, c, e; r = d->getBufferSize(&a, &b, &c, &e); break; }
        case 3: r = d->canSampleRate(arg % 2 ? 48000.0 : 44100.0); break;
        case 4: { double rate; r = d->getSampleRate(&rate); break; }
        case 5: { ASIOSamples p; ASIOTimeStamp t; r = d->getSamplePosition(&p, &t); break; }
        case 6: {
            ASIOChannelInfo info = {};
            info.channel = static_cast<long>(arg % 16);
            info.isInput = (arg >> 8) % 2;
            r = d->getChannelInfo(&info);
            if (r == ASE_OK && !Terminated(info.name, sizeof(info.name)))
                m_checks.Fail("consistency", "getChannelInfo from the third thread gave an unterminated name");
            break;
        }
        case 7: { char text[kAsioErrorMessageSize]; d->getErrorMessage(text); break; }
        case 8: { char name[kAsioDriverNameSize]; d->getDriverName(name); break; }
        default: r = d->future(kAsioCanTimeInfo, nullptr) == ASE_SUCCESS ? ASE_OK : ASE_InvalidMode; break;
        }
        if (!IsAsioError(r))
            m_checks.Fail("consistency", "a query from the third thread answered %ld", r);
    }

public:
    bool m_modeless = true;
    CCheckingHost m_host;

private:
    const Module& m_module;
    ASIOCallbacks m_callbacks[2] = {};
    int m_callbackSet = 0;
    HostFigures& m_figures;
    CChecks& m_checks;
    IASIO* volatile m_driver = nullptr;
    bool m_initialised = false, m_buffers = false, m_running = false;
    uint64_t m_lastPosition = 0;
    HANDLE m_panel, m_query, m_panelEvent;
    std::atomic<bool> m_quit{false}, m_panelBusy{false}, m_queriesOn{false}, m_queryBusy{false};
};

// Runs one sequence (only the steps listed in `keep`, when given) and
// checks what it left behind.
bool RunHostSequence(const Module& module, IVirtualMixer* mixer, uint32_t seed, uint32_t index,
                     const std::vector<size_t>* keep, HostFigures& figures, const ProcessUse& baseline,
                     Failure* failure)
{
    const std::vector<Step> all = MakeSequence(seed, index);
    const SequenceSettings set = SettingsOf(seed, index);
    WriteSetting("Modeless Control Panel", set.modeless);
    WriteSetting("Auto-open Control Panel", set.autoOpen);
    WriteSetting("Buffer Size Preferred", set.preferred);
    WriteSetting("Show Metrics", set.metrics);
    mixer->Reset();
    CChecks checks;
    {
        CHostRun run(module, figures, checks);
        run.m_modeless = set.modeless != 0 && set.autoOpen == 0;
        for (size_t i = 0; i < all.size(); ++i) {
            if (keep && std::find(keep->begin(), keep->end(), i) == keep->end())
                continue;
            snprintf(g_context, sizeof(g_context), "host seed %lu sequence %lu step %u",
                     static_cast<unsigned long>(seed), static_cast<unsigned long>(index),
                     static_cast<unsigned>(i));
            run.Run(all[i]);
        }
        run.ReleaseDriver();
    }
    ++figures.sequences;
    if (!checks.failed) {
        const vmix::Counters c = mixer->GetCounters();
        if (const char* leak = MixerLeak(c))
            checks.Fail("leak", "after the release: %s", leak);
    }
    if (!checks.failed) {
        const DWORD threads = SettleThreads(baseline.threads, 5000);
        if (threads > baseline.threads)
            checks.Fail("leak", "%lu threads after the release, %lu before",
                        static_cast<unsigned long>(threads), static_cast<unsigned long>(baseline.threads));
    }
    if (!checks.failed) {
        const ProcessUse now = MeasureProcess(false);
        if (now.freeHandle > baseline.freeHandle + 16 * sizeof(HANDLE))
            checks.Fail("leak", "the lowest free handle rose from %lu to %lu",
                        static_cast<unsigned long>(baseline.freeHandle), static_cast<unsigned long>(now.freeHandle));
    }
    if (checks.failed && failure)
        *failure = checks.failure;
    return !checks.failed;
}

// ========================================================== device fuzzing

struct DeviceFigures {
    unsigned long attempts = 0, inits = 0, refused = 0, streamed = 0, mutations = 0;
    unsigned long byKind[static_cast<int>(vmix::Mutation::Count)] = {};
    ULONG guarded = 0;
};

const char* const kMutationNames[] = {"size lies", "truncated", "extra bytes", "item Size",
                                      "item Count", "range FormatSize", "range fields",
                                      "contradicting range", "edge value", "random bytes",
                                      "failed request"};

uint32_t AttemptSeed(uint32_t seed, uint32_t index) { return Mix32(seed ^ 0x5EED5EEDu, index); }
uint32_t AttemptPercent(uint32_t seed, uint32_t index)
{
    const uint32_t rates[] = {2, 5, 10, 20, 40};
    return rates[Mix32(seed, index ^ 0xC0FFEEu) % 5];
}

// One init attempt (and, now and then, a short run) against a fuzzed mixer.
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
            if (!message[0] || strcmp(message, "ASIO OK") == 0)
                checks.Fail("consistency", "init failed with the message \"%s\"", message);
        } else if (!(in == 14 || in == 2) || out != 2) {
            checks.Fail("consistency", "init succeeded with %ld inputs and %ld outputs", in, out);
        }
        // Mutations stop here: what follows runs the device as it is.
        records = mixer->Mutations(&total);
        mixer->SetReplyFuzz(vmix::ReplyFuzz());
        if (ok == ASIOTrue && Mix32(seed, index ^ 0x51u) % 8 == 0) {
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
                CCall call(kMainSlot, "disposeBuffers", kRunBound);
                driver->disposeBuffers();
                host.switchesAllowed = false;
            }
            if (host.violations.load())
                checks.Fail("consistency", "%s", host.violation);
        }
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
    if (!checks.failed) {
        if (const char* leak = MixerLeak(mixer->GetCounters()))
            checks.Fail("leak", "after the release: %s", leak);
    }
    if (!checks.failed) {
        const DWORD threads = SettleThreads(baseline.threads, 5000);
        if (threads > baseline.threads)
            checks.Fail("leak", "%lu threads after the release, %lu before",
                        static_cast<unsigned long>(threads), static_cast<unsigned long>(baseline.threads));
    }
    if (!checks.failed) {
        const ProcessUse now = MeasureProcess(false);
        if (now.freeHandle > baseline.freeHandle + 16 * sizeof(HANDLE))
            checks.Fail("leak", "the lowest free handle rose from %lu to %lu",
                        static_cast<unsigned long>(baseline.freeHandle), static_cast<unsigned long>(now.freeHandle));
    }
    if (checks.failed && failure)
        *failure = checks.failure;
    return !checks.failed;
}

// ================================================================= child

// Heap growth over a run is judged every so many cases against the level
// after the first ones (the system's caches settle over the first cases).
constexpr unsigned kHeapWarmUp = 10;
constexpr unsigned kHeapEvery = 25;
constexpr SIZE_T kHeapSlack = 2 * 1024 * 1024;

std::vector<size_t> ParseList(const char* text)
{
    std::vector<size_t> list;
    if (!text || strcmp(text, "-") == 0)
        return list;
    for (const char* p = text; *p;) {
        list.push_back(strtoul(p, nullptr, 10));
        p = strchr(p, ',');
        if (!p)
            break;
        ++p;
    }
    return list;
}

// child host|device SEED FIRST COUNT SECONDS [KEEP]
// Runs cases FIRST.. until COUNT are done or SECONDS have passed; prints
// "FAIL ..." and exits 3 at the first failure, else prints its figures.
int Child(int argc, char** argv)
{
    if (argc < 7)
        return 2;
    const bool host = strcmp(argv[2], "host") == 0;
    const uint32_t seed = strtoul(argv[3], nullptr, 10);
    const uint32_t first = strtoul(argv[4], nullptr, 10);
    const uint32_t count = strtoul(argv[5], nullptr, 10);
    const DWORD seconds = strtoul(argv[6], nullptr, 10);
    const bool replay = argc >= 8;
    const std::vector<size_t> keep = replay ? ParseList(argv[7]) : std::vector<size_t>();

    SetUnhandledExceptionFilter(CrashFilter);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
    CSavedSettings saved;

    Module module(VirtualDllPath());
    auto get = reinterpret_cast<PFN_KELVANE_VIRTUAL_MIXER>(
        reinterpret_cast<void*>(module.proc("KelvaneVirtualMixer")));
    if (!get) {
        Out("FAIL setup: the virtual-mixer build of the driver does not load\n");
        return 3;
    }
    IVirtualMixer* mixer = get();
    g_mixer = mixer;
    g_deviceCase = !host;

    // The measures are taken once the fuzzer's own threads and the system's
    // first allocations exist: one quiet case first.
    HostFigures hostFigures;
    DeviceFigures deviceFigures;
    {
        IASIO* d = CreateDriver(module);
        if (d) {
            d->init(nullptr);
            d->Release();
        }
        CChecks ignored;
        CHostRun warm(module, hostFigures, ignored);
    }
    mixer->Reset();
    SettleThreads(0, 200);
    ProcessUse baseline = MeasureProcess(true);
    SIZE_T heapLevel = 0;

    const DWORD t0 = GetTickCount();
    unsigned done = 0;
    for (uint32_t index = first; done < count && (seconds == 0 || GetTickCount() - t0 < seconds * 1000);
         ++index, ++done) {
        Failure failure;
        bool ok;
        std::vector<ULONG> only(keep.begin(), keep.end());
        std::vector<ULONG> mutated;
        if (host)
            ok = RunHostSequence(module, mixer, seed, index, replay ? &keep : nullptr, hostFigures,
                                 baseline, &failure);
        else
            ok = RunDeviceAttempt(module, mixer, seed, index, replay ? &only : nullptr, deviceFigures,
                                  baseline, &failure, &mutated);
        if (ok && !replay && done + 1 == kHeapWarmUp)
            heapLevel = MeasureProcess(true).heapBytes;
        if (ok && !replay && heapLevel && (done + 1) % kHeapEvery == 0) {
            const SIZE_T now = MeasureProcess(true).heapBytes;
            if (now > heapLevel + kHeapSlack) {
                char text[96];
                snprintf(text, sizeof(text), "heap bytes in use rose from %lu to %lu",
                         static_cast<unsigned long>(heapLevel), static_cast<unsigned long>(now));
                failure = {"leak", text};
                ok = false;
            }
        }
        if (!ok) {
            Out("FAIL %s seed %lu %s %lu %s: %s\n", host ? "host" : "device",
                static_cast<unsigned long>(seed), host ? "sequence" : "attempt",
                static_cast<unsigned long>(index), failure.kind.c_str(), failure.detail.c_str());
            if (!host) {
                Out("MUTATED");
                for (ULONG m : mutated)
                    Out(" %lu", static_cast<unsigned long>(m));
                Out("\n");
            }
            TerminateProcess(GetCurrentProcess(), 3);
        }
        if (done % 50 == 49 && !replay)
            Out("PROGRESS %u\n", done + 1);
    }
    if (host) {
        Out("HOSTSTATS %lu %lu %lu %lu %lu %u %u", hostFigures.sequences, hostFigures.calls,
            hostFigures.queryCalls, hostFigures.panelCalls, hostFigures.startsRefused,
            static_cast<unsigned>(hostFigures.states.size()),
            static_cast<unsigned>(hostFigures.transitions.size()));
        for (uint32_t st : hostFigures.states)
            Out(" s%u", st);
        for (uint64_t tr : hostFigures.transitions)
            Out(" t%llu", static_cast<unsigned long long>(tr));
        Out("\n");
    } else {
        Out("DEVICESTATS %lu %lu %lu %lu %lu %lu", deviceFigures.attempts, deviceFigures.inits,
            deviceFigures.refused, deviceFigures.streamed, deviceFigures.mutations,
            static_cast<unsigned long>(mixer->GuardedReplyBuffers()));
        for (unsigned long k : deviceFigures.byKind)
            Out(" %lu", k);
        Out("\n");
    }
    Out("DONE %u\n", done);
    return 0;
}

// ================================================================ parent

struct ChildResult {
    bool failed = false;
    std::string failLine;
    std::vector<std::string> lines;
    unsigned done = 0;
};

ChildResult RunChild(const std::string& args, DWORD timeoutMs)
{
    ChildResult result;
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string command = std::string("\"") + exe + "\" child " + args;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &sa, 0);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::vector<char> cmd(command.begin(), command.end());
    cmd.push_back(0);
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        result.failed = true;
        result.failLine = "FAIL setup: the child process could not be started";
        return result;
    }
    CloseHandle(writeEnd);
    std::string buffer;
    const DWORD t0 = GetTickCount();
    for (;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr))
            break;
        if (avail) {
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(readEnd, chunk, std::min<DWORD>(avail, sizeof(chunk)), &got, nullptr) || !got)
                break;
            buffer.append(chunk, got);
            continue;
        }
        if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
            // Drain what is left.
            while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail) {
                char chunk[4096];
                DWORD got = 0;
                if (!ReadFile(readEnd, chunk, std::min<DWORD>(avail, sizeof(chunk)), &got, nullptr) || !got)
                    break;
                buffer.append(chunk, got);
            }
            break;
        }
        if (GetTickCount() - t0 > timeoutMs) {
            TerminateProcess(pi.hProcess, 9);
            WaitForSingleObject(pi.hProcess, 5000);
            buffer += "\nFAIL hang: the child did not end in time\n";
            break;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readEnd);
    size_t start = 0;
    while (start < buffer.size()) {
        size_t end = buffer.find('\n', start);
        if (end == std::string::npos)
            end = buffer.size();
        std::string line = buffer.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            result.lines.push_back(line);
        if (line.rfind("FAIL", 0) == 0 && result.failLine.empty())
            result.failLine = line;
        if (line.rfind("DONE ", 0) == 0)
            result.done = strtoul(line.c_str() + 5, nullptr, 10);
        start = end + 1;
    }
    if (code != 0 && result.failLine.empty())
    {
        char text[64];
        snprintf(text, sizeof(text), "FAIL crash: the child ended with code %lu",
                 static_cast<unsigned long>(code));
        result.failLine = text;
    }
    result.failed = !result.failLine.empty();
    return result;
}

std::string JoinList(const std::vector<size_t>& list)
{
    if (list.empty())
        return "-";
    std::string s;
    char number[16];
    for (size_t v : list) {
        snprintf(number, sizeof(number), s.empty() ? "%u" : ",%u", static_cast<unsigned>(v));
        s.append(number);
    }
    return s;
}

// The kind of a failure line ("crash", "hang", "leak", "overread", ...),
// so that a smaller case counts as the same failure only when it fails the
// same way.
std::string KindOf(const std::string& line)
{
    static const char* const kinds[] = {"overread", "crash", "hang", "leak", "consistency"};
    for (const char* k : kinds)
        if (line.find(std::string(" ") + k) != std::string::npos)
            return k;
    return "other";
}

// Delta debugging: the fewest items of `items` whose case still fails the
// same way.
std::vector<size_t> Shrink(const std::vector<size_t>& items, const std::string& kind,
                           const std::string& prefix, unsigned* runs)
{
    std::vector<size_t> current = items;
    auto fails = [&](const std::vector<size_t>& subset) {
        ++*runs;
        ChildResult r = RunChild(prefix + " " + JoinList(subset), 180000);
        return r.failed && KindOf(r.failLine) == kind;
    };
    size_t chunks = 2;
    while (current.size() >= 2 && *runs < 300) {
        const size_t size = (current.size() + chunks - 1) / chunks;
        bool reduced = false;
        for (size_t start = 0; start < current.size() && !reduced; start += size) {
            std::vector<size_t> complement;
            for (size_t i = 0; i < current.size(); ++i)
                if (i < start || i >= start + size)
                    complement.push_back(current[i]);
            if (!complement.empty() && fails(complement)) {
                current = complement;
                chunks = std::max<size_t>(chunks - 1, 2);
                reduced = true;
            }
        }
        if (!reduced) {
            if (chunks >= current.size())
                break;
            chunks = std::min(current.size(), chunks * 2);
        }
    }
    if (current.size() == 1 && fails({}))
        current.clear();
    return current;
}

struct Totals {
    unsigned long cases = 0, calls = 0, queryCalls = 0, panelCalls = 0, refusedStarts = 0;
    std::set<std::string> states, transitions;
    unsigned long inits = 0, refused = 0, streamed = 0, mutations = 0, guarded = 0;
    unsigned long byKind[static_cast<int>(vmix::Mutation::Count)] = {};
    std::map<std::string, unsigned> failures;
};

void AddFigures(const ChildResult& r, Totals& t)
{
    for (const std::string& line : r.lines) {
        if (line.rfind("HOSTSTATS ", 0) == 0) {
            unsigned long v[5] = {};
            sscanf(line.c_str() + 10, "%lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4]);
            t.cases += v[0];
            t.calls += v[1];
            t.queryCalls += v[2];
            t.panelCalls += v[3];
            t.refusedStarts += v[4];
            size_t at = 0;
            while ((at = line.find(' ', at + 1)) != std::string::npos) {
                const std::string word = line.substr(at + 1, line.find(' ', at + 1) - at - 1);
                if (word.size() > 1 && word[0] == 's')
                    t.states.insert(word);
                else if (word.size() > 1 && word[0] == 't')
                    t.transitions.insert(word);
            }
        } else if (line.rfind("DEVICESTATS ", 0) == 0) {
            unsigned long v[6 + static_cast<int>(vmix::Mutation::Count)] = {};
            const char* p = line.c_str() + 12;
            for (unsigned long& x : v) {
                char* end = nullptr;
                x = strtoul(p, &end, 10);
                if (end == p)
                    break;
                p = end;
            }
            t.cases += v[0];
            t.inits += v[1];
            t.refused += v[2];
            t.streamed += v[3];
            t.mutations += v[4];
            t.guarded += v[5];
            for (int k = 0; k < static_cast<int>(vmix::Mutation::Count); ++k)
                t.byKind[k] += v[6 + k];
        }
    }
}

int Parent(bool host, uint32_t seed, DWORD seconds, uint32_t cases)
{
    const char* what = host ? "host" : "device";
    Out("fuzz %s: seed %lu, %s %lu\n", what, static_cast<unsigned long>(seed),
        seconds ? "seconds" : (host ? "sequences" : "attempts"),
        static_cast<unsigned long>(seconds ? seconds : cases));
    // Children write the options of their sequences and may end without
    // putting the user's back: the parent keeps them.
    CSavedSettings saved;
    Totals totals;
    unsigned failures = 0;
    uint32_t next = 0;
    const DWORD t0 = GetTickCount();
    // Children run a batch each, so that a long run's figures arrive as it goes.
    const uint32_t batch = host ? 100 : 400;
    for (;;) {
        const DWORD elapsed = (GetTickCount() - t0) / 1000;
        if (seconds ? elapsed >= seconds : next >= cases)
            break;
        const uint32_t n = seconds ? batch : std::min(batch, cases - next);
        const DWORD left = seconds ? seconds - elapsed : 0;
        char args[128];
        snprintf(args, sizeof(args), "%s %lu %lu %lu %lu", what, static_cast<unsigned long>(seed),
                 static_cast<unsigned long>(next), static_cast<unsigned long>(n),
                 static_cast<unsigned long>(left));
        ChildResult r = RunChild(args, 600000 + left * 1000);
        AddFigures(r, totals);
        if (!r.failed) {
            next += std::max(r.done, 1u);
            continue;
        }
        ++failures;
        Out("%s\n", r.failLine.c_str());
        // Which case failed: "... sequence N ..." or "... attempt N ...".
        uint32_t failed = next;
        const char* key = host ? " sequence " : " attempt ";
        const size_t at = r.failLine.find(key);
        if (at != std::string::npos)
            failed = strtoul(r.failLine.c_str() + at + strlen(key), nullptr, 10);
        const std::string kind = KindOf(r.failLine);
        totals.failures[kind]++;
        char prefix[96];
        snprintf(prefix, sizeof(prefix), "%s %lu %lu 1 0", what, static_cast<unsigned long>(seed),
                 static_cast<unsigned long>(failed));
        std::vector<size_t> items;
        if (host) {
            for (size_t i = 0; i < MakeSequence(seed, failed).size(); ++i)
                items.push_back(i);
        } else {
            for (const std::string& line : r.lines)
                if (line.rfind("MUTATED", 0) == 0)
                    items = ParseList(line.size() > 8 ? line.c_str() + 8 : "-");
            // The list printed is space separated.
            items.clear();
            for (const std::string& line : r.lines) {
                if (line.rfind("MUTATED", 0) != 0)
                    continue;
                const char* p = line.c_str() + 7;
                char* end = nullptr;
                for (unsigned long v = strtoul(p, &end, 10); end != p; v = strtoul(p, &end, 10)) {
                    items.push_back(v);
                    p = end;
                }
            }
        }
        unsigned runs = 0;
        const std::vector<size_t> shortest = Shrink(items, kind, prefix, &runs);
        Out("  reproduce: fuzz_driver child %s %s\n", prefix, JoinList(shortest).c_str());
        if (host) {
            const std::vector<Step> steps = MakeSequence(seed, failed);
            const SequenceSettings set = SettingsOf(seed, failed);
            Out("  settings: modeless %lu, auto-open %lu, preferred size %ld, show metrics %lu\n",
                static_cast<unsigned long>(set.modeless), static_cast<unsigned long>(set.autoOpen),
                static_cast<long>(set.preferred), static_cast<unsigned long>(set.metrics));
            Out("  shortest sequence (%u of %u steps, %u runs to find):\n",
                static_cast<unsigned>(shortest.size()), static_cast<unsigned>(steps.size()), runs);
            for (size_t i : shortest)
                Out("    %2u  %s\n", static_cast<unsigned>(i), DescribeStep(steps[i]).c_str());
        } else {
            Out("  fewest mutations (%u of %u, %u runs to find): requests %s\n",
                static_cast<unsigned>(shortest.size()), static_cast<unsigned>(items.size()), runs,
                JoinList(shortest).c_str());
        }
        next = failed + 1;
        if (failures >= 20)
            break;
    }
    const double minutes = (GetTickCount() - t0) / 60000.0;
    if (host) {
        Out("host fuzzing: %lu sequences, %lu calls on the main thread, %lu from the query thread, "
            "%lu controlPanel calls from the panel thread in %.1f min\n",
            totals.cases, totals.calls, totals.queryCalls, totals.panelCalls, minutes);
        Out("  distinct host states %u, distinct (state, call, answer) transitions %u, "
            "starts refused by a loaded machine %lu\n",
            static_cast<unsigned>(totals.states.size()), static_cast<unsigned>(totals.transitions.size()),
            totals.refusedStarts);
    } else {
        Out("device fuzzing: %lu init attempts (%lu refused by the driver, %lu streamed after), "
            "%lu mutated replies in %.1f min\n",
            totals.cases, totals.refused, totals.streamed, totals.mutations, minutes);
        Out("  reply buffers placed before an inaccessible page: %lu\n", totals.guarded);
        Out("  mutations:");
        for (int k = 0; k < static_cast<int>(vmix::Mutation::Count); ++k)
            Out(" %s %lu%s", kMutationNames[k], totals.byKind[k],
                k + 1 < static_cast<int>(vmix::Mutation::Count) ? "," : "\n");
    }
    Out("  failures: %u", failures);
    for (const auto& f : totals.failures)
        Out(", %s %u", f.first.c_str(), f.second);
    Out("\n");
    return static_cast<int>(std::min(failures, 100u));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "child") == 0)
        return Child(argc, argv);
    if (argc < 2 || (strcmp(argv[1], "host") != 0 && strcmp(argv[1], "device") != 0)) {
        fprintf(stderr, "usage: fuzz_driver host|device --seed S (--seconds T | --cases N)\n");
        return 100;
    }
    const bool host = strcmp(argv[1], "host") == 0;
    uint32_t seed = 1, cases = host ? 50 : 500;
    DWORD seconds = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seed") == 0)
            seed = strtoul(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--seconds") == 0)
            seconds = strtoul(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--cases") == 0)
            cases = strtoul(argv[i + 1], nullptr, 10);
    }
    return Parent(host, seed, seconds, cases);
}
