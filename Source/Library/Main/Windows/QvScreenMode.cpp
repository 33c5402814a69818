// QvScreenMode: the screen mode.
//
// Owns the vertical-blank period, the state of a mode change and the screen-mode pieces of the
// graphics: storing the screen size (with the 320 x 240 emulation), changing the mode while the
// library runs (the device rebuilt in it with its fall-backs), the full-screen change of the
// display resolution and its restore, the start-up's check of the full-screen mode against the
// display's modes, the display area, and the setters of the mode. The requests and results are
// decided by QvPresentBase. Uses Win32, the graphics settings, flags, restart and display-mode list
// (QvGraphicsDevice), the blank waits and render-target slots (QvPresent), drawing's batch and
// target (QvDraw), the window (QvWindow, QvLibrary), the log.
#include "QvScreenMode.h"

#include <shellapi.h>

#include "../QvLib.h"
#include "../QvLog.h"
#include "QvDraw.h"
#include "QvGraphicsDevice.h"
#include "QvLibrary.h"
#include "QvPresent.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// A blank wait that returns sooner than this after 5 ms of sleep did not wait for a blank.
#define VSYNC_NOT_BLOCKED_US 200
// This many such waits in a row end the measure.
#define VSYNC_NOT_BLOCKED_LIMIT 3
#define VSYNC_MEASURE_SLEEP_MS 5

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

VSYNC_STATE VSync = {-1, 0};
SCREEN_MODE_STATE ScreenModeState;

LONG SystemChangeDisplaySettings(DEVMODEA *mode, DWORD flags) { return ChangeDisplaySettingsA(mode, flags); }
CHANGE_DISPLAY_SETTINGS ChangeDisplaySettingsCall = SystemChangeDisplaySettings;

//------------------------------------------------------------------------------------------------
// Internal functions: the display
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
    if (ChangeDisplaySettingsCall(mode, 0) != DISP_CHANGE_SUCCESSFUL) return -1;
    RefreshWindowSize();
    return 0;
}

// The display's own refresh rate as the period, where the blank waits cannot measure it.
static long long RefreshRatePeriod(void)
{
    DEVMODEA mode = {};
    mode.dmSize = sizeof(mode);
    if (EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode) && mode.dmDisplayFrequency > 1) {
        return 1000000 / (long long)mode.dmDisplayFrequency;
    }
    return QV_VSYNC_UNKNOWN;
}

//------------------------------------------------------------------------------------------------
// Internal functions: changing the mode
//------------------------------------------------------------------------------------------------

static int SameMode(const SCREEN_MODE &a, const SCREEN_MODE &b)
{
    return a.Width == b.Width && a.Height == b.Height && a.Bits == b.Bits && a.Refresh == b.Refresh;
}

// -1 keeps a value; any other must make a mode.
static int CheckChangeArguments(int width, int height, int bits, int refresh)
{
    if ((width != -1 && width <= 0) || (height != -1 && height <= 0) ||
        (bits != -1 && bits != 8 && bits != 16 && bits != 32) || refresh < -1) {
        return WriteLogFormat("ChangeScreenMode に不正な画面モードが指定されました %dx%d %dbit %dHz", width, height,
                              bits, refresh);
    }
    return 0;
}

static void StoreScreenMode(const SCREEN_MODE &mode, int emulation)
{
    GraphicsSettings.Emulation320Auto = emulation;
    StoreScreenSize(mode.Width, mode.Height);
    GraphicsSettings.ColorBits = mode.Bits;
    GraphicsSettings.RefreshRate = mode.Refresh;
}

// The device rebuilt in the mode: the graphic handles stay and get their pixels back (the whole
// graphics system torn down would delete every one of them).
static int RebuildInMode(const SCREEN_MODE &mode, int emulation)
{
    GraphicsSettings.Emulation320Auto = emulation;
    return RestartGraphicsSystem(mode.Bits, 1, mode.Width, mode.Height, mode.Refresh);
}

