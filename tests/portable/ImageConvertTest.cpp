// The conversion engine and the operations on images: every 16-bit pixel of the common layouts
// against plain formulas, the fast paths against the general rule, key colours, dithering, masks
// and floats; clipping of blits against a brute-force copy; scaling, halving, clearing, mirroring,
// premultiplying; and the YUV converters against PIL's conversion (frames written by
// yuv_reference.py into the working directory).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "QvBaseImage.h"

namespace {

//------------------------------------------------------------------------------------------------
// Formats and buffers
//------------------------------------------------------------------------------------------------

COLOR_FORMAT Masks(int bits, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha)
{
    // A mask layout takes its shape from the bit count and the four masks. The last three
    // arguments belong to the layouts that Floats describes, so they stay 0 here.
    COLOR_FORMAT format;
    MakeColorFormat(&format, bits, red, green, blue, alpha, 0, 0, 0);
    return format;
}

// A layout given by channel count and bits per channel instead of masks. Floats(4, 16) makes an
// 8-byte pixel, and the final 1 marks the channels as floating point; the validation test passes 0
// there to get integer channels.
COLOR_FORMAT Floats(int channels, int bits)
{
    COLOR_FORMAT format;
    MakeColorFormat(&format, 0, 0, 0, 0, 0, channels, bits, 1);
    return format;
}

// The X layouts have the same colour masks as their A counterparts but an alpha mask of 0. That
// leaves bits no channel owns, and several tests below depend on how those bits are read and
// written.
const COLOR_FORMAT R5G6B5 = Masks(16, 0xF800, 0x07E0, 0x001F, 0);
const COLOR_FORMAT X1R5G5B5 = Masks(16, 0x7C00, 0x03E0, 0x001F, 0);
const COLOR_FORMAT A1R5G5B5 = Masks(16, 0x7C00, 0x03E0, 0x001F, 0x8000);
const COLOR_FORMAT A4R4G4B4 = Masks(16, 0x0F00, 0x00F0, 0x000F, 0xF000);
const COLOR_FORMAT X4R4G4B4 = Masks(16, 0x0F00, 0x00F0, 0x000F, 0);
const COLOR_FORMAT R8G8B8 = Masks(24, 0xFF0000, 0xFF00, 0xFF, 0);
const COLOR_FORMAT X8R8G8B8 = Masks(32, 0xFF0000, 0xFF00, 0xFF, 0);
const COLOR_FORMAT A8R8G8B8 = Masks(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same
// palette in each run and a failure can be repeated.
COLOR_FORMAT RandomPalette(unsigned seed)
{
    COLOR_FORMAT format;
    memset(&format, 0, sizeof(format));
    MakePaletteFormat(&format);
    std::mt19937 random(seed);
    for (PALETTE_ENTRY &e : format.Palette) {
        // A braced list is evaluated from left to right, so the three draws go to the same fields
        // with every compiler. Function arguments would not promise that order.
        e = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random(), 0};
    }
    return format;
}

// A tightly packed buffer of width x height pixels.
struct Buffer {
    COLOR_FORMAT Format;
    int Width, Height, Pitch;
    std::vector<uint8_t> Bytes;

    // Members are initialised in the order of their declaration. Bytes is sized from Pitch, so
    // Pitch must stay declared before it. With no padding between rows, comparing two Bytes
    // vectors compares pixels and nothing else.
    Buffer(const COLOR_FORMAT &format, int width, int height, uint8_t fill = 0)
        : Format(format), Width(width), Height(height), Pitch(width * format.BytesPerPixel),
          Bytes((size_t)Pitch * height, fill)
    {
    }
    // Joins the bytes of a pixel with the lowest first, so 1F F8 in memory reads as 0xF81F. It
    // stops after four bytes; float pixels are wider than that, so their tests read Bytes
    // directly.
    uint32_t Get(int x, int y) const
    {
        uint32_t v = 0;
        for (int i = 0; i < Format.BytesPerPixel && i < 4; i++)
            v |= (uint32_t)Bytes[(size_t)y * Pitch + (size_t)x * Format.BytesPerPixel + i] << (8 * i);
        return v;
    }
    // The inverse of Get: low byte first, with bits above the pixel size dropped. Like Get, it
    // reaches no further than the first four bytes.
    void Set(int x, int y, uint32_t v)
    {
        for (int i = 0; i < Format.BytesPerPixel && i < 4; i++)
            Bytes[(size_t)y * Pitch + (size_t)x * Format.BytesPerPixel + i] = (uint8_t)(v >> (8 * i));
    }
    // The right and bottom edges are exclusive, so they equal the width and height.
    IMAGE_RECT Whole() const { return {0, 0, Width, Height}; }
};

// The defaults ask for a plain conversion. The switches stand in the order in which ConvertPixels
// takes them. Mask is borrowed, so the buffer it points to must outlive the call to Convert.
struct Options {
    int Mirror = 0, KeyToAlpha = 0;
    uint32_t KeyColor = 0;
    int Dither = 0, ColorToZero = 0, AlphaFromRed = 0, SkipKeyColor = 0, RemapPalette = 0;
    const Buffer *Mask = nullptr;
};

// Converts the whole of src to (destX, destY) in dest and hands back the result of ConvertPixels:
// 0 on success, -1 when refused, but the largest index when palette indices are copied without
// remapping.
int Convert(Buffer &dest, const Buffer &src, const Options &o = Options(), int destX = 0, int destY = 0)
{
    const IMAGE_RECT rect = src.Whole();
    return ConvertPixels(dest.Bytes.data(), dest.Pitch, &dest.Format, src.Bytes.data(), src.Pitch, &src.Format,
                         o.Mask ? o.Mask->Bytes.data() : nullptr, o.Mask ? o.Mask->Pitch : 0,
                         o.Mask ? &o.Mask->Format : nullptr, destX, destY, &rect, o.Mirror, o.KeyToAlpha,
                         o.KeyColor, o.Dither, o.ColorToZero, o.AlphaFromRed, o.SkipKeyColor, o.RemapPalette);
}

// Every 16-bit value once, as a 256 x 256 image.
Buffer AllValues16(const COLOR_FORMAT &format)
{
    // The low byte of the value is the column and the high byte the row, so 0x1234 lies at x =
    // 0x34, y = 0x12. Tests find a value again with Get(v & 255, v >> 8).
    Buffer b(format, 256, 256);
    for (int v = 0; v < 65536; v++) b.Set(v & 255, v >> 8, (uint32_t)v);
    return b;
}

// Whole bytes are random, so the unused bits of the X layouts are random too. A conversion that
// lets them leak into the result will show it.
Buffer RandomPixels(const COLOR_FORMAT &format, int width, int height, unsigned seed)
{
    Buffer b(format, width, height);
    std::mt19937 random(seed);
    for (uint8_t &byte : b.Bytes) byte = (uint8_t)random();
    return b;
}

// A channel field at 8 bits: the maximum maps to 255.
uint32_t To8(uint32_t field, int bits)
{
    // The division truncates: 16 in five bits is 16 * 255 / 31 = 131. A width of 0 must be caught
    // first, because it would divide by zero.
    return bits == 0 ? 0 : field * 255 / ((1u << bits) - 1);
}

// Releases the image at the end of a test, whatever happened.
struct ScopedImage {
    // The destructor releases this record, so the struct is handed around by reference. A copy
    // would hold the same pixel pointer and release it a second time.
    PIXEL_IMAGE Image;
    // Zeroed so that the destructor has a defined record to release when a test stops before the
    // image is created.
    ScopedImage() { memset(&Image, 0, sizeof(Image)); }
    ~ScopedImage() { ReleaseImage(&Image); }
    // Steps by the image's own Pitch and BytesPerPixel on every call, so it stays right after an
    // operation has replaced the pixels with another layout, as PremultiplyImage does. Meant for
    // pixels of up to four bytes.
    uint32_t At(int x, int y) const
    {
        uint32_t v = 0;
        const uint8_t *p = Image.Pixels + (size_t)y * Image.Pitch + (size_t)x * Image.Format.BytesPerPixel;
        for (int i = 0; i < Image.Format.BytesPerPixel; i++) v |= (uint32_t)p[i] << (8 * i);
        return v;
    }
    void Put(int x, int y, uint32_t v)
    {
        uint8_t *p = Image.Pixels + (size_t)y * Image.Pitch + (size_t)x * Image.Format.BytesPerPixel;
        for (int i = 0; i < Image.Format.BytesPerPixel; i++) p[i] = (uint8_t)(v >> (8 * i));
    }
};

// ASSERT_EQ returns from the function it stands in, which must therefore return void; the image
// comes in as a parameter. The plain function pointer accepts lambdas as long as they capture
// nothing.
void FillArgb(ScopedImage &image, int width, int height, uint32_t (*pixel)(int x, int y))
{
    ASSERT_EQ(CreateArgb8Image(width, height, &image.Image), 0);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) image.Put(x, y, pixel(x, y));
}

}  // namespace

