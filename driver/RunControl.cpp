// The parts of start and stop, and the running stream they make and end.
#include "driver/AsioDriver.h"

#include "ks/TraceFile.h"
#include "panel/Settings.h"
#include "stream/StreamThread.h"

CRunningStream::CRunningStream(CStreamRun& run) : m_run(run)
{
    m_run.SetRunning(true);
}

CRunningStream::~CRunningStream()
{
    m_run.Stop();
    m_run.SetRunning(false);
    DriverTrace(kTraceProgress, "stop: after %u buffer switches, %u drop-outs counted",
                m_run.BufferSwitches(), m_run.DropOuts());
    TraceFileFlush();
}

void CAsioDriver::ComputeLatencies(long bufferSize, long* inputLatency, long* outputLatency)
{
    const StreamRunParams params = RunParams(static_cast<int>(bufferSize), m_model.ExtraOutputBuffer());
    // A looped render buffer is as deep as the standard queue, written
    // ahead of a position that may be a step old; the read-ahead the
    // device fetches is among its delays.
    const bool looped = m_device.RenderLooped();
    const unsigned long long trip =
        StreamRoundTrip(static_cast<ULONG>(bufferSize), params.renderPackets, params.packetFrames) +
        (looped ? kPositionStepFrames : 0);
    *inputLatency = bufferSize + m_device.CaptureDelayFrames();
    *outputLatency = static_cast<long>(trip - static_cast<unsigned long long>(bufferSize)) +
                     m_device.RenderDelayFrames();
}

ASIOError CAsioDriver::Start()
{
    if (!m_prepared)
        return ASE_NotPresent;
    // A start while running starts the run again on its thread.
    std::optional<CRunningStream>& running = m_prepared->running;
    if (running)
        running->ForgetLatencies();
    m_set.StartAt(0.0);

    if (!m_device.IsOpen()) {
        DriverTrace(kTraceError, "start refused: the device is not open");
        running.reset();
        return ASE_NotPresent;
    }
    // The option may have been changed by a panel of another driver since
    // init; the run takes it as it stands now.
    ReadExtraOutputBuffer(m_model);

    // A device unplugged since init fails the start at once, with the reason.
    if (!m_device.PinsAnswer())
        return StartFailed(true);
    // What the host takes is asked here, on its own thread.
    m_set.AskHostAtStart();
    if (!m_run.Start(RunContext()))
        return StartFailed(false);

    if (!running)
        running.emplace(m_run);
    DriverTrace(kTraceProgress, "start: running, buffer size %d, latency %u samples",
                m_set.BufferSize(), m_run.LatencySamples());
    TraceFileFlush();
    TakeRunLatencies(*running);

    // The panel opens without being waited for.
    if (m_model.AutoOpenPanel())
        m_panel.OpenFromStart();
    // The host is called from now on: what the device delivered while start
    // ran is handed over first.
    m_run.HandOver();
    return ASE_OK;
}

ASIOError CAsioDriver::StartFailed(bool unpluggedBefore)
{
    // A run that was running before this start does not run on.
    m_prepared->running.reset();
    if (unpluggedBefore) {
        SetErrorMessage(OpenFailureMessage(OpenFailure::Unplugged));
        DriverTrace(kTraceError, "start refused: %s", m_szErrorMessage);
    } else {
        // Unplugged while starting: the host learns why; otherwise the
        // message must not go on saying what the last success said.
        if (!m_device.PinsAnswer())
            SetErrorMessage(OpenFailureMessage(OpenFailure::Unplugged));
        else
            SetErrorMessage("Kelvane Pro did not start streaming: unplug and replug the mixer, "
                            "then restart the program.");
        DriverTrace(kTraceError, "start failed: %s within %lu ms",
                    m_run.DeviceStreamed() ? "the run's figures did not settle"
                                           : "the device delivered no input", kStartWaitMs);
    }
    TraceFileFlush();
    return ASE_HWMalfunction;
}

void CAsioDriver::TakeRunLatencies(CRunningStream& running)
{
    // The streams as the device granted them may queue otherwise than the
    // figures said, and a WaveRT stack tells a pin's own delay only once its
    // buffer is allocated: then the host learns the true figures.
    const long runOutput = static_cast<long>(m_run.RunOutputFrames());
    if (runOutput <= 0)
        return;
    const RunLatencies latencies{ m_set.BufferSize() + m_device.CaptureDelayFrames(),
                                  runOutput + m_device.RenderDelayFrames() };
    running.SetLatencies(latencies);
    const RunLatencies told = m_told;
    m_told = latencies;
    long (*asioMessage)(long, long, void*, double*) = m_set.Callbacks()->asioMessage;
    if ((latencies.input == told.input && latencies.output == told.output) || !asioMessage)
        return;
    const long takes = asioMessage(kAsioSelectorSupported, kAsioLatenciesChanged, nullptr, nullptr);
    DriverTrace(kTraceProgress, "start: latencies input %ld, output %ld (were %ld, %ld); the host "
                "answers %ld to kAsioSelectorSupported(kAsioLatenciesChanged)", latencies.input,
                latencies.output, told.input, told.output, takes);
    if (takes == 1)
        asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);
}

ASIOError CAsioDriver::Stop()
{
    if (m_panel.IsShown())
        m_panel.Close();
    if (m_prepared)
        m_prepared->running.reset();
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
