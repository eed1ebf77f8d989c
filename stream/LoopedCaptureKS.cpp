// The capture stream on a capture pin of looped streaming.
#include "stream/LoopedCaptureKS.h"

#include "device/KsAudPin.h"
#include "ks/TraceFile.h"
#include "stream/StreamThread.h"

#include <algorithm>
#include <new>

CLoopedCaptureKS::CLoopedCaptureKS(ULONG nPackets, ULONG nPacketSamples, CKsAudCapPin* pPin)
    : CInputCaptureKS(nPackets, nPacketSamples, pPin)
{
    if (!m_pPin) {
        m_nPackets = 0;
    } else {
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
    }
    // No packet is current until a wait has made one so: each one is being
    // filled by the device.
    m_nCurrentPacket = m_nPackets;
}

CLoopedCaptureKS::~CLoopedCaptureKS()
{
    if (!m_pPin)
        return;
    m_pPin->SetState(KSSTATE_STOP);
    m_pPin->FreeBuffersWithNotification();
    delete[] m_pPackets;
    m_pPackets = nullptr;
}

HRESULT CLoopedCaptureKS::Start()
{
    m_nNextPacket = 0;
    if (!m_pPin)
        return E_FAIL;
    if (m_pPin->m_hNotificationEvent)
        ResetEvent(m_pPin->m_hNotificationEvent);
    m_qwNextStart = 0;
    return Run();
}

bool CLoopedCaptureKS::WaitPacket(ULONG timeoutMs)
{
    if (!m_pPackets || m_nPackets == 0)
        return false;
    if (!Tracked()) {
        if (WaitEvent(m_pPackets[m_nNextPacket].Overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0)
            return false;
        TakeNext();
        return true;
    }
    // The block to take is the next one the device has finished, unless it
    // has come round and begun to write over it: then the oldest finished
    // block that it will not reach for another block (of two, the newest),
    // and the ones before are lost; the device's frames are kept as far as
    // the buffer holds them, as a ring of read requests keeps them.
    // Notifications only wake the loop; the position says what they meant.
    // The device notifies at the middle and the end of its buffer alone: a
    // block in between is waited for as long as the device needs to finish
    // it.
    const ULONGLONG block = m_nPacketSamples;
    const ULONGLONG ring = m_nRingSamples;
    const ULONG keep = m_nPackets > 2 ? m_nPackets - 2 : 1;
    // The first look may take an answer the stream thread has just had (a
    // look for a further block straight after one was taken); after a wait
    // the device is asked again.
    ULONG left = timeoutMs;
    for (bool firstLook = true;; firstLook = false) {
        ULONGLONG played = 0;
        const bool known = firstLook ? m_pPosition->Recent(&played) : m_pPosition->Played(&played);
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

HANDLE CLoopedCaptureKS::WakeEvent(DWORD* dueMs)
{
    *dueMs = INFINITE;
    if (!m_pPackets || m_nPackets == 0)
        return nullptr;
    if (Tracked() && m_nPackets > 2 && m_bPlayedKnown) {
        // The device notifies at the buffer's middle and end only: a block
        // in between is done when its position says so, in this much time.
        const ULONGLONG end = m_qwNextStart + BlockSamples(m_nNextPacket);
        const ULONGLONG left = end > m_qwLastPlayed ? end - m_qwLastPlayed : 0;
        *dueMs = static_cast<DWORD>(std::min<ULONGLONG>(left / (kPinFramesPerMs * m_nFrameSamples) + 1,
                                                        kPacketWaitMs));
    }
    // Every block carries the pin's one notification event.
    return m_pPackets[0].Overlapped.hEvent;
}

bool CLoopedCaptureKS::GetPacketStart(ULONGLONG* sample)
{
    if (m_nCurrentPacket >= m_nPackets || !Tracked())
        return false;
    *sample = m_qwCurrentStart;
    return true;
}

bool CLoopedCaptureKS::IsPacketIntact()
{
    if (!Tracked() || m_nCurrentPacket >= m_nPackets)
        return true;
    // The device writes the current block again once it has come round the
    // whole buffer past its first sample. A recent answer that shows it
    // further than it can reach so soon shows the block intact; nearer, it
    // is asked afresh.
    const ULONGLONG end = m_qwCurrentStart + m_nRingSamples;
    ULONGLONG played = 0;
    if (m_pPosition->Recent(&played) && played + kRecentReachFrames * m_nFrameSamples <= end)
        return true;
    if (!m_pPosition->Played(&played))
        return true;
    return played <= end;
}

ULONG CLoopedCaptureKS::GetSampleCount()
{
    // A block holds what its packet spans (the last one what is left over
    // of a buffer that is no whole number of blocks).
    if (m_nCurrentPacket < m_nPackets)
        return m_pPackets[m_nCurrentPacket].Header.FrameExtent / sizeof(INT32);
    return m_nPacketSamples;
}

// The most any packet of the ring holds.
ULONG CLoopedCaptureKS::GetBufferSamples()
{
    if (m_nPackets >= 2)
        return m_pPackets[m_nPackets - 1].Header.FrameExtent / sizeof(INT32);
    return m_nPacketSamples;
}

void CLoopedCaptureKS::ReleasePacket()
{
    // The device refills the block by itself.
}

ULONG CLoopedCaptureKS::BlockSamples(ULONG index) const
{
    return m_pPackets[index].Header.FrameExtent / sizeof(INT32);
}
