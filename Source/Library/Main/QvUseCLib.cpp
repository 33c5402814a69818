// QvUseCLib: the PNG and JPEG decoders of the image chain, glue to libpng and libjpeg.
//
// Both read a STREAM_SOURCE through the libraries' own input hooks (a read function for libpng, a
// source manager for libjpeg) and write the rows straight into the image's tracked block, so no
// second full-size copy is made. Library errors come back through setjmp and end the decoder as
// "not recognised" with everything freed; warnings are silent. Every image size goes through
// ComputeImageSize / ComputeByteCount before anything is allocated, and libpng passes over every
// chunk the decoder does not use without keeping it, so neither a lying header nor a lying chunk
// length can ask for huge blocks. Uses QvBaseImage, QvMemory and the decoders' reading helpers
// (QvImageBmpTga).
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "QvImageDecoders.h"
#include "QvMemory.h"

#ifndef JCS_EXTENSIONS
#error "the JPEG decoder needs libjpeg-turbo's BGR output (JCS_EXT_BGR)"
#endif

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// What libpng's read function works on: the source and the bytes left in it.
struct PNG_READER {
    STREAM_SOURCE *Source;
    uint64_t Remaining;
};

// libjpeg's error manager with the way back to the decoder.
struct JPEG_ERROR {
    jpeg_error_mgr Manager;
    jmp_buf Jump;
};

// libjpeg's source manager over a STREAM_SOURCE.
struct JPEG_SOURCE {
    jpeg_source_mgr Manager;
    STREAM_SOURCE *Source;
    uint64_t Remaining;
    JOCTET *Buffer;
    boolean StartOfFile;    // nothing read yet: an empty file is an error, not a short one
    boolean AtEnd;          // the buffer holds the fake end marker
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static const unsigned char PngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// libjpeg reads the file in pieces of this size.
static const int JpegBufferSize = 4096;

// The most libjpeg may hold for whole-image buffers (progressive and multi-scan files keep all
// coefficients): twice the largest image, the coefficients' share of a full-size image.
static const long JpegMemoryMax = (long)QV_IMAGE_MAX_BYTES * 2;

// More scans than any encoder writes; a file with more is hostile (each scan decodes the image).
static const int JpegScanMax = 1000;

//------------------------------------------------------------------------------------------------
// Internal functions: sources
//------------------------------------------------------------------------------------------------

// Reads count bytes at the start and seeks back to 0: 1 when they equal the bytes given.
static int StartsWith(STREAM_SOURCE *source, const unsigned char *bytes, size_t count)
{
    unsigned char head[8];
    size_t read = source->Ops.Read(head, 1, count, source->Data);
    if (source->Ops.Seek(source->Data, 0, 0) != 0) return 0;
    return read == count && memcmp(head, bytes, count) == 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: PNG
//------------------------------------------------------------------------------------------------

static void ReadPngData(png_structp png, png_bytep data, size_t length)
{
    PNG_READER *reader = static_cast<PNG_READER *>(png_get_io_ptr(png));
    if (length > reader->Remaining ||
        reader->Source->Ops.Read(data, 1, length, reader->Source->Data) != length) {
        png_error(png, "Read Error");
    }
    reader->Remaining -= length;
}

static void OnPngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

static void OnPngWarning(png_structp, png_const_charp) {}

// Every chunk but IHDR, PLTE, tRNS, IDAT and IEND (text, suggested palettes, profiles, unknown
// ones) is read past in small pieces and dropped. libpng would otherwise allocate a text chunk's
// whole claimed length before reading it: its chunk size limit only warns, so a 100-byte file
// claiming 2 GiB of text got 2 GiB. Skipped, a chunk longer than the file fails at the read.
static void SkipUnusedPngChunks(png_structp png)
{
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
}

// The transformations to 8-bit channels in blue, green, red order; palette images stay indices
// unless a tRNS chunk asks for alpha (expanded). Returns the number of interlace passes.
static int SetPngTransforms(png_structp png, png_infop info, int expanded)
{
    png_set_strip_16(png);
    png_set_packing(png);
    if (expanded) png_set_expand(png);
    png_set_bgr(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return passes;
}

// The format of the transformed rows.
static void SetPngFormat(png_structp png, png_infop info, int colorType, int expanded, size_t rowBytes,
                         PIXEL_IMAGE *image)
{
    COLOR_FORMAT *format = &image->Format;
    if (colorType == PNG_COLOR_TYPE_PALETTE && !expanded) {
        MakePaletteFormat(format);
        memset(format->Palette, 0, sizeof(format->Palette));
        png_colorp palette = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &palette, &count) == 0) count = 0;
        for (int i = 0; i < count && i < 256; i++) {
            format->Palette[i].Blue = palette[i].blue;
            format->Palette[i].Green = palette[i].green;
            format->Palette[i].Red = palette[i].red;
        }
    } else if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        if (rowBytes / 2 < (size_t)image->Width) {
            MakeGrayFormat(format);
        } else {
            // Grey and alpha: the colour channels read the grey byte, the alpha byte is not used.
            memset(format, 0, sizeof(*format));
            format->BytesPerPixel = 2;
            format->BitsPerPixel = 16;
            format->RedBits = format->GreenBits = format->BlueBits = 8;
            format->RedMask = format->GreenMask = format->BlueMask = 0xFF;
            format->PadMask = 0xFF00;
            format->PadShift = 8;
            format->PadBits = 8;
        }
    } else if (png_get_channels(png, info) == 4) {
        MakeArgb8Format(format);
    } else {
        MakeRgb8Format(format);
    }
}

