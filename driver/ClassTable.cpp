// The server's one class: the driver, made by the class factory of com/.
#include "com/Unknown.h"
#include "driver/AsioDriver.h"

const ClassEntry g_classTable[] = {
    { L"Kelvane Pro ASIO", &CLSID_KelvaneProAsio, &CAsioDriver::CreateObject, nullptr },
};

const int g_classCount = sizeof(g_classTable) / sizeof(g_classTable[0]);
static_assert(sizeof(g_classTable) / sizeof(g_classTable[0]) == 1);
