// QvPresentBase: screen-mode requests, present rectangles, the vertical blank, screen reading and
// the layered window's pixels.
//
// Every size sum is taken in 64 bits; the clock is handed in, so the waits are tested with a clock
// of the test's own.
#include "QvPresentBase.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "QvNumber.h"

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static int IsSize(const SCREEN_MODE &mode, int width, int height)
{
    return mode.Width == width && mode.Height == height;
}

static int SameMode(const SCREEN_MODE &a, const SCREEN_MODE &b)
{
    return a.Width == b.Width && a.Height == b.Height && a.Bits == b.Bits && a.Refresh == b.Refresh;
}

// Only -1 means "keep the current value"; 0 and other negative values pass through unchanged.
static int KeepOr(int asked, int current) { return asked == -1 ? current : asked; }

// draw size x rate truncated toward zero; a rate that is not a positive number counts as 1.
static int ScaleByRate(int size, double rate)
{
    // The negated test also catches NaN, for which rate > 0.0 is false.
    if (!(rate > 0.0) || std::isinf(rate)) return size;
    const int scaled = DoubleToInt(size * rate);
    // A product outside the int range leaves the size unscaled instead of passing INT_MIN on as a
    // width or height.
    return scaled == INT_CONVERSION_INVALID ? size : scaled;
}

static int IsRgb565(const COLOR_FORMAT *format)
{
    return format->BytesPerPixel == 2 && format->RedMask == 0xF800 && format->GreenMask == 0x07E0 &&
           format->BlueMask == 0x001F;
}

static int IsXrgb8(const COLOR_FORMAT *format)
{
    return format->BytesPerPixel == 4 && format->RedMask == 0x00FF0000 && format->GreenMask == 0x0000FF00 &&
           format->BlueMask == 0x000000FF;
}

static void KeyOutRgb565(const uint8_t *src, int width, uint32_t transparent, uint32_t *dst)
{
    // The key is cut to 5, 6 and 5 bits, so 0xFF00FF and 0xF800F8 both become 0xF81F. Comparing
    // before the pixel is widened keeps the match exact.
    const uint32_t key = ((transparent >> 16 & 0xFF) >> 3) << 11 | ((transparent >> 8 & 0xFF) >> 2) << 5 |
                         (transparent & 0xFF) >> 3;
    for (int x = 0; x < width; x++) {
        const uint32_t pixel = ReadLittle16(src + 2 * x);
        if (pixel == key) {
            dst[x] = 0;
            continue;
        }
        // Scaling by 255 / 31 and 255 / 63 makes a full channel exactly 255, where a plain shift
        // would stop at 248 or 252.
        const uint32_t red = (pixel >> 11) * 255 / 31, green = (pixel >> 5 & 63) * 255 / 63,
                       blue = (pixel & 31) * 255 / 31;
        dst[x] = 0xFF000000u | red << 16 | green << 8 | blue;
    }
}

// dst already A8R8G8B8 (or the X8R8G8B8 source): key out and make the rest opaque.
static void KeyOutArgb(const uint8_t *src, int width, uint32_t transparent, uint32_t *dst)
{
    for (int x = 0; x < width; x++) {
        // The pixel is read whole before dst[x] is written, so src and dst may be the same row, as
        // in ConvertLayeredRow's last step. The source's top byte is ignored.
        const uint32_t colour = ReadLittle32(src + 4 * x) & 0x00FFFFFFu;
        dst[x] = colour == (transparent & 0x00FFFFFFu) ? 0 : 0xFF000000u | colour;
    }
}

// offset of a destination edge scaled into the source: floor (outwards for a left or top edge) or
// ceiling (for a right or bottom edge), in 64 bits.
static int ScaleEdge(int sourceStart, int64_t offset, int64_t sourceSize, int64_t destSize, int roundUp)
{
    const int64_t product = offset * sourceSize;
    int64_t scaled = product / destSize;
    // Rounds up only when the division left a remainder. Scaling 640 to 320, offset 1 gives 0 as a
    // left edge and 1 as a right edge, while offset 2 gives 1 for both.
    if (roundUp && scaled * destSize != product) scaled++;
    return (int)(sourceStart + scaled);
}

