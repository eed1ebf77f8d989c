// The conformance cases, in the order a driver meets a stack.
#include "conformance/ConformanceCases.h"

#include "device/HardwareMatch.h"
#include "device/MixerDevice.h"
#include "ks/KsMultipleItem.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Runs a fixed series of cases against the linked kernel-streaming stack, passing one Context from
// case to case so that each builds on what earlier ones found, opened or were granted.
// RunConformance walks the kCases table in order: enumeration fills the filter lists, the open
// case opens the device, and the later cases work on its two pins. A case that leaves nothing to
// go on with writes Context::skipReason, and from then on the table's remaining entries are
// reported as skipped without being run. Helpers that return a string use the empty string for
// success and a problem text otherwise, which the case turns into its outcome.
constexpr double kSampleRate = 48000.0;
// Frames of each half of a looped buffer asked for, and of each standard
// request queued.
constexpr ULONG kCaseFrames = 256;
// At kCaseFrames each, the four requests hold 1024 frames, about 21 ms at 48000 Hz. The pass text
// of StopWithPending spells out this number, so the two change together.
constexpr ULONG kPendingRequests = 4;
// How long a request or a state change may take to end before the case
// fails: far beyond any device's, so that only a stack that never ends it
// fails.
constexpr DWORD kEndWaitMs = 3000;
// Half a second is about 24000 frames at 48000 Hz, so a looped buffer of 2 * 256 frames is gone
// round some 46 times in one run.
constexpr DWORD kPositionRunMs = 500;
// About 96 frames pass between polls, well under a 512-frame buffer, so successive readings
// normally lie less than one turn apart. Moved makes up for longer gaps from the clock.
constexpr DWORD kPositionPollMs = 2;
// A notification this long after the stop is one the stack should not send.
constexpr DWORD kQuietAfterStopMs = 300;

// State handed from case to case. The enumerators and the device are owned here, while the filter
// vectors hold plain pointers that nothing in these cases deletes. Members are destroyed in
// reverse order, so the device goes before the enumerators.
struct Context {
    std::unique_ptr<CKsEnumFilters> captureEnum, renderEnum;
    std::vector<CKsAudCapFilter*> captureFilters;
    std::vector<CKsAudRenFilter*> renderFilters;
    CMixerDevice device{ kSampleRate };
    bool bOpened = false;
    // Set only when each looped pin got its buffer and there was at least one such pin; Position
    // relies on it.
    bool bGranted = false;
    // Empty means that the next case may run. RunConformance tests it before each entry and uses
    // the text as the skipped case's detail.
    std::string skipReason;  // set once the later cases cannot run
};

CaseOutcome Pass(const char* name, std::string detail)
{
    return { name, CaseResult::Passed, std::move(detail) };
}
CaseOutcome Fail(const char* name, std::string detail)
{
    return { name, CaseResult::Failed, std::move(detail) };
}
CaseOutcome Skip(const char* name, std::string detail)
{
    return { name, CaseResult::Skipped, std::move(detail) };
}

// The attribute makes the compiler check arguments by the GNU printf rules, under which %llu is
// valid, rather than by those of the Microsoft runtime.
std::string Format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[400];
    va_list args;
    va_start(args, format);
    // vsnprintf ends the text within the 400 bytes, so a longer message is cut at 399 characters
    // instead of overrunning the buffer.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

std::string Hr(HRESULT hr)
{
    return Format("0x%08lx", static_cast<unsigned long>(hr));
}

// A second open of a pin that is held: the answers a stack gives when it
// allows no more instances.
bool IsHeldFailure(OpenFailure failure)
{
    return failure == OpenFailure::InUse || failure == OpenFailure::Held;
}

// Capture comes first, so details list it first. The pins belong to the device and exist only once
// Open has succeeded, which the skip reason set by a failed open guarantees for the callers.
std::vector<CKsAudPin*> OpenPins(Context& c)
{
    return { c.device.CapturePin(), c.device.RenderPin() };
}

