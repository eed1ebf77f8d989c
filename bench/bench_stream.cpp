// The stream thread's cost, in two figures:
//  1. its own work per packet pair for 14 inputs and 2 outputs at 256 frames
//     (de-interleaving the capture packet into the host's halves, building
//     the render packet from them, and the buffer switch, with a host that
//     does nothing), beside copying the same packet bytes with memcpy, for
//     loud, quiet and silent input; the integer sample copies alone on the
//     same packets; the work with the render packet built in place (as on a
//     device) and built aside and copied in; what each clock read costs and
//     the work without the switch's two; the work with the diagnostic log
//     off and on, and what queueing one loss record costs the stream thread;
//  2. its CPU time over 10 s of streaming against the virtual mixer, as a
//     share of one core, at 256 and 64 frames, with a standard and a looped
//     render pin, beside its wakes and system calls per buffer switch;
//  3. the floor of that share on this system: a thread that does nothing
//     but wait once per buffer period.
#include <windows.h>
#include <mmsystem.h>
#include <process.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/AsioDriver.h"
#include "driver/BufferSet.h"
#include "ks/TraceFile.h"
#include "stream/InputCapture.h"
#include "stream/OutputRender.h"
#include "stream/StreamRun.h"
#include "stream/SampleCopy.h"
#include "stream/StreamThread.h"
#include "vmix/VirtualMixer.h"

namespace {

constexpr ULONG kInputs = 14;
constexpr ULONG kOutputs = 2;
constexpr ULONG kFrames = 256;
constexpr ULONG kPackets = 20000;
constexpr int kRepeats = 7;

// What the device delivers: full-scale noise, a quiet signal (below -48 dB
// of full scale, 24-bit samples), or digital silence.
enum class Content { Loud, Quiet, Silent };
constexpr Content kContents[] = {Content::Loud, Content::Quiet, Content::Silent};
constexpr int kContentCount = 3;

void FillPacket(std::vector<INT32>& packet, Content content)
{
    for (ULONG i = 0; i < packet.size(); ++i) {
        const INT32 noise = static_cast<INT32>(i * 2654435761u);
        packet[i] = content == Content::Loud    ? noise
                    : content == Content::Quiet ? (noise >> 9) & ~0xFF
                                                : 0;
    }
}

// Hands out the same full packet again and again, `packets` times; then it
// stops the run, so that the loop ends at once instead of waiting out a
// silent device.
class CLoopCapture : public CInputCapture {
public:
    CLoopCapture(ULONG packets, Content content, CStreamRun& run)
        : m_nLeft(packets), m_packet(kInputs * kFrames), m_run(run)
    {
        FillPacket(m_packet, content);
    }
    HRESULT Start() override { return S_OK; }
    bool WaitPacket(ULONG) override
    {
        if (m_nLeft == 0) {
            m_run.Stop();
            return false;
        }
        --m_nLeft;
        ++m_nDelivered;
        return true;
    }
    const INT32* GetData() override { return m_packet.data(); }
    ULONG GetSampleCount() override { return kInputs * kFrames; }
    ULONG GetBufferSamples() override { return kInputs * kFrames; }
    void ReleasePacket() override {}
    ULONG GetPacketSamples() override { return kInputs * kFrames; }
    ULONG Delivered() const { return m_nDelivered; }

private:
    ULONG m_nLeft;
    ULONG m_nDelivered = 0;
    std::vector<INT32> m_packet;
    CStreamRun& m_run;
};

// A ring of packets as the kernel-streaming render stream keeps it: the loop
// builds each packet in place (as it does on a device), or, for the figure
// beside it, builds it aside and copies it in through WritePacket; the
// device has played one packet for each packet it captured.
class CCopyRender : public COutputRender {
public:
    CCopyRender(const CLoopCapture& capture, bool inPlace)
        : m_ring(static_cast<size_t>(kStreamPackets) * kOutputs * kFrames), m_capture(capture), m_bInPlace(inPlace)
    {
    }
    HRESULT Start() override { return S_OK; }
    void WritePacket(const INT32* samples) override
    {
        std::memcpy(Current(), samples, kOutputs * kFrames * sizeof(INT32));
    }
    INT32* PacketData() override { return m_bInPlace ? Current() : nullptr; }
    void SubmitPacket() override { m_nCurrent = m_nCurrent + 1 >= kStreamPackets ? 0 : m_nCurrent + 1; }
    bool WaitPacket(ULONG) override
    {
        if (m_nPlayed >= m_capture.Delivered())
            return false;
        ++m_nPlayed;
        return true;
    }
    ULONG GetPacketSamples() override { return kOutputs * kFrames; }
    ULONG Played() const { return m_nPlayed; }

private:
    INT32* Current() { return m_ring.data() + static_cast<size_t>(m_nCurrent) * kOutputs * kFrames; }
    std::vector<INT32> m_ring;
    const CLoopCapture& m_capture;
    const bool m_bInPlace;
    ULONG m_nCurrent = 0;
    ULONG m_nPlayed = 0;
};

void IdleSwitch(long, ASIOBool) {}
long NoMessages(long, long, void*, double*) { return 0; }
ASIOCallbacks g_callbacks = {IdleSwitch, nullptr, NoMessages, nullptr};

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(to.QuadPart - from.QuadPart) / f.QuadPart;
}

