// Finding the mixer and opening its pins.
#include "driver/AsioDriver.h"

#include "device/HardwareMatch.h"

#include <new>

namespace {

// An enumerator, or null when it could not be made.
CKsEnumFilters* NewEnumerator()
{
    HRESULT hr = S_OK;
    CKsEnumFilters* pEnum = new (std::nothrow) CKsEnumFilters(&hr);
    if (pEnum && FAILED(hr)) {
        delete pEnum;
        pEnum = nullptr;
    }
    return pEnum;
}

} // namespace

bool CAsioDriver::OpenDevice()
{
    // init may come on a host thread other than the one that created the
    // driver; the device open enters COM there and stays entered.
    CoInitialize(nullptr);
    CloseDevice();

    m_pCaptureEnum = NewEnumerator();
    m_pRenderEnum = NewEnumerator();
    if (m_pCaptureEnum)
        m_captureFilters = FindCaptureFilters(*m_pCaptureEnum);
    if (m_pRenderEnum)
        m_renderFilters = FindRenderFilters(*m_pRenderEnum);

    if (!m_captureFilters.empty()) {
        // Every filter is tried with all 14 inputs before any with 2.
        const WORD channelCounts[] = { kMaxInputChannels, 2 };
        for (WORD nChannels : channelCounts) {
            m_nInputChannels = nChannels;
            for (CKsAudCapFilter* pFilter : m_captureFilters) {
                m_pCapturePin = CreateCaptureEndpoint(pFilter, m_dSampleRate, nChannels);
                if (m_pCapturePin)
                    break;
            }
            if (m_pCapturePin)
                break;
        }
    }

    for (CKsAudRenFilter* pFilter : m_renderFilters) {
        m_pRenderPin = CreateRenderEndpoint(pFilter, m_dSampleRate, &m_nOutputChannels);
        if (m_pRenderPin)
            break;
    }

    return !m_captureFilters.empty() && !m_renderFilters.empty();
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

bool CAsioDriver::IsMixerInUse()
{
    if (!m_pCapturePin) {
        for (CKsAudCapFilter* pFilter : m_captureFilters)
            if (IsEndpointInUse(pFilter, true))
                return true;
    }
    if (!m_pRenderPin) {
        for (CKsAudRenFilter* pFilter : m_renderFilters)
            if (IsEndpointInUse(pFilter, false))
                return true;
    }
    return false;
}