const char* PinLabel(Context& c, CKsAudPin* pin)
{
    return pin == c.device.CapturePin() ? "capture" : "render";
}

// Bytes of one frame across all channels, or 0 while the pin has no wave format. Stereo in 32-bit
// containers gives 8.
ULONG BlockAlign(CKsAudPin* pin)
{
    return pin->m_pksDataFormatWfx ? pin->m_pksDataFormatWfx->WaveFormatEx.nBlockAlign : 0;
}

// Walks a pin through `states`, reading each back; empty when all held.
std::string WalkStates(CKsAudPin* pin, const std::vector<KSSTATE>& states)
{
    // Indexed by the KSSTATE value, STOP being 0 and RUN 3, so the order must stay. The & 3 at
    // each use keeps the index inside the table even when a pin reads back a value outside the
    // enumeration.
    static const char* const names[] = { "STOP", "ACQUIRE", "PAUSE", "RUN" };
    for (KSSTATE state : states) {
        const HRESULT hr = pin->SetState(state);
        // A timeout is told apart from a refusal: the stack did not say no, it failed to finish
        // the change within the wait.
        if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT))
            return Format("KSSTATE_%s did not end within %lu ms", names[state & 3],
                          static_cast<unsigned long>(kPinControlWaitMs));
        if (FAILED(hr))
            return Format("KSSTATE_%s refused (%s)", names[state & 3], Hr(hr).c_str());
        // Reading the state back catches a stack that accepts a change without making it. The walk
        // ends at the first problem and leaves the pin where it is, so callers bring it down
        // themselves.
        KSSTATE now = KSSTATE_STOP;
        const HRESULT hrGet = pin->GetState(&now);
        if (FAILED(hrGet))
            return Format("state read after KSSTATE_%s refused (%s)", names[state & 3],
                          Hr(hrGet).c_str());
        if (now != state)
            return Format("KSSTATE_%s accepted, but the pin reads back KSSTATE_%s", names[state & 3],
                          names[now & 3]);
    }
    return std::string();
}

// Both lists leave out their starting point: kUp expects a pin in STOP and kDown one in RUN. Run
// one after the other they make six changes and end in STOP again.
const std::vector<KSSTATE> kUp = { KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN };
const std::vector<KSSTATE> kDown = { KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP };

// --- the cases ---------------------------------------------------------------

CaseOutcome Enumeration(Context& c)
{
    const char* name = "enumeration";
    HRESULT hr = S_OK;
    c.captureEnum.reset(new (std::nothrow) CKsEnumFilters(&hr));
    c.renderEnum.reset(new (std::nothrow) CKsEnumFilters(&hr));
    if (!c.captureEnum || !c.renderEnum)
        return Fail(name, "out of memory");
    // The finders pick the mixer's filters out of the enumerators' lists, whereas the two counts
    // below cover every filter listed, whatever the device. A PC with other audio hardware can
    // therefore show counts above zero and still be skipped.
    c.captureFilters = FindCaptureFilters(*c.captureEnum);
    c.renderFilters = FindRenderFilters(*c.renderEnum);
    const ULONG listedCapture = c.captureEnum->m_listFilters.GetCount();
    const ULONG listedRender = c.renderEnum->m_listFilters.GetCount();
    // One direction is enough to go on. If only capture filters turn up, this case passes and
    // Match then fails for the missing render side, which tells a half-visible mixer from an
    // absent one.
    if (c.captureFilters.empty() && c.renderFilters.empty()) {
        c.skipReason = Format("the mixer is not connected: no audio filter's path carries %s",
                              kHardwareIdFragment);
        return Skip(name, Format("%s (%lu capture and %lu render filters listed)",
                                 c.skipReason.c_str(), static_cast<unsigned long>(listedCapture),
                                 static_cast<unsigned long>(listedRender)));
    }
    return Pass(name, Format("%lu capture and %lu render filters listed, opened, their pins read",
                             static_cast<unsigned long>(listedCapture),
                             static_cast<unsigned long>(listedRender)));
}

