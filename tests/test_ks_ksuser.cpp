// The pin-creation function of ksuser.dll is looked up once per process and
// kept: each program of this file starts without it. KS_ONLY_KSCREATEPIN
// builds the variant for a ksuser.dll without KsCreatePin2 (as Wine's).
#define KELVANE_KS_MIXER_TESTS
#include "tests/test_ks_support.h"

using namespace kelvane_test;

namespace {

#ifdef KS_ONLY_KSCREATEPIN
constexpr bool kHasCreatePin2 = false;
#else
constexpr bool kHasCreatePin2 = true;
#endif

using KsUserTest = KsMixerTest;

TEST_F(KsUserTest, MissingLibraryThenFoundAndKept)
{
    auto filter = OpenFilter(vmix::kMixerRender);
    HRESULT hr = E_FAIL;
    std::unique_ptr<CKsPin> pin(new CKsPin(filter.get(), vmix::kRenderSinkPin, &hr));
    ASSERT_EQ(hr, S_OK);
    PinConnectBlock block = MixerConnectBlock(vmix::kRenderSinkPin, 2);
    ASSERT_EQ(pin->SetPinConnect(&block.connect, sizeof(block)), S_OK);

    // Neither entry point: the library counts as missing.
    VirtualMixer().SetKsUser(false, false);
    {
        CDebugOutputCapture capture(1);
        EXPECT_EQ(pin->Instantiate(TRUE), static_cast<HRESULT>(0x80070002));
        EXPECT_EQ(capture.Messages(),
                  std::vector<std::string>{"Failed to instantiate pin. hr=0x80070002"});
        EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
        EXPECT_EQ(VirtualMixer().GetCounters().createAttempts, 0u);
    }

    // A later call looks again: KsCreatePin2 when it is there, else KsCreatePin.
    VirtualMixer().SetKsUser(kHasCreatePin2, true);
    EXPECT_EQ(pin->Instantiate(TRUE), S_OK);
    EXPECT_TRUE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
    vmix::Counters counters = VirtualMixer().GetCounters();
    EXPECT_EQ(counters.createAttempts, 1u);
    EXPECT_EQ(counters.createPin2Calls, kHasCreatePin2 ? 1u : 0u);
    pin->ClosePin();

    // Once found, the function is kept for the life of the process.
    VirtualMixer().SetKsUser(false, false);
    EXPECT_EQ(pin->Instantiate(TRUE), S_OK);
    counters = VirtualMixer().GetCounters();
    EXPECT_EQ(counters.createAttempts, 2u);
    EXPECT_EQ(counters.createPin2Calls, kHasCreatePin2 ? 2u : 0u);
    pin.reset();
}

} // namespace
