// Drawing on a Direct3D 9 device under Wine, read back from the back buffer or a render-target
// graphic with GetRenderTargetData:
// - every blend mode (and colour scales, the ignore-colour setting, blend textures) against the
//   pixels tests/draw_fixtures.py computes from the blend formulas, on the pixel-shader path and
//   on the stage programs, and the two paths against each other; subtraction through the three
//   passes (the device's blend operation taken away) against the same pixels;
// - placements, clipping, mirroring, parts, float corners and free quads against a model of the
//   pixel-centre rule, over images split into several textures;
// - rectangles, clearing, colour values, draw targets and their deletion, the draw area, the
//   not-drawing mode and a device restart;
// - through a stand-in device that counts calls: the batch's draw calls, where it is flushed, and
//   that no state call repeats the device's value.
// The same executable runs again in a Wine prefix without pixel shaders (DrawTestsStagePrograms),
// where only the stage programs exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceCallCounter.h"
#include "QvTestSupport.h"
#include "Windows/QvDraw.h"
#include "Windows/QvGraphics.h"
#include "Windows/QvGraphicsDevice.h"

namespace {

//------------------------------------------------------------------------------------------------
// The library, started once
//------------------------------------------------------------------------------------------------

int ShadersAtStart = 0;

// gtest runs SetUp once before the first test and TearDown once after the last, so the tests share
// one library start, one window and one device. What a test changes therefore stays changed until
// the Drawing fixture puts it back.
class DrawEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        ChangeWindowMode(TRUE);
        SetWindowClassName("QvDrawTests");
        // Drawing waits while the window is inactive; the tests' window may never be active.
        SetKeepRunningWhileInactive(1);
        // The tests count on this 64 x 48 screen: expected areas end at 64 and 48, and a target of
        // exactly this size keeps the draw area.
        SetScreenMode(64, 48, 32, 0);
        // A fatal failure here makes gtest run none of the tests, so they need not check again
        // that there is a device.
        ASSERT_EQ(InitializeLibrary(), 0);
        ASSERT_EQ(IsDirect3DReady(), 1);
        // Kept because UsePath overwrites the flag; Paths, the skips and the fixture's TearDown
        // need what the device start found.
        ShadersAtStart = GraphicsFlags.ShadersUsable;
    }
    void TearDown() override { TerminateLibrary(); }
};
// The initialiser of this global registers the environment before main runs, which is early enough
// for RUN_ALL_TESTS. gtest owns the object afterwards and deletes it.
const testing::Environment *const Environment = testing::AddGlobalTestEnvironment(new DrawEnvironment);

// Every test starts on a clear front screen with the default settings, and leaves no graphic.
class Drawing : public testing::Test {
protected:
    // Colours are compared with a black background, so the settings go back to their defaults
    // before the screen is cleared.
    void SetUp() override
    {
        SetUseGraphTransColor(0);
        ResetDrawSettingsToDefaults();
        ASSERT_EQ(ClearScreen(nullptr), 0);
    }
    void TearDown() override
    {
        // Both flags are put back here and not only in the tests that change them, because a
        // failed ASSERT leaves a test before its own clean-up.
        GraphicsFlags.ShadersUsable = ShadersAtStart;
        // Worked out again from the device's capability bits, since the subtraction test writes
        // this flag itself.
        DeviceCaps.NativeBlendOp = (DeviceCaps.Caps.PrimitiveMiscCaps & D3DPMISCCAPS_BLENDOP) != 0;
        SetDrawBlendTexture(-1, 0, 0, 0);
        SetNotDrawingMode(0);
        // Tests may leave their graphics behind: they are deleted here, along with a render target
        // that is still selected.
        DeleteAllGraphs();
        ResetGraphCreateSettings();
        SetMaxTextureSideLimit(0);
        ResetDrawSettingsToDefaults();
        // The two flags were written directly, so the draw state is invalidated once they hold
        // their final values, the same order as in UsePath.
        InvalidateDrawState();
    }
};

// The paths a draw can take: the basic pixel shaders (when the device has them) and the stage
// programs, chosen by the shaders-usable flag as the device start sets it.
struct PATH {
    // Only printed in failure messages.
    const char *Name;
    // The value UsePath writes into GraphicsFlags.ShadersUsable.
    int Shaders;
};
// Without pixel shaders only the stage programs are listed, so a test that loops over the paths
// still runs, once instead of twice.
std::vector<PATH> Paths(void)
{
    std::vector<PATH> paths;
    if (ShadersAtStart) paths.push_back({"pixel shaders", 1});
    paths.push_back({"stage programs", 0});
    return paths;
}

// The order matters: vertices already batched belong to the old path and have to go out before the
// flag changes, and the state is invalidated after the change so that the next draw is prepared
// for the new path.
void UsePath(const PATH &path)
{
    FlushDrawBatch();
    GraphicsFlags.ShadersUsable = path.Shaders;
    InvalidateDrawState();
}

//------------------------------------------------------------------------------------------------
// Pixels
//------------------------------------------------------------------------------------------------

// Pixels as 0xAARRGGBB, row by row.
struct PIXELS {
    // Both stay 0 when the pixels could not be read.
    int Width = 0, Height = 0;
    std::vector<uint32_t> Argb;
    // Row y starts at y * Width, so (3, 2) of an image 64 wide is entry 131. The caller keeps x
    // and y inside the image.
    uint32_t At(int x, int y) const { return Argb[(size_t)y * Width + x]; }
};

// A render target in video memory cannot be locked for reading in general, so its pixels go
// through a system-memory surface: GetRenderTargetData copies them there and the copy is locked.
// On failure the returned image is 0 x 0.
PIXELS ReadSurface(IDirect3DSurface9 *surface)
{
    // Sends the draws still waiting in the batch to the device; without it the last ones would be
    // missing from the copy.
    EndDrawScene();
    PIXELS p;
    D3DSURFACE_DESC desc;
    if (surface == nullptr || FAILED(surface->GetDesc(&desc))) return p;
    IDirect3DSurface9 *copy = nullptr;
    // GetRenderTargetData demands a system-memory surface of the same size and format, so all
    // three values come from the source's description.
    EXPECT_EQ(D3D.Device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, &copy,
                                                       nullptr), D3D_OK);
    if (copy == nullptr) return p;
    EXPECT_EQ(D3D.Device->GetRenderTargetData(surface, copy), D3D_OK);
    D3DLOCKED_RECT locked;
    // In both formats a pixel is a 32-bit word with blue in the lowest byte, which lets the rows
    // be copied as they are into 0xAARRGGBB values. The top byte of X8R8G8B8 has no meaning, hence
    // the 0xFFFFFF masks in the tests.
    EXPECT_TRUE(desc.Format == D3DFMT_X8R8G8B8 || desc.Format == D3DFMT_A8R8G8B8) << desc.Format;
    if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
        p.Width = (int)desc.Width, p.Height = (int)desc.Height;
        p.Argb.resize((size_t)p.Width * p.Height);
        // Row by row, because Pitch may be larger than the row's Width * 4 bytes.
        for (int y = 0; y < p.Height; y++) {
            memcpy(&p.Argb[(size_t)y * p.Width], static_cast<uint8_t *>(locked.pBits) + y * locked.Pitch,
                   (size_t)p.Width * 4);
        }
        copy->UnlockRect();
    }
    copy->Release();
    return p;
}

// Reads whatever target is selected, which is the back buffer only while a screen value is the
// target.
PIXELS ReadScreen(void) { return ReadSurface(GetDrawTargetSurface()); }

// The left-top width x height pixels.
PIXELS Crop(const PIXELS &p, int width, int height)
{
    // The source has to be at least width x height; nothing is padded.
    PIXELS c;
    c.Width = width, c.Height = height;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) c.Argb.push_back(p.At(x, y));
    }
    return c;
}

// A file that cannot be opened gives an empty string. ReadExpected turns that into a 0 x 0 image
// and ReadCases into an empty list, and the tests assert on sizes to notice it.
std::string ReadBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// NAME.rgb of the fixtures as 0x00RRGGBB.
PIXELS ReadExpected(const std::string &name)
{
    const std::string bytes = ReadBytes("draw/" + name + ".rgb");
    PIXELS p;
    if (bytes.size() < 8) return p;
    // The file starts with width and height as two 32-bit integers in the machine's byte order,
    // followed by three bytes a pixel. A 16 x 16 image therefore takes 8 + 768 = 776 bytes.
    memcpy(&p.Width, bytes.data(), 4);
    memcpy(&p.Height, bytes.data() + 4, 4);
    p.Argb.resize((size_t)p.Width * p.Height);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes.data()) + 8;
    // The bytes come as red, green, blue; the alpha byte of the result stays 0.
    for (size_t i = 0; i < p.Argb.size(); i++, b += 3) p.Argb[i] = (uint32_t)b[0] << 16 | b[1] << 8 | b[2];
    return p;
}

