// Audio pins: the connect block for an audio data format, the pin's audio
// data ranges, the format test, and the real-time buffer with notification.
#include "device/KsAudPin.h"

#include "ks/KsFilter.h"
#include "ks/KsMultipleItem.h"
#include "ks/KsTrace.h"

#include <cstring>
#include <new>

namespace {

// Offsets inside the connect block.
constexpr ULONG kDataFormatOffset = sizeof(KSPIN_CONNECT);
// Where the WAVEFORMATEX bytes start, counted from the front of the block: 136 on 64-bit Windows,
// 128 on 32-bit. The KSDATAFORMAT in front of it takes the last 64 bytes of that header.
constexpr ULONG kWaveFormatOffset = kConnectBlockHeaderSize;
constexpr ULONG kAudioDataRangeSize = sizeof(KSDATARANGE_AUDIO);

// The device driver signals the notification event once per half of the
// looped buffer.
constexpr ULONG kNotificationCount = 2;
// A buffer request that the device refuses is retried: in whole pages
// (where the request is not), then with twice the size, up to this many
// times and never past the largest buffer asked for.
constexpr ULONG kBufferPageBytes = 4096;
constexpr int kBufferDoublings = 3;
constexpr ULONG kBufferRequestMax = 16u * 1024 * 1024;
// The looped buffer asked for at open only to learn the pin's latency.
constexpr ULONG kLatencyProbeBytes = 4096;

// Instance bytes after the KSPROPERTY of a buffer request: the published
// record is 8-byte aligned, so on 32-bit Windows 4 bytes of tail padding
// follow (and none on 64-bit, where the pointer fills them).
struct alignas(KSPROPERTY) BufferRequestInstance {
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
    ULONG NotificationCount;
};
// The instance travels apart from the KSPROPERTY header, so its size has to equal the published
// record less that header. It is 16 bytes either way: 8+4+4 on 64-bit, 4+4+4 plus 4 of padding on
// 32-bit.
static_assert(sizeof(BufferRequestInstance) ==
              sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION) - sizeof(KSPROPERTY));

// Instance bytes after the KSPROPERTY of an event registration or removal.
struct alignas(KSPROPERTY) NotificationEventInstance {
    HANDLE NotificationEvent;
};
// 8 bytes on both: the handle fills them on 64-bit, and on 32-bit a 4-byte handle is padded to 8
// by the alignment.
static_assert(sizeof(NotificationEventInstance) ==
              sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY) - sizeof(KSPROPERTY));

// A subformat that stands for a wave format tag: bytes 2 to 15 are those of
// KSDATAFORMAT_SUBTYPE_WAVEFORMATEX, the first two hold the tag.
bool IsWaveFormatExGuid(const GUID& guid)
{
    // Skipping two bytes leaves out only the low half of Data1. The high half is still compared,
    // so a GUID whose Data1 is above 0xFFFF does not pass as a wave format tag.
    return memcmp(reinterpret_cast<const BYTE*>(&KSDATAFORMAT_SUBTYPE_WAVEFORMATEX) + 2,
                  reinterpret_cast<const BYTE*>(&guid) + 2, sizeof(GUID) - 2) == 0;
}

// Used by Init to decide whether a pin is worth keeping. The wildcard needs its own test because
// it does not share the tail bytes that IsWaveFormatExGuid compares.
bool IsAcceptableSubFormat(const GUID& guid)
{
    return IsWaveFormatExGuid(guid) || IsEqualGUID(guid, KSDATAFORMAT_SUBTYPE_PCM) ||
           IsEqualGUID(guid, KSDATAFORMAT_SUBTYPE_WILDCARD);
}

// The subformat GUID that stands for a wave format tag.
GUID WaveFormatExGuid(WORD wFormatTag)
{
    GUID guid = KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;
    // Data1 is 32 bits wide and the tag 16, so the upper half becomes zero. Tag 1
    // (WAVE_FORMAT_PCM) gives exactly KSDATAFORMAT_SUBTYPE_PCM, which is how a plain PCM format
    // matches a PCM data range in IsFormatSupported.
    guid.Data1 = wFormatTag;
    return guid;
}

} // namespace

