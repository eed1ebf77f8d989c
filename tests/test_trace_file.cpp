// The diagnostic log's file, linked with the driver's objects: what reaches
// it with the log on and off, the line format, the size bound over a long
// run with rotation, a full queue, and many threads tracing at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ks/TraceFile.h"

namespace {

// Reads in binary mode, so the \r\n pairs reach Lines unchanged and size() equals the bytes on
// disk, which the size checks rely on. A file that can't be opened reads as empty text, so a
// missing file shows up as size 0 and no lines.
std::string ReadText(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buffer[8192];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0)
        text.append(buffer, got);
    fclose(f);
    return text;
}

// Splits at \r\n only. Text that ends with a terminator adds no empty last entry: for "a\r\nb\r\n"
// the position goes 0, 3, 6 and the loop stops at the size, 6, with two lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at)); // an unterminated line: a fault
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Counts lines that contain the piece, not occurrences: each comparison adds 0 or 1, so a line
// holding it twice still counts once.
size_t Count(const std::vector<std::string>& lines, const std::string& piece)
{
    size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(piece) != std::string::npos;
    return n;
}

// A folder of its own for each test, removed with what the log left in it.
class TraceFileTest : public ::testing::Test {
protected:
    // The log's state is global to the process, so a log left open by an earlier test would spoil
    // this one; the assertions stop the test before it traces anything. The process id and test
    // name keep folders of parallel runs and of different tests apart.
    void SetUp() override
    {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        m_dir = std::string(temp) + "kelvane-trace-" + std::to_string(GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        Clean();
        TraceFileSetLimit(kTraceFileDefaultLimit);
        ASSERT_FALSE(TraceFileActive());
        ASSERT_EQ(g_nTraceLevel.load(), 0);
    }
    void TearDown() override
    {
        EXPECT_FALSE(TraceFileActive()) << "a test left the log open";
        // One test lowers the limit, and it must not carry over to the next.
        TraceFileSetLimit(kTraceFileDefaultLimit);
        Clean();
    }
    // The files go first because RemoveDirectoryA removes only an empty folder. Results are
    // ignored, since in SetUp there is normally nothing to delete.
    void Clean()
    {
        DeleteFileA(Current().c_str());
        DeleteFileA(Old().c_str());
        RemoveDirectoryA(m_dir.c_str());
    }
    std::string Current() const { return m_dir + "\\" + kLogFileName; }
    std::string Old() const { return m_dir + "\\" + kLogOldFileName; }

    std::string m_dir;
};

TEST_F(TraceFileTest, NothingIsWrittenWhileOffAndEverySourceWhileOn)
{
    // Off: the entry points do nothing and make no file.
    TraceLine(TraceSource::Driver, "line while off");
    DriverTrace(kTraceError, "driver line while off");
    TraceLoss("loss while off", 1, 2);
    TraceEvent("event while off", 3);
    TraceFileFlush();
    // Checked after the flush, so a line queued while off would have had its chance to create the
    // file.
    EXPECT_EQ(GetFileAttributesA(Current().c_str()), INVALID_FILE_ATTRIBUTES);

    ASSERT_TRUE(TraceFileOpen(kTraceFileLevel, m_dir.c_str()));
    EXPECT_TRUE(TraceFileActive());
    EXPECT_EQ(g_nTraceLevel.load(), kTraceFileLevel);
    char path[MAX_PATH] = {};
    TraceFilePath(path, sizeof(path));
    EXPECT_EQ(std::string(path), Current());

    KsTrace(kTraceError, "ks error %d", 7);
    KsTrace(kTraceEntryExit, "ks entry line, above the level");
    DriverTrace(kTraceProgress, "driver progress %s", "line");
    DriverTrace(kTraceEntryExit, "driver line above the level");
    // The position is above 4294967295, so cutting it to 32 bits would change the number in the
    // expected line.
    TraceLoss("buffer switch late", 123456789012ull, 480);
    TraceEvent("the device stopped delivering", 96000);
    TraceFileClose();
    EXPECT_FALSE(TraceFileActive());
    EXPECT_EQ(g_nTraceLevel.load(), 0);

    // Closed: nothing more reaches the file.
    TraceLine(TraceSource::Driver, "after close");
    KsTrace(kTraceError, "ks after close");

    const std::vector<std::string> lines = Lines(ReadText(Current()));
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)" +
                              std::to_string(GetCurrentProcessId()) + R"(:\d+\] )";
    const std::vector<std::string> expected = {
        "driver: diagnostic log on \\(level 5\\) for .*",
        "ks: ks error 7",
        "driver: driver progress line",
        "stream: loss of 480 frames at position 123456789012 \\(buffer switch late\\)",
        "stream: the device stopped delivering at position 96000",
        "driver: diagnostic log off",
    };
    // The exact count is what proves that the two lines above the level and the two after the
    // close are absent. It also has to stop the test on failure, because the loop indexes expected
    // by the line number.
    ASSERT_EQ(lines.size(), expected.size()) << ReadText(Current());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + expected[i]))) << lines[i];
}