// Gives the largest difference of the three colour channels, not their sum, and ignores alpha. For
// 0x102030 and 0x112233 the differences are 1, 2 and 3, so the result is 3.
int ChannelDifference(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const int d = std::abs((int)(a >> shift & 0xFF) - (int)(b >> shift & 0xFF));
        if (d > most) most = d;
    }
    return most;
}

// The pixels of got (its left-top width x height) whose RGB differs from want by more than
// tolerance, as a short report; empty when none.
std::string CompareRgb(const PIXELS &got, const PIXELS &want, int tolerance)
{
    // The loops run over want's size, so a 16 x 16 fixture can be compared with the 64 x 48
    // screen. Got must be at least as large, and an empty want compares as equal, so callers check
    // its size first.
    std::ostringstream report;
    int bad = 0;
    for (int y = 0; y < want.Height; y++) {
        for (int x = 0; x < want.Width; x++) {
            const uint32_t g = got.At(x, y) & 0xFFFFFF, w = want.At(x, y) & 0xFFFFFF;
            if (ChannelDifference(g, w) <= tolerance) continue;
            // Only the first four differing pixels are listed, but bad goes on counting for the
            // total. std::dec goes back to decimal for the coordinates of the next entry.
            if (bad++ < 4) report << " (" << x << "," << y << ") got " << std::hex << g << " want " << w << std::dec;
        }
    }
    if (bad) report << " - " << bad << " pixels differ";
    return report.str();
}

// A graphic of the given ARGB pixels (alpha kept).
int MakeGraph(int width, int height, const std::function<uint32_t(int, int)> &argb)
{
    // Asks argb for the colour of each pixel, fills an image with the answers and makes the
    // graphic from it. The result is -1 when the image cannot be created, otherwise what
    // CreateGraphFromPixelImage returns.
    PIXEL_IMAGE image;
    if (CreateArgb8Image(width, height, &image) != 0) return -1;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint32_t v = argb(x, y);
            // Rows are addressed through Pitch, and memcpy writes the four bytes without asking
            // for an aligned address.
            memcpy(image.Pixels + y * image.Pitch + x * 4, &v, 4);
        }
    }
    // The handle is kept in a variable because the image has to be released in either case,
    // whether the graphic was made or not.
    const int handle = CreateGraphFromPixelImage(&image, nullptr, 0);
    ReleaseImage(&image);
    return handle;
}

//------------------------------------------------------------------------------------------------
// Blend modes against the fixtures' arithmetic
//------------------------------------------------------------------------------------------------

struct BLEND_CASE {
    // Also the name of the fixture with the expected pixels: draw/NAME.rgb.
    std::string Name;
    // In the order of the columns of cases.txt. A negative BlendTexture means none; otherwise it
    // is the mode handed to SetDrawBlendTexture. Ignore and Trans go unchanged to
    // SetIgnoreTextureColour and DrawImage.
    int Mode, Param, Red, Green, Blue, Ignore, BlendTexture, Trans;
};

std::vector<BLEND_CASE> ReadCases(void)
{
    std::vector<BLEND_CASE> cases;
    std::istringstream lines(ReadBytes("draw/cases.txt"));
    BLEND_CASE c;
    // A case counts only when all nine values could be read, so reading ends at the end of the
    // file or at the first malformed entry. Names cannot contain spaces.
    while (lines >> c.Name >> c.Mode >> c.Param >> c.Red >> c.Green >> c.Blue >> c.Ignore >> c.BlendTexture >> c.Trans) {
        cases.push_back(c);
    }
    return cases;
}

// Handles of the three fixture images. The tests do not delete them; the fixture's TearDown does.
struct BLEND_GRAPHS {
    int Source, Destination, Blend;
};

BLEND_GRAPHS LoadBlendGraphs(void)
{
    BLEND_GRAPHS g = {LoadGraphFile("draw\\src.png", 0), LoadGraphFile("draw\\dst.png", 0),
                      LoadGraphFile("draw\\blend.png", 0)};
    // EXPECT and not ASSERT, because a fatal assertion cannot leave a function that returns a
    // value.
    EXPECT_GE(g.Source, 0);
    EXPECT_GE(g.Destination, 0);
    EXPECT_GE(g.Blend, 0);
    return g;
}

// The destination drawn opaque, then the source in the case's settings; the settings reset after.
PIXELS DrawBlendCase(const BLEND_CASE &c, const BLEND_GRAPHS &g)
{
    // The destination is drawn with whatever settings are in force, so they must be the defaults
    // on entry. The resets at the end keep that true for the next case.
    EXPECT_EQ(ClearScreen(nullptr), 0);
    EXPECT_EQ(DrawImage(0, 0, g.Destination, 0), 0);
    EXPECT_EQ(SetBlendDrawMode(c.Mode, c.Param), 0);
    EXPECT_EQ(SetDrawColourScale(c.Red, c.Green, c.Blue), 0);
    EXPECT_EQ(SetIgnoreTextureColour(c.Ignore), 0);
    if (c.BlendTexture >= 0) {
        EXPECT_EQ(SetDrawBlendTexture(g.Blend, c.BlendTexture, 0, 0), 0);
    }
    EXPECT_EQ(DrawImage(0, 0, g.Source, c.Trans), 0);
    // The source may still be waiting in the batch when the settings are reset. It must
    // nevertheless come out with the settings it was drawn under, so these lines test that as
    // well.
    SetDrawBlendTexture(-1, 0, 0, 0);
    SetBlendDrawMode(0, 255);
    SetDrawColourScale(255, 255, 255);
    SetIgnoreTextureColour(0);
    // Reading ends the scene, so all draws of the case have reached the device when this returns.
    // The subtraction test relies on that for its counts.
    return ReadScreen();
}

// The stage programs of the bright and premultiplied types keep the texture's colour in their
// stage-0 products when it is to be ignored (their fixed-function form has no white argument);
// only the shaders honour the setting there.
bool StagesIgnoreColourOf(const BLEND_CASE &c)
{
    // The exception needs all three conditions. Mode 12 with Ignore 1 and no blend texture gives
    // false; the same mode with a blend texture, or with Ignore 0, gives true and is compared on
    // the stage path too.
    static const int keeping[] = {12, 13, 17, 18, 19, 20, 21, 22};
    for (int mode : keeping) {
        if (c.Ignore && c.BlendTexture < 0 && c.Mode == mode) return false;
    }
    return true;
}

TEST_F(Drawing, EveryBlendModeGivesTheFormulasPixelsOnBothPaths)
{
    const std::vector<BLEND_CASE> cases = ReadCases();
    // Without this check a missing list would give no cases, and the loops below would pass
    // without drawing anything.
    ASSERT_GE(cases.size(), 23u) << "draw/cases.txt from tests/draw_fixtures.py";
    const BLEND_GRAPHS g = LoadBlendGraphs();
    for (const PATH &path : Paths()) {
        UsePath(path);
        for (const BLEND_CASE &c : cases) {
            // On the stage path these cases are not expected to match the formula, so they are
            // compared for the shaders only.
            if (!path.Shaders && !StagesIgnoreColourOf(c)) continue;
            // The alpha mask needs the stage's temporary register.
            if (!path.Shaders && c.BlendTexture == 1 && !DeviceCaps.StageTempRegister) continue;
            const PIXELS want = ReadExpected(c.Name);
            // A missing fixture has width 0, which CompareRgb would report as no difference.
            ASSERT_EQ(want.Width, 16) << c.Name;
            const PIXELS got = DrawBlendCase(c, g);
            // One step a channel is allowed for rounding in the device's arithmetic.
            EXPECT_EQ(CompareRgb(got, want, 1), "") << path.Name << ": " << c.Name;
        }
    }
}

