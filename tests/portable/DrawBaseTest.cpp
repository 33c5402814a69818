// Drawing arithmetic: settings and their clamping, the blend table and its row choice, the stage
// programs run through a model of the fixed-function stages, shader names, screen colours against
// their bit layouts, image quads rasterised by a model of the pixel-centre rule (clipping, mirroring,
// stretching, pieces, the part draw without a narrowed area), rectangles, the batch rule, the
// subtraction passes through the blend equation, and the 2D camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QvDrawBase.h"

namespace {

// Direct3D's numbers as its documentation gives them, spelt independently of the unit's.
enum { ZERO = 1, ONE = 2, SRCCOLOR = 3, SRCALPHA = 5, INVSRCALPHA = 6, INVDESTCOLOR = 10 };
enum { ADD = 1, REVSUBTRACT = 3 };
// Stands where a row sets no blend factor. In the expected table it appears just in rows 0, 6 and
// 7, the rows whose blending is off, so no draw depends on a factor there.
constexpr int KEEP = -1;
constexpr double Pi = 3.14159265358979323846;

//------------------------------------------------------------------------------------------------
// Settings
//------------------------------------------------------------------------------------------------

TEST(DrawSettings, DefaultsCoverTheWholeTarget)
{
    DRAW_SETTINGS s;
    // Filling the structure with 0x5A bytes first makes a field that the reset leaves untouched
    // show up as garbage. In zeroed memory, the fields expected to be 0 would pass by luck.
    memset(&s, 0x5A, sizeof(s));
    ResetDrawSettings(&s, 640, 480);
    EXPECT_EQ(s.BlendMode, 0);
    EXPECT_EQ(s.BlendParam, 255);
    EXPECT_EQ(s.AlphaTestMode, -1);
    EXPECT_EQ(s.AlphaTestParam, 0);
    // The three scales are checked through their sum. 765 is reached only when each stands at 255,
    // as long as none goes above the 0 to 255 range that the setter keeps.
    EXPECT_EQ(s.ScaleRed + s.ScaleGreen + s.ScaleBlue, 3 * 255);
    EXPECT_EQ(s.FilterMode, 0);
    EXPECT_EQ(s.MaxAnisotropy, 1);
    EXPECT_FLOAT_EQ(s.Depth2D, 0.2f);
    EXPECT_EQ(s.IgnoreTextureColour, 0);
    EXPECT_EQ(s.NotDrawing, 0);
    EXPECT_EQ(s.Target, -4);
    EXPECT_EQ(s.Area.Rect.Left, 0);
    EXPECT_EQ(s.Area.Rect.Top, 0);
    EXPECT_EQ(s.Area.Rect.Right, 640);
    EXPECT_EQ(s.Area.Rect.Bottom, 480);
    // The area also holds its edges as floats. Exact comparison is fine here, because whole
    // numbers of this size have an exact float value.
    EXPECT_EQ(s.Area.Right, 640.0f);
    EXPECT_EQ(s.Area.Empty, 0);
    EXPECT_EQ(GetVertexColour(&s), 0xFFFFFFFFu);
}

// The setters answer with change flags (0 or more) when they accept a value and with -1 when they
// refuse it. Numbers such as a parameter or a scale are clamped into 0 to 255, while an unknown
// mode is refused, since there is no nearest mode to fall back to.
TEST(DrawSettings, SettersClampAndRefuseModesOutOfRange)
{
    DRAW_SETTINGS s;
    ResetDrawSettings(&s, 100, 100);
    // Only "not refused" is checked here; the exact flags belong to the test of the change flags
    // below. The parameter 300 is accepted and stored as 255.
    EXPECT_GE(StoreBlendDrawMode(&s, 1, 300, 0), 0);
    EXPECT_EQ(s.BlendParam, 255);
    EXPECT_GE(StoreBlendDrawMode(&s, 2, -7, 0), 0);
    EXPECT_EQ(s.BlendParam, 0);
    EXPECT_GE(StoreDrawColourScale(&s, -5, 0, 999, 0), 0);
    EXPECT_EQ(s.ScaleRed, 0);
    EXPECT_EQ(s.ScaleGreen, 0);
    EXPECT_EQ(s.ScaleBlue, 255);
    EXPECT_GE(StoreAlphaTestMode(&s, QV_D3DCMP_GREATER, 1000), 0);
    EXPECT_EQ(s.AlphaTestParam, 255);

    // A refused call must leave no trace, so this copy is compared byte for byte after the five
    // refused calls. The values sit just outside the valid ranges: blend modes run 0 to 22,
    // comparison functions 1 to 8 and filter modes 0 to 2.
    const DRAW_SETTINGS before = s;
    EXPECT_EQ(StoreBlendDrawMode(&s, 23, 10, 0), -1);
    EXPECT_EQ(StoreBlendDrawMode(&s, -1, 10, 0), -1);
    EXPECT_EQ(StoreAlphaTestMode(&s, 0, 10), -1);
    EXPECT_EQ(StoreAlphaTestMode(&s, 9, 10), -1);
    EXPECT_EQ(StoreDrawFilterMode(&s, 3), -1);
    EXPECT_EQ(memcmp(&before, &s, sizeof(s)), 0);
}

TEST(DrawSettings, VertexColourTakesTheParameterOnlyWhenBlending)
{
    // The colour is packed as alpha, red, green, blue from the top byte down. Mode 1 with
    // parameter 100 gives alpha 0x64, and mode 2 with parameter 0 and scale 10, 20, 30 gives
    // 0x000A141E. Mode 0 ignores the parameter, so parameter 0 still yields alpha 0xFF.
    struct Case {
        int mode, param, r, g, b;
        uint32_t colour;
    } cases[] = {
        {0, 100, 255, 255, 255, 0xFFFFFFFF}, {1, 100, 255, 255, 255, 0x64FFFFFF},
        {2, 0, 10, 20, 30, 0x000A141E},      {0, 0, 1, 2, 3, 0xFF010203},
        {22, 255, 0, 0, 0, 0xFF000000},
    };
    for (const Case &c : cases) {
        DRAW_SETTINGS s;
        ResetDrawSettings(&s, 10, 10);
        StoreBlendDrawMode(&s, c.mode, c.param, 0);
        StoreDrawColourScale(&s, c.r, c.g, c.b, 0);
        EXPECT_EQ(GetVertexColour(&s), c.colour) << c.mode << " " << c.param;
    }
}

// The calls form one sequence on one structure: each expected value depends on what the call
// before it stored. Inserting or reordering a call changes the flags of those after it.
TEST(DrawSettings, ChangesRaiseTheFlagsTheNextDrawNeeds)
{
    const int both = DRAW_CHANGED_STATE | DRAW_CHANGED_BLEND;
    DRAW_SETTINGS s;
    ResetDrawSettings(&s, 10, 10);
    // The scale's white-ness switches colour modulation.
    EXPECT_EQ(StoreDrawColourScale(&s, 255, 255, 255, 0), 0);
    // Going from white to 128 turns modulation on and so needs another stage program. The next
    // call stays on the non-white side, and its new value travels in the vertices, so it returns
    // no flag.
    EXPECT_EQ(StoreDrawColourScale(&s, 128, 255, 255, 0), both);
    EXPECT_EQ(StoreDrawColourScale(&s, 100, 255, 255, 0), 0);
    // ... but a program reading the texture factor must see every new vertex colour.
    EXPECT_EQ(StoreDrawColourScale(&s, 90, 255, 255, 1), both);
    // The same scale again leaves the vertex colour as it was, so even a program reading the
    // texture factor needs nothing new.
    EXPECT_EQ(StoreDrawColourScale(&s, 90, 255, 255, 1), 0);
    // Returning to white switches modulation off again, which raises both flags whether or not the
    // texture factor is read.
    EXPECT_EQ(StoreDrawColourScale(&s, 255, 255, 255, 0), both);

    EXPECT_EQ(StoreBlendDrawMode(&s, 0, 255, 1), 0);
    EXPECT_EQ(StoreBlendDrawMode(&s, 0, 10, 1), 0);       // mode 0: the alpha stays 255
    // Changing the mode itself raises both flags. A later change of the parameter alone raises
    // none, as the alpha goes into the vertices, unless the last argument says that the current
    // program reads the texture factor.
    EXPECT_EQ(StoreBlendDrawMode(&s, 1, 10, 0), both);
    EXPECT_EQ(StoreBlendDrawMode(&s, 1, 20, 0), 0);
    EXPECT_EQ(StoreBlendDrawMode(&s, 1, 30, 1), both);

    // Unlike the blend and filter modes, -1 is a valid alpha test mode. It is the value after a
    // reset and means that the application has set no test of its own, so storing it again changes
    // nothing.
    EXPECT_EQ(StoreAlphaTestMode(&s, -1, 0), 0);
    EXPECT_EQ(StoreAlphaTestMode(&s, QV_D3DCMP_GREATER, 8), both);
    EXPECT_EQ(StoreAlphaTestMode(&s, QV_D3DCMP_GREATER, 8), 0);
    EXPECT_EQ(StoreDrawFilterMode(&s, 0), 0);
    // A new filter mode touches the sampler and also the other two flags, because the filter takes
    // part in deciding whether a transparent colour is cut by the test or blended. The anisotropy
    // below touches the sampler alone.
    EXPECT_EQ(StoreDrawFilterMode(&s, 1), both | DRAW_CHANGED_SAMPLER);
    EXPECT_EQ(StoreDrawMaxAnisotropy(&s, 1), 0);
    EXPECT_EQ(StoreDrawMaxAnisotropy(&s, -3), 0);          // counts as 1
    EXPECT_EQ(StoreDrawMaxAnisotropy(&s, 8), DRAW_CHANGED_SAMPLER);
    EXPECT_EQ(s.MaxAnisotropy, 8);
}

// Corners may come in either order and may lie off the target. They are sorted and each is clamped
// to it, so an area wholly outside collapses to zero width or height: x from 700 to 800 on a 640
// wide target becomes 640 to 640 and counts as empty.
TEST(DrawSettings, DrawAreaIsOrderedAndClampedToTheTarget)
{
    struct Case {
        int x1, y1, x2, y2;
        IMAGE_RECT rect;
        int empty;
    } cases[] = {
        {10, 20, 30, 40, {10, 20, 30, 40}, 0},     {30, 40, 10, 20, {10, 20, 30, 40}, 0},
        {-5, -5, 700, 900, {0, 0, 640, 480}, 0},    {50, 10, 50, 100, {50, 10, 50, 100}, 1},
        {700, 10, 800, 100, {640, 10, 640, 100}, 1}, {0, -10, 10, -1, {0, 0, 10, 0}, 1},
        {639, 479, 640, 480, {639, 479, 640, 480}, 0},
    };
    for (const Case &c : cases) {
        DRAW_SETTINGS s;
        ResetDrawSettings(&s, 640, 480);
        // The return value is 1 for an area without pixels and 0 otherwise. Right and bottom are
        // exclusive, so (639, 479)-(640, 480) is the last single pixel of the target and is not
        // empty.
        EXPECT_EQ(StoreDrawArea(&s, c.x1, c.y1, c.x2, c.y2), c.empty);
        const DRAW_AREA &a = s.Area;
        EXPECT_EQ(a.Rect.Left, c.rect.Left);
        EXPECT_EQ(a.Rect.Top, c.rect.Top);
        EXPECT_EQ(a.Rect.Right, c.rect.Right);
        EXPECT_EQ(a.Rect.Bottom, c.rect.Bottom);
        EXPECT_EQ(a.Left, (float)c.rect.Left);
        EXPECT_EQ(a.Bottom, (float)c.rect.Bottom);
    }
}

TEST(DrawSettings, FilterModesGiveTheirSamplerFilters)
{
    // Each row is one filter mode, in the order magnification, minification, mip. Just the third
    // mode uses the anisotropic filter, for minification alone, and it is also the one that
    // filters between mip levels.
    const int expected[3][3] = {{1, 1, 0}, {2, 2, 0}, {2, 3, 2}};   // POINT 1, LINEAR 2, ANISOTROPIC 3
    for (int mode = 0; mode < 3; mode++) {
        FILTER_STATES f;
        ASSERT_EQ(GetFilterStates(mode, &f), 0);
        EXPECT_EQ(f.MagFilter, expected[mode][0]);
        EXPECT_EQ(f.MinFilter, expected[mode][1]);
        EXPECT_EQ(f.MipFilter, expected[mode][2]);
    }
    FILTER_STATES f;
    EXPECT_EQ(GetFilterStates(3, &f), -1);
    EXPECT_EQ(GetFilterStates(-1, &f), -1);
}

//------------------------------------------------------------------------------------------------
// Blend table and blend state
//------------------------------------------------------------------------------------------------

TEST(BlendState, TableRowsHoldTheirValues)
{
    // The row number is normally the blend mode itself. Modes 0 and 3 can be sent to another row
    // by DecideBlendState, which is why the contents are pinned here and the choice is tested on
    // its own.
    struct Row {
        int src, dest, op, type, abe;
    } rows[QV_BLEND_MODE_COUNT] = {
        {KEEP, KEEP, ADD, 0, 0},                   {SRCALPHA, INVSRCALPHA, ADD, 0, 1},
        {SRCALPHA, ONE, ADD, 0, 1},                {INVDESTCOLOR, ZERO, ADD, 0, 1},
        {ZERO, SRCCOLOR, ADD, 0, 1},               {SRCALPHA, ONE, ADD, 0, 1},
        {KEEP, KEEP, ADD, 0, 0},                   {KEEP, KEEP, ADD, 0, 0},
        {ZERO, ONE, ADD, 0, 1},                    {INVDESTCOLOR, ZERO, ADD, 0, 1},
        {SRCALPHA, INVSRCALPHA, ADD, 2, 1},        {ZERO, SRCCOLOR, ADD, 1, 1},
        {SRCALPHA, INVSRCALPHA, ADD, 3, 1},        {SRCALPHA, ONE, ADD, 3, 1},
        {ONE, ZERO, ADD, 0, 1},                    {ONE, INVSRCALPHA, ADD, 0, 1},
        {SRCALPHA, ONE, REVSUBTRACT, 0, 1},        {ONE, INVSRCALPHA, ADD, 4, 1},
        {ONE, ONE, ADD, 4, 1},                     {ONE, ONE, REVSUBTRACT, 4, 1},
        {ONE, INVSRCALPHA, ADD, 5, 1},             {ONE, INVSRCALPHA, ADD, 6, 1},
        {ONE, ONE, ADD, 6, 1},
    };
    for (int i = 0; i < QV_BLEND_MODE_COUNT; i++) {
        const BLEND_ROW &r = BlendTable[i];
        EXPECT_EQ(r.SrcBlend, rows[i].src) << "row " << i;
        EXPECT_EQ(r.DestBlend, rows[i].dest) << "row " << i;
        EXPECT_EQ(r.BlendOp, rows[i].op) << "row " << i;
        EXPECT_EQ(r.StageType, rows[i].type) << "row " << i;
        EXPECT_EQ(r.AlphaBlendEnable, rows[i].abe) << "row " << i;
        // The marked rows are exactly those that pair SRCALPHA with INVSRCALPHA. Rows 15, 17, 20
        // and 21 also use INVSRCALPHA, but with ONE as their source factor, and are not marked.
        EXPECT_EQ(r.MarksAlphaBlend, i == 1 || i == 10 || i == 12) << "row " << i;
    }
}

// Only modes 0 and 3 are redirected. Mode 0 goes to row 14 when the target has alpha, and to row 1
// when the texture alpha counts or the blend texture calls for it. Mode 3 goes to row 16 when the
// device can subtract by itself. The other modes tried here keep their own row.
TEST(BlendState, RowFollowsModeTextureAlphaAndDevice)
{
    // For mode 0 the target's alpha wins over everything else, as the case with all inputs set
    // shows. A colour-key test alone stays on row 0; together with any blend texture it moves to
    // row 1. Blend texture mode 2 moves there even without the test, because it works through the
    // alpha, while modes 1 and 3 alone do not.
    struct Case {
        int mode, alphaCounts, transTest, blendTexture, nativeOp, targetAlpha, row;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0},  {0, 1, 0, 0, 0, 0, 1},   {0, 0, 1, 0, 0, 0, 0},
        {0, 0, 1, 1, 0, 0, 1},  {0, 0, 1, 3, 0, 0, 1},   {0, 0, 1, 2, 0, 0, 1},
        {0, 0, 0, 2, 0, 0, 1},  {0, 0, 0, 1, 0, 0, 0},   {0, 0, 0, 3, 0, 0, 0},
        {0, 1, 1, 1, 1, 1, 14}, {0, 0, 0, 0, 0, 1, 14},  {3, 0, 0, 0, 0, 0, 3},
        {3, 0, 0, 0, 1, 0, 16}, {3, 1, 0, 0, 1, 1, 16},  {1, 0, 0, 0, 1, 1, 1},
        {12, 1, 0, 2, 1, 0, 12}, {22, 0, 0, 0, 0, 0, 22},
    };
    for (const Case &c : cases) {
        // The last two inputs are the application's alpha test. With -1 it is unset, so it does
        // not take part in these cases.
        BLEND_INPUTS in = {c.mode, c.alphaCounts, c.transTest, c.blendTexture, c.nativeOp, c.targetAlpha, -1, 0};
        BLEND_STATE st;
        ASSERT_EQ(DecideBlendState(&in, &st), 0);
        EXPECT_EQ(st.Row, c.row) << "mode " << c.mode << " alpha " << c.alphaCounts << " trans " << c.transTest
                                 << " blend texture " << c.blendTexture << " op " << c.nativeOp;
        // Apart from the alpha test, the resulting state is a copy of the chosen row. Comparing
        // with the table instead of with literals keeps this test to the choice alone.
        const BLEND_ROW &r = BlendTable[c.row];
        EXPECT_EQ(st.SrcBlend, r.SrcBlend);
        EXPECT_EQ(st.DestBlend, r.DestBlend);
        EXPECT_EQ(st.BlendOp, r.BlendOp);
        EXPECT_EQ(st.StageType, r.StageType);
        EXPECT_EQ(st.AlphaBlendEnable, r.AlphaBlendEnable);
    }
    BLEND_INPUTS bad = {23, 0, 0, 0, 0, 0, -1, 0};
    BLEND_STATE st;
    EXPECT_EQ(DecideBlendState(&bad, &st), -1);
}

