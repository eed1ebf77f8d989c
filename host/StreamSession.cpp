/*
 * Runs one streaming session on an ASIO driver and turns what happened into a report and an exit
 * code. RunSession checks the driver's answers, takes the storage, starts the stream and polls it
 * every 50 ms until the time is up, the user interrupts or the switches stop coming. Meanwhile
 * OnBufferSwitch, on the driver's thread, measures and checks each input half, copies it to a ring
 * and fills the matching output half, while RecordWriter empties that ring into the WAV file from
 * a third thread. They share one Session: while the stream runs, the main thread reads only its
 * atomics, and the plain fields are read after stop. The final checks must be closed before their
 * totals are printed.
 */
#include "host/StreamSession.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/BreakLog.h"
#include "host/DeviceCounter.h"
#include "host/DriverInfo.h"
#include "host/LoopProbe.h"
#include "host/SignalMeter.h"
#include "host/WavWriter.h"

namespace khost {

namespace {

constexpr double kToneLevel = 0.25;         // -12 dBFS
constexpr double kProgressSeconds = 0.5;
constexpr double kStallSeconds = 2.0;       // no switch for this long ends the run
constexpr double kRecordRingSeconds = 4.0;

// Seconds on the performance counter, good only for differences. The frequency is read once, on
// the first call; RunSession calls this before start, so the stream thread finds it ready.
double Now()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / frequency;
}

// Joins the two 32-bit halves: hi 1 and lo 5 give 4294967301. A double holds whole frames exactly
// up to 2^53, far beyond any real run.
double SamplesToDouble(const ASIOSamples& s)
{
    return double(s.hi) * 4294967296.0 + double(s.lo);
}

// Single-producer, single-consumer ring of samples between the buffer
// switch (producer) and the recording thread (consumer). The producer never
// waits: a full ring drops the buffer and counts an overrun.
class SampleRing {
public:
    bool Allocate(size_t minimumSamples)
    {
        // Rounded up to a power of two so that a position wraps with a mask: a minimum of 100
        // samples gives 128 and a mask of 127.
        size_t size = 1;
        while (size < minimumSamples)
            size <<= 1;
        m_data.reset(new (std::nothrow) int32_t[size]);
        if (!m_data)
            return false;
        m_mask = size - 1;
        return true;
    }
    size_t Capacity() const { return m_mask + 1; }
    // Producer side.
    size_t Free() const
    {
        // Both counters only grow and are masked on access alone, so their unsigned difference is
        // the fill level even after they wrap. The acquire pairs with the release in Release: the
        // producer reuses a slot only after the consumer has finished reading it.
        return Capacity() - (m_write.load(std::memory_order_relaxed) -
                             m_read.load(std::memory_order_acquire));
    }
    // A slot past the write position. The consumer can't see what is put there until Commit, so a
    // buffer may be filled in any order, provided Free has shown room for it.
    int32_t& At(size_t writeOffset)
    {
        return m_data[(m_write.load(std::memory_order_relaxed) + writeOffset) & m_mask];
    }
    // The release makes the samples visible together with the new count; with a relaxed store the
    // consumer could read slots before their contents arrive.
    void Commit(size_t samples) { m_write.fetch_add(samples, std::memory_order_release); }
    // Consumer side.
    size_t Available() const
    {
        return m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_relaxed);
    }
    int32_t ReadAt(size_t offset) const
    {
        return m_data[(m_read.load(std::memory_order_relaxed) + offset) & m_mask];
    }
    void Release(size_t samples) { m_read.fetch_add(samples, std::memory_order_release); }

private:
    std::unique_ptr<int32_t[]> m_data;
    size_t m_mask = 0;
    std::atomic<size_t> m_write{ 0 };
    std::atomic<size_t> m_read{ 0 };
};

// Lost time against the clock: the lag of each switch behind an ideal
// clock, taken at its lowest in windows of a second (so that late callbacks
// that catch up count for nothing); a rise of that floor from one window to
// the next by more than one buffer is audio that never reached the host.
// Kept switch by switch, with no storage, for runs of any length.
class ClockTracker {
public:
    // Starts from a fresh object, so no floor or count of an earlier run is left. `period` is the
    // length of one buffer in seconds.
    void Setup(double period, double sampleRate)
    {
        *this = ClockTracker();
        m_period = period;
        m_rate = sampleRate;
    }
    // Takes switch n at time `now`; n must count up by one from 0. With a period of 10 ms, the
    // 100th switch after the reference is due at 1.000 s; arriving at 1.002 s it lags by 2 ms. If
    // three buffers were lost before it, it comes at about 1.032 s and every later switch lags by
    // those 30 ms too, which lifts the floor of the following windows.
    void Add(double now, uint32_t n)
    {
        if (n == 0)
            m_first = now;
        if (!m_settled) {
            // Both conditions must hold: small buffers reach eight switches almost at once, and
            // large ones may pass half a second with only a few. The switch that settles becomes
            // the reference for the ideal clock.
            if (n < kMinWindowSwitches || now - m_first < kSettleSeconds)
                return;
            m_settled = true;
            m_k0 = n;
            m_t0 = now;
            m_window = 0;
        }
        const double rel = now - m_t0;
        const long window = long(rel / kWindowSeconds);
        // The finished window is closed before this switch is added, so each lag counts in the
        // window in which it arrived.
        if (window != m_window) {
            CloseWindow();
            m_window = window;
        }
        m_floor = std::min(m_floor, rel - double(n - m_k0) * m_period);
        ++m_count;
    }
    void Finish() { CloseWindow(); }
    uint32_t LostEvents() const { return m_lostEvents; }
    double LostFrames() const { return m_lostFrames; }

private:
    static constexpr double kSettleSeconds = 0.5;  // start-up may deliver a burst
    static constexpr double kWindowSeconds = 1.0;
    static constexpr uint32_t kMinWindowSwitches = 8;

    void CloseWindow()
    {
        // A window with fewer than eight switches is dropped without touching the previous floor:
        // one late callback could set its floor. A loss inside it still shows when the next full
        // window is compared.
        if (m_count >= kMinWindowSwitches) {
            if (m_havePrevious && m_floor - m_previousFloor > m_period) {
                // With 480-frame buffers at 48 kHz, a floor that rises from 2 ms to 32 ms is one
                // event of 0.030 * 48000 = 1440 frames. Several losses within one window count as
                // a single event with their sum.
                ++m_lostEvents;
                m_lostFrames += (m_floor - m_previousFloor) * m_rate;
            }
            // The reference only moves up. A floor that dips and then returns to its old height is
            // therefore not taken for a loss, while a slow drift of less than one buffer per
            // window is absorbed step by step.
            if (!m_havePrevious || m_floor > m_previousFloor)
                m_previousFloor = m_floor;
            m_havePrevious = true;
        }
        // Infinity lets the first lag of the next window become its floor, whatever its sign.
        m_floor = INFINITY;
        m_count = 0;
    }

