// The capture stream on a kernel-streaming capture pin.
#include "stream/InputCaptureKS.h"

#include "device/KsAudPin.h"

namespace {
constexpr DWORD kDrainWaitMs = 100; // per packet still queued at destruction
// Lag, in halves, beyond which a wake may stand for two notifications: the
// device's position is read to find out. The lag is an estimate from the
// thread's own clock; the timing noise of punctual wakes stays well below.
constexpr double kCheckLagHalves = 0.5;
// Lag beyond which whole halves went by unseen even though the half index
// is still in step with the device.
constexpr double kLostLagHalves = 1.5;
}

CInputCaptureKS::CInputCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin)
    : m_pPackets(nullptr),
      m_pSampleBuffer(nullptr),
      m_nPackets(nPackets),
      m_nPacketSamples(nPacketSamples),
      m_pPin(pPin),
      m_nNextPacket(0),
      m_nCurrentPacket(0),
      m_dHalfTicks(0.0),
      m_llLastWake(0),
      m_dBehind(0.0),
      m_nSkips(0)
{
    if (!m_pPin) {
        m_nPackets = 0;
    } else if (Looped()) {
        m_pPackets = SetUpLoopedRing(m_pPin, nPacketSamples, &m_nPacketSamples);
        m_nPackets = m_pPackets ? 2 : 0;
    } else if (AllocateStandardRing(m_nPackets, m_nPacketSamples, 0, &m_pPackets,
                                    &m_pSampleBuffer)) {
        for (ULONG i = 0; i < m_nPackets; ++i) {
            StreamPacket& packet = m_pPackets[i];
            // A packet without an event is never queued: the wait that
            // reaches it fails and the run ends.
            if (!packet.Overlapped.hEvent)
                continue;
            ResetEvent(packet.Overlapped.hEvent);
            m_pPin->ReadData(&packet.Header, &packet.Overlapped);
        }
    } else {
        m_nPackets = 0;
    }
    m_nNextPacket = 0;
    // No packet is current until a wait has made one so: each one is queued
    // (or, looped, being filled by the device).
    m_nCurrentPacket = m_nPackets;
}

CInputCaptureKS::~CInputCaptureKS()
{
    if (!m_pPin)
        return;
    m_pPin->SetState(KSSTATE_STOP);
    if (Looped()) {
        m_pPin->FreeBuffersWithNotification();
        delete[] m_pPackets;
    } else {
        ReleaseStandardRing(m_pPackets, m_pSampleBuffer, m_nPackets, m_nCurrentPacket, kDrainWaitMs);
    }
    m_pPackets = nullptr;
    m_pSampleBuffer = nullptr;
}

bool CInputCaptureKS::Looped() const
{
    // The pin is driven the way it was opened: a capture pin is opened for
    // looped streaming even when the first interface it lists is standard.
    return m_pPin && m_pPin->m_fLooped;
}

HRESULT CInputCaptureKS::Start()
{
    m_nNextPacket = 0;
    if (!m_pPin)
        return E_FAIL;
    if (Looped() && m_pPin->m_hNotificationEvent)
        ResetEvent(m_pPin->m_hNotificationEvent);
    HRESULT hr = m_pPin->SetState(KSSTATE_RUN);
    // The device's pace: a half in performance-counter ticks, from the
    // format the pin runs in. Without a usable rate there is no check.
    m_dHalfTicks = 0.0;
    m_dBehind = 0.0;
    LARGE_INTEGER frequency, now;
    const WAVEFORMATEX* wfx = m_pPin->m_pksDataFormatWfx ? &m_pPin->m_pksDataFormatWfx->WaveFormatEx
                                                         : nullptr;
    if (Looped() && m_pPackets && wfx && wfx->nAvgBytesPerSec && QueryPerformanceFrequency(&frequency) &&
        frequency.QuadPart > 0 && QueryPerformanceCounter(&now)) {
        m_dHalfTicks = static_cast<double>(m_pPackets[0].Header.FrameExtent) *
                       static_cast<double>(frequency.QuadPart) / wfx->nAvgBytesPerSec;
        m_llLastWake = now.QuadPart;
    }
    return hr;
}

void CInputCaptureKS::Flush(ULONG timeoutMs)
{
    for (ULONG round = 0; round < 4 * m_nPackets; ++round) {
        if (WaitPacket(timeoutMs))
            ReleasePacket();
    }
}

