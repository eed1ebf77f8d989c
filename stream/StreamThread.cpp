// The stream thread's work: it builds the capture and render streams of one
// run, paces itself on the packets the device completes, moves samples
// between the packets and the host's buffers, and calls the buffer switch
// whenever a half has been filled. The thread's life, from start to stop,
// is the run's (StreamRun.cpp).

#include "stream/StreamThread.h"

#include "device/KsAudPin.h"
#include "ks/TraceFile.h"
#include "stream/InputCapture.h"
#include "stream/OutputRender.h"
#include "stream/PinPosition.h"
#include "stream/RenderLoss.h"
#include "stream/KsStreams.h"
#include "stream/SampleCopy.h"
#include "stream/StreamRun.h"

#include <mmsystem.h>
#include <objbase.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Counts kept in 32 bits stop at their largest value rather than wrap.
unsigned Saturated(ULONGLONG value)
{
    return value > UINT_MAX ? UINT_MAX : static_cast<unsigned>(value);
}

// The state of one run of the transfer loop: fixed at set-up, then advanced
// by each packet pair.
//
// Positions are the device's. The host's input position p is capture frame
// p of the run, so half k of the host holds capture frames kB .. kB + B - 1
// and nothing else; a half that cannot be filled with exactly those frames
// (the device skipped some, or wrote over them before they were read) is
// not handed over: the loop goes on with the next half that can be, the
// halves in between are counted as lost, and the sample position jumps by
// them. The host's output for position q is played at render frame
// q + lead, where the lead is the render queue, two halves and the skew
// between the two pins' starts; each render packet reads the output its
// frames are due straight from the host's halves while they hold it, or
// plays silence where there is none. A render packet therefore never
// repeats output and never plays it out of order, and the round trip stays
// what it was when audio is lost. What the render side loses is kept in a
// book of its own (RenderLoss.h).
} // namespace

class CTransferRun {
public:
    CTransferRun(CStreamRun& run, const StreamRunContext& context, CInputCapture& capture, ULONG renderFrames,
                 ULONG captureCapacity, ULONG renderRing)
        : m_run(run),
          m_context(context),
          m_captureStream(capture),
          m_nInChannels(static_cast<ULONG>(context.inputChannels)),
          m_nOutChannels(static_cast<ULONG>(context.outputChannels)),
          m_nHalfFrames(static_cast<ULONG>(context.bufferSize)),
          m_nRenderFrames(renderFrames),
          m_nRenderRing(renderRing),
          m_nCaptureCapacity(captureCapacity),
          m_bFrameAligned(captureCapacity % m_nInChannels == 0),
          m_pMix(new (std::nothrow) INT32[static_cast<size_t>(m_nOutChannels) * renderFrames]()),
          m_nRingFrames(m_nHalfFrames < renderFrames ? SmallHalfRingFrames(renderRing, renderFrames) : 0),
          m_pRing(m_nRingFrames ? new (std::nothrow) INT32[static_cast<size_t>(m_nOutChannels) * m_nRingFrames]()
                                : nullptr),
          m_qwRenderNext(static_cast<ULONGLONG>(renderRing) * renderFrames),
          m_renderLoss(renderFrames)
    {
        // Only the slots the host asked for; filler slots are left alone.
        CaptureRoute inputs[kMaxInputChannels];
        ULONG inputCount = 0;
        const int inputSlots = std::min(context.activeInputs, context.inputChannels);
        for (int i = 0; i < inputSlots; ++i) {
            const int channel = context.inputChannelMap[i];
            if (channel >= 0 && channel < context.inputChannels && context.inputBuffers[i])
                inputs[inputCount++] = {context.inputBuffers[i], static_cast<ULONG>(channel)};
        }
        RenderRoute outputs[kMaxOutputChannels];
        ULONG outputCount = 0;
        const int outputSlots = std::min(context.activeOutputs, context.outputChannels);
        for (int i = 0; i < outputSlots; ++i) {
            const int channel = context.outputChannelMap[i];
            if (channel >= 0 && channel < context.outputChannels && context.outputBuffers[i])
                outputs[outputCount++] = {context.outputBuffers[i], static_cast<ULONG>(channel)};
        }
        m_bCopiesReady = m_capture.Init(m_nInChannels, inputs, inputCount) &&
                         m_render.Init(m_nOutChannels, outputs, outputCount);
        // Until start has returned the host is not called: the halves
        // completed meanwhile are kept here, the requested slots' frames
        // as the host's halves hold them, and handed over once it has.
        if (m_bHolding) {
            const ULONG least = (kStartHoldFrames + m_nHalfFrames - 1) / m_nHalfFrames;
            m_nHoldHalves = std::max<ULONG>(least, 2);
            const size_t slot = static_cast<size_t>(m_nHoldHalves) * m_nHalfFrames;
            m_pHold.reset(new (std::nothrow) INT32[std::max<size_t>(slot * inputCount, 1)]());
            CaptureRoute held[kMaxInputChannels];
            for (ULONG r = 0; m_pHold && r < inputCount; ++r) {
                held[r] = {m_pHold.get() + r * slot, inputs[r].channel};
                m_heldFor[r] = inputs[r].destination;
            }
            m_nHeldRoutes = inputCount;
            m_bCopiesReady = m_bCopiesReady && m_pHold && m_hold.Init(m_nInChannels, held, inputCount);
        }
        SetSkew(0);
    }

    bool Ready() const
    {
        return m_pMix != nullptr && m_bCopiesReady && (m_nRingFrames == 0 || m_pRing != nullptr);
    }

    // Once start has returned, the halves held until then go to the host,
    // in order, and the host is called from then on.
    void HandOverOnceStarted()
    {
        if (!m_bHolding || !m_run.m_bHandedOver.load(std::memory_order_acquire))
            return;
        m_bHolding = false;
        const ULONG held = m_nHeld;
        m_nHeld = 0;
        if (TraceFileActive())
            TraceEvent("start has returned: input halves held until then, handed over", held);
        for (ULONG k = 0; k < held && !m_run.m_bStopStream.load(std::memory_order_relaxed); ++k) {
            CopyHeld((m_nHeldFirst + k) % m_nHoldHalves, HalfStart(), m_nHalfFrames);
            SwitchHalf(m_qwFirstHalf + static_cast<ULONGLONG>(k) * m_nHalfFrames);
        }
        // The half being filled goes on in the host's half.
        CopyHeld((m_nHeldFirst + held) % m_nHoldHalves, HalfStart(), m_nCursor + (m_nPhase ? 1 : 0));
    }

