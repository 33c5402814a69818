// QvImageBmpTga: the BMP, raw "BGRA" and TGA decoders, platform-free.
//
// Owns the three IMAGE_LOADERs, the BMP alpha-detection setting, the hook to the system's BMP
// converter, and the stream reading helpers all decoders share. Every decoder reads its source
// only through the source's own operations, checks each size from the file in 64 bits against
// what the stream still holds before allocating, writes only inside the image it made, and
// produces top-down, left-to-right rows. Uses QvBaseImage (formats and sizes) and QvMemory.
#include "QvImageDecoders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QvLog.h"
#include "QvMemory.h"
#include "QvNumber.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define BMP_FILE_HEADER_SIZE 14
#define BMP_CORE_HEADER_SIZE 12
#define BMP_INFO_HEADER_SIZE 40
#define BMP_V5_HEADER_SIZE 124

#define BMP_RGB 0
#define BMP_RLE8 1
#define BMP_RLE4 2
#define BMP_BITFIELDS 3

// What the decoder takes from a BMP file's headers, whichever header version it had.
struct BMP_HEADER {
    uint32_t OffBits;          // start of the pixel data from the start of the file
    uint32_t HeaderSize;       // biSize: 12 (OS/2 core), 40, 52, 56, 108 or 124
    int32_t Width;
    int32_t Height;            // negative: rows stored top-down
    uint16_t BitCount;
    uint32_t Compression;
    uint32_t ColorsUsed;
    uint32_t Masks[3];         // red, green, blue with BI_BITFIELDS
    int PaletteEntrySize;      // 3 in core files, else 4
    int PaletteCount;          // entries actually present in the file
    PALETTE_ENTRY Palette[256];
};

// Where a BMP's pixel rows are: the rows of the file's data as the decoder read them.
struct BMP_ROWS {
    uint8_t *Data;
    uint32_t Size;
    int Width;
    int Height;                // |biHeight|
    int BottomUp;
    uint32_t RowSize;          // bytes of one stored row, padded to 4
};

// Where the next pixel of an RLE image goes: X in the row, Y counting the stored rows from the
// first one, which is the bottom row.
struct RLE_CURSOR {
    PIXEL_IMAGE *Image;
    int X, Y;
};

#define TGA_HEADER_SIZE 18
#define TGA_FOOTER_SIZE 26
#define TGA_MAX_SIDE 8192

struct TGA_HEADER {
    uint8_t IdLength;
    uint8_t MapType;
    uint8_t ImageType;
    uint16_t MapFirst;
    uint16_t MapLength;
    uint8_t MapEntryBits;
    uint16_t XOrigin, YOrigin;
    uint16_t Width, Height;
    uint8_t PixelDepth;
    uint8_t Descriptor;        // bit 4: right to left; bit 5: top to bottom
};

// Writes decoded TGA pixels: each source pixel is either copied (true colour and grey) or an index
// into the colour map (Map non-null), always OutBytes bytes out.
struct TGA_WRITER {
    uint8_t *Out;
    uint32_t Count;            // pixels written so far
    uint32_t Total;
    int SourceBytes;
    int OutBytes;
    const uint8_t *Map;        // 256 entries of OutBytes bytes, or null
};

#define BGRA_HEADER_SIZE 16

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static int DetectBmpAlpha;
static BMP_SYSTEM_CONVERTER BmpSystemConverter;

//------------------------------------------------------------------------------------------------
// Internal functions: bytes
//------------------------------------------------------------------------------------------------

// A block of the tracked heap for size bytes (at most QV_IMAGE_MAX_BYTES, checked by the caller's
// size helpers), logged when the heap refuses.
static uint8_t *AllocateBlock(uint32_t size, int zeroed)
{
    void *block = zeroed ? MemCalloc((int)size, __FILE__, __LINE__) : MemAlloc((int)size, __FILE__, __LINE__);
    if (block == nullptr) WriteLogFormat("画像を読み込むメモリの確保に失敗しました(%u byte)", size);
    return static_cast<uint8_t *>(block);
}

// Reverses the order of the rows in place.
static void FlipRows(uint8_t *pixels, uint32_t rowBytes, int pitch, int height)
{
    for (int top = 0, bottom = height - 1; top < bottom; top++, bottom--) {
        uint8_t *a = pixels + (size_t)top * (size_t)pitch;
        std::swap_ranges(a, a + rowBytes, pixels + (size_t)bottom * (size_t)pitch);
    }
}

