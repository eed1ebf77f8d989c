// The virtual mixer's device-setup side: SetupAPI's device-interface
// enumeration with aliases, interface details, and the interface key's
// "FriendlyName".
#include "vmix/MixerImpl.h"

#include <cstring>

namespace vmix {

// Compares without regard to case, folding A to Z alone, so the result does not depend on the
// locale and other bytes must match exactly. `b` must not be null.
bool SameText(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    // Both texts must end together; otherwise "Friendly" would match "FriendlyName" as a prefix.
    return i == a.size() && b[i] == 0;
}

namespace {

// Writes the flags only on a match, and passing null for them is allowed.
bool Registered(const DeviceInterface& iface, const GUID& category, DWORD* flags)
{
    for (const Registration& r : iface.registrations) {
        if (IsEqualGUID(r.category, category)) {
            if (flags) *flags = r.flags;
            return true;
        }
    }
    return false;
}

// The interface index travels in SP_DEVICE_INTERFACE_DATA.Reserved, offset
// by one so that a zeroed record names no interface.
ULONG_PTR EncodeInterface(int index) { return static_cast<ULONG_PTR>(index) + 1; }

} // namespace

// ---------------------------------------------------------------- SetupAPI

HDEVINFO CVirtualMixer::SetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD flags)
try {
    CLock lock(m_cs);
    // Only interface enumeration for a given class is modelled, so a null class or a missing flag
    // is refused.
    if (!classGuid || !(flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DevInfoSet set;
    set.handle = NewHandle();
    set.category = *classGuid;
    // While unplugged the caller still gets a valid handle, to an empty set, and learns of the
    // absence from the enumeration. The set stores indices found now; a later change of
    // registrations does not add to it.
    if (!m_unplugged) {
        for (size_t i = 0; i < m_topology.interfaces.size(); ++i)
            if (Registered(m_topology.interfaces[i], *classGuid, nullptr))
                set.interfaces.push_back(static_cast<int>(i));
    }
    m_sets.push_back(set);
    // Raised after the push, so if that throws the counter still matches the list.
    ++m_counters.openDevInfoSets;
    return set.handle;
} catch (...) {
    // An allocation failure must not leave as a C++ exception from a call with a Win32 contract,
    // so it becomes an error code.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

// Finds the index-th interface of the set that is registered under the asked class. The record it
// fills carries the encoded interface index, which the alias, detail and registry calls decode
// through InterfaceOf.
BOOL CVirtualMixer::SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA,
                                                const GUID* interfaceClass, DWORD index,
                                                PSP_DEVICE_INTERFACE_DATA data)
{
    CLock lock(m_cs);
    DevInfoSet* set = FindSet(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!interfaceClass || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller has to fill in cbSize before the call, as SetupAPI requires.
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    DWORD seen = 0;
    for (int i : set->interfaces) {
        // The topology may have become smaller since the set was made, so stale indices are passed
        // over.
        if (i >= static_cast<int>(m_topology.interfaces.size())) continue;
        DWORD flags = 0;
        if (!Registered(m_topology.interfaces[i], *interfaceClass, &flags)) continue;
        // Only matches are counted. If interfaces 0 and 2 of three are registered, index 0 gives
        // interface 0 and index 1 gives interface 2.
        if (seen++ != index) continue;
        data->InterfaceClassGuid = *interfaceClass;
        data->Flags = flags;
        data->Reserved = EncodeInterface(i);
        return TRUE;
    }
    // The normal end of an enumeration: callers raise the index until they see this error.
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

// Turns a record back into its interface by the index alone; the set is not consulted. `index` is
// written only on success. The result points into m_topology, so it is to be used while m_cs is
// held.
const DeviceInterface* CVirtualMixer::InterfaceOf(const DevInfoSet&,
                                                  const SP_DEVICE_INTERFACE_DATA* data, int* index)
{
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0)
        return nullptr;
    // Undoes the offset of EncodeInterface: Reserved 1 is interface 0. Being unsigned, an
    // oversized value fails the next check.
    const ULONG_PTR i = data->Reserved - 1;
    if (i >= m_topology.interfaces.size()) return nullptr;
    if (index) *index = static_cast<int>(i);
    return &m_topology.interfaces[i];
}

// Gives the same interface under another category. The alias gets the same index as the source
// record, so both lead to the same device path and registry key.
BOOL CVirtualMixer::SetupDiGetDeviceInterfaceAlias(HDEVINFO handle,
                                                   PSP_DEVICE_INTERFACE_DATA data,
                                                   const GUID* aliasClass,
                                                   PSP_DEVICE_INTERFACE_DATA alias)
{
    CLock lock(m_cs);
    DevInfoSet* set = FindSet(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int index = 0;
    const DeviceInterface* iface = InterfaceOf(*set, data, &index);
    if (!iface || !aliasClass || !alias) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (alias->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    DWORD flags = 0;
    // Being in the set is not enough; the interface must be registered under the alias class too.
    if (!Registered(*iface, *aliasClass, &flags)) {
        SetLastError(ERROR_NO_SUCH_INTERFACE_DEVICE);
        return FALSE;
    }
    alias->InterfaceClassGuid = *aliasClass;
    alias->Flags = flags;
    alias->Reserved = EncodeInterface(index);
    return TRUE;
}

BOOL CVirtualMixer::SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle,
                                                     PSP_DEVICE_INTERFACE_DATA data,
                                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                     DWORD detailSize, PDWORD requiredSize,
                                                     PSP_DEVINFO_DATA deviceInfo)
{
    CLock lock(m_cs);
    DevInfoSet* set = FindSet(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int index = 0;
    const DeviceInterface* iface = InterfaceOf(*set, data, &index);
    if (!iface) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Counted from the offset of DevicePath, not the structure's size, which may include padding.
    // With the path at offset 4, 30 characters need 4 + 30 + 1 = 35 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                            iface->devicePath.size() + 1);
    // Written before the buffer is looked at, so a call that fails for lack of space still tells
    // the caller what to allocate.
    if (requiredSize) *requiredSize = needed;
    // No buffer and size 0 is the usual first call asking for the size; no buffer with a non-zero
    // size is a contradiction.
    if (!detail) {
        SetLastError(detailSize ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize is the size of the fixed structure, not of the whole buffer, which comes in
    // detailSize.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Optional. It is checked before the path is copied, so a bad record fails with the detail
    // buffer untouched.
    if (deviceInfo) {
        if (deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        deviceInfo->ClassGuid = KSCATEGORY_AUDIO;
        deviceInfo->DevInst = static_cast<DWORD>(index + 1);
        deviceInfo->Reserved = EncodeInterface(index);
    }
    std::memcpy(detail->DevicePath, iface->devicePath.c_str(), iface->devicePath.size() + 1);
    return TRUE;
}

HKEY CVirtualMixer::SetupDiOpenDeviceInterfaceRegKey(HDEVINFO handle,
                                                     PSP_DEVICE_INTERFACE_DATA data, DWORD,
                                                     REGSAM)
try {
    CLock lock(m_cs);
    DevInfoSet* set = FindSet(handle);
    int index = 0;
    // A missing set short-circuits, so InterfaceOf never dereferences null. The test then tells a
    // bad handle from a bad record.
    if (!set || !InterfaceOf(*set, data, &index)) {
        SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    // The key keeps the index, not a pointer, so a changed topology cannot leave it dangling;
    // RegQueryValueExA checks the index again. It is independent of the set and outlives its
    // destruction.
    RegKey key = {static_cast<HKEY>(NewHandle()), index};
    m_keys.push_back(key);
    ++m_counters.openRegKeys;
    return key.handle;
} catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return static_cast<HKEY>(INVALID_HANDLE_VALUE);
}

// Handles that are not the mixer's go to the real API, so callers can use one function for both
// kinds.
BOOL CVirtualMixer::SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    {
        CLock lock(m_cs);
        for (size_t i = 0; i < m_sets.size(); ++i) {
            if (m_sets[i].handle == handle) {
                m_sets.erase(m_sets.begin() + static_cast<std::ptrdiff_t>(i));
                --m_counters.openDevInfoSets;
                return TRUE;
            }
        }
        // A mixer handle that is no longer listed, as on a second destroy, stops here and does not
        // reach the real API.
        if (IsMixerHandle(handle)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    // Called after the inner block has released the lock. The leading :: is needed, or the member
    // would call itself.
    return ::SetupDiDestroyDeviceInfoList(handle);
}

// Answers "FriendlyName" for the mixer's keys and forwards foreign keys. As usual for registry
// calls, the error is the return value and SetLastError is not used.
LONG CVirtualMixer::RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                     LPBYTE data, LPDWORD dataSize)
{
    {
        CLock lock(m_cs);
        for (const RegKey& k : m_keys) {
            if (k.handle != key) continue;
            if (k.interfaceIndex >= static_cast<int>(m_topology.interfaces.size()))
                return ERROR_FILE_NOT_FOUND;
            const DeviceInterface& iface = m_topology.interfaces[k.interfaceIndex];
            if (!name || !SameText("FriendlyName", name) || !iface.hasFriendlyName)
                return ERROR_FILE_NOT_FOUND;
            // Includes the terminating zero, which the copy below takes from c_str().
            const DWORD needed = static_cast<DWORD>(iface.friendlyName.size() + 1);
            if (type) *type = REG_SZ;
            // Without a size there is nothing to check a buffer against, so data is refused, while
            // a query for the type or mere existence succeeds.
            if (!dataSize) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
            if (!data) {
                *dataSize = needed;
                return ERROR_SUCCESS;
            }
            // A 10-character name needs 11 bytes: a 10-byte buffer gets ERROR_MORE_DATA and the
            // size 11, with no partial copy.
            if (*dataSize < needed) {
                *dataSize = needed;
                return ERROR_MORE_DATA;
            }
            std::memcpy(data, iface.friendlyName.c_str(), needed);
            *dataSize = needed;
            return ERROR_SUCCESS;
        }
        if (IsMixerHandle(key)) return ERROR_INVALID_HANDLE;
    }
    return ::RegQueryValueExA(key, name, reserved, type, data, dataSize);
}

// Works like SetupDiDestroyDeviceInfoList: a listed key is removed, a stale mixer handle is an
// error, and any other key is closed by the real API outside the lock.
LONG CVirtualMixer::RegCloseKey(HKEY key)
{
    {
        CLock lock(m_cs);
        for (size_t i = 0; i < m_keys.size(); ++i) {
            if (m_keys[i].handle == key) {
                m_keys.erase(m_keys.begin() + static_cast<std::ptrdiff_t>(i));
                // Lowered only when an entry is removed, so a second close cannot upset the count
                // of open keys.
                --m_counters.openRegKeys;
                return ERROR_SUCCESS;
            }
        }
        if (IsMixerHandle(key)) return ERROR_INVALID_HANDLE;
    }
    return ::RegCloseKey(key);
}

} // namespace vmix
