// QvImageConvert: the pixel-format conversion engine and the operations built on it.
//
// Owns ConvertPixels (fast paths for the common layout pairs, then one general per-pixel rule),
// rectangle blits with clipping, scaled blits, the 2x2 reduction of mipmaps, clearing, and the
// operations on whole images, which reach every face and mip level: mirroring, premultiplied
// alpha and the conversion to A8R8G8B8; and the YUV video layouts. Uses QvBaseImage for formats
// and pixels, QvMemory, QvLog, and DecompressBlocks (QvImageDds.cpp) for block-compressed images.
#include "QvBaseImage.h"

#include <cstring>

#include "QvImageDecoders.h"
#include "QvLog.h"
#include "QvMemory.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

namespace {

// What a buffer's pixels are, by its format.
enum PixelKind { KIND_INVALID, KIND_PALETTE, KIND_MASK, KIND_FLOAT };

// The layouts with fixed bit operations.
enum Layout { LAYOUT_OTHER, LAYOUT_PALETTE, LAYOUT_R5G6B5, LAYOUT_X1R5G5B5, LAYOUT_A1R5G5B5, LAYOUT_R8G8B8,
              LAYOUT_X8R8G8B8, LAYOUT_A8R8G8B8 };

// The values index the Mask, Shift and Bits arrays and the float arrays alike. The colours come
// first and ALPHA last, because loops that handle colour alone run from 0 to 2.
enum Channel { RED, GREEN, BLUE, ALPHA };

// The four channels of a format as the arithmetic uses them; a float format counts as A8R8G8B8.
struct CHANNELS {
    // An absent channel has 0 in Mask, Shift and Bits together, as ChannelsOf fills them, so
    // testing Bits for 0 is enough to know that a channel is missing.
    uint32_t Mask[4];
    int Shift[4];
    int Bits[4];
};

// One buffer of a conversion.
struct BUFFER {
    // Const because the same type serves sources and destinations; DestAt casts the const away for
    // the destination, which ConvertPixels received as writable memory.
    const uint8_t *Data;
    ptrdiff_t Pitch;
    COLOR_FORMAT Format;
    PixelKind Kind;
    int Bytes;    // bytes per pixel
    CHANNELS Channels;
};

// Everything one ConvertPixels call works with: copies of the formats and the derived options.
struct CONVERT_JOB {
    // Mask is filled in even when no mask was given; its Kind is then KIND_INVALID if the format
    // is null too.
    BUFFER Dest, Src, Mask;
    bool HasMask;
    // Left and Top locate the rectangle in the source and also in the mask, which is read at the
    // same coordinates. DestX and DestY are the left and top of the target area, also when
    // mirroring.
    int DestX, DestY, Left, Top, Width, Height;
    // These are the options after ConvertPixels has settled their conflicts, not the caller's raw
    // flags. AlphaFromSource says that a mask or the source supplies the alpha, and its one effect
    // is to switch KeyToAlpha off.
    bool Mirror, KeyToAlpha, SkipKeyColor, ColorToZero, AlphaFromRed, AlphaFromMask, AlphaFromSource;
    // 0 is none, 1 the ordered matrix, 2 the accumulated error.
    int Dither;
    // The meaning depends on the option: KeyToAlpha takes it as 0x00RRGGBB and packs it into the
    // pixel layout, while CopyRawPixels and IsSkippedKey compare it as a raw pixel value of the
    // source, or as a palette index.
    uint32_t KeyColor;
    // Matters when both sides are palettes with different entries: set, the indices are translated
    // to the nearest colours; clear, they are copied as numbers.
    bool RemapPalette;
};

}  // namespace

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static bool g_BaseImageStarted = false;

