// QvPresent: presenting the drawn frame to the window (display area, 320 x 240 emulation, the
// window's size rates, the software and layered paths), the vertical blank, the front-screen timer,
// reading the screen's pixels, render-target slots, and the on-screen log. The rectangles and
// decisions come from QvPresentBase; screen modes are in QvScreenMode. Main thread only.
#ifndef QV_PRESENT_H
#define QV_PRESENT_H

#include <windows.h>
#include <d3d9.h>

#include "../QvPresentBase.h"
#include "QvLib.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define RENDER_TARGET_SLOT_COUNT 16
#define LOG_SCREEN_LINE_COUNT 80
#define LOG_SCREEN_LINE_SIZE 255     // bytes of a line, its terminator included
#define LOG_SCREEN_FONT_SIZE 16      // pixels per line on the screen

// What a present leaves behind.
struct PRESENT_STATE {
    int Presenting;                  // a present runs
    int DrawingLog;                  // the on-screen log is being drawn (a present inside returns 0)
    int HasLastRects;                // the rectangles of the last windowed present are known
    IMAGE_RECT LastSource, LastDest; // window coordinates to screen coordinates (mouse positions)
    int FrontTimerRunning;
};

// The lock of LockScreenPixels: the surface locked directly, or the copy's surfaces.
struct SCREEN_LOCK {
    int Locked;
    int ReadOnly;
    int Software;                    // the pixels of a memory image (nothing to unlock)
    IDirect3DSurface9 *Surface;      // locked directly (a reference is held)
    IDirect3DSurface9 *Copy;         // system-memory copy of the rectangle (kept by the unit)
    IDirect3DSurface9 *Target;       // a writable copy goes back through it (kept by the unit)
    IDirect3DSurface9 *From;         // where the rectangle lies (a reference is held)
    RECT Rect;
};

// The on-screen log: 80 lines of text drawn over the frame while the display flag is set.
struct LOG_SCREEN {
    int Initialised;
    int Font;                        // -1 while none
    int FontLost;                    // 1: no usable font (the font's delete notification sets it)
    int FontSize;
    int Display;                     // the application's setting: draw the log at every present
    char Lines[LOG_SCREEN_LINE_COUNT * LOG_SCREEN_LINE_SIZE];    // line i at i x 255
    int WriteLine, WriteColumn;      // where the next byte goes
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

extern PRESENT_STATE PresentState;
extern SCREEN_LOCK ScreenLock;
extern LOG_SCREEN LogScreen;
// The clock and blank waits the vertical-blank wait and its measure use: the microsecond counter,
// Sleep and DirectDraw's WaitForVerticalBlank, unless a test puts its own here.
extern VBLANK_CLOCK VerticalBlankClock;
extern const VBLANK_CLOCK SystemVerticalBlankClock;
// Without Direct3D the screen is this memory image (pixels null while there is none).
extern PIXEL_IMAGE SoftwareScreen;

//------------------------------------------------------------------------------------------------
// Functions: presenting
//------------------------------------------------------------------------------------------------

// The inputs of the present rectangles for the current settings and window.
void GetPresentInputs(PRESENT_INPUTS *inputs);
// 1 when the window is presented through UpdateLayeredWindow with its transparent colour.
int IsTransColourWindow(void);
// The layered-window update from an image of the drawing (the window's bitmap is remade when its
// size no longer fits). 0 or -1.
int UpdateLayeredScreen(const PIXEL_IMAGE *image);
// The layered window's bitmap goes (the window's shut-down). Its size, 0 x 0 without one.
void ReleaseLayeredScreen(void);
void GetLayeredBitmapSize(int *width, int *height);

// The software screen of the current screen size and colour bits while Direct3D is not ready,
// none while it is (the graphics start-up and restart call it). 0 or -1.
int PrepareSoftwareScreen(void);
void ReleaseSoftwareScreen(void);
// What the device's release takes first: the screen lock and the render-target slots.
void ReleasePresentDeviceObjects(void);

//------------------------------------------------------------------------------------------------
// Functions: the front screen, render targets, the vertical blank
//------------------------------------------------------------------------------------------------

// While the front screen is the draw target a 32 ms window timer presents it; drawing's target
// selection switches it.
int StartFrontScreenTimer(int on);
// The timer's tick (the window procedure hands WM_TIMER with the timer's id here).
void OnFrontScreenTimer(void);
#define FRONT_SCREEN_TIMER_ID 0x7FFF
#define FRONT_SCREEN_TIMER_MS 32

// SetRenderTarget through a cache of the 16 slots; slot 0 also sets the viewport to the surface.
// Null unsets a slot other than 0.
int SelectRenderTargetSurface(IDirect3DSurface9 *surface, int slot);
// Unsets slots 1 to 15.
void ReleaseRenderTargetSlots(void);
// Forgets the slots (device loss, termination).
void ResetRenderTargetSlots(void);
IDirect3DSurface9 *GetRenderTargetSlot(int slot);

// A multisampled render-target graphic's drawing copied into its texture (when it stops being the
// draw target). 0 or -1.
int ResolveMultiSampleGraph(int handle);

// Waits for the next vertical blank, sleeping all but its last 3 ms (the period is measured at
// every device start, QvScreenMode). Public (QvLib.h).
int WaitVerticalBlank(void);

//------------------------------------------------------------------------------------------------
// Functions: the on-screen log
//------------------------------------------------------------------------------------------------

// The buffer's line i (a terminated text of at most 254 bytes), null outside 0 to 79.
const char *GetLogScreenLine(int line);
// The lines a screen of the current height shows: min(height / 16, 80), at least 1.
int CountLogScreenLinesShown(void);

#endif