    // What the driver's buffering adds to a round trip: the half the host
    // is handed, then the render queue ahead of the packet that carries its
    // answer.
    unsigned long long RoundTrip() const
    {
        return StreamRoundTrip(m_nHalfFrames, m_nRenderRing, m_nRenderFrames) + m_nDeviceLead;
    }

    // The output latency the run has, less the FIFO the render pin reports
    // (which the driver adds with the pin's other delays).
    unsigned long long RunOutputFrames() const
    {
        return RoundTrip() - m_nHalfFrames - m_nReportedFifo;
    }

    // One captured packet, whose first sample is stream sample `start` when
    // `known` (otherwise it follows the packet before).
    void Transfer(const INT32* data, ULONG count, bool known, ULONGLONG start)
    {
        if (!data)
            count = 0;
        // The device reports the count; never read past the packet.
        count = std::min(count, m_nCaptureCapacity);
        // Packets that start on a frame boundary hold whole frames in memory:
        // a partial last frame is taken whole.
        if (m_bFrameAligned && count % m_nInChannels)
            count += m_nInChannels - count % m_nInChannels;

        ULONGLONG first = known ? start : m_qwNextSample;
        if (first > m_qwNextSample) {
            Skip(first);
        } else if (first < m_qwNextSample) {
            // The device handed over samples the loop already has: the part
            // it has not is taken.
            const ULONGLONG again = std::min<ULONGLONG>(count, m_qwNextSample - first);
            data += again;
            count -= static_cast<ULONG>(again);
            first += again;
        }
        m_qwPacketEnd = first + count;
        m_qwNextSample = m_qwPacketEnd;
        if (count)
            DeviceStreams();
        Consume(data, count, first);
    }

    CTransferRun(const CTransferRun&) = delete;
    CTransferRun& operator=(const CTransferRun&) = delete;

    // When the render side takes its turn: before the loop looks at the
    // capture stream, while it hands captured halves to the host, or after
    // it found none.
    enum class RenderTurn { BeforeCapture, WithCapture, AfterCapture };

    // The render side's turn: the packet the device will play next gets the
    // output due at its frames. While that output is not there yet and the
    // device is not about to play the packet, it waits (false): the loop
    // tries again after its next switch or wait. Before the capture stream
    // is looked at it always waits for the output (the half that brings it
    // may be there already); after that, a stream that cannot tell where the
    // device is waits for it until the next switch.
    bool Render(COutputRender& render, RenderTurn turn)
    {
        MeasureSkew(render);
        ULONGLONG at = 0;
        const int where = render.GetPlayStart(&at);
        if (where == COutputRender::kPlayNow) {
            // The device has played everything it had: this packet lands at
            // a moment known once it is queued. It goes as silence, and the
            // packets after it are placed from where it landed; the frames
            // the device played meanwhile are accounted for then.
            INT32* packet = render.PacketData();
            std::memset(packet ? packet : m_pMix.get(), 0, sizeof(INT32) * m_nOutChannels * m_nRenderFrames);
            if (!packet)
                render.WritePacket(m_pMix.get());
            render.SubmitPacket();
            return true;
        }
        ULONGLONG frame = where == COutputRender::kPlayKnown ? at / m_nOutChannels : m_qwRenderNext;
        // Packets begin on multiples of the packet size, as the run's first
        // ones did. A packet placed off them (after the device ran dry and
        // took the next one at its own moment) is shortened to end on one:
        // otherwise every packet from then on would straddle two of the
        // host's halves, go before the later one is answered, and lose the
        // part it holds.
        const ULONG offGrid = static_cast<ULONG>(frame % m_nRenderFrames);
        const ULONG frames = offGrid ? m_nRenderFrames - offGrid : m_nRenderFrames;
        // A packet whose output the host has not given yet waits for it
        // while the device is far enough from the packet's frames for the
        // loop to come back in time; then it goes with what there is.
        if (static_cast<LONGLONG>(frame + frames) - m_llLead > static_cast<LONGLONG>(m_qwSwitchedEnd)) {
            if (turn == RenderTurn::BeforeCapture)
                return false;
            // The device takes the packet when its fetch point reaches it (a
            // position that moves in steps may be a step old); a stream that
            // cannot tell where the device is waits only while no half has
            // come in this turn of the loop.
            ULONGLONG fetched = 0;
            const ULONG age = render.FetchPositionAgeFrames();
            m_dwRenderDueMs = INFINITE;
            if (render.GetFetchPosition(&fetched)) {
                const ULONGLONG close = fetched / m_nOutChannels + age + m_nRenderFrames / 2 + kRenderWaitMarginFrames;
                if (close < frame) {
                    // The loop comes back by the time the device is that
                    // near, whatever else wakes it.
                    m_dwRenderDueMs = static_cast<DWORD>(
                        std::min<ULONGLONG>(std::max<ULONGLONG>((frame - close) / kPinFramesPerMs, 1), kPacketWaitMs));
                    return false;
                }
            } else if (turn == RenderTurn::AfterCapture) {
                return false;
            }
        }
        m_renderLoss.BeginPacket();
        // Frames the device played (silence, or what a looped buffer held
        // from its last turn) before this packet: their output is not played.
        if (frame > m_qwRenderNext)
            NoteUnplayed(static_cast<LONGLONG>(m_qwRenderNext) - m_llLead,
                         static_cast<LONGLONG>(frame) - m_llLead);
        // Built straight into the device's packet where the stream offers
        // it (the packet GetPlayStart settled on); otherwise built aside and
        // copied in.
        INT32* packet = render.PacketData();
        BuildRender(packet ? packet : m_pMix.get(), frame, frames);
        if (!packet)
            render.WritePacket(m_pMix.get());
        if (frames < m_nRenderFrames)
            render.ShortenPacket(frames * m_nOutChannels);
        render.SubmitPacket();
        m_qwRenderNext = frame + frames;
        // The device may have run dry between the look at where the packet
        // would play and its queueing: then it plays later than it was built
        // for, misplaced, and the frames before it went without output.
        ULONGLONG landed = 0;
        if (render.GetQueuedEnd(&landed) && landed / m_nOutChannels > m_qwRenderNext) {
            NoteUnplayed(static_cast<LONGLONG>(frame) - m_llLead,
                         static_cast<LONGLONG>(landed / m_nOutChannels) - m_llLead);
            m_qwRenderNext = landed / m_nOutChannels;
        }
        // A looped buffer: the device may have fetched into the packet
        // before it was written; that part played what the ring held.
        ULONGLONG fetched = 0;
        if (render.GetFetchedInto(frame * m_nOutChannels, &fetched) && fetched / m_nOutChannels > frame)
            NoteUnplayed(static_cast<LONGLONG>(frame) - m_llLead,
                         static_cast<LONGLONG>(std::min<ULONGLONG>(fetched / m_nOutChannels, frame + frames)) -
                             m_llLead);
        // A packet that played all its output ends a loss episode.
        m_renderLoss.EndPacket();
        return true;
    }

