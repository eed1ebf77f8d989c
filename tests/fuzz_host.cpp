/*
 * Plays generated sequences of IASIO calls against the driver and checks the answers against a
 * model of the state the host has brought it into. MakeSequence derives the steps from seed and
 * index; RunHostSequence writes the settings, builds a CHostRun and feeds it the steps, which are
 * dispatched through kOperations. The run's flags are the model: answers update them, and they
 * decide what later answers must be. Two more threads call the same driver object, so it may be
 * released only once both are quiet. DescribeStep decodes steps with the helpers that run them.
 */
#include "tests/fuzz_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "panel/BufferSizes.h"
#include "resources/Product.h"

namespace kelvane_fuzz {

using kelvane_test::CreateDriver;
using kelvane_test::Module;

namespace {

// Steps index this list by modulus, so adding or moving an entry changes what an old seed does.
// With 24 entries, a word of 30 gives index 6, the value 14, which is the first channel number
// past the inputs.
const long kLongEdges[] = {0, 1, -1, 2, 3, 13, 14, 15, 16, 255, 256, 257, 511, 512,
                           1000, 1024, 2048, 4096, 0x7FFF, 0x10000, 0x1FFFFFFF, 0x20000000,
                           0x7FFFFFFF, LONG_MIN};
constexpr uint32_t kLongEdgeCount = sizeof(kLongEdges) / sizeof(kLongEdges[0]);
// Of these the driver has to accept just 48000. NAN compares unequal to everything, itself
// included, so it falls on the refused side of the comparison in SampleRate.
const double kRates[] = {48000.0, 44100.0, 96000.0, 0.0, -48000.0, 47999.99, 1e300, NAN, INFINITY};
constexpr uint32_t kRateCount = sizeof(kRates) / sizeof(kRates[0]);

// Buffer sizes a host may ask for: the usual ones most often.
long BufferSizeOf(uint32_t a)
{
    const long usual[] = {256, 512, 1024, 2048, 256, 512};
    const long odd[] = {1, 3, 64, 100, 255, 257, 1000, 4096, 0, -1, 0x20000000, 0x7FFFFFFF,
                        LONG_MIN, 0x1FFFFFFF, 0x10000000, 0x0FFFFFFF};
    // The last decimal digit chooses the table and the digits above it the entry: 23 gives
    // usual[2], which is 1024, and 48 gives odd[4], which is 255.
    if (a % 10 < 7)
        return usual[(a / 10) % 6];
    const long size = odd[(a / 10) % (sizeof(odd) / sizeof(odd[0]))];
    // A 64-bit process may hold halves of hundreds of millions of samples,
    // and the driver takes them (zero-filled): sizes that no 32-bit
    // process can hold are asked there only.
    if (sizeof(void*) == 8 && size > 0x10000)
        return 4096;
    // Zero and the negative sizes pass through on both kinds of process, so the refusal of bad
    // sizes is exercised on either.
    return size;
}

// The step's pointer arguments are null.
bool WithNulls(const Step& s) { return s.a % 8 == 0; }

// The reference of setClockSource and the selector of future: small values
// most often, else an edge value.
long SmallOrEdge(const Step& s)
{
    // With b divisible by three, a gives 0 to 19; otherwise it picks an edge. So a = 25 yields 5
    // when b is 3, and kLongEdges[1], which is 1, when b is 4.
    return s.b % 3 == 0 ? static_cast<long>(s.a % 20) : kLongEdges[s.a % kLongEdgeCount];
}

// Indexed by channel number, so the order is part of the check. The 14 names match the 14 inputs
// expected after init, and GetChannelInfo looks a name up only after it has found the channel
// valid.
const char* const kInputNames[] = {"Left", "Right", "Mic 1", "Mic 2", "Mic 3", "Mic 4",
                                   "USB Left", "USB Right", "TRRS Left", "TRRS Right",
                                   "Bluetooth Left", "Bluetooth Right", "Sounds Left",
                                   "Sounds Right"};

// ASE_OK counts as a member of the set. ASE_SUCCESS, with which future says yes, does not.
bool IsAsioError(long e)
{
    return e == ASE_OK || e == ASE_NotPresent || e == ASE_HWMalfunction ||
           e == ASE_InvalidParameter || e == ASE_InvalidMode || e == ASE_SPNotAdvancing ||
           e == ASE_NoClock || e == ASE_NoMemory;
}

bool Terminated(const char* text, size_t size)
{
    // Searches no further than size bytes, so it can be asked about a text that has no end, where
    // strlen would run on.
    return memchr(text, 0, size) != nullptr;
}

class CHostRun;

// One operation of the host model: its name (in the watchdog's reports and
// in a shortest sequence), how often it is drawn, how long its call of the
// driver may take, and the step that makes the call and checks the answer.
struct Operation {
    const char* name;
    uint32_t weight;
    DWORD bound;
    // The returned value becomes the answer part of a transition. Steps whose driver call returns
    // nothing give 0.
    long (CHostRun::*run)(const Step&);
};

// One driver object and the host's view of its state.
class CHostRun {
public:
    CHostRun(const Module& module, HostFigures& figures, CChecks& checks)
        : m_module(module), m_figures(figures), m_checks(checks)
    {
        // The event must exist before the panel thread, which waits on it at once. Both threads
        // may run before the constructor is done; they find the flags and the null driver pointer
        // ready, because member initialisers run ahead of this body.
        m_panelEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        m_panel = CreateThread(nullptr, 0, PanelThread, this, 0, nullptr);
        m_query = CreateThread(nullptr, 0, QueryThread, this, 0, nullptr);
    }
    ~CHostRun()
    {
        // The driver goes first, while the panel thread is still there to finish a call that is
        // under way.
        ReleaseDriver();
        // Must be set before the event. The other way round, the panel thread could use up the
        // auto-reset signal, see no request to quit and wait again, and the join below would not
        // end.
        m_quit = true;
        SetEvent(m_panelEvent);
        WaitForSingleObject(m_panel, INFINITE);
        WaitForSingleObject(m_query, INFINITE);
        CloseHandle(m_panel);
        CloseHandle(m_query);
        CloseHandle(m_panelEvent);
    }
    CHostRun(const CHostRun&) = delete;
    CHostRun& operator=(const CHostRun&) = delete;

