/*
 * Queues trace records from many threads in a fixed ring and lets one consumer at a time format
 * them into a size-limited text file. A tracing thread takes no lock and does no file I/O: Queue()
 * claims a record, fills and publishes it, or counts a drop when the ring is full. Drain() empties
 * the ring under g_fileLock, called by the writer thread, by TraceFileFlush() and by the last
 * TraceFileClose(). Open and close count users under g_userLock; the first user opens the file and
 * starts the writer, the last stops both. Where both locks are held, g_userLock is taken first.
 */
#include "ks/TraceFile.h"

#include <process.h>
#include <shlobj.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Selects which fields of a record are valid and how AppendRecord() words them. A kind without a
// case there gives a line with only the time, ids and source.
enum class RecordKind : unsigned char { Line, Loss, Event, Enter, Result, Leave };

// One queued line. The sequence word is the queue's hand-over between the
// thread that fills the record and the writer that empties it.
struct TraceRecord {
    // For position p the word reads p while the record is free or being filled, p + 1 once
    // published, and p + 1024 after release, which is the next position that maps to the same
    // record.
    std::atomic<uint32_t> sequence;
    RecordKind kind;
    TraceSource source;
    DWORD threadId;
    FILETIME time;
    // Only the pointer is queued and it is read later on another thread, so the string must
    // outlive the drain.
    const char* what;     // Loss, Event, Enter, Result, Leave: a literal
    const char* meaning;  // Result: a literal, or null for the value
    ULONGLONG position;   // Loss, Event
    long value;           // Result
    ULONG frames;         // Loss
    char text[kTraceLineSize]; // Line
};

// A power of two also divides 2^32, so the masked index stays continuous when the 32-bit positions
// wrap.
constexpr uint32_t kQueueSize = 1024; // records; a power of two
constexpr uint32_t kQueueMask = kQueueSize - 1;
static_assert((kQueueSize & kQueueMask) == 0);

// A bounded queue for many producers (any thread that traces) and one
// consumer at a time (the writer or a flush, under g_fileLock). Each record
// carries the position at which it may next be filled or emptied, so that
// neither side waits for the other.
class CTraceQueue {
public:
    CTraceQueue()
    {
        // Record i starts free for position i, so the first lap can claim the records without a
        // release before it.
        for (uint32_t i = 0; i < kQueueSize; ++i)
            m_records[i].sequence.store(i, std::memory_order_relaxed);
    }

    // A record to fill, or null when the queue is full. Publish() hands it
    // to the consumer.
    TraceRecord* Claim()
    {
        uint32_t position = m_enqueue.load(std::memory_order_relaxed);
        for (;;) {
            TraceRecord& record = m_records[position & kQueueMask];
            uint32_t sequence = record.sequence.load(std::memory_order_acquire);
            // Taken as signed, so the test survives wrapping counters. Position 1024 maps to
            // record 0: once released that record holds 1024 and the difference is 0; still
            // published from position 0 it holds 1, the difference is -1023 and the queue is full.
            int32_t difference = static_cast<int32_t>(sequence - position);
            if (difference == 0) {
                // Relaxed order is enough here because the record's contents are handed over by
                // its sequence word, not by this counter. On failure the call reloads position and
                // the loop tries again.
                if (m_enqueue.compare_exchange_weak(position, position + 1,
                                                    std::memory_order_relaxed))
                    return &record;
            } else if (difference < 0) {
                return nullptr;
            } else {
                // Another producer has already claimed this position, so start again from the
                // current one.
                position = m_enqueue.load(std::memory_order_relaxed);
            }
        }
    }

    static void Publish(TraceRecord* record, uint32_t claimedAt)
    {
        // The release store pairs with the acquire load in Oldest(): a consumer that sees
        // claimedAt + 1 also sees the filled fields.
        record->sequence.store(claimedAt + 1, std::memory_order_release);
    }

    // Valid only between Claim() and Publish(); publishing changes the word.
    uint32_t PositionOf(const TraceRecord* record) const
    {
        // The sequence still holds the position it was claimed at.
        return record->sequence.load(std::memory_order_relaxed);
    }

