// The glyph arithmetic: cell and texture sizes as one table, cells inside their texture, the
// supersampling reduction against box sums taken bit by bit, the edge pass against a dilation
// computed from each edge pixel's side, the level formulas, the texel and memory encodings
// against their definitions, the metrics and the height correction. Random glyphs come from a
// fixed seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "QvGlyph.h"

namespace {

// The tables are filled again before each test, so InitializeGlyphTables has to be repeatable
// within one process.
class Glyphs : public testing::Test {
protected:
    void SetUp() override { InitializeGlyphTables(); }
};

//------------------------------------------------------------------------------------------------
// Sizes
//------------------------------------------------------------------------------------------------

TEST_F(Glyphs, CellAndTextureSizes)
{
    // The first five members are inputs, the rest the expected results. MaxCharWidth and TmHeight
    // are in the enlarged pixels of Scale, and a Wanted of 0 leaves the count to the layout
    // function.
    struct CASE {
        int MaxCharWidth, TmHeight, Scale, Edge;
        int Wanted;
        int CellSize, LineHeight;
        int Width, Height, Cells, PerColumn;
    } cases[] = {
        // 16 px: width 8 + 4 -> 16, line 17 + 1 -> 18: cell 18; 511 / 18 = 28 per side.
        {8, 17, 1, 0, 0, 18, 18, 512, 512, 784, 28},
        // Cells that divide 512 exactly lose the last row and column to the one-pixel margin.
        {12, 15, 1, 0, 0, 16, 16, 512, 512, 961, 31},
        {56, 63, 1, 0, 0, 64, 64, 512, 512, 49, 7},
        // Edge 2 adds 4 to both: 24 wide, 26 high.
        {16, 21, 1, 2, 0, 26, 26, 512, 512, 361, 19},
        // Supersampled metrics are divided first: 64 / 4 + 4 = 20 -> 24, 68 / 4 + 1 = 18.
        {64, 68, 4, 0, 0, 24, 18, 512, 512, 441, 21},
        // A large cell grows the texture until 10 cells fit: height, width, height...
        {200, 230, 1, 0, 0, 232, 232, 1024, 1024, 16, 4},
        // A wanted count: the smallest square of a power of two with room for it.
        {8, 17, 1, 0, 4, 18, 18, 64, 64, 9, 3},
        {8, 17, 1, 0, 100, 18, 18, 256, 256, 196, 14},
        // Never more than 2024 cells.
        {4, 7, 1, 0, 0, 8, 8, 512, 512, 2024, 63},
        {4, 7, 1, 0, 5000, 8, 8, 512, 512, 2024, 63},
    };
    for (const CASE &c : cases) {
        SCOPED_TRACE(testing::Message() << c.MaxCharWidth << "/" << c.TmHeight << " wanted " << c.Wanted);
        // Cells are square, with the larger of the rounded width and the line height as their
        // side. In the supersampled case the width wins, 24 against 18; in the first case the line
        // height does, 18 against 16.
        const int cell = ComputeGlyphCellSize(c.MaxCharWidth, c.TmHeight, c.Scale, c.Edge);
        EXPECT_EQ(cell, c.CellSize);
        EXPECT_EQ(ComputeGlyphLineHeight(c.TmHeight, c.Scale, c.Edge), c.LineHeight);
        GLYPH_CACHE_LAYOUT layout;
        ASSERT_EQ(ComputeTextureCacheLayout(cell, c.Wanted, 0, &layout), 0);
        EXPECT_EQ(layout.Width, c.Width);
        EXPECT_EQ(layout.Height, c.Height);
        EXPECT_EQ(layout.CellCount, c.Cells);
        EXPECT_EQ(layout.CellsPerColumn, c.PerColumn);
        // A wanted count is a minimum, met up to the limit of 2024: asking for 4 gives 9, because
        // a 64-pixel square has room for three per side.
        EXPECT_GE(layout.CellCount, std::min(c.Wanted, 2024));
    }
}

// Every cell of every layout lies inside its texture, its last pixel included.
TEST_F(Glyphs, EveryCellLiesInsideItsTexture)
{
    // Goes through the even sizes from 8 to 300, so both small cells at the count limit and cells
    // that force a larger texture are covered.
    for (int cell = 8; cell <= 300; cell += 2) {
        for (int wanted : {0, 1, 7, 10, 64, 500, 2024}) {
            GLYPH_CACHE_LAYOUT layout;
            ASSERT_EQ(ComputeTextureCacheLayout(cell, wanted, 0, &layout), 0);
            ASSERT_GE(layout.CellCount, 1);
            for (int c = 0; c < layout.CellCount; c++) {
                // The 1 asks for the one-pixel margin. With cells of 16, a 32nd column would end
                // at 1 + 32 * 16 = 513, past a width of 512, so only 31 fit.
                int x = 0, y = 0;
                GlyphCellOrigin(&layout, cell, c, 1, &x, &y);
                ASSERT_GE(x, 1);
                ASSERT_LE(x + cell, layout.Width) << cell << " " << wanted << " " << c;
                ASSERT_LE(y + cell, layout.Height) << cell << " " << wanted << " " << c;
            }
        }
    }
}

TEST_F(Glyphs, MemoryCacheSizes)
{
    // Left to itself, the count falls as cells grow: 2024 at 8, 1011 at 18, and 20 at both 128 and
    // 200, so it doesn't drop further for large cells. A wanted count is used as given up to 2024.
    struct CASE {
        int Cell, Wanted, Cells;
    } cases[] = {{18, 0, 1011}, {8, 0, 2024}, {200, 0, 20}, {128, 0, 20}, {16, 30, 30}, {16, 3000, 2024}};
    for (const CASE &c : cases) {
        GLYPH_CACHE_LAYOUT layout;
        ASSERT_EQ(ComputeMemoryCacheLayout(c.Cell, c.Wanted, &layout), 0);
        EXPECT_EQ(layout.CellCount, c.Cells) << c.Cell;
        EXPECT_EQ(layout.Width, c.Cell);
        // Memory cells form a single column, one cell wide. Thirty cells of 16 make a block 480
        // high, with the last cell starting at 464.
        EXPECT_EQ(layout.Height, c.Cell * c.Cells);
        // Starting at -1 reveals an origin that was not written, since 0 is the expected x.
        int x = -1, y = -1;
        GlyphCellOrigin(&layout, c.Cell, c.Cells - 1, 0, &x, &y);
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, (c.Cells - 1) * c.Cell);
    }
    GLYPH_CACHE_LAYOUT layout;
    // A cell size of 0 can't be divided into a cache, so both layout functions refuse it.
    EXPECT_EQ(ComputeMemoryCacheLayout(0, 0, &layout), -1);
    EXPECT_EQ(ComputeTextureCacheLayout(0, 0, 0, &layout), -1);
}

