// Hardware match and endpoint creation.
#include "device/HardwareMatch.h"

#include "ks/TraceFile.h"

#include <cstdio>
#include <cstring>
#include <new>

// Finds the mixer's capture and render filters among those the system lists, and opens pins on
// them in a format the device accepts. The search runs the enumerator for one kind of filter and
// keeps those whose device path carries the mixer's hardware id. Opening builds an extensible wave
// format from the data ranges the pins list, tries it, and falls back to plain PCM unless the
// device answers that the pin is held. Each attempt passes through NoteAttempt, which traces it
// and adds it to the caller's EndpointOutcome. Filters and pins travel as raw pointers, and
// nothing here deletes them.
const SpeakerConfig kSpeakerConfigs[kSpeakerConfigCount] = {
    { 0x80000000, "SPEAKER_ALL" },
    { 0x00000000, "KSAUDIO_SPEAKER_DIRECTOUT" },
    { 0x00000004, "KSAUDIO_SPEAKER_MONO" },
    { 0x00000003, "KSAUDIO_SPEAKER_STEREO" },
    { 0x00000033, "KSAUDIO_SPEAKER_QUAD" },
    { 0x00000107, "KSAUDIO_SPEAKER_SURROUND" },
    { 0x0000003F, "KSAUDIO_SPEAKER_5POINT1" },
    { 0x000000FF, "KSAUDIO_SPEAKER_7POINT1" },
    { 0x0000060F, "KSAUDIO_SPEAKER_5POINT1_SURROUND" },
    { 0x0000063F, "KSAUDIO_SPEAKER_7POINT1_SURROUND" },
    { 0x00003FFF, "14_CHANNEL_BITS" },
};

namespace {

constexpr WORD kMixerInputChannels = 14;
constexpr WORD kStereoChannels = 2;
// cbSize counts the bytes that follow the WAVEFORMATEX part: 40 - 18 = 22. The assert stops the
// build if structure packing changes the difference.
constexpr WORD kExtensibleExtraSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
static_assert(kExtensibleExtraSize == 22);

// Room for 259 characters and the terminating zero in the copy that is searched for the hardware
// id.
constexpr size_t kDevicePathSize = 260;

const GUID kCaptureCategories[] = { KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE };
const GUID kRenderCategories[] = { KSCATEGORY_AUDIO, KSCATEGORY_RENDER };

const char* KindName(ULONG nFilterType)
{
    return nFilterType == eCapture ? "capture" : nFilterType == eRender ? "render" : "other";
}

// Filter must be the class the enumerator creates for nFilterType, since the cast at the end is
// not checked at run time. The array reference fixes the size at two, which the count passed to
// EnumFilters relies on. An empty result can mean a failed search, no mixer or no memory; the
// trace tells a failed search apart.
template <typename Filter>
std::vector<Filter*> FindFilters(CKsEnumFilters& enumerator, ULONG nFilterType,
                                 const GUID (&aguidCategories)[2])
{
    std::vector<Filter*> filters;
    HRESULT hr = enumerator.EnumFilters(nFilterType, aguidCategories, 2, TRUE, FALSE, TRUE);
    if (FAILED(hr)) {
        DriverTrace(kTraceProgress, "%sno %s filters listed (the search answered 0x%08lx)",
                    kAudioDeviceTag, KindName(nFilterType), static_cast<unsigned long>(hr));
        return filters;
    }
    std::vector<CKsFilter*> selected = SelectMixerFilters(enumerator, nFilterType);
    try {
        // With the room reserved here, the push_back calls below have no allocation left that
        // could throw.
        filters.reserve(selected.size());
    } catch (...) {
        return filters;
    }
    // The enumerator created every filter of this kind as a Filter.
    for (CKsFilter* pFilter : selected)
        filters.push_back(static_cast<Filter*>(pFilter));
    return filters;
}

} // namespace

