// Colour formats and memory images: packing and unpacking colours (narrow, 8-bit and wide
// channels), the general format constructor, single pixels with their bounds, image creation with
// its size limits, the byte counts of mipmap chains, and half floats.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "QvBaseImage.h"
#include "QvImageDecoders.h"

namespace {

// Builds an integer layout from its channel masks. The three trailing zeros leave out the
// channel-count form of MakeColorFormat, which the half-float case further down uses with 4, 16, 1
// and zero masks.
COLOR_FORMAT Masks(int bits, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha)
{
    COLOR_FORMAT format;
    MakeColorFormat(&format, bits, red, green, blue, alpha, 0, 0, 0);
    return format;
}

// Runs one of the library's ready-made format builders. The structure is zeroed first so that any
// field the builder does not set is 0 rather than stack garbage; the builder's return value is
// ignored.
COLOR_FORMAT Standard(int (*make)(COLOR_FORMAT *))
{
    COLOR_FORMAT format;
    memset(&format, 0, sizeof(format));
    make(&format);
    return format;
}

const COLOR_FORMAT R5G6B5 = Masks(16, 0xF800, 0x07E0, 0x001F, 0);
// The masks cover 15 of the 16 bits, so bit 15 belongs to no channel. Several tests rely on that
// bit showing up as PadMask and being set in packed colours.
const COLOR_FORMAT X1R5G5B5 = Masks(16, 0x7C00, 0x03E0, 0x001F, 0);
const COLOR_FORMAT A2R10G10B10 = Masks(32, 0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000);
// A layout read from a file with an empty green mask.
const COLOR_FORMAT NoGreen = Masks(16, 0xF800, 0, 0x001F, 0);

// Releases the image at the end of a test, whatever happened.
struct ScopedImage {
    PIXEL_IMAGE Image;
    // Zeroing gives the destructor a defined image to release even when a test stops before
    // CreateImage or creation is refused.
    ScopedImage() { memset(&Image, 0, sizeof(Image)); }
    ~ScopedImage() { ReleaseImage(&Image); }
};

}  // namespace

// Three conversions meet here. Narrow channels drop low bits (8, 4, 8 in R5G6B5 becomes 1, 1, 1,
// so 0x0800 + 0x0020 + 0x0001 = 0x0821). Wider ones scale by their maximum with truncation (128 x
// 1023 / 255 = 513). Bits that no channel owns come out set, which is why NoGreen yields its green
// position 0x07E0 as ones.
TEST(BaseImage, PackColorTruncatesNarrowsAndWidens)
{
    struct Case {
        const char *Name;
        COLOR_FORMAT Format;
        int Red, Green, Blue, Alpha;
        uint32_t Expected;
    };
    const Case cases[] = {
        {"R5G6B5 white", R5G6B5, 255, 255, 255, 255, 0xFFFF},
        {"R5G6B5 low bits dropped", R5G6B5, 8, 4, 8, 0, 0x0821},
        {"XRGB8 sets the unused byte, ignores alpha", Standard(MakeXrgb8Format), 1, 2, 3, 4, 0xFF010203u},
        {"ARGB8", Standard(MakeArgb8Format), 255, 64, 32, 128, 0x80FF4020u},
        {"X1R5G5B5 unused bit set", X1R5G5B5, 0, 0, 0, 0, 0x8000},
        {"10-bit channels reach their maximum", A2R10G10B10, 255, 0, 255, 255, 0xFFF003FFu},
        {"10-bit mid grey", A2R10G10B10, 128, 128, 128, 0, (513u << 20) | (513u << 10) | 513u},
        {"out-of-range colours are clamped", R5G6B5, 300, -5, 255, 0, 0xF81F},
        {"an absent channel contributes nothing", NoGreen, 255, 255, 255, 0, 0xF81F | 0x07E0},
    };
    // The case name goes into the failure message, since all rows share this one assertion.
    for (const Case &c : cases) {
        EXPECT_EQ(PackColor(&c.Format, c.Red, c.Green, c.Blue, c.Alpha), c.Expected) << c.Name;
    }
}

