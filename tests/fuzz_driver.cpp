// The fuzzer: drives the virtual-mixer build of the driver DLL with
// generated cases, as hosts and devices nobody planned for would.
//
//   fuzz_driver host   --seed S (--seconds T | --cases N)   N sequences
//   fuzz_driver device --seed S (--seconds T | --cases N)   N init attempts
//
// host: random sequences of every IASIO operation (Release included, with
// controlPanel from a second thread and the any-time queries from a third),
// with edge-value arguments, in any order and state. After each call the
// answer is checked against the state the host has brought the driver into;
// after each sequence the mixer's handles and requests and the process's
// threads, handles and heap must be back where they started. Every call
// must return within a bound.
//
// device: thousands of init attempts against a mixer whose replies to
// property requests are mutated at random, each reply buffer placed at the
// end of committed memory so that a read past it faults; no crash, no hang,
// no read past a reply, a message when init fails, nothing left open.
//
// Runs are seeded and reproducible. The parent runs the cases in child
// processes (a crash or a hang ends only the child); on a failure it
// prints the seed and the case, shrinks the case to the fewest steps (or
// mutations) that still fail, prints that, and goes on with the next case.
// The exit code is the number of failures (capped at 100).
//
// This file is the harness (children, figures, shrinking); the host model
// is in fuzz_host.cpp, the device attempts in fuzz_device.cpp, and what
// every case runs under (watchdog, crash filter, checks) in fuzz_case.cpp.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/TestSupport.h"
#include "tests/fuzz_case.h"
#include "tests/fuzz_device.h"
#include "tests/fuzz_host.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;
using namespace kelvane_fuzz;

