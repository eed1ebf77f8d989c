/*
 * Locates the built DLLs from the running program's own path, loads them and creates a driver
 * directly through a module's exported DllGetClassObject, so no COM registration is needed. A
 * failed load shows up later, as a null from Module::proc. A Module must outlive the drivers
 * created from it, since their code lives in the DLL.
 */
#include "tests/TestSupport.h"

namespace kelvane_test {

const CLSID kDriverClsid = { 0x82d03492, 0x9644, 0x4559,
                             { 0x9c, 0x3c, 0x30, 0xd8, 0x90, 0x30, 0x22, 0x94 } };

std::string BuildDir()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path);
    // <build>\tests\program.exe -> <build>\ .
    for (int i = 0; i < 2; ++i) {
        // With no separator left the path becomes empty, and the result is a lone backslash.
        size_t slash = p.find_last_of("\\/");
        p = slash == std::string::npos ? std::string() : p.substr(0, slash);
    }
    return p + "\\";
}

std::string ShippedDllPath()
{
    return BuildDir() + "ship\\Kelvane-Pro-ASIO.dll";
}

std::string VirtualDllPath()
{
    return BuildDir() + "vmix\\Kelvane-Pro-ASIO.dll";
}

std::string PeerBuildDir()
{
    std::string path = KELVANE_PEER_BUILD;
    if (path.empty())
        return path;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    if (path.back() != '\\')
        path += '\\';
    return path[0] == '\\' ? "Z:" + path : path;
}

Module::Module(const std::string& path) : m_module(LoadLibraryA(path.c_str())) {}

Module::~Module()
{
    if (m_module)
        FreeLibrary(m_module);
}

FARPROC Module::proc(const char* name) const
{
    return m_module ? GetProcAddress(m_module, name) : nullptr;
}

IASIO* CreateDriver(const Module& module, HRESULT* phr)
{
    typedef HRESULT(STDAPICALLTYPE * GetClassObjectFn)(REFCLSID, REFIID, void**);
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(module.proc("DllGetClassObject")));
    // Remains E_FAIL when the module did not load or lacks the export.
    HRESULT hr = E_FAIL;
    IASIO* driver = nullptr;
    if (getClassObject) {
        IClassFactory* factory = nullptr;
        hr = getClassObject(kDriverClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (SUCCEEDED(hr)) {
            hr = factory->CreateInstance(nullptr, kDriverClsid, reinterpret_cast<void**>(&driver));
            factory->Release();
        }
    }
    if (phr)
        *phr = hr;
    return SUCCEEDED(hr) ? driver : nullptr;
}

} // namespace kelvane_test
