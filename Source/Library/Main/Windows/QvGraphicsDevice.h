// QvGraphicsDevice: the Direct3D 9 side of the library: loading d3d9 and DirectDraw 7, the device
// and its fall-backs, the capability summary, the texture format table, the depth buffer, the
// colour-conversion volume texture, restart after device loss or a mode change, and the display
// modes. Everything else in graphics reads the settings, the objects, the caps and the formats
// declared here. Main thread only (load threads go through main-thread requests).
#ifndef QV_GRAPHICS_DEVICE_H
#define QV_GRAPHICS_DEVICE_H

#include <windows.h>
#include <d3d9.h>
#include <ddraw.h>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// The screen and device settings the set-up reads. One global instance, GraphicsSettings.
struct GRAPHICS_SETTINGS {
    int ScreenWidth, ScreenHeight;       // back-buffer size; 640 x 480 when 0 at start-up
    int DrawWidth, DrawHeight;           // logical drawing size (320 x 240 emulation differs)
    int ColorBits;                       // 16 or 32; 16 when 0 at start-up
    int RefreshRate;                     // full screen, 0 = the adapter's default
    int SoftwareOnly;                    // never start Direct3D (settable before start-up only)
    int DisplayAreaEnabled;              // only a part of the back buffer is shown
    RECT DisplayArea;
    int Emulation320Asked;               // the application asked for 320 x 240 emulation
    int Emulation320Auto;                // the start-up chose it (320 x 240 in full screen)
    int BackgroundRed, BackgroundGreen, BackgroundBlue;
    int NoVerticalSync;
    int MultiSampleType, MultiSampleQuality;
    int UseAdapter, AdapterIndex;
    int ForceSoftwareVertexProcessing;   // also clears the shader flags
    int MultiThreadedDevice;             // D3DCREATE_MULTITHREADED
    int PreserveFpu;                     // D3DCREATE_FPU_PRESERVE and DDSCL_FPUPRESERVE
    int CompositionMode;                 // 0 off in exclusive full screen, 1 never off, 2 always off
    int NoExtendedDevice;                // CreateDeviceEx failed once: plain IDirect3D9 from now on
    int ZBufferSizeSet, ZBufferWidth, ZBufferHeight;
    int ZBufferDepthSet, ZBufferDepth;   // 16, 24 or 32
    int MaxTextureSideLimit;             // the application lowers the largest texture side (0: none)
};

// The objects the device set-up owns; each is released and set to null when given up.
struct DISPLAY_MODE {
    int Width, Height, Bits, Refresh;
};

struct D3D_OBJECTS {
    HMODULE D3D9Module;
    IDirectDraw7 *DirectDraw;             // vertical-blank waits only
    IDirect3D9 *Direct3D;
    IDirect3D9Ex *Direct3DEx;             // the same object, when the extended interface exists
    IDirect3DDevice9 *Device;
    IDirect3DDevice9Ex *DeviceEx;         // the same device, on the extended path
    IDirect3DSwapChain9 *SwapChain;
    IDirect3DSurface9 *BackBuffer;        // swap chain 0, buffer 0
    IDirect3DSurface9 *SubBackBuffer;     // screen-sized render target, made on demand
    IDirect3DSurface9 *DepthSurface;
    IDirect3DVolumeTexture9 *ColorVolume; // 128 x 128 x 128 maximum-brightness table
    DISPLAY_MODE *DisplayModes;           // from the process heap, enumerated at first use
    int DisplayModeCount;
};

struct GRAPHICS_FLAGS {
    int Started;                  // InitializeGraphicsSystem ran
    int Direct3DReady;            // device created and the depth buffer exists
    int ShadersUsable;            // programmable shaders are used
    int HardwareVertexProcessing;
    int FilterCheckPassed;
    int SceneBegun;
    int UseBackBufferLock;        // screen read-back locks the back buffer directly
    int DisplayModeChanged;       // the start-up changed the display mode; termination restores it
    // The swap effect is DISCARD (multisampling): Direct3D 9 then refuses source and destination
    // rectangles in Present, so presentation passes none and scales nothing itself.
    int PresentWithoutRectangles;
    int BackBufferLockable;       // D3DPRESENTFLAG_LOCKABLE_BACKBUFFER was given (no multisampling)
    int UsesDirect3D;             // the last device start-up got Direct3D (IsHardwareAccelerated)
};

