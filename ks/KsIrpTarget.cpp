/*
 * Sends device I/O control requests to a kernel-streaming handle and turns their outcome into an
 * HRESULT. The property calls fill a fixed record and pass through SendRecord, which appends the
 * caller's instance bytes, or through GetMulti, which asks for the reply's size before its data;
 * both end in SyncIoctl, which waits until the request is done. BoundedIoctl is a separate path
 * with a time limit, working on its own copies of the caller's memory. FinalStatus gives both
 * paths the result of a request that pended. Every request has its own event and OVERLAPPED, so
 * the object state the property calls share is m_handle, and after Close() they fail.
 */
#include "ks/KsIrpTarget.h"

#include "ks/KsMultipleItem.h"
#include "ks/KsPlatform.h"
#include "ks/KsTrace.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// The event of a synchronous request, closed whatever way the request ends.
class CRequestEvent {
public:
    // Auto-reset, initially unsignalled and unnamed: one event serves one request, and the wait
    // that sees the signal also consumes it.
    CRequestEvent() : m_hEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~CRequestEvent() { Close(); }
    // A copy would close the same handle a second time.
    CRequestEvent(const CRequestEvent&) = delete;
    CRequestEvent& operator=(const CRequestEvent&) = delete;

    // Ask this before Mark(): CreateEventA returns null on failure, and setting the low bit would
    // turn that null into 1, which passes this test.
    bool IsValid() const { return m_hEvent != nullptr; }
    // The event with its lowest bit set: the completion of a request on a
    // handle bound to an I/O completion port is then not queued to the
    // port. The system ignores the bit in waits and in the close.
    void Mark() { m_hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(m_hEvent) | 1); }
    HANDLE Get() const { return m_hEvent; }
    void Close()
    {
        if (m_hEvent != nullptr) {
            CKsIrpTarget::SafeCloseHandle(m_hEvent);
            // SafeCloseHandle leaves INVALID_HANDLE_VALUE behind, which is not null. Going back to
            // null keeps IsValid() truthful and makes the destructor's Close() do nothing after an
            // explicit one.
            m_hEvent = nullptr;
        }
    }

private:
    HANDLE m_hEvent;
};

// What a request that pended came to, once its event is signalled: the
// system's final status of the OVERLAPPED, as a Win32 error, with the bytes
// it returned. A size query (a property request without output buffer)
// answered with the needed size succeeds with that size.
HRESULT FinalStatus(HANDLE handle, OVERLAPPED* pOverlapped, ULONG nIoctl, ULONG cbOutBuffer,
                    PULONG pcbReturned)
{
    DWORD cbDone = 0;
    // FALSE means no further wait: the caller has already seen the event signalled, so the final
    // status is in the OVERLAPPED.
    if (GetOverlappedResult(handle, pOverlapped, &cbDone, FALSE)) {
        *pcbReturned = cbDone;
        return S_OK;
    }
    // Read at once, before the trace call or anything else can replace the thread's last error.
    const DWORD dwError = GetLastError();
    // The same two errors with a non-empty output buffer mean that the reply did not fit, and
    // count as failure.
    if ((dwError == ERROR_INSUFFICIENT_BUFFER || dwError == ERROR_MORE_DATA) &&
        nIoctl == IOCTL_KS_PROPERTY && cbOutBuffer == 0) {
        *pcbReturned = cbDone;
        return S_OK;
    }
    KsTrace(kTraceError, "request 0x%08lx pended and then failed: error %lu",
            static_cast<unsigned long>(nIoctl), static_cast<unsigned long>(dwError));
    *pcbReturned = 0;
    // HRESULT_FROM_WIN32(0) would be S_OK, so a failure that left no error code becomes E_FAIL.
    // Otherwise the code is kept: ERROR_NOT_FOUND, 1168 or 0x490, becomes 0x80070490.
    return dwError ? HRESULT_FROM_WIN32(dwError) : E_FAIL;
}

} // namespace

// Stores the handle without checking it. A null or INVALID_HANDLE_VALUE handle is accepted here
// and shows up later as E_FAIL from the first request.
CKsIrpTarget::CKsIrpTarget(HANDLE handle) : m_handle(handle)
{
    KsTraceEnter("CKsIrpTarget::CKsIrpTarget()");
    KsTraceLeave("CKsIrpTarget::CKsIrpTarget()");
}

