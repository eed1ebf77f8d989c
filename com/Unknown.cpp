/*
 * Keeps a COM object's own reference count and answers for its inner face, apart from any outer
 * object. A new object starts at a count of zero, so its creator must take a reference, for
 * instance through InnerQueryInterface, before anything releases it. The InnerRelease that brings
 * the count back to zero deletes the object.
 */
#include "com/Unknown.h"

volatile LONG g_objectCount = 0;
LONG g_lockCount = 0;

CUnknown::CUnknown(const wchar_t* /*name*/, IUnknown* pOuter, HRESULT* /*phr*/)
    : m_pOuter(pOuter ? pOuter
                      : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))),
      m_cRef(0)
{
}

HRESULT STDMETHODCALLTYPE CUnknown::InnerQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<INonDelegatingUnknown*>(this);
        InnerAddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::InnerAddRef()
{
    LONG count = InterlockedIncrement(&m_cRef);
    return count < 1 ? 1 : static_cast<ULONG>(count);
}

ULONG STDMETHODCALLTYPE CUnknown::InnerRelease()
{
    LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        // Guards against a second destruction when the destructor itself
        // takes and drops a reference.
        m_cRef = 1;
        delete this;
        return 0;
    }
    return count < 1 ? 1 : static_cast<ULONG>(count);
}

// pUnk must not be null: it is stored and then called without a test.
HRESULT CUnknown::ReturnInterface(IUnknown* pUnk, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}
