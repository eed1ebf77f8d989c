// Pins against the virtual mixer: the descriptor read at construction,
// creation through ksuser.dll, state, reset, stream requests and the
// connect block.
#define KELVANE_KS_MIXER_TESTS
#include "tests/test_ks_support.h"

#include <cwchar>

using namespace kelvane_test;

namespace {

// Runs a pin object through construction, connect block, creation, state changes and streaming on
// a simulated mixer, and compares what the pin reports with what the mixer saw. The tests build on
// PinTest: MakePin opens a filter when there is none and constructs a pin on it, and OpenRenderPin
// goes on with SetPinConnect and Instantiate, in that order. Failures are injected beforehand as
// property rules, a create policy or a changed topology. Results are then read from return values,
// the pin's own fields, the mixer's counters and the captured trace lines. Pins have to go before
// the filter they were built on, and both before the base TearDown counts what is still open.
vmix::PropertyRule PinRule(ULONG id, vmix::PropertyAction action, DWORD error = ERROR_GEN_FAILURE)
{
    vmix::PropertyRule rule;
    rule.set = KSPROPSETID_Pin;
    rule.id = id;
    rule.action = action;
    // The meaning depends on the action: the ShortReply rows below pass the length of the reply in
    // bytes here, not an error code.
    rule.error = error;
    return rule;
}

// Refuses the connection state property with ERROR_INVALID_STATE. A test that wants another
// outcome changes the returned rule before adding it, as the pended state test does.
vmix::PropertyRule StateRule()
{
    vmix::PropertyRule rule;
    rule.set = KSPROPSETID_Connection;
    rule.id = KSPROPERTY_CONNECTION_STATE;
    rule.action = vmix::PropertyAction::Fail;
    rule.error = ERROR_INVALID_STATE;
    return rule;
}

// The fixture owns the filter and each test owns its pins as locals, so the pins are destroyed
// when the test body ends, before TearDown drops the filter.
class PinTest : public KsMixerTest {
protected:
    // The mixer's render pin lists standard streaming and then looped, so
    // that a pin can be opened either way.
    void SetUp() override
    {
        // The base class resets the mixer to its defaults, so it has to run before the
        // configuration below or it would undo it.
        KsMixerTest::SetUp();
        VirtualMixer().Configure("render=standard");
    }

    // A pin of an opened filter of the mixer, made as the filter makes them.
    std::unique_ptr<CKsPin> MakePin(ULONG nPinId, HRESULT expected = S_OK)
    {
        // The filter is opened on first use, so a test can still change m_interfaceIndex, the
        // topology or the rules before its first pin. Later calls reuse the same filter.
        if (!m_filter) {
            m_filter = OpenFilter(m_interfaceIndex);
        }
        // Starts as a failure, so a constructor that left the result unwritten would not pass for
        // success. The pin is handed back whatever the result, which lets tests inspect one that
        // was read in part.
        HRESULT hr = E_FAIL;
        std::unique_ptr<CKsPin> pin(new CKsPin(m_filter.get(), nPinId, &hr));
        EXPECT_EQ(hr, expected);
        return pin;
    }

    // The mixer's render sink pin (standard and looped streaming), opened.
    std::unique_ptr<CKsPin> OpenRenderPin(BOOL fLooped = FALSE)
    {
        // A filter already open on another interface is dropped so that MakePin opens the render
        // one. No pin built on the old filter may still be alive at this point.
        if (m_interfaceIndex != vmix::kMixerRender) {
            m_filter.reset();
            m_interfaceIndex = vmix::kMixerRender;
        }
        auto pin = MakePin(vmix::kRenderSinkPin);
        PinConnectBlock block = MixerConnectBlock(vmix::kRenderSinkPin, 2, KSAUDIO_SPEAKER_STEREO);
        // The size covers all three parts of the block, because the data format and the wave
        // format follow the connect structure in memory.
        EXPECT_EQ(pin->SetPinConnect(&block.connect, sizeof(block)), S_OK);
        EXPECT_EQ(pin->Instantiate(fLooped), S_OK);
        return pin;
    }

    void TearDown() override
    {
        // The base TearDown expects zero open filters and pins, so the filter has to be released
        // first.
        m_filter.reset();
        KsMixerTest::TearDown();
    }

