// The shipped side of the kernel-streaming seam: each call goes straight to
// the system.
#include "ks/KsPlatform.h"

namespace {

// A method that bears the name of its Win32 function must call it with a leading `::`; without it
// the name would find the member itself and recurse without end. The class has no fields, so
// threads that share the one object share no state through it.
class CKsPlatformWin32 final : public IKsPlatform {
public:
    HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) override
    {
        return ::CreateFileA(path, access, shareMode, security, disposition, flagsAndAttributes,
                             templateFile);
    }

    BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) override
    {
        // Nothing runs after the system call, so GetLastError still holds ERROR_IO_PENDING for the
        // caller of an overlapped request. The OVERLAPPED and the buffers must then stay valid
        // until the request completes.
        return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    }

    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }

    // Each successful call adds a reference to the module; null means that the load failed.
    HMODULE LoadKsUser() override { return ::LoadLibraryA("ksuser.dll"); }

    FARPROC GetKsUserProc(HMODULE module, LPCSTR name) override
    {
        return ::GetProcAddress(module, name);
    }

    HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                  DWORD flags) override
    {
        return ::SetupDiGetClassDevsA(classGuid, enumerator, parent, flags);
    }

    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                     const GUID* interfaceClass, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA interfaceData) override
    {
        // A walk over the set starts at index 0 and ends when this fails with ERROR_NO_MORE_ITEMS.
        return ::SetupDiEnumDeviceInterfaces(set, deviceInfo, interfaceClass, index,
                                             interfaceData);
    }

    BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                        const GUID* aliasClass,
                                        PSP_DEVICE_INTERFACE_DATA aliasData) override
    {
        return ::SetupDiGetDeviceInterfaceAlias(set, interfaceData, aliasClass, aliasData);
    }

    BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA deviceInfo) override
    {
        return ::SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, detailSize,
                                                  requiredSize, deviceInfo);
    }

    HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          DWORD reserved, REGSAM access) override
    {
        // Failure is INVALID_HANDLE_VALUE here, not null, so a null test on the key would miss it.
        return ::SetupDiOpenDeviceInterfaceRegKey(set, interfaceData, reserved, access);
    }

    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override
    {
        return ::SetupDiDestroyDeviceInfoList(set);
    }

    LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                          LPDWORD dataSize) override
    {
        // The error code is the return value itself, so callers test it against ERROR_SUCCESS and
        // not through GetLastError.
        return ::RegQueryValueExA(key, name, reserved, type, data, dataSize);
    }

    LONG RegCloseKey(HKEY key) override { return ::RegCloseKey(key); }
};

} // namespace

IKsPlatform& KsPlatform()
{
    // Built on the first call, so code that runs during static initialisation may use it too,
    // whatever the order of the files.
    static CKsPlatformWin32 platform;
    return platform;
}
