/*
 * Measures lost time from switch times. Setup comes first; Add waits out the start, fixes the
 * origin, then tracks the lowest lag per window; CloseWindow compares floors, and Finish closes
 * the last window.
 */
#include "host/ClockTracker.h"

#include <algorithm>

namespace khost {

void ClockTracker::Setup(double period, double sampleRate)
{
    *this = ClockTracker();
    m_period = period;
    m_rate = sampleRate;
}

void ClockTracker::Add(double now, uint32_t n)
{
    if (n == 0)
        m_first = now;
    if (!m_settled) {
        if (n < kMinWindowSwitches || now - m_first < kSettleSeconds)
            return;
        m_settled = true;
        m_k0 = n;
        m_t0 = now;
        m_window = 0;
    }
    const double rel = now - m_t0;
    const long window = long(rel / kWindowSeconds);
    if (window != m_window) {
        CloseWindow();
        m_window = window;
    }
    m_floor = std::min(m_floor, rel - double(n - m_k0) * m_period);
    ++m_count;
}

void ClockTracker::CloseWindow()
{
    if (m_count >= kMinWindowSwitches) {
        if (m_havePrevious && m_floor - m_previousFloor > m_period) {
            ++m_lostEvents;
            m_lostFrames += (m_floor - m_previousFloor) * m_rate;
        }
        // After the first window the reference only rises, so climbing back from a dip is no loss.
        // At period 0.01 and 48000 Hz, floors 0 then 0.025 add 1200 frames.
        if (!m_havePrevious || m_floor > m_previousFloor)
            m_previousFloor = m_floor;
        m_havePrevious = true;
    }
    m_floor = INFINITY;
    m_count = 0;
}

} // namespace khost
