// The driver as a host first meets it: loading the DLL, the class factory,
// and the answering operations through the IASIO table.
#include <gtest/gtest.h>

#include "tests/TestSupport.h"

using namespace kelvane_test;

TEST(DriverFrame, LoadsAndCreatesThroughClassFactory)
{
    Module module(ShippedDllPath());
    ASSERT_NE(module.get(), nullptr) << ShippedDllPath();
    IASIO* driver = CreateDriver(module);
    ASSERT_NE(driver, nullptr);
    char name[32] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Kelvane Pro ASIO");
    EXPECT_EQ(driver->getDriverVersion(), 1);
    EXPECT_EQ(driver->Release(), 0u);
}
