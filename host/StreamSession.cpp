/*
 * Runs one streaming session from the first question to the driver up to the tool's exit code.
 * RunSession takes a SessionRun through QueryDriver, Prepare, Stream and Report and ends at the
 * first step that does not return kExitOk, as each step builds on what the earlier ones left in
 * the shared Session. While the stream runs, the driver's thread works on that Session through the
 * callbacks, and the main thread just watches its atomic counters and prints progress. The
 * recording and the control panel have threads of their own, and both are finished before the
 * report reads their results.
 */
#include "host/StreamSession.h"

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/DriverInfo.h"
#include "host/Recording.h"
#include "host/Session.h"
#include "host/SessionReport.h"
#include "host/WavWriter.h"

namespace khost {

namespace {

constexpr double kToneLevel = 0.25;         // -12 dBFS
constexpr double kProgressSeconds = 0.5;
constexpr double kStallSeconds = 2.0;       // no switch for this long ends the run
constexpr double kRecordRingSeconds = 4.0;

// Ctrl+C or Ctrl+Break ends a run early but cleanly: the driver is stopped
// and the recording finished, so that the file stays valid.
std::atomic<bool> g_interrupted{ false };

// Windows calls this on a separate thread, hence the atomic flag. TRUE keeps the default handler
// from ending the process; FALSE passes other events, such as the closing of the console, on to
// the next handler.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    g_interrupted.store(true);
    return TRUE;
}

bool IsPowerOfTwo(long v)
{
    // A power of two has a single bit set, which v & (v - 1) clears: 256 & 255 is 0, while 384 &
    // 383 leaves 256. The first test keeps out 0, which would pass the second.
    return v > 0 && (v & (v - 1)) == 0;
}

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "kelvane-host: %s\n", message.c_str());
    return code;
}

// One session, step by step: what the driver offers, everything the
// callbacks use set up and the buffers created, the stream run and
// stopped, and the report. A step that fails says why and gives the exit
// code, having undone what the steps before it began.
class SessionRun {
public:
    // The driver and the options are not copied, so both must outlive this object. The probe is
    // just a wish at this point; Prepare decides whether it can run.
    SessionRun(IASIO* driver, const HostOptions& options, FILE* out)
        : m_driver(driver), m_options(options), m_out(out)
    {
        m_s.driver = driver;
        m_s.timeInfo = options.timeInfo;
        m_s.slowMs = options.slowCallbackMs;
        m_s.probe = options.probe;
    }
    // The driver is handed the address of m_callbacks and the callbacks reach m_s by pointer, so
    // the object has to stay in place from createBuffers to disposeBuffers.
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    int QueryDriver();
    int Prepare();
    int Stream();
    int Report();

private:
    int StartRecording();
    void FinishRecording();
    // Undoes a successful createBuffers.
    void DisposeBuffers();
    void RunUntilDone();

    IASIO* const m_driver;
    const HostOptions& m_options;
    FILE* const m_out;
    Session m_s;
    RunFacts m_facts;
    WavWriter m_wav;
    std::unique_ptr<RecordWriter> m_writer;  // after what it writes from and to
    ASIOCallbacks m_callbacks = SessionCallbacks();
    // Stream notes a stall or a refused stop here and still returns kExitOk, so that the report is
    // printed; Report then turns them into the exit code.
    bool m_stalled = false;
    ASIOError m_stopError = ASE_OK, m_disposeError = ASE_OK;
};