TEST_F(TraceFileTest, OpensAreCountedAndTheLastCloseEndsTheLog)
{
    ASSERT_TRUE(TraceFileOpen(kTraceFileLevel, m_dir.c_str()));
    ASSERT_TRUE(TraceFileOpen(kTraceEntryExit, m_dir.c_str()));
    EXPECT_EQ(g_nTraceLevel.load(), kTraceEntryExit); // the higher level holds
    // First of two closes for two opens: the log must stay active for the remaining user.
    TraceFileClose();
    EXPECT_TRUE(TraceFileActive());
    DriverTrace(kTraceError, "one user left");
    TraceFileClose();
    EXPECT_FALSE(TraceFileActive());
    TraceFileClose(); // unbalanced: changes nothing
    EXPECT_EQ(Count(Lines(ReadText(Current())), "one user left"), 1u);

    // A folder that cannot be made leaves the log off.
    EXPECT_FALSE(TraceFileOpen(kTraceFileLevel, "Q:\\no\\such\\drive\\folder"));
    EXPECT_FALSE(TraceFileActive());
    EXPECT_EQ(g_nTraceLevel.load(), 0);
}

TEST_F(TraceFileTest, StaysWithinItsBoundOverALongRun)
{
    constexpr ULONG kLimit = 16 * 1024;
    TraceFileSetLimit(kLimit);
    ASSERT_TRUE(TraceFileOpen(kTraceFileLevel, m_dir.c_str()));
    // About 40 times the bound, written by the writer thread and by flushes.
    constexpr int kLines = 8000;
    for (int i = 0; i < kLines; ++i) {
        DriverTrace(kTraceProgress, "line %06d of a long run, padded to a typical length", i);
        if (i % 500 == 499)
            TraceFileFlush();
        if (i % 100 == 99)
            TraceLoss("buffer switch late", static_cast<ULONGLONG>(i) * 256, 256);
        // Keep below the queue's size between drains.
        if (i % 400 == 399)
            Sleep(1);
    }
    TraceFileClose();

    const std::string current = ReadText(Current());
    const std::string old = ReadText(Old());
    // The bound applies to each file on its own, so the two together may reach 2 * 16384 = 32768
    // bytes.
    EXPECT_LE(current.size(), kLimit);
    EXPECT_LE(old.size(), kLimit);
    EXPECT_GT(old.size(), kLimit / 2) << "the file was not rotated";
    // The newest lines are kept, whole, in order.
    const std::vector<std::string> lines = Lines(old + current);
    // The old file is put first because it holds the earlier lines. Joining the texts works only
    // if the old file ends in a whole line; otherwise its tail would run into the first line of
    // the current one.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("diagnostic log off"), std::string::npos);
    EXPECT_EQ(Count(lines, "line 007999 of a long run"), 1u);
    int previous = -1;
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)")))
            << line;
        const size_t at = line.find("line ");
        if (at != std::string::npos && line.find(" of a long run") != std::string::npos) {
            const int n = std::stoi(line.substr(at + 5, 6));
            EXPECT_GT(n, previous);
            previous = n;
        }
    }
}

TEST_F(TraceFileTest, AFullQueueDropsLinesAndSaysHowMany)
{
    ASSERT_TRUE(TraceFileOpen(kTraceFileLevel, m_dir.c_str()));
    // Far more than the queue holds, faster than a 100 ms drain.
    const ULONG before = TraceFileDropped();
    for (int i = 0; i < 20000; ++i)
        TraceLoss("burst", static_cast<ULONGLONG>(i), 1);
    // The counter is compared with its value before the burst, so drops from earlier tests don't
    // count.
    const ULONG dropped = TraceFileDropped() - before;
    TraceFileClose();
    const std::vector<std::string> lines = Lines(ReadText(Current()));
    EXPECT_GT(dropped, 0u);
    // Written and dropped lines must add up to the whole burst. Only the current file is read, so
    // this also needs the burst to fit in it without rotation.
    EXPECT_EQ(Count(lines, "(burst)") + dropped, 20000u);
    EXPECT_EQ(Count(lines, "trace lines were dropped: the queue was full"), 1u);
}

TEST_F(TraceFileTest, ManyThreadsTracingAtOnceKeepEveryLineWholeAndInOrder)
{
    ASSERT_TRUE(TraceFileOpen(kTraceFileLevel, m_dir.c_str()));
    const ULONG before = TraceFileDropped();
    // The pattern below reads the thread number as a single digit, so kThreads can't go above 10.
    constexpr int kThreads = 6, kEach = 600;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                DriverTrace(kTraceError, "thread %d line %d", t, i);
                // Each thread pauses 30 times, which spreads its 600 lines over at least about 300
                // ms and gives the queue time to drain.
                if (i % 20 == 19)
                    Sleep(10);
            }
        });
    // All threads must finish before the drop count is read and the log closed, or the total would
    // not add up.
    for (std::thread& thread : threads)
        thread.join();
    const ULONG dropped = TraceFileDropped() - before;
    TraceFileClose();

    // Each line arrives once or is counted as dropped; none is torn or
    // mixed with another, and each thread's lines keep their order.
    const std::vector<std::string> lines = Lines(ReadText(Current()));
    EXPECT_EQ(Count(lines, " line ") + dropped, size_t(kThreads * kEach));
    // Fewer than 1800 of the 3600 lines may be dropped, so the test can't pass with most of them
    // lost.
    EXPECT_LT(dropped, ULONG(kThreads * kEach) / 2);
    std::vector<int> last(kThreads, -1);
    const std::regex pattern(R"(.* driver: thread (\d) line (\d+)$)");
    for (const std::string& line : lines) {
        if (line.find(" line ") == std::string::npos || line.find("thread ") == std::string::npos)
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        const int t = std::stoi(m[1]), i = std::stoi(m[2]);
        // Guards the index into last, which has one entry for each thread.
        ASSERT_LT(t, kThreads);
        EXPECT_GT(i, last[t]) << line;
        last[t] = i;
    }
}

} // namespace
