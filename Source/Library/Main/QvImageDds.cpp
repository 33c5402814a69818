// QvImageDds: the DDS decoder and S3TC block decompression, platform-free.
//
// DecodeDds keeps block-compressed data as it is stored (so graphics can upload it as a compressed
// texture), with every mip level and cube face, and reads uncompressed data in any mask layout of
// 8 to 32 bits. DecompressBlocks expands the top level of every face to A8R8G8B8 when pixels must
// be touched. Level sizes come from GetMipLevelSize / GetImageDataSize (QvBaseImage): partial
// 4x4 blocks count, every level at least one block. Uses the decoders' reading helpers
// (QvImageBmpTga) and QvMemory.
#include "QvImageDecoders.h"

#include <algorithm>
#include <cstring>

#include "QvLog.h"
#include "QvMemory.h"
#include "QvNumber.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// The magic and the header; the pixel data follows.
#define DDS_MAGIC_SIZE 4
#define DDS_HEADER_SIZE 124
#define DDS_FILE_HEADER_SIZE (DDS_MAGIC_SIZE + DDS_HEADER_SIZE)

#define DDPF_FOURCC 0x4u
#define DDPF_RGB 0x40u
#define DDSD_PITCH 0x8u
#define DDSD_MIPMAPCOUNT 0x20000u
#define DDSCAPS_COMPLEX 0x8u
#define DDSCAPS_MIPMAP 0x400000u
#define DDSCAPS2_CUBEMAP 0x200u
#define DDSCAPS2_ALLFACES 0xFC00u

#define DDS_CUBE_FACES 6

// The header fields the decoder uses.
struct DDS_HEADER {
    uint32_t Size;
    uint32_t Flags;
    uint32_t Height;
    uint32_t Width;
    uint32_t PitchOrLinearSize;
    uint32_t MipMapCount;
    uint32_t PixelFlags;
    uint32_t FourCC;
    uint32_t RgbBitCount;
    uint32_t Masks[4];    // red, green, blue, alpha
    uint32_t Caps;
    uint32_t Caps2;
};

// A Direct3D format number that may stand in dwFourCC, with its layout.
struct DDS_MASK_FORMAT {
    uint32_t Number;
    int Bits;
    uint32_t Masks[4];
};

static const DDS_MASK_FORMAT DdsMaskFormats[] = {
    {20, 24, {0xFF0000, 0xFF00, 0xFF, 0}},                             // R8G8B8
    {21, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},                    // A8R8G8B8
    {22, 32, {0xFF0000, 0xFF00, 0xFF, 0}},                             // X8R8G8B8
    {23, 16, {0xF800, 0x07E0, 0x001F, 0}},                             // R5G6B5
    {24, 16, {0x7C00, 0x03E0, 0x001F, 0}},                             // X1R5G5B5
    {25, 16, {0x7C00, 0x03E0, 0x001F, 0x8000}},                        // A1R5G5B5
    {26, 16, {0x0F00, 0x00F0, 0x000F, 0xF000}},                        // A4R4G4B4
    {27, 8, {0xE0, 0x1C, 0x03, 0}},                                    // R3G3B2
    {29, 16, {0xE0, 0x1C, 0x03, 0xFF00}},                              // A8R3G3B2
    {30, 16, {0x0F00, 0x00F0, 0x000F, 0}},                             // X4R4G4B4
    {31, 32, {0x000003FF, 0x000FFC00, 0x3FF00000, 0xC0000000}},        // A2B10G10R10
    {32, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}},                    // A8B8G8R8
    {33, 32, {0xFF, 0xFF00, 0xFF0000, 0}},                             // X8B8G8R8
    {35, 32, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}},        // A2R10G10B10
};

// One decoded 4x4 block: A8R8G8B8 values, pixel 0 top left, in row order.
typedef uint32_t BLOCK_PIXELS[16];

