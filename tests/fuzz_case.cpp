/*
 * Reports what goes wrong in a fuzzed case and checks what the case leaves behind. CCall marks a
 * driver call in a shared slot table; the watchdog polls that table for overdue calls, and the
 * crash filter takes from it the name of the call to blame. Both end in one routine that prints a
 * FAIL line and terminates the process. A failed check is only recorded in CChecks, so the case
 * runs on. CSavedSettings reads the user's options when constructed and puts them back when
 * destroyed.
 */
#include "tests/fuzz_case.h"

#include <cstdarg>
#include <cstdio>

#include "resources/Product.h"

namespace kelvane_fuzz {

// Every step after the first line can be undone, so with one argument fixed, different values of
// the other give different results. The added constant keeps (0, 0) from mixing to 0.
uint32_t Mix32(uint32_t a, uint32_t b)
{
    uint32_t x = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

void Out(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}

// ----------------------------------------------------- watchdog and crashes

namespace {

// Written by the calling thread and read by the watchdog, hence the atomics. A slot counts as busy
// only while name is non-null and start is non-zero.
struct CallInProgress {
    std::atomic<DWORD> start{0};
    std::atomic<DWORD> boundMs{0};
    std::atomic<const char*> name{nullptr};
};
CallInProgress g_calls[kSlots];

void ReportAndExit(const char* kind, const char* detail, bool withMutations)
{
    Out("FAIL %s %s: %s\n", g_context, kind, detail);
    // The mutations of the attempt, for the parent to shrink. Not after a
    // hang: the hung thread may hold the mixer.
    if (withMutations && g_deviceCase && g_mixer) {
        Out("MUTATED");
        for (const vmix::MutationRecord& m : g_mixer->Mutations(nullptr))
            Out(" %lu", static_cast<unsigned long>(m.request));
        Out("\n");
    }
    // Ends the process at once with exit code 3; no destructors run.
    TerminateProcess(GetCurrentProcess(), 3);
}

} // namespace

char g_context[256] = "starting";
IVirtualMixer* g_mixer = nullptr;
bool g_deviceCase = false;

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info)
{
    char detail[200];
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    // The main slot is read whichever thread faulted, so the call named is the main thread's.
    const char* call = g_calls[kMainSlot].name.load();
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2) {
        const void* address = reinterpret_cast<const void*>(r->ExceptionInformation[1]);
        const bool overRead = g_mixer && g_mixer->IsGuardPage(address);
        snprintf(detail, sizeof(detail), "%s at %p %s %p (in %s)",
                 overRead ? "read past a reply" : "access violation", r->ExceptionAddress,
                 r->ExceptionInformation[0] ? "writing" : "reading", address, call ? call : "-");
        ReportAndExit(overRead ? "overread" : "crash", detail, true);
    }
    snprintf(detail, sizeof(detail), "exception %08lx at %p (in %s)",
             static_cast<unsigned long>(r->ExceptionCode), r->ExceptionAddress, call ? call : "-");
    ReportAndExit("crash", detail, true);
    return EXCEPTION_EXECUTE_HANDLER;
}

DWORD WINAPI Watchdog(void*)
{
    for (;;) {
        Sleep(100);
        for (CallInProgress& c : g_calls) {
            const DWORD start = c.start.load();
            const char* name = c.name.load();
            // The difference is signed because start may be one tick ahead: at tick 1000 the
            // stored start is 1001, and -1 is not late, where an unsigned 4294967295 would be. It
            // also holds across the tick counter's wrap.
            const DWORD bound = c.boundMs.load();
            // Read after the start: a call that began meanwhile is not late.
            const LONG elapsed = static_cast<LONG>(GetTickCount() - start);
            if (name && start && elapsed > static_cast<LONG>(bound)) {
                char detail[160];
                snprintf(detail, sizeof(detail), "%s did not return within %lu ms", name,
                         static_cast<unsigned long>(c.boundMs.load()));
                ReportAndExit("hang", detail, false);
            }
        }
    }
}

CCall::CCall(CallSlot slot, const char* name, DWORD boundMs) : m_slot(slot)
{
    CallInProgress& call = g_calls[slot];
    call.boundMs = boundMs;
    // The low bit keeps start from being 0, which means idle.
    call.start = GetTickCount() | 1;
    // Set last, since the name is what makes the slot count; the destructor clears it first. Calls
    // must not nest within a slot, as the inner one's end would unmark the outer.
    call.name = name;
}

CCall::~CCall()
{
    CallInProgress& call = g_calls[m_slot];
    call.name = nullptr;
    call.start = 0;
}

// --------------------------------------------------------------- failures

void CChecks::Fail(const char* kind, const char* format, ...)
{
    // Only the first failure is kept; later ones are often its consequences.
    if (failed)
        return;
    failed = true;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    failure = {kind, text};
}

// Each check runs only if nothing has failed so far, so a case that already failed skips them all.
void CheckReleased(IVirtualMixer* mixer, const ProcessUse& baseline, CChecks& checks)
{
    if (!checks.failed) {
        if (const char* leak = MixerLeak(mixer->GetCounters()))
            checks.Fail("leak", "after the release: %s", leak);
    }
    if (!checks.failed) {
        const DWORD threads = SettleThreads(baseline.threads, 5000);
        if (threads > baseline.threads)
            checks.Fail("leak", "%lu threads after the release, %lu before",
                        static_cast<unsigned long>(threads), static_cast<unsigned long>(baseline.threads));
    }
    if (!checks.failed) {
        const ProcessUse now = MeasureProcess(false);
        // The slack is 128 in a 64-bit build: from a baseline of 200, 328 passes and 332 fails.
        if (now.freeHandle > baseline.freeHandle + 16 * sizeof(HANDLE))
            checks.Fail("leak", "the lowest free handle rose from %lu to %lu",
                        static_cast<unsigned long>(baseline.freeHandle), static_cast<unsigned long>(now.freeHandle));
    }
}

// -------------------------------------------------------------- registry

namespace {

// The order here indexes m_values and m_present. A new name needs both arrays enlarged; the
// static_assert covers only m_values.
const char* const kSettingNames[] = {kShowMetricsValue, kModelessPanelValue, kAutoOpenPanelValue,
                                     kPreferredBufferSizeValue};
constexpr int kSettingCount = sizeof(kSettingNames) / sizeof(kSettingNames[0]);

} // namespace

// Creates the key if it is absent; a registry failure is ignored.
void WriteSetting(const char* name, DWORD value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
        RegCloseKey(key);
    }
}

CSavedSettings::CSavedSettings()
{
    static_assert(kSettingCount == sizeof(m_values) / sizeof(m_values[0]));
    for (int i = 0; i < kSettingCount; ++i) {
        DWORD size = sizeof(m_values[i]);
        m_present[i] = RegGetValueA(HKEY_CURRENT_USER, kSettingsKey, kSettingNames[i],
                                    RRF_RT_REG_DWORD, nullptr, &m_values[i], &size) == ERROR_SUCCESS;
    }
}

CSavedSettings::~CSavedSettings()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    for (int i = 0; i < kSettingCount; ++i) {
        // A value that was not there before is deleted, so one written by a case does not stay
        // behind.
        if (m_present[i])
            RegSetValueExA(key, kSettingNames[i], 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&m_values[i]), sizeof(DWORD));
        else
            RegDeleteValueA(key, kSettingNames[i]);
    }
    RegCloseKey(key);
}

} // namespace kelvane_fuzz