// Reverses the order of the pixels of every row in place.
static void MirrorRows(uint8_t *pixels, int pixelBytes, int pitch, int width, int height)
{
    for (int y = 0; y < height; y++) {
        uint8_t *row = pixels + (size_t)y * (size_t)pitch;
        for (int left = 0, right = width - 1; left < right; left++, right--) {
            std::swap_ranges(row + left * pixelBytes, row + (left + 1) * pixelBytes, row + right * pixelBytes);
        }
    }
}

//------------------------------------------------------------------------------------------------
// Internal functions: BMP headers
//------------------------------------------------------------------------------------------------

static bool IsKnownBmpHeaderSize(uint32_t size)
{
    return size == BMP_CORE_HEADER_SIZE || size == BMP_INFO_HEADER_SIZE || size == 52 || size == 56 ||
           size == 108 || size == BMP_V5_HEADER_SIZE;
}

// The bit counts each compression allows; anything else is not decoded by anyone.
static bool IsValidBmpLayout(uint16_t bitCount, uint32_t compression)
{
    switch (compression) {
    case BMP_RGB:
        return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 || bitCount == 24 ||
               bitCount == 32;
    case BMP_RLE8: return bitCount == 8;
    case BMP_RLE4: return bitCount == 4;
    case BMP_BITFIELDS: return bitCount == 16 || bitCount == 32;
    default: return false;
    }
}

// The file header and the info header of whatever version, with the bit-field masks.
static int ReadBmpHeaders(STREAM_SOURCE *source, int64_t length, BMP_HEADER *header)
{
    uint8_t bytes[BMP_FILE_HEADER_SIZE + BMP_V5_HEADER_SIZE] = {};
    if (ReadSource(source, bytes, BMP_FILE_HEADER_SIZE + 4) != 0) return -1;
    if (bytes[0] != 'B' || bytes[1] != 'M') return -1;
    header->OffBits = ReadLittle32(bytes + 10);
    header->HeaderSize = ReadLittle32(bytes + BMP_FILE_HEADER_SIZE);
    if (!IsKnownBmpHeaderSize(header->HeaderSize)) return -1;
    uint8_t *info = bytes + BMP_FILE_HEADER_SIZE;
    if (ReadSource(source, info + 4, header->HeaderSize - 4) != 0) return -1;

    if (header->HeaderSize == BMP_CORE_HEADER_SIZE) {
        // OS/2 core header: unsigned 16-bit sides, always bottom-up, 3-byte palette entries.
        header->Width = ReadLittle16(info + 4);
        header->Height = ReadLittle16(info + 6);
        header->BitCount = ReadLittle16(info + 10);
        header->Compression = BMP_RGB;
        header->PaletteEntrySize = 3;
        if (header->BitCount == 16 || header->BitCount == 32) return -1;
    } else {
        header->Width = (int32_t)ReadLittle32(info + 4);
        header->Height = (int32_t)ReadLittle32(info + 8);
        header->BitCount = ReadLittle16(info + 14);
        header->Compression = ReadLittle32(info + 16);
        header->ColorsUsed = ReadLittle32(info + 32);
        header->PaletteEntrySize = 4;
    }
    if (header->Width <= 0 || header->Height == 0 || header->Height == INT32_MIN) return -1;
    if (header->Width > QV_IMAGE_MAX_SIDE || std::abs(header->Height) > QV_IMAGE_MAX_SIDE) return -1;
    if (!IsValidBmpLayout(header->BitCount, header->Compression)) return -1;
    // Top-down RLE data does not exist: the compressions are defined bottom-up only.
    if ((header->Compression == BMP_RLE8 || header->Compression == BMP_RLE4) && header->Height < 0) return -1;

    if (header->Compression == BMP_BITFIELDS) {
        // Headers of 52 bytes and more hold the masks; after a 40-byte header they follow it.
        if (header->HeaderSize == BMP_INFO_HEADER_SIZE && ReadSource(source, info + 40, 12) != 0) return -1;
        for (int i = 0; i < 3; i++) header->Masks[i] = ReadLittle32(info + 40 + 4 * i);
    }
    if ((int64_t)header->OffBits > length) return -1;
    return 0;
}