    // The host's operations, in the order of Op.
    static const Operation kOperations[];
    // The enum value is the row number, so a row out of place would run and time one operation
    // under the name of another.
    static const Operation& Of(Op op) { return kOperations[static_cast<size_t>(op)]; }

    void Run(const Step& s)
    {
        // The first step, and the first one after a Release, gets a new driver here. A sequence
        // can therefore go through several driver objects.
        if (!m_driver && !Create())
            return;
        ++m_figures.calls;
        // Taken before the call, so that a transition pairs the state the driver was called in
        // with the answer it gave.
        const uint32_t state = StateBits();
        m_figures.states.insert(state);
        const long answer = (this->*Of(s.op).run)(s);
        // Packs state, operation and answer into one number: state 3, start (row 4) and answer 0
        // give 0x30400000000. The answer is cast to 32 unsigned bits first, since the sign bits of
        // a negative one would otherwise overwrite the other two parts.
        m_figures.transitions.insert((static_cast<uint64_t>(state) << 40) |
                                     (static_cast<uint64_t>(s.op) << 32) | static_cast<uint32_t>(answer));
    }

    void ReleaseDriver()
    {
        // Makes a second call harmless: a Release step, the end of a sequence and the destructor
        // may all come here in turn.
        if (!m_driver)
            return;
        // Has to come before Release: afterwards neither thread is inside the driver, nor will one
        // enter it until Create turns the queries on again or a later step asks for the panel.
        PauseOtherThreads();
        {
            CCall call(kMainSlot, Of(Op::Release).name, Of(Op::Release).bound);
            const ULONG left = m_driver->Release();
            if (left != 0)
                m_checks.Fail("consistency", "Release left %lu references", left);
        }
        // Cleared only once Release has returned, because PauseOtherThreads still needs the
        // pointer to call stop.
        m_driver = nullptr;
        // A stream that was running may switch until Release has ended it, so permission is
        // withdrawn after the call, not before.
        m_host.switchesAllowed = false;
        m_host.infos.clear();
        CheckHost();
        m_initialised = m_buffers = m_running = false;
    }

    bool m_modeless = true;
    CCheckingHost m_host;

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
        // A new driver counts from the beginning, so a position read from the previous one must
        // not be held against it.
        m_lastPosition = 0;
        // Last, when the pointer is in place, since the query thread starts calling as soon as it
        // sees the flag. Setting FUZZ_NOQUERY in the environment keeps that thread idle.
        m_queriesOn = getenv("FUZZ_NOQUERY") == nullptr;
        return true;
    }

    uint32_t StateBits() const
    {
        // Initialised with buffers and running is 7; a busy panel makes it 15. The panel bit
        // depends on another thread's timing, so the states counted for one seed can differ
        // between runs.
        return (m_initialised ? 1 : 0) | (m_buffers ? 2 : 0) | (m_running ? 4 : 0) |
               (m_panelBusy.load() ? 8 : 0) | (m_host.timeInfoAnswer ? 16 : 0);
    }

    // The other two threads stop calling before the driver is released, as
    // a host's threads do: a modal panel they hold open is closed with stop.
    void PauseOtherThreads()
    {
        // The flag goes down before the wait. A query that had already begun is waited out, and
        // one about to begin sees the flag and backs off.
        m_queriesOn = false;
        while (m_queryBusy.load())
            Sleep(1);
        if (m_panelBusy.load()) {
            const DWORD t0 = GetTickCount();
            // Gives a call that does not block up to 300 ms to return by itself; stop is kept for
            // a panel that is still open after that.
            while (m_panelBusy.load() && GetTickCount() - t0 < 300)
                Sleep(5);
            if (m_panelBusy.load()) {
                CCall call(kMainSlot, "stop (closing a modal panel)", kRunBound);
                // Also ends the stream if one is running, hence the model is brought up to date
                // with it, as after a Stop step.
                m_driver->stop();
                m_running = false;
                m_host.switchesAllowed = false;
            }
            // Has no limit of its own. The call being waited for is watched in the panel slot
            // under its own bound.
            while (m_panelBusy.load())
                Sleep(5);
        }
    }

