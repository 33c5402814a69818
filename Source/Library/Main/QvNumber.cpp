// QvNumber: truncating conversions, float maths wrappers and 128-bit arithmetic.
//
// C++ defines the float-to-int conversion as truncation, and compilers emit the truncating
// instructions (cvttss2si / cvttsd2si, or a chop-mode x87 sequence), so the rounding mode never
// matters; what the language leaves undefined is NaN and values out of range, which are caught
// before the conversion. The 128-bit arithmetic uses 32- and 64-bit words only (the 32-bit target
// has no 128-bit integer type).
#include "QvNumber.h"

#include <climits>
#include <cmath>

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// Truncation of x lies in the int range: -2^31 - 1 < x < 2^31 (false for NaN).
static bool TruncatesIntoInt(double x) { return x > -2147483649.0 && x < 2147483648.0; }

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

void SinCosF(float angle, float *sine, float *cosine)
{
    double a = angle;
    *sine = (float)std::sin(a);
    *cosine = (float)std::cos(a);
}

float PowF(float x, float y) { return (float)std::pow((double)x, (double)y); }
float Atan2F(float y, float x) { return (float)std::atan2((double)y, (double)x); }
float ExpF(float x) { return (float)std::exp((double)x); }
float AcosF(float x) { return (float)std::acos((double)x); }
float SqrtF(float x) { return (float)std::sqrt((double)x); }
double Log10D(double x) { return std::log10(x); }

int AbsInt(int x)
{
    if (x >= 0) return x;
    return x == INT_MIN ? INT_MAX : -x;
}

float AbsF(float x) { return x < 0 ? -x : x; }

int FloatToInt(float x)
{
    // Every float is exact as a double.
    return TruncatesIntoInt(x) ? (int)x : INT_CONVERSION_INVALID;
}

int DoubleToInt(double x) { return TruncatesIntoInt(x) ? (int)x : INT_CONVERSION_INVALID; }

void Float4ToInt4(const FLOAT4 *src, INT4 *dst)
{
    INT4 result = {FloatToInt(src->x), FloatToInt(src->y), FloatToInt(src->z), FloatToInt(src->w)};
    *dst = result;
}

void Mul64To128(uint64_t a, uint64_t b, uint32_t result[4])
{
    const uint64_t aLow = (uint32_t)a, aHigh = a >> 32;
    const uint64_t bLow = (uint32_t)b, bHigh = b >> 32;
    const uint64_t lowLow = aLow * bLow;
    const uint64_t lowHigh = aLow * bHigh;
    const uint64_t highLow = aHigh * bLow;
    const uint64_t highHigh = aHigh * bHigh;

    // The middle column: three 32-bit halves, whose sum fits in 64 bits.
    const uint64_t middle = (lowLow >> 32) + (uint32_t)lowHigh + (uint32_t)highLow;
    const uint64_t high = highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
    result[0] = (uint32_t)lowLow;
    result[1] = (uint32_t)middle;
    result[2] = (uint32_t)high;
    result[3] = (uint32_t)(high >> 32);
}

int Div128By64(const uint32_t dividend[4], uint64_t divisor, uint64_t *quotient)
{
    *quotient = 0;
    if (divisor == 0) return -1;

    // Binary long division, one dividend bit at a time from the top. The remainder stays below the
    // divisor; shifted left it may need a 65th bit, kept in carry, and then it exceeds the divisor,
    // so the subtraction modulo 2^64 gives the true remainder. Bits above 63 of the quotient are
    // dropped as they are made.
    uint64_t remainder = 0;
    uint64_t result = 0;
    for (int bit = 127; bit >= 0; bit--) {
        const uint64_t carry = remainder >> 63;
        remainder = (remainder << 1) | ((dividend[bit / 32] >> (bit % 32)) & 1);
        result <<= 1;
        if (carry != 0 || remainder >= divisor) {
            remainder -= divisor;
            result |= 1;
        }
    }
    *quotient = result;
    return 0;
}