    double m_period = 0, m_rate = 0;
    double m_first = 0, m_t0 = 0;
    uint32_t m_k0 = 0;
    bool m_settled = false;
    long m_window = 0;
    double m_floor = INFINITY;
    uint32_t m_count = 0;
    double m_previousFloor = 0;
    bool m_havePrevious = false;
    uint32_t m_lostEvents = 0;
    double m_lostFrames = 0;
};

// Everything the callbacks touch. ASIO callbacks carry no context, so a
// host has one session at a time; it lives here, set up before
// createBuffers and read after stop.
struct Session {
    IASIO* driver = nullptr;
    long inputs = 0, outputs = 0;
    long bufferSize = 0;
    double sampleRate = 0;
    // What AsioMessage answers when the driver asks whether the host takes time info.
    bool timeInfo = true;
    unsigned slowMs = 0;
    std::vector<ASIOBufferInfo> buffers;  // inputs first, then outputs

    // Written by the stream thread only; read by the main thread while
    // running through the atomics, the rest after stop.
    std::atomic<uint32_t> switches{ 0 };
    // Faults seen during the run: repeated halves, wrong positions and breaks logged by the
    // checks. Position jumps and clock gaps are left out here and added for the report.
    std::atomic<uint32_t> dropOuts{ 0 };
    std::atomic<uint32_t> badIndexes{ 0 };
    std::atomic<uint32_t> timeInfoCalls{ 0 }, plainCalls{ 0 };
    std::atomic<uint32_t> resetRequests{ 0 }, overloads{ 0 };
    std::atomic<uint32_t> resyncRequests{ 0 }, latencyChanges{ 0 };
    // In seconds of Now. lastSwitchBefore keeps the time of the previous switch once lastSwitch
    // has been overwritten, for the gap handed to the device counter.
    double firstSwitch = 0, lastSwitch = 0, lastSwitchBefore = 0;
    double worstInterval = 0;
    long lastIndex = -1;
    // -1 until the driver gives a position, which tells "none yet" from a real position of 0.
    double lastPosition = -1;
    double position = 0;
    bool positionSeen = false;
    unsigned long timeInfoFlags = 0;
    uint32_t indexRepeats = 0;
    // The sample position against the switches: jumps ahead are losses the
    // driver tells; a position that stands or goes back is wrong.
    uint32_t positionJumps = 0, positionErrors = 0;
    double positionSkipped = 0;
    // The frames the host has been handed, numbered by the sample position:
    // one buffer per switch and the frames of every jump ahead, from 0 at
    // the first switch (the position stays 0 until the driver counts itself
    // started). The loop probe numbers what it plays and scans by it.
    long long positionEnd = 0;
    // Loss messages (resync requests and overloads) seen so far.
    uint32_t lossMessagesSeen = 0;
    ClockTracker clock;

    // The checks of the audio and the breaks they find.
    BreakLog breaks;
    DeviceCounter counter;
    std::vector<LevelMeter> levels;

    // Outputs: tone and round-trip markers, and the check of the looped audio.
    ToneGenerator tone;
    // Asked for by the options, but switched off in RunSession when the driver lacks inputs or
    // outputs; the loop must not be used then, as its Setup has not run.
    bool probe = true;
    LoopProbe loop;
    // Per buffer half: the input buffers in channel order, for the probe.
    std::vector<const int32_t*> inputHalves[2];

    // Recording.
    bool recording = false;
    SampleRing ring;
    std::atomic<uint32_t> recordOverruns{ 0 };
};

// Set before createBuffers and cleared once the driver has let go of the buffers or refused them.
// It borrows the Session that RunSession owns, so it must not outlive that call.
Session* g_session = nullptr;

// Ctrl+C or Ctrl+Break ends a run early but cleanly: the driver is stopped
// and the recording finished, so that the file stays valid.
std::atomic<bool> g_interrupted{ false };

// Windows calls this on a thread of its own, so it only sets a flag, which RunSession's loop reads
// within about 50 ms. Returning TRUE keeps the default handler from ending the process; other
// events are passed on with FALSE.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    g_interrupted.store(true);
    return TRUE;
}

// Widened before the multiplication: with 480-frame buffers at 48 kHz a 32-bit product would wrap
// after about 25 hours. Skipped frames are not in this number, which matches positions in a
// recording without overruns.
long long InputFrame(const Session& s, uint32_t switchNumber)
{
    return (long long)switchNumber * s.bufferSize;
}

// A jump of the sample position larger than this (about 240 days at 48 kHz)
// is taken as this many frames: no sound position is that far ahead.
constexpr double kMaxPositionSkip = 1e12;

// Hands the loss messages that arrived since the last look to the loop
// probe, each placed at the end of the frames handed over before it.
void NoteLossMessages(Session& s)
{
    // Resyncs and overloads are counted as one kind, and only the difference since the last look
    // is passed on: 3 seen and 5 now reports two messages. The unsigned subtraction stays right if
    // the counters wrap. It must run before positionEnd moves on, or the messages would be placed
    // one buffer late.
    const uint32_t messages = s.resyncRequests.load(std::memory_order_relaxed) +
                              s.overloads.load(std::memory_order_relaxed);
    if (messages != s.lossMessagesSeen) {
        if (s.probe)
            s.loop.Told(s.positionEnd, messages - s.lossMessagesSeen);
        s.lossMessagesSeen = messages;
    }
}

