// Finding and creating ASIO drivers the way hosts do: the subkeys of
// HKEY_LOCAL_MACHINE\SOFTWARE\ASIO name the drivers and their CLSIDs, and
// CoCreateInstance with that CLSID as both class and interface ID gives the
// driver. A driver DLL can also be loaded directly, as COM itself would,
// before it is registered.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "driver/Asio.h"

namespace khost {

// The Kelvane Pro driver's class ID: the default for a directly loaded DLL.
extern const CLSID kKelvaneClsid;
// The registry name under which the Kelvane Pro driver registers itself.
extern const char* const kKelvaneAsioKey;

struct DriverEntry {
    std::string keyName;      // subkey of HKLM\SOFTWARE\ASIO
    std::string description;  // its "Description", may be empty
    std::string clsidText;    // its "CLSID" as written
    bool clsidValid = false;
    CLSID clsid = {};
    std::string dllPath;      // InprocServer32 of the class, empty if none
};

// The installed drivers in registry order. False with a reason when the
// ASIO key cannot be read at all (no key means an empty list, true).
bool ListInstalledDrivers(std::vector<DriverEntry>& drivers, std::string& error);

// Picks a driver by name: the key name or description, case-insensitive,
// exactly or as a unique prefix. An empty name picks the Kelvane Pro driver
// if installed, else the only installed driver.
const DriverEntry* FindDriver(const std::vector<DriverEntry>& drivers, const std::string& name,
                              std::string& error);

bool ParseClsid(const std::string& text, CLSID& clsid);
std::string ClsidText(const CLSID& clsid);
std::string HresultText(HRESULT hr);

// One created driver: releases it, then frees a directly loaded DLL.
class DriverInstance {
public:
    DriverInstance() = default;
    ~DriverInstance();
    DriverInstance(const DriverInstance&) = delete;
    DriverInstance& operator=(const DriverInstance&) = delete;

    // As hosts do: CoCreateInstance(clsid, in-process, IID = clsid).
    bool CreateRegistered(const CLSID& clsid, std::string& error);
    // As COM does for an in-process server: LoadLibrary, DllGetClassObject,
    // IClassFactory::CreateInstance with the CLSID as interface ID.
    bool CreateFromDll(const std::string& path, const CLSID& clsid, std::string& error);
    void Reset();

    IASIO* get() const { return m_driver; }
    IASIO* operator->() const { return m_driver; }

private:
    IASIO* m_driver = nullptr;
    HMODULE m_module = nullptr;
};

} // namespace khost
