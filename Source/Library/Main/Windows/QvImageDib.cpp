// QvImageDib: images and Windows DIBs.
//
// Direct layouts (top-down 16-, 24- and 32-bit) become images by describing their pixels; every
// other layout is drawn by GDI onto a 24-bit DIB section and copied out. The same GDI step serves
// the BMP decoder for the layouts it does not read itself; there the decoder hands over a plain
// header and the rows of a file, so the record is read only within its bytes and the data must
// hold every row before GDI is let near it. Uses Win32 GDI, QvImageLoad, QvBaseImage, QvMemory
// and the log.
#include "QvImageDib.h"

#include <cstring>

#include "../QvLog.h"
#include "../QvMemory.h"

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// Width and |height| of a DIB: 0, or -1 (logged) when GDI could not make an image of them.
static int DibSize(const BITMAPINFOHEADER *header, int bytesPerPixel, int *width, int *height)
{
    *width = 0;
    *height = 0;
    uint32_t size;
    const int64_t rows = header->biHeight < 0 ? -(int64_t)header->biHeight : header->biHeight;
    if (ComputeImageSize(header->biWidth, rows, bytesPerPixel, &size) != 0) {
        return WriteLogFormat("ＤＩＢの大きさ( %d x %d )が扱える範囲を超えています", (int)header->biWidth,
                              (int)header->biHeight);
    }
    *width = header->biWidth;
    *height = (int)rows;
    return 0;
}

// The header of the top-down BI_RGB DIBs the library makes (the rest of info is the caller's).
static void SetTopDownHeader(BITMAPINFOHEADER *header, int width, int height, int bitCount)
{
    memset(header, 0, sizeof(*header));
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = width;
    header->biHeight = -height;
    header->biPlanes = 1;
    header->biBitCount = (WORD)bitCount;
    header->biCompression = BI_RGB;
}

// The layout of a top-down DIB whose pixels the library reads as they are: 0 with the format and
// bytes per pixel, -1 when GDI has to convert it.
static int DirectDibFormat(const BITMAPINFO *info, COLOR_FORMAT *format)
{
    const BITMAPINFOHEADER *header = &info->bmiHeader;
    int bitCount = header->biBitCount;
    if (header->biHeight >= 0 || (bitCount != 16 && bitCount != 24 && bitCount != 32)) return -1;
    if (header->biCompression == BI_BITFIELDS) {
        DWORD masks[3];
        memcpy(masks, info->bmiColors, sizeof(masks));
        MakeColorFormat(format, bitCount, masks[0], masks[1], masks[2], 0, 0, 0, 0);
    } else if (header->biCompression != BI_RGB) {
        return -1;
    } else if (bitCount == 16) {
        MakeColorFormat(format, 16, 0x7C00, 0x03E0, 0x001F, 0, 0, 0, 0);
    } else if (bitCount == 24) {
        MakeColorFormat(format, 24, 0xFF0000, 0xFF00, 0xFF, 0, 0, 0, 0);
    } else {
        // 32-bit BI_RGB: GDI ignores the fourth byte, so does the image.
        memset(format, 0, sizeof(*format));
        MakeXrgb8Format(format);
        return 0;
    }
    UpdatePadMask(format);
    return 0;
}

// A new block of rows of rowBytes each, copied from rows of pitch bytes (the rest of each row 0).
static unsigned char *CopyRows(const unsigned char *src, int pitch, int copyBytes, int rowBytes, int height)
{
    uint32_t size;
    if (ComputeByteCount((uint64_t)rowBytes, (uint64_t)height, &size) != 0) return nullptr;
    unsigned char *block = static_cast<unsigned char *>(MemCalloc((int)size, __FILE__, __LINE__));
    if (block == nullptr) return nullptr;
    for (int y = 0; y < height; y++) memcpy(block + (size_t)y * rowBytes, src + (size_t)y * pitch, (size_t)copyBytes);
    return block;
}

static int IsRgb8(const COLOR_FORMAT *format)
{
    return format->BlockFormat == 0 && format->ChannelCount == 0 && format->BytesPerPixel == 3 &&
           format->BitsPerPixel == 24 && format->RedMask == 0xFF0000 && format->GreenMask == 0xFF00 &&
           format->BlueMask == 0xFF;
}

// The 24-bit DIB's pixels: the image's own block when it already is one, else a new one.
static int Make24BitBits(const PIXEL_IMAGE *image, int rowBytes, int forceCopy, void **outBits)
{
    if (IsRgb8(&image->Format) && !forceCopy) {
        if (rowBytes == image->Pitch) {
            *outBits = image->Pixels;
            return 0;
        }
        *outBits = CopyRows(image->Pixels, image->Pitch, image->Width * 3, rowBytes, image->Height);
        return *outBits == nullptr ? -1 : 1;
    }
    uint32_t size;
    if (ComputeByteCount((uint64_t)rowBytes, (uint64_t)image->Height, &size) != 0) return -1;
    void *block = MemCalloc((int)size, __FILE__, __LINE__);
    if (block == nullptr) return -1;
    COLOR_FORMAT rgb;
    memset(&rgb, 0, sizeof(rgb));
    MakeRgb8Format(&rgb);
    IMAGE_RECT rect = {0, 0, image->Width, image->Height};
    if (ConvertPixels(block, rowBytes, &rgb, image->Pixels, image->Pitch, &image->Format, nullptr, 0, nullptr, 0, 0,
                      &rect, 0, 0, 0, 0, 0, 0, 0, 0) < 0) {
        MemFree(block);
        return -1;
    }
    *outBits = block;
    return 1;
}

