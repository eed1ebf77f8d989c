// start and stop. (Filled in with the streaming work.)
#include "driver/AsioDriver.h"

ASIOError CAsioDriver::start()
{
    return m_pCallbacks ? ASE_NotPresent : ASE_NotPresent;
}

ASIOError CAsioDriver::stop()
{
    if (m_hPanelWindow.load())
        ClosePanel();
    m_bRunning = false;
    return ASE_OK;
}
