// Fonts and text drawing on a Direct3D 9 device under Wine, read back from the back buffer:
// - the plain kind against GDI's own TextOutA into a DIB, pixel for pixel;
// - the antialiased kinds against the test's own GetGlyphOutlineA grey levels, the supersampled
//   kinds against box sums of a 1-bit glyph at 4 and 8 times the size, the edge kinds against the
//   glyph's mask dilated with the edge shapes (all computed here from GDI, not from the library);
// - vertical text against the horizontal text turned, colour scaling, spacing and measuring;
// - the glyph cache: rotation and eviction, a wrapped cache drawing what a large one draws, the
//   cells inside the texture, a new cache texture cleared, a device restore (the default font
//   kept, no handle leaked), memory caches, the TextOutA path, asynchronous creation;
// - the handles: limits, queries, notifications, bad arguments, face lists.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d9.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QvTestSupport.h"
#include "Windows/QvASyncLoad.h"
#include "Windows/QvDraw.h"
#include "Windows/QvFont.h"
#include "Windows/QvGraphics.h"
#include "Windows/QvGraphicsDevice.h"
#include "Windows/QvPresent.h"

namespace {

const int ScreenWidth = 320, ScreenHeight = 160;

class FontEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        ChangeWindowMode(TRUE);
        SetWindowClassName("QvFontTests");
        SetKeepRunningWhileInactive(1);
        SetScreenMode(ScreenWidth, ScreenHeight, 32, 0);
        ASSERT_EQ(InitializeLibrary(), 0);
        ASSERT_EQ(IsDirect3DReady(), 1);
    }
    void TearDown() override { TerminateLibrary(); }
};
const testing::Environment *const Environment = testing::AddGlobalTestEnvironment(new FontEnvironment);

// The fonts a test makes go with it; the default font and the log's stay.
class Fonts : public testing::Test {
protected:
    std::vector<int> Made;
    void SetUp() override
    {
        ResetDrawSettingsToDefaults();
        SetBackgroundColour(0, 0, 0);
        ASSERT_EQ(ClearScreen(nullptr), 0);
    }
    void TearDown() override
    {
        for (int handle : Made) DeleteFontToHandle(handle);
        const FONTCACHESETTINGS none = {0, 0, 0, 0};
        SetFontCacheSettings(&none);
        ForceNoOutlineFonts = 0;
        ResetDrawSettingsToDefaults();
    }
    int Make(int size, int kind, int edge = -1, const FONTCACHESETTINGS *settings = nullptr, const char *face = nullptr)
    {
        const int handle = CreateFontToHandle(settings, face, size, -1, kind, -1, edge, 0, -1, 0);
        if (handle != -1) Made.push_back(handle);
        return handle;
    }
};

//------------------------------------------------------------------------------------------------
// Pixels
//------------------------------------------------------------------------------------------------

struct PIXELS {
    int Width = 0, Height = 0;
    std::vector<uint32_t> Rgb;    // 0x00RRGGBB
    uint32_t At(int x, int y) const { return Rgb[(size_t)y * Width + x]; }
    int Red(int x, int y) const { return (int)(At(x, y) >> 16 & 0xFF); }
    int Green(int x, int y) const { return (int)(At(x, y) >> 8 & 0xFF); }
};

PIXELS ReadScreen(void)
{
    FlushDrawBatch();
    EndDrawScene();
    PIXELS p;
    IDirect3DSurface9 *surface = GetDrawTargetSurface();
    D3DSURFACE_DESC desc;
    if (surface == nullptr || FAILED(surface->GetDesc(&desc))) return p;
    IDirect3DSurface9 *copy = nullptr;
    if (FAILED(D3D.Device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, &copy,
                                                       nullptr))) {
        return p;
    }
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(D3D.Device->GetRenderTargetData(surface, copy)) &&
        SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
        p.Width = (int)desc.Width, p.Height = (int)desc.Height;
        p.Rgb.resize((size_t)p.Width * p.Height);
        for (int y = 0; y < p.Height; y++) {
            const uint32_t *row = reinterpret_cast<const uint32_t *>(static_cast<uint8_t *>(locked.pBits) + y * locked.Pitch);
            for (int x = 0; x < p.Width; x++) p.Rgb[(size_t)y * p.Width + x] = row[x] & 0xFFFFFF;
        }
        copy->UnlockRect();
    }
    copy->Release();
    return p;
}

PIXELS Drawn(std::function<void()> draw)
{
    ClearScreen(nullptr);
    draw();
    return ReadScreen();
}

int CountDifferent(const PIXELS &a, const PIXELS &b)
{
    if (a.Width != b.Width || a.Height != b.Height) return -1;
    int count = 0;
    for (size_t i = 0; i < a.Rgb.size(); i++) count += a.Rgb[i] != b.Rgb[i];
    return count;
}

int CountLit(const PIXELS &p)
{
    int count = 0;
    for (uint32_t v : p.Rgb) count += v != 0;
    return count;
}

//------------------------------------------------------------------------------------------------
// GDI's side, computed here
//------------------------------------------------------------------------------------------------

const char *const BuiltInFace = "ＭＳ ゴシック";

// A GDI font as the library should make it: the height grown by the leading once.
struct GDI_FONT {
    HFONT Font = nullptr;
    int Adjustment = 0;          // the difference of the two tmHeight values (scaled units)
    TEXTMETRICA Metrics = {};
    ~GDI_FONT()
    {
        if (Font != nullptr) DeleteObject(Font);
    }
};

HFONT MakeGdiFont(int height)
{
    return CreateFontA(height, 0, 0, 0, 600, FALSE, FALSE, FALSE, SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, FIXED_PITCH, BuiltInFace);
}

TEXTMETRICA MetricsOf(HFONT font)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICA tm;
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    DeleteDC(dc);
    return tm;
}

void MakeCorrectedFont(int height, GDI_FONT *out)
{
    HFONT first = MakeGdiFont(height);
    const TEXTMETRICA tm = MetricsOf(first);
    const int leading = tm.tmInternalLeading + tm.tmExternalLeading;
    if (leading <= 0) {
        out->Font = first;
        out->Metrics = tm;
        return;
    }
    DeleteObject(first);
    const int grown = (int)(height / (1.0 - (double)leading / tm.tmHeight));
    out->Font = MakeGdiFont(grown);
    out->Metrics = MetricsOf(out->Font);
    out->Adjustment = out->Metrics.tmHeight - tm.tmHeight;
}

