// The virtual mixer's device side as the driver finds it: device-interface
// enumeration, filter opens, pin descriptors with their size queries,
// malformed descriptors produced on demand, property rules, and pin
// creation against the connect block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/test_vmix_helpers.h"

using namespace vmix_test;

namespace {

// Drives a simulated audio mixer through the same `KsPlatform()` calls a driver would make, and
// compares each answer with what the test configured. Control goes in through `VirtualMixer()`
// (topology, property rules, creation policy, configuration text), and results come back through
// the platform calls and the mixer's counters and logs. That configuration is shared state, so a
// test sets it before the request it is meant to shape. Filters and pins are counted while open,
// which is why the tests close what they open and several finish by checking a count.
class VmixTopology : public MixerTest {};

// The device paths that a search of `category` with `alias` accepts, as the
// driver's enumeration walks them; every set and key is given back.
std::vector<std::string> Search(const GUID& category, const GUID& alias,
                                std::vector<std::string>* names = nullptr)
{
    // The function returns a value, so it can only use EXPECT checks: gtest's ASSERT macros return
    // without a value and would not compile here. A failure is recorded and the walk goes on.
    IKsPlatform& ks = KsPlatform();
    std::vector<std::string> paths;
    HDEVINFO set = ks.SetupDiGetClassDevsA(&category, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    for (DWORD i = 0;; ++i) {
        // The structure is built afresh on each pass because the setup API reads `cbSize` to
        // recognise its version and refuses a structure where it is not set.
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof(data);
        if (!ks.SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data)) {
            // The index has no known upper limit, so the walk ends on the first failed call. Only
            // ERROR_NO_MORE_ITEMS is the normal end; another error also stops the loop but fails
            // the test.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        // Zero-filled because the result of the value query below is not checked: an interface
        // without a key or without a FriendlyName must come out as an empty name, not as leftover
        // bytes.
        char name[260] = {};
        HKEY key = ks.SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ);
        if (key != INVALID_HANDLE_VALUE) {
            DWORD size = sizeof(name);
            DWORD type = 0;
            ks.RegQueryValueExA(key, "FriendlyName", nullptr, &type,
                                reinterpret_cast<BYTE*>(name), &size);
            EXPECT_EQ(ks.RegCloseKey(key), ERROR_SUCCESS);
        }
        BYTE buffer[525] = {};
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
        // `cbSize` takes the size of the fixed structure, not of the buffer; the buffer's real
        // length is passed separately in the call. Giving 525 here would make the call fail.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof(info);
        if (!ks.SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(buffer), nullptr, &info))
            continue;
        SP_DEVICE_INTERFACE_DATA aliasData = {};
        aliasData.cbSize = sizeof(aliasData);
        if (!ks.SetupDiGetDeviceInterfaceAlias(set, &data, &alias, &aliasData)) continue;
        // Having an alias is not enough: it must carry some flag and must not be marked removed.
        // An alias with flags SPINT_DEFAULT is kept, one with flags 0 is dropped.
        if (aliasData.Flags == 0 || (aliasData.Flags & SPINT_REMOVED)) continue;
        paths.push_back(detail->DevicePath);
        // Names are stored only for accepted paths, so `names[i]` always belongs to `paths[i]`.
        // Pushing the name earlier, where it is read, would shift the two lists apart at the first
        // skipped interface.
        if (names) names->push_back(name);
    }
    EXPECT_TRUE(ks.SetupDiDestroyDeviceInfoList(set));
    return paths;
}

TEST_F(VmixTopology, EnumerationListsTheMixerAndTheOtherDeviceByAlias)
{
    std::vector<std::string> names;
    const auto capture = Search(KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, &names);
    ASSERT_EQ(capture.size(), 2u);
    EXPECT_NE(capture[0].find(vmix::MixerHardwareId()), std::string::npos);
    EXPECT_NE(capture[1].find(vmix::OtherHardwareId()), std::string::npos);
    EXPECT_EQ(names[0], "Kelvane Pro Input");
    const auto render = Search(KSCATEGORY_AUDIO, KSCATEGORY_RENDER);
    ASSERT_EQ(render.size(), 2u);
    EXPECT_NE(render[0].find(vmix::MixerHardwareId()), std::string::npos);
    // The mixer shows up in both searches under one hardware id, so the id alone can't tell its
    // two sides apart; the full paths have to differ for each to be opened on its own.
    EXPECT_NE(render[0], capture[0]);

    // Both searches have ended by now, so a count above zero means that a set or key was opened
    // and not given back, for instance by a `continue` placed before the key is closed.
    const vmix::Counters c = VirtualMixer().GetCounters();
    EXPECT_EQ(c.openDevInfoSets, 0u);
    EXPECT_EQ(c.openRegKeys, 0u);
}

