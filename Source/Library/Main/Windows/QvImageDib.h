// QvImageDib: images and Windows DIBs.
//
// Owns the conversions between PIXEL_IMAGE and DIBs (a BITMAPINFO with room for 256 colours and a
// pixel block), the GDI conversion of the layouts the library does not read itself into 24 bits,
// the BMP decoder's system converter built on it, the DIB output of image loads and the public
// DIB functions. Uses Win32 GDI, QvImageLoad, QvBaseImage, QvMemory and the log.
#ifndef QVIMAGEDIB_H
#define QVIMAGEDIB_H

#include <windows.h>

#include "../QvImageLoad.h"
#include "../QvLib.h"

// The bytes of the BITMAPINFO every DIB of the library has: the header and 256 colours.
#define DIB_INFO_SIZE ((int)(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD)))

// Installs the BMP decoder's system converter and the DIB output of image loads; called once by
// the library's start-up (harmless to call again). 0.
int StartImageLoading(void);

// A DIB as an image. Top-down 16-, 24- and 32-bit DIBs (BI_RGB, or BI_BITFIELDS with the masks
// after the header) are read as they are: copyPixels 1 copies them into a new block (1), any other
// value lets the image use the caller's bits (0: do not release the image then). Every other DIB
// is drawn by GDI into a new 24-bit image (1). -1 on failure (logged).
int DibToImage(const BITMAPINFO *info, const void *bits, PIXEL_IMAGE *image, int copyPixels);

// An image as a top-down DIB into info (DIB_INFO_SIZE bytes): 8-bit with the palette for palette
// images unless force24Bit, else 24-bit. 1 when *outBits is a new block, 0 when it is the image's
// own pixel block (possible only without forceCopy), -1 on failure (logged). Block-compressed
// images are refused: decompress them first.
int ImageToDib(const PIXEL_IMAGE *image, BITMAPINFO *info, void **outBits, int forceCopy, int force24Bit);

// Any DIB GDI can draw, drawn into a new top-down R8G8B8 image: 1, or -1 (logged). The bits must
// hold all the rows the header describes.
int ConvertDibWithGdi(const BITMAPINFO *info, const void *bits, PIXEL_IMAGE *image);

#endif