// For a palette format the packed value is an index, found by the smallest colour distance; a
// later entry at the same distance does not replace an earlier one.
TEST(BaseImage, PackColorIntoPaletteTakesTheFirstNearestEntry)
{
    COLOR_FORMAT palette = Standard(MakeGrayFormat);
    for (int i = 0; i < 256; i++) palette.Palette[i] = {200, 200, 200, 0};
    // Two identical entries make a tie at distance 0, so the search has to return 3 and not 7.
    palette.Palette[3] = palette.Palette[7] = {30, 20, 10, 0};    // blue, green, red
    palette.Palette[9] = {40, 20, 10, 0};
    EXPECT_EQ(PackColor(&palette, 10, 20, 30, 0), 3u);
    // Blue 39 is 9 away from entry 3 but only 1 away from entry 9, with red and green equal.
    EXPECT_EQ(PackColor(&palette, 10, 20, 39, 255), 9u);    // alpha plays no part
    EXPECT_EQ(PackColor(&palette, 250, 250, 250, 0), 0u);   // ties among the grey entries: index 0

    // Colours outside 0-255 are clamped first, as for mask formats (their distance overflowed).
    const COLOR_FORMAT grey = Standard(MakeGrayFormat);
    EXPECT_EQ(PackColor(&grey, INT_MAX, INT_MAX, INT_MAX, 0), 255u);
    EXPECT_EQ(PackColor(&grey, INT_MIN, INT_MIN, INT_MIN, 0), 0u);
    // Clamped to (255, 0, 255), this has no exact grey. The sum of squared differences, 2 x (255 -
    // v)² + v², is smallest at v = 510 / 3 = 170, so the result also pins the metric: a sum of
    // absolute differences would pick 255.
    EXPECT_EQ(PackColor(&grey, INT_MAX, INT_MIN, INT_MAX, 0), 170u);
}

// Unpacking computes value x 255 / channel maximum and truncates. In 0x8410 red is 16, giving 16 x
// 255 / 31 = 131, and green is 32, giving 32 x 255 / 63 = 129. The 2-bit alpha value 1 becomes 255
// / 3 = 85.
TEST(BaseImage, UnpackColorScalesEachChannelToItsMaximum)
{
    struct Case {
        const char *Name;
        COLOR_FORMAT Format;
        uint32_t Value;
        int Red, Green, Blue, Alpha;
    };
    const Case cases[] = {
        {"ARGB8", Standard(MakeArgb8Format), 0x80FF4020u, 255, 64, 32, 128},
        {"R5G6B5", R5G6B5, 0x8410, 131, 129, 131, 0},
        {"R5G6B5 white", R5G6B5, 0xFFFF, 255, 255, 255, 0},
        {"XRGB8 has no alpha", Standard(MakeXrgb8Format), 0xFF102030u, 0x10, 0x20, 0x30, 0},
        {"10-bit channels", A2R10G10B10, 0xFFFFFFFFu, 255, 255, 255, 255},
        {"10-bit half", A2R10G10B10, (512u << 20) | 0x40000000u, 127, 0, 0, 85},
        {"a channel of width 0 gives 0", NoGreen, 0xFFFF, 255, 0, 255, 0},
    };
    for (const Case &c : cases) {
        // Starting at -1, a value no channel can yield, shows that absent channels are written as
        // 0 and not just left alone.
        int r = -1, g = -1, b = -1, a = -1;
        EXPECT_EQ(UnpackColor(&c.Format, c.Value, &r, &g, &b, &a), 0);
        EXPECT_EQ(r, c.Red) << c.Name;
        EXPECT_EQ(g, c.Green) << c.Name;
        EXPECT_EQ(b, c.Blue) << c.Name;
        EXPECT_EQ(a, c.Alpha) << c.Name;
    }
    int green = -1;
    // Output pointers are optional: a caller may pass null for the channels it does not want.
    EXPECT_EQ(UnpackColor(&R5G6B5, 0x07E0, nullptr, &green, nullptr, nullptr), 0);
    EXPECT_EQ(green, 255);
}

