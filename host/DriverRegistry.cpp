#include "host/DriverRegistry.h"

#include <cstdio>
#include <cstring>

namespace khost {

namespace {

constexpr const char* kAsioKey = kAsioDriversKey;

// Closes a registry key at the end of the scope.
class RegKey {
public:
    RegKey() = default;
    ~RegKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    // view: 0 for this program's own view, or KEY_WOW64_32KEY/_64KEY.
    LONG Open(HKEY root, const std::string& path, REGSAM view = 0)
    {
        // Open an object once: a second call would overwrite m_key without closing the first key.
        // The status is returned as it is, so the caller can tell a missing key from a failure.
        return RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &m_key);
    }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A REG_SZ value, at most 1023 bytes; the registry's text may lack its
// terminating zero, so the length read decides.
bool ReadString(HKEY key, const char* name, std::string& value)
{
    char buffer[1024];
    DWORD type = 0;
    DWORD size = sizeof(buffer);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size > sizeof(buffer))
        return false;
    // The size read counts a stored terminator. "abc" with its zero comes as 4 bytes and the loop
    // drops the last; without the zero it comes as 3 and nothing is dropped. Several trailing
    // zeros go too.
    value.assign(buffer, size);
    while (!value.empty() && value.back() == '\0')
        value.pop_back();
    return true;
}

std::string Lower(std::string s)
{
    // Changes A to Z and leaves other bytes alone, so the result does not depend on the locale:
    // 'Q' - 'A' + 'a' is 'q'.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

} // namespace

bool ParseClsid(const std::string& text, CLSID& clsid)
{
    // The form "{8-4-4-4-12}" has 32 digits, 4 hyphens and 2 braces, 38 in all. Checking the
    // length first also guarantees that the text fits the array below with its zero.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    wchar_t wide[39];
    // Widened through unsigned char, so a byte above 127 does not become a negative value. Such a
    // character is then refused by CLSIDFromString.
    for (size_t i = 0; i < text.size(); ++i)
        wide[i] = static_cast<unsigned char>(text[i]);
    wide[38] = 0;
    return SUCCEEDED(CLSIDFromString(wide, &clsid));
}

std::string ClsidText(const CLSID& clsid)
{
    // Holds the 38 characters and the zero. The result has the form that ParseClsid accepts and
    // that names the keys under CLSID in the registry.
    char text[40];
    std::snprintf(text, sizeof(text),
                  "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", clsid.Data1,
                  clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1], clsid.Data4[2],
                  clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6],
                  clsid.Data4[7]);
    return text;
}

std::string HresultText(HRESULT hr)
{
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
    std::string text = code;
    char* message = nullptr;
    // With ALLOCATE_BUFFER Windows allocates the text and stores its address through the fifth
    // argument, hence the cast, and LocalFree must release it. IGNORE_INSERTS leaves placeholders
    // such as %1 alone, as no arguments are given for them.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(hr), 0,
                                  reinterpret_cast<char*>(&message), 0, nullptr);
    if (length && message) {
        std::string m(message, length);
        // System messages end in a full stop and a line break, which would break up the
        // parentheses. 0x80070005 becomes "0x80070005 (Access is denied)". When no message is
        // found, the number alone is returned.
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ' ||
                              m.back() == '.'))
            m.pop_back();
        if (!m.empty())
            text += " (" + m + ")";
    }
    if (message)
        LocalFree(message);
    return text;
}

RegistryView OwnView()
{
    // The size of a pointer in this build tells which registry view the program sees by default.
    return sizeof(void*) == 8 ? RegistryView::Bits64 : RegistryView::Bits32;
}