// A buffer set for the mixer's channels and a run's context over it, with no
// device.
struct Parts {
    CBufferSet set;
    StreamRunContext context;
};

// A fresh run for each repeat: the capture side stops it when its packets
// are through. A loop that did not render a packet for each one captured
// has not done the work measured: 0.
double PerPacketWorkNs(Parts& parts, Content content = Content::Loud, bool inPlace = true)
{
    double best = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        CStreamRun run;
        CLoopCapture capture(kPackets, content, run);
        CCopyRender render(capture, inPlace);
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        run.TransferStreams(parts.context, capture, render, kStreamPackets);
        QueryPerformanceCounter(&t1);
        if (render.Played() + kStreamPackets < kPackets)
            return 0.0;
        best = std::min(best, Seconds(t0, t1) * 1e9 / kPackets);
    }
    return best;
}

// The integer sample copies alone: a capture packet into 14 input halves,
// 2 output halves (holding the same kind of content) into a render packet.
double SampleCopiesNs(Content content)
{
    std::vector<INT32> packet(kInputs * kFrames), mix(kOutputs * kFrames);
    FillPacket(packet, content);
    std::vector<std::vector<INT32>> inputs(kInputs, std::vector<INT32>(2 * kFrames));
    std::vector<std::vector<INT32>> outputs(kOutputs, std::vector<INT32>(2 * kFrames));
    CaptureRoute captureRoutes[kInputs];
    for (ULONG c = 0; c < kInputs; ++c)
        captureRoutes[c] = {inputs[c].data(), c};
    RenderRoute renderRoutes[kOutputs];
    for (ULONG c = 0; c < kOutputs; ++c) {
        std::copy(packet.begin(), packet.begin() + 2 * kFrames, outputs[c].begin());
        renderRoutes[c] = {outputs[c].data(), c};
    }
    CCaptureCopy capture;
    CRenderCopy render;
    if (!capture.Init(kInputs, captureRoutes, kInputs) || !render.Init(kOutputs, renderRoutes, kOutputs))
        return 0.0;
    double best = 1e300;
    volatile INT32 sink = 0;
    for (int r = 0; r < kRepeats; ++r) {
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        for (ULONG p = 0; p < kPackets; ++p) {
            const size_t half = (p & 1) * kFrames;
            capture.Copy(packet.data(), kFrames, half);
            render.Copy(mix.data(), kFrames, half);
            sink = mix[p % mix.size()] + inputs[p % kInputs][half];
        }
        (void)sink;
        QueryPerformanceCounter(&t1);
        best = std::min(best, Seconds(t0, t1) * 1e9 / kPackets);
    }
    return best;
}

const char* ContentName(Content content)
{
    return content == Content::Loud ? "loud" : content == Content::Quiet ? "quiet" : "silent";
}

double PerPacketCopyNs()
{
    std::vector<INT32> capture(kInputs * kFrames, 1), inputs(kInputs * kFrames);
    std::vector<INT32> mix(kOutputs * kFrames, 2), ring(kOutputs * kFrames);
    double best = 1e300;
    volatile INT32 sink = 0;
    for (int r = 0; r < kRepeats; ++r) {
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        for (ULONG p = 0; p < kPackets; ++p) {
            std::memcpy(inputs.data(), capture.data(), capture.size() * sizeof(INT32));
            std::memcpy(ring.data(), mix.data(), mix.size() * sizeof(INT32));
            capture[p % capture.size()] = sink; // keep the copies from being folded away
            sink = inputs[p % inputs.size()] + ring[p % ring.size()];
        }
        QueryPerformanceCounter(&t1);
        best = std::min(best, Seconds(t0, t1) * 1e9 / kPackets);
    }
    return best;
}

