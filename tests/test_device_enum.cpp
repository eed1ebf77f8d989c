// Filter enumeration and the hardware match against the virtual mixer.
#include "tests/test_device_fixture.h"

#include <algorithm>
#include <cstring>

using device_test::MixerTest;

namespace {

// Runs CKsEnumFilters over a simulated set of audio interfaces and checks which of them enter
// m_listFilters, which of those carry the mixer's hardware id, and how many filters stay open. A
// test that needs a special device edits a copy of the default topology and installs it with
// SetTopology before it enumerates. The filter pointers handed back belong to the enumerator's
// list, so they last until its next search or its destruction. Enumerators are locals, because the
// fixture expects zero open filters and pins once the test body has ended.
const GUID kCaptureSearch[] = { KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE };
const GUID kRenderSearch[] = { KSCATEGORY_AUDIO, KSCATEGORY_RENDER };

// Copies the paths in list order into strings, so the result stays valid after the enumerator
// drops its filters.
std::vector<std::string> ListedPaths(CKsEnumFilters& enumerator)
{
    std::vector<std::string> paths;
    for (auto* pEntry = enumerator.m_listFilters.GetFirst(); pEntry; pEntry = pEntry->next)
        paths.push_back(pEntry->item->m_szDevicePath);
    return paths;
}

// Returns the first registration with this category, or null. The pointer refers into
// device.registrations, so adding or erasing entries there invalidates it.
vmix::Registration* FindRegistration(vmix::DeviceInterface& device, const GUID& category)
{
    for (auto& registration : device.registrations) {
        if (IsEqualGUID(registration.category, category))
            return &registration;
    }
    return nullptr;
}

// A variant of the mixer's capture interface, listed before the real one.
struct InterfaceCase {
    const char* name;
    void (*change)(vmix::DeviceInterface&);
    bool listed;
};

// The three flag cases pin down the rule for the capture alias: SPINT_DEFAULT alone is enough, 0
// is not, and SPINT_REMOVED excludes the interface whatever else is set. The changes that
// dereference FindRegistration directly rely on the default capture interface having a
// KSCATEGORY_CAPTURE registration.
const InterfaceCase kInterfaceCases[] = {
    { "capture alias missing",
      [](vmix::DeviceInterface& d) {
          d.registrations.erase(std::remove_if(d.registrations.begin(), d.registrations.end(),
                                               [](const vmix::Registration& r) {
                                                   return IsEqualGUID(r.category,
                                                                      KSCATEGORY_CAPTURE);
                                               }),
                                d.registrations.end());
      },
      false },
    { "capture alias flags 0",
      [](vmix::DeviceInterface& d) { FindRegistration(d, KSCATEGORY_CAPTURE)->flags = 0; },
      false },
    { "capture alias removed",
      [](vmix::DeviceInterface& d) {
          // SPINT_ACTIVE stays set, so the removed bit alone must cause the skip.
          FindRegistration(d, KSCATEGORY_CAPTURE)->flags = SPINT_ACTIVE | SPINT_REMOVED;
      },
      false },
    { "capture alias default only",
      [](vmix::DeviceInterface& d) {
          FindRegistration(d, KSCATEGORY_CAPTURE)->flags = SPINT_DEFAULT;
      },
      true },
    { "no friendly name", [](vmix::DeviceInterface& d) { d.hasFriendlyName = false; }, true },
    { "pins without communication",
      [](vmix::DeviceInterface& d) {
          // The pins remain countable here, unlike in the next case, so the skip has to come from
          // examining each pin.
          for (auto& pin : d.filter.pins)
              pin.communication = KSPIN_COMMUNICATION_NONE;
      },
      false },
    { "pin count not readable", [](vmix::DeviceInterface& d) { d.filter.pins.clear(); }, false },
};

} // namespace

