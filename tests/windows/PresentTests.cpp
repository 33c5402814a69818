// Presentation under Wine: frames presented to the window read back through the window's DC (the
// front buffer reads black here) and checked pixel by pixel against the rectangles drawn into the
// back buffer with Direct3D's own Clear: the size rates, the display area, the 320 x 240
// emulation, the tool bar, a part of the window, the software screen as a DIB, and the
// transparent-colour window read through the screen's DC over a window of another colour. The
// screen lock in both of its modes against the same pixels and the rectangle rule; render-target
// slots; the vertical-blank wait, its measure and the wait after a fast present with a clock of
// the test's own (Wine's blank wait returns at once); the front-screen timer; the on-screen log's
// buffer; screen-mode changes with graphic handles keeping their pixels, and the display change
// through a stand-in display. The mode tests that need a 640 x 480 or a 16-bit desktop run again on
// X servers of their own (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d9.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QvTestSupport.h"
#include "Windows/QvDraw.h"
#include "Windows/QvGraphics.h"
#include "Windows/QvGraphicsDevice.h"
#include "Windows/QvLibrary.h"
#include "Windows/QvPresent.h"
#include "Windows/QvScreenMode.h"
#include "Windows/QvWindow.h"

namespace {

//------------------------------------------------------------------------------------------------
// Pixels of the window and the screen
//------------------------------------------------------------------------------------------------

const uint32_t Red = 0xFF0000, Green = 0x00FF00, Blue = 0x0000FF, White = 0xFFFFFF, Yellow = 0xFFFF00,
               Magenta = 0xFF00FF, Cyan = 0x00FFFF, Black = 0x000000;

struct Frame {
    int Width = 0, Height = 0;
    std::vector<uint32_t> Pixels;    // 0x00RRGGBB
    uint32_t At(int x, int y) const { return Pixels[(size_t)y * (size_t)Width + (size_t)x]; }
};

// A rectangle of a DC copied into a 32-bit DIB (16-bit desktops widen each channel to 8 bits).
Frame ReadDc(HDC dc, int x, int y, int width, int height)
{
    Frame frame;
    frame.Width = width;
    frame.Height = height;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void *bits = nullptr;
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, dc, x, y, SRCCOPY);
    GdiFlush();
    frame.Pixels.assign(static_cast<uint32_t *>(bits), static_cast<uint32_t *>(bits) + (size_t)width * height);
    for (uint32_t &pixel : frame.Pixels) pixel &= 0xFFFFFF;
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    return frame;
}

void Pump(int milliseconds)
{
    const DWORD end = GetTickCount() + (DWORD)milliseconds;
    do {
        ProcessWindowMessages();
        Sleep(5);
    } while ((int)(end - GetTickCount()) > 0);
}

// The client area as the window shows it, once what was presented has reached it.
Frame ReadWindow(void)
{
    Pump(60);
    HWND window = GetLibraryWindow();
    RECT client;
    GetClientRect(window, &client);
    HDC dc = GetDC(window);
    Frame frame = ReadDc(dc, 0, 0, client.right, client.bottom);
    ReleaseDC(window, dc);
    return frame;
}

Frame ReadScreen(const RECT &rect)
{
    Pump(60);
    HDC dc = GetDC(nullptr);
    Frame frame = ReadDc(dc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    ReleaseDC(nullptr, dc);
    return frame;
}

// Each channel within 8 of the other's: 16-bit screens keep the top bits of 0 and 255 exactly,
// and scaling filters leave the inside of a block alone.
bool Near(uint32_t a, uint32_t b)
{
    for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs((int)(a >> shift & 0xFF) - (int)(b >> shift & 0xFF)) > 8) return false;
    }
    return true;
}

std::string Hex(uint32_t colour)
{
    char text[16];
    snprintf(text, sizeof(text), "%06X", (unsigned)colour);
    return text;
}

#define EXPECT_PIXEL(frame, x, y, colour)                                                                   \
    EXPECT_TRUE(Near((frame).At(x, y), colour))                                                             \
        << "(" << (x) << "," << (y) << ") is " << Hex((frame).At(x, y)) << ", expected " << Hex(colour)

//------------------------------------------------------------------------------------------------
// Drawing with Direct3D itself
//------------------------------------------------------------------------------------------------

void Fill(IDirect3DSurface9 *surface, uint32_t colour, const RECT *rect = nullptr)
{
    const D3DCOLOR value = D3DCOLOR_XRGB(colour >> 16 & 0xFF, colour >> 8 & 0xFF, colour & 0xFF);
    ASSERT_EQ(D3D.Device->ColorFill(surface, rect, value), D3D_OK);
}

// Quadrants red, green, blue and white over width x height of the back buffer.
void DrawQuadrants(int width, int height)
{
    const RECT quadrants[4] = {{0, 0, width / 2, height / 2},
                               {width / 2, 0, width, height / 2},
                               {0, height / 2, width / 2, height},
                               {width / 2, height / 2, width, height}};
    const uint32_t colours[4] = {Red, Green, Blue, White};
    // Where drawing goes: the back buffer, or the sub back buffer the front screen keeps in full
    // screen.
    IDirect3DSurface9 *target = GetDrawTargetSurface() != nullptr ? GetDrawTargetSurface() : D3D.BackBuffer;
    for (int i = 0; i < 4; i++) Fill(target, colours[i], &quadrants[i]);
}

// The quadrants' centres of a picture shown at dest.
void ExpectQuadrants(const Frame &frame, const RECT &dest, const char *label)
{
    SCOPED_TRACE(label);
    const int w = dest.right - dest.left, h = dest.bottom - dest.top;
    EXPECT_PIXEL(frame, dest.left + w / 4, dest.top + h / 4, Red);
    EXPECT_PIXEL(frame, dest.left + 3 * w / 4, dest.top + h / 4, Green);
    EXPECT_PIXEL(frame, dest.left + w / 4, dest.top + 3 * h / 4, Blue);
    EXPECT_PIXEL(frame, dest.left + 3 * w / 4, dest.top + 3 * h / 4, White);
}

//------------------------------------------------------------------------------------------------
// Clocks and displays of the test's own
//------------------------------------------------------------------------------------------------

// A display whose blank comes every Refresh microseconds; Now advances by Step at every reading.
struct FakeDisplay {
    int64_t Time = 1000000, Refresh = 16667, Step = 0;
    int Blanks = 0, Sleeps = 0;
    bool BlankWaits = true;
    static int64_t Now(void *context)
    {
        FakeDisplay *d = static_cast<FakeDisplay *>(context);
        d->Time += d->Step;
        return d->Time;
    }
    static void Sleep(void *context, int milliseconds)
    {
        FakeDisplay *d = static_cast<FakeDisplay *>(context);
        d->Time += milliseconds * 1000 + 50;
        d->Sleeps++;
    }
    static void WaitBlank(void *context)
    {
        FakeDisplay *d = static_cast<FakeDisplay *>(context);
        d->Blanks++;
        if (d->BlankWaits) d->Time = (d->Time / d->Refresh + 1) * d->Refresh;
    }
    VBLANK_CLOCK Clock() { return VBLANK_CLOCK{Now, Sleep, WaitBlank, this}; }
};

// What a display that refuses some modes was asked.
struct DisplayCall {
    DWORD Width, Height, Bits, Frequency, Fields, Flags;
};
std::vector<DisplayCall> DisplayCalls;
std::function<bool(const DisplayCall &)> DisplayRefuses;

LONG FakeChangeDisplaySettings(DEVMODEA *mode, DWORD flags)
{
    if (mode == nullptr) return DISP_CHANGE_SUCCESSFUL;
    DisplayCall call = {mode->dmPelsWidth, mode->dmPelsHeight, mode->dmBitsPerPel, mode->dmDisplayFrequency,
                        mode->dmFields, flags};
    DisplayCalls.push_back(call);
    return DisplayRefuses && DisplayRefuses(call) ? DISP_CHANGE_BADMODE : DISP_CHANGE_SUCCESSFUL;
}

std::vector<std::string> LogTexts(void)
{
    std::vector<std::string> texts;
    for (const std::string &line : ReadLogLines()) texts.push_back(LogLineText(line));
    return texts;
}

int CountOf(const std::vector<std::string> &texts, const std::string &text)
{
    return (int)std::count(texts.begin(), texts.end(), text);
}

// The desktop the run insists on (tests/with_own_display), else the one there is.
bool DesktopIs(int width, int height, int bits)
{
    HDC dc = GetDC(nullptr);
    const int depth = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL);
    ReleaseDC(nullptr, dc);
    return GetSystemMetrics(SM_CXSCREEN) == width && GetSystemMetrics(SM_CYSCREEN) == height &&
           (bits == 0 || depth == bits);
}

