// The pointer list, the trace log as it reaches the debugger output, the
// checked walks over multiple-item replies on records built here, and the
// out-of-memory paths of the kernel-streaming classes.
#define KELVANE_KS_MIXER_TESTS
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "ks/KsFilter.h"
#include "ks/KsIrpTarget.h"
#include "ks/KsMultipleItem.h"
#include "ks/KsPin.h"
#include "ks/PointerList.h"
#include "tests/test_ks_support.h"

using namespace kelvane_test;

// Allocations with std::nothrow fail while this is set: the driver's code
// allocates only that way, so this reaches its out-of-memory paths.
static std::atomic<bool> g_failNothrowNew{false};

// The ordinary operator new and delete stay in place; only the nothrow
// forms are replaced, and pass on to them.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow forms report failure by returning null. The new expression then skips the
    // constructor and yields null, so the calling code meets the same result as with memory really
    // used up.
    if (g_failNothrowNew.load()) {
        return nullptr;
    }
    try {
        // Taking the memory from the ordinary form lets the ordinary operator delete free it, so
        // no matching delete has to be replaced.
        return ::operator new(size);
    } catch (...) {
        // The function is noexcept: a std::bad_alloc leaving it would end the process through
        // std::terminate.
        return nullptr;
    }
}

// The array form needs its own replacement. The library's nothrow new[] passes on to the throwing
// new[], so array allocations would otherwise never look at the flag.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_failNothrowNew.load()) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Walks the list from its head and checks that prev mirrors next.
std::vector<int*> Walk(const CPointerList<int>& list)
{
    std::vector<int*> items;
    // Starting from null makes the first comparison demand that the head has no predecessor.
    const CPointerList<int>::Entry* pPrev = nullptr;
    for (auto* pEntry = list.GetFirst(); pEntry != nullptr; pEntry = pEntry->next) {
        EXPECT_EQ(pEntry->prev, pPrev);
        items.push_back(pEntry->item);
        pPrev = pEntry;
    }
    // pPrev is now the last entry visited, or still null if the list is empty, so one comparison
    // checks the tail in both cases.
    EXPECT_EQ(pPrev, list.GetLast());
    EXPECT_EQ(items.size(), list.GetCount());
    return items;
}

TEST(PointerList, AppendKeepsOrderAndLinks)
{
    int a = 1, b = 2, c = 3;
    CPointerList<int> list;
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_EQ(list.GetLast(), nullptr);
    EXPECT_EQ(list.GetCount(), 0u);

    // AppendItem returns the new entry, not the item; a null return means that the allocation
    // failed. The first entry must become head and tail at once.
    auto* pFirst = list.AppendItem(&a);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(list.GetFirst(), pFirst);
    EXPECT_EQ(list.GetLast(), pFirst);
    EXPECT_EQ(list.GetCount(), 1u);

    // The entry is non-null even though the item it holds is null, so success is judged by the
    // entry alone.
    ASSERT_NE(list.AppendItem(nullptr), nullptr); // null items are kept too
    ASSERT_NE(list.AppendItem(&b), nullptr);
    ASSERT_NE(list.AppendItem(&c), nullptr);
    EXPECT_EQ(Walk(list), (std::vector<int*>{&a, nullptr, &b, &c}));
}

TEST(PointerList, RemoveFirstUnlinksFromTheHead)
{
    int a = 1, b = 2;
    CPointerList<int> list;
    list.AppendItem(&a);
    list.AppendItem(&b);
    EXPECT_EQ(list.RemoveFirst(), &a);
    EXPECT_EQ(Walk(list), (std::vector<int*>{&b}));
    EXPECT_EQ(list.GetFirst()->prev, nullptr);

    // Removing the only entry has to clear the tail as well as the head; a tail left behind would
    // point at an entry that is no longer in the list, and the next append would link to it.
    EXPECT_EQ(list.RemoveFirst(), &b);
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_EQ(list.GetLast(), nullptr);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.RemoveFirst(), nullptr); // an empty list stays as it is

    list.AppendItem(&a); // and is usable again
    EXPECT_EQ(Walk(list), (std::vector<int*>{&a}));
}

