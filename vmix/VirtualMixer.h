// The virtual mixer: a simulated kernel-streaming stack and device-setup
// interface behind IKsPlatform, standing in for the USB audio class driver
// and the Kelvane Pro in tests and in the demo.
//
// A topology is plain data (device interfaces, filters, pin factories, data
// ranges, nodes); the mixer answers SetupAPI enumeration, filter opens,
// property requests, pin creation, state changes, resets and stream requests
// for it. Streams run in real time on a device thread of the mixer at 48000
// frames a second, paced by the performance counter.
//
// Tests reach the mixer through IVirtualMixer:
//   - INTERNAL test programs (linking the vmix objects) call VirtualMixer();
//   - programs that load the vmix build of the driver DLL call its exported
//     function KelvaneVirtualMixer (type PFN_KELVANE_VIRTUAL_MIXER).
// A separate host process (the demo) configures the mixer through the
// environment variable KELVANE_VMIX, read once when the mixer is first used:
// a comma-separated list of key=value pairs.
// The stack the mixer sits on (see StackRules):
//   stack=wavert|standard     a named profile, applied before every other key
//                             of the list wherever it stands: wavert (the
//                             default) is the USB Audio 2.0 class driver's
//                             WaveRT stack as documented, every rule below at
//                             its default; standard is the kinder stack of an
//                             older packet-streaming class driver (exact
//                             grants, the hardware latency answered at any
//                             time, pins of unlimited instances, stream
//                             requests held in KSSTATE_STOP, no OptionsFlags
//                             written, ranges packed, no REALTIME alias, a
//                             render pin that lists standard streaming first)
//   grant=exact|up|down|128|less  how a looped buffer request is granted
//                             (see BufferGrant; default 128)
//   instances=N               possible instances of each of the mixer's pins (1)
//   held=none|capture|render|both  the audio engine holds that pin: opening
//                             it fails with ERROR_BAD_COMMAND, and
//                             KSPROPERTY_PIN_CINSTANCES counts it taken
//   validbits=24|32           the valid bits the mixer's ranges state (24)
//   rangeattributes=on        every range of the mixer's pins carries an
//                             attribute list (KSDATARANGE_ATTRIBUTES)
//   hwlatency=on|off          KSPROPERTY_RTAUDIO_HWLATENCY answered at any time,
//                             or refused; by default it is answered once the
//                             pin's looped buffer is allocated
// The device:
//   capture=looped|standard   the one interface the capture pin lists
//   render=looped|standard    the render pin lists looped streaming only
//                             (the WaveRT stack's), or standard streaming
//                             first and then looped (the standard stack's)
//   channels=N                capture pin's maximum channel count
//   loopback=FRAMES           feed render output back into capture channels
//                             0.. after FRAMES frames of delay
//   jitter=MS                 complete stream requests up to MS ms late
// The stream model:
//   step=FRAMES               positions and looped buffers move in steps of
//                             one USB service interval (48; 1: frame by frame)
//   fifo=FRAMES               the render pin fetches this far ahead of what it
//                             plays (96), reported in WriteOffset and FifoSize
//   capturepos=documented|lagging|still  a capture pin's position: PlayOffset
//                             the last byte captured (WriteOffset the same), or
//                             the write point in WriteOffset with PlayOffset a
//                             step behind, or standing still
// The standard stack moves frame by frame with no render FIFO.
// A pin that answers KSPROPERTY_RTAUDIO_HWLATENCY answers its descriptor's
// figures (a looped render pin's FIFO: its read-ahead), and the loopback is
// delayed by what the two pins answer.
// Timed faults, each AT:FRAMES[:EVERY] in device frames (48000 a second)
// counted from the moment the first pin of a run starts running; EVERY
// repeats the fault that often (0 or absent: once). A key may be given
// more than once, and several faults may be armed together:
//   hold=AT:FRAMES[:EVERY]    the first request on a running pin at or after
//                             AT (made by the driver's stream thread) is held
//                             in the device for FRAMES before it is served:
//                             the stream thread is stopped in its tracks
//   stall=AT:FRAMES[:EVERY]   the device thread is late: it does nothing for
//                             FRAMES, then catches up at once, so that every
//                             completion of that time arrives in one burst
//   stop=AT:FRAMES[:EVERY]    the device stops delivering: nothing completes
//                             and nothing is notified for FRAMES, and that
//                             time is lost when it resumes (FRAMES 0: it
//                             never resumes)
//   unplug=AT:FRAMES[:EVERY]  the device is unplugged at AT and plugged in
//                             again after FRAMES (0: it stays unplugged)
//   latereply=AT:FRAMES[:EVERY]  the first position request on a running pin
//                             at or after AT is answered at once, and its
//                             caller is then held FRAMES before the answer
//                             returns: a thread preempted between the
//                             device's answer and its use of it
// Mixers that come and go, and requests that never end (see ComeAndGo; all
// off by default, each spent once it has happened):
//   unplugafter=N             unplugged once N more property requests have
//                             been answered (in the middle of a device search)
//   unplugonstop=on           unplugged at the first request that ends a run
//                             (KSRESET_BEGIN, or a state change out of
//                             KSSTATE_RUN), which then fails
//   holdstop=on               the first state change out of KSSTATE_RUN pends
//                             and never completes by itself; so does every
//                             later state change or reset of that pin
//   holdreset=on              the same from the first KSRESET_BEGIN
// e.g. KELVANE_VMIX=capture=standard,loopback=0,hold=96000:1280:240000
// holds the stream thread 26.7 ms two seconds into the run and every five
// seconds after that.
//   fuzz=SEED                 mutate replies to property requests on filter
//                             handles at random (see ReplyFuzz), seeded
//   fuzzrate=PERCENT          of those requests, how many are mutated (20)
// Unknown keys and malformed values are ignored.
//
// The mixer is process-wide and thread-safe. The default topology is the
// mixer as the driver expects to find it (see DefaultTopology()).
#pragma once

