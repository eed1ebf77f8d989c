// The audio position of a running pin, asked without allocating.
#include "stream/PinPosition.h"

#include "ks/KsPin.h"
#include "ks/KsPlatform.h"
#include "ks/TraceFile.h"

#include <cstring>

namespace {
constexpr DWORD kAnswerWaitMs = 100;     // a position request that pends this long is not waited for
constexpr ULONGLONG kSlackMs = 1000;    // how far past the time gone by a standard position may lie
}

CPinPosition::CPinPosition(CKsPin* pin, ULONG samplesPerFrame, ULONG loopSamples)
    : m_hPin(pin ? pin->GetHandle() : INVALID_HANDLE_VALUE),
      m_hEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_nFrameSamples(samplesPerFrame ? samplesPerFrame : 1),
      m_nLoopSamples(loopSamples),
      m_request(),
      m_reply(),
      m_overlapped(),
      m_qwLast(0),
      m_qwLastTime(0),
      m_bStarted(false)
{
    m_request.Set = KSPROPSETID_Audio;
    m_request.Id = KSPROPERTY_AUDIO_POSITION;
    m_request.Flags = KSPROPERTY_TYPE_GET;
}

CPinPosition::~CPinPosition()
{
    if (m_hEvent)
        CloseHandle(m_hEvent);
}

namespace {
// Microseconds by the performance counter: the time gone by between two
// answers tells how many turns a looped buffer made, and the multimedia
// timer is too coarse for the shortest buffers.
ULONGLONG NowUs()
{
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    if (frequency.QuadPart <= 0)
        return 0;
    const ULONGLONG f = static_cast<ULONGLONG>(frequency.QuadPart);
    const ULONGLONG t = static_cast<ULONGLONG>(now.QuadPart);
    return t / f * 1000000 + t % f * 1000000 / f;
}
} // namespace

void CPinPosition::Restart()
{
    m_qwLast = 0;
    m_qwLastTime = NowUs();
    m_bStarted = true;
    m_bAnswered = false;
    m_bSeen = false;
    m_nWriteLeads = 0;
    m_nMoves = 0;
}

void CPinPosition::Judge(const KSAUDIO_POSITION& position)
{
    const ULONGLONG loopBytes = static_cast<ULONGLONG>(m_nLoopSamples) * sizeof(INT32);
    const bool seen = m_bSeen;
    const ULONGLONG play = m_qwPlayOffset, write = m_qwWriteOffset;
    m_bSeen = true;
    if (!m_bDetect || m_bFollowWrite || position.WriteOffset >= loopBytes || position.PlayOffset >= loopBytes)
        return;
    if (!seen || (position.WriteOffset == write && position.PlayOffset == play))
        return; // the device has not moved
    ++m_nMoves;
    if (position.WriteOffset == write) {
        m_nWriteLeads = 0;
        return; // PlayOffset moves, WriteOffset does not
    }
    // WriteOffset moved: it leads when PlayOffset stood still, or when it
    // stays behind WriteOffset by less than half the buffer (a lag, not a
    // turn); where the two are the same point, PlayOffset is as good.
    const ULONGLONG lag = (position.WriteOffset + loopBytes - position.PlayOffset) % loopBytes;
    const bool leads = position.PlayOffset == play || (lag != 0 && lag < loopBytes / 2);
    m_nWriteLeads = leads ? m_nWriteLeads + 1 : 0;
    if (m_nWriteLeads < kWriteLeadAnswers)
        return;
    m_bFollowWrite = true;
    if (TraceFileActive())
        TraceEvent(position.PlayOffset == play ? "capture position: follows WriteOffset (PlayOffset stands still)"
                                               : "capture position: follows WriteOffset (PlayOffset lags it)",
                   position.WriteOffset);
}

