// Synchronous requests, property operations, filters and topology nodes,
// run against the virtual mixer through the real seam.
#define KELVANE_KS_MIXER_TESTS
#include "tests/test_ks_support.h"

#include "ks/KsMultipleItem.h"

#include <atomic>
#include <thread>

using namespace kelvane_test;

namespace {

constexpr ULONG kMarker = 0xDEADF00D;

// The struct starts zeroed, so the fields not set here stay 0. The set and the GET flag are fixed,
// which leaves this of use only for reading pin properties. It comes back by value, and callers
// keep it in a local because SyncIoctl takes its address.
KSP_PIN PinRequest(ULONG nProperty, ULONG nPinId)
{
    KSP_PIN request = {};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = nProperty;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = nPinId;
    return request;
}

// The error argument has two uses. With Fail it is the error code that the request ends with,
// while the tests that use ShortReply pass the number of reply bytes in it. Without a pinId the
// rule applies to any pin. Members not named here, such as delayMs, keep their defaults until the
// test sets them on the returned rule.
vmix::PropertyRule Rule(const GUID& set, ULONG id, vmix::PropertyAction action,
                        DWORD error = ERROR_GEN_FAILURE, ULONG pinId = vmix::kAnyPin)
{
    vmix::PropertyRule rule;
    rule.set = set;
    rule.id = id;
    rule.action = action;
    rule.error = error;
    rule.pinId = pinId;
    return rule;
}

using IrpTargetTest = KsMixerTest;

// Sends one and the same request three times, with no buffer, a buffer of 2 bytes and one of 4, to
// show that only the output buffer decides between a size, a failure and the value. The count is
// preset to kMarker before each call, so an expected 0 or 4 must have been written by that call.
TEST_F(IrpTargetTest, SizeQueriesAndTheirErrors)
{
    auto filter = OpenFilter(vmix::kMixerCapture);
    KSP_PIN request = PinRequest(KSPROPERTY_PIN_CTYPES, 0);

    // No output buffer: the driver's ERROR_MORE_DATA is a size query.
    ULONG cbReturned = kMarker;
    EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter->GetHandle(), IOCTL_KS_PROPERTY, &request,
                                      sizeof(request), nullptr, 0, &cbReturned),
              S_OK);
    EXPECT_EQ(cbReturned, sizeof(ULONG));

    // The same answer to a buffer that is too small is a failure.
    BYTE small[2];
    cbReturned = kMarker;
    // The value needs 4 bytes and the buffer has 2. The count comes back as 0 and not as the size
    // needed, so a caller can learn the size only by asking without a buffer, as above.
    EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter->GetHandle(), IOCTL_KS_PROPERTY, &request,
                                      sizeof(request), small, sizeof(small), &cbReturned),
              E_FAIL);
    EXPECT_EQ(cbReturned, 0u);

    ULONG cPins = kMarker;
    cbReturned = kMarker;
    EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter->GetHandle(), IOCTL_KS_PROPERTY, &request,
                                      sizeof(request), &cPins, sizeof(cPins), &cbReturned),
              S_OK);
    EXPECT_EQ(cPins, 2u);
    EXPECT_EQ(cbReturned, sizeof(ULONG));

    // A request the driver refuses: E_FAIL, a count of 0 and no message.
    CDebugOutputCapture capture(1);
    // This request has no output buffer either, yet it fails. Only the answer ERROR_MORE_DATA
    // turns a call without a buffer into a successful size query.
    KSRESET reset = KSRESET_BEGIN;
    cbReturned = kMarker;
    EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter->GetHandle(), IOCTL_KS_RESET_STATE, &reset,
                                      sizeof(reset), nullptr, 0, &cbReturned),
              E_FAIL);
    EXPECT_EQ(cbReturned, 0u);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(IrpTargetTest, PendingRequestCompletesThroughTheEvent)
{
    auto filter = OpenFilter(vmix::kMixerCapture);
    // Completed 50 ms later by another thread.
    vmix::PropertyRule rule = Rule(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, vmix::PropertyAction::Pend);
    rule.delayMs = 50;
    VirtualMixer().AddPropertyRule(rule);
    KSP_PIN request = PinRequest(KSPROPERTY_PIN_CTYPES, 0);
    ULONG cPins = 0;
    ULONG cbReturned = kMarker;
    EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter->GetHandle(), IOCTL_KS_PROPERTY, &request,
                                      sizeof(request), &cPins, sizeof(cPins), &cbReturned),
              S_OK);
    EXPECT_EQ(cPins, 2u);
    EXPECT_EQ(cbReturned, sizeof(cPins));
}

