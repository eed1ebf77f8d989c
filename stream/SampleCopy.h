// The per-packet sample work of the stream thread, in integers: captured
// device frames go straight into the host's input halves, de-interleaved and
// with their sign inverted; the host's output halves go straight into a
// device packet, interleaved and with their sign inverted. The device's
// sample sign is the opposite of the host's, so every sample crosses as its
// exact negation; -2^31, the one value without one, becomes 2^31 - 1 both
// ways. Only the slots the host asked for are touched.
//
// A plan is made once per run from the routes (Init) and used for every
// packet without allocating, locking or calling the system.
#pragma once

#include <windows.h>

#include <climits>

// The most device channels a plan handles: a capture frame of more is
// refused by Init.
constexpr ULONG kMaxCopyChannels = 32;
// The most routes (host slots) a plan holds.
constexpr ULONG kMaxCopyRoutes = 32;

// The exact negation of a sample, -2^31 saturating to 2^31 - 1.
inline INT32 NegateSample(INT32 sample)
{
    return sample == INT_MIN ? INT_MAX : -sample;
}

// A host input slot fed by a device channel: frame f of the copy lands at
// destination[at + f].
struct CaptureRoute {
    INT32* destination;
    ULONG channel;
};

// A host output slot played on a device channel: frame f of the copy is
// read from source[at + f].
struct RenderRoute {
    const INT32* source;
    ULONG channel;
};

// The vector width of the capture copy: the widest the processor and the
// system offer (AVX2 where both have it), or SSE2 alone, which every
// processor the driver runs on has. Both give the same samples.
enum class CopyWidth { Widest, Sse2 };

// True when CopyWidth::Widest copies with AVX2 on this machine.
bool WideCopyAvailable();

class CCaptureCopy {
public:
    // channels: samples per device frame. False (and an empty plan that
    // copies nothing) when channels is 0 or above kMaxCopyChannels, when
    // there are more than kMaxCopyRoutes routes, or when a route names a
    // channel the frame does not have or has no buffer.
    bool Init(ULONG channels, const CaptureRoute* routes, ULONG count,
              CopyWidth width = CopyWidth::Widest);

    // `frames` whole interleaved frames from `packet` into every route's
    // buffer, from frame `at` on. The caller keeps both inside their
    // buffers: the packet holds frames x channels samples, each route's
    // buffer at least at + frames.
    void Copy(const INT32* packet, ULONG frames, size_t at) const;

    // Part of one frame: `count` samples, those of channels first ..
    // first + count - 1, into frame `at` of the routes that take them.
    void CopyPartial(const INT32* samples, ULONG first, ULONG count, size_t at) const;

    ULONG Channels() const { return m_nChannels; }

private:
    // The device channels that some route takes, by block of 4 (for frames
    // of 4 channels or more): the block's first channel and, per lane, the
    // buffer of the first route on that channel (null: no route). The last
    // block overlaps the one before when the channel count is not a
    // multiple of 4; a channel belongs to the first block that holds it.
    struct Block {
        ULONG first;
        INT32* lanes[4];
    };
    // A further route on a channel that an earlier route takes: its frames
    // are copied from that route's buffer.
    struct Repeat {
        INT32* destination;
        const INT32* source;
    };
    void CopyStereo(const INT32* packet, ULONG frames, size_t at) const;
    void CopyScalar(const INT32* packet, ULONG from, ULONG frames, size_t at) const;

    ULONG m_nChannels = 0;
    bool m_bWide = false; // the blocks go 8 frames at a time with AVX2
    CaptureRoute m_routes[kMaxCopyRoutes] = {};
    ULONG m_nRoutes = 0;
    // The first route of each channel (m_routes holds them all).
    CaptureRoute m_primary[kMaxCopyRoutes] = {};
    ULONG m_nPrimary = 0;
    Repeat m_repeats[kMaxCopyRoutes] = {};
    ULONG m_nRepeats = 0;
    Block m_blocks[kMaxCopyChannels / 4] = {};
    ULONG m_nBlocks = 0;
};

class CRenderCopy {
public:
    // channels: samples per device frame. A later route replaces an earlier
    // one on the same channel; a channel that no route names carries
    // silence. False (and an empty plan that writes nothing) on the same
    // faults as CCaptureCopy::Init.
    bool Init(ULONG channels, const RenderRoute* routes, ULONG count);

    // `frames` interleaved frames into `packet` (frames x channels samples),
    // read from frame `at` on of every route's buffer.
    void Copy(INT32* packet, ULONG frames, size_t at) const;

    ULONG Channels() const { return m_nChannels; }

private:
    ULONG m_nChannels = 0;
    const INT32* m_pSources[kMaxCopyChannels] = {}; // per device channel, null for silence
};

// Silence: frames x channels zero samples.
void SilencePacket(INT32* packet, ULONG frames, ULONG channels);

// A linear rise from silence over the packet: every sample of frame f is
// scaled by f / frames (the first frame silent), in single precision and
// truncated toward zero.
void FadeInPacket(INT32* packet, ULONG frames, ULONG channels);
