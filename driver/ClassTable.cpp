// The server's one class: the driver, made by the class factory of com/.
#include "com/Unknown.h"
#include "driver/AsioDriver.h"
#include "resources/Product.h"

const ClassEntry g_classTable[] = {
    { kProductNameW, &CLSID_KelvaneProAsio, &CAsioDriver::CreateObject, nullptr },
};

const int g_classCount = sizeof(g_classTable) / sizeof(g_classTable[0]);
static_assert(sizeof(g_classTable) / sizeof(g_classTable[0]) == 1);