TEST_F(VmixTopology, AliasFlagsAndMissingNamesAreAsConfigured)
{
    // Works on a copy: the changes reach the mixer only with `SetTopology`. Flags 0 make `Search`
    // drop the mixer's capture side, so the other device moves up to index 0, with an empty name
    // because its FriendlyName is gone.
    vmix::Topology t = vmix::DefaultTopology();
    t.interfaces[vmix::kMixerCapture].registrations[1].flags = 0;
    t.interfaces[vmix::kOtherCapture].registrations[1].flags = SPINT_DEFAULT;
    t.interfaces[vmix::kOtherCapture].hasFriendlyName = false;
    VirtualMixer().SetTopology(t);
    std::vector<std::string> names;
    const auto capture = Search(KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, &names);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_NE(capture[0].find(vmix::OtherHardwareId()), std::string::npos);
    EXPECT_EQ(names[0], "");
}

TEST_F(VmixTopology, DetailAndFriendlyNameAnswerSizeQueries)
{
    IKsPlatform& ks = KsPlatform();
    HDEVINFO set = ks.SetupDiGetClassDevsA(&KSCATEGORY_AUDIO, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(ks.SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &data));
    DWORD required = 0;
    // No buffer and length 0 is the usual way to ask for the size: the call fails by design, and
    // the answer is in `required`.
    EXPECT_FALSE(ks.SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    const std::string path = VirtualMixer().GetTopology().interfaces[0].devicePath;
    // The size counts the header before the path, the characters and the closing null. With a
    // header of 4 bytes, a path of 60 characters would need 4 + 60 + 1 = 65.
    EXPECT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // `cbSize` is filled in correctly here so that the only thing wrong is the 16-byte length;
    // otherwise the call could fail over the header instead.
    BYTE small[16] = {};
    reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(small)->cbSize =
        sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_FALSE(ks.SetupDiGetDeviceInterfaceDetailA(
        set, &data, reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(small), sizeof(small),
        nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    HKEY key = ks.SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ);
    // The registry reports a short buffer with its own code, ERROR_MORE_DATA, and replaces `size`
    // with the length needed: 17 characters and the null, 18 bytes, where 4 were offered.
    DWORD size = 4;
    char tiny[4];
    EXPECT_EQ(ks.RegQueryValueExA(key, "FriendlyName", nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(tiny), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof("Kelvane Pro Input"));
    EXPECT_EQ(ks.RegQueryValueExA(key, "Other", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ks.RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_TRUE(ks.SetupDiDestroyDeviceInfoList(set));
}

TEST_F(VmixTopology, FilterOpensByPathInAnyCaseAndForeignHandlesGoToTheSystem)
{
    // Device paths are compared without regard to case, so a caller may hold one in another
    // spelling than the topology does. Only the letters a to z are changed; the prefix, digits and
    // punctuation stay.
    std::string path = VirtualMixer().GetTopology().interfaces[vmix::kMixerRender].devicePath;
    for (char& ch : path)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    HANDLE filter = KsPlatform().CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    EXPECT_EQ(VirtualMixer().GetCounters().openFilters, 1u);
    EXPECT_EQ(KsPlatform().CreateFileA("\\\\?\\nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                       0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A real event is not the mixer's: closing it through the seam closes it.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(KsPlatform().CloseHandle(event));
    EXPECT_FALSE(SetEvent(event));

    EXPECT_TRUE(KsPlatform().CloseHandle(filter));
    EXPECT_EQ(VirtualMixer().GetCounters().openFilters, 0u);
    // The handle was given back just above, so a second close has to fail rather than succeed or
    // bring the count of open filters below zero.
    EXPECT_FALSE(KsPlatform().CloseHandle(filter));
}

// The mixer tells its handles from the system's by the whole pointer-sized
// value: on 64-bit Windows a real pointer or handle may share its low 32
// bits with one of the mixer's, and must still reach the system.
TEST_F(VmixTopology, MixerHandlesAreToldApartByTheirWholeValue)
{
    const std::string path = VirtualMixer().GetTopology().interfaces[vmix::kMixerRender].devicePath;
    HANDLE filter = KsPlatform().CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The last two rows are built from this half. On 64-bit Windows both are different values from
    // the filter, and the first of them holds only if the mixer's handles have something in their
    // upper 32 bits. In a 32-bit build the half is the whole handle, and adding 0x100000000 is cut
    // off again by the cast, so both rows equal the filter and are expected to be the mixer's.
    const ULONG_PTR low = reinterpret_cast<ULONG_PTR>(filter) & 0xFFFFFFFFu;
    struct Case {
        const char* what;
        const void* value;
        bool mixers;
    } cases[] = {
        { "a filter the mixer opened", filter, true },
        { "ksuser.dll as the mixer stands in for it", KsPlatform().LoadKsUser(), true },
        { "null", nullptr, false },
        { "INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, false },
        { "a real event", event, false },
        { "a predefined registry key", HKEY_LOCAL_MACHINE, false },
        { "the filter's low 32 bits alone", reinterpret_cast<void*>(low), sizeof(void*) == 4 },
        { "a value above 4 GB with the filter's low 32 bits",
          reinterpret_cast<void*>(static_cast<ULONG_PTR>(0x100000000ull + low)), sizeof(void*) == 4 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(vmix::IsMixerHandle(c.value), c.mixers) << c.what;
    // Closed with the system call directly, since the event never belonged to the mixer; the
    // filter has to go back through the platform.
    CloseHandle(event);
    EXPECT_TRUE(KsPlatform().CloseHandle(filter));
}

TEST_F(VmixTopology, PinDescriptorsOfTheMixer)
{
    HANDLE filter = OpenFilter(vmix::kMixerCapture);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    ULONG value = 0;
    KSP_PIN p = PinProperty(KSPROPERTY_PIN_CTYPES, 0);
    ASSERT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), &value, sizeof(value)), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);

    // Communication and data flow are separate questions: the capture pin is a sink for requests
    // although its data flows out of the filter.
    struct Case {
        ULONG pin, id, expected;
    } cases[] = {
        {vmix::kCaptureSinkPin, KSPROPERTY_PIN_COMMUNICATION, KSPIN_COMMUNICATION_SINK},
        {vmix::kCaptureSinkPin, KSPROPERTY_PIN_DATAFLOW, KSPIN_DATAFLOW_OUT},
        {vmix::kCaptureBridgePin, KSPROPERTY_PIN_COMMUNICATION, KSPIN_COMMUNICATION_BRIDGE},
    };
    for (const Case& c : cases) {
        p = PinProperty(c.id, c.pin);
        // A value that no row expects, so a request that reports success without writing an answer
        // fails here instead of passing on the number left by the row before.
        value = 99;
        EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), &value, sizeof(value)),
                  ERROR_SUCCESS);
        EXPECT_EQ(value, c.expected) << "pin " << c.pin << " property " << c.id;
    }

    std::vector<BYTE> reply;
    ASSERT_EQ(GetPinProperty(filter, KSPROPERTY_PIN_DATARANGES, vmix::kCaptureSinkPin, &reply),
              ERROR_SUCCESS);
    // A multiple-item reply is an 8-byte header followed directly by its entries. One audio range
    // of 88 bytes gives 96, and `Size` in the header counts the header too.
    ASSERT_EQ(reply.size(), sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO));
    const auto* item = reinterpret_cast<const KSMULTIPLE_ITEM*>(reply.data());
    EXPECT_EQ(item->Size, reply.size());
    EXPECT_EQ(item->Count, 1u);
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(item + 1);
    EXPECT_EQ(range->DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(range->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    // These limits are what the pin creation tests run against: 16 channels, a rate of 44100 or a
    // plain 32-bit format fall outside them.
    EXPECT_EQ(range->MaximumChannels, 14u);
    EXPECT_EQ(range->MinimumBitsPerSample, 24u);
    EXPECT_EQ(range->MaximumSampleFrequency, 48000u);

    ASSERT_EQ(GetPinProperty(filter, KSPROPERTY_PIN_INTERFACES, vmix::kCaptureSinkPin, &reply),
              ERROR_SUCCESS);
    // Taken again because `reply` has been refilled; the earlier `item` and `range` pointed into
    // its former contents and must not be used after this.
    item = reinterpret_cast<const KSMULTIPLE_ITEM*>(reply.data());
    ASSERT_EQ(item->Count, 1u);
    EXPECT_EQ(reinterpret_cast<const KSIDENTIFIER*>(item + 1)->Id,
              static_cast<ULONG>(KSINTERFACE_STANDARD_LOOPED_STREAMING));

    ASSERT_EQ(GetPinProperty(filter, KSPROPERTY_PIN_NAME, vmix::kCaptureSinkPin, &reply),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(reply.data())), L"Capture");

    // A value buffer too small for the answer is an error, not a size query.
    GUID category;
    p = PinProperty(KSPROPERTY_PIN_CATEGORY, 0);
    EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), &category, 4),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Pin 7 does not exist on this filter, and the buffer is large enough, so the error can come
    // only from the pin number.
    p = PinProperty(KSPROPERTY_PIN_DATAFLOW, 7);
    EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), &value, sizeof(value)),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // With an output length of 0 the request is a size query: it fails with ERROR_MORE_DATA and
    // returns the length needed, here 8 bytes of header and two GUIDs of 16, together 40.
    KSPROPERTY nodes = Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET);
    DWORD size = 0;
    EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &nodes, sizeof(nodes), nullptr, 0, &size),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(GUID));
    // A support request asks whether the filter knows the property set at all, so it needs no
    // output buffer. The same structure is then sent with another set to get the refusal.
    KSPROPERTY support = Property(KSPROPSETID_Topology, 0, KSPROPERTY_TYPE_SETSUPPORT);
    EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &support, sizeof(support), nullptr, 0), ERROR_SUCCESS);
    support.Set = KSPROPSETID_Audio;
    EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &support, sizeof(support), nullptr, 0),
              static_cast<DWORD>(ERROR_SET_NOT_FOUND));
    EXPECT_TRUE(KsPlatform().CloseHandle(filter));
}

