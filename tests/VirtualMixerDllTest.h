// A test against the virtual-mixer build of the DLL: the module is loaded
// once per test, and the mixer inside it is reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/Asio.h"
#include "tests/TestSupport.h"
#include "vmix/VirtualMixer.h"

namespace kelvane_test {

class VirtualMixerDllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(m_module.get(), nullptr);
        auto get = reinterpret_cast<PFN_KELVANE_VIRTUAL_MIXER>(
            reinterpret_cast<void*>(m_module.proc("KelvaneVirtualMixer")));
        ASSERT_NE(get, nullptr);
        m_mixer = get();
        m_mixer->Reset();
    }
    void TearDown() override
    {
        if (m_mixer)
            m_mixer->Reset();
    }

    // What getErrorMessage answers now.
    static std::string Message(IASIO* driver)
    {
        char text[kAsioErrorMessageSize] = {};
        driver->getErrorMessage(text);
        return text;
    }

    Module m_module{VirtualDllPath()};
    IVirtualMixer* m_mixer = nullptr;
};

} // namespace kelvane_test