namespace {

// ================================================================= child

// Heap growth over a run is judged every so many cases against the level
// after the first ones (the system's caches settle over the first cases).
constexpr unsigned kHeapWarmUp = 10;
// With the warm-up at 10 and this at 25, the level is taken after case 10 and compared after cases
// 25, 50, 75 and so on.
constexpr unsigned kHeapEvery = 25;
constexpr SIZE_T kHeapSlack = 2 * 1024 * 1024;

// Reads the comma-separated numbers JoinList writes: "3,7,12" gives three entries. A lone "-"
// stands for the empty list, which an empty command-line argument could not express.
std::vector<size_t> ParseList(const char* text)
{
    std::vector<size_t> list;
    if (!text || strcmp(text, "-") == 0)
        return list;
    for (const char* p = text; *p;) {
        list.push_back(strtoul(p, nullptr, 10));
        p = strchr(p, ',');
        if (!p)
            break;
        ++p;
    }
    return list;
}

// child host|device SEED FIRST COUNT SECONDS [KEEP]
// Runs cases FIRST.. until COUNT are done or SECONDS have passed; prints
// "FAIL ..." and exits 3 at the first failure, else prints its figures.
int Child(int argc, char** argv)
{
    if (argc < 7)
        return 2;
    const bool host = strcmp(argv[2], "host") == 0;
    const uint32_t seed = strtoul(argv[3], nullptr, 10);
    const uint32_t first = strtoul(argv[4], nullptr, 10);
    const uint32_t count = strtoul(argv[5], nullptr, 10);
    const DWORD seconds = strtoul(argv[6], nullptr, 10);
    const bool replay = argc >= 8;
    const std::vector<size_t> keep = replay ? ParseList(argv[7]) : std::vector<size_t>();

    SetUnhandledExceptionFilter(CrashFilter);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
    CSavedSettings saved;

    Module module(VirtualDllPath());
    auto get = reinterpret_cast<PFN_KELVANE_VIRTUAL_MIXER>(
        reinterpret_cast<void*>(module.proc("KelvaneVirtualMixer")));
    if (!get) {
        Out("FAIL setup: the virtual-mixer build of the driver does not load\n");
        return 3;
    }
    IVirtualMixer* mixer = get();
    g_mixer = mixer;
    g_deviceCase = !host;

    // The measures are taken once the fuzzer's own threads and the system's
    // first allocations exist: one quiet case first.
    HostFigures hostFigures;
    DeviceFigures deviceFigures;
    {
        IASIO* d = CreateDriver(module);
        if (d) {
            d->init(nullptr);
            d->Release();
        }
        WarmUpHostRun(module, hostFigures);
    }
    mixer->Reset();
    SettleThreads(0, 200);
    ProcessUse baseline = MeasureProcess(true);
    SIZE_T heapLevel = 0;

    const DWORD t0 = GetTickCount();
    unsigned done = 0;
    for (uint32_t index = first; done < count && (seconds == 0 || GetTickCount() - t0 < seconds * 1000);
         ++index, ++done) {
        Failure failure;
        bool ok;
        std::vector<ULONG> only(keep.begin(), keep.end());
        std::vector<ULONG> mutated;
        if (host)
            ok = RunHostSequence(module, mixer, seed, index, replay ? &keep : nullptr, hostFigures,
                                 baseline, &failure);
        else
            ok = RunDeviceAttempt(module, mixer, seed, index, replay ? &only : nullptr, deviceFigures,
                                  baseline, &failure, &mutated);
        if (ok && !replay && done + 1 == kHeapWarmUp)
            heapLevel = MeasureProcess(true).heapBytes;
        if (ok && !replay && heapLevel && (done + 1) % kHeapEvery == 0) {
            const SIZE_T now = MeasureProcess(true).heapBytes;
            if (now > heapLevel + kHeapSlack) {
                char text[96];
                snprintf(text, sizeof(text), "heap bytes in use rose from %lu to %lu",
                         static_cast<unsigned long>(heapLevel), static_cast<unsigned long>(now));
                failure = {"leak", text};
                ok = false;
            }
        }
        if (!ok) {
            Out("FAIL %s seed %lu %s %lu %s: %s\n", host ? "host" : "device",
                static_cast<unsigned long>(seed), host ? "sequence" : "attempt",
                static_cast<unsigned long>(index), failure.kind.c_str(), failure.detail.c_str());
            if (!host) {
                Out("MUTATED");
                for (ULONG m : mutated)
                    Out(" %lu", static_cast<unsigned long>(m));
                Out("\n");
            }
            TerminateProcess(GetCurrentProcess(), 3);
        }
        if (done % 50 == 49 && !replay)
            Out("PROGRESS %u\n", done + 1);
    }
    if (host) {
        Out("HOSTSTATS %lu %lu %lu %lu %lu %u %u", hostFigures.sequences, hostFigures.calls,
            hostFigures.queryCalls, hostFigures.panelCalls, hostFigures.startsRefused,
            static_cast<unsigned>(hostFigures.states.size()),
            static_cast<unsigned>(hostFigures.transitions.size()));
        for (uint32_t st : hostFigures.states)
            Out(" s%u", st);
        for (uint64_t tr : hostFigures.transitions)
            Out(" t%llu", static_cast<unsigned long long>(tr));
        Out("\n");
    } else {
        Out("DEVICESTATS %lu %lu %lu %lu %lu %lu", deviceFigures.attempts, deviceFigures.inits,
            deviceFigures.refused, deviceFigures.streamed, deviceFigures.mutations,
            static_cast<unsigned long>(mixer->GuardedReplyBuffers()));
        for (unsigned long k : deviceFigures.byKind)
            Out(" %lu", k);
        Out("\n");
    }
    Out("DONE %u\n", done);
    return 0;
}

// ================================================================ parent

struct ChildResult {
    bool failed = false;
    std::string failLine;
    std::vector<std::string> lines;
    unsigned done = 0;
};

// Runs this same program in child mode with its output on a pipe, collects the text until the
// child ends or the time is up, and then picks the FAIL and DONE lines out of it. A child that
// cannot be started is returned as a failure of its own.
ChildResult RunChild(const std::string& args, DWORD timeoutMs)
{
    ChildResult result;
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string command = std::string("\"") + exe + "\" child " + args;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &sa, 0);
    // The security attributes made both ends inheritable. The child needs the writing end alone,
    // so the reading end is taken out again.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    // CreateProcessA takes a writable, terminated buffer for the command line, hence the copy.
    std::vector<char> cmd(command.begin(), command.end());
    cmd.push_back(0);
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        result.failed = true;
        result.failLine = "FAIL setup: the child process could not be started";
        return result;
    }
    // The parent must not keep a writing end open: the pipe counts as broken only when the last
    // one closes, and that is how the loop below notices that the child's output is over.
    CloseHandle(writeEnd);
    std::string buffer;
    const DWORD t0 = GetTickCount();
    for (;;) {
        DWORD avail = 0;
        // Peeks before it reads, because ReadFile on an empty pipe would block and the time limit
        // could not be enforced. The peek fails once the pipe is broken, which ends the loop.
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr))
            break;
        if (avail) {
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(readEnd, chunk, std::min<DWORD>(avail, sizeof(chunk)), &got, nullptr) || !got)
                break;
            buffer.append(chunk, got);
            // Empties the pipe before waiting again. A child whose output filled it would
            // otherwise be stuck in its own write.
            continue;
        }
        // The wait also serves as the pause between two peeks. Output written between the last
        // peek and the end of the process is still in the pipe, so it is read out before the loop
        // is left.
        if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
            // Drain what is left.
            while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail) {
                char chunk[4096];
                DWORD got = 0;
                if (!ReadFile(readEnd, chunk, std::min<DWORD>(avail, sizeof(chunk)), &got, nullptr) || !got)
                    break;
                buffer.append(chunk, got);
            }
            break;
        }
        if (GetTickCount() - t0 > timeoutMs) {
            TerminateProcess(pi.hProcess, 9);
            WaitForSingleObject(pi.hProcess, 5000);
            // The line break in front puts the message on a line of its own even when the child
            // was cut off in the middle of one. It names no case, so the parent blames the first
            // case of the batch.
            buffer += "\nFAIL hang: the child did not end in time\n";
            break;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readEnd);
    size_t start = 0;
    while (start < buffer.size()) {
        size_t end = buffer.find('\n', start);
        if (end == std::string::npos)
            end = buffer.size();
        // The child writes in text mode, where each line ends in a carriage return and a line
        // feed, so the former is cut off here.
        std::string line = buffer.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            result.lines.push_back(line);
        if (line.rfind("FAIL", 0) == 0 && result.failLine.empty())
            result.failLine = line;
        if (line.rfind("DONE ", 0) == 0)
            result.done = strtoul(line.c_str() + 5, nullptr, 10);
        start = end + 1;
    }
    // Catches a child that died without a FAIL line of its own, for instance when its crash filter
    // did not run, so that it still counts as a failure.
    if (code != 0 && result.failLine.empty())
    {
        char text[64];
        snprintf(text, sizeof(text), "FAIL crash: the child ended with code %lu",
                 static_cast<unsigned long>(code));
        result.failLine = text;
    }
    result.failed = !result.failLine.empty();
    return result;
}