TEST_F(VmixTopology, MalformedDescriptorsAreProducedOnDemand)
{
    vmix::Topology t = vmix::DefaultTopology();
    // A reference into `t`, so assigning to it edits the topology in place. It has to be finished
    // before `SetTopology` hands `t` over.
    std::vector<vmix::DataRange>& ranges =
        t.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].dataRanges;
    vmix::DataRange plain = vmix::MixerRange(2);
    // `formatSize` is what the entry claims and `bytes` is what it takes up in the reply. Here
    // both become 64, a bare range without the audio part; in the next two entries only the claim
    // is changed, so each still takes 88 bytes.
    plain.formatSize = plain.bytes = sizeof(KSDATARANGE);
    ranges = {plain, vmix::MixerRange(14), vmix::MixerRange(2)};
    ranges[1].formatSize = 0;
    ranges[2].formatSize = 500;  // runs past the reply
    VirtualMixer().SetTopology(t);
    VirtualMixer().AddPropertyRule({KSPROPSETID_Pin, KSPROPERTY_PIN_INTERFACES, vmix::kMixerCapture,
                                    vmix::kAnyPin, vmix::PropertyAction::CountOverSize, 0});
    // Four bytes are less than the 8-byte header, so a reader that looks at `Count` without
    // checking the length first would read past the reply.
    VirtualMixer().AddPropertyRule({KSPROPSETID_Pin, KSPROPERTY_PIN_MEDIUMS, vmix::kMixerCapture,
                                    vmix::kAnyPin, vmix::PropertyAction::ShortReply, 4});

    HANDLE filter = OpenFilter(vmix::kMixerCapture);
    std::vector<BYTE> reply;
    ASSERT_EQ(GetPinProperty(filter, KSPROPERTY_PIN_DATARANGES, 0, &reply), ERROR_SUCCESS);
    ASSERT_EQ(reply.size(), 8 + 64 + 2 * sizeof(KSDATARANGE_AUDIO));
    EXPECT_EQ(reinterpret_cast<const KSMULTIPLE_ITEM*>(reply.data())->Count, 3u);
    // The entries are found by their real lengths, at offsets 8, 72 and 160, because stepping by
    // `FormatSize` would stand still at the second one (0) and leave the 248-byte reply after the
    // third (160 + 500).
    const auto* first = reinterpret_cast<const KSDATARANGE*>(reply.data() + 8);
    const auto* second = reinterpret_cast<const KSDATARANGE*>(reply.data() + 8 + 64);
    const auto* third = reinterpret_cast<const KSDATARANGE*>(reply.data() + 8 + 64 + 88);
    EXPECT_EQ(first->FormatSize, 64u);
    EXPECT_EQ(second->FormatSize, 0u);
    EXPECT_EQ(third->FormatSize, 500u);

    ASSERT_EQ(GetPinProperty(filter, KSPROPERTY_PIN_INTERFACES, 0, &reply), ERROR_SUCCESS);
    const auto* item = reinterpret_cast<const KSMULTIPLE_ITEM*>(reply.data());
    EXPECT_EQ(item->Size, reply.size());
    // `Size` is truthful and only `Count` lies: it names more entries than the reply holds. In a
    // reply of 32 bytes a count of 2 would already do, since 2 * 24 = 48.
    EXPECT_GT(item->Count * sizeof(KSIDENTIFIER), item->Size);

    ASSERT_EQ(GetPinProperty(filter, KSPROPERTY_PIN_MEDIUMS, 0, &reply), ERROR_SUCCESS);
    EXPECT_EQ(reply.size(), 4u);

    // The render filter's pins are untouched by these rules.
    ASSERT_EQ(GetPinProperty(filter, KSPROPERTY_PIN_MEDIUMS, 1, &reply), ERROR_SUCCESS);
    KsPlatform().CloseHandle(filter);
    filter = OpenFilter(vmix::kMixerRender);
    ASSERT_EQ(GetPinProperty(filter, KSPROPERTY_PIN_MEDIUMS, 0, &reply), ERROR_SUCCESS);
    EXPECT_EQ(reply.size(), 8 + sizeof(KSIDENTIFIER));
    KsPlatform().CloseHandle(filter);
}