// For tags other than PCM the caller must pass a non-null format that really has cbSize bytes
// behind it, since SetFormat copies as many bytes as this returns. A WAVEFORMATEXTENSIBLE with
// cbSize 22 gives 18 + 22 = 40.
ULONG WaveFormatSize(const WAVEFORMATEX* pwfx)
{
    if (pwfx->wFormatTag == WAVE_FORMAT_PCM)
        return kPlainWaveFormatSize;
    return kPlainWaveFormatSize + pwfx->cbSize;
}

// Builds a connect block for plain PCM and then lets Init check the pin's descriptor. The result
// is reported through phr only: the object exists even on failure, so the creator has to look at
// *phr before using it. When the base constructor has already failed, no block is made and
// m_pksDataFormatWfx stays null, which SetFormat tests for.
CKsAudPin::CKsAudPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr)
    : CKsPin(pFilter, nId, phr),
      m_listDataRanges(),
      m_pksDataFormatWfx(nullptr),
      m_nInterfaceId(0),
      m_bListsLooped(false),
      m_pRtBuffer(nullptr),
      m_cbRtBuffer(0),
      m_hNotificationEvent(nullptr)
{
    KsTraceEnter("CKsAudPin::CKsAudPin()");
    HRESULT hr = *phr;
    if (SUCCEEDED(hr)) {
        BYTE* pBlock = reinterpret_cast<BYTE*>(AllocPinConnect(kInitialConnectBlockSize));
        if (!pBlock) {
            KsTrace(kTraceError, "Failed to allocate m_pksPinCreate");
            hr = E_OUTOFMEMORY;
        } else {
            // The 18 wave format bytes are not filled in below, so they stay zero until SetFormat
            // supplies a real format.
            memset(pBlock, 0, kInitialConnectBlockSize);
            auto* pConnect = reinterpret_cast<KSPIN_CONNECT*>(pBlock);
            pConnect->Interface.Set = KSINTERFACESETID_Standard;
            pConnect->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
            pConnect->Interface.Flags = 0;
            pConnect->Medium.Set = KSMEDIUMSETID_Standard;
            pConnect->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
            pConnect->Medium.Flags = 0;
            pConnect->PinId = nId;
            pConnect->PinToHandle = nullptr;
            pConnect->Priority.PriorityClass = KSPRIORITY_NORMAL;
            pConnect->Priority.PrioritySubClass = 1;

            auto* pFormat = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(pBlock + kDataFormatOffset);
            // 64 + 18 = 82 bytes, the data format without the KSPIN_CONNECT in front of it.
            // SetFormat has to rewrite this whenever the wave format's length changes.
            pFormat->DataFormat.FormatSize = sizeof(KSDATAFORMAT) + kPlainWaveFormatSize;
            pFormat->DataFormat.Flags = 0;
            pFormat->DataFormat.SampleSize = 0;
            pFormat->DataFormat.Reserved = 0;
            pFormat->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            pFormat->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            pFormat->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;

            // These three members describe one block and must change together: the pointer to it,
            // its size in bytes, and a pointer into its middle. They are set before Init runs, and
            // a failure of Init leaves them set.
            m_pksPinCreate = reinterpret_cast<PKSPIN_CONNECT>(pBlock);
            m_cbPinCreate = kInitialConnectBlockSize;
            m_pksDataFormatWfx = pFormat;

            hr = Init();
        }
    }
    *phr = hr;
    KsTraceLeave("CKsAudPin::CKsAudPin", hr);
}

CKsAudPin::~CKsAudPin()
{
    KsTraceEnter("CKsAudPin::~CKsAudPin()");
    // The stream that used the event normally withdraws it; one that could
    // not (a refused registration) leaves it here, and the pin handle is
    // still open, so it is withdrawn and closed before the pin goes.
    if (m_hNotificationEvent)
        FreeBuffersWithNotification();
    EmptyDataRanges();
    KsTraceLeave("CKsAudPin::~CKsAudPin()");
}

// The list holds plain pointers, so each copy made by Init has to be deleted here as it is
// unlinked. An empty list is fine.
void CKsAudPin::EmptyDataRanges()
{
    while (m_listDataRanges.GetFirst())
        delete m_listDataRanges.RemoveFirst();
}