// A request that pends ends with its own final status: a failure, also
// one that comes from an unplug while it pends, is no success and no data.
TEST_F(IrpTargetTest, PendingRequestReportsItsFinalStatus)
{
    struct Case {
        const char* name;
        DWORD pendError;
        bool unplug;
        HRESULT result;
    };
    const Case cases[] = {
        { "completes", 0, false, S_OK },
        { "fails", ERROR_GEN_FAILURE, false, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE) },
        { "not found", ERROR_NOT_FOUND, false, HRESULT_FROM_WIN32(ERROR_NOT_FOUND) },
        { "unplugged while pending", 0, true, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualMixer().Reset();
        auto filter = OpenFilter(vmix::kMixerCapture);
        vmix::PropertyRule rule = Rule(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, vmix::PropertyAction::Pend);
        rule.delayMs = 100;
        rule.pendError = c.pendError;
        VirtualMixer().AddPropertyRule(rule);
        std::thread unplugger;
        if (c.unplug)
            unplugger = std::thread([] {
                Sleep(20);
                VirtualMixer().Unplug();
            });
        KSP_PIN request = PinRequest(KSPROPERTY_PIN_CTYPES, 0);
        ULONG cPins = kMarker;
        ULONG cbReturned = kMarker;
        EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter->GetHandle(), IOCTL_KS_PROPERTY, &request,
                                          sizeof(request), &cPins, sizeof(cPins), &cbReturned),
                  c.result);
        EXPECT_EQ(cbReturned, SUCCEEDED(c.result) ? sizeof(cPins) : 0u);
        EXPECT_EQ(cPins, SUCCEEDED(c.result) ? 2u : kMarker);
        if (unplugger.joinable()) unplugger.join();
        filter.reset();
        VirtualMixer().Replug();
    }
}

// Each request has its own event: threads may share one handle.
TEST_F(IrpTargetTest, ConcurrentRequestsOnOneHandle)
{
    auto filter = OpenFilter(vmix::kMixerCapture);
    vmix::PropertyRule rule = Rule(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, vmix::PropertyAction::Pend);
    // The short delay keeps every request pending for a while, so that those of the four threads
    // overlap. If they shared an event, one thread's completion could wake another before its own
    // data had arrived, and cPins would still be 0.
    rule.delayMs = 2;
    VirtualMixer().AddPropertyRule(rule);
    constexpr int kThreads = 4;
    constexpr int kRequests = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The threads only count successes in the atomic and leave the check to the main thread.
        // Capturing by reference works because all of them are joined before the locals go out of
        // scope.
        threads.emplace_back([&] {
            for (int i = 0; i < kRequests; i++) {
                KSP_PIN request = PinRequest(KSPROPERTY_PIN_CTYPES, 0);
                ULONG cPins = 0;
                // The count pointer may be null when the caller has no use for the number of
                // bytes.
                if (CKsIrpTarget::SyncIoctl(filter->GetHandle(), IOCTL_KS_PROPERTY, &request,
                                            sizeof(request), &cPins, sizeof(cPins),
                                            nullptr) == S_OK &&
                    cPins == 2) {
                    good++;
                }
            }
        });
    }
    // The joins come before the total is read, so no request is still under way then: 4 threads
    // with 25 requests each must give 100.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), kThreads * kRequests);
}