// One glyph from GetGlyphOutlineA.
struct GDI_GLYPH {
    GLYPHMETRICS Metrics = {};
    int Pitch = 0;
    std::vector<uint8_t> Bits;
    int Bit(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= (int)Metrics.gmBlackBoxX || y >= (int)Metrics.gmBlackBoxY) return 0;
        return Bits[(size_t)y * Pitch + x / 8] >> (7 - x % 8) & 1;
    }
    int Level(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= (int)Metrics.gmBlackBoxX || y >= (int)Metrics.gmBlackBoxY) return 0;
        return Bits[(size_t)y * Pitch + x];
    }
};

// The characters of a Shift-JIS text, each as its GetGlyphOutlineA code.
std::vector<UINT> CodesOf(const char *text)
{
    std::vector<UINT> codes;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        if (((*p >= 0x81 && *p <= 0x9F) || (*p >= 0xE0 && *p <= 0xFC)) && p[1]) {
            codes.push_back((UINT)p[0] << 8 | p[1]);
            p += 2;
        } else {
            codes.push_back(*p++);
        }
    }
    return codes;
}

GDI_GLYPH GlyphOf(HFONT font, UINT code, UINT format)
{
    GDI_GLYPH g;
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    const DWORD size = GetGlyphOutlineA(dc, code, format, &g.Metrics, 0, nullptr, &identity);
    if (size != GDI_ERROR && size > 0) {
        g.Bits.resize(size);
        GetGlyphOutlineA(dc, code, format, &g.Metrics, size, g.Bits.data(), &identity);
        g.Pitch = g.Metrics.gmBlackBoxY > 0 ? (int)(size / g.Metrics.gmBlackBoxY) : 0;
    } else {
        g.Metrics.gmBlackBoxX = g.Metrics.gmBlackBoxY = 0;
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    return g;
}

// GDI draws the text itself: white on black into a 32-bit DIB of the screen's size.
PIXELS TextOutReference(HFONT font, int x, int y, const char *text)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = ScreenWidth;
    info.bmiHeader.biHeight = -ScreenHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void *bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap), oldFont = SelectObject(dc, font);
    memset(bits, 0, (size_t)ScreenWidth * ScreenHeight * 4);
    SetTextColor(dc, RGB(255, 255, 255));
    SetBkMode(dc, TRANSPARENT);
    TextOutA(dc, x, y, text, (int)strlen(text));
    GdiFlush();
    PIXELS p;
    p.Width = ScreenWidth, p.Height = ScreenHeight;
    p.Rgb.assign(static_cast<uint32_t *>(bits), static_cast<uint32_t *>(bits) + (size_t)ScreenWidth * ScreenHeight);
    for (uint32_t &v : p.Rgb) v &= 0xFFFFFF;
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return p;
}

// Levels (0..maxLevel) of the text as the test expects the cache to hold them, placed as GDI
// places glyphs: left-top of glyph i at (pen + origin x, ascent - origin y), pen += cell increment.
struct LEVELS {
    int Width = ScreenWidth, Height = ScreenHeight;
    std::vector<int> Body = std::vector<int>((size_t)ScreenWidth * ScreenHeight);
    std::vector<int> Edge = std::vector<int>((size_t)ScreenWidth * ScreenHeight);
    int &BodyAt(int x, int y) { return Body[(size_t)y * Width + x]; }
    int &EdgeAt(int x, int y) { return Edge[(size_t)y * Width + x]; }
    bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < Width && y < Height; }
};

// The edge shapes, written out here as rows.
int ShapeMarks(int e, int dx, int dy)
{
    static const char *const shape2[] = {"01110", "11111", "11111", "11111", "01110"};
    static const char *const shape3[] = {"0001000", "0111110", "0111110", "1111111", "0111110", "0111110", "0001000"};
    static const char *const shape4[] = {"001111100", "011111110", "111111111", "111111111", "111111111",
                                         "111111111", "111111111", "011111110", "001111100"};
    if (e == 2) return shape2[dy + 2][dx + 2] == '1';
    if (e == 3) return shape3[dy + 3][dx + 3] == '1';
    if (e == 4) return shape4[dy + 4][dx + 4] == '1';
    return 1;
}

//------------------------------------------------------------------------------------------------
// Plain and antialiased kinds against GDI
//------------------------------------------------------------------------------------------------

const char *const Sample = "Aあg漢_j表";

TEST_F(Fonts, PlainKindDrawsWhatTextOutDraws)
{
    for (int size : {16, 17, 24}) {
        SCOPED_TRACE(size);
        const int font = Make(size, FONTKIND_NORMAL);
        ASSERT_NE(font, -1);
        GDI_FONT gdi;
        MakeCorrectedFont(size, &gdi);
        EXPECT_EQ(GetFontRecord(font)->HeightAdjustment, gdi.Adjustment);
        const int x = 5, y = 20;
        const PIXELS drawn = Drawn([&] { ASSERT_EQ(PrintStringToHandle(x, y, Sample, MakeColour(255, 255, 255), font, 0, 0), 0); });
        const PIXELS expected = TextOutReference(gdi.Font, x, y - gdi.Adjustment / 2, Sample);
        EXPECT_GT(CountLit(expected), 100);
        EXPECT_EQ(CountDifferent(drawn, expected), 0);
    }
}

