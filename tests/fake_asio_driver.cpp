// A small ASIO driver of known behaviour, for testing the host tool on its
// own: 4 inputs and 2 outputs at 48 kHz, a stream thread that keeps real
// time, and a loopback with a known delay. Input 0 carries output 0 and
// input 3 output 1, each kLoopDelay frames after the buffer that follows
// the one the host filled; input 1 carries frame x 0x01000193 (edges everywhere),
// input 2 a constant. A stream that falls more than kSlackSeconds behind
// loses that time, as a device whose buffers overflowed would; shorter
// delays are caught up.
//
// Losses on demand, by switch number (environment variables):
//   KELVANE_FAKE_ASIO_SKIP=N   before switch N the input half is skipped, as
//                              a driver that fell a half behind the device
//                              does: the position jumps by a buffer, and the
//                              skipped positions (which got no output) play
//                              silent
//   KELVANE_FAKE_ASIO_DRY=N    the output of switch N plays silent, as from a
//                              render queue that ran dry
//   KELVANE_FAKE_ASIO_STALE=N  the output of switch N plays the output of
//                              switch N-3 again, as from a device that went
//                              round a buffer of three halves without new
//                              output in it
//   KELVANE_FAKE_ASIO_TELL=1   each of those losses is told with a resync
//                              request after the switch it happened in
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "driver/Asio.h"

namespace {

// {5A1C0D3E-7B2F-4E8A-9C61-0F3D2B4A6E71}
const CLSID kFakeClsid = { 0x5a1c0d3e, 0x7b2f, 0x4e8a,
                           { 0x9c, 0x61, 0x0f, 0x3d, 0x2b, 0x4a, 0x6e, 0x71 } };
constexpr long kInputs = 4, kOutputs = 2;
constexpr long kLoopDelay = 37;
constexpr double kRate = 48000.0;
constexpr double kSlackSeconds = 0.25;

std::atomic<long> g_objects{ 0 };

double Now()
{
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / double(f.QuadPart);
}

class FakeDriver final : public IASIO {
public:
    FakeDriver() { ++g_objects; }
    ~FakeDriver()
    {
        stop();
        disposeBuffers();
        --g_objects;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kFakeClsid)) {
            *ppv = static_cast<IASIO*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG r = --m_refs;
        if (r == 0)
            delete this;
        return r;
    }

    ASIOBool init(void*) override { return ASIOTrue; }
    void getDriverName(char* name) override { strcpy(name, "Fake Loopback"); }
    long getDriverVersion() override { return 7; }
    void getErrorMessage(char* text) override { strcpy(text, "fake OK"); }
    ASIOError start() override
    {
        if (!m_callbacks || m_thread.joinable())
            return ASE_NotPresent;
        m_stop = false;
        m_thread = std::thread([this] { Run(); });
        return ASE_OK;
    }
    ASIOError stop() override
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return ASE_OK;
    }
    ASIOError getChannels(long* in, long* out) override
    {
        *in = kInputs;
        *out = kOutputs;
        return ASE_OK;
    }
    ASIOError getLatencies(long* in, long* out) override
    {
        *in = m_size ? m_size : 256;
        *out = m_size ? m_size : 256;
        return ASE_OK;
    }
    ASIOError getBufferSize(long* mn, long* mx, long* pref, long* gran) override
    {
        *mn = 64;
        *mx = 4096;
        *pref = 256;
        *gran = -1;
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate r) override { return r == kRate ? ASE_OK : ASE_NoClock; }
    ASIOError getSampleRate(ASIOSampleRate* r) override
    {
        *r = kRate;
        return ASE_OK;
    }
    ASIOError setSampleRate(ASIOSampleRate r) override { return canSampleRate(r); }
    ASIOError getClockSources(ASIOClockSource* c, long* n) override
    {
        memset(c, 0, sizeof(*c));
        c->associatedChannel = c->associatedGroup = -1;
        c->isCurrentSource = ASIOTrue;
        strcpy(c->name, "Fake Clock");
        *n = 1;
        return ASE_OK;
    }
    ASIOError setClockSource(long) override { return ASE_OK; }
    ASIOError getSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) override
    {
        const double p = m_position;
        pos->hi = 0;
        pos->lo = (unsigned long)p;
        stamp->hi = stamp->lo = 0;
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) override
    {
        const long count = info->isInput ? kInputs : kOutputs;
        if (info->channel < 0 || info->channel >= count)
            return ASE_InvalidParameter;
        info->isActive = ASIOFalse;
        info->channelGroup = 0;
        info->type = ASIOSTInt32LSB;
        strcpy(info->name, info->isInput ? "Fake In" : "Fake Out");
        info->name[8 - (info->isInput ? 1 : 0)] = char('0' + info->channel);
        return ASE_OK;
    }
    ASIOError createBuffers(ASIOBufferInfo* infos, long count, long size,
                            ASIOCallbacks* callbacks) override
    {
        disposeBuffers();
        if (count != kInputs + kOutputs || size <= 0)
            return ASE_InvalidParameter;
        m_size = size;
        for (long i = 0; i < count; ++i) {
            const long slot = infos[i].isInput ? infos[i].channelNum : kInputs + infos[i].channelNum;
            if (slot < 0 || slot >= kInputs + kOutputs)
                return ASE_InvalidParameter;
            m_buffers[slot].assign(size_t(2 * size), 0);
            infos[i].buffers[0] = m_buffers[slot].data();
            infos[i].buffers[1] = m_buffers[slot].data() + size;
        }
        m_callbacks = callbacks;
        m_timeInfo = callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
        return ASE_OK;
    }
    ASIOError disposeBuffers() override
    {
        stop();
        m_callbacks = nullptr;
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_NotPresent; }
    ASIOError future(long selector, void*) override
    {
        return selector == kAsioCanTimeInfo ? ASE_SUCCESS : ASE_NotPresent;
    }
    ASIOError outputReady() override { return ASE_NotPresent; }

