/*
 * Runs a console program as a child process and turns what it leaves behind, its printed text and
 * its WAV files, into values a test can compare. RunHostTool adds the tool's path and hands over
 * to RunProgram, which sends stdout and stderr into one pipe, polls it until the child is finished
 * or late, and returns the text with plain line ends. ReportValue then picks single values out of
 * that text, and ReadWav takes a recording apart. The last part finds the regsvr32 of a bitness
 * and removes a driver registration, running regsvr32 through RunProgram as well.
 */
#include "tests/test_host_support.h"

#include <windows.h>

#include "tests/TestSupport.h"

namespace kelvane_test {

std::string HostToolPath()
{
    // Nothing is put between the two parts, so BuildDir() has to end in a backslash.
    return BuildDir() + "ship\\kelvane-host.exe";
}

std::string PeerHostToolPath()
{
    return PeerBuildDir() + "ship\\kelvane-host.exe";
}

HostRun RunHostTool(const std::vector<std::string>& args, unsigned timeoutMs,
                    const std::vector<std::string>& environment)
{
    return RunProgram(HostToolPath(), args, timeoutMs, environment);
}

HostRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                   unsigned timeoutMs, const std::vector<std::string>& environment)
{
    HostRun run;
    // The program is quoted because CreateProcess gets no separate application name and takes it
    // from the first token. Arguments "info", "Some Driver" and an empty one become: info "Some
    // Driver" "". Without its quotes the empty one would vanish.
    std::string line(1, '"');
    line += program;
    line += '"';
    for (const std::string& a : args)
        line += (a.empty() || a.find_first_of(" \t") != std::string::npos) ? " \"" + a + "\""
                                                                        : " " + a;

    // TRUE makes the pipe handles inheritable, which the child needs to write to its end. If the
    // pipe cannot be made, the result is exit code -1 with no output.
    SECURITY_ATTRIBUTES sa = { sizeof(sa), nullptr, TRUE };
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
        return run;
    // The read end stays with this process; the child must not hold a copy of it.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    // The child gets this process's environment plus the given NAME=VALUE
    // entries.
    std::string block;
    // An environment block is a row of NUL-terminated entries closed by one more NUL, as in A=1,
    // NUL, B=2, NUL, NUL. With no extra entries the block stays empty and CreateProcess gets null,
    // which means plain inheritance.
    if (!environment.empty()) {
        char* current = GetEnvironmentStringsA();
        for (const char* p = current; p && *p; p += strlen(p) + 1)
            block.append(p).push_back('\0');
        if (current)
            FreeEnvironmentStringsA(current);
        for (const std::string& e : environment)
            block.append(e).push_back('\0');
        block.push_back('\0');
    }

    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    // CreateProcessA takes a non-const command line, so it gets a writable copy with its own
    // terminator.
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back('\0');
    const BOOL started =
        CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                       block.empty() ? nullptr : block.data(), nullptr, &si, &pi);
    // This process's copy of the write end has to go before reading starts. While it is open the
    // pipe still has a writer, and PeekNamedPipe would not fail when the child closes its end.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        // A program that did not start keeps exit code -1, and the output says which command line
        // it was.
        run.output = "cannot start " + line;
        return run;
    }
    // Read until the child closes its end; the deadline is checked between
    // reads so that a hung child is ended.
    const DWORD deadline = GetTickCount() + timeoutMs;
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        // Peeking comes first because ReadFile on an empty pipe would block, and the deadline
        // could not be checked meanwhile.
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr))
            break;
        if (available) {
            DWORD got = 0;
            if (!ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) || got == 0)
                break;
            run.output.append(buffer, got);
            continue;
        }
        // The 20 ms wait is also the pause between polls. The child may write its last text
        // between the peek and its exit, so the pipe is read once more until empty.
        if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
            // Drain what is left.
            while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available) {
                DWORD got = 0;
                if (!ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) || got == 0)
                    break;
                run.output.append(buffer, got);
            }
            break;
        }
        // The signed difference holds when the tick count wraps to zero: with the deadline at 0x10
        // and the clock at 0xFFFFFFF0 it is -32, so the time is not yet up.
        if (int(GetTickCount() - deadline) > 0) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 5000);
            // This path returns early: the exit code stays -1 and CR LF pairs stay in the output.
            run.output += "\n[test: host tool ended after the time limit]\n";
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
            CloseHandle(readEnd);
            return run;
        }
    }
    CloseHandle(readEnd);
    // The console runtime writes text lines with CR LF.
    std::string text;
    // Only a CR directly before an LF is dropped; a lone CR is kept.
    for (size_t i = 0; i < run.output.size(); ++i)
        if (!(run.output[i] == '\r' && i + 1 < run.output.size() && run.output[i + 1] == '\n'))
            text.push_back(run.output[i]);
    run.output.swap(text);
    // A child can close its output before it exits. Without this wait GetExitCodeProcess could
    // return STILL_ACTIVE (259) as if it were the exit code.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    run.exitCode = int(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return run;
}

std::string ReportValue(const std::string& output, const std::string& key)
{
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        const size_t at = line.find_first_not_of(' ');
        // The key is compared as a prefix, so callers end it with a blank to match a whole word.
        // From "  channels   14 inputs" the key "channels " gives "14 inputs". The first matching
        // line decides, even if its value is empty.
        if (at != std::string::npos && line.compare(at, key.size(), key) == 0) {
            std::string value = line.substr(at + key.size());
            size_t first = value.find_first_not_of(" \t");
            size_t last = value.find_last_not_of(" \t\r");
            return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        }
        start = end + 1;
    }
    return std::string();
}

} // namespace kelvane_test