// The sources of the test have an order of precedence. A mode set by the application comes first,
// then the colour-key test with reference 16, then the test that drops pixels of alpha 0 in a
// blending mode such as 1. With none of them, as in modes 0 and 6 here, the test is off.
TEST(BlendState, AlphaTestCutsTransparentColourOrEmptyPixelsUnlessTheApplicationSetsIt)
{
    // The application's reference is clamped as well: 300 becomes 255. In the last case its
    // function 2 and reference 128 replace the colour-key test that would otherwise apply.
    struct Case {
        int mode, transTest, appMode, appParam;
        int enable, func, ref;
    } cases[] = {
        {0, 0, -1, 0, 0, -1, -1},        {0, 1, -1, 0, 1, QV_D3DCMP_GREATER, 16},
        {1, 0, -1, 0, 1, QV_D3DCMP_GREATER, 0}, {1, 1, -1, 0, 1, QV_D3DCMP_GREATER, 16},
        {6, 0, -1, 0, 0, -1, -1},        {0, 0, QV_D3DCMP_ALWAYS, 300, 1, QV_D3DCMP_ALWAYS, 255},
        {1, 1, 2, 128, 1, 2, 128},
    };
    for (const Case &c : cases) {
        BLEND_INPUTS in = {c.mode, 0, c.transTest, 0, 0, 0, c.appMode, c.appParam};
        BLEND_STATE st;
        ASSERT_EQ(DecideBlendState(&in, &st), 0);
        EXPECT_EQ(st.AlphaTestEnable, c.enable) << c.mode << " " << c.transTest << " " << c.appMode;
        // With the test off, function and reference have no effect, so the cases hold -1 for them
        // and they are not compared.
        if (c.enable) {
            EXPECT_EQ(st.AlphaFunc, c.func);
            EXPECT_EQ(st.AlphaRef, c.ref);
        }
    }
}

// Colour modulation follows from its flag or a scale that is not white. Alpha modulation follows
// from its flag or a mode other than 0. The texture alpha matters only for a textured draw that
// asks for transparency; it then comes from a real alpha channel, from the transparent colour, or
// from both.
TEST(DrawState, ModulationAndTextureAlphaDecisions)
{
    const int T = DRAW_FLAG_TRANS, I = DRAW_FLAG_IMAGE, A = DRAW_FLAG_TEXTURE_ALPHA,
              K = DRAW_FLAG_TEXTURE_TRANS_COLOUR;
    // The last column is the kind of alpha the stage program is chosen by: 0 for none, 1 for an
    // alpha that blends, 2 for one cut by the test. When a texture has both an alpha channel and a
    // transparent colour, the alpha counts, the test is on and the kind is 2.
    struct Case {
        int textured, flags, mode, filter, white;
        int colourMod, alphaMod, alphaCounts, transTest, kind;
    } cases[] = {
        {0, DRAW_FLAG_MODULATE_COLOUR, 0, 0, 1, 1, 0, 0, 0, 0},
        {1, I, 0, 0, 1, 0, 0, 0, 0, 0},
        {1, I, 0, 0, 0, 1, 0, 0, 0, 0},
        {1, I | DRAW_FLAG_MODULATE_ALPHA, 0, 0, 1, 0, 1, 0, 0, 0},
        {1, I | A, 0, 0, 1, 0, 0, 0, 0, 0},          // transparency not asked for
        {1, T | I | A, 0, 0, 1, 0, 0, 1, 0, 1},
        {1, T | I | K, 0, 0, 1, 0, 0, 0, 1, 2},
        {1, T | I | K, 8, 0, 1, 0, 1, 0, 1, 2},      // mode 8 keeps the colour-key test
        {1, T | I | K, 1, 0, 1, 0, 1, 1, 0, 1},      // a blend needs the alpha
        {1, T | K, 0, 1, 1, 0, 0, 1, 0, 1},          // filtered, not an image draw
        {1, T | K, 0, 2, 1, 0, 0, 1, 0, 1},
        {1, T | I | K, 0, 1, 1, 0, 0, 0, 1, 2},      // image draws keep the test when filtered
        {1, T | A | K, 0, 0, 1, 0, 0, 1, 1, 2},
        {0, T | A, 1, 0, 1, 0, 1, 0, 0, 0},          // untextured: no texture alpha
    };
    for (const Case &c : cases) {
        // The inputs follow the order of the case's first five columns: textured, flags, blend
        // mode, filter mode, and whether the colour scale is white.
        DRAW_STATE_INPUTS in = {c.textured, c.flags, c.mode, c.filter, c.white};
        DRAW_STATE_DECISION d;
        DecideDrawState(&in, &d);
        EXPECT_EQ(d.ColourModulation, c.colourMod) << std::hex << c.flags;
        EXPECT_EQ(d.AlphaModulation, c.alphaMod) << std::hex << c.flags;
        EXPECT_EQ(d.TextureAlphaCounts, c.alphaCounts) << std::hex << c.flags << " mode " << c.mode;
        EXPECT_EQ(d.TransColourTest, c.transTest) << std::hex << c.flags << " mode " << c.mode;
        EXPECT_EQ(d.AlphaKind, c.kind) << std::hex << c.flags;
        EXPECT_EQ(d.ShadeMode, QV_D3DSHADE_FLAT);
    }
    DRAW_STATE_INPUTS gouraud = {1, DRAW_FLAG_GOURAUD, 0, 0, 1};
    DRAW_STATE_DECISION d;
    DecideDrawState(&gouraud, &d);
    EXPECT_EQ(d.ShadeMode, QV_D3DSHADE_GOURAUD);
}

// An alpha image drawn after an opaque one in mode 0: nothing set the blend-changed flag, yet the
// row must become the blending one.
TEST(DrawState, ATextureWithAlphaAfterAnOpaqueOneAppliesTheBlendAgain)
{
    const int image = DRAW_FLAG_TRANS | DRAW_FLAG_IMAGE;
    DRAW_STATE_INPUTS opaque = {1, image, 0, 0, 1}, alpha = {1, image | DRAW_FLAG_TEXTURE_ALPHA, 0, 0, 1};
    // Each decision is compared with the one of the draw before it. This is how a change that
    // comes from the texture, and not from a setter, is noticed.
    DRAW_STATE_DECISION first, second, again;
    DecideDrawState(&opaque, &first);
    DecideDrawState(&alpha, &second);
    DecideDrawState(&alpha, &again);
    EXPECT_EQ(DrawStateChangesBlend(&first, &second), 1);
    EXPECT_EQ(DrawStateChangesBlend(&second, &again), 0);
    // The decision is fed on into the blend choice as a real draw would need it: the texture alpha
    // counts, so mode 0 must end on row 1 and not stay on row 0.
    BLEND_INPUTS in = {0, second.TextureAlphaCounts, second.TransColourTest, 0, 0, 0, -1, 0};
    BLEND_STATE st;
    ASSERT_EQ(DecideBlendState(&in, &st), 0);
    EXPECT_EQ(st.Row, 1);
    // A change of the colour scale's white-ness alone also changes the program.
    DRAW_STATE_INPUTS tinted = opaque;
    // Only the white-ness differs from the opaque draw. The texture alpha and the blend row stay
    // the same, so the change must be noticed through the colour modulation.
    tinted.ColourScaleWhite = 0;
    DecideDrawState(&tinted, &second);
    EXPECT_EQ(DrawStateChangesBlend(&first, &second), 1);
}

