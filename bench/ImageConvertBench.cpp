// ConvertPixels against its peers on whole frames: a copy between equal layouts against memcpy of
// the same rows, and R8G8B8 to A8R8G8B8 (how a decoded picture becomes a texture) against memcpy
// of the destination frame and against a plain per-pixel loop written here, at 640x480 and
// 1920x1080.
#include <cstring>
#include <vector>

#include "BenchTimer.h"
#include "QvBaseImage.h"

namespace {

struct Frame {
    int Width, Height, Pitch;
    COLOR_FORMAT Format;
    std::vector<uint8_t> Bytes;
};

Frame MakeFrame(int width, int height, int (*make)(COLOR_FORMAT *))
{
    Frame frame;
    memset(&frame.Format, 0, sizeof(frame.Format));
    make(&frame.Format);
    frame.Width = width;
    frame.Height = height;
    frame.Pitch = (width * frame.Format.BytesPerPixel + 3) / 4 * 4;
    frame.Bytes.assign((size_t)frame.Pitch * height, 0);
    for (size_t i = 0; i < frame.Bytes.size(); i++) frame.Bytes[i] = (uint8_t)(i * 131 + (i >> 9));
    return frame;
}

void Convert(Frame &dest, const Frame &src)
{
    const IMAGE_RECT rect = {0, 0, src.Width, src.Height};
    ConvertPixels(dest.Bytes.data(), dest.Pitch, &dest.Format, src.Bytes.data(), src.Pitch, &src.Format, nullptr, 0,
                  nullptr, 0, 0, &rect, 0, 0, 0, 0, 0, 0, 0, 0);
}

void CopyRows(Frame &dest, const Frame &src, int rowBytes)
{
    for (int y = 0; y < src.Height; y++)
        memcpy(dest.Bytes.data() + (size_t)y * dest.Pitch, src.Bytes.data() + (size_t)y * src.Pitch, (size_t)rowBytes);
}

// The straightforward loop a caller would write without the library.
void PlainRgbToArgb(Frame &dest, const Frame &src)
{
    for (int y = 0; y < src.Height; y++) {
        const uint8_t *s = src.Bytes.data() + (size_t)y * src.Pitch;
        uint8_t *d = dest.Bytes.data() + (size_t)y * dest.Pitch;
        for (int x = 0; x < src.Width; x++, s += 3, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 0xFF;
    }
}

void RunSize(int width, int height, int frames)
{
    char name[64], peer[64];
    Frame argbSrc = MakeFrame(width, height, MakeArgb8Format), argbDest = MakeFrame(width, height, MakeArgb8Format);
    Frame rgb = MakeFrame(width, height, MakeRgb8Format);

    Convert(argbDest, argbSrc);
    double library = NanosecondsPerOperation(frames, [&](int) { Convert(argbDest, argbSrc); });
    double other = NanosecondsPerOperation(frames, [&](int) { CopyRows(argbDest, argbSrc, width * 4); });
    snprintf(name, sizeof(name), "ARGB8 copy %dx%d", width, height);
    snprintf(peer, sizeof(peer), "memcpy rows %dx%d", width, height);
    Report(name, library, peer, other);

    Convert(argbDest, rgb);
    library = NanosecondsPerOperation(frames, [&](int) { Convert(argbDest, rgb); });
    other = NanosecondsPerOperation(frames, [&](int) { CopyRows(argbDest, argbSrc, width * 4); });
    snprintf(name, sizeof(name), "RGB8->ARGB8 %dx%d", width, height);
    Report(name, library, peer, other);
    const double plain = NanosecondsPerOperation(frames, [&](int) { PlainRgbToArgb(argbDest, rgb); });
    snprintf(peer, sizeof(peer), "plain loop %dx%d", width, height);
    Report(name, library, peer, plain);
}

}  // namespace

int main()
{
    RunSize(640, 480, 200);
    RunSize(1920, 1080, 40);
    return 0;
}
