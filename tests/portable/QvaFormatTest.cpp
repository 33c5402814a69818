// The QVA format: key derivation and rules, scrambling, search names, the expander and its faults,
// archives of every version written by QvaWriter and read back with the format functions alone,
// the compressor on varied data, and the table checks against a table of corruptions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "QvArchive_.h"
#include "QvText.h"
#include "QvaWriter.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns the key's fixed array into a vector, so that EXPECT_EQ compares contents and prints the
// differing bytes when a test fails.
Bytes KeyBytes(const QVA_KEY &key) { return Bytes(key.Bytes, key.Bytes + QVA_KEY_SIZE); }

Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The standard fixes the sequence of mt19937 for a given seed, so the same size and seed give the
// same bytes on every platform and a failure can be repeated.
Bytes RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (unsigned char &byte : bytes) byte = (unsigned char)random();
    return bytes;
}

// Rules whose steps change nothing (XOR with 0): the key shows the placed key string itself.
QVA_KEY_RULES IdentityRules()
{
    QVA_KEY_RULES rules;
    // The built-in rules are loaded first so that NoKeyByte and FallbackByte hold real values; the
    // loop below then replaces nothing but the steps.
    GetQvaBuiltInKeyRules(&rules);
    for (QVA_KEY_STEP &step : rules.Steps) step = {QVA_KEY_OP_XOR, 0, QVA_KEY_OP_NONE, 0};
    return rules;
}

// Writes the low size bytes of value, least significant first, and drops the rest. 949 (0x3B5) in
// 4 bytes becomes B5 03 00 00. Shifting by bytes gives the same result whatever the byte order of
// the machine.
void PutLittle(unsigned char *p, uint64_t value, int size)
{
    for (int i = 0; i < size; i++) p[i] = (unsigned char)(value >> (8 * i));
}

//------------------------------------------------------------------------------------------------
// Keys
//------------------------------------------------------------------------------------------------

TEST(QvaKey, KeyStringIsRepeatedAndCutAtTwelveBytes)
{
    const QVA_KEY_RULES rules = IdentityRules();
    struct Case {
        const char *KeyString;
        const char *Placed;
    } cases[] = {
        {"abcde", "abcdeabcdeab"},
        {"abcdeabcdeab", "abcdeabcdeab"},    // 12 bytes: as is
        {"abcdefghijklm", "abcdefghijkl"},   // 13 bytes: the last is lost
        {"x", "xxxxxxxxxxxx"},
        {"abcdefg", "abcdefgabcde"},
    };
    for (const Case &c : cases) {
        QVA_KEY key;
        BuildQvaKeyWithRules(c.KeyString, &rules, &key);
        EXPECT_EQ(KeyBytes(key), Text(c.Placed)) << c.KeyString;
    }
    // A null and an empty key string both mean that there is no key string. With steps that change
    // nothing, the key is then NoKeyByte twelve times over.
    QVA_KEY none, empty;
    BuildQvaKeyWithRules(nullptr, &rules, &none);
    BuildQvaKeyWithRules("", &rules, &empty);
    EXPECT_EQ(KeyBytes(none), Bytes(QVA_KEY_SIZE, rules.NoKeyByte));
    EXPECT_EQ(KeyBytes(empty), KeyBytes(none));
}

// The built-in keys are part of the format: archives written today must open tomorrow. The values
// come from an independent derivation of the documented rules.
TEST(QvaKey, BuiltInRulesGiveTheDocumentedKeys)
{
    // BuildQvaKey takes no rules argument and uses the set currently in force. These values
    // therefore hold only while the built-in rules are active, which is why the next test puts
    // them back before it ends.
    QVA_KEY key;
    BuildQvaKey(nullptr, &key);
    EXPECT_EQ(KeyBytes(key), (Bytes{0x63, 0xC9, 0xC6, 0xE4, 0xC6, 0xF5, 0x93, 0x36, 0x0A, 0x39, 0x93, 0xB1}));
    BuildQvaKey("abcde", &key);
    EXPECT_EQ(KeyBytes(key), (Bytes{0x9E, 0x26, 0x39, 0x23, 0x35, 0x2A, 0x4C, 0xC9, 0xF2, 0xDE, 0x2C, 0xCE}));
    // The five characters of "abcde" are repeated to "abcdeabcdeab" before the steps run, so the
    // written-out twelve characters have to give the very same key.
    QVA_KEY repeated;
    BuildQvaKey("abcdeabcdeab", &repeated);
    EXPECT_EQ(KeyBytes(repeated), KeyBytes(key));
    // The fallback key depends on no key string: it is one byte repeated over the whole key.
    BuildQvaFallbackKey(&key);
    EXPECT_EQ(KeyBytes(key), Bytes(QVA_KEY_SIZE, 0x3D));
}

TEST(QvaKey, RulesAreASettingCheckedBeforeUse)
{
    // The rules set here stay in force for later calls in the same process. Starting from the
    // identity rules makes the effect of the two changed bytes directly visible in the keys.
    QVA_KEY_RULES rules = IdentityRules();
    rules.NoKeyByte = 0x11;
    rules.FallbackByte = 0x22;
    ASSERT_EQ(SetQvaKeyRules(&rules), 0);
    QVA_KEY key;
    // Getting the bare repeated string back shows that BuildQvaKey now follows the set rules; the
    // built-in steps would have changed it.
    BuildQvaKey("abc", &key);
    EXPECT_EQ(KeyBytes(key), Text("abcabcabcabc"));
    BuildQvaFallbackKey(&key);
    EXPECT_EQ(KeyBytes(key), Bytes(QVA_KEY_SIZE, 0x22));

    // Four copies of a valid set, each spoiled in a single step: a rotation by 0, a first
    // operation of NONE, the unknown operation code 9, and a rotation by 8. The spoiled steps
    // include the first (0) and the last (11), so a check that skips either end is noticed.
    QVA_KEY_RULES bad[4] = {rules, rules, rules, rules};
    bad[0].Steps[3] = {QVA_KEY_OP_ROTATE, 0, QVA_KEY_OP_NONE, 0};
    bad[1].Steps[5] = {QVA_KEY_OP_NONE, 0, QVA_KEY_OP_NOT, 0};
    bad[2].Steps[11] = {QVA_KEY_OP_NOT, 0, 9, 0};
    bad[3].Steps[0] = {QVA_KEY_OP_SWAP, 0, QVA_KEY_OP_ROTATE, 8};
    for (const QVA_KEY_RULES &r : bad) EXPECT_EQ(SetQvaKeyRules(&r), -1);
    QVA_KEY_RULES now;
    GetQvaKeyRules(&now);
    EXPECT_EQ(memcmp(&now, &rules, sizeof now), 0);   // a refused set changes nothing

    // Null brings the built-in rules back. Leaving this out would let the identity rules leak into
    // tests that run later and expect the built-in keys.
    ASSERT_EQ(SetQvaKeyRules(nullptr), 0);
    QVA_KEY_RULES builtIn;
    GetQvaKeyRules(&now);
    GetQvaBuiltInKeyRules(&builtIn);
    EXPECT_EQ(memcmp(&now, &builtIn, sizeof now), 0);
}

