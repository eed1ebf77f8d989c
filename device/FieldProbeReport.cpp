// The field report's text: lines, distributions, hex and decoded ranges.
#include "device/FieldProbeReport.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Turns measurements and raw kernel-streaming replies into report text. All of it leaves through
// CProbeReport, which formats each line in a fixed stack buffer and hands it straight to the
// caller's output. A distribution is filled first and read afterwards: the first quantile asked
// for sorts the values in place, and the histogram relies on that order. PrintDataRanges walks a
// reply by the sizes found in it, checking each one against the bytes returned before it steps on,
// and names the GUIDs it meets through GuidName.
constexpr size_t kLineSize = 512;
// Offsets are rounded from the start of the reply, not by address, so the buffer itself may lie
// anywhere in memory.
constexpr ULONG kRangeAlignment = 8;

struct NamedGuid {
    const GUID* guid;
    const char* name;
};

// GuidName searches from the front and takes the first equal entry. PCM and IEEE float also have
// the shape of a wave format tag, and get their names only because this table is asked first.
const NamedGuid kNamedGuids[] = {
    { &KSCATEGORY_AUDIO, "KSCATEGORY_AUDIO" },
    { &KSCATEGORY_CAPTURE, "KSCATEGORY_CAPTURE" },
    { &KSCATEGORY_RENDER, "KSCATEGORY_RENDER" },
    { &KSCATEGORY_REALTIME, "KSCATEGORY_REALTIME" },
    { &KSCATEGORY_TOPOLOGY, "KSCATEGORY_TOPOLOGY" },
    { &KSDATAFORMAT_TYPE_AUDIO, "KSDATAFORMAT_TYPE_AUDIO" },
    { &KSDATAFORMAT_TYPE_WILDCARD, "KSDATAFORMAT_TYPE_WILDCARD" },
    { &KSDATAFORMAT_SUBTYPE_PCM, "KSDATAFORMAT_SUBTYPE_PCM" },
    { &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "KSDATAFORMAT_SUBTYPE_IEEE_FLOAT" },
    { &KSDATAFORMAT_SUBTYPE_WILDCARD, "KSDATAFORMAT_SUBTYPE_WILDCARD" },
    { &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "KSDATAFORMAT_SPECIFIER_WAVEFORMATEX" },
    { &KSDATAFORMAT_SPECIFIER_DSOUND, "KSDATAFORMAT_SPECIFIER_DSOUND" },
    { &KSDATAFORMAT_SPECIFIER_NONE, "KSDATAFORMAT_SPECIFIER_NONE" },
    { &KSINTERFACESETID_Standard, "KSINTERFACESETID_Standard" },
    { &KSMEDIUMSETID_Standard, "KSMEDIUMSETID_Standard" },
    { &KSNODETYPE_MICROPHONE, "KSNODETYPE_MICROPHONE" },
    { &KSNODETYPE_SPEAKER, "KSNODETYPE_SPEAKER" },
    { &KSNODETYPE_LINE_CONNECTOR, "KSNODETYPE_LINE_CONNECTOR" },
    { &GUID_NULL, "GUID_NULL" },
};

// Rounds up to a multiple of 8 and leaves a multiple as it is: 92 becomes 96, and 96 stays 96.
ULONG AlignUp(ULONG offset)
{
    return (offset + kRangeAlignment - 1) / kRangeAlignment * kRangeAlignment;
}

} // namespace

