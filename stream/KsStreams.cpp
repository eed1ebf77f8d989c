// Creation of the kernel-streaming streams of one run.
#include "stream/KsStreams.h"

#include "stream/InputCaptureKS.h"
#include "stream/OutputRenderKS.h"

#include <new>

// Builds a stream on its pin without throwing and reports the ring size it got, which can be 0
// even when the stream is not null.
CInputCapture* CreateCaptureStream(CKsAudCapPin* pPin, ULONG packets, ULONG samples,
                                   ULONG* ringPackets)
{
    CInputCaptureKS* stream = new (std::nothrow) CInputCaptureKS(packets, samples, pPin);
    *ringPackets = stream ? stream->m_nPackets : 0;
    return stream;
}

COutputRender* CreateRenderStream(CKsAudRenPin* pPin, ULONG packets, ULONG samples,
                                  ULONG* ringPackets)
{
    // Construction already queues silence on a standard pin; for a looped one it requests two
    // halves, whatever `packets` says.
    COutputRenderKS* stream = new (std::nothrow) COutputRenderKS(packets, samples, pPin);
    *ringPackets = stream ? stream->m_nPackets : 0;
    return stream;
}
