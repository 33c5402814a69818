// QvBaseImage: colour formats, single pixels and memory images.
//
// Owns the standard COLOR_FORMAT constructors and the general one, packing an 8-bit colour into a
// pixel value and back, pixel access, creating and releasing images, the size arithmetic every
// image allocation goes through, and half floats. Uses QvMemory and QvLog; block-compressed
// images are expanded through DecompressBlocks (QvImageDds.cpp) before a pixel is touched.
#include "QvBaseImage.h"

#include <cstring>

#include "QvImageDecoders.h"
#include "QvLog.h"
#include "QvMemory.h"

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// Lowest set bit and the run of set bits from there; 0 and 0 for an empty mask.
static void MeasureMask(uint32_t mask, uint8_t *shift, uint8_t *bits)
{
    *shift = 0;
    *bits = 0;
    if (mask == 0) return;
    int lowest = 0;
    while (((mask >> lowest) & 1u) == 0) lowest++;
    int width = 0;
    while (lowest + width < 32 && ((mask >> (lowest + width)) & 1u) != 0) width++;
    *shift = (uint8_t)lowest;
    *bits = (uint8_t)width;
}

// All bits of a pixel of bitsPerPixel bits (shifting a 32-bit value by 32 is undefined).
static uint32_t FullMask(int bitsPerPixel)
{
    if (bitsPerPixel >= 32) return 0xFFFFFFFFu;
    if (bitsPerPixel <= 0) return 0;
    return (1u << bitsPerPixel) - 1u;
}

// Whether a channel of `bits` bits is present: a width of 0, or wider than the 32-bit pixel value
// (the format record may come from a user's decoder), is no channel.
static bool IsChannelPresent(int bits)
{
    return bits > 0 && bits <= 32;
}

static uint32_t ClampTo8(int value)
{
    return value < 0 ? 0u : value > 255 ? 255u : (uint32_t)value;
}

// The field of one channel at its own width; 0 for an absent channel or a shift out of range.
static uint32_t ExtractChannel(uint32_t value, uint32_t mask, int shift)
{
    if (mask == 0 || shift >= 32) return 0;
    return (value & mask) >> shift;
}

// A channel field of `bits` bits scaled to 0-255 so that its maximum gives 255. An absent channel
// gives 0 (for width 0 the divisor would be 0).
static int ScaleTo8(uint32_t field, int bits)
{
    if (!IsChannelPresent(bits)) return 0;
    if (bits == 8) return (int)field;
    const uint64_t maximum = (bits == 32) ? 0xFFFFFFFFull : ((1ull << bits) - 1);
    return (int)((uint64_t)field * 255u / maximum);
}

// An 8-bit colour (clamped to 0-255) at a channel of `bits` bits, in place at `shift`. Narrower
// channels keep the top bits (truncating); wider ones scale so that 255 gives the channel's
// maximum, since shifting left would leave the low bits empty.
static uint32_t PlaceChannel(int value, int bits, int shift)
{
    if (!IsChannelPresent(bits) || shift >= 32) return 0;
    const uint32_t clamped = ClampTo8(value);
    uint32_t field;
    if (bits <= 8) {
        field = clamped >> (8 - bits);
    } else {
        const uint64_t maximum = (bits == 32) ? 0xFFFFFFFFull : ((1ull << bits) - 1);
        field = (uint32_t)((uint64_t)clamped * maximum / 255u);
    }
    return (uint32_t)((uint64_t)field << shift);
}

// A channel field at the top of a byte: narrow fields move up without bit replication, wide
// ones keep their top 8 bits; an absent channel gives 0.
static uint32_t ChannelToByte(uint32_t field, int bits)
{
    if (!IsChannelPresent(bits)) return 0;
    if (bits <= 8) return (field << (8 - bits)) & 0xFFu;
    return (field >> (bits - 8)) & 0xFFu;
}

// Whether (x, y) lies in the image's pixel block. Unsigned comparison: negatives fail too.
static bool IsInside(const PIXEL_IMAGE *image, int x, int y)
{
    return image->Pixels != nullptr && (unsigned)x < (unsigned)image->Width &&
           (unsigned)y < (unsigned)image->Height;
}

