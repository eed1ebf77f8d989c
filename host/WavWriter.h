// A multichannel WAV file of 32-bit integer PCM in the extensible format,
// the form audio programs open for more than two channels and more than
// 16 bits. Sizes in the header are written when the file is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace khost {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or replaces) the file and writes a header for `channels`
    // channels at `sampleRate` frames per second. False, with the reason in
    // error(), when the file cannot be written or the layout is unusable.
    bool Open(const std::string& path, unsigned channels, unsigned sampleRate);
    // Appends interleaved frames (frames x channels samples). False when the
    // write fails or the data would pass the format's 4 GiB limit; frames
    // that do not fit are dropped, the rest of the file stays valid.
    bool Write(const int32_t* samples, size_t frames);
    // Writes the final sizes and closes. False when that fails.
    bool Close();

    bool IsOpen() const { return m_file != nullptr; }
    uint64_t Frames() const { return m_frames; }
    const std::string& error() const { return m_error; }

    // Size of the header written before the samples.
    static constexpr size_t kHeaderBytes = 68;
    // The largest sample data a RIFF file can describe (its sizes are 32-bit).
    static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderBytes - 8);

private:
    bool WriteHeader(uint32_t dataBytes);

    FILE* m_file = nullptr;
    unsigned m_channels = 0;
    unsigned m_sampleRate = 0;
    uint64_t m_frames = 0;
    bool m_full = false;
    std::string m_error;
};

} // namespace khost