// The asked mode (0), then the fall-backs (-1 once the previous mode is back); none left ends the
// program.
static int RebuildWithFallbacks(const SCREEN_MODE &asked, int emulation, const SCREEN_MODE &previous,
                                int previousEmulation)
{
    if (RebuildInMode(asked, emulation) == 0) return 0;
    if (asked.Width == 320 && asked.Height == 240 && !emulation) {
        const SCREEN_MODE doubled = {640, 480, asked.Bits, asked.Refresh};
        if (RebuildInMode(doubled, 1) == 0) return 0;
    }
    const SCREEN_MODE fallbacks[] = {previous, {previous.Width, previous.Height, 16, 0},
                                     {previous.Width, previous.Height, 32, 0}};
    for (const SCREEN_MODE &mode : fallbacks) {
        if (RebuildInMode(mode, previousEmulation) == 0) return -1;
    }
    EndWithMessage("予期せぬ画面モード変更不能現象が起きました2\n");
}

// Steps after the device is back: the window, the draw target and its slots, the dropped files.
static void FinishModeChange(void)
{
    if (WindowSettings.Windowed) RefreshWindowSize();
    // The default font came back with the restart (RecreateAllFonts), its settings kept.
    DecreaseLogIndent();
    WriteLog("画面モード変更処理は正常に終了しました\n");
    ProcessWindowMessages();
    ReselectDrawTarget();
    ReleaseRenderTargetSlots();
    HWND window = GetLibraryWindow();
    if (window != nullptr && !WindowSettings.UserWindowMode) DragAcceptFiles(window, WindowSettings.AcceptDroppedFiles);
}