    // What the render device adds before it plays: as far as it is known
    // before the run (the FIFO the pin reports), so that the lead holds it
    // from the first packet; what its positions show later is added while
    // no output has been placed.
    // After Render waited: how long it may wait before the device comes
    // near its packet (INFINITE: until the host answers).
    DWORD RenderDueMs() const { return m_dwRenderDueMs; }

    void TakeDeviceLead(COutputRender& render)
    {
        m_nDeviceLead = render.DeviceLeadFrames(&m_nReportedFifo);
        SetSkew(m_llSkew);
    }

    // Tells a host that takes it about a loss since the last call. Runs on
    // the stream thread, outside any host callback.
    void ReportLoss()
    {
        if (!m_bLossToReport)
            return;
        m_bLossToReport = false;
        const StreamRunContext& context = m_context;
        if (!context.pHost)
            return;
        // A host whose own callback took longer than its buffer period has
        // overloaded the thread; otherwise the driver lost sync with the
        // device and the host must follow the position's jump.
        const DWORD periodMs = static_cast<DWORD>(m_nHalfFrames * 1000.0 / context.sampleRate);
        context.pHost->ReportLoss(m_dwLastCallbackMs > periodMs);
    }

private:

    // Halves shorter than a render packet (sizes below the smallest packet)
    // do not hold a packet's worth of output: each answer is kept in a ring
    // by position instead, as the device will play it. It covers what a
    // packet can be due: the queue, the packet, the skew, with margin.
    static ULONG SmallHalfRingFrames(ULONG renderRing, ULONG renderFrames)
    {
        const unsigned long long frames =
            (renderRing + 4ull) * renderFrames + 2ull * static_cast<unsigned long long>(kMaxSkewFrames);
        return frames > 0x1000000ull ? 0 : static_cast<ULONG>(frames);
    }
    static constexpr LONGLONG kMaxSkewFrames = 4096;
    // Beyond half a packet (the loop's wait slice): how near the device may
    // come to a packet that waits for its output.
    static constexpr ULONG kRenderWaitMarginFrames = 32;

    void SetSkew(LONGLONG skew)
    {
        skew = std::max<LONGLONG>(-static_cast<LONGLONG>(m_nRenderFrames), std::min(skew, kMaxSkewFrames));
        m_llSkew = skew;
        m_llLead = static_cast<LONGLONG>(RoundTrip()) + skew;
    }

    // The render pin ran first, the capture pin some frames later: the
    // output is placed that much later, so that the round trip is the
    // buffering alone. Read once the device has moved both positions.
    void MeasureSkew(COutputRender& render)
    {
        if (m_bSkewKnown || m_nSkewTries >= 16)
            return;
        // Once output is placed the lead stays: moving it would play output
        // twice or skip it.
        if (m_renderLoss.Audible()) {
            LeadKnown();
            return;
        }
        // The capture position is taken once it is known which of the
        // device's offsets carries it (a while, for a device that never
        // shows).
        if (!m_captureStream.IsPositionSettled() && ++m_nSettleWaits < kSettleWaits)
            return;
        ++m_nSkewTries;
        ULONGLONG r1 = 0, c = 0, r2 = 0;
        if (!render.GetDevicePosition(&r1) || !m_captureStream.GetDevicePosition(&c) ||
            !render.GetDevicePosition(&r2) || c == 0 || r1 == 0) {
            if (m_nSkewTries >= 16)
                LeadKnown(); // a device without positions: no skew is known
            return;
        }
        // Both read between the same two steps of the device, or near enough.
        if (r2 - r1 > 8ull * m_nOutChannels)
            return;
        const LONGLONG renderFrame = static_cast<LONGLONG>((r1 + r2) / 2 / m_nOutChannels);
        const LONGLONG captureFrame = static_cast<LONGLONG>(c / m_nInChannels);
        // The render pin's read-ahead is known once it has moved: what the
        // device fetches early is placed that much later.
        m_nDeviceLead = std::max(m_nDeviceLead, render.DeviceLeadFrames(&m_nReportedFifo));
        SetSkew(renderFrame - captureFrame);
        // Both pins have moved: the device streams.
        DeviceStreams();
        LeadKnown();
    }

    // Proof that the device streams: its first captured frames, or both
    // pins' positions moving (a looped capture block may be a whole half).
    void DeviceStreams()
    {
        if (m_bDeviceStreams)
            return;
        m_bDeviceStreams = true;
        m_run.m_bDeviceStreamed.store(true, std::memory_order_relaxed);
        SignalStarted();
    }