void RequireDesktopWhenAsked(void)
{
    const char *size = getenv("QV_DESKTOP_SIZE");
    if (size == nullptr) return;
    int width = 0, height = 0;
    ASSERT_EQ(sscanf(size, "%dx%d", &width, &height), 2);
    // A 24-bit X screen reports 32 bits per pixel.
    const char *bits = getenv("QV_DESKTOP_BITS");
    const int depth = bits != nullptr ? atoi(bits) : 0;
    ASSERT_TRUE(DesktopIs(width, height, depth == 24 ? 32 : depth)) << "the desktop is not " << size;
}

//------------------------------------------------------------------------------------------------
// The fixture: windowed, a class of its own, every setting back at its default afterwards
//------------------------------------------------------------------------------------------------

class Present : public testing::Test {
protected:
    void SetUp() override
    {
        ChangeWindowMode(TRUE);
        SetWindowClassName("QvPresentTests");
        SetKeepRunningWhileInactive(1);
    }
    void TearDown() override
    {
        UnlockScreenPixels();
        TerminateLibrary();
        ChangeWindowMode(TRUE);
        GraphicsSettings = {};
        SetWindowSizeRate(1.0, 1.0);
        SetWindowStyleIndex(0);
        SetTransColourWindow(0, 0);
        SetKeepRunningWhileInactive(0);
        SetLogScreenDisplay(0);
        VerticalBlankClock = SystemVerticalBlankClock;
        ChangeDisplaySettingsCall = SystemChangeDisplaySettings;
        DisplayCalls.clear();
        DisplayRefuses = nullptr;
        DrawSettings.Target = 0;
        ResetGraphCreateSettings();
    }
    void Start(void)
    {
        ASSERT_EQ(InitializeLibrary(), 0);
        ASSERT_NE(GetLibraryWindow(), nullptr);
        SetForegroundWindow(GetLibraryWindow());
        Pump(50);
    }
    void StartDirect3D(void)
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(IsDirect3DReady(), 1);
    }
};

//------------------------------------------------------------------------------------------------
// Presenting with Direct3D
//------------------------------------------------------------------------------------------------

// The window's size rates scale the picture; the window is the screen times its rates.
TEST_F(Present, SizeRatesScaleThePictureToTheWindow)
{
    const struct {
        double X, Y;
    } rates[] = {{1.0, 1.0}, {1.5, 1.5}, {0.5, 0.5}, {1.25, 0.75}};
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    for (const auto &rate : rates) {
        SCOPED_TRACE(std::to_string(rate.X) + " x " + std::to_string(rate.Y));
        SetWindowSizeRate(rate.X, rate.Y);
        ASSERT_NO_FATAL_FAILURE(DrawQuadrants(640, 480));
        ASSERT_EQ(PresentScreen(), 0);
        const Frame frame = ReadWindow();
        const int width = (int)(640 * rate.X), height = (int)(480 * rate.Y);
        ASSERT_EQ(frame.Width, width);
        ASSERT_EQ(frame.Height, height);
        ExpectQuadrants(frame, RECT{0, 0, width, height}, "scaled");
        ASSERT_TRUE(PresentState.HasLastRects);
        EXPECT_EQ(PresentState.LastDest.Right, width);
        EXPECT_EQ(PresentState.LastDest.Bottom, height);
        EXPECT_EQ(PresentState.LastSource.Right, 640);
    }
}

// Only the display area is shown, stretched over the whole window.
TEST_F(Present, DisplayAreaIsStretchedOverTheWindow)
{
    ASSERT_EQ(SetDisplayArea(1, 160, 120, 480, 360), 0);
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Black));
    // The area holds the quadrants; everything outside it is yellow and must not show.
    const RECT outside[2] = {{0, 0, 640, 120}, {0, 360, 640, 480}};
    for (const RECT &r : outside) ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Yellow, &r));
    const RECT quadrants[4] = {{160, 120, 320, 240}, {320, 120, 480, 240}, {160, 240, 320, 360}, {320, 240, 480, 360}};
    const uint32_t colours[4] = {Red, Green, Blue, White};
    for (int i = 0; i < 4; i++) ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, colours[i], &quadrants[i]));
    ASSERT_EQ(PresentScreen(), 0);
    const Frame frame = ReadWindow();
    ExpectQuadrants(frame, RECT{0, 0, 640, 480}, "area over the window");
    EXPECT_PIXEL(frame, 2, 2, Red);
    EXPECT_PIXEL(frame, 637, 477, White);
    // Out of the screen the area is cut to it; beyond it entirely the whole screen shows.
    EXPECT_EQ(SetDisplayArea(1, 100, 100, 100, 200), -1);
    EXPECT_EQ(SetDisplayArea(1, -1, 0, 10, 10), -1);
    ASSERT_EQ(SetDisplayArea(1, 700, 0, 800, 100), 0);
    IMAGE_RECT area;
    EXPECT_EQ(GetShownDisplayArea(&area), -1);
    ASSERT_EQ(SetDisplayArea(1, 320, 240, 1000, 1000), 0);
    ASSERT_EQ(GetShownDisplayArea(&area), 0);
    EXPECT_EQ(area.Right, 640);
    EXPECT_EQ(area.Bottom, 480);
    ASSERT_EQ(SetDisplayArea(0, 0, 0, 0, 0), 0);
    ASSERT_NO_FATAL_FAILURE(DrawQuadrants(640, 480));
    ASSERT_EQ(PresentScreen(), 0);
    ExpectQuadrants(ReadWindow(), RECT{0, 0, 640, 480}, "area off");
}

// In the 320 x 240 emulation the drawing's quarter of the 640 x 480 back buffer fills the window.
TEST_F(Present, EmulationDoublesTheDrawingsQuarter)
{
    GraphicsSettings.Emulation320Asked = 1;
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    int width, height;
    QueryScreenState(&width, &height, nullptr);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Magenta));
    ASSERT_NO_FATAL_FAILURE(DrawQuadrants(320, 240));
    ASSERT_EQ(PresentScreen(), 0);
    const Frame frame = ReadWindow();
    ASSERT_EQ(frame.Width, 640);
    ExpectQuadrants(frame, RECT{0, 0, 640, 480}, "doubled");
    EXPECT_PIXEL(frame, 638, 478, White);
}

// Under a tool bar the picture sits at the bottom of the client area.
TEST_F(Present, ToolBarPutsThePictureAtTheBottom)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    // Only the bar's height counts: a hidden window of 40 pixels stands for it (a child window on
    // the Direct3D window upsets Wine's X11 driver).
    HWND bar = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 640, 40, nullptr, nullptr, GetModuleHandleA(nullptr),
                               nullptr);
    ASSERT_NE(bar, nullptr);
    WindowState.ToolBar = bar;
    RefreshWindowSize();
    RECT client;
    GetClientRect(GetLibraryWindow(), &client);
    ASSERT_EQ(client.bottom, 520);
    ASSERT_NO_FATAL_FAILURE(DrawQuadrants(640, 480));
    const RECT band = {0, 0, 640, 8};
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Cyan, &band));
    ASSERT_EQ(PresentScreen(), 0);
    const Frame frame = ReadWindow();
    ExpectQuadrants(frame, RECT{0, 40, 640, 520}, "below the bar");
    EXPECT_PIXEL(frame, 320, 44, Cyan);
    EXPECT_PIXEL(frame, 320, 517, White);
    WindowState.ToolBar = nullptr;
    DestroyWindow(bar);
}

// A part of the window shows the part of the screen that lands there, scaled as the whole would
// be. (Wine redraws the rest of the window from its own buffer, so only the part is checked.)
TEST_F(Present, WindowPartPresentsThePartOfTheScreenThatLandsThere)
{
    SetWindowSizeRate(1.5, 1.5);
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    ASSERT_NO_FATAL_FAILURE(DrawQuadrants(640, 480));
    // The window's (0, 0)-(600, 450) shows the screen's (0, 0)-(400, 300); squeezing the whole
    // screen into the part would show white at its right-bottom corner instead of at (480, 360).
    const RECT part = {0, 0, 600, 450};
    ASSERT_EQ(PresentScreenRect(&part), 0);
    const Frame frame = ReadWindow();
    EXPECT_PIXEL(frame, 240, 180, Red);
    EXPECT_PIXEL(frame, 500, 100, Green);
    EXPECT_PIXEL(frame, 100, 400, Blue);
    EXPECT_PIXEL(frame, 590, 440, White);
    EXPECT_PIXEL(frame, 470, 350, Red);
    // A part outside the picture presents nothing and is no failure.
    const RECT away = {2000, 2000, 2100, 2100};
    EXPECT_EQ(PresentScreenRect(&away), 0);
}

