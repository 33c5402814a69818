// Presentation arithmetic: stored sizes and screen-mode requests, SetScreenMode's result, present
// rectangles, the vertical-blank wait on a display model with its own clock, the period measure,
// screen-lock rectangles, the software DIB's rows, and the layered window's pixels and bitmap.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QvBaseImage.h"
#include "QvPresentBase.h"

namespace {

//------------------------------------------------------------------------------------------------
// Screen modes
//------------------------------------------------------------------------------------------------

TEST(ScreenMode, StoredSizeEmulatesOnlyA640By480Screen)
{
    struct Case {
        // A width or height of 0 means unspecified: the drawing then takes 640 or 480 for it
        // before the emulation is applied, so 640 x 0 with emulation draws at 320 x 240, and 0 x
        // 600 without it at 640 x 600.
        int width, height, emulation, drawWidth, drawHeight;
    } cases[] = {{0, 0, 0, 640, 480},     {0, 0, 1, 320, 240},     {640, 480, 1, 320, 240},
                 {640, 480, 0, 640, 480}, {800, 600, 1, 800, 600}, {0, 600, 0, 640, 600},
                 {640, 0, 1, 320, 240},   {320, 240, 1, 320, 240}};
    for (const Case &c : cases) {
        SCREEN_SIZE size;
        ComputeStoredScreenSize(c.width, c.height, c.emulation, &size);
        // The screen size keeps what was passed in, zeros included; the defaults go only into the
        // draw size.
        EXPECT_EQ(size.ScreenWidth, c.width);
        EXPECT_EQ(size.ScreenHeight, c.height);
        EXPECT_EQ(size.DrawWidth, c.drawWidth) << c.width << "x" << c.height << " " << c.emulation;
        EXPECT_EQ(size.DrawHeight, c.drawHeight) << c.width << "x" << c.height << " " << c.emulation;
    }
}

TEST(ScreenMode, RequestsAreNormalised)
{
    struct Case {
        // emulation is the state before the request, and emulationAfter below the state it leaves.
        int windowed, force, emulation;
        // Width, height, bits and refresh, in that order.
        SCREEN_MODE current, asked;
        SCREEN_MODE mode;
        // Three things can set changed: a different mode, a different emulation state, or force.
        // The last row asks for exactly the current windowed mode and still reports 1, because
        // force is set.
        int emulationAfter, changed;
    } cases[] = {
        // Full screen 320 x 240 is a 640 x 480 display with the emulation.
        {0, 0, 0, {640, 480, 16, 0}, {320, 240, 16, 0}, {640, 480, 16, 0}, 1, 1},
        {0, 0, 1, {640, 480, 16, 0}, {320, 240, 16, 0}, {640, 480, 16, 0}, 1, 0},
        // -1 keeps each value, and keeps the emulation.
        {0, 0, 1, {640, 480, 16, 0}, {-1, -1, 32, -1}, {640, 480, 32, 0}, 1, 1},
        {0, 0, 0, {800, 600, 32, 75}, {-1, -1, -1, -1}, {800, 600, 32, 75}, 0, 0},
        {0, 0, 0, {800, 600, 32, 75}, {1024, -1, -1, 60}, {1024, 600, 32, 60}, 0, 1},
        // Asking for 640 x 480 itself, or any other size, ends the emulation (a change even at the
        // same display size: the draw size changes).
        {0, 0, 1, {640, 480, 16, 0}, {640, 480, 16, 0}, {640, 480, 16, 0}, 0, 1},
        {0, 0, 1, {640, 480, 16, 0}, {800, 600, -1, -1}, {800, 600, 16, 0}, 0, 1},
        // Going windowed from the emulated full screen keeps the drawing's 320 x 240.
        {1, 1, 1, {640, 480, 16, 0}, {-1, -1, -1, -1}, {320, 240, 16, 0}, 0, 1},
        {1, 0, 1, {640, 480, 16, 0}, {-1, -1, -1, -1}, {640, 480, 16, 0}, 0, 1},
        {1, 0, 0, {640, 480, 16, 0}, {320, 240, -1, -1}, {320, 240, 16, 0}, 0, 1},
        {1, 0, 0, {640, 480, 16, 0}, {640, 480, 16, 0}, {640, 480, 16, 0}, 0, 0},
        {1, 1, 0, {640, 480, 16, 0}, {640, 480, 16, 0}, {640, 480, 16, 0}, 0, 1},
    };
    for (const Case &c : cases) {
        // Filled by position, so this list has to follow the member order of
        // SCREEN_REQUEST_INPUTS.
        SCREEN_REQUEST_INPUTS in = {c.windowed, c.force, c.emulation, c.current, c.asked};
        SCREEN_REQUEST r;
        NormaliseScreenRequest(&in, &r);
        const std::string label = std::to_string(c.asked.Width) + "x" + std::to_string(c.asked.Height) + " windowed " +
                                  std::to_string(c.windowed) + " force " + std::to_string(c.force) + " emulation " +
                                  std::to_string(c.emulation);
        EXPECT_EQ(r.Mode.Width, c.mode.Width) << label;
        EXPECT_EQ(r.Mode.Height, c.mode.Height) << label;
        EXPECT_EQ(r.Mode.Bits, c.mode.Bits) << label;
        EXPECT_EQ(r.Mode.Refresh, c.mode.Refresh) << label;
        EXPECT_EQ(r.AutoEmulation, c.emulationAfter) << label;
        EXPECT_EQ(r.Changed, c.changed) << label;
    }
}

TEST(ScreenMode, ArgumentsAndResult)
{
    // Zero and negative sizes are refused, and so is a depth of 24. Sizes have no lower limit
    // beyond that, as the 1 x 1 case shows.
    EXPECT_EQ(CheckScreenModeArguments(0, 480, 16), -1);
    EXPECT_EQ(CheckScreenModeArguments(640, 0, 16), -1);
    EXPECT_EQ(CheckScreenModeArguments(-640, 480, 32), -1);
    EXPECT_EQ(CheckScreenModeArguments(640, 480, 24), -1);
    EXPECT_EQ(CheckScreenModeArguments(640, 480, 8), 0);
    EXPECT_EQ(CheckScreenModeArguments(1, 1, 32), 0);

    struct Case {
        // now is the mode in force after the attempt, which need not be the one asked for.
        SCREEN_MODE asked, now;
        // Success is judged by the reported size, not by now: the emulated row asks for 320 x 240
        // while the display stands at 640 x 480, and returns 0. A result of -2 marks a changed
        // screen that ended at 640 x 480 instead of the size asked for. In a window this also
        // takes a depth other than the requested one: 16 bits gives -2, the requested 32 gives -1.
        int reportedWidth, reportedHeight, windowed, changed, result;
    } cases[] = {
        {{640, 480, 16, 0}, {640, 480, 16, 0}, 640, 480, 0, 1, 0},
        {{320, 240, 16, 0}, {640, 480, 16, 0}, 320, 240, 0, 1, 0},      // the emulated full screen
        {{800, 600, 32, 0}, {800, 600, 32, 0}, 800, 600, 1, 1, 0},
        {{800, 600, 32, 0}, {800, 600, 16, 0}, 800, 600, 1, 1, -1},     // windowed: bits must match
        {{800, 600, 32, 60}, {800, 600, 32, 0}, 800, 600, 0, 1, 0},     // full screen: the size is enough
        {{1024, 768, 32, 0}, {640, 480, 32, 0}, 640, 480, 0, 1, -2},
        {{1024, 768, 32, 0}, {640, 480, 16, 0}, 640, 480, 1, 1, -2},
        {{1024, 768, 32, 0}, {640, 480, 32, 0}, 640, 480, 1, 1, -1},
        {{1024, 768, 32, 0}, {640, 480, 32, 0}, 640, 480, 0, 0, -1},     // nothing changed: no fall-back
        {{1024, 768, 32, 0}, {800, 600, 32, 0}, 800, 600, 0, 1, -1},
    };
    for (const Case &c : cases) {
        SCREEN_MODE_OUTCOME o = {c.asked, c.now, c.reportedWidth, c.reportedHeight, c.windowed, c.changed};
        EXPECT_EQ(DecideScreenModeResult(&o), c.result)
            << c.asked.Width << "x" << c.asked.Height << " -> " << c.now.Width << "x" << c.now.Height << " windowed "
            << c.windowed;
    }
}

//------------------------------------------------------------------------------------------------
// Present rectangles
//------------------------------------------------------------------------------------------------

TEST(Present, SourceAndDestinationRectangles)
{
    struct Case {
        // area selects the fixed rectangle passed in below as the source, in place of the whole
        // drawing. For the emulated drawing in a window, direct3D decides the destination: 640 x
        // 480 with it, 320 x 240 without.
        int windowed, emulation, direct3D, screenW, screenH, drawW, drawH, area;
        // Scale factors for the window. 0 and NaN count as 1, and full screen ignores both, so 2.0
        // leaves 800 x 600 as it is.
        double rateX, rateY;
        // With a tool bar the picture is aligned to the bottom of the client area: 520 - 480 puts
        // its top at 40, and at half size 520 - 240 puts it at 280.
        int toolBar, clientHeight;
        IMAGE_RECT source, dest;
    } cases[] = {
        {1, 0, 1, 640, 480, 640, 480, 0, 1.0, 1.0, 0, 0, {0, 0, 640, 480}, {0, 0, 640, 480}},
        {1, 0, 1, 640, 480, 640, 480, 0, 1.5, 1.5, 0, 0, {0, 0, 640, 480}, {0, 0, 960, 720}},
        // Truncated toward zero: 213.12 and 159.84.
        {1, 0, 1, 640, 480, 640, 480, 0, 0.333, 0.333, 0, 0, {0, 0, 640, 480}, {0, 0, 213, 159}},
        {1, 0, 0, 640, 480, 640, 480, 0, 2.0, 0.5, 0, 0, {0, 0, 640, 480}, {0, 0, 1280, 240}},
        {1, 0, 1, 640, 480, 640, 480, 0, 0.0, NAN, 0, 0, {0, 0, 640, 480}, {0, 0, 640, 480}},
        {0, 0, 1, 800, 600, 800, 600, 0, 2.0, 2.0, 0, 0, {0, 0, 800, 600}, {0, 0, 800, 600}},
        {0, 1, 1, 640, 480, 320, 240, 0, 1.0, 1.0, 0, 0, {0, 0, 320, 240}, {0, 0, 640, 480}},
        {0, 1, 0, 640, 480, 320, 240, 0, 1.0, 1.0, 0, 0, {0, 0, 320, 240}, {0, 0, 640, 480}},
        {0, 0, 1, 640, 480, 640, 480, 1, 1.0, 1.0, 0, 0, {100, 50, 420, 290}, {0, 0, 640, 480}},
        {1, 0, 1, 640, 480, 640, 480, 0, 1.0, 1.0, 1, 520, {0, 0, 640, 480}, {0, 40, 640, 520}},
        {1, 0, 1, 640, 480, 640, 480, 0, 0.5, 0.5, 1, 520, {0, 0, 640, 480}, {0, 280, 320, 520}},
        {1, 1, 0, 640, 480, 320, 240, 0, 1.0, 1.0, 0, 0, {0, 0, 320, 240}, {0, 0, 320, 240}},
        {1, 1, 1, 640, 480, 320, 240, 0, 1.0, 1.0, 0, 0, {0, 0, 320, 240}, {0, 0, 640, 480}},
        {0, 1, 1, 800, 600, 800, 600, 0, 1.0, 1.0, 0, 0, {0, 0, 800, 600}, {0, 0, 800, 600}},   // no 640 x 480
    };
    for (const Case &c : cases) {
        // The area rectangle is handed over in every row, so rows with area 0 also check that it
        // is ignored.
        PRESENT_INPUTS in = {c.windowed, c.emulation, c.direct3D, c.screenW, c.screenH, c.drawW, c.drawH, c.area,
                             {100, 50, 420, 290}, c.rateX, c.rateY, c.toolBar, c.clientHeight};
        PRESENT_RECTS r;
        ComputePresentRects(&in, &r);
        const std::string label = "windowed " + std::to_string(c.windowed) + " emulation " +
                                  std::to_string(c.emulation) + " rate " + std::to_string(c.rateX);
        // Edges are compared one by one, so that a failure names the edge that is off.
        EXPECT_EQ(r.Source.Left, c.source.Left) << label;
        EXPECT_EQ(r.Source.Top, c.source.Top) << label;
        EXPECT_EQ(r.Source.Right, c.source.Right) << label;
        EXPECT_EQ(r.Source.Bottom, c.source.Bottom) << label;
        EXPECT_EQ(r.Dest.Left, c.dest.Left) << label;
        EXPECT_EQ(r.Dest.Top, c.dest.Top) << label;
        EXPECT_EQ(r.Dest.Right, c.dest.Right) << label;
        EXPECT_EQ(r.Dest.Bottom, c.dest.Bottom) << label;
    }
}

// A part of the window presents the source pixels that land there: each destination pixel's
// centre, mapped back through the present's scaling, falls inside the part's source, which never
// leaves the whole source and is at most one pixel larger than the exact image of the part.
TEST(Present, WindowPartMapsBackToTheSourceItShows)
{
    struct Case {
        // Right and bottom edges are exclusive. Source edges are widened to whole pixels: at
        // double size a window edge of 301 maps to 150.5 and becomes 151. The source offset is
        // added after the scaling, so 64 in the fourth row becomes 100 + 32 = 132.
        IMAGE_RECT source, dest, window;
        // -1 means there is nothing to present: the window misses the picture, or one of the
        // rectangles is empty.
        int result;
        IMAGE_RECT partSource, partDest;
    } cases[] = {
        {{0, 0, 640, 480}, {0, 0, 640, 480}, {10, 20, 110, 220}, 0, {10, 20, 110, 220}, {10, 20, 110, 220}},
        {{0, 0, 640, 480}, {0, 0, 1280, 960}, {100, 100, 301, 300}, 0, {50, 50, 151, 150}, {100, 100, 301, 300}},
        {{0, 0, 320, 240}, {0, 0, 640, 480}, {-50, -50, 1000, 1000}, 0, {0, 0, 320, 240}, {0, 0, 640, 480}},
        {{100, 50, 420, 290}, {0, 0, 640, 480}, {0, 0, 64, 48}, 0, {100, 50, 132, 74}, {0, 0, 64, 48}},
        {{0, 0, 640, 480}, {0, 40, 640, 520}, {0, 0, 640, 40}, -1, {}, {}},      // above the picture
        {{0, 0, 640, 480}, {0, 0, 640, 480}, {50, 50, 50, 60}, -1, {}, {}},      // empty
        {{0, 0, 640, 480}, {0, 0, 0, 0}, {0, 0, 10, 10}, -1, {}, {}},
    };
    for (const Case &c : cases) {
        const PRESENT_RECTS rects = {c.source, c.dest};
        PRESENT_RECTS part = {};
        ASSERT_EQ(MapPresentPart(&rects, &c.window, &part), c.result) << c.window.Left << "," << c.window.Top;
        // The failing rows hold empty rectangles as placeholders, not as expected output.
        if (c.result != 0) continue;
        // Comparing vectors makes gtest print all four edges when they differ.
        EXPECT_EQ(std::vector<int>({part.Source.Left, part.Source.Top, part.Source.Right, part.Source.Bottom}),
                  std::vector<int>({c.partSource.Left, c.partSource.Top, c.partSource.Right, c.partSource.Bottom}));
        EXPECT_EQ(std::vector<int>({part.Dest.Left, part.Dest.Top, part.Dest.Right, part.Dest.Bottom}),
                  std::vector<int>({c.partDest.Left, c.partDest.Top, c.partDest.Right, c.partDest.Bottom}));
    }
    std::mt19937 random(5);
    for (int round = 0; round < 2000; round++) {
        // The 1 + keeps every size above zero, so no round can produce an empty picture. Source
        // and destination sizes are drawn separately, which gives both enlarging and shrinking,
        // with different factors for the two axes.
        const int sw = 1 + (int)(random() % 900), sh = 1 + (int)(random() % 700);
        const int dw = 1 + (int)(random() % 2000), dh = 1 + (int)(random() % 1500);
        // Right and bottom are only fillers here; the next line works them out from the size.
        const IMAGE_RECT source = {(int)(random() % 50), (int)(random() % 50), 0, 0};
        const PRESENT_RECTS rects = {{source.Left, source.Top, source.Left + sw, source.Top + sh}, {0, 0, dw, dh}};
        // The corner lies inside the destination and the window is at least one pixel wide and
        // high, so they overlap and the call must return 0. The far edges may run past the picture
        // and then have to be clipped.
        const int x = (int)(random() % (unsigned)dw), y = (int)(random() % (unsigned)dh);
        const IMAGE_RECT window = {x, y, x + 1 + (int)(random() % 300), y + 1 + (int)(random() % 300)};
        PRESENT_RECTS part;
        ASSERT_EQ(MapPresentPart(&rects, &window, &part), 0);
        ASSERT_GE(part.Source.Left, rects.Source.Left);
        ASSERT_LE(part.Source.Right, rects.Source.Right);
        ASSERT_GE(part.Source.Top, rects.Source.Top);
        ASSERT_LE(part.Source.Bottom, rects.Source.Bottom);
        // The mapping only increases from left to right, so checking the first and last pixel
        // covers those between them.
        for (int px : {part.Dest.Left, part.Dest.Right - 1}) {
            // Half a pixel is added to reach the centre. For the doubled picture above,
            // destination pixel 300 maps to 300.5 / 2 = 150.25, inside a source that ends at 151.
            const double sx = rects.Source.Left + (px + 0.5) * sw / dw;
            ASSERT_GE(sx, part.Source.Left) << round;
            // Strictly below, because Right is the first column outside the part.
            ASSERT_LT(sx, part.Source.Right) << round;
        }
        for (int py : {part.Dest.Top, part.Dest.Bottom - 1}) {
            const double sy = rects.Source.Top + (py + 0.5) * sh / dh;
            ASSERT_GE(sy, part.Source.Top) << round;
            ASSERT_LT(sy, part.Source.Bottom) << round;
        }
        // The cast avoids integer division, which would drop the fraction this check depends on.
        // An exact right edge of 150.5 allows 151 but not 152.
        const double exactLeft = rects.Source.Left + (double)part.Dest.Left * sw / dw;
        const double exactRight = rects.Source.Left + (double)part.Dest.Right * sw / dw;
        ASSERT_GT(part.Source.Left, exactLeft - 1) << round;
        ASSERT_LT(part.Source.Right, exactRight + 1) << round;
    }
}

//------------------------------------------------------------------------------------------------
// The vertical blank, on a display model with its own clock
//------------------------------------------------------------------------------------------------

struct Display {
    // Time in microseconds. It moves only through Sleep, WaitBlank and the tests themselves, so
    // the number of sleeps can be worked out exactly.
    int64_t now = 0;
    int64_t refresh = 16667;         // blanks begin at multiples of this
    // When false, sleeping no longer advances the time. WaitBlank still moves it, so the blocking
    // wait can end.
    bool clockMoves = true;
    int sleepOnes = 0, sleepZeros = 0, blanks = 0;
    int64_t blockedFor = 0;          // time spent in the last blocking wait
    std::vector<std::string> calls;

