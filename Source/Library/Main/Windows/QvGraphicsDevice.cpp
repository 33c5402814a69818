// QvGraphicsDevice: a minimal Direct3D 9 device for the graphic handles: the extended device
// (Direct3DCreate9Ex, CreateDeviceEx) or the plain one, windowed on the library's window, the
// capability summary, a texture format table chosen with CheckDeviceFormat, a depth buffer, and
// a restart that releases and re-creates every graphic's device objects. It writes no log line on
// success. The complete set-up (DirectDraw, the logged format choice, shaders, screen modes, the
// back-buffer lock test) takes this unit's place.
//
// Setting GraphicsSettings.NoExtendedDevice before the start-up gives the plain device.
#include "QvGraphicsDevice.h"

#include "../QvLog.h"
#include "QvASyncLoad.h"
#include "QvGraphics.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

typedef HRESULT(WINAPI *DIRECT3D_CREATE_EX)(UINT sdkVersion, IDirect3D9Ex **object);
typedef IDirect3D9 *(WINAPI *DIRECT3D_CREATE)(UINT sdkVersion);

// The candidates of one slot of the format table, in order; the first the device takes wins.
struct FORMAT_CANDIDATES {
    int Slot;
    DWORD Usage;
    D3DFORMAT Formats[4];
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

GRAPHICS_SETTINGS GraphicsSettings;
D3D_OBJECTS D3D;
GRAPHICS_FLAGS GraphicsFlags;
DEVICE_CAPS_INFO DeviceCaps;
D3DFORMAT TextureFormats[TEXTURE_FORMAT_SLOT_COUNT];

static GRAPHICS_RESTART_CALLBACK BeforeRestart, AfterRestore;
static void *BeforeRestartValue, *AfterRestoreValue;

static const FORMAT_CANDIDATES FormatCandidates[] = {
    {Color16Format, 0, {D3DFMT_R5G6B5, D3DFMT_X1R5G5B5}},
    {Color32Format, 0, {D3DFMT_X8R8G8B8, D3DFMT_R5G6B5}},
    {Alpha16Format, 0, {D3DFMT_A4R4G4B4, D3DFMT_A8R8G8B8}},
    {Alpha32Format, 0, {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}},
    {AlphaTest16Format, 0, {D3DFMT_A1R5G5B5, D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}},
    {AlphaTest32Format, 0, {D3DFMT_A8R8G8B8, D3DFMT_A1R5G5B5, D3DFMT_A4R4G4B4}},
    {Compressed1Format, 0, {D3DFMT_DXT1}},
    {Compressed2Format, 0, {D3DFMT_DXT2}},
    {Compressed3Format, 0, {D3DFMT_DXT3}},
    {Compressed4Format, 0, {D3DFMT_DXT4}},
    {Compressed5Format, 0, {D3DFMT_DXT5}},
    {Draw16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_R5G6B5, D3DFMT_X1R5G5B5, D3DFMT_X8R8G8B8}},
    {Draw32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, D3DFMT_X1R5G5B5}},
    {DrawAlpha32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}},
    {DrawAbgrI16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A16B16G16R16}},
    {DrawAbgrF16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A16B16G16R16F}},
    {DrawAbgrF32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F}},
    {DrawOneI8Format, D3DUSAGE_RENDERTARGET, {D3DFMT_L8, D3DFMT_A8R8G8B8}},
    {DrawOneI16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_L16, D3DFMT_G16R16, D3DFMT_A16B16G16R16}},
    {DrawOneF16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_R16F, D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F}},
    {DrawOneF32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_R32F, D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F}},
    {DrawTwoI8Format, D3DUSAGE_RENDERTARGET, {D3DFMT_V8U8, D3DFMT_A8B8G8R8, D3DFMT_A8R8G8B8}},
    {DrawTwoI16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_G16R16, D3DFMT_A16B16G16R16}},
    {DrawTwoF16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F}},
    {DrawTwoF32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F}},
};

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