bool CInputCaptureKS::WaitPacket(ULONG timeoutMs)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    if (WaitForSingleObject(m_pPackets[m_nNextPacket].Overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0)
        return false;
    if (Looped() && m_dHalfTicks > 0.0)
        CheckPace();
    m_nCurrentPacket = m_nNextPacket;
    m_nNextPacket = m_nNextPacket + 1 == m_nPackets ? 0 : m_nNextPacket + 1;
    return true;
}

const INT32* CInputCaptureKS::GetData()
{
    if (m_nCurrentPacket >= m_nPackets)
        return nullptr;
    return static_cast<const INT32*>(m_pPackets[m_nCurrentPacket].Header.Data);
}

ULONG CInputCaptureKS::GetSampleCount()
{
    if (Looped()) {
        // A half holds what its packet spans (the second half of a buffer
        // of an odd number of samples holds one more).
        if (m_nCurrentPacket < m_nPackets)
            return m_pPackets[m_nCurrentPacket].Header.FrameExtent / sizeof(INT32);
        return m_nPacketSamples;
    }
    if (m_nCurrentPacket >= m_nPackets)
        return 0;
    const KSSTREAM_HEADER& header = m_pPackets[m_nCurrentPacket].Header;
    // The device reports what it filled; never more than the packet holds.
    ULONG used = header.DataUsed < header.FrameExtent ? header.DataUsed : header.FrameExtent;
    return used / sizeof(INT32);
}

// The most any packet of the ring holds.
ULONG CInputCaptureKS::GetBufferSamples()
{
    if (Looped() && m_nPackets == 2)
        return m_pPackets[1].Header.FrameExtent / sizeof(INT32);
    return m_nPacketSamples;
}

void CInputCaptureKS::ReleasePacket()
{
    // Looped: the device refills the half by itself.
    if (Looped() || m_nCurrentPacket >= m_nPackets)
        return;
    StreamPacket& packet = m_pPackets[m_nCurrentPacket];
    packet.Header.DataUsed = 0;
    ResetEvent(packet.Overlapped.hEvent);
    m_pPin->ReadData(&packet.Header, &packet.Overlapped);
    m_nCurrentPacket = m_nPackets;
}

ULONG CInputCaptureKS::GetPacketSamples()
{
    return m_nPacketSamples;
}

ULONG CInputCaptureKS::GetSkips()
{
    return m_nSkips;
}

// Every wake should come one half after the one before; what it comes later
// adds to the lag, a wake that finds the thread waiting clears it. A lag
// past a check threshold means the device may have signalled twice since the
// last wake: its position tells.
void CInputCaptureKS::CheckPace()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const double behind =
        m_dBehind + static_cast<double>(now.QuadPart - m_llLastWake) / m_dHalfTicks - 1.0;
    m_dBehind = behind > 0.0 ? behind : 0.0;
    m_llLastWake = now.QuadPart;
    if (m_dBehind > kCheckLagHalves)
        Rephase();
}

// Takes next the half that the device completed last, the one it is not
// writing, and sets the lag to how far it has got into the half it is
// writing.
void CInputCaptureKS::Rephase()
{
    const double behind = m_dBehind;
    m_dBehind = 0.0;
    KSAUDIO_POSITION position = {};
    const ULONG first = m_pPackets[0].Header.FrameExtent;
    const ULONG total = first + m_pPackets[1].Header.FrameExtent;
    if (FAILED(m_pPin->GetPosition(&position)) || first == 0 || total <= first) {
        // No position to go by: the check stays off for this run rather
        // than asking on every late wake.
        m_dHalfTicks = 0.0;
        return;
    }
    const ULONG offset = static_cast<ULONG>(position.PlayOffset % total);
    const ULONG writing = offset < first ? 0 : 1;
    const double into = writing == 0 ? static_cast<double>(offset) / first
                                     : static_cast<double>(offset - first) / (total - first);
    // The position accounts for every notification up to the read. One
    // still pending can only be from a boundary the device has just passed
    // (the next one is more than half a half away): it is taken now.
    if (into < 0.5)
        WaitForSingleObject(m_pPin->m_hNotificationEvent, 0);
    bool lost = behind - into >= kLostLagHalves;
    if (writing == m_nNextPacket) {
        // Two notifications merged into one wake: the half next in turn is
        // the one being written. Its partner holds the latest whole half.
        m_nNextPacket = 1 - writing;
        lost = true;
    }
    if (lost)
        ++m_nSkips;
    m_dBehind = into;
}
