// Construction, destruction, init and the operations that only answer
// questions about the driver's fixed capabilities.
#include "driver/AsioDriver.h"

#include "ks/TraceFile.h"

#include <mmsystem.h>

#include <atomic>

#include <cstdio>
#include <cstring>
#include <new>

extern "C" const CLSID CLSID_KelvaneProAsio = {
    0x82d03492, 0x9644, 0x4559, { 0x9c, 0x3c, 0x30, 0xd8, 0x90, 0x30, 0x22, 0x94 }
};

const char* const kDriverName = "Kelvane Pro ASIO";

extern HMODULE g_hModule; // com/DllMain.cpp

namespace {

constexpr long kDriverVersion = 1;

const char* const kInputChannelNames[kMaxInputChannels] = {
    "Left",       "Right",      "Mic 1",          "Mic 2",           "Mic 3",
    "Mic 4",      "USB Left",   "USB Right",      "TRRS Left",       "TRRS Right",
    "Bluetooth Left", "Bluetooth Right", "Sounds Left", "Sounds Right",
};

// Copies text into a host buffer of the given size, always terminated.
void CopyToHost(char* destination, const char* text, size_t size)
{
    size_t length = strnlen(text, size - 1);
    memcpy(destination, text, length);
    destination[length] = '\0';
}

} // namespace

CUnknown* CAsioDriver::CreateObject(IUnknown* pUnkOuter, HRESULT* /*phr*/)
{
    CAsioDriver* pDriver = new (std::nothrow) CAsioDriver(pUnkOuter);
    if (!pDriver)
        return nullptr;
    return static_cast<CUnknown*>(pDriver);
}

CAsioDriver::CAsioDriver(IUnknown* pUnkOuter)
    : CUnknown(L"Kelvane Pro ASIO", pUnkOuter, nullptr),
      m_pComInit(nullptr),
      m_dSamplePosition(0.0),
      m_dSampleRate(kSampleRate),
      m_pCallbacks(nullptr),
      m_asioTime(),
      m_timeStamp(),
      m_hStreamThread(INVALID_HANDLE_VALUE),
      m_dwStreamThreadId(0),
      m_nDropOuts(0),
      m_nLatencySamples(0),
      m_nPreferredBufferSize(kDefaultPreferredBufferSize),
      m_pInputBuffers(),
      m_pOutputBuffers(),
      m_nInputChannelMap(),
      m_nOutputChannelMap(),
      m_nBufferSize(kDefaultPreferredBufferSize),
      m_nInputLatency(kDefaultPreferredBufferSize),
      m_nOutputLatency(2 * kDefaultPreferredBufferSize),
      m_nInputChannels(0),
      m_nOutputChannels(0),
      m_nActiveInputs(0),
      m_nActiveOutputs(0),
      m_nBufferIndex(0),
      m_bInitialised(false),
      m_bRunning(false),
      m_bTimeInfoMode(false),
      m_szErrorMessage(),
      m_hPanelThread(INVALID_HANDLE_VALUE),
      m_dwPanelThreadId(0),
      m_hPanelWindow(nullptr),
      m_bPanelQuit(false),
      m_bPanelStarting(false),
      m_bModelessPanel(false),
      m_bAutoOpenPanel(false),
      m_bPanelFromHost(false),
      m_bShowMetrics(false),
      m_bSettingsLoaded(false),
      m_dwPanelOpenTime(timeGetTime()),
      m_pCaptureEnum(nullptr),
      m_pRenderEnum(nullptr),
      m_pCapturePin(nullptr),
      m_pRenderPin(nullptr),
      m_bStopStream(false),
      m_nBufferSwitches(0),
      m_hAvrt(nullptr),
      m_pfnAvSetMmThreadCharacteristics(nullptr),
      m_pfnAvRevertMmThreadCharacteristics(nullptr)
{
    m_hAvrt = LoadLibraryA("Avrt.dll");
    if (m_hAvrt) {
        m_pfnAvSetMmThreadCharacteristics = reinterpret_cast<decltype(
            m_pfnAvSetMmThreadCharacteristics)>(
            reinterpret_cast<void*>(GetProcAddress(m_hAvrt, "AvSetMmThreadCharacteristicsA")));
        m_pfnAvRevertMmThreadCharacteristics = reinterpret_cast<decltype(
            m_pfnAvRevertMmThreadCharacteristics)>(
            reinterpret_cast<void*>(GetProcAddress(m_hAvrt, "AvRevertMmThreadCharacteristics")));
    }

    HRESULT hr = CoInitialize(nullptr);
    m_pComInit = new (std::nothrow) ComInitRecord{ hr != RPC_E_CHANGED_MODE };
    // Without the record the initialisation cannot be balanced later; undo
    // it now so the thread's COM state stays as it was.
    if (!m_pComInit && hr != RPC_E_CHANGED_MODE)
        CoUninitialize();
}