    // The run's figures are what start passes on to the host: it returns
    // once they are settled and the device has delivered its first frames.
    void LeadKnown()
    {
        m_bSkewKnown = true;
        m_run.m_nLatencySamples.store(Saturated(RoundTrip()), std::memory_order_relaxed);
        m_run.m_nRunOutputFrames.store(Saturated(RunOutputFrames()), std::memory_order_relaxed);
        SignalStarted();
    }

    void SignalStarted()
    {
        if (m_bSkewKnown && m_bDeviceStreams && !m_bStartedSignalled && m_run.m_hStreamStarted) {
            m_bStartedSignalled = true;
            SetEvent(m_run.m_hStreamStarted);
        }
    }

    size_t HalfStart() const
    {
        return static_cast<size_t>(m_nBufferIndex) * m_nHalfFrames;
    }

    // units lost halves or packets; `tell`: a loss of its own for the host
    // to hear of (not more packets of one it has been told of).
    void CountLoss(unsigned units, bool tell = true)
    {
        if (!units)
            return;
        m_run.m_nDropOuts.store(m_run.m_nDropOuts.load(std::memory_order_relaxed) + units,
                                   std::memory_order_relaxed);
        if (tell)
            m_bLossToReport = true;
    }

    // Output positions [from, to) that the device does not play (the book
    // says when that is a loss).
    void NoteUnplayed(LONGLONG from, LONGLONG to)
    {
        TakeRenderLoss(m_renderLoss.Unplayed(from, to, m_qwSwitchedEnd));
    }

    // A loss the book found: counted in output frames and, once per render
    // packet of its episode, as a drop-out; the host hears of it when the
    // book says so.
    void TakeRenderLoss(const CRenderLossBook::Loss& loss)
    {
        if (!loss.frames)
            return;
        const unsigned lost = m_run.m_nRenderLostFrames.load(std::memory_order_relaxed);
        m_run.m_nRenderLostFrames.store(Saturated(lost + loss.frames), std::memory_order_relaxed);
        if (loss.tell)
            m_bLossToReport = true;
        CountLoss(loss.packets, false);
        if (TraceFileActive()) {
            TraceLoss("output not played", loss.position, Saturated(loss.frames));
            TraceLastWait();
        }
    }

    // With a loss: how the loop's last wait went (how long it took, in
    // microseconds, against what it allowed), which tells a late wake
    // from a late host.
    void TraceLastWait() const
    {
        TraceEvent(m_run.m_nLastWaitWoke == 0   ? "the last wait ended by its timeout, after (us)"
                   : m_run.m_nLastWaitWoke == 1 ? "the last wait ended by the capture stream, after (us)"
                                                : "the last wait ended by the render stream, after (us)",
                   m_run.m_qwLastWaitUs);
        TraceEvent("  it allowed (ms)", m_run.m_dwLastWaitTimeout);
        TraceEvent("  the host's last callback took (ms)", m_dwLastCallbackMs);
    }

    // The host has answered (or a skip has settled) the positions before
    // `end`: those of them rendered as silence meanwhile are lost, or, for a
    // skip, had no output to lose.
    void SettleUnplayed(ULONGLONG end, bool answered)
    {
        TakeRenderLoss(m_renderLoss.Settle(end, answered));
    }

    // The device's samples jump to `first`: the half being filled is given
    // up, and the loop resumes at the first half that begins at or after
    // the first whole frame from there.
    void Skip(ULONGLONG first)
    {
        const ULONGLONG frame = (first + m_nInChannels - 1) / m_nInChannels;
        SkipTo((frame + m_nHalfFrames - 1) / m_nHalfFrames * m_nHalfFrames);
    }

    void SkipTo(ULONGLONG resume)
    {
        if (resume <= m_qwHalfStart)
            resume = m_qwHalfStart + m_nHalfFrames;
        const ULONGLONG frames = resume - m_qwHalfStart; // whole halves
        const ULONGLONG halves = frames / m_nHalfFrames;
        // No output exists for the skipped halves: no half holds their
        // positions, so they render as silence (and so does the ring there).
        if (m_pRing) {
            const ULONGLONG silent = std::min<ULONGLONG>(resume - m_qwSwitchedEnd, m_nRingFrames);
            for (ULONGLONG q = resume - silent; q < resume; ++q)
                SilencePacket(m_pRing.get() + (q % m_nRingFrames) * m_nOutChannels, 1, m_nOutChannels);
        }
        m_renderLoss.Skipped(m_qwHalfStart, resume);
        SettleUnplayed(resume, false);
        m_qwSwitchedEnd = resume;
        m_qwHalfStart = resume;
        m_qwDiscardUntil = resume * m_nInChannels;
        m_nCursor = 0;
        m_nPhase = 0;
        // Before the first switch the host has had nothing: its stream begins
        // with the first half it is handed, and nothing of it was lost.
        // The output's warm-up counts from there too.
        if (m_run.m_nBufferSwitches.load(std::memory_order_relaxed) == 0) {
            m_qwFirstHalf = resume;
            m_nHeld = 0;
            if (TraceFileActive())
                TraceEvent("the device's first frames went by before the first switch", resume);
            return;
        }
        // Halves lost before the position counts move it as soon as it does.
        if (PositionCounts() && m_context.pHost)
            m_context.pHost->AdvancePosition(static_cast<double>(frames));
        else
            m_qwUncountedSkip += frames;
        CountLoss(Saturated(halves));
        if (TraceFileActive()) {
            TraceLoss("input halves skipped", resume - frames, Saturated(frames));
            TraceLastWait();
        }
    }