// The BMP decoder's record (already a plain 40-byte header with its colour table or masks, as
// BMP_SYSTEM_CONVERTER describes) placed in a whole BITMAPINFO, read only within its infoSize
// bytes: whatever GDI reads of the 256 colours or the masks beyond them is zero. -1 for a record of
// another shape or a compression whose rows GDI would not read as rows.
static int PlaceBmpRecord(const void *record, uint32_t infoSize, BITMAPINFO *info)
{
    memset(info, 0, DIB_INFO_SIZE);
    if (infoSize < sizeof(BITMAPINFOHEADER) || infoSize > (uint32_t)DIB_INFO_SIZE) return -1;
    memcpy(info, record, infoSize);
    const BITMAPINFOHEADER *header = &info->bmiHeader;
    if (header->biSize != sizeof(BITMAPINFOHEADER)) return -1;
    return header->biCompression == BI_RGB || header->biCompression == BI_BITFIELDS ? 0 : -1;
}

// The BMP decoder's converter: GDI draws the file's layout into 24 bits. 0, or -1.
static int ConvertBmpWithGdi(const void *record, uint32_t infoSize, const void *bits, uint32_t bitsSize,
                             PIXEL_IMAGE *image)
{
    alignas(BITMAPINFO) unsigned char buffer[DIB_INFO_SIZE];
    BITMAPINFO *info = reinterpret_cast<BITMAPINFO *>(buffer);
    if (PlaceBmpRecord(record, infoSize, info) != 0) return -1;
    const BITMAPINFOHEADER *header = &info->bmiHeader;
    int width, height;
    if (DibSize(header, 3, &width, &height) != 0) return -1;
    // GDI reads every row the header describes: the data must hold them.
    uint64_t rowBytes = ((uint64_t)width * header->biBitCount + 31) / 32 * 4;
    if (rowBytes * (uint64_t)height > bitsSize) {
        return WriteLog("ＢＭＰファイルの画素データが足りません\n");
    }
    return ConvertDibWithGdi(info, bits, image) == 1 ? 0 : -1;
}

