// The open device: the mixer found among the audio filters, its capture and
// render pins and their channel counts, from a successful Open to Close.
#pragma once

#include "device/KsAudFilter.h"
#include "device/KsAudPin.h"
#include "device/KsEnumFilters.h"

#include <vector>

// The most channels the mixer has each way.
constexpr int kMaxInputChannels = 14;
constexpr int kMaxOutputChannels = 2;

// Why the last open failed; init's error message names it. Unplugged: the
// device went while it was being opened, or the open device stopped
// answering (start tells it). Held: the audio engine holds a pin of the
// mixer (a program plays or records through it in shared mode).
enum class OpenFailure { None, NoMixer, CaptureRefused, RenderRefused, InUse, OutOfMemory, Unplugged,
                         Held };

// What a failed open met, in a few words for a tester's report (the user's
// message with its remedy is the driver's).
const char* OpenFailureSummary(OpenFailure failure);

class CMixerDevice {
public:
    explicit CMixerDevice(double sampleRate) : m_dSampleRate(sampleRate) {}
    ~CMixerDevice() { Close(); }
    CMixerDevice(const CMixerDevice&) = delete;
    CMixerDevice& operator=(const CMixerDevice&) = delete;

    // Finds the mixer and opens one capture pin (all 14 inputs, or 2) and
    // one render pin; false, with Failure() telling why, when either does
    // not open. Whatever did open stays open until Close.
    bool Open();
    // Closes the pins and forgets the filters; no channels remain.
    void Close();

    OpenFailure Failure() const { return m_openFailure; }
    // Which pins the audio engine held at the last open.
    bool CaptureHeld() const { return m_bCaptureHeld; }
    bool RenderHeld() const { return m_bRenderHeld; }
    CKsAudCapPin* CapturePin() const { return m_pCapturePin; }
    CKsAudRenPin* RenderPin() const { return m_pRenderPin; }
    bool IsOpen() const { return m_pCapturePin && m_pRenderPin; }
    // Both open pins still answer (a state query each): an unplugged device
    // fails every request on its handles at once.
    bool PinsAnswer() const;
    int InputChannels() const { return m_nInputChannels; }
    int OutputChannels() const { return m_nOutputChannels; }
    double SampleRate() const { return m_dSampleRate; }
    // The render pin plays from a looped buffer.
    bool RenderLooped() const { return m_pRenderPin && m_pRenderPin->m_fLooped; }
    // The delay each pin reports for itself, in frames (0 when it reports
    // none or a figure that makes no sense).
    long CaptureDelayFrames() const;
    long RenderDelayFrames() const;

private:
    const double m_dSampleRate;
    CKsEnumFilters* m_pCaptureEnum = nullptr;
    CKsEnumFilters* m_pRenderEnum = nullptr;
    CKsAudCapPin* m_pCapturePin = nullptr;
    CKsAudRenPin* m_pRenderPin = nullptr;
    std::vector<CKsAudCapFilter*> m_captureFilters;
    std::vector<CKsAudRenFilter*> m_renderFilters;
    int m_nInputChannels = 0;
    int m_nOutputChannels = 0;
    OpenFailure m_openFailure = OpenFailure::None;
    bool m_bCaptureHeld = false;
    bool m_bRenderHeld = false;
};
