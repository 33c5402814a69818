// The library's device start-up and release (InitializeGraphicsDevice / TerminateGraphicsDevice:
// d3d9.dll, DirectDraw, the extended object and device, caps, the format table, the lock test,
// the depth buffer) against a bare Direct3DCreate9 and CreateDevice with the same presentation
// parameters, on the same window, in the same run.
#include <d3d9.h>

#include "BenchTimer.h"
#include "QvLib.h"
#include "Windows/QvGraphicsDevice.h"

int main()
{
    const int rounds = 20;
    ChangeWindowMode(TRUE);
    SetWindowClassName("QvGraphicsDeviceBench");
    SetLogDisabled(1);
    SetKeepRunningWhileInactive(1);
    if (InitializeLibrary() != 0 || !IsDirect3DReady()) return 1;
    D3DPRESENT_PARAMETERS parameters;
    if (D3D.SwapChain->GetPresentParameters(&parameters) != D3D_OK) return 1;
    DWORD flags = GraphicsFlags.HardwareVertexProcessing ? D3DCREATE_MIXED_VERTEXPROCESSING
                                                         : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
    HWND window = GetLibraryWindow();
    TerminateGraphicsDevice();

    int failures = 0;
    double library = NanosecondsPerOperation(rounds, [&](int) {
        if (InitializeGraphicsDevice() != 0 || !IsDirect3DReady()) failures++;
        TerminateGraphicsDevice();
    });
    double peer = NanosecondsPerOperation(rounds, [&](int) {
        IDirect3D9 *direct3D = Direct3DCreate9(D3D_SDK_VERSION);
        IDirect3DDevice9 *device = nullptr;
        D3DPRESENT_PARAMETERS copy = parameters;
        if (direct3D == nullptr ||
            direct3D->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, flags, &copy, &device) != D3D_OK) {
            failures++;
        }
        if (device != nullptr) device->Release();
        if (direct3D != nullptr) direct3D->Release();
    });
    Report("device start-up and release", library, "Direct3DCreate9+CreateDevice", peer);
    InitializeGraphicsDevice();
    TerminateLibrary();
    return failures == 0 ? 0 : 1;
}
