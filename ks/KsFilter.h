// CKsFilter: one kernel-streaming filter, named by its device-interface
// path. It opens the filter, lists its pin factories as pins, sorts them by
// data flow and communication into five views, and can list its topology
// nodes. CKsNode: one topology node of a filter.
#pragma once

#include "ks/KsIrpTarget.h"
#include "ks/KsPin.h"
#include "ks/PointerList.h"

// Filter kinds.
enum KsFilterType : ULONG {
    eUnknown = 0,
    eRender = 1,  // "PCM Audio Render"
    eCapture = 2, // "PCM Audio Capture"
};

// The four characters "NONE" in memory order.
constexpr ULONG kNodeCpuResourcesNone = 0x454E4F4E;

// Pin factories a filter may report. The count comes from the device
// driver and each factory costs several requests: a count beyond any audio
// device's (up to 0xFFFFFFFF from a broken reply) makes the filter unusable
// instead of keeping the device search busy for hours.
constexpr ULONG kMaxPinFactories = 256;

class CKsNode {
public:
    CKsNode(ULONG nNodeId, REFGUID guidType, HRESULT* phr);
    // Copies another node's values; a null node gives id 0, "NONE" and
    // GUID_NULL.
    CKsNode(const CKsNode* pNode, HRESULT* phr);

    ULONG GetId();
    GUID GetType();
    ULONG GetCpuResources();

private:
    ULONG m_nNodeId;
    ULONG m_nCpuResources;
    GUID m_guidType;
};

class CKsFilter : public CKsIrpTarget {
public:
    // The object always exists; *phr tells whether it is usable (a null
    // path gives E_INVALIDARG) and the creator deletes it on failure.
    CKsFilter(LPCSTR pszName, HRESULT* phr);
    // Deletes the nodes and pins (each pin stops and closes itself), then
    // closes the filter handle.
    virtual ~CKsFilter();

    // Opens m_szDevicePath.
    virtual HRESULT Instantiate();
    virtual HRESULT EnumerateNodes();
    // Creates one pin per pin factory and classifies them. Enumerating twice
    // adds the pins a second time.
    virtual HRESULT EnumeratePins();
    virtual HRESULT DestroyLists();

    HRESULT ClassifyPins();
    HRESULT GetPinPropertySimple(ULONG nPinId, REFGUID guidPropertySet, ULONG nProperty,
                                 PVOID pvValue, ULONG cbValue);
    // The reply buffer belongs to the caller (release it with
    // KsFreeMultipleItem), also when the request for it fails. A reply that
    // cannot hold its own header, or whose Size runs past the buffer, fails.
    HRESULT GetPinPropertyMulti(ULONG nPinId, REFGUID guidPropertySet, ULONG nProperty,
                                PKSMULTIPLE_ITEM* ppKsMultipleItem);
    ULONG GetType();
    HRESULT InternalInit();

    // The fields, in order. The audio filters and the enumerator use them by
    // these names.
    CPointerList<CKsNode> m_listTopologyNodes; // owned
    CPointerList<CKsPin> m_listPins;           // owned, in pin-id order
    // Views of m_listPins; they own nothing.
    CPointerList<CKsPin> m_listInSinkPins;     // data flow in, sink or both: a client writes
    CPointerList<CKsPin> m_listOutSourcePins;  // other data flow, source or both
    CPointerList<CKsPin> m_listOutSinkPins;    // other data flow, sink or both: a client reads
    CPointerList<CKsPin> m_listInSourcePins;   // data flow in, source or both
    CPointerList<CKsPin> m_listNoCommunicationPins;
    ULONG m_nFilterType;
    char m_szDevicePath[MAX_PATH];
    char m_szFriendlyName[MAX_PATH]; // set by the enumerator
};
