// The render stream on a kernel-streaming render pin.
#include "stream/OutputRenderKS.h"

#include "device/KsAudPin.h"

#include <cstring>
#include <new>

namespace {
constexpr DWORD kDrainWaitMs = 100; // per packet still queued at destruction
}

COutputRenderKS::COutputRenderKS(ULONG nPackets, ULONG nPacketSamples, CKsAudRenPin* pPin)
    : m_pPackets(nullptr),
      m_pSampleBuffer(nullptr),
      m_nPackets(nPackets),
      m_nPacketSamples(nPacketSamples),
      m_pPin(pPin),
      m_nCurrentPacket(0)
{
    if (!m_pPin) {
        m_nPackets = 0;
    } else if (Looped()) {
        m_pPackets = SetUpLoopedRing(m_pPin, 2, nPacketSamples, &m_nPacketSamples, &m_nPackets);
        // The pin keeps its buffer from run to run: what the last run left
        // in it must not be played again when this one starts.
        if (m_pPackets)
            std::memset(m_pPackets[0].Header.Data, 0,
                        m_pPackets[0].Header.FrameExtent + m_pPackets[1].Header.FrameExtent);
        if (m_pPackets && m_pPackets[0].Header.FrameExtent == m_pPackets[1].Header.FrameExtent)
            m_pPosition = new (std::nothrow) CPinPosition(m_pPin, FrameSamples(m_pPin), 2 * m_nPacketSamples);
    } else if (AllocateStandardRing(m_nPackets, m_nPacketSamples,
                                    m_nPacketSamples * sizeof(INT32), &m_pPackets,
                                    &m_pSampleBuffer)) {
        // Silence is queued first: it is what the device plays while the
        // stream thread warms up. A stopped pin completes what it is sent
        // at once, empty.
        m_pPin->Pause();
        for (ULONG i = 0; i < m_nPackets; ++i) {
            StreamPacket& packet = m_pPackets[i];
            if (packet.Overlapped.hEvent)
                m_pPin->WriteData(&packet.Header, &packet.Overlapped);
            m_qwQueuedEnd += m_nPacketSamples;
        }
        m_pPosition = new (std::nothrow) CPinPosition(m_pPin, FrameSamples(m_pPin), 0);
    } else {
        m_nPackets = 0;
    }
}

COutputRenderKS::~COutputRenderKS()
{
    if (!m_pPin)
        return;
    // What is still queued is discarded rather than played out.
    m_pPin->Reset();
    m_pPin->SetState(KSSTATE_STOP);
    if (Looped()) {
        m_pPin->FreeBuffersWithNotification();
        delete[] m_pPackets;
    } else {
        ReleaseStandardRing(m_pPackets, m_pSampleBuffer, m_nPackets,
                            m_bCurrentPlayed ? m_nCurrentPacket : m_nPackets, kDrainWaitMs);
    }
    delete m_pPosition;
    m_pPosition = nullptr;
    m_pPackets = nullptr;
    m_pSampleBuffer = nullptr;
}

bool COutputRenderKS::Looped() const
{
    // The pin is driven the way it was opened: a capture pin is opened for
    // looped streaming even when the first interface it lists is standard.
    return m_pPin && m_pPin->m_fLooped;
}

HRESULT COutputRenderKS::Start()
{
    if (!m_pPin)
        return E_FAIL;
    HRESULT hr = m_pPin->SetState(KSSTATE_RUN);
    if (m_pPosition)
        m_pPosition->Restart();
    return hr;
}

void COutputRenderKS::SetStopEvent(HANDLE event)
{
    m_hStop = event;
}

