// The stream thread: started and stopped by start and stop, it builds the
// capture and render streams of one run, paces itself on the packets the
// device completes, moves samples between the packets and the host's
// buffers, and calls the buffer switch whenever a half has been filled.

// Exact IEEE single and double arithmetic for the sample conversions (the
// x87 unit would compute in extended precision), and SSE2 for their loops.
// Set before any header, so that the intrinsics share these options.
#pragma GCC target("sse2", "fpmath=sse")

#include "stream/StreamThread.h"

#include "driver/AsioDriver.h"
#include "ks/TraceFile.h"
#include "stream/InputCapture.h"
#include "stream/OutputRender.h"
#include "stream/KsStreams.h"

#include <emmintrin.h>
#include <mmsystem.h>
#include <objbase.h>
#include <process.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr float kCaptureScale = -1.0f / 2147483648.0f; // -2^-31: the device inverts the sign
constexpr float kRenderScale = -2147483648.0f;         // -2^31

// An input slot that serves a device channel, or an output slot that does.
struct InputRoute {
    float* buffer;
    ULONG channel;
};
struct OutputRoute {
    const float* buffer;
    ULONG channel;
};

// A host float in -1.0 .. +1.0 as a device sample. Host full-scale negative
// (-1.0) would land one past the largest integer: it saturates instead of
// wrapping to a full-scale click of the other sign.
inline INT32 RenderSample(float value)
{
    float scaled = value * kRenderScale;
    if (scaled >= 2147483648.0f)
        return INT_MAX;
    if (scaled <= -2147483648.0f)
        return INT_MIN;
    return static_cast<INT32>(scaled);
}

// The state of one run of the transfer loop: fixed at set-up, then advanced
// by each packet pair. Frames flow through one position (the current half
// and the frame within it) shared by capture and render: a captured frame is
// written where the render frame of the same packet slot is read, so that
// both sides cross a half boundary, and the buffer switch, at the same
// frame.
class CTransferRun {
public:
    CTransferRun(CAsioDriver& driver, ULONG renderFrames, ULONG captureCapacity)
        : m_driver(driver),
          m_nInChannels(static_cast<ULONG>(driver.m_nInputChannels)),
          m_nOutChannels(static_cast<ULONG>(driver.m_nOutputChannels)),
          m_nHalfFrames(static_cast<ULONG>(driver.m_nBufferSize)),
          m_nRenderFrames(renderFrames),
          m_nCaptureCapacity(captureCapacity),
          m_bFrameAligned(captureCapacity % m_nInChannels == 0),
          m_pMix(new (std::nothrow) INT32[static_cast<size_t>(m_nOutChannels) * renderFrames]()),
          m_fRampStep(1.0f / static_cast<float>(renderFrames))
    {
        int inputs = std::min(driver.m_nActiveInputs, driver.m_nInputChannels);
        for (int i = 0; i < inputs; ++i) {
            int channel = driver.m_nInputChannelMap[i];
            if (channel >= 0 && channel < driver.m_nInputChannels) {
                float* buffer = reinterpret_cast<float*>(driver.m_pInputBuffers[i]);
                m_inputs[m_nInputs++] = {buffer, static_cast<ULONG>(channel)};
            }
        }
        // The routes again, by block of 4 device channels (see Deinterleave).
        if (m_nInChannels >= 4) {
            for (ULONG group = 0; group < m_nInChannels; group += 4) {
                const ULONG first = std::min(group, m_nInChannels - 4);
                GroupRoutes& routes = m_groups[m_nGroups++];
                routes.first = first;
                for (ULONG r = 0; r < m_nInputs; ++r) {
                    const ULONG channel = m_inputs[r].channel;
                    if (channel >= group && channel < first + 4)
                        routes.routes[routes.count++] = {m_inputs[r].buffer, channel - first};
                }
            }
        }
        int outputs = std::min(driver.m_nActiveOutputs, driver.m_nOutputChannels);
        for (int i = 0; i < outputs; ++i) {
            int channel = driver.m_nOutputChannelMap[i];
            if (channel >= 0 && channel < driver.m_nOutputChannels)
                m_outputs[m_nOutputs++] = {driver.m_pOutputFloatBuffers[i],
                                           static_cast<ULONG>(channel)};
        }
    }

