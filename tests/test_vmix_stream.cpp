// The virtual mixer's streaming as the driver relies on it: read and write
// requests that pend and complete in queue order at the device's pace, the
// looped buffer with its notifications per half, reset, unplug, stalls and
// jitter, what the render side keeps, the loopback, and the WaveRT grant.
// Timing is checked only within wide margins: these machines are shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tests/test_vmix_helpers.h"

using namespace vmix_test;

namespace {

constexpr ULONG kFrames = 256;

// Only the difference of two calls has a meaning; the counter does not follow changes of the wall
// clock.
double Seconds()
{
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// One stream packet: a header, an OVERLAPPED with its own event, its memory.
struct Packet {
    // The device is given the addresses of the header, the OVERLAPPED and the samples, so all
    // three must stay in place until the request completes.
    KSSTREAM_HEADER header;
    OVERLAPPED overlapped;
    std::vector<int32_t> data;

    // samples counts all channels: 14 * kFrames for a packet of 14 channels.
    Packet(ULONG samples) : header(), overlapped(), data(samples, 0)
    {
        // An auto-reset event: a Wait or Done that succeeds uses up the signal, and a second one
        // fails until the packet completes again.
        overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    // This cancels nothing. Packets local to a test are destroyed before TearDown closes the pins,
    // so a test waits for them, or stops or closes the pin, before it ends.
    ~Packet() { CloseHandle(overlapped.hEvent); }
    // A copy would share the event and close it twice, and a moved packet would leave the device
    // with old addresses; this is why the tests keep packets in unique_ptr when a vector grows.
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // Queues the packet; returns the error of the call (ERROR_IO_PENDING
    // when it was queued).
    DWORD Queue(HANDLE pin, bool read)
    {
        // OptionsFlags is left as the last completion set it. On the WaveRT stack that makes a
        // header sent again count as stale, which one test below relies on.
        header.Size = sizeof(header);
        // A ratio of 1/1 puts the time in units of 100 ns.
        header.PresentationTime.Numerator = header.PresentationTime.Denominator = 1;
        header.FrameExtent = static_cast<ULONG>(data.size() * sizeof(int32_t));
        // A read starts empty and the device fills in the count; a write says that the whole
        // buffer holds data.
        header.DataUsed = read ? 0 : header.FrameExtent;
        header.Data = data.data();
        // Clears a signal nobody waited for, so that the next Wait sees this request and not the
        // one before.
        ResetEvent(overlapped.hEvent);
        DWORD returned;
        // The call's own result is not looked at, so the last error must start at success for a
        // request completed at once to be reported as such.
        SetLastError(ERROR_SUCCESS);
        KsPlatform().DeviceIoControl(pin, read ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM,
                                     nullptr, 0, &header, sizeof(header), &returned, &overlapped);
        return GetLastError();
    }
    bool Wait(DWORD ms) { return WaitForSingleObject(overlapped.hEvent, ms) == WAIT_OBJECT_0; }
    bool Done() { return Wait(0); }
};

class VmixStream : public MixerTest {
protected:
    void SetUp() override
    {
        // The base resets the mixer first; after the changes below it would undo them.
        MixerTest::SetUp();
        // Standard streaming on both sides of the standard stack unless a
        // test says otherwise.
        VirtualMixer().Configure("stack=standard");
        vmix::Topology t = vmix::DefaultTopology();
        t.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].interfaces = {
            KSINTERFACE_STANDARD_STREAMING, KSINTERFACE_STANDARD_LOOPED_STREAMING};
        t.interfaces[vmix::kMixerRender].filter.pins[vmix::kRenderSinkPin].interfaces = {
            KSINTERFACE_STANDARD_STREAMING, KSINTERFACE_STANDARD_LOOPED_STREAMING};
        VirtualMixer().SetTopology(t);
    }
    void TearDown() override
    {
        // Pins are closed before the filters they were created on. Handles a test has closed
        // itself are no longer in the list.
        for (HANDLE pin : m_pins) KsPlatform().CloseHandle(pin);
        for (HANDLE filter : m_filters) KsPlatform().CloseHandle(filter);
        // Read after all handles are closed and before the base resets the mixer, so anything a
        // test left open or queued shows here.
        const vmix::Counters c = VirtualMixer().GetCounters();
        EXPECT_EQ(c.openPins, 0u);
        EXPECT_EQ(c.outstandingRequests, 0u);
        EXPECT_EQ(c.registeredEvents, 0u);
        EXPECT_FALSE(c.deviceThreadRunning);
        MixerTest::TearDown();
    }

    // Each call opens a filter handle of its own and connects pin 0; TearDown closes both. The
    // checks are EXPECTs because ASSERT cannot be used in a function that returns a value.
    HANDLE Open(int iface, ULONG interfaceId, WORD channels)
    {
        HANDLE filter = OpenFilter(iface);
        EXPECT_NE(filter, INVALID_HANDLE_VALUE);
        m_filters.push_back(filter);
        // Two channels get the stereo mask, other counts a mask of 0, which assigns no speaker
        // positions.
        ConnectBlock block = MakeConnect(0, interfaceId, channels, true,
                                         channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0);
        HANDLE pin = INVALID_HANDLE_VALUE;
        EXPECT_EQ(CreatePin(filter, block, &pin), ERROR_SUCCESS);
        m_pins.push_back(pin);
        return pin;
    }
    HANDLE Capture(WORD channels = 14)
    {
        return Open(vmix::kMixerCapture, KSINTERFACE_STANDARD_STREAMING, channels);
    }
    HANDLE Render() { return Open(vmix::kMixerRender, KSINTERFACE_STANDARD_STREAMING, 2); }
    void Close(HANDLE pin)
    {
        EXPECT_TRUE(KsPlatform().CloseHandle(pin));
        // Taken off the list so that TearDown does not close the handle twice. The pin must be one
        // from Open that is still listed, as the iterator is erased unchecked.
        m_pins.erase(std::find(m_pins.begin(), m_pins.end(), pin));
    }

    std::vector<HANDLE> m_filters;
    std::vector<HANDLE> m_pins;
};

TEST_F(VmixStream, ReadsCompleteInQueueOrderWithTheChannelSignal)
{
    HANDLE pin = Capture(14);
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < 4; ++i) {
        packets.push_back(std::make_unique<Packet>(14 * kFrames));
        ASSERT_EQ(packets.back()->Queue(pin, true), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    // Queued on a stopped pin, nothing completes.
    Sleep(30);
    // 30 ms are 1440 frames, over five packets, so a running device would have completed all four
    // by now.
    EXPECT_FALSE(packets[0]->Done());
    EXPECT_EQ(VirtualMixer().GetCounters().outstandingRequests, 4u);

    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    for (int round = 0; round < 12; ++round) {
        // The packets are taken in the order they were queued and each is queued again after its
        // check, so up to four stay ahead of the device.
        Packet& p = *packets[round % 4];
        ASSERT_TRUE(p.Wait(2000)) << "packet " << round;
        EXPECT_EQ(p.header.DataUsed, 14 * kFrames * 4);
        // Steps of 85 look at frames 0, 85, 170 and 255, so both ends of the packet are checked.
        for (ULONG f = 0; f < kFrames; f += 85) {
            for (ULONG c = 0; c < 14; ++c) {
                const int32_t s = p.data[f * 14 + c];
                EXPECT_EQ(vmix::CaptureSampleChannel(s), c);
                // The format has 24 valid bits in 32, so the low byte stays zero.
                EXPECT_EQ(s & 0xFF, 0);
            }
        }
        const uint32_t first = vmix::CaptureSampleFrame(p.data[0]);
        // The frame number carried in a sample has 16 bits and wraps at 65536, hence the mask.
        EXPECT_EQ(vmix::CaptureSampleFrame(p.data[(kFrames - 1) * 14]), (first + kFrames - 1) & 0xFFFF);
        // Only the first four packets were queued before the run, so they must start at frames 0,
        // 256, 512 and 768. Later ones may have a gap before them if this thread was slow to queue
        // again.
        if (round < 4) {
            EXPECT_EQ(first, round * kFrames) << "no frame lost while queued ahead";
        }
        ASSERT_EQ(p.Queue(pin, true), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
    // Stopping cancels what was queued: every event is signalled.
    for (auto& p : packets) EXPECT_TRUE(p->Wait(1000));
    const vmix::Counters c = VirtualMixer().GetCounters();
    EXPECT_EQ(c.outstandingRequests, 0u);
    // Four reads before the run and twelve queued again make 16, and the stop completes those the
    // device had not filled.
    EXPECT_GE(c.completedRequests, 16u);
    EXPECT_EQ(VirtualMixer().RequestCount(vmix::Request::Read), 16u);
}

// The documented stack completes a stream request sent to a stopped pin at
// once, with no data; it writes the time flags and times into each header
// it completes, and a header sent again with them still set completes at
// once, empty. Paused, the pin holds requests for the run.
TEST_F(VmixStream, WaveRtStackCompletesStreamRequestsAsDocumented)
{
    // Default rules are those of the documented stack and replace the standard profile from SetUp;
    // the pin is still opened for standard streaming.
    VirtualMixer().SetStackRules(vmix::StackRules());
    HANDLE pin = Capture(2);
    // Two packets, because a is later sent back with its flags set while the header of b is still
    // unused.
    Packet a(2 * kFrames), b(2 * kFrames);
    a.header.DataUsed = 1;
    EXPECT_EQ(a.Queue(pin, true), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(a.Done());
    EXPECT_EQ(a.header.DataUsed, 0u);
    // The empty completion is a success and not an error: the status in the OVERLAPPED is zero, so
    // only DataUsed tells that no data came.
    EXPECT_EQ(a.overlapped.Internal, 0u);
    EXPECT_EQ(VirtualMixer().GetCounters().completedInStop, 1u);

    ASSERT_EQ(SetState(pin, KSSTATE_ACQUIRE), ERROR_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), ERROR_SUCCESS);
    ASSERT_EQ(a.Queue(pin, true), static_cast<DWORD>(ERROR_IO_PENDING));
    Sleep(30);
    // The 30 ms are time for more than five packets, so the pause and not the pace is what holds
    // the request.
    EXPECT_FALSE(a.Done());
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    ASSERT_TRUE(a.Wait(2000));
    EXPECT_EQ(a.header.DataUsed, 2 * kFrames * 4);
    const ULONG timeFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    EXPECT_EQ(a.header.OptionsFlags & timeFlags, timeFlags);
    // 256 frames at 48000 Hz are 53333 units of 100 ns, rounded down.
    EXPECT_EQ(a.header.Duration, static_cast<LONGLONG>(kFrames) * 10000000 / vmix::kSampleRate);

    // Sent again as it came back: completed at once, empty.
    EXPECT_EQ(a.Queue(pin, true), static_cast<DWORD>(ERROR_SUCCESS));
    // Queue did not touch the time flags written by the completion above, which is what makes this
    // header stale.
    EXPECT_EQ(a.header.DataUsed, 0u);
    EXPECT_EQ(VirtualMixer().GetCounters().completedStale, 1u);
    // Cleared, it is served.
    ASSERT_EQ(b.Queue(pin, true), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(b.Wait(2000));
    // A full packet shows that the pin still serves reads after the stale one, and that only the
    // header was at fault.
    EXPECT_EQ(b.header.DataUsed, 2 * kFrames * 4);
    // Its time is the stream's: after a's frames and those nobody read.
    EXPECT_GE(b.header.PresentationTime.Time, a.header.PresentationTime.Time + a.header.Duration);
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
}

TEST_F(VmixStream, CompletionOrderHoldsEvenWhenWaitedOutOfOrder)
{
    HANDLE pin = Render();
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < 4; ++i) {
        packets.push_back(std::make_unique<Packet>(2 * kFrames));
        ASSERT_EQ(packets.back()->Queue(pin, false), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    // Whenever a later packet is seen done, every earlier one is done too.
    ASSERT_TRUE(packets[3]->Wait(2000));
    // Done polls with no wait, so an earlier packet that completed even slightly after the last
    // one could fail here.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(packets[i]->Done()) << i;
}

TEST_F(VmixStream, DevicePaceIs48000FramesASecond)
{
    HANDLE pin = Capture(2);
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < 4; ++i) {
        packets.push_back(std::make_unique<Packet>(2 * kFrames));
        packets.back()->Queue(pin, true);
    }
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    const double start = Seconds();
    ULONG completed = 0;
    for (int next = 0; Seconds() - start < 1.0; next = (next + 1) % 4) {
        ASSERT_TRUE(packets[next]->Wait(2000));
        // Eight bytes a frame: two channels of 4 bytes.
        completed += packets[next]->header.DataUsed / 8;
        packets[next]->Queue(pin, true);
    }
    // The device's own count includes frames that found no request (a slow
    // test thread), so it measures the device's pace alone.
    const double elapsed = Seconds() - start;
    // Index 0 is the one pin this test opened.
    const ULONG frames = VirtualMixer().OpenPins()[0].frames;
    // The lower limit uses the time taken before the count was read and the upper one the time
    // after it, so a pause of this thread in between fails neither. For one second the limits are
    // 38400 and 58624 frames.
    EXPECT_GT(frames, 48000.0 * elapsed * 0.8);
    EXPECT_LT(frames, 48000.0 * (Seconds() - start) * 1.2 + 4 * kFrames);
    // What reached the packets can fall short of the device's count but not exceed it.
    EXPECT_LE(completed, frames);
    SetState(pin, KSSTATE_STOP);
}

TEST_F(VmixStream, LoopedBufferSignalsEachHalf)
{
    HANDLE pin = Open(vmix::kMixerCapture, KSINTERFACE_STANDARD_LOOPED_STREAMING, 14);
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request = {};
    request.Property = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
                                KSPROPERTY_TYPE_GET);
    // Two halves of 256 frames at 56 bytes: 28672 bytes in all, 14336 in each half.
    request.RequestedBufferSize = 14 * 4 * kFrames * 2;
    request.NotificationCount = 2;
    KSRTAUDIO_BUFFER buffer = {};
    ASSERT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &buffer, sizeof(buffer)),
              ERROR_SUCCESS);
    ASSERT_NE(buffer.BufferAddress, nullptr);
    // The standard stack grants just what is asked, so the halves lie where the test looks for
    // them; a rounded size would shift the second one.
    ASSERT_EQ(buffer.ActualBufferSize, request.RequestedBufferSize);

    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY registration = {};
    registration.Property = Property(KSPROPSETID_RtAudio,
                                     KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
                                     KSPROPERTY_TYPE_SET);
    registration.NotificationEvent = event;
    ASSERT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &registration, sizeof(registration), nullptr, 0),
              ERROR_SUCCESS);
    EXPECT_EQ(VirtualMixer().GetCounters().registeredEvents, 1u);

    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    // This is the buffer the device itself writes, with no copy or request in between, so its
    // contents change while the test reads.
    const int32_t* samples = static_cast<const int32_t*>(buffer.BufferAddress);
    for (int half = 0; half < 6; ++half) {
        // The event resets itself, so two notifications that come before this thread wakes count
        // as one wait.
        ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0) << "half " << half;
        // Each half starts at a frame of its parity, however late this
        // thread looks (the device may already be writing it again).
        const int32_t* h = samples + (half % 2) * 14 * kFrames;
        // The buffer holds 512 frames, so its first half starts at frames 0, 512, 1024 and its
        // second at 256, 768 and so on. The 16-bit wrap does no harm, 65536 being a multiple of
        // 512.
        EXPECT_EQ(vmix::CaptureSampleFrame(h[0]) % (2 * kFrames), (half % 2) * kFrames);
        // Sample 13 is the last channel of the half's first frame.
        EXPECT_EQ(vmix::CaptureSampleChannel(h[13]), 13u);
    }
    const vmix::Counters c = VirtualMixer().GetCounters();
    // At least six, since the device may have signalled again after the last wait.
    EXPECT_GE(c.notifications, 6u);
    // A looped pin streams through the shared buffer alone, so no request is ever queued.
    EXPECT_EQ(c.outstandingRequests, 0u);