    void CheckHost()
    {
        // The callbacks cannot fail the case where they are; they leave a count and a text in the
        // host, which become a failure here once a call that ends streaming has returned.
        if (m_host.violations.load())
            m_checks.Fail("consistency", "%s", m_host.violation);
    }

    void Expect(bool ok, const char* what, long answer)
    {
        if (!ok)
            m_checks.Fail("consistency", "%s answered %ld", what, answer);
    }

    // The step's call of the driver, watched under its operation's name and
    // bound.
    template <typename F>
    auto Call(const Step& s, F call) -> decltype(call())
    {
        // Lives until call() has returned, so the bound covers the driver's work and not the
        // checks after it. Returning call() directly also lets lambdas without a result through,
        // such as that of getDriverName.
        CCall watched(kMainSlot, Of(s.op).name, Of(s.op).bound);
        return call();
    }

    // ---------------------------------------------------------- the steps

    long Init(const Step& s)
    {
        const ASIOBool r = Call(s, [&] {
            // The window handle is null or an arbitrary number that belongs to no window of this
            // program, and init has to succeed with either.
            return m_driver->init(s.b % 4 == 0 ? nullptr
                                               : reinterpret_cast<void*>(static_cast<uintptr_t>(s.b)));
        });
        // Holds for a repeated init as well: the step can be drawn again on a driver that is
        // already initialised, in the middle of a run too.
        Expect(r == ASIOTrue, "init of the present mixer", r);
        if (r == ASIOTrue)
            m_initialised = true;
        return r;
    }

    long GetDriverName(const Step& s)
    {
        const bool nulls = WithNulls(s);
        CGuarded name(kAsioDriverNameSize);
        // Filled with a nonzero byte, so a name written without its terminator does not end by
        // luck.
        memset(name.as<char>(), 0x55, name.size());
        Call(s, [&] { m_driver->getDriverName(nulls ? nullptr : name.as<char>()); });
        if (!nulls && strcmp(name.as<char>(), kProductName) != 0)
            m_checks.Fail("consistency", "getDriverName gave another name");
        return 0;
    }

    long GetDriverVersion(const Step& s)
    {
        const long v = Call(s, [&] { return m_driver->getDriverVersion(); });
        Expect(v == 1, "getDriverVersion", v);
        return v;
    }

    long GetErrorMessage(const Step& s)
    {
        const bool nulls = WithNulls(s);
        CGuarded text(kAsioErrorMessageSize);
        memset(text.as<char>(), 0x55, text.size());
        Call(s, [&] { m_driver->getErrorMessage(nulls ? nullptr : text.as<char>()); });
        // Termination is tested first because strcmp in the next branch relies on it. Before init
        // the wording is left open and just the terminator is required.
        if (!nulls && !Terminated(text.as<char>(), text.size()))
            m_checks.Fail("consistency", "getErrorMessage left its text unterminated");
        else if (!nulls && m_initialised && strcmp(text.as<char>(), "ASIO OK") != 0)
            m_checks.Fail("consistency", "getErrorMessage after a successful init: \"%s\"",
                          text.as<char>());
        return 0;
    }

    long Start(const Step& s)
    {
        // Remembered so that a start without buffers can be shown to have called the host not even
        // once.
        const long before = m_host.switches.load();
        // Granted before the call, since the first switch may come before start has returned. It
        // is taken back below if start is refused.
        if (m_buffers)
            m_host.switchesAllowed = true;
        const long r = Call(s, [&] { return m_driver->start(); });
        if (!m_buffers) {
            Expect(r == ASE_NotPresent, "start without buffers", r);
            if (m_host.switches.load() != before)
                m_checks.Fail("consistency", "start without buffers called the host");
        } else if (!m_initialised) {
            // Buffers can exist before init in one way: the empty request set names no channel
            // that could be refused, so createBuffers takes it. Starting such a set must still
            // fail.
            Expect(r == ASE_NotPresent, "start before init", r);
        } else {
            // The machine may keep the stream thread from the device's
            // first frames for a second; that refusal is counted, not
            // failed.
            Expect(r == ASE_OK || r == ASE_HWMalfunction, "start", r);
            if (r == ASE_HWMalfunction)
                ++m_figures.startsRefused;
        }
        m_running = r == ASE_OK;
        if (!m_running)
            m_host.switchesAllowed = false;
        // The position may begin again with each start, so the comparison in GetSamplePosition has
        // to begin again too.
        m_lastPosition = 0;
        return r;
    }

    long Stop(const Step& s)
    {
        const long r = Call(s, [&] { return m_driver->stop(); });
        // Expected in every state: stopping a driver that is not running, has no buffers or was
        // not initialised is no error.
        Expect(r == ASE_OK, "stop", r);
        m_running = false;
        m_host.switchesAllowed = false;
        CheckHost();
        return r;
    }

