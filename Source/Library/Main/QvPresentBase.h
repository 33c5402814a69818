// QvPresentBase: the arithmetic and decisions of screen modes and presentation, free of the
// platform.
//
// Owns the stored screen and draw sizes, the normalisation of a screen-mode request and the
// result of setting one, the source and destination rectangles of a present, the vertical-blank
// wait (with the clock and the waits handed in) and the measuring of the blank's period, the
// check of a screen-lock rectangle, the row width of the software present's DIB, and the pixels
// and bitmap of the layered-window update. Uses QvBaseImage and QvNumber. See docs/DRAWING.md.
#ifndef QV_PRESENT_BASE_H
#define QV_PRESENT_BASE_H

#include <stdint.h>

#include "QvBaseImage.h"

//------------------------------------------------------------------------------------------------
// Screen modes
//------------------------------------------------------------------------------------------------

struct SCREEN_MODE {
    int Width, Height, Bits, Refresh;
};

struct SCREEN_SIZE {
    int ScreenWidth, ScreenHeight;    // as given
    int DrawWidth, DrawHeight;
};
// The sizes StoreScreenSize keeps: the draw size is the screen size (0 counting as 640 and 480),
// or 320 x 240 when emulation is on and that size is 640 x 480.
void ComputeStoredScreenSize(int width, int height, int emulation, SCREEN_SIZE *size);

struct SCREEN_REQUEST_INPUTS {
    int Windowed;
    int Force;
    int AutoEmulation;       // the 640 x 480 full screen shows a 320 x 240 drawing
    SCREEN_MODE Current;     // the screen's present size, bits and refresh rate
    SCREEN_MODE Asked;       // -1 in a field keeps the current value
};

struct SCREEN_REQUEST {
    SCREEN_MODE Mode;        // what to set
    int AutoEmulation;
    int Changed;             // 0: nothing to do
};
// Steps 2-4 of a mode change: the 320 x 240 emulation, -1 keeping the current value, and whether
// anything changes (a change of the emulation alone counts).
void NormaliseScreenRequest(const SCREEN_REQUEST_INPUTS *inputs, SCREEN_REQUEST *request);

// SetScreenMode's arguments: width and height above 0, bits 8, 16 or 32. 0 or -1.
int CheckScreenModeArguments(int width, int height, int bits);

struct SCREEN_MODE_OUTCOME {
    SCREEN_MODE Asked;
    SCREEN_MODE Now;                     // the screen after the change
    int ReportedWidth, ReportedHeight;   // the size QueryScreenState gives (320 x 240 emulated)
    int Windowed;
    int ModeChanged;                     // the mode changed during the call
};
// SetScreenMode's result: 0 when the asked mode is in place, -2 when the library fell back to
// 640 x 480, else -1.
int DecideScreenModeResult(const SCREEN_MODE_OUTCOME *outcome);

//------------------------------------------------------------------------------------------------
// Presenting
//------------------------------------------------------------------------------------------------

struct PRESENT_INPUTS {
    int Windowed;
    int Emulation;                   // the 320 x 240 emulation flag (in effect on a 640 x 480 screen)
    int Direct3D;                    // the Direct3D present (not the layered window's)
    int ScreenWidth, ScreenHeight;
    int DrawWidth, DrawHeight;
    int DisplayAreaEnabled;
    IMAGE_RECT DisplayArea;
    double RateX, RateY;             // the window size rates; not above 0 counts as 1
    int HasToolBar;
    int ClientHeight;
};

struct PRESENT_RECTS {
    IMAGE_RECT Source, Dest;
};
void ComputePresentRects(const PRESENT_INPUTS *inputs, PRESENT_RECTS *rects);
// The part of a present inside a rectangle of the window: the destination cut to it and the
// source part that lands there (its edges rounded outwards, inside the source). 0, or -1 when the
// rectangle misses the destination or a rectangle is empty.
int MapPresentPart(const PRESENT_RECTS *rects, const IMAGE_RECT *window, PRESENT_RECTS *part);

