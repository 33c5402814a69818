// The BMP, TGA, DDS and raw BGRA decoders and block decompression: files written by PIL and
// ImageMagick (or hand-assembled) against the pixels those readers get from them, the layouts the
// decoders report, hand-built files whose runs, packets and sizes go past every limit, and a corpus
// of truncated and corrupted copies of every fixture that must fail cleanly or decode sanely.
// The fixtures and their expected pixels come from tests/image_decoder_fixtures.py (a CTest
// fixture that runs in this test's working directory).
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "QvFile.h"
#include "QvImageDecoders.h"
#include "QvMemory.h"

namespace {

// The bytes of a file, held in memory so that tests can patch, cut or append to them before
// decoding.
typedef std::vector<uint8_t> Bytes;
// The shared shape of the four decoders. It lets a test pick one by file extension or run them all
// over the same bytes; the tests take 0 as success and -1 as a refusal.
typedef int (*DECODER)(STREAM_SOURCE *, PIXEL_IMAGE *);

// One line of decoder_fixtures.txt.
struct Fixture {
    std::string File;
    // Faces multiplies the size of the expected pixels, so it is at least 1 for a flat image,
    // while the decoders report 0 faces there. Tolerance is the largest accepted difference per
    // colour channel; alpha has to match exactly.
    int Width, Height, Faces, Tolerance;
    bool Converter;    // needs the system BMP converter
    bool Opaque;       // colour compared only where alpha is not 0
};

// Gives an empty vector when the file can't be opened, so a missing fixture shows up as a failed
// decode or size check in the calling test and not here.
Bytes ReadFileBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Reads one fixture per line: a file name, four integers and an options word, separated by white
// space. A missing manifest gives an empty list, which the first test asserts against because a
// loop over no fixtures would check nothing.
std::vector<Fixture> ReadManifest()
{
    std::vector<Fixture> fixtures;
    std::ifstream file("decoder_fixtures.txt");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        Fixture fixture;
        std::string options;
        // The extraction fails when any of the six fields is absent, the options word included, so
        // blank and short lines are skipped. A fixture without options still needs some word in
        // that place.
        if (!(fields >> fixture.File >> fixture.Width >> fixture.Height >> fixture.Faces >> fixture.Tolerance >>
              options)) {
            continue;
        }
        // Options are looked up as substrings of a single word, so one word can carry both of them
        // with any separator except white space.
        fixture.Converter = options.find("converter") != std::string::npos;
        fixture.Opaque = options.find("opaque") != std::string::npos;
        fixtures.push_back(fixture);
    }
    return fixtures;
}

DECODER DecoderFor(const std::string &file)
{
    // For a name without a dot, rfind gives npos and adding 1 wraps to 0, so the whole name is
    // taken as the extension and falls through to the BGRA decoder.
    const std::string extension = file.substr(file.rfind('.') + 1);
    if (extension == "bmp") return DecodeBmp;
    if (extension == "tga") return DecodeTga;
    if (extension == "dds") return DecodeDds;
    return DecodeBgra;
}

// Runs a decoder over bytes through a memory source.
int Decode(DECODER decoder, const uint8_t *data, size_t size, PIXEL_IMAGE *image)
{
    STREAM_SOURCE source;
    // The -2 keeps a source that didn't open apart from a decoder's own -1. Tests that expect -1
    // therefore prove that the decoder ran and refused the bytes, even for a file cut to length 0.
    if (OpenMemorySource(&source, data, (uint32_t)size) != 0) return -2;
    const int result = decoder(&source, image);
    CloseSource(&source);
    return result;
}

int Decode(DECODER decoder, const Bytes &bytes, PIXEL_IMAGE *image)
{
    return Decode(decoder, bytes.data(), bytes.size(), image);
}

// Reads 1 to 4 bytes as a little-endian number, whatever the machine's byte order or the alignment
// of the pointer. It goes from the last byte down: 00 F8 gives F8 first, then F8 << 8 | 00 =
// 0xF800.
uint32_t LoadValue(const uint8_t *at, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) value = value << 8 | at[i];
    return value;
}

// Brings a masked field to 0-255, rounding down. With mask 0x7C00, shift 10 and 5 bits, the value
// 0x4000 holds 16, and 16 x 255 / 31 gives 131. A channel without bits gives -1, which ReadRgba
// turns into 255 for alpha only.
int ScaleField(uint32_t value, uint32_t mask, int shift, int bits)
{
    if (bits == 0) return -1;
    // The arithmetic is 64-bit because a wide field times 255 would overflow 32 bits, and a shift
    // by 32 is only defined for the wider type.
    const uint64_t largest = (1ull << bits) - 1;
    return (int)((uint64_t)((value & mask) >> shift) * 255u / largest);
}

// One pixel as red, green, blue, alpha: palette formats through their palette, the others through
// their masks (a field scaled to 0-255); no alpha channel reads as 255.
std::array<int, 4> ReadRgba(const COLOR_FORMAT &format, const uint8_t *row, int x)
{
    // One byte per pixel means a palette index here, grey images included, so their decoders have
    // to fill the palette too. The result is opaque whatever the entry holds besides its three
    // colours.
    if (format.BytesPerPixel == 1) {
        const PALETTE_ENTRY &entry = format.Palette[row[x]];
        return {entry.Red, entry.Green, entry.Blue, 255};
    }
    const uint32_t value = LoadValue(row + x * format.BytesPerPixel, format.BytesPerPixel);
    const int alpha = ScaleField(value, format.AlphaMask, format.AlphaShift, format.AlphaBits);
    return {ScaleField(value, format.RedMask, format.RedShift, format.RedBits),
            ScaleField(value, format.GreenMask, format.GreenShift, format.GreenBits),
            ScaleField(value, format.BlueMask, format.BlueShift, format.BlueBits), alpha < 0 ? 255 : alpha};
}

