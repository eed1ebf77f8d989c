// The user's options in the registry. (Filled in with the settings work.)
#include "driver/AsioDriver.h"

const char* const kSettingsKey = "SOFTWARE\\Ostrel\\Kelvane Pro ASIO\\1.00";

void CAsioDriver::LoadSettings() {}
void CAsioDriver::SaveSettings() {}