// The DIB output of image loads: the image's pixels pass to the DIB or are freed.
static int WriteImageAsDib(PIXEL_IMAGE *image, void **outInfo, void **outBits)
{
    *outInfo = nullptr;
    *outBits = nullptr;
    BITMAPINFO *info = static_cast<BITMAPINFO *>(MemAlloc(DIB_INFO_SIZE, __FILE__, __LINE__));
    void *bits = nullptr;
    int result = info == nullptr ? -1 : ImageToDib(image, info, &bits, 0, 0);
    if (result == 0) {
        // The DIB took the image's block over.
        memset(image, 0, sizeof(*image));
    } else {
        ReleaseImage(image);
    }
    if (result < 0) {
        MemFree(info);
        return -1;
    }
    *outInfo = info;
    *outBits = bits;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int StartImageLoading(void)
{
    SetBmpSystemConverter(ConvertBmpWithGdi);
    SetImageDibWriter(WriteImageAsDib);
    return 0;
}

int ConvertDibWithGdi(const BITMAPINFO *info, const void *bits, PIXEL_IMAGE *image)
{
    memset(image, 0, sizeof(*image));
    int width, height;
    if (DibSize(&info->bmiHeader, 3, &width, &height) != 0) return -1;
    BITMAPINFO section;
    memset(&section, 0, sizeof(section));
    SetTopDownHeader(&section.bmiHeader, width, height, 24);
    HDC dc = CreateCompatibleDC(nullptr);
    void *sectionBits = nullptr;
    HBITMAP bitmap = dc == nullptr ? nullptr : CreateDIBSection(dc, &section, DIB_RGB_COLORS, &sectionBits, nullptr, 0);
    // The section's row size: what the copy below reads of it, so it must be known.
    BITMAP object;
    if (bitmap == nullptr || sectionBits == nullptr || GetObjectA(bitmap, sizeof(object), &object) != sizeof(object)) {
        if (bitmap != nullptr) DeleteObject(bitmap);
        if (dc != nullptr) DeleteDC(dc);
        return WriteLog("ＤＩＢの作成に失敗しました3\n");
    }
    int rowBytes = (object.bmWidthBytes + 3) / 4 * 4;
    HGDIOBJ previous = SelectObject(dc, bitmap);
    int drawn = SetDIBitsToDevice(dc, 0, 0, (DWORD)width, (DWORD)height, 0, 0, 0, (UINT)height, bits, info,
                                  DIB_RGB_COLORS);
    GdiFlush();
    SelectObject(dc, previous);
    DeleteDC(dc);
    if (drawn == 0) {
        DeleteObject(bitmap);
        return WriteLog("ＤＩＢの描画に失敗しました\n");
    }
    uint32_t size;
    unsigned char *pixels = nullptr;
    if (ComputeByteCount((uint64_t)rowBytes, (uint64_t)height, &size) == 0) {
        pixels = static_cast<unsigned char *>(MemAlloc((int)size, __FILE__, __LINE__));
    }
    if (pixels == nullptr) {
        DeleteObject(bitmap);
        return WriteLog("２４ビットカラー化したグラフィックを格納するメモリ領域の確保に失敗しました\n");
    }
    memcpy(pixels, sectionBits, size);
    DeleteObject(bitmap);
    MakeRgb8Format(&image->Format);
    image->Width = width;
    image->Height = height;
    image->Pitch = rowBytes;
    image->Pixels = pixels;
    return 1;
}

int DibToImage(const BITMAPINFO *info, const void *bits, PIXEL_IMAGE *image, int copyPixels)
{
    memset(image, 0, sizeof(*image));
    COLOR_FORMAT format;
    if (DirectDibFormat(info, &format) != 0) return ConvertDibWithGdi(info, bits, image);
    int width, height;
    if (DibSize(&info->bmiHeader, format.BytesPerPixel, &width, &height) != 0) return -1;
    int pitch = (width * format.BytesPerPixel + 3) / 4 * 4;
    unsigned char *pixels = static_cast<unsigned char *>(const_cast<void *>(bits));
    if (copyPixels == 1) {
        pixels = CopyRows(pixels, pitch, pitch, pitch, height);
        if (pixels == nullptr) return WriteLog("ＤＩＢの画素を格納するメモリ領域の確保に失敗しました\n");
    }
    image->Format = format;
    image->Width = width;
    image->Height = height;
    image->Pitch = pitch;
    image->Pixels = pixels;
    return copyPixels == 1 ? 1 : 0;
}

int ImageToDib(const PIXEL_IMAGE *image, BITMAPINFO *info, void **outBits, int forceCopy, int force24Bit)
{
    *outBits = nullptr;
    memset(info, 0, DIB_INFO_SIZE);
    if (image->Format.BlockFormat != 0 || image->Pixels == nullptr) {
        return WriteLog("圧縮形式のイメージや空のイメージはＤＩＢにできません\n");
    }
    const int palette = image->Format.BitsPerPixel == 8 && image->Format.BytesPerPixel == 1 && !force24Bit;
    SetTopDownHeader(&info->bmiHeader, image->Width, image->Height, palette ? 8 : 24);
    int result;
    if (palette) {
        memcpy(info->bmiColors, image->Format.Palette, 256 * sizeof(RGBQUAD));
        int rowBytes = (image->Width + 3) / 4 * 4;
        if (!forceCopy && rowBytes == image->Pitch) {
            *outBits = image->Pixels;
            return 0;
        }
        *outBits = CopyRows(image->Pixels, image->Pitch, image->Width, rowBytes, image->Height);
        result = *outBits == nullptr ? -1 : 1;
    } else {
        result = Make24BitBits(image, (image->Width * 3 + 3) / 4 * 4, forceCopy, outBits);
    }
    if (result < 0) return WriteLog("ＤＩＢの画素を格納するメモリ領域の確保に失敗しました\n");
    return result;
}

int LoadImageFileToDib(const char *path, BITMAPINFO **info, void **bits, int reverse)
{
    if (info == nullptr || bits == nullptr) return -1;
    return LoadPixelImage(path, nullptr, 0, 0, 1, reverse, nullptr, reinterpret_cast<void **>(info), bits);
}

int LoadImageMemoryToDib(const void *data, int size, BITMAPINFO **info, void **bits, int reverse)
{
    if (info == nullptr || bits == nullptr) return -1;
    return LoadPixelImage(nullptr, data, size, 1, 1, reverse, nullptr, reinterpret_cast<void **>(info), bits);
}

int ConvertDibToImage(const BITMAPINFO *info, const void *bits, PIXEL_IMAGE *image)
{
    if (image == nullptr) return -1;
    memset(image, 0, sizeof(*image));
    if (info == nullptr || bits == nullptr) return -1;
    return DibToImage(info, bits, image, 1) == 1 ? 0 : -1;
}

int ConvertImageToDib(const PIXEL_IMAGE *image, BITMAPINFO **info, void **bits)
{
    if (info == nullptr || bits == nullptr) return -1;
    *info = nullptr;
    *bits = nullptr;
    if (image == nullptr) return -1;
    BITMAPINFO *made = static_cast<BITMAPINFO *>(MemAlloc(DIB_INFO_SIZE, __FILE__, __LINE__));
    if (made == nullptr) return WriteLog("ＤＩＢの情報を格納するメモリ領域の確保に失敗しました\n");
    if (ImageToDib(image, made, bits, 1, 0) != 1) {
        MemFree(made);
        return -1;
    }
    *info = made;
    return 0;
}

int ReleaseDib(BITMAPINFO *info, void *bits)
{
    MemFree(info);
    MemFree(bits);
    return 0;
}
