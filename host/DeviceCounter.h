// Follows the virtual mixer's frame counter on the inputs that carry it.
//
// The virtual mixer plays a counter on every input that no loopback feeds:
// the input's number + 1 in the top byte of the 32-bit sample, the low 16
// bits of the device's frame count below it, the lowest byte 0. The count
// includes frames that the device produced while nobody read them, so each
// frame a host is handed must be the one after the frame before: a jump
// ahead is audio lost, a jump back is old or repeated audio. The driver may
// hand the samples over with the sign inverted; either sign is recognised,
// and a step of one unit from the conversions is allowed.
//
// An input is followed from the first buffer in which it plainly carries
// the counter; inputs that never do are left alone. All storage is taken in
// Setup; Scan allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "host/BreakLog.h"

namespace khost {

class DeviceCounter {
public:
    static constexpr long long kPeriod = 65536;  // the counter repeats after this many frames
    // A position skip of this value: the position does not count yet (the
    // run's first switches, at position 0). A jump found then is told if the
    // first position that counts is ahead by as much.
    static constexpr long long kNotCountingYet = -2;

    // False when out of memory.
    bool Setup(long inputs, long bufferSize);

    // One buffer of every input; `samples[c]` holds bufferSize frames of
    // input c, the first of them input frame `base`. `positionSkip`: the
    // frames by which the driver's sample position moved beyond one buffer
    // at this switch (0: by one buffer; kNotCountingYet; other negative
    // values: not known). `gapFrames`:
    // the host's clock since the previous switch, in frames (0 if none).
    void Scan(const int32_t* const* samples, long long base, long long positionSkip,
              double gapFrames, BreakLog& log);
    // Closes a stretch of samples off the counter still open at the end.
    void Finish(BreakLog& log);

    bool Followed() const { return m_reference >= 0; }
    long InputCount() const { return m_followedInputs; }
    long FirstInput() const { return m_reference; }
    long LastInput() const { return m_lastInput; }
    long long FollowedFrom() const { return m_followedFrom; }  // input frame
    long long CheckedFrames() const { return m_checked; }

    uint64_t Breaks() const { return m_breaks; }          // jumps of the counter
    uint64_t LostFrames() const { return m_lost; }        // frames never handed over
    uint64_t StaleFrames() const { return m_stale; }      // frames handed over again or late
    uint64_t OffFrames() const { return m_off; }          // frames not (all) on the counter
    uint64_t OffStretches() const { return m_offStretches; }
    uint64_t ToldBreaks() const { return m_toldBreaks; }  // jumps the sample position told
    uint64_t ToldFrames() const { return m_toldFrames; }  // their jumps, in frames
    uint64_t UntoldLostFrames() const { return m_untoldLost; }  // lost in jumps not told
    uint64_t UncertainBreaks() const { return m_uncertain; }

private:
    // The 16-bit frame field of `value` decoded with `polarity`, or -1 when
    // the sample is not a counter sample of channel byte `channelByte` (0:
    // any channel byte; the one found is stored there).
    static long Decode(int32_t value, int polarity, uint32_t& channelByte);
    void Recognise(const int32_t* const* samples, long long base);
    void CloseOff(BreakLog& log);
    // The first position that counts is `positionSkip` ahead: the jumps found
    // before it are told when they add up to it. Answers what is left of it.
    long long SettleEarlyJumps(long long positionSkip, BreakLog& log);

    long m_inputs = 0;
    long m_bufferSize = 0;
    std::vector<signed char> m_polarity;   // per input: +1, -1, 0 (not followed)
    std::vector<uint32_t> m_channelByte;   // per followed input
    long m_reference = -1;                 // lowest followed input
    long m_lastInput = -1;
    long m_followedInputs = 0;
    long long m_followedFrom = -1;

    long m_previous = -1;          // frame field of the last good frame
    long long m_unwrapped = 0;     // the counter of the last good frame, unwrapped
    long long m_highest = 0;       // the highest counter handed over so far
    long long m_pendingOff = 0;    // frames off the counter since the last good one
    long long m_offStart = -1;     // input frame where the open off stretch began
    long long m_offFrames = 0;
    long long m_checked = 0;

    uint64_t m_breaks = 0, m_lost = 0, m_stale = 0, m_off = 0, m_offStretches = 0;
    uint64_t m_toldBreaks = 0, m_toldFrames = 0, m_untoldLost = 0, m_uncertain = 0;

    // Jumps ahead found while the position did not count yet.
    static constexpr size_t kEarlyJumps = 8;
    struct EarlyJump {
        uint64_t logIndex;
        long long frames, lost;
    };
    EarlyJump m_early[kEarlyJumps] = {};
    size_t m_earlyCount = 0;
    bool m_earlyOverflow = false;
};

} // namespace khost