private:
    void Run()
    {
        const long size = m_size;
        // The loop: output frames go in, and come out on the inputs after the
        // delay; the line starts with the delay's worth of silence.
        std::vector<int32_t> line0(size_t(size + kLoopDelay), 0), line1(line0);
        long long frame = 0;
        long index = 0;
        const double period = double(size) / kRate;
        double due = Now();
        m_position = 0;
        // KELVANE_FAKE_ASIO_STALL=N: the device stops delivering after N
        // buffers, as an unplugged one would.
        char stall[16] = {};
        long long stallAfter = -1;
        if (GetEnvironmentVariableA("KELVANE_FAKE_ASIO_STALL", stall, sizeof(stall)))
            stallAfter = atoll(stall);
        // KELVANE_FAKE_ASIO_BREAK=N: the loop plays output buffer N with its
        // sign inverted, a break in the looped audio.
        char brk[16] = {};
        long long breakAt = -1;
        if (GetEnvironmentVariableA("KELVANE_FAKE_ASIO_BREAK", brk, sizeof(brk)))
            breakAt = atoll(brk);
        const long long skipAt = EnvNumber("KELVANE_FAKE_ASIO_SKIP");
        const long long dryAt = EnvNumber("KELVANE_FAKE_ASIO_DRY");
        const long long staleAt = EnvNumber("KELVANE_FAKE_ASIO_STALE");
        const bool tell = EnvNumber("KELVANE_FAKE_ASIO_TELL") == 1;
        const std::vector<int32_t> silence(size_t(size), 0);
        // The outputs of the last three switches, as the loop was fed them.
        constexpr long kStaleHalves = 3;
        std::vector<int32_t> played0(size_t(kStaleHalves * size), 0), played1(played0);
        long long delivered = 0;
        while (!m_stop) {
            if (delivered == stallAfter) {
                Sleep(1);
                continue;
            }
            const double now = Now();
            if (now < due) {
                Sleep(1);
                continue;
            }
            if (now - due > kSlackSeconds)
                due = now;  // overflowed: that time is lost
            due += period;
            if (delivered == skipAt) {
                // The half the loop holds next is never handed over, and
                // nothing was answered for its positions.
                Feed(line0, silence.data(), size);
                Feed(line1, silence.data(), size);
                frame += size;
                m_position = m_position + size;
            }
            // Inputs of this half: the loop's delayed output and the patterns.
            int32_t* in[kInputs];
            for (long c = 0; c < kInputs; ++c)
                in[c] = m_buffers[c].data() + index * size;
            for (long i = 0; i < size; ++i) {
                in[0][i] = line0[size_t(i)];
                in[3][i] = line1[size_t(i)];
                in[1][i] = int32_t(uint32_t(frame + i) * 0x01000193u);
                in[2][i] = 0x01000000;
            }
            ASIOTime time;
            memset(&time, 0, sizeof(time));
            time.timeInfo.sampleRate = kRate;
            time.timeInfo.samplePosition.lo = (unsigned long)m_position;
            time.timeInfo.flags = kSamplePositionValid | kSampleRateValid;
            if (m_timeInfo)
                m_callbacks->bufferSwitchTimeInfo(&time, index, ASIOFalse);
            else
                m_callbacks->bufferSwitch(index, ASIOFalse);
            // The host's output goes into the loop, to appear on the inputs of
            // the next half after the delay.
            if (delivered == breakAt)
                for (long i = 0; i < size; ++i)
                    m_buffers[kInputs][size_t(index * size + i)] *= -1;
            const bool dry = delivered == dryAt;
            const bool stale = delivered == staleAt;
            const size_t slot = size_t(delivered % kStaleHalves) * size_t(size);
            if (!stale) {
                std::memcpy(&played0[slot], m_buffers[kInputs].data() + index * size, size_t(size) * 4);
                std::memcpy(&played1[slot], m_buffers[kInputs + 1].data() + index * size, size_t(size) * 4);
            }
            Feed(line0, dry ? silence.data() : &played0[slot], size);
            Feed(line1, dry ? silence.data() : &played1[slot], size);
            if (tell && (dry || stale || delivered == skipAt))
                m_callbacks->asioMessage(kAsioResyncRequest, 0, nullptr, nullptr);
            frame += size;
            m_position = m_position + size;
            index = 1 - index;
            ++delivered;
        }
    }

    static long long EnvNumber(const char* name)
    {
        char text[16] = {};
        return GetEnvironmentVariableA(name, text, sizeof(text)) ? atoll(text) : -1;
    }

    // The loop holds the next input half followed by the delay; the host's
    // new output half is appended once the oldest half has been delivered.
    static void Feed(std::vector<int32_t>& line, const int32_t* output, long size)
    {
        line.erase(line.begin(), line.begin() + size);
        line.insert(line.end(), output, output + size);
    }

    std::atomic<ULONG> m_refs{ 1 };
    std::vector<int32_t> m_buffers[kInputs + kOutputs];
    long m_size = 0;
    ASIOCallbacks* m_callbacks = nullptr;
    bool m_timeInfo = false;
    std::thread m_thread;
    std::atomic<bool> m_stop{ false };
    std::atomic<double> m_position{ 0 };
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        FakeDriver* d = new (std::nothrow) FakeDriver;
        if (!d)
            return E_OUTOFMEMORY;
        const HRESULT hr = d->QueryInterface(riid, ppv);
        d->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

} // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!IsEqualCLSID(clsid, kFakeClsid)) {
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return g_objects == 0 ? S_OK : S_FALSE;
}
