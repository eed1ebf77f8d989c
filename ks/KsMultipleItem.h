// Multiple-item replies (a KSMULTIPLE_ITEM: byte size, element count,
// elements) come from the device driver and are outside input. These helpers
// allocate and free the buffers the property operations hand out, and walk
// their elements without ever reading past the bytes the reply holds.
#pragma once

#include "ks/KsDefs.h"

#include <memory>

// A reply buffer as the Get...Multi operations allocate it (zero-filled);
// the caller that receives one releases it with KsFreeMultipleItem.
PKSMULTIPLE_ITEM KsAllocMultipleItem(ULONG cbBuffer);
void KsFreeMultipleItem(PKSMULTIPLE_ITEM pItems);

struct KsMultipleItemDeleter {
    void operator()(PKSMULTIPLE_ITEM pItems) const { KsFreeMultipleItem(pItems); }
};
// Owns a reply buffer for the length of a scope.
using KsMultipleItemPtr = std::unique_ptr<KSMULTIPLE_ITEM, KsMultipleItemDeleter>;

// TRUE when a reply received into a buffer of `cbBuffer` bytes has its whole
// header inside the buffer and a Size that neither undercuts the header nor
// runs past the buffer. The Get...Multi operations check every reply this
// way, so a reply they hand out can be walked within its own Size.
BOOL KsIsValidMultipleItemHeader(const KSMULTIPLE_ITEM* pItems, ULONG cbBuffer);

// TRUE when a checked reply holds its Count elements of `cbElement` bytes
// each within its Size.
BOOL KsHasFixedSizeItems(const KSMULTIPLE_ITEM* pItems, ULONG cbElement);

// A data range's bytes rounded up to the 8-byte boundary where the next
// record of a reply begins.
constexpr ULONG AlignedRangeSize(ULONG cb)
{
    return cb > 0xFFFFFFF8u ? 0xFFFFFFF8u : (cb + 7u) & ~7u;
}

// Walks the data ranges of a checked KSPROPERTY_PIN_DATARANGES reply, each
// range following the previous one at its FormatSize rounded up to 8 bytes,
// and after the attribute list (a KSMULTIPLE_ITEM, itself 8-byte aligned)
// that follows a range flagged KSDATARANGE_ATTRIBUTES. A range or attribute
// list that would run past the reply's Size, or a range whose FormatSize is
// 0 or smaller than a KSDATARANGE, ends the walk with a failure.
class CKsDataRangeWalk {
public:
    // A null reply is a walk over no ranges.
    explicit CKsDataRangeWalk(const KSMULTIPLE_ITEM* pItems);

    // S_OK with the next range in *ppRange (its FormatSize bytes lie inside
    // the reply); S_FALSE when all Count ranges have been given; E_FAIL for a
    // malformed reply (then every later call gives E_FAIL too).
    HRESULT Next(const KSDATARANGE** ppRange);

private:
    const BYTE* m_pNext;
    ULONG m_cbLeft;
    ULONG m_nLeft;
    BOOL m_fFailed;
};

// TRUE when every one of the Count ranges of a checked reply passes the walk.
BOOL KsAreDataRangesValid(const KSMULTIPLE_ITEM* pItems);