// Grey levels: 64 levels in a 32-bit cache (GGO_GRAY8), 16 in a 16-bit one (GGO_GRAY4); the drawn
// white on black is the level's alpha, within one step.
TEST_F(Fonts, SmoothKindsDrawTheRasterisersLevels)
{
    struct CASE {
        int Force16;
        UINT Format;
        int MaxLevel;
    } cases[] = {{0, GGO_GRAY8_BITMAP, 64}, {1, GGO_GRAY4_BITMAP, 16}};
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.MaxLevel);
        const FONTCACHESETTINGS settings = {0, c.Force16, 0, 0};
        const int font = Make(16, FONTKIND_SMOOTH, -1, &settings);
        ASSERT_NE(font, -1);
        GDI_FONT gdi;
        MakeCorrectedFont(16, &gdi);
        const int x = 4, y = 30;
        const PIXELS drawn = Drawn([&] { PrintStringToHandle(x, y, Sample, MakeColour(255, 255, 255), font, 0, 0); });
        LEVELS expected;
        int pen = 0;
        for (UINT code : CodesOf(Sample)) {
            const GDI_GLYPH g = GlyphOf(gdi.Font, code, c.Format);
            const int left = x + pen + g.Metrics.gmptGlyphOrigin.x;
            const int top = y - gdi.Adjustment / 2 + gdi.Metrics.tmAscent - g.Metrics.gmptGlyphOrigin.y;
            for (int gy = 0; gy < (int)g.Metrics.gmBlackBoxY; gy++) {
                for (int gx = 0; gx < (int)g.Metrics.gmBlackBoxX; gx++) {
                    if (expected.Inside(left + gx, top + gy)) expected.BodyAt(left + gx, top + gy) = g.Level(gx, gy);
                }
            }
            pen += g.Metrics.gmCellIncX;
        }
        const int step = 255 / c.MaxLevel + 2;
        int worst = 0, lit = 0;
        for (int py = 0; py < ScreenHeight; py++) {
            for (int px = 0; px < ScreenWidth; px++) {
                const int want = expected.BodyAt(px, py) * 255 / c.MaxLevel;
                worst = std::max(worst, std::abs(drawn.Red(px, py) - want));
                lit += want > 0;
            }
        }
        EXPECT_GT(lit, 100);
        EXPECT_LE(worst, step);
    }
}

// Supersampled kinds: a 1-bit glyph at s times the size (the same height correction), s x s box
// sums after the rows are aligned to the glyph's s-row grid.
TEST_F(Fonts, SupersampledKindsDrawBoxSums)
{
    for (int kind : {FONTKIND_SMOOTH4, FONTKIND_SMOOTH8}) {
        const int s = kind == FONTKIND_SMOOTH4 ? 4 : 8;
        SCOPED_TRACE(s);
        const int font = Make(16, kind);
        ASSERT_NE(font, -1);
        GDI_FONT gdi;
        MakeCorrectedFont(16 * s, &gdi);
        EXPECT_EQ(GetFontRecord(font)->HeightAdjustment, gdi.Adjustment / s);
        const int x = 4, y = 30;
        const PIXELS drawn = Drawn([&] { PrintStringToHandle(x, y, Sample, MakeColour(255, 255, 255), font, 0, 0); });
        LEVELS expected;
        int pen = 0;
        for (UINT code : CodesOf(Sample)) {
            const GDI_GLYPH g = GlyphOf(gdi.Font, code, GGO_BITMAP);
            const int below = gdi.Metrics.tmAscent - g.Metrics.gmptGlyphOrigin.y;
            const int r = ((below % s) + s) % s;
            const int top = (below - r) / s, left = (s / 4 + g.Metrics.gmptGlyphOrigin.x) / s;
            const int w = ((int)g.Metrics.gmBlackBoxX + s - 1) / s, h = ((int)g.Metrics.gmBlackBoxY + r + s - 1) / s;
            for (int oy = 0; oy < h && g.Pitch > 0; oy++) {
                for (int ox = 0; ox < w; ox++) {
                    int sum = 0;
                    for (int ky = 0; ky < s; ky++) {
                        for (int kx = 0; kx < s; kx++) sum += g.Bit(ox * s + kx, oy * s - r + ky);
                    }
                    const int px = x + pen + left + ox, py = y - gdi.Adjustment / s / 2 + top + oy;
                    if (expected.Inside(px, py)) expected.BodyAt(px, py) = sum * 64 / (s * s);
                }
            }
            pen += (s / 4 + g.Metrics.gmCellIncX) / s;
        }
        int worst = 0, lit = 0;
        for (int py = 0; py < ScreenHeight; py++) {
            for (int px = 0; px < ScreenWidth; px++) {
                const int want = expected.BodyAt(px, py) * 255 / 64;
                worst = std::max(worst, std::abs(drawn.Red(px, py) - want));
                lit += want > 0;
            }
        }
        EXPECT_GT(lit, 100);
        EXPECT_LE(worst, 255 / 64 + 2);
    }
}

// Edge kinds: the glyph in the text colour over its mask dilated with the edge shape in the edge
// colour, glyph after glyph; advance and offsets grow by the edge.
TEST_F(Fonts, EdgeKindsDrawTheDilatedMask)
{
    for (int e : {1, 2, 3, 4, 6}) {
        SCOPED_TRACE(e);
        const int font = Make(16, FONTKIND_EDGE, e);
        ASSERT_NE(font, -1);
        GDI_FONT gdi;
        MakeCorrectedFont(16, &gdi);
        const int x = 6, y = 30;
        const PIXELS drawn = Drawn([&] {
            PrintStringToHandle(x, y, Sample, MakeColour(255, 255, 255), font, MakeColour(255, 0, 0), 0);
        });
        PIXELS expected;
        expected.Width = ScreenWidth, expected.Height = ScreenHeight;
        expected.Rgb.assign((size_t)ScreenWidth * ScreenHeight, 0);
        int pen = 0;
        for (UINT code : CodesOf(Sample)) {
            const GDI_GLYPH g = GlyphOf(gdi.Font, code, GGO_BITMAP);
            const int left = x + pen + g.Metrics.gmptGlyphOrigin.x + e;
            const int top = y - gdi.Adjustment / 2 + gdi.Metrics.tmAscent - g.Metrics.gmptGlyphOrigin.y + e;
            const int w = (int)g.Metrics.gmBlackBoxX, h = (int)g.Metrics.gmBlackBoxY;
            for (int gy = -e; gy < h + e && g.Pitch > 0; gy++) {
                for (int gx = -e; gx < w + e; gx++) {
                    int marked = 0;
                    for (int dy = -e; dy <= e && !marked; dy++) {
                        for (int dx = -e; dx <= e && !marked; dx++) marked = ShapeMarks(e, dx, dy) && g.Bit(gx - dx, gy - dy);
                    }
                    const int px = left + gx, py = top + gy;
                    if (px < 0 || py < 0 || px >= ScreenWidth || py >= ScreenHeight) continue;
                    if (g.Bit(gx, gy)) expected.Rgb[(size_t)py * ScreenWidth + px] = 0xFFFFFF;
                    else if (marked) expected.Rgb[(size_t)py * ScreenWidth + px] = 0xFF0000;
                }
            }
            pen += g.Metrics.gmCellIncX + 2 * e;
        }
        EXPECT_EQ(CountDifferent(drawn, expected), 0);
        EXPECT_EQ(MeasureStringToHandle(Sample, -1, font, 0), pen);
    }
}