    long GetChannels(const Step& s)
    {
        // One word decides both pointers: a remainder of 0 drops the first and 1 the second, so
        // they are not null together. Either one must be enough for a refusal.
        const bool nullIn = WithNulls(s), nullOut = s.a % 8 == 1;
        long in = -7, out = -7;
        const long r = Call(s, [&] {
            return m_driver->getChannels(nullIn ? nullptr : &in, nullOut ? nullptr : &out);
        });
        if (nullIn || nullOut) {
            Expect(r == ASE_InvalidParameter, "getChannels with a null pointer", r);
        } else {
            Expect(r == ASE_OK, "getChannels", r);
            // Before init the call still succeeds, but with zero channels on both sides. The start
            // value -7 makes an output that was not written show up as a wrong count.
            const bool counts = m_initialised ? (in == 14 && out == 2) : (in == 0 && out == 0);
            if (!counts)
                m_checks.Fail("consistency", "getChannels gave %ld and %ld", in, out);
        }
        return r;
    }

    long GetLatencies(const Step& s)
    {
        const bool nulls = WithNulls(s);
        long in = -7, out = -7;
        const long r = Call(s, [&] { return m_driver->getLatencies(nulls ? nullptr : &in, &out); });
        // The figures follow the buffer size (the stored preference
        // before createBuffers, taken as stored): only the answer and,
        // with a buffer set, their order are checked.
        if (nulls)
            Expect(r == ASE_InvalidParameter, "getLatencies with a null pointer", r);
        else if (r != ASE_OK || (m_buffers && (in < 1 || out < in)))
            m_checks.Fail("consistency", "getLatencies gave %ld: %ld and %ld", r, in, out);
        return r;
    }

    long GetBufferSize(const Step& s)
    {
        const bool nulls = WithNulls(s);
        long mn = -7, mx = -7, pref = -7, gran = -7;
        // The granularity looked for, -1, is the ASIO way to say that sizes go in powers of two.
        const long r = Call(s, [&] {
            return m_driver->getBufferSize(&mn, nulls ? nullptr : &mx, &pref, &gran);
        });
        if (nulls)
            Expect(r == ASE_InvalidParameter, "getBufferSize with a null pointer", r);
        else if (r != ASE_OK || mn != kMinBufferSize || mx != kMaxBufferSize || gran != -1)
            m_checks.Fail("consistency", "getBufferSize gave %ld: %ld %ld %ld", r, mn, mx, gran);
        return r;
    }

    // canSampleRate and setSampleRate.
    long SampleRate(const Step& s)
    {
        const double rate = kRates[s.a % kRateCount];
        const long r = Call(s, [&] {
            return s.op == Op::CanSampleRate ? m_driver->canSampleRate(rate) : m_driver->setSampleRate(rate);
        });
        // The comparison is exact on purpose of the rule it checks: 47999.99 and -48000 have to be
        // refused just like 44100.
        Expect(r == (rate == 48000.0 ? ASE_OK : ASE_NoClock), Of(s.op).name, r);
        return r;
    }

    long GetSampleRate(const Step& s)
    {
        const bool nulls = WithNulls(s);
        double rate = -1;
        const long r = Call(s, [&] { return m_driver->getSampleRate(nulls ? nullptr : &rate); });
        if (nulls)
            Expect(r == ASE_InvalidParameter, "getSampleRate with a null pointer", r);
        else
            Expect(r == ASE_OK && rate == 48000.0, "getSampleRate", r);
        return r;
    }

    long GetClockSources(const Step& s)
    {
        const bool nulls = WithNulls(s);
        CGuarded clocks(sizeof(ASIOClockSource));
        // Goes in as -1, 0 or 1 and must come back as 1 whichever it was. The guarded block holds
        // exactly one record, so a second one would be written past its end.
        long count = static_cast<long>(s.b % 3) - 1;
        const long r = Call(s, [&] {
            return m_driver->getClockSources(nulls ? nullptr : clocks.as<ASIOClockSource>(), &count);
        });
        if (nulls)
            Expect(r == ASE_InvalidParameter, "getClockSources with a null pointer", r);
        else if (r != ASE_OK || count != 1 || strcmp(clocks.as<ASIOClockSource>()->name, "Internal") != 0)
            m_checks.Fail("consistency", "getClockSources gave %ld, %ld sources", r, count);
        return r;
    }

    long SetClockSource(const Step& s)
    {
        const long ref = SmallOrEdge(s);
        const long r = Call(s, [&] { return m_driver->setClockSource(ref); });
        // Reference 0 is the single clock there is; any other value, negative ones included, has
        // to be turned down.
        Expect(r == (ref == 0 ? ASE_OK : ASE_NotPresent), "setClockSource", r);
        return r;
    }