// Pools the ranges of all the pins and picks one depth for them. The container size is returned
// only when some range covers 32 bits and none covers 24. Ranges of 16 to 24 and 32 to 32 together
// give kValidBitsPerSample, and so does a list with no pins or no ranges.
WORD ListedValidBits(CPointerList<CKsPin>& pins)
{
    bool takes24 = false, takes32 = false;
    for (auto* pEntry = pins.GetFirst(); pEntry; pEntry = pEntry->next) {
        // Every sink pin of an audio filter is an audio pin.
        auto* pPin = static_cast<CKsAudPin*>(pEntry->item);
        for (auto* pRange = pPin->m_listDataRanges.GetFirst(); pRange; pRange = pRange->next) {
            const KSDATARANGE_AUDIO& r = *pRange->item;
            takes24 = takes24 || (r.MinimumBitsPerSample <= 24 && 24 <= r.MaximumBitsPerSample);
            takes32 = takes32 || (r.MinimumBitsPerSample <= 32 && 32 <= r.MaximumBitsPerSample);
        }
    }
    return !takes24 && takes32 ? kContainerBitsPerSample : kValidBitsPerSample;
}

// The block size comes from the container, while nValidBits only says how many of its bits carry
// signal. A fraction in the rate is dropped: 44100.5 becomes 44100. The byte rate is computed from
// the two fields set before it, so the order of these lines matters.
WAVEFORMATEXTENSIBLE EndpointWaveFormat(double dSampleRate, WORD nChannels, DWORD dwChannelMask,
                                        WORD nValidBits)
{
    WAVEFORMATEXTENSIBLE wfx = {};
    wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wfx.Format.nChannels = nChannels;
    wfx.Format.nSamplesPerSec = static_cast<DWORD>(dSampleRate);
    wfx.Format.nBlockAlign = static_cast<WORD>(nChannels * kContainerBitsPerSample / 8);
    wfx.Format.nAvgBytesPerSec = wfx.Format.nSamplesPerSec * wfx.Format.nBlockAlign;
    wfx.Format.wBitsPerSample = kContainerBitsPerSample;
    wfx.Format.cbSize = kExtensibleExtraSize;
    wfx.Samples.wValidBitsPerSample = nValidBits;
    wfx.dwChannelMask = dwChannelMask;
    wfx.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return wfx;
}

// Channels, rate, block size and container bits stay, so the frames keep their layout. A cbSize of
// 0 says that nothing follows the WAVEFORMATEX part, so the device is no longer told the number of
// valid bits or the speaker mask.
void MakePlainWaveFormat(WAVEFORMATEXTENSIBLE* pwfx)
{
    pwfx->Format.wFormatTag = WAVE_FORMAT_PCM;
    pwfx->Format.cbSize = 0;
    pwfx->Samples.wValidBitsPerSample = 0;
    pwfx->dwChannelMask = 0;
    pwfx->SubFormat = GUID_NULL;
}

// Returns the matches in the enumerator's order: none, one or several. The pointers are the ones
// in its list, not copies of the filters.
std::vector<CKsFilter*> SelectMixerFilters(CKsEnumFilters& enumerator, ULONG nFilterType)
{
    std::vector<CKsFilter*> filters;
    for (auto* pEntry = enumerator.m_listFilters.GetFirst(); pEntry; pEntry = pEntry->next) {
        CKsFilter* pFilter = pEntry->item;
        char szPath[kDevicePathSize] = {};
        // Lower-casing works on this copy, so the traces still show the path as it was listed. At
        // most 259 characters are taken, and the zero fill ends the string.
        memcpy(szPath, pFilter->m_szDevicePath,
               strnlen(pFilter->m_szDevicePath, kDevicePathSize - 1));
        if (pFilter->GetType() != nFilterType) {
            DriverTrace(kTraceProgress, "%s\"%s\" %s: skipped, not a %s filter",
                        kAudioDeviceTag, pFilter->m_szFriendlyName, pFilter->m_szDevicePath, KindName(nFilterType));
            continue;
        }
        // Folds ASCII letters only, whatever the locale. The id fragment is searched for as it
        // stands, so it has to be written in lower case.
        for (char* p = szPath; *p; ++p) {
            if (*p >= 'A' && *p <= 'Z')
                *p = static_cast<char>(*p - 'A' + 'a');
        }
        if (!strstr(szPath, kHardwareIdFragment)) {
            DriverTrace(kTraceProgress,
                        "%s%s filter \"%s\" %s: not the mixer (its path does not carry %s)",
                        kAudioDeviceTag, KindName(nFilterType), pFilter->m_szFriendlyName, pFilter->m_szDevicePath,
                        kHardwareIdFragment);
            continue;
        }
        DriverTrace(kTraceProgress, "%s%s filter \"%s\" %s: the mixer",
                    kAudioDeviceTag, KindName(nFilterType), pFilter->m_szFriendlyName, pFilter->m_szDevicePath);
        // Out of memory: the filters already selected are what there is.
        try {
            filters.push_back(pFilter);
        } catch (...) {
            break;
        }
    }
    return filters;
}