TEST(QvaKey, RulesTextRoundTripsAndRejectsNonsense)
{
    QVA_KEY_RULES builtIn, parsed;
    GetQvaBuiltInKeyRules(&builtIn);
    std::string error;
    // Formatting and parsing have to be exact inverses, so the parsed set is compared with the
    // original byte for byte.
    ASSERT_TRUE(ParseQvaKeyRules(FormatQvaKeyRules(builtIn), &parsed, &error)) << error;
    EXPECT_EQ(memcmp(&parsed, &builtIn, sizeof parsed), 0);

    // The text is laid over the built-in rules: a line starting with # is skipped, byte values are
    // hexadecimal in either letter case, and a step that is not named keeps its built-in value, as
    // the check of step 4 shows.
    ASSERT_TRUE(ParseQvaKeyRules("# mine\nno-key 5a\nstep 3 rol 2 xor F0\n", &parsed, &error)) << error;
    EXPECT_EQ(parsed.NoKeyByte, 0x5A);
    EXPECT_EQ(parsed.Steps[3].First, QVA_KEY_OP_ROTATE);
    EXPECT_EQ(parsed.Steps[3].SecondArgument, 0xF0);
    EXPECT_EQ(memcmp(&parsed.Steps[4], &builtIn.Steps[4], sizeof parsed.Steps[4]), 0);

    // In order: a step past the last one (11), rotations by 0 and by 8, a hexadecimal value too
    // large for a byte (100 is 256), a step without an operation, one with three, an unknown word,
    // and an operation without its argument.
    for (const char *text : {"step 12 not", "step 0 rol 0", "step 0 rol 8", "fallback 100", "step 0",
                             "step 0 not not not", "nokey 12", "step 0 xor"}) {
        EXPECT_FALSE(ParseQvaKeyRules(text, &parsed, &error)) << text;
    }
}

TEST(QvaKey, ApplyMatchesTheBytewiseRuleAtAnyPositionAndLength)
{
    QVA_KEY key;
    BuildQvaKey("scramble", &key);
    const Bytes plain = RandomBytes(200, 1);
    // The positions lie on both sides of a key length of 12, and one needs more than 32 bits.
    // 0x100000007 modulo 12 is 11, whereas its low 32 bits alone would give 7, so a position cut
    // to 32 bits picks the wrong key byte.
    for (uint64_t position : {0ull, 1ull, 5ull, 11ull, 12ull, 13ull, 0x100000007ull}) {
        // Offsets 0 to 3 start the buffer at different alignments, which matters to an
        // implementation that works on whole words. The largest end is 3 + 187 = 190 of 200 bytes,
        // so there are always bytes behind the range that must stay untouched.
        for (size_t offset = 0; offset < 4; offset++) {
            for (size_t length : {0u, 1u, 3u, 11u, 12u, 13u, 25u, 100u, 187u}) {
                Bytes buffer = plain;
                EXPECT_EQ(ApplyQvaKey(buffer.data() + offset, length, position, &key), position + length);
                for (size_t i = 0; i < buffer.size(); i++) {
                    const bool inside = i >= offset && i < offset + length;
                    // The key index follows the position in the scrambled stream, not the index in
                    // the buffer. With position 5, offset 2 and i = 9 it is (5 + 9 - 2) % 12 = 0,
                    // the first key byte again.
                    const unsigned char want =
                        inside ? (unsigned char)(plain[i] ^ key.Bytes[(position + i - offset) % 12]) : plain[i];
                    ASSERT_EQ(buffer[i], want) << position << " " << offset << " " << length << " " << i;
                }
                // XOR undoes itself, so applying the same key at the same position again must
                // restore the plain bytes. Scrambling and unscrambling are thus one function.
                ApplyQvaKey(buffer.data() + offset, length, position, &key);
                ASSERT_EQ(buffer, plain);
            }
        }
    }
}

TEST(QvaKey, FindKeyTriesTheFallback)
{
    // The key is recognised from the first four bytes of an archive, the letters QV and a version,
    // scrambled from position 0. The function reports which key fitted through its last argument.
    QVA_KEY derived, fallback, used;
    BuildQvaKey("right", &derived);
    BuildQvaFallbackKey(&fallback);
    unsigned char stored[4] = {'Q', 'V', 5, 0};
    ApplyQvaKey(stored, 4, 0, &fallback);
    ASSERT_EQ(FindQvaKey(stored, &derived, &used), 0);
    EXPECT_EQ(KeyBytes(used), KeyBytes(fallback));
    unsigned char other[4] = {'Q', 'V', 5, 0};
    ApplyQvaKey(other, 4, 0, &derived);
    ASSERT_EQ(FindQvaKey(other, &derived, &used), 0);
    EXPECT_EQ(KeyBytes(used), KeyBytes(derived));
    // Plain bytes are not accepted as they stand: neither key turns them into a valid start, so
    // the search fails with -1.
    const unsigned char none[4] = {'Q', 'V', 5, 0};
    EXPECT_EQ(FindQvaKey(none, &derived, &used), -1);
}

//------------------------------------------------------------------------------------------------
// Search names
//------------------------------------------------------------------------------------------------

TEST(QvaSearchName, FoldsSingleByteLettersOnlyAndStopsAtSeparators)
{
    // Upper is the folded name expected up to the separator, and Consumed the number of bytes
    // read, without the separator. Literals such as "\x95\x5c" "a" are split because a hexadecimal
    // escape would otherwise take in the following a as another digit.
    struct Case {
        const char *Component;
        int CharSet;
        const char *Upper;
        int Consumed;
    } cases[] = {
        {"abc", CHARSET_SHIFTJIS, "ABC", 3},
        {"ReadMe.txt", CHARSET_DEFAULT, "README.TXT", 10},
        {"ab\\cd", CHARSET_SHIFTJIS, "AB", 2},
        {"ab/cd", CHARSET_SHIFTJIS, "AB", 2},
        {"\x95\x5c" "a", CHARSET_SHIFTJIS, "\x95\x5c" "A", 3},    // 表: the trail 0x5C is no separator
        {"\x95\x5c" "a", CHARSET_DEFAULT, "\x95\x5c" "A", 3},
        {"\x83\x5c", CHARSET_SHIFTJIS, "\x83\x5c", 2},            // ソ
        {"\x83\x63" "c", CHARSET_SHIFTJIS, "\x83\x63" "C", 3},    // ツ: trail 'c' stays
        {"\xa4\x61" "b", CHARSET_BIG5, "\xa4\x61" "B", 3},        // Big5 trail 'a' stays
        {"\x81\x61" "b", CHARSET_HANGUL, "\x81\x61" "B", 3},      // Hangul trail 'a' stays
        {"\xb0\x61" "b", CHARSET_GB2312, "\xb0\x61" "B", 3},
        {"\xe0\x61", CHARSET_HANGUL, "\xe0\x61", 2},
        {"a\x95", CHARSET_SHIFTJIS, "A\x95", 2},                  // a lead byte at the end is one byte
        {"", CHARSET_SHIFTJIS, "", 0},
    };
    for (const Case &c : cases) {
        QVA_SEARCH_NAME name;
        // Filling the result with 0xEE first makes sure that the zero padding compared below was
        // written by the function and was not there by chance.
        memset(&name, 0xEE, sizeof name);
        ASSERT_EQ(BuildQvaSearchName(c.Component, c.CharSet, &name), c.Consumed) << c.Component;
        const size_t length = strlen(c.Upper);
        // Words have four bytes, and the division plus one leaves at least one zero byte at the
        // end: length 3 gives 1 word, length 10 gives 3, and an empty name still takes 1.
        EXPECT_EQ(name.WordCount, length / 4 + 1) << c.Component;
        // The comparison covers the whole word area, so the terminator and the padding have to be
        // zero as well as the letters being right.
        const Bytes padded(name.UpperName, name.UpperName + name.WordCount * 4);
        Bytes want = Text(c.Upper);
        want.resize(name.WordCount * 4, 0);
        EXPECT_EQ(padded, want) << c.Component;
        // The check sum adds the folded bytes and keeps 16 bits: "ABC" gives 0x41 + 0x42 + 0x43 =
        // 0xC6. The cast to unsigned char matters because a plain char may be signed, and 0x95
        // would then be subtracted.
        unsigned sum = 0;
        for (size_t i = 0; i < length; i++) sum += (unsigned char)c.Upper[i];
        EXPECT_EQ(name.CheckSum, (uint16_t)sum) << c.Component;
    }
}

