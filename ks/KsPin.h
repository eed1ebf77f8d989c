// CKsPin: one pin factory of a kernel-streaming filter and, once
// instantiated, the pin created from it. Construction reads the factory's
// properties from the filter; Instantiate creates the pin through ksuser.dll
// from a connect block that a derived class has prepared; the pin is then
// run and stopped through its connection state, reset, and fed or drained
// with stream requests that complete in the background.
#pragma once

#include "ks/KsIrpTarget.h"

class CKsFilter;

// The pin factory's descriptor as read at construction. The three element
// pointers point into the multiple-item buffers the pin owns.
struct PinDescriptor {
    ULONG InterfacesCount;
    PKSPIN_INTERFACE Interfaces;
    ULONG MediumsCount;
    PKSPIN_MEDIUM Mediums;
    ULONG DataRangesCount;
    PKSDATARANGE DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    KSPIN_CINSTANCES CInstances;
    KSPIN_CINSTANCES GlobalCInstances;
};

// Pin types.
constexpr ULONG kPinTypeUnknown = 0;
constexpr ULONG kPinTypeRender = 1;
constexpr ULONG kPinTypeCapture = 2;

// Bytes of the pin name as the driver delivers it (a wide-character string);
// the last byte of the 260-byte member stays zero.
constexpr ULONG kPinNameBytes = 259;

// How long a pin's state change or reset is waited for: a device that has
// not completed it by then is left holding it, and the request fails (with
// HRESULT_FROM_WIN32(ERROR_TIMEOUT)).
constexpr DWORD kPinControlWaitMs = 3000;

class CKsPin : public CKsIrpTarget {
public:
    CKsPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr);
    // Stops and closes an instantiated pin, then frees what the pin owns.
    virtual ~CKsPin();

    // Creates the pin from the connect block, with the standard (FALSE) or
    // looped (TRUE) streaming interface. Without a connect block nothing is
    // sent and the result is S_OK.
    virtual HRESULT Instantiate(BOOL fLooped);
    // Sends the state unchanged (also straight from KSSTATE_STOP to
    // KSSTATE_RUN); m_ksState follows only an accepted state.
    virtual HRESULT SetState(KSSTATE ksState);

    // Brings the pin to KSSTATE_PAUSE through the states the documentation
    // names (STOP, ACQUIRE, PAUSE; a running pin pauses), so that stream
    // requests queued next are held for the run rather than completed
    // empty by a stopped pin.
    HRESULT Pause();
    // S_OK, or S_FALSE when one of the descriptor properties (not the name)
    // was not delivered; the missing values stay zero.
    HRESULT Init();
    void ClosePin();
    HRESULT GetState(PKSSTATE pksState);
    // KSRESET_BEGIN, then KSRESET_END whatever the first step gave; the
    // result is the second step's.
    HRESULT Reset();

    // Queue one stream request and return without waiting: S_OK when it is
    // done or pending (the OVERLAPPED's event is signalled when it ends).
    // The caller owns the header, the data and the OVERLAPPED with its event,
    // and keeps them untouched until the event is signalled. What the stack
    // wrote into the header when it last completed it (time flags and
    // times; a read's DataUsed) is cleared first. These lie on the streaming
    // path: no allocation, no wait, one request each.
    HRESULT WriteData(PKSSTREAM_HEADER pksStreamHeader, LPOVERLAPPED pOverlapped);
    HRESULT ReadData(PKSSTREAM_HEADER pksStreamHeader, LPOVERLAPPED pOverlapped);

    HRESULT SetFormat(PKSDATAFORMAT pksDataFormat);
    HRESULT GetChannelConfig(PKSAUDIO_CHANNEL_CONFIG pChannelConfig);
    // Copies the block (at least one KSPIN_CONNECT) and makes it the connect
    // block; a bad block gives E_INVALIDARG and keeps the current one.
    HRESULT SetPinConnect(PKSPIN_CONNECT pksPinConnect, ULONG cbPinConnect);

    HRESULT GetDataFlow(PKSPIN_DATAFLOW pDataFlow);
    HRESULT GetCommunication(PKSPIN_COMMUNICATION pCommunication);
    ULONG GetId();
    ULONG GetType();
    PinDescriptor* GetPinDescriptor();
    // Walks the data ranges within the bytes the driver returned.
    BOOL HasDataRangeWithSpecifier(REFGUID guidSpecifier);

    // Connect blocks are allocated and freed with these (derived classes
    // that build or replace m_pksPinCreate use them too).
    static PKSPIN_CONNECT AllocPinConnect(ULONG cbPinConnect);
    static void FreePinConnect(PKSPIN_CONNECT pksPinConnect);

    // The fields, in order. The derived audio pins and the device layer use
    // them by these names.
    PKSPIN_CONNECT m_pksPinCreate; // KSPIN_CONNECT + KSDATAFORMAT + format; owned
    ULONG m_cbPinCreate;
    ULONG m_nPinId;
    CKsFilter* m_pFilter; // not owned
    GUID m_guidCategory;
    PinDescriptor m_descriptor;
    PKSMULTIPLE_ITEM m_pksDataRanges; // owned
    PKSMULTIPLE_ITEM m_pksMediums;    // owned
    PKSMULTIPLE_ITEM m_pksInterfaces; // owned
    ULONG m_nPinType;
    KSSTATE m_ksState;
    char m_szPinName[MAX_PATH];
    BOOL m_fLooped;

private:
    HRESULT GetMultipleItems(ULONG nProperty, PKSMULTIPLE_ITEM* ppItems, ULONG cbElement);
    // A state change or reset (BoundedIoctl). Once one was not completed in
    // time, the pin's run control is taken to be stuck: later ones fail at
    // once rather than waiting again.
    HRESULT ControlRequest(ULONG nIoctl, const void* pvIn, ULONG cbIn, PVOID pvValue, ULONG cbValue);
    bool m_fControlStuck = false;
};
