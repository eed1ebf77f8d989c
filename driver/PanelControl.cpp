// controlPanel and the closing of a shown panel. (Filled in with the panel
// work.)
#include "driver/AsioDriver.h"

ASIOError CAsioDriver::controlPanel()
{
    return ASE_OK;
}

void CAsioDriver::ClosePanel() {}