bool SystemHasBothViews()
{
    // A 64-bit program implies a 64-bit Windows, which has both views; a 32-bit one has to ask.
    if (sizeof(void*) == 8)
        return true;
    // A 32-bit program on 64-bit Windows runs under WOW64.
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

const char* ViewName(RegistryView view)
{
    return view == RegistryView::Bits64 ? "64-bit" : "32-bit";
}

bool ListInstalledDrivers(std::vector<DriverEntry>& drivers, std::string& error)
{
    // Lists the view whose drivers this process could load itself.
    return ListInstalledDrivers(drivers, error, OwnView());
}

bool ListInstalledDrivers(std::vector<DriverEntry>& drivers, std::string& error,
                          RegistryView view)
{
    drivers.clear();
    // On 32-bit Windows there is only the one view, which takes no flag.
    const REGSAM flag = !SystemHasBothViews()          ? 0
                        : view == RegistryView::Bits64 ? KEY_WOW64_64KEY
                                                       : KEY_WOW64_32KEY;
    RegKey asio;
    LONG status = asio.Open(HKEY_LOCAL_MACHINE, kAsioKey, flag);
    // No ASIO key means that no driver was ever registered in this view: success with an empty
    // list, not an error.
    if (status == ERROR_FILE_NOT_FOUND)
        return true;
    if (status != ERROR_SUCCESS) {
        error = "cannot open HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO: " +
                HresultText(HRESULT_FROM_WIN32(status));
        return false;
    }
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameSize = sizeof(name);
        status = RegEnumKeyExA(asio.get(), index, name, &nameSize, nullptr, nullptr, nullptr,
                               nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            continue;
        DriverEntry entry;
        // On return nameSize is the length without the terminating zero.
        entry.keyName.assign(name, nameSize);
        RegKey driverKey;
        // The subkeys are opened with the same flag as the parent, so one view is used throughout.
        // An entry whose key or values cannot be read is still listed, with what could be read.
        if (driverKey.Open(asio.get(), entry.keyName, flag) == ERROR_SUCCESS) {
            ReadString(driverKey.get(), "Description", entry.description);
            if (ReadString(driverKey.get(), "CLSID", entry.clsidText))
                entry.clsidValid = ParseClsid(entry.clsidText, entry.clsid);
        }
        if (entry.clsidValid) {
            RegKey server;
            // Built from the parsed CLSID, not from the text in the entry, so the key name has the
            // standard spelling. The view matters here too: the 32-bit and 64-bit DLLs of one
            // CLSID are registered apart.
            if (server.Open(HKEY_CLASSES_ROOT,
                            "CLSID\\" + ClsidText(entry.clsid) + "\\InprocServer32", flag) ==
                ERROR_SUCCESS)
                ReadString(server.get(), nullptr, entry.dllPath);
        }
        drivers.push_back(entry);
    }
    return true;
}

// Reads the headers as plain file data and does not load the DLL, so it also works for one built
// for another machine type. Answers 0 with `error` set when the file cannot be read or has no PE
// header.
WORD ReadDllMachine(const std::string& path, std::string& error)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot read the DLL: " + HresultText(HRESULT_FROM_WIN32(GetLastError()));
        return 0;
    }
    // True when all of `size` was read; a short read at the end of the file counts as a failure,
    // so no half-filled header is looked at.
    auto readAt = [&](LONG offset, void* data, DWORD size) {
        DWORD read = 0;
        return SetFilePointer(file, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
               ReadFile(file, data, size, &read, nullptr) && read == size;
    };
    // The DOS header gives the offset of the PE signature, and the file header follows its 4
    // bytes. With e_lfanew 128 the signature is read at 128 and the header at 132. The checks run
    // left to right, so an offset is used after the header it came from has been accepted.
    IMAGE_DOS_HEADER dos = {};
    DWORD signature = 0;
    IMAGE_FILE_HEADER header = {};
    WORD machine = 0;
    // The file is whatever the registry names: every offset in it is checked
    // by the reads, which fail past its end.
    if (!readAt(0, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
        !readAt(dos.e_lfanew, &signature, sizeof(signature)) || signature != IMAGE_NT_SIGNATURE ||
        !readAt(dos.e_lfanew + static_cast<LONG>(sizeof(signature)), &header, sizeof(header)))
        error = "not a Windows DLL (no PE header)";
    else
        machine = header.Machine;
    // Reached on both outcomes; leave no return between the open and this line, or the handle
    // leaks.
    CloseHandle(file);
    return machine;
}

// 0 means a machine type not known here, including the 0 that ReadDllMachine answers on failure.
int MachineBits(WORD machine)
{
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386:
    case IMAGE_FILE_MACHINE_ARMNT: return 32;
    case IMAGE_FILE_MACHINE_AMD64:
    case IMAGE_FILE_MACHINE_ARM64: return 64;
    default: return 0;
    }
}

std::string MachineName(WORD machine)
{
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "x86";
    case IMAGE_FILE_MACHINE_AMD64: return "x86-64";
    case IMAGE_FILE_MACHINE_ARMNT: return "ARM";
    case IMAGE_FILE_MACHINE_ARM64: return "ARM64";
    default: {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%04X", machine);
        return std::string("machine ") + text;
    }
    }
}