//------------------------------------------------------------------------------------------------
// Stage programs, run through a model of Direct3D's fixed-function texture stages
//------------------------------------------------------------------------------------------------

struct Rgba {
    // Channels run from 0 to 1. Doubles keep the rounding of a few stages far below the 1e-9 by
    // which the tests allow model and intention to differ.
    double r, g, b, a;
};

// The stage operations that can leave the range are cut to 0 to 1 before the next stage sees them.
// Leaving this out would let a brightened colour above 1 be scaled down again later and come out
// too light.
double Sat(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// Everything one pixel can see while a program runs: a texel of the image, a texel of the blend
// texture, the interpolated vertex colour and the texture factor. The tests fill these in
// directly, so no texture is ever sampled.
struct StageWorld {
    Rgba image, blend, diffuse, factor;
    // White matches the specular that WriteQuad2DBlend puts into each vertex, so a program may use
    // it as a constant 1.
    Rgba specular{1, 1, 1, 1};         // the blend format's specular
};

// Direct3D's argument modifiers: complement (1 - x) first, then alpha replicate.
Rgba ReadArg(int arg, const Rgba &current, const Rgba &temp, const Rgba *texture, const StageWorld &w)
{
    Rgba v{};
    // The low four bits name the source and the two bits above them are modifiers. An argument of
    // 0x20, for instance, is the vertex colour with its alpha copied into all channels, and 0x12
    // is the complemented texture.
    switch (arg & 0x0F) {
    case 0: v = w.diffuse; break;
    case 1: v = current; break;
    case 2: v = texture ? *texture : Rgba{1, 1, 1, 1}; break;    // no texture reads white
    case 3: v = w.factor; break;
    case 4: v = w.specular; break;
    case 5: v = temp; break;
    default: ADD_FAILURE() << "argument " << arg; break;
    }
    // The order matters when both modifiers are set: complementing first and replicating second
    // gives 1 - alpha in each channel.
    if (arg & 0x10) v = Rgba{1 - v.r, 1 - v.g, 1 - v.b, 1 - v.a};
    if (arg & 0x20) v = Rgba{v.a, v.a, v.a, v.a};
    return v;
}

// Works on a single channel, so a stage calls it three times for the colour and once for the
// alpha. The blending operations need an alpha that is not one of the two arguments, hence the
// extra parameters. An operation unknown to the model fails the test instead of passing unnoticed.
double Apply(int op, double a1, double a2, double factorAlpha, double currentAlpha)
{
    switch (op) {
    case 2: return a1;
    case 3: return a2;
    case 4: return Sat(a1 * a2);
    // The product is multiplied by four before it is cut: 0.5 and 0.6 give 1.2, which becomes 1,
    // while 0.2 and 0.5 give 0.4.
    case 6: return Sat(4 * a1 * a2);
    case 7: return Sat(a1 + a2);
    case 14: return Sat(a1 * factorAlpha + a2 * (1 - factorAlpha));
    case 16: return Sat(a1 * currentAlpha + a2 * (1 - currentAlpha));
    default: ADD_FAILURE() << "operation " << op; return 0;
    }
}

// Runs a program: stage 0 samples the image, stage 1 the blend texture when there is one.
Rgba RunProgram(const STAGE_PROGRAM *program, int blendTextureMode, int ignoreColour, int tempRegister,
                const StageWorld &w)
{
    // Before any stage has run, the current register reads as the vertex colour, so a first stage
    // that asks for it gets that. The temp register starts at zero.
    Rgba current = w.diffuse, temp{0, 0, 0, 0};
    for (int i = 0; i < program->Count; i++) {
        STAGE_STATES s;
        // A non-fatal check is used because the fatal ones return without a value and cannot stand
        // in a function that returns one.
        EXPECT_EQ(ResolveStageStates(program, i, ignoreColour, tempRegister, &s), 0);
        // A null pointer means that nothing is bound to the stage, which ReadArg turns into white.
        // Stage 1 has a texture only while a blend texture is in use.
        const Rgba *texture = i == 0 ? &w.image : (i == 1 && blendTextureMode != 0 ? &w.blend : nullptr);
        const Rgba c1 = ReadArg(s.ColourArg1, current, temp, texture, w);
        // An argument of -1 is unused by its operation. It must not reach ReadArg, whose masking
        // would turn it into source 15 and fail, so zeros take its place.
        const Rgba c2 = s.ColourArg2 == -1 ? Rgba{} : ReadArg(s.ColourArg2, current, temp, texture, w);
        const Rgba x1 = ReadArg(s.AlphaArg1, current, temp, texture, w);
        const Rgba x2 = s.AlphaArg2 == -1 ? Rgba{} : ReadArg(s.AlphaArg2, current, temp, texture, w);
        // All four channels are computed from the registers as they were before this stage, and
        // only then is one register replaced. Writing red first and reading it back for green
        // would not model a stage. The blend operations take the alpha left by the previous stage.
        const Rgba result{Apply(s.ColourOp, c1.r, c2.r, w.factor.a, current.a),
                          Apply(s.ColourOp, c1.g, c2.g, w.factor.a, current.a),
                          Apply(s.ColourOp, c1.b, c2.b, w.factor.a, current.a),
                          Apply(s.AlphaOp, x1.a, x2.a, w.factor.a, current.a)};
        (s.ResultArg == QV_D3DTA_TEMP ? temp : current) = result;
    }
    return current;
}

// What each program is meant to draw (docs/DRAWING.md), written as arithmetic.
Rgba Intended(int type, int b, int cm, int am, int kind, int ignoreColour, const StageWorld &w)
{
    // The seven types combine three properties. Type 2 inverts, 3 brightens, 4 is premultiplied, 5
    // is premultiplied and inverted, 6 premultiplied and brightened; 0 has none of them, and 1
    // instead draws toward the texture factor at the end.
    const bool inverted = type == 2 || type == 5, bright = type == 3 || type == 6, premultiplied = type >= 4;
    const Rgba &t = w.image, &d = w.diffuse, &f = w.factor, &bt = w.blend;
    // Only the colour is inverted; the alpha is decided separately below. Replacing the colour by
    // white comes after the inversion, as white put in before it would come out black.
    Rgba c = inverted ? Rgba{1 - t.r, 1 - t.g, 1 - t.b, 0} : t;
    if (ignoreColour) c = Rgba{1, 1, 1, 0};
    double a = kind == 0 ? 1 : t.a;
    auto scale = [](Rgba &x, double k) { x.r *= k; x.g *= k; x.b *= k; };
    // Mixes the colour with the texture factor by the given alpha: at 1 the colour stays, at 0 the
    // factor's colour is all that is left.
    auto towardFactor = [&](Rgba &x, double alpha) {
        x = Rgba{x.r * alpha + f.r * (1 - alpha), x.g * alpha + f.g * (1 - alpha), x.b * alpha + f.b * (1 - alpha), 0};
    };
    auto modulate = [&](Rgba &x) {
        // The brightened types multiply by the vertex colour whether or not modulation is asked
        // for. Without modulation that colour is white, so the result is simply four times the
        // texture, cut at 1.
        if (bright) {
            x = Rgba{Sat(4 * x.r * d.r), Sat(4 * x.g * d.g), Sat(4 * x.b * d.b), 0};
        } else if (cm) {
            x = Rgba{x.r * d.r, x.g * d.g, x.b * d.b, 0};
        }
    };
    if (b == 0) {
        modulate(c);
        // Without texture alpha, a is 1 at this point, so the product is the vertex alpha itself.
        // This agrees with programs that select the vertex alpha in place of the texture's.
        if (am || kind == 0) a *= d.a;
        // A premultiplied texture already carries its own alpha in its colour. Only the vertex
        // alpha is still to be applied, or a faded image would keep its full brightness.
        if (premultiplied && am) scale(c, d.a);
        if (type == 1) towardFactor(c, a);
    } else {
        // With a blend texture and no texture alpha, the vertex alpha is the starting value. The
        // modulation at the end therefore leaves out kind 0, or it would count twice.
        if (kind == 0) a = d.a;
        if (b == 1) {
            // The factor's alpha sets the fade for colour and alpha alike: 0 shows the image
            // alone, 1 the blend texture alone.
            c = Rgba{bt.r * f.a + c.r * (1 - f.a), bt.g * f.a + c.g * (1 - f.a), bt.b * f.a + c.b * (1 - f.a), 0};
            a = bt.a * f.a + a * (1 - f.a);
        } else if (b == 2) {
            // The blend texture works as a mask here and its colour is not used. The factor's
            // alpha raises the mask: 0.7 and 0.5 add up to 1.2, which is cut to 1, so that part of
            // the image shows fully.
            const double mask = Sat(bt.a + f.a);
            a *= mask;
            if (premultiplied) scale(c, mask);
        } else {
            // In the remaining blend texture mode the colour comes wholly from the blend texture,
            // and the image adds only its alpha to the product.
            c = bt;
            a *= bt.a;
        }
        // With a blend texture, the step toward the factor comes before the modulation, so the
        // vertex colour also tints the factor's share. Without one the order is the reverse, and
        // swapping either gives another picture.
        if (type == 1) towardFactor(c, a);
        modulate(c);
        if (am && kind != 0) a *= d.a;
        if (premultiplied && am) scale(c, d.a);
    }
    c.a = a;
    return c;
}

// The vertex colour is tied to the program's flags, because a program without modulation may rely
// on white or opaque vertices. Independent random values would break the comparison for such
// programs.
StageWorld RandomWorld(std::mt19937 &random, int cm, int am)
{
    // Staying away from 0 and 1 keeps different formulas from agreeing by chance, as a product and
    // a selection do when one side is 1.
    std::uniform_real_distribution<double> u(0.05, 0.95);
    StageWorld w;
    w.image = Rgba{u(random), u(random), u(random), u(random)};
    w.blend = Rgba{u(random), u(random), u(random), u(random)};
    w.factor = Rgba{u(random), u(random), u(random), u(random)};
    // The vertex colour is white without colour modulation, opaque without alpha modulation.
    w.diffuse = Rgba{cm ? u(random) : 1, cm ? u(random) : 1, cm ? u(random) : 1, am ? u(random) : 1};
    return w;
}

// Walks all 7 * 4 * 2 * 2 * 3 = 336 programs with 20 random pixels each and compares the stage
// model with the plain arithmetic of Intended. The digits in a failure message are type, blend
// texture mode, colour modulation, alpha modulation and alpha kind, in this order.
TEST(StagePrograms, EveryProgramDrawsWhatItIsMeantTo)
{
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int type = 0; type < 7; type++) {
        for (int b = 0; b < 4; b++) {
            for (int cm = 0; cm < 2; cm++) {
                for (int am = 0; am < 2; am++) {
                    for (int kind = 0; kind < 3; kind++) {
                        const STAGE_PROGRAM *p = GetStageProgram(StageProgramIndex(type, b, cm, am, kind));
                        ASSERT_NE(p, nullptr);
                        for (int trial = 0; trial < 20; trial++) {
                            const StageWorld w = RandomWorld(random, cm, am);
                            // The last flag grants the device a temp register; a separate test
                            // covers how the programs resolve without it.
                            const Rgba got = RunProgram(p, b, 0, 1, w);
                            const Rgba want = Intended(type, b, cm, am, kind, 0, w);
                            ASSERT_NEAR(got.r, want.r, 1e-9) << type << b << cm << am << kind;
                            ASSERT_NEAR(got.g, want.g, 1e-9) << type << b << cm << am << kind;
                            ASSERT_NEAR(got.b, want.b, 1e-9) << type << b << cm << am << kind;
                            ASSERT_NEAR(got.a, want.a, 1e-9) << type << b << cm << am << kind;
                        }
                    }
                }
            }
        }
    }
}

