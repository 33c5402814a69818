// QvScreenMode: the screen mode: the stored screen size and colour depth, the change of the mode
// while the library runs, the full-screen change of the display resolution and its restore, the
// start-up's check that the display offers the full-screen mode, the display area, and the
// vertical-blank period.
#ifndef QV_SCREEN_MODE_H
#define QV_SCREEN_MODE_H

#include <windows.h>

#include "../QvPresentBase.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct VSYNC_STATE {
    long long PeriodMicroseconds;    // -1 while unknown
    long long LastBlankTime;         // microseconds, of the last wait that returned
};

struct SCREEN_MODE_STATE {
    int Changing;                    // ChangeScreenMode runs (text drawing does nothing meanwhile)
};

// ChangeDisplaySettingsA, or a test's stand-in for a display that refuses modes.
typedef LONG (*CHANGE_DISPLAY_SETTINGS)(DEVMODEA *mode, DWORD flags);

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

extern VSYNC_STATE VSync;
extern SCREEN_MODE_STATE ScreenModeState;
extern CHANGE_DISPLAY_SETTINGS ChangeDisplaySettingsCall;
LONG SystemChangeDisplaySettings(DEVMODEA *mode, DWORD flags);

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// The screen size as stored in the settings: the draw size follows (320 x 240 for 640 x 480 in
// emulation); 0 counts as 640 and 480.
int StoreScreenSize(int width, int height);
// The screen size a window shows: the setting, 640 x 480 while it is 0.
int GetScreenWidth(void);
int GetScreenHeight(void);
// 1 while the 640 x 480 screen shows a 320 x 240 drawing.
int IsScreenEmulated(void);
// The screen's size, colour bits (16 while 0) and refresh rate as they stand.
SCREEN_MODE GetCurrentScreenMode(void);
// The size the application sees (320 x 240 in emulation) and the colour bits (16 while 0). 0.
int QueryScreenState(int *width, int *height, int *colorBits);

// Applies the screen size, colour bits and refresh rate to the display (CDS_FULLSCREEN, then
// without the refresh rate, then a refused 320 x 240 as an emulated 640 x 480). 0 or -1.
int ChangeDisplayMode(void);
// Gives the desktop its own mode back when ChangeDisplayMode changed it. 0.
int RestoreDisplayMode(void);

// The start-up's check in full screen: the configured mode must be one of the display's, or it
// falls back to 32 bits (640 x 480 x 16), emulation (320 x 240) or the windowed mode. 0.
int CheckFullScreenDisplayMode(void);

// The vertical-blank period of the display, in microseconds (-1 when unknown), measured through
// the blank waits of VerticalBlankClock (QvPresent); waits that never block are not believed and
// the display's refresh rate stands in.
void MeasureVSyncPeriod(void);

// The display area inside the screen the present shows: 0 with *area, -1 when none is set or it
// lies outside the screen.
int GetShownDisplayArea(IMAGE_RECT *area);

#endif
