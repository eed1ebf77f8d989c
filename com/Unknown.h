// The small object framework of the COM server: the live-object count, the
// reference-counted base with aggregation, and the class table.
#pragma once

#include <windows.h>
#include <unknwn.h>

extern volatile LONG g_objectCount; // live CBaseObject instances (interlocked)
extern LONG g_lockCount;            // server locks taken through LockServer

// Counts itself in g_objectCount for as long as it lives; DllCanUnloadNow
// keeps the module loaded while any such object exists.
class CBaseObject {
public:
    CBaseObject() { InterlockedIncrement(&g_objectCount); }
    virtual ~CBaseObject() { InterlockedDecrement(&g_objectCount); }
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

// The inner, non-delegating face of an aggregatable object. Its first three
// slots have IUnknown's shape, so an aggregating outer object holds it as an
// IUnknown pointer.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // The name and the HRESULT are accepted for the class table's create
    // routine and not used.
    CUnknown(const wchar_t* name, IUnknown* pOuter, HRESULT* phr);
    ~CUnknown() override = default;

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE InnerAddRef() override;
    ULONG STDMETHODCALLTYPE InnerRelease() override;

    // Stores pUnk in *ppv and AddRefs it (through the interface, so an
    // aggregated object counts on its outer object).
    static HRESULT ReturnInterface(IUnknown* pUnk, void** ppv);

    IUnknown* GetOuter() const { return m_pOuter; }

protected:
    IUnknown* m_pOuter; // the controlling unknown: the outer object, or our own inner face
    volatile LONG m_cRef;
};

typedef CUnknown* (*CreateRoutine)(IUnknown* pUnkOuter, HRESULT* phr);
typedef void (*InitRoutine)(BOOL bLoading, const CLSID* clsid);

struct ClassEntry {
    const wchar_t* name;
    const CLSID* clsid;
    CreateRoutine create;
    InitRoutine init;
};

extern const ClassEntry g_classTable[];
extern const int g_classCount;
