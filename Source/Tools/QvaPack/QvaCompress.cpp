// QvaCompress: the LZ77 compressor of QVA blocks.
//
// Produces exactly the codes the library's expander reads: literals, the escape byte doubled for a
// literal escape, and matches of 4 to 8195 bytes at distances of 1 to 16 MiB, with 1, 2 or 3
// distance bytes or none for the distance of the previous match. Matches are found through hash
// chains over 4-byte prefixes, with the previous distance tried first and one step of lazy
// evaluation. The escape is the least frequent byte of the data, so that few literals cost two.
#include "QvaWriter.h"

#include <cstring>

#include "QvArchive_.h"
#include "QvNumber.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

namespace {

const size_t MinMatch = 4;
const size_t MaxMatch = 8195;
const size_t MaxDistance = (size_t)1 << 24;
const int HashBits = 17;
const int ChainDepth = 48;
// The one code byte that cannot be written: it would be the escape doubled.
const unsigned Unencodable = 255;

struct Match {
    size_t Length = 0;
    size_t Distance = 0;
    bool Reuse = false;      // the distance of the previous match, without distance bytes
    long Gain = 0;           // bytes saved against literals
};

struct Compressor {
    const unsigned char *Data;
    size_t Size;
    unsigned char Escape;
    std::vector<uint32_t> Head;    // per hash: latest position + 1, 0 = none
    std::vector<uint32_t> Chain;   // per position (masked): the previous position + 1 of its hash
    size_t ChainMask;
    size_t LastDistance = 0;       // 0: no match yet
    std::vector<unsigned char> Out;
};

} // namespace

//------------------------------------------------------------------------------------------------
// Internal functions: matches
//------------------------------------------------------------------------------------------------

static uint32_t Read32(const unsigned char *p)
{
    uint32_t value;
    memcpy(&value, p, 4);
    return value;
}

static size_t HashAt(const unsigned char *p) { return (size_t)((Read32(p) * 2654435761u) >> (32 - HashBits)); }

// The bytes that agree from a and b on, at most limit.
static size_t CommonLength(const unsigned char *a, const unsigned char *b, size_t limit)
{
    size_t length = 0;
    while (length + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + length, 8);
        memcpy(&y, b + length, 8);
        if (x != y) {
            uint64_t difference = x ^ y;
            while ((difference & 0xFF) == 0) {
                difference >>= 8;
                length++;
            }
            return length;
        }
        length += 8;
    }
    while (length < limit && a[length] == b[length]) length++;
    return length;
}

static size_t DistanceBytes(size_t distance)
{
    const size_t stored = distance - 1;
    return stored < 0x100 ? 1 : stored < 0x10000 ? 2 : 3;
}

// The code a match needs: the escape, the code byte, an extra length byte from 36 bytes on, and
// the distance bytes unless the distance is reused (and the code byte can stand for a reuse).
static bool NeedsDistanceBytes(const Match &match)
{
    if (!match.Reuse) return true;
    const size_t lengthCode = match.Length - MinMatch;
    return lengthCode >= 32 && ((lengthCode & 31) << 3 | 4 | 3) == Unencodable;
}

static long MatchCost(const Match &match)
{
    long cost = 2 + (match.Length - MinMatch >= 32 ? 1 : 0);
    if (NeedsDistanceBytes(match)) cost += (long)DistanceBytes(match.Distance);
    return cost;
}

static void Consider(Match *best, size_t length, size_t distance, bool reuse)
{
    if (length < MinMatch) return;
    Match candidate;
    candidate.Length = length;
    candidate.Distance = distance;
    candidate.Reuse = reuse;
    candidate.Gain = (long)length - MatchCost(candidate);
    if (reuse && NeedsDistanceBytes(candidate) && length > MinMatch) {
        // One byte shorter, the reused distance can be written without distance bytes.
        Match shorter = candidate;
        shorter.Length = length - 1;
        shorter.Gain = (long)shorter.Length - MatchCost(shorter);
        if (shorter.Gain >= candidate.Gain) candidate = shorter;
    }
    if (candidate.Gain > best->Gain) *best = candidate;
}

