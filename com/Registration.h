// The module's self-registration: the entries through which COM finds the
// server (HKEY_CLASSES_ROOT\CLSID) and through which ASIO hosts find the
// driver (HKEY_LOCAL_MACHINE\SOFTWARE\ASIO), and the registry routines that
// write and remove them.
#pragma once

#include <windows.h>

// The module instance handle, recorded by DllMain at process attach; the
// control panel loads its dialog and resources from it.
extern HMODULE g_hModule;

// What the two registration routines register or remove.
struct RegistrationInfo {
    const CLSID* clsid;
    const char* moduleName;     // the DLL's base name, as GetModuleHandleA looks it up
    const char* asioKeyName;    // subkey of SOFTWARE\ASIO
    const char* description;
    const char* threadingModel;
};

// Results of the registration routines.
enum : int {
    kRegistrationOk = 0,
    kRegistrationNoModule = -101,     // no loaded module of that name
    kRegistrationNoPath = -102,       // the module's full path could not be had
    kRegistrationNoClsidText = -103,  // StringFromCLSID failed
    kRegistrationNoAnsiClsid = -104,  // the CLSID text has no ANSI form
    kRegistrationWriteFailed = -105,  // the registry entries could not be written
};

// Buffer sizes of the registration: module path and key names, CLSID text.
constexpr DWORD kRegistryNameSize = 360;
constexpr int kClsidTextSize = 100;

int RegisterAsioDriver(const RegistrationInfo& info);
int UnregisterAsioDriver(const RegistrationInfo& info);

// Registry routines; each answers 0 or -1. Paths are relative to the root.
int CreateSubkey(HKEY root, const char* parentPath, const char* name);
int SetStringValue(HKEY root, const char* keyPath, const char* valueName, const char* text);
int DeleteKeyTree(HKEY root, const char* parentPath, const char* name);

// One key of a tree listed for deletion.
struct KeyListEntry {
    HKEY hParent;        // open key of the parent; the entry is deleted from it
    HKEY hKey;           // the entry's own open key, closed before the deletion
    char* pszName;       // owned copy of the entry's name
    KeyListEntry* pNext;
};

// Lists the tree of parent\name (with hKey already open, or null to open it)
// children-first after pLast, from child number index on; answers the new
// last entry (pLast itself when nothing could be listed).
KeyListEntry* CollectKeys(HKEY hParent, HKEY hKey, DWORD index, const char* name,
                          KeyListEntry* pLast);