//------------------------------------------------------------------------------------------------
// The general rule, exhaustively
//------------------------------------------------------------------------------------------------

TEST(ConvertPixels, Every16BitPixelToArgb8AndBack)
{
    for (const COLOR_FORMAT &format : {R5G6B5, A1R5G5B5, A4R4G4B4}) {
        SCOPED_TRACE(testing::Message() << "masks " << std::hex << format.RedMask << " " << format.AlphaMask);
        const Buffer src = AllValues16(format);
        Buffer argb(A8R8G8B8, 256, 256);
        ASSERT_EQ(Convert(argb, src), 0);
        // For example, 0x8410 as 5-6-5 has red 16, green 32 and blue 16, which widen to 131, 129
        // and 131, so the expected pixel is 0xFF838183.
        for (uint32_t v = 0; v < 65536; v++) {
            const uint32_t r = To8((v & format.RedMask) >> format.RedShift, format.RedBits);
            const uint32_t g = To8((v & format.GreenMask) >> format.GreenShift, format.GreenBits);
            const uint32_t b = To8((v & format.BlueMask) >> format.BlueShift, format.BlueBits);
            // A source without alpha counts as opaque. To8 would give 0 for its zero alpha bits,
            // so this case is chosen before the call.
            const uint32_t a = format.AlphaBits ? To8((v & format.AlphaMask) >> format.AlphaShift, format.AlphaBits) : 255;
            ASSERT_EQ(argb.Get(v & 255, v >> 8), a << 24 | r << 16 | g << 8 | b) << std::hex << v;
        }
        // The way back has to restore every value exactly, although widening truncated. Five-bit
        // 16 became 131; scaling that by 31 / 255 and truncating would give 15 and fail here.
        Buffer back(format, 256, 256);
        ASSERT_EQ(Convert(back, argb), 0);
        EXPECT_EQ(back.Bytes, src.Bytes);
    }
}

TEST(ConvertPixels, StoredRulesOfTheFixed16BitPairs)
{
    // These pairs have always moved bits without scaling: 5-6-5 to 8-bit layouts leaves low bits 0.
    struct Case {
        const char *Name;
        COLOR_FORMAT From, To;
        uint32_t (*Rule)(uint32_t);
    };
    // With these rules white in 5-6-5 becomes 0xF8FCF8, not 0xFFFFFF. Between the 16-bit layouts
    // green loses its lowest bit one way and gets a 0 there the other way, so 63 becomes 31 and 31
    // becomes 62. Unused destination bits are 0, whereas the general rule sets them.
    const Case cases[] = {
        {"R5G6B5 to X8R8G8B8", R5G6B5, X8R8G8B8,
         [](uint32_t v) { return (v & 0xF800) << 8 | (v & 0x07E0) << 5 | (v & 0x1F) << 3; }},
        {"R5G6B5 to R8G8B8", R5G6B5, R8G8B8,
         [](uint32_t v) { return (v & 0xF800) << 8 | (v & 0x07E0) << 5 | (v & 0x1F) << 3; }},
        {"R5G6B5 to X1R5G5B5", R5G6B5, X1R5G5B5,
         [](uint32_t v) { return (v >> 11) << 10 | ((v >> 6) & 31) << 5 | (v & 31); }},
        {"X1R5G5B5 to R5G6B5", X1R5G5B5, R5G6B5,
         [](uint32_t v) { return ((v >> 10) & 31) << 11 | ((v >> 5) & 31) << 6 | (v & 31); }},
    };
    for (const Case &c : cases) {
        const Buffer src = AllValues16(c.From);
        Buffer dest(c.To, 256, 256);
        ASSERT_EQ(Convert(dest, src), 0) << c.Name;
        for (uint32_t v = 0; v < 65536; v++) ASSERT_EQ(dest.Get(v & 255, v >> 8), c.Rule(v)) << c.Name << " " << std::hex << v;
    }
}

