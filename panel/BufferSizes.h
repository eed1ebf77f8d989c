// The buffer sizes the driver offers: the control panel's list, the ends
// getBufferSize answers, and the preference before the user picks one.
#pragma once

// Powers of two, smallest first (getBufferSize answers granularity -1).
inline constexpr int kBufferSizes[] = { 64, 128, 256, 512, 1024, 2048 };
inline constexpr int kBufferSizeCount =
    static_cast<int>(sizeof(kBufferSizes) / sizeof(kBufferSizes[0]));
inline constexpr int kMinBufferSize = kBufferSizes[0];
inline constexpr int kMaxBufferSize = kBufferSizes[kBufferSizeCount - 1];
inline constexpr int kDefaultPreferredBufferSize = 256;

constexpr bool BufferSizesArePowersOfTwo()
{
    for (int i = 0; i < kBufferSizeCount; ++i)
        if (kBufferSizes[i] <= 0 || (kBufferSizes[i] & (kBufferSizes[i] - 1)) != 0 ||
            (i > 0 && kBufferSizes[i] != 2 * kBufferSizes[i - 1]))
            return false;
    return true;
}
static_assert(BufferSizesArePowersOfTwo(), "every power of two from the smallest to the largest");

constexpr bool IsOfferedBufferSize(int size)
{
    for (int s : kBufferSizes)
        if (s == size)
            return true;
    return false;
}
static_assert(IsOfferedBufferSize(kDefaultPreferredBufferSize));