TEST_F(VmixTopology, PropertiesFailOrPendAsRuled)
{
    // A dataflow request for pin 1 matches both rules, and the failure is expected to win over the
    // wait. The narrow rule is added first; keep that order when adding others. Pin 0 matches only
    // the second rule.
    VirtualMixer().AddPropertyRule({KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, vmix::kAnyFilter, 1,
                                    vmix::PropertyAction::Fail, ERROR_NOT_FOUND});
    VirtualMixer().AddPropertyRule({KSPROPSETID_Pin, vmix::kAnyId, vmix::kAnyFilter, vmix::kAnyPin,
                                    vmix::PropertyAction::Pend, 0, 500});
    HANDLE filter = OpenFilter(vmix::kMixerRender);
    ULONG value = 0;
    KSP_PIN p = PinProperty(KSPROPERTY_PIN_DATAFLOW, 1);
    EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), &value, sizeof(value)),
              static_cast<DWORD>(ERROR_NOT_FOUND));

    // A pending request ends by signalling the event, which carried its low bit.
    p = PinProperty(KSPROPERTY_PIN_DATAFLOW, 0);
    OVERLAPPED ov = {};
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Windows lets a caller set the low bit of the event handle to keep the completion from being
    // queued to a completion port. The mixer has to signal the event all the same, and the wait
    // below uses the handle without the bit.
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    DWORD returned = 0;
    // From here until the event is signalled the request is still running, so `p`, `value` and
    // `ov` must stay alive and untouched.
    EXPECT_FALSE(KsPlatform().DeviceIoControl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), &value,
                                              sizeof(value), &returned, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(value, 0u) << "the reply arrives with the completion";
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(value, static_cast<ULONG>(KSPIN_DATAFLOW_IN));
    // On completion `InternalHigh` holds the number of bytes transferred, 4 for one ULONG;
    // `returned` is not the place to look for a request that was left pending.
    EXPECT_EQ(ov.InternalHigh, sizeof(ULONG));
    CloseHandle(event);

    // The refused request counts as well as the pended one: pin 1 and pin 0 make 2.
    EXPECT_EQ(VirtualMixer().PropertyCount(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW), 2u);
    KsPlatform().CloseHandle(filter);
}

