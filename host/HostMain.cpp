// kelvane-host: finds, inspects and streams ASIO drivers as a recording
// program does; the user's diagnostic tool and the project's demo host.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/Diagnose.h"
#include "host/DriverList.h"
#include "host/DriverInfo.h"
#include "host/DriverRegistry.h"
#include "host/HostOptions.h"
#include "host/ProbeCommand.h"
#include "host/StreamSession.h"

using namespace khost;

namespace {

// COM for the host's main thread, as hosts enter it (apartment threaded).
class ComScope {
public:
    ComScope() : m_hr(CoInitialize(nullptr)) {}
    ~ComScope()
    {
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }

private:
    HRESULT m_hr;
};

// Creates the driver that the options name: a DLL given with --dll, or an
// installed driver found through the registry.
bool CreateDriver(const HostOptions& options, DriverInstance& instance, std::string& label,
                  std::string& error)
{
    if (!options.dllPath.empty()) {
        label = options.dllPath;
        return instance.CreateFromDll(options.dllPath, options.clsid, error);
    }
    DriverEntry entry;
    if (!FindRegisteredDriver(options.driverName, entry, error))
        return false;
    label = entry.keyName;
    if (!entry.clsidValid) {
        error = "the registry entry of '" + entry.keyName + "' has no valid CLSID";
        return false;
    }
    return instance.CreateRegistered(entry.clsid, error);
}

int InfoOrRun(const HostOptions& options)
{
    DriverInstance driver;
    std::string label, error;
    if (!CreateDriver(options, driver, label, error)) {
        std::fprintf(stderr, "kelvane-host: %s\n", error.c_str());
        return kExitNoDriver;
    }
    if (options.command == Command::Info) {
        std::printf("Driver %s\n", label.c_str());
        std::string message;
        const bool ok = InitDriver(driver.get(), message);
        PrintDriverInfo(driver.get(), ok, message, stdout);
        if (!ok) {
            std::fprintf(stderr, "kelvane-host: init failed: %s\n", message.c_str());
            return kExitInitFailed;
        }
        return kExitOk;
    }
    std::string message;
    if (!InitDriver(driver.get(), message)) {
        std::fprintf(stderr, "kelvane-host: %s: init failed: \"%s\"\n", label.c_str(),
                     message.c_str());
        return kExitInitFailed;
    }
    std::printf("Driver %s: %s\n", label.c_str(), DriverName(driver.get()).c_str());
    return RunSession(driver.get(), options, stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // Lines appear as they are printed, also through a pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    HostOptions options;
    std::string error;
    if (!ParseOptions(args, options, error)) {
        std::fprintf(stderr, "kelvane-host: %s\n\n%s\n%s", error.c_str(), UsageText(),
                     DiagnoseUsageText());
        return kExitUsage;
    }
    if (options.command == Command::Help) {
        std::printf("%s\n%s", UsageText(), DiagnoseUsageText());
        return kExitOk;
    }
    try {
        ComScope com;
        if (options.command == Command::Diagnose)
            return RunDiagnoseCommand(options, CreateDriver);
        if (options.command == Command::List)
            return PrintDriverList(options.allViews, stdout, stderr);
        if (options.command == Command::Probe)
            return RunProbe(options, stdout);
        return InfoOrRun(options);
    } catch (...) {
        std::fprintf(stderr, "kelvane-host: unexpected failure (out of memory?)\n");
        return kExitDriverRefused;
    }
}
