// Image loading: every PNG layout against the pixels it was written from, JPEG against PIL's decode
// with the same libjpeg-turbo, truncated, corrupted and lying files, the chain's order and the
// user decoders, the post-processing of a load, the alpha companions and their names.
//
// The files are made by tests/image_load_fixtures.py in "images" of the working directory. Files
// are read through a table of stdio functions installed for the whole run, so the same test runs
// on the host and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QvImageLoad.h"
#include "QvLog.h"
#include "QvMemory.h"

#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define QV_WATCH_ALLOCATIONS 1
#endif
#endif

namespace {

//------------------------------------------------------------------------------------------------
// Files
//------------------------------------------------------------------------------------------------

std::string ReadBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string ImageBytes(const std::string &name)
{
    std::string bytes = ReadBytes("images/" + name);
    EXPECT_FALSE(bytes.empty()) << "missing fixture images/" << name;
    return bytes;
}

// The stdio table.
STREAM_HANDLE StdioOpen(const char *path, int, int, int)
{
    return reinterpret_cast<STREAM_HANDLE>(fopen(path, "rb"));
}
FILE *FileOf(STREAM_HANDLE stream)
{
    return reinterpret_cast<FILE *>(stream);
}
int StdioClose(STREAM_HANDLE stream)
{
    return fclose(FileOf(stream)) == 0 ? 0 : -1;
}
int64_t StdioTell(STREAM_HANDLE stream)
{
    return ftell(FileOf(stream));
}
int StdioSeek(STREAM_HANDLE stream, int64_t offset, int origin)
{
    static const int origins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return fseek(FileOf(stream), (long)offset, origins[origin]) == 0 ? 0 : -1;
}
size_t StdioRead(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE stream)
{
    return fread(buffer, elementSize, count, FileOf(stream));
}
int StdioAtEnd(STREAM_HANDLE stream)
{
    return feof(FileOf(stream)) ? -1 : 0;
}
int StdioIsIdle(STREAM_HANDLE)
{
    return 1;
}
int NoDirectory(const char *)
{
    return -1;
}
int NoCurrent(char *)
{
    return -1;
}
FIND_HANDLE NoFindFirst(const char *, FIND_ENTRY_INFO *)
{
    return QV_FIND_FAILED;
}
int NoFindNext(FIND_HANDLE, FIND_ENTRY_INFO *)
{
    return -1;
}
int NoFindClose(FIND_HANDLE)
{
    return -1;
}
const FILE_ACCESS_TABLE StdioTable = {StdioOpen,   StdioClose, StdioTell,   StdioSeek,   StdioRead,  StdioAtEnd,
                                      StdioIsIdle, NoDirectory, NoCurrent, NoFindFirst, NoFindNext, NoFindClose};

STREAM_HANDLE NeverOpen(const char *, int, int, int)
{
    return 0;
}

class StdioFiles : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(ChangeFileAccessTable(&StdioTable), 0); }
};
testing::Environment *const StdioEnvironment = testing::AddGlobalTestEnvironment(new StdioFiles);

//------------------------------------------------------------------------------------------------
// Pixels
//------------------------------------------------------------------------------------------------

struct EXPECTED {
    int Width = 0, Height = 0;
    std::vector<unsigned char> Rgba;
    const unsigned char *At(int x, int y) const { return &Rgba[((size_t)y * Width + x) * 4]; }
};

EXPECTED ReadExpected(const std::string &name)
{
    std::string bytes = ImageBytes(name + ".rgba");
    EXPECTED expected;
    if (bytes.size() < 8) return expected;
    memcpy(&expected.Width, bytes.data(), 4);
    memcpy(&expected.Height, bytes.data() + 4, 4);
    expected.Rgba.assign(bytes.begin() + 8, bytes.end());
    EXPECT_EQ(expected.Rgba.size(), (size_t)expected.Width * expected.Height * 4);
    return expected;
}

// One channel widened to 8 bits.
int Channel(uint32_t value, uint32_t mask, int shift, int bits)
{
    if (bits == 0) return 0;
    uint32_t field = (value & mask) >> shift;
    return bits >= 8 ? (int)(field >> (bits - 8)) : (int)(field * 255 / ((1u << bits) - 1));
}