// The channels, the sample rate and the buffer size the driver offers, and
// every channel's name and sample type.
int SessionRun::QueryDriver()
{
    Session& s = m_s;
    ASIOError e = m_driver->getChannels(&s.inputs, &s.outputs);
    if (e != ASE_OK)
        return Fail(kExitDriverRefused, "getChannels answers " + ErrorCodeText(e));
    // The sum is tested last, when both counts are known to be small and not negative, so it
    // cannot overflow.
    if (s.inputs < 0 || s.outputs < 0 || s.inputs > kMaxHostChannels ||
        s.outputs > kMaxHostChannels || s.inputs + s.outputs == 0)
        return Fail(kExitDriverRefused, "the driver reports unusable channel counts (" +
                                            std::to_string(s.inputs) + " inputs, " +
                                            std::to_string(s.outputs) + " outputs)");
    e = m_driver->getSampleRate(&s.sampleRate);
    if (e != ASE_OK)
        return Fail(kExitDriverRefused, "getSampleRate answers " + ErrorCodeText(e));
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // as well.
    if (!(s.sampleRate >= 1000.0 && s.sampleRate <= 1000000.0))
        return Fail(kExitDriverRefused, "the driver reports an unusable sample rate");

    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    e = m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    if (e != ASE_OK)
        return Fail(kExitDriverRefused, "getBufferSize answers " + ErrorCodeText(e));
    s.bufferSize = m_options.bufferFrames ? m_options.bufferFrames : preferred;
    if (s.bufferSize <= 0 || s.bufferSize > 65536)
        return Fail(kExitDriverRefused,
                    "the driver prefers an unusable buffer size (" + std::to_string(preferred) +
                        "); give one with --buffer");
    // A granularity of -1 asks for powers of two, and a positive one is the step from the minimum:
    // with minimum 64 and step 32, 160 fits and 100 does not. This only warns, as the driver gives
    // the real answer in createBuffers.
    if (s.bufferSize < minSize || s.bufferSize > maxSize ||
        (granularity == -1 && !IsPowerOfTwo(s.bufferSize)) ||
        (granularity > 0 && (s.bufferSize - minSize) % granularity != 0))
        std::fprintf(m_out,
                     "warning: %ld frames is outside what the driver offers (min %ld, max %ld, "
                     "granularity %ld); asking anyway\n",
                     s.bufferSize, minSize, maxSize, granularity);
    // A tone the user chose is a usage error, even in a silent run. The next test catches the tone
    // used when none was given, which matters only if it is played.
    if (m_options.toneHz > 0 && m_options.toneHz >= s.sampleRate / 2)
        return Fail(kExitUsage, "--tone must be below half the sample rate");
    if (!m_options.silent && ToneHz(m_options) >= s.sampleRate / 2)
        return Fail(kExitDriverRefused,
                    "the driver's sample rate is too low for the tone; give a lower --tone or "
                    "--silent");

    // Channel names and types; this host speaks 32-bit integer samples.
    m_facts.inputNames.assign(size_t(s.inputs), std::string());
    // One index runs over the inputs and then the outputs, the same order as in s.buffers: with 2
    // inputs, c = 3 is output 1.
    for (long c = 0; c < s.inputs + s.outputs; ++c) {
        ASIOChannelInfo info;
        std::memset(&info, 0, sizeof(info));
        info.channel = c < s.inputs ? c : c - s.inputs;
        info.isInput = c < s.inputs ? ASIOTrue : ASIOFalse;
        e = m_driver->getChannelInfo(&info);
        // Ends the name even if the driver filled the whole array, before anything reads it as a
        // string.
        info.name[sizeof(info.name) - 1] = 0;
        if (e != ASE_OK)
            return Fail(kExitDriverRefused, "getChannelInfo(" + std::string(info.isInput ? "input " : "output ") +
                                                std::to_string(info.channel) + ") answers " +
                                                ErrorCodeText(e));
        // The callbacks and checks read the buffers as int32_t without converting, so any other
        // type would be misread.
        if (info.type != ASIOSTInt32LSB)
            return Fail(kExitDriverRefused, "channel '" + std::string(info.name) + "' has sample type " +
                                                std::to_string(info.type) +
                                                "; this host handles only Int32LSB (18)");
        if (c < s.inputs)
            m_facts.inputNames[size_t(c)] = info.name;
    }
    return kExitOk;
}

