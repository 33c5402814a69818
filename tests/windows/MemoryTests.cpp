// The tracked allocator's log lines under Wine: the Japanese messages read back with the system's
// code page 932 tables, the exact 32-bit block lines and damage report, heap exhaustion and a
// second free of the same block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "QvLog.h"
#include "QvMemory.h"
#include "QvTestSupport.h"
#include "Windows/QvSystemApi.h"

namespace {

// Runs the tracked allocator and compares the log it leaves with the expected text, down to header
// bytes, padding and addresses. Every test starts with the trace and check settings at 0 and an
// empty log. Damage ends the process, so those cases run in a child process; the parent then reads
// the log the child left in the same folder. The threadsafe style starts the test program anew for
// the child, which therefore goes through SetUp as well.
class Memory : public testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        LoadSystemApis();
        SetMemTraceSize(0);
        SetMemTraceAll(0);
        SetMemPrintTotals(0);
        SetMemCheckAll(0);
        ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
        PrepareLogFile();
    }
    void TearDown() override { ReleaseSystemApis(); }
};

// GoogleTest runs suites whose names end in DeathTest ahead of the others; the fixture itself is
// unchanged.
class MemoryDeathTest : public Memory {};

std::vector<std::string> LogTexts(void)
{
    std::vector<std::string> texts;
    for (const std::string &line : ReadLogLines()) texts.push_back(LogLineText(line));
    return texts;
}

// Gives texts.size() when the text is absent, so callers must compare the result with the size
// before using it as an index.
size_t IndexOfText(const std::vector<std::string> &texts, const std::string &text)
{
    return (size_t)(std::find(texts.begin(), texts.end(), text) - texts.begin());
}

// Eight digits hold a whole pointer only in a 32-bit build; the cast would drop the upper half of
// a wider one.
std::string Hex8(const void *pointer)
{
    char text[16];
    snprintf(text, sizeof(text), "%08x", (unsigned)(uintptr_t)pointer);
    return text;
}

