// Self-registration as a COM server and an ASIO driver. (Filled in with the
// registration work.)
#include <windows.h>

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return E_NOTIMPL;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return E_NOTIMPL;
}