BOOL CKsIrpTarget::IsValidHandle(HANDLE handle)
{
    KsTraceEnter("CKsIrpTarget::IsValidHandle()");
    // Windows uses both values for "no handle": CreateFile reports failure with
    // INVALID_HANDLE_VALUE, CreateEvent with null. A handle that was closed elsewhere still
    // passes, since only the value is examined.
    BOOL fValid = handle != nullptr && handle != INVALID_HANDLE_VALUE;
    KsTraceLeave("CKsIrpTarget::IsValidHandle()");
    return fValid;
}

HANDLE CKsIrpTarget::GetHandle()
{
    KsTraceEnter("CKsIrpTarget::GetHandle()");
    KsTraceLeave("CKsIrpTarget::GetHandle()");
    return m_handle;
}

// Takes the handle by reference so that the caller's variable is reset too. It becomes
// INVALID_HANDLE_VALUE even when the close itself fails, so a repeated call never closes the same
// value twice.
BOOL CKsIrpTarget::SafeCloseHandle(HANDLE& handle)
{
    KsTraceEnter("CKsIrpTarget::SafeCloseHandle()");
    // Having nothing to close counts as success.
    BOOL fResult = TRUE;
    if (IsValidHandle(handle)) {
        fResult = KsPlatform().CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    KsTraceLeave("CKsIrpTarget::SafeCloseHandle()");
    return fResult;
}

// May be called repeatedly: the first call leaves m_handle invalid and later ones return TRUE
// without touching the system.
BOOL CKsIrpTarget::Close()
{
    KsTraceEnter("CKsIrpTarget::Close()");
    BOOL fResult = SafeCloseHandle(m_handle);
    KsTraceLeave("CKsIrpTarget::Close()");
    return fResult;
}

// Sends one request and returns when it has ended, whether the device answers at once or pends it.
// pcbReturned may be null. The early returns for a bad handle or a missing event leave the
// caller's count untouched, so a caller that reads it has to initialise it.
HRESULT CKsIrpTarget::SyncIoctl(HANDLE handle, ULONG nIoctl, PVOID pvInBuffer, ULONG cbInBuffer,
                                PVOID pvOutBuffer, ULONG cbOutBuffer, PULONG pcbReturned)
{
    KsTraceEnter("CKsIrpTarget::SyncIoctl()");
    if (!IsValidHandle(handle)) {
        KsTrace(kTraceError, "CKsIrpTarget::SyncIoctl Invalid Handle");
        return KsTraceLeave("CKsIrpTarget::SyncIoctl", E_FAIL);
    }
    ULONG cbLocal = 0;
    // The failure paths below write through this pointer, so a caller that wants no count gets a
    // local one.
    if (pcbReturned == nullptr) {
        pcbReturned = &cbLocal;
    }

    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof(overlapped));
    CRequestEvent event;
    if (!event.IsValid()) {
        KsTrace(kTraceError, "CKsIrpTarget::SyncIoctl CreateEvent failed");
        return KsTraceLeave("CKsIrpTarget::SyncIoctl", E_OUTOFMEMORY);
    }
    // Must come before the event is copied into the OVERLAPPED, or the request would carry the
    // handle without its low bit.
    event.Mark();
    overlapped.hEvent = event.Get();

    HRESULT hr = S_OK;
    // Clears any error left by an earlier call. A stale ERROR_IO_PENDING would otherwise send a
    // failed request into the endless wait below.
    SetLastError(ERROR_SUCCESS);
    if (!KsPlatform().DeviceIoControl(handle, nIoctl, pvInBuffer, cbInBuffer, pvOutBuffer,
                                      cbOutBuffer, pcbReturned, &overlapped)) {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_IO_PENDING) {
            // No time limit: the OVERLAPPED is on this stack frame and the device may write to the
            // caller's buffer until the request ends. BoundedIoctl is the form that can give up.
            const DWORD dwWait = WaitForSingleObject(event.Get(), INFINITE);
            if (dwWait != WAIT_OBJECT_0) {
                KsTrace(kTraceError, "CKsIrpTarget::SyncIoctl WaitForSingleObject failed dwWait:0x%08lx",
                        dwWait);
                hr = E_FAIL;
                *pcbReturned = 0;
            } else {
                // The request ended: its own status says how, and a reply
                // that failed is no data.
                hr = FinalStatus(handle, &overlapped, nIoctl, cbOutBuffer, pcbReturned);
            }
        } else if ((dwError == ERROR_INSUFFICIENT_BUFFER || dwError == ERROR_MORE_DATA) &&
                   nIoctl == IOCTL_KS_PROPERTY && cbOutBuffer == 0) {
            // A size query: the needed size is in the count.
            hr = S_OK;
        } else {
            // An immediate failure is reduced to E_FAIL, while one that pended first keeps its
            // Win32 code through FinalStatus. The same device error can thus arrive as two
            // different HRESULTs, so test with FAILED() instead of comparing codes.
            hr = E_FAIL;
            *pcbReturned = 0;
        }
    }
    event.Close();
    return KsTraceLeave("CKsIrpTarget::SyncIoctl", hr);
}