TEST(ConvertPixels, ExamplesOfTheGeneralRule)
{
    struct Case {
        const char *Name;
        COLOR_FORMAT From, To;
        uint32_t Value, Expected;
    };
    // In the last case 0x39 is 11 10 01 in binary, and red sits in the lowest two bits: red 1,
    // green 2 and blue 3 widen to 85, 170 and 255. In the 10-bit case the two alpha bits are 3,
    // which gives 255, and green is 0.
    const Case cases[] = {
        {"opaque because the source has no alpha", R5G6B5, A8R8G8B8, 0xFFFF, 0xFFFFFFFFu},
        {"narrowed without dither", A8R8G8B8, A4R4G4B4, 0x80FF8040u, 0x8F84},
        {"alpha dropped, unused bit set", A8R8G8B8, X1R5G5B5, 0x00FFFFFFu, 0xFFFF},
        {"10-bit channels narrowed", Masks(32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u), A8R8G8B8, 0xFFF003FFu, 0xFFFF00FFu},
        {"a 2-bit field widened", Masks(8 * 4, 0x3, 0xC, 0x30, 0), A8R8G8B8, 0x39, 0xFF55AAFFu},
    };
    for (const Case &c : cases) {
        Buffer src(c.From, 1, 1), dest(c.To, 1, 1);
        src.Set(0, 0, c.Value);
        ASSERT_EQ(Convert(dest, src), 0) << c.Name;
        EXPECT_EQ(dest.Get(0, 0), c.Expected) << c.Name;
    }
}

//------------------------------------------------------------------------------------------------
// Fast paths against the general rule
//------------------------------------------------------------------------------------------------

// Mirroring skips every fast path that keeps the general result; mirroring the result back must
// then give what the fast path wrote.
TEST(ConvertPixels, FastPathsEqualTheGeneralRule)
{
    // One palette serves both as source and as destination in the cases below, so the cases with a
    // palette on either side share the same 256 colours.
    const COLOR_FORMAT palette = RandomPalette(7);
    struct Case {
        const char *Name;
        COLOR_FORMAT From, To;
        int KeyToAlpha;
    };
    const Case cases[] = {
        {"palette to R5G6B5", palette, R5G6B5, 0},
        {"palette to X1R5G5B5", palette, X1R5G5B5, 0},
        {"palette to X8R8G8B8", palette, X8R8G8B8, 0},
        {"R8G8B8 to R5G6B5", R8G8B8, R5G6B5, 0},
        {"R8G8B8 to X1R5G5B5", R8G8B8, X1R5G5B5, 0},
        {"R8G8B8 to X8R8G8B8", R8G8B8, X8R8G8B8, 0},
        {"R8G8B8 to A8R8G8B8", R8G8B8, A8R8G8B8, 0},
        {"X8R8G8B8 to R5G6B5", X8R8G8B8, R5G6B5, 0},
        {"X8R8G8B8 to palette", X8R8G8B8, palette, 0},
        {"keyed palette to A1R5G5B5", palette, A1R5G5B5, 1},
        {"keyed palette to A8R8G8B8", palette, A8R8G8B8, 1},
        {"keyed R8G8B8 to A1R5G5B5", R8G8B8, A1R5G5B5, 1},
        {"keyed R8G8B8 to A8R8G8B8", R8G8B8, A8R8G8B8, 1},
        {"keyed R5G6B5 to A1R5G5B5", R5G6B5, A1R5G5B5, 1},
        {"keyed X8R8G8B8 to A8R8G8B8", X8R8G8B8, A8R8G8B8, 1},
        {"keyed X1R5G5B5 to A1R5G5B5", X1R5G5B5, A1R5G5B5, 1},
        {"keyed X4R4G4B4 to A4R4G4B4", X4R4G4B4, A4R4G4B4, 1},
    };
    for (const Case &c : cases) {
        // 37 is prime, so a loop that handles pixels in groups is left with a remainder to finish
        // in each row.
        Buffer src = RandomPixels(c.From, 37, 5, 11);
        // Some pixels of the key colour (0x00RRGGBB of the first one as the source sees it).
        Options options;
        options.KeyToAlpha = c.KeyToAlpha;
        if (c.KeyToAlpha) {
            ScopedImage one;
            // The key has to be 0x00RRGGBB after widening, not the stored pixel. Putting the first
            // pixel into a 1 x 1 image of the source format lets GetImagePixel do the widening or
            // the palette lookup.
            ASSERT_EQ(CreateImage(1, 1, &c.From, &one.Image), 0);
            one.Put(0, 0, src.Get(0, 0));
            int r, g, b, a;
            ASSERT_EQ(GetImagePixel(&one.Image, 0, 0, &r, &g, &b, &a), 0);
            options.KeyColor = (uint32_t)(r << 16 | g << 8 | b);
            // Palette sources get no planted pixels; their first pixel supplied the key and so
            // matches it already. In the other layouts that first pixel may have unused bits set
            // while the planted ones have them clear, so both forms can occur.
            if (c.From.BytesPerPixel != 1) {
                // Key pixels in the stored form of the key colour, unused bits cleared.
                const uint32_t key = PackColor(&c.From, r, g, b, 0) & ~c.From.PadMask;
                for (int i = 0; i < 37; i += 5) src.Set(i, 2, key);
            }
        }
        Buffer fast(c.To, 37, 5), general(c.To, 37, 5);
        ASSERT_EQ(Convert(fast, src, options), 0) << c.Name;
        // Nothing else in the options changes, so the two results may differ in the order of
        // pixels within a row and in nothing more.
        options.Mirror = 1;
        ASSERT_EQ(Convert(general, src, options), 0) << c.Name;
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 37; x++)
                ASSERT_EQ(fast.Get(x, y), general.Get(36 - x, y)) << c.Name << " at " << x << "," << y;
    }
}

//------------------------------------------------------------------------------------------------
// Key colours, masks, dithering, floats
//------------------------------------------------------------------------------------------------

TEST(ConvertPixels, KeyToAlphaClearsAlphaOfExactlyTheKeyColour)
{
    Buffer src(X8R8G8B8, 4, 1), dest(A8R8G8B8, 4, 1);
    // The first two pixels differ in the unused byte alone. The third misses the key by one in
    // blue and must stay opaque, which rules out a tolerant comparison.
    const uint32_t pixels[4] = {0x00FF00FF, 0xFFFF00FF, 0x00FF00FE, 0x00000000};
    for (int i = 0; i < 4; i++) src.Set(i, 0, pixels[i]);
    Options key;
    key.KeyToAlpha = 1;
    key.KeyColor = 0xFF00FF;
    ASSERT_EQ(Convert(dest, src, key), 0);
    // A matching pixel loses its alpha but keeps its colour; it is not cleared to 0.
    EXPECT_EQ(dest.Get(0, 0), 0x00FF00FFu);
    EXPECT_EQ(dest.Get(1, 0), 0x00FF00FFu);    // the unused byte plays no part
    EXPECT_EQ(dest.Get(2, 0), 0xFFFF00FEu);
    EXPECT_EQ(dest.Get(3, 0), 0xFF000000u);
}

