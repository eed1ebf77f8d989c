// What the control panel shows and changes, shared between the panel's
// thread and the driver's: the preferred buffer size, the user's options and
// the run's figures. Every field is an atomic of byte or aligned-word size
// with one writer at a time, polled by the other side.
#pragma once

#include <atomic>

// The driver's side of the panel: what the user picked, told on the panel's
// thread.
class IPanelHost {
public:
    // A buffer size was picked in the list.
    virtual void PreferredSizePicked(int size) = 0;
    // The "Write a diagnostic log" box was checked or cleared.
    virtual void DiagnosticLogPicked(bool on) = 0;
    // The extra output buffer box was checked or cleared.
    virtual void ExtraOutputBufferPicked(bool on) = 0;

protected:
    ~IPanelHost() = default;
};

class CPanelModel {
public:
    explicit CPanelModel(int preferredBufferSize, double sampleRate)
        : m_nPreferredBufferSize(preferredBufferSize), m_dSampleRate(sampleRate)
    {
    }

    int PreferredBufferSize() const { return m_nPreferredBufferSize.load(); }
    void SetPreferredBufferSize(int size) { m_nPreferredBufferSize = size; }
    // Sets the size and answers the one it replaced.
    int ExchangePreferredBufferSize(int size) { return m_nPreferredBufferSize.exchange(size); }

    bool ShowMetrics() const { return m_bShowMetrics.load(); }
    void SetShowMetrics(bool on) { m_bShowMetrics = on; }
    bool ModelessPanel() const { return m_bModelessPanel.load(); }
    void SetModelessPanel(bool on) { m_bModelessPanel = on; }
    bool AutoOpenPanel() const { return m_bAutoOpenPanel.load(); }
    void SetAutoOpenPanel(bool on) { m_bAutoOpenPanel = on; }
    // One more packet in the render queue (setting "Extra Output Buffer"):
    // written by the panel's thread, read by start for the next run.
    bool ExtraOutputBuffer() const { return m_bExtraOutputBuffer.load(); }
    void SetExtraOutputBuffer(bool on) { m_bExtraOutputBuffer = on; }

    // This driver holds the diagnostic log open. Take answers true to the
    // one caller that switched it from off to on, Release to the one that
    // switched it from on to off.
    bool DiagnosticLog() const { return m_bDiagnosticLog.load(); }
    bool TakeDiagnosticLog()
    {
        bool off = false;
        return m_bDiagnosticLog.compare_exchange_strong(off, true);
    }
    bool ReleaseDiagnosticLog() { return m_bDiagnosticLog.exchange(false); }

    // init has read the user's options, so they may be saved.
    bool SettingsLoaded() const { return m_bSettingsLoaded.load(); }
    void MarkSettingsLoaded() { m_bSettingsLoaded = true; }

    // The run's figures, read where the run keeps them.
    void SetRunFigures(const std::atomic<unsigned int>* dropOuts,
                       const std::atomic<unsigned int>* latencySamples)
    {
        m_pDropOuts = dropOuts;
        m_pLatencySamples = latencySamples;
    }
    unsigned int DropOuts() const { return m_pDropOuts ? m_pDropOuts->load() : 0; }
    unsigned int LatencySamples() const { return m_pLatencySamples ? m_pLatencySamples->load() : 0; }
    double SampleRate() const { return m_dSampleRate; }

private:
    std::atomic<int> m_nPreferredBufferSize;
    std::atomic<bool> m_bShowMetrics{ false };
    std::atomic<bool> m_bModelessPanel{ false };
    std::atomic<bool> m_bAutoOpenPanel{ false };
    std::atomic<bool> m_bExtraOutputBuffer{ false };
    std::atomic<bool> m_bDiagnosticLog{ false };
    std::atomic<bool> m_bSettingsLoaded{ false };
    const std::atomic<unsigned int>* m_pDropOuts = nullptr;
    const std::atomic<unsigned int>* m_pLatencySamples = nullptr;
    const double m_dSampleRate;
};

static_assert(std::atomic<bool>::is_always_lock_free && sizeof(std::atomic<bool>) == 1);
static_assert(std::atomic<int>::is_always_lock_free);
