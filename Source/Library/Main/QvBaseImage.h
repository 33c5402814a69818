// QvBaseImage: colour formats, memory images and the operations on them, platform-free.
//
// Owns the standard COLOR_FORMAT constructors, packing and unpacking of colours, pixel access,
// image creation and sizes (every width x height x bytes goes through ComputeImageSize), half
// floats (QvBaseImage.cpp), and the pixel-format conversion engine with blits, scaling, mipmap
// halving, clearing, mirroring, premultiplying and the YUV converters (QvImageConvert.cpp).
// Uses QvMemory, and QvNumber for the little-endian pixel values.
#ifndef QVBASEIMAGE_H
#define QVBASEIMAGE_H

#ifndef QVLIB_PORTABLE_H
#define QVLIB_PORTABLE_ONLY
#include "QvLib.h"
#undef QVLIB_PORTABLE_ONLY
#endif

#include "QvNumber.h"

// The largest image the library makes: sides up to QV_IMAGE_MAX_SIDE pixels and at most
// QV_IMAGE_MAX_BYTES bytes in one allocation.
#define QV_IMAGE_MAX_SIDE 32768
#define QV_IMAGE_MAX_BYTES (512u * 1024u * 1024u)

// A rectangle; Right and Bottom are exclusive.
struct IMAGE_RECT {
    int Left, Top, Right, Bottom;
};

// Sizes -------------------------------------------------------------------------------------------

// width x height x bytesPerPixel with every factor and the product checked: 0 and *size, or -1
// when a side is not 1..QV_IMAGE_MAX_SIDE or the product exceeds QV_IMAGE_MAX_BYTES.
int ComputeImageSize(int64_t width, int64_t height, int64_t bytesPerPixel, uint32_t *size);
// The same for a product of any count of factors (rows x pitch, faces x face size...): each factor
// must be at least 0, the product at most QV_IMAGE_MAX_BYTES.
int ComputeByteCount(uint64_t a, uint64_t b, uint32_t *size);
// Bytes of mip level `level` (0 = the full size) of a width x height image: each level halves the
// sides (never below 1). Block formats: max(1, ceil(w / 4)) x max(1, ceil(h / 4)) blocks of 8
// (BlockFormat 1) or 16 bytes (2-5); uncompressed: rows of w x BytesPerPixel bytes without padding,
// as DDS files store them. -1 for an unknown BlockFormat or a negative size or level.
int64_t GetMipLevelSize(const COLOR_FORMAT *format, int width, int height, int level);

// Formats --------------------------------------------------------------------------------------------

int MakePaletteFormat(COLOR_FORMAT *format);
int MakeXrgb8Format(COLOR_FORMAT *format);
int MakeArgb8Format(COLOR_FORMAT *format);
int MakeRgb8Format(COLOR_FORMAT *format);
int MakeGrayFormat(COLOR_FORMAT *format);
int MakeColorFormat(COLOR_FORMAT *format, int bitsPerPixel, uint32_t redMask, uint32_t greenMask,
                    uint32_t blueMask, uint32_t alphaMask, int channelCount, int channelBits, int isFloat);
int UpdatePadMask(COLOR_FORMAT *format);

// Colours and pixels -------------------------------------------------------------------------------

uint32_t PackColor(const COLOR_FORMAT *format, int red, int green, int blue, int alpha);
int UnpackColor(const COLOR_FORMAT *format, uint32_t value, int *red, int *green, int *blue, int *alpha);
uint32_t ReadPixelArgb8(const PIXEL_IMAGE *image, int x, int y);
int SetImagePixel(PIXEL_IMAGE *image, int x, int y, int red, int green, int blue, int alpha);
int GetImagePixel(PIXEL_IMAGE *image, int x, int y, int *red, int *green, int *blue, int *alpha);
// The little-endian value of a 1- to 4-byte pixel; other sizes read 0. Inline: the conversion
// engine calls these once per pixel.
inline uint32_t LoadPixelValue(const uint8_t *at, int bytes)
{
    switch (bytes) {
    case 1: return at[0];
    case 2: return ReadLittle16(at);
    case 3: return ReadLittle16(at) | (uint32_t)at[2] << 16;
    case 4: return ReadLittle32(at);
    default: return 0;
    }
}
// Stores the low `bytes` bytes of value, least significant first.
inline void StorePixelValue(uint8_t *at, int bytes, uint32_t value)
{
    for (int i = 0; i < bytes; i++) at[i] = (uint8_t)(value >> (8 * i));
}
float HalfToFloat(uint16_t half);
// value as a half float, the mantissa truncated toward zero: magnitudes below the smallest half
// become signed zero, above the largest infinity; NaN stays NaN.
uint16_t FloatToHalf(float value);