TEST(ConvertPixels, KeyToAlphaMatches16BitSourcesWhateverTheirUnusedBit)
{
    // A file's X1R5G5B5 pixels often have bit 15 clear; they are still the key colour.
    Buffer src(X1R5G5B5, 3, 1), dest(A1R5G5B5, 3, 1);
    // Red 31 and blue 31 widen to 255, so both forms of this pixel equal the key 0xFF00FF.
    src.Set(0, 0, 0x7C1F);    // magenta, bit 15 clear
    src.Set(1, 0, 0xFC1F);    // magenta, bit 15 set
    src.Set(2, 0, 0x001F);
    Options key;
    key.KeyToAlpha = 1;
    key.KeyColor = 0xFF00FF;
    ASSERT_EQ(Convert(dest, src, key), 0);
    // In A1R5G5B5 bit 15 is the alpha: clear for the two key pixels, even though the second had it
    // set in the source, and set for the blue one.
    EXPECT_EQ(dest.Get(0, 0), 0x7C1Fu);
    EXPECT_EQ(dest.Get(1, 0), 0x7C1Fu);
    EXPECT_EQ(dest.Get(2, 0), 0x801Fu);
}

TEST(ConvertPixels, SkippedKeyPixelsKeepWhatTheDestinationHeld)
{
    struct Case {
        const char *Name;
        COLOR_FORMAT From, To;
        uint32_t Key, KeyPixel, OtherPixel, OtherExpected;
    };
    // Here the key is compared in the stored form of the source: 0xF800 is a raw 5-6-5 pixel,
    // where KeyToAlpha would want 0x00RRGGBB. An unused source byte is ignored, as 0xAB shows, but
    // in A8R8G8B8 alpha takes part, so 0x81123456 does not match 0x80123456 and is copied.
    const Case cases[] = {
        {"X8R8G8B8 to A8R8G8B8", X8R8G8B8, A8R8G8B8, 0x123456, 0xAB123456u, 0x00123457, 0xFF123457u},
        {"same layout, raw values", A8R8G8B8, A8R8G8B8, 0x80123456u, 0x80123456u, 0x81123456u, 0x81123456u},
        {"general rule, masked to the source", R5G6B5, A8R8G8B8, 0xF800, 0xF800, 0x07E0, 0xFF00FF00u},
    };
    for (const Case &c : cases) {
        // The fill byte 0xEE makes a skipped pixel read 0xEEEEEEEE, a value that no conversion in
        // these cases produces.
        Buffer src(c.From, 2, 1), dest(c.To, 2, 1, 0xEE);
        src.Set(0, 0, c.KeyPixel);
        src.Set(1, 0, c.OtherPixel);
        Options skip;
        skip.SkipKeyColor = 1;
        skip.KeyColor = c.Key;
        ASSERT_EQ(Convert(dest, src, skip), 0) << c.Name;
        EXPECT_EQ(dest.Get(0, 0), 0xEEEEEEEEu & (c.To.BytesPerPixel == 4 ? 0xFFFFFFFFu : 0xFFFFu)) << c.Name;
        EXPECT_EQ(dest.Get(1, 0), c.OtherExpected) << c.Name;
    }
}

TEST(ConvertPixels, AlphaFromMaskImageAndFromRed)
{
    Buffer src(X8R8G8B8, 256, 1), mask(X8R8G8B8, 256, 1), dest(A8R8G8B8, 256, 1);
    for (int i = 0; i < 256; i++) {
        // Red falls in the source while it rises in the mask, and 255 - i equals i for no integer.
        // Taking alpha from the wrong image therefore fails at every pixel.
        src.Set(i, 0, (uint32_t)(255 - i) << 16 | 0x0102);
        mask.Set(i, 0, (uint32_t)i << 16);
    }
    Options fromMask;
    fromMask.Mask = &mask;
    ASSERT_EQ(Convert(dest, src, fromMask), 0);
    for (int i = 0; i < 256; i++) ASSERT_EQ(dest.Get(i, 0), (uint32_t)i << 24 | (uint32_t)(255 - i) << 16 | 0x0102);

    Options fromRed;
    fromRed.AlphaFromRed = 1;
    // ColorToZero clears the three colour channels after red has served as alpha, so the result is
    // alpha alone: source red 255 gives 0xFF000000.
    fromRed.ColorToZero = 1;
    ASSERT_EQ(Convert(dest, src, fromRed), 0);
    for (int i = 0; i < 256; i++) ASSERT_EQ(dest.Get(i, 0), (uint32_t)(255 - i) << 24);
}

TEST(ConvertPixels, DitheringAveragesAndNeverWrapsAFullChannel)
{
    // On white, a dither offset added without a limit would carry 255 past the top of its field
    // and leave a dark or miscoloured pixel. The flat grey then checks that the offsets balance.
    for (int mode : {1, 2}) {
        Buffer white(X8R8G8B8, 8, 4), flat(X8R8G8B8, 8, 4);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++) white.Set(x, y, 0xFFFFFF), flat.Set(x, y, 0x646464);    // 100
        Options dither;
        dither.Dither = mode;
        Buffer dest(R5G6B5, 8, 4);
        ASSERT_EQ(Convert(dest, white, dither), 0);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++) ASSERT_EQ(dest.Get(x, y), 0xFFFFu) << "mode " << mode;

        // 100 is 12.5 in five bits: half the pixels round up.
        ASSERT_EQ(Convert(dest, flat, dither), 0);
        int sum = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++) {
                const uint32_t red = dest.Get(x, y) >> 11;
                EXPECT_TRUE(red == 12 || red == 13);
                sum += (int)red;
            }
        // Sixteen pixels of 12 and sixteen of 13 add up to 400. Both sides are doubled to keep the
        // average of 12.5 in integers.
        EXPECT_EQ(sum * 2, 25 * 32) << "mode " << mode;
    }
}