//------------------------------------------------------------------------------------------------
// Measuring, spacing, vertical text, colours
//------------------------------------------------------------------------------------------------

// Drawing s then "|" puts the bar where drawing "|" alone at x + the measured width puts it, for
// every kind, with and without spacing.
TEST_F(Fonts, MeasuredWidthIsTheDrawnAdvance)
{
    const char *const text = "Aあ j　g";
    for (int kind : {0, 1, 2, 3, 18, 19, 34, 35}) {
        for (int spacing : {0, 2}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " spacing " << spacing);
            const int font = Make(16, kind);
            ASSERT_NE(font, -1);
            ASSERT_EQ(SetGlyphSpacingToHandle(spacing, font), 0);
            const int width = MeasureStringToHandle(text, -1, font, 0);
            std::string withBar = std::string(text) + "|";
            SetDrawClipArea(0, 0, ScreenWidth, ScreenHeight);
            // Only the bar's column range is compared: everything right of the text.
            const unsigned int white = MakeColour(255, 255, 255), red = MakeColour(255, 0, 0);
            const PIXELS both = Drawn([&] { PrintStringToHandle(3, 20, withBar.c_str(), white, font, red, 0); });
            const PIXELS bar = Drawn([&] { PrintStringToHandle(3 + width, 20, "|", white, font, red, 0); });
            int different = 0, lit = 0;
            for (int py = 0; py < ScreenHeight; py++) {
                for (int px = 3 + width; px < ScreenWidth; px++) {
                    different += both.At(px, py) != bar.At(px, py);
                    lit += bar.At(px, py) != 0;
                }
            }
            EXPECT_GT(lit, 5);
            EXPECT_EQ(different, 0);
            DeleteFontToHandle(font);
            Made.pop_back();
        }
    }
    // Three characters with spacing 2 measure 6 more.
    const int font = Make(16, 0);
    const int before = MeasureStringToHandle("abc", -1, font, 0);
    SetGlyphSpacingToHandle(2, font);
    EXPECT_EQ(MeasureStringToHandle("abc", -1, font, 0), before + 6);
    EXPECT_EQ(MeasureStringToHandle("abc", 2, font, 0), MeasureStringToHandle("ab", -1, font, 0));
}

// Text given with its length need not be terminated: its last bytes may end the readable memory.
TEST_F(Fonts, TextWithALengthIsReadNoFurther)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const DWORD page = system.dwPageSize;
    char *pages = static_cast<char *>(VirtualAlloc(nullptr, page * 2, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &old));
    char *text = pages + page - 3;
    memcpy(text, "a\x95\x5c", 3);    // "a" and a double-byte character, with no terminator
    const int font = Make(16, 0);
    EXPECT_EQ(MeasureStringToHandle(text, 3, font, 0), MeasureStringToHandle("a\x95\x5c", -1, font, 0));
    VirtualFree(pages, 0, MEM_RELEASE);
}

// A vertical glyph is the horizontal one turned clockwise: horizontal (x + u, y - a/2 + v) lands
// at (x - a/2 + H - 1 - v, y + u).
TEST_F(Fonts, VerticalTextIsHorizontalTextTurned)
{
    for (int kind : {0, 3}) {
        SCOPED_TRACE(kind);
        const int font = Make(16, kind);
        ASSERT_NE(font, -1);
        const FONTRECORD *f = GetFontRecord(font);
        const char *const text = "Aあ漢";
        const int hx = 4, hy = 10, vx = 200, vy = 4;
        const PIXELS drawn = Drawn([&] {
            PrintStringToHandle(hx, hy, text, MakeColour(255, 255, 255), font, MakeColour(255, 0, 0), 0);
            PrintStringToHandle(vx, vy, text, MakeColour(255, 255, 255), font, MakeColour(255, 0, 0), 1);
        });
        const int a = f->HeightAdjustment, H = f->LineHeight;
        int lit = 0, different = 0;
        for (int v = -4; v < H + 4; v++) {
            for (int u = 0; u < 150; u++) {
                const int sx = hx + u, sy = hy - a / 2 + v, tx = vx - a / 2 + H - 1 - v, ty = vy + u;
                if (sy < 0 || sy >= ScreenHeight || tx < 0 || tx >= ScreenWidth || ty >= ScreenHeight || sx >= 190) continue;
                lit += drawn.At(sx, sy) != 0;
                different += drawn.At(sx, sy) != drawn.At(tx, ty);
            }
        }
        EXPECT_GT(lit, 50);
        EXPECT_EQ(different, 0);
    }
}

TEST_F(Fonts, ColourScaleAndEdgeColourApply)
{
    const int font = Make(16, FONTKIND_EDGE);
    SetDrawColourScale(128, 255, 255);
    const PIXELS drawn = Drawn([&] { PrintStringToHandle(4, 4, "W", MakeColour(255, 255, 255), font, MakeColour(0, 0, 255), 0); });
    int text = 0, edge = 0, other = 0;
    for (uint32_t v : drawn.Rgb) {
        if (v == 0x80FFFF) text++;
        else if (v == 0x0000FF) edge++;
        else if (v != 0) other++;
    }
    EXPECT_GT(text, 10);
    EXPECT_GT(edge, 10);
    EXPECT_EQ(other, 0);
    // The scale is the application's again afterwards.
    EXPECT_EQ(DrawSettings.ScaleRed, 128);
}

//------------------------------------------------------------------------------------------------
// The glyph cache
//------------------------------------------------------------------------------------------------

