// Creation of the kernel-streaming capture and render streams of one run.
#pragma once

#include <windows.h>

class CInputCapture;
class COutputRender;
class CKsAudCapPin;
class CKsAudRenPin;

// Each stream is of its pin's kind, looped or standard as the pin was
// opened, chosen once when it is made.

// A capture stream of `packets` packets of `samples` samples on the pin, or
// null when it cannot be allocated. *ringPackets receives the packets its
// ring really holds (the blocks of a looped buffer).
CInputCapture* CreateCaptureStream(CKsAudCapPin* pPin, ULONG packets, ULONG samples,
                                   ULONG* ringPackets);
// A render stream of `packets` packets of `samples` samples on the pin.
COutputRender* CreateRenderStream(CKsAudRenPin* pPin, ULONG packets, ULONG samples,
                                  ULONG* ringPackets);