    long GetSamplePosition(const Step& s)
    {
        const bool nulls = WithNulls(s);
        ASIOSamples pos = {0xDEADF00D, 0xDEADF00D};
        ASIOTimeStamp stamp = {0xDEADF00D, 0xDEADF00D};
        const long r = Call(s, [&] { return m_driver->getSamplePosition(nulls ? nullptr : &pos, &stamp); });
        if (nulls) {
            Expect(r == ASE_InvalidParameter, "getSamplePosition with a null pointer", r);
        } else {
            Expect(r == ASE_OK, "getSamplePosition", r);
            // ASIO splits the 64-bit position into two 32-bit halves: hi 1 and lo 5 make
            // 4294967301. The cast comes before the shift, which would otherwise be done in 32
            // bits.
            const uint64_t p = (static_cast<uint64_t>(pos.hi) << 32) | pos.lo;
            // Compared within a run only, and an equal position is fine, as two reads can fall
            // between the same two switches.
            if (m_running && p < m_lastPosition)
                m_checks.Fail("consistency", "the sample position went back within a run");
            m_lastPosition = p;
        }
        return r;
    }

    long GetChannelInfo(const Step& s)
    {
        CGuarded record(sizeof(ASIOChannelInfo));
        ASIOChannelInfo* info = record.as<ASIOChannelInfo>();
        memset(info, 0x55, sizeof(*info));
        info->channel = kLongEdges[s.a % kLongEdgeCount];
        info->isInput = static_cast<long>(s.b % 4) - 1;  // -1, 0, 1, 2
        // Drawn from c because a and b already carry the channel and the direction.
        const bool nullRecord = s.c % 16 == 0;
        const long r = Call(s, [&] { return m_driver->getChannelInfo(nullRecord ? nullptr : info); });
        if (nullRecord) {
            Expect(r == ASE_InvalidParameter, "getChannelInfo(null)", r);
            return r;
        }
        // Any nonzero isInput means input, so -1 and 2 are held to the 14 inputs. Before init the
        // count is 0 and every channel is out of range.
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
            // A channel must be reported active exactly when it belongs to the set last granted.
            // Directions are compared as true or false, so a buffer requested with isInput 2
            // matches a query with 1.
            bool requested = false;
            for (const ASIOBufferInfo& b : m_host.infos)
                requested |= (b.isInput != 0) == (info->isInput != 0) && b.channelNum == info->channel;
            if ((info->isActive == ASIOTrue) != (m_buffers && requested))
                m_checks.Fail("consistency", "channel %ld %s active", info->channel,
                              info->isActive ? "is" : "is not");
        }
        return r;
    }

