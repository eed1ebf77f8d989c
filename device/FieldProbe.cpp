// The field probe: the stack's answers for the mixer, and its looped
// streaming measured.
#include "device/FieldProbe.h"

#include "device/HardwareMatch.h"
#include "device/MixerDevice.h"
#include "ks/KsMultipleItem.h"
#include "ks/KsPlatform.h"

#include <mmsystem.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// One rate serves both to open the device and to turn performance-counter ticks into frames, so a
// change here moves both together.
constexpr double kSampleRate = 48000.0;
// Interfaces listed at most (a PC may have many audio devices; the mixer's
// are detailed whatever their place).
constexpr DWORD kMaxListedInterfaces = 64;
constexpr DWORD kDetailDataSize = 525;
// Buffers of this size start zeroed and are filled to one byte less at most, so the text in them
// stays terminated.
constexpr size_t kPathSize = 260;
// How long the measuring loop waits for a notification before it reads the
// positions anyway.
constexpr DWORD kPollMs = 1;
// Moves of a position at the start of a run left out of its step.
constexpr ULONG kWarmUpMoves = 4;

// Pairs a category with the word printed for it. The GUIDs are held by address, so they must be
// objects that outlive the table.
struct AliasCategory {
    const GUID* guid;
    const char* name;
};
// ListFilters asks for an alias in each of these categories, in this order. A further row is
// printed without any other change.
const AliasCategory kAliasCategories[] = {
    { &KSCATEGORY_CAPTURE, "capture" },
    { &KSCATEGORY_RENDER, "render" },
    { &KSCATEGORY_REALTIME, "realtime" },
};

// The device-interface set of one listing.
class InterfaceSet {
public:
    // The two flags limit the set to devices that are present and that expose an interface of the
    // category. A failure is kept as an invalid handle, so the caller must ask IsValid() before it
    // enumerates.
    InterfaceSet()
        : m_set(KsPlatform().SetupDiGetClassDevsA(&KSCATEGORY_AUDIO, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE))
    {
    }
    // The set is released here on whichever path leaves the listing. A failed request left nothing
    // to destroy, hence the test.
    ~InterfaceSet()
    {
        if (IsValid())
            KsPlatform().SetupDiDestroyDeviceInfoList(m_set);
    }
    // The object owns its set: a copy would destroy the same handle a second time.
    InterfaceSet(const InterfaceSet&) = delete;
    InterfaceSet& operator=(const InterfaceSet&) = delete;
    bool IsValid() const { return CKsIrpTarget::IsValidHandle(m_set); }
    HDEVINFO get() const { return m_set; }

private:
    HDEVINFO m_set;
};

// Tells the mixer by its hardware id within the interface path. Only the path is folded to lower
// case, so kHardwareIdFragment must itself be written in lower case or nothing matches.
bool IsMixerPath(const char* path)
{
    char lower[kPathSize] = {};
    // A longer path is cut to kPathSize - 1 characters. The last byte of the zeroed buffer then
    // still ends the string for strstr.
    const size_t n = strnlen(path, kPathSize - 1);
    for (size_t i = 0; i < n; ++i)
        lower[i] = path[i] >= 'A' && path[i] <= 'Z' ? static_cast<char>(path[i] - 'A' + 'a') : path[i];
    return strstr(lower, kHardwareIdFragment) != nullptr;
}

// The name starts with a blank so that it can be appended straight after the flags. An unknown id
// gives an empty string and the line shows the bare number.
const char* InterfaceIdName(const GUID& set, ULONG id)
{
    // Ids have a meaning only within their set. The same number in another set names something
    // else, so it gets no name.
    if (!IsEqualGUID(set, KSINTERFACESETID_Standard))
        return "";
    switch (id) {
    case KSINTERFACE_STANDARD_STREAMING:
        return " (standard streaming)";
    case KSINTERFACE_STANDARD_LOOPED_STREAMING:
        return " (looped streaming)";
    case KSINTERFACE_STANDARD_CONTROL:
        return " (control)";
    default:
        return "";
    }
}

// The direction is seen from the filter: data flowing into the pin is what a client plays, and
// data flowing out is what it records.
const char* DataFlowName(KSPIN_DATAFLOW flow)
{
    return flow == KSPIN_DATAFLOW_IN ? "in (a client writes: render)"
           : flow == KSPIN_DATAFLOW_OUT ? "out (a client reads: capture)"
                                        : "unknown";
}

// PrintPin takes the instance counts for the summary only from pins that are sink or both, the
// kinds a client can connect to.
const char* CommunicationName(KSPIN_COMMUNICATION communication)
{
    switch (communication) {
    case KSPIN_COMMUNICATION_NONE:
        return "none";
    case KSPIN_COMMUNICATION_SINK:
        return "sink";
    case KSPIN_COMMUNICATION_SOURCE:
        return "source";
    case KSPIN_COMMUNICATION_BOTH:
        return "both";
    case KSPIN_COMMUNICATION_BRIDGE:
        return "bridge";
    default:
        return "unknown";
    }
}

// Converts the pin's name to the ANSI code page for the report. A name that cannot be converted is
// printed as an empty string.
std::string PinName(const CKsPin* pin)
{
    // The device driver delivers a wide-character name.
    WCHAR wide[kPinNameBytes / sizeof(WCHAR) + 1] = {};
    // The array is one character longer than the name field. That last zero is not copied over, so
    // a name that fills its field is still terminated for the conversion.
    memcpy(wide, pin->m_szPinName, sizeof(wide) - sizeof(WCHAR));
    char name[kPathSize] = {};
    // With a length of -1 the conversion runs up to and including the terminator. It fails when
    // the result does not fit, and what is in the buffer is then dropped.
    if (!WideCharToMultiByte(CP_ACP, 0, wide, -1, name, sizeof(name) - 1, nullptr, nullptr))
        name[0] = '\0';
    return name;
}

