// The virtual mixer's streaming: queued read and write requests, looped
// buffers with their notifications, and the device thread that serves them
// in real time.
//
// The device keeps one clock, in frames at 48000 a second since the mixer
// was created, computed from the performance counter: every pin is served up
// to "now" on each pass of the device thread, so that a late pass catches up
// and small delays never add up to drift.
//
// As a USB device does, it moves audio one service interval at a time: pins
// are served up to the last whole step of the clock, so a position is up to
// a step old. A looped render pin fetches its FIFO's frames ahead of what it
// plays: a frame is taken from the buffer that long before it is heard, and
// what is written behind the fetch point waits for the buffer's next turn.
#include "vmix/MixerImpl.h"

#include <mmsystem.h>
#include <process.h>

#include <algorithm>
#include <cstring>

namespace vmix {

namespace {

HANDLE EventOf(const OVERLAPPED* overlapped)
{
    // The caller may set the lowest bit to keep the completion off a
    // completion port; the event itself is the value without it.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                    ~static_cast<ULONG_PTR>(1));
}

// Samples travel as 32-bit values; a narrower container holds their most
// significant bytes.
void PutSample(BYTE* at, ULONG bytes, int32_t sample)
{
    // Going through an unsigned value gives the shifts a defined result for negative samples. A
    // 3-byte container gets shifts of 8, 16 and 24, so 0x12345678 is stored as 56, 34, 12 and its
    // lowest byte is dropped. The width must be 1 to 4 bytes.
    const uint32_t v = static_cast<uint32_t>(sample);
    for (ULONG b = 0; b < bytes; ++b) at[b] = static_cast<BYTE>(v >> (8 * (4 - bytes + b)));
}

// Reverses PutSample. The top byte read lands in bits 24 to 31, which carries the sign over
// without a separate extension, and the bits the container lacks become zero: the two bytes FF FF
// give 0xFFFF0000, or -65536.
int32_t GetSample(const BYTE* at, ULONG bytes)
{
    uint32_t v = 0;
    for (ULONG b = 0; b < bytes; ++b) v |= static_cast<uint32_t>(at[b]) << (8 * (4 - bytes + b));
    return static_cast<int32_t>(v);
}

unsigned __stdcall DeviceThreadEntry(void* context)
{
    // An exception that left a thread procedure would end the whole process, so it stops here and
    // ends just this thread.
    try {
        static_cast<CVirtualMixer*>(context)->DeviceThread();
    } catch (...) {
    }
    return 0;
}

} // namespace

// Needs no lock: it reads the start tick and the frequency, both set in the constructor. The wait
// loops in DeviceIoControl rely on this, as they call it without holding m_cs.
int64_t CVirtualMixer::NowFrame() const
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart - m_qpcStart.QuadPart;
    // At a frequency of 10000000, 25000000 ticks are 2 whole seconds, or 96000 frames, and a
    // remainder of 5000000 ticks, or 24000 frames: frame 120000.
    const int64_t frequency = m_qpcFrequency.QuadPart;
    // Split to keep the product within 64 bits for any uptime.
    return ticks / frequency * kSampleRate + ticks % frequency * kSampleRate / frequency;
}

ULONG CVirtualMixer::RunningPins() const
{
    // Both conditions are tested because unplugging leaves a pin's state at KSSTATE_RUN. The
    // caller holds m_cs.
    ULONG n = 0;
    for (auto& p : m_pins)
        if (p->state == KSSTATE_RUN && !p->unplugged) ++n;
    return n;
}

