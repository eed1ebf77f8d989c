// The product's names, its registry keys and values, its version and the
// diagnostic log's folder and files: the one place each is written. The
// driver, the control panel, the COM registration, the host tool and the
// resource script include this file; the installer's build reads its
// literals (installer/CMakeLists.txt).
#pragma once

// Plain literals, for the resource compiler and the installer's build too.
#define KELVANE_VENDOR         "Ostrel"
// The driver's name, its COM class's and its folders' names.
#define KELVANE_PRODUCT_NAME   "Kelvane Pro ASIO"
// Its key under SOFTWARE\ASIO, its entry among the installed programs.
#define KELVANE_DRIVER_TITLE   "Kelvane Pro ASIO Driver"
#define KELVANE_MODULE_NAME    "Kelvane-Pro-ASIO"        // the DLL's base name
#define KELVANE_VERSION        1,0,1,0
#define KELVANE_VERSION_STR    "1.0.1.0"
#define KELVANE_SETTINGS_VERSION "1.00"

#define KELVANE_DLL_FILE       KELVANE_MODULE_NAME ".dll"

#ifndef RC_INVOKED

#include <windows.h>

inline constexpr char kVendorName[] = KELVANE_VENDOR;
inline constexpr char kProductName[] = KELVANE_PRODUCT_NAME;
inline constexpr wchar_t kProductNameW[] = L"" KELVANE_PRODUCT_NAME;
inline constexpr char kDriverTitle[] = KELVANE_DRIVER_TITLE;
inline constexpr char kModuleName[] = KELVANE_MODULE_NAME;

// {82D03492-9644-4559-9C3C-30D890302294}: the driver's class, which is also
// the interface ID a host asks it for.
inline constexpr CLSID kKelvaneClsid = { 0x82d03492, 0x9644, 0x4559,
                                         { 0x9c, 0x3c, 0x30, 0xd8, 0x90, 0x30, 0x22, 0x94 } };

// Under HKEY_LOCAL_MACHINE: where hosts find ASIO drivers, one subkey each.
inline constexpr char kAsioDriversKey[] = "SOFTWARE\\ASIO";

// Under HKEY_CURRENT_USER: the key of the user's options, and its values
// (each a REG_DWORD).
inline constexpr char kSettingsKey[] =
    "SOFTWARE\\" KELVANE_VENDOR "\\" KELVANE_PRODUCT_NAME "\\" KELVANE_SETTINGS_VERSION;
inline constexpr char kShowMetricsValue[] = "Show Metrics";
inline constexpr char kModelessPanelValue[] = "Modeless Control Panel";
inline constexpr char kAutoOpenPanelValue[] = "Auto-open Control Panel";
inline constexpr char kPreferredBufferSizeValue[] = "Buffer Size Preferred";
// Nonzero: the driver writes its diagnostic log (6 and above: with the entry
// and exit lines of every traced operation). Read by init, written at once
// by the panel's check box.
inline constexpr char kDiagnosticLogValue[] = "Diagnostic Log";
// Nonzero: the render queue holds one packet more than the shortest that
// covers the stream thread's wake-up jitter, for a machine too busy for it.
// Read by init and again when a run starts, written at once by the panel's
// check box.
inline constexpr char kExtraOutputBufferValue[] = "Extra Output Buffer";

// The diagnostic log: its folder under the user's local application data,
// the current file and the one before it.
inline constexpr char kLogFolder[] = KELVANE_PRODUCT_NAME;
inline constexpr char kLogFileName[] = KELVANE_MODULE_NAME ".log";
inline constexpr char kLogOldFileName[] = KELVANE_MODULE_NAME ".1.log";

#endif // RC_INVOKED
