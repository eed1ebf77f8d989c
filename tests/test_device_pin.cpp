// Audio pins against the virtual mixer: the connect block, the data ranges
// kept, the format test, and the real-time buffer with its event.
#include "tests/test_device_fixture.h"

#include <cstring>

using device_test::MixerTest;

namespace {

// {00000003-0000-0010-8000-00aa00389b71}: the IEEE float subformat.
const GUID kFloatSubFormat = { 0x00000003, 0x0000, 0x0010,
                               { 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 } };
// Serves below as an unknown subformat, major format, specifier and medium set, wherever a
// descriptor must match none of the standard ids.
const GUID kOtherGuid = { 0x12345678, 0x1234, 0x1234,
                          { 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34 } };

// Replaces just the data ranges of the 14-channel looped-streaming sink pin. Interfaces and
// mediums stay valid, so a test that passes odd ranges sees the effect of those ranges alone.
vmix::PinFactory CapturePinWith(std::vector<vmix::DataRange> ranges)
{
    vmix::PinFactory pin = vmix::CaptureSinkPin(14, { KSINTERFACE_STANDARD_LOOPED_STREAMING });
    pin.dataRanges = std::move(ranges);
    return pin;
}

// The capture sink pin of an opened mixer capture filter.
CKsAudCapPin* SinkPin(CKsAudCapFilter& filter)
{
    // GetFirst gives null on an empty list, which happens when the sink pin's own init failed. The
    // cast is unchecked and relies on the capture filter holding capture pins in this list.
    auto* pEntry = filter.m_listOutSinkPins.GetFirst();
    return pEntry ? static_cast<CKsAudCapPin*>(pEntry->item) : nullptr;
}

// Reads four bytes at a byte offset from the start of the connect block. The caller keeps offset +
// 4 within m_cbPinCreate, as nothing is checked here.
ULONG BlockDword(const CKsAudPin& pin, ULONG offset)
{
    ULONG value = 0;
    // Copied with memcpy, so the offset needs no particular alignment and no struct type has to
    // overlay the bytes.
    memcpy(&value, reinterpret_cast<const BYTE*>(pin.m_pksPinCreate) + offset, sizeof(value));
    return value;
}

// Keeps the opened filter in a member because the tests work with raw pin pointers, which are good
// just as long as that filter lives.
class PinTest : public MixerTest {
protected:
    // Opens the mixer's capture filter with `pin` as its sink pin.
    std::unique_ptr<CKsAudCapFilter> OpenCapture(const vmix::PinFactory& pin)
    {
        // The topology has to be in place before the filter opens, since OpenFilter also
        // enumerates the pins from it.
        Mixer().SetTopology(CaptureOnly(pin));
        return OpenFilter<CKsAudCapFilter>(MixerCapturePath());
    }

    // The default mixer's capture pin, opened looped.
    CKsAudCapPin* OpenDefaultCapturePin()
    {
        // The new filter is opened before the assignment lets go of an old one. A test that calls
        // this in a loop therefore resets m_filter at the end of a round, or two filters would be
        // open at once.
        m_filter = OpenFilter<CKsAudCapFilter>(MixerCapturePath());
        if (!m_filter)
            return nullptr;
        // The pin returned goes away with m_filter, so callers must not delete it or use it after
        // the reset.
        return CreateCaptureEndpoint(m_filter.get(), 48000.0, 14);
    }

    // Counts the buffer requests that reached the mixer since its last Reset, so retries inside
    // one allocate call show up one by one.
    ULONG BufferRequests()
    {
        return Mixer().PropertyCount(KSPROPSETID_RtAudio,
                                     KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION);
    }

    void TearDown() override
    {
        // The filter must close before the base class compares the open counters with zero. Left
        // to the member's destructor it would close too late, because gtest destroys the fixture
        // after TearDown.
        m_filter.reset();
        MixerTest::TearDown();
    }

    // Owns the filter behind the pin from OpenDefaultCapturePin; null in tests that hold their
    // filter in a local.
    std::unique_ptr<CKsAudCapFilter> m_filter;
};

} // namespace

