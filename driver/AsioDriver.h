// CAsioDriver: the one object the server creates and the host drives, the
// driver's COM edge. Each IASIO call checks its arguments and the driver's
// state, then hands the work to the part that owns it: the open device
// (device/MixerDevice), the host's buffer set (driver/BufferSet), the run
// of the stream thread (stream/StreamRun) and the control panel with its
// model (panel/).
#pragma once

#include "com/Unknown.h"
#include "device/MixerDevice.h"
#include "driver/Asio.h"
#include "driver/BufferSet.h"
#include "panel/BufferSizes.h"
#include "panel/ControlPanel.h"
#include "panel/PanelModel.h"
#include "stream/StreamRun.h"


// {82D03492-9644-4559-9C3C-30D890302294}
extern "C" const CLSID CLSID_KelvaneProAsio;

constexpr double kSampleRate = 48000.0;

extern const char* const kDriverName;   // kProductName

// The message for the host (at most 123 characters): "ASIO OK" for None.
const char* OpenFailureMessage(OpenFailure failure);

// Balances the constructor's CoInitialize on destruction.
struct ComInitRecord {
    bool uninitialise;
};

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

    // The parts, for tests and tools that look inside.
    const CMixerDevice& Device() const { return m_device; }
    const CBufferSet& Buffers() const { return m_set; }
    const CStreamRun& Run() const { return m_run; }

private:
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
    // The run's context: the device's pins and channels, the buffer set.
    StreamRunContext RunContext();

    ComInitRecord* m_pComInit;
    bool m_bInitialised = false;
    char m_szErrorMessage[128] = {};
    // The latencies getLatencies answers while m_bRunLatencies: those the
    // running streams really have.
    int m_nInputLatency = kDefaultPreferredBufferSize;
    int m_nOutputLatency = 2 * kDefaultPreferredBufferSize;
    bool m_bRunLatencies = false;
    // The level the "Diagnostic Log" setting asks for while on
    // (kTraceFileLevel, or 6 for the entry and exit lines too).
    int m_nDiagnosticLevel = 0;

    // The parts, in the order of their lifetimes: the device opened by init,
    // the buffers prepared by createBuffers, the run between start and stop,
    // and the panel with its model.
    CMixerDevice m_device{ kSampleRate };
    CBufferSet m_set;
    CStreamRun m_run;
    CPanelModel m_model{ kDefaultPreferredBufferSize, kSampleRate };
    CControlPanel m_panel{ m_model, *this };
};
