#pragma once

#include "com/Unknown.h"

// Creates the objects of one row of the class table. Not a CBaseObject: a
// live factory does not keep the server loaded.
class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const ClassEntry* pEntry) : m_pEntry(pEntry), m_cRef(0) {}
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                             void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
    const ClassEntry* m_pEntry;
    LONG m_cRef;
};