    // The rest of the block stays as it was registered: the event handle in it says which
    // registration to remove.
    registration.Property.Id = KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT;
    EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &registration, sizeof(registration), nullptr, 0),
              ERROR_SUCCESS);
    EXPECT_EQ(VirtualMixer().GetCounters().registeredEvents, 0u);
    // Closed only after it is unregistered, so the device never signals a closed handle.
    CloseHandle(event);
}

TEST_F(VmixStream, ResetCompletesQueuedRequestsAndRefusesNewOnesUntilItEnds)
{
    HANDLE pin = Render();
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < 4; ++i) {
        packets.push_back(std::make_unique<Packet>(2 * kFrames));
        // The standard stack keeps requests on a stopped pin, so all four are still queued when
        // the reset begins.
        packets.back()->Queue(pin, false);
    }
    KSRESET reset = KSRESET_BEGIN;
    ASSERT_EQ(Ioctl(pin, IOCTL_KS_RESET_STATE, &reset, sizeof(reset), nullptr, 0), ERROR_SUCCESS);
    // Polled with no wait: the requests are complete by the time the reset request returns.
    for (auto& p : packets) EXPECT_TRUE(p->Done());
    EXPECT_EQ(packets[0]->Queue(pin, false), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    reset = KSRESET_END;
    ASSERT_EQ(Ioctl(pin, IOCTL_KS_RESET_STATE, &reset, sizeof(reset), nullptr, 0), ERROR_SUCCESS);
    EXPECT_EQ(packets[0]->Queue(pin, false), static_cast<DWORD>(ERROR_IO_PENDING));
    const vmix::Counters c = VirtualMixer().GetCounters();
    // The four that were queued when the reset began; the one refused during the reset is not
    // among them.
    EXPECT_EQ(c.cancelledRequests, 4u);
    // Only the packet accepted after KSRESET_END is left.
    EXPECT_EQ(c.outstandingRequests, 1u);
    EXPECT_EQ(VirtualMixer().RequestCount(vmix::Request::ResetBegin), 1u);
    EXPECT_EQ(VirtualMixer().RequestCount(vmix::Request::ResetEnd), 1u);
    // A packet queued again while still queued is taken, and counted.
    EXPECT_EQ(packets[0]->Queue(pin, false), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(VirtualMixer().GetCounters().requeuedWhileQueued, 1u);
    Close(pin);  // closing completes what is left
    EXPECT_TRUE(packets[0]->Done());
}

TEST_F(VmixStream, UnplugFailsRequestsAndHidesTheDevice)
{
    HANDLE pin = Capture(14);
    Packet packet(14 * kFrames);
    // Queued before the unplug, so the test covers a request caught in flight as well as those
    // sent afterwards.
    packet.Queue(pin, true);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    VirtualMixer().Unplug();
    // The event must be signalled although the device is gone, or a thread waiting for the packet
    // would hang.
    EXPECT_TRUE(packet.Wait(1000));
    EXPECT_EQ(packet.Queue(pin, true), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    ULONG count = 0;
    KSP_PIN p = PinProperty(KSPROPERTY_PIN_CTYPES, 0);
    // The filter handle fails with the same error as the pin, although it was opened separately.
    EXPECT_EQ(Ioctl(m_filters[0], IOCTL_KS_PROPERTY, &p, sizeof(p), &count, sizeof(count)),
              static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(OpenFilter(vmix::kMixerCapture), INVALID_HANDLE_VALUE);
    HDEVINFO set = KsPlatform().SetupDiGetClassDevsA(&KSCATEGORY_AUDIO, nullptr, nullptr,
                                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    // The device list is still created, but it has no entry even at index 0.
    EXPECT_FALSE(KsPlatform().SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &data));
    KsPlatform().SetupDiDestroyDeviceInfoList(set);
    // The thread is gone although the pin was neither stopped nor closed.
    EXPECT_FALSE(VirtualMixer().GetCounters().deviceThreadRunning);

    VirtualMixer().Replug();
    HANDLE filter = OpenFilter(vmix::kMixerCapture);
    EXPECT_NE(filter, INVALID_HANDLE_VALUE);
    // Kept so that TearDown closes it together with the dead handles.
    m_filters.push_back(filter);
    // The old handles stay bad after the device is back.
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST_F(VmixStream, StalledDeviceCompletesNothingUntilItResumes)
{
    HANDLE pin = Capture(2);
    Packet packet(2 * kFrames);
    packet.Queue(pin, true);
    VirtualMixer().SetStreamFaults({true, 0, 0});
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    // 150 ms of a running device would fill 28 packets of 256 frames.
    EXPECT_FALSE(packet.Wait(150));
    // Default faults clear the stall while the pin stays in the run state, so the waiting packet
    // completes without being queued again.
    VirtualMixer().SetStreamFaults({});
    EXPECT_TRUE(packet.Wait(2000));
    SetState(pin, KSSTATE_STOP);
}

TEST_F(VmixStream, LateAndJitteredCompletionsKeepOrderAndPace)
{
    VirtualMixer().SetStreamFaults({false, 5, 15});
    HANDLE pin = Capture(2);
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < 4; ++i) {
        packets.push_back(std::make_unique<Packet>(2 * kFrames));
        packets.back()->Queue(pin, true);
    }
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    const double start = Seconds();
    uint32_t last = 0;
    for (int round = 0; Seconds() - start < 0.5; ++round) {
        Packet& p = *packets[round % 4];
        ASSERT_TRUE(p.Wait(2000));
        const uint32_t first = vmix::CaptureSampleFrame(p.data[0]);
        if (round > 0) {
            // A gap is allowed, because a late thread may leave the device without a request, but
            // never an overlap or a step back. The run is about 24000 frames long, below the 65536
            // where the number would wrap.
            EXPECT_GE(first, last + kFrames) << "round " << round;
        }
        last = first;
        p.Queue(pin, true);
    }
    // Only a lower limit, and a looser one than in the pace test: completions may come late, but
    // the device must not fall behind because of them.
    EXPECT_GT(VirtualMixer().OpenPins()[0].frames, 48000.0 * (Seconds() - start) * 0.7);
    SetState(pin, KSSTATE_STOP);
}

TEST_F(VmixStream, RenderKeepsWhatItPlayedAndLoopsItBackAfterTheDelay)
{
    // 10 ms at 48000 Hz.
    constexpr ULONG kDelay = 480;
    VirtualMixer().SetLoopback(true, kDelay);
    HANDLE capture = Capture(14);
    HANDLE render = Render();
    // Every read is queued before the run, so no frame is lost however slow
    // this thread is.
    std::vector<std::unique_ptr<Packet>> reads, writes;
    // 16 packets hold 4096 frames, about 85 ms. The delay of 480 and the 1024 rendered frames
    // leave 2592 frames, 54 ms, for the time between the two starts.
    for (int i = 0; i < 16; ++i) {
        reads.push_back(std::make_unique<Packet>(14 * kFrames));
        reads.back()->Queue(capture, true);
    }
    std::vector<int32_t> written;
    for (int i = 0; i < 4; ++i) {
        writes.push_back(std::make_unique<Packet>(2 * kFrames));
        // Each sample holds its frame number plus 1 above the low byte and its channel in the low
        // byte: sample 3 of packet 1 is frame 257, channel 1, so 258 * 256 + 1 = 66049. The plus 1
        // keeps the first frame from looking like silence.
        for (ULONG s = 0; s < 2 * kFrames; ++s)
            writes.back()->data[s] = static_cast<int32_t>(((i * kFrames + s / 2) + 1) << 8 | (s % 2));
        written.insert(written.end(), writes.back()->data.begin(), writes.back()->data.end());
        writes.back()->Queue(render, false);
    }
    // The capture side starts first, so its frames cover the whole time from the start of the
    // render side.
    ASSERT_EQ(SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);
    ASSERT_EQ(SetState(render, KSSTATE_RUN), ERROR_SUCCESS);

    std::vector<int32_t> captured;
    for (auto& p : reads) {
        ASSERT_TRUE(p->Wait(2000));
        captured.insert(captured.end(), p->data.begin(), p->data.end());
    }
    for (auto& w : writes) ASSERT_TRUE(w->Wait(2000));
    SetState(render, KSSTATE_STOP);
    SetState(capture, KSSTATE_STOP);

    ULONG channels = 0;
    const std::vector<int32_t> rendered = VirtualMixer().RenderedSamples(&channels);
    ASSERT_EQ(channels, 2u);
    // The device may have gone on after the last packet, so only the start of what it kept is
    // compared.
    ASSERT_GE(rendered.size(), written.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), rendered.begin()));

    // The first rendered frame comes back on channels 0 and 1 no sooner
    // than the delay, and the frames after it follow in order; the other
    // channels keep the device's own signal.
    const size_t frames = captured.size() / 14;
    // Looks for the first rendered sample on channel 0, whose value is 256.
    size_t at = 0;
    while (at < frames && captured[at * 14] != written[0]) ++at;
    ASSERT_LT(at, frames) << "render output never came back";
    // Not an exact match: the render side started later than the capture side, and that time is
    // added to the delay.
    EXPECT_GE(at, kDelay);
    // Stops at the end of the capture too, in case the rendered frames came back too late to fit
    // in whole.
    for (size_t f = 0; f < 4 * kFrames && at + f < frames; ++f) {
        ASSERT_EQ(captured[(at + f) * 14], written[2 * f]) << f;
        ASSERT_EQ(captured[(at + f) * 14 + 1], written[2 * f + 1]) << f;
        ASSERT_EQ(vmix::CaptureSampleChannel(captured[(at + f) * 14 + 2]), 2u) << f;
        // All reads were queued before the run, so the device's frame number is the same as the
        // index in the capture.
        ASSERT_EQ(vmix::CaptureSampleFrame(captured[(at + f) * 14 + 13]), (at + f) & 0xFFFF) << f;
    }
}

TEST_F(VmixStream, WaveRtBufferGrantPolicies)
{
    HANDLE pin = Open(vmix::kMixerCapture, KSINTERFACE_STANDARD_LOOPED_STREAMING, 14);
    struct Case {
        vmix::BufferGrant grant;
        // What granule means depends on the grant: RoundUp goes to its next multiple (28672 to
        // 30000), AddBytes adds it (28672 to 28680), and RefuseBelow takes it as the floor, which
        // itself is still granted.
        ULONG granule, requested;
        DWORD error;
        ULONG granted;
    } cases[] = {
        {vmix::BufferGrant::Exact, 0, 28672, ERROR_SUCCESS, 28672},
        {vmix::BufferGrant::RoundUp, 10000, 28672, ERROR_SUCCESS, 30000},
        {vmix::BufferGrant::AddBytes, 8, 28672, ERROR_SUCCESS, 28680},
        {vmix::BufferGrant::RefuseBelow, 32768, 28672, ERROR_INVALID_PARAMETER, 0},
        {vmix::BufferGrant::RefuseBelow, 32768, 32768, ERROR_SUCCESS, 32768},
        {vmix::BufferGrant::Refuse, 0, 28672, ERROR_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        // All six cases run on one pin, so the policy is read at each request and a pin may ask
        // again after a grant or a refusal.
        VirtualMixer().SetBufferPolicy({c.grant, c.granule});
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request = {};
        request.Property = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
                                    KSPROPERTY_TYPE_GET);
        request.RequestedBufferSize = c.requested;
        request.NotificationCount = 2;
        KSRTAUDIO_BUFFER buffer = {};
        EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &buffer, sizeof(buffer)),
                  c.error)
            << c.requested;
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(buffer.ActualBufferSize, c.granted);
        }
    }
    const auto pins = VirtualMixer().OpenPins();
    ASSERT_EQ(pins.size(), 1u);
    // Refused requests are counted as well, and the last size is that of the request which was
    // refused.
    EXPECT_EQ(pins[0].bufferRequests, 6u);
    EXPECT_EQ(pins[0].lastRequestedBufferSize, 28672u);

    // A pin that lists no looped interface has no WaveRT buffer.
    vmix::Topology t = vmix::DefaultTopology();
    t.interfaces[vmix::kMixerRender].filter.pins[0].interfaces = {KSINTERFACE_STANDARD_STREAMING};
    VirtualMixer().SetTopology(t);
    // The last case left the policy at Refuse; with the default back, the failure below can only
    // come from the pin's interfaces.
    VirtualMixer().SetBufferPolicy({});
    HANDLE render = Render();
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request = {};
    request.Property = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
                                KSPROPERTY_TYPE_GET);
    request.RequestedBufferSize = 4096;
    request.NotificationCount = 2;
    KSRTAUDIO_BUFFER buffer = {};
    // The whole property set is missing, an answer distinct from the ERROR_NOT_SUPPORTED of a
    // refused grant.
    EXPECT_EQ(Ioctl(render, IOCTL_KS_PROPERTY, &request, sizeof(request), &buffer, sizeof(buffer)),
              static_cast<DWORD>(ERROR_SET_NOT_FOUND));
}

