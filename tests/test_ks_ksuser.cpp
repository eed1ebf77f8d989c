// The pin-creation function of ksuser.dll is looked up once per process and
// kept: this program starts without it, so it runs on its own.
#define KELVANE_KS_MIXER_TESTS
#include "tests/test_ks_support.h"

using namespace kelvane_test;

namespace {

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
        EXPECT_EQ(pin->Instantiate(FALSE), static_cast<HRESULT>(0x80070002));
        EXPECT_EQ(capture.Messages(),
                  std::vector<std::string>{"Failed to instantiate pin. hr=0x80070002"});
        EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
        EXPECT_EQ(VirtualMixer().GetCounters().createAttempts, 0u);
    }

    // A later call looks again, and falls back to KsCreatePin.
    VirtualMixer().SetKsUser(false, true);
    EXPECT_EQ(pin->Instantiate(FALSE), S_OK);
    EXPECT_TRUE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
    EXPECT_EQ(VirtualMixer().GetCounters().createAttempts, 1u);
    pin->ClosePin();

    // Once found, the function is kept for the life of the process.
    VirtualMixer().SetKsUser(false, false);
    EXPECT_EQ(pin->Instantiate(FALSE), S_OK);
    EXPECT_EQ(VirtualMixer().GetCounters().createAttempts, 2u);
    pin.reset();
}

} // namespace
