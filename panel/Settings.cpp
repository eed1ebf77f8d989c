// The user's options in the registry: loaded by init, saved by the driver's
// destruction.
#include "panel/Settings.h"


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

bool LoadSettings(CPanelModel& model, DWORD* diagnosticLog)
{
    DWORD value = 0;
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kShowMetricsValue, &value))
        model.SetShowMetrics(value != 0);
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kModelessPanelValue, &value))
        model.SetModelessPanel(value != 0);
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kAutoOpenPanelValue, &value))
        model.SetAutoOpenPanel(value != 0);
    // Taken as stored: the host is offered the number unchanged.
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kPreferredBufferSizeValue, &value))
        model.SetPreferredBufferSize(static_cast<int>(value));
    ReadExtraOutputBuffer(model);
    model.MarkSettingsLoaded();
    return ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kDiagnosticLogValue, diagnosticLog);
}

void ReadExtraOutputBuffer(CPanelModel& model)
{
    // A missing value (or one of another type) leaves the option as it is:
    // off, or what this driver's panel set.
    DWORD value = 0;
    if (ReadDwordValue(HKEY_CURRENT_USER, kSettingsKey, kExtraOutputBufferValue, &value))
        model.SetExtraOutputBuffer(value != 0);
}

void SaveSettings(const CPanelModel& model)
{
    // A driver that never ran init holds the defaults, not the user's
    // options; saving them would overwrite what the user chose.
    if (!model.SettingsLoaded())
        return;
    // Each value on its own: one that cannot be written does not keep the
    // others from being saved.
    WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kModelessPanelValue,
                    model.ModelessPanel() ? 1 : 0);
    WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kAutoOpenPanelValue,
                    model.AutoOpenPanel() ? 1 : 0);
    WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kPreferredBufferSizeValue,
                    static_cast<DWORD>(model.PreferredBufferSize()));
}
