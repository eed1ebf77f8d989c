// Construction, destruction, and the parts of init, of the buffer set's
// calls and of the calls that only answer questions about the driver's
// fixed capabilities.
#include "driver/AsioDriver.h"

#include "ks/TraceFile.h"
#include "panel/Settings.h"
#include "resources/Product.h"

#include <cstdio>
#include <cstring>
#include <new>

extern "C" const CLSID CLSID_KelvaneProAsio = kKelvaneClsid;

const char* const kDriverName = kProductName;

extern HMODULE g_hModule; // com/DllMain.cpp

namespace {

// The index is the host's input channel number, so the order must follow the channels of the
// capture pin. When the pin opened with 2 channels, only "Left" and "Right" can be asked for.
const char* const kInputChannelNames[kMaxInputChannels] = {
    "Left",       "Right",      "Mic 1",          "Mic 2",           "Mic 3",
    "Mic 4",      "USB Left",   "USB Right",      "TRRS Left",       "TRRS Right",
    "Bluetooth Left", "Bluetooth Right", "Sounds Left", "Sounds Right",
};

// Copies text into a host buffer of the given size, always terminated.
void CopyToHost(char* destination, const char* text, size_t size)
{
    // One byte is kept for the terminator: with size 32, a text of 40 characters is cut to 31 and
    // the zero goes to index 31. The size must be at least 1, since size - 1 would wrap at 0.
    size_t length = strnlen(text, size - 1);
    memcpy(destination, text, length);
    destination[length] = '\0';
}

} // namespace

const char* OpenFailureMessage(OpenFailure failure)
{
    switch (failure) {
    case OpenFailure::None:
        return "ASIO OK";
    case OpenFailure::NoMixer:
        return "Kelvane Pro not found among the audio devices: connect it by USB, switch it on, "
               "then restart the program.";
    case OpenFailure::CaptureRefused:
        return "Kelvane Pro found, but its recording (capture) pin refused every format: unplug "
               "and replug the mixer, then try again.";
    case OpenFailure::RenderRefused:
        return "Kelvane Pro found, but its playback (render) pin refused every format: unplug "
               "and replug the mixer, then try again.";
    case OpenFailure::InUse:
        return "Kelvane Pro is in use by another program: close the other programs that use the "
               "mixer, then try again.";
    case OpenFailure::Unplugged:
        return "Kelvane Pro was unplugged: connect it by USB again, then reset the driver in the program "
               "or restart it.";
    case OpenFailure::OutOfMemory:
        return "Out of memory while opening the Kelvane Pro: close other programs, then try again.";
    case OpenFailure::Held:
        return "Kelvane Pro is in use by Windows audio: close programs playing or recording through "
               "it, or make it not the default device.";
    }
    return "ASIO Driver open Failure!";
}

CUnknown* CAsioDriver::CreateObject(IUnknown* pUnkOuter, HRESULT* /*phr*/)
{
    // A failed allocation becomes a null return, so no exception crosses the COM edge. The device
    // is not touched here; init opens it.
    CAsioDriver* pDriver = new (std::nothrow) CAsioDriver(pUnkOuter);
    if (!pDriver)
        return nullptr;
    // With several bases, the CUnknown part does not lie at the object's start, so the pointer
    // must be converted by type and never reinterpreted.
    return static_cast<CUnknown*>(pDriver);
}

CAsioDriver::CAsioDriver(IUnknown* pUnkOuter)
    : CUnknown(kProductNameW, pUnkOuter, nullptr), m_pComInit(nullptr)
{
    HRESULT hr = CoInitialize(nullptr);
    m_pComInit = new (std::nothrow) ComInitRecord{ hr != RPC_E_CHANGED_MODE };
    // Without the record the initialisation cannot be balanced later; undo
    // it now so the thread's COM state stays as it was.
    if (!m_pComInit && hr != RPC_E_CHANGED_MODE)
        CoUninitialize();
    m_model.SetRunFigures(&m_run.DropOutsCounter(), &m_run.LatencyCounter());
}

