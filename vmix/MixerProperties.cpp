// The virtual mixer's property requests and pin creation.
#include "vmix/GuardHeap.h"
#include "vmix/MixerImpl.h"

#include <algorithm>
#include <cstring>

namespace vmix {

namespace {

// Masks the request verb out of p.Flags, so that modifier bits such as KSPROPERTY_TYPE_TOPOLOGY do
// not upset the comparisons with a single verb further down.
constexpr ULONG kPropertyType = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET |
                                KSPROPERTY_TYPE_SETSUPPORT | KSPROPERTY_TYPE_BASICSUPPORT;

// T has to be a plain record without pointers of its own, because its bytes are copied raw.
// Whatever `reply` held before is replaced, not appended to.
template <typename T>
void PutValue(std::vector<BYTE>& reply, const T& value)
{
    reply.resize(sizeof(T));
    std::memcpy(reply.data(), &value, sizeof(T));
}

// A KSMULTIPLE_ITEM reply: Size, Count, then `count` elements of `size` bytes.
void PutMultiple(std::vector<BYTE>& reply, const void* elements, ULONG count, ULONG size)
{
    KSMULTIPLE_ITEM item;
    // Size counts the header as well as the elements: three GUIDs give 8 + 3 * 16 = 56.
    item.Size = sizeof(KSMULTIPLE_ITEM) + count * size;
    item.Count = count;
    reply.resize(item.Size);
    std::memcpy(reply.data(), &item, sizeof(item));
    // An empty list still yields a valid header with Count 0. The copy is skipped because
    // `elements` may then be null, as data() of an empty vector can be.
    if (count) std::memcpy(reply.data() + sizeof(item), elements, count * size);
}

// The attribute list a range flagged KSDATARANGE_ATTRIBUTES carries: the
// signal processing mode the pin offers (a KSATTRIBUTE with its GUID).
struct ModeAttribute {
    KSATTRIBUTE header;
    GUID mode;
};
// KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_DEFAULT.
constexpr GUID kSignalProcessingModeAttribute = {
    0xe1f89eb5, 0x5f46, 0x419b, {0x96, 0x7b, 0xff, 0x67, 0x70, 0xb9, 0x84, 0x01}};
constexpr GUID kDefaultSignalProcessingMode = {
    0xc18e2f7e, 0x933d, 0x4965, {0xb7, 0xd1, 0x1e, 0xef, 0x22, 0x8d, 0x2a, 0xf3}};
// The 8-byte item header plus one 40-byte ModeAttribute (a 24-byte KSATTRIBUTE and a 16-byte GUID)
// makes 48 bytes. PutRanges reserves this much per flagged range and also reports it as the list's
// own Size.
constexpr ULONG kAttributeListBytes = sizeof(KSMULTIPLE_ITEM) + sizeof(ModeAttribute);

// KSPROPERTY_PIN_DATARANGES: each range's bytes, then (flagged) its
// attribute list; with `aligned`, each range and list on an 8-byte
// boundary, the last one unpadded.
void PutRanges(std::vector<BYTE>& reply, const std::vector<DataRange>& ranges, bool aligned)
{
    // Count is the number of ranges; attribute lists are not counted. Size is a placeholder until
    // the layout loop knows the total.
    KSMULTIPLE_ITEM item = {sizeof(KSMULTIPLE_ITEM), static_cast<ULONG>(ranges.size())};
    // The work is done in two passes: the first fixes where each range starts and how long the
    // reply is, the second writes into a buffer that no longer grows.
    std::vector<ULONG> offsets;
    ULONG at = sizeof(item);
    for (size_t i = 0; i < ranges.size(); ++i) {
        const DataRange& r = ranges[i];
        // Padding goes in front of a range, not behind it, so the total ends with the last data
        // byte. With `aligned` and two flagged 90-byte ranges, the first runs from 8 to 98, its
        // list from 104 to 152, the second range from 152 to 242 and its list from 248 to 296.
        if (i) at = AlignedReplyBytes(at, aligned);
        offsets.push_back(at);
        // The cap must equal the one in the second loop. If they differed, the lists would be
        // written at places this pass did not reserve.
        at += std::min<ULONG>(r.bytes, 4096);
        if (r.attributes) at = AlignedReplyBytes(at, aligned) + kAttributeListBytes;
    }
    item.Size = at;
    // Zero filling matters: alignment gaps and the tail of a range longer than KSDATARANGE_AUDIO
    // are not written later and so read as zeros.
    reply.assign(item.Size, 0);
    std::memcpy(reply.data(), &item, sizeof(item));
    for (size_t i = 0; i < ranges.size(); ++i) {
        const DataRange& r = ranges[i];
        const ULONG start = offsets[i];
        KSDATARANGE_AUDIO a;
        std::memset(&a, 0, sizeof(a));
        // The FormatSize told to the caller is a separate field from r.bytes, the number of bytes
        // laid out, so a topology can describe a range whose claimed size differs from its real
        // one.
        a.DataRange.FormatSize = r.formatSize;
        if (r.attributes) a.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        a.DataRange.MajorFormat = r.majorFormat;
        a.DataRange.SubFormat = r.subFormat;
        a.DataRange.Specifier = r.specifier;
        a.MaximumChannels = r.maximumChannels;
        a.MinimumBitsPerSample = r.minimumBitsPerSample;
        a.MaximumBitsPerSample = r.maximumBitsPerSample;
        a.MinimumSampleFrequency = r.minimumSampleFrequency;
        a.MaximumSampleFrequency = r.maximumSampleFrequency;
        const ULONG bytes = std::min<ULONG>(r.bytes, 4096);
        // A range shorter than the audio record is cut off, and a longer one keeps its zeroed
        // tail. The inner limit protects the source record, the outer one the space reserved for
        // the range.
        std::memcpy(reply.data() + start, &a, std::min<ULONG>(bytes, sizeof(a)));
        if (r.attributes) {
            // Repeats the first pass's step from the range's end, so the list lands exactly in the
            // space counted for it.
            const ULONG list = AlignedReplyBytes(start + bytes, aligned);
            const KSMULTIPLE_ITEM header = {kAttributeListBytes, 1};
            ModeAttribute mode = {};
            mode.header.Size = sizeof(ModeAttribute);
            mode.header.Attribute = kSignalProcessingModeAttribute;
            mode.mode = kDefaultSignalProcessingMode;
            std::memcpy(reply.data() + list, &header, sizeof(header));
            std::memcpy(reply.data() + list + sizeof(header), &mode, sizeof(mode));
        }
    }
}

// An empty list matches no id, so a pin factory without interfaces cannot be opened.
bool Lists(const std::vector<ULONG>& ids, ULONG id)
{
    for (ULONG i : ids)
        if (i == id) return true;
    return false;
}

// The subformat a wave format asks for: the extensible record's own, else
// the tag in the first 32 bits of the WAVEFORMATEX subformat GUID.
GUID RequestedSubFormat(const WAVEFORMATEXTENSIBLE& wfx)
{
    if (wfx.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) return wfx.SubFormat;
    // The tag becomes the first field of the base GUID: tag 1 gives the PCM subformat and tag 3
    // the IEEE float one, so plain and extensible formats are compared with the ranges in the same
    // way.
    GUID g = KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;
    g.Data1 = wfx.Format.wFormatTag;
    return g;
}

// Reads the KSDATAFORMAT + wave format that starts at `format` and is
// `available` bytes long (FormatSize must fit), and tests it against the
// pin's ranges. ERROR_SUCCESS fills `wfx`.
DWORD MatchFormat(const BYTE* format, ULONG available, const PinFactory& pin,
                  WAVEFORMATEXTENSIBLE* wfx)
{
    // Two kinds of refusal are kept apart from here on: ERROR_INVALID_PARAMETER for a record that
    // is too short or inconsistent in its sizes, ERROR_NO_MATCH for a readable one the pin does
    // not take.
    if (available < sizeof(KSDATAFORMAT)) return ERROR_INVALID_PARAMETER;
    KSDATAFORMAT df;
    std::memcpy(&df, format, sizeof(df));
    // The 2 bytes taken off allow a wave format that ends before cbSize, as the 16-byte PCM form
    // does: the smallest FormatSize accepted is 64 + 18 - 2 = 80.
    if (df.FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) - 2 ||
        df.FormatSize > available)
        return ERROR_INVALID_PARAMETER;
    if (!IsEqualGUID(df.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUID(df.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        return ERROR_NO_MATCH;
    const ULONG waveBytes = df.FormatSize - sizeof(KSDATAFORMAT);
    // Clearing first gives the fields a short format leaves out a defined zero. The record is
    // filled before the remaining tests, so a caller may use it only when ERROR_SUCCESS comes
    // back.
    std::memset(wfx, 0, sizeof(*wfx));
    std::memcpy(wfx, format + sizeof(KSDATAFORMAT),
                waveBytes < sizeof(*wfx) ? waveBytes : sizeof(*wfx));
    const WAVEFORMATEX& w = wfx->Format;
    ULONG bits = w.wBitsPerSample;
    if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The extension must be both announced (cbSize of at least 40 - 18 = 22) and present in
        // the bytes. Otherwise the valid bits, channel mask and subformat read later would be the
        // zeros from the memset, not the caller's values.
        if (w.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
            waveBytes < sizeof(WAVEFORMATEXTENSIBLE))
            return ERROR_INVALID_PARAMETER;
        // For extensible formats the ranges are tested with the valid bits, not the container: 24
        // valid bits in a 32-bit container count as 24.
        bits = wfx->Samples.wValidBitsPerSample;
        if (bits > w.wBitsPerSample) return ERROR_NO_MATCH;
    } else {
        // A plain format carries no extension the device looks at.
        wfx->Format.cbSize = 0;
    }
    // The derived fields must agree with the basic ones: 2 channels of 16 bits at 48000 Hz need a
    // block align of 4 and 192000 bytes per second. Passing this test also guarantees a block
    // align and a sample size of at least one byte, which the divisions by pin.sampleBytes rely
    // on.
    if (w.nChannels == 0 || w.nChannels > kMaxChannels || w.wBitsPerSample == 0 ||
        w.wBitsPerSample > 32 || w.wBitsPerSample % 8 != 0 ||
        w.nBlockAlign != w.nChannels * (w.wBitsPerSample / 8) ||
        w.nAvgBytesPerSec != w.nSamplesPerSec * w.nBlockAlign)
        return ERROR_NO_MATCH;
    const GUID sub = RequestedSubFormat(*wfx);
    for (const DataRange& r : pin.dataRanges) {
        // A range too short to hold the channel, bit and rate limits cannot accept a format,
        // although PutRanges still reports it.
        if (r.bytes < sizeof(KSDATARANGE_AUDIO)) continue;
        // GUID_NULL in a range is a wildcard for the major format, and likewise for the subformat
        // and specifier below.
        if (!IsEqualGUID(r.majorFormat, GUID_NULL) &&
            !IsEqualGUID(r.majorFormat, KSDATAFORMAT_TYPE_AUDIO))
            continue;
        if (!IsEqualGUID(r.subFormat, GUID_NULL) && !IsEqualGUID(r.subFormat, sub)) continue;
        if (!IsEqualGUID(r.specifier, GUID_NULL) &&
            !IsEqualGUID(r.specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
            continue;
        // One range has to satisfy all limits by itself. A format that takes its channel count
        // from one range and its rate from another is not a match.
        if (w.nChannels > r.maximumChannels) continue;
        if (bits < r.minimumBitsPerSample || bits > r.maximumBitsPerSample) continue;
        if (w.nSamplesPerSec < r.minimumSampleFrequency ||
            w.nSamplesPerSec > r.maximumSampleFrequency)
            continue;
        return ERROR_SUCCESS;
    }
    return ERROR_NO_MATCH;
}

// Counts by interface and pin id, not by filter handle, so pins opened through different handles
// to one interface share the same instance limit.
ULONG OpenInstances(const std::vector<std::unique_ptr<PinObject>>& pins, int iface, ULONG pinId)
{
    ULONG n = 0;
    for (auto& p : pins)
        if (p->interfaceIndex == iface && p->pinId == pinId) ++n;
    return n;
}

} // namespace

// ------------------------------------------------------------ pin creation

DWORD CVirtualMixer::CreatePin(HANDLE filterHandle, PKSPIN_CONNECT connect, ACCESS_MASK,
                               PHANDLE pinHandle, bool second)
{
    // Held until the function returns, so the instance count tested below is still true when the
    // new pin joins m_pins.
    CLock lock(m_cs);
    ++m_counters.createAttempts;
    if (second) ++m_counters.createPin2Calls;
    ConnectAttempt attempt;
    // Each return below goes through this lambda, so refused opens are logged with their result
    // too. `attempt` is captured by reference, which lets the block filled in later reach the log.
    // After 256 entries attempts are still counted but no longer stored.
    auto finish = [&](DWORD result) {
        attempt.result = result;
        if (m_attempts.size() < 256) m_attempts.push_back(attempt);
        return result;
    };
    if (!connect || !pinHandle) return finish(ERROR_INVALID_PARAMETER);
    const BYTE* block = reinterpret_cast<const BYTE*>(connect);
    KSDATAFORMAT df;
    // The format must directly follow the KSPIN_CONNECT in the caller's memory, and both fixed
    // records must be readable before any size is known.
    std::memcpy(&df, block + sizeof(KSPIN_CONNECT), sizeof(df));
    // The block's length is known only from its own FormatSize; a value out
    // of all proportion is refused before anything behind it is read.
    ULONG formatSize = df.FormatSize;
    if (formatSize < sizeof(KSDATAFORMAT) || formatSize > 4096) {
        // With an implausible size only the two fixed records go into the log.
        attempt.block.assign(block, block + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT));
        return finish(ERROR_INVALID_PARAMETER);
    }
    attempt.block.assign(block, block + sizeof(KSPIN_CONNECT) + formatSize);

    // The order of the checks decides which error a caller sees when several apply. A bad handle
    // or an unplugged filter comes before the creation policy, and FailWith and RefuseAll answer
    // before the pin id, interface, medium or format is looked at.
    FilterObject* filter = FindFilter(filterHandle);
    if (!filter) return finish(ERROR_INVALID_HANDLE);
    if (filter->unplugged) return finish(ERROR_DEVICE_NOT_CONNECTED);
    if (m_createPolicy.rule == CreateRule::FailWith) return finish(m_createPolicy.result);
    if (m_createPolicy.rule == CreateRule::RefuseAll) return finish(ERROR_NO_MATCH);
    // A filter handle may outlast its place in the topology; an index past the present list is
    // answered as a device that has gone.
    if (filter->interfaceIndex >= static_cast<int>(m_topology.interfaces.size()))
        return finish(ERROR_DEVICE_NOT_CONNECTED);
    const Filter& desc = m_topology.interfaces[filter->interfaceIndex].filter;
    KSPIN_CONNECT c;
    std::memcpy(&c, block, sizeof(c));
    if (c.PinId >= desc.pins.size()) return finish(ERROR_INVALID_PARAMETER);
    const PinFactory& factory = desc.pins[c.PinId];
    if (!IsEqualGUID(c.Interface.Set, KSINTERFACESETID_Standard) ||
        !Lists(factory.interfaces, c.Interface.Id))
        return finish(ERROR_NO_MATCH);
    bool mediumListed = false;
    for (const KSIDENTIFIER& m : factory.mediums)
        if (IsEqualGUID(m.Set, c.Medium.Set) && m.Id == c.Medium.Id) mediumListed = true;
    if (!mediumListed) return finish(ERROR_NO_MATCH);
    // A pin is opened by a client directly; connecting it to another pin's handle is refused.
    if (c.PinToHandle) return finish(ERROR_INVALID_PARAMETER);

    WAVEFORMATEXTENSIBLE wfx;
    const DWORD match = MatchFormat(block + sizeof(KSPIN_CONNECT), formatSize, factory, &wfx);
    if (match != ERROR_SUCCESS) return finish(match);
    const bool extensible = wfx.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // These two policies come after the format match, so a malformed extensible format keeps its
    // own error. OnlyChannelMask lets plain formats through, since they carry no mask to compare.
    if (m_createPolicy.rule == CreateRule::RefuseExtensible && extensible)
        return finish(ERROR_NO_MATCH);
    if (m_createPolicy.rule == CreateRule::OnlyChannelMask && extensible &&
        wfx.dwChannelMask != m_createPolicy.channelMask)
        return finish(ERROR_NO_MATCH);
    // A pin the audio engine holds refuses every open, whatever its format.
    if (factory.heldByEngine) return finish(ERROR_BAD_COMMAND);
    // With possibleInstances 1 the second open is busy; with 0 even the first is.
    if (OpenInstances(m_pins, filter->interfaceIndex, c.PinId) >= factory.possibleInstances)
        return finish(ERROR_BUSY);

    auto pin = std::make_unique<PinObject>();
    std::memset(pin->queue, 0, sizeof(pin->queue));
    // A null event marks a free slot. Registering and unregistering notification events both
    // depend on that.
    std::memset(pin->events, 0, sizeof(pin->events));
    std::memset(pin->eventValues, 0, sizeof(pin->eventValues));
    pin->handle = NewHandle();
    pin->interfaceIndex = filter->interfaceIndex;
    pin->pinId = c.PinId;
    // The pin holds its own factory record, and later format changes and latency requests are
    // answered from it, not from the topology.
    pin->factory = factory;
    pin->interfaceId = c.Interface.Id;
    // The data flow is seen from the device: IN means data going into it, which is render. Any
    // other value counts as capture.
    pin->capture = factory.dataFlow != KSPIN_DATAFLOW_IN;
    pin->unplugged = false;
    pin->resetting = false;
    pin->state = KSSTATE_STOP;
    // The caller's format bytes are kept unchanged to answer a later data format query, while
    // pin->format holds the checked copy, whose cbSize is cleared for plain formats.
    pin->dataFormat.assign(block + sizeof(KSPIN_CONNECT), block + sizeof(KSPIN_CONNECT) + formatSize);
    pin->format = wfx;
    pin->channels = wfx.Format.nChannels;
    pin->blockAlign = wfx.Format.nBlockAlign;
    pin->sampleBytes = wfx.Format.wBitsPerSample / 8;
    pin->queueHead = 0;
    pin->queueCount = 0;
    // No buffer exists until GrantBuffer succeeds. Until then position requests use the stream
    // byte count, and event registration is refused.
    pin->rtBuffer = nullptr;
    pin->rtSize = 0;
    pin->rtWords = 0;
    pin->rtWord = 0;
    pin->rtDone = 0;
    pin->bufferRequests = 0;
    pin->lastRequestedSize = 0;
    pin->deviceFrame = 0;
    pin->frames = 0;
    pin->positionBytes = 0;
    {
        // FIFO bytes in frames of the pin's format, the delays from 100 ns units.
        const KSRTAUDIO_HWLATENCY& l = factory.hwLatency;
        // Widening before the addition keeps two large 32-bit delays from wrapping.
        const uint64_t delay = static_cast<uint64_t>(l.ChipsetDelay) + l.CodecDelay;
        // A looped render pin's FIFO is its read-ahead, which the stream
        // model plays out itself.
        const bool fifoModelled = !pin->capture && pin->interfaceId == KSINTERFACE_STANDARD_LOOPED_STREAMING;
        // A FIFO of 192 bytes with a block align of 4 gives 48 frames. Delays adding up to 10000
        // units are one millisecond, or kSampleRate / 1000 frames. Both parts round down.
        pin->hwDelayFrames = (pin->blockAlign && !fifoModelled ? l.FifoSize / pin->blockAlign : 0) +
                             static_cast<ULONG>(delay * kSampleRate / 10000000u);
    }
    *pinHandle = pin->handle;
    // The move leaves `pin` empty, which is why its handle is passed to the caller first.
    m_pins.push_back(std::move(pin));
    ++m_counters.openPins;
    ++m_counters.pinsCreated;
    return finish(ERROR_SUCCESS);
}

// --------------------------------------------------------- filter requests

DWORD CVirtualMixer::FilterProperty(FilterObject& filter, const BYTE* in, DWORD inSize, BYTE*,
                                    DWORD, std::vector<BYTE>& reply, bool* hasReply)
{
    // `in` must hold at least a KSPROPERTY; the caller has to ensure that, as inSize is compared
    // only later, with the larger KSP_PIN.
    KSPROPERTY p;
    std::memcpy(&p, in, sizeof(p));
    const ULONG type = p.Flags & kPropertyType;
    const bool pinSet = IsEqualGUID(p.Set, KSPROPSETID_Pin);
    const bool topologySet = IsEqualGUID(p.Set, KSPROPSETID_Topology);
    // Three errors tell the caller what was not understood: ERROR_SET_NOT_FOUND for the set,
    // ERROR_NOT_FOUND for the id, ERROR_INVALID_FUNCTION for the verb.
    if (!pinSet && !topologySet) return ERROR_SET_NOT_FOUND;
    // A set support query is answered by its result alone, without reply data, and whatever the id
    // says.
    if (type == KSPROPERTY_TYPE_SETSUPPORT) return ERROR_SUCCESS;
    if (filter.interfaceIndex >= static_cast<int>(m_topology.interfaces.size()))
        return ERROR_DEVICE_NOT_CONNECTED;
    const Filter& desc = m_topology.interfaces[filter.interfaceIndex].filter;

    if (topologySet) {
        if (p.Id != KSPROPERTY_TOPOLOGY_NODES) return ERROR_NOT_FOUND;
        *hasReply = true;
        if (type == KSPROPERTY_TYPE_BASICSUPPORT) {
            PutValue(reply, static_cast<ULONG>(KSPROPERTY_TYPE_GET));
            return ERROR_SUCCESS;
        }
        if (type != KSPROPERTY_TYPE_GET) return ERROR_INVALID_FUNCTION;
        std::vector<GUID> types;
        for (const Node& n : desc.nodes) types.push_back(n.type);
        PutMultiple(reply, types.data(), static_cast<ULONG>(types.size()), sizeof(GUID));
        return ERROR_SUCCESS;
    }

    if (p.Id > KSPROPERTY_PIN_NAME) return ERROR_NOT_FOUND;
    *hasReply = true;
    if (type == KSPROPERTY_TYPE_BASICSUPPORT) {
        PutValue(reply, static_cast<ULONG>(KSPROPERTY_TYPE_GET));
        return ERROR_SUCCESS;
    }
    if (type != KSPROPERTY_TYPE_GET) return ERROR_INVALID_FUNCTION;
    // The whole KSP_PIN is required for each GET in this set, the pin count included, though that
    // one does not look at PinId.
    if (inSize < sizeof(KSP_PIN)) return ERROR_INVALID_PARAMETER;
    KSP_PIN request;
    std::memcpy(&request, in, sizeof(request));
    if (p.Id == KSPROPERTY_PIN_CTYPES) {
        // A nonzero reportedPins overrides the real count. If it is larger, the surplus ids are
        // refused by the bounds check that follows.
        PutValue(reply, desc.reportedPins ? desc.reportedPins : static_cast<ULONG>(desc.pins.size()));
        return ERROR_SUCCESS;
    }
    if (request.PinId >= desc.pins.size()) return ERROR_INVALID_PARAMETER;
    const PinFactory& pin = desc.pins[request.PinId];
    switch (p.Id) {
    case KSPROPERTY_PIN_DATAFLOW:
        PutValue(reply, static_cast<ULONG>(pin.dataFlow));
        return ERROR_SUCCESS;
    case KSPROPERTY_PIN_COMMUNICATION:
        PutValue(reply, static_cast<ULONG>(pin.communication));
        return ERROR_SUCCESS;
    case KSPROPERTY_PIN_CINSTANCES: {
        // A pin held by the engine is shown as fully used, current equal to possible, which agrees
        // with CreatePin refusing to open it.
        KSPIN_CINSTANCES v = {pin.possibleInstances,
                              pin.heldByEngine ? pin.possibleInstances
                                               : OpenInstances(m_pins, filter.interfaceIndex, request.PinId)};
        PutValue(reply, v);
        return ERROR_SUCCESS;
    }
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES v = {pin.globalPossibleInstances,
                              OpenInstances(m_pins, filter.interfaceIndex, request.PinId)};
        PutValue(reply, v);
        return ERROR_SUCCESS;
    }
    case KSPROPERTY_PIN_INTERFACES: {
        std::vector<KSIDENTIFIER> list;
        // The factory stores bare ids; the standard interface set is added here, the same set
        // CreatePin demands.
        for (ULONG id : pin.interfaces) {
            KSIDENTIFIER i = {};
            i.Set = KSINTERFACESETID_Standard;
            i.Id = id;
            list.push_back(i);
        }
        PutMultiple(reply, list.data(), static_cast<ULONG>(list.size()), sizeof(KSIDENTIFIER));
        return ERROR_SUCCESS;
    }
    case KSPROPERTY_PIN_MEDIUMS:
        PutMultiple(reply, pin.mediums.data(), static_cast<ULONG>(pin.mediums.size()),
                    sizeof(KSIDENTIFIER));
        return ERROR_SUCCESS;
    case KSPROPERTY_PIN_DATARANGES:
        PutRanges(reply, pin.dataRanges, m_stack.alignedRanges);
        return ERROR_SUCCESS;
    case KSPROPERTY_PIN_CATEGORY:
        PutValue(reply, pin.category);
        return ERROR_SUCCESS;
    case KSPROPERTY_PIN_NAME: {
        // The terminating null is part of the reply: a three-letter name takes 4 wide characters,
        // 8 bytes.
        const size_t bytes = (pin.name.size() + 1) * sizeof(wchar_t);
        reply.resize(bytes);
        std::memcpy(reply.data(), pin.name.c_str(), bytes);
        return ERROR_SUCCESS;
    }
    default:
        return ERROR_NOT_FOUND;
    }
}

// ------------------------------------------------------------ pin requests

DWORD CVirtualMixer::SetPinState(PinObject& pin, KSSTATE state)
{
    // The unsigned cast lets one comparison reject negative values as well as those above RUN.
    // PinProperty passes the caller's number on unchecked and relies on this.
    if (static_cast<ULONG>(state) > KSSTATE_RUN) return ERROR_INVALID_PARAMETER;
    const KSSTATE old = pin.state;
    // pin.state still has its old value here, so a RunningPins() of 0 means this pin is the first
    // to run. Its device frame is set to the present, so the time it stood still is not taken for
    // time it ran.
    if (state == KSSTATE_RUN && old != KSSTATE_RUN) {
        pin.deviceFrame = NowFrame();
        if (RunningPins() == 0) {
            // A run begins: the timed faults count from here.
            m_runStart = pin.deviceFrame;
            for (ArmedFault& a : m_timed) {
                // Fault times are relative to the start of the run: atFrame 480 in a run begun at
                // frame 1000 falls due at 1480.
                a.next = m_runStart + a.fault.atFrame;
                a.end = -1;
            }
            m_stoppedByFault = false;
        }
    } else if (old == KSSTATE_RUN && state != KSSTATE_RUN) {
        // Serve what the device has done up to now before it halts.
        Tick(NowFrame());
    }
    // This has to follow the catch-up above, or requests the device had already served would be
    // cancelled. A granted buffer stays with the pin; only the positions in it are rewound.
    if (state == KSSTATE_STOP) {
        // Stopping a pin cancels the requests it holds and rewinds its
        // position, as the system does.
        CancelQueue(pin, kStatusCancelled);
        pin.positionBytes = 0;
        pin.rtWord = 0;
        pin.rtDone = 0;
    }
    // The state changes between the two RunningPins() tests on purpose: the first must not count
    // this pin as running yet, the second must see it halted.
    pin.state = state;
    // A negative m_runStart means no run is in progress, so a state change among idle pins does
    // not end a run a second time.
    if (RunningPins() == 0 && m_runStart >= 0) {
        // The run is over; an unplug it caused stays until replugged.
        m_runStart = -1;
        if (m_stoppedByFault) {
            m_stoppedByFault = false;
            for (ArmedFault& a : m_timed) a.end = -1;
        }
    }
    // Every accepted request counts, even one naming the state the pin already has. The log stops
    // at 4096 entries, the counter does not.
    ++m_counters.stateChanges;
    if (m_stateChanges.size() < 4096)
        m_stateChanges.push_back({pin.interfaceIndex, pin.pinId, state});
    return ERROR_SUCCESS;
}

DWORD CVirtualMixer::GrantBuffer(PinObject& pin,
                                 const KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION& request,
                                 KSRTAUDIO_BUFFER* buffer)
{
    // Recorded before any check, so refused requests show up too. Size queries do not, since
    // PinProperty answers them without calling here.
    ++pin.bufferRequests;
    pin.lastRequestedSize = request.RequestedBufferSize;
    // A grant releases the previous buffer, which a running pin is still using.
    if (pin.state == KSSTATE_RUN) return ERROR_INVALID_STATE;
    if (request.RequestedBufferSize == 0 || request.NotificationCount == 0 ||
        request.NotificationCount > 2)
        return ERROR_INVALID_PARAMETER;
    ULONG size = request.RequestedBufferSize;
    const ULONG granule = m_bufferPolicy.granule;
    switch (m_bufferPolicy.grant) {
    case BufferGrant::Exact:
        break;
    case BufferGrant::RoundUp:
        // With a granule of 128, a request for 1000 bytes becomes 1024. A granule of 0 leaves the
        // size alone.
        if (granule) size = (size + granule - 1) / granule * granule;
        break;
    case BufferGrant::AddBytes:
        size += granule;
        break;
    case BufferGrant::RefuseBelow:
        if (size < granule) return ERROR_INVALID_PARAMETER;
        break;
    case BufferGrant::Refuse:
        return ERROR_NOT_SUPPORTED;
    case BufferGrant::RoundDown:
        // With a granule of 128, 1000 bytes become 896. A request below one granule is raised to a
        // full one, so the grant is not zero.
        if (granule) size = std::max<ULONG>(size / granule, 1) * granule;
        break;
    case BufferGrant::AlignedFrames:
        // Whole frames, as many as fill the next multiple of the granule.
        if (granule && pin.blockAlign) {
            // A request for 1000 bytes with 6-byte frames and a granule of 128 starts at 167
            // frames (1002 bytes) and steps up to 192 frames, 1152 bytes, the first size divisible
            // by both.
            ULONG frames = (size + pin.blockAlign - 1) / pin.blockAlign;
            while (static_cast<uint64_t>(frames) * pin.blockAlign % granule != 0) ++frames;
            size = frames * pin.blockAlign;
        }
        break;
    case BufferGrant::Less:
        if (pin.blockAlign)
            size = std::max<ULONG>(size / pin.blockAlign * 3 / 4, 1) * pin.blockAlign;
        break;
    }
    // The limit applies to the size after the policy has changed it, not to the size requested.
    if (size > 16 * 1024 * 1024) return ERROR_NOT_ENOUGH_MEMORY;
    BYTE* memory = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE,
                                                   PAGE_READWRITE));
    if (!memory) return ERROR_NOT_ENOUGH_MEMORY;
    // The old buffer is released only once the new one exists, so a failed allocation leaves the
    // pin as it was. After a successful grant, the address handed out earlier is no longer valid.
    if (pin.rtBuffer) VirtualFree(pin.rtBuffer, 0, MEM_RELEASE);
    pin.rtBuffer = memory;
    pin.rtSize = size;
    // Counted in single samples, not frames. Bytes that do not fill a sample are left out: 1000
    // bytes of 3-byte samples give 333.
    pin.rtWords = size / pin.sampleBytes;
    pin.rtWord = 0;
    pin.rtDone = 0;
    ++m_counters.buffersGranted;
    buffer->BufferAddress = memory;
    buffer->ActualBufferSize = size;
    buffer->CallMemoryBarrier = FALSE;
    return ERROR_SUCCESS;
}