// Prints how many instances of a pin factory are possible and how many exist, first for this
// filter and then across all of its instances. A refusal of one query does not stop the other.
void PrintInstances(CProbeReport& report, int indent, CKsFilter* filter, ULONG pinId,
                    ULONG* pPossible = nullptr)
{
    KSPIN_CINSTANCES instances = {};
    HRESULT hr = filter->GetPinPropertySimple(pinId, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES,
                                              &instances, sizeof(instances));
    if (SUCCEEDED(hr)) {
        report.Line(indent, "KSPROPERTY_PIN_CINSTANCES: possible %lu, current %lu",
                    static_cast<unsigned long>(instances.PossibleCount),
                    static_cast<unsigned long>(instances.CurrentCount));
        // The caller's value is written only when the query succeeded. PrintPin starts it at 0, so
        // a refused query stays "not read" in the findings.
        if (pPossible)
            *pPossible = instances.PossibleCount;
    } else {
        report.Line(indent, "KSPROPERTY_PIN_CINSTANCES: refused (0x%08lx)",
                    static_cast<unsigned long>(hr));
    }
    hr = filter->GetPinPropertySimple(pinId, KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES,
                                      &instances, sizeof(instances));
    if (SUCCEEDED(hr))
        report.Line(indent, "KSPROPERTY_PIN_GLOBALCINSTANCES: possible %lu, current %lu",
                    static_cast<unsigned long>(instances.PossibleCount),
                    static_cast<unsigned long>(instances.CurrentCount));
    else
        report.Line(indent, "KSPROPERTY_PIN_GLOBALCINSTANCES: refused (0x%08lx)",
                    static_cast<unsigned long>(hr));
}

// One looped buffer request and the stack's answer.
struct GrantSeen {
    // ProbeGrants adds one entry per request for both pins to the same list. The frame size is
    // therefore kept with each entry, as the pins may differ in it.
    ULONG nAsked;
    ULONG nGranted;  // 0: refused
    ULONG nBlockAlign;
};

// The virtual mixer's grant rules (see vmix/VirtualMixer.h): what each
// grants for a request of `asked` bytes on a pin of `blockAlign` bytes a
// frame.
struct GrantRule {
    // The key is the text that follows "grant=" in the summary. The function must be a plain one
    // without state, as it is held by pointer.
    const char* key;
    ULONG (*grant)(ULONG asked, ULONG blockAlign);
};
// Both sizes are in bytes. The "up" and "down" rules count in pages, the "128" rule in multiples
// of kAlignment.
constexpr ULONG kPage = 4096;
constexpr ULONG kAlignment = 128;
// The order matters, as GrantKey takes the first rule that fits. For 5000 bytes asked, "exact"
// gives 5000, "up" 8192 and "down" 4096. "down" never goes below one page, so 1000 bytes give
// 4096.
const GrantRule kGrantRules[] = {
    { "exact", [](ULONG asked, ULONG) { return asked; } },
    { "up", [](ULONG asked, ULONG) { return (asked + kPage - 1) / kPage * kPage; } },
    { "down", [](ULONG asked, ULONG) { return std::max<ULONG>(asked / kPage, 1) * kPage; } },
    { "128",
      [](ULONG asked, ULONG blockAlign) {
          // Rounds up to whole frames, then adds frames until the byte count is a multiple of 128.
          // For 1000 bytes at 6 bytes a frame: 167 frames are 1002 bytes, and the first fit is 192
          // frames, 1152 bytes. The search ends because any multiple of 128 frames fits.
          ULONG frames = (asked + blockAlign - 1) / blockAlign;
          while (static_cast<unsigned long long>(frames) * blockAlign % kAlignment != 0)
              ++frames;
          return frames * blockAlign;
      } },
    { "less",
      [](ULONG asked, ULONG blockAlign) {
          // Three quarters of the whole frames asked for, and one frame at least. For 1024 bytes
          // at 8 bytes a frame: 128 frames become 96, so 768 bytes.
          return std::max<ULONG>(asked / blockAlign * 3 / 4, 1) * blockAlign;
      } },
};

// The rule that gives every grant seen, or null.
const char* GrantKey(const std::vector<GrantSeen>& grants)
{
    // Without this test the loop below would find the first rule true of an empty list and report
    // "exact" for a stack that was never asked.
    if (grants.empty())
        return nullptr;
    // When several rules fit, the first wins: a lone grant of 4096 bytes for 4096 asked at 8 bytes
    // a frame fits "exact", "up", "down" and "128", and "exact" is reported. Only sizes that are
    // not whole pages tell these apart.
    for (const GrantRule& rule : kGrantRules) {
        bool all = true;
        // The order of the tests matters: the frame size is checked before the rule runs, since
        // two rules divide by it. One refused request, granted 0, makes each rule fail, and no key
        // is given.
        for (const GrantSeen& g : grants)
            all = all && g.nGranted && g.nBlockAlign && rule.grant(g.nAsked, g.nBlockAlign) == g.nGranted;
        if (all)
            return rule.key;
    }
    // No single rule explains the grants of both pins, so the summary leaves the key out.
    return nullptr;
}

// What the probe learnt, for the summary at the end.
struct ProbeFindings {
    // Requests of both pins together: the summary looks for one rule that explains them all.
    std::vector<GrantSeen> grants;
    bool bListed = false;
    ULONG nCapturePossible = 0;  // 0: not read
    ULONG nRenderPossible = 0;
    std::string captureGrants;
    std::string renderGrants;
    unsigned long long nCaptureStep = 0;  // 0: not measured
    unsigned long long nRenderStep = 0;
    // Negative means not measured. Zero cannot serve for that here, as it is a possible
    // read-ahead.
    double dRenderReadAhead = -1.0;
    std::string captureOffset;
    // Stays null when the offsets fit none of the patterns StreamLooped knows. The summary then
    // leaves the key out.
    const char* capturePosition = nullptr;  // the virtual mixer's capturepos= that matches
};

