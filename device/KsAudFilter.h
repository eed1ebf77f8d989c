// Audio filters: kernel-streaming filters whose pins are audio pins, and the
// render and capture filters that find a pin for a wave format, set the
// format and open the pin.
#pragma once

#include "ks/KsFilter.h"

class CKsAudPin;
class CKsAudRenPin;
class CKsAudCapPin;

// How CreateRenderPin and CreateCapturePin open the pin they found.
enum : ULONG {
    kPinInterfaceOwn = 0,      // the pin's own streaming interface
    kPinInterfaceStandard = 1, // standard streaming
    kPinInterfaceLooped = 2,   // looped streaming
    kPinInterfaceLoopedWhereListed = 3, // looped when the pin lists it, else standard
};

// What one pin creation came to: whether a pin listed the format, and the
// device's answer to the last creation it was asked for (S_OK when none was
// asked).
struct PinCreateOutcome {
    bool bListed = false;
    bool bAsked = false;
    HRESULT hrDevice = S_OK;
};

class CKsAudFilter : public CKsFilter {
public:
    CKsAudFilter(LPCSTR pszName, HRESULT* phr);
    ~CKsAudFilter() override;

    // Creates a CKsAudRenPin, CKsAudCapPin or CKsAudPin for every pin
    // factory, by its communication and data flow, then classifies them.
    HRESULT EnumeratePins() override;
};

class CKsAudRenFilter : public CKsAudFilter {
public:
    CKsAudRenFilter(LPCSTR pszName, HRESULT* phr);
    ~CKsAudRenFilter() override;

    CKsAudRenPin* FindViablePin(const WAVEFORMATEX* pwfx);
    CKsAudRenPin* CreateRenderPin(const WAVEFORMATEX* pwfx, ULONG nInterfaceChoice,
                                  PinCreateOutcome* pOutcome = nullptr);
    BOOL CanCreateRenderPin(const WAVEFORMATEX* pwfx);
};

class CKsAudCapFilter : public CKsAudFilter {
public:
    CKsAudCapFilter(LPCSTR pszName, HRESULT* phr);
    ~CKsAudCapFilter() override;

    CKsAudCapPin* FindViablePin(const WAVEFORMATEX* pwfx);
    CKsAudCapPin* CreateCapturePin(const WAVEFORMATEX* pwfx, ULONG nInterfaceChoice,
                                   PinCreateOutcome* pOutcome = nullptr);
    HRESULT GetCapturePin(CKsAudPin** ppPin);
};