#include "ks/KsDefs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vmix {

constexpr ULONG kSampleRate = 48000;
constexpr ULONG kAnyPin = 0xFFFFFFFF;
constexpr ULONG kAnyId = 0xFFFFFFFF;
constexpr int kAnyFilter = -1;

// True for the values the mixer hands out as handles (filters, pins, device
// sets, registry keys, the ksuser module); every other value is passed on
// to the system.
bool IsMixerHandle(const void* value);

// The deterministic capture signal: the 32-bit sample that the device
// delivers for `channel` (0-based) at `frame`, the count of frames the pin
// has produced since it first ran (frames that found no read request queued
// are counted too, so a gap shows as a jump). The channel number + 1 sits in
// the top byte, the low 16 bits of the frame count below it, and the lowest
// byte is 0 as in every 24-bit sample in a 32-bit container. Every value is
// exactly representable as a float.
inline int32_t CaptureSample(ULONG channel, uint32_t frame)
{
    return static_cast<int32_t>((((channel + 1u) & 0x7Fu) << 24) | ((frame & 0xFFFFu) << 8));
}

// Reads back the parts of a capture sample.
inline ULONG CaptureSampleChannel(int32_t sample)
{
    return ((static_cast<uint32_t>(sample) >> 24) & 0x7Fu) - 1u;
}
inline uint32_t CaptureSampleFrame(int32_t sample)
{
    return (static_cast<uint32_t>(sample) >> 8) & 0xFFFFu;
}

// One KSDATARANGE_AUDIO as the pin lists it.
struct DataRange {
    GUID majorFormat = KSDATAFORMAT_TYPE_AUDIO;
    GUID subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    GUID specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ULONG maximumChannels = 2;
    ULONG minimumBitsPerSample = 24;
    ULONG maximumBitsPerSample = 24;
    ULONG minimumSampleFrequency = kSampleRate;
    ULONG maximumSampleFrequency = kSampleRate;
    // The FormatSize the range reports, and the bytes it occupies in the
    // reply (the first of them from the KSDATARANGE_AUDIO record, any more
    // zero). Both 64 make a plain KSDATARANGE. A FormatSize other than the
    // bytes makes a malformed descriptor (0, smaller than a range, or
    // running past the end of the reply).
    ULONG formatSize = sizeof(KSDATARANGE_AUDIO);
    ULONG bytes = sizeof(KSDATARANGE_AUDIO);
    // Flagged KSDATARANGE_ATTRIBUTES and followed by an attribute list (the
    // signal processing mode the pin offers), as a WaveRT miniport lists it.
    bool attributes = false;
};

inline KSIDENTIFIER StandardMedium()
{
    KSIDENTIFIER medium = {};
    medium.Set = KSMEDIUMSETID_Standard;
    medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    return medium;
}