// Sends a request but waits at most waitMs for it. The OVERLAPPED, the request and the value live
// in one heap block, so a request that outlasts the call has no pointer into the caller's memory.
// pvValue serves both directions: its bytes are copied in before the request and back out after
// success, and on any failure it stays as it was.
HRESULT CKsIrpTarget::BoundedIoctl(HANDLE handle, ULONG nIoctl, const void* pvInBuffer,
                                   ULONG cbInBuffer, PVOID pvValue, ULONG cbValue, DWORD waitMs)
{
    KsTraceEnter("CKsIrpTarget::BoundedIoctl()");
    if (!IsValidHandle(handle)) {
        return KsTraceLeave("CKsIrpTarget::BoundedIoctl", E_FAIL);
    }
    // Limits the two sizes together to 0x7FFFFFFF, so that adding sizeof(OVERLAPPED) cannot wrap
    // even a 32-bit size_t. The first test has to precede the second, whose subtraction would wrap
    // for a larger cbInBuffer. A null pointer is accepted only with size zero.
    if (cbInBuffer > MAXDWORD / 2 || cbValue > MAXDWORD / 2 - cbInBuffer ||
        (cbInBuffer && !pvInBuffer) || (cbValue && !pvValue)) {
        return KsTraceLeave("CKsIrpTarget::BoundedIoctl", E_INVALIDARG);
    }
    // OVERLAPPED first (suitably aligned), then the request, then the value.
    const size_t cbBlock = sizeof(OVERLAPPED) + cbInBuffer + cbValue;
    // Zeroed, which also initialises the OVERLAPPED. A plain pointer holds it because the timeout
    // return must leave the block allocated; an owning pointer would free it under the device.
    BYTE* block = new (std::nothrow) BYTE[cbBlock]();
    if (!block) {
        return KsTraceLeave("CKsIrpTarget::BoundedIoctl", E_OUTOFMEMORY);
    }
    OVERLAPPED* overlapped = reinterpret_cast<OVERLAPPED*>(block);
    // For example, on 64-bit Windows a 24-byte KSPROPERTY with a 4-byte value gives the OVERLAPPED
    // at 0, the request at 32, the value at 56 and a block of 60 bytes.
    BYTE* in = block + sizeof(OVERLAPPED);
    BYTE* value = in + cbInBuffer;
    if (cbInBuffer)
        memcpy(in, pvInBuffer, cbInBuffer);
    // Needed for set requests, whose data is in the value. For get requests it means that bytes
    // the device does not fill come back unchanged.
    if (cbValue)
        memcpy(value, pvValue, cbValue);
    CRequestEvent event;
    if (!event.IsValid()) {
        // No request has been sent yet, so the block can be freed here.
        delete[] block;
        return KsTraceLeave("CKsIrpTarget::BoundedIoctl", E_OUTOFMEMORY);
    }
    event.Mark();
    overlapped->hEvent = event.Get();

    HRESULT hr = S_OK;
    ULONG cbReturned = 0;
    SetLastError(ERROR_SUCCESS);
    if (!KsPlatform().DeviceIoControl(handle, nIoctl, cbInBuffer ? in : nullptr, cbInBuffer,
                                      cbValue ? value : nullptr, cbValue, &cbReturned, overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            hr = E_FAIL;
        } else {
            const DWORD dwWait = WaitForSingleObject(event.Get(), waitMs);
            if (dwWait == WAIT_TIMEOUT) {
                // The device still holds the request: its memory stays (the
                // event may be closed: the request holds the object).
                KsTrace(kTraceError, "CKsIrpTarget::BoundedIoctl: request 0x%08lx not completed in "
                        "%lu ms; left to the device", static_cast<unsigned long>(nIoctl),
                        static_cast<unsigned long>(waitMs));
                // The one return that does not free the block. The caller can recognise it by its
                // code, 0x800705B4, and each such timeout costs the block's memory from then on.
                return KsTraceLeave("CKsIrpTarget::BoundedIoctl", HRESULT_FROM_WIN32(ERROR_TIMEOUT));
            }
            if (dwWait != WAIT_OBJECT_0) {
                hr = E_FAIL;
            } else {
                hr = FinalStatus(handle, overlapped, nIoctl, cbValue, &cbReturned);
            }
        }
    }
    // Copies all cbValue bytes, however many the device reported; cbReturned is not passed on.
    if (SUCCEEDED(hr) && cbValue)
        memcpy(pvValue, value, cbValue);
    delete[] block;
    return KsTraceLeave("CKsIrpTarget::BoundedIoctl", hr);
}

