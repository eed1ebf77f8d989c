#include "host/Diagnose.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "device/HardwareMatch.h"
#include "host/DriverInfo.h"
#include "host/DriverList.h"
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
    // Reads the value once; the destructor and Before() work from this copy, so a later Write does
    // not change what they see.
    LogSetting()
    {
        DWORD size = sizeof(m_value), type = 0;
        m_present = RegGetValueA(HKEY_CURRENT_USER, kSettingsKey, kLogValue, RRF_RT_ANY, &type,
                                 &m_value, &size) == ERROR_SUCCESS &&
                    type == REG_DWORD;
    }
    ~LogSetting()
    {
        // A value that was absent is deleted again, not written as 0, so the registry does not end
        // up with a setting the user never made.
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
    // On for the session: at least the user's level, which may ask for the
    // entry and result line of every call too.
    DWORD SessionValue() const { return m_present && m_value > 1 ? m_value : 1; }

private:
    void Remove() const
    {
        HKEY key = nullptr;
        // Opened, not created: with no key there is no value to delete.
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueA(key, kLogValue);
            RegCloseKey(key);
        }
    }

    bool m_present = false;
    DWORD m_value = 0;
};

// The path ends in a backslash, so a file name can be appended as it is. Empty when Windows does
// not give the folder.
std::string LogFolder()
{
    char base[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base)))
        return std::string();
    return std::string(base) + "\\" + kLogFolder + "\\";
}

// A file that is missing or cannot be opened reads as empty text, so callers treat it like an
// empty log.
std::string ReadFileText(const std::string& path)
{
    std::string text;
    // All three share modes are granted, so the open succeeds beside a process that has the log
    // open for writing, and the log can still be renamed or deleted while it is read here.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[16384];
    DWORD got = 0;
    // A successful read of 0 bytes is the end of the file.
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
    // For "ab\ncd" the newline is at 2, so the head is the 3 characters "ab\n". Without a newline,
    // npos + 1 wraps to 0 and the head is empty, which StartsWith never accepts as a match.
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
    // Nothing was there before, so all of the current file is new. The old file is added in case
    // the log was both begun and rotated during the session.
    if (mark.size == 0)
        return old + current;
    // Same first line and no shorter: the file was only appended to. With a mark of 500 bytes and
    // 800 now, the last 300 are new. The size test also keeps substr from throwing on a start
    // beyond the end.
    if (StartsWith(current, mark.head) && current.size() >= mark.size)
        return current.substr(mark.size);
    // The marked file has become the old one: its text past the mark comes first, then the whole
    // current file, which keeps the lines in order of time.
    if (StartsWith(old, mark.head) && old.size() >= mark.size)
        return old.substr(mark.size) + current;
    // The marked text is in neither file, so everything is handed on and OwnLines does the sorting
    // out by process id.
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

// A report file opened for writing as text (CRLF line ends, for every
// editor). With mustBeNew an existing file is left alone and the answer is
// null with ERROR_FILE_EXISTS in lastError.
FILE* OpenReportFile(const std::string& path, bool mustBeNew, DWORD& lastError)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              mustBeNew ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        lastError = GetLastError();
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_TEXT | _O_WRONLY);
    if (fd < 0) {
        lastError = ERROR_TOO_MANY_OPEN_FILES;
        CloseHandle(file);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "w");
    if (!stream) {
        lastError = ERROR_NOT_ENOUGH_MEMORY;
        _close(fd);
    }
    return stream;
}

std::string FullPath(const std::string& path)
{
    char full[MAX_PATH * 2] = {};
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    return length > 0 && length < sizeof(full) ? std::string(full) : path;
}

// True when this process alone uses its console: started from a shortcut,
// whose console window closes as the process ends, so that a message
// printed there would never be read.
bool ConsoleClosesWithUs()
{
    DWORD mode = 0, processes[2] = {};
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) &&
           GetConsoleProcessList(processes, 2) == 1;
}

// A failure of --report: on the console, and in a message box when the
// console is about to close.
int ReportFailed(const std::string& message)
{
    std::fprintf(stderr, "kelvane-host: %s\n", message.c_str());
    if (ConsoleClosesWithUs())
        MessageBoxA(nullptr, message.c_str(), KELVANE_PRODUCT_NAME " diagnostic report",
                    MB_OK | MB_ICONERROR);
    return kExitDriverRefused;
}

} // namespace

std::string ReportFileName(const SYSTEMTIME& time, unsigned number)
{
    char name[96];
    std::snprintf(name, sizeof(name), KELVANE_PRODUCT_NAME " report %04u-%02u-%02u %02u-%02u-%02u",
                  time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond);
    std::string text = name;
    if (number > 1)
        text += " (" + std::to_string(number) + ")";
    return text + ".txt";
}