// The connect block's layout in this build: KSPIN_CONNECT is 64 bytes on
// 32-bit Windows and 72 on 64-bit; the data format and the wave format
// follow it.
constexpr ULONG kFormatAt = sizeof(void*) == 8 ? 72 : 64;
// KSDATAFORMAT is 64 bytes: three GUIDs of 16 and four more fields of 4. The wave format thus
// starts at 72 + 64 = 136 on 64-bit Windows and at 64 + 64 = 128 on 32-bit.
constexpr ULONG kWaveAt = kFormatAt + 64;

// Looks at the block as pin init leaves it, before a SetFormat call: a complete PCM connect
// request with room for a bare WAVEFORMATEX.
TEST_F(PinTest, ConnectBlockIsBuiltForAnAudioFormat)
{
    std::unique_ptr<CKsAudCapFilter> filter = OpenFilter<CKsAudCapFilter>(MixerCapturePath());
    ASSERT_TRUE(filter);
    CKsAudCapPin* pPin = SinkPin(*filter);
    ASSERT_NE(pPin, nullptr);
    EXPECT_EQ(pPin->GetType(), 2u);
    EXPECT_EQ(pPin->m_nInterfaceId, static_cast<ULONG>(KSINTERFACE_STANDARD_LOOPED_STREAMING));
    // 18 bytes is a WAVEFORMATEX without extension, which makes 154 bytes in all on 64-bit
    // Windows. An ASSERT, because the checks below read inside this block.
    ASSERT_EQ(pPin->m_cbPinCreate, kWaveAt + 18);
    const auto* pConnect = pPin->m_pksPinCreate;
    EXPECT_TRUE(IsEqualGUID(pConnect->Interface.Set, KSINTERFACESETID_Standard));
    EXPECT_TRUE(IsEqualGUID(pConnect->Medium.Set, KSMEDIUMSETID_Standard));
    EXPECT_EQ(pConnect->PinId, static_cast<ULONG>(vmix::kCaptureSinkPin));
    EXPECT_EQ(pConnect->PinToHandle, nullptr);
    EXPECT_EQ(pConnect->Priority.PriorityClass, static_cast<ULONG>(KSPRIORITY_NORMAL));
    EXPECT_EQ(pConnect->Priority.PrioritySubClass, 1u);
    // The format pointer must point into the connect block itself, directly behind KSPIN_CONNECT.
    // A separately allocated format would not travel with the block when the pin is created.
    EXPECT_EQ(reinterpret_cast<const BYTE*>(pPin->m_pksDataFormatWfx),
              reinterpret_cast<const BYTE*>(pConnect) + kFormatAt);
    const KSDATAFORMAT& format = pPin->m_pksDataFormatWfx->DataFormat;
    // FormatSize covers the data format and the wave format behind it: 64 + 18 = 82.
    EXPECT_EQ(format.FormatSize, 82u);
    EXPECT_TRUE(IsEqualGUID(format.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    // The bridge pin got no object.
    EXPECT_EQ(filter->m_listPins.GetCount(), 1u);
}

// Goes from a long format to a short one on the same pin, so the block has to be sized anew both
// ways and keep its connect fields.
TEST_F(PinTest, SetFormatSizesTheConnectBlock)
{
    std::unique_ptr<CKsAudCapFilter> filter = OpenFilter<CKsAudCapFilter>(MixerCapturePath());
    ASSERT_TRUE(filter);
    CKsAudCapPin* pPin = SinkPin(*filter);
    ASSERT_NE(pPin, nullptr);

    // The mask 0x3FFF has its 14 low bits set, one for each of the 14 channels.
    WAVEFORMATEXTENSIBLE extensible = EndpointWaveFormat(48000.0, 14, 0x3FFF);
    ASSERT_EQ(pPin->SetFormat(&extensible.Format), S_OK);
    // A WAVEFORMATEXTENSIBLE takes 40 bytes, the 18 of WAVEFORMATEX and 22 of extension, so the
    // block is 136 + 40 = 176 bytes on 64-bit Windows.
    EXPECT_EQ(pPin->m_cbPinCreate, kWaveAt + 40);
    // FormatSize is the first field of the data format: 64 + 40 = 104. It has to follow the size
    // of the block, or the driver would read a cut-off format.
    EXPECT_EQ(BlockDword(*pPin, kFormatAt), 104u);
    // Offset 8 is SampleSize, behind FormatSize and Flags.
    EXPECT_EQ(BlockDword(*pPin, kFormatAt + 8), 56u); // container bits: 14 x 4 bytes
    EXPECT_EQ(memcmp(reinterpret_cast<BYTE*>(pPin->m_pksPinCreate) + kWaveAt, &extensible, 40), 0);
    // PinId lies at 48 on both word sizes, behind the interface and medium identifiers of 24 bytes
    // each. It must survive the resizing, or the request would go to another pin.
    EXPECT_EQ(BlockDword(*pPin, 48), static_cast<ULONG>(vmix::kCaptureSinkPin));

    // A PCM format counts 18 bytes whatever its cbSize says.
    WAVEFORMATEXTENSIBLE plain = extensible;
    MakePlainWaveFormat(&plain);
    // Were cbSize counted, the results below would be 18 + 22 = 40 and 64 + 40 = 104 again instead
    // of 18 and 82.
    plain.Format.cbSize = 22;
    ASSERT_EQ(pPin->SetFormat(&plain.Format), S_OK);
    EXPECT_EQ(pPin->m_cbPinCreate, kWaveAt + 18);
    EXPECT_EQ(BlockDword(*pPin, kFormatAt), 82u);
    // The 18 bytes compared include cbSize at offset 16, so the 22 is copied as it stands and
    // merely left out of the size.
    EXPECT_EQ(memcmp(reinterpret_cast<BYTE*>(pPin->m_pksPinCreate) + kWaveAt, &plain, 18), 0);
    EXPECT_TRUE(IsEqualGUID(pPin->m_pksDataFormatWfx->DataFormat.SubFormat,
                            KSDATAFORMAT_SUBTYPE_PCM));

    // A null format gives E_FAIL here, unlike the position and latency calls, which answer null
    // with E_INVALIDARG.
    EXPECT_EQ(pPin->SetFormat(nullptr), E_FAIL);
}

// Gives the pin one data range at a time and asks about one format, so a wrong answer points at a
// single comparison.
TEST_F(PinTest, FormatTestAgainstTheRanges)
{
    // Extensible formats carry 24 valid bits in 32-bit containers. Their channel mask plays no
    // part in the outcome expected here: ext14 passes with mask 0.
    WAVEFORMATEXTENSIBLE ext14 = EndpointWaveFormat(48000.0, 14, 0);
    WAVEFORMATEXTENSIBLE ext2 = EndpointWaveFormat(48000.0, 2, KSAUDIO_SPEAKER_STEREO);
    WAVEFORMATEXTENSIBLE ext16 = EndpointWaveFormat(48000.0, 16, 0);
    WAVEFORMATEXTENSIBLE ext44 = EndpointWaveFormat(44100.0, 14, 0);
    WAVEFORMATEXTENSIBLE plain14 = ext14;
    MakePlainWaveFormat(&plain14);
    // A plain format of 24 bits per sample, for ranges of 24..24 bits.
    WAVEFORMATEXTENSIBLE plain14Wide = plain14;
    // Changes just the bits per sample and leaves the block align as it was.
    plain14Wide.Format.wBitsPerSample = 24;

    // Starts from the mixer's own 14-channel range, so a case differs from an accepted range in
    // the one field its lambda changes. A plain function pointer is taken, hence the lambdas
    // capture nothing.
    auto range = [](void (*change)(vmix::DataRange&)) {
        vmix::DataRange r = vmix::MixerRange(14);
        change(r);
        return r;
    };
    struct Case {
        const char* name;
        vmix::DataRange range;
        // Points into the locals above, which outlive the table. For an extensible format it is
        // the first member of the larger struct, so the callee can reach the extension from it.
        const WAVEFORMATEX* format;
        BOOL supported;
    };
    // Extensible formats are judged by their valid bits and plain ones by wBitsPerSample: ext14
    // fits 24..24 but not 32..32, while plain14 does the reverse. The channel count is an upper
    // limit, so 2 fits a maximum of 14 and 16 does not.
    const Case cases[] = {
        { "24 valid bits in 24..24", vmix::MixerRange(14), &ext14.Format, TRUE },
        { "24 valid bits in 32..32",
          range([](vmix::DataRange& r) { r.minimumBitsPerSample = r.maximumBitsPerSample = 32; }),
          &ext14.Format, FALSE },
        { "plain 32 bits in 32..32",
          range([](vmix::DataRange& r) { r.minimumBitsPerSample = r.maximumBitsPerSample = 32; }),
          &plain14.Format, TRUE },
        { "plain 32 bits in 24..24", vmix::MixerRange(14), &plain14.Format, FALSE },
        { "2 channels in max 14", vmix::MixerRange(14), &ext2.Format, TRUE },
        { "16 channels in max 14", vmix::MixerRange(14), &ext16.Format, FALSE },
        { "44100 Hz in 48000..48000", vmix::MixerRange(14), &ext44.Format, FALSE },
        { "float subformat", range([](vmix::DataRange& r) { r.subFormat = kFloatSubFormat; }),
          &ext14.Format, FALSE },
        // A range with a wildcard major format is never kept (only audio
        // ranges are), so only these two wildcards reach the test.
        { "wildcard subformat", range([](vmix::DataRange& r) { r.subFormat = GUID_NULL; }),
          &plain14Wide.Format, TRUE },
        { "wildcard specifier", range([](vmix::DataRange& r) { r.specifier = GUID_NULL; }),
          &ext14.Format, TRUE },
        { "other specifier", range([](vmix::DataRange& r) { r.specifier = kOtherGuid; }),
          &ext14.Format, FALSE },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per case, so the loop resets the mixer itself. The filter
        // of the round before is a local and has closed by then.
        Mixer().Reset();
        // The float range still yields a pin, because init accepts a tag subformat; it is
        // IsFormatSupported that must turn the PCM format down.
        std::unique_ptr<CKsAudCapFilter> filter = OpenCapture(CapturePinWith({ c.range }));
        ASSERT_TRUE(filter);
        CKsAudCapPin* pPin = SinkPin(*filter);
        ASSERT_NE(pPin, nullptr);
        EXPECT_EQ(pPin->IsFormatSupported(c.format), c.supported);
    }
}

TEST_F(PinTest, InitKeepsAudioRangesFromTheFirstAcceptableSubformat)
{
    // The ranges differ in their maximum channels (14, 2 and 8) so that the kept list shows which
    // ones were taken.
    vmix::DataRange unknownSub = vmix::MixerRange(14);
    unknownSub.subFormat = kOtherGuid;
    vmix::DataRange pcm = vmix::MixerRange(14);
    vmix::DataRange otherMajor = vmix::MixerRange(14);
    otherMajor.majorFormat = kOtherGuid;
    vmix::DataRange wildcardSub = vmix::MixerRange(2);
    wildcardSub.subFormat = GUID_NULL;
    vmix::DataRange tagSub = vmix::MixerRange(8);
    tagSub.subFormat = kFloatSubFormat; // a WAVEFORMATEX tag subformat
    vmix::DataRange shortRange = vmix::MixerRange(14);
    // 64 bytes is the bare KSDATARANGE, with the channel, bit and rate limits cut off.
    shortRange.formatSize = sizeof(KSDATARANGE);

    // keptMaxChannels is compared just for cases whose init succeeds, and in list order.
    struct Case {
        const char* name;
        std::vector<vmix::DataRange> ranges;
        HRESULT result;
        std::vector<ULONG> keptMaxChannels;
    };
    // Traced for the first case: the leading unknown range is dropped, pcm opens the gate, and the
    // trailing unknown one is kept, giving 14, 14. Success depends on meeting an acceptable
    // subformat, not on keeping a range: the 64-byte range succeeds with an empty list, no ranges
    // at all fail.
    const Case cases[] = {
        // Before the first acceptable subformat nothing is kept; after it
        // every audio range is, whatever its subformat.
        { "unknown, pcm, unknown", { unknownSub, pcm, unknownSub }, S_OK, { 14, 14 } },
        { "wildcard then other major", { wildcardSub, otherMajor, tagSub }, S_OK, { 2, 8 } },
        { "tag subformat", { tagSub }, S_OK, { 8 } },
        { "only unknown subformats", { unknownSub, unknownSub }, E_FAIL, {} },
        { "no ranges", {}, E_FAIL, {} },
        // Too short for the audio limits: not kept.
        { "64-byte range", { shortRange }, S_OK, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer().Reset();
        Mixer().SetTopology(CaptureOnly(CapturePinWith(c.ranges)));
        HRESULT hr = E_FAIL;
        // A plain CKsFilter that is instantiated but not enumerated lets the test construct the
        // pin by hand and see its HRESULT; enumeration would just leave a failed pin out.
        CKsFilter filter(MixerCapturePath().c_str(), &hr);
        ASSERT_EQ(filter.Instantiate(), S_OK);
        // Preset to failure, so a success seen below was written by the pin's constructor.
        hr = E_FAIL;
        CKsAudCapPin pin(&filter, vmix::kCaptureSinkPin, &hr);
        EXPECT_EQ(hr, c.result);
        if (SUCCEEDED(hr)) {
            std::vector<ULONG> kept;
            for (auto* pEntry = pin.m_listDataRanges.GetFirst(); pEntry; pEntry = pEntry->next)
                kept.push_back(pEntry->item->MaximumChannels);
            EXPECT_EQ(kept, c.keptMaxChannels);
        }
    }
}

// Starts from a pin that inits well and breaks one thing per case; pin init has to report E_FAIL
// and not read beyond the reply.
TEST_F(PinTest, MalformedDescriptorsFailInit)
{
    struct Case {
        const char* name;
        void (*change)(vmix::PinFactory&);
    };
    // The three sizes fail for different reasons: a walk stepping by FormatSize would never
    // advance on 0, 40 is less than the 64 bytes of a KSDATARANGE, and 4096 reaches past the end
    // of the data returned.
    const Case cases[] = {
        { "range FormatSize 0", [](vmix::PinFactory& p) { p.dataRanges[0].formatSize = 0; } },
        { "range smaller than a KSDATARANGE",
          [](vmix::PinFactory& p) { p.dataRanges[0].formatSize = 40; } },
        { "range past the reply", [](vmix::PinFactory& p) { p.dataRanges[0].formatSize = 4096; } },
        { "no standard interface", [](vmix::PinFactory& p) { p.interfaces.clear(); } },
        { "no standard medium",
          [](vmix::PinFactory& p) {
              // The medium id stays the standard one, so the set GUID alone has to rule it out.
              p.mediums = { { { kOtherGuid, KSMEDIUM_TYPE_ANYINSTANCE, 0 } } };
          } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer().Reset();
        vmix::PinFactory pin = CapturePinWith({ vmix::MixerRange(14) });
        c.change(pin);
        Mixer().SetTopology(CaptureOnly(pin));
        HRESULT hr = E_FAIL;
        CKsFilter filter(MixerCapturePath().c_str(), &hr);
        ASSERT_EQ(filter.Instantiate(), S_OK);
        // Preset to success, so the E_FAIL expected below has to come from the constructor.
        hr = S_OK;
        CKsAudCapPin capturePin(&filter, vmix::kCaptureSinkPin, &hr);
        EXPECT_EQ(hr, E_FAIL);
    }

    // Multiple-item replies whose count does not fit their size.
    for (ULONG id : { KSPROPERTY_PIN_DATARANGES, KSPROPERTY_PIN_INTERFACES,
                      KSPROPERTY_PIN_MEDIUMS }) {
        SCOPED_TRACE(id);
        Mixer().Reset();
        Mixer().SetTopology(CaptureOnly(CapturePinWith({ vmix::MixerRange(14) })));
        // Spoils one of the three list replies per round and leaves the other two whole, so the
        // failure belongs to the check on that reply. The rule goes in after Reset and before the
        // pin asks.
        vmix::PropertyRule rule;
        rule.set = KSPROPSETID_Pin;
        rule.id = id;
        rule.action = vmix::PropertyAction::CountOverSize;
        Mixer().AddPropertyRule(rule);
        HRESULT hr = E_FAIL;
        CKsFilter filter(MixerCapturePath().c_str(), &hr);
        ASSERT_EQ(filter.Instantiate(), S_OK);
        CKsAudCapPin capturePin(&filter, vmix::kCaptureSinkPin, &hr);
        EXPECT_EQ(hr, E_FAIL);
    }
}

// A refused request is retried in whole pages, then doubled three times,
// whatever its size; what the device grants is what the pin holds.
TEST_F(PinTest, BufferRequestsAreRetriedAndTheGrantIsKept)
{
    // requests and lastRequested are what the mixer saw; grantedBytes is what the caller gets
    // back.
    struct Case {
        const char* name;
        vmix::BufferPolicy policy;
        ULONG requested;
        bool granted;
        ULONG requests;
        ULONG lastRequested;
        ULONG grantedBytes;
    };
    // 100000 is sent as it is, then rounded up to 25 pages (102400), then doubled to 204800,
    // 409600 and 819200: five requests. A size already in whole pages skips the rounding step, so
    // 4096 ends at 32768 after four. 50176 becomes 53248, then 106496, the first at or above
    // 65536.
    const Case cases[] = {
        { "refused from 4096", { vmix::BufferGrant::Refuse, 0 }, 4096, false, 4, 32768, 0 },
        { "refused at 32768", { vmix::BufferGrant::Refuse, 0 }, 32768, false, 4, 262144, 0 },
        { "refused at 100000", { vmix::BufferGrant::Refuse, 0 }, 100000, false, 5, 819200, 0 },
        { "granted from 16384", { vmix::BufferGrant::RefuseBelow, 16384 }, 4096, true, 3, 16384, 16384 },
        { "granted from 65536", { vmix::BufferGrant::RefuseBelow, 65536 }, 50176, true, 3, 106496, 106496 },
        { "granted at once", { vmix::BufferGrant::Exact, 0 }, 4096, true, 1, 4096, 4096 },
        // 73 frames of 56 bytes asked, 54 granted.
        { "granted less", { vmix::BufferGrant::Less, 0 }, 4096, true, 1, 4096, 54 * 56 },
        { "granted more", { vmix::BufferGrant::RoundUp, 4096 }, 3000, true, 1, 3000, 4096 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer().Reset();
        Mixer().SetBufferPolicy(c.policy);
        CKsAudCapPin* pPin = OpenDefaultCapturePin();
        ASSERT_NE(pPin, nullptr);
        // Both outputs start as junk, so the null and 0 expected after a refusal prove that the
        // call clears them.
        void* pBuffer = reinterpret_cast<void*>(1);
        ULONG cbBuffer = 1;
        HRESULT hr = pPin->AllocateBuffersWithNotification(c.requested, &pBuffer, &cbBuffer);
        EXPECT_EQ(SUCCEEDED(hr), c.granted);
        EXPECT_EQ(BufferRequests(), c.requests);
        std::vector<vmix::PinStatus> pins = Mixer().OpenPins();
        ASSERT_EQ(pins.size(), 1u);
        EXPECT_EQ(pins[0].lastRequestedBufferSize, c.lastRequested);
        if (c.granted) {
            EXPECT_EQ(pBuffer, pins[0].buffer);
            EXPECT_EQ(cbBuffer, c.grantedBytes);
            EXPECT_EQ(pins[0].bufferSize, c.grantedBytes);
            EXPECT_TRUE(pins[0].eventRegistered);
            // Drops the event registration before the filter closes.
            pPin->FreeBuffersWithNotification();
        } else {
            EXPECT_EQ(pBuffer, nullptr);
            EXPECT_EQ(cbBuffer, 0u);
        }
        // Closes filter and pin before the next round resets the mixer, and keeps the count of
        // open pins at one.
        m_filter.reset();
    }
}

// The size is checked first: no property request goes out and no event is left behind for a size
// of 0.
TEST_F(PinTest, ZeroBufferSizeIsRefusedWithoutARequest)
{
    CKsAudCapPin* pPin = OpenDefaultCapturePin();
    ASSERT_NE(pPin, nullptr);
    void* pBuffer = nullptr;
    ULONG cbBuffer = 0;
    EXPECT_EQ(pPin->AllocateBuffersWithNotification(0, &pBuffer, &cbBuffer), E_INVALIDARG);
    EXPECT_EQ(BufferRequests(), 0u);
    EXPECT_EQ(pPin->m_hNotificationEvent, nullptr);
}

TEST_F(PinTest, ReallocationAfterFreeKeepsTheBufferAndRegistersANewEvent)
{
    CKsAudCapPin* pPin = OpenDefaultCapturePin();
    ASSERT_NE(pPin, nullptr);
    void* pFirst = nullptr;
    ULONG cbFirst = 0;
    ASSERT_EQ(pPin->AllocateBuffersWithNotification(2048, &pFirst, &cbFirst), S_OK);
    ASSERT_NE(pPin->m_hNotificationEvent, nullptr);
    EXPECT_EQ(Mixer().GetCounters().registeredEvents, 1u);

    // Freeing undoes the event alone: the handle is cleared and unregistered, while the pin goes
    // on holding the device's buffer.
    pPin->FreeBuffersWithNotification();
    EXPECT_EQ(pPin->m_hNotificationEvent, nullptr);
    EXPECT_EQ(Mixer().GetCounters().registeredEvents, 0u);

    void* pSecond = nullptr;
    ULONG cbSecond = 0;
    // Asks for 8192 but gets the first buffer and its size, so a caller must go by the size
    // returned and not by the one it asked for.
    ASSERT_EQ(pPin->AllocateBuffersWithNotification(8192, &pSecond, &cbSecond), S_OK);
    EXPECT_EQ(pSecond, pFirst);
    EXPECT_EQ(cbSecond, cbFirst);
    // Still the one request from the first allocation, whereas the event registration below counts
    // two, one per allocation.
    EXPECT_EQ(BufferRequests(), 1u);
    EXPECT_EQ(Mixer().GetCounters().registeredEvents, 1u);
    EXPECT_EQ(Mixer().PropertyCount(KSPROPSETID_RtAudio,
                                    KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT),
              2u);
    pPin->FreeBuffersWithNotification();
}

TEST_F(PinTest, PositionAndLatencyRequests)
{
    CKsAudCapPin* pPin = OpenDefaultCapturePin();
    ASSERT_NE(pPin, nullptr);
    // Null is turned down before the device is asked, which the two zero counts below confirm.
    EXPECT_EQ(pPin->GetPosition(nullptr), E_INVALIDARG);
    EXPECT_EQ(pPin->SetPosition(nullptr), E_INVALIDARG);
    EXPECT_EQ(pPin->GetHWLatency(nullptr), E_INVALIDARG);
    EXPECT_EQ(Mixer().PropertyCount(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION), 0u);
    EXPECT_EQ(Mixer().PropertyCount(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY), 0u);

    KSAUDIO_POSITION position = { 0xDEADF00D, 0xDEADF00D };
    EXPECT_EQ(pPin->GetPosition(&position), S_OK);
    EXPECT_EQ(Mixer().PropertyCount(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION), 1u);
    // Filled with a pattern, so the values compared at the end cannot be leftovers of a zeroed
    // struct.
    KSRTAUDIO_HWLATENCY latency = { 0xDEADF00D, 0xDEADF00D, 0xDEADF00D };
    // Refused, as many devices do, until the mixer is told to offer it.
    EXPECT_TRUE(FAILED(pPin->GetHWLatency(&latency)));
    Mixer().OfferHardwareLatency(true);
    EXPECT_EQ(pPin->GetHWLatency(&latency), S_OK);
    const KSRTAUDIO_HWLATENCY& expected =
        vmix::DefaultTopology().interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].hwLatency;
    EXPECT_EQ(latency.FifoSize, expected.FifoSize);
    EXPECT_EQ(latency.ChipsetDelay, expected.ChipsetDelay);
    EXPECT_EQ(latency.CodecDelay, expected.CodecDelay);
}

TEST_F(PinTest, EventLeftByARefusedRegistrationIsClosedWithThePin)
{
    // Fails just the event registration; the buffer request before it is still granted, which
    // leaves the allocation half done.
    vmix::PropertyRule rule;
    rule.set = KSPROPSETID_RtAudio;
    rule.id = KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT;
    rule.action = vmix::PropertyAction::Fail;
    Mixer().AddPropertyRule(rule);
    CKsAudCapPin* pPin = OpenDefaultCapturePin();
    ASSERT_NE(pPin, nullptr);
    void* pBuffer = nullptr;
    ULONG cbBuffer = 0;
    // A failed call can thus leave the pin holding a buffer and an event, and closing the pin has
    // to clear up both.
    EXPECT_TRUE(FAILED(pPin->AllocateBuffersWithNotification(4096, &pBuffer, &cbBuffer)));
    // The granted buffer and the event stay recorded.
    EXPECT_NE(pPin->m_pRtBuffer, nullptr);
    // Copied now, because the pin is gone after the reset.
    HANDLE hEvent = pPin->m_hNotificationEvent;
    ASSERT_NE(hEvent, nullptr);
    m_filter.reset();
    DWORD flags = 0;
    // GetHandleInformation fails on a closed handle. It is asked right after the reset, before a
    // new handle could take the same value.
    EXPECT_FALSE(GetHandleInformation(hEvent, &flags));
}