// Asks whether the target knows the property set at all. The question concerns the set, so the id
// is 0, and no data comes back: the HRESULT is the answer.
HRESULT CKsIrpTarget::PropertySetSupport(REFGUID guidPropertySet)
{
    KsTraceEnter("CKsIrpTarget::PropertySetSupport()");
    KSPROPERTY ksProperty;
    ksProperty.Set = guidPropertySet;
    ksProperty.Id = 0;
    ksProperty.Flags = KSPROPERTY_TYPE_SETSUPPORT;
    HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &ksProperty, sizeof(ksProperty), nullptr,
                           0, nullptr);
    return KsTraceLeave("CKsIrpTarget::PropertySetSupport", hr);
}

// Asks what can be done with one property. With a DWORD as output, the device answers with access
// flags such as KSPROPERTY_TYPE_GET and KSPROPERTY_TYPE_SET. Read *pdwSupport only after success.
HRESULT CKsIrpTarget::PropertyBasicSupport(REFGUID guidPropertySet, ULONG nProperty,
                                           PDWORD pdwSupport)
{
    KsTraceEnter("CKsIrpTarget::PropertyBasicSupport()");
    KSPROPERTY ksProperty;
    ksProperty.Set = guidPropertySet;
    ksProperty.Id = nProperty;
    ksProperty.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &ksProperty, sizeof(ksProperty),
                           pdwSupport, sizeof(DWORD), nullptr);
    return KsTraceLeave("CKsIrpTarget::PropertyBasicSupport", hr);
}

// Sends a fixed request record followed by the instance bytes, built in one
// heap block for the length of the call.
HRESULT CKsIrpTarget::SendRecord(const void* pvRecord, ULONG cbRecord, PVOID pvInstance,
                                 ULONG cbInstance, PVOID pvValue, ULONG cbValue)
{
    // Keeps the sum below from wrapping, which would allocate a few bytes and then copy far past
    // them. For a 24-byte record the largest instance is 0xFFFFFFE7 bytes.
    if (cbInstance > MAXDWORD - cbRecord) {
        return E_INVALIDARG;
    }
    const ULONG cbRequest = cbRecord + cbInstance;
    std::unique_ptr<BYTE[]> request(new (std::nothrow) BYTE[cbRequest]());
    if (!request) {
        return E_OUTOFMEMORY;
    }
    memcpy(request.get(), pvRecord, cbRecord);
    // A null instance with a non-zero size is not an error: the request keeps its full length and
    // those bytes go out as zeros.
    if (pvInstance != nullptr && cbInstance != 0) {
        memcpy(request.get() + cbRecord, pvInstance, cbInstance);
    }
    // The value travels in the output buffer for get and set alike, as kernel-streaming properties
    // expect. The returned count is dropped, so callers cannot tell a short reply from a full one.
    return SyncIoctl(m_handle, IOCTL_KS_PROPERTY, request.get(), cbRequest, pvValue, cbValue,
                     nullptr);
}

