// Hardware match and endpoint creation.
#include "device/HardwareMatch.h"

#include <cstring>
#include <new>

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
constexpr WORD kExtensibleExtraSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
static_assert(kExtensibleExtraSize == 22);

constexpr size_t kDevicePathSize = 260;

const GUID kCaptureCategories[] = { KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE };
const GUID kRenderCategories[] = { KSCATEGORY_AUDIO, KSCATEGORY_RENDER };

template <typename Filter>
std::vector<Filter*> FindFilters(CKsEnumFilters& enumerator, ULONG nFilterType,
                                 const GUID (&aguidCategories)[2])
{
    std::vector<Filter*> filters;
    HRESULT hr = enumerator.EnumFilters(nFilterType, aguidCategories, 2, TRUE, FALSE, TRUE);
    if (FAILED(hr))
        return filters;
    std::vector<CKsFilter*> selected = SelectMixerFilters(enumerator, nFilterType);
    try {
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

WAVEFORMATEXTENSIBLE EndpointWaveFormat(double dSampleRate, WORD nChannels, DWORD dwChannelMask)
{
    WAVEFORMATEXTENSIBLE wfx = {};
    wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wfx.Format.nChannels = nChannels;
    wfx.Format.nSamplesPerSec = static_cast<DWORD>(dSampleRate);
    wfx.Format.nBlockAlign = static_cast<WORD>(nChannels * kContainerBitsPerSample / 8);
    wfx.Format.nAvgBytesPerSec = wfx.Format.nSamplesPerSec * wfx.Format.nBlockAlign;
    wfx.Format.wBitsPerSample = kContainerBitsPerSample;
    wfx.Format.cbSize = kExtensibleExtraSize;
    wfx.Samples.wValidBitsPerSample = kValidBitsPerSample;
    wfx.dwChannelMask = dwChannelMask;
    wfx.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return wfx;
}

void MakePlainWaveFormat(WAVEFORMATEXTENSIBLE* pwfx)
{
    pwfx->Format.wFormatTag = WAVE_FORMAT_PCM;
    pwfx->Format.cbSize = 0;
    pwfx->Samples.wValidBitsPerSample = 0;
    pwfx->dwChannelMask = 0;
    pwfx->SubFormat = GUID_NULL;
}

std::vector<CKsFilter*> SelectMixerFilters(CKsEnumFilters& enumerator, ULONG nFilterType)
{
    std::vector<CKsFilter*> filters;
    for (auto* pEntry = enumerator.m_listFilters.GetFirst(); pEntry; pEntry = pEntry->next) {
        CKsFilter* pFilter = pEntry->item;
        char szPath[kDevicePathSize] = {};
        memcpy(szPath, pFilter->m_szDevicePath,
               strnlen(pFilter->m_szDevicePath, kDevicePathSize - 1));
        if (pFilter->GetType() != nFilterType)
            continue;
        for (char* p = szPath; *p; ++p) {
            if (*p >= 'A' && *p <= 'Z')
                *p = static_cast<char>(*p - 'A' + 'a');
        }
        if (!strstr(szPath, kHardwareIdFragment))
            continue;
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

CKsAudCapPin* CreateCaptureEndpoint(CKsAudCapFilter* pFilter, double dSampleRate, WORD nChannels)
{
    DWORD dwMask = 0;
    if (nChannels == 1)
        dwMask = KSAUDIO_SPEAKER_MONO;
    else if (nChannels == kStereoChannels)
        dwMask = KSAUDIO_SPEAKER_STEREO;
    WAVEFORMATEXTENSIBLE wfx = EndpointWaveFormat(dSampleRate, nChannels, dwMask);

    CKsAudCapPin* pPin = nullptr;
    if (nChannels == kMixerInputChannels) {
        for (int i = 0; i < kSpeakerConfigCount && !pPin; ++i) {
            wfx.dwChannelMask = kSpeakerConfigs[i].dwChannelMask;
            pPin = pFilter->CreateCapturePin(&wfx.Format, kPinInterfaceLooped);
        }
    } else {
        pPin = pFilter->CreateCapturePin(&wfx.Format, kPinInterfaceLooped);
    }
    if (!pPin) {
        MakePlainWaveFormat(&wfx);
        pPin = pFilter->CreateCapturePin(&wfx.Format, kPinInterfaceLooped);
    }
    return pPin;
}

CKsAudRenPin* CreateRenderEndpoint(CKsAudRenFilter* pFilter, double dSampleRate, int* pnChannels)
{
    *pnChannels = kStereoChannels;
    WAVEFORMATEXTENSIBLE wfx = EndpointWaveFormat(dSampleRate, kStereoChannels,
                                                  KSAUDIO_SPEAKER_STEREO);
    CKsAudRenPin* pPin = pFilter->CreateRenderPin(&wfx.Format, kPinInterfaceOwn);
    if (!pPin) {
        MakePlainWaveFormat(&wfx);
        pPin = pFilter->CreateRenderPin(&wfx.Format, kPinInterfaceOwn);
    }
    return pPin;
}

bool IsEndpointInUse(CKsFilter* pFilter, bool fCapture)
{
    CPointerList<CKsPin>& pins = fCapture ? pFilter->m_listOutSinkPins : pFilter->m_listInSinkPins;
    for (auto* pEntry = pins.GetFirst(); pEntry; pEntry = pEntry->next) {
        const KSPIN_CINSTANCES& instances = pEntry->item->GetPinDescriptor()->CInstances;
        if (instances.PossibleCount != 0 && instances.CurrentCount >= instances.PossibleCount)
            return true;
    }
    return false;
}