CaseOutcome Match(Context& c)
{
    const char* name = "match";
    // Both directions are needed because the later cases take the front filter of each list, and
    // front() on an empty vector is undefined. Setting the skip reason keeps those cases from
    // running.
    if (c.captureFilters.empty() || c.renderFilters.empty()) {
        c.skipReason = "the mixer's filters were not both found";
        return Fail(name, Format("the mixer has %u capture and %u render filters: both are needed",
                                 static_cast<unsigned>(c.captureFilters.size()),
                                 static_cast<unsigned>(c.renderFilters.size())));
    }
    CKsAudCapFilter* capture = c.captureFilters.front();
    CKsAudRenFilter* render = c.renderFilters.front();
    // Pin direction is named from the filter's side: data flows out of a capture filter to the
    // client and into a render filter from it.
    if (capture->m_listOutSinkPins.IsEmpty())
        return Fail(name, "the capture filter has no pin a client reads (data flow out, sink)");
    if (render->m_listInSinkPins.IsEmpty())
        return Fail(name, "the render filter has no pin a client writes (data flow in, sink)");
    return Pass(name, Format("capture \"%s\", render \"%s\"", capture->m_szFriendlyName,
                             render->m_szFriendlyName));
}

// A pin's ranges must walk cleanly and hold the mixer's rate and containers.
std::string CheckRanges(CKsPin* pin, ULONG channels)
{
    // The raw block is checked before any entry is looked at, since each range's own size leads to
    // the next one and a bad size would spoil the walk.
    if (!KsAreDataRangesValid(pin->m_pksDataRanges))
        return "its data ranges do not walk cleanly";
    auto* audio = static_cast<CKsAudPin*>(pin);
    // One range must meet every condition by itself; two that each meet half do not count. For 2
    // channels, a range of up to 2 channels, 44100 to 96000 Hz and 16 to 32 bits passes, provided
    // 32 is at least kValidBitsPerSample. The same range fails for 14 channels.
    for (auto* entry = audio->m_listDataRanges.GetFirst(); entry; entry = entry->next) {
        const KSDATARANGE_AUDIO* r = entry->item;
        if (r->MaximumChannels >= channels && r->MinimumSampleFrequency <= kSampleRate &&
            r->MaximumSampleFrequency >= kSampleRate && r->MinimumBitsPerSample <= 32 &&
            r->MaximumBitsPerSample >= kValidBitsPerSample)
            return std::string();
    }
    return Format("no audio range offers %lu channels at 48000 Hz in 32-bit containers",
                  static_cast<unsigned long>(channels));
}

CaseOutcome Ranges(Context& c)
{
    const char* name = "ranges";
    CKsAudCapFilter* capture = c.captureFilters.front();
    CKsAudRenFilter* render = c.renderFilters.front();
    // The wide result never fails the case; it only selects the pass text. Stereo capture is the
    // minimum, so a stack offering 2 channels but not kMaxInputChannels still passes.
    const std::string wide = CheckRanges(capture->m_listOutSinkPins.GetFirst()->item, kMaxInputChannels);
    const std::string stereo = CheckRanges(capture->m_listOutSinkPins.GetFirst()->item, 2);
    if (!stereo.empty())
        return Fail(name, "capture pin: " + stereo);
    const std::string out = CheckRanges(render->m_listInSinkPins.GetFirst()->item, kMaxOutputChannels);
    if (!out.empty())
        return Fail(name, "render pin: " + out);
    return Pass(name, wide.empty() ? "capture 14 channels, render 2, at 48000 Hz"
                                   : "capture 2 channels only (not 14), render 2, at 48000 Hz");
}

