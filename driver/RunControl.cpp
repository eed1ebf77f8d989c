// start and stop: running and halting the stream thread.
#include "driver/AsioDriver.h"

#include "ks/TraceFile.h"
#include "stream/StreamThread.h"

ASIOError CAsioDriver::start()
{
    if (!m_pCallbacks)
        return ASE_NotPresent;

    m_bRunning = false;
    m_dSamplePosition = 0.0;
    m_timeStamp.hi = 0;
    m_timeStamp.lo = 0;
    m_nBufferIndex = 0;

    if (!m_pCapturePin || !m_pRenderPin) {
        DriverTrace(kTraceError, "start refused: the device is not open");
        return ASE_NotPresent;
    }

    // The option may have been changed by a panel of another driver since
    // init; the run takes it as it stands now.
    ReadExtraOutputBuffer();

    if (!StartStreamThread()) {
        DriverTrace(kTraceError, "start failed: the stream did not complete %u buffer switches in "
                    "%lu ms", kStartSwitches, kStartWaitMs);
        TraceFileFlush();
        return ASE_HWMalfunction;
    }

    m_bRunning = true;
    DriverTrace(kTraceProgress, "start: running, buffer size %d, latency %u samples",
                m_nBufferSize, m_nLatencySamples.load());
    TraceFileFlush();

    // The panel opens without being waited for.
    if (m_bAutoOpenPanel)
        OpenControlPanel(true);
    return ASE_OK;
}

ASIOError CAsioDriver::stop()
{
    if (m_hPanelWindow.load())
        ClosePanel();
    if (m_bRunning) {
        StopStreamThread();
        DriverTrace(kTraceProgress, "stop: after %u buffer switches, %u drop-outs counted",
                    m_nBufferSwitches.load(), m_nDropOuts.load());
        TraceFileFlush();
    }
    m_bRunning = false;
    return ASE_OK;
}
