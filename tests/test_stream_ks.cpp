// The kernel-streaming streams and the driver's run figures, in the
// driver's own objects over the virtual mixer of this program.
#include <gtest/gtest.h>

#include <vector>

#include "driver/AsioDriver.h"
#include "device/KsAudPin.h"
#include "stream/LoopedCaptureKS.h"
#include "stream/PinPosition.h"
#include "stream/StandardCaptureKS.h"
#include "stream/StandardRenderKS.h"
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
        ASSERT_NE(m_driver->Device().CapturePin(), nullptr);
        ASSERT_NE(m_driver->Device().RenderPin(), nullptr);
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
    // A half to fill, then the two blocks written ahead of the one that
    // carries the host's answer, beyond the looped render pin's read-ahead
    // and a position step.
    const ULONG trip = 256u + 2 * 256 + VirtualMixer().GetStreamModel().fifoFrames + kPositionStepFrames;
    EXPECT_EQ(m_driver->Run().LatencySamples(), trip);
    ASSERT_TRUE(host.WaitSwitches(20, 10000));
    EXPECT_GE(m_driver->Run().DropOuts(), 1u);
    EXPECT_EQ(Asio()->stop(), ASE_OK);

    // A new run starts its figures afresh.
    host.slowSwitch = -1;
    ASSERT_EQ(Asio()->start(), ASE_OK);
    EXPECT_EQ(m_driver->Run().LatencySamples(), trip);
    EXPECT_EQ(Asio()->stop(), ASE_OK);
}

