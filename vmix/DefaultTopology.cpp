// The default set-up of the virtual mixer: the Kelvane Pro as the driver
// expects to find it, beside a USB audio device of another product.
#include "vmix/VirtualMixer.h"

namespace vmix {

namespace {

// The text form of KSCATEGORY_AUDIO. It ends the path of capture and render interfaces alike, so
// the path alone does not tell the direction.
const char kAudioInterface[] = "{6994ad04-93ef-11d0-a3cc-00a0c9223196}";

DeviceInterface MakeInterface(const std::string& hardwareId, const char* instance,
                              const GUID& alias, const char* friendlyName, Filter filter)
{
    DeviceInterface iface;
    iface.devicePath = std::string("\\\\?\\") + hardwareId + instance + "#" + kAudioInterface +
                       "\\global";
    // The class driver's WaveRT filters are real-time audio filters as well.
    iface.registrations = {{KSCATEGORY_AUDIO, SPINT_ACTIVE}, {alias, SPINT_ACTIVE},
                           {KSCATEGORY_REALTIME, SPINT_ACTIVE}};
    iface.friendlyName = friendlyName;
    iface.filter = std::move(filter);
    return iface;
}

Filter CaptureFilter(ULONG channels, std::vector<ULONG> interfaces)
{
    Filter f;
    // Pin ids are positions in this list: 0 is the pin a client streams from, 1 the analog side.
    // RenderFilter keeps the same order.
    f.pins = {CaptureSinkPin(channels, std::move(interfaces)), BridgePin(KSPIN_DATAFLOW_IN)};
    f.nodes = {{KSNODETYPE_ADC}, {KSNODETYPE_VOLUME}};
    return f;
}

Filter RenderFilter(std::vector<ULONG> interfaces)
{
    Filter f;
    f.pins = {RenderSinkPin(2, std::move(interfaces)), BridgePin(KSPIN_DATAFLOW_OUT)};
    // Nodes follow the signal, so volume comes before the converter here and after it in
    // CaptureFilter.
    f.nodes = {{KSNODETYPE_VOLUME}, {KSNODETYPE_DAC}};
    return f;
}

} // namespace

std::string MixerHardwareId()
{
    return std::string("usb#vid_") + KELVANE_USB_VENDOR_ID + "&pid_0011";
}

// Shares the vendor id with MixerHardwareId and differs only in the product id, so a match on the
// vendor alone finds both devices.
std::string OtherHardwareId()
{
    return std::string("usb#vid_") + KELVANE_USB_VENDOR_ID + "&pid_0022";
}

// Sets only the channel limit; the rest of the range keeps DataRange's defaults.
DataRange MixerRange(ULONG maximumChannels)
{
    DataRange r;
    r.maximumChannels = maximumChannels;
    return r;
}

PinFactory CaptureSinkPin(ULONG maximumChannels, std::vector<ULONG> interfaces)
{
    PinFactory p;
    p.communication = KSPIN_COMMUNICATION_SINK;
    // Data flow is seen from the filter: captured samples leave it, so a capture sink pin is OUT
    // and a render one IN.
    p.dataFlow = KSPIN_DATAFLOW_OUT;
    p.interfaces = std::move(interfaces);
    p.dataRanges = {MixerRange(maximumChannels)};
    p.category = KSCATEGORY_AUDIO;
    p.name = L"Capture";
    // Direct out ties no channel to a speaker position, which a 14-channel input could not fill
    // sensibly.
    p.channelConfig = KSAUDIO_SPEAKER_DIRECTOUT;
    // The first value grows with the channel count: 14 channels give 14 * 4 * 16 = 896, 2 give
    // 128.
    p.hwLatency = {maximumChannels * 4 * 16, 0, 10000};
    return p;
}

PinFactory RenderSinkPin(ULONG maximumChannels, std::vector<ULONG> interfaces)
{
    PinFactory p;
    p.communication = KSPIN_COMMUNICATION_SINK;
    p.dataFlow = KSPIN_DATAFLOW_IN;
    p.interfaces = std::move(interfaces);
    p.dataRanges = {MixerRange(maximumChannels)};
    p.category = KSCATEGORY_AUDIO;
    p.name = L"Playback";
    p.channelConfig = KSAUDIO_SPEAKER_STEREO;
    p.hwLatency = {maximumChannels * 4 * 16, 0, 10000};
    return p;
}

PinFactory BridgePin(KSPIN_DATAFLOW dataFlow)
{
    PinFactory p;
    p.communication = KSPIN_COMMUNICATION_BRIDGE;
    p.dataFlow = dataFlow;
    DataRange analog;
    analog.subFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    analog.specifier = KSDATAFORMAT_SPECIFIER_NONE;
    analog.maximumChannels = 0;
    // An analog range has no sample format, so the digital limits are cleared rather than left at
    // their defaults.
    analog.minimumBitsPerSample = analog.maximumBitsPerSample = 0;
    analog.minimumSampleFrequency = analog.maximumSampleFrequency = 0;
    p.dataRanges = {analog};
    // Zero instances: a bridge pin is a fixed connection to the hardware, not one a client opens.
    p.possibleInstances = p.globalPossibleInstances = 0;
    p.category = dataFlow == KSPIN_DATAFLOW_IN ? KSNODETYPE_MICROPHONE : KSNODETYPE_SPEAKER;
    p.name = dataFlow == KSPIN_DATAFLOW_IN ? L"Microphone" : L"Speaker";
    return p;
}

Topology DefaultTopology()
{
    // Passed by value, so each filter gets its own copy to move from.
    const std::vector<ULONG> looped = {KSINTERFACE_STANDARD_LOOPED_STREAMING};
    Topology t;
    t.interfaces = {
        MakeInterface(MixerHardwareId(), "&mi_01#7&2f1c0a3e&0&0001", KSCATEGORY_CAPTURE,
                      "Kelvane Pro Input", CaptureFilter(14, looped)),
        MakeInterface(MixerHardwareId(), "&mi_02#7&2f1c0a3e&0&0002", KSCATEGORY_RENDER,
                      "Kelvane Pro Output", RenderFilter(looped)),
        MakeInterface(OtherHardwareId(), "&mi_01#7&19d7e4b&0&0001", KSCATEGORY_CAPTURE,
                      "USB Audio Device", CaptureFilter(2, looped)),
        MakeInterface(OtherHardwareId(), "&mi_02#7&19d7e4b&0&0002", KSCATEGORY_RENDER,
                      "USB Audio Device", RenderFilter(looped)),
    };
    return t;
}

} // namespace vmix