// The two paths are compared over the whole screen and not only over the fixture's 16 x 16 pixels,
// so a stray pixel beside the image shows up here too.
TEST_F(Drawing, ShadersAndStageProgramsDrawTheSamePixels)
{
    if (!ShadersAtStart) GTEST_SKIP() << "no pixel shaders on this device";
    const BLEND_GRAPHS g = LoadBlendGraphs();
    for (const BLEND_CASE &c : ReadCases()) {
        // Leaves out what only the shaders can do: the ignore-colour setting of some modes, and
        // the alpha mask on a device without the temporary register.
        if (!StagesIgnoreColourOf(c) || (c.BlendTexture == 1 && !DeviceCaps.StageTempRegister)) continue;
        UsePath(PATH{"pixel shaders", 1});
        const PIXELS shaded = DrawBlendCase(c, g);
        UsePath(PATH{"stage programs", 0});
        const PIXELS staged = DrawBlendCase(c, g);
        EXPECT_EQ(CompareRgb(staged, shaded, 1), "") << c.Name;
    }
}

TEST_F(Drawing, ABlendTextureDeletedBeforeADrawLeavesTheDrawAsWithoutIt)
{
    const BLEND_GRAPHS g = LoadBlendGraphs();
    for (const PATH &path : Paths()) {
        UsePath(path);
        // Mode 1 with parameter 170, unscaled colours, no blend texture and transparency on: the
        // reference for the draw after the deletion.
        const BLEND_CASE c = {"", 1, 170, 255, 255, 255, 0, -1, 1};
        // Cropped to the graphic's 16 x 16 pixels, because the second picture also has a draw at
        // (40, 30) that the reference lacks.
        const PIXELS without = Crop(DrawBlendCase(c, g), 16, 16);
        // The state applied for the blend texture; the texture gone before the next draw, which
        // changes nothing else.
        const int blend = LoadGraphFile("draw\\blend.png", 0);
        ClearScreen(nullptr);
        DrawImage(0, 0, g.Destination, 0);
        SetBlendDrawMode(1, 170);
        ASSERT_EQ(SetDrawBlendTexture(blend, 2, 0, 0), 0);
        // Drawn away from the compared corner. Its purpose is to have the state for the blend
        // texture prepared before the texture is deleted.
        DrawImage(40, 30, g.Source, 1);
        DeleteGraph(blend);
        // No setter is called between the deletion and this draw, so the deletion itself must lead
        // to a new state.
        DrawImage(0, 0, g.Source, 1);
        SetDrawBlendTexture(-1, 0, 0, 0);
        SetBlendDrawMode(0, 255);
        // No tolerance: path, settings and source are the same in both pictures, so the pixels
        // have to be identical.
        EXPECT_EQ(CompareRgb(ReadScreen(), without, 0), "") << path.Name;
    }
}

TEST_F(Drawing, SubtractionThroughThreePassesEqualsTheDevicesBlendOperation)
{
    const BLEND_GRAPHS g = LoadBlendGraphs();
    // What the device can really do, kept because NativeBlendOp is overwritten below.
    const int native = (DeviceCaps.Caps.PrimitiveMiscCaps & D3DPMISCCAPS_BLENDOP) != 0;
    for (const BLEND_CASE &c : ReadCases()) {
        // Mode 3 is the subtraction; the other modes do not depend on the blend operation tested
        // here.
        if (c.Mode != 3) continue;
        const PIXELS want = ReadExpected(c.Name);
        PIXELS nativeDraw;
        if (native) {
            // Set again for each case, because the previous one ended with the three-pass form.
            // The state is invalidated since the flag is written directly.
            DeviceCaps.NativeBlendOp = 1;
            InvalidateDrawState();
            nativeDraw = DrawBlendCase(c, g);
            EXPECT_EQ(CompareRgb(nativeDraw, want, 1), "") << "native " << c.Name;
        }
        // A device without D3DPMISCCAPS_BLENDOP.
        DeviceCaps.NativeBlendOp = 0;
        InvalidateDrawState();
        // The counter stands in for the device and passes calls on to Inner. It lives on the
        // stack, so D3D.Device must point to the real device again before the block ends.
        COUNTING_DEVICE counter(D3D.Device);
        D3D.Device = &counter;
        const PIXELS passes = DrawBlendCase(c, g);
        // DrawBlendCase has read the screen by now, so nothing is left in the batch that the
        // counter would miss.
        D3D.Device = counter.Inner;
        EXPECT_EQ(CompareRgb(passes, want, 1), "") << "three passes " << c.Name;
        if (native) {
            // When both forms exist they are also compared with each other, over the whole screen.
            EXPECT_EQ(CompareRgb(passes, nativeDraw, 1), "") << c.Name;
        }
        // The destination and the three passes of the subtraction, no reverse blend operation.
        EXPECT_EQ(counter.Calls("DrawPrimitiveUP"), 4) << c.Name;
        // Rectangles take the same passes.
        ClearScreen(nullptr);
        DrawImage(0, 0, g.Destination, 0);
        SetBlendDrawMode(3, c.Param);
        // Right and bottom are exclusive, so the rectangle covers x 2 to 13 and y 3 to 10, as the
        // test for inside below has it.
        DrawRectangle(2, 3, 14, 11, MakeColour(90, 200, 30), 1);
        SetBlendDrawMode(0, 255);
        const PIXELS rectangle = ReadScreen();
        const PIXELS destination = ReadExpected("mode08");    // mode 8 keeps the destination
        for (int y = 0; y < 16; y++) {
            for (int x = 0; x < 16; x++) {
                const uint32_t d = destination.At(x, y);
                const bool inside = x >= 2 && x < 14 && y >= 3 && y < 11;
                const int a = c.Param;
                // What is subtracted is the rectangle's colour scaled by the blend parameter. With
                // a parameter of 128 the green part is 200 * 128 / 255 = 100 in whole numbers.
                const int sub[3] = {90 * a / 255, 200 * a / 255, 30 * a / 255};
                uint32_t want = d;
                if (inside) {
                    want = 0;
                    for (int k = 0; k < 3; k++) {
                        // Red is k = 0 at shift 16, blue k = 2 at shift 0. The difference stops at
                        // 0: with 100 subtracted, a destination of 150 becomes 50 and one of 60
                        // becomes 0.
                        const int v = std::max(0, (int)(d >> (16 - 8 * k) & 0xFF) - sub[k]);
                        want |= (uint32_t)v << (16 - 8 * k);
                    }
                }
                EXPECT_LE(ChannelDifference(rectangle.At(x, y) & 0xFFFFFF, want), 1) << x << "," << y << " " << c.Name;
            }
        }
        // Back to the device's own way before the next case and the tests that follow.
        DeviceCaps.NativeBlendOp = native;
        InvalidateDrawState();
        // The passes leave the application's own settings in force again.
        EXPECT_EQ(DrawSettings.BlendMode, 0);
    }
}

//------------------------------------------------------------------------------------------------
// Placements against the pixel-centre rule
//------------------------------------------------------------------------------------------------

// A texel colour that names the texel: no two texels of a 40 x 24 image share it, none is black.
uint32_t TexelColour(int x, int y) { return 0xFF000000u | (uint32_t)(x * 6 + 1) << 16 | (uint32_t)(y * 10 + 1) << 8 | (uint32_t)((x * 7 + y * 13) % 200 + 40); }

// With a side limit of 16 this size splits into columns of 16, 16 and 8 texels and rows of 16 and
// 8, so the seams fall inside the image and the last pieces are smaller.
const int ImageWidth = 40, ImageHeight = 24;

// Where the centre (cx, cy) of a pixel reads the image (pixel edges at whole numbers): false when
// it reads nothing.
typedef std::function<bool(double cx, double cy, double *u, double *v)> SAMPLE_RULE;

// Draw makes the library call and Rule says independently where the pixels should come from. Both
// must describe the same placement, so a change to one needs the other changed too.
struct PLACEMENT_CASE {
    const char *Name;
    std::function<int(int handle)> Draw;
    SAMPLE_RULE Rule;
};

// The part (sx, sy, sw, sh) of the image stretched over (x1, y1)-(x2, y2) (reversed corners
// mirror); texels past the image are not drawn.
SAMPLE_RULE StretchRule(double x1, double y1, double x2, double y2, double sx, double sy, double sw, double sh)
{
    // s and t run from 0 at the first corner to 1 at the second. With reversed corners the divisor
    // is negative and the image is mirrored without a special case. For x1 = 48 and x2 = 8 the
    // centre 8.5 gives s = 0.9875, and over 40 texels u = 39.5, the last column.
    return [=](double cx, double cy, double *u, double *v) {
        const double s = (cx - x1) / (x2 - x1), t = (cy - y1) / (y2 - y1);
        // The start is included and the end is not, so images that touch neither overlap nor leave
        // a gap.
        if (s < 0 || s >= 1 || t < 0 || t >= 1) return false;
        *u = sx + s * sw, *v = sy + t * sh;
        // Cuts a part that reaches past the right or bottom of the image. With sx = 30 and sw =
        // 20, u would run up to 50, and the pixels from 40 on stay background.
        return *u < ImageWidth && *v < ImageHeight;
    };
}

