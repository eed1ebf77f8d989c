#include "ks/KsPin.h"

#include "ks/KsFilter.h"
#include "ks/KsMultipleItem.h"
#include "ks/KsPlatform.h"
#include "ks/KsTrace.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

// The pin-creation function of ksuser.dll and the library's module, held
// for the life of the process once found. They are filled on the thread
// that opens the device, before any stream thread exists.
std::atomic<HMODULE> g_hKsUser{nullptr};
std::atomic<PFN_KS_CREATE_PIN> g_pfnKsCreatePin{nullptr};

// Looks the function up once and answers later calls from g_pfnKsCreatePin. A failed lookup leaves
// that pointer null, so the next call tries again, but a module already found is reused rather
// than loaded a second time.
PFN_KS_CREATE_PIN GetKsCreatePin()
{
    PFN_KS_CREATE_PIN pfn = g_pfnKsCreatePin.load();
    if (pfn != nullptr) {
        return pfn;
    }
    HMODULE hKsUser = g_hKsUser.load();
    if (hKsUser == nullptr) {
        hKsUser = KsPlatform().LoadKsUser();
        if (hKsUser == nullptr) {
            return nullptr;
        }
        g_hKsUser.store(hKsUser);
    }
    // KsCreatePin2 is preferred, with KsCreatePin as the fallback. CreatePinResult accepts a Win32
    // code as well as an HRESULT, so one call site serves both.
    FARPROC proc = KsPlatform().GetKsUserProc(hKsUser, "KsCreatePin2");
    if (proc == nullptr) {
        proc = KsPlatform().GetKsUserProc(hKsUser, "KsCreatePin");
    }
    pfn = reinterpret_cast<PFN_KS_CREATE_PIN>(reinterpret_cast<void*>(proc));
    g_pfnKsCreatePin.store(pfn);
    return pfn;
}

// A KsCreatePin result: 0 success, positive a Win32 error, negative an
// HRESULT.
HRESULT CreatePinResult(DWORD dwResult)
{
    // Read as signed, a value with the top bit set, such as 0x80070005, is negative and passes
    // through as the HRESULT it already is.
    const LONG lResult = static_cast<LONG>(dwResult);
    if (lResult == 0) {
        return S_OK;
    }
    // A plain Win32 code gets the failure bit and the Win32 facility: 5 (ERROR_ACCESS_DENIED)
    // becomes 0x80070005.
    if (lResult > 0) {
        return static_cast<HRESULT>(0x80070000u | (dwResult & 0xFFFFu));
    }
    return static_cast<HRESULT>(lResult);
}

} // namespace

// The object exists even when Init fails, so the creator has to look at *phr. S_FALSE there means
// that some property is missing, and it still passes SUCCEEDED. The filter is only borrowed and
// has to be alive whenever Init or Instantiate runs.
CKsPin::CKsPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr)
    : CKsIrpTarget(INVALID_HANDLE_VALUE),
      m_pksPinCreate(nullptr),
      m_cbPinCreate(0),
      m_nPinId(nId),
      m_pFilter(pFilter),
      m_guidCategory(GUID_NULL),
      m_pksDataRanges(nullptr),
      m_pksMediums(nullptr),
      m_pksInterfaces(nullptr),
      m_nPinType(kPinTypeUnknown),
      m_ksState(KSSTATE_STOP),
      m_fLooped(FALSE)
{
    KsTraceEnter("CKsPin::CKsPin()");
    // This has to precede Init, which writes only the values that were delivered; the zeros set
    // here are what the missing ones read as.
    memset(&m_descriptor, 0, sizeof(m_descriptor));
    memset(m_szPinName, 0, sizeof(m_szPinName));
    HRESULT hr = Init();
    if (phr != nullptr) {
        *phr = hr;
    }
    KsTraceLeave("CKsPin::CKsPin", hr);
}

