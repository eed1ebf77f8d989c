/*
 * Turns a COM request for a class into a live object. DllGetClassObject looks the CLSID up in
 * g_classTable and hands back a new factory bound to the matching row; CreateInstance then calls
 * that row's create function and queries the result for the wanted interface. Server locks are
 * counted in g_lockCount, which DllCanUnloadNow reads together with g_objectCount to decide
 * whether the module may be unloaded.
 */
#include "com/ClassFactory.h"

#include <new>

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef()
{
    return static_cast<ULONG>(++m_cRef);
}

ULONG STDMETHODCALLTYPE CClassFactory::Release()
{
    // The count is kept in a local because the member no longer exists after delete this.
    LONG count = --m_cRef;
    if (count == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                        void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // An aggregating outer object must ask for the inner IUnknown.
    if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown))
        return E_NOINTERFACE;

    HRESULT hr = S_OK;
    CUnknown* pObject = m_pEntry->create(pUnkOuter, &hr);
    if (!pObject)
        return E_OUTOFMEMORY;
    // No reference has been handed out yet, so an object that reports failure through hr is
    // deleted directly rather than released.
    if (FAILED(hr)) {
        delete pObject;
        return hr;
    }
    // The temporary reference makes the query's AddRef and the caller's
    // refusal symmetrical: an object nobody took is destroyed here.
    pObject->InnerAddRef();
    hr = pObject->InnerQueryInterface(riid, ppv);
    pObject->InnerRelease();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL fLock)
{
    if (fLock)
        ++g_lockCount;
    else
        --g_lockCount;
    return S_OK;
}

// Exported entry points of the in-process server.

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
        return E_NOINTERFACE;
    if (!ppv)
        return E_POINTER;

    for (int i = 0; i < g_classCount; ++i) {
        if (IsEqualCLSID(rclsid, *g_classTable[i].clsid)) {
            CClassFactory* pFactory = new (std::nothrow) CClassFactory(&g_classTable[i]);
            if (!pFactory)
                return E_OUTOFMEMORY;
            *ppv = static_cast<IClassFactory*>(pFactory);
            // The factory starts with a count of zero, so this makes it 1: the caller's reference,
            // whose Release destroys it.
            pFactory->AddRef();
            return S_OK;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return (g_lockCount > 0 || g_objectCount != 0) ? S_FALSE : S_OK;
}
