// FuzzImageLoaders: the whole decoder chain (BMP, JPEG, PNG, BGRA, TGA, DDS) over a memory stream
// of the input. Every decoder must refuse or decode without reading out of bounds or leaking; a
// decoded image is released again.
#include <stddef.h>
#include <stdint.h>

#include "QvFile.h"
#include "QvImageLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x7FFFFFFF) return 0;
    static IMAGE_LOAD_PARAMS params;
    static bool ready = InitImageLoadParams(&params) == 0;
    (void)ready;
    STREAM_SOURCE source;
    if (OpenMemorySource(&source, data, (uint32_t)size) != 0) return 0;
    PIXEL_IMAGE image;
    if (RunImageLoaders(&params, &source, &image) == 0) ReleaseImage(&image);
    CloseSource(&source);
    return 0;
}
