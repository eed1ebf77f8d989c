// The host's buffer set, the buffer switch and the host-side sample
// conversions.
#include "driver/AsioDriver.h"

#include <mmsystem.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <new>

// Exact IEEE arithmetic for the conversions (the x87 unit would compute in
// extended precision), and SSE moves for the 8-byte position that a host
// thread reads while the stream thread writes it.
#pragma GCC target("sse2", "fpmath=sse")

static_assert(std::atomic_ref<double>::is_always_lock_free);
static_assert(alignof(double) == 8, "m_dSamplePosition must suit an 8-byte atomic access");

namespace {

constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;
constexpr double kFloatToInt32Scale = 2147483647.49999;
constexpr float kInt32ToFloatScale = 1.0f / 2147483648.0f; // 2^-31
constexpr unsigned long kTimeInfoFlags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
constexpr unsigned long kTimeInfoChangeFlags = kSampleRateChanged | kClockSourceChanged;
constexpr unsigned long kTimeCodeFlags = kTcValid | kTcRunning;

// The largest half that can be allocated: two halves of 4-byte samples
// must fit in a size_t.
constexpr long kMaxAllocatableBufferSize = static_cast<long>(SIZE_MAX / (2 * sizeof(int)));

int* NewSlotBuffer(long bufferSize)
{
    return new (std::nothrow) int[2 * static_cast<size_t>(bufferSize)]();
}

// A 64-bit sample count or nanosecond time split as the host reads it.
void SplitDouble(double value, unsigned long* hi, unsigned long* lo)
{
    if (value >= kTwoTo32) {
        *hi = static_cast<unsigned long>(value * kTwoToMinus32);
        *lo = static_cast<unsigned long>(value - *hi * kTwoTo32);
    } else {
        *hi = 0;
        *lo = static_cast<unsigned long>(value);
    }
}

} // namespace

ASIOError CAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels,
                                     long bufferSize, ASIOCallbacks* callbacks)
{
    disposeBuffers();

    if (bufferSize < 1 || numChannels < 0 || (numChannels > 0 && !bufferInfos) || !callbacks)
        return ASE_InvalidParameter;

    m_nBufferSize = bufferSize;
    m_nInputLatency = bufferSize;

    ASIOError result = ASE_OK;
    if (bufferSize > kMaxAllocatableBufferSize)
        result = ASE_NoMemory;

    for (long k = 0; k < numChannels && result == ASE_OK; ++k) {
        ASIOBufferInfo& info = bufferInfos[k];
        if (info.isInput) {
            if (info.channelNum < 0 || info.channelNum >= m_nInputChannels ||
                m_nActiveInputs >= m_nInputChannels) {
                result = ASE_InvalidParameter;
                break;
            }
            int* buffer = NewSlotBuffer(bufferSize);
            if (!buffer) {
                result = ASE_NoMemory;
                break;
            }
            m_pInputBuffers[m_nActiveInputs] = buffer;
            m_nInputChannelMap[m_nActiveInputs] = info.channelNum;
            ++m_nActiveInputs;
            info.buffers[0] = buffer;
            info.buffers[1] = buffer + bufferSize;
        } else {
            if (info.channelNum < 0 || info.channelNum >= m_nOutputChannels ||
                m_nActiveOutputs >= m_nOutputChannels) {
                result = ASE_InvalidParameter;
                break;
            }
            int* buffer = NewSlotBuffer(bufferSize);
            float* floats = new (std::nothrow) float[2 * static_cast<size_t>(bufferSize)]();
            if (!buffer || !floats) {
                delete[] buffer;
                delete[] floats;
                result = ASE_NoMemory;
                break;
            }
            m_pOutputBuffers[m_nActiveOutputs] = buffer;
            m_pOutputFloatBuffers[m_nActiveOutputs] = floats;
            m_nOutputChannelMap[m_nActiveOutputs] = info.channelNum;
            ++m_nActiveOutputs;
            info.buffers[0] = buffer;
            info.buffers[1] = buffer + bufferSize;
        }
    }

    // Every device input gets a slot, so the stream thread can rely on
    // m_nActiveInputs matching the device.
    while (result == ASE_OK && m_nActiveInputs < m_nInputChannels) {
        int* buffer = NewSlotBuffer(bufferSize);
        if (!buffer) {
            result = ASE_NoMemory;
            break;
        }
        m_pInputBuffers[m_nActiveInputs] = buffer;
        m_nInputChannelMap[m_nActiveInputs] = kFillerSlot;
        ++m_nActiveInputs;
    }

    if (result != ASE_OK) {
        ReleaseBufferSet();
        return result;
    }

    m_pCallbacks = callbacks;
    long (*asioMessage)(long, long, void*, double*) = callbacks->asioMessage;
    m_bTimeInfoMode = asioMessage && asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
    m_bHostTakesResetRequest =
        asioMessage && asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) == 1;

    // The switch calls one of the two; a host that leaves it out cannot run.
    if (m_bTimeInfoMode ? !callbacks->bufferSwitchTimeInfo : !callbacks->bufferSwitch) {
        ReleaseBufferSet();
        return ASE_InvalidParameter;
    }

    if (m_bTimeInfoMode) {
        m_asioTime = ASIOTime();
        m_asioTime.timeInfo.speed = 1.0;
        m_asioTime.timeInfo.sampleRate = m_dSampleRate;
        m_asioTime.timeInfo.flags = kTimeInfoFlags;
        m_asioTime.timeCode.speed = 1.0;
        m_asioTime.timeCode.flags = kTimeCodeFlags;
    }
    return ASE_OK;
}