CAsioDriver::~CAsioDriver()
{
    // A panel thread that ended on its own is still recorded and is waited
    // for too: it must be gone before the module can be unloaded.
    if (m_hPanelWindow.load() || m_hPanelThread.load() != INVALID_HANDLE_VALUE)
        ClosePanel();
    if (m_bRunning) {
        StopStreamThread();
        m_bRunning = false;
    }
    SaveSettings();
    stop();
    ReleaseBufferSet();
    CloseDevice();
    if (m_bDiagnosticLog.load()) {
        DriverTrace(kTraceProgress, "driver released");
        SetDiagnosticLog(false, false);
    }

    if (m_pComInit) {
        if (m_pComInit->uninitialise)
            CoUninitialize();
        delete m_pComInit;
        m_pComInit = nullptr;
    }
    if (m_hAvrt)
        FreeLibrary(m_hAvrt);

    std::vector<CKsAudRenFilter*>().swap(m_renderFilters);
    std::vector<CKsAudCapFilter*>().swap(m_captureFilters);

    HANDLE hPanelThread = m_hPanelThread.load();
    if (hPanelThread != INVALID_HANDLE_VALUE)
        CloseHandle(hPanelThread);
    if (m_hStreamThread != INVALID_HANDLE_VALUE)
        CloseHandle(m_hStreamThread);
    if (m_hStreamStarted)
        CloseHandle(m_hStreamStarted);
    if (m_hStreamStop)
        CloseHandle(m_hStreamStop);
}

HRESULT STDMETHODCALLTYPE CAsioDriver::QueryInterface(REFIID riid, void** ppv)
{
    return m_pOuter->QueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE CAsioDriver::AddRef()
{
    return m_pOuter->AddRef();
}

ULONG STDMETHODCALLTYPE CAsioDriver::Release()
{
    return m_pOuter->Release();
}

HRESULT STDMETHODCALLTYPE CAsioDriver::InnerQueryInterface(REFIID riid, void** ppv)
{
    if (IsEqualIID(riid, CLSID_KelvaneProAsio))
        return ReturnInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::InnerQueryInterface(riid, ppv);
}

ASIOBool CAsioDriver::init(void* /*sysHandle*/)
{
    if (m_bInitialised)
        return ASIOTrue;

    LoadSettings();
    if (g_nTraceLevel.load(std::memory_order_relaxed) >= kTraceProgress) {
        char module[MAX_PATH] = {};
        GetModuleFileNameA(g_hModule, module, sizeof(module));
        DriverTrace(kTraceProgress,
                    "init: %s version %ld (%s); settings: preferred buffer size %d, show metrics "
                    "%d, modeless panel %d, auto-open panel %d",
                    kDriverName, kDriverVersion, module, m_nPreferredBufferSize.load(),
                    m_bShowMetrics ? 1 : 0, m_bModelessPanel.load() ? 1 : 0,
                    m_bAutoOpenPanel ? 1 : 0);
    }

    if (OpenDevice()) {
        strcpy(m_szErrorMessage, OpenFailureMessage(OpenFailure::None));
        m_bInitialised = true;
        DriverTrace(kTraceProgress, "init succeeded: %d inputs, %d outputs at %.0f Hz",
                    m_nInputChannels, m_nOutputChannels, m_dSampleRate);
        TraceFileFlush();
        return ASIOTrue;
    }
    // Nothing stays open that another program could use, and no channels
    // are offered that cannot stream.
    CloseDevice();
    m_nInputChannels = 0;
    m_nOutputChannels = 0;
    CopyToHost(m_szErrorMessage, OpenFailureMessage(m_openFailure), kAsioErrorMessageSize);
    m_bInitialised = false;
    DriverTrace(kTraceError, "init failed: %s", m_szErrorMessage);
    TraceFileFlush();
    return ASIOFalse;
}

void CAsioDriver::getDriverName(char* name)
{
    if (name)
        CopyToHost(name, kDriverName, kAsioDriverNameSize);
}

long CAsioDriver::getDriverVersion()
{
    return kDriverVersion;
}

void CAsioDriver::getErrorMessage(char* string)
{
    if (string)
        CopyToHost(string, m_szErrorMessage, kAsioErrorMessageSize);
}

ASIOError CAsioDriver::getChannels(long* numInputChannels, long* numOutputChannels)
{
    if (!numInputChannels || !numOutputChannels)
        return ASE_InvalidParameter;
    *numInputChannels = m_nInputChannels;
    *numOutputChannels = m_nOutputChannels;
    return ASE_OK;
}

ASIOError CAsioDriver::getLatencies(long* inputLatency, long* outputLatency)
{
    if (!inputLatency || !outputLatency)
        return ASE_InvalidParameter;
    if (m_bRunLatencies) {
        *inputLatency = m_nInputLatency;
        *outputLatency = m_nOutputLatency;
    } else {
        ComputeLatencies(m_pCallbacks ? m_nBufferSize : m_nPreferredBufferSize.load(), inputLatency,
                         outputLatency);
    }
    return ASE_OK;
}

ASIOError CAsioDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                     long* granularity)
{
    if (!minSize || !maxSize || !preferredSize || !granularity)
        return ASE_InvalidParameter;
    *minSize = kMinBufferSize;
    *maxSize = kMaxBufferSize;
    *preferredSize = m_nPreferredBufferSize.load();
    *granularity = -1; // powers of two
    return ASE_OK;
}