BOOL CVirtualMixer::StreamRequest(PinObject& pin, DWORD code, LPVOID out, DWORD outSize,
                                  LPOVERLAPPED overlapped)
{
    const bool read = code == IOCTL_KS_READ_STREAM;
    ++m_requestCounts[static_cast<int>(read ? Request::Read : Request::Write)];
    ++(read ? m_counters.reads : m_counters.writes);
    if (read != pin.capture) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    KSSTREAM_HEADER* header = static_cast<KSSTREAM_HEADER*>(out);
    if (!header || outSize < sizeof(KSSTREAM_HEADER) || !overlapped ||
        header->Size < sizeof(KSSTREAM_HEADER) || header->Size > outSize ||
        (header->FrameExtent && !header->Data) ||
        (!read && header->DataUsed > header->FrameExtent)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pin.resetting) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    // The documented stack completes a stream request at once, with no
    // data, when the pin is stopped, and so it does a header that still
    // carries the time flags it wrote into it when it completed it last.
    const bool stopped = pin.state == KSSTATE_STOP && m_stack.stopCompletesRequests;
    const bool stale = m_stack.writesOptionsFlags &&
                       (header->OptionsFlags & (KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                                                KSSTREAM_HEADER_OPTIONSF_DURATIONVALID)) != 0;
    if (stopped || stale) {
        if (stopped) ++m_counters.completedInStop;
        else ++m_counters.completedStale;
        ++m_counters.completedRequests;
        if (read) header->DataUsed = 0;
        overlapped->InternalHigh = 0;
        overlapped->Internal = kStatusSuccess;
        if (HANDLE event = EventOf(overlapped)) ::SetEvent(event);
        return TRUE;
    }
    if (pin.queueCount >= kMaxQueuedRequests) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    // A caller that queues a header or OVERLAPPED that is still queued has
    // lost track of its packets; the system takes it, but it is counted.
    for (ULONG i = 0; i < pin.queueCount; ++i) {
        const QueuedRequest& q = pin.queue[(pin.queueHead + i) % kMaxQueuedRequests];
        if (q.header == header || q.overlapped == overlapped) {
            ++m_counters.requeuedWhileQueued;
            break;
        }
    }
    QueuedRequest& r = pin.queue[(pin.queueHead + pin.queueCount) % kMaxQueuedRequests];
    r.header = header;
    r.overlapped = overlapped;
    r.event = EventOf(overlapped);
    r.offset = 0;
    ++pin.queueCount;
    if (read) header->DataUsed = 0;
    overlapped->Internal = kStatusPending;
    overlapped->InternalHigh = 0;
    // Stream requests always pend; the device thread completes them.
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

void CVirtualMixer::CompleteHead(PinObject& pin, ULONG dataUsed, DWORD status)
{
    QueuedRequest r = pin.queue[pin.queueHead];
    pin.queueHead = (pin.queueHead + 1) % kMaxQueuedRequests;
    --pin.queueCount;
    ++m_counters.completedRequests;
    if (status != kStatusSuccess) ++m_counters.cancelledRequests;
    if (pin.capture) r.header->DataUsed = dataUsed;
    if (m_stack.writesOptionsFlags && status == kStatusSuccess) {
        // The stream time of the request's first frame and the time its
        // frames span, in 100 ns units.
        const uint64_t frameBytes = pin.blockAlign ? pin.blockAlign : 1;
        const uint64_t frames = dataUsed / frameBytes;
        const uint64_t first = pin.positionBytes / frameBytes - std::min<uint64_t>(frames, pin.positionBytes / frameBytes);
        r.header->PresentationTime.Time = static_cast<LONGLONG>(first * 10000000u / kSampleRate);
        r.header->PresentationTime.Numerator = 1;
        r.header->PresentationTime.Denominator = 1;
        r.header->Duration = static_cast<LONGLONG>(frames * 10000000u / kSampleRate);
        r.header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    }
    r.overlapped->InternalHigh = dataUsed;
    r.overlapped->Internal = status;
    // Signalled last: from here on the caller may reuse or free the request.
    if (r.event) ::SetEvent(r.event);
}

void CVirtualMixer::CancelQueue(PinObject& pin, DWORD status)
{
    // Requests are cancelled oldest first, and each one wakes its waiter. A capture request
    // reports the bytes already filled, a render request reports 0. The offset is read as an
    // argument, before CompleteHead frees the slot that r refers to.
    while (pin.queueCount) {
        const QueuedRequest& r = pin.queue[pin.queueHead];
        CompleteHead(pin, pin.capture ? r.offset : 0, status);
    }
}

void CVirtualMixer::ClosePin(PinObject& pin)
{
    // The caller holds m_cs, which keeps ServeLooped from walking the buffer while it is released
    // below. Taking the pin out of m_pins and adjusting openPins is left to CloseHandle.
    CancelQueue(pin, kStatusCancelled);
    for (ULONG i = 0; i < kMaxNotificationEvents; ++i) {
        // The global CloseHandle is meant here: these are system event handles which the pin owns,
        // while the member function of that name looks for the mixer's own handles first.
        if (pin.events[i]) ::CloseHandle(pin.events[i]);
        pin.events[i] = nullptr;
        pin.eventValues[i] = nullptr;
    }
    if (pin.rtBuffer) VirtualFree(pin.rtBuffer, 0, MEM_RELEASE);
    pin.rtBuffer = nullptr;
    pin.rtSize = 0;
    pin.rtWords = 0;
    pin.state = KSSTATE_STOP;
}

void CVirtualMixer::CaptureFrame(PinObject& pin, int32_t* samples, int64_t deviceFrame)
{
    const uint32_t frame = pin.frames;
    for (ULONG c = 0; c < pin.channels; ++c) samples[c] = CaptureSample(c, frame);
    if (m_loopback && m_loopFrames) {
        // What the capture pin reports as its own delay has passed since
        // the sound reached the device.
        const int64_t source = deviceFrame - static_cast<int64_t>(m_loopDelay) -
                               static_cast<int64_t>(AnswersLatency(pin) ? pin.hwDelayFrames : 0);
        const ULONG slot = static_cast<ULONG>(static_cast<uint64_t>(source) % m_loopFrames);
        const bool played = source >= 0 && m_loopStamps[slot] == source;
        // Only the channels that render plays are fed back; the others keep
        // their own signal.
        const ULONG n = std::min(pin.channels, m_loopChannels);
        for (ULONG c = 0; c < n; ++c)
            samples[c] = played ? m_loopSamples[slot * kMaxLoopChannels + c] : 0;
    }
}

void CVirtualMixer::RenderFrame(PinObject& pin, const int32_t* samples, int64_t deviceFrame)
{
    const ULONG n = std::min(pin.channels, kMaxLoopChannels);
    // The render pin's own delay: the frame leaves the device that much later.
    const int64_t heard = deviceFrame + static_cast<int64_t>(AnswersLatency(pin) ? pin.hwDelayFrames : 0);
    if (m_loopback && m_loopFrames && heard >= 0) {
        const ULONG slot = static_cast<ULONG>(static_cast<uint64_t>(heard) % m_loopFrames);
        m_loopStamps[slot] = heard;
        m_loopChannels = n;
        for (ULONG c = 0; c < kMaxLoopChannels; ++c)
            m_loopSamples[slot * kMaxLoopChannels + c] = c < n ? samples[c] : 0;
    }
    if (m_recordFrames) {
        if (m_recordChannels == 0) m_recordChannels = n;
        if (m_recordRing || m_recordCount < m_recordFrames) {
            const ULONG slot = static_cast<ULONG>(m_recordCount % m_recordFrames);
            for (ULONG c = 0; c < kMaxLoopChannels; ++c)
                m_record[slot * kMaxLoopChannels + c] = c < n ? samples[c] : 0;
        }
        ++m_recordCount;
    }
}

// Moves the pin forward by exactly the given number of frames, whether or not there are requests
// to carry them, so the pin keeps pace with the device clock. One call may complete several
// requests, and the last one may stay partly served.
void CVirtualMixer::ServeRequests(PinObject& pin, int64_t frames)
{
    const ULONG frameBytes = pin.blockAlign;
    int32_t scratch[kMaxChannels];
    const ULONG channels = std::min<ULONG>(pin.channels, kMaxChannels);
    while (frames > 0) {
        if (pin.queueCount == 0) {
            // Nothing queued: the device's frames go by unused.
            for (int64_t i = 0; i < frames; ++i) {
                if (!pin.capture) {
                    // Silence is rendered for each missed frame, so the loopback and the record
                    // show a gap in its true place and length.
                    std::memset(scratch, 0, sizeof(scratch));
                    RenderFrame(pin, scratch, pin.deviceFrame);
                }
                ++pin.deviceFrame;
                ++pin.frames;
            }
            (pin.capture ? m_counters.droppedFrames : m_counters.starvedFrames) +=
                static_cast<ULONG>(frames);
            pin.positionBytes += static_cast<uint64_t>(frames) * frameBytes;
            return;
        }
        QueuedRequest& r = pin.queue[pin.queueHead];
        // Capture may fill the whole extent of the buffer; render may read just the bytes the
        // caller marked as used.
        const ULONG limit = pin.capture ? r.header->FrameExtent : r.header->DataUsed;
        // A request with no room for one more whole frame is completed without using up device
        // time. A frame size of 0 also ends here: the queue drains, and the empty-queue branch
        // then ends the loop.
        if (frameBytes == 0 || r.offset + frameBytes > limit) {
            CompleteHead(pin, r.offset, kStatusSuccess);
            continue;
        }
        BYTE* data = static_cast<BYTE*>(r.header->Data);
        while (frames > 0 && r.offset + frameBytes <= limit) {
            BYTE* frame = data + r.offset;
            if (pin.capture) {
                CaptureFrame(pin, scratch, pin.deviceFrame);
                for (ULONG c = 0; c < channels; ++c)
                    PutSample(frame + c * pin.sampleBytes, pin.sampleBytes, scratch[c]);
                ++m_counters.capturedFrames;
            } else {
                for (ULONG c = 0; c < channels; ++c)
                    scratch[c] = GetSample(frame + c * pin.sampleBytes, pin.sampleBytes);
                RenderFrame(pin, scratch, pin.deviceFrame);
                ++m_counters.renderedFrames;
            }
            r.offset += frameBytes;
            pin.positionBytes += frameBytes;
            ++pin.deviceFrame;
            ++pin.frames;
            --frames;
        }
        // Completed in the same pass that fills it, so the caller does not wait for another frame
        // to fall due. With 16-byte frames and a limit of 1000, this happens at offset 992.
        if (r.offset + frameBytes > limit) CompleteHead(pin, r.offset, kStatusSuccess);
    }
}

void CVirtualMixer::Notify(PinObject& pin)
{
    for (HANDLE e : pin.events) {
        if (e) {
            ::SetEvent(e);
            ++m_counters.notifications;
        }
    }
}

void CVirtualMixer::ServeLooped(PinObject& pin, int64_t frames)
{
    BYTE* buffer = pin.rtBuffer;
    const ULONG half = pin.rtWords / 2;
    int32_t scratch[kMaxChannels];
    const ULONG channels = std::min<ULONG>(pin.channels, kMaxChannels);
    if (pin.rtWords == 0 || half == 0) return;
    for (int64_t i = 0; i < frames; ++i) {
        if (pin.capture) {
            CaptureFrame(pin, scratch, pin.deviceFrame);
            ++m_counters.capturedFrames;
        }
        // The device walks the buffer sample by sample, so a buffer that is
        // not a whole number of frames wraps inside a frame.
        for (ULONG c = 0; c < pin.channels; ++c) {
            BYTE* at = buffer + pin.rtWord * pin.sampleBytes;
            if (pin.capture)
                PutSample(at, pin.sampleBytes, c < channels ? scratch[c] : 0);
            else if (c < channels)
                scratch[c] = GetSample(at, pin.sampleBytes);
            ++pin.rtWord;
            ++pin.rtDone;
            if (pin.rtWord == half) {
                Notify(pin);
            } else if (pin.rtWord >= pin.rtWords) {
                pin.rtWord = 0;
                Notify(pin);
            }
        }
        if (!pin.capture) {
            RenderFrame(pin, scratch, pin.deviceFrame);
            ++m_counters.renderedFrames;
        }
        ++pin.deviceFrame;
        ++pin.frames;
    }
}

void CVirtualMixer::UnplugLocked()
{
    // The caller holds m_cs. Handles stay open and are merely marked, while cancelling the queues
    // wakes anyone waiting on a request. The device thread is not stopped here, because this may
    // be running on that very thread.
    m_unplugged = true;
    for (FilterObject& f : m_filters) f.unplugged = true;
    for (auto& p : m_pins) {
        p->unplugged = true;
        CancelQueue(*p, kStatusNotConnected);
    }
}

void CVirtualMixer::ResumeLocked(int64_t now)
{
    // The device resumes at the present: what it did not deliver while
    // stalled is lost, as with a device that stopped and restarted.
    for (auto& p : m_pins) {
        if (p->state != KSSTATE_RUN || now <= p->deviceFrame) continue;
        const int64_t skipped = now - p->deviceFrame;
        (p->capture ? m_counters.droppedFrames : m_counters.starvedFrames) +=
            static_cast<ULONG>(skipped);
        // The frame count jumps along with the clock. A pin at frame 1000 resumed at 5800 loses
        // 4800 frames, and the generated signal continues as if they had been produced.
        p->frames += static_cast<uint32_t>(skipped);
        p->deviceFrame = now;
    }
}

bool CVirtualMixer::ApplyTimedFaults(int64_t now)
{
    // Fault times count from the start of the run, so nothing can fall due before there is one.
    if (m_runStart < 0) return false;
    bool idle = false;
    for (ArmedFault& a : m_timed) {
        const TimedFaultKind kind = a.fault.kind;
        if (kind == TimedFaultKind::Hold || kind == TimedFaultKind::LateReply) continue;
        // next is the frame of the coming start, end that of the running fault's finish, and -1
        // means none. A fault at 48000 for 4800 frames every 96000 runs to 52800 and has its next
        // start at 144000. A length of 0 lasts until the faults are cleared.
        if (a.end < 0 && a.next >= 0 && now >= a.next) {
            ++m_counters.stalls;
            a.end = a.fault.frames ? a.next + a.fault.frames : INT64_MAX;
            a.next = a.fault.everyFrames ? a.next + a.fault.everyFrames : -1;
            if (kind == TimedFaultKind::Unplug) UnplugLocked();
            if (kind == TimedFaultKind::Stop) m_stoppedByFault = true;
        }
        // Tested separately from the start, so a fault whose whole span lies before this pass both
        // begins and ends in it.
        if (a.end >= 0 && now >= a.end) {
            a.end = -1;
            if (kind == TimedFaultKind::Unplug) m_unplugged = false;
            if (kind == TimedFaultKind::Stop) {
                m_stoppedByFault = false;
                ResumeLocked(now);
            }
            // A stall simply ends: the next pass serves everything up to now.
        }
        if (a.end >= 0 && (kind == TimedFaultKind::Stall || kind == TimedFaultKind::Stop))
            idle = true;
    }
    return idle;
}

int64_t CVirtualMixer::TakeHold(int64_t now, TimedFaultKind kind)
{
    if (m_runStart < 0) return -1;
    for (ArmedFault& a : m_timed) {
        // next then moves beyond the present, so missed periods are taken as one hold: from 1000
        // with a period of 500, at frame 2300, it becomes 2500. The caller gets the frame to wait
        // for and does the waiting without the lock.
        if (a.fault.kind != kind || a.next < 0 || now < a.next) continue;
        if (a.fault.everyFrames) {
            while (a.next <= now) a.next += a.fault.everyFrames;
        } else {
            a.next = -1;
        }
        ++m_counters.holds;
        return now + a.fault.frames;
    }
    return -1;
}

void CVirtualMixer::Tick(int64_t now)
{
    if (ApplyTimedFaults(now)) return;
    if (m_faults.stopDelivering) return;
    int64_t horizon = now - static_cast<int64_t>(m_faults.lateMs) * kSampleRate / 1000;
    if (m_faults.jitterMs) {
        m_random = m_random * 1664525u + 1013904223u;
        const ULONG jitterFrames = m_faults.jitterMs * kSampleRate / 1000;
        horizon -= static_cast<int64_t>((m_random >> 8) % (jitterFrames + 1));
    }
    // The device has done whole service intervals only.
    const int64_t step = m_model.stepFrames ? m_model.stepFrames : 1;
    if (horizon > 0) horizon -= horizon % step;
    // Render before capture, so that a loopback sees this pass's output.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& p : m_pins) {
            PinObject& pin = *p;
            if (pin.state != KSSTATE_RUN || pin.unplugged || pin.capture != (pass == 1)) continue;
            // A looped render pin has fetched its FIFO ahead; each frame is
            // stamped with the moment it is heard.
            const int64_t until = horizon + (pin.rtBuffer && !pin.capture ? FifoFrames(pin) : 0);
            if (until <= pin.deviceFrame) continue;
            const int64_t frames = until - pin.deviceFrame;
            if (pin.rtBuffer)
                ServeLooped(pin, frames);
            else
                ServeRequests(pin, frames);
        }
    }
}