CKsPin::~CKsPin()
{
    KsTraceEnter("CKsPin::~CKsPin()");
    // The pin is stopped and closed before its buffers go. The derived parts are already destroyed
    // here, so the SetState that ClosePin reaches is CKsPin's own and not an override.
    ClosePin();
    FreePinConnect(m_pksPinCreate);
    m_pksPinCreate = nullptr;
    m_cbPinCreate = 0;
    // The descriptor's element pointers lead into these three buffers and end with them.
    KsFreeMultipleItem(m_pksDataRanges);
    KsFreeMultipleItem(m_pksMediums);
    KsFreeMultipleItem(m_pksInterfaces);
    KsTraceLeave("CKsPin::~CKsPin()");
}

PKSPIN_CONNECT CKsPin::AllocPinConnect(ULONG cbPinConnect)
{
    // Operator new's blocks are aligned for the 64-bit members of the data
    // format that follows the KSPIN_CONNECT.
    return reinterpret_cast<PKSPIN_CONNECT>(new (std::nothrow) BYTE[cbPinConnect]());
}

void CKsPin::FreePinConnect(PKSPIN_CONNECT pksPinConnect)
{
    // The array form has to match the BYTE array made in AllocPinConnect; a null block is
    // accepted.
    delete[] reinterpret_cast<BYTE*>(pksPinConnect);
}

// One multiple-item pin property, kept only when the reply is well formed:
// its Count elements of cbElement bytes (or, for data ranges, its chain of
// ranges) must lie within the bytes the driver returned.
HRESULT CKsPin::GetMultipleItems(ULONG nProperty, PKSMULTIPLE_ITEM* ppItems, ULONG cbElement)
{
    PKSMULTIPLE_ITEM pItems = nullptr;
    HRESULT hr = m_pFilter->GetPinPropertyMulti(m_nPinId, KSPROPSETID_Pin, nProperty, &pItems);
    if (SUCCEEDED(hr) && pItems != nullptr) {
        // Data ranges differ in length and each states its own FormatSize, so they need the walk;
        // cbElement plays no part for them, and Init passes 0.
        const BOOL fValid = nProperty == KSPROPERTY_PIN_DATARANGES
                                ? KsAreDataRangesValid(pItems)
                                : KsHasFixedSizeItems(pItems, cbElement);
        if (!fValid) {
            KsTrace(kTraceError, "Malformed multiple-item reply for pin property %lu on PinID: %lu",
                    nProperty, m_nPinId);
            hr = E_FAIL;
        }
    } else if (SUCCEEDED(hr)) {
        // A request can succeed without storing a buffer. That counts as a failure here, because
        // Init reads the reply's header straight after a success.
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        // A buffer handed out with a failed request is the pin's to release.
        KsFreeMultipleItem(pItems);
        return hr;
    }
    // The previous buffer is freed only once the new one has passed, so a repeated Init whose
    // request fails keeps the old buffer and the descriptor pointers into it.
    KsFreeMultipleItem(*ppItems);
    *ppItems = pItems;
    return S_OK;
}