TEST_F(Present, NothingIsPresentedOutsideTheLibrarysLife)
{
    EXPECT_EQ(PresentScreen(), -1);
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    EXPECT_EQ(PresentScreen(), 0);
    TerminateLibrary();
    EXPECT_EQ(PresentScreen(), -1);
}

// With multisampling the swap effect is DISCARD, which takes no rectangles: the whole back buffer
// goes to the whole window.
TEST_F(Present, MultisampledScreenPresentsWithoutRectangles)
{
    ASSERT_EQ(SetMultiSampling(4, 0), 0);
    SetWindowSizeRate(0.5, 0.5);
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    if (!GraphicsFlags.PresentWithoutRectangles) GTEST_SKIP() << "the device gave no multisampling";
    D3DPRESENT_PARAMETERS parameters;
    ASSERT_EQ(D3D.SwapChain->GetPresentParameters(&parameters), D3D_OK);
    EXPECT_EQ(parameters.SwapEffect, D3DSWAPEFFECT_DISCARD);
    ASSERT_NO_FATAL_FAILURE(DrawQuadrants(640, 480));
    ASSERT_EQ(PresentScreen(), 0);
    const RECT part = {0, 0, 100, 100};
    ASSERT_EQ(PresentScreenRect(&part), 0);
    const Frame frame = ReadWindow();
    ExpectQuadrants(frame, RECT{0, 0, 320, 240}, "whole window");
}

//------------------------------------------------------------------------------------------------
// The software screen
//------------------------------------------------------------------------------------------------

// A diagonal in every row of the software screen: a DIB that declared its rows wrongly would skew it.
void DrawSoftwarePattern(void)
{
    PIXEL_IMAGE &image = SoftwareScreen;
    for (int y = 0; y < image.Height; y++) {
        for (int x = 0; x < image.Width; x++) {
            const int quadrant = (x >= image.Width / 2) + 2 * (y >= image.Height / 2);
            const uint32_t colours[4] = {Red, Green, Blue, White};
            const uint32_t colour = x == y ? Black : colours[quadrant];
            SetImagePixel(&image, x, y, colour >> 16, colour >> 8 & 0xFF, colour & 0xFF, 255);
        }
    }
}

TEST_F(Present, SoftwareScreenIsPresentedAsADib)
{
    const struct {
        int Width, Height, Bits;
        double Rate;
        bool Area;
    } cases[] = {
        {640, 480, 16, 1.0, false}, {640, 480, 32, 1.0, false}, {322, 200, 16, 1.0, false},
        {321, 241, 32, 1.0, false}, {320, 240, 16, 2.0, false}, {640, 480, 32, 1.0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height) + " " + std::to_string(c.Bits) +
                     " bits rate " + std::to_string(c.Rate) + (c.Area ? " area" : ""));
        ASSERT_EQ(SetSoftwareOnly(1), 0);
        ASSERT_EQ(SetScreenMode(c.Width, c.Height, c.Bits, 0), 0);
        SetWindowSizeRate(c.Rate, c.Rate);
        SetDisplayArea(c.Area ? 1 : 0, 0, 0, c.Width / 2, c.Height / 2);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(IsDirect3DReady(), 0);
        ASSERT_NE(SoftwareScreen.Pixels, nullptr);
        EXPECT_EQ(SoftwareScreen.Width, c.Width);
        EXPECT_EQ(SoftwareScreen.Format.BitsPerPixel, c.Bits);
        EXPECT_EQ(SoftwareScreen.Pitch % 16, 0);
        DrawSoftwarePattern();
        ASSERT_EQ(PresentScreen(), 0);
        const Frame frame = ReadWindow();
        const int width = (int)(c.Width * c.Rate), height = (int)(c.Height * c.Rate);
        ASSERT_EQ(frame.Width, width);
        ASSERT_EQ(frame.Height, height);
        if (c.Area) {
            EXPECT_PIXEL(frame, width / 2, height / 4, Red);
            EXPECT_PIXEL(frame, width - 2, height - 2, Red);
        } else {
            ExpectQuadrants(frame, RECT{0, 0, width, height}, "software");
            if (c.Rate == 1.0) {
                // The diagonal stays straight: row y is black at x = y and its colour next to it.
                for (int y = 1; y < c.Height - 1 && y < c.Width - 1; y += 7) {
                    ASSERT_TRUE(Near(frame.At(y, y), Black)) << "row " << y << ": " << Hex(frame.At(y, y));
                    ASSERT_FALSE(Near(frame.At(y + 1, y), Black)) << "row " << y;
                }
            }
        }
        TerminateLibrary();
        SetSoftwareOnly(0);
        SetDisplayArea(0, 0, 0, 0, 0);
        SetWindowSizeRate(1.0, 1.0);
        EXPECT_EQ(SoftwareScreen.Pixels, nullptr);
    }
}

//------------------------------------------------------------------------------------------------
// The transparent-colour window
//------------------------------------------------------------------------------------------------

LRESULT CALLBACK BackdropProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(window, message, wParam, lParam);
}

// A red window behind the library's: where the library's window is transparent it shows.
HWND MakeBackdrop(const RECT &rect)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = BackdropProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hbrBackground = CreateSolidBrush(RGB(255, 0, 0));
    windowClass.lpszClassName = "QvPresentBackdrop";
    RegisterClassA(&windowClass);
    HWND backdrop = CreateWindowExA(0, "QvPresentBackdrop", "", WS_POPUP | WS_VISIBLE, rect.left, rect.top,
                                    rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                                    windowClass.hInstance, nullptr);
    UpdateWindow(backdrop);
    return backdrop;
}

void DrawLayeredPattern(void)
{
    Fill(D3D.BackBuffer, Magenta);
    const RECT block = {100, 100, 300, 200};
    Fill(D3D.BackBuffer, Green, &block);
}

TEST_F(Present, TransparentColourWindowShowsWhatLiesBehind)
{
    ASSERT_EQ(SetTransColourWindow(1, 0xFF00FF), 0);
    EXPECT_EQ(SetTransColourWindow(1, 0x1000000), -1);
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    HWND window = GetLibraryWindow();
    EXPECT_TRUE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_LAYERED);
    ASSERT_TRUE(IsTransColourWindow());
    RECT rect;
    GetWindowRect(window, &rect);
    HWND backdrop = MakeBackdrop(rect);
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    DrawLayeredPattern();
    ASSERT_EQ(PresentScreen(), 0);
    const int caption = WindowState.CaptionOffset;
    ASSERT_GT(caption, 0);
    int width, height;
    GetLayeredBitmapSize(&width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480 + caption);
    GetWindowRect(window, &rect);
    const Frame frame = ReadScreen(rect);
    EXPECT_PIXEL(frame, 200, caption + 150, Green);
    EXPECT_PIXEL(frame, 50, caption + 300, Red);      // the transparent colour shows the backdrop
    EXPECT_PIXEL(frame, 320, caption / 2, Red);       // so do the caption rows

    // Without the caption the same image needs a shorter bitmap: it is made again.
    ASSERT_EQ(SetWindowStyleIndex(2), 0);
    ASSERT_EQ(PresentScreen(), 0);
    GetLayeredBitmapSize(&width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    GetWindowRect(window, &rect);
    const Frame popup = ReadScreen(rect);
    EXPECT_PIXEL(popup, 200, 150, Green);
    EXPECT_PIXEL(popup, 50, 300, Red);

    // A plain window again presents through Direct3D.
    ASSERT_EQ(SetTransColourWindow(0, 0), 0);
    EXPECT_FALSE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_LAYERED);
    GetLayeredBitmapSize(&width, &height);
    EXPECT_EQ(width, 0);
    DrawLayeredPattern();
    ASSERT_EQ(PresentScreen(), 0);
    EXPECT_PIXEL(ReadWindow(), 50, 300, Magenta);
    DestroyWindow(backdrop);
}

