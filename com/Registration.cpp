// Self-registration as a COM server and an ASIO driver.
#include "com/Registration.h"

#include "com/Unknown.h"
#include "resources/Product.h"

#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The driver's row of the class table, as it is registered.
RegistrationInfo DriverRegistration()
{
    return RegistrationInfo{ g_classTable[0].clsid, kModuleName, kDriverTitle, kProductName,
                             "Apartment" };
}

const char* const kMessageCaption = kDriverTitle;
constexpr size_t kMessageSize = 128;

// Name of the child that CollectKeys reads; its callers copy it before they
// descend, so one buffer serves the whole walk (registration is not
// reentrant).
char g_szKeyName[kRegistryNameSize];

// "%s\%s" and "%s\%s\%s" into a path buffer; false when it does not fit.
bool JoinPath(char (&path)[kRegistryNameSize], const char* a, const char* b,
              const char* c = nullptr)
{
    int length = c ? snprintf(path, sizeof(path), "%s\\%s\\%s", a, b, c)
                   : snprintf(path, sizeof(path), "%s\\%s", a, b);
    return length > 0 && static_cast<size_t>(length) < sizeof(path);
}

bool KeyExists(HKEY root, const char* path)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

char* CopyName(const char* name)
{
    size_t size = strlen(name) + 1;
    char* copy = new (std::nothrow) char[size];
    if (copy)
        memcpy(copy, name, size);
    return copy;
}

// Sets a REG_SZ value of an open key; the data size counts the terminating
// zero, as the registry expects of text values.
bool SetString(HKEY hKey, const char* valueName, const char* text)
{
    return RegSetValueExA(hKey, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(strlen(text) + 1)) == ERROR_SUCCESS;
}

// The registered server path of an existing CLSID key, lower-cased; empty
// when the key or the value cannot be read or is longer than the buffer.
void ReadServerPath(const char* clsidPath, char (&path)[kRegistryNameSize + 1])
{
    memset(path, 0, sizeof(path));
    char serverKey[kRegistryNameSize];
    if (!JoinPath(serverKey, clsidPath, "InprocServer32"))
        return;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, serverKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return;
    DWORD type = 0;
    DWORD size = kRegistryNameSize;
    LONG result = RegQueryValueExA(hKey, nullptr, nullptr, &type,
                                   reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(hKey);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        memset(path, 0, sizeof(path));
        return;
    }
    // Entries written without their terminating zero end at the data size.
    path[size < kRegistryNameSize ? size : kRegistryNameSize] = '\0';
    CharLowerA(path);
}

// The first step of both routines: the module's lower-cased full path and
// the CLSID text. Answers 0 or -101 ... -104.
int GetModuleAndClsid(const RegistrationInfo& info, char (&modulePath)[kRegistryNameSize],
                      char (&clsidText)[kClsidTextSize])
{
    HMODULE hModule = GetModuleHandleA(info.moduleName);
    if (!hModule)
        return kRegistrationNoModule;

    memset(modulePath, 0, sizeof(modulePath));
    DWORD length = GetModuleFileNameA(hModule, modulePath, kRegistryNameSize);
    // A path that filled the whole buffer was cut short: registering it
    // would point COM at a file that does not exist.
    if (length == 0 || length >= kRegistryNameSize)
        return kRegistrationNoPath;
    CharLowerA(modulePath);

    LPOLESTR wideText = nullptr;
    if (FAILED(StringFromCLSID(*info.clsid, &wideText)) || !wideText)
        return kRegistrationNoClsidText;
    memset(clsidText, 0, sizeof(clsidText));
    int converted = WideCharToMultiByte(CP_ACP, 0, wideText, -1, clsidText, kClsidTextSize,
                                        nullptr, nullptr);
    CoTaskMemFree(wideText);
    if (converted == 0)
        return kRegistrationNoAnsiClsid;
    return kRegistrationOk;
}

} // namespace

