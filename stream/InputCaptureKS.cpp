// The capture stream on a kernel-streaming capture pin.
#include "stream/InputCaptureKS.h"

#include "device/KsAudPin.h"
#include "ks/TraceFile.h"
#include "stream/StreamThread.h"

#include <algorithm>
#include <new>

namespace {
constexpr DWORD kDrainWaitMs = 100; // per packet still queued at destruction
}

CInputCaptureKS::CInputCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin)
    : m_pPackets(nullptr),
      m_pSampleBuffer(nullptr),
      m_nPackets(nPackets),
      m_nPacketSamples(nPacketSamples),
      m_pPin(pPin),
      m_nNextPacket(0),
      m_nCurrentPacket(0),
      m_nFrameSamples(FrameSamples(pPin))
{
    if (!m_pPin) {
        m_nPackets = 0;
    } else if (Looped()) {
        m_pPackets = SetUpLoopedRing(m_pPin, nPackets, nPacketSamples, &m_nPacketSamples, &m_nPackets);
        for (ULONG i = 0; i < m_nPackets; ++i)
            m_nRingSamples += m_pPackets[i].Header.FrameExtent / sizeof(INT32);
        if (m_pPackets)
            m_pPosition = new (std::nothrow) CPinPosition(m_pPin, m_nFrameSamples, m_nRingSamples);
        if (m_pPosition) {
            m_pPosition->DetectRecordPoint();
            if (TraceFileActive())
                TraceEvent("capture position: follows PlayOffset until WriteOffset is seen to lead it", 0);
        }
        // Blocks beyond the two halves are found by the position alone.
        if (m_pPackets && m_nPackets > 2 && !m_pPosition) {
            delete[] m_pPackets;
            m_pPackets = nullptr;
            m_nPackets = 0;
        }
    } else if (AllocateStandardRing(m_nPackets, m_nPacketSamples, 0, &m_pPackets,
                                    &m_pSampleBuffer)) {
        m_pStarts = new (std::nothrow) ULONGLONG[m_nPackets]();
        if (m_pStarts)
            m_pPosition = new (std::nothrow) CPinPosition(m_pPin, FrameSamples(m_pPin), 0);
        // A stopped pin completes what it is sent at once, empty.
        m_pPin->Pause();
        for (ULONG i = 0; i < m_nPackets; ++i) {
            StreamPacket& packet = m_pPackets[i];
            // A packet without an event is never queued: the wait that
            // reaches it fails and the run ends.
            if (!packet.Overlapped.hEvent)
                continue;
            ResetEvent(packet.Overlapped.hEvent);
            if (FAILED(m_pPin->ReadData(&packet.Header, &packet.Overlapped)))
                packet.Overlapped.Internal = STATUS_PENDING;
            // Queued before the pin runs: the device fills them in order
            // from its first frame.
            if (m_pStarts)
                m_pStarts[i] = m_qwQueuedEnd;
            m_qwQueuedEnd += m_nPacketSamples;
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
    delete m_pPosition;
    delete[] m_pStarts;
    m_pPosition = nullptr;
    m_pStarts = nullptr;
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
    m_qwNextStart = 0;
    HRESULT hr = m_pPin->SetState(KSSTATE_RUN);
    if (m_pPosition)
        m_pPosition->Restart();
    return hr;
}

void CInputCaptureKS::SetStopEvent(HANDLE event)
{
    m_hStop = event;
}

DWORD CInputCaptureKS::WaitEvent(HANDLE event, ULONG timeoutMs)
{
    if (!m_hStop)
        return WaitForSingleObject(event, timeoutMs);
    HANDLE handles[2] = {event, m_hStop};
    return WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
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
    if (Looped() && Tracked()) {
        // The block to take is the next one the device has finished, unless
        // it has come round and begun to write over it: then the oldest
        // finished block that it will not reach for another block (of two,
        // the newest), and the ones before are lost; the device's frames are
        // kept as far as the buffer holds them, as a ring of read requests
        // keeps them. Notifications only wake the loop; the position says
        // what they meant. The device notifies at the middle and the end of
        // its buffer alone: a block in between is waited for as long as the
        // device needs to finish it.
        const ULONGLONG block = m_nPacketSamples;
        const ULONGLONG ring = m_nRingSamples;
        const ULONG keep = m_nPackets > 2 ? m_nPackets - 2 : 1;
        ULONG left = timeoutMs;
        for (;;) {
            ULONGLONG played = 0;
            const bool known = m_pPosition->Played(&played);
            m_bPlayedKnown = known;
            if (known)
                m_qwLastPlayed = played;
            if (known && played >= m_qwNextStart + BlockSamples(m_nNextPacket)) {
                ULONG index = m_nNextPacket;
                ULONGLONG first = m_qwNextStart;
                if (played > first + ring) {
                    // The block the device is writing, then `keep` back.
                    const ULONGLONG turn = played / ring;
                    const ULONG writing =
                        static_cast<ULONG>(std::min<ULONGLONG>((played % ring) / block, m_nPackets - 1));
                    const bool lastTurn = writing < keep;
                    index = lastTurn ? writing + m_nPackets - keep : writing - keep;
                    first = (lastTurn ? turn - 1 : turn) * ring + static_cast<ULONGLONG>(index) * block;
                }
                m_nCurrentPacket = index;
                m_qwCurrentStart = first;
                m_qwNextStart = first + BlockSamples(index);
                m_nNextPacket = index + 1 == m_nPackets ? 0 : index + 1;
                return true;
            }
            if (left == 0)
                return false;
            ULONG wait = left;
            if (known && m_nPackets > 2) {
                const ULONGLONG due = (m_qwNextStart + BlockSamples(m_nNextPacket) - played) /
                                          (kPinFramesPerMs * m_nFrameSamples) + 1;
                wait = static_cast<ULONG>(std::min<ULONGLONG>(wait, due));
            }
            const DWORD before = GetTickCount();
            const DWORD woke = WaitEvent(m_pPackets[0].Overlapped.hEvent, wait);
            if (woke == WAIT_TIMEOUT) {
                left -= wait;
            } else if (woke == WAIT_OBJECT_0) {
                const DWORD took = GetTickCount() - before;
                left = took >= left ? 0 : left - took;
            } else {
                return false; // stopped, or the wait failed
            }
        }
    }
    if (WaitEvent(m_pPackets[m_nNextPacket].Overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0)
        return false;
    TakeStandard();
    m_bSignalLeft = false;
    return true;
}

void CInputCaptureKS::TakeStandard()
{
    m_nCurrentPacket = m_nNextPacket;
    m_nNextPacket = m_nNextPacket + 1 == m_nPackets ? 0 : m_nNextPacket + 1;
    if (m_pStarts)
        m_qwCurrentStart = m_pStarts[m_nCurrentPacket];
}

bool CInputCaptureKS::TakePacket(bool woken)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    // A looped buffer is asked where the device is; untracked, its
    // notification is looked at.
    if (Looped())
        return WaitPacket(0);
    // A completed request says so in its OVERLAPPED; its event's signal,
    // if the wait has not used it up (`woken`: the last wait returned this
    // packet's event), is cleared when it is queued again.
    const StreamPacket& packet = m_pPackets[m_nNextPacket];
    if (!packet.Overlapped.hEvent || packet.Overlapped.Internal == STATUS_PENDING)
        return false;
    TakeStandard();
    m_bSignalLeft = !woken;
    return true;
}

HANDLE CInputCaptureKS::WakeEvent(DWORD* dueMs)
{
    *dueMs = INFINITE;
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    if (Looped() && Tracked() && m_nPackets > 2 && m_bPlayedKnown) {
        // The device notifies at the buffer's middle and end only: a block
        // in between is done when its position says so, in this much time.
        const ULONGLONG end = m_qwNextStart + BlockSamples(m_nNextPacket);
        const ULONGLONG left = end > m_qwLastPlayed ? end - m_qwLastPlayed : 0;
        *dueMs = static_cast<DWORD>(std::min<ULONGLONG>(left / (kPinFramesPerMs * m_nFrameSamples) + 1,
                                                        kPacketWaitMs));
    }
    return m_pPackets[Looped() ? 0 : m_nNextPacket].Overlapped.hEvent;
}

bool CInputCaptureKS::GetPacketStart(ULONGLONG* sample)
{
    if (m_nCurrentPacket >= m_nPackets || !(m_pStarts || (Looped() && Tracked())))
        return false;
    *sample = m_qwCurrentStart;
    return true;
}

bool CInputCaptureKS::IsPacketIntact()
{
    if (!Looped() || !Tracked() || m_nCurrentPacket >= m_nPackets)
        return true;
    // The device writes the current block again once it has come round the
    // whole buffer past its first sample.
    ULONGLONG played = 0;
    if (!m_pPosition->Played(&played))
        return true;
    return played <= m_qwCurrentStart + m_nRingSamples;
}

bool CInputCaptureKS::GetDevicePosition(ULONGLONG* sample)
{
    return m_pPosition && m_pPosition->Played(sample);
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
        // A block holds what its packet spans (the last one what is left
        // over of a buffer that is no whole number of blocks).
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
    if (Looped() && m_nPackets >= 2)
        return m_pPackets[m_nPackets - 1].Header.FrameExtent / sizeof(INT32);
    return m_nPacketSamples;
}

void CInputCaptureKS::ReleasePacket()
{
    // Looped: the device refills the block by itself.
    if (Looped() || m_nCurrentPacket >= m_nPackets)
        return;
    StreamPacket& packet = m_pPackets[m_nCurrentPacket];
    const StreamPacket& before = m_pPackets[(m_nCurrentPacket + m_nPackets - 1) % m_nPackets];
    // Packets begin on multiples of the packet size, as the run's first ones
    // did. After the device had nowhere to put its frames for a while, it
    // fills the next request from wherever it is then: the request queued
    // behind that one is shortened to end on a multiple again, so that the
    // packets after it complete with the host's halves rather than a packet
    // after them.
    ULONG samples = m_nPacketSamples;
    if (m_pStarts && before.Overlapped.Internal == STATUS_PENDING) {
        const ULONG offGrid = static_cast<ULONG>(m_qwQueuedEnd % m_nPacketSamples);
        if (offGrid && offGrid % m_nFrameSamples == 0)
            samples = m_nPacketSamples - offGrid;
    }
    packet.Header.FrameExtent = samples * sizeof(INT32);
    packet.Header.DataUsed = 0;
    if (m_bSignalLeft)
        ResetEvent(packet.Overlapped.hEvent);
    m_bSignalLeft = true;
    // A request the device refused never completes: its wait ends the run
    // as a silent device's does.
    if (FAILED(m_pPin->ReadData(&packet.Header, &packet.Overlapped)))
        packet.Overlapped.Internal = STATUS_PENDING;
    if (m_pStarts) {
        // The packet follows the one queued before it, unless that one had
        // already been filled: then the device had nowhere to put its frames
        // for a while, and where this one begins is where the device says
        // the requests it holds end, less this packet.
        ULONGLONG start = m_qwQueuedEnd;
        ULONGLONG end = 0;
        if (before.Overlapped.Internal != STATUS_PENDING && m_pPosition &&
            m_pPosition->QueuedEnd(&end) && end >= m_qwQueuedEnd + samples)
            start = end - samples;
        m_pStarts[m_nCurrentPacket] = start;
        m_qwQueuedEnd = start + samples;
    }
    m_nCurrentPacket = m_nPackets;
}

ULONG CInputCaptureKS::BlockSamples(ULONG index) const
{
    return m_pPackets[index].Header.FrameExtent / sizeof(INT32);
}

ULONG CInputCaptureKS::GetPacketSamples()
{
    return m_nPacketSamples;
}