TEST_F(Present, TransparentColourWindowWithoutDirect3D)
{
    ASSERT_EQ(SetSoftwareOnly(1), 0);
    ASSERT_EQ(SetScreenMode(640, 480, 32, 0), 0);
    ASSERT_EQ(SetTransColourWindow(1, 0x00FFFF), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(IsDirect3DReady(), 0);
    HWND window = GetLibraryWindow();
    RECT rect;
    GetWindowRect(window, &rect);
    HWND backdrop = MakeBackdrop(rect);
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    for (int y = 0; y < 480; y++) {
        for (int x = 0; x < 640; x++) {
            const uint32_t colour = x < 320 ? Cyan : Blue;
            SetImagePixel(&SoftwareScreen, x, y, colour >> 16, colour >> 8 & 0xFF, colour & 0xFF, 255);
        }
    }
    ASSERT_EQ(PresentScreen(), 0);
    GetWindowRect(window, &rect);
    const Frame frame = ReadScreen(rect);
    const int caption = WindowState.CaptionOffset;
    EXPECT_PIXEL(frame, 100, caption + 200, Red);
    EXPECT_PIXEL(frame, 500, caption + 200, Blue);
    DestroyWindow(backdrop);
    TerminateLibrary();
    SetSoftwareOnly(0);
}

//------------------------------------------------------------------------------------------------
// Reading the screen
//------------------------------------------------------------------------------------------------

std::vector<uint32_t> LockedColours(const PIXEL_IMAGE &image)
{
    std::vector<uint32_t> colours;
    for (int y = 0; y < image.Height; y++) {
        for (int x = 0; x < image.Width; x++) {
            colours.push_back(ReadPixelArgb8(&image, x, y) & 0xFFFFFF);
        }
    }
    return colours;
}

std::vector<uint32_t> ReadLocked(const RECT *rect, int target, int face = 0)
{
    PIXEL_IMAGE image;
    EXPECT_EQ(LockScreenPixels(rect, &image, target, face, 1), 0);
    std::vector<uint32_t> colours = LockedColours(image);
    EXPECT_EQ(UnlockScreenPixels(), 0);
    return colours;
}

TEST_F(Present, LockRectangleMustLieInsideTheTarget)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    const struct {
        RECT Rect;
        int Result;
    } cases[] = {
        {{0, 0, 640, 480}, 0},  {{639, 479, 640, 480}, 0}, {{0, 0, 641, 480}, -1}, {{0, 0, 640, 481}, -1},
        {{-1, 0, 10, 10}, -1},  {{0, -1, 10, 10}, -1},     {{5, 0, 5, 10}, -1},    {{0, 7, 10, 7}, -1},
        {{10, 0, 5, 10}, -1},   {{100, 100, 101, 101}, 0},
    };
    for (int mode = 0; mode < 2; mode++) {
        GraphicsFlags.UseBackBufferLock = mode;
        for (const auto &c : cases) {
            PIXEL_IMAGE image;
            EXPECT_EQ(LockScreenPixels(&c.Rect, &image, -2, 0, 1), c.Result)
                << c.Rect.left << "," << c.Rect.top << "," << c.Rect.right << "," << c.Rect.bottom << " mode " << mode;
            if (c.Result == 0) {
                EXPECT_EQ(image.Width, c.Rect.right - c.Rect.left);
                EXPECT_EQ(image.Height, c.Rect.bottom - c.Rect.top);
                EXPECT_EQ(UnlockScreenPixels(), 0);
            } else {
                EXPECT_EQ(image.Pixels, nullptr);
            }
        }
    }
    // One lock at a time; the null image and the screen's other faces are refused.
    PIXEL_IMAGE image;
    ASSERT_EQ(LockScreenPixels(nullptr, &image, -4, 0, 1), 0);
    PIXEL_IMAGE second;
    EXPECT_EQ(LockScreenPixels(nullptr, &second, -4, 0, 1), -1);
    EXPECT_EQ(UnlockScreenPixels(), 0);
    EXPECT_EQ(UnlockScreenPixels(), 0);
    EXPECT_EQ(LockScreenPixels(nullptr, nullptr, -2, 0, 1), -1);
    EXPECT_EQ(LockScreenPixels(nullptr, &image, -2, 1, 1), -1);
}

// The direct lock and the copy through a render target read the same pixels: those drawn.
TEST_F(Present, BothLockModesReadWhatWasDrawn)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    ASSERT_NO_FATAL_FAILURE(DrawQuadrants(640, 480));
    const RECT dot = {321, 7, 322, 8};
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Magenta, &dot));
    const RECT rects[] = {{0, 0, 640, 480}, {300, 0, 340, 20}, {639, 479, 640, 480}};
    for (const RECT &rect : rects) {
        SCOPED_TRACE(std::to_string(rect.left) + "," + std::to_string(rect.top));
        GraphicsFlags.UseBackBufferLock = 1;
        const std::vector<uint32_t> direct = ReadLocked(&rect, -2);
        GraphicsFlags.UseBackBufferLock = 0;
        const std::vector<uint32_t> copied = ReadLocked(&rect, -1);
        ASSERT_EQ(direct.size(), (size_t)((rect.right - rect.left) * (rect.bottom - rect.top)));
        EXPECT_TRUE(direct == copied);
        const int width = rect.right - rect.left;
        for (int y = rect.top; y < rect.bottom; y++) {
            for (int x = rect.left; x < rect.right; x++) {
                const uint32_t want = x == 321 && y == 7 ? Magenta
                                      : y < 240           ? (x < 320 ? Red : Green)
                                                          : (x < 320 ? Blue : White);
                const uint32_t got = direct[(size_t)((y - rect.top) * width + (x - rect.left))];
                ASSERT_TRUE(Near(got, want)) << x << "," << y << ": " << Hex(got);
            }
        }
    }
    PIXEL_IMAGE image;
    ASSERT_EQ(LockScreenPixels(nullptr, &image, -2, 0, 1), 0);
    COLOR_FORMAT screen;
    D3DSURFACE_DESC desc;
    D3D.BackBuffer->GetDesc(&desc);
    ASSERT_EQ(MakeDirect3DColorFormat(desc.Format, &screen), 0);
    EXPECT_EQ(image.Format.RedMask, screen.RedMask);
    EXPECT_EQ(image.Format.BytesPerPixel, screen.BytesPerPixel);
    UnlockScreenPixels();
}

// A writable lock's pixels reach the target in either mode.
TEST_F(Present, WritableLockWritesBack)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    for (int mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode ? "direct" : "copy");
        GraphicsFlags.UseBackBufferLock = mode;
        ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Black));
        const RECT rect = {10, 20, 30, 40};
        PIXEL_IMAGE image;
        ASSERT_EQ(LockScreenPixels(&rect, &image, -2, 0, 0), 0);
        for (int y = 0; y < image.Height; y++) {
            for (int x = 0; x < image.Width; x++) SetImagePixel(&image, x, y, 0, 255, 255, 255);
        }
        ASSERT_EQ(UnlockScreenPixels(), 0);
        const RECT around = {9, 19, 31, 41};
        const std::vector<uint32_t> colours = ReadLocked(&around, -2);
        for (int y = 0; y < 22; y++) {
            for (int x = 0; x < 22; x++) {
                const bool inside = x >= 1 && x <= 20 && y >= 1 && y <= 20;
                ASSERT_TRUE(Near(colours[(size_t)(y * 22 + x)], inside ? Cyan : Black)) << x << "," << y;
            }
        }
    }
}

TEST_F(Present, RenderTargetGraphicsAreReadWithTheirOwnFormat)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    const int target = MakeRenderTargetGraph(64, 32, 1);
    ASSERT_NE(target, -1);
    ASSERT_EQ(ClearRenderTargetGraph(target, 10, 200, 30, 128), 0);
    PIXEL_IMAGE image;
    ASSERT_EQ(LockScreenPixels(nullptr, &image, target, 0, 1), 0);
    EXPECT_EQ(image.Width, 64);
    EXPECT_EQ(image.Height, 32);
    EXPECT_EQ(image.Format.AlphaMask, 0xFF000000u);
    EXPECT_EQ(ReadPixelArgb8(&image, 63, 31), 0x800AC81Eu);
    UnlockScreenPixels();
    // A part of it, the sub-graphic's own rectangle, the drawing target.
    const RECT edge = {63, 0, 64, 32};
    EXPECT_EQ(ReadLocked(&edge, target), std::vector<uint32_t>(32, 0x0AC81E));
    const int sub = CreateSubGraph(16, 8, 8, 8, target);
    ASSERT_NE(sub, -1);
    EXPECT_EQ(LockScreenPixels(&edge, &image, sub, 0, 1), -1);
    const RECT whole = {0, 0, 8, 8};
    EXPECT_EQ(ReadLocked(&whole, sub), std::vector<uint32_t>(64, 0x0AC81E));
    DrawSettings.Target = target;
    EXPECT_EQ(ReadLocked(&edge, -1), std::vector<uint32_t>(32, 0x0AC81E));
    DrawSettings.Target = 0;
    // Graphics that are not render targets, and faces a plain texture lacks, are refused.
    const int blank = MakeBlankGraph(16, 16);
    ASSERT_NE(blank, -1);
    EXPECT_EQ(LockScreenPixels(nullptr, &image, blank, 0, 1), -1);
    EXPECT_EQ(LockScreenPixels(nullptr, &image, target, 1, 1), -1);
    EXPECT_EQ(LockScreenPixels(nullptr, &image, 12345, 0, 1), -1);
    DeleteAllGraphs();
}