// Checks the pin in three steps, each run only if the one before passed: a standard or looped
// streaming interface, the standard medium, then at least one data range with a usable subformat.
// Ranges are appended to m_listDataRanges without emptying it first, so a second call would store
// them twice.
HRESULT CKsAudPin::Init()
{
    KsTraceEnter("CKsAudPin::Init()");
    HRESULT hr = S_OK;

    // Streaming interface: standard (0) or looped (1) streaming.
    bool haveInterface = false;
    // A null table counts as an empty one, whatever the count beside it says, and so ends in the
    // failure below.
    const KSPIN_INTERFACE* pInterfaces = m_descriptor.Interfaces;
    for (ULONG i = 0; pInterfaces && i < m_descriptor.InterfacesCount; ++i) {
        if (IsEqualGUID(pInterfaces[i].Set, KSINTERFACESETID_Standard) &&
            (pInterfaces[i].Id == KSINTERFACE_STANDARD_STREAMING ||
             pInterfaces[i].Id == KSINTERFACE_STANDARD_LOOPED_STREAMING)) {
            // The first match decides m_nInterfaceId, but the loop goes on so that looped
            // streaming is noticed wherever it stands. A pin listing standard and then looped ends
            // with m_nInterfaceId 0 and m_bListsLooped true.
            if (!haveInterface)
                m_nInterfaceId = pInterfaces[i].Id;
            haveInterface = true;
            if (pInterfaces[i].Id == KSINTERFACE_STANDARD_LOOPED_STREAMING)
                m_bListsLooped = true;
        }
    }
    if (!haveInterface) {
        KsTrace(kTraceError, "No standard streaming interfaces on the pin");
        hr = E_FAIL;
    }

    if (SUCCEEDED(hr)) {
        bool haveMedium = false;
        const KSPIN_MEDIUM* pMediums = m_descriptor.Mediums;
        for (ULONG i = 0; pMediums && i < m_descriptor.MediumsCount; ++i) {
            if (IsEqualGUID(pMediums[i].Set, KSMEDIUMSETID_Standard) &&
                pMediums[i].Id == KSMEDIUM_TYPE_ANYINSTANCE) {
                haveMedium = true;
                break;
            }
        }
        if (!haveMedium) {
            KsTrace(kTraceError, "No standard streaming mediums on the pin");
            hr = E_FAIL;
        }
    }

    if (SUCCEEDED(hr)) {
        // The ranges follow each other on 8-byte boundaries inside the bytes
        // the device returned, attribute lists skipped; the walk ends with a
        // failure at a range that claims less than a KSDATARANGE or more
        // than is left.
        CKsDataRangeWalk walk(m_pksDataRanges);
        const KSDATARANGE* pHeader = nullptr;
        HRESULT hrWalk;
        bool subFormatSeen = false;
        // S_OK means another range was delivered. Any other success code is the ordinary end of
        // the walk, and a failure code marks a malformed list, so hrWalk is looked at again after
        // the loop.
        while ((hrWalk = walk.Next(&pHeader)) == S_OK) {
            // Once set, the flag stays set: the first range with an acceptable subformat opens the
            // way for itself and the audio ranges after it, while ranges in front of it are not
            // kept. IsFormatSupported still compares the subformat of each range kept.
            if (!subFormatSeen && IsAcceptableSubFormat(pHeader->SubFormat))
                subFormatSeen = true;
            // A range too short to be a KSDATARANGE_AUDIO has no audio
            // limits to keep.
            if (subFormatSeen && IsEqualGUID(pHeader->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                pHeader->FormatSize >= kAudioDataRangeSize) {
                auto* pCopy = new (std::nothrow) KSDATARANGE_AUDIO;
                if (!pCopy) {
                    KsTrace(kTraceError, "Unable to allocate memory to save datarange in");
                    // The walk continues after a failed allocation, so a malformed range further
                    // on can still replace this code with E_FAIL.
                    hr = E_OUTOFMEMORY;
                } else {
                    // Copies only the fixed audio part. A range may claim a larger FormatSize, and
                    // its extra bytes are dropped, though the copied FormatSize field keeps the
                    // larger number.
                    memcpy(pCopy, pHeader, kAudioDataRangeSize);
                    if (!m_listDataRanges.AppendItem(pCopy)) {
                        // The list did not take the copy, so it still belongs to this loop and
                        // would leak.
                        delete pCopy;
                        KsTrace(kTraceError, "Unable to allocate list entry to save datarange in");
                        hr = E_OUTOFMEMORY;
                    }
                }
            }
        }
        bool malformed = FAILED(hrWalk);
        if (malformed) {
            KsTrace(kTraceError, "Malformed audio datarange on the pin");
            hr = E_FAIL;
        } else if (!subFormatSeen) {
            KsTrace(kTraceError, "No audio dataranges on the pin");
            hr = E_FAIL;
        }
    }

    KsTraceLeave("CKsAudPin::Init", hr);
    return hr;
}

// Looks for one kept range that covers the whole format; limits from two ranges are not combined.
// With a range of 2 channels, 16 to 24 bits and 44100 to 96000 Hz, a stereo 16-bit 48000 Hz format
// passes and a 192000 Hz one does not. A null format gives FALSE. The device itself is not asked.
BOOL CKsAudPin::IsFormatSupported(const WAVEFORMATEX* pwfx)
{
    KsTraceEnter("CKsAudPin::IsFormatSupported()");
    BOOL supported = FALSE;
    if (pwfx) {
        GUID subFormat;
        ULONG bitsPerSample;
        if (pwfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
            // The tag promises the longer structure, so the caller must pass all 40 bytes of it.
            const auto* pwfxe = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(pwfx);
            subFormat = pwfxe->SubFormat;
            // Valid bits are compared with the range, not the container: 24 valid bits in a 32-bit
            // container are tested as 24.
            bitsPerSample = pwfxe->Samples.wValidBitsPerSample;
        } else {
            subFormat = WaveFormatExGuid(pwfx->wFormatTag);
            bitsPerSample = pwfx->wBitsPerSample;
        }
        for (auto* pEntry = m_listDataRanges.GetFirst(); pEntry && !supported;
             pEntry = pEntry->next) {
            const KSDATARANGE_AUDIO* pRange = pEntry->item;
            const KSDATARANGE& range = pRange->DataRange;
            supported =
                (IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_WILDCARD) ||
                 IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) &&
                (IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD) ||
                 IsEqualGUID(range.SubFormat, subFormat)) &&
                (IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD) ||
                 IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) &&
                pRange->MaximumChannels >= pwfx->nChannels &&
                pRange->MinimumBitsPerSample <= bitsPerSample &&
                bitsPerSample <= pRange->MaximumBitsPerSample &&
                pRange->MinimumSampleFrequency <= pwfx->nSamplesPerSec &&
                pwfx->nSamplesPerSec <= pRange->MaximumSampleFrequency;
        }
    }
    KsTraceLeave("CKsAudPin::IsFormatSupported()");
    return supported;
}