CaseOutcome Open(Context& c)
{
    const char* name = "open";
    // The device chooses looped or standard streaming for each pin while opening, and m_fLooped
    // decides what later cases do with it: Grant and Position handle looped pins only, and
    // StopWithPending has a routine for either kind.
    c.bOpened = c.device.Open();
    if (!c.bOpened) {
        c.skipReason = "the pins did not open";
        return Fail(name, OpenFailureSummary(c.device.Failure()));
    }
    return Pass(name, Format("capture %d channels (%s), render %d channels (%s)",
                             c.device.InputChannels(),
                             c.device.CapturePin()->m_fLooped ? "looped" : "standard",
                             c.device.OutputChannels(),
                             c.device.RenderPin()->m_fLooped ? "looped" : "standard"));
}

CaseOutcome Grant(Context& c)
{
    const char* name = "grant";
    std::string detail;
    for (CKsAudPin* pin : OpenPins(c)) {
        if (!pin->m_fLooped)
            continue;
        // Two halves of kCaseFrames: with 8-byte frames, 2 * 256 * 8 = 4096 bytes.
        const ULONG asked = 2 * kCaseFrames * BlockAlign(pin);
        void* buffer = nullptr;
        ULONG granted = 0;
        const HRESULT hr = pin->AllocateBuffersWithNotification(asked, &buffer, &granted);
        // The stack may grant another size than was asked, so the test is only that each half can
        // hold at least one frame. Success without a buffer address counts as a failure too.
        if (FAILED(hr) || !buffer || granted < 2 * BlockAlign(pin))
            return Fail(name, Format("%s: %lu bytes asked: %s", PinLabel(c, pin),
                                     static_cast<unsigned long>(asked),
                                     FAILED(hr) ? ("refused, " + Hr(hr)).c_str()
                                                : "granted no usable buffer"));
        detail += Format("%s%s %lu bytes for %lu", detail.empty() ? "" : ", ", PinLabel(c, pin),
                         static_cast<unsigned long>(granted), static_cast<unsigned long>(asked));
    }
    // An empty detail means that no pin was looped, because a failed grant has already returned.
    // That is a skip, as standard streaming is a valid way to run.
    if (detail.empty())
        return Skip(name, "both pins stream standard requests: no looped buffer to grant");
    c.bGranted = true;
    return Pass(name, detail);
}

CaseOutcome StateChanges(Context& c)
{
    const char* name = "state changes";
    // The six changes run on one pin to the end before the other pin starts, so a problem can be
    // laid to a single pin.
    std::vector<KSSTATE> all = kUp;
    all.insert(all.end(), kDown.begin(), kDown.end());
    for (CKsAudPin* pin : OpenPins(c)) {
        const std::string problem = WalkStates(pin, all);
        if (!problem.empty()) {
            // The walk may have broken off as high as RUN, so the pin is told to stop before the
            // case ends. The result is not looked at, the case having failed already.
            pin->SetState(KSSTATE_STOP);
            c.skipReason = "the pins do not go through their states";
            return Fail(name, Format("%s: %s", PinLabel(c, pin), problem.c_str()));
        }
    }
    return Pass(name, "STOP, ACQUIRE, PAUSE, RUN and back, each read back, on both pins");
}

// Frames an offset moved within a buffer of `bytes` bytes (a grant need not
// hold whole frames), with the whole turns that the time since the last
// reading accounts for. An offset that has not changed has not moved: one
// that stands still must not pass for one that went round.
ULONGLONG Moved(ULONGLONG from, ULONGLONG to, ULONG bytes, ULONG blockAlign, double elapsedFrames)
{
    // Distance forward round the ring in bytes. Adding bytes first keeps the unsigned subtraction
    // from wrapping: in a 4096-byte buffer, from 3800 to 200 gives (200 + 4096 - 3800) % 4096 =
    // 496, or 62 frames of 8 bytes.
    const ULONGLONG within = (to + bytes - from % bytes) % bytes;
    if (within == 0)
        return 0;
    // The time says how far the offset should have gone; what exceeds the visible distance is
    // rounded to the nearest whole turn. With 496 bytes visible, 100 elapsed frames (800 bytes)
    // add no turn, while 600 frames (4800 bytes) give 1.55, floored to one turn: 4592 bytes, or
    // 574 frames.
    const double turns =
        std::floor((elapsedFrames * blockAlign - static_cast<double>(within)) / bytes + 0.5);
    // A negative turn count, which arises when the offset ran ahead of the clock, is taken as zero
    // so that it is not cast to a huge unsigned number.
    return (within + (turns > 0 ? static_cast<ULONGLONG>(turns) * bytes : 0)) / blockAlign;
}