TEST_F(VmixTopology, PinCreationChecksTheConnectBlock)
{
    HANDLE filter = OpenFilter(vmix::kMixerCapture);
    struct Case {
        const char* what;
        ULONG pinId, interfaceId;
        WORD channels;
        bool extensible;
        DWORD expected;
    } cases[] = {
        {"14 channels, looped, extensible", 0, KSINTERFACE_STANDARD_LOOPED_STREAMING, 14, true, ERROR_SUCCESS},
        {"2 channels, extensible", 0, KSINTERFACE_STANDARD_LOOPED_STREAMING, 2, true, ERROR_SUCCESS},
        // A plain format is judged by its 32 container bits: outside 24..24.
        {"14 channels, plain", 0, KSINTERFACE_STANDARD_LOOPED_STREAMING, 14, false, ERROR_NO_MATCH},
        {"interface not listed", 0, KSINTERFACE_STANDARD_STREAMING, 14, true, ERROR_NO_MATCH},
        {"too many channels", 0, KSINTERFACE_STANDARD_LOOPED_STREAMING, 16, true, ERROR_NO_MATCH},
        {"no such pin", 5, KSINTERFACE_STANDARD_LOOPED_STREAMING, 2, true, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        ConnectBlock block = MakeConnect(c.pinId, c.interfaceId, c.channels, c.extensible, 0);
        HANDLE pin;
        // `pin` has no starting value and is used only when creation succeeded. Closing it at once
        // matters for the next row too: a pin left open takes up an instance and could turn the
        // expected result into ERROR_BUSY.
        EXPECT_EQ(CreatePin(filter, block, &pin), c.expected) << c.what;
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_TRUE(KsPlatform().CloseHandle(pin));
        }
    }
    ConnectBlock wrongRate = MakeConnect(0, KSINTERFACE_STANDARD_LOOPED_STREAMING, 2, true, 3);
    wrongRate.wave.Format.nSamplesPerSec = 44100;
    // The byte rate is changed along with the sample rate so that the format stays consistent: 2
    // channels of 4 bytes make 8 bytes a frame, 352800 a second. The refusal then rests on the
    // rate alone.
    wrongRate.wave.Format.nAvgBytesPerSec = 44100 * 8;
    HANDLE pin;
    EXPECT_EQ(CreatePin(filter, wrongRate, &pin), static_cast<DWORD>(ERROR_NO_MATCH));

    const auto attempts = VirtualMixer().ConnectAttempts();
    // Refused attempts are logged like successful ones, even the one for a pin that does not
    // exist: six rows and the wrong rate make 7.
    ASSERT_EQ(attempts.size(), 7u);
    // The log keeps the whole connect block, not just its fixed head: the connect structure, the
    // data format and the 40 bytes of an extensible wave format.
    EXPECT_EQ(attempts.back().block.size(), sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) + 40);
    EXPECT_EQ(VirtualMixer().GetCounters().openPins, 0u);
    KsPlatform().CloseHandle(filter);
}