template <class T>
static void ReleaseObject(T *&object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

static int CreateDirect3DObject(void)
{
    ReleaseObject(D3D.Direct3DEx);
    ReleaseObject(D3D.Direct3D);
    if (!GraphicsSettings.NoExtendedDevice) {
        DIRECT3D_CREATE_EX createEx =
            reinterpret_cast<DIRECT3D_CREATE_EX>(reinterpret_cast<void *>(GetProcAddress(D3D.D3D9Module, "Direct3DCreate9Ex")));
        if (createEx != nullptr && SUCCEEDED(createEx(D3D_SDK_VERSION, &D3D.Direct3DEx))) {
            D3D.Direct3D = D3D.Direct3DEx;
            D3D.Direct3D->AddRef();
            return 0;
        }
        D3D.Direct3DEx = nullptr;
    }
    DIRECT3D_CREATE create =
        reinterpret_cast<DIRECT3D_CREATE>(reinterpret_cast<void *>(GetProcAddress(D3D.D3D9Module, "Direct3DCreate9")));
    if (create == nullptr) return WriteLog("Direct3DCreate9 APIのアドレス取得に失敗しました\n");
    D3D.Direct3D = create(D3D_SDK_VERSION);
    if (D3D.Direct3D == nullptr) return WriteLog("IDirect3D9 オブジェクトの取得に失敗しました\n");
    return 0;
}

static int FillPresentParameters(D3DPRESENT_PARAMETERS *pp)
{
    D3DDISPLAYMODE mode;
    if (FAILED(D3D.Direct3D->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode))) return -1;
    ZeroMemory(pp, sizeof(*pp));
    pp->BackBufferWidth = (UINT)GraphicsSettings.ScreenWidth;
    pp->BackBufferHeight = (UINT)GraphicsSettings.ScreenHeight;
    pp->BackBufferFormat = mode.Format;
    pp->BackBufferCount = 1;
    pp->SwapEffect = D3DSWAPEFFECT_COPY;
    pp->hDeviceWindow = GetDrawTargetWindow();
    pp->Windowed = TRUE;
    pp->Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    pp->PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    GraphicsSettings.ColorBits = mode.Format == D3DFMT_X8R8G8B8 ? 32 : 16;
    return 0;
}

static DWORD BehaviourFlags(int hardware)
{
    return (hardware ? D3DCREATE_MIXED_VERTEXPROCESSING : D3DCREATE_SOFTWARE_VERTEXPROCESSING) |
           (GraphicsSettings.MultiThreadedDevice ? D3DCREATE_MULTITHREADED : 0) |
           (GraphicsSettings.PreserveFpu ? D3DCREATE_FPU_PRESERVE : 0);
}

static int CreateDevice(void)
{
    D3DPRESENT_PARAMETERS pp;
    if (FillPresentParameters(&pp) != 0) return -1;
    D3DCAPS9 hal;
    const int hardware = !GraphicsSettings.ForceSoftwareVertexProcessing &&
                         SUCCEEDED(D3D.Direct3D->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &hal)) &&
                         (hal.VertexShaderVersion & 0xFFFF) >= 0x0200 && (hal.PixelShaderVersion & 0xFFFF) >= 0x0200;
    HWND focus = GetDrawTargetWindow();
    for (int attempt = hardware ? 0 : 1; attempt < 2; attempt++) {
        GraphicsFlags.HardwareVertexProcessing = attempt == 0;
        HRESULT result;
        if (D3D.Direct3DEx != nullptr) {
            result = D3D.Direct3DEx->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, focus, BehaviourFlags(attempt == 0),
                                                    &pp, nullptr, &D3D.DeviceEx);
            if (SUCCEEDED(result)) {
                D3D.Device = D3D.DeviceEx;
                D3D.Device->AddRef();
                return 0;
            }
        } else {
            result = D3D.Direct3D->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, focus, BehaviourFlags(attempt == 0),
                                                &pp, &D3D.Device);
            if (SUCCEEDED(result)) return 0;
        }
    }
    GraphicsFlags.HardwareVertexProcessing = 0;
    if (D3D.Direct3DEx != nullptr) {
        GraphicsSettings.NoExtendedDevice = 1;
        WriteLog("Direct3DDevice9Ex の作成に失敗しました\n");
        return -2;
    }
    return WriteLog("Direct3DDevice9 の作成に失敗しました\n");
}