    // count samples from stream sample `first` on into the input halves.
    void Consume(const INT32* data, ULONG count, ULONGLONG first)
    {
        if (first < m_qwDiscardUntil) {
            const ULONGLONG drop = std::min<ULONGLONG>(count, m_qwDiscardUntil - first);
            data += drop;
            count -= static_cast<ULONG>(drop);
            first += drop;
        }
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
                if (!Advance(1))
                    return;
            }
        }
        while (count - s >= m_nInChannels) {
            ULONG frames = std::min((count - s) / m_nInChannels, m_nHalfFrames - m_nCursor);
            Deinterleave(data + s, frames);
            s += frames * m_nInChannels;
            if (!Advance(frames))
                return;
        }
        if (s < count) {
            WritePartialFrame(data + s, 0, count - s);
            m_nPhase = count - s;
        }
    }

    // Whole frames into the input halves at the cursor, each sample as its
    // exact negation.
    void Deinterleave(const INT32* data, ULONG frames)
    {
        if (m_bHolding)
            m_hold.Copy(data, frames, HeldStart() + m_nCursor);
        else
            m_capture.Copy(data, frames, HalfStart() + m_nCursor);
    }

    // Samples of channels first .. first + count - 1 of the frame at the
    // cursor.
    void WritePartialFrame(const INT32* data, ULONG first, ULONG count)
    {
        if (m_bHolding)
            m_hold.CopyPartial(data, first, count, HeldStart() + m_nCursor);
        else
            m_capture.CopyPartial(data, first, count, HalfStart() + m_nCursor);
    }

    // Where the half being filled is kept while the host is not called.
    size_t HeldStart() const
    {
        return static_cast<size_t>((m_nHeldFirst + m_nHeld) % m_nHoldHalves) * m_nHalfFrames;
    }

    // A half filled before start returned is kept; when all are in use
    // the oldest goes, and the host's stream begins after it.
    void HoldHalf()
    {
        m_qwHalfStart += m_nHalfFrames;
        m_nCursor = 0;
        if (++m_nHeld < m_nHoldHalves)
            return;
        m_nHeldFirst = (m_nHeldFirst + 1) % m_nHoldHalves;
        --m_nHeld;
        m_qwFirstHalf += m_nHalfFrames;
        m_qwSwitchedEnd = m_qwFirstHalf;
        if (TraceFileActive())
            TraceEvent("start took longer than the halves kept for it: the host's stream begins at", m_qwFirstHalf);
    }

    // `frames` frames of held half `slot` into the host's halves at `at`.
    void CopyHeld(ULONG slot, size_t at, ULONG frames)
    {
        const size_t stride = static_cast<size_t>(m_nHoldHalves) * m_nHalfFrames;
        frames = std::min(frames, m_nHalfFrames);
        for (ULONG r = 0; r < m_nHeldRoutes; ++r)
            std::memcpy(m_heldFor[r] + at, m_pHold.get() + r * stride + static_cast<size_t>(slot) * m_nHalfFrames,
                        sizeof(INT32) * frames);
    }

    // frames whole frames have been captured at the cursor (never past the
    // end of the half); false when the rest of the packet is to be dropped.
    bool Advance(ULONG frames)
    {
        m_nCursor += frames;
        if (m_nCursor < m_nHalfFrames)
            return true;
        // A looped buffer may have come round over the packet while it was
        // read: then the half is not handed over, and neither is anything
        // else of that packet.
        if (!m_captureStream.IsPacketIntact()) {
            const ULONGLONG frame = (m_qwPacketEnd + m_nInChannels - 1) / m_nInChannels;
            SkipTo((frame + m_nHalfFrames - 1) / m_nHalfFrames * m_nHalfFrames);
            return false;
        }
        if (m_bHolding) {
            HoldHalf();
        } else {
            SwitchHalf(m_qwHalfStart);
            m_qwHalfStart += m_nHalfFrames;
            m_nCursor = 0;
        }
        return true;
    }

    // The sample position counts from the switch after the run's first
    // ones, which stand at position 0. The thread decides it itself, so
    // that from then on every loss moves the position.
    bool PositionCounts() const
    {
        return m_run.m_nBufferSwitches.load(std::memory_order_relaxed) >= kStartSwitches;
    }

    // Hands the host the half that begins at frame `start`.
    void SwitchHalf(ULONGLONG start)
    {
        const StreamRunContext& context = m_context;
        // Slots beyond the device's inputs carry input 0's half.
        const size_t at = HalfStart();
        for (int j = context.inputChannels; j < context.activeInputs; ++j)
            std::memcpy(context.inputBuffers[j] + at, context.inputBuffers[0] + at,
                        sizeof(int) * m_nHalfFrames);

        if (context.pHost) {
            const bool counts = PositionCounts();
            if (counts && m_qwUncountedSkip) {
                context.pHost->AdvancePosition(static_cast<double>(m_qwUncountedSkip));
                m_qwUncountedSkip = 0;
            }
            // A loss is told before the host is handed the half after it,
            // which may already hold its looped-back frames.
            ReportLoss();
            const DWORD switchTime = context.pHost->SwitchBuffers(counts);
            m_dwLastCallbackMs = timeGetTime() - switchTime;
            m_nBufferIndex = context.pHost->BufferIndex();
        }
        unsigned switches = m_run.m_nBufferSwitches.load(std::memory_order_relaxed) + 1;
        m_run.m_nBufferSwitches.store(switches, std::memory_order_relaxed);

        // The host's answer for these positions is in this half now, until
        // the host is handed the half again two switches on.
        m_qwAnswered[at ? 1 : 0] = start;
        m_bAnswered[at ? 1 : 0] = true;
        if (m_pRing) {
            ULONG f = 0;
            while (f < m_nHalfFrames) {
                const ULONGLONG q = start + f;
                const ULONG slot = static_cast<ULONG>(q % m_nRingFrames);
                const ULONG span = std::min(m_nHalfFrames - f, m_nRingFrames - slot);
                m_render.Copy(m_pRing.get() + static_cast<size_t>(slot) * m_nOutChannels, span, at + f);
                f += span;
            }
        }
        m_qwSwitchedEnd = start + m_nHalfFrames;
        SettleUnplayed(m_qwSwitchedEnd, true);
    }

    // The first `frames` frames (at most a packet) of the render packet at
    // `mix` that the device plays from render frame `frame` on: runs of
    // frames read from whichever host half holds their positions, silence
    // elsewhere. Nothing past them is written.
    void BuildRender(INT32* mix, ULONGLONG frame, ULONG frames)
    {
        const LONGLONG first = static_cast<LONGLONG>(frame) - m_llLead;
        // The host's first halves of output are never played: the stream
        // starts from silence, and the first packet that carries output
        // rises from it over its length.
        const LONGLONG audible = static_cast<LONGLONG>(m_qwFirstHalf) +
                                 static_cast<LONGLONG>(kOutputWarmUpSwitches - 2) * m_nHalfFrames;
        // Whole packets are silent or carry output; which packet is the
        // first to carry it does not depend on the skew.
        const bool warm = first + m_llSkew >= audible && first >= 0;
        bool any = false;
        LONGLONG firstOutput = -1; // the packet's first position with output
        // Positions of this packet that go as silence while output is due.
        LONGLONG silentFrom = 0, silentTo = 0;
        auto silent = [&](LONGLONG from, LONGLONG to) {
            if (silentFrom < silentTo && from == silentTo) {
                silentTo = to;
                return;
            }
            if (silentFrom < silentTo)
                NoteUnplayed(silentFrom, silentTo);
            silentFrom = from;
            silentTo = to;
        };
        ULONG f = 0;
        while (f < frames) {
            const ULONGLONG q = static_cast<ULONGLONG>(first) + f;
            ULONG span = frames - f;
            int half = -1;
            if (warm && m_pRing) {
                // Small halves: from the ring, while it holds the position.
                const LONGLONG end = static_cast<LONGLONG>(m_qwSwitchedEnd);
                const LONGLONG oldest = end - static_cast<LONGLONG>(m_nRingFrames);
                const LONGLONG position = static_cast<LONGLONG>(q);
                INT32* out = mix + static_cast<size_t>(f) * m_nOutChannels;
                if (position >= oldest && position < end) {
                    std::memcpy(out, m_pRing.get() + (q % m_nRingFrames) * m_nOutChannels,
                                sizeof(INT32) * m_nOutChannels);
                    if (!any)
                        firstOutput = position;
                    any = true;
                } else {
                    SilencePacket(out, 1, m_nOutChannels);
                    silent(position, position + 1);
                }
                ++f;
                continue;
            }
            if (warm) {
                for (int h = 0; h < 2; ++h) {
                    if (m_bAnswered[h] && q >= m_qwAnswered[h] && q - m_qwAnswered[h] < m_nHalfFrames) {
                        half = h;
                        span = static_cast<ULONG>(
                            std::min<ULONGLONG>(span, m_qwAnswered[h] + m_nHalfFrames - q));
                    }
                }
                if (half < 0) {
                    // Silence up to the next position a half holds.
                    for (int h = 0; h < 2; ++h) {
                        if (m_bAnswered[h] && m_qwAnswered[h] > q)
                            span = static_cast<ULONG>(std::min<ULONGLONG>(span, m_qwAnswered[h] - q));
                    }
                }
            }
            INT32* out = mix + static_cast<size_t>(f) * m_nOutChannels;
            if (half >= 0) {
                m_render.Copy(out, span,
                              static_cast<size_t>(half) * m_nHalfFrames +
                                  static_cast<size_t>(q - m_qwAnswered[half]));
                if (!any)
                    firstOutput = static_cast<LONGLONG>(q);
                any = true;
            } else {
                SilencePacket(out, span, m_nOutChannels);
                if (warm)
                    silent(static_cast<LONGLONG>(q), static_cast<LONGLONG>(q) + span);
            }
            f += span;
        }
        if (any && m_bFadePending) {
            FadeInPacket(mix, frames, m_nOutChannels);
            m_bFadePending = false;
            // Output is due from the first the device plays on: what comes
            // before it is the stream's start from silence.
            m_renderLoss.BecomeAudible(static_cast<ULONGLONG>(firstOutput));
        }
        if (silentFrom < silentTo)
            NoteUnplayed(silentFrom, silentTo);
    }

    CStreamRun& m_run;
    const StreamRunContext& m_context;
    CInputCapture& m_captureStream;
    const ULONG m_nInChannels;
    const ULONG m_nOutChannels;
    const ULONG m_nHalfFrames;
    const ULONG m_nRenderFrames;
    const ULONG m_nRenderRing;
    const ULONG m_nCaptureCapacity;
    const bool m_bFrameAligned;
    std::unique_ptr<INT32[]> m_pMix;
    const ULONG m_nRingFrames;     // 0 unless the halves are shorter than a packet
    std::unique_ptr<INT32[]> m_pRing; // then: output by position, as the device plays it
    CCaptureCopy m_capture; // device packet -> the requested input slots
    CRenderCopy m_render;   // the requested output slots -> device packet
    bool m_bCopiesReady = false;
    // The output positions each host half (by buffer index) holds the
    // answer for, from the switch that handed it over.
    ULONGLONG m_qwAnswered[2] = {};
    bool m_bAnswered[2] = {};
    bool m_bFadePending = true;
    ULONG m_nCursor = 0; // frame within the current half
    ULONG m_nPhase = 0;  // channels of a frame begun by the previous packet
    ULONGLONG m_qwNextSample = 0;   // the stream sample the loop has next
    ULONGLONG m_qwPacketEnd = 0;    // the stream sample after the current packet
    ULONGLONG m_qwDiscardUntil = 0; // samples before this belong to a lost half
    ULONGLONG m_qwUncountedSkip = 0; // frames skipped before the position counted
    ULONGLONG m_qwFirstHalf = 0;    // the frame the host's first half begins at
    ULONGLONG m_qwHalfStart = 0;    // the frame the current half begins at
    ULONGLONG m_qwSwitchedEnd = 0;  // output exists (or is silence) before this frame
    ULONGLONG m_qwRenderNext;       // the render frame the next packet should start at
    LONGLONG m_llLead = 0;          // render frame - output position
    LONGLONG m_llSkew = 0;          // frames the capture pin started after the render pin
    ULONG m_nDeviceLead = 0;        // frames the render device adds before it plays (read-ahead, position age)
    ULONG m_nReportedFifo = 0;      // of those, the FIFO the render pin reports
    bool m_bSkewKnown = false;
    bool m_bDeviceStreams = false;  // the device has delivered frames or moved both positions
    bool m_bStartedSignalled = false;
    // Until start returns: the halves filled meanwhile, kept in order in a
    // ring of m_nHoldHalves (per requested slot, m_nHoldHalves halves).
    bool m_bHolding = !m_run.m_bHandedOver.load(std::memory_order_acquire);
    std::unique_ptr<INT32[]> m_pHold;
    CCaptureCopy m_hold;
    INT32* m_heldFor[kMaxInputChannels] = {}; // the host's slot each held one goes to
    ULONG m_nHeldRoutes = 0;
    ULONG m_nHoldHalves = 1;
    ULONG m_nHeldFirst = 0; // the oldest held half
    ULONG m_nHeld = 0;      // halves held and not handed over
    ULONG m_nSkewTries = 0;
    ULONG m_nSettleWaits = 0;
    static constexpr ULONG kSettleWaits = 64;
    bool m_bLossToReport = false;
    CRenderLossBook m_renderLoss;
    DWORD m_dwLastCallbackMs = 0;
    DWORD m_dwRenderDueMs = INFINITE;
    int m_nBufferIndex = 0; // the half being filled: the one the next switch hands over
};