// The standard 4x4 ordered-dither matrix, indexed by (y AND 3) x 4 + (x AND 3).
static const uint8_t g_DitherMatrix[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

//------------------------------------------------------------------------------------------------
// Internal functions: pixels and channels
//------------------------------------------------------------------------------------------------

static PixelKind KindOf(const COLOR_FORMAT &f)
{
    // The order of the tests decides: block compression rules a format out at once, and a non-zero
    // channel count means float or nothing, whatever the bit counts say. A format of all zeros
    // falls through to KIND_INVALID, which is how a missing mask format is recognised.
    if (f.BlockFormat != 0) return KIND_INVALID;
    if (f.ChannelCount != 0) {
        const bool sized = f.ChannelBits == 16 || f.ChannelBits == 32;
        // The pixel size must agree with the channels, since the loads step by ChannelBits and the
        // rows by BytesPerPixel: four channels of 16 bits need exactly 8 bytes.
        if (f.IsFloat && sized && f.ChannelCount <= 4 && f.BytesPerPixel == f.ChannelCount * f.ChannelBits / 8)
            return KIND_FLOAT;
        return KIND_INVALID;
    }
    if (f.BitsPerPixel == 8 && f.BytesPerPixel == 1) return KIND_PALETTE;
    // Bits and bytes must match exactly, so a format that declares 15 bits in 2 bytes is refused.
    if ((f.BitsPerPixel == 16 || f.BitsPerPixel == 24 || f.BitsPerPixel == 32) && f.BytesPerPixel * 8 == f.BitsPerPixel)
        return KIND_MASK;
    return KIND_INVALID;
}

static CHANNELS ChannelsOf(const COLOR_FORMAT &f, PixelKind kind)
{
    CHANNELS c;
    // ReadSourceValue turns float pixels into A8R8G8B8 values, so their channels are those of that
    // format. The inner call passes KIND_MASK and therefore cannot recurse again.
    if (kind == KIND_FLOAT) {
        COLOR_FORMAT argb;
        memset(&argb, 0, sizeof(argb));
        MakeArgb8Format(&argb);
        return ChannelsOf(argb, KIND_MASK);
    }
    // A palette format comes this way too: its own masks are taken, and they are later applied to
    // the 0x00RRGGBB value of the palette entry.
    const uint32_t masks[4] = {f.RedMask, f.GreenMask, f.BlueMask, f.AlphaMask};
    const int shifts[4] = {f.RedShift, f.GreenShift, f.BlueShift, f.AlphaShift};
    const int bits[4] = {f.RedBits, f.GreenBits, f.BlueBits, f.AlphaBits};
    for (int i = 0; i < 4; i++) {
        // A shift out of range would be undefined: such a channel counts as absent.
        const bool usable = masks[i] != 0 && shifts[i] < 32 && bits[i] > 0 && bits[i] <= 32;
        c.Mask[i] = usable ? masks[i] : 0;
        c.Shift[i] = usable ? shifts[i] : 0;
        c.Bits[i] = usable ? bits[i] : 0;
    }
    return c;
}

static uint32_t Field(uint32_t value, const CHANNELS &c, int channel)
{
    // The result is right-aligned at the channel's own width: green of the 5-6-5 value 0x07E0
    // gives 63. An absent channel has mask 0 and gives 0.
    return (value & c.Mask[channel]) >> c.Shift[channel];
}

static uint64_t MaxOf(int bits)
{
    // MaxOf(5) is 31 and MaxOf(0) is 0. The test for 64 is needed because shifting a 64-bit value
    // by 64 is undefined.
    return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

// A field of sourceBits bits at destBits bits: narrowing drops low bits, widening maps the
// source maximum to the destination maximum. An absent channel on either side gives 0.
static uint32_t Rescale(uint32_t value, int sourceBits, int destBits)
{
    if (sourceBits <= 0 || destBits <= 0) return 0;
    const int d = sourceBits - destBits;
    // 8 bits to 5: 255 >> 3 is 31. Equal widths shift by 0 and leave the value as it is.
    if (d >= 0) return (uint32_t)((uint64_t)value >> d);
    // The second term fills the new low bits in proportion. 5 bits to 8: 31 gives 248 + 31 x 7 /
    // 31 = 255, and 16 gives 128 + 3 = 131. The 64-bit arithmetic keeps a field close to 32 bits
    // wide from overflowing.
    return (uint32_t)(((uint64_t)value << -d) + (uint64_t)value * MaxOf(-d) / MaxOf(sourceBits));
}

// Pixel values with the size fixed at compile time: whole-word moves (pixel values are
// little-endian, as the targets are).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words are read in host order");

template <int N>
static inline uint32_t LoadFixed(const uint8_t *at)
{
    // memcpy instead of a pointer cast, because a pixel's address need not be aligned for its word
    // and a cast would break the aliasing rules.
    if constexpr (N == 4) {
        uint32_t v;
        memcpy(&v, at, 4);
        return v;
    } else if constexpr (N == 2) {
        uint16_t v;
        memcpy(&v, at, 2);
        return v;
    } else {
        return LoadPixelValue(at, N);
    }
}

template <int N>
static inline void StoreFixed(uint8_t *at, uint32_t value)
{
    if constexpr (N == 4) {
        memcpy(at, &value, 4);
    } else if constexpr (N == 2) {
        const uint16_t v = (uint16_t)value;
        memcpy(at, &v, 2);
    } else {
        StorePixelValue(at, N, value);
    }
}

// Row copies: memmove only where the rows overlap (a blit within one image), as it is slower.
static void CopyBytes(uint8_t *dest, const uint8_t *src, size_t count)
{
    // Compared as integers, since ordering pointers into unrelated buffers has no defined result.
    // Ranges that merely touch count as separate.
    const uintptr_t to = (uintptr_t)dest, from = (uintptr_t)src;
    if (to + count <= from || from + count <= to) memcpy(dest, src, count);
    else memmove(dest, src, count);
}

static uint32_t PaletteValue(const COLOR_FORMAT &f, uint8_t index)
{
    const PALETTE_ENTRY &e = f.Palette[index];
    // The top byte stays 0, so palette colours can be compared directly with a 24-bit key colour.
    return (uint32_t)e.Red << 16 | (uint32_t)e.Green << 8 | e.Blue;
}

// A float channel at 8 bits: above 1 is 255, 0 or below (and NaN) is 0.
static uint32_t FloatToByte(float value)
{
    // Written as a negation because every comparison with NaN is false: NaN enters this branch and
    // never reaches the cast below, which would be undefined for it.
    if (!(value > 0.0f)) return 0;
    if (value > 1.0f) return 255;
    // Truncated, not rounded: 0.5 gives 127.
    return (uint32_t)(value * 255.0f);
}

// The channels of a float pixel in the order red, green, blue, alpha; missing ones are 1.
static void LoadFloats(const uint8_t *at, const COLOR_FORMAT &f, float out[4])
{
    for (int i = 0; i < 4; i++) {
        // A single-channel pixel of value 0.25 therefore reads as red 0.25 with green, blue and
        // alpha at 1.
        if (i >= f.ChannelCount) {
            out[i] = 1.0f;
        } else if (f.ChannelBits == 32) {
            memcpy(&out[i], at + 4 * i, 4);
        } else {
            uint16_t half;
            memcpy(&half, at + 2 * i, 2);
            out[i] = HalfToFloat(half);
        }
    }
}

static void StoreFloats(uint8_t *at, const COLOR_FORMAT &f, const float in[4])
{
    // Channels beyond the format's count are dropped. Nothing is clamped, so values outside 0 to 1
    // survive a conversion from float to float.
    for (int i = 0; i < f.ChannelCount; i++) {
        if (f.ChannelBits == 32) {
            memcpy(at + 4 * i, &in[i], 4);
        } else {
            const uint16_t half = FloatToHalf(in[i]);
            memcpy(at + 2 * i, &half, 2);
        }
    }
}

// A source pixel as a value of its own channel layout: the palette entry as 0x00RRGGBB for a
// palette, an A8R8G8B8 value for floats.
static uint32_t ReadSourceValue(const BUFFER &b, const uint8_t *at)
{
    switch (b.Kind) {
    case KIND_PALETTE: return PaletteValue(b.Format, at[0]);
    case KIND_MASK: return LoadPixelValue(at, b.Bytes);
    case KIND_FLOAT: {
        float f[4];
        LoadFloats(at, b.Format, f);
        // This order of bytes must match the A8R8G8B8 channels that ChannelsOf reports for a float
        // format, or the later field extraction would mix up the colours.
        return FloatToByte(f[3]) << 24 | FloatToByte(f[0]) << 16 | FloatToByte(f[1]) << 8 | FloatToByte(f[2]);
    }
    default: return 0;
    }
}

static Layout LayoutOf(const BUFFER &b)
{
    if (b.Kind == KIND_PALETTE) return LAYOUT_PALETTE;
    if (b.Kind != KIND_MASK) return LAYOUT_OTHER;
    // Decided by the masks and the pixel size together. The alpha mask is part of each test
    // because it alone separates the X layouts from the A layouts; a format such as 4-4-4-4 ends
    // as LAYOUT_OTHER and is left to the paths that work from masks.
    const COLOR_FORMAT &f = b.Format;
    const bool rgb565 = f.RedMask == 0xF800 && f.GreenMask == 0x07E0 && f.BlueMask == 0x001F;
    const bool rgb555 = f.RedMask == 0x7C00 && f.GreenMask == 0x03E0 && f.BlueMask == 0x001F;
    const bool rgb888 = f.RedMask == 0xFF0000 && f.GreenMask == 0xFF00 && f.BlueMask == 0xFF;
    if (f.BitsPerPixel == 16 && rgb565 && f.AlphaMask == 0) return LAYOUT_R5G6B5;
    if (f.BitsPerPixel == 16 && rgb555 && f.AlphaMask == 0) return LAYOUT_X1R5G5B5;
    if (f.BitsPerPixel == 16 && rgb555 && f.AlphaMask == 0x8000) return LAYOUT_A1R5G5B5;
    if (f.BitsPerPixel == 24 && rgb888 && f.AlphaMask == 0) return LAYOUT_R8G8B8;
    if (f.BitsPerPixel == 32 && rgb888 && f.AlphaMask == 0) return LAYOUT_X8R8G8B8;
    if (f.BitsPerPixel == 32 && rgb888 && f.AlphaMask == 0xFF000000u) return LAYOUT_A8R8G8B8;
    return LAYOUT_OTHER;
}

//------------------------------------------------------------------------------------------------
// Internal functions: addresses
//------------------------------------------------------------------------------------------------

static const uint8_t *SourceAt(const CONVERT_JOB &job, const BUFFER &b, int i, int j)
{
    // Used for the mask as well as the source, so both are read at the same pixel. The factors are
    // widened before multiplying to keep large images from overflowing an int.
    return b.Data + (ptrdiff_t)(job.Top + j) * b.Pitch + (ptrdiff_t)(job.Left + i) * b.Bytes;
}

// The destination column of source column i: right to left with mirror.
static int DestColumn(const CONVERT_JOB &job, int i)
{
    // With DestX 10 and Width 4, source columns 0 to 3 land on 13, 12, 11 and 10: mirroring stays
    // within the same target area.
    return job.Mirror ? job.DestX + job.Width - 1 - i : job.DestX + i;
}

// With Mirror set, column 0 is the rightmost pixel of the area. Code that takes the address of
// column 0 and steps forward may therefore run only without Mirror, which RunConversion ensures;
// mirroring code has to ask for the address pixel by pixel.
static uint8_t *DestAt(const CONVERT_JOB &job, int i, int j)
{
    return const_cast<uint8_t *>(job.Dest.Data) + (ptrdiff_t)(job.DestY + j) * job.Dest.Pitch +
           (ptrdiff_t)DestColumn(job, i) * job.Dest.Bytes;
}

//------------------------------------------------------------------------------------------------
// Internal functions: special cases
//------------------------------------------------------------------------------------------------

// Palette to a different palette: each index goes to the nearest colour of the destination.
static int RemapPaletteIndices(const CONVERT_JOB &job)
{
    // The nearest-colour search runs once per possible index, 256 times in all, and each pixel
    // then costs one table lookup.
    uint8_t remap[256];
    for (int i = 0; i < 256; i++) {
        const PALETTE_ENTRY &e = job.Src.Format.Palette[i];
        remap[i] = (uint8_t)PackColor(&job.Dest.Format, e.Red, e.Green, e.Blue, 0);
    }
    for (int j = 0; j < job.Height; j++) {
        const uint8_t *s = SourceAt(job, job.Src, 0, j);
        uint8_t *d = DestAt(job, 0, j);
        for (int i = 0; i < job.Width; i++) d[i] = remap[s[i]];
    }
    return 0;
}

// A channel field as the nearest-colour search takes it: as stored up to 8 bits, the top 8 bits
// of a wider one (a 32-bit field would leave the search's 8-bit range).
static int FieldForPalette(uint32_t value, const CHANNELS &c, int channel)
{
    const uint32_t field = Field(value, c, channel);
    // The narrowing of a wide field: a 10-bit 1023 becomes 1023 >> 2 = 255.
    return (int)(c.Bits[channel] > 8 ? Rescale(field, c.Bits[channel], 8) : field);
}

// 16-, 24- or 32-bit pixels to palette indices, the channel fields given as stored (wide ones
// narrowed to 8 bits).
static int QuantizeToPalette(const CONVERT_JOB &job)
{
    const CHANNELS &c = job.Src.Channels;
    // The last pixel value and its index are kept, across rows too, because neighbouring pixels
    // are often equal and the search is the costly step.
    uint32_t lastValue = 0;
    uint8_t lastIndex = 0;
    bool haveLast = false;
    for (int j = 0; j < job.Height; j++) {
        const uint8_t *s = SourceAt(job, job.Src, 0, j);
        uint8_t *d = DestAt(job, 0, j);
        for (int i = 0; i < job.Width; i++, s += job.Src.Bytes) {
            const uint32_t v = LoadPixelValue(s, job.Src.Bytes);
            // haveLast is needed for the first pixel: a value of 0 would otherwise match the
            // initial lastValue and take index 0 without a search.
            if (!haveLast || v != lastValue) {
                lastIndex = (uint8_t)PackColor(&job.Dest.Format, FieldForPalette(v, c, RED),
                                               FieldForPalette(v, c, GREEN), FieldForPalette(v, c, BLUE),
                                               FieldForPalette(v, c, ALPHA));
                lastValue = v, haveLast = true;
            }
            d[i] = lastIndex;
        }
    }
    return 0;
}

// Palette indices copied as they are; the largest index copied is the result.
static int CopyIndices(const CONVERT_JOB &job)
{
    int largest = 0;
    for (int j = 0; j < job.Height; j++) {
        const uint8_t *s = SourceAt(job, job.Src, 0, j);
        // Scanned before the row is copied, since within one image the copy may overwrite the very
        // bytes being read.
        for (int i = 0; i < job.Width; i++) largest = s[i] > largest ? s[i] : largest;
        CopyBytes(DestAt(job, 0, j), s, (size_t)job.Width);
    }
    // A success can thus be greater than 0; BltImage for that reason treats only negative results
    // as failures.
    return largest;
}

// Raw pixels of one layout, mirrored or not, skipping the key value when asked.
static int CopyRawPixels(const CONVERT_JOB &job)
{
    const int bytes = job.Src.Bytes;
    for (int j = 0; j < job.Height; j++) {
        const uint8_t *s = SourceAt(job, job.Src, 0, j);
        // The common case moves whole rows. It works for float pixels as well, as it needs no more
        // than their size.
        if (!job.Mirror && !job.SkipKeyColor) {
            CopyBytes(DestAt(job, 0, j), s, (size_t)job.Width * bytes);
            continue;
        }
        for (int i = 0; i < job.Width; i++, s += bytes) {
            // The whole stored pixel is compared, unused bits included, and a match leaves the
            // destination pixel as it was. Pixels here have at most 4 bytes, because ConvertPixels
            // turns the skip off for float formats.
            if (job.SkipKeyColor && LoadPixelValue(s, bytes) == job.KeyColor) continue;
            memcpy(DestAt(job, i, j), s, (size_t)bytes);
        }
    }
    return 0;
}

// X8R8G8B8 to A8R8G8B8 leaving the pixels of the key colour untouched.
static int CopySkippingKey(const CONVERT_JOB &job)
{
    // The top byte of an X8R8G8B8 pixel carries no colour, so it is removed from the key here and
    // from each pixel below.
    const uint32_t key = job.KeyColor & 0xFFFFFFu;
    for (int j = 0; j < job.Height; j++) {
        const uint8_t *s = SourceAt(job, job.Src, 0, j);
        uint8_t *d = DestAt(job, 0, j);
        for (int i = 0; i < job.Width; i++, s += 4, d += 4) {
            const uint32_t v = LoadPixelValue(s, 4) & 0xFFFFFFu;
            // The destination gains an alpha channel the source does not have, so copied pixels
            // are made opaque.
            if (v != key) StorePixelValue(d, 4, v | 0xFF000000u);
        }
    }
    return 0;
}

// Same colour layout, alpha from the key colour: pixels of the key colour get alpha 0, the
// others full alpha. Only the colour bits are compared, so that a 16-bit source whose unused bit
// is clear still matches its key.
static int KeyToAlphaSameLayout(const CONVERT_JOB &job)
{
    const COLOR_FORMAT &df = job.Dest.Format;
    const uint32_t colorMask = df.RedMask | df.GreenMask | df.BlueMask;
    // The bits of the pixel that hold no colour. With a 1-5-5-5 destination, colorMask is 0x7FFF
    // and this is 0x8000. Four bytes are handled apart because shifting a 32-bit value by 32 is
    // undefined.
    const uint32_t unused = (job.Src.Bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * job.Src.Bytes)) - 1) & ~colorMask;
    // The key is packed into the destination layout, whose colour masks equal the source's, and
    // loses its alpha so that it compares with colour bits alone.
    const uint32_t key = PackColor(&df, (int)(job.KeyColor >> 16 & 0xFF), (int)(job.KeyColor >> 8 & 0xFF),
                                   (int)(job.KeyColor & 0xFF), 255) & colorMask;
    for (int j = 0; j < job.Height; j++) {
        const uint8_t *s = SourceAt(job, job.Src, 0, j);
        for (int i = 0; i < job.Width; i++, s += job.Src.Bytes) {
            const uint32_t v = LoadPixelValue(s, job.Src.Bytes) | unused;
            // The non-colour bits were set to 1 above, and a key pixel then loses its alpha bits.
            // In 1-5-5-5 with a key packed to 0x7C1F, the pixel 0x7C1F becomes 0xFC1F and is
            // stored as 0x7C1F; the pixel 0x001F is stored as 0x801F.
            const uint32_t out = (v & colorMask) == key ? v & ~df.AlphaMask : v | df.AlphaMask;
            // The address is worked out per pixel because this path also serves mirrored
            // conversions.
            StorePixelValue(DestAt(job, i, j), job.Dest.Bytes, out);
        }
    }
    return 0;
}