// One pin factory.
struct PinFactory {
    KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_SINK;
    KSPIN_DATAFLOW dataFlow = KSPIN_DATAFLOW_OUT;
    // Standard interface ids (KSINTERFACE_STANDARD_STREAMING,
    // KSINTERFACE_STANDARD_LOOPED_STREAMING) in the order listed; every one
    // is listed in KSINTERFACESETID_Standard.
    std::vector<ULONG> interfaces = {KSINTERFACE_STANDARD_STREAMING};
    // Mediums, as listed (the standard any-instance medium by default).
    std::vector<KSIDENTIFIER> mediums = {StandardMedium()};
    std::vector<DataRange> dataRanges;
    ULONG possibleInstances = 1;  // pins that may be open at once
    ULONG globalPossibleInstances = 1;
    // The audio engine holds the pin (a program plays or records through
    // the device in shared mode): every open fails with ERROR_BAD_COMMAND,
    // and KSPROPERTY_PIN_CINSTANCES counts every instance taken.
    bool heldByEngine = false;
    GUID category = GUID_NULL;
    std::wstring name;
    // KSPROPERTY_AUDIO_CHANNEL_CONFIG answer when the pin was not created
    // with an extensible format carrying a mask.
    LONG channelConfig = KSAUDIO_SPEAKER_STEREO;
    // What KSPROPERTY_RTAUDIO_HWLATENCY answers when the mixer offers it.
    KSRTAUDIO_HWLATENCY hwLatency = {0, 0, 0};
};

struct Node {
    GUID type = GUID_NULL;
};

struct Filter {
    std::vector<PinFactory> pins;
    std::vector<Node> nodes;
    // The pin-factory count KSPROPERTY_PIN_CTYPES answers when not 0 (a
    // broken descriptor: factories past `pins` answer nothing).
    ULONG reportedPins = 0;
};

// A category the interface is registered in, with the alias's flags
// (SPINT_ACTIVE, SPINT_DEFAULT, SPINT_REMOVED, or 0).
struct Registration {
    GUID category = GUID_NULL;
    DWORD flags = SPINT_ACTIVE;
};

// One device interface: what SetupAPI lists and CreateFileA opens.
struct DeviceInterface {
    std::string devicePath;  // matched case-insensitively by CreateFileA
    std::vector<Registration> registrations;
    bool hasFriendlyName = true;
    std::string friendlyName;
    Filter filter;
};

struct Topology {
    std::vector<DeviceInterface> interfaces;  // in the order SetupAPI lists them
};

// Indices of the default topology's interfaces and pins.
enum : int {
    kMixerCapture = 0,  // "...usb#vid_XXXX&pid_0011..." capture filter
    kMixerRender = 1,   // the mixer's render filter
    kOtherCapture = 2,  // another USB audio device (pid 0022): must not match
    kOtherRender = 3,
};
enum : ULONG {
    kCaptureSinkPin = 0,  // data flow out, sink: what the driver reads
    kCaptureBridgePin = 1,
    kRenderSinkPin = 0,  // data flow in, sink: what the driver writes
    kRenderBridgePin = 1,
};

// The data range the mixer's pins list: PCM, 24 valid bits, 48000 Hz.
DataRange MixerRange(ULONG maximumChannels);
// A capture sink pin (data flow out) and a render sink pin (data flow in)
// listing `interfaces` in that order, and a bridge pin.
PinFactory CaptureSinkPin(ULONG maximumChannels, std::vector<ULONG> interfaces);
PinFactory RenderSinkPin(ULONG maximumChannels, std::vector<ULONG> interfaces);
PinFactory BridgePin(KSPIN_DATAFLOW dataFlow);
// The mixer as the WaveRT stack lists it (capture pin: 14 channels, render
// pin: 2 channels, each with the looped interface only; each interface under KSCATEGORY_AUDIO, its CAPTURE or RENDER alias and
// KSCATEGORY_REALTIME), beside a USB audio device of another product id.
Topology DefaultTopology();
// The hardware-ID fragment of the mixer and of the other device.
std::string MixerHardwareId();  // "usb#vid_XXXX&pid_0011"
std::string OtherHardwareId();  // "usb#vid_XXXX&pid_0022"

