// Finding the mixer and opening its pins.
#include "driver/AsioDriver.h"

#include "device/HardwareMatch.h"
#include "ks/TraceFile.h"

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
    if (outcome.bBusy)
        return OpenFailure::InUse;
    if (outcome.bGone)
        return OpenFailure::Unplugged;
    return refused;
}

} // namespace

bool CAsioDriver::OpenDevice()
{
    // init may come on a host thread other than the one that created the
    // driver; the device open enters COM there and stays entered.
    CoInitialize(nullptr);
    CloseDevice();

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
                if (m_pCapturePin)
                    break;
            }
            if (m_pCapturePin)
                break;
        }
    }

    for (CKsAudRenFilter* pFilter : m_renderFilters) {
        m_pRenderPin =
            CreateRenderEndpoint(pFilter, m_dSampleRate, &m_nOutputChannels, &renderOutcome);
        if (m_pRenderPin)
            break;
    }

    // Without both pins the driver cannot stream: init fails with the
    // reason, rather than succeeding into a start that cannot.
    if (m_captureFilters.empty() || m_renderFilters.empty())
        m_openFailure = outOfMemory ? OpenFailure::OutOfMemory : OpenFailure::NoMixer;
    else if (!m_pCapturePin)
        m_openFailure = PinFailure(captureOutcome, OpenFailure::CaptureRefused);
    else if (!m_pRenderPin)
        m_openFailure = PinFailure(renderOutcome, OpenFailure::RenderRefused);
    else
        m_openFailure = OpenFailure::None;
    return m_openFailure == OpenFailure::None;
}

const char* OpenFailureMessage(OpenFailure failure)
{
    switch (failure) {
    case OpenFailure::None:
        return "ASIO OK";
    case OpenFailure::NoMixer:
        return "Kelvane Pro not found among the audio devices: connect it by USB, switch it on, "
               "then restart the program.";
    case OpenFailure::CaptureRefused:
        return "Kelvane Pro found, but its recording (capture) pin refused every format: unplug "
               "and replug the mixer, then try again.";
    case OpenFailure::RenderRefused:
        return "Kelvane Pro found, but its playback (render) pin refused every format: unplug "
               "and replug the mixer, then try again.";
    case OpenFailure::InUse:
        return "Kelvane Pro is in use by another program: close the other programs that use the "
               "mixer, then try again.";
    case OpenFailure::Unplugged:
        return "Kelvane Pro was unplugged: connect it by USB again, then reset the driver in the program "
               "or restart it.";
    case OpenFailure::OutOfMemory:
        return "Out of memory while opening the Kelvane Pro: close other programs, then try again.";
    }
    return "ASIO Driver open Failure!";
}

void CAsioDriver::CloseDevice()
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
}
