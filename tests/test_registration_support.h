// Registry and window helpers for the tests of registration and of the
// user's options: reading values back, keeping the prefix's registry as the
// test found it, running regsvr32, and catching the driver's message boxes.
//
// The test programs have the bitness of the driver they test, as the hosts
// that load it do: every registry access names that build's view (the
// 32-bit or the 64-bit one), which is where such a host looks on a 64-bit
// system.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kelvane_test {

constexpr REGSAM kView = sizeof(void*) == 8 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;

// One value as stored: name, type and raw data.
struct StoredValue {
    std::string name;
    DWORD type;
    std::vector<BYTE> data;
    bool operator==(const StoredValue&) const = default;
};

inline void PrintTo(const StoredValue& value, std::ostream* os)
{
    *os << "\"" << value.name << "\" type " << value.type << " [";
    for (size_t i = 0; i < value.data.size(); ++i)
        *os << (i ? " " : "") << static_cast<int>(value.data[i]);
    *os << "]";
}

// A key with everything below it. Two trees are equal when they hold the
// same values and subkeys, in whatever order the registry lists them.
struct KeyTree {
    std::string name;
    std::vector<StoredValue> values;
    std::vector<KeyTree> children;

    KeyTree Sorted() const
    {
        KeyTree sorted{ name, values, {} };
        std::sort(sorted.values.begin(), sorted.values.end(),
                  [](const StoredValue& a, const StoredValue& b) { return a.name < b.name; });
        for (const KeyTree& child : children)
            sorted.children.push_back(child.Sorted());
        std::sort(sorted.children.begin(), sorted.children.end(),
                  [](const KeyTree& a, const KeyTree& b) { return a.name < b.name; });
        return sorted;
    }
    bool operator==(const KeyTree& other) const
    {
        KeyTree a = Sorted(), b = other.Sorted();
        return a.name == b.name && a.values == b.values && a.children == b.children;
    }
};

inline void PrintTo(const KeyTree& tree, std::ostream* os)
{
    *os << "{ " << tree.name << ":";
    for (const StoredValue& value : tree.values) {
        *os << " ";
        PrintTo(value, os);
    }
    for (const KeyTree& child : tree.children) {
        *os << " ";
        PrintTo(child, os);
    }
    *os << " }";
}

// The tree of an open key, under the given name.
inline std::optional<KeyTree> ReadOpenTree(HKEY hKey, const std::string& name)
{
    KeyTree tree{ name, {}, {} };
    DWORD maxName = 0, maxValueName = 0, maxData = 0;
    if (RegQueryInfoKeyA(hKey, nullptr, nullptr, nullptr, nullptr, &maxName, nullptr, nullptr,
                         &maxValueName, &maxData, nullptr, nullptr) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<char> valueName(maxValueName + 2);
    std::vector<BYTE> data(maxData + 2);
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = static_cast<DWORD>(valueName.size());
        DWORD dataSize = static_cast<DWORD>(data.size());
        DWORD type = 0;
        if (RegEnumValueA(hKey, i, valueName.data(), &nameSize, nullptr, &type, data.data(),
                          &dataSize) != ERROR_SUCCESS)
            break;
        tree.values.push_back({ std::string(valueName.data(), nameSize), type,
                                std::vector<BYTE>(data.begin(), data.begin() + dataSize) });
    }
    std::vector<char> childName(maxName + 2);
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = static_cast<DWORD>(childName.size());
        if (RegEnumKeyExA(hKey, i, childName.data(), &nameSize, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS)
            break;
        std::string child(childName.data(), nameSize);
        HKEY hChild = nullptr;
        if (RegOpenKeyExA(hKey, child.c_str(), 0, KEY_READ | kView, &hChild) != ERROR_SUCCESS)
            return std::nullopt;
        std::optional<KeyTree> subtree = ReadOpenTree(hChild, child);
        RegCloseKey(hChild);
        if (!subtree)
            return std::nullopt;
        tree.children.push_back(*subtree);
    }
    return tree;
}

