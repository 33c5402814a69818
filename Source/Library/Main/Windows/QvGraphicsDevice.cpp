// QvGraphicsDevice: the Direct3D 9 side of the library.
//
// Owns the graphics settings, the Direct3D objects, the device flags, the capability summary and
// the texture format table: loading "d3d9.dll" and DirectDraw 7 (for vertical-blank waits), the
// Direct3D object (extended, else plain), the device with its fall-backs, the format choice, the
// back-buffer lock test, the depth buffer, the sub back buffer and the colour-conversion volume
// texture, their release, the restart after device loss, the display-mode list, and the start-up
// and shut-down of the graphics system with its handle types. Uses Win32, the system API table
// and COM (QvSystemApi), the window (QvWindow, QvLibrary), the clock and the OS version
// (QvSystemInfo), the load threads' requests (QvASyncLoad), the screen mode (QvScreenMode), the
// software screen and the presentation's device objects (QvPresent), the graphic handles
// (QvGraphics), the built-in shaders (QvShaderCode), the handle manager, the log and the tracked
// heap.
#include "QvGraphicsDevice.h"

#include <cstring>

#include "../QvHandle.h"
#include "../QvLib.h"
#include "../QvLog.h"
#include "../QvMemory.h"
#include "QvASyncLoad.h"
#include "QvDraw.h"
#include "QvFont.h"
#include "QvGraphics.h"
#include "QvInput.h"
#include "QvLibrary.h"
#include "QvPresent.h"
#include "QvScreenMode.h"
#include "QvShaderCode.h"
#include "QvSystemApi.h"
#include "QvSystemInfo.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define QV_D3D_SDK_VERSION 32
// FillColorVolume multiplies a texel index by 2 to get its channel value, so 128 texels a side
// cover 0 to 254 in steps of 2.
#define COLOR_VOLUME_SIDE 128
// Starting size of the test square; LockTestSide halves it until it fits the screen.
#define LOCK_TEST_SIDE 256
// RunBackBufferLockTest keeps the times of the last pass and overwrites the earlier ones, so the
// first use of the resources does not decide the result.
#define LOCK_TEST_PASSES 3

// Both entry points are looked up with GetProcAddress at run time. A d3d9.dll without
// Direct3DCreate9Ex therefore still loads, and the plain interface is used instead.
typedef HRESULT(WINAPI *DIRECT3D_CREATE_EX)(UINT sdkVersion, IDirect3D9Ex **direct3D);
typedef IDirect3D9 *(WINAPI *DIRECT3D_CREATE)(UINT sdkVersion);

// What a format slot does when no candidate is usable.
enum FORMAT_MISSING {
    MISSING_FAILS,        // the set-up fails (-1)
    MISSING_ZERO,         // the slot holds 0: that kind of texture is refused
    MISSING_FALLBACK,     // the slot takes another slot's choice
};

// One row of the format choice. ChooseSlot tries the candidates from left to right and takes the
// first one the adapter accepts, so their order is the order of preference.
struct FORMAT_RULE {
    // Index into TextureFormats, where the chosen format is stored.
    int Slot;
    DWORD Usage;                  // 0 or D3DUSAGE_RENDERTARGET
    // Entries left out of an initialiser are 0, which is D3DFMT_UNKNOWN, so short lists end
    // themselves. A list of four has no end mark and stops at the array's bound.
    D3DFORMAT Candidates[4];      // D3DFMT_UNKNOWN ends the list
    const char *FoundLine;        // a %s for the format's name
    const char *MissingLine;      // null: nothing is logged
    FORMAT_MISSING Missing;
    // Read for MISSING_FALLBACK alone; the 0 in the other rows has no meaning. The slot named here
    // must have been chosen by an earlier row.
    int FallbackSlot;
};

// Record of the shader and shadow-map handles, which nothing creates yet.
struct PLAIN_HANDLE_RECORD {
    HANDLE_HEADER Header;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

GRAPHICS_SETTINGS GraphicsSettings;
// Holds one reference for each non-null pointer. Device and DeviceEx can name the same object, as
// can Direct3D and Direct3DEx, and then each pointer has its own reference to release.
D3D_OBJECTS D3D;
// Started covers the whole graphics system and Direct3DReady the present device. UsesDirect3D
// copies Direct3DReady after a device start and keeps its value while a restart has no device.
GRAPHICS_FLAGS GraphicsFlags;
// Valid after FillDeviceCaps has run for the present device, except HalVertexShaderVersion, which
// ChooseBehaviourFlags writes before the device exists.
DEVICE_CAPS_INFO DeviceCaps;
// ScreenFormat has to be filled first: the usability checks for the other slots pass it to
// Direct3D as the adapter's format. A render-target slot holding 0 means that kind is not
// available.
D3DFORMAT TextureFormats[TEXTURE_FORMAT_SLOT_COUNT];

// Called by RestartGraphicsSystem: the first before the device is released, the second near the
// end of RestoreDeviceResources. Null means no call.
static GRAPHICS_RESTART_CALLBACK BeforeRestartCallback, AfterRestoreCallback;
static void *BeforeRestartValue, *AfterRestoreValue;
// Null is a legal choice: RestoreDeviceResources then restores the graphic handles itself, and
// HasGraphicsRestoreFunction reports 0.
static GRAPHICS_RESTORE_FUNCTION RestoreFunction;
static int RestoreFunctionChosen;    // the application set one (null included): start-up keeps it

// Row order matters: the 32-bit colour slot falls back on the 16-bit one, which must already be
// chosen. Apart from that slot, a row without a usable candidate ends the device set-up.
static const FORMAT_RULE ColorRules[] = {
    {Color16Format, 0, {D3DFMT_R5G6B5, D3DFMT_X1R5G5B5}, "16bit カラーフォーマットは %s です",
     "使用できる 16bit カラーフォーマットが見つかりませんでした\n", MISSING_FAILS, 0},
    {Color32Format, 0, {D3DFMT_X8R8G8B8}, "32bit カラーフォーマットは %s です", nullptr, MISSING_FALLBACK,
     Color16Format},
    {Alpha16Format, 0, {D3DFMT_A4R4G4B4, D3DFMT_A8R8G8B8}, "アルファ付き 16bit カラーフォーマットは %s です",
     "使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした\n", MISSING_FAILS, 0},
    {Alpha32Format, 0, {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}, "アルファ付き 32bit カラーフォーマットは %s です",
     "使用できるアルファ付き 32bit カラーフォーマットが見つかりませんでした\n", MISSING_FAILS, 0},
    {AlphaTest16Format, 0, {D3DFMT_A1R5G5B5, D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4},
     "アルファテスト用 16bit カラーフォーマットは %s です",
     "使用できるアルファテスト用 16bit カラーフォーマットが見つかりませんでした\n", MISSING_FAILS, 0},
    {AlphaTest32Format, 0, {D3DFMT_A8R8G8B8, D3DFMT_A1R5G5B5, D3DFMT_A4R4G4B4},
     "アルファテスト用 32bit カラーフォーマットは %s です",
     "使用できるアルファテスト用 32bit カラーフォーマットが見つかりませんでした\n", MISSING_FAILS, 0},
};

// The render-target slots after Draw16Format, whose first candidate depends on the screen.
// Every candidate is one the colour descriptors of the graphic handles describe, so a
// render target of any slot can be locked and transferred.
static const FORMAT_RULE DrawRules[] = {
    {Draw32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, D3DFMT_X1R5G5B5},
     "描画用 32bit カラーフォーマットは %s です", "使用できる描画用 32bit カラーフォーマットがありませんでした\n",
     MISSING_ZERO, 0},
    {DrawAlpha32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4},
     "描画用アルファ付き 32bit カラーフォーマットは %s です",
     "使用できる描画用アルファ付き 32bit カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawAbgrI16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A16B16G16R16},
     "描画用ABGR整数16ビット型カラーフォーマットは %s です",
     "使用できる描画用ABGR整数16ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawAbgrF16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A16B16G16R16F},
     "描画用ABGR浮動小数点16ビット型カラーフォーマットは %s です",
     "使用できる描画用ABGR浮動小数点16ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawAbgrF32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F},
     "描画用ABGR浮動小数点32ビット型カラーフォーマットは %s です",
     "使用できる描画用ABGR浮動小数点32ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawOneI8Format, D3DUSAGE_RENDERTARGET, {D3DFMT_L8, D3DFMT_A8R8G8B8},
     "描画用１チャンネル整数8ビット型カラーフォーマットは %s です",
     "使用できる描画用１チャンネル整数8ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawOneI16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_L16, D3DFMT_G16R16, D3DFMT_A16B16G16R16},
     "描画用１チャンネル整数16ビット型カラーフォーマットは %s です",
     "使用できる描画用１チャンネル整数16ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawOneF16Format, D3DUSAGE_RENDERTARGET,
     {D3DFMT_R16F, D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F},
     "描画用１チャンネル浮動小数点16ビット型カラーフォーマットは %s です",
     "使用できる描画用１チャンネル浮動小数点16ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawOneF32Format, D3DUSAGE_RENDERTARGET,
     {D3DFMT_R32F, D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F},
     "描画用１チャンネル浮動小数点32ビット型カラーフォーマットは %s です",
     "使用できる描画用１チャンネル浮動小数点32ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawTwoI8Format, D3DUSAGE_RENDERTARGET, {D3DFMT_V8U8, D3DFMT_A8B8G8R8, D3DFMT_A8R8G8B8},
     "描画用２チャンネル整数8ビット型カラーフォーマットは %s です",
     "使用できる描画用２チャンネル整数8ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawTwoI16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_G16R16, D3DFMT_A16B16G16R16},
     "描画用２チャンネル整数16ビット型カラーフォーマットは %s です",
     "使用できる描画用２チャンネル整数16ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawTwoF16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F},
     "描画用２チャンネル浮動小数点16ビット型カラーフォーマットは %s です",
     "使用できる描画用２チャンネル浮動小数点16ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
    {DrawTwoF32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F},
     "描画用２チャンネル浮動小数点32ビット型カラーフォーマットは %s です",
     "使用できる描画用２チャンネル浮動小数点32ビット型カラーフォーマットがありませんでした\n", MISSING_ZERO, 0},
};

// Names for the log, searched from the top by GetFormatName. A format not listed here is logged
// with an empty name.
static const struct {
    D3DFORMAT Format;
    const char *Name;
} FormatNames[] = {
    {D3DFMT_R8G8B8, "D3DFMT_R8G8B8"},
    {D3DFMT_A8R8G8B8, "D3DFMT_A8R8G8B8"},
    {D3DFMT_X8R8G8B8, "D3DFMT_X8R8G8B8"},
    {D3DFMT_R5G6B5, "D3DFMT_R5G6B5"},
    {D3DFMT_X1R5G5B5, "D3DFMT_X1R5G5B5"},
    {D3DFMT_A1R5G5B5, "D3DFMT_A1R5G5B5"},
    {D3DFMT_A4R4G4B4, "D3DFMT_A4R4G4B4"},
    {D3DFMT_A8B8G8R8, "D3DFMT_A8B8G8R8"},
    {D3DFMT_G16R16, "D3DFMT_G16R16"},
    {D3DFMT_A16B16G16R16, "D3DFMT_A16B16G16R16"},
    {D3DFMT_L8, "D3DFMT_L8"},
    {D3DFMT_A8L8, "D3DFMT_A8L8"},
    {D3DFMT_V8U8, "D3DFMT_V8U8"},
    {D3DFMT_L16, "D3DFMT_L16"},
    {D3DFMT_R16F, "D3DFMT_R16F"},
    {D3DFMT_G16R16F, "D3DFMT_G16R16F"},
    {D3DFMT_A16B16G16R16F, "D3DFMT_A16B16G16R16F"},
    {D3DFMT_R32F, "D3DFMT_R32F"},
    {D3DFMT_G32R32F, "D3DFMT_G32R32F"},
    {D3DFMT_A32B32G32R32F, "D3DFMT_A32B32G32R32F"},
    {D3DFMT_DXT1, "D3DFMT_DXT1"},
    {D3DFMT_DXT2, "D3DFMT_DXT2"},
    {D3DFMT_DXT3, "D3DFMT_DXT3"},
    {D3DFMT_DXT4, "D3DFMT_DXT4"},
    {D3DFMT_DXT5, "D3DFMT_DXT5"},
    {D3DFMT_D16, "D3DFMT_D16"},
    {D3DFMT_D24X8, "D3DFMT_D24X8"},
    {D3DFMT_D32, "D3DFMT_D32"},
};

//------------------------------------------------------------------------------------------------
// Internal functions: the default Direct3D calls
//------------------------------------------------------------------------------------------------

