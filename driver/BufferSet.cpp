// The host's buffer set, the buffer switch and the host-side sample
// conversions.

// Exact IEEE single and double arithmetic for the sample conversions (the
// x87 unit would compute in extended precision), and SSE2 for their loops.
// Set before any header, so that the intrinsics share these options.
#pragma GCC target("sse2", "fpmath=sse")

#include "driver/BufferSet.h"

#include "ks/TraceFile.h"

#include <mmsystem.h>

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

// SSE2 also gives the 8-byte moves of the position that a host thread reads
// while the stream thread writes it.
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
// must not exceed the largest array the compiler's new allows (PTRDIFF_MAX
// bytes): a larger count makes even the nothrow form throw, and the
// exception would end the host. On 64-bit Windows that bound is far beyond
// what a long holds, so it is capped there rather than cut to its low 32 bits.
constexpr size_t kMaxAllocatableHalf = PTRDIFF_MAX / (2 * sizeof(int));
constexpr long kMaxAllocatableBufferSize =
    kMaxAllocatableHalf < static_cast<size_t>(LONG_MAX) ? static_cast<long>(kMaxAllocatableHalf)
                                                         : LONG_MAX;
static_assert(kMaxAllocatableBufferSize > 0);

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

ASIOError CBufferSet::Create(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                             ASIOCallbacks* callbacks, int inputChannels, int outputChannels,
                             double sampleRate)
{
    Release();
    m_nBufferSize = bufferSize;

    ASIOError result = ASE_OK;
    if (bufferSize > kMaxAllocatableBufferSize)
        result = ASE_NoMemory;

    for (long k = 0; k < numChannels && result == ASE_OK; ++k) {
        ASIOBufferInfo& info = bufferInfos[k];
        if (info.isInput) {
            if (info.channelNum < 0 || info.channelNum >= inputChannels ||
                m_nActiveInputs >= inputChannels) {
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
            if (info.channelNum < 0 || info.channelNum >= outputChannels ||
                m_nActiveOutputs >= outputChannels) {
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
    while (result == ASE_OK && m_nActiveInputs < inputChannels) {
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
        DriverTrace(kTraceError, "createBuffers failed (%s): %ld channels, buffer size %ld",
                    result == ASE_NoMemory ? "out of memory" : "a channel the device does not have",
                    numChannels, bufferSize);
        Release();
        return result;
    }

    m_pCallbacks = callbacks;
    long (*asioMessage)(long, long, void*, double*) = callbacks->asioMessage;
    m_bTimeInfoMode = asioMessage && asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
    m_bHostTakesResetRequest =
        asioMessage && asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) == 1;

    // The switch calls one of the two; a host that leaves it out cannot run.
    if (m_bTimeInfoMode ? !callbacks->bufferSwitchTimeInfo : !callbacks->bufferSwitch) {
        DriverTrace(kTraceError, "createBuffers refused: the host gave no buffer switch callback");
        Release();
        return ASE_InvalidParameter;
    }
    DriverTrace(kTraceProgress,
                "createBuffers: %ld channels asked for (%d input slots, %d output slots), buffer "
                "size %ld; host %s time info, %s reset requests",
                numChannels, m_nActiveInputs, m_nActiveOutputs, bufferSize,
                m_bTimeInfoMode ? "takes" : "does not take",
                m_bHostTakesResetRequest ? "takes" : "does not take");

    if (m_bTimeInfoMode) {
        m_asioTime = ASIOTime();
        m_asioTime.timeInfo.speed = 1.0;
        m_asioTime.timeInfo.sampleRate = sampleRate;
        m_asioTime.timeInfo.flags = kTimeInfoFlags;
        m_asioTime.timeCode.speed = 1.0;
        m_asioTime.timeCode.flags = kTimeCodeFlags;
    }
    return ASE_OK;
}

void CBufferSet::Release()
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

bool CBufferSet::IsInputActive(long channel) const
{
    for (int k = 0; k < m_nActiveInputs; ++k)
        if (m_nInputChannelMap[k] == channel)
            return true;
    return false;
}

bool CBufferSet::IsOutputActive(long channel) const
{
    for (int k = 0; k < m_nActiveOutputs; ++k)
        if (m_nOutputChannelMap[k] == channel)
            return true;
    return false;
}

void CBufferSet::FillRunContext(StreamRunContext& context)
{
    context.bufferSize = m_nBufferSize;
    context.activeInputs = m_nActiveInputs;
    for (int k = 0; k < kMaxInputChannels; ++k) {
        context.inputBuffers[k] = m_pInputBuffers[k];
        context.inputChannelMap[k] = m_nInputChannelMap[k];
    }
    context.activeOutputs = m_nActiveOutputs;
    for (int k = 0; k < kMaxOutputChannels; ++k) {
        context.outputFloatBuffers[k] = m_pOutputFloatBuffers[k];
        context.outputChannelMap[k] = m_nOutputChannelMap[k];
    }
    context.pHost = this;
}

void CBufferSet::AskHostAtStart()
{
    long (*asioMessage)(long, long, void*, double*) =
        m_pCallbacks ? m_pCallbacks->asioMessage : nullptr;
    m_bHostTakesResync =
        asioMessage && asioMessage(kAsioSelectorSupported, kAsioResyncRequest, nullptr, nullptr) == 1;
    m_bHostTakesOverload =
        asioMessage && asioMessage(kAsioSelectorSupported, kAsioOverload, nullptr, nullptr) == 1;
}

void CBufferSet::ReportLoss(bool overloaded)
{
    if (!m_pCallbacks || !m_pCallbacks->asioMessage)
        return;
    long selector = 0;
    if (overloaded && m_bHostTakesOverload)
        selector = kAsioOverload;
    else if (m_bHostTakesResync)
        selector = kAsioResyncRequest;
    if (selector)
        m_pCallbacks->asioMessage(selector, 0, nullptr, nullptr);
}

bool CBufferSet::TakesResetRequest() const
{
    return m_bHostTakesResetRequest && m_pCallbacks && m_pCallbacks->asioMessage;
}

void CBufferSet::RequestReset()
{
    if (TakesResetRequest())
        m_pCallbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

void CBufferSet::StartAt(double samplePosition)
{
    m_dSamplePosition = samplePosition;
    m_timeStamp.hi = 0;
    m_timeStamp.lo = 0;
    m_nBufferIndex = 0;
}

void CBufferSet::MarkClockSourceChanged()
{
    // The stream thread clears the change flags after each switch; both sides
    // change the word atomically so that neither update is lost.
    std::atomic_ref<unsigned long>(m_asioTime.timeInfo.flags)
        .fetch_or(kClockSourceChanged, std::memory_order_relaxed);
}

void CBufferSet::AdvancePosition(double frames)
{
    std::atomic_ref<double> position(m_dSamplePosition);
    position.store(position.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
}

double CBufferSet::SamplePosition() const
{
    // The stream thread writes it while a host thread may read it.
    return std::atomic_ref<double>(m_dSamplePosition).load(std::memory_order_relaxed);
}

void CBufferSet::GetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    // The stream thread writes both while a host thread may read them.
    double position = SamplePosition();
    tStamp->hi = std::atomic_ref<unsigned long>(m_timeStamp.hi).load(std::memory_order_relaxed);
    tStamp->lo = std::atomic_ref<unsigned long>(m_timeStamp.lo).load(std::memory_order_relaxed);
    SplitDouble(position, &sPos->hi, &sPos->lo);
}

DWORD CBufferSet::SwitchBuffers(bool running)
{
    DWORD now = timeGetTime();
    if (!m_pCallbacks)
        return now;

    m_dwSwitchTime = now;
    unsigned long hi, lo;
    SplitDouble(static_cast<double>(now) * 1000000.0, &hi, &lo);
    std::atomic_ref<unsigned long>(m_timeStamp.hi).store(hi, std::memory_order_relaxed);
    std::atomic_ref<unsigned long>(m_timeStamp.lo).store(lo, std::memory_order_relaxed);

    if (running)
        AdvancePosition(m_nBufferSize);

    const size_t half = static_cast<size_t>(m_nBufferIndex) * m_nBufferSize;
    for (int k = 0; k < m_nActiveInputs; ++k)
        FloatToInt32(m_pInputBuffers[k] + half, m_nBufferSize);

    if (m_bTimeInfoMode) {
        GetSamplePosition(&m_asioTime.timeInfo.samplePosition, &m_asioTime.timeInfo.systemTime);
        m_pCallbacks->bufferSwitchTimeInfo(&m_asioTime, m_nBufferIndex, ASIOFalse);
        // setClockSource may set a change flag from a host thread meanwhile.
        std::atomic_ref<unsigned long>(m_asioTime.timeInfo.flags)
            .fetch_and(~kTimeInfoChangeFlags, std::memory_order_relaxed);
    } else {
        m_pCallbacks->bufferSwitch(m_nBufferIndex, ASIOFalse);
    }

    for (int k = 0; k < m_nActiveOutputs; ++k)
        Int32ToFloat(m_pOutputBuffers[k] + half, m_pOutputFloatBuffers[k] + half, m_nBufferSize);

    m_nBufferIndex = m_nBufferIndex == 0 ? 1 : 0;
    return m_dwSwitchTime;
}

namespace {

// Float samples in -1.0 .. +1.0 become full-scale integers: the truncation
// of double(x) x 2147483647.49999. Values beyond full scale (which the stream
// thread never produces) saturate instead of overflowing the conversion.
//
// For 2^-8 <= |x| <= 1, x x 2^31 is an integer y and the product lies
// strictly between y and y - sign(x) (it is y - x x 0.50001), so the result
// is y - sign(x), found in single precision and integers. Smaller and
// out-of-range values take the double-precision form.
inline __m128i FloatToInt32x4(__m128 x)
{
    const __m128 magnitude = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    const __m128 exact = _mm_and_ps(_mm_cmpge_ps(magnitude, _mm_set1_ps(1.0f / 256.0f)),
                                    _mm_cmple_ps(magnitude, _mm_set1_ps(1.0f)));
    if (_mm_movemask_ps(exact) == 0xF) {
        // x x 2^31 = 2^31 gives 0x80000000, which the subtraction of 1 wraps
        // to the largest integer, as wanted.
        const __m128i y = _mm_cvttps_epi32(_mm_mul_ps(x, _mm_set1_ps(2147483648.0f)));
        const __m128i sign = _mm_or_si128(_mm_srai_epi32(_mm_castps_si128(x), 31), _mm_set1_epi32(1));
        return _mm_sub_epi32(y, sign);
    }
    const __m128d scale = _mm_set1_pd(kFloatToInt32Scale);
    const __m128d top = _mm_set1_pd(2147483647.0);
    const __m128d bottom = _mm_set1_pd(-2147483648.0);
    __m128d low = _mm_mul_pd(_mm_cvtps_pd(x), scale);
    __m128d high = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), scale);
    // A NaN takes the bottom value (max gives its second operand).
    low = _mm_min_pd(_mm_max_pd(low, bottom), top);
    high = _mm_min_pd(_mm_max_pd(high, bottom), top);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
}

void ConvertFloatsToInt32(void* samples, long count)
{
    float* source = static_cast<float*>(samples);
    INT32* destination = static_cast<INT32*>(samples);
    long i = 0;
    for (; i + 4 <= count; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i),
                         FloatToInt32x4(_mm_loadu_ps(source + i)));
    if (i < count) {
        float rest[4] = {};
        INT32 converted[4];
        std::memcpy(rest, source + i, (count - i) * sizeof(float));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(converted), FloatToInt32x4(_mm_loadu_ps(rest)));
        std::memcpy(destination + i, converted, (count - i) * sizeof(INT32));
    }
}

void ConvertInt32ToFloats(const void* source, float* destination, long count)
{
    const INT32* samples = static_cast<const INT32*>(source);
    const __m128 scale = _mm_set1_ps(kInt32ToFloatScale);
    long i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
        _mm_storeu_ps(destination + i, _mm_mul_ps(_mm_cvtepi32_ps(x), scale));
    }
    for (; i < count; ++i)
        destination[i] = static_cast<float>(samples[i]) * kInt32ToFloatScale;
}

} // namespace

void FloatToInt32(void* samples, long count)
{
    ConvertFloatsToInt32(samples, count);
}

void Int32ToFloat(const void* source, float* destination, long count)
{
    ConvertInt32ToFloats(source, destination, count);
}