// The parallelogram with corners LT (x1, y1), RT (x2, y2) and LB (x4, y4).
SAMPLE_RULE ParallelogramRule(double x1, double y1, double x2, double y2, double x4, double y4)
{
    // Solves centre - LT = s * (RT - LT) + t * (LB - LT) for s and t by determinants. The three
    // corners must not lie on one line, or det would be 0. The fourth corner is implied as RT + LB
    // - LT, and the quad case passes exactly that point: 46.1 + 1.1 - 6.3 = 40.9 and 9.7 + 35.8 -
    // 4.2 = 41.3.
    return [=](double cx, double cy, double *u, double *v) {
        const double ax = x2 - x1, ay = y2 - y1, bx = x4 - x1, by = y4 - y1, det = ax * by - ay * bx;
        const double s = ((cx - x1) * by - (cy - y1) * bx) / det, t = (ax * (cy - y1) - ay * (cx - x1)) / det;
        if (s < 0 || s >= 1 || t < 0 || t >= 1) return false;
        *u = s * ImageWidth, *v = t * ImageHeight;
        return true;
    };
}

// True within a thousandth of the nearest whole number, where a sample sits on the border of two
// texels: 39.9995 counts, 39.5 does not.
bool NearWhole(double value) { return std::fabs(value - std::floor(value + 0.5)) < 1e-3; }

// got against the rule inside area (outside it and where the rule reads nothing the background
// stays): a report of the pixels that differ.
std::string CompareWithRule(const PIXELS &got, const SAMPLE_RULE &rule, const RECT &area)
{
    std::ostringstream report;
    int bad = 0;
    for (int py = 0; py < got.Height; py++) {
        for (int px = 0; px < got.Width; px++) {
            // Pixel edges lie at whole numbers, so the centre is half a pixel further; this is the
            // point where Direct3D decides whether a pixel is covered.
            const double cx = px + 0.5, cy = py + 0.5;
            double u = 0, v = 0;
            bool inside = rule(cx, cy, &u, &v) && px >= area.left && px < area.right && py >= area.top && py < area.bottom;
            // Samples on an edge may fall either way.
            double probe;
            const double e = 2e-3;
            // The rule is asked again slightly to the left and right and slightly above and below.
            // Where opposite answers differ the centre lies on the shape's border, and rounding in
            // the device decides.
            bool edge = rule(cx + e, cy, &probe, &probe) != rule(cx - e, cy, &probe, &probe) ||
                        rule(cx, cy + e, &probe, &probe) != rule(cx, cy - e, &probe, &probe);
            // A sample on a texel border may give either neighbour's colour, so it is left out as
            // well.
            if (edge || (inside && (NearWhole(u) || NearWhole(v)))) continue;
            // Outside the shape or the area the pixel has to be black. The screen must therefore
            // have been cleared to black before the draw.
            const uint32_t want = inside ? TexelColour((int)std::floor(u), (int)std::floor(v)) & 0xFFFFFF : 0;
            const uint32_t have = got.At(px, py) & 0xFFFFFF;
            if (want == have) continue;
            if (bad++ < 4) report << " (" << px << "," << py << ") got " << std::hex << have << " want " << want << std::dec;
        }
    }
    if (bad) report << " - " << bad << " pixels differ";
    return report.str();
}

TEST_F(Drawing, PlacementsClippingMirroringPartsAndQuadsFollowThePixelCentreRule)
{
    const RECT whole = {0, 0, 64, 48}, narrow = {5, 3, 50, 40};
    // Each entry pairs a call with its rule. The plain image at (10, 7) covers up to (10 + 40, 7 +
    // 24) = (50, 31), and a mirrored one is the same rectangle with x1 and x2 exchanged.
    const std::vector<PLACEMENT_CASE> cases = {
        {"plain", [](int h) { return DrawImage(10, 7, h, 0); }, StretchRule(10, 7, 50, 31, 0, 0, 40, 24)},
        {"one pixel left of the area", [](int h) { return DrawImage(4, 3, h, 0); }, StretchRule(4, 3, 44, 27, 0, 0, 40, 24)},
        {"past the right and bottom", [](int h) { return DrawImage(30, 30, h, 0); }, StretchRule(30, 30, 70, 54, 0, 0, 40, 24)},
        {"stretched twice", [](int h) { return DrawImageStretched(-3, 1, 77, 49, h, 0); }, StretchRule(-3, 1, 77, 49, 0, 0, 40, 24)},
        {"shrunk", [](int h) { return DrawImageStretched(2, 2, 22, 14, h, 0); }, StretchRule(2, 2, 22, 14, 0, 0, 40, 24)},
        {"mirrored", [](int h) { return DrawImageMirrored(8, 9, h, 0); }, StretchRule(48, 9, 8, 33, 0, 0, 40, 24)},
        {"upside down", [](int h) { return DrawImageStretched(8, 40, 48, 16, h, 0); }, StretchRule(8, 40, 48, 16, 0, 0, 40, 24)},
        {"part", [](int h) { return DrawImagePart(20, 10, 13, 5, 21, 14, h, 0, 0); }, StretchRule(20, 10, 41, 24, 13, 5, 21, 14)},
        {"part cut by the area", [](int h) { return DrawImagePart(2, 1, 3, 2, 30, 20, h, 0, 0); }, StretchRule(2, 1, 32, 21, 3, 2, 30, 20)},
        {"part mirrored", [](int h) { return DrawImagePart(20, 10, 13, 5, 21, 14, h, 0, 1); }, StretchRule(41, 10, 20, 24, 13, 5, 21, 14)},
        {"part stretched at quarter pixels", [](int h) { return DrawImagePartStretchedF(3.25f, 2.75f, 27.25f, 18.75f, 14, 3, 12, 8, h, 0); },
         StretchRule(3.25, 2.75, 27.25, 18.75, 14, 3, 12, 8)},
        {"part stretched mirrored", [](int h) { return DrawImagePartStretchedF(47.6f, 5.3f, 9.2f, 36.1f, 5, 9, 15, 11, h, 0); },
         StretchRule(47.6, 5.3, 9.2, 36.1, 5, 9, 15, 11)},
        {"part stretched past the image", [](int h) { return DrawImagePartStretchedF(1.5f, 1.5f, 41.5f, 21.5f, 30, 14, 20, 20, h, 0); },
         StretchRule(1.5, 1.5, 41.5, 21.5, 30, 14, 20, 20)},
        {"quad", [](int h) { return DrawImageQuadF(6.3f, 4.2f, 46.1f, 9.7f, 40.9f, 41.3f, 1.1f, 35.8f, h, 0); },
         ParallelogramRule(6.3, 4.2, 46.1, 9.7, 1.1, 35.8)},
        {"quad axis-aligned", [](int h) { return DrawImageQuadF(10, 7, 50, 7, 50, 31, 10, 31, h, 0); }, StretchRule(10, 7, 50, 31, 0, 0, 40, 24)},
    };
    for (int limit : {0, 16}) {
        // 16: the image lies over six textures of 16, 16 and 8 texels.
        SetMaxTextureSideLimit(limit);
        // Made after the limit is set and once for each limit, so the same cases run over the
        // image in one piece and in several.
        const int handle = MakeGraph(ImageWidth, ImageHeight, TexelColour);
        ASSERT_GE(handle, 0);
        for (const RECT &area : {whole, narrow}) {
            for (const PLACEMENT_CASE &c : cases) {
                // Undoes the previous case's area and settings, and the clearing gives the black
                // background that CompareWithRule expects.
                ResetDrawSettingsToDefaults();
                ASSERT_EQ(ClearScreen(nullptr), 0);
                ASSERT_EQ(SetDrawClipArea(area.left, area.top, area.right, area.bottom), 0);
                ASSERT_EQ(c.Draw(handle), 0) << c.Name;
                EXPECT_EQ(CompareWithRule(ReadScreen(), c.Rule, area), "")
                    << c.Name << " limit " << limit << " area " << area.left << "," << area.top;
            }
        }
        DeleteGraph(handle);
    }
}

