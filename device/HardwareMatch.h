// Which audio filters belong to the mixer, and opening its capture and
// render endpoints on them.
#pragma once

#include "device/KsAudFilter.h"
#include "device/KsAudPin.h"
#include "device/KsEnumFilters.h"

#include <vector>

// The mixer's interfaces carry this in their device path (compared with the
// path lower-cased): its USB vendor id and product id 0011.
constexpr char kHardwareIdFragment[] = "usb#vid_" KELVANE_USB_VENDOR_ID "&pid_0011";
static_assert(sizeof(kHardwareIdFragment) == sizeof("usb#vid_xxxx&pid_0011"),
              "the vendor id is four hex digits");

// The diagnostic log's lines about each audio filter considered (and about a
// search that found none) begin so.
inline constexpr char kAudioDeviceTag[] = "audio device: ";
// The driver's line naming the mixer's pins that Windows audio held.
inline constexpr char kHeldPinTag[] = "held by Windows audio: ";

constexpr WORD kValidBitsPerSample = 24;
constexpr WORD kContainerBitsPerSample = 32;

struct SpeakerConfig {
    DWORD dwChannelMask;
    const char* szLabel;
};

// Channel masks tried in this order when opening the 14-channel capture pin.
constexpr int kSpeakerConfigCount = 11;
extern const SpeakerConfig kSpeakerConfigs[kSpeakerConfigCount];

// The endpoint format: extensible, 32-bit containers, 24 valid bits (or the
// 32 that a device states instead), PCM.
WAVEFORMATEXTENSIBLE EndpointWaveFormat(double dSampleRate, WORD nChannels, DWORD dwChannelMask,
                                        WORD nValidBits = kValidBitsPerSample);
// The valid bits an endpoint format states for these pins: 24 unless their
// ranges take 32 and not 24.
WORD ListedValidBits(CPointerList<CKsPin>& pins);
// The same record turned into its plain-PCM fallback (only its first 18
// bytes count as the format).
void MakePlainWaveFormat(WAVEFORMATEXTENSIBLE* pwfx);

// The filters of an enumerator that ran EnumFilters whose kind is nFilterType
// and whose device path holds the hardware-ID fragment, in list order. The
// filters stay owned by the enumerator.
std::vector<CKsFilter*> SelectMixerFilters(CKsEnumFilters& enumerator, ULONG nFilterType);

std::vector<CKsAudCapFilter*> FindCaptureFilters(CKsEnumFilters& enumerator);
std::vector<CKsAudRenFilter*> FindRenderFilters(CKsEnumFilters& enumerator);

// What the endpoint creations of a device open met, added up over every
// format tried: the driver names from it why no pin opened.
struct EndpointOutcome {
    int nFormatsTried = 0;
    int nFormatsListed = 0;  // formats that a pin listed in its ranges
    bool bBusy = false;       // the device answered that the pin is in use
    bool bOutOfMemory = false;
    bool bGone = false;       // the device answered that it is no longer connected
    bool bHeld = false;       // the device answered as a pin the audio engine holds
    HRESULT hrLastAnswer = S_OK; // the device's last refusal
};

// The device's answer means the pin is taken (by another program).
bool IsBusyAnswer(HRESULT hr);
// The device's answer means the audio engine holds the pin (a program plays
// or records through the device in shared mode): every format is refused.
bool IsHeldAnswer(HRESULT hr);
// The device's answer means it was unplugged.
bool IsGoneAnswer(HRESULT hr);
bool IsOutOfMemoryAnswer(HRESULT hr);

// Opens a capture pin with nChannels channels (14: each speaker mask in turn),
// then the plain format; null when none opens. The pin is opened for looped
// streaming when it lists it, for standard streaming otherwise. The pin belongs to the filter.
// Each format tried, with the device's answer, goes to the trace.
CKsAudCapPin* CreateCaptureEndpoint(CKsAudCapFilter* pFilter, double dSampleRate, WORD nChannels,
                                    EndpointOutcome* pOutcome = nullptr);
// Opens the 2-channel render pin, extensible then plain; *pnChannels is 2.
CKsAudRenPin* CreateRenderEndpoint(CKsAudRenFilter* pFilter, double dSampleRate, int* pnChannels,
                                   EndpointOutcome* pOutcome = nullptr);