static void FillDeviceCaps(void)
{
    D3DCAPS9 &caps = DeviceCaps.Caps;
    D3D.Device->GetDeviceCaps(&caps);
    const int width = caps.MaxTextureWidth ? (int)caps.MaxTextureWidth : 256;
    const int height = caps.MaxTextureHeight ? (int)caps.MaxTextureHeight : 256;
    DeviceCaps.MaxTextureSize = width < height ? width : height;
    DeviceCaps.TexturePow2 = (caps.TextureCaps & D3DPTEXTURECAPS_POW2) != 0;
    DeviceCaps.TextureNonPow2Conditional = (caps.TextureCaps & D3DPTEXTURECAPS_NONPOW2CONDITIONAL) != 0;
    DeviceCaps.TextureSquareOnly = (caps.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY) != 0;
    DeviceCaps.StageTempRegister = (caps.PrimitiveMiscCaps & D3DPMISCCAPS_TSSARGTEMP) != 0;
    DeviceCaps.NativeBlendOp = (caps.PrimitiveMiscCaps & D3DPMISCCAPS_BLENDOP) != 0;
    DeviceCaps.MaxPrimitiveCount = (int)caps.MaxPrimitiveCount;
    DeviceCaps.MaxVertexIndex = (int)caps.MaxVertexIndex;
    DeviceCaps.RenderTargetCount = caps.NumSimultaneousRTs > 16 ? 16 : (int)caps.NumSimultaneousRTs;
    const int software = GraphicsSettings.ForceSoftwareVertexProcessing;
    DeviceCaps.VertexShader20 = !software && (caps.VertexShaderVersion & 0xFFFF) >= 0x0200;
    DeviceCaps.PixelShader20 = !software && (caps.PixelShaderVersion & 0xFFFF) >= 0x0200;
    DeviceCaps.VertexShader30 = !software && (caps.VertexShaderVersion & 0xFFFF) >= 0x0300;
    DeviceCaps.PixelShader30 = !software && (caps.PixelShaderVersion & 0xFFFF) >= 0x0300;
}

static int IsFormatUsable(D3DFORMAT format, DWORD usage)
{
    return SUCCEEDED(D3D.Direct3D->CheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, TextureFormats[ScreenFormat],
                                                     usage, D3DRTYPE_TEXTURE, format));
}

static int IsDepthUsable(D3DFORMAT format)
{
    const D3DFORMAT screen = TextureFormats[ScreenFormat];
    return SUCCEEDED(D3D.Direct3D->CheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, screen,
                                                     D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, format)) &&
           SUCCEEDED(D3D.Direct3D->CheckDepthStencilMatch(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, screen, screen, format));
}

