// PresentBench: a full-screen read-back of the 640 x 480 back buffer through LockScreenPixels, in
// both of its modes (the direct lock of the lockable back buffer, and the copy through a render
// target of the rectangle's size and a system-memory surface, both made at every lock), against
// the bare read-back of the same surface: GetRenderTargetData into a system-memory surface made
// once, LockRect and UnlockRect. Each read copies the rows out, so every pixel is touched; each
// side reports its best of three passes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchTimer.h"
#include "QvLib.h"
#include "Windows/QvGraphicsDevice.h"

namespace {

const int Width = 640, Height = 480;

void CopyOut(const uint8_t *pixels, int pitch, int rowBytes, std::vector<uint8_t> &out)
{
    for (int y = 0; y < Height; y++) {
        memcpy(out.data() + (size_t)y * rowBytes, pixels + (size_t)y * pitch, (size_t)rowBytes);
    }
}

double LibraryReadBack(int directLock, int rounds, std::vector<uint8_t> &out)
{
    GraphicsFlags.UseBackBufferLock = directLock;
    return NanosecondsPerOperation(rounds, [&](int) {
        PIXEL_IMAGE image;
        if (LockScreenPixels(nullptr, &image, -2, 0, 1) != 0) return;
        CopyOut(image.Pixels, image.Pitch, image.Width * image.Format.BytesPerPixel, out);
        UnlockScreenPixels();
    });
}

double BareReadBack(int rounds, std::vector<uint8_t> &out, int rowBytes)
{
    D3DSURFACE_DESC desc;
    D3D.BackBuffer->GetDesc(&desc);
    IDirect3DSurface9 *copy = nullptr;
    if (FAILED(D3D.Device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, &copy,
                                                       nullptr))) {
        return -1;
    }
    const double time = NanosecondsPerOperation(rounds, [&](int) {
        D3DLOCKED_RECT locked;
        if (FAILED(D3D.Device->GetRenderTargetData(D3D.BackBuffer, copy)) ||
            FAILED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
            return;
        }
        CopyOut(static_cast<const uint8_t *>(locked.pBits), locked.Pitch, rowBytes, out);
        copy->UnlockRect();
    });
    copy->Release();
    return time;
}

}  // namespace

int main()
{
    ChangeWindowMode(TRUE);
    SetWindowClassName("QvPresentBench");
    SetLogDisabled(1);
    SetKeepRunningWhileInactive(1);
    if (SetScreenMode(Width, Height, 32, 0) != 0 || InitializeLibrary() != 0 || !IsDirect3DReady()) return 1;
    D3DSURFACE_DESC desc;
    D3D.BackBuffer->GetDesc(&desc);
    const int rowBytes = Width * (desc.Format == D3DFMT_X8R8G8B8 ? 4 : 2);
    std::vector<uint8_t> out((size_t)rowBytes * Height);
    D3D.Device->Clear(0, nullptr, D3DCLEAR_TARGET, 0x00336699, 1.0f, 0);
    const int rounds = 100;
    const int chosen = GraphicsFlags.UseBackBufferLock;
    // The best of three passes, taken in turns, so that neither side gains from going first.
    double bare = 1e30, direct = 1e30, copied = 1e30;
    for (int pass = 0; pass < 3; pass++) {
        bare = std::min(bare, BareReadBack(rounds, out, rowBytes));
        direct = std::min(direct, LibraryReadBack(1, rounds, out));
        copied = std::min(copied, LibraryReadBack(0, rounds, out));
    }
    GraphicsFlags.UseBackBufferLock = chosen;
    Report("LockScreenPixels, direct", direct, "GetRenderTargetData+LockRect", bare);
    Report("LockScreenPixels, copy", copied, "GetRenderTargetData+LockRect", bare);
    printf("  read-backs per second: direct %.0f, copy %.0f, bare %.0f (the device start chose the %s lock)\n",
           1e9 / direct, 1e9 / copied, 1e9 / bare, chosen ? "direct" : "copy");
    TerminateLibrary();
    return 0;
}
