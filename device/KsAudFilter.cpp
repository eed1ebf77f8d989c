// Audio filters: pin enumeration into audio pins, and finding, formatting
// and opening a render or capture pin for a wave format.
#include "device/KsAudFilter.h"

#include "device/KsAudPin.h"
#include "ks/KsTrace.h"

#include <new>

namespace {

// The looped flag for CKsPin::Instantiate from an interface choice.
BOOL LoopedFor(ULONG nInterfaceChoice, const CKsAudPin* pPin)
{
    switch (nInterfaceChoice) {
    case kPinInterfaceStandard:
        return FALSE;
    case kPinInterfaceLooped:
        return TRUE;
    // Looped streaming is asked for only if the pin lists it, so a pin without it is still opened,
    // in standard mode.
    case kPinInterfaceLoopedWhereListed:
        return pPin->m_bListsLooped ? TRUE : FALSE;
    // This takes kPinInterfaceOwn and also any value outside the enum; the pin's recorded
    // interface id decides.
    default:
        return pPin->m_nInterfaceId == KSINTERFACE_STANDARD_LOOPED_STREAMING;
    }
}

// What a render or capture pin creation says in the trace at each of its
// steps; the kind's name goes into the line that shows the opened handle.
struct PinKindTexts {
    const char* pszKind;
    int nNotFoundLevel;
    const char* pszNotFound;
    const char* pszFormatFailed;
    const char* pszInstantiateFailed;
};

// Render finding nothing listed is not yet a failure: it goes on to try every
// pin without asking.
constexpr PinKindTexts kRenderTexts = {
    "Render", kTraceNotFound,
    "Could not find a Render pin that supports the given wave format",
    "Failed to set Render Pin format - the pin lied about its supported formats",
    "Failed to instantiate Render Pin"};

constexpr PinKindTexts kCaptureTexts = {
    "Capture", kTraceError,
    "Could not find a Capture pin that supports the given wave format",
    "Failed to set Capture Pin format",
    "Failed to instantiate Capture Pin"};

// The first pin of `list` whose ranges list the format, or null.
CKsAudPin* FindListedPin(CPointerList<CKsPin>& list, const WAVEFORMATEX* pwfx)
{
    for (auto* pEntry = list.GetFirst(); pEntry; pEntry = pEntry->next) {
        // The sink pins of an audio filter are all audio pins.
        auto* pPin = static_cast<CKsAudPin*>(pEntry->item);
        if (pPin->IsFormatSupported(pwfx))
            return pPin;
    }
    return nullptr;
}

// Sets the format on the pin found to list it (null when none did) and opens
// the pin. When pOutcome is given it receives what the device was asked and
// answered; its hrDevice also keeps a failed format set (out of memory) for
// the caller.
HRESULT OpenListedPin(CKsAudPin* pPin, const WAVEFORMATEX* pwfx, ULONG nInterfaceChoice,
                      const PinKindTexts& texts, PinCreateOutcome* pOutcome)
{
    PinCreateOutcome outcome;
    HRESULT hr = E_FAIL;
    if (!pPin) {
        KsTrace(texts.nNotFoundLevel, "%s", texts.pszNotFound);
    } else {
        outcome.bListed = true;
        hr = pPin->SetFormat(pwfx);
        if (FAILED(hr)) {
            KsTrace(kTraceError, "%s", texts.pszFormatFailed);
            outcome.hrDevice = hr;
        } else {
            hr = pPin->Instantiate(LoopedFor(nInterfaceChoice, pPin));
            outcome.bAsked = true;
            outcome.hrDevice = hr;
            if (SUCCEEDED(hr)) {
                // The whole handle: on 64-bit Windows it is 64 bits wide.
                KsTrace(kTraceNotable, "Successfully instantiated %s Pin.  Handle = 0x%08llx",
                        texts.pszKind,
                        static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(pPin->GetHandle())));
            } else {
                KsTrace(kTraceError, "%s", texts.pszInstantiateFailed);
            }
        }
    }
    if (pOutcome)
        *pOutcome = outcome;
    return hr;
}

} // namespace

