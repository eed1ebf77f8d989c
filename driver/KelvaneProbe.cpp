// The exported field probe: checks what the caller passed, then runs the
// device layer's probe with the caller's write function as its output.
#include "driver/KelvaneProbe.h"

#include "device/FieldProbe.h"

#include <new>
#include <type_traits>

namespace {

class CCallerOutput final : public IFieldProbeOutput {
public:
    CCallerOutput(PFN_KELVANE_PROBE_WRITE write, void* context) : m_write(write), m_context(context) {}
    void Write(const char* text, size_t length) override
    {
        m_write(m_context, text, static_cast<ULONG>(length));
    }

private:
    PFN_KELVANE_PROBE_WRITE m_write;
    void* m_context;
};

// The caller's request as settings; a failure when it is outside the limits.
HRESULT ReadRequest(const KELVANE_PROBE_REQUEST* request, FieldProbeSettings& settings)
{
    if (!request)
        return S_OK;
    if (request->cbSize < sizeof(KELVANE_PROBE_REQUEST))
        return E_INVALIDARG;
    if (request->StreamMilliseconds > kProbeMaxStreamMs ||
        (request->BufferFrames &&
         (request->BufferFrames < kProbeMinBufferFrames ||
          request->BufferFrames > kProbeMaxBufferFrames)) ||
        request->GrantCount > kProbeMaxGrantSizes)
        return E_INVALIDARG;
    if (request->GrantCount && !request->GrantSizes)
        return E_POINTER;
    if (request->StreamMilliseconds)
        settings.nStreamMs = request->StreamMilliseconds;
    if (request->NoStream)
        settings.nStreamMs = 0;
    if (request->BufferFrames)
        settings.nBufferFrames = request->BufferFrames;
    if (request->GrantCount) {
        settings.grantSizes.assign(request->GrantSizes, request->GrantSizes + request->GrantCount);
        for (ULONG size : settings.grantSizes)
            if (size == 0 || size > kProbeMaxGrantBytes)
                return E_INVALIDARG;
    }
    return S_OK;
}

} // namespace

extern "C" HRESULT WINAPI KelvaneProbe(const KELVANE_PROBE_REQUEST* request,
                                       PFN_KELVANE_PROBE_WRITE write, void* context)
{
    if (!write)
        return E_POINTER;
    try {
        FieldProbeSettings settings;
        HRESULT hr = ReadRequest(request, settings);
        if (FAILED(hr))
            return hr;
        CCallerOutput output(write, context);
        return RunFieldProbe(settings, output);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// The exported name and the type tools load it as must agree.
static_assert(std::is_same_v<decltype(&KelvaneProbe), PFN_KELVANE_PROBE>);