// Prints one pin factory from its descriptor and two live queries, and keeps the possible
// instances of the pins a client can open. An array the descriptor lacks is skipped rather than
// read.
void PrintPin(CProbeReport& report, CKsFilter* filter, CKsPin* pin, ProbeFindings& findings)
{
    const PinDescriptor* d = pin->GetPinDescriptor();
    report.Line(2, "pin %lu: data flow %s, communication %s",
                static_cast<unsigned long>(pin->GetId()), DataFlowName(d->DataFlow),
                CommunicationName(d->Communication));
    report.Line(3, "category %s, name \"%s\"", GuidName(pin->m_guidCategory).c_str(),
                PinName(pin).c_str());
    for (ULONG i = 0; d->Interfaces && i < d->InterfacesCount; ++i)
        report.Line(3, "interface %s id %lu flags 0x%lx%s", GuidName(d->Interfaces[i].Set).c_str(),
                    static_cast<unsigned long>(d->Interfaces[i].Id),
                    static_cast<unsigned long>(d->Interfaces[i].Flags),
                    InterfaceIdName(d->Interfaces[i].Set, d->Interfaces[i].Id));
    if (!d->Interfaces)
        report.Line(3, "interfaces: not delivered");
    for (ULONG i = 0; d->Mediums && i < d->MediumsCount; ++i)
        report.Line(3, "medium %s id %lu flags 0x%lx", GuidName(d->Mediums[i].Set).c_str(),
                    static_cast<unsigned long>(d->Mediums[i].Id),
                    static_cast<unsigned long>(d->Mediums[i].Flags));
    // Stays 0 when the query is refused, which the findings read as "not read".
    ULONG possible = 0;
    PrintInstances(report, 3, filter, pin->GetId(), &possible);
    // A pin that is no sink is not one a client opens, so its instance count would mislead the
    // summary.
    const bool sink = d->Communication == KSPIN_COMMUNICATION_SINK ||
                      d->Communication == KSPIN_COMMUNICATION_BOTH;
    // The first pin with a count above zero settles the figure: for capture pins with 0, 2 and 1
    // possible instances, 2 is kept.
    if (sink && d->DataFlow == KSPIN_DATAFLOW_OUT && !findings.nCapturePossible)
        findings.nCapturePossible = possible;
    if (sink && d->DataFlow == KSPIN_DATAFLOW_IN && !findings.nRenderPossible)
        findings.nRenderPossible = possible;

    PKSMULTIPLE_ITEM ranges = nullptr;
    const HRESULT hr =
        filter->GetPinPropertyMulti(pin->GetId(), KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &ranges);
    // The block is handed to its owner before the result is tested, so both branches below leave
    // it to the same cleanup.
    KsMultipleItemPtr owned(ranges);
    if (FAILED(hr) || !ranges)
        report.Line(3, "data ranges: refused (0x%08lx)", static_cast<unsigned long>(hr));
    else
        PrintDataRanges(report, 3, reinterpret_cast<const BYTE*>(ranges), ranges->Size);
}

// The audio filters the system lists, their aliases, and the mixer's pins.
void ListFilters(CProbeReport& report, ProbeFindings& findings)
{
    report.Heading("Audio filters (interfaces of KSCATEGORY_AUDIO)");
    IKsPlatform& platform = KsPlatform();
    InterfaceSet set;
    if (!set.IsValid()) {
        report.Line(1, "the system lists none (SetupDiGetClassDevs failed: %lu)",
                    static_cast<unsigned long>(GetLastError()));
        return;
    }
    DWORD index = 0;
    for (;; ++index) {
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof(data);
        // The end of the list and a failure both end the walk here. The index then equals the
        // number of interfaces printed, which the test after the loop uses.
        if (!platform.SetupDiEnumDeviceInterfaces(set.get(), nullptr, &KSCATEGORY_AUDIO, index, &data))
            break;
        if (index >= kMaxListedInterfaces) {
            report.Line(1, "(more interfaces are not listed)");
            break;
        }
        BYTE detailBytes[kDetailDataSize] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBytes);
        // SetupAPI wants the size of the fixed structure here, not that of the buffer. The
        // buffer's size is passed to the call separately, and a wrong value here makes the call
        // fail.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA devInfo = {};
        devInfo.cbSize = sizeof(devInfo);
        const BOOL havePath = platform.SetupDiGetDeviceInterfaceDetailA(
            set.get(), &data, detail, sizeof(detailBytes), nullptr, &devInfo);
        // Forces an end on the text before its length is taken, whatever the call wrote.
        detailBytes[sizeof(detailBytes) - 1] = '\0';
        char path[kPathSize] = {};
        if (havePath)
            memcpy(path, detail->DevicePath, strnlen(detail->DevicePath, sizeof(path) - 1));

        char friendly[kPathSize] = {};
        // The friendly name is a value under the interface's own registry key. Without the key or
        // the value the name is printed empty.
        HKEY key = platform.SetupDiOpenDeviceInterfaceRegKey(set.get(), &data, 0, KEY_READ);
        // SetupAPI reports failure with INVALID_HANDLE_VALUE, while a null key is what other
        // registry code would expect. Both are turned away.
        if (key && key != static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
            // The size passed is one byte short of the buffer. A registry string may be stored
            // without its terminator, and the spare byte supplies it.
            DWORD type = 0, size = sizeof(friendly) - 1;
            if (platform.RegQueryValueExA(key, "FriendlyName", nullptr, &type,
                                          reinterpret_cast<BYTE*>(friendly), &size) != ERROR_SUCCESS)
                friendly[0] = '\0';
            friendly[sizeof(friendly) - 1] = '\0';
            platform.RegCloseKey(key);
        }
        const bool mixer = havePath && IsMixerPath(path);
        report.Line(1, "[%lu] %s%s", static_cast<unsigned long>(index),
                    havePath ? path : "(no path: SetupDiGetDeviceInterfaceDetail failed)",
                    mixer ? "   <- the mixer" : "");
        report.Line(2, "friendly name \"%s\", flags 0x%lx", friendly,
                    static_cast<unsigned long>(data.Flags));
        // Built up as one line, for example "capture (flags 0x1), no render, realtime (flags
        // 0x1)". The comma is put before an entry when the text already holds one.
        std::string aliases;
        for (const AliasCategory& category : kAliasCategories) {
            SP_DEVICE_INTERFACE_DATA alias = {};
            alias.cbSize = sizeof(alias);
            char text[64];
            if (platform.SetupDiGetDeviceInterfaceAlias(set.get(), &data, category.guid, &alias))
                snprintf(text, sizeof(text), "%s%s (flags 0x%lx)", aliases.empty() ? "" : ", ",
                         category.name, static_cast<unsigned long>(alias.Flags));
            else
                snprintf(text, sizeof(text), "%sno %s", aliases.empty() ? "" : ", ", category.name);
            aliases += text;
        }
        report.Line(2, "aliases: %s", aliases.c_str());
        // Other devices are listed but not opened.
        if (!mixer)
            continue;
        findings.bListed = true;

        HRESULT hr = S_OK;
        // The constructor reports through hr, so there are two failures to tell apart: no object
        // at all, and an object whose hr says it is unusable. The second still has to be deleted.
        CKsFilter* filter = new (std::nothrow) CKsFilter(path, &hr);
        if (!filter) {
            report.Line(2, "out of memory");
            continue;
        }
        if (SUCCEEDED(hr))
            hr = filter->Instantiate();
        if (FAILED(hr)) {
            report.Line(2, "the filter does not open (0x%08lx)", static_cast<unsigned long>(hr));
        } else {
            // The count and the loop below use whatever the list holds, so after a failed
            // enumeration any pins already found are still printed.
            hr = filter->EnumeratePins();
            report.Line(2, "pin factories: %lu%s", static_cast<unsigned long>(filter->m_listPins.GetCount()),
                        FAILED(hr) ? " (the pins' listing failed)" : "");
            for (auto* entry = filter->m_listPins.GetFirst(); entry; entry = entry->next)
                PrintPin(report, filter, entry->item, findings);
        }
        // Reached whether the filter opened or not. The deletion comes before the next interface,
        // so the listing does not pile up filters.
        delete filter;
    }
    if (index == 0)
        report.Line(1, "none listed");
}