ULONG CVirtualMixer::FifoFrames(const PinObject& pin) const
{
    if (pin.capture || !pin.rtBuffer || pin.channels == 0) return 0;
    // Never more than the buffer holds, less a frame.
    const ULONG frames = pin.rtWords / pin.channels;
    return std::min(m_model.fifoFrames, frames > 1 ? frames - 1 : 0);
}

void CVirtualMixer::LoopedPosition(const PinObject& pin, KSAUDIO_POSITION* position) const
{
    // Offsets in the buffer of a point `behind` samples before the device's
    // own (never before where it began).
    auto offset = [&](uint64_t behind) {
        const uint64_t done = pin.rtDone > behind ? pin.rtDone - behind : 0;
        const uint64_t words = pin.rtWords ? pin.rtWords : 1;
        // rtDone counts from where the buffer was set up or the position set.
        const uint64_t start = (pin.rtWord + words - pin.rtDone % words) % words;
        return static_cast<ULONGLONG>((start + done) % words) * pin.sampleBytes;
    };
    const ULONGLONG device = static_cast<ULONGLONG>(pin.rtWord) * pin.sampleBytes;
    if (!pin.capture) {
        // PlayOffset: what is being heard; WriteOffset: what has been fetched.
        position->PlayOffset = offset(static_cast<uint64_t>(FifoFrames(pin)) * pin.channels);
        position->WriteOffset = device;
        return;
    }
    switch (m_model.capturePosition) {
    case CapturePosition::Documented:
        position->PlayOffset = device;
        position->WriteOffset = device;
        break;
    case CapturePosition::Lagging:
        position->PlayOffset = offset(static_cast<uint64_t>(m_model.stepFrames) * pin.channels);
        position->WriteOffset = device;
        break;
    case CapturePosition::Still:
        position->PlayOffset = 0;
        position->WriteOffset = device;
        break;
    }
}

