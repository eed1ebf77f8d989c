// The breaks a session's checks find in the audio, in the order found:
// where each one is (the input frame, the switch and its time in the run),
// what it is and how large. Storage for the listed breaks is taken in
// Setup; once it is full, further breaks are only counted.
#pragma once

#include <cstdint>
#include <vector>

namespace khost {

enum class BreakKind : unsigned char {
    CounterSkip,  // the device's frame counter jumped ahead: frames lost
    CounterBack,  // it went back: old or repeated audio handed over again
    CounterOff,   // samples that are not the counter (or disagree between inputs)
    LoopWrong,    // frames of the looped audio that are not what was played
};

struct Break {
    BreakKind kind = BreakKind::CounterSkip;
    bool told = false;       // counter: the sample position jumped by the same frames;
                             // looped audio: a loss message can belong to it
    bool uncertain = false;  // the size may be off by whole counter periods
    uint32_t switchNumber = 0;
    double seconds = 0;      // time of the switch since the first one
    long long inputFrame = 0;
    long long frames = 0;    // jumped ahead or back, off, or wrong
    long long lost = 0;      // for a jump ahead: the frames never handed over
};

class BreakLog {
public:
    // False when out of memory.
    bool Setup(size_t listed)
    {
        *this = BreakLog();
        try {
            m_breaks.reserve(listed);
        } catch (...) {
            return false;
        }
        m_capacity = listed;
        return true;
    }

    // The switch that the following breaks belong to.
    void SetSwitch(uint32_t switchNumber, double seconds)
    {
        m_switch = switchNumber;
        m_seconds = seconds;
    }

    void Add(BreakKind kind, long long inputFrame, long long frames, long long lost = 0,
             bool told = false, bool uncertain = false)
    {
        ++m_total;
        if (m_breaks.size() >= m_capacity)
            return;
        Break b;
        b.kind = kind;
        b.told = told;
        b.uncertain = uncertain;
        b.switchNumber = m_switch;
        b.seconds = m_seconds;
        b.inputFrame = inputFrame;
        b.frames = frames;
        b.lost = lost;
        m_breaks.push_back(b);  // within the reserved storage: never allocates
    }

    // The break that was the `index`th found (from 0) is told after all.
    void MarkTold(uint64_t index)
    {
        if (index < m_breaks.size())
            m_breaks[size_t(index)].told = true;
    }

    uint64_t Total() const { return m_total; }
    const std::vector<Break>& Listed() const { return m_breaks; }

private:
    std::vector<Break> m_breaks;
    size_t m_capacity = 0;
    uint64_t m_total = 0;
    uint32_t m_switch = 0;
    double m_seconds = 0;
};

} // namespace khost