TEST(QvaSearchName, WordCountLeavesRoomForTheTerminator)
{
    // Three letters and the terminator fill one word exactly. With four letters the terminator no
    // longer fits, so a second word is added that consists of nothing but zeros.
    QVA_SEARCH_NAME name;
    ASSERT_EQ(BuildQvaSearchName("abc", CHARSET_SHIFTJIS, &name), 3);
    EXPECT_EQ(name.WordCount, 1);
    EXPECT_EQ(name.UpperName[3], 0);
    ASSERT_EQ(BuildQvaSearchName("abcd", CHARSET_SHIFTJIS, &name), 4);
    EXPECT_EQ(name.WordCount, 2);
    EXPECT_EQ(Bytes(name.UpperName + 4, name.UpperName + 8), Bytes(4, 0));

    // The limit itself is still accepted and one byte more is refused with -1, not shortened: a
    // shortened name could match a different entry.
    const std::string longest(QVA_SEARCH_NAME_MAX, 'a');
    ASSERT_EQ(BuildQvaSearchName(longest.c_str(), CHARSET_SHIFTJIS, &name), QVA_SEARCH_NAME_MAX);
    EXPECT_EQ(name.WordCount, QVA_SEARCH_NAME_MAX / 4 + 1);
    EXPECT_EQ(BuildQvaSearchName((longest + "a").c_str(), CHARSET_SHIFTJIS, &name), -1);
    // A double-byte character that would end past the limit does not fit either.
    EXPECT_EQ(BuildQvaSearchName((longest.substr(1) + "\x95\x5c").c_str(), CHARSET_SHIFTJIS, &name), -1);
}

//------------------------------------------------------------------------------------------------
// Expander
//------------------------------------------------------------------------------------------------

// A block from its expanded size, escape and codes; PackedSize is the true size unless given.
Bytes Block(uint32_t expandedSize, unsigned char escape, const Bytes &codes, int64_t packedSize = -1)
{
    // The header holds the expanded size in bytes 0 to 3, the packed size in bytes 4 to 7 and the
    // escape in byte 8. The packed size counts the header too: four code bytes give 13. A
    // packedSize of 0 or more is written as given, which lets a test claim a wrong size.
    Bytes block(QVA_PRESS_HEADER_SIZE);
    PutLittle(block.data(), expandedSize, 4);
    PutLittle(block.data() + 4, packedSize >= 0 ? (uint64_t)packedSize : codes.size() + 9, 4);
    block[8] = escape;
    block.insert(block.end(), codes.begin(), codes.end());
    return block;
}

// Expands into a buffer of exactly outSize bytes (so that the sanitizer sees any overrun).
int64_t Expand(const Bytes &block, size_t outSize, Bytes *out)
{
    // The 0xCC filling shows which bytes the expander left alone.
    out->assign(outSize, 0xCC);
    std::vector<unsigned char> copy(block);   // exact size too
    // An empty vector may return a null pointer, and a null output asks the expander for the size
    // alone. The address of a dummy byte keeps the case of zero output bytes an ordinary
    // expansion.
    unsigned char none = 0;
    return QvaExpand(copy.data(), copy.size(), outSize ? out->data() : &none, outSize);
}

// A match is the escape followed by a code k. Bits 3 to 7 of k hold the low length bits, bit 2
// announces an extra byte with the higher ones, and the length is their value plus 4. Bits 0 and 1
// select one, two or three distance bytes, or the last distance again (3). Distances are stored
// less one. A code equal to or above the escape is written one higher, since the escape doubled
// stands for a literal.
TEST(QvaExpand, DecodesEveryKindOfCode)
{
    struct Case {
        const char *Name;
        Bytes BlockBytes;
        Bytes Expected;
    } cases[] = {
        {"escape doubled", Block(3, 0x10, {'A', 0x10, 0x10, 'B'}), {'A', 0x10, 'B'}},
        // Distance 1, length 10 after one literal: eleven copies. Code k = 6 << 3 = 48.
        {"code below escape", Block(11, 0xF0, {'x', 0xF0, 48, 0}), Bytes(11, 'x')},
        {"code above escape", Block(11, 0x20, {'x', 0x20, 49, 0}), Bytes(11, 'x')},
        {"code equal to a lower escape", Block(11, 0x00, {'x', 0x00, 49, 0}), Bytes(11, 'x')},
        // Length 8195: low bits 31, extra byte 255; distance 2 with two distance bytes (k & 3 = 1).
        {"longest match", Block(8197, 0xFF, {'a', 'b', 0xFF, 31 << 3 | 4 | 1, 255, 1, 0}),
         [] {
             // The length is 31 + 255 * 32 + 4 = 8195, and with the two literals 8197 bytes
             // result. The match reaches back just 2 bytes, so it reads bytes it has itself
             // written; a plain block copy would not continue the a, b pattern.
             Bytes b;
             for (int i = 0; i < 8197; i++) b.push_back(i % 2 ? 'b' : 'a');
             return b;
         }()},
        // Distance 3 (register 2), then the register reused: the same distance again.
        {"reused distance", Block(13, 0xFF, {'a', 'b', 'c', 0xFF, 0 << 3 | 0, 2, 'd', 0xFF, 1 << 3 | 3}),
         Text("abcabcadcadca")},
        // Three distance bytes: 65536 back.
        {"three distance bytes", [] {
             // The bytes FF FF 00 are 65535, least significant first, plus one: the match starts
             // at the very first output byte. Its length is the smallest, 4, which makes 65540
             // bytes in total.
             Bytes codes;
             for (int i = 0; i < 65536; i++) codes.push_back((unsigned char)(i % 251));
             Bytes match = {0xFF, 0 << 3 | 2, 0xFF, 0xFF, 0x00};
             codes.insert(codes.end(), match.begin(), match.end());
             return Block(65540, 0xFF, codes);
         }(),
         [] {
             Bytes b;
             // The last four bytes are 0, 1, 2, 3, copied from the start. Had the pattern simply
             // run on, byte 65536 would be 25, so a wrong distance shows up here.
             for (int i = 0; i < 65536; i++) b.push_back((unsigned char)(i % 251));
             for (int i = 0; i < 4; i++) b.push_back((unsigned char)(i % 251));
             return b;
         }()},
        {"empty", Block(0, 0x00, {}), {}},
    };
    for (const Case &c : cases) {
        Bytes out;
        // The size query reads the header, and has to agree with what the expansion then really
        // yields.
        EXPECT_EQ(GetQvaExpandedSize(c.BlockBytes.data(), c.BlockBytes.size()), (int64_t)c.Expected.size()) << c.Name;
        ASSERT_EQ(Expand(c.BlockBytes, c.Expected.size(), &out), (int64_t)c.Expected.size()) << c.Name;
        EXPECT_EQ(out, c.Expected) << c.Name;
        // A larger output buffer is fine; only ExpandedSize bytes are written.
        Bytes larger;
        ASSERT_EQ(Expand(c.BlockBytes, c.Expected.size() + 5, &larger), (int64_t)c.Expected.size()) << c.Name;
        // The first byte behind the output still has its filling, so the spare room was not used
        // as scratch space.
        EXPECT_EQ(larger[c.Expected.size()], 0xCC) << c.Name;
    }
    const Bytes block = Block(11, 0x20, {'x', 0x20, 49, 0});
    // With a null output nothing is expanded and the result is the size a caller has to allocate.
    EXPECT_EQ(QvaExpand(block.data(), block.size(), nullptr, 0), 11);
}