// The grant= key and the stack profiles grant a request of 29000 bytes (517
// frames of 14 channels and a part) each their way; the profile is applied
// before the keys, wherever it stands.
TEST_F(VmixStream, GrantsAndLatencyAnswersOfTheStacks)
{
    struct Case {
        const char* config;
        // In the rows 528 * 56 is 29568, or 231 * 128, the first size at or above 29000 that holds
        // whole frames and whole units of 128 bytes. The page grants give 32768 upwards and 28672
        // downwards, and 32768 is not a whole number of frames.
        ULONG granted;
        DWORD latencyBefore;  // the hardware latency asked before the grant
    } cases[] = {
        {"stack=wavert", 528 * 56, ERROR_INVALID_STATE},  // whole frames in 128 bytes
        {"stack=wavert,grant=exact", 29000, ERROR_INVALID_STATE},
        {"grant=up,stack=wavert", 8 * 4096, ERROR_INVALID_STATE},
        {"stack=wavert,grant=down", 7 * 4096, ERROR_INVALID_STATE},
        {"stack=wavert,grant=less", 387 * 56, ERROR_INVALID_STATE},
        {"stack=wavert,hwlatency=off", 528 * 56, ERROR_NOT_FOUND},
        {"stack=standard", 29000, ERROR_SUCCESS},
        {"grant=128,stack=standard,hwlatency=off", 528 * 56, ERROR_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        VirtualMixer().Configure(c.config);
        HANDLE pin = Open(vmix::kMixerCapture, KSINTERFACE_STANDARD_LOOPED_STREAMING, 14);
        KSRTAUDIO_HWLATENCY latency = {};
        KSPROPERTY p = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, KSPROPERTY_TYPE_GET);
        // Asked before the buffer exists: the WaveRT stack answers that the state is wrong, the
        // standard one answers at once, and with hwlatency=off the property is not there at all.
        EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &latency, sizeof(latency)), c.latencyBefore);
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request = {};
        request.Property = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
                                    KSPROPERTY_TYPE_GET);
        request.RequestedBufferSize = 29000;
        request.NotificationCount = 2;
        KSRTAUDIO_BUFFER buffer = {};
        EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &buffer, sizeof(buffer)),
                  ERROR_SUCCESS);
        EXPECT_EQ(buffer.ActualBufferSize, c.granted);
        // Once the buffer is there, only a stack that refuses it refuses.
        EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &latency, sizeof(latency)),
                  c.latencyBefore == ERROR_NOT_FOUND ? ERROR_NOT_FOUND : ERROR_SUCCESS);
        // The documented stack allows one instance of a sink pin, so this one has to go before the
        // next case opens its own.
        Close(pin);
    }
}