TEST(PointerList, FailedAllocationLeavesTheListUnchanged)
{
    int a = 1, b = 2;
    CPointerList<int> list;
    // The flag is raised for a single call and lowered before the checks, so only the entry
    // allocated by AppendItem fails.
    g_failNothrowNew = true;
    EXPECT_EQ(list.AppendItem(&a), nullptr);
    g_failNothrowNew = false;
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_EQ(list.GetLast(), nullptr);
    EXPECT_EQ(list.GetCount(), 0u);

    // The second round fails on a list that already has an entry. Here a half-finished append
    // could damage the old tail's next pointer or the count, which Walk would notice.
    list.AppendItem(&a);
    g_failNothrowNew = true;
    EXPECT_EQ(list.AppendItem(&b), nullptr);
    g_failNothrowNew = false;
    EXPECT_EQ(Walk(list), (std::vector<int*>{&a}));
}

TEST(PointerList, DeleteAllDeletesTheItemsRemoveAllDoesNot)
{
    // The counter is static because a local class cannot use the automatic variables of its
    // enclosing function.
    static int s_deleted = 0;
    struct Item {
        ~Item() { s_deleted++; }
    };
    // This item lives on the stack and goes into the non-owning list only: RemoveAll must not
    // delete it, and DeleteAll must never see it.
    Item kept;
    CPointerList<Item> owning;
    CPointerList<Item> view;
    for (int i = 0; i < 3; i++) {
        Item* pItem = new Item;
        owning.AppendItem(pItem);
        // Both lists hold the same three pointers, each through entries of its own. Only one of
        // the lists may delete them, or every item would be destroyed twice.
        view.AppendItem(pItem);
    }
    view.AppendItem(&kept);
    view.RemoveAll();
    EXPECT_EQ(s_deleted, 0);
    EXPECT_EQ(view.GetCount(), 0u);
    // Exactly 3 deletions are expected: the shared items once each. The item on the stack is
    // destroyed only when the test returns, after this check.
    owning.DeleteAll();
    EXPECT_EQ(s_deleted, 3);
    EXPECT_EQ(owning.GetFirst(), nullptr);
}

// ---------------------------------------------------------------------------
// The trace log

TEST(TraceLog, ThresholdZeroWritesNothing)
{
    CDebugOutputCapture capture(0);
    ASSERT_TRUE(capture.Installed());
    for (int level = 1; level <= 6; level++) {
        // KsTrace returns the level it was given whether or not the message is written, so the
        // result says nothing about the threshold.
        EXPECT_EQ(KsTrace(level, "message at %d", level), level);
    }
    // A traced operation that fails, with its level-1 message.
    EXPECT_EQ(CKsIrpTarget::SyncIoctl(INVALID_HANDLE_VALUE, IOCTL_KS_PROPERTY, nullptr, 0, nullptr,
                                      0, nullptr),
              E_FAIL);
    // This covers the six direct messages and the one from the failed SyncIoctl: at threshold 0
    // even level 1 is above the limit.
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(TraceLog, LevelsUpToTheThresholdAreWritten)
{
    CDebugOutputCapture capture(3);
    for (int level = 1; level <= 6; level++) {
        EXPECT_EQ(KsTrace(level, "level %d", level), level);
    }
    // Lines() gives the raw text, in which the line break and the prefix come before the message.
    // Messages() gives the same output without them.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"\n[KS]:level 1", "\n[KS]:level 2",
                                                          "\n[KS]:level 3"}));
}

TEST(TraceLog, EntryAndExitLinesAtSix)
{
    HRESULT hr = E_FAIL;
    CKsFilter filter("\\\\?\\nowhere", &hr); // never opened: the pin reads nothing
    ASSERT_EQ(hr, S_OK);
    CKsPin pin(&filter, 7, &hr);
    // S_FALSE tells that the pin object exists although its properties could not be read. Its
    // number is still known, which is all that GetId below needs.
    EXPECT_EQ(hr, S_FALSE);

    // The capture starts after both constructors have run, so their own entry and exit lines do
    // not appear in the expected output.
    CDebugOutputCapture capture(6);
    EXPECT_EQ(pin.GetId(), 7u);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"\n[KS]:CKsPin::GetId() Enter",
                                                          "\n[KS]:CKsPin::GetId() Leave"}));

    capture.Clear();
    KSSTATE state = KSSTATE_RUN;
    // The pin was never instantiated, so GetState stops at the handle check. The lines of the
    // nested IsValidHandle call fall between its own, and 0x80004005 is E_FAIL.
    EXPECT_EQ(pin.GetState(&state), E_FAIL);
    EXPECT_EQ(capture.Messages(),
              (std::vector<std::string>{"CKsPin::GetState() Enter",
                                        "CKsIrpTarget::IsValidHandle() Enter",
                                        "CKsIrpTarget::IsValidHandle() Leave",
                                        "No valid pin handle",
                                        "CKsPin::GetState Leave, returning 0x80004005"}));
}