// The system converter's stand-in: what Windows GDI does with the handed-over record, in portable
// code: 1-bit palette rows and 16- or 32-bit mask rows into a top-down R8G8B8 image. It checks
// that the record has the documented shape.
int TestConverter(const void *infoBytes, uint32_t infoSize, const void *bitsBytes, uint32_t bitsSize,
                  PIXEL_IMAGE *image)
{
    const uint8_t *info = static_cast<const uint8_t *>(infoBytes);
    const uint8_t *bits = static_cast<const uint8_t *>(bitsBytes);
    // The record starts with a 40-byte BITMAPINFOHEADER, read by byte offset so that the test
    // needs no Windows header. The height is cast to a signed number because a negative one marks
    // rows stored top-down.
    const int width = (int)LoadValue(info + 4, 4), height = (int)LoadValue(info + 8, 4);
    const int bitCount = (int)LoadValue(info + 14, 2), compression = (int)LoadValue(info + 16, 4);
    const uint32_t colors = LoadValue(info + 32, 4);
    EXPECT_EQ(LoadValue(info, 4), 40u);
    // Compression 3 puts three 4-byte masks after the header, 52 bytes in all. Otherwise the
    // palette follows with 4 bytes per colour, so a two-colour record takes 48 bytes, and the
    // colour count has to be filled in by the decoder.
    EXPECT_EQ(infoSize, 40u + (compression == 3 ? 12u : colors * 4u));
    const int rows = std::abs(height);
    // Source rows are rounded up to whole 32-bit words: 33 pixels of 1 bit give (33 + 31) / 32 = 2
    // words, or 8 bytes.
    const uint32_t rowSize = (uint32_t)((width * bitCount + 31) / 32 * 4);
    EXPECT_EQ(bitsSize, rowSize * (uint32_t)rows);

    // These 5-5-5 masks stand unless compression 3 supplies others. The alpha mask passed on below
    // is 0, so ReadRgba reports these pixels as opaque.
    uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
    if (compression == 3) {
        for (int i = 0; i < 3; i++) masks[i] = LoadValue(info + 40 + 4 * i, 4);
    }
    COLOR_FORMAT maskFormat;
    MakeColorFormat(&maskFormat, bitCount, masks[0], masks[1], masks[2], 0, 0, 0, 0);
    MakeRgb8Format(&image->Format);
    image->Width = width;
    image->Height = rows;
    // The output pitch is padded to 4 as well: 5 pixels take 15 bytes and get a pitch of 16.
    image->Pitch = (width * 3 + 3) / 4 * 4;
    uint32_t size = 0;
    if (ComputeByteCount((uint64_t)image->Pitch, (uint64_t)rows, &size) != 0) return -1;
    // The pixels have to come from the counted allocator, since the image is later handed to
    // ReleaseImage and the tests compare live block counts.
    image->Pixels = static_cast<uint8_t *>(MemAlloc((int)size, __FILE__, __LINE__));
    for (int y = 0; y < rows; y++) {
        // A positive height means the rows are stored bottom-up: with 3 rows, output row 0 reads
        // stored row 2. A negative height keeps the stored order.
        const uint8_t *row = bits + (size_t)(height > 0 ? rows - 1 - y : y) * rowSize;
        for (int x = 0; x < width; x++) {
            std::array<int, 4> rgba;
            if (bitCount == 1) {
                // The leftmost pixel sits in the top bit of its byte, so x = 0 shifts by 7 and x =
                // 7 by 0. Palette entries are stored blue, green, red, which is why the next line
                // reads them backwards.
                const uint8_t *entry = info + 40 + 4 * ((row[x / 8] >> (7 - x % 8)) & 1);
                rgba = {entry[2], entry[1], entry[0], 255};
            } else {
                rgba = ReadRgba(maskFormat, row, x);
            }
            uint8_t *out = image->Pixels + (size_t)y * image->Pitch + x * 3;
            out[0] = (uint8_t)rgba[2], out[1] = (uint8_t)rgba[1], out[2] = (uint8_t)rgba[0];
        }
    }
    return 0;
}

// Decodes a fixture, block-compressed data expanded.
int DecodeFixture(const Fixture &fixture, PIXEL_IMAGE *image)
{
    // The converter is a global setting, so it is installed for this one decode and removed before
    // the result is looked at; a failed decode can't leave it behind. Fixtures without the
    // converter option run with none, which shows that the decoder reads their layout by itself.
    SetBmpSystemConverter(fixture.Converter ? TestConverter : nullptr);
    const int result = Decode(DecoderFor(fixture.File), ReadFileBytes(fixture.File), image);
    SetBmpSystemConverter(nullptr);
    if (result != 0) return result;
    // Called for uncompressed images too, so DecompressBlocks has to return 0 for block format 0.
    // The caller owns the image afterwards and releases it.
    return DecompressBlocks(image);
}

// Every face's first level compared with the expected RGBA rows; the first difference is reported.
void ExpectPixels(const Fixture &fixture, const PIXEL_IMAGE &image, const Bytes &expected)
{
    // The size of one face with all its levels. Stepping by it lands on the first level of the
    // next face even where smaller levels lie in between, as in an uncompressed cube map with a
    // mip chain.
    const int64_t faceSize = GetImageDataSize(&image);
    for (int face = 0; face < fixture.Faces; face++) {
        for (int y = 0; y < fixture.Height; y++) {
            const uint8_t *row = image.Pixels + face * faceSize + (int64_t)y * image.Pitch;
            for (int x = 0; x < fixture.Width; x++) {
                // The expected pixels are packed without padding, face after face: in a 4 x 4 cube
                // map, face 1 starts at byte (1 x 4 + 0) x 4 x 4 = 64. The image's own rows are
                // stepped by Pitch instead.
                const uint8_t *want = &expected[(((size_t)face * fixture.Height + y) * fixture.Width + x) * 4];
                const std::array<int, 4> got = ReadRgba(image.Format, row, x);
                bool same = got[3] == want[3];
                // For an opaque fixture the colour loop is skipped where the expected alpha is 0,
                // as readers differ in the colour they give to invisible pixels. The alpha
                // comparison above still counts.
                for (int c = 0; c < 3 && !(fixture.Opaque && want[3] == 0); c++) {
                    same = same && std::abs(got[c] - want[c]) <= fixture.Tolerance;
                }
                // A fatal assertion only leaves this function, so one bad pixel doesn't produce a
                // message for each later one, and the calling test still goes on to release the
                // image.
                ASSERT_TRUE(same) << fixture.File << " face " << face << " at (" << x << ", " << y << "): got "
                                  << got[0] << "," << got[1] << "," << got[2] << "," << got[3] << " want "
                                  << (int)want[0] << "," << (int)want[1] << "," << (int)want[2] << ","
                                  << (int)want[3];
            }
        }
    }
}

const std::vector<Fixture> &Fixtures()
{
    // Read on first use and then shared by the tests, so the manifest is opened once, while a test
    // is running and not during static initialisation.
    static const std::vector<Fixture> fixtures = ReadManifest();
    return fixtures;
}

