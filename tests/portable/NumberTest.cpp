// Truncating conversions under every rounding mode, the float maths wrappers, and the 128-bit
// multiply and divide.
//
// The conversions are checked against the processor's own truncating conversion (cvttss2si and
// cvttsd2si, which give 0x80000000 for NaN and out-of-range values); the 128-bit arithmetic against
// values computed with Python's integers and, where the compiler has it, unsigned __int128.
#include <gtest/gtest.h>

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <emmintrin.h>

#include "QvNumber.h"

namespace {

// Runs small numeric routines over fixed tables and then over pseudo-random input from constant
// seeds, comparing the results with ones obtained another way. The truncation tests repeat their
// cases under the four modes listed here; a RoundingMode object covers one pass of the loop and
// resets the mode when the pass ends. HardwareTruncate supplies the expected integers for the
// random cases. The wide tests share one layout, four 32-bit words with the lowest first, so the
// output of Mul64To128 can go straight into Div128By64. Several outputs are preset to values no
// case expects, so that a result left unwritten shows up.
const int RoundingModes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

// Sets a rounding mode for the scope, and the default back afterwards.
class RoundingMode {
public:
    // fesetround returns nonzero for a mode it cannot set. EXPECT is needed here because ASSERT
    // leaves through a return statement that a constructor may not contain.
    explicit RoundingMode(int mode) { EXPECT_EQ(fesetround(mode), 0); }
    // Also runs when an ASSERT leaves the test early, so later tests do not inherit the mode. It
    // sets round-to-nearest, not the mode found at construction, so nested objects would not
    // restore the outer one.
    ~RoundingMode() { fesetround(FE_TONEAREST); }
};

// The instruction truncates by definition and ignores the current rounding mode, so it can serve
// as the reference under all four.
int HardwareTruncate(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
int HardwareTruncate(double x) { return _mm_cvttsd_si32(_mm_set_sd(x)); }

float FloatFromBits(uint32_t bits)
{
    // Copies the representation: 0x3F800000 becomes 1.0f, where a numeric cast would give about
    // 1.07e9. Reading through a cast pointer would break the aliasing rules.
    float x;
    memcpy(&x, &bits, sizeof(x));
    return x;
}

double DoubleFromBits(uint64_t bits)
{
    double x;
    memcpy(&x, &bits, sizeof(x));
    return x;
}

// Still a NaN after the tests narrow it to float, so one constant serves both widths.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Infinity = std::numeric_limits<double>::infinity();

// Values whose truncation a wrong rounding mode or a missing range check would spoil.
const struct {
    // Also narrowed to float under the mode being tested, so a row must keep its answer when that
    // cast rounds up: 0.999999 stays below 1 because floats there lie about 6e-8 apart.
    double Value;
    // INT_MIN is both the true result for -2^31 and the answer for NaN and out-of-range input.
    int Truncated;
} TruncationCases[] = {
    {1.7, 1}, {-1.7, -1}, {2.5, 2}, {-2.5, -2}, {0.5, 0}, {-0.5, 0}, {0.0, 0}, {-0.0, 0},
    {0.999999, 0}, {-0.999999, 0}, {1e-30, 0}, {123456.75, 123456}, {-123456.75, -123456},
    {2147483520.0, 2147483520},     // the largest float below 2^31
    {-2147483520.0, -2147483520},
    {-2147483648.0, INT_MIN},       // -2^31 itself is in range
    {2147483648.0, INT_MIN},        // 2^31: out of range
    {4294967296.0, INT_MIN}, {-4294967296.0, INT_MIN}, {1e30, INT_MIN}, {-1e30, INT_MIN},
    {Infinity, INT_MIN}, {-Infinity, INT_MIN}, {NaN, INT_MIN}, {-NaN, INT_MIN},
};

// Doubles near the ends of the int range, which floats cannot hold.
const struct {
    // As a float, 2147483647.0 would round to 2^31 in the default mode and leave the int range, so
    // these rows go to DoubleToInt alone.
    double Value;
    // The integer part decides the range, not the value itself: 2147483647.9 still gives INT_MAX,
    // and 2147483648.5 is out.
    int Truncated;
} DoubleOnlyCases[] = {
    {2147483647.0, INT_MAX}, {2147483647.9, INT_MAX}, {-2147483648.9, INT_MIN}, {-2147483647.5, -2147483647},
    {-2147483649.0, INT_MIN}, {2147483648.5, INT_MIN},
};

TEST(Truncation, TowardZeroInEveryRoundingMode)
{
    for (int mode : RoundingModes) {
        // Declared inside the loop body, so the mode is reset before the next one is set.
        RoundingMode rounding(mode);
        for (const auto &c : TruncationCases) {
            // Reading a volatile forces the conversion to happen at run time. With plain constants
            // the compiler could work it out in advance, under the default mode.
            volatile float single = (float)c.Value;
            volatile double value = c.Value;
            EXPECT_EQ(FloatToInt(single), c.Truncated) << c.Value << " mode " << mode;
            EXPECT_EQ(DoubleToInt(value), c.Truncated) << c.Value << " mode " << mode;
        }
        for (const auto &c : DoubleOnlyCases) {
            volatile double value = c.Value;
            EXPECT_EQ(DoubleToInt(value), c.Truncated) << c.Value << " mode " << mode;
        }
    }
}

TEST(Truncation, MatchesTheProcessorsTruncatingConversion)
{
    // Created outside the mode loop, so the modes get different patterns from one continuing
    // sequence.
    std::mt19937_64 random(20240611);
    for (int mode : RoundingModes) {
        RoundingMode rounding(mode);
        for (int i = 0; i < 20000; i++) {
            // One draw feeds all the inputs: the low 32 bits make the float, all 64 the double,
            // and the low 34 and top 10 bits the value near the int range.
            uint64_t bits = random();
            // Any bit pattern (NaNs and infinities included), and values around the int range.
            volatile float single = FloatFromBits((uint32_t)bits);
            volatile double value = DoubleFromBits(bits);
            // Random double patterns rarely have an exponent that suits an int. This value runs
            // from -2^33 to just under 2^33 in steps of 1/1024, so about a quarter of the draws
            // fall inside the int range.
            volatile double near = (double)(int64_t)(bits % (1ull << 34)) - (double)(1ull << 33) +
                                   (double)(bits >> 54) / 1024.0;
            ASSERT_EQ(FloatToInt(single), HardwareTruncate((float)single)) << single;
            ASSERT_EQ(DoubleToInt(value), HardwareTruncate((double)value)) << value;
            ASSERT_EQ(DoubleToInt(near), HardwareTruncate((double)near)) << near;
            // Both sides narrow near under the same mode, so they truncate the same float even
            // where the narrowing is inexact.
            ASSERT_EQ(FloatToInt((float)near), HardwareTruncate((float)near)) << near;
        }
    }
}

TEST(Truncation, FourAtOnce)
{
    for (int mode : RoundingModes) {
        RoundingMode rounding(mode);
        const FLOAT4 source = {-1.7f, 1.7f, (float)NaN, 3e9f};
        // Each starting value differs from the one expected in its place, so an element left
        // unwritten fails.
        INT4 result = {1, 2, 3, 4};
        Float4ToInt4(&source, &result);
        EXPECT_EQ(result.x, -1);
        EXPECT_EQ(result.y, 1);
        EXPECT_EQ(result.z, INT_MIN);
        EXPECT_EQ(result.w, INT_MIN);
    }
}

TEST(Absolute, NeverNegativeForIntsAndSignKeptForNaNAndZero)
{
    const struct {
        // INT_MIN has no positive counterpart in an int, and negating it would overflow, so AbsInt
        // must give INT_MAX, one less than the true 2147483648.
        int Value, Absolute;
    } ints[] = {{0, 0}, {5, 5}, {-5, 5}, {INT_MAX, INT_MAX}, {-INT_MAX, INT_MAX}, {INT_MIN, INT_MAX}};
    for (const auto &c : ints) EXPECT_EQ(AbsInt(c.Value), c.Absolute) << c.Value;

    EXPECT_EQ(AbsF(-1.5f), 1.5f);
    EXPECT_EQ(AbsF(2.25f), 2.25f);
    EXPECT_EQ(AbsF(-(float)Infinity), (float)Infinity);
    // -0 is not below 0: it comes back with its sign.
    EXPECT_TRUE(std::signbit(AbsF(-0.0f)));
    // Negation flips only the sign bit. A NaN does not compare below zero, so AbsF has to return
    // it with that sign; clearing the sign bit, as fabsf does, would fail here and for -0.
    float negativeNaN = -(float)NaN;
    EXPECT_TRUE(std::isnan(AbsF(negativeNaN)));
    EXPECT_TRUE(std::signbit(AbsF(negativeNaN)));
}

// Distance in floats between a and b.
int64_t UnitsApart(float a, float b)
{
    int32_t ia, ib;
    memcpy(&ia, &a, sizeof(ia));
    memcpy(&ib, &b, sizeof(ib));
    // Non-negative floats order like their bit patterns, but negative ones run backwards.
    // Subtracting from INT32_MIN puts both on one line: -0.0f (0x80000000) becomes 0 and the next
    // float below it (0x80000001) becomes -1. The subtraction cannot overflow for a negative ia.
    if (ia < 0) ia = INT32_MIN - ia;
    if (ib < 0) ib = INT32_MIN - ib;
    // Widened first, because floats of opposite sign can be further apart than an int32_t can
    // hold.
    return ia > ib ? (int64_t)ia - ib : (int64_t)ib - ia;
}

TEST(FloatMaths, SineAndCosineWithinOneUnitOfTheLongDoubleValues)
{
    for (int i = -2000; i <= 2000; i++) {
        // The factor runs from 1 to 8, for negative i too, which spreads the angles over about 59
        // radians on either side of 0, more than nine full turns.
        const float angle = (float)i * 0.00371f * (float)(1 + (i & 7));
        // 2 lies outside the range of both functions, so an output SinCosF does not write cannot
        // pass.
        float sine = 2, cosine = 2;
        SinCosF(angle, &sine, &cosine);
        // The reference uses the already rounded float angle, so the rounding of the angle itself
        // does not count as an error.
        EXPECT_LE(UnitsApart(sine, (float)sinl(angle)), 1) << angle;
        EXPECT_LE(UnitsApart(cosine, (float)cosl(angle)), 1) << angle;
    }
    float sine = 2, cosine = 2;
    SinCosF(0.0f, &sine, &cosine);
    EXPECT_EQ(sine, 0.0f);
    EXPECT_EQ(cosine, 1.0f);
}

TEST(FloatMaths, WrappersRoundTheDoubleResult)
{
    EXPECT_EQ(PowF(2.0f, 10.0f), 1024.0f);
    EXPECT_EQ(PowF(9.0f, 0.5f), 3.0f);
    // EXPECT_EQ on floats is an exact comparison; these literals are written so that they round to
    // the nearest float of the true value.
    EXPECT_EQ(SqrtF(2.0f), 1.41421354f);
    EXPECT_EQ(SqrtF(16.0f), 4.0f);
    EXPECT_TRUE(std::isnan(SqrtF(-1.0f)));
    EXPECT_EQ(ExpF(0.0f), 1.0f);
    EXPECT_EQ(ExpF(1.0f), 2.71828183f);
    EXPECT_EQ(AcosF(-1.0f), 3.14159265f);
    EXPECT_EQ(AcosF(1.0f), 0.0f);
    EXPECT_EQ(Atan2F(1.0f, -1.0f), 2.35619449f);
    // The sign of the zero picks the side: with x negative, y = -0 gives -pi and +0 would give
    // +pi.
    EXPECT_EQ(Atan2F(-0.0f, -1.0f), -3.14159265f);
    // Must be exact. Dividing natural logarithms in double gives 2.9999999999999996 for 1000.
    EXPECT_EQ(Log10D(1000.0), 3.0);
    EXPECT_EQ(Log10D(1e-300), -300.0);
}

// Products and quotients computed with Python's integers.
const struct {
    uint64_t A, B;
    // Lowest word first: 2^32 x 2^32 = 2^64 sets only Product[2]. The first row, (2^64 - 1)^2 =
    // 2^128 - 2^65 + 1, needs carries right up to the top word.
    uint32_t Product[4];
} Products[] = {
    {0xffffffffffffffffull, 0xffffffffffffffffull, {0x00000001u, 0x00000000u, 0xfffffffeu, 0xffffffffu}},
    {0xffffffffffffffffull, 0x0000000000000001ull, {0xffffffffu, 0xffffffffu, 0x00000000u, 0x00000000u}},
    {0x0000000000000000ull, 0xffffffffffffffffull, {0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u}},
    {0x8000000000000000ull, 0x0000000000000002ull, {0x00000000u, 0x00000000u, 0x00000001u, 0x00000000u}},
    {0x123456789abcdef0ull, 0xfedcba9876543210ull, {0x5618cf00u, 0x236d88feu, 0xd77d7422u, 0x121fa00au}},
    {0x7fffffffffffffffull, 0x00000000000f4240ull, {0xfff0bdc0u, 0xffffffffu, 0x0007a11fu, 0x00000000u}},
    {0x00000000ffffffffull, 0x00000000ffffffffull, {0x00000001u, 0xfffffffeu, 0x00000000u, 0x00000000u}},
    {0x0000000100000000ull, 0x0000000100000000ull, {0x00000000u, 0x00000000u, 0x00000001u, 0x00000000u}},
};

const struct {
    uint32_t Dividend[4];
    // For 2^127 / 3 the full quotient is 0x2aaaaaaaaaaaaaaa followed by sixteen more hex digits a,
    // and the last sixteen are kept.
    uint64_t Divisor, Quotient;    // the low 64 bits of the quotient
} Quotients[] = {
    // (2^63 - 1) x 1000000, a counter near its end in microseconds, by common counter frequencies.
    {{0xfff0bdc0u, 0xffffffffu, 0x0007a11fu, 0x00000000u}, 0x0000000000989680ull, 0x0cccccccccccccccull},
    {{0xfff0bdc0u, 0xffffffffu, 0x0007a11fu, 0x00000000u}, 0x0000000000369e99ull, 0x23c23c6ff0c96bfaull},
    {{0xfff0bdc0u, 0xffffffffu, 0x0007a11fu, 0x00000000u}, 0x000000008f0d1800ull, 0x000da740da740da7ull},
    {{0xfff0bdc0u, 0xffffffffu, 0x0007a11fu, 0x00000000u}, 0x7fffffffffffffffull, 0x00000000000f4240ull},
    // Dividends of 2^127 and above, and quotients wider than 64 bits.
    {{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}, 0x0000000000000001ull, 0xffffffffffffffffull},
    {{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}, 0xffffffffffffffffull, 0x0000000000000001ull},
    {{0x00000000u, 0x00000000u, 0x00000000u, 0x80000000u}, 0x0000000000000003ull, 0xaaaaaaaaaaaaaaaaull},
    {{0x00003039u, 0x00000000u, 0x00000000u, 0x00000000u}, 0x0000010000000000ull, 0x0000000000000000ull},
    {{0x00000001u, 0x00000000u, 0xfffffffeu, 0xffffffffu}, 0xffffffffffffffffull, 0xffffffffffffffffull},
    {{0x00000000u, 0x00000000u, 0x00000001u, 0x00000000u}, 0xffffffffffffffffull, 0x0000000000000001ull},
    {{0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u}, 0x0000000000000007ull, 0x0000000000000000ull},
};

TEST(Wide, MultiplyAndDivideAgainstReferenceValues)
{
    for (const auto &c : Products) {
        uint32_t product[4] = {1, 2, 3, 4};
        Mul64To128(c.A, c.B, product);
        EXPECT_EQ(memcmp(product, c.Product, sizeof(product)), 0) << std::hex << c.A << " x " << c.B;
    }
    for (const auto &c : Quotients) {
        uint64_t quotient = 12345;
        // The return value is 0 even where the quotient is wider than 64 bits; the loss of the
        // upper half is not reported.
        EXPECT_EQ(Div128By64(c.Dividend, c.Divisor, &quotient), 0);
        EXPECT_EQ(quotient, c.Quotient) << std::hex << c.Divisor;
    }
}

TEST(Wide, ZeroDivisorFailsWithAZeroQuotient)
{
    const uint32_t dividend[4] = {1, 2, 3, 4};
    uint64_t quotient = 12345;
    // An x86 divide instruction would trap on 0. Div128By64 returns -1 instead and still writes
    // the quotient, replacing the 12345.
    EXPECT_EQ(Div128By64(dividend, 0, &quotient), -1);
    EXPECT_EQ(quotient, 0u);
}

#ifdef __SIZEOF_INT128__
using uint128 = unsigned __int128;

uint128 FromWords(const uint32_t words[4])
{
    // Each word is widened before its shift, since shifting a 32-bit value by 32 or more is
    // undefined.
    return (uint128)words[0] | (uint128)words[1] << 32 | (uint128)words[2] << 64 | (uint128)words[3] << 96;
}

// Random values of random widths, so that small, large and edge magnitudes all come up.
uint64_t RandomWord(std::mt19937_64 &random)
{
    // A shift of 0 to 63 makes every bit length likely, while plain random words would nearly all
    // be close to 64 bits long. The result may be 0.
    uint64_t value = random() >> (random() % 64);
    switch (random() % 8) {
    // Turns small values into ones just below 2^64, where carries and quotient estimates are under
    // the most strain.
    case 0: return ~value;
    case 1: return value | 1;
    default: return value;
    }
}

TEST(Wide, AgainstUnsigned128)
{
    std::mt19937_64 random(987654321);
    for (int i = 0; i < 200000; i++) {
        const uint64_t a = RandomWord(random), b = RandomWord(random);
        uint32_t product[4];
        Mul64To128(a, b, product);
        // Compared inside ASSERT_TRUE because standard streams cannot print a 128-bit integer. The
        // cast comes before the multiplication; without it the product would wrap at 64 bits.
        ASSERT_TRUE(FromWords(product) == (uint128)a * b) << std::hex << a << " x " << b;

        // The microsecond use, and dividends over the whole 128-bit range.
        uint64_t divisor = RandomWord(random);
        // The reference division below would be undefined for 0, which has its own test above.
        if (divisor == 0) divisor = 1;
        const uint128 wide = (uint128)RandomWord(random) << 64 | RandomWord(random);
        const uint128 dividend = i % 2 ? FromWords(product) : wide;
        uint32_t words[4] = {(uint32_t)dividend, (uint32_t)(dividend >> 32), (uint32_t)(dividend >> 64),
                             (uint32_t)(dividend >> 96)};
        uint64_t quotient = 0;
        ASSERT_EQ(Div128By64(words, divisor, &quotient), 0);
        ASSERT_EQ(quotient, (uint64_t)(dividend / divisor)) << std::hex << (uint64_t)(dividend >> 64) << " "
                                                            << (uint64_t)dividend << " / " << divisor;
    }
}

TEST(Wide, MicrosecondsOfCountersNearTheirEnd)
{
    for (uint64_t frequency : {1ull, 1000ull, 3579545ull, 10000000ull, 2400000000ull, 1ull << 62}) {
        // The last bit patterns include counters of 2^63 and above, which must be treated as
        // unsigned.
        for (uint64_t counter : {(1ull << 63) - 1, 1ull << 63, ~0ull, (1ull << 63) - 12345, 0ull}) {
            uint32_t product[4];
            Mul64To128(counter, 1000000, product);
            uint64_t microseconds = 0;
            ASSERT_EQ(Div128By64(product, frequency, &microseconds), 0);
            // With a frequency of 10000000 and a counter of 2^63 - 1 this is the counter divided
            // by 10. At frequency 1 the quotient no longer fits in 64 bits, and the cast keeps the
            // same low half as Div128By64.
            EXPECT_EQ(microseconds, (uint64_t)((uint128)counter * 1000000 / frequency))
                << counter << " / " << frequency;
        }
    }
}
#endif

}  // namespace
