// The per-packet sample work in integers: de-interleaving capture, building
// render packets, both with the sign inverted, and the fade-in.

// SSE2 for the loops (already the target of the 32-bit build, and part of
// every 64-bit one), and IEEE single precision for the fade (the x87 unit
// would compute in extended precision). Set before any header, so that the
// intrinsics share these options.
#pragma GCC target("sse2", "fpmath=sse")

#include "stream/SampleCopy.h"

#include <emmintrin.h>
#include <immintrin.h>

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
        // The four rows are loaded before anything is stored: the stores
        // may alias them as far as the compiler knows.
        const __m128i r0 = Load4(p), r1 = Load4(p + stride);
        const __m128i r2 = Load4(p + 2 * stride), r3 = Load4(p + 3 * stride);
        const __m128i t0 = _mm_unpacklo_epi32(r0, r1); // a0 a1 b0 b1
        const __m128i t2 = _mm_unpackhi_epi32(r0, r1); // c0 c1 d0 d1
        const __m128i t1 = _mm_unpacklo_epi32(r2, r3); // a2 a3 b2 b3
        const __m128i t3 = _mm_unpackhi_epi32(r2, r3); // c2 c3 d2 d3
        if (Lanes & 1)
            Store4(d0 + f, Negate4(_mm_unpacklo_epi64(t0, t1)));
        if (Lanes & 2)
            Store4(d1 + f, Negate4(_mm_unpackhi_epi64(t0, t1)));
        if (Lanes & 4)
            Store4(d2 + f, Negate4(_mm_unpacklo_epi64(t2, t3)));
        if (Lanes & 8)
            Store4(d3 + f, Negate4(_mm_unpackhi_epi64(t2, t3)));
    }
}

// The same over 8 frames at a time, with AVX2: each 256-bit row holds one
// frame's 4 channels in its low half and those of the frame 4 later in its
// high half, so that the in-lane transposition leaves 8 consecutive frames
// of a channel in one register. The frames that do not fill a group of 8
// go through the SSE2 loop. Every load reads the same 16 bytes of a frame
// that the SSE2 loop reads, and nothing beyond them. Few enough values are
// live that nothing is kept on the stack (whose alignment would not serve
// 32-byte spills).
#pragma GCC push_options
#pragma GCC target("avx2")

inline __m256i Negate8(__m256i x)
{
    const __m256i wrapped = _mm256_sub_epi32(_mm256_setzero_si256(), x);
    return _mm256_add_epi32(wrapped, _mm256_cmpeq_epi32(x, _mm256_set1_epi32(INT_MIN)));
}

inline __m256i LoadRows(const INT32* low, const INT32* high)
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

inline void Store8(INT32* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

template <ULONG Stride, unsigned Lanes>
void CopyBlockWide(const INT32* packet, size_t channels, INT32* const* lanes, ULONG frames, size_t at)
{
    const size_t stride = Stride ? Stride : channels;
    INT32* const d0 = (Lanes & 1) ? lanes[0] + at : nullptr;
    INT32* const d1 = (Lanes & 2) ? lanes[1] + at : nullptr;
    INT32* const d2 = (Lanes & 4) ? lanes[2] + at : nullptr;
    INT32* const d3 = (Lanes & 8) ? lanes[3] + at : nullptr;
    const INT32* p = packet;
    ULONG f = 0;
    for (; f + 8 <= frames; f += 8, p += 8 * stride) {
        const __m256i r0 = LoadRows(p, p + 4 * stride);
        const __m256i r1 = LoadRows(p + stride, p + 5 * stride);
        const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
        const __m256i t2 = _mm256_unpackhi_epi32(r0, r1);
        const __m256i r2 = LoadRows(p + 2 * stride, p + 6 * stride);
        const __m256i r3 = LoadRows(p + 3 * stride, p + 7 * stride);
        const __m256i t1 = _mm256_unpacklo_epi32(r2, r3);
        const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
        if (Lanes & 1)
            Store8(d0 + f, Negate8(_mm256_unpacklo_epi64(t0, t1)));
        if (Lanes & 2)
            Store8(d1 + f, Negate8(_mm256_unpackhi_epi64(t0, t1)));
        if (Lanes & 4)
            Store8(d2 + f, Negate8(_mm256_unpacklo_epi64(t2, t3)));
        if (Lanes & 8)
            Store8(d3 + f, Negate8(_mm256_unpackhi_epi64(t2, t3)));
    }
    _mm256_zeroupper();
    if (f < frames)
        CopyBlock<Stride, Lanes>(p, channels, lanes, frames - f, at + f);
}

#pragma GCC pop_options

using BlockCopier = void (*)(const INT32*, size_t, INT32* const*, ULONG, size_t);
template <ULONG Stride, unsigned... Masks>
constexpr std::array<BlockCopier, sizeof...(Masks)> BlockCopiers(std::integer_sequence<unsigned, Masks...>)
{
    return {&CopyBlock<Stride, Masks>...};
}
template <ULONG Stride, unsigned... Masks>
constexpr std::array<BlockCopier, sizeof...(Masks)> WideBlockCopiers(std::integer_sequence<unsigned, Masks...>)
{
    return {&CopyBlockWide<Stride, Masks>...};
}
// By lane mask, for the mixer's 14 channels and for any other count, with
// SSE2 and with AVX2.
constexpr ULONG kMixerChannels = 14;
using CopierTable = std::array<BlockCopier, 16>;
constexpr CopierTable kMixerBlockCopiers = BlockCopiers<kMixerChannels>(std::make_integer_sequence<unsigned, 16>());
constexpr CopierTable kBlockCopiers = BlockCopiers<0>(std::make_integer_sequence<unsigned, 16>());
constexpr CopierTable kMixerWideBlockCopiers =
    WideBlockCopiers<kMixerChannels>(std::make_integer_sequence<unsigned, 16>());
constexpr CopierTable kWideBlockCopiers = WideBlockCopiers<0>(std::make_integer_sequence<unsigned, 16>());

} // namespace

bool WideCopyAvailable()
{
    // The processor's AVX2 and the system's saving of its registers, as
    // the compiler's run-time check reports them.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool CCaptureCopy::Init(ULONG channels, const CaptureRoute* routes, ULONG count, CopyWidth width)
{
    m_nChannels = 0;
    m_bWide = false;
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
    m_bWide = width == CopyWidth::Widest && WideCopyAvailable();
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
            const CopierTable& copiers =
                m_bWide ? (m_nChannels == kMixerChannels ? kMixerWideBlockCopiers : kWideBlockCopiers)
                        : (m_nChannels == kMixerChannels ? kMixerBlockCopiers : kBlockCopiers);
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