void CVirtualMixer::SetStreamModel(const StreamModel& model)
{
    CLock lock(m_cs);
    m_model = model;
    if (m_model.stepFrames == 0) m_model.stepFrames = 1;
}

StreamModel CVirtualMixer::GetStreamModel()
{
    CLock lock(m_cs);
    return m_model;
}

void CVirtualMixer::DeviceThread()
{
    timeBeginPeriod(1);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    // One wait serves as both the 1 ms pace and the stop signal. The timer period is raised for
    // the loop's duration, as a 1 ms wait could otherwise take much longer. The lock is released
    // between passes to let callers in.
    while (WaitForSingleObject(m_threadStop, 1) == WAIT_TIMEOUT) {
        CLock lock(m_cs);
        Tick(NowFrame());
    }
    timeEndPeriod(1);
}

void CVirtualMixer::UpdateDeviceThread()
{
    // Starts or stops the device thread to match the running pins. Must be called without m_cs:
    // the join below waits for a thread that takes m_cs in each pass. m_threadLock keeps two
    // callers from starting or stopping it at once.
    CLock control(m_threadLock);
    bool running;
    {
        CLock lock(m_cs);
        running = RunningPins() != 0;
    }
    if (running && !m_thread) {
        // The event is manual-reset and still set from the last stop; a new thread would leave its
        // loop at once.
        ResetEvent(m_threadStop);
        m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, DeviceThreadEntry, this, 0, nullptr));
        if (m_thread) InterlockedExchange(&m_threadRunning, 1);
    } else if (!running && m_thread) {
        SetEvent(m_threadStop);
        WaitForSingleObject(m_thread, INFINITE);
        ::CloseHandle(m_thread);
        m_thread = nullptr;
        InterlockedExchange(&m_threadRunning, 0);
    }
}