// The counterpart of ParseList: {3, 7} becomes "3,7" and the empty list "-", so the result is one
// argument on a command line in either case.
std::string JoinList(const std::vector<size_t>& list)
{
    if (list.empty())
        return "-";
    std::string s;
    char number[16];
    for (size_t v : list) {
        snprintf(number, sizeof(number), s.empty() ? "%u" : ",%u", static_cast<unsigned>(v));
        s.append(number);
    }
    return s;
}

// The kind of a failure line ("crash", "hang", "leak", "overread", ...),
// so that a smaller case counts as the same failure only when it fails the
// same way.
std::string KindOf(const std::string& line)
{
    // Searched for in this order anywhere in the line, with a space in front. "FAIL host seed 1
    // sequence 7 step 3 hang: start did not return within 30000 ms" gives "hang". A setup failure
    // matches none of them and becomes "other".
    static const char* const kinds[] = {"overread", "crash", "hang", "leak", "consistency"};
    for (const char* k : kinds)
        if (line.find(std::string(" ") + k) != std::string::npos)
            return k;
    return "other";
}

// Delta debugging: the fewest items of `items` whose case still fails the
// same way.
std::vector<size_t> Shrink(const std::vector<size_t>& items, const std::string& kind,
                           const std::string& prefix, unsigned* runs)
{
    // Holds a list known to fail. Each round cuts it into chunks and tries it with one chunk left
    // out, and whatever still fails becomes the new list. If only step 5 of 0 to 7 matters,
    // {4,5,6,7}, {4,5} and {5} fail in turn, {6,7} having passed on the way.
    std::vector<size_t> current = items;
    auto fails = [&](const std::vector<size_t>& subset) {
        // Each try is a complete child process. The limit of 300 is looked at between rounds, so a
        // round that has begun may go beyond it.
        ++*runs;
        ChildResult r = RunChild(prefix + " " + JoinList(subset), 180000);
        return r.failed && KindOf(r.failLine) == kind;
    };
    size_t chunks = 2;
    while (current.size() >= 2 && *runs < 300) {
        // Rounded up so that the chunks cover the whole list: 10 items in 4 chunks gives a size of
        // 3 and chunks of 3, 3, 3 and 1.
        const size_t size = (current.size() + chunks - 1) / chunks;
        bool reduced = false;
        for (size_t start = 0; start < current.size() && !reduced; start += size) {
            std::vector<size_t> complement;
            for (size_t i = 0; i < current.size(); ++i)
                if (i < start || i >= start + size)
                    complement.push_back(current[i]);
            if (!complement.empty() && fails(complement)) {
                // With one chunk gone, one chunk fewer keeps the size about the same, so the
                // pieces that passed are not tried again in coarser form. At least two are needed,
                // or the complement would be empty.
                current = complement;
                chunks = std::max<size_t>(chunks - 1, 2);
                reduced = true;
            }
        }
        // No chunk could be left out, so the cut gets finer. When there are already as many chunks
        // as items, each item was tried alone and found necessary, and the list is as short as
        // this method makes it.
        if (!reduced) {
            if (chunks >= current.size())
                break;
            chunks = std::min(current.size(), chunks * 2);
        }
    }
    // The loop stops at a single item. This last try tells whether that one is needed or the case
    // fails by its settings and surroundings alone.
    if (current.size() == 1 && fails({}))
        current.clear();
    return current;
}