const char* DiagnoseUsageText()
{
    return "Support:\n"
           "  diagnose [DRIVER]    a report to paste into a support request: the driver's\n"
           "                       diagnostic log is switched on for one init and a 2 s run\n"
           "                       (then set back as it was); prints what the driver answers,\n"
           "                       the run, the audio devices as the driver saw them and the\n"
           "                       driver's log lines of the session, with the ASIO drivers\n"
           "                       installed for 32-bit and 64-bit hosts. Takes --dll,\n"
           "                       --clsid and --buffer, and:\n"
           "  --output FILE        write the report to FILE (replacing it) instead of the\n"
           "                       console, and say where it went\n"
           "  --report             write it to a new dated file in your Documents folder and\n"
           "                       open it (what the Start-menu entry \"Kelvane Pro ASIO\n"
           "                       diagnostic report\" does)\n";
}

int RunDiagnose(const HostOptions& options, const CreateDriverFn& create, FILE* out)
{
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    std::fprintf(out, KELVANE_PRODUCT_NAME " diagnostic report, %04u-%02u-%02u %02u:%02u:%02u\n\n",
                 now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);

    // Every installed ASIO driver, for hosts of both bitnesses: a driver
    // that a 64-bit host finds and a 32-bit one does not is a common cause.
    // Listed before the log is switched on, so that the drivers created to
    // see whether they load write nothing into the session's lines.
    std::fprintf(out, "ASIO drivers installed\n");
    PrintDriverList(true, out, out);
    std::fprintf(out, "\n");

    const std::string folder = LogFolder();
    const std::string logPath = folder + kLogFileName;
    const std::string oldPath = folder + kLogOldFileName;
    const LogMark mark = Mark(logPath);

    int code = kExitOk;
    LogSetting setting;
    std::fprintf(out, "Diagnostic log     was %s; on for this session (%s)\n",
                 setting.Before().c_str(),
                 setting.Write(setting.SessionValue())
                     ? (std::string("HKEY_CURRENT_USER\\") + kSettingsKey).c_str()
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
            // The user who asks for a report may be wearing headphones on the
            // mixer: the run plays nothing unless a tone was asked for.
            if (options.toneHz <= 0)
                run.silent = true;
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
    for (const std::string& line : lines) {
        const size_t tag = line.find(kHeldPinTag);
        if (tag != std::string::npos)
            std::fprintf(out, "  Held by Windows audio: %s\n", line.c_str() + tag + sizeof(kHeldPinTag) - 1);
    }

    std::fprintf(out, "\nDriver log of this session (%s, %u lines)\n", logPath.c_str(),
                 static_cast<unsigned>(lines.size()));
    // In one write: the tool's output is unbuffered, and a log with the entry
    // and result lines of every call runs to thousands of lines.
    std::string block;
    for (const std::string& line : lines)
        block += "  " + line + "\n";
    std::fwrite(block.data(), 1, block.size(), out);
    if (lines.empty())
        std::fprintf(out, "  (none: this driver wrote no diagnostic log)\n");
    return code;
}

int RunDiagnoseCommand(const HostOptions& options, const CreateDriverFn& create)
{
    if (!options.report && options.outputPath.empty())
        return RunDiagnose(options, create, stdout);

    std::string path;
    FILE* file = nullptr;
    DWORD lastError = 0;
    if (options.report) {
        char documents[MAX_PATH] = {};
        const HRESULT hr = SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr,
                                            SHGFP_TYPE_CURRENT, documents);
        if (FAILED(hr))
            return ReportFailed("the Documents folder was not found (" + HresultText(hr) +
                                "); run \"kelvane-host diagnose --output FILE\" instead");
        SYSTEMTIME now = {};
        GetLocalTime(&now);
        // A new file each time: an earlier report is never overwritten.
        for (unsigned number = 1; !file && number <= 100; ++number) {
            path = std::string(documents) + "\\" + ReportFileName(now, number);
            file = OpenReportFile(path, true, lastError);
            if (!file && lastError != ERROR_FILE_EXISTS)
                break;
        }
    } else {
        path = options.outputPath;
        file = OpenReportFile(path, false, lastError);
    }
    if (!file) {
        const std::string message = "cannot write the report to " + path + ": " +
                                    HresultText(HRESULT_FROM_WIN32(lastError));
        if (options.report)
            return ReportFailed(message);
        std::fprintf(stderr, "kelvane-host: %s\n", message.c_str());
        return kExitDriverRefused;
    }
    path = FullPath(path);
    std::printf("Writing the diagnostic report to %s (it takes a few seconds)\n", path.c_str());
    const int code = RunDiagnose(options, create, file);
    const bool written = !std::ferror(file);
    if (std::fclose(file) != 0 || !written) {
        const std::string message = "the report could not be written completely to " + path;
        if (options.report)
            return ReportFailed(message);
        std::fprintf(stderr, "kelvane-host: %s\n", message.c_str());
        return kExitDriverRefused;
    }
    std::printf("Report written to %s\n", path.c_str());
    if (options.report) {
        // Opened as the user's system opens a text file (Notepad by default).
        const INT_PTR opened = reinterpret_cast<INT_PTR>(
            ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (opened <= 32)
            return ReportFailed("the report was written to " + path +
                                " but could not be opened (ShellExecute answered " +
                                std::to_string(static_cast<long long>(opened)) +
                                "): open it from there");
    }
    return code;
}

} // namespace khost
