// QvPresent: presenting the drawn frame and reading the screen.
//
// Owns the present to the window (the swap chain's Present with the display area, the 320 x 240
// emulation, the window's size rates and the tool bar; the software screen as a top-down DIB; the
// transparent-colour window through UpdateLayeredWindow and its bitmap), the software screen, the
// vertical-blank wait and its clock, the front-screen timer, the cache of the 16 render-target
// slots, the screen lock (direct, or through a render target and a system-memory copy), the
// resolve of multisampled render-target graphics, and the on-screen log with its text buffer. The
// rectangles, the blank wait, the lock rectangle and the layered pixels are decided by
// QvPresentBase. Uses Win32 (GDI, timers), Direct3D 9 and DirectDraw's blank wait (the objects of
// QvGraphicsDevice), the graphic handles (QvGraphics), drawing's settings, batch and target
// (QvDraw), the screen mode (QvScreenMode), the window (QvWindow, QvLibrary), the clock and the OS
// version (QvSystemInfo), UpdateLayeredWindow (QvSystemApi), text helpers and the log.
#include "QvPresent.h"

#include <cstdarg>
#include <cstring>

#include "../QvDrawBase.h"
#include "../QvGraphicsBase.h"
#include "../QvLog.h"
#include "../QvText.h"
#include "QvDraw.h"
#include "QvGraphics.h"
#include "QvGraphicsDevice.h"
#include "QvLibrary.h"
#include "QvScreenMode.h"
#include "QvSystemApi.h"
#include "QvSystemInfo.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// A present that returns sooner than this did not wait for the blank (a window in the background).
#define FAST_PRESENT_US 500

// The software screen's DIB: the header and its three channel masks.
struct SCREEN_DIB_INFO {
    // DescribeScreenDib fills this and BlitScreenImage hands it to GDI cast to BITMAPINFO, so the
    // header has to stay the first member.
    BITMAPINFOHEADER Header;
    // With BI_BITFIELDS GDI reads the red, green and blue masks directly after the header, where
    // BITMAPINFO has its colour table. Nothing may be put between the two members.
    DWORD Masks[3];
};

// Where a lock reads: a Direct3D surface, or a memory image; the target's rectangle inside it.
struct LOCK_TARGET {
    // A successful find sets exactly one of Surface and Image; LockScreenPixels takes the memory
    // path when Image is not null. Neither pointer carries a reference of its own.
    IDirect3DSurface9 *Surface;
    PIXEL_IMAGE *Image;
    // X and Y are the target's offset inside the surface or image. They stay 0 for the screen and
    // are the handle's position for a graphic that shares its surface or image with others.
    int X, Y, Width, Height;
};

// The surfaces of the copy a lock reads through, kept for the next lock of their size and format.
struct LOCK_COPY_SURFACES {
    // Target stays null as long as the locks of this size were read-only ones of a whole surface
    // that is not multisampled; PrepareLockCopySurfaces adds it when a lock first needs it.
    IDirect3DSurface9 *Target, *Copy;
    UINT Width, Height;
    D3DFORMAT Format;
};

// The bitmap of the layered window: a 32-bit top-down DIB section.
struct LAYERED_BITMAP {
    // Bitmap owns the memory Bits points to, so Bits is valid only until ReleaseLayeredScreen
    // deletes the bitmap.
    HBITMAP Bitmap;
    uint32_t *Bits;
    // Height includes the caption rows above the picture: a 480-row image under a caption offset
    // of 30 makes a bitmap of 510 rows.
    int Width, Height;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

PRESENT_STATE PresentState;
// The one lock that can be open at a time. LockScreenPixels fills it, UnlockScreenPixels undoes
// what it records, and a second lock is refused while Locked is set.
SCREEN_LOCK ScreenLock;
// The font size is set here already, not just in OpenLogScreen, because CountLogScreenLinesShown
// divides by it and may be called before the log is opened.
LOG_SCREEN LogScreen = {0, -1, 1, LOG_SCREEN_FONT_SIZE, 0, {}, 0, 0};
// Width is the visible width while Pitch may cover a longer, rounded row, so step from row to row
// with Pitch and never with Width times the pixel size.
PIXEL_IMAGE SoftwareScreen;

// What the device was last given for each slot, so that SelectRenderTargetSurface can skip a
// repeated call. These are plain pointers without a reference, and they must be forgotten when the
// surfaces go.
static IDirect3DSurface9 *RenderTargetSlots[RENDER_TARGET_SLOT_COUNT];
static LAYERED_BITMAP LayeredBitmap;
static LOCK_COPY_SURFACES LockCopySurfaces;

static int64_t SystemNow(void *) { return (int64_t)GetMicrosecondCount(); }
static void SystemSleep(void *, int milliseconds) { Sleep((DWORD)milliseconds); }
// Returns at once when there is no DirectDraw object; otherwise it blocks until the next vertical
// blank begins.
static void SystemWaitBlank(void *)
{
    if (D3D.DirectDraw != nullptr) D3D.DirectDraw->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr);
}

// A constant set of the system functions beside the changeable VerticalBlankClock. PresentDirect3D
// and WaitVerticalBlank go through the changeable one, so both measure with the same clock
// whatever functions it holds.
const VBLANK_CLOCK SystemVerticalBlankClock = {SystemNow, SystemSleep, SystemWaitBlank, nullptr};
VBLANK_CLOCK VerticalBlankClock = {SystemNow, SystemSleep, SystemWaitBlank, nullptr};

//------------------------------------------------------------------------------------------------
// Internal functions: small helpers
//------------------------------------------------------------------------------------------------

template <typename T>
static void ReleaseObject(T **object)
{
    // The pointer is cleared after the release, so a second call on the same variable does
    // nothing.
    if (*object != nullptr) (*object)->Release();
    *object = nullptr;
}

static RECT ToRect(const IMAGE_RECT &r) { return RECT{r.Left, r.Top, r.Right, r.Bottom}; }
static IMAGE_RECT ToImageRect(const RECT &r) { return IMAGE_RECT{r.left, r.top, r.right, r.bottom}; }
// Right and Bottom lie one past the last pixel, as in a Win32 RECT: Left 10 and Right 30 make a
// width of 20.
static int RectWidth(const IMAGE_RECT &r) { return r.Right - r.Left; }
static int RectHeight(const IMAGE_RECT &r) { return r.Bottom - r.Top; }

// The negative targets that mean the screen itself. -1 is not among them: FindLockTarget first
// replaces it with the current draw target, and anything else is looked up as a graphic handle.
static int IsScreenTarget(int target) { return target == -2 || target == -3 || target == -4 || target == -5; }

static int IsWindowsVistaOrLater(void) { return SystemFacts.OsVersionCode >= OS_VISTA; }

//------------------------------------------------------------------------------------------------
// Internal functions: the Direct3D present
//------------------------------------------------------------------------------------------------

static void RememberPresentRects(const PRESENT_RECTS &rects)
{
    // Kept for windowed presents of the whole picture. Presents of a window part do not come here,
    // so the remembered pair describes the full picture and not a fragment of it.
    PresentState.HasLastRects = 1;
    PresentState.LastSource = rects.Source;
    PresentState.LastDest = rects.Dest;
}