//------------------------------------------------------------------------------------------------
// Functions: screen modes
//------------------------------------------------------------------------------------------------

void ComputeStoredScreenSize(int width, int height, int emulation, SCREEN_SIZE *size)
{
    size->ScreenWidth = width;
    size->ScreenHeight = height;
    // Only the drawing size gets the 640 x 480 default; the screen size keeps its 0. A 0 x 0
    // request with emulation on therefore stores a 0 x 0 screen and a 320 x 240 drawing.
    const int drawWidth = width == 0 ? 640 : width, drawHeight = height == 0 ? 480 : height;
    const int emulated = emulation && drawWidth == 640 && drawHeight == 480;
    size->DrawWidth = emulated ? 320 : drawWidth;
    size->DrawHeight = emulated ? 240 : drawHeight;
}

// Fills in the -1 fields first, so that the size tests see a complete mode. The raw asked values
// are still needed afterwards, to tell "keep the size" from an explicit 640 x 480.
void NormaliseScreenRequest(const SCREEN_REQUEST_INPUTS *inputs, SCREEN_REQUEST *request)
{
    const SCREEN_MODE &current = inputs->Current, &asked = inputs->Asked;
    SCREEN_MODE mode = {KeepOr(asked.Width, current.Width), KeepOr(asked.Height, current.Height),
                        KeepOr(asked.Bits, current.Bits), KeepOr(asked.Refresh, current.Refresh)};
    int emulation = inputs->AutoEmulation;
    if (!inputs->Windowed && IsSize(mode, 320, 240)) {
        // No display shows 320 x 240: the full screen is 640 x 480 with the drawing doubled.
        emulation = 1;
        mode.Width = 640;
        mode.Height = 480;
    } else {
        // Going windowed from the emulated full screen keeps the drawing's size.
        if (inputs->Windowed && inputs->Force && emulation && IsSize(current, 640, 480) &&
            IsSize(mode, 640, 480)) {
            // emulation still holds the incoming state here; it is cleared just below, because the
            // request is for a window.
            mode.Width = 320;
            mode.Height = 240;
        }
        // Any size asked for (or a window) ends the emulation; only -1, -1 keeps it.
        if (inputs->Windowed || !IsSize(mode, 640, 480) || asked.Width != -1 || asked.Height != -1) {
            emulation = 0;
        }
    }
    request->Mode = mode;
    request->AutoEmulation = emulation;
    // Compares the adjusted mode. Asking explicitly for 640 x 480 while it is emulated leaves the
    // mode equal but turns emulation from 1 to 0, which counts as a change.
    request->Changed = inputs->Force || !SameMode(mode, current) || emulation != inputs->AutoEmulation;
}

// 0 accepts, -1 refuses. A width or height of -1 fails here, so "keep" values must be filled in
// before the check.
int CheckScreenModeArguments(int width, int height, int bits)
{
    if (width <= 0 || height <= 0) return -1;
    return bits == 8 || bits == 16 || bits == 32 ? 0 : -1;
}

// Returns 0 when the asked mode was reached, -2 when the mode changed but ended at the 640 x 480
// fallback, and -1 otherwise. Success is tested first, so a 640 x 480 that was asked for and
// reached gives 0, not -2.
int DecideScreenModeResult(const SCREEN_MODE_OUTCOME *outcome)
{
    const SCREEN_MODE &asked = outcome->Asked, &now = outcome->Now;
    const int sizeMatches = outcome->ReportedWidth == asked.Width && outcome->ReportedHeight == asked.Height;
    // Depth and refresh rate count only for a window; for the full screen a matching size is
    // enough.
    if (sizeMatches && (!outcome->Windowed || (now.Bits == asked.Bits && now.Refresh == asked.Refresh))) {
        return 0;
    }
    const int fellBack = IsSize(now, 640, 480) && (!outcome->Windowed || (now.Bits == 16 && now.Refresh == 0));
    return outcome->ModeChanged && fellBack ? -2 : -1;
}