static void ChooseFormats(void)
{
    IDirect3DSurface9 *back = nullptr;
    D3DSURFACE_DESC description = {};
    if (SUCCEEDED(D3D.Device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back))) {
        back->GetDesc(&description);
        back->Release();
    }
    for (int slot = 0; slot < TEXTURE_FORMAT_SLOT_COUNT; slot++) TextureFormats[slot] = D3DFMT_UNKNOWN;
    TextureFormats[ScreenFormat] = description.Format;
    for (const FORMAT_CANDIDATES &candidates : FormatCandidates) {
        for (D3DFORMAT format : candidates.Formats) {
            if (format != D3DFMT_UNKNOWN && IsFormatUsable(format, candidates.Usage)) {
                TextureFormats[candidates.Slot] = format;
                break;
            }
        }
    }
    // Without DXT the compressed images are expanded into the alpha formats.
    if (TextureFormats[Compressed1Format] == 0) TextureFormats[Compressed1Format] = TextureFormats[AlphaTest16Format];
    for (int slot = Compressed2Format; slot <= Compressed5Format; slot++) {
        if (TextureFormats[slot] == 0) TextureFormats[slot] = TextureFormats[Alpha32Format];
    }
    const int bits32 = GraphicsSettings.ColorBits == 32;
    TextureFormats[ScreenDrawFormat] = TextureFormats[bits32 ? Draw32Format : Draw16Format];
    TextureFormats[ScreenAlphaTestFormat] = TextureFormats[bits32 ? AlphaTest32Format : AlphaTest16Format];
    TextureFormats[ZBuffer16Format] = D3DFMT_D16;
    TextureFormats[ZBuffer24Format] = IsDepthUsable(D3DFMT_D24X8) ? D3DFMT_D24X8 : D3DFMT_D16;
    TextureFormats[ZBuffer32Format] = IsDepthUsable(D3DFMT_D32) ? D3DFMT_D32 : TextureFormats[ZBuffer24Format];
}

static void ReleaseDeviceObjects(void)
{
    GraphicsFlags.Direct3DReady = 0;
    ReleaseObject(D3D.DepthSurface);
    ReleaseObject(D3D.SubBackBuffer);
    ReleaseObject(D3D.BackBuffer);
    ReleaseObject(D3D.SwapChain);
    ReleaseObject(D3D.DeviceEx);
    ReleaseObject(D3D.Device);
    ReleaseObject(D3D.Direct3DEx);
    ReleaseObject(D3D.Direct3D);
}