TEST_F(MixerTest, DefaultMixerGivesOneCaptureAndOneRenderFilter)
{
    // Starting from E_FAIL makes the S_OK below proof that the constructor wrote the result.
    HRESULT hr = E_FAIL;
    CKsEnumFilters captureEnum(&hr);
    ASSERT_EQ(hr, S_OK);
    CKsEnumFilters renderEnum(&hr);

    // Two enumerators are needed to hold both results at once: a second search on the same one
    // would destroy the capture filters.
    std::vector<CKsAudCapFilter*> capture = FindCaptureFilters(captureEnum);
    std::vector<CKsAudRenFilter*> render = FindRenderFilters(renderEnum);

    // The other device is enumerated but does not carry the fragment.
    EXPECT_EQ(captureEnum.m_listFilters.GetCount(), 2u);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_STREQ(capture[0]->m_szDevicePath, MixerCapturePath().c_str());
    EXPECT_EQ(capture[0]->GetType(), 2u);
    ASSERT_EQ(render.size(), 1u);
    EXPECT_STREQ(render[0]->m_szDevicePath, MixerRenderPath().c_str());
    EXPECT_EQ(render[0]->GetType(), 1u);
    EXPECT_STREQ(capture[0]->m_szFriendlyName,
                 vmix::DefaultTopology().interfaces[vmix::kMixerCapture].friendlyName.c_str());
    // Found filters are open with their pins classified.
    EXPECT_EQ(capture[0]->m_listOutSinkPins.GetCount(), 1u);
    EXPECT_EQ(render[0]->m_listInSinkPins.GetCount(), 1u);
}

TEST_F(MixerTest, InterfaceVariantsAreListedOrSkipped)
{
    for (const InterfaceCase& c : kInterfaceCases) {
        SCOPED_TRACE(c.name);
        // Built afresh in each round, so the changes of one case do not carry over into the next.
        vmix::Topology topology = vmix::DefaultTopology();
        vmix::DeviceInterface variant = topology.interfaces[vmix::kMixerCapture];
        // The suffix leaves the hardware id in the path intact but lets the search below tell the
        // variant from the real interface.
        variant.devicePath += "#variant";
        variant.friendlyName = "Variant";
        c.change(variant);
        // At the front, a skipped variant is met before the real interface, so a walk that stopped
        // there would lose MixerCapturePath().
        topology.interfaces.insert(topology.interfaces.begin(), variant);
        Mixer().SetTopology(topology);

        HRESULT hr = E_FAIL;
        CKsEnumFilters enumerator(&hr);
        // S_OK is expected even for a skipped variant, since the unmodified capture interface is
        // still found.
        EXPECT_EQ(enumerator.EnumFilters(2, kCaptureSearch, 2, TRUE, FALSE, TRUE), S_OK);
        std::vector<std::string> paths = ListedPaths(enumerator);
        bool listed = std::find(paths.begin(), paths.end(), variant.devicePath) != paths.end();
        EXPECT_EQ(listed, c.listed);
        // The walk goes on past a skipped interface.
        EXPECT_NE(std::find(paths.begin(), paths.end(), MixerCapturePath()), paths.end());
        if (listed) {
            auto* pFirst = enumerator.m_listFilters.GetFirst()->item;
            EXPECT_STREQ(pFirst->m_szFriendlyName, variant.hasFriendlyName ? "Variant" : "");
        }
        // A filter that was skipped after opening has been closed again.
        EXPECT_EQ(Mixer().GetCounters().openFilters, paths.size());
    }
}