TEST(BaseImage, MakeColorFormatMeasuresMasksAndUnusedBits)
{
    const COLOR_FORMAT &x = X1R5G5B5;
    // The padding is what remains of the pixel's bits after the channel masks: 0xFFFF without
    // 0x7FFF leaves 0x8000, one bit wide at shift 15.
    EXPECT_EQ(x.PadMask, 0x8000u);
    EXPECT_EQ(x.PadShift, 15);
    EXPECT_EQ(x.PadBits, 1);
    EXPECT_EQ(x.BytesPerPixel, 2);
    EXPECT_EQ(x.RedShift, 10);
    EXPECT_EQ(x.RedBits, 5);
    EXPECT_EQ(x.AlphaBits, 0);

    EXPECT_EQ(A2R10G10B10.PadMask, 0u);
    EXPECT_EQ(A2R10G10B10.AlphaShift, 30);
    EXPECT_EQ(A2R10G10B10.GreenBits, 10);
    // A mask filling the whole value is the edge case for measuring widths: the run of ones does
    // not end before bit 31.
    const COLOR_FORMAT whole = Masks(32, 0xFFFFFFFFu, 0, 0, 0);
    EXPECT_EQ(whole.RedBits, 32);
    EXPECT_EQ(whole.PadMask, 0u);

    COLOR_FORMAT halves;
    // With no masks, the size follows from the channels: 4 x 16 bits is 8 bytes. BitsPerPixel
    // stays 0 as passed in.
    MakeColorFormat(&halves, 0, 0, 0, 0, 0, 4, 16, 1);
    EXPECT_EQ(halves.BytesPerPixel, 8);
    EXPECT_EQ(halves.IsFloat, 1);
    EXPECT_EQ(halves.BitsPerPixel, 0);

    COLOR_FORMAT shrunk = X1R5G5B5;
    // Cutting the pixel to 15 bits drops the unused bit out of range, so UpdatePadMask finds no
    // padding. PadShift means nothing while PadMask is 0, so code must test the mask first.
    shrunk.BitsPerPixel = 15;
    UpdatePadMask(&shrunk);
    EXPECT_EQ(shrunk.PadMask, 0u);
    EXPECT_EQ(shrunk.PadShift, 15);    // left as it was
}

// Unlike UnpackColor, this reader only shifts: narrow channels move to the top of the byte with
// zeros below (31 becomes 0xF8, 63 becomes 0xFC) and wide ones lose low bits (0x155 >> 2 = 0x55).
// White in R5G6B5 therefore reads as F8FCF8 here but unpacks to 255, 255, 255.
TEST(BaseImage, ReadPixelArgb8PlacesChannelsAtTheTopOfTheirBytes)
{
    struct Case {
        COLOR_FORMAT Format;
        uint32_t Value;
        uint32_t Expected;
    };
    const Case cases[] = {
        {R5G6B5, 0xFFFF, 0x00F8FCF8u},
        {Standard(MakeArgb8Format), 0x80FF4020u, 0x80FF4020u},
        {Standard(MakeRgb8Format), 0x123456, 0x00123456u},
        {A2R10G10B10, 0xFFFFFFFFu, 0xC0FFFFFFu},    // 2-bit alpha: no bit replication
        {A2R10G10B10, (0x155u << 20) | 0x80000000u, 0x80550000u},
    };
    for (const Case &c : cases) {
        ScopedImage image;
        ASSERT_EQ(CreateImage(3, 2, &c.Format, &image.Image), 0);
        memset(image.Image.Pixels, 0, (size_t)image.Image.Pitch * 2);
        // Addresses the last pixel of the second row through Pitch, so the reader must step by the
        // padded row size and not by width times pixel size.
        uint8_t *at = image.Image.Pixels + image.Image.Pitch + 2 * c.Format.BytesPerPixel;
        // Pixel values are stored with the low byte first, whatever the pixel size.
        for (int i = 0; i < c.Format.BytesPerPixel; i++) at[i] = (uint8_t)(c.Value >> (8 * i));
        EXPECT_EQ(ReadPixelArgb8(&image.Image, 2, 1), c.Expected) << std::hex << c.Value;
        // Out-of-bounds reads give 0, which a caller cannot tell from a transparent black pixel;
        // GetImagePixel reports an error code instead.
        EXPECT_EQ(ReadPixelArgb8(&image.Image, 3, 1), 0u);
        EXPECT_EQ(ReadPixelArgb8(&image.Image, -1, 0), 0u);
    }
}