TEST(QvaExpand, RejectsMalformedBlocks)
{
    struct Case {
        const char *Name;
        Bytes BlockBytes;
        // Often 16, more than the block claims to expand to. The output buffer then has room, and
        // the refusal has to come from the fault in the block itself.
        size_t OutSize;
        size_t BlockSize;   // 0: the whole vector
    } cases[] = {
        {"output larger than the buffer", Block(4, 0xFF, {'a', 'b', 'c', 'd'}), 3, 0},
        {"packed size below the header", Block(0, 0xFF, {}, 8), 16, 0},
        {"packed size beyond the block", Block(2, 0xFF, {'a', 'b'}, 12), 16, 0},
        {"block shorter than its header", Bytes{4, 0, 0, 0, 9, 0, 0, 0}, 16, 0},
        {"block cut by the caller's size", Block(2, 0xFF, {'a', 'b'}), 16, 10},
        {"distance before the output", Block(6, 0xFF, {'a', 'b', 0xFF, 0, 2}), 6, 0},
        {"distance at the very start", Block(4, 0xFF, {0xFF, 0, 0}), 4, 0},
        {"reused register before the output", Block(4, 0xFF, {0xFF, 3}), 4, 0},
        {"match past the expanded size", Block(4, 0xFF, {'a', 0xFF, 0, 0}), 16, 0},
        {"literal past the expanded size", Block(2, 0xFF, {'a', 'b', 'c'}), 16, 0},
        {"escaped literal past the expanded size", Block(1, 0xFF, {'a', 0xFF, 0xFF}), 16, 0},
        {"escape as the last byte", Block(2, 0xFF, {'a', 0xFF}), 16, 0},
        {"extra length byte missing", Block(40, 0xFF, {'a', 0xFF, 4}), 40, 0},
        {"distance bytes missing", Block(6, 0xFF, {'a', 'b', 0xFF, 1, 1}), 6, 0},
        {"three distance bytes missing", Block(6, 0xFF, {'a', 'b', 0xFF, 2, 1, 0}), 6, 0},
        {"codes end before the output is complete", Block(5, 0xFF, {'a', 'b'}), 5, 0},
    };
    // Three of the faults traced: codes 0, 2 after "ab" ask for distance 3 with 2 bytes written;
    // 'a' and a match of 4 make 5 bytes where 4 are claimed, though the buffer has 16; code 4 has
    // bit 2 set but no length byte follows. A block that ends too early is refused just like one
    // that runs too far.
    for (const Case &c : cases) {
        Bytes copy(c.BlockBytes);
        Bytes out(c.OutSize, 0);
        // BlockSize replaces the true size for the case where the caller passes less than the
        // header claims: a packed size of 11 with 10 bytes given.
        const size_t blockSize = c.BlockSize ? c.BlockSize : copy.size();
        EXPECT_EQ(QvaExpand(copy.data(), blockSize, out.data(), out.size()), -1) << c.Name;
    }
    // Three bytes do not even hold the expanded size, so there is nothing to report but -1. A null
    // block of size 0 is likewise an error, unlike a null output.
    const Bytes shortBlock = {1, 0, 0};
    EXPECT_EQ(GetQvaExpandedSize(shortBlock.data(), shortBlock.size()), -1);
    EXPECT_EQ(QvaExpand(nullptr, 0, nullptr, 0), -1);
}

//------------------------------------------------------------------------------------------------
// Compressor
//------------------------------------------------------------------------------------------------

void ExpectRoundTrip(const Bytes &data, const char *name)
{
    // A failed ASSERT leaves this helper but not the calling test, so the remaining data sets are
    // still tried. The name in each message tells them apart.
    const Bytes block = QvaCompress(data.data(), data.size());
    // Empty data also gives a block with a full header.
    ASSERT_GE(block.size(), (size_t)QVA_PRESS_HEADER_SIZE) << name;
    Bytes out;
    ASSERT_EQ(Expand(block, data.size(), &out), (int64_t)data.size()) << name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing vectors of many thousand bytes.
    EXPECT_TRUE(out == data) << name;
}

TEST(QvaCompress, RoundTripsVariedData)
{
    // The lines repeat after 97 numbers, so there are matches both within a line and far back at
    // the same text.
    std::string text;
    for (int i = 0; i < 3000; i++) text += "line " + std::to_string(i % 97) + " of the log, again and again\n";
    Bytes runs;
    // Run lengths jump about between 1 and 300 (i = 1 gives 38 bytes, i = 8 gives 297), and
    // neighbouring runs differ in value, so matches end at many different lengths.
    for (int i = 0; i < 200; i++) runs.insert(runs.end(), (size_t)(i * 37 % 300 + 1), (unsigned char)(i % 7));
    Bytes allValues;   // no byte is free for the escape
    // 13 is odd, so i * 13 passes through all 256 byte values in each 256 steps. Whichever byte
    // becomes the escape, it also occurs as a literal and must be written doubled.
    for (int i = 0; i < 5000; i++) allValues.push_back((unsigned char)(i * 13));
    // Random bytes hold hardly any matches of their own, so the matches come from the pieces added
    // below.
    Bytes structured = RandomBytes(4096, 7);
    for (int i = 0; i < 50; i++) {
        // A repeat at one distance with lengths whose codes are near the one code byte that
        // cannot be written (length 67 with a reused distance).
        const Bytes piece(structured.begin() + 100, structured.begin() + 100 + 35 + i);
        // The piece is a separate copy because inserting a range of a vector into that same vector
        // is not allowed. The lengths run from 35 to 84 and pass 67 at i = 32.
        structured.insert(structured.end(), piece.begin(), piece.end());
        // A different byte after each piece ends the match there, so the lengths stay as planned
        // and do not merge into one long repeat.
        structured.push_back((unsigned char)i);
    }
    struct Case {
        const char *Name;
        Bytes Data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {42}},
        {"random", RandomBytes(100000, 3)},
        {"text", Text(text)},
        {"runs", runs},
        {"zeros past the longest match", Bytes(20000, 0)},
        {"every byte value", allValues},
        {"repeats near the unwritable code", structured},
    };
    for (const Case &c : cases) ExpectRoundTrip(c.Data, c.Name);

    const Bytes block = QvaCompress(text.data(), text.size());
    EXPECT_LT(block.size(), text.size() / 8);   // repeated text compresses well
}

TEST(QvaCompress, TheDensestBlocksPassTheExpansionBound)
{
    // Zeros are the densest codes the compressor writes (longest matches, reused distance): the
    // readers' bound against damaged sizes must still let them through, and refuse any claim past it.
    const Bytes zeros((size_t)4 << 20, 0);
    const Bytes block = QvaCompress(zeros.data(), zeros.size());
    Bytes out;
    ASSERT_EQ(Expand(block, zeros.size(), &out), (int64_t)zeros.size());
    // Just the three fields that describe a compressed file are set; the bound is checked from
    // them without looking at the block.
    QVA_ENTRY_INFO entry = {};
    entry.IsCompressed = 1;
    entry.PressedSize = block.size();
    entry.DataSize = zeros.size();
    EXPECT_EQ(CheckQvaExpansion(&entry), 0);
    // Three block bytes (escape, code, extra length byte) yield at most 8195 bytes, less than 2732
    // for each. A size of 2732 times one byte more than the block has is therefore out of reach
    // for real codes.
    entry.DataSize = (block.size() + 1) * 2732;
    EXPECT_EQ(CheckQvaExpansion(&entry), -1);
    // A block smaller than its own header is refused even when it claims to hold no data.
    entry.PressedSize = QVA_PRESS_HEADER_SIZE - 1;
    entry.DataSize = 0;
    EXPECT_EQ(CheckQvaExpansion(&entry), -1);
}

