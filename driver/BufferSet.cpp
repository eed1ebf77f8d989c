// The host's buffer set and the buffer switch. The stream thread moves
// samples between the device's packets and the host's halves directly, so
// the switch only hands a half over.

// SSE2 gives the 8-byte moves of the position that a host thread reads
// while the stream thread writes it. Set before any header.
#pragma GCC target("sse2", "fpmath=sse")

#include "driver/BufferSet.h"

#include "ks/TraceFile.h"

#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

static_assert(std::atomic_ref<double>::is_always_lock_free);
static_assert(alignof(double) == 8, "m_dSamplePosition must suit an 8-byte atomic access");

namespace {

constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;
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

// A slot for the host's channel `info` on a side of `deviceChannels`
// channels, with its two halves in the host's buffer pointers.
template <size_t slots>
ASIOError AddSlot(ASIOBufferInfo& info, long bufferSize, int deviceChannels, int* (&buffers)[slots],
                  int (&channelMap)[slots], int& active)
{
    if (info.channelNum < 0 || info.channelNum >= deviceChannels || active >= deviceChannels ||
        active >= static_cast<int>(slots))
        return ASE_InvalidParameter;
    int* buffer = NewSlotBuffer(bufferSize);
    if (!buffer)
        return ASE_NoMemory;
    buffers[active] = buffer;
    channelMap[active] = info.channelNum;
    ++active;
    info.buffers[0] = buffer;
    info.buffers[1] = buffer + bufferSize;
    return ASE_OK;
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
        result = info.isInput ? AddSlot(info, bufferSize, inputChannels, m_pInputBuffers,
                                        m_nInputChannelMap, m_nActiveInputs)
                              : AddSlot(info, bufferSize, outputChannels, m_pOutputBuffers,
                                        m_nOutputChannelMap, m_nActiveOutputs);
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
    if (asioMessage) {
        const long timeInfo = asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr);
        const long reset = asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr);
        // A host that says it takes time information but gives no callback
        // for it gets the plain switch.
        m_bTimeInfoMode = timeInfo != 0 && callbacks->bufferSwitchTimeInfo;
        m_bHostTakesResetRequest = reset == 1;
        DriverTrace(kTraceProgress, "createBuffers: the host answers %ld to kAsioSupportsTimeInfo, "
                    "%ld to kAsioSelectorSupported(kAsioResetRequest)%s", timeInfo, reset,
                    timeInfo != 0 && !m_bTimeInfoMode ? "; it gives no bufferSwitchTimeInfo" : "");
    } else {
        m_bTimeInfoMode = false;
        m_bHostTakesResetRequest = false;
        DriverTrace(kTraceProgress, "createBuffers: the host gives no asioMessage callback");
    }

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
        m_pOutputBuffers[k] = nullptr;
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
        context.outputBuffers[k] = m_pOutputBuffers[k];
        context.outputChannelMap[k] = m_nOutputChannelMap[k];
    }
    context.pHost = this;
}

void CBufferSet::AskHostAtStart()
{
    long (*asioMessage)(long, long, void*, double*) =
        m_pCallbacks ? m_pCallbacks->asioMessage : nullptr;
    m_bHostTakesResync = false;
    m_bHostTakesOverload = false;
    if (!asioMessage)
        return;
    const long resync = asioMessage(kAsioSelectorSupported, kAsioResyncRequest, nullptr, nullptr);
    const long overload = asioMessage(kAsioSelectorSupported, kAsioOverload, nullptr, nullptr);
    m_bHostTakesResync = resync == 1;
    m_bHostTakesOverload = overload == 1;
    DriverTrace(kTraceProgress,
                "start: the host answers %ld to kAsioSelectorSupported(kAsioResyncRequest), %ld to "
                "kAsioSelectorSupported(kAsioOverload)",
                resync, overload);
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

    if (m_bTimeInfoMode) {
        GetSamplePosition(&m_asioTime.timeInfo.samplePosition, &m_asioTime.timeInfo.systemTime);
        m_pCallbacks->bufferSwitchTimeInfo(&m_asioTime, m_nBufferIndex, ASIOFalse);
        // setClockSource may set a change flag from a host thread meanwhile.
        std::atomic_ref<unsigned long>(m_asioTime.timeInfo.flags)
            .fetch_and(~kTimeInfoChangeFlags, std::memory_order_relaxed);
    } else {
        m_pCallbacks->bufferSwitch(m_nBufferIndex, ASIOFalse);
    }

    m_nBufferIndex = m_nBufferIndex == 0 ? 1 : 0;
    return m_dwSwitchTime;
}
