// QvScreenMode: the screen mode as the graphics set-up applies it.
//
// Owns the vertical-blank state and the small pieces of the screen mode the device set-up needs:
// storing the screen size (with the 320 x 240 emulation), the full-screen change of the display
// resolution and its restore, the start-up's check of the full-screen mode against the display's
// modes, the vertical-blank period, and the screen-mode setter. Uses Win32, the graphics settings,
// flags and display-mode list (QvGraphicsDevice), the window (QvWindow, QvLibrary), the log.
#include "QvScreenMode.h"

#include "../QvLib.h"
#include "../QvLog.h"
#include "QvGraphicsDevice.h"
#include "QvLibrary.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

VSYNC_STATE VSync = {-1, 0};

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static int IsEmulation320(void) { return GraphicsSettings.Emulation320Asked || GraphicsSettings.Emulation320Auto; }

static int ConfiguredBits(void) { return GraphicsSettings.ColorBits != 0 ? GraphicsSettings.ColorBits : 16; }

static DEVMODEA DisplayModeRecord(void)
{
    DEVMODEA mode = {};
    mode.dmSize = sizeof(mode);
    mode.dmPelsWidth = (DWORD)GetScreenWidth();
    mode.dmPelsHeight = (DWORD)GetScreenHeight();
    mode.dmBitsPerPel = (DWORD)GraphicsSettings.ColorBits;
    mode.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;
    if (GraphicsSettings.RefreshRate > 0) {
        mode.dmFields |= DM_DISPLAYFREQUENCY;
        mode.dmDisplayFrequency = (DWORD)GraphicsSettings.RefreshRate;
    }
    return mode;
}

// A 320 x 240 screen the display refuses is shown as 640 x 480, drawn at 320 x 240 and doubled.
static int ChangeTo640x480Emulation(DEVMODEA *mode)
{
    if (GetScreenWidth() != 320 || GetScreenHeight() != 240) return -1;
    GraphicsSettings.Emulation320Auto = 1;
    StoreScreenSize(640, 480);
    mode->dmPelsWidth = 640;
    mode->dmPelsHeight = 480;
    if (ChangeDisplaySettingsA(mode, 0) != DISP_CHANGE_SUCCESSFUL) return -1;
    RefreshWindowSize();
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int StoreScreenSize(int width, int height)
{
    if (width <= 0) width = 640;
    if (height <= 0) height = 480;
    GraphicsSettings.ScreenWidth = width;
    GraphicsSettings.ScreenHeight = height;
    int emulated = IsEmulation320() && width == 640 && height == 480;
    GraphicsSettings.DrawWidth = emulated ? 320 : width;
    GraphicsSettings.DrawHeight = emulated ? 240 : height;
    return 0;
}

int GetScreenWidth(void) { return GraphicsSettings.ScreenWidth > 0 ? GraphicsSettings.ScreenWidth : 640; }
int GetScreenHeight(void) { return GraphicsSettings.ScreenHeight > 0 ? GraphicsSettings.ScreenHeight : 480; }

int QueryScreenState(int *width, int *height, int *colorBits)
{
    int emulated = IsEmulation320() && GetScreenWidth() == 640 && GetScreenHeight() == 480;
    if (width != nullptr) *width = emulated ? 320 : GetScreenWidth();
    if (height != nullptr) *height = emulated ? 240 : GetScreenHeight();
    if (colorBits != nullptr) *colorBits = ConfiguredBits();
    return 0;
}

int ChangeDisplayMode(void)
{
    WriteLogFormat("画面モードの変更処理を開始します %u x %u  %u bit ", (unsigned)GetScreenWidth(),
                   (unsigned)GetScreenHeight(), (unsigned)GraphicsSettings.ColorBits);
    IncreaseLogIndent();
    if (GraphicsSettings.ColorBits != 16 && GraphicsSettings.ColorBits != 32) {
        DecreaseLogIndent();
        return -1;
    }
    WriteLog("画面解像度を変更します... ");
    DEVMODEA mode = DisplayModeRecord();
    if (ChangeDisplaySettingsA(&mode, CDS_FULLSCREEN) != DISP_CHANGE_SUCCESSFUL) {
        // A refresh rate the display refuses is dropped.
        mode.dmFields &= ~(DWORD)DM_DISPLAYFREQUENCY;
        mode.dmDisplayFrequency = 0;
        GraphicsSettings.RefreshRate = 0;
        if (ChangeDisplaySettingsA(&mode, 0) != DISP_CHANGE_SUCCESSFUL && ChangeTo640x480Emulation(&mode) != 0) {
            WriteLog("画面モードの変更に失敗しました\n");
            DecreaseLogIndent();
            return -1;
        }
    }
    GraphicsFlags.DisplayModeChanged = 1;
    WriteLog("成功しました\n");
    DecreaseLogIndent();
    return 0;
}

int RestoreDisplayMode(void)
{
    if (!GraphicsFlags.DisplayModeChanged) return 0;
    ChangeDisplaySettingsA(nullptr, 0);
    GraphicsFlags.DisplayModeChanged = 0;
    return 0;
}

int CheckFullScreenDisplayMode(void)
{
    for (;;) {
        int width = GetScreenWidth(), height = GetScreenHeight(), bits = ConfiguredBits();
        WriteLogFormat("設定されている画面設定 %dx%d %dbit color", width, height, bits);
        if (HasDisplayMode(width, height, bits)) break;
        WriteLogFormat("対応している画面モードなし");
        if (width == 640 && height == 480 && bits == 16) {
            SetScreenMode(640, 480, 32, GraphicsSettings.RefreshRate);
            continue;
        }
        if (width == 320 && height == 240 && !GraphicsSettings.SoftwareOnly) break;
        ChangeWindowMode(TRUE);
        break;
    }
    if (GetScreenWidth() == 320 && GetScreenHeight() == 240 && !WindowSettings.Windowed) {
        GraphicsSettings.Emulation320Auto = 1;
        StoreScreenSize(640, 480);
    }
    return 0;
}

// The display's refresh rate stands for the period: a measure through DirectDraw's blank waits
// means nothing where they return at once.
void MeasureVSyncPeriod(void)
{
    VSync.PeriodMicroseconds = -1;
    DEVMODEA mode = {};
    mode.dmSize = sizeof(mode);
    if (EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode) && mode.dmDisplayFrequency > 1) {
        VSync.PeriodMicroseconds = 1000000 / (long long)mode.dmDisplayFrequency;
    }
}

//------------------------------------------------------------------------------------------------
// Public functions
//------------------------------------------------------------------------------------------------

// Before start-up the mode is only stored; afterwards the device is rebuilt in it.
int SetScreenMode(int width, int height, int colorBits, int refreshRate)
{
    if (width <= 0 || height <= 0 || (colorBits != 8 && colorBits != 16 && colorBits != 32)) {
        return WriteLogFormat("SetScreenMode に不正な画面モードが指定されました %dx%d %dbit", width, height, colorBits);
    }
    if (refreshRate < 0) refreshRate = 0;
    if (!Library.Initialised) {
        StoreScreenSize(width, height);
        GraphicsSettings.ColorBits = colorBits;
        GraphicsSettings.RefreshRate = refreshRate;
        return 0;
    }
    if (RestartGraphicsSystem(colorBits, 1, width, height, refreshRate) != 0) return -1;
    return GraphicsSettings.ScreenWidth == width && GraphicsSettings.ScreenHeight == height ? 0 : -1;
}
