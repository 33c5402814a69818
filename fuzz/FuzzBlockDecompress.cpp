// DecompressBlocks over any block-compressed image: the first bytes choose the block format (0 to
// 6, the ends invalid), the sides (0 to 255), the level count (0 to 10, above the chain's length
// for small sides) and the face count (0, 6, or an invalid 3); the rest is the block data, padded
// with zeros to what the image claims to hold. A valid image must decompress, an invalid one must
// be refused unchanged; the sanitizers catch any read past the blocks.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>

#include "QvImageDecoders.h"
#include "QvMemory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) return 0;
    PIXEL_IMAGE image = {};
    MakeArgb8Format(&image.Format);
    image.Format.BlockFormat = (uint8_t)(data[0] % 7);
    image.Width = data[1];
    image.Height = data[2];
    image.MipCount = data[3] % 11;
    const int faceChoice = data[4] % 3;
    image.FaceCount = faceChoice == 0 ? 0 : faceChoice == 1 ? 6 : 3;
    data += 5;
    size -= 5;

    // What the image claims to hold: every face's whole chain (16 bytes when that is undefined).
    const int64_t faceSize = GetImageDataSize(&image);
    const int64_t claimed = faceSize > 0 ? faceSize * (image.FaceCount == 6 ? 6 : 1) : 16;
    const int bytes = (int)std::max<int64_t>(claimed, 16);
    image.Pixels = static_cast<uint8_t *>(MemCalloc(bytes, __FILE__, __LINE__));
    if (image.Pixels == nullptr) return 0;
    memcpy(image.Pixels, data, std::min<size_t>(size, (size_t)bytes));

    uint8_t *blocks = image.Pixels;
    const int blockFormat = image.Format.BlockFormat;
    if (DecompressBlocks(&image) == 0) {
        if (blockFormat != 0 && (image.Format.BlockFormat != 0 || image.Pitch != image.Width * 4)) abort();
        ReleaseImage(&image);
    } else {
        if (image.Pixels != blocks || image.Format.BlockFormat != blockFormat) abort();
        MemFree(blocks);
    }
    return 0;
}