// A channel wider than the 32-bit pixel value cannot be one: whatever its mask, it reads, unpacks
// and packs as absent, like a channel of width 0, and the other channels are unaffected.
TEST(BaseImage, ChannelsWiderThan32BitsAreAbsent)
{
    for (int bits : {33, 40, 41, 64, 255}) {
        SCOPED_TRACE(bits);
        COLOR_FORMAT format = Standard(MakeArgb8Format);
        // Only the width changes; the red mask stays in place. Red's bits therefore do not count
        // as padding and pack as 0, unlike those of NoGreen, which come out as ones.
        format.RedBits = (uint8_t)bits;
        ScopedImage image;
        ASSERT_EQ(CreateImage(1, 1, &format, &image.Image), 0);
        const uint32_t value = 0x80FF4020u;
        memcpy(image.Image.Pixels, &value, 4);
        EXPECT_EQ(ReadPixelArgb8(&image.Image, 0, 0), 0x80004020u);
        int r = -1, g = -1, b = -1, a = -1;
        EXPECT_EQ(UnpackColor(&format, value, &r, &g, &b, &a), 0);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(g, 0x40);
        EXPECT_EQ(b, 0x20);
        EXPECT_EQ(a, 0x80);
        EXPECT_EQ(PackColor(&format, 255, 0x40, 0x20, 0x80), 0x80004020u);
    }
}

TEST(BaseImage, SizesAreCheckedBeforeAnyAllocation)
{
    uint32_t size = 1;
    EXPECT_EQ(ComputeImageSize(32768, 4096, 4, &size), 0);
    // 32768 x 4096 x 4 is exactly 512 MiB, the largest size accepted; one more row is refused. A
    // refused size is also set to 0, so a stale value cannot reach an allocation.
    EXPECT_EQ(size, 512u * 1024 * 1024);
    EXPECT_EQ(ComputeImageSize(32768, 4097, 4, &size), -1);
    EXPECT_EQ(size, 0u);
    // The side limit of 32768 applies by itself, however small the total is.
    EXPECT_EQ(ComputeImageSize(32769, 1, 1, &size), -1);
    EXPECT_EQ(ComputeImageSize(0, 1, 1, &size), -1);
    EXPECT_EQ(ComputeImageSize(1, -1, 1, &size), -1);
    EXPECT_EQ(ComputeImageSize(1, 1, 0, &size), -1);
    EXPECT_EQ(ComputeByteCount(6, 1u << 20, &size), 0);
    EXPECT_EQ(size, 6u << 20);
    EXPECT_EQ(ComputeByteCount(1ull << 32, 1ull << 32, &size), -1);    // wraps to 0 in 64 bits
    // A zero count is valid here and gives 0 bytes, even beside the largest factor, whereas
    // ComputeImageSize refuses a zero dimension.
    EXPECT_EQ(ComputeByteCount(0, ~0ull, &size), 0);
    EXPECT_EQ(size, 0u);

    // 32768 x 32768 passes the side limit but needs 2^32 bytes, which would wrap to 0 in a 32-bit
    // size.
    const int sides[][2] = {{0, 4}, {4, 0}, {-3, 4}, {32769, 1}, {32768, 32768}, {INT32_MAX, INT32_MAX}};
    for (const auto &side : sides) {
        ScopedImage image;
        EXPECT_EQ(CreateArgb8Image(side[0], side[1], &image.Image), -1) << side[0] << "x" << side[1];
        EXPECT_EQ(image.Image.Pixels, nullptr);
    }
}