bool CStreamRun::TransferLoop()
{
    std::unique_ptr<CInputCapture> capture;
    std::unique_ptr<COutputRender> render;
    ULONG captureRing = 0, renderRing = 0;

    // The option as start read it for this run.
    const StreamRunContext& context = m_context;
    StreamRunParams params = RunParams(context.bufferSize, context.extraOutputBuffer);
    ULONG frames = params.packetFrames;
    // A looped buffer granted for a run of another packet size is given up
    // and asked for anew.
    const ULONG captureBlocks = LoopedCaptureBlocks(context.bufferSize, params.packetFrames);
    const ULONG captureBytes = static_cast<ULONG>(context.inputChannels > 0 ? context.inputChannels : 0) *
                               LoopedCaptureFrames(context.bufferSize, params.packetFrames) * captureBlocks *
                               sizeof(INT32);
    if (context.pCapturePin && context.pCapturePin->m_fLooped && context.pCapturePin->HoldsBufferOtherThan(captureBytes))
        context.pCapturePin->RenewLoopedBuffer();
    if (context.pCapturePin && context.inputChannels > 0) {
        // A looped capture buffer holds blocks of at least the host's half:
        // the device may write a whole host half while the host's callback
        // runs, and more while the thread wakes late, and none of it is
        // overwritten before it is read.
        const bool looped = context.pCapturePin->m_fLooped;
        const ULONG captureFrames =
            looped ? LoopedCaptureFrames(context.bufferSize, params.packetFrames) : params.packetFrames;
        capture.reset(CreateCaptureStream(context.pCapturePin, looped ? captureBlocks : params.capturePackets,
                                          static_cast<ULONG>(context.inputChannels) * captureFrames,
                                          &captureRing));
        // Render packets follow a capture pin that granted smaller packets
        // than asked, never larger ones: the render queue stays as short.
        if (capture)
            frames = std::min(frames, capture->GetPacketSamples() / static_cast<ULONG>(context.inputChannels));
    }
    // The render queue follows the packets the capture pin granted.
    if (frames != params.packetFrames && frames > 0)
        params = RunParamsFor(context.bufferSize, frames, context.extraOutputBuffer);
    // A looped render buffer holds the standard queue and room beyond it;
    // the queue ahead of the device stays as deep as the standard one.
    const bool loopedRender = context.pRenderPin && context.pRenderPin->m_fLooped;
    const ULONG renderBlocks =
        loopedRender ? LoopedRenderBlocks(params.renderPackets, frames) : params.renderPackets;
    const ULONG renderBytes = static_cast<ULONG>(context.outputChannels > 0 ? context.outputChannels : 0) * frames *
                              renderBlocks * sizeof(INT32);
    if (loopedRender && context.pRenderPin->HoldsBufferOtherThan(renderBytes))
        context.pRenderPin->RenewLoopedBuffer();
    if (context.pRenderPin && context.outputChannels > 0)
        render.reset(CreateRenderStream(context.pRenderPin, renderBlocks,
                                        static_cast<ULONG>(context.outputChannels) * frames,
                                        &renderRing));
    // A looped buffer granted deeper than the queue keeps the queue's depth;
    // one granted shallower is a queue of what it holds.
    if (loopedRender && renderRing > params.renderPackets)
        renderRing = params.renderPackets;

    bool deviceStopped = false;
    if (!capture || !render) {
        WaitForStop();
    } else {
        deviceStopped = TransferStreams(context, *capture, *render, renderRing);
    }
    // The render stream goes first: its pin stops consuming before the
    // capture pin stops producing.
    render.reset();
    capture.reset();
    return deviceStopped;
}