// Sends the line in a single Write, newline included and without a terminating zero. Text too long
// for the buffer is cut, but its newline is kept.
void CProbeReport::Line(int indent, const char* format, ...)
{
    char line[kLineSize];
    int used = 0;
    // Twenty steps at most: deeper indents stay at 40 columns, which leaves most of the buffer to
    // the text.
    for (int i = 0; i < indent && used < 40; ++i) {
        line[used++] = ' ';
        line[used++] = ' ';
    }
    va_list args;
    va_start(args, format);
    // One byte less than the free space is offered, so the newline still fits when the text fills
    // the buffer.
    const int n = std::vsnprintf(line + used, sizeof(line) - used - 1, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so a cut line must be clamped to
    // what was stored. With 4 columns of indent that is 512 - 4 - 2 = 506 characters; the newline
    // then overwrites the terminating zero. A negative result means formatting failed, and only
    // the indent is printed.
    if (n > 0)
        used += std::min(n, static_cast<int>(sizeof(line)) - used - 2);
    line[used++] = '\n';
    m_output.Write(line, static_cast<size_t>(used));
}

void CProbeReport::Blank()
{
    m_output.Write("\n", 1);
}

void CProbeReport::Heading(const char* text)
{
    Blank();
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    Line(0, "%s", text);
}

// An empty input prints nothing, and the last row may be short: 20 bytes give 16 at 0000 and 4 at
// 0010.
void CProbeReport::Hex(int indent, const void* bytes, size_t size)
{
    const BYTE* p = static_cast<const BYTE*>(bytes);
    for (size_t row = 0; row < size; row += 16) {
        // A full row needs 47 characters, 32 digits and 15 spaces between the bytes, plus the
        // terminating zero.
        char text[16 * 3 + 1] = {};
        int used = 0;
        for (size_t i = row; i < size && i < row + 16; ++i)
            used += std::snprintf(text + used, sizeof(text) - used, "%s%02x", i == row ? "" : " ",
                                  p[i]);
        Line(indent, "%04x: %s", static_cast<unsigned>(row), text);
    }
}

// The members are mutable so that the const readers can sort on demand. The order in which the
// values were added is lost.
void CProbeDistribution::Sort() const
{
    if (!m_bSorted) {
        std::sort(m_values.begin(), m_values.end());
        m_bSorted = true;
    }
}

// Nearest rank gives back a value that was measured and does not average neighbours. With 4 values
// the median has rank ceil(0.5 * 4) = 2, so index 1, the lower of the middle two; p99 of 10 values
// has rank ceil(9.9) = 10, the maximum.
double CProbeDistribution::Quantile(double q) const
{
    if (m_values.empty())
        return 0.0;
    Sort();
    const double rank = std::ceil(q * static_cast<double>(m_values.size()));
    // Ranks count from 1, indexes from 0. A rank below 1, as q = 0 gives, is taken as the first
    // value before the subtraction could go below zero.
    size_t index = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
    if (index >= m_values.size())
        index = m_values.size() - 1;
    return m_values[index];
}

// The histogram takes one of three forms: a bin for each distinct value when they are few, bins of
// whole numbers when decimals is 0, and otherwise bins of equal fractional width.
void CProbeDistribution::Print(CProbeReport& report, int indent, const char* name,
                               const char* unit, int decimals, int bins) const
{
    if (m_values.empty()) {
        report.Line(indent, "%s: no values", name);
        return;
    }
    report.Line(indent, "%s: count %zu, min %.*f, median %.*f, p99 %.*f, max %.*f %s", name,
                m_values.size(), decimals, Min(), decimals, Median(), decimals, Quantile(0.99),
                decimals, Max(), unit);
    const double low = Min();
    const double high = Max();
    // Values that are all equal have no spread to divide into bins.
    if (high <= low || bins < 2)
        return;
    // Few distinct values (a position that moves in steps) get a bin each.
    std::vector<double> distinct;
    // Min has already sorted the values, so equal ones are neighbours and a comparison with the
    // last one kept is enough. The scan ends at bins + 1 distinct values, since that already rules
    // out a bin for each.
    for (double v : m_values) {
        if (distinct.empty() || distinct.back() != v)
            distinct.push_back(v);
        if (distinct.size() > static_cast<size_t>(bins))
            break;
    }
    std::vector<size_t> counts;
    std::vector<std::string> labels;
    char label[96];
    if (distinct.size() <= static_cast<size_t>(bins)) {
        for (double d : distinct) {
            counts.push_back(static_cast<size_t>(std::count(m_values.begin(), m_values.end(), d)));
            std::snprintf(label, sizeof(label), "%.*f", decimals, d);
            labels.push_back(label);
        }
    } else if (decimals == 0) {
        // Whole values: bins of whole widths, each labelled by its first and
        // last value.
        const long long first = static_cast<long long>(std::floor(low));
        // Both ends count, hence the + 1. Values 0 to 9 with 8 bins allowed: span 10, width (10 +
        // 7) / 8 = 2, and (10 + 1) / 2 = 5 bins used, from 0 .. 1 to 8 .. 9. Rounding the width up
        // keeps the bins within the limit, but the last label may reach past the maximum.
        const long long span = static_cast<long long>(std::floor(high)) - first + 1;
        const long long width = (span + bins - 1) / bins;
        const size_t used = static_cast<size_t>((span + width - 1) / width);
        counts.assign(used, 0);
        for (double v : m_values)
            counts[std::min(static_cast<size_t>((static_cast<long long>(std::floor(v)) - first) / width),
                            used - 1)]++;
        for (size_t b = 0; b < used; ++b) {
            std::snprintf(label, sizeof(label), "%lld .. %lld", first + width * static_cast<long long>(b),
                          first + width * static_cast<long long>(b + 1) - 1);
            labels.push_back(label);
        }
    } else {
        const double width = (high - low) / bins;
        counts.assign(static_cast<size_t>(bins), 0);
        for (double v : m_values) {
            // The maximum itself lands one past the end: from 0 to 4 in 8 bins the width is 0.5,
            // and 4 / 0.5 gives 8. The clamp below puts it in bin 7, the last.
            size_t b = static_cast<size_t>((v - low) / width);
            counts[std::min(b, counts.size() - 1)]++;
        }
        for (int b = 0; b < bins; ++b) {
            std::snprintf(label, sizeof(label), "%.*f .. %.*f", decimals, low + width * b, decimals,
                          b == bins - 1 ? high : low + width * (b + 1));
            labels.push_back(label);
        }
    }
    const size_t most = *std::max_element(counts.begin(), counts.end());
    for (size_t b = 0; b < counts.size(); ++b) {
        // The fullest bin gets 30 marks. Rounding up gives a bin that holds anything at least one:
        // 1 against 1000 is (30 + 999) / 1000 = 1, while an empty bin gets none. The precision in
        // the format cuts the string of marks to this length.
        const int bar = most ? static_cast<int>((counts[b] * 30 + most - 1) / most) : 0;
        report.Line(indent + 1, "%-22s %7zu %.*s", labels[b].c_str(), counts[b], bar,
                    "##############################");
    }
}

// Folds the list with Euclid's algorithm. Starting from 0 lets the first value through unchanged,
// and a zero in the list changes nothing. For 128 and 192 the remainders are 128, 64 and 0, so the
// result is 64.
unsigned long long GreatestCommonDivisor(const std::vector<unsigned long long>& values)
{
    unsigned long long g = 0;
    for (unsigned long long v : values) {
        unsigned long long a = g, b = v;
        while (b) {
            const unsigned long long t = a % b;
            a = b;
            b = t;
        }
        g = a;
    }
    return g;
}

std::string GuidText(const GUID& g)
{
    // The text takes 38 characters with its braces, plus the terminating zero.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string GuidName(const GUID& guid)
{
    for (const NamedGuid& named : kNamedGuids)
        if (IsEqualGUID(*named.guid, guid))
            return named.name;
    // A subformat that stands for a wave format tag.
    GUID tagged = KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;
    // With the GUID's own first field copied in, the comparison tests the remaining fields alone.
    // The limit of 0xFFFF is needed because a format tag has 16 bits, and KSDATAFORMAT_TYPE_AUDIO
    // shares the same tail behind a larger first field.
    tagged.Data1 = guid.Data1;
    if (guid.Data1 <= 0xFFFF && IsEqualGUID(tagged, guid)) {
        char text[48];
        std::snprintf(text, sizeof(text), "wave format tag 0x%04lx",
                      static_cast<unsigned long>(guid.Data1));
        return text;
    }
    return GuidText(guid);
}

// The raw bytes are printed before any decoding, so they are in the report even when the walk
// stops early. Structures are copied out with memcpy because a byte buffer promises no alignment
// for them.
void PrintDataRanges(CProbeReport& report, int indent, const BYTE* reply, ULONG cbReply)
{
    if (!reply || cbReply < sizeof(KSMULTIPLE_ITEM)) {
        report.Line(indent, "data ranges: a reply of %lu bytes, shorter than its header",
                    static_cast<unsigned long>(cbReply));
        return;
    }
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, reply, sizeof(header));
    report.Line(indent, "data ranges: KSMULTIPLE_ITEM Size %lu, Count %lu (%lu bytes returned)",
                static_cast<unsigned long>(header.Size), static_cast<unsigned long>(header.Count),
                static_cast<unsigned long>(cbReply));
    // Decoding stays within both the size the reply claims and the bytes that came back. The hex
    // dump covers all returned bytes, also those beyond Size.
    const ULONG end = std::min<ULONG>(header.Size, cbReply);
    report.Line(indent + 1, "raw:");
    report.Hex(indent + 2, reply, cbReply);
    if (header.Size > cbReply)
        report.Line(indent + 1, "Size runs past the %lu bytes returned: decoding what is there",
                    static_cast<unsigned long>(cbReply));

    ULONG offset = sizeof(KSMULTIPLE_ITEM);
    // Count is taken from the reply as it is; one that is too large ends at the bounds test below.
    for (ULONG i = 0; i < header.Count; ++i) {
        const ULONG aligned = AlignUp(offset);
        if (aligned != offset)
            report.Line(indent + 1, "(%lu bytes of padding to an 8-byte boundary)",
                        static_cast<unsigned long>(aligned - offset));
        offset = aligned;
        // The first test must come first because the values are unsigned: with end at 92 and
        // offset aligned to 96, end - offset would wrap to a huge number and pass.
        if (offset > end || end - offset < sizeof(KSDATARANGE)) {
            report.Line(indent + 1, "range %lu: would begin at offset %lu, past the reply's %lu bytes",
                        static_cast<unsigned long>(i), static_cast<unsigned long>(offset),
                        static_cast<unsigned long>(end));
            return;
        }
        KSDATARANGE range;
        std::memcpy(&range, reply + offset, sizeof(range));
        report.Line(indent + 1, "range %lu at offset %lu: FormatSize %lu, Flags 0x%lx, SampleSize %lu",
                    static_cast<unsigned long>(i), static_cast<unsigned long>(offset),
                    static_cast<unsigned long>(range.FormatSize),
                    static_cast<unsigned long>(range.Flags),
                    static_cast<unsigned long>(range.SampleSize));
        report.Line(indent + 2, "major %s", GuidName(range.MajorFormat).c_str());
        report.Line(indent + 2, "sub %s", GuidName(range.SubFormat).c_str());
        report.Line(indent + 2, "specifier %s", GuidName(range.Specifier).c_str());
        // Checked after the fields are printed, so that the report shows the range that stopped
        // the walk. Stepping on by a FormatSize of 0 would read the same range again.
        if (range.FormatSize < sizeof(KSDATARANGE) || range.FormatSize > end - offset) {
            report.Line(indent + 2, "FormatSize %lu is %s: the walk stops here",
                        static_cast<unsigned long>(range.FormatSize),
                        range.FormatSize < sizeof(KSDATARANGE) ? "smaller than a KSDATARANGE"
                                                               : "longer than what is left");
            return;
        }
        // Size alone decides that the audio fields are there, whatever the GUIDs say. FormatSize
        // is known to fit the reply by now, so this larger copy does too.
        if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
            KSDATARANGE_AUDIO audio;
            std::memcpy(&audio, reply + offset, sizeof(audio));
            report.Line(indent + 2,
                        "audio: channels up to %lu, bits %lu to %lu, rate %lu to %lu Hz",
                        static_cast<unsigned long>(audio.MaximumChannels),
                        static_cast<unsigned long>(audio.MinimumBitsPerSample),
                        static_cast<unsigned long>(audio.MaximumBitsPerSample),
                        static_cast<unsigned long>(audio.MinimumSampleFrequency),
                        static_cast<unsigned long>(audio.MaximumSampleFrequency));
        }
        offset += range.FormatSize;
        if (range.Flags & KSDATARANGE_ATTRIBUTES) {
            // The list must be stepped over as well, or the next turn would read it as a range.
            offset = AlignUp(offset);
            if (offset > end || end - offset < sizeof(KSMULTIPLE_ITEM)) {
                report.Line(indent + 2, "flagged with attributes, but no attribute list follows");
                return;
            }
            KSMULTIPLE_ITEM list;
            std::memcpy(&list, reply + offset, sizeof(list));
            report.Line(indent + 2, "attribute list at offset %lu: Size %lu, Count %lu",
                        static_cast<unsigned long>(offset), static_cast<unsigned long>(list.Size),
                        static_cast<unsigned long>(list.Count));
            if (list.Size < sizeof(KSMULTIPLE_ITEM) || list.Size > end - offset) {
                report.Line(indent + 3, "its Size does not fit the reply: the walk stops here");
                return;
            }
            // The list's Size counts its own header, so the attributes begin after it and end at
            // offset + Size.
            ULONG at = offset + sizeof(KSMULTIPLE_ITEM);
            const ULONG listEnd = offset + list.Size;
            for (ULONG a = 0; a < list.Count; ++a) {
                at = AlignUp(at);
                if (at > listEnd || listEnd - at < sizeof(KSATTRIBUTE)) {
                    report.Line(indent + 3, "attribute %lu would run past the list",
                                static_cast<unsigned long>(a));
                    break;
                }
                KSATTRIBUTE attribute;
                std::memcpy(&attribute, reply + at, sizeof(attribute));
                report.Line(indent + 3, "attribute %lu: Size %lu, Flags 0x%lx, %s",
                            static_cast<unsigned long>(a), static_cast<unsigned long>(attribute.Size),
                            static_cast<unsigned long>(attribute.Flags),
                            GuidName(attribute.Attribute).c_str());
                // A bad attribute ends this list only. The list's own Size has been checked, so
                // the walk can go on with the range behind it.
                if (attribute.Size < sizeof(KSATTRIBUTE) || attribute.Size > listEnd - at)
                    break;
                at += attribute.Size;
            }
            offset += list.Size;
        }
    }
    // Reached only when all the ranges counted were walked; the early stops return before this.
    if (offset < end)
        report.Line(indent + 1, "%lu bytes follow the last range",
                    static_cast<unsigned long>(end - offset));
}
