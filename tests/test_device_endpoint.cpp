// Opening the mixer's capture and render endpoints: the formats tried, in
// which order, and the fallbacks.
#include "tests/test_device_fixture.h"

#include <cstring>

using device_test::MixerTest;

namespace {

// KSPIN_CONNECT and KSDATAFORMAT before the wave format of a connect block:
// 128 bytes on 32-bit Windows, 136 on 64-bit.
constexpr size_t kConnectHeader = sizeof(void*) == 8 ? 136 : 128;

// The wave format of one pin-creation attempt, as the device saw it.
WAVEFORMATEXTENSIBLE AttemptFormat(const vmix::ConnectAttempt& attempt)
{
    // Starts zeroed, so whatever the block doesn't carry reads as 0: after a plain PCM attempt the
    // channel mask and subformat are 0.
    WAVEFORMATEXTENSIBLE wfx = {};
    size_t offset = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);
    // The size test must come before the subtraction, which is unsigned and would wrap for a block
    // shorter than the headers. The minimum keeps the copy inside the block, since a plain PCM
    // attempt brings only 18 bytes of format, not the 40 of a WAVEFORMATEXTENSIBLE.
    if (attempt.block.size() > offset)
        memcpy(&wfx, attempt.block.data() + offset,
               std::min(sizeof(wfx), attempt.block.size() - offset));
    return wfx;
}

// The interface id the pin was asked for, read from the KSPIN_CONNECT at the front of the block.
// The block must hold at least that structure; unlike AttemptFormat, nothing here checks its size.
ULONG AttemptInterface(const vmix::ConnectAttempt& attempt)
{
    return reinterpret_cast<const KSPIN_CONNECT*>(attempt.block.data())->Interface.Id;
}

// Keeps the opened filters alive for the length of a test. The raw pointers from Capture and
// Render are borrowed: they go stale when the same helper is called again or its holder is reset.
class EndpointTest : public MixerTest {
protected:
    // The mixer with ranges that take 32-bit samples too, so that the plain
    // PCM format (32 bits per sample) passes them.
    static vmix::Topology WithThirtyTwoBitRanges()
    {
        // Works on its own copy of the topology, so a test has to hand the result to SetTopology,
        // and the tests do so before they open a filter.
        vmix::Topology topology = vmix::DefaultTopology();
        topology.interfaces[vmix::kMixerCapture]
            .filter.pins[vmix::kCaptureSinkPin]
            .dataRanges[0]
            .maximumBitsPerSample = 32;
        topology.interfaces[vmix::kMixerRender]
            .filter.pins[vmix::kRenderSinkPin]
            .dataRanges[0]
            .maximumBitsPerSample = 32;
        return topology;
    }

    void TearDown() override
    {
        // The filters must go before the base class takes its fixture down. Left to the
        // destructors, they would be closed only after MixerTest::TearDown had run.
        m_capture.reset();
        m_render.reset();
        MixerTest::TearDown();
    }

    CKsAudCapFilter* Capture()
    {
        // If the filter doesn't open, the holder is empty and the caller gets null, which is why
        // each test asserts on the pointer before using it.
        m_capture = OpenFilter<CKsAudCapFilter>(MixerCapturePath());
        return m_capture.get();
    }
    CKsAudRenFilter* Render()
    {
        m_render = OpenFilter<CKsAudRenFilter>(MixerRenderPath());
        return m_render.get();
    }

    std::unique_ptr<CKsAudCapFilter> m_capture;
    std::unique_ptr<CKsAudRenFilter> m_render;
};

} // namespace

