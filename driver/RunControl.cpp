// start and stop: running and halting the stream thread.
#include "driver/AsioDriver.h"

#include "ks/TraceFile.h"
#include "stream/StreamThread.h"

void CAsioDriver::ComputeLatencies(long bufferSize, long* inputLatency, long* outputLatency)
{
    const StreamRunParams params = RunParams(static_cast<int>(bufferSize));
    // A looped render buffer is two packets: the one being played and the next.
    const bool looped = m_device.RenderLooped();
    const long queue = static_cast<long>((looped ? 2 : params.renderPackets) * params.packetFrames);
    *inputLatency = bufferSize + m_device.CaptureDelayFrames();
    *outputLatency = bufferSize + queue + m_device.RenderDelayFrames();
}

ASIOError CAsioDriver::start()
{
    if (!m_pCallbacks)
        return ASE_NotPresent;

    m_bRunning = false;
    m_dSamplePosition = 0.0;
    m_timeStamp.hi = 0;
    m_timeStamp.lo = 0;
    m_nBufferIndex = 0;

    if (!m_device.IsOpen()) {
        DriverTrace(kTraceError, "start refused: the device is not open");
        return ASE_NotPresent;
    }

    long input = 0, output = 0;
    ComputeLatencies(m_nBufferSize, &input, &output);
    const long renderDelay = m_device.RenderDelayFrames();
    m_bRunLatencies = false;
    m_nRunOutputFrames = 0;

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

    // The streams as the device granted them may queue otherwise than the
    // figures said: then the host learns the true ones.
    const long runOutput = static_cast<long>(m_nRunOutputFrames.load());
    if (runOutput > 0) {
        m_nInputLatency = input;
        m_nOutputLatency = runOutput + renderDelay;
        m_bRunLatencies = true;
        long (*asioMessage)(long, long, void*, double*) = m_pCallbacks->asioMessage;
        if (m_nOutputLatency != output && asioMessage &&
            asioMessage(kAsioSelectorSupported, kAsioLatenciesChanged, nullptr, nullptr) == 1)
            asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);
    }

    // The panel opens without being waited for.
    if (m_model.AutoOpenPanel())
        m_panel.OpenFromStart();
    return ASE_OK;
}

ASIOError CAsioDriver::stop()
{
    if (m_panel.IsShown())
        m_panel.Close();
    if (m_bRunning) {
        StopStreamThread();
        DriverTrace(kTraceProgress, "stop: after %u buffer switches, %u drop-outs counted",
                    m_nBufferSwitches.load(), m_nDropOuts.load());
        TraceFileFlush();
    }
    m_bRunning = false;
    m_bRunLatencies = false;
    return ASE_OK;
}
