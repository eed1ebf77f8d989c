// Small helpers for the virtual mixer's own tests: requests sent through
// KsPlatform() the way the driver sends them.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <vector>

#include "ks/KsPlatform.h"
#include "vmix/VirtualMixer.h"

namespace vmix_test {

// One overlapped DeviceIoControl that is waited for. Returns the Win32
// error (ERROR_SUCCESS when it succeeded); *bytes gets the returned count.
inline DWORD Ioctl(HANDLE handle, DWORD code, const void* in, DWORD inSize, void* out,
                   DWORD outSize, DWORD* bytes = nullptr)
{
    OVERLAPPED ov = {};
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    SetLastError(ERROR_SUCCESS);
    if (!KsPlatform().DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize,
                                      &returned, &ov)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            error = WaitForSingleObject(event, 5000) == WAIT_OBJECT_0 ? ERROR_SUCCESS
                                                                      : ERROR_TIMEOUT;
            returned = static_cast<DWORD>(ov.InternalHigh);
        }
    }
    CloseHandle(event);
    if (bytes) *bytes = returned;
    return error;
}

inline KSPROPERTY Property(const GUID& set, ULONG id, ULONG flags)
{
    KSPROPERTY p = {};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    return p;
}

inline KSP_PIN PinProperty(ULONG id, ULONG pinId)
{
    KSP_PIN p = {};
    p.Property = Property(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET);
    p.PinId = pinId;
    return p;
}

// A pin property of the filter, fetched as the driver does: a size query,
// then the request with a buffer of that size.
inline DWORD GetPinProperty(HANDLE filter, ULONG id, ULONG pinId, std::vector<BYTE>* value)
{
    KSP_PIN p = PinProperty(id, pinId);
    DWORD size = 0;
    DWORD error = Ioctl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), nullptr, 0, &size);
    if (error != ERROR_MORE_DATA) return error == ERROR_SUCCESS ? ERROR_INVALID_DATA : error;
    value->assign(size, 0);
    return Ioctl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), value->data(), size);
}

inline HANDLE OpenFilter(int interfaceIndex)
{
    const vmix::Topology t = VirtualMixer().GetTopology();
    return KsPlatform().CreateFileA(t.interfaces[interfaceIndex].devicePath.c_str(),
                                    GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// A connect block for the mixer's format: 32-bit containers, 24 valid
// bits, 48000 Hz; extensible with `mask`, or plain PCM.
struct ConnectBlock {
    KSPIN_CONNECT connect;
    KSDATAFORMAT format;
    WAVEFORMATEXTENSIBLE wave;
};

inline ConnectBlock MakeConnect(ULONG pinId, ULONG interfaceId, WORD channels, bool extensible,
                                DWORD mask = 0)
{
    ConnectBlock b = {};
    b.connect.Interface.Set = KSINTERFACESETID_Standard;
    b.connect.Interface.Id = interfaceId;
    b.connect.Medium.Set = KSMEDIUMSETID_Standard;
    b.connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    b.connect.PinId = pinId;
    b.connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    b.connect.Priority.PrioritySubClass = 1;
    b.format.FormatSize = sizeof(KSDATAFORMAT) + (extensible ? sizeof(WAVEFORMATEXTENSIBLE) : 18);
    b.format.SampleSize = channels * 4;
    b.format.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    b.format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    b.format.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& w = b.wave.Format;
    w.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = 48000;
    w.nBlockAlign = static_cast<WORD>(channels * 4);
    w.nAvgBytesPerSec = 48000 * w.nBlockAlign;
    w.wBitsPerSample = 32;
    if (extensible) {
        w.cbSize = 22;
        b.wave.Samples.wValidBitsPerSample = 24;
        b.wave.dwChannelMask = mask;
        b.wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    return b;
}

inline PFN_KS_CREATE_PIN CreatePinFunction()
{
    HMODULE ksuser = KsPlatform().LoadKsUser();
    FARPROC proc = ksuser ? KsPlatform().GetKsUserProc(ksuser, "KsCreatePin") : nullptr;
    return reinterpret_cast<PFN_KS_CREATE_PIN>(reinterpret_cast<void*>(proc));
}

// Creates a pin; returns what the creation function returned.
inline DWORD CreatePin(HANDLE filter, ConnectBlock& block, HANDLE* pin)
{
    *pin = INVALID_HANDLE_VALUE;
    return CreatePinFunction()(filter, &block.connect, GENERIC_READ | GENERIC_WRITE, pin);
}

inline DWORD SetState(HANDLE pin, KSSTATE state)
{
    KSPROPERTY p = Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    return Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &state, sizeof(state));
}

// Resets the mixer around each test.
class MixerTest : public ::testing::Test {
protected:
    void SetUp() override { VirtualMixer().Reset(); }
    void TearDown() override { VirtualMixer().Reset(); }
};

} // namespace vmix_test