// The programs without a blend texture as the stage table spells them.
TEST(StagePrograms, PlainProgramsMatchTheStageTable)
{
    // Short names keep the table below readable. TI is the complemented texture, DA the vertex
    // alpha spread over all channels.
    const int T = QV_D3DTA_TEXTURE, D = QV_D3DTA_DIFFUSE, C = QV_D3DTA_CURRENT, TI = T | QV_D3DTA_COMPLEMENT,
              DA = D | QV_D3DTA_ALPHAREPLICATE, F = QV_D3DTA_TFACTOR;
    const int S1 = QV_D3DTOP_SELECTARG1, S2 = QV_D3DTOP_SELECTARG2, M = QV_D3DTOP_MODULATE,
              M4 = QV_D3DTOP_MODULATE4X, BC = QV_D3DTOP_BLENDCURRENTALPHA;
    // The two forms of second stage show why some programs need one. BC, C, F mixes the finished
    // colour with the factor for type 1. M, C, DA applies the vertex alpha to a premultiplied
    // colour when stage 0 has already spent its second argument on the vertex colour; type 4
    // without colour modulation fits it into stage 0 instead.
    struct Case {
        int type, cm, am, kind, count;
        int colourOp, colourArg1, colourArg2, alphaOp, alphaArg1;
        int extraColourOp, extraColourArg1, extraColourArg2;
    } cases[] = {
        {0, 0, 0, 1, 1, S1, T, D, S1, T, 0, 0, 0},   {0, 1, 0, 1, 1, M, T, D, S1, T, 0, 0, 0},
        {0, 0, 1, 1, 1, S1, T, D, M, T, 0, 0, 0},    {0, 1, 1, 0, 1, M, T, D, S2, T, 0, 0, 0},
        {0, 0, 0, 2, 1, S1, T, D, S1, T, 0, 0, 0},   {1, 1, 1, 1, 2, M, T, D, M, T, BC, C, F},
        {1, 0, 0, 0, 2, S1, T, D, S2, T, BC, C, F},  {2, 0, 0, 1, 1, S1, TI, D, S1, T, 0, 0, 0},
        {2, 1, 1, 1, 1, M, TI, D, M, T, 0, 0, 0},    {3, 0, 0, 1, 1, M4, T, D, S1, T, 0, 0, 0},
        {3, 1, 1, 2, 1, M4, T, D, M, T, 0, 0, 0},    {4, 0, 1, 1, 1, M, T, DA, M, T, 0, 0, 0},
        {4, 1, 1, 1, 2, M, T, D, M, T, M, C, DA},    {4, 1, 0, 1, 1, M, T, D, S1, T, 0, 0, 0},
        {5, 0, 1, 1, 1, M, TI, DA, M, T, 0, 0, 0},   {5, 1, 1, 0, 2, M, TI, D, S2, T, M, C, DA},
        {6, 0, 0, 1, 1, M4, T, D, S1, T, 0, 0, 0},   {6, 0, 1, 1, 2, M4, T, D, M, T, M, C, DA},
        {6, 1, 1, 1, 2, M4, T, D, M, T, M, C, DA},
    };
    for (const Case &c : cases) {
        const STAGE_PROGRAM *p = GetStageProgram(StageProgramIndex(c.type, 0, c.cm, c.am, c.kind));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->Count, c.count) << c.type << c.cm << c.am << c.kind;
        const STAGE_ENTRY &s0 = p->Stages[0];
        EXPECT_EQ(s0.TexCoordIndex, 0);
        EXPECT_EQ(s0.ColourOp, c.colourOp) << c.type << c.cm << c.am << c.kind;
        EXPECT_EQ(s0.ColourArg1, c.colourArg1) << c.type << c.cm << c.am << c.kind;
        EXPECT_EQ(s0.ColourArg2, c.colourArg2) << c.type << c.cm << c.am << c.kind;
        EXPECT_EQ(s0.AlphaOp, c.alphaOp) << c.type << c.cm << c.am << c.kind;
        EXPECT_EQ(s0.AlphaArg1, c.alphaArg1);
        // The last three columns describe the second stage. For programs of one stage they are 0
        // as a filler and are not compared.
        if (c.count == 2) {
            const STAGE_ENTRY &s1 = p->Stages[1];
            EXPECT_EQ(s1.ColourOp, c.extraColourOp) << c.type << c.cm << c.am << c.kind;
            EXPECT_EQ(s1.ColourArg1, c.extraColourArg1);
            EXPECT_EQ(s1.ColourArg2, c.extraColourArg2);
            // The second stage works on colour only. It passes the alpha of stage 0 through
            // unchanged.
            EXPECT_EQ(s1.AlphaOp, S1);
            EXPECT_EQ(s1.AlphaArg1, C);
        }
    }
}

TEST(StagePrograms, ShapeOfEveryProgram)
{
    // The index alone is enough to know what a program is for, so its rules can be checked without
    // repeating the table that built it.
    for (int index = 0; index < QV_STAGE_PROGRAM_COUNT; index++) {
        const STAGE_PROGRAM *p = GetStageProgram(index);
        ASSERT_NE(p, nullptr);
        // The index counts alpha kinds fastest: 3 kinds, then 2 alpha and 2 colour modulations
        // make 12 per blend texture mode and 48 per type. Index 115, for example, is type 2, mode
        // 1, colour modulation on, alpha modulation off, kind 1.
        const int b = index / 12 % 4, kind = index % 3;
        ASSERT_GE(p->Count, 1) << index;
        ASSERT_LE(p->Count, QV_STAGE_MAX) << index;
        // Becomes true only after a stage that writes to temp has been checked completely. A stage
        // that reads the register it is itself the first to write would still fail.
        bool tempWritten = false;
        for (int i = 0; i < p->Count; i++) {
            const STAGE_ENTRY &e = p->Stages[i];
            EXPECT_NE(e.ColourOp, -1) << index << " stage " << i;
            EXPECT_NE(e.AlphaOp, -1) << index << " stage " << i;
            // Only stages with a texture read one, through their own coordinates.
            const bool hasTexture = i == 0 || (i == 1 && b != 0);
            EXPECT_EQ(e.TexCoordIndex, hasTexture ? i : -1) << index << " stage " << i;
            for (int arg : {(int)e.ColourArg1, (int)e.ColourArg2, (int)e.AlphaArg1, (int)e.AlphaArg2}) {
                if (arg == -1) continue;
                if ((arg & 0x0F) == QV_D3DTA_TEXTURE) {
                    EXPECT_TRUE(hasTexture) << index << " stage " << i;
                }
                if ((arg & 0x0F) == QV_D3DTA_TEMP) {
                    EXPECT_TRUE(tempWritten) << index << " stage " << i;
                }
                if ((arg & 0x0F) == QV_D3DTA_SPECULAR) {
                    EXPECT_NE(b, 0) << "only the blend format has specular";
                }
            }
            if (e.ResultToTemp == 1) tempWritten = true;
        }
        // Stages past the count hold -1 as their operation, so a program's end can be seen in its
        // table as well as in its count.
        for (int i = p->Count; i < QV_STAGE_MAX; i++) EXPECT_EQ(p->Stages[i].ColourOp, -1);
        // A transparent colour is cut by the alpha test; its texture alpha blends like a channel.
        if (kind == ALPHA_KIND_TRANS_COLOUR) {
            // The program for the transparent colour sits directly after the one for an alpha
            // channel and must equal it byte for byte. The difference between the two kinds lies
            // in the alpha test, not in the stages.
            EXPECT_EQ(memcmp(p, GetStageProgram(index - 1), sizeof(*p)), 0);
        }
    }
    EXPECT_EQ(GetStageProgram(-1), nullptr);
    EXPECT_EQ(GetStageProgram(QV_STAGE_PROGRAM_COUNT), nullptr);
    EXPECT_EQ(StageProgramIndex(7, 0, 0, 0, 0), -1);
    EXPECT_EQ(StageProgramIndex(0, 4, 0, 0, 0), -1);
    EXPECT_EQ(StageProgramIndex(0, 0, 2, 0, 0), -1);
    EXPECT_EQ(StageProgramIndex(0, 0, 0, 0, 3), -1);
    // The last valid combination gives the highest index: 6 * 48 + 3 * 12 + 6 + 3 + 2 = 335. Any
    // part out of its range gives -1, so it cannot slide into the index of a neighbouring program.
    EXPECT_EQ(StageProgramIndex(6, 3, 1, 1, 2), 335);
    EXPECT_EQ(StageProgramIndex(2, 1, 1, 0, 1), ((0 + 4 + 32 + 2) * 3 + 1));
}

// This answer tells whether a new vertex colour or blend parameter has to be sent to the device
// again. Type 1 mixes with the factor, mode 1 fades by its alpha and mode 2 adds it to the mask;
// type and mode are taken from the index as above.
TEST(StagePrograms, TextureFactorIsReadByTypeOneAndTheFadingBlendTextures)
{
    for (int index = 0; index < QV_STAGE_PROGRAM_COUNT; index++) {
        const int type = index / 48, b = index / 12 % 4;
        EXPECT_EQ(StageProgramReadsTextureFactor(GetStageProgram(index)), type == 1 || b == 1 || b == 2) << index;
    }
}

TEST(StagePrograms, IgnoringTheTextureColourDrawsItsAlphaInTheVertexColour)
{
    std::mt19937 random(11);
    for (int type = 0; type < 7; type++) {
        for (int b = 0; b < 4; b++) {
            // Without a blend texture, the brightened and premultiplied programs keep the texture
            // colour in their stage-0 products: their shaders honour the setting instead.
            if (b == 0 && type >= 3) continue;
            for (int cm = 0; cm < 2; cm++) {
                for (int am = 0; am < 2; am++) {
                    for (int kind = 0; kind < 3; kind++) {
                        const STAGE_PROGRAM *p = GetStageProgram(StageProgramIndex(type, b, cm, am, kind));
                        const StageWorld w = RandomWorld(random, cm, am);
                        // The same programs run with the substitution switched on. Only the
                        // resolved states differ; no separate programs exist for this setting.
                        const Rgba got = RunProgram(p, b, 1, 1, w);
                        const Rgba want = Intended(type, b, cm, am, kind, 1, w);
                        EXPECT_NEAR(got.r, want.r, 1e-9) << type << b << cm << am << kind;
                        EXPECT_NEAR(got.b, want.b, 1e-9) << type << b << cm << am << kind;
                        EXPECT_NEAR(got.a, want.a, 1e-9) << type << b << cm << am << kind;
                    }
                }
            }
        }
    }
    // The substitutions themselves, on stage 0 only.
    STAGE_PROGRAM p = {2, {}};
    // A program built by hand, so that the substitution is seen without the real tables. Stage 0
    // has its colour operation exchanged, stage 1 keeps its own, and stage 2 lies past the count
    // of 2 and is refused.
    p.Stages[0] = STAGE_ENTRY{0, 0, 2, 0, 2, 2, 0, QV_D3DTOP_MODULATEALPHA_ADDCOLOR};
    p.Stages[1] = STAGE_ENTRY{-1, 0, 1, -1, 2, 1, -1, QV_D3DTOP_SELECTARG1};
    STAGE_STATES s;
    ASSERT_EQ(ResolveStageStates(&p, 0, 1, 1, &s), 0);
    EXPECT_EQ(s.ColourOp, QV_D3DTOP_MODULATECOLOR_ADDALPHA);
    ASSERT_EQ(ResolveStageStates(&p, 1, 1, 1, &s), 0);
    EXPECT_EQ(s.ColourOp, QV_D3DTOP_SELECTARG1);
    EXPECT_EQ(ResolveStageStates(&p, 2, 1, 1, &s), -1);
}

TEST(StagePrograms, ResultGoesToTempOnlyWithTheDevicesTempRegister)
{
    // Blend texture mode 2 is picked because its second stage puts the mask aside in temp, leaving
    // the current register as it is for the next stage.
    const STAGE_PROGRAM *p = GetStageProgram(StageProgramIndex(0, 2, 0, 0, 1));
    ASSERT_EQ(p->Stages[1].ResultToTemp, 1);
    STAGE_STATES s;
    ASSERT_EQ(ResolveStageStates(p, 1, 0, 1, &s), 0);
    EXPECT_EQ(s.ResultArg, QV_D3DTA_TEMP);
    ASSERT_EQ(ResolveStageStates(p, 0, 0, 1, &s), 0);
    EXPECT_EQ(s.ResultArg, QV_D3DTA_CURRENT);
    // Without the register, no stage may write to temp or read from it. Both sides are checked,
    // since a read left behind would get a value that no stage has written.
    for (int i = 0; i < p->Count; i++) {
        ASSERT_EQ(ResolveStageStates(p, i, 0, 0, &s), 0);
        EXPECT_EQ(s.ResultArg, QV_D3DTA_CURRENT);
        for (int arg : {s.ColourArg1, s.ColourArg2, s.AlphaArg1, s.AlphaArg2}) {
            if (arg != -1) {
                EXPECT_NE(arg & 0x0F, QV_D3DTA_TEMP) << "stage " << i;
            }
        }
    }
}

