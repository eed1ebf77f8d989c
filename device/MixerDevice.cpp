// Finding the mixer and opening its pins.
#include "device/MixerDevice.h"

#include "device/HardwareMatch.h"
#include "ks/TraceFile.h"

#include <objbase.h>

#include <new>

namespace {

// An enumerator, or null when it could not be made; *pbOutOfMemory tells
// whether memory was what it lacked.
CKsEnumFilters* NewEnumerator(bool* pbOutOfMemory)
{
    HRESULT hr = S_OK;
    CKsEnumFilters* pEnum = new (std::nothrow) CKsEnumFilters(&hr);
    if (!pEnum || IsOutOfMemoryAnswer(hr))
        *pbOutOfMemory = true;
    if (pEnum && FAILED(hr)) {
        delete pEnum;
        pEnum = nullptr;
    }
    return pEnum;
}

// The cause of a failed open, from what the pin creations met.
OpenFailure PinFailure(const EndpointOutcome& outcome, OpenFailure refused)
{
    if (outcome.bOutOfMemory)
        return OpenFailure::OutOfMemory;
    if (outcome.bHeld)
        return OpenFailure::Held;
    if (outcome.bBusy)
        return OpenFailure::InUse;
    if (outcome.bGone)
        return OpenFailure::Unplugged;
    return refused;
}

// The delay a pin reports for itself, in frames; 0 when it reports none or
// a figure that makes no sense.
long PinDelayFrames(CKsAudPin* pin, double sampleRate)
{
    if (!pin)
        return 0;
    KSRTAUDIO_HWLATENCY latency = {};
    if (FAILED(pin->GetDeviceLatency(&latency)))
        return 0;
    const ULONG blockAlign = pin->m_pksDataFormatWfx ? pin->m_pksDataFormatWfx->WaveFormatEx.nBlockAlign : 0;
    const double fifo = blockAlign ? static_cast<double>(latency.FifoSize) / blockAlign : 0.0;
    const double delays = (static_cast<double>(latency.ChipsetDelay) + latency.CodecDelay) * 1e-7 * sampleRate;
    const double frames = fifo + delays;
    // More than a second is no device's own delay.
    return frames >= 0.0 && frames <= sampleRate ? static_cast<long>(frames + 0.5) : 0;
}

} // namespace

bool CMixerDevice::Open()
{
    // init may come on a host thread other than the one that created the
    // driver; the device open enters COM there and stays entered.
    CoInitialize(nullptr);
    Close();

    bool outOfMemory = false;
    m_pCaptureEnum = NewEnumerator(&outOfMemory);
    m_pRenderEnum = NewEnumerator(&outOfMemory);
    DriverTrace(kTraceProgress, "looking for the mixer: audio filters whose path carries %s",
                kHardwareIdFragment);
    if (m_pCaptureEnum)
        m_captureFilters = FindCaptureFilters(*m_pCaptureEnum);
    if (m_pRenderEnum)
        m_renderFilters = FindRenderFilters(*m_pRenderEnum);
    DriverTrace(kTraceProgress, "found %u capture and %u render filters of the mixer",
                static_cast<unsigned>(m_captureFilters.size()),
                static_cast<unsigned>(m_renderFilters.size()));

    EndpointOutcome captureOutcome, renderOutcome;
    if (!m_captureFilters.empty()) {
        // Every filter is tried with all 14 inputs before any with 2.
        const WORD channelCounts[] = { kMaxInputChannels, 2 };
        for (WORD nChannels : channelCounts) {
            m_nInputChannels = nChannels;
            for (CKsAudCapFilter* pFilter : m_captureFilters) {
                m_pCapturePin =
                    CreateCaptureEndpoint(pFilter, m_dSampleRate, nChannels, &captureOutcome);
                if (m_pCapturePin || captureOutcome.bHeld)
                    break;
            }
            if (m_pCapturePin || captureOutcome.bHeld)
                break;
        }
    }

    for (CKsAudRenFilter* pFilter : m_renderFilters) {
        m_pRenderPin =
            CreateRenderEndpoint(pFilter, m_dSampleRate, &m_nOutputChannels, &renderOutcome);
        if (m_pRenderPin)
            break;
    }

    if (m_pCapturePin && m_pRenderPin) {
        m_pCapturePin->LearnDeviceLatency();
        m_pRenderPin->LearnDeviceLatency();
    }

    m_bCaptureHeld = !m_pCapturePin && captureOutcome.bHeld;
    m_bRenderHeld = !m_pRenderPin && renderOutcome.bHeld;
    if (m_bCaptureHeld || m_bRenderHeld)
        DriverTrace(kTraceError, "%sthe %s pin%s (a program plays or records through the mixer "
                    "in shared mode)",
                    kHeldPinTag,
                    m_bCaptureHeld && m_bRenderHeld ? "capture and the render"
                    : m_bCaptureHeld                ? "capture"
                                                    : "render",
                    m_bCaptureHeld && m_bRenderHeld ? "s" : "");

    // Without both pins the driver cannot stream: init fails with the
    // reason, rather than succeeding into a start that cannot.
    if (m_captureFilters.empty() || m_renderFilters.empty())
        m_openFailure = outOfMemory ? OpenFailure::OutOfMemory : OpenFailure::NoMixer;
    else if (m_bCaptureHeld || m_bRenderHeld)
        m_openFailure = OpenFailure::Held;
    else if (!m_pCapturePin)
        m_openFailure = PinFailure(captureOutcome, OpenFailure::CaptureRefused);
    else if (!m_pRenderPin)
        m_openFailure = PinFailure(renderOutcome, OpenFailure::RenderRefused);
    else
        m_openFailure = OpenFailure::None;
    return m_openFailure == OpenFailure::None;
}

void CMixerDevice::Close()
{
    // The pins belong to the enumerators' filters: drop them first.
    m_pCapturePin = nullptr;
    m_pRenderPin = nullptr;
    m_captureFilters.clear();
    m_renderFilters.clear();
    delete m_pCaptureEnum;
    m_pCaptureEnum = nullptr;
    delete m_pRenderEnum;
    m_pRenderEnum = nullptr;
    m_nInputChannels = 0;
    m_nOutputChannels = 0;
}

bool CMixerDevice::PinsAnswer() const
{
    KSSTATE state = KSSTATE_STOP;
    return m_pCapturePin && m_pRenderPin && SUCCEEDED(m_pCapturePin->GetState(&state)) &&
           SUCCEEDED(m_pRenderPin->GetState(&state));
}

long CMixerDevice::CaptureDelayFrames() const
{
    return PinDelayFrames(m_pCapturePin, m_dSampleRate);
}

long CMixerDevice::RenderDelayFrames() const
{
    return PinDelayFrames(m_pRenderPin, m_dSampleRate);
}

const char* OpenFailureSummary(OpenFailure failure)
{
    switch (failure) {
    case OpenFailure::None:
        return "opened";
    case OpenFailure::NoMixer:
        return "the mixer is not among the audio devices";
    case OpenFailure::CaptureRefused:
        return "the capture pin refused every format";
    case OpenFailure::RenderRefused:
        return "the render pin refused every format";
    case OpenFailure::InUse:
        return "a pin is in use: close the programs that play or record through the mixer";
    case OpenFailure::OutOfMemory:
        return "memory ran out";
    case OpenFailure::Unplugged:
        return "the mixer went away during the open";
    case OpenFailure::Held:
        return "Windows audio holds a pin: close the programs that play or record through the mixer, "
               "or make it not the default device";
    }
    return "the open failed";
}
