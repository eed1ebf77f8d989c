// The driver's states between createBuffers and disposeBuffers, each an
// object that owns what lives as long as it does: the prepared buffers and,
// inside them, the running stream. Being in a state is having its object.
#pragma once

#include "driver/BufferSet.h"
#include "stream/StreamRun.h"

#include <optional>

// The latencies a run has, in frames, as getLatencies answers them.
struct RunLatencies {
    long input = 0;
    long output = 0;
};

// The running stream: from a start that succeeded to stop. While it exists
// the stream thread runs and takes the run as started (a device that stops
// delivering then has the host sent a reset request); its end stops the
// thread.
class CRunningStream {
public:
    explicit CRunningStream(CStreamRun& run);
    ~CRunningStream();
    CRunningStream(const CRunningStream&) = delete;
    CRunningStream& operator=(const CRunningStream&) = delete;

    // The latencies the running streams have, once the device's grants have
    // told them; until then getLatencies answers the figures of the size.
    const std::optional<RunLatencies>& Latencies() const { return m_latencies; }
    void SetLatencies(const RunLatencies& latencies) { m_latencies = latencies; }
    // A start while running starts the run again on its thread: its
    // latencies are known again only once that has succeeded.
    void ForgetLatencies() { m_latencies.reset(); }

private:
    CStreamRun& m_run;
    std::optional<RunLatencies> m_latencies;
};

// The prepared buffers: from a createBuffers that succeeded to
// disposeBuffers. The buffer set itself is the driver's for its whole life
// (the panel's thread may ask it what the host takes at any time); this
// state is its preparation, released at its end, and holds the running
// stream, which ends first.
class CPreparedBuffers {
public:
    explicit CPreparedBuffers(CBufferSet& set) : m_set(set) {}
    ~CPreparedBuffers()
    {
        running.reset();
        m_set.Release();
    }
    CPreparedBuffers(const CPreparedBuffers&) = delete;
    CPreparedBuffers& operator=(const CPreparedBuffers&) = delete;

    std::optional<CRunningStream> running;

private:
    CBufferSet& m_set;
};