// Images ---------------------------------------------------------------------------------------------

int CreateImage(int width, int height, const COLOR_FORMAT *format, PIXEL_IMAGE *image);
int CreateArgb8Image(int width, int height, PIXEL_IMAGE *image);
int CreateXrgb8Image(int width, int height, PIXEL_IMAGE *image);
// ReleaseImage is public (QvLib.h).
// Bytes of all mip levels of one face, or -1 for an unknown BlockFormat.
int64_t GetImageDataSize(const PIXEL_IMAGE *image);
// The faces an image holds (6 for a cube map, else 1) and its mip levels (MipCount, at least 1);
// -1 levels for a chain longer than the sides allow (1 + log2 of the larger side).
int GetImageFaceCount(const PIXEL_IMAGE *image);
int GetImageLevelCount(const PIXEL_IMAGE *image);
// One face and level of an uncompressed image as an image of its own that shares the pixels
// (MipCount and FaceCount 0): the first level keeps the image's pitch, the others have unpadded
// rows. 0, or -1 (view zeroed) for a block-compressed image or a face or level it does not hold.
int GetImageLevel(const PIXEL_IMAGE *image, int face, int level, PIXEL_IMAGE *view);

// Operations -------------------------------------------------------------------------------------

// Converts srcRect of src into dest at (destX, destY): 0 (or, copying palette indices, the largest
// index copied), -1 for an empty or negative rectangle or a layout it does not know. The caller
// makes sure the rectangle fits both buffers.
int ConvertPixels(void *dest, int destPitch, const COLOR_FORMAT *destFormat, const void *src, int srcPitch,
                  const COLOR_FORMAT *srcFormat, const void *mask, int maskPitch,
                  const COLOR_FORMAT *maskFormat, int destX, int destY, const IMAGE_RECT *srcRect,
                  int mirror, int keyToAlpha, uint32_t keyColor, int dither, int colorToZero,
                  int alphaFromRed, int skipKeyColor, int remapPalette);
// Copies a rectangle between images, converting the format; clipped to both images.
int BltImage(int srcX, int srcY, int width, int height, int destX, int destY, PIXEL_IMAGE *src,
             PIXEL_IMAGE *dest);
int BltImageWhole(int destX, int destY, PIXEL_IMAGE *src, PIXEL_IMAGE *dest);
int ScalingBltImage(int srcX1, int srcY1, int srcX2, int srcY2, PIXEL_IMAGE *src, int destX1, int destY1,
                    int destX2, int destY2, PIXEL_IMAGE *dest, int bilinear);
int HalveImage(const COLOR_FORMAT *format, void *dest, int destPitch, const void *src, int srcPitch,
               int destX, int destY, int srcX, int srcY, int srcWidth, int srcHeight);
// Zeroes the part of the rectangle inside the image.
int ClearImageRect(PIXEL_IMAGE *image, int x, int y, int width, int height);
// Mirrors every face and level left to right (block images are expanded first, which keeps
// their first level).
int MirrorImage(PIXEL_IMAGE *image);
// Premultiplies the colour of every face and level by its alpha; an image with alpha in another
// layout becomes A8R8G8B8 first (ConvertImageToArgb8). Images without alpha stay as they are.
int PremultiplyImage(PIXEL_IMAGE *image);
// Every face and level in a new A8R8G8B8 block with unpadded rows (block images are expanded
// first). 0, or -1 with the image as it was.
int ConvertImageToArgb8(PIXEL_IMAGE *image);

// YUV video frames to A8R8G8B8 (full-range BT.601, no offset on Y). data holds the frame in the
// named layout; image must be A8R8G8B8 (any pitch) of at least width x height, width and height
// even (NV11: width a multiple of 4). 0, or -1 for a bad argument.
int YuvToArgbYv12(const void *data, int width, int height, PIXEL_IMAGE *image);
int YuvToArgbNv12(const void *data, int width, int height, PIXEL_IMAGE *image);
int YuvToArgbNv11(const void *data, int width, int height, PIXEL_IMAGE *image);
int YuvToArgbYuy2(const void *data, int width, int height, PIXEL_IMAGE *image);
int YuvToArgbUyvy(const void *data, int width, int height, PIXEL_IMAGE *image);
int YuvToArgbYvyu(const void *data, int width, int height, PIXEL_IMAGE *image);

// The layer's start-up and shut-down: -1 when already started / not started, else 0.
int InitializeBaseImage(void);
int TerminateBaseImage(void);

#endif