// The colour table: biClrUsed entries (all 2^bits when 0 or too many), no more than lie between
// the headers and the pixel data. Missing entries stay 0, the reserved bytes are cleared.
static int ReadBmpPalette(STREAM_SOURCE *source, BMP_HEADER *header)
{
    uint32_t start = BMP_FILE_HEADER_SIZE + header->HeaderSize;
    if (header->Compression == BMP_BITFIELDS && header->HeaderSize == BMP_INFO_HEADER_SIZE) start += 12;
    if (header->OffBits < start) return -1;
    if (header->BitCount > 8) return 0;

    uint32_t count = 1u << header->BitCount;
    if (header->ColorsUsed != 0 && header->ColorsUsed < count) count = header->ColorsUsed;
    count = std::min(count, (header->OffBits - start) / (uint32_t)header->PaletteEntrySize);
    uint8_t bytes[256 * 4];
    const uint32_t size = count * (uint32_t)header->PaletteEntrySize;
    if (SeekSource(source, start) != 0 || ReadSource(source, bytes, size) != 0) return -1;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = bytes + i * (uint32_t)header->PaletteEntrySize;
        header->Palette[i].Blue = entry[0];
        header->Palette[i].Green = entry[1];
        header->Palette[i].Red = entry[2];
        header->Palette[i].Reserved = 0;
    }
    header->PaletteCount = (int)count;
    return 0;
}

// Bytes of one stored row, padded to 4, in 64 bits.
static int64_t BmpRowSize(int64_t width, int bitCount) { return (width * bitCount + 31) / 32 * 4; }

//------------------------------------------------------------------------------------------------
// Internal functions: BMP pixel data
//------------------------------------------------------------------------------------------------

// The uncompressed rows: every row must be in the file, only the last row's padding may be
// missing (some writers leave it out); it is zero-filled.
static int ReadBmpRows(STREAM_SOURCE *source, int64_t length, const BMP_HEADER *header, BMP_ROWS *rows)
{
    const int64_t rowSize = BmpRowSize(header->Width, header->BitCount);
    rows->Width = header->Width;
    rows->Height = std::abs(header->Height);
    rows->BottomUp = header->Height > 0;
    rows->RowSize = (uint32_t)rowSize;
    if (ComputeByteCount((uint64_t)rowSize, (uint64_t)rows->Height, &rows->Size) != 0) return -1;

    const int64_t available = length - header->OffBits;
    const int64_t lastRowUsed = ((int64_t)header->Width * header->BitCount + 7) / 8;
    const int64_t needed = (int64_t)rows->Size - rowSize + lastRowUsed;
    if (available < needed) return -1;
    const uint32_t readSize = (uint32_t)std::min<int64_t>(available, rows->Size);

    rows->Data = AllocateBlock(rows->Size, readSize < rows->Size);
    if (rows->Data == nullptr) return -1;
    if (SeekSource(source, header->OffBits) != 0 || ReadSource(source, rows->Data, readSize) != 0) {
        MemFree(rows->Data);
        rows->Data = nullptr;
        return -1;
    }
    return 0;
}

// Writes one pixel at the cursor when it lies inside the image, then steps right (never past the
// right edge).
static void PutRlePixel(RLE_CURSOR *cursor, int value)
{
    PIXEL_IMAGE *image = cursor->Image;
    if (cursor->X < image->Width && cursor->Y < image->Height) {
        image->Pixels[(size_t)(image->Height - 1 - cursor->Y) * (size_t)image->Pitch + (size_t)cursor->X] =
            (uint8_t)value;
    }
    if (cursor->X < image->Width) cursor->X++;
}

// Moves the cursor; it never goes past the image's right edge or bottom row, so no counter wraps.
static void MoveRleCursor(RLE_CURSOR *cursor, int dx, int dy)
{
    cursor->X = std::min(cursor->X + dx, cursor->Image->Width);
    cursor->Y = std::min(cursor->Y + dy, cursor->Image->Height);
}