TEST(ConvertPixels, FloatPixels)
{
    // Half floats: above 1 is full, 0 and below are 0, half 0 is 0.
    Buffer halves(Floats(4, 16), 3, 1);
    // The channels are stored red, green, blue, alpha. The first pixel holds 1, 0.5, 2 and -1,
    // which become 255, 127, 255 and 0. The 127 shows that 127.5 is truncated, not rounded.
    const uint16_t values[3][4] = {{0x3C00, 0x3800, 0x4000, 0xBC00}, {0x0000, 0x3C00, 0x0000, 0x3C00},
                                   {0x7E00, 0x3555, 0x3C00, 0x3800}};
    memcpy(halves.Bytes.data(), values, sizeof(values));
    Buffer argb(A8R8G8B8, 3, 1);
    ASSERT_EQ(Convert(argb, halves), 0);
    EXPECT_EQ(argb.Get(0, 0), 0x00FF7FFFu);
    EXPECT_EQ(argb.Get(1, 0), 0xFF00FF00u);
    EXPECT_EQ(argb.Get(2, 0), 0x7F0054FFu);    // NaN is 0; 1/3 gives 84

    // Every 8-bit value through 32-bit floats and back.
    Buffer ramp(A8R8G8B8, 256, 1), floats(Floats(4, 32), 256, 1), back(A8R8G8B8, 256, 1);
    // The multiplication puts i into all four channels at once.
    for (int i = 0; i < 256; i++) ramp.Set(i, 0, (uint32_t)i * 0x01010101u);
    ASSERT_EQ(Convert(floats, ramp), 0);
    float f;
    // Pixel 51 starts at byte 4 * 4 * 51, with four channels of four bytes each, and begins with
    // red. 51 / 255 is 0.2.
    memcpy(&f, &floats.Bytes[4 * 4 * 51], 4);
    EXPECT_FLOAT_EQ(f, 0.2f);
    ASSERT_EQ(Convert(back, floats), 0);
    // Going from float to 8 bits truncates, so an i / 255 that came back slightly too small would
    // turn into i - 1. Comparing the full ramp catches that for every i.
    EXPECT_EQ(back.Bytes, ramp.Bytes);

    // Two channels of halves: blue and alpha absent count as 1.
    Buffer two(Floats(2, 16), 1, 1), out(A8R8G8B8, 1, 1);
    // Red 0 and green 1, so with the two missing channels taken as 1 the pixel is 0xFF00FFFF.
    const uint16_t rg[2] = {0x0000, 0x3C00};
    memcpy(two.Bytes.data(), rg, 4);
    ASSERT_EQ(Convert(out, two), 0);
    EXPECT_EQ(out.Get(0, 0), 0xFF00FFFFu);
    Buffer halvesBack(Floats(4, 16), 1, 1);
    ASSERT_EQ(Convert(halvesBack, out), 0);
    const uint16_t expected[4] = {0x0000, 0x3C00, 0x3C00, 0x3C00};
    // The pixel is eight bytes long and Get would see just the first half, so the memory is
    // compared.
    EXPECT_EQ(memcmp(halvesBack.Bytes.data(), expected, 8), 0);
}

TEST(ConvertPixels, PaletteToPalette)
{
    const COLOR_FORMAT from = RandomPalette(3), to = RandomPalette(4);
    Buffer src(from, 16, 16);
    // Indices from 200 up are replaced by 7, which makes 199 the largest one present. The copy
    // below can then show that it returns the largest index used, not the last one the palette
    // has.
    for (int i = 0; i < 256; i++) src.Bytes[(size_t)i] = (uint8_t)(i < 200 ? i : 7);
    // A different palette: the nearest colour of every entry.
    Options remap;
    remap.RemapPalette = 1;
    Buffer dest(to, 16, 16);
    ASSERT_EQ(Convert(dest, src, remap), 0);
    for (int i = 0; i < 256; i++) {
        const PALETTE_ENTRY &e = from.Palette[src.Bytes[(size_t)i]];
        // The expected index comes from PackColor, so the remapping must choose the same entry as
        // a single-colour lookup, including where two entries are equally near.
        ASSERT_EQ(dest.Bytes[(size_t)i], PackColor(&to, e.Red, e.Green, e.Blue, 0));
    }
    // Without remapping the indices are copied and the largest is returned.
    Buffer copy(to, 16, 16);
    // Success is not 0 in this mode, so a caller has to test for a negative result.
    EXPECT_EQ(Convert(copy, src), 199);
    EXPECT_EQ(copy.Bytes, src.Bytes);
}

// Channels wider than 8 bits reach the nearest-colour search with their top 8 bits: into a grey
// palette, a pixel whose channels all hold v gives the index of v's top byte. Masks of the whole
// 32-bit pixel (as a DDS file may give) once overflowed the distance.
TEST(ConvertPixels, WideChannelsQuantizeByTheirTopByte)
{
    struct Case {
        const char *Name;
        COLOR_FORMAT Format;
        int Bits;
    };
    // The masks of a case overlap completely, so red, green and blue read the same bits and the
    // pixel is a grey by construction.
    const Case cases[] = {
        {"every mask the whole pixel", Masks(32, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), 32},
        {"16-bit channels", Masks(16, 0xFFFF, 0xFFFF, 0xFFFF, 0), 16},
        {"24-bit channels", Masks(24, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0), 24},
    };
    COLOR_FORMAT grey;
    memset(&grey, 0, sizeof(grey));
    MakeGrayFormat(&grey);
    const uint32_t values[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0x80FFFFFFu, 0xFFFFFFFFu, 0x12345678u, 0xFEDCBA98u};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const int count = (int)(sizeof(values) / sizeof(values[0]));
        Buffer src(c.Format, count, 1), dest(grey, count, 1);
        // Shifting a 32-bit value by 32 is undefined, so the full width has its own branch.
        const uint32_t keep = c.Bits == 32 ? 0xFFFFFFFFu : (1u << c.Bits) - 1;
        for (int i = 0; i < count; i++) src.Set(i, 0, values[i] & keep);
        ASSERT_EQ(Convert(dest, src), 0);
        // The wide value is cut, not rounded: 0x80FFFFFF in 32 bits gives index 0x80. In the
        // 16-bit case 0x12345678 is first reduced to 0x5678 and gives 0x56.
        for (int i = 0; i < count; i++) EXPECT_EQ(dest.Get(i, 0), (values[i] & keep) >> (c.Bits - 8)) << i;
    }
}

