// start and stop: running and halting the stream thread.
#include "driver/AsioDriver.h"

#include "device/KsAudPin.h"
#include "ks/TraceFile.h"
#include "stream/StreamThread.h"

#include <cstring>


namespace {

// The delay a pin reports for itself, in frames; 0 when it reports none or
// a figure that makes no sense.
long HardwareLatencyFrames(CKsAudPin* pin, double sampleRate)
{
    if (!pin)
        return 0;
    KSRTAUDIO_HWLATENCY latency = {};
    if (FAILED(pin->GetHWLatency(&latency)))
        return 0;
    const ULONG blockAlign = pin->m_pksDataFormatWfx ? pin->m_pksDataFormatWfx->WaveFormatEx.nBlockAlign : 0;
    const double fifo = blockAlign ? static_cast<double>(latency.FifoSize) / blockAlign : 0.0;
    const double delays = (static_cast<double>(latency.ChipsetDelay) + latency.CodecDelay) * 1e-7 * sampleRate;
    const double frames = fifo + delays;
    // More than a second is no device's own delay.
    return frames >= 0.0 && frames <= sampleRate ? static_cast<long>(frames + 0.5) : 0;
}

// Whether an open pin still answers (a state query); an unplugged device
// fails every request on its handles at once.
bool PinAnswers(CKsPin* pin)
{
    KSSTATE state = KSSTATE_STOP;
    return pin && SUCCEEDED(pin->GetState(&state));
}

} // namespace

void CAsioDriver::ComputeLatencies(long bufferSize, long* inputLatency, long* outputLatency)
{
    const StreamRunParams params = RunParams(static_cast<int>(bufferSize), m_bExtraOutputBuffer.load());
    // A looped render buffer is two packets: the one being played and the
    // one being written.
    const bool looped = m_pRenderPin && m_pRenderPin->m_fLooped;
    const unsigned long long trip = StreamRoundTrip(static_cast<ULONG>(bufferSize),
                                                    looped ? 2 : params.renderPackets,
                                                    params.packetFrames);
    *inputLatency = bufferSize + HardwareLatencyFrames(m_pCapturePin, m_dSampleRate);
    *outputLatency = static_cast<long>(trip - static_cast<unsigned long long>(bufferSize)) +
                     HardwareLatencyFrames(m_pRenderPin, m_dSampleRate);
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

    if (!m_pCapturePin || !m_pRenderPin) {
        DriverTrace(kTraceError, "start refused: the device is not open");
        return ASE_NotPresent;
    }

    // The option may have been changed by a panel of another driver since
    // init; the run takes it as it stands now.
    ReadExtraOutputBuffer();

    // What the host was told last: it learns of any change below.
    const long toldOutput = m_nOutputLatency;
    long input = 0, output = 0;
    ComputeLatencies(m_nBufferSize, &input, &output);
    const long renderDelay = HardwareLatencyFrames(m_pRenderPin, m_dSampleRate);
    m_bRunLatencies = false;
    m_nRunOutputFrames = 0;

    // A device unplugged since init fails the start at once, with the reason.
    if (!PinAnswers(m_pCapturePin) || !PinAnswers(m_pRenderPin)) {
        m_openFailure = OpenFailure::Unplugged;
        strcpy(m_szErrorMessage, OpenFailureMessage(m_openFailure));
        DriverTrace(kTraceError, "start refused: %s", m_szErrorMessage);
        TraceFileFlush();
        return ASE_HWMalfunction;
    }

    if (!StartStreamThread()) {
        // Unplugged while starting: the host learns why.
        if (!PinAnswers(m_pCapturePin) || !PinAnswers(m_pRenderPin)) {
            m_openFailure = OpenFailure::Unplugged;
            strcpy(m_szErrorMessage, OpenFailureMessage(m_openFailure));
        }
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
        if (m_nOutputLatency != toldOutput && asioMessage &&
            asioMessage(kAsioSelectorSupported, kAsioLatenciesChanged, nullptr, nullptr) == 1)
            asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);
    }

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
    m_bRunLatencies = false;
    return ASE_OK;
}
