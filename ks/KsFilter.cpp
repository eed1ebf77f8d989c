/*
 * Opens a kernel-streaming filter by its device path and builds lists of its pins and topology
 * nodes from what the driver reports. The constructor only stores the path; Instantiate has to
 * open m_handle before EnumeratePins or EnumerateNodes can get an answer, because their requests
 * go through SyncIoctl on that handle. EnumeratePins asks for the pin count, creates a CKsPin per
 * id and lets ClassifyPins sort the same pointers into the views. m_listPins and
 * m_listTopologyNodes own their objects while the views share the pins, so DestroyLists empties
 * both kinds together.
 */
#include "ks/KsFilter.h"

#include "ks/KsMultipleItem.h"
#include "ks/KsPlatform.h"
#include "ks/KsTrace.h"

#include <cstring>
#include <new>

// ---------------------------------------------------------------------------
// CKsNode

CKsNode::CKsNode(ULONG nNodeId, REFGUID guidType, HRESULT* phr)
    : m_nNodeId(nNodeId), m_nCpuResources(kNodeCpuResourcesNone), m_guidType(guidType)
{
    KsTraceEnter("CKsNode::CKsNode()");
    if (phr != nullptr) {
        *phr = S_OK;
    }
    KsTraceLeave("CKsNode::CKsNode", S_OK);
}

// *phr receives S_OK for a null pNode too, so it does not tell the caller whether any values were
// copied.
CKsNode::CKsNode(const CKsNode* pNode, HRESULT* phr)
    : m_nNodeId(0), m_nCpuResources(kNodeCpuResourcesNone), m_guidType(GUID_NULL)
{
    KsTraceEnter("CKsNode::CKsNode()");
    if (pNode != nullptr) {
        m_nNodeId = pNode->m_nNodeId;
        m_nCpuResources = pNode->m_nCpuResources;
        m_guidType = pNode->m_guidType;
    }
    if (phr != nullptr) {
        *phr = S_OK;
    }
    KsTraceLeave("CKsNode::CKsNode", S_OK);
}

ULONG CKsNode::GetId()
{
    KsTraceEnter("CKsNode::GetId()");
    KsTraceLeave("CKsNode::GetId()");
    return m_nNodeId;
}

GUID CKsNode::GetType()
{
    KsTraceEnter("CKsNode::GetType()");
    KsTraceLeave("CKsNode::GetType()");
    return m_guidType;
}

ULONG CKsNode::GetCpuResources()
{
    KsTraceEnter("CKsNode::GetCpuResources()");
    KsTraceLeave("CKsNode::GetCpuResources()");
    return m_nCpuResources;
}

// ---------------------------------------------------------------------------
// CKsFilter

CKsFilter::CKsFilter(LPCSTR pszName, HRESULT* phr)
    : CKsIrpTarget(INVALID_HANDLE_VALUE), m_nFilterType(eUnknown)
{
    KsTraceEnter("CKsFilter::CKsFilter()");
    // Runs before the name is checked, so both name buffers hold empty strings even when pszName
    // is null.
    HRESULT hr = InternalInit();
    if (pszName == nullptr) {
        KsTrace(kTraceError, "pszName cannot be NULL");
        hr = E_INVALIDARG;
    } else {
        // strncpy writes no terminator when the name fills the count, so the last byte is reserved
        // for one: with MAX_PATH at 260, at most 259 characters are kept.
        strncpy(m_szDevicePath, pszName, sizeof(m_szDevicePath) - 1);
        m_szDevicePath[sizeof(m_szDevicePath) - 1] = '\0';
    }
    if (phr != nullptr) {
        *phr = hr;
    }
    KsTraceLeave("CKsFilter::CKsFilter", hr);
}

CKsFilter::~CKsFilter()
{
    KsTraceEnter("CKsFilter::~CKsFilter()");
    // A virtual call made in a destructor runs this class's DestroyLists, even if a derived class
    // overrides it.
    DestroyLists();
    SafeCloseHandle(m_handle);
    KsTraceLeave("CKsFilter::~CKsFilter()");
}

HRESULT CKsFilter::InternalInit()
{
    KsTraceEnter("CKsFilter::InternalInit()");
    memset(m_szDevicePath, 0, sizeof(m_szDevicePath));
    memset(m_szFriendlyName, 0, sizeof(m_szFriendlyName));
    return KsTraceLeave("CKsFilter::InternalInit", S_OK);
}