void RecordInputs(Session& s, long index)
{
    const size_t count = size_t(s.bufferSize) * size_t(s.inputs);
    // All or nothing: a partly stored buffer would shift the channels of everything after it. A
    // dropped buffer leaves no silence in the file, so the recording gets shorter by that many
    // frames.
    if (s.ring.Free() < count) {
        s.recordOverruns.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    for (long c = 0; c < s.inputs; ++c) {
        const int32_t* samples = static_cast<const int32_t*>(s.buffers[c].buffers[index]);
        // Turns the driver's one-block-per-channel layout into interleaved frames: with 2 inputs,
        // frame 3 of channel 1 lands at offset 7. The single Commit afterwards shows the consumer
        // whole buffers only.
        for (long i = 0; i < s.bufferSize; ++i)
            s.ring.At(size_t(i) * s.inputs + c) = samples[i];
    }
    s.ring.Commit(count);
}

// The outputs of the half that begins at `frame` (sample-position numbering).
void FillOutputs(Session& s, long index, long long frame)
{
    // An offset of -1 never equals i, so without a probe or a due marker the plain tone goes out.
    // The tone generator is stepped on every frame even at level 0.
    const long markerAt = s.probe ? s.loop.MarkerOffset(frame) : -1;
    const long out0 = s.inputs;
    for (long i = 0; i < s.bufferSize; ++i) {
        double v = s.tone.Next();
        if (i == markerAt)
            v += LoopProbe::kMarkerLevel;
        // Tone and marker peak together at 0.25 + 0.5 = 0.75 of full scale, so the rounded value
        // fits a 32-bit integer. Raising either level so that the sum passes 1 would overflow
        // here.
        const int32_t sample = int32_t(std::lrint(v * 2147483647.0));
        for (long c = 0; c < s.outputs; ++c)
            static_cast<int32_t*>(s.buffers[out0 + c].buffers[index])[i] = sample;
    }
    // Must follow the loop, since the probe keeps what was really written. The first output can
    // stand for all of them because each gets the same sample; the probe is on only when there is
    // at least one output.
    if (s.probe)
        s.loop.Played(static_cast<const int32_t*>(s.buffers[out0].buffers[index]), frame);
}

// The work of one buffer switch, on the driver's stream thread. Nothing here
// allocates or waits (except the requested slow-down).
void OnBufferSwitch(long index, ASIOTime* time)
{
    if (!g_session)
        return;
    Session& s = *g_session;
    const double now = Now();
    // Only this thread writes the count, so it can be loaded here and stored as n + 1 at the end
    // without an atomic increment.
    const uint32_t n = s.switches.load(std::memory_order_relaxed);
    // A bad index would reach outside the two halves. The switch counter is not advanced, so a
    // driver that sends nothing but bad indexes ends the run as a stall.
    if (index != 0 && index != 1) {
        s.badIndexes.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    s.clock.Add(now, n);
    if (n == 0) {
        s.firstSwitch = now;
    } else {
        s.worstInterval = std::max(s.worstInterval, now - s.lastSwitch);
        // The halves must alternate 0, 1, 0, 1; the same index twice means one half was handed
        // over again and the other missed.
        if (index == s.lastIndex) {
            ++s.indexRepeats;
            s.dropOuts.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // This order matters: the old time has to be saved before it is overwritten, because gapFrames
    // below measures from it.
    s.lastSwitchBefore = s.lastSwitch;
    s.lastSwitch = now;
    s.lastIndex = index;

    double position = -1;
    // The position comes from the time info when the driver marks it valid, otherwise from a call
    // back into the driver. Plain switches pass a null time and so take the second way.
    if (time && (time->timeInfo.flags & kSamplePositionValid)) {
        position = SamplesToDouble(time->timeInfo.samplePosition);
        s.timeInfoFlags |= time->timeInfo.flags;
    } else {
        ASIOSamples pos = {};
        ASIOTimeStamp stamp = {};
        if (s.driver->getSamplePosition(&pos, &stamp) == ASE_OK)
            position = SamplesToDouble(pos);
    }
    // Three kinds of answer go to the device counter: -1 when this switch tells nothing about
    // skipped frames, kNotCountingYet while the position stands at 0, and otherwise the number of
    // frames skipped, 0 for a normal step.
    long long positionSkip = -1;
    if (position >= 0) {
        const bool seenBefore = s.positionSeen;
        s.positionSeen = true;
        // The position stays 0 until the driver counts itself started; from
        // then on each switch moves it by one buffer, or by more when the
        // driver lost audio and says so. The first position that counts
        // after switches at 0 may be ahead too, by audio lost in them; a
        // first position that is not 0 is where that driver starts.
        if (position <= 0 && s.lastPosition <= 0) {
            positionSkip = khost::DeviceCounter::kNotCountingYet;
        } else if (!seenBefore) {
            positionSkip = -1;
        } else {
            // With 480-frame buffers and a last position of 4800, 5280 gives 0, 5760 gives a skip
            // of 480, and 4800 again gives -480, which counts as a wrong position.
            const double skip = position - s.lastPosition - double(s.bufferSize);
            // The limit is applied before the cast, since converting a double beyond the range of
            // long long is undefined.
            positionSkip = skip > 0 ? (long long)std::min(skip, kMaxPositionSkip) : 0;
            if (skip > 0) {
                ++s.positionJumps;
                s.positionSkipped += skip;
            } else if (skip < 0) {
                ++s.positionErrors;
                s.dropOuts.fetch_add(1, std::memory_order_relaxed);
            }
        }
        s.lastPosition = position;
        s.position = position;
    }

    // Messages that came before this switch; then this half's frames, past
    // the frames the position skipped.
    NoteLossMessages(s);
    // With positionEnd at 4800 and a skip of 480, this half begins at 5280 and positionEnd becomes
    // 5760. The same number goes to the probe's Scan and to FillOutputs, so looped input and
    // played output are compared on one scale.
    const long long frame = s.positionEnd + (positionSkip > 0 ? positionSkip : 0);

    for (long c = 0; c < s.inputs; ++c)
        s.levels[c].Add(static_cast<const int32_t*>(s.buffers[c].buffers[index]), s.bufferSize);
    // The difference in this total after both checks is what this switch adds to the drop-outs.
    // The log's own total is used because the list of breaks may hold fewer than were found.
    const uint64_t breaksBefore = s.breaks.Total();
    // The log gets the switch number and its time before the checks run, so that breaks they add
    // can be placed in this switch.
    s.breaks.SetSwitch(n, n == 0 ? 0.0 : now - s.firstSwitch);
    // Time since the previous switch, in frames: 20 ms at 48 kHz is 960. It gives the counter a
    // size to go by when its own period is too short to tell.
    const double gapFrames = n == 0 ? 0.0 : (now - s.lastSwitchBefore) * s.sampleRate;
    s.counter.Scan(s.inputHalves[index].data(), InputFrame(s, n), positionSkip, gapFrames, s.breaks);
    // Scanned before FillOutputs adds this half to the history: what arrives now was played in
    // earlier halves.
    if (s.probe)
        s.loop.Scan(s.inputHalves[index].data(), frame, InputFrame(s, n), s.breaks);
    if (s.breaks.Total() != breaksBefore)
        s.dropOuts.fetch_add(uint32_t(s.breaks.Total() - breaksBefore), std::memory_order_relaxed);
    if (s.recording)
        RecordInputs(s, index);
    FillOutputs(s, index, frame);
    s.positionEnd = frame + s.bufferSize;

    if (s.slowMs)
        Sleep(s.slowMs);
    // Stored last and with release, so whoever reads n + 1 also sees what this switch wrote.
    // RunSession takes a changing count as the sign of life.
    s.switches.store(n + 1, std::memory_order_release);
}

// The driver's plain callback. An exception must not unwind into the driver's code, so any is
// swallowed here; the switch it cut short is then not counted.
void BufferSwitch(long index, ASIOBool)
{
    try {
        g_session->plainCalls.fetch_add(1, std::memory_order_relaxed);
        OnBufferSwitch(index, nullptr);
    } catch (...) {
    }
}

// The time-info form of the same switch, with the same barrier for exceptions. The driver's
// structure is read only and handed back unchanged.
ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool)
{
    try {
        g_session->timeInfoCalls.fetch_add(1, std::memory_order_relaxed);
        OnBufferSwitch(index, params);
    } catch (...) {
    }
    return params;
}

// The callback table needs an entry. The session keeps the rate read before the stream began, and
// all times in the report are worked out with it.
void SampleRateDidChange(ASIOSampleRate) {}

// Answers the driver's questions and counts its notices; nothing is acted on here. A driver may
// call it from createBuffers or from a thread of its own, hence the null check and the atomic
// counters.
long AsioMessage(long selector, long value, void*, double*)
{
    Session* s = g_session;
    switch (selector) {
    // Must list the selectors handled below: a driver that asks first and gets 0 may never send
    // that message, and a loss would then look untold.
    case kAsioSelectorSupported:
        return value == kAsioSupportsTimeInfo || value == kAsioEngineVersion ||
                       value == kAsioResetRequest || value == kAsioOverload ||
                       value == kAsioResyncRequest || value == kAsioLatenciesChanged
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        // This decides which of the two switch callbacks the driver uses.
        return s && s->timeInfo ? 1 : 0;
    case kAsioResetRequest:
        // Counted and acknowledged only: the stream is not rebuilt, and the request shows up in
        // the report.
        if (s)
            s->resetRequests.fetch_add(1, std::memory_order_relaxed);
        return 1;
    case kAsioOverload:
        if (s)
            s->overloads.fetch_add(1, std::memory_order_relaxed);
        return 1;
    case kAsioResyncRequest:
        if (s)
            s->resyncRequests.fetch_add(1, std::memory_order_relaxed);
        return 1;
    case kAsioLatenciesChanged:
        if (s)
            s->latencyChanges.fetch_add(1, std::memory_order_relaxed);
        return 1;
    default:
        return 0;
    }
}

// Drains the ring into the WAV file while the session runs, and what is
// left once it has stopped.
class RecordWriter {
public:
    RecordWriter(SampleRing& ring, WavWriter& wav, long channels)
        : m_ring(ring), m_wav(wav), m_channels(size_t(channels))
    {
    }
    bool Start()
    {
        // Room for one chunk of interleaved frames, taken before the thread that uses it exists.
        m_scratch.resize(kChunkFrames * m_channels);
        try {
            m_thread = std::thread([this] { Loop(); });
        } catch (...) {
            return false;
        }
        return true;
    }
    // To be called when the producer has stopped, so that the last Drain finds everything that was
    // committed. The join also makes m_failed, a plain bool written by the thread, readable
    // afterwards.
    void Finish()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    bool failed() const { return m_failed; }

private:
    static constexpr size_t kChunkFrames = 4096;

    void Drain()
    {
        for (;;) {
            // Counts whole frames only, and at most 4096 at a time to bound the scratch space. A
            // ring holding 10000 stereo frames is emptied in passes of 4096, 4096 and 1808.
            size_t frames = std::min(m_ring.Available() / m_channels, kChunkFrames);
            if (frames == 0)
                return;
            const size_t count = frames * m_channels;
            for (size_t i = 0; i < count; ++i)
                m_scratch[i] = m_ring.ReadAt(i);
            // The samples have been copied out, so the space is given back before the slow disk
            // write and the stream thread can go on filling it.
            m_ring.Release(count);
            // After a failed write the ring is still drained but nothing more is written; the
            // failure is reported once at the end instead of also showing up as overruns.
            if (!m_failed && !m_wav.Write(m_scratch.data(), frames))
                m_failed = true;
        }
    }
    void Loop()
    {
        while (!m_stop.load()) {
            Drain();
            // Polling keeps the stream thread from having to signal anyone. A pause of 20 ms is
            // small against a ring of about four seconds.
            Sleep(20);
        }
        // Samples may have been committed between the last pass and the stop flag, so one more
        // pass is needed.
        Drain();
    }

    SampleRing& m_ring;
    WavWriter& m_wav;
    size_t m_channels;
    std::vector<int32_t> m_scratch;
    std::thread m_thread;
    std::atomic<bool> m_stop{ false };
    bool m_failed = false;
};

// 480 frames at 48000 Hz give "10.00 ms". The rate must not be 0; RunSession has refused such
// rates before it calls this.
std::string Ms(double frames, double rate)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f ms", frames * 1000.0 / rate);
    return text;
}

bool IsPowerOfTwo(long v)
{
    // v & (v - 1) clears the lowest set bit, which leaves 0 only for a single bit: 64 & 63 is 0,
    // while 96 & 95 is 64.
    return v > 0 && (v & (v - 1)) == 0;
}

// "inputs 2-13" or "input 4"
std::string InputRange(long first, long last)
{
    return first == last ? "input " + std::to_string(first)
                         : "inputs " + std::to_string(first) + "-" + std::to_string(last);
}

// Each text is completed by a frame count in the list of breaks, as in "device counter jumped
// ahead 480 frames".
const char* KindText(BreakKind kind)
{
    switch (kind) {
    case BreakKind::CounterSkip:
        return "device counter jumped ahead";
    case BreakKind::CounterBack:
        return "device counter went back";
    case BreakKind::CounterOff:
        return "samples off the device counter for";
    case BreakKind::LoopWrong:
        return "looped audio wrong for";
    }
    return "";
}

// What the checks found: the device's frames, the looped audio and the
// sample position, the losses found against the losses the driver told,
// the verdict, and the breaks themselves.
void PrintChecks(const Session& s, FILE* out)
{
    const DeviceCounter& k = s.counter;
    const LoopProbe& loop = s.loop;
    // Decides which evidence the report rests on: the device's counter gives exact numbers, and
    // without it losses are estimated from the clock.
    const bool counted = k.Followed();
    // The count in brackets appears only when the range has holes: inputs 2 to 13 span 12
    // channels, so 10 followed inputs print as "inputs 2-13 (10 of them)".
    if (counted)
        std::fprintf(out,
                     "  device counter      %s, from input frame %lld: %llu jumps, %llu frames "
                     "lost, %llu stale, %llu off\n",
                     (InputRange(k.FirstInput(), k.LastInput()) +
                      (k.InputCount() == k.LastInput() - k.FirstInput() + 1
                           ? ""
                           : " (" + std::to_string(k.InputCount()) + " of them)"))
                         .c_str(),
                     k.FollowedFrom(),
                     (unsigned long long)k.Breaks(), (unsigned long long)k.LostFrames(),
                     (unsigned long long)k.StaleFrames(), (unsigned long long)k.OffFrames());
    // Nothing was compared before the first echo, so without one these lines are left out and
    // PrintUnjudged says why.
    if (s.probe && loop.CheckedFrom() >= 0) {
        const std::string unjudged =
            loop.UnjudgedFrames() ? ", " + std::to_string(loop.UnjudgedFrames()) +
                                        " not judged (looped from skipped positions)"
                                  : "";
        std::fprintf(out,
                     "  looped audio        %ld inputs from input %ld, %lld frames checked from "
                     "%.3f s: %u breaks, %lld frames wrong%s\n",
                     loop.Carriers(), loop.LatencyInput(), loop.CheckedFrames(),
                     double(loop.CheckedFrom()) / s.sampleRate, loop.Breaks(), loop.WrongFrames(),
                     unjudged.c_str());
        std::fprintf(out, "  looped breaks       %u found, %u told by a message\n", loop.Breaks(),
                     loop.ToldBreaks());
    }
    std::fprintf(out, "  position jumps      %u ahead (%.0f frames), %u wrong (stood or went back)\n",
                 s.positionJumps, s.positionSkipped, s.positionErrors);

    // Losses found against losses told.
    const unsigned long long told = (unsigned long long)s.positionSkipped;
    if (counted)
        std::fprintf(out, "  losses found        %llu frames in %llu breaks of the device counter\n",
                     (unsigned long long)k.LostFrames(), (unsigned long long)k.Breaks());
    else if (s.clock.LostEvents())
        std::fprintf(out,
                     "  losses found        about %.0f frames in %u gaps against the clock (no "
                     "device counter to count them exactly)\n",
                     s.clock.LostFrames(), s.clock.LostEvents());
    else
        std::fprintf(out, "  losses found        0 frames (no device counter: judged by the clock)\n");
    std::fprintf(out, "  losses told         %llu frames in %u sample-position jumps; %u resync "
                      "requests, %u overloads\n",
                 told, s.positionJumps, s.resyncRequests.load(), s.overloads.load());

    // The verdict: every fault found, in plain words.
    std::string faults;
    // Adds one fault to the verdict, separated by commas; a count of 0 adds nothing, so an empty
    // string at the end means no fault.
    auto fault = [&](unsigned long long n, const char* what) {
        if (!n)
            return;
        faults += (faults.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    if (counted) {
        fault(k.UntoldLostFrames(), "lost frames the driver did not tell");
        // The position may claim more than the counter confirms: 960 frames told with 480 of them
        // matched to real losses leaves 480 as a fault. The comparison comes first because the
        // unsigned subtraction would wrap below 0.
        fault(told > k.ToldFrames() ? told - k.ToldFrames() : 0,
              "frames the position skipped that were not lost");
        fault(k.StaleFrames(), "stale or repeated frames");
        fault(k.OffFrames(), "frames off the device counter");
    } else {
        // Clock gaps can't be matched to messages, so each is a fault. Without a counter, "every
        // loss told" can thus come only from position jumps or loop breaks that were told.
        fault(s.clock.LostEvents(), "gaps against the clock");
    }
    // Without a probe both numbers stay 0 and this adds nothing.
    fault(loop.Breaks() - loop.ToldBreaks(), "breaks in the looped audio the driver did not tell");
    fault(s.indexRepeats, "repeated buffer halves");
    fault(s.positionErrors, "wrong sample positions");
    // Losses found: the device counter's (or without it the clock's and the
    // position's), and the looped audio's breaks.
    const bool lost = (counted ? k.LostFrames() > 0 : s.clock.LostEvents() > 0 || s.positionJumps > 0) ||
                      loop.Breaks() > 0;
    // Any fault makes the verdict "broken". Losses alone do not: a driver that lost audio but told
    // each loss gets the middle answer, and "clean" needs neither.
    const char* verdict = !faults.empty() ? "broken: "
                          : lost          ? "every loss told"
                                          : "clean";
    std::fprintf(out, "  verdict             %s%s\n", verdict, faults.c_str());
    if (s.clock.LostEvents())
        std::fprintf(out, "  clock               %u gaps against the clock losing %.0f frames\n",
                     s.clock.LostEvents(), s.clock.LostFrames());

    const uint64_t total = s.breaks.Total();
    if (total == 0)
        return;
    const std::vector<Break>& listed = s.breaks.Listed();
    // The list is limited by an option while the total goes on counting, so both numbers are
    // printed when they differ.
    if (listed.size() < total)
        std::fprintf(out, "  breaks              %llu found, the first %llu listed\n",
                     (unsigned long long)total, (unsigned long long)listed.size());
    else
        std::fprintf(out, "  breaks              %llu found\n", (unsigned long long)total);
    for (const Break& b : listed) {
        std::string detail;
        if (b.kind == BreakKind::CounterSkip) {
            // The jump and the loss can differ in size, so the lost frames are named only when
            // they are not the same as the frames of the jump.
            if (b.lost != b.frames)
                detail = " (" + std::to_string(b.lost) + " lost)";
            detail += b.told ? ", told" : ", not told";
        } else if (b.kind == BreakKind::LoopWrong) {
            detail = b.told ? ", told" : ", not told";
        }
        if (b.uncertain)
            detail += ", size from the clock";
        std::fprintf(out, "    %9.3f s  switch %-7u input frame %-10lld %s %lld frames%s\n", b.seconds,
                     b.switchNumber, b.inputFrame, KindText(b.kind), b.frames, detail.c_str());
    }
}

// Everything the checks could not judge, said plainly.
void PrintUnjudged(const Session& s, FILE* out)
{
    auto unjudged = [&](const std::string& what) {
        std::fprintf(out, "  could not judge: %s\n", what.c_str());
    };
    // Skipped for a driver without inputs, where there are no frames to judge.
    if (s.inputs > 0 && !s.counter.Followed())
        unjudged("the device's frames: no input carries the virtual mixer's frame counter, so "
                 "lost audio is estimated from the clock and missed audio inside a buffer goes "
                 "unseen");
    if (s.counter.UncertainBreaks())
        unjudged("the exact size of " + std::to_string(s.counter.UncertainBreaks()) +
                 " breaks after waits longer than the counter's period (65536 frames); their "
                 "sizes are taken from the clock");
    if (s.probe) {
        // Two different reasons for no result: no marker was ever sent, or some were sent and none
        // was recognised.
        if (s.loop.MarkersSent() == 0)
            unjudged("the looped audio and the round trip: the run ended before the first marker");
        else if (s.loop.MarkersFound() == 0)
            unjudged("the looped audio and the round trip: none of " +
                     std::to_string(s.loop.MarkersSent()) +
                     " markers came back intact on an input (no loopback, or a loop damaged at "
                     "every marker)");
    }
    if (!s.positionSeen)
        unjudged("the sample position: the driver gave none");
}

} // namespace

// Runs from the first question to the driver to the last line of the report. The report goes to
// `out`, errors to stderr, and the return value is the exit code. The driver is borrowed: its
// buffers are disposed of here, but the caller keeps the object.
int RunSession(IASIO* driver, const HostOptions& options, FILE* out)
{
    auto fail = [&](int code, const std::string& message) {
        std::fprintf(stderr, "kelvane-host: %s\n", message.c_str());
        return code;
    };

    std::unique_ptr<Session> owned(new (std::nothrow) Session);
    if (!owned)
        return fail(kExitDriverRefused, "out of memory");
    Session& s = *owned;
    s.driver = driver;
    s.timeInfo = options.timeInfo;
    s.slowMs = options.slowCallbackMs;
    s.probe = options.probe;

    ASIOError e = driver->getChannels(&s.inputs, &s.outputs);
    if (e != ASE_OK)
        return fail(kExitDriverRefused, "getChannels answers " + ErrorCodeText(e));
    // Limits the counts before they size arrays and products; a driver with neither inputs nor
    // outputs leaves nothing to stream.
    if (s.inputs < 0 || s.outputs < 0 || s.inputs > kMaxHostChannels ||
        s.outputs > kMaxHostChannels || s.inputs + s.outputs == 0)
        return fail(kExitDriverRefused, "the driver reports unusable channel counts (" +
                                            std::to_string(s.inputs) + " inputs, " +
                                            std::to_string(s.outputs) + " outputs)");
    e = driver->getSampleRate(&s.sampleRate);
    if (e != ASE_OK)
        return fail(kExitDriverRefused, "getSampleRate answers " + ErrorCodeText(e));
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(s.sampleRate >= 1000.0 && s.sampleRate <= 1000000.0))
        return fail(kExitDriverRefused, "the driver reports an unusable sample rate");

    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    e = driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    if (e != ASE_OK)
        return fail(kExitDriverRefused, "getBufferSize answers " + ErrorCodeText(e));
    // 0 in the options means the driver's preferred size. The size is fixed from here on, as all
    // storage and the clock's period follow from it.
    s.bufferSize = options.bufferFrames ? options.bufferFrames : preferred;
    if (s.bufferSize <= 0 || s.bufferSize > 65536)
        return fail(kExitDriverRefused,
                    "the driver prefers an unusable buffer size (" + std::to_string(preferred) +
                        "); give one with --buffer");
    // Only a warning: createBuffers has the last word. A granularity of -1 means powers of two; a
    // positive one is counted from the minimum, so with minimum 64 and step 32, 96 fits and 100
    // does not.
    if (s.bufferSize < minSize || s.bufferSize > maxSize ||
        (granularity == -1 && !IsPowerOfTwo(s.bufferSize)) ||
        (granularity > 0 && (s.bufferSize - minSize) % granularity != 0))
        std::fprintf(out,
                     "warning: %ld frames is outside what the driver offers (min %ld, max %ld, "
                     "granularity %ld); asking anyway\n",
                     s.bufferSize, minSize, maxSize, granularity);
    // A tone at or above half the rate would fold back to another frequency.
    if (options.toneHz > 0 && options.toneHz >= s.sampleRate / 2)
        return fail(kExitUsage, "--tone must be below half the sample rate");

    // Channel names and types; this host speaks 32-bit integer samples.
    std::vector<std::string> inputNames(size_t(s.inputs));
    for (long c = 0; c < s.inputs + s.outputs; ++c) {
        ASIOChannelInfo info;
        std::memset(&info, 0, sizeof(info));
        // One index runs over inputs, then outputs: with 2 inputs, c = 3 is output 1. The buffer
        // array below uses the same order, which the callbacks rely on.
        info.channel = c < s.inputs ? c : c - s.inputs;
        info.isInput = c < s.inputs ? ASIOTrue : ASIOFalse;
        e = driver->getChannelInfo(&info);
        // Ends the name by force, since it is used as a C string and a driver might fill the whole
        // field.
        info.name[sizeof(info.name) - 1] = 0;
        if (e != ASE_OK)
            return fail(kExitDriverRefused, "getChannelInfo(" + std::string(info.isInput ? "input " : "output ") +
                                                std::to_string(info.channel) + ") answers " +
                                                ErrorCodeText(e));
        if (info.type != ASIOSTInt32LSB)
            return fail(kExitDriverRefused, "channel '" + std::string(info.name) + "' has sample type " +
                                                std::to_string(info.type) +
                                                "; this host handles only Int32LSB (18)");
        if (c < s.inputs)
            inputNames[size_t(c)] = info.name;
    }

    // Everything the callbacks use is allocated here, before the stream runs.
    s.clock.Setup(double(s.bufferSize) / s.sampleRate, s.sampleRate);
    try {
        s.buffers.assign(size_t(s.inputs + s.outputs), ASIOBufferInfo{});
        s.levels.assign(size_t(s.inputs), LevelMeter());
        s.inputHalves[0].assign(size_t(s.inputs), nullptr);
        s.inputHalves[1].assign(size_t(s.inputs), nullptr);
    } catch (...) {
        return fail(kExitDriverRefused, "out of memory");
    }
    for (long c = 0; c < s.inputs + s.outputs; ++c) {
        s.buffers[size_t(c)].isInput = c < s.inputs ? ASIOTrue : ASIOFalse;
        s.buffers[size_t(c)].channelNum = c < s.inputs ? c : c - s.inputs;
    }
    // Without a tone the level is 0, so the outputs are silent apart from the markers.
    s.tone.Setup(options.toneHz, s.sampleRate, options.toneHz > 0 ? kToneLevel : 0.0);
    // Settled before Setup and before the stream starts: the probe needs an output to play on and
    // an input to listen to, and the callbacks index the first output without asking again.
    s.probe = s.probe && s.outputs > 0 && s.inputs > 0;
    if ((s.probe && !s.loop.Setup(s.inputs, s.bufferSize, s.sampleRate)) ||
        !s.counter.Setup(s.inputs, s.bufferSize) || !s.breaks.Setup(options.listBreaks))
        return fail(kExitDriverRefused, "out of memory");

    WavWriter wav;
    std::unique_ptr<RecordWriter> writer;
    if (!options.recordPath.empty()) {
        if (s.inputs == 0)
            return fail(kExitUsage, "the driver has no inputs to record");
        if (!wav.Open(options.recordPath, unsigned(s.inputs), unsigned(std::lrint(s.sampleRate))))
            return fail(kExitDriverRefused, wav.error());
        // Four seconds plus one buffer: 2 inputs at 48 kHz with 480 frames need 384960 samples,
        // rounded up to 524288. The extra buffer matters at low rates, where a 65536-frame buffer
        // alone is longer than four seconds.
        if (!s.ring.Allocate(size_t(kRecordRingSeconds * s.sampleRate) * size_t(s.inputs) +
                             size_t(s.bufferSize) * size_t(s.inputs)))
            return fail(kExitDriverRefused, "out of memory for the recording buffer");
        writer.reset(new (std::nothrow) RecordWriter(s.ring, wav, s.inputs));
        if (!writer || !writer->Start())
            return fail(kExitDriverRefused, "cannot start the recording thread");
        s.recording = true;
    }

    ASIOCallbacks callbacks = { &BufferSwitch, &SampleRateDidChange, &AsioMessage,
                                &BufferSwitchTimeInfo };
    // Set before createBuffers because the driver may already send messages from inside that call.
    g_session = &s;
    // Each return from here on has to go through this once the writer runs: destroying a
    // std::thread that has not been joined ends the process. The thread is joined before the file
    // is closed, as it may still be writing.
    auto finishRecording = [&] {
        if (writer)
            writer->Finish();
        wav.Close();
    };

    e = driver->createBuffers(s.buffers.data(), s.inputs + s.outputs, s.bufferSize, &callbacks);
    if (e != ASE_OK) {
        finishRecording();
        g_session = nullptr;
        return fail(kExitDriverRefused, "createBuffers(" + std::to_string(s.inputs + s.outputs) +
                                            " channels, " + std::to_string(s.bufferSize) +
                                            " frames) answers " + ErrorCodeText(e));
    }
    // The callbacks use these pointers without checking them, so a missing half must stop the run
    // before start.
    for (const ASIOBufferInfo& b : s.buffers) {
        if (!b.buffers[0] || !b.buffers[1]) {
            driver->disposeBuffers();
            finishRecording();
            g_session = nullptr;
            return fail(kExitDriverRefused, "createBuffers handed out a null buffer");
        }
    }
    // The addresses exist only after createBuffers, so the table sized earlier is filled here,
    // while no switch can be running.
    for (long c = 0; c < s.inputs; ++c)
        for (int half = 0; half < 2; ++half)
            s.inputHalves[half][size_t(c)] = static_cast<const int32_t*>(s.buffers[size_t(c)].buffers[half]);
    // Outputs start silent, whatever the driver left in them.
    for (long c = s.inputs; c < s.inputs + s.outputs; ++c)
        for (int half = 0; half < 2; ++half)
            std::memset(s.buffers[size_t(c)].buffers[half], 0, size_t(s.bufferSize) * 4);

    // Asked after createBuffers, since the latencies depend on the buffer size in use. A refusal
    // is only reported and does not end the run.
    long inLatency = 0, outLatency = 0;
    const ASIOError latencyError = driver->getLatencies(&inLatency, &outLatency);

    std::fprintf(out, "Streaming %ld inputs, %ld outputs at %.0f Hz, buffer %ld frames (%s), %s\n",
                 s.inputs, s.outputs, s.sampleRate, s.bufferSize,
                 Ms(double(s.bufferSize), s.sampleRate).c_str(),
                 s.timeInfo ? "time-info mode" : "plain buffer switches");

    // Cleared before the handler is installed, so that a Ctrl+C arriving right after it isn't
    // lost.
    g_interrupted.store(false);
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    const double startCall = Now();
    e = driver->start();
    // Undoes the steps so far, with the buffers first, so that the driver has dropped them before
    // the session goes away.
    if (e != ASE_OK) {
        driver->disposeBuffers();
        finishRecording();
        g_session = nullptr;
        SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
        return fail(kExitDriverRefused, "start answers " + ErrorCodeText(e));
    }
    const double started = Now();

    std::thread panelThread;
    ASIOError panelResult = ASE_OK;
    double panelReturned = 0;
    if (options.panel) {
        // A modal panel blocks the caller until it closes (or stop closes
        // it), so it is opened from a thread of its own.
        try {
            // The thread writes to locals by reference, so it has to be joined before they are
            // read or go out of scope.
            panelThread = std::thread([&] {
                panelResult = driver->controlPanel();
                panelReturned = Now();
            });
        } catch (...) {
            std::fprintf(out, "warning: cannot start a thread for the control panel\n");
        }
    }

    // The live progress line: rewritten in place on a console, one line per
    // second through a pipe.
    DWORD mode = 0;
    // The call fails for a pipe or a file, which is how a console is told apart; the mode itself
    // isn't used.
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    bool stalled = false;
    double lastProgress = 0;
    uint32_t lastCount = 0;
    double lastChange = started;
    for (;;) {
        Sleep(50);
        const double now = Now();
        const double elapsed = now - started;
        const uint32_t count = s.switches.load(std::memory_order_acquire);
        // The stall clock starts at `started`, so a driver that never calls back is caught as
        // well, after two seconds.
        if (count != lastCount) {
            lastCount = count;
            lastChange = now;
        } else if (now - lastChange > kStallSeconds) {
            stalled = true;
            break;
        }
        const double every = console ? kProgressSeconds : 1.0;
        // The second condition prints a last line at the end of the run, however recently one was
        // written.
        if (elapsed - lastProgress >= every || elapsed >= options.seconds) {
            lastProgress = elapsed;
            std::fprintf(out, "%s  %6.2f s   switches %7u   drop-outs %u%s",
                         console ? "\r" : "", elapsed, count,
                         s.dropOuts.load(std::memory_order_relaxed), console ? "   " : "\n");
        }
        if (elapsed >= options.seconds || g_interrupted.load())
            break;
    }
    const bool interrupted = g_interrupted.load();
    if (console)
        std::fprintf(out, "\n");

    // Noted before stop so that a panel returning later can be reported as closed by it.
    const double stopCalled = Now();
    const ASIOError stopError = driver->stop();
    const double stopped = Now();
    // Joined only after stop, which may be what closes the panel; joining earlier could wait for
    // the user. It comes before disposeBuffers, so the panel call is over by then.
    if (panelThread.joinable())
        panelThread.join();
    const ASIOError disposeError = driver->disposeBuffers();
    // From here no callback may reach the session, and its plain fields belong to this thread.
    g_session = nullptr;
    finishRecording();
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);

    // The report.
    const uint32_t switches = s.switches.load();
    const double period = double(s.bufferSize) / s.sampleRate;
    // The time from the first switch to the last covers one interval fewer than there are
    // switches: 10 s at 10 ms per buffer means 1000 intervals and 1001 expected switches.
    const double span = switches > 1 ? s.lastSwitch - s.firstSwitch : 0.0;
    s.clock.Finish();
    s.counter.Finish(s.breaks);
    // Messages that came after the last switch are handed over before the loop closes its open
    // break, which may still take one of them.
    NoteLossMessages(s);
    if (s.probe)
        s.loop.Finish(s.breaks);
    const bool counted = s.counter.Followed();
    // Each check counts the breaks it finds. Without the device's counter,
    // the sample position's jumps and the clock are all there is to count
    // lost audio by; with it, a jump the position told is one of its breaks.
    const uint32_t dropOuts =
        s.dropOuts.load() + (counted ? s.positionJumps - uint32_t(s.counter.ToldBreaks())
                                     : s.positionJumps + s.clock.LostEvents());

    std::fprintf(out, "\nReport\n");
    std::fprintf(out, "  elapsed             %.3f s (start took %.0f ms)%s\n", stopped - startCall,
                 (started - startCall) * 1000.0, interrupted ? ", interrupted" : "");
    std::fprintf(out, "  buffer switches     %u\n", switches);
    std::fprintf(out, "  expected switches   %.1f from the clock over %.3f s since the first\n",
                 switches ? span / period + 1.0 : 0.0, span);
    if (switches > 1)
        std::fprintf(out, "  switch interval     mean %.3f ms, worst %.3f ms (buffer %.3f ms)\n",
                     span / (switches - 1) * 1000.0, s.worstInterval * 1000.0, period * 1000.0);
    char flags[40] = "";
    if (s.timeInfoFlags)
        std::snprintf(flags, sizeof(flags), ", time-info flags 0x%lx", s.timeInfoFlags);
    std::fprintf(out, "  callbacks           %u time-info, %u plain%s\n", s.timeInfoCalls.load(),
                 s.plainCalls.load(), flags);
    std::fprintf(out, "  sample position     %.0f frames = %.3f s of audio in %.3f s running\n",
                 s.position, s.position / s.sampleRate, stopped - started);
    std::fprintf(out, "  drop-outs           %u\n", dropOuts);
    PrintChecks(s, out);
    if (s.loop.Breaks())
        std::fprintf(out, "  first loop break    at input frame %lld (%.3f s)\n", s.loop.FirstBreakFrame(),
                     double(s.loop.FirstBreakFrame()) / s.sampleRate);
    if (s.badIndexes.load())
        std::fprintf(out, "  invalid buffer index %u times\n", s.badIndexes.load());
    if (s.resetRequests.load() || s.overloads.load() || s.resyncRequests.load() ||
        s.latencyChanges.load())
        std::fprintf(out,
                     "  driver messages     %u reset requests, %u resync requests, %u overloads, "
                     "%u latency changes\n",
                     s.resetRequests.load(), s.resyncRequests.load(), s.overloads.load(),
                     s.latencyChanges.load());
    if (latencyError == ASE_OK)
        std::fprintf(out,
                     "  reported latency    input %ld + output %ld = %ld frames (%s)\n",
                     inLatency, outLatency, inLatency + outLatency,
                     Ms(double(inLatency + outLatency), s.sampleRate).c_str());
    else
        std::fprintf(out, "  reported latency    getLatencies answers %s\n",
                     ErrorCodeText(latencyError).c_str());
    if (s.probe) {
        if (s.loop.MarkersFound() > 0) {
            std::fprintf(out,
                         "  round-trip latency  %lld frames (%s) measured on input %ld; %lld of "
                         "%lld markers came back, %lld to %lld frames\n",
                         s.loop.FirstLatency(), Ms(double(s.loop.FirstLatency()), s.sampleRate).c_str(),
                         s.loop.LatencyInput(), s.loop.MarkersFound(), s.loop.MarkersSent(), s.loop.MinLatency(),
                         s.loop.MaxLatency());
            std::fprintf(out, "  round-trip changes  %u (last %lld frames)\n", s.loop.LatencyChanges(),
                         s.loop.LastLatency());
        } else {
            std::fprintf(out,
                         "  round-trip latency  not measured: none of %lld markers came back on "
                         "an input (no loopback)\n",
                         s.loop.MarkersSent());
        }
    }
    PrintUnjudged(s, out);
    if (options.toneHz > 0)
        std::fprintf(out, "  outputs             %.0f Hz tone at -12 dBFS on %ld outputs\n",
                     options.toneHz, s.outputs);
    // Stays 0 if no thread could be started, and then the line is left out.
    if (options.panel && panelReturned > 0)
        std::fprintf(out, "  control panel       controlPanel answered %s %.2f s after start%s\n",
                     ErrorCodeText(panelResult).c_str(), panelReturned - started,
                     panelReturned >= stopCalled ? " (closed by stop)" : "");
    if (s.recording) {
        std::fprintf(out, "  recording           %s: %ld channels, %llu frames, 32-bit PCM\n",
                     options.recordPath.c_str(), s.inputs, (unsigned long long)wav.Frames());
        if (s.recordOverruns.load())
            std::fprintf(out, "  recording gaps      %u buffers dropped (disk too slow)\n",
                         s.recordOverruns.load());
    }
    std::fprintf(out, "  input levels        peak / RMS dBFS\n");
    for (long c = 0; c < s.inputs; ++c)
        std::fprintf(out, "    %-3ld %-18s %6s  %6s\n", c, inputNames[size_t(c)].c_str(),
                     FormatDb(s.levels[size_t(c)].PeakDb()).c_str(),
                     FormatDb(s.levels[size_t(c)].RmsDb()).c_str());

    // The first failure sets the exit code and a stall comes before all others; later ones are
    // still printed but don't replace it.
    int status = kExitOk;
    if (stalled) {
        std::fprintf(stderr,
                     "kelvane-host: the stream stalled: no buffer switch for %.0f s after %u "
                     "switches\n",
                     kStallSeconds, switches);
        status = kExitStalled;
    }
    if (stopError != ASE_OK || disposeError != ASE_OK) {
        std::fprintf(stderr, "kelvane-host: stop answers %s, disposeBuffers answers %s\n",
                     ErrorCodeText(stopError).c_str(), ErrorCodeText(disposeError).c_str());
        if (status == kExitOk)
            status = kExitDriverRefused;
    }
    // The writer exists whenever recording is set. The file's own error is checked as well, since
    // closing it happens after the thread has ended and isn't covered by failed().
    if (s.recording && (writer->failed() || !wav.error().empty())) {
        std::fprintf(stderr, "kelvane-host: recording: %s\n", wav.error().c_str());
        if (status == kExitOk)
            status = kExitDriverRefused;
    }
    return status;
}

} // namespace khost
