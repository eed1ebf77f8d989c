// The virtual mixer's handles, filter opens, ksuser, the dispatch of
// requests by family, pending property requests and the control API.
#include "vmix/GuardHeap.h"
#include "vmix/MixerImpl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vmix {

namespace {

// Handle values the mixer hands out: a tagged range far above the small
// values the system uses for its handles, above the user address space of
// a 32-bit process and, on 64-bit Windows, outside every canonical address,
// so that no real handle or pointer is ever mistaken for one. The whole
// pointer-sized value is compared: a real value that only shares the low
// 32 bits with a mixer handle is not the mixer's.
constexpr ULONG_PTR kHandleBase =
    static_cast<ULONG_PTR>(sizeof(void*) == 8 ? 0x0A50000000000000ull + 0xA5000000ull : 0xA5000000ull);
// The range holds 0x01000000 values; NewHandle starts 0x100 above the base and steps by 4, which
// gives 4194240 handles before it starts over.
constexpr ULONG_PTR kHandleLimit = kHandleBase + 0x01000000;

} // namespace

bool IsMixerHandle(const void* value)
{
    // Half-open range test. kHandleBase itself passes too, so the fake ksuser module handle counts
    // as a mixer value.
    const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(value);
    return v >= kHandleBase && v < kHandleLimit;
}