TEST(BaseImage, CreateImagePadsRowsToFourBytes)
{
    const COLOR_FORMAT rgb = Standard(MakeRgb8Format);
    // Pairs of width and expected pitch: width x 3 bytes rounded up to a multiple of 4, so 5
    // pixels take 15 bytes and a pitch of 16.
    const int widths[][2] = {{1, 4}, {3, 12}, {4, 12}, {5, 16}};
    for (const auto &w : widths) {
        ScopedImage image;
        ASSERT_EQ(CreateImage(w[0], 2, &rgb, &image.Image), 0);
        EXPECT_EQ(image.Image.Pitch, w[1]);
        EXPECT_EQ(image.Image.Width, w[0]);
        EXPECT_EQ(image.Image.MipCount, 0);
        EXPECT_EQ(image.Image.FaceCount, 0);
        EXPECT_EQ(GetImageDataSize(&image.Image), w[1] * 2);
    }
    ScopedImage xrgb;
    ASSERT_EQ(CreateXrgb8Image(2, 2, &xrgb.Image), 0);
    EXPECT_EQ(xrgb.Image.Format.PadMask, 0xFF000000u);
    // The guard releases this image a second time at the end of the scope, so the first release
    // has to leave Pixels null.
    ReleaseImage(&xrgb.Image);
    EXPECT_EQ(xrgb.Image.Pixels, nullptr);
    EXPECT_EQ(xrgb.Image.Width, 0);
}

TEST(BaseImage, PixelsOutsideTheImageAreRefusedAndNothingIsWritten)
{
    ScopedImage image;
    ASSERT_EQ(CreateImage(3, 3, &R5G6B5, &image.Image), 0);
    // A row holds 6 bytes of pixels in a pitch of 8. The snapshot includes the 2 padding bytes,
    // where an unchecked write at x = 3 would land.
    const size_t bytes = (size_t)image.Image.Pitch * 3;
    memset(image.Image.Pixels, 0x5A, bytes);
    const std::vector<uint8_t> before(image.Image.Pixels, image.Image.Pixels + bytes);
    const int outside[][2] = {{-1, 0}, {0, -1}, {3, 0}, {0, 3}, {INT32_MIN, 1}};
    for (const auto &p : outside) {
        EXPECT_EQ(SetImagePixel(&image.Image, p[0], p[1], 1, 2, 3, 4), -1);
        int r;
        EXPECT_EQ(GetImagePixel(&image.Image, p[0], p[1], &r, nullptr, nullptr, nullptr), -1);
    }
    // The comparison covers only the buffer itself; for positions before or after it, the -1
    // results above are the evidence.
    EXPECT_EQ(std::vector<uint8_t>(image.Image.Pixels, image.Image.Pixels + bytes), before);

    ASSERT_EQ(SetImagePixel(&image.Image, 2, 2, 255, 128, 0, 0), 0);
    int r = 0, g = 0, b = 0, a = 0;
    ASSERT_EQ(GetImagePixel(&image.Image, 2, 2, &r, &g, &b, &a), 0);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(g, 129);    // 6-bit 32 scaled back: 32 x 255 / 63
    EXPECT_EQ(b, 0);
    EXPECT_EQ(a, 0);
}