// The pixel's address; the caller has checked IsInside.
static uint8_t *PixelAddress(const PIXEL_IMAGE *image, int x, int y)
{
    return image->Pixels + (int64_t)y * image->Pitch + (int64_t)x * image->Format.BytesPerPixel;
}

// A mask format of one to four bytes: what the pixel functions handle.
static bool HasMaskPixels(const COLOR_FORMAT *format)
{
    return format->ChannelCount == 0 && format->BytesPerPixel >= 1 && format->BytesPerPixel <= 4;
}

static void SetStandardChannels(COLOR_FORMAT *format)
{
    format->BlockFormat = 0;
    format->ChannelCount = 0;
    format->ChannelBits = 0;
    format->IsFloat = 0;
    format->RedBits = 8, format->RedShift = 16, format->RedMask = 0xFF0000u;
    format->GreenBits = 8, format->GreenShift = 8, format->GreenMask = 0xFF00u;
    format->BlueBits = 8, format->BlueShift = 0, format->BlueMask = 0xFFu;
    format->AlphaBits = 0, format->AlphaShift = 0, format->AlphaMask = 0;
}

//------------------------------------------------------------------------------------------------
// Functions: sizes
//------------------------------------------------------------------------------------------------

int ComputeImageSize(int64_t width, int64_t height, int64_t bytesPerPixel, uint32_t *size)
{
    *size = 0;
    if (width < 1 || width > QV_IMAGE_MAX_SIDE || height < 1 || height > QV_IMAGE_MAX_SIDE) return -1;
    if (bytesPerPixel < 1 || bytesPerPixel > 64) return -1;
    // At most 2^15 x 2^15 x 2^6: no overflow in 64 bits.
    const int64_t total = width * height * bytesPerPixel;
    if (total > (int64_t)QV_IMAGE_MAX_BYTES) return -1;
    *size = (uint32_t)total;
    return 0;
}

int ComputeByteCount(uint64_t a, uint64_t b, uint32_t *size)
{
    *size = 0;
    if (a != 0 && b > (uint64_t)QV_IMAGE_MAX_BYTES / a) return -1;
    *size = (uint32_t)(a * b);
    return 0;
}

int64_t GetMipLevelSize(const COLOR_FORMAT *format, int width, int height, int level)
{
    if (width < 0 || height < 0 || level < 0) return -1;
    int64_t w = level >= 31 ? 0 : (int64_t)(width >> level);
    int64_t h = level >= 31 ? 0 : (int64_t)(height >> level);
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    if (format->BlockFormat == 0) return w * format->BytesPerPixel * h;
    if (format->BlockFormat > 5) return -1;
    const int64_t blockBytes = format->BlockFormat == 1 ? 8 : 16;
    return ((w + 3) / 4) * ((h + 3) / 4) * blockBytes;
}

//------------------------------------------------------------------------------------------------
// Functions: formats
//------------------------------------------------------------------------------------------------

int MakePaletteFormat(COLOR_FORMAT *format)
{
    SetStandardChannels(format);
    format->BytesPerPixel = 1;
    format->BitsPerPixel = 8;
    format->PadMask = 0xFF000000u;
    return 0;
}

int MakeXrgb8Format(COLOR_FORMAT *format)
{
    SetStandardChannels(format);
    format->BytesPerPixel = 4;
    format->BitsPerPixel = 32;
    format->PadMask = 0xFF000000u;
    format->PadShift = 24;
    format->PadBits = 8;
    return 0;
}

int MakeArgb8Format(COLOR_FORMAT *format)
{
    SetStandardChannels(format);
    format->BytesPerPixel = 4;
    format->BitsPerPixel = 32;
    format->AlphaBits = 8, format->AlphaShift = 24, format->AlphaMask = 0xFF000000u;
    format->PadMask = 0;
    return 0;
}

int MakeRgb8Format(COLOR_FORMAT *format)
{
    SetStandardChannels(format);
    format->BytesPerPixel = 3;
    format->BitsPerPixel = 24;
    format->PadMask = 0;
    return 0;
}