// PropertySetSupport asks about a whole set, PropertyBasicSupport about one property in it. The
// Topology set is supported, yet id 99 in it is refused, so support for a set says nothing about a
// single id.
TEST_F(IrpTargetTest, SupportQueries)
{
    auto filter = OpenFilter(vmix::kMixerCapture);
    EXPECT_EQ(filter->PropertySetSupport(KSPROPSETID_Pin), S_OK);
    EXPECT_EQ(filter->PropertySetSupport(KSPROPSETID_Topology), S_OK);
    EXPECT_EQ(filter->PropertySetSupport(KSPROPSETID_Audio), E_FAIL);

    DWORD dwSupport = kMarker;
    EXPECT_EQ(filter->PropertyBasicSupport(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                           &dwSupport),
              S_OK);
    // An exact comparison: the node list can be read and not set, so no other access bit may be
    // present.
    EXPECT_EQ(dwSupport, static_cast<DWORD>(KSPROPERTY_TYPE_GET));
    EXPECT_EQ(filter->PropertyBasicSupport(KSPROPSETID_Topology, 99, &dwSupport), E_FAIL);
}

TEST_F(IrpTargetTest, GetPropertyMultiHandsOutTheReply)
{
    auto filter = OpenFilter(vmix::kMixerCapture);
    PKSMULTIPLE_ITEM pItems = nullptr;
    ASSERT_EQ(filter->GetPropertyMulti(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, &pItems),
              S_OK);
    // The caller owns the reply. It goes into the smart pointer before the next ASSERT, which
    // would otherwise leave the test without releasing it.
    KsMultipleItemPtr items(pItems);
    ASSERT_NE(pItems, nullptr);
    EXPECT_EQ(pItems->Count, 2u);
    // Size counts the header as well as the items: 8 + 2 * 16 = 40 bytes.
    EXPECT_EQ(pItems->Size, sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(GUID));
    // The items follow the header directly, so adding 1 to the header pointer steps over its 8
    // bytes to the first GUID.
    const GUID* pTypes = reinterpret_cast<const GUID*>(pItems + 1);
    EXPECT_TRUE(IsEqualGUID(pTypes[0], KSNODETYPE_ADC));
    EXPECT_TRUE(IsEqualGUID(pTypes[1], KSNODETYPE_VOLUME));

    // The second form sends the caller's own request for the data.
    KSP_PIN request = PinRequest(KSPROPERTY_PIN_DATARANGES, 0);
    PKSMULTIPLE_ITEM pRanges = nullptr;
    ASSERT_EQ(filter->GetPropertyMulti(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &request,
                                       sizeof(request), &pRanges),
              S_OK);
    KsMultipleItemPtr ranges(pRanges);
    ASSERT_NE(pRanges, nullptr);
    EXPECT_EQ(pRanges->Count, 1u);
    EXPECT_EQ(reinterpret_cast<KSDATARANGE_AUDIO*>(pRanges + 1)->MaximumChannels, 14u);
}

TEST_F(IrpTargetTest, GetPropertyMultiRepliesTooShortForAHeader)
{
    struct Case {
        DWORD replyBytes;
        HRESULT expected;
    } cases[] = {
        {0, S_OK},   // nothing to list: S_OK, no buffer
        {4, E_FAIL}, // shorter than the 8-byte header
        {7, E_FAIL},
    };
    for (const Case& c : cases) {
        // The virtual mixer outlives one round of the loop, so the rule of the previous case has
        // to go before the next one is added.
        VirtualMixer().ClearPropertyRules();
        VirtualMixer().AddPropertyRule(Rule(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                            vmix::PropertyAction::ShortReply, c.replyBytes));
        auto filter = OpenFilter(vmix::kMixerCapture);
        PKSMULTIPLE_ITEM pItems = nullptr;
        EXPECT_EQ(filter->GetPropertyMulti(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                           &pItems),
                  c.expected)
            << c.replyBytes << " bytes";
        // The pointer is null after the success with 0 bytes as well as after the failures. S_OK
        // alone therefore does not promise a buffer, and callers have to test the pointer too.
        EXPECT_EQ(pItems, nullptr) << c.replyBytes << " bytes";
    }
}

// ---------------------------------------------------------------------------
// Filters

using FilterTest = KsMixerTest;

// Collects the ids in list order, so the comparisons in the tests check the order of the pins as
// well as which ones are there.
std::vector<ULONG> Ids(const CPointerList<CKsPin>& list)
{
    std::vector<ULONG> ids;
    for (auto* pEntry = list.GetFirst(); pEntry != nullptr; pEntry = pEntry->next) {
        ids.push_back(pEntry->item->GetId());
    }
    return ids;
}

