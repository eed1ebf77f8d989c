// The driver's side of the control panel: controlPanel, the user's picks
// and the options behind the panel.
#include "driver/AsioDriver.h"

#include "ks/TraceFile.h"
#include "panel/Settings.h"

ASIOError CAsioDriver::ControlPanel()
{
    m_panel.OpenForHost();
    return ASE_OK;
}

void CAsioDriver::PreferredSizePicked(int size)
{
    const int previous = m_model.ExchangePreferredBufferSize(size);
    if (previous == size)
        return;
    DriverTrace(kTraceProgress, "panel: preferred buffer size %d (was %d)", size, previous);
    ASIOCallbacks* callbacks = m_set.Callbacks();
    if (!callbacks || size == m_set.BufferSize())
        return;
    if (!m_set.HostTakesResetRequest() || !callbacks->asioMessage) {
        DriverTrace(kTraceProgress, "panel: the host does not take reset requests; the size "
                    "applies at its next createBuffers");
        return;
    }
    DriverTrace(kTraceProgress, "panel: reset request sent to the host");
    TraceFileFlush();
    callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

void CAsioDriver::DiagnosticLogPicked(bool on)
{
    // Takes effect at once and is stored at once: a log is most wanted when
    // the host does not end well.
    SetDiagnosticLog(on, true);
}

void CAsioDriver::ExtraOutputBufferPicked(bool on)
{
    m_model.SetExtraOutputBuffer(on);
    WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kExtraOutputBufferValue, on ? 1 : 0);
    DriverTrace(kTraceProgress, "panel: extra output buffer %s (from the next start)",
                on ? "on" : "off");
}

void CAsioDriver::LoadSettings()
{
    DWORD value = 0;
    if (::LoadSettings(m_model, &value)) {
        m_nDiagnosticLevel = value >= static_cast<DWORD>(kTraceEntryExit) ? kTraceEntryExit
                                                                          : kTraceFileLevel;
        SetDiagnosticLog(value != 0, false);
    }
}

void CAsioDriver::SetDiagnosticLog(bool on, bool store)
{
    // The panel's thread and a host's init may both switch: the flag is
    // taken first, so that each open is balanced by exactly one close.
    if (on && m_model.TakeDiagnosticLog()) {
        if (!TraceFileOpen(m_nDiagnosticLevel ? m_nDiagnosticLevel : kTraceFileLevel))
            m_model.ReleaseDiagnosticLog();
    } else if (!on && m_model.ReleaseDiagnosticLog()) {
        TraceFileClose();
    }
    if (store)
        WriteDwordValue(HKEY_CURRENT_USER, kSettingsKey, kDiagnosticLogValue, on ? 1 : 0);
}
