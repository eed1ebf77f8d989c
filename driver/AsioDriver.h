// CAsioDriver: the one object the server creates and the host drives. It
// carries the whole state of the driver; its operations are implemented
// across driver/ (capabilities, buffer set, device open, run control),
// stream/ (the stream thread) and panel/ (settings and control panel).
#pragma once

#include "com/Unknown.h"
#include "device/MixerDevice.h"
#include "driver/Asio.h"
#include "panel/ControlPanel.h"
#include "panel/PanelModel.h"

#include <atomic>
#include <vector>

class CInputCapture;
class COutputRender;

// {82D03492-9644-4559-9C3C-30D890302294}
extern "C" const CLSID CLSID_KelvaneProAsio;

constexpr int kFillerSlot = 255; // channel map of an input slot the host did not request
constexpr int kMinBufferSize = 256;
constexpr int kMaxBufferSize = 2048;
constexpr int kDefaultPreferredBufferSize = 256;
constexpr double kSampleRate = 48000.0;

extern const char* const kDriverName;   // "Kelvane Pro ASIO"
extern const char* const kSettingsKey;  // under HKEY_CURRENT_USER

// The message for the host (at most 123 characters): "ASIO OK" for None.
const char* OpenFailureMessage(OpenFailure failure);

// Balances the constructor's CoInitialize on destruction.
struct ComInitRecord {
    bool uninitialise;
};

// Host samples <-> the driver's floats (in place for input, into the float
// copy for output).
void FloatToInt32(void* samples, long count);
void Int32ToFloat(const void* source, float* destination, long count);

class CAsioDriver : public IASIO, public CUnknown, private IPanelHost {
public:
    static CUnknown* CreateObject(IUnknown* pUnkOuter, HRESULT* phr);

    explicit CAsioDriver(IUnknown* pUnkOuter);
    ~CAsioDriver() override;

    // IUnknown of the IASIO face: passed on to the controlling unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // INonDelegatingUnknown: answers the driver's CLSID with the IASIO face.
    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** ppv) override;

    // IASIO, in slot order.
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                            long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // Buffer set (driver/BufferSet.cpp).
    void SwitchBuffers();
    void ReleaseBufferSet(); // disposeBuffers without its stop

    // The open device (pins, channel counts), for tests and tools.
    const CMixerDevice& Device() const { return m_device; }
    // The user picked a buffer size in the panel (on the panel's thread):
    // it becomes the preference, and a host that holds buffers of another
    // size and takes reset requests is asked to reset.
    void PreferredSizePicked(int size) override;
    // The panel's check box: the log goes on or off at once and the choice
    // is stored.
    void DiagnosticLogPicked(bool on) override;

    // Stream thread (stream/StreamThread.cpp).
    bool StartStreamThread();
    void StopStreamThread();
    static unsigned __stdcall StreamThreadProc(void* pDriver);
    bool TransferLoop(); // true when the run ended because the device stopped delivering
    // One run over two constructed streams whose rings hold the given
    // numbers of packets: starts them and moves audio until stopped; true
    // when it ended on a failed wait.
    bool TransferStreams(CInputCapture& capture, COutputRender& render, unsigned captureRing,
                         unsigned renderRing);

    // The user's options into the panel model, and the diagnostic log
    // switched as they say (driver/PanelControl.cpp).
    void LoadSettings();
    // Switches the diagnostic log on or off for this driver (it stays on in
    // the process while any driver has it on); `store` also writes the
    // user's choice to the registry at once.
    void SetDiagnosticLog(bool on, bool store);

    // Fields, in declaration order. Those shared between threads are atomics
    // of byte or aligned-word size: each has one writer at a time and is
    // polled by the other side.
    ComInitRecord* m_pComInit;
    double m_dSamplePosition;
    ASIOCallbacks* m_pCallbacks;
    ASIOTime m_asioTime;
    ASIOTimeStamp m_timeStamp;
    HANDLE m_hStreamThread;
    DWORD m_dwStreamThreadId;
    std::atomic<unsigned int> m_nDropOuts;
    std::atomic<unsigned int> m_nLatencySamples;
    int* m_pInputBuffers[kMaxInputChannels];
    int* m_pOutputBuffers[kMaxOutputChannels];
    float* m_pOutputFloatBuffers[kMaxOutputChannels];
    int m_nInputChannelMap[kMaxInputChannels];
    int m_nOutputChannelMap[kMaxOutputChannels];
    int m_nBufferSize;
    int m_nInputLatency;
    int m_nOutputLatency;
    int m_nInputChannels;
    int m_nOutputChannels;
    int m_nActiveInputs;
    int m_nActiveOutputs;
    int m_nBufferIndex;
    bool m_bInitialised;
    std::atomic<bool> m_bRunning; // read by the stream thread's buffer switch
    bool m_bTimeInfoMode;
    char m_szErrorMessage[128];
    // The mixer's pins while the device is open (from init on).
    CMixerDevice m_device{ kSampleRate };
    std::atomic<bool> m_bStopStream;
    std::atomic<unsigned int> m_nBufferSwitches;
    HMODULE m_hAvrt;
    HANDLE(WINAPI* m_pfnAvSetMmThreadCharacteristics)(LPCSTR taskName, LPDWORD taskIndex);
    BOOL(WINAPI* m_pfnAvRevertMmThreadCharacteristics)(HANDLE avrtHandle);
    // The host answered 1 when asked (in createBuffers) whether it takes
    // kAsioResetRequest; it is then told when a run ends because the device
    // stopped delivering.
    bool m_bHostTakesResetRequest = false;
    // timeGetTime of the last buffer switch (stream thread only).
    DWORD m_dwSwitchTime = 0;

    // Run control with events: the stream thread sets the started event at
    // its second switch; the stop event ends its waits at once. Both are
    // made by the first start and closed by the destructor.
    HANDLE m_hStreamStarted = nullptr;
    HANDLE m_hStreamStop = nullptr;
    void WaitForStop(); // the stream thread idles until the stop request
    // What the host said, at start, that it takes.
    bool m_bHostTakesResync = false;
    bool m_bHostTakesOverload = false;
    // Latencies from the path's structure for a buffer size: input the half
    // the host is handed, output the half it answers and the render queue,
    // each with the delay the device reports for its pin.
    void ComputeLatencies(long bufferSize, long* inputLatency, long* outputLatency);
    // The output latency the running streams really have, less the device's
    // delay (set by the stream thread before its first switch), and whether
    // getLatencies answers from it.
    std::atomic<unsigned int> m_nRunOutputFrames{0};
    bool m_bRunLatencies = false;
    // The level the setting asks for while on (kTraceFileLevel, or 6 for
    // the entry and exit lines too).
    int m_nDiagnosticLevel = 0;
    // The panel and what it shows and changes: the preferred size, the
    // options (the diagnostic log's among them) and the run's figures.
    CPanelModel m_model{ kDefaultPreferredBufferSize, kSampleRate };
    CControlPanel m_panel{ m_model, *this };
};
static_assert(kPanelSmallestSize == kMinBufferSize && kPanelLargestSize == kMaxBufferSize);

static_assert(std::atomic<bool>::is_always_lock_free && sizeof(std::atomic<bool>) == 1);
static_assert(std::atomic<unsigned int>::is_always_lock_free);