//------------------------------------------------------------------------------------------------
// Shader slots and names
//------------------------------------------------------------------------------------------------

TEST(ShaderNames, SlotsAndNamesCarryTheSameDigits)
{
    // Collects the names to show that no two slots share one. If two did, the set would end up
    // smaller than the number of slots.
    std::set<std::string> names;
    for (int b = 0; b < 4; b++) {
        for (int t = 0; t < 7; t++) {
            for (int c = 0; c < 2; c++) {
                for (int i = 0; i < 2; i++) {
                    for (int a = 0; a < 2; a++) {
                        const int slot = TexturedShaderSlot(b, t, c, i, a);
                        // The slot is a number with mixed digits: 4 blend modes, 7 types, then
                        // three flags. The highest is ((3 * 7 + 6) * 2 * 2 * 2) + 7 = 223, so 224
                        // is the first one refused below.
                        ASSERT_EQ(slot, (((b * 7 + t) * 2 + c) * 2 + i) * 2 + a);
                        char name[QV_SHADER_NAME_SIZE], want[QV_SHADER_NAME_SIZE];
                        ASSERT_EQ(MakeTexturedShaderName(slot, name, sizeof(name)), 0);
                        snprintf(want, sizeof(want), "ps_blend%d_type%d_igcolor%d_igtalpha%d_ach%d.pso", b, t, c, i, a);
                        EXPECT_STREQ(name, want);
                        names.insert(name);
                    }
                }
            }
        }
    }
    EXPECT_EQ(names.size(), (size_t)QV_TEXTURED_SHADER_COUNT);
    for (int t = 0; t < 7; t++) {
        for (int a = 0; a < 2; a++) {
            char name[QV_SHADER_NAME_SIZE], want[QV_SHADER_NAME_SIZE];
            ASSERT_EQ(MakeUntexturedShaderName(UntexturedShaderSlot(t, a), name, sizeof(name)), 0);
            snprintf(want, sizeof(want), "ps_nonetex_type%d_ach%d.pso", t, a);
            EXPECT_STREQ(name, want);
        }
    }
    char name[QV_SHADER_NAME_SIZE];
    EXPECT_EQ(MakeTexturedShaderName(224, name, sizeof(name)), -1);
    // A refused slot leaves an empty string in the buffer, so a caller that uses the name anyway
    // does not meet old contents.
    EXPECT_STREQ(name, "");
    EXPECT_EQ(MakeUntexturedShaderName(14, name, sizeof(name)), -1);
    EXPECT_EQ(MakeTexturedShaderName(0, name, 43), -1);      // the name and its end need 44 bytes
    EXPECT_EQ(MakeTexturedShaderName(0, name, 44), 0);
    // No buffer at all is refused like one that is too short.
    EXPECT_EQ(MakeUntexturedShaderName(0, nullptr, 0), -1);
    EXPECT_EQ(TexturedShaderSlot(4, 0, 0, 0, 0), -1);
    EXPECT_EQ(TexturedShaderSlot(0, 7, 0, 0, 0), -1);
    EXPECT_EQ(UntexturedShaderSlot(0, 2), -1);
}

//------------------------------------------------------------------------------------------------
// Colour values
//------------------------------------------------------------------------------------------------

TEST(ScreenColour, SixteenBitValuesAgainstTheirBitLayout)
{
    COLOR_FORMAT f;
    ASSERT_EQ(MakeScreenColourFormat(16, &f), 0);
    for (int r = 0; r < 256; r++) {
        // Red takes each value, while green and blue go in steps of 3 and 5. This still reaches
        // each of their 6-bit and 5-bit levels and keeps the loop near 1.1 million colours.
        for (int g = 0; g < 256; g += 3) {
            for (int b = 0; b < 256; b += 5) {
                const uint32_t want = (uint32_t)(r >> 3) << 11 | (uint32_t)(g >> 2) << 5 | (uint32_t)(b >> 3);
                ASSERT_EQ(PackScreenColour(&f, r, g, b), want) << r << " " << g << " " << b;
            }
        }
    }
    // All 65536 values are unpacked and packed again. Scaling by 255 / 31 rounds down, yet stays
    // inside the right step: level 30 becomes 246, and 246 >> 3 is 30 again.
    for (uint32_t c = 0; c < 65536; c++) {
        int r, g, b;
        UnpackScreenColour(&f, c, &r, &g, &b);
        ASSERT_EQ(r, (int)((c >> 11) * 255 / 31));
        ASSERT_EQ(g, (int)((c >> 5 & 63) * 255 / 63));
        ASSERT_EQ(b, (int)((c & 31) * 255 / 31));
        ASSERT_EQ(PackScreenColour(&f, r, g, b), c);    // every value comes back
    }
    EXPECT_EQ(PackScreenColour(&f, 255, 255, 255), 0xFFFFu);
    // Channels are clamped before packing: 255, 0, 255 gives 0xF800 | 0x1F. Without the clamp, 300
    // would spill out of its field.
    EXPECT_EQ(PackScreenColour(&f, 300, -4, 1000), 0xF81Fu);
}

TEST(ScreenColour, ThirtyTwoBitValuesSetTheUncoveredBits)
{
    COLOR_FORMAT f;
    ASSERT_EQ(MakeScreenColourFormat(32, &f), 0);
    std::mt19937 random(3);
    for (int i = 0; i < 100000; i++) {
        const int r = (int)(random() % 256), g = (int)(random() % 256), b = (int)(random() % 256);
        const uint32_t c = PackScreenColour(&f, r, g, b);
        // The eight bits that no channel covers come out set, which makes a packed colour opaque
        // when it is read as one with alpha. With eight bits per channel nothing is rounded, so
        // unpacking must return the same numbers.
        ASSERT_EQ(c, 0xFF000000u | (uint32_t)r << 16 | (uint32_t)g << 8 | (uint32_t)b);
        int r2, g2, b2;
        UnpackScreenColour(&f, c, &r2, &g2, &b2);
        ASSERT_EQ(r2, r);
        ASSERT_EQ(g2, g);
        ASSERT_EQ(b2, b);
    }
    EXPECT_EQ(PackScreenColour(&f, 255, 255, 255), 0xFFFFFFFFu);
    EXPECT_EQ(PackScreenColour(&f, 0, 0, 0), 0xFF000000u);
    // Only 16 and 32 bits have a screen layout; other depths are refused.
    EXPECT_EQ(MakeScreenColourFormat(24, &f), -1);
    EXPECT_EQ(MakeScreenColourFormat(8, &f), -1);
}

TEST(ScreenColour, OtherLayoutsKeepTopBitsAndScaleWideFields)
{
    // X1R5G5B5: the spare top bit is set; a 10-bit field scales up.
    COLOR_FORMAT f;
    MakeColorFormat(&f, 16, 0x7C00, 0x03E0, 0x001F, 0, 0, 0, 0);
    EXPECT_EQ(PackScreenColour(&f, 255, 255, 255), 0xFFFFu);
    EXPECT_EQ(PackScreenColour(&f, 0, 0, 0), 0x8000u);
    // Each channel keeps its top five bits: 8 >> 3 is 1 and 16 >> 3 is 2. Bit 15 belongs to no
    // channel and is set as well.
    EXPECT_EQ(PackScreenColour(&f, 8, 16, 255), 0x8000u | 1u << 10 | 2u << 5 | 31u);
    MakeColorFormat(&f, 32, 0x3FF00000, 0x000FFC00, 0x000003FF, 0, 0, 0, 0);
    // In a field wider than eight bits, 255 has to become the full 1023 and not stay 255, or white
    // would be dark. The two uncovered bits on top are set.
    EXPECT_EQ(PackScreenColour(&f, 255, 0, 0), 0xC0000000u | 0x3FF00000u);
    int r, g, b;
    // Reading scales back down and rounds off: 512 * 255 / 1023 gives 127.
    UnpackScreenColour(&f, 0x3FF00000u | 512u, &r, &g, &b);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(b, 512 * 255 / 1023);
}

//------------------------------------------------------------------------------------------------
// Vertices
//------------------------------------------------------------------------------------------------

TEST(Vertices, FormatsHoldWholeVerticesOfTheirSizeInOneBuffer)
{
    struct Case {
        uint32_t fvf;
        int size, is3D;
    } cases[VERTEX_FORMAT_COUNT] = {{0x144, 28, 0}, {0x244, 36, 0}, {0x3C4, 48, 0}, {0x42, 16, 1}, {0x142, 24, 1}};
    for (int i = 0; i < VERTEX_FORMAT_COUNT; i++) {
        const VERTEX_FORMAT_INFO &f = VertexFormats[i];
        EXPECT_EQ(f.Fvf, cases[i].fvf);
        EXPECT_EQ(f.Size, cases[i].size);
        EXPECT_EQ(f.Is3D, cases[i].is3D);
        // The most that fit in 64 KB: the 28-byte format holds 2340, not 2304.
        EXPECT_LE(f.MaxVertices * f.Size, QV_BATCH_BYTES) << i;
        // One vertex more would pass the buffer's size, so the stored count is the largest
        // possible one: 2340 * 28 = 65520 fits, 2341 * 28 = 65548 does not.
        EXPECT_GT((f.MaxVertices + 1) * f.Size, QV_BATCH_BYTES) << i;
    }
    EXPECT_EQ(VertexFormats[VERTEX_FORMAT_2D].MaxVertices, 2340);
    EXPECT_EQ(VertexFormats[VERTEX_FORMAT_2D_TEX].MaxVertices, 1820);
    EXPECT_EQ(VertexFormats[VERTEX_FORMAT_2D_BLEND].MaxVertices, 1365);
    EXPECT_EQ(VertexFormats[VERTEX_FORMAT_3D].MaxVertices, 4096);
    EXPECT_EQ(VertexFormats[VERTEX_FORMAT_3D_TEX].MaxVertices, 2730);
    // The format code fixes the order in memory: 16 bytes of position, the colour, the specular if
    // there is one, then the texture coordinates in pairs of 8 bytes. With the first pair at 24,
    // the third starts at 40. A moved member would be read as something else by the device.
    EXPECT_EQ(offsetof(VERTEX_2D, Colour), 16u);
    EXPECT_EQ(offsetof(VERTEX_2D_BLEND, Specular), 20u);
    EXPECT_EQ(offsetof(VERTEX_2D_BLEND, U3), 40u);
}