// Writes little-endian bytes over existing ones. The vector isn't grown, so at + 4 must lie within
// it.
void PutU32(Bytes &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++) bytes[at + i] = (uint8_t)(value >> (8 * i));
}

void PutU16(Bytes &bytes, size_t at, uint16_t value)
{
    bytes[at] = (uint8_t)value;
    bytes[at + 1] = (uint8_t)(value >> 8);
}

// A failed decode leaves the record zeroed and nothing allocated.
void ExpectCleanFailure(DECODER decoder, const Bytes &bytes, const std::string &what)
{
    const int before = MemLiveBlockCount();
    PIXEL_IMAGE image;
    // The fill makes the checks below mean something: Pixels and Width can only read as zero if
    // the decoder cleared them, not because the stack happened to hold zeros.
    memset(&image, 0x5A, sizeof(image));
    EXPECT_EQ(Decode(decoder, bytes, &image), -1) << what;
    EXPECT_EQ(image.Pixels, nullptr) << what;
    EXPECT_EQ(image.Width, 0) << what;
    EXPECT_EQ(MemLiveBlockCount(), before) << what;
    // Releases an image that a decoder produced against expectation, so later block counts stay
    // right. A width still equal to the fill pattern means the record was never written and Pixels
    // is not a real pointer, so it must not be released.
    if (image.Pixels != nullptr && image.Width != 0x5A5A5A5A) ReleaseImage(&image);
}

}  // namespace

//------------------------------------------------------------------------------------------------
// Against PIL and ImageMagick
//------------------------------------------------------------------------------------------------

TEST(ImageDecoders, MatchIndependentReaders)
{
    ASSERT_GT(Fixtures().size(), 0u) << "decoder_fixtures.txt missing: the fixture script did not run";
    for (const Fixture &fixture : Fixtures()) {
        SCOPED_TRACE(fixture.File);
        PIXEL_IMAGE image;
        ASSERT_EQ(DecodeFixture(fixture, &image), 0);
        EXPECT_EQ(image.Width, fixture.Width);
        EXPECT_EQ(image.Height, fixture.Height);
        EXPECT_EQ(image.FaceCount, fixture.Faces == 6 ? 6 : 0);
        const Bytes expected = ReadFileBytes(fixture.File + ".rgba");
        // Fatal, because ExpectPixels indexes the expected bytes without a bounds check of its own
        // and would read past the end of a short file.
        ASSERT_EQ(expected.size(), (size_t)fixture.Width * fixture.Height * fixture.Faces * 4);
        ExpectPixels(fixture, image, expected);
        ReleaseImage(&image);
    }
}

// The layout each decoder reports: pixel size, row pitch (BMP rows padded to 4, TGA rows not),
// block format, levels and faces as stored.
TEST(ImageDecoders, ReportTheStoredLayout)
{
    // The values are as stored, before any expansion. Block-compressed images report pitch 0 along
    // with the pixel size of their expanded form, a single level is reported as MipCount 0, and an
    // image that isn't a cube map as FaceCount 0.
    struct Case {
        const char *File;
        int BytesPerPixel, Pitch, BlockFormat, MipCount, FaceCount;
    };
    // The pitches show the padding rule: a 24-bit TGA row of 7 pixels stays at 21 bytes, where a
    // BMP row would go to 24. The 4-bit BMPs report one byte per pixel because their indices are
    // unpacked while decoding.
    const Case cases[] = {
        {"bmp_rgb24_w3.bmp", 3, 12, 0, 0, 0},   {"bmp_p8_odd.bmp", 1, 16, 0, 0, 0},
        {"bmp_p4_w5.bmp", 1, 8, 0, 0, 0},       {"bmp_rle4.bmp", 1, 8, 0, 0, 0},
        {"bmp_rle8_magick.bmp", 1, 24, 0, 0, 0}, {"bmp_argb32.bmp", 4, 24, 0, 0, 0},
        {"tga_rgb_raw_top.tga", 3, 21, 0, 0, 0}, {"tga_16_raw.tga", 2, 6, 0, 0, 0},
        {"tga_mapped_rle_top.tga", 3, 21, 0, 0, 0}, {"tga_gray_rle_top.tga", 1, 7, 0, 0, 0},
        {"dds_dxt5_16.dds", 4, 0, 5, 5, 0},     {"dds_cube_dxt1_256x4.dds", 4, 0, 1, 9, 6},
        {"dds_rgb24_16x8.dds", 3, 48, 0, 5, 0}, {"dds_r5g6b5_d3d23.dds", 2, 10, 0, 0, 0},
        {"raw16.bgra", 4, 16, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.File);
        PIXEL_IMAGE image;
        ASSERT_EQ(Decode(DecoderFor(c.File), ReadFileBytes(c.File), &image), 0);
        EXPECT_EQ(image.Format.BytesPerPixel, c.BytesPerPixel);
        EXPECT_EQ(image.Pitch, c.Pitch);
        EXPECT_EQ(image.Format.BlockFormat, c.BlockFormat);
        EXPECT_EQ(image.MipCount, c.MipCount);
        EXPECT_EQ(image.FaceCount, c.FaceCount);
        ReleaseImage(&image);
    }
    PIXEL_IMAGE image;
    ASSERT_EQ(Decode(DecodeTga, ReadFileBytes("tga_16_raw.tga"), &image), 0);
    // The top bit of a 16-bit TGA pixel has to be reported as padding, not as a one-bit alpha
    // channel.
    EXPECT_EQ(image.Format.PadMask, 0x8000u);
    ReleaseImage(&image);
    ASSERT_EQ(Decode(DecodeDds, ReadFileBytes("dds_r5g6b5_d3d23.dds"), &image), 0);
    // A six-bit green field tells 5-6-5 apart from 5-5-5, whose green mask would be 0x03E0. Both
    // take two bytes per pixel, so the table above can't show the difference.
    EXPECT_EQ(image.Format.GreenMask, 0x07E0u);
    ReleaseImage(&image);
}