CKsAudFilter::CKsAudFilter(LPCSTR pszName, HRESULT* phr) : CKsFilter(pszName, phr)
{
    KsTraceEnter("CKsAudFilter::CKsAudFilter()");
    // phr is read here, so callers must pass a valid pointer.
    KsTraceLeave("CKsAudFilter::CKsAudFilter", *phr);
}

CKsAudFilter::~CKsAudFilter()
{
    KsTraceEnter("CKsAudFilter::~CKsAudFilter()");
    KsTraceLeave("CKsAudFilter::~CKsAudFilter()");
}

// Asks the filter for its number of pin factories, then queries each one's communication and data
// flow to choose the pin class. A factory that cannot be queried or built is skipped and the rest
// go on; only a shortage of memory stops the loop and discards the whole list. The call also fails
// when classification leaves all four sink and source lists empty.
HRESULT CKsAudFilter::EnumeratePins()
{
    KsTraceEnter("CKsAudFilter::EnumeratePins()");
    HRESULT hr = S_OK;
    bool outOfMemory = false;

    ULONG nPins = 0;
    if (FAILED(GetPinPropertySimple(0, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &nPins,
                                    sizeof(nPins)))) {
        KsTrace(kTraceError, "Failed to retrieve count of pins in audio filter");
        // A failed count is not returned at once: with zero pins the loop is skipped, and the
        // check for empty lists after ClassifyPins yields the error.
        nPins = 0;
    } else if (nPins > kMaxPinFactories) {
        // The count comes from the driver, so it is bounded before it controls the loop. A filter
        // over the limit is treated as having no pins, not cut down to the limit.
        KsTrace(kTraceError, "Audio filter reports %lu pin factories, more than %lu", nPins,
                kMaxPinFactories);
        nPins = 0;
    }

    for (ULONG nId = 0; nId < nPins && !outOfMemory; ++nId) {
        KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
        if (FAILED(GetPinPropertySimple(nId, KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION,
                                        &communication, sizeof(communication)))) {
            KsTrace(kTraceError, "Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION");
            continue;
        }
        if (communication == KSPIN_COMMUNICATION_NONE)
            continue;
        // The cast to ULONG turns a negative value into a large one, so a single comparison covers
        // both ends. KSPIN_COMMUNICATION_BRIDGE, 4, lies above BOTH, 3, and is skipped here too.
        if (static_cast<ULONG>(communication) > KSPIN_COMMUNICATION_BOTH) {
            KsTrace(kTraceError, "Pin communication value doesn't make sense");
            continue;
        }

        KSPIN_DATAFLOW dataFlow = static_cast<KSPIN_DATAFLOW>(0);
        if (FAILED(GetPinPropertySimple(nId, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, &dataFlow,
                                        sizeof(dataFlow)))) {
            KsTrace(kTraceError, "Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW");
            continue;
        }

        // A sink pin is one that a client can open and send stream requests to; BOTH includes that
        // role, so it counts as a sink.
        bool sink = communication == KSPIN_COMMUNICATION_SINK ||
                    communication == KSPIN_COMMUNICATION_BOTH;
        HRESULT hrPin = S_OK;
        CKsAudPin* pPin = nullptr;
        // Data flow is seen from the filter: IN means that audio enters it, which is playback, and
        // OUT means that it delivers audio, which is capture. A source-only pin falls through to
        // the plain CKsAudPin, whatever its flow. The downcasts in both FindViablePin methods rely
        // on this choice.
        if (sink && dataFlow == KSPIN_DATAFLOW_IN) {
            KsTrace(kTraceEntryExit, "new CKsAudRenPin()");
            pPin = new (std::nothrow) CKsAudRenPin(this, nId, &hrPin);
        } else if (sink && dataFlow == KSPIN_DATAFLOW_OUT) {
            KsTrace(kTraceEntryExit, "new CKsAudCapPin()");
            pPin = new (std::nothrow) CKsAudCapPin(this, nId, &hrPin);
        } else {
            KsTrace(kTraceEntryExit, "new CKsAudPin()");
            pPin = new (std::nothrow) CKsAudPin(this, nId, &hrPin);
        }

        if (!pPin) {
            KsTrace(kTraceError, "Failed to create audio pin");
            outOfMemory = true;
        } else if (FAILED(hrPin)) {
            // A pin whose constructor reports an error costs only that pin; the loop goes on with
            // the next factory.
            delete pPin;
        } else {
            KsTrace(kTraceEntryExit, "Adding pin to m_listPins ksPinCommunication=%u",
                    static_cast<unsigned>(communication));
            // Once appended, the pin is left to the list; until then it belongs to this loop,
            // which must delete it if the append fails.
            if (!m_listPins.AppendItem(pPin)) {
                delete pPin;
                KsTrace(kTraceError, "Unable to allocate list entry to save pin in");
                outOfMemory = true;
            }
        }
    }

    if (outOfMemory) {
        KsTrace(kTraceError, "Ran out of memory enumerating pins - deleting all pins");
        // All or nothing: a partial list is never classified. Each pin is taken off the list
        // before it is deleted, so the list holds no dangling pointer.
        while (m_listPins.GetFirst())
            delete m_listPins.RemoveFirst();
        hr = E_OUTOFMEMORY;
    } else {
        ClassifyPins();
        if (m_listInSinkPins.GetCount() == 0 && m_listOutSinkPins.GetCount() == 0 &&
            m_listInSourcePins.GetCount() == 0 && m_listOutSourcePins.GetCount() == 0) {
            KsTrace(kTraceError, "No valid pins found on the filter");
            hr = E_FAIL;
        }
    }

    KsTraceLeave("CKsAudFilter::EnumeratePins", hr);
    return hr;
}