TEST(Vertices, QuadsAreTwoTrianglesWithTheirDepthInEveryVertex)
{
    QUAD_CORNERS q = {{0, 10, 0, 10}, {0, 0, 5, 5}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    // Corners are numbered left top, right top, left bottom, right bottom. The two triangles share
    // the diagonal 1-2, and both run the same way round, so culling would treat them alike.
    const int order[6] = {0, 1, 2, 3, 2, 1};
    // The 2D depth is a setting: each draw writes its own.
    for (float depth : {0.2f, 0.7f}) {
        VERTEX_2D v[6];
        // The fill makes any member that is not written stand out in the comparisons below.
        memset(v, 0xCD, sizeof(v));
        WriteQuad2D(&q, 0x80112233u, depth, v);
        VERTEX_2D_TEX t[6];
        memset(t, 0xCD, sizeof(t));
        TEXCOORD_MAP work;
        MakeWorkTextureMap(16, 8, &work);
        WriteQuad2DTex(&q, 0x80112233u, depth, &work, t);
        VERTEX_2D_BLEND bl[6];
        // With a null map for the blend texture, its coordinates are expected to be 0 and not left
        // as they were.
        WriteQuad2DBlend(&q, 0x80112233u, depth, &work, nullptr, bl);
        for (int i = 0; i < 6; i++) {
            const int c = order[i];
            EXPECT_EQ(v[i].X, q.X[c]);
            EXPECT_EQ(v[i].Y, q.Y[c]);
            EXPECT_EQ(v[i].U, q.U[c]);
            EXPECT_EQ(v[i].V, q.V[c]);
            EXPECT_EQ(v[i].Z, depth);
            EXPECT_EQ(v[i].Rhw, 1.0f);
            EXPECT_EQ(v[i].Colour, 0x80112233u);     // vertices 0 and 3 lead their triangles
            EXPECT_EQ(t[i].Z, depth);
            // Quad corners lie half a pixel before the pixel edges, so adding 0.5 gives back the
            // edge before dividing by the texture's size: x 10 in a 16 wide work texture gives
            // 10.5 / 16.
            EXPECT_EQ(t[i].U2, (q.X[c] + 0.5f) / 16.0f);
            EXPECT_EQ(t[i].V2, (q.Y[c] + 0.5f) / 8.0f);
            EXPECT_EQ(bl[i].Specular, 0xFFFFFFFFu);
            EXPECT_EQ(bl[i].U2, t[i].U2);
            EXPECT_EQ(bl[i].U3, 0.0f);
            EXPECT_EQ(bl[i].Rhw, 1.0f);
        }
    }
}

//------------------------------------------------------------------------------------------------
// Image quads, rasterised by the pixel-centre rule
//------------------------------------------------------------------------------------------------

// Pixel (x, y) -> the image pixel it shows.
using PixelMap = std::map<std::pair<int, int>, std::pair<int, int>>;

// Point sampling of an axis-aligned quad: a pixel is drawn when its centre (integer position)
// lies in [first, last) of both spans; the texel is that of the coordinates interpolated there.
// Pieces own textures of texWidth x texHeight starting at their image position.
void Rasterise(const QUAD_CORNERS &q, const IMAGE_PIECE &piece, int texWidth, int texHeight,
               const IMAGE_RECT &scissor, PixelMap *map, int *overdraw)
{
    const double x0 = q.X[0], x1 = q.X[1], y0 = q.Y[0], y1 = q.Y[2];
    // The interpolation below uses one span for x and one for y. That holds only for a quad with
    // upright edges, so this is checked first.
    ASSERT_EQ(q.X[2], q.X[0]);
    ASSERT_EQ(q.X[3], q.X[1]);
    ASSERT_EQ(q.Y[1], q.Y[0]);
    ASSERT_EQ(q.Y[3], q.Y[2]);
    // A mirrored quad has its first corner on the right. The loops need the sorted span, while the
    // interpolation keeps the original corners and so mirrors the texels by itself.
    const double left = std::fmin(x0, x1), right = std::fmax(x0, x1);
    const double top = std::fmin(y0, y1), bottom = std::fmax(y0, y1);
    // A span from 9.5 to 12.5 covers the pixels 10, 11 and 12. An end that falls exactly on a
    // centre leaves that pixel to the neighbour, so quads that touch do not overlap. A span
    // without size runs no loop, so the divisions below never meet a zero width.
    for (int py = (int)std::ceil(top); py < bottom; py++) {
        for (int px = (int)std::ceil(left); px < right; px++) {
            if (px < scissor.Left || px >= scissor.Right || py < scissor.Top || py >= scissor.Bottom) continue;
            const double u = q.U[0] + (px - x0) * (q.U[1] - q.U[0]) / (x1 - x0);
            const double v = q.V[0] + (py - y0) * (q.V[2] - q.V[0]) / (y1 - y0);
            const std::pair<int, int> texel{(int)std::floor(u * texWidth), (int)std::floor(v * texHeight)};
            // The texel is counted inside the piece's own texture, so the piece's position has to
            // be added to name a pixel of the whole image.
            const std::pair<int, int> image{piece.X + texel.first, piece.Y + texel.second};
            // The first quad to reach a pixel keeps it, and each later one is counted. Seams
            // between pieces that draw twice show up this way, though the picture might look
            // right.
            if (!map->emplace(std::make_pair(px, py), image).second) ++*overdraw;
        }
    }
}

// An image split into pieces of at most pieceSide, each in a texture of pieceSide x pieceSide.
std::vector<IMAGE_PIECE> SplitImage(int width, int height, int pieceSide)
{
    std::vector<IMAGE_PIECE> pieces;
    for (int y = 0; y < height; y += pieceSide) {
        for (int x = 0; x < width; x += pieceSide) {
            // The last column and row take what is left over. A 6 x 4 image with side 4 gives
            // pieces 4 and 2 wide, and the second uses only half of its texture, so its right
            // coordinate is 0.5.
            const int w = std::min(pieceSide, width - x), h = std::min(pieceSide, height - y);
            pieces.push_back(IMAGE_PIECE{x, y, w, h, 0.0f, 0.0f, (float)w / pieceSide, (float)h / pieceSide});
        }
    }
    return pieces;
}

PixelMap DrawPieces(const std::vector<IMAGE_PIECE> &pieces, int pieceSide, const IMAGE_PLACEMENT &placement,
                    const IMAGE_RECT &clip, const IMAGE_RECT &scissor, int *overdraw)
{
    PixelMap map;
    for (const IMAGE_PIECE &piece : pieces) {
        QUAD_CORNERS q;
        // Only an answer of 1 means that the corners were filled in. Pieces that clipping removes
        // are passed over.
        if (MakePieceQuad(&piece, &placement, &clip, &q) == 1) {
            Rasterise(q, piece, pieceSide, pieceSide, scissor, &map, overdraw);
        }
    }
    return map;
}

// What a stretched (mirrored) draw of a w x h image over the pixels (x1, y1)-(x2, y2) shows
// inside area: each pixel centre mapped back into the image.
PixelMap ExpectedStretch(int x1, int y1, int x2, int y2, int w, int h, const IMAGE_RECT &area)
{
    PixelMap map;
    const int left = std::min(x1, x2), right = std::max(x1, x2), top = std::min(y1, y2), bottom = std::max(y1, y2);
    for (int py = std::max(top, area.Top); py < std::min(bottom, area.Bottom); py++) {
        for (int px = std::max(left, area.Left); px < std::min(right, area.Right); px++) {
            // The division uses the corners as given, not sorted, so a mirrored draw counts
            // backwards. From 16 to 10 with a 6 wide image, pixel 10 gives (10.5 - 16) / -6 * 6 =
            // 5.5, which is image column 5.
            const double fx = (px + 0.5 - x1) / (double)(x2 - x1), fy = (py + 0.5 - y1) / (double)(y2 - y1);
            map[{px, py}] = {(int)std::floor(fx * w), (int)std::floor(fy * h)};
        }
    }
    return map;
}

TEST(ImageQuads, OnePixelLeftOfTheAreaLosesItsLeftColumnAndUExactly)
{
    const IMAGE_RECT area = {10, 10, 100, 100};
    const IMAGE_PIECE piece = {0, 0, 4, 4, 0.0f, 0.0f, 1.0f, 1.0f};
    IMAGE_PLACEMENT placement;
    // The image starts at x 9 and the area at 10, so one of four columns is cut off. The left edge
    // moves to 10 - 0.5 and u to 1 / 4. Quarters are exact in floats, which allows the exact
    // comparisons.
    PlaceImage(9, 20, 13, 24, 4, 4, &placement);
    QUAD_CORNERS q;
    ASSERT_EQ(MakePieceQuad(&piece, &placement, &area, &q), 1);
    EXPECT_EQ(q.X[0], 9.5f);
    EXPECT_EQ(q.X[1], 12.5f);
    EXPECT_EQ(q.U[0], 0.25f);
    EXPECT_EQ(q.U[2], 0.25f);
    EXPECT_EQ(q.U[1], 1.0f);
    EXPECT_EQ(q.Y[0], 19.5f);
    EXPECT_EQ(q.V[0], 0.0f);
    EXPECT_EQ(q.V[2], 1.0f);
    PixelMap map;
    int overdraw = 0;
    Rasterise(q, piece, 4, 4, area, &map, &overdraw);
    // Three columns of four rows are left, and each must still show the texel it showed before the
    // cut.
    EXPECT_EQ(map.size(), 12u);
    for (int y = 0; y < 4; y++) {
        for (int x = 1; x < 4; x++) {
            EXPECT_EQ(map.at({9 + x, 20 + y}), std::make_pair(x, y));
        }
    }
}

TEST(ImageQuads, PlacementsShowEachPixelOnceInsideTheArea)
{
    const IMAGE_RECT area = {5, 7, 60, 50};
    struct Case {
        int x1, y1, x2, y2;      // the image's left-top and right-bottom corners
    } cases[] = {
        // Inside, over corners, stretched; mirrored either way and clipped; shrunk, covering the
        // area, outside; touching the area's corners.
        {10, 10, 16, 14},   {3, 5, 9, 9},       {58, 47, 64, 51},   {10, 10, 22, 18},
        {16, 10, 10, 14},   {10, 14, 16, 10},   {7, 6, 1, 14},      {63, 48, 51, 40},
        {10, 10, 14, 30},   {-20, -20, 100, 100}, {60, 10, 66, 14}, {10, 50, 16, 54},
        {5, 7, 11, 11},     {54, 46, 60, 50},
    };
    // Side 8 keeps the 6 x 4 image whole in a texture larger than itself, 4 splits it into widths
    // 4 and 2, and 3 splits it both ways with a last row one pixel high.
    for (int side : {8, 4, 3}) {
        const std::vector<IMAGE_PIECE> pieces = SplitImage(6, 4, side);
        for (const Case &c : cases) {
            IMAGE_PLACEMENT placement;
            PlaceImage(c.x1, c.y1, c.x2, c.y2, 6, 4, &placement);
            int overdraw = 0;
            // The scissor is left wide open, so it cannot hide pixels outside the area. The
            // clipping must come from the quads alone.
            const IMAGE_RECT everything = {-1000, -1000, 1000, 1000};
            const PixelMap got = DrawPieces(pieces, side, placement, area, everything, &overdraw);
            EXPECT_EQ(overdraw, 0) << c.x1 << "," << c.y1 << " side " << side;
            EXPECT_EQ(got, ExpectedStretch(c.x1, c.y1, c.x2, c.y2, 6, 4, area)) << c.x1 << "," << c.y1 << " - " << c.x2
                                                                               << "," << c.y2 << " side " << side;
        }
    }
}

TEST(ImageQuads, PiecesOutsideOrWithoutSizeAreSkipped)
{
    const IMAGE_RECT area = {0, 0, 10, 10};
    const IMAGE_PIECE piece = {0, 0, 4, 4, 0.0f, 0.0f, 1.0f, 1.0f};
    IMAGE_PLACEMENT placement;
    QUAD_CORNERS q;
    // The first four rectangles touch one side of the area each without reaching into it, which
    // must count as outside. The fifth has no width.
    for (const IMAGE_RECT &r : {IMAGE_RECT{10, 0, 14, 4}, IMAGE_RECT{-4, 0, 0, 4}, IMAGE_RECT{0, 10, 4, 14},
                                IMAGE_RECT{0, -4, 4, 0}, IMAGE_RECT{3, 3, 3, 7}}) {
        PlaceImage(r.Left, r.Top, r.Right, r.Bottom, 4, 4, &placement);
        EXPECT_EQ(MakePieceQuad(&piece, &placement, &area, &q), 0) << r.Left << "," << r.Top;
    }
    PlaceImage(0, 0, 4, 4, 4, 4, &placement);
    const IMAGE_PIECE empty = {0, 0, 0, 4, 0.0f, 0.0f, 1.0f, 1.0f};
    EXPECT_EQ(MakePieceQuad(&empty, &placement, &area, &q), 0);
    // An area without pixels removes a piece that would otherwise be drawn in full.
    const IMAGE_RECT nothing = {5, 5, 5, 9};
    EXPECT_EQ(MakePieceQuad(&piece, &placement, &nothing, &q), 0);
}

// DrawImagePart cuts on the CPU: the same pixels as drawing the whole image with the draw area
// narrowed to the part, without touching the area (the scissor stays the draw area).
TEST(ImageQuads, PartDrawEqualsTheWholeImageUnderANarrowedArea)
{
    std::mt19937 random(5);
    const IMAGE_RECT area = {4, 6, 70, 60};
    // With side 16 the 11 x 9 image is a single piece; with side 5 it is six, so the part also
    // cuts across seams.
    for (int side : {16, 5}) {
        const int w = 11, h = 9;
        const std::vector<IMAGE_PIECE> pieces = SplitImage(w, h, side);
        for (int trial = 0; trial < 400; trial++) {
            const int x = (int)(random() % 90) - 10, y = (int)(random() % 80) - 10;
            // The source starts from one pixel before the image to one at its end, and the part
            // can be larger than the image. Pixels outside the image must stay undrawn in both
            // ways of drawing.
            const int srcX = (int)(random() % (w + 2)) - 1, srcY = (int)(random() % (h + 2)) - 1;
            const int pw = 1 + (int)(random() % 12), ph = 1 + (int)(random() % 10);
            const int mirror = (int)(random() % 2);
            IMAGE_PLACEMENT placement;
            IMAGE_RECT clip;
            // Returns 1 when there is something to draw, 0 when nothing of the part is visible and
            // -1 for a size that is not positive. The sizes here are at least 1, so a refusal
            // would be a failure.
            const int draw = PlaceImagePart(x, y, srcX, srcY, pw, ph, w, h, mirror, &area, &placement, &clip);
            ASSERT_GE(draw, 0);
            int overdraw = 0;
            PixelMap got;
            if (draw == 1) got = DrawPieces(pieces, side, placement, clip, area, &overdraw);
            EXPECT_EQ(overdraw, 0);

            // The narrowed-area way: the whole image placed, the area narrowed to the part.
            IMAGE_RECT narrowed = {std::max(x, area.Left), std::max(y, area.Top), std::min(x + pw, area.Right),
                                   std::min(y + ph, area.Bottom)};
            PixelMap want;
            if (narrowed.Left < narrowed.Right && narrowed.Top < narrowed.Bottom) {
                // When mirrored, image column c shows at left + w - 1 - c. For column srcX to land
                // on the part's last pixel x + pw - 1, left has to be x + srcX + pw - w. With w
                // 11, x 20, srcX 3 and pw 4 this is 16, and column 3 shows at 23.
                const int left = mirror ? x + srcX + pw - w : x - srcX, top = y - srcY;
                IMAGE_PLACEMENT whole;
                if (mirror) {
                    PlaceImage(left + w, top, left, top + h, w, h, &whole);
                } else {
                    PlaceImage(left, top, left + w, top + h, w, h, &whole);
                }
                const IMAGE_RECT everything = {-1000, -1000, 1000, 1000};
                // Here the quads are not clipped at all and the narrowed area acts as the scissor,
                // the opposite of the part draw above. Both must leave the same pixels.
                want = DrawPieces(pieces, side, whole, everything, narrowed, &overdraw);
            }
            ASSERT_EQ(got, want) << "part (" << x << "," << y << ") src (" << srcX << "," << srcY << ") " << pw << "x"
                                 << ph << " mirror " << mirror << " side " << side;
            // And the part shows its own pixels: mirrored in place when asked.
            for (const auto &p : got) {
                // Checks the result against the request itself, since both ways could agree on a
                // wrong place. Mirrored, the part's first pixel shows its last source column, srcX
                // + pw - 1.
                const int ix = mirror ? srcX + pw - 1 - (p.first.first - x) : srcX + p.first.first - x;
                EXPECT_EQ(p.second, std::make_pair(ix, srcY + p.first.second - y));
            }
        }
    }
    IMAGE_PLACEMENT placement;
    IMAGE_RECT clip;
    EXPECT_EQ(PlaceImagePart(0, 0, 0, 0, 0, 5, 10, 10, 0, &area, &placement, &clip), -1);
    EXPECT_EQ(PlaceImagePart(0, 0, 0, 0, 5, -1, 10, 10, 0, &area, &placement, &clip), -1);
    // A valid part that lies beyond the area is no error. It gives 0, and there is simply nothing
    // to draw.
    EXPECT_EQ(PlaceImagePart(200, 0, 0, 0, 5, 5, 10, 10, 0, &area, &placement, &clip), 0);
}

TEST(ImageQuads, FreeQuadCornersInterpolateBilinearlyAndPiecesShareTheirEdges)
{
    // The caller's corners go round the quad, while the corners in a QUAD_CORNERS go row by row.
    // The third and fourth therefore change places, which the weights below take into account.
    const float corners[4][2] = {{10.0f, 20.0f}, {50.0f, 18.0f}, {58.0f, 70.0f}, {6.0f, 64.0f}};   // LT RT RB LB
    const std::vector<IMAGE_PIECE> pieces = SplitImage(10, 6, 4);
    std::map<std::pair<int, int>, std::pair<float, float>> at;    // image corner -> position
    for (const IMAGE_PIECE &piece : pieces) {
        QUAD_CORNERS q;
        ASSERT_EQ(MakePieceFreeQuad(&piece, 10, 6, corners, &q), 1);
        const int xs[4] = {piece.X, piece.X + piece.Width, piece.X, piece.X + piece.Width};
        const int ys[4] = {piece.Y, piece.Y, piece.Y + piece.Height, piece.Y + piece.Height};
        for (int i = 0; i < 4; i++) {
            const double s = xs[i] / 10.0, t = ys[i] / 6.0;
            // Each corner's weight is the product of the distances to the opposite sides, so at s
            // = 1 and t = 1 only 58, the right bottom corner, remains. The positions are used as
            // given, without the half-pixel shift of upright images.
            const double x = (1 - s) * (1 - t) * 10 + s * (1 - t) * 50 + s * t * 58 + (1 - s) * t * 6;
            const double y = (1 - s) * (1 - t) * 20 + s * (1 - t) * 18 + s * t * 70 + (1 - s) * t * 64;
            EXPECT_NEAR(q.X[i], x, 1e-4);
            EXPECT_NEAR(q.Y[i], y, 1e-4);
            EXPECT_EQ(q.U[i], i % 2 ? piece.U2 : piece.U1);
            EXPECT_EQ(q.V[i], i / 2 ? piece.V2 : piece.V1);
            const auto key = std::make_pair(xs[i], ys[i]);
            // The first piece to reach an image corner records its position, and later ones must
            // match it exactly and not just nearly. A difference in the last bit could open a gap
            // between two pieces.
            const auto found = at.find(key);
            if (found == at.end()) {
                at[key] = {q.X[i], q.Y[i]};
            } else {   // no crack: a corner shared by pieces lands on the same float
                EXPECT_EQ(found->second.first, q.X[i]);
                EXPECT_EQ(found->second.second, q.Y[i]);
            }
        }
    }
    QUAD_CORNERS q;
    // An image without width has no fractions to place a piece by, so it is skipped.
    EXPECT_EQ(MakePieceFreeQuad(&pieces[0], 0, 6, corners, &q), 0);
}

//------------------------------------------------------------------------------------------------
// Rectangles
//------------------------------------------------------------------------------------------------

// The pixels (with their count) the quads of a rectangle cover.
std::map<std::pair<int, int>, int> Coverage(const QUAD_CORNERS *quads, int count)
{
    std::map<std::pair<int, int>, int> covered;
    // A placeholder piece, as only the covered pixels are wanted and the texel found for them is
    // dropped.
    const IMAGE_PIECE none = {0, 0, 1, 1, 0, 0, 0, 0};
    for (int i = 0; i < count; i++) {
        PixelMap map;
        int overdraw = 0;
        Rasterise(quads[i], none, 1, 1, IMAGE_RECT{-1000, -1000, 1000, 1000}, &map, &overdraw);
        // Each quad gets its own map, so a pixel covered by two quads is counted twice. With
        // blending on, such a pixel in the corner of an outline would come out stronger.
        for (const auto &p : map) covered[p.first]++;
    }
    return covered;
}

TEST(Rectangles, FilledAndOutlinedCoverTheirPixelsOnce)
{
    const IMAGE_RECT area = {10, 10, 50, 40};
    struct Case {
        // Besides plain and swapped corners, the cases hold the outlines where opposite sides
        // meet: one pixel wide or high, 2 x 2, a single pixel and 3 x 2. Then come rectangles that
        // are cut, that surround the area, lie outside it or have no width.
        int x1, y1, x2, y2;
    } cases[] = {{12, 12, 20, 18}, {20, 18, 12, 12}, {12, 12, 13, 18}, {12, 12, 20, 13}, {12, 12, 14, 14},
                 {12, 12, 13, 13}, {12, 12, 15, 14}, {5, 5, 30, 30},   {0, 0, 100, 100}, {45, 35, 60, 60},
                 {60, 10, 70, 20}, {12, 12, 12, 20}};
    for (const Case &c : cases) {
        const int l = std::min(c.x1, c.x2), r = std::max(c.x1, c.x2);
        const int t = std::min(c.y1, c.y2), b = std::max(c.y1, c.y2);
        for (int fill = 0; fill < 2; fill++) {
            QUAD_CORNERS quads[4];
            const int count = MakeRectangleQuads(c.x1, c.y1, c.x2, c.y2, fill, &area, quads);
            ASSERT_LE(count, fill ? 1 : 4);
            std::map<std::pair<int, int>, int> want;
            for (int y = std::max(t, area.Top); y < std::min(b, area.Bottom); y++) {
                for (int x = std::max(l, area.Left); x < std::min(r, area.Right); x++) {
                    // The border belongs to the rectangle before clipping. A side outside the area
                    // is not replaced by a line along the area's edge, so an outline around the
                    // whole area draws nothing.
                    const bool border = x == l || x == r - 1 || y == t || y == b - 1;
                    if (fill || border) want[{x, y}] = 1;
                }
            }
            EXPECT_EQ(Coverage(quads, count), want)
                << c.x1 << "," << c.y1 << "-" << c.x2 << "," << c.y2 << " fill " << fill;
        }
    }
}

TEST(Rectangles, ColourIsSplitScaledAndTakesTheVertexAlpha)
{
    COLOR_FORMAT f16, f32;
    MakeScreenColourFormat(16, &f16);
    MakeScreenColourFormat(32, &f32);
    DRAW_SETTINGS s;
    ResetDrawSettings(&s, 100, 100);
    EXPECT_EQ(RectangleVertexColour(&f32, 0xFF102030u, &s), 0xFF102030u);
    EXPECT_EQ(RectangleVertexColour(&f16, 0xFFFFu, &s), 0xFFFFFFFFu);
    // Blue is scaled away entirely and blend mode 1 brings in the parameter as alpha, so all four
    // bytes of the result differ in where they come from.
    StoreDrawColourScale(&s, 128, 255, 0, 0);
    StoreBlendDrawMode(&s, 1, 77, 0);
    // 0xC86432 splits into 200, 100 and 50. Red becomes 200 * 128 / 255 = 100, green stays 100,
    // blue turns to 0, and the colour's own top byte gives way to 77.
    EXPECT_EQ(RectangleVertexColour(&f32, 0xFFC86432u, &s), 77u << 24 | (200u * 128 / 255) << 16 | 100u << 8);
    const uint32_t c16 = PackScreenColour(&f16, 255, 128, 64);
    // The 16-bit colour is unpacked before it is scaled. Green 128 is stored as level 32 of 63 and
    // comes back as 129, not 128.
    EXPECT_EQ(RectangleVertexColour(&f16, c16, &s), 77u << 24 | (255u * 128 / 255) << 16 | (32u * 255 / 63) << 8);
}

//------------------------------------------------------------------------------------------------
// Batch and subtraction
//------------------------------------------------------------------------------------------------

TEST(Batch, FlushesOnChangeOfKindFormatOrTypeAndWhenFull)
{
    const int TL = QV_D3DPT_TRIANGLELIST;
    // Draws are gathered while the kind, the format and the primitive type stay the same and the
    // vertices fit. An answer of 1 asks for the batch to be drawn first, 0 lets the new vertices
    // join, and -1 refuses the request: more vertices than an empty buffer holds, an unknown
    // format or a negative count.
    struct Case {
        DRAW_BATCH batch;
        int format, type, count, flush;
    } cases[] = {
        {{0, 0, TL, 0}, 1, TL, 6, 0},          {{1, 3, TL, 0}, 0, TL, 6, 0},        // empty: nothing to flush
        {{0, 1, TL, 6}, 1, TL, 6, 0},          {{0, 1, TL, 6}, 0, TL, 6, 1},
        {{0, 1, TL, 6}, 1, QV_D3DPT_LINELIST, 2, 1}, {{1, 3, TL, 6}, 1, TL, 6, 1},
        {{1, 3, TL, 6}, 4, TL, 6, 1},          {{0, 0, TL, 2334}, 0, TL, 6, 0},     // exactly full still fits
        {{0, 0, TL, 2335}, 0, TL, 6, 1},       {{0, 1, TL, 1814}, 1, TL, 6, 0},
        {{0, 1, TL, 1815}, 1, TL, 6, 1},       {{0, 0, TL, 0}, 0, TL, 2341, -1},
        {{0, 0, TL, 0}, 5, TL, 6, -1},         {{0, 0, TL, 0}, 0, TL, -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BatchNeedsFlush(&c.batch, c.format, c.type, c.count), c.flush)
            << c.batch.Format << " " << c.batch.Count << " + " << c.count;
    }
}

TEST(Batch, PrimitiveCountsByType)
{
    // Points, line lists and triangle lists divide the vertices and drop an incomplete rest, so 8
    // vertices make 2 triangles. Strips and fans need one or two vertices to begin with, and too
    // few give 0 and not a negative count. Types outside 1 to 6 also give 0.
    struct Case {
        int type, vertices, primitives;
    } cases[] = {{1, 7, 7}, {2, 7, 3}, {3, 7, 6}, {4, 9, 3}, {4, 8, 2}, {5, 7, 5}, {6, 7, 5},
                 {3, 0, 0}, {5, 1, 0}, {6, 0, 0}, {0, 9, 0}, {7, 9, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(CountPrimitives(c.type, c.vertices), c.primitives) << c.type << " " << c.vertices;
    }
}

// Direct3D's blend equation on one channel with the factors the table names.
double Blend(const BLEND_ROW &row, double src, double srcAlpha, double dest)
{
    // A factor the model does not know, such as the KEEP of a row without blending, fails the
    // test. Such a row has no equation to compute.
    auto factor = [&](int f) {
        switch (f) {
        case ZERO: return 0.0;
        case ONE: return 1.0;
        case SRCCOLOR: return src;
        case SRCALPHA: return srcAlpha;
        case INVSRCALPHA: return 1 - srcAlpha;
        case INVDESTCOLOR: return 1 - dest;
        default: ADD_FAILURE() << "factor " << f; return 0.0;
        }
    };
    const double s = src * factor(row.SrcBlend), d = dest * factor(row.DestBlend);
    // The reversed operation takes the source from the destination, and the result is cut to 0 to
    // 1 as in a target with limited range. The emulation depends on that cut.
    return Sat(row.BlendOp == REVSUBTRACT ? d - s : s + d);
}

TEST(Subtraction, PassesThroughTheBlendTableSubtractTheSource)
{
    // The passes are needed only for mode 3 and only when the device has no subtraction of its
    // own.
    EXPECT_EQ(NeedsSubtractEmulation(3, 0), 1);
    EXPECT_EQ(NeedsSubtractEmulation(3, 1), 0);
    EXPECT_EQ(NeedsSubtractEmulation(2, 0), 0);
    std::mt19937 random(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 1000; trial++) {
        // The parameter is rounded to a step of 1 / 255, as it is set as a whole number from 0 to
        // 255.
        const double dest = u(random), src = u(random), param = std::floor(u(random) * 256) / 255;
        double value = dest;
        int restored = -1;
        // The passes run in table order on one value, each reading what the one before it left, as
        // successive draws do on the target.
        for (const SUBTRACT_PASS &pass : SubtractPasses) {
            const double alpha = pass.BlendParam == QV_SUBTRACT_APPLICATION_PARAM ? param : pass.BlendParam / 255.0;
            BLEND_INPUTS in = {pass.BlendMode, 0, 0, 0, 0, 0, -1, 0};
            BLEND_STATE st;
            ASSERT_EQ(DecideBlendState(&in, &st), 0);
            if (pass.Action == SUBTRACT_FILL_WHITE) {
                EXPECT_EQ(pass.WhiteScale, 1);
                // White through a row with INVDESTCOLOR and ZERO turns v into 1 - v. Adding the
                // source between two such fills subtracts it in the end: 0.8 with source 0.5 at
                // 0.4 goes to 0.2, then 0.4, then 0.6. The cut at 1 in the middle is what keeps
                // the result from going below 0.
                value = Blend(BlendTable[st.Row], 1.0, alpha, value);
            } else if (pass.Action == SUBTRACT_DRAW) {
                value = Blend(BlendTable[st.Row], src, alpha, value);
            } else {
                // This pass draws nothing. It puts the application's own mode and parameter back,
                // and without it the settings of the last pass would stay in force for later
                // draws.
                restored = pass.BlendMode;
                EXPECT_EQ(pass.BlendParam, QV_SUBTRACT_APPLICATION_PARAM);
            }
        }
        EXPECT_EQ(restored, 3);
        EXPECT_NEAR(value, std::max(0.0, dest - src * param), 1e-12);
        // The device's own operation gives the same.
        BLEND_INPUTS in = {3, 0, 0, 0, 1, 0, -1, 0};
        BLEND_STATE st;
        DecideBlendState(&in, &st);
        // Row 16 subtracts in one step. Both ways must agree, so that a picture does not depend on
        // the device.
        EXPECT_NEAR(Blend(BlendTable[st.Row], src, param, dest), std::max(0.0, dest - src * param), 1e-12);
    }
}

TEST(Subtraction, TouchedRectangleHoldsEveryDrawnPixelInsideTheArea)
{
    const IMAGE_RECT area = {10, 10, 50, 40};
    std::mt19937 random(13);
    for (int trial = 0; trial < 300; trial++) {
        const int x1 = (int)(random() % 70) - 10, y1 = (int)(random() % 60) - 10;
        // The second corner can lie up to 10 pixels before the first or coincide with it, so
        // mirrored and empty placements occur as well.
        const int x2 = x1 + (int)(random() % 30) - 10, y2 = y1 + (int)(random() % 30) - 10;
        const IMAGE_PIECE piece = {0, 0, 4, 4, 0.0f, 0.0f, 1.0f, 1.0f};
        IMAGE_PLACEMENT placement;
        PlaceImage(x1, y1, x2, y2, 4, 4, &placement);
        QUAD_CORNERS q;
        // A quad that was clipped away has no corners to measure.
        if (MakePieceQuad(&piece, &placement, &area, &q) == 0) continue;
        IMAGE_RECT touched;
        ASSERT_EQ(TouchedRectOfQuads(&q, 1, &area, &touched), 0);
        EXPECT_GE(touched.Left, area.Left);
        EXPECT_LE(touched.Right, area.Right);
        EXPECT_GE(touched.Top, area.Top);
        EXPECT_LE(touched.Bottom, area.Bottom);
        PixelMap map;
        int overdraw = 0;
        Rasterise(q, piece, 4, 4, area, &map, &overdraw);
        // The rectangle may be larger than what is drawn but never smaller: a drawn pixel outside
        // it would be missed by the passes that fill the rectangle with white.
        for (const auto &p : map) {
            const int x = p.first.first, y = p.first.second;
            EXPECT_TRUE(x >= touched.Left && x < touched.Right && y >= touched.Top && y < touched.Bottom) << x << "," << y;
        }
    }
    QUAD_CORNERS outside = {{500, 510, 500, 510}, {500, 500, 510, 510}, {}, {}};
    IMAGE_RECT touched;
    // Quads beyond the area and a list without quads both touch nothing, and -1 tells the caller
    // so.
    EXPECT_EQ(TouchedRectOfQuads(&outside, 1, &area, &touched), -1);
    EXPECT_EQ(TouchedRectOfQuads(&outside, 0, &area, &touched), -1);
    // A corner that is not a number cannot widen the rectangle past the area.
    QUAD_CORNERS broken = {{NAN, 30, 20, 30}, {20, 20, NAN, 30}, {}, {}};
    ASSERT_EQ(TouchedRectOfQuads(&broken, 1, &area, &touched), 0);
    EXPECT_GE(touched.Left, area.Left);
    EXPECT_LE(touched.Right, area.Right);
    EXPECT_GE(touched.Top, area.Top);
    EXPECT_LE(touched.Bottom, area.Bottom);
}

//------------------------------------------------------------------------------------------------
// 2D camera
//------------------------------------------------------------------------------------------------

// A world point through view, projection and viewport, divided by w.
void ToScreen(const CAMERA_2D &c, float x, float y, float z, float *sx, float *sy, float *sz)
{
    MAT44F vp, all;
    // Points are rows multiplied from the left, so the matrices are joined in the order in which
    // they act: view, projection, viewport. The inverse order would describe another
    // transformation.
    MatrixMultiply(&vp, &c.View, &c.Projection);
    MatrixMultiply(&all, &vp, &c.Viewport);
    const float in[4] = {x, y, z, 1.0f};
    float out[4];
    VecTransform4(out, in, &all);
    *sx = out[0] / out[3];
    *sy = out[1] / out[3];
    *sz = out[2] / out[3];
}

TEST(Camera2D, PlaneZeroCoversTheTargetExactly)
{
    for (const auto &size : {std::make_pair(640, 480), std::make_pair(320, 240), std::make_pair(1000, 300),
                             std::make_pair(1, 1)}) {
        const int w = size.first, h = size.second;
        CAMERA_2D c;
        ASSERT_EQ(Make2DCamera(w, h, &c), 0);
        // The distance at which a view of 60 degrees sees exactly the target's height on the plane
        // z = 0: half the height over the tangent of 30 degrees. For 480 rows that is about 415.7.
        const double distance = h / 2.0 / std::tan(Pi / 6);
        EXPECT_NEAR(c.Position.z, -distance, distance * 1e-6);
        EXPECT_EQ(c.Position.x, w / 2.0f);
        EXPECT_EQ(c.Target.z, 0.0f);
        EXPECT_NEAR(c.NearZ, distance * 0.1, distance * 1e-6);
        EXPECT_NEAR(c.FarZ, distance + 20000, 1e-2);
        EXPECT_EQ(c.FieldOfView, 1.0471976f);
        // The aspect is height over width here, 0.75 for 640 x 480, the inverse of the more common
        // form.
        EXPECT_FLOAT_EQ(c.Aspect, (float)h / w);
        // World y runs up, the target's rows down.
        for (const auto &p : {std::make_pair(0.0f, 0.0f), std::make_pair((float)w, 0.0f),
                              std::make_pair((float)w, (float)h), std::make_pair(w * 0.25f, h * 0.75f)}) {
            float sx, sy, sz;
            ToScreen(c, p.first, p.second, 0.0f, &sx, &sy, &sz);
            // One world unit is one pixel on this plane. The allowed error grows with the target's
            // size, because the float rounding does too.
            EXPECT_NEAR(sx, p.first, 1e-3 * w) << w << "x" << h;
            // World y 0 lands on the bottom edge, row h, and world y h on row 0.
            EXPECT_NEAR(sy, h - p.second, 1e-3 * h) << w << "x" << h;
            EXPECT_GT(sz, 0.0f);
            EXPECT_LT(sz, 1.0f);
        }
        MAT44F product;
        // The stored inverse has to undo the viewport, so their product is compared with the
        // identity matrix.
        MatrixMultiply(&product, &c.Viewport, &c.InverseViewport);
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < 4; j++) EXPECT_NEAR(product.m[i][j], i == j ? 1.0f : 0.0f, 1e-6);
        }
    }
    CAMERA_2D c;
    // A size of zero or less is refused, as no distance and no aspect can be derived from it.
    EXPECT_EQ(Make2DCamera(0, 480, &c), -1);
    EXPECT_EQ(Make2DCamera(640, -1, &c), -1);
}