// How pin creation judges a connect block.
enum class CreateRule {
    MatchRanges,       // interface, medium, pin id and format against the ranges
    OnlyChannelMask,   // as MatchRanges, and an extensible format must carry `channelMask`
    RefuseExtensible,  // as MatchRanges, and WAVE_FORMAT_EXTENSIBLE is refused
    RefuseAll,         // ERROR_NO_MATCH for every attempt
    FailWith,          // return `result` (positive Win32 error or negative HRESULT)
};
struct CreatePolicy {
    CreateRule rule = CreateRule::MatchRanges;
    DWORD channelMask = 0;
    DWORD result = 0;
};

// How the WaveRT buffer request is granted. The documented stack reports
// the size it allocated in ActualBufferSize, which may be more or less than
// asked: it rounds the request to its hardware's alignment. The default of
// the WaveRT profile (grant=128) is the alignment WASAPI documents for
// exclusive-mode buffers of such devices: whole frames that fill a multiple
// of 128 bytes. It grants more than asked wherever a request is not such a
// size (many frames of 14 channels at odd buffer sizes), so a driver that
// cuts its blocks from the request rather than from the grant is caught,
// and the grant never splits a frame.
enum class BufferGrant {
    Exact,        // the requested size (grant=exact)
    RoundUp,      // rounded up to a multiple of `granule` bytes (grant=up: 4096, whole pages)
    AddBytes,     // requested + `granule` bytes (e.g. not a whole number of frames)
    RefuseBelow,  // refused (ERROR_INVALID_PARAMETER) below `granule` bytes, else exact
    Refuse,       // always refused (ERROR_NOT_SUPPORTED)
    RoundDown,    // rounded down to a multiple of `granule` bytes, at least one
                  // (grant=down: 4096, whole pages)
    AlignedFrames,  // rounded up to whole frames that fill a multiple of
                    // `granule` bytes (grant=128: 128)
    Less,         // three quarters of the request in whole frames, at least one
                  // frame (grant=less)
};
struct BufferPolicy {
    BufferGrant grant = BufferGrant::Exact;
    ULONG granule = 0;
};

// What happens to a property request that a rule matches.
enum class PropertyAction {
    Fail,           // fails with `error`
    Pend,           // pends (ERROR_IO_PENDING); after `delayMs` another thread writes
                    // the reply and signals the OVERLAPPED event; with a
                    // `pendError` it is not carried out and completes with
                    // that failure (a request of a device that is unplugged
                    // meanwhile completes with ERROR_DEVICE_NOT_CONNECTED)
    CountOverSize,  // multiple-item reply whose Count does not fit its Size
    ShortReply,     // reply of `error` bytes (fewer than the 8-byte header)
};
struct PropertyRule {
    GUID set = GUID_NULL;    // GUID_NULL: any set
    ULONG id = kAnyId;       // kAnyId: any id
    int interfaceIndex = kAnyFilter;  // the filter (or its pins) the rule applies to
    ULONG pinId = kAnyPin;   // KSP_PIN requests of this pin id, or requests on pins of this factory
    PropertyAction action = PropertyAction::Fail;
    DWORD error = ERROR_GEN_FAILURE;  // Fail: the error; ShortReply: the bytes
    ULONG delayMs = 0;                // Pend: time until completion
    DWORD pendError = 0;              // Pend: the completion's error (0: success)
};

// When KSPROPERTY_RTAUDIO_HWLATENCY is answered.
enum class HwLatencyAnswer {
    Refused,      // never (hwlatency=off)
    AfterBuffer,  // once the pin's looped buffer is allocated (the WaveRT stack)
    AnyTime,      // whenever asked (hwlatency=on, the standard stack)
};

// The rules of the stack as a whole (as opposed to the device's topology),
// set by the stack= profile and the keys after it.
struct StackRules {
    HwLatencyAnswer hwLatency = HwLatencyAnswer::AfterBuffer;
    // Stream requests sent while the pin is in KSSTATE_STOP complete at
    // once with DataUsed 0, as the documented stack completes them (else
    // they are held until the pin runs).
    bool stopCompletesRequests = true;
    // Completed stream headers get OptionsFlags TIMEVALID | DURATIONVALID
    // with the presentation time and duration of their data; a header sent
    // again with those flags still set completes at once with no data, as
    // one host library met.
    bool writesOptionsFlags = true;
    // Data ranges (and attribute lists) in KSMULTIPLE_ITEM replies begin on
    // 8-byte boundaries (else they follow each other at their FormatSize).
    bool alignedRanges = true;
};

