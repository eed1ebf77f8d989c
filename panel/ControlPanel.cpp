// The control panel dialog and its thread. (Filled in with the panel work.)
#include "driver/AsioDriver.h"

ASIOError CAsioDriver::OpenControlPanel(bool)
{
    return ASE_OK;
}

unsigned __stdcall CAsioDriver::PanelThreadProc(void*)
{
    return 0;
}

INT_PTR CALLBACK CAsioDriver::PanelDialogProc(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}