// Everything the callbacks use, allocated before the stream runs; the
// recording opened; the buffers created and the outputs silenced.
int SessionRun::Prepare()
{
    Session& s = m_s;
    s.clock.Setup(double(s.bufferSize) / s.sampleRate, s.sampleRate);
    // Sized once, before the driver is given pointers into s.buffers; a later resize would move
    // the array.
    try {
        s.buffers.assign(size_t(s.inputs + s.outputs), ASIOBufferInfo{});
        s.levels.assign(size_t(s.inputs), LevelMeter());
        s.inputHalves[0].assign(size_t(s.inputs), nullptr);
        s.inputHalves[1].assign(size_t(s.inputs), nullptr);
    } catch (...) {
        return Fail(kExitDriverRefused, "out of memory");
    }
    for (long c = 0; c < s.inputs + s.outputs; ++c) {
        s.buffers[size_t(c)].isInput = c < s.inputs ? ASIOTrue : ASIOFalse;
        s.buffers[size_t(c)].channelNum = c < s.inputs ? c : c - s.inputs;
    }
    // A silent run plays nothing at all; any other plays the tone, so that
    // output that does not come back as played shows.
    s.tone.Setup(ToneHz(m_options), s.sampleRate, m_options.silent ? 0.0 : kToneLevel);
    // From here on the flag means that the probe really runs. It needs something played and an
    // input to hear it on, and both the switch and the report go by it.
    s.probe = s.probe && !m_options.silent && s.outputs > 0 && s.inputs > 0;
    if ((s.probe && !s.loop.Setup(s.inputs, s.bufferSize, s.sampleRate)) ||
        !s.counter.Setup(s.inputs, s.bufferSize) || !s.breaks.Setup(m_options.listBreaks))
        return Fail(kExitDriverRefused, "out of memory");
    if (!m_options.recordPath.empty()) {
        const int status = StartRecording();
        if (status != kExitOk)
            return status;
    }

    // Attached before createBuffers, because a driver may already send messages from inside that
    // call, such as the question whether time info is supported.
    AttachSession(&s);
    const ASIOError e = m_driver->createBuffers(s.buffers.data(), s.inputs + s.outputs, s.bufferSize,
                                                &m_callbacks);
    if (e != ASE_OK) {
        FinishRecording();
        AttachSession(nullptr);
        return Fail(kExitDriverRefused, "createBuffers(" + std::to_string(s.inputs + s.outputs) +
                                            " channels, " + std::to_string(s.bufferSize) +
                                            " frames) answers " + ErrorCodeText(e));
    }
    for (const ASIOBufferInfo& b : s.buffers) {
        // The driver has created its buffers by now, so this way out must dispose of them, unlike
        // the one above.
        if (!b.buffers[0] || !b.buffers[1]) {
            DisposeBuffers();
            return Fail(kExitDriverRefused, "createBuffers handed out a null buffer");
        }
    }
    // The same pointers again, but grouped by half, so that a switch can hand the checks one ready
    // array for its index.
    for (long c = 0; c < s.inputs; ++c)
        for (int half = 0; half < 2; ++half)
            s.inputHalves[half][size_t(c)] = static_cast<const int32_t*>(s.buffers[size_t(c)].buffers[half]);
    // Outputs start silent, whatever the driver left in them.
    for (long c = s.inputs; c < s.inputs + s.outputs; ++c)
        for (int half = 0; half < 2; ++half)
            std::memset(s.buffers[size_t(c)].buffers[half], 0, size_t(s.bufferSize) * 4);
    return kExitOk;
}