// How a running pin moves, as a USB Audio 2.0 device under the class
// driver's WaveRT stack moves (the defaults), or frame by frame as a kinder
// stack reports it (step 1, no FIFO).
enum class CapturePosition {
    Documented,  // PlayOffset: the last byte captured; WriteOffset: the same
                 // point, the end of the part the client may read
    Lagging,     // WriteOffset: the hardware's write point; PlayOffset a step behind
    Still,       // WriteOffset: the hardware's write point; PlayOffset stands still
};
struct StreamModel {
    // Frames per USB service interval: the device moves its buffers and its
    // position in steps of it, so an answer may be up to a step old.
    ULONG stepFrames = 48;
    // Render read-ahead: the frames the device has fetched beyond its play
    // position (WriteOffset reports the fetch point, and the pin's FifoSize
    // says as much). Frames written behind the fetch point are not played.
    ULONG fifoFrames = 96;
    CapturePosition capturePosition = CapturePosition::Documented;
};

// Streaming faults.
struct StreamFaults {
    bool stopDelivering = false;  // the device clock stops: nothing completes, no notification
    ULONG lateMs = 0;             // every completion this much late (no drift)
    ULONG jitterMs = 0;           // and up to this much later again, pseudo-random
};

// A fault armed for a moment of a run (see KELVANE_VMIX above).
enum class TimedFaultKind { Hold, Stall, Stop, Unplug, LateReply };
struct TimedFault {
    TimedFaultKind kind = TimedFaultKind::Hold;
    ULONG atFrame = 0;   // device frames after the run's first pin started running
    ULONG frames = 0;    // how long it lasts
    ULONG everyFrames = 0;  // repeat period; 0: once
};

// Mixers that come and go, and a device whose stop or reset never ends.
// Each fault happens once and is then spent; Reset clears them.
struct ComeAndGo {
    // Unplug after this many more property requests have been answered
    // (0: off), so that a device search meets the unplug half way.
    ULONG unplugAfterProperties = 0;
    // Unplug at the first request that ends a run: a KSRESET_BEGIN or a
    // state change of a running pin out of KSSTATE_RUN. That request fails
    // with ERROR_DEVICE_NOT_CONNECTED, as every later one.
    bool unplugOnStop = false;
    // The first state change of a running pin out of KSSTATE_RUN (holdStop)
    // or the first KSRESET_BEGIN (holdReset) pends (ERROR_IO_PENDING) and is
    // never completed by the device; the pin is wedged from then on: every
    // later state change or reset on it pends as well. The mixer keeps
    // these requests (through unplug and handle close) until
    // FinishHeldRequests.
    bool holdStop = false;
    bool holdReset = false;
};

// Kinds of request counted by RequestCount.
enum class Request { Property, Read, Write, ResetBegin, ResetEnd, Other };

struct Counters {
    ULONG openFilters = 0;        // filter handles open now
    ULONG openPins = 0;           // pin handles open now
    ULONG openDevInfoSets = 0;    // SetupAPI sets not destroyed
    ULONG openRegKeys = 0;        // interface keys not closed
    ULONG outstandingRequests = 0;  // stream requests queued and not completed
    ULONG registeredEvents = 0;   // WaveRT notification events registered now
    ULONG runningPins = 0;
    ULONG filtersOpened = 0;      // since Reset
    ULONG pinsCreated = 0;
    ULONG createAttempts = 0;     // KsCreatePin and KsCreatePin2 calls
    ULONG createPin2Calls = 0;    // of those, through KsCreatePin2
    ULONG propertyRequests = 0;
    ULONG reads = 0;
    ULONG writes = 0;
    ULONG resets = 0;             // KSRESET_BEGIN
    ULONG stateChanges = 0;       // accepted KSPROPERTY_CONNECTION_STATE sets
    ULONG buffersGranted = 0;
    ULONG notifications = 0;      // looped-buffer half notifications signalled
    ULONG completedRequests = 0;  // stream requests completed (any way)
    ULONG cancelledRequests = 0;  // of those, completed by reset, close or unplug
    ULONG requeuedWhileQueued = 0;  // stream requests whose header or OVERLAPPED was still queued
    ULONG completedInStop = 0;    // stream requests completed at once, empty, in KSSTATE_STOP
    ULONG completedStale = 0;     // and for a header sent again with the time flags set
    ULONG capturedFrames = 0;     // frames written into read requests or looped buffers
    ULONG droppedFrames = 0;      // capture frames that found no read request
    ULONG renderedFrames = 0;     // frames taken from write requests or looped buffers
    ULONG starvedFrames = 0;      // render frames that found no write request
    ULONG holds = 0;              // requests held by a hold fault, since Reset
    ULONG stalls = 0;             // device stalls, stops and unplugs begun by timed faults
    bool deviceThreadRunning = false;
};