    // Read when MakePin opens a filter. Changing it later has no effect until m_filter is reset.
    int m_interfaceIndex = vmix::kMixerCapture;
    // Pins receive this as a raw pointer, so it has to outlive them.
    std::unique_ptr<CKsFilter> m_filter;
};

TEST_F(PinTest, DescriptorOfTheMixerCapturePin)
{
    auto pin = MakePin(vmix::kCaptureSinkPin);
    const PinDescriptor* pDescriptor = pin->GetPinDescriptor();
    // The descriptor is returned by address from inside the pin, so the pointer is valid no longer
    // than the pin is.
    EXPECT_EQ(pDescriptor, &pin->m_descriptor);
    EXPECT_EQ(pin->GetId(), vmix::kCaptureSinkPin);
    // Construction reads the descriptor but does not classify the pin.
    EXPECT_EQ(pin->GetType(), kPinTypeUnknown);
    // A sink pin with outward data flow is how a capture pin looks: the client connects to it, and
    // the data leaves the filter towards the client.
    EXPECT_EQ(pDescriptor->Communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(pDescriptor->DataFlow, KSPIN_DATAFLOW_OUT);

    // Asserted, not just expected, because the next lines index element 0.
    ASSERT_EQ(pDescriptor->InterfacesCount, 1u);
    EXPECT_TRUE(IsEqualGUID(pDescriptor->Interfaces[0].Set, KSINTERFACESETID_Standard));
    // The capture pin offers looped streaming alone by default, which is why the ReadData test
    // replaces its interface list.
    EXPECT_EQ(pDescriptor->Interfaces[0].Id, static_cast<ULONG>(KSINTERFACE_STANDARD_LOOPED_STREAMING));
    ASSERT_EQ(pDescriptor->MediumsCount, 1u);
    EXPECT_TRUE(IsEqualGUID(pDescriptor->Mediums[0].Set, KSMEDIUMSETID_Standard));
    ASSERT_EQ(pDescriptor->DataRangesCount, 1u);
    EXPECT_EQ(pDescriptor->DataRanges[0].FormatSize, sizeof(KSDATARANGE_AUDIO));
    // DataRanges is typed as the general range, so the audio fields need a cast. The FormatSize
    // check above shows that the reply holds a full audio range.
    EXPECT_EQ(reinterpret_cast<const KSDATARANGE_AUDIO*>(pDescriptor->DataRanges)->MaximumChannels,
              14u);
    EXPECT_EQ(pDescriptor->CInstances.PossibleCount, 1u);
    // Constructing the object opens nothing on the device, so no instance is counted yet.
    EXPECT_EQ(pDescriptor->CInstances.CurrentCount, 0u);
    EXPECT_EQ(pDescriptor->GlobalCInstances.PossibleCount, 1u);
    EXPECT_TRUE(IsEqualGUID(pin->m_guidCategory, KSCATEGORY_AUDIO));
    // The name buffer is declared as bytes but holds wide characters.
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(pin->m_szPinName), L"Capture");
    EXPECT_EQ(pin->m_ksState, KSSTATE_STOP);
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));

    EXPECT_TRUE(pin->HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_FALSE(pin->HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_DSOUND));
}