// A failed open leaves m_handle invalid, and SyncIoctl then answers later requests with E_FAIL
// without reaching the device.
HRESULT CKsFilter::Instantiate()
{
    KsTraceEnter("CKsFilter::Instantiate()");
    HRESULT hr = S_OK;
    // Share mode 0 asks for exclusive access. FILE_FLAG_OVERLAPPED is what lets DeviceIoControl
    // return while a request is pending; without it the wait limit of BoundedIoctl would have no
    // effect on this handle.
    m_handle = KsPlatform().CreateFileA(m_szDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (!IsValidHandle(m_handle)) {
        KsTrace(kTraceError,
                "CKsFilter::Instantiate: CreateFile failed for device %s.  ErrorCode = 0x%08lx",
                m_szDevicePath, GetLastError());
        hr = E_FAIL;
    }
    return KsTraceLeave("CKsFilter::Instantiate", hr);
}

// Sends a KSP_PIN, which is a KSPROPERTY followed by the pin id. The returned byte count is not
// passed on, so a caller that must notice a short reply should preset its value, as EnumeratePins
// does with cPins.
HRESULT CKsFilter::GetPinPropertySimple(ULONG nPinId, REFGUID guidPropertySet, ULONG nProperty,
                                        PVOID pvValue, ULONG cbValue)
{
    KsTraceEnter("CKsFilter::GetPinPropertySimple()");
    KSP_PIN ksPProp;
    ksPProp.Property.Set = guidPropertySet;
    ksPProp.Property.Id = nProperty;
    ksPProp.Property.Flags = KSPROPERTY_TYPE_GET;
    ksPProp.PinId = nPinId;
    ksPProp.Reserved = 0;
    HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &ksPProp, sizeof(ksPProp), pvValue,
                           cbValue, nullptr);
    return KsTraceLeave("CKsFilter::GetPinPropertySimple", hr);
}

// Asks twice: first with no output buffer to learn the size, then with a buffer of that size.
// Unlike GetPropertyMulti, which accepts an empty reply, this treats 0 bytes as a failure.
HRESULT CKsFilter::GetPinPropertyMulti(ULONG nPinId, REFGUID guidPropertySet, ULONG nProperty,
                                       PKSMULTIPLE_ITEM* ppKsMultipleItem)
{
    KsTraceEnter("CKsFilter::GetPinPropertyMulti()");
    HRESULT hr = E_POINTER;
    if (ppKsMultipleItem != nullptr) {
        KSP_PIN ksPProp;
        ksPProp.Property.Set = guidPropertySet;
        ksPProp.Property.Id = nProperty;
        ksPProp.Property.Flags = KSPROPERTY_TYPE_GET;
        ksPProp.PinId = nPinId;
        ksPProp.Reserved = 0;
        ULONG cbNeeded = 0;
        hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &ksPProp, sizeof(ksPProp), nullptr, 0,
                       &cbNeeded);
        // The device driver's reply is outside input: one that cannot even
        // hold its header (0 bytes included) is no list at all.
        if (SUCCEEDED(hr) && cbNeeded < sizeof(KSMULTIPLE_ITEM)) {
            KsTrace(kTraceError, "Multiple-item reply of %lu bytes is shorter than its header",
                    cbNeeded);
            hr = E_FAIL;
        }
        if (SUCCEEDED(hr)) {
            PKSMULTIPLE_ITEM pItems = KsAllocMultipleItem(cbNeeded);
            if (pItems == nullptr) {
                hr = E_OUTOFMEMORY;
            } else {
                *ppKsMultipleItem = pItems;
                hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &ksPProp, sizeof(ksPProp), pItems,
                               cbNeeded, nullptr);
                // The second reply is checked again because its header is new data: the size
                // learned from the first request says nothing about the Size field written now.
                if (SUCCEEDED(hr) && !KsIsValidMultipleItemHeader(pItems, cbNeeded)) {
                    KsTrace(kTraceError, "Multiple-item reply does not fit its %lu-byte buffer",
                            cbNeeded);
                    hr = E_FAIL;
                }
            }
        }
    }
    return KsTraceLeave("CKsFilter::GetPinPropertyMulti", hr);
}

