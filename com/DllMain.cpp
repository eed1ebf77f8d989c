// The module's entry point.
#include "com/Registration.h"
#include "com/Unknown.h"

HMODULE g_hModule = nullptr;

extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD reason, LPVOID /*reserved*/)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // The switch has no thread cases, so the per-thread notifications are turned off.
        DisableThreadLibraryCalls(hModule);
        g_hModule = hModule;
        // A row's init is optional; where present it gets TRUE here and FALSE at detach, both
        // times with the row's CLSID.
        for (int i = 0; i < g_classCount; ++i)
            if (g_classTable[i].init)
                g_classTable[i].init(TRUE, g_classTable[i].clsid);
        break;
    case DLL_PROCESS_DETACH:
        for (int i = 0; i < g_classCount; ++i)
            if (g_classTable[i].init)
                g_classTable[i].init(FALSE, g_classTable[i].clsid);
        break;
    default:
        break;
    }
    return TRUE;
}