    bool Ready() const { return m_pMix != nullptr; }

    // Sets the threshold above which the gap between two switches means
    // that audio was lost: a half, the packet by which a switch can slip,
    // and the packets the device can still fill or play while the loop
    // holds one, in time, plus the timer's coarseness. A gap up to that
    // long can come from a late switch followed by a punctual one; a longer
    // one cannot happen without the device running out of packets.
    void SetDropOutThreshold(ULONG slackPackets)
    {
        double frames = static_cast<double>(m_nHalfFrames) +
                        static_cast<double>(m_nRenderFrames) * (1 + slackPackets);
        double ms = frames * 1000.0 / m_driver.m_dSampleRate;
        m_dwDropOutMs = ms >= 4.0e9 ? 0xFFFFFFFFu : static_cast<DWORD>(ms) + 1 + kDropOutMarginMs;
    }

    // One packet pair: the captured packet goes into the input halves, the
    // render packet is built from the output halves at the same positions.
    void Transfer(const INT32* data, ULONG count)
    {
        const bool audible =
            m_driver.m_nBufferSwitches.load(std::memory_order_relaxed) >= kOutputWarmUpSwitches;
        std::memset(m_pMix.get(), 0, sizeof(INT32) * m_nOutChannels * m_nRenderFrames);
        m_nBuilt = 0;

        if (!data)
            count = 0;
        // The device reports the count; never read past the packet.
        count = std::min(count, m_nCaptureCapacity);
        // Packets that start on a frame boundary hold whole frames in memory:
        // a partial last frame is taken whole.
        if (m_bFrameAligned && count % m_nInChannels)
            count += m_nInChannels - count % m_nInChannels;

        ULONG s = 0;
        if (m_nPhase && count) {
            // The previous packet ended inside a frame (a looped half that is
            // not a whole number of frames): complete it.
            ULONG take = std::min(m_nInChannels - m_nPhase, count);
            WritePartialFrame(data, m_nPhase, take);
            s = take;
            m_nPhase += take;
            if (m_nPhase == m_nInChannels) {
                m_nPhase = 0;
                Advance(1, audible);
            }
        }
        while (count - s >= m_nInChannels) {
            ULONG frames = std::min((count - s) / m_nInChannels, m_nHalfFrames - m_nCursor);
            Deinterleave(data + s, frames);
            s += frames * m_nInChannels;
            Advance(frames, audible);
        }
        if (s < count) {
            WritePartialFrame(data + s, 0, count - s);
            m_nPhase = count - s;
        }

        if (audible && m_bFadePending) {
            // The first packet that carries the host's output rises from
            // silence over its length.
            float gain = 0.0f;
            INT32* sample = m_pMix.get();
            for (ULONG f = 0; f < m_nRenderFrames; ++f) {
                for (ULONG c = 0; c < m_nOutChannels; ++c, ++sample)
                    *sample = static_cast<INT32>(static_cast<float>(*sample) * gain);
                gain += m_fRampStep;
            }
            m_bFadePending = false;
        }
    }

    const INT32* Mix() const { return m_pMix.get(); }

private:
    size_t HalfStart() const
    {
        return static_cast<size_t>(m_driver.m_nBufferIndex) * m_nHalfFrames;
    }

