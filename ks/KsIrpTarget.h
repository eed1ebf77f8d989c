// CKsIrpTarget: the base of every object that owns a kernel-streaming handle
// (a filter or a pin). It turns each control request into one synchronous
// call and builds the published property request records around a property
// set, a property id and optional instance bytes.
//
// It has no virtual operations and never opens or closes its handle on its
// own: the derived classes open theirs and close them in their destructors.
#pragma once

#include "ks/KsDefs.h"

class CKsIrpTarget {
public:
    explicit CKsIrpTarget(HANDLE handle);

    // Neither null nor INVALID_HANDLE_VALUE.
    static BOOL IsValidHandle(HANDLE handle);
    HANDLE GetHandle();
    // TRUE when the handle was not valid (nothing is closed), else the result
    // of closing it; the handle is INVALID_HANDLE_VALUE afterwards.
    static BOOL SafeCloseHandle(HANDLE& handle);
    BOOL Close();

    // One overlapped DeviceIoControl, waited for, as an HRESULT. A property
    // request without output buffer (a size query) that the driver answers
    // with ERROR_MORE_DATA or ERROR_INSUFFICIENT_BUFFER succeeds with the
    // needed size in *pcbReturned. pcbReturned may be null.
    static HRESULT SyncIoctl(HANDLE handle, ULONG nIoctl, PVOID pvInBuffer, ULONG cbInBuffer,
                             PVOID pvOutBuffer, ULONG cbOutBuffer, PULONG pcbReturned);

    // The same for a request that a device may never complete (a pin's
    // state change or reset): the request record, the value and the
    // OVERLAPPED are sent from one heap block; when the device has not
    // completed it within waitMs, the request fails with
    // HRESULT_FROM_WIN32(ERROR_TIMEOUT) and the block is left to the device
    // for good (never freed, so that a late completion writes into memory
    // that is still there). The value is copied back on success.
    static HRESULT BoundedIoctl(HANDLE handle, ULONG nIoctl, const void* pvInBuffer,
                                ULONG cbInBuffer, PVOID pvValue, ULONG cbValue, DWORD waitMs);

    HRESULT PropertySetSupport(REFGUID guidPropertySet);
    HRESULT PropertyBasicSupport(REFGUID guidPropertySet, ULONG nProperty, PDWORD pdwSupport);

    HRESULT GetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue,
                              ULONG cbValue, PVOID pvInstance = nullptr, ULONG cbInstance = 0);
    HRESULT SetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue,
                              ULONG cbValue, PVOID pvInstance = nullptr, ULONG cbInstance = 0);

    // A multiple-item reply is a buffer (KsAllocMultipleItem) that belongs to
    // the caller from the moment it is stored in *ppKsMultipleItem, also when
    // the request for it fails; release it with KsFreeMultipleItem. A size
    // query that reports 0 bytes stores nothing and succeeds. A reply that
    // cannot hold its own header, or whose Size runs past the buffer, fails.
    HRESULT GetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty,
                             PKSMULTIPLE_ITEM* ppKsMultipleItem);
    // The same with the caller's input block (which begins with its own
    // request record, e.g. a KSP_PIN) sent for the size and for the data.
    HRESULT GetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty, PVOID pvInBuffer,
                             ULONG cbInBuffer, PKSMULTIPLE_ITEM* ppKsMultipleItem);
    // The buffer comes zero-filled from LocalAlloc; release it with LocalFree.
    HRESULT SetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty,
                             PKSMULTIPLE_ITEM* ppKsMultipleItem);

    HRESULT GetNodePropertySimple(ULONG nNodeId, REFGUID guidPropertySet, ULONG nProperty,
                                  PVOID pvValue, ULONG cbValue, PVOID pvInstance = nullptr,
                                  ULONG cbInstance = 0);
    HRESULT SetNodePropertySimple(ULONG nNodeId, REFGUID guidPropertySet, ULONG nProperty,
                                  PVOID pvValue, ULONG cbValue, PVOID pvInstance = nullptr,
                                  ULONG cbInstance = 0);
    HRESULT GetNodePropertyChannel(ULONG nNodeId, ULONG nChannel, REFGUID guidPropertySet,
                                   ULONG nProperty, PVOID pvValue, ULONG cbValue,
                                   PVOID pvInstance = nullptr, ULONG cbInstance = 0);
    HRESULT SetNodePropertyChannel(ULONG nNodeId, ULONG nChannel, REFGUID guidPropertySet,
                                   ULONG nProperty, PVOID pvValue, ULONG cbValue,
                                   PVOID pvInstance = nullptr, ULONG cbInstance = 0);

protected:
    // Only the derived classes, through their virtual destructors, end the
    // life of a target.
    ~CKsIrpTarget() = default;

    HANDLE m_handle;

private:
    HRESULT SendRecord(const void* pvRecord, ULONG cbRecord, PVOID pvInstance, ULONG cbInstance,
                       PVOID pvValue, ULONG cbValue);
    // A node request (KSNODEPROPERTY) or a node channel request
    // (KSNODEPROPERTY_AUDIO_CHANNEL) with the given get or set flag.
    HRESULT SendNodeRecord(ULONG flags, ULONG nNodeId, REFGUID guidPropertySet, ULONG nProperty,
                           PVOID pvValue, ULONG cbValue, PVOID pvInstance, ULONG cbInstance);
    HRESULT SendChannelRecord(ULONG flags, ULONG nNodeId, ULONG nChannel, REFGUID guidPropertySet,
                              ULONG nProperty, PVOID pvValue, ULONG cbValue, PVOID pvInstance,
                              ULONG cbInstance);
    HRESULT GetMulti(KSPROPERTY* pProperty, PVOID pvInBuffer, ULONG cbInBuffer,
                     PKSMULTIPLE_ITEM* ppKsMultipleItem);
};