static int ApplyScreenRequest(const SCREEN_REQUEST &request)
{
    const SCREEN_MODE previous = GetCurrentScreenMode();
    const int previousEmulation = GraphicsSettings.Emulation320Auto;
    const SCREEN_MODE &mode = request.Mode;
    if (!GraphicsFlags.Started || !(Library.Initialised || Library.Initialising)) {
        // Applied by the graphics start-up.
        StoreScreenMode(mode, request.AutoEmulation);
        return 0;
    }
    if (!WindowSettings.Windowed && !HasDisplayMode(mode.Width, mode.Height, mode.Bits)) {
        return WriteLogFormat("画面モード %dx%d %dbit はディスプレイが対応していません", mode.Width, mode.Height,
                              mode.Bits);
    }
    WriteLog("画面モード変更処理を開始します\n");
    IncreaseLogIndent();
    const int result = RebuildWithFallbacks(mode, request.AutoEmulation, previous, previousEmulation);
    FinishModeChange();
    return result;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int StoreScreenSize(int width, int height)
{
    if (width <= 0) width = 640;
    if (height <= 0) height = 480;
    SCREEN_SIZE size;
    ComputeStoredScreenSize(width, height, IsEmulation320(), &size);
    GraphicsSettings.ScreenWidth = size.ScreenWidth;
    GraphicsSettings.ScreenHeight = size.ScreenHeight;
    GraphicsSettings.DrawWidth = size.DrawWidth;
    GraphicsSettings.DrawHeight = size.DrawHeight;
    return 0;
}

int GetScreenWidth(void) { return GraphicsSettings.ScreenWidth > 0 ? GraphicsSettings.ScreenWidth : 640; }
int GetScreenHeight(void) { return GraphicsSettings.ScreenHeight > 0 ? GraphicsSettings.ScreenHeight : 480; }

int IsScreenEmulated(void) { return IsEmulation320() && GetScreenWidth() == 640 && GetScreenHeight() == 480; }

SCREEN_MODE GetCurrentScreenMode(void)
{
    return SCREEN_MODE{GetScreenWidth(), GetScreenHeight(), ConfiguredBits(), GraphicsSettings.RefreshRate};
}

int QueryScreenState(int *width, int *height, int *colorBits)
{
    int emulated = IsScreenEmulated();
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
    if (ChangeDisplaySettingsCall(&mode, CDS_FULLSCREEN) != DISP_CHANGE_SUCCESSFUL) {
        // A refresh rate the display refuses is dropped.
        mode.dmFields &= ~(DWORD)DM_DISPLAYFREQUENCY;
        mode.dmDisplayFrequency = 0;
        GraphicsSettings.RefreshRate = 0;
        if (ChangeDisplaySettingsCall(&mode, 0) != DISP_CHANGE_SUCCESSFUL && ChangeTo640x480Emulation(&mode) != 0) {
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
    ChangeDisplaySettingsCall(nullptr, 0);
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

void MeasureVSyncPeriod(void)
{
    const VBLANK_CLOCK &clock = VerticalBlankClock;
    VSync.PeriodMicroseconds = QV_VSYNC_UNKNOWN;
    clock.WaitBlank(clock.Context);
    int64_t last = clock.Now(clock.Context);
    VSYNC_MEASURE measure;
    StartVSyncMeasure(&measure);
    int notBlocked = 0, done = 0;
    while (!done) {
        const int64_t before = clock.Now(clock.Context);
        clock.WaitBlank(clock.Context);
        const int64_t now = clock.Now(clock.Context);
        // Where the wait returns at once (no DirectDraw, or a system without blank waits) the
        // intervals would measure the sleeps.
        notBlocked = now - before < VSYNC_NOT_BLOCKED_US ? notBlocked + 1 : 0;
        if (notBlocked >= VSYNC_NOT_BLOCKED_LIMIT) break;
        done = AddVSyncInterval(&measure, now - last);
        last = now;
        if (!done) clock.Sleep(clock.Context, VSYNC_MEASURE_SLEEP_MS);
    }
    VSync.PeriodMicroseconds = measure.Period != QV_VSYNC_UNKNOWN ? measure.Period : RefreshRatePeriod();
    VSync.LastBlankTime = last;
    WaitVerticalBlank();
}

int GetShownDisplayArea(IMAGE_RECT *area)
{
    if (!GraphicsSettings.DisplayAreaEnabled) return -1;
    const RECT &r = GraphicsSettings.DisplayArea;
    IMAGE_RECT clipped = {r.left, r.top, r.right < GetScreenWidth() ? r.right : GetScreenWidth(),
                          r.bottom < GetScreenHeight() ? r.bottom : GetScreenHeight()};
    if (clipped.Left >= clipped.Right || clipped.Top >= clipped.Bottom) return -1;
    *area = clipped;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions
//------------------------------------------------------------------------------------------------

int ChangeScreenMode(int width, int height, int colorBits, int force, int refreshRate)
{
    if (CheckChangeArguments(width, height, colorBits, refreshRate) != 0) return -1;
    ScreenModeState.Changing = 1;
    FlushDrawBatch();
    SCREEN_REQUEST_INPUTS inputs = {WindowSettings.Windowed, force != 0, GraphicsSettings.Emulation320Auto,
                                    GetCurrentScreenMode(), {width, height, colorBits, refreshRate}};
    SCREEN_REQUEST request;
    NormaliseScreenRequest(&inputs, &request);
    const int result = request.Changed ? ApplyScreenRequest(request) : 0;
    ScreenModeState.Changing = 0;
    return result;
}

// Before start-up the mode is only stored; afterwards the device is rebuilt in it.
int SetScreenMode(int width, int height, int colorBits, int refreshRate)
{
    if (CheckScreenModeArguments(width, height, colorBits) != 0) {
        return WriteLogFormat("SetScreenMode に不正な画面モードが指定されました %dx%d %dbit", width, height, colorBits);
    }
    if (refreshRate < 0) refreshRate = 0;
    if (!Library.Initialised) {
        StoreScreenSize(width, height);
        GraphicsSettings.ColorBits = colorBits;
        GraphicsSettings.RefreshRate = refreshRate;
        return 0;
    }
    const SCREEN_MODE before = GetCurrentScreenMode();
    const int emulatedBefore = IsScreenEmulated();
    ChangeScreenMode(width, height, colorBits, 0, refreshRate);
    SCREEN_MODE_OUTCOME outcome = {};
    outcome.Asked = SCREEN_MODE{width, height, colorBits, refreshRate};
    outcome.Now = GetCurrentScreenMode();
    QueryScreenState(&outcome.ReportedWidth, &outcome.ReportedHeight, nullptr);
    outcome.Windowed = WindowSettings.Windowed;
    outcome.ModeChanged = !SameMode(before, outcome.Now) || emulatedBefore != IsScreenEmulated();
    return DecideScreenModeResult(&outcome);
}

int SetDisplayArea(int enabled, int x1, int y1, int x2, int y2)
{
    if (!enabled) {
        GraphicsSettings.DisplayAreaEnabled = 0;
        return 0;
    }
    if (x1 < 0 || y1 < 0 || x1 >= x2 || y1 >= y2) {
        return WriteLogFormat("表示領域の指定が不正です (%d,%d)-(%d,%d)", x1, y1, x2, y2);
    }
    GraphicsSettings.DisplayAreaEnabled = 1;
    GraphicsSettings.DisplayArea = RECT{x1, y1, x2, y2};
    return 0;
}