// A pin that cannot be created, constructed or stored is skipped and the loop goes on, so one bad
// pin does not cost the filter its others. Ids therefore may have gaps in m_listPins.
HRESULT CKsFilter::EnumeratePins()
{
    KsTraceEnter("CKsFilter::EnumeratePins()");
    ULONG cPins = 0;
    // The pin count belongs to the filter as a whole, so the pin id 0 is only a filler.
    HRESULT hr = GetPinPropertySimple(0, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &cPins,
                                      sizeof(cPins));
    // 256 factories are still accepted. With 257 the count becomes 0, no pin is created, and on a
    // first call the emptiness test below turns that into E_FAIL.
    if (SUCCEEDED(hr) && cPins > kMaxPinFactories) {
        KsTrace(kTraceError, "Filter reports %lu pin factories, more than %lu", cPins,
                kMaxPinFactories);
        cPins = 0;
    }
    if (SUCCEEDED(hr)) {
        for (ULONG nPinId = 0; nPinId < cPins; nPinId++) {
            HRESULT hrPin = S_OK;
            CKsPin* pPin = new (std::nothrow) CKsPin(this, nPinId, &hrPin);
            if (pPin == nullptr) {
                KsTrace(kTraceError, "Failed to create pin");
            } else if (FAILED(hrPin)) {
                KsTrace(kTraceError, "Failed to construct pin");
                // The object exists although its constructor reported failure, and no list owns it
                // yet, so it has to be deleted here.
                delete pPin;
            } else if (m_listPins.AppendItem(pPin) == nullptr) {
                KsTrace(kTraceError, "Failed to add pin to list");
                delete pPin;
            }
        }
    }
    // This replaces the result of the count request. If that request failed on a first call, the
    // views stay empty and the test below still reports E_FAIL.
    hr = ClassifyPins();
    // The views are tested, not m_listPins: a filter whose pins all have an unrecognized
    // communication type is rejected as well.
    if (m_listInSinkPins.IsEmpty() && m_listOutSourcePins.IsEmpty() &&
        m_listOutSinkPins.IsEmpty() && m_listInSourcePins.IsEmpty() &&
        m_listNoCommunicationPins.IsEmpty()) {
        KsTrace(kTraceError, "Filter is not viable. It has no pins.");
        hr = E_FAIL;
    }
    return KsTraceLeave("CKsFilter::EnumeratePins", hr);
}

// Appends to the views without emptying them, so they should be empty beforehand. The first
// failure ends the walk, and pins sorted before it remain in their views.
HRESULT CKsFilter::ClassifyPins()
{
    KsTraceEnter("CKsFilter::ClassifyPins()");
    HRESULT hr = S_OK;
    for (auto* pEntry = m_listPins.GetFirst(); pEntry != nullptr && SUCCEEDED(hr);) {
        CKsPin* pPin = pEntry->item;
        pEntry = pEntry->next;

        KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
        KSPIN_DATAFLOW dataFlow = static_cast<KSPIN_DATAFLOW>(0);
        hr = pPin->GetCommunication(&communication);
        if (SUCCEEDED(hr)) {
            hr = pPin->GetDataFlow(&dataFlow);
        }
        if (FAILED(hr)) {
            break;
        }
        // Anything other than KSPIN_DATAFLOW_IN counts as out. For example, an IN pin with
        // communication BOTH lands in m_listInSinkPins and m_listInSourcePins, and an OUT pin with
        // SINK only in m_listOutSinkPins.
        const bool fIn = dataFlow == KSPIN_DATAFLOW_IN;
        CPointerList<CKsPin>* pSinkList = fIn ? &m_listInSinkPins : &m_listOutSinkPins;
        CPointerList<CKsPin>* pSourceList = fIn ? &m_listInSourcePins : &m_listOutSourcePins;
        switch (communication) {
        case KSPIN_COMMUNICATION_NONE:
            if (m_listNoCommunicationPins.AppendItem(pPin) == nullptr) {
                hr = E_OUTOFMEMORY;
            }
            break;
        case KSPIN_COMMUNICATION_SINK:
            if (pSinkList->AppendItem(pPin) == nullptr) {
                hr = E_OUTOFMEMORY;
            }
            break;
        case KSPIN_COMMUNICATION_SOURCE:
            if (pSourceList->AppendItem(pPin) == nullptr) {
                hr = E_OUTOFMEMORY;
            }
            break;
        case KSPIN_COMMUNICATION_BOTH:
            if (pSinkList->AppendItem(pPin) == nullptr) {
                hr = E_OUTOFMEMORY;
            }
            // Tried even if the sink append failed; hr is written only on failure, so a success
            // here cannot hide the earlier error.
            if (pSourceList->AppendItem(pPin) == nullptr) {
                hr = E_OUTOFMEMORY;
            }
            break;
        default:
            // Not an error: the pin stays owned by m_listPins but appears in no view.
            KsTrace(kTraceNotable, "Pin communication type not recognized");
            break;
        }
    }
    return KsTraceLeave("CKsFilter::ClassifyPins", hr);
}