static HRESULT CallCheckDeviceFormat(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                     DWORD usage, D3DRESOURCETYPE resourceType, D3DFORMAT format)
{
    return direct3D->CheckDeviceFormat(adapter, type, adapterFormat, usage, resourceType, format);
}

static HRESULT CallCheckDepthStencilMatch(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type,
                                          D3DFORMAT adapterFormat, D3DFORMAT targetFormat, D3DFORMAT depthFormat)
{
    return direct3D->CheckDepthStencilMatch(adapter, type, adapterFormat, targetFormat, depthFormat);
}

static HRESULT CallCheckDeviceMultiSampleType(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, D3DFORMAT format,
                                              BOOL windowed, D3DMULTISAMPLE_TYPE multiSample, DWORD *levels)
{
    return direct3D->CheckDeviceMultiSampleType(adapter, type, format, windowed, multiSample, levels);
}

static UINT CallGetAdapterModeCount(IDirect3D9 *direct3D, UINT adapter, D3DFORMAT format)
{
    return direct3D->GetAdapterModeCount(adapter, format);
}

static HRESULT CallGetAdapterDisplayMode(IDirect3D9 *direct3D, UINT adapter, D3DDISPLAYMODE *mode)
{
    return direct3D->GetAdapterDisplayMode(adapter, mode);
}

static HRESULT CallGetAdapterCaps(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, D3DCAPS9 *caps)
{
    // Asks the Direct3D object about an adapter, so it works before a device exists.
    // CallGetDeviceCaps asks the created device, whose answer also reflects the vertex processing
    // it was created with.
    return direct3D->GetDeviceCaps(adapter, type, caps);
}

static HRESULT CallCreateDevice(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                                D3DPRESENT_PARAMETERS *parameters, IDirect3DDevice9 **device)
{
    return direct3D->CreateDevice(adapter, type, focus, flags, parameters, device);
}

static HRESULT CallCreateDeviceEx(IDirect3D9Ex *direct3D, UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                                  D3DPRESENT_PARAMETERS *parameters, D3DDISPLAYMODEEX *mode,
                                  IDirect3DDevice9Ex **device)
{
    return direct3D->CreateDeviceEx(adapter, type, focus, flags, parameters, mode, device);
}

static HRESULT CallGetDeviceCaps(IDirect3DDevice9 *device, D3DCAPS9 *caps) { return device->GetDeviceCaps(caps); }

// The entries are matched to the members of DIRECT3D_CALLS by position, so both must keep the same
// order.
const DIRECT3D_CALLS DefaultDirect3DCalls = {
    CallCheckDeviceFormat, CallCheckDepthStencilMatch, CallCheckDeviceMultiSampleType, CallGetAdapterModeCount,
    CallGetAdapterDisplayMode, CallGetAdapterCaps, CallCreateDevice, CallCreateDeviceEx, CallGetDeviceCaps,
};
// A writable copy of the defaults. The format checks, caps queries and device creation go through
// it, so replacing an entry redirects those calls while DefaultDirect3DCalls keeps the originals.
DIRECT3D_CALLS Direct3DCalls = DefaultDirect3DCalls;

//------------------------------------------------------------------------------------------------
// Internal functions: small helpers
//------------------------------------------------------------------------------------------------

template <typename T>
static void ReleaseObject(T **object)
{
    // A null pointer is accepted and the pointer is cleared afterwards, so releasing the same
    // member twice does no harm. The release paths below overlap and depend on this.
    if (*object != nullptr) (*object)->Release();
    *object = nullptr;
}

// The same adapter has to be used for the caps, format checks, mode queries and device creation,
// otherwise the answers would describe another card. They all take it from here.
static UINT ChosenAdapter(void)
{
    return GraphicsSettings.UseAdapter ? (UINT)GraphicsSettings.AdapterIndex : D3DADAPTER_DEFAULT;
}

static int IsWindowsVistaOrLater(void) { return SystemFacts.OsVersionCode >= OS_VISTA; }

// Full screen shown through a windowed device: the display mode is changed by the library itself.
static int IsFullScreenThroughWindow(void)
{
    // The caller gets 1 only for a full screen on Vista or later with a display area or one of the
    // two 320 emulation flags set. FillFullScreenFormat, AdjustMultiSampleType and
    // InitializeGraphicsDevice must agree on this, so they share the test.
    return !WindowSettings.Windowed && IsWindowsVistaOrLater() &&
           (GraphicsSettings.DisplayAreaEnabled || GraphicsSettings.Emulation320Asked ||
            GraphicsSettings.Emulation320Auto);
}

// Packs the colour as Direct3D's Clear expects it, with alpha 0. Red 255, green 128, blue 0 gives
// 0x00FF8000.
static DWORD BackgroundColor(void)
{
    return ((DWORD)(GraphicsSettings.BackgroundRed & 0xFF) << 16) |
           ((DWORD)(GraphicsSettings.BackgroundGreen & 0xFF) << 8) | (DWORD)(GraphicsSettings.BackgroundBlue & 0xFF);
}

// Drops the upper word, which tells vertex from pixel shaders. Vertex shader 3.0 is 0xFFFE0300 and
// pixel shader 3.0 is 0xFFFF0300; both become 0x0300 and can be compared with the same numbers.
static int LowVersion(DWORD version) { return (int)(version & 0xFFFF); }

static void SetDesktopComposition(int enable)
{
    // The entry is null where the system offers no such call; the request is then dropped
    // silently.
    if (SystemApi.Dwmapi.DwmEnableComposition == nullptr) return;
    SystemApi.Dwmapi.DwmEnableComposition(enable ? DWM_EC_ENABLECOMPOSITION : DWM_EC_DISABLECOMPOSITION);
}

// The shader model the adapter offers before the device exists: the multisample rule needs it
// while the caps of the device are not read yet.
static int AdapterShaderModel(void)
{
    // Forced software vertex processing counts as no shader model, in line with FillDeviceCaps,
    // which leaves the shader flags at 0 in that case.
    if (GraphicsSettings.ForceSoftwareVertexProcessing || D3D.Direct3D == nullptr) return 0;
    D3DCAPS9 caps;
    if (FAILED(Direct3DCalls.GetAdapterCaps(D3D.Direct3D, ChosenAdapter(), D3DDEVTYPE_HAL, &caps))) return 0;
    int vs = LowVersion(caps.VertexShaderVersion), ps = LowVersion(caps.PixelShaderVersion);
    // The weaker stage decides: vertex shader 3.0 with pixel shader 2.0 fails this test and gives
    // 200 on the next line.
    if (vs >= 0x0300 && ps >= 0x0300) return 300;
    if (vs >= 0x0200 && ps >= 0x0200) return 200;
    return 0;
}

// Covers the formats the lock test can copy. The 0 for other formats makes RunLockTestPass give up
// before it creates a surface.
static int BytesPerPixel(D3DFORMAT format)
{
    switch (format) {
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A8R8G8B8: return 4;
    case D3DFMT_R5G6B5:
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5: return 2;
    default: return 0;
    }
}

//------------------------------------------------------------------------------------------------
// Internal functions: d3d9.dll and DirectDraw
//------------------------------------------------------------------------------------------------

static int LoadDirect3DModule(void)
{
    // A module already loaded counts as success, so the call adds no second reference that
    // FreeDirect3DModule would miss.
    if (D3D.D3D9Module != nullptr) return 0;
    D3D.D3D9Module = LoadLibraryA("d3d9.dll");
    // WriteLog's result is passed on as the failure code here and in many functions below, so
    // callers rely on it not being 0.
    if (D3D.D3D9Module == nullptr) return WriteLog("d3d9.dll の読み込みに失敗しました\n");
    return 0;
}

// The code of the Direct3D objects lives in this module, so they must be released before this
// call. TerminateGraphicsDevice calls it after its releases.
static void FreeDirect3DModule(void)
{
    if (D3D.D3D9Module == nullptr) return;
    FreeLibrary(D3D.D3D9Module);
    D3D.D3D9Module = nullptr;
    WriteLog("Direct3D9 DLL の解放 1\n");
}