bool CPinPosition::Ask(KSAUDIO_POSITION* position)
{
    if (!m_hEvent || m_hPin == INVALID_HANDLE_VALUE || m_hPin == nullptr)
        return false;
    std::memset(&m_overlapped, 0, sizeof(m_overlapped));
    std::memset(&m_reply, 0, sizeof(m_reply));
    // The lowest bit keeps the completion off a completion port.
    m_overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(m_hEvent) | 1);
    DWORD returned = 0;
    if (!KsPlatform().DeviceIoControl(m_hPin, IOCTL_KS_PROPERTY, &m_request, sizeof(m_request),
                                      &m_reply, sizeof(m_reply), &returned, &m_overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        if (WaitForSingleObject(m_hEvent, kAnswerWaitMs) != WAIT_OBJECT_0)
            return false; // left to complete into m_reply; the next ask starts afresh
        // A request that ended with a failure status returned no position.
        if (m_overlapped.Internal != 0)
            return false;
        returned = static_cast<DWORD>(m_overlapped.InternalHigh);
    }
    if (returned < sizeof(KSAUDIO_POSITION))
        return false;
    *position = m_reply;
    Judge(m_reply);
    m_qwPlayOffset = m_reply.PlayOffset;
    m_qwWriteOffset = m_reply.WriteOffset;
    return true;
}

bool CPinPosition::Played(ULONGLONG* samples)
{
    if (!m_bStarted)
        Restart();
    // The answer holds the device's position at some moment between asking
    // and receiving it. An answer that took long (the thread was preempted
    // on the way) cannot be placed in time closely enough to tell the turns
    // of a looped buffer apart: it is asked again, and not taken if the
    // next answers take as long.
    KSAUDIO_POSITION position;
    ULONGLONG asked = 0, spanUs = 0;
    for (int attempt = 0;; ++attempt) {
        asked = NowUs();
        if (!Ask(&position))
            return false;
        const ULONGLONG answered = NowUs();
        spanUs = answered > asked ? answered - asked : 0;
        if (!m_nLoopSamples || spanUs * kPinFramesPerMs * m_nFrameSamples <= m_nLoopSamples * 1000ull / 4)
            break;
        if (attempt == 2)
            return false;
    }
    const ULONGLONG now = asked + spanUs / 2;
    const ULONGLONG elapsedUs = now > m_qwLastTime ? now - m_qwLastTime : 0;
    const ULONGLONG expected = elapsedUs * kPinFramesPerMs * m_nFrameSamples / 1000;
    const ULONGLONG offset = (m_bFollowWrite ? position.WriteOffset : position.PlayOffset) / sizeof(INT32);
    ULONGLONG value;
    if (m_nLoopSamples == 0) {
        // Counted over the whole stream: it never runs backwards and never
        // runs far ahead of the clock.
        if (offset < m_qwLast || offset - m_qwLast > expected + kSlackMs * kPinFramesPerMs * m_nFrameSamples)
            return false;
        value = offset;
    } else {
        if (offset >= m_nLoopSamples)
            return false;
        // An offset in the buffer: the turns it made since the last answer
        // are the ones that bring it nearest to the time gone by.
        const ULONGLONG loop = m_nLoopSamples;
        const ULONGLONG base = m_qwLast - m_qwLast % loop + offset;
        value = base < m_qwLast ? base + loop : base;
        const ULONGLONG target = m_qwLast + expected;
        while (value + loop / 2 < target)
            value += loop;
    }
    m_qwLast = value;
    m_qwLastTime = now;
    m_bAnswered = true;
    m_qwAnsweredAt = asked + spanUs;
    *samples = value;
    return true;
}

bool CPinPosition::Recent(ULONGLONG* samples)
{
    if (m_bStarted && m_bAnswered) {
        const ULONGLONG now = NowUs();
        if (now >= m_qwAnsweredAt && now - m_qwAnsweredAt <= kRecentAnswerUs) {
            *samples = m_qwLast;
            return true;
        }
    }
    return Played(samples);
}

bool CPinPosition::QueuedEnd(ULONGLONG* samples)
{
    if (m_nLoopSamples != 0)
        return false;
    KSAUDIO_POSITION position;
    if (!Ask(&position) || position.WriteOffset < position.PlayOffset)
        return false;
    *samples = position.WriteOffset / sizeof(INT32);
    return true;
}