// The rectangles the swap chain gets: none with the DISCARD swap effect (Direct3D refuses them),
// none for a plain full-screen present. 0, or 1 when a window part misses the picture.
static int ChoosePresentRects(const RECT *windowPart, const PRESENT_RECTS &rects, PRESENT_RECTS *chosen,
                              int *passRects)
{
    *chosen = rects;
    *passRects = 0;
    // This comes before the early return below, so the rectangles are remembered even when the
    // swap chain itself is given none.
    if (WindowSettings.Windowed && windowPart == nullptr) RememberPresentRects(rects);
    if (GraphicsFlags.PresentWithoutRectangles) return 0;
    if (WindowSettings.Windowed) {
        if (windowPart != nullptr) {
            const IMAGE_RECT part = ToImageRect(*windowPart);
            // The caller's part is in window coordinates; mapping it gives the matching source and
            // destination pieces. A part that touches no picture leaves nothing to present.
            if (MapPresentPart(&rects, &part, chosen) != 0) return 1;
        }
        *passRects = 1;
    } else {
        // Full screen needs rectangles only when the picture does not fill the back buffer one to
        // one, that is in the 320 x 240 emulation or with a display area set. The area read here
        // only answers whether there is one.
        IMAGE_RECT area;
        *passRects = IsScreenEmulated() || GetShownDisplayArea(&area) == 0;
    }
    return 0;
}

// A window part outside the picture counts as success without a present. Otherwise null rectangles
// mean the whole back buffer to the whole window, and a failed Present is logged with its HRESULT
// and returned as the log's result.
static int PresentSwapChain(const RECT *windowPart, const PRESENT_RECTS &rects)
{
    PRESENT_RECTS chosen;
    int passRects;
    if (ChoosePresentRects(windowPart, rects, &chosen, &passRects) != 0) return 0;
    const RECT source = ToRect(chosen.Source), dest = ToRect(chosen.Dest);
    const HRESULT result = D3D.SwapChain->Present(passRects ? &source : nullptr, passRects ? &dest : nullptr,
                                                  GetDrawTargetWindow(), nullptr, 0);
    return FAILED(result) ? WriteLogFormat("画面の表示に失敗しました (0x%08lX)", (unsigned long)result) : 0;
}

// The layered window takes its pixels from memory and not from the swap chain, so the frame is
// read back through a read-only lock of the screen. LockScreenPixels refuses a second lock, so
// this present fails while the application still holds one.
static int PresentLayeredFromBackBuffer(void)
{
    if (!GraphicsSettings.NoVerticalSync) WaitVerticalBlank();
    // A draw size of 0 or less means none was set, and the screen size is used in its place.
    int width = GraphicsSettings.DrawWidth > 0 ? GraphicsSettings.DrawWidth : GetScreenWidth();
    int height = GraphicsSettings.DrawHeight > 0 ? GraphicsSettings.DrawHeight : GetScreenHeight();
    const RECT whole = {0, 0, width, height};
    PIXEL_IMAGE image;
    if (LockScreenPixels(&whole, &image, -2, 0, 1) != 0) return -1;
    const int result = UpdateLayeredScreen(&image);
    // The image points into the locked surface, so the unlock has to wait until
    // UpdateLayeredScreen has copied the pixels.
    UnlockScreenPixels();
    return result;
}