TEST_F(Drawing, PartIsCutOnTheProcessorWithThePixelsOfANarrowedArea)
{
    const int handle = MakeGraph(ImageWidth, ImageHeight, TexelColour);
    // Not the whole screen, so that parts are cut by the area as well as by their own size.
    SetDrawClipArea(3, 2, 61, 45);
    struct PART {
        int X, Y, SrcX, SrcY, Width, Height, Mirror;
    };
    // The first part is cut by the area's left and top, the second ends exactly at the image's
    // corner (31 + 9 = 40, 11 + 13 = 24), the third reaches past the area's right and bottom, and
    // the fourth reads past the image's right edge (35 + 6 = 41).
    const PART parts[] = {{0, 0, 0, 0, 8, 8, 0}, {17, 4, 31, 11, 9, 13, 0}, {40, 30, 2, 2, 30, 30, 1}, {1, 20, 35, 18, 6, 6, 1}};
    // The narrowed-area way: the whole image drawn under an area cut down to the part.
    for (const PART &p : parts) {
        // The intersection of the part's rectangle with the area (3, 2)-(61, 45).
        SetDrawClipArea(std::max(3, p.X), std::max(2, p.Y), std::min(61, p.X + p.Width), std::min(45, p.Y + p.Height));
        // The whole image is placed so that the part lands on (X, Y). Unmirrored that is X - SrcX,
        // for the second part 17 - 31 = -14. Mirrored, the part lies ImageWidth - SrcX - Width
        // from the image's left edge, which for the third gives 40 + 2 + 30 - 40 = 32.
        if (p.Mirror) DrawImageMirrored(p.X + p.SrcX + p.Width - ImageWidth, p.Y - p.SrcY, handle, 0);
        else DrawImage(p.X - p.SrcX, p.Y - p.SrcY, handle, 0);
    }
    SetDrawClipArea(3, 2, 61, 45);
    const PIXELS narrowed = ReadScreen();
    ClearScreen(nullptr);
    COUNTING_DEVICE counter(D3D.Device);
    D3D.Device = &counter;
    for (const PART &p : parts) EXPECT_EQ(DrawImagePart(p.X, p.Y, p.SrcX, p.SrcY, p.Width, p.Height, handle, 0, p.Mirror), 0);
    // Ends the scene while the counter is still installed; the batch would otherwise go out later,
    // uncounted.
    EndDrawScene();
    D3D.Device = counter.Inner;
    // No tolerance: both ways must choose the same texel for the same pixel.
    EXPECT_EQ(CompareRgb(ReadScreen(), narrowed, 0), "");
    // One batch, and the draw area is never touched.
    EXPECT_EQ(counter.Calls("DrawPrimitiveUP"), 1);
    EXPECT_EQ(counter.Calls("VIEWPORT"), 0);
    EXPECT_EQ(counter.Calls("SCISSOR"), 0);
    // The area afterwards is the one before, and a part without size is refused.
    EXPECT_EQ(DrawImagePart(5, 5, 0, 0, 0, 4, handle, 0, 0), -1);
    EXPECT_EQ(DrawImagePart(5, 5, 0, 0, 4, -1, handle, 0, 0), -1);
    // Neither the parts nor the refused calls may leave a changed area behind.
    EXPECT_EQ(DrawSettings.Area.Rect.Left, 3);
    EXPECT_EQ(DrawSettings.Area.Rect.Bottom, 45);
}

//------------------------------------------------------------------------------------------------
// Rectangles, clearing, colours
//------------------------------------------------------------------------------------------------

TEST_F(Drawing, RectanglesFillOrOutlineTheirPixelsInTheScaledColour)
{
    struct CASE {
        int X1, Y1, X2, Y2, Fill;
        RECT Area;
        int Red, Green, Blue, ScaleRed;
    };
    // Beside the plain fill these are the edge cases: corners given in reverse, borders outside
    // the area, a rectangle one pixel wide whose left and right border are the same column, one
    // two pixels high that is all border, and an area inside the filled rectangle. In the third
    // case only column 19 is visible.
    const CASE cases[] = {
        {4, 5, 30, 20, 1, {0, 0, 64, 48}, 200, 100, 50, 255},
        {30, 20, 4, 5, 0, {0, 0, 64, 48}, 10, 240, 130, 255},
        {-5, -5, 20, 70, 0, {2, 3, 40, 44}, 255, 255, 255, 255},
        {10, 10, 11, 30, 0, {0, 0, 64, 48}, 90, 90, 250, 128},
        {10, 10, 40, 12, 0, {0, 0, 64, 48}, 250, 20, 20, 255},
        {0, 0, 64, 48, 1, {20, 10, 30, 40}, 1, 2, 3, 255},
    };
    for (const CASE &c : cases) {
        ResetDrawSettingsToDefaults();
        ClearScreen(nullptr);
        SetDrawClipArea(c.Area.left, c.Area.top, c.Area.right, c.Area.bottom);
        SetDrawColourScale(c.ScaleRed, 255, 255);
        ASSERT_EQ(DrawRectangle(c.X1, c.Y1, c.X2, c.Y2, MakeColour(c.Red, c.Green, c.Blue), c.Fill), 0);
        const PIXELS got = ReadScreen();
        // The library takes the corners in any order, so the expectation sorts them first.
        const int left = std::min(c.X1, c.X2), right = std::max(c.X1, c.X2), top = std::min(c.Y1, c.Y2), bottom = std::max(c.Y1, c.Y2);
        // Only red is scaled, in whole numbers: 90 * 128 / 255 = 45.
        const uint32_t colour = (uint32_t)(c.Red * c.ScaleRed / 255) << 16 | (uint32_t)c.Green << 8 | (uint32_t)c.Blue;
        int bad = 0;
        for (int y = 0; y < got.Height; y++) {
            for (int x = 0; x < got.Width; x++) {
                const bool inRect = x >= left && x < right && y >= top && y < bottom;
                // Right and bottom are exclusive, so the last column and row of the outline lie
                // one pixel before them.
                const bool border = x == left || x == right - 1 || y == top || y == bottom - 1;
                const bool inArea = x >= c.Area.left && x < c.Area.right && y >= c.Area.top && y < c.Area.bottom;
                const uint32_t want = inRect && inArea && (c.Fill || border) ? colour : 0;
                // Because of the short circuit bad counts only wrong pixels, and at most three are
                // reported for a case.
                if ((got.At(x, y) & 0xFFFFFF) != want && bad++ < 3) ADD_FAILURE() << x << "," << y << " rect " << left << "," << top;
            }
        }
    }
}