// Filled once per device from GetDeviceCaps.
struct DEVICE_CAPS_INFO {
    D3DCAPS9 Caps;
    int MaxTextureSize;               // min(width, height), each 256 when the driver says 0
    int TexturePow2;                  // D3DPTEXTURECAPS_POW2
    int TextureNonPow2Conditional;    // D3DPTEXTURECAPS_NONPOW2CONDITIONAL
    int TextureSquareOnly;            // D3DPTEXTURECAPS_SQUAREONLY
    int StageTempRegister;            // D3DPMISCCAPS_TSSARGTEMP
    int NativeBlendOp;                // D3DPMISCCAPS_BLENDOP (subtraction is emulated without it)
    int MaxPrimitiveCount, MaxVertexIndex;
    int RenderTargetCount;            // NumSimultaneousRTs, at most 16
    int VertexShader20, PixelShader20, VertexShader30, PixelShader30;
    DWORD HalVertexShaderVersion;     // of the HAL caps read before the device, for the log
};

// One format per kind of surface. A texture's format index is its slot minus one
// (Color16Format is index 0 ... DrawTwoF32Format index 24).
enum TEXTURE_FORMAT_SLOT {
    ScreenFormat,
    Color16Format, Color32Format, Alpha16Format, Alpha32Format, AlphaTest16Format, AlphaTest32Format,
    Compressed1Format, Compressed2Format, Compressed3Format, Compressed4Format, Compressed5Format,
    Draw16Format, Draw32Format, DrawAlpha32Format,
    DrawAbgrI16Format, DrawAbgrF16Format, DrawAbgrF32Format,
    DrawOneI8Format, DrawOneI16Format, DrawOneF16Format, DrawOneF32Format,
    DrawTwoI8Format, DrawTwoI16Format, DrawTwoF16Format, DrawTwoF32Format,
    ScreenDrawFormat, ScreenAlphaTestFormat,
    ZBuffer16Format, ZBuffer24Format, ZBuffer32Format,
    TEXTURE_FORMAT_SLOT_COUNT
};

// Callbacks an application registers around a restart (each with its own argument).
typedef void (*GRAPHICS_RESTART_CALLBACK)(void *userValue);
// The function that reloads the graphics' contents after a restart.
typedef void (*GRAPHICS_RESTORE_FUNCTION)(void);

