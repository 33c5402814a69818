// QvImageDecoders: the built-in image decoders, platform-free.
//
// BMP, the raw "BGRA" format and TGA (QvImageBmpTga.cpp), DDS and S3TC block decompression
// (QvImageDds.cpp), PNG and JPEG through libpng and libjpeg (QvUseCLib.cpp). Each is an
// IMAGE_LOADER: it reads a STREAM_SOURCE positioned at 0 and returns 0 with the image filled, or
// -1 leaving nothing allocated. Uses QvBaseImage and QvMemory.
#ifndef QVIMAGEDECODERS_H
#define QVIMAGEDECODERS_H

#include "QvBaseImage.h"

int DecodeBmp(STREAM_SOURCE *source, PIXEL_IMAGE *image);
int DecodeJpeg(STREAM_SOURCE *source, PIXEL_IMAGE *image);
int DecodePng(STREAM_SOURCE *source, PIXEL_IMAGE *image);
int DecodeBgra(STREAM_SOURCE *source, PIXEL_IMAGE *image);
int DecodeTga(STREAM_SOURCE *source, PIXEL_IMAGE *image);
int DecodeDds(STREAM_SOURCE *source, PIXEL_IMAGE *image);

// Expands a block-compressed image to A8R8G8B8 in place (all faces, the first level of each).
// Pixels must hold what GetImageDataSize gives for every face. 0; -1 when out of memory or the
// image's block format, sides, levels or faces are invalid (the image is then unchanged). Does
// nothing for BlockFormat 0.
int DecompressBlocks(PIXEL_IMAGE *image);

// 1: a 32-bit BMP whose alpha bytes are all 0 loads as X8R8G8B8 instead of A8R8G8B8. 0 at start.
int SetDetectBmpAlpha(int detect);
int GetDetectBmpAlpha(void);

// BMP layouts the decoder does not read itself (1 bit, 16 bits, BI_BITFIELDS) go to the system's
// converter when one is set, -1 without one. info is the file's header record rewritten as a
// 40-byte BITMAPINFOHEADER (whatever header the file had) followed by its colour table as RGBQUADs
// (biClrUsed entries) or its three BI_BITFIELDS masks (infoSize bytes in all). bits holds every
// row of the pixel data, bitsSize = row size x |biHeight| bytes (a file short of its last row's
// padding is padded with zeros). It fills a top-down R8G8B8 image: 0, or -1.
typedef int (*BMP_SYSTEM_CONVERTER)(const void *info, uint32_t infoSize, const void *bits,
                                    uint32_t bitsSize, PIXEL_IMAGE *image);
int SetBmpSystemConverter(BMP_SYSTEM_CONVERTER converter);

// Reading helpers the decoders share (QvImageBmpTga.cpp).
// The stream's length, measured by seeking to its end and back to where it was. 0, or -1.
int GetSourceLength(STREAM_SOURCE *source, int64_t *length);
// Seeks to offset from the start. 0, or -1.
int SeekSource(STREAM_SOURCE *source, int64_t offset);
// Reads exactly size bytes: 0, or -1 on a short read.
int ReadSource(STREAM_SOURCE *source, void *buffer, uint32_t size);

#endif
