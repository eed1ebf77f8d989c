// The host's buffer set and the buffer switch. (Filled in with the
// streaming work.)
#include "driver/AsioDriver.h"

ASIOError CAsioDriver::createBuffers(ASIOBufferInfo*, long, long, ASIOCallbacks*)
{
    return ASE_NotPresent;
}

ASIOError CAsioDriver::disposeBuffers()
{
    stop();
    ReleaseBufferSet();
    return ASE_OK;
}

void CAsioDriver::ReleaseBufferSet()
{
    m_pCallbacks = nullptr;
}

ASIOError CAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (!sPos || !tStamp)
        return ASE_InvalidParameter;
    sPos->hi = 0;
    sPos->lo = 0;
    *tStamp = m_timeStamp;
    return ASE_OK;
}

void CAsioDriver::SwitchBuffers() {}

void FloatToInt32(void*, long) {}
void Int32ToFloat(const void*, float*, long) {}