int MakeGrayFormat(COLOR_FORMAT *format)
{
    MakePaletteFormat(format);
    for (int i = 0; i < 256; i++) {
        format->Palette[i].Blue = format->Palette[i].Green = format->Palette[i].Red = (uint8_t)i;
        format->Palette[i].Reserved = 0;
    }
    return 0;
}

int MakeColorFormat(COLOR_FORMAT *format, int bitsPerPixel, uint32_t redMask, uint32_t greenMask,
                    uint32_t blueMask, uint32_t alphaMask, int channelCount, int channelBits, int isFloat)
{
    memset(format, 0, sizeof(*format));
    if (channelCount != 0 && channelBits != 0) {
        format->ChannelCount = (uint8_t)channelCount;
        format->ChannelBits = (uint8_t)channelBits;
        format->IsFloat = (uint8_t)isFloat;
        format->BytesPerPixel = (uint8_t)(channelCount * channelBits / 8);
        return 0;
    }
    format->BytesPerPixel = (uint8_t)(bitsPerPixel / 8);
    format->BitsPerPixel = (uint8_t)bitsPerPixel;
    format->RedMask = redMask;
    format->GreenMask = greenMask;
    format->BlueMask = blueMask;
    format->AlphaMask = alphaMask;
    MeasureMask(redMask, &format->RedShift, &format->RedBits);
    MeasureMask(greenMask, &format->GreenShift, &format->GreenBits);
    MeasureMask(blueMask, &format->BlueShift, &format->BlueBits);
    MeasureMask(alphaMask, &format->AlphaShift, &format->AlphaBits);
    format->PadMask = FullMask(bitsPerPixel) & ~(redMask | greenMask | blueMask | alphaMask);
    MeasureMask(format->PadMask, &format->PadShift, &format->PadBits);
    return 0;
}