// The properties are requested independently: a failure lowers hr to S_FALSE and the remaining
// requests still run. hr is not raised again afterwards, so one missing property is enough to show
// in the result. Only a missing filter gives a failure code.
HRESULT CKsPin::Init()
{
    KsTraceEnter("CKsPin::Init()");
    if (m_pFilter == nullptr) {
        return KsTraceLeave("CKsPin::Init", E_INVALIDARG);
    }
    HRESULT hr = S_OK;

    // Single values arrive in a local and are copied on success, so a failed request cannot leave
    // a partly written value in the descriptor.
    KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
    if (SUCCEEDED(m_pFilter->GetPinPropertySimple(m_nPinId, KSPROPSETID_Pin,
                                                  KSPROPERTY_PIN_COMMUNICATION, &communication,
                                                  sizeof(communication)))) {
        m_descriptor.Communication = communication;
    } else {
        KsTrace(kTraceProgress,
                "Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION on PinID: %lu",
                m_nPinId);
        hr = S_FALSE;
    }

    if (SUCCEEDED(GetMultipleItems(KSPROPERTY_PIN_INTERFACES, &m_pksInterfaces,
                                   sizeof(KSPIN_INTERFACE)))) {
        m_descriptor.InterfacesCount = m_pksInterfaces->Count;
        // Adding 1 steps over the header to the first element. With a Count of 0 nothing may be
        // read through this pointer.
        m_descriptor.Interfaces = reinterpret_cast<PKSPIN_INTERFACE>(m_pksInterfaces + 1);
    } else {
        KsTrace(kTraceProgress,
                "Failed to retrieve pin property KSPROPETY_PIN_INTERFACES on PinID: %lu",
                m_nPinId);
        hr = S_FALSE;
    }

    if (SUCCEEDED(GetMultipleItems(KSPROPERTY_PIN_MEDIUMS, &m_pksMediums, sizeof(KSPIN_MEDIUM)))) {
        m_descriptor.MediumsCount = m_pksMediums->Count;
        m_descriptor.Mediums = reinterpret_cast<PKSPIN_MEDIUM>(m_pksMediums + 1);
    } else {
        KsTrace(kTraceProgress,
                "Failed to retrieve pin property KSPROPERTY_PIN_MEDIUMS on PinID: %lu", m_nPinId);
        hr = S_FALSE;
    }

    if (SUCCEEDED(GetMultipleItems(KSPROPERTY_PIN_DATARANGES, &m_pksDataRanges, 0))) {
        m_descriptor.DataRangesCount = m_pksDataRanges->Count;
        // DataRanges cannot be indexed like an array. If the first range has a FormatSize of 88,
        // the second starts 88 bytes on and not sizeof(KSDATARANGE), 64; use CKsDataRangeWalk to
        // step through them.
        m_descriptor.DataRanges = reinterpret_cast<PKSDATARANGE>(m_pksDataRanges + 1);
    } else {
        KsTrace(kTraceProgress,
                "Failed to retrieve pin property KSPROPERTY_PIN_DATARANGES on PinID: %lu",
                m_nPinId);
        hr = S_FALSE;
    }

    KSPIN_DATAFLOW dataFlow = static_cast<KSPIN_DATAFLOW>(0);
    if (SUCCEEDED(m_pFilter->GetPinPropertySimple(m_nPinId, KSPROPSETID_Pin,
                                                  KSPROPERTY_PIN_DATAFLOW, &dataFlow,
                                                  sizeof(dataFlow)))) {
        m_descriptor.DataFlow = dataFlow;
    } else {
        KsTrace(kTraceProgress,
                "Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW on PinID: %lu", m_nPinId);
        hr = S_FALSE;
    }

    KSPIN_CINSTANCES instances = {};
    if (SUCCEEDED(m_pFilter->GetPinPropertySimple(m_nPinId, KSPROPSETID_Pin,
                                                  KSPROPERTY_PIN_CINSTANCES, &instances,
                                                  sizeof(instances)))) {
        m_descriptor.CInstances = instances;
    } else {
        KsTrace(kTraceProgress,
                "Failed to retrieve pin property KSPROPERTY_PIN_CINSTANCES on PinID: %lu",
                m_nPinId);
        hr = S_FALSE;
    }

    KSPIN_CINSTANCES globalInstances = {};
    if (SUCCEEDED(m_pFilter->GetPinPropertySimple(m_nPinId, KSPROPSETID_Pin,
                                                  KSPROPERTY_PIN_GLOBALCINSTANCES,
                                                  &globalInstances, sizeof(globalInstances)))) {
        m_descriptor.GlobalCInstances = globalInstances;
    } else {
        KsTrace(kTraceProgress,
                "Failed to retrieve pin property KSPROPERTY_PIN_GLOBALCINSTANCES on PinID: %lu",
                m_nPinId);
        hr = S_FALSE;
    }

    GUID category = GUID_NULL;
    if (SUCCEEDED(m_pFilter->GetPinPropertySimple(m_nPinId, KSPROPSETID_Pin,
                                                  KSPROPERTY_PIN_CATEGORY, &category,
                                                  sizeof(category)))) {
        m_guidCategory = category;
    } else {
        KsTrace(kTraceProgress,
                "Failed to retrieve pin property KSPROPERTY_PIN_CATEGORY on PinID: %lu", m_nPinId);
        hr = S_FALSE;
    }

    // The name is optional: its absence does not change the result.
    char szName[MAX_PATH] = {};
    // The buffer starts zeroed, so a shorter name is followed by zeros. The bytes are wide
    // characters, and char string functions would stop at the first zero byte.
    if (SUCCEEDED(m_pFilter->GetPinPropertySimple(m_nPinId, KSPROPSETID_Pin, KSPROPERTY_PIN_NAME,
                                                  szName, kPinNameBytes))) {
        memcpy(m_szPinName, szName, kPinNameBytes);
        m_szPinName[sizeof(m_szPinName) - 1] = '\0';
    } else {
        KsTrace(kTraceProgress, "Failed to retrieve pin property KSPROPERTY_PIN_NAME on PinID: %lu",
                m_nPinId);
    }
    return KsTraceLeave("CKsPin::Init", hr);
}