TEST_F(PinTest, EachMissingPropertyIsReportedOnItsOwn)
{
    // One row per property. A missing required property turns the constructor's result into
    // S_FALSE, while the optional name leaves it at S_OK.
    struct Case {
        ULONG property;
        const char* message;
        HRESULT expected;
    } cases[] = {
        {KSPROPERTY_PIN_COMMUNICATION, "KSPROPERTY_PIN_COMMUNICATION", S_FALSE},
        {KSPROPERTY_PIN_INTERFACES, "KSPROPETY_PIN_INTERFACES", S_FALSE},
        {KSPROPERTY_PIN_MEDIUMS, "KSPROPERTY_PIN_MEDIUMS", S_FALSE},
        {KSPROPERTY_PIN_DATARANGES, "KSPROPERTY_PIN_DATARANGES", S_FALSE},
        {KSPROPERTY_PIN_DATAFLOW, "KSPROPERTY_PIN_DATAFLOW", S_FALSE},
        {KSPROPERTY_PIN_CINSTANCES, "KSPROPERTY_PIN_CINSTANCES", S_FALSE},
        {KSPROPERTY_PIN_GLOBALCINSTANCES, "KSPROPERTY_PIN_GLOBALCINSTANCES", S_FALSE},
        {KSPROPERTY_PIN_CATEGORY, "KSPROPERTY_PIN_CATEGORY", S_FALSE},
        {KSPROPERTY_PIN_NAME, "KSPROPERTY_PIN_NAME", S_OK}, // the name is optional
    };
    for (const Case& c : cases) {
        // Drops the rule of the previous round, so that exactly one property fails at a time.
        VirtualMixer().ClearPropertyRules();
        VirtualMixer().AddPropertyRule(PinRule(c.property, vmix::PropertyAction::Fail));
        // Has to exist before the pin, since the properties are read and reported inside the
        // constructor.
        CDebugOutputCapture capture(3);
        auto pin = MakePin(vmix::kCaptureSinkPin, c.expected);
        const std::string message =
            std::string("Failed to retrieve pin property ") + c.message + " on PinID: 0";
        EXPECT_EQ(capture.Messages(), std::vector<std::string>{message}) << c.message;

        // The others were still read.
        const PinDescriptor& d = pin->m_descriptor;
        // Both sides are booleans: a field holds its usual value exactly when the failing property
        // is a different one. In the KSPROPERTY_PIN_DATAFLOW round the data flow must not be OUT,
        // while the communication, interfaces, ranges, category and name must all be there.
        EXPECT_EQ(d.Communication == KSPIN_COMMUNICATION_SINK,
                  c.property != KSPROPERTY_PIN_COMMUNICATION) << c.message;
        EXPECT_EQ(d.InterfacesCount == 1, c.property != KSPROPERTY_PIN_INTERFACES) << c.message;
        EXPECT_EQ(d.DataRangesCount == 1, c.property != KSPROPERTY_PIN_DATARANGES) << c.message;
        EXPECT_EQ(d.DataFlow == KSPIN_DATAFLOW_OUT, c.property != KSPROPERTY_PIN_DATAFLOW)
            << c.message;
        EXPECT_EQ(IsEqualGUID(pin->m_guidCategory, KSCATEGORY_AUDIO),
                  c.property != KSPROPERTY_PIN_CATEGORY) << c.message;
        EXPECT_EQ(pin->m_szPinName[0] != '\0', c.property != KSPROPERTY_PIN_NAME) << c.message;
    }
}

