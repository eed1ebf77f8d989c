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
#include "resources/Product.h"

namespace khost {

// The driver's class ID (kKelvaneClsid, the default for a directly loaded
// DLL) and its key under SOFTWARE\ASIO (kDriverTitle): resources/Product.h.
inline constexpr const char* kKelvaneAsioKey = kDriverTitle;

struct DriverEntry {
    std::string keyName;      // subkey of HKLM\SOFTWARE\ASIO
    std::string description;  // its "Description", may be empty
    std::string clsidText;    // its "CLSID" as written
    bool clsidValid = false;
    CLSID clsid = {};
    std::string dllPath;      // InprocServer32 of the class, empty if none
};

// The registry views of a 64-bit Windows: 32-bit hosts find drivers in the
// 32-bit view, 64-bit hosts in the 64-bit one; each view has its own
// HKLM\SOFTWARE\ASIO and its own CLSID entries. 32-bit Windows has one view.
enum class RegistryView { Bits32 = 32, Bits64 = 64 };

// The view this program reads by default: the one of its own bitness.
RegistryView OwnView();
// True when the system has the other view too (64-bit Windows).
bool SystemHasBothViews();
const char* ViewName(RegistryView view);  // "32-bit", "64-bit"

// The installed drivers of a view (by default this program's own) in
// registry order. False with a reason when the ASIO key cannot be read at
// all (no key means an empty list, true).
bool ListInstalledDrivers(std::vector<DriverEntry>& drivers, std::string& error);
bool ListInstalledDrivers(std::vector<DriverEntry>& drivers, std::string& error,
                          RegistryView view);

// The machine a DLL is built for, read from its PE header
// (IMAGE_FILE_MACHINE_I386, _AMD64, ...); 0 with a reason when the file
// cannot be read or is not a PE image.
WORD ReadDllMachine(const std::string& path, std::string& error);
// The bitness of a machine: 32, 64, or 0 when unknown; and its name.
int MachineBits(WORD machine);
std::string MachineName(WORD machine);

// Picks a driver by name: the key name or description, case-insensitive,
// exactly or as a unique prefix. An empty name picks the Kelvane Pro driver
// if installed, else the only installed driver.
const DriverEntry* FindDriver(const std::vector<DriverEntry>& drivers, const std::string& name,
                              std::string& error);
// The same among the drivers installed in this program's view: a copy of
// the entry, or false with the reason.
bool FindRegisteredDriver(const std::string& name, DriverEntry& entry, std::string& error);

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