// Prints the latency a pin reports. RunFieldProbe asks before a buffer exists and StreamLooped
// after one is allocated, so the two answers can be compared in the report.
void PrintLatency(CProbeReport& report, int indent, const char* label, CKsAudPin* pin)
{
    KSRTAUDIO_HWLATENCY latency = {};
    const HRESULT hr = pin->GetHWLatency(&latency);
    if (FAILED(hr)) {
        report.Line(indent, "%s: refused (0x%08lx)", label, static_cast<unsigned long>(hr));
        return;
    }
    // FifoSize is in bytes and is also shown in frames: 768 bytes at 8 bytes a frame are 96.0. The
    // two delays are in units of 100 ns, so 10000 would be 1 ms.
    const ULONG blockAlign = pin->m_pksDataFormatWfx->WaveFormatEx.nBlockAlign;
    report.Line(indent, "%s: FifoSize %lu bytes (%.1f frames), ChipsetDelay %lu, CodecDelay %lu (100 ns)",
                label, static_cast<unsigned long>(latency.FifoSize),
                blockAlign ? static_cast<double>(latency.FifoSize) / blockAlign : 0.0,
                static_cast<unsigned long>(latency.ChipsetDelay),
                static_cast<unsigned long>(latency.CodecDelay));
}

// Prints the format the pin was opened with and its instance counts. The counts are asked again
// here because the driver's own pin is now open, unlike during the listing.
void PrintOpenPin(CProbeReport& report, const char* label, CKsAudPin* pin)
{
    const WAVEFORMATEX& wfx = pin->m_pksDataFormatWfx->WaveFormatEx;
    WORD validBits = wfx.wBitsPerSample;
    // Only the extensible format has the field for valid bits, as with 24 valid bits in a 32-bit
    // container. For a plain format the container size stands, since reading further would go past
    // the structure.
    if (wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE)
        validBits = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wfx).Samples.wValidBitsPerSample;
    report.Line(1, "%s pin %lu: %s streaming, %u channels, %u-bit containers, %u valid bits, %lu Hz, "
                   "%u bytes a frame, format tag 0x%04x",
                label, static_cast<unsigned long>(pin->GetId()), pin->m_fLooped ? "looped" : "standard",
                wfx.nChannels, wfx.wBitsPerSample, validBits,
                static_cast<unsigned long>(wfx.nSamplesPerSec), wfx.nBlockAlign, wfx.wFormatTag);
    PrintInstances(report, 2, pin->m_pFilter, pin->GetId());
}

// One raw buffer request per size, each on a fresh pin handle: the stack's
// own answer, without the retries the driver makes.
std::string ProbeGrants(CProbeReport& report, const char* label, CKsAudPin* pin,
                        const std::vector<ULONG>& sizes, std::vector<GrantSeen>& seen)
{
    // One entry per size, for example "4096 -> 4096, 5000 -> 8192". The summary prints it as it
    // stands.
    std::string summary;
    const ULONG blockAlign = pin->m_pksDataFormatWfx->WaveFormatEx.nBlockAlign;
    for (ULONG size : sizes) {
        char text[128];
        // Comes before each request so that an earlier grant cannot shape the next answer. If it
        // fails, no request is made and the size is recorded as refused with that error.
        HRESULT hr = pin->RenewLoopedBuffer();
        KSRTAUDIO_BUFFER buffer = {};
        if (SUCCEEDED(hr))
            hr = pin->RequestBuffer(size, &buffer);
        if (FAILED(hr)) {
            // A refusal is kept as 0 bytes rather than left out, so that GrantKey does not name a
            // rule the stack did not follow throughout.
            seen.push_back({ size, 0, blockAlign });
            report.Line(1, "%s: asked %lu bytes: refused (0x%08lx)", label,
                        static_cast<unsigned long>(size), static_cast<unsigned long>(hr));
            snprintf(text, sizeof(text), "%s%lu -> refused", summary.empty() ? "" : ", ",
                     static_cast<unsigned long>(size));
        } else {
            // The size is reported even when it is no whole number of frames: 4096 bytes at 6
            // bytes a frame print as "682 frames and a part", as 4 bytes remain.
            const ULONG granted = buffer.ActualBufferSize;
            seen.push_back({ size, granted, blockAlign });
            report.Line(1, "%s: asked %lu bytes: granted %lu bytes (%lu frames%s), %s asked%s", label,
                        static_cast<unsigned long>(size), static_cast<unsigned long>(granted),
                        static_cast<unsigned long>(blockAlign ? granted / blockAlign : 0),
                        blockAlign && granted % blockAlign ? " and a part" : "",
                        granted == size ? "as" : granted > size ? "more than" : "less than",
                        buffer.BufferAddress ? "" : ", no address");
            snprintf(text, sizeof(text), "%s%lu -> %lu", summary.empty() ? "" : ", ",
                     static_cast<unsigned long>(size), static_cast<unsigned long>(granted));
        }
        summary += text;
    }
    return summary;
}

// One pin's positions during the looped run.
struct PinTrack {
    // StreamLooped fills the first group of fields while it sets up. ReadPosition and
    // NoteNotification keep the rest up to date during the run, and PrintTrack reads them
    // afterwards.
    const char* label = "";
    CKsAudPin* pin = nullptr;
    bool bCapture = false;
    ULONG nBlockAlign = 0;
    ULONG nBufferFrames = 0;
    // 0 means that the pin got no buffer. The later passes over the tracks skip it by this.
    ULONG nBufferBytes = 0;
    bool bRunning = false;

    // False until one reading has succeeded. Before that the "last" fields hold nothing to measure
    // a move from.
    bool bHave = false;
    LONGLONG nLastTime = 0;   // the middle of the last reading's request
    LONGLONG nLastStart = 0;  // when it was sent
    ULONGLONG nLastPlay = 0, nLastWrite = 0;  // bytes in the buffer
    // Frames summed over turns of the buffer, not places in it. A total of zero means that the
    // offset stood still, which decides what is said of the capture offsets.
    ULONGLONG nPlayFrames = 0, nWriteFrames = 0;  // unwrapped, frames since the first reading
    LONGLONG nLastNotification = 0;
    // The readings count successes only. Failed and out-of-range ones are counted apart and are
    // not part of that number.
    ULONG nReadings = 0, nFailures = 0, nOutOfRange = 0, nNotifications = 0;
    ULONG nPlayMoves = 0, nWriteMoves = 0;