// The tree at root\path, or nothing when the key does not exist.
inline std::optional<KeyTree> ReadTree(HKEY root, const std::string& path)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | kView, &hKey) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<KeyTree> tree = ReadOpenTree(hKey, path.substr(path.find_last_of('\\') + 1));
    RegCloseKey(hKey);
    return tree;
}

inline bool KeyExists(HKEY root, const std::string& path)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | kView, &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

inline void DeleteTree(HKEY root, const std::string& path)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS | kView, &hKey) != ERROR_SUCCESS)
        return;
    RegDeleteTreeA(hKey, nullptr);
    RegCloseKey(hKey);
    RegDeleteKeyExA(root, path.c_str(), kView, 0);
}

inline HKEY CreateKey(HKEY root, const std::string& path)
{
    HKEY hKey = nullptr;
    if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS | kView, nullptr, &hKey, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return hKey;
}

inline bool SetValue(HKEY root, const std::string& path, const char* name, DWORD type,
                     const void* data, DWORD size)
{
    HKEY hKey = CreateKey(root, path);
    if (!hKey)
        return false;
    LONG result = RegSetValueExA(hKey, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(hKey);
    return result == ERROR_SUCCESS;
}

inline bool SetString(HKEY root, const std::string& path, const char* name,
                      const std::string& text)
{
    return SetValue(root, path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

inline bool SetDword(HKEY root, const std::string& path, const char* name, DWORD value)
{
    return SetValue(root, path, name, REG_DWORD, &value, sizeof(value));
}

inline void WriteTree(HKEY root, const std::string& path, const KeyTree& tree)
{
    HKEY hKey = CreateKey(root, path);
    if (!hKey)
        return;
    for (const StoredValue& value : tree.values)
        RegSetValueExA(hKey, value.name.empty() ? nullptr : value.name.c_str(), 0, value.type,
                       value.data.data(), static_cast<DWORD>(value.data.size()));
    RegCloseKey(hKey);
    for (const KeyTree& child : tree.children)
        WriteTree(root, path + "\\" + child.name, child);
}

// A value as stored, or nothing when it cannot be read.
inline std::optional<StoredValue> ReadValue(HKEY root, const std::string& path, const char* name)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | kView, &hKey) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<StoredValue> value;
    if (RegQueryValueExA(hKey, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<BYTE> data(size);
        if (RegQueryValueExA(hKey, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS)
            value = StoredValue{ name ? name : "", type, data };
    }
    RegCloseKey(hKey);
    return value;
}

// The text of a REG_SZ value (without the terminating zero), or nothing.
inline std::optional<std::string> ReadString(HKEY root, const std::string& path, const char* name)
{
    std::optional<StoredValue> value = ReadValue(root, path, name);
    if (!value || value->type != REG_SZ)
        return std::nullopt;
    std::string text(value->data.begin(), value->data.end());
    return text.substr(0, text.find('\0'));
}

// The number of a 4-byte REG_DWORD value, or nothing.
inline std::optional<DWORD> ReadDword(HKEY root, const std::string& path, const char* name)
{
    std::optional<StoredValue> value = ReadValue(root, path, name);
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(DWORD))
        return std::nullopt;
    DWORD number = 0;
    memcpy(&number, value->data.data(), sizeof(number));
    return number;
}

// Keeps a key tree as it was when the guard was made: on destruction the
// key is put back, or removed when it did not exist.
class KeyGuard {
public:
    KeyGuard(HKEY root, std::string path)
        : m_root(root), m_path(std::move(path)), m_saved(ReadTree(m_root, m_path))
    {
    }
    ~KeyGuard()
    {
        DeleteTree(m_root, m_path);
        if (m_saved)
            WriteTree(m_root, m_path, *m_saved);
    }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;

private:
    HKEY m_root;
    std::string m_path;
    std::optional<KeyTree> m_saved;
};

// A key that everyone may read but nobody may open for all access or
// delete, as for a user without the rights to change it. Unlocked and
// removed on destruction.
class LockedKey {
public:
    LockedKey(HKEY root, std::string path) : m_root(root), m_path(std::move(path))
    {
        HKEY hKey = CreateKey(m_root, m_path);
        m_locked = hKey && SetDacl(hKey, "D:P(A;;KRWD;;;WD)");
        if (hKey)
            RegCloseKey(hKey);
    }
    ~LockedKey()
    {
        HKEY hKey = nullptr;
        if (RegOpenKeyExA(m_root, m_path.c_str(), 0, WRITE_DAC | kView, &hKey) == ERROR_SUCCESS) {
            SetDacl(hKey, "D:(A;;KA;;;WD)");
            RegCloseKey(hKey);
        }
        DeleteTree(m_root, m_path);
    }
    LockedKey(const LockedKey&) = delete;
    LockedKey& operator=(const LockedKey&) = delete;
    bool locked() const { return m_locked; }

private:
    static bool SetDacl(HKEY hKey, const char* sddl)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1,
                                                                  &descriptor, nullptr))
            return false;
        bool set = RegSetKeySecurity(hKey, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
        LocalFree(descriptor);
        return set;
    }

    HKEY m_root;
    std::string m_path;
    bool m_locked = false;
};

