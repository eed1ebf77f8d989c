// Filter enumeration over the device-setup interface, through the
// kernel-streaming seam.
#include "device/KsEnumFilters.h"

#include "device/KsAudFilter.h"
#include "ks/KsPlatform.h"
#include "ks/KsTrace.h"

#include <cstring>
#include <new>

namespace {

// Bytes including the terminator, so a name of up to 259 characters fits.
constexpr DWORD kFriendlyNameSize = 260;
// Room for a device path of 520 characters and its terminator behind the
// fixed part of the record.
constexpr DWORD kDetailDataSize = 525;
// The structure's size as the setup interface checks it, not the size of the buffer. DevicePath
// starts at offset 4 and runs on past this size, so the 525 bytes above hold 4 + 520 + 1.
constexpr DWORD kDetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
// cbSize of the record: 5 on 32-bit Windows (byte-packed), 8 on 64-bit.
static_assert(kDetailFixedSize == (sizeof(void*) == 8 ? 8 : 5),
              "layout of SP_DEVICE_INTERFACE_DETAIL_DATA_A");

// The device-interface set of one search, destroyed when the search ends.
class DeviceInfoSet {
public:
    // Takes the handle over as it is, valid or not; the caller tests IsValid afterwards.
    explicit DeviceInfoSet(HDEVINFO set) : m_set(set) {}
    ~DeviceInfoSet()
    {
        if (IsValid())
            KsPlatform().SetupDiDestroyDeviceInfoList(m_set);
    }
    // Not copyable, because two owners would destroy the same set twice.
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    bool IsValid() const { return CKsIrpTarget::IsValidHandle(m_set); }
    HDEVINFO get() const { return m_set; }

private:
    HDEVINFO m_set;
};

// The interface's "FriendlyName", or an empty text when it has none or it
// does not fit.
void ReadFriendlyName(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* pInterface,
                      char (&szName)[kFriendlyNameSize])
{
    // Cleared first, so the early return below already leaves an empty name.
    memset(szName, 0, sizeof(szName));
    IKsPlatform& platform = KsPlatform();
    HKEY hKey = platform.SetupDiOpenDeviceInterfaceRegKey(set, pInterface, 0, KEY_READ);
    // The setup call reports failure with INVALID_HANDLE_VALUE rather than null, so testing for
    // null alone would let a failed open through.
    if (hKey == static_cast<HKEY>(INVALID_HANDLE_VALUE) || !hKey)
        return;
    DWORD type = 0;
    // In: the room in bytes. A longer value fails with ERROR_MORE_DATA and ends as an empty name
    // instead of a cut one.
    DWORD cbName = sizeof(szName);
    LONG status = platform.RegQueryValueExA(hKey, "FriendlyName", nullptr, &type,
                                            reinterpret_cast<BYTE*>(szName), &cbName);
    // Closed before the status is looked at, so success and failure both release the key.
    platform.RegCloseKey(hKey);
    if (status != ERROR_SUCCESS)
        memset(szName, 0, sizeof(szName));
    // A value stored without its terminator still ends inside the buffer.
    szName[kFriendlyNameSize - 1] = '\0';
}

// Every alias category must hold an enabled alias of the interface.
bool HasEnabledAliases(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* pInterface,
                       const GUID* aguidAliases, ULONG nAliases)
{
    // With no alias categories the loop does not run and the interface passes.
    for (ULONG i = 0; i < nAliases; ++i) {
        SP_DEVICE_INTERFACE_DATA alias = {};
        // Must be set before the call, which rejects a record whose cbSize it does not recognise.
        alias.cbSize = sizeof(alias);
        if (!KsPlatform().SetupDiGetDeviceInterfaceAlias(set, pInterface, &aguidAliases[i],
                                                         &alias)) {
            KsTrace(kTraceNotable, "Failed to get requested DeviceInterfaceAlias");
            return false;
        }
        // An alias can exist and still be unusable. Flags of 1 (SPINT_ACTIVE) passes; 0 fails, and
        // so does any value with SPINT_REMOVED in it.
        if (alias.Flags == 0 || (alias.Flags & SPINT_REMOVED)) {
            KsTrace(kTraceNotable, "DeviceInterfaceAlias disabled.");
            return false;
        }
    }
    return true;
}

// Picks the class for the requested type; eUnknown and unlisted values both get a plain CKsFilter.
// Null means only that memory ran out. A constructor that fails still gives an object and reports
// through phr, so the caller has to check both and delete the object itself.
CKsFilter* NewFilter(ULONG nFilterType, LPCSTR pszPath, HRESULT* phr)
{
    CKsFilter* pFilter = nullptr;
    switch (nFilterType) {
    case eUnknown:
        pFilter = new (std::nothrow) CKsFilter(pszPath, phr);
        KsTrace(kTraceProgress, "new CKsFilter(eUnknown)");
        break;
    case eRender:
        pFilter = new (std::nothrow) CKsAudRenFilter(pszPath, phr);
        KsTrace(kTraceProgress, "new CKsAudRenFilter()");
        break;
    case eCapture:
        pFilter = new (std::nothrow) CKsAudCapFilter(pszPath, phr);
        KsTrace(kTraceProgress, "new CKsAudCapFilter()");
        break;
    default:
        pFilter = new (std::nothrow) CKsFilter(pszPath, phr);
        KsTrace(kTraceProgress, "new CKsFilter()");
        break;
    }
    return pFilter;
}

} // namespace