namespace {

// The fake module handle of ksuser.dll.
HMODULE const kKsUserModule = reinterpret_cast<HMODULE>(kHandleBase);

DWORD WINAPI VmixKsCreatePin(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK access,
                             PHANDLE pin)
{
    // A C++ exception must not leave through this WINAPI entry into a caller that expects only an
    // error code, so a throw from CreatePin becomes ERROR_NOT_ENOUGH_MEMORY. The last argument
    // tells CreatePin which of the two entry points was used.
    try {
        return Mixer().CreatePin(filter, connect, access, pin, false);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD WINAPI VmixKsCreatePin2(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK access,
                              PHANDLE pin)
{
    try {
        return Mixer().CreatePin(filter, connect, access, pin, true);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

} // namespace

CVirtualMixer& Mixer()
{
    // Never destroyed: the device thread may still be running when the
    // process ends, and a module's static destructors run under the loader
    // lock, where no thread can be joined.
    static CVirtualMixer* mixer = new CVirtualMixer();
    return *mixer;
}

// The order of the steps matters. Both critical sections come first because SetRenderRecord takes
// m_cs, and the environment comes last so that its settings override the default topology, the
// "wavert" profile and the record length. An m_runStart of -1 means that no run has begun, which
// keeps the timed faults waiting.
CVirtualMixer::CVirtualMixer()
    : m_hasCreatePin2(true), m_hasCreatePin(true), m_runStart(-1), m_stoppedByFault(false),
      m_unplugged(false), m_random(12345),
      m_nextHandle(kHandleBase + 0x100), m_requestCounts{}, m_loopback(false), m_loopDelay(0),
      m_loopChannels(0), m_loopFrames(0), m_recordFrames(0), m_recordRing(false),
      m_recordChannels(0), m_recordCount(0), m_thread(nullptr), m_threadStop(nullptr),
      m_threadRunning(0)
{
    InitializeCriticalSection(&m_cs);
    InitializeCriticalSection(&m_threadLock);
    QueryPerformanceFrequency(&m_qpcFrequency);
    QueryPerformanceCounter(&m_qpcStart);
    // Manual-reset and unsignalled: once UpdateDeviceThread sets it, it stays set until that
    // method resets it before starting the next thread.
    m_threadStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_topology = DefaultTopology();
    ApplyProfile("wavert");
    SetRenderRecord(96000, false);
    ApplyEnvironment();
}

void CVirtualMixer::ApplyEnvironment()
{
    char text[512] = {};
    // On success the result is the length without the terminator; when the buffer is too small it
    // is the size needed. A length of 512 or more therefore means that the text did not fit, and
    // the whole setting is ignored rather than applied in part.
    const DWORD length = GetEnvironmentVariableA("KELVANE_VMIX", text, sizeof(text));
    if (length == 0 || length >= sizeof(text)) return;
    ConfigureLocked(text);
}

void CVirtualMixer::Configure(const char* text)
{
    if (!text) return;
    CLock lock(m_cs);
    ConfigureLocked(text);
}

// Call with m_cs held, as m_nextHandle is not otherwise protected. Starting over at kHandleBase +
// 0x100 rather than at the base keeps a handle from ever equalling kKsUserModule.
HANDLE CVirtualMixer::NewHandle()
{
    const ULONG_PTR value = m_nextHandle;
    m_nextHandle += 4;
    if (m_nextHandle >= kHandleLimit) m_nextHandle = kHandleBase + 0x100;
    return reinterpret_cast<HANDLE>(value);
}

// The result points into m_filters, so use it under m_cs and drop it before the container changes:
// opening or closing a filter can move the elements.
FilterObject* CVirtualMixer::FindFilter(HANDLE handle)
{
    for (FilterObject& f : m_filters)
        if (f.handle == handle) return &f;
    return nullptr;
}

// The pin stays owned by m_pins. The pointer is good until CloseHandle erases the pin, so look it
// up again whenever m_cs has been released in between.
PinObject* CVirtualMixer::FindPin(HANDLE handle)
{
    for (auto& p : m_pins)
        if (p->handle == handle) return p.get();
    return nullptr;
}

DevInfoSet* CVirtualMixer::FindSet(HDEVINFO handle)
{
    for (DevInfoSet& s : m_sets)
        if (s.handle == handle) return &s;
    return nullptr;
}

// ---------------------------------------------------------- files, ksuser

HANDLE CVirtualMixer::CreateFileA(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                                  DWORD, HANDLE)
try {
    CLock lock(m_cs);
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // While unplugged, the search is skipped and an existing path fails just as an unknown one
    // does, with ERROR_FILE_NOT_FOUND.
    if (!m_unplugged) {
        for (size_t i = 0; i < m_topology.interfaces.size(); ++i) {
            if (!SameText(m_topology.interfaces[i].devicePath, path)) continue;
            // The filter remembers its interface by position in the topology, and it is this index
            // that property rules are matched against.
            FilterObject filter = {NewHandle(), static_cast<int>(i), false};
            m_filters.push_back(filter);
            ++m_counters.openFilters;
            ++m_counters.filtersOpened;
            return filter.handle;
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
} catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

// Looks for the handle among the filters, then among the pins, and hands anything outside the
// mixer's range to the system. Callers can thus close their real events and the mixer's handles
// through the same method.
BOOL CVirtualMixer::CloseHandle(HANDLE handle)
{
    bool closedPin = false;
    {
        CLock lock(m_cs);
        for (size_t i = 0; i < m_filters.size(); ++i) {
            if (m_filters[i].handle == handle) {
                // Pins created on the filter stay open, as the system keeps
                // the filter alive for them.
                m_filters.erase(m_filters.begin() + static_cast<std::ptrdiff_t>(i));
                --m_counters.openFilters;
                return TRUE;
            }
        }
        for (size_t i = 0; i < m_pins.size(); ++i) {
            if (m_pins[i]->handle == handle) {
                // The wedge is tied to the handle value, so it has to end with the pin; otherwise
                // a later pin given the same value would have its requests held.
                if (handle == m_wedgedPin) m_wedgedPin = nullptr;
                // Must come before the erase: it completes the queued requests as cancelled,
                // closes the pin's event handles and releases its buffer while the pin object
                // still exists.
                ClosePin(*m_pins[i]);
                m_pins.erase(m_pins.begin() + static_cast<std::ptrdiff_t>(i));
                --m_counters.openPins;
                closedPin = true;
                break;
            }
        }
        // A value in the mixer's range that matched no filter or pin, such as one closed twice,
        // must not reach the system's CloseHandle.
        if (!closedPin && IsMixerHandle(handle)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    if (closedPin) {
        // Called only after m_cs is released: UpdateDeviceThread may wait for the device thread to
        // end, and that thread takes m_cs on each pass, so waiting with the lock held could
        // deadlock.
        UpdateDeviceThread();
        return TRUE;
    }
    return ::CloseHandle(handle);
}

HMODULE CVirtualMixer::LoadKsUser()
{
    CLock lock(m_cs);
    // The module counts as present while at least one of its two entry points is offered. The
    // value returned for it is only a token for GetKsUserProc and does not refer to a loaded
    // module.
    if (!m_hasCreatePin2 && !m_hasCreatePin) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return kKsUserModule;
}

FARPROC CVirtualMixer::GetKsUserProc(HMODULE module, LPCSTR name)
{
    // Any other module is a real one and goes to the system. For the token, an entry point that is
    // switched off is reported like an unknown name, which lets a caller fall back from
    // KsCreatePin2 to KsCreatePin.
    if (module != kKsUserModule) return ::GetProcAddress(module, name);
    CLock lock(m_cs);
    if (name && std::strcmp(name, "KsCreatePin2") == 0 && m_hasCreatePin2)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&VmixKsCreatePin2));
    if (name && std::strcmp(name, "KsCreatePin") == 0 && m_hasCreatePin)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&VmixKsCreatePin));
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// ---------------------------------------------------------------- requests

BOOL CVirtualMixer::DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                    DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped)
{
    // A late-reply fault keeps the caller once its request has been
    // answered, outside the lock.
    struct LateReply {
        CVirtualMixer& mixer;
        // Runs on every return path below. The object is declared before the locked blocks and so
        // outlives their locks, leaving the device thread free to work during the wait. The
        // exchange takes the deadline and puts back -1, so that only one call waits for it.
        ~LateReply()
        {
            const int64_t until = mixer.m_lateReplyUntil.exchange(-1);
            while (until >= 0 && mixer.NowFrame() < until) Sleep(1);
        }
    } lateReply{*this};
    // A hold fault keeps the caller (the stream thread) here, outside the
    // lock, while the device runs on. Come-and-go faults act on the
    // requests that end a run (stream requests are not such).
    int64_t holdUntil = -1;
    // Remembers an unplug made under the lock, because the device thread can only be stopped after
    // the lock is released.
    bool unpluggedNow = false;
    {
        CLock lock(m_cs);
        PinObject* pin = FindPin(device);
        const bool stream = code == IOCTL_KS_READ_STREAM || code == IOCTL_KS_WRITE_STREAM;
        const int ending =
            pin && !pin->unplugged && !stream ? RunEndingRequest(*pin, code, in, inSize, out, outSize) : 0;
        // RunEndingRequest gives 1 for leaving RUN, 2 for KSRESET_BEGIN, 3 for another reset or
        // state change and 0 for the rest. The unplug is used up by the first 1 or 2; that same
        // request then goes on to the second lookup and fails with ERROR_DEVICE_NOT_CONNECTED.
        if ((ending == 1 || ending == 2) && m_comeAndGo.unplugOnStop) {
            m_comeAndGo.unplugOnStop = false;
            UnplugLocked();
            unpluggedNow = true;
        } else if ((ending == 1 && m_comeAndGo.holdStop) || (ending == 2 && m_comeAndGo.holdReset) ||
                   (ending && pin->handle == m_wedgedPin)) {
            // Only the request that first wedges the pin uses up its flag. Later ones with a
            // nonzero code, including 3, are held because the pin is already wedged, and they
            // leave the flags alone for another pin.
            if (pin->handle != m_wedgedPin)
                (ending == 1 ? m_comeAndGo.holdStop : m_comeAndGo.holdReset) = false;
            m_wedgedPin = pin->handle;
            ++m_requestCounts[static_cast<int>(code == IOCTL_KS_PROPERTY ? Request::Property
                                                                          : Request::ResetBegin)];
            // The request is recorded but not carried out: the caller sees an ordinary pending
            // request, while the pin's state and queue stay as they were. It ends in
            // FinishHeldRequests or is dropped by Reset.
            HoldRequest(code, in, inSize, out, outSize, overlapped);
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        if (pin && pin->state == KSSTATE_RUN && !pin->unplugged) holdUntil = TakeHold(NowFrame());
    }
    if (unpluggedNow) UpdateDeviceThread();
    while (holdUntil >= 0 && NowFrame() < holdUntil) Sleep(1);

    BOOL ok = FALSE;
    DWORD error = ERROR_SUCCESS;
    bool stateMayHaveChanged = false;
    DWORD guardBytes = 0;  // a fuzzed size query: the caller's next buffer is placed guarded
    DisarmGuard();
    try {
        CLock lock(m_cs);
        // Looked up afresh, because the lock was released during the hold and the pin may have
        // been closed or unplugged meanwhile.
        FilterObject* filter = FindFilter(device);
        PinObject* pin = filter ? nullptr : FindPin(device);
        if (!filter && !pin) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if ((filter && filter->unplugged) || (pin && pin->unplugged)) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return FALSE;
        }
        if (code == IOCTL_KS_READ_STREAM || code == IOCTL_KS_WRITE_STREAM) {
            if (!pin) {
                ++m_requestCounts[static_cast<int>(Request::Other)];
                SetLastError(ERROR_INVALID_FUNCTION);
                return FALSE;
            }
            // Returns directly because StreamRequest sets the last error itself, including
            // ERROR_IO_PENDING for a queued request.
            return StreamRequest(*pin, code, out, outSize, overlapped);
        }
        if (code == IOCTL_KS_RESET_STATE) {
            ok = ResetRequest(pin, in, inSize, returned, &error);
        } else if (code == IOCTL_KS_PROPERTY) {
            ok = PropertyRequest(device, filter, pin, in, inSize, out, outSize, returned, overlapped,
                                 &stateMayHaveChanged, &guardBytes, &error);
        } else {
            ++m_requestCounts[static_cast<int>(Request::Other)];
            error = ERROR_INVALID_FUNCTION;
        }
    } catch (...) {
        ok = FALSE;
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    // Needs m_cs to be free, and comes before the guard is armed and the last error is set, since
    // starting or stopping a thread can allocate memory and change the last error.
    if (stateMayHaveChanged) UpdateDeviceThread();
    // Armed as late as possible, once this call's own reply buffers are gone, so that the next
    // allocation is the caller's. guardBytes is nonzero only after a size query answered while
    // fuzzing.
    if (guardBytes) GuardNextAllocation(guardBytes);
    if (!ok) SetLastError(error);
    return ok;
}

// KSRESET_BEGIN cancels what the pin holds and refuses new stream
// requests until KSRESET_END.
BOOL CVirtualMixer::ResetRequest(PinObject* pin, LPVOID in, DWORD inSize, LPDWORD returned,
                                 DWORD* error)
{
    // Only pins can be reset, so a filter handle gets ERROR_INVALID_FUNCTION, while a missing or
    // short input on a pin gets ERROR_INVALID_PARAMETER. Both are counted as Other.
    if (!pin || !in || inSize < sizeof(KSRESET)) {
        ++m_requestCounts[static_cast<int>(Request::Other)];
        *error = pin ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FUNCTION;
        return FALSE;
    }
    const KSRESET reset = *static_cast<const KSRESET*>(in);
    if (reset == KSRESET_BEGIN) {
        ++m_requestCounts[static_cast<int>(Request::ResetBegin)];
        ++m_counters.resets;
        // From here StreamRequest refuses with ERROR_OPERATION_ABORTED. The flag and the
        // cancelling share one hold of m_cs, so no request can slip into the queue between them.
        // The pin's state and position are left alone.
        pin->resetting = true;
        CancelQueue(*pin, kStatusCancelled);
    } else if (reset == KSRESET_END) {
        ++m_requestCounts[static_cast<int>(Request::ResetEnd)];
        pin->resetting = false;
    } else {
        *error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (returned) *returned = 0;
    return TRUE;
}

// A property request on a filter or a pin: the mixer's rules first, then
// the answer, fuzzed when fuzzing is on, sized, and pended when ruled.
BOOL CVirtualMixer::PropertyRequest(HANDLE device, FilterObject* filter, PinObject* pin, LPVOID in,
                                    DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                                    LPOVERLAPPED overlapped, bool* stateMayHaveChanged,
                                    DWORD* guardBytes, DWORD* error)
{
    ++m_requestCounts[static_cast<int>(Request::Property)];
    // Counted before any check, so refused requests are included. The countdown below works the
    // same way: with unplugAfterProperties at 3, two requests pass normally and the third is still
    // processed after the unplug, because DeviceIoControl tested the unplugged flags before
    // calling here.
    ++m_counters.propertyRequests;
    // This one is answered; the device is gone for the next.
    if (m_comeAndGo.unplugAfterProperties && --m_comeAndGo.unplugAfterProperties == 0)
        UnplugLocked();
    // A null output is accepted only with a size of 0, which is how a caller asks for the size of
    // the reply.
    if (!in || inSize < sizeof(KSPROPERTY) || (!out && outSize)) {
        *error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    KSPROPERTY property;
    // Copied out rather than read in place, so the caller's buffer need not be aligned for
    // KSPROPERTY.
    std::memcpy(&property, in, sizeof(property));
    CountProperty(property.Set, property.Id);
    // A filter request names a pin only in the KSPROPSETID_Pin set and with a full KSP_PIN.
    // Otherwise the id stays kAnyPin, and a rule written for one particular pin does not match.
    ULONG pinId = pin ? pin->pinId : kAnyPin;
    if (filter && IsEqualGUID(property.Set, KSPROPSETID_Pin) && inSize >= sizeof(KSP_PIN))
        pinId = reinterpret_cast<const KSP_PIN*>(in)->PinId;
    const int interfaceIndex = filter ? filter->interfaceIndex : pin->interfaceIndex;
    const PropertyRule* rule = FindRule(property.Set, property.Id, interfaceIndex, pinId);
    // Decided before the property is handled, so a request failed by rule changes nothing on the
    // pin or filter.
    if (rule && rule->action == PropertyAction::Fail) {
        *error = rule->error;
        return FALSE;
    }
    // A request that pends and then fails is not carried out.
    if (rule && rule->action == PropertyAction::Pend && rule->pendError && overlapped) {
        *error = PendProperty(device, static_cast<BYTE*>(out), {}, 0, overlapped, rule->delayMs,
                              rule->pendError);
        // Here the error is normally ERROR_IO_PENDING; the caller learns of pendError only when
        // the request completes, after the rule's delay.
        return FALSE;
    }

    // The handlers can put their whole answer here whatever the caller's buffer size, and the
    // sizing further down is done once for all properties. hasReply tells an answer that happens
    // to be empty from no answer at all.
    std::vector<BYTE> reply;
    bool hasReply = false;
    // Kept to detect a state change, which may require the device thread to be started or stopped
    // once the lock is released.
    const KSSTATE before = pin ? pin->state : KSSTATE_STOP;
    *error = filter ? FilterProperty(*filter, static_cast<const BYTE*>(in), inSize,
                                    static_cast<BYTE*>(out), outSize, reply, &hasReply)
                   : PinProperty(*pin, static_cast<const BYTE*>(in), inSize,
                                 static_cast<BYTE*>(out), outSize, reply, &hasReply);
    *stateMayHaveChanged = pin && pin->state != before;
    bool liesAboutSize = false;
    DWORD reportedSize = 0;
    // Mutated before the sizing, so that a changed length goes through the same size checks as a
    // real one. Only filter replies are fuzzed.
    if (filter && m_fuzz.enable)
        MutateReply(property, outSize == 0, reply, &hasReply, error, &liesAboutSize,
                    &reportedSize);
    DWORD bytes = 0;
    if (*error == ERROR_SUCCESS && hasReply) {
        // The eight bytes are the KSMULTIPLE_ITEM header, Size and Count. A Size of 80 gets a
        // Count of 1080, more items than 80 bytes can hold.
        if (rule && rule->action == PropertyAction::CountOverSize && reply.size() >= 8) {
            KSMULTIPLE_ITEM* item = reinterpret_cast<KSMULTIPLE_ITEM*>(reply.data());
            item->Count = item->Size + 1000;
        } else if (rule && rule->action == PropertyAction::ShortReply) {
            // For this action rule->error is a byte count, not an error code: a value of 4 cuts a
            // 20-byte reply to 4 bytes. The minimum keeps a large value from lengthening the
            // reply.
            reply.resize(std::min<size_t>(reply.size(), rule->error));
        }
        const DWORD size = static_cast<DWORD>(reply.size());
        // A size query reports the length with ERROR_MORE_DATA. An empty reply is no size query
        // and falls through to success with 0 bytes.
        if (outSize == 0 && size != 0) {
            const DWORD answer = liesAboutSize ? reportedSize : size;
            if (returned) *returned = answer;
            *error = ERROR_MORE_DATA;
            if (m_fuzz.enable) *guardBytes = answer;
        } else if (outSize < size) {
            // A buffer that is too small receives nothing at all, not the part that would fit.
            if (returned) *returned = 0;
            *error = ERROR_INSUFFICIENT_BUFFER;
        } else {
            bytes = size;
            // A pending request's reply arrives when it completes.
            const bool pends = rule && rule->action == PropertyAction::Pend && overlapped;
            // The size test also covers an empty reply with a null output, where there is nothing
            // to copy to.
            if (size && !pends) std::memcpy(out, reply.data(), size);
        }
    }
    if (*error == ERROR_SUCCESS) {
        // The property itself has already been carried out above, so pending delays only the reply
        // and the completion. Without an OVERLAPPED there is nothing to complete later, and the
        // rule has no effect.
        if (rule && rule->action == PropertyAction::Pend && overlapped) {
            *error = PendProperty(device, static_cast<BYTE*>(out), reply, bytes, overlapped,
                                  rule->delayMs, ERROR_SUCCESS);
        } else {
            if (returned) *returned = bytes;
            if (overlapped) {
                overlapped->Internal = kStatusSuccess;
                overlapped->InternalHigh = bytes;
            }
            return TRUE;
        }
    }
    return FALSE;
}

namespace {

// Everything the completing thread needs, since PendProperty's arguments are gone by then. The
// reply is a copy owned here, while out and overlapped belong to the caller, who must keep them in
// place until the request completes. The completing thread deletes the object.
struct PendingProperty {
    HANDLE device;
    BYTE* out;
    std::vector<BYTE> reply;
    OVERLAPPED* overlapped;
    HANDLE event;
    ULONG delayMs;
    DWORD status;
};

DWORD WINAPI CompletePendingProperty(void* context)
{
    PendingProperty* p = static_cast<PendingProperty*>(context);
    // The delay runs without m_cs, so other requests, an unplug or a close can happen in the
    // meantime.
    Sleep(p->delayMs);
    // A failed request returns nothing.
    const DWORD status = Mixer().PendingStatus(p->device, p->status);
    // The outcome is settled after the delay: a request that was accepted still ends as not
    // connected if its device was unplugged or closed while it was pending.
    const bool ok = status == kStatusSuccess;
    if (ok && !p->reply.empty()) std::memcpy(p->out, p->reply.data(), p->reply.size());
    p->overlapped->InternalHigh = ok ? p->reply.size() : 0;
    // Written after the data and the byte count, because a caller that polls tests this field to
    // see whether the request has completed.
    p->overlapped->Internal = status;
    // Copied out so that p can be deleted first. Once the event is set, the caller may free the
    // buffer and the OVERLAPPED, so nothing is touched after it.
    HANDLE event = p->event;
    delete p;
    if (event) ::SetEvent(event);
    return 0;
}

} // namespace

// Takes the handle rather than a pointer because the filter or pin may have been destroyed during
// the delay; one that can no longer be found counts as not connected.
DWORD CVirtualMixer::PendingStatus(HANDLE device, DWORD status)
{
    CLock lock(m_cs);
    const FilterObject* filter = FindFilter(device);
    const PinObject* pin = filter ? nullptr : FindPin(device);
    if ((!filter && !pin) || (filter && filter->unplugged) || (pin && pin->unplugged))
        return kStatusNotConnected;
    return status;
}

// Returns ERROR_IO_PENDING once the completing thread has started, which is the normal outcome.
// The error argument is the one the request is to end with, and bytes must not exceed the size of
// reply.
DWORD CVirtualMixer::PendProperty(HANDLE device, BYTE* out, const std::vector<BYTE>& reply,
                                  DWORD bytes, OVERLAPPED* overlapped, ULONG delayMs, DWORD error)
{
    PendingProperty* p = new (std::nothrow) PendingProperty;
    if (!p) return ERROR_NOT_ENOUGH_MEMORY;
    p->device = device;
    p->status = StatusOf(error);
    p->out = out;
    p->reply.assign(reply.begin(), reply.begin() + bytes);
    p->overlapped = overlapped;
    p->event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                        ~static_cast<ULONG_PTR>(1));
    p->delayMs = delayMs;
    // Set before the thread starts: with a delay of 0 it could finish first, and its final status
    // would then be overwritten with pending.
    overlapped->Internal = kStatusPending;
    overlapped->InternalHigh = 0;
    // Completed from a thread of its own, as the system completes requests
    // asynchronously; the caller must wait for the event before it reads.
    HANDLE thread = CreateThread(nullptr, 0, CompletePendingProperty, p, 0, nullptr);
    // No thread took over the object, so it is freed here and the request fails at once.
    if (!thread) {
        delete p;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ::CloseHandle(thread);
    return ERROR_IO_PENDING;
}

const PropertyRule* CVirtualMixer::FindRule(const GUID& set, ULONG id, int interfaceIndex,
                                            ULONG pinId)
{
    // The first match in the order of adding wins, so a narrow rule has to be added before a
    // general one that also covers it. GUID_NULL, kAnyId, kAnyFilter and kAnyPin act as wildcards.
    // The result points into m_rules and is good only under m_cs.
    for (const PropertyRule& r : m_rules) {
        if (!IsEqualGUID(r.set, GUID_NULL) && !IsEqualGUID(r.set, set)) continue;
        if (r.id != kAnyId && r.id != id) continue;
        if (r.interfaceIndex != kAnyFilter && r.interfaceIndex != interfaceIndex) continue;
        if (r.pinId != kAnyPin && r.pinId != pinId) continue;
        return &r;
    }
    return nullptr;
}

void CVirtualMixer::CountProperty(const GUID& set, ULONG id)
{
    // One tally is kept for each pair of set and id, and a pair seen for the first time is
    // appended with a count of 1.
    for (PropertyTally& t : m_propertyTallies) {
        if (t.id == id && IsEqualGUID(t.set, set)) {
            ++t.count;
            return;
        }
    }
    m_propertyTallies.push_back({set, id, 1});
}

// ------------------------------------------------------------- control API

void CVirtualMixer::ResetCounters()
{
    // These counts describe things that still exist and are lowered when those are closed. If
    // openPins were cleared with one pin open, closing that pin would take it below zero.
    const Counters old = m_counters;
    m_counters = Counters();
    m_counters.openFilters = old.openFilters;
    m_counters.openPins = old.openPins;
    m_counters.openDevInfoSets = old.openDevInfoSets;
    m_counters.openRegKeys = old.openRegKeys;
    m_counters.outstandingRequests = old.outstandingRequests;
    m_counters.registeredEvents = old.registeredEvents;
    for (ULONG& c : m_requestCounts) c = 0;
    m_propertyTallies.clear();
    m_stateChanges.clear();
    m_attempts.clear();
}

// Puts settings, faults and logs back to their defaults, but closes no filter or pin: open handles
// stay usable and stay in the open counts.
void CVirtualMixer::Reset()
{
    {
        CLock lock(m_cs);
        m_topology = DefaultTopology();
        m_createPolicy = CreatePolicy();
        m_bufferPolicy = BufferPolicy();
        m_rules.clear();
        m_hasCreatePin2 = true;
        m_hasCreatePin = true;
        m_unplugged = false;
        m_loopback = false;
        m_loopDelay = 0;
        m_loopChannels = 0;
        m_recordChannels = 0;
        m_recordCount = 0;
        // The constructor's seed, so the jitter follows the same sequence after every Reset.
        m_random = 12345;
        m_timed.clear();
        m_stoppedByFault = false;
        m_stack = StackRules();
        m_model = StreamModel();
        m_fuzz = ReplyFuzz();
        m_fuzzRequest = 0;
        m_fuzzTotal = 0;
        m_mutations.clear();
        m_comeAndGo = ComeAndGo();
        // The events are the mixer's own duplicates and would leak if the list were simply
        // cleared. The held requests themselves are dropped without being completed.
        for (HeldRequest& r : m_held)
            if (r.event) ::CloseHandle(r.event);
        m_held.clear();
        m_wedgedPin = nullptr;
        ResetCounters();
        // Applied after the defaults above, so that what the profile sets is not overwritten by
        // them.
        ApplyProfile("wavert");
    }
    // Clearing the faults through the setter matters when delivery was stopped: it moves the
    // running pins to the present instead of letting them catch up on the whole gap.
    SetStreamFaults(StreamFaults());
    // 96000 frames are two seconds at 48000 a second. Without the ring, the first two seconds are
    // kept and later frames are only counted.
    SetRenderRecord(96000, false);
}

void CVirtualMixer::UseDefaultMixer()
{
    CLock lock(m_cs);
    m_topology = DefaultTopology();
}

void CVirtualMixer::SetTopology(const Topology& topology)
{
    CLock lock(m_cs);
    // Filters that are already open are not touched; they keep the interface index they were
    // opened with, whatever the new list holds there.
    m_topology = topology;
}

Topology CVirtualMixer::GetTopology()
{
    CLock lock(m_cs);
    return m_topology;
}

void CVirtualMixer::SetCreatePolicy(const CreatePolicy& policy)
{
    CLock lock(m_cs);
    m_createPolicy = policy;
}

void CVirtualMixer::SetBufferPolicy(const BufferPolicy& policy)
{
    CLock lock(m_cs);
    m_bufferPolicy = policy;
}

void CVirtualMixer::AddPropertyRule(const PropertyRule& rule)
{
    CLock lock(m_cs);
    m_rules.push_back(rule);
}

void CVirtualMixer::ClearPropertyRules()
{
    CLock lock(m_cs);
    m_rules.clear();
}

void CVirtualMixer::SetKsUser(bool hasCreatePin2, bool hasCreatePin)
{
    CLock lock(m_cs);
    // With both set to false, LoadKsUser fails as if the module were missing.
    m_hasCreatePin2 = hasCreatePin2;
    m_hasCreatePin = hasCreatePin;
}

void CVirtualMixer::Unplug()
{
    {
        CLock lock(m_cs);
        UnplugLocked();
    }
    // Unplugged pins no longer count as running, so this stops the device thread; it waits for the
    // thread and therefore stands outside the locked block.
    UpdateDeviceThread();
}

// Sorts a request for the come-and-go faults: 1 takes a running pin out of RUN, 2 begins a reset,
// 3 is any other reset or state change, and 0 is everything else.
int CVirtualMixer::RunEndingRequest(const PinObject& pin, DWORD code, const void* in, DWORD inSize,
                                    const void* out, DWORD outSize) const
{
    if (code == IOCTL_KS_RESET_STATE && in && inSize >= sizeof(KSRESET))
        return *static_cast<const KSRESET*>(in) == KSRESET_BEGIN ? 2 : 3;
    if (code != IOCTL_KS_PROPERTY || !in || inSize < sizeof(KSPROPERTY) || !out ||
        outSize < sizeof(ULONG))
        return 0;
    KSPROPERTY property;
    std::memcpy(&property, in, sizeof(property));
    if (!IsEqualGUID(property.Set, KSPROPSETID_Connection) ||
        property.Id != KSPROPERTY_CONNECTION_STATE || !(property.Flags & KSPROPERTY_TYPE_SET))
        return 0;
    // A property set carries its new value in the output buffer. RUN to PAUSE gives 1, while PAUSE
    // to STOP gives 3, because the run has already ended.
    ULONG state;
    std::memcpy(&state, out, sizeof(state));
    return pin.state == KSSTATE_RUN && state != KSSTATE_RUN ? 1 : 3;
}

// Takes a snapshot of the caller's OVERLAPPED and of both buffers, with their addresses, so that
// FinishHeldRequests can tell whether the caller left them alone while the request was pending.
void CVirtualMixer::HoldRequest(DWORD, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPOVERLAPPED overlapped)
{
    HeldRequest held = {};
    held.overlapped = overlapped;
    if (overlapped) {
        held.overlappedCopy = *overlapped;
        // The duplicate keeps the event object alive even if the caller closes its own handle
        // before the request is finished.
        const HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                                      ~static_cast<ULONG_PTR>(1));
        if (event)
            DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &held.event, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
    }
    held.in = static_cast<BYTE*>(in);
    if (in) held.inCopy.assign(held.in, held.in + inSize);
    held.out = static_cast<BYTE*>(out);
    if (out) held.outCopy.assign(held.out, held.out + outSize);
    m_held.push_back(std::move(held));
}

namespace {

// Whether [address, address + bytes) is committed memory the caller may
// still write.
bool Writable(const void* address, size_t bytes)
{
    const BYTE* p = static_cast<const BYTE*>(address);
    const BYTE* end = p + bytes;
    // VirtualQuery describes a run of pages with the same attributes, so each step jumps to the
    // end of that run. A 0x20-byte block at 0x10FF0 reaches into the page at 0x11000 and needs a
    // second query if that page differs. An empty block passes without a query.
    while (p < end) {
        MEMORY_BASIC_INFORMATION info = {};
        if (VirtualQuery(p, &info, sizeof(info)) != sizeof(info) || info.State != MEM_COMMIT ||
            (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) ||
            !(info.Protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE | PAGE_WRITECOPY |
                              PAGE_EXECUTE_WRITECOPY)))
            return false;
        p = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

bool Intact(const void* address, const std::vector<BYTE>& copy)
{
    // A null address means the request had no such buffer, so there is nothing to check. Writable
    // comes first so that the comparison does not read memory that has since been released.
    return !address || (Writable(address, copy.size()) &&
                        (copy.empty() || std::memcmp(address, copy.data(), copy.size()) == 0));
}

} // namespace

void CVirtualMixer::SetComeAndGo(const ComeAndGo& faults)
{
    CLock lock(m_cs);
    // Only arms or disarms the faults. A pin that is already wedged stays so, and its held
    // requests stay held.
    m_comeAndGo = faults;
}

ULONG CVirtualMixer::HeldRequests()
{
    CLock lock(m_cs);
    return static_cast<ULONG>(m_held.size());
}

ULONG CVirtualMixer::FinishHeldRequests()
{
    std::vector<HeldRequest> held;
    {
        CLock lock(m_cs);
        // Taken out in one step under the lock, so the checks and completions below run without it
        // and a second call cannot finish the same requests again.
        held.swap(m_held);
        m_wedgedPin = nullptr;
    }
    ULONG broken = 0;
    for (HeldRequest& r : held) {
        // Nothing in the mixer writes to a held OVERLAPPED, so any difference from the copy comes
        // from outside. A request held without an OVERLAPPED counts as broken.
        const bool overlappedIntact =
            r.overlapped && Writable(r.overlapped, sizeof(OVERLAPPED)) &&
            std::memcmp(r.overlapped, &r.overlappedCopy, sizeof(OVERLAPPED)) == 0;
        if (!overlappedIntact || !Intact(r.in, r.inCopy) || !Intact(r.out, r.outCopy)) {
            // Neither completed nor signalled: the memory may already serve another purpose, and
            // writing a status there would damage it.
            ++broken;
        } else {
            // Reports success with 0 bytes, although the held state change or reset is never
            // carried out on the pin.
            r.overlapped->Internal = kStatusSuccess;
            r.overlapped->InternalHigh = 0;
            if (r.event) ::SetEvent(r.event);
        }
        if (r.event) ::CloseHandle(r.event);
    }
    return broken;
}

void CVirtualMixer::Replug()
{
    CLock lock(m_cs);
    // Lets new opens succeed again. Filters and pins that were open at the unplug keep their own
    // unplugged flag and go on failing until they are closed and opened anew.
    m_unplugged = false;
}

Counters CVirtualMixer::GetCounters()
{
    // Bringing the clock up to date is real work done on the calling thread: it can complete
    // stream requests, signal events and trigger timed faults.
    CLock lock(m_cs);
    // Brought up to the present, whenever the device thread last ran.
    Tick(NowFrame());
    Counters c = m_counters;
    c.runningPins = RunningPins();
    c.deviceThreadRunning = m_threadRunning != 0;
    // Both totals are counted afresh from the open pins, replacing the stored values. Only stream
    // requests still in a pin's queue are included, not pending properties or held requests.
    c.outstandingRequests = 0;
    c.registeredEvents = 0;
    for (auto& p : m_pins) {
        c.outstandingRequests += p->queueCount;
        for (HANDLE e : p->events)
            if (e) ++c.registeredEvents;
    }
    return c;
}

ULONG CVirtualMixer::RequestCount(Request kind)
{
    CLock lock(m_cs);
    return m_requestCounts[static_cast<int>(kind)];
}

ULONG CVirtualMixer::PropertyCount(const GUID& set, ULONG id)
{
    CLock lock(m_cs);
    ULONG n = 0;
    // With kAnyId the whole set is summed: 3 requests for one id and 1 for another give 4.
    for (const PropertyTally& t : m_propertyTallies)
        if (IsEqualGUID(t.set, set) && (id == kAnyId || t.id == id)) n += t.count;
    return n;
}

std::vector<StateChange> CVirtualMixer::StateChanges()
{
    CLock lock(m_cs);
    return m_stateChanges;
}

std::vector<ConnectAttempt> CVirtualMixer::ConnectAttempts()
{
    CLock lock(m_cs);
    return m_attempts;
}

std::vector<PinStatus> CVirtualMixer::OpenPins()
{
    CLock lock(m_cs);
    Tick(NowFrame());
    std::vector<PinStatus> list;
    for (auto& p : m_pins) {
        PinStatus s = {};
        s.handle = p->handle;
        s.interfaceIndex = p->interfaceIndex;
        s.pinId = p->pinId;
        s.interfaceId = p->interfaceId;
        s.state = p->state;
        s.format = p->format;
        s.queuedRequests = p->queueCount;
        // The pin's live buffer, not a copy: closing the pin releases it, and the pointer must not
        // be used after that.
        s.buffer = p->rtBuffer;
        s.bufferSize = p->rtSize;
        s.bufferRequests = p->bufferRequests;
        s.lastRequestedBufferSize = p->lastRequestedSize;
        for (HANDLE e : p->events)
            if (e) s.eventRegistered = true;
        s.frames = p->frames;
        list.push_back(s);
    }
    return list;
}

} // namespace vmix

IKsPlatform& KsPlatform()
{
    // Both interfaces are served by the one mixer object, so what is set through VirtualMixer
    // governs what callers of KsPlatform see.
    return vmix::Mixer();
}

IVirtualMixer& VirtualMixer()
{
    return vmix::Mixer();
}

extern "C" IVirtualMixer* KelvaneVirtualMixer()
{
    // C linkage lets the function be found by its plain name. The object belongs to the mixer, and
    // the caller must not delete it.
    return &vmix::Mixer();
}