// Runs work() on a thread of its own while this thread watches for top-level
// windows with the given caption (in any process), reads each one's text and
// dismisses it with OK. Answers what work() answered and the texts seen.
struct WatchedRun {
    long result = 0;
    bool finished = false;
    std::vector<std::string> boxes;
};

// The first static control with text: a message box's message.
inline BOOL CALLBACK FindMessageText(HWND hChild, LPARAM param)
{
    char className[32] = {};
    char childText[256] = {};
    GetClassNameA(hChild, className, sizeof(className));
    if (lstrcmpiA(className, "Static") == 0 &&
        GetWindowTextA(hChild, childText, sizeof(childText)) > 0) {
        *reinterpret_cast<std::string*>(param) = childText;
        return FALSE;
    }
    return TRUE;
}

inline std::string MessageBoxText(HWND hBox)
{
    std::string text;
    EnumChildWindows(hBox, FindMessageText, reinterpret_cast<LPARAM>(&text));
    return text;
}

inline WatchedRun RunWatchingBoxes(const char* caption, const std::function<long()>& work,
                                   DWORD timeoutMs = 120000)
{
    WatchedRun run;
    std::atomic<bool> done(false);
    std::thread worker([&] {
        run.result = work();
        done = true;
    });
    DWORD start = GetTickCount();
    while (!done && GetTickCount() - start < timeoutMs) {
        HWND hBox = FindWindowA("#32770", caption);
        if (!hBox) {
            Sleep(20);
            continue;
        }
        // The text may be set a moment after the window appears.
        std::string text;
        for (int i = 0; i < 250 && text.empty(); ++i, Sleep(20))
            text = MessageBoxText(hBox);
        run.boxes.push_back(text);
        PostMessageA(hBox, WM_COMMAND, IDOK, 0);
        for (int i = 0; i < 500 && IsWindow(hBox); ++i)
            Sleep(20);
    }
    if (!done) {
        // The work is stuck (a box that would not close, a program that
        // would not end): nothing can be trusted after this, so the program
        // ends here with a failure.
        fprintf(stderr, "RunWatchingBoxes: no end after %lu ms\n",
                static_cast<unsigned long>(timeoutMs));
        fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    worker.join();
    run.finished = true;
    return run;
}

// Runs a program of the prefix to its end; answers its exit code, or -1
// when it could not be started or did not end in time.
inline long RunProgram(const std::string& commandLine, DWORD timeoutMs = 120000)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    DWORD exitCode = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &exitCode);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<long>(exitCode);
}

} // namespace kelvane_test