// One call of a clock: the stream thread reads timeGetTime twice per buffer
// switch (the host's time stamp, and the end of the host's callback) and
// GetTickCount for its waits' limits.
enum class Clock { TimeGetTime, PerformanceCounter, TickCount };

double ClockReadNs(Clock clock)
{
    constexpr int kReads = 100000;
    double best = 1e300;
    volatile ULONGLONG sink = 0;
    for (int r = 0; r < kRepeats; ++r) {
        LARGE_INTEGER t0, t1, v;
        QueryPerformanceCounter(&t0);
        for (int i = 0; i < kReads; ++i) {
            switch (clock) {
            case Clock::TimeGetTime:
                sink = sink + timeGetTime();
                break;
            case Clock::PerformanceCounter:
                QueryPerformanceCounter(&v);
                sink = sink + static_cast<ULONGLONG>(v.QuadPart);
                break;
            case Clock::TickCount:
                sink = sink + GetTickCount();
                break;
            }
        }
        QueryPerformanceCounter(&t1);
        best = std::min(best, Seconds(t0, t1) * 1e9 / kReads);
    }
    return best;
}

// One loss record queued, as the stream thread queues it, with the log on.
// The writer drains the queue every 100 ms; rounds of 500 records stay well
// within the queue, a flush between them empties it.
double LossRecordNs()
{
    double best = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        for (int i = 0; i < 500; ++i)
            TraceLoss("bench", static_cast<ULONGLONG>(i), 256);
        QueryPerformanceCounter(&t1);
        TraceFileFlush();
        best = std::min(best, Seconds(t0, t1) * 1e9 / 500);
    }
    return best;
}

std::string BenchLogFolder()
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    return std::string(temp) + "kelvane-bench-log";
}

double FileTimeSeconds(const FILETIME& t)
{
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return v.QuadPart / 1e7;
}

// One run of the driver against the virtual mixer, as configured, for
// 10 s at `frames`: what the stream thread cost.
struct StreamShare {
    double wall = 0, user = 0, kernel = 0;
    unsigned switches = 0, wakes = 0, requests = 0, dropOuts = 0;
};

ULONG StreamRequests()
{
    const vmix::Counters c = VirtualMixer().GetCounters();
    return c.propertyRequests + c.reads + c.writes;
}

bool MeasureStreaming(long frames, StreamShare* share)
{
    CAsioDriver* driver = new CAsioDriver(nullptr);
    if (!driver->init(nullptr)) {
        delete driver;
        return false;
    }
    std::vector<ASIOBufferInfo> infos;
    for (long c = 0; c < driver->Device().InputChannels(); ++c)
        infos.push_back({ASIOTrue, c, {}});
    for (long c = 0; c < driver->Device().OutputChannels(); ++c)
        infos.push_back({ASIOFalse, c, {}});
    driver->createBuffers(infos.data(), static_cast<long>(infos.size()), frames, &g_callbacks);
    if (driver->start() != ASE_OK) {
        delete driver;
        return false;
    }
    FILETIME created, exited, kernel0, user0, kernel1, user1;
    GetThreadTimes(driver->Run().ThreadHandle(), &created, &exited, &kernel0, &user0);
    const DWORD t0 = timeGetTime();
    const unsigned switches0 = driver->Run().BufferSwitches();
    const unsigned wakes0 = driver->Run().Wakes();
    const ULONG requests0 = StreamRequests();
    Sleep(10000);
    GetThreadTimes(driver->Run().ThreadHandle(), &created, &exited, &kernel1, &user1);
    const DWORD t1 = timeGetTime();
    share->switches = driver->Run().BufferSwitches() - switches0;
    share->wakes = driver->Run().Wakes() - wakes0;
    share->requests = StreamRequests() - requests0;
    share->dropOuts = driver->Run().DropOuts();
    driver->stop();
    share->wall = (t1 - t0) / 1000.0;
    share->user = FileTimeSeconds(user1) - FileTimeSeconds(user0);
    share->kernel = FileTimeSeconds(kernel1) - FileTimeSeconds(kernel0);
    delete driver;
    return true;
}


// The least a stream thread can cost on this system: a thread that does
// nothing but wait, once per buffer period, on an event that another thread
// sets as the device's clock passes each period (the way the virtual
// mixer's device thread signals, in steps of 1 ms), with the stop event in
// the same wait. What the stream thread costs above it is its own.
struct WaitFloor {
    double seconds = 0;
    unsigned wakes = 0;
};