    // Only the moves fit for judging the step. The distributions below take the other moves as
    // well.
    std::vector<unsigned long long> playSteps, writeSteps;
    std::vector<ULONG> notifiedFrames;  // PlayOffset's frame read at each notification
    CProbeDistribution playStepDist, writeStepDist, aheadDist, lagDist, spacingDist;
};

// Frames an offset moved since the last reading: the change within the
// buffer, in bytes (a granted buffer need not hold whole frames, so the
// offsets of later turns need not fall on frames of the first), plus the
// whole turns that `elapsedFrames` accounts for. An offset that has not
// changed has not moved: one that stands still is no offset that went
// round.
ULONGLONG Advance(const PinTrack& t, ULONGLONG from, ULONGLONG to, double elapsedFrames)
{
    // Offsets and size are 64-bit here, so adding n before the subtraction cannot overflow.
    const ULONGLONG n = t.nBufferBytes;
    // The modulo unwraps an offset that passed the end. In a buffer of 3840 bytes, from 3600 to
    // 240 is 240 + 3840 - 3600 = 480 bytes. Adding n first keeps the unsigned difference from
    // going below zero.
    const ULONGLONG within = (to + n - from % n) % n;
    if (within == 0)
        return 0;
    const double elapsedBytes = elapsedFrames * t.nBlockAlign;
    // The nearest whole number of turns that fits the time. With 480 bytes within the buffer of
    // 3840 and 8160 bytes elapsed, (8160 - 480) / 3840 gives 2 turns. With an elapsed time of 0
    // the result is never above 0, so only the change within the buffer counts.
    const double turns = std::floor((elapsedBytes - static_cast<double>(within)) / n + 0.5);
    const ULONGLONG bytes = within + (turns > 0 ? static_cast<ULONGLONG>(turns) * n : 0);
    // Rounds to the nearest frame: 480 + 2 * 3840 = 8160 bytes are 1020 frames at 8 bytes a frame.
    return (bytes + t.nBlockAlign / 2) / t.nBlockAlign;
}

// Reads the pin's position and updates its figures; true when it was read.
// A move counts towards the step only when the readings came within half a
// turn of the buffer, so that the position cannot have come round it
// between them (even with an answer up to a step of half a turn old); other
// moves are taken as the time between the readings says.
bool ReadPosition(PinTrack& t, double ticksPerFrame)
{
    // The counter is read on both sides of the call, since the call itself takes time and the
    // position may belong to any moment within it.
    KSAUDIO_POSITION position = {};
    LARGE_INTEGER before, after;
    QueryPerformanceCounter(&before);
    const HRESULT hr = t.pin->GetPosition(&position);
    QueryPerformanceCounter(&after);
    if (FAILED(hr)) {
        ++t.nFailures;
        return false;
    }
    // An offset equal to the buffer's size is rejected too. The arithmetic below relies on offsets
    // that lie inside the buffer.
    if (position.PlayOffset >= t.nBufferBytes || position.WriteOffset >= t.nBufferBytes) {
        ++t.nOutOfRange;
        return false;
    }
    ++t.nReadings;
    // The middle of the call is the best single time for the answer. Sent at 100 ticks and
    // answered at 140, the reading is dated 120.
    const LONGLONG middle = before.QuadPart + (after.QuadPart - before.QuadPart) / 2;
    if (t.bHave) {
        const double elapsed = static_cast<double>(middle - t.nLastTime) / ticksPerFrame;
        // The longest time that can lie between the two positions runs from the sending of the
        // last request to the arrival of this answer. In a buffer of 960 frames it must stay under
        // 480 frames, 10 ms at 48 kHz, for the move to count as close.
        const double longest = static_cast<double>(after.QuadPart - t.nLastStart) / ticksPerFrame;
        const bool close = longest < t.nBufferFrames / 2.0;
        // A close move gets an elapsed time of 0, so Advance adds no turns. Otherwise the time
        // decides how often the offset went round.
        const ULONGLONG play = Advance(t, t.nLastPlay, position.PlayOffset, close ? 0.0 : elapsed);
        const ULONGLONG write = Advance(t, t.nLastWrite, position.WriteOffset, close ? 0.0 : elapsed);
        // The first moves after the start may be parts of a step (the pin
        // began between two of the device's service intervals): the step is
        // judged from the moves after them.
        if (play) {
            // The count is raised before the test, so the fifth move is the first that may enter
            // the step. Moves that were not close still use up the warm-up.
            if (++t.nPlayMoves > kWarmUpMoves && close)
                t.playSteps.push_back(play);
            t.playStepDist.Add(static_cast<double>(play));
        }
        if (write) {
            if (++t.nWriteMoves > kWarmUpMoves && close)
                t.writeSteps.push_back(write);
            t.writeStepDist.Add(static_cast<double>(write));
        }
        t.nPlayFrames += play;
        t.nWriteFrames += write;
    }
    // How far WriteOffset leads, across the end of the buffer if need be: with 3840 bytes, write
    // at 100 and play at 3700 give 240 bytes, 30 frames at 8 bytes a frame. Equal offsets give 0,
    // so a lead of a whole buffer cannot be told from none.
    const ULONGLONG ahead =
        (position.WriteOffset + t.nBufferBytes - position.PlayOffset) % t.nBufferBytes;
    t.aheadDist.Add(static_cast<double>(ahead / t.nBlockAlign));
    t.bHave = true;
    // Reached only after a usable reading. After a failed one the next move is measured from the
    // last good reading, with the whole gap as its elapsed time.
    t.nLastTime = middle;
    t.nLastStart = before.QuadPart;
    t.nLastPlay = position.PlayOffset;
    t.nLastWrite = position.WriteOffset;
    return true;
}

// A notification: its spacing from the one before, and where the position
// stood (judged once the position's step is known).
void NoteNotification(PinTrack& t, LONGLONG now, double ticksPerMs)
{
    ++t.nNotifications;
    // The first notification has no predecessor, and 0 stands for that.
    if (t.nLastNotification)
        t.spacingDist.Add(static_cast<double>(now - t.nLastNotification) / ticksPerMs);
    t.nLastNotification = now;
    t.notifiedFrames.push_back(static_cast<ULONG>(t.nLastPlay / t.nBlockAlign));
}

