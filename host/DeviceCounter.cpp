/*
 * Follows a frame number carried in the device's input samples and turns irregularities in it into
 * breaks and totals. Setup comes first, then Scan takes the buffers one by one in order, since the
 * expected frame, the open stretch of bad samples and the early jumps all carry over from one
 * buffer to the next. Scan first has Recognise find the inputs with the counter, then compares
 * each frame with the one expected. Finish logs what is still open at the end.
 */
#include "host/DeviceCounter.h"

#include <cmath>

namespace khost {

namespace {

constexpr long kFrameMask = 0xFFFF;
// The conversions to and from float on the way may leave a sample a unit or
// two off; anything further is not a counter sample.
constexpr long long kSlack = 4;

} // namespace

bool DeviceCounter::Setup(long inputs, long bufferSize)
{
    *this = DeviceCounter();
    m_inputs = inputs;
    m_bufferSize = bufferSize;
    try {
        m_polarity.assign(size_t(inputs), 0);
        m_channelByte.assign(size_t(inputs), 0);
    } catch (...) {
        return false;
    }
    return true;
}

// Rounds to the nearest multiple of 256, then reads the frame from bits 8 to 23 and the channel
// byte from the bits above: 0x01000502 rounds to 0x01000500, channel 1, frame 5. Returns -1 for
// anything else, silence included. A channelByte of 0 adopts the channel found; any other value
// must match it.
long DeviceCounter::Decode(int32_t value, int polarity, uint32_t& channelByte)
{
    const long long x = polarity > 0 ? (long long)value : -(long long)value;
    if (x <= 0)
        return -1;
    const long long rounded = (x + 128) & ~0xFFLL;
    if (rounded > 0x7FFFFFFFLL || x - rounded > kSlack || rounded - x > kSlack)
        return -1;
    const uint32_t channel = uint32_t(rounded >> 24);
    if (channel == 0)
        return -1;
    if (channelByte == 0)
        channelByte = channel;
    else if (channel != channelByte)
        return -1;
    return long((rounded >> 8) & kFrameMask);
}

// An input carries the counter when every sample of the buffer decodes with
// one sign and one channel byte and most of them follow the one before.
void DeviceCounter::Recognise(const int32_t* const* samples, long long base)
{
    if (m_bufferSize < 2)
        return;
    for (long c = 0; c < m_inputs; ++c) {
        for (int polarity : { 1, -1 }) {
            uint32_t channel = 0;
            long previous = -1;
            long steps = 0;
            bool all = true;
            for (long i = 0; i < m_bufferSize && all; ++i) {
                const long f = Decode(samples[c][i], polarity, channel);
                if (f < 0)
                    all = false;
                else if (previous >= 0 && f == ((previous + 1) & kFrameMask))
                    ++steps;
                previous = f;
            }
            // At least half of the steps must be by one, so a jump inside this buffer does not
            // prevent recognition: 64 samples have 63 steps and need 32.
            if (!all || 2 * steps < m_bufferSize - 1)
                continue;
            m_polarity[size_t(c)] = (signed char)polarity;
            m_channelByte[size_t(c)] = channel;
            if (m_reference < 0)
                m_reference = c;
            m_lastInput = c;
            ++m_followedInputs;
            break;
        }
    }
    if (m_reference < 0)
        return;
    m_followedFrom = base;
    // The first frame of this buffer is taken as the one expected.
    uint32_t channel = m_channelByte[size_t(m_reference)];
    const long first = Decode(samples[m_reference][0], m_polarity[size_t(m_reference)], channel);
    // Standing one frame before the first makes its difference zero, so recognition itself logs no
    // break.
    m_previous = (first - 1) & kFrameMask;
    m_unwrapped = m_highest = first - 1;
}

void DeviceCounter::CloseOff(BreakLog& log)
{
    if (m_offStart < 0)
        return;
    ++m_offStretches;
    log.Add(BreakKind::CounterOff, m_offStart, m_offFrames);
    m_offStart = -1;
    m_offFrames = 0;
}

// Jumps seen before the position counted become told if the first usable skip covers their sum,
// and the rest of the skip is returned: jumps of 64 and 128 with a skip of 256 leave 64. After an
// overflow the list is incomplete, so nothing is settled; the list is emptied either way.
long long DeviceCounter::SettleEarlyJumps(long long positionSkip, BreakLog& log)
{
    long long early = 0;
    for (size_t k = 0; k < m_earlyCount; ++k)
        early += m_early[k].frames;
    if (!m_earlyOverflow && early > 0 && positionSkip >= early) {
        for (size_t k = 0; k < m_earlyCount; ++k) {
            ++m_toldBreaks;
            m_toldFrames += uint64_t(m_early[k].frames);
            m_untoldLost -= uint64_t(m_early[k].lost);
            log.MarkTold(m_early[k].logIndex);
        }
        positionSkip -= early;
    }
    m_earlyCount = 0;
    m_earlyOverflow = false;
    return positionSkip;
}

void DeviceCounter::Scan(const int32_t* const* samples, long long base, long long positionSkip,
                         double gapFrames, BreakLog& log)
{
    if (!Followed()) {
        Recognise(samples, base);
        if (!Followed())
            return;
    }
    const bool early = positionSkip == kNotCountingYet;
    if (!early && positionSkip >= 0 && (m_earlyCount || m_earlyOverflow))
        positionSkip = SettleEarlyJumps(positionSkip, log);
    for (long i = 0; i < m_bufferSize; ++i) {
        // The frame as the followed inputs tell it: all must agree.
        long frame = -1;
        bool off = false;
        for (long c = m_reference; c <= m_lastInput; ++c) {
            if (!m_polarity[size_t(c)])
                continue;
            // A copy, so that Decode checks against the recognised byte and cannot alter it.
            uint32_t channel = m_channelByte[size_t(c)];
            const long f = Decode(samples[c][i], m_polarity[size_t(c)], channel);
            if (f < 0)
                off = true;
            else if (frame < 0)
                frame = f;
            else if (f != frame)
                off = true;
        }
        ++m_checked;
        if (off) {
            // Inputs that disagree make the frame off, yet the first readable number still moves
            // the counter on below.
            ++m_off;
            if (m_offStart < 0)
                m_offStart = base + i;
            ++m_offFrames;
        } else {
            CloseOff(log);
        }
        if (frame < 0) {
            // Not on the counter at all: it stands in place of a frame.
            ++m_pendingOff;
            continue;
        }
        const long expected = long((m_previous + 1 + m_pendingOff) & kFrameMask);
        long long delta = (frame - expected) & kFrameMask;
        // The shorter way round decides between ahead and back: expecting 0xFFFE and reading 2 is
        // 4 ahead, not a long way back.
        if (delta >= kPeriod / 2)
            delta -= kPeriod;
        bool told = false, uncertain = false;
        if (delta != 0) {
            // A position skip falls between buffers, so only the first sample can match it. The
            // counter shows the skip only modulo its period: with 65536 frames, a skip of 70000
            // appears as 4464 and is restored to 70000 here.
            if (i == 0 && positionSkip > 0 &&
                (((positionSkip - delta) % kPeriod) + kPeriod) % kPeriod == 0) {
                delta = positionSkip;
                told = true;
            } else if (i == 0 && gapFrames > double(kPeriod / 2)) {
                // A wait this long may hide whole periods of the counter:
                // the size is taken from the clock.
                const double estimate = gapFrames - double(m_bufferSize);
                delta += (long long)std::llround((estimate - double(delta)) / double(kPeriod)) * kPeriod;
                uncertain = true;
            }
        }
        m_unwrapped += 1 + m_pendingOff + delta;
        long long lost = 0;
        if (m_unwrapped > m_highest) {
            // Loss is measured from the highest frame seen, so a return from old audio is not
            // counted as lost: back at 90 after 100, then on to 105, is a jump of 14 but a loss of
            // 4. Unreadable samples took the place of frames and are subtracted too, which can
            // push the result below zero.
            lost = m_unwrapped - m_highest - 1 - m_pendingOff;
            if (lost < 0)
                lost = 0;
            m_lost += uint64_t(lost);
            m_highest = m_unwrapped;
        } else {
            ++m_stale;
        }
        if (delta != 0) {
            ++m_breaks;
            if (told) {
                ++m_toldBreaks;
                m_toldFrames += uint64_t(delta);
            } else {
                m_untoldLost += uint64_t(lost);
                if (early && delta > 0) {
                    // Total() is read before the Add below, so it is the index this break is about
                    // to get, as MarkTold expects.
                    if (m_earlyCount < kEarlyJumps)
                        m_early[m_earlyCount++] = { log.Total(), delta, lost };
                    else
                        m_earlyOverflow = true;
                }
            }
            if (uncertain)
                ++m_uncertain;
            log.Add(delta > 0 ? BreakKind::CounterSkip : BreakKind::CounterBack, base + i,
                    delta > 0 ? delta : -delta, lost, told, uncertain);
        }
        m_pendingOff = 0;
        m_previous = frame;
    }
}

// Needed after the last Scan: a stretch of off samples is logged only when a good one ends it, so
// one that reaches the end would otherwise be missing.
void DeviceCounter::Finish(BreakLog& log)
{
    CloseOff(log);
}

} // namespace khost
