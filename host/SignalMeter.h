// Levels and signal helpers of the host tool, cheap enough for the buffer
// switch: no allocation, plain arithmetic.
#pragma once

#include <cstdint>
#include <string>

namespace khost {

constexpr double kFullScale = 2147483648.0; // 2^31, full scale of a 32-bit sample

// Peak and RMS of one channel over a run.
struct LevelMeter {
    uint32_t peak = 0;       // largest magnitude seen
    double sumSquares = 0;   // in full-scale units squared
    uint64_t samples = 0;

    void Add(const int32_t* samples, long count);
    double PeakDb() const;   // dBFS, -inf for silence
    double RmsDb() const;
};

// "-12.0" or "-inf"
std::string FormatDb(double db);

// A sine generator that keeps its phase across buffers.
struct ToneGenerator {
    double phase = 0;       // radians, kept in [0, 2 pi)
    double step = 0;        // radians per frame
    double amplitude = 0;   // fraction of full scale

    void Setup(double hz, double sampleRate, double level);
    double Next();
};

} // namespace khost