    // The oldest published record, or null. Release() frees it for reuse.
    TraceRecord* Oldest()
    {
        // A record that is claimed but not yet published stops the consumer here, even if later
        // ones are ready, so records leave in the order they were claimed.
        uint32_t position = m_dequeue;
        TraceRecord& record = m_records[position & kQueueMask];
        uint32_t sequence = record.sequence.load(std::memory_order_acquire);
        return sequence == position + 1 ? &record : nullptr;
    }

    void Release(TraceRecord* record)
    {
        // Releasing position 5 stores 1029. The value comes from m_dequeue, not from the record,
        // so the argument must be the one Oldest() just returned, released once.
        record->sequence.store(m_dequeue + kQueueSize, std::memory_order_release);
        ++m_dequeue;
    }

private:
    TraceRecord m_records[kQueueSize];
    std::atomic<uint32_t> m_enqueue{ 0 };
    uint32_t m_dequeue = 0; // consumer only
};

CTraceQueue g_queue;
std::atomic<bool> g_bActive{ false };
// A running total that open and close do not reset; g_nDroppedReported holds the part already
// accounted for in the file.
std::atomic<ULONG> g_nDropped{ 0 };

// Users and the writer thread: changed by open and close, one at a time.
SRWLOCK g_userLock = SRWLOCK_INIT;
int g_nUsers = 0;
HANDLE g_hWriter = nullptr;
HANDLE g_hStopWriter = nullptr;

// The file and the consumer side of the queue.
SRWLOCK g_fileLock = SRWLOCK_INIT;
HANDLE g_hFile = INVALID_HANDLE_VALUE;
char g_szPath[MAX_PATH] = {};
char g_szOldPath[MAX_PATH] = {};
// Bytes in the file itself; those waiting in g_batch are counted by g_nBatch.
ULONGLONG g_nFileSize = 0;
std::atomic<ULONG> g_nLimit{ kTraceFileDefaultLimit };
ULONG g_nDroppedReported = 0;
char g_batch[32 * 1024];
size_t g_nBatch = 0;

const char* SourceName(TraceSource source)
{
    switch (source) {
    case TraceSource::Ks: return kTraceSourceKs;
    case TraceSource::Driver: return kTraceSourceDriver;
    case TraceSource::Stream: return kTraceSourceStream;
    }
    return "?";
}

