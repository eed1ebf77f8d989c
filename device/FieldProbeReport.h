// The field report's text: lines handed to the caller's output as they are
// made, distributions of measured figures, raw reply bytes in hex, the
// names of the kernel-streaming GUIDs a reader needs, and data ranges
// decoded as the stack returned them.
#pragma once

#include "ks/KsDefs.h"

#include <string>
#include <vector>

// Where the report goes: each call is one piece of text (a line with its
// newline).
class IFieldProbeOutput {
public:
    virtual void Write(const char* text, size_t length) = 0;

protected:
    ~IFieldProbeOutput() = default;
};

class CProbeReport {
public:
    explicit CProbeReport(IFieldProbeOutput& output) : m_output(output) {}

    // One line, indented by `indent` steps of two spaces.
    void Line(int indent, const char* format, ...) __attribute__((format(gnu_printf, 3, 4)));
    void Blank();
    void Heading(const char* text);
    // `bytes` in rows of 16, each with its offset.
    void Hex(int indent, const void* bytes, size_t size);

private:
    IFieldProbeOutput& m_output;
};

// A set of measured values (frames, milliseconds, ...) summarised as the
// report shows them: count, minimum, median, 99th percentile and maximum,
// and a histogram of a few bins.
class CProbeDistribution {
public:
    void Reserve(size_t count) { m_values.reserve(count); }
    void Add(double value) { m_values.push_back(value); }
    size_t Count() const { return m_values.size(); }
    // The value at fraction q (0..1) of the sorted values (nearest rank);
    // 0 when empty.
    double Quantile(double q) const;
    double Min() const { return Quantile(0.0); }
    double Median() const { return Quantile(0.5); }
    double Max() const { return Quantile(1.0); }
    // "count N, min A, median B, p99 C, max D UNIT" and, with more than
    // one distinct value, a histogram of up to `bins` bins below it.
    void Print(CProbeReport& report, int indent, const char* name, const char* unit,
               int decimals, int bins = 8) const;

private:
    mutable std::vector<double> m_values;
    mutable bool m_bSorted = false;
    void Sort() const;
};

// The greatest common divisor of whole positive values (0 when none).
unsigned long long GreatestCommonDivisor(const std::vector<unsigned long long>& values);

// "KSCATEGORY_AUDIO", "KSDATAFORMAT_SUBTYPE_PCM", ... or the GUID's text.
std::string GuidName(const GUID& guid);
std::string GuidText(const GUID& guid);

// Prints the data ranges of a KSPROPERTY_PIN_DATARANGES reply of `cbReply`
// bytes: its header, every byte in hex, then each range decoded. Ranges are
// walked as the stack lays them out, each at an 8-byte boundary, with the
// attribute list that follows a range flagged KSDATARANGE_ATTRIBUTES; the
// walk stops, and says so, where a size would run past the reply.
void PrintDataRanges(CProbeReport& report, int indent, const BYTE* reply, ULONG cbReply);
