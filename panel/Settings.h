// The user's options in the registry: one REG_DWORD value read or written
// at a time, under HKEY_CURRENT_USER\<kSettingsKey>.
#pragma once

#include "panel/PanelModel.h"
#include "resources/Product.h"

#include <windows.h>

// The key and the value names: resources/Product.h.

// True when the value exists and is a REG_DWORD; *value then holds it.
// On false *value is not to be used.
bool ReadDwordValue(HKEY root, const char* subkey, const char* valueName, DWORD* value);

// Opens or creates the subkey (with the missing keys along its path) and
// stores the value; true when it was stored.
bool WriteDwordValue(HKEY root, const char* subkey, const char* valueName, DWORD value);

// Reads the user's options into the model and marks them loaded. True when
// the diagnostic log value is stored; *diagnosticLog then holds it.
bool LoadSettings(CPanelModel& model, DWORD* diagnosticLog);
// The extra output buffer option into the model, when it is stored (init
// and every start read it: a panel of another driver may have changed it).
void ReadExtraOutputBuffer(CPanelModel& model);
// Stores the options the panel model may have changed; nothing before the
// options were loaded.
void SaveSettings(const CPanelModel& model);