TEST_F(MixerTest, SearchesThatFindNothingFail)
{
    struct Case {
        const char* name;
        const GUID* categories;
        ULONG count;
        bool emptyTopology;
    };
    // The valid second category does not rescue a search whose first one is GUID_NULL.
    const GUID nullFirst[] = { GUID_NULL, KSCATEGORY_CAPTURE };
    const Case cases[] = {
        { "null categories", nullptr, 0, false },
        { "GUID_NULL first", nullFirst, 2, false },
        { "no interfaces", kCaptureSearch, 2, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer().Reset();
        if (c.emptyTopology)
            Mixer().SetTopology(vmix::Topology{});
        HRESULT hr = E_FAIL;
        CKsEnumFilters enumerator(&hr);
        // Finding nothing is reported as a failure, not as success with an empty list.
        EXPECT_EQ(enumerator.EnumFilters(2, c.categories, c.count, TRUE, FALSE, TRUE), E_FAIL);
        EXPECT_EQ(enumerator.m_listFilters.GetCount(), 0u);
        // The other two cases keep the default mixer, where FindCaptureFilters would run its own
        // valid search and find a filter.
        if (c.emptyTopology) {
            EXPECT_TRUE(FindCaptureFilters(enumerator).empty());
        }
    }
}

TEST_F(MixerTest, EveryInterfaceSkippedGivesFailure)
{
    vmix::Topology topology = vmix::DefaultTopology();
    for (auto& device : topology.interfaces) {
        // An interface without a capture registration gives null here and needs no change.
        if (auto* pRegistration = FindRegistration(device, KSCATEGORY_CAPTURE))
            pRegistration->flags = 0;
    }
    Mixer().SetTopology(topology);
    HRESULT hr = E_FAIL;
    CKsEnumFilters enumerator(&hr);
    EXPECT_EQ(enumerator.EnumFilters(2, kCaptureSearch, 2, TRUE, FALSE, TRUE), E_FAIL);
    // The failed enumeration reaches callers of FindCaptureFilters as an empty vector.
    EXPECT_TRUE(FindCaptureFilters(enumerator).empty());
}

TEST_F(MixerTest, UnopenedFiltersAreListedWhenAllSwitchesAreOff)
{
    HRESULT hr = E_FAIL;
    CKsEnumFilters enumerator(&hr);
    EXPECT_EQ(enumerator.EnumFilters(0, kRenderSearch, 2, FALSE, FALSE, FALSE), S_OK);
    EXPECT_EQ(enumerator.m_listFilters.GetCount(), 2u);
    // Listing needs no open filter when the three switches are FALSE; the entries then keep the
    // requested type 0.
    EXPECT_EQ(Mixer().GetCounters().openFilters, 0u);
    EXPECT_EQ(enumerator.m_listFilters.GetFirst()->item->GetType(), 0u);
}

TEST_F(MixerTest, SecondEnumerationReplacesTheFirst)
{
    HRESULT hr = E_FAIL;
    CKsEnumFilters enumerator(&hr);
    std::vector<CKsAudCapFilter*> capture = FindCaptureFilters(enumerator);
    ASSERT_EQ(capture.size(), 1u);
    // The returned endpoint is not kept or deleted here: its pin has to go away together with the
    // filter that it was opened on.
    ASSERT_NE(CreateCaptureEndpoint(capture[0], 48000.0, 14), nullptr);
    ASSERT_EQ(Mixer().GetCounters().openPins, 1u);

    // From here on the pointers in capture dangle, because this search empties the list first.
    std::vector<CKsAudRenFilter*> render = FindRenderFilters(enumerator);
    ASSERT_EQ(render.size(), 1u);
    std::vector<std::string> paths = ListedPaths(enumerator);
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), MixerCapturePath()), 0);
    // The capture filters and the pin opened on one of them are gone.
    EXPECT_EQ(Mixer().GetCounters().openPins, 0u);
    // Two render filters remain; had the two capture filters survived the second search, the count
    // would be 4.
    EXPECT_EQ(Mixer().GetCounters().openFilters, 2u);
}