std::vector<CKsAudCapFilter*> FindCaptureFilters(CKsEnumFilters& enumerator)
{
    return FindFilters<CKsAudCapFilter>(enumerator, eCapture, kCaptureCategories);
}

std::vector<CKsAudRenFilter*> FindRenderFilters(CKsEnumFilters& enumerator)
{
    return FindFilters<CKsAudRenFilter>(enumerator, eRender, kRenderCategories);
}

// These codes are compared as HRESULTs, so a bare Win32 error number would not match.
bool IsBusyAnswer(HRESULT hr)
{
    return hr == HRESULT_FROM_WIN32(ERROR_BUSY) || hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) ||
           hr == HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE);
}

// ERROR_BAD_COMMAND is 22, so the trace shows it as 0x80070016. The endpoint functions take this
// answer as final and try no further format.
bool IsHeldAnswer(HRESULT hr)
{
    return hr == HRESULT_FROM_WIN32(ERROR_BAD_COMMAND);
}

bool IsGoneAnswer(HRESULT hr)
{
    return hr == HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED) ||
           hr == HRESULT_FROM_WIN32(ERROR_DEV_NOT_EXIST);
}

// Two different values: E_OUTOFMEMORY is 0x8007000E, while Win32 error 8 becomes 0x80070008.
bool IsOutOfMemoryAnswer(HRESULT hr)
{
    return hr == E_OUTOFMEMORY || hr == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
}

namespace {

// Adds one attempt to the outcome and traces it with the device's answer.
void NoteAttempt(const char* kind, const WAVEFORMATEXTENSIBLE& wfx, const char* maskLabel,
                 bool opened, const PinCreateOutcome& attempt, EndpointOutcome* pOutcome)
{
    // The tag tells whether the valid bits and the mask count. For plain PCM the trace gives
    // wBitsPerSample for both bit figures and leaves the mask label out.
    const bool extensible = wfx.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    char answer[64];
    if (opened)
        snprintf(answer, sizeof(answer), "accepted");
    else if (!attempt.bListed && !attempt.bAsked)
        snprintf(answer, sizeof(answer), "no pin lists this format");
    else
        snprintf(answer, sizeof(answer), "refused, 0x%08lx%s",
                 static_cast<unsigned long>(attempt.hrDevice),
                 IsBusyAnswer(attempt.hrDevice)   ? " (in use)"
                 : IsHeldAnswer(attempt.hrDevice) ? " (held by Windows audio)"
                                                  : "");
    DriverTrace(kTraceProgress, "%s format: %u channels, %lu Hz, %u of %u bits, %s%s: %s", kind,
                static_cast<unsigned>(wfx.Format.nChannels),
                static_cast<unsigned long>(wfx.Format.nSamplesPerSec),
                static_cast<unsigned>(extensible ? wfx.Samples.wValidBitsPerSample
                                                 : wfx.Format.wBitsPerSample),
                static_cast<unsigned>(wfx.Format.wBitsPerSample),
                extensible ? "extensible, mask " : "plain PCM", extensible ? maskLabel : "", answer);
    // A caller may pass null for the outcome; the attempt has been traced by then.
    if (!pOutcome)
        return;
    ++pOutcome->nFormatsTried;
    if (attempt.bListed)
        ++pOutcome->nFormatsListed;
    // The flags only ever turn on, while hrLastAnswer keeps the latest failure. A busy answer
    // followed by an accepted format leaves bBusy set, so success has to be read from the returned
    // pin.
    if (!opened && FAILED(attempt.hrDevice)) {
        pOutcome->hrLastAnswer = attempt.hrDevice;
        pOutcome->bBusy = pOutcome->bBusy || IsBusyAnswer(attempt.hrDevice);
        pOutcome->bGone = pOutcome->bGone || IsGoneAnswer(attempt.hrDevice);
        pOutcome->bHeld = pOutcome->bHeld || IsHeldAnswer(attempt.hrDevice);
        pOutcome->bOutOfMemory = pOutcome->bOutOfMemory || IsOutOfMemoryAnswer(attempt.hrDevice);
    }
}

} // namespace