    // Static functions have no object of their own; they find the display through the context
    // pointer, which Clock() sets to this.
    static int64_t Now(void *context) { return static_cast<Display *>(context)->now; }
    static void Sleep(void *context, int ms)
    {
        Display *d = static_cast<Display *>(context);
        (ms == 0 ? d->sleepZeros : d->sleepOnes)++;
        d->calls.push_back(ms == 0 ? "sleep0" : "sleep1");
        // Sleep(0) costs 10 microseconds, and Sleep(1) costs 1050: the millisecond asked for plus
        // an overshoot of 50.
        if (d->clockMoves) d->now += ms == 0 ? 10 : 1000 * ms + 50;
    }
    static void WaitBlank(void *context)
    {
        Display *d = static_cast<Display *>(context);
        // The next multiple strictly after now. From 2000 that is 16667, and a call made exactly
        // at 16667 waits for 33334.
        const int64_t next = (d->now / d->refresh + 1) * d->refresh;
        d->blockedFor = next - d->now;
        d->now = next;
        d->blanks++;
        d->calls.push_back("blank");
    }
    // Holds a pointer to this display, so the display must stay in place for as long as the clock
    // is used.
    VBLANK_CLOCK Clock() { return VBLANK_CLOCK{Now, Sleep, WaitBlank, this}; }
};

TEST(VerticalBlank, ThresholdFromThePeriod)
{
    // The threshold is the period less 3000 microseconds, counted from the last blank. An unknown
    // period gives a fixed 4000.
    EXPECT_EQ(VerticalBlankThreshold(16667), 13667);
    EXPECT_EQ(VerticalBlankThreshold(QV_VSYNC_UNKNOWN), 4000);
    // Not raised to zero for very short periods. Elapsed time is already past a negative
    // threshold, so such a wait would go straight to the blank.
    EXPECT_EQ(VerticalBlankThreshold(2000), -1000);
}

TEST(VerticalBlank, SleepsUntilTheLastMillisecondsThenWaits)
{
    struct Case {
        // The threshold is compared with now - lastBlank. In the final row 3333 microseconds have
        // passed, 3343 after Sleep(0), and ten sleeps of 1050 bring it past 13667.
        int64_t period, now, lastBlank;
        // Worked out from the model's sleep costs; changing the 10 or the 1050 in Display::Sleep
        // changes these counts. With the unknown period, 1010 needs three sleeps to pass 4000.
        int sleepOnes;
        // The wait stores the time at which the blank arrived, and the next call measures from
        // there.
        int64_t lastAfter;
    } cases[] = {
        {16667, 2000, 0, 12, 16667},       // 2010 + 12 x 1050 passes 13667
        {16667, 13000, 0, 1, 16667},
        {16667, 15000, 0, 0, 16667},       // past the threshold: straight to the blocking wait
        {QV_VSYNC_UNKNOWN, 1000, 0, 3, 16667},
        {16667, 100, 1000000000, 0, 16667},  // a last blank in the future counts as long past
        {16667, 20000, 16667, 10, 33334},
    };
    for (const Case &c : cases) {
        Display d;
        d.now = c.now;
        int64_t last = c.lastBlank;
        const VBLANK_CLOCK clock = d.Clock();
        WaitVerticalBlankWith(&clock, c.period, &last);
        // One blocking wait per call, whether or not it slept before.
        EXPECT_EQ(d.blanks, 1) << c.now;
        EXPECT_EQ(d.sleepOnes, c.sleepOnes) << c.now;
        EXPECT_EQ(last, c.lastAfter) << c.now;
        // Sleep(0) opens a wait that sleeps, and follows one that did not.
        ASSERT_FALSE(d.calls.empty());
        if (c.sleepOnes > 0) {
            EXPECT_EQ(d.calls.front(), "sleep0");
            EXPECT_EQ(d.calls.back(), "blank");
        }
    }
}

TEST(VerticalBlank, FramesSleepAllButTheLastMillisecondsAndMissNoBlank)
{
    Display d;
    int64_t last = 0;
    std::mt19937 random(17);
    const VBLANK_CLOCK clock = d.Clock();
    for (int frame = 1; frame <= 200; frame++) {
        d.now += 1000 + (int64_t)(random() % 9000);     // the frame's drawing, 1-10 ms
        // last is both input and output, so each frame's wait depends on the blank stored by the
        // one before.
        WaitVerticalBlankWith(&clock, 16667, &last);
        // Blank number n must end frame n. A sleep that ran over a blank would put last one
        // refresh too far, and the error would remain in all later frames.
        ASSERT_EQ(last, frame * d.refresh) << frame;
        // The blocking wait covers at most the last 3 ms and the sleep that overshot.
        EXPECT_LE(d.blockedFor, 3000 + 1050 + 10) << frame;
    }
    // With the check on last, this shows that no frame waited for two blanks.
    EXPECT_EQ(d.blanks, 200);
}

TEST(VerticalBlank, AStalledClockCannotHoldTheCaller)
{
    Display d;
    // Elapsed time then never reaches the threshold, so the wait needs a limit on the number of
    // its sleeps.
    d.clockMoves = false;
    d.now = 2000;
    int64_t last = 0;
    const VBLANK_CLOCK clock = d.Clock();
    WaitVerticalBlankWith(&clock, 16667, &last);
    EXPECT_EQ(d.blanks, 1);
    // 13667 / 1000 + 2 = 15, roughly one sleep for each millisecond up to the threshold and a
    // small margin.
    EXPECT_LE(d.sleepOnes, 13667 / 1000 + 2);
    // A period of hours is no reason to sleep for hours either.
    d.now = 2000;
    // The display is reused, so the count starts again; now is set back because the blocking wait
    // moved it to 16667.
    d.sleepOnes = 0;
    last = 0;
    WaitVerticalBlankWith(&clock, 100000, &last);
    // The threshold here is 100000 - 3000 = 97000, which allows at most 99 sleeps.
    EXPECT_LE(d.sleepOnes, 97000 / 1000 + 2);
}

TEST(VerticalBlank, PeriodIsTheMeanOfTenSteadyIntervals)
{
    struct Case {
        // The first interval only gives the next ones something to agree with, so a steady run
        // ends at the eleventh. In the second row the ten after the first average exactly 16661.
        // In the third the sixth is the outlier, the seventh does not agree with it and becomes
        // the new start, and ten more end the measure at the seventeenth.
        std::vector<int64_t> intervals;
        int64_t period;
        int used;                   // intervals taken before the measure ended
    } cases[] = {
        {std::vector<int64_t>(11, 16667), 16667, 11},
        {{16667, 16700, 16600, 16650, 16690, 16640, 16670, 16660, 16680, 16655, 16665}, 16661, 11},
        // An outlier starts the count again.
        {{16667, 16667, 16667, 16667, 16667, 25000, 16667, 16667, 16667, 16667, 16667, 16667, 16667, 16667, 16667,
          16667, 16667},
         16667, 17},
        {{16667, 16667, 16667, 16667, 16667, 16667, 16667, 16667, 16667, 16667, 16667, 16667, 16667, 16667}, 16667, 11},
        // A rate of a thousand blanks a second is not believed.
        {std::vector<int64_t>(60, 1000), QV_VSYNC_UNKNOWN, 60},
        {std::vector<int64_t>(11, 0), QV_VSYNC_UNKNOWN, 11},
    };
    for (const Case &c : cases) {
        VSYNC_MEASURE m;
        // Needed before the first interval, since m is otherwise uninitialised.
        StartVSyncMeasure(&m);
        int used = 0;
        for (int64_t d : c.intervals) {
            used++;
            // A return of 1 means the measure has ended. Fourteen equal intervals therefore use
            // only eleven.
            if (AddVSyncInterval(&m, d) == 1) break;
        }
        EXPECT_EQ(m.Period, c.period) << c.intervals.size();
        EXPECT_EQ(used, c.used) << c.intervals.size();
    }
    // Sixty intervals that never settle end the measure without a period.
    VSYNC_MEASURE m;
    StartVSyncMeasure(&m);
    int ended = 0;
    // Neighbouring intervals always differ by 3333, so no steady run can begin and the limit of
    // sixty ends the measure.
    for (int i = 0; i < 60; i++) ended = AddVSyncInterval(&m, i % 2 ? 16667 : 20000);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(m.Period, QV_VSYNC_UNKNOWN);
    // Once it has ended, further intervals are ignored: the answer stays 1 and Taken stays at 60.
    EXPECT_EQ(AddVSyncInterval(&m, 16667), 1);
    EXPECT_EQ(m.Taken, 60);
}

//------------------------------------------------------------------------------------------------
// Reading the screen and the software screen
//------------------------------------------------------------------------------------------------

TEST(ScreenLock, RectangleMustLieInsideTheTarget)
{
    struct Case {
        // Right and bottom are exclusive, so 640 x 480 is the full target and {639, 479, 640, 480}
        // its last pixel. Empty and reversed rectangles are refused, not reordered.
        IMAGE_RECT rect;
        int result;
    } cases[] = {{{0, 0, 640, 480}, 0},  {{639, 479, 640, 480}, 0}, {{0, 0, 641, 480}, -1}, {{0, 0, 640, 481}, -1},
                 {{-1, 0, 10, 10}, -1},  {{0, -1, 10, 10}, -1},     {{10, 0, 10, 10}, -1},  {{0, 10, 10, 10}, -1},
                 {{20, 0, 10, 10}, -1},  {{100, 100, 200, 200}, 0}};
    for (const Case &c : cases) {
        IMAGE_RECT out = {};
        EXPECT_EQ(CheckLockRect(&c.rect, 640, 480, &out), c.result) << c.rect.Left << "," << c.rect.Top << "-"
                                                                     << c.rect.Right << "," << c.rect.Bottom;
        if (c.result == 0) {
            // On success the rectangle comes back unchanged, neither clipped nor aligned.
            EXPECT_EQ(memcmp(&out, &c.rect, sizeof(out)), 0);
        }
    }
    IMAGE_RECT out;
    // A null rectangle stands for the whole target.
    ASSERT_EQ(CheckLockRect(nullptr, 320, 240, &out), 0);
    EXPECT_EQ(out.Right, 320);
    EXPECT_EQ(out.Bottom, 240);
    // Even without a rectangle the target must have an area, so a width of 0 fails.
    EXPECT_EQ(CheckLockRect(nullptr, 0, 240, &out), -1);
}

TEST(SoftwareScreen, RowWidthsAndTheDibsOwnRows)
{
    struct Case {
        // Rows are rounded up to 16 bytes: 8 pixels at 16 bits, 4 at 32, so 321 pixels become 328.
        // INT_MAX would round up to 2^31, which an int cannot hold, and gives -1; INT_MAX - 8
        // rounds to INT_MAX - 7 and still fits.
        int width, bits, pixels;
    } cases[] = {{1, 16, 8},     {8, 16, 8},   {9, 16, 16},  {321, 16, 328},   {1, 32, 4},
                 {5, 32, 8},     {640, 32, 640}, {3, 24, -1}, {0, 16, -1},     {INT_MAX, 16, -1},
                 {INT_MAX - 8, 16, INT_MAX - 7}, {INT_MAX - 3, 32, INT_MAX - 3}};
    for (const Case &c : cases) EXPECT_EQ(RoundScreenRowPixels(c.width, c.bits), c.pixels) << c.width << " " << c.bits;

    // The DIB declares the rows as the image has them, so StretchDIBits reads pitch x height bytes
    // and never more: a 321-pixel 16-bit image has 644-byte rows, where 328 pixels would be 656.
    for (int bits : {16, 32}) {
        COLOR_FORMAT format;
        if (bits == 16) {
            MakeColorFormat(&format, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
        } else {
            MakeXrgb8Format(&format);
        }
        // Covers widths whose 16-bit rows need padding and widths whose rows do not.
        for (int width = 1; width <= 70; width++) {
            PIXEL_IMAGE image;
            ASSERT_EQ(CreateImage(width, 3, &format, &image), 0);
            const int dibWidth = DibWidthOfImage(&image);
            EXPECT_GE(dibWidth, width);
            // Pitch counts bytes and the DIB width counts pixels, padding included: a 644-byte row
            // at 16 bits is declared as 322 pixels wide.
            EXPECT_EQ(dibWidth * bits / 8, image.Pitch) << width << " " << bits;
            ReleaseImage(&image);
        }
    }
    // Built by hand without pixel memory, to get pitches that CreateImage would not be asked for.
    // DibWidthOfImage needs only the format, width and pitch.
    PIXEL_IMAGE odd = {};
    MakeColorFormat(&odd.Format, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
    odd.Width = 3;
    odd.Pitch = 6;           // not a DIB row
    // DIB rows are padded to a multiple of 4 bytes, and 6 is not one, so no declared width could
    // describe this row.
    EXPECT_EQ(DibWidthOfImage(&odd), -1);
    odd.Pitch = 4;           // shorter than the width
    // 4 bytes hold two 16-bit pixels, fewer than the three the image claims.
    EXPECT_EQ(DibWidthOfImage(&odd), -1);
    MakeRgb8Format(&odd.Format);
    odd.Pitch = 12;
    // Twelve bytes is the right DIB length for three 24-bit pixels, so here it is the format that
    // is refused.
    EXPECT_EQ(DibWidthOfImage(&odd), -1);
}

//------------------------------------------------------------------------------------------------
// The layered window
//------------------------------------------------------------------------------------------------

TEST(LayeredWindow, RowsBecomeOpaqueExceptTheTransparentColour)
{
    // The three channels differ, so a key compared in the wrong byte order would not match.
    const uint32_t key = 0x123456;
    // X8R8G8B8: the low 24 bits decide, whatever the spare byte holds.
    std::mt19937 random(23);
    std::vector<uint8_t> row(4 * 1000);
    std::vector<uint32_t> want(1000);
    for (int x = 0; x < 1000; x++) {
        uint32_t pixel = (uint32_t)random();
        // A random pixel would almost never equal the key, so every seventh is given its colour
        // while its random top byte stays.
        if (x % 7 == 0) pixel = (pixel & 0xFF000000u) | key;
        memcpy(&row[4 * x], &pixel, 4);
        // The transparent colour becomes 0 in all four bytes, not just in alpha. Other pixels keep
        // their colour and get an alpha of 255.
        want[x] = (pixel & 0xFFFFFF) == key ? 0 : 0xFF000000u | (pixel & 0xFFFFFF);
    }
    COLOR_FORMAT xrgb;
    MakeXrgb8Format(&xrgb);
    // The filler has a top byte of DE, while the expected pixels have FF or are 0, so a pixel left
    // unwritten is noticed.
    std::vector<uint32_t> got(1000, 0xDEADBEEF);
    ASSERT_EQ(ConvertLayeredRow(row.data(), &xrgb, 1000, key, got.data()), 0);
    EXPECT_EQ(got, want);

    // R5G6B5: every value, against the key in R5G6B5 and the channels scaled to 0-255.
    COLOR_FORMAT rgb565;
    MakeColorFormat(&rgb565, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
    std::vector<uint8_t> row16(2 * 65536);
    for (uint32_t v = 0; v < 65536; v++) {
        // Low byte first, the order in which the processor stores a 16-bit pixel.
        row16[2 * v] = (uint8_t)v;
        row16[2 * v + 1] = (uint8_t)(v >> 8);
    }
    std::vector<uint32_t> got16(65536);
    ASSERT_EQ(ConvertLayeredRow(row16.data(), &rgb565, 65536, key, got16.data()), 0);
    // The key is reduced to the pixel's own precision: 0x12 >> 3 = 2, 0x34 >> 2 = 13 and 0x56 >> 3
    // = 10, which makes 0x11AA. Pixels of that value are transparent, although their scaled colour
    // need not equal 0x123456.
    const uint32_t key16 = (0x12 >> 3) << 11 | (0x34 >> 2) << 5 | 0x56 >> 3;
    for (uint32_t v = 0; v < 65536; v++) {
        // Channels are scaled by 255 / 31 or 255 / 63 with the fraction dropped: a red of 16 gives
        // 4080 / 31 = 131.
        const uint32_t expected = v == key16 ? 0
                                             : 0xFF000000u | ((v >> 11) * 255 / 31) << 16 | ((v >> 5 & 63) * 255 / 63) << 8 |
                                                   (v & 31) * 255 / 31;
        ASSERT_EQ(got16[v], expected) << std::hex << v;
    }
    // Full white has to reach 255 in each channel; shifting the 5-bit value left by 3 would stop
    // at 248.
    EXPECT_EQ(got16[0xFFFF], 0xFFFFFFFFu);

    // Other layouts are converted first: 24-bit RGB, and ARGB whose alpha is replaced.
    COLOR_FORMAT rgb;
    MakeRgb8Format(&rgb);
    // Blue comes first in memory, so the first three bytes are the key colour and 01 02 03 becomes
    // 0xFF030201.
    const uint8_t row24[9] = {0x56, 0x34, 0x12, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF};
    uint32_t got24[3];
    ASSERT_EQ(ConvertLayeredRow(row24, &rgb, 3, key, got24), 0);
    EXPECT_EQ(got24[0], 0u);
    EXPECT_EQ(got24[1], 0xFF030201u);
    EXPECT_EQ(got24[2], 0xFFFFFFFFu);
    COLOR_FORMAT argb;
    MakeArgb8Format(&argb);
    // The source alpha has no say: a pixel with alpha 0 becomes opaque, and one with alpha 0x80 in
    // the key colour becomes 0.
    const uint32_t rowArgb[2] = {0x00ABCDEFu, 0x80123456u};
    uint32_t gotArgb[2];
    ASSERT_EQ(ConvertLayeredRow(reinterpret_cast<const uint8_t *>(rowArgb), &argb, 2, key, gotArgb), 0);
    EXPECT_EQ(gotArgb[0], 0xFFABCDEFu);
    EXPECT_EQ(gotArgb[1], 0u);
}

// The window's kept bitmap, remade as the update decides; the vector is exactly the bitmap's
// size, so a write past it is caught.
struct LayeredBitmap {
    std::vector<uint32_t> bits;
    int width = 0, height = 0;
    bool made = false;

    int Update(const PIXEL_IMAGE &image, int caption, uint32_t key)
    {
        // Must run before the fill, with the caption included, since the bitmap holds the caption
        // rows as well as the image.
        if (LayeredBitmapNeedsRemake(made, width, height, image.Width, image.Height, caption)) {
            width = image.Width;
            height = image.Height + caption;
            // The new pixels start at 0, fully transparent.
            bits.assign((size_t)width * (size_t)height, 0);
            made = true;
        }
        // Passes the size the bitmap really has, not the one the image needs, so the fill can
        // detect a mismatch.
        return FillLayeredBitmap(&image, key, bits.data(), width, height, caption);
    }
};

TEST(LayeredWindow, ACaptionAppearingAtTheSameImageSizeRemakesTheBitmap)
{
    COLOR_FORMAT xrgb;
    MakeXrgb8Format(&xrgb);
    PIXEL_IMAGE image;
    ASSERT_EQ(CreateImage(64, 48, &xrgb, &image), 0);
    for (int y = 0; y < 48; y++) {
        for (int x = 0; x < 64; x++) {
            // The diagonal carries the transparent colour. Elsewhere the pixel encodes its own
            // column and row, so a shifted or swapped copy gives a wrong value.
            const uint32_t pixel = x == y ? 0x00FF00FFu : (uint32_t)(x << 8 | y);
            // Rows are found through Pitch, which may be larger than 4 x width.
            memcpy(image.Pixels + y * image.Pitch + 4 * x, &pixel, 4);
        }
    }
    LayeredBitmap window;
    ASSERT_EQ(window.Update(image, 0, 0xFF00FF), 0);
    EXPECT_EQ(window.height, 48);
    // The caption appears; the image keeps its size. Re-made for the bitmap's own height.
    ASSERT_EQ(window.Update(image, 20, 0xFF00FF), 0);
    EXPECT_EQ(window.height, 68);
    // The caption rows come first in the bitmap and stay transparent.
    for (int y = 0; y < 20; y++) EXPECT_EQ(window.bits[(size_t)y * 64 + 5], 0u);
    // Image row 3 lies at bitmap row 23, below the 20 caption rows; the pixel at column 7 must
    // come out as 0xFF000703.
    EXPECT_EQ(window.bits[(size_t)(20 + 3) * 64 + 7], 0xFF000000u | 7 << 8 | 3);
    EXPECT_EQ(window.bits[(size_t)(20 + 9) * 64 + 9], 0u);      // the transparent colour
    EXPECT_EQ(LayeredBitmapNeedsRemake(1, 64, 68, 64, 48, 20), 0);
    // Without the caption the 68-row bitmap is too tall, so it is remade and not reused as a
    // larger buffer.
    ASSERT_EQ(window.Update(image, 0, 0xFF00FF), 0);
    EXPECT_EQ(window.height, 48);

    // Kept by the image size alone, the bitmap would be 20 rows short: the fill refuses it.
    std::vector<uint32_t> tooSmall((size_t)64 * 48, 0xAAAAAAAAu);
    EXPECT_EQ(FillLayeredBitmap(&image, 0xFF00FF, tooSmall.data(), 64, 48, 20), -1);
    // The size is checked before the first write, so a refused fill leaves this pixel as it was.
    EXPECT_EQ(tooSmall[0], 0xAAAAAAAAu);
    // The width must match as well: 63 columns cannot take a 64-pixel row.
    EXPECT_EQ(FillLayeredBitmap(&image, 0xFF00FF, tooSmall.data(), 63, 48, 0), -1);
    ReleaseImage(&image);

    struct Case {
        // A bitmap is kept only if its width equals the image's and its height equals image plus
        // caption. Just the sum matters: 68 + 0, 48 + 20 and 40 + 28 all keep a 64 x 68 bitmap.
        // Without a bitmap the answer is 1.
        int has, bitmapW, bitmapH, imageW, imageH, caption, remake;
    } cases[] = {{0, 0, 0, 64, 48, 0, 1},    {1, 64, 48, 64, 48, 0, 0},   {1, 64, 48, 64, 48, 20, 1},
                 {1, 64, 68, 64, 48, 20, 0}, {1, 64, 68, 64, 68, 0, 0},   {1, 64, 68, 65, 48, 20, 1},
                 {1, 64, 68, 64, 48, 0, 1},  {1, 64, 68, 64, 40, 28, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(LayeredBitmapNeedsRemake(c.has, c.bitmapW, c.bitmapH, c.imageW, c.imageH, c.caption), c.remake)
            << c.bitmapW << "x" << c.bitmapH << " image " << c.imageW << "x" << c.imageH << " caption " << c.caption;
    }
}

}  // namespace