// The (N+1)th character takes the oldest cell; drawing the evicted one again caches it again.
TEST_F(Fonts, CacheRotatesOldestFirst)
{
    const FONTCACHESETTINGS settings = {0, 0, 4, 0};
    const int font = Make(16, 0, -1, &settings);
    ASSERT_NE(font, -1);
    FONTRECORD *f = GetFontRecord(font);
    ASSERT_GE(f->CellCount, 4);
    const int n = f->CellCount;
    std::string text;
    for (int i = 0; i < n; i++) text += (char)('A' + i);
    ASSERT_GE(MeasureStringToHandle(text.c_str(), -1, font, 0), 0);
    for (int i = 0; i < n; i++) EXPECT_TRUE(f->Index['A' + i].Cached) << i;
    const char next[2] = {(char)('A' + n), 0};
    MeasureStringToHandle(next, -1, font, 0);
    EXPECT_FALSE(f->Index['A'].Cached);
    EXPECT_TRUE(f->Index['B'].Cached);
    EXPECT_TRUE(f->Index['A' + n].Cached);
    EXPECT_EQ(f->Index['A' + n].Cell, &f->Cells[0]);
    MeasureStringToHandle("A", -1, font, 0);
    EXPECT_TRUE(f->Index['A'].Cached);
    EXPECT_FALSE(f->Index['B'].Cached);
    // A string with more new characters than cells caches only as many in its pass.
    ClearGlyphCache(font);
    char list[64 * 3];
    int count = 0;
    const std::string many = "abcdefghijklmnop";
    ASSERT_EQ(CacheStringGlyphs(-1, many.c_str(), font, list, &count), 0);
    EXPECT_EQ(count, (int)many.size());
    int cached = 0;
    for (char ch : many) cached += f->Index[(unsigned char)ch].Cached;
    EXPECT_EQ(cached, n);
}

// A small cache that wraps inside a string draws what a cache large enough draws, for each kind.
TEST_F(Fonts, WrappedCacheDrawsWhatALargeCacheDraws)
{
    const char *const text = "漢字表示あいうえおかきくけこABCDabcd";
    for (int kind : {0, 3, 19}) {
        SCOPED_TRACE(kind);
        const FONTCACHESETTINGS small = {0, 0, 4, 0};
        const int wrapped = Make(16, kind, -1, &small), large = Make(16, kind);
        ASSERT_NE(wrapped, -1);
        const PIXELS a = Drawn([&] {
            PrintStringToHandle(2, 10, text, MakeColour(255, 255, 255), wrapped, MakeColour(0, 255, 0), 0);
            PrintStringToHandle(2, 40, text, MakeColour(255, 255, 255), wrapped, MakeColour(0, 255, 0), 0);
        });
        const PIXELS b = Drawn([&] {
            PrintStringToHandle(2, 10, text, MakeColour(255, 255, 255), large, MakeColour(0, 255, 0), 0);
            PrintStringToHandle(2, 40, text, MakeColour(255, 255, 255), large, MakeColour(0, 255, 0), 0);
        });
        EXPECT_GT(CountLit(b), 200);
        EXPECT_EQ(CountDifferent(a, b), 0);
    }
}

// Every cell lies inside the texture and the base image, both halves, for sizes whose cells
// divide the texture exactly.
TEST_F(Fonts, CellsStayInsideTheTexture)
{
    for (int size : {12, 16, 20, 28, 60}) {
        for (int kind : {0, 3}) {
            SCOPED_TRACE(testing::Message() << size << " " << kind);
            const int font = Make(size, kind);
            ASSERT_NE(font, -1);
            const FONTRECORD *f = GetFontRecord(font);
            ASSERT_EQ(f->TextureMode, 1);
            int width = 0, height = 0;
            ASSERT_EQ(QueryGraphSize(f->CacheGraph, &width, &height), 0);
            EXPECT_EQ(width, f->CacheWidth * (kind & 1 ? 2 : 1));
            EXPECT_EQ(height, f->CacheHeight);
            for (int c = 0; c < f->CellCount; c++) {
                const int column = c / f->CellsPerColumn, row = c % f->CellsPerColumn;
                ASSERT_LE(column * f->CellSize + 1 + f->CellSize, f->CacheWidth) << c;
                ASSERT_LE(row * f->CellSize + 1 + f->CellSize, f->CacheHeight) << c;
            }
        }
    }
}

// A new cache texture holds nothing but transparent texels (white with alpha 0, or 0 when
// premultiplied), whatever the texture held before: drawn without transparency, its colour shows.
TEST_F(Fonts, NewCacheTextureIsCleared)
{
    for (int premultiplied : {0, 1}) {
        SCOPED_TRACE(premultiplied);
        const FONTCACHESETTINGS settings = {0, 0, 0, premultiplied};
        const int font = Make(16, FONTKIND_SMOOTH, -1, &settings);
        ASSERT_NE(font, -1);
        const FONTRECORD *f = GetFontRecord(font);
        const uint32_t empty = premultiplied ? 0 : 0xFFFFFF;
        for (const int corner : {0, 1}) {
            const int sx = corner ? f->CacheWidth - ScreenWidth : 0, sy = corner ? f->CacheHeight - ScreenHeight : 0;
            SetBackgroundColour(40, 50, 60);
            const PIXELS drawn = Drawn([&] {
                ASSERT_EQ(DrawImagePart(0, 0, sx, sy, ScreenWidth, ScreenHeight, f->CacheGraph, 0, 0), 0);
            });
            int wrong = 0;
            for (uint32_t v : drawn.Rgb) wrong += v != empty;
            EXPECT_EQ(wrong, 0) << corner;
        }
    }
}

// A device restore makes every font again under its handle: the text is the same, the default
// font stays registered (no second one is made), the notifications are not fired.
TEST_F(Fonts, DeviceRestoreKeepsFontsAndTheDefaultFont)
{
    const int font = Make(16, FONTKIND_SMOOTH_EDGE, 2);
    SetGlyphSpacingToHandle(1, font);
    int notified = -5;
    SetFontDeleteNotify(font, &notified);
    ASSERT_EQ(UpdateDefaultFont(), 0);
    const int defaultFont = QueryDefaultFont();
    ASSERT_NE(defaultFont, -1);
    auto draw = [&] {
        PrintStringToHandle(2, 10, Sample, MakeColour(255, 255, 255), font, MakeColour(255, 0, 0), 0);
        PrintString(2, 60, Sample, MakeColour(0, 255, 0), 0);
    };
    const PIXELS before = Drawn(draw);
    const int fonts = HandleTypeTables[HANDLE_TYPE_FONT].Count;
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(RestoreGraphicsSystem(), 0);
        PrintString(0, 0, "a", MakeColour(255, 255, 255), 0);
        ASSERT_EQ(QueryDefaultFont(), defaultFont) << i;
        ASSERT_EQ(HandleTypeTables[HANDLE_TYPE_FONT].Count, fonts) << i;
    }
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(IsFontHandle(font), 1);
    EXPECT_EQ(GetFontRecord(font)->Spacing, 1);
    const PIXELS after = Drawn(draw);
    EXPECT_EQ(CountDifferent(before, after), 0);
    DeleteFontToHandle(font);
    Made.clear();
    EXPECT_EQ(notified, 1);
}