TEST(TraceLog, LongMessageIsCutTo259Characters)
{
    CDebugOutputCapture capture(1);
    const std::string longText(600, 'x');
    KsTrace(1, "%s", longText.c_str());
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].size(), 259u);
    // The limit counts the prefix: the line break and "[KS]:" take 6 characters, which leaves 259
    // - 6 = 253 for the message.
    EXPECT_EQ(capture.Lines()[0], "\n[KS]:" + std::string(253, 'x'));

    capture.Clear();
    // 253 characters is the longest message that fits whole, so this pins the limit from the other
    // side: nothing may be cut here.
    const std::string fits(253, 'y');
    KsTrace(1, "%s", fits.c_str());
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], "\n[KS]:" + fits);
}

// ---------------------------------------------------------------------------
// Checked walks over replies built here

// A reply buffer: header, then the bytes given, with Size and Count as told.
std::vector<BYTE> Reply(ULONG size, ULONG count, const std::vector<BYTE>& body)
{
    // The buffer's real length comes from the body alone. Size and Count are stored unchecked, so
    // a test can make the header claim more or less than is there.
    std::vector<BYTE> buffer(sizeof(KSMULTIPLE_ITEM) + body.size());
    auto* pItems = reinterpret_cast<KSMULTIPLE_ITEM*>(buffer.data());
    pItems->Size = size;
    pItems->Count = count;
    std::copy(body.begin(), body.end(), buffer.begin() + sizeof(KSMULTIPLE_ITEM));
    return buffer;
}

std::vector<BYTE> Range(ULONG formatSize, ULONG bytes, const GUID& specifier = GUID_NULL)
{
    // The vector starts zeroed, so Flags is 0 and the range announces no attribute list. `bytes`
    // must be at least 64, the size of a KSDATARANGE, since Specifier is written near its end;
    // formatSize is free to disagree with it.
    std::vector<BYTE> range(bytes);
    auto* pRange = reinterpret_cast<KSDATARANGE*>(range.data());
    pRange->FormatSize = formatSize;
    pRange->Specifier = specifier;
    return range;
}

// A range flagged KSDATARANGE_ATTRIBUTES, followed (at the next 8-byte
// boundary) by an attribute list whose header says `listSize` bytes and
// holds `listBytes` bytes.
std::vector<BYTE> RangeWithAttributes(ULONG formatSize, ULONG listSize, ULONG listBytes)
{
    // The list starts at formatSize rounded up to a multiple of 8. For 92 that is (92 + 7) / 8 * 8
    // = 96, so a list of 32 bytes makes 128 bytes in all.
    std::vector<BYTE> range = Range(formatSize, (formatSize + 7) / 8 * 8 + listBytes);
    reinterpret_cast<KSDATARANGE*>(range.data())->Flags = KSDATARANGE_ATTRIBUTES;
    // With fewer than 8 bytes the list header would be written past the end of the vector. Such a
    // range keeps its flag but gets no header, which is the case "flagged range without its list".
    if (listBytes >= sizeof(KSMULTIPLE_ITEM)) {
        auto* pList = reinterpret_cast<KSMULTIPLE_ITEM*>(range.data() + (formatSize + 7) / 8 * 8);
        pList->Size = listSize;
        // A listSize of 32 leaves 24 bytes after the header, room for one KSATTRIBUTE. Below 8 the
        // unsigned subtraction wraps and Count means nothing, so such a list has to be refused for
        // its Size.
        pList->Count = (listSize - sizeof(KSMULTIPLE_ITEM)) / sizeof(KSATTRIBUTE);
    }
    return range;
}