//------------------------------------------------------------------------------------------------
// Functions: presenting
//------------------------------------------------------------------------------------------------

void ComputePresentRects(const PRESENT_INPUTS *inputs, PRESENT_RECTS *rects)
{
    const int emulated = inputs->Emulation && inputs->ScreenWidth == 640 && inputs->ScreenHeight == 480;
    if (emulated) {
        rects->Source = IMAGE_RECT{0, 0, 320, 240};
    } else if (inputs->DisplayAreaEnabled) {
        rects->Source = inputs->DisplayArea;
    } else {
        rects->Source = IMAGE_RECT{0, 0, inputs->ScreenWidth, inputs->ScreenHeight};
    }

    if (!inputs->Windowed) {
        rects->Dest = IMAGE_RECT{0, 0, inputs->ScreenWidth, inputs->ScreenHeight};
    } else if (emulated) {
        rects->Dest = IMAGE_RECT{0, 0, inputs->DrawWidth, inputs->DrawHeight};
    } else {
        // A 640-wide drawing at rate 1.5 becomes 960 wide; at rate 0 it stays 640.
        rects->Dest = IMAGE_RECT{0, 0, ScaleByRate(inputs->DrawWidth, inputs->RateX),
                                 ScaleByRate(inputs->DrawHeight, inputs->RateY)};
    }
    if (inputs->HasToolBar) {
        // Keeps the height and aligns the picture with the bottom of the client area: height 480
        // in a client height of 510 gives Top 30 and Bottom 510. A client area lower than the
        // picture makes Top negative.
        const int height = rects->Dest.Bottom - rects->Dest.Top;
        rects->Dest.Top = inputs->ClientHeight - height;
        rects->Dest.Bottom = inputs->ClientHeight;
    }
    // Direct3D draws the emulated 320 x 240 into a 640 x 480 back buffer.
    if (inputs->Direct3D && emulated) {
        // Must come last: it replaces the window size and the tool bar shift set above.
        rects->Source = IMAGE_RECT{0, 0, 320, 240};
        rects->Dest = IMAGE_RECT{0, 0, 640, 480};
    }
}

int MapPresentPart(const PRESENT_RECTS *rects, const IMAGE_RECT *window, PRESENT_RECTS *part)
{
    const IMAGE_RECT &src = rects->Source, &dst = rects->Dest;
    // Empty rectangles are refused before the scaling, which divides by the destination's width
    // and height. On -1, part is left untouched.
    if (src.Left >= src.Right || src.Top >= src.Bottom || dst.Left >= dst.Right || dst.Top >= dst.Bottom) return -1;
    IMAGE_RECT cut = {window->Left > dst.Left ? window->Left : dst.Left, window->Top > dst.Top ? window->Top : dst.Top,
                      window->Right < dst.Right ? window->Right : dst.Right,
                      window->Bottom < dst.Bottom ? window->Bottom : dst.Bottom};
    if (cut.Left >= cut.Right || cut.Top >= cut.Bottom) return -1;
    const int64_t sw = (int64_t)src.Right - src.Left, sh = (int64_t)src.Bottom - src.Top;
    const int64_t dw = (int64_t)dst.Right - dst.Left, dh = (int64_t)dst.Bottom - dst.Top;
    part->Dest = cut;
    // Left and top round down, right and bottom up, so partly covered source pixels are included.
    // With 320 source pixels across 640, a cut from 101 to 201 reads 50 to 101. As the cut lies
    // inside the destination, the result stays inside the source.
    part->Source = IMAGE_RECT{ScaleEdge(src.Left, cut.Left - dst.Left, sw, dw, 0),
                              ScaleEdge(src.Top, cut.Top - dst.Top, sh, dh, 0),
                              ScaleEdge(src.Left, cut.Right - dst.Left, sw, dw, 1),
                              ScaleEdge(src.Top, cut.Bottom - dst.Top, sh, dh, 1)};
    return 0;
}

