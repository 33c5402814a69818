// QvPresent: presenting the drawn frame to the window (display area, 320 x 240 emulation, the
// window's size rates, the software and layered paths), the vertical blank, the front-screen timer,
// reading the screen's pixels, render-target slots, and the on-screen log. The rectangles and
// decisions come from QvPresentBase; screen modes are in QvScreenMode. Main thread only.
#ifndef QV_PRESENT_H
#define QV_PRESENT_H

#include <windows.h>
#include <d3d9.h>

#include "QvLib.h"

// While the front screen is the draw target a 32 ms window timer presents it; drawing's target
// selection switches it.
int StartFrontScreenTimer(int on);
// The timer's tick (the window procedure hands WM_TIMER with the timer's id here).
void OnFrontScreenTimer(void);
#define FRONT_SCREEN_TIMER_ID 0x7FFF

// SetRenderTarget through a cache of the 16 slots; slot 0 also sets the viewport to the surface.
int SelectRenderTargetSurface(IDirect3DSurface9 *surface, int slot);
// Forgets the slots (device loss, termination).
void ResetRenderTargetSlots(void);

// Waits for the next vertical blank, sleeping all but its last 3 ms (the period is measured at
// every device start, QvScreenMode).
int WaitVerticalBlank(void);

#endif