    // Whole frames into the input halves at the cursor. Blocks of 4 frames
    // by 4 channels are converted and turned around in registers (the last
    // block of channels overlaps the one before when the count is not a
    // multiple of 4); the remaining frames go one by one.
    void Deinterleave(const INT32* data, ULONG frames)
    {
        const size_t at = HalfStart() + m_nCursor;
        const ULONG stride = m_nInChannels;
        ULONG f = 0;
        if (stride >= 4) {
            const __m128 scale = _mm_set1_ps(kCaptureScale);
            for (; f + 4 <= frames; f += 4) {
                const INT32* row = data + static_cast<size_t>(f) * stride;
                for (ULONG g = 0; g < m_nGroups; ++g) {
                    const GroupRoutes& group = m_groups[g];
                    if (group.count == 0)
                        continue;
                    const INT32* block = row + group.first;
                    __m128 r0 = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)));
                    __m128 r1 = _mm_cvtepi32_ps(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + stride)));
                    __m128 r2 = _mm_cvtepi32_ps(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2 * stride)));
                    __m128 r3 = _mm_cvtepi32_ps(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 3 * stride)));
                    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                    const __m128 channels[4] = {_mm_mul_ps(r0, scale), _mm_mul_ps(r1, scale),
                                                _mm_mul_ps(r2, scale), _mm_mul_ps(r3, scale)};
                    for (ULONG k = 0; k < group.count; ++k)
                        _mm_storeu_ps(group.routes[k].buffer + at + f, channels[group.routes[k].channel]);
                }
            }
        }
        for (ULONG r = 0; r < m_nInputs; ++r) {
            const INT32* source = data + m_inputs[r].channel;
            float* destination = m_inputs[r].buffer + at;
            for (ULONG g = f; g < frames; ++g)
                destination[g] = static_cast<float>(source[static_cast<size_t>(g) * stride]) * kCaptureScale;
        }
    }

    // Samples of channels first .. first + count - 1 of the frame at the
    // cursor.
    void WritePartialFrame(const INT32* data, ULONG first, ULONG count)
    {
        const size_t at = HalfStart() + m_nCursor;
        for (ULONG r = 0; r < m_nInputs; ++r) {
            ULONG channel = m_inputs[r].channel;
            if (channel >= first && channel < first + count)
                m_inputs[r].buffer[at] = static_cast<float>(data[channel - first]) * kCaptureScale;
        }
    }

    // frames whole frames have been captured at the cursor (never past the
    // end of the half): render the same positions, move on, and hand the
    // half over when it is full.
    void Advance(ULONG frames, bool audible)
    {
        ULONG render = std::min(frames, m_nRenderFrames - m_nBuilt);
        if (audible && render) {
            const size_t at = HalfStart() + m_nCursor;
            const ULONG stride = m_nOutChannels;
            for (ULONG r = 0; r < m_nOutputs; ++r) {
                const float* source = m_outputs[r].buffer + at;
                INT32* destination = m_pMix.get() + m_nBuilt * stride + m_outputs[r].channel;
                ULONG f = 0;
                for (; f + 4 <= render; f += 4) {
                    const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(source + f), _mm_set1_ps(kRenderScale));
                    // Lanes at +2^31 convert to 0x80000000; adding the
                    // comparison's all-ones makes them the largest integer,
                    // as RenderSample does.
                    const __m128i converted = _mm_add_epi32(
                        _mm_cvttps_epi32(scaled),
                        _mm_castps_si128(_mm_cmpge_ps(scaled, _mm_set1_ps(2147483648.0f))));
                    alignas(16) INT32 lanes[4];
                    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), converted);
                    destination[f * stride] = lanes[0];
                    destination[(f + 1) * stride] = lanes[1];
                    destination[(f + 2) * stride] = lanes[2];
                    destination[(f + 3) * stride] = lanes[3];
                }
                for (; f < render; ++f)
                    destination[f * stride] = RenderSample(source[f]);
            }
        }
        m_nBuilt += render;
        m_nCursor += frames;
        if (m_nCursor >= m_nHalfFrames)
            SwitchHalf();
    }

    // Frames of a gap beyond the half that it should have taken.
    ULONG LateFrames(DWORD gapMs) const
    {
        double frames = gapMs * m_driver.m_dSampleRate / 1000.0 - m_nHalfFrames;
        return frames <= 0.0 ? 0 : frames >= 4.0e9 ? 0xFFFFFFFFu : static_cast<ULONG>(frames);
    }

    void SwitchHalf()
    {
        CAsioDriver& d = m_driver;
        // Slots beyond the device's inputs carry input 0's half.
        const size_t at = HalfStart();
        for (int j = d.m_nInputChannels; j < d.m_nActiveInputs; ++j)
            std::memcpy(d.m_pInputBuffers[j] + at, d.m_pInputBuffers[0] + at,
                        sizeof(int) * m_nHalfFrames);

        DWORD previous = d.m_dwSwitchTime;
        d.SwitchBuffers();
        unsigned switches = d.m_nBufferSwitches.load(std::memory_order_relaxed) + 1;
        d.m_nBufferSwitches.store(switches, std::memory_order_relaxed);
        // The gap since the previous switch is longer than the device can
        // buffer: the host or the driver fell behind and audio was lost.
        if (m_bSwitched && d.m_dwSwitchTime - previous > m_dwDropOutMs) {
            d.m_nDropOuts.store(d.m_nDropOuts.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
            if (TraceFileActive())
                TraceLoss("buffer switch late", static_cast<ULONGLONG>(d.m_dSamplePosition),
                          LateFrames(d.m_dwSwitchTime - previous));
        }
        m_bSwitched = true;
        m_nCursor = 0;
    }

    CAsioDriver& m_driver;
    const ULONG m_nInChannels;
    const ULONG m_nOutChannels;
    const ULONG m_nHalfFrames;
    const ULONG m_nRenderFrames;
    const ULONG m_nCaptureCapacity;
    const bool m_bFrameAligned;
    std::unique_ptr<INT32[]> m_pMix;
    const float m_fRampStep;
    InputRoute m_inputs[kMaxInputChannels] = {};
    ULONG m_nInputs = 0;
    // The same routes by block of 4 device channels: the block's first
    // channel, and each route's buffer with its channel within the block.
    // The last block overlaps the one before when the channel count is not
    // a multiple of 4; a route belongs to the first block that holds it.
    struct GroupRoutes {
        ULONG first = 0;
        ULONG count = 0;
        InputRoute routes[kMaxInputChannels] = {};
    };
    GroupRoutes m_groups[(kMaxInputChannels + 3) / 4] = {};
    ULONG m_nGroups = 0;
    OutputRoute m_outputs[kMaxOutputChannels] = {};
    ULONG m_nOutputs = 0;
    DWORD m_dwDropOutMs = 0xFFFFFFFFu;
    bool m_bFadePending = true;
    bool m_bSwitched = false;
    ULONG m_nCursor = 0; // frame within the current half
    ULONG m_nPhase = 0;  // channels of a frame begun by the previous packet
    ULONG m_nBuilt = 0;  // frames of the render packet built so far
};

} // namespace

