// Creation of the kernel-streaming streams. (The streams themselves follow
// with the audio pins.)
#include "stream/KsStreams.h"

CInputCapture* CreateCaptureStream(CKsAudCapPin*, ULONG, ULONG, ULONG*)
{
    return nullptr;
}

COutputRender* CreateRenderStream(CKsAudRenPin*, ULONG, ULONG)
{
    return nullptr;
}