ASIOError CAsioDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    return sampleRate == kSampleRate ? ASE_OK : ASE_NoClock;
}

ASIOError CAsioDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (!sampleRate)
        return ASE_InvalidParameter;
    *sampleRate = m_dSampleRate;
    return ASE_OK;
}

ASIOError CAsioDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    // The only accepted rate is the current one, so there is nothing to set.
    return canSampleRate(sampleRate);
}

ASIOError CAsioDriver::getClockSources(ASIOClockSource* clocks, long* numSources)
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

ASIOError CAsioDriver::setClockSource(long reference)
{
    if (reference != 0)
        return ASE_NotPresent;
    // The stream thread clears the change flags after each switch; both sides
    // change the word atomically so that neither update is lost.
    std::atomic_ref<unsigned long>(m_asioTime.timeInfo.flags)
        .fetch_or(kClockSourceChanged, std::memory_order_relaxed);
    return ASE_OK;
}

ASIOError CAsioDriver::getChannelInfo(ASIOChannelInfo* info)
{
    if (!info)
        return ASE_InvalidParameter;
    if (info->channel < 0)
        return ASE_InvalidParameter;
    if (info->isInput ? info->channel >= m_nInputChannels : info->channel >= m_nOutputChannels)
        return ASE_InvalidParameter;

    info->type = ASIOSTInt32LSB;
    info->channelGroup = 0;
    info->isActive = ASIOFalse;

    if (info->isInput) {
        for (int k = 0; k < m_nActiveInputs; ++k) {
            if (m_nInputChannelMap[k] == info->channel) {
                info->isActive = ASIOTrue;
                break;
            }
        }
        CopyToHost(info->name, kInputChannelNames[info->channel], sizeof(info->name));
    } else {
        for (int k = 0; k < m_nActiveOutputs; ++k) {
            if (m_nOutputChannelMap[k] == info->channel) {
                info->isActive = ASIOTrue;
                break;
            }
        }
        CopyToHost(info->name, info->channel == 0 ? "Output L" : "Output R", sizeof(info->name));
    }
    return ASE_OK;
}

ASIOError CAsioDriver::future(long selector, void* /*opt*/)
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

ASIOError CAsioDriver::outputReady()
{
    return ASE_NotPresent;
}