bool CAsioDriver::StartStreamThread()
{
    m_nBufferSwitches = 0;
    m_bStopStream = false;
    m_nDropOuts = 0;
    m_nLatencySamples = 0;

    if (m_hStreamThread == INVALID_HANDLE_VALUE) {
        unsigned id = 0;
        uintptr_t thread = _beginthreadex(nullptr, 0, StreamThreadProc, this, 0, &id);
        if (!thread)
            return false; // no thread: there is nothing to wait for
        m_hStreamThread = reinterpret_cast<HANDLE>(thread);
        m_dwStreamThreadId = id;
    }

    DWORD t0 = timeGetTime();
    while (timeGetTime() - t0 < kStartWaitMs && m_nBufferSwitches.load() < kStartSwitches)
        Sleep(kStartPollMs);
    if (m_nBufferSwitches.load() >= kStartSwitches)
        return true;

    StopStreamThread();
    return false;
}

void CAsioDriver::StopStreamThread()
{
    m_bStopStream = true;
    if (m_hStreamThread == INVALID_HANDLE_VALUE)
        return;
    // A host may stop (or release) the driver from the reset request that the
    // stream thread sends it: the thread cannot wait for itself.
    if (GetCurrentThreadId() != m_dwStreamThreadId) {
        if (WaitForSingleObject(m_hStreamThread, kStopWaitMs) == WAIT_TIMEOUT)
            TerminateThread(m_hStreamThread, kForcedExitCode);
    }
    CloseHandle(m_hStreamThread);
    m_hStreamThread = INVALID_HANDLE_VALUE;
}