CaseOutcome Position(Context& c)
{
    const char* name = "position";
    if (!c.bGranted)
        return Skip(name, "no looped buffer (standard streaming has no position to follow here)");
    std::string detail;
    for (CKsAudPin* pin : OpenPins(c)) {
        if (!pin->m_fLooped || !pin->m_cbRtBuffer)
            continue;
        const ULONG blockAlign = BlockAlign(pin);
        std::string problem = WalkStates(pin, kUp);
        LARGE_INTEGER frequency, start, last, now;
        QueryPerformanceFrequency(&frequency);
        // Converts clock ticks to frames: a counter of 10 MHz gives about 208.3 ticks per frame.
        const double ticksPerFrame = static_cast<double>(frequency.QuadPart) / kSampleRate;
        ULONGLONG play = 0, write = 0, lastPlay = 0, lastWrite = 0;
        ULONG readings = 0;
        QueryPerformanceCounter(&start);
        last = start;
        // Multiplied before dividing, so no precision is lost: 10,000,000 ticks per second give
        // 5,000,000 for 500 ms.
        const LONGLONG runTicks = frequency.QuadPart * kPositionRunMs / 1000;
        // If the walk up to RUN failed, problem is already set and the loop body never runs. The
        // loop moves now forward itself, right after each position read.
        for (now = start; problem.empty() && now.QuadPart - start.QuadPart < runTicks;) {
            KSAUDIO_POSITION position = {};
            const HRESULT hr = pin->GetPosition(&position);
            QueryPerformanceCounter(&now);
            if (FAILED(hr)) {
                problem = "position refused (" + Hr(hr) + ")";
                break;
            }
            // Offsets are in bytes from the start of the buffer, so the buffer size itself is
            // already out of range. Checking here keeps a wild value out of the running totals.
            if (position.PlayOffset >= pin->m_cbRtBuffer || position.WriteOffset >= pin->m_cbRtBuffer) {
                problem = Format("position %llu/%llu outside the buffer of %lu bytes",
                                 static_cast<unsigned long long>(position.PlayOffset),
                                 static_cast<unsigned long long>(position.WriteOffset),
                                 static_cast<unsigned long>(pin->m_cbRtBuffer));
                break;
            }
            const ULONGLONG p = position.PlayOffset, w = position.WriteOffset;
            // The first reading is only a base to measure from. Moving start to it leaves the
            // delay between entering RUN and the first answer out of the expected distance.
            if (readings++) {
                const double elapsed = static_cast<double>(now.QuadPart - last.QuadPart) / ticksPerFrame;
                play += Moved(lastPlay, p, pin->m_cbRtBuffer, blockAlign, elapsed);
                write += Moved(lastWrite, w, pin->m_cbRtBuffer, blockAlign, elapsed);
            } else {
                start = now;
            }
            lastPlay = p;
            lastWrite = w;
            last = now;
            Sleep(kPositionPollMs);
        }
        // The pin is brought down even after a problem, so that it is not left running. A problem
        // met while running takes precedence over one met on the way down.
        const std::string stop = WalkStates(pin, kDown);
        if (problem.empty())
            problem = stop;
        if (!problem.empty())
            return Fail(name, Format("%s: %s", PinLabel(c, pin), problem.c_str()));
        // Measured between the first and last readings, the same span the totals cover, not the
        // nominal 500 ms.
        const double expected = static_cast<double>(last.QuadPart - start.QuadPart) / ticksPerFrame;
        // Either offset may be the one that follows the device.
        const bool playOk = play >= expected * 0.5 && play <= expected * 1.5;
        // The margin is half to one and a half times the expected distance: for 24000 frames,
        // 12000 to 36000. It is meant to find an offset that stands still or runs at a wrong rate,
        // not to measure the clock. The pin fails only when neither offset fits.
        const bool writeOk = write >= expected * 0.5 && write <= expected * 1.5;
        if (!playOk && !writeOk)
            return Fail(name, Format("%s: in %.0f frames of time PlayOffset moved %llu and WriteOffset "
                                     "%llu frames",
                                     PinLabel(c, pin), expected, static_cast<unsigned long long>(play),
                                     static_cast<unsigned long long>(write)));
        detail += Format("%s%s follows %s (%llu frames in %.0f)", detail.empty() ? "" : "; ",
                         PinLabel(c, pin), playOk ? "PlayOffset" : "WriteOffset",
                         static_cast<unsigned long long>(playOk ? play : write), expected);
    }
    return Pass(name, detail);
}