bool COutputRenderKS::WaitEvent(HANDLE event, ULONG timeoutMs)
{
    if (!m_hStop)
        return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
    HANDLE handles[2] = {event, m_hStop};
    return WaitForMultipleObjects(2, handles, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

int COutputRenderKS::GetPlayStart(ULONGLONG* sample)
{
    if (!m_pPackets || m_nPackets == 0 || !m_pPosition)
        return kPlayNext;
    if (Looped()) {
        // The half chosen for its next turn may be playing already (the loop
        // was away since it was chosen): then it has played as it stood, and
        // the packet goes to the half after the one playing now.
        ULONGLONG played = 0;
        if (m_pPosition->Played(&played) && played >= m_qwPlayStart) {
            const ULONGLONG turn = played / m_nPacketSamples;
            m_nCurrentPacket = static_cast<ULONG>((turn + 1) % 2);
            m_qwPlayStart = (turn + 1) * m_nPacketSamples;
        }
        *sample = m_qwPlayStart;
        return kPlayKnown;
    }
    // The packet queued last has been played too: the device has nothing
    // left, and what is queued now plays as soon as it arrives.
    const StreamPacket& last = m_pPackets[(m_nCurrentPacket + m_nPackets - 1) % m_nPackets];
    if (last.Overlapped.Internal != STATUS_PENDING)
        return kPlayNow;
    *sample = m_qwQueuedEnd;
    return kPlayKnown;
}

bool COutputRenderKS::GetDevicePosition(ULONGLONG* sample)
{
    return m_pPosition && m_pPosition->Played(sample);
}

void COutputRenderKS::WritePacket(const INT32* samples)
{
    if (!m_pPackets || m_nPackets == 0 || !samples)
        return;
    std::memcpy(m_pPackets[m_nCurrentPacket].Header.Data, samples,
                static_cast<size_t>(m_nPacketSamples) * sizeof(INT32));
}

INT32* COutputRenderKS::PacketData()
{
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    return static_cast<INT32*>(m_pPackets[m_nCurrentPacket].Header.Data);
}

void COutputRenderKS::ShortenPacket(ULONG samples)
{
    if (samples > 0 && samples < m_nPacketSamples)
        m_nShortSamples = samples;
}

void COutputRenderKS::SubmitPacket()
{
    if (m_pPackets && m_nPackets && !Looped()) {
        StreamPacket& packet = m_pPackets[m_nCurrentPacket];
        const ULONG samples = m_nShortSamples ? m_nShortSamples : m_nPacketSamples;
        m_nShortSamples = 0;
        packet.Header.DataUsed = samples * sizeof(INT32);
        m_pPin->WriteData(&packet.Header, &packet.Overlapped);
        // After a time with nothing queued the packet begins where the device
        // says its requests end, less this packet; otherwise right after the
        // one before.
        const StreamPacket& before = m_pPackets[(m_nCurrentPacket + m_nPackets - 1) % m_nPackets];
        ULONGLONG end = 0;
        if (before.Overlapped.Internal != STATUS_PENDING && m_pPosition &&
            m_pPosition->QueuedEnd(&end) && end >= m_qwQueuedEnd + samples)
            m_qwQueuedEnd = end;
        else
            m_qwQueuedEnd += samples;
    }
    if (m_pPackets && m_nPackets && Looped()) {
        m_qwWritten[m_nCurrentPacket & 1] = m_qwPlayStart;
        m_bCurrentPlayed = false;
        m_nCurrentPacket ^= 1;
        return;
    }
    m_bCurrentPlayed = false;
    m_nCurrentPacket = m_nCurrentPacket + 1 >= m_nPackets ? 0 : m_nCurrentPacket + 1;
}

bool COutputRenderKS::WaitPacket(ULONG timeoutMs)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    if (Looped() && m_pPosition) {
        // The half to fill is the one the device is not playing, for the
        // turn when it plays it next, unless it has been filled for that
        // turn already. Halves the device came round to while the loop was
        // away were played as they stood; the position says how many.
        const ULONGLONG half = m_nPacketSamples;
        const DWORD start = GetTickCount();
        for (;;) {
            ULONGLONG played = 0;
            if (m_pPosition->Played(&played)) {
                const ULONGLONG turn = played / half;
                const ULONG free = static_cast<ULONG>((turn + 1) % 2);
                const ULONGLONG next = (turn + 1) * half;
                if (m_qwWritten[free] != next) {
                    m_nCurrentPacket = free;
                    m_qwPlayStart = next;
                    m_bCurrentPlayed = true;
                    return true;
                }
            }
            const DWORD waited = GetTickCount() - start;
            if (waited >= timeoutMs ||
                !WaitEvent(m_pPackets[0].Overlapped.hEvent, timeoutMs - waited))
                return false;
        }
    }
    if (!WaitEvent(m_pPackets[m_nCurrentPacket].Overlapped.hEvent, timeoutMs))
        return false;
    m_bCurrentPlayed = true;
    return true;
}

ULONG COutputRenderKS::GetPacketSamples()
{
    return m_nPacketSamples;
}