HRESULT CKsPin::Instantiate(BOOL fLooped)
{
    KsTraceEnter("CKsPin::Instantiate()");
    // S_OK alone therefore does not prove that a pin exists; IsValidHandle on the handle does.
    if (m_pksPinCreate == nullptr) {
        return KsTraceLeave("CKsPin::Instantiate", S_OK);
    }
    m_fLooped = fLooped;
    // Only the interface id is changed; medium, pin id and format go out as the block holds them.
    // The block stays with the pin and can serve a later Instantiate in the other mode.
    m_pksPinCreate->Interface.Id =
        fLooped ? KSINTERFACE_STANDARD_LOOPED_STREAMING : KSINTERFACE_STANDARD_STREAMING;

    HRESULT hr;
    PFN_KS_CREATE_PIN pfnCreatePin = GetKsCreatePin();
    // The same error stands for a library that could not be loaded and for one that has neither
    // function.
    if (pfnCreatePin == nullptr) {
        hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    } else {
        // The new handle is kept only when the creation succeeds, so that a
        // failed attempt leaves the pin closed.
        HANDLE hPin = INVALID_HANDLE_VALUE;
        // The filter's handle has to be open at this point, since the pin is created on it.
        hr = CreatePinResult(pfnCreatePin(m_pFilter->GetHandle(), m_pksPinCreate,
                                          GENERIC_READ | GENERIC_WRITE, &hPin));
        if (SUCCEEDED(hr)) {
            // The pin is expected to be closed before this call, as the member is simply
            // overwritten.
            m_handle = hPin;
        }
    }
    if (FAILED(hr)) {
        KsTrace(kTraceError, "Failed to instantiate pin. hr=0x%08x", static_cast<unsigned>(hr));
    }
    return KsTraceLeave("CKsPin::Instantiate", hr);
}

void CKsPin::ClosePin()
{
    KsTraceEnter("CKsPin::ClosePin()");
    if (IsValidHandle(m_handle)) {
        // The stop needs the open handle, so it comes before the close. Its result is ignored: the
        // handle is closed even when the device refuses the stop or does not answer.
        // SafeCloseHandle then marks the handle invalid, which makes a second ClosePin do nothing.
        // The connect block is kept.
        SetState(KSSTATE_STOP);
        SafeCloseHandle(m_handle);
    }
    KsTraceLeave("CKsPin::ClosePin()");
}