CAsioDriver::~CAsioDriver()
{
    // A panel thread that ended on its own is still recorded and is waited
    // for too: it must be gone before the module can be unloaded.
    if (m_panel.IsRecorded())
        m_panel.Close();
    // Stops a running stream, then releases the buffers.
    m_prepared.reset();
    SaveSettings(m_model);
    m_device.Close();
    if (m_model.DiagnosticLog()) {
        DriverTrace(kTraceProgress, "driver released");
        SetDiagnosticLog(false, false);
    }

    if (m_pComInit) {
        if (m_pComInit->uninitialise)
            CoUninitialize();
        delete m_pComInit;
        m_pComInit = nullptr;
    }
}

void CAsioDriver::EntryFailed(const char* name, bool outOfMemory)
{
    char text[kAsioErrorMessageSize];
    snprintf(text, sizeof(text), "%s failed in %s: %s, release the driver and try again.",
             kProductName, name, outOfMemory ? "out of memory" : "an internal error");
    SetErrorMessage(text);
    DriverTrace(kTraceError, "%s", m_szErrorMessage);
    TraceFileFlush();
}

void CAsioDriver::SetErrorMessage(const char* text)
{
    CopyToHost(m_szErrorMessage, text, kAsioErrorMessageSize);
}

ASIOBool CAsioDriver::Init()
{
    if (m_device.IsOpen())
        return ASIOTrue;

    LoadSettings();
    if (g_nTraceLevel.load(std::memory_order_relaxed) >= kTraceProgress) {
        char module[MAX_PATH] = {};
        GetModuleFileNameA(g_hModule, module, sizeof(module));
        DriverTrace(kTraceProgress,
                    "init: %s version %ld (%s); settings: preferred buffer size %d, show metrics "
                    "%d, modeless panel %d, auto-open panel %d",
                    kDriverName, kDriverVersion, module, m_model.PreferredBufferSize(),
                    m_model.ShowMetrics() ? 1 : 0, m_model.ModelessPanel() ? 1 : 0,
                    m_model.AutoOpenPanel() ? 1 : 0);
    }

    if (m_device.Open()) {
        SetErrorMessage(OpenFailureMessage(OpenFailure::None));
        DriverTrace(kTraceProgress, "init succeeded: %d inputs, %d outputs at %.0f Hz",
                    m_device.InputChannels(), m_device.OutputChannels(), m_device.SampleRate());
        TraceFileFlush();
        return ASIOTrue;
    }
    // Nothing stays open that another program could use, and no channels
    // are offered that cannot stream.
    m_device.Close();
    SetErrorMessage(OpenFailureMessage(m_device.Failure()));
    DriverTrace(kTraceError, "init failed: %s", m_szErrorMessage);
    TraceFileFlush();
    return ASIOFalse;
}

void CAsioDriver::GetDriverName(char* name)
{
    if (name)
        CopyToHost(name, kDriverName, kAsioDriverNameSize);
}

void CAsioDriver::GetErrorMessage(char* string) const
{
    if (string)
        CopyToHost(string, m_szErrorMessage, kAsioErrorMessageSize);
}

ASIOError CAsioDriver::GetChannels(long* numInputChannels, long* numOutputChannels) const
{
    if (!numInputChannels || !numOutputChannels)
        return ASE_InvalidParameter;
    *numInputChannels = m_device.InputChannels();
    *numOutputChannels = m_device.OutputChannels();
    return ASE_OK;
}

ASIOError CAsioDriver::GetLatencies(long* inputLatency, long* outputLatency)
{
    if (!inputLatency || !outputLatency)
        return ASE_InvalidParameter;
    const CRunningStream* running =
        m_prepared && m_prepared->running ? &*m_prepared->running : nullptr;
    if (running && running->Latencies()) {
        *inputLatency = running->Latencies()->input;
        *outputLatency = running->Latencies()->output;
    } else {
        ComputeLatencies(m_prepared ? m_set.BufferSize() : m_model.PreferredBufferSize(),
                         inputLatency, outputLatency);
    }
    if (m_prepared)
        m_told = { *inputLatency, *outputLatency };
    return ASE_OK;
}

