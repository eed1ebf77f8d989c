// CAsioDriver: the one object the server creates and the host drives, the
// driver's COM edge. Each IASIO method is one line that passes its part to
// the entry wrapper (driver/AsioEntry.h); the parts check the arguments and
// the driver's state, then hand the work to what owns it: the open device
// (device/MixerDevice), the prepared buffers and the running stream
// (driver/DriverStates.h, over the buffer set of driver/BufferSet and the
// run of stream/StreamRun) and the control panel with its model (panel/).
#pragma once

#include "com/Unknown.h"
#include "device/MixerDevice.h"
#include "driver/Asio.h"
#include "driver/BufferSet.h"
#include "driver/DriverStates.h"
#include "panel/BufferSizes.h"
#include "panel/ControlPanel.h"
#include "panel/PanelModel.h"
#include "stream/StreamRun.h"

#include <optional>
#include <type_traits>

// kKelvaneClsid (resources/Product.h), under the name COM's tables use.
extern "C" const CLSID CLSID_KelvaneProAsio;

constexpr double kSampleRate = 48000.0;
constexpr long kDriverVersion = 1;

extern const char* const kDriverName;   // kProductName

// The message for the host (at most 123 characters): "ASIO OK" for None.
const char* OpenFailureMessage(OpenFailure failure);

// Balances the constructor's CoInitialize on destruction.
struct ComInitRecord {
    bool uninitialise;
};

// How a method's result line shows its answer.
enum class AsioAnswer : unsigned char { Error, Bool, Number, Nothing };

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

    // IASIO, in slot order (driver/AsioEdge.cpp).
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

    // The parts, for tests and tools that look inside.
    const CMixerDevice& Device() const { return m_device; }
    const CBufferSet& Buffers() const { return m_set; }
    const CStreamRun& Run() const { return m_run; }

private:
    // The entry wrapper (driver/AsioEntry.h): logs the call and its result,
    // keeps the text of an escaped exception for getErrorMessage and lets
    // none out.
    template <AsioAnswer answer, typename Part>
    std::conditional_t<answer == AsioAnswer::Nothing, void, long> Entry(const char* name,
                                                                        Part&& part) noexcept;
    // An exception escaped the part of `name`: its log line and the text
    // getErrorMessage answers.
    void EntryFailed(const char* name, bool outOfMemory);

    // The parts of the IASIO methods, on the host's threads.
    ASIOBool Init();                                      // driver/AsioDriver.cpp
    static void GetDriverName(char* name);
    void GetErrorMessage(char* string) const;
    ASIOError GetChannels(long* numInputChannels, long* numOutputChannels) const;
    ASIOError GetLatencies(long* inputLatency, long* outputLatency);
    ASIOError GetBufferSize(long* minSize, long* maxSize, long* preferredSize,
                            long* granularity) const;
    static ASIOError CanSampleRate(ASIOSampleRate sampleRate);
    ASIOError GetSampleRate(ASIOSampleRate* sampleRate) const;
    ASIOError GetClockSources(ASIOClockSource* clocks, long* numSources) const;
    ASIOError SetClockSource(long reference);
    ASIOError GetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp);
    ASIOError GetChannelInfo(ASIOChannelInfo* info) const;
    ASIOError CreateBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks);
    ASIOError DisposeBuffers();
    static ASIOError Future(long selector);
    ASIOError Start();                                    // driver/RunControl.cpp
    ASIOError Stop();
    ASIOError ControlPanel();                             // driver/PanelControl.cpp

    // IPanelHost (on the panel's thread). A picked size becomes the
    // preference, and a host that holds buffers of another size and takes
    // reset requests is asked to reset; the log box takes effect at once
    // and is stored.
    void PreferredSizePicked(int size) override;
    void DiagnosticLogPicked(bool on) override;
    void ExtraOutputBufferPicked(bool on) override;

    // The user's options into the panel model, and the diagnostic log
    // switched as they say.
    void LoadSettings();
    // Switches the diagnostic log on or off for this driver (it stays on in
    // the process while any driver has it on); `store` also writes the
    // user's choice to the registry at once.
    void SetDiagnosticLog(bool on, bool store);
    // Latencies from the path's structure for a buffer size: input the half
    // the host is handed, output the half it answers and the render queue,
    // each with the delay the device reports for its pin.
    void ComputeLatencies(long bufferSize, long* inputLatency, long* outputLatency);
    // start's steps: the run's context, a failed start's message and log
    // line, and the latencies of the started run.
    StreamRunContext RunContext();
    ASIOError StartFailed(bool unpluggedBefore);
    void TakeRunLatencies(CRunningStream& running);
    // The text getErrorMessage answers (cut to what a host takes).
    void SetErrorMessage(const char* text);

    ComInitRecord* m_pComInit;
    char m_szErrorMessage[128] = {};
    // The latencies the host was last given for its buffers: what
    // getLatencies answered (or would answer) since createBuffers, or what
    // the last start told it; a run with other figures tells it again.
    RunLatencies m_told{ kDefaultPreferredBufferSize, 2 * kDefaultPreferredBufferSize };
    // The level the "Diagnostic Log" setting asks for while on
    // (kTraceFileLevel, or 6 for the entry and exit lines too).
    int m_nDiagnosticLevel = 0;

    // The parts, in the order of their lifetimes: the device opened by init
    // (open while CMixerDevice::IsOpen), the buffer set and the run (whose
    // counters the panel shows at any time), the panel with its model, and
    // the prepared buffers from createBuffers to disposeBuffers, holding the
    // running stream from start to stop.
    CMixerDevice m_device{ kSampleRate };
    CBufferSet m_set;
    CStreamRun m_run;
    CPanelModel m_model{ kDefaultPreferredBufferSize, kSampleRate };
    CControlPanel m_panel{ m_model, *this };
    std::optional<CPreparedBuffers> m_prepared;
};