// One pixel of a fixed layout pair. 8-bit sources (palette, R8G8B8, X8R8G8B8) arrive as 0x00RRGGBB.
template <Layout S, Layout D, bool Key>
static inline uint32_t ConvertFixed(uint32_t v, uint32_t key)
{
    if constexpr (S == LAYOUT_R5G6B5) {
        // For this source v and key are both in 5-6-5, so they compare without unpacking. The
        // caller has to pass the key reduced the same way.
        const bool opaque = !Key || v != key;
        if constexpr (D == LAYOUT_X1R5G5B5 || D == LAYOUT_A1R5G5B5) {
            // One shift moves red and green down together, and the mask 0x7FE0 drops green's
            // lowest bit, which would land in blue. 0xFFFF gives 0x7FFF, plus 0x8000 when keyed
            // and opaque.
            return ((v >> 1) & 0x7FE0u) | (v & 0x1Fu) | (Key && opaque ? 0x8000u : 0u);
        } else {
            // The fields move to the top of their bytes and the low bits stay 0, so white comes
            // out as 0xF8FCF8. Rescale, used by the general rule, would widen it to 0xFFFFFF.
            const uint32_t rgb = (v & 0xF800u) << 8 | (v & 0x07E0u) << 5 | (v & 0x1Fu) << 3;
            return rgb | (Key && opaque ? 0xFF000000u : 0u);
        }
    } else if constexpr (S == LAYOUT_X1R5G5B5) {
        // Red and green move up together and green's new lowest bit is 0: 0x7FFF gives 0xFFDF. The
        // source's unused top bit is shifted out of the mask.
        return ((v << 1) & 0xFFC0u) | (v & 0x1Fu);
    } else {
        // Removes the unused top byte of an X8R8G8B8 source, which would otherwise disturb both
        // the key comparison and the result.
        const uint32_t rgb = v & 0xFFFFFFu;
        const bool opaque = !Key || rgb != key;
        if constexpr (D == LAYOUT_R5G6B5) {
            return ((rgb >> 8) & 0xF800u) | ((rgb >> 5) & 0x07E0u) | (rgb >> 3 & 0x1Fu);
        } else if constexpr (D == LAYOUT_X1R5G5B5 || D == LAYOUT_A1R5G5B5) {
            // The top bit is set for opaque pixels, and without a key every pixel counts as
            // opaque: red 0xFF0000 becomes 0x7C00 + 0x8000 = 0xFC00 even for X1R5G5B5.
            return ((rgb >> 9) & 0x7C00u) | ((rgb >> 6) & 0x03E0u) | (rgb >> 3 & 0x1Fu) | (opaque ? 0x8000u : 0u);
        } else {
            return rgb | (opaque ? 0xFF000000u : 0u);
        }
    }
}

// S, D and Key are template parameters so that the choice of layout is settled at compile time and
// the inner loop is left with the bit operations. It steps forward from column 0 and so must not
// be used with Mirror.
template <Layout S, Layout D, bool Key>
static int ConvertFixedRows(const CONVERT_JOB &job, uint32_t key)
{
    [[maybe_unused]] uint32_t palette[256];
    if constexpr (S == LAYOUT_PALETTE) {
        // Entries are put together once here instead of once per pixel.
        for (int i = 0; i < 256; i++) palette[i] = PaletteValue(job.Src.Format, (uint8_t)i);
    }
    // Bytes per pixel of the two layouts. They must agree with the formats in the job, as the loop
    // advances by them and not by the job's own sizes.
    constexpr int sb = S == LAYOUT_PALETTE ? 1 : S == LAYOUT_R8G8B8 ? 3 : S == LAYOUT_X8R8G8B8 ? 4 : 2;
    constexpr int db = D == LAYOUT_R8G8B8 ? 3 : (D == LAYOUT_X8R8G8B8 || D == LAYOUT_A8R8G8B8) ? 4 : 2;
    // In locals: the byte stores below could alias the job, which would reload it every pixel.
    const int width = job.Width, height = job.Height;
    for (int j = 0; j < height; j++) {
        const uint8_t *s = SourceAt(job, job.Src, 0, j);
        uint8_t *d = DestAt(job, 0, j);
        for (int i = 0; i < width; i++, s += sb, d += db) {
            uint32_t v;
            if constexpr (S == LAYOUT_PALETTE) v = palette[*s];
            else v = LoadFixed<sb>(s);
            StoreFixed<db>(d, ConvertFixed<S, D, Key>(v, key));
        }
    }
    return 0;
}