int CreateSubkey(HKEY root, const char* parentPath, const char* name)
{
    char path[kRegistryNameSize];
    if (!parentPath || !name || !JoinPath(path, parentPath, name))
        return -1;
    if (KeyExists(root, path))
        return 0;

    HKEY hParent = nullptr;
    if (RegOpenKeyExA(root, parentPath, 0, KEY_CREATE_SUB_KEY, &hParent) != ERROR_SUCCESS)
        return -1;
    HKEY hKey = nullptr;
    LONG result = RegCreateKeyA(hParent, name, &hKey);
    if (result == ERROR_SUCCESS)
        RegCloseKey(hKey);
    RegCloseKey(hParent);
    return result == ERROR_SUCCESS ? 0 : -1;
}

int SetStringValue(HKEY root, const char* keyPath, const char* valueName, const char* text)
{
    if (!keyPath || !text)
        return -1;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(root, keyPath, 0, KEY_SET_VALUE, &hKey) != ERROR_SUCCESS)
        return -1;
    bool stored = SetString(hKey, valueName, text);
    RegCloseKey(hKey);
    return stored ? 0 : -1;
}

KeyListEntry* CollectKeys(HKEY hParent, HKEY hKey, DWORD index, const char* name,
                          KeyListEntry* pLast)
{
    if (!hKey && RegOpenKeyExA(hParent, name, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS)
        return pLast;

    // Children first, in enumeration order; the key itself comes after them.
    // Nothing is deleted while the walk runs, so the indexes stay valid.
    for (;; ++index) {
        if (RegEnumKeyA(hKey, index, g_szKeyName, kRegistryNameSize) != ERROR_SUCCESS)
            break;
        char* childName = CopyName(g_szKeyName);
        if (!childName)
            break; // the key keeps a child, so its deletion fails and is reported
        pLast = CollectKeys(hKey, nullptr, 0, childName, pLast);
        delete[] childName;
    }

    KeyListEntry* pEntry = new (std::nothrow) KeyListEntry{ hParent, hKey, CopyName(name), nullptr };
    if (!pEntry || !pEntry->pszName) {
        delete pEntry;
        RegCloseKey(hKey);
        return pLast;
    }
    pLast->pNext = pEntry;
    return pEntry;
}

int DeleteKeyTree(HKEY root, const char* parentPath, const char* name)
{
    if (!parentPath || !name)
        return -1;
    HKEY hParent = nullptr;
    if (RegOpenKeyExA(root, parentPath, 0, KEY_ALL_ACCESS, &hParent) != ERROR_SUCCESS)
        return -1;

    KeyListEntry head = { nullptr, nullptr, nullptr, nullptr };
    KeyListEntry* pLast = CollectKeys(hParent, nullptr, 0, name, &head);
    int result = pLast == &head ? -1 : 0;

    // Each entry's parent is either a later entry, still open, or hParent.
    KeyListEntry* pEntry = head.pNext;
    while (pEntry) {
        RegCloseKey(pEntry->hKey);
        if (RegDeleteKeyA(pEntry->hParent, pEntry->pszName) != ERROR_SUCCESS)
            result = -1;
        KeyListEntry* pNext = pEntry->pNext;
        delete[] pEntry->pszName;
        delete pEntry;
        pEntry = pNext;
    }
    RegCloseKey(hParent);
    return result;
}

int RegisterAsioDriver(const RegistrationInfo& info)
{
    char modulePath[kRegistryNameSize];
    char clsidText[kClsidTextSize];
    int code = GetModuleAndClsid(info, modulePath, clsidText);
    if (code != kRegistrationOk)
        return code;

    char clsidPath[kRegistryNameSize];
    char serverPath[kRegistryNameSize];
    char asioPath[kRegistryNameSize];
    if (!JoinPath(clsidPath, "CLSID", clsidText) ||
        !JoinPath(serverPath, "CLSID", clsidText, "InprocServer32") ||
        !JoinPath(asioPath, kAsioDriversKey, info.asioKeyName))
        return kRegistrationWriteFailed;

    // Every needed step is tried; one that fails makes the whole answer a
    // failure, so that no host is told of a driver it cannot find.
    bool failed = false;

    // COM entries. A registration of this very file (compared without
    // letter case, as Windows compares paths) is left as it is.
    bool comCurrent = false;
    if (KeyExists(HKEY_CLASSES_ROOT, clsidPath)) {
        char registered[kRegistryNameSize + 1];
        ReadServerPath(clsidPath, registered);
        comCurrent = strcmp(registered, modulePath) == 0;
        if (!comCurrent && DeleteKeyTree(HKEY_CLASSES_ROOT, "CLSID", clsidText) != 0)
            failed = true;
    }
    if (!comCurrent) {
        failed |= CreateSubkey(HKEY_CLASSES_ROOT, "CLSID", clsidText) != 0;
        failed |= SetStringValue(HKEY_CLASSES_ROOT, clsidPath, nullptr, info.description) != 0;
        failed |= CreateSubkey(HKEY_CLASSES_ROOT, clsidPath, "InprocServer32") != 0;
        failed |= SetStringValue(HKEY_CLASSES_ROOT, serverPath, nullptr, modulePath) != 0;
        failed |= SetStringValue(HKEY_CLASSES_ROOT, serverPath, "ThreadingModel",
                                 info.threadingModel) != 0;
    }

    // ASIO entries: always written afresh, other drivers' keys untouched.
    if (!KeyExists(HKEY_LOCAL_MACHINE, kAsioDriversKey)) {
        failed |= CreateSubkey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO") != 0;
    } else if (KeyExists(HKEY_LOCAL_MACHINE, asioPath)) {
        failed |= DeleteKeyTree(HKEY_LOCAL_MACHINE, kAsioDriversKey, info.asioKeyName) != 0;
    }
    failed |= CreateSubkey(HKEY_LOCAL_MACHINE, kAsioDriversKey, info.asioKeyName) != 0;
    failed |= SetStringValue(HKEY_LOCAL_MACHINE, asioPath, "CLSID", clsidText) != 0;
    failed |= SetStringValue(HKEY_LOCAL_MACHINE, asioPath, "Description", info.description) != 0;

    return failed ? kRegistrationWriteFailed : kRegistrationOk;
}

int UnregisterAsioDriver(const RegistrationInfo& info)
{
    char modulePath[kRegistryNameSize];
    char clsidText[kClsidTextSize];
    int code = GetModuleAndClsid(info, modulePath, clsidText);
    if (code != kRegistrationOk)
        return code;

    char clsidPath[kRegistryNameSize];
    char asioPath[kRegistryNameSize];
    if (!JoinPath(clsidPath, "CLSID", clsidText) ||
        !JoinPath(asioPath, kAsioDriversKey, info.asioKeyName))
        return kRegistrationWriteFailed;

    // Entries that are already gone are what unregistration wants.
    bool failed = false;
    if (KeyExists(HKEY_CLASSES_ROOT, clsidPath))
        failed |= DeleteKeyTree(HKEY_CLASSES_ROOT, "CLSID", clsidText) != 0;
    if (KeyExists(HKEY_LOCAL_MACHINE, kAsioDriversKey) && KeyExists(HKEY_LOCAL_MACHINE, asioPath))
        failed |= DeleteKeyTree(HKEY_LOCAL_MACHINE, kAsioDriversKey, info.asioKeyName) != 0;

    return failed ? kRegistrationWriteFailed : kRegistrationOk;
}

namespace {

HRESULT ReportRegistration(int code, const char* format)
{
    if (code == kRegistrationOk)
        return S_OK;
    char message[kMessageSize];
    memset(message, 0, sizeof(message));
    snprintf(message, sizeof(message), format, code);
    MessageBoxA(nullptr, message, kMessageCaption, MB_OK);
    return static_cast<HRESULT>(-1);
}

} // namespace

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return ReportRegistration(RegisterAsioDriver(DriverRegistration()),
                              KELVANE_PRODUCT_NAME " Register Server failed (%d)");
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return ReportRegistration(UnregisterAsioDriver(DriverRegistration()),
                              KELVANE_PRODUCT_NAME " Unregister Server failed (%d)");
}
