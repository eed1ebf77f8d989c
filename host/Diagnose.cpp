#include "host/Diagnose.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "device/HardwareMatch.h"
#include "host/DriverInfo.h"
#include "host/StreamSession.h"
#include "ks/TraceFile.h"
#include "resources/Product.h"

namespace khost {

namespace {

// Where the driver keeps the user's options and its log, and how its lines
// read, come from the headers beside the code that writes them.
const char* const kLogValue = kDiagnosticLogValue;

// The "Diagnostic Log" setting as it was, put back at the end of the scope.
class LogSetting {
public:
    LogSetting()
    {
        DWORD size = sizeof(m_value), type = 0;
        m_present = RegGetValueA(HKEY_CURRENT_USER, kSettingsKey, kLogValue, RRF_RT_ANY, &type,
                                 &m_value, &size) == ERROR_SUCCESS &&
                    type == REG_DWORD;
    }
    ~LogSetting()
    {
        if (m_present)
            Write(m_value);
        else
            Remove();
    }
    LogSetting(const LogSetting&) = delete;
    LogSetting& operator=(const LogSetting&) = delete;

    bool Write(DWORD value) const
    {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            return false;
        const bool ok = RegSetValueExA(key, kLogValue, 0, REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&value),
                                       sizeof(value)) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
    std::string Before() const
    {
        return m_present ? std::to_string(m_value) : std::string("not set");
    }

private:
    void Remove() const
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueA(key, kLogValue);
            RegCloseKey(key);
        }
    }

    bool m_present = false;
    DWORD m_value = 0;
};

std::string LogFolder()
{
    char base[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base)))
        return std::string();
    return std::string(base) + "\\" + kLogFolder + "\\";
}

std::string ReadFileText(const std::string& path)
{
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[16384];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

// What the current log file held before the session: its size and its
// first line, to tell afterwards whether it was rotated meanwhile.
struct LogMark {
    size_t size = 0;
    std::string head;
};

LogMark Mark(const std::string& path)
{
    LogMark mark;
    const std::string text = ReadFileText(path);
    mark.size = text.size();
    mark.head = text.substr(0, text.find('\n') + 1);
    return mark;
}

bool StartsWith(const std::string& text, const std::string& head)
{
    return !head.empty() && text.compare(0, head.size(), head) == 0;
}

// What the log gained since the mark, over a rotation if there was one.
std::string Since(const LogMark& mark, const std::string& current, const std::string& old)
{
    if (mark.size == 0)
        return old + current;
    if (StartsWith(current, mark.head) && current.size() >= mark.size)
        return current.substr(mark.size);
    if (StartsWith(old, mark.head) && old.size() >= mark.size)
        return old.substr(mark.size) + current;
    return old + current;
}

// The lines this process wrote ("... [pid:thread] source: text").
std::vector<std::string> OwnLines(const std::string& text)
{
    std::vector<std::string> lines;
    const std::string tag =
        kTraceIdsOpen + std::to_string(GetCurrentProcessId()) + kTraceIdsSeparator;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find(tag) != std::string::npos)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

} // namespace

const char* DiagnoseUsageText()
{
    return "Support:\n"
           "  diagnose [DRIVER]    a report to paste into a support request: the driver's\n"
           "                       diagnostic log is switched on for one init and a 2 s run\n"
           "                       (then set back as it was); prints what the driver answers,\n"
           "                       the run, the audio devices as the driver saw them and the\n"
           "                       driver's log lines of the session. Takes --dll, --clsid\n"
           "                       and --buffer.\n";
}

int RunDiagnose(const HostOptions& options, const CreateDriverFn& create, FILE* out)
{
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    std::fprintf(out, KELVANE_PRODUCT_NAME " diagnostic report, %04u-%02u-%02u %02u:%02u:%02u\n\n",
                 now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);

    const std::string folder = LogFolder();
    const std::string logPath = folder + kLogFileName;
    const std::string oldPath = folder + kLogOldFileName;
    const LogMark mark = Mark(logPath);

    int code = kExitOk;
    LogSetting setting;
    std::fprintf(out, "Diagnostic log     was %s; on for this session (%s)\n",
                 setting.Before().c_str(),
                 setting.Write(1) ? (std::string("HKEY_CURRENT_USER\\") + kSettingsKey).c_str()
                                  : "the setting could not be written");
    {
        DriverInstance driver;
        std::string label, error;
        if (!create(options, driver, label, error)) {
            std::fprintf(out, "Driver             not created: %s\n", error.c_str());
            return kExitNoDriver;
        }
        std::fprintf(out, "Driver             %s\n\nWhat the driver answers\n", label.c_str());
        std::string message;
        const bool ok = InitDriver(driver.get(), message);
        PrintDriverInfo(driver.get(), ok, message, out);
        if (ok) {
            HostOptions run = options;
            run.command = Command::Run;
            run.seconds = kDiagnoseSeconds;
            run.recordPath.clear();
            run.panel = false;
            std::fprintf(out, "\nA %.0f-second run\n", kDiagnoseSeconds);
            code = RunSession(driver.get(), run, out);
        } else {
            code = kExitInitFailed;
        }
        // Released here: the driver writes its last lines and closes the log.
    }

    const std::vector<std::string> lines =
        OwnLines(Since(mark, ReadFileText(logPath), ReadFileText(oldPath)));

    std::fprintf(out, "\nAudio devices as the driver saw them\n");
    size_t devices = 0;
    for (const std::string& line : lines) {
        const size_t tag = line.find(kAudioDeviceTag);
        if (tag != std::string::npos) {
            std::fprintf(out, "  %s\n", line.c_str() + tag + sizeof(kAudioDeviceTag) - 1);
            ++devices;
        }
    }
    if (devices == 0)
        std::fprintf(out, "  (none: the driver found no audio filters, or wrote no log)\n");

    std::fprintf(out, "\nDriver log of this session (%s, %u lines)\n", logPath.c_str(),
                 static_cast<unsigned>(lines.size()));
    for (const std::string& line : lines)
        std::fprintf(out, "  %s\n", line.c_str());
    if (lines.empty())
        std::fprintf(out, "  (none: this driver wrote no diagnostic log)\n");
    return code;
}

} // namespace khost
