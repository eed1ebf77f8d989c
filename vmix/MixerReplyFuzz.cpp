// The virtual mixer's reply fuzzing: property replies on filter handles
// mutated at random, seeded (see ReplyFuzz).
#include "vmix/GuardHeap.h"
#include "vmix/MixerImpl.h"

#include <algorithm>
#include <cstring>

namespace vmix {

namespace {

// Numbers a device may send that a reader must not trust.
constexpr ULONG kEdgeValues[] = {
    0,   1,   2,   3,   4,    7,      8,      13,     14,         15,         16,
    24,  32,  63,  64,  87,   88,     89,     255,    256,        0x7FFF,     0xFFFF,
    0x10000,  0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF,
};
// Taken from the array, so a new value needs no second edit. It does change the divisor used by
// Edge, so existing seeds may then draw other values.
constexpr ULONG kEdgeCount = sizeof(kEdgeValues) / sizeof(kEdgeValues[0]);

// A small stateless mix: the same (seed, request, salt) gives the same word.
uint32_t Mix(uint32_t seed, uint32_t request, uint32_t salt)
{
    // Each input is multiplied first and the products are then XORed, all modulo 2^32. All-zero
    // input stays zero through every step: Mix(0, 0, 0) is 0.
    uint32_t x = seed * 0x9E3779B1u ^ request * 0x85EBCA77u ^ salt * 0xC2B2AE3Du;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// The stream of random words for one request. The salt is raised before use, so the stream starts
// at salt 1 and salt 0 stays with the percentage test in MutateReply. Results depend on the order
// of calls: an added draw shifts each one after it.
class CDraw {
public:
    CDraw(uint32_t seed, uint32_t request) : m_seed(seed), m_request(request) {}
    uint32_t Next() { return Mix(m_seed, m_request, ++m_salt); }
    // Gives 0 to n - 1. For n == 0 it returns 0 without dividing and without using up a draw.
    uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
    ULONG Edge() { return kEdgeValues[Below(kEdgeCount)]; }
    // An edge value, or one next to `around`.
    ULONG EdgeOr(ULONG around)
    {
        // Cases 2 and 3 both take an edge value, so about half the draws come from the table. For
        // around = 88 the neighbours are 89 and 87. At the limits, 0xFFFFFFFF + 1 wraps to 0, and
        // 0 stays 0.
        switch (Below(4)) {
        case 0: return around + 1;
        case 1: return around ? around - 1 : 0;
        default: return Edge();
        }
    }
    GUID Guid()
    {
        switch (Below(5)) {
        case 0: return GUID_NULL;
        case 1: return KSDATAFORMAT_TYPE_AUDIO;
        case 2: return KSDATAFORMAT_SUBTYPE_PCM;
        case 3: return KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        default: {
            GUID g;
            // A braced list is evaluated left to right, so the four draws land in a fixed order
            // and a seed gives the same GUID again.
            uint32_t words[4] = {Next(), Next(), Next(), Next()};
            std::memcpy(&g, words, sizeof(g));
            return g;
        }
        }
    }

private:
    uint32_t m_seed;
    uint32_t m_request;
    uint32_t m_salt = 0;
};

// True for the properties whose reply starts with a KSMULTIPLE_ITEM: total size at offset 0, item
// count at offset 4.
bool IsMultipleItemProperty(const KSPROPERTY& p)
{
    if (IsEqualGUID(p.Set, KSPROPSETID_Topology)) return p.Id == KSPROPERTY_TOPOLOGY_NODES;
    return IsEqualGUID(p.Set, KSPROPSETID_Pin) &&
           (p.Id == KSPROPERTY_PIN_INTERFACES || p.Id == KSPROPERTY_PIN_MEDIUMS ||
            p.Id == KSPROPERTY_PIN_DATARANGES);
}

bool IsDataRanges(const KSPROPERTY& p)
{
    return IsEqualGUID(p.Set, KSPROPSETID_Pin) && p.Id == KSPROPERTY_PIN_DATARANGES;
}

// Copies byte by byte because `at` need not be aligned. A word that would pass the end reads as 0.
ULONG Word(const std::vector<BYTE>& reply, size_t at)
{
    ULONG v = 0;
    if (at + sizeof(v) <= reply.size()) std::memcpy(&v, reply.data() + at, sizeof(v));
    return v;
}

// The counterpart of Word: a write that would pass the end is dropped, and the reply never grows.
void PutWord(std::vector<BYTE>& reply, size_t at, ULONG v)
{
    if (at + sizeof(v) <= reply.size()) std::memcpy(reply.data() + at, &v, sizeof(v));
}

// The offsets of the data ranges of a well-formed reply (as the mixer built
// it, aligned or packed, attribute lists skipped).
std::vector<size_t> RangeOffsets(const std::vector<BYTE>& reply, bool aligned)
{
    std::vector<size_t> offsets;
    const ULONG count = Word(reply, 4);
    size_t at = sizeof(KSMULTIPLE_ITEM);
    // The count alone does not steer the walk: a whole KSDATARANGE must still fit at `at`, so each
    // returned offset has a complete header behind it.
    for (ULONG i = 0; i < count && at + sizeof(KSDATARANGE) <= reply.size(); ++i) {
        offsets.push_back(at);
        const ULONG size = Word(reply, at);
        // A zero size would leave the walk on the same range; its offset is already in the list.
        if (size == 0) break;
        // Read before `at` moves on, since the flag belongs to the current range.
        const bool attributes = (Word(reply, at + offsetof(KSDATARANGE, Flags)) & KSDATARANGE_ATTRIBUTES) != 0;
        at = AlignedReplyBytes(static_cast<ULONG>(at + size), aligned);
        // The attribute list follows its range and starts with its own size in bytes, which is the
        // distance to the next range.
        if (attributes) at = AlignedReplyBytes(static_cast<ULONG>(at + Word(reply, at)), aligned);
    }
    return offsets;
}

} // namespace

// Mutates one finished reply in place, or turns it into a failure or a false size through the out
// parameters. It takes no lock, though SetReplyFuzz and Mutations use m_cs for the same members,
// so the caller must hold it.
void CVirtualMixer::MutateReply(const KSPROPERTY& property, bool sizeQuery,
                                std::vector<BYTE>& reply, bool* hasReply, DWORD* error,
                                bool* liesAboutSize, DWORD* reportedSize)
{
    // Counted before any return, so untouched requests use up a number too and the numbering
    // follows the order of calls.
    const ULONG request = m_fuzzRequest++;
    // A non-empty list replaces the percentage test: exactly the listed request numbers go on.
    // Otherwise a request passes when its hash modulo 100 is below percent, so 0 passes none and
    // 100 passes all.
    if (!m_fuzz.only.empty()) {
        if (std::find(m_fuzz.only.begin(), m_fuzz.only.end(), request) == m_fuzz.only.end())
            return;
    } else if (Mix(m_fuzz.seed, request, 0) % 100 >= m_fuzz.percent) {
        return;
    }
    if (*error != ERROR_SUCCESS || !*hasReply) return;

    // Seeded by request number, so the draws do not depend on what earlier requests drew.
    CDraw draw(m_fuzz.seed, request);
    // The size check guarantees that the words at offsets 0 and 4 exist.
    const bool multiple = IsMultipleItemProperty(property) && reply.size() >= sizeof(KSMULTIPLE_ITEM);
    const bool ranges = multiple && IsDataRanges(property);
    Mutation kind = static_cast<Mutation>(draw.Below(static_cast<ULONG>(Mutation::Count)));
    // Kinds that do not fit this reply become a replaced word.
    if ((kind == Mutation::LieSize && !sizeQuery) ||
        ((kind == Mutation::ItemSize || kind == Mutation::ItemCount) && !multiple) ||
        ((kind == Mutation::RangeSize || kind == Mutation::RangeFields ||
          kind == Mutation::ExtraRange) && !ranges))
        kind = Mutation::Value;
    ULONG value = 0;
    switch (kind) {
    case Mutation::LieSize:
        // The bytes stay as they are; just the size told to the caller is wrong.
        value = draw.EdgeOr(static_cast<ULONG>(reply.size()));
        *liesAboutSize = true;
        *reportedSize = value;
        break;
    case Mutation::Truncate:
        // Below excludes the full size, so a 100-byte reply keeps 0 to 99 bytes.
        value = draw.Below(static_cast<ULONG>(reply.size()));
        reply.resize(value);
        break;
    case Mutation::ExtraBytes: {
        // Adds 1 to 64 bytes and leaves the header's size word alone, so the two no longer agree.
        value = 1 + draw.Below(64);
        for (ULONG i = 0; i < value; ++i) reply.push_back(static_cast<BYTE>(draw.Next()));
        break;
    }
    case Mutation::ItemSize:
        value = draw.EdgeOr(Word(reply, 0));
        PutWord(reply, 0, value);
        break;
    case Mutation::ItemCount:
        value = draw.EdgeOr(Word(reply, 4));
        PutWord(reply, 4, value);
        break;
    case Mutation::RangeSize:
    case Mutation::RangeFields:
    case Mutation::ExtraRange: {
        // The walk must use the layout the reply was built with, or the offsets would miss the
        // ranges.
        const std::vector<size_t> offsets = RangeOffsets(reply, m_stack.alignedRanges);
        // With no range to alter, the item count is overwritten instead, and the record says
        // Value.
        if (offsets.empty()) {
            kind = Mutation::Value;
            value = draw.Edge();
            PutWord(reply, 4, value);
            break;
        }
        size_t at = offsets[draw.Below(static_cast<ULONG>(offsets.size()))];
        if (kind == Mutation::ExtraRange) {
            // A copy of the range (as many bytes as it says it has, at most
            // to the end of the reply), appended and counted.
            const size_t bytes = std::min<size_t>(std::max<ULONG>(Word(reply, at), sizeof(KSDATARANGE)),
                                                  reply.size() - at);
            // Copied out first, because inserting a vector's own elements into itself is not
            // allowed.
            std::vector<BYTE> copy(reply.begin() + at, reply.begin() + at + bytes);
            at = reply.size();
            reply.insert(reply.end(), copy.begin(), copy.end());
            // Keeps the header in step with the growth. With one 88-byte range after the 8-byte
            // header, Size goes from 96 to 184 and Count from 1 to 2. ExtraRange then goes on to
            // the field changes below, which hit the copy because `at` now points to it.
            PutWord(reply, 0, Word(reply, 0) + static_cast<ULONG>(bytes));
            PutWord(reply, 4, Word(reply, 4) + 1);
        }
        if (kind == Mutation::RangeSize) {
            value = draw.EdgeOr(Word(reply, at));
            PutWord(reply, at, value);
            break;
        }
        // Fields of the KSDATARANGE_AUDIO that lie within the reply.
        const size_t fields[] = {
            offsetof(KSDATARANGE_AUDIO, MaximumChannels),
            offsetof(KSDATARANGE_AUDIO, MinimumBitsPerSample),
            offsetof(KSDATARANGE_AUDIO, MaximumBitsPerSample),
            offsetof(KSDATARANGE_AUDIO, MinimumSampleFrequency),
            offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency),
        };
        // One to three changes, possibly to the same field. The record keeps the last number
        // written; GUID changes do not show in it.
        const ULONG changes = 1 + draw.Below(3);
        for (ULONG c = 0; c < changes; ++c) {
            const ULONG which = draw.Below(8);
            if (which < 5) {
                value = draw.Edge();
                PutWord(reply, at + fields[which], value);
            } else {
                const size_t guidAt = at + (which == 5   ? offsetof(KSDATARANGE, MajorFormat)
                                            : which == 6 ? offsetof(KSDATARANGE, SubFormat)
                                                         : offsetof(KSDATARANGE, Specifier));
                // Drawn before the bounds check, so later draws do not depend on whether this GUID
                // fits.
                const GUID g = draw.Guid();
                if (guidAt + sizeof(g) <= reply.size())
                    std::memcpy(reply.data() + guidAt, &g, sizeof(g));
            }
        }
        break;
    }
    case Mutation::Value: {
        // Too short to hold a word, so the reply is emptied and recorded as Truncate.
        if (reply.size() < sizeof(ULONG)) {
            kind = Mutation::Truncate;
            reply.clear();
            break;
        }
        // Whole words only: a 10-byte reply has two, at offsets 0 and 4, and its last two bytes
        // are out of reach.
        const size_t words = reply.size() / sizeof(ULONG);
        value = draw.Edge();
        PutWord(reply, draw.Below(static_cast<ULONG>(words)) * sizeof(ULONG), value);
        break;
    }
    case Mutation::RandomBytes: {
        if (reply.empty()) break;
        // One to four XORs with 1 to 255. The mask is never 0, so each step changes its byte,
        // though a second hit on the same byte can undo the first.
        const ULONG flips = 1 + draw.Below(4);
        for (ULONG i = 0; i < flips; ++i)
            reply[draw.Below(static_cast<ULONG>(reply.size()))] ^= static_cast<BYTE>(1 + draw.Below(255));
        value = flips;
        break;
    }
    case Mutation::Fail: {
        const DWORD errors[] = {ERROR_GEN_FAILURE, ERROR_NOT_FOUND, ERROR_INVALID_PARAMETER,
                                ERROR_DEVICE_NOT_CONNECTED, ERROR_MORE_DATA,
                                ERROR_INSUFFICIENT_BUFFER, ERROR_NOT_ENOUGH_MEMORY};
        value = errors[draw.Below(sizeof(errors) / sizeof(errors[0]))];
        *error = value;
        *hasReply = false;
        break;
    }
    // Never drawn, since Below stays under Count.
    case Mutation::Count:
        break;
    }
    ++m_fuzzTotal;
    // The list stops at 4096 records while m_fuzzTotal goes on, so a total above the list's length
    // shows that records were left out.
    if (m_mutations.size() < 4096)
        m_mutations.push_back({request, kind, property.Set, property.Id, value});
}

void CVirtualMixer::SetReplyFuzz(const ReplyFuzz& fuzz)
{
    CLock lock(m_cs);
    m_fuzz = fuzz;
    // Numbering restarts so that a seed or an `only` list meets the same request numbers in a
    // repeated run.
    m_fuzzRequest = 0;
    m_fuzzTotal = 0;
    m_mutations.clear();
}

std::vector<MutationRecord> CVirtualMixer::Mutations(ULONG* total)
{
    CLock lock(m_cs);
    if (total) *total = m_fuzzTotal;
    return m_mutations;
}

bool CVirtualMixer::IsGuardPage(const void* address)
{
    // The vmix:: prefix is needed: the bare name would find this member and call itself.
    return vmix::IsGuardPage(address);
}

ULONG CVirtualMixer::GuardedReplyBuffers()
{
    return vmix::GuardedAllocations();
}

} // namespace vmix