namespace kelvane_test {

namespace {
unsigned Get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// The casts come before the shifts because a top byte of 0x80 or more, shifted by 24 as an int,
// would reach the sign bit.
unsigned Get32(const unsigned char* p)
{
    return unsigned(p[0]) | (unsigned(p[1]) << 8) | (unsigned(p[2]) << 16) | (unsigned(p[3]) << 24);
}
} // namespace

WavFile ReadWav(const std::string& path)
{
    WavFile wav;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        wav.error = "cannot open " + path;
        return wav;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    fclose(f);
    wav.fileSize = bytes.size();
    const unsigned char* b = bytes.data();
    // The length test comes first, so an empty or short file is refused before any byte is looked
    // at.
    if (bytes.size() < 12 || memcmp(b, "RIFF", 4) || memcmp(b + 8, "WAVE", 4)) {
        wav.error = "not a RIFF WAVE file";
        return wav;
    }
    wav.riffSize = Get32(b + 4);
    bool haveFormat = false;
    // Walks the chunks after the 12-byte header. Each has a 4-byte name, a 4-byte size and its
    // body; names other than "fmt " and "data" are skipped.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const unsigned size = Get32(b + at + 4);
        const unsigned char* body = b + at + 8;
        if (at + 8 + size > bytes.size()) {
            wav.error = "chunk runs past the end of the file";
            return wav;
        }
        if (!memcmp(b + at, "fmt ", 4) && size >= 16) {
            wav.formatTag = Get16(body);
            wav.channels = Get16(body + 2);
            wav.sampleRate = Get32(body + 4);
            wav.byteRate = Get32(body + 8);
            wav.blockAlign = Get16(body + 12);
            wav.bitsPerSample = Get16(body + 14);
            // 40 bytes are the 16 basic ones, the 2-byte extension size and the 22-byte extension.
            // A shorter format chunk leaves the extension fields 0 and pcmSubformat false.
            if (size >= 40) {
                static const unsigned char pcm[16] = { 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0,
                                                       0xaa, 0, 0x38, 0x9b, 0x71 };
                wav.extensionSize = Get16(body + 16);
                wav.validBits = Get16(body + 18);
                wav.channelMask = Get32(body + 20);
                wav.pcmSubformat = !memcmp(body + 24, pcm, 16);
            }
            haveFormat = true;
        } else if (!memcmp(b + at, "data", 4)) {
            wav.dataSize = size;
            // Samples are read as 32-bit integers whatever bitsPerSample says, so a test has to
            // check that field itself. Bytes 00 00 00 80 become the most negative int.
            for (size_t i = 0; i + 4 <= size; i += 4)
                wav.samples.push_back(int(Get32(body + i)));
        }
        // Chunks start at even offsets: a 5-byte body at chunk offset 12 puts the next chunk at
        // 26, not 25.
        at += 8 + size + (size & 1);
    }
    // Only the format chunk is required; a file without a data chunk is valid with no samples.
    wav.valid = haveFormat;
    if (!haveFormat)
        wav.error = "no format chunk";
    return wav;
}

} // namespace kelvane_test

namespace kelvane_test {

const char* const kDriverAsioKey = "SOFTWARE\\ASIO\\Kelvane Pro ASIO Driver";
// The cleanup below skips the first six characters to get the bare class ID, so the "CLSID\"
// prefix has to stay.
const char* const kDriverClsidKey = "CLSID\\{82D03492-9644-4559-9C3C-30D890302294}";
const char* const kDriverClsidText = "{82D03492-9644-4559-9C3C-30D890302294}";

std::string Regsvr32()
{
    return Regsvr32Of(kBits);
}

std::string Regsvr32Of(int bits)
{
    char dir[MAX_PATH] = {};
    if (bits == kBits) {
        // Windows redirects a 32-bit program from the system folder to SysWOW64, so this one call
        // serves both bitnesses when the program asks for its own.
        GetSystemDirectoryA(dir, MAX_PATH);
    } else if (bits == 32) {
        GetSystemWow64DirectoryA(dir, MAX_PATH);
    } else {
        // A 32-bit program reaches the native system folder under this name.
        GetWindowsDirectoryA(dir, MAX_PATH);
        strcat_s(dir, "\\Sysnative");
    }
    return std::string(dir) + "\\regsvr32.exe";
}

RegistrationCleanup::~RegistrationCleanup()
{
    // Unregistering comes first, while the keys are still there. Its result is ignored, since the
    // deletions below remove the keys also when it failed or no DLL was named.
    if (!dll.empty())
        RunProgram(Regsvr32Of(bits), { "/u", "/s", dll });
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_ALL_ACCESS | ViewOf(bits), &root) ==
        ERROR_SUCCESS) {
        RegDeleteTreeA(root, kDriverClsidKey + 6);  // the part after "CLSID\"
        RegCloseKey(root);
    }
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_ALL_ACCESS | ViewOf(bits), &root) ==
        ERROR_SUCCESS) {
        RegDeleteTreeA(root, "Kelvane Pro ASIO Driver");
        RegCloseKey(root);
    }
}

} // namespace kelvane_test
