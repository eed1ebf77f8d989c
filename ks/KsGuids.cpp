// The one translation unit that defines the kernel-streaming GUIDs that the
// mingw-w64 headers only declare.
#include <windows.h>
#include <initguid.h>
#include <mmreg.h>
#include <ksguid.h>
#include <ks.h>
#include <ksmedia.h>