// The vertical blank ------------------------------------------------------------------------------

#define QV_VSYNC_UNKNOWN -1
#define QV_VSYNC_MEASURE_MAX 60           // intervals measured at most
#define QV_VSYNC_PERIOD_MIN 2000          // periods outside these microseconds are not believed
#define QV_VSYNC_PERIOD_MAX 100000

// The clock and the waits of the vertical-blank wait; times in microseconds.
struct VBLANK_CLOCK {
    int64_t (*Now)(void *context);
    void (*Sleep)(void *context, int milliseconds);
    void (*WaitBlank)(void *context);    // blocks until the next vertical blank begins
    void *Context;
};
// Time after a blank from which the blocking wait is used: period - 3000, or 4000 unknown.
int64_t VerticalBlankThreshold(int64_t period);
// Sleeps in 1 ms steps until the threshold has passed since *lastBlank (at most threshold / 1000
// + 2 of them, so a stalled clock cannot hold the caller), then waits for the blank and records
// its time in *lastBlank. A last blank in the future counts as long past.
void WaitVerticalBlankWith(const VBLANK_CLOCK *clock, int64_t period, int64_t *lastBlank);

struct VSYNC_MEASURE {
    int64_t Previous, Sum;
    int Count, Taken;
    int64_t Period;                      // QV_VSYNC_UNKNOWN until found
};
void StartVSyncMeasure(VSYNC_MEASURE *measure);
// Adds one interval between blanks: one within 999 us of the previous counts, any other starts
// the count again; more than 9 counted give the period (their mean). 1 when the measure is over
// (a period found, or QV_VSYNC_MEASURE_MAX intervals taken), else 0.
int AddVSyncInterval(VSYNC_MEASURE *measure, int64_t interval);

// Reading the screen ------------------------------------------------------------------------------

// A lock rectangle of a width x height target: 0 <= left < right <= width and 0 <= top < bottom
// <= height (null: the whole target), copied to *out. 0 or -1.
int CheckLockRect(const IMAGE_RECT *rect, int width, int height, IMAGE_RECT *out);

// The software screen ------------------------------------------------------------------------------

// Pixels per row of the software screen: the width rounded up to 8 pixels at 16 bits, 4 at 32.
// -1 for other depths or widths.
int RoundScreenRowPixels(int width, int bits);
// The width a DIB must declare to read the image's rows as they lie: pitch / bytes per pixel.
// -1 when the rows are not DIB rows (2- or 4-byte pixels, a pitch of whole pixels and a multiple
// of 4, at least the width).
int DibWidthOfImage(const PIXEL_IMAGE *image);

// The layered window ------------------------------------------------------------------------------

// One row of width pixels in format to A8R8G8B8: the transparent colour (0x00RRGGBB) becomes 0,
// every other pixel opaque. R5G6B5 is compared with the colour in R5G6B5 and its channels scaled
// to 0-255; X8R8G8B8 by its low 24 bits; other layouts are converted first. 0, or -1 for a layout
// the conversion does not know.
int ConvertLayeredRow(const uint8_t *src, const COLOR_FORMAT *format, int width, uint32_t transparent,
                      uint32_t *dst);
// The bitmap of the layered window (top-down, bitmapWidth x bitmapHeight): captionHeight clear
// rows, then the image's rows. 0, or -1 when the image does not fit below the caption (nothing
// written) or its layout is unknown.
int FillLayeredBitmap(const PIXEL_IMAGE *image, uint32_t transparent, uint32_t *bits, int bitmapWidth,
                      int bitmapHeight, int captionHeight);
// 1 when the kept bitmap must be made again: there is none, or its size differs from the image's
// width and the image's height plus the caption's.
int LayeredBitmapNeedsRemake(int hasBitmap, int bitmapWidth, int bitmapHeight, int imageWidth,
                             int imageHeight, int captionHeight);

#endif
