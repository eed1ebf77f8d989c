// The one seam between the driver and the operating system's
// kernel-streaming stack and device-setup interface. Every call the driver
// makes to open a filter, send a control or stream request, close a filter
// or pin handle, create a pin through ksuser.dll, or enumerate device
// interfaces (with their "FriendlyName") goes through IKsPlatform.
//
// The shipped DLL links the Win32 implementation (KsPlatformWin32.cpp), a
// one-line forward of each call to the system. The virtual-mixer build links
// vmix/ instead. Nothing above this interface knows which side it talks to.
//
// Each method has the signature and the error conventions of the Win32 call
// it stands for (results, GetLastError, OVERLAPPED completion), so the code
// above is written exactly as it would be against the system.
//
// Events, waits, threads, the registry of the driver's own settings, COM and
// windows are not part of this seam: they stay real Win32 calls.
#pragma once

#include "ks/KsDefs.h"

// KsCreatePin / KsCreatePin2 of ksuser.dll. 0 is success, a positive value a
// Win32 error code, a negative value an HRESULT.
typedef DWORD(WINAPI* PFN_KS_CREATE_PIN)(HANDLE filterHandle, PKSPIN_CONNECT connect,
                                         ACCESS_MASK desiredAccess, PHANDLE connectionHandle);

class IKsPlatform {
public:
    // CreateFileA on a device-interface path (a filter).
    virtual HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition,
                               DWORD flagsAndAttributes, HANDLE templateFile) = 0;

    // DeviceIoControl on a filter or pin handle. A request that pends fails
    // with ERROR_IO_PENDING and ends by signalling the OVERLAPPED's event
    // (the event's lowest bit may be set to keep the completion off any
    // completion port, as the system allows).
    virtual BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                 DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) = 0;

    // CloseHandle on a filter or pin handle. Handles that the implementation
    // did not hand out are closed by the system.
    virtual BOOL CloseHandle(HANDLE handle) = 0;

    // LoadLibraryA("ksuser.dll") and GetProcAddress on it.
    virtual HMODULE LoadKsUser() = 0;
    virtual FARPROC GetKsUserProc(HMODULE module, LPCSTR name) = 0;

    // SetupAPI device-interface enumeration.
    virtual HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                          DWORD flags) = 0;
    virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                             const GUID* interfaceClass, DWORD index,
                                             PSP_DEVICE_INTERFACE_DATA interfaceData) = 0;
    virtual BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO set,
                                                PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                const GUID* aliasClass,
                                                PSP_DEVICE_INTERFACE_DATA aliasData) = 0;
    virtual BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set,
                                                  PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                  DWORD detailSize, PDWORD requiredSize,
                                                  PSP_DEVINFO_DATA deviceInfo) = 0;
    virtual HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO set,
                                                  PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                  DWORD reserved, REGSAM access) = 0;
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;

    // RegQueryValueExA and RegCloseKey on a key that
    // SetupDiOpenDeviceInterfaceRegKey gave (the "FriendlyName" read).
    virtual LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                  LPBYTE data, LPDWORD dataSize) = 0;
    virtual LONG RegCloseKey(HKEY key) = 0;

protected:
    ~IKsPlatform() = default;
};

// The implementation linked into this module.
IKsPlatform& KsPlatform();