// Decodes after the signature check; every exit frees what it made. The block of pixels is the
// one local that changes after setjmp, hence volatile.
static int ReadPng(png_structp png, png_infop info, PNG_READER *reader, PIXEL_IMAGE *image)
{
    unsigned char *volatile pixels = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        MemFree(pixels);
        return -1;
    }
    png_set_read_fn(png, reader, ReadPngData);
    png_set_user_limits(png, QV_IMAGE_MAX_SIDE, QV_IMAGE_MAX_SIDE);
    SkipUnusedPngChunks(png);
    png_set_sig_bytes(png, 0);
    png_read_info(png, info);

    png_uint_32 width, height;
    int bitDepth, colorType;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
    int expanded = (colorType == PNG_COLOR_TYPE_GRAY && bitDepth <= 8) ||
                   png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    int passes = SetPngTransforms(png, info, expanded);

    size_t rowBytes = png_get_rowbytes(png, info);
    uint32_t size;
    if (ComputeImageSize(width, height, 1, &size) != 0 || ComputeByteCount(rowBytes, height, &size) != 0) {
        return -1;
    }
    pixels = static_cast<unsigned char *>(MemAlloc((int)size, __FILE__, __LINE__));
    if (pixels == nullptr) return -1;
    for (int pass = 0; pass < passes; pass++) {
        for (png_uint_32 y = 0; y < height; y++) png_read_row(png, pixels + (size_t)y * rowBytes, nullptr);
    }
    png_read_end(png, nullptr);

    image->Width = (int)width;
    image->Height = (int)height;
    image->Pitch = (int)rowBytes;
    SetPngFormat(png, info, colorType, expanded, rowBytes, image);
    image->Pixels = pixels;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: JPEG
//------------------------------------------------------------------------------------------------

static void OnJpegError(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<JPEG_ERROR *>(cinfo->err)->Jump, 1);
}

// Messages go nowhere: a bad file is reported by the chain's result, not on stderr.
static void OnJpegMessage(j_common_ptr) {}

static void LimitJpegScans(j_common_ptr cinfo)
{
    j_decompress_ptr decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number > JpegScanMax) ERREXIT(cinfo, JERR_NOT_COMPILED);
}

static void InitJpegSource(j_decompress_ptr cinfo)
{
    reinterpret_cast<JPEG_SOURCE *>(cinfo->src)->StartOfFile = TRUE;
}