// RLE8 (nibbles 0) and RLE4 (nibbles 1) codes into one byte per pixel (the image zeroed before).
// Decoding ends at the end-of-image code, below the last row, or at the end of the data.
static void ExpandBmpRle(const uint8_t *data, uint32_t size, int nibbles, PIXEL_IMAGE *image)
{
    RLE_CURSOR cursor = {image, 0, 0};
    uint32_t at = 0;
    while (size - at >= 2 && cursor.Y < image->Height) {
        const int count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            for (int i = 0; i < count && cursor.X < image->Width; i++) {
                PutRlePixel(&cursor, !nibbles ? value : (i & 1) ? value & 15 : value >> 4);
            }
            continue;
        }
        if (value == 0) {
            cursor.X = 0;
            MoveRleCursor(&cursor, 0, 1);
        } else if (value == 1) {
            return;
        } else if (value == 2) {
            if (size - at < 2) return;
            MoveRleCursor(&cursor, data[at], data[at + 1]);
            at += 2;
        } else {
            // A literal of value pixels, its bytes padded to an even count.
            const uint32_t bytes = nibbles ? (uint32_t)(value + 1) / 2 : (uint32_t)value;
            const uint32_t present = std::min(bytes, size - at);
            for (uint32_t i = 0; i < (uint32_t)value && cursor.X < image->Width; i++) {
                const uint32_t byte = nibbles ? i / 2 : i;
                if (byte >= present) break;
                PutRlePixel(&cursor, !nibbles ? data[at + byte] : (i & 1) ? data[at + byte] & 15
                                                                          : data[at + byte] >> 4);
            }
            if (present < bytes) return;
            at += bytes + (bytes & 1);
            if (at > size) return;
        }
    }
}

static int DecodeBmpRle(STREAM_SOURCE *source, int64_t length, const BMP_HEADER *header, PIXEL_IMAGE *image)
{
    const int64_t available = length - header->OffBits;
    uint32_t dataSize = 0;
    if (ComputeByteCount((uint64_t)available, 1, &dataSize) != 0) return -1;
    image->Width = header->Width;
    image->Height = header->Height;
    image->Pitch = (header->Width + 3) / 4 * 4;
    uint32_t imageSize = 0;
    if (ComputeByteCount((uint64_t)image->Pitch, (uint64_t)image->Height, &imageSize) != 0) return -1;

    uint8_t *data = nullptr;
    if (dataSize > 0) {
        data = AllocateBlock(dataSize, 0);
        if (data == nullptr) return -1;
        if (SeekSource(source, header->OffBits) != 0 || ReadSource(source, data, dataSize) != 0) {
            MemFree(data);
            return -1;
        }
    }
    image->Pixels = AllocateBlock(imageSize, 1);
    if (image->Pixels != nullptr) ExpandBmpRle(data, dataSize, header->Compression == BMP_RLE4, image);
    MemFree(data);
    return image->Pixels != nullptr ? 0 : -1;
}

// 4-bit rows to one byte per pixel, top-down, rows padded to 4.
static int Expand4BitRows(const BMP_ROWS *rows, PIXEL_IMAGE *image)
{
    image->Pitch = (rows->Width + 3) / 4 * 4;
    uint32_t size = 0;
    if (ComputeByteCount((uint64_t)image->Pitch, (uint64_t)rows->Height, &size) != 0) return -1;
    image->Pixels = AllocateBlock(size, 1);
    if (image->Pixels == nullptr) return -1;
    for (int y = 0; y < rows->Height; y++) {
        const uint8_t *src = rows->Data + (size_t)(rows->BottomUp ? rows->Height - 1 - y : y) * rows->RowSize;
        uint8_t *dst = image->Pixels + (size_t)y * (size_t)image->Pitch;
        const int pairs = rows->Width / 2;
        for (int i = 0; i < pairs; i++) {
            dst[2 * i] = src[i] >> 4;
            dst[2 * i + 1] = src[i] & 15;
        }
        if (rows->Width & 1) dst[rows->Width - 1] = src[pairs] >> 4;
    }
    return 0;
}

// 32-bit pixels whose alpha bytes are all 0 carry no alpha.
static bool HasNoAlpha(const BMP_ROWS *rows)
{
    for (uint32_t at = 3; at < rows->Size; at += 4) {
        if (rows->Data[at] != 0) return false;
    }
    return true;
}