int SessionRun::StartRecording()
{
    Session& s = m_s;
    if (s.inputs == 0)
        return Fail(kExitUsage, "the driver has no inputs to record");
    // The file is given a whole-number rate, so a driver that reports 44099.9 is recorded as
    // 44100.
    if (!m_wav.Open(m_options.recordPath, unsigned(s.inputs), unsigned(std::lrint(s.sampleRate))))
        return Fail(kExitDriverRefused, m_wav.error());
    // Holds four seconds and one buffer more, the time the disk may lag before buffers are
    // dropped: 2 inputs at 48 kHz take 384000 samples plus one buffer.
    if (!s.ring.Allocate(size_t(kRecordRingSeconds * s.sampleRate) * size_t(s.inputs) +
                         size_t(s.bufferSize) * size_t(s.inputs)))
        return Fail(kExitDriverRefused, "out of memory for the recording buffer");
    m_writer.reset(new (std::nothrow) RecordWriter(s.ring, m_wav, s.inputs));
    if (!m_writer || !m_writer->Start())
        return Fail(kExitDriverRefused, "cannot start the recording thread");
    // Set last, so the switches fill the ring only when a writer is there to empty it. Report
    // relies on this too, as it uses m_writer whenever the flag is set.
    s.recording = true;
    return kExitOk;
}

void SessionRun::FinishRecording()
{
    // The writer finishes first, since it writes to the file that Close ends. Without a recording
    // there is no writer.
    if (m_writer)
        m_writer->Finish();
    m_wav.Close();
}

void SessionRun::DisposeBuffers()
{
    // The session is detached last, as the callbacks may use it until the driver has let go of the
    // buffers.
    m_driver->disposeBuffers();
    FinishRecording();
    AttachSession(nullptr);
}

// start, the progress lines until the run's length (or a stall, or Ctrl+C),
// stop and disposeBuffers; then the checks see the end of the stream.
int SessionRun::Stream()
{
    Session& s = m_s;
    // Asked after createBuffers, as latencies depend on the buffer size. A refusal does not end
    // the run; the report shows the error in place of the figures.
    m_facts.latencyError = m_driver->getLatencies(&m_facts.inLatency, &m_facts.outLatency);

    std::fprintf(m_out, "Streaming %ld inputs, %ld outputs at %.0f Hz, buffer %ld frames (%s), %s\n",
                 s.inputs, s.outputs, s.sampleRate, s.bufferSize,
                 Ms(double(s.bufferSize), s.sampleRate).c_str(),
                 s.timeInfo ? "time-info mode" : "plain buffer switches");

    // Cleared before the handler is installed, so a Ctrl+C pressed right afterwards is not wiped
    // out.
    g_interrupted.store(false);
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    m_facts.startCall = Now();
    const ASIOError e = m_driver->start();
    if (e != ASE_OK) {
        DisposeBuffers();
        SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
        return Fail(kExitDriverRefused, "start answers " + ErrorCodeText(e));
    }
    m_facts.started = Now();

    std::thread panelThread;
    if (m_options.panel) {
        // A modal panel blocks the caller until it closes (or stop closes
        // it), so it is opened from a thread of its own.
        try {
            // The thread writes both results, and the main thread reads them only after the join
            // below.
            panelThread = std::thread([this] {
                m_facts.panelResult = m_driver->controlPanel();
                m_facts.panelReturned = Now();
            });
        } catch (...) {
            std::fprintf(m_out, "warning: cannot start a thread for the control panel\n");
        }
    }

    RunUntilDone();

    m_facts.stopCalled = Now();
    m_stopError = m_driver->stop();
    m_facts.stopped = Now();
    // Joined after stop, not before: a panel still open would otherwise hold up the end of the run
    // until the user closed it.
    if (panelThread.joinable())
        panelThread.join();
    // Once the buffers are gone no switch can fill the ring, so the writer can empty it and end.
    // The frame count is read after the file is closed, when it is final.
    m_disposeError = m_driver->disposeBuffers();
    AttachSession(nullptr);
    FinishRecording();
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    m_facts.recordedFrames = (unsigned long long)m_wav.Frames();

    // With the stream over, the checks can be closed from this thread. Messages that came after
    // the last switch are passed on before the loop check finishes, so that they still count as
    // told.
    s.clock.Finish();
    s.counter.Finish(s.breaks);
    NoteLossMessages(s);
    if (s.probe)
        s.loop.Finish(s.breaks);
    return kExitOk;
}