TEST_F(Glyphs, HeightCorrectionAndMetrics)
{
    // 16 px with 2 px of leading in a 16 px cell: 16 / (1 - 2/16) = 18.28 -> 18, +2.
    EXPECT_EQ(ComputeGlyphHeightAdjustment(16, 2, 0, 16), 2);
    // The second and third arguments both count as lost height: 64 / (1 - 8/64) = 73.14, cut to
    // 73, which is 9 more than 64.
    EXPECT_EQ(ComputeGlyphHeightAdjustment(64, 6, 2, 64), 9);
    EXPECT_EQ(ComputeGlyphHeightAdjustment(16, 0, 0, 16), 0);
    // Negative leading asks for no correction, so the height is not reduced.
    EXPECT_EQ(ComputeGlyphHeightAdjustment(16, -3, 0, 16), 0);
    EXPECT_EQ(ComputeGlyphHeightAdjustment(16, 16, 0, 16), 0);   // no glyph height left
    // A zero in the last argument, the divisor of the formula, gives no correction.
    EXPECT_EQ(ComputeGlyphHeightAdjustment(16, 2, 0, 0), 0);

    GLYPH_PLACE place;
    const GLYPH_OUTLINE_METRICS m1 = {7, 10, 1, 12, 8, 14};
    // At scale 1 the numbers pass straight through, and Top is the ascent less the glyph's height
    // above the baseline: 14 - 12 = 2.
    ComputeGlyphPlace(&m1, 1, &place);
    EXPECT_EQ(place.Left, 1);
    EXPECT_EQ(place.Top, 2);
    EXPECT_EQ(place.Width, 7);
    EXPECT_EQ(place.Height, 10);
    EXPECT_EQ(place.Advance, 8);
    EXPECT_EQ(place.Row, 0);
    // At 4x: 58 rows below the ascent = 14 blocks and 2 rows; the 41 rows and those 2 take 11.
    const GLYPH_OUTLINE_METRICS m4 = {30, 41, 5, 6, 33, 64};
    ComputeGlyphPlace(&m4, 4, &place);
    EXPECT_EQ(place.Top, 14);
    EXPECT_EQ(place.Row, 2);
    EXPECT_EQ(place.Height, 11);
    // Width rounds up so that no column is lost, 30 / 4 to 8, while the left offset of 5 / 4
    // becomes 1 and the advance of 33 / 4 becomes 8.
    EXPECT_EQ(place.Width, 8);
    EXPECT_EQ(place.Left, 1);
    EXPECT_EQ(place.Advance, 8);
    // A glyph above the ascent: the shift stays between 0 and s - 1.
    const GLYPH_OUTLINE_METRICS above = {8, 8, 0, 70, 32, 64};
    // 64 - 70 = -6 must be divided downwards: -6 = -1 * 8 + 2, so Top is -1 and Row 2. Plain C
    // division would give 0 and -6, and a negative row shift is outside the range the reduction is
    // used with.
    ComputeGlyphPlace(&above, 8, &place);
    EXPECT_EQ(place.Top, -1);
    EXPECT_EQ(place.Row, 2);
    // The advance is rounded to the nearest pixel: 33 / 4 = 8.25 gives 8, and 35 / 4 = 8.75 gives
    // 9.
    EXPECT_EQ(ComputeSpaceAdvance(33, 4), 8);
    EXPECT_EQ(ComputeSpaceAdvance(35, 4), 9);
    // The row length is the byte size divided by the rows, 40 / 10. Without data or without rows
    // it is 0, which also avoids dividing by zero.
    EXPECT_EQ(GlyphOutlinePitch(40, 10), 4);
    EXPECT_EQ(GlyphOutlinePitch(0, 1), 0);
    EXPECT_EQ(GlyphOutlinePitch(9, 0), 0);
}