// Replies that do not stay inside their own bytes are not kept.
TEST_F(PinTest, MalformedMultipleItemRepliesAreRefused)
{
    // The first five rows spoil a reply through a property rule. The last three leave property at
    // 0 and instead give the mixer's data range a wrong FormatSize.
    struct Case {
        const char* what;
        ULONG property;
        vmix::PropertyAction action;
        DWORD error;
        ULONG rangeFormatSize; // 0: the range as the mixer makes it
    } cases[] = {
        {"interfaces: Count beyond Size", KSPROPERTY_PIN_INTERFACES,
         vmix::PropertyAction::CountOverSize, 0, 0},
        {"mediums: Count beyond Size", KSPROPERTY_PIN_MEDIUMS,
         vmix::PropertyAction::CountOverSize, 0, 0},
        {"data ranges: Count beyond Size", KSPROPERTY_PIN_DATARANGES,
         vmix::PropertyAction::CountOverSize, 0, 0},
        {"data ranges: 4-byte reply", KSPROPERTY_PIN_DATARANGES,
         vmix::PropertyAction::ShortReply, 4, 0},
        {"data ranges: empty reply", KSPROPERTY_PIN_DATARANGES,
         vmix::PropertyAction::ShortReply, 0, 0},
        {"range FormatSize 0", 0, vmix::PropertyAction::Fail, 0, 0xFFFFFFFF},
        {"range FormatSize below a range", 0, vmix::PropertyAction::Fail, 0, 40},
        {"range past the reply", 0, vmix::PropertyAction::Fail, 0, 200},
    };
    for (const Case& c : cases) {
        // Each round starts from the default topology without old rules. The filter goes too,
        // because MakePin would otherwise keep using the one opened on the previous topology.
        VirtualMixer().Reset();
        m_filter.reset();
        vmix::PinFactory factory = vmix::CaptureSinkPin(14, {KSINTERFACE_STANDARD_STREAMING});
        if (c.rangeFormatSize != 0) {
            // 0xFFFFFFFF stands for a FormatSize of 0, since 0 in the table already means an
            // unchanged range. The values 40 and 200 are passed on as they are.
            factory.dataRanges[0].formatSize = c.rangeFormatSize == 0xFFFFFFFF ? 0 : c.rangeFormatSize;
        } else {
            VirtualMixer().AddPropertyRule(PinRule(c.property, c.action, c.error));
        }
        // Must come before MakePin, which opens the filter. UseFilter shrinks the topology to one
        // interface, so the fixture's default index has to be the first one.
        UseFilter({factory});
        auto pin = MakePin(0, S_FALSE);
        const PinDescriptor& d = pin->m_descriptor;
        // Rows without a property of their own damage a data range, so they are checked as data
        // range rows.
        const ULONG property = c.property != 0 ? c.property : ULONG{KSPROPERTY_PIN_DATARANGES};
        if (property == KSPROPERTY_PIN_INTERFACES) {
            // Count and pointers have to be cleared together: a count left behind without its
            // array would send a reader through a null pointer.
            EXPECT_EQ(d.InterfacesCount, 0u) << c.what;
            EXPECT_EQ(d.Interfaces, nullptr) << c.what;
            EXPECT_EQ(pin->m_pksInterfaces, nullptr) << c.what;
        } else if (property == KSPROPERTY_PIN_MEDIUMS) {
            EXPECT_EQ(d.MediumsCount, 0u) << c.what;
            EXPECT_EQ(pin->m_pksMediums, nullptr) << c.what;
        } else {
            EXPECT_EQ(d.DataRangesCount, 0u) << c.what;
            EXPECT_EQ(d.DataRanges, nullptr) << c.what;
            EXPECT_EQ(pin->m_pksDataRanges, nullptr) << c.what;
            // The search has to cope with a pin that kept no ranges at all.
            EXPECT_FALSE(pin->HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
                << c.what;
        }
        EXPECT_EQ(d.DataFlow, KSPIN_DATAFLOW_OUT) << c.what; // the rest is read
    }
}

TEST_F(PinTest, SpecifierIsFoundInAnyRange)
{
    vmix::PinFactory factory = vmix::CaptureSinkPin(14, {KSINTERFACE_STANDARD_STREAMING});
    vmix::DataRange dsound = vmix::MixerRange(2);
    dsound.specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    // The DSOUND range comes second, so finding it means stepping over the first range, whose
    // length is given by its own FormatSize.
    factory.dataRanges = {vmix::MixerRange(14), dsound};
    UseFilter({factory});
    auto pin = MakePin(0);
    EXPECT_EQ(pin->m_descriptor.DataRangesCount, 2u);
    EXPECT_TRUE(pin->HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_DSOUND));
    EXPECT_TRUE(pin->HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_FALSE(pin->HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_NONE));
}

// ---------------------------------------------------------------------------
// Connect block and creation