// Sums over all children of a run. States and transitions are kept as the printed words, which is
// enough to count the distinct ones across children.
struct Totals {
    unsigned long cases = 0, calls = 0, queryCalls = 0, panelCalls = 0, refusedStarts = 0;
    std::set<std::string> states, transitions;
    unsigned long inits = 0, refused = 0, streamed = 0, mutations = 0, guarded = 0;
    unsigned long byKind[static_cast<int>(vmix::Mutation::Count)] = {};
    std::map<std::string, unsigned> failures;
};

void AddFigures(const ChildResult& r, Totals& t)
{
    for (const std::string& line : r.lines) {
        if (line.rfind("HOSTSTATS ", 0) == 0) {
            unsigned long v[5] = {};
            // The line holds two more numbers, the sizes of the child's own sets. They are passed
            // over, since adding them up would count shared states twice.
            sscanf(line.c_str() + 10, "%lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4]);
            t.cases += v[0];
            t.calls += v[1];
            t.queryCalls += v[2];
            t.panelCalls += v[3];
            t.refusedStarts += v[4];
            size_t at = 0;
            // Steps from one space to the next. For the last word find gives npos, and the huge
            // length that results is cut by substr to the end of the line. The plain numbers are
            // skipped because they begin with neither letter.
            while ((at = line.find(' ', at + 1)) != std::string::npos) {
                const std::string word = line.substr(at + 1, line.find(' ', at + 1) - at - 1);
                if (word.size() > 1 && word[0] == 's')
                    t.states.insert(word);
                else if (word.size() > 1 && word[0] == 't')
                    t.transitions.insert(word);
            }
        } else if (line.rfind("DEVICESTATS ", 0) == 0) {
            unsigned long v[6 + static_cast<int>(vmix::Mutation::Count)] = {};
            const char* p = line.c_str() + 12;
            // Reads until a number is missing, so a shorter line leaves the remaining figures at
            // 0. The first six are the totals and the rest the count of each mutation kind.
            for (unsigned long& x : v) {
                char* end = nullptr;
                x = strtoul(p, &end, 10);
                if (end == p)
                    break;
                p = end;
            }
            t.cases += v[0];
            t.inits += v[1];
            t.refused += v[2];
            t.streamed += v[3];
            t.mutations += v[4];
            t.guarded += v[5];
            for (int k = 0; k < static_cast<int>(vmix::Mutation::Count); ++k)
                t.byKind[k] += v[6 + k];
        }
    }
}

// The items a failed case can be shrunk by: the step numbers of a
// sequence, or the requests an attempt mutated (the child's line
// "MUTATED r1 r2 ...").
std::vector<size_t> CaseItems(bool host, uint32_t seed, uint32_t failed, const ChildResult& r)
{
    std::vector<size_t> items;
    if (host) {
        for (size_t i = 0; i < MakeSequence(seed, failed).size(); ++i)
            items.push_back(i);
        return items;
    }
    for (const std::string& line : r.lines) {
        if (line.rfind("MUTATED", 0) != 0)
            continue;
        const char* p = line.c_str() + 7;
        char* end = nullptr;
        for (unsigned long v = strtoul(p, &end, 10); end != p; v = strtoul(p, &end, 10)) {
            items.push_back(v);
            p = end;
        }
    }
    return items;
}

// A child's failure: the case it names (else the batch's first, `next`),
// shrunk to the fewest items that still fail the same way, and how to run
// that again. Returns the case.
uint32_t ReportFailure(bool host, uint32_t seed, uint32_t next, const ChildResult& r, Totals& totals)
{
    const char* what = host ? "host" : "device";
    Out("%s\n", r.failLine.c_str());
    // Which case failed: "... sequence N ..." or "... attempt N ...".
    uint32_t failed = next;
    const char* key = host ? " sequence " : " attempt ";
    const size_t at = r.failLine.find(key);
    if (at != std::string::npos)
        failed = strtoul(r.failLine.c_str() + at + strlen(key), nullptr, 10);
    const std::string kind = KindOf(r.failLine);
    totals.failures[kind]++;
    char prefix[96];
    snprintf(prefix, sizeof(prefix), "%s %lu %lu 1 0", what, static_cast<unsigned long>(seed),
             static_cast<unsigned long>(failed));
    const std::vector<size_t> items = CaseItems(host, seed, failed, r);
    unsigned runs = 0;
    const std::vector<size_t> shortest = Shrink(items, kind, prefix, &runs);
    Out("  reproduce: fuzz_driver child %s %s\n", prefix, JoinList(shortest).c_str());
    if (host) {
        const std::vector<Step> steps = MakeSequence(seed, failed);
        const SequenceSettings set = SettingsOf(seed, failed);
        Out("  settings: modeless %lu, auto-open %lu, preferred size %ld, show metrics %lu\n",
            static_cast<unsigned long>(set.modeless), static_cast<unsigned long>(set.autoOpen),
            static_cast<long>(set.preferred), static_cast<unsigned long>(set.metrics));
        Out("  shortest sequence (%u of %u steps, %u runs to find):\n",
            static_cast<unsigned>(shortest.size()), static_cast<unsigned>(steps.size()), runs);
        for (size_t i : shortest)
            Out("    %2u  %s\n", static_cast<unsigned>(i), DescribeStep(steps[i]).c_str());
    } else {
        Out("  fewest mutations (%u of %u, %u runs to find): requests %s\n",
            static_cast<unsigned>(shortest.size()), static_cast<unsigned>(items.size()), runs,
            JoinList(shortest).c_str());
    }
    return failed;
}

int Parent(bool host, uint32_t seed, DWORD seconds, uint32_t cases)
{
    const char* what = host ? "host" : "device";
    Out("fuzz %s: seed %lu, %s %lu\n", what, static_cast<unsigned long>(seed),
        seconds ? "seconds" : (host ? "sequences" : "attempts"),
        static_cast<unsigned long>(seconds ? seconds : cases));
    // Children write the options of their sequences and may end without
    // putting the user's back: the parent keeps them.
    CSavedSettings saved;
    Totals totals;
    unsigned failures = 0;
    uint32_t next = 0;
    const DWORD t0 = GetTickCount();
    // Children run a batch each, so that a long run's figures arrive as it goes.
    const uint32_t batch = host ? 100 : 400;
    for (;;) {
        const DWORD elapsed = (GetTickCount() - t0) / 1000;
        if (seconds ? elapsed >= seconds : next >= cases)
            break;
        const uint32_t n = seconds ? batch : std::min(batch, cases - next);
        const DWORD left = seconds ? seconds - elapsed : 0;
        char args[128];
        snprintf(args, sizeof(args), "%s %lu %lu %lu %lu", what, static_cast<unsigned long>(seed),
                 static_cast<unsigned long>(next), static_cast<unsigned long>(n),
                 static_cast<unsigned long>(left));
        ChildResult r = RunChild(args, 600000 + left * 1000);
        AddFigures(r, totals);
        if (!r.failed) {
            next += std::max(r.done, 1u);
            continue;
        }
        ++failures;
        next = ReportFailure(host, seed, next, r, totals) + 1;
        if (failures >= 20)
            break;
    }
    const double minutes = (GetTickCount() - t0) / 60000.0;
    if (host) {
        Out("host fuzzing: %lu sequences, %lu calls on the main thread, %lu from the query thread, "
            "%lu controlPanel calls from the panel thread in %.1f min\n",
            totals.cases, totals.calls, totals.queryCalls, totals.panelCalls, minutes);
        Out("  distinct host states %u, distinct (state, call, answer) transitions %u, "
            "starts refused by a loaded machine %lu\n",
            static_cast<unsigned>(totals.states.size()), static_cast<unsigned>(totals.transitions.size()),
            totals.refusedStarts);
    } else {
        Out("device fuzzing: %lu init attempts (%lu refused by the driver, %lu streamed after), "
            "%lu mutated replies in %.1f min\n",
            totals.cases, totals.refused, totals.streamed, totals.mutations, minutes);
        Out("  reply buffers placed before an inaccessible page: %lu\n", totals.guarded);
        Out("  mutations:");
        for (int k = 0; k < static_cast<int>(vmix::Mutation::Count); ++k)
            Out(" %s %lu%s", kMutationNames[k], totals.byKind[k],
                k + 1 < static_cast<int>(vmix::Mutation::Count) ? "," : "\n");
    }
    Out("  failures: %u", failures);
    for (const auto& f : totals.failures)
        Out(", %s %u", f.first.c_str(), f.second);
    Out("\n");
    return static_cast<int>(std::min(failures, 100u));
}

} // namespace

// One program in two roles: started by a user it is the parent, and with "child" as its first word
// it is a process that RunChild started or that someone repeats from a printed command.
int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "child") == 0)
        return Child(argc, argv);
    if (argc < 2 || (strcmp(argv[1], "host") != 0 && strcmp(argv[1], "device") != 0)) {
        fprintf(stderr, "usage: fuzz_driver host|device --seed S (--seconds T | --cases N)\n");
        return 100;
    }
    const bool host = strcmp(argv[1], "host") == 0;
    uint32_t seed = 1, cases = host ? 50 : 500;
    DWORD seconds = 0;
    // Options are taken in pairs of name and value. An unknown name is passed over together with
    // its value, and a name at the very end without a value is ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seed") == 0)
            seed = strtoul(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--seconds") == 0)
            seconds = strtoul(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--cases") == 0)
            cases = strtoul(argv[i + 1], nullptr, 10);
    }
    return Parent(host, seed, seconds, cases);
}