//------------------------------------------------------------------------------------------------
// Internal functions: header
//------------------------------------------------------------------------------------------------

// The magic and exactly 124 bytes of header, whose own size field must say 124. (The pixel-format
// record's size field is not checked: writers are known to leave it wrong.)
static int ReadDdsHeader(STREAM_SOURCE *source, DDS_HEADER *header)
{
    uint8_t bytes[DDS_FILE_HEADER_SIZE];
    if (ReadSource(source, bytes, DDS_FILE_HEADER_SIZE) != 0) return -1;
    if (memcmp(bytes, "DDS", 3) != 0) return -1;
    header->Size = ReadLittle32(bytes + 4);
    header->Flags = ReadLittle32(bytes + 8);
    header->Height = ReadLittle32(bytes + 12);
    header->Width = ReadLittle32(bytes + 16);
    header->PitchOrLinearSize = ReadLittle32(bytes + 20);
    header->MipMapCount = ReadLittle32(bytes + 28);
    header->PixelFlags = ReadLittle32(bytes + 80);
    header->FourCC = ReadLittle32(bytes + 84);
    header->RgbBitCount = ReadLittle32(bytes + 88);
    for (int i = 0; i < 4; i++) header->Masks[i] = ReadLittle32(bytes + 92 + 4 * i);
    header->Caps = ReadLittle32(bytes + 108);
    header->Caps2 = ReadLittle32(bytes + 112);
    return header->Size == DDS_HEADER_SIZE ? 0 : -1;
}

// A field of value scaled to 0-255; 0 for an absent channel.
static uint8_t ScaleChannel(uint32_t value, uint32_t mask, int shift, int bits)
{
    return bits == 0 ? 0 : (uint8_t)(((value & mask) >> shift) * 255u / ((1u << bits) - 1));
}

// One-byte pixels are read as palette indices everywhere in the library, so an 8-bit mask format
// (R3G3B2) also gets the palette of what each value means: entry i is value i through the masks,
// its alpha in the reserved byte.
static void FillMaskPalette(COLOR_FORMAT *format)
{
    for (uint32_t i = 0; i < 256; i++) {
        PALETTE_ENTRY *entry = &format->Palette[i];
        entry->Red = ScaleChannel(i, format->RedMask, format->RedShift, format->RedBits);
        entry->Green = ScaleChannel(i, format->GreenMask, format->GreenShift, format->GreenBits);
        entry->Blue = ScaleChannel(i, format->BlueMask, format->BlueShift, format->BlueBits);
        entry->Reserved = ScaleChannel(i, format->AlphaMask, format->AlphaShift, format->AlphaBits);
    }
}

// A mask format: bits 8, 16, 24 or 32, every mask inside the pixel (a zero mask: no channel).
static int MakeDdsMaskFormat(int bits, const uint32_t *masks, COLOR_FORMAT *format)
{
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return -1;
    const uint32_t pixel = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    for (int i = 0; i < 4; i++) {
        if (masks[i] & ~pixel) return -1;
    }
    MakeColorFormat(format, bits, masks[0], masks[1], masks[2], masks[3], 0, 0, 0);
    if (bits == 8) FillMaskPalette(format);
    return 0;
}

// The block format of a four-character code "DXT1" to "DXT5", 0 for any other.
static int GetBlockFormat(uint32_t fourCC)
{
    return fourCC >= 0x31545844u && fourCC <= 0x35545844u && (fourCC & 0x00FFFFFFu) == 0x00545844u
               ? (int)(fourCC >> 24) - '0'
               : 0;
}