HRESULT CKsPin::SetState(KSSTATE ksState)
{
    KsTraceEnter("CKsPin::SetState()");
    KSPROPERTY ksProperty;
    ksProperty.Set = KSPROPSETID_Connection;
    ksProperty.Id = KSPROPERTY_CONNECTION_STATE;
    ksProperty.Flags = KSPROPERTY_TYPE_SET;
    HRESULT hr = ControlRequest(IOCTL_KS_PROPERTY, &ksProperty, sizeof(ksProperty), &ksState,
                                sizeof(ksState));
    // After a failure m_ksState still holds the last accepted state. After a timeout the request
    // may yet take effect in the device, so the two can differ; GetState asks the driver instead.
    if (SUCCEEDED(hr)) {
        m_ksState = ksState;
    } else {
        KsTrace(kTraceError, "Failed to Set Pin State");
    }
    return KsTraceLeave("CKsPin::SetState", hr);
}

HRESULT CKsPin::ControlRequest(ULONG nIoctl, const void* pvIn, ULONG cbIn, PVOID pvValue, ULONG cbValue)
{
    // The flag lasts as long as the object, so after one timeout nothing more is sent through
    // here.
    if (m_fControlStuck)
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    const HRESULT hr = BoundedIoctl(m_handle, nIoctl, pvIn, cbIn, pvValue, cbValue, kPinControlWaitMs);
    // Only a timeout sets the flag, since with another error the request has ended and a later one
    // may work. On a device that hangs, Reset followed by ClosePin would otherwise wait three
    // times 3000 ms; with the flag they wait once.
    if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT))
        m_fControlStuck = true;
    return hr;
}

HRESULT CKsPin::GetState(PKSSTATE pksState)
{
    KsTraceEnter("CKsPin::GetState()");
    HRESULT hr;
    if (pksState == nullptr) {
        KsTrace(kTraceError, "pksState == NULL");
        hr = E_INVALIDARG;
    } else if (!IsValidHandle(m_handle)) {
        KsTrace(kTraceError, "No valid pin handle");
        hr = E_FAIL;
    } else {
        // This takes the ordinary property path and not ControlRequest, so neither
        // kPinControlWaitMs nor the stuck flag applies. The answer goes to the caller alone;
        // m_ksState is not updated.
        hr = GetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, pksState,
                               sizeof(KSSTATE));
    }
    return KsTraceLeave("CKsPin::GetState", hr);
}

HRESULT CKsPin::Reset()
{
    KsTraceEnter("CKsPin::Reset()");
    KSRESET ksReset = KSRESET_BEGIN;
    HRESULT hr = ControlRequest(IOCTL_KS_RESET_STATE, &ksReset, sizeof(ksReset), nullptr, 0);
    if (FAILED(hr)) {
        KsTrace(kTraceError, "IOCTL_KS_RESET_STATE failed");
    }
    // The end is requested even after a failed begin, so that a device which did enter the reset
    // is not left in it. If the begin timed out, ControlRequest returns the timeout without
    // sending the end. A begin that failed in another way shows only in the trace.
    ksReset = KSRESET_END;
    hr = ControlRequest(IOCTL_KS_RESET_STATE, &ksReset, sizeof(ksReset), nullptr, 0);
    if (FAILED(hr)) {
        KsTrace(kTraceError, "IOCTL_KS_RESET_STATE failed");
    }
    return KsTraceLeave("CKsPin::Reset", hr);
}

namespace {

// What the stack wrote into a header when it completed it (its time flags
// and times, and for a read the bytes it filled) goes before the header is
// sent again: a stack may complete a header that still carries the flags at
// once, with no data.
void ClearStackFields(PKSSTREAM_HEADER pHeader, bool fRead)
{
    pHeader->OptionsFlags = 0;
    pHeader->PresentationTime.Time = 0;
    pHeader->PresentationTime.Numerator = 1;
    pHeader->PresentationTime.Denominator = 1;
    pHeader->Duration = 0;
    if (fRead)
        pHeader->DataUsed = 0;
}

} // namespace