int UpdatePadMask(COLOR_FORMAT *format)
{
    const int used = format->RedBits + format->GreenBits + format->BlueBits + format->AlphaBits;
    if (used == format->BitsPerPixel) {
        format->PadMask = 0;
    } else {
        format->PadMask = FullMask(format->BitsPerPixel) &
                          ~(format->RedMask | format->GreenMask | format->BlueMask | format->AlphaMask);
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: colours and pixels
//------------------------------------------------------------------------------------------------

uint32_t PackColor(const COLOR_FORMAT *format, int red, int green, int blue, int alpha)
{
    if (format->BytesPerPixel == 1) {
        // The nearest palette entry; the first of equally near entries wins. Clamped like the
        // channels below, the distance stays far inside its range.
        const int r = (int)ClampTo8(red), g = (int)ClampTo8(green), b = (int)ClampTo8(blue);
        int best = 0;
        int bestDistance = INT32_MAX;
        for (int i = 0; i < 256; i++) {
            const PALETTE_ENTRY &entry = format->Palette[i];
            const int db = entry.Blue - b, dg = entry.Green - g, dr = entry.Red - r;
            const int distance = db * db + dg * dg + dr * dr;
            if (distance < bestDistance) bestDistance = distance, best = i;
        }
        return (uint32_t)best;
    }
    uint32_t value = PlaceChannel(red, format->RedBits, format->RedShift) |
                     PlaceChannel(green, format->GreenBits, format->GreenShift) |
                     PlaceChannel(blue, format->BlueBits, format->BlueShift) | format->PadMask;
    if (format->AlphaBits != 0) value |= PlaceChannel(alpha, format->AlphaBits, format->AlphaShift);
    return value;
}

int UnpackColor(const COLOR_FORMAT *format, uint32_t value, int *red, int *green, int *blue, int *alpha)
{
    // ScaleTo8 keeps 8-bit fields as they are, so one path covers both layouts.
    if (red) *red = ScaleTo8(ExtractChannel(value, format->RedMask, format->RedShift), format->RedBits);
    if (green) *green = ScaleTo8(ExtractChannel(value, format->GreenMask, format->GreenShift), format->GreenBits);
    if (blue) *blue = ScaleTo8(ExtractChannel(value, format->BlueMask, format->BlueShift), format->BlueBits);
    if (alpha) *alpha = ScaleTo8(ExtractChannel(value, format->AlphaMask, format->AlphaShift), format->AlphaBits);
    return 0;
}

uint32_t ReadPixelArgb8(const PIXEL_IMAGE *image, int x, int y)
{
    // Block images cannot be expanded through a const image: they read 0 like a palette image.
    const COLOR_FORMAT &f = image->Format;
    if (!IsInside(image, x, y) || f.BlockFormat != 0 || f.ChannelCount != 0) return 0;
    if (f.BytesPerPixel < 2 || f.BytesPerPixel > 4) return 0;
    const uint32_t v = LoadPixelValue(PixelAddress(image, x, y), f.BytesPerPixel);
    uint32_t result = ChannelToByte(ExtractChannel(v, f.BlueMask, f.BlueShift), f.BlueBits) |
                      ChannelToByte(ExtractChannel(v, f.GreenMask, f.GreenShift), f.GreenBits) << 8 |
                      ChannelToByte(ExtractChannel(v, f.RedMask, f.RedShift), f.RedBits) << 16;
    if (f.AlphaBits != 0) result |= ChannelToByte(ExtractChannel(v, f.AlphaMask, f.AlphaShift), f.AlphaBits) << 24;
    return result;
}

int SetImagePixel(PIXEL_IMAGE *image, int x, int y, int red, int green, int blue, int alpha)
{
    if (image->Format.BlockFormat != 0 && DecompressBlocks(image) != 0) return -1;
    if (!IsInside(image, x, y) || !HasMaskPixels(&image->Format)) return -1;
    StorePixelValue(PixelAddress(image, x, y), image->Format.BytesPerPixel,
                    PackColor(&image->Format, red, green, blue, alpha));
    return 0;
}

int GetImagePixel(PIXEL_IMAGE *image, int x, int y, int *red, int *green, int *blue, int *alpha)
{
    if (image->Format.BlockFormat != 0 && DecompressBlocks(image) != 0) return -1;
    if (!IsInside(image, x, y) || !HasMaskPixels(&image->Format)) return -1;
    const uint8_t *at = PixelAddress(image, x, y);
    if (image->Format.BytesPerPixel == 1) {
        const PALETTE_ENTRY &entry = image->Format.Palette[*at];
        if (red) *red = entry.Red;
        if (green) *green = entry.Green;
        if (blue) *blue = entry.Blue;
        if (alpha) *alpha = entry.Reserved;
        return 0;
    }
    return UnpackColor(&image->Format, LoadPixelValue(at, image->Format.BytesPerPixel), red, green, blue, alpha);
}

float HalfToFloat(uint16_t half)
{
    const uint32_t sign = (uint32_t)(half >> 15) << 31;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);    // infinity, NaN
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;    // signed zero
    } else {
        // Subnormal: normalise the mantissa, one exponent step per shift.
        int e = 113;
        while ((mantissa & 0x400u) == 0) mantissa <<= 1, e--;
        bits = sign | ((uint32_t)e << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float result;
    memcpy(&result, &bits, sizeof(result));
    return result;
}

uint16_t FloatToHalf(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const uint16_t sign = (uint16_t)((bits >> 16) & 0x8000u);
    const int exponent = (int)((bits >> 23) & 0xFFu);
    const uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFF) return (uint16_t)(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
    const int e = exponent - 112;
    if (e >= 31) return (uint16_t)(sign | 0x7C00u);
    if (e > 0) return (uint16_t)(sign | (uint32_t)e << 10 | mantissa >> 13);
    if (e < -10) return sign;
    // Subnormal half: the implicit bit joins the mantissa, shifted down.
    return (uint16_t)(sign | ((mantissa | 0x800000u) >> (14 - e)));
}

//------------------------------------------------------------------------------------------------
// Functions: images
//------------------------------------------------------------------------------------------------

int CreateImage(int width, int height, const COLOR_FORMAT *format, PIXEL_IMAGE *image)
{
    memset(image, 0, sizeof(*image));
    image->Format = *format;
    uint32_t size = 0;
    if (format->BytesPerPixel == 0 || ComputeImageSize(width, height, format->BytesPerPixel, &size) != 0) {
        WriteLogFormat("イメージのサイズが不正です(幅 %d 高さ %d 1ピクセル %d byte)", width, height,
                       format->BytesPerPixel);
        return -1;
    }
    const int64_t pitch = ((int64_t)width * format->BytesPerPixel + 3) / 4 * 4;
    if (ComputeByteCount((uint64_t)pitch, (uint64_t)height, &size) != 0) {
        WriteLogFormat("イメージのサイズが大きすぎます(幅 %d 高さ %d)", width, height);
        return -1;
    }
    image->Width = width;
    image->Height = height;
    image->Pitch = (int)pitch;
    image->Pixels = static_cast<uint8_t *>(MemAlloc((int)size, __FILE__, __LINE__));
    if (image->Pixels == nullptr) {
        WriteLogFormat("イメージ用のメモリの確保に失敗しました(%u byte)", size);
        return -1;
    }
    return 0;
}

int CreateArgb8Image(int width, int height, PIXEL_IMAGE *image)
{
    COLOR_FORMAT format;
    memset(&format, 0, sizeof(format));
    MakeArgb8Format(&format);
    return CreateImage(width, height, &format, image);
}

int CreateXrgb8Image(int width, int height, PIXEL_IMAGE *image)
{
    COLOR_FORMAT format;
    memset(&format, 0, sizeof(format));
    MakeXrgb8Format(&format);
    return CreateImage(width, height, &format, image);
}

int ReleaseImage(PIXEL_IMAGE *image)
{
    if (image->Pixels != nullptr) MemFree(image->Pixels);
    memset(image, 0, sizeof(*image));
    return 0;
}

int64_t GetImageDataSize(const PIXEL_IMAGE *image)
{
    const COLOR_FORMAT *format = &image->Format;
    if (format->BlockFormat > 5 || image->Width < 0 || image->Height < 0) return -1;
    // The first level of an uncompressed image keeps its own pitch (rows may be padded).
    int64_t total = format->BlockFormat == 0 ? (int64_t)image->Pitch * image->Height
                                             : GetMipLevelSize(format, image->Width, image->Height, 0);
    const int levels = image->MipCount < 1 ? 1 : image->MipCount;
    for (int level = 1; level < levels; level++) {
        total += GetMipLevelSize(format, image->Width, image->Height, level);
        // From where both sides are 1 every further level has the same size.
        if ((image->Width >> level) <= 1 && (image->Height >> level) <= 1) {
            total += (int64_t)(levels - 1 - level) * GetMipLevelSize(format, 1, 1, 0);
            break;
        }
    }
    return total;
}

int GetImageFaceCount(const PIXEL_IMAGE *image)
{
    return image->FaceCount == 6 ? 6 : 1;
}

int GetImageLevelCount(const PIXEL_IMAGE *image)
{
    const int levels = image->MipCount > 1 ? image->MipCount : 1;
    int chain = 1;
    for (int side = image->Width > image->Height ? image->Width : image->Height; side > 1; side >>= 1) chain++;
    return levels > chain ? -1 : levels;
}

int GetImageLevel(const PIXEL_IMAGE *image, int face, int level, PIXEL_IMAGE *view)
{
    memset(view, 0, sizeof(*view));
    const int levels = GetImageLevelCount(image);
    if (image->Format.BlockFormat != 0 || image->Pixels == nullptr || image->Width < 1 || image->Height < 1 ||
        face < 0 || face >= GetImageFaceCount(image) || level < 0 || level >= levels) {
        return -1;
    }
    // The chain is at most 16 levels long (sides up to 32768), so the walk costs nothing.
    int64_t offset = (int64_t)face * GetImageDataSize(image);
    for (int l = 0; l < level; l++) {
        offset += l == 0 ? (int64_t)image->Pitch * image->Height
                         : GetMipLevelSize(&image->Format, image->Width, image->Height, l);
    }
    view->Format = image->Format;
    view->Width = (image->Width >> level) > 1 ? image->Width >> level : 1;
    view->Height = (image->Height >> level) > 1 ? image->Height >> level : 1;
    view->Pitch = level == 0 ? image->Pitch : view->Width * image->Format.BytesPerPixel;
    view->Pixels = image->Pixels + offset;
    return 0;
}
