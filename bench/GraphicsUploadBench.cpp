// GraphicsUploadBench: a 1024 x 1024 A8R8G8B8 image uploaded into a graphic through the library
// (TransferPixelImageToGraph: the staging-texture path on the extended device, the managed pool on
// the plain one) against a bare upload into the same texture: LockRect of a system-memory texture,
// memcpy of the rows, UnlockRect and UpdateSurface (extended), or LockRect of the managed texture
// and memcpy (plain). Each loop ends when the device has finished its work.
#include <cstdio>
#include <cstring>

#include "BenchTimer.h"
#include "QvLib.h"
#include "Windows/QvGraphics.h"
#include "Windows/QvGraphicsDevice.h"

namespace {

const int Side = 1024;
const double Megabytes = (double)Side * Side * 4 / (1024.0 * 1024.0);

// Waits until the device has run everything queued so far.
void FinishDevice(void)
{
    IDirect3DQuery9 *query = nullptr;
    if (FAILED(D3D.Device->CreateQuery(D3DQUERYTYPE_EVENT, &query))) return;
    query->Issue(D3DISSUE_END);
    while (query->GetData(nullptr, 0, D3DGETDATA_FLUSH) == S_FALSE) {
    }
    query->Release();
}

void CopyRows(const PIXEL_IMAGE &image, const D3DLOCKED_RECT &locked)
{
    for (int y = 0; y < Side; y++) {
        memcpy(static_cast<uint8_t *>(locked.pBits) + y * locked.Pitch, image.Pixels + y * image.Pitch, Side * 4);
    }
}

// Through a system-memory texture of the same size and format into the graphic's texture.
double BareStagedUpload(IDirect3DTexture9 *target, const PIXEL_IMAGE &image, int rounds)
{
    IDirect3DTexture9 *staging = nullptr;
    if (FAILED(D3D.Device->CreateTexture(Side, Side, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &staging,
                                         nullptr))) {
        return -1;
    }
    IDirect3DSurface9 *from = nullptr, *to = nullptr;
    staging->GetSurfaceLevel(0, &from);
    target->GetSurfaceLevel(0, &to);
    const double time = NanosecondsPerOperation(rounds, [&](int round) {
        D3DLOCKED_RECT locked;
        if (SUCCEEDED(staging->LockRect(0, &locked, nullptr, 0))) {
            CopyRows(image, locked);
            staging->UnlockRect(0);
        }
        D3D.Device->UpdateSurface(from, nullptr, to, nullptr);
        if (round == rounds - 1) FinishDevice();
    });
    from->Release();
    to->Release();
    staging->Release();
    return time;
}

double BareManagedUpload(IDirect3DTexture9 *target, const PIXEL_IMAGE &image, int rounds)
{
    return NanosecondsPerOperation(rounds, [&](int round) {
        D3DLOCKED_RECT locked;
        if (SUCCEEDED(target->LockRect(0, &locked, nullptr, 0))) {
            CopyRows(image, locked);
            target->UnlockRect(0);
        }
        if (round == rounds - 1) FinishDevice();
    });
}

int Measure(int plain)
{
    GraphicsSettings.NoExtendedDevice = plain;
    if (InitializeLibrary() != 0 || !IsDirect3DReady()) return 1;
    PIXEL_IMAGE image;
    CreateArgb8Image(Side, Side, &image);
    for (int i = 0; i < Side * Side; i++) StorePixelValue(image.Pixels + i * 4, 4, 0x80000000u | (uint32_t)i * 2654435761u >> 8);
    const int handle = CreateGraphFromPixelImage(&image, nullptr, 0);
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    if (handle < 0 || record->Source->PieceCount != 1 || record->Source->Format != D3DFMT_A8R8G8B8) return 1;
    IDirect3DTexture9 *texture = record->Source->Pieces[0].Texture;

    const int rounds = 200;
    TransferPixelImageToGraph(handle, &image, nullptr, 0, 0);    // the staging texture is made once
    const double library = NanosecondsPerOperation(rounds, [&](int round) {
        TransferPixelImageToGraph(handle, &image, nullptr, 0, 0);
        if (round == rounds - 1) FinishDevice();
    });
    const double bare = plain ? BareManagedUpload(texture, image, rounds) : BareStagedUpload(texture, image, rounds);
    Report(plain ? "upload, managed pool" : "upload, staging texture", library,
           plain ? "LockRect + memcpy" : "LockRect + memcpy + UpdateSurface", bare);
    printf("  %.0f MB/s through the library, %.0f MB/s bare\n", Megabytes * 1e9 / library, Megabytes * 1e9 / bare);
    DeleteGraph(handle);
    ReleaseImage(&image);
    TerminateLibrary();
    return 0;
}

}  // namespace

int main()
{
    ChangeWindowMode(TRUE);
    SetWindowClassName("QvGraphicsUploadBench");
    SetLogDisabled(1);
    SetKeepRunningWhileInactive(1);
    if (Measure(0) != 0 || Measure(1) != 0) return 1;
    return 0;
}