// Standard requests queued in PAUSE must all end once the pin stops.
std::string StopStandardWithPending(CKsAudPin* pin, bool capture)
{
    const ULONG bytes = kCaseFrames * BlockAlign(pin);
    struct Request {
        KSSTREAM_HEADER header;
        OVERLAPPED overlapped;
    };
    // The headers, OVERLAPPED structures and data live on the heap rather than the stack because
    // they may have to outlive this function if the device does not finish with them.
    Request* requests = new (std::nothrow) Request[kPendingRequests];
    BYTE* memory = new (std::nothrow) BYTE[static_cast<size_t>(bytes) * kPendingRequests]();
    if (!requests || !memory) {
        // Deleting null is harmless, so this also covers the case where only one of the two
        // allocations failed.
        delete[] requests;
        delete[] memory;
        return "out of memory";
    }
    std::string problem = WalkStates(pin, { KSSTATE_ACQUIRE, KSSTATE_PAUSE });
    ULONG queued = 0;
    for (ULONG i = 0; i < kPendingRequests && problem.empty(); ++i) {
        Request& r = requests[i];
        std::memset(&r, 0, sizeof(r));
        r.header.Size = sizeof(KSSTREAM_HEADER);
        r.header.PresentationTime.Numerator = 1;
        r.header.PresentationTime.Denominator = 1;
        r.header.FrameExtent = bytes;
        // A capture request starts out empty and offers its whole extent to be filled, while a
        // render request comes full, here with the zeros the buffer was created with.
        r.header.DataUsed = capture ? 0 : bytes;
        r.header.Data = memory + static_cast<size_t>(i) * bytes;
        // Manual reset, so an ended request stays signalled until it is counted below, however
        // early it ended.
        r.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!r.overlapped.hEvent) {
            problem = "no event";
            break;
        }
        const HRESULT hr = capture ? pin->ReadData(&r.header, &r.overlapped)
                                   : pin->WriteData(&r.header, &r.overlapped);
        // A refused request is not counted in queued, so its event is closed here; the waiting and
        // closing below go only as far as queued.
        if (FAILED(hr)) {
            CloseHandle(r.overlapped.hEvent);
            r.overlapped.hEvent = nullptr;
            problem = "a request was refused (" + Hr(hr) + ")";
            break;
        }
        ++queued;
    }
    // The stop is made even when queuing broke off, because the requests accepted before that must
    // still be ended before their memory can be freed.
    const std::string stop = WalkStates(pin, { KSSTATE_ACQUIRE, KSSTATE_STOP });
    if (problem.empty())
        problem = stop;
    ULONG ended = 0;
    // Each request has its own full wait, so with four stuck requests the loop takes up to 12
    // seconds.
    for (ULONG i = 0; i < queued; ++i)
        if (WaitForSingleObject(requests[i].overlapped.hEvent, kEndWaitMs) == WAIT_OBJECT_0)
            ++ended;
    // Freed only when every queued request has ended; until then the device could still write to
    // the headers, events or data. With nothing queued, 0 == 0 holds and the memory is freed as
    // well.
    if (ended == queued) {
        for (ULONG i = 0; i < queued; ++i)
            CloseHandle(requests[i].overlapped.hEvent);
        delete[] requests;
        delete[] memory;
    } else if (problem.empty()) {
        // The requests still belong to the device: their memory is left to it.
        problem = Format("%lu of %lu requests did not end within %lu ms of the stop",
                         static_cast<unsigned long>(queued - ended), static_cast<unsigned long>(queued),
                         static_cast<unsigned long>(kEndWaitMs));
    }
    return problem;
}

