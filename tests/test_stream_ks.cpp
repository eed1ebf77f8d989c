// The kernel-streaming streams and the driver's run figures, in the
// driver's own objects over the virtual mixer of this program.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/AsioDriver.h"
#include "device/KsAudPin.h"
#include "stream/InputCaptureKS.h"
#include "stream/OutputRenderKS.h"
#include "stream/StreamThread.h"
#include "tests/test_stream_host.h"
#include "vmix/VirtualMixer.h"

using namespace kelvane_test;

namespace {

class StreamKs : public ::testing::Test {
protected:
    void SetUp() override
    {
        VirtualMixer().Reset();
        m_driver = new CAsioDriver(nullptr);
        ASSERT_EQ(m_driver->init(nullptr), ASIOTrue);
        ASSERT_NE(m_driver->m_pCapturePin, nullptr);
        ASSERT_NE(m_driver->m_pRenderPin, nullptr);
    }
    void TearDown() override
    {
        delete m_driver;
        VirtualMixer().Reset();
    }
    IASIO* Asio() { return m_driver; }

    CAsioDriver* m_driver = nullptr;
};

TEST_F(StreamKs, SlowHostCallbackCountsADropOutAndLatencyIsTheRoundTrip)
{
    CRecordingHost host({0, 1}, {0, 1});
    host.slowSwitch = 10;
    host.slowMs = 300;
    ASSERT_EQ(host.CreateBuffers(Asio(), 256), ASE_OK);
    ASSERT_EQ(Asio()->start(), ASE_OK);
    // Two halves to fill and wait, then the 4 packets of the render ring.
    EXPECT_EQ(m_driver->m_nLatencySamples.load(), 2u * 256 + 4 * 256);
    ASSERT_TRUE(host.WaitSwitches(20, 10000));
    EXPECT_GE(m_driver->m_nDropOuts.load(), 1u);
    EXPECT_EQ(Asio()->stop(), ASE_OK);

    // A new run starts its figures afresh.
    host.slowSwitch = -1;
    ASSERT_EQ(Asio()->start(), ASE_OK);
    EXPECT_EQ(m_driver->m_nLatencySamples.load(), 2u * 256 + 4 * 256);
    EXPECT_EQ(Asio()->stop(), ASE_OK);
}

TEST_F(StreamKs, RefusedLoopedBufferLeavesAStreamWithoutPackets)
{
    VirtualMixer().SetBufferPolicy({vmix::BufferGrant::Refuse, 0});
    {
        CInputCaptureKS capture(kStreamPackets, 14 * 256, m_driver->m_pCapturePin);
        EXPECT_EQ(capture.m_nPackets, 0u);
        EXPECT_EQ(capture.GetPacketSamples(), 0u);
        EXPECT_FALSE(capture.WaitPacket(kPacketWaitMs));
        EXPECT_EQ(capture.GetData(), nullptr);
        capture.ReleasePacket();
        capture.Flush(kPacketWaitMs);
    }
    // The driver's start finds no switches coming and says so; the host is
    // not asked to reset for a run that never started.
    CRecordingHost host({0}, {0});
    ASSERT_EQ(host.CreateBuffers(Asio(), 256), ASE_OK);
    EXPECT_EQ(Asio()->start(), ASE_HWMalfunction);
    EXPECT_EQ(host.Resets(), 0);
    EXPECT_EQ(VirtualMixer().GetCounters().registeredEvents, 0u);
}

TEST_F(StreamKs, CaptureRingHandsOutHalvesInTurn)
{
    CInputCaptureKS capture(kStreamPackets, 14 * 256, m_driver->m_pCapturePin);
    ASSERT_EQ(capture.m_nPackets, 2u);
    EXPECT_EQ(capture.GetPacketSamples(), 14u * 256);
    EXPECT_EQ(capture.GetData(), nullptr) << "nothing is current before a wait";
    ASSERT_EQ(capture.Start(), S_OK);
    for (ULONG k = 0; k < 4; ++k) {
        ASSERT_TRUE(capture.WaitPacket(kPacketWaitMs)) << k;
        EXPECT_EQ(capture.m_nCurrentPacket, k % 2);
        EXPECT_EQ(capture.GetSampleCount(), 14u * 256);
        const INT32* data = capture.GetData();
        ASSERT_NE(data, nullptr);
        // Each half holds 256 whole frames of the device's signal, in turn.
        EXPECT_EQ(vmix::CaptureSampleChannel(data[0]), 0u);
        EXPECT_EQ(vmix::CaptureSampleFrame(data[0]) % 256, 0u);
        capture.ReleasePacket();
        EXPECT_EQ(capture.m_nCurrentPacket, k % 2) << "looped halves stay current";
    }
}

TEST_F(StreamKs, RenderRingQueuesSilenceAndDiscardsItWhenDestroyed)
{
    const ULONG writes = VirtualMixer().GetCounters().writes;
    {
        COutputRenderKS render(kStreamPackets, 2 * 256, m_driver->m_pRenderPin);
        ASSERT_EQ(render.m_nPackets, 4u);
        EXPECT_EQ(VirtualMixer().GetCounters().writes, writes + 4);
        EXPECT_EQ(VirtualMixer().GetCounters().outstandingRequests, 4u);
        EXPECT_FALSE(render.WaitPacket(50)) << "nothing plays before Start";
        EXPECT_EQ(render.m_nCurrentPacket, 0u);
    }
    const vmix::Counters after = VirtualMixer().GetCounters();
    EXPECT_EQ(after.outstandingRequests, 0u);
    EXPECT_EQ(after.renderedFrames, 0u);
}

// A capture pin opened for standard streaming (the device layer opens
// capture looped; reopened here): read requests cycle through the ring in
// order, and a whole run hands the host gapless input.
TEST_F(StreamKs, StandardStreamingCapture)
{
    delete m_driver;
    vmix::Topology t = VirtualMixer().GetTopology();
    t.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].interfaces = {
        KSINTERFACE_STANDARD_STREAMING, KSINTERFACE_STANDARD_LOOPED_STREAMING};
    VirtualMixer().SetTopology(t);
    m_driver = new CAsioDriver(nullptr);
    ASSERT_EQ(m_driver->init(nullptr), ASIOTrue);
    CKsAudCapPin* pin = m_driver->m_pCapturePin;
    ASSERT_NE(pin, nullptr);
    pin->ClosePin();
    ASSERT_EQ(pin->Instantiate(FALSE), S_OK);
    ASSERT_FALSE(pin->m_fLooped);