// Sends the finished frame to the window. The batch is flushed and the scene ended first, so that
// everything drawn is in the surface before it is copied or presented.
static int PresentDirect3D(const RECT *windowPart, const PRESENT_RECTS &rects)
{
    FlushDrawBatch();
    EndDrawScene();
    // This leaves before the sub back buffer is copied. That copy is not needed here, because the
    // screen lock reads the sub back buffer itself when there is one.
    if (IsTransColourWindow()) return PresentLayeredFromBackBuffer();
    // The swap chain shows only the back buffer, so a frame drawn in the sub back buffer has to be
    // copied over before each present. The sub back buffer keeps its contents for further drawing.
    if (D3D.SubBackBuffer != nullptr &&
        FAILED(D3D.Device->StretchRect(D3D.SubBackBuffer, nullptr, D3D.BackBuffer, nullptr, D3DTEXF_NONE))) {
        return WriteLog("サブバックバッファからバックバッファへの転送に失敗しました\n");
    }
    if (D3D.SwapChain == nullptr) return 0;
    const VBLANK_CLOCK &clock = VerticalBlankClock;
    // The time is taken just before Present to learn whether it waited: a return after 120
    // microseconds is below the limit of 500 and leads to a wait below, one after 9000 is not.
    const int64_t start = clock.Now(clock.Context);
    // A minimised window skips the present but still reaches the pacing below. The elapsed time is
    // then close to 0, so a program that keeps running while inactive does not spin.
    if (!Library.Minimised && PresentSwapChain(windowPart, rects) != 0) return -1;
    // In the background Present may return at once: the frame is paced by the blank instead.
    if (WindowSettings.KeepRunningWhileInactive && !GraphicsSettings.NoVerticalSync &&
        clock.Now(clock.Context) - start < FAST_PRESENT_US) {
        WaitVerticalBlank();
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the software present
//------------------------------------------------------------------------------------------------

// A top-down DIB of rows rows of the software screen: the rows are declared as they lie (pitch /
// bytes per pixel), so no row is read skewed.
static int DescribeScreenDib(const PIXEL_IMAGE &image, int rows, SCREEN_DIB_INFO *info)
{
    // The DIB has no field for a pitch; its row length follows from the width. A 16-bit image with
    // a pitch of 1296 bytes is therefore declared 648 pixels wide, even if fewer are visible.
    const int dibWidth = DibWidthOfImage(&image);
    if (dibWidth < 0) return WriteLog("ソフトウエア描画用の画面イメージの形式が不正です\n");
    *info = {};
    info->Header.biSize = sizeof(BITMAPINFOHEADER);
    info->Header.biWidth = dibWidth;
    // A negative height declares the first row in memory as the top one.
    info->Header.biHeight = -rows;
    info->Header.biPlanes = 1;
    info->Header.biBitCount = (WORD)(image.Format.BytesPerPixel * 8);
    info->Header.biCompression = BI_BITFIELDS;
    info->Masks[0] = image.Format.RedMask;
    info->Masks[1] = image.Format.GreenMask;
    info->Masks[2] = image.Format.BlueMask;
    return 0;
}

// Source rows from the DIB's first row, so that no GDI call depends on where it counts a
// top-down DIB's rows from.
static int BlitScreenImage(const PIXEL_IMAGE &image, const IMAGE_RECT &source, const IMAGE_RECT &dest)
{
    SCREEN_DIB_INFO info;
    const int rows = RectHeight(source);
    if (DescribeScreenDib(image, rows, &info) != 0) return -1;
    // Source.Top is spent here and the GDI calls get 0 for their source row. For rows 100 to 300
    // the pointer moves down 100 pitches and the DIB is declared 200 rows high.
    const uint8_t *bits = image.Pixels + (size_t)source.Top * (size_t)image.Pitch;
    const BITMAPINFO *bitmapInfo = reinterpret_cast<const BITMAPINFO *>(&info);
    HWND window = GetDrawTargetWindow();
    HDC dc = window != nullptr ? GetDC(window) : nullptr;
    if (dc == nullptr) return WriteLog("ウインドウのデバイスコンテキストの取得に失敗しました\n");
    int drawn;
    // Equal sizes are copied pixel for pixel with SetDIBitsToDevice; only a real change of size
    // goes through StretchDIBits.
    if (RectWidth(source) == RectWidth(dest) && rows == RectHeight(dest)) {
        drawn = SetDIBitsToDevice(dc, dest.Left, dest.Top, (DWORD)RectWidth(dest), (DWORD)rows, source.Left, 0, 0,
                                  (UINT)rows, bits, bitmapInfo, DIB_RGB_COLORS);
    } else {
        drawn = StretchDIBits(dc, dest.Left, dest.Top, RectWidth(dest), RectHeight(dest), source.Left, 0,
                              RectWidth(source), rows, bits, bitmapInfo, DIB_RGB_COLORS, SRCCOPY);
    }
    // The device context is given back before the result is looked at, so a failed transfer does
    // not leak it.
    ReleaseDC(window, dc);
    return drawn == 0 ? WriteLog("ソフトウエア描画の画面の転送に失敗しました\n") : 0;
}

// The counterpart of PresentDirect3D for the memory screen. Without a software screen there is
// nothing to show and the call succeeds; a transparent-colour window gets the whole image,
// whatever part was asked for.
static int PresentSoftware(const RECT *windowPart, const PRESENT_RECTS &rects)
{
    if (SoftwareScreen.Pixels == nullptr) return 0;
    if (!GraphicsSettings.NoVerticalSync) WaitVerticalBlank();
    if (IsTransColourWindow()) return UpdateLayeredScreen(&SoftwareScreen);
    PRESENT_RECTS chosen = rects;
    if (windowPart != nullptr) {
        const IMAGE_RECT part = ToImageRect(*windowPart);
        // A part that misses the picture is a success without a transfer, as in the Direct3D path.
        if (MapPresentPart(&rects, &part, &chosen) != 0) return 0;
    } else if (WindowSettings.Windowed) {
        RememberPresentRects(rects);
    }
    return BlitScreenImage(SoftwareScreen, chosen.Source, chosen.Dest);
}

// The rectangles are worked out anew for each present, so a changed window size, display area or
// tool bar takes effect with the next frame without any notification.
static int PresentToWindow(const RECT *windowPart)
{
    PRESENT_INPUTS inputs;
    GetPresentInputs(&inputs);
    PRESENT_RECTS rects;
    ComputePresentRects(&inputs, &rects);
    return GraphicsFlags.Direct3DReady ? PresentDirect3D(windowPart, rects) : PresentSoftware(windowPart, rects);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the on-screen log
//------------------------------------------------------------------------------------------------

static char *LogScreenLine(int line) { return LogScreen.Lines + (size_t)line * LOG_SCREEN_LINE_SIZE; }

static int OpenLogScreenOnDemand(void) { return LogScreen.Initialised ? 0 : OpenLogScreen(); }

// Made whenever the log is open and has no usable font.
static void CreateLogScreenFont(void)
{
    // FontLost starts at 1 and stays 1 when the creation below fails, so PaintLogScreen tries
    // again at the next frame.
    if (!LogScreen.FontLost) return;
    LogScreen.Font = CreateFontToHandle(nullptr, nullptr, LogScreen.FontSize, 4, FONTKIND_EDGE, -1, -1, 0, -1, 0);
    if (LogScreen.Font == -1) return;
    // The font code is given the address of FontLost, which ties the flag to this handle's
    // deletion. The address has to stay valid as long as the font exists, which holds because
    // LogScreen is a global.
    SetFontDeleteNotify(LogScreen.Font, &LogScreen.FontLost);
    LogScreen.FontLost = 0;
}

static void ScrollLogScreenUp(void)
{
    // Source and destination overlap by all but one line, hence memmove and not memcpy. The freed
    // last line is zeroed so that it starts as an empty string.
    memmove(LogScreenLine(0), LogScreenLine(1), (size_t)(LOG_SCREEN_LINE_COUNT - 1) * LOG_SCREEN_LINE_SIZE);
    memset(LogScreenLine(LOG_SCREEN_LINE_COUNT - 1), 0, LOG_SCREEN_LINE_SIZE);
    // The write position moves up with its text, so a half-written line is continued and not
    // broken off.
    LogScreen.WriteLine--;
}

// The write position on a line the screen shows: the oldest lines move out at the top.
static void KeepLogScreenLineShown(void)
{
    const int shown = CountLogScreenLinesShown();
    while (LogScreen.WriteLine >= shown) ScrollLogScreenUp();
}

static void StartLogScreenLine(void)
{
    // WriteLine may point one past the line table for a moment. KeepLogScreenLineShown brings it
    // back into range before anything is written there.
    LogScreen.WriteLine++;
    LogScreen.WriteColumn = 0;
    KeepLogScreenLineShown();
}

static void AddLogScreenText(const char *text)
{
    const int charSet = GetCharSet();
    // The screen may have become lower since the last text, which would leave the write position
    // below its edge.
    KeepLogScreenLineShown();
    while (*text != '\0') {
        if (*text == '\n' || *text == '\r') {
            // Only the line feed starts a line and a carriage return is dropped, so CR LF makes
            // one line break and not two.
            if (*text == '\n') StartLogScreenLine();
            text++;
            continue;
        }
        // Text is copied a whole character at a time, measured in the library's character set, so
        // a wrap does not separate the bytes of a double-byte character.
        const int length = (int)GetCharLength(text, charSet);
        // One byte of each line is kept for the terminator. If a line had 256 bytes, a two-byte
        // character at column 253 would still fit, ending at 255, but at column 254 it would go to
        // the next line.
        if (LogScreen.WriteColumn + length > LOG_SCREEN_LINE_SIZE - 1) StartLogScreenLine();
        char *line = LogScreenLine(LogScreen.WriteLine);
        memcpy(line + LogScreen.WriteColumn, text, (size_t)length);
        LogScreen.WriteColumn += length;
        // The line is terminated after every character, so it is a complete string whenever
        // PaintLogScreen reads it.
        line[LogScreen.WriteColumn] = '\0';
        text += length;
    }
}

// The log over the frame with the whole screen as draw area, no blending and a white colour
// scale; the application's settings come back afterwards.
static void DrawLogScreenOverFrame(void)
{
    // A copy and not a reference: the setters below change DrawSettings itself, and the old values
    // are needed at the end. A further setting changed for the log would have to be restored there
    // too.
    const DRAW_SETTINGS saved = DrawSettings;
    int width, height;
    QueryScreenState(&width, &height, nullptr);
    SetDrawClipArea(0, 0, width, height);
    SetBlendDrawMode(0, 0);
    SetDrawColourScale(255, 255, 255);
    // While this is set PresentScreenRect returns at once, so a present reached from the log's own
    // drawing cannot start the log again without end.
    PresentState.DrawingLog = 1;
    PaintLogScreen();
    PresentState.DrawingLog = 0;
    const IMAGE_RECT &area = saved.Area.Rect;
    SetDrawClipArea(area.Left, area.Top, area.Right, area.Bottom);
    SetBlendDrawMode(saved.BlendMode, saved.BlendParam);
    SetDrawColourScale(saved.ScaleRed, saved.ScaleGreen, saved.ScaleBlue);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the layered window
//------------------------------------------------------------------------------------------------

static int HasCaption(HWND window)
{
    // WS_CAPTION consists of two bits, WS_BORDER and WS_DLGFRAME. Testing for a non-zero result
    // would take a window with just a border for one with a caption.
    return ((DWORD)GetWindowLongA(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
}

static int MakeLayeredBitmap(HDC dc, int width, int height)
{
    // The old bitmap goes first, so after a failure LayeredBitmap is empty and does not describe a
    // bitmap of the wrong size.
    ReleaseLayeredScreen();
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    // With 32 bits per pixel each row is exactly width times 4 bytes, so Bits can be used as a
    // plain array of width times height pixels.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
        if (bitmap != nullptr) DeleteObject(bitmap);
        return WriteLog("透過ウインドウ用のビットマップの作成に失敗しました\n");
    }
    memset(bits, 0, (size_t)width * (size_t)height * 4);
    LayeredBitmap = {bitmap, static_cast<uint32_t *>(bits), width, height};
    return 0;
}

// Systems before Vista take a colour key instead of per-pixel alpha: every pixel the alpha pass
// cleared (the caption rows and the transparent colour) becomes the key.
static void KeyLayeredBitmap(uint32_t transparent)
{
    const size_t count = (size_t)LayeredBitmap.Width * (size_t)LayeredBitmap.Height;
    for (size_t i = 0; i < count; i++) {
        if (LayeredBitmap.Bits[i] == 0) LayeredBitmap.Bits[i] = transparent & 0x00FFFFFFu;
    }
}

static int CallUpdateLayeredWindow(HWND window, HDC windowDc, uint32_t transparent)
{
    RECT rect;
    // This return comes before any device context is made, so there is nothing to give back.
    if (!GetWindowRect(window, &rect)) return -1;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(windowDc);
    HGDIOBJ old = memory != nullptr ? SelectObject(memory, LayeredBitmap.Bitmap) : nullptr;
    // The window's present top-left corner is passed as its new position, so the update replaces
    // the picture without moving the window.
    POINT position = {rect.left, rect.top}, origin = {0, 0};
    SIZE size = {LayeredBitmap.Width, LayeredBitmap.Height};
    // AC_SRC_ALPHA makes the system use each pixel's own alpha, and 255 adds no further fading. It
    // expects the colours to be premultiplied by that alpha.
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // The setting holds red in its high byte, a COLORREF holds it in the low one: 0xFF8000 becomes
    // RGB(255, 128, 0), which is 0x000080FF.
    const COLORREF key = RGB(transparent >> 16 & 0xFF, transparent >> 8 & 0xFF, transparent & 0xFF);
    BOOL updated = FALSE;
    if (memory != nullptr && screen != nullptr) {
        updated = IsWindowsVistaOrLater()
                      ? SystemApi.User32.UpdateLayeredWindow(window, screen, &position, &size, memory, &origin, 0,
                                                             &blend, ULW_ALPHA)
                      : SystemApi.User32.UpdateLayeredWindow(window, screen, &position, &size, memory, &origin, key,
                                                             nullptr, ULW_COLORKEY);
    }
    if (memory != nullptr) {
        // The bitmap has to leave the device context before that is deleted: it is kept for the
        // next frame, and GDI does not delete a bitmap that is still selected.
        SelectObject(memory, old);
        DeleteDC(memory);
    }
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    return updated ? 0 : WriteLog("透過ウインドウの更新に失敗しました\n");
}

//------------------------------------------------------------------------------------------------
// Internal functions: reading the screen
//------------------------------------------------------------------------------------------------

// The piece of a render-target graphic that holds the handle's whole rectangle.
static int FindHandlePiece(const GRAPH_HANDLE *record, int *piece)
{
    const GRAPH_SOURCE *source = record->Source;
    const GRAPH_RECT &r = record->Rect;
    // A handle that crosses a piece border matches none: with a piece 512 wide from 0, a rectangle
    // at 500 of width 40 ends at 540 and is turned down. The caller reports it as not lockable.
    for (int i = 0; i < source->PieceCount; i++) {
        const PIECE_LAYOUT &p = source->Layouts[i];
        if (r.X >= p.X && r.Y >= p.Y && r.X + r.Width <= p.X + p.UsedWidth && r.Y + r.Height <= p.Y + p.UsedHeight) {
            *piece = i;
            return 0;
        }
    }
    return -1;
}

// Finds the memory image or surface behind a graphic handle and the handle's place in it. Only
// render-target graphics are accepted, with face 0 to 5 for a cube map and 0 for others.
static int FindGraphLockTarget(int handle, int face, LOCK_TARGET *target)
{
    GRAPH_HANDLE *record = reinterpret_cast<GRAPH_HANDLE *>(GetReadyHandleRecord(HANDLE_TYPE_GRAPHIC, handle));
    if (record == nullptr || record->Source == nullptr) return WriteLogFormat("ロックするグラフィックハンドル %d が不正です", handle);
    GRAPH_SOURCE *source = record->Source;
    if (!source->Params.RenderTarget) return WriteLog("描画可能グラフィックではないため画素を読み取れません\n");
    if (face < 0 || face >= (source->Params.CubeMap ? 6 : 1)) return WriteLogFormat("キューブマップの面 %d が不正です", face);
    const GRAPH_RECT &r = record->Rect;
    target->Width = r.Width;
    target->Height = r.Height;
    // A graphic without a texture lies in one memory image, so the handle's own position is the
    // offset and no piece has to be searched.
    if (!source->Params.Hardware) {
        target->Image = &source->SoftImage;
        target->X = r.X;
        target->Y = r.Y;
        return source->SoftImage.Pixels != nullptr ? 0 : -1;
    }
    int piece;
    if (FindHandlePiece(record, &piece) != 0) return WriteLog("グラフィックが複数のテクスチャに分かれているためロックできません\n");
    const TEXTURE_PIECE &p = source->Pieces[piece];
    // The multisampled surface is preferred because ResolvePiece copies from it into the texture:
    // before that copy the texture may lack the latest drawing.
    target->Surface = p.MultiSampleSurface != nullptr ? p.MultiSampleSurface : p.Surfaces[face];
    // Surface coordinates start at the piece, not at the whole graphic: a handle at X 600 in a
    // piece that starts at 512 gives 88.
    target->X = r.X - source->Layouts[piece].X;
    target->Y = r.Y - source->Layouts[piece].Y;
    return target->Surface != nullptr ? 0 : WriteLog("グラフィックのサーフェスがありません\n");
}

// The screen is the sub back buffer when one exists, else the back buffer; its own size bounds
// the rectangle (640 x 480 in the 320 x 240 emulation).
static int FindScreenLockTarget(int face, LOCK_TARGET *target)
{
    if (face != 0) return WriteLogFormat("画面の面 %d が不正です", face);
    if (!GraphicsFlags.Direct3DReady) {
        if (SoftwareScreen.Pixels == nullptr) return WriteLog("ソフトウエア描画用の画面イメージがありません\n");
        // Without Direct3D the screen is the memory image, and its visible size is the limit; the
        // padding at the end of a row cannot be locked.
        target->Image = &SoftwareScreen;
        target->Width = SoftwareScreen.Width;
        target->Height = SoftwareScreen.Height;
        return 0;
    }
    target->Surface = D3D.SubBackBuffer != nullptr ? D3D.SubBackBuffer : D3D.BackBuffer;
    D3DSURFACE_DESC desc;
    if (target->Surface == nullptr || FAILED(target->Surface->GetDesc(&desc))) return WriteLog("バックバッファがありません\n");
    target->Width = (int)desc.Width;
    target->Height = (int)desc.Height;
    return 0;
}

static int FindLockTarget(int target, int face, LOCK_TARGET *out)
{
    *out = {};
    if (target == -1) target = GetDrawTarget();
    if (IsScreenTarget(target)) return FindScreenLockTarget(face, out);
    return FindGraphLockTarget(target, face, out);
}

// Makes a window onto another image without copying. The view owns nothing and writes through it
// change the original directly, which is why UnlockScreenPixels has nothing to write back for a
// memory lock.
static void ViewImageRect(PIXEL_IMAGE *image, const PIXEL_IMAGE &from, const IMAGE_RECT &rect)
{
    *image = {};
    image->Format = from.Format;
    image->Width = RectWidth(rect);
    image->Height = RectHeight(rect);
    image->Pitch = from.Pitch;
    // Left 10 and Top 5 in a 32-bit image with a pitch of 2560 give 5 * 2560 + 10 * 4 = 12840
    // bytes. The pitch is the full image's, so rows of the view are not adjacent in memory.
    image->Pixels = from.Pixels + (size_t)rect.Top * (size_t)from.Pitch + (size_t)rect.Left * from.Format.BytesPerPixel;
}

// LockRect already returns the address of the rectangle's first pixel, so unlike in ViewImageRect
// no offset is added here.
static void ViewLockedRect(PIXEL_IMAGE *image, const COLOR_FORMAT &format, const RECT &rect,
                           const D3DLOCKED_RECT &locked)
{
    *image = {};
    image->Format = format;
    image->Width = rect.right - rect.left;
    image->Height = rect.bottom - rect.top;
    image->Pitch = locked.Pitch;
    image->Pixels = static_cast<uint8_t *>(locked.pBits);
}

// On a failed LockRect nothing has been recorded or referenced yet, so LockDirect3DTarget can go
// on to the copy path.
static int LockSurfaceDirectly(IDirect3DSurface9 *surface, const RECT &rect, int readOnly, D3DLOCKED_RECT *locked)
{
    if (FAILED(surface->LockRect(locked, &rect, readOnly ? D3DLOCK_READONLY : 0))) return -1;
    // The reference keeps the surface alive until UnlockScreenPixels has unlocked and released it,
    // even if its owner lets go of it meanwhile.
    surface->AddRef();
    ScreenLock.Surface = surface;
    return 0;
}

static void ReleaseLockCopySurfaces(void)
{
    ReleaseObject(&LockCopySurfaces.Target);
    ReleaseObject(&LockCopySurfaces.Copy);
    // Size and format are cleared with the pointers, so the next PrepareLockCopySurfaces starts
    // from nothing.
    LockCopySurfaces = {};
}

// A system-memory copy of the size and format, and with needTarget a render target of them; kept
// for the next lock of the same kind (a full-screen read-back every frame would make two surfaces
// a frame).
static int PrepareLockCopySurfaces(UINT width, UINT height, D3DFORMAT format, int needTarget)
{
    LOCK_COPY_SURFACES &kept = LockCopySurfaces;
    // One set is kept. Locks that alternate between two sizes make new surfaces every time, while
    // repeated locks of the same size and format make none.
    if (kept.Copy == nullptr || kept.Width != width || kept.Height != height || kept.Format != format) {
        ReleaseLockCopySurfaces();
        if (FAILED(D3D.Device->CreateOffscreenPlainSurface(width, height, format, D3DPOOL_SYSTEMMEM, &kept.Copy,
                                                           nullptr))) {
            kept.Copy = nullptr;
            return WriteLog("バックバッファロック用システムメモリサーフェスの作成に失敗しました\n");
        }
        // The description is stored only after the copy exists, so a failed creation leaves no
        // size that claims a surface.
        kept.Width = width;
        kept.Height = height;
        kept.Format = format;
    }
    // Checked apart from the copy, because a read-only lock of a whole surface leaves the set
    // without a target, and a later writable lock of the same size has to add one.
    if (needTarget && kept.Target == nullptr &&
        FAILED(D3D.Device->CreateRenderTarget(width, height, format, D3DMULTISAMPLE_NONE, 0, FALSE, &kept.Target,
                                              nullptr))) {
        kept.Target = nullptr;
        return WriteLog("バックバッファロック用描画可能サーフェスの作成に失敗しました\n");
    }
    return 0;
}

// The rectangle through a render target of its size into a system-memory copy (a whole surface
// that is not multisampled goes to the copy at once); a writable lock writes the copy back
// through the render target.
static int LockSurfaceCopy(IDirect3DSurface9 *surface, const D3DSURFACE_DESC &desc, const RECT &rect, int readOnly,
                           D3DLOCKED_RECT *locked)
{
    IDirect3DDevice9 *device = D3D.Device;
    const UINT width = (UINT)(rect.right - rect.left), height = (UINT)(rect.bottom - rect.top);
    // GetRenderTargetData wants a source that is not multisampled and has the size and format of
    // the copy. Only a whole plain surface meets this directly; all else goes through the target,
    // where StretchRect cuts out the rectangle and resolves the samples.
    const int whole = width == desc.Width && height == desc.Height && desc.MultiSampleType == D3DMULTISAMPLE_NONE;
    // A writable lock needs the target even for a whole surface, because the way back in
    // UnlockScreenPixels leads through it. A read-only lock of a whole 640 x 480 surface does
    // without, while one of 100 x 100 in it makes a target of that size.
    if (PrepareLockCopySurfaces(width, height, desc.Format, !whole || !readOnly) != 0) return -1;
    IDirect3DSurface9 *target = LockCopySurfaces.Target, *copy = LockCopySurfaces.Copy;
    if (!whole && FAILED(device->StretchRect(surface, &rect, target, nullptr, D3DTEXF_NONE))) {
        return WriteLog("バックバッファロック用描画可能サーフェスへの転送に失敗しました\n");
    }
    if (FAILED(device->GetRenderTargetData(whole ? surface : target, copy))) {
        return WriteLog("バックバッファロック用システムメモリサーフェスへの転送に失敗しました\n");
    }
    if (FAILED(copy->LockRect(locked, nullptr, readOnly ? D3DLOCK_READONLY : 0))) {
        return WriteLog("バックバッファロック用システムメモリサーフェスのロックに失敗しました\n");
    }
    // Copy and Target are borrowed from LockCopySurfaces without a reference, so the unlock must
    // not release them. They are recorded only after every step has succeeded, so that a failed
    // lock leaves nothing to undo.
    ScreenLock.Copy = copy;
    if (!readOnly) {
        ScreenLock.Target = target;
        // The source belongs to someone else and has to live until the write-back, so it gets a
        // reference of its own. UnlockScreenPixels releases it.
        surface->AddRef();
        ScreenLock.From = surface;
    }
    return 0;
}

// Tries the direct lock when the setting allows it and the surface is not multisampled, and falls
// back to a copy when that lock fails. The caller sees the same kind of image either way.
static int LockDirect3DTarget(const LOCK_TARGET &target, const IMAGE_RECT &rect, int readOnly, PIXEL_IMAGE *image)
{
    D3DSURFACE_DESC desc;
    COLOR_FORMAT format;
    if (FAILED(target.Surface->GetDesc(&desc)) || MakeDirect3DColorFormat((uint32_t)desc.Format, &format) != 0) {
        return WriteLogFormat("画素を読み取れないサーフェスのフォーマット %d です", (int)desc.Format);
    }
    // The checked rectangle is relative to the target and is moved to surface coordinates: Left 10
    // in a handle that starts at 88 becomes 98.
    const RECT surfaceRect = {target.X + rect.Left, target.Y + rect.Top, target.X + rect.Right, target.Y + rect.Bottom};
    D3DLOCKED_RECT locked;
    const int direct = GraphicsFlags.UseBackBufferLock && desc.MultiSampleType == D3DMULTISAMPLE_NONE &&
                       LockSurfaceDirectly(target.Surface, surfaceRect, readOnly, &locked) == 0;
    if (!direct && LockSurfaceCopy(target.Surface, desc, surfaceRect, readOnly, &locked) != 0) return -1;
    ViewLockedRect(image, format, surfaceRect, locked);
    // UnlockScreenPixels needs this as the destination of the write-back, since the copy itself
    // starts at 0, 0.
    ScreenLock.Rect = surfaceRect;
    return 0;
}

// The multisampled surface of a render-target piece into its texture.
static int ResolvePiece(const TEXTURE_PIECE &piece)
{
    // A piece without a multisampled surface is drawn straight into its texture, so having nothing
    // to resolve is a success.
    if (piece.MultiSampleSurface == nullptr || piece.Surfaces[0] == nullptr) return 0;
    if (FAILED(D3D.Device->StretchRect(piece.MultiSampleSurface, nullptr, piece.Surfaces[0], nullptr, D3DTEXF_NONE))) {
        return WriteLog("マルチサンプルサーフェスからテクスチャへの転送に失敗しました\n");
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: presenting
//------------------------------------------------------------------------------------------------

void GetPresentInputs(PRESENT_INPUTS *inputs)
{
    *inputs = {};
    inputs->Windowed = WindowSettings.Windowed;
    inputs->Emulation = GraphicsSettings.Emulation320Asked || GraphicsSettings.Emulation320Auto;
    // This follows the kind of window and not GraphicsFlags.Direct3DReady: a transparent-colour
    // window counts as not presented by Direct3D even while the device is up.
    inputs->Direct3D = !IsTransColourWindow();
    inputs->ScreenWidth = GetScreenWidth();
    inputs->ScreenHeight = GetScreenHeight();
    inputs->DrawWidth = GraphicsSettings.DrawWidth > 0 ? GraphicsSettings.DrawWidth : inputs->ScreenWidth;
    inputs->DrawHeight = GraphicsSettings.DrawHeight > 0 ? GraphicsSettings.DrawHeight : inputs->ScreenHeight;
    inputs->DisplayAreaEnabled = GetShownDisplayArea(&inputs->DisplayArea) == 0;
    GetWindowSizeRate(&inputs->RateX, &inputs->RateY);
    inputs->HasToolBar = WindowSettings.Windowed && WindowState.ToolBar != nullptr;
    RECT client;
    HWND window = GetDrawTargetWindow();
    // The client height is asked for only with a tool bar; otherwise it stays at the 0 set above,
    // as it does when the window cannot be asked.
    if (inputs->HasToolBar && window != nullptr && GetClientRect(window, &client)) inputs->ClientHeight = client.bottom;
}

// The setting alone is not enough. In full screen or with a window the user supplies it is kept
// but has no effect, and the ordinary present is used.
int IsTransColourWindow(void)
{
    return WindowSettings.TransColourWindow && WindowSettings.Windowed && !WindowSettings.UserWindowMode;
}

// Shows an image through the layered window: makes the bitmap anew if its size no longer fits,
// converts the pixels into it and hands it to the system. A failed step skips those after it, but
// the device context is released in every case.
int UpdateLayeredScreen(const PIXEL_IMAGE *image)
{
    HWND window = GetDrawTargetWindow();
    if (window == nullptr || image == nullptr || image->Pixels == nullptr) return -1;
    if (SystemApi.User32.UpdateLayeredWindow == nullptr) return WriteLog("UpdateLayeredWindow が使用できません\n");
    // The update covers the whole window from its outer corner, so with a caption the picture has
    // to start that many rows lower in the bitmap. Without one it starts at the first row.
    const int caption = HasCaption(window) ? WindowState.CaptionOffset : 0;
    HDC dc = GetDC(window);
    if (dc == nullptr) return WriteLog("ウインドウのデバイスコンテキストの取得に失敗しました\n");
    int result = 0;
    if (LayeredBitmapNeedsRemake(LayeredBitmap.Bitmap != nullptr, LayeredBitmap.Width, LayeredBitmap.Height,
                                 image->Width, image->Height, caption)) {
        result = MakeLayeredBitmap(dc, image->Width, image->Height + caption);
    }
    const uint32_t transparent = (uint32_t)WindowSettings.TransColour;
    if (result == 0 && FillLayeredBitmap(image, transparent, LayeredBitmap.Bits, LayeredBitmap.Width,
                                         LayeredBitmap.Height, caption) != 0) {
        result = WriteLog("透過ウインドウ用のビットマップに変換できない画像です\n");
    }
    if (result == 0) {
        GdiFlush();
        if (!IsWindowsVistaOrLater()) KeyLayeredBitmap(transparent);
        result = CallUpdateLayeredWindow(window, dc, transparent);
    }
    ReleaseDC(window, dc);
    return result;
}

void ReleaseLayeredScreen(void)
{
    if (LayeredBitmap.Bitmap != nullptr) DeleteObject(LayeredBitmap.Bitmap);
    LayeredBitmap = {};
}

void GetLayeredBitmapSize(int *width, int *height)
{
    *width = LayeredBitmap.Width;
    *height = LayeredBitmap.Height;
}

// Makes the memory screen fit the current mode. It is dropped when Direct3D is ready and kept with
// its contents when size and depth still match; otherwise it is built anew and filled with the
// background colour.
int PrepareSoftwareScreen(void)
{
    if (GraphicsFlags.Direct3DReady) {
        ReleaseSoftwareScreen();
        return 0;
    }
    const int width = GetScreenWidth(), height = GetScreenHeight();
    // Any colour depth other than 32 is drawn with 16 bits.
    const int bits = GraphicsSettings.ColorBits == 32 ? 32 : 16;
    if (SoftwareScreen.Pixels != nullptr && SoftwareScreen.Width == width && SoftwareScreen.Height == height &&
        SoftwareScreen.Format.BitsPerPixel == bits) {
        return 0;
    }
    ReleaseSoftwareScreen();
    COLOR_FORMAT format;
    const int rowPixels = RoundScreenRowPixels(width, bits);
    if (MakeScreenColourFormat(bits, &format) != 0 || rowPixels < 0 ||
        CreateImage(rowPixels, height, &format, &SoftwareScreen) != 0) {
        ReleaseSoftwareScreen();
        return WriteLog("ソフトウエア描画用の画面イメージの作成に失敗しました\n");
    }
    // The image was made with the rounded row length and now gets its visible width back. If a row
    // of 641 pixels is rounded to 642, Width says 641 while Pitch still spans 642.
    SoftwareScreen.Width = width;
    const uint32_t background = PackScreenColour(&format, GraphicsSettings.BackgroundRed,
                                                 GraphicsSettings.BackgroundGreen, GraphicsSettings.BackgroundBlue);
    for (int y = 0; y < height; y++) {
        uint8_t *row = SoftwareScreen.Pixels + (size_t)y * (size_t)SoftwareScreen.Pitch;
        // The fill runs to the rounded row length, so the padding beyond the visible width holds
        // the background too and no undefined pixels.
        for (int x = 0; x < rowPixels; x++) {
            StorePixelValue(row + (size_t)x * format.BytesPerPixel, format.BytesPerPixel, background);
        }
    }
    return 0;
}

void ReleaseSoftwareScreen(void)
{
    // An open lock may be a view into these pixels, so it is dropped before they are freed. The
    // image the caller got from it must not be used afterwards.
    if (ScreenLock.Locked && ScreenLock.Software) ScreenLock = {};
    ReleaseImage(&SoftwareScreen);
}

// The order matters: the unlock still uses the copy surfaces and the device for its write-back, so
// it has to come before their release. The slots are only forgotten here, without a call to the
// device.
void ReleasePresentDeviceObjects(void)
{
    UnlockScreenPixels();
    ReleaseLockCopySurfaces();
    ResetRenderTargetSlots();
}

//------------------------------------------------------------------------------------------------
// Functions: the front screen, render targets, the vertical blank
//------------------------------------------------------------------------------------------------

int StartFrontScreenTimer(int on)
{
    // Switching off clears the running flag even when the window is already gone. Switching on
    // without a window fails.
    HWND window = GetDrawTargetWindow();
    if (!on) {
        if (PresentState.FrontTimerRunning && window != nullptr) KillTimer(window, FRONT_SCREEN_TIMER_ID);
        PresentState.FrontTimerRunning = 0;
        return 0;
    }
    if (window == nullptr) return -1;
    if (SetTimer(window, FRONT_SCREEN_TIMER_ID, FRONT_SCREEN_TIMER_MS, nullptr) == 0) {
        return WriteLog("表画面描画用のタイマーの設定に失敗しました\n");
    }
    PresentState.FrontTimerRunning = 1;
    return 0;
}

// Full screen flips the back buffer away at every present: the front screen is drawn into a
// sub back buffer that keeps its contents, and presented from there.
static void KeepFrontScreenContents(void)
{
    // Needed once per sub back buffer: when one exists, drawing already goes there and its
    // contents last from present to present.
    if (WindowSettings.Windowed || !GraphicsFlags.Direct3DReady || D3D.SubBackBuffer != nullptr) return;
    if (MakeSubBackBuffer() != 0) return;
    // The new buffer starts with what has been drawn so far, otherwise the first present from it
    // would lose the picture.
    D3D.Device->StretchRect(D3D.BackBuffer, nullptr, D3D.SubBackBuffer, nullptr, D3DTEXF_NONE);
    // Drawing selects the sub back buffer as its surface from now on (and makes it target 0).
    ReselectDrawTarget();
}

// The timer is stopped first and started again only after the present, so a present that takes
// longer than the interval does not run into the next tick.
void OnFrontScreenTimer(void)
{
    HWND window = GetDrawTargetWindow();
    if (window != nullptr) KillTimer(window, FRONT_SCREEN_TIMER_ID);
    PresentState.FrontTimerRunning = 0;
    // Once drawing has left target -4 the timer is not started again, so it ends by itself here.
    if (GetDrawTarget() != -4 || IsTransColourWindow()) return;
    // In an inactive application the present is left out but the timer goes on, so the front
    // screen is shown again soon after the window becomes active.
    if (Library.Active) {
        KeepFrontScreenContents();
        PresentScreen();
    }
    StartFrontScreenTimer(1);
}

int SelectRenderTargetSurface(IDirect3DSurface9 *surface, int slot)
{
    if (slot < 0 || slot >= RENDER_TARGET_SLOT_COUNT) return WriteLogFormat("描画先のスロット番号 %d が不正です", slot);
    if (D3D.Device == nullptr) return -1;
    // Clearing a slot beyond the device's count is allowed and ends at the cache test below,
    // because such a slot never holds a surface.
    if (slot >= DeviceCaps.RenderTargetCount && surface != nullptr) {
        return WriteLogFormat("描画先のスロット %d はこのデバイスでは使えません", slot);
    }
    if (slot == 0 && surface == nullptr) return WriteLog("描画先のスロット 0 は空にできません\n");
    if (RenderTargetSlots[slot] == surface) return 0;
    // Batched drawing belongs to the old target and has to reach the device before the switch;
    // afterwards it would land on the new surface.
    FlushDrawBatch();
    if (FAILED(D3D.Device->SetRenderTarget((DWORD)slot, surface))) return WriteLogFormat("描画先の設定に失敗しました スロット %d", slot);
    // Stored only after the device has accepted the surface, so a failed call is tried again next
    // time and not skipped by the cache.
    RenderTargetSlots[slot] = surface;
    D3DSURFACE_DESC desc;
    if (slot == 0 && SUCCEEDED(surface->GetDesc(&desc))) {
        // Only slot 0 decides the viewport, which is opened to the whole of the new surface with
        // the full depth range.
        D3DVIEWPORT9 viewport = {0, 0, desc.Width, desc.Height, 0.0f, 1.0f};
        D3D.Device->SetViewport(&viewport);
    }
    return 0;
}

void ReleaseRenderTargetSlots(void)
{
    // Slot 0 is left out because it may not be empty. The others are cleared through
    // SelectRenderTargetSurface, so the device and the cache stay in step.
    for (int slot = 1; slot < RENDER_TARGET_SLOT_COUNT; slot++) {
        if (RenderTargetSlots[slot] != nullptr) SelectRenderTargetSurface(nullptr, slot);
    }
}

// Forgets the slots without telling the device, for when the surfaces themselves go. A stale entry
// would be harmful: a new surface at the same address would look already selected and
// SetRenderTarget would be skipped.
void ResetRenderTargetSlots(void)
{
    for (IDirect3DSurface9 *&slot : RenderTargetSlots) slot = nullptr;
}

IDirect3DSurface9 *GetRenderTargetSlot(int slot)
{
    // The pointer comes without an added reference, so the caller must not release it.
    return slot >= 0 && slot < RENDER_TARGET_SLOT_COUNT ? RenderTargetSlots[slot] : nullptr;
}

int ResolveMultiSampleGraph(int handle)
{
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    if (record == nullptr || record->Source == nullptr) return -1;
    if (!record->Source->Params.RenderTarget || !GraphicsFlags.Direct3DReady) return 0;
    // Drawing that still waits in the batch would be missing from the resolved texture.
    FlushDrawBatch();
    int result = 0;
    for (int i = 0; i < record->Source->PieceCount; i++) {
        // A failed piece is noted but the rest are still resolved, so one error does not leave the
        // other textures with old contents.
        if (ResolvePiece(record->Source->Pieces[i]) != 0) result = -1;
    }
    return result;
}

int WaitVerticalBlank(void)
{
    // The time of the last blank goes in and comes back updated, so that each wait can build on
    // the one before, together with the measured period.
    int64_t last = VSync.LastBlankTime;
    WaitVerticalBlankWith(&VerticalBlankClock, VSync.PeriodMicroseconds, &last);
    VSync.LastBlankTime = last;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: the on-screen log
//------------------------------------------------------------------------------------------------

const char *GetLogScreenLine(int line)
{
    return line >= 0 && line < LOG_SCREEN_LINE_COUNT ? LogScreenLine(line) : nullptr;
}

int CountLogScreenLinesShown(void)
{
    int height;
    QueryScreenState(nullptr, &height, nullptr);
    // A height of 480 with a font size of 16 gives 30 lines. The result is held between 1 and the
    // size of the line table, so it can be used as a bound for line numbers.
    const int lines = height / LogScreen.FontSize;
    return lines < 1 ? 1 : lines > LOG_SCREEN_LINE_COUNT ? LOG_SCREEN_LINE_COUNT : lines;
}

//------------------------------------------------------------------------------------------------
// Public functions: presenting
//------------------------------------------------------------------------------------------------

int PresentScreen(void) { return PresentScreenRect(nullptr); }

int PresentScreenRect(const RECT *rect)
{
    // The log is being painted for a present that is already running, so this nested call reports
    // success and does nothing.
    if (PresentState.DrawingLog) return 0;
    // Only the value 1 of EndRequested stops the present; with 4, when the window was merely asked
    // to close, frames are still shown.
    if (!Library.Initialised || Library.EndRequested == 1 || !GraphicsFlags.Started) {
        return WriteLog("ライブラリが動作していないため画面を表示できません\n");
    }
    PresentState.Presenting = 1;
    // The log is drawn into the frame itself just before it is shown, so it becomes part of the
    // screen's contents and is not a separate layer.
    if (LogScreen.Display) DrawLogScreenOverFrame();
    const int result = PresentToWindow(rect);
    PresentState.Presenting = 0;
    return result;
}

int SetTransColourWindow(int enabled, int rgb)
{
    if (rgb < 0 || rgb > 0xFFFFFF) return WriteLogFormat("透過色の値が不正です 0x%X", (unsigned)rgb);
    // The colour is stored before the test for an unchanged mode, so a new colour alone takes
    // effect with the next present and leaves the window style as it is.
    WindowSettings.TransColour = rgb;
    // Reduced to 0 or 1 so that the comparison below does not take two different non-zero values
    // for a change.
    enabled = enabled != 0;
    if (WindowSettings.TransColourWindow == enabled) return 0;
    WindowSettings.TransColourWindow = enabled;
    if (!enabled) ReleaseLayeredScreen();
    if (Library.MainWindow != nullptr && WindowSettings.Windowed && !WindowSettings.UserWindowMode) ApplyWindowStyle();
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: reading the screen
//------------------------------------------------------------------------------------------------

int LockScreenPixels(const RECT *rect, PIXEL_IMAGE *image, int target, int face, int readOnly)
{
    if (image == nullptr) return WriteLog("画素を受け取るイメージが指定されていません\n");
    *image = {};
    if (ScreenLock.Locked) return WriteLog("画面は既にロックされています\n");
    if (!GraphicsFlags.Started) return WriteLog("グラフィックスが初期化されていないため画素を読み取れません\n");
    // Pending drawing is sent and the scene ended before the target is looked up, so the pixels
    // read include everything drawn so far.
    FlushDrawBatch();
    EndDrawScene();
    LOCK_TARGET found;
    if (FindLockTarget(target, face, &found) != 0) return -1;
    // Starts as the whole target, so the message below has sensible numbers even when no rectangle
    // was given.
    IMAGE_RECT asked = {0, 0, found.Width, found.Height}, checkedRect;
    if (rect != nullptr) asked = ToImageRect(*rect);
    if (CheckLockRect(rect != nullptr ? &asked : nullptr, found.Width, found.Height, &checkedRect) != 0) {
        return WriteLogFormat("読み取る矩形 (%d,%d)-(%d,%d) が %dx%d の範囲にありません", asked.Left, asked.Top,
                              asked.Right, asked.Bottom, found.Width, found.Height);
    }
    readOnly = readOnly != 0;
    if (found.Image != nullptr) {
        // The rectangle is relative to the handle, which may be a part of a larger memory image:
        // Left 10 in a handle at X 64 becomes 74.
        const IMAGE_RECT inImage = {found.X + checkedRect.Left, found.Y + checkedRect.Top, found.X + checkedRect.Right,
                                    found.Y + checkedRect.Bottom};
        ViewImageRect(image, *found.Image, inImage);
        ScreenLock = {};
        ScreenLock.Software = 1;
    } else {
        ScreenLock = {};
        if (LockDirect3DTarget(found, checkedRect, readOnly, image) != 0) {
            // The record is cleared again so that no half-filled lock stays behind. Locked is set
            // only after this point, so UnlockScreenPixels ignores a failed attempt.
            ScreenLock = {};
            return -1;
        }
    }
    ScreenLock.Locked = 1;
    ScreenLock.ReadOnly = readOnly;
    return 0;
}

// Ends the lock by whichever path opened it: a direct lock is only unlocked, a writable copy is
// written back, and a memory view needs nothing. Without a lock it does nothing and succeeds.
int UnlockScreenPixels(void)
{
    if (!ScreenLock.Locked) return 0;
    int result = 0;
    if (ScreenLock.Surface != nullptr) {
        ScreenLock.Surface->UnlockRect();
        ReleaseObject(&ScreenLock.Surface);
    }
    if (ScreenLock.Copy != nullptr) {
        // The copy has to be unlocked before UpdateSurface, which cannot read from a locked
        // surface. From there the pixels take two steps, system memory to the render target and
        // that to the recorded rectangle, since StretchRect does not accept a system-memory
        // source.
        ScreenLock.Copy->UnlockRect();
        // A writable lock's pixels go back where they were read from.
        if (ScreenLock.Target != nullptr && ScreenLock.From != nullptr &&
            (FAILED(D3D.Device->UpdateSurface(ScreenLock.Copy, nullptr, ScreenLock.Target, nullptr)) ||
             FAILED(D3D.Device->StretchRect(ScreenLock.Target, nullptr, ScreenLock.From, &ScreenLock.Rect,
                                            D3DTEXF_NONE)))) {
            result = WriteLog("ロックした画素の書き戻しに失敗しました\n");
        }
    }
    ReleaseObject(&ScreenLock.From);
    // The lock ends even when the write-back failed, so the next one is not refused. Copy and
    // Target are only forgotten here and stay in LockCopySurfaces for reuse.
    ScreenLock = {};
    return result;
}

//------------------------------------------------------------------------------------------------
// Public functions: the on-screen log
//------------------------------------------------------------------------------------------------

// The display flag is the application's setting: opening keeps it, so that it can be set before
// the library starts.
int OpenLogScreen(void)
{
    // Without started graphics and a window the log cannot open, and WriteLogScreen then fails
    // instead of storing the text.
    if (!GraphicsFlags.Started || GetLibraryWindow() == nullptr) return -1;
    if (LogScreen.Initialised) return 0;
    LogScreen.Initialised = 1;
    LogScreen.FontSize = LOG_SCREEN_FONT_SIZE;
    LogScreen.Font = -1;
    // Marks the font as missing so that CreateLogScreenFont really makes one. If that fails the
    // log still opens and collects text, and painting tries for the font again.
    LogScreen.FontLost = 1;
    CreateLogScreenFont();
    memset(LogScreen.Lines, 0, sizeof(LogScreen.Lines));
    LogScreen.WriteLine = 0;
    LogScreen.WriteColumn = 0;
    return 0;
}

int PaintLogScreen(void)
{
    // A log that cannot be opened or has no font is not an error for the frame, so the present
    // goes on without it.
    if (OpenLogScreenOnDemand() != 0) return 0;
    CreateLogScreenFont();
    if (LogScreen.FontLost) return 0;
    const int lines = CountLogScreenLinesShown();
    for (int i = 0; i < lines; i++) {
        PrintStringToHandle(0, i * LogScreen.FontSize, LogScreenLine(i), MakeColour(255, 255, 255), LogScreen.Font,
                            MakeColour(0, 0, 0), 0);
    }
    return 0;
}

int CloseLogScreen(void)
{
    if (!LogScreen.Initialised) return 0;
    // A font that is already gone must not be deleted through its old handle.
    if (!LogScreen.FontLost) DeleteFontToHandle(LogScreen.Font);
    LogScreen.FontLost = 1;
    LogScreen.Font = -1;
    // The text stays in the table after closing; the next OpenLogScreen clears it.
    LogScreen.Initialised = 0;
    return 0;
}

int WriteLogScreen(const char *text)
{
    if (OpenLogScreenOnDemand() != 0) return WriteLog("画面ログを開けないため文字列を追加できません\n");
    // A null text still opens the log but adds nothing, and counts as success.
    if (text != nullptr) AddLogScreenText(text);
    return 0;
}

int WriteLogScreenFormat(const char *format, ...)
{
    // A null format is passed on as a null text, so it opens the log and writes nothing.
    if (format == nullptr) return WriteLogScreen(nullptr);
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    // The formatter is told the size of the local buffer, which has room for 1023 bytes and the
    // terminator.
    FormatTextV(text, (int)sizeof(text), format, arguments);
    va_end(arguments);
    return WriteLogScreen(text);
}

int ClearLogScreen(void)
{
    // Only the text and the write position are reset. The font and the open state remain, so this
    // also works on a log that was never opened.
    memset(LogScreen.Lines, 0, sizeof(LogScreen.Lines));
    LogScreen.WriteLine = 0;
    LogScreen.WriteColumn = 0;
    return 0;
}

int SetLogScreenDisplay(int display)
{
    // Only the flag changes here; PresentScreenRect reads it at the next frame. Text is collected
    // whether or not the log is displayed.
    LogScreen.Display = display != 0;
    return 0;
}