// The next piece; past the end a fake EOI marker, so that a truncated file still decodes (the
// missing part comes out grey), with libjpeg's premature-end warning.
static boolean FillJpegBuffer(j_decompress_ptr cinfo)
{
    JPEG_SOURCE *source = reinterpret_cast<JPEG_SOURCE *>(cinfo->src);
    size_t want = source->Remaining < (uint64_t)JpegBufferSize ? (size_t)source->Remaining : JpegBufferSize;
    size_t read = want == 0 ? 0 : source->Source->Ops.Read(source->Buffer, 1, want, source->Source->Data);
    source->Remaining -= read;
    source->AtEnd = read == 0;
    if (source->AtEnd) {
        if (source->StartOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        source->Buffer[0] = 0xFF;
        source->Buffer[1] = JPEG_EOI;
        read = 2;
    }
    source->Manager.next_input_byte = source->Buffer;
    source->Manager.bytes_in_buffer = read;
    source->StartOfFile = FALSE;
    return TRUE;
}

// Skips marker data; a skip past the end leaves the fake end marker to be read.
static void SkipJpegData(j_decompress_ptr cinfo, long count)
{
    JPEG_SOURCE *source = reinterpret_cast<JPEG_SOURCE *>(cinfo->src);
    if (count <= 0) return;
    while ((size_t)count > source->Manager.bytes_in_buffer) {
        count -= (long)source->Manager.bytes_in_buffer;
        FillJpegBuffer(cinfo);
        if (source->AtEnd) return;
    }
    source->Manager.next_input_byte += count;
    source->Manager.bytes_in_buffer -= (size_t)count;
}

static void TermJpegSource(j_decompress_ptr) {}

static void SetJpegSource(j_decompress_ptr cinfo, STREAM_SOURCE *stream, uint64_t remaining)
{
    JPEG_SOURCE *source = static_cast<JPEG_SOURCE *>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(JPEG_SOURCE)));
    source->Buffer = static_cast<JOCTET *>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, JpegBufferSize));
    source->Source = stream;
    source->Remaining = remaining;
    source->StartOfFile = TRUE;
    source->AtEnd = FALSE;
    source->Manager.init_source = InitJpegSource;
    source->Manager.fill_input_buffer = FillJpegBuffer;
    source->Manager.skip_input_data = SkipJpegData;
    source->Manager.resync_to_restart = jpeg_resync_to_restart;
    source->Manager.term_source = TermJpegSource;
    source->Manager.bytes_in_buffer = 0;
    source->Manager.next_input_byte = nullptr;
    cinfo->src = &source->Manager;
}

// (a x b + 127) / 255 rounded the way the usual 8-bit CMYK-to-RGB conversion rounds.
static inline unsigned MultiplyDivide255(unsigned a, unsigned b)
{
    unsigned t = a * b + 128;
    return ((t >> 8) + t) >> 8;
}

// One row of CMYK samples to blue, green, red. The inks are taken as stored inverted, the
// convention of the program that writes nearly all CMYK JPEGs (also when its marker is missing).
static void CmykRowToBgr(const JSAMPLE *cmyk, unsigned char *bgr, JDIMENSION width)
{
    for (JDIMENSION x = 0; x < width; x++, cmyk += 4, bgr += 3) {
        unsigned c = 255u - cmyk[0], m = 255u - cmyk[1], y = 255u - cmyk[2];
        unsigned white = cmyk[3];
        bgr[0] = (unsigned char)(white - MultiplyDivide255(y, white));
        bgr[1] = (unsigned char)(white - MultiplyDivide255(m, white));
        bgr[2] = (unsigned char)(white - MultiplyDivide255(c, white));
    }
}

// Grey stays grey; colour files come out as blue, green, red; CMYK through the conversion above;
// other layouts (two components, unknown spaces) are not read.
static int ChooseJpegOutput(j_decompress_ptr cinfo)
{
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; return 0;
    case JCS_YCbCr:
    case JCS_RGB: cinfo->out_color_space = JCS_EXT_BGR; return 0;
    case JCS_CMYK:
    case JCS_YCCK: cinfo->out_color_space = JCS_CMYK; return 0;
    default: return -1;
    }
}

