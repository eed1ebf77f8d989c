// The user's options in the registry: loaded by init, saved by the driver's
// destruction.
#include "panel/Settings.h"

#include "driver/AsioDriver.h"
#include "ks/TraceFile.h"

const char* const kSettingsKey = "SOFTWARE\\Ostrel\\Kelvane Pro ASIO\\1.00";

const char* const kShowMetricsValue = "Show Metrics";
const char* const kModelessPanelValue = "Modeless Control Panel";
const char* const kAutoOpenPanelValue = "Auto-open Control Panel";
const char* const kPreferredBufferSizeValue = "Buffer Size Preferred";
const char* const kDiagnosticLogValue = "Diagnostic Log";
const char* const kExtraOutputBufferValue = "Extra Output Buffer";

bool ReadDwordValue(HKEY root, const char* subkey, const char* valueName, DWORD* value)
{
    if (!value)
        return false;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(root, subkey, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    DWORD type = REG_NONE;
    DWORD size = sizeof(*value);
    // A value longer than four bytes fails with ERROR_MORE_DATA.
    LONG result = RegQueryValueExA(hKey, valueName, nullptr, &type,
                                   reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(hKey);
    return result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(*value);
}

bool WriteDwordValue(HKEY root, const char* subkey, const char* valueName, DWORD value)
{
    HKEY hKey = nullptr;
    if (RegCreateKeyExA(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &hKey, nullptr) != ERROR_SUCCESS)
        return false;
    LONG result = RegSetValueExA(hKey, valueName, 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(hKey);
    return result == ERROR_SUCCESS;
}

void CAsioDriver::LoadSettings()
{
    DWORD value = 0;
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kShowMetricsValue, &value))
        m_bShowMetrics = value != 0;
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kModelessPanelValue, &value))
        m_bModelessPanel = value != 0;
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kAutoOpenPanelValue, &value))
        m_bAutoOpenPanel = value != 0;
    // Taken as stored: the host is offered the number unchanged.
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kPreferredBufferSizeValue, &value))
        m_nPreferredBufferSize = static_cast<int>(value);
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kDiagnosticLogValue, &value)) {
        m_nDiagnosticLevel = value >= static_cast<DWORD>(kTraceEntryExit) ? kTraceEntryExit
                                                                          : kTraceFileLevel;
        SetDiagnosticLog(value != 0, false);
    }
    ReadExtraOutputBuffer();
    m_bSettingsLoaded = true;
}

void CAsioDriver::ReadExtraOutputBuffer()
{
    // A missing value (or one of another type) leaves the option as it is:
    // off, or what this driver's panel set.
    DWORD value = 0;
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kExtraOutputBufferValue, &value))
        m_bExtraOutputBuffer = value != 0;
}

void CAsioDriver::SetExtraOutputBuffer(bool on)
{
    m_bExtraOutputBuffer = on;
    WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kExtraOutputBufferValue, on ? 1 : 0);
    DriverTrace(kTraceProgress, "panel: extra output buffer %s (from the next start)",
                on ? "on" : "off");
}

void CAsioDriver::SetDiagnosticLog(bool on, bool store)
{
    // The panel's thread and a host's init may both switch: the flag is
    // taken first, so that each open is balanced by exactly one close.
    bool off = false;
    if (on && m_bDiagnosticLog.compare_exchange_strong(off, true)) {
        if (!TraceFileOpen(m_nDiagnosticLevel ? m_nDiagnosticLevel : kTraceFileLevel))
            m_bDiagnosticLog = false;
    } else if (!on && m_bDiagnosticLog.exchange(false)) {
        TraceFileClose();
    }
    if (store)
        WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kDiagnosticLogValue, on ? 1 : 0);
}

void CAsioDriver::SaveSettings()
{
    // A driver that never ran init holds the defaults, not the user's
    // options; saving them would overwrite what the user chose.
    if (!m_bSettingsLoaded)
        return;
    // Each value on its own: one that cannot be written does not keep the
    // others from being saved.
    WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kModelessPanelValue,
                    m_bModelessPanel.load() ? 1 : 0);
    WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kAutoOpenPanelValue,
                    m_bAutoOpenPanel ? 1 : 0);
    WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kPreferredBufferSizeValue,
                    static_cast<DWORD>(m_nPreferredBufferSize.load()));
}