// The live progress line while the stream runs: rewritten in place on a
// console, one line per second through a pipe.
void SessionRun::RunUntilDone()
{
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console, so a pipe or a file gets plain lines.
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    double lastProgress = 0;
    uint32_t lastCount = 0;
    // Starts at the return of start, so a stream that never switches also counts as stalled after
    // two seconds.
    double lastChange = m_facts.started;
    for (;;) {
        // The loop looks 20 times a second at most, so the end of the run, a stall or Ctrl+C is
        // noticed some 50 ms late.
        Sleep(50);
        const double now = Now();
        const double elapsed = now - m_facts.started;
        const uint32_t count = m_s.switches.load(std::memory_order_acquire);
        if (count != lastCount) {
            lastCount = count;
            lastChange = now;
        } else if (now - lastChange > kStallSeconds) {
            m_stalled = true;
            break;
        }
        const double every = console ? kProgressSeconds : 1.0;
        // The second test prints a last line when the time is up, whatever the interval, so the
        // line ends on the latest figures.
        if (elapsed - lastProgress >= every || elapsed >= m_options.seconds) {
            lastProgress = elapsed;
            // The return moves to the start of the line, and the trailing spaces cover what a
            // longer line left there.
            std::fprintf(m_out, "%s  %6.2f s   switches %7u   drop-outs %u%s",
                         console ? "\r" : "", elapsed, count,
                         m_s.dropOuts.load(std::memory_order_relaxed), console ? "   " : "\n");
        }
        if (elapsed >= m_options.seconds || g_interrupted.load())
            break;
    }
    m_facts.interrupted = g_interrupted.load();
    if (console)
        std::fprintf(m_out, "\n");
}

// The report, then what ends the tool with an error: a stalled stream, a
// refused stop, a failed recording.
int SessionRun::Report()
{
    PrintReport(m_s, m_options, m_facts, m_out);

    // The first problem sets the exit code and later ones are just printed: a stall followed by a
    // refused stop ends with kExitStalled.
    int status = kExitOk;
    if (m_stalled) {
        std::fprintf(stderr,
                     "kelvane-host: the stream stalled: no buffer switch for %.0f s after %u "
                     "switches\n",
                     kStallSeconds, m_s.switches.load());
        status = kExitStalled;
    }
    if (m_stopError != ASE_OK || m_disposeError != ASE_OK) {
        std::fprintf(stderr, "kelvane-host: stop answers %s, disposeBuffers answers %s\n",
                     ErrorCodeText(m_stopError).c_str(), ErrorCodeText(m_disposeError).c_str());
        if (status == kExitOk)
            status = kExitDriverRefused;
    }
    // The flag is tested first because m_writer is null without a recording.
    if (m_s.recording && (m_writer->failed() || !m_wav.error().empty())) {
        std::fprintf(stderr, "kelvane-host: recording: %s\n", m_wav.error().c_str());
        if (status == kExitOk)
            status = kExitDriverRefused;
    }
    return status;
}

} // namespace

int RunSession(IASIO* driver, const HostOptions& options, FILE* out)
{
    // Without memory for the object, nothrow gives a null pointer and so an exit code, not an
    // exception.
    std::unique_ptr<SessionRun> run(new (std::nothrow) SessionRun(driver, options, out));
    if (!run)
        return Fail(kExitDriverRefused, "out of memory");
    int status = run->QueryDriver();
    if (status == kExitOk)
        status = run->Prepare();
    if (status == kExitOk)
        status = run->Stream();
    // Reached after a stall or a refused stop too; a refused start ends the run without a report.
    if (status == kExitOk)
        status = run->Report();
    return status;
}

} // namespace khost