// The layout pairs with fixed bit operations; 1 when the pair is not one of them.
static int TryFixedLayouts(const CONVERT_JOB &job)
{
    // Formats are reduced to layouts once per call, and one comparison chain then picks a compiled
    // loop. ConvertFixedRows returns 0, so 1 is free to mean that nothing was written and another
    // path must do the work.
    const Layout s = LayoutOf(job.Src), d = LayoutOf(job.Dest);
    const uint32_t key = job.KeyColor & 0xFFFFFFu;
    if (job.KeyToAlpha) {
        // The key reduced to 5-6-5 for a 5-6-5 source.
        const uint32_t key565 = (key >> 8 & 0xF800u) | (key >> 5 & 0x07E0u) | (key >> 3 & 0x1Fu);
        if (s == LAYOUT_PALETTE && d == LAYOUT_A1R5G5B5) return ConvertFixedRows<LAYOUT_PALETTE, LAYOUT_A1R5G5B5, true>(job, key);
        if (s == LAYOUT_PALETTE && d == LAYOUT_A8R8G8B8) return ConvertFixedRows<LAYOUT_PALETTE, LAYOUT_A8R8G8B8, true>(job, key);
        if (s == LAYOUT_R8G8B8 && d == LAYOUT_A1R5G5B5) return ConvertFixedRows<LAYOUT_R8G8B8, LAYOUT_A1R5G5B5, true>(job, key);
        if (s == LAYOUT_R8G8B8 && d == LAYOUT_A8R8G8B8) return ConvertFixedRows<LAYOUT_R8G8B8, LAYOUT_A8R8G8B8, true>(job, key);
        if (s == LAYOUT_R5G6B5 && d == LAYOUT_A1R5G5B5) return ConvertFixedRows<LAYOUT_R5G6B5, LAYOUT_A1R5G5B5, true>(job, key565);
        if (s == LAYOUT_R5G6B5 && d == LAYOUT_A8R8G8B8) return ConvertFixedRows<LAYOUT_R5G6B5, LAYOUT_A8R8G8B8, true>(job, key565);
        // A keyed pair outside the list must not fall into the list below, which would ignore the
        // key.
        return 1;
    }
    if (s == LAYOUT_PALETTE && d == LAYOUT_R5G6B5) return ConvertFixedRows<LAYOUT_PALETTE, LAYOUT_R5G6B5, false>(job, 0);
    if (s == LAYOUT_PALETTE && d == LAYOUT_X1R5G5B5) return ConvertFixedRows<LAYOUT_PALETTE, LAYOUT_X1R5G5B5, false>(job, 0);
    if (s == LAYOUT_PALETTE && d == LAYOUT_X8R8G8B8) return ConvertFixedRows<LAYOUT_PALETTE, LAYOUT_X8R8G8B8, false>(job, 0);
    if (s == LAYOUT_R8G8B8 && d == LAYOUT_R5G6B5) return ConvertFixedRows<LAYOUT_R8G8B8, LAYOUT_R5G6B5, false>(job, 0);
    if (s == LAYOUT_R8G8B8 && d == LAYOUT_X1R5G5B5) return ConvertFixedRows<LAYOUT_R8G8B8, LAYOUT_X1R5G5B5, false>(job, 0);
    // Without a key both destinations get the same words, the top byte being 0xFF, so one instance
    // serves the two.
    if (s == LAYOUT_R8G8B8 && (d == LAYOUT_X8R8G8B8 || d == LAYOUT_A8R8G8B8))
        return ConvertFixedRows<LAYOUT_R8G8B8, LAYOUT_X8R8G8B8, false>(job, 0);
    if (s == LAYOUT_X8R8G8B8 && d == LAYOUT_R5G6B5) return ConvertFixedRows<LAYOUT_X8R8G8B8, LAYOUT_R5G6B5, false>(job, 0);
    if (s == LAYOUT_R5G6B5 && d == LAYOUT_R8G8B8) return ConvertFixedRows<LAYOUT_R5G6B5, LAYOUT_R8G8B8, false>(job, 0);
    if (s == LAYOUT_R5G6B5 && d == LAYOUT_X8R8G8B8) return ConvertFixedRows<LAYOUT_R5G6B5, LAYOUT_X8R8G8B8, false>(job, 0);
    if (s == LAYOUT_R5G6B5 && d == LAYOUT_X1R5G5B5) return ConvertFixedRows<LAYOUT_R5G6B5, LAYOUT_X1R5G5B5, false>(job, 0);
    if (s == LAYOUT_X1R5G5B5 && d == LAYOUT_R5G6B5) return ConvertFixedRows<LAYOUT_X1R5G5B5, LAYOUT_R5G6B5, false>(job, 0);
    return 1;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the general rule
//------------------------------------------------------------------------------------------------

// The carry of ordered dithering (mode 1) and of the accumulated error (mode 2).
struct DITHER_STATE {
    // One remainder each for red, green and blue. NarrowColor touches it in mode 2 alone; mode 1
    // takes its thresholds from the matrix.
    uint64_t Carry[3];
};

// A colour field narrowed to the destination width with dithering, then clamped to the
// destination maximum (an added 1 on a full channel must not wrap to 0).
static uint32_t NarrowColor(const CONVERT_JOB &job, DITHER_STATE *state, int channel, uint32_t field, int x, int y)
{
    const int sourceBits = job.Src.Channels.Bits[channel], destBits = job.Dest.Channels.Bits[channel];
    const int d = sourceBits - destBits;
    uint64_t value = Rescale(field, sourceBits, destBits);
    // Dithering makes sense only where bits are dropped: with equal widths or widening, the
    // rescaled value is final.
    if (d > 0 && destBits > 0 && job.Dither != 0) {
        const uint64_t droppedMask = MaxOf(d);
        const uint64_t dropped = field & droppedMask;
        if (job.Dither == 1) {
            // The matrix value 0 to 15 is scaled to the range of the dropped bits. From 8 bits to
            // 5, d is 3 and the thresholds run from 0 to 7; dropped bits of 4 exceed them at the
            // matrix values 0 to 7, so half of the 16 positions round up.
            const uint64_t threshold = ((uint64_t)g_DitherMatrix[(y & 3) * 4 + (x & 3)] << d) >> 4;
            if (dropped > threshold) value++;
        } else {
            // The dropped parts add up from pixel to pixel, and each overflow raises one pixel.
            // With 3 dropped bits, 5 leaves a carry of 5; the next 5 makes 10, which is above 7,
            // so that pixel gains 1 and the carry becomes 10 AND 7 = 2.
            state->Carry[channel] += dropped;
            if (state->Carry[channel] > droppedMask) value++;
            state->Carry[channel] &= droppedMask;
        }
    }
    // A 5-bit 31 raised to 32 is brought back to 31. For an absent destination channel the maximum
    // is 0.
    const uint64_t maximum = MaxOf(destBits);
    return (uint32_t)(value > maximum ? maximum : value);
}

// The destination alpha field of one source pixel.
static uint32_t DestinationAlpha(const CONVERT_JOB &job, uint32_t v, const uint32_t fields[3],
                                 const uint32_t keyFields[3], int i, int j)
{
    const CHANNELS &sc = job.Src.Channels;
    const int destBits = job.Dest.Channels.Bits[ALPHA];
    const uint32_t opaque = (uint32_t)MaxOf(destBits);
    // The key decides alone: a mask, source alpha or alpha from red cannot be active with it, as
    // ConvertPixels clears KeyToAlpha in those cases.
    if (job.KeyToAlpha) {
        const bool isKey = fields[0] == keyFields[0] && fields[1] == keyFields[1] && fields[2] == keyFields[2];
        return isKey ? 0 : opaque;
    }
    // Opaque is the fallback for a source without alpha. A mask or the source's own alpha replaces
    // it, and alpha from red is applied last so that it wins over both.
    uint32_t alpha = opaque;
    if (job.AlphaFromMask) {
        // The mask is read at the source's coordinates, and its red channel is the alpha. A mask
        // given without a usable format yields 0, fully transparent.
        const uint32_t m = job.Mask.Kind == KIND_INVALID ? 0 : ReadSourceValue(job.Mask, SourceAt(job, job.Mask, i, j));
        alpha = Rescale(Field(m, job.Mask.Channels, RED), job.Mask.Channels.Bits[RED], destBits);
    } else if (sc.Bits[ALPHA] != 0) {
        alpha = Rescale(Field(v, sc, ALPHA), sc.Bits[ALPHA], destBits);
    }
    // Taken from the source field, so it keeps the original red even when ColorToZero blackens the
    // colours.
    if (job.AlphaFromRed) alpha = Rescale(fields[0], sc.Bits[RED], destBits);
    return alpha;
}

// An integer source pixel at a float destination: each field over its maximum, 1 when absent.
static void FieldsToFloats(const CONVERT_JOB &job, uint32_t v, float out[4])
{
    const CHANNELS &c = job.Src.Channels;
    for (int k = 0; k < 4; k++) {
        // Testing for an absent channel first also avoids a division by 0, since its mask is 0.
        // The quotient is formed in double because a wide field would lose bits in a float; a full
        // 5-bit channel gives 31 / 31 = 1.
        out[k] = c.Bits[k] == 0 ? 1.0f : (float)((double)Field(v, c, k) / (double)(c.Mask[k] >> c.Shift[k]));
    }
}

static void ConvertToFloatPixel(const CONVERT_JOB &job, const uint8_t *s, uint8_t *d)
{
    // No key, skip or mask is looked at here, because ConvertPixels turns those options off as
    // soon as either side is float. Two float sides skip the 8-bit step, so precision and range
    // are kept as far as the destination allows.
    float f[4];
    if (job.Src.Kind == KIND_FLOAT) LoadFloats(s, job.Src.Format, f);
    else FieldsToFloats(job, ReadSourceValue(job.Src, s), f);
    // Must come before the colours are set to 0, or alpha would always become 0.
    if (job.AlphaFromRed) f[3] = f[0];
    if (job.ColorToZero) f[0] = f[1] = f[2] = 0.0f;
    StoreFloats(d, job.Dest.Format, f);
}

// Whether a source pixel is the key to be skipped: palette indices compare with the key's low
// byte, other pixels compare their channel bits.
static bool IsSkippedKey(const CONVERT_JOB &job, const uint8_t *s, uint32_t v)
{
    // A palette pixel is compared by its index and not by its colour, which is why the stored byte
    // is needed beside v.
    if (job.Src.Kind == KIND_PALETTE) return s[0] == (job.KeyColor & 0xFFu);
    const CHANNELS &c = job.Src.Channels;
    const uint32_t masks = c.Mask[0] | c.Mask[1] | c.Mask[2] | c.Mask[3];
    // Limits the key to the bits a pixel of this size has. Bits outside the channels are ignored
    // on both sides: in X1R5G5B5 the pixel 0xFC1F matches the key 0x7C1F.
    const uint32_t size = job.Src.Bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * job.Src.Bytes)) - 1;
    return (v & masks) == (job.KeyColor & size & masks);
}