// Where the position stood at each notification, against the half boundary
// the device had just crossed: an answer may be up to one step old, so a
// position up to one step short of a boundary counts as that boundary's,
// negative; the rest as past the last boundary.
void JudgeNotifications(PinTrack& t, unsigned long long step)
{
    // The buffer notifies twice a turn, so both boundaries are judged alike by taking the frame
    // modulo half the buffer.
    const long long half = t.nBufferFrames / 2;
    if (half <= 0)
        return;
    // The limit of a quarter of the buffer keeps a large step from turning each position negative.
    // With a step of 0, none measured, no position counts as early.
    const long long early = std::min<long long>(static_cast<long long>(step), half / 2);
    for (ULONG frame : t.notifiedFrames) {
        // With a buffer of 960 frames and a step of 48, frame 500 is 20 past its boundary. Frame
        // 440 lies at or above 480 - 48 = 432 and becomes -40, and frame 930 becomes -30.
        long long past = static_cast<long long>(frame) % half;
        if (past >= half - early)
            past -= half;
        t.lagDist.Add(static_cast<double>(past));
    }
}

// Walks the pin through the states up to or down from RUN.
HRESULT StepState(CKsAudPin* pin, bool up)
{
    // A KS pin moves between STOP and RUN through the states in between, so both lists name each
    // one. They must keep the same length: the loop below picks one of them with a conditional,
    // which needs arrays of one type.
    const KSSTATE upward[] = { KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN };
    const KSSTATE downward[] = { KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP };
    HRESULT result = S_OK;
    for (KSSTATE state : up ? upward : downward) {
        const HRESULT hr = pin->SetState(state);
        // The first error is the one returned, as later ones may only follow from it.
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
        // Going up, a failed state ends the walk, since the next one builds on it. Going down, the
        // remaining states are still tried, so that the pin gets as near to STOP as it can.
        if (FAILED(hr) && up)
            break;
    }
    return result;
}

void PrintTrack(CProbeReport& report, PinTrack& t)
{
    // Fills lagDist, printed further down, and must therefore come first. It adds to the
    // distribution, so a second call for the same track would count the notifications twice.
    JudgeNotifications(t, GreatestCommonDivisor(t.playSteps));
    report.Line(1, "%s: %lu position readings (%lu failed, %lu out of the buffer), %lu notifications",
                t.label, static_cast<unsigned long>(t.nReadings), static_cast<unsigned long>(t.nFailures),
                static_cast<unsigned long>(t.nOutOfRange), static_cast<unsigned long>(t.nNotifications));
    report.Line(2, "PlayOffset moved %llu frames, WriteOffset %llu frames",
                static_cast<unsigned long long>(t.nPlayFrames),
                static_cast<unsigned long long>(t.nWriteFrames));
    report.Line(2, "PlayOffset step: %llu frames (greatest common divisor of %zu moves read "
                   "within half the buffer's turn, after the first %lu)",
                GreatestCommonDivisor(t.playSteps), t.playSteps.size(),
                static_cast<unsigned long>(kWarmUpMoves));
    t.playStepDist.Print(report, 2, "PlayOffset moves between readings", "frames", 0);
    // For capture the report shows how WriteOffset itself moves. For render only its lead over
    // PlayOffset is printed, as the read-ahead.
    if (t.bCapture) {
        report.Line(2, "WriteOffset step: %llu frames (of %zu moves)", GreatestCommonDivisor(t.writeSteps),
                    t.writeSteps.size());
        t.writeStepDist.Print(report, 2, "WriteOffset moves between readings", "frames", 0);
        t.aheadDist.Print(report, 2, "WriteOffset - PlayOffset", "frames", 0);
    } else {
        t.aheadDist.Print(report, 2, "read-ahead (WriteOffset - PlayOffset)", "frames", 0);
    }
    t.lagDist.Print(report, 2,
                    "position at a notification, past the half boundary (negative: short of it)",
                    "frames", 0);
    t.spacingDist.Print(report, 2, "notification spacing", "ms", 2);
}

