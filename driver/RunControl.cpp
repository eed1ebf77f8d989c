// start and stop: running and halting the stream thread.
#include "driver/AsioDriver.h"

#include "ks/TraceFile.h"
#include "panel/Settings.h"
#include "stream/StreamThread.h"

#include <cstring>

void CAsioDriver::ComputeLatencies(long bufferSize, long* inputLatency, long* outputLatency)
{
    const StreamRunParams params = RunParams(static_cast<int>(bufferSize), m_model.ExtraOutputBuffer());
    // A looped render buffer is two packets: the one being played and the
    // one being written.
    const bool looped = m_device.RenderLooped();
    const unsigned long long trip = StreamRoundTrip(static_cast<ULONG>(bufferSize),
                                                    looped ? 2 : params.renderPackets,
                                                    params.packetFrames);
    *inputLatency = bufferSize + m_device.CaptureDelayFrames();
    *outputLatency = static_cast<long>(trip - static_cast<unsigned long long>(bufferSize)) +
                     m_device.RenderDelayFrames();
}

ASIOError CAsioDriver::start()
{
    if (!m_set.IsPrepared())
        return ASE_NotPresent;

    m_run.SetRunning(false);
    m_set.StartAt(0.0);

    if (!m_device.IsOpen()) {
        DriverTrace(kTraceError, "start refused: the device is not open");
        return ASE_NotPresent;
    }

    // The option may have been changed by a panel of another driver since
    // init; the run takes it as it stands now.
    ReadExtraOutputBuffer(m_model);

    // What the host was told last: it learns of any change below.
    const long toldOutput = m_nOutputLatency;
    long input = 0, output = 0;
    ComputeLatencies(m_set.BufferSize(), &input, &output);
    m_bRunLatencies = false;

    // A device unplugged since init fails the start at once, with the reason.
    if (!m_device.PinsAnswer()) {
        strcpy(m_szErrorMessage, OpenFailureMessage(OpenFailure::Unplugged));
        DriverTrace(kTraceError, "start refused: %s", m_szErrorMessage);
        TraceFileFlush();
        return ASE_HWMalfunction;
    }

    // What the host takes is asked here, on its own thread.
    m_set.AskHostAtStart();
    if (!m_run.Start(RunContext())) {
        // Unplugged while starting: the host learns why.
        if (!m_device.PinsAnswer())
            strcpy(m_szErrorMessage, OpenFailureMessage(OpenFailure::Unplugged));
        DriverTrace(kTraceError, "start failed: the stream did not complete %u buffer switches in "
                    "%lu ms", kStartSwitches, kStartWaitMs);
        TraceFileFlush();
        return ASE_HWMalfunction;
    }

    m_run.SetRunning(true);
    DriverTrace(kTraceProgress, "start: running, buffer size %d, latency %u samples",
                m_set.BufferSize(), m_run.LatencySamples());
    TraceFileFlush();

    // The streams as the device granted them may queue otherwise than the
    // figures said, and a WaveRT stack tells a pin's own delay only once its
    // buffer is allocated: then the host learns the true figures.
    const long toldInput = m_nInputLatency;
    const long runOutput = static_cast<long>(m_run.RunOutputFrames());
    if (runOutput > 0) {
        m_nInputLatency = m_set.BufferSize() + m_device.CaptureDelayFrames();
        m_nOutputLatency = runOutput + m_device.RenderDelayFrames();
        m_bRunLatencies = true;
        long (*asioMessage)(long, long, void*, double*) = m_set.Callbacks()->asioMessage;
        if ((m_nOutputLatency != toldOutput || m_nInputLatency != toldInput) && asioMessage &&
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
    if (m_run.IsRunning()) {
        m_run.Stop();
        DriverTrace(kTraceProgress, "stop: after %u buffer switches, %u drop-outs counted",
                    m_run.BufferSwitches(), m_run.DropOuts());
        TraceFileFlush();
    }
    m_run.SetRunning(false);
    m_bRunLatencies = false;
    return ASE_OK;
}

StreamRunContext CAsioDriver::RunContext()
{
    StreamRunContext context;
    context.pCapturePin = m_device.CapturePin();
    context.pRenderPin = m_device.RenderPin();
    context.inputChannels = m_device.InputChannels();
    context.outputChannels = m_device.OutputChannels();
    context.sampleRate = m_device.SampleRate();
    // The option as start read it for this run.
    context.extraOutputBuffer = m_model.ExtraOutputBuffer();
    m_set.FillRunContext(context);
    return context;
}