static int StartDevice(void)
{
    for (;;) {
        if (CreateDirect3DObject() != 0) return -1;
        const int result = CreateDevice();
        if (result == 0) break;
        if (result != -2) return -1;
    }
    FillDeviceCaps();
    ChooseFormats();
    if (TextureFormats[Color16Format] == 0 || TextureFormats[Alpha32Format] == 0) {
        return WriteLog("使用できるテクスチャフォーマットが見つかりませんでした\n");
    }
    return CreateZBuffer();
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int InitializeGraphicsSystem(void)
{
    if (GraphicsFlags.Started) return 0;
    if (GraphicsSettings.ScreenWidth == 0 || GraphicsSettings.ScreenHeight == 0) {
        GraphicsSettings.ScreenWidth = 640;
        GraphicsSettings.ScreenHeight = 480;
    }
    GraphicsSettings.DrawWidth = GraphicsSettings.ScreenWidth;
    GraphicsSettings.DrawHeight = GraphicsSettings.ScreenHeight;
    if (GraphicsSettings.ColorBits == 0) GraphicsSettings.ColorBits = 16;
    if (InitializeGraphicsDevice() != 0 || InitializeGraphHandleTypes() != 0) {
        TerminateGraphicsSystem();
        return -1;
    }
    GraphicsFlags.Started = 1;
    return 0;
}

int TerminateGraphicsSystem(void)
{
    TerminateGraphHandleType();
    TerminateBufferHandleTypes();
    TerminateGraphicsDevice();
    GraphicsFlags.Started = 0;
    return 0;
}

int InitializeGraphicsDevice(void)
{
    if (D3D.D3D9Module == nullptr) D3D.D3D9Module = LoadLibraryA("d3d9.dll");
    if (D3D.D3D9Module == nullptr) return WriteLog("d3d9.dll の読み込みに失敗しました\n");
    GraphicsFlags.Direct3DReady = 0;
    if (GraphicsSettings.SoftwareOnly || GetDrawTargetWindow() == nullptr) return 0;
    // Without a device the graphics run on memory images.
    if (StartDevice() != 0) {
        ReleaseDeviceObjects();
        return 0;
    }
    GraphicsFlags.Direct3DReady = 1;
    return 0;
}

int TerminateGraphicsDevice(void)
{
    ReleaseDeviceObjects();
    if (D3D.D3D9Module != nullptr) {
        FreeLibrary(D3D.D3D9Module);
        D3D.D3D9Module = nullptr;
    }
    return 0;
}

int RestartGraphicsSystem(int colorBits, int newMode, int width, int height, int refreshRate)
{
    while (GetAsyncLoadCount() > 0) {
        ProcessMainThreadRequests();
        Sleep(0);
    }
    if (BeforeRestart != nullptr) BeforeRestart(BeforeRestartValue);
    if (GraphicsFlags.Direct3DReady) ReleaseDeviceTextures();
    TerminateGraphicsDevice();
    if (newMode) {
        if (width > 0 && height > 0) {
            GraphicsSettings.ScreenWidth = GraphicsSettings.DrawWidth = width;
            GraphicsSettings.ScreenHeight = GraphicsSettings.DrawHeight = height;
        }
        if (colorBits > 0) GraphicsSettings.ColorBits = colorBits;
        if (refreshRate >= 0) GraphicsSettings.RefreshRate = refreshRate;
    }
    InitializeGraphicsDevice();
    if (GraphicsFlags.Direct3DReady) {
        RecreateDeviceTextures();
        DeleteGraphsMarkedForDeviceLoss();
        RestoreGraphicsContents();
        if (AfterRestore != nullptr) AfterRestore(AfterRestoreValue);
    }
    return 0;
}

int RestoreGraphicsSystem(void) { return RestartGraphicsSystem(-1, 0, -1, -1, -1); }

int GetShaderModel(void)
{
    if (DeviceCaps.VertexShader30 && DeviceCaps.PixelShader30) return 300;
    if (DeviceCaps.VertexShader20 && DeviceCaps.PixelShader20) return 200;
    return 0;
}

IDirect3DDevice9 *GetDirect3DDevice(void) { return D3D.Device; }
IDirectDraw7 *GetDirectDraw(void) { return D3D.DirectDraw; }
int IsDirect3DReady(void) { return GraphicsFlags.Direct3DReady; }

int GetMaxTextureSide(void)
{
    const int limit = GraphicsSettings.MaxTextureSideLimit;
    return limit > 0 && limit < DeviceCaps.MaxTextureSize ? limit : DeviceCaps.MaxTextureSize;
}

int CreateZBuffer(void)
{
    if (D3D.Device == nullptr) return -1;
    ReleaseObject(D3D.DepthSurface);
    int width = 1, height = 1;
    while (width < GraphicsSettings.ScreenWidth) width *= 2;
    while (height < GraphicsSettings.ScreenHeight) height *= 2;
    if (FAILED(D3D.Device->CreateDepthStencilSurface((UINT)width, (UINT)height, TextureFormats[ZBuffer16Format],
                                                     D3DMULTISAMPLE_NONE, 0, TRUE, &D3D.DepthSurface, nullptr))) {
        return WriteLog("Ｚバッファの作成に失敗しました\n");
    }
    D3D.Device->SetDepthStencilSurface(D3D.DepthSurface);
    return 0;
}

int MakeSubBackBuffer(void)
{
    if (D3D.Device == nullptr) return -1;
    ReleaseObject(D3D.SubBackBuffer);
    if (FAILED(D3D.Device->CreateRenderTarget((UINT)GraphicsSettings.ScreenWidth, (UINT)GraphicsSettings.ScreenHeight,
                                              TextureFormats[ScreenFormat], D3DMULTISAMPLE_NONE, 0, FALSE,
                                              &D3D.SubBackBuffer, nullptr))) {
        return WriteLog("サブバックバッファの作成に失敗しました\n");
    }
    return 0;
}

void SetGraphicsRestartCallbacks(GRAPHICS_RESTART_CALLBACK beforeRestart, void *beforeValue,
                                 GRAPHICS_RESTART_CALLBACK afterRestore, void *afterValue)
{
    BeforeRestart = beforeRestart;
    BeforeRestartValue = beforeValue;
    AfterRestore = afterRestore;
    AfterRestoreValue = afterValue;
}
