// Helpers shared by the test programs: where the built modules are, and a
// host's way into the driver.
#pragma once

#include <windows.h>

#include <string>

#include "driver/Asio.h"

namespace kelvane_test {

// The build folder (the parent of the folder that holds the test program),
// as a Windows path with a trailing backslash.
std::string BuildDir();

// The shipped driver and the virtual-mixer build of it.
std::string ShippedDllPath();
std::string VirtualDllPath();

// This program's bitness (32 or 64), and the build folder of the other
// bitness as a Windows path with a trailing backslash (empty when the
// build was configured without one).
constexpr int kBits = sizeof(void*) == 8 ? 64 : 32;
constexpr int kPeerBits = 96 - kBits;
std::string PeerBuildDir();

// A module loaded with LoadLibraryA and freed at the end of the scope.
class Module {
public:
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    HMODULE get() const { return m_module; }
    FARPROC proc(const char* name) const;

private:
    HMODULE m_module;
};

// Creates the driver as COM does: DllGetClassObject for the class factory,
// then CreateInstance with the driver's CLSID as the interface ID.
// Returns null (with the failing HRESULT in *phr when given) on failure.
IASIO* CreateDriver(const Module& module, HRESULT* phr = nullptr);

// The driver's CLSID.
extern const CLSID kDriverClsid;

} // namespace kelvane_test