// Pads on the right and never cuts: 8 in width 5 becomes "8" and four spaces, and a longer number
// stays whole.
std::string LeftAligned(int value, size_t width)
{
    std::string text = std::to_string(value);
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Reads the ID straight from the header, which starts 64 bytes before the caller's block and keeps
// the ID as two bytes at offset 16. The block must still be live, and a change of the header
// layout must be followed here.
unsigned IdOf(const void *pointer)
{
    unsigned short id;
    memcpy(&id, static_cast<const char *>(pointer) - 64 + 16, sizeof(id));
    return id;
}

// The 32 bytes of a HEAD line: four groups of four, two spaces apart, four spaces after sixteen.
const std::regex
    HeadBytes("^HEAD ( BASE|TEMP1|TEMP2):"
              "((?:[0-9a-f]{2} ){3}[0-9a-f]{2}(?:  (?:[0-9a-f]{2} ){3}[0-9a-f]{2}){3})    "
              "((?:[0-9a-f]{2} ){3}[0-9a-f]{2}(?:  (?:[0-9a-f]{2} ){3}[0-9a-f]{2}){3})$");

// Turns the hex columns of a HEAD line into 32 bytes, or returns an empty vector if the line has
// another shape. Callers check the size before indexing.
std::vector<unsigned char> HeadLineBytes(const std::string &text)
{
    std::smatch match;
    if (!std::regex_match(text, match, HeadBytes)) return {};
    std::vector<unsigned char> bytes;
    std::string hex = match[2].str() + " " + match[3].str();
    // Each round skips the gap, be it one, two or more spaces, then takes two digits: in "6f  72"
    // the first round reads 6f and leaves at on the first space, and the next one moves to 72.
    for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        while (hex[at] == ' ') at++;
        bytes.push_back((unsigned char)std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

// A block line: the caller's part as it stands, the rest (the address onward) as a pattern.
void ExpectBlockLine(const std::string &text, const std::string &start, const char *rest)
{
    // Compared literally, so brackets and dots in the start need no escaping; only the rest is
    // treated as a regular expression.
    EXPECT_EQ(text.substr(0, start.size()), start);
    EXPECT_TRUE(text.size() >= start.size() &&
                std::regex_match(text.substr(start.size()), std::regex(rest)))
        << text;
}

TEST_F(MemoryDeathTest, OverrunIsReportedWithTheCallersFileAndLine)
{
    // Taken outside the macro, so that the child's allocation and the parent's expectations use
    // the same number.
    const int line = __LINE__;
    EXPECT_EXIT(
        {
            char *block = static_cast<char *>(MemAlloc(10, __FILE__, line));
            memcpy(block, "0123456789", 10);
            block[10] = 'X';
            MemFree(block);
        },
        testing::ExitedWithCode(-1), "");

    std::vector<std::string> texts = LogTexts();
    size_t at = IndexOfText(texts, u8"以下のメモリ確保情報が破損しました、強制終了します");
    // Six lines must follow the heading: three header dumps, then one block line for each of those
    // headers.
    ASSERT_LT(at + 6, texts.size()) << "no damage report";

    // The header as it was written, byte by byte: name tail and NUL, ID, line, size, the links.
    std::vector<unsigned char> base = HeadLineBytes(texts[at + 1]);
    std::vector<unsigned char> temp1 = HeadLineBytes(texts[at + 2]);
    std::vector<unsigned char> temp2 = HeadLineBytes(texts[at + 3]);
    ASSERT_EQ(base.size(), 32u) << texts[at + 1];
    ASSERT_EQ(temp1.size(), 32u) << texts[at + 2];
    ASSERT_EQ(temp2.size(), 32u) << texts[at + 3];
    // The name has 15 characters, so with its NUL it fills the first 16 bytes exactly.
    EXPECT_EQ(std::string(base.begin(), base.begin() + 16), std::string("MemoryTests.cpp", 16));
    EXPECT_EQ(base[18] | base[19] << 8, line);
    EXPECT_EQ(base[20] | base[21] << 8 | base[22] << 16 | base[23] << 24, 10);
    EXPECT_EQ(base[28] | base[29] | base[30] | base[31], 0) << "the newest block has no previous";
    EXPECT_EQ(temp1, base);
    std::vector<unsigned char> overwritten = base;
    // block[10] lies just past the ten bytes asked for, where the trailing header copy begins. The
    // stray write therefore changes the first letter of the name in TEMP2 and nothing else.
    overwritten[0] = 'X';
    EXPECT_EQ(temp2, overwritten);

    // 10 / 1024 is 0.0098, printed as 0.010. The file name is padded to 26 columns, 15 characters
    // and 11 spaces.
    std::string caller = "size:        10(     0.010kb)  file:MemoryTests.cpp" +
                         std::string(11, ' ') + "  line:" + LeftAligned(line, 5) +
                         "  ID:" + LeftAligned(base[16] | base[17] << 8, 5) + "  addr:";
    // Only the line for the BASE header shows the data; the lines for the two copies end at the
    // address.
    ExpectBlockLine(texts[at + 4], caller,
                    "[0-9a-f]{8}  data:<0123456789> \\[30 31 32 33 34 35 36 37 38 39\\]");
    ExpectBlockLine(texts[at + 5], caller, "[0-9a-f]{8}");
    // The third line is printed from the damaged copy, so its file name reads XemoryTests.cpp.
    caller.replace(caller.find("MemoryTests"), 1, "X");
    ExpectBlockLine(texts[at + 6], caller, "[0-9a-f]{8}");
}

// Freed blocks lose their header, so a second free of the same pointer is reported.
TEST_F(MemoryDeathTest, SecondFreeIsReported)
{
    EXPECT_EXIT(
        {
            void *keep = MemAlloc(32, __FILE__, __LINE__);
            void *block = MemAlloc(32, __FILE__, __LINE__);
            MemFree(block);
            MemFree(block);
            MemFree(keep);
        },
        testing::ExitedWithCode(-1), "");
    EXPECT_LT(IndexOfText(LogTexts(), u8"以下のメモリ確保情報が破損しました、強制終了します"),
              LogTexts().size());
}

TEST_F(Memory, RefusedSizeIsLoggedInJapanese)
{
    EXPECT_EQ(MemAlloc(-5, "bad.cpp", 3), nullptr);
    // Positive but still refused as a size: the only output is the message, with no memory dump as
    // when the heap runs out.
    EXPECT_EQ(MemAlloc(0x7fffffa1, "bad.cpp", 4), nullptr);
    std::vector<std::string> expected = {
        u8"メモリの確保サイズが不正です( -5 byte )  file:bad.cpp  line:3",
        u8"メモリの確保サイズが不正です( 2147483553 byte )  file:bad.cpp  line:4"};
    EXPECT_EQ(LogTexts(), expected);
}

TEST_F(Memory, ZeroByteBlockIsTracedAtTheStartSettings)
{
    const int line = __LINE__ + 1;
    // A request for no bytes still yields a real block with a header and an ID, and it has to be
    // freed.
    void *block = MemAlloc(0, __FILE__, line);
    std::vector<std::string> expected = {
        "mem alloc  \tsize:         0(     0.000kb)  file:MemoryTests.cpp" + std::string(11, ' ') +
        "  line:" + LeftAligned(line, 5) + "  ID:" + LeftAligned((int)IdOf(block), 5) +
        "  addr:" + Hex8(block) + "  data:<> []"};
    EXPECT_EQ(LogTexts(), expected);
    MemFree(block);
}

// A heap that cannot give the memory: the dump (and for an allocation the check) is written and
// null returned; the live block is untouched.
TEST_F(Memory, HeapExhaustionDumpsAndReturnsNull)
{
    char *live = static_cast<char *>(MemAlloc(5, "live.cpp", 8));
    memcpy(live, "live", 5);
    // Unlike the refused sizes, this one is accepted and fails only when the heap can't supply it.
    EXPECT_EQ(MemAlloc(MEM_MAX_SIZE, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(MemRealloc(live, MEM_MAX_SIZE, __FILE__, __LINE__), nullptr);
    // A failed realloc must leave the old block valid and still owned by the caller, who frees it
    // at the end.
    EXPECT_STREQ(live, "live");
    EXPECT_EQ(MemCheckAll(), 0);

    std::vector<std::string> texts = LogTexts();
    // The size of 5 includes the NUL, which shows as a dot in the text and as 00 in the hex
    // column; 5 / 1024 rounds to 0.005.
    std::string liveLine = "size:         5(     0.005kb)  file:live.cpp" + std::string(18, ' ') +
                           "  line:8      ID:" + LeftAligned((int)IdOf(live), 5) +
                           "  addr:" + Hex8(live) + "  data:<live.> [6c 69 76 65 00]";
    std::vector<std::string> dump = {"", "Alloc memory dump", liveLine,
                                     "Total size:5(0.005kb)  Alloc num:1", ""};
    std::vector<std::string> expected;
    // One dump comes from the failed allocation and one from the failed realloc; the successful
    // MemCheckAll adds no line.
    for (int i = 0; i < 2; i++) expected.insert(expected.end(), dump.begin(), dump.end());
    EXPECT_EQ(texts, expected);
    MemFree(live);
}

}  // namespace