TEST(QvaCompress, ReachesTheLongestDistance)
{
    // A random piece, zeros, and the piece again exactly 16 MiB after its start.
    const size_t distance = (size_t)1 << 24;
    const Bytes piece = RandomBytes(4096, 11);
    Bytes data(distance + piece.size(), 0);
    memcpy(data.data(), piece.data(), piece.size());
    memcpy(data.data() + distance, piece.data(), piece.size());
    const Bytes block = QvaCompress(data.data(), data.size());
    // The same data with zeros in place of the second piece shows what everything else costs. A
    // match of 4096 bytes takes 6 bytes (escape, code, extra length, three for the distance),
    // within the 16 allowed; random literals would take about 4096.
    Bytes zeroed = data;
    std::fill(zeroed.begin() + distance, zeroed.end(), 0);
    const Bytes withoutRepeat = QvaCompress(zeroed.data(), zeroed.size());
    EXPECT_LT(block.size(), withoutRepeat.size() + 16);   // the second copy became one match
    Bytes out;
    ASSERT_EQ(Expand(block, data.size(), &out), (int64_t)data.size());
    EXPECT_TRUE(out == data);
}

//------------------------------------------------------------------------------------------------
// Archives: written, then read back with the format functions only
//------------------------------------------------------------------------------------------------

struct ReadEntry {
    // Directories are recorded like files but with empty Data, so a test can look up either by
    // path.
    bool IsDirectory;
    bool IsCompressed;
    uint64_t Attributes;
    uint64_t LastWriteTime;
    Bytes Data;
};

// An archive read as the archive layer reads it, into path -> entry ("\\"-joined stored names).
struct ReadArchive {
    // Filled from top to bottom by ReadBack: the header says where the block lies, the unscrambled
    // block is what the tables are checked against, and the entries come from walking the tables.
    QVA_HEADER_INFO Header;
    Bytes Block;
    QVA_TABLES Tables;
    std::map<std::string, ReadEntry> Entries;
    std::vector<std::string> Order;   // paths in table order
};

// Follows the order the format demands: the key from the first four bytes, then the header, then
// the block with names and tables, then the tree and the data. Each step is checked before the
// next uses its values. A failure returns a short word for the step that refused, which lets a
// test also expect failure.
testing::AssertionResult ReadBack(const Bytes &archive, const char *keyString, ReadArchive *read)
{
    if (archive.size() < 4) return testing::AssertionFailure() << "short";
    QVA_KEY derived, key;
    BuildQvaKey(keyString, &derived);
    if (FindQvaKey(archive.data(), &derived, &key) != 0) return testing::AssertionFailure() << "no key";
    // 48 bytes is the longest header, that of version 6. A shorter archive leaves the rest of the
    // buffer without file content, so the parser is given the true number of bytes and not the
    // buffer size.
    unsigned char header[48] = {0};
    memcpy(header, archive.data(), std::min<size_t>(48, archive.size()));
    ApplyQvaKey(header, sizeof header, 0, &key);
    if (ParseQvaHeader(header, std::min<size_t>(48, archive.size()), &read->Header) != 0) {
        return testing::AssertionFailure() << "header";
    }
    const QVA_HEADER_INFO &h = read->Header;
    // The ranges have to be checked before the block is cut out below: iterators formed past the
    // end of the archive would be undefined behaviour.
    if (CheckQvaHeader(&h, archive.size()) != 0) return testing::AssertionFailure() << "header ranges";
    read->Block.assign(archive.begin() + (ptrdiff_t)h.NameTableStart,
                       archive.begin() + (ptrdiff_t)(h.NameTableStart + h.TableSize));
    // The key runs on with a position of its own for the block. Starting again at 0 would pair the
    // bytes with the wrong key bytes unless that position is a multiple of 12.
    ApplyQvaKey(read->Block.data(), read->Block.size(), GetQvaTableKeyPosition(&h), &key);
    if (CheckQvaTables(&h, read->Block.data(), archive.size(), &read->Tables) != 0) {
        return testing::AssertionFailure() << "tables";
    }
    // The tree, depth first through an explicit stack of (directory, path prefix).
    std::vector<std::pair<QVA_DIR_INFO, std::string>> stack(1);
    // The stack starts with one element, whose empty prefix makes root entries appear without a
    // leading separator.
    GetQvaRootDir(&read->Tables, &stack[0].first);
    while (!stack.empty()) {
        // This has to be a copy, not a reference: pop_back destroys the element, and push_back in
        // the loop may move the whole stack.
        const auto [dir, prefix] = stack.back();
        stack.pop_back();
        for (uint64_t i = 0; i < dir.FileCount; i++) {
            QVA_ENTRY_INFO entry;
            const char *name;
            size_t length;
            if (GetQvaEntry(&read->Tables, &dir, i, &entry) != 0 ||
                GetQvaEntryName(&read->Tables, &entry, &name, &length) != 0) {
                return testing::AssertionFailure() << "entry";
            }
            // The name is taken with its length and then joined as bytes. Nothing is split at 0x5C
            // here, which would break names that have it as a trail byte.
            const std::string path = prefix + std::string(name, length);
            ReadEntry out = {entry.IsDirectory != 0, entry.IsCompressed != 0, entry.Attributes,
                             entry.LastWriteTime, {}};
            if (entry.IsDirectory) {
                QVA_DIR_INFO child;
                if (GetQvaEntryDir(&read->Tables, &entry, &child) != 0) return testing::AssertionFailure() << "dir";
                // Subdirectories wait until the present directory is finished, and the last one
                // found is visited first. Order therefore follows the table within a directory,
                // not a sorted walk of the whole tree.
                stack.push_back({child, path + "\\"});
            } else {
                // Data offsets count from DataStart, not from the start of the archive. The range
                // is not checked again here, since CheckQvaTables has passed for this archive
                // size.
                const uint64_t start = h.DataStart + entry.DataOffset;
                Bytes stored(archive.begin() + (ptrdiff_t)start,
                             archive.begin() + (ptrdiff_t)(start + GetQvaStoredSize(&entry)));
                // Unscrambling works in place, so it is done on a copy and the archive stays as
                // written. The key position belongs to the entry, so a file can be read without
                // reading those before it.
                ApplyQvaKey(stored.data(), stored.size(), GetQvaDataKeyPosition(&h, &entry), &key);
                if (entry.IsCompressed) {
                    out.Data.resize((size_t)entry.DataSize);
                    // The expansion must produce exactly the size from the table; a block that
                    // disagrees with its entry counts as a failure.
                    if (QvaExpand(stored.data(), stored.size(), out.Data.data(), out.Data.size()) !=
                        (int64_t)entry.DataSize) {
                        return testing::AssertionFailure() << "expand " << path;
                    }
                } else {
                    out.Data = stored;
                }
            }
            read->Entries[path] = out;
            read->Order.push_back(path);
        }
    }
    return testing::AssertionSuccess();
}

QvaWriteEntry File(const std::string &path, const Bytes &data, uint64_t time = 0)
{
    QvaWriteEntry entry;
    entry.Path = path;
    entry.Data = data;
    entry.LastWriteTime = time;
    return entry;
}

QvaWriteEntry Directory(const std::string &path)
{
    QvaWriteEntry entry;
    entry.Path = path;
    entry.IsDirectory = true;
    return entry;
}