TEST(BaseImage, PixelsOfThreeByteAndPaletteImages)
{
    ScopedImage rgb;
    const COLOR_FORMAT rgbFormat = Standard(MakeRgb8Format);
    ASSERT_EQ(CreateImage(2, 1, &rgbFormat, &rgb.Image), 0);
    memset(rgb.Image.Pixels, 0, (size_t)rgb.Image.Pitch);
    ASSERT_EQ(SetImagePixel(&rgb.Image, 1, 0, 0x12, 0x34, 0x56, 0), 0);
    // Pixel 1 starts at byte 3 and is stored blue, green, red. Byte 2, the last of pixel 0, must
    // stay 0, which a 4-byte store placed one byte early would break.
    EXPECT_EQ(rgb.Image.Pixels[3], 0x56);
    EXPECT_EQ(rgb.Image.Pixels[4], 0x34);
    EXPECT_EQ(rgb.Image.Pixels[5], 0x12);
    EXPECT_EQ(rgb.Image.Pixels[2], 0);

    ScopedImage gray;
    const COLOR_FORMAT grayFormat = Standard(MakeGrayFormat);
    ASSERT_EQ(CreateImage(2, 1, &grayFormat, &gray.Image), 0);
    // Entry 77 gets a nonzero reserved byte while the pixel is set with alpha 0. The entry is
    // still chosen, because the palette search compares colours only.
    gray.Image.Format.Palette[77].Reserved = 9;
    ASSERT_EQ(SetImagePixel(&gray.Image, 0, 0, 77, 77, 77, 0), 0);
    EXPECT_EQ(gray.Image.Pixels[0], 77);
    int r = 0, g = 0, b = 0, a = 0;
    ASSERT_EQ(GetImagePixel(&gray.Image, 0, 0, &r, &g, &b, &a), 0);
    EXPECT_EQ(r, 77);
    EXPECT_EQ(a, 9);    // a palette entry's reserved byte is its alpha
}

// Each level halves both sides down to a minimum of 1. DXT1 takes 8 bytes and DXT5 16 bytes per
// 4x4 block, with partial blocks counted whole: 256x4 DXT1 starts with 64 blocks, 512 bytes, and
// its last three levels take 8 bytes each. Uncompressed levels after the first are tightly packed,
// so RGB8 at 3x4 gives 12 x 4 = 48 and then 1 x 2 x 3 = 6.
TEST(BaseImage, MipChainsCountWholeBlocksOfEveryLevel)
{
    COLOR_FORMAT dxt1 = Standard(MakeArgb8Format), dxt5 = Standard(MakeArgb8Format);
    dxt1.BlockFormat = 1;
    dxt5.BlockFormat = 5;
    struct Case {
        const char *Name;
        COLOR_FORMAT Format;
        int Width, Height, Pitch, MipCount;
        int64_t Expected;
    };
    const Case cases[] = {
        {"16x16 DXT5, 5 levels", dxt5, 16, 16, 0, 5, 256 + 64 + 16 + 16 + 16},
        {"256x4 DXT1, 9 levels", dxt1, 256, 4, 0, 9, 512 + 256 + 128 + 64 + 32 + 16 + 8 + 8 + 8},
        {"6x6 DXT1 counts partial blocks", dxt1, 6, 6, 0, 1, 32},
        {"4x4 DXT1, levels past 1x1", dxt1, 4, 4, 0, 1000, 8 * 1000},
        {"8x8 ARGB8, 4 levels", Standard(MakeArgb8Format), 8, 8, 32, 4, 256 + 64 + 16 + 4},
        {"8x2 XRGB8, 4 levels", Standard(MakeXrgb8Format), 8, 2, 32, 4, 64 + 16 + 8 + 4},
        {"RGB8 first level keeps its padded pitch", Standard(MakeRgb8Format), 3, 4, 12, 2, 48 + 3 * 2},
    };
    for (const Case &c : cases) {
        // Only the header fields are filled in and no pixels are allocated, so there is nothing to
        // release; the size comes from format, dimensions, pitch and level count alone.
        PIXEL_IMAGE image;
        memset(&image, 0, sizeof(image));
        image.Format = c.Format;
        image.Width = c.Width, image.Height = c.Height, image.Pitch = c.Pitch, image.MipCount = c.MipCount;
        EXPECT_EQ(GetImageDataSize(&image), c.Expected) << c.Name;
    }
    EXPECT_EQ(GetMipLevelSize(&dxt5, 16, 16, 4), 16);
    EXPECT_EQ(GetMipLevelSize(&dxt1, 256, 4, 2), 128);
    // Level numbers start at 0. Level 40 exceeds the bit width of an int, so the sides must settle
    // at 1 without shifting by the full level number.
    EXPECT_EQ(GetMipLevelSize(&dxt1, 256, 4, 40), 8);
    EXPECT_EQ(GetMipLevelSize(&dxt1, -1, 4, 0), -1);
    COLOR_FORMAT unknown = dxt1;
    unknown.BlockFormat = 6;
    EXPECT_EQ(GetMipLevelSize(&unknown, 4, 4, 0), -1);
    PIXEL_IMAGE image;
    memset(&image, 0, sizeof(image));
    image.Format = unknown;
    image.Width = image.Height = 4;
    // An unknown block format is an error in the total too, even with MipCount 0, and is not sized
    // from the zero pitch.
    EXPECT_EQ(GetImageDataSize(&image), -1);
}

