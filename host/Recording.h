// The recording: a ring of samples from the buffer switch to a writer
// thread that drains it into the WAV file, so that the stream thread never
// waits on the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "host/WavWriter.h"

namespace khost {

// Single-producer, single-consumer ring of samples between the buffer
// switch (producer) and the recording thread (consumer). The producer never
// waits: a full ring drops the buffer and counts an overrun.
class SampleRing {
public:
    bool Allocate(size_t minimumSamples);
    size_t Capacity() const { return m_mask + 1; }
    // Producer side.
    size_t Free() const
    {
        return Capacity() - (m_write.load(std::memory_order_relaxed) -
                             m_read.load(std::memory_order_acquire));
    }
    int32_t& At(size_t writeOffset)
    {
        return m_data[(m_write.load(std::memory_order_relaxed) + writeOffset) & m_mask];
    }
    void Commit(size_t samples) { m_write.fetch_add(samples, std::memory_order_release); }
    // Consumer side.
    size_t Available() const
    {
        return m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_relaxed);
    }
    int32_t ReadAt(size_t offset) const
    {
        return m_data[(m_read.load(std::memory_order_relaxed) + offset) & m_mask];
    }
    void Release(size_t samples) { m_read.fetch_add(samples, std::memory_order_release); }

private:
    std::unique_ptr<int32_t[]> m_data;
    size_t m_mask = 0;
    std::atomic<size_t> m_write{ 0 };
    std::atomic<size_t> m_read{ 0 };
};

// Drains the ring into the WAV file while the session runs, and what is
// left once it has stopped.
class RecordWriter {
public:
    RecordWriter(SampleRing& ring, WavWriter& wav, long channels)
        : m_ring(ring), m_wav(wav), m_channels(size_t(channels))
    {
    }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    // False when the thread cannot be started.
    bool Start();
    void Finish();
    bool failed() const { return m_failed; }

private:
    static constexpr size_t kChunkFrames = 4096;

    void Drain();
    void Loop();

    SampleRing& m_ring;
    WavWriter& m_wav;
    size_t m_channels;
    std::vector<int32_t> m_scratch;
    std::thread m_thread;
    std::atomic<bool> m_stop{ false };
    bool m_failed = false;
};

} // namespace khost
