#include "host/StreamSession.h"

namespace khost {

int RunSession(IASIO*, const HostOptions&, FILE* out)
{
    std::fprintf(out, "streaming is not built yet\n");
    return kExitDriverRefused;
}

} // namespace khost