TEST(Camera2D, AreaViewportMapsProjectedCornersToTheArea)
{
    const IMAGE_RECT area = {100, 50, 300, 450};
    MAT44F v, inv;
    ASSERT_EQ(MakeAreaViewport(&area, &v, &inv), 0);
    // The left top and right bottom corners of the projected square, where y points up. The first
    // must land on the area's left top and the second on its right bottom.
    const float corners[2][4] = {{-1, 1, 0, 1}, {1, -1, 0, 1}};
    float out[4], back[4];
    VecTransform4(out, corners[0], &v);
    EXPECT_FLOAT_EQ(out[0], 100.0f);
    EXPECT_FLOAT_EQ(out[1], 50.0f);
    // Sending the point back through the inverse must give the projected corner again. This checks
    // the offsets as well as the scales.
    VecTransform4(back, out, &inv);
    EXPECT_NEAR(back[0], -1.0f, 1e-6);
    EXPECT_NEAR(back[1], 1.0f, 1e-6);
    VecTransform4(out, corners[1], &v);
    EXPECT_FLOAT_EQ(out[0], 300.0f);
    EXPECT_FLOAT_EQ(out[1], 450.0f);
    // An area without width would make the x scale 0, and such a matrix has no inverse, so it is
    // refused.
    const IMAGE_RECT empty = {5, 5, 5, 10};
    EXPECT_EQ(MakeAreaViewport(&empty, &v, &inv), -1);
}

}  // namespace