// A looped pin stopped while its notification is registered must stop
// notifying.
std::string StopLoopedWhileNotifying(CKsAudPin* pin)
{
    std::string problem = WalkStates(pin, kUp);
    if (problem.empty())
        Sleep(50);
    const std::string stop = WalkStates(pin, kDown);
    if (problem.empty())
        problem = stop;
    if (!problem.empty())
        return problem;
    // One notification may already be on its way when the stop is made.
    Sleep(50);
    // Clears whatever was signalled during the run and the 50 ms of grace, so that only a
    // notification arriving from here on can satisfy the wait. Without the reset, an old signal
    // could be taken for a new one.
    ResetEvent(pin->m_hNotificationEvent);
    if (WaitForSingleObject(pin->m_hNotificationEvent, kQuietAfterStopMs) == WAIT_OBJECT_0)
        return "the device still notifies after KSSTATE_STOP";
    return std::string();
}

CaseOutcome StopWithPending(Context& c)
{
    const char* name = "stop with requests pending";
    std::string detail;
    // Each pin is tested by its own way of streaming, so a device with one looped and one standard
    // pin goes through both routines. A looped pin without a notification event has nothing to
    // test and is passed over.
    for (CKsAudPin* pin : OpenPins(c)) {
        const bool capture = pin == c.device.CapturePin();
        std::string problem;
        if (!pin->m_fLooped)
            problem = StopStandardWithPending(pin, capture);
        else if (pin->m_hNotificationEvent)
            problem = StopLoopedWhileNotifying(pin);
        else
            continue;
        if (!problem.empty())
            return Fail(name, Format("%s: %s", PinLabel(c, pin), problem.c_str()));
        detail += Format("%s%s %s", detail.empty() ? "" : ", ", PinLabel(c, pin),
                         pin->m_fLooped ? "stopped notifying" : "ended its 4 queued requests");
    }
    if (detail.empty())
        return Skip(name, "no pin with requests or notifications to stop");
    return Pass(name, detail);
}