std::vector<BYTE> Concat(std::initializer_list<std::vector<BYTE>> parts)
{
    // The parts are joined without gaps. Padding between two ranges must therefore be part of the
    // first one's bytes, as in Range(92, 96).
    std::vector<BYTE> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(MultipleItem, HeaderMustFitItsBuffer)
{
    // The limits tried are the 8 bytes of the header itself and the length the caller states: Size
    // 7 is smaller than the header, Size 41 is one byte more than the 40 stated.
    struct Case {
        ULONG size;
        ULONG cbBuffer;
        BOOL valid;
    } cases[] = {
        {8, 8, TRUE},    {40, 40, TRUE}, {24, 40, TRUE}, // a reply may use less than the buffer
        {41, 40, FALSE}, {7, 40, FALSE}, {0, 40, FALSE}, {8, 7, FALSE},
    };
    for (const Case& c : cases) {
        // The buffer really holds 40 bytes in every case; cbBuffer is only what the function is
        // told. With 7 stated bytes not even the header counts as present.
        std::vector<BYTE> buffer = Reply(c.size, 0, std::vector<BYTE>(32));
        EXPECT_EQ(KsIsValidMultipleItemHeader(
                      reinterpret_cast<KSMULTIPLE_ITEM*>(buffer.data()), c.cbBuffer),
                  c.valid)
            << "Size " << c.size << " in " << c.cbBuffer << " bytes";
    }
    EXPECT_FALSE(KsIsValidMultipleItemHeader(nullptr, 8));
}

TEST(MultipleItem, CountMustFitSize)
{
    // An item here is a GUID of 16 bytes. Size 8 + 32 holds exactly two; one byte less, or a third
    // item, must fail. Size 4 fails even with Count 0, because it does not cover the header.
    struct Case {
        ULONG size;
        ULONG count;
        BOOL valid;
    } cases[] = {
        {8, 0, TRUE}, {8 + 32, 2, TRUE}, {8 + 31, 2, FALSE}, {8 + 32, 3, FALSE},
        {8, 0x10000000, FALSE}, // Count * 16 wraps around in 32 bits
        {4, 0, FALSE},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> buffer = Reply(c.size, c.count, std::vector<BYTE>(64));
        EXPECT_EQ(KsHasFixedSizeItems(reinterpret_cast<KSMULTIPLE_ITEM*>(buffer.data()),
                                      sizeof(GUID)),
                  c.valid)
            << "Count " << c.count << " in Size " << c.size;
    }
}

TEST(MultipleItem, DataRangeWalkStaysInsideTheReply)
{
    // This size is a multiple of 8, so two such ranges can stand side by side without padding.
    const ULONG kRange = sizeof(KSDATARANGE_AUDIO);
    // An S_FALSE end means that all Count ranges were given, E_FAIL that the walk met one it could
    // not accept. Ranges before a bad one are still given: Count 3 with a single range present
    // yields 1, then E_FAIL. A range whose attribute list is bad is itself withheld, hence 0 in
    // those cases.
    struct Case {
        const char* what;
        std::vector<BYTE> reply;
        int ranges; // ranges given before the walk ends
        HRESULT end;
    } cases[] = {
        {"two ranges", Reply(8 + 2 * kRange, 2, Concat({Range(kRange, kRange), Range(kRange, kRange)})),
         2, S_FALSE},
        {"no ranges", Reply(8, 0, {}), 0, S_FALSE},
        {"plain KSDATARANGE", Reply(8 + 64, 1, Range(64, 64)), 1, S_FALSE},
        {"FormatSize 0", Reply(8 + kRange, 2, Range(0, kRange)), 0, E_FAIL},
        {"FormatSize below a range", Reply(8 + kRange, 1, Range(63, kRange)), 0, E_FAIL},
        {"range past the reply", Reply(8 + kRange, 1, Range(kRange + 8, kRange)), 0, E_FAIL},
        {"Count beyond the ranges", Reply(8 + kRange, 3, Range(kRange, kRange)), 1, E_FAIL},
        {"reply shorter than a range", Reply(8 + 32, 1, std::vector<BYTE>(32)), 0, E_FAIL},
        // Ranges begin on 8-byte boundaries; the last one needs no padding.
        {"range padded to 8 bytes", Reply(8 + 96 + kRange, 2, Concat({Range(92, 96), Range(kRange, kRange)})),
         2, S_FALSE},
        {"last range unpadded", Reply(8 + 92, 1, Range(92, 92)), 1, S_FALSE},
        {"attribute list skipped",
         Reply(8 + 96 + 32 + kRange, 2, Concat({RangeWithAttributes(92, 32, 32), Range(kRange, kRange)})),
         2, S_FALSE},
        {"attribute list past the reply", Reply(8 + 96 + 32, 1, RangeWithAttributes(92, 33, 32)), 0,
         E_FAIL},
        {"attribute list shorter than its header", Reply(8 + 96 + 32, 1, RangeWithAttributes(92, 4, 32)),
         0, E_FAIL},
        {"flagged range without its list", Reply(8 + 96 + 4, 1, RangeWithAttributes(92, 0, 4)), 0, E_FAIL},
    };
    for (const Case& c : cases) {
        const auto* pItems = reinterpret_cast<const KSMULTIPLE_ITEM*>(c.reply.data());
        CKsDataRangeWalk walk(pItems);
        const KSDATARANGE* pRange = nullptr;
        int ranges = 0;
        HRESULT hr;
        // The limit is taken from the real buffer, not from the Size field, so the check does not
        // depend on the header under test.
        const BYTE* pEnd = c.reply.data() + c.reply.size();
        while ((hr = walk.Next(&pRange)) == S_OK) {
            // This is an ASSERT because a range reaching past the buffer makes any further walking
            // pointless. It adds FormatSize without padding, since the last range may end off an
            // 8-byte boundary: 92 bytes in the case "last range unpadded".
            ASSERT_LE(reinterpret_cast<const BYTE*>(pRange) + pRange->FormatSize, pEnd) << c.what;
            ranges++;
        }
        EXPECT_EQ(ranges, c.ranges) << c.what;
        EXPECT_EQ(hr, c.end) << c.what;
        // Next also clears the output pointer when it ends, so a caller cannot go on using the
        // previous range by mistake.
        EXPECT_EQ(pRange, nullptr) << c.what;
        EXPECT_EQ(walk.Next(&pRange), c.end) << c.what << ": the end is sticky";
        // The whole reply counts as valid only if the walk reaches S_FALSE. One good range
        // followed by a bad one is therefore invalid, though the walk did give the good one.
        EXPECT_EQ(KsAreDataRangesValid(pItems), c.end == S_FALSE) << c.what;
    }
    // A missing reply behaves like one with no ranges: the walk ends with S_FALSE and not with an
    // error.
    CKsDataRangeWalk none(nullptr);
    const KSDATARANGE* pRange = nullptr;
    EXPECT_EQ(none.Next(&pRange), S_FALSE);
}

// ---------------------------------------------------------------------------
// Handles and nodes, which need no device

TEST(IrpTarget, HandleValidityAndSafeClose)
{
    // Both values count as invalid because Windows functions differ in which one they return on
    // failure: CreateEvent gives null, CreateFile gives INVALID_HANDLE_VALUE.
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(nullptr));
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(INVALID_HANDLE_VALUE));

    HANDLE handle = INVALID_HANDLE_VALUE;
    // Closing a handle that is not open counts as success, so cleanup code may call this without
    // checking first.
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(handle));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    handle = nullptr;
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(handle));

    // A real handle is closed (through the seam, which passes handles it did
    // not give on to the system) and becomes INVALID_HANDLE_VALUE.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // SafeCloseHandle overwrites the variable it is given. The old value stays in `event`, so that
    // the wait below can show the handle is really closed.
    HANDLE copy = event;
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(copy));
    EXPECT_EQ(copy, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
}

