// What the kernel-streaming tests share: the lines that really reach the
// debugger output of the process. OutputDebugStringA raises
// DBG_PRINTEXCEPTION_C with the text; a first vectored handler keeps the
// lines of the trace log and lets the program go on.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "ks/KsTrace.h"

namespace kelvane_test {

constexpr DWORD kDebugPrintException = 0x40010006; // DBG_PRINTEXCEPTION_C

class CDebugOutputCapture {
public:
    // Captures while it lives and sets the trace threshold, which it puts
    // back at the end.
    explicit CDebugOutputCapture(int nTraceLevel) : m_nSavedLevel(g_nTraceLevel)
    {
        s_pActive = this;
        m_hHandler = AddVectoredExceptionHandler(1, &CDebugOutputCapture::Handler);
        g_nTraceLevel = nTraceLevel;
    }
    ~CDebugOutputCapture()
    {
        g_nTraceLevel = m_nSavedLevel;
        RemoveVectoredExceptionHandler(m_hHandler);
        s_pActive = nullptr;
    }
    CDebugOutputCapture(const CDebugOutputCapture&) = delete;
    CDebugOutputCapture& operator=(const CDebugOutputCapture&) = delete;

    bool Installed() const { return m_hHandler != nullptr; }
    // Lines of the trace log (each beginning "\n[KS]:"), in order.
    const std::vector<std::string>& Lines() const { return m_lines; }
    // The messages, without the prefix.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (const std::string& line : m_lines) {
            messages.push_back(line.substr(6));
        }
        return messages;
    }
    bool Contains(const std::string& message) const
    {
        for (const std::string& line : m_lines) {
            if (line.compare(6, std::string::npos, message) == 0) {
                return true;
            }
        }
        return false;
    }
    void Clear() { m_lines.clear(); }

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* pException)
    {
        const EXCEPTION_RECORD* pRecord = pException->ExceptionRecord;
        if (pRecord->ExceptionCode != kDebugPrintException || s_pActive == nullptr) {
            return EXCEPTION_CONTINUE_SEARCH;
        }
        const char* pszText = reinterpret_cast<const char*>(pRecord->ExceptionInformation[1]);
        if (pszText != nullptr && strncmp(pszText, "\n[KS]:", 6) == 0) {
            s_pActive->m_lines.emplace_back(pszText);
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    }

    static inline CDebugOutputCapture* s_pActive = nullptr;
    PVOID m_hHandler;
    int m_nSavedLevel;
    std::vector<std::string> m_lines;
};

} // namespace kelvane_test

// ---------------------------------------------------------------------------
// The classes against the virtual mixer (INTERNAL programs only).
#ifdef KELVANE_KS_MIXER_TESTS

#include <gtest/gtest.h>

#include <memory>

#include "ks/KsFilter.h"
#include "vmix/VirtualMixer.h"

namespace kelvane_test {

// The mixer back at its defaults around each test, and nothing of what a
// test opened left behind.
class KsMixerTest : public ::testing::Test {
protected:
    void SetUp() override { VirtualMixer().Reset(); }
    void TearDown() override
    {
        const vmix::Counters counters = VirtualMixer().GetCounters();
        EXPECT_EQ(counters.openFilters, 0u);
        EXPECT_EQ(counters.openPins, 0u);
        EXPECT_EQ(counters.outstandingRequests, 0u);
        VirtualMixer().Reset();
    }

    static std::string DevicePath(int interfaceIndex)
    {
        return VirtualMixer().GetTopology().interfaces[interfaceIndex].devicePath;
    }

    // A filter of the mixer's topology, opened; its pins enumerated when asked.
    static std::unique_ptr<CKsFilter> OpenFilter(int interfaceIndex, bool enumeratePins = false)
    {
        HRESULT hr = E_FAIL;
        std::unique_ptr<CKsFilter> filter(new CKsFilter(DevicePath(interfaceIndex).c_str(), &hr));
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(filter->Instantiate(), S_OK);
        if (enumeratePins) {
            EXPECT_EQ(filter->EnumeratePins(), S_OK);
        }
        return filter;
    }

    // One filter with the given pin factories (and nodes) as the whole topology.
    static void UseFilter(std::vector<vmix::PinFactory> pins, std::vector<vmix::Node> nodes = {})
    {
        vmix::Topology topology = VirtualMixer().GetTopology();
        topology.interfaces.resize(1);
        topology.interfaces[0].filter.pins = std::move(pins);
        topology.interfaces[0].filter.nodes = std::move(nodes);
        VirtualMixer().SetTopology(topology);
    }
};

// A connect block for the mixer's format: 32-bit containers, 24 valid bits,
// 48000 Hz, in the extensible form.
struct PinConnectBlock {
    KSPIN_CONNECT connect;
    KSDATAFORMAT format;
    WAVEFORMATEXTENSIBLE wave;
};

inline PinConnectBlock MixerConnectBlock(ULONG nPinId, WORD nChannels, DWORD dwChannelMask = 0)
{
    PinConnectBlock block = {};
    block.connect.Interface.Set = KSINTERFACESETID_Standard;
    block.connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    block.connect.Medium.Set = KSMEDIUMSETID_Standard;
    block.connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    block.connect.PinId = nPinId;
    block.connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    block.connect.Priority.PrioritySubClass = 1;
    block.format.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    block.format.SampleSize = nChannels * 4;
    block.format.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    block.format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    block.format.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& wave = block.wave.Format;
    wave.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.nChannels = nChannels;
    wave.nSamplesPerSec = 48000;
    wave.nBlockAlign = static_cast<WORD>(nChannels * 4);
    wave.nAvgBytesPerSec = 48000 * wave.nBlockAlign;
    wave.wBitsPerSample = 32;
    wave.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    block.wave.Samples.wValidBitsPerSample = 24;
    block.wave.dwChannelMask = dwChannelMask;
    block.wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return block;
}

} // namespace kelvane_test

#endif