TEST_F(Present, MultisampledRenderTargetIsResolvedIntoItsTexture)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    ASSERT_EQ(SetRenderTargetGraphMultiSample(4, 0), 0);
    const int target = MakeRenderTargetGraph(32, 32, 0);
    ASSERT_NE(target, -1);
    GRAPH_HANDLE *record = GetGraphRecord(target);
    ASSERT_NE(record, nullptr);
    const TEXTURE_PIECE &piece = record->Source->Pieces[0];
    if (piece.MultiSampleSurface == nullptr) GTEST_SKIP() << "no multisampled render target";
    ASSERT_NO_FATAL_FAILURE(Fill(piece.MultiSampleSurface, Yellow));
    // The lock reads the drawing (the multisampled surface) through the copy.
    GraphicsFlags.UseBackBufferLock = 1;
    EXPECT_EQ(ReadLocked(nullptr, target), std::vector<uint32_t>(32 * 32, Yellow));
    ASSERT_EQ(ResolveMultiSampleGraph(target), 0);
    IDirect3DSurface9 *copy = nullptr;
    ASSERT_EQ(D3D.Device->CreateOffscreenPlainSurface(32, 32, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &copy, nullptr),
              D3D_OK);
    D3DSURFACE_DESC desc;
    piece.Surfaces[0]->GetDesc(&desc);
    if (desc.Format == D3DFMT_X8R8G8B8 && D3D.Device->GetRenderTargetData(piece.Surfaces[0], copy) == D3D_OK) {
        D3DLOCKED_RECT locked;
        ASSERT_EQ(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3D_OK);
        EXPECT_EQ(*static_cast<uint32_t *>(locked.pBits) & 0xFFFFFF, Yellow);
        copy->UnlockRect();
    }
    copy->Release();
    DeleteAllGraphs();
}

TEST_F(Present, SoftwareScreenAndGraphicsAreLockedInPlace)
{
    ASSERT_EQ(SetSoftwareOnly(1), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(IsDirect3DReady(), 0);
    const RECT rect = {5, 6, 15, 26};
    PIXEL_IMAGE image;
    ASSERT_EQ(LockScreenPixels(&rect, &image, -2, 0, 0), 0);
    EXPECT_EQ(image.Pixels, SoftwareScreen.Pixels + 6 * SoftwareScreen.Pitch + 5 * SoftwareScreen.Format.BytesPerPixel);
    EXPECT_EQ(image.Pitch, SoftwareScreen.Pitch);
    SetImagePixel(&image, 0, 0, 255, 255, 0, 255);
    UnlockScreenPixels();
    EXPECT_TRUE(Near(ReadPixelArgb8(&SoftwareScreen, 5, 6), Yellow));
    const RECT outside = {0, 0, 641, 1};
    EXPECT_EQ(LockScreenPixels(&outside, &image, -2, 0, 1), -1);
    TerminateLibrary();
    SetSoftwareOnly(0);
}

//------------------------------------------------------------------------------------------------
// Render-target slots
//------------------------------------------------------------------------------------------------

TEST_F(Present, RenderTargetSlotsGoThroughTheirCache)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    IDirect3DSurface9 *target = nullptr;
    ASSERT_EQ(D3D.Device->CreateRenderTarget(128, 64, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &target, nullptr),
              D3D_OK);
    ASSERT_EQ(SelectRenderTargetSurface(target, 0), 0);
    EXPECT_EQ(GetRenderTargetSlot(0), target);
    D3DVIEWPORT9 viewport;
    D3D.Device->GetViewport(&viewport);
    EXPECT_EQ(viewport.Width, 128u);
    EXPECT_EQ(viewport.Height, 64u);
    // The cache keeps a selection that is already made from the device.
    D3DVIEWPORT9 narrow = {0, 0, 10, 10, 0.0f, 1.0f};
    D3D.Device->SetViewport(&narrow);
    ASSERT_EQ(SelectRenderTargetSurface(target, 0), 0);
    D3D.Device->GetViewport(&viewport);
    EXPECT_EQ(viewport.Width, 10u);
    if (DeviceCaps.RenderTargetCount > 1) {
        ASSERT_EQ(SelectRenderTargetSurface(D3D.BackBuffer, 0), 0);
        IDirect3DSurface9 *second = nullptr;
        ASSERT_EQ(D3D.Device->CreateRenderTarget(640, 480, TextureFormats[ScreenFormat], D3DMULTISAMPLE_NONE, 0, FALSE,
                                                 &second, nullptr),
                  D3D_OK);
        ASSERT_EQ(SelectRenderTargetSurface(second, 1), 0);
        IDirect3DSurface9 *current = nullptr;
        ASSERT_EQ(D3D.Device->GetRenderTarget(1, &current), D3D_OK);
        EXPECT_EQ(current, second);
        current->Release();
        ReleaseRenderTargetSlots();
        EXPECT_EQ(GetRenderTargetSlot(1), nullptr);
        EXPECT_EQ(D3D.Device->GetRenderTarget(1, &current), D3DERR_NOTFOUND);
        second->Release();
    }
    EXPECT_EQ(SelectRenderTargetSurface(nullptr, 0), -1);
    EXPECT_EQ(SelectRenderTargetSurface(target, 16), -1);
    EXPECT_EQ(SelectRenderTargetSurface(target, -1), -1);
    if (DeviceCaps.RenderTargetCount < 16) {
        EXPECT_EQ(SelectRenderTargetSurface(target, 15), -1);
    }
    ASSERT_EQ(SelectRenderTargetSurface(D3D.BackBuffer, 0), 0);
    target->Release();
    // A restart forgets the slots (the surfaces they named are gone) and selects the draw target
    // again on the new device.
    ASSERT_EQ(RestoreGraphicsSystem(), 0);
    EXPECT_NE(GetRenderTargetSlot(0), nullptr);
    EXPECT_EQ(GetRenderTargetSlot(0), GetDrawTargetSurface());
    EXPECT_EQ(GetRenderTargetSlot(1), nullptr);
}

//------------------------------------------------------------------------------------------------
// The vertical blank
//------------------------------------------------------------------------------------------------

TEST_F(Present, VerticalBlankPeriodIsMeasuredThroughTheBlankWaits)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    FakeDisplay display;
    VerticalBlankClock = display.Clock();
    MeasureVSyncPeriod();
    EXPECT_EQ(VSync.PeriodMicroseconds, 16667);
    EXPECT_EQ(VSync.LastBlankTime % 16667, 0);
    display.Refresh = 6944;    // 144 Hz
    MeasureVSyncPeriod();
    EXPECT_EQ(VSync.PeriodMicroseconds, 6944);
    // Waits that return at once measure only the sleeps between them: the display's refresh
    // rate stands in, after three of them.
    FakeDisplay broken;
    broken.BlankWaits = false;
    VerticalBlankClock = broken.Clock();
    MeasureVSyncPeriod();
    DEVMODEA mode = {};
    mode.dmSize = sizeof(mode);
    ASSERT_TRUE(EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode));
    const long long refreshPeriod = mode.dmDisplayFrequency > 1 ? 1000000 / (long long)mode.dmDisplayFrequency : -1;
    EXPECT_EQ(VSync.PeriodMicroseconds, refreshPeriod);
    EXPECT_LE(broken.Blanks, 1 + 3 + 1);
    // Wine's own DirectDraw wait returns at once too: the real measure ends at the refresh rate.
    VerticalBlankClock = SystemVerticalBlankClock;
    MeasureVSyncPeriod();
    EXPECT_EQ(VSync.PeriodMicroseconds, refreshPeriod);
}

TEST_F(Present, BlankWaitSleepsAllButTheLastThreeMilliseconds)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    FakeDisplay display;
    VerticalBlankClock = display.Clock();
    VSync.PeriodMicroseconds = 16667;
    VSync.LastBlankTime = display.Time;
    for (int frame = 0; frame < 20; frame++) {
        display.Time += 2000;    // the frame's drawing
        const int64_t before = display.Time;
        display.Sleeps = 0;
        ASSERT_EQ(WaitVerticalBlank(), 0);
        EXPECT_EQ(VSync.LastBlankTime % 16667, 0) << frame;
        EXPECT_GE(display.Sleeps, 10) << frame;    // about 11 ms slept in 1 ms steps
        EXPECT_LE(VSync.LastBlankTime - before, 16667) << frame;
    }
}