TEST(IrpTarget, SyncIoctlRefusesInvalidHandlesBeforeAnything)
{
    for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        CDebugOutputCapture capture(1);
        // A recognisable starting value shows whether the call wrote to the count; zero could not
        // be told from a count of no bytes.
        ULONG cbReturned = 0xDEADF00D;
        BYTE out[8];
        EXPECT_EQ(CKsIrpTarget::SyncIoctl(handle, IOCTL_KS_PROPERTY, nullptr, 0, out, sizeof(out),
                                          &cbReturned),
                  E_FAIL);
        EXPECT_EQ(cbReturned, 0xDEADF00Du) << "the count is not touched";
        EXPECT_EQ(capture.Messages(),
                  (std::vector<std::string>{"CKsIrpTarget::SyncIoctl Invalid Handle"}));
    }
}

TEST(Node, ValuesAndCopies)
{
    const GUID kType = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    HRESULT hr = E_FAIL;
    CKsNode node(5, kType, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(node.GetId(), 5u);
    EXPECT_TRUE(IsEqualGUID(node.GetType(), kType));
    EXPECT_EQ(node.GetCpuResources(), 0x454E4F4Eu);
    // The number is the text "NONE" read as a little-endian integer: the bytes 4E 4F 4E 45 in
    // memory make 0x454E4F4E.
    EXPECT_EQ(memcmp("NONE", &kNodeCpuResourcesNone, 4), 0);

    hr = E_FAIL;
    CKsNode copy(&node, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(copy.GetId(), 5u);
    EXPECT_TRUE(IsEqualGUID(copy.GetType(), kType));

    // A null source is accepted and gives a node with number 0, GUID_NULL as type and the "NONE"
    // marker. The cast gives the null pointer the type of a source node.
    CKsNode blank(static_cast<const CKsNode*>(nullptr), &hr);
    EXPECT_EQ(blank.GetId(), 0u);
    EXPECT_TRUE(IsEqualGUID(blank.GetType(), GUID_NULL));
    EXPECT_EQ(blank.GetCpuResources(), 0x454E4F4Eu);
}

TEST(Filter, NullPathIsRefusedAtConstruction)
{
    CDebugOutputCapture capture(1);
    // hr starts as the opposite of the expected result, so the check fails if the constructor does
    // not write it. Tests that expect success start from E_FAIL for the same reason.
    HRESULT hr = S_OK;
    CKsFilter filter(nullptr, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_TRUE(capture.Contains("pszName cannot be NULL"));
    EXPECT_EQ(filter.GetType(), static_cast<ULONG>(eUnknown));
    // A constructor can report failure only through hr; the object exists all the same, so its
    // members must hold defined values.
    EXPECT_EQ(filter.m_szDevicePath[0], '\0');
}

TEST(Filter, LongPathIsCutTo259Characters)
{
    const std::string path(400, 'p');
    HRESULT hr = E_FAIL;
    CKsFilter filter(path.c_str(), &hr);
    EXPECT_EQ(hr, S_OK);
    // Cutting the path is not reported as an error: hr is S_OK, and a caller has to compare
    // lengths to notice it.
    EXPECT_EQ(std::string(filter.m_szDevicePath), path.substr(0, 259));
    EXPECT_EQ(filter.m_szFriendlyName[0], '\0');
}

// ---------------------------------------------------------------------------
// Out of memory: every nothrow allocation of the driver's code fails while
// the guard lives.

struct FailAllocations {
    // The flag affects only nothrow allocations, so the strings and vectors used by the checks
    // inside a guarded block still get memory.
    FailAllocations() { g_failNothrowNew = true; }
    // The destructor lowers the flag even when an ASSERT leaves the test early; otherwise later
    // tests would fail too. Guards must not be nested, as the inner one would end the outer one's
    // effect.
    ~FailAllocations() { g_failNothrowNew = false; }
};

using OutOfMemoryTest = KsMixerTest;

TEST_F(OutOfMemoryTest, PropertyRequestsAreNotSent)
{
    auto filter = OpenFilter(vmix::kMixerCapture);
    // Opening the filter may already have sent requests, so the count is compared with this value
    // and not with zero.
    const ULONG requestsBefore = VirtualMixer().GetCounters().propertyRequests;
    ULONG value = 0;
    PKSMULTIPLE_ITEM pItems = nullptr;
    {
        FailAllocations fail;
        EXPECT_EQ(filter->GetPropertySimple(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &value,
                                            sizeof(value)),
                  E_OUTOFMEMORY);
        EXPECT_EQ(filter->SetNodePropertySimple(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                &value, sizeof(value)),
                  E_OUTOFMEMORY);
        // This check has to stand before the GetPropertyMulti calls, because their size query does
        // reach the device and raises the count.
        EXPECT_EQ(VirtualMixer().GetCounters().propertyRequests, requestsBefore);
        // The size query is made; the reply buffer is not there.
        EXPECT_EQ(filter->GetPropertyMulti(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                           &pItems),
                  E_OUTOFMEMORY);
        EXPECT_EQ(filter->GetPinPropertyMulti(0, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES,
                                              &pItems),
                  E_OUTOFMEMORY);
    }
    // After a failure the caller has no reply buffer to free.
    EXPECT_EQ(pItems, nullptr);
}

TEST_F(OutOfMemoryTest, FilterListsStayConsistent)
{
    auto filter = OpenFilter(vmix::kMixerCapture);
    {
        FailAllocations fail;
        CDebugOutputCapture capture(1);
        EXPECT_EQ(filter->EnumeratePins(), E_FAIL);
        // One message for each of the filter's two pins: a pin that cannot be created does not
        // stop the loop. Having no pins at the end is what makes the result E_FAIL, whereas
        // EnumerateNodes passes E_OUTOFMEMORY on.
        EXPECT_EQ(capture.Messages(),
                  (std::vector<std::string>{"Failed to create pin", "Failed to create pin",
                                            "Filter is not viable. It has no pins."}));
        EXPECT_EQ(filter->EnumerateNodes(), E_OUTOFMEMORY);
    }
    EXPECT_TRUE(filter->m_listPins.IsEmpty());
    EXPECT_TRUE(filter->m_listTopologyNodes.IsEmpty());

    // Pins that exist, with no room left to sort them.
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    // RemoveAll drops the entries but not the pins, which m_listPins still holds. Starting empty
    // lets the check below show that the failed sorting added nothing.
    filter->m_listOutSinkPins.RemoveAll();
    {
        FailAllocations fail;
        EXPECT_EQ(filter->ClassifyPins(), E_OUTOFMEMORY);
    }
    EXPECT_TRUE(filter->m_listOutSinkPins.IsEmpty());
    // Failed sorting must not cost the filter its pins: both are still in the main list.
    EXPECT_EQ(filter->m_listPins.GetCount(), 2u);
}

TEST_F(OutOfMemoryTest, ConnectBlockCopyFails)
{
    auto filter = OpenFilter(vmix::kMixerCapture);
    HRESULT hr = E_FAIL;
    CKsPin pin(filter.get(), vmix::kCaptureSinkPin, &hr);
    ASSERT_EQ(hr, S_OK);
    PinConnectBlock block = MixerConnectBlock(0, 14);
    ASSERT_EQ(pin.SetPinConnect(&block.connect, sizeof(block)), S_OK);
    {
        FailAllocations fail;
        // The pin already has a block from the call above, so this also shows what a failed
        // replacement does to the old one.
        EXPECT_EQ(pin.SetPinConnect(&block.connect, sizeof(block)), E_OUTOFMEMORY);
    }
    // The earlier block is gone as well: after a failed SetPinConnect the pin has none, and the
    // size agrees with the null pointer. To use the pin again, a caller must set a block again.
    EXPECT_EQ(pin.m_pksPinCreate, nullptr);
    EXPECT_EQ(pin.m_cbPinCreate, 0u);
    EXPECT_EQ(pin.Instantiate(FALSE), S_OK); // nothing to create from
}

// The streaming path allocates nothing: stream requests go out and complete
// while every allocation of the driver's code would fail.
TEST_F(OutOfMemoryTest, StreamRequestsNeedNoAllocation)
{
    // Stream requests go to a render pin of standard streaming.
    VirtualMixer().Configure("render=standard");
    auto filter = OpenFilter(vmix::kMixerRender);
    HRESULT hr = E_FAIL;
    CKsPin pin(filter.get(), vmix::kRenderSinkPin, &hr);
    ASSERT_EQ(hr, S_OK);
    PinConnectBlock block = MixerConnectBlock(vmix::kRenderSinkPin, 2);
    ASSERT_EQ(pin.SetPinConnect(&block.connect, sizeof(block)), S_OK);
    // The order matters: the connect block is needed to create the pin, the pin's handle to set
    // its state, and the pin must run for the data to be consumed. All of this is done before
    // allocations start to fail.
    ASSERT_EQ(pin.Instantiate(FALSE), S_OK);
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), S_OK);

    // 256 frames of 2 channels make 512 samples, or 512 * 4 = 2048 bytes for both lengths in the
    // header.
    std::vector<int32_t> samples(256 * 2);
    KSSTREAM_HEADER header = {};
    header.Size = sizeof(header);
    header.FrameExtent = header.DataUsed = static_cast<ULONG>(samples.size() * sizeof(int32_t));
    header.Data = samples.data();
    OVERLAPPED overlapped = {};
    // The event is reset by hand only, so it stays signalled once the request has completed, even
    // if that happens before the wait begins.
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        FailAllocations fail;
        EXPECT_EQ(pin.WriteData(&header, &overlapped), S_OK);
        // Waiting inside the guard extends the check from sending to completion. It also keeps
        // header, samples and overlapped in place while the request is using them.
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 10000), WAIT_OBJECT_0);
    }
    CloseHandle(overlapped.hEvent);
}

} // namespace
