// Filter enumeration: the kernel-streaming filters of a device-interface
// category that are also registered under every alias category asked for,
// each as a filter object of the requested kind that the enumerator owns.
#pragma once

#include "ks/KsFilter.h"

class CKsEnumFilters {
public:
    explicit CKsEnumFilters(HRESULT* phr);
    virtual ~CKsEnumFilters();

    virtual HRESULT DestroyLists();

    // Lists the present interfaces of aguidCategories[0] that also have an
    // enabled alias in each further category. Each found filter is opened
    // when any switch is on, and its nodes and pins enumerated as asked.
    HRESULT EnumFilters(ULONG nFilterType, const GUID* aguidCategories, ULONG nCategories,
                        BOOL fEnumPins, BOOL fEnumNodes, BOOL fInstantiate);

    // Unlinks the filter without destroying it.
    HRESULT RemoveFilter(CKsFilter* pFilter);

    // The filters of the last EnumFilters, in the order the system listed
    // their interfaces; owned.
    CPointerList<CKsFilter> m_listFilters;
};