struct FloorShared {
    HANDLE period = nullptr;
    HANDLE stop = nullptr;
    long frames = 0;
    unsigned wakes = 0;
};

unsigned __stdcall FloorWaiter(void* arg)
{
    FloorShared& f = *static_cast<FloorShared*>(arg);
    HANDLE handles[2] = {f.stop, f.period};
    while (WaitForMultipleObjects(2, handles, FALSE, 500) == WAIT_OBJECT_0 + 1)
        ++f.wakes;
    return 0;
}

bool MeasureWaitFloor(long frames, WaitFloor* floor)
{
    FloorShared f;
    f.frames = frames;
    f.period = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    f.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = f.period && f.stop ? reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, FloorWaiter, &f, 0, nullptr))
                                       : nullptr;
    if (!waiter) {
        if (f.period)
            CloseHandle(f.period);
        if (f.stop)
            CloseHandle(f.stop);
        return false;
    }
    SetThreadPriority(waiter, THREAD_PRIORITY_TIME_CRITICAL);
    timeBeginPeriod(1);
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    FILETIME created, exited, kernel0, user0, kernel1, user1;
    GetThreadTimes(waiter, &created, &exited, &kernel0, &user0);
    long long signalled = 0;
    for (;;) {
        Sleep(1);
        QueryPerformanceCounter(&now);
        const double elapsed = double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart);
        if (elapsed >= 10.0)
            break;
        const long long periods = static_cast<long long>(elapsed * 48000.0) / frames;
        if (periods > signalled) {
            signalled = periods;
            SetEvent(f.period);
        }
    }
    GetThreadTimes(waiter, &created, &exited, &kernel1, &user1);
    SetEvent(f.stop);
    WaitForSingleObject(waiter, INFINITE);
    timeEndPeriod(1);
    CloseHandle(waiter);
    CloseHandle(f.period);
    CloseHandle(f.stop);
    floor->seconds = FileTimeSeconds(user1) - FileTimeSeconds(user0) + FileTimeSeconds(kernel1) -
                     FileTimeSeconds(kernel0);
    floor->wakes = f.wakes;
    return true;
}
} // namespace