TEST_F(Drawing, ClearingTakesARectangleOrTheWholeTargetInTheBackgroundColour)
{
    SetBackgroundColour(30, 60, 90);
    ASSERT_EQ(ClearScreen(nullptr), 0);
    SetBackgroundColour(200, 10, 0);
    const RECT part = {10, 5, 20, 15};
    ASSERT_EQ(ClearScreen(&part), 0);
    PIXELS p = ReadScreen();
    // The rectangle covers x 10 to 19 and y 5 to 14. The four pixels are its first and last corner
    // and the neighbours just outside on the right and left, which keep the first colour.
    EXPECT_EQ(p.At(10, 5) & 0xFFFFFF, 0xC80A00u);
    EXPECT_EQ(p.At(19, 14) & 0xFFFFFF, 0xC80A00u);
    EXPECT_EQ(p.At(20, 14) & 0xFFFFFF, 0x1E3C5Au);
    EXPECT_EQ(p.At(9, 5) & 0xFFFFFF, 0x1E3C5Au);
    // The draw area does not limit clearing; a negative left clears everything.
    SetDrawClipArea(0, 0, 4, 4);
    const RECT negative = {-1, 20, 30, 30};
    SetBackgroundColour(1, 2, 3);
    ASSERT_EQ(ClearScreen(&negative), 0);
    p = ReadScreen();
    EXPECT_EQ(p.At(63, 47) & 0xFFFFFF, 0x010203u);
    EXPECT_EQ(p.At(0, 0) & 0xFFFFFF, 0x010203u);
    // The area is in force again for drawing.
    DrawRectangle(0, 0, 64, 48, MakeColour(255, 255, 255), 1);
    p = ReadScreen();
    EXPECT_EQ(p.At(3, 3) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(p.At(4, 3) & 0xFFFFFF, 0x010203u);
    // Later tests compare with a black background, so the colour is put back.
    SetBackgroundColour(0, 0, 0);
}

// An untextured draw and a textured one may share every decision of the draw state: the image
// after the rectangle must still be drawn with its texture.
TEST_F(Drawing, AnImageAfterARectangleWithTheSameModulationsShowsItsTexture)
{
    // Red tells the column and green the row, so a draw without the texture cannot give the
    // expected pixel by chance.
    const int image = MakeGraph(8, 8, [](int x, int y) { return 0xFF000000u | (uint32_t)(x * 30) << 16 | (uint32_t)(y * 30) << 8 | 200; });
    for (const PATH &path : Paths()) {
        UsePath(path);
        ClearScreen(nullptr);
        // Scales blue only, for both draws. White becomes 0xFFFF80, and the image's blue of 200
        // becomes 200 * 128 / 255 = 100.
        SetDrawColourScale(255, 255, 128);
        ASSERT_EQ(DrawRectangle(20, 20, 30, 30, MakeColour(255, 255, 255), 1), 0);
        ASSERT_EQ(DrawImage(0, 0, image, 0), 0);
        SetDrawColourScale(255, 255, 255);
        const PIXELS p = ReadScreen();
        EXPECT_EQ(p.At(7, 5) & 0xFFFFFF, (uint32_t)(7 * 30) << 16 | (uint32_t)(5 * 30) << 8 | 200 * 128 / 255) << path.Name;
        EXPECT_EQ(p.At(25, 25) & 0xFFFFFF, 0xFFFF80u) << path.Name;
    }
}

TEST_F(Drawing, ColourValuesInTheScreensLayout)
{
    EXPECT_EQ(MakeColour(255, 255, 255), 0xFFFFFFFFu);
    EXPECT_EQ(MakeColour(0x12, 0x34, 0x56), 0xFF123456u);
    int r, g, b;
    SplitColour(0xFF123456u, &r, &g, &b);
    EXPECT_EQ(r, 0x12);
    EXPECT_EQ(g, 0x34);
    EXPECT_EQ(b, 0x56);
    const int bits = GraphicsSettings.ColorBits;
    // The setting is changed directly to test the 16-bit layout with 5 bits of red, 6 of green and
    // 5 of blue. 0x07E0 has all six green bits set and must come back as 255, not as 252.
    GraphicsSettings.ColorBits = 16;
    EXPECT_EQ(MakeColour(255, 255, 255), 0xFFFFu);
    EXPECT_EQ(MakeColour(255, 0, 0), 0xF800u);
    SplitColour(0x07E0, &r, &g, &b);
    EXPECT_EQ(g, 255);
    EXPECT_EQ(r, 0);
    // The EXPECT checks above do not leave the test, so this line is always reached.
    GraphicsSettings.ColorBits = bits;
}

//------------------------------------------------------------------------------------------------
// Settings, targets, modes
//------------------------------------------------------------------------------------------------

TEST_F(Drawing, SettersClampAndRefuse)
{
    // Values out of range are clamped and accepted with 0: 300 becomes 255, -5 becomes 0 and 999
    // becomes 255. An unknown mode is refused with -1 and the earlier one stays in force.
    EXPECT_EQ(SetBlendDrawMode(1, 300), 0);
    EXPECT_EQ(DrawSettings.BlendParam, 255);
    EXPECT_EQ(SetDrawColourScale(-5, 0, 999), 0);
    EXPECT_EQ(DrawSettings.ScaleRed, 0);
    EXPECT_EQ(DrawSettings.ScaleBlue, 255);
    EXPECT_EQ(SetBlendDrawMode(23, 0), -1);
    EXPECT_EQ(DrawSettings.BlendMode, 1);
    EXPECT_EQ(SetAlphaTestMode(9, 0), -1);
    EXPECT_EQ(SetDrawFilterMode(3), -1);
    EXPECT_EQ(SetDraw2DDepth(NAN), -1);
    // Clamped to 1 and not refused, unlike the mode numbers and the depth above.
    EXPECT_EQ(SetDrawMaxAnisotropy(-4), 0);
    EXPECT_EQ(DrawSettings.MaxAnisotropy, 1);
}

TEST_F(Drawing, AnEmptyAreaDrawsNothingUntilItIsSetAgain)
{
    const int handle = MakeGraph(8, 8, [](int, int) { return 0xFFFFFFFFu; });
    // Left equals right, so the area holds no pixel. Drawing under it still succeeds with 0, so
    // callers need no special case.
    ASSERT_EQ(SetDrawClipArea(10, 0, 10, 40), 0);
    EXPECT_EQ(DrawImage(0, 0, handle, 0), 0);
    EXPECT_EQ(DrawRectangle(0, 0, 64, 48, MakeColour(255, 0, 0), 1), 0);
    PIXELS p = ReadScreen();
    for (uint32_t v : p.Argb) ASSERT_EQ(v & 0xFFFFFF, 0u);
    ASSERT_EQ(SetDrawClipArea(0, 0, 64, 48), 0);
    EXPECT_EQ(DrawImage(0, 0, handle, 0), 0);
    EXPECT_EQ(ReadScreen().At(7, 7) & 0xFFFFFF, 0xFFFFFFu);
    // An invalid handle and a graphic that is not a render target.
    EXPECT_EQ(DrawImage(0, 0, handle + 1, 0), -1);
    // A refused selection leaves the earlier target in place.
    EXPECT_EQ(SelectDrawScreen(handle), -1);
    EXPECT_EQ(GetDrawTarget(), QV_SCREEN_FRONT);
}

TEST_F(Drawing, NotDrawingModeLeavesTargetAndSettingsAlone)
{
    const int handle = MakeGraph(8, 8, [](int, int) { return 0xFFFFFFFFu; });
    const int target = MakeRenderTargetGraph(16, 16, 0);
    // From here to SetNotDrawingMode(0) the calls must report success and have no effect; the
    // checks follow after the mode is switched off.
    ASSERT_EQ(SetNotDrawingMode(1), 0);
    EXPECT_EQ(DrawImage(0, 0, handle, 0), 0);
    EXPECT_EQ(DrawRectangle(0, 0, 64, 48, MakeColour(255, 0, 0), 1), 0);
    SetBackgroundColour(9, 9, 9);
    EXPECT_EQ(ClearScreen(nullptr), 0);
    EXPECT_EQ(SetBlendDrawMode(2, 10), 0);
    EXPECT_EQ(SetDrawClipArea(1, 1, 2, 2), 0);
    EXPECT_EQ(SelectDrawScreen(target), 0);
    // A part without size gives -1 when drawing is on; in this mode it is 0.
    EXPECT_EQ(DrawImagePart(0, 0, 0, 0, 0, 0, handle, 0, 0), 0);
    ASSERT_EQ(SetNotDrawingMode(0), 0);
    SetBackgroundColour(0, 0, 0);
    // Still the values from before the mode: not blend mode 2, not the area ending at 2, not the
    // render target.
    EXPECT_EQ(DrawSettings.BlendMode, 0);
    EXPECT_EQ(DrawSettings.Area.Rect.Right, 64);
    EXPECT_EQ(GetDrawTarget(), QV_SCREEN_FRONT);
    for (uint32_t v : ReadScreen().Argb) ASSERT_EQ(v & 0xFFFFFF, 0u);
}

TEST_F(Drawing, RenderTargetsReceiveDrawingAndADeletedTargetGivesWayToTheFrontScreen)
{
    const int image = MakeGraph(8, 8, [](int x, int y) { return 0xFF000000u | (uint32_t)(x * 30) << 16 | (uint32_t)(y * 30); });
    const int target = MakeRenderTargetGraph(32, 16, 0);
    ASSERT_GE(target, 0);
    // An area that the target's own must replace: the draw at (20, 4) would be cut away entirely
    // if it stayed in force.
    SetDrawClipArea(2, 2, 10, 10);
    ASSERT_EQ(SelectDrawScreen(target), 0);
    EXPECT_EQ(GetDrawTarget(), target);
    int w, h;
    GetDrawTargetSize(&w, &h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);
    // A target of another size: the whole of it is the area.
    EXPECT_EQ(DrawSettings.Area.Rect.Right, 32);
    EXPECT_EQ(DrawImage(20, 4, image, 0), 0);
    EXPECT_EQ(DrawImage(0, 0, target, 0), -1) << "a target drawn into itself";
    const PIXELS p = ReadSurface(GetDrawTargetSurface());
    // The image covers x 20 to 27 and y 4 to 11, so (27, 11) shows its last texel (7, 7), and (19,
    // 4) is just outside.
    EXPECT_EQ(p.At(27, 11) & 0xFFFFFF, (uint32_t)(7 * 30) << 16 | (uint32_t)(7 * 30));
    EXPECT_EQ(p.At(19, 4) & 0xFFFFFF, 0u);
    // The render target drawn on the front screen shows what was drawn into it.
    ASSERT_EQ(SelectDrawScreen(QV_SCREEN_FRONT), 0);
    EXPECT_EQ(DrawImage(0, 0, target, 0), 0);
    EXPECT_EQ(ReadScreen().At(27, 11) & 0xFFFFFF, (uint32_t)(7 * 30) << 16 | (uint32_t)(7 * 30));
    ASSERT_EQ(SelectDrawScreen(target), 0);
    // Deleted while it is selected. The target, its surface and the next draw must all belong to
    // the front screen afterwards.
    ASSERT_EQ(DeleteGraph(target), 0);
    EXPECT_EQ(GetDrawTarget(), QV_SCREEN_FRONT);
    EXPECT_EQ(GetDrawTargetSurface(), D3D.BackBuffer);
    EXPECT_EQ(DrawRectangle(0, 0, 4, 4, MakeColour(255, 255, 255), 1), 0);
    EXPECT_EQ(ReadScreen().At(3, 3) & 0xFFFFFF, 0xFFFFFFu);
}

TEST_F(Drawing, ScreenValuesDrawIntoTheBackBufferAndATargetOfTheSameSizeKeepsTheArea)
{
    SetDrawClipArea(3, 4, 30, 40);
    // GetDrawTarget returns the value that was selected, although the surface behind all four is
    // the same back buffer.
    for (int screen : {QV_SCREEN_BACK, QV_SCREEN_WORK, QV_SCREEN_TEMP_FRONT, QV_SCREEN_FRONT}) {
        ASSERT_EQ(SelectDrawScreen(screen), 0) << screen;
        EXPECT_EQ(GetDrawTarget(), screen);
        EXPECT_EQ(GetDrawTargetSurface(), D3D.BackBuffer);
        EXPECT_EQ(DrawSettings.Area.Rect.Left, 3) << screen;
    }
    EXPECT_EQ(SelectDrawScreen(-6), -1);
    EXPECT_EQ(SelectDrawScreen(-1), -1);
    // Exactly the screen's size, so the area set above is kept, in contrast to the 32 x 16 target
    // of the test before.
    const int same = MakeRenderTargetGraph(64, 48, 0);
    ASSERT_EQ(SelectDrawScreen(same), 0);
    EXPECT_EQ(DrawSettings.Area.Rect.Left, 3);
    EXPECT_EQ(DrawSettings.Area.Rect.Bottom, 40);
}

// A render target deleted on a load thread: the thread only marks it, the next draw on the main
// thread selects the front screen.
DWORD WINAPI ForgetTargetOnAnotherThread(void *handle)
{
    // The handle travels inside the pointer argument itself, so there is no memory to share or
    // free.
    OnDrawGraphDeleted((int)(intptr_t)handle);
    return 0;
}

TEST_F(Drawing, ATargetDeletedOnAnotherThreadIsLeftByTheNextDraw)
{
    const int target = MakeRenderTargetGraph(32, 32, 0);
    ASSERT_EQ(SelectDrawScreen(target), 0);
    HANDLE thread = CreateThread(nullptr, 0, ForgetTargetOnAnotherThread, (void *)(intptr_t)target, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread has ended before anything is checked, so the result does not depend on timing.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // The front screen is reported at once, but the surface is checked only after a draw, which is
    // what carries out the change.
    EXPECT_EQ(GetDrawTarget(), QV_SCREEN_FRONT);
    ASSERT_EQ(DrawRectangle(40, 40, 44, 44, MakeColour(255, 255, 255), 1), 0);
    EXPECT_EQ(GetDrawTargetSurface(), D3D.BackBuffer);
    EXPECT_EQ(ReadScreen().At(43, 43) & 0xFFFFFF, 0xFFFFFFu);
    int w, h;
    GetDrawTargetSize(&w, &h);
    EXPECT_EQ(w, 64);
}

TEST_F(Drawing, RenderTargetWithAlphaGetsTheCompositeAlphaFromTheShader)
{
    if (!ShadersAtStart) GTEST_SKIP() << "no pixel shaders on this device";
    const int target = MakeRenderTargetGraph(16, 16, 1);
    ASSERT_GE(target, 0);
    // Half-transparent red everywhere.
    ASSERT_EQ(ClearRenderTargetGraph(target, 255, 0, 0, 128), 0);
    // The alpha rises with x from 0 to 224 over full blue, so one row covers transparent to nearly
    // opaque.
    const int image = MakeGraph(8, 8, [](int x, int) { return (uint32_t)(x * 32) << 24 | 0x0000FF; });
    ASSERT_EQ(SelectDrawScreen(target), 0);
    ASSERT_EQ(DrawImage(0, 0, image, 1), 0);
    ASSERT_EQ(DrawImage(8, 8, image, 1), 0);
    const PIXELS p = ReadSurface(GetDrawTargetSurface());
    for (int x = 0; x < 8; x++) {
        // The usual over formula with colours not multiplied by alpha, hence the division by outA,
        // which cannot be 0 as da is about a half. For x = 4, outA is 0.752 and the pixel is near
        // alpha 192, red 85, blue 170.
        const double a = x * 32 / 255.0, da = 128 / 255.0, outA = a + da * (1 - a);
        const double blue = a / outA, red = da * (1 - a) / outA;
        for (int y : {0, 7}) {
            const uint32_t got = p.At(x, y);
            EXPECT_NEAR((double)(got >> 24), outA * 255, 1.5) << x;
            EXPECT_NEAR((double)(got >> 16 & 0xFF), red * 255, 1.5) << x;
            EXPECT_NEAR((double)(got & 0xFF), blue * 255, 1.5) << x;
        }
        // The copy drawn at (8, 8) must give the same alphas, so the result does not depend on
        // where in the target the image lies.
        EXPECT_EQ(p.At(x + 8, 15) >> 24, p.At(x, 7) >> 24);
    }
    // Covered by neither draw, so the cleared half-transparent red must be unchanged.
    EXPECT_EQ(p.At(12, 3), 0x80FF0000u);
}

TEST_F(Drawing, ARestartKeepsTargetAreaAndSettings)
{
    const int image = MakeGraph(8, 8, [](int, int) { return 0xFF40C080u; });
    const int target = MakeRenderTargetGraph(32, 32, 0);
    ASSERT_EQ(SelectDrawScreen(target), 0);
    SetDrawClipArea(4, 4, 12, 12);
    SetBlendDrawMode(2, 255);
    // Restarts the device with a target, an area and a blend mode in force, all of which must
    // survive.
    ASSERT_EQ(RestoreGraphicsSystem(), 0);
    EXPECT_EQ(GetDrawTarget(), target);
    EXPECT_EQ(DrawSettings.Area.Rect.Left, 4);
    EXPECT_EQ(DrawSettings.BlendMode, 2);
    // The sum below starts from black, so the target's contents are set after the restart.
    ClearRenderTargetGraph(target, 0, 0, 0, 0);
    EXPECT_EQ(DrawImage(0, 0, image, 0), 0);
    EXPECT_EQ(DrawImage(0, 0, image, 0), 0);
    const PIXELS p = ReadSurface(GetDrawTargetSurface());
    // Added twice, inside the area only.
    EXPECT_EQ(p.At(5, 5) & 0xFFFFFF, 0x80FFFFu);
    EXPECT_EQ(p.At(3, 5) & 0xFFFFFF, 0u);
}

//------------------------------------------------------------------------------------------------
// The batch and the state cache, counted on the way to the device
//------------------------------------------------------------------------------------------------

class Counted : public Drawing {
protected:
    // Null while the real device is in place; Uninstall checks it, so it may be called again by
    // TearDown.
    COUNTING_DEVICE *Counter = nullptr;
    void Install()
    {
        // What was drawn earlier goes to the real device and is not counted.
        EndDrawScene();
        Counter = new COUNTING_DEVICE(D3D.Device);
        D3D.Device = Counter;
    }
    void Uninstall()
    {
        if (Counter == nullptr) return;
        // The waiting draws must still pass through the counter, and D3D.Device has to leave it
        // before it is deleted.
        EndDrawScene();
        D3D.Device = Counter->Inner;
        delete Counter;
        Counter = nullptr;
    }
    void TearDown() override
    {
        // Comes first so that the clean-up of the base class works on the real device, even after
        // a failed ASSERT.
        Uninstall();
        Drawing::TearDown();
    }
};

TEST_F(Counted, IdenticalDrawsShareOneDrawCallPerBatch)
{
    const int sprite = MakeGraph(32, 32, [](int x, int y) { return (uint32_t)((x + y) * 4) << 24 | 0x00FF8040u; });
    // Vertices of 36 bytes, six a sprite: 303 sprites fill one batch of 64 KB.
    const int perBatch = QV_BATCH_BYTES / (int)sizeof(VERTEX_2D_TEX) / 6;
    // Drawn before the counter is installed so that the state for this sprite is already prepared;
    // that is why no state calls at all are expected below.
    DrawImage(0, 0, sprite, 1);
    Install();
    for (int count : {1, perBatch, perBatch + 1, 1000}) {
        Counter->Reset();
        for (int i = 0; i < count; i++) ASSERT_EQ(DrawImage(i % 40, i % 20, sprite, 1), 0);
        EndDrawScene();
        // Rounds up: 303 sprites need one call, 304 need two and 1000 need four.
        EXPECT_EQ(Counter->Calls("DrawPrimitiveUP"), (count + perBatch - 1) / perBatch) << count;
        // The state was prepared once: no state call at all after the first batch's.
        EXPECT_EQ(Counter->Calls("RS") + Counter->Calls("TEX") + Counter->Calls("TSS"), 0) << count;
    }
    // Two triangles a sprite: 1 + 303 + 304 + 1000 = 1608 sprites, 3216 triangles. The sum covers
    // all four rounds, so it counts on Reset leaving PrimitivesDrawn alone.
    EXPECT_EQ(Counter->PrimitivesDrawn, (1u + (unsigned)perBatch * 2 + 1 + 1000) * 2);
}

TEST_F(Counted, TheBatchIsFlushedWhereTheRulesSayAndOnlyThere)
{
    const int a = MakeGraph(8, 8, [](int, int) { return 0xFF102030u; });
    const int b = MakeGraph(8, 8, [](int, int) { return 0xFF405060u; });
    const int target = MakeRenderTargetGraph(16, 16, 0);
    PIXEL_IMAGE other;
    ASSERT_EQ(CreateArgb8Image(8, 8, &other), 0);
    memset(other.Pixels, 0xFF, (size_t)other.Pitch * 8);
    struct STEP {
        const char *Name;
        // Run between the two draws. One call means that the batch went on across it, two that it
        // was flushed.
        std::function<void()> Between;
        int DrawCalls;    // for the two draws around it
    };
    const std::vector<STEP> steps = {
        {"nothing", [] {}, 1},
        {"the same blend mode again", [] { SetBlendDrawMode(0, 255); }, 1},
        {"a colour scale between two others", [] { SetDrawColourScale(200, 200, 200); }, 1},
        {"another blend mode", [] { SetBlendDrawMode(1, 128); }, 2},
        {"another texture", [] {}, 2},
        {"the draw area", [] { SetDrawClipArea(0, 0, 30, 30); }, 2},
        {"the filter", [] { SetDrawFilterMode(1); }, 2},
        {"a target", [&] { SelectDrawScreen(target); }, 2},
        {"clearing", [] { ClearScreen(nullptr); }, 2},
        {"an upload", [&] { TransferPixelImageToGraph(a, &other, nullptr, 0, 0); }, 2},
    };
    for (const STEP &step : steps) {
        ResetDrawSettingsToDefaults();
        // This step and the one with another texture are recognised by name, so renaming them in
        // the table means changing the comparisons here too.
        if (strcmp(step.Name, "a colour scale between two others") == 0) SetDrawColourScale(100, 100, 100);
        // Prepares the state for graphic a outside the count, so the counter sees only the two
        // draws and what the step causes.
        DrawImage(0, 0, a, 0);
        EndDrawScene();
        Install();
        DrawImage(0, 0, a, 0);
        step.Between();
        DrawImage(10, 0, strcmp(step.Name, "another texture") == 0 ? b : a, 0);
        EndDrawScene();
        EXPECT_EQ(Counter->Calls("DrawPrimitiveUP"), step.DrawCalls) << step.Name;
        // The next step's preparation must again go to the real device.
        Uninstall();
    }
    ReleaseImage(&other);
}

TEST_F(Counted, AnUploadDrawsWhatTheBatchHeldFirst)
{
    const int a = MakeGraph(8, 8, [](int, int) { return 0xFF102030u; });
    PIXEL_IMAGE white;
    ASSERT_EQ(CreateArgb8Image(8, 8, &white), 0);
    memset(white.Pixels, 0xFF, (size_t)white.Pitch * 8);
    // The draw is still waiting in the batch when the upload replaces the texture's pixels. If the
    // batch did not go out first, both draws would show white.
    ASSERT_EQ(DrawImage(0, 0, a, 0), 0);
    ASSERT_EQ(TransferPixelImageToGraph(a, &white, nullptr, 0, 0), 0);
    ASSERT_EQ(DrawImage(20, 0, a, 0), 0);
    const PIXELS p = ReadScreen();
    EXPECT_EQ(p.At(3, 3) & 0xFFFFFF, 0x102030u) << "the draw before the upload";
    EXPECT_EQ(p.At(23, 3) & 0xFFFFFF, 0xFFFFFFu);
    ReleaseImage(&white);
}

TEST_F(Counted, NoStateCallRepeatsTheDevicesValue)
{
    const int a = MakeGraph(8, 8, [](int x, int) { return (uint32_t)(x * 32) << 24 | 0x00C08040u; });
    const int b = MakeGraph(20, 20, [](int, int) { return 0xFF405060u; });
    const int target = MakeRenderTargetGraph(16, 16, 1);
    Install();
    Counter->ForgetValues();
    for (const PATH &path : Paths()) {
        UsePath(path);
        for (int round = 0; round < 3; round++) {
            // Modes 0 and 1 come again at the end, so states that were left are also returned to,
            // where a wrong cache would send a value twice.
            for (int mode : {0, 1, 2, 3, 4, 11, 12, 17, 0, 1}) {
                // The parameter is 100, 140 and 180 over the rounds, so the same mode also comes
                // back with another value.
                SetBlendDrawMode(mode, 100 + round * 40);
                DrawImage(1, 1, a, 1);
                DrawImage(3, 2, b, 0);
                DrawImagePart(5, 5, 2, 2, 10, 10, b, 1, round & 1);
                DrawRectangle(0, 0, 5, 5, MakeColour(10, 20, 30), round & 1);
                SetDrawColourScale(255, 128 + round, 255);
                DrawImageQuadF(0, 0, 10, 1, 11, 11, 1, 10, a, 1);
                SetDrawColourScale(255, 255, 255);
            }
            // The settings change once a round, while draws may still be waiting: the filter runs
            // through 0 to 2, the area shrinks from the left and top, and the middle round draws
            // into the render target.
            SetDrawFilterMode(round % 3);
            SetDrawClipArea(round, round, 40, 40);
            SetIgnoreTextureColour(round & 1);
            SelectDrawScreen(round == 1 ? target : QV_SCREEN_FRONT);
            DrawImage(0, 0, a, 1);
            ClearScreen(nullptr);
        }
    }
    // The last batch has to reach the counter before its numbers are read.
    EndDrawScene();
    // Render targets go through the presentation's slot cache, which is not this unit's.
    EXPECT_EQ(Counter->RedundantTotal() - Counter->Redundant("RT"), 0) << "RS " << Counter->Redundant("RS") << " TSS " << Counter->Redundant("TSS")
                                            << " SS " << Counter->Redundant("SS") << " TEX " << Counter->Redundant("TEX")
                                            << " FVF " << Counter->Redundant("FVF") << " PS " << Counter->Redundant("PS")
                                            << " VS " << Counter->Redundant("VS") << " VIEWPORT "
                                            << Counter->Redundant("VIEWPORT") << " SCISSOR " << Counter->Redundant("SCISSOR")
                                            << " PSCONST " << Counter->Redundant("PSCONST") << " DEPTH "
                                            << Counter->Redundant("DEPTH");
    // Without any draw there would be no repeated calls either, so this makes sure that the zero
    // above means something.
    EXPECT_GT(Counter->Calls("DrawPrimitiveUP"), 0);
}

//------------------------------------------------------------------------------------------------
// The path this run is meant to take
//------------------------------------------------------------------------------------------------

TEST(DrawingPath, TheStagePrefixHasNoPixelShaders)
{
    // Set to 1 for the run that must have no pixel shaders. It fails there if shaders are found,
    // since the tests would then not be running on the stage programs alone; other runs skip it.
    const char *expect = getenv("QV_EXPECT_STAGE_PROGRAMS");
    if (expect == nullptr || strcmp(expect, "1") != 0) GTEST_SKIP() << "the prefix with pixel shaders";
    EXPECT_EQ(ShadersAtStart, 0);
    EXPECT_EQ(GetShaderModel(), 0);
}

} // namespace
