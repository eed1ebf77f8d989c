// The virtual mixer's inner classes, shared by its source files.
#pragma once

#include <atomic>
#include <windows.h>
#include <winioctl.h>

#include "ks/KsPlatform.h"
#include "vmix/VirtualMixer.h"

#include <memory>

namespace vmix {

// Completion codes the mixer writes to OVERLAPPED.Internal.
constexpr DWORD kStatusSuccess = 0;
constexpr DWORD kStatusPending = 0x103;
constexpr DWORD kStatusCancelled = 0xC0000120;
constexpr DWORD kStatusNotConnected = 0xC000009D;
// The completion status the system writes for a request that failed with
// a Win32 error (the ones the mixer fails requests with).
DWORD StatusOf(DWORD win32Error);

// Stream requests one pin keeps queued at most (the driver queues 4).
constexpr ULONG kMaxQueuedRequests = 64;
// Notification events one pin keeps registered at most.
constexpr ULONG kMaxNotificationEvents = 4;
// Channels a pin may be created with.
constexpr ULONG kMaxChannels = 64;
// Channels the loopback and the render record keep at most.
constexpr ULONG kMaxLoopChannels = 8;

// Where the next record of a multiple-item reply begins: on the next 8-byte
// boundary when the stack aligns them, else right after the last.
inline ULONG AlignedReplyBytes(ULONG bytes, bool aligned)
{
    return aligned ? (bytes + 7u) & ~7u : bytes;
}

// Whether a string equals a C string, letters compared without case.
bool SameText(const std::string& a, const char* b);

// Holds a CRITICAL_SECTION for a scope.
class CLock {
public:
    explicit CLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
    ~CLock() { LeaveCriticalSection(&m_cs); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    CRITICAL_SECTION& m_cs;
};

struct QueuedRequest {
    KSSTREAM_HEADER* header;
    OVERLAPPED* overlapped;
    HANDLE event;  // the OVERLAPPED's event with its lowest bit cleared
    ULONG offset;  // bytes of the request done so far
};

struct FilterObject {
    HANDLE handle;
    int interfaceIndex;
    bool unplugged;
};

struct PinObject {
    HANDLE handle;
    int interfaceIndex;
    ULONG pinId;
    PinFactory factory;  // the descriptor as it was when the pin was created
    ULONG interfaceId;
    bool capture;        // data flow out: the device writes
    bool unplugged;
    bool resetting;
    KSSTATE state;
    std::vector<BYTE> dataFormat;  // KSDATAFORMAT + wave format in use
    WAVEFORMATEXTENSIBLE format;
    ULONG channels;     // at most kMaxChannels
    ULONG blockAlign;
    ULONG sampleBytes;  // container bytes of one sample (1 to 4)

    QueuedRequest queue[kMaxQueuedRequests];
    ULONG queueHead;
    ULONG queueCount;

    BYTE* rtBuffer;  // VirtualAlloc'd, freed when the pin closes
    ULONG rtSize;
    ULONG rtWords;   // whole samples the buffer holds
    ULONG rtWord;    // the device's position in the looped buffer, in samples
    uint64_t rtDone; // samples it has walked there since it was set up or stopped
    ULONG bufferRequests;
    ULONG lastRequestedSize;
    HANDLE events[kMaxNotificationEvents];      // duplicates the mixer owns
    HANDLE eventValues[kMaxNotificationEvents]; // the caller's handle values

    int64_t deviceFrame;  // device frame up to which the pin has been served
    uint32_t frames;      // frames produced or consumed since it first ran
    uint64_t positionBytes;  // standard streaming: device position since the last stop
    ULONG hwDelayFrames;     // the delay the pin reports, when the mixer offers it
};

struct DevInfoSet {
    HDEVINFO handle;
    GUID category;
    std::vector<int> interfaces;
};

struct RegKey {
    HKEY handle;
    int interfaceIndex;
};

class CVirtualMixer final : public IKsPlatform, public IVirtualMixer {
public:
    CVirtualMixer();
    CVirtualMixer(const CVirtualMixer&) = delete;
    CVirtualMixer& operator=(const CVirtualMixer&) = delete;

