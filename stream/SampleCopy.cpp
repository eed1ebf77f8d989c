// The per-packet sample work in integers: de-interleaving capture, building
// render packets, both with the sign inverted, and the fade-in.

// SSE2 for the loops (already the target of the 32-bit build, and part of
// every 64-bit one), and IEEE single precision for the fade (the x87 unit
// would compute in extended precision). Set before any header, so that the
// intrinsics share these options.
#pragma GCC target("sse2", "fpmath=sse")

#include "stream/SampleCopy.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cstring>
#include <iterator>

namespace {

// -x for four samples, -2^31 becoming 2^31 - 1: 0 - x wraps -2^31 onto
// itself, and the comparison's all-ones lowers exactly those lanes by one.
inline __m128i Negate4(__m128i x)
{
    const __m128i wrapped = _mm_sub_epi32(_mm_setzero_si128(), x);
    return _mm_add_epi32(wrapped, _mm_cmpeq_epi32(x, _mm_set1_epi32(INT_MIN)));
}

inline __m128i Load4(const INT32* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store4(INT32* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// One block of 4 device channels over whole groups of 4 frames: the 4 rows
// are turned around in registers so that each register holds one
// channel's 4 frames, negated and stored. Lanes is the mask of the lanes
// that some route takes; the others are neither computed nor stored.
// Stride is the frame's channel count when it is known when compiling (the
// mixer's 14), 0 for any other: a known stride leaves enough registers on
// a 32-bit build for the rows and all four buffers.
template <ULONG Stride, unsigned Lanes>
void CopyBlock(const INT32* packet, size_t channels, INT32* const* lanes, ULONG frames, size_t at)
{
    const size_t stride = Stride ? Stride : channels;
    INT32* const d0 = (Lanes & 1) ? lanes[0] + at : nullptr;
    INT32* const d1 = (Lanes & 2) ? lanes[1] + at : nullptr;
    INT32* const d2 = (Lanes & 4) ? lanes[2] + at : nullptr;
    INT32* const d3 = (Lanes & 8) ? lanes[3] + at : nullptr;
    const INT32* p = packet;
    for (ULONG f = 0; f + 4 <= frames; f += 4, p += 4 * stride) {
        // The rows are loaded again for the second pair of lanes (the stores
        // in between may alias them as far as the compiler knows): that
        // keeps the registers live at once within what a 32-bit build has.
        if (Lanes & 3) {
            const __m128i t0 = _mm_unpacklo_epi32(Load4(p), Load4(p + stride)); // a0 a1 b0 b1
            const __m128i t1 = _mm_unpacklo_epi32(Load4(p + 2 * stride), Load4(p + 3 * stride)); // a2 a3 b2 b3
            if (Lanes & 1)
                Store4(d0 + f, Negate4(_mm_unpacklo_epi64(t0, t1)));
            if (Lanes & 2)
                Store4(d1 + f, Negate4(_mm_unpackhi_epi64(t0, t1)));
        }
        if (Lanes & 12) {
            const __m128i t2 = _mm_unpackhi_epi32(Load4(p), Load4(p + stride)); // c0 c1 d0 d1
            const __m128i t3 = _mm_unpackhi_epi32(Load4(p + 2 * stride), Load4(p + 3 * stride)); // c2 c3 d2 d3
            if (Lanes & 4)
                Store4(d2 + f, Negate4(_mm_unpacklo_epi64(t2, t3)));
            if (Lanes & 8)
                Store4(d3 + f, Negate4(_mm_unpackhi_epi64(t2, t3)));
        }
    }
}

using BlockCopier = void (*)(const INT32*, size_t, INT32* const*, ULONG, size_t);
template <ULONG Stride, unsigned... Masks>
constexpr std::array<BlockCopier, sizeof...(Masks)> BlockCopiers(std::integer_sequence<unsigned, Masks...>)
{
    return {&CopyBlock<Stride, Masks>...};
}
// By lane mask, for the mixer's 14 channels and for any other count.
constexpr ULONG kMixerChannels = 14;
constexpr std::array<BlockCopier, 16> kMixerBlockCopiers =
    BlockCopiers<kMixerChannels>(std::make_integer_sequence<unsigned, 16>());
constexpr std::array<BlockCopier, 16> kBlockCopiers =
    BlockCopiers<0>(std::make_integer_sequence<unsigned, 16>());

} // namespace

bool CCaptureCopy::Init(ULONG channels, const CaptureRoute* routes, ULONG count)
{
    m_nChannels = 0;
    m_nRoutes = 0;
    m_nPrimary = 0;
    m_nRepeats = 0;
    m_nBlocks = 0;
    if (channels == 0 || channels > kMaxCopyChannels || count > kMaxCopyRoutes ||
        (count > 0 && !routes))
        return false;
    for (ULONG r = 0; r < count; ++r) {
        if (routes[r].channel >= channels || !routes[r].destination)
            return false;
    }
    m_nChannels = channels;
    std::copy(routes, routes + count, m_routes);
    m_nRoutes = count;

    INT32* first[kMaxCopyChannels] = {};
    for (ULONG r = 0; r < count; ++r) {
        const CaptureRoute& route = m_routes[r];
        if (!first[route.channel]) {
            first[route.channel] = route.destination;
            m_primary[m_nPrimary++] = route;
        } else {
            m_repeats[m_nRepeats++] = {route.destination, first[route.channel]};
        }
    }
    if (channels >= 4) {
        for (ULONG group = 0; group < channels; group += 4) {
            Block& block = m_blocks[m_nBlocks++];
            block.first = std::min(group, channels - 4);
            for (ULONG lane = 0; lane < 4; ++lane) {
                const ULONG channel = block.first + lane;
                block.lanes[lane] = channel >= group ? first[channel] : nullptr;
            }
        }
    }
    return true;
}

void CCaptureCopy::Copy(const INT32* packet, ULONG frames, size_t at) const
{
    if (!packet || m_nRoutes == 0)
        return;
    if (m_nChannels >= 4) {
        for (ULONG b = 0; b < m_nBlocks; ++b) {
            const Block& block = m_blocks[b];
            const unsigned mask = (block.lanes[0] ? 1u : 0u) | (block.lanes[1] ? 2u : 0u) |
                                  (block.lanes[2] ? 4u : 0u) | (block.lanes[3] ? 8u : 0u);
            const std::array<BlockCopier, 16>& copiers =
                m_nChannels == kMixerChannels ? kMixerBlockCopiers : kBlockCopiers;
            if (mask)
                copiers[mask](packet + block.first, m_nChannels, block.lanes, frames, at);
        }
        CopyScalar(packet, frames & ~3u, frames & 3u, at);
    } else if (m_nChannels == 2) {
        CopyStereo(packet, frames, at);
    } else {
        CopyScalar(packet, 0, frames, at);
    }
    for (ULONG r = 0; r < m_nRepeats; ++r)
        std::memcpy(m_repeats[r].destination + at, m_repeats[r].source + at,
                    sizeof(INT32) * frames);
}

// Two channels: 4 frames are two registers of left-right pairs.
void CCaptureCopy::CopyStereo(const INT32* packet, ULONG frames, size_t at) const
{
    ULONG f = 0;
    for (; f + 4 <= frames; f += 4) {
        const __m128i a = _mm_shuffle_epi32(Load4(packet + 2 * f), _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i b = _mm_shuffle_epi32(Load4(packet + 2 * f + 4), _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i lanes[2] = {Negate4(_mm_unpacklo_epi64(a, b)),
                                  Negate4(_mm_unpackhi_epi64(a, b))};
        for (ULONG r = 0; r < m_nPrimary; ++r)
            Store4(m_primary[r].destination + at + f, lanes[m_primary[r].channel]);
    }
    CopyScalar(packet, f, frames - f, at);
}

void CCaptureCopy::CopyScalar(const INT32* packet, ULONG from, ULONG frames, size_t at) const
{
    const size_t stride = m_nChannels;
    for (ULONG r = 0; r < m_nPrimary; ++r) {
        const INT32* source = packet + m_primary[r].channel;
        INT32* destination = m_primary[r].destination + at;
        for (ULONG f = from; f < from + frames; ++f)
            destination[f] = NegateSample(source[f * stride]);
    }
}

void CCaptureCopy::CopyPartial(const INT32* samples, ULONG first, ULONG count, size_t at) const
{
    if (!samples)
        return;
    for (ULONG r = 0; r < m_nRoutes; ++r) {
        const ULONG channel = m_routes[r].channel;
        if (channel >= first && channel - first < count)
            m_routes[r].destination[at] = NegateSample(samples[channel - first]);
    }
}

bool CRenderCopy::Init(ULONG channels, const RenderRoute* routes, ULONG count)
{
    m_nChannels = 0;
    std::fill(std::begin(m_pSources), std::end(m_pSources), nullptr);
    if (channels == 0 || channels > kMaxCopyChannels || count > kMaxCopyRoutes ||
        (count > 0 && !routes))
        return false;
    for (ULONG r = 0; r < count; ++r) {
        if (routes[r].channel >= channels || !routes[r].source)
            return false;
    }
    m_nChannels = channels;
    for (ULONG r = 0; r < count; ++r)
        m_pSources[routes[r].channel] = routes[r].source;
    return true;
}

void CRenderCopy::Copy(INT32* packet, ULONG frames, size_t at) const
{
    if (!packet)
        return;
    if (m_nChannels == 0)
        return;
    const size_t stride = m_nChannels;
    ULONG f = 0;
    if (m_nChannels == 2) {
        // Both channels in registers, silence where no route plays: four
        // frames are two registers of left-right pairs.
        const INT32* left = m_pSources[0] ? m_pSources[0] + at : nullptr;
        const INT32* right = m_pSources[1] ? m_pSources[1] + at : nullptr;
        for (; f + 4 <= frames; f += 4) {
            const __m128i l = left ? Negate4(Load4(left + f)) : _mm_setzero_si128();
            const __m128i r = right ? Negate4(Load4(right + f)) : _mm_setzero_si128();
            Store4(packet + 2 * f, _mm_unpacklo_epi32(l, r));
            Store4(packet + 2 * f + 4, _mm_unpackhi_epi32(l, r));
        }
    }
    for (ULONG c = 0; c < m_nChannels; ++c) {
        INT32* destination = packet + c;
        if (const INT32* source = m_pSources[c]) {
            source += at;
            for (ULONG g = f; g < frames; ++g)
                destination[g * stride] = NegateSample(source[g]);
        } else {
            for (ULONG g = f; g < frames; ++g)
                destination[g * stride] = 0;
        }
    }
}

void SilencePacket(INT32* packet, ULONG frames, ULONG channels)
{
    if (packet)
        std::memset(packet, 0, sizeof(INT32) * frames * static_cast<size_t>(channels));
}

void FadeInPacket(INT32* packet, ULONG frames, ULONG channels)
{
    if (!packet || frames == 0)
        return;
    const float length = static_cast<float>(frames);
    INT32* sample = packet;
    for (ULONG f = 0; f < frames; ++f) {
        const float gain = static_cast<float>(f) / length;
        for (ULONG c = 0; c < channels; ++c, ++sample)
            *sample = static_cast<INT32>(static_cast<float>(*sample) * gain);
    }
}