// The header record the system converter reads: a 40-byte BITMAPINFOHEADER and the colour table
// or the masks. Returns its size.
static uint32_t BuildConverterInfo(const BMP_HEADER *header, uint8_t *info)
{
    memset(info, 0, BMP_INFO_HEADER_SIZE);
    WriteLittle32(info, BMP_INFO_HEADER_SIZE);
    WriteLittle32(info + 4, (uint32_t)header->Width);
    WriteLittle32(info + 8, (uint32_t)header->Height);
    WriteLittle16(info + 12, 1);
    WriteLittle16(info + 14, header->BitCount);
    WriteLittle32(info + 16, header->Compression);
    uint32_t size = BMP_INFO_HEADER_SIZE;
    if (header->Compression == BMP_BITFIELDS) {
        for (int i = 0; i < 3; i++) WriteLittle32(info + size + 4 * i, header->Masks[i]);
        return size + 12;
    }
    if (header->BitCount <= 8) {
        WriteLittle32(info + 32, (uint32_t)header->PaletteCount);
        memcpy(info + size, header->Palette, (size_t)header->PaletteCount * 4);
        size += (uint32_t)header->PaletteCount * 4;
    }
    return size;
}

static int ConvertBmpBySystem(const BMP_HEADER *header, const BMP_ROWS *rows, PIXEL_IMAGE *image)
{
    if (BmpSystemConverter == nullptr) return -1;
    uint8_t info[BMP_INFO_HEADER_SIZE + 256 * 4];
    const uint32_t infoSize = BuildConverterInfo(header, info);
    if (BmpSystemConverter(info, infoSize, rows->Data, rows->Size, image) != 0) {
        memset(image, 0, sizeof(*image));
        return -1;
    }
    if (image->Width != rows->Width || image->Height != rows->Height || image->Pixels == nullptr) {
        ReleaseImage(image);
        return -1;
    }
    return 0;
}

// The uncompressed layouts: rows of 4, 8, 24 and 32 bits decoded here, the others converted.
static int DecodeBmpRows(const BMP_HEADER *header, BMP_ROWS *rows, PIXEL_IMAGE *image)
{
    const int bits = header->BitCount;
    if (header->Compression != BMP_RGB || bits == 1 || bits == 16) return ConvertBmpBySystem(header, rows, image);

    image->Width = rows->Width;
    image->Height = rows->Height;
    if (bits == 4) {
        MakePaletteFormat(&image->Format);
        return Expand4BitRows(rows, image);
    }
    if (bits == 8) {
        MakePaletteFormat(&image->Format);
    } else if (bits == 24) {
        MakeRgb8Format(&image->Format);
    } else if (DetectBmpAlpha && HasNoAlpha(rows)) {
        MakeXrgb8Format(&image->Format);
    } else {
        MakeArgb8Format(&image->Format);
    }
    if (rows->BottomUp) FlipRows(rows->Data, rows->RowSize, (int)rows->RowSize, rows->Height);
    image->Pitch = (int)rows->RowSize;
    image->Pixels = rows->Data;
    rows->Data = nullptr;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: TGA
//------------------------------------------------------------------------------------------------

static void ParseTgaHeader(const uint8_t *bytes, TGA_HEADER *header)
{
    header->IdLength = bytes[0];
    header->MapType = bytes[1];
    header->ImageType = bytes[2];
    header->MapFirst = ReadLittle16(bytes + 3);
    header->MapLength = ReadLittle16(bytes + 5);
    header->MapEntryBits = bytes[7];
    header->XOrigin = ReadLittle16(bytes + 8);
    header->YOrigin = ReadLittle16(bytes + 10);
    header->Width = ReadLittle16(bytes + 12);
    header->Height = ReadLittle16(bytes + 14);
    header->PixelDepth = bytes[16];
    header->Descriptor = bytes[17];
}

static bool IsColorMapped(const TGA_HEADER *header) { return header->ImageType == 1 || header->ImageType == 9; }
static bool IsGray(const TGA_HEADER *header) { return header->ImageType == 3 || header->ImageType == 11; }
static bool IsTgaRle(const TGA_HEADER *header) { return header->ImageType >= 9; }
static int TgaBytes(int bits) { return bits == 15 ? 2 : bits / 8; }
static bool IsTgaColorDepth(int bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; }

// TGA has no signature, so the header must be plausible in every field before anything is read.
static bool IsPlausibleTga(const TGA_HEADER *header)
{
    const int type = header->ImageType;
    if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) return false;
    if (header->MapType > 1 || (IsColorMapped(header) && header->MapType != 1)) return false;
    if (header->XOrigin != 0 || header->YOrigin != 0) return false;
    if (header->Width < 1 || header->Width > TGA_MAX_SIDE || header->Height < 1 || header->Height > TGA_MAX_SIDE) {
        return false;
    }
    if (header->Descriptor & 0xC0) return false;    // interleaved rows: not used by any writer
    if (header->MapType == 1 && !IsTgaColorDepth(header->MapEntryBits)) return false;
    if (IsColorMapped(header)) {
        return header->PixelDepth == 8 && header->MapLength >= 1 &&
               (uint32_t)header->MapFirst + header->MapLength <= 256;
    }
    if (IsGray(header)) return header->PixelDepth == 8;
    return IsTgaColorDepth(header->PixelDepth);
}

