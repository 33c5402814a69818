// Lead bytes and character boundaries of double-byte text.
#include <gtest/gtest.h>

#include "QvText.h"

namespace {

// Checks how double-byte text is split into characters: which byte values open a pair, what a
// given offset holds, where a length limit may cut, and whether a closing 0x5C is a real
// backslash. Most tests pass the character set with the call; the last one changes the library's
// own setting and puts the default back, so that later tests find it unchanged.
TEST(LeadBytes, ShiftJisRangesAndTopBitSets)
{
    for (int byte = 0; byte < 256; byte++) {
        int shiftJis = (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
        // 5 and -1 must give the same ranges as the default set.
        for (int charSet : {(int)CHARSET_DEFAULT, (int)CHARSET_SHIFTJIS, 5, -1}) {
            EXPECT_EQ(IsLeadByte((unsigned char)byte, charSet), shiftJis) << byte << " " << charSet;
        }
        for (int charSet : {(int)CHARSET_HANGUL, (int)CHARSET_BIG5, (int)CHARSET_GB2312}) {
            EXPECT_EQ(IsLeadByte((unsigned char)byte, charSet), byte >= 0x80) << byte << " " << charSet;
        }
    }
}

TEST(DoubleByteState, WalksFromTheStart)
{
    const char *text = "a\x95\x5c" "b";    // a 表 b
    EXPECT_EQ(GetDoubleByteState(text, 0, CHARSET_SHIFTJIS), 0);
    // Expected results: 1 for a lead byte, 2 for its trail byte, 0 for a single byte, -1 outside
    // the text, where offset 4 is the terminator.
    EXPECT_EQ(GetDoubleByteState(text, 1, CHARSET_SHIFTJIS), 1);
    EXPECT_EQ(GetDoubleByteState(text, 2, CHARSET_SHIFTJIS), 2);
    EXPECT_EQ(GetDoubleByteState(text, 3, CHARSET_SHIFTJIS), 0);
    EXPECT_EQ(GetDoubleByteState(text, 4, CHARSET_SHIFTJIS), -1);
    EXPECT_EQ(GetDoubleByteState(text, -1, CHARSET_SHIFTJIS), -1);
}

TEST(DoubleByteState, LeadByteBeforeTheTerminatorStopsTheWalk)
{
    // The buffer goes on after the NUL: a walk that stepped over it would read "zz".
    const char text[] = "a\x95\0zz";
    EXPECT_EQ(GetDoubleByteState(text, 1, CHARSET_SHIFTJIS), 0);
    EXPECT_EQ(GetDoubleByteState(text, 2, CHARSET_SHIFTJIS), -1);
    EXPECT_EQ(GetDoubleByteState(text, 3, CHARSET_SHIFTJIS), -1);
    EXPECT_EQ(FitTextLength(text, 100, CHARSET_SHIFTJIS), 2u);
    EXPECT_EQ(EndsWithBackslash("\x95", CHARSET_SHIFTJIS), 0);
}

TEST(FitTextLength, NeverSplitsACharacter)
{
    const char *text = "ab\x95\x5c\x83\x5c" "c";
    // Indexed by limit: 3 would cut between 0x95 and 0x5C, so 2 is expected; past the end it stays
    // 7.
    const size_t expected[] = {0, 1, 2, 2, 4, 4, 6, 7, 7, 7};
    for (size_t limit = 0; limit < sizeof(expected) / sizeof(expected[0]); limit++) {
        EXPECT_EQ(FitTextLength(text, limit, CHARSET_SHIFTJIS), expected[limit]) << limit;
    }
}

TEST(EndsWithBackslash, TrailBytesAreNotSeparators)
{
    EXPECT_EQ(EndsWithBackslash("", CHARSET_SHIFTJIS), 0);
    EXPECT_EQ(EndsWithBackslash("\\", CHARSET_SHIFTJIS), 1);
    EXPECT_EQ(EndsWithBackslash("C:\\dir\\", CHARSET_SHIFTJIS), 1);
    EXPECT_EQ(EndsWithBackslash("C:\\\x95\x5c", CHARSET_SHIFTJIS), 0);
    EXPECT_EQ(EndsWithBackslash("C:\\\x95\x5c\\", CHARSET_SHIFTJIS), 1);
    // In the Korean set 0x5C after a lead byte is a trail byte too.
    EXPECT_EQ(EndsWithBackslash("\xB0\x5c", CHARSET_HANGUL), 0);
    // 0xB0 is no Shift-JIS lead byte, so this 0x5C stands alone.
    EXPECT_EQ(EndsWithBackslash("\xB0\x5c", CHARSET_SHIFTJIS), 1);
}

TEST(CharSetSetting, StartsAtTheDefault)
{
    EXPECT_EQ(GetCharSet(), CHARSET_DEFAULT);
    SetCharSet(CHARSET_HANGUL);
    EXPECT_EQ(GetCharSet(), CHARSET_HANGUL);
    SetCharSet(CHARSET_DEFAULT);
}

}  // namespace