// Returns the first pin that opens, or null. For 14 channels that means up to 11 masks and then
// plain PCM, 12 attempts in all; any other count gets one extensible attempt and one plain.
// pOutcome may be null, pFilter may not.
CKsAudCapPin* CreateCaptureEndpoint(CKsAudCapFilter* pFilter, double dSampleRate, WORD nChannels,
                                    EndpointOutcome* pOutcome)
{
    // Counts other than one and two go out with mask 0, except 14, where the loop below sets the
    // mask for each attempt.
    DWORD dwMask = 0;
    const char* maskLabel = "0";
    if (nChannels == 1) {
        dwMask = KSAUDIO_SPEAKER_MONO;
        maskLabel = "KSAUDIO_SPEAKER_MONO";
    } else if (nChannels == kStereoChannels) {
        dwMask = KSAUDIO_SPEAKER_STEREO;
        maskLabel = "KSAUDIO_SPEAKER_STEREO";
    }
    WAVEFORMATEXTENSIBLE wfx = EndpointWaveFormat(dSampleRate, nChannels, dwMask,
                                                  ListedValidBits(pFilter->m_listOutSinkPins));

    CKsAudCapPin* pPin = nullptr;
    PinCreateOutcome attempt;
    if (nChannels == kMixerInputChannels) {
        // The order of the table is the order of trial, and the first mask accepted ends it. Only
        // the mask changes between turns.
        for (int i = 0; i < kSpeakerConfigCount && !pPin; ++i) {
            wfx.dwChannelMask = kSpeakerConfigs[i].dwChannelMask;
            pPin = pFilter->CreateCapturePin(&wfx.Format, kPinInterfaceLoopedWhereListed, &attempt);
            NoteAttempt("capture", wfx, kSpeakerConfigs[i].szLabel, pPin != nullptr, attempt,
                        pOutcome);
            // A held pin refuses every format alike.
            if (IsHeldAnswer(attempt.hrDevice))
                return nullptr;
        }
    } else {
        pPin = pFilter->CreateCapturePin(&wfx.Format, kPinInterfaceLoopedWhereListed, &attempt);
        NoteAttempt("capture", wfx, maskLabel, pPin != nullptr, attempt, pOutcome);
    }
    // Plain PCM carries no mask, so it may be accepted where the masks were refused. The format is
    // rewritten in place, so every extensible attempt must come before this.
    if (!pPin && !IsHeldAnswer(attempt.hrDevice)) {
        MakePlainWaveFormat(&wfx);
        pPin = pFilter->CreateCapturePin(&wfx.Format, kPinInterfaceLoopedWhereListed, &attempt);
        NoteAttempt("capture", wfx, "", pPin != nullptr, attempt, pOutcome);
    }
    return pPin;
}

// Asks for stereo whatever the filter lists, and sets *pnChannels before the first attempt, so it
// reads 2 even when null is returned. At most two formats are tried, extensible and then plain,
// and a held pin ends it after the first.
CKsAudRenPin* CreateRenderEndpoint(CKsAudRenFilter* pFilter, double dSampleRate, int* pnChannels,
                                   EndpointOutcome* pOutcome)
{
    *pnChannels = kStereoChannels;
    WAVEFORMATEXTENSIBLE wfx = EndpointWaveFormat(dSampleRate, kStereoChannels,
                                                  KSAUDIO_SPEAKER_STEREO,
                                                  ListedValidBits(pFilter->m_listInSinkPins));
    PinCreateOutcome attempt;
    CKsAudRenPin* pPin = pFilter->CreateRenderPin(&wfx.Format, kPinInterfaceOwn, &attempt);
    NoteAttempt("render", wfx, "KSAUDIO_SPEAKER_STEREO", pPin != nullptr, attempt, pOutcome);
    if (!pPin && !IsHeldAnswer(attempt.hrDevice)) {
        MakePlainWaveFormat(&wfx);
        pPin = pFilter->CreateRenderPin(&wfx.Format, kPinInterfaceOwn, &attempt);
        NoteAttempt("render", wfx, "", pPin != nullptr, attempt, pOutcome);
    }
    return pPin;
}