static int ChooseDdsFormat(const DDS_HEADER *header, COLOR_FORMAT *format)
{
    if (header->PixelFlags & DDPF_FOURCC) {
        const int block = GetBlockFormat(header->FourCC);
        if (block != 0) {
            MakeArgb8Format(format);
            format->BlockFormat = (uint8_t)block;
            format->BitsPerPixel = block == 1 ? 4 : 8;
            return 0;
        }
        if (header->PixelFlags != DDPF_FOURCC) return -1;
        for (const DDS_MASK_FORMAT &known : DdsMaskFormats) {
            if (known.Number == header->FourCC) return MakeDdsMaskFormat(known.Bits, known.Masks, format);
        }
        return -1;
    }
    if (header->PixelFlags & DDPF_RGB) {
        if (header->RgbBitCount > 32) return -1;
        return MakeDdsMaskFormat((int)header->RgbBitCount, header->Masks, format);
    }
    return -1;
}

// Levels a chain down to 1 x 1 has: 1 + log2 of the larger side.
static int GetMaxMipCount(int width, int height)
{
    int count = 1;
    for (int side = std::max(width, height); side > 1; side >>= 1) count++;
    return count;
}

// Sides, levels, faces and the top level's pitch, all checked. 0, or -1.
static int DescribeDdsImage(const DDS_HEADER *header, PIXEL_IMAGE *image)
{
    if (header->Width < 1 || header->Width > QV_IMAGE_MAX_SIDE || header->Height < 1 ||
        header->Height > QV_IMAGE_MAX_SIDE) {
        return -1;
    }
    image->Width = (int)header->Width;
    image->Height = (int)header->Height;
    const uint32_t mipFlags = DDSCAPS_COMPLEX | DDSCAPS_MIPMAP;
    if ((header->Flags & DDSD_MIPMAPCOUNT) && (header->Caps & mipFlags) == mipFlags) {
        if (header->MipMapCount > (uint32_t)GetMaxMipCount(image->Width, image->Height)) return -1;
        image->MipCount = (int)header->MipMapCount;
    }
    const uint32_t cube = DDSCAPS2_CUBEMAP | DDSCAPS2_ALLFACES;
    image->FaceCount = (header->Caps2 & cube) == cube ? DDS_CUBE_FACES : 0;
    if (image->Format.BlockFormat != 0) return 0;

    // The stored pitch when the file gives one that holds a row; unpadded rows otherwise.
    const uint32_t rowBytes = header->Width * image->Format.BytesPerPixel;
    uint32_t pitch = rowBytes;
    if ((header->Flags & DDSD_PITCH) && header->PitchOrLinearSize > rowBytes) pitch = header->PitchOrLinearSize;
    uint32_t levelSize = 0;
    if (ComputeByteCount(pitch, header->Height, &levelSize) != 0) return -1;
    image->Pitch = (int)pitch;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: blocks
//------------------------------------------------------------------------------------------------

static uint32_t MakeArgb(uint32_t alpha, uint32_t red, uint32_t green, uint32_t blue)
{
    return alpha << 24 | red << 16 | green << 8 | blue;
}

// The three channels of a 5-6-5 colour expanded to 0-255 with integer arithmetic.
struct RGB_CHANNELS {
    uint32_t Red, Green, Blue;
};

static RGB_CHANNELS Expand565(uint32_t value)
{
    return {(value >> 11) * 255 / 31, (value >> 5 & 63) * 255 / 63, (value & 31) * 255 / 31};
}

// (weight0 x color0 + weight1 x color1) / (weight0 + weight1) per channel, with the given alpha.
static uint32_t MixColors(RGB_CHANNELS c0, RGB_CHANNELS c1, uint32_t weight0, uint32_t weight1, uint32_t alpha)
{
    const uint32_t sum = weight0 + weight1;
    return MakeArgb(alpha, (c0.Red * weight0 + c1.Red * weight1) / sum, (c0.Green * weight0 + c1.Green * weight1) / sum,
                    (c0.Blue * weight0 + c1.Blue * weight1) / sum);
}

// The 8-byte colour half of a block. BC1 blocks with c0 <= c1 have three colours and transparent
// black's slot holds the average with alpha 0.
static void DecodeColorBlock(const uint8_t *block, int bc1, BLOCK_PIXELS pixels)
{
    const uint32_t value0 = ReadLittle16(block), value1 = ReadLittle16(block + 2);
    const RGB_CHANNELS c0 = Expand565(value0), c1 = Expand565(value1);
    uint32_t colors[4] = {MixColors(c0, c1, 1, 0, 255), MixColors(c0, c1, 0, 1, 255)};
    if (!bc1 || value0 > value1) {
        colors[2] = MixColors(c0, c1, 2, 1, 255);
        colors[3] = MixColors(c0, c1, 1, 2, 255);
    } else {
        colors[2] = MixColors(c0, c1, 1, 1, 255);
        colors[3] = MixColors(c0, c1, 1, 1, 0);
    }
    const uint32_t indices = ReadLittle32(block + 4);
    for (int i = 0; i < 16; i++) pixels[i] = colors[indices >> (2 * i) & 3];
}

// BC2: sixteen 4-bit alphas, pixel 0 in the low nibble of the first byte.
static void ApplyExplicitAlpha(const uint8_t *block, BLOCK_PIXELS pixels)
{
    for (int i = 0; i < 16; i++) {
        const uint32_t alpha = (uint32_t)(block[i / 2] >> (4 * (i & 1)) & 15) * 17;
        pixels[i] = (pixels[i] & 0x00FFFFFFu) | alpha << 24;
    }
}

// BC3: two end points and sixteen 3-bit indices into eight alphas.
static void ApplyInterpolatedAlpha(const uint8_t *block, BLOCK_PIXELS pixels)
{
    const uint32_t a0 = block[0], a1 = block[1];
    uint32_t alphas[8] = {a0, a1};
    if (a1 < a0) {
        for (uint32_t i = 1; i <= 6; i++) alphas[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    } else {
        for (uint32_t i = 1; i <= 4; i++) alphas[i + 1] = ((5 - i) * a0 + i * a1) / 5;
        alphas[6] = 0;
        alphas[7] = 255;
    }
    // The 48 index bits as two 24-bit halves of 8 pixels each (no 64-bit shifts on 32-bit x86).
    for (int half = 0; half < 2; half++) {
        const uint8_t *bytes = block + 2 + 3 * half;
        const uint32_t indices = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16;
        for (int i = 0; i < 8; i++) {
            uint32_t *pixel = &pixels[8 * half + i];
            *pixel = (*pixel & 0x00FFFFFFu) | alphas[indices >> (3 * i) & 7] << 24;
        }
    }
}

static void DecodeBlock(const uint8_t *block, int blockFormat, BLOCK_PIXELS pixels)
{
    if (blockFormat == 1) {
        DecodeColorBlock(block, 1, pixels);
        return;
    }
    DecodeColorBlock(block + 8, 0, pixels);
    if (blockFormat <= 3) {
        ApplyExplicitAlpha(block, pixels);
    } else {
        ApplyInterpolatedAlpha(block, pixels);
    }
}

// The part of a 4x4 block that lies inside the face. The values are stored as they are in memory:
// on the little-endian processors the library runs on, that is B, G, R, A bytes.
static void StoreBlock(const BLOCK_PIXELS pixels, uint8_t *face, int pitch, int x, int y, int width, int height)
{
    const int columns = std::min(4, width - x), rows = std::min(4, height - y);
    uint8_t *out = face + (size_t)y * (size_t)pitch + (size_t)x * 4;
    for (int row = 0; row < rows; row++, out += pitch) {
        if (columns == 4) {
            memcpy(out, pixels + row * 4, 16);
        } else {
            memcpy(out, pixels + row * 4, (size_t)columns * 4);
        }
    }
}

static void DecodeFace(const uint8_t *blocks, int blockFormat, int width, int height, uint8_t *face)
{
    const size_t blockBytes = blockFormat == 1 ? 8 : 16;
    BLOCK_PIXELS pixels;
    for (int y = 0; y < height; y += 4) {
        for (int x = 0; x < width; x += 4, blocks += blockBytes) {
            DecodeBlock(blocks, blockFormat, pixels);
            StoreBlock(pixels, face, width * 4, x, y, width, height);
        }
    }
}

// Premultiplied colour back to straight colour; alpha 0 keeps its colour. Values above 255 (colour
// brighter than its alpha allows) are clamped.
static void UnpremultiplyPixels(uint8_t *pixels, size_t count)
{
    for (size_t i = 0; i < count; i++, pixels += 4) {
        const uint32_t alpha = pixels[3];
        if (alpha == 0) continue;
        for (int channel = 0; channel < 3; channel++) {
            pixels[channel] = (uint8_t)std::min<uint32_t>(255, pixels[channel] * 255u / alpha);
        }
    }
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int DecodeDds(STREAM_SOURCE *source, PIXEL_IMAGE *image)
{
    memset(image, 0, sizeof(*image));
    DDS_HEADER header;
    int64_t length = 0;
    if (GetSourceLength(source, &length) != 0 || ReadDdsHeader(source, &header) != 0 ||
        ChooseDdsFormat(&header, &image->Format) != 0 || DescribeDdsImage(&header, image) != 0) {
        memset(image, 0, sizeof(*image));
        return -1;
    }

    const int64_t faceSize = GetImageDataSize(image);
    uint32_t size = 0;
    if (faceSize <= 0 || ComputeByteCount(image->FaceCount ? DDS_CUBE_FACES : 1, (uint64_t)faceSize, &size) != 0 ||
        length - DDS_FILE_HEADER_SIZE < (int64_t)size) {
        memset(image, 0, sizeof(*image));
        return -1;
    }
    image->Pixels = static_cast<uint8_t *>(MemAlloc((int)size, __FILE__, __LINE__));
    if (image->Pixels == nullptr) {
        WriteLogFormat("ＤＤＳ画像を読み込むメモリの確保に失敗しました(%u byte)", size);
        memset(image, 0, sizeof(*image));
        return -1;
    }
    if (ReadSource(source, image->Pixels, size) != 0) {
        ReleaseImage(image);
        return -1;
    }
    return 0;
}

int DecompressBlocks(PIXEL_IMAGE *image)
{
    const int blockFormat = image->Format.BlockFormat;
    if (blockFormat == 0) return 0;
    if (blockFormat > 5 || image->Pixels == nullptr || (image->FaceCount != 0 && image->FaceCount != DDS_CUBE_FACES)) {
        return -1;
    }
    uint32_t faceBytes = 0, size = 0;
    const int faces = image->FaceCount ? DDS_CUBE_FACES : 1;
    if (ComputeImageSize(image->Width, image->Height, 4, &faceBytes) != 0 ||
        ComputeByteCount((uint64_t)faces, faceBytes, &size) != 0 || image->MipCount < 0 ||
        image->MipCount > GetMaxMipCount(image->Width, image->Height)) {
        return -1;
    }
    const int64_t sourceFaceSize = GetImageDataSize(image);
    uint8_t *pixels = static_cast<uint8_t *>(MemAlloc((int)size, __FILE__, __LINE__));
    if (pixels == nullptr) {
        return WriteLogFormat("圧縮テクスチャを展開するメモリの確保に失敗しました(%u byte)", size);
    }
    for (int face = 0; face < faces; face++) {
        DecodeFace(image->Pixels + face * sourceFaceSize, blockFormat, image->Width, image->Height,
                   pixels + (size_t)face * faceBytes);
    }
    if (blockFormat == 2 || blockFormat == 4) UnpremultiplyPixels(pixels, size / 4);

    MemFree(image->Pixels);
    image->Pixels = pixels;
    memset(&image->Format, 0, sizeof(image->Format));
    MakeArgb8Format(&image->Format);
    image->Pitch = image->Width * 4;
    image->MipCount = 0;
    return 0;
}
