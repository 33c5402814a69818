// The double-byte rules against Wine's own code page tables, and the truncating conversions under
// every x87 and SSE rounding control.
//
// IsDBCSLeadByteEx and CharNextExA are the system's view of code pages 932, 949, 950 and 936. In
// 932 the library's lead bytes are the system's exactly; in the other three the library takes every
// byte with its top bit set, which the system's tables also do except for 0x80 and 0xFF.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <float.h>
#include <windows.h>
#include <xmmintrin.h>
#include <emmintrin.h>

#include "QvNumber.h"
#include "QvText.h"

namespace {

const struct {
    UINT CodePage;
    int CharSet;
} CodePages[] = {
    {932, CHARSET_SHIFTJIS}, {949, CHARSET_HANGUL}, {950, CHARSET_BIG5}, {936, CHARSET_GB2312},
};

// Bytes where the library's "top bit set" rule and the system's table part.
bool TablesPartAt(UINT codePage, int byte) { return codePage != 932 && (byte == 0x80 || byte == 0xFF); }

TEST(CodePages, LeadBytesAgreeWithTheSystemTables)
{
    for (const auto &page : CodePages) {
        ASSERT_TRUE(IsValidCodePage(page.CodePage)) << page.CodePage;
        for (int byte = 0; byte < 256; byte++) {
            const int system = IsDBCSLeadByteEx(page.CodePage, (BYTE)byte) ? 1 : 0;
            const int library = IsLeadByte((unsigned char)byte, page.CharSet);
            if (TablesPartAt(page.CodePage, byte)) {
                EXPECT_EQ(library, 1) << page.CodePage << " byte " << byte;
                EXPECT_EQ(system, 0) << page.CodePage << " byte " << byte;
            } else {
                EXPECT_EQ(library, system) << page.CodePage << " byte " << byte;
            }
        }
    }
}

// Random bytes walked with CharNextExA: every character the system finds starts where the library
// says one starts, and the library's second bytes are the system's. The texts end in all kinds of
// ways, a lead byte right before the terminator included.
TEST(CodePages, CharacterBoundariesAgreeWithCharNext)
{
    std::mt19937 random(932);
    for (const auto &page : CodePages) {
        for (int round = 0; round < 3000; round++) {
            std::string text;
            const int length = (int)(random() % 24) + 1;
            for (int i = 0; i < length; i++) {
                int byte = (int)(random() % 255) + 1;
                // Mostly bytes from 0x80 up, where lead and second bytes mix.
                if (random() % 4 != 0) byte |= 0x80;
                if (TablesPartAt(page.CodePage, byte)) byte = 0x81;
                text += (char)byte;
            }
            std::vector<int> states(text.size(), -9);
            for (const char *at = text.c_str(); *at != '\0';) {
                const char *next = CharNextExA((WORD)page.CodePage, at, 0);
                ASSERT_GT(next, at);
                const size_t start = (size_t)(at - text.c_str());
                if (next - at == 1) {
                    states[start] = 0;
                } else {
                    ASSERT_EQ(next - at, 2);
                    states[start] = 1;
                    states[start + 1] = 2;
                }
                at = next;
            }
            for (size_t i = 0; i < text.size(); i++) {
                ASSERT_EQ(GetDoubleByteState(text.c_str(), (int)i, page.CharSet), states[i])
                    << page.CodePage << " round " << round << " byte " << i;
            }
        }
    }
}

// The trail bytes that look like a backslash or a letter, written as text in the source.
TEST(CodePages, JapaneseTextKeepsItsTrailBytes)
{
    const int saved = GetCharSet();
    SetCharSet(CHARSET_SHIFTJIS);
    const char *path = "ソフト表\\許可";
    EXPECT_EQ(FindChar(path, '\\'), path + 8);
    EXPECT_EQ(FindChar("表ソ", '\\'), nullptr);
    char text[] = "aソb∥c";    // ∥ is 81 61: an "a" as second byte
    UpperText(text);
    EXPECT_STREQ(text, "AソB∥C");
    EXPECT_EQ(EndsWithBackslash("表", CHARSET_SHIFTJIS), 0);
    SetCharSet(saved);
}

//------------------------------------------------------------------------------------------------
// Truncation under the processor's rounding controls
//------------------------------------------------------------------------------------------------

// The x87 control word as the processor holds it (_controlfp reports the x87 and SSE controls
// merged).
unsigned int X87ControlWord(void)
{
    unsigned short word = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(word));
    return word;
}

// Rounding control (bits 10-11) and precision control (bits 8-9) of the x87 control word.
unsigned int X87RoundingBits(unsigned int rounding)
{
    switch (rounding) {
    case _RC_DOWN: return 1u << 10;
    case _RC_UP: return 2u << 10;
    case _RC_CHOP: return 3u << 10;
    default: return 0;
    }
}

unsigned int X87PrecisionBits(unsigned int precision)
{
    switch (precision) {
    case _PC_24: return 0;
    case _PC_53: return 2u << 8;
    default: return 3u << 8;
    }
}

