// Image loading on Windows: DIBs to images and back, the GDI conversion of the BMP layouts the
// decoder hands over (against PIL's decode), loads that give DIBs, and files and folders with
// Japanese names read through the Win32 file functions, their alpha companions included.
//
// The files are made by tests/image_load_fixtures.py in "images" of the working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QvLib.h"
#include "QvImageLoad.h"
#include "QvMemory.h"
#include "Windows/QvFileWin.h"
#include "Windows/QvImageDib.h"

namespace {

std::string ReadBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct EXPECTED {
    int Width = 0, Height = 0;
    std::vector<unsigned char> Rgba;
    const unsigned char *At(int x, int y) const { return &Rgba[((size_t)y * Width + x) * 4]; }
};

EXPECTED ReadExpected(const std::string &name)
{
    std::string bytes = ReadBytes("images/" + name + ".rgba");
    EXPECTED expected;
    EXPECT_GE(bytes.size(), 8u) << name;
    if (bytes.size() < 8) return expected;
    memcpy(&expected.Width, bytes.data(), 4);
    memcpy(&expected.Height, bytes.data() + 4, 4);
    expected.Rgba.assign(bytes.begin() + 8, bytes.end());
    return expected;
}

// Blue, green, red bytes of 24-bit rows (an image's or a DIB's) against the expected colours.
void ExpectBgrRows(const unsigned char *rows, int pitch, const EXPECTED &expected, int tolerance = 0)
{
    for (int y = 0; y < expected.Height; y++) {
        for (int x = 0; x < expected.Width; x++) {
            const unsigned char *got = rows + (size_t)y * pitch + x * 3;
            const unsigned char *want = expected.At(x, y);
            for (int c = 0; c < 3; c++) {
                ASSERT_LE(abs(got[2 - c] - want[c]), tolerance) << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
}

void ExpectRgb8(const PIXEL_IMAGE &image)
{
    EXPECT_EQ(image.Format.BytesPerPixel, 3);
    EXPECT_EQ(image.Format.RedMask, 0xFF0000u);
    EXPECT_EQ(image.Format.GreenMask, 0xFF00u);
    EXPECT_EQ(image.Format.BlueMask, 0xFFu);
}

class ImageLoadWin : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        StartImageLoading();
        SetPlainFileAccessTable(GetWin32FileAccessTable());
        SetNoArchiveFlag(1);
        ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
    }
};

// A DIB of a few pixels, built by hand: header, then masks or colours.
struct DIB {
    std::vector<unsigned char> Info = std::vector<unsigned char>(DIB_INFO_SIZE, 0);
    std::vector<unsigned char> Bits;
    BITMAPINFO *Header() { return reinterpret_cast<BITMAPINFO *>(Info.data()); }
};

DIB MakeDib(int width, int height, int bitCount, DWORD compression)
{
    DIB dib;
    BITMAPINFOHEADER &h = dib.Header()->bmiHeader;
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = (WORD)bitCount;
    h.biCompression = compression;
    int rowBytes = (width * bitCount + 31) / 32 * 4;
    dib.Bits.assign((size_t)rowBytes * abs(height), 0);
    for (size_t i = 0; i < dib.Bits.size(); i++) dib.Bits[i] = (unsigned char)(i * 37 + 11);
    return dib;
}

//------------------------------------------------------------------------------------------------
// DIBs to images
//------------------------------------------------------------------------------------------------

// Top-down direct layouts are described, not converted: shared or copied as asked.
TEST_F(ImageLoadWin, DirectDibsAreReadAsTheyAre)
{
    struct DIRECT_CASE {
        int BitCount;
        DWORD Compression;
        uint32_t Masks[3];
        uint32_t WantRed, WantGreen, WantBlue;
    };
    static const DIRECT_CASE cases[] = {
        {24, BI_RGB, {0, 0, 0}, 0xFF0000, 0xFF00, 0xFF},
        {16, BI_RGB, {0, 0, 0}, 0x7C00, 0x03E0, 0x001F},
        {16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0xF800, 0x07E0, 0x001F},
        {32, BI_BITFIELDS, {0x0000FF, 0x00FF00, 0xFF0000}, 0x0000FF, 0x00FF00, 0xFF0000},
        {32, BI_RGB, {0, 0, 0}, 0xFF0000, 0xFF00, 0xFF},
    };
    for (const DIRECT_CASE &c : cases) {
        SCOPED_TRACE(c.BitCount);
        DIB dib = MakeDib(5, -3, c.BitCount, c.Compression);
        memcpy(dib.Header()->bmiColors, c.Masks, sizeof(c.Masks));
        PIXEL_IMAGE image;
        ASSERT_EQ(DibToImage(dib.Header(), dib.Bits.data(), &image, 0), 0);
        EXPECT_EQ(image.Pixels, dib.Bits.data());
        EXPECT_EQ(image.Width, 5);
        EXPECT_EQ(image.Height, 3);
        EXPECT_EQ(image.Pitch, (5 * c.BitCount / 8 + 3) / 4 * 4);
        EXPECT_EQ(image.Format.RedMask, c.WantRed);
        EXPECT_EQ(image.Format.GreenMask, c.WantGreen);
        EXPECT_EQ(image.Format.BlueMask, c.WantBlue);
        EXPECT_EQ(image.Format.AlphaBits, 0);

        ASSERT_EQ(DibToImage(dib.Header(), dib.Bits.data(), &image, 1), 1);
        EXPECT_NE(image.Pixels, dib.Bits.data());
        EXPECT_EQ(memcmp(image.Pixels, dib.Bits.data(), dib.Bits.size()), 0);
        ReleaseImage(&image);
    }
}

// Bottom-up and palette DIBs are drawn by GDI into 24 bits, top to bottom.
TEST_F(ImageLoadWin, OtherDibsGoThroughGdi)
{
    // Bottom-up 24-bit: the last row in memory is the top of the picture.
    DIB dib = MakeDib(5, 3, 24, BI_RGB);
    PIXEL_IMAGE image;
    ASSERT_EQ(DibToImage(dib.Header(), dib.Bits.data(), &image, 0), 1);
    ExpectRgb8(image);
    ASSERT_EQ(image.Pitch, 16);
    for (int y = 0; y < 3; y++) EXPECT_EQ(memcmp(image.Pixels + y * 16, &dib.Bits[(2 - y) * 16], 15), 0) << y;
    ReleaseImage(&image);

    // 8-bit top-down with a colour table; 4-bit bottom-up.
    for (int bitCount : {8, 4}) {
        SCOPED_TRACE(bitCount);
        DIB paletted = MakeDib(6, bitCount == 8 ? -2 : 2, bitCount, BI_RGB);
        for (int i = 0; i < 256; i++) {
            paletted.Header()->bmiColors[i] = RGBQUAD{(BYTE)i, (BYTE)(255 - i), (BYTE)(i * 3), 0};
        }
        ASSERT_EQ(ConvertDibToImage(paletted.Header(), paletted.Bits.data(), &image), 0);
        ExpectRgb8(image);
        int rowBytes = (6 * bitCount + 31) / 32 * 4;
        for (int y = 0; y < 2; y++) {
            int row = bitCount == 8 ? y : 1 - y;
            for (int x = 0; x < 6; x++) {
                int index = bitCount == 8 ? paletted.Bits[row * rowBytes + x]
                                          : (paletted.Bits[row * rowBytes + x / 2] >> (x % 2 ? 0 : 4)) & 15;
                const RGBQUAD &want = paletted.Header()->bmiColors[index];
                const unsigned char *got = image.Pixels + y * image.Pitch + x * 3;
                EXPECT_EQ(got[0], want.rgbBlue);
                EXPECT_EQ(got[1], want.rgbGreen);
                EXPECT_EQ(got[2], want.rgbRed);
            }
        }
        ReleaseImage(&image);
    }

    // Sizes no image can have.
    DIB bad = MakeDib(5, 3, 24, BI_RGB);
    bad.Header()->bmiHeader.biWidth = 0;
    EXPECT_EQ(DibToImage(bad.Header(), bad.Bits.data(), &image, 1), -1);
    bad.Header()->bmiHeader.biWidth = 40000;
    EXPECT_EQ(ConvertDibToImage(bad.Header(), bad.Bits.data(), &image), -1);
    EXPECT_EQ(image.Pixels, nullptr);
}

// The BMP layouts the decoder leaves to GDI (16-bit, bit fields, 1-bit) against PIL's decode;
// a file whose pixel data is cut short is refused instead of letting GDI read past it.
TEST_F(ImageLoadWin, BmpLayoutsForGdiMatchPil)
{
    for (const char *name : {"bmp_555", "bmp_565", "bmp_1bit"}) {
        SCOPED_TRACE(name);
        PIXEL_IMAGE image;
        ASSERT_EQ(LoadImageFile((std::string("images\\") + name + ".bmp").c_str(), &image, 0), 0);
        ExpectRgb8(image);
        EXPECTED expected = ReadExpected(name);
        ASSERT_EQ(image.Width, expected.Width);
        ASSERT_EQ(image.Height, expected.Height);
        EXPECT_EQ(image.Pitch, (image.Width * 3 + 3) / 4 * 4);
        ExpectBgrRows(image.Pixels, image.Pitch, expected, 1);
        ReleaseImage(&image);
    }
    std::string bmp = ReadBytes("images/bmp_565.bmp");
    PIXEL_IMAGE image;
    EXPECT_EQ(LoadImageMemory(bmp.data(), (int)bmp.size() - 3, &image, 0), -1);
    EXPECT_EQ(image.Pixels, nullptr);
}

//------------------------------------------------------------------------------------------------
// Images to DIBs
//------------------------------------------------------------------------------------------------

TEST_F(ImageLoadWin, ImagesBecomeTopDownDibs)
{
    std::vector<unsigned char> buffer(DIB_INFO_SIZE);
    BITMAPINFO *info = reinterpret_cast<BITMAPINFO *>(buffer.data());
    void *bits = nullptr;

    // 24-bit with DIB-sized rows: the image's own block, unless a copy is forced.
    PIXEL_IMAGE image;
    COLOR_FORMAT rgb;
    memset(&rgb, 0, sizeof(rgb));
    MakeRgb8Format(&rgb);
    ASSERT_EQ(CreateImage(5, 2, &rgb, &image), 0);
    memset(image.Pixels, 0x3C, (size_t)image.Pitch * 2);
    ASSERT_EQ(ImageToDib(&image, info, &bits, 0, 0), 0);
    EXPECT_EQ(bits, image.Pixels);
    EXPECT_EQ(info->bmiHeader.biBitCount, 24);
    EXPECT_EQ(info->bmiHeader.biHeight, -2);
    ASSERT_EQ(ImageToDib(&image, info, &bits, 1, 0), 1);
    EXPECT_NE(bits, image.Pixels);
    for (int y = 0; y < 2; y++) {
        EXPECT_EQ(memcmp(static_cast<unsigned char *>(bits) + y * 16, image.Pixels + y * image.Pitch, 15), 0);
    }
    MemFree(bits);
    ReleaseImage(&image);

    // Unpadded rows (PNG) are copied into padded ones; the round trip gives the pixels back.
    std::string png = ReadBytes("images/png_rgb8.png");
    ASSERT_EQ(LoadImageMemory(png.data(), (int)png.size(), &image, 0), 0);
    ASSERT_EQ(ImageToDib(&image, info, &bits, 0, 0), 1);
    ExpectBgrRows(static_cast<unsigned char *>(bits), 40, ReadExpected("png_rgb8"));
    PIXEL_IMAGE back;
    ASSERT_EQ(DibToImage(info, bits, &back, 1), 1);
    ExpectBgrRows(back.Pixels, back.Pitch, ReadExpected("png_rgb8"));
    ReleaseImage(&back);
    MemFree(bits);
    ReleaseImage(&image);

    // A palette image: 8 bits with its colours, or 24 bits when forced.
    png = ReadBytes("images/png_palette8.png");
    ASSERT_EQ(LoadImageMemory(png.data(), (int)png.size(), &image, 0), 0);
    ASSERT_EQ(ImageToDib(&image, info, &bits, 0, 0), 1);
    EXPECT_EQ(info->bmiHeader.biBitCount, 8);
    EXPECT_EQ(memcmp(info->bmiColors, image.Format.Palette, 256 * 4), 0);
    for (int y = 0; y < image.Height; y++) {
        EXPECT_EQ(memcmp(static_cast<unsigned char *>(bits) + y * 16, image.Pixels + y * image.Pitch, 13), 0);
    }
    MemFree(bits);
    ASSERT_EQ(ImageToDib(&image, info, &bits, 0, 1), 1);
    EXPECT_EQ(info->bmiHeader.biBitCount, 24);
    ExpectBgrRows(static_cast<unsigned char *>(bits), 40, ReadExpected("png_palette8"));
    MemFree(bits);
    ReleaseImage(&image);

    // Alpha is dropped.
    png = ReadBytes("images/png_rgba8.png");
    ASSERT_EQ(LoadImageMemory(png.data(), (int)png.size(), &image, 0), 0);
    BITMAPINFO *made = nullptr;
    ASSERT_EQ(ConvertImageToDib(&image, &made, &bits), 0);
    EXPECT_EQ(made->bmiHeader.biBitCount, 24);
    ExpectBgrRows(static_cast<unsigned char *>(bits), 40, ReadExpected("png_rgba8"));
    ReleaseDib(made, bits);
    ReleaseImage(&image);
}

TEST_F(ImageLoadWin, LoadsCanGiveDibs)
{
    BITMAPINFO *info = nullptr;
    void *bits = nullptr;
    ASSERT_EQ(LoadImageFileToDib("images\\png_rgb8.png", &info, &bits, 0), 0);
    EXPECT_EQ(info->bmiHeader.biBitCount, 24);
    EXPECT_EQ(info->bmiHeader.biWidth, 13);
    EXPECT_EQ(info->bmiHeader.biHeight, -7);
    ExpectBgrRows(static_cast<unsigned char *>(bits), 40, ReadExpected("png_rgb8"));
    ReleaseDib(info, bits);

    std::string jpeg = ReadBytes("images/jpg_grey.jpg");
    ASSERT_EQ(LoadImageMemoryToDib(jpeg.data(), (int)jpeg.size(), &info, &bits, 0), 0);
    EXPECT_EQ(info->bmiHeader.biBitCount, 8);
    EXPECT_EQ(info->bmiColors[200].rgbRed, 200);
    ReleaseDib(info, bits);

    EXPECT_EQ(LoadImageFileToDib("images\\missing.png", &info, &bits, 0), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(bits, nullptr);
}

//------------------------------------------------------------------------------------------------
// Japanese names
//------------------------------------------------------------------------------------------------

// 表 and ソ end in 0x5C, the backslash byte: neither may be taken for a separator when the
// companion's name is made; "絵.v2.png" gets "_a" before its last dot only.
TEST_F(ImageLoadWin, JapaneseNamesAndTheirCompanions)
{
    for (const char *path : {"images\\画像.png", "images\\表.png", "images\\ソフト\\絵.v2.png"}) {
        SCOPED_TRACE(path);
        PIXEL_IMAGE image, alpha;
        ASSERT_EQ(LoadImageFileWithAlpha(path, &image, &alpha, 0), 0);
        ExpectBgrRows(image.Pixels, image.Pitch, ReadExpected("japanese"));
        EXPECTED expected = ReadExpected("japanese_a");
        for (int y = 0; y < alpha.Height; y++) {
            for (int x = 0; x < alpha.Width; x++) EXPECT_EQ(alpha.Pixels[y * alpha.Pitch + x], expected.At(x, y)[0]);
        }
        ReleaseImage(&image);
        ReleaseImage(&alpha);
    }
}

}  // namespace
