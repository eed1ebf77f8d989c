// Creation of the kernel-streaming streams of one run.
#include "stream/KsStreams.h"

#include "device/KsAudPin.h"
#include "stream/LoopedCaptureKS.h"
#include "stream/LoopedRenderKS.h"
#include "stream/StandardCaptureKS.h"
#include "stream/StandardRenderKS.h"

#include <new>

CInputCapture* CreateCaptureStream(CKsAudCapPin* pPin, ULONG packets, ULONG samples,
                                   ULONG* ringPackets)
{
    // The pin is driven the way it was opened: a capture pin is opened for
    // looped streaming even when the first interface it lists is standard.
    CInputCaptureKS* stream = nullptr;
    if (pPin && pPin->m_fLooped)
        stream = new (std::nothrow) CLoopedCaptureKS(packets, samples, pPin);
    else
        stream = new (std::nothrow) CStandardCaptureKS(packets, samples, pPin);
    *ringPackets = stream ? stream->m_nPackets : 0;
    return stream;
}

COutputRender* CreateRenderStream(CKsAudRenPin* pPin, ULONG packets, ULONG samples,
                                  ULONG* ringPackets)
{
    COutputRenderKS* stream = nullptr;
    if (pPin && pPin->m_fLooped)
        stream = new (std::nothrow) CLoopedRenderKS(packets, samples, pPin);
    else
        stream = new (std::nothrow) CStandardRenderKS(packets, samples, pPin);
    *ringPackets = stream ? stream->m_nPackets : 0;
    return stream;
}