CKsEnumFilters::CKsEnumFilters(HRESULT* phr) : m_listFilters()
{
    KsTraceEnter("CKsEnumFilters::CKsEnumFilters()");
    *phr = S_OK;
    KsTraceLeave("CKsEnumFilters::CKsEnumFilters", S_OK);
}

CKsEnumFilters::~CKsEnumFilters()
{
    KsTraceEnter("CKsEnumFilters::~CKsEnumFilters()");
    DestroyLists();
    KsTraceLeave("CKsEnumFilters::~CKsEnumFilters", S_OK);
}

// The list owns its filters, so each one still in it is deleted here. Pointers a caller kept from
// an earlier search are invalid afterwards, except for filters taken out with RemoveFilter.
HRESULT CKsEnumFilters::DestroyLists()
{
    KsTraceEnter("CKsEnumFilters::DestroyLists()");
    while (m_listFilters.GetFirst())
        delete m_listFilters.RemoveFirst();
    KsTraceLeave("CKsEnumFilters::DestroyLists", S_OK);
    return S_OK;
}

// The first category selects the interfaces and the others must exist as enabled aliases: with
// three categories, each interface is checked for two aliases. A filter that cannot be created or
// opened is skipped and the search goes on. The earlier results are dropped first, even if the
// arguments then turn out to be unusable. Success means that at least one filter is in the list.
HRESULT CKsEnumFilters::EnumFilters(ULONG nFilterType, const GUID* aguidCategories,
                                    ULONG nCategories, BOOL fEnumPins, BOOL fEnumNodes,
                                    BOOL fInstantiate)
{
    KsTraceEnter("CKsEnumFilters::EnumFilters()");
    HRESULT hr = DestroyLists();
    IKsPlatform& platform = KsPlatform();

    if (aguidCategories && nCategories > 0 && !IsEqualGUID(aguidCategories[0], GUID_NULL)) {
        DeviceInfoSet set(platform.SetupDiGetClassDevsA(&aguidCategories[0], nullptr, nullptr,
                                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        if (!set.IsValid()) {
            KsTrace(kTraceNotFound, "No devices found");
            hr = E_FAIL;
        } else {
            for (DWORD nIndex = 0;; ++nIndex) {
                SP_DEVICE_INTERFACE_DATA interfaceData = {};
                interfaceData.cbSize = sizeof(interfaceData);
                // The index runs until the call fails, which is how the end of the set shows; the
                // total is not known beforehand.
                if (!platform.SetupDiEnumDeviceInterfaces(set.get(), nullptr, &aguidCategories[0],
                                                          nIndex, &interfaceData))
                    break;

                char szFriendlyName[kFriendlyNameSize];
                ReadFriendlyName(set.get(), &interfaceData, szFriendlyName);

                BYTE* pDetailBytes = new (std::nothrow) BYTE[kDetailDataSize];
                if (!pDetailBytes) {
                    KsTrace(kTraceNotFound, "Failed to allocate SP_DEVICE_INTERFACE_DETAIL_DATA structure");
                    hr = E_OUTOFMEMORY;
                    // Ends the whole search with E_OUTOFMEMORY, but filters found so far stay in
                    // the list. Nothing of this round is left to free.
                    break;
                }
                memset(pDetailBytes, 0, kDetailDataSize);
                auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(pDetailBytes);
                // The fixed size goes here and the real buffer size goes into the call as its own
                // argument. Putting 525 here would make the call fail.
                pDetail->cbSize = kDetailFixedSize;
                SP_DEVINFO_DATA devInfo = {};
                devInfo.cbSize = sizeof(devInfo);
                BOOL havePath = platform.SetupDiGetDeviceInterfaceDetailA(
                    set.get(), &interfaceData, pDetail, kDetailDataSize, nullptr, &devInfo);
                // The path ends inside the buffer whatever was written.
                pDetailBytes[kDetailDataSize - 1] = '\0';
                LPCSTR pszPath = pDetail->DevicePath;

                // The path is used only if the call succeeded. nCategories is at least 1 here, so
                // the subtraction cannot wrap; with a single category it passes a count of 0 and
                // the pointer is not read.
                if (havePath &&
                    HasEnabledAliases(set.get(), &interfaceData, aguidCategories + 1,
                                      nCategories - 1)) {
                    KsTrace(kTraceProgress, "Found Device: %s", pszPath);
                    HRESULT hrFilter = S_OK;
                    CKsFilter* pFilter = NewFilter(nFilterType, pszPath, &hrFilter);
                    if (!pFilter) {
                        KsTrace(kTraceError, "Failed to create filter for %s", pszPath);
                    } else {
                        // Bounded by the destination, so a longer name is cut and the terminator
                        // written below still fits.
                        size_t cbName = strnlen(szFriendlyName,
                                                sizeof(pFilter->m_szFriendlyName) - 1);
                        memcpy(pFilter->m_szFriendlyName, szFriendlyName, cbName);
                        pFilter->m_szFriendlyName[cbName] = '\0';
                        KsTrace(kTraceProgress, "Filter Friendly Name = %s", pFilter->m_szFriendlyName);
                        // Nodes and pins are read from an open filter, so asking for either one
                        // opens it even when fInstantiate is FALSE. With all three flags off, the
                        // filter is listed without being opened.
                        if (SUCCEEDED(hrFilter) && (fEnumPins || fEnumNodes || fInstantiate)) {
                            hrFilter = pFilter->Instantiate();
                            if (SUCCEEDED(hrFilter) && fEnumNodes)
                                hrFilter = pFilter->EnumerateNodes();
                            if (SUCCEEDED(hrFilter) && fEnumPins)
                                hrFilter = pFilter->EnumeratePins();
                        }
                        if (FAILED(hrFilter)) {
                            // Not yet in the list, so nothing else would free it. hrFilter belongs
                            // to this one device and does not reach hr.
                            delete pFilter;
                            KsTrace(kTraceError, "Failed to create filter for %s", pszPath);
                        } else if (!m_listFilters.AppendItem(pFilter)) {
                            delete pFilter;
                            KsTrace(kTraceError, "Failed to create filter for %s", pszPath);
                        }
                    }
                }
                delete[] pDetailBytes;
            }
        }
    }

    // An earlier error keeps its own code; only a search that went through and found nothing
    // becomes E_FAIL. That also covers a missing or GUID_NULL first category, which skips the
    // search altogether.
    if (SUCCEEDED(hr) && m_listFilters.GetCount() == 0)
        hr = E_FAIL;
    KsTraceLeave("CKsEnumFilters::EnumFilters", hr);
    return hr;
}

// Takes the filter out of the list without deleting it, so DestroyLists no longer reaches it and
// the caller has to delete it. E_FAIL means it was not in the list.
HRESULT CKsEnumFilters::RemoveFilter(CKsFilter* pFilter)
{
    for (auto* pEntry = m_listFilters.GetFirst(); pEntry; pEntry = pEntry->next) {
        if (pEntry->item == pFilter) {
            m_listFilters.RemoveEntry(pEntry);
            // Leaves at once, because pEntry must not be followed after its removal.
            return S_OK;
        }
    }
    return E_FAIL;
}