    {
        CInputCaptureKS capture(kStreamPackets, 14 * 256, pin);
        ASSERT_EQ(capture.m_nPackets, 4u);
        EXPECT_EQ(VirtualMixer().GetCounters().outstandingRequests, 4u);
        ASSERT_EQ(capture.Start(), S_OK);
        std::vector<uint32_t> frames;
        for (ULONG k = 0; k < 6; ++k) {
            ASSERT_TRUE(capture.WaitPacket(kPacketWaitMs)) << k;
            EXPECT_EQ(capture.m_nCurrentPacket, k % 4);
            EXPECT_EQ(capture.GetSampleCount(), 14u * 256);
            const INT32* data = capture.GetData();
            ASSERT_NE(data, nullptr);
            frames.push_back(vmix::CaptureSampleFrame(data[0]));
            EXPECT_EQ(vmix::CaptureSampleChannel(data[13]), 13u);
            capture.ReleasePacket();
            EXPECT_EQ(capture.GetData(), nullptr);
            EXPECT_EQ(capture.GetSampleCount(), 0u);
            capture.ReleasePacket(); // a second release hands nothing back
        }
        // Packets come in ring order with the device's frames in turn (unless
        // the machine held this thread up past what the ring holds).
        if (VirtualMixer().GetCounters().droppedFrames == 0) {
            for (ULONG k = 0; k < frames.size(); ++k)
                EXPECT_EQ(frames[k], (k * 256) & 0xFFFF) << k;
        }
    }
    EXPECT_EQ(VirtualMixer().GetCounters().outstandingRequests, 0u);

    CRecordingHost host({0, 13}, {0, 1});
    ASSERT_EQ(host.CreateBuffers(Asio(), 512), ASE_OK);
    ASSERT_EQ(Asio()->start(), ASE_OK);
    ASSERT_TRUE(host.WaitSwitches(8, 10000));
    ASSERT_EQ(Asio()->stop(), ASE_OK);
    // Standard streaming keeps four packets queued: a stall shows in the
    // device's count of frames that found no request.
    if (VirtualMixer().GetCounters().droppedFrames == 0) {
        const std::vector<INT32> left = host.Input(0), last = host.Input(1);
        const uint32_t first = vmix::CaptureSampleFrame(DeviceSampleOf(left[0]));
        for (size_t i = 0; i < left.size(); ++i) {
            ASSERT_EQ(DeviceSampleOf(left[i]), vmix::CaptureSample(0, static_cast<uint32_t>(first + i))) << i;
            ASSERT_EQ(DeviceSampleOf(last[i]), vmix::CaptureSample(13, static_cast<uint32_t>(first + i))) << i;
        }
    }
    EXPECT_EQ(VirtualMixer().GetCounters().outstandingRequests, 0u);
}