CaseOutcome SecondOpen(Context& c)
{
    const char* name = "second open while one is held";
    // A separate device object makes the second attempt, while the one in the context stays open
    // throughout.
    CMixerDevice second(kSampleRate);
    const bool opened = second.Open();
    const OpenFailure failure = second.Failure();
    KSPIN_CINSTANCES instances = {};
    CKsAudPin* capture = c.device.CapturePin();
    // Asked before second.Close(), so that the count still includes any instance the second open
    // holds. The query goes through the first device's capture filter and does not depend on the
    // second open having worked.
    const HRESULT hr = capture->m_pFilter->GetPinPropertySimple(
        capture->GetId(), KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, &instances, sizeof(instances));
    second.Close();
    // The second open and close must not disturb the pins already held, whichever way the attempt
    // went, so this is checked before the answer itself is judged.
    if (!c.device.PinsAnswer())
        return Fail(name, "the first open's pins stopped answering after the second open");
    if (opened) {
        // The instance counts must agree with what happened: two opens at once contradict a
        // possible count of 1. A failed query leaves this comparison out.
        if (SUCCEEDED(hr) && instances.PossibleCount < 2)
            return Fail(name, Format("a second open worked, yet KSPROPERTY_PIN_CINSTANCES says %lu "
                                     "possible",
                                     static_cast<unsigned long>(instances.PossibleCount)));
        return Pass(name, Format("the stack allows %lu instances: a second open worked",
                                 static_cast<unsigned long>(instances.PossibleCount)));
    }
    if (!IsHeldFailure(failure))
        return Fail(name, Format("refused, but not as a pin in use: %s", OpenFailureSummary(failure)));
    // A refusal as in use should mean that no instance is left: 1 of 1 taken agrees, 1 of 2 does
    // not.
    if (SUCCEEDED(hr) && instances.CurrentCount < instances.PossibleCount)
        return Fail(name, Format("refused as in use, yet KSPROPERTY_PIN_CINSTANCES says %lu of %lu "
                                 "taken",
                                 static_cast<unsigned long>(instances.CurrentCount),
                                 static_cast<unsigned long>(instances.PossibleCount)));
    return Pass(name, Format("refused as in use; KSPROPERTY_PIN_CINSTANCES %lu of %lu taken",
                             static_cast<unsigned long>(instances.CurrentCount),
                             static_cast<unsigned long>(instances.PossibleCount)));
}

// One row of the table; each case gets the shared context and may change it for those after it.
struct CaseEntry {
    const char* name;
    CaseOutcome (*run)(Context&);
};

// The order matters: Ranges reads the filters Match has checked, Grant needs the opened pins,
// Position needs the granted buffers, and SecondOpen needs the first device still open. A new case
// belongs after whatever it uses.
const CaseEntry kCases[] = {
    { "enumeration", Enumeration },
    { "match", Match },
    { "ranges", Ranges },
    { "open", Open },
    { "grant", Grant },
    { "state changes", StateChanges },
    { "position", Position },
    { "stop with requests pending", StopWithPending },
    { "second open while one is held", SecondOpen },
};

void PrintOutcome(FILE* out, const CaseOutcome& o)
{
    // The longest name in the table has 29 characters, so the 30-wide column keeps the results
    // aligned.
    std::fprintf(out, "  %-30s %-8s %s\n", o.name, CaseResultName(o.result), o.detail.c_str());
}

} // namespace

const char* CaseResultName(CaseResult result)
{
    return result == CaseResult::Passed ? "passed" : result == CaseResult::Failed ? "FAILED" : "skipped";
}

std::vector<CaseOutcome> RunConformance(FILE* out)
{
    std::vector<CaseOutcome> outcomes;
    Context c;
    for (const CaseEntry& entry : kCases) {
        // The reason is tested afresh for every entry, so a case that sets it still reports its
        // own outcome and only those after it are skipped.
        CaseOutcome outcome = c.skipReason.empty() ? entry.run(c) : Skip(entry.name, c.skipReason);
        // The table's name replaces the one the case filled in, so both printouts agree. It is a
        // string literal and stays valid in the returned outcomes.
        outcome.name = entry.name;
        PrintOutcome(out, outcome);
        outcomes.push_back(outcome);
    }
    // The pins stay open through the last case and are closed before the summary is printed.
    c.device.Close();

    int counts[3] = {};
    std::fprintf(out, "\nResults\n");
    for (const CaseOutcome& o : outcomes) {
        // Indexed by the enumeration's value: Passed 0, Failed 1, Skipped 2. Reordering CaseResult
        // would mix up the totals below.
        ++counts[static_cast<int>(o.result)];
        std::fprintf(out, "  %-30s %s\n", o.name, CaseResultName(o.result));
    }
    std::fprintf(out, "%d passed, %d failed, %d skipped\n", counts[0], counts[1], counts[2]);
    return outcomes;
}
