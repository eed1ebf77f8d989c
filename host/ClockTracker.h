// Lost time against the clock: the lag of each switch behind an ideal
// clock, taken at its lowest in windows of a second (so that late callbacks
// that catch up count for nothing); a rise of that floor from one window to
// the next by more than one buffer is audio that never reached the host.
// Kept switch by switch, with no storage, for runs of any length.
#pragma once

#include <cmath>
#include <cstdint>

namespace khost {

class ClockTracker {
public:
    void Setup(double period, double sampleRate);
    // Switch number n (from 0) came at `now` seconds. On the stream thread:
    // allocates nothing.
    void Add(double now, uint32_t n);
    void Finish() { CloseWindow(); }
    uint32_t LostEvents() const { return m_lostEvents; }
    double LostFrames() const { return m_lostFrames; }

private:
    static constexpr double kSettleSeconds = 0.5;  // start-up may deliver a burst
    static constexpr double kWindowSeconds = 1.0;
    static constexpr uint32_t kMinWindowSwitches = 8;

    void CloseWindow();

    double m_period = 0, m_rate = 0;
    double m_first = 0, m_t0 = 0;
    uint32_t m_k0 = 0;
    bool m_settled = false;
    long m_window = 0;
    double m_floor = INFINITY;
    uint32_t m_count = 0;
    double m_previousFloor = 0;
    bool m_havePrevious = false;
    uint32_t m_lostEvents = 0;
    double m_lostFrames = 0;
};

} // namespace khost