    long CreateBuffers(const Step& s)
    {
        // The request set: which channels, in which order, with which flags.
        std::vector<ASIOBufferInfo> req;
        const uint32_t kind = s.a % 16;
        // Seeded from the step's own word, so a step builds the same request set in a replay,
        // whichever other steps were left out.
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
        // Asking for one channel twice is allowed: the rules below limit channel numbers and
        // totals, not repetition.
        case 6: req = {{ASIOTrue, 3, {}}, {ASIOTrue, 3, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, 1, {}}}; break;  // duplicated
        // Each channel number here is valid, as 14 wraps to 0. What must be refused is the
        // fifteenth input request.
        case 7:
            for (long c = 0; c < 15; ++c)                                  // one input too many
                req.push_back({ASIOTrue, c % 14, {}});
            break;
        case 8: req = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, 0, {}}}; break;
        case 9: req = {{2, 5, {}}, {-1, 6, {}}, {ASIOFalse, 1, {}}}; break;  // isInput other than 0/1
        case 10: req = {{ASIOTrue, LONG_MIN, {}}}; break;
        case 11: req = {{ASIOFalse, 0x7FFFFFFF, {}}}; break;
        default: {
            // Kinds 12 to 15 end here: 1 to 20 requests, mostly with plausible channels, so good
            // sets, bad sets and sets too long for the device all turn up.
            const uint32_t n = 1 + r.Below(20);
            for (uint32_t i = 0; i < n; ++i)
                req.push_back({r.Chance(60) ? ASIOTrue : ASIOFalse,
                               r.Chance(85) ? static_cast<long>(r.Below(15)) - (r.Chance(5) ? 1 : 0)
                                            : kLongEdges[r.Below(kLongEdgeCount)],
                               {}});
            break;
        }
        }
        // Both halves get the same junk address, so a request the driver left unfilled shows up
        // below as halves zero bytes apart.
        for (ASIOBufferInfo& b : req)
            b.buffers[0] = b.buffers[1] = reinterpret_cast<void*>(0xDEADF00D);
        const long bufferSize = BufferSizeOf(s.b);
        // The count passed: the array's, or a wrong one now and then.
        long count = static_cast<long>(req.size());
        // Values 0 to 4 leave the arguments alone. A null array is tried only with a positive
        // count, because with no requests null is a proper argument.
        const uint32_t variant = s.c % 8;
        bool nullArray = false, nullCallbacks = false;
        if (variant == 5 && count > 0)
            nullArray = true;
        if (variant == 6)
            count = -1 - static_cast<long>(s.c % 3);
        if (variant == 7)
            nullCallbacks = true;
        // The fields of c are taken from different bit positions, so the answers and the missing
        // callbacks vary separately from the variant. This one also feeds the state bits.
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
        // The driver can learn that the host takes time information only by asking through the
        // message callback, so without that callback the answer does not count.
        const bool timeInfo = withMessage && m_host.timeInfoAnswer;

        // The request array ends where committed memory ends: the driver
        // must read no request past the count.
        CGuarded array(sizeof(ASIOBufferInfo) * req.size());
        if (!req.empty())
            memcpy(array.as<ASIOBufferInfo>(), req.data(), sizeof(ASIOBufferInfo) * req.size());
        // A running stream may switch until createBuffers has stopped it.
        const long answer = Call(s, [&] {
            return m_driver->createBuffers(nullArray || req.empty() ? nullptr : array.as<ASIOBufferInfo>(),
                                           count, bufferSize, nullCallbacks ? nullptr : &callbacks);
        });
        // Done whatever the answer is: even a refused createBuffers is expected to have stopped
        // the stream that was running.
        m_host.switchesAllowed = false;
        m_running = false;
        CheckHost();

        // What the answer must be.
        const long inputs = m_initialised ? 14 : 0, outputs = m_initialised ? 2 : 0;
        bool badChannels = false;
        long ins = 0, outs = 0;
        // Repeats the driver's decision in request order. With three outputs, the third finds outs
        // at 2 and is bad although its channel exists. A wrong count needs no care here, since a
        // negative one is settled as a bad argument.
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
        // A host that takes time information but gives only the plain
        // switch is called through it.
        const bool noSwitch = timeInfo ? !withTimeInfo && !withSwitch : !withSwitch;
        // The order of the branches is the order of precedence: a call with several things wrong
        // is judged by the first that applies. Memory comes before the missing switch, so a large
        // size may fail for either reason.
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
        // A refusal leaves the host without any buffers, the earlier set included, so the next
        // start is expected to answer ASE_NotPresent.
        m_buffers = answer == ASE_OK;
        m_host.infos.clear();
        if (m_buffers) {
            const ASIOBufferInfo* got = array.as<ASIOBufferInfo>();
            for (size_t i = 0; i < req.size(); ++i) {
                // The second half must follow the first directly, at four bytes a sample: 256
                // frames put it 1024 bytes further on. The largest size not refused outright,
                // 0x0FFFFFFF, gives 0x3FFFFFFC, which still fits a long.
                if (!got[i].buffers[0] || !got[i].buffers[1] ||
                    static_cast<BYTE*>(got[i].buffers[1]) - static_cast<BYTE*>(got[i].buffers[0]) !=
                        static_cast<ptrdiff_t>(bufferSize * 4))
                    m_checks.Fail("consistency", "createBuffers gave request %u halves that do not fit",
                                  static_cast<unsigned>(i));
                // Copied, since the guarded array is gone when this step returns and the host's
                // callbacks need the buffer addresses during later steps.
                m_host.infos.push_back(got[i]);
            }
            m_host.bufferSize = bufferSize;
        }
        return answer;
    }

    long DisposeBuffers(const Step& s)
    {
        const long r = Call(s, [&] { return m_driver->disposeBuffers(); });
        // Expected without buffers too, and while running, when the call has to stop the stream
        // first.
        Expect(r == ASE_OK, "disposeBuffers", r);
        m_running = m_buffers = false;
        m_host.switchesAllowed = false;
        m_host.infos.clear();
        CheckHost();
        return r;
    }

    // controlPanel, always from the second thread: a modal panel waits for
    // the user, and the driver makes the panel modal on its own (a stop
    // within 200 ms of controlPanel), so the host's call may block until
    // the main thread stops the driver.
    long ControlPanel(const Step&)
    {
        if (!m_panelBusy.load()) {
            // Raised here and not by the panel thread, so that a release right after this step
            // waits for a call that has not begun yet. If a call is still open, the step does
            // nothing.
            m_panelBusy = true;
            SetEvent(m_panelEvent);
        }
        return 0;
    }

    long Future(const Step& s)
    {
        const long sel = SmallOrEdge(s);
        const long r = Call(s, [&] {
            // An even c passes an arbitrary number as the parameter, so the driver has to answer
            // these selectors without reading or writing through it.
            return m_driver->future(sel, s.c % 2 ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(s.c)));
        });
        const bool yes = sel == 1 || sel == 2 || sel == 3 || sel == 9 || sel == 10 || sel == 11;
        Expect(r == (yes ? ASE_SUCCESS : ASE_NotPresent), "future", r);
        return r;
    }

    long OutputReady(const Step& s)
    {
        const long r = Call(s, [&] { return m_driver->outputReady(); });
        Expect(r == ASE_NotPresent, "outputReady", r);
        return r;
    }

    long ReleaseStep(const Step&)
    {
        // Leaves the run usable, as the next step creates another driver and starts the model from
        // nothing.
        ReleaseDriver();
        return 0;
    }

    long Wait(const Step& s)
    {
        // Between 0 and 59 ms, time in which a started stream can switch and the other two threads
        // can get their calls in.
        Sleep(s.a % 60);
        return 0;
    }

    // ---------------------------------------------------- the other threads

    static DWORD WINAPI PanelThread(void* self)
    {
        CHostRun* run = static_cast<CHostRun*>(self);
        while (!run->m_quit.load()) {
            WaitForSingleObject(run->m_panelEvent, INFINITE);
            // The destructor wakes the thread with the same event, so a wake-up is not yet a
            // request for the panel.
            if (run->m_quit.load())
                break;
            if (run->m_panelBusy.load() && run->m_driver) {
                long r;
                {
                    CCall call(kPanelSlot, Of(Op::PanelThread).name, Of(Op::PanelThread).bound);
                    r = run->m_driver->controlPanel();
                }
                ++run->m_figures.panelCalls;
                if (r != ASE_OK)
                    run->m_checks.Fail("consistency", "controlPanel from a second thread answered %ld", r);
            }
            // Lowered last, after the final use of the driver, because PauseOtherThreads takes it
            // as leave to release the object.
            run->m_panelBusy = false;
        }
        return 0;
    }

    static DWORD WINAPI QueryThread(void* self)
    {
        CHostRun* run = static_cast<CHostRun*>(self);
        // The thread id is the seed, so what this thread asks is not fixed by the case's seed and
        // can differ in a replay.
        CRandom r(GetCurrentThreadId());
        while (!run->m_quit.load()) {
            if (!run->m_queriesOn.load()) {
                Sleep(1);
                continue;
            }
            run->m_queryBusy = true;
            // The second look, with the busy flag already up, closes the gap after the first. If
            // the main thread turns queries off in between, either it sees the busy flag and
            // waits, or this thread sees the change and leaves the driver alone.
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
        // Has to keep the order of the cases below, since the same number picks the name for the
        // watchdog and the call.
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
            // Channels 0 to 15 reach past the end of both directions. That is no failure here, as
            // ASE_InvalidParameter is a proper answer, and whether init has run is not known to
            // this thread.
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

    const Module& m_module;
    ASIOCallbacks m_callbacks[2] = {};
    int m_callbackSet = 0;
    HostFigures& m_figures;
    CChecks& m_checks;
    // Changed by the main thread alone. The others use it while their busy flag is up, and
    // ReleaseDriver waits for both flags before it clears the pointer.
    IASIO* volatile m_driver = nullptr;
    // Used by the main thread alone, so they need no lock; the helper threads must not base their
    // checks on them.
    bool m_initialised = false, m_buffers = false, m_running = false;
    uint64_t m_lastPosition = 0;
    HANDLE m_panel, m_query, m_panelEvent;
    std::atomic<bool> m_quit{false}, m_panelBusy{false}, m_queriesOn{false}, m_queryBusy{false};
};

// In the order of Op; the weights are how often each step is drawn.
const Operation CHostRun::kOperations[] = {
    {"init", 8, kInitBound, &CHostRun::Init},
    {"getDriverName", 2, kQueryBound, &CHostRun::GetDriverName},
    {"getDriverVersion", 1, kQueryBound, &CHostRun::GetDriverVersion},
    {"getErrorMessage", 2, kQueryBound, &CHostRun::GetErrorMessage},
    {"start", 10, kRunBound, &CHostRun::Start},
    {"stop", 7, kRunBound, &CHostRun::Stop},
    {"getChannels", 3, kQueryBound, &CHostRun::GetChannels},
    {"getLatencies", 2, kQueryBound, &CHostRun::GetLatencies},
    {"getBufferSize", 2, kQueryBound, &CHostRun::GetBufferSize},
    {"canSampleRate", 2, kQueryBound, &CHostRun::SampleRate},
    {"getSampleRate", 1, kQueryBound, &CHostRun::GetSampleRate},
    {"setSampleRate", 2, kQueryBound, &CHostRun::SampleRate},
    {"getClockSources", 2, kQueryBound, &CHostRun::GetClockSources},
    {"setClockSource", 2, kQueryBound, &CHostRun::SetClockSource},
    {"getSamplePosition", 4, kQueryBound, &CHostRun::GetSamplePosition},
    {"getChannelInfo", 4, kQueryBound, &CHostRun::GetChannelInfo},
    {"createBuffers", 12, kRunBound, &CHostRun::CreateBuffers},
    {"disposeBuffers", 5, kRunBound, &CHostRun::DisposeBuffers},
    {"controlPanel", 2, kPanelBound, &CHostRun::ControlPanel},
    {"future", 3, kQueryBound, &CHostRun::Future},
    {"outputReady", 1, kQueryBound, &CHostRun::OutputReady},
    {"Release", 3, kRunBound, &CHostRun::ReleaseStep},
    {"controlPanel (second thread)", 3, kPanelBound, &CHostRun::ControlPanel},
    {"wait", 5, 0, &CHostRun::Wait},  // calls nothing
};
// Catches a row too few or too many, but not two rows in the wrong order.
static_assert(sizeof(CHostRun::kOperations) / sizeof(CHostRun::kOperations[0]) ==
              static_cast<size_t>(Op::Count));

} // namespace