// The best match at position: the previous distance first, then the hash chain.
static Match FindMatch(const Compressor &c, size_t position)
{
    Match best;
    const size_t limit = c.Size - position < MaxMatch ? c.Size - position : MaxMatch;
    if (limit < MinMatch) return best;
    const unsigned char *here = c.Data + position;
    if (c.LastDistance != 0 && c.LastDistance <= position) {
        Consider(&best, CommonLength(here, here - c.LastDistance, limit), c.LastDistance, true);
    }
    uint32_t link = c.Head[HashAt(here)];
    for (int depth = 0; link != 0 && depth < ChainDepth && best.Length < limit; depth++) {
        const size_t candidate = link - 1;
        if (candidate >= position || position - candidate > MaxDistance) break;
        const size_t distance = position - candidate;
        // Only a longer match can pay more: look at the byte that would make it longer first.
        if (here[best.Length] == c.Data[candidate + best.Length]) {
            Consider(&best, CommonLength(here, c.Data + candidate, limit), distance, distance == c.LastDistance);
        }
        const uint32_t next = c.Chain[candidate & c.ChainMask];
        if (next >= link) break;   // the entry was overwritten by a position a window later
        link = next;
    }
    return best;
}

static void Insert(Compressor *c, size_t position)
{
    if (c->Size - position < MinMatch) return;
    uint32_t &head = c->Head[HashAt(c->Data + position)];
    c->Chain[position & c->ChainMask] = head;
    head = (uint32_t)(position + 1);
}

//------------------------------------------------------------------------------------------------
// Internal functions: codes
//------------------------------------------------------------------------------------------------

static void EmitLiteral(Compressor *c, unsigned char byte)
{
    c->Out.push_back(byte);
    if (byte == c->Escape) c->Out.push_back(byte);
}

static void EmitMatch(Compressor *c, const Match &match)
{
    const size_t lengthCode = match.Length - MinMatch;
    const bool extended = lengthCode >= 32;
    const bool distanceBytes = NeedsDistanceBytes(match);
    const size_t stored = match.Distance - 1;
    const unsigned field = distanceBytes ? (unsigned)DistanceBytes(match.Distance) - 1 : 3;
    const unsigned code = (unsigned)(lengthCode & 31) << 3 | (extended ? 4 : 0) | field;
    c->Out.push_back(c->Escape);
    c->Out.push_back((unsigned char)(code < c->Escape ? code : code + 1));
    if (extended) c->Out.push_back((unsigned char)(lengthCode >> 5));
    for (unsigned i = 0; distanceBytes && i <= field; i++) c->Out.push_back((unsigned char)(stored >> (8 * i)));
    c->LastDistance = match.Distance;
}

static unsigned char LeastFrequentByte(const unsigned char *data, size_t size)
{
    size_t counts[256] = {0};
    for (size_t i = 0; i < size; i++) counts[data[i]]++;
    unsigned best = 0;
    for (unsigned value = 1; value < 256; value++) {
        if (counts[value] < counts[best]) best = value;
    }
    return (unsigned char)best;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

std::vector<unsigned char> QvaCompress(const void *data, size_t size)
{
    if (size > 0xFFFFFFFFu) return {};
    Compressor c;
    c.Data = static_cast<const unsigned char *>(data);
    c.Size = size;
    c.Escape = LeastFrequentByte(c.Data, size);
    c.Head.assign((size_t)1 << HashBits, 0);
    size_t chainSize = 1;
    while (chainSize < size && chainSize < MaxDistance) chainSize <<= 1;
    c.Chain.assign(chainSize, 0);
    c.ChainMask = chainSize - 1;
    c.Out.resize(QVA_PRESS_HEADER_SIZE);
    c.Out.reserve(size / 2 + 64);

    size_t position = 0;
    Match pending;   // a match found one position ahead by the lazy step
    bool havePending = false;
    while (position < size) {
        Match match = havePending ? pending : FindMatch(c, position);
        havePending = false;
        if (match.Gain > 0 && match.Length < MaxMatch && position + 1 < size) {
            // One step of lazy evaluation: a literal and a better match after it may win.
            Insert(&c, position);
            Match next = FindMatch(c, position + 1);
            if (next.Gain > match.Gain) {
                EmitLiteral(&c, c.Data[position]);
                position++;
                pending = next;
                havePending = true;
                continue;
            }
            EmitMatch(&c, match);
            for (size_t i = 1; i < match.Length; i++) Insert(&c, position + i);
            position += match.Length;
            continue;
        }
        Insert(&c, position);
        if (match.Gain > 0) {
            EmitMatch(&c, match);
            for (size_t i = 1; i < match.Length; i++) Insert(&c, position + i);
            position += match.Length;
        } else {
            EmitLiteral(&c, c.Data[position]);
            position++;
        }
    }
    if (c.Out.size() > 0xFFFFFFFFu) return {};
    WriteLittle32(c.Out.data(), (uint32_t)size);
    WriteLittle32(c.Out.data() + 4, (uint32_t)c.Out.size());
    c.Out[8] = c.Escape;
    return c.Out;
}
