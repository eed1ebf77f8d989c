/*
 * Records interleaved 32-bit samples to disk in three stages. Opening writes a header with a data
 * size of zero, writing appends whole frames behind it and counts them, and closing rewrites the
 * header in place with the size worked out from that count. The frame count is therefore what the
 * final header rests on, and it advances only after a complete write.
 */
#include "host/WavWriter.h"

#include <cstring>

namespace khost {

namespace {

// KSDATAFORMAT_SUBTYPE_PCM, as its bytes appear in the file.
const uint8_t kSubtypePcm[16] = { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
constexpr uint16_t kBitsPerSample = 32;
constexpr unsigned kMaxChannels = 1024;

// Emits the low byte first whatever the host's byte order; p is a reference, so successive calls
// fill consecutive fields.
void Put16(uint8_t*& p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p += 2;
}

void Put32(uint8_t*& p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
    p += 4;
}

void PutTag(uint8_t*& p, const char* tag)
{
    std::memcpy(p, tag, 4);
    p += 4;
}

// The speaker mask of the usual layouts; other counts name no speakers.
uint32_t ChannelMask(unsigned channels)
{
    switch (channels) {
    case 1: return 0x4;     // front centre
    case 2: return 0x3;     // front left, front right
    default: return 0;
    }
}

} // namespace

WavWriter::~WavWriter()
{
    Close();
}

bool WavWriter::Open(const std::string& path, unsigned channels, unsigned sampleRate)
{
    // Finishes any file still open before its channel and frame counts are replaced; its error
    // text is then cleared.
    Close();
    m_error.clear();
    if (channels == 0 || channels > kMaxChannels || sampleRate == 0) {
        m_error = "unusable layout: " + std::to_string(channels) + " channels at " +
                  std::to_string(sampleRate) + " Hz";
        return false;
    }
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file) {
        m_error = "cannot create " + path;
        return false;
    }
    m_channels = channels;
    m_sampleRate = sampleRate;
    m_frames = 0;
    m_full = false;
    if (!WriteHeader(0)) {
        std::fclose(m_file);
        m_file = nullptr;
        m_error = "cannot write " + path;
        return false;
    }
    return true;
}

bool WavWriter::WriteHeader(uint32_t dataBytes)
{
    const uint32_t blockAlign = m_channels * (kBitsPerSample / 8);
    uint8_t header[kHeaderBytes];
    uint8_t* p = header;
    PutTag(p, "RIFF");
    // The RIFF size leaves out the tag and size field themselves, so it is 60 plus the data;
    // kMaxDataBytes keeps that sum within 32 bits.
    Put32(p, uint32_t(kHeaderBytes - 8 + dataBytes));
    PutTag(p, "WAVE");
    PutTag(p, "fmt ");
    Put32(p, 40);                        // WAVEFORMATEXTENSIBLE
    Put16(p, kWaveFormatExtensible);
    Put16(p, uint16_t(m_channels));
    Put32(p, m_sampleRate);
    Put32(p, m_sampleRate * blockAlign); // bytes per second
    Put16(p, uint16_t(blockAlign));
    Put16(p, kBitsPerSample);
    Put16(p, 22);                        // size of the extension
    Put16(p, kBitsPerSample);            // valid bits
    Put32(p, ChannelMask(m_channels));
    std::memcpy(p, kSubtypePcm, sizeof(kSubtypePcm));
    p += sizeof(kSubtypePcm);
    PutTag(p, "data");
    Put32(p, dataBytes);
    static_assert(sizeof(header) == 68);
    // Close arrives here positioned after the samples, hence the seek; after Open the position is
    // left at byte 68, where the first sample goes.
    return std::fseek(m_file, 0, SEEK_SET) == 0 &&
           std::fwrite(header, 1, sizeof(header), m_file) == sizeof(header);
}

bool WavWriter::Write(const int32_t* samples, size_t frames)
{
    if (!m_file)
        return false;
    const uint64_t frameBytes = uint64_t(m_channels) * 4;
    // Division rounds down to whole frames: an empty stereo file has room for 4294967235 / 8 =
    // 536870904 frames.
    const uint64_t room = (kMaxDataBytes - m_frames * frameBytes) / frameBytes;
    size_t take = frames;
    if (take > room) {
        take = size_t(room);
        // Only the first overflow sets the message.
        if (!m_full)
            m_error = "recording reached the 4 GiB limit of the WAV format; later audio was dropped";
        m_full = true;
    }
    if (take > 0) {
        const size_t count = take * m_channels;
        if (std::fwrite(samples, sizeof(int32_t), count, m_file) != count) {
            m_error = "write to the recording failed (disk full?)";
            return false;
        }
        m_frames += take;
    }
    return take == frames;
}

bool WavWriter::Close()
{
    if (!m_file)
        return true;
    const uint64_t dataBytes = m_frames * m_channels * 4;
    bool ok = std::fflush(m_file) == 0 && WriteHeader(uint32_t(dataBytes));
    // fclose stands first so that the handle is released even when the flush or header failed.
    ok = std::fclose(m_file) == 0 && ok;
    m_file = nullptr;
    if (!ok && m_error.empty())
        m_error = "finishing the recording failed";
    return ok;
}

} // namespace khost