TEST_F(PinTest, SetPinConnectCopiesAValidBlock)
{
    auto pin = MakePin(vmix::kCaptureSinkPin);
    PinConnectBlock block = MixerConnectBlock(0, 14);
    ASSERT_EQ(pin->SetPinConnect(&block.connect, sizeof(block)), S_OK);
    ASSERT_NE(pin->m_pksPinCreate, nullptr);
    // The pin keeps its own copy, so the caller's block may go away after the call.
    EXPECT_NE(pin->m_pksPinCreate, &block.connect);
    EXPECT_EQ(pin->m_cbPinCreate, sizeof(block));
    EXPECT_EQ(memcmp(pin->m_pksPinCreate, &block, sizeof(block)), 0);

    PKSPIN_CONNECT pKept = pin->m_pksPinCreate;
    // One byte less than the fixed structure is refused, and so is a null pointer. Neither refusal
    // may disturb the block already held, so its address and size are compared below.
    EXPECT_EQ(pin->SetPinConnect(&block.connect, sizeof(KSPIN_CONNECT) - 1), E_INVALIDARG);
    EXPECT_EQ(pin->SetPinConnect(nullptr, sizeof(block)), E_INVALIDARG);
    EXPECT_EQ(pin->m_pksPinCreate, pKept);
    EXPECT_EQ(pin->m_cbPinCreate, sizeof(block));

    // The pin's own block may be given again.
    EXPECT_EQ(pin->SetPinConnect(pin->m_pksPinCreate, pin->m_cbPinCreate), S_OK);
    // Source and stored block were the same memory in that call, so the old block must not be
    // freed before its bytes have been copied.
    EXPECT_EQ(memcmp(pin->m_pksPinCreate, &block, sizeof(block)), 0);

    // The fixed structure alone is the smallest accepted size. No data format has to follow it for
    // the block to be stored.
    EXPECT_EQ(pin->SetPinConnect(&block.connect, sizeof(KSPIN_CONNECT)), S_OK);
    EXPECT_EQ(pin->m_cbPinCreate, sizeof(KSPIN_CONNECT));
}

TEST_F(PinTest, InstantiateWithoutConnectBlockDoesNothing)
{
    auto pin = MakePin(vmix::kCaptureSinkPin);
    EXPECT_EQ(pin->Instantiate(TRUE), S_OK);
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
    // The flag passed was TRUE, but it is not recorded when there is nothing to create.
    EXPECT_EQ(pin->m_fLooped, FALSE);
    EXPECT_EQ(VirtualMixer().GetCounters().createAttempts, 0u);
}

TEST_F(PinTest, LoopedFlagChoosesTheInterface)
{
    m_interfaceIndex = vmix::kMixerRender;
    auto pin = MakePin(vmix::kRenderSinkPin);
    // The same pin object is opened, closed and opened again, so a looped flag left over from the
    // first round would show in the second.
    for (BOOL fLooped : {TRUE, FALSE}) {
        PinConnectBlock block = MixerConnectBlock(vmix::kRenderSinkPin, 2);
        // An interface id that neither mode uses shows that Instantiate writes its own choice into
        // the pin's copy.
        block.connect.Interface.Id = 7; // overwritten before creation
        ASSERT_EQ(pin->SetPinConnect(&block.connect, sizeof(block)), S_OK);
        ASSERT_EQ(pin->Instantiate(fLooped), S_OK);
        EXPECT_TRUE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
        EXPECT_EQ(pin->m_fLooped, fLooped);
        const ULONG expected =
            fLooped ? KSINTERFACE_STANDARD_LOOPED_STREAMING : KSINTERFACE_STANDARD_STREAMING;
        EXPECT_EQ(pin->m_pksPinCreate->Interface.Id, expected);
        const std::vector<vmix::PinStatus> open = VirtualMixer().OpenPins();
        // Guards the indexing below, and in the second round also shows that the first round's pin
        // was really closed.
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].interfaceId, expected);
        EXPECT_EQ(open[0].handle, pin->GetHandle());
        pin->ClosePin();
        EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
    }
}

TEST_F(PinTest, CreationResultsBecomeHResults)
{
    // Positive results keep their low 16 bits under 0x80070000: 0x00120005 gives 5 and so
    // 0x80070005. Results that are negative as signed numbers pass through unchanged.
    struct Case {
        DWORD result;
        HRESULT expected;
    } cases[] = {
        {ERROR_ACCESS_DENIED, static_cast<HRESULT>(0x80070005)},
        {ERROR_NO_MATCH, static_cast<HRESULT>(0x80070491)},
        {0x00120005, static_cast<HRESULT>(0x80070005)}, // only the low 16 bits
        {0x8007001F, static_cast<HRESULT>(0x8007001F)}, // negative: taken as it is
        {0xC0000001, static_cast<HRESULT>(0xC0000001)},
    };
    m_interfaceIndex = vmix::kMixerRender;
    auto pin = MakePin(vmix::kRenderSinkPin);
    PinConnectBlock block = MixerConnectBlock(vmix::kRenderSinkPin, 2);
    // Set once for all rounds, because a failed creation leaves the pin's block in place. Without
    // a block Instantiate would return S_OK and create nothing.
    ASSERT_EQ(pin->SetPinConnect(&block.connect, sizeof(block)), S_OK);
    for (const Case& c : cases) {
        vmix::CreatePolicy policy;
        policy.rule = vmix::CreateRule::FailWith;
        policy.result = c.result;
        VirtualMixer().SetCreatePolicy(policy);
        // A new capture per round, so each comparison sees that round's single line.
        CDebugOutputCapture capture(1);
        EXPECT_EQ(pin->Instantiate(FALSE), c.expected) << std::hex << c.result;
        EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
        char message[64];
        // The trace shows the converted value: ERROR_ACCESS_DENIED appears as 0x80070005, not as
        // 5.
        snprintf(message, sizeof(message), "Failed to instantiate pin. hr=0x%08x",
                 static_cast<unsigned>(c.expected));
        EXPECT_EQ(capture.Messages(), std::vector<std::string>{message});
    }
}

