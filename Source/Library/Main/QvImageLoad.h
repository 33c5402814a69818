// QvImageLoad: loading images from files and memory through the decoder chain, platform-free.
//
// Owns the registered user decoders and the load settings (premultiplying, the transparent colour),
// the snapshot of them that every load works on, the chain that tries the decoders on one source,
// the post-processing after a decode (mirroring, premultiplied alpha, transparent colour to alpha
// 0), the "_a" alpha companions and the hook through which a load hands its result back as a
// Windows DIB (installed by Windows/QvImageDib). Uses QvImageDecoders, QvBaseImage, QvFile, QvText.
#ifndef QVIMAGELOAD_H
#define QVIMAGELOAD_H

#include "QvImageDecoders.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define IMAGE_USER_LOADER_MAX 10

// Hands a decoded (not block-compressed) image back as a DIB: on success the image's pixels belong
// to the DIB or were freed, *outInfo and *outBits are new blocks of the tracked heap, 0. On failure
// the image's pixels are freed, both outputs null, -1.
typedef int (*IMAGE_DIB_WRITER)(PIXEL_IMAGE *image, void **outInfo, void **outBits);

// Everything a load depends on, copied when the load starts, so that a load running on a load
// thread is not affected by later changes of the settings or of the file functions. Files are
// opened and read through this copy of the table itself.
struct IMAGE_LOAD_PARAMS {
    IMAGE_LOADER UserLoaders[IMAGE_USER_LOADER_MAX];
    int UserLoaderCount;
    FILE_ACCESS_TABLE Files;
    STREAM_OPS MemoryOps;
    int PremultiplyOnLoad;
    int UseTransColorOnLoad;
    int LoadTransColor;    // 0xRRGGBB
    IMAGE_DIB_WRITER DibWriter;
};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// The snapshot of the current user decoders, file table and settings.
int InitImageLoadParams(IMAGE_LOAD_PARAMS *params);

// Tries the user decoders, then BMP, JPEG, PNG, BGRA, TGA and DDS, each on the source rewound to
// 0 and a zeroed image, until one accepts. 0, or -1 (image zeroed) when none did.
int RunImageLoaders(const IMAGE_LOAD_PARAMS *params, STREAM_SOURCE *source, PIXEL_IMAGE *image);

// Loads the file at path (fromMemory 0) or the memSize bytes at memImage, mirrored left to right
// when reverse is 1, post-processed by the params' settings. toDib 0 fills outImage; toDib 1 fills
// outInfo (a BITMAPINFO with room for 256 colours) and outBits instead. 0, or -1 with nothing
// allocated.
int LoadImageFromSource(const IMAGE_LOAD_PARAMS *params, const char *path, const void *memImage,
                        int memSize, int fromMemory, int toDib, int reverse, PIXEL_IMAGE *outImage,
                        void **outInfo, void **outBits);

// LoadImageFromSource with the current settings.
int LoadPixelImage(const char *path, const void *memImage, int memSize, int fromMemory, int toDib,
                   int reverse, PIXEL_IMAGE *outImage, void **outInfo, void **outBits);

// The main image into outImage and its alpha companion into outAlphaImage: alphaMode 0 the file
// named by MakeAlphaFileName(path), 1 the alphaMemSize bytes at alphaMemImage, anything else none.
// The companion is kept only when it has the main image's width, height, faces and levels.
// -1 when the main image failed (nothing allocated), 0 when both loaded, 1 when only the main one.
int LoadImageWithAlpha(const char *path, const void *memImage, int memSize, int fromMemory,
                       const void *alphaMemImage, int alphaMemSize, int alphaMode,
                       PIXEL_IMAGE *outImage, PIXEL_IMAGE *outAlphaImage, int reverse);

// The companion name: "_a" before the extension of the file name (after the last single-byte '.'
// behind the last separator), at the end without one: data\chara.png -> data\chara_a.png. At most
// capacity bytes with the terminator: 0, or -1 with out empty when it does not fit.
int MakeAlphaFileName(char *out, int capacity, const char *path);

// The DIB hook of toDib 1 (null: such loads fail).
int SetImageDibWriter(IMAGE_DIB_WRITER writer);

// The registered user decoders and the settings are public (QvLib.h: AddImageLoader,
// RemoveImageLoader, SetPremultiplyOnLoad, SetUseTransColorOnLoad, SetLoadTransColor).

#endif