int main()
{
    std::printf("Stream thread cost, 14 inputs and 2 outputs, 256-frame packets, 48000 Hz\n\n");

    {
        Parts* parts = new Parts;
        std::vector<ASIOBufferInfo> infos;
        for (long c = 0; c < static_cast<long>(kInputs); ++c)
            infos.push_back({ASIOTrue, c, {}});
        for (long c = 0; c < static_cast<long>(kOutputs); ++c)
            infos.push_back({ASIOFalse, c, {}});
        parts->set.Create(infos.data(), static_cast<long>(infos.size()), kFrames, &g_callbacks,
                          kInputs, kOutputs, 48000.0);
        parts->context.inputChannels = kInputs;
        parts->context.outputChannels = kOutputs;
        parts->context.sampleRate = 48000.0;
        parts->set.FillRunContext(parts->context);
        double works[kContentCount], copies[kContentCount], copiedIn[kContentCount];
        for (int k = 0; k < kContentCount; ++k) {
            works[k] = PerPacketWorkNs(*parts, kContents[k]);
            copiedIn[k] = PerPacketWorkNs(*parts, kContents[k], false);
            copies[k] = SampleCopiesNs(kContents[k]);
        }
        const double timeGetTimeNs = ClockReadNs(Clock::TimeGetTime);
        const double counterNs = ClockReadNs(Clock::PerformanceCounter);
        const double tickNs = ClockReadNs(Clock::TickCount);
        // One switch per packet pair at this size, two timeGetTime reads each.
        const double clockShare = 2 * timeGetTimeNs;
        const double work = works[0];
        const std::string logFolder = BenchLogFolder();
        double workLogged = 0.0, lossRecord = 0.0;
        const bool logged = TraceFileOpen(kTraceFileLevel, logFolder.c_str());
        if (logged) {
            workLogged = PerPacketWorkNs(*parts);
            lossRecord = LossRecordNs();
            TraceFileClose();
        }
        DeleteFileA((logFolder + "\\" + kLogFileName).c_str());
        DeleteFileA((logFolder + "\\" + kLogOldFileName).c_str());
        RemoveDirectoryA(logFolder.c_str());
        const double copy = PerPacketCopyNs();
        const double budget = kFrames * 1e9 / 48000.0;
        std::printf("1. Per packet pair (buffer size 256: one buffer switch each)\n");
        std::printf("   memcpy of the same packets %8.0f ns  (%lu + %lu bytes)\n", copy,
                    static_cast<unsigned long>(kInputs * kFrames * 4),
                    static_cast<unsigned long>(kOutputs * kFrames * 4));
        std::printf("   clock reads, one call      timeGetTime %.0f ns, QueryPerformanceCounter %.0f ns, "
                    "GetTickCount %.0f ns\n",
                    timeGetTimeNs, counterNs, tickNs);
        std::printf("   Each buffer switch reads timeGetTime twice (the host's time stamp, and the end of\n"
                    "   its callback). On Windows that reads shared memory; under Wine it is a call to\n"
                    "   the unix side, so the loop is also shown without those two reads.\n");
        std::printf("   input     stream thread's own work   without the 2 clock reads   "
                    "integer sample copies   render packet built aside, copied in\n");
        for (int k = 0; k < kContentCount; ++k)
            std::printf("   %-6s    %7.0f ns %6.2f x copy   %7.0f ns %6.2f x copy     %7.0f ns %6.2f x copy  "
                        "%7.0f ns %6.2f x copy\n",
                        ContentName(kContents[k]), works[k], works[k] / copy, works[k] - clockShare,
                        (works[k] - clockShare) / copy, copies[k], copies[k] / copy, copiedIn[k],
                        copiedIn[k] / copy);
        std::printf("   stream thread's own work   %8.0f ns  (loud input, diagnostic log off)\n", work);
        if (logged) {
            std::printf("   the same, log on           %8.0f ns  (%+.1f %%)\n", workLogged,
                        100.0 * (workLogged - work) / work);
            std::printf("   one loss record queued     %8.0f ns\n", lossRecord);
        } else {
            std::printf("   the same, log on           (the log could not be opened)\n");
        }
        std::printf("   ratio                      %8.2f x the copy\n", work / copy);
        std::printf("   share of a packet's time   %8.3f %%  (%.0f ns per packet)\n\n",
                    100.0 * work / budget, budget);
        delete parts;
    }

    std::printf("2. Streaming against the virtual mixer for 10 s each: the stream thread's share of one core,\n"
                "   and per buffer switch its wakes (waits that returned) and its system calls (those\n"
                "   waits and its stream requests: reads, writes, position and other properties)\n");
    std::printf("   buffer  render pin   switches   CPU s (user + kernel)   share of a core   wakes/switch   "
                "syscalls/switch   drop-outs\n");
    int status = 0;
    for (const int frames : {256, 64}) {
        for (const char* render : {"standard", "looped"}) {
            VirtualMixer().Reset();
            VirtualMixer().Configure(std::strcmp(render, "looped") == 0 ? "render=looped" : "render=standard");
            StreamShare share;
            if (!MeasureStreaming(frames, &share)) {
                std::printf("   %6d  %-10s   the stream did not start\n", frames, render);
                status = 1;
                continue;
            }
            const double perSwitch = share.switches ? 1.0 / share.switches : 0.0;
            std::printf("   %6d  %-10s   %8u   %6.3f (%.3f + %.3f)   %12.3f %%   %12.2f   %15.2f   %9u\n", frames,
                        render, share.switches, share.user + share.kernel, share.user, share.kernel,
                        100.0 * (share.user + share.kernel) / share.wall, share.wakes * perSwitch,
                        (share.wakes + share.requests) * perSwitch, share.dropOuts);
        }
    }
    VirtualMixer().Reset();

    std::printf("\n3. The floor: a thread that only waits, once per buffer period, on an event another thread\n"
                "   sets in 1 ms steps as the clock passes each period (as the device's notifications come),\n"
                "   for 10 s: what one wait per switch costs on this system\n");
    std::printf("   buffer   wakes   CPU s   share of a core\n");
    for (const long frames : {256L, 64L}) {
        WaitFloor floor;
        if (!MeasureWaitFloor(frames, &floor)) {
            std::printf("   %6ld   the waiting thread could not be started\n", frames);
            status = 1;
            continue;
        }
        std::printf("   %6ld   %5u   %5.3f   %12.3f %%\n", frames, floor.wakes, floor.seconds, 10.0 * floor.seconds);
    }
    return status;
}