HRESULT CKsFilter::EnumerateNodes()
{
    KsTraceEnter("CKsFilter::EnumerateNodes()");
    // Old nodes go first, so a repeated call rebuilds the list, and a failing call leaves it
    // empty.
    m_listTopologyNodes.DeleteAll();

    PKSMULTIPLE_ITEM pItems = nullptr;
    HRESULT hr = GetPropertyMulti(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, &pItems);
    // Takes ownership before hr is checked, because GetPropertyMulti can hand over a buffer and
    // still fail.
    KsMultipleItemPtr items(pItems);
    if (FAILED(hr)) {
        KsTrace(kTraceNotFound,
                "Failed to get property KSPROPSETID_Topology.KSPROPERTY_TOPOLOGY_NODES");
        return KsTraceLeave("CKsFilter::EnumerateNodes", hr);
    }
    // A reply of 0 bytes succeeds without a buffer and means that the filter has no nodes.
    if (!items) {
        return KsTraceLeave("CKsFilter::EnumerateNodes", S_OK);
    }
    // The reply is outside input: its Count must fit its Size.
    if (!KsHasFixedSizeItems(items.get(), sizeof(GUID))) {
        KsTrace(kTraceError, "Topology node list of %lu entries does not fit its %lu bytes",
                items->Count, items->Size);
        return KsTraceLeave("CKsFilter::EnumerateNodes", E_FAIL);
    }
    // The GUIDs follow the 8-byte header directly. Three nodes take 8 + 3 * 16 = 56 bytes, and the
    // position in the array becomes the node id.
    const GUID* pTypes = reinterpret_cast<const GUID*>(items.get() + 1);
    for (ULONG i = 0; i < items->Count; i++) {
        HRESULT hrNode = S_OK;
        CKsNode* pNode = new (std::nothrow) CKsNode(i, pTypes[i], &hrNode);
        if (pNode != nullptr && m_listTopologyNodes.AppendItem(pNode) == nullptr) {
            delete pNode;
        }
    }
    // All or nothing: a node lost to a failed allocation or append shows up as a lower count, and
    // the partial list is dropped.
    if (m_listTopologyNodes.GetCount() != items->Count) {
        m_listTopologyNodes.DeleteAll();
        hr = E_FAIL;
    }
    return KsTraceLeave("CKsFilter::EnumerateNodes", hr);
}

HRESULT CKsFilter::DestroyLists()
{
    KsTraceEnter("CKsFilter::DestroyLists()");
    m_listTopologyNodes.DeleteAll();
    // Pins go through their virtual destructors; the views only point.
    m_listPins.DeleteAll();
    // The views must be emptied as well, since their pointers now refer to deleted pins. Deleting
    // through them would be wrong: a pin with communication BOTH is in two views.
    m_listInSinkPins.RemoveAll();
    m_listOutSourcePins.RemoveAll();
    m_listOutSinkPins.RemoveAll();
    m_listInSourcePins.RemoveAll();
    m_listNoCommunicationPins.RemoveAll();
    return KsTraceLeave("CKsFilter::DestroyLists", S_OK);
}

// The constructor sets eUnknown and no method here changes it; the field is public, so other code
// can store a kind in it.
ULONG CKsFilter::GetType()
{
    KsTraceEnter("CKsFilter::GetType()");
    KsTraceLeave("CKsFilter::GetType()");
    return m_nFilterType;
}