// Depends on seed, index and the table's weights alone, which lets the parent process rebuild and
// print a child's sequence. Changing a weight or adding an operation gives old seeds other
// sequences.
std::vector<Step> MakeSequence(uint32_t seed, uint32_t index)
{
    CRandom r(Mix32(seed, index));
    uint32_t total = 0;
    for (uint32_t k = 0; k < static_cast<uint32_t>(Op::Count); ++k)
        total += CHostRun::Of(static_cast<Op>(k)).weight;
    const uint32_t length = 4 + r.Below(36);
    std::vector<Step> steps;
    for (uint32_t i = 0; i < length; ++i) {
        // Most sequences open the device early, as hosts do.
        Step s = {Op::Init, r.Next(), r.Next(), r.Next()};
        // Later steps are drawn freely; the first stays an init unless the 20 percent chance sends
        // it to the draw as well.
        if (i > 0 || r.Chance(20)) {
            uint32_t pick = r.Below(total);
            uint32_t k = 0;
            // Walks the weights: a pick of 12 loses 8, 2 and 1, and the remaining 1 is below the 2
            // of row 3, getErrorMessage. It ends inside the table because the pick is below the
            // sum of all weights.
            while (pick >= CHostRun::Of(static_cast<Op>(k)).weight)
                pick -= CHostRun::Of(static_cast<Op>(k++)).weight;
            s.op = static_cast<Op>(k);
        }
        steps.push_back(s);
    }
    return steps;
}