static void MakeTgaFormat(int bits, int gray, COLOR_FORMAT *format)
{
    if (gray) {
        MakeGrayFormat(format);
    } else if (bits == 15 || bits == 16) {
        MakeColorFormat(format, 16, 0x7C00, 0x03E0, 0x001F, 0, 0, 0, 0);
    } else if (bits == 24) {
        MakeRgb8Format(format);
    } else {
        MakeArgb8Format(format);
    }
}

// The end of the pixel data: the footer, when the file has one, is not data.
static int64_t TgaDataEnd(STREAM_SOURCE *source, int64_t length)
{
    uint8_t footer[TGA_FOOTER_SIZE];
    if (length < TGA_HEADER_SIZE + TGA_FOOTER_SIZE) return length;
    if (SeekSource(source, length - TGA_FOOTER_SIZE) != 0 || ReadSource(source, footer, TGA_FOOTER_SIZE) != 0) {
        return length;
    }
    return memcmp(footer + 8, "TRUEVISION-XFILE", 16) == 0 ? length - TGA_FOOTER_SIZE : length;
}

// The colour map: 256 entries of the output pixel size, the file's entries from MapFirst on.
static int ReadTgaColorMap(STREAM_SOURCE *source, const TGA_HEADER *header, uint8_t *map)
{
    const int entryBytes = TgaBytes(header->MapEntryBits);
    memset(map, 0, 256 * 4);
    return ReadSource(source, map + header->MapFirst * entryBytes, (uint32_t)header->MapLength * entryBytes);
}

// count pixels (no more than are left) from source, or count copies of its first pixel.
static void WriteTgaPixels(TGA_WRITER *writer, const uint8_t *source, uint32_t count, int repeat)
{
    count = std::min(count, writer->Total - writer->Count);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *pixel = repeat ? source : source + (size_t)i * (size_t)writer->SourceBytes;
        if (writer->Map != nullptr) pixel = writer->Map + (size_t)pixel[0] * (size_t)writer->OutBytes;
        memcpy(writer->Out + (size_t)writer->Count * (size_t)writer->OutBytes, pixel, (size_t)writer->OutBytes);
        writer->Count++;
    }
}

// Run-length packets until every pixel is out; a packet that goes past the last pixel is cut there
// (and needs no data beyond it). -1 when the data ends first.
static int ExpandTgaPackets(const uint8_t *data, uint32_t size, TGA_WRITER *writer)
{
    uint32_t at = 0;
    while (writer->Count < writer->Total) {
        if (at >= size) return -1;
        const int packet = data[at++];
        const int repeat = packet & 0x80;
        const uint32_t count = std::min((uint32_t)(packet & 0x7F) + 1, writer->Total - writer->Count);
        const uint32_t bytes = (repeat ? 1 : count) * (uint32_t)writer->SourceBytes;
        if (size - at < bytes) return -1;
        WriteTgaPixels(writer, data + at, count, repeat);
        at += bytes;
    }
    return 0;
}

