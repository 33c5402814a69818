// QvScreenMode: the screen mode as the graphics set-up applies it: the stored screen size and
// colour depth, the full-screen change of the display resolution and its restore, the start-up's
// check that the display offers the full-screen mode, and the vertical-blank period.
#ifndef QV_SCREEN_MODE_H
#define QV_SCREEN_MODE_H

#include <windows.h>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct VSYNC_STATE {
    long long PeriodMicroseconds;          // -1 while unknown
    unsigned long long LastBlankTime;      // microseconds, of the last wait that returned
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

extern VSYNC_STATE VSync;

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// The screen size as stored in the settings: the draw size follows (320 x 240 for 640 x 480 in
// emulation); 0 counts as 640 and 480.
int StoreScreenSize(int width, int height);
// The screen size a window shows: the setting, 640 x 480 while it is 0.
int GetScreenWidth(void);
int GetScreenHeight(void);
// The size the application sees (320 x 240 in emulation) and the colour bits (16 while 0). 0.
int QueryScreenState(int *width, int *height, int *colorBits);

// Applies the screen size, colour bits and refresh rate to the display (CDS_FULLSCREEN, then
// without the refresh rate). 0 or -1.
int ChangeDisplayMode(void);
// Gives the desktop its own mode back when ChangeDisplayMode changed it. 0.
int RestoreDisplayMode(void);

// The start-up's check in full screen: the configured mode must be one of the display's, or it
// falls back to 32 bits (640 x 480 x 16), emulation (320 x 240) or the windowed mode. 0.
int CheckFullScreenDisplayMode(void);

// The vertical-blank period of the display, in microseconds (-1 when unknown).
void MeasureVSyncPeriod(void);

int SetScreenMode(int width, int height, int colorBits, int refreshRate);

#endif
