// The installed ASIO drivers as 'list' shows them: each driver's registry
// entry, the bitness of its DLL and whether it loads, for this tool's
// registry view or for both views of a 64-bit Windows.
#pragma once

#include <cstdio>

namespace khost {

// Prints the drivers of this tool's view, or with allViews those of both
// views (the 32-bit one first; 32-bit Windows has one). Answers kExitOk, or
// kExitNoDriver when a view's ASIO key cannot be read (said on err).
int PrintDriverList(bool allViews, FILE* out, FILE* err);

} // namespace khost