// The table holds the edges of the format: 0x0001 is the smallest subnormal, 0x0400 the smallest
// normal number and 0x7BFF the largest finite one, (2 - 2^-10) x 2^15 = 65504.
TEST(BaseImage, HalfFloatsConvertExactlyBothWays)
{
    struct Case {
        uint16_t Half;
        float Value;
    };
    const Case cases[] = {
        {0x0000, 0.0f}, {0x3C00, 1.0f}, {0x3800, 0.5f}, {0xC000, -2.0f}, {0x7BFF, 65504.0f},
        {0x0001, std::ldexp(1.0f, -24)}, {0x0400, std::ldexp(1.0f, -14)}, {0x7C00, INFINITY},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HalfToFloat(c.Half), c.Value) << std::hex << c.Half;
        EXPECT_EQ(FloatToHalf(c.Value), c.Half) << c.Value;
    }
    // Negative zero compares equal to zero, so its sign has to be checked separately.
    EXPECT_TRUE(std::signbit(HalfToFloat(0x8000)));
    EXPECT_TRUE(std::isnan(HalfToFloat(0x7E00)));
    // Magnitudes far below the smallest subnormal, about 6e-8, become 0, and those beyond 65504
    // become infinity with the sign kept.
    EXPECT_EQ(FloatToHalf(1e-9f), 0);
    EXPECT_EQ(FloatToHalf(1e9f), 0x7C00);
    EXPECT_EQ(FloatToHalf(-1e9f), 0xFC00);
    EXPECT_EQ(FloatToHalf(NAN) & 0x7C00, 0x7C00);

    // Every half that is a number comes back to itself; normal ones keep the plain rebias.
    for (uint32_t h = 0; h < 0x10000; h++) {
        // Skips the NaNs, an all-ones exponent with a nonzero fraction; infinities have a zero
        // fraction and stay in the loop.
        if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) continue;
        const float f = HalfToFloat((uint16_t)h);
        ASSERT_EQ(FloatToHalf(f), h) << std::hex << h;
        // Zeros, subnormals and infinities are left out because the rebias does not hold for them:
        // applied to 0x7C00 it would give 65536, not infinity.
        if ((h & 0x7C00) != 0 && (h & 0x7C00) != 0x7C00) {
            uint32_t bits;
            memcpy(&bits, &f, 4);
            // Shifting by 13 aligns the 10-bit fraction with the 23-bit one, and adding 112 << 23
            // = 0x38000000 changes the exponent bias from 15 to 127. For 0x3C00 that is 0x07800000
            // + 0x38000000 = 0x3F800000, which is 1.0f.
            ASSERT_EQ(bits, (((h >> 15) << 31) | ((h & 0x7FFF) << 13)) + 0x38000000u) << std::hex << h;
        }
    }
}