// A cache in memory: glyphs are cached and measured, nothing is drawn, drawing returns 0.
TEST_F(Fonts, MemoryCacheFontsMeasureButDrawNothing)
{
    const FONTCACHESETTINGS settings = {1, 0, 0, 0};
    for (int kind : {0, 1, 2, 3, 18, 35}) {
        SCOPED_TRACE(kind);
        const int font = Make(16, kind, -1, &settings);
        ASSERT_NE(font, -1);
        const FONTRECORD *f = GetFontRecord(font);
        EXPECT_EQ(f->TextureMode, 0);
        EXPECT_EQ(f->CacheGraph, -1);
        EXPECT_EQ(f->MemoryCacheBits, kind == 0 ? 1 : 8);
        EXPECT_EQ(f->CellCount, std::min(2024, std::max(20, 327680 / (f->CellSize * f->CellSize))));
        const PIXELS drawn = Drawn([&] { EXPECT_EQ(PrintStringToHandle(2, 2, Sample, MakeColour(255, 255, 255), font, 0, 0), 0); });
        EXPECT_EQ(CountLit(drawn), 0);
        const int texture = Make(16, kind);
        EXPECT_EQ(MeasureStringToHandle(Sample, -1, font, 0), MeasureStringToHandle(Sample, -1, texture, 0));
        // The memory cache holds the glyph's pixels.
        const GLYPHCELL *cell = f->Index[(unsigned char)'A'].Cell;
        ASSERT_NE(cell, nullptr);
        int set = 0;
        for (int i = 0; i < f->MemoryCachePitch * f->CellSize; i++) {
            set += f->MemoryCache[(size_t)cell->CellNumber * f->CellSize * f->MemoryCachePitch + i] != 0;
        }
        EXPECT_GT(set, 5);
    }
}

// The largest cells in the most cells come to more than one block may hold: refused, not wrapped.
TEST_F(Fonts, AMemoryCacheBeyondOneBlockIsRefused)
{
    const FONTCACHESETTINGS settings = {1, 0, 2024, 0};
    EXPECT_EQ(Make(1024, FONTKIND_SMOOTH_EDGE, 64, &settings), -1);
    const std::vector<std::string> lines = ReadLogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
        return LogLineText(line).find(u8"フォントのキャッシュ用メモリの確保に失敗しました") == 0;
    }));
}

// The path of fonts without outlines (TextOutA into the font's DIB) draws what TextOutA draws.
TEST_F(Fonts, FontsWithoutOutlinesDrawWithTextOut)
{
    ForceNoOutlineFonts = 1;
    const int font = Make(16, FONTKIND_SMOOTH);
    ASSERT_NE(font, -1);
    const FONTRECORD *f = GetFontRecord(font);
    EXPECT_EQ(f->NoOutline, 1);
    EXPECT_EQ(f->Kind, FONTKIND_NORMAL);
    EXPECT_NE(f->DibBitmap, nullptr);
    GDI_FONT gdi;
    MakeCorrectedFont(16, &gdi);
    // Each character on its own: TextOutA at the pen with advance = its extent.
    const PIXELS drawn = Drawn([&] { PrintStringToHandle(4, 20, "Aあg", MakeColour(255, 255, 255), font, 0, 0); });
    PIXELS expected = TextOutReference(gdi.Font, 4, 20 - gdi.Adjustment / 2, "Aあg");
    EXPECT_GT(CountLit(expected), 50);
    EXPECT_EQ(CountDifferent(drawn, expected), 0);
}

// Asynchronous creation: the handle is refused until its load finished, then draws as a font
// made at once.
TEST_F(Fonts, AsynchronousCreationFinishesOnALoadThread)
{
    const int font = CreateFontToHandle(nullptr, nullptr, 20, -1, FONTKIND_SMOOTH, -1, -1, 0, -1, 1);
    ASSERT_NE(font, -1);
    Made.push_back(font);
    for (int i = 0; i < 2000 && IsHandleLoading(font) == 1; i++) {
        ProcessMainThreadRequests();
        Sleep(1);
    }
    ASSERT_EQ(IsFontHandle(font), 1);
    const int sync = Make(20, FONTKIND_SMOOTH);
    const PIXELS a = Drawn([&] { PrintStringToHandle(2, 2, Sample, MakeColour(255, 255, 255), font, 0, 0); });
    const PIXELS b = Drawn([&] { PrintStringToHandle(2, 2, Sample, MakeColour(255, 255, 255), sync, 0, 0); });
    EXPECT_GT(CountLit(a), 100);
    EXPECT_EQ(CountDifferent(a, b), 0);
}

// The on-screen log draws its lines with its own font (white, edged in black) and deletes the font
// when it closes; a font lost meanwhile is made again by the next paint.
TEST_F(Fonts, LogScreenDrawsWithItsFont)
{
    ASSERT_EQ(OpenLogScreen(), 0);
    ASSERT_EQ(ClearLogScreen(), 0);
    ASSERT_EQ(WriteLogScreen("ログ line"), 0);
    const PIXELS drawn = Drawn([&] { ASSERT_EQ(PaintLogScreen(), 0); });
    int white = 0;
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 100; x++) white += drawn.At(x, y) == 0xFFFFFF;
    }
    EXPECT_GT(white, 30);
    EXPECT_EQ(CountLit(drawn), white);
    const int font = LogScreen.Font;
    ASSERT_EQ(IsFontHandle(font), 1);
    EXPECT_EQ(GetFontRecord(font)->Kind, FONTKIND_EDGE);
    DeleteFontToHandle(font);
    EXPECT_EQ(LogScreen.FontLost, 1);
    const PIXELS again = Drawn([&] { ASSERT_EQ(PaintLogScreen(), 0); });
    EXPECT_EQ(CountDifferent(drawn, again), 0);
    EXPECT_EQ(IsFontHandle(LogScreen.Font), 1);
    const int remade = LogScreen.Font;
    ASSERT_EQ(CloseLogScreen(), 0);
    EXPECT_EQ(IsFontHandle(remade), 0);
    ASSERT_EQ(ClearLogScreen(), 0);
}