ASIOError CAsioDriver::disposeBuffers()
{
    stop();
    ReleaseBufferSet();
    return ASE_OK;
}

void CAsioDriver::ReleaseBufferSet()
{
    m_pCallbacks = nullptr;
    for (int k = 0; k < m_nActiveInputs; ++k) {
        delete[] m_pInputBuffers[k];
        m_pInputBuffers[k] = nullptr;
    }
    m_nActiveInputs = 0;
    for (int k = 0; k < m_nActiveOutputs; ++k) {
        delete[] m_pOutputBuffers[k];
        delete[] m_pOutputFloatBuffers[k];
        m_pOutputBuffers[k] = nullptr;
        m_pOutputFloatBuffers[k] = nullptr;
    }
    m_nActiveOutputs = 0;
}

ASIOError CAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (!sPos || !tStamp)
        return ASE_InvalidParameter;
    // The stream thread writes both while a host thread may read them.
    double position = std::atomic_ref<double>(m_dSamplePosition).load(std::memory_order_relaxed);
    tStamp->hi = std::atomic_ref<unsigned long>(m_timeStamp.hi).load(std::memory_order_relaxed);
    tStamp->lo = std::atomic_ref<unsigned long>(m_timeStamp.lo).load(std::memory_order_relaxed);
    SplitDouble(position, &sPos->hi, &sPos->lo);
    return ASE_OK;
}

void CAsioDriver::SwitchBuffers()
{
    if (!m_pCallbacks)
        return;

    DWORD now = timeGetTime();
    m_dwSwitchTime = now;
    unsigned long hi, lo;
    SplitDouble(static_cast<double>(now) * 1000000.0, &hi, &lo);
    std::atomic_ref<unsigned long>(m_timeStamp.hi).store(hi, std::memory_order_relaxed);
    std::atomic_ref<unsigned long>(m_timeStamp.lo).store(lo, std::memory_order_relaxed);

    if (m_bRunning.load(std::memory_order_relaxed)) {
        std::atomic_ref<double> position(m_dSamplePosition);
        position.store(position.load(std::memory_order_relaxed) + m_nBufferSize,
                       std::memory_order_relaxed);
    }

    const size_t half = static_cast<size_t>(m_nBufferIndex) * m_nBufferSize;
    for (int k = 0; k < m_nActiveInputs; ++k)
        FloatToInt32(m_pInputBuffers[k] + half, m_nBufferSize);

    if (m_bTimeInfoMode) {
        getSamplePosition(&m_asioTime.timeInfo.samplePosition, &m_asioTime.timeInfo.systemTime);
        m_pCallbacks->bufferSwitchTimeInfo(&m_asioTime, m_nBufferIndex, ASIOFalse);
        m_asioTime.timeInfo.flags &= ~kTimeInfoChangeFlags;
    } else {
        m_pCallbacks->bufferSwitch(m_nBufferIndex, ASIOFalse);
    }

    for (int k = 0; k < m_nActiveOutputs; ++k)
        Int32ToFloat(m_pOutputBuffers[k] + half, m_pOutputFloatBuffers[k] + half, m_nBufferSize);

    m_nBufferIndex = m_nBufferIndex == 0 ? 1 : 0;
}

// Float samples in -1.0 .. +1.0 become full-scale integers. Values beyond
// full scale (which the stream thread never produces) saturate instead of
// overflowing the conversion.
void FloatToInt32(void* samples, long count)
{
    float* source = static_cast<float*>(samples);
    INT32* destination = static_cast<INT32*>(samples);
    for (long i = 0; i < count; ++i) {
        double value = static_cast<double>(source[i]) * kFloatToInt32Scale;
        INT32 result;
        if (value >= 2147483647.0)
            result = INT_MAX;
        else if (value <= -2147483648.0)
            result = INT_MIN;
        else
            result = static_cast<INT32>(value);
        destination[i] = result;
    }
}

void Int32ToFloat(const void* source, float* destination, long count)
{
    const INT32* samples = static_cast<const INT32*>(source);
    for (long i = 0; i < count; ++i)
        destination[i] = static_cast<float>(samples[i]) * kInt32ToFloatScale;
}