// Frames of the device's signal on channel `channel` in `frames` samples of
// a capture stream of `stride` channels, or of one host input (stride 1):
// true when they run on one by one from the first, as a whole half does.
bool RunsOn(const std::vector<INT32>& samples, size_t at, ULONG frames, ULONG stride, bool host)
{
    auto frameOf = [&](size_t i) {
        const INT32 v = samples[at + i * stride];
        return vmix::CaptureSampleFrame(host ? DeviceSampleOf(v) : v);
    };
    const uint32_t first = frameOf(0);
    for (ULONG f = 1; f < frames; ++f)
        if (frameOf(f) != ((first + f) & 0xFFFF))
            return false;
    return true;
}

// The notification event resets itself: a thread held up for more than a
// half gets one wake for two notifications, and the half next in turn is
// then the one the device is writing. The stream finds this from the
// device's position, takes the half completed last and counts the skip;
// every half after each hold-up is whole again.
TEST_F(StreamKs, LateWakeRejoinsTheDeviceAndCountsTheSkip)
{
    constexpr ULONG kChannels = 14, kFrames = 256;
    CInputCaptureKS capture(kStreamPackets, kChannels * kFrames, m_driver->m_pCapturePin);
    ASSERT_EQ(capture.m_nPackets, 2u);
    ASSERT_EQ(capture.Start(), S_OK);
    std::vector<INT32> half(kChannels * kFrames);
    constexpr int kRounds = 4, kHalvesPerRound = 6;
    int judged = 0, torn = 0;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(capture.WaitPacket(kPacketWaitMs)) << round;
        // Held up until the device has signalled twice more.
        const ULONG seen = VirtualMixer().GetCounters().notifications;
        const DWORD t0 = GetTickCount();
        while (VirtualMixer().GetCounters().notifications < seen + 2 && GetTickCount() - t0 < 5000)
            Sleep(1);
        for (int k = 0; k < kHalvesPerRound; ++k) {
            ASSERT_TRUE(capture.WaitPacket(kPacketWaitMs)) << round << " " << k;
            const ULONG before = VirtualMixer().GetCounters().notifications;
            const INT32* data = capture.GetData();
            ASSERT_NE(data, nullptr);
            ASSERT_EQ(capture.GetSampleCount(), kChannels * kFrames);
            std::memcpy(half.data(), data, sizeof(INT32) * half.size());
            // A notification during the copy means this thread was held up
            // again by the machine: that half proves nothing.
            if (VirtualMixer().GetCounters().notifications != before)
                continue;
            ++judged;
            if (!RunsOn(half, 0, kFrames, kChannels, false) ||
                !RunsOn(half, kChannels - 1, kFrames, kChannels, false))
                ++torn;
        }
    }
    ASSERT_GE(judged, kRounds * kHalvesPerRound / 2);
    EXPECT_EQ(torn, 0) << "of " << judged << " halves";
    EXPECT_GE(capture.GetSkips(), static_cast<ULONG>(kRounds));
}

// Through the driver: one slow buffer switch holds the stream thread up for
// about two and a half halves. The host's input runs on whole halves of the
// device's signal afterwards, and the loss is counted as a drop-out.
TEST_F(StreamKs, SlowSwitchLeavesTheInputWholeAfterwards)
{
    constexpr long kSize = 256, kSwitches = 40, kSlow = 10;
    CRecordingHost host({0, 13}, {0, 1}, kSwitches + 8);
    host.slowSwitch = kSlow;
    host.slowMs = 13;
    ASSERT_EQ(host.CreateBuffers(Asio(), kSize), ASE_OK);
    ASSERT_EQ(Asio()->start(), ASE_OK);
    ASSERT_TRUE(host.WaitSwitches(kSwitches, 20000));
    ASSERT_EQ(Asio()->stop(), ASE_OK);
    EXPECT_GE(m_driver->m_nDropOuts.load(), 1u);
    const std::vector<INT32> left = host.Input(0), last = host.Input(1);
    ASSERT_GE(left.size(), static_cast<size_t>(kSwitches * kSize));
    // A machine that stalls the thread again may break a half or two; a
    // stream out of step with the device reads halves as they are written.
    auto frameAt = [](const std::vector<INT32>& input, size_t i) {
        return vmix::CaptureSampleFrame(DeviceSampleOf(input[i]));
    };
    int broken = 0;
    for (long k = kSlow + 2; k < kSwitches; ++k) {
        const size_t at = static_cast<size_t>(k) * kSize;
        if (!RunsOn(left, at, kSize, 1, true) || !RunsOn(last, at, kSize, 1, true) ||
            frameAt(last, at) != ((frameAt(last, at - 1) + 1) & 0xFFFF))
            ++broken;
    }
    EXPECT_LE(broken, 3) << "of " << kSwitches - kSlow - 2 << " halves";
}

} // namespace