// Stores the format in the connect block for the next time the pin is created from it; nothing is
// sent to the device here. Whether the pin accepts the format is not tested, that is the job of
// IsFormatSupported.
HRESULT CKsAudPin::SetFormat(const WAVEFORMATEX* pwfx)
{
    KsTraceEnter("CKsAudPin::SetFormat()");
    HRESULT hr = S_OK;
    if (!pwfx || !m_pksDataFormatWfx) {
        KsTrace(kTraceError, "pwfx or m_pksDataFormatWfx are NULL");
        hr = E_FAIL;
    } else {
        ULONG cbFormat = WaveFormatSize(pwfx);
        ULONG cbNeeded = kConnectBlockHeaderSize + cbFormat;
        // The block is replaced on any difference, smaller as well as larger, so m_cbPinCreate is
        // the exact size in use. On 64-bit, going from PCM to a 40-byte extensible format takes it
        // from 154 to 176 bytes.
        if (m_cbPinCreate != cbNeeded) {
            BYTE* pBlock = reinterpret_cast<BYTE*>(AllocPinConnect(cbNeeded));
            if (!pBlock) {
                KsTrace(kTraceError, "Unable to allocate KSPIN_CONNECT structure");
                hr = E_OUTOFMEMORY;
            } else {
                // Taking the smaller size keeps the copy inside both blocks. It carries the
                // interface, medium, pin id and priority over; the wave format part is overwritten
                // further down.
                ULONG cbKeep = m_cbPinCreate < cbNeeded ? m_cbPinCreate : cbNeeded;
                memset(pBlock, 0, cbNeeded);
                memcpy(pBlock, m_pksPinCreate, cbKeep);
                // The old block goes only after its content has been copied. If the allocation
                // failed, it is untouched and the pin keeps its former format.
                FreePinConnect(m_pksPinCreate);
                m_pksPinCreate = reinterpret_cast<PKSPIN_CONNECT>(pBlock);
                m_cbPinCreate = cbNeeded;
                // This pointed into the block just freed, so it has to be set again.
                m_pksDataFormatWfx =
                    reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(pBlock + kDataFormatOffset);
            }
        }
        if (SUCCEEDED(hr)) {
            // Uses the copied length, so a PCM format gives 64 + 18 = 82 even with a nonzero
            // cbSize, and a 40-byte extensible one gives 104.
            m_pksDataFormatWfx->DataFormat.FormatSize = sizeof(KSDATAFORMAT) + cbFormat;
            memcpy(reinterpret_cast<BYTE*>(m_pksPinCreate) + kWaveFormatOffset, pwfx, cbFormat);
            // Container bits, not valid bits: the frame size in bytes.
            m_pksDataFormatWfx->DataFormat.SampleSize = pwfx->nChannels * pwfx->wBitsPerSample / 8;
        }
    }
    KsTraceLeave("CKsAudPin::SetFormat", hr);
    return hr;
}