//------------------------------------------------------------------------------------------------
// Levels
//------------------------------------------------------------------------------------------------

// A random 1-bit glyph with DWORD-aligned rows, as GGO_BITMAP gives them.
struct BITS {
    int Width, Height, Pitch;
    std::vector<uint8_t> Bytes;
    // Positions outside the glyph read as clear, so the box sums below may run over its borders
    // without checks of their own.
    int At(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= Width || y >= Height) return 0;
        // The leftmost pixel is the highest bit of its byte: x = 9 is bit 6 of the second byte.
        return Bytes[(size_t)y * Pitch + x / 8] >> (7 - x % 8) & 1;
    }
};

BITS RandomBits(std::mt19937 &random, int width, int height)
{
    // Rows are rounded up to whole 4-byte units, so a width of 33 takes 8 bytes.
    BITS b = {width, height, (width + 31) / 32 * 4, {}};
    b.Bytes.assign((size_t)b.Pitch * height, 0);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            // About a third of the pixels are set. The mask has to follow the same high-bit-first
            // order that At reads.
            if (random() % 3 == 0) b.Bytes[(size_t)y * b.Pitch + x / 8] |= (uint8_t)(0x80 >> (x % 8));
        }
    }
    return b;
}

TEST_F(Glyphs, BitCountTable)
{
    // The table is indexed by a byte, so these 256 values cover it completely.
    for (int i = 0; i < 256; i++) EXPECT_EQ(GlyphBitCounts[i], __builtin_popcount(i)) << i;
}

