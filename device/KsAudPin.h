// Audio pins: kernel-streaming pins of an audio filter that know the wave
// formats they accept, can be opened in one of them, and hand a
// looped-streaming client its real-time buffer with a notification event.
#pragma once

#include "ks/KsPin.h"
#include "ks/PointerList.h"

class CKsFilter;

// The connect block an audio pin opens with: a KSPIN_CONNECT followed by a
// KSDATAFORMAT_WAVEFORMATEX whose wave format grows with the format set.
constexpr ULONG kConnectBlockHeaderSize = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);
constexpr ULONG kPlainWaveFormatSize = sizeof(WAVEFORMATEX);
constexpr ULONG kInitialConnectBlockSize = kConnectBlockHeaderSize + kPlainWaveFormatSize;
static_assert(kConnectBlockHeaderSize == (sizeof(void*) == 8 ? 136 : 128) &&
              kInitialConnectBlockSize == kConnectBlockHeaderSize + 18);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82 &&
              offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64);

// Bytes of a wave format as it is copied: a PCM format is always the bare
// 18-byte WAVEFORMATEX, whatever its cbSize says.
ULONG WaveFormatSize(const WAVEFORMATEX* pwfx);

class CKsAudPin : public CKsPin {
public:
    CKsAudPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr);
    ~CKsAudPin() override;

    HRESULT Init();
    BOOL IsFormatSupported(const WAVEFORMATEX* pwfx);
    HRESULT SetFormat(const WAVEFORMATEX* pwfx);

    HRESULT AllocateBuffersWithNotification(ULONG cbRequested, void** ppBuffer, ULONG* pcbBuffer);
    void FreeBuffersWithNotification();
    // The device grants a looped buffer for the life of the pin handle:
    // true when the one held was granted for a request of other than
    // cbRequested bytes (a run that wants packets of another size).
    bool HoldsBufferOtherThan(ULONG cbRequested) const;
    // Gives the held looped buffer up by closing the pin and creating it
    // again from the same connect block, so that the next allocation asks
    // the device anew. Not while the pin runs.
    HRESULT RenewLoopedBuffer();

    HRESULT GetPosition(KSAUDIO_POSITION* pPosition);
    HRESULT SetPosition(KSAUDIO_POSITION* pPosition);
    HRESULT GetHWLatency(KSRTAUDIO_HWLATENCY* pLatency);
    // One looped buffer request as sent, without retries and without
    // keeping the buffer: the stack's own answer (the field probe reports
    // it). The buffer lasts until the next request or the handle's close.
    HRESULT RequestBuffer(ULONG cbRequested, KSRTAUDIO_BUFFER* pBuffer);
    // The pin's hardware latency as the stack answered it when the looped
    // buffer was granted (a WaveRT stack knows it only from then on), else
    // asked now.
    HRESULT GetDeviceLatency(KSRTAUDIO_HWLATENCY* pLatency);
    // Asks the pin's hardware latency once, so that the figures are right
    // before the first run: a looped pin whose stack answers only after a
    // grant gets a small buffer for it, and is then created anew without.
    void LearnDeviceLatency();

    // Audio data ranges kept by Init, each an owned 88-byte copy.
    CPointerList<KSDATARANGE_AUDIO> m_listDataRanges;
    // The KSDATAFORMAT_WAVEFORMATEX part of the connect block (its offset 64).
    KSDATAFORMAT_WAVEFORMATEX* m_pksDataFormatWfx;
    // 0: standard streaming, 1: looped streaming.
    ULONG m_nInterfaceId;
    // Whether the pin lists looped streaming among its interfaces at all.
    bool m_bListsLooped;
    void* m_pRtBuffer;
    ULONG m_cbRtBuffer;
    ULONG m_cbRtRequested = 0; // what the held buffer was asked for
    HANDLE m_hNotificationEvent;
    // The hardware latency answered after the grant, when it was.
    KSRTAUDIO_HWLATENCY m_hwLatency = {0, 0, 0};
    bool m_bHwLatencyKnown = false;

private:
    HRESULT SendNotificationEvent(ULONG nProperty, HANDLE hEvent);
    void EmptyDataRanges();
};

class CKsAudRenPin : public CKsAudPin {
public:
    CKsAudRenPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr);
    ~CKsAudRenPin() override;
};

class CKsAudCapPin : public CKsAudPin {
public:
    CKsAudCapPin(CKsFilter* pFilter, ULONG nId, HRESULT* phr);
    ~CKsAudCapPin() override;
};
