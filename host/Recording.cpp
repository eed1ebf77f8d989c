/*
 * Moves recorded samples from the ring to the WAV file on a thread of its own, which polls until
 * told to stop and then empties the ring.
 */
#include "host/Recording.h"

#include <windows.h>

#include <algorithm>
#include <new>

namespace khost {

bool SampleRing::Allocate(size_t minimumSamples)
{
    // The mask needs a power of two: 5000 samples become 8192, with mask 8191.
    size_t size = 1;
    while (size < minimumSamples)
        size <<= 1;
    m_data.reset(new (std::nothrow) int32_t[size]);
    if (!m_data)
        return false;
    m_mask = size - 1;
    return true;
}

bool RecordWriter::Start()
{
    m_scratch.resize(kChunkFrames * m_channels);
    try {
        m_thread = std::thread([this] { Loop(); });
    } catch (...) {
        return false;
    }
    return true;
}

void RecordWriter::Finish()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

void RecordWriter::Drain()
{
    for (;;) {
        size_t frames = std::min(m_ring.Available() / m_channels, kChunkFrames);
        if (frames == 0)
            return;
        const size_t count = frames * m_channels;
        for (size_t i = 0; i < count; ++i)
            m_scratch[i] = m_ring.ReadAt(i);
        m_ring.Release(count);
        // After a failed write the ring is still emptied, but nothing more is written.
        if (!m_failed && !m_wav.Write(m_scratch.data(), frames))
            m_failed = true;
    }
}

void RecordWriter::Loop()
{
    while (!m_stop.load()) {
        Drain();
        Sleep(20);
    }
    // Takes what was committed after the last pass, before the stop was seen.
    Drain();
}

} // namespace khost