// Makes a single attempt at one size; the retries are in AllocateBuffersWithNotification.
// BaseAddress stays null, which leaves the placement to the driver, and the granted address and
// size come back in pBuffer.
HRESULT CKsAudPin::RequestBuffer(ULONG cbRequested, KSRTAUDIO_BUFFER* pBuffer)
{
    // Value-initialised first so that the tail padding goes out as zeros.
    BufferRequestInstance instance = {};
    instance.RequestedBufferSize = cbRequested;
    instance.NotificationCount = kNotificationCount;
    return GetPropertySimple(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
                             pBuffer, sizeof(*pBuffer), &instance, sizeof(instance));
}

// Registration and removal take the same record, so nProperty alone tells them apart. The handle
// travels in the instance bytes and there is no property value, hence the null and 0.
HRESULT CKsAudPin::SendNotificationEvent(ULONG nProperty, HANDLE hEvent)
{
    NotificationEventInstance instance = {};
    instance.NotificationEvent = hEvent;
    return SetPropertySimple(KSPROPSETID_RtAudio, nProperty, nullptr, 0, &instance,
                             sizeof(instance));
}

HRESULT CKsAudPin::AllocateBuffersWithNotification(ULONG cbRequested, void** ppBuffer,
                                                   ULONG* pcbBuffer)
{
    KsTraceEnter("CKsAudPin::AllocateBuffersWithNotification()");
    HRESULT hr = S_OK;
    if (!ppBuffer || !pcbBuffer) {
        hr = E_POINTER;
    } else {
        *ppBuffer = nullptr;
        *pcbBuffer = 0;
        if (m_pRtBuffer) {
            // The device granted this buffer for the life of the pin handle.
            *ppBuffer = m_pRtBuffer;
            *pcbBuffer = m_cbRtBuffer;
        } else if (cbRequested == 0 || cbRequested > kBufferRequestMax) {
            hr = E_INVALIDARG;
        } else {
            KSRTAUDIO_BUFFER buffer = {};
            ULONG cbTry = cbRequested;
            hr = RequestBuffer(cbTry, &buffer);
            const ULONG cbPages = (cbRequested + kBufferPageBytes - 1) / kBufferPageBytes * kBufferPageBytes;
            if (FAILED(hr) && cbPages != cbRequested) {
                cbTry = cbPages;
                hr = RequestBuffer(cbTry, &buffer);
            }
            for (int i = 0; i < kBufferDoublings && FAILED(hr) && cbTry <= kBufferRequestMax / 2; ++i) {
                cbTry *= 2;
                hr = RequestBuffer(cbTry, &buffer);
            }
            // The grant is the device's word: a buffer that is not there is
            // no grant.
            if (SUCCEEDED(hr) && (!buffer.BufferAddress || buffer.ActualBufferSize == 0)) {
                KsTrace(kTraceError, "The device granted a looped buffer of %lu bytes at %p",
                        static_cast<unsigned long>(buffer.ActualBufferSize), buffer.BufferAddress);
                hr = E_FAIL;
            }
            if (FAILED(hr)) {
                KsTrace(kTraceError, "Failed to allocate audio buffers - %#08x", static_cast<unsigned>(hr));
            } else {
                KsTrace(kTraceNotable, "Looped buffer: %lu bytes asked, %lu granted",
                        static_cast<unsigned long>(cbTry),
                        static_cast<unsigned long>(buffer.ActualBufferSize));
                m_pRtBuffer = buffer.BufferAddress;
                m_cbRtBuffer = buffer.ActualBufferSize;
                m_cbRtRequested = cbRequested;
                *ppBuffer = m_pRtBuffer;
                *pcbBuffer = m_cbRtBuffer;
                // The stack knows the pin's FIFO and delays once the buffer
                // is there.
                KSRTAUDIO_HWLATENCY latency = {};
                m_bHwLatencyKnown = SUCCEEDED(GetHWLatency(&latency));
                if (m_bHwLatencyKnown)
                    m_hwLatency = latency;
            }
        }
        if (SUCCEEDED(hr)) {
            // A fresh event per allocation; one still recorded from an
            // allocation whose registration failed is withdrawn first.
            if (m_hNotificationEvent)
                FreeBuffersWithNotification();
            m_hNotificationEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            if (!m_hNotificationEvent) {
                hr = HRESULT_FROM_WIN32(GetLastError());
                if (SUCCEEDED(hr))
                    hr = E_OUTOFMEMORY;
            } else {
                hr = SendNotificationEvent(KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
                                           m_hNotificationEvent);
            }
            if (FAILED(hr))
                KsTrace(kTraceError, "Failed to allocate audio buffers - %#08x", static_cast<unsigned>(hr));
        }
    }
    KsTraceLeave("CKsAudPin::AllocateBuffersWithNotification", hr);
    return hr;
}