TEST_F(StreamKs, RefusedLoopedBufferLeavesAStreamWithoutPackets)
{
    VirtualMixer().SetBufferPolicy({vmix::BufferGrant::Refuse, 0});
    {
        CLoopedCaptureKS capture(kStreamPackets, 14 * 256, m_driver->Device().CapturePin());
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

// A looped buffer of four blocks: the device notifies at its middle and
// end, and the blocks between are found by its position; each holds the
// device's next samples, in turn. A device that grants a few samples more
// leaves them to the last block, and the blocks then begin inside frames.
TEST_F(StreamKs, CaptureRingHandsOutBlocksInTurn)
{
    const ULONG block = 14 * 256;
    for (ULONG extra : {0u, 5u}) {
        SCOPED_TRACE(testing::Message() << extra << " samples more");
        VirtualMixer().SetBufferPolicy({extra ? vmix::BufferGrant::AddBytes : vmix::BufferGrant::Exact,
                                        extra * ULONG(sizeof(INT32))});
        CKsAudCapPin* pin = m_driver->Device().CapturePin();
        ASSERT_EQ(pin->RenewLoopedBuffer(), S_OK);
        CLoopedCaptureKS capture(4, block, pin);
        ASSERT_EQ(capture.m_nPackets, 4u);
        EXPECT_EQ(capture.GetPacketSamples(), block);
        EXPECT_EQ(capture.GetBufferSamples(), block + extra);
        EXPECT_EQ(capture.GetData(), nullptr) << "nothing is current before a wait";
        ASSERT_EQ(capture.Start(), S_OK);
        std::vector<ULONGLONG> starts;
        for (ULONG k = 0; k < 10; ++k) {
            ASSERT_TRUE(capture.WaitPacket(kPacketWaitMs)) << k;
            const ULONG index = capture.m_nCurrentPacket;
            EXPECT_EQ(capture.GetSampleCount(), index == 3 ? block + extra : block) << k;
            const INT32* data = capture.GetData();
            ASSERT_NE(data, nullptr);
            ULONGLONG start = 0;
            ASSERT_TRUE(capture.GetPacketStart(&start));
            EXPECT_EQ(data, static_cast<const INT32*>(capture.m_pPackets[index].Header.Data));
            EXPECT_EQ(vmix::CaptureSampleChannel(data[0]), start % 14) << k;
            EXPECT_EQ(vmix::CaptureSampleFrame(data[0]), (start / 14) & 0xFFFF) << k;
            starts.push_back(start);
            capture.ReleasePacket();
            EXPECT_EQ(capture.GetData(), data) << "looped blocks stay current";
        }
        // In turn, unless the machine held this thread up past the buffer.
        if (starts.back() == 9 * block + 2 * extra) {
            for (ULONG k = 0; k < starts.size(); ++k)
                EXPECT_EQ(starts[k], k * block + k / 4 * extra) << k;
        }
    }
}

// A look that follows another closely takes its answer; a look after the
// answer has aged asks the device again. (How soon "closely" is depends on
// the machine: the first half is judged over several tries.)
TEST_F(StreamKs, PositionLooksTakeARecentAnswerAndAskOnceItIsOld)
{
    CKsAudCapPin* pin = m_driver->Device().CapturePin();
    ASSERT_EQ(pin->RenewLoopedBuffer(), S_OK);
    CLoopedCaptureKS capture(4, 14 * 256, pin);
    ASSERT_EQ(capture.m_nPackets, 4u);
    ASSERT_EQ(capture.Start(), S_OK);
    CPinPosition position(pin, 14, 4 * 14 * 256);
    auto asked = [] { return VirtualMixer().PropertyCount(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION); };
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
        ULONGLONG played = 0, recent = 0;
        ASSERT_TRUE(position.Played(&played));
        const ULONG before = asked();
        ASSERT_TRUE(position.Recent(&recent));
        reused = asked() == before && recent == played;
    }
    EXPECT_TRUE(reused) << "a look straight after an answer asked the device again every time";
    for (int k = 0; k < 3; ++k) {
        Sleep(2);
        const ULONG before = asked();
        ULONGLONG recent = 0;
        ASSERT_TRUE(position.Recent(&recent));
        EXPECT_EQ(asked(), before + 1) << "an answer " << kRecentAnswerUs << " us old or more is asked again";
    }
}

// A standard capture pin whose read requests all went by while the thread
// was away fills the next one from wherever the device is then: the stream
// comes back onto its packet grid (every packet beginning on a multiple of
// the packet) with one shorter packet, and every packet's start is where
// its samples lie.
TEST_F(StreamKs, StandardCaptureComesBackOntoItsPacketGrid)
{
    delete m_driver;
    vmix::Topology t = VirtualMixer().GetTopology();
    t.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].interfaces = {
        KSINTERFACE_STANDARD_STREAMING};
    VirtualMixer().SetTopology(t);
    m_driver = new CAsioDriver(nullptr);
    ASSERT_EQ(m_driver->init(nullptr), ASIOTrue);
    CKsAudCapPin* pin = m_driver->Device().CapturePin();
    ASSERT_NE(pin, nullptr);
    ASSERT_FALSE(pin->m_fLooped);

    const ULONG packet = 14 * 256;
    CStandardCaptureKS capture(4, packet, pin);
    ASSERT_EQ(capture.m_nPackets, 4u);
    ASSERT_EQ(capture.Start(), S_OK);
    Sleep(60); // four packets are 21 ms
    ASSERT_GT(VirtualMixer().GetCounters().droppedFrames, 0u);
    unsigned onGrid = 0, shortened = 0;
    bool offGrid = false; // the device may resume on the grid by chance
    for (int k = 0; k < 40 && onGrid < 4; ++k) {
        ASSERT_TRUE(capture.WaitPacket(kPacketWaitMs)) << k;
        ULONGLONG start = 0;
        ASSERT_TRUE(capture.GetPacketStart(&start));
        const ULONG count = capture.GetSampleCount();
        const INT32* data = capture.GetData();
        ASSERT_NE(data, nullptr);
        ASSERT_GT(count, 0u);
        EXPECT_EQ(vmix::CaptureSampleFrame(data[0]), (start / 14) & 0xFFFF) << k;
        EXPECT_EQ(vmix::CaptureSampleChannel(data[count - 1]), 13u) << "whole frames";
        shortened += count < packet;
        offGrid = offGrid || start % packet != 0;
        onGrid = k >= 4 && start % packet == 0 && count == packet ? onGrid + 1 : 0;
        capture.ReleasePacket();
    }
    EXPECT_EQ(onGrid, 4u) << "four whole packets on the grid";
    if (offGrid) {
        EXPECT_GE(shortened, 1u);
    }
}

// A render pin of standard streaming: its ring of write requests.
TEST_F(StreamKs, RenderRingQueuesSilenceAndDiscardsItWhenDestroyed)
{
    delete m_driver;
    VirtualMixer().Configure("render=standard");
    m_driver = new CAsioDriver(nullptr);
    ASSERT_EQ(m_driver->init(nullptr), ASIOTrue);
    ASSERT_FALSE(m_driver->Device().RenderPin()->m_fLooped);
    const ULONG writes = VirtualMixer().GetCounters().writes;
    {
        CStandardRenderKS render(kStreamPackets, 2 * 256, m_driver->Device().RenderPin());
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
    CKsAudCapPin* pin = m_driver->Device().CapturePin();
    ASSERT_NE(pin, nullptr);
    pin->ClosePin();
    ASSERT_EQ(pin->Instantiate(FALSE), S_OK);
    ASSERT_FALSE(pin->m_fLooped);

    {
        CStandardCaptureKS capture(kStreamPackets, 14 * 256, pin);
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

} // namespace