// Reads a fixed-size property. Instance bytes follow the KSPROPERTY directly, which is how longer
// records are formed: 24 bytes plus an 8-byte instance of pin id and reserved field gives the 32
// bytes of a KSP_PIN.
HRESULT CKsIrpTarget::GetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue,
                                        ULONG cbValue, PVOID pvInstance, ULONG cbInstance)
{
    KsTraceEnter("CKsIrpTarget::GetPropertySimple()");
    KSPROPERTY ksProperty;
    ksProperty.Set = guidPropertySet;
    ksProperty.Id = nProperty;
    ksProperty.Flags = KSPROPERTY_TYPE_GET;
    HRESULT hr = SendRecord(&ksProperty, sizeof(ksProperty), pvInstance, cbInstance, pvValue,
                            cbValue);
    return KsTraceLeave("CKsIrpTarget::GetPropertySimple", hr);
}

// Differs from GetPropertySimple in the flag alone; here pvValue is what the device reads.
HRESULT CKsIrpTarget::SetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue,
                                        ULONG cbValue, PVOID pvInstance, ULONG cbInstance)
{
    KsTraceEnter("CKsIrpTarget::SetPropertySimple()");
    KSPROPERTY ksProperty;
    ksProperty.Set = guidPropertySet;
    ksProperty.Id = nProperty;
    ksProperty.Flags = KSPROPERTY_TYPE_SET;
    HRESULT hr = SendRecord(&ksProperty, sizeof(ksProperty), pvInstance, cbInstance, pvValue,
                            cbValue);
    return KsTraceLeave("CKsIrpTarget::SetPropertySimple", hr);
}

// The size query and the data request of the Get...Multi operations. The
// reply is outside input: it must hold its header and stay inside the buffer.
HRESULT CKsIrpTarget::GetMulti(KSPROPERTY* pProperty, PVOID pvInBuffer, ULONG cbInBuffer,
                               PKSMULTIPLE_ITEM* ppKsMultipleItem)
{
    if (ppKsMultipleItem == nullptr) {
        return E_POINTER;
    }
    // Without a caller's request the bare KSPROPERTY is sent; with one, the caller's bytes go out
    // as they are.
    if (pvInBuffer == nullptr) {
        pvInBuffer = pProperty;
        cbInBuffer = sizeof(KSPROPERTY);
    }
    // The size query sends the same request as the data request: the size
    // of a reply may depend on the request's instance data (a pin id).
    ULONG cbNeeded = 0;
    HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, pvInBuffer, cbInBuffer, nullptr, 0,
                           &cbNeeded);
    if (FAILED(hr)) {
        return hr;
    }
    // An empty reply is a success without a buffer, and *ppKsMultipleItem is not written. A caller
    // has to set it to null beforehand to recognise this case.
    if (cbNeeded == 0) {
        return S_OK;
    }
    // The header is 8 bytes: a needed size of 4 fails here, while exactly 8 passes as a header
    // without items.
    if (cbNeeded < sizeof(KSMULTIPLE_ITEM)) {
        KsTrace(kTraceError, "Multiple-item reply of %lu bytes is shorter than its header",
                cbNeeded);
        return E_FAIL;
    }
    PKSMULTIPLE_ITEM pItems = KsAllocMultipleItem(cbNeeded);
    if (pItems == nullptr) {
        return E_OUTOFMEMORY;
    }
    *ppKsMultipleItem = pItems;
    // The caller already holds the buffer at this point, so it has one to release even if this
    // request fails.
    hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, pvInBuffer, cbInBuffer, pItems, cbNeeded, nullptr);
    // The device may answer the second request differently from the first, so the header is
    // checked against the size that was allocated.
    if (SUCCEEDED(hr) && !KsIsValidMultipleItemHeader(pItems, cbNeeded)) {
        KsTrace(kTraceError, "Multiple-item reply does not fit its %lu-byte buffer", cbNeeded);
        hr = E_FAIL;
    }
    return hr;
}