TEST_F(PinTest, DeletingAPinStopsAndClosesItOnlyWhenOpen)
{
    {
        auto pin = MakePin(vmix::kCaptureSinkPin);
        // Taken after construction, since the constructor itself sends property requests.
        const ULONG requestsBefore = VirtualMixer().GetCounters().propertyRequests;
        pin.reset();
        EXPECT_EQ(VirtualMixer().GetCounters().propertyRequests, requestsBefore);
        EXPECT_TRUE(VirtualMixer().StateChanges().empty());
    }
    auto pin = OpenRenderPin();
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), S_OK);
    EXPECT_EQ(VirtualMixer().GetCounters().runningPins, 1u);
    // Deletes the pin while it is running, without a stop or ClosePin from the test.
    pin.reset();
    const std::vector<vmix::StateChange> changes = VirtualMixer().StateChanges();
    // One change comes from the test and one from the destructor, which goes straight from run to
    // stop.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].state, KSSTATE_RUN);
    EXPECT_EQ(changes[1].state, KSSTATE_STOP);
    EXPECT_EQ(VirtualMixer().GetCounters().openPins, 0u);
}

// ---------------------------------------------------------------------------
// State and reset

TEST_F(PinTest, StateIsSentUnchangedAndKeptOnlyWhenAccepted)
{
    auto pin = OpenRenderPin();
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), S_OK); // straight from KSSTATE_STOP
    EXPECT_EQ(pin->m_ksState, KSSTATE_RUN);
    // Starts at a different state, so that reading KSSTATE_RUN proves the value was written.
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(pin->GetState(&state), S_OK);
    EXPECT_EQ(state, KSSTATE_RUN);

    VirtualMixer().AddPropertyRule(StateRule());
    CDebugOutputCapture capture(1);
    // A request refused at once is reported as plain E_FAIL. One that pends and fails later gives
    // the converted error instead, as the next test shows.
    EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), E_FAIL);
    EXPECT_EQ(pin->m_ksState, KSSTATE_RUN);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"Failed to Set Pin State"});

    capture.Clear();
    EXPECT_EQ(pin->GetState(nullptr), E_INVALIDARG);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"pksState == NULL"});
    // Lifted before the pin is destroyed at the end of the test, so that its closing stop request
    // is accepted.
    VirtualMixer().ClearPropertyRules();
}

// A state change that pends and then fails is a failure, and the pin keeps
// the state it had.
TEST_F(PinTest, PendedStateChangeReportsItsFinalStatus)
{
    auto pin = OpenRenderPin();
    vmix::PropertyRule rule = StateRule();
    rule.action = vmix::PropertyAction::Pend;
    // The request stays pending for a while and then ends with pendError, so SetState has to wait
    // for the end before it knows the result.
    rule.delayMs = 20;
    rule.pendError = ERROR_GEN_FAILURE;
    VirtualMixer().AddPropertyRule(rule);
    // ERROR_GEN_FAILURE is 31, so the expected result is 0x8007001F.
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
    EXPECT_EQ(pin->m_ksState, KSSTATE_STOP);
    VirtualMixer().ClearPropertyRules();
}