// Decodes after the first-byte check. cinfo is zeroed by the caller and lives in memory; the
// block of pixels is the one local that changes after setjmp, hence volatile.
static int ReadJpeg(jpeg_decompress_struct *cinfo, JPEG_ERROR *error, STREAM_SOURCE *stream,
                    uint64_t remaining, PIXEL_IMAGE *image)
{
    unsigned char *volatile pixels = nullptr;
    jpeg_progress_mgr progress = {};
    if (setjmp(error->Jump)) {
        jpeg_destroy_decompress(cinfo);
        MemFree(pixels);
        return -1;
    }
    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = JpegMemoryMax;
    progress.progress_monitor = LimitJpegScans;
    cinfo->progress = &progress;
    SetJpegSource(cinfo, stream, remaining);
    jpeg_read_header(cinfo, TRUE);
    uint32_t size;
    if (ChooseJpegOutput(cinfo) != 0) ERREXIT(cinfo, JERR_CONVERSION_NOTIMPL);
    jpeg_calc_output_dimensions(cinfo);
    int cmyk = cinfo->out_color_space == JCS_CMYK;
    int bytes = cmyk ? 3 : cinfo->output_components;
    if (ComputeImageSize(cinfo->output_width, cinfo->output_height, bytes, &size) != 0) {
        ERREXIT(cinfo, JERR_IMAGE_TOO_BIG);
    }
    jpeg_start_decompress(cinfo);
    size_t pitch = (size_t)cinfo->output_width * (size_t)bytes;
    pixels = static_cast<unsigned char *>(MemAlloc((int)size, __FILE__, __LINE__));
    if (pixels == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    JSAMPARRAY cmykRow = cmyk ? (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                           cinfo->output_width * 4, 1)
                              : nullptr;
    while (cinfo->output_scanline < cinfo->output_height) {
        unsigned char *row = pixels + (size_t)cinfo->output_scanline * pitch;
        JSAMPROW target = cmyk ? cmykRow[0] : row;
        if (jpeg_read_scanlines(cinfo, &target, 1) != 1) ERREXIT(cinfo, JERR_INPUT_EOF);
        if (cmyk) CmykRowToBgr(cmykRow[0], row, cinfo->output_width);
    }
    jpeg_finish_decompress(cinfo);

    image->Width = (int)cinfo->output_width;
    image->Height = (int)cinfo->output_height;
    image->Pitch = (int)pitch;
    if (bytes == 1) {
        MakeGrayFormat(&image->Format);
    } else {
        MakeRgb8Format(&image->Format);
    }
    image->Pixels = pixels;
    jpeg_destroy_decompress(cinfo);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int DecodePng(STREAM_SOURCE *source, PIXEL_IMAGE *image)
{
    // StartsWith leaves the source at 0, so its length is what remains to be read.
    int64_t length = 0;
    if (!StartsWith(source, PngSignature, sizeof(PngSignature)) || GetSourceLength(source, &length) != 0) return -1;
    PNG_READER reader = {source, (uint64_t)length};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    if (png == nullptr) return -1;
    png_infop info = png_create_info_struct(png);
    int result = info == nullptr ? -1 : ReadPng(png, info, &reader, image);
    png_destroy_read_struct(&png, info == nullptr ? nullptr : &info, nullptr);
    if (result != 0) memset(image, 0, sizeof(*image));
    return result;
}

int DecodeJpeg(STREAM_SOURCE *source, PIXEL_IMAGE *image)
{
    static const unsigned char marker[1] = {0xFF};
    int64_t length = 0;
    if (!StartsWith(source, marker, 1) || GetSourceLength(source, &length) != 0) return -1;
    JPEG_ERROR error;
    jpeg_decompress_struct cinfo;
    memset(&cinfo, 0, sizeof(cinfo));
    cinfo.err = jpeg_std_error(&error.Manager);
    error.Manager.error_exit = OnJpegError;
    error.Manager.output_message = OnJpegMessage;
    int result = ReadJpeg(&cinfo, &error, source, (uint64_t)length, image);
    if (result != 0) memset(image, 0, sizeof(*image));
    return result;
}