// Runs in phases: allocate a buffer for each looped pin, start the pins, read positions until the
// time is up, stop and free, and only then print the tracks and fill the findings. A pin that
// cannot take part is reported and left out, and the other is still measured.
void StreamLooped(CProbeReport& report, const FieldProbeSettings& settings, CMixerDevice& device,
                  ProbeFindings& findings)
{
    char heading[96];
    snprintf(heading, sizeof(heading), "Looped streaming: %lu frames a notification, %.2f s",
             static_cast<unsigned long>(settings.nBufferFrames), settings.nStreamMs / 1000.0);
    report.Heading(heading);
    PinTrack tracks[2];
    tracks[0].label = "capture";
    tracks[0].pin = device.CapturePin();
    tracks[0].bCapture = true;
    tracks[1].label = "render";
    tracks[1].pin = device.RenderPin();
    int count = 0;
    // Filled without gaps, as the wait takes the first `count` handles. The same index in byEvent
    // leads back to the track, so a render pin alone sits at index 0.
    HANDLE events[2] = {};
    PinTrack* byEvent[2] = {};
    for (PinTrack& t : tracks) {
        if (!t.pin->m_fLooped) {
            report.Line(1, "%s: the pin streams standard requests: not measured", t.label);
            continue;
        }
        t.nBlockAlign = t.pin->m_pksDataFormatWfx->WaveFormatEx.nBlockAlign;
        // A frame size of 0 is turned into a failure here, before the divisions by it further
        // down.
        HRESULT hr = t.nBlockAlign ? t.pin->RenewLoopedBuffer() : E_FAIL;
        void* buffer = nullptr;
        ULONG bytes = 0;
        // Two notifications come per turn, so the buffer is asked for twice as large: 480 frames a
        // notification at 8 bytes a frame ask for 7680 bytes.
        if (SUCCEEDED(hr))
            hr = t.pin->AllocateBuffersWithNotification(2 * settings.nBufferFrames * t.nBlockAlign,
                                                        &buffer, &bytes);
        // Each half must hold at least one frame, as the positions are judged against half the
        // buffer.
        if (FAILED(hr) || !buffer || bytes < 2 * t.nBlockAlign) {
            report.Line(1, "%s: no looped buffer (0x%08lx, %lu bytes): not measured", t.label,
                        static_cast<unsigned long>(hr), static_cast<unsigned long>(bytes));
            // Takes the track out of the run; the later loops test the pin before they use it.
            t.pin = nullptr;
            continue;
        }
        t.nBufferBytes = bytes;
        // Taken from the size granted, not the size asked for, since the offsets turn round in the
        // granted buffer. A part of a frame at the end is dropped here but stays in nBufferBytes.
        t.nBufferFrames = bytes / t.nBlockAlign;
        report.Line(1, "%s: buffer of %lu bytes (%lu frames) for %lu asked", t.label,
                    static_cast<unsigned long>(bytes), static_cast<unsigned long>(t.nBufferFrames),
                    static_cast<unsigned long>(2 * settings.nBufferFrames * t.nBlockAlign));
        PrintLatency(report, 2, "hardware latency with the buffer allocated", t.pin);
        events[count] = t.pin->m_hNotificationEvent;
        byEvent[count] = &t;
        ++count;
    }
    // Without any event there is nothing to wait for. The findings keep their "not measured"
    // values.
    if (count == 0)
        return;

    // The pins are started only after both buffers are set up, so that the allocation of one does
    // not fall into the run of the other.
    for (PinTrack& t : tracks) {
        if (!t.pin || !t.nBufferBytes)
            continue;
        const HRESULT hr = StepState(t.pin, true);
        t.bRunning = SUCCEEDED(hr);
        if (!t.bRunning)
            report.Line(1, "%s: does not run (0x%08lx)", t.label, static_cast<unsigned long>(hr));
    }

    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    const double ticksPerMs = static_cast<double>(frequency.QuadPart) / 1000.0;
    // With a counter of 10 MHz this is about 208.3 ticks a frame at 48 kHz.
    const double ticksPerFrame = static_cast<double>(frequency.QuadPart) / kSampleRate;
    for (PinTrack& t : tracks) {
        // Room for about two readings a millisecond and some to spare, 2064 for a run of one
        // second. Reserving it now keeps these lists from growing, and so from delaying a reading,
        // within that number.
        const size_t expected = settings.nStreamMs * 2 + 64;
        t.playSteps.reserve(expected);
        t.writeSteps.reserve(expected);
        t.playStepDist.Reserve(expected);
        t.writeStepDist.Reserve(expected);
        t.aheadDist.Reserve(expected);
        t.lagDist.Reserve(expected / 2);
        t.spacingDist.Reserve(expected / 2);
    }
    // Finer waits and the priority of an audio thread while measuring, so
    // that the readings show the device rather than this thread's turns.
    timeBeginPeriod(1);
    const HANDLE thread = GetCurrentThread();
    // Kept so that the caller's thread gets its own priority back after the loop.
    const int priority = GetThreadPriority(thread);
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    QueryPerformanceCounter(&start);
    // The end is fixed in counter ticks beforehand, so the length of the run does not depend on
    // how many waits there were.
    const LONGLONG end = start.QuadPart + static_cast<LONGLONG>(settings.nStreamMs * ticksPerMs);
    do {
        // Wakes for either pin or after kPollMs. When both events are set the call names only the
        // lower index, so the loop below looks at the other one itself.
        const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(count), events, FALSE, kPollMs);
        // Taken straight after the wait and before any position is read, so that the time of the
        // reading does not enter the spacing of the notifications.
        QueryPerformanceCounter(&now);
        PinTrack* notified = nullptr;
        // A timeout or a failed wait lies outside this range and leaves `notified` null. The pass
        // then only polls the pins.
        if (woke >= WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + static_cast<DWORD>(count))
            notified = byEvent[woke - WAIT_OBJECT_0];
        // The notified pin is read first, while the boundary it reports is freshest. A
        // notification whose reading fails is not counted.
        if (notified && notified->bRunning && ReadPosition(*notified, ticksPerFrame))
            NoteNotification(*notified, now.QuadPart, ticksPerMs);
        // Covers the pins not handled above, so each running pin is read once a pass whether it
        // notified or not.
        for (int i = 0; i < count; ++i) {
            // The other pin may have notified at the same moment.
            if (byEvent[i] != notified && byEvent[i]->bRunning &&
                WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0) {
                if (ReadPosition(*byEvent[i], ticksPerFrame))
                    NoteNotification(*byEvent[i], now.QuadPart, ticksPerMs);
            } else if (byEvent[i] != notified && byEvent[i]->bRunning) {
                ReadPosition(*byEvent[i], ticksPerFrame);
            }
        }
    } while (now.QuadPart < end);
    SetThreadPriority(thread, priority);
    timeEndPeriod(1);

    // Tests for a buffer rather than for bRunning: a pin that failed on its way to RUN may have
    // reached a state in between and must be brought down and freed too.
    for (PinTrack& t : tracks) {
        if (!t.pin || !t.nBufferBytes)
            continue;
        const HRESULT hr = StepState(t.pin, false);
        if (FAILED(hr))
            report.Line(1, "%s: stopping failed (0x%08lx)", t.label, static_cast<unsigned long>(hr));
        // After the walk down to STOP, so that the buffer is not taken from a pin still told to
        // run.
        t.pin->FreeBuffersWithNotification();
    }
    for (PinTrack& t : tracks) {
        if (t.pin && t.bRunning)
            PrintTrack(report, t);
    }
    if (tracks[0].pin && tracks[0].bRunning) {
        const PinTrack& t = tracks[0];
        // The totals tell which offsets moved at all. One that moves while the other stands still
        // is a pattern of its own below.
        const bool play = t.nPlayFrames > 0, write = t.nWriteFrames > 0;
        // The offset that follows the device gives its step.
        findings.nCaptureStep = GreatestCommonDivisor(play ? t.playSteps : t.writeSteps);
        // The median keeps a few odd readings from deciding the pattern.
        const double apart = t.aheadDist.Median();
        findings.captureOffset = play && write ? "PlayOffset and WriteOffset move"
                                 : play        ? "PlayOffset moves, WriteOffset stands still"
                                 : write       ? "WriteOffset moves, PlayOffset stands still"
                                               : "neither offset moves";
        // Sorts the capture offsets by their distance. Both moving and 0 apart is "documented",
        // exactly one step apart, say 48 frames at a step of 48, is "lagging", and WriteOffset
        // moving alone is "still". Anything else leaves the key unset.
        if (play && write && apart == 0)
            findings.capturePosition = "documented";
        else if (play && write && findings.nCaptureStep && apart == static_cast<double>(findings.nCaptureStep))
            findings.capturePosition = "lagging";
        else if (!play && write)
            findings.capturePosition = "still";
        char text[96];
        snprintf(text, sizeof(text), ", WriteOffset %.0f frames ahead (median)", apart);
        findings.captureOffset += text;
    }
    // Without a single usable reading there is no median to take, and the read-ahead stays at -1.
    if (tracks[1].pin && tracks[1].bRunning && tracks[1].aheadDist.Count()) {
        findings.nRenderStep = GreatestCommonDivisor(tracks[1].playSteps);
        findings.dRenderReadAhead = tracks[1].aheadDist.Median();
    }
}

