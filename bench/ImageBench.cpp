// ImageBench: a large PNG and a large JPEG decoded through the library's loader (the whole chain,
// a memory stream, the image's tracked block) against a bare decode of the same bytes with
// libpng and libjpeg-turbo straight into a malloc'd buffer. The goal is within 1.1x of the peer.
//
// The files are made here with the same libraries: 2048 x 2048 pixels of gradients with noise.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "BenchTimer.h"
#include "QvLib.h"

namespace {

// Both the width and the height. BarePngDecode takes its row count from here and not from the
// file, so it fits only pictures of this size.
const int Side = 2048;

// The fixed seed gives the same pixels, and so the same files, on each run with the same encoders.
// Noise comes from the seed's high bits, as the low bits of such a generator repeat quickly.
std::vector<unsigned char> MakePixels(void)
{
    std::vector<unsigned char> rgb((size_t)Side * Side * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < Side; y++) {
        for (int x = 0; x < Side; x++) {
            seed = seed * 1664525u + 1013904223u;
            unsigned noise = (seed >> 24) & 15;
            unsigned char *p = &rgb[((size_t)y * Side + x) * 3];
            // The cast wraps past 255: at x = 2047 with noise 15 the sum is 255 + 15 = 270, stored
            // as 14.
            p[0] = (unsigned char)(x / 8 + noise);
            p[1] = (unsigned char)(y / 8 + noise);
            p[2] = (unsigned char)((x + y) / 16 + noise);
        }
    }
    return rgb;
}

//------------------------------------------------------------------------------------------------
// PNG
//------------------------------------------------------------------------------------------------

void AppendPng(png_structp png, png_bytep data, size_t length)
{
    // The pointer is the one EncodePng gave to png_set_write_fn, its own output vector.
    auto *out = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Has to exist though it does nothing: given a null flush function, libpng would use its default
// one, which takes the io pointer for a FILE.
void NoFlush(png_structp) {}

std::vector<unsigned char> EncodePng(const std::vector<unsigned char> &rgb)
{
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, AppendPng, NoFlush);
    png_set_IHDR(png, info, Side, Side, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are packed without padding, so row y starts at y * 6144 bytes.
    for (int y = 0; y < Side; y++) png_write_row(png, &rgb[(size_t)y * Side * 3]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct MEMORY_READ {
    const unsigned char *Data;
    size_t Left;
};

// libpng expects exactly length bytes and the callback has no way to return a short count, so
// running out goes through png_error, which jumps back to the setjmp in BarePngDecode.
void ReadPngMemory(png_structp png, png_bytep data, size_t length)
{
    auto *read = static_cast<MEMORY_READ *>(png_get_io_ptr(png));
    if (length > read->Left) png_error(png, "short");
    memcpy(data, read->Data, length);
    read->Data += length;
    read->Left -= length;
}

// The peer: libpng with the same blue-green-red output, rows into one malloc'd buffer.
void BarePngDecode(const std::vector<unsigned char> &file)
{
    MEMORY_READ read = {file.data(), file.size()};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    unsigned char *pixels = nullptr;
    // An error inside libpng comes back here with a nonzero value, which skips the rest of the
    // decode and goes on to the clean-up.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &read, ReadPngMemory);
        png_read_info(png, info);
        png_set_bgr(png);
        // Must follow png_set_bgr and precede png_get_rowbytes, so that the row size describes the
        // converted output.
        png_read_update_info(png, info);
        size_t rowBytes = png_get_rowbytes(png, info);
        pixels = static_cast<unsigned char *>(malloc(rowBytes * Side));
        for (int y = 0; y < Side; y++) png_read_row(png, pixels + rowBytes * y, nullptr);
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    free(pixels);
}

//------------------------------------------------------------------------------------------------
// JPEG
//------------------------------------------------------------------------------------------------

std::vector<unsigned char> EncodeJpeg(const std::vector<unsigned char> &rgb)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    // The standard handler ends the process on a fatal error, which is why no call below is
    // checked.
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    // Starting from null and zero, the library allocates and grows the buffer itself. Pointer and
    // size are final only after jpeg_finish_compress, and the buffer is the caller's to free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = Side;
    cinfo.image_height = Side;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space already set, since the file's own colour space is chosen from it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop has no counter of its own.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<unsigned char *>(&rgb[(size_t)cinfo.next_scanline * Side * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<unsigned char> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return out;
}

// The peer: libjpeg-turbo from memory with the same blue-green-red output into a malloc'd buffer.
void BareJpegDecode(const std::vector<unsigned char> &file)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), (unsigned long)file.size());
    jpeg_read_header(&cinfo, TRUE);
    // Set between the header read, which fills in a default, and the start, which fixes the output
    // format.
    cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo);
    // output_width and output_height are valid once jpeg_start_decompress has run.
    size_t rowBytes = (size_t)cinfo.output_width * 3;
    unsigned char *pixels = static_cast<unsigned char *>(malloc(rowBytes * cinfo.output_height));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels + rowBytes * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    free(pixels);
}

//------------------------------------------------------------------------------------------------
// Timing
//------------------------------------------------------------------------------------------------

void LibraryDecode(const std::vector<unsigned char> &file)
{
    PIXEL_IMAGE image;
    // Nonzero means failure; stopping here keeps a failed decode from being reported as a fast
    // one.
    if (LoadImageMemory(file.data(), (int)file.size(), &image, 0) != 0) {
        printf("the library did not decode the file\n");
        exit(1);
    }
    // Releasing on each call puts the release inside the measured time, as free is in the peers.
    ReleaseImage(&image);
}

// The best of a few rounds of each, alternating, so that both see the same machine state.
template <typename Library, typename Peer>
void Compare(const char *name, const char *peerName, int operations, Library library, Peer peer)
{
    // Larger than any real time, so the first round replaces both. The minimum is kept because
    // interruptions only add time.
    double best = 1e300, bestPeer = 1e300;
    for (int round = 0; round < 5; round++) {
        double t = NanosecondsPerOperation(operations, [&](int) { library(); });
        double p = NanosecondsPerOperation(operations, [&](int) { peer(); });
        if (t < best) best = t;
        if (p < bestPeer) bestPeer = p;
    }
    Report(name, best, peerName, bestPeer);
    // Nanoseconds over 1e6 are milliseconds: 25000000 prints as 25.00.
    printf("  %s %.2f ms, %s %.2f ms per %d x %d image\n", name, best / 1e6, peerName, bestPeer / 1e6, Side, Side);
}

}  // namespace

int main()
{
    std::vector<unsigned char> rgb = MakePixels();
    std::vector<unsigned char> png = EncodePng(rgb), jpeg = EncodeJpeg(rgb);
    printf("PNG %zu bytes, JPEG %zu bytes\n", png.size(), jpeg.size());
    // One untimed decode of each file ends the program early if either fails, and keeps first-use
    // costs out of the timings.
    LibraryDecode(png);
    LibraryDecode(jpeg);
    Compare("LoadImageMemory(PNG)", "bare libpng", 3, [&] { LibraryDecode(png); }, [&] { BarePngDecode(png); });
    Compare("LoadImageMemory(JPEG)", "bare libjpeg-turbo", 5, [&] { LibraryDecode(jpeg); },
            [&] { BareJpegDecode(jpeg); });
    return 0;
}