TEST_F(Glyphs, SupersamplingIsABoxSum)
{
    // The sequence of mt19937 is fixed by the C++ standard, and only remainders are taken from it,
    // so a failing glyph comes back on each run.
    std::mt19937 random(7);
    for (int s : {4, 8}) {
        for (int maxLevel : {16, 64}) {
            for (int trial = 0; trial < 40; trial++) {
                // The row shift stays in 0..s - 1, the range that ComputeGlyphPlace gives for Row.
                const int width = 1 + (int)(random() % 70), height = 1 + (int)(random() % 70), row = (int)(random() % s);
                const BITS bits = RandomBits(random, width, height);
                // Partly filled blocks still count, so both sizes round up: 70 columns at 8 make 9
                // blocks. The row shift can add one more block below.
                const int outWidth = (width + s - 1) / s, outHeight = (height + row + s - 1) / s;
                // The plane is two pixels larger each way than the result, leaving a border around
                // a glyph placed at 1,1. The buffer has one more column and row beyond the plane,
                // which act as guards.
                std::vector<uint8_t> pixels((size_t)(outWidth + 3) * (outHeight + 3), 0xEE);
                GLYPH_PLANE plane = {pixels.data(), outWidth + 2, outHeight + 2, outWidth + 3};
                // Only the plane is cleared; the guard column and row keep 0xEE, so a write beyond
                // the plane can be noticed.
                for (int y = 0; y < plane.Height; y++) {
                    for (int x = 0; x < plane.Width; x++) pixels[(size_t)y * plane.Pitch + x] = 0;
                }
                ReduceSupersampledGlyph(bits.Bytes.data(), bits.Pitch, width, height, s, row, maxLevel, &plane, 1, 1);
                for (int oy = 0; oy < outHeight; oy++) {
                    for (int ox = 0; ox < outWidth; ox++) {
                        int sum = 0;
                        for (int ky = 0; ky < s; ky++) {
                            // Subtracting row moves the glyph down inside its blocks, so the first
                            // rows of the top block may lie above the glyph and add nothing.
                            for (int kx = 0; kx < s; kx++) sum += bits.At(ox * s + kx, oy * s + ky - row);
                        }
                        // A full box gives exactly maxLevel, and partial ones are cut down: at s =
                        // 8 with 16 levels, 33 set pixels give 33 * 16 / 64 = 8.
                        const int want = sum * maxLevel / (s * s);
                        ASSERT_EQ(pixels[(size_t)(oy + 1) * plane.Pitch + ox + 1], want)
                            << "s " << s << " levels " << maxLevel << " at " << ox << "," << oy;
                    }
                }
                // Nothing outside the glyph's rectangle, nothing past the plane.
                for (int x = 0; x < plane.Pitch; x++) ASSERT_EQ(pixels[x], x < plane.Width ? 0 : 0xEE);
                // This is the first byte of the guard row, where a write one row too far would
                // begin.
                ASSERT_EQ(pixels[(size_t)plane.Height * plane.Pitch], 0xEE);
            }
        }
    }
}

TEST_F(Glyphs, ExpandingAndCopyingClipToThePlane)
{
    std::mt19937 random(11);
    const BITS bits = RandomBits(random, 40, 30);
    // The one extra byte behind the 20 by 20 plane is a guard.
    std::vector<uint8_t> pixels(20 * 20 + 1, 0xEE);
    GLYPH_PLANE plane = {pixels.data(), 20, 20, 20};
    // The glyph is placed at 3,-2, so it is cut on three sides: its first two rows, the columns
    // from 17 on and the rows that reach below the plane.
    ExpandGlyphBits(bits.Bytes.data(), bits.Pitch, 40, 30, &plane, 3, -2);
    for (int y = 0; y < 20; y++) {
        for (int x = 0; x < 20; x++) {
            // Clear bits must be written as 0, not skipped: inside the glyph no 0xEE may survive,
            // while the three columns to its left keep theirs.
            const int want = x >= 3 ? bits.At(x - 3, y + 2) : 0xEE;
            ASSERT_EQ(pixels[(size_t)y * 20 + x], want) << x << "," << y;
        }
    }
    EXPECT_EQ(pixels[400], 0xEE);
    std::vector<uint8_t> levels(12 * 5);
    // The levels run 0, 7, 14, 21 and so on, some of them above the limit of 16 used below.
    for (size_t i = 0; i < levels.size(); i++) levels[i] = (uint8_t)(i * 7 % 80);
    std::vector<uint8_t> out(8 * 8 + 1, 0);
    GLYPH_PLANE small = {out.data(), 8, 8, 8};
    // Levels above 16 are limited to it; rows and columns past the plane are dropped.
    CopyGlyphLevels(levels.data(), 12, 10, 5, 16, &small, 2, 5);
    EXPECT_EQ(out[5 * 8 + 2], 0);
    EXPECT_EQ(out[5 * 8 + 3], 7);
    EXPECT_EQ(out[5 * 8 + 4], 14);
    // The source level here is 21, cut to 16.
    EXPECT_EQ(out[5 * 8 + 5], 16);
    // The second row starts 12 bytes on, at 12 * 7 % 80 = 4. Stepping by the width of 10 would
    // have given 70, limited to 16, so this tells pitch and width apart.
    EXPECT_EQ(out[6 * 8 + 2], 4);
    EXPECT_EQ(out[5 * 8 + 1], 0);
    // Five rows placed from row 5 on would run past the plane; the guard byte shows that the last
    // two were dropped.
    EXPECT_EQ(out[64], 0);
}