    // IKsPlatform
    HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) override;
    BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) override;
    BOOL CloseHandle(HANDLE handle) override;
    HMODULE LoadKsUser() override;
    FARPROC GetKsUserProc(HMODULE module, LPCSTR name) override;
    HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                  DWORD flags) override;
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                     const GUID* interfaceClass, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA interfaceData) override;
    BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                        const GUID* aliasClass,
                                        PSP_DEVICE_INTERFACE_DATA aliasData) override;
    BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA deviceInfo) override;
    HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          DWORD reserved, REGSAM access) override;
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override;
    LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                          LPDWORD dataSize) override;
    LONG RegCloseKey(HKEY key) override;

    // IVirtualMixer
    void Reset() override;
    void UseDefaultMixer() override;
    void SetTopology(const Topology& topology) override;
    Topology GetTopology() override;
    void Configure(const char* text) override;
    void SetCreatePolicy(const CreatePolicy& policy) override;
    void SetBufferPolicy(const BufferPolicy& policy) override;
    void AddPropertyRule(const PropertyRule& rule) override;
    void ClearPropertyRules() override;
    void SetKsUser(bool hasCreatePin2, bool hasCreatePin) override;
    void AddTimedFault(const TimedFault& fault) override;
    void ClearTimedFaults() override;
    void OfferHardwareLatency(bool offer) override;
    StackRules GetStackRules() override;
    void SetStackRules(const StackRules& rules) override;
    ULONG RunFrames() override;
    void SetStreamFaults(const StreamFaults& faults) override;
    void SetStreamModel(const StreamModel& model) override;
    StreamModel GetStreamModel() override;
    void Unplug() override;
    void Replug() override;
    void SetLoopback(bool enable, ULONG delayFrames) override;
    void SetRenderRecord(ULONG frames, bool ring) override;
    std::vector<int32_t> RenderedSamples(ULONG* channels) override;
    Counters GetCounters() override;
    ULONG RequestCount(Request kind) override;
    ULONG PropertyCount(const GUID& set, ULONG id) override;
    std::vector<StateChange> StateChanges() override;
    std::vector<ConnectAttempt> ConnectAttempts() override;
    std::vector<PinStatus> OpenPins() override;
    void SetReplyFuzz(const ReplyFuzz& fuzz) override;
    std::vector<MutationRecord> Mutations(ULONG* total) override;
    bool IsGuardPage(const void* address) override;
    ULONG GuardedReplyBuffers() override;
    void SetComeAndGo(const ComeAndGo& faults) override;
    ULONG HeldRequests() override;
    ULONG FinishHeldRequests() override;

    // ksuser.dll's pin creation, reached through the pointers GetKsUserProc gives.
    DWORD CreatePin(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK access, PHANDLE pin,
                    bool second);

    // Runs on the device thread.
    void DeviceThread();