static int StartDirectDraw(void)
{
    // Drops the object of an earlier start, so that a repeated start does not lose a reference.
    ReleaseObject(&D3D.DirectDraw);
    WriteLog("DirectDraw オブジェクトの取得を行います....  ");
    void *object = nullptr;
    // A call that succeeds but delivers no object is treated as a failure too.
    if (FAILED(CreateComInstance(CLSID_DirectDraw7, nullptr, CLSCTX_ALL, IID_IDirectDraw7, &object, 0)) ||
        object == nullptr) {
        return WriteLog("オブジェクトの取得に失敗しました\n");
    }
    D3D.DirectDraw = (IDirectDraw7 *)object;
    WriteLog("成功\n");
    WriteLog("引き続き初期化処理... ");
    // An object made through COM rather than DirectDrawCreateEx has to be initialised before its
    // other methods work. Null selects the active display driver.
    if (FAILED(D3D.DirectDraw->Initialize(nullptr))) {
        ReleaseObject(&D3D.DirectDraw);
        return WriteLog("DirectDrawオブジェクトの初期化に失敗しました\n");
    }
    WriteLog("初期化に成功しました\n");
    // The normal level claims no exclusive screen, which leaves the full-screen mode to Direct3D
    // or to the library's own mode change.
    D3D.DirectDraw->SetCooperativeLevel(GetLibraryWindow(),
                                        DDSCL_NORMAL | (GraphicsSettings.PreserveFpu ? DDSCL_FPUPRESERVE : 0));
    // Mode 2 switches composition off for windows as well, so it is done here, before it is known
    // whether Direct3D will start.
    if (GraphicsSettings.CompositionMode == 2) SetDesktopComposition(0);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the device's presentation parameters
//------------------------------------------------------------------------------------------------

// The back-buffer format of a colour depth: -1 for a depth a back buffer cannot have.
static int FormatOfColorBits(D3DFORMAT *format)
{
    // Full-screen devices take their format from the colour depth; windowed ones go the other way
    // in FillWindowedFormat.
    if (GraphicsSettings.ColorBits == 32) {
        *format = D3DFMT_X8R8G8B8;
        return 0;
    }
    if (GraphicsSettings.ColorBits == 16) {
        // An adapter that lists no display mode in R5G6B5 gets the 15-bit layout instead.
        int hasR5G6B5 = Direct3DCalls.GetAdapterModeCount(D3D.Direct3D, ChosenAdapter(), D3DFMT_R5G6B5) != 0;
        *format = hasR5G6B5 ? D3DFMT_R5G6B5 : D3DFMT_X1R5G5B5;
        return 0;
    }
    // A depth such as 24 ends here. CreateDeviceWithFallbacks then tries again with 32.
    return WriteLog("非対応のバックバッファービット深度が指定されました\n");
}

// A windowed device takes the desktop's format, and the colour depth follows it.
static int FillWindowedFormat(D3DPRESENT_PARAMETERS *parameters)
{
    // The colour depth asked for by the application does not matter in a window: it is overwritten
    // here when the desktop's format is a known one.
    D3DDISPLAYMODE mode;
    if (FAILED(Direct3DCalls.GetAdapterDisplayMode(D3D.Direct3D, ChosenAdapter(), &mode))) {
        return WriteLog("デスクトップの画面モードの取得に失敗しました\n");
    }
    // Taking over the desktop's format means Direct3D needs no colour conversion when it presents
    // to the window.
    parameters->BackBufferFormat = mode.Format;
    parameters->Windowed = TRUE;
    // A desktop format outside these two tests leaves ColorBits as it was.
    if (mode.Format == D3DFMT_X8R8G8B8) GraphicsSettings.ColorBits = 32;
    if (mode.Format == D3DFMT_R5G6B5 || mode.Format == D3DFMT_X1R5G5B5 || mode.Format == D3DFMT_A1R5G5B5) {
        GraphicsSettings.ColorBits = 16;
    }
    // The memory images' screen colour type follows the depth here once memory images exist.
    if (GraphicsSettings.CompositionMode != 2) SetDesktopComposition(1);
    return 0;
}

static int FillFullScreenFormat(D3DPRESENT_PARAMETERS *parameters, D3DDISPLAYMODEEX *modeEx)
{
    // The format has to be set first, because the extended mode description and the multisample
    // test both read it.
    if (FormatOfColorBits(&parameters->BackBufferFormat) != 0) return -1;
    // The device is windowed here and the screen mode was already changed by
    // InitializeGraphicsDevice. The refresh rate and modeEx stay zero, and CreateExtendedDevice
    // passes no mode.
    if (IsFullScreenThroughWindow()) {
        parameters->Windowed = TRUE;
        return 0;
    }
    parameters->Windowed = FALSE;
    // A rate of 0 is D3DPRESENT_RATE_DEFAULT and leaves the choice to the driver.
    parameters->FullScreen_RefreshRateInHz = (UINT)GraphicsSettings.RefreshRate;
    // The extended interface wants the full-screen mode a second time in this structure. Size,
    // format and rate have to agree with the presentation parameters, so they come from the same
    // settings.
    modeEx->Size = sizeof(D3DDISPLAYMODEEX);
    modeEx->Width = (UINT)GraphicsSettings.ScreenWidth;
    modeEx->Height = (UINT)GraphicsSettings.ScreenHeight;
    modeEx->RefreshRate = (UINT)GraphicsSettings.RefreshRate;
    modeEx->Format = parameters->BackBufferFormat;
    modeEx->ScanLineOrdering = D3DSCANLINEORDERING_PROGRESSIVE;
    // Mode 1 leaves composition alone in full screen; modes 0 and 2 switch it off.
    if (GraphicsSettings.CompositionMode != 1) {
        SetDesktopComposition(0);
        if (SystemApi.Dwmapi.DwmEnableComposition != nullptr) WriteLog("Desktop Window Manager を無効にしました\n");
    }
    return 0;
}

// The swap effect, the lockable flag and the rectangles rule all follow the multisampling that
// the adjustment left.
static void ApplyMultiSampling(D3DPRESENT_PARAMETERS *parameters)
{
    // Needs BackBufferFormat to be filled, since the sample counts offered depend on the format.
    D3DMULTISAMPLE_TYPE type = (D3DMULTISAMPLE_TYPE)GraphicsSettings.MultiSampleType;
    DWORD quality = (DWORD)GraphicsSettings.MultiSampleQuality;
    if (type != D3DMULTISAMPLE_NONE) {
        // The last argument asks for the lenient way: an unsupported type is lowered step by step,
        // so this cannot make the start fail.
        AdjustMultiSampleType(parameters->BackBufferFormat, &type, &quality, 0);
    } else {
        quality = 0;
    }
    // The result is written back because CreateZBuffer and MakeSubBackBuffer read the same
    // settings, and a depth buffer must have the samples of its render target.
    GraphicsSettings.MultiSampleType = (int)type;
    GraphicsSettings.MultiSampleQuality = (int)quality;
    parameters->MultiSampleType = type;
    parameters->MultiSampleQuality = quality;
    int multiSampled = type != D3DMULTISAMPLE_NONE;
    // Direct3D 9 allows multisampling with the discard effect alone. The copy effect is used
    // otherwise because it keeps the back buffer's content and allows presenting part of it.
    parameters->SwapEffect = multiSampled ? D3DSWAPEFFECT_DISCARD : D3DSWAPEFFECT_COPY;
    // A multisampled back buffer cannot be created lockable.
    parameters->Flags = multiSampled ? 0 : D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    // The two flags tell other code what this device can do: presenting with rectangles needs the
    // copy effect, and locking needs the lockable flag.
    GraphicsFlags.PresentWithoutRectangles = multiSampled;
    GraphicsFlags.BackBufferLockable = !multiSampled;
}

static int FillPresentParameters(D3DPRESENT_PARAMETERS *parameters, D3DDISPLAYMODEEX *modeEx)
{
    *parameters = {};
    *modeEx = {};
    // Runs anew for each creation attempt, so a size or depth changed by CreateDeviceWithFallbacks
    // takes effect here.
    parameters->BackBufferWidth = (UINT)GraphicsSettings.ScreenWidth;
    parameters->BackBufferHeight = (UINT)GraphicsSettings.ScreenHeight;
    // The copy swap effect permits exactly one back buffer.
    parameters->BackBufferCount = 1;
    parameters->hDeviceWindow = GetDrawTargetWindow();
    // No automatic depth buffer: CreateZBuffer makes one later, whose size and depth can be set
    // apart from the screen's.
    parameters->EnableAutoDepthStencil = FALSE;
    parameters->PresentationInterval =
        GraphicsSettings.NoVerticalSync ? D3DPRESENT_INTERVAL_IMMEDIATE : D3DPRESENT_INTERVAL_ONE;
    int result = WindowSettings.Windowed ? FillWindowedFormat(parameters) : FillFullScreenFormat(parameters, modeEx);
    if (result != 0) return -1;
    // Comes after the format step, because the multisample test uses the format chosen there.
    ApplyMultiSampling(parameters);
    return 0;
}

// Hardware vertex processing needs shader model 2 on both stages.
static DWORD ChooseBehaviourFlags(void)
{
    // Zeroed caps and hardware left at 0 mean that a failed query ends in software vertex
    // processing.
    D3DCAPS9 caps = {};
    int hardware = 0;
    if (SUCCEEDED(Direct3DCalls.GetAdapterCaps(D3D.Direct3D, ChosenAdapter(), D3DDEVTYPE_HAL, &caps))) {
        // Kept because a device with software vertex processing later reports the emulated version
        // instead of the adapter's own. LogCaps prints both.
        DeviceCaps.HalVertexShaderVersion = caps.VertexShaderVersion;
        hardware = !GraphicsSettings.ForceSoftwareVertexProcessing && LowVersion(caps.VertexShaderVersion) >= 0x0200 &&
                   LowVersion(caps.PixelShaderVersion) >= 0x0200;
    }
    // Mixed rather than pure hardware processing, so the device can be switched to software
    // vertices while it runs.
    DWORD flags = hardware ? D3DCREATE_MIXED_VERTEXPROCESSING : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
    if (GraphicsSettings.MultiThreadedDevice) flags |= D3DCREATE_MULTITHREADED;
    if (GraphicsSettings.PreserveFpu) flags |= D3DCREATE_FPU_PRESERVE;
    return flags;
}

// Direct3D accepts just one kind of vertex processing per device, so the hardware kinds are
// cleared before the software bit is set. The multithread and FPU bits are kept.
static DWORD SoftwareFlags(DWORD flags)
{
    return (flags & ~(DWORD)(D3DCREATE_MIXED_VERTEXPROCESSING | D3DCREATE_HARDWARE_VERTEXPROCESSING)) |
           D3DCREATE_SOFTWARE_VERTEXPROCESSING;
}

static void LogVertexProcessing(DWORD flags)
{
    // Must be given the flags of the attempt that succeeded, which may be the software ones.
    // LogCaps depends on the result when it decides which version is the hardware's.
    GraphicsFlags.HardwareVertexProcessing = (flags & D3DCREATE_SOFTWARE_VERTEXPROCESSING) == 0;
    if (GraphicsFlags.HardwareVertexProcessing) WriteLog("ハードウエア頂点演算を使用します\n");
    else WriteLog("ソフトウエア頂点演算を使用します\n");
}

// Each attempt gets the parameters as filled: a failing call may have changed its copy.
static int CreateExtendedDevice(DWORD flags, const D3DPRESENT_PARAMETERS *filled, D3DDISPLAYMODEEX *modeEx)
{
    WriteLog("IDirect3DDevice9Ex オブジェクトを取得します.... ");
    HWND focus = GetLibraryWindow();
    // The extended call demands a null mode for a windowed device and a filled one for full
    // screen.
    D3DDISPLAYMODEEX *mode = filled->Windowed ? nullptr : modeEx;
    D3DPRESENT_PARAMETERS parameters = *filled;
    IDirect3DDevice9Ex *device = nullptr;
    HRESULT result =
        Direct3DCalls.CreateDeviceEx(D3D.Direct3DEx, ChosenAdapter(), D3DDEVTYPE_HAL, focus, flags, &parameters, mode, &device);
    // A second attempt makes sense only if the first asked for hardware vertex processing;
    // otherwise it would repeat the same call.
    if (FAILED(result) && (flags & D3DCREATE_SOFTWARE_VERTEXPROCESSING) == 0) {
        flags = SoftwareFlags(flags);
        parameters = *filled;
        device = nullptr;
        result = Direct3DCalls.CreateDeviceEx(D3D.Direct3DEx, ChosenAdapter(), D3DDEVTYPE_HAL, focus, flags, &parameters,
                                              mode, &device);
    }
    if (FAILED(result) || device == nullptr) {
        // Setting this together with the result -2 makes StartDirect3D go round once more with the
        // plain interface. The setting stays, so later restarts do not try the extended device
        // again.
        GraphicsSettings.NoExtendedDevice = 1;
        WriteLog("Direct3DDevice9Ex の作成に失敗しました\n");
        // Unlike -1, this value stops the size fall-backs in CreateDeviceWithFallbacks: the
        // interface changes first, not the screen size.
        return -2;
    }
    LogVertexProcessing(flags);
    D3D.DeviceEx = device;
    D3D.Device = device;
    D3D.Device->AddRef();    // each of the two pointers holds its own reference
    // Lets at most one frame wait in the driver's queue, which keeps the delay between input and
    // picture short.
    D3D.DeviceEx->SetMaximumFrameLatency(1);
    return 0;
}

// The counterpart of CreateExtendedDevice for the plain interface, with the same software second
// attempt. DeviceEx stays null.
static int CreatePlainDevice(DWORD flags, const D3DPRESENT_PARAMETERS *filled)
{
    WriteLog("IDirect3DDevice9 オブジェクトを取得します.... ");
    HWND focus = GetLibraryWindow();
    D3DPRESENT_PARAMETERS parameters = *filled;
    IDirect3DDevice9 *device = nullptr;
    HRESULT result = Direct3DCalls.CreateDevice(D3D.Direct3D, ChosenAdapter(), D3DDEVTYPE_HAL, focus, flags, &parameters, &device);
    if (FAILED(result) && (flags & D3DCREATE_SOFTWARE_VERTEXPROCESSING) == 0) {
        flags = SoftwareFlags(flags);
        parameters = *filled;
        device = nullptr;
        result = Direct3DCalls.CreateDevice(D3D.Direct3D, ChosenAdapter(), D3DDEVTYPE_HAL, focus, flags, &parameters, &device);
    }
    // CreateDeviceWithFallbacks tries its next setting for -1 alone, so that is the value WriteLog
    // has to hand back here.
    if (FAILED(result) || device == nullptr) return WriteLog("Direct3DDevice9 の作成に失敗しました\n");
    LogVertexProcessing(flags);
    D3D.Device = device;
    return 0;
}

// Every buffer of the chain starts in the background colour.
static void ClearAllBuffers(void)
{
    IDirect3DDevice9 *device = D3D.Device;
    HWND window = GetDrawTargetWindow();
    device->SetRenderState(D3DRS_ZENABLE, TRUE);
    // Three rounds of clear and present replace whatever the screen and the buffer held. The clear
    // after the loop covers the buffer that the first frame is drawn into.
    for (int i = 0; i < 3; i++) {
        device->Clear(0, nullptr, D3DCLEAR_TARGET, BackgroundColor(), 1.0f, 0);
        device->Present(nullptr, nullptr, window, nullptr);
    }
    device->Clear(0, nullptr, D3DCLEAR_TARGET, BackgroundColor(), 1.0f, 0);
}

// The chain belongs to the device, so it is released before it. Callers release BackBuffer first
// for the same reason.
static void ReleaseDeviceAndChain(void)
{
    ReleaseObject(&D3D.SwapChain);
    ReleaseObject(&D3D.DeviceEx);
    ReleaseObject(&D3D.Device);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the device set-up's steps
//------------------------------------------------------------------------------------------------

// -1 on every size: the settings go back to what they were, for the path without Direct3D.
static int CreateDeviceWithFallbacks(void)
{
    // Copied before the first attempt, because the attempts below overwrite the size and colour
    // depth.
    GRAPHICS_SETTINGS asked = GraphicsSettings;
    int result = CreateDirect3DDevice();
    // The second attempt keeps the size and changes the colour depth to 32.
    if (result == -1) {
        GraphicsSettings.ColorBits = 32;
        result = CreateDirect3DDevice();
    }
    static const int FallbackSizes[][2] = {{800, 600}, {1024, 768}};
    // A request of 1280x720 at 16 bits is tried as 1280x720 at 16, 1280x720 at 32, 800x600 at 32
    // and 1024x768 at 32, and stops at the first success.
    for (const auto &size : FallbackSizes) {
        // Success and -2 both end the loop; neither is helped by another size.
        if (result != -1) break;
        // The drawing size follows the screen size, so a fall-back screen is drawn at its full
        // size.
        GraphicsSettings.ScreenWidth = GraphicsSettings.DrawWidth = size[0];
        GraphicsSettings.ScreenHeight = GraphicsSettings.DrawHeight = size[1];
        result = CreateDirect3DDevice();
    }
    // The result -2 comes through here too, so the plain interface starts again from the size and
    // depth that were asked for.
    if (result != 0) {
        GraphicsSettings.ScreenWidth = asked.ScreenWidth;
        GraphicsSettings.ScreenHeight = asked.ScreenHeight;
        GraphicsSettings.DrawWidth = asked.DrawWidth;
        GraphicsSettings.DrawHeight = asked.DrawHeight;
        GraphicsSettings.ColorBits = asked.ColorBits;
    }
    return result;
}

static void FillDeviceCaps(void)
{
    // Saved over the reset on the next line: it was read from the adapter before the device was
    // created and cannot be read back from the device.
    DWORD halVertexShader = DeviceCaps.HalVertexShaderVersion;
    DeviceCaps = {};
    DeviceCaps.HalVertexShaderVersion = halVertexShader;
    D3DCAPS9 &caps = DeviceCaps.Caps;
    Direct3DCalls.GetDeviceCaps(D3D.Device, &caps);
    // A driver that reports no limit gets 256. The value is written back into the caps so that the
    // log and later readers see the same number.
    int width = caps.MaxTextureWidth != 0 ? (int)caps.MaxTextureWidth : 256;
    int height = caps.MaxTextureHeight != 0 ? (int)caps.MaxTextureHeight : 256;
    caps.MaxTextureWidth = (DWORD)width;
    caps.MaxTextureHeight = (DWORD)height;
    // The smaller side, so that a square texture of this size fits in both directions.
    DeviceCaps.MaxTextureSize = width < height ? width : height;
    DeviceCaps.TexturePow2 = (caps.TextureCaps & D3DPTEXTURECAPS_POW2) != 0;
    DeviceCaps.TextureNonPow2Conditional = (caps.TextureCaps & D3DPTEXTURECAPS_NONPOW2CONDITIONAL) != 0;
    DeviceCaps.TextureSquareOnly = (caps.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY) != 0;
    DeviceCaps.StageTempRegister = (caps.PrimitiveMiscCaps & D3DPMISCCAPS_TSSARGTEMP) != 0;
    DeviceCaps.NativeBlendOp = (caps.PrimitiveMiscCaps & D3DPMISCCAPS_BLENDOP) != 0;
    DeviceCaps.MaxPrimitiveCount = (int)caps.MaxPrimitiveCount;
    DeviceCaps.MaxVertexIndex = (int)caps.MaxVertexIndex;
    // Held at 16 at most, whatever the driver reports.
    DeviceCaps.RenderTargetCount = caps.NumSimultaneousRTs > 16 ? 16 : (int)caps.NumSimultaneousRTs;
    // With forced software processing the four flags stay 0 from the reset. GetShaderModel then
    // gives 0 and StartDirect3D passes zeros to SetupBasicShaders.
    if (!GraphicsSettings.ForceSoftwareVertexProcessing) {
        int vs = LowVersion(caps.VertexShaderVersion), ps = LowVersion(caps.PixelShaderVersion);
        // Versions are cumulative: a 3.0 stage sets its 2.0 flag as well, and GetShaderModel
        // depends on that for mixed pairs.
        DeviceCaps.VertexShader20 = vs >= 0x0200;
        DeviceCaps.PixelShader20 = ps >= 0x0200;
        DeviceCaps.VertexShader30 = vs >= 0x0300;
        DeviceCaps.PixelShader30 = ps >= 0x0300;
    }
}

static void LogAdapter(void)
{
    D3DADAPTER_IDENTIFIER9 identifier = {};
    // Needed for the log alone, so a failed query is passed over.
    if (FAILED(D3D.Direct3D->GetAdapterIdentifier(ChosenAdapter(), 0, &identifier))) return;
    // Both texts are cut at their last byte, so that the log's %s finds an end even if the driver
    // filled the whole array.
    identifier.Driver[sizeof(identifier.Driver) - 1] = '\0';
    identifier.Description[sizeof(identifier.Description) - 1] = '\0';
    WriteLogFormat("Driver:%s  Description:%s", identifier.Driver, identifier.Description);
}

static int ReadScreenFormat(void)
{
    D3DSURFACE_DESC desc;
    // Asks the back buffer itself instead of trusting the requested format, because the later
    // checks must match what was really created.
    if (FAILED(D3D.BackBuffer->GetDesc(&desc))) return WriteLog("バックバッファの情報の取得に失敗しました\n");
    // Stored before the format is judged. An unexpected format is logged and the set-up goes on
    // with it.
    TextureFormats[ScreenFormat] = desc.Format;
    const char *name = "";
    if (desc.Format == D3DFMT_X8R8G8B8 || desc.Format == D3DFMT_R5G6B5 || desc.Format == D3DFMT_X1R5G5B5) {
        name = GetFormatName(desc.Format);
    } else {
        WriteLogFormat("バックバッファが対応していないフォーマット %d です", (int)desc.Format);
    }
    WriteLogFormat("画面のフォーマットは %s です", name);
    return 0;
}

static void LogCaps(void)
{
    const D3DCAPS9 &caps = DeviceCaps.Caps;
    WriteLogFormat("一度に描画できるプリミティブの最大数:%d", DeviceCaps.MaxPrimitiveCount);
    WriteLogFormat("対応している最大頂点インデックス:%d", DeviceCaps.MaxVertexIndex);
    WriteLogFormat("同時にレンダリングできるバッファの数:%d", DeviceCaps.RenderTargetCount);
    WriteLogFormat("最大テクスチャサイズ　幅:%d 高さ:%d", (int)caps.MaxTextureWidth, (int)caps.MaxTextureHeight);
    WriteLogFormat("テクスチャステージテンポラリレジスタ：%s", DeviceCaps.StageTempRegister ? "使用可" : "使用不可");
    WriteLogFormat("減算合成のハードウェア対応：%s", DeviceCaps.NativeBlendOp ? "ネイティブ" : "エミュレート");
    if (GraphicsFlags.HardwareVertexProcessing) {
        // Printed in hexadecimal, so version 3.0, held as 0x0300, appears as 300.
        WriteLogFormat("ハードウェア頂点シェーダーバージョンコード：%x", LowVersion(caps.VertexShaderVersion));
        WriteLogFormat("エミュレーション頂点シェーダーバージョンコード：エミュレーション無し");
    } else {
        // With software vertex processing the device's caps describe the emulation, so the
        // adapter's own version comes from the value saved before creation.
        WriteLogFormat("ハードウェア頂点シェーダーバージョンコード：%x", LowVersion(DeviceCaps.HalVertexShaderVersion));
        WriteLogFormat("エミュレーション頂点シェーダーバージョンコード：%x", LowVersion(caps.VertexShaderVersion));
    }
    WriteLogFormat("ピクセルシェーダーバージョンコード：%x", LowVersion(caps.PixelShaderVersion));
}

//------------------------------------------------------------------------------------------------
// Internal functions: the format choice
//------------------------------------------------------------------------------------------------

static int IsTextureFormatUsable(DWORD usage, D3DFORMAT format)
{
    // Asks whether a texture of this format works while the screen is in ScreenFormat, so
    // ReadScreenFormat must have run for the present device. Usage 0 asks about plain textures.
    return SUCCEEDED(Direct3DCalls.CheckDeviceFormat(D3D.Direct3D, ChosenAdapter(), D3DDEVTYPE_HAL,
                                                     TextureFormats[ScreenFormat], usage, D3DRTYPE_TEXTURE, format));
}

// The screen format is given both as the adapter's format and as the render target's, since the
// depth buffer is used together with the back buffer.
static int IsDepthFormatUsable(D3DFORMAT format)
{
    D3DFORMAT screen = TextureFormats[ScreenFormat];
    return SUCCEEDED(
        Direct3DCalls.CheckDepthStencilMatch(D3D.Direct3D, ChosenAdapter(), D3DDEVTYPE_HAL, screen, screen, format));
}

// Render-target lines name X1R5G5B5 as the 16-bit format it stands for.
static const char *RenderTargetFormatName(D3DFORMAT format)
{
    return format == D3DFMT_X1R5G5B5 ? "D3DFMT_R5G5B5" : GetFormatName(format);
}

static void ChooseDepthFormats(void)
{
    // Taken without a query; it is also the last resort of the 24-bit choice below.
    TextureFormats[ZBuffer16Format] = D3DFMT_D16;
    WriteLogFormat("16bit Zバッファフォーマットは %s です", GetFormatName(D3DFMT_D16));

    // Starts at 16 bits and is raised to D24X8 or, failing that, to D32, so this slot ends up
    // filled in any case.
    D3DFORMAT depth24 = D3DFMT_D16;
    if (IsDepthFormatUsable(D3DFMT_D24X8)) depth24 = D3DFMT_D24X8;
    else if (IsDepthFormatUsable(D3DFMT_D32)) depth24 = D3DFMT_D32;
    TextureFormats[ZBuffer24Format] = depth24;
    WriteLogFormat("24bit Zバッファフォーマットは %s です", GetFormatName(depth24));

    // Best precision first; the first format that matches the screen is taken.
    static const D3DFORMAT Depth32[] = {D3DFMT_D32, D3DFMT_D24X8, D3DFMT_D16};
    for (D3DFORMAT format : Depth32) {
        if (!IsDepthFormatUsable(format)) continue;
        TextureFormats[ZBuffer32Format] = format;
        WriteLogFormat("32bit Zバッファフォーマットは %s です", GetFormatName(format));
        return;
    }
    // Nothing matched: the earlier choice stays; on a first set-up the 24-bit one stands in, so
    // that a 32-bit depth buffer never asks for format 0.
    if (TextureFormats[ZBuffer32Format] == D3DFMT_UNKNOWN) TextureFormats[ZBuffer32Format] = depth24;
}

// 0 chosen (or the slot's fall-back taken), -1 when a required slot has no usable format.
static int ChooseSlot(const FORMAT_RULE &rule, int renderTargetNames)
{
    for (D3DFORMAT format : rule.Candidates) {
        // The end mark of a short list. Going on would ask the driver about format 0.
        if (format == D3DFMT_UNKNOWN) break;
        // With a null result from every candidate, control falls out of the loop to the Missing
        // rule.
        if (!IsTextureFormatUsable(rule.Usage, format)) continue;
        TextureFormats[rule.Slot] = format;
        WriteLogFormat(rule.FoundLine, renderTargetNames ? RenderTargetFormatName(format) : GetFormatName(format));
        return 0;
    }
    if (rule.MissingLine != nullptr) WriteLog(rule.MissingLine);
    // A failing rule leaves its slot untouched, a zero rule clears it so that no choice of an
    // earlier device survives, and a fall-back rule copies a slot that was chosen before it.
    switch (rule.Missing) {
    case MISSING_FAILS: return -1;
    case MISSING_ZERO: TextureFormats[rule.Slot] = D3DFMT_UNKNOWN; return 0;
    case MISSING_FALLBACK: TextureFormats[rule.Slot] = TextureFormats[rule.FallbackSlot]; return 0;
    }
    return 0;
}

static void ChooseCompressedFormats(void)
{
    // The three tables run in step with the loop index, so an added format needs an entry in each
    // of them.
    static const D3DFORMAT Blocks[] = {D3DFMT_DXT1, D3DFMT_DXT2, D3DFMT_DXT3, D3DFMT_DXT4, D3DFMT_DXT5};
    static const char *const Lines[] = {"ＤＸＴ１テクスチャフォーマットは%s", "ＤＸＴ２テクスチャフォーマットは%s",
                                        "ＤＸＴ３テクスチャフォーマットは%s", "ＤＸＴ４テクスチャフォーマットは%s",
                                        "ＤＸＴ５テクスチャフォーマットは%s"};
    static const char *const Found[] = {"D3DFMT_DXT1 です", "D3DFMT_DXT2 です", "D3DFMT_DXT3 です",
                                        "D3DFMT_DXT4 です", "D3DFMT_DXT5 です"};
    for (int i = 0; i < 5; i++) {
        int usable = IsTextureFormatUsable(0, Blocks[i]);
        // DXT1 carries at most one bit of alpha, so an alpha-test format replaces it. The others
        // carry graded alpha and fall back on the 32-bit alpha format.
        int fallback = i == 0 ? AlphaTest16Format : Alpha32Format;
        // The five compressed slots must be consecutive from Compressed1Format. The fall-backs are
        // read from the table, so ColorRules has to be worked through before this.
        TextureFormats[Compressed1Format + i] = usable ? Blocks[i] : TextureFormats[fallback];
        WriteLogFormat(Lines[i], usable ? Found[i] : "使えません");
    }
}

// The screen's own 16-bit format first.
static void ChooseDraw16Format(void)
{
    // A local rule rather than a row of DrawRules, because its first two candidates are swapped
    // for an R5G6B5 screen.
    FORMAT_RULE rule = {Draw16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_X1R5G5B5, D3DFMT_R5G6B5, D3DFMT_X8R8G8B8},
                        "描画用 16bit カラーフォーマットは %s です",
                        "使用できる描画用 16bit カラーフォーマットがありませんでした\n", MISSING_ZERO, 0};
    if (TextureFormats[ScreenFormat] == D3DFMT_R5G6B5) {
        rule.Candidates[0] = D3DFMT_R5G6B5;
        rule.Candidates[1] = D3DFMT_X1R5G5B5;
    }
    // The result needs no check: this rule clears its slot when nothing is usable and so cannot
    // fail.
    ChooseSlot(rule, 1);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the back-buffer lock test
//------------------------------------------------------------------------------------------------

struct LOCK_TEST_PASS {
    // TargetTime is measured only after a successful LockTime, so a pass holds both times, the
    // first alone or neither.
    long long LockTime, TargetTime;    // microseconds, -1 unset
};

// Goes row by row because the two surfaces may have different pitches. A 256-pixel row at 4 bytes
// copies 1024 bytes, and any padding behind it is skipped.
static void CopyRows(const D3DLOCKED_RECT &from, const D3DLOCKED_RECT &to, int rows, int rowBytes)
{
    for (int y = 0; y < rows; y++) {
        memcpy((BYTE *)to.pBits + (size_t)y * (size_t)to.Pitch, (const BYTE *)from.pBits + (size_t)y * (size_t)from.Pitch,
               (size_t)rowBytes);
    }
}

// The back buffer read directly; -1 when Direct3D would refuse it (not lockable, or the square
// not inside the buffer), whatever a lenient driver allows.
static long long TimeBackBufferLock(const D3DLOCKED_RECT &copy, int side, int rowBytes)
{
    D3DSURFACE_DESC desc;
    // A multisampled device has no lockable back buffer, so the test ends here for it.
    if (!GraphicsFlags.BackBufferLockable || FAILED(D3D.BackBuffer->GetDesc(&desc))) return -1;
    if ((UINT)side > desc.Width || (UINT)side > desc.Height) return -1;
    RECT rect = {0, 0, side, side};
    // The clock starts after the checks, so the time covers the lock, the copy and the unlock.
    unsigned long long start = GetMicrosecondCount();
    D3DLOCKED_RECT locked;
    if (FAILED(D3D.BackBuffer->LockRect(&locked, &rect, D3DLOCK_READONLY))) return -1;
    CopyRows(locked, copy, side, rowBytes);
    D3D.BackBuffer->UnlockRect();
    // The counters are unsigned and subtracted before the cast; the result is the elapsed time,
    // which keeps -1 free as the mark for failure.
    return (long long)(GetMicrosecondCount() - start);
}

// Through a temporary render target and a system-memory surface.
static long long TimeRenderTargetCopy(const D3DLOCKED_RECT &copy, int side, int rowBytes)
{
    IDirect3DDevice9 *device = D3D.Device;
    D3DFORMAT format = TextureFormats[ScreenFormat];
    IDirect3DSurface9 *target = nullptr, *system = nullptr;
    long long time = -1;
    // The clock starts before the surfaces are created, because this way of reading needs them
    // each time and their cost belongs to it.
    unsigned long long start = GetMicrosecondCount();
    RECT rect = {0, 0, side, side};
    D3DLOCKED_RECT locked;
    // GetRenderTargetData cannot resize or convert, so both surfaces have the same side and
    // format. StretchRect first moves the square into a target that holds nothing else.
    if (SUCCEEDED(device->CreateRenderTarget((UINT)side, (UINT)side, format, D3DMULTISAMPLE_NONE, 0, FALSE, &target,
                                             nullptr)) &&
        SUCCEEDED(device->CreateOffscreenPlainSurface((UINT)side, (UINT)side, format, D3DPOOL_SYSTEMMEM, &system,
                                                      nullptr)) &&
        SUCCEEDED(device->StretchRect(D3D.BackBuffer, &rect, target, nullptr, D3DTEXF_NONE)) &&
        SUCCEEDED(device->GetRenderTargetData(target, system)) &&
        SUCCEEDED(system->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
        CopyRows(locked, copy, side, rowBytes);
        system->UnlockRect();
        // Released inside the timed stretch, so that the clean-up counts as well. The two releases
        // after the block then find null pointers and serve the failed cases.
        ReleaseObject(&system);
        ReleaseObject(&target);
        time = (long long)(GetMicrosecondCount() - start);
    }
    ReleaseObject(&system);
    ReleaseObject(&target);
    return time;
}

static LOCK_TEST_PASS RunLockTestPass(int side)
{
    LOCK_TEST_PASS pass = {-1, -1};
    // Becomes 0 for a side of 0 or a format BytesPerPixel does not know, and the pass then stays
    // unset.
    int rowBytes = side * BytesPerPixel(TextureFormats[ScreenFormat]);
    if (rowBytes == 0) return pass;
    IDirect3DSurface9 *copy = nullptr;
    // A system-memory surface serves as the common destination, so both methods write to the same
    // kind of memory.
    if (FAILED(D3D.Device->CreateOffscreenPlainSurface((UINT)side, (UINT)side, TextureFormats[ScreenFormat],
                                                       D3DPOOL_SYSTEMMEM, &copy, nullptr))) {
        return pass;
    }
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(copy->LockRect(&locked, nullptr, 0))) {
        pass.LockTime = TimeBackBufferLock(locked, side, rowBytes);
        // Skipped when the back buffer cannot be locked: there is nothing to compare with.
        if (pass.LockTime >= 0) pass.TargetTime = TimeRenderTargetCopy(locked, side, rowBytes);
        copy->UnlockRect();
    }
    copy->Release();
    return pass;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the graphics system's handle types
//------------------------------------------------------------------------------------------------

static int RegisterGraphicsHandleTypes(void)
{
    // A failure part way leaves the earlier types registered. InitializeGraphicsSystem then calls
    // TerminateGraphicsSystem, which releases those that were.
    if (InitializeGraphHandleTypes() != 0) return -1;
    if (InitializeHandleType(HANDLE_TYPE_SHADER, sizeof(PLAIN_HANDLE_RECORD), HANDLE_MAX_SHADER, nullptr, nullptr,
                             "シェーダー") != 0) {
        return -1;
    }
    if (InitializeHandleType(HANDLE_TYPE_SHADOWMAP, sizeof(PLAIN_HANDLE_RECORD), HANDLE_MAX_SHADOWMAP, nullptr,
                             nullptr, "シャドウマップ") != 0) {
        return -1;
    }
    return 0;
}

// Graphics and shadow maps first (they draw from buffers), then the buffers, then shaders.
static void ReleaseGraphicsHandleTypes(void)
{
    TerminateGraphHandleType();
    // The test lets this run after a start that broke off before the type was registered.
    if (HandleTypeTables[HANDLE_TYPE_SHADOWMAP].Initialized) TerminateHandleType(HANDLE_TYPE_SHADOWMAP);
    TerminateBufferHandleTypes();
    if (HandleTypeTables[HANDLE_TYPE_SHADER].Initialized) TerminateHandleType(HANDLE_TYPE_SHADER);
}

//------------------------------------------------------------------------------------------------
// Internal functions: start-up of the system and the device
//------------------------------------------------------------------------------------------------

static void ApplyScreenDefaults(void)
{
    GRAPHICS_SETTINGS &settings = GraphicsSettings;
    // A single missing side discards the other too, so the default is always a matching pair.
    if (settings.ScreenWidth == 0 || settings.ScreenHeight == 0) {
        settings.ScreenWidth = 640;
        settings.ScreenHeight = 480;
        // With 320 emulation the drawing size is half of the 640x480 screen in each direction.
        int emulation = settings.Emulation320Asked || settings.Emulation320Auto;
        settings.DrawWidth = emulation ? 320 : 640;
        settings.DrawHeight = emulation ? 240 : 480;
    }
    // Reached with zeros when the application set a screen size but no drawing size; drawing then
    // covers the whole screen.
    if (settings.DrawWidth == 0 || settings.DrawHeight == 0) {
        settings.DrawWidth = settings.ScreenWidth;
        settings.DrawHeight = settings.ScreenHeight;
    }
    if (settings.ColorBits == 0) settings.ColorBits = 16;
    // A full screen of 320x240 is shown on a 640x480 mode instead. Setting Emulation320Auto also
    // makes IsFullScreenThroughWindow true on Vista and later.
    if (settings.ScreenWidth == 320 && settings.ScreenHeight == 240 && !WindowSettings.Windowed) {
        settings.Emulation320Auto = 1;
        StoreScreenSize(640, 480);
    }
}

// Surfaces and textures go before the device, and the device before the Direct3D object.
// DirectDraw and the loaded module are kept, as the path without Direct3D goes on using them.
static void ReleaseDirect3DObjects(void)
{
    ReleaseObject(&D3D.DepthSurface);
    ReleaseObject(&D3D.SubBackBuffer);
    ReleaseObject(&D3D.BackBuffer);
    ReleaseObject(&D3D.ColorVolume);
    ReleaseDeviceAndChain();
    ReleaseObject(&D3D.Direct3DEx);
    ReleaseObject(&D3D.Direct3D);
}

// The Direct3D object and the device; when any step fails, nothing of Direct3D is left and the
// library draws without it.
static void StartDirect3D(void)
{
    for (;;) {
        // Noted before the attempt, because CreateExtendedDevice sets NoExtendedDevice when it
        // fails. In the second round it is 0, so the loop cannot repeat more than once.
        int wasExtended = !GraphicsSettings.NoExtendedDevice;
        // A second round passes here again, which replaces the extended Direct3D object by a plain
        // one.
        if (CreateDirect3DObject() != 0) break;
        int result = SetupDirect3DDevice();
        // The extended device failed: once more with the plain interface.
        if (result == -2 && wasExtended && GraphicsSettings.NoExtendedDevice) continue;
        if (result != 0) break;
        // The depth buffer is created after the device because it takes the multisampling that the
        // device creation settled on.
        if (CreateZBuffer() != 0) break;
        // From here on the start counts as successful; shaders that cannot be made only clear
        // ShadersUsable.
        GraphicsFlags.Direct3DReady = 1;
        GraphicsFlags.ShadersUsable =
            SetupBasicShaders(D3D.Device, DeviceCaps.VertexShader20, DeviceCaps.PixelShader20,
                              DeviceCaps.VertexShader30, DeviceCaps.PixelShader30) != 0;
        // The volume texture is made only when the built-in shaders are available.
        if (GraphicsFlags.ShadersUsable) {
            // The model drawing's vertex declarations are made here once models exist.
            CreateColorVolumeTexture();
        }
        // Every device start begins from the drawing's initial state, through the state cache.
        SetupInitialDrawState();
        break;
    }
    // Every break before Direct3DReady was set ends here, so the steps above need no clean-up of
    // their own. InitializeGraphicsDevice clears the flag before calling.
    if (!GraphicsFlags.Direct3DReady) {
        ReleaseBasicShaders();
        ReleaseDirect3DObjects();
    }
}

static void WaitForLoadJobs(void)
{
    while (GetAsyncLoadCount() > 0) {
        // The main thread goes on serving the load threads' requests while it waits; without this
        // a job that needs the main thread could never finish.
        ProcessMainThreadRequests();
        // With several processors the wait just gives up its time slice. On a single one it sleeps
        // 2 ms, so that the load thread gets to run.
        Sleep(SystemFacts.ProcessorCount > 1 ? 0 : 2);
    }
}

// The frames after a restart start in the background colour, as after the device's creation.
static void ClearAndPresentTwice(void)
{
    HWND window = GetDrawTargetWindow();
    // Two rounds, where ClearAllBuffers uses three and a last clear.
    for (int i = 0; i < 2; i++) {
        D3D.Device->Clear(0, nullptr, D3DCLEAR_TARGET, BackgroundColor(), 1.0f, 0);
        D3D.Device->Present(nullptr, nullptr, window, nullptr);
    }
}

// Does the same as a null restore function, but gives RestoreFunction a value, so
// HasGraphicsRestoreFunction reports 1.
static void DefaultRestore(void) { RestoreGraphicHandles(); }

static void RestoreDeviceResources(void)
{
    // Textures come first: the draw target and the cached state selected next may refer to them.
    RecreateDeviceTextures();
    // Shader handles, the mask surface and the kept transforms come back here once their units
    // exist.
    ReselectDrawTarget();
    ReapplyDrawStateCache();
    ClearAndPresentTwice();
    // Marked graphs are removed before the restore function runs, so that it does not deal with
    // handles that are meant to disappear.
    DeleteGraphsMarkedForDeviceLoss();
    if (RestoreFunction != nullptr) RestoreFunction();
    else RestoreGraphicHandles();
    // Called last of the application's functions, when the handles have been restored.
    if (AfterRestoreCallback != nullptr) AfterRestoreCallback(AfterRestoreValue);
    // Done a second time because the restore function and the callback may have changed the
    // device's state.
    ReapplyDrawStateCache();
    // The models' vertex buffers, the camera and the other render targets are restored here once
    // their units exist.
}

//------------------------------------------------------------------------------------------------
// Internal functions: the display-mode list
//------------------------------------------------------------------------------------------------

static int EnumerateDisplayModes(void)
{
    // The list is built once and kept until FreeDisplayModes, which TerminateGraphicsDevice calls,
    // so a restart reads the modes afresh.
    if (D3D.DisplayModes != nullptr) return 0;
    int total = 0;
    DEVMODEA mode = {};
    mode.dmSize = sizeof(mode);
    while (EnumDisplaySettingsA(nullptr, (DWORD)total, &mode)) total++;
    // Room for at least one entry, so a system that lists no modes does not ask for a block of
    // size 0.
    D3D.DisplayModes = (DISPLAY_MODE *)MemAlloc((int)sizeof(DISPLAY_MODE) * (total > 0 ? total : 1), __FILE__, __LINE__);
    if (D3D.DisplayModes == nullptr) return -1;
    int count = 0;
    // Bounded by the first count as well as by the system's answer, so a list that grew or shrank
    // between the two passes cannot run past the block.
    for (int i = 0; i < total && EnumDisplaySettingsA(nullptr, (DWORD)i, &mode); i++) {
        // Modes of 15 bits or less are left out, so the stored count can be smaller than the
        // number enumerated.
        if (mode.dmBitsPerPel <= 15) continue;
        D3D.DisplayModes[count++] = {(int)mode.dmPelsWidth, (int)mode.dmPelsHeight, (int)mode.dmBitsPerPel,
                                     (int)mode.dmDisplayFrequency};
    }
    D3D.DisplayModeCount = count;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: start-up and shut-down
//------------------------------------------------------------------------------------------------

int InitializeGraphicsSystem(void)
{
    // A second call succeeds without touching the running system.
    if (GraphicsFlags.Started) return 0;
    // Taken before any defaults or fall-backs, to find out further down whether the window has to
    // be resized.
    int shownWidth = GetScreenWidth(), shownHeight = GetScreenHeight();
    ApplyScreenDefaults();
    // The shader constant set is initialised here once shader handles exist.
    if (InitializeGraphicsDevice() != 0) {
        // TerminateGraphicsSystem is used for each failure below too, so it has to cope with a
        // system that is only partly started.
        TerminateGraphicsSystem();
        return -1;
    }
    if (RegisterGraphicsHandleTypes() != 0) {
        TerminateGraphicsSystem();
        return -1;
    }
    // Set before the window is refreshed and the software screen prepared, so that both run with
    // the system marked as started.
    GraphicsFlags.Started = 1;
    // The fall-backs of the device may have changed the screen size the window shows.
    if (GetScreenWidth() != shownWidth || GetScreenHeight() != shownHeight) RefreshWindowSize();
    // Without Direct3D the screen is a memory image.
    if (PrepareSoftwareScreen() != 0) {
        TerminateGraphicsSystem();
        return -1;
    }
    // The initial device state was set by the device start; the camera defaults, memory images
    // and masks follow here once their units exist.
    ResetDrawSettingsToDefaults();
    // Fonts need the handle types and the decision between Direct3D and software, so they start
    // after both.
    StartFontSystem();
    // The steps since the device start may have changed the cached state; this brings the device
    // back in line with it.
    ReapplyDrawStateCache();
    // The filter self-check runs here once filters exist.
    return 0;
}

int TerminateGraphicsSystem(void)
{
    // Shut-down runs against the start-up order: fonts, then handles, then the device they were
    // made from.
    StopFontSystem();
    // The device must still exist at this point, since handles can own textures and buffers made
    // by it.
    ReleaseGraphicsHandleTypes();
    // The lights are deleted here once they exist.
    TerminateGraphicsDevice();
    ReleaseSoftwareScreen();
    // The software path's other two screen images are freed here once memory images exist.
    FreeShaderCode();
    // Cleared at the end and without a check at the top, so the function also cleans up a start
    // that failed before Started was set.
    GraphicsFlags.Started = 0;
    GraphicsFlags.UsesDirect3D = 0;
    return 0;
}

int InitializeGraphicsDevice(void)
{
    if (LoadDirect3DModule() != 0) return -1;
    if (StartDirectDraw() != 0) {
        // The DirectDraw object has already been released by StartDirectDraw, and no Direct3D
        // object exists yet, so the module is all that is left to undo.
        FreeDirect3DModule();
        return -1;
    }
    // StartDirect3D sets this on success and uses it to decide on its clean-up, so it has to start
    // at 0.
    GraphicsFlags.Direct3DReady = 0;
    // A failed Direct3D start is not an error here: the function goes on and the library draws by
    // software.
    if (!GraphicsSettings.SoftwareOnly) {
        // A full screen shown through a windowed device needs its display mode first.
        if (!IsFullScreenThroughWindow() || ChangeDisplayMode() == 0) StartDirect3D();
    }
    // Without Direct3D nobody has switched the screen to the full-screen mode, so it is done here.
    // DisplayModeChanged prevents a second change when the one above already worked.
    if (!GraphicsFlags.Direct3DReady && !WindowSettings.Windowed && !GraphicsFlags.DisplayModeChanged &&
        ChangeDisplayMode() != 0) {
        TerminateGraphicsDevice();
        return -1;
    }
    // Measured again after SetupDirect3DDevice did so, because the mode may have changed since and
    // the software path has not measured at all.
    MeasureVSyncPeriod();
    // Stays set while a restart has released the device, so IsHardwareAccelerated does not change
    // its answer during that time.
    GraphicsFlags.UsesDirect3D = GraphicsFlags.Direct3DReady;
    return 0;
}

int TerminateGraphicsDevice(void)
{
    // The models' vertex buffers and vertex declarations are released first once models exist.
    // Drawing and presentation forget what they hold of the device (the batch, textures, the work
    // texture, the render-target slots, the screen lock) first.
    ResetDrawStateCache();
    // The presentation's own device objects go while the device is still there.
    ReleasePresentDeviceObjects();
    ReleaseBasicShaders();
    // Gives the desktop its own mode back; the next InitializeGraphicsDevice sets the full-screen
    // mode again if it needs one.
    RestoreDisplayMode();
    ReleaseObject(&D3D.DepthSurface);
    ReleaseObject(&D3D.SubBackBuffer);
    ReleaseObject(&D3D.BackBuffer);
    ReleaseObject(&D3D.ColorVolume);
    // The test keeps the log line out when there was no device, as in software drawing.
    if (D3D.Device != nullptr) {
        ReleaseDeviceAndChain();
        WriteLog("Direct3DDevice9 の解放 2\n");
    }
    ReleaseObject(&D3D.SwapChain);
    // The flags are cleared so that later calls, such as EndSceneIfBegun, do not treat the
    // released device as usable.
    GraphicsFlags.SceneBegun = 0;
    GraphicsFlags.Direct3DReady = 0;
    GraphicsFlags.ShadersUsable = 0;
    ReleaseObject(&D3D.Direct3DEx);
    ReleaseObject(&D3D.Direct3D);
    ReleaseObject(&D3D.DirectDraw);
    // Must follow the releases above: the objects run code from this module.
    FreeDirect3DModule();
    FreeDisplayModes();
    return 0;
}

// Used for a restart: the handle types stay registered and the handles stay valid, while their
// device textures are released. RestoreDeviceResources creates those again through
// RecreateDeviceTextures.
int ReleaseGraphicsDevice(void)
{
    if (GraphicsFlags.Direct3DReady) {
        // The batch's vertices name textures about to go: they are dropped with the cache.
        ResetDrawStateCache();
        // The mask surface is released here once masks exist.
        ReleaseDeviceTextures();
    }
    return TerminateGraphicsDevice();
}

int RestartGraphicsSystem(int colorBits, int newMode, int width, int height, int refreshRate)
{
    // Without a running graphics system there is nothing to rebuild, and no callback pair to call.
    if (!GraphicsFlags.Started) return 0;
    // Load threads may be creating textures on the old device, so the restart waits until none is
    // at work.
    WaitForLoadJobs();
    if (BeforeRestartCallback != nullptr) BeforeRestartCallback(BeforeRestartValue);
    // An open scene has to be ended before its device is released.
    EndSceneIfBegun();
    ReleaseGraphicsDevice();
    if (newMode) {
        // Values that do not apply keep the present setting: sizes and depths of 0 or less, and
        // negative rates. A rate of 0 is accepted and means the default rate.
        if (width > 0 && height > 0) StoreScreenSize(width, height);
        if (colorBits > 0) GraphicsSettings.ColorBits = colorBits;
        if (refreshRate >= 0) GraphicsSettings.RefreshRate = refreshRate;
    }
    // The input devices outlive the graphics device: they are only acquired again.
    if (!newMode) RefreshInputAcquire();
    // The old device is gone by this point, so a failure leaves the library without one.
    if (InitializeGraphicsDevice() != 0) return WriteLog("グラフィックスデバイスの再起動に失敗しました\n");
    if (PrepareSoftwareScreen() != 0) return -1;
    // A changed mode can bring another screen size, so the window is fitted to it. A plain restore
    // leaves the window alone.
    if (newMode) RefreshWindowSize();
    // Without Direct3D there are no device textures or device states to bring back, so this is
    // skipped.
    if (GraphicsFlags.Direct3DReady) RestoreDeviceResources();
    // Fonts are made again for the new device (or for memory caches without one).
    RecreateAllFonts();
    return 0;
}

// The zero for newMode makes the other arguments unused, so the present size, depth and rate stay.
int RestoreGraphicsSystem(void) { return RestartGraphicsSystem(-1, 0, -1, -1, -1); }

//------------------------------------------------------------------------------------------------
// Functions: the steps of the device set-up
//------------------------------------------------------------------------------------------------

int CreateDirect3DObject(void)
{
    // Any earlier objects are dropped first, which the second round of StartDirect3D relies on.
    ReleaseObject(&D3D.Direct3DEx);
    ReleaseObject(&D3D.Direct3D);
    if (!GraphicsSettings.NoExtendedDevice) {
        WriteLog("IDirect3D9Ex オブジェクトを取得します.... ");
        // The entry is absent on systems before Vista. The plain interface below is then tried
        // without NoExtendedDevice being set, and a null Direct3DEx leads CreateDirect3DDevice to
        // the plain device.
        DIRECT3D_CREATE_EX createEx = (DIRECT3D_CREATE_EX)(void *)GetProcAddress(D3D.D3D9Module, "Direct3DCreate9Ex");
        IDirect3D9Ex *direct3DEx = nullptr;
        if (createEx != nullptr && SUCCEEDED(createEx(QV_D3D_SDK_VERSION, &direct3DEx)) && direct3DEx != nullptr) {
            D3D.Direct3DEx = direct3DEx;
            // IDirect3D9Ex derives from IDirect3D9, so the same object serves both pointers and
            // the rest of the code can use Direct3D alone.
            D3D.Direct3D = direct3DEx;
            // The second pointer takes a reference of its own, because both are released
            // separately.
            D3D.Direct3D->AddRef();
            WriteLog("成功\n");
            return 0;
        }
    }
    WriteLog("IDirect3D9 オブジェクトを取得します.... ");
    DIRECT3D_CREATE create = (DIRECT3D_CREATE)(void *)GetProcAddress(D3D.D3D9Module, "Direct3DCreate9");
    if (create == nullptr) return WriteLog("Direct3DCreate9 APIのアドレス取得に失敗しました\n");
    // Older than the extended call, this one returns the object itself, so null is its only sign
    // of failure.
    D3D.Direct3D = create(QV_D3D_SDK_VERSION);
    if (D3D.Direct3D == nullptr) return WriteLog("IDirect3D9 オブジェクトの取得に失敗しました\n");
    WriteLog("成功\n");
    return 0;
}

// Makes one attempt with the present settings. It returns 0 for a device, -1 when another size or
// depth may help, and -2 when the plain interface should be tried.
int CreateDirect3DDevice(void)
{
    D3DPRESENT_PARAMETERS parameters;
    D3DDISPLAYMODEEX modeEx;
    if (FillPresentParameters(&parameters, &modeEx) != 0) return -1;
    DWORD flags = ChooseBehaviourFlags();
    if (GraphicsSettings.ForceSoftwareVertexProcessing) flags = SoftwareFlags(flags);
    // The choice follows the object that exists, not the setting, since the extended object may
    // have been unavailable.
    int result = D3D.Direct3DEx != nullptr ? CreateExtendedDevice(flags, &parameters, &modeEx)
                                           : CreatePlainDevice(flags, &parameters);
    if (result != 0) return result;
    ClearAllBuffers();
    // A missing chain is not reported here; SetupDirect3DDevice notices the null pointer and gives
    // the device up.
    if (FAILED(D3D.Device->GetSwapChain(0, &D3D.SwapChain))) D3D.SwapChain = nullptr;
    return 0;
}

int SetupDirect3DDevice(void)
{
    if (D3D.Direct3D == nullptr) return -1;
    // The previous device's objects go first, back buffer before chain and device, so that a
    // failed set-up leaves none of them behind.
    ReleaseObject(&D3D.BackBuffer);
    ReleaseDeviceAndChain();
    GraphicsFlags.SceneBegun = 0;
    // Has to come before the device is created, because FillPresentParameters reads these
    // settings. The adapter is asked, as DeviceCaps does not describe the new device yet.
    if (AdapterShaderModel() < 200) {
        GraphicsSettings.MultiSampleType = 0;
        GraphicsSettings.MultiSampleQuality = 0;
    }
    int result = CreateDeviceWithFallbacks();
    // Passes -2 through unchanged, so that StartDirect3D can tell it from an ordinary failure.
    if (result != 0) return result;
    MeasureVSyncPeriod();
    // Drawing's vertex batch and state cache know nothing of the new device.
    ResetDrawStateCache();
    // The back buffer is needed for its format and for the lock test, so the device is given up
    // without it. The reference obtained here is held in D3D.BackBuffer.
    if (D3D.SwapChain == nullptr || FAILED(D3D.SwapChain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &D3D.BackBuffer))) {
        D3D.BackBuffer = nullptr;
        ReleaseDeviceAndChain();
        return WriteLog("バックバッファの取得に失敗しました\n");
    }
    WriteLog("成功\n");
    FillDeviceCaps();
    LogAdapter();
    // The order is fixed: ChooseTextureFormats checks against the screen format that
    // ReadScreenFormat stores.
    if (ReadScreenFormat() != 0 || ChooseTextureFormats() != 0) {
        ReleaseObject(&D3D.BackBuffer);
        ReleaseDeviceAndChain();
        return -1;
    }
    LogCaps();
    // Runs last, as it needs the screen format and the back buffer. Its result only chooses a
    // copying method and cannot fail the set-up.
    RunBackBufferLockTest();
    return 0;
}

// Lowers the type until both the given format and a 16-bit depth buffer accept it, then fits the
// quality to what both offer. With strict set, the first refusal returns -1 and leaves the type as
// it was.
int AdjustMultiSampleType(D3DFORMAT format, D3DMULTISAMPLE_TYPE *type, DWORD *quality, int strict)
{
    // Support can differ between windowed and full-screen devices, so this must give the same
    // answer as FillFullScreenFormat's choice of Windowed.
    BOOL windowed = WindowSettings.Windowed || IsFullScreenThroughWindow();
    DWORD levels[2] = {0, 0};
    const D3DFORMAT formats[2] = {format, D3DFMT_D16};
    for (int i = 0; i < 2; i++) {
        // The type is shared by both rounds: if the colour format accepts 8 samples but the depth
        // format only 4, the second round steps from 8 down to 4.
        while (*type != D3DMULTISAMPLE_NONE &&
               FAILED(Direct3DCalls.CheckDeviceMultiSampleType(D3D.Direct3D, ChosenAdapter(), D3DDEVTYPE_HAL, formats[i],
                                                               windowed, *type, &levels[i]))) {
            if (strict) {
                *quality = 0;
                return -1;
            }
            *type = (D3DMULTISAMPLE_TYPE)((int)*type - 1);
        }
        // No multisampling was asked for or none is left; the quality has no meaning then.
        if (*type == D3DMULTISAMPLE_NONE) {
            *quality = 0;
            return 0;
        }
    }
    // Valid qualities run from 0 to the number of levels minus one. With levels of 4 and 2 the
    // fewest is 2, so a quality of 5 becomes 1.
    DWORD fewest = levels[0] < levels[1] ? levels[0] : levels[1];
    // Handled apart because 0 minus 1 would wrap round to the largest DWORD and let any quality
    // through.
    if (fewest == 0) *quality = 0;
    else if (*quality > fewest - 1) *quality = fewest - 1;
    return 0;
}

// Fills the table in dependency order: colours first, then the compressed and screen slots that
// copy from them. Only a required colour format without a usable candidate makes it fail.
int ChooseTextureFormats(void)
{
    ChooseDepthFormats();
    for (const FORMAT_RULE &rule : ColorRules) {
        if (ChooseSlot(rule, 0) != 0) return -1;
    }
    ChooseCompressedFormats();
    ChooseDraw16Format();
    // Every row here clears its slot when nothing is usable, so the results need no check.
    for (const FORMAT_RULE &rule : DrawRules) ChooseSlot(rule, 1);
    int bits32 = GraphicsSettings.ColorBits == 32;
    // The two screen slots repeat the choice made for the screen's depth, so a caller need not ask
    // for the depth itself.
    TextureFormats[ScreenDrawFormat] = TextureFormats[bits32 ? Draw32Format : Draw16Format];
    TextureFormats[ScreenAlphaTestFormat] = TextureFormats[bits32 ? AlphaTest32Format : AlphaTest16Format];
    return 0;
}

// Gives a power of two that fits both sides: 640x480 keeps 256, while 200x150 halves once to 128.
// A side of 0 or less ends at 0, which the test treats as not lockable.
int LockTestSide(int width, int height)
{
    int side = LOCK_TEST_SIDE;
    while (side > 0 && (side > width || side > height)) side /= 2;
    return side;
}

int RunBackBufferLockTest(void)
{
    // Cleared before the checks, so the slower but general way is used whenever the test cannot
    // finish.
    GraphicsFlags.UseBackBufferLock = 0;
    if (D3D.Device == nullptr || D3D.BackBuffer == nullptr) return -1;
    int side = LockTestSide(GraphicsSettings.ScreenWidth, GraphicsSettings.ScreenHeight);
    LOCK_TEST_PASS pass = {-1, -1};
    for (int i = 0; i < LOCK_TEST_PASSES; i++) pass = RunLockTestPass(side);
    // One missing time is enough to give up the lock; this is a normal result, so 0 is returned.
    if (side < 1 || pass.LockTime < 0 || pass.TargetTime < 0) {
        WriteLog("バックバッファロックはロックできません\n");
        return 0;
    }
    WriteLogFormat("バックバッファロック転送の時間:%dnsec  一時的な描画可能バッファを使用した転送の時間:%dnsec",
                   (int)(unsigned)pass.LockTime, (int)(unsigned)pass.TargetTime);
    // The lock has to be strictly faster; equal times keep the copy through a render target.
    if (pass.LockTime < pass.TargetTime) {
        GraphicsFlags.UseBackBufferLock = 1;
        WriteLog("バックバッファロックを使用します\n");
    } else {
        WriteLog("バックバッファロックを使用しません\n");
    }
    return 0;
}

int CreateZBuffer(void)
{
    if (D3D.Device == nullptr) return -1;
    ReleaseObject(&D3D.DepthSurface);
    WriteLog("Ｚバッファを作成します.... ");
    GRAPHICS_SETTINGS &settings = GraphicsSettings;
    // Without a size from the application the sides become the next powers of two that cover the
    // screen: 640x480 gives 1024x512. ZBufferSizeSet stays 0, so the size is worked out again
    // after a mode change.
    if (!settings.ZBufferSizeSet || settings.ZBufferWidth <= 0 || settings.ZBufferHeight <= 0) {
        int width = 1, height = 1;
        while (width < settings.ScreenWidth) width *= 2;
        while (height < settings.ScreenHeight) height *= 2;
        settings.ZBufferWidth = width;
        settings.ZBufferHeight = height;
    }
    // Anything but a chosen 24 or 32 becomes 16.
    if (!settings.ZBufferDepthSet || (settings.ZBufferDepth != 24 && settings.ZBufferDepth != 32)) {
        settings.ZBufferDepth = 16;
    }
    // The slot may hold a different depth than its name when ChooseDepthFormats had to fall back.
    int slot = settings.ZBufferDepth == 32 ? ZBuffer32Format : settings.ZBufferDepth == 24 ? ZBuffer24Format : ZBuffer16Format;
    IDirect3DSurface9 *surface = nullptr;
    // The sample type and quality are those ApplyMultiSampling stored for the back buffer;
    // Direct3D needs them equal when the two are used together.
    if (FAILED(D3D.Device->CreateDepthStencilSurface((UINT)settings.ZBufferWidth, (UINT)settings.ZBufferHeight,
                                                     TextureFormats[slot], (D3DMULTISAMPLE_TYPE)settings.MultiSampleType,
                                                     (DWORD)settings.MultiSampleQuality, TRUE, &surface, nullptr)) ||
        FAILED(D3D.Device->SetDepthStencilSurface(surface))) {
        // Covers both failures: the surface is null if its creation failed and is released if only
        // selecting it failed.
        ReleaseObject(&surface);
        return WriteLog("Ｚバッファの作成に失敗しました\n");
    }
    D3D.DepthSurface = surface;
    // 1.0 is the farthest depth, so the first thing drawn passes the usual nearer-or-equal test.
    D3D.Device->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
    WriteLog("成功\n");
    return 0;
}

int MakeSubBackBuffer(void)
{
    if (D3D.Device == nullptr) return -1;
    ReleaseObject(&D3D.SubBackBuffer);
    // Has the size, format and samples of the back buffer, so the two can be copied without
    // conversion. The settings must be those of the present device.
    if (FAILED(D3D.Device->CreateRenderTarget((UINT)GraphicsSettings.ScreenWidth, (UINT)GraphicsSettings.ScreenHeight,
                                              TextureFormats[ScreenFormat],
                                              (D3DMULTISAMPLE_TYPE)GraphicsSettings.MultiSampleType,
                                              (DWORD)GraphicsSettings.MultiSampleQuality, FALSE, &D3D.SubBackBuffer,
                                              nullptr))) {
        D3D.SubBackBuffer = nullptr;
        return WriteLog("サブバックバッファの作成に失敗しました\n");
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: the colour-conversion volume texture
//------------------------------------------------------------------------------------------------

DWORD MaxBrightnessColor(int red, int green, int blue)
{
    // Scales a colour until its largest channel is 255 and keeps hue and saturation. Red 200,
    // green 100, blue 50 becomes 255, 128, 64, returned as 0xFFFF8040.
    int channel[3] = {red > 255 ? 255 : red, green > 255 ? 255 : green, blue > 255 ? 255 : blue};
    int high = 0, low = 0;
    for (int i = 1; i < 3; i++) {
        // On equal values the lower index stays, so high and low are settled even when two
        // channels match.
        if (channel[i] > channel[high]) high = i;
        if (channel[i] < channel[low]) low = i;
    }
    int top = channel[high], bottom = channel[low];
    // Returned early also because both divisions below would divide by 0: by top for black, by the
    // difference for greys.
    if (top == 0 || top == bottom) return 0xFFFFFFFF;    // black and greys
    // The indices 0, 1 and 2 add up to 3, so taking away two of them leaves the third.
    int middle = 3 - high - low;    // high and low differ: top > bottom
    // In the example (200 - 50) * 255 / 200 is 191, so the lowest channel becomes 255 - 191 = 64.
    int saturation = (top - bottom) * 255 / top;
    // Where the middle channel lies between lowest and highest: (100 - 50) * 255 / 150 is 85. Its
    // output is 255 - 191 * 170 / 255 = 128.
    int fraction = (channel[middle] - bottom) * 255 / (top - bottom);
    int out[3];
    out[high] = 255;
    out[low] = 255 - saturation;
    out[middle] = 255 - saturation * (255 - fraction) / 255;
    return 0xFF000000u | ((DWORD)out[0] << 16) | ((DWORD)out[1] << 8) | (DWORD)out[2];
}

int FillColorVolume(IDirect3DVolumeTexture9 *volume)
{
    D3DVOLUME_DESC desc;
    // The size and format are checked first, because the loops write a fixed 128 texels a side at
    // 4 bytes each.
    if (volume == nullptr || FAILED(volume->GetLevelDesc(0, &desc)) || desc.Width != COLOR_VOLUME_SIDE ||
        desc.Height != COLOR_VOLUME_SIDE || desc.Depth != COLOR_VOLUME_SIDE || desc.Format != D3DFMT_X8R8G8B8) {
        return -1;
    }
    D3DLOCKED_BOX box;
    if (FAILED(volume->LockBox(0, &box, nullptr, 0))) return -1;
    for (int z = 0; z < COLOR_VOLUME_SIDE; z++) {
        for (int y = 0; y < COLOR_VOLUME_SIDE; y++) {
            // Rows and slices are found through the two pitches, which may be larger than the
            // texels need.
            DWORD *row = (DWORD *)((BYTE *)box.pBits + (size_t)z * (size_t)box.SlicePitch + (size_t)y * (size_t)box.RowPitch);
            for (int x = 0; x < COLOR_VOLUME_SIDE; x++) {
                // x is red, y green and z blue. The darkest corner is set to white: without that
                // the texel at 1, 0, 0 would stand for a red of 2 and turn into full red.
                row[x] = (x < 8 && y < 8 && z < 8) ? 0xFFFFFFFF : MaxBrightnessColor(x * 2, y * 2, z * 2);
            }
        }
    }
    volume->UnlockBox(0);
    return 0;
}

int CreateColorVolumeTexture(void)
{
    if (D3D.Device == nullptr) return -1;
    ReleaseObject(&D3D.ColorVolume);
    IDirect3DVolumeTexture9 *source = nullptr;
    // A texture in the default pool that is not dynamic cannot be locked, so the values are
    // written to a system-memory copy and transferred. The managed pool is no way round this, as
    // extended devices refuse it.
    if (FAILED(D3D.Device->CreateVolumeTexture(COLOR_VOLUME_SIDE, COLOR_VOLUME_SIDE, COLOR_VOLUME_SIDE, 1, 0,
                                               D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &D3D.ColorVolume, nullptr))) {
        D3D.ColorVolume = nullptr;
        return WriteLog("RGBカラーを輝度を最大にしたRGB値に変換するためのボリュームテクスチャの作成に失敗しました\n");
    }
    if (FAILED(D3D.Device->CreateVolumeTexture(COLOR_VOLUME_SIDE, COLOR_VOLUME_SIDE, COLOR_VOLUME_SIDE, 1, 0,
                                               D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &source, nullptr))) {
        ReleaseObject(&D3D.ColorVolume);
        return WriteLog(
            "RGBカラーを輝度を最大にしたRGB値に変換するための転送元用ボリュームテクスチャの作成に失敗しました\n");
    }
    // The source must be filled before UpdateTexture copies it.
    if (FillColorVolume(source) != 0) {
        ReleaseObject(&source);
        ReleaseObject(&D3D.ColorVolume);
        return WriteLog(
            "RGBカラーを輝度を最大にしたRGB値に変換するための転送元用ボリュームテクスチャのロックに失敗しました\n");
    }
    // Copies from system memory to the default pool; both textures need the same format, and here
    // also have the same size and single level.
    HRESULT result = D3D.Device->UpdateTexture(source, D3D.ColorVolume);
    // Released before the result is looked at, since the copy is not needed in either case.
    ReleaseObject(&source);
    if (FAILED(result)) {
        ReleaseObject(&D3D.ColorVolume);
        return WriteLog("RGBカラーを輝度を最大にしたRGB値に変換するためのボリュームテクスチャの作成に失敗しました\n");
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: queries and helpers
//------------------------------------------------------------------------------------------------

const char *GetFormatName(D3DFORMAT format)
{
    for (const auto &entry : FormatNames) {
        if (entry.Format == format) return entry.Name;
    }
    // An empty text rather than null, so the result can go straight into a %s.
    return "";
}

void EndSceneIfBegun(void)
{
    // Safe to call at any time: without an open scene nothing happens. The flag is cleared even if
    // the device is already gone.
    if (!GraphicsFlags.SceneBegun) return;
    if (D3D.Device != nullptr) D3D.Device->EndScene();
    GraphicsFlags.SceneBegun = 0;
}

// Gives the model both stages reach, as AdapterShaderModel does before the device exists. Vertex
// shader 3.0 with pixel shader 2.0 gives 200.
int GetShaderModel(void)
{
    if (!GraphicsFlags.Direct3DReady) return 0;
    if (DeviceCaps.VertexShader30 && DeviceCaps.PixelShader30) return 300;
    if (DeviceCaps.VertexShader20 && DeviceCaps.PixelShader20) return 200;
    return 0;
}

IDirect3DDevice9 *GetDirect3DDevice(void) { return D3D.Device; }
IDirectDraw7 *GetDirectDraw(void) { return D3D.DirectDraw; }
int IsDirect3DReady(void) { return GraphicsFlags.Direct3DReady; }

int GetMaxTextureSide(void)
{
    int side = GraphicsFlags.Direct3DReady ? DeviceCaps.MaxTextureSize : 0;
    int limit = GraphicsSettings.MaxTextureSideLimit;
    // The limit can only lower the device's value: with 4096 from the device, a limit of 1024
    // gives 1024 and one of 8192 gives 4096. Without Direct3D the result is 0 whatever the limit.
    return limit > 0 && limit < side ? limit : side;
}

int SetGraphicsRestartCallbacks(GRAPHICS_RESTART_CALLBACK beforeRestart, void *beforeValue,
                                GRAPHICS_RESTART_CALLBACK afterRestore, void *afterValue)
{
    // The whole set is replaced at once. Passing null takes a callback away.
    BeforeRestartCallback = beforeRestart;
    BeforeRestartValue = beforeValue;
    AfterRestoreCallback = afterRestore;
    AfterRestoreValue = afterValue;
    return 0;
}

int SetGraphicsRestoreFunction(GRAPHICS_RESTORE_FUNCTION restore)
{
    RestoreFunction = restore;
    // Marked even for null, so that InstallDefaultGraphicsRestore does not put the default in
    // place of a deliberate null.
    RestoreFunctionChosen = 1;
    return 0;
}

void InstallDefaultGraphicsRestore(void)
{
    // Keeps what the application set, including null, and otherwise installs the default.
    if (!RestoreFunctionChosen) RestoreFunction = DefaultRestore;
}

void ResetGraphicsRestoreFunction(void)
{
    // Forgets the application's choice, so a later InstallDefaultGraphicsRestore is free to set
    // the default again.
    RestoreFunctionChosen = 0;
    RestoreFunction = DefaultRestore;
}

int HasGraphicsRestoreFunction(void) { return RestoreFunction != nullptr; }

int CountDisplayModes(void)
{
    // A list that could not be allocated counts as empty.
    if (EnumerateDisplayModes() != 0) return 0;
    return D3D.DisplayModeCount;
}

int ReadDisplayMode(int index, int *width, int *height, int *bits, int *refresh)
{
    // CountDisplayModes also builds the list if needed, so it has to run before the list is
    // indexed. A negative index skips it.
    int inRange = index >= 0 && index < CountDisplayModes();
    // Outside the range the outputs are filled with -1, so a caller never reads values left from
    // before.
    DISPLAY_MODE mode = inRange ? D3D.DisplayModes[index] : DISPLAY_MODE{-1, -1, -1, -1};
    // Outputs the caller does not want may be null.
    if (width != nullptr) *width = mode.Width;
    if (height != nullptr) *height = mode.Height;
    if (bits != nullptr) *bits = mode.Bits;
    if (refresh != nullptr) *refresh = mode.Refresh;
    return inRange ? 0 : -1;
}

int HasDisplayMode(int width, int height, int bits)
{
    int count = CountDisplayModes();
    for (int i = 0; i < count; i++) {
        const DISPLAY_MODE &mode = D3D.DisplayModes[i];
        // The refresh rate is not compared: one mode of this size and depth at any rate is enough.
        if (mode.Width == width && mode.Height == height && mode.Bits == bits) return 1;
    }
    return 0;
}

// Clearing the pointer makes the next query build the list again. A DisplayModes pointer taken
// earlier is not valid after this.
void FreeDisplayModes(void)
{
    if (D3D.DisplayModes != nullptr) MemFree(D3D.DisplayModes);
    D3D.DisplayModes = nullptr;
    D3D.DisplayModeCount = 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: settings
//------------------------------------------------------------------------------------------------

int SetSoftwareOnly(int flag)
{
    // Refused during initialisation as well, because the choice may already have been used by
    // then.
    if (Library.Initialised || Library.Initialising) {
        return WriteLog("ソフトウエアのみで描画する設定はライブラリの初期化前にのみ変更できます\n");
    }
    GraphicsSettings.SoftwareOnly = flag != 0;
    return 0;
}

// Before start-up: what the start-up will try; after it: whether Direct3D draws.
int IsHardwareAccelerated(void)
{
    // The answer before start-up is an expectation: Direct3D can still fail to start, and the
    // answer then becomes 0.
    if (!GraphicsFlags.Started) return GraphicsSettings.SoftwareOnly ? 0 : 1;
    return GraphicsFlags.UsesDirect3D;
}

int SetBackgroundColour(int red, int green, int blue)
{
    // One channel outside 0 to 255 rejects the whole colour and leaves the present one unchanged.
    if (red < 0 || red > 255 || green < 0 || green > 255 || blue < 0 || blue > 255) {
        return WriteLogFormat("背景色の値が不正です R:%d G:%d B:%d", red, green, blue);
    }
    GraphicsSettings.BackgroundRed = red;
    GraphicsSettings.BackgroundGreen = green;
    GraphicsSettings.BackgroundBlue = blue;
    return 0;
}

int SetNoVerticalSync(int noVerticalSync)
{
    // FillPresentParameters reads this when it prepares a device, so a device that already exists
    // keeps its presentation interval.
    GraphicsSettings.NoVerticalSync = noVerticalSync != 0;
    return 0;
}

int SetMultiSampling(int type, int quality)
{
    // Checks the range alone. What the adapter supports is found out at device creation, where
    // ApplyMultiSampling may lower the setting and store the lower value.
    if (type < D3DMULTISAMPLE_NONE || type > D3DMULTISAMPLE_16_SAMPLES || quality < 0) {
        return WriteLogFormat("マルチサンプルの設定が不正です タイプ:%d 品質:%d", type, quality);
    }
    GraphicsSettings.MultiSampleType = type;
    GraphicsSettings.MultiSampleQuality = quality;
    return 0;
}

int SetGraphicsAdapter(int adapter)
{
    // -1 is allowed and returns to the default adapter. Whether a higher number exists is not
    // checked here.
    if (adapter < -1) return WriteLogFormat("アダプタの番号が不正です %d", adapter);
    GraphicsSettings.UseAdapter = adapter >= 0;
    GraphicsSettings.AdapterIndex = adapter >= 0 ? adapter : 0;
    return 0;
}

int SetMultiThreadedDevice(int multiThreaded)
{
    // Read by ChooseBehaviourFlags, so it takes effect with the next device that is created.
    GraphicsSettings.MultiThreadedDevice = multiThreaded != 0;
    return 0;
}

int SetPreserveFpu(int preserve)
{
    // Direct3D 9 otherwise switches the calling thread's FPU to single precision. The setting goes
    // to both DirectDraw and the Direct3D device.
    GraphicsSettings.PreserveFpu = preserve != 0;
    return 0;
}

int SetDesktopCompositionMode(int mode)
{
    // Mode 0 has composition on in a window and off in full screen, mode 1 turns it on in a window
    // and leaves it alone in full screen, and mode 2 turns it off in both.
    if (mode < 0 || mode > 2) return WriteLogFormat("デスクトップコンポジションのモードが不正です %d", mode);
    GraphicsSettings.CompositionMode = mode;
    return 0;
}

int SetSoftwareVertexProcessing(int software)
{
    // Besides the vertex processing, this makes the library report no shader model and switches
    // multisampling off in SetupDirect3DDevice.
    GraphicsSettings.ForceSoftwareVertexProcessing = software != 0;
    return 0;
}

int SetZBufferSize(int width, int height)
{
    // Both sides 0 return to the automatic size of CreateZBuffer; a single 0 is refused because it
    // describes no buffer.
    if (width < 0 || height < 0 || (width == 0) != (height == 0)) {
        return WriteLogFormat("Ｚバッファのサイズが不正です %dx%d", width, height);
    }
    GraphicsSettings.ZBufferSizeSet = width > 0;
    GraphicsSettings.ZBufferWidth = width;
    GraphicsSettings.ZBufferHeight = height;
    return 0;
}

int SetZBufferDepth(int depth)
{
    // A depth of 16 equals the default. CreateZBuffer uses the value the next time it runs.
    if (depth != 16 && depth != 24 && depth != 32) return WriteLogFormat("Ｚバッファのビット深度が不正です %d", depth);
    GraphicsSettings.ZBufferDepthSet = 1;
    GraphicsSettings.ZBufferDepth = depth;
    return 0;
}

int SetMaxTextureSideLimit(int side)
{
    // 0 removes the limit; otherwise a power of two from 8 up is needed. A power of two shares no
    // bit with the number below it: 1024 & 1023 is 0, while 1000 & 999 is 992 and is refused.
    if (side != 0 && (side < 8 || (side & (side - 1)) != 0)) {
        return WriteLogFormat("テクスチャの最大サイズの制限値が不正です %d", side);
    }
    GraphicsSettings.MaxTextureSideLimit = side;
    return 0;
}
