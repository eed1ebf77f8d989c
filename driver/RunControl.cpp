// start and stop: running and halting the stream thread.
#include "driver/AsioDriver.h"

ASIOError CAsioDriver::start()
{
    if (!m_pCallbacks)
        return ASE_NotPresent;

    m_bRunning = false;
    m_dSamplePosition = 0.0;
    m_timeStamp.hi = 0;
    m_timeStamp.lo = 0;
    m_nBufferIndex = 0;

    if (!m_pCapturePin || !m_pRenderPin)
        return ASE_NotPresent;

    if (!StartStreamThread())
        return ASE_HWMalfunction;

    m_bRunning = true;

    // The panel opens without being waited for.
    if (m_bAutoOpenPanel)
        OpenControlPanel(true);
    return ASE_OK;
}

ASIOError CAsioDriver::stop()
{
    if (m_hPanelWindow.load())
        ClosePanel();
    if (m_bRunning)
        StopStreamThread();
    m_bRunning = false;
    return ASE_OK;
}