private:
    HANDLE NewHandle();
    void ApplyEnvironment();
    // Settings (MixerSettings.cpp): a KELVANE_VMIX list, its stack profile
    // first; one key.
    void ConfigureLocked(const std::string& config);
    void ApplyProfile(const std::string& name);
    void ApplySetting(const std::string& key, const std::string& value);
    // Whether the pin answers KSPROPERTY_RTAUDIO_HWLATENCY now (lock held).
    bool AnswersLatency(const PinObject& pin) const;
    void ResetCounters();
    FilterObject* FindFilter(HANDLE handle);
    PinObject* FindPin(HANDLE handle);
    DevInfoSet* FindSet(HDEVINFO handle);
    const DeviceInterface* InterfaceOf(const DevInfoSet& set, const SP_DEVICE_INTERFACE_DATA* data,
                                       int* index);

    // Request families (VirtualMixer.cpp): resets and property requests;
    // false with *error set when the request fails.
    BOOL ResetRequest(PinObject* pin, LPVOID in, DWORD inSize, LPDWORD returned, DWORD* error);
    BOOL PropertyRequest(HANDLE device, FilterObject* filter, PinObject* pin, LPVOID in, DWORD inSize,
                         LPVOID out, DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped,
                         bool* stateMayHaveChanged, DWORD* guardBytes, DWORD* error);

    // Property requests (MixerProperties.cpp).
    DWORD FilterProperty(FilterObject& filter, const BYTE* in, DWORD inSize, BYTE* out,
                         DWORD outSize, std::vector<BYTE>& reply, bool* hasReply);
    DWORD PinProperty(PinObject& pin, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                      std::vector<BYTE>& reply, bool* hasReply);
    DWORD SetPinState(PinObject& pin, KSSTATE state);
    DWORD GrantBuffer(PinObject& pin, const KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION& request,
                      KSRTAUDIO_BUFFER* buffer);
    DWORD PendProperty(HANDLE device, BYTE* out, const std::vector<BYTE>& reply, DWORD bytes,
                       OVERLAPPED* overlapped, ULONG delayMs, DWORD error);
public:
    // The status a pending property request of `device` completes with:
    // `status`, unless the device was unplugged (or the handle closed)
    // meanwhile. Takes the lock.
    DWORD PendingStatus(HANDLE device, DWORD status);

