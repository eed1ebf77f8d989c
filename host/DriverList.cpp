#include "host/DriverList.h"

#include <windows.h>

#include <string>
#include <vector>

#include "host/DriverInfo.h"
#include "host/DriverRegistry.h"
#include "host/StreamSession.h"

namespace khost {

namespace {

// One driver of a view as 'list' shows it. Drivers of this program's own
// view are created through COM, as a host of this bitness would; a DLL
// built for the other bitness is flagged instead: no host that reads this
// view can load it.
void PrintDriverEntry(const DriverEntry& d, RegistryView view, FILE* out)
{
    std::fprintf(out, "  %s\n", d.keyName.c_str());
    if (!d.description.empty())
        std::fprintf(out, "    description  %s\n", d.description.c_str());
    std::fprintf(out, "    CLSID        %s%s\n",
                 d.clsidText.empty() ? "(none)" : d.clsidText.c_str(),
                 d.clsidValid || d.clsidText.empty() ? "" : " (not a valid CLSID)");
    std::fprintf(out, "    DLL          %s\n",
                 d.dllPath.empty() ? "(no InprocServer32 entry)" : d.dllPath.c_str());
    const int viewBits = static_cast<int>(view);
    int dllBits = 0;
    if (!d.dllPath.empty()) {
        std::string machineError;
        const WORD machine = ReadDllMachine(d.dllPath, machineError);
        dllBits = MachineBits(machine);
        if (!machine)
            std::fprintf(out, "    bitness      unknown: %s\n", machineError.c_str());
        else if (dllBits == viewBits || dllBits == 0)
            std::fprintf(out, "    bitness      %d-bit DLL (%s)\n", dllBits,
                         MachineName(machine).c_str());
        else
            std::fprintf(out,
                         "    bitness      %d-bit DLL (%s) in the %s view: WRONG BITNESS, %s hosts "
                         "cannot load it\n",
                         dllBits, MachineName(machine).c_str(), ViewName(view), ViewName(view));
    }
    if (!d.clsidValid) {
        std::fprintf(out, "    loads        no: no usable CLSID\n");
        return;
    }
    if (dllBits != 0 && dllBits != viewBits) {
        std::fprintf(out, "    loads        no: a %d-bit DLL does not load into a %d-bit host\n",
                     dllBits, viewBits);
        return;
    }
    if (view != OwnView()) {
        std::fprintf(out, "    loads        not tried: %s hosts load it, this tool is %s\n",
                     ViewName(view), ViewName(OwnView()));
        return;
    }
    DriverInstance instance;
    std::string loadError;
    if (instance.CreateRegistered(d.clsid, loadError))
        std::fprintf(out, "    loads        yes: \"%s\", version %ld\n",
                     DriverName(instance.get()).c_str(), instance->getDriverVersion());
    else
        std::fprintf(out, "    loads        no: %s\n", loadError.c_str());
}

} // namespace

int PrintDriverList(bool allViews, FILE* out, FILE* err)
{
    const bool both = SystemHasBothViews();
    std::vector<RegistryView> views = { OwnView() };
    if (allViews && both)
        views = { RegistryView::Bits32, RegistryView::Bits64 };
    for (size_t i = 0; i < views.size(); ++i) {
        const RegistryView view = views[i];
        std::vector<DriverEntry> drivers;
        std::string error;
        if (!ListInstalledDrivers(drivers, error, view)) {
            std::fprintf(err, "kelvane-host: %s view: %s\n", ViewName(view), error.c_str());
            return kExitNoDriver;
        }
        const std::string where =
            !both ? std::string("the registry (32-bit Windows has one view)")
                  : std::string("the ") + ViewName(view) + " registry view, where " +
                        ViewName(view) + " hosts look" +
                        (view == OwnView() ? " (this tool is " + std::string(ViewName(view)) + ")"
                                           : std::string());
        if (i > 0)
            std::fprintf(out, "\n");
        if (drivers.empty()) {
            std::fprintf(out,
                         "No ASIO drivers are installed in %s: HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO "
                         "has no entries.\n",
                         where.c_str());
            continue;
        }
        std::fprintf(out, "Installed ASIO drivers in %s:\n", where.c_str());
        for (const DriverEntry& d : drivers)
            PrintDriverEntry(d, view, out);
    }
    return kExitOk;
}

} // namespace khost