// The edge seen from each edge pixel: the body pixels whose shape reaches it.
int ExpectedEdge(const std::vector<int> &body, int width, int height, int e, int textureMode, int maxLevel, int x, int y)
{
    // Collects from the edge pixel's side what the edge pass spreads from the body's side, so both
    // must agree on shapes and rounding without sharing code.
    int value = 0;
    // Body pixels row by row, as the coverage formulas round in that order.
    for (int by = y - e; by <= y + e; by++) {
        for (int bx = x - e; bx <= x + e; bx++) {
            // The offset runs from the body pixel to the edge pixel. The shapes depend only on its
            // absolute values, so they are symmetric.
            const int dx = x - bx, dy = y - by;
            if (bx < 0 || by < 0 || bx >= width || by >= height) continue;
            const int level = body[(size_t)by * width + bx];
            if (level == 0) continue;
            bool marked;
            const int adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
            // Edge 1 marks the full 3 by 3 square in texture mode, but otherwise only the four
            // direct neighbours, not even the pixel itself. Edge 2 is a square without its
            // corners. Edge 3 keeps just the middle of its outer ring: 3,0 is marked and 3,1 is
            // not. Edge 4 marks 4,2 but not 4,3, and larger edges use the full square.
            if (e == 1) marked = textureMode || adx + ady == 1;
            else if (e == 2) marked = !(adx == 2 && ady == 2);
            else if (e == 3) marked = (adx == 3 || ady == 3) ? (adx == 0 || ady == 0) : true;
            else if (e == 4) marked = adx + ady <= 6;
            else marked = true;
            if (!marked) continue;
            // Outside texture mode the strongest neighbour wins, stored one lower, so level 1
            // leaves 0. In texture mode the coverages build up: two neighbours of level 32 out of
            // 64 give 32, then 32 + 32 * 32 / 64 = 48. Each step is cut to an integer, which is
            // why the order of the pixels matters.
            if (!textureMode) value = maxLevel == 1 ? 1 : std::max(value, level - 1);
            else if (maxLevel == 1) value = 1;
            else if (maxLevel == 64) value = value + (64 - value) * level / 64;
            else value = value + (16 - value) * level / 16;
        }
    }
    return value;
}

TEST_F(Glyphs, EdgePassDilatesWithItsShapes)
{
    // The shapes as rows, row by row.
    const char *const e4[] = {"001111100", "011111110", "111111111", "111111111", "111111111",
                              "111111111", "111111111", "011111110", "001111100"};
    for (int dy = -4; dy <= 4; dy++) {
        for (int dx = -4; dx <= 4; dx++) EXPECT_EQ(GlyphEdgeShapeMarks(4, 1, dx, dy), e4[dy + 4][dx + 4] == '1');
    }
    // At edge 1 the diagonal depends on the mode: it is marked only for textures.
    EXPECT_EQ(GlyphEdgeShapeMarks(1, 0, 1, 1), 0);
    EXPECT_EQ(GlyphEdgeShapeMarks(1, 1, 1, 1), 1);
    EXPECT_EQ(GlyphEdgeShapeMarks(7, 1, 7, -7), 1);
    // An offset beyond the edge width is reported as unmarked.
    EXPECT_EQ(GlyphEdgeShapeMarks(2, 1, 3, 0), 0);

    std::mt19937 random(3);
    // Edges 1 to 4 each have a shape of their own; 5 and 8 stand for those that use the full
    // square.
    for (int e : {1, 2, 3, 4, 5, 8}) {
        for (int textureMode : {0, 1}) {
            for (int maxLevel : {1, 16, 64}) {
                // The body is 14 by 12 with a border of e pixels on each side, so its whole
                // dilation fits into the plane.
                const int width = 14 + 2 * e, height = 12 + 2 * e;
                std::vector<int> body((size_t)width * height, 0);
                // The 0xEE filler means the edge pass must write each pixel, zeros included, and
                // may not rely on a cleared plane.
                std::vector<uint8_t> bodyBytes(body.size()), edgeBytes(body.size(), 0xEE);
                for (int y = e; y < height - e; y++) {
                    for (int x = e; x < width - e; x++) {
                        if (random() % 4 == 0) body[(size_t)y * width + x] = 1 + (int)(random() % maxLevel);
                    }
                }
                for (size_t i = 0; i < body.size(); i++) bodyBytes[i] = (uint8_t)body[i];
                GLYPH_PLANE b = {bodyBytes.data(), width, height, width}, edge = {edgeBytes.data(), width, height, width};
                const GLYPH_EDGE_MODE mode = {textureMode, maxLevel};
                ComputeGlyphEdge(&b, e, &mode, &edge);
                for (int y = 0; y < height; y++) {
                    for (int x = 0; x < width; x++) {
                        // The body keeps its own plane, so the expected value can still be taken
                        // from it after the pass has run.
                        ASSERT_EQ(edgeBytes[(size_t)y * width + x],
                                  ExpectedEdge(body, width, height, e, textureMode, maxLevel, x, y))
                            << "e " << e << " texture " << textureMode << " levels " << maxLevel << " at " << x << ","
                            << y;
                    }
                }
            }
        }
    }
}

