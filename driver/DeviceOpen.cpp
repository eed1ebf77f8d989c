// Finding the mixer and opening its pins. (Filled in with the device work.)
#include "driver/AsioDriver.h"

bool CAsioDriver::OpenDevice()
{
    CloseDevice();
    return false;
}

void CAsioDriver::CloseDevice()
{
    m_pCapturePin = nullptr;
    m_pRenderPin = nullptr;
    m_captureFilters.clear();
    m_renderFilters.clear();
}