// Covers the awkward inputs together: an empty file, data that does and does not compress, an
// empty directory, parents that are not listed, and both separators. "Data" is listed after files
// inside it, so the writer has to join it with the directory it already needed for them.
std::vector<QvaWriteEntry> SampleEntries()
{
    std::string text;
    for (int i = 0; i < 400; i++) text += "compress me " + std::to_string(i % 10) + "\n";
    return {
        File("readme.txt", Text("short")),
        File("empty.bin", {}),
        File("Data\\big.txt", Text(text), 0x01D9000000000000ull),
        File("Data\\random.bin", RandomBytes(3000, 5)),
        Directory("Data\\Empty"),
        File("Data\\Sub\\\x95\x5c.txt", Text(text + "x")),   // 表: trail byte 0x5C inside a name
        File("\x83\x63\x81\x5b\x83\x8b/x.dat", Text("tool")),  // ツール, with a slash separator
        Directory("Data"),
    };
}

TEST(QvaArchive, EveryVersionRoundTripsWithAndWithoutKey)
{
    const std::vector<QvaWriteEntry> entries = SampleEntries();
    struct KeyCase {
        // HasKey, KeyString and Fallback go to the writer, while ReadKey is what the reader is
        // given, where null means no key string.
        bool HasKey;
        const char *KeyString;
        bool Fallback;
        const char *ReadKey;
    } keys[] = {
        {false, "", false, nullptr},
        {true, "secret", false, "secret"},
        {true, "", false, nullptr},            // an empty key string is no key string
        {false, "", true, "wrong key"},        // written with the fallback key: a wrong key string opens
    };
    for (int version = 1; version <= 6; version++) {
        for (const KeyCase &k : keys) {
            // 0 lets the writer compress whatever gets smaller, and -1 switches compression off.
            for (int64_t compressMin : {(int64_t)0, (int64_t)-1}) {
                SCOPED_TRACE(testing::Message() << "version " << version << " key " << k.KeyString << " fallback "
                                                << k.Fallback << " compress " << compressMin);
                QvaWriteOptions options;
                options.Version = version;
                options.HasKey = k.HasKey;
                options.KeyString = k.KeyString;
                options.UseFallbackKey = k.Fallback;
                options.CompressMinSize = compressMin;
                Bytes archive;
                std::string error;
                ASSERT_TRUE(WriteQvaArchive(entries, options, &archive, &error)) << error;
                ReadArchive read;
                ASSERT_TRUE(ReadBack(archive, k.ReadKey, &read));
                EXPECT_EQ(read.Header.Version, version);
                // The header carries a code page from version 4 on; before that the reader can
                // report nothing but the default.
                EXPECT_EQ(read.Header.CharSet, version >= 4 ? CHARSET_SHIFTJIS : CHARSET_DEFAULT);
                for (const QvaWriteEntry &entry : entries) {
                    std::string path = entry.Path;
                    // The slash, 0x2F, is no trail byte in Shift-JIS, so replacing it byte by byte
                    // cannot damage a double-byte name.
                    for (char &c : path) {
                        if (c == '/') c = '\\';
                    }
                    // This check has to come before the lookup below, because operator[] would add
                    // a missing path and so hide the gap and change the count of entries.
                    ASSERT_EQ(read.Entries.count(path), 1u) << path;
                    const ReadEntry &got = read.Entries[path];
                    EXPECT_EQ(got.IsDirectory, entry.IsDirectory) << path;
                    EXPECT_TRUE(got.Data == entry.Data) << path;
                    EXPECT_EQ(got.LastWriteTime, entry.LastWriteTime) << path;
                    // 0x10 and 0x20 are the Windows attributes for a directory and for a file with
                    // the archive flag.
                    EXPECT_EQ(got.Attributes, entry.IsDirectory ? 0x10u : 0x20u) << path;
                }
                // Eight entries are listed, and two parents that none of them names, Data\Sub and
                // ツール, are made on the way, which gives ten.
                EXPECT_EQ(read.Entries.size(), 10u);   // the entries and the made directory ツール
                // Version 1 never compresses, whatever the options say.
                const bool compresses = version >= 2 && compressMin >= 0;
                EXPECT_EQ(read.Entries["Data\\big.txt"].IsCompressed, compresses);
                EXPECT_FALSE(read.Entries["Data\\random.bin"].IsCompressed);   // would not get smaller
                EXPECT_FALSE(read.Entries["empty.bin"].IsCompressed);
                // The fallback archive opens with a wrong key string by design, so the check below
                // does not apply to it. It does run for an empty key string, where the archive
                // must still refuse "other".
                if (!k.HasKey || k.Fallback) continue;
                // The key matters: without it the archive does not open.
                ReadArchive wrong;
                EXPECT_FALSE(ReadBack(archive, "other", &wrong));
            }
        }
    }
}

TEST(QvaArchive, EntriesAreSortedAndTheBytesAreDeterministic)
{
    std::vector<QvaWriteEntry> entries = {File("b.txt", Text("1")), File("A.txt", Text("2")), File("a_", Text("3")),
                                          File("\x83\x63", Text("4")), File("C", Text("5"))};
    QvaWriteOptions options;
    Bytes first, second;
    std::string error;
    ASSERT_TRUE(WriteQvaArchive(entries, options, &first, &error)) << error;
    // The same entries in the opposite order must give identical bytes, so neither the table order
    // nor the placement of the data may depend on the order of the input.
    std::reverse(entries.begin(), entries.end());
    ASSERT_TRUE(WriteQvaArchive(entries, options, &second, &error)) << error;
    EXPECT_TRUE(first == second);
    ReadArchive read;
    ASSERT_TRUE(ReadBack(first, nullptr, &read));
    // Upper-cased bytes: "A.TXT" < "A_" < "B.TXT" < "C" < 0x83 0x63.
    EXPECT_EQ(read.Order, (std::vector<std::string>{"A.txt", "a_", "b.txt", "C", "\x83\x63"}));
}

TEST(QvaArchive, CompressMinSizeAndNameLookups)
{
    std::string text(5000, 'z');
    QvaWriteOptions options;
    // The limit is inclusive: the file of 5000 bytes stays stored although it would shrink well,
    // and the one of 5001 bytes is compressed.
    options.CompressMinSize = 5001;
    Bytes archive;
    std::string error;
    ASSERT_TRUE(WriteQvaArchive({File("Z.txt", Text(text)), File("Big.txt", Text(text + "z"))}, options, &archive,
                                &error));
    ReadArchive read;
    ASSERT_TRUE(ReadBack(archive, nullptr, &read));
    EXPECT_FALSE(read.Entries["Z.txt"].IsCompressed);
    EXPECT_TRUE(read.Entries["Big.txt"].IsCompressed);

    // A search name of any letter case finds the stored name; a differing trail byte does not.
    QVA_DIR_INFO root;
    ASSERT_EQ(GetQvaRootDir(&read.Tables, &root), 0);
    QVA_ENTRY_INFO entry;
    ASSERT_EQ(GetQvaEntry(&read.Tables, &root, 0, &entry), 0);   // BIG.TXT sorts first
    QVA_SEARCH_NAME name;
    // The search name is built with the character set from the header, so that letters are folded
    // by the same rules as the names in the archive.
    BuildQvaSearchName("bIg.TxT", read.Header.CharSet, &name);
    EXPECT_EQ(MatchQvaEntryName(&read.Tables, &entry, &name), 1);
    // The length and word count are the same as for the stored name and just the last letter
    // differs, so a match on size alone would wrongly succeed.
    BuildQvaSearchName("big.txu", read.Header.CharSet, &name);
    EXPECT_EQ(MatchQvaEntryName(&read.Tables, &entry, &name), 0);
    const char *upper;
    size_t length;
    ASSERT_EQ(GetQvaEntryUpperName(&read.Tables, &entry, &upper, &length), 0);
    EXPECT_EQ(std::string(upper, length), "BIG.TXT");
}

