// kelvane-host: finds, inspects and streams ASIO drivers as a recording
// program does; the user's diagnostic tool and the project's demo host.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/Diagnose.h"
#include "host/DriverInfo.h"
#include "host/DriverRegistry.h"
#include "host/HostOptions.h"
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

int ListDrivers()
{
    std::vector<DriverEntry> drivers;
    std::string error;
    if (!ListInstalledDrivers(drivers, error)) {
        std::fprintf(stderr, "kelvane-host: %s\n", error.c_str());
        return kExitNoDriver;
    }
    if (drivers.empty()) {
        std::printf("No ASIO drivers are installed (HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO has no "
                    "entries).\n");
        return kExitOk;
    }
    std::printf("Installed ASIO drivers:\n");
    for (const DriverEntry& d : drivers) {
        std::printf("  %s\n", d.keyName.c_str());
        if (!d.description.empty())
            std::printf("    description  %s\n", d.description.c_str());
        std::printf("    CLSID        %s%s\n", d.clsidText.empty() ? "(none)" : d.clsidText.c_str(),
                    d.clsidValid || d.clsidText.empty() ? "" : " (not a valid CLSID)");
        std::printf("    DLL          %s\n",
                    d.dllPath.empty() ? "(no InprocServer32 entry)" : d.dllPath.c_str());
        if (!d.clsidValid) {
            std::printf("    loads        no: no usable CLSID\n");
            continue;
        }
        DriverInstance instance;
        std::string loadError;
        if (instance.CreateRegistered(d.clsid, loadError))
            std::printf("    loads        yes: \"%s\", version %ld\n",
                        DriverName(instance.get()).c_str(), instance->getDriverVersion());
        else
            std::printf("    loads        no: %s\n", loadError.c_str());
    }
    return kExitOk;
}

// Creates the driver that the options name: a DLL given with --dll, or an
// installed driver found through the registry.
bool CreateDriver(const HostOptions& options, DriverInstance& instance, std::string& label,
                  std::string& error)
{
    if (!options.dllPath.empty()) {
        label = options.dllPath;
        return instance.CreateFromDll(options.dllPath, options.clsid, error);
    }
    std::vector<DriverEntry> drivers;
    if (!ListInstalledDrivers(drivers, error))
        return false;
    const DriverEntry* entry = FindDriver(drivers, options.driverName, error);
    if (!entry)
        return false;
    label = entry->keyName;
    if (!entry->clsidValid) {
        error = "the registry entry of '" + entry->keyName + "' has no valid CLSID";
        return false;
    }
    return instance.CreateRegistered(entry->clsid, error);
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
    // diagnose takes the options of run: it is parsed as one.
    const bool diagnose = !args.empty() && args[0] == "diagnose";
    if (diagnose)
        args[0] = "run";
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
        if (diagnose)
            return RunDiagnose(options, CreateDriver, stdout);
        if (options.command == Command::List)
            return ListDrivers();
        return InfoOrRun(options);
    } catch (...) {
        std::fprintf(stderr, "kelvane-host: unexpected failure (out of memory?)\n");
        return kExitDriverRefused;
    }
}
