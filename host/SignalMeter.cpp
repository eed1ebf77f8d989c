/*
 * Keeps a running peak and sum of squares per channel, so decibels are worked out only on request,
 * and makes the sine for the outputs.
 */
#include "host/SignalMeter.h"

#include <cmath>
#include <cstdio>

namespace khost {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

void LevelMeter::Add(const int32_t* s, long count)
{
    double sum = 0;
    uint32_t p = peak;
    for (long i = 0; i < count; ++i) {
        const int64_t v = s[i];
        // Negated in 64 bits: -2147483648 has no positive 32-bit counterpart, but its magnitude
        // 2147483648 fits the unsigned peak.
        const uint32_t magnitude = uint32_t(v < 0 ? -v : v);
        if (magnitude > p)
            p = magnitude;
        const double x = double(v) / kFullScale;
        sum += x * x;
    }
    peak = p;
    sumSquares += sum;
    samples += uint64_t(count > 0 ? count : 0);
}

double LevelMeter::PeakDb() const
{
    return peak == 0 ? -INFINITY : 20.0 * std::log10(double(peak) / kFullScale);
}

double LevelMeter::RmsDb() const
{
    if (samples == 0 || sumSquares <= 0)
        return -INFINITY;
    return 10.0 * std::log10(sumSquares / double(samples));
}

std::string FormatDb(double db)
{
    if (!std::isfinite(db) || db < -200)
        return "-inf";
    char text[16];
    // Anything above -0.05 prints as 0.0, which keeps "-0.0" out of the report.
    std::snprintf(text, sizeof(text), "%.1f", db > -0.05 ? 0.0 : db);
    return text;
}

void ToneGenerator::Setup(double hz, double sampleRate, double level)
{
    phase = 0;
    step = sampleRate > 0 ? kTwoPi * hz / sampleRate : 0;
    amplitude = level;
}

double ToneGenerator::Next()
{
    const double v = amplitude * std::sin(phase);
    phase += step;
    // One subtraction is enough only while step stays below a full turn, so hz must be below the
    // sample rate.
    if (phase >= kTwoPi)
        phase -= kTwoPi;
    return v;
}

} // namespace khost