// Stamps and queues one record; `fill` writes the kind's fields.
template <typename Fill>
void Queue(TraceSource source, RecordKind kind, Fill fill)
{
    // A claimed record must reach Publish(), since the consumer cannot pass it. Fields of other
    // kinds keep what an earlier lap left in them.
    TraceRecord* record = g_queue.Claim();
    if (!record) {
        g_nDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint32_t position = g_queue.PositionOf(record);
    record->kind = kind;
    record->source = source;
    // Thread and time are taken here because the formatting runs later, usually on a different
    // thread.
    record->threadId = GetCurrentThreadId();
    GetSystemTimeAsFileTime(&record->time);
    fill(*record);
    CTraceQueue::Publish(record, position);
}

bool OpenFile()
{
    // Append access puts each write at the current end of the file, also when another process
    // writes to it. Delete sharing lets the file be renamed while another such handle is open.
    g_hFile = CreateFileA(g_szPath, FILE_APPEND_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_hFile == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size = {};
    g_nFileSize = GetFileSizeEx(g_hFile, &size) ? static_cast<ULONGLONG>(size.QuadPart) : 0;
    return true;
}

void CloseFile()
{
    if (g_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(g_hFile);
    g_hFile = INVALID_HANDLE_VALUE;
}

void WriteBatch()
{
    if (g_nBatch && g_hFile != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (WriteFile(g_hFile, g_batch, static_cast<DWORD>(g_nBatch), &written, nullptr))
            g_nFileSize += written;
    }
    // Emptied even when nothing could be written: the lines are lost, but AppendLine() can rely on
    // having room again.
    g_nBatch = 0;
}

// The current file becomes the one before (replacing it) and a new one
// begins.
void Rotate()
{
    // The batch belongs to the old file, so it is written before the handle is closed and the file
    // renamed.
    WriteBatch();
    CloseFile();
    MoveFileExA(g_szPath, g_szOldPath, MOVEFILE_REPLACE_EXISTING);
    OpenFile();
}

// Appends one finished line, keeping the file within its limit.
void AppendLine(const char* line, size_t length)
{
    const ULONG limit = g_nLimit.load(std::memory_order_relaxed);
    // With a limit of 1,000,000, 990,000 bytes in the file and 9,950 in the batch, a 60-byte line
    // would make 1,000,010 and rotates first. The second test keeps an empty file from being
    // rotated for a single line above the limit.
    if (g_nFileSize + g_nBatch + length > limit && g_nFileSize + g_nBatch > 0)
        Rotate();
    if (g_nBatch + length > sizeof(g_batch))
        WriteBatch();
    memcpy(g_batch + g_nBatch, line, length);
    g_nBatch += length;
}

void AppendRecord(const TraceRecord& record)
{
    FILETIME local = {};
    SYSTEMTIME t = {};
    FileTimeToLocalFileTime(&record.time, &local);
    FileTimeToSystemTime(&local, &t);

    char line[kTraceLineSize + 128];
    int n = snprintf(line, sizeof(line), "%04u-%02u-%02u %02u:%02u:%02u.%03u%s%lu%s%lu%s%s%s",
                     t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                     kTraceIdsOpen, GetCurrentProcessId(), kTraceIdsSeparator, record.threadId,
                     kTraceIdsClose, SourceName(record.source), kTraceSourceEnd);
    if (n < 0)
        return;
    size_t at = static_cast<size_t>(n);
    // The buffer has 388 bytes. With a 70-byte header, room is 316: a longer message is cut there,
    // its terminating zero lands on index 386, and the line end overwrites it and fills the last
    // two bytes.
    const size_t room = sizeof(line) - at - 2; // keeps room for the line end
    int m = 0;
    switch (record.kind) {
    case RecordKind::Line:
        m = snprintf(line + at, room + 1, "%s", record.text);
        break;
    case RecordKind::Loss:
        m = snprintf(line + at, room + 1, "loss of %lu frames at position %llu (%s)",
                     record.frames, record.position, record.what ? record.what : "");
        break;
    case RecordKind::Event:
        m = snprintf(line + at, room + 1, "%s at position %llu", record.what ? record.what : "",
                     record.position);
        break;
    case RecordKind::Enter:
        m = snprintf(line + at, room + 1, "%s%s", kTraceEnterTag, record.what ? record.what : "");
        break;
    case RecordKind::Result:
        if (record.meaning)
            m = snprintf(line + at, room + 1, "%s%s%s%s", kTraceLeaveTag,
                         record.what ? record.what : "", kTraceResultSeparator, record.meaning);
        else
            m = snprintf(line + at, room + 1, "%s%s%s%ld", kTraceLeaveTag,
                         record.what ? record.what : "", kTraceResultSeparator, record.value);
        break;
    case RecordKind::Leave:
        m = snprintf(line + at, room + 1, "%s%s", kTraceLeaveTag, record.what ? record.what : "");
        break;
    }
    // snprintf returns the length the whole message would have had, so a cut message must advance
    // by room and not by m.
    if (m > 0)
        at += static_cast<size_t>(m) < room ? static_cast<size_t>(m) : room;
    line[at++] = '\r';
    line[at++] = '\n';
    AppendLine(line, at);
}

// Empties the queue into the file (under g_fileLock).
void Drain()
{
    if (g_hFile != INVALID_HANDLE_VALUE) {
        // Another process may have written to the same file meanwhile.
        LARGE_INTEGER size = {};
        // Replacing the count is correct only because the batch is empty here: each drain ends
        // with WriteBatch().
        if (GetFileSizeEx(g_hFile, &size))
            g_nFileSize = static_cast<ULONGLONG>(size.QuadPart);
    }
    while (TraceRecord* record = g_queue.Oldest()) {
        AppendRecord(*record);
        g_queue.Release(record);
    }
    // The difference since the last report is written: a total of 12 with 5 reported gives 7. The
    // line follows the drained records, so it does not mark where the gap lies.
    const ULONG dropped = g_nDropped.load(std::memory_order_relaxed);
    if (dropped != g_nDroppedReported) {
        char line[128];
        int n = snprintf(line, sizeof(line), "(%lu trace lines were dropped: the queue was full)\r\n",
                         dropped - g_nDroppedReported);
        if (n > 0)
            AppendLine(line, static_cast<size_t>(n));
        g_nDroppedReported = dropped;
    }
    WriteBatch();
}

unsigned __stdcall WriterThread(void*)
{
    // The wait is both the drain interval and the stop signal. Records queued after the last pass
    // are left to the final drain in TraceFileClose().
    while (WaitForSingleObject(g_hStopWriter, kTraceFileDrainMs) == WAIT_TIMEOUT) {
        AcquireSRWLockExclusive(&g_fileLock);
        Drain();
        ReleaseSRWLockExclusive(&g_fileLock);
    }
    return 0;
}

// Fills both path buffers, or fails if any path would be cut. A null directory means kLogFolder
// under the user's local application data.
bool MakePaths(const char* directory)
{
    char folder[MAX_PATH] = {};
    if (directory) {
        if (strlen(directory) >= sizeof(folder))
            return false;
        strcpy(folder, directory);
    } else {
        char base[MAX_PATH] = {};
        if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                    SHGFP_TYPE_CURRENT, base)))
            return false;
        if (snprintf(folder, sizeof(folder), "%s\\%s", base, kLogFolder) >=
            static_cast<int>(sizeof(folder)))
            return false;
    }
    // Creates only the last folder of the path; its parent must exist. A folder that is already
    // there is accepted.
    if (!CreateDirectoryA(folder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    return snprintf(g_szPath, sizeof(g_szPath), "%s\\%s", folder, kLogFileName) <
               static_cast<int>(sizeof(g_szPath)) &&
           snprintf(g_szOldPath, sizeof(g_szOldPath), "%s\\%s", folder, kLogOldFileName) <
               static_cast<int>(sizeof(g_szOldPath));
}

// Level 0 becomes 1 and 9 becomes 6, so an open log lets at least the error level through.
int ClampLevel(int level)
{
    return level < 1 ? 1 : level > kTraceEntryExit ? kTraceEntryExit : level;
}

} // namespace

bool TraceFileActive()
{
    // A quick filter, not a barrier: a thread that passed it may still queue a record while the
    // log closes. The next open discards such leftovers.
    return g_bActive.load(std::memory_order_relaxed);
}

// Only the first user's directory counts; later users share the file already open. The level is
// only raised: opens at 3, 5 and 2 leave it at 5 until the last close. A failed open adds no user
// and needs no close.
bool TraceFileOpen(int level, const char* directory)
{
    level = ClampLevel(level);
    AcquireSRWLockExclusive(&g_userLock);
    bool ok = true;
    if (g_nUsers == 0) {
        AcquireSRWLockExclusive(&g_fileLock);
        // Records queued while the log was off were never meant for it.
        while (TraceRecord* record = g_queue.Oldest())
            g_queue.Release(record);
        g_nDroppedReported = g_nDropped.load();
        ok = MakePaths(directory) && OpenFile();
        ReleaseSRWLockExclusive(&g_fileLock);
        if (ok) {
            g_hStopWriter = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            uintptr_t thread =
                g_hStopWriter ? _beginthreadex(nullptr, 0, WriterThread, nullptr, 0, nullptr) : 0;
            g_hWriter = reinterpret_cast<HANDLE>(thread);
            // Without a writer the host-thread flushes still drain the queue.
        } else {
            AcquireSRWLockExclusive(&g_fileLock);
            CloseFile();
            g_szPath[0] = '\0';
            ReleaseSRWLockExclusive(&g_fileLock);
        }
    }
    if (ok) {
        ++g_nUsers;
        if (g_nTraceLevel.load() < level)
            g_nTraceLevel = level;
        // Set before the line below, which would otherwise go to the debugger instead of the file.
        g_bActive = true;
        char exe[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, exe, sizeof(exe));
        DriverTrace(kTraceError, "diagnostic log on (level %d) for %s", g_nTraceLevel.load(), exe);
    }
    ReleaseSRWLockExclusive(&g_userLock);
    return ok;
}

void TraceFileClose()
{
    AcquireSRWLockExclusive(&g_userLock);
    // A close without a matching open changes nothing.
    if (g_nUsers > 0 && --g_nUsers == 0) {
        // Queued while the log is still active; the final drain below writes it.
        DriverTrace(kTraceError, "diagnostic log off");
        g_bActive = false;
        g_nTraceLevel = 0;
        if (g_hWriter) {
            SetEvent(g_hStopWriter);
            // g_fileLock must not be held here, since the writer may need it to finish its pass.
            // The caller must not hold the loader lock either, because a thread needs that lock to
            // exit.
            WaitForSingleObject(g_hWriter, INFINITE);
            CloseHandle(g_hWriter);
            g_hWriter = nullptr;
        }
        if (g_hStopWriter)
            CloseHandle(g_hStopWriter);
        g_hStopWriter = nullptr;
        AcquireSRWLockExclusive(&g_fileLock);
        Drain();
        CloseFile();
        g_szPath[0] = '\0';
        ReleaseSRWLockExclusive(&g_fileLock);
    }
    ReleaseSRWLockExclusive(&g_userLock);
}

// Drains on the calling thread, which may wait for g_fileLock and for the disk.
void TraceFileFlush()
{
    if (!TraceFileActive())
        return;
    AcquireSRWLockExclusive(&g_fileLock);
    Drain();
    ReleaseSRWLockExclusive(&g_fileLock);
}

// Gives an empty string while no log is open and cuts a path longer than the buffer.
void TraceFilePath(char* path, size_t size)
{
    if (!path || size == 0)
        return;
    AcquireSRWLockShared(&g_fileLock);
    snprintf(path, size, "%s", g_szPath);
    ReleaseSRWLockShared(&g_fileLock);
}

void TraceFileSetLimit(ULONG bytes)
{
    // Read for each appended line, so a new limit also applies to a log that is already open.
    g_nLimit = bytes < kTraceFileMinimumLimit ? kTraceFileMinimumLimit : bytes;
}

ULONG TraceFileDropped()
{
    return g_nDropped.load();
}

void TraceLine(TraceSource source, const char* text)
{
    if (!TraceFileActive())
        return;
    Queue(source, RecordKind::Line, [text](TraceRecord& record) {
        // The text is copied, so the caller may reuse its buffer at once. At most 259 characters
        // are kept; null gives an empty line.
        const size_t length = text ? strnlen(text, sizeof(record.text) - 1) : 0;
        if (length)
            memcpy(record.text, text, length);
        record.text[length] = '\0';
    });
}

void DriverTrace(int level, const char* format, ...)
{
    if (level > g_nTraceLevel.load(std::memory_order_relaxed))
        return;
    static const char kPrefix[] = "\n[ASIO]:";
    constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
    char line[kTraceLineSize];
    memcpy(line, kPrefix, kPrefixLength);
    va_list args;
    va_start(args, format);
    // The prefix takes 8 of the 260 bytes, leaving 251 characters and the terminating zero for the
    // message. The file gets the message without the prefix, because AppendRecord() names the
    // source itself.
    int written = vsnprintf(line + kPrefixLength, sizeof(line) - kPrefixLength, format, args);
    va_end(args);
    if (written < 0)
        line[kPrefixLength] = '\0';
    line[sizeof(line) - 1] = '\0';
    if (TraceFileActive())
        TraceLine(TraceSource::Driver, line + kPrefixLength);
    else
        OutputDebugStringA(line);
}

// Depends only on the log being open, not on the trace level. The cause is kept as a pointer, so
// pass a literal.
void TraceLoss(const char* cause, ULONGLONG position, ULONG frames)
{
    if (!TraceFileActive())
        return;
    Queue(TraceSource::Stream, RecordKind::Loss, [=](TraceRecord& record) {
        record.what = cause;
        record.position = position;
        record.frames = frames;
    });
}

void TraceEvent(const char* what, ULONGLONG position)
{
    if (!TraceFileActive())
        return;
    Queue(TraceSource::Stream, RecordKind::Event, [=](TraceRecord& record) {
        record.what = what;
        record.position = position;
    });
}

void TraceCallEnter(const char* name)
{
    if (!TraceFileActive())
        return;
    Queue(TraceSource::Driver, RecordKind::Enter, [=](TraceRecord& record) { record.what = name; });
}

// A non-null meaning is written in place of the number; value appears only when meaning is null.
void TraceCallResult(const char* name, const char* meaning, long value)
{
    if (!TraceFileActive())
        return;
    Queue(TraceSource::Driver, RecordKind::Result, [=](TraceRecord& record) {
        record.what = name;
        record.meaning = meaning;
        record.value = value;
    });
}

void TraceCallLeave(const char* name)
{
    if (!TraceFileActive())
        return;
    Queue(TraceSource::Driver, RecordKind::Leave, [=](TraceRecord& record) { record.what = name; });
}