// Red, green, blue, alpha of a pixel as the format describes it; 255 alpha without alpha bits.
void PixelRgba(const PIXEL_IMAGE &image, int x, int y, int rgba[4])
{
    const COLOR_FORMAT &f = image.Format;
    const unsigned char *p = image.Pixels + (size_t)y * image.Pitch + (size_t)x * f.BytesPerPixel;
    if (f.BytesPerPixel == 1) {
        const PALETTE_ENTRY &entry = f.Palette[*p];
        rgba[0] = entry.Red, rgba[1] = entry.Green, rgba[2] = entry.Blue, rgba[3] = 255;
        return;
    }
    uint32_t value = 0;
    memcpy(&value, p, f.BytesPerPixel);
    rgba[0] = Channel(value, f.RedMask, f.RedShift, f.RedBits);
    rgba[1] = Channel(value, f.GreenMask, f.GreenShift, f.GreenBits);
    rgba[2] = Channel(value, f.BlueMask, f.BlueShift, f.BlueBits);
    rgba[3] = f.AlphaBits ? Channel(value, f.AlphaMask, f.AlphaShift, f.AlphaBits) : 255;
}

// The pixels against the expected ones (alpha too when checkAlpha), within tolerance; mirrored
// compares pixel x with expected width - 1 - x. Stops at the first difference.
void ExpectPixels(const PIXEL_IMAGE &image, const EXPECTED &expected, bool checkAlpha, int tolerance = 0,
                  bool mirrored = false)
{
    ASSERT_EQ(image.Width, expected.Width);
    ASSERT_EQ(image.Height, expected.Height);
    ASSERT_NE(image.Pixels, nullptr);
    for (int y = 0; y < image.Height; y++) {
        for (int x = 0; x < image.Width; x++) {
            int got[4];
            PixelRgba(image, x, y, got);
            const unsigned char *want = expected.At(mirrored ? expected.Width - 1 - x : x, y);
            for (int c = 0; c < (checkAlpha ? 4 : 3); c++) {
                ASSERT_LE(abs(got[c] - want[c]), tolerance) << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
}

enum LAYOUT { GREY, GREY_ALPHA, PALETTE, RGB8, ARGB8 };

void ExpectLayout(const PIXEL_IMAGE &image, LAYOUT layout)
{
    const COLOR_FORMAT &f = image.Format;
    EXPECT_EQ(f.BlockFormat, 0);
    static const int bytes[] = {1, 2, 1, 3, 4};
    EXPECT_EQ(f.BytesPerPixel, bytes[layout]);
    EXPECT_EQ(image.Pitch, image.Width * bytes[layout]) << "rows are not padded";
    switch (layout) {
    case GREY:
        for (int i = 0; i < 256; i++) {
            EXPECT_EQ(f.Palette[i].Red, i);
            EXPECT_EQ(f.Palette[i].Blue, i);
        }
        break;
    case GREY_ALPHA:
        EXPECT_EQ(f.RedMask, 0xFFu);
        EXPECT_EQ(f.GreenMask, 0xFFu);
        EXPECT_EQ(f.BlueMask, 0xFFu);
        EXPECT_EQ(f.AlphaBits, 0);
        EXPECT_EQ(f.PadMask, 0xFF00u);
        break;
    case PALETTE: EXPECT_EQ(f.BitsPerPixel, 8); break;
    case RGB8:
        EXPECT_EQ(f.RedMask, 0xFF0000u);
        EXPECT_EQ(f.BlueMask, 0xFFu);
        EXPECT_EQ(f.AlphaBits, 0);
        break;
    case ARGB8:
        EXPECT_EQ(f.RedMask, 0xFF0000u);
        EXPECT_EQ(f.AlphaMask, 0xFF000000u);
        break;
    }
}

int LoadNamed(const std::string &name, PIXEL_IMAGE *image, int reverse = 0)
{
    std::string bytes = ImageBytes(name);
    return LoadImageMemory(bytes.data(), (int)bytes.size(), image, reverse);
}

//------------------------------------------------------------------------------------------------
// Decoding
//------------------------------------------------------------------------------------------------

struct DECODE_CASE {
    const char *Name;
    const char *File;
    LAYOUT Layout;
};

TEST(ImageLoad, EveryPngLayoutDecodesToItsPixels)
{
    static const DECODE_CASE cases[] = {
        {"png_grey1", "png_grey1.png", GREY},
        {"png_grey2", "png_grey2.png", GREY},
        {"png_grey4", "png_grey4.png", GREY},
        {"png_grey8", "png_grey8.png", GREY},
        {"png_grey16", "png_grey16.png", GREY},
        {"png_grey_alpha", "png_grey_alpha.png", GREY_ALPHA},
        {"png_grey_alpha16", "png_grey_alpha16.png", GREY_ALPHA},
        {"png_grey_trns", "png_grey_trns.png", GREY_ALPHA},
        {"png_palette1", "png_palette1.png", PALETTE},
        {"png_palette2", "png_palette2.png", PALETTE},
        {"png_palette4", "png_palette4.png", PALETTE},
        {"png_palette8", "png_palette8.png", PALETTE},
        {"png_palette_trns", "png_palette_trns.png", ARGB8},
        {"png_rgb8", "png_rgb8.png", RGB8},
        {"png_rgb16", "png_rgb16.png", RGB8},
        {"png_rgba8", "png_rgba8.png", ARGB8},
        {"png_rgba16", "png_rgba16.png", ARGB8},
        {"png_rgb_trns", "png_rgb_trns.png", ARGB8},
        {"png_rgb8_interlaced", "png_rgb8_interlaced.png", RGB8},
        {"png_grey4_interlaced", "png_grey4_interlaced.png", GREY},
    };
    for (const DECODE_CASE &c : cases) {
        SCOPED_TRACE(c.Name);
        PIXEL_IMAGE image;
        ASSERT_EQ(LoadNamed(c.File, &image), 0);
        ExpectLayout(image, c.Layout);
        ExpectPixels(image, ReadExpected(c.Name), c.Layout == ARGB8);
        ReleaseImage(&image);
    }

    // Entries past the file's palette are 0.
    PIXEL_IMAGE image;
    ASSERT_EQ(LoadNamed("png_palette4.png", &image), 0);
    for (int i = 16; i < 256; i++) EXPECT_EQ(memcmp(&image.Format.Palette[i], "\0\0\0\0", 4), 0) << i;
    ReleaseImage(&image);
}

TEST(ImageLoad, JpegDecodesAsPilDoes)
{
    static const DECODE_CASE cases[] = {
        {"jpg_420", "jpg_420.jpg", RGB8},
        {"jpg_422", "jpg_422.jpg", RGB8},
        {"jpg_444", "jpg_444.jpg", RGB8},
        {"jpg_progressive", "jpg_progressive.jpg", RGB8},
        {"jpg_grey", "jpg_grey.jpg", GREY},
        {"jpg_cmyk", "jpg_cmyk.jpg", RGB8},
        {"jpg_cmyk_no_adobe", "jpg_cmyk_no_adobe.jpg", RGB8},
    };
    for (const DECODE_CASE &c : cases) {
        SCOPED_TRACE(c.Name);
        PIXEL_IMAGE image;
        ASSERT_EQ(LoadNamed(c.File, &image), 0);
        ExpectLayout(image, c.Layout);
        ExpectPixels(image, ReadExpected(c.Name), false);
        ReleaseImage(&image);
    }
}

// The missing part of a truncated file decodes as empty blocks: mid grey.
TEST(ImageLoad, TruncatedJpegKeepsItsFirstRowsAndEndsGrey)
{
    PIXEL_IMAGE image;
    ASSERT_EQ(LoadNamed("jpg_truncated.jpg", &image), 0);
    EXPECTED full = ReadExpected("jpg_full");
    ASSERT_EQ(image.Width, full.Width);
    ASSERT_EQ(image.Height, full.Height);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < image.Width; x++) {
            int got[4];
            PixelRgba(image, x, y, got);
            for (int c = 0; c < 3; c++) ASSERT_EQ(got[c], full.At(x, y)[c]) << x << "," << y;
        }
    }
    for (int x = 0; x < image.Width; x++) {
        int got[4];
        PixelRgba(image, x, image.Height - 1, got);
        EXPECT_EQ(got[0], 128);
        EXPECT_EQ(got[1], 128);
        EXPECT_EQ(got[2], 128);
    }
    ReleaseImage(&image);
}

// Every cut and every flipped byte: a clean result either way (the sanitizers and the leak check
// watch the rest). A PNG cut anywhere is refused; a JPEG cut after its header still decodes.
TEST(ImageLoad, CutAndCorruptedFilesFailCleanly)
{
    for (const char *name : {"png_palette_trns.png", "png_rgb8_interlaced.png", "jpg_444.jpg", "jpg_progressive.jpg"}) {
        SCOPED_TRACE(name);
        std::string bytes = ImageBytes(name);
        bool png = bytes[0] != '\xFF';
        for (size_t cut = 0; cut < bytes.size(); cut++) {
            PIXEL_IMAGE image;
            int result = LoadImageMemory(bytes.data(), (int)cut, &image, 0);
            if (png) {
                ASSERT_EQ(result, -1) << "cut at " << cut;
            }
            if (result == 0) {
                ASSERT_NE(image.Pixels, nullptr);
            } else {
                ASSERT_EQ(image.Pixels, nullptr);
                ASSERT_EQ(image.Width, 0);
            }
            ReleaseImage(&image);
        }
        for (size_t at = 0; at < bytes.size(); at++) {
            std::string corrupted = bytes;
            corrupted[at] = (char)(corrupted[at] ^ 0x5A);
            PIXEL_IMAGE image;
            int result = LoadImageMemory(corrupted.data(), (int)corrupted.size(), &image, 0);
            ASSERT_TRUE(result == 0 || (result == -1 && image.Pixels == nullptr)) << "byte " << at;
            ReleaseImage(&image);
        }
    }
}

// Headers that claim more than the limits, or more than the data holds.
TEST(ImageLoad, LyingHeadersAreRefused)
{
    for (const char *name : {"png_huge.png", "png_wide.png", "png_large.png", "jpg_huge.jpg"}) {
        PIXEL_IMAGE image;
        EXPECT_EQ(LoadNamed(name, &image), -1) << name;
        EXPECT_EQ(image.Pixels, nullptr);
    }
}

#ifdef QV_WATCH_ALLOCATIONS
// The largest block the C heap gave out while watching (the sanitizer's hooks see libpng's own).
std::atomic<bool> Watching{false};
std::atomic<size_t> LargestBlock{0};

void OnMalloc(const volatile void *, size_t size)
{
    if (!Watching) return;
    size_t largest = LargestBlock;
    while (size > largest && !LargestBlock.compare_exchange_weak(largest, size)) {}
}
void OnFree(const volatile void *) {}
#endif

// A chunk the decoder has no use for (text, a suggested palette, a profile) whose length says
// 2 GiB, before the image data or after it: refused, and nothing near that size is allocated on
// the way (a reader that failed to allocate and went on with the next chunk would decode the
// file). Honest chunks of those kinds are passed over.
TEST(ImageLoad, ChunksLongerThanTheFileAreRefusedWithoutAllocatingThem)
{
#ifdef QV_WATCH_ALLOCATIONS
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    ASSERT_TRUE(hooked);
#endif
    for (const char *kind : {"text", "ztxt", "itxt", "splt", "iccp"}) {
        for (const char *place : {"", "_late"}) {
            const std::string name = std::string("png_lying_") + kind + place + ".png";
            SCOPED_TRACE(name);
            const std::string bytes = ImageBytes(name);
            EXPECT_LT(bytes.size(), 100u);
            PIXEL_IMAGE image;
#ifdef QV_WATCH_ALLOCATIONS
            LargestBlock = 0;
            Watching = true;
#endif
            const int result = LoadImageMemory(bytes.data(), (int)bytes.size(), &image, 0);
#ifdef QV_WATCH_ALLOCATIONS
            Watching = false;
            EXPECT_LT(LargestBlock.load(), (size_t)1 << 20);
#endif
            EXPECT_EQ(result, -1);
            EXPECT_EQ(image.Pixels, nullptr);
            EXPECT_EQ(image.Width, 0);
            ReleaseImage(&image);
        }
    }
    PIXEL_IMAGE image;
    ASSERT_EQ(LoadNamed("png_text.png", &image), 0);
    ExpectLayout(image, RGB8);
    ExpectPixels(image, ReadExpected("png_text"), false);
    ReleaseImage(&image);
}

//------------------------------------------------------------------------------------------------
// The chain
//------------------------------------------------------------------------------------------------

TEST(ImageLoad, TheContentDecidesNotTheName)
{
    PIXEL_IMAGE image;
    ASSERT_EQ(LoadImageFile("images/png_named.bmp", &image, 0), 0);
    ExpectLayout(image, RGB8);
    ExpectPixels(image, ReadExpected("png_named"), false);
    ReleaseImage(&image);

    // A TGA starting with 0xFF (its id length) is refused by JPEG and then read as a TGA.
    ASSERT_EQ(LoadImageFile("images/id255.tga", &image, 0), 0);
    EXPECT_EQ(image.Width, 2);
    EXPECT_EQ(image.Height, 1);
    EXPECT_EQ(image.Format.BytesPerPixel, 3);
    EXPECT_EQ(memcmp(image.Pixels, "\x01\x02\x03\x04\x05\x06", 6), 0);
    ReleaseImage(&image);
}

// A load reads its file through the table of its snapshot, not through one installed later.
TEST(ImageLoad, ALoadReadsThroughItsSnapshotsTable)
{
    IMAGE_LOAD_PARAMS params;
    InitImageLoadParams(&params);
    FILE_ACCESS_TABLE broken = StdioTable;
    broken.StreamOpen = NeverOpen;
    ASSERT_EQ(ChangeFileAccessTable(&broken), 0);
    PIXEL_IMAGE image, other;
    int snapshot = LoadImageFromSource(&params, "images/png_rgb8.png", nullptr, 0, 0, 0, 0, &image, nullptr, nullptr);
    int current = LoadImageFile("images/png_rgb8.png", &other, 0);
    ASSERT_EQ(ChangeFileAccessTable(&StdioTable), 0);
    EXPECT_EQ(current, -1);
    ASSERT_EQ(snapshot, 0);
    ReleaseImage(&image);
}

TEST(ImageLoad, NothingToLoadGivesMinusOneAndAZeroedImage)
{
#ifndef _WIN32
    // The host build's log is readable here (the Windows one needs the library's clock).
    SetLogFolder(".");
    PrepareLogFile();
#endif
    PIXEL_IMAGE image;
    memset(&image, 0x55, sizeof(image));
    EXPECT_EQ(LoadImageFile("images/no such file.png", &image, 0), -1);
    EXPECT_EQ(image.Pixels, nullptr);
#ifndef _WIN32
    std::ifstream log("Log.txt", std::ios::binary);
    std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(logText.find("images/no such file.png"), std::string::npos) << logText;
#endif
    EXPECT_EQ(LoadImageFile(nullptr, &image, 0), -1);
    EXPECT_EQ(LoadImageMemory("not an image at all", 19, &image, 0), -1);
    EXPECT_EQ(image.Width, 0);
    EXPECT_EQ(LoadImageMemory(nullptr, 10, &image, 0), -1);
    EXPECT_EQ(LoadImageMemory("x", -1, &image, 0), -1);
    EXPECT_EQ(LoadImageMemory("", 0, &image, 0), -1);
    // A DIB is asked for but no DIB writer is installed (the Windows side installs it).
    void *info = &image, *bits = &image;
    std::string png = ImageBytes("png_rgb8.png");
    IMAGE_LOAD_PARAMS params;
    InitImageLoadParams(&params);
    params.DibWriter = nullptr;
    EXPECT_EQ(LoadImageFromSource(&params, nullptr, png.data(), (int)png.size(), 1, 1, 0, nullptr, &info, &bits), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(bits, nullptr);
}

// User decoders: tried in registration order before the built-in ones, each on the rewound source.
int AcceptEverything(STREAM_SOURCE *, PIXEL_IMAGE *image)
{
    return CreateXrgb8Image(1, 1, image);
}
int AcceptAsThree(STREAM_SOURCE *, PIXEL_IMAGE *image)
{
    return CreateXrgb8Image(3, 3, image);
}
int AcceptWithoutPixels(STREAM_SOURCE *, PIXEL_IMAGE *image)
{
    image->Width = image->Height = 4;
    return 0;
}
int ReadAndRefuse(STREAM_SOURCE *source, PIXEL_IMAGE *)
{
    char bytes[5];
    source->Ops.Read(bytes, 1, sizeof(bytes), source->Data);
    return -1;
}

class UserDecoders : public testing::Test {
protected:
    void TearDown() override
    {
        while (RemoveImageLoader(ReadAndRefuse) == 0) {}
        RemoveImageLoader(AcceptEverything);
        RemoveImageLoader(AcceptAsThree);
        RemoveImageLoader(AcceptWithoutPixels);
    }
};

TEST_F(UserDecoders, AcceptingOneHidesTheBuiltInsRefusingOnesFallThrough)
{
    PIXEL_IMAGE image;
    ASSERT_EQ(AddImageLoader(ReadAndRefuse), 0);
    ASSERT_EQ(LoadNamed("png_rgb8.png", &image), 0);
    ExpectPixels(image, ReadExpected("png_rgb8"), false);
    ReleaseImage(&image);

    ASSERT_EQ(AddImageLoader(AcceptAsThree), 0);
    ASSERT_EQ(AddImageLoader(AcceptEverything), 0);
    ASSERT_EQ(LoadNamed("png_rgb8.png", &image), 0);
    EXPECT_EQ(image.Width, 3);
    ReleaseImage(&image);
    EXPECT_EQ(LoadImageMemory("anything", 8, &image, 0), 0);
    ReleaseImage(&image);

    ASSERT_EQ(RemoveImageLoader(AcceptAsThree), 0);
    EXPECT_EQ(RemoveImageLoader(AcceptAsThree), -1);
    ASSERT_EQ(LoadNamed("png_rgb8.png", &image), 0);
    EXPECT_EQ(image.Width, 1);
    ReleaseImage(&image);
}

// An acceptance without pixels is no image: the load fails instead of handing on a null block.
TEST_F(UserDecoders, AnAcceptedImageWithoutPixelsFails)
{
    ASSERT_EQ(AddImageLoader(AcceptWithoutPixels), 0);
    PIXEL_IMAGE image;
    EXPECT_EQ(LoadNamed("png_rgb8.png", &image, 1), -1);
    EXPECT_EQ(image.Width, 0);
}

TEST_F(UserDecoders, AtMostTenAndNoNull)
{
    EXPECT_EQ(AddImageLoader(nullptr), -1);
    for (int i = 0; i < 10; i++) ASSERT_EQ(AddImageLoader(ReadAndRefuse), 0);
    EXPECT_EQ(AddImageLoader(AcceptEverything), -1);
    PIXEL_IMAGE image;
    ASSERT_EQ(LoadNamed("png_rgb8.png", &image), 0);
    EXPECT_EQ(image.Width, 13);
    ReleaseImage(&image);
}

//------------------------------------------------------------------------------------------------
// Post-processing
//------------------------------------------------------------------------------------------------

class LoadSettings : public testing::Test {
protected:
    void TearDown() override
    {
        SetPremultiplyOnLoad(0);
        SetUseTransColorOnLoad(0);
        SetLoadTransColor(0);
    }
};

TEST_F(LoadSettings, ReverseMirrorsEveryRow)
{
    for (const char *name : {"png_rgb8", "png_palette2", "png_rgba8", "jpg_444"}) {
        SCOPED_TRACE(name);
        PIXEL_IMAGE image;
        bool jpeg = name[0] == 'j';
        ASSERT_EQ(LoadNamed(std::string(name) + (jpeg ? ".jpg" : ".png"), &image, 1), 0);
        ExpectPixels(image, ReadExpected(name), true, 0, true);
        ReleaseImage(&image);
    }
}

TEST_F(LoadSettings, PremultiplyScalesColourByAlpha)
{
    SetPremultiplyOnLoad(1);
    PIXEL_IMAGE image;
    ASSERT_EQ(LoadNamed("png_rgba8.png", &image), 0);
    ExpectLayout(image, ARGB8);
    EXPECTED expected = ReadExpected("png_rgba8");
    for (size_t i = 0; i < expected.Rgba.size(); i += 4) {
        for (int c = 0; c < 3; c++) expected.Rgba[i + c] = (unsigned char)(expected.Rgba[i + c] * expected.Rgba[i + 3] / 255);
    }
    ExpectPixels(image, expected, true);
    ReleaseImage(&image);

    // Without alpha and without the transparent colour nothing changes.
    ASSERT_EQ(LoadNamed("png_rgb8.png", &image), 0);
    ExpectLayout(image, RGB8);
    ExpectPixels(image, ReadExpected("png_rgb8"), false);
    ReleaseImage(&image);
}

// Premultiplying with the transparent colour: images without alpha become A8R8G8B8, pure magenta
// pixels 0 and all others opaque; near-magenta stays.
TEST_F(LoadSettings, TransparentColourBecomesZero)
{
    SetUseTransColorOnLoad(1);
    SetLoadTransColor(0xFF00FF);
    for (bool premultiply : {false, true}) {
        SetPremultiplyOnLoad(premultiply);
        for (const char *name : {"key_rgb", "key_palette"}) {
            SCOPED_TRACE(name);
            PIXEL_IMAGE image;
            ASSERT_EQ(LoadNamed(std::string(name) + ".png", &image), 0);
            EXPECTED expected = ReadExpected(name);
            if (!premultiply) {
                // The key is applied when drawing, not when loading.
                EXPECT_EQ(image.Format.AlphaBits, 0);
                ExpectPixels(image, expected, false);
                ReleaseImage(&image);
                continue;
            }
            ExpectLayout(image, ARGB8);
            for (size_t i = 0; i < expected.Rgba.size(); i += 4) {
                if (memcmp(&expected.Rgba[i], "\xFF\x00\xFF", 3) == 0) memset(&expected.Rgba[i], 0, 4);
            }
            ExpectPixels(image, expected, true);
            ReleaseImage(&image);
        }
    }
}

// Every face and level of a file, as NAME.levels holds them (straight colour, rows top down).
struct LEVELS {
    int Faces = 0, Levels = 0;
    std::vector<EXPECTED> Each;    // face x Levels + level
    EXPECTED &At(int face, int level) { return Each[(size_t)face * Levels + level]; }
};

LEVELS ReadLevels(const std::string &name)
{
    const std::string bytes = ImageBytes(name + ".levels");
    LEVELS levels;
    size_t at = 8;
    if (bytes.size() < at) return levels;
    memcpy(&levels.Faces, bytes.data(), 4);
    memcpy(&levels.Levels, bytes.data() + 4, 4);
    for (int i = 0; i < levels.Faces * levels.Levels && at + 8 <= bytes.size(); i++) {
        EXPECTED level;
        memcpy(&level.Width, bytes.data() + at, 4);
        memcpy(&level.Height, bytes.data() + at + 4, 4);
        at += 8;
        const size_t size = (size_t)level.Width * level.Height * 4;
        if (at + size > bytes.size()) break;
        level.Rgba.assign(bytes.begin() + (ptrdiff_t)at, bytes.begin() + (ptrdiff_t)(at + size));
        at += size;
        levels.Each.push_back(level);
    }
    EXPECT_EQ(levels.Each.size(), (size_t)levels.Faces * levels.Levels);
    return levels;
}

// One face and level of a loaded image as an image of its own: faces one after another, each
// with its levels from the largest down; the first level has the image's pitch, the others
// unpadded rows.
PIXEL_IMAGE LevelOf(const PIXEL_IMAGE &image, int face, int level)
{
    const int bytes = image.Format.BytesPerPixel;
    auto side = [](int size, int l) { return std::max(1, size >> l); };
    size_t faceSize = 0, offset = 0;
    for (int l = 0; l < std::max(1, image.MipCount); l++) {
        const size_t size = l == 0 ? (size_t)image.Pitch * image.Height
                                   : (size_t)side(image.Width, l) * side(image.Height, l) * bytes;
        if (l < level) offset += size;
        faceSize += size;
    }
    PIXEL_IMAGE view = image;
    view.Width = side(image.Width, level);
    view.Height = side(image.Height, level);
    view.Pitch = level == 0 ? image.Pitch : view.Width * bytes;
    view.Pixels = image.Pixels + (size_t)face * faceSize + offset;
    return view;
}

// What a load makes of straight pixels: mirrored, premultiplied (alpha 255 leaves colour as it
// is), or, for an image without alpha, the key colour 0 and everything else opaque.
EXPECTED Processed(EXPECTED level, bool mirror, bool premultiply, bool key)
{
    if (mirror) {
        for (int y = 0; y < level.Height; y++) {
            unsigned char *row = &level.Rgba[(size_t)y * level.Width * 4];
            for (int left = 0, right = level.Width - 1; left < right; left++, right--) {
                std::swap_ranges(row + left * 4, row + left * 4 + 4, row + right * 4);
            }
        }
    }
    for (size_t i = 0; i < level.Rgba.size(); i += 4) {
        unsigned char *p = &level.Rgba[i];
        if (key) {
            if (memcmp(p, "\xFF\x00\xFF", 3) == 0) memset(p, 0, 4);
        } else if (premultiply) {
            for (int c = 0; c < 3; c++) p[c] = (unsigned char)(p[c] * p[3] / 255);
        }
    }
    return level;
}

// Mirroring, premultiplying and keying reach every face and every level of cube maps and mip
// chains; a layout that must become A8R8G8B8 keeps all of them. Block images keep their faces
// and, expanded, their first level.
TEST_F(LoadSettings, PostProcessingReachesEveryFaceAndLevel)
{
    struct FILE_CASE {
        const char *Name;
        bool Alpha, Blocks;
        int Tolerance;
    };
    static const FILE_CASE files[] = {
        {"dds_cube_argb8", true, false, 0},
        {"dds_cube_a4r4g4b4", true, false, 0},
        {"dds_mips_rgb24", false, false, 0},
        {"dds_cube_dxt5", true, true, 1},
    };
    struct MODE {
        const char *Name;
        int Reverse, Premultiply, TransColor;
    };
    static const MODE modes[] = {
        {"mirrored", 1, 0, 0}, {"premultiplied", 0, 1, 0}, {"mirrored and premultiplied", 1, 1, 0}, {"keyed", 1, 1, 1}};
    SetLoadTransColor(0xFF00FF);
    for (const FILE_CASE &file : files) {
        LEVELS straight = ReadLevels(file.Name);
        ASSERT_GT(straight.Faces * straight.Levels, 0) << file.Name;
        for (const MODE &mode : modes) {
            SCOPED_TRACE(std::string(file.Name) + ", " + mode.Name);
            SetPremultiplyOnLoad(mode.Premultiply);
            SetUseTransColorOnLoad(mode.TransColor);
            PIXEL_IMAGE image;
            ASSERT_EQ(LoadNamed(std::string(file.Name) + ".dds", &image, mode.Reverse), 0);
            EXPECT_EQ(image.FaceCount, straight.Faces == 6 ? 6 : 0);
            EXPECT_EQ(image.MipCount, file.Blocks ? 0 : straight.Levels);
            EXPECT_EQ(image.Format.BlockFormat, 0);
            const bool key = mode.TransColor && !file.Alpha;
            if ((mode.Premultiply && file.Alpha) || key) {
                EXPECT_EQ(image.Format.BytesPerPixel, 4);
                EXPECT_EQ(image.Format.RedMask, 0xFF0000u);
                EXPECT_EQ(image.Format.AlphaMask, 0xFF000000u);
            }
            for (int face = 0; face < straight.Faces; face++) {
                for (int level = 0; level < straight.Levels; level++) {
                    SCOPED_TRACE("face " + std::to_string(face) + " level " + std::to_string(level));
                    const EXPECTED want = Processed(straight.At(face, level), mode.Reverse, mode.Premultiply, key);
                    ExpectPixels(LevelOf(image, face, level), want, true, file.Tolerance);
                }
            }
            ReleaseImage(&image);
        }
    }
}

//------------------------------------------------------------------------------------------------
// Alpha companions
//------------------------------------------------------------------------------------------------

TEST(ImageLoadAlpha, TheCompanionFileLoadsBesideTheImage)
{
    PIXEL_IMAGE image, alpha;
    ASSERT_EQ(LoadImageFileWithAlpha("images/chara.png", &image, &alpha, 0), 0);
    ExpectPixels(image, ReadExpected("chara"), false);
    ExpectLayout(alpha, GREY);
    ExpectPixels(alpha, ReadExpected("chara_a"), false);
    ReleaseImage(&image);
    ReleaseImage(&alpha);

    // Mirrored, both are.
    ASSERT_EQ(LoadImageFileWithAlpha("images/chara.png", &image, &alpha, 1), 0);
    ExpectPixels(image, ReadExpected("chara"), false, 0, true);
    ExpectPixels(alpha, ReadExpected("chara_a"), false, 0, true);
    ReleaseImage(&image);
    ReleaseImage(&alpha);
}

// A companion of another size would be read out of bounds where the two are merged: it is not
// kept, and the main image stays.
TEST(ImageLoadAlpha, AMissingOrMismatchedCompanionLeavesTheMainImage)
{
    PIXEL_IMAGE image, alpha;
    for (const char *path : {"images/odd.png", "images/png_rgb8.png"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(LoadImageFileWithAlpha(path, &image, &alpha, 0), 1);
        EXPECT_NE(image.Pixels, nullptr);
        EXPECT_EQ(alpha.Pixels, nullptr);
        EXPECT_EQ(alpha.Width, 0);
        ReleaseImage(&image);
    }
    EXPECT_EQ(LoadImageFileWithAlpha("images/missing.png", &image, &alpha, 0), -1);
    EXPECT_EQ(image.Pixels, nullptr);

    std::string main = ImageBytes("chara.png"), fits = ImageBytes("chara_a.png"), odd = ImageBytes("odd_a.png");
    ASSERT_EQ(LoadImageMemoryWithAlpha(main.data(), (int)main.size(), fits.data(), (int)fits.size(), &image, &alpha, 0), 0);
    ExpectPixels(alpha, ReadExpected("chara_a"), false);
    ReleaseImage(&image);
    ReleaseImage(&alpha);
    ASSERT_EQ(LoadImageMemoryWithAlpha(main.data(), (int)main.size(), odd.data(), (int)odd.size(), &image, &alpha, 0), 1);
    EXPECT_EQ(alpha.Pixels, nullptr);
    ReleaseImage(&image);
    ASSERT_EQ(LoadImageMemoryWithAlpha(main.data(), (int)main.size(), "junk", 4, &image, &alpha, 0), 1);
    ReleaseImage(&image);
    ASSERT_EQ(LoadImageWithAlpha(nullptr, main.data(), (int)main.size(), 1, fits.data(), (int)fits.size(), 7, &image,
                                 &alpha, 0),
              1);
    ReleaseImage(&image);
}

TEST(ImageLoadAlpha, CompanionNames)
{
    struct NAME_CASE {
        const char *Path, *Expected;
    };
    static const NAME_CASE cases[] = {
        {"data\\chara.png", "data\\chara_a.png"},
        {"readme", "readme_a"},
        {"a.png", "a_a.png"},
        {"a.tar.gz", "a.tar_a.gz"},
        {"", "_a"},
        // The last dot of the file name, not of a folder.
        {"dir.v2\\readme", "dir.v2\\readme_a"},
        {"dir.v2/readme", "dir.v2/readme_a"},
        // Shift-JIS: 0x5C after a lead byte (\x95\x5C) is no separator; '.' after one is no dot.
        {"\x95\x5c.png", "\x95\x5c_a.png"},
        {"a.b\\\x95\x5c", "a.b\\\x95\x5c_a"},
        {"ab\x81.c", "ab\x81.c_a"},
        // A lead byte right before the end is a character of its own.
        {"x.png\x81", "x_a.png\x81"},
        {"x\x81", "x\x81_a"},
    };
    for (const NAME_CASE &c : cases) {
        char out[64];
        ASSERT_EQ(MakeAlphaFileName(out, sizeof(out), c.Path), 0) << c.Path;
        EXPECT_STREQ(out, c.Expected);
    }
    // The capacity counts the terminator: exactly enough, and one short.
    char out[16];
    memset(out, 'z', sizeof(out));
    EXPECT_EQ(MakeAlphaFileName(out, 10, "abc.png"), 0);
    EXPECT_STREQ(out, "abc_a.png");
    memset(out, 'z', sizeof(out));
    EXPECT_EQ(MakeAlphaFileName(out, 9, "abc.png"), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[1], 'z');
    EXPECT_EQ(MakeAlphaFileName(out, 0, "a"), -1);
    EXPECT_EQ(MakeAlphaFileName(out, 16, nullptr), -1);
}

}  // namespace