// Builds a pin factory with a single two-channel range. The sorting tests vary only the
// communication and the data flow.
vmix::PinFactory Pin(KSPIN_COMMUNICATION communication, KSPIN_DATAFLOW dataFlow)
{
    vmix::PinFactory pin;
    pin.communication = communication;
    pin.dataFlow = dataFlow;
    pin.dataRanges = {vmix::MixerRange(2)};
    return pin;
}

TEST_F(FilterTest, OpenFailureNamesThePath)
{
    HRESULT hr = E_FAIL;
    // The constructor only takes the path and reports S_OK even for a device that does not exist.
    // The device is opened in Instantiate, so that is where the failure and its message appear.
    CKsFilter filter("\\\\?\\usb#vid_0000&pid_0000#none", &hr);
    ASSERT_EQ(hr, S_OK);
    CDebugOutputCapture capture(1);
    EXPECT_EQ(filter.Instantiate(), E_FAIL);
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(filter.GetHandle()));
    ASSERT_EQ(capture.Lines().size(), 1u);
    // rfind with position 0 can match only at the start of the message, which makes this a prefix
    // test. The digits of the error code after 0x are left open.
    EXPECT_EQ(capture.Messages()[0].rfind("CKsFilter::Instantiate: CreateFile failed for device "
                                          "\\\\?\\usb#vid_0000&pid_0000#none.  ErrorCode = 0x",
                                          0),
              0u)
        << capture.Messages()[0];
}

TEST_F(FilterTest, MixerCaptureFilterPins)
{
    auto filter = OpenFilter(vmix::kMixerCapture, true);
    // Both pins are in the owning list, but only one of them shows up in a view. A pin that fits
    // none of the five views is still kept.
    EXPECT_EQ(Ids(filter->m_listPins), (std::vector<ULONG>{0, 1}));
    EXPECT_EQ(Ids(filter->m_listOutSinkPins), (std::vector<ULONG>{vmix::kCaptureSinkPin}));
    EXPECT_TRUE(filter->m_listInSinkPins.IsEmpty());
    EXPECT_TRUE(filter->m_listInSourcePins.IsEmpty());
    EXPECT_TRUE(filter->m_listOutSourcePins.IsEmpty());
    EXPECT_TRUE(filter->m_listNoCommunicationPins.IsEmpty());
    EXPECT_EQ(filter->GetType(), static_cast<ULONG>(eUnknown));
}