ASIOError CAsioDriver::GetBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                     long* granularity) const
{
    if (!minSize || !maxSize || !preferredSize || !granularity)
        return ASE_InvalidParameter;
    *minSize = kMinBufferSize;
    *maxSize = kMaxBufferSize;
    *preferredSize = m_model.PreferredBufferSize();
    *granularity = -1; // powers of two
    return ASE_OK;
}

ASIOError CAsioDriver::CanSampleRate(ASIOSampleRate sampleRate)
{
    return sampleRate == kSampleRate ? ASE_OK : ASE_NoClock;
}

ASIOError CAsioDriver::GetSampleRate(ASIOSampleRate* sampleRate) const
{
    if (!sampleRate)
        return ASE_InvalidParameter;
    *sampleRate = m_device.SampleRate();
    return ASE_OK;
}

ASIOError CAsioDriver::GetClockSources(ASIOClockSource* clocks, long* numSources) const
{
    if (!clocks || !numSources)
        return ASE_InvalidParameter;
    // One entry is written whatever count the host offers: hosts pass 0 or
    // an uninitialised count and still expect the single source.
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    CopyToHost(clocks[0].name, "Internal", sizeof(clocks[0].name));
    *numSources = 1;
    return ASE_OK;
}

ASIOError CAsioDriver::SetClockSource(long reference)
{
    if (reference != 0)
        return ASE_NotPresent;
    m_set.MarkClockSourceChanged();
    return ASE_OK;
}

ASIOError CAsioDriver::GetChannelInfo(ASIOChannelInfo* info) const
{
    if (!info)
        return ASE_InvalidParameter;
    if (info->channel < 0)
        return ASE_InvalidParameter;
    if (info->isInput ? info->channel >= m_device.InputChannels()
                      : info->channel >= m_device.OutputChannels())
        return ASE_InvalidParameter;

    info->type = ASIOSTInt32LSB;
    info->channelGroup = 0;
    if (info->isInput) {
        info->isActive = m_set.IsInputActive(info->channel) ? ASIOTrue : ASIOFalse;
        CopyToHost(info->name, kInputChannelNames[info->channel], sizeof(info->name));
    } else {
        info->isActive = m_set.IsOutputActive(info->channel) ? ASIOTrue : ASIOFalse;
        CopyToHost(info->name, info->channel == 0 ? "Output L" : "Output R", sizeof(info->name));
    }
    return ASE_OK;
}

ASIOError CAsioDriver::CreateBuffers(ASIOBufferInfo* bufferInfos, long numChannels,
                                     long bufferSize, ASIOCallbacks* callbacks)
{
    DisposeBuffers();

    if (bufferSize < 1 || numChannels < 0 || (numChannels > 0 && !bufferInfos) || !callbacks) {
        DriverTrace(kTraceError, "createBuffers refused: %ld channels, buffer size %ld, callbacks %s",
                    numChannels, bufferSize, callbacks ? "given" : "missing");
        return ASE_InvalidParameter;
    }
    const ASIOError result = m_set.Create(bufferInfos, numChannels, bufferSize, callbacks,
                                          m_device.InputChannels(), m_device.OutputChannels(),
                                          m_device.SampleRate());
    if (result == ASE_OK) {
        m_prepared.emplace(m_set);
        // What getLatencies answers for these buffers until a run starts.
        ComputeLatencies(bufferSize, &m_told.input, &m_told.output);
    }
    return result;
}

ASIOError CAsioDriver::DisposeBuffers()
{
    Stop();
    m_prepared.reset();
    return ASE_OK;
}

ASIOError CAsioDriver::GetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (!sPos || !tStamp)
        return ASE_InvalidParameter;
    m_set.GetSamplePosition(sPos, tStamp);
    return ASE_OK;
}

ASIOError CAsioDriver::Future(long selector)
{
    switch (selector) {
    case kAsioEnableTimeCodeRead:
    case kAsioDisableTimeCodeRead:
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
    case kAsioCanReportOverload:
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}