private:
    const PropertyRule* FindRule(const GUID& set, ULONG id, int interfaceIndex, ULONG pinId);
    void CountProperty(const GUID& set, ULONG id);
    // Reply fuzzing of one request on a filter handle: may change the
    // reply, the error and the size a size query reports.
    void MutateReply(const KSPROPERTY& property, bool sizeQuery, std::vector<BYTE>& reply,
                     bool* hasReply, DWORD* error, bool* liesAboutSize, DWORD* reportedSize);

    // Stream requests and the device (MixerStream.cpp).
    BOOL StreamRequest(PinObject& pin, DWORD code, LPVOID out, DWORD outSize,
                       LPOVERLAPPED overlapped);
    void CompleteHead(PinObject& pin, ULONG dataUsed, DWORD status);
    void CancelQueue(PinObject& pin, DWORD status);
    void ClosePin(PinObject& pin);
    void Tick(int64_t now);
    void ServeRequests(PinObject& pin, int64_t frames);
    void ServeLooped(PinObject& pin, int64_t frames);
    void CaptureFrame(PinObject& pin, int32_t* samples, int64_t deviceFrame);
    void RenderFrame(PinObject& pin, const int32_t* samples, int64_t deviceFrame);
    void Notify(PinObject& pin);
    // KSPROPERTY_AUDIO_POSITION of a pin with a looped buffer, as the stream
    // model answers it (lock held).
    void LoopedPosition(const PinObject& pin, KSAUDIO_POSITION* position) const;
    // The render FIFO of a pin in frames: what it fetches ahead of what it
    // plays (lock held).
    ULONG FifoFrames(const PinObject& pin) const;
    // Timed faults: what the device does at `now` (device thread, lock
    // held); true when it serves nothing on this pass.
    bool ApplyTimedFaults(int64_t now);
    // A hold due for a request made now: the device frame it ends at, or
    // -1 (lock held).
    // The end of a hold of that kind that falls due now, or -1.
    int64_t TakeHold(int64_t now, TimedFaultKind kind = TimedFaultKind::Hold);
    void UnplugLocked();
    void ResumeLocked(int64_t now);
    int64_t NowFrame() const;
    ULONG RunningPins() const;
    // Starts the device thread when a pin runs and stops it when none does.
    // Called without the state lock held.
    void UpdateDeviceThread();

    CRITICAL_SECTION m_cs;         // every field below
    CRITICAL_SECTION m_threadLock; // starting and stopping the device thread

    Topology m_topology;
    CreatePolicy m_createPolicy;
    BufferPolicy m_bufferPolicy;
    std::vector<PropertyRule> m_rules;
    bool m_hasCreatePin2;
    bool m_hasCreatePin;
    StreamFaults m_faults;
    struct ArmedFault {
        TimedFault fault;
        int64_t next;  // the device frame of its next start, -1: spent
        int64_t end;   // while active: the frame it ends at; -1: not active
    };
    std::vector<ArmedFault> m_timed;
    int64_t m_runStart;       // device frame at which the current run began; -1: none
    bool m_stoppedByFault;    // a timed stop fault holds the device
    StackRules m_stack;
    // The stream model (see KELVANE_VMIX step=, fifo=, capturepos=).
    StreamModel m_model;
    bool m_unplugged;
    uint32_t m_random;

    ULONG_PTR m_nextHandle;
    std::vector<FilterObject> m_filters;
    std::vector<std::unique_ptr<PinObject>> m_pins;
    std::vector<DevInfoSet> m_sets;
    std::vector<RegKey> m_keys;

    ReplyFuzz m_fuzz;
    ULONG m_fuzzRequest = 0;  // requests numbered since fuzzing was set
    ULONG m_fuzzTotal = 0;    // mutations applied
    std::vector<MutationRecord> m_mutations;

    // Come-and-go faults, and the requests held by them: the caller's
    // memory as it was when each was made, to be checked at completion.
    ComeAndGo m_comeAndGo;
    struct HeldRequest {
        OVERLAPPED* overlapped;
        OVERLAPPED overlappedCopy;
        HANDLE event;  // a duplicate the mixer owns, or null
        BYTE* in;
        std::vector<BYTE> inCopy;
        BYTE* out;
        std::vector<BYTE> outCopy;
    };
    std::vector<HeldRequest> m_held;
    HANDLE m_wedgedPin = nullptr;  // the pin whose run control no longer answers
    // What ends a run: 1 a running pin's state change out of KSSTATE_RUN,
    // 2 a KSRESET_BEGIN, 3 another state change or reset, 0 anything else
    // (lock held).
    int RunEndingRequest(const PinObject& pin, DWORD code, const void* in, DWORD inSize,
                         const void* out, DWORD outSize) const;
    void HoldRequest(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPOVERLAPPED overlapped);

    Counters m_counters;
    // A late-reply fault's end: the request it fell on holds its caller until
    // then once it has been answered, outside the lock.
    std::atomic<int64_t> m_lateReplyUntil{-1};
    ULONG m_requestCounts[6];
    struct PropertyTally {
        GUID set;
        ULONG id;
        ULONG count;
    };
    std::vector<PropertyTally> m_propertyTallies;
    std::vector<StateChange> m_stateChanges;
    std::vector<ConnectAttempt> m_attempts;

    // Loopback: render frames by device frame, kept in a ring.
    bool m_loopback;
    ULONG m_loopDelay;
    std::vector<int32_t> m_loopSamples;   // kLoopFrames x kMaxLoopChannels
    std::vector<int64_t> m_loopStamps;    // the device frame each slot holds
    ULONG m_loopChannels;
    ULONG m_loopFrames;

    // Render record.
    std::vector<int32_t> m_record;  // capacity frames x kMaxLoopChannels
    ULONG m_recordFrames;           // capacity in frames
    bool m_recordRing;
    ULONG m_recordChannels;         // 0 until the first frame
    uint64_t m_recordCount;         // frames offered to the record

    LARGE_INTEGER m_qpcFrequency;
    LARGE_INTEGER m_qpcStart;
    HANDLE m_thread;
    HANDLE m_threadStop;
    volatile LONG m_threadRunning;
};

CVirtualMixer& Mixer();

} // namespace vmix