TEST_F(Present, FastPresentWhileRunningInactiveWaitsForTheBlank)
{
    const struct {
        int KeepRunning, NoVerticalSync;
        int64_t Step;    // microseconds per clock reading
        int Waits;
    } cases[] = {{1, 0, 1, 1}, {1, 1, 1, 0}, {0, 0, 1, 0}, {1, 0, 1000, 0}};
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    for (const auto &c : cases) {
        SCOPED_TRACE("keep running " + std::to_string(c.KeepRunning) + " no vsync " + std::to_string(c.NoVerticalSync) +
                     " step " + std::to_string(c.Step));
        SetKeepRunningWhileInactive(c.KeepRunning);
        GraphicsSettings.NoVerticalSync = c.NoVerticalSync;
        FakeDisplay display;
        display.Step = c.Step;
        VerticalBlankClock = display.Clock();
        ASSERT_EQ(PresentScreen(), 0);
        EXPECT_EQ(display.Blanks, c.Waits);
    }
    SetKeepRunningWhileInactive(1);
    GraphicsSettings.NoVerticalSync = 0;
}

//------------------------------------------------------------------------------------------------
// The front screen
//------------------------------------------------------------------------------------------------

TEST_F(Present, FrontScreenTimerPresentsWhileTheFrontScreenIsTheTarget)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    Library.Active = 1;
    DrawSettings.Target = -4;
    ASSERT_EQ(StartFrontScreenTimer(1), 0);
    EXPECT_EQ(PresentState.FrontTimerRunning, 1);
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Green));
    // The frame was never presented by the test: the timer shows it.
    Frame frame = ReadWindow();
    Pump(100);
    frame = ReadWindow();
    EXPECT_PIXEL(frame, 320, 240, Green);
    EXPECT_EQ(PresentState.FrontTimerRunning, 1);
    // Another target: the next tick stops the timer and presents nothing.
    DrawSettings.Target = -2;
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Blue));
    Pump(150);
    EXPECT_EQ(PresentState.FrontTimerRunning, 0);
    EXPECT_PIXEL(ReadWindow(), 320, 240, Green);
    // Windowed the front screen needs no sub back buffer.
    EXPECT_EQ(D3D.SubBackBuffer, nullptr);
    EXPECT_EQ(StartFrontScreenTimer(0), 0);
}

TEST_F(Present, FrontScreenTimerStopsForATransparentColourWindow)
{
    ASSERT_EQ(SetTransColourWindow(1, 0), 0);
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    DrawSettings.Target = -4;
    ASSERT_EQ(StartFrontScreenTimer(1), 0);
    Pump(150);
    EXPECT_EQ(PresentState.FrontTimerRunning, 0);
}

//------------------------------------------------------------------------------------------------
// The on-screen log
//------------------------------------------------------------------------------------------------

TEST_F(Present, LogScreenNeedsADeviceAndAWindow)
{
    EXPECT_EQ(OpenLogScreen(), -1);
    EXPECT_EQ(WriteLogScreen("early"), -1);
    EXPECT_EQ(LogScreen.Initialised, 0);
    // The display setting made before start-up is kept by the start-up's open.
    ASSERT_EQ(SetLogScreenDisplay(1), 0);
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    EXPECT_EQ(LogScreen.Initialised, 1);
    EXPECT_EQ(LogScreen.Display, 1);
    // Its font is made with it.
    EXPECT_EQ(IsFontHandle(LogScreen.Font), 1);
    EXPECT_EQ(LogScreen.FontLost, 0);
    EXPECT_EQ(PresentScreen(), 0);
    EXPECT_EQ(PresentState.DrawingLog, 0);
    EXPECT_EQ(PaintLogScreen(), 0);
    TerminateLibrary();
    EXPECT_EQ(LogScreen.Initialised, 0);
    // Window-less there is no screen to show it on.
    SetWindowLessMode(1);
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(LogScreen.Initialised, 0);
    EXPECT_EQ(OpenLogScreen(), -1);
    TerminateLibrary();
    SetWindowLessMode(0);
}

TEST_F(Present, TextReachesTheLogScreensLines)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    ASSERT_EQ(WriteLogScreen("first\nsecond"), 0);
    ASSERT_EQ(WriteLogScreen(" half\r\n"), 0);
    ASSERT_EQ(WriteLogScreenFormat("%d:%s", 42, "third"), 0);
    EXPECT_STREQ(GetLogScreenLine(0), "first");
    EXPECT_STREQ(GetLogScreenLine(1), "second half");
    EXPECT_STREQ(GetLogScreenLine(2), "42:third");
    EXPECT_EQ(LogScreen.WriteLine, 2);
    EXPECT_EQ(GetLogScreenLine(80), nullptr);
    EXPECT_EQ(GetLogScreenLine(-1), nullptr);
    // A line holds 254 bytes and breaks before a double-byte character that does not fit.
    ASSERT_EQ(ClearLogScreen(), 0);
    std::string text = "a";
    for (int i = 0; i < 200; i++) text += "\x82\xA0";    // あ in code page 932
    ASSERT_EQ(WriteLogScreen(text.c_str()), 0);
    EXPECT_EQ(strlen(GetLogScreenLine(0)), 253u);
    EXPECT_EQ(std::string(GetLogScreenLine(0)), text.substr(0, 253));
    EXPECT_EQ(std::string(GetLogScreenLine(1)), text.substr(253));
    // When the lines a 480-pixel screen shows (30) are full, they move up by one.
    ASSERT_EQ(CountLogScreenLinesShown(), 30);
    ClearLogScreen();
    for (int i = 0; i < 35; i++) WriteLogScreenFormat("line %d\n", i);
    EXPECT_STREQ(GetLogScreenLine(0), "line 6");
    EXPECT_STREQ(GetLogScreenLine(28), "line 34");
    EXPECT_STREQ(GetLogScreenLine(29), "");
    EXPECT_STREQ(GetLogScreenLine(30), "");
    EXPECT_EQ(LogScreen.WriteLine, 29);
    // Closed and written to again, it opens afresh.
    ASSERT_EQ(CloseLogScreen(), 0);
    ASSERT_EQ(WriteLogScreen("again"), 0);
    EXPECT_EQ(LogScreen.Initialised, 1);
    EXPECT_STREQ(GetLogScreenLine(0), "again");
}

//------------------------------------------------------------------------------------------------
// Screen modes
//------------------------------------------------------------------------------------------------

// Through a render target with point sampling: the texels of a graphic's first texture.
std::vector<uint32_t> ReadGraphTexels(int handle, int width, int height)
{
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    if (record == nullptr) return {};
    IDirect3DDevice9 *device = D3D.Device;
    IDirect3DSurface9 *target = nullptr, *copy = nullptr, *old = nullptr;
    device->CreateRenderTarget(width, height, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &target, nullptr);
    device->CreateOffscreenPlainSurface(width, height, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &copy, nullptr);
    device->GetRenderTarget(0, &old);
    device->SetRenderTarget(0, target);
    device->SetTexture(0, record->Source->Pieces[0].Texture);
    device->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
    device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
    device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    device->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    device->SetRenderState(D3DRS_ZENABLE, FALSE);
    device->SetRenderState(D3DRS_LIGHTING, FALSE);
    const float u = (float)width / (float)record->Source->Layouts[0].TextureWidth;
    const float v = (float)height / (float)record->Source->Layouts[0].TextureHeight;
    struct Vertex {
        float X, Y, Z, W, U, V;
    } quad[4] = {{-0.5f, -0.5f, 0, 1, 0, 0},
                 {width - 0.5f, -0.5f, 0, 1, u, 0},
                 {-0.5f, height - 0.5f, 0, 1, 0, v},
                 {width - 0.5f, height - 0.5f, 0, 1, u, v}};
    device->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
    device->BeginScene();
    device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
    device->EndScene();
    device->SetTexture(0, nullptr);
    device->GetRenderTargetData(target, copy);
    std::vector<uint32_t> texels;
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
        for (int y = 0; y < height; y++) {
            const uint8_t *bytes = static_cast<uint8_t *>(locked.pBits) + y * locked.Pitch;
            const uint32_t *row = reinterpret_cast<const uint32_t *>(bytes);
            for (int x = 0; x < width; x++) texels.push_back(row[x] & 0xFFFFFF);
        }
        copy->UnlockRect();
    }
    device->SetRenderTarget(0, old);
    if (old != nullptr) old->Release();
    copy->Release();
    target->Release();
    return texels;
}

// A 32 x 16 graphic of four colours from a memory image.
int MakeTestGraph(std::vector<uint32_t> *texels)
{
    PIXEL_IMAGE image;
    if (CreateXrgb8Image(32, 16, &image) != 0) return -1;
    texels->clear();
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 32; x++) {
            const uint32_t colour = (x < 16 ? (y < 8 ? Red : Green) : (y < 8 ? Blue : Yellow));
            SetImagePixel(&image, x, y, colour >> 16, colour >> 8 & 0xFF, colour & 0xFF, 255);
            texels->push_back(colour);
        }
    }
    SetUseGraphTransColor(0);
    const int handle = CreateGraphFromPixelImage(&image, nullptr, 0);
    ReleaseImage(&image);
    return handle;
}