TEST_F(VmixTopology, CreationRulesOfTheTest)
{
    HANDLE filter = OpenFilter(vmix::kMixerCapture);
    auto attempt = [&](bool extensible, DWORD mask) {
        ConnectBlock block = MakeConnect(0, KSINTERFACE_STANDARD_LOOPED_STREAMING, 14, extensible, mask);
        HANDLE pin;
        const DWORD result = CreatePin(filter, block, &pin);
        // The pin is closed before the result is returned, so each call starts with no pin left
        // from the one before and the result depends on the policy alone.
        if (result == ERROR_SUCCESS) KsPlatform().CloseHandle(pin);
        return result;
    };
    // Each policy replaces the one before. The mask must match exactly: 0x3F is refused although
    // its bits are all part of 0xFF. The next policy then refuses the very format accepted here.
    VirtualMixer().SetCreatePolicy({vmix::CreateRule::OnlyChannelMask, 0xFF, 0});
    EXPECT_EQ(attempt(true, 0x3F), static_cast<DWORD>(ERROR_NO_MATCH));
    EXPECT_EQ(attempt(true, 0xFF), ERROR_SUCCESS);
    VirtualMixer().SetCreatePolicy({vmix::CreateRule::RefuseExtensible, 0, 0});
    EXPECT_EQ(attempt(true, 0xFF), static_cast<DWORD>(ERROR_NO_MATCH));
    VirtualMixer().SetCreatePolicy({vmix::CreateRule::RefuseAll, 0, 0});
    EXPECT_EQ(attempt(true, 0xFF), static_cast<DWORD>(ERROR_NO_MATCH));
    // The given code comes back unchanged, even when it is an HRESULT rather than a Win32 error,
    // so callers have to cope with both kinds.
    VirtualMixer().SetCreatePolicy({vmix::CreateRule::FailWith, 0, static_cast<DWORD>(E_ACCESSDENIED)});
    EXPECT_EQ(attempt(true, 0xFF), static_cast<DWORD>(E_ACCESSDENIED));
    EXPECT_EQ(VirtualMixer().GetCounters().createAttempts, 5u);
    KsPlatform().CloseHandle(filter);
}