// Sets the x87 rounding and precision controls and the SSE rounding control for the scope (the
// x87 ones through _controlfp, which sets the SSE control as well, so the SSE control is set after
// it); puts both control words back afterwards.
class RoundingControls {
public:
    RoundingControls(unsigned int x87Rounding, unsigned int sseRounding, unsigned int x87Precision)
    {
        savedX87 = X87ControlWord();
        savedCsr = _mm_getcsr();
        _controlfp(x87Rounding, _MCW_RC);
        _controlfp(x87Precision, _MCW_PC);
        _mm_setcsr((_mm_getcsr() & ~_MM_ROUND_MASK) | sseRounding);
        EXPECT_EQ(X87ControlWord() & 0xf00u, X87RoundingBits(x87Rounding) | X87PrecisionBits(x87Precision));
        EXPECT_EQ(_mm_getcsr() & _MM_ROUND_MASK, sseRounding);
    }
    ~RoundingControls()
    {
        unsigned short word = (unsigned short)savedX87;
        __asm__ __volatile__("fldcw %0" : : "m"(word));
        _mm_setcsr(savedCsr);
    }

private:
    unsigned int savedX87;
    unsigned int savedCsr;
};

const unsigned int X87Roundings[] = {_RC_NEAR, _RC_DOWN, _RC_UP, _RC_CHOP};
const unsigned int SseRoundings[] = {_MM_ROUND_NEAREST, _MM_ROUND_DOWN, _MM_ROUND_UP, _MM_ROUND_TOWARD_ZERO};
// Direct3D lowers the x87 precision to 24 bits; the library keeps the default otherwise.
const unsigned int X87Precisions[] = {_PC_53, _PC_24, _PC_64};

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Infinity = std::numeric_limits<double>::infinity();

const struct {
    double Value;
    int Truncated;
} TruncationCases[] = {
    {1.7, 1}, {-1.7, -1}, {2.5, 2}, {-2.5, -2}, {0.5, 0}, {-0.5, 0}, {-0.0, 0},
    {2147483520.0, 2147483520}, {-2147483520.0, -2147483520},
    {-2147483648.0, INT_MIN},        // -2^31: in range
    {2147483648.0, INT_MIN},         // 2^31: out of range
    {-2147483904.0, INT_MIN},        // the float below -2^31
    {1e20, INT_MIN}, {-1e20, INT_MIN}, {Infinity, INT_MIN}, {-Infinity, INT_MIN}, {NaN, INT_MIN},
};

const struct {
    double Value;
    int Truncated;
} DoubleOnlyCases[] = {
    {2147483647.0, INT_MAX},     {2147483647.75, INT_MAX},  {-2147483648.75, INT_MIN},
    {-2147483647.25, -2147483647}, {-2147483649.0, INT_MIN}, {2147483648.25, INT_MIN},
    {1234567.999999, 1234567},   {-1234567.999999, -1234567},
};

TEST(Truncation, TowardZeroUnderEveryX87AndSseRoundingControl)
{
    for (unsigned int x87 : X87Roundings) {
        for (unsigned int sse : SseRoundings) {
            for (unsigned int precision : X87Precisions) {
                RoundingControls controls(x87, sse, precision);
                for (const auto &c : TruncationCases) {
                    volatile float single = (float)c.Value;
                    volatile double value = c.Value;
                    EXPECT_EQ(FloatToInt(single), c.Truncated) << c.Value << " x87 " << x87 << " sse " << sse;
                    EXPECT_EQ(DoubleToInt(value), c.Truncated) << c.Value << " x87 " << x87 << " sse " << sse;
                }
                for (const auto &c : DoubleOnlyCases) {
                    volatile double value = c.Value;
                    EXPECT_EQ(DoubleToInt(value), c.Truncated) << c.Value << " x87 " << x87 << " sse " << sse;
                }
                const FLOAT4 four = {-1.7f, 2.9f, (float)NaN, -3e9f};
                INT4 result = {};
                Float4ToInt4(&four, &result);
                EXPECT_EQ(result.x, -1);
                EXPECT_EQ(result.y, 2);
                EXPECT_EQ(result.z, INT_MIN);
                EXPECT_EQ(result.w, INT_MIN);
            }
        }
    }
}

// Random values against the processor's own truncating conversion, under the rounding controls
// that differ most from truncation.
TEST(Truncation, MatchesCvttUnderEveryRounding)
{
    std::mt19937 random(31);
    for (size_t mode = 0; mode < 4; mode++) {
        RoundingControls controls(X87Roundings[mode], SseRoundings[mode], _PC_53);
        for (int i = 0; i < 20000; i++) {
            uint32_t bits = (uint32_t)random();
            float single;
            memcpy(&single, &bits, sizeof(single));
            const double value = ((double)(int32_t)random() * 2.0) + (double)(random() % 1000) / 999.0;
            volatile float s = single;
            volatile double d = value;
            ASSERT_EQ(FloatToInt(s), _mm_cvttss_si32(_mm_set_ss(single))) << single;
            ASSERT_EQ(DoubleToInt(d), _mm_cvttsd_si32(_mm_set_sd(value))) << value;
        }
    }
}

}  // namespace