TEST(QvaArchive, DoubleByteNamesStayExactInLookups)
{
    // ツ (83 63) and 83 43: they differ only in a trail byte that has the code of 'c' and 'C'.
    Bytes archive;
    std::string error;
    // Folding the trail byte 0x63 as if it were the letter c would give 83 43 for both names, and
    // the writer would refuse the second as a duplicate.
    ASSERT_TRUE(WriteQvaArchive({File("\x83\x63", Text("a")), File("\x83\x43", Text("b"))}, QvaWriteOptions(),
                                &archive, &error))
        << error;
    ReadArchive read;
    ASSERT_TRUE(ReadBack(archive, nullptr, &read));
    EXPECT_EQ(read.Entries.size(), 2u);
    // Names that differ only in single-byte letter case collide and are refused.
    EXPECT_FALSE(WriteQvaArchive({File("abc", {}), File("ABC", {})}, QvaWriteOptions(), &archive, &error));
}

TEST(QvaArchive, WriterRefusesBadInput)
{
    Bytes archive;
    std::string error;
    // In order: an empty path, an empty component, a parent reference, the same file twice, a file
    // that would also have to be a directory, the same directory twice, and a component one byte
    // over the limit.
    const std::vector<std::vector<QvaWriteEntry>> bad = {
        {File("", {})},
        {File("a\\\\b", {})},
        {File("a\\..\\b", {})},
        {File("a", {}), File("a", {})},
        {File("a", {}), File("a\\b", {})},
        {Directory("d"), Directory("d")},
        {File(std::string(QVA_SEARCH_NAME_MAX + 1, 'n'), {})},
    };
    for (const auto &entries : bad) {
        EXPECT_FALSE(WriteQvaArchive(entries, QvaWriteOptions(), &archive, &error)) << entries[0].Path;
        EXPECT_FALSE(error.empty());
    }
    QvaWriteOptions options;
    // Versions run from 1 to 6, so 7 is the first that has to be refused; the entry itself is
    // valid.
    options.Version = 7;
    EXPECT_FALSE(WriteQvaArchive({File("a", {})}, options, &archive, &error));
}

//------------------------------------------------------------------------------------------------
// Table checks
//------------------------------------------------------------------------------------------------

// Field offsets in the records of a version.
struct Fields {
    // The width of offsets and counts in the records, used as the size of the values the tests
    // write over them.
    int Wide;                      // 4 or 8
    // Offsets within a file record; the line below holds those within a directory record.
    size_t NameOffset, DataOffset, DataSize, PressedSize;
    size_t Parent, FileCount, FirstFile;
};

// Version 6 has 8-byte fields and the others asked for here have 4-byte ones, so the same field
// lies elsewhere: the pressed size at 56 or at 40. The offsets are written out by hand and not
// taken from the format code, so a mistake there cannot hide itself.
Fields FieldsOf(int version)
{
    if (version == 6) return {8, 0, 40, 48, 56, 8, 16, 24};
    return {4, 0, 32, 36, 40, 4, 8, 12};
}

// An archive of two subdirectories and a compressed file, with its unscrambled block.
struct Fixture {
    Bytes Archive;
    ReadArchive Read;
    QVA_ENTRY_INFO Dir1, Dir2, File1, Sub;   // Sub: the file inside Dir1
};

void MakeFixture(int version, Fixture *f)
{
    // 3000 equal bytes compress well, which the cases about pressed sizes depend on; the assertion
    // further down makes sure of it.
    std::string text(3000, 'q');
    QvaWriteOptions options;
    options.Version = version;
    std::string error;
    ASSERT_TRUE(WriteQvaArchive({File("d1\\sub.txt", Text(text)), Directory("d2"), File("f.txt", Text(text))},
                                options, &f->Archive, &error))
        << error;
    ASSERT_TRUE(ReadBack(f->Archive, nullptr, &f->Read));
    QVA_DIR_INFO root, d1;
    ASSERT_EQ(GetQvaRootDir(&f->Read.Tables, &root), 0);
    ASSERT_EQ(root.FileCount, 3u);
    // Entries are sorted by upper-cased name, so D1, D2 and F.TXT have the indexes 0, 1 and 2 in
    // the root.
    ASSERT_EQ(GetQvaEntry(&f->Read.Tables, &root, 0, &f->Dir1), 0);
    ASSERT_EQ(GetQvaEntry(&f->Read.Tables, &root, 1, &f->Dir2), 0);
    ASSERT_EQ(GetQvaEntry(&f->Read.Tables, &root, 2, &f->File1), 0);
    ASSERT_TRUE(f->Dir1.IsDirectory && f->Dir2.IsDirectory && f->File1.IsCompressed);
    ASSERT_EQ(GetQvaEntryDir(&f->Read.Tables, &f->Dir1, &d1), 0);
    ASSERT_EQ(GetQvaEntry(&f->Read.Tables, &d1, 0, &f->Sub), 0);
}