TEST_F(MixerTest, RemoveFilterUnlinksWithoutDestroying)
{
    HRESULT hr = E_FAIL;
    CKsEnumFilters enumerator(&hr);
    std::vector<CKsAudCapFilter*> capture = FindCaptureFilters(enumerator);
    ASSERT_EQ(capture.size(), 1u);
    // Removal hands ownership to the caller. The list drops from 2 entries to 1 while both filters
    // stay open, until the delete below closes the removed one.
    ASSERT_EQ(enumerator.RemoveFilter(capture[0]), S_OK);
    // The filter is no longer in the list, so a repeated removal fails; it must run before the
    // delete, while the pointer is still valid.
    EXPECT_EQ(enumerator.RemoveFilter(capture[0]), E_FAIL);
    EXPECT_EQ(enumerator.m_listFilters.GetCount(), 1u);
    EXPECT_EQ(Mixer().GetCounters().openFilters, 2u);
    delete capture[0];
    EXPECT_EQ(Mixer().GetCounters().openFilters, 1u);
}

TEST_F(MixerTest, HardwareMatchOnTheLowerCasedPath)
{
    const std::string mixerId = vmix::MixerHardwareId();
    // Ties the simulated mixer's id to the fragment the driver looks for; if they differed, the
    // cases below would prove nothing.
    ASSERT_EQ(mixerId, kHardwareIdFragment);
    struct Case {
        const char* name;
        std::string path;
        bool matches;
    };
    std::string upper = MixerCapturePath();
    // toupper is undefined for negative values, hence the cast through unsigned char.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char ch) { return static_cast<char>(toupper(static_cast<unsigned char>(ch))); });
    const Case cases[] = {
        { "upper case", upper, true },
        { "fragment in the middle", "\\\\?\\x#" + mixerId + "&mi_00#7&1#{guid}\\wave", true },
        { "fragment at the start", mixerId, true },
        { "other product id", "\\\\?\\" + vmix::OtherHardwareId() + "&mi_00#7&1#{guid}", false },
        { "no vendor id", "\\\\?\\hdaudio#func_01&ven_10ec&dev_0887", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmix::Topology topology = vmix::DefaultTopology();
        // A copy, because the vector it comes from is replaced below. All but the path stays that
        // of a working capture interface, so the id match alone decides the result.
        vmix::DeviceInterface device = topology.interfaces[vmix::kMixerCapture];
        device.devicePath = c.path;
        topology.interfaces = { device };
        Mixer().SetTopology(topology);
        HRESULT hr = E_FAIL;
        CKsEnumFilters enumerator(&hr);
        // A match at offset 0 counts as well: in "fragment at the start" the path is nothing but
        // the id.
        EXPECT_EQ(FindCaptureFilters(enumerator).size(), c.matches ? 1u : 0u);
    }
}

TEST_F(MixerTest, SelectionKeepsOnlyTheRequestedKind)
{
    // One interface registered for capture and render.
    vmix::Topology topology = vmix::DefaultTopology();
    vmix::DeviceInterface device = topology.interfaces[vmix::kMixerCapture];
    device.registrations.push_back({ KSCATEGORY_RENDER, SPINT_ACTIVE });
    // The extra render pin lets the same interface qualify in a render search too.
    device.filter.pins.push_back(vmix::RenderSinkPin(2, { KSINTERFACE_STANDARD_STREAMING }));
    topology.interfaces = { device };
    Mixer().SetTopology(topology);

    HRESULT hr = E_FAIL;
    CKsEnumFilters enumerator(&hr);
    ASSERT_EQ(enumerator.EnumFilters(2, kCaptureSearch, 2, TRUE, FALSE, TRUE), S_OK);
    // Selection filters the existing list by type without a new search, so asking for type 1 next
    // finds nothing although the device can also render.
    EXPECT_EQ(SelectMixerFilters(enumerator, 2).size(), 1u);
    EXPECT_TRUE(SelectMixerFilters(enumerator, 1).empty());
    // This does search again, and the same interface now comes back as type 1: the type follows
    // the search, not the device.
    EXPECT_EQ(FindRenderFilters(enumerator).size(), 1u);
    EXPECT_EQ(enumerator.m_listFilters.GetFirst()->item->GetType(), 1u);
}