// Prints the findings, with "?" for what was not measured, and then a line of settings such as
// "step=48,fifo=96,instances=1,capturepos=lagging,grant=up". A setting without a measurement is
// left out, not given a default.
void PrintSummary(CProbeReport& report, const ProbeFindings& f)
{
    report.Heading("Summary");
    // A value of 0 means "not measured" in the findings that go through here.
    auto number = [](unsigned long long v) { return v ? std::to_string(v) : std::string("?"); };
    report.Line(1, "position step:      capture %s frames, render %s frames",
                number(f.nCaptureStep).c_str(), number(f.nRenderStep).c_str());
    if (f.dRenderReadAhead >= 0)
        report.Line(1, "render read-ahead:  %.0f frames (median)", f.dRenderReadAhead);
    else
        report.Line(1, "render read-ahead:  ? (not measured)");
    report.Line(1, "capture offsets:    %s",
                f.captureOffset.empty() ? "? (not measured)" : f.captureOffset.c_str());
    report.Line(1, "capture grants:     %s", f.captureGrants.empty() ? "?" : f.captureGrants.c_str());
    report.Line(1, "render grants:      %s", f.renderGrants.empty() ? "?" : f.renderGrants.c_str());
    report.Line(1, "pin instances:      capture %s, render %s", number(f.nCapturePossible).c_str(),
                number(f.nRenderPossible).c_str());
    // The settings of the virtual mixer that model what was measured.
    std::string keys;
    // Takes keys by reference, as it both tests whether a comma is needed and appends to it.
    auto addKey = [&keys](const char* name, unsigned long long value) {
        char text[48];
        snprintf(text, sizeof(text), "%s%s=%llu", keys.empty() ? "" : ",", name, value);
        keys += text;
    };
    if (f.nCaptureStep)
        addKey("step", f.nCaptureStep);
    // A median may lie between two whole frames. Adding a half rounds it to the nearest, so 95.5
    // gives 96.
    if (f.dRenderReadAhead >= 0)
        addKey("fifo", static_cast<unsigned long long>(f.dRenderReadAhead + 0.5));
    // The key takes the count of the capture pin; the render count appears only in the line above.
    if (f.nCapturePossible)
        addKey("instances", f.nCapturePossible);
    if (f.capturePosition)
        keys += std::string(keys.empty() ? "" : ",") + "capturepos=" + f.capturePosition;
    if (const char* grant = GrantKey(f.grants))
        keys += std::string(keys.empty() ? "" : ",") + "grant=" + grant;
    report.Line(1, "virtual mixer keys: %s", keys.empty() ? "(none measured)" : keys.c_str());
}

void PrintHeader(CProbeReport& report)
{
    report.Line(0, "Kelvane Pro field report");
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    report.Line(1, "taken              %04u-%02u-%02u %02u:%02u:%02u UTC", utc.wYear, utc.wMonth,
                utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);
    // The version Windows reports to programs without a manifest is capped;
    // the system's own record is read where it is there.
    typedef LONG(WINAPI * RtlGetVersionFn)(OSVERSIONINFOW*);
    OSVERSIONINFOW version = {};
    // The size must be set before the call, as it tells the system which layout of the structure
    // it was given.
    version.dwOSVersionInfoSize = sizeof(version);
    // The function is looked up at run time, so nothing has to be linked for it. If it is not
    // found or fails, the version line is left out.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto getVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                  reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                            : nullptr;
    if (getVersion && getVersion(&version) == 0)
        report.Line(1, "Windows            %lu.%lu build %lu",
                    static_cast<unsigned long>(version.dwMajorVersion),
                    static_cast<unsigned long>(version.dwMinorVersion),
                    static_cast<unsigned long>(version.dwBuildNumber));
    char module[MAX_PATH] = {};
    HMODULE self = nullptr;
    // Finds the module by an address inside it, which names the module holding this code even when
    // another program has loaded it. The second flag leaves the reference count alone, so there is
    // nothing to release.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&PrintHeader), &self);
    GetModuleFileNameA(self, module, sizeof(module) - 1);
    // The size of a pointer gives the build: 8 bytes print as 64-bit.
    report.Line(1, "driver module      %s (%d-bit)", module, static_cast<int>(sizeof(void*) * 8));
    report.Line(1, "the mixer's id     %s in the device path", kHardwareIdFragment);
}

} // namespace

// Runs the whole probe and writes the report to `output`. The mixer's failure to open is itself a
// result: the report is still finished, with the reason and a summary, and S_FALSE tells it from a
// full run.
HRESULT RunFieldProbe(const FieldProbeSettings& settings, IFieldProbeOutput& output)
{
    // The settings are checked before the report is begun, so a rejected call writes nothing. A
    // stream time of 0 passes, as it means that no streaming is wanted.
    if (settings.nStreamMs > kProbeMaxStreamMs || settings.nBufferFrames < kProbeMinBufferFrames ||
        settings.nBufferFrames > kProbeMaxBufferFrames ||
        settings.grantSizes.size() > kProbeMaxGrantSizes)
        return E_INVALIDARG;
    for (ULONG size : settings.grantSizes)
        if (size == 0 || size > kProbeMaxGrantBytes)
            return E_INVALIDARG;

    CProbeReport report(output);
    ProbeFindings findings;
    PrintHeader(report);
    // Comes before the device is opened, so the listing closes its own filter before the driver's
    // device opens the mixer.
    ListFilters(report, findings);

    report.Heading("The driver's device open");
    CMixerDevice device(kSampleRate);
    const bool opened = device.Open();
    // Printed in either case, as the summary text also covers an open that succeeded.
    report.Line(1, "%s", OpenFailureSummary(device.Failure()));
    if (opened) {
        PrintOpenPin(report, "capture", device.CapturePin());
        PrintOpenPin(report, "render", device.RenderPin());

        report.Heading("Hardware latency before a buffer is allocated");
        PrintLatency(report, 1, "capture", device.CapturePin());
        PrintLatency(report, 1, "render", device.RenderPin());

        report.Heading("Looped buffer grants (one request each, on a fresh pin handle)");
        if (device.CapturePin()->m_fLooped)
            findings.captureGrants =
                ProbeGrants(report, "capture", device.CapturePin(), settings.grantSizes,
                            findings.grants);
        else
            report.Line(1, "capture: the pin streams standard requests");
        if (device.RenderPin()->m_fLooped)
            findings.renderGrants = ProbeGrants(report, "render", device.RenderPin(), settings.grantSizes,
                            findings.grants);
        else
            report.Line(1, "render: the pin streams standard requests");

        // Comes after the grant requests, which renew the pin's looped buffer for each size; the
        // run then sets up a buffer of its own.
        if (settings.nStreamMs)
            StreamLooped(report, settings, device, findings);
    }
    // Called also after a failed open, and before the summary, which needs only the findings.
    device.Close();
    PrintSummary(report, findings);
    return opened ? S_OK : S_FALSE;
}