TEST_F(VmixTopology, ConfigurationTextChoosesInterfacesChannelsAndLoopback)
{
    // The text is a comma-separated list of key=value pairs. The unknown key at the end must not
    // stop the others from taking effect.
    VirtualMixer().Configure("capture=standard,render=looped,channels=2,loopback=480,bogus=1");
    const vmix::Topology t = VirtualMixer().GetTopology();
    const vmix::PinFactory& capture = t.interfaces[vmix::kMixerCapture].filter.pins[0];
    const vmix::PinFactory& render = t.interfaces[vmix::kMixerRender].filter.pins[0];
    EXPECT_EQ(capture.interfaces, std::vector<ULONG>{KSINTERFACE_STANDARD_STREAMING});
    EXPECT_EQ(render.interfaces.front(), static_cast<ULONG>(KSINTERFACE_STANDARD_LOOPED_STREAMING));
    EXPECT_EQ(capture.dataRanges[0].maximumChannels, 2u);
    // The default is the mixer as the WaveRT stack lists it: both pins
    // looped only; the older stack's render pin lists standard first.
    const std::vector<ULONG> loopedOnly = {KSINTERFACE_STANDARD_LOOPED_STREAMING};
    const std::vector<ULONG> standardFirst = {KSINTERFACE_STANDARD_STREAMING,
                                              KSINTERFACE_STANDARD_LOOPED_STREAMING};
    const vmix::Topology d = vmix::DefaultTopology();
    EXPECT_EQ(d.interfaces[vmix::kMixerCapture].filter.pins[0].interfaces, loopedOnly);
    EXPECT_EQ(d.interfaces[vmix::kMixerRender].filter.pins[0].interfaces, loopedOnly);
    // The two rows with both keys show that `render=` outranks `stack=` wherever it stands:
    // `render=looped,stack=standard` stays looped although the stack comes later. Capture is
    // looped only in each row.
    const struct {
        const char* config;
        std::vector<ULONG> render;
    } profiles[] = {
        {"", loopedOnly},
        {"stack=wavert", loopedOnly},
        {"stack=standard", standardFirst},
        {"render=standard", standardFirst},
        {"render=looped,stack=standard", loopedOnly},
        {"stack=wavert,render=standard", standardFirst},
    };
    for (const auto& p : profiles) {
        SCOPED_TRACE(p.config);
        // `Configure` changes the keys it is given and leaves the rest as they were, so without
        // the reset one row's stack or render choice would carry over into the next.
        VirtualMixer().Reset();
        VirtualMixer().Configure(p.config);
        const vmix::Topology c = VirtualMixer().GetTopology();
        EXPECT_EQ(c.interfaces[vmix::kMixerRender].filter.pins[vmix::kRenderSinkPin].interfaces, p.render);
        EXPECT_EQ(c.interfaces[vmix::kMixerCapture].filter.pins[vmix::kCaptureSinkPin].interfaces, loopedOnly);
    }
}