// False when no buffer is held, as there is nothing to renew then.
bool CKsAudPin::HoldsBufferOtherThan(ULONG cbRequested) const
{
    return m_pRtBuffer && m_cbRtRequested != cbRequested;
}

// The order matters. The event is withdrawn while the pin handle it was registered on is still
// open, then closing the pin ends the device's grant, and only then is the pin created again. The
// buffer address handed out earlier must not be used after this.
HRESULT CKsAudPin::RenewLoopedBuffer()
{
    KsTraceEnter("CKsAudPin::RenewLoopedBuffer()");
    FreeBuffersWithNotification();
    ClosePin();
    // Cleared before Instantiate and whatever it returns, so a failure there leaves no address
    // from the closed pin behind.
    m_pRtBuffer = nullptr;
    m_cbRtBuffer = 0;
    m_cbRtRequested = 0;
    const HRESULT hr = Instantiate(m_fLooped);
    KsTraceLeave("CKsAudPin::RenewLoopedBuffer", hr);
    return hr;
}

// Despite the name, only the event goes. m_pRtBuffer and its size stay, and the next allocation on
// the same pin handle returns that buffer again. Without an event it does nothing, so repeated
// calls are harmless.
void CKsAudPin::FreeBuffersWithNotification()
{
    KsTraceEnter("CKsAudPin::FreeBuffersWithNotification()");
    if (m_hNotificationEvent) {
        // Withdrawn before it is closed, so the driver is not left with a closed handle. The
        // result is ignored, because the handle has to be closed either way.
        SendNotificationEvent(KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT,
                              m_hNotificationEvent);
        CloseHandle(m_hNotificationEvent);
        m_hNotificationEvent = nullptr;
    }
    KsTraceLeave("CKsAudPin::FreeBuffersWithNotification", S_OK);
}

// Asks the device on every call and caches nothing. A null pointer gives E_INVALIDARG without
// reaching the device; SetPosition and GetHWLatency treat it the same way.
HRESULT CKsAudPin::GetPosition(KSAUDIO_POSITION* pPosition)
{
    KsTraceEnter("CKsAudPin::GetPosition()");
    HRESULT hr = E_INVALIDARG;
    if (pPosition) {
        hr = GetPropertySimple(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, pPosition,
                               sizeof(*pPosition), nullptr, 0);
        if (FAILED(hr))
            KsTrace(kTraceError, "Failed to retrieve audio stream position - %#08x", static_cast<unsigned>(hr));
    }
    KsTraceLeave("CKsAudPin::GetPosition", hr);
    return hr;
}

