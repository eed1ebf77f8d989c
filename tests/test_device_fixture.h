// Shared set-up of the device tests that link the driver's objects: the
// virtual mixer back at its defaults before each test, and small builders of
// topologies and opened filters.
#pragma once

#include <gtest/gtest.h>

#include "device/HardwareMatch.h"
#include "vmix/VirtualMixer.h"

#include <memory>
#include <string>

namespace device_test {

class MixerTest : public ::testing::Test {
protected:
    void SetUp() override { VirtualMixer().Reset(); }
    void TearDown() override
    {
        // Whatever a test opened it has closed by now.
        vmix::Counters counters = VirtualMixer().GetCounters();
        EXPECT_EQ(counters.openFilters, 0u);
        EXPECT_EQ(counters.openPins, 0u);
        EXPECT_EQ(counters.openDevInfoSets, 0u);
        EXPECT_EQ(counters.openRegKeys, 0u);
        EXPECT_EQ(counters.registeredEvents, 0u);
        VirtualMixer().Reset();
    }

    static IVirtualMixer& Mixer() { return VirtualMixer(); }

    // The default topology with one interface changed.
    static vmix::Topology DefaultWith(int index, void (*change)(vmix::DeviceInterface&))
    {
        vmix::Topology topology = vmix::DefaultTopology();
        change(topology.interfaces[index]);
        return topology;
    }

    // A topology holding only the mixer's capture interface, whose sink pin
    // is `pin`.
    static vmix::Topology CaptureOnly(const vmix::PinFactory& pin)
    {
        vmix::Topology topology = vmix::DefaultTopology();
        vmix::DeviceInterface capture = topology.interfaces[vmix::kMixerCapture];
        capture.filter.pins[vmix::kCaptureSinkPin] = pin;
        topology.interfaces = { capture };
        return topology;
    }

    static std::string MixerCapturePath()
    {
        return vmix::DefaultTopology().interfaces[vmix::kMixerCapture].devicePath;
    }
    static std::string MixerRenderPath()
    {
        return vmix::DefaultTopology().interfaces[vmix::kMixerRender].devicePath;
    }

    // An opened capture filter with its pins enumerated, or null.
    template <typename Filter>
    static std::unique_ptr<Filter> OpenFilter(const std::string& path)
    {
        HRESULT hr = S_OK;
        std::unique_ptr<Filter> filter(new Filter(path.c_str(), &hr));
        if (FAILED(hr) || FAILED(filter->Instantiate()) || FAILED(filter->EnumeratePins()))
            return nullptr;
        return filter;
    }
};

} // namespace device_test
