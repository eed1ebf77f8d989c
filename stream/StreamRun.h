// The run: the stream thread with its events, and the counters it keeps
// (the MMCSS entry points it uses are bound once for the process). The
// stream thread sees only the run's context, which the driver fills at
// start: the device's pins and channel counts, the host's buffer set and
// what the host takes.
#pragma once

#include "device/MixerDevice.h"

#include <windows.h>

#include <atomic>

class CInputCapture;
class COutputRender;

// The host's side of the stream thread (the buffer set): the switch that
// hands a filled half to the host, the host's sample position, and the
// messages the host is sent.
class IStreamHost {
public:
    // Hands the current half to the host and moves on to the other one;
    // while `running` (past the run's first switches), the sample position
    // advances by a half. Answers the
    // timeGetTime taken as the switch began.
    virtual DWORD SwitchBuffers(bool running) = 0;
    // The half the next switch hands over (0 or 1).
    virtual int BufferIndex() const = 0;
    // The position jumps over halves that were lost.
    virtual void AdvancePosition(double frames) = 0;
    virtual double SamplePosition() const = 0;
    // Audio was lost: a host that takes it is told, as an overload when its
    // own callback took longer than its period, or else to resync.
    virtual void ReportLoss(bool overloaded) = 0;
    // The device stopped delivering: true when the host takes reset
    // requests, which RequestReset then sends.
    virtual bool TakesResetRequest() const = 0;
    virtual void RequestReset() = 0;

protected:
    ~IStreamHost() = default;
};

// What one run works with. Buffers and maps are the host's slots in slot
// order; a slot's map entry is its device channel (or a filler beyond the
// device's channels).
struct StreamRunContext {
    CKsAudCapPin* pCapturePin = nullptr;
    CKsAudRenPin* pRenderPin = nullptr;
    int inputChannels = 0;  // the device's
    int outputChannels = 0;
    double sampleRate = 0.0;
    int bufferSize = 0;     // frames per half
    int activeInputs = 0;
    int* inputBuffers[kMaxInputChannels] = {};
    int inputChannelMap[kMaxInputChannels] = {};
    int activeOutputs = 0;
    int* outputBuffers[kMaxOutputChannels] = {};
    int outputChannelMap[kMaxOutputChannels] = {};
    bool extraOutputBuffer = false; // one more packet in the render queue
    IStreamHost* pHost = nullptr;
};

class CStreamRun {
public:
    CStreamRun();
    ~CStreamRun(); // the thread must have been stopped
    CStreamRun(const CStreamRun&) = delete;
    CStreamRun& operator=(const CStreamRun&) = delete;

    // Starts the stream thread on the context (copied) and waits until the
    // device streams (it has delivered its first frames, or moved both
    // pins' positions) and the run's figures are settled; false when it
    // does not. A new thread calls the
    // host only after HandOver: the input halves it completes before are
    // kept and handed over then, in order.
    bool Start(const StreamRunContext& context);
    // Start has returned to the host (called on its thread, last thing
    // before start returns): the stream thread may call it from now on.
    void HandOver() { m_bHandedOver.store(true, std::memory_order_release); }
    // The device was seen to stream in the last start.
    bool DeviceStreamed() const { return m_bDeviceStreamed.load(); }
    // Ends the thread (on the stream thread itself, only asks it to end).
    void Stop();
    // Started and not stopped, as the host sees it: set for its life by the
    // driver's running stream, which exists once start succeeded. Read by
    // the stream thread.
    void SetRunning(bool running) { m_bRunning = running; }
    bool IsRunning() const { return m_bRunning.load(); }

    // One run over two constructed streams, the render ring holding
    // `renderRing` packets: starts them and moves audio until stopped; true
    // when it ended on a failed wait.
    bool TransferStreams(const StreamRunContext& context, CInputCapture& capture,
                         COutputRender& render, unsigned renderRing);

    // The run's figures (from the start of the last run).
    unsigned int DropOuts() const { return m_nDropOuts.load(); }
    // Frames of the host's output that the device did not play (part of
    // what DropOuts counts, in render packets).
    unsigned int RenderLostFrames() const { return m_nRenderLostFrames.load(); }
    unsigned int LatencySamples() const { return m_nLatencySamples.load(); }
    unsigned int BufferSwitches() const { return m_nBufferSwitches.load(); }
    // The stream thread's waits that returned, over its runs (what the
    // bench sets against the switches).
    unsigned int Wakes() const { return m_nWakes.load(); }
    // The output latency the running streams have, less the device's delay
    // (set before the first switch; 0 when not known).
    unsigned int RunOutputFrames() const { return m_nRunOutputFrames.load(); }
    const std::atomic<unsigned int>& DropOutsCounter() const { return m_nDropOuts; }
    const std::atomic<unsigned int>& LatencyCounter() const { return m_nLatencySamples; }
    // The stream thread, while one is recorded (else INVALID_HANDLE_VALUE).
    HANDLE ThreadHandle() const { return m_hStreamThread; }

private:
    friend class CTransferRun;
    static unsigned __stdcall StreamThreadProc(void* pRun);
    bool TransferLoop(); // true when the run ended because the device stopped delivering
    void WaitForStop();  // the stream thread idles until the stop request

    StreamRunContext m_context;
    HANDLE m_hStreamThread = INVALID_HANDLE_VALUE;
    DWORD m_dwStreamThreadId = 0;
    // The stream thread sets the started event once the device streams; the
    // stop event ends its waits at once. Both are made by the first start.
    HANDLE m_hStreamStarted = nullptr;
    HANDLE m_hStreamStop = nullptr;
    std::atomic<bool> m_bStopStream{ false };
    std::atomic<bool> m_bRunning{ false };
    // False from a start that made a thread until it has returned (a run
    // driven without start calls the host at once).
    std::atomic<bool> m_bHandedOver{ true };
    std::atomic<bool> m_bDeviceStreamed{ false };
    std::atomic<unsigned int> m_nBufferSwitches{ 0 };
    std::atomic<unsigned int> m_nDropOuts{ 0 };
    std::atomic<unsigned int> m_nRenderLostFrames{ 0 };
    std::atomic<unsigned int> m_nLatencySamples{ 0 };
    std::atomic<unsigned int> m_nRunOutputFrames{ 0 };
    std::atomic<unsigned int> m_nWakes{ 0 };
    // The stream thread's last wait, kept while the diagnostic log is on.
    ULONGLONG m_qwLastWaitUs = 0;
    DWORD m_dwLastWaitTimeout = 0;
    unsigned m_nLastWaitWoke = 0; // 0 timeout, 1 capture, 2 render
};

static_assert(std::atomic<bool>::is_always_lock_free && sizeof(std::atomic<bool>) == 1);
static_assert(std::atomic<unsigned int>::is_always_lock_free);