// The bytes of pixel data the decoder reads: raw data is exactly the pixels; packed data costs at
// least one packet header and one pixel per 128 pixels and at most a header per pixel. 0 with the
// size to read, or -1 when the data cannot hold the image.
static int GetTgaDataSize(const TGA_HEADER *header, const TGA_WRITER *writer, int64_t available, uint32_t *size)
{
    const uint64_t pixelBytes = (uint64_t)writer->SourceBytes;
    const uint64_t least = IsTgaRle(header) ? (writer->Total + 127) / 128 * (1 + pixelBytes)
                                            : writer->Total * pixelBytes;
    const uint64_t most = IsTgaRle(header) ? writer->Total * (1 + pixelBytes) : least;
    if (available < 0 || (uint64_t)available < least) return -1;
    *size = (uint32_t)std::min<uint64_t>((uint64_t)available, most);
    return 0;
}

// size bytes of pixel data from the current position into writer's image.
static int ReadTgaPixels(STREAM_SOURCE *source, const TGA_HEADER *header, uint32_t size, TGA_WRITER *writer)
{
    if (!IsTgaRle(header) && writer->Map == nullptr) return ReadSource(source, writer->Out, size);
    uint8_t *data = AllocateBlock(size, 0);
    if (data == nullptr) return -1;
    int result = ReadSource(source, data, size);
    if (result == 0 && IsTgaRle(header)) {
        result = ExpandTgaPackets(data, size, writer);
    } else if (result == 0) {
        WriteTgaPixels(writer, data, writer->Total, 0);
    }
    MemFree(data);
    return result;
}

//------------------------------------------------------------------------------------------------
// Functions: reading helpers
//------------------------------------------------------------------------------------------------

int GetSourceLength(STREAM_SOURCE *source, int64_t *length)
{
    *length = 0;
    const int64_t position = source->Ops.Tell(source->Data);
    if (position < 0 || source->Ops.Seek(source->Data, 0, 2) != 0) return -1;
    const int64_t end = source->Ops.Tell(source->Data);
    if (source->Ops.Seek(source->Data, position, 0) != 0 || end < 0) return -1;
    *length = end;
    return 0;
}

int SeekSource(STREAM_SOURCE *source, int64_t offset)
{
    return source->Ops.Seek(source->Data, offset, 0) == 0 ? 0 : -1;
}

int ReadSource(STREAM_SOURCE *source, void *buffer, uint32_t size)
{
    if (size == 0) return 0;
    return source->Ops.Read(buffer, 1, size, source->Data) == size ? 0 : -1;
}

//------------------------------------------------------------------------------------------------
// Functions: settings
//------------------------------------------------------------------------------------------------

int SetDetectBmpAlpha(int detect)
{
    DetectBmpAlpha = detect ? 1 : 0;
    return 0;
}

int GetDetectBmpAlpha(void) { return DetectBmpAlpha; }