unsigned __stdcall CAsioDriver::StreamThreadProc(void* pDriver)
{
    if (!pDriver)
        return 0;
    CAsioDriver* self = static_cast<CAsioDriver*>(pDriver);

    HRESULT hr = CoInitialize(nullptr);
    const bool uninitialise = SUCCEEDED(hr);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);

    HANDLE task = nullptr;
    if (self->m_pfnAvSetMmThreadCharacteristics) {
        DWORD taskIndex = 0;
        task = self->m_pfnAvSetMmThreadCharacteristics(kMmTaskName, &taskIndex);
    }

    bool deviceStopped = false;
    try {
        deviceStopped = self->TransferLoop();
    } catch (...) {
    }

    if (self->m_pfnAvRevertMmThreadCharacteristics && task)
        self->m_pfnAvRevertMmThreadCharacteristics(task);

    // A run that the device ended leaves the host waiting in silence; a host
    // that takes reset requests is told, so that it can reopen the driver.
    // This is the thread's last use of the driver: the host may stop or
    // even release it from its handler.
    const ULONGLONG position = static_cast<ULONGLONG>(self->m_dSamplePosition);
    if (deviceStopped)
        TraceEvent("the device stopped delivering: the run ended", position);
    if (deviceStopped && self->m_bRunning.load() && !self->m_bStopStream.load() &&
        self->m_bHostTakesResetRequest && self->m_pCallbacks && self->m_pCallbacks->asioMessage) {
        long (*asioMessage)(long, long, void*, double*) = self->m_pCallbacks->asioMessage;
        TraceEvent("reset request sent to the host", position);
        try {
            asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        } catch (...) {
        }
    }

    if (uninitialise)
        CoUninitialize();
    return 0;
}

bool CAsioDriver::TransferLoop()
{
    std::unique_ptr<CInputCapture> capture;
    std::unique_ptr<COutputRender> render;
    ULONG captureRing = 0, renderRing = 0;

    ULONG frames = kPacketFrames;
    if (m_pCapturePin && m_nInputChannels > 0) {
        capture.reset(CreateCaptureStream(m_pCapturePin, kStreamPackets,
                                          static_cast<ULONG>(m_nInputChannels) * kPacketFrames,
                                          &captureRing));
        if (capture)
            frames = capture->GetPacketSamples() / static_cast<ULONG>(m_nInputChannels);
    }
    if (m_pRenderPin && m_nOutputChannels > 0)
        render.reset(CreateRenderStream(m_pRenderPin, kStreamPackets,
                                        static_cast<ULONG>(m_nOutputChannels) * frames,
                                        &renderRing));

    bool deviceStopped = false;
    if (!capture || !render) {
        while (!m_bStopStream.load())
            Sleep(kIdleSleepMs);
    } else {
        deviceStopped = TransferStreams(*capture, *render, captureRing, renderRing);
    }
    // The render stream goes first: its pin stops consuming before the
    // capture pin stops producing.
    render.reset();
    capture.reset();
    return deviceStopped;
}

bool CAsioDriver::TransferStreams(CInputCapture& capture, COutputRender& render,
                                  unsigned captureRing, unsigned renderRing)
{
    const ULONG outChannels = static_cast<ULONG>(m_nOutputChannels);
    if (m_nInputChannels <= 0 || outChannels == 0 || m_nBufferSize <= 0) {
        while (!m_bStopStream.load())
            Sleep(kIdleSleepMs);
        return false;
    }
    // A stream without packets never completes one: the run ends as on a
    // failed wait.
    const ULONG frames = render.GetPacketSamples() / outChannels;
    if (frames == 0)
        return !m_bStopStream.load();

    // The most samples a capture packet can hold.
    const ULONG capacity = std::max(capture.GetPacketSamples(), capture.GetBufferSamples());

    CTransferRun run(*this, frames, capacity);
    if (!run.Ready()) {
        while (!m_bStopStream.load())
            Sleep(kIdleSleepMs);
        return false;
    }
    run.SetDropOutThreshold(std::max(std::min(captureRing, renderRing), 2u) - 1);

    render.Start();
    capture.Start();

    // What the driver's buffering adds to a round trip: a half to fill, the
    // host's answer waits a half before it is read, then the render ring.
    unsigned long long latency = 2ull * static_cast<unsigned>(m_nBufferSize) +
                                 static_cast<unsigned long long>(renderRing) * frames;
    m_nLatencySamples = latency > UINT_MAX ? UINT_MAX : static_cast<unsigned>(latency);

    for (;;) {
        bool pair = render.WaitPacket(kPacketWaitMs) && capture.WaitPacket(kPacketWaitMs);
        if (m_bStopStream.load())
            return false;
        if (!pair)
            return true;

        const INT32* data = capture.GetData();
        ULONG count = capture.GetSampleCount();
        run.Transfer(data, count);
        capture.ReleasePacket();

        render.WritePacket(run.Mix());
        render.SubmitPacket();
        if (m_bStopStream.load())
            return false;
    }
}