// For properties that need no instance data: the KSPROPERTY alone is the request.
HRESULT CKsIrpTarget::GetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty,
                                       PKSMULTIPLE_ITEM* ppKsMultipleItem)
{
    KsTraceEnter("CKsIrpTarget::GetPropertyMulti()");
    KSPROPERTY ksProperty;
    ksProperty.Set = guidPropertySet;
    ksProperty.Id = nProperty;
    ksProperty.Flags = KSPROPERTY_TYPE_GET;
    HRESULT hr = GetMulti(&ksProperty, nullptr, 0, ppKsMultipleItem);
    return KsTraceLeave("CKsIrpTarget::GetPropertyMulti", hr);
}

// For requests with instance data, such as a pin id. pvInBuffer is sent unchanged, so it must
// begin with a KSPROPERTY whose set, id and flags are already filled in; anything shorter than
// that record is refused before a request is made.
HRESULT CKsIrpTarget::GetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty,
                                       PVOID pvInBuffer, ULONG cbInBuffer,
                                       PKSMULTIPLE_ITEM* ppKsMultipleItem)
{
    KsTraceEnter("CKsIrpTarget::GetPropertyMulti()");
    KSPROPERTY ksProperty;
    ksProperty.Set = guidPropertySet;
    ksProperty.Id = nProperty;
    ksProperty.Flags = KSPROPERTY_TYPE_GET;
    HRESULT hr = (pvInBuffer == nullptr || cbInBuffer < sizeof(KSPROPERTY))
                     ? E_INVALIDARG
                     : GetMulti(&ksProperty, pvInBuffer, cbInBuffer, ppKsMultipleItem);
    return KsTraceLeave("CKsIrpTarget::GetPropertyMulti", hr);
}

HRESULT CKsIrpTarget::SetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty,
                                       PKSMULTIPLE_ITEM* ppKsMultipleItem)
{
    KsTraceEnter("CKsIrpTarget::SetPropertyMulti()");
    // Stands as the result when the caller passes no place for the buffer.
    HRESULT hr = E_POINTER;
    if (ppKsMultipleItem != nullptr) {
        KSPROPERTY ksProperty;
        ksProperty.Set = guidPropertySet;
        ksProperty.Id = nProperty;
        ksProperty.Flags = KSPROPERTY_TYPE_SET;
        ULONG cbNeeded = 0;
        hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &ksProperty, sizeof(ksProperty), nullptr, 0,
                       &cbNeeded);
        if (SUCCEEDED(hr)) {
            // Never smaller than a header, so that the caller can read one.
            const ULONG cbBuffer =
                cbNeeded < sizeof(KSMULTIPLE_ITEM) ? sizeof(KSMULTIPLE_ITEM) : cbNeeded;
            // Zeroed, so header bytes that the device leaves alone read as 0. The block comes from
            // LocalAlloc and passes to the caller, also when the next request fails.
            PKSMULTIPLE_ITEM pItems = static_cast<PKSMULTIPLE_ITEM>(LocalAlloc(LPTR, cbBuffer));
            if (pItems == nullptr) {
                hr = E_OUTOFMEMORY;
            } else {
                *ppKsMultipleItem = pItems;
                hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &ksProperty, sizeof(ksProperty),
                               pItems, cbNeeded, nullptr);
            }
        }
    }
    return KsTraceLeave("CKsIrpTarget::SetPropertyMulti", hr);
}

// Builds the 32-byte record that addresses a topology node instead of the whole filter or pin. The
// caller gives only the direction flag; KSPROPERTY_TYPE_TOPOLOGY is added here, and it is what
// marks the request as carrying a node id.
HRESULT CKsIrpTarget::SendNodeRecord(ULONG flags, ULONG nNodeId, REFGUID guidPropertySet,
                                     ULONG nProperty, PVOID pvValue, ULONG cbValue,
                                     PVOID pvInstance, ULONG cbInstance)
{
    KSNODEPROPERTY ksNodeProperty;
    ksNodeProperty.Property.Set = guidPropertySet;
    ksNodeProperty.Property.Id = nProperty;
    ksNodeProperty.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    ksNodeProperty.NodeId = nNodeId;
    // The record is an uninitialised local and is copied whole into the request, so an unset field
    // would send stray stack bytes to the device.
    ksNodeProperty.Reserved = 0;
    return SendRecord(&ksNodeProperty, sizeof(ksNodeProperty), pvInstance, cbInstance, pvValue,
                      cbValue);
}