// Times are in microseconds. A period of 16667 gives 13667, leaving the last 3000 to WaitBlank; a
// period of 3000 or less gives no sleeping at all.
int64_t VerticalBlankThreshold(int64_t period) { return period < 0 ? 4000 : period - 3000; }

void WaitVerticalBlankWith(const VBLANK_CLOCK *clock, int64_t period, int64_t *lastBlank)
{
    const int64_t threshold = VerticalBlankThreshold(period);
    int64_t elapsed = clock->Now(clock->Context) - *lastBlank;
    // A negative elapsed time means the clock went back, so *lastBlank is useless and the next
    // blank is awaited at once.
    if (elapsed < 0 || elapsed >= threshold) {
        clock->WaitBlank(clock->Context);
        *lastBlank = clock->Now(clock->Context);
        clock->Sleep(clock->Context, 0);
        return;
    }
    clock->Sleep(clock->Context, 0);
    // Whole sleeps of at least 1 ms each; the bound only matters to a clock that stands still.
    const int64_t maxSleeps = threshold / 1000 + 2;
    // For a threshold of 13667 the bound is 15 sleeps, enough to pass it at 1 ms each.
    for (int64_t i = 0; i < maxSleeps; i++) {
        elapsed = clock->Now(clock->Context) - *lastBlank;
        if (elapsed < 0 || elapsed >= threshold) break;
        clock->Sleep(clock->Context, 1);
    }
    clock->WaitBlank(clock->Context);
    *lastBlank = clock->Now(clock->Context);
}

void StartVSyncMeasure(VSYNC_MEASURE *measure)
{
    // Starting from 0, a first interval of 16667 fails the difference test and merely becomes the
    // reference, so ten close intervals must follow it.
    measure->Previous = 0;
    measure->Sum = 0;
    measure->Count = 0;
    measure->Taken = 0;
    measure->Period = QV_VSYNC_UNKNOWN;
}

// Returns 1 once measuring is over. Period may then still be QV_VSYNC_UNKNOWN, when the allowed
// number of intervals ran out without a steady run.
int AddVSyncInterval(VSYNC_MEASURE *measure, int64_t interval)
{
    if (measure->Period != QV_VSYNC_UNKNOWN || measure->Taken >= QV_VSYNC_MEASURE_MAX) return 1;
    measure->Taken++;
    const int64_t difference = interval - measure->Previous;
    // Each interval is compared with the one before it, not with the average, so a slow drift does
    // not break the run.
    if (difference >= -999 && difference <= 999 && interval > 0) {
        measure->Count++;
        measure->Sum += interval;
    } else {
        measure->Count = 0;
        measure->Sum = 0;
    }
    measure->Previous = interval;
    if (measure->Count > 9) {
        // Count is 10 here, since a run either ends the measurement or is reset at this point.
        const int64_t period = measure->Sum / measure->Count;
        if (period >= QV_VSYNC_PERIOD_MIN && period <= QV_VSYNC_PERIOD_MAX) {
            measure->Period = period;
            return 1;
        }
        // The run restarts but Previous is kept, so the next interval can already count.
        measure->Count = 0;
        measure->Sum = 0;
    }
    return measure->Taken >= QV_VSYNC_MEASURE_MAX;
}

//------------------------------------------------------------------------------------------------
// Functions: reading the screen and the software screen
//------------------------------------------------------------------------------------------------

int CheckLockRect(const IMAGE_RECT *rect, int width, int height, IMAGE_RECT *out)
{
    const IMAGE_RECT whole = {0, 0, width, height};
    const IMAGE_RECT r = rect != nullptr ? *rect : whole;
    // Also refuses a null rect when width is 0, since the whole area is then empty. *out is
    // written only on success.
    if (r.Left < 0 || r.Left >= r.Right || r.Right > width) return -1;
    if (r.Top < 0 || r.Top >= r.Bottom || r.Bottom > height) return -1;
    *out = r;
    return 0;
}

