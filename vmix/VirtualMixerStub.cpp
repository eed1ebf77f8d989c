// Placeholder virtual mixer: a kernel-streaming stack with no devices.
#include "ks/KsPlatform.h"

namespace {

// Answers every device lookup with a failure in the form that API uses, so a search finds nothing
// and no filter or pin is ever opened. It holds no state, and only CloseHandle reaches the system.
class CNoDevices final : public IKsPlatform {
public:
    HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                         LPOVERLAPPED) override
    {
        // Not ERROR_IO_PENDING, so an overlapped caller has no completion to wait for; the byte
        // count and OVERLAPPED stay untouched.
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The :: picks the system function; without it the method would call itself.
    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
    HMODULE LoadKsUser() override { return nullptr; }
    FARPROC GetKsUserProc(HMODULE, LPCSTR) override { return nullptr; }
    HDEVINFO SetupDiGetClassDevsA(const GUID*, PCSTR, HWND, DWORD) override
    {
        return INVALID_HANDLE_VALUE;
    }
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                     PSP_DEVICE_INTERFACE_DATA) override
    {
        // The normal end of an enumeration: a loop from index 0 stops with zero interfaces.
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, const GUID*,
                                        PSP_DEVICE_INTERFACE_DATA) override
    {
        return FALSE;
    }
    BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, PDWORD,
                                          PSP_DEVINFO_DATA) override
    {
        return FALSE;
    }
    HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, DWORD,
                                          REGSAM) override
    {
        // This API reports failure as INVALID_HANDLE_VALUE, not null.
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) override { return TRUE; }
    LONG RegQueryValueExA(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) override
    {
        // Registry functions return their error code directly, not through SetLastError.
        return ERROR_FILE_NOT_FOUND;
    }
    LONG RegCloseKey(HKEY) override { return ERROR_SUCCESS; }
};

} // namespace

IKsPlatform& KsPlatform()
{
    // Built on the first call, and one instance serves all callers.
    static CNoDevices platform;
    return platform;
}
