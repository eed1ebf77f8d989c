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

CKsAudRenFilter::CKsAudRenFilter(LPCSTR pszName, HRESULT* phr) : CKsAudFilter(pszName, phr)
{
    KsTraceEnter("CKsAudRenFilter::CKsAudRenFilter()");
    // Runs after the base constructor, so code there cannot yet see the type as eRender.
    m_nFilterType = eRender;
    KsTraceLeave("CKsAudRenFilter::CKsAudRenFilter", *phr);
}

CKsAudRenFilter::~CKsAudRenFilter()
{
    KsTraceEnter("CKsAudRenFilter::~CKsAudRenFilter()");
    KsTraceLeave("CKsAudRenFilter::~CKsAudRenFilter()");
}

// Returns the first pin in list order that supports the format, or null. It neither sets the
// format nor opens the pin; CreateRenderPin does both.
CKsAudRenPin* CKsAudRenFilter::FindViablePin(const WAVEFORMATEX* pwfx)
{
    KsTraceEnter("CKsAudRenFilter::FindViablePin()");
    CKsAudRenPin* pFound = nullptr;
    for (auto* pEntry = m_listInSinkPins.GetFirst(); pEntry && !pFound; pEntry = pEntry->next) {
        // Every render sink pin of an audio filter is a CKsAudRenPin.
        auto* pPin = static_cast<CKsAudRenPin*>(pEntry->item);
        if (pPin->IsFormatSupported(pwfx))
            pFound = pPin;
    }
    KsTraceLeave("CKsAudRenFilter::FindViablePin()");
    return pFound;
}

// Works in two passes: first the pin that lists the format, then, if that did not open, every
// render sink pin in turn. The returned pin is open, with the format set, and null means that both
// passes failed. pOutcome is filled in either case.
CKsAudRenPin* CKsAudRenFilter::CreateRenderPin(const WAVEFORMATEX* pwfx, ULONG nInterfaceChoice,
                                               PinCreateOutcome* pOutcome)
{
    // hrDevice also keeps a failed format set (out of memory) for the caller.
    PinCreateOutcome outcome;
    KsTraceEnter("CKsAudRenFilter::CreateRenderPin()");
    HRESULT hr = S_OK;
    CKsAudRenPin* pResult = nullptr;

    CKsAudRenPin* pPin = FindViablePin(pwfx);
    if (!pPin) {
        KsTrace(kTraceNotFound, "Could not find a Render pin that supports the given wave format");
        hr = E_FAIL;
    } else {
        outcome.bListed = true;
        hr = pPin->SetFormat(pwfx);
        if (FAILED(hr)) {
            KsTrace(kTraceError, "Failed to set Render Pin format - the pin lied about its supported formats");
            // The device has not been asked to create a pin, so bAsked stays false while hrDevice
            // carries the failure. NoteAttempt still reports it as a refusal because bListed is
            // already true.
            outcome.hrDevice = hr;
        } else {
            // The format must be set before this call, which opens the pin with it.
            hr = pPin->Instantiate(LoopedFor(nInterfaceChoice, pPin));
            outcome.bAsked = true;
            outcome.hrDevice = hr;
            if (SUCCEEDED(hr)) {
                // The whole handle: on 64-bit Windows it is 64 bits wide.
                KsTrace(kTraceNotable, "Successfully instantiated Render Pin.  Handle = 0x%08llx",
                        static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(pPin->GetHandle())));
                pResult = pPin;
            } else {
                KsTrace(kTraceError, "Failed to instantiate Render Pin");
            }
        }
    }

    // Some devices take a format on a pin whose ranges do not list it: try
    // every render sink pin without asking.
    for (auto* pEntry = m_listInSinkPins.GetFirst(); pEntry && !pResult; pEntry = pEntry->next) {
        auto* pCandidate = static_cast<CKsAudRenPin*>(pEntry->item);
        // The loop covers the whole list, so a pin that failed in the first pass is tried once
        // more. If the format cannot be set, the outcome keeps the previous answer and the next
        // candidate follows.
        hr = pCandidate->SetFormat(pwfx);
        if (SUCCEEDED(hr)) {
            hr = pCandidate->Instantiate(LoopedFor(nInterfaceChoice, pCandidate));
            outcome.bAsked = true;
            // Each creation overwrites the last answer, so with two refusing pins the caller sees
            // the second one's code. On success this is a success code, even where bListed is
            // still false.
            outcome.hrDevice = hr;
        }
        // hr comes from SetFormat if that failed and from Instantiate otherwise, so one test
        // covers both steps.
        if (SUCCEEDED(hr))
            pResult = pCandidate;
    }
    if (pOutcome)
        *pOutcome = outcome;

    KsTraceLeave("CKsAudRenFilter::CreateRenderPin", hr);
    return pResult;
}