SequenceSettings SettingsOf(uint32_t seed, uint32_t index)
{
    // Mixed from an altered seed, so the settings have draws of their own and a new setting does
    // not shift the steps.
    CRandom r(Mix32(seed ^ 0xA5A5A5A5u, index));
    // Includes values no host would settle on, such as 0, 300 and 0xFFFFFFFF. The draw below uses
    // the literal 8, which has to follow the length of this list.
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
    const char* name = CHostRun::Of(s.op).name;
    char text[160];
    switch (s.op) {
    case Op::CreateBuffers:
        snprintf(text, sizeof(text), "createBuffers(request set %lu, bufferSize %ld, host %lu)",
                 static_cast<unsigned long>(s.a % 16), BufferSizeOf(s.b),
                 static_cast<unsigned long>(s.c % 8));
        break;
    case Op::CanSampleRate:
    case Op::SetSampleRate:
        snprintf(text, sizeof(text), "%s(%g)", name, kRates[s.a % kRateCount]);
        break;
    case Op::SetClockSource:
    case Op::Future:
        snprintf(text, sizeof(text), "%s(%ld)", name, SmallOrEdge(s));
        break;
    case Op::GetChannelInfo:
        snprintf(text, sizeof(text), "getChannelInfo(channel %ld, isInput %ld)",
                 kLongEdges[s.a % kLongEdgeCount], static_cast<long>(s.b % 4) - 1);
        break;
    case Op::Wait:
        snprintf(text, sizeof(text), "wait %lu ms", static_cast<unsigned long>(s.a % 60));
        break;
    default:
        snprintf(text, sizeof(text), "%s%s", name, WithNulls(s) ? " (null pointers)" : "");
        break;
    }
    return text;
}

void WarmUpHostRun(const Module& module, HostFigures& figures)
{
    CChecks ignored;
    // Starts and ends both helper threads without a step, so no driver is created. It lets the
    // caller take its baseline after the thread machinery has been used once.
    CHostRun warm(module, figures, ignored);
}

bool RunHostSequence(const Module& module, IVirtualMixer* mixer, uint32_t seed, uint32_t index,
                     const std::vector<size_t>* keep, HostFigures& figures, const ProcessUse& baseline,
                     Failure* failure)
{
    const std::vector<Step> all = MakeSequence(seed, index);
    const SequenceSettings set = SettingsOf(seed, index);
    // Written before the run's first step creates a driver, so the driver meets this sequence's
    // values from the start.
    WriteSetting(kModelessPanelValue, set.modeless);
    WriteSetting(kAutoOpenPanelValue, set.autoOpen);
    WriteSetting(kPreferredBufferSizeValue, set.preferred);
    WriteSetting(kShowMetricsValue, set.metrics);
    mixer->Reset();
    CChecks checks;
    {
        // The inner scope matters: its end joins the two threads and closes their handles, which
        // CheckReleased would otherwise find above the baseline. The checks are declared outside
        // because the threads report into them.
        CHostRun run(module, figures, checks);
        run.m_modeless = set.modeless != 0 && set.autoOpen == 0;
        for (size_t i = 0; i < all.size(); ++i) {
            // Steps are skipped, not renumbered, so those kept have the same arguments as in the
            // full sequence. A null list runs everything, an empty one nothing.
            if (keep && std::find(keep->begin(), keep->end(), i) == keep->end())
                continue;
            snprintf(g_context, sizeof(g_context), "host seed %lu sequence %lu step %u",
                     static_cast<unsigned long>(seed), static_cast<unsigned long>(index),
                     static_cast<unsigned>(i));
            run.Run(all[i]);
        }
        // Releases whatever the last step left open, running stream included, so every sequence
        // also tests a release from its final state.
        run.ReleaseDriver();
    }
    ++figures.sequences;
    CheckReleased(mixer, baseline, checks);
    if (checks.failed && failure)
        *failure = checks.failure;
    return !checks.failed;
}

} // namespace kelvane_fuzz