TEST_F(Present, WindowedModeChangesBothWaysKeepTheGraphics)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    std::vector<uint32_t> texels;
    const int graph = MakeTestGraph(&texels);
    ASSERT_NE(graph, -1);
    ASSERT_EQ(ReadGraphTexels(graph, 32, 16), texels);
    const struct {
        int Width, Height;
    } modes[] = {{800, 600}, {320, 240}, {640, 480}};
    for (const auto &m : modes) {
        SCOPED_TRACE(std::to_string(m.Width) + "x" + std::to_string(m.Height));
        ASSERT_EQ(ChangeScreenMode(m.Width, m.Height, -1, 0, -1), 0);
        D3DSURFACE_DESC desc;
        ASSERT_EQ(D3D.BackBuffer->GetDesc(&desc), D3D_OK);
        EXPECT_EQ((int)desc.Width, m.Width);
        EXPECT_EQ((int)desc.Height, m.Height);
        RECT client;
        GetClientRect(GetLibraryWindow(), &client);
        EXPECT_EQ(client.right, m.Width);
        EXPECT_EQ(client.bottom, m.Height);
        EXPECT_EQ(ScreenModeState.Changing, 0);
        // The handle is the same and shows the same pixels.
        EXPECT_EQ(ReadGraphTexels(graph, 32, 16), texels);
        ASSERT_NO_FATAL_FAILURE(DrawQuadrants(m.Width, m.Height));
        ASSERT_EQ(PresentScreen(), 0);
        ExpectQuadrants(ReadWindow(), RECT{0, 0, m.Width, m.Height}, "after the change");
    }
    std::vector<std::string> texts = LogTexts();
    EXPECT_EQ(CountOf(texts, u8"画面モード変更処理を開始します"), 3);
    EXPECT_EQ(CountOf(texts, u8"画面モード変更処理は正常に終了しました"), 3);
    // The same mode again changes nothing unless forced.
    ASSERT_EQ(ChangeScreenMode(-1, -1, -1, 0, -1), 0);
    EXPECT_EQ(CountOf(LogTexts(), u8"画面モード変更処理を開始します"), 3);
    ASSERT_EQ(ChangeScreenMode(-1, -1, -1, 1, -1), 0);
    EXPECT_EQ(CountOf(LogTexts(), u8"画面モード変更処理を開始します"), 4);
    EXPECT_EQ(ReadGraphTexels(graph, 32, 16), texels);
    EXPECT_EQ(ChangeScreenMode(0, 480, -1, 0, -1), -1);
    EXPECT_EQ(ChangeScreenMode(640, 480, 24, 0, -1), -1);
    EXPECT_EQ(ChangeScreenMode(640, 480, -1, 0, -2), -1);
    DeleteAllGraphs();
}

// Windowed, the back buffer takes the desktop's depth: SetScreenMode reports what it got.
TEST_F(Present, SetScreenModeReportsTheModeItGot)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    const int desktopBits = GraphicsSettings.ColorBits;
    const int otherBits = desktopBits == 32 ? 16 : 32;
    EXPECT_EQ(SetScreenMode(800, 600, desktopBits, 0), 0);
    EXPECT_EQ(SetScreenMode(800, 600, otherBits, 0), -1);
    // Back at 640 x 480 at 16 bits and no refresh rate: the library's fall-back mode.
    EXPECT_EQ(SetScreenMode(640, 480, 32, 0), desktopBits == 16 ? -2 : 0);
    EXPECT_EQ(SetScreenMode(0, 480, 16, 0), -1);
    EXPECT_EQ(SetScreenMode(640, 480, 24, 0), -1);
}

// The display change in its steps, through a display that refuses what the case says.
TEST_F(Present, DisplayChangeDropsARefusedRefreshRateAndEmulates320By240)
{
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    ChangeDisplaySettingsCall = FakeChangeDisplaySettings;
    const struct {
        int Width, Height, Refresh;
        std::function<bool(const DisplayCall &)> Refuses;
        int Result, Calls;
        DWORD LastWidth, LastFields;
        int Emulated;
    } cases[] = {
        {800, 600, 75, nullptr, 0, 1, 800, 0x5C0000, 0},
        {800, 600, 0, nullptr, 0, 1, 800, 0x1C0000, 0},
        {800, 600, 75, [](const DisplayCall &c) { return (c.Fields & DM_DISPLAYFREQUENCY) != 0; }, 0, 2, 800, 0x1C0000,
         0},
        {320, 240, 0, [](const DisplayCall &c) { return c.Width == 320; }, 0, 3, 640, 0x1C0000, 1},
        {800, 600, 0, [](const DisplayCall &) { return true; }, -1, 2, 800, 0x1C0000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height) + " at " + std::to_string(c.Refresh));
        DisplayCalls.clear();
        DisplayRefuses = c.Refuses;
        GraphicsSettings.Emulation320Auto = 0;
        GraphicsFlags.DisplayModeChanged = 0;
        StoreScreenSize(c.Width, c.Height);
        GraphicsSettings.ColorBits = 32;
        GraphicsSettings.RefreshRate = c.Refresh;
        EXPECT_EQ(ChangeDisplayMode(), c.Result);
        ASSERT_EQ((int)DisplayCalls.size(), c.Calls);
        EXPECT_EQ(DisplayCalls.front().Flags, (DWORD)CDS_FULLSCREEN);
        EXPECT_EQ(DisplayCalls.back().Width, c.LastWidth);
        EXPECT_EQ(DisplayCalls.back().Fields, c.LastFields);
        EXPECT_EQ(DisplayCalls.back().Bits, 32u);
        EXPECT_EQ(GraphicsFlags.DisplayModeChanged, c.Result == 0 ? 1 : 0);
        EXPECT_EQ(IsScreenEmulated(), c.Emulated);
        if (c.Calls > 1) {
            EXPECT_EQ(GraphicsSettings.RefreshRate, 0);
        }
        const std::vector<std::string> texts = LogTexts();
        EXPECT_EQ(texts.back(), c.Result == 0 ? u8"画面解像度を変更します... 成功しました"
                                              : u8"画面解像度を変更します... 画面モードの変更に失敗しました");
    }
    GraphicsSettings.ColorBits = 24;
    EXPECT_EQ(ChangeDisplayMode(), -1);
    GraphicsFlags.DisplayModeChanged = 0;
    GraphicsSettings.Emulation320Auto = 0;
    StoreScreenSize(640, 480);
    GraphicsSettings.ColorBits = 32;
}