struct StateChange {
    int interfaceIndex;
    ULONG pinId;
    KSSTATE state;
};

struct ConnectAttempt {
    std::vector<BYTE> block;  // KSPIN_CONNECT + KSDATAFORMAT + format, as sent
    DWORD result;             // what the creation returned
};

// An open pin, as the device sees it.
struct PinStatus {
    HANDLE handle;
    int interfaceIndex;
    ULONG pinId;
    ULONG interfaceId;     // the interface it was opened with
    KSSTATE state;
    WAVEFORMATEXTENSIBLE format;  // WAVEFORMATEX part only when not extensible
    ULONG queuedRequests;
    PVOID buffer;          // WaveRT buffer, null when none granted
    ULONG bufferSize;
    ULONG bufferRequests;  // WaveRT buffer requests seen (granted or not)
    ULONG lastRequestedBufferSize;
    bool eventRegistered;
    uint32_t frames;       // frames produced or consumed since it first ran
};

// Reply fuzzing: property requests on filter handles (what the driver's
// device search and pin discovery send) are answered with replies mutated
// at random: sizes that lie, truncation, extra bytes, multiple-item Size and
// Count, data ranges with wrong FormatSize or contradicting fields, values
// such as pin counts replaced by edge values up to 0xFFFFFFFF, random
// failures. Each request is numbered from 0 when fuzzing is set; whether and
// how request n is mutated depends only on the seed and n, so the same
// seed over the same requests gives the same replies.
//
// While fuzzing is on (percent 0 included), the buffer the caller allocates
// for a variable-size reply after its size query ends where committed
// memory ends, followed by an inaccessible page: a read past the reply
// faults at once (IsGuardPage tells such a fault).
struct ReplyFuzz {
    bool enable = false;
    uint32_t seed = 0;
    ULONG percent = 20;          // requests mutated, of 100
    std::vector<ULONG> only;     // when not empty: mutate only these request numbers
};

enum class Mutation : ULONG {
    LieSize,       // a size query answers another size
    Truncate,      // the reply loses its tail
    ExtraBytes,    // bytes follow the reply
    ItemSize,      // KSMULTIPLE_ITEM.Size replaced
    ItemCount,     // KSMULTIPLE_ITEM.Count replaced
    RangeSize,     // a data range's FormatSize replaced
    RangeFields,   // a data range's channels, bits, rates or GUIDs replaced
    ExtraRange,    // a contradicting copy of a data range added
    Value,         // a 32-bit word of the reply replaced (pin counts, flows, masks)
    RandomBytes,   // a few bytes flipped
    Fail,          // the request fails
    Count
};

struct MutationRecord {
    ULONG request;   // the request's number
    Mutation kind;
    GUID set;
    ULONG id;
    ULONG value;     // the edge value or size used, where there is one
};

} // namespace vmix

class IVirtualMixer {
public:
    // Back to the default topology and policies, no faults, no loopback,
    // counters and logs cleared. Open handles stay valid.
    virtual void Reset() = 0;
    // The default topology (policies and counters unchanged).
    virtual void UseDefaultMixer() = 0;
    virtual void SetTopology(const vmix::Topology& topology) = 0;
    virtual vmix::Topology GetTopology() = 0;
    // Applies a configuration in the form of KELVANE_VMIX ("capture=standard,
    // loopback=480"); keys it does not know are ignored.
    virtual void Configure(const char* text) = 0;

    virtual void SetCreatePolicy(const vmix::CreatePolicy& policy) = 0;
    virtual void SetBufferPolicy(const vmix::BufferPolicy& policy) = 0;
    // Rules are tried in the order added; the first match applies.
    virtual void AddPropertyRule(const vmix::PropertyRule& rule) = 0;
    virtual void ClearPropertyRules() = 0;
    // Which ksuser.dll entry points exist (both by default; a missing
    // library when neither).
    virtual void SetKsUser(bool hasCreatePin2, bool hasCreatePin) = 0;

