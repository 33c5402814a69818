// QvNumber: little-endian fields, truncating conversions, float maths wrappers and 128-bit
// arithmetic.
//
// Owns the little-endian field readers and writers, the library's float-to-int rule (truncation
// toward zero whatever the rounding mode, with a defined result for NaN and values out of the int
// range) and the 64 x 64 -> 128-bit multiply and 128 / 64-bit divide behind exact microsecond
// timing. Platform-free: uses the C++ maths library.
#ifndef QV_NUMBER_H
#define QV_NUMBER_H

#include <cstdint>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct FLOAT4 {
    float x, y, z, w;
};

struct INT4 {
    int x, y, z, w;
};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// Little-endian fields of files and records, at any alignment.
inline uint16_t ReadLittle16(const unsigned char *at) { return (uint16_t)(at[0] | at[1] << 8); }
inline uint32_t ReadLittle32(const unsigned char *at)
{
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}
inline uint64_t ReadLittle64(const unsigned char *at)
{
    return ReadLittle32(at) | (uint64_t)ReadLittle32(at + 4) << 32;
}
inline void WriteLittle16(unsigned char *at, uint16_t value)
{
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)(value >> 8);
}
inline void WriteLittle32(unsigned char *at, uint32_t value)
{
    WriteLittle16(at, (uint16_t)value);
    WriteLittle16(at + 2, (uint16_t)(value >> 16));
}

// Sine and cosine of angle (radians), computed in double precision and each rounded to float.
void SinCosF(float angle, float *sine, float *cosine);

// pow, atan2, exp, acos and sqrt computed in double precision, the result rounded to float.
float PowF(float x, float y);
float Atan2F(float y, float x);
float ExpF(float x);
float AcosF(float x);
float SqrtF(float x);
double Log10D(double x);

// |x|; AbsInt(INT_MIN) is INT_MAX, the nearest int, so the result is never negative.
int AbsInt(int x);
// x negated only when x < 0: NaN and -0 come back unchanged.
float AbsF(float x);

// The result of an out-of-range conversion: what the processor's truncating conversion gives.
#define INT_CONVERSION_INVALID ((int)0x80000000)

// Truncation toward zero, whatever the rounding mode. NaN, infinities and values whose truncation
// lies outside the int range give INT_CONVERSION_INVALID (INT_MIN).
int FloatToInt(float x);
int DoubleToInt(double x);
// FloatToInt of the four components.
void Float4ToInt4(const FLOAT4 *src, INT4 *dst);

// a x b as a 128-bit unsigned number: four 32-bit words, the least significant first.
void Mul64To128(uint64_t a, uint64_t b, uint32_t result[4]);

// The low 64 bits of the quotient of the 128-bit unsigned dividend (four 32-bit words, the least
// significant first) by divisor, into *quotient; exact for every dividend. 0, or -1 for a zero
// divisor (*quotient then 0).
int Div128By64(const uint32_t dividend[4], uint64_t divisor, uint64_t *quotient);

#endif