TEST_F(VmixStream, PositionLatencyAndChannelConfig)
{
    HANDLE pin = Open(vmix::kMixerCapture, KSINTERFACE_STANDARD_LOOPED_STREAMING, 14);
    KSNODEPROPERTY node = {};
    node.Property = Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                             KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY);
    // Starts as all ones, so the zero checked below must have been written by the call.
    KSAUDIO_CHANNEL_CONFIG config = {-1};
    EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &node, sizeof(node), &config, sizeof(config)),
              ERROR_SUCCESS);
    // The pin was opened with 14 channels, for which Open passes a mask of 0.
    EXPECT_EQ(config.ActiveSpeakerPositions, 0);

    KSRTAUDIO_HWLATENCY latency = {};
    KSPROPERTY p = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, KSPROPERTY_TYPE_GET);
    // Switched off and on while the pin is open, so the answer depends on the setting at the time
    // of the request.
    VirtualMixer().OfferHardwareLatency(false);
    EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &latency, sizeof(latency)), ERROR_NOT_FOUND);
    VirtualMixer().OfferHardwareLatency(true);
    EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &latency, sizeof(latency)), ERROR_SUCCESS);
    EXPECT_NE(latency.FifoSize, 0u);

    // Starts at 1 so that the zero below is known to come from the device.
    KSAUDIO_POSITION position = {1, 1};
    p = Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
    EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &position, sizeof(position)), ERROR_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u);
    p.Flags = KSPROPERTY_TYPE_SET;
    position.PlayOffset = 1024;
    EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &position, sizeof(position)), ERROR_SUCCESS);

    ULONG support = 0;
    p = Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_BASICSUPPORT);
    EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &support, sizeof(support)), ERROR_SUCCESS);
    // Basic support returns the allowed access as flags: the state can be both read and set.
    EXPECT_EQ(support, static_cast<ULONG>(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));

    // Straight from stop to run, and the state reads back.
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    // Starts as the opposite of what is expected, so a call that wrote nothing would fail the
    // check.
    KSSTATE state = KSSTATE_STOP;
    p = Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET);
    EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &state, sizeof(state)), ERROR_SUCCESS);
    EXPECT_EQ(state, KSSTATE_RUN);
    EXPECT_TRUE(VirtualMixer().GetCounters().deviceThreadRunning);
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
    // The thread lives only while a pin runs; the pin is still open here.
    EXPECT_FALSE(VirtualMixer().GetCounters().deviceThreadRunning);
    const auto changes = VirtualMixer().StateChanges();
    // Just the two changes asked for: the jump from stop to run records no acquire or pause in
    // between, and the queries record nothing.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].state, KSSTATE_RUN);
    EXPECT_EQ(changes[1].state, KSSTATE_STOP);
}