// The node record extended by a channel, 40 bytes in all, for node properties that have a value
// per channel.
HRESULT CKsIrpTarget::SendChannelRecord(ULONG flags, ULONG nNodeId, ULONG nChannel,
                                        REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue,
                                        ULONG cbValue, PVOID pvInstance, ULONG cbInstance)
{
    KSNODEPROPERTY_AUDIO_CHANNEL ksChannelProperty;
    ksChannelProperty.NodeProperty.Property.Set = guidPropertySet;
    ksChannelProperty.NodeProperty.Property.Id = nProperty;
    ksChannelProperty.NodeProperty.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    ksChannelProperty.NodeProperty.NodeId = nNodeId;
    ksChannelProperty.NodeProperty.Reserved = 0;
    // The record's field is signed: an nChannel of 0xFFFFFFFF goes out as -1.
    ksChannelProperty.Channel = static_cast<LONG>(nChannel);
    ksChannelProperty.Reserved = 0;
    return SendRecord(&ksChannelProperty, sizeof(ksChannelProperty), pvInstance, cbInstance,
                      pvValue, cbValue);
}

// Reads a node property that is not addressed by channel. Instance bytes, if any, follow the
// 32-byte node record.
HRESULT CKsIrpTarget::GetNodePropertySimple(ULONG nNodeId, REFGUID guidPropertySet,
                                            ULONG nProperty, PVOID pvValue, ULONG cbValue,
                                            PVOID pvInstance, ULONG cbInstance)
{
    KsTraceEnter("CKsIrpTarget::GetNodePropertySimple()");
    HRESULT hr = SendNodeRecord(KSPROPERTY_TYPE_GET, nNodeId, guidPropertySet, nProperty, pvValue,
                                cbValue, pvInstance, cbInstance);
    return KsTraceLeave("CKsIrpTarget::GetNodePropertySimple", hr);
}

// pvValue holds the new value and is handed to the device through the same parameter that receives
// the reply in the get form.
HRESULT CKsIrpTarget::SetNodePropertySimple(ULONG nNodeId, REFGUID guidPropertySet,
                                            ULONG nProperty, PVOID pvValue, ULONG cbValue,
                                            PVOID pvInstance, ULONG cbInstance)
{
    KsTraceEnter("CKsIrpTarget::SetNodePropertySimple()");
    HRESULT hr = SendNodeRecord(KSPROPERTY_TYPE_SET, nNodeId, guidPropertySet, nProperty, pvValue,
                                cbValue, pvInstance, cbInstance);
    return KsTraceLeave("CKsIrpTarget::SetNodePropertySimple", hr);
}

// Reads one channel's value of a node property. Reading a LONG, for example, sends a 40-byte
// request with a 4-byte value; instance bytes would start at offset 40.
HRESULT CKsIrpTarget::GetNodePropertyChannel(ULONG nNodeId, ULONG nChannel,
                                             REFGUID guidPropertySet, ULONG nProperty,
                                             PVOID pvValue, ULONG cbValue, PVOID pvInstance,
                                             ULONG cbInstance)
{
    KsTraceEnter("CKsIrpTarget::GetNodePropertyChannel()");
    HRESULT hr = SendChannelRecord(KSPROPERTY_TYPE_GET, nNodeId, nChannel, guidPropertySet,
                                   nProperty, pvValue, cbValue, pvInstance, cbInstance);
    return KsTraceLeave("CKsIrpTarget::GetNodePropertyChannel", hr);
}

// Writes one channel's value, so setting several channels takes one call, and one complete
// request, for each.
HRESULT CKsIrpTarget::SetNodePropertyChannel(ULONG nNodeId, ULONG nChannel,
                                             REFGUID guidPropertySet, ULONG nProperty,
                                             PVOID pvValue, ULONG cbValue, PVOID pvInstance,
                                             ULONG cbInstance)
{
    KsTraceEnter("CKsIrpTarget::SetNodePropertyChannel()");
    HRESULT hr = SendChannelRecord(KSPROPERTY_TYPE_SET, nNodeId, nChannel, guidPropertySet,
                                   nProperty, pvValue, cbValue, pvInstance, cbInstance);
    return KsTraceLeave("CKsIrpTarget::SetNodePropertyChannel", hr);
}