// Full screen without Direct3D in the desktop's own mode, the display changed through the stand-in.
void StartSoftwareFullScreen(void)
{
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    ChangeDisplaySettingsCall = FakeChangeDisplaySettings;
    ASSERT_EQ(SetSoftwareOnly(1), 0);
    ChangeWindowMode(FALSE);
    ASSERT_EQ(SetScreenMode(width, height, 32, 0), 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(WindowSettings.Windowed, 0);
    ASSERT_EQ(GraphicsFlags.DisplayModeChanged, 1);
}

// A full-screen mode the display cannot take falls back to the previous one.
TEST_F(Present, FullScreenModeTheDisplayRefusesFallsBack)
{
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    if (!HasDisplayMode(width, height, 32)) GTEST_SKIP() << "the desktop's mode is not listed at 32 bits";
    FreeDisplayModes();
    int refusals = 0;
    DisplayRefuses = [&refusals](const DisplayCall &) { return refusals-- > 0; };
    ASSERT_NO_FATAL_FAILURE(StartSoftwareFullScreen());
    // A mode the display does not list is refused at once.
    EXPECT_EQ(ChangeScreenMode(width + 8, height, 32, 0, -1), -1);
    // The display refuses the new refresh rate and the mode without it: the previous mode is back.
    DisplayCalls.clear();
    refusals = 2;
    EXPECT_EQ(ChangeScreenMode(width, height, 32, 0, 75), -1);
    ASSERT_EQ(DisplayCalls.size(), 3u);
    EXPECT_EQ(DisplayCalls[0].Frequency, 75u);
    EXPECT_EQ(DisplayCalls[2].Fields, 0x1C0000u);
    EXPECT_EQ(GraphicsSettings.RefreshRate, 0);
    EXPECT_EQ(GetScreenWidth(), width);
    EXPECT_EQ(GraphicsFlags.DisplayModeChanged, 1);
    ASSERT_NE(SoftwareScreen.Pixels, nullptr);
    EXPECT_EQ(SoftwareScreen.Width, width);
    const std::vector<std::string> texts = LogTexts();
    EXPECT_EQ(CountOf(texts, u8"画面解像度を変更します... 画面モードの変更に失敗しました"), 1);
    EXPECT_EQ(CountOf(texts, u8"グラフィックスデバイスの再起動に失敗しました"), 1);
    EXPECT_EQ(CountOf(texts, u8"画面モード変更処理は正常に終了しました"), 1);
    EXPECT_EQ(ProcessWindowMessages(), 0);
    TerminateLibrary();
    SetSoftwareOnly(0);
}

// With no mode left at all the program ends with its message and exit code -1.
TEST_F(Present, NoModeLeftEndsTheProgram)
{
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    if (!HasDisplayMode(width, height, 32)) GTEST_SKIP() << "the desktop's mode is not listed at 32 bits";
    FreeDisplayModes();
    EXPECT_EXIT(
        {
            int refusals = 0;
            DisplayRefuses = [&refusals](const DisplayCall &) { return refusals-- > 0; };
            StartSoftwareFullScreen();
            refusals = 1000;
            ChangeScreenMode(width, height, 32, 0, 75);
        },
        testing::ExitedWithCode(-1), "");
    const std::vector<std::string> texts = LogTexts();
    const auto message = std::find(texts.begin(), texts.end(), u8"予期せぬ画面モード変更不能現象が起きました2");
    ASSERT_NE(message, texts.end());
    // The fatal stop shut the library down in order: the leak dump follows.
    EXPECT_NE(std::find(message, texts.end(), "Alloc memory dump"), texts.end());
}

//------------------------------------------------------------------------------------------------
// Desktops of their own: 640 x 480 and 16 bits (tests/CMakeLists.txt)
//------------------------------------------------------------------------------------------------

// Full screen on the test's own desktop: the display modes read afresh, full-screen mode chosen.
// The desktop's colour bits as a screen mode's (16, else 32).
static int PrepareOwnFullScreen(void)
{
    HDC dc = GetDC(nullptr);
    const int bits = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL) == 16 ? 16 : 32;
    ReleaseDC(nullptr, dc);
    FreeDisplayModes();
    ChangeWindowMode(FALSE);
    return bits;
}

// Full screen 320 x 240 is the 640 x 480 display with the drawing doubled, and back.
TEST_F(Present, OwnDesktopFullScreen320By240IsEmulatedAndBack)
{
    ASSERT_NO_FATAL_FAILURE(RequireDesktopWhenAsked());
    if (!DesktopIs(640, 480, 0)) GTEST_SKIP() << "needs a 640 x 480 desktop";
    const int bits = PrepareOwnFullScreen();
    ASSERT_EQ(SetScreenMode(320, 240, bits, 0), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(WindowSettings.Windowed, 0);
    int width, height;
    QueryScreenState(&width, &height, nullptr);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_EQ(GetScreenWidth(), 640);
    ASSERT_EQ(IsDirect3DReady(), 1);
    std::vector<uint32_t> texels;
    const int graph = MakeTestGraph(&texels);
    ASSERT_NE(graph, -1);
    ASSERT_NO_FATAL_FAILURE(DrawQuadrants(320, 240));
    ASSERT_EQ(PresentScreen(), 0);
    ExpectQuadrants(ReadWindow(), RECT{0, 0, 640, 480}, "doubled");
    // Leaving the emulation: the same display, a 640 x 480 drawing.
    ASSERT_EQ(SetScreenMode(640, 480, bits, 0), 0);
    QueryScreenState(&width, &height, nullptr);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(IsScreenEmulated(), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    EXPECT_EQ(ReadGraphTexels(graph, 32, 16), texels);
    ASSERT_NO_FATAL_FAILURE(DrawQuadrants(640, 480));
    ASSERT_EQ(PresentScreen(), 0);
    ExpectQuadrants(ReadWindow(), RECT{0, 0, 640, 480}, "plain");
    // And into it again.
    ASSERT_EQ(SetScreenMode(320, 240, bits, 0), 0);
    EXPECT_EQ(IsScreenEmulated(), 1);
    EXPECT_EQ(ReadGraphTexels(graph, 32, 16), texels);
    DeleteAllGraphs();
}

// Full screen, the front screen is drawn into a sub back buffer made at the timer's first tick,
// which keeps every earlier drawing whatever a present leaves in the back buffer.
TEST_F(Present, OwnDesktopFullScreenFrontScreenKeepsItsDrawing)
{
    ASSERT_NO_FATAL_FAILURE(RequireDesktopWhenAsked());
    if (!DesktopIs(640, 480, 0)) GTEST_SKIP() << "needs a 640 x 480 desktop";
    const int bits = PrepareOwnFullScreen();
    ASSERT_EQ(SetScreenMode(640, 480, bits, 0), 0);
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    ASSERT_EQ(WindowSettings.Windowed, 0);
    Library.Active = 1;
    DrawSettings.Target = -4;
    // The start-up's front screen may have ticked already: start from a screen without the sub
    // back buffer, drawn in the back buffer.
    if (D3D.SubBackBuffer != nullptr) {
        D3D.SubBackBuffer->Release();
        D3D.SubBackBuffer = nullptr;
    }
    ASSERT_EQ(ReselectDrawTarget(), 0);
    ASSERT_EQ(GetDrawTargetSurface(), D3D.BackBuffer);
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Black));
    const RECT first = {0, 0, 320, 480};
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Green, &first));
    OnFrontScreenTimer();
    ASSERT_NE(D3D.SubBackBuffer, nullptr);
    EXPECT_EQ(GetRenderTargetSlot(0), D3D.SubBackBuffer);
    EXPECT_EQ(GetDrawTargetSurface(), D3D.SubBackBuffer);
    EXPECT_EQ(PresentState.FrontTimerRunning, 1);
    // What a flip left in the back buffer is covered by the front screen's own pixels.
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.BackBuffer, Magenta));
    const RECT second = {320, 0, 640, 480};
    ASSERT_NO_FATAL_FAILURE(Fill(D3D.SubBackBuffer, Blue, &second));
    ASSERT_EQ(PresentScreen(), 0);
    const Frame frame = ReadWindow();
    EXPECT_PIXEL(frame, 160, 240, Green);
    EXPECT_PIXEL(frame, 480, 240, Blue);
    // The screen is read from the sub back buffer too.
    const RECT dot = {500, 100, 501, 101};
    EXPECT_TRUE(Near(ReadLocked(&dot, -2)[0], Blue));
    StartFrontScreenTimer(0);
}

// On a 16-bit desktop the windowed screen is 16 bits: presented, locked and read back as such.
TEST_F(Present, OwnDesktopSixteenBitScreenIsPresentedAndRead)
{
    ASSERT_NO_FATAL_FAILURE(RequireDesktopWhenAsked());
    HDC dc = GetDC(nullptr);
    const int bits = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL);
    ReleaseDC(nullptr, dc);
    if (bits != 16) GTEST_SKIP() << "needs a 16-bit desktop";
    if (GetSystemMetrics(SM_CXSCREEN) < 800 || GetSystemMetrics(SM_CYSCREEN) < 600) GTEST_SKIP() << "needs 800 x 600";
    ASSERT_EQ(SetScreenMode(800, 600, 32, 0), 0);
    ASSERT_NO_FATAL_FAILURE(StartDirect3D());
    EXPECT_EQ(GraphicsSettings.ColorBits, 16);
    ASSERT_NO_FATAL_FAILURE(DrawQuadrants(800, 600));
    ASSERT_EQ(PresentScreen(), 0);
    ExpectQuadrants(ReadWindow(), RECT{0, 0, 800, 600}, "16 bits");
    PIXEL_IMAGE image;
    const RECT rect = {398, 298, 402, 302};
    for (int mode = 0; mode < 2; mode++) {
        GraphicsFlags.UseBackBufferLock = mode;
        ASSERT_EQ(LockScreenPixels(&rect, &image, -2, 0, 1), 0);
        EXPECT_EQ(image.Format.BytesPerPixel, 2);
        EXPECT_TRUE(Near(ReadPixelArgb8(&image, 0, 0), Red)) << Hex(ReadPixelArgb8(&image, 0, 0));
        EXPECT_TRUE(Near(ReadPixelArgb8(&image, 3, 3), White)) << Hex(ReadPixelArgb8(&image, 3, 3));
        UnlockScreenPixels();
    }
    // 640 x 480 at 16 bits and no refresh rate is where a failing mode lands: -2.
    EXPECT_EQ(SetScreenMode(640, 480, 32, 0), -2);
    EXPECT_EQ(SetScreenMode(640, 480, 16, 0), 0);
}

}  // namespace