TEST_F(FilterTest, PinsAreSortedByCommunicationAndDataFlow)
{
    // The position of a factory in this list is its pin id, which the numbers at the right and the
    // expected lists below refer to.
    UseFilter({
        Pin(KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_IN),     // 0
        Pin(KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_OUT),    // 1
        Pin(KSPIN_COMMUNICATION_SOURCE, KSPIN_DATAFLOW_IN),   // 2
        Pin(KSPIN_COMMUNICATION_SOURCE, KSPIN_DATAFLOW_OUT),  // 3
        Pin(KSPIN_COMMUNICATION_BOTH, KSPIN_DATAFLOW_IN),     // 4
        Pin(KSPIN_COMMUNICATION_BOTH, KSPIN_DATAFLOW_OUT),    // 5
        Pin(KSPIN_COMMUNICATION_NONE, KSPIN_DATAFLOW_IN),     // 6
        Pin(KSPIN_COMMUNICATION_BRIDGE, KSPIN_DATAFLOW_OUT),  // 7: in no view
        Pin(KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_IN),     // 8: data flow not delivered
    });
    // The rule is limited to pin 8, so the other pins still deliver their data flow.
    VirtualMixer().AddPropertyRule(Rule(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW,
                                        vmix::PropertyAction::Fail, ERROR_GEN_FAILURE, 8));
    // The capture has to exist before OpenFilter, which enumerates the pins when its second
    // argument is true. The message looked for below is written during that enumeration.
    CDebugOutputCapture capture(5);
    auto filter = OpenFilter(0, true);

    EXPECT_EQ(Ids(filter->m_listPins), (std::vector<ULONG>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // A pin with communication BOTH counts as a sink and as a source. Pin 4 is therefore here and
    // among the in source pins, and pin 5 is in both out views.
    EXPECT_EQ(Ids(filter->m_listInSinkPins), (std::vector<ULONG>{0, 4}));
    // A pin without a data flow (0) is sorted as an out pin.
    EXPECT_EQ(Ids(filter->m_listOutSinkPins), (std::vector<ULONG>{1, 5, 8}));
    EXPECT_EQ(Ids(filter->m_listInSourcePins), (std::vector<ULONG>{2, 4}));
    EXPECT_EQ(Ids(filter->m_listOutSourcePins), (std::vector<ULONG>{3, 5}));
    EXPECT_EQ(Ids(filter->m_listNoCommunicationPins), (std::vector<ULONG>{6}));
    EXPECT_TRUE(capture.Contains("Pin communication type not recognized"));

    // Pins in two views are deleted once, through the owning list.
    EXPECT_EQ(filter->DestroyLists(), S_OK);
    // The views hold the same pointers as the owning list. They must be emptied along with it, or
    // their entries would point to deleted pins.
    for (const CPointerList<CKsPin>* pList :
         {&filter->m_listPins, &filter->m_listInSinkPins, &filter->m_listOutSinkPins,
          &filter->m_listInSourcePins, &filter->m_listOutSourcePins,
          &filter->m_listNoCommunicationPins}) {
        EXPECT_TRUE(pList->IsEmpty());
    }
}

TEST_F(FilterTest, FilterWithoutViablePinsFails)
{
    struct Case {
        const char* what;
        std::vector<vmix::PinFactory> pins;
        bool failCount;
        // The pins that m_listPins still holds after the failure. Bridge pins are created and
        // kept, so that case expects 2 although EnumeratePins returns E_FAIL.
        size_t pinsKept;
    } cases[] = {
        {"no pin factories", {}, false, 0},
        {"pin count not delivered", {Pin(KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_IN)}, true, 0},
        {"only bridge pins",
         {Pin(KSPIN_COMMUNICATION_BRIDGE, KSPIN_DATAFLOW_IN),
          Pin(KSPIN_COMMUNICATION_BRIDGE, KSPIN_DATAFLOW_OUT)},
         false, 2},
    };
    for (const Case& c : cases) {
        // Drops the filter and the rules of the previous case. It has to come before UseFilter and
        // AddPropertyRule, which set up the new one.
        VirtualMixer().Reset();
        UseFilter(c.pins);
        if (c.failCount) {
            VirtualMixer().AddPropertyRule(
                Rule(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, vmix::PropertyAction::Fail));
        }
        // Opened without enumerating, so that the call to EnumeratePins below is the first one and
        // its message falls into the capture.
        auto filter = OpenFilter(0);
        CDebugOutputCapture capture(1);
        EXPECT_EQ(filter->EnumeratePins(), E_FAIL) << c.what;
        EXPECT_EQ(filter->m_listPins.GetCount(), c.pinsKept) << c.what;
        EXPECT_TRUE(capture.Contains("Filter is not viable. It has no pins.")) << c.what;
    }
}

TEST_F(FilterTest, DeletingTheFilterClosesItsPinsAndHandle)
{
    // With communication BOTH the one pin is in two views besides the owning list, so a filter
    // that deleted pins through its views would delete it more than once.
    UseFilter({Pin(KSPIN_COMMUNICATION_BOTH, KSPIN_DATAFLOW_IN)});
    auto filter = OpenFilter(0, true);
    ASSERT_EQ(filter->m_listInSinkPins.GetCount(), 1u);
    ASSERT_EQ(filter->m_listInSourcePins.GetCount(), 1u);
    CKsPin* pPin = filter->m_listPins.GetFirst()->item;
    PinConnectBlock block = MixerConnectBlock(0, 2);
    // The size passed is that of the whole block, connect structure and format together, because
    // the format lies behind the structure that the pointer names.
    ASSERT_EQ(pPin->SetPinConnect(&block.connect, sizeof(block)), S_OK);
    ASSERT_EQ(pPin->Instantiate(FALSE), S_OK);
    ASSERT_EQ(pPin->SetState(KSSTATE_RUN), S_OK);
    EXPECT_EQ(VirtualMixer().GetCounters().openPins, 1u);

    // The pin is still running here and nobody has closed it, so everything checked below is the
    // work of the filter's destruction. pPin must not be used after this line.
    filter.reset();
    const vmix::Counters counters = VirtualMixer().GetCounters();
    EXPECT_EQ(counters.openPins, 0u);
    EXPECT_EQ(counters.openFilters, 0u);
    const std::vector<vmix::StateChange> changes = VirtualMixer().StateChanges();
    ASSERT_FALSE(changes.empty());
    // The last state the mixer saw is STOP, so the running pin was stopped on the way out and not
    // merely closed.
    EXPECT_EQ(changes.back().state, KSSTATE_STOP);
}

// ---------------------------------------------------------------------------
// Topology nodes

std::vector<std::pair<ULONG, GUID>> Nodes(CKsFilter& filter)
{
    // Pairs each node's id with its type in list order, so that a test can check the numbering and
    // the order together.
    std::vector<std::pair<ULONG, GUID>> nodes;
    for (auto* pEntry = filter.m_listTopologyNodes.GetFirst(); pEntry != nullptr;
         pEntry = pEntry->next) {
        nodes.emplace_back(pEntry->item->GetId(), pEntry->item->GetType());
    }
    return nodes;
}

TEST_F(FilterTest, NodesTakeTheirIdsInListOrder)
{
    UseFilter({Pin(KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_IN)},
              {{KSNODETYPE_VOLUME}, {KSNODETYPE_MUTE}, {KSNODETYPE_DAC}});
    auto filter = OpenFilter(0);
    ASSERT_EQ(filter->EnumerateNodes(), S_OK);
    // A second enumeration replaces the list.
    ASSERT_EQ(filter->EnumerateNodes(), S_OK);
    // The count must be 3 and not 6 after two enumerations, and the ids must begin at 0 again.
    auto nodes = Nodes(*filter);
    ASSERT_EQ(nodes.size(), 3u);
    const GUID kTypes[] = {KSNODETYPE_VOLUME, KSNODETYPE_MUTE, KSNODETYPE_DAC};
    for (ULONG i = 0; i < 3; i++) {
        EXPECT_EQ(nodes[i].first, i);
        EXPECT_TRUE(IsEqualGUID(nodes[i].second, kTypes[i])) << i;
    }
}

TEST_F(FilterTest, NodeListFailures)
{
    struct Case {
        const char* what;
        vmix::PropertyAction action;
        // An error code for Fail, but the length of the reply in bytes for ShortReply.
        // CountOverSize is given 0 here.
        DWORD error;
        HRESULT expected;
        bool notFoundMessage;
    } cases[] = {
        {"empty reply, no buffer", vmix::PropertyAction::ShortReply, 0, S_OK, false},
        {"property refused", vmix::PropertyAction::Fail, ERROR_NOT_FOUND, E_FAIL, true},
        {"reply shorter than its header", vmix::PropertyAction::ShortReply, 4, E_FAIL, true},
        {"Count beyond Size", vmix::PropertyAction::CountOverSize, 0, E_FAIL, false},
    };
    for (const Case& c : cases) {
        // Without the old rule the first enumeration succeeds and fills the list with two nodes.
        // The new rule is added only afterwards, so finding the list empty at the end shows that a
        // failed or empty enumeration also drops the earlier nodes.
        VirtualMixer().ClearPropertyRules();
        auto filter = OpenFilter(vmix::kMixerCapture);
        ASSERT_EQ(filter->EnumerateNodes(), S_OK);
        ASSERT_EQ(filter->m_listTopologyNodes.GetCount(), 2u);

        VirtualMixer().AddPropertyRule(
            Rule(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, c.action, c.error));
        CDebugOutputCapture capture(4);
        EXPECT_EQ(filter->EnumerateNodes(), c.expected) << c.what;
        EXPECT_TRUE(filter->m_listTopologyNodes.IsEmpty()) << c.what;
        // The message belongs to a property that could not be fetched. With CountOverSize the
        // reply does arrive and is then rejected by the check of its header, which fails without
        // this message.
        EXPECT_EQ(capture.Contains(
                      "Failed to get property KSPROPSETID_Topology.KSPROPERTY_TOPOLOGY_NODES"),
                  c.notFoundMessage)
            << c.what;
    }
}

} // namespace