TEST_F(PinTest, ResetSendsBothSteps)
{
    auto pin = OpenRenderPin();
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), S_OK);
    EXPECT_EQ(pin->Reset(), S_OK);
    EXPECT_EQ(VirtualMixer().RequestCount(vmix::Request::ResetBegin), 1u);
    EXPECT_EQ(VirtualMixer().RequestCount(vmix::Request::ResetEnd), 1u);

    // Both steps refused: the end step is still sent, and each is reported.
    VirtualMixer().Unplug();
    CDebugOutputCapture capture(1);
    EXPECT_EQ(pin->Reset(), E_FAIL);
    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"IOCTL_KS_RESET_STATE failed",
                                                             "IOCTL_KS_RESET_STATE failed"}));
    // Pin and filter were opened before the unplug, so they are closed, pin first, before the
    // mixer comes back.
    pin.reset();
    m_filter.reset();
    VirtualMixer().Replug();
}

TEST_F(PinTest, ChannelConfigIsANodeProperty)
{
    auto pin = OpenRenderPin();
    // Filled with a value that is no sensible speaker mask, so a call that wrote nothing would be
    // noticed.
    KSAUDIO_CHANNEL_CONFIG config = {static_cast<LONG>(0xDEADF00D)};
    EXPECT_EQ(pin->GetChannelConfig(&config), S_OK);
    // The same mask that OpenRenderPin placed in the connect block.
    EXPECT_EQ(config.ActiveSpeakerPositions, KSAUDIO_SPEAKER_STEREO);
}

TEST_F(PinTest, SetFormatSendsTheWholeDataFormat)
{
    auto pin = OpenRenderPin();
    PinConnectBlock block = MixerConnectBlock(vmix::kRenderSinkPin, 2, KSAUDIO_SPEAKER_STEREO);
    // Just the head of the format is passed. The wave part lies directly behind it, and FormatSize
    // covers both.
    EXPECT_EQ(pin->SetFormat(&block.format), S_OK);
    block.wave.Format.nChannels = 15; // more than the pin's range allows
    // The dependent fields follow the channel count, 60 bytes per frame and 2,880,000 bytes per
    // second, so the wave format still agrees with itself.
    block.wave.Format.nBlockAlign = 15 * 4;
    block.wave.Format.nAvgBytesPerSec = 48000 * 15 * 4;
    EXPECT_EQ(pin->SetFormat(&block.format), E_FAIL);
}

// ---------------------------------------------------------------------------
// Stream requests

struct StreamPacket {
    KSSTREAM_HEADER header;
    OVERLAPPED overlapped;
    // header.Data points into this vector, so it must not be resized, and the packet has to stay
    // in place until its request has completed.
    std::vector<int32_t> samples;

    StreamPacket(ULONG frames, ULONG channels) : header(), overlapped(), samples(frames * channels)
    {
        header.Size = sizeof(KSSTREAM_HEADER);
        // The capacity in bytes: 256 frames of 2 channels are 512 samples, or 2048 bytes. DataUsed
        // stays 0, which suits a read; a write has to set it first.
        header.FrameExtent = static_cast<ULONG>(samples.size() * sizeof(int32_t));
        header.Data = samples.data();
        // A manual-reset event stays signalled after a completion, so a packet that is used again
        // needs a ResetEvent.
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    // Closes the event and then frees the samples, so no request may still be using the packet.
    ~StreamPacket() { CloseHandle(overlapped.hEvent); }
    // The limit of ten seconds turns a lost completion into a failed test instead of a hang.
    bool Wait() { return WaitForSingleObject(overlapped.hEvent, 10000) == WAIT_OBJECT_0; }
};

// Pause walks the documented states to KSSTATE_PAUSE (a running pin just
// pauses), so that what is queued next waits for the run; a header goes
// out without what the stack wrote into it when it completed it last.
TEST_F(PinTest, PauseWalksTheStatesAndHeadersGoOutCleared)
{
    auto pin = OpenRenderPin();
    ASSERT_EQ(pin->Pause(), S_OK);
    StreamPacket packet(256, 2);
    packet.header.DataUsed = packet.header.FrameExtent;
    // Imitates what a completed request leaves in a header, so that the clearing can be seen.
    packet.header.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    packet.header.Duration = 1;
    ASSERT_EQ(pin->WriteData(&packet.header, &packet.overlapped), S_OK);
    // Checked while the paused pin still holds the packet, so the zeros come from WriteData and
    // not from a completion.
    EXPECT_EQ(packet.header.OptionsFlags, 0u);
    EXPECT_EQ(packet.header.Duration, 0);
    EXPECT_EQ(WaitForSingleObject(packet.overlapped.hEvent, 30), static_cast<DWORD>(WAIT_TIMEOUT))
        << "held by the paused pin";
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), S_OK);
    ASSERT_TRUE(packet.Wait());
    // The completion wrote new flags, which makes the second send below a real reuse of a used
    // header.
    EXPECT_NE(packet.header.OptionsFlags, 0u) << "the stack's time flags";
    ResetEvent(packet.overlapped.hEvent);
    ASSERT_EQ(pin->WriteData(&packet.header, &packet.overlapped), S_OK);
    ASSERT_TRUE(packet.Wait());
    EXPECT_EQ(VirtualMixer().GetCounters().completedStale, 0u);
    EXPECT_GE(VirtualMixer().GetCounters().renderedFrames, 2 * 256u);
    ASSERT_EQ(pin->Pause(), S_OK);
    std::vector<KSSTATE> states;
    for (const vmix::StateChange& c : VirtualMixer().StateChanges()) states.push_back(c.state);
    // The first Pause starts from stop and passes through acquire. The second starts from run and
    // sends a single change.
    EXPECT_EQ(states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE}));
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), S_OK);
}

