// The host's buffer set: from createBuffers to disposeBuffers, the slots
// (two halves each), their device channels, the host's callbacks, and the
// buffer switch with the sample position and time information it hands the
// host.
#pragma once

#include "driver/Asio.h"
#include "stream/StreamRun.h"

#include <windows.h>

constexpr int kFillerSlot = 255; // channel map of an input slot the host did not request

class CBufferSet : public IStreamHost {
public:
    CBufferSet() = default;
    ~CBufferSet() { Release(); }
    CBufferSet(const CBufferSet&) = delete;
    CBufferSet& operator=(const CBufferSet&) = delete;

    // Makes a slot for each requested channel of a device with the given
    // channel counts, and a filler slot for every device input not asked
    // for, and fills in the host's buffer pointers. The arguments have been
    // checked for null and sign. On failure nothing stays allocated.
    ASIOError Create(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                     ASIOCallbacks* callbacks, int inputChannels, int outputChannels,
                     double sampleRate);
    void Release();

    bool IsPrepared() const { return m_pCallbacks != nullptr; }
    ASIOCallbacks* Callbacks() const { return m_pCallbacks; }
    int BufferSize() const { return m_nBufferSize; }
    int ActiveInputs() const { return m_nActiveInputs; }
    int ActiveOutputs() const { return m_nActiveOutputs; }
    int InputChannel(int slot) const { return m_nInputChannelMap[slot]; }
    const int* InputBuffer(int slot) const { return m_pInputBuffers[slot]; }
    bool IsInputActive(long channel) const;
    bool IsOutputActive(long channel) const;
    bool TimeInfoMode() const { return m_bTimeInfoMode; }
    bool HostTakesResetRequest() const { return m_bHostTakesResetRequest; }
    const ASIOTime& TimeInfo() const { return m_asioTime; }

    // The buffers, maps, switch and host callbacks into a run's context.
    void FillRunContext(StreamRunContext& context);

    // A run starts from this sample position, with no time stamp, at half 0.
    void StartAt(double samplePosition);
    void GetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp);
    // setClockSource: the next switch's time information tells it.
    void MarkClockSourceChanged();

    // Asks the host, on its own thread at start, which of the stream
    // thread's messages it takes.
    void AskHostAtStart();

    // IStreamHost (on the stream thread).
    DWORD SwitchBuffers(bool running) override;
    int BufferIndex() const override { return m_nBufferIndex; }
    void AdvancePosition(double frames) override;
    double SamplePosition() const override;
    void ReportLoss(bool overloaded) override;
    bool TakesResetRequest() const override;
    void RequestReset() override;

private:
    ASIOCallbacks* m_pCallbacks = nullptr;
    ASIOTime m_asioTime = {};
    ASIOTimeStamp m_timeStamp = {};
    // Read and written with 8-byte atomic moves, also by const readers.
    alignas(8) mutable double m_dSamplePosition = 0.0;
    int* m_pInputBuffers[kMaxInputChannels] = {};
    int* m_pOutputBuffers[kMaxOutputChannels] = {};
    int m_nInputChannelMap[kMaxInputChannels] = {};
    int m_nOutputChannelMap[kMaxOutputChannels] = {};
    int m_nBufferSize = 0;
    int m_nActiveInputs = 0;
    int m_nActiveOutputs = 0;
    int m_nBufferIndex = 0;
    bool m_bTimeInfoMode = false;
    // The host answered 1 when asked whether it takes kAsioResetRequest.
    bool m_bHostTakesResetRequest = false;
    // What the host said, at start, that it takes.
    bool m_bHostTakesResync = false;
    bool m_bHostTakesOverload = false;
    DWORD m_dwSwitchTime = 0; // timeGetTime of the last switch (stream thread only)
};