//------------------------------------------------------------------------------------------------
// Encodings
//------------------------------------------------------------------------------------------------

GLYPH_TEXEL_FORMAT Argb8(int premultiplied)
{
    // The byte size is followed by the colour mask and the alpha mask, then by pairs of shift and
    // bit count, alpha first. The masks and pairs describe the same bits and must be changed
    // together: 24 and 8 belong to 0xFF000000.
    return GLYPH_TEXEL_FORMAT{4, 0x00FFFFFF, 0xFF000000, 24, 8, 16, 8, 8, 8, 0, 8, premultiplied};
}
GLYPH_TEXEL_FORMAT Argb4(int premultiplied)
{
    return GLYPH_TEXEL_FORMAT{2, 0x0FFF, 0xF000, 12, 4, 8, 4, 4, 4, 0, 4, premultiplied};
}
// With a single alpha bit a pixel is either there or not, so this format is used only for 1-bit
// glyphs here.
GLYPH_TEXEL_FORMAT Argb1555(void) { return GLYPH_TEXEL_FORMAT{2, 0x7FFF, 0x8000, 15, 1, 10, 5, 5, 5, 0, 5, 0}; }

TEST_F(Glyphs, TexelEncodings)
{
    // The a formats are straight: the colour stays white and only alpha varies. In the p formats
    // the colour is scaled along with alpha.
    const GLYPH_TEXEL_FORMAT a8 = Argb8(0), a4 = Argb4(0), p8 = Argb8(1), p4 = Argb4(1), a1 = Argb1555();
    // 1-bit kinds.
    EXPECT_EQ(EncodeGlyphTexel(&a1, 1, 1), 0xFFFFu);
    EXPECT_EQ(EncodeGlyphTexel(&a1, 0, 1), 0x7FFFu);
    // An empty premultiplied pixel is zero throughout, whereas the straight format above keeps
    // white with alpha 0.
    EXPECT_EQ(EncodeGlyphTexel(&p8, 0, 1), 0u);
    // 16 levels: alpha 16 L - 1 in 8 bits, L - 1 in 4 bits; the full level all bits.
    for (int level = 1; level <= 16; level++) {
        // Level 1 gives alpha 15 and level 16 gives 255, so the top level is fully opaque without
        // a special case.
        EXPECT_EQ(EncodeGlyphTexel(&a8, level, 16), 0x00FFFFFFu | (uint32_t)(16 * level - 1) << 24) << level;
        // Level 1 already falls to alpha 0 here, as 4 bits hold only sixteen steps.
        EXPECT_EQ(EncodeGlyphTexel(&a4, level, 16), 0x0FFFu | (uint32_t)(level - 1) << 12) << level;
    }
    // Level 0 needs its own branch, since 16 * 0 - 1 would be negative.
    EXPECT_EQ(EncodeGlyphTexel(&a8, 0, 16), 0x00FFFFFFu);
    // 64 levels: (L - 1) x 4, so 64 gives 252.
    for (int level = 1; level <= 64; level++) {
        EXPECT_EQ(EncodeGlyphTexel(&a8, level, 64), 0x00FFFFFFu | (uint32_t)(4 * (level - 1)) << 24) << level;
    }
    // Premultiplied: every channel the level, full = all bits.
    EXPECT_EQ(EncodeGlyphTexel(&p8, 8, 16), 0x80808080u);
    EXPECT_EQ(EncodeGlyphTexel(&p8, 16, 16), 0xFFFFFFFFu);
    EXPECT_EQ(EncodeGlyphTexel(&p8, 32, 64), 0x80808080u);
    // Unlike the straight format, which stops at 252, the premultiplied one sets all bits at level
    // 64; 64 * 4 = 256 would not fit a channel.
    EXPECT_EQ(EncodeGlyphTexel(&p8, 64, 64), 0xFFFFFFFFu);
    EXPECT_EQ(EncodeGlyphTexel(&p4, 5, 16), 0x5555u);
    EXPECT_EQ(EncodeGlyphTexel(&p4, 16, 16), 0xFFFFu);
    EXPECT_EQ(EncodeGlyphTexel(&p4, 0, 16), 0u);
    // Edge halves.
    EXPECT_EQ(EncodeGlyphEdgeTexel(&a1, 1, 1, 1), 0x7FFFu);    // under the body: transparent
    // The arguments after the format are the body level, the edge level and the level count. The
    // edge shows only where there is no body.
    EXPECT_EQ(EncodeGlyphEdgeTexel(&a1, 0, 1, 1), 0xFFFFu);
    EXPECT_EQ(EncodeGlyphEdgeTexel(&a1, 0, 0, 1), 0x7FFFu);
    EXPECT_EQ(EncodeGlyphEdgeTexel(&p8, 16, 16, 16), 0u);
    // Only a full body level suppresses the premultiplied edge; at 15 of 16 the edge stays whole.
    EXPECT_EQ(EncodeGlyphEdgeTexel(&p8, 15, 16, 16), 0xFFFFFFFFu);
    // The straight format keeps the edge even under a full body, unlike the premultiplied one.
    EXPECT_EQ(EncodeGlyphEdgeTexel(&a8, 16, 16, 16), 0xFFFFFFFFu);
}