DWORD CVirtualMixer::PinProperty(PinObject& pin, const BYTE* in, DWORD inSize, BYTE* out,
                                 DWORD outSize, std::vector<BYTE>& reply, bool* hasReply)
{
    KSPROPERTY p;
    std::memcpy(&p, in, sizeof(p));
    const ULONG type = p.Flags & kPropertyType;
    // The node flag lies outside kPropertyType, so it is kept separately before the verb is
    // compared.
    const bool node = (p.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    // The test looks at what the factory offers, not at the interface this pin was opened with, so
    // the RtAudio set is known on a standard pin too if its factory lists looped streaming.
    const bool looped = Lists(pin.factory.interfaces, KSINTERFACE_STANDARD_LOOPED_STREAMING);
    const bool connection = IsEqualGUID(p.Set, KSPROPSETID_Connection);
    const bool audio = IsEqualGUID(p.Set, KSPROPSETID_Audio);
    const bool rt = IsEqualGUID(p.Set, KSPROPSETID_RtAudio) && looped;
    if (!connection && !audio && !rt) return ERROR_SET_NOT_FOUND;
    if (type == KSPROPERTY_TYPE_SETSUPPORT) return ERROR_SUCCESS;

    // Which (set, id) the pin answers, with the access it allows.
    ULONG access = 0;
    if (connection && p.Id == KSPROPERTY_CONNECTION_STATE)
        access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    else if (connection && p.Id == KSPROPERTY_CONNECTION_DATAFORMAT)
        access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    else if (audio && p.Id == KSPROPERTY_AUDIO_POSITION)
        access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    else if (audio && p.Id == KSPROPERTY_AUDIO_CHANNEL_CONFIG)
        access = KSPROPERTY_TYPE_GET;
    else if (rt && (p.Id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION ||
                    p.Id == KSPROPERTY_RTAUDIO_HWLATENCY ||
                    p.Id == KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT))
        access = KSPROPERTY_TYPE_GET;
    else if (rt && (p.Id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT ||
                    p.Id == KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT))
        access = KSPROPERTY_TYPE_SET;
    // An access of 0 means the table above has no entry for this set and id.
    if (!access) return ERROR_NOT_FOUND;
    if (type == KSPROPERTY_TYPE_BASICSUPPORT) {
        *hasReply = true;
        PutValue(reply, access);
        return ERROR_SUCCESS;
    }
    // The second half refuses requests that combine verbs: GET and SET together share a bit with
    // `access` but equal neither.
    if (!(type & access) || (type != KSPROPERTY_TYPE_GET && type != KSPROPERTY_TYPE_SET))
        return ERROR_INVALID_FUNCTION;
    const bool get = type == KSPROPERTY_TYPE_GET;

    // The channel configuration is a property of the pin's node 0.
    if (audio && p.Id == KSPROPERTY_AUDIO_CHANNEL_CONFIG) {
        if (!node || inSize < sizeof(KSNODEPROPERTY)) return ERROR_INVALID_PARAMETER;
        KSNODEPROPERTY n;
        std::memcpy(&n, in, sizeof(n));
        if (n.NodeId != 0) return ERROR_NOT_FOUND;
        KSAUDIO_CHANNEL_CONFIG config;
        // An extensible format brings its own channel mask; a plain one has none, so the factory's
        // configuration is reported.
        config.ActiveSpeakerPositions = pin.format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
                                            ? static_cast<LONG>(pin.format.dwChannelMask)
                                            : pin.factory.channelConfig;
        *hasReply = true;
        PutValue(reply, config);
        return ERROR_SUCCESS;
    }
    // Node 0's channel configuration has been dealt with, and all that follows belongs to the pin
    // itself.
    if (node) return ERROR_NOT_FOUND;

    if (connection && p.Id == KSPROPERTY_CONNECTION_STATE) {
        if (get) {
            *hasReply = true;
            PutValue(reply, static_cast<ULONG>(pin.state));
            return ERROR_SUCCESS;
        }
        // For SET requests the new value arrives in the output buffer, so `out` is read here.
        if (outSize < sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
        ULONG state;
        std::memcpy(&state, out, sizeof(state));
        return SetPinState(pin, static_cast<KSSTATE>(state));
    }
    if (connection && p.Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
        if (get) {
            *hasReply = true;
            reply = pin.dataFormat;
            return ERROR_SUCCESS;
        }
        if (pin.state != KSSTATE_STOP) return ERROR_INVALID_STATE;
        WAVEFORMATEXTENSIBLE wfx;
        // Uses the same test as CreatePin, into a local record, so a refused format leaves the
        // pin's present one untouched. Success also means that df.FormatSize fits in outSize,
        // which keeps the copy below within the caller's buffer.
        const DWORD match = MatchFormat(out, outSize, pin.factory, &wfx);
        if (match != ERROR_SUCCESS) return match;
        KSDATAFORMAT df;
        std::memcpy(&df, out, sizeof(df));
        pin.dataFormat.assign(out, out + df.FormatSize);
        pin.format = wfx;
        pin.channels = wfx.Format.nChannels;
        pin.blockAlign = wfx.Format.nBlockAlign;
        pin.sampleBytes = wfx.Format.wBitsPerSample / 8;
        // A buffer granted earlier survives the change and is divided anew: 1920 bytes are 960
        // samples of 16 bits but 480 of 32. The old sample positions mean nothing in the new
        // format and are reset.
        pin.rtWords = pin.rtSize / pin.sampleBytes;
        pin.rtWord = 0;
        pin.rtDone = 0;
        return ERROR_SUCCESS;
    }
    if (audio && p.Id == KSPROPERTY_AUDIO_POSITION) {
        KSAUDIO_POSITION position;
        if (get) {
            // A late-reply fault holds the caller once the answer is made.
            if (pin.state == KSSTATE_RUN) {
                // A negative result means no late reply is due; otherwise the value is stored in
                // m_lateReplyUntil.
                const int64_t late = TakeHold(NowFrame(), TimedFaultKind::LateReply);
                if (late >= 0) m_lateReplyUntil.store(late);
            }
            // A device's position register is always current: the device is
            // brought up to now first (unless it is stalled on purpose), so
            // that a late pass of the device thread does not show as a
            // device that fell behind the clock.
            Tick(NowFrame());
            // Looped: the device's offset in its buffer. Standard: how far
            // the device has got in the stream (frames that found no request
            // count too), and, as WriteOffset, where the requests it holds end.
            if (pin.rtBuffer) {
                LoopedPosition(pin, &position);
            } else {
                position.PlayOffset = pin.positionBytes;
                uint64_t held = 0;
                for (ULONG i = 0; i < pin.queueCount; ++i) {
                    const QueuedRequest& r = pin.queue[(pin.queueHead + i) % kMaxQueuedRequests];
                    const ULONG limit = pin.capture ? r.header->FrameExtent : r.header->DataUsed;
                    // Only whole frames count. With 4-byte frames, 1922 bytes used and an offset
                    // of 480, the request adds 1920 - 480 = 1440 bytes.
                    const ULONG whole = pin.blockAlign ? limit / pin.blockAlign * pin.blockAlign : 0;
                    // The comparison keeps the unsigned subtraction from wrapping when a request
                    // is already served up to its last whole frame.
                    if (whole > r.offset) held += whole - r.offset;
                }
                position.WriteOffset = pin.positionBytes + held;
            }
            *hasReply = true;
            PutValue(reply, position);
            return ERROR_SUCCESS;
        }
        if (outSize < sizeof(position)) return ERROR_INVALID_PARAMETER;
        std::memcpy(&position, out, sizeof(position));
        if (pin.rtBuffer) {
            // The offset must lie inside the buffer. It is then rounded down to a whole sample:
            // byte 1001 with 2-byte samples becomes sample 500.
            if (position.PlayOffset >= pin.rtSize) return ERROR_INVALID_PARAMETER;
            pin.rtWord = static_cast<ULONG>(position.PlayOffset / pin.sampleBytes);
            pin.rtDone = pin.rtWord;
        } else {
            pin.positionBytes = position.PlayOffset;
        }
        return ERROR_SUCCESS;
    }
    if (rt && p.Id == KSPROPERTY_RTAUDIO_HWLATENCY) {
        // The WaveRT stack knows the pin's FIFO once it has allocated the
        // buffer: asked before, it fails as a request in the wrong state.
        if (!AnswersLatency(pin))
            return m_stack.hwLatency == HwLatencyAnswer::Refused ? ERROR_NOT_FOUND : ERROR_INVALID_STATE;
        // Works on a copy, so replacing the FIFO size below does not alter the factory's own
        // figure.
        KSRTAUDIO_HWLATENCY latency = pin.factory.hwLatency;
        // A looped render pin's FIFO is the read-ahead it has.
        if (!pin.capture && pin.interfaceId == KSINTERFACE_STANDARD_LOOPED_STREAMING)
            latency.FifoSize = m_model.fifoFrames * pin.blockAlign;
        *hasReply = true;
        PutValue(reply, latency);
        return ERROR_SUCCESS;
    }
    if (rt && p.Id == KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT) {
        *hasReply = true;
        PutValue(reply, static_cast<BOOL>(TRUE));
        return ERROR_SUCCESS;
    }
    if (rt && p.Id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION) {
        if (inSize < sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION))
            return ERROR_INVALID_PARAMETER;
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request;
        std::memcpy(&request, in, sizeof(request));
        // A size query must not allocate: it is answered from the record size.
        *hasReply = true;
        if (outSize == 0) {
            reply.resize(sizeof(KSRTAUDIO_BUFFER));
            return ERROR_SUCCESS;
        }
        // An output buffer too short for the answer is handled like a size query, because a grant
        // made here would have an address the caller could not receive.
        if (outSize < sizeof(KSRTAUDIO_BUFFER)) {
            reply.resize(sizeof(KSRTAUDIO_BUFFER));
            return ERROR_SUCCESS;
        }
        KSRTAUDIO_BUFFER buffer;
        const DWORD error = GrantBuffer(pin, request, &buffer);
        if (error != ERROR_SUCCESS) return error;
        PutValue(reply, buffer);
        return ERROR_SUCCESS;
    }
    if (rt && (p.Id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT ||
               p.Id == KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT)) {
        if (inSize < sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY)) return ERROR_INVALID_PARAMETER;
        KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request;
        std::memcpy(&request, in, sizeof(request));
        if (p.Id == KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT) {
            for (ULONG i = 0; i < kMaxNotificationEvents; ++i) {
                // The search compares the handle value the caller registered, since the pin's own
                // duplicate has a different one. One request frees one slot, so an event
                // registered twice has to be unregistered twice.
                if (pin.events[i] && pin.eventValues[i] == request.NotificationEvent) {
                    ::CloseHandle(pin.events[i]);
                    pin.events[i] = nullptr;
                    pin.eventValues[i] = nullptr;
                    return ERROR_SUCCESS;
                }
            }
            return ERROR_NOT_FOUND;
        }
        // Events can be registered only after a buffer has been granted.
        if (!pin.rtBuffer) return ERROR_INVALID_STATE;
        for (ULONG i = 0; i < kMaxNotificationEvents; ++i) {
            if (pin.events[i]) continue;
            // The device keeps its own reference to the event, as the
            // system does, so a caller that closes its handle early cannot
            // make the device signal a handle that was reused.
            HANDLE copy = nullptr;
            // EVENT_MODIFY_STATE is the one right asked for, enough to signal the event. If
            // duplication fails the slot is still empty.
            if (!DuplicateHandle(GetCurrentProcess(), request.NotificationEvent,
                                 GetCurrentProcess(), &copy, EVENT_MODIFY_STATE, FALSE, 0))
                return ERROR_INVALID_HANDLE;
            pin.events[i] = copy;
            // The caller's value is kept beside the duplicate for unregistering to match; the
            // duplicate is the handle the pin closes.
            pin.eventValues[i] = request.NotificationEvent;
            return ERROR_SUCCESS;
        }
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    return ERROR_NOT_FOUND;
}

} // namespace vmix