KSAUDIO_POSITION Position(HANDLE pin)
{
    // All ones, so that an offset the device did not write stands out in the caller's checks.
    KSAUDIO_POSITION position = {~0ull, ~0ull};
    KSPROPERTY p = Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
    EXPECT_EQ(Ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof(p), &position, sizeof(position)), ERROR_SUCCESS);
    return position;
}

TEST_F(VmixStream, StandardPositionCountsDeviceTimeAndWhereTheQueueEnds)
{
    HANDLE pin = Capture(2);
    const ULONG frameBytes = 2 * 4;
    Packet a(2 * kFrames), b(2 * kFrames);
    a.Queue(pin, true);
    b.Queue(pin, true);
    KSAUDIO_POSITION p = Position(pin);
    EXPECT_EQ(p.PlayOffset, 0u);
    // On a stopped pin nothing has played, and the two queued packets end at byte 4096: 512 frames
    // of 8 bytes.
    EXPECT_EQ(p.WriteOffset, 2u * kFrames * frameBytes);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    ASSERT_TRUE(a.Wait(2000));
    ASSERT_TRUE(b.Wait(2000));
    // The queue ran dry: the device goes on counting frames that found no
    // request, and a request queued now ends where WriteOffset says.
    Sleep(30);
    a.Queue(pin, true);
    p = Position(pin);
    // The sleep is 30 ms but only 20 ms of it, 960 frames, are asked for, so a device that lags a
    // little still passes: (512 + 960) * 8 = 11776 bytes.
    EXPECT_GE(p.PlayOffset, (2u * kFrames + 48u * 20) * frameBytes);
    EXPECT_EQ(p.WriteOffset % frameBytes, 0u);
    // At most one packet lies ahead of the device, and less if it has already begun to fill it.
    EXPECT_LE(p.WriteOffset - p.PlayOffset, static_cast<ULONGLONG>(kFrames) * frameBytes);
    // The end of the queue less one packet is the first device frame the packet will hold: a
    // WriteOffset of 16384 bytes is frame 2048, so the packet starts at 1792.
    const ULONGLONG start = p.WriteOffset / frameBytes - kFrames;
    ASSERT_TRUE(a.Wait(2000));
    // The packet holds the device's frames from where the position said.
    EXPECT_EQ(vmix::CaptureSampleFrame(a.data[0]), static_cast<uint32_t>(start) & 0xFFFFu);
    SetState(pin, KSSTATE_STOP);
}