HRESULT CKsAudPin::SetPosition(KSAUDIO_POSITION* pPosition)
{
    KsTraceEnter("CKsAudPin::SetPosition()");
    HRESULT hr = E_INVALIDARG;
    if (pPosition) {
        // The position goes out as the property's value, with no instance bytes, in contrast to
        // SendNotificationEvent, which puts its data in the instance.
        hr = SetPropertySimple(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, pPosition,
                               sizeof(*pPosition), nullptr, 0);
        if (FAILED(hr))
            KsTrace(kTraceError, "Failed to set audio stream position - %#08x", static_cast<unsigned>(hr));
    }
    KsTraceLeave("CKsAudPin::SetPosition", hr);
    return hr;
}

void CKsAudPin::LearnDeviceLatency()
{
    KsTraceEnter("CKsAudPin::LearnDeviceLatency()");
    KSRTAUDIO_HWLATENCY latency = {};
    if (!m_bHwLatencyKnown && SUCCEEDED(GetHWLatency(&latency))) {
        m_hwLatency = latency;
        m_bHwLatencyKnown = true;
    } else if (!m_bHwLatencyKnown && m_fLooped && !m_pRtBuffer) {
        // A WaveRT stack answers once a buffer is granted: one is asked for
        // now and given back (the pin is created anew), so that the first
        // run asks for its own.
        void* pBuffer = nullptr;
        ULONG cbBuffer = 0;
        if (SUCCEEDED(AllocateBuffersWithNotification(kLatencyProbeBytes, &pBuffer, &cbBuffer)))
            RenewLoopedBuffer();
    }
    KsTraceLeave("CKsAudPin::LearnDeviceLatency()");
}

HRESULT CKsAudPin::GetDeviceLatency(KSRTAUDIO_HWLATENCY* pLatency)
{
    if (!pLatency)
        return E_INVALIDARG;
    if (m_bHwLatencyKnown) {
        *pLatency = m_hwLatency;
        return S_OK;
    }
    return GetHWLatency(pLatency);
}

// This property belongs to the real-time audio set, unlike the position, so a driver without that
// set fails the call and the error is passed on.
HRESULT CKsAudPin::GetHWLatency(KSRTAUDIO_HWLATENCY* pLatency)
{
    KsTraceEnter("CKsAudPin::GetHWLatency()");
    HRESULT hr = E_INVALIDARG;
    if (pLatency) {
        hr = GetPropertySimple(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, pLatency,
                               sizeof(*pLatency), nullptr, 0);
        if (FAILED(hr))
            KsTrace(kTraceError, "Failed to retrieve hardware latency - %#08x", static_cast<unsigned>(hr));
    }
    KsTraceLeave("CKsAudPin::GetHWLatency", hr);
    return hr;
}

CKsAudRenPin::CKsAudRenPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr)
    : CKsAudPin(pFilter, nId, phr)
{
    KsTraceEnter("CKsAudRenPin::CKsAudRenPin()");
    // Set after the base constructor has finished, so Init has already run without knowing the
    // type. It is set on failure too, and *phr keeps the base's result.
    m_nPinType = kPinTypeRender;
    KsTraceLeave("CKsAudRenPin::CKsAudRenPin", *phr);
}

CKsAudRenPin::~CKsAudRenPin()
{
    KsTraceEnter("CKsAudRenPin::~CKsAudRenPin()");
    KsTraceLeave("CKsAudRenPin::~CKsAudRenPin()");
}

CKsAudCapPin::CKsAudCapPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr)
    : CKsAudPin(pFilter, nId, phr)
{
    KsTraceEnter("CKsAudCapPin::CKsAudCapPin()");
    // As in the render pin, the type is not yet set while the base constructor runs Init.
    m_nPinType = kPinTypeCapture;
    KsTraceLeave("CKsAudCapPin::CKsAudCapPin", *phr);
}

CKsAudCapPin::~CKsAudCapPin()
{
    KsTraceEnter("CKsAudCapPin::~CKsAudCapPin()");
    KsTraceLeave("CKsAudCapPin::~CKsAudCapPin()");
}