// The pointer returned points into `drivers`, so it is good while that vector lives and is not
// changed. Null comes with a reason in `error`. Names are compared without regard to ASCII case.
const DriverEntry* FindDriver(const std::vector<DriverEntry>& drivers, const std::string& name,
                              std::string& error)
{
    if (drivers.empty()) {
        error = (name.empty() ? std::string("no ASIO driver is installed")
                              : "no installed ASIO driver is named '" + name + "'") +
                " (HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO has no entries)";
        return nullptr;
    }
    if (name.empty()) {
        // With no name given, this project's own driver wins, then a driver that is the sole one
        // installed. Otherwise the user has to choose.
        for (const DriverEntry& d : drivers)
            if (Lower(d.keyName) == Lower(kKelvaneAsioKey))
                return &d;
        if (drivers.size() == 1)
            return &drivers.front();
        error = "several ASIO drivers are installed; name one (see 'list')";
        return nullptr;
    }
    const std::string wanted = Lower(name);
    // Whole names are tried before beginnings. With "Foo" and "Foo 2" installed, "foo" takes the
    // first here; the prefix search below would call it ambiguous.
    for (const DriverEntry& d : drivers)
        if (Lower(d.keyName) == wanted || (!d.description.empty() && Lower(d.description) == wanted))
            return &d;
    const DriverEntry* found = nullptr;
    for (const DriverEntry& d : drivers) {
        // rfind with position 0 can match at the very start and nowhere else, which makes it a
        // prefix test. A second entry that matches ends the search, as a guess might start the
        // wrong driver.
        if (Lower(d.keyName).rfind(wanted, 0) == 0 || Lower(d.description).rfind(wanted, 0) == 0) {
            if (found) {
                error = "driver name '" + name + "' is ambiguous (see 'list')";
                return nullptr;
            }
            found = &d;
        }
    }
    if (!found)
        error = "no installed ASIO driver is named '" + name + "' (see 'list')";
    return found;
}

bool FindRegisteredDriver(const std::string& name, DriverEntry& entry, std::string& error)
{
    std::vector<DriverEntry> drivers;
    if (!ListInstalledDrivers(drivers, error))
        return false;
    const DriverEntry* found = FindDriver(drivers, name, error);
    if (!found)
        return false;
    entry = *found;
    return true;
}

DriverInstance::~DriverInstance()
{
    Reset();
}

void DriverInstance::Reset()
{
    // The driver goes first: Release runs code inside the DLL, which must still be loaded. Both
    // pointers are cleared, so Reset may be called again or on an empty instance.
    if (m_driver)
        m_driver->Release();
    m_driver = nullptr;
    if (m_module)
        FreeLibrary(m_module);
    m_module = nullptr;
}

bool DriverInstance::CreateRegistered(const CLSID& clsid, std::string& error)
{
    Reset();
    void* object = nullptr;
    // ASIO has no interface id of its own: a driver's CLSID serves as the id of its interface too,
    // so it is passed twice. COM must already be initialised on this thread. m_module stays null,
    // as COM keeps the DLL loaded itself.
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    if (FAILED(hr) || !object) {
        error = "CoCreateInstance of " + ClsidText(clsid) + " failed: " + HresultText(hr);
        return false;
    }
    m_driver = static_cast<IASIO*>(object);
    return true;
}

bool DriverInstance::CreateFromDll(const std::string& path, const CLSID& clsid,
                                   std::string& error)
{
    Reset();
    // The user names a file: a bare name must not be looked up along the
    // DLL search path (and pick up some other module of that name).
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    // When the path fits, the length excludes the terminating zero; when it does not, it is the
    // size needed. So a length of sizeof(full) or more means the buffer was too small.
    if (length == 0 || length >= sizeof(full)) {
        error = "cannot load " + path + ": not a usable file path";
        return false;
    }
    // The flag makes Windows look for the DLL's own dependencies in the DLL's folder first, not in
    // this program's. It needs the full path made above.
    m_module = LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m_module) {
        error = "cannot load " + std::string(full) + ": " +
                HresultText(HRESULT_FROM_WIN32(GetLastError()));
        return false;
    }
    typedef HRESULT(STDAPICALLTYPE * GetClassObjectFn)(REFCLSID, REFIID, void**);
    // Asks the DLL itself for its class factory, as COM would, so the driver need not be
    // registered.
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
    if (!getClassObject) {
        error = path + " exports no DllGetClassObject: it is not a COM server";
        // From here on, failures call Reset so that the module does not stay loaded without a
        // driver.
        Reset();
        return false;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
        error = "DllGetClassObject(" + ClsidText(clsid) + ") failed: " + HresultText(hr);
        Reset();
        return false;
    }
    void* object = nullptr;
    hr = factory->CreateInstance(nullptr, clsid, &object);
    // Given back before the result is checked, so that it is released on both paths and before
    // Reset can unload the DLL; the object made has its own reference.
    factory->Release();
    if (FAILED(hr) || !object) {
        error = "IClassFactory::CreateInstance failed: " + HresultText(hr);
        Reset();
        return false;
    }
    // The instance now owns both the driver and the module, and Reset gives them back in that
    // order.
    m_driver = static_cast<IASIO*>(object);
    return true;
}

} // namespace khost