// Checks the wave format by itself, without opening any device. Block align is channels times 4
// bytes, because 24 valid bits travel in a 32-bit container: 14 channels give 56, and at 48000 Hz
// that makes 2688000 bytes per second.
TEST(EndpointFormat, FieldsFollowRateAndChannels)
{
    struct Case {
        double rate;
        WORD channels;
        DWORD samplesPerSec;
        WORD blockAlign;
    };
    const Case cases[] = {
        { 48000.0, 14, 48000, 56 },
        { 48000.0, 2, 48000, 8 },
        { 44100.9, 2, 44100, 8 }, // the rate is truncated
    };
    for (const Case& c : cases) {
        WAVEFORMATEXTENSIBLE wfx = EndpointWaveFormat(c.rate, c.channels, 3);
        EXPECT_EQ(wfx.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(wfx.Format.nChannels, c.channels);
        EXPECT_EQ(wfx.Format.nSamplesPerSec, c.samplesPerSec);
        EXPECT_EQ(wfx.Format.nBlockAlign, c.blockAlign);
        EXPECT_EQ(wfx.Format.nAvgBytesPerSec, c.samplesPerSec * c.blockAlign);
        EXPECT_EQ(wfx.Format.wBitsPerSample, 32);
        // 22 is what WAVEFORMATEXTENSIBLE adds after the 18 bytes of WAVEFORMATEX.
        EXPECT_EQ(wfx.Format.cbSize, 22);
        EXPECT_EQ(wfx.Samples.wValidBitsPerSample, 24);
        EXPECT_EQ(wfx.dwChannelMask, 3u);
        EXPECT_TRUE(IsEqualGUID(wfx.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));

        // Converts the same structure in place: the tag changes and the extension fields are
        // cleared, while the container size and block align stay as they were.
        MakePlainWaveFormat(&wfx);
        EXPECT_EQ(wfx.Format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(wfx.Format.cbSize, 0);
        EXPECT_EQ(wfx.Format.nBlockAlign, c.blockAlign);
        EXPECT_EQ(wfx.Format.wBitsPerSample, 32);
        EXPECT_EQ(wfx.Samples.wValidBitsPerSample, 0);
        EXPECT_EQ(wfx.dwChannelMask, 0u);
        EXPECT_TRUE(IsEqualGUID(wfx.SubFormat, GUID_NULL));
    }
    // These two positions in the table fix the attempt counts in
    // CaptureTriesEveryMaskThenPlainPcm: index 7 is reached on the 8th attempt and index 10 on the
    // 11th.
    EXPECT_EQ(kSpeakerConfigs[7].dwChannelMask, 0xFFu);
    EXPECT_EQ(kSpeakerConfigs[10].dwChannelMask, 0x3FFFu);
}

TEST_F(EndpointTest, DefaultMixerOpensOnTheFirstAttempt)
{
    CKsAudCapFilter* pCapture = Capture();
    ASSERT_NE(pCapture, nullptr);
    CKsAudCapPin* pPin = CreateCaptureEndpoint(pCapture, 48000.0, 14);
    ASSERT_NE(pPin, nullptr);
    // The count matters as much as the pin: a single attempt shows that no fallback was needed
    // with the default ranges and policy.
    std::vector<vmix::ConnectAttempt> attempts = Mixer().ConnectAttempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(AttemptFormat(attempts[0]).dwChannelMask, 0x80000000u);
    EXPECT_EQ(AttemptInterface(attempts[0]),
              static_cast<ULONG>(KSINTERFACE_STANDARD_LOOPED_STREAMING));
    EXPECT_TRUE(CKsIrpTarget::IsValidHandle(pPin->GetHandle()));
}

TEST_F(EndpointTest, CaptureTriesEveryMaskThenPlainPcm)
{
    struct Case {
        const char* name;
        vmix::CreatePolicy policy;
        size_t attempts;
        bool opened;
    };
    // The attempt count tells how far the search went. The table has 11 masks, so a device that
    // refuses the extensible format sees all 11 and then the plain one, 12 in all; one that
    // refuses everything sees the same 12 and no pin results.
    const Case cases[] = {
        { "only 7.1 mask", { vmix::CreateRule::OnlyChannelMask, 0xFF, 0 }, 8, true },
        { "only 14 channel bits", { vmix::CreateRule::OnlyChannelMask, 0x3FFF, 0 }, 11, true },
        { "no extensible format", { vmix::CreateRule::RefuseExtensible, 0, 0 }, 12, true },
        { "nothing", { vmix::CreateRule::RefuseAll, 0, 0 }, 12, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer().Reset();
        // Set again in each round, after the Reset and before the filter is opened. Without the
        // wider ranges the plain format would be turned down before it reached the device, and the
        // 12th attempt would be missing.
        Mixer().SetTopology(WithThirtyTwoBitRanges());
        Mixer().SetCreatePolicy(c.policy);
        CKsAudCapFilter* pCapture = Capture();
        ASSERT_NE(pCapture, nullptr);
        CKsAudCapPin* pPin = CreateCaptureEndpoint(pCapture, 48000.0, 14);
        EXPECT_EQ(pPin != nullptr, c.opened);
        std::vector<vmix::ConnectAttempt> attempts = Mixer().ConnectAttempts();
        ASSERT_EQ(attempts.size(), c.attempts);
        for (size_t i = 0; i < attempts.size(); ++i) {
            SCOPED_TRACE(i);
            WAVEFORMATEXTENSIBLE wfx = AttemptFormat(attempts[i]);
            EXPECT_EQ(wfx.Format.nChannels, 14);
            EXPECT_EQ(wfx.Format.nBlockAlign, 56);
            EXPECT_EQ(AttemptInterface(attempts[i]),
                      static_cast<ULONG>(KSINTERFACE_STANDARD_LOOPED_STREAMING));
            bool last = i + 1 == attempts.size();
            // Compares two truth values: an attempt succeeds exactly when it is the last one of a
            // case that opens. So the search has to stop at its first success, and in the
            // "nothing" case every attempt must have failed.
            EXPECT_EQ(attempts[i].result == 0, last && c.opened);
            // The masks must be tried in table order, and the plain format only after the whole
            // table.
            if (i < static_cast<size_t>(kSpeakerConfigCount)) {
                EXPECT_EQ(wfx.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
                EXPECT_EQ(wfx.dwChannelMask, kSpeakerConfigs[i].dwChannelMask);
                // The block size shows which structure was really sent: on 64-bit Windows 136 + 40
                // = 176 bytes for the extensible format and 136 + 18 = 154 for the plain one.
                EXPECT_EQ(attempts[i].block.size(), kConnectHeader + 40);
            } else {
                EXPECT_EQ(wfx.Format.wFormatTag, WAVE_FORMAT_PCM);
                EXPECT_EQ(attempts[i].block.size(), kConnectHeader + 18);
            }
        }
        // Closes this round's filter before the next round resets the mixer under it.
        m_capture.reset();
    }
}

TEST_F(EndpointTest, OtherChannelCountsMakeOneExtensibleAttempt)
{
    struct Case {
        WORD channels;
        DWORD mask;
    };
    // With 8 channels the mask is 0, so no speaker positions are named; stereo and mono carry
    // their usual masks.
    const Case cases[] = { { 8, 0 }, { 2, KSAUDIO_SPEAKER_STEREO }, { 1, KSAUDIO_SPEAKER_MONO } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        Mixer().Reset();
        Mixer().SetTopology(WithThirtyTwoBitRanges());
        Mixer().SetCreatePolicy({ vmix::CreateRule::RefuseAll, 0, 0 });
        CKsAudCapFilter* pCapture = Capture();
        ASSERT_NE(pCapture, nullptr);
        EXPECT_EQ(CreateCaptureEndpoint(pCapture, 48000.0, c.channels), nullptr);
        std::vector<vmix::ConnectAttempt> attempts = Mixer().ConnectAttempts();
        // Refusing everything brings out the full list of tries: one extensible and one plain,
        // with no walk through the mask table as for 14 channels.
        ASSERT_EQ(attempts.size(), 2u);
        EXPECT_EQ(AttemptFormat(attempts[0]).dwChannelMask, c.mask);
        EXPECT_EQ(AttemptFormat(attempts[0]).Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(AttemptFormat(attempts[1]).Format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(AttemptFormat(attempts[1]).Format.nChannels, c.channels);
        m_capture.reset();
    }
}

TEST_F(EndpointTest, StereoOnlyCaptureDeviceOpensWithTwoChannels)
{
    vmix::Topology topology = vmix::DefaultTopology();
    // Replaces the whole pin factory with a two-channel one that lists only the looped interface.
    topology.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin] =
        vmix::CaptureSinkPin(2, { KSINTERFACE_STANDARD_LOOPED_STREAMING });
    Mixer().SetTopology(topology);
    CKsAudCapFilter* pCapture = Capture();
    ASSERT_NE(pCapture, nullptr);
    // No 14-channel format passes the ranges, so nothing reaches the device.
    EXPECT_EQ(CreateCaptureEndpoint(pCapture, 48000.0, 14), nullptr);
    EXPECT_TRUE(Mixer().ConnectAttempts().empty());
    // Uses the same filter again, so a failed 14-channel search must leave it able to open a pin.
    CKsAudCapPin* pPin = CreateCaptureEndpoint(pCapture, 48000.0, 2);
    ASSERT_NE(pPin, nullptr);
    std::vector<vmix::PinStatus> pins = Mixer().OpenPins();
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].format.Format.nChannels, 2);
    EXPECT_EQ(pins[0].format.dwChannelMask, static_cast<DWORD>(KSAUDIO_SPEAKER_STEREO));
}

TEST_F(EndpointTest, RenderTakesPlainPcmWhenExtensibleIsRefused)
{
    Mixer().SetTopology(WithThirtyTwoBitRanges());
    Mixer().SetCreatePolicy({ vmix::CreateRule::RefuseExtensible, 0, 0 });
    CKsAudRenFilter* pRender = Render();
    ASSERT_NE(pRender, nullptr);
    // Starts at 0 so that the 2 checked below can only have been written by the call.
    int nChannels = 0;
    CKsAudRenPin* pPin = CreateRenderEndpoint(pRender, 48000.0, &nChannels);
    ASSERT_NE(pPin, nullptr);
    EXPECT_EQ(nChannels, 2);
    EXPECT_EQ(pPin->GetType(), 1u);
    std::vector<vmix::ConnectAttempt> attempts = Mixer().ConnectAttempts();
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.back().result, 0u);
    WAVEFORMATEXTENSIBLE last = AttemptFormat(attempts.back());
    EXPECT_EQ(last.Format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(last.Format.nChannels, 2);
    EXPECT_EQ(last.Format.nBlockAlign, 8);
    // The render pin opens with its own interface: looped streaming, the
    // one the WaveRT stack's pin lists.
    EXPECT_EQ(AttemptInterface(attempts.back()),
              static_cast<ULONG>(KSINTERFACE_STANDARD_LOOPED_STREAMING));
    // The plain format may come only as the last resort, so every attempt before the final one
    // must be extensible. Writing i + 1 avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < attempts.size(); ++i)
        EXPECT_EQ(AttemptFormat(attempts[i]).Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
}

TEST_F(EndpointTest, RenderFallbackTriesPinsTheRangesRefuse)
{
    // The range lists another rate, but the device opens the pin anyway.
    vmix::Topology topology = vmix::DefaultTopology();
    vmix::PinFactory& pin = topology.interfaces[vmix::kMixerRender].filter.pins[vmix::kRenderSinkPin];
    // Minimum and maximum are both 44100, so the 48000 Hz asked for below lies outside the range.
    // The pin is a reference into the topology, so this edit must come before SetTopology.
    pin.dataRanges[0].minimumSampleFrequency = pin.dataRanges[0].maximumSampleFrequency = 44100;
    Mixer().SetTopology(topology);
    Mixer().SetCreatePolicy({ vmix::CreateRule::FailWith, 0, 0 });
    CKsAudRenFilter* pRender = Render();
    ASSERT_NE(pRender, nullptr);
    WAVEFORMATEXTENSIBLE wfx = EndpointWaveFormat(48000.0, 2, KSAUDIO_SPEAKER_STEREO);
    // Establishes that the range check refuses this format; the pin opened below can therefore
    // come only from the fallback that ignores the ranges.
    EXPECT_FALSE(pRender->CanCreateRenderPin(&wfx.Format));
    int nChannels = 0;
    EXPECT_NE(CreateRenderEndpoint(pRender, 48000.0, &nChannels), nullptr);
    // The refusal by the ranges never reached the device, so the fallback's first try is the only
    // one counted.
    EXPECT_EQ(Mixer().ConnectAttempts().size(), 1u);
}

TEST_F(EndpointTest, RenderReportsTwoChannelsWhenNothingOpens)
{
    Mixer().SetCreatePolicy({ vmix::CreateRule::RefuseAll, 0, 0 });
    CKsAudRenFilter* pRender = Render();
    ASSERT_NE(pRender, nullptr);
    int nChannels = 0;
    EXPECT_EQ(CreateRenderEndpoint(pRender, 48000.0, &nChannels), nullptr);
    // The channel count is written even when the call returns null.
    EXPECT_EQ(nChannels, 2);
    // Extensible: the viable pin, then the walk; plain: the walk only.
    EXPECT_EQ(Mixer().ConnectAttempts().size(), 3u);
}

TEST_F(EndpointTest, GetCapturePinGivesTheFirstPin)
{
    CKsAudCapFilter* pCapture = Capture();
    ASSERT_NE(pCapture, nullptr);
    CKsAudPin* pPin = nullptr;
    // A null argument is answered with an error code, not dereferenced.
    EXPECT_EQ(pCapture->GetCapturePin(nullptr), E_POINTER);
    EXPECT_EQ(pCapture->GetCapturePin(&pPin), S_OK);
    EXPECT_EQ(pPin, pCapture->m_listPins.GetFirst()->item);
}