//------------------------------------------------------------------------------------------------
// Handles, arguments and the default font
//------------------------------------------------------------------------------------------------

TEST_F(Fonts, HandlesAnswerTheirQueries)
{
    const int font = CreateFontToHandle(nullptr, "NoSuchFaceAtAll", 20, 3, FONTKIND_SMOOTH, -1, -1, 1, -1, 0);
    ASSERT_NE(font, -1);
    Made.push_back(font);
    EXPECT_EQ(HandleTypeOf(font), HANDLE_TYPE_FONT);
    EXPECT_EQ(IsFontHandle(font), 1);
    EXPECT_EQ(QueryFontSizeToHandle(font), 20);
    char face[FONT_FACE_SIZE];
    int size = 0, thickness = 0;
    EXPECT_EQ(QueryFontToHandle(face, &size, &thickness, font), 0);
    EXPECT_STREQ(face, "NoSuchFaceAtAll");
    EXPECT_EQ(size, 20);
    EXPECT_EQ(thickness, 3);
    EXPECT_EQ(QueryFontToHandle(nullptr, nullptr, nullptr, font), 0);
    EXPECT_EQ(GetFontRecord(font)->CharSet, CHARSETINDEX_DEFAULT);
    // Edge sizes above 1 turn the edge on.
    const int edged = Make(16, FONTKIND_SMOOTH, 3);
    EXPECT_EQ(GetFontRecord(edged)->Kind, FONTKIND_SMOOTH_EDGE);
    // Bad arguments fail with nothing left behind.
    const int live = HandleTypeTables[HANDLE_TYPE_FONT].Count;
    EXPECT_EQ(CreateFontToHandle(nullptr, nullptr, 16, -1, 5, -1, -1, 0, -1, 0), -1);
    EXPECT_EQ(CreateFontToHandle(nullptr, nullptr, 0, -1, 0, -1, -1, 0, -1, 0), -1);
    EXPECT_EQ(CreateFontToHandle(nullptr, nullptr, 16, -1, 0, 9, -1, 0, -1, 0), -1);
    EXPECT_EQ(CreateFontToHandle(nullptr, nullptr, 16, -1, 1, -1, 0, 0, -1, 0), -1);
    EXPECT_EQ(HandleTypeTables[HANDLE_TYPE_FONT].Count, live);
    // Invalid handles.
    EXPECT_EQ(IsFontHandle(-1), 0);
    EXPECT_EQ(IsFontHandle(0), 0);
    EXPECT_EQ(QueryFontSizeToHandle(font + 1), -1);
    EXPECT_EQ(SetGlyphSpacingToHandle(1, -1), -1);
    EXPECT_EQ(SetFontDeleteNotify(-1, nullptr), -1);
    EXPECT_EQ(MeasureStringToHandle("a", -1, -1, 0), -1);
    EXPECT_EQ(PrintStringToHandle(0, 0, "a", 0, -1, 0, 0), -1);
    EXPECT_EQ(PrintStringToHandle(0, 0, "", 0, -1, 0, 0), 0);
    EXPECT_EQ(PrintStringToHandle(0, 0, nullptr, 0, font, 0, 0), 0);
    EXPECT_EQ(MeasureStringToHandle("", -1, font, 0), 0);
    EXPECT_EQ(MeasureStringToHandle(nullptr, -1, font, 0), 0);
    EXPECT_EQ(DeleteFontToHandle(-1), -1);
    const std::vector<std::string> log = ReadLogLines();
    EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string &l) {
                  return LogLineText(l) == u8"フォントハンドル値が異常です";
              }), log.end());
}

TEST_F(Fonts, FortyFontsAtMostAndDeleteNotifies)
{
    std::vector<int> handles;
    for (int i = 0; i < 60; i++) {
        const int handle = CreateFontToHandle(nullptr, nullptr, 12, -1, 0, -1, -1, 0, -1, 0);
        if (handle == -1) break;
        handles.push_back(handle);
    }
    EXPECT_EQ(HandleTypeTables[HANDLE_TYPE_FONT].Count, 40);
    std::vector<int> notified(handles.size(), -3);
    for (size_t i = 0; i < handles.size(); i++) {
        ASSERT_EQ(SetFontDeleteNotify(handles[i], &notified[i]), 0);
        EXPECT_EQ(notified[i], 0);
    }
    for (size_t i = 0; i < handles.size(); i++) {
        EXPECT_EQ(DeleteFontToHandle(handles[i]), 0);
        EXPECT_EQ(notified[i], 1);
    }
    EXPECT_EQ(IsFontHandle(handles[0]), 0);
}

TEST_F(Fonts, DefaultFontFollowsItsConfiguration)
{
    ASSERT_EQ(UpdateDefaultFont(), 0);
    const int first = QueryDefaultFont();
    ASSERT_EQ(UpdateDefaultFont(), 0);
    EXPECT_EQ(QueryDefaultFont(), first);
    ASSERT_EQ(ConfigureDefaultFont(nullptr, 24, -1), 0);
    EXPECT_NE(QueryDefaultFont(), first);
    EXPECT_EQ(IsFontHandle(first), 0);
    EXPECT_EQ(QueryFontSizeToHandle(QueryDefaultFont()), 24);
    // A deleted default font is made again by the next print.
    DeleteFontToHandle(QueryDefaultFont());
    EXPECT_EQ(QueryDefaultFont(), -1);
    const PIXELS drawn = Drawn([&] { EXPECT_EQ(PrintString(2, 2, "Abc", MakeColour(255, 255, 255), 0), 0); });
    EXPECT_GT(CountLit(drawn), 20);
    EXPECT_EQ(QueryFontSizeToHandle(QueryDefaultFont()), 24);
    ASSERT_EQ(ConfigureDefaultFont(nullptr, -1, -1), 0);
    EXPECT_EQ(QueryFontSizeToHandle(QueryDefaultFont()), 16);
    // A face that does not exist, or a thickness past GDI's weights (10), leaves the font as it is
    // at the next prints (it is not made again each time).
    for (const auto &[face, thickness] : {std::pair<const char *, int>{"NoSuchFaceAtAll", 6}, {nullptr, 20}}) {
        ASSERT_EQ(ConfigureDefaultFont(face, 16, thickness), 0);
        const int configured = QueryDefaultFont();
        ASSERT_NE(configured, -1);
        EXPECT_EQ(UpdateDefaultFont(), 0);
        EXPECT_EQ(PrintString(0, 0, "a", MakeColour(255, 255, 255), 0), 0);
        EXPECT_EQ(QueryDefaultFont(), configured) << (face ? face : "built-in");
    }
    EXPECT_EQ(GetFontRecord(QueryDefaultFont())->Thickness, 20);
    ASSERT_EQ(ConfigureDefaultFont(nullptr, -1, -1), 0);
}