TEST(ConvertPixels, RectanglesAndFormatsAreValidated)
{
    Buffer src(A8R8G8B8, 4, 4), dest(A8R8G8B8, 4, 4);
    // In turn: no width, no height, right before left, a negative left, a negative top, and a
    // rectangle whose width does not fit an int. INT_MAX - INT_MIN would wrap to -1.
    const IMAGE_RECT bad[] = {{0, 0, 0, 4}, {0, 0, 4, 0}, {3, 0, 1, 4}, {-1, 0, 2, 2}, {0, -2, 2, 2},
                              {INT_MIN, 0, INT_MAX, 1}};
    for (const IMAGE_RECT &r : bad) {
        EXPECT_EQ(ConvertPixels(dest.Bytes.data(), 16, &dest.Format, src.Bytes.data(), 16, &src.Format, nullptr, 0,
                                nullptr, 0, 0, &r, 0, 0, 0, 0, 0, 0, 0, 0),
                  -1);
    }
    const IMAGE_RECT whole = src.Whole();
    // ConvertPixels refuses a negative destination instead of clipping it; clipping is the work of
    // BltImage.
    EXPECT_EQ(ConvertPixels(dest.Bytes.data(), 16, &dest.Format, src.Bytes.data(), 16, &src.Format, nullptr, 0,
                            nullptr, -1, 0, &whole, 0, 0, 0, 0, 0, 0, 0, 0),
              -1);
    // Three layouts the engine has to turn down: a block format that is otherwise a valid
    // A8R8G8B8, a 12-bit pixel that does not fill whole bytes, and integer channels given by
    // count. The loop tries each as source and as destination.
    COLOR_FORMAT block = A8R8G8B8, odd = Masks(12, 0xF00, 0xF0, 0xF, 0), ints;
    block.BlockFormat = 1;
    MakeColorFormat(&ints, 0, 0, 0, 0, 0, 4, 8, 0);
    for (const COLOR_FORMAT &f : {block, odd, ints}) {
        EXPECT_EQ(ConvertPixels(dest.Bytes.data(), 16, &dest.Format, src.Bytes.data(), 16, &f, nullptr, 0, nullptr, 0,
                                0, &whole, 0, 0, 0, 0, 0, 0, 0, 0),
                  -1);
        EXPECT_EQ(ConvertPixels(dest.Bytes.data(), 16, &f, src.Bytes.data(), 16, &src.Format, nullptr, 0, nullptr, 0,
                                0, &whole, 0, 0, 0, 0, 0, 0, 0, 0),
                  -1);
    }
}

//------------------------------------------------------------------------------------------------
// Blits
//------------------------------------------------------------------------------------------------

TEST(BltImage, ClipsAgainstBothImagesLikeAPixelByPixelCopy)
{
    ScopedImage src, dest;
    // Every source pixel holds its own coordinates, so a wrong pixel in the destination tells
    // where it was read from.
    FillArgb(src, 9, 7, [](int x, int y) { return 0xFF000000u | (uint32_t)(x << 8 | y); });
    ASSERT_EQ(CreateArgb8Image(11, 6, &dest.Image), 0);
    std::mt19937 random(5);
    std::vector<int> edges = {INT_MIN, INT_MIN + 1, -40, -12, -3, -1, 0, 1, 2, 5, 8, 9, 11, 40, INT_MAX - 1, INT_MAX};
    for (int round = 0; round < 3000; round++) {
        // About a quarter of the numbers come from the edge list and the rest lie between -10 and
        // 19, around the sizes of both images. The fixed seed above repeats the same 3000 rounds.
        auto pick = [&]() { return random() % 4 == 0 ? edges[random() % edges.size()] : (int)(random() % 30) - 10; };
        const int sx = pick(), sy = pick(), w = pick(), h = pick(), dx = pick(), dy = pick();
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 11; x++) dest.Put(x, y, 0x12345678);
        // The result is 0 even when clipping leaves nothing to copy; an empty or negative size is
        // no error here.
        ASSERT_EQ(BltImage(sx, sy, w, h, dx, dy, &src.Image, &dest.Image), 0);
        for (int y = 0; y < 6; y++) {
            for (int x = 0; x < 11; x++) {
                // Worked out in 64 bits, because x - dx overflows an int when dx is INT_MIN, and
                // sx + i does so near INT_MAX.
                const int64_t i = (int64_t)x - dx, j = (int64_t)y - dy;
                const int64_t fx = sx + i, fy = sy + j;
                const bool copied = i >= 0 && i < w && j >= 0 && j < h && fx >= 0 && fx < 9 && fy >= 0 && fy < 7;
                const uint32_t expected = copied ? 0xFF000000u | (uint32_t)(fx << 8 | fy) : 0x12345678u;
                ASSERT_EQ(dest.At(x, y), expected) << sx << " " << sy << " " << w << " " << h << " " << dx << " " << dy;
            }
        }
    }
}

TEST(BltImage, NegativeSourceStartMovesTheDestination)
{
    ScopedImage src, dest;
    FillArgb(src, 10, 1, [](int x, int) { return (uint32_t)x; });
    FillArgb(dest, 20, 1, [](int, int) { return 0xEEEEEEEEu; });
    // Source columns -3 to 6 are asked for. The first three do not exist, so column 0 lands at 4 +
    // 3 = 7 and the seven real columns fill 7 to 13.
    ASSERT_EQ(BltImage(-3, 0, 10, 1, 4, 0, &src.Image, &dest.Image), 0);
    for (int x = 0; x < 20; x++) EXPECT_EQ(dest.At(x, 0), x >= 7 && x < 14 ? (uint32_t)(x - 7) : 0xEEEEEEEEu) << x;
    EXPECT_EQ(BltImageWhole(0, 0, &src.Image, &dest.Image), 0);
    EXPECT_EQ(dest.At(9, 0), 9u);

    COLOR_FORMAT r565 = R5G6B5;
    ScopedImage small, to;
    ASSERT_EQ(CreateImage(1, 1, &r565, &small.Image), 0);
    small.Put(0, 0, 0xFFFF);
    ASSERT_EQ(CreateXrgb8Image(1, 1, &to.Image), 0);
    ASSERT_EQ(BltImageWhole(0, 0, &small.Image, &to.Image), 0);
    // White arrives as F8FCF8 because the blit follows the fixed 5-6-5 rule, with the unused byte
    // 0.
    EXPECT_EQ(to.At(0, 0), 0x00F8FCF8u);
}