void CVirtualMixer::SetStreamFaults(const StreamFaults& faults)
{
    CLock lock(m_cs);
    // When delivery is switched on again, the pins first skip to the present; otherwise the next
    // pass would serve the whole pause in one burst.
    if (m_faults.stopDelivering && !faults.stopDelivering) ResumeLocked(NowFrame());
    m_faults = faults;
}

void CVirtualMixer::SetLoopback(bool enable, ULONG delayFrames)
{
    CLock lock(m_cs);
    m_loopback = enable;
    m_loopDelay = delayFrames;
    if (!enable) return;
    // The ring covers the delay and one more second: a delay of 48000 needs 96000 frames and gets
    // 131072. ConfigureLocked calls this with m_cs already held, which a critical section allows
    // on the same thread.
    ULONG frames = 65536;
    while (frames < delayFrames + kSampleRate) frames *= 2;
    if (frames != m_loopFrames) {
        m_loopFrames = frames;
        m_loopSamples.assign(static_cast<size_t>(frames) * kMaxLoopChannels, 0);
        m_loopStamps.assign(frames, -1);
    }
}

void CVirtualMixer::SetRenderRecord(ULONG frames, bool ring)
{
    CLock lock(m_cs);
    // Starts the record afresh. With 0 frames nothing is recorded.
    m_recordFrames = frames;
    m_recordRing = ring;
    m_recordChannels = 0;
    m_recordCount = 0;
    m_record.assign(static_cast<size_t>(frames) * kMaxLoopChannels, 0);
}