// The render and capture filters side by side: each finds a pin among its
// own sink pins and opens it through the steps above.
CKsAudRenFilter::CKsAudRenFilter(LPCSTR pszName, HRESULT* phr) : CKsAudFilter(pszName, phr)
{
    KsTraceEnter("CKsAudRenFilter::CKsAudRenFilter()");
    // Runs after the base constructor, so code there cannot yet see the type as eRender.
    m_nFilterType = eRender;
    KsTraceLeave("CKsAudRenFilter::CKsAudRenFilter", *phr);
}

CKsAudCapFilter::CKsAudCapFilter(LPCSTR pszName, HRESULT* phr) : CKsAudFilter(pszName, phr)
{
    KsTraceEnter("CKsAudCapFilter::CKsAudCapFilter()");
    // As in the render filter, this is set only after the base constructor has finished.
    m_nFilterType = eCapture;
    KsTraceLeave("CKsAudCapFilter::CKsAudCapFilter", *phr);
}

CKsAudRenFilter::~CKsAudRenFilter()
{
    KsTraceEnter("CKsAudRenFilter::~CKsAudRenFilter()");
    KsTraceLeave("CKsAudRenFilter::~CKsAudRenFilter()");
}

CKsAudCapFilter::~CKsAudCapFilter()
{
    KsTraceEnter("CKsAudCapFilter::~CKsAudCapFilter()");
    KsTraceLeave("CKsAudCapFilter::~CKsAudCapFilter()");
}

CKsAudRenPin* CKsAudRenFilter::FindViablePin(const WAVEFORMATEX* pwfx)
{
    KsTraceEnter("CKsAudRenFilter::FindViablePin()");
    // Every render sink pin of an audio filter is a CKsAudRenPin.
    auto* pFound = static_cast<CKsAudRenPin*>(FindListedPin(m_listInSinkPins, pwfx));
    KsTraceLeave("CKsAudRenFilter::FindViablePin()");
    return pFound;
}