TEST(QvaTables, RejectsCorruptions)
{
    // Version 3 has no code page in its header, 5 has one with the same 4-byte records, and 6 has
    // the 8-byte records.
    for (int version : {3, 5, 6}) {
        SCOPED_TRACE(testing::Message() << "version " << version);
        Fixture f;
        MakeFixture(version, &f);
        // An ASSERT inside MakeFixture returns from that function alone. Without this check the
        // cases would run on a half-filled fixture.
        if (HasFatalFailure()) return;
        const QVA_HEADER_INFO &h = f.Read.Header;
        const Fields k = FieldsOf(version);
        // The value with all bits set in the width of the fields. As a parent it means that there
        // is none, and as a pressed size that the file is stored uncompressed; as a count or
        // offset it should overflow a careless addition.
        const uint64_t none = version == 6 ? UINT64_MAX : 0xFFFFFFFFu;
        const uint64_t archiveSize = f.Archive.size();
        const uint64_t fileRecord = (uint64_t)GetQvaFileRecordSize(version);
        const uint64_t dirRecord = (uint64_t)GetQvaDirRecordSize(version);
        // Both helpers give a position in the unscrambled block: the start of the table, then the
        // record, then the field. For a directory, the entry's DataOffset is the offset of its
        // record in the directory table, which is what dir receives.
        auto file = [&](const QVA_ENTRY_INFO &e, size_t field) { return h.FileTableOffset + e.Offset + field; };
        auto dir = [&](uint64_t offset, size_t field) { return h.DirTableOffset + offset + field; };
        struct Poke {
            uint64_t At;
            uint64_t Value;
            int Size;
        };
        struct Case {
            const char *Name;
            std::vector<Poke> Pokes;
            // A plain function pointer, so the lambdas in the cases cannot capture anything; the
            // archive size reaches them as the second argument.
            void (*Header)(QVA_HEADER_INFO *, uint64_t);
        };
        const uint64_t sizeOfArchive = archiveSize;
        // Some values traced: a table start of s - TableSize + 1 ends one byte past the archive;
        // UINT64_MAX - 2 plus the table size wraps to a small number that looks valid; a name
        // offset of TableSize - 3 leaves less than the four bytes in front of the name; a pressed
        // size of 8 is one below the header of a block. A directory whose DataOffset is 0 points
        // back at the root record.
        const std::vector<Case> cases = {
            {"valid", {}, nullptr},
            {"table past the archive", {}, [](QVA_HEADER_INFO *x, uint64_t s) { x->NameTableStart = s - x->TableSize + 1; }},
            {"table size overflowing", {}, [](QVA_HEADER_INFO *x, uint64_t) { x->NameTableStart = UINT64_MAX - 2; }},
            {"file table past the block", {}, [](QVA_HEADER_INFO *x, uint64_t) { x->FileTableOffset = x->TableSize + 1; }},
            {"directory table past the block", {}, [](QVA_HEADER_INFO *x, uint64_t) { x->DirTableOffset = x->TableSize + 1; }},
            {"no room for the root", {}, [](QVA_HEADER_INFO *x, uint64_t) { x->DirTableOffset = x->TableSize - 1; }},
            {"data start past the archive", {}, [](QVA_HEADER_INFO *x, uint64_t s) { x->DataStart = s + 1; }},
            {"root with a parent", {{dir(0, k.Parent), 0, k.Wide}}, nullptr},
            {"root count past the file table", {{dir(0, k.FileCount), 1000, k.Wide}}, nullptr},
            {"root count overflowing", {{dir(0, k.FileCount), none, k.Wide}}, nullptr},
            {"first file past the file table", {{dir(0, k.FirstFile), 40 * fileRecord, k.Wide}}, nullptr},
            {"first file not on a record", {{dir(0, k.FirstFile), 4, k.Wide}}, nullptr},
            {"name offset past the block", {{file(f.File1, k.NameOffset), h.TableSize - 3, k.Wide}}, nullptr},
            {"name offset overflowing", {{file(f.File1, k.NameOffset), none, k.Wide}}, nullptr},
            {"word count past the block", {{f.File1.NameOffset, 0xFFFF, 2}}, nullptr},
            {"word count zero", {{f.File1.NameOffset, 0, 2}}, nullptr},
            // "f.txt" has two words per copy; fill the stored copy's terminator and padding.
            {"unterminated name", {{f.File1.NameOffset + 4 + 8, 0x41414141, 4}, {f.File1.NameOffset + 4 + 12, 0x41414141, 4}}, nullptr},
            {"unterminated upper name", {{f.File1.NameOffset + 4, 0x41414141, 4}, {f.File1.NameOffset + 8, 0x41414141, 4}}, nullptr},
            {"directory record past its table", {{file(f.Dir1, k.DataOffset), 100 * dirRecord, k.Wide}}, nullptr},
            {"directory record not on a record", {{file(f.Dir1, k.DataOffset), dirRecord / 2, k.Wide}}, nullptr},
            {"cycle to the root", {{file(f.Dir1, k.DataOffset), 0, k.Wide}}, nullptr},
            {"shared directory record", {{file(f.Dir2, k.DataOffset), f.Dir1.DataOffset, k.Wide}}, nullptr},
            {"wrong parent", {{dir(f.Dir1.DataOffset, k.Parent), f.Dir2.DataOffset, k.Wide}}, nullptr},
            {"parentless subdirectory", {{dir(f.Dir1.DataOffset, k.Parent), none, k.Wide}}, nullptr},
            {"shared file records", {{dir(f.Dir1.DataOffset, k.FirstFile), 0, k.Wide}}, nullptr},
            {"data past the archive", {{file(f.File1, k.DataOffset), sizeOfArchive, k.Wide}}, nullptr},
            {"data offset overflowing", {{file(f.File1, k.DataOffset), none - 1, k.Wide}}, nullptr},
            {"stored size past the archive", {{file(f.File1, k.PressedSize), sizeOfArchive, k.Wide}}, nullptr},
            {"stored file past the archive", {{file(f.File1, k.PressedSize), none, k.Wide}, {file(f.File1, k.DataSize), sizeOfArchive, k.Wide}}, nullptr},
            {"compressed block below its header", {{file(f.File1, k.PressedSize), 8, k.Wide}}, nullptr},
            {"compressed file too large to allocate", {{file(f.Sub, k.DataSize), none - 1, k.Wide}}, nullptr},
        };
        for (const Case &c : cases) {
            // Each case starts from a fresh copy of the good block and header, so no corruption
            // carries over into the next.
            Bytes block = f.Read.Block;
            QVA_HEADER_INFO header = h;
            for (const Poke &p : c.Pokes) {
                // The poke itself has to land inside the block, or the test would damage its own
                // memory.
                ASSERT_LE(p.At + (uint64_t)p.Size, block.size()) << c.Name;
                PutLittle(block.data() + p.At, p.Value, p.Size);
            }
            if (c.Header) c.Header(&header, archiveSize);
            QVA_TABLES tables;
            // The untouched case must pass. It proves that the fixture is good and that each -1
            // comes from the change made.
            const int want = std::string(c.Name) == "valid" ? 0 : -1;
            EXPECT_EQ(CheckQvaTables(&header, block.data(), archiveSize, &tables), want) << c.Name;
        }
        // The archive one byte shorter than its last file's data.
        QVA_TABLES tables;
        // Nothing in the block is changed here: the data of the last file ends exactly at the end
        // of the archive, so taking one byte away must be noticed.
        EXPECT_EQ(CheckQvaTables(&h, f.Read.Block.data(), archiveSize - 1, &tables), -1);
    }
}

TEST(QvaTables, HeaderParsingByVersion)
{
    unsigned char header[48] = {'Q', 'V', 6, 0};
    // Version 6 has its code page at byte 40, and code page 949 is Hangul.
    PutLittle(header + 40, 949, 4);
    QVA_HEADER_INFO info;
    ASSERT_EQ(ParseQvaHeader(header, 48, &info), 0);
    EXPECT_EQ(info.CharSet, CHARSET_HANGUL);
    // One byte less than the full 48 is refused, not read with a default for the missing part.
    EXPECT_EQ(ParseQvaHeader(header, 47, &info), -1);
    // The code page field is 8 bytes wide in this version. With the upper half set to 1 the value
    // is 0x1000003B5, and a reader that keeps 32 bits would wrongly see 949 again. An unknown code
    // page is no error; it gives the default character set.
    PutLittle(header + 44, 1, 4);   // a non-zero upper half: no code page
    ASSERT_EQ(ParseQvaHeader(header, 48, &info), 0);
    EXPECT_EQ(info.CharSet, CHARSET_DEFAULT);

    unsigned char old[28] = {'Q', 'V', 3, 0};
    PutLittle(old + 24, 950, 4);   // versions 1-3 have no code page
    // 24 bytes are a whole header up to version 3. The 950 placed behind them must not be taken
    // for a code page.
    ASSERT_EQ(ParseQvaHeader(old, 24, &info), 0);
    EXPECT_EQ(info.HeaderSize, 24);
    EXPECT_EQ(info.CharSet, CHARSET_DEFAULT);
    // The same bytes marked as version 4 need 28 bytes, because the code page now belongs to the
    // header.
    old[2] = 4;
    EXPECT_EQ(ParseQvaHeader(old, 24, &info), -1);
    ASSERT_EQ(ParseQvaHeader(old, 28, &info), 0);
    EXPECT_EQ(info.CharSet, CHARSET_BIG5);
    for (int version : {0, 7, 256}) {
        // The version takes two bytes, so 256 is stored as 00 01. Writing just these two leaves
        // the letters QV in front intact.
        PutLittle(old + 2, (uint64_t)version, 2);
        EXPECT_EQ(ParseQvaHeader(old, 28, &info), -1) << version;
    }
    // A valid version is put back first, so that the refusal below can come from nothing but the
    // wrong second letter.
    PutLittle(old + 2, 4, 2);
    old[1] = 'W';
    EXPECT_EQ(ParseQvaHeader(old, 28, &info), -1);
}

} // namespace
