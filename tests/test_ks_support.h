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