bool CStreamRun::TransferStreams(const StreamRunContext& context, CInputCapture& capture,
                                 COutputRender& render, unsigned renderRing)
{
    const ULONG outChannels = static_cast<ULONG>(context.outputChannels);
    if (context.inputChannels <= 0 || outChannels == 0 || context.bufferSize <= 0) {
        WaitForStop();
        return false;
    }
    // A stream without packets never completes one: the run ends as on a
    // failed wait.
    const ULONG frames = render.GetPacketSamples() / outChannels;
    if (frames == 0)
        return !m_bStopStream.load();

    // The most samples a capture packet can hold.
    const ULONG capacity = std::max(capture.GetPacketSamples(), capture.GetBufferSamples());

    CTransferRun run(*this, context, capture, frames, capacity, std::max(renderRing, 1u));
    if (!run.Ready()) {
        WaitForStop();
        return false;
    }
    capture.SetStopEvent(m_hStreamStop);
    render.SetStopEvent(m_hStreamStop);

    run.TakeDeviceLead(render);
    render.Start();
    capture.Start();

    // The panel shows the round trip; start passes the output side on to
    // getLatencies.
    m_nLatencySamples = Saturated(run.RoundTrip());
    m_nRunOutputFrames = Saturated(run.RunOutputFrames());

    // One wait per wake, on everything that can move the run: the capture
    // stream's next packet, the render stream's played packet (unless it
    // waits for the host's answer), and the stop request. Its timeout is the
    // device-silent guard, or sooner where a device signals only some of
    // its packets (a looped buffer notifies at its middle and end: a block
    // in between is due when its position says so), or where a render
    // packet that waits for the host's answer must go before the device
    // reaches it.
    //
    // A side that moves nothing for kPacketWaitMs ends the run: counted in
    // the waits that ran out, and in the other side's frames.
    const ULONG guardFrames = static_cast<ULONG>(context.sampleRate * kPacketWaitMs / 1000.0);
    const ULONG inChannels = static_cast<ULONG>(context.inputChannels);
    // The render packet the device finished whose output was not there yet:
    // it goes once that output is there, or when the device is about to
    // play it.
    bool pending = false;
    LARGE_INTEGER frequency = {};
    QueryPerformanceFrequency(&frequency);
    bool captureWoken = false, renderWoken = false;
    bool captured = false;       // the capture stream's own wait made a packet current
    DWORD silentMs = 0;          // waited with neither side moving
    ULONG framesSinceCapture = 0, framesSinceRender = 0;
    for (;;) {
        if (m_bStopStream.load())
            return false;
        run.HandOverOnceStarted();
        // The render packets the device completed go at once when their
        // output is there, so that neither the capture side nor the host's
        // callback delays them. One whose output is not there yet waits for
        // the capture stream: the half that brings it may have come with
        // this wake.
        using Turn = CTransferRun::RenderTurn;
        if (pending)
            pending = !run.Render(render, Turn::BeforeCapture);
        while (!pending && render.TakePacket(renderWoken)) {
            renderWoken = false;
            framesSinceRender = 0;
            silentMs = 0;
            framesSinceCapture += frames;
            pending = !run.Render(render, Turn::BeforeCapture);
        }
        renderWoken = false;
        const bool halves = captured || capture.TakePacket(captureWoken);
        if (halves) {
            captured = false;
            captureWoken = false;
            silentMs = 0;
            do {
                ULONGLONG start = 0;
                const bool known = capture.GetPacketStart(&start);
                const ULONG count = capture.GetSampleCount();
                run.Transfer(capture.GetData(), count, known, start);
                capture.ReleasePacket();
                framesSinceCapture = 0;
                framesSinceRender += count / inChannels;

                if (pending)
                    pending = !run.Render(render, Turn::WithCapture);
                // Packets the device finished while the loop was away (the
                // host's callback) are sent again at once, unless their
                // output is due soon from the host: the queue keeps the
                // depth it started with.
                for (unsigned extra = 1; !pending && extra < renderRing && !m_bStopStream.load() &&
                                         render.TakePacket(false);
                     ++extra) {
                    framesSinceRender = 0;
                    pending = !run.Render(render, Turn::WithCapture);
                }
                // Capture packets the device completed meanwhile (the host's
                // callback took most of its period) are taken now: the loop
                // never falls a packet behind for each render wake it spent.
            } while (!m_bStopStream.load() && capture.TakePacket(false));
            run.ReportLoss();
            if (m_bStopStream.load())
                return false;
        }
        captureWoken = false;
        // No half came: a packet that waits for its output goes now if the
        // device is about to reach it.
        if (pending && !halves)
            pending = !run.Render(render, Turn::AfterCapture);
        if (framesSinceCapture >= guardFrames || (!pending && framesSinceRender >= guardFrames))
            return !m_bStopStream.load();

        DWORD captureDue = INFINITE, renderDue = INFINITE;
        HANDLE captureEvent = capture.WakeEvent(&captureDue);
        HANDLE renderEvent = pending ? nullptr : render.WakeEvent(&renderDue);
        if (pending)
            renderDue = run.RenderDueMs();
        if (!captureEvent && !renderEvent) {
            // Streams without events (no device behind them) wait in their
            // own way.
            m_nWakes.store(m_nWakes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            captured = capture.WaitPacket(kPacketWaitMs);
            if (!captured)
                return !m_bStopStream.load();
            continue;
        }
        HANDLE handles[3];
        DWORD count = 0;
        // A run that was not started has no stop event: only Stop ends it.
        const DWORD stopIndex = m_hStreamStop ? count : MAXDWORD;
        if (m_hStreamStop)
            handles[count++] = m_hStreamStop;
        const DWORD captureIndex = captureEvent ? count : MAXDWORD;
        if (captureEvent)
            handles[count++] = captureEvent;
        const DWORD renderIndex = renderEvent ? count : MAXDWORD;
        if (renderEvent)
            handles[count++] = renderEvent;
        DWORD timeout = kPacketWaitMs - std::min<DWORD>(silentMs, kPacketWaitMs);
        timeout = std::min(timeout, std::min(captureDue, renderDue));
        LARGE_INTEGER before = {}, after = {};
        const bool traced = TraceFileActive();
        if (traced)
            QueryPerformanceCounter(&before);
        const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, timeout);
        m_nWakes.store(m_nWakes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (traced) {
            QueryPerformanceCounter(&after);
            m_qwLastWaitUs = static_cast<ULONGLONG>(after.QuadPart - before.QuadPart) * 1000000ull /
                             static_cast<ULONGLONG>(frequency.QuadPart ? frequency.QuadPart : 1);
            m_dwLastWaitTimeout = timeout;
            m_nLastWaitWoke = woke == WAIT_TIMEOUT ? 0 : woke - WAIT_OBJECT_0 == captureIndex ? 1 : 2;
        }
        if (woke - WAIT_OBJECT_0 == stopIndex)
            return false;
        if (woke == WAIT_TIMEOUT) {
            silentMs += timeout;
            if (silentMs >= kPacketWaitMs)
                return !m_bStopStream.load();
            continue;
        }
        if (woke >= WAIT_OBJECT_0 + count)
            return !m_bStopStream.load(); // the wait itself failed
        captureWoken = woke - WAIT_OBJECT_0 == captureIndex;
        renderWoken = woke - WAIT_OBJECT_0 == renderIndex;
    }
}