TEST_F(PinTest, WriteDataQueuesAndReturnsAtOnce)
{
    auto pin = OpenRenderPin();
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), S_OK);
    StreamPacket packet(256, 2);
    packet.header.DataUsed = packet.header.FrameExtent;
    EXPECT_EQ(pin->WriteData(&packet.header, &packet.overlapped), S_OK);
    EXPECT_TRUE(packet.Wait());
    EXPECT_GE(VirtualMixer().GetCounters().renderedFrames, 256u);

    // A write the device refuses (a render pin does not read).
    CDebugOutputCapture capture(1);
    StreamPacket refused(256, 2);
    // The refusal comes back at once and leaves nothing pending, so the packet can be destroyed
    // without a wait.
    EXPECT_EQ(pin->ReadData(&refused.header, &refused.overlapped), E_FAIL);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"DeviceIoControl Failed!  Error=0x00000001"});
}

TEST_F(PinTest, ReadDataDeliversCapturedBytes)
{
    vmix::Topology topology = VirtualMixer().GetTopology();
    // Single packets are read through standard streaming, which this pin does not list by default.
    // The topology is changed before MakePin opens the filter.
    topology.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].interfaces = {
        KSINTERFACE_STANDARD_STREAMING};
    VirtualMixer().SetTopology(topology);
    auto pin = MakePin(vmix::kCaptureSinkPin);
    PinConnectBlock block = MixerConnectBlock(vmix::kCaptureSinkPin, 14);
    ASSERT_EQ(pin->SetPinConnect(&block.connect, sizeof(block)), S_OK);
    ASSERT_EQ(pin->Instantiate(FALSE), S_OK);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), S_OK);

    StreamPacket packet(256, 14);
    EXPECT_EQ(pin->ReadData(&packet.header, &packet.overlapped), S_OK);
    ASSERT_TRUE(packet.Wait());
    // A finished read fills the whole buffer: 256 frames of 14 channels at 4 bytes are 14336
    // bytes.
    EXPECT_EQ(packet.header.DataUsed, packet.header.FrameExtent);
    for (ULONG channel = 0; channel < 14; channel++) {
        // The samples are interleaved, so the first 14 values are one frame, and each must carry
        // the number of its own channel.
        EXPECT_EQ(vmix::CaptureSampleChannel(packet.samples[channel]), channel);
    }

    CDebugOutputCapture capture(1);
    StreamPacket refused(256, 14);
    EXPECT_EQ(pin->WriteData(&refused.header, &refused.overlapped), E_FAIL);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{
                                      "CKsPin::WriteData's DeviceIoControl Failed!  Error=0x0x000001"});
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), S_OK);
}

} // namespace