// The fallback for the combinations without a path of their own, working pixel by pixel: read as a
// value, split into fields, narrow with dithering, reassemble with the chosen alpha, store. It
// copes with Mirror because addresses come from DestAt.
static int ConvertGeneral(const CONVERT_JOB &job)
{
    const CHANNELS &sc = job.Src.Channels, &dc = job.Dest.Channels;
    // The key as the source's channel fields: a palette source's entries are 0x00RRGGBB values.
    uint32_t keyFields[3] = {job.KeyColor >> 16 & 0xFF, job.KeyColor >> 8 & 0xFF, job.KeyColor & 0xFF};
    // The key goes through the source's own precision and is split like a pixel, so that fields
    // compare equal: in a 5-6-5 source a key red of 0xFF has to become 31.
    if (job.Src.Kind == KIND_MASK) {
        const uint32_t k = PackColor(&job.Src.Format, (int)keyFields[0], (int)keyFields[1], (int)keyFields[2], 255);
        for (int c = 0; c < 3; c++) keyFields[c] = Field(k, sc, c);
    }
    // Set to 0 once per call and not per row, so the error of one row's end flows into the start
    // of the next.
    DITHER_STATE dither = {{0, 0, 0}};
    uint32_t lastValue = 0, lastIndex = 0;
    bool haveLast = false;
    for (int j = 0; j < job.Height; j++) {
        const int y = job.DestY + j;
        for (int i = 0; i < job.Width; i++) {
            const uint8_t *s = SourceAt(job, job.Src, i, j);
            uint8_t *d = DestAt(job, i, j);
            // Float destinations take a route of their own, since the integer fields below would
            // cut their values to the destination masks.
            if (job.Dest.Kind == KIND_FLOAT) {
                ConvertToFloatPixel(job, s, d);
                continue;
            }
            const uint32_t v = ReadSourceValue(job.Src, s);
            // Left before anything is stored, so the destination keeps its old pixel. A skipped
            // pixel also adds nothing to the dither carry.
            if (job.SkipKeyColor && IsSkippedKey(job, s, v)) continue;
            const uint32_t fields[3] = {Field(v, sc, RED), Field(v, sc, GREEN), Field(v, sc, BLUE)};
            // The dither pattern follows the destination position, mirrored column included, so
            // areas written by separate calls line up.
            const int x = DestColumn(job, i);
            uint32_t out = 0;
            for (int c = 0; c < 3; c++) {
                // With ColorToZero the dithering is bypassed, as a rounded-up 0 would leave stray
                // bright pixels.
                const uint32_t narrowed = job.ColorToZero ? 0 : NarrowColor(job, &dither, c, fields[c], x, y);
                out |= (uint32_t)((uint64_t)narrowed << dc.Shift[c]);
            }
            out |= (uint32_t)((uint64_t)DestinationAlpha(job, v, fields, keyFields, i, j) << dc.Shift[ALPHA]);
            if (job.Dest.Kind == KIND_PALETTE) {
                // An index: the nearest entry to the converted 0x00RRGGBB colour.
                if (!haveLast || out != lastValue) {
                    lastIndex = PackColor(&job.Dest.Format, (int)(out >> 16 & 0xFF), (int)(out >> 8 & 0xFF), (int)(out & 0xFF), 0);
                    lastValue = out, haveLast = true;
                }
                d[0] = (uint8_t)lastIndex;
            } else {
                // PadMask sets the destination's unused bits to the value its format prescribes.
                StorePixelValue(d, job.Dest.Bytes, out | job.Dest.Format.PadMask);
            }
        }
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: set-up
//------------------------------------------------------------------------------------------------

static void SetBuffer(BUFFER *b, const void *data, int pitch, const COLOR_FORMAT *format)
{
    b->Data = static_cast<const uint8_t *>(data);
    b->Pitch = pitch;
    // The format is copied, so the caller's structure is not consulted again during the
    // conversion. A null format becomes all zeros, which KindOf reports as KIND_INVALID.
    if (format != nullptr) b->Format = *format;
    else memset(&b->Format, 0, sizeof(b->Format));
    // Kind has to be known before the channels, because ChannelsOf treats float formats
    // differently.
    b->Kind = KindOf(b->Format);
    b->Bytes = b->Format.BytesPerPixel;
    b->Channels = ChannelsOf(b->Format, b->Kind);
}

static bool SameMasks(const COLOR_FORMAT &a, const COLOR_FORMAT &b)
{
    return a.BitsPerPixel == b.BitsPerPixel && a.RedMask == b.RedMask && a.GreenMask == b.GreenMask &&
           a.BlueMask == b.BlueMask && a.AlphaMask == b.AlphaMask;
}

// Case by case in a fixed order: each fast path gives the same result the general rule would, or
// the result the stored layouts have always had.
static int RunConversion(const CONVERT_JOB &job)
{
    const BUFFER &s = job.Src, &d = job.Dest;
    const bool bothPalette = s.Kind == KIND_PALETTE && d.Kind == KIND_PALETTE;
    // Mirrored palette pairs are kept out because RemapPaletteIndices writes its rows left to
    // right.
    if (bothPalette && job.RemapPalette && !job.Mirror &&
        memcmp(s.Format.Palette, d.Format.Palette, sizeof(s.Format.Palette)) != 0)
        return RemapPaletteIndices(job);
    // A palette destination with alpha from red or mirroring passes on to the later paths, where
    // the general rule does its own colour search.
    if (d.Kind == KIND_PALETTE && s.Kind != KIND_PALETTE && !job.AlphaFromRed && !job.Mirror) {
        // Palette sources are excluded above and invalid kinds were refused by ConvertPixels, so
        // anything that is not KIND_MASK is a float source here.
        if (s.Kind != KIND_MASK) return WriteLog("浮動小数点のピクセルはパレット形式に変換できません\n");
        return QuantizeToPalette(job);
    }
    // The remaining palette pairs, such as mirrored ones or those with a key to skip, go on to the
    // raw copy when their masks agree.
    if (bothPalette && !job.ColorToZero && !job.SkipKeyColor && !job.AlphaFromRed && !job.Mirror)
        return CopyIndices(job);

    // Float formats are compared by channel count and width, the others by pixel size and masks.
    const bool sameLayout = (s.Kind != KIND_FLOAT && d.Kind != KIND_FLOAT && SameMasks(s.Format, d.Format)) ||
                            (s.Kind == KIND_FLOAT && d.Kind == KIND_FLOAT && s.Format.ChannelCount == d.Format.ChannelCount &&
                             s.Format.ChannelBits == d.Format.ChannelBits);
    // Dither is not tested, because equal layouts drop no bits. Mirror and SkipKeyColor are not
    // obstacles either, since CopyRawPixels handles both.
    if (sameLayout && !job.KeyToAlpha && !job.AlphaFromMask && !job.ColorToZero && !job.AlphaFromRed)
        return CopyRawPixels(job);

    const bool noOtherOption = !job.KeyToAlpha && !job.ColorToZero && !job.AlphaFromRed && !job.HasMask && !job.Mirror;
    if (job.SkipKeyColor && noOtherOption && LayoutOf(s) == LAYOUT_X8R8G8B8 && LayoutOf(d) == LAYOUT_A8R8G8B8)
        return CopySkippingKey(job);

    // The two sides may differ in the alpha mask alone, as when X8R8G8B8 goes to A8R8G8B8.
    // KeyToAlpha already implies that the source has no alpha and no mask was given.
    if (job.KeyToAlpha && !job.SkipKeyColor && d.Channels.Bits[ALPHA] != 0 && !job.ColorToZero && !job.AlphaFromRed &&
        s.Kind == KIND_MASK && d.Kind == KIND_MASK && s.Format.BitsPerPixel == d.Format.BitsPerPixel &&
        s.Format.RedMask == d.Format.RedMask && s.Format.GreenMask == d.Format.GreenMask &&
        s.Format.BlueMask == d.Format.BlueMask)
        return KeyToAlphaSameLayout(job);

    // The fixed pairs would drop a requested skip of the key colour: they run without it.
    if (job.Dither == 0 && !job.ColorToZero && !job.AlphaFromRed && !job.Mirror && !job.HasMask && !job.SkipKeyColor) {
        const int result = TryFixedLayouts(job);
        // 1 means no fixed pair matched, which is not an error: the general rule takes over.
        if (result != 1) return result;
    }
    return ConvertGeneral(job);
}

//------------------------------------------------------------------------------------------------
// Internal functions: images
//------------------------------------------------------------------------------------------------

static bool HasPixels(const PIXEL_IMAGE *image)
{
    return image->Pixels != nullptr && image->Width > 0 && image->Height > 0;
}

// Stricter than LAYOUT_A8R8G8B8, as it also demands that no padding bits are set.
// PremultiplyPixels and the YUV writers depend on it, because they handle the pixels directly as
// bytes or 32-bit words.
static bool IsExactArgb8(const COLOR_FORMAT &f)
{
    return f.BlockFormat == 0 && f.ChannelCount == 0 && f.BitsPerPixel == 32 && f.BytesPerPixel == 4 &&
           f.PadMask == 0 && f.RedMask == 0xFF0000u && f.GreenMask == 0xFF00u && f.BlueMask == 0xFFu &&
           f.AlphaMask == 0xFF000000u;
}

// Expands a block-compressed image before its pixels are touched.
static int ExpandBlocks(PIXEL_IMAGE *image)
{
    // Uncompressed images return at once, so callers can run this unconditionally.
    if (image->Format.BlockFormat == 0) return 0;
    return DecompressBlocks(image);
}

static int LogTooManyLevels(const PIXEL_IMAGE *image)
{
    return WriteLogFormat("ミップマップの段数 %d が画像の大きさ( %d x %d )に対して多すぎます", image->MipCount,
                          image->Width, image->Height);
}

// An A8R8G8B8 image of the shape of `shape`: its sides, faces and levels, rows unpadded. The
// pixels are not cleared.
static int CreateArgb8Levels(const PIXEL_IMAGE *shape, PIXEL_IMAGE *argb)
{
    // On failure argb is set back to zeros, so the caller has nothing to release. On success the
    // caller owns the pixels.
    memset(argb, 0, sizeof(*argb));
    MakeArgb8Format(&argb->Format);
    argb->Width = shape->Width;
    argb->Height = shape->Height;
    argb->Pitch = shape->Width * 4;
    argb->MipCount = shape->MipCount;
    argb->FaceCount = shape->FaceCount;
    uint32_t faceBytes = 0, size = 0;
    // The checked size of a single face comes first; only when it fits is the full size with its
    // mip levels computed and multiplied by the faces. The image's sides, pitch and level count
    // must be set by now, as GetImageDataSize receives the image.
    if (ComputeImageSize(shape->Width, shape->Height, 4, &faceBytes) != 0 ||
        ComputeByteCount((uint64_t)GetImageFaceCount(shape), (uint64_t)GetImageDataSize(argb), &size) != 0) {
        memset(argb, 0, sizeof(*argb));
        return WriteLogFormat("イメージのサイズが大きすぎます(幅 %d 高さ %d)", shape->Width, shape->Height);
    }
    argb->Pixels = static_cast<uint8_t *>(MemAlloc((int)size, __FILE__, __LINE__));
    if (argb->Pixels == nullptr) {
        memset(argb, 0, sizeof(*argb));
        return WriteLogFormat("イメージ用のメモリの確保に失敗しました(%u byte)", size);
    }
    return 0;
}

// Reverses the pixels of every row of one level.
static void MirrorRows(PIXEL_IMAGE *level)
{
    const int bytes = level->Format.BytesPerPixel;
    for (int y = 0; y < level->Height; y++) {
        uint8_t *row = level->Pixels + (ptrdiff_t)y * level->Pitch;
        // The two ends move towards each other and stop at the middle, so the centre pixel of an
        // odd width stays in place and a width of 1 does nothing.
        for (int left = 0, right = level->Width - 1; left < right; left++, right--) {
            // 16 bytes hold the largest pixel, four 32-bit channels. MirrorImage refuses larger
            // sizes before it comes here.
            uint8_t t[16];
            memcpy(t, row + (ptrdiff_t)left * bytes, (size_t)bytes);
            memcpy(row + (ptrdiff_t)left * bytes, row + (ptrdiff_t)right * bytes, (size_t)bytes);
            memcpy(row + (ptrdiff_t)right * bytes, t, (size_t)bytes);
        }
    }
}

// Colour x alpha / 255 in one A8R8G8B8 level.
static void PremultiplyPixels(PIXEL_IMAGE *level)
{
    for (int y = 0; y < level->Height; y++) {
        uint8_t *p = level->Pixels + (ptrdiff_t)y * level->Pitch;
        for (int x = 0; x < level->Width; x++, p += 4) {
            // In memory the bytes are blue, green, red, alpha. The quotient is truncated: 200 at
            // alpha 128 gives 25600 / 255 = 100. The step must not be repeated on the same pixels,
            // as the colours would be darkened again.
            const uint32_t a = p[3];
            p[0] = (uint8_t)(p[0] * a / 255);
            p[1] = (uint8_t)(p[1] * a / 255);
            p[2] = (uint8_t)(p[2] * a / 255);
        }
    }
}

// Cuts [start, start + length) of one side to [0, limit) on both images: a negative source start
// moves the destination, a negative destination start moves the source.
static void ClipSpan(int64_t *srcStart, int64_t *destStart, int64_t *length, int64_t srcLimit, int64_t destLimit)
{
    // The source start is corrected first and may still leave the destination start negative,
    // which the next step repairs; after the two, neither is below 0, and the far ends can be cut.
    // Source -3, destination 0, length 10 with limit 8 on the destination becomes 0, 3 and 7, then
    // 5. A length of 0 or less means nothing is left.
    if (*srcStart < 0) *destStart -= *srcStart, *length += *srcStart, *srcStart = 0;
    if (*destStart < 0) *srcStart -= *destStart, *length += *destStart, *destStart = 0;
    if (*destStart + *length > destLimit) *length = destLimit - *destStart;
    if (*srcStart + *length > srcLimit) *length = srcLimit - *srcStart;
}

// The bilinear mix of four neighbours with 16-bit fractions; exact for equal neighbours.
static int MixBilinear(int c00, int c10, int c01, int c11, uint32_t fx, uint32_t fy)
{
    // The weights of a pair add up to 0x10000, so the full product carries 32 fraction bits, and
    // 0x80000000 is the half added for rounding. 0 and 255 at fx 0x8000, fy 0 give 127.5, rounded
    // to 128. The inputs must not be negative because they are converted to unsigned.
    const uint64_t top = (uint64_t)c00 * (0x10000u - fx) + (uint64_t)c10 * fx;
    const uint64_t bottom = (uint64_t)c01 * (0x10000u - fx) + (uint64_t)c11 * fx;
    return (int)((top * (0x10000u - fy) + bottom * fy + 0x80000000ull) >> 32);
}

static int CheckScaleRect(int x1, int y1, int x2, int y2, const PIXEL_IMAGE *image)
{
    // The right and bottom sides are exclusive and may equal the image's size. Unlike BltImage,
    // scaling does not clip: a rectangle partly outside is refused. Passing also guarantees sides
    // of at least 1, on which the later division relies.
    if (x1 >= x2 || y1 >= y2 || x1 < 0 || y1 < 0 || x1 >= image->Width || y1 >= image->Height ||
        x2 > image->Width || y2 > image->Height)
        return -1;
    return 0;
}

static void ScaleNearest(int srcX1, int srcY1, int64_t stepX, int64_t stepY, PIXEL_IMAGE *src, int destX1,
                         int destY1, int destWidth, int destHeight, PIXEL_IMAGE *dest)
{
    // Positions carry 16 fraction bits. Scaling 4 columns to 8 gives a step of 0x8000 and the
    // source columns 0, 0, 1, 1, 2, 2, 3, 3. As the step was rounded down, the last position stays
    // inside the source rectangle.
    int64_t y = (int64_t)srcY1 << 16;
    for (int j = 0; j < destHeight; j++, y += stepY) {
        int64_t x = (int64_t)srcX1 << 16;
        for (int i = 0; i < destWidth; i++, x += stepX) {
            int r = 0, g = 0, b = 0, a = 0;
            GetImagePixel(src, (int)(x >> 16), (int)(y >> 16), &r, &g, &b, &a);
            SetImagePixel(dest, destX1 + i, destY1 + j, r, g, b, a);
        }
    }
}

// Neighbours beyond the source image's right or bottom edge repeat the edge pixel.
static void ScaleBilinear(int srcX1, int srcY1, int64_t stepX, int64_t stepY, PIXEL_IMAGE *src, int destX1,
                          int destY1, int destWidth, int destHeight, PIXEL_IMAGE *dest)
{
    int64_t y = (int64_t)srcY1 << 16;
    for (int j = 0; j < destHeight; j++, y += stepY) {
        // The limit is the image's edge and not the rectangle's, so the last row of a smaller
        // rectangle mixes with the row below it in the image.
        const int y0 = (int)(y >> 16), y1 = y0 + 1 < src->Height ? y0 + 1 : y0;
        const uint32_t fy = (uint32_t)(y & 0xFFFF);
        int64_t x = (int64_t)srcX1 << 16;
        for (int i = 0; i < destWidth; i++, x += stepX) {
            const int x0 = (int)(x >> 16), x1 = x0 + 1 < src->Width ? x0 + 1 : x0;
            const uint32_t fx = (uint32_t)(x & 0xFFFF);
            // The order is top left, top right, bottom left, bottom right, as MixBilinear expects;
            // the second index is red, green, blue, alpha.
            int c[4][4] = {};
            GetImagePixel(src, x0, y0, &c[0][0], &c[0][1], &c[0][2], &c[0][3]);
            GetImagePixel(src, x1, y0, &c[1][0], &c[1][1], &c[1][2], &c[1][3]);
            GetImagePixel(src, x0, y1, &c[2][0], &c[2][1], &c[2][2], &c[2][3]);
            GetImagePixel(src, x1, y1, &c[3][0], &c[3][1], &c[3][2], &c[3][3]);
            int out[4];
            for (int k = 0; k < 4; k++) out[k] = MixBilinear(c[0][k], c[1][k], c[2][k], c[3][k], fx, fy);
            SetImagePixel(dest, destX1 + i, destY1 + j, out[0], out[1], out[2], out[3]);
        }
    }
}

// The 2x2 (or 2x1, 1x2, 1x1) average of a group of pixels; the unused bits come from the first.
static uint32_t AveragePixels(const COLOR_FORMAT &f, const uint32_t *values, int count, int shift)
{
    // Works on the channel fields, since averaging whole pixel words would carry from one channel
    // into its neighbour.
    const uint32_t masks[4] = {f.RedMask, f.GreenMask, f.BlueMask, f.AlphaMask};
    const int shifts[4] = {f.RedShift, f.GreenShift, f.BlueShift, f.AlphaShift};
    uint32_t out = values[0] & ~(masks[0] | masks[1] | masks[2] | masks[3]);
    for (int c = 0; c < 4; c++) {
        // An absent channel adds nothing, and a shift of 32 or more would be undefined.
        if (masks[c] == 0 || shifts[c] >= 32) continue;
        uint64_t sum = 0;
        for (int k = 0; k < count; k++) sum += (values[k] & masks[c]) >> shifts[c];
        // shift is the base-2 logarithm of count, so this divides by the count and rounds down:
        // 255, 255, 255 and 254 add up to 1019, and 1019 >> 2 is 254.
        out |= (uint32_t)((sum >> shift) << shifts[c]) & masks[c];
    }
    return out;
}

// Fixed-point BT.601 full range: Y x 32768 plus the chroma terms, rounded, clamped.
static uint32_t YuvToArgbPixel(int y, int u, int v)
{
    // 16384 is half of 32768 and turns the final shift into rounding. With y 100, u 128, v 228 the
    // sums give red 240, green 29, blue 100; with u and v at 128 the three colours equal y.
    const int64_t base = (int64_t)y * 32768 + 16384;
    const int64_t du = u - 128, dv = v - 128;
    int64_t rgb[3] = {(base + 45940 * dv) >> 15, (base - 11272 * du - 23396 * dv) >> 15, (base + 58064 * du) >> 15};
    // Strong chroma leaves the byte range, for example y 255 with v 255 gives red 433, and without
    // the clamp it would spill into the neighbouring channel.
    for (int64_t &c : rgb) c = c < 0 ? 0 : c > 255 ? 255 : c;
    return 0xFF000000u | (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | (uint32_t)rgb[2];
}

static int CheckYuvTarget(const void *data, int width, int height, const PIXEL_IMAGE *image, int widthStep)
{
    // widthStep is the number of pixels in a row that share chroma, and the width must be a
    // multiple of it. The image may be larger than the frame; the top left part is then written.
    // The size of data is not passed, so the caller must supply a complete frame.
    if (data == nullptr || width < widthStep || height < 2 || width % widthStep != 0 || height % 2 != 0 ||
        !HasPixels(image) || !IsExactArgb8(image->Format) || image->Width < width || image->Height < height ||
        image->Pitch < (int64_t)width * 4) {
        WriteLogFormat("YUV 画像の変換先が不正です(幅 %d 高さ %d)", width, height);
        return -1;
    }
    return 0;
}

static uint32_t *ArgbRow(PIXEL_IMAGE *image, int y)
{
    return reinterpret_cast<uint32_t *>(image->Pixels + (ptrdiff_t)y * image->Pitch);
}

// Planar layouts: a full Y plane and chroma at half width and height, either as two planes or
// interleaved. uOffset/vOffset locate a pixel pair's chroma, step is bytes between pairs.
static void ConvertPlanar(const uint8_t *y, const uint8_t *chroma, ptrdiff_t chromaPitch, ptrdiff_t uOffset,
                          ptrdiff_t vOffset, int step, int width, int height, int rowsPerChroma, PIXEL_IMAGE *image,
                          int pixelsPerChroma)
{
    // The Y plane has no padding, its rows being exactly width bytes apart, while the output
    // follows the image's own pitch.
    for (int row = 0; row < height; row++) {
        const uint8_t *yRow = y + (ptrdiff_t)row * width;
        // With rowsPerChroma 2, rows 0 and 1 share the first chroma row; with 1, every row has its
        // own.
        const uint8_t *cRow = chroma + (ptrdiff_t)(row / rowsPerChroma) * chromaPitch;
        uint32_t *out = ArgbRow(image, row);
        for (int x = 0; x < width; x++) {
            // For interleaved pairs with step 2 and 2 pixels per chroma, x 5 belongs to pair 2 and
            // reads U at byte 4 and V at byte 5.
            const uint8_t *c = cRow + (ptrdiff_t)(x / pixelsPerChroma) * step;
            out[x] = YuvToArgbPixel(yRow[x], c[uOffset], c[vOffset]);
        }
    }
}

// Packed layouts: four bytes per pixel pair holding two Y, one U and one V at the given offsets.
static void ConvertPacked(const uint8_t *data, int width, int height, int y0, int y1, int u, int v, PIXEL_IMAGE *image)
{
    for (int row = 0; row < height; row++) {
        const uint8_t *in = data + (ptrdiff_t)row * width * 2;
        uint32_t *out = ArgbRow(image, row);
        // Writes two pixels per round and therefore needs an even width, which CheckYuvTarget has
        // ensured; an odd one would write past the row.
        for (int x = 0; x < width; x += 2, in += 4) {
            out[x] = YuvToArgbPixel(in[y0], in[u], in[v]);
            out[x + 1] = YuvToArgbPixel(in[y1], in[u], in[v]);
        }
    }
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int InitializeBaseImage(void)
{
    // Start and end must alternate: a second start without an end between them returns -1 and
    // changes nothing.
    if (g_BaseImageStarted) return -1;
    g_BaseImageStarted = true;
    return 0;
}

int TerminateBaseImage(void)
{
    // Returns -1 when there was no start, so an extra call has no effect.
    if (!g_BaseImageStarted) return -1;
    g_BaseImageStarted = false;
    return 0;
}

// Checks the arguments, resolves the options into a CONVERT_JOB and hands it to RunConversion. The
// sizes of the buffers are not passed and nothing is clipped, so the caller has to make sure that
// the rectangle fits both sides, as BltImage does. The result is 0, or the largest index when
// palette indices are copied unchanged.
int ConvertPixels(void *dest, int destPitch, const COLOR_FORMAT *destFormat, const void *src, int srcPitch,
                  const COLOR_FORMAT *srcFormat, const void *mask, int maskPitch,
                  const COLOR_FORMAT *maskFormat, int destX, int destY, const IMAGE_RECT *srcRect,
                  int mirror, int keyToAlpha, uint32_t keyColor, int dither, int colorToZero,
                  int alphaFromRed, int skipKeyColor, int remapPalette)
{
    if (dest == nullptr || src == nullptr || destFormat == nullptr || srcFormat == nullptr || srcRect == nullptr)
        return WriteLog("ピクセル変換の引数が不正です\n");
    // Subtracted in 64 bits, because extreme corners would overflow an int before the range test
    // could catch them.
    const int64_t width = (int64_t)srcRect->Right - srcRect->Left, height = (int64_t)srcRect->Bottom - srcRect->Top;
    if (width <= 0 || height <= 0 || width > QV_IMAGE_MAX_SIDE || height > QV_IMAGE_MAX_SIDE || srcRect->Left < 0 ||
        srcRect->Top < 0 || destX < 0 || destY < 0 || destX > QV_IMAGE_MAX_SIDE || destY > QV_IMAGE_MAX_SIDE) {
        return WriteLogFormat("ピクセル変換の矩形が不正です(%d,%d)-(%d,%d) 転送先 (%d,%d)", srcRect->Left, srcRect->Top,
                              srcRect->Right, srcRect->Bottom, destX, destY);
    }

    CONVERT_JOB job;
    SetBuffer(&job.Dest, dest, destPitch, destFormat);
    SetBuffer(&job.Src, src, srcPitch, srcFormat);
    SetBuffer(&job.Mask, mask, maskPitch, maskFormat);
    // The mask's format is not tested here; an unusable one counts as alpha 0 later.
    if (job.Dest.Kind == KIND_INVALID || job.Src.Kind == KIND_INVALID)
        return WriteLog("ピクセル変換に対応していないカラーフォーマットです\n");
    // The pointer alone decides whether there is a mask.
    job.HasMask = mask != nullptr;
    job.DestX = destX, job.DestY = destY;
    job.Left = srcRect->Left, job.Top = srcRect->Top;
    job.Width = (int)width, job.Height = (int)height;
    job.Mirror = mirror != 0;
    // Other values than 1 and 2 mean no dithering.
    job.Dither = dither == 1 || dither == 2 ? dither : 0;
    job.ColorToZero = colorToZero != 0;
    job.AlphaFromRed = alphaFromRed != 0;
    job.KeyColor = keyColor;
    job.RemapPalette = remapPalette != 0;

    // From here the conflicts between options are settled. The order matters, since KeyToAlpha
    // depends on AlphaFromSource and AlphaFromRed being final.
    const bool destAlpha = job.Dest.Channels.Bits[ALPHA] != 0;
    const bool srcAlpha = job.Src.Channels.Bits[ALPHA] != 0;
    const bool anyFloat = job.Dest.Kind == KIND_FLOAT || job.Src.Kind == KIND_FLOAT;
    job.AlphaFromSource = destAlpha && (job.HasMask || srcAlpha);
    // A source with alpha of its own keeps it, and the mask is then not read.
    job.AlphaFromMask = destAlpha && job.HasMask && !srcAlpha && !anyFloat;
    // The key is the last choice for alpha: it applies only when the destination can store alpha
    // and neither mask, source alpha nor red supplies it.
    job.KeyToAlpha = keyToAlpha != 0 && !job.AlphaFromSource && destAlpha && !job.AlphaFromRed && !anyFloat;
    // Mirroring switches the skip off, so the key colour is then copied like any other.
    job.SkipKeyColor = skipKeyColor != 0 && !job.Mirror && !anyFloat;
    return RunConversion(job);
}

int BltImage(int srcX, int srcY, int width, int height, int destX, int destY, PIXEL_IMAGE *src, PIXEL_IMAGE *dest)
{
    // Compressed images are expanded in place, so even a source may have its format and pixels
    // replaced by this call.
    if (ExpandBlocks(src) != 0 || ExpandBlocks(dest) != 0) return -1;
    if (!HasPixels(src) || !HasPixels(dest)) return WriteLog("転送元か転送先のイメージが空です\n");
    // Kept in 64 bits so that a start plus a length cannot overflow while being clipped.
    int64_t sx = srcX, sy = srcY, dx = destX, dy = destY, w = width, h = height;
    ClipSpan(&sx, &dx, &w, src->Width, dest->Width);
    ClipSpan(&sy, &dy, &h, src->Height, dest->Height);
    // A rectangle entirely outside either image is not an error.
    if (w <= 0 || h <= 0) return 0;
    const IMAGE_RECT rect = {(int)sx, (int)sy, (int)(sx + w), (int)(sy + h)};
    // Plain copy with conversion: every option is off except the last, which translates palette
    // indices when the two palettes differ.
    const int result = ConvertPixels(dest->Pixels, dest->Pitch, &dest->Format, src->Pixels, src->Pitch, &src->Format,
                                     nullptr, 0, nullptr, (int)dx, (int)dy, &rect, 0, 0, 0, 0, 0, 0, 0, 1);
    // A palette copy returns its largest index, which must not be passed on as a failure.
    return result < 0 ? -1 : 0;
}

int BltImageWhole(int destX, int destY, PIXEL_IMAGE *src, PIXEL_IMAGE *dest)
{
    return BltImage(0, 0, src->Width, src->Height, destX, destY, src, dest);
}

int ScalingBltImage(int srcX1, int srcY1, int srcX2, int srcY2, PIXEL_IMAGE *src, int destX1, int destY1,
                    int destX2, int destY2, PIXEL_IMAGE *dest, int bilinear)
{
    if (CheckScaleRect(srcX1, srcY1, srcX2, srcY2, src) != 0 || CheckScaleRect(destX1, destY1, destX2, destY2, dest) != 0) {
        return WriteLogFormat("拡大縮小転送の矩形が不正です(%d,%d)-(%d,%d) → (%d,%d)-(%d,%d)", srcX1, srcY1, srcX2,
                              srcY2, destX1, destY1, destX2, destY2);
    }
    const int srcWidth = srcX2 - srcX1, srcHeight = srcY2 - srcY1;
    const int destWidth = destX2 - destX1, destHeight = destY2 - destY1;
    // With equal sizes the job is a plain blit, which converts whole rows and is far cheaper than
    // reading and writing single pixels.
    if (srcWidth == destWidth && srcHeight == destHeight)
        return BltImage(srcX1, srcY1, srcWidth, srcHeight, destX1, destY1, src, dest);
    if (ExpandBlocks(src) != 0 || ExpandBlocks(dest) != 0 || !HasPixels(src) || !HasPixels(dest)) return -1;
    // Source pixels per destination pixel with 16 fraction bits: 64 to 256 columns gives 0x4000, a
    // quarter pixel. CheckScaleRect has ruled out a divisor of 0.
    const int64_t stepX = ((int64_t)srcWidth << 16) / destWidth, stepY = ((int64_t)srcHeight << 16) / destHeight;
    if (bilinear) ScaleBilinear(srcX1, srcY1, stepX, stepY, src, destX1, destY1, destWidth, destHeight, dest);
    else ScaleNearest(srcX1, srcY1, stepX, stepY, src, destX1, destY1, destWidth, destHeight, dest);
    return 0;
}

int HalveImage(const COLOR_FORMAT *format, void *dest, int destPitch, const void *src, int srcPitch, int destX,
               int destY, int srcX, int srcY, int srcWidth, int srcHeight)
{
    // A side of 1 cannot be halved and stays 1, as happens in the last mip levels of a long image;
    // any other side has to be even so that the groups come out whole.
    const bool evenOrOne = (srcWidth == 1 || (srcWidth > 0 && srcWidth % 2 == 0)) &&
                           (srcHeight == 1 || (srcHeight > 0 && srcHeight % 2 == 0));
    if (!evenOrOne || srcWidth > QV_IMAGE_MAX_SIDE || srcHeight > QV_IMAGE_MAX_SIDE || destX < 0 || destY < 0 ||
        srcX < 0 || srcY < 0) {
        return WriteLogFormat("縮小するイメージのサイズが不正です(幅 %d 高さ %d)", srcWidth, srcHeight);
    }
    // 16 and 32 bits with channel masks only: averaging works on the fields of a pixel, which
    // palette indices and float channels do not have.
    if (format->BlockFormat != 0 || format->ChannelCount != 0 ||
        !((format->BitsPerPixel == 16 && format->BytesPerPixel == 2) || (format->BitsPerPixel == 32 && format->BytesPerPixel == 4)))
        return WriteLog("縮小できるのは 16 ビットか 32 ビットのイメージだけです\n");

    const int bytes = format->BytesPerPixel;
    // An 8x1 source forms groups of 2x1, so count is 2, shift is 1 and the result is 4x1.
    const int groupWidth = srcWidth == 1 ? 1 : 2, groupHeight = srcHeight == 1 ? 1 : 2;
    const int count = groupWidth * groupHeight, shift = count == 4 ? 2 : count == 2 ? 1 : 0;
    const uint8_t *s = static_cast<const uint8_t *>(src);
    uint8_t *d = static_cast<uint8_t *>(dest);
    for (int j = 0; j < srcHeight / groupHeight; j++) {
        for (int i = 0; i < srcWidth / groupWidth; i++) {
            uint32_t values[4];
            for (int k = 0; k < count; k++) {
                // k walks the group row by row: for 2x2 the offsets are (0,0), (1,0), (0,1),
                // (1,1), and for a group one pixel wide they are (0,0), (0,1).
                const int64_t x = srcX + (int64_t)i * groupWidth + k % groupWidth;
                const int64_t y = srcY + (int64_t)j * groupHeight + k / groupWidth;
                values[k] = LoadPixelValue(s + y * srcPitch + x * bytes, bytes);
            }
            StorePixelValue(d + (int64_t)(destY + j) * destPitch + (int64_t)(destX + i) * bytes, bytes,
                       AveragePixels(*format, values, count, shift));
        }
    }
    return 0;
}

int ClearImageRect(PIXEL_IMAGE *image, int x, int y, int width, int height)
{
    if (ExpandBlocks(image) != 0) return -1;
    // An empty image has nothing to clear and counts as success, unlike in the blits.
    if (!HasPixels(image)) return 0;
    // Clipped to the image: a rectangle partly outside clears only what lies inside.
    int64_t left = x < 0 ? 0 : x, top = y < 0 ? 0 : y;
    // Added in 64 bits against overflow. x -5 with width 10 gives left 0 and right 5.
    int64_t right = (int64_t)x + width, bottom = (int64_t)y + height;
    if (right > image->Width) right = image->Width;
    if (bottom > image->Height) bottom = image->Height;
    // left < right is tested as well, because a negative width would turn into a huge size_t in
    // memset.
    for (int64_t row = top; row < bottom && left < right; row++) {
        // Bytes of 0 mean transparent black where there is alpha, and index 0 in a palette image.
        memset(image->Pixels + row * image->Pitch + left * image->Format.BytesPerPixel, 0,
               (size_t)((right - left) * image->Format.BytesPerPixel));
    }
    return 0;
}

int MirrorImage(PIXEL_IMAGE *image)
{
    if (ExpandBlocks(image) != 0) return -1;
    if (!HasPixels(image)) return WriteLog("反転するイメージが空です\n");
    // Read after the expansion, since a compressed format has no single pixels to swap.
    const int bytes = image->Format.BytesPerPixel;
    if (bytes < 1 || bytes > 16) return WriteLog("反転できないピクセルサイズです\n");
    const int faces = GetImageFaceCount(image), levels = GetImageLevelCount(image);
    if (levels < 0) return LogTooManyLevels(image);
    for (int face = 0; face < faces; face++) {
        for (int level = 0; level < levels; level++) {
            PIXEL_IMAGE view;
            // The view describes one level within the image's own pixel memory, so changing its
            // rows changes the image.
            GetImageLevel(image, face, level, &view);
            MirrorRows(&view);
        }
    }
    return 0;
}

int PremultiplyImage(PIXEL_IMAGE *image)
{
    // Without alpha there is nothing to multiply. Tested before the expansion, so a compressed
    // image without alpha stays compressed.
    if (image->Format.AlphaBits == 0) return 0;
    if (ExpandBlocks(image) != 0) return -1;
    if (!HasPixels(image)) return WriteLog("乗算済みアルファに変換するイメージが空です\n");
    // Counted before the conversion below and still valid after it, because CreateArgb8Levels
    // takes over the face and level counts.
    const int faces = GetImageFaceCount(image), levels = GetImageLevelCount(image);
    if (levels < 0) return LogTooManyLevels(image);
    if (!IsExactArgb8(image->Format) && ConvertImageToArgb8(image) != 0) return -1;
    for (int face = 0; face < faces; face++) {
        for (int level = 0; level < levels; level++) {
            PIXEL_IMAGE view;
            GetImageLevel(image, face, level, &view);
            PremultiplyPixels(&view);
        }
    }
    return 0;
}

int ConvertImageToArgb8(PIXEL_IMAGE *image)
{
    // A complete second image is built first and takes the place of the old one only when every
    // level has been converted. A failure on the way leaves the caller's image usable, though
    // possibly already expanded from its blocks.
    if (ExpandBlocks(image) != 0) return -1;
    if (!HasPixels(image)) return WriteLog("A8R8G8B8 に変換するイメージが空です\n");
    const int faces = GetImageFaceCount(image), levels = GetImageLevelCount(image);
    if (levels < 0) return LogTooManyLevels(image);
    PIXEL_IMAGE argb;
    if (CreateArgb8Levels(image, &argb) != 0) return -1;
    for (int face = 0; face < faces; face++) {
        for (int level = 0; level < levels; level++) {
            PIXEL_IMAGE from, to;
            GetImageLevel(image, face, level, &from);
            GetImageLevel(&argb, face, level, &to);
            // The views have the same sides at the same face and level, so the whole level is
            // copied without clipping.
            if (BltImageWhole(0, 0, &from, &to) != 0) {
                ReleaseImage(&argb);
                return -1;
            }
        }
    }
    // The old pixels are released first, then the structure is overwritten. argb is not released
    // afterwards because its pixels now belong to image.
    ReleaseImage(image);
    *image = argb;
    return 0;
}

int YuvToArgbYv12(const void *data, int width, int height, PIXEL_IMAGE *image)
{
    if (CheckYuvTarget(data, width, height, image, 2) != 0) return -1;
    const uint8_t *y = static_cast<const uint8_t *>(data);
    // For 640 x 480 a chroma plane has 76800 bytes: V starts at byte 307200, right after Y, and U
    // at 384000.
    const ptrdiff_t planeSize = (ptrdiff_t)(width / 2) * (height / 2);
    const uint8_t *v = y + (ptrdiff_t)width * height, *u = v + planeSize;
    // U and V sit in separate planes: offsets from the V plane's pixel.
    ConvertPlanar(y, v, width / 2, u - v, 0, 1, width, height, 2, image, 2);
    return 0;
}

int YuvToArgbNv12(const void *data, int width, int height, PIXEL_IMAGE *image)
{
    if (CheckYuvTarget(data, width, height, image, 2) != 0) return -1;
    const uint8_t *y = static_cast<const uint8_t *>(data);
    // One chroma plane with U and V alternating, U first. Its rows are width bytes long, holding
    // width / 2 pairs, and each serves two rows of pixels.
    ConvertPlanar(y, y + (ptrdiff_t)width * height, width, 0, 1, 2, width, height, 2, image, 2);
    return 0;
}

int YuvToArgbNv11(const void *data, int width, int height, PIXEL_IMAGE *image)
{
    if (CheckYuvTarget(data, width, height, image, 4) != 0) return -1;
    const uint8_t *y = static_cast<const uint8_t *>(data);
    // Four pixels side by side share a pair, so a chroma row is width / 2 bytes, but every pixel
    // row has its own. This is why the width must be a multiple of 4.
    ConvertPlanar(y, y + (ptrdiff_t)width * height, width / 2, 0, 1, 2, width, height, 1, image, 4);
    return 0;
}

int YuvToArgbYuy2(const void *data, int width, int height, PIXEL_IMAGE *image)
{
    if (CheckYuvTarget(data, width, height, image, 2) != 0) return -1;
    // The four bytes of a pair are Y, U, Y, V.
    ConvertPacked(static_cast<const uint8_t *>(data), width, height, 0, 2, 1, 3, image);
    return 0;
}

int YuvToArgbUyvy(const void *data, int width, int height, PIXEL_IMAGE *image)
{
    if (CheckYuvTarget(data, width, height, image, 2) != 0) return -1;
    // The four bytes of a pair are U, Y, V, Y.
    ConvertPacked(static_cast<const uint8_t *>(data), width, height, 1, 3, 0, 2, image);
    return 0;
}

int YuvToArgbYvyu(const void *data, int width, int height, PIXEL_IMAGE *image)
{
    if (CheckYuvTarget(data, width, height, image, 2) != 0) return -1;
    // The four bytes of a pair are Y, V, Y, U: as in YUY2 with U and V exchanged.
    ConvertPacked(static_cast<const uint8_t *>(data), width, height, 0, 2, 3, 1, image);
    return 0;
}
