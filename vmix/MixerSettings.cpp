// The virtual mixer's settings: the KELVANE_VMIX list, the stack profiles it
// names, and the tables of keys (settings of the stack and the device, timed
// faults, come-and-go faults).
#include "vmix/MixerImpl.h"

#include <cstdlib>
#include <cstring>

namespace vmix {

namespace {

// An exact, case-sensitive match; any other text counts as off.
bool IsOn(const std::string& value)
{
    return value == "on" || value == "1";
}

// The mixer's sink pins (what the driver opens), when the topology has them.
PinFactory* MixerSinkPin(Topology& topology, int interfaceIndex, ULONG pinId)
{
    // Both sizes are checked, so a topology without the interface or the pin gives nullptr. The
    // pointer leads into the topology's vectors and is valid only until they are resized.
    if (topology.interfaces.size() <= static_cast<size_t>(interfaceIndex)) return nullptr;
    Filter& filter = topology.interfaces[interfaceIndex].filter;
    return filter.pins.size() > pinId ? &filter.pins[pinId] : nullptr;
}

// Calls `change` for the capture pin, then the render pin, and skips one that is absent, so it may
// run twice, once or not at all.
template <typename Change>
void ForMixerSinkPins(Topology& topology, Change change)
{
    if (PinFactory* capture = MixerSinkPin(topology, kMixerCapture, kCaptureSinkPin)) change(*capture);
    if (PinFactory* render = MixerSinkPin(topology, kMixerRender, kRenderSinkPin)) change(*render);
}

// Every interface is registered under KSCATEGORY_REALTIME, or none is.
void SetRealtimeAlias(Topology& topology, bool registered)
{
    for (DeviceInterface& iface : topology.interfaces) {
        std::vector<Registration>& list = iface.registrations;
        // Runs backwards because an erase shifts the later entries down. Old entries go before the
        // new one is added, so repeated calls leave one registration, not several.
        for (size_t i = list.size(); i-- > 0;)
            if (IsEqualGUID(list[i].category, KSCATEGORY_REALTIME)) list.erase(list.begin() + i);
        if (registered) list.push_back({KSCATEGORY_REALTIME, SPINT_ACTIVE});
    }
}

const std::vector<ULONG> kLoopedOnly = {KSINTERFACE_STANDARD_LOOPED_STREAMING};
const std::vector<ULONG> kStandardFirst = {KSINTERFACE_STANDARD_STREAMING,
                                           KSINTERFACE_STANDARD_LOOPED_STREAMING};

// How each grant= value grants a looped buffer request.
struct GrantSetting {
    const char* value;
    BufferPolicy policy;
};
// A grant= value found in no row leaves the policy as it was.
const GrantSetting kGrants[] = {
    {"exact", {BufferGrant::Exact, 0}},
    {"up", {BufferGrant::RoundUp, 4096}},
    {"down", {BufferGrant::RoundDown, 4096}},
    {"128", {BufferGrant::AlignedFrames, 128}},
    {"less", {BufferGrant::Less, 0}},
};
// The same policy as grant=128, so that key changes nothing right after the wavert profile.
constexpr BufferPolicy kWaveRtGrant = {BufferGrant::AlignedFrames, 128};

// The timed faults, each a key with its kind (AT:FRAMES[:EVERY]).
struct TimedFaultKey {
    const char* key;
    TimedFaultKind kind;
};
// ApplySetting searches this table first, so these keys never reach the settings table.
const TimedFaultKey kTimedFaults[] = {
    {"hold", TimedFaultKind::Hold},       {"stall", TimedFaultKind::Stall},
    {"stop", TimedFaultKind::Stop},       {"unplug", TimedFaultKind::Unplug},
    {"latereply", TimedFaultKind::LateReply},
};

// The come-and-go faults that are switched on or off.
struct ComeAndGoKey {
    const char* key;
    // A pointer to member lets one loop set whichever flag the row names; a new flag needs just a
    // new row.
    bool ComeAndGo::*flag;
};
const ComeAndGoKey kComeAndGo[] = {
    {"unplugonstop", &ComeAndGo::unplugOnStop},
    {"holdstop", &ComeAndGo::holdStop},
    {"holdreset", &ComeAndGo::holdReset},
};

// AT:FRAMES[:EVERY]; false when malformed.
bool ParseTimedFault(const std::string& value, TimedFault* fault)
{
    // "480:96:4800" gives atFrame 480, frames 96, everyFrames 4800, and "480:96" leaves
    // everyFrames at 0. "480" fails for lack of a colon and "480:" for lack of a second number. On
    // failure some fields may already be written, so the caller must drop the fault. The kind is
    // the caller's to set.
    const char* text = value.c_str();
    char* end = nullptr;
    fault->atFrame = static_cast<ULONG>(std::strtoul(text, &end, 10));
    if (end == text || *end != ':') return false;
    text = end + 1;
    fault->frames = static_cast<ULONG>(std::strtoul(text, &end, 10));
    // The second number may be the last one or be followed by a colon; other trailing text is
    // malformed.
    if (end == text || (*end != ':' && *end != 0)) return false;
    fault->everyFrames = 0;
    if (*end == ':') {
        text = end + 1;
        fault->everyFrames = static_cast<ULONG>(std::strtoul(text, &end, 10));
        // The third number must run to the end of the text, so "480:96:" and "480:96:5x" both
        // fail.
        if (end == text || *end != 0) return false;
    }
    return true;
}

} // namespace

// Splits the list into key=value pairs and applies them in two passes. It takes no lock itself,
// while the public setters below guard the same members with m_cs, so the caller must hold it.
void CVirtualMixer::ConfigureLocked(const std::string& config)
{
    std::vector<std::pair<std::string, std::string>> items;
    size_t start = 0;
    // For "stack=standard,fifo=0" (21 characters) the first item ends at the comma at 14 and the
    // second starts at 15. It ends at 21, which sets start to 22 and stops the loop.
    while (start <= config.size()) {
        size_t end = config.find(',', start);
        if (end == std::string::npos) end = config.size();
        const std::string item = config.substr(start, end - start);
        start = end + 1;
        // Split at the first '=', so a value may contain more of them. Spaces are not trimmed and
        // would become part of the key or value.
        const size_t eq = item.find('=');
        // Items without '=' are skipped, which covers empty ones from doubled or trailing commas.
        if (eq == std::string::npos) continue;
        items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    // The profile first, so that every other key of the list refines it.
    for (const auto& item : items)
        if (item.first == "stack") ApplyProfile(item.second);
    // Applied in list order, so for a plain setting the last valid entry wins, while repeated
    // timed faults add up.
    for (const auto& item : items)
        if (item.first != "stack") ApplySetting(item.first, item.second);
}

// Resets the rules, stream model, grant, aliases and sink pins together, so any earlier change to
// them is lost. Channel counts, timed faults, come-and-go faults and fuzzing are left alone. An
// unknown name changes nothing.
void CVirtualMixer::ApplyProfile(const std::string& name)
{
    const bool wavert = name == "wavert";
    if (!wavert && name != "standard") return;
    StackRules rules;
    // Default-constructed rules serve as the wavert profile; standard is written as the
    // differences from it. A changed default in StackRules therefore changes wavert too.
    if (!wavert) {
        rules.hwLatency = HwLatencyAnswer::AnyTime;
        rules.stopCompletesRequests = false;
        rules.writesOptionsFlags = false;
        rules.alignedRanges = false;
    }
    m_stack = rules;
    // A USB device moves a service interval at a time and fetches ahead of
    // what it plays; the kinder stack reports frame by frame, no FIFO.
    StreamModel model;
    if (!wavert) {
        model.stepFrames = 1;
        model.fifoFrames = 0;
    }
    m_model = model;
    m_bufferPolicy = wavert ? kWaveRtGrant : BufferPolicy();
    SetRealtimeAlias(m_topology, wavert);
    ForMixerSinkPins(m_topology, [&](PinFactory& pin) {
        // A WaveRT pin is one instance, which the audio engine may hold; the
        // packet-streaming class driver made as many as were asked for.
        pin.possibleInstances = pin.globalPossibleInstances = wavert ? 1 : KSINSTANCE_INDETERMINATE;
        // Cleared here, which is one reason held= has to be applied after the profile.
        pin.heldByEngine = false;
        for (DataRange& range : pin.dataRanges) {
            // Equal ends make each range offer a single depth, which validbits= can later move to
            // 32.
            range.minimumBitsPerSample = range.maximumBitsPerSample = 24;
            range.attributes = false;
        }
    });
    // Looped under both profiles; just the render pin differs between them.
    if (PinFactory* capture = MixerSinkPin(m_topology, kMixerCapture, kCaptureSinkPin))
        capture->interfaces = kLoopedOnly;
    // The WaveRT port's render pin streams looped only; the packet-streaming
    // class driver offered standard streaming first.
    if (PinFactory* render = MixerSinkPin(m_topology, kMixerRender, kRenderSinkPin))
        render->interfaces = wavert ? kLoopedOnly : kStandardFirst;
}

// Looks the key up in the timed faults, then the switches, then the settings table, and returns at
// the first match. An unknown key is ignored without a report.
void CVirtualMixer::ApplySetting(const std::string& key, const std::string& value)
{
    // Text that is not a number becomes 0, so each numeric setting below has to decide what 0
    // means: instances, validbits, channels and step ignore it, the others take it as a value.
    const ULONG number = static_cast<ULONG>(std::strtoul(value.c_str(), nullptr, 10));
    for (const TimedFaultKey& t : kTimedFaults) {
        if (key != t.key) continue;
        TimedFault fault;
        fault.kind = t.kind;
        // Once a run has started, the fault is placed relative to it: m_runStart 1000 and atFrame
        // 480 give 1480. Before that the position is -1. A malformed value adds nothing, but the
        // key still counts as handled.
        if (ParseTimedFault(value, &fault))
            m_timed.push_back({fault, m_runStart >= 0 ? m_runStart + fault.atFrame : -1, -1});
        return;
    }
    for (const ComeAndGoKey& c : kComeAndGo) {
        if (key == c.key) {
            m_comeAndGo.*c.flag = IsOn(value);
            return;
        }
    }

    // A plain function pointer, so the lambdas cannot capture `this` and get the mixer as an
    // argument. Being written inside a member function, they may still use its private members.
    struct Setting {
        const char* key;
        void (*apply)(CVirtualMixer& mixer, const std::string& value, ULONG number);
    };
    static const Setting kSettings[] = {
        // The stack.
        {"grant",
         [](CVirtualMixer& m, const std::string& v, ULONG) {
             for (const GrantSetting& g : kGrants)
                 if (v == g.value) m.m_bufferPolicy = g.policy;
         }},
        {"instances",
         [](CVirtualMixer& m, const std::string&, ULONG n) {
             // Zero, also from text that is not a number, keeps the present limit.
             if (n == 0) return;
             ForMixerSinkPins(m.m_topology, [n](PinFactory& p) {
                 p.possibleInstances = p.globalPossibleInstances = n;
             });
         }},
        {"held",
         [](CVirtualMixer& m, const std::string& v, ULONG) {
             // Checked up front because the comparisons below would turn an unknown word into
             // false for both pins. A known one sets both flags, so held=capture also releases the
             // render pin.
             if (v != "none" && v != "capture" && v != "render" && v != "both") return;
             if (PinFactory* p = MixerSinkPin(m.m_topology, kMixerCapture, kCaptureSinkPin))
                 p->heldByEngine = v == "capture" || v == "both";
             if (PinFactory* p = MixerSinkPin(m.m_topology, kMixerRender, kRenderSinkPin))
                 p->heldByEngine = v == "render" || v == "both";
         }},
        {"validbits",
         [](CVirtualMixer& m, const std::string&, ULONG n) {
             // Other depths are ignored, so the ranges hold 24 or 32 after this key or stay
             // unchanged.
             if (n != 24 && n != 32) return;
             ForMixerSinkPins(m.m_topology, [n](PinFactory& p) {
                 for (DataRange& r : p.dataRanges) r.minimumBitsPerSample = r.maximumBitsPerSample = n;
             });
         }},
        {"rangeattributes",
         [](CVirtualMixer& m, const std::string& v, ULONG) {
             ForMixerSinkPins(m.m_topology, [&v](PinFactory& p) {
                 for (DataRange& r : p.dataRanges) r.attributes = IsOn(v);
             });
         }},
        {"hwlatency",
         [](CVirtualMixer& m, const std::string& v, ULONG) {
             // Unlike IsOn alone, this tells off from unknown text, which keeps the current
             // answer. AfterBuffer cannot be chosen with this key.
             if (IsOn(v)) m.m_stack.hwLatency = HwLatencyAnswer::AnyTime;
             else if (v == "off" || v == "0") m.m_stack.hwLatency = HwLatencyAnswer::Refused;
         }},
        // The device.
        {"capture",
         [](CVirtualMixer& m, const std::string& v, ULONG) {
             // The driver opens a capture pin looped whenever it lists looped
             // streaming: a standard capture pin lists standard alone.
             if (PinFactory* p = MixerSinkPin(m.m_topology, kMixerCapture, kCaptureSinkPin))
                 p->interfaces = std::vector<ULONG>{v == "standard"
                                                        ? ULONG(KSINTERFACE_STANDARD_STREAMING)
                                                        : ULONG(KSINTERFACE_STANDARD_LOOPED_STREAMING)};
         }},
        {"render",
         [](CVirtualMixer& m, const std::string& v, ULONG) {
             // Any value but "looped" lists standard first. The capture key leans the other way:
             // any value but "standard" gives looped.
             if (PinFactory* p = MixerSinkPin(m.m_topology, kMixerRender, kRenderSinkPin))
                 p->interfaces = v == "looped" ? kLoopedOnly : kStandardFirst;
         }},
        {"channels",
         [](CVirtualMixer& m, const std::string&, ULONG n) {
             // Applies to the capture pin alone; the render pin keeps its channel limits.
             PinFactory* p = MixerSinkPin(m.m_topology, kMixerCapture, kCaptureSinkPin);
             if (p && n > 0)
                 for (DataRange& range : p->dataRanges) range.maximumChannels = n;
         }},
        {"loopback", [](CVirtualMixer& m, const std::string&, ULONG n) { m.SetLoopback(true, n); }},
        {"jitter", [](CVirtualMixer& m, const std::string&, ULONG n) { m.m_faults.jitterMs = n; }},
        // The stream model.
        {"step",
         [](CVirtualMixer& m, const std::string&, ULONG n) {
             // Zero is ignored here, whereas fifo= accepts it, as the standard profile's FIFO is 0
             // too.
             if (n > 0) m.m_model.stepFrames = n;
         }},
        {"fifo", [](CVirtualMixer& m, const std::string&, ULONG n) { m.m_model.fifoFrames = n; }},
        {"capturepos",
         [](CVirtualMixer& m, const std::string& v, ULONG) {
             // An unknown word keeps the current mode.
             if (v == "documented") m.m_model.capturePosition = CapturePosition::Documented;
             else if (v == "lagging") m.m_model.capturePosition = CapturePosition::Lagging;
             else if (v == "still") m.m_model.capturePosition = CapturePosition::Still;
         }},
        {"unplugafter",
         [](CVirtualMixer& m, const std::string&, ULONG n) { m.m_comeAndGo.unplugAfterProperties = n; }},
        // Reply fuzzing.
        {"fuzz",
         [](CVirtualMixer& m, const std::string&, ULONG n) {
             // The value is just the seed: fuzz=0 also switches fuzzing on, with seed 0. The rate
             // comes from fuzzrate=, in either order.
             m.m_fuzz.enable = true;
             m.m_fuzz.seed = n;
             // Restarts the numbering, but unlike SetReplyFuzz keeps the total and the records
             // gathered so far.
             m.m_fuzzRequest = 0;
         }},
        {"fuzzrate", [](CVirtualMixer& m, const std::string&, ULONG n) { m.m_fuzz.percent = n; }},
    };
    for (const Setting& s : kSettings) {
        if (key == s.key) {
            s.apply(*this, value, number);
            return;
        }
    }
}

// Decides from the stack rules whether this pin replies to a latency query. Under AfterBuffer the
// answer changes over the pin's life, turning true once rtBuffer is set.
bool CVirtualMixer::AnswersLatency(const PinObject& pin) const
{
    switch (m_stack.hwLatency) {
    case HwLatencyAnswer::Refused:
        return false;
    case HwLatencyAnswer::AfterBuffer:
        return pin.rtBuffer != nullptr;
    case HwLatencyAnswer::AnyTime:
        return true;
    }
    // Reached only with a value outside the enumeration, which counts as refused.
    return false;
}

// Returns a copy, so later changes to the rules do not show in it.
StackRules CVirtualMixer::GetStackRules()
{
    CLock lock(m_cs);
    return m_stack;
}

// Replaces the rules alone. Pins, stream model and grant keep what the last profile or setting
// gave them, so this is not the same as choosing a profile.
void CVirtualMixer::SetStackRules(const StackRules& rules)
{
    CLock lock(m_cs);
    m_stack = rules;
}

// Withdrawing the offer sets Refused, even if the rule was AfterBuffer before; the earlier answer
// is not remembered.
void CVirtualMixer::OfferHardwareLatency(bool offer)
{
    CLock lock(m_cs);
    m_stack.hwLatency = offer ? HwLatencyAnswer::AnyTime : HwLatencyAnswer::Refused;
}

DWORD StatusOf(DWORD win32Error)
{
    struct Pair {
        DWORD error;
        DWORD status;
    };
    // Success needs its own row because the fallback is a failure status.
    static const Pair kStatuses[] = {
        {ERROR_SUCCESS, kStatusSuccess},
        {ERROR_DEVICE_NOT_CONNECTED, kStatusNotConnected},
        {ERROR_OPERATION_ABORTED, kStatusCancelled},
        {ERROR_INVALID_FUNCTION, 0xC0000010},      // STATUS_INVALID_DEVICE_REQUEST
        {ERROR_INVALID_PARAMETER, 0xC000000D},     // STATUS_INVALID_PARAMETER
        {ERROR_NOT_FOUND, 0xC0000225},             // STATUS_NOT_FOUND
        {ERROR_INSUFFICIENT_BUFFER, 0xC0000023},   // STATUS_BUFFER_TOO_SMALL
        {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017},     // STATUS_NO_MEMORY
        {ERROR_BAD_COMMAND, 0xC0000184},           // STATUS_INVALID_DEVICE_STATE
        {ERROR_NOT_SUPPORTED, 0xC00000BB},         // STATUS_NOT_SUPPORTED
    };
    // An error without a row, such as the ERROR_MORE_DATA that reply fuzzing can draw, ends in the
    // general failure below.
    for (const Pair& p : kStatuses)
        if (p.error == win32Error) return p.status;
    return 0xC0000001;  // STATUS_UNSUCCESSFUL: ERROR_GEN_FAILURE
}

} // namespace vmix