HRESULT CKsPin::Pause()
{
    KsTraceEnter("CKsPin::Pause()");
    HRESULT hr = S_OK;
    if (m_ksState == KSSTATE_RUN) {
        hr = SetState(KSSTATE_PAUSE);
    } else {
        const KSSTATE steps[] = {KSSTATE_ACQUIRE, KSSTATE_PAUSE};
        for (KSSTATE step : steps) {
            if (SUCCEEDED(hr) && m_ksState < step)
                hr = SetState(step);
        }
    }
    return KsTraceLeave("CKsPin::Pause", hr);
}

HRESULT CKsPin::WriteData(PKSSTREAM_HEADER pksStreamHeader, LPOVERLAPPED pOverlapped)
{
    KsTraceEnter("CKsPin::WriteData()");
    HRESULT hr = S_OK;
    if (pksStreamHeader == nullptr) {
        hr = E_POINTER;
    } else {
        ClearStackFields(pksStreamHeader, false);
        DWORD cbReturned = 0;
        if (!KsPlatform().DeviceIoControl(m_handle, IOCTL_KS_WRITE_STREAM, nullptr, 0,
                                          pksStreamHeader, pksStreamHeader->Size, &cbReturned,
                                          pOverlapped)) {
            const DWORD dwError = GetLastError();
            if (dwError != ERROR_IO_PENDING) {
                KsTrace(kTraceError, "CKsPin::WriteData's DeviceIoControl Failed!  Error=0x%#08x",
                        static_cast<unsigned>(dwError));
                hr = E_FAIL;
            }
        }
    }
    return KsTraceLeave("CKsPin::WriteData", hr);
}

HRESULT CKsPin::ReadData(PKSSTREAM_HEADER pksStreamHeader, LPOVERLAPPED pOverlapped)
{
    KsTraceEnter("CKsPin::ReadData()");
    HRESULT hr = S_OK;
    if (pksStreamHeader == nullptr) {
        hr = E_POINTER;
    } else {
        ClearStackFields(pksStreamHeader, true);
        DWORD cbReturned = 0;
        if (!KsPlatform().DeviceIoControl(m_handle, IOCTL_KS_READ_STREAM, nullptr, 0,
                                          pksStreamHeader, pksStreamHeader->Size, &cbReturned,
                                          pOverlapped)) {
            const DWORD dwError = GetLastError();
            if (dwError != ERROR_IO_PENDING) {
                KsTrace(kTraceError, "DeviceIoControl Failed!  Error=0x%08x",
                        static_cast<unsigned>(dwError));
                hr = E_FAIL;
            }
        }
    }
    return KsTraceLeave("CKsPin::ReadData", hr);
}

HRESULT CKsPin::SetFormat(PKSDATAFORMAT pksDataFormat)
{
    KsTraceEnter("CKsPin::SetFormat()");
    HRESULT hr = E_INVALIDARG;
    if (pksDataFormat != nullptr) {
        // FormatSize has to cover the whole format and not just the KSDATAFORMAT: with a
        // WAVEFORMATEX behind it that is 64 + 18 = 82 bytes. The connect block is not touched, so
        // a later Instantiate starts from the block's own format again.
        hr = SetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                               pksDataFormat, pksDataFormat->FormatSize);
    }
    return KsTraceLeave("CKsPin::SetFormat", hr);
}

HRESULT CKsPin::GetChannelConfig(PKSAUDIO_CHANNEL_CONFIG pChannelConfig)
{
    KsTraceEnter("CKsPin::GetChannelConfig()");
    // The request goes out on the pin's own handle and not the filter's, so the pin has to be
    // instantiated first.
    HRESULT hr = GetNodePropertySimple(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                                       pChannelConfig, sizeof(KSAUDIO_CHANNEL_CONFIG));
    return KsTraceLeave("CKsPin::GetChannelConfig", hr);
}