// ImageMagick's mip chains fill their files exactly: the levels are max(1, ceil(side / 4)) blocks
// each way (16x16 DXT5 with 5 levels: 368 bytes; 256x4 DXT1 with 9 levels: 1032), or unpadded rows.
TEST(ImageDecoders, DdsMipChainsFillTheFile)
{
    const char *files[] = {"dds_dxt5_16.dds", "dds_dxt1_256x4.dds", "dds_rgb24_16x8.dds", "dds_cube_dxt5_16.dds",
                           "dds_cube_dxt1_256x4.dds", "dds_cube_rgb24_16x8.dds"};
    for (const char *file : files) {
        SCOPED_TRACE(file);
        const Bytes bytes = ReadFileBytes(file);
        PIXEL_IMAGE image;
        ASSERT_EQ(Decode(DecodeDds, bytes, &image), 0);
        // The 128 bytes are the 4-byte magic and the 124-byte header. GetImageDataSize covers one
        // face, so a cube map counts it six times; a wrong size for any level would break the
        // equality.
        EXPECT_EQ(GetImageDataSize(&image) * (image.FaceCount ? 6 : 1), (int64_t)bytes.size() - 128);
        ReleaseImage(&image);
    }
    PIXEL_IMAGE image;
    ASSERT_EQ(Decode(DecodeDds, ReadFileBytes("dds_dxt5_16.dds"), &image), 0);
    // The five levels of 16, 8, 4, 2 and 1 pixels take 16 + 4 + 1 + 1 + 1 = 23 blocks of 16 bytes.
    // Levels smaller than a block still fill a whole one.
    EXPECT_EQ(GetImageDataSize(&image), 368);
    ReleaseImage(&image);
}

//------------------------------------------------------------------------------------------------
// Settings and the converter
//------------------------------------------------------------------------------------------------

TEST(ImageDecoders, DetectBmpAlphaOnlyTurnsAllZeroAlphaIntoXrgb)
{
    const Bytes zero = ReadFileBytes("bmp_argb32_zero_alpha.bmp"), some = ReadFileBytes("bmp_argb32.bmp");
    PIXEL_IMAGE image;
    // Decoded first with the setting untouched: detection is off by default, and an alpha channel
    // of zeros is then kept as alpha.
    ASSERT_EQ(Decode(DecodeBmp, zero, &image), 0);
    EXPECT_EQ(image.Format.AlphaMask, 0xFF000000u);
    ReleaseImage(&image);

    // With detection on, a file whose alpha bytes are all 0 has that channel moved to padding,
    // while one with some alpha keeps its 8 bits. The setting is global, so it is put back at the
    // end for the tests that follow.
    SetDetectBmpAlpha(1);
    ASSERT_EQ(Decode(DecodeBmp, zero, &image), 0);
    EXPECT_EQ(image.Format.AlphaBits, 0);
    EXPECT_EQ(image.Format.PadMask, 0xFF000000u);
    ReleaseImage(&image);
    ASSERT_EQ(Decode(DecodeBmp, some, &image), 0);
    EXPECT_EQ(image.Format.AlphaBits, 8);
    ReleaseImage(&image);
    SetDetectBmpAlpha(0);
}

TEST(ImageDecoders, BmpLayoutsForTheConverterFailWithoutOne)
{
    SetBmpSystemConverter(nullptr);
    for (const Fixture &fixture : Fixtures()) {
        // Besides the -1, this checks that the decoder frees whatever it had allocated before
        // finding that nobody can convert the layout.
        if (fixture.Converter) ExpectCleanFailure(DecodeBmp, ReadFileBytes(fixture.File), fixture.File);
    }
    // A converter that fails, or gives another size, fails the decode.
    SetBmpSystemConverter([](const void *, uint32_t, const void *, uint32_t, PIXEL_IMAGE *) { return -1; });
    ExpectCleanFailure(DecodeBmp, ReadFileBytes("bmp_1bit.bmp"), "failing converter");
    // This converter succeeds with a real 1 x 1 allocation that doesn't match the header. The
    // decoder has to release it when it turns it down, or the live block count in
    // ExpectCleanFailure would differ.
    SetBmpSystemConverter([](const void *, uint32_t, const void *, uint32_t, PIXEL_IMAGE *image) {
        return CreateImage(1, 1, &image->Format, image);
    });
    ExpectCleanFailure(DecodeBmp, ReadFileBytes("bmp_1bit.bmp"), "converter of another size");
    SetBmpSystemConverter(nullptr);
}

//------------------------------------------------------------------------------------------------
// Blocks
//------------------------------------------------------------------------------------------------