CKsAudCapPin* CKsAudCapFilter::FindViablePin(const WAVEFORMATEX* pwfx)
{
    KsTraceEnter("CKsAudCapFilter::FindViablePin()");
    // Every capture sink pin of an audio filter is a CKsAudCapPin.
    auto* pFound = static_cast<CKsAudCapPin*>(FindListedPin(m_listOutSinkPins, pwfx));
    KsTraceLeave("CKsAudCapFilter::FindViablePin()");
    return pFound;
}

CKsAudRenPin* CKsAudRenFilter::CreateRenderPin(const WAVEFORMATEX* pwfx, ULONG nInterfaceChoice,
                                               PinCreateOutcome* pOutcome)
{
    PinCreateOutcome outcome;
    KsTraceEnter("CKsAudRenFilter::CreateRenderPin()");
    CKsAudRenPin* pPin = FindViablePin(pwfx);
    HRESULT hr = OpenListedPin(pPin, pwfx, nInterfaceChoice, kRenderTexts, &outcome);
    CKsAudRenPin* pResult = SUCCEEDED(hr) ? pPin : nullptr;

    // Some devices take a format on a pin whose ranges do not list it: try
    // every render sink pin without asking.
    for (auto* pEntry = m_listInSinkPins.GetFirst(); pEntry && !pResult; pEntry = pEntry->next) {
        auto* pCandidate = static_cast<CKsAudRenPin*>(pEntry->item);
        hr = pCandidate->SetFormat(pwfx);
        if (SUCCEEDED(hr)) {
            hr = pCandidate->Instantiate(LoopedFor(nInterfaceChoice, pCandidate));
            outcome.bAsked = true;
            outcome.hrDevice = hr;
        }
        if (SUCCEEDED(hr))
            pResult = pCandidate;
    }
    if (pOutcome)
        *pOutcome = outcome;

    KsTraceLeave("CKsAudRenFilter::CreateRenderPin", hr);
    return pResult;
}

BOOL CKsAudRenFilter::CanCreateRenderPin(const WAVEFORMATEX* pwfx)
{
    KsTraceEnter("CKsAudRenFilter::CanCreateRenderPin()");
    HRESULT hr = S_OK;
    if (!FindViablePin(pwfx)) {
        KsTrace(kTraceNotFound, "%s", kRenderTexts.pszNotFound);
        hr = E_FAIL;
    }
    KsTraceLeave("CKsAudRenFilter::CanCreateRenderPin", hr);
    return SUCCEEDED(hr);
}

CKsAudCapPin* CKsAudCapFilter::CreateCapturePin(const WAVEFORMATEX* pwfx, ULONG nInterfaceChoice,
                                                PinCreateOutcome* pOutcome)
{
    KsTraceEnter("CKsAudCapFilter::CreateCapturePin()");
    CKsAudCapPin* pPin = FindViablePin(pwfx);
    HRESULT hr = OpenListedPin(pPin, pwfx, nInterfaceChoice, kCaptureTexts, pOutcome);
    KsTraceLeave("CKsAudCapFilter::CreateCapturePin", hr);
    return SUCCEEDED(hr) ? pPin : nullptr;
}

// Hands out the first pin in enumeration order without setting a format or opening it. *ppPin is
// written only on success; after E_FAIL for an empty list it keeps its old value.
HRESULT CKsAudCapFilter::GetCapturePin(CKsAudPin** ppPin)
{
    KsTraceEnter("CKsAudCapFilter::GetCapturePin()");
    HRESULT hr = S_OK;
    if (!ppPin) {
        hr = E_POINTER;
    } else if (!m_listPins.GetFirst()) {
        hr = E_FAIL;
    } else {
        // Pins of an audio filter are all audio pins, whatever their kind.
        *ppPin = static_cast<CKsAudPin*>(m_listPins.GetFirst()->item);
    }
    KsTraceLeave("CKsAudCapFilter::GetCapturePin", hr);
    return hr;
}