// Both steps make 16 bytes: 8 pixels of 2 bytes or 4 of 4. A width of 321 becomes 328 at 16 bits
// and 324 at 32 bits.
int RoundScreenRowPixels(int width, int bits)
{
    const int step = bits == 16 ? 8 : bits == 32 ? 4 : 0;
    if (step == 0 || width <= 0) return -1;
    const int64_t rounded = ((int64_t)width + step - 1) / step * step;
    return rounded > INT_MAX ? -1 : (int)rounded;
}

// Expresses the pitch as a width in pixels, so that a DIB of that width has the same row length. A
// 16-bit image 318 wide with a pitch of 640 gives 320. DIB rows are multiples of 4 bytes, hence
// the pitch % 4 test.
int DibWidthOfImage(const PIXEL_IMAGE *image)
{
    const int bytes = image->Format.BytesPerPixel;
    if ((bytes != 2 && bytes != 4) || image->Pitch <= 0 || image->Pitch % 4 != 0 || image->Pitch % bytes != 0) {
        return -1;
    }
    const int width = image->Pitch / bytes;
    return width >= image->Width && image->Width > 0 ? width : -1;
}

//------------------------------------------------------------------------------------------------
// Functions: the layered window
//------------------------------------------------------------------------------------------------

int ConvertLayeredRow(const uint8_t *src, const COLOR_FORMAT *format, int width, uint32_t transparent,
                      uint32_t *dst)
{
    if (width <= 0) return 0;
    if (IsRgb565(format)) {
        KeyOutRgb565(src, width, transparent, dst);
        return 0;
    }
    if (IsXrgb8(format)) {
        KeyOutArgb(src, width, transparent, dst);
        return 0;
    }
    // Other formats are first converted into dst, then keyed there in place, so the key is
    // compared with the converted 8-bit channels.
    COLOR_FORMAT argb;
    MakeArgb8Format(&argb);
    const IMAGE_RECT row = {0, 0, width, 1};
    if (ConvertPixels(dst, width * 4, &argb, src, 0, format, nullptr, 0, nullptr, 0, 0, &row, 0, 0, 0, 0, 0, 0,
                      0, 0) == -1) {
        return -1;
    }
    KeyOutArgb(reinterpret_cast<const uint8_t *>(dst), width, transparent, dst);
    return 0;
}

int FillLayeredBitmap(const PIXEL_IMAGE *image, uint32_t transparent, uint32_t *bits, int bitmapWidth,
                      int bitmapHeight, int captionHeight)
{
    // The image may be smaller than the bitmap; pixels to its right and rows below it are not
    // written.
    if (captionHeight < 0 || image->Width <= 0 || image->Height <= 0 || image->Width > bitmapWidth ||
        (int64_t)image->Height + captionHeight > bitmapHeight) {
        return -1;
    }
    // Zero is fully transparent, so the caption rows above the image show nothing.
    memset(bits, 0, (size_t)captionHeight * (size_t)bitmapWidth * 4);
    for (int y = 0; y < image->Height; y++) {
        uint32_t *row = bits + ((size_t)captionHeight + (size_t)y) * (size_t)bitmapWidth;
        if (ConvertLayeredRow(image->Pixels + (size_t)y * (size_t)image->Pitch, &image->Format, image->Width,
                              transparent, row) == -1) {
            // Rows converted before the failure stay in the bitmap.
            return -1;
        }
    }
    return 0;
}

// Demands an exact fit, where FillLayeredBitmap also accepts a larger bitmap, whose surplus would
// keep old pixels. A 480-high image under a 20-high caption needs a height of 500.
int LayeredBitmapNeedsRemake(int hasBitmap, int bitmapWidth, int bitmapHeight, int imageWidth,
                             int imageHeight, int captionHeight)
{
    return !hasBitmap || bitmapWidth != imageWidth || (int64_t)bitmapHeight != (int64_t)imageHeight + captionHeight;
}