// Looks only at the listed formats and opens nothing. The answer is therefore not a promise: after
// TRUE the device may still refuse, for instance because the pin is in use, and after FALSE the
// second pass of CreateRenderPin may still succeed.
BOOL CKsAudRenFilter::CanCreateRenderPin(const WAVEFORMATEX* pwfx)
{
    KsTraceEnter("CKsAudRenFilter::CanCreateRenderPin()");
    HRESULT hr = S_OK;
    if (!FindViablePin(pwfx)) {
        KsTrace(kTraceNotFound, "Could not find a Render pin that supports the given wave format");
        hr = E_FAIL;
    }
    KsTraceLeave("CKsAudRenFilter::CanCreateRenderPin", hr);
    return SUCCEEDED(hr);
}

CKsAudCapFilter::CKsAudCapFilter(LPCSTR pszName, HRESULT* phr) : CKsAudFilter(pszName, phr)
{
    KsTraceEnter("CKsAudCapFilter::CKsAudCapFilter()");
    // As in the render filter, this is set only after the base constructor has finished.
    m_nFilterType = eCapture;
    KsTraceLeave("CKsAudCapFilter::CKsAudCapFilter", *phr);
}

CKsAudCapFilter::~CKsAudCapFilter()
{
    KsTraceEnter("CKsAudCapFilter::~CKsAudCapFilter()");
    KsTraceLeave("CKsAudCapFilter::~CKsAudCapFilter()");
}

// Searches the sink pins with outward data flow, the counterpart of the render filter's list, and
// returns the first that supports the format, or null.
CKsAudCapPin* CKsAudCapFilter::FindViablePin(const WAVEFORMATEX* pwfx)
{
    KsTraceEnter("CKsAudCapFilter::FindViablePin()");
    CKsAudCapPin* pFound = nullptr;
    for (auto* pEntry = m_listOutSinkPins.GetFirst(); pEntry && !pFound; pEntry = pEntry->next) {
        // Every capture sink pin of an audio filter is a CKsAudCapPin.
        auto* pPin = static_cast<CKsAudCapPin*>(pEntry->item);
        if (pPin->IsFormatSupported(pwfx))
            pFound = pPin;
    }
    KsTraceLeave("CKsAudCapFilter::FindViablePin()");
    return pFound;
}

// Has a single pass, unlike CreateRenderPin: a format that no pin lists is never put to the
// device. The outcome then keeps its defaults, both flags false and S_OK, which NoteAttempt traces
// as "no pin lists this format". CreateCaptureEndpoint calls this again for each mask.
CKsAudCapPin* CKsAudCapFilter::CreateCapturePin(const WAVEFORMATEX* pwfx, ULONG nInterfaceChoice,
                                                PinCreateOutcome* pOutcome)
{
    // hrDevice also keeps a failed format set (out of memory) for the caller.
    PinCreateOutcome outcome;
    KsTraceEnter("CKsAudCapFilter::CreateCapturePin()");
    HRESULT hr = S_OK;
    CKsAudCapPin* pResult = nullptr;

    CKsAudCapPin* pPin = FindViablePin(pwfx);
    if (!pPin) {
        KsTrace(kTraceError, "Could not find a Capture pin that supports the given wave format");
        hr = E_FAIL;
    } else {
        outcome.bListed = true;
        hr = pPin->SetFormat(pwfx);
        if (FAILED(hr)) {
            KsTrace(kTraceError, "Failed to set Capture Pin format");
            // Kept for the caller although no creation was asked for; otherwise a shortage of
            // memory here would look like S_OK.
            outcome.hrDevice = hr;
        } else {
            // With kPinInterfaceLoopedWhereListed the mode depends on the pin found, so it can be
            // worked out only after the search.
            hr = pPin->Instantiate(LoopedFor(nInterfaceChoice, pPin));
            outcome.bAsked = true;
            outcome.hrDevice = hr;
            if (SUCCEEDED(hr)) {
                // The whole handle: on 64-bit Windows it is 64 bits wide.
                KsTrace(kTraceNotable, "Successfully instantiated Capture Pin.  Handle = 0x%08llx",
                        static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(pPin->GetHandle())));
                pResult = pPin;
            } else {
                KsTrace(kTraceError, "Failed to instantiate Capture Pin");
            }
        }
    }

    // Replaces the caller's whole structure, so one PinCreateOutcome can be reused over several
    // attempts without being reset.
    if (pOutcome)
        *pOutcome = outcome;
    KsTraceLeave("CKsAudCapFilter::CreateCapturePin", hr);
    return pResult;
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