// The Direct3D calls the set-up decides with. Every format choice, caps read and device creation
// goes through this table, so that a test can stand in for a driver that refuses something;
// DefaultDirect3DCalls call the objects themselves.
struct DIRECT3D_CALLS {
    HRESULT (*CheckDeviceFormat)(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                 DWORD usage, D3DRESOURCETYPE resourceType, D3DFORMAT format);
    HRESULT (*CheckDepthStencilMatch)(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type,
                                      D3DFORMAT adapterFormat, D3DFORMAT targetFormat, D3DFORMAT depthFormat);
    HRESULT (*CheckDeviceMultiSampleType)(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, D3DFORMAT format,
                                          BOOL windowed, D3DMULTISAMPLE_TYPE multiSample, DWORD *levels);
    UINT (*GetAdapterModeCount)(IDirect3D9 *direct3D, UINT adapter, D3DFORMAT format);
    HRESULT (*GetAdapterDisplayMode)(IDirect3D9 *direct3D, UINT adapter, D3DDISPLAYMODE *mode);
    // The HAL caps of the adapter, read before a device exists.
    HRESULT (*GetAdapterCaps)(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, D3DCAPS9 *caps);
    HRESULT (*CreateDevice)(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                            D3DPRESENT_PARAMETERS *parameters, IDirect3DDevice9 **device);
    HRESULT (*CreateDeviceEx)(IDirect3D9Ex *direct3D, UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                              D3DPRESENT_PARAMETERS *parameters, D3DDISPLAYMODEEX *mode,
                              IDirect3DDevice9Ex **device);
    HRESULT (*GetDeviceCaps)(IDirect3DDevice9 *device, D3DCAPS9 *caps);
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

extern GRAPHICS_SETTINGS GraphicsSettings;
extern D3D_OBJECTS D3D;
extern GRAPHICS_FLAGS GraphicsFlags;
extern DEVICE_CAPS_INFO DeviceCaps;
extern D3DFORMAT TextureFormats[TEXTURE_FORMAT_SLOT_COUNT];
extern DIRECT3D_CALLS Direct3DCalls;
extern const DIRECT3D_CALLS DefaultDirect3DCalls;

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// The graphics system: device, handle types, initial state. 0 or -1 (the library start-up fails).
int InitializeGraphicsSystem(void);
int TerminateGraphicsSystem(void);
// The device alone: -1 only when d3d9 or DirectDraw cannot start or a required mode change
// failed; a Direct3D failure returns 0 with Direct3D not ready.
int InitializeGraphicsDevice(void);
int TerminateGraphicsDevice(void);
// newMode 1 applies a new screen mode; 0 rebuilds after a lost device and keeps the mode.
int RestartGraphicsSystem(int colorBits, int newMode, int width, int height, int refreshRate);
int RestoreGraphicsSystem(void);

int GetShaderModel(void);                 // 0, 200 or 300
IDirect3DDevice9 *GetDirect3DDevice(void);
IDirectDraw7 *GetDirectDraw(void);
int IsDirect3DReady(void);
// The largest texture side the library uses: the device's, lowered by MaxTextureSideLimit.
int GetMaxTextureSide(void);

int CreateZBuffer(void);
int MakeSubBackBuffer(void);

// The restart's callbacks (null removes one). 0.
int SetGraphicsRestartCallbacks(GRAPHICS_RESTART_CALLBACK beforeRestart, void *beforeValue,
                                GRAPHICS_RESTART_CALLBACK afterRestore, void *afterValue);
// The restore function: the library's own (RestoreGraphicHandles) until the application sets
// one; null means none, and a display change the device cannot follow then closes the window.
int SetGraphicsRestoreFunction(GRAPHICS_RESTORE_FUNCTION restore);
// The start-up's step: the library's own, unless the application chose one before.
void InstallDefaultGraphicsRestore(void);
// Back to the library's own, as if the application had never chosen.
void ResetGraphicsRestoreFunction(void);
int HasGraphicsRestoreFunction(void);

// Steps of the device start-up, also run on their own by tests.
int CreateDirect3DObject(void);
int SetupDirect3DDevice(void);
int CreateDirect3DDevice(void);
// Lowers *type (and *quality) until the format and D3DFMT_D16 accept them; strict gives up at once.
int AdjustMultiSampleType(D3DFORMAT format, D3DMULTISAMPLE_TYPE *type, DWORD *quality, int strict);
int ChooseTextureFormats(void);
int RunBackBufferLockTest(void);
// The side of the lock test's square: 256, halved while it exceeds the screen (0 for no screen).
int LockTestSide(int width, int height);
int CreateColorVolumeTexture(void);
// Writes the maximum-brightness table into level 0 of a 128 x 128 x 128 X8R8G8B8 volume. 0 or -1.
int FillColorVolume(IDirect3DVolumeTexture9 *volume);
// The maximum-brightness colour of (r, g, b) as 0xFFRRGGBB.
DWORD MaxBrightnessColor(int red, int green, int blue);
// The D3DFMT_ name of a format the set-up knows, "" for others.
const char *GetFormatName(D3DFORMAT format);

// What a full-screen deactivation and a restart release first: every device resource of the
// graphics, then the device. 0.
int ReleaseGraphicsDevice(void);
// Ends the scene drawing began, so that the device can be tested or released.
void EndSceneIfBegun(void);

// The display modes of more than 15 bits, enumerated at the first use.
int CountDisplayModes(void);
int ReadDisplayMode(int index, int *width, int *height, int *bits, int *refresh);
int HasDisplayMode(int width, int height, int bits);
void FreeDisplayModes(void);

int SetSoftwareOnly(int flag);
int IsHardwareAccelerated(void);

#endif