// The timed faults, as a test program and KELVANE_VMIX arm them: each
// begins at its frame of the run, once or again and again.
TEST_F(VmixStream, TimedFaultsHoldTheCallerStallAndStopTheDevice)
{
    // Each fault is start:length in frames of the run: a hold at 50 ms for 100 ms, a stall at 300
    // ms for 25 ms, a stop at 500 ms for 50 ms. The last two entries are malformed and must be
    // skipped without spoiling the others, as the single hold counted below shows.
    VirtualMixer().Configure("hold=2400:4800,stall=14400:1200,stop=24000:2400,bogus=1:x,hold=x");
    HANDLE pin = Capture(2);
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < 8; ++i) {
        packets.push_back(std::make_unique<Packet>(2 * kFrames));
        packets.back()->Queue(pin, true);
    }
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    // The first request after 50 ms of the run is held 100 ms of device time.
    while (VirtualMixer().RunFrames() < 2400) Sleep(2);
    const ULONG before = VirtualMixer().RunFrames();
    // The first request after frame 2400, so this call is the one that blocks while the device
    // runs on.
    Position(pin);
    EXPECT_GE(VirtualMixer().RunFrames() - before, 4800u);
    EXPECT_EQ(VirtualMixer().GetCounters().holds, 1u);
    // The hold is spent, so a second request returns without adding to the count.
    Position(pin);
    EXPECT_EQ(VirtualMixer().GetCounters().holds, 1u);

    // Read on: the stall delays completions but loses nothing; the stop
    // loses its frames, which show as a jump in the signal.
    uint32_t expected = vmix::CaptureSampleFrame(packets[0]->data[0]);
    ULONG jump = 0;
    // Runs past frame 26400, where the stop ends, so that its gap is read as well.
    for (int round = 0; VirtualMixer().RunFrames() < 36000; ++round) {
        Packet& p = *packets[round % 8];
        ASSERT_TRUE(p.Wait(2000));
        const uint32_t first = vmix::CaptureSampleFrame(p.data[0]);
        // The difference is taken in 16 bits, so a gap across the wrap counts right: from 65500 to
        // 100 is 136 frames.
        if (round > 0 && first != expected) jump += (first - expected) & 0xFFFFu;
        expected = (first + kFrames) & 0xFFFFu;
        p.Queue(pin, true);
    }
    const vmix::Counters c = VirtualMixer().GetCounters();
    // The stall and the stop each count as one.
    EXPECT_EQ(c.stalls, 2u);
    EXPECT_GE(jump, 2400u);
    // The jump also holds the frames that went by during the hold, when the 2048 frames queued at
    // the start had run out; every frame the device dropped has to show up as a gap in the signal.
    EXPECT_EQ(jump, c.droppedFrames);
    SetState(pin, KSSTATE_STOP);
}

TEST_F(VmixStream, TimedUnplugAndReplug)
{
    vmix::TimedFault fault;
    fault.kind = vmix::TimedFaultKind::Unplug;
    // The device is gone from frame 2400 to 7200. The test looks at 4000 and at 9000, well inside
    // and well after that time.
    fault.atFrame = 2400;
    fault.frames = 4800;
    VirtualMixer().AddTimedFault(fault);
    HANDLE pin = Capture(2);
    Packet packet(2 * kFrames);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    while (VirtualMixer().RunFrames() < 4000) Sleep(2);
    // RunFrames goes on counting while the device is away, which is what lets the test time both
    // of its looks.
    EXPECT_EQ(packet.Queue(pin, true), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(OpenFilter(vmix::kMixerCapture), INVALID_HANDLE_VALUE);
    while (VirtualMixer().RunFrames() < 9000) Sleep(2);
    // The device came back by itself when the fault ended, with no call to Replug.
    HANDLE filter = OpenFilter(vmix::kMixerCapture);
    EXPECT_NE(filter, INVALID_HANDLE_VALUE);
    // Only a valid handle is kept, as TearDown closes all that are listed.
    if (filter != INVALID_HANDLE_VALUE) m_filters.push_back(filter);
}

} // namespace