    virtual void SetStreamFaults(const vmix::StreamFaults& faults) = 0;
    // The stream model of the runs to come (Reset: the defaults).
    virtual void SetStreamModel(const vmix::StreamModel& model) = 0;
    virtual vmix::StreamModel GetStreamModel() = 0;
    // Unplugs the device: queued stream requests complete with nothing,
    // every handle the mixer gave fails further requests with
    // ERROR_DEVICE_NOT_CONNECTED, and interfaces are no longer listed.
    virtual void Unplug() = 0;
    virtual void Replug() = 0;
    // Feeds render channel c back into capture channel c, `delayFrames`
    // frames after it was played. 0 frames with `enable` false turns it off.
    virtual void SetLoopback(bool enable, ULONG delayFrames) = 0;
    // Keeps the first `frames` frames that render pins play (default 96000),
    // or the last `frames` when `ring` is set.
    virtual void SetRenderRecord(ULONG frames, bool ring) = 0;
    // The kept render frames, interleaved, with the channel count used.
    virtual std::vector<int32_t> RenderedSamples(ULONG* channels) = 0;

    virtual vmix::Counters GetCounters() = 0;
    virtual ULONG RequestCount(vmix::Request kind) = 0;
    // Property requests of one set and id (kAnyId for any id).
    virtual ULONG PropertyCount(const GUID& set, ULONG id) = 0;
    virtual std::vector<vmix::StateChange> StateChanges() = 0;
    virtual std::vector<vmix::ConnectAttempt> ConnectAttempts() = 0;
    virtual std::vector<vmix::PinStatus> OpenPins() = 0;

    // Timed faults of the runs to come (and of the one running, counted
    // from its start). Reset clears them.
    virtual void AddTimedFault(const vmix::TimedFault& fault) = 0;
    virtual void ClearTimedFaults() = 0;
    // Whether pins answer KSPROPERTY_RTAUDIO_HWLATENCY at any time (true) or
    // never (false), rather than once their looped buffer is allocated as
    // the default stack does; the loopback is delayed by what the two pins
    // answer.
    virtual void OfferHardwareLatency(bool offer) = 0;
    // The stack's rules (Reset: the WaveRT profile's).
    virtual vmix::StackRules GetStackRules() = 0;
    virtual void SetStackRules(const vmix::StackRules& rules) = 0;
    // Device frames since the current run's first pin started running (0
    // when no pin runs).
    virtual ULONG RunFrames() = 0;

    // Reply fuzzing (off after Reset). Setting it restarts the request
    // numbers and clears the record of mutations.
    virtual void SetReplyFuzz(const vmix::ReplyFuzz& fuzz) = 0;
    // The mutations applied since fuzzing was set (the first 4096), and
    // their total.
    virtual std::vector<vmix::MutationRecord> Mutations(ULONG* total) = 0;
    // Whether `address` lies in the inaccessible page after a reply buffer.
    virtual bool IsGuardPage(const void* address) = 0;
    // Reply buffers placed so since the module loaded.
    virtual ULONG GuardedReplyBuffers() = 0;

    // Come-and-go faults (see ComeAndGo); setting them replaces the last.
    virtual void SetComeAndGo(const vmix::ComeAndGo& faults) = 0;
    // Requests held by holdStop/holdReset and not finished yet.
    virtual ULONG HeldRequests() = 0;
    // Completes the held requests at last, as a device that wakes up would:
    // for each, the caller's OVERLAPPED and its in and out buffers must still
    // be committed, writable memory holding what they held when the request
    // was made; then its OVERLAPPED is completed and its event signalled
    // (through a duplicate the mixer took). A request whose memory is gone
    // or changed (freed under it) is not touched. Answers how many were
    // found so; 0 when all were intact (or none held). Reset drops held
    // requests without touching them.
    virtual ULONG FinishHeldRequests() = 0;

protected:
    ~IVirtualMixer() = default;
};

// The mixer of this module (INTERNAL test programs, the vmix DLL).
IVirtualMixer& VirtualMixer();

// Exported by the vmix build of the driver DLL as "KelvaneVirtualMixer".
extern "C" IVirtualMixer* KelvaneVirtualMixer();
typedef IVirtualMixer* (*PFN_KELVANE_VIRTUAL_MIXER)();
