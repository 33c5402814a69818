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
// 0; -1 when out of memory or the data is short. Does nothing for BlockFormat 0.
int DecompressBlocks(PIXEL_IMAGE *image);

// BMP layouts the decoder does not read itself go to the system's converter when one is set:
// info is the file's header record with its colour table (infoSize bytes), bits the pixel data
// (bitsSize bytes). It fills a top-down R8G8B8 image: 0, or -1.
typedef int (*BMP_SYSTEM_CONVERTER)(const void *info, uint32_t infoSize, const void *bits,
                                    uint32_t bitsSize, PIXEL_IMAGE *image);
int SetBmpSystemConverter(BMP_SYSTEM_CONVERTER converter);

#endif