// A formatted text is cut to 2047 bytes on a character boundary: drawn with its end on screen, it
// shows what the cut text shows.
TEST_F(Fonts, FormattedTextIsCutOnACharacter)
{
    std::string longText = "a";
    for (int i = 0; i < 1500; i++) longText += "あ";
    const std::string cut = longText.substr(0, 1 + 2 * 1023);
    ASSERT_EQ(UpdateDefaultFont(), 0);
    const int width = MeasureStringToHandle(cut.c_str(), -1, QueryDefaultFont(), 0);
    const int x = ScreenWidth - 40 - width;
    const PIXELS formatted = Drawn([&] { EXPECT_EQ(PrintFormatString(x, 4, MakeColour(255, 255, 255), "%s", longText.c_str()), 0); });
    const PIXELS plain = Drawn([&] { PrintString(x, 4, cut.c_str(), MakeColour(255, 255, 255), 0); });
    EXPECT_GT(CountLit(plain), 50);
    EXPECT_EQ(CountDifferent(formatted, plain), 0);
}

// A glyph whose outline has a box but no bytes (the rule '_' of some sizes) is blank and advances.
TEST_F(Fonts, GlyphsWithoutBytesAreBlankAndAdvance)
{
    int boxedButEmpty = 0;
    for (int size = 10; size <= 30; size++) {
        const int font = Make(size, 0);
        ASSERT_NE(font, -1);
        GDI_FONT gdi;
        MakeCorrectedFont(size, &gdi);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, gdi.Font);
        GLYPHMETRICS gm;
        const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
        const DWORD bytes = GetGlyphOutlineA(dc, '_', GGO_BITMAP, &gm, 0, nullptr, &identity);
        SelectObject(dc, old);
        DeleteDC(dc);
        const int width = MeasureStringToHandle("_", -1, font, 0);
        EXPECT_EQ(width, gm.gmCellIncX) << size;
        const GLYPHCELL *cell = GetFontRecord(font)->Index['_'].Cell;
        ASSERT_NE(cell, nullptr) << size;
        if (bytes == 0) {
            EXPECT_EQ(cell->Width, 0) << size;
            EXPECT_EQ(cell->Height, 0) << size;
            boxedButEmpty += gm.gmBlackBoxX > 0 && gm.gmBlackBoxY > 0;
        }
        DeleteFontToHandle(font);
        Made.pop_back();
    }
    // The sizes include such a glyph (17 px, a 9 x 1 box).
    EXPECT_GT(boxedButEmpty, 0);
}

TEST_F(Fonts, FaceListsHoldTheInstalledFaces)
{
    const int all = ListFontFaces(nullptr, 0, nullptr, -1);
    EXPECT_GT(all, 0);
    std::vector<char> names((size_t)all * FONT_FACE_ENTRY_SIZE + 64, '#');
    EXPECT_EQ(ListFontFaces(names.data(), all, nullptr, -1), all);
    bool found = false;
    for (int i = 0; i < all; i++) {
        const char *name = names.data() + i * FONT_FACE_ENTRY_SIZE;
        EXPECT_NE(name[0], '@');
        found = found || std::string(name).find("IPA") != std::string::npos;
    }
    EXPECT_TRUE(found);
    // Past the entries asked for nothing is written.
    EXPECT_EQ(names[(size_t)all * FONT_FACE_ENTRY_SIZE], '#');
    std::vector<char> two(2 * FONT_FACE_ENTRY_SIZE + 1, '#');
    EXPECT_EQ(ListFontFaces(two.data(), 2, nullptr, -1), std::min(2, all));
    EXPECT_EQ(two[2 * FONT_FACE_ENTRY_SIZE], '#');
    EXPECT_EQ(ListFontFaces(nullptr, 0, "NoSuchFaceAtAll", -1), 0);
    EXPECT_EQ(ListFontFaces(nullptr, -1, nullptr, -1), -1);
}

// More names than the 262144-byte block holds (4096): counted, never written past it.
TEST_F(Fonts, FaceListsStayInsideTheirBlock)
{
    const int capacity = 262144 / FONT_FACE_ENTRY_SIZE;
    std::vector<char> block((size_t)(capacity + 1) * FONT_FACE_ENTRY_SIZE, '#');
    FONT_FACE_LIST list = {block.data(), capacity, 0, 0, 0};
    for (int i = 0; i < 5000; i++) {
        const std::string name = "Face " + std::to_string(i);
        ASSERT_EQ(AddFontFaceName(&list, name.c_str()), 1);
    }
    EXPECT_EQ(list.Count, capacity);
    EXPECT_EQ(list.Seen, 5000);
    for (int i = 0; i < FONT_FACE_ENTRY_SIZE; i++) ASSERT_EQ(block[(size_t)capacity * FONT_FACE_ENTRY_SIZE + i], '#');
    // Duplicates and vertical faces are left out; a long name is cut inside its entry.
    EXPECT_EQ(AddFontFaceName(&list, "Face 7"), 1);
    EXPECT_EQ(AddFontFaceName(&list, "@Face"), 1);
    EXPECT_EQ(list.Seen, 5000);
    FONT_FACE_LIST two = {block.data(), capacity, 2, 0, 0};
    EXPECT_EQ(AddFontFaceName(&two, std::string(100, 'x').c_str()), 1);
    EXPECT_EQ(strlen(block.data()), (size_t)FONT_FACE_ENTRY_SIZE - 1);
    EXPECT_EQ(AddFontFaceName(&two, "second"), 0);
}

}  // namespace