// The stack's keys for the mixer's pins: a pin the audio engine holds
// refuses every open as such a pin does and counts as taken; instances,
// valid bits and attribute lists are as set.
TEST_F(VmixTopology, StackKeysShapeTheMixersPins)
{
    VirtualMixer().Configure("held=capture,instances=3,validbits=32,rangeattributes=on");
    HANDLE capture = OpenFilter(vmix::kMixerCapture);
    HANDLE render = OpenFilter(vmix::kMixerRender);
    KSPIN_CINSTANCES instances = {};
    KSP_PIN p = PinProperty(KSPROPERTY_PIN_CINSTANCES, vmix::kCaptureSinkPin);
    ASSERT_EQ(Ioctl(capture, IOCTL_KS_PROPERTY, &p, sizeof(p), &instances, sizeof(instances)), ERROR_SUCCESS);
    EXPECT_EQ(instances.PossibleCount, 3u);
    EXPECT_EQ(instances.CurrentCount, 3u);
    // The same request, pin number included, is sent to the render filter. Holding capture fills
    // its three instances but must leave render's count at 0.
    ASSERT_EQ(Ioctl(render, IOCTL_KS_PROPERTY, &p, sizeof(p), &instances, sizeof(instances)), ERROR_SUCCESS);
    EXPECT_EQ(instances.PossibleCount, 3u);
    EXPECT_EQ(instances.CurrentCount, 0u);

    ConnectBlock block = MakeConnect(0, KSINTERFACE_STANDARD_LOOPED_STREAMING, 14, true, 0);
    // `validbits=32` moves the pin's range to 32..32, so the format has to state 32 valid bits as
    // well or it would not match once the pin is released.
    block.wave.Samples.wValidBitsPerSample = 32;
    HANDLE pin;
    // A held pin answers ERROR_BAD_COMMAND, unlike the ERROR_BUSY of a pin whose instances are
    // used up by its own callers.
    EXPECT_EQ(CreatePin(capture, block, &pin), static_cast<DWORD>(ERROR_BAD_COMMAND));
    // Takes effect on the filter that is already open and changes this key only: the checks below
    // still find 32 valid bits and the attribute list.
    VirtualMixer().Configure("held=none");
    ASSERT_EQ(CreatePin(capture, block, &pin), ERROR_SUCCESS);
    EXPECT_TRUE(KsPlatform().CloseHandle(pin));

    std::vector<BYTE> reply;
    ASSERT_EQ(GetPinProperty(capture, KSPROPERTY_PIN_DATARANGES, vmix::kCaptureSinkPin, &reply), ERROR_SUCCESS);
    const auto* item = reinterpret_cast<const KSMULTIPLE_ITEM*>(reply.data());
    // The attribute list is not counted as an entry, so `Count` stays 1 while `Size` covers it.
    // The flag on the range is what tells a reader that the list follows.
    ASSERT_EQ(item->Count, 1u);
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(item + 1);
    EXPECT_EQ(range->DataRange.Flags, static_cast<ULONG>(KSDATARANGE_ATTRIBUTES));
    EXPECT_EQ(range->MinimumBitsPerSample, 32u);
    EXPECT_EQ(range->MaximumBitsPerSample, 32u);
    // The attribute list follows on the next 8-byte boundary and ends the reply.
    const auto* list = reinterpret_cast<const KSMULTIPLE_ITEM*>(
        reply.data() + sizeof(KSMULTIPLE_ITEM) + (sizeof(KSDATARANGE_AUDIO) + 7) / 8 * 8);
    EXPECT_EQ(list->Count, 1u);
    EXPECT_EQ(reinterpret_cast<const BYTE*>(list) + list->Size, reply.data() + reply.size());
    EXPECT_EQ(item->Size, reply.size());
    EXPECT_TRUE(KsPlatform().CloseHandle(capture));
    EXPECT_TRUE(KsPlatform().CloseHandle(render));
}

TEST_F(VmixTopology, KsUserEntryPointsAsConfigured)
{
    IKsPlatform& ks = KsPlatform();
    HMODULE ksuser = ks.LoadKsUser();
    ASSERT_NE(ksuser, nullptr);
    FARPROC second = ks.GetKsUserProc(ksuser, "KsCreatePin2");
    ASSERT_NE(second, nullptr);
    HANDLE filter = OpenFilter(vmix::kMixerRender);
    ConnectBlock block = MakeConnect(0, KSINTERFACE_STANDARD_LOOPED_STREAMING, 2, true, 3);
    HANDLE pin = INVALID_HANDLE_VALUE;
    // Calls through the address just looked up, with the same four arguments as KsCreatePin. The
    // pin is left open on purpose for the check that follows.
    EXPECT_EQ(reinterpret_cast<PFN_KS_CREATE_PIN>(reinterpret_cast<void*>(second))(
                  filter, &block.connect, GENERIC_READ | GENERIC_WRITE, &pin),
              ERROR_SUCCESS);
    // One instance at a time, as the pin factory says.
    HANDLE again = INVALID_HANDLE_VALUE;
    EXPECT_EQ(CreatePin(filter, block, &again), static_cast<DWORD>(ERROR_BUSY));
    // The second attempt went through the `CreatePin` helper and was refused, yet the count is 1:
    // only the direct call above used this entry point.
    EXPECT_EQ(VirtualMixer().GetCounters().createPin2Calls, 1u);
    EXPECT_TRUE(ks.CloseHandle(pin));
    ks.CloseHandle(filter);

    // The first argument decides whether KsCreatePin2 is offered, the second whether the library
    // loads at all. The handle loaded earlier is still used for the lookups, so the change applies
    // to it as well.
    VirtualMixer().SetKsUser(false, true);
    EXPECT_EQ(ks.GetKsUserProc(ksuser, "KsCreatePin2"), nullptr);
    EXPECT_NE(ks.GetKsUserProc(ksuser, "KsCreatePin"), nullptr);
    VirtualMixer().SetKsUser(false, false);
    EXPECT_EQ(ks.LoadKsUser(), nullptr);
}

} // namespace
