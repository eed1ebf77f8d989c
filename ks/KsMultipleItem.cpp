#include "ks/KsMultipleItem.h"

#include <cstring>
#include <new>

PKSMULTIPLE_ITEM KsAllocMultipleItem(ULONG cbBuffer)
{
    // Operator new's blocks are aligned for the 64-bit members of the
    // records that follow the header. Zero-filled, so that a reply the
    // driver did not write reads as an empty header and fails the check.
    return reinterpret_cast<PKSMULTIPLE_ITEM>(new (std::nothrow) BYTE[cbBuffer]());
}

void KsFreeMultipleItem(PKSMULTIPLE_ITEM pItems)
{
    delete[] reinterpret_cast<BYTE*>(pItems);
}

BOOL KsIsValidMultipleItemHeader(const KSMULTIPLE_ITEM* pItems, ULONG cbBuffer)
{
    return pItems != nullptr && cbBuffer >= sizeof(KSMULTIPLE_ITEM) &&
           pItems->Size >= sizeof(KSMULTIPLE_ITEM) && pItems->Size <= cbBuffer;
}

BOOL KsHasFixedSizeItems(const KSMULTIPLE_ITEM* pItems, ULONG cbElement)
{
    if (pItems == nullptr || pItems->Size < sizeof(KSMULTIPLE_ITEM)) {
        return FALSE;
    }
    // The product is formed in 64 bits: a Count of 0x10000000 with 16-byte elements would wrap to
    // 0 in 32 bits and pass.
    const ULONGLONG cbNeeded = static_cast<ULONGLONG>(pItems->Count) * cbElement;
    return cbNeeded <= pItems->Size - sizeof(KSMULTIPLE_ITEM);
}

CKsDataRangeWalk::CKsDataRangeWalk(const KSMULTIPLE_ITEM* pItems)
    : m_pNext(nullptr), m_cbLeft(0), m_nLeft(0), m_fFailed(FALSE)
{
    if (pItems == nullptr) {
        return;
    }
    if (pItems->Size < sizeof(KSMULTIPLE_ITEM)) {
        m_fFailed = TRUE;
        return;
    }
    m_pNext = reinterpret_cast<const BYTE*>(pItems + 1);
    m_cbLeft = pItems->Size - sizeof(KSMULTIPLE_ITEM);
    m_nLeft = pItems->Count;
}

HRESULT CKsDataRangeWalk::Next(const KSDATARANGE** ppRange)
{
    if (ppRange != nullptr) {
        *ppRange = nullptr;
    }
    if (m_fFailed || ppRange == nullptr) {
        return E_FAIL;
    }
    if (m_nLeft == 0) {
        return S_FALSE;
    }
    if (m_cbLeft < sizeof(KSDATARANGE)) {
        m_fFailed = TRUE;
        return E_FAIL;
    }
    const KSDATARANGE* pRange = reinterpret_cast<const KSDATARANGE*>(m_pNext);
    if (pRange->FormatSize < sizeof(KSDATARANGE) || pRange->FormatSize > m_cbLeft) {
        m_fFailed = TRUE;
        return E_FAIL;
    }
    ULONG cbUsed = pRange->FormatSize;
    if (pRange->Flags & KSDATARANGE_ATTRIBUTES) {
        // The range's attribute list follows it, itself a multiple-item
        // record on the next 8-byte boundary; it is skipped whole.
        const ULONG cbAt = AlignedRangeSize(cbUsed);
        if (cbAt > m_cbLeft || m_cbLeft - cbAt < sizeof(KSMULTIPLE_ITEM)) {
            m_fFailed = TRUE;
            return E_FAIL;
        }
        KSMULTIPLE_ITEM attributes;
        memcpy(&attributes, m_pNext + cbAt, sizeof(attributes));
        if (attributes.Size < sizeof(KSMULTIPLE_ITEM) || attributes.Size > m_cbLeft - cbAt) {
            m_fFailed = TRUE;
            return E_FAIL;
        }
        cbUsed = cbAt + attributes.Size;
    }
    // The next range begins on an 8-byte boundary; the last needs no padding.
    const ULONG cbStep = AlignedRangeSize(cbUsed);
    const ULONG cbSkip = cbStep < m_cbLeft ? cbStep : m_cbLeft;
    m_pNext += cbSkip;
    m_cbLeft -= cbSkip;
    m_nLeft--;
    *ppRange = pRange;
    return S_OK;
}

BOOL KsAreDataRangesValid(const KSMULTIPLE_ITEM* pItems)
{
    CKsDataRangeWalk walk(pItems);
    const KSDATARANGE* pRange = nullptr;
    HRESULT hr;
    while ((hr = walk.Next(&pRange)) == S_OK) {
    }
    // S_FALSE comes only after all Count ranges have passed; a null reply gives it at once.
    return hr == S_FALSE;
}
