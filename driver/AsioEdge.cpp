// The COM edge: the IUnknown face of IASIO and every IASIO method, each one
// line into its part through the entry wrapper.
#include "driver/AsioEntry.h"

using enum AsioAnswer;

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

// The host gives no window that the driver uses: the panel has its own.
ASIOBool CAsioDriver::init(void* /*sysHandle*/)
{
    return Entry<Bool>("init", [&] { return Init(); });
}

void CAsioDriver::getDriverName(char* name)
{
    Entry<Nothing>("getDriverName", [&] { GetDriverName(name); });
}

long CAsioDriver::getDriverVersion()
{
    return Entry<Number>("getDriverVersion", [] { return kDriverVersion; });
}

void CAsioDriver::getErrorMessage(char* string)
{
    Entry<Nothing>("getErrorMessage", [&] { GetErrorMessage(string); });
}

ASIOError CAsioDriver::start()
{
    return Entry<Error>("start", [&] { return Start(); });
}

ASIOError CAsioDriver::stop()
{
    return Entry<Error>("stop", [&] { return Stop(); });
}

ASIOError CAsioDriver::getChannels(long* numInputChannels, long* numOutputChannels)
{
    return Entry<Error>("getChannels",
                        [&] { return GetChannels(numInputChannels, numOutputChannels); });
}

ASIOError CAsioDriver::getLatencies(long* inputLatency, long* outputLatency)
{
    return Entry<Error>("getLatencies", [&] { return GetLatencies(inputLatency, outputLatency); });
}

ASIOError CAsioDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                     long* granularity)
{
    return Entry<Error>("getBufferSize", [&] {
        return GetBufferSize(minSize, maxSize, preferredSize, granularity);
    });
}

ASIOError CAsioDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    return Entry<Error>("canSampleRate", [&] { return CanSampleRate(sampleRate); });
}

ASIOError CAsioDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    return Entry<Error>("getSampleRate", [&] { return GetSampleRate(sampleRate); });
}

// The only accepted rate is the current one, so there is nothing to set.
ASIOError CAsioDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    return Entry<Error>("setSampleRate", [&] { return CanSampleRate(sampleRate); });
}

ASIOError CAsioDriver::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    return Entry<Error>("getClockSources", [&] { return GetClockSources(clocks, numSources); });
}

ASIOError CAsioDriver::setClockSource(long reference)
{
    return Entry<Error>("setClockSource", [&] { return SetClockSource(reference); });
}

ASIOError CAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    return Entry<Error>("getSamplePosition", [&] { return GetSamplePosition(sPos, tStamp); });
}

ASIOError CAsioDriver::getChannelInfo(ASIOChannelInfo* info)
{
    return Entry<Error>("getChannelInfo", [&] { return GetChannelInfo(info); });
}

ASIOError CAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels,
                                     long bufferSize, ASIOCallbacks* callbacks)
{
    return Entry<Error>("createBuffers", [&] {
        return CreateBuffers(bufferInfos, numChannels, bufferSize, callbacks);
    });
}

ASIOError CAsioDriver::disposeBuffers()
{
    return Entry<Error>("disposeBuffers", [&] { return DisposeBuffers(); });
}

ASIOError CAsioDriver::controlPanel()
{
    return Entry<Error>("controlPanel", [&] { return ControlPanel(); });
}

ASIOError CAsioDriver::future(long selector, void* /*opt*/)
{
    return Entry<Error>("future", [&] { return Future(selector); });
}

// The driver moves the host's output in its own time: nothing to be told.
ASIOError CAsioDriver::outputReady()
{
    return Entry<Error>("outputReady", [] { return ASE_NotPresent; });
}