std::vector<int32_t> CVirtualMixer::RenderedSamples(ULONG* channels)
{
    CLock lock(m_cs);
    const ULONG n = m_recordChannels;
    if (channels) *channels = n;
    std::vector<int32_t> samples;
    if (!m_recordFrames || !n) return samples;
    const uint64_t kept = std::min<uint64_t>(m_recordCount, m_recordFrames);
    // Oldest first. A ring of 1000 after 2500 frames starts at frame 1500, in slot 500, which is
    // also the slot the next frame would overwrite.
    const uint64_t first = m_recordCount > m_recordFrames && m_recordRing
                               ? m_recordCount - m_recordFrames
                               : 0;
    samples.reserve(static_cast<size_t>(kept) * n);
    for (uint64_t i = 0; i < kept; ++i) {
        const ULONG slot = static_cast<ULONG>((first + i) % m_recordFrames);
        for (ULONG c = 0; c < n; ++c) samples.push_back(m_record[slot * kMaxLoopChannels + c]);
    }
    return samples;
}

} // namespace vmix

namespace vmix {

void CVirtualMixer::AddTimedFault(const TimedFault& fault)
{
    CLock lock(m_cs);
    // Before a run has started the fault stays unarmed at -1.
    ArmedFault a = {fault, m_runStart >= 0 ? m_runStart + fault.atFrame : -1, -1};
    m_timed.push_back(a);
}

void CVirtualMixer::ClearTimedFaults()
{
    CLock lock(m_cs);
    m_timed.clear();
    // With its entry gone, a running stop would have nothing left to end it, so it ends here. An
    // unplug already in effect stays.
    if (m_stoppedByFault) {
        m_stoppedByFault = false;
        ResumeLocked(NowFrame());
    }
}

ULONG CVirtualMixer::RunFrames()
{
    CLock lock(m_cs);
    // No run has started yet.
    if (m_runStart < 0) return 0;
    return static_cast<ULONG>(NowFrame() - m_runStart);
}

} // namespace vmix