TEST_F(Glyphs, MemoryEncodings)
{
    EXPECT_EQ(EncodeGlyphMemoryByte(FONTKIND_SMOOTH, 0, 0), 0);
    // Levels are stored one lower, so 0 and 1 both become 0 and 16 becomes 15, which fits into
    // four bits.
    EXPECT_EQ(EncodeGlyphMemoryByte(FONTKIND_SMOOTH, 1, 0), 0);
    EXPECT_EQ(EncodeGlyphMemoryByte(FONTKIND_SMOOTH, 16, 0), 15);
    // For the 1-bit edge kind the body is stored as 1 and wins over the edge, which is stored as
    // 2.
    EXPECT_EQ(EncodeGlyphMemoryByte(FONTKIND_EDGE, 1, 1), 1);
    EXPECT_EQ(EncodeGlyphMemoryByte(FONTKIND_EDGE, 0, 1), 2);
    EXPECT_EQ(EncodeGlyphMemoryByte(FONTKIND_EDGE, 0, 0), 0);
    // The two share a byte: the edge goes into the high half unchanged and the body, one lower,
    // into the low half. Edge 7 with body 16 gives 0x7F.
    EXPECT_EQ(EncodeGlyphMemoryByte(FONTKIND_SMOOTH_EDGE, 16, 7), 0x7F);
    EXPECT_EQ(EncodeGlyphMemoryByte(FONTKIND_SMOOTH4_EDGE, 3, 15), 0xF2);
}

TEST_F(Glyphs, KindsAndScales)
{
    for (int kind = -1; kind < 40; kind++) {
        // Besides 0 to 3, only 2 and 3 with 16 or 32 added are valid, so 16, 17, 32 and 33 must be
        // refused.
        const bool valid = kind == 0 || kind == 1 || kind == 2 || kind == 3 || kind == 18 || kind == 19 || kind == 34 ||
                           kind == 35;
        EXPECT_EQ(IsValidFontKind(kind), valid ? 1 : 0) << kind;
    }
    EXPECT_EQ(GlyphScaleOfKind(FONTKIND_SMOOTH4_EDGE), 4);
    EXPECT_EQ(GlyphScaleOfKind(FONTKIND_SMOOTH8), 8);
    EXPECT_EQ(GlyphScaleOfKind(FONTKIND_SMOOTH_EDGE), 1);
    // The plain kind drops the smoothing and its scale but keeps the edge.
    EXPECT_EQ(PlainFontKind(FONTKIND_SMOOTH8_EDGE), FONTKIND_EDGE);
    EXPECT_EQ(PlainFontKind(FONTKIND_SMOOTH4), FONTKIND_NORMAL);
}

}  // namespace
