// What a driver answers, read through IASIO and printed for the user.
#pragma once

#include <cstdio>
#include <string>

#include "driver/Asio.h"

namespace khost {

// The most channels the host tool takes from a driver; larger counts are
// treated as a driver fault.
constexpr long kMaxHostChannels = 256;

// The driver's name and its error message, always terminated whatever the
// driver writes into the host's buffer.
std::string DriverName(IASIO* driver);
std::string DriverErrorMessage(IASIO* driver);
std::string ErrorCodeText(ASIOError code);

// Calls init; the message is getErrorMessage's text.
bool InitDriver(IASIO* driver, std::string& message);

// Prints everything the driver answers after init (whatever its outcome).
void PrintDriverInfo(IASIO* driver, bool initialised, const std::string& initMessage, FILE* out);

} // namespace khost
