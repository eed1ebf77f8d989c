// The kernel-streaming, wave-format and device-setup records the driver
// uses, from the mingw-w64 headers, plus the parts of the real-time audio
// (WaveRT) property set that those headers lack.
#pragma once

#include <windows.h>
#include <winioctl.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
#include <setupapi.h>

#include <cstddef>

// KSPROPSETID_RtAudio itself and KSPROPERTY_RTAUDIO_GETPOSITIONFUNCTION (0)
// come from ksmedia.h; the other property ids and records do not.
constexpr ULONG KSPROPERTY_RTAUDIO_BUFFER = 1;
constexpr ULONG KSPROPERTY_RTAUDIO_HWLATENCY = 2;
constexpr ULONG KSPROPERTY_RTAUDIO_POSITIONREGISTER = 3;
constexpr ULONG KSPROPERTY_RTAUDIO_CLOCKREGISTER = 4;
constexpr ULONG KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION = 5;
constexpr ULONG KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT = 6;
constexpr ULONG KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT = 7;
constexpr ULONG KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT = 8;

struct KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION {
    KSPROPERTY Property;
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
    ULONG NotificationCount;
};

struct KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY {
    KSPROPERTY Property;
    HANDLE NotificationEvent;
};

struct KSRTAUDIO_BUFFER {
    PVOID BufferAddress;
    ULONG ActualBufferSize;
    BOOL CallMemoryBarrier;
};

struct KSRTAUDIO_HWLATENCY {
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
};

// Record layouts as the device driver sees them. Those that hold a pointer
// or a handle grow on 64-bit Windows; the rest are the same on both.
constexpr bool kKs64Bit = sizeof(void*) == 8;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
static_assert(sizeof(KSPROPERTY) == 24 && alignof(KSPROPERTY) == 8);
static_assert(sizeof(KSP_PIN) == 32);
static_assert(sizeof(KSNODEPROPERTY) == 32);
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);
static_assert(sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION) == 40);
static_assert(offsetof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION, RequestedBufferSize) ==
              (kKs64Bit ? 32 : 28));
static_assert(sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY) == 32);
static_assert(sizeof(KSRTAUDIO_BUFFER) == (kKs64Bit ? 16 : 12));
static_assert(offsetof(KSRTAUDIO_BUFFER, ActualBufferSize) == sizeof(void*));
static_assert(sizeof(KSRTAUDIO_HWLATENCY) == 12);
static_assert(sizeof(KSSTREAM_HEADER) == (kKs64Bit ? 56 : 48));
static_assert(sizeof(KSPIN_CONNECT) == (kKs64Bit ? 72 : 64));
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48 &&
              offsetof(KSPIN_CONNECT, PinToHandle) == (kKs64Bit ? 56 : 52) &&
              offsetof(KSPIN_CONNECT, Priority) == (kKs64Bit ? 64 : 56));
static_assert(sizeof(KSDATAFORMAT) == 64);
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(sizeof(KSAUDIO_POSITION) == 16);