// Single blocks with known results, and images DecompressBlocks must refuse unchanged.
TEST(ImageDecoders, DecompressBlocksEdgeCases)
{
    struct Case {
        const char *What;
        int BlockFormat;
        // BC1 uses only the first 8 bytes. In BC2 and BC3 the first 8 hold alpha and the last 8
        // colour; bytes left out of an initialiser are 0, which selects colour 0 for all pixels.
        uint8_t Block[16];
        uint32_t Pixel;    // every pixel of the block
    };
    // Index 2 between white and black gives (2 x 255 + 0) / 3 = 170 = 0xAA. With c0 <= c1, index 3
    // is transparent but keeps the halfway colour 127. BC3 index 7 gives (255 + 6 x 0) / 7 = 36 =
    // 0x24 when a0 > a1, and a fixed 255 otherwise. A BC2 nibble of 5 widens to 5 x 17 = 85 =
    // 0x55.
    const Case cases[] = {
        {"BC1 c0 > c1, index 2", 1, {0xFF, 0xFF, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}, 0xFFAAAAAA},
        {"BC1 c0 <= c1, index 3", 1, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x007F7F7F},
        {"BC3 a0 > a1, index 7", 5, {255, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 0x24FFFFFF},
        {"BC3 a0 < a1, index 7", 5, {0, 255, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 0xFFFFFFFF},
        {"BC2 alpha 5 x 17", 3, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x1F, 0, 0x1F, 0}, 0x550000FF},
        // Premultiplied blue 255 at alpha 85: 255 x 255 / 85 = 765, clamped (not 765 mod 256).
        {"BC2 premultiplied", 2, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x1F, 0, 0x1F, 0}, 0x550000FF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        // Zeroed because DecompressBlocks also validates the level and face counts, which this
        // test leaves at 0 for a single flat image.
        PIXEL_IMAGE image = {};
        MakeArgb8Format(&image.Format);
        image.Format.BlockFormat = (uint8_t)c.BlockFormat;
        image.Width = image.Height = 4;
        image.Pixels = static_cast<uint8_t *>(MemAlloc(16, __FILE__, __LINE__));
        memcpy(image.Pixels, c.Block, 16);
        ASSERT_EQ(DecompressBlocks(&image), 0);
        EXPECT_EQ(image.Format.BlockFormat, 0);
        EXPECT_EQ(image.Pitch, 16);
        // Read as one 32-bit value, a pixel has alpha in the top byte and blue in the lowest.
        for (int i = 0; i < 16; i++) EXPECT_EQ(LoadValue(image.Pixels + 4 * i, 4), c.Pixel) << i;
        ReleaseImage(&image);
    }

    // 256 x 256 BC1 with 9 levels: the first level only, one level left.
    PIXEL_IMAGE image = {};
    MakeArgb8Format(&image.Format);
    image.Format.BlockFormat = 1;
    image.Width = image.Height = 256;
    image.MipCount = 9;
    // The nine levels take 4096 + 1024 + 256 + 64 + 16 + 4 + 1 + 1 + 1 = 5463 blocks of 8 bytes,
    // or 43704 bytes. The expanded image holds only the 256 x 256 level, hence a pitch of 1024 and
    // a MipCount of 0.
    const int64_t size = GetImageDataSize(&image);
    image.Pixels = static_cast<uint8_t *>(MemCalloc((int)size, __FILE__, __LINE__));
    ASSERT_EQ(DecompressBlocks(&image), 0);
    EXPECT_EQ(image.Width, 256);
    EXPECT_EQ(image.Pitch, 1024);
    EXPECT_EQ(image.MipCount, 0);
    EXPECT_EQ(image.Format.AlphaMask, 0xFF000000u);
    ReleaseImage(&image);

    struct Bad {
        const char *What;
        int BlockFormat, Width, Height, MipCount, FaceCount;
    };
    // A 4 x 4 image has three levels (4, 2, 1), so a count of 4 is one too many. The only face
    // counts the decoders report are 0 and 6, so 3 is refused.
    const Bad bad[] = {
        {"block format 6", 6, 4, 4, 0, 0}, {"width 0", 1, 0, 4, 0, 0},   {"height -4", 1, 4, -4, 0, 0},
        {"too wide", 1, 40000, 4, 0, 0},   {"mip count 4", 1, 4, 4, 4, 0}, {"mip count -1", 1, 4, 4, -1, 0},
        {"face count 3", 1, 4, 4, 0, 3},
    };
    for (const Bad &b : bad) {
        PIXEL_IMAGE refused = {};
        refused.Format.BlockFormat = (uint8_t)b.BlockFormat;
        refused.Width = b.Width, refused.Height = b.Height, refused.MipCount = b.MipCount;
        refused.FaceCount = b.FaceCount;
        // Far less than some of these headers would need: 40000 x 4 in BC1 is 10000 blocks, or
        // 80000 bytes. The refusal therefore has to come before any block is read.
        refused.Pixels = static_cast<uint8_t *>(MemCalloc(64, __FILE__, __LINE__));
        uint8_t *pixels = refused.Pixels;
        EXPECT_EQ(DecompressBlocks(&refused), -1) << b.What;
        // A refusal leaves the pixels with the caller, who may still use or free them, so the
        // pointer and the block format have to be the same as before the call.
        EXPECT_EQ(refused.Pixels, pixels) << b.What;
        EXPECT_EQ(refused.Format.BlockFormat, b.BlockFormat) << b.What;
        MemFree(pixels);
    }
}

//------------------------------------------------------------------------------------------------
// Runs and packets past the image
//------------------------------------------------------------------------------------------------

namespace {

// Builds a 14-byte file header, a 40-byte info header and, up to 8 bits, a full palette. For 8
// bits the pixels start at 54 + 256 x 4 = 1078, the value stored at offset 10. The pixel bytes are
// appended as given, so a test can end them wherever it likes.
Bytes BmpFile(int width, int height, int bits, int compression, const Bytes &pixels)
{
    const int colors = bits <= 8 ? 1 << bits : 0;
    Bytes file(54 + colors * 4);
    file[0] = 'B', file[1] = 'M';
    PutU32(file, 2, (uint32_t)(file.size() + pixels.size()));
    PutU32(file, 10, (uint32_t)file.size());
    PutU32(file, 14, 40);
    PutU32(file, 18, (uint32_t)width);
    PutU32(file, 22, (uint32_t)height);
    PutU16(file, 26, 1);
    PutU16(file, 28, (uint16_t)bits);
    PutU32(file, 30, (uint32_t)compression);
    for (int i = 0; i < colors; i++) file[54 + 4 * i] = (uint8_t)i;    // blue = index
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

// Builds the 18-byte header with no identification field, no colour map and both origins 0, then
// appends the packets as given.
Bytes TgaFile(int type, int width, int height, int depth, int descriptor, const Bytes &pixels)
{
    Bytes file(18);
    file[2] = (uint8_t)type;
    PutU16(file, 12, (uint16_t)width);
    PutU16(file, 14, (uint16_t)height);
    file[16] = (uint8_t)depth;
    file[17] = (uint8_t)descriptor;
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

// The image's indices (one byte per pixel) row by row, top-down.
std::vector<std::vector<int>> Indices(const PIXEL_IMAGE &image)
{
    std::vector<std::vector<int>> rows;
    for (int y = 0; y < image.Height; y++) {
        const uint8_t *row = image.Pixels + (size_t)y * image.Pitch;
        // Copies Width bytes and leaves out the row padding, so the result can be compared
        // directly with the expected lists.
        rows.emplace_back(row, row + image.Width);
    }
    return rows;
}

}  // namespace

// Every run, delta and literal of an RLE BMP is cut at the image's edges and at the end of the data;
// decoding keeps what came before.
TEST(ImageDecoders, BmpRunsAreClipped)
{
    typedef std::vector<std::vector<int>> Rows;
    struct Case {
        const char *What;
        int Width, Height, Compression;
        Bytes Codes;
        Rows Expected;    // top-down indices
    };
    // BMP rows are filled from the bottom, so the first codes land in the last expected row. In
    // the first case, 255 pixels of 1 are cut to 4, code 0, 0 moves up a row, two pixels of 2
    // follow and 0, 1 ends the image. In "delta past the row end" the cursor goes 255 to the
    // right, the run of 3 is dropped, and the end-of-line code brings it back to column 0 for the
    // 4. Pixels no code reaches stay 0.
    const Case cases[] = {
        {"run past the row end", 4, 2, 1, {255, 1, 0, 0, 2, 2, 0, 1}, {{2, 2, 0, 0}, {1, 1, 1, 1}}},
        {"literal past the row end", 3, 1, 1, {0, 5, 7, 8, 9, 10, 11, 0, 0, 1}, {{7, 8, 9}}},
        {"literal past the data", 4, 2, 1, {0, 0, 0, 200, 4, 5, 6}, {{4, 5, 6, 0}, {0, 0, 0, 0}}},
        {"delta past the image", 4, 2, 1, {2, 5, 0, 2, 200, 200, 2, 6, 0, 1}, {{0, 0, 0, 0}, {5, 5, 0, 0}}},
        {"delta past the row end", 4, 2, 1, {0, 2, 255, 0, 3, 3, 0, 0, 1, 4}, {{4, 0, 0, 0}, {0, 0, 0, 0}}},
        {"rows past the last", 2, 1, 1, {0, 0, 0, 0, 2, 9, 0, 0, 2, 9}, {{0, 0}}},
        {"delta cut by the data", 2, 1, 1, {1, 3, 0, 2, 1}, {{3, 0}}},
        {"nibble run past the row end", 3, 1, 2, {9, 0x12, 0, 1}, {{1, 2, 1}}},
        {"odd nibble literal past the row", 3, 2, 2, {0, 7, 0x12, 0x34, 0x56, 0x70, 0, 0, 1, 0xFF},
         {{15, 0, 0}, {1, 2, 3}}},
        {"nibble literal past the data", 5, 1, 2, {0, 9, 0xAB}, {{10, 11, 0, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        PIXEL_IMAGE image;
        // Compression 1 is RLE8 and needs 8 bits per pixel; compression 2 is RLE4 and needs 4. Any
        // other pairing is refused by the decoder.
        ASSERT_EQ(Decode(DecodeBmp, BmpFile(c.Width, c.Height, c.Compression == 1 ? 8 : 4, c.Compression, c.Codes),
                         &image),
                  0);
        EXPECT_EQ(Indices(image), c.Expected);
        ReleaseImage(&image);
    }
}

// A TGA packet of up to 128 pixels that starts at the last pixel writes that pixel only.
TEST(ImageDecoders, TgaPacketsAreClippedToTheImage)
{
    // The high bit of a packet byte marks a run and the low seven bits hold the count less one:
    // 0x84 is a run of 5, 0x04 five literal pixels, and 0xFF and 0x7F the longest packets of 128.
    Bytes run = {0x84, 1, 2, 3, 0xFF, 4, 5, 6};                  // 5 pixels, then 128 of (4, 5, 6)
    Bytes raw = {0x04, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 0x7F};
    for (int i = 0; i < 128; i++) raw.insert(raw.end(), {4, 5, 6});
    for (const Bytes &packets : {run, raw}) {
        PIXEL_IMAGE image;
        // The image has 3 x 2 = 6 pixels, so the first packet fills five and the second has room
        // for one. Descriptor 0x20 stores rows top-down and rows aren't padded, so pixel 4 lies at
        // byte 12 and pixel 5 at byte 15.
        ASSERT_EQ(Decode(DecodeTga, TgaFile(10, 3, 2, 24, 0x20, packets), &image), 0);
        EXPECT_EQ(image.Pixels[15], 4);
        EXPECT_EQ(image.Pixels[17], 6);
        EXPECT_EQ(image.Pixels[12], 1);
        ReleaseImage(&image);
    }
    // Packed data that ends before the last pixel fails.
    ExpectCleanFailure(DecodeTga, TgaFile(10, 3, 2, 24, 0x20, {0x84, 1, 2, 3}), "packets end early");
}

//------------------------------------------------------------------------------------------------
// Headers past their limits
//------------------------------------------------------------------------------------------------

namespace {

// A 4 x 4 DXT1 DDS file with one block of data.
Bytes DdsFile()
{
    // One 4 x 4 DXT1 block takes 8 bytes, which makes this the smallest complete file. The limit
    // tests change a field or two of it, so a refusal can be put down to that change.
    Bytes file(128 + 8);
    memcpy(file.data(), "DDS ", 4);
    PutU32(file, 4, 124);
    PutU32(file, 8, 0x1007);
    PutU32(file, 12, 4);
    PutU32(file, 16, 4);
    PutU32(file, 76, 32);
    PutU32(file, 80, 0x4);
    memcpy(&file[84], "DXT1", 4);
    PutU32(file, 108, 0x1000);
    return file;
}

// A 2 x 2 32-bit DDS with masks (DDPF_RGB).
Bytes DdsRgbFile(int bits)
{
    Bytes file = DdsFile();
    PutU32(file, 80, 0x41);
    PutU32(file, 84, 0);
    PutU32(file, 88, (uint32_t)bits);
    PutU32(file, 92, 0xFF0000);
    PutU32(file, 96, 0xFF00);
    PutU32(file, 100, 0xFF);
    PutU32(file, 12, 2);
    PutU32(file, 16, 2);
    // The data is sized for 4 bytes per pixel whatever bits says. At 16 bits there is more than
    // enough, so the case with a mask outside the pixel has to fail on the mask and not for lack
    // of data.
    file.resize(128 + 2 * 2 * 4);
    return file;
}

// Takes the file by value, so the base stays unchanged and calls can be nested to set several
// fields. A size other than 1, 2 or 4 changes nothing.
Bytes With(Bytes bytes, size_t at, uint32_t value, int size = 4)
{
    if (size == 4) PutU32(bytes, at, value);
    if (size == 2) PutU16(bytes, at, (uint16_t)value);
    if (size == 1) bytes[at] = (uint8_t)value;
    return bytes;
}

// Drops count bytes from the end. The count must not exceed the file's size, or the subtraction
// would wrap to a huge length.
Bytes Cut(Bytes bytes, size_t count)
{
    bytes.resize(bytes.size() - count);
    return bytes;
}

}  // namespace

// Sizes, counts and offsets beyond what the file holds or the format allows: -1, nothing allocated.
TEST(ImageDecoders, RejectHeadersPastTheirLimits)
{
    const Bytes dds = DdsFile(), rgb = DdsRgbFile(32);
    // A 16 x 16 header with the mip-map flags set but still only one block of data. The cases
    // below fill in the level count at offset 28.
    const Bytes mips = With(With(With(With(DdsFile(), 8, 0x21007), 108, 0x401008), 12, 16), 16, 16);
    // Marks a cube map with all six faces present. Its 8 bytes of data are one face where six
    // would take 48, and the size check below confirms that.
    const Bytes cube = With(With(DdsFile(), 108, 0x1008), 112, 0xFE00);
    ASSERT_EQ(cube.size(), 136u);
    struct Case {
        const char *What;
        DECODER Decoder;
        Bytes File;
    };
    const Bytes bmp = ReadFileBytes("bmp_rgb24_w3.bmp"), rle = ReadFileBytes("bmp_rle8.bmp");
    const Bytes tga = ReadFileBytes("tga_rgb_rle_top.tga"), mapped = ReadFileBytes("tga_map_first10.tga");
    const Bytes bgra = ReadFileBytes("raw8.bgra");
    // Several numbers are picked so that 32-bit arithmetic would wrap to something harmless: a
    // width of 2^30 + 1 at 4 bytes gives 2^32 + 4, which wraps to 4, and 65536 x 65536 wraps to 0.
    // Others lie one step past a limit, such as 6 levels for a 16 x 16 image, which has 5.
    const Case cases[] = {
        // DDS: the header size is exactly 124; sides, levels, faces and pitch against the data.
        {"DDS header size 200", DecodeDds, With(dds, 4, 200)},
        {"DDS header size 2", DecodeDds, With(dds, 4, 2)},
        {"DDS header size 100", DecodeDds, With(dds, 4, 100)},
        {"DDS magic", DecodeDds, With(dds, 0, 0x20544444)},
        {"DDS 65536 x 65536 DXT1", DecodeDds, With(With(dds, 12, 65536), 16, 65536)},
        {"DDS 32768 x 32768 DXT1 in 136 bytes", DecodeDds, With(With(dds, 12, 32768), 16, 32768)},
        {"DDS width 0", DecodeDds, With(dds, 16, 0)},
        {"DDS width 2^30 + 1 of 4 bytes", DecodeDds, With(rgb, 16, 0x40000001)},
        {"DDS pitch 2^32 - 1", DecodeDds, With(With(rgb, 8, 0x100F), 20, 0xFFFFFFFF)},
        {"DDS 6 levels of 16 x 16", DecodeDds, With(mips, 28, 6)},
        {"DDS 2^32 - 1 levels", DecodeDds, With(mips, 28, 0xFFFFFFFF)},
        {"DDS levels short of data", DecodeDds, With(mips, 28, 5)},
        {"DDS six faces, data of one", DecodeDds, cube},
        {"DDS data one byte short", DecodeDds, Cut(dds, 1)},
        {"DDS header cut", DecodeDds, Cut(dds, 9)},
        {"DDS 12 bits per pixel", DecodeDds, With(rgb, 88, 12)},
        {"DDS 48 bits per pixel", DecodeDds, With(rgb, 88, 48)},
        {"DDS 0 bits per pixel", DecodeDds, With(rgb, 88, 0)},
        {"DDS 2^32 - 1 bits per pixel", DecodeDds, With(rgb, 88, 0xFFFFFFFF)},
        {"DDS mask outside 16 bits", DecodeDds, With(With(DdsRgbFile(16), 88, 16), 92, 0xFF0000)},
        {"DDS four-character code DX10", DecodeDds, With(dds, 84, 0x30315844)},
        {"DDS Direct3D number with other flags", DecodeDds, With(With(rgb, 80, 0x44), 84, 21)},
        {"DDS unknown Direct3D number", DecodeDds, With(With(rgb, 80, 0x4), 84, 28)},
        {"DDS no pixel-format flags", DecodeDds, With(rgb, 80, 0)},
        // BMP: sides, offsets, header sizes and layouts.
        {"BMP width 0", DecodeBmp, With(bmp, 18, 0)},
        {"BMP width -3", DecodeBmp, With(bmp, 18, (uint32_t)-3)},
        {"BMP width 32769", DecodeBmp, With(bmp, 18, 32769)},
        {"BMP height 0", DecodeBmp, With(bmp, 22, 0)},
        {"BMP height INT_MIN", DecodeBmp, With(bmp, 22, 0x80000000)},
        {"BMP 30000 x 30000 in 100 bytes", DecodeBmp, With(With(bmp, 18, 30000), 22, 30000)},
        {"BMP pixel offset past the end", DecodeBmp, With(bmp, 10, (uint32_t)bmp.size() + 1)},
        {"BMP pixel offset 2^32 - 1", DecodeBmp, With(bmp, 10, 0xFFFFFFFF)},
        {"BMP pixel offset inside the header", DecodeBmp, With(bmp, 10, 20)},
        {"BMP RLE offset past the end", DecodeBmp, With(rle, 10, (uint32_t)rle.size() + 1)},
        {"BMP header size 64", DecodeBmp, With(bmp, 14, 64)},
        {"BMP header size 2^32 - 1", DecodeBmp, With(bmp, 14, 0xFFFFFFFF)},
        {"BMP header size 3", DecodeBmp, With(bmp, 14, 3)},
        {"BMP 2 bits per pixel", DecodeBmp, With(bmp, 28, 2, 2)},
        {"BMP 0 bits per pixel", DecodeBmp, With(bmp, 28, 0, 2)},
        {"BMP RLE8 of 24 bits", DecodeBmp, With(bmp, 30, 1)},
        {"BMP compression 4", DecodeBmp, With(bmp, 30, 4)},
        {"BMP top-down RLE", DecodeBmp, With(rle, 22, (uint32_t)-4)},
        {"BMP a row short", DecodeBmp, Cut(bmp, 12)},
        {"BMP signature", DecodeBmp, With(bmp, 0, 'B' | 'N' << 8, 2)},
        // TGA: the plausibility checks and the colour map.
        {"TGA 8193 wide", DecodeTga, With(tga, 12, 8193, 2)},
        {"TGA width 0", DecodeTga, With(tga, 12, 0, 2)},
        {"TGA x origin 1", DecodeTga, With(tga, 8, 1, 2)},
        {"TGA image type 4", DecodeTga, With(tga, 2, 4, 1)},
        {"TGA image type 32", DecodeTga, With(tga, 2, 32, 1)},
        {"TGA depth 17", DecodeTga, With(tga, 16, 17, 1)},
        {"TGA interleave bits", DecodeTga, With(tga, 17, 0xE0, 1)},
        {"TGA colour map type 2", DecodeTga, With(tga, 1, 2, 1)},
        {"TGA map entries past 256", DecodeTga, With(mapped, 5, 247, 2)},
        {"TGA map first entry 256", DecodeTga, With(mapped, 3, 256, 2)},
        {"TGA map entry bits 7", DecodeTga, With(mapped, 7, 7, 1)},
        {"TGA 16-bit indices", DecodeTga, With(mapped, 16, 16, 1)},
        {"TGA 8192 x 8192 in a few bytes", DecodeTga, With(With(tga, 12, 8192, 2), 14, 8192, 2)},
        {"TGA raw data short", DecodeTga, Cut(ReadFileBytes("tga_16_raw.tga"), 1)},
        // BGRA: the product of the sides, the channel bits and the data.
        {"BGRA 2^30 + 1 x 4 pixels", DecodeBgra, With(With(bgra, 8, 0x40000001), 12, 4)},
        {"BGRA 65536 x 65536", DecodeBgra, With(With(bgra, 8, 65536), 12, 65536)},
        {"BGRA 8000 x 8000 in a few bytes", DecodeBgra, With(With(bgra, 8, 8000), 12, 8000)},
        {"BGRA width 0", DecodeBgra, With(bgra, 8, 0)},
        {"BGRA channel bits 8, 8, 8, 16", DecodeBgra, With(bgra, 7, 16, 1)},
        {"BGRA data one byte short", DecodeBgra, Cut(bgra, 1)},
        {"BGRA 16-bit data short", DecodeBgra, Cut(ReadFileBytes("raw16.bgra"), 1)},
        {"BGRA signature", DecodeBgra, With(bgra, 0, 'B' | 'G' << 8 | 'R' << 16 | 'B' << 24)},
    };
    for (const Case &c : cases) ExpectCleanFailure(c.Decoder, c.File, c.What);

    // What is accepted at the edges: a 16 x 16 chain of 5 levels (the most there are), and a BMP
    // without its last row's padding.
    PIXEL_IMAGE image;
    Bytes chain = With(mips, 28, 5);
    // One block per level, 40 bytes, is too little because the two largest levels need 16 and 4
    // blocks. The exact size set next, 23 x 8 = 184 bytes, has to be accepted.
    chain.resize(128 + 8 * 5);
    EXPECT_EQ(Decode(DecodeDds, chain, &image), -1);    // five levels of 16 x 16 DXT1: 23 blocks
    chain.resize(128 + (16 + 4 + 1 + 1 + 1) * 8);
    ASSERT_EQ(Decode(DecodeDds, chain, &image), 0);
    EXPECT_EQ(image.MipCount, 5);
    ReleaseImage(&image);
    // A row of three 24-bit pixels is 9 bytes plus 3 of padding. Those last 3 hold no pixels, so a
    // file without them still decodes, while the table above shows that losing the full 12 bytes
    // fails.
    ASSERT_EQ(Decode(DecodeBmp, Cut(bmp, 3), &image), 0);
    ReleaseImage(&image);
}

//------------------------------------------------------------------------------------------------
// A corpus of broken files
//------------------------------------------------------------------------------------------------

namespace {

// Runs every decoder over bytes: each fails cleanly or gives an image that holds together, whose
// blocks, if any, decompress.
void ExpectSoundResult(const Bytes &bytes, const std::string &what)
{
    static const DECODER decoders[] = {DecodeBmp, DecodeBgra, DecodeTga, DecodeDds};
    for (DECODER decoder : decoders) {
        PIXEL_IMAGE image;
        const int result = Decode(decoder, bytes, &image);
        if (result != 0) {
            // The assertions are fatal because the later ones, and the release, rely on the
            // earlier ones. They leave only this function, so the calling loops check for a fatal
            // failure themselves.
            ASSERT_EQ(result, -1) << what;
            ASSERT_EQ(image.Pixels, nullptr) << what;
            continue;
        }
        ASSERT_NE(image.Pixels, nullptr) << what;
        ASSERT_GE(image.Width, 1) << what;
        ASSERT_GE(image.Height, 1) << what;
        ASSERT_LE(image.Width, QV_IMAGE_MAX_SIDE) << what;
        ASSERT_LE(image.Height, QV_IMAGE_MAX_SIDE) << what;
        if (image.Format.BlockFormat != 0) {
            // A damaged file can change which colours a block holds but not make it undecodable,
            // so once the decoder has accepted the sizes, expansion has to succeed.
            ASSERT_EQ(DecompressBlocks(&image), 0) << what;
        }
        ReleaseImage(&image);
    }
}

}  // namespace

// Every fixture cut at many lengths and with every header byte pushed to its limits, through every
// decoder (the loader chain tries them all on any file). Cuts inside a DDS or BGRA file, whose data
// the header fixes, always fail.
TEST(ImageDecoders, TruncatedAndCorruptedFilesFailCleanly)
{
    for (const Fixture &fixture : Fixtures()) {
        // Left installed for all cuts and byte changes of this fixture, so that damaged headers
        // also get as far as the converter.
        SetBmpSystemConverter(fixture.Converter ? TestConverter : nullptr);
        const Bytes bytes = ReadFileBytes(fixture.File);
        const DECODER own = DecoderFor(fixture.File);
        // For these files the header fixes the amount of data, so each shorter copy must be
        // refused. BMP and TGA cuts may still decode, for example where run-length data just ends
        // early, and the five-face cube map is left out of the strict check as well.
        const bool exact = own == DecodeBgra || (own == DecodeDds && fixture.File != "dds_cube_five_faces.dds");
        // Limits the work to about 400 lengths per file: 1000 bytes give a step of 3, and files
        // under 400 bytes are cut at every length.
        const size_t step = bytes.size() / 400 + 1;
        for (size_t length = 0; length < bytes.size(); length += step) {
            const Bytes cut(bytes.begin(), bytes.begin() + length);
            const std::string what = fixture.File + " cut to " + std::to_string(length);
            ExpectSoundResult(cut, what);
            // Below 18 bytes not even a TGA header is complete, and the other formats need more,
            // so the fixture's own decoder has to refuse the cut whatever the format.
            if (exact || length < 18) ExpectCleanFailure(own, cut, what);
            if (testing::Test::HasFatalFailure()) return;
        }
        // 128 bytes cover the whole DDS header; 64 cover the TGA header and the 54 bytes of a
        // plain BMP header with the start of what follows it.
        const size_t header = std::min<size_t>(bytes.size(), own == DecodeDds ? 128 : 64);
        for (size_t at = 0; at < header; at++) {
            // Tries zero, all bits set, both sides of the sign bit, the next value up and one
            // flipped bit. For a byte of 255 the sum is 256, which the cast below stores as 0,
            // though the message prints 256.
            for (int value : {0x00, 0xFF, 0x7F, 0x80, bytes[at] + 1, bytes[at] ^ 0x10}) {
                Bytes broken = bytes;
                broken[at] = (uint8_t)value;
                ExpectSoundResult(broken, fixture.File + " byte " + std::to_string(at) + " = " + std::to_string(value));
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
    SetBmpSystemConverter(nullptr);
}
