// CAsioDriver: the one object the server creates and the host drives. It
// carries the whole state of the driver; its operations are implemented
// across driver/ (capabilities, buffer set, device open, run control),
// stream/ (the stream thread) and panel/ (settings and control panel).
#pragma once

#include "com/Unknown.h"
#include "driver/Asio.h"

#include <atomic>
#include <vector>

class CKsEnumFilters;
class CKsAudCapFilter;
class CKsAudRenFilter;
class CKsAudCapPin;
class CKsAudRenPin;
class CInputCapture;
class COutputRender;

// {82D03492-9644-4559-9C3C-30D890302294}
extern "C" const CLSID CLSID_KelvaneProAsio;

constexpr int kMaxInputChannels = 14;
constexpr int kMaxOutputChannels = 2;
constexpr int kFillerSlot = 255; // channel map of an input slot the host did not request
constexpr int kMinBufferSize = 64;
constexpr int kMaxBufferSize = 2048;
constexpr int kDefaultPreferredBufferSize = 256;
constexpr double kSampleRate = 48000.0;

extern const char* const kDriverName;   // "Kelvane Pro ASIO"
extern const char* const kSettingsKey;  // under HKEY_CURRENT_USER

// Why the last device open failed; init's error message names it.
// Unplugged: the device went while it was being opened, or the open device
// stopped answering (start tells it).
enum class OpenFailure { None, NoMixer, CaptureRefused, RenderRefused, InUse, OutOfMemory, Unplugged };
// The message for the host (at most 123 characters): "ASIO OK" for None.
const char* OpenFailureMessage(OpenFailure failure);

// Balances the constructor's CoInitialize on destruction.
struct ComInitRecord {
    bool uninitialise;
};

class CAsioDriver : public IASIO, public CUnknown {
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

    // Device open and run control (driver/DeviceOpen.cpp, driver/RunControl.cpp).
    bool OpenDevice();
    void CloseDevice();
    void ClosePanel();
    void EndPanelThread(); // waits for (or forces) the end of a recorded panel thread
    // The user picked a buffer size in the panel (on the panel's thread):
    // it becomes the preference, and a host that holds buffers of another
    // size and takes reset requests is asked to reset.
    void PreferredSizePicked(int size);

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

    // Settings (panel/Settings.cpp).
    void LoadSettings();
    void SaveSettings();
    // Switches the diagnostic log on or off for this driver (it stays on in
    // the process while any driver has it on); `store` also writes the
    // user's choice to the registry at once.
    void SetDiagnosticLog(bool on, bool store);
    // The "Extra output buffer" option: read from the registry (init and
    // every start), or set by the panel's check box, which stores it at once.
    void ReadExtraOutputBuffer();
    void SetExtraOutputBuffer(bool on);

    // Control panel (panel/ControlPanel.cpp).
    ASIOError OpenControlPanel(bool fromStart);
    static unsigned __stdcall PanelThreadProc(void* pDriver);
    static INT_PTR CALLBACK PanelDialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                            LPARAM lParam);

    // Fields, in declaration order. Those shared between threads are atomics
    // of byte or aligned-word size: each has one writer at a time and is
    // polled by the other side.
    ComInitRecord* m_pComInit;
    double m_dSamplePosition;
    double m_dSampleRate;
    ASIOCallbacks* m_pCallbacks;
    ASIOTime m_asioTime;
    ASIOTimeStamp m_timeStamp;
    HANDLE m_hStreamThread;
    DWORD m_dwStreamThreadId;
    std::atomic<unsigned int> m_nDropOuts;
    std::atomic<unsigned int> m_nLatencySamples;
    std::atomic<int> m_nPreferredBufferSize;
    int* m_pInputBuffers[kMaxInputChannels];
    int* m_pOutputBuffers[kMaxOutputChannels];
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
    std::atomic<HANDLE> m_hPanelThread;
    DWORD m_dwPanelThreadId;
    std::atomic<HWND> m_hPanelWindow;
    std::atomic<bool> m_bPanelQuit;
    std::atomic<bool> m_bPanelStarting;
    std::atomic<bool> m_bModelessPanel;
    bool m_bAutoOpenPanel;
    std::atomic<bool> m_bPanelFromHost;
    bool m_bShowMetrics;
    bool m_bSettingsLoaded; // init has read the user's options, so they may be saved
    DWORD m_dwPanelOpenTime;
    CKsEnumFilters* m_pCaptureEnum;
    CKsEnumFilters* m_pRenderEnum;
    CKsAudCapPin* m_pCapturePin;
    CKsAudRenPin* m_pRenderPin;
    std::vector<CKsAudCapFilter*> m_captureFilters;
    std::vector<CKsAudRenFilter*> m_renderFilters;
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
    // Why the last OpenDevice failed (None after a successful one).
    OpenFailure m_openFailure = OpenFailure::None;
    // This driver holds the diagnostic log open (setting "Diagnostic Log").
    std::atomic<bool> m_bDiagnosticLog{ false };
    // The level the setting asks for while on (kTraceFileLevel, or 6 for
    // the entry and exit lines too).
    int m_nDiagnosticLevel = 0;
    // One more packet in the render queue (setting "Extra Output Buffer"):
    // written by the panel's thread, read by start for the next run.
    std::atomic<bool> m_bExtraOutputBuffer{ false };
};

static_assert(std::atomic<bool>::is_always_lock_free && sizeof(std::atomic<bool>) == 1);
static_assert(std::atomic<unsigned int>::is_always_lock_free);
static_assert(std::atomic<HANDLE>::is_always_lock_free && std::atomic<HWND>::is_always_lock_free);
