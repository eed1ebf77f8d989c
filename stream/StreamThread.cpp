// The stream thread. (Filled in with the streaming work.)
#include "driver/AsioDriver.h"

bool CAsioDriver::StartStreamThread()
{
    return false;
}

void CAsioDriver::StopStreamThread() {}

unsigned __stdcall CAsioDriver::StreamThreadProc(void*)
{
    return 0;
}

void CAsioDriver::TransferLoop() {}