TEST(ScalingBltImage, NearestBilinearAndRectangleChecks)
{
    ScopedImage src, dest, copy;
    FillArgb(src, 2, 2, [](int x, int y) { return x == 0 && y == 0 ? 0xFF000000u : 0xFFFFFFFFu; });
    ASSERT_EQ(CreateArgb8Image(4, 4, &dest.Image), 0);
    // Unlike BltImage, this call takes both rectangles as left, top, right and bottom, not as a
    // start and a size.
    ASSERT_EQ(ScalingBltImage(0, 0, 2, 2, &src.Image, 0, 0, 4, 4, &dest.Image, 0), 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(dest.At(x, y), src.At(x / 2, y / 2));

    // Bilinear: alpha of an opaque image stays 255; halfway between black and white is 128;
    // neighbours past the right and bottom edge repeat the edge.
    ASSERT_EQ(ScalingBltImage(0, 0, 2, 2, &src.Image, 0, 0, 4, 4, &dest.Image, 1), 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(dest.At(x, y) >> 24, 255u) << x << "," << y;
    EXPECT_EQ(dest.At(0, 0), 0xFF000000u);
    // Destination x = 1 falls at source x = 1 * 2 / 4 = 0.5, measured from the left edges without
    // a half-pixel shift. The mean of 0 and 255 is rounded up to 128.
    EXPECT_EQ(dest.At(1, 0), 0xFF808080u);
    EXPECT_EQ(dest.At(3, 3), 0xFFFFFFFFu);

    // Equal sizes: a plain blit.
    ScopedImage big;
    FillArgb(big, 5, 5, [](int x, int y) { return (uint32_t)(x * 16 + y) * 0x01030507u; });
    ASSERT_EQ(CreateArgb8Image(5, 5, &copy.Image), 0);
    // Both rectangles are 3 x 2 pixels, so even with the bilinear flag set the pixels must arrive
    // unchanged, moved by one in each direction.
    ASSERT_EQ(ScalingBltImage(1, 1, 4, 3, &big.Image, 2, 2, 5, 4, &copy.Image, 1), 0);
    EXPECT_EQ(copy.At(2, 2), big.At(1, 1));
    EXPECT_EQ(copy.At(4, 3), big.At(3, 2));

    // Empty, reversed, negative and oversized rectangles on either side are refused, not clipped
    // as BltImage would do.
    const int bad[][8] = {{0, 0, 0, 2, 0, 0, 4, 4}, {1, 0, 0, 2, 0, 0, 4, 4}, {-1, 0, 2, 2, 0, 0, 4, 4},
                          {0, 0, 3, 2, 0, 0, 4, 4}, {0, 0, 2, 2, 0, 0, 5, 4}, {0, 0, 2, 2, 4, 0, 4, 4},
                          {0, 0, 2, 2, 0, -1, 4, 4}, {2, 0, 3, 2, 0, 0, 4, 4}};
    for (const auto &b : bad) {
        EXPECT_EQ(ScalingBltImage(b[0], b[1], b[2], b[3], &src.Image, b[4], b[5], b[6], b[7], &dest.Image, 1), -1);
    }
}

//------------------------------------------------------------------------------------------------
// Halving, clearing, mirroring, premultiplying
//------------------------------------------------------------------------------------------------

TEST(HalveImage, AveragesGroupsChannelByChannel)
{
    Buffer src(A8R8G8B8, 4, 2), dest(A8R8G8B8, 2, 1);
    const uint32_t row0[4] = {0xFF000000u, 0xFF0000FFu, 0x10203040u, 0x10203040u};
    const uint32_t row1[4] = {0x00FF0000u, 0x0000FF03u, 0x10203040u, 0x14243444u};
    for (int x = 0; x < 4; x++) src.Set(x, 0, row0[x]), src.Set(x, 1, row1[x]);
    ASSERT_EQ(HalveImage(&src.Format, dest.Bytes.data(), dest.Pitch, src.Bytes.data(), src.Pitch, 0, 0, 0, 0, 4, 2), 0);
    // The sums are divided by 4 and truncated: alpha 510 gives 0x7F, red and green 255 give 0x3F,
    // and blue 255 + 3 = 258 gives 0x40. That blue sum needs more than eight bits and must not
    // spill into green.
    EXPECT_EQ(dest.Get(0, 0), 0x7F3F3F40u);
    EXPECT_EQ(dest.Get(1, 0), 0x11213141u);

    // One column: pairs; 5-6-5 fields stay within their masks.
    Buffer column(R5G6B5, 1, 2), one(R5G6B5, 1, 1);
    column.Set(0, 0, 0xFFFF);
    // This pixel has 1 in each field. Averaged with 31, 63 and 31 it gives 16, 32 and 16.
    column.Set(0, 1, 0x0821);
    ASSERT_EQ(HalveImage(&column.Format, one.Bytes.data(), 2, column.Bytes.data(), 2, 0, 0, 0, 0, 1, 2), 0);
    EXPECT_EQ(one.Get(0, 0), (uint32_t)(16 << 11 | 32 << 5 | 16));

    // An odd width above 1 cannot be paired and a height of 0 has no rows; both are refused, as
    // are 3-byte pixels in the last call.
    EXPECT_EQ(HalveImage(&src.Format, dest.Bytes.data(), 8, src.Bytes.data(), 16, 0, 0, 0, 0, 3, 2), -1);
    EXPECT_EQ(HalveImage(&src.Format, dest.Bytes.data(), 8, src.Bytes.data(), 16, 0, 0, 0, 0, 4, 0), -1);
    EXPECT_EQ(HalveImage(&R8G8B8, dest.Bytes.data(), 8, src.Bytes.data(), 16, 0, 0, 0, 0, 2, 2), -1);
}

TEST(ImageOperations, ClearIsClippedToTheImage)
{
    ScopedImage image;
    FillArgb(image, 4, 3, [](int, int) { return 0xFFFFFFFFu; });
    EXPECT_EQ(ClearImageRect(&image.Image, 2, 1, 10, 10), 0);
    // The last two numbers are a size, not edges: from -5, a length of 6 reaches just column 0 and
    // row 0. The next call would wrap to a negative right edge if x + width were computed in an
    // int.
    EXPECT_EQ(ClearImageRect(&image.Image, -5, -5, 6, 6), 0);
    EXPECT_EQ(ClearImageRect(&image.Image, INT_MAX, 0, INT_MAX, 1), 0);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(image.At(x, y), (x >= 2 && y >= 1) || (x == 0 && y == 0) ? 0u : 0xFFFFFFFFu);
}

TEST(ImageOperations, MirrorReversesEveryRow)
{
    for (const COLOR_FORMAT &format : {RandomPalette(1), R5G6B5, R8G8B8, A8R8G8B8}) {
        // Width 1 has nothing to swap, 2 is a single pair, and 5 leaves a middle pixel that must
        // stay in place.
        for (int width : {1, 2, 5}) {
            ScopedImage image;
            ASSERT_EQ(CreateImage(width, 3, &format, &image.Image), 0);
            for (int y = 0; y < 3; y++)
                for (int x = 0; x < width; x++) image.Put(x, y, (uint32_t)(x * 7 + y) * 0x01020304u);
            ASSERT_EQ(MirrorImage(&image.Image), 0);
            // Put drops the bytes beyond the pixel size, so the expected value is cut the same
            // way. Four bytes are handled apart because a shift by 32 is undefined.
            const uint32_t keep = format.BytesPerPixel == 4 ? 0xFFFFFFFFu : (1u << (8 * format.BytesPerPixel)) - 1;
            for (int y = 0; y < 3; y++)
                for (int x = 0; x < width; x++)
                    EXPECT_EQ(image.At(x, y), ((uint32_t)((width - 1 - x) * 7 + y) * 0x01020304u) & keep);
        }
    }
    PIXEL_IMAGE empty;
    memset(&empty, 0, sizeof(empty));
    EXPECT_EQ(MirrorImage(&empty), -1);
}

TEST(ImageOperations, PremultiplyScalesColourByAlpha)
{
    ScopedImage argb;
    FillArgb(argb, 2, 1, [](int x, int) { return x == 0 ? 0x80FF8040u : 0x00FFFFFFu; });
    ASSERT_EQ(PremultiplyImage(&argb.Image), 0);
    // With alpha 128, 255 becomes 128, 128 becomes 64 and 64 becomes 32, and alpha itself stays as
    // it was. The second pixel shows that alpha 0 wipes the colour.
    EXPECT_EQ(argb.At(0, 0), 0x80804020u);
    EXPECT_EQ(argb.At(1, 0), 0x00000000u);

    // Another layout with alpha becomes A8R8G8B8 first.
    ScopedImage a4;
    COLOR_FORMAT format = A4R4G4B4;
    ASSERT_EQ(CreateImage(1, 1, &format, &a4.Image), 0);
    a4.Put(0, 0, 0x8F84);
    ASSERT_EQ(PremultiplyImage(&a4.Image), 0);
    EXPECT_EQ(a4.Image.Format.AlphaMask, 0xFF000000u);
    // Green is 136 * 136 / 255 = 72.5, truncated to 72 or 0x48; blue is 68 * 136 / 255 = 36.3,
    // which gives 0x24.
    EXPECT_EQ(a4.At(0, 0), 0x88884824u);    // 0x88FF8844 premultiplied by 136

    // Without alpha nothing changes.
    ScopedImage xrgb;
    ASSERT_EQ(CreateXrgb8Image(1, 1, &xrgb.Image), 0);
    xrgb.Put(0, 0, 0x00FFFFFF);
    ASSERT_EQ(PremultiplyImage(&xrgb.Image), 0);
    EXPECT_EQ(xrgb.At(0, 0), 0x00FFFFFFu);
}

// The operations on whole images walk every face and level; a chain longer than 1 + log2 of the
// larger side has levels no image holds and is refused, the image left as it was.
TEST(ImageOperations, WholeImageOperationsRefuseAChainLongerThanTheSidesAllow)
{
    COLOR_FORMAT a4 = A4R4G4B4;
    for (int (*operation)(PIXEL_IMAGE *) : {MirrorImage, PremultiplyImage, ConvertImageToArgb8}) {
        ScopedImage image;
        ASSERT_EQ(CreateImage(4, 2, &a4, &image.Image), 0);
        image.Put(0, 0, 0x1234);
        // A 4 x 2 image has at most three levels: 4 x 2, 2 x 1 and 1 x 1. Just the record is
        // changed; no pixels exist for a fourth level, so the refusal must come before the walk.
        image.Image.MipCount = 4;
        EXPECT_EQ(operation(&image.Image), -1);
        // Two of the operations replace the pixels with A8R8G8B8 when they succeed. A size still
        // at 2 shows that they stopped before doing so.
        EXPECT_EQ(image.Image.Format.BytesPerPixel, 2);
        EXPECT_EQ(image.At(0, 0), 0x1234u);
    }
}

//------------------------------------------------------------------------------------------------
// YUV
//------------------------------------------------------------------------------------------------

TEST(YuvToArgb, EveryLayoutAgreesWithPil)
{
    // The width is a multiple of 4, which the nv11 converter demands, and both sides are even.
    const int width = 48, height = 20;    // as yuv_reference.py writes them
    struct Layout {
        const char *Name;
        int (*Convert)(const void *, int, int, PIXEL_IMAGE *);
    };
    const Layout layouts[] = {{"yv12", YuvToArgbYv12}, {"nv12", YuvToArgbNv12}, {"nv11", YuvToArgbNv11},
                              {"yuy2", YuvToArgbYuy2}, {"uyvy", YuvToArgbUyvy}, {"yvyu", YuvToArgbYvyu}};
    for (const Layout &layout : layouts) {
        std::ifstream dataFile(std::string("yuv_") + layout.Name + ".bin", std::ios::binary);
        std::ifstream rgbFile(std::string("yuv_") + layout.Name + ".rgb", std::ios::binary);
        ASSERT_TRUE(dataFile && rgbFile) << "yuv_reference.py has not written " << layout.Name;
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function instead of a vector.
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(dataFile)), std::istreambuf_iterator<char>());
        const std::vector<uint8_t> rgb((std::istreambuf_iterator<char>(rgbFile)), std::istreambuf_iterator<char>());
        ASSERT_EQ(rgb.size(), (size_t)width * height * 3);

        ScopedImage image;
        // The image is larger than the frame, so a converter that took its row step from the frame
        // width instead of the image's pitch would skew the picture.
        ASSERT_EQ(CreateArgb8Image(width + 3, height + 1, &image.Image), 0);
        ASSERT_EQ(layout.Convert(data.data(), width, height, &image.Image), 0) << layout.Name;
        int worst = 0;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                const uint32_t v = image.At(x, y);
                ASSERT_EQ(v >> 24, 255u);
                const uint8_t *expected = &rgb[((size_t)y * width + x) * 3];
                for (int c = 0; c < 3; c++) {
                    // The reference stores red, green, blue, while red is in bits 16 to 23 of the
                    // pixel, so the shift runs 16, 8, 0.
                    const int got = (int)(v >> (16 - 8 * c) & 0xFF), diff = got - expected[c];
                    worst = std::max(worst, diff < 0 ? -diff : diff);
                }
            }
        }
        // One step of difference per channel is allowed for rounding. The largest error is
        // collected first, so each layout reports one number instead of a failure per pixel.
        EXPECT_LE(worst, 1) << layout.Name;
    }

    ScopedImage small;
    ASSERT_EQ(CreateArgb8Image(4, 4, &small.Image), 0);
    const std::vector<uint8_t> frame(64, 128);
    EXPECT_EQ(YuvToArgbYv12(frame.data(), 6, 4, &small.Image), -1);    // wider than the image
    EXPECT_EQ(YuvToArgbYuy2(frame.data(), 3, 4, &small.Image), -1);    // odd width
    EXPECT_EQ(YuvToArgbNv11(frame.data(), 2, 4, &small.Image), -1);    // not a multiple of 4
    EXPECT_EQ(YuvToArgbNv12(nullptr, 4, 4, &small.Image), -1);
    // A record claiming 2^30 columns over a pitch of 16 bytes: the row size must not wrap to 0.
    PIXEL_IMAGE claimed = small.Image;
    claimed.Width = 1 << 30;
    claimed.Height = 2;
    EXPECT_EQ(YuvToArgbYuy2(frame.data(), 1 << 30, 2, &claimed), -1);
    ASSERT_EQ(YuvToArgbNv12(frame.data(), 4, 4, &small.Image), 0);
    // Luma 128 with neutral chroma stays 128, so the converters use the full range; stretching
    // from 16..235 would give 130.
    EXPECT_EQ(small.At(3, 3), 0xFF808080u);
}