int SetBmpSystemConverter(BMP_SYSTEM_CONVERTER converter)
{
    BmpSystemConverter = converter;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: decoders
//------------------------------------------------------------------------------------------------

int DecodeBmp(STREAM_SOURCE *source, PIXEL_IMAGE *image)
{
    memset(image, 0, sizeof(*image));
    int64_t length = 0;
    BMP_HEADER header = {};
    if (GetSourceLength(source, &length) != 0 || ReadBmpHeaders(source, length, &header) != 0 ||
        ReadBmpPalette(source, &header) != 0) {
        return -1;
    }

    int result;
    if (header.Compression == BMP_RLE8 || header.Compression == BMP_RLE4) {
        MakePaletteFormat(&image->Format);
        result = DecodeBmpRle(source, length, &header, image);
    } else {
        BMP_ROWS rows = {};
        result = ReadBmpRows(source, length, &header, &rows);
        if (result == 0) result = DecodeBmpRows(&header, &rows, image);
        MemFree(rows.Data);
    }
    if (result != 0) {
        ReleaseImage(image);
        return -1;
    }
    if (image->Format.BytesPerPixel == 1) memcpy(image->Format.Palette, header.Palette, sizeof(header.Palette));
    return 0;
}

int DecodeBgra(STREAM_SOURCE *source, PIXEL_IMAGE *image)
{
    memset(image, 0, sizeof(*image));
    uint8_t header[BGRA_HEADER_SIZE];
    int64_t length = 0;
    if (GetSourceLength(source, &length) != 0 || ReadSource(source, header, BGRA_HEADER_SIZE) != 0) return -1;
    if (memcmp(header, "BGRA", 4) != 0) return -1;
    const int wide = memcmp(header + 4, "\x10\x10\x10\x10", 4) == 0;
    if (!wide && memcmp(header + 4, "\x08\x08\x08\x08", 4) != 0) return -1;

    const uint32_t width = ReadLittle32(header + 8), height = ReadLittle32(header + 12);
    uint32_t size = 0, rowBytes = 0;
    if (ComputeImageSize(width, height, 4, &size) != 0) return -1;
    if (length - BGRA_HEADER_SIZE < (int64_t)size * (wide ? 2 : 1)) return -1;
    ComputeImageSize(width, 1, wide ? 8 : 4, &rowBytes);

    image->Pixels = AllocateBlock(size, 0);
    if (image->Pixels == nullptr) return -1;
    int result = 0;
    if (!wide) {
        result = ReadSource(source, image->Pixels, size);
    } else {
        // 16-bit channels: one row at a time, keeping the high byte of each.
        uint8_t *row = AllocateBlock(rowBytes, 0);
        result = row == nullptr ? -1 : 0;
        for (uint32_t y = 0; y < height && result == 0; y++) {
            result = ReadSource(source, row, rowBytes);
            uint8_t *out = image->Pixels + (size_t)y * width * 4;
            for (uint32_t i = 0; i < width * 4; i++) out[i] = row[2 * i + 1];
        }
        MemFree(row);
    }
    if (result != 0) {
        ReleaseImage(image);
        return -1;
    }
    MakeArgb8Format(&image->Format);
    image->Width = (int)width;
    image->Height = (int)height;
    image->Pitch = (int)width * 4;
    return 0;
}

int DecodeTga(STREAM_SOURCE *source, PIXEL_IMAGE *image)
{
    memset(image, 0, sizeof(*image));
    uint8_t bytes[TGA_HEADER_SIZE];
    TGA_HEADER header;
    int64_t length = 0;
    if (GetSourceLength(source, &length) != 0 || ReadSource(source, bytes, TGA_HEADER_SIZE) != 0) return -1;
    ParseTgaHeader(bytes, &header);
    if (!IsPlausibleTga(&header)) return -1;

    const int64_t dataEnd = TgaDataEnd(source, length);
    // The id field, then the colour map: read for colour-mapped files, skipped in the others.
    uint8_t map[256 * 4];
    const int64_t mapStart = TGA_HEADER_SIZE + header.IdLength;
    const int64_t mapBytes = header.MapType == 1 ? (int64_t)header.MapLength * TgaBytes(header.MapEntryBits) : 0;
    const int64_t position = mapStart + mapBytes;
    if (SeekSource(source, mapStart) != 0 || (IsColorMapped(&header) && ReadTgaColorMap(source, &header, map) != 0) ||
        SeekSource(source, position) != 0) {
        return -1;
    }

    const int outBits = IsColorMapped(&header) ? header.MapEntryBits : header.PixelDepth;
    TGA_WRITER writer = {};
    writer.SourceBytes = TgaBytes(header.PixelDepth);
    writer.OutBytes = TgaBytes(outBits);
    writer.Map = IsColorMapped(&header) ? map : nullptr;
    writer.Total = (uint32_t)header.Width * header.Height;
    uint32_t size = 0, dataSize = 0;
    if (ComputeImageSize(header.Width, header.Height, writer.OutBytes, &size) != 0 ||
        GetTgaDataSize(&header, &writer, dataEnd - position, &dataSize) != 0) {
        return -1;
    }

    image->Pixels = AllocateBlock(size, 0);
    if (image->Pixels == nullptr) return -1;
    writer.Out = image->Pixels;
    if (ReadTgaPixels(source, &header, dataSize, &writer) != 0) {
        ReleaseImage(image);
        return -1;
    }
    MakeTgaFormat(outBits, IsGray(&header), &image->Format);
    image->Width = header.Width;
    image->Height = header.Height;
    image->Pitch = header.Width * writer.OutBytes;
    if (!(header.Descriptor & 0x20)) FlipRows(image->Pixels, (uint32_t)image->Pitch, image->Pitch, image->Height);
    if (header.Descriptor & 0x10) MirrorRows(image->Pixels, writer.OutBytes, image->Pitch, image->Width, image->Height);
    return 0;
}