HRESULT CKsPin::SetPinConnect(PKSPIN_CONNECT pksPinConnect, ULONG cbPinConnect)
{
    KsTraceEnter("CKsPin::SetPinConnect()");
    HRESULT hr = S_OK;
    if (pksPinConnect == nullptr || cbPinConnect < sizeof(KSPIN_CONNECT)) {
        hr = E_INVALIDARG;
    } else {
        // The copy is made before the current block is freed: the given block
        // may be the current one.
        PKSPIN_CONNECT pCopy = AllocPinConnect(cbPinConnect);
        if (pCopy != nullptr) {
            memcpy(pCopy, pksPinConnect, cbPinConnect);
        }
        // The old block is released even when the copy could not be allocated; pointer and size
        // then become null and 0 together. A pin that is already open is unaffected, because the
        // block is read only by the next Instantiate.
        FreePinConnect(m_pksPinCreate);
        m_pksPinCreate = pCopy;
        m_cbPinCreate = pCopy != nullptr ? cbPinConnect : 0;
        if (pCopy == nullptr) {
            hr = E_OUTOFMEMORY;
        }
    }
    KsTraceLeave("CKsPin::SetPinConnect()");
    return hr;
}

// Answers from the value Init stored, without asking the driver. If the property was not
// delivered, the result is S_OK with 0, which is neither KSPIN_DATAFLOW_IN (1) nor
// KSPIN_DATAFLOW_OUT (2).
HRESULT CKsPin::GetDataFlow(PKSPIN_DATAFLOW pDataFlow)
{
    KsTraceEnter("CKsPin::GetDataFlow()");
    HRESULT hr = E_POINTER;
    if (pDataFlow != nullptr) {
        *pDataFlow = m_descriptor.DataFlow;
        hr = S_OK;
    }
    return KsTraceLeave("CKsPin::GetDataFlow", hr);
}

// Also answers from Init's value. KSPIN_COMMUNICATION_NONE is 0, so a property that was not
// delivered looks the same as a pin reporting none.
HRESULT CKsPin::GetCommunication(PKSPIN_COMMUNICATION pCommunication)
{
    KsTraceEnter("CKsPin::GetCommunication()");
    HRESULT hr = E_POINTER;
    if (pCommunication != nullptr) {
        *pCommunication = m_descriptor.Communication;
        hr = S_OK;
    }
    return KsTraceLeave("CKsPin::GetCommunication", hr);
}

ULONG CKsPin::GetId()
{
    KsTraceEnter("CKsPin::GetId()");
    KsTraceLeave("CKsPin::GetId()");
    return m_nPinId;
}

// This class leaves the type at kPinTypeUnknown; another value comes from code that writes the
// public field.
ULONG CKsPin::GetType()
{
    KsTraceEnter("CKsPin::GetType()");
    KsTraceLeave("CKsPin::GetType()");
    return m_nPinType;
}

// Gives the pin's own descriptor and not a copy: it ends with the pin, and a repeated Init can
// replace the buffers its pointers lead into.
PinDescriptor* CKsPin::GetPinDescriptor()
{
    KsTraceEnter("CKsPin::GetPinDescriptor()");
    KsTraceLeave("CKsPin::GetPinDescriptor()");
    return &m_descriptor;
}

BOOL CKsPin::HasDataRangeWithSpecifier(REFGUID guidSpecifier)
{
    KsTraceEnter("CKsPin::HasDataRangeWithSpecifier()");
    BOOL fFound = FALSE;
    // The walk takes the whole reply because it needs Size and Count as limits. Without a reply
    // the pointer is null, the walk ends at once and the result is FALSE.
    CKsDataRangeWalk walk(m_pksDataRanges);
    const KSDATARANGE* pRange = nullptr;
    while (!fFound && walk.Next(&pRange) == S_OK) {
        // Only the specifier is compared, and exactly: a wildcard specifier in a range matches
        // nothing but the wildcard itself. The first match ends the loop.
        fFound = IsEqualGUID(pRange->Specifier, guidSpecifier);
    }
    KsTraceLeave("CKsPin::HasDataRangeWithSpecifier()");
    return fFound;
}
