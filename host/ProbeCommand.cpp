// 'probe': loads the driver DLL and lets it report on the mixer.
#include "host/ProbeCommand.h"

#include <windows.h>

#include <string>
#include <vector>

#include "driver/KelvaneProbe.h"
#include "host/DriverRegistry.h"
#include "host/StreamSession.h"

namespace khost {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const char* const kDefaultProbeReport = "kelvane-probe.txt";

namespace {

// Reaches WriteReport as the probe's context pointer: each piece goes to the console stream at
// once and is also gathered, so that the file can be written in one go afterwards.
struct ProbeSink {
    FILE* out;
    std::string text;
};

void WINAPI WriteReport(void* context, const char* text, ULONG length)
{
    auto* sink = static_cast<ProbeSink*>(context);
    // The length alone bounds the piece, so it needs no terminating zero.
    std::fwrite(text, 1, length, sink->out);
    sink->text.append(text, length);
}

// The DLL to load: --dll, or the one the registered driver names.
bool FindProbeDll(const HostOptions& options, std::string& path, std::string& error)
{
    // A path from --dll wins without a look at the registry, so a DLL that is not registered can
    // be probed too.
    if (!options.dllPath.empty()) {
        path = options.dllPath;
        return true;
    }
    DriverEntry entry;
    if (!FindRegisteredDriver(options.driverName, entry, error))
        return false;
    if (entry.dllPath.empty()) {
        error = "the registry entry of '" + entry.keyName + "' names no DLL (InprocServer32)";
        return false;
    }
    path = entry.dllPath;
    return true;
}

// Owns one load of the DLL, so that every return of RunProbe after the load gives it back. Copying
// is barred because two owners would free the same load twice.
class LoadedModule {
public:
    explicit LoadedModule(HMODULE module) : m_module(module) {}
    ~LoadedModule()
    {
        if (m_module)
            FreeLibrary(m_module);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    HMODULE get() const { return m_module; }

private:
    HMODULE m_module;
};

} // namespace

int RunProbe(const HostOptions& options, FILE* out)
{
    std::string path, error;
    if (!FindProbeDll(options, path, error)) {
        std::fprintf(stderr, "kelvane-host: %s\n", error.c_str());
        return kExitNoDriver;
    }
    // A bare name must not be looked up along the DLL search path.
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    // On success the length leaves out the terminating zero; when the buffer is too small it is
    // the size needed. With 260 bytes, 259 still fits and 260 or more is refused.
    if (length == 0 || length >= sizeof(full)) {
        std::fprintf(stderr, "kelvane-host: cannot load %s: not a usable file path\n", path.c_str());
        return kExitNoDriver;
    }
    // With a full path, this flag makes the search for the DLL's own dependencies start in its
    // folder instead of the host's.
    LoadedModule module(LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!module.get()) {
        std::fprintf(stderr, "kelvane-host: cannot load %s: %s\n", full,
                     HresultText(HRESULT_FROM_WIN32(GetLastError())).c_str());
        return kExitNoDriver;
    }
    // The pointer is good only while the module stays loaded, which lasts until the function
    // returns.
    auto probe = reinterpret_cast<PFN_KELVANE_PROBE>(
        reinterpret_cast<void*>(GetProcAddress(module.get(), "KelvaneProbe")));
    if (!probe) {
        std::fprintf(stderr,
                     "kelvane-host: %s exports no KelvaneProbe: it is not a Kelvane Pro driver "
                     "with a field probe\n",
                     full);
        return kExitNoDriver;
    }
    const std::string report = options.outputPath.empty() ? kDefaultProbeReport : options.outputPath;
    std::fprintf(out, "Probing with %s (about 10 s)\n\n", full);
    ProbeSink sink{ out, std::string() };
    const HRESULT hr = probe(nullptr, WriteReport, &sink);

    // S_FALSE is a success code: it changes the exit code but prints no error below. The report
    // gathered so far is written in every case, even after a failure.
    int code = hr == S_OK ? kExitOk : hr == S_FALSE ? kExitInitFailed : kExitDriverRefused;
    if (FAILED(hr))
        std::fprintf(stderr, "kelvane-host: the probe failed: %s\n", HresultText(hr).c_str());
    // Binary mode keeps the line ends just as the probe sent them.
    FILE* file = std::fopen(report.c_str(), "wb");
    const bool written = file && std::fwrite(sink.text.data(), 1, sink.text.size(), file) ==
                                     sink.text.size();
    // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
    // write.
    if (file && std::fclose(file) != 0)
        file = nullptr;
    if (!file || !written) {
        std::fprintf(stderr, "kelvane-host: cannot write the report to %s\n", report.c_str());
        // A report that was not saved overrides the probe's own result.
        return kExitDriverRefused;
    }
    char where[MAX_PATH];
    const DWORD n = GetFullPathNameA(report.c_str(), sizeof(where), where, nullptr);
    std::fprintf(out, "\nThe report is in %s: send it with your support request.\n",
                 n && n < sizeof(where) ? where : report.c_str());
    return code;
}

} // namespace khost
