// QvGlyph: the arithmetic of the glyph cache, free of the platform.
//
// Every size is checked against the planes it writes: a glyph whose metrics do not fit its cell is
// clipped, never written past the plane.
#include "QvGlyph.h"

#include <algorithm>
#include <cmath>
#include <cstring>

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

uint8_t GlyphBitCounts[256];

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// Rows of the edge shapes of sizes 2, 3 and 4 (size 1 and sizes above 4 are squares).
static const char *const EdgeShape2[] = {"01110", "11111", "11111", "11111", "01110"};
// Indexed as row dy + 3 and column dx + 3. Only the middle row and column reach the full distance
// of 3, so the mark is rounded instead of square.
static const char *const EdgeShape3[] = {"0001000", "0111110", "0111110", "1111111", "0111110", "0111110", "0001000"};
static const char *const EdgeShape4[] = {"001111100", "011111110", "111111111", "111111111", "111111111",
                                         "111111111", "111111111", "011111110", "001111100"};

// C++ division truncates toward zero, so the quotient steps down by one when there is a remainder
// and the signs differ: -5 / 4 gives -1 and becomes -2. Glyph origins can be negative, and
// truncation would pull those glyphs one pixel the wrong way.
static int FloorDivide(int a, int b)
{
    int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

// Cells of cellSize that fit along length pixels when they start one pixel in.
static int CellsAlong(int length, int cellSize) { return length > 0 ? (length - 1) / cellSize : 0; }

// Counts whole columns and rows of cells and caps the product. With 512 x 512 pixels and cells of
// 32, (512 - 1) / 32 = 15 each way, so 225 cells; a 16th column would need pixel 513 because of
// the margin.
static void FillLayout(GLYPH_CACHE_LAYOUT *layout, int width, int height, int cellSize)
{
    layout->Width = width;
    layout->Height = height;
    layout->CellsPerColumn = CellsAlong(height, cellSize);
    // The product is taken in 64 bits and capped before it is narrowed to int.
    const int64_t cells = (int64_t)CellsAlong(width, cellSize) * layout->CellsPerColumn;
    layout->CellCount = (int)std::min<int64_t>(cells, GLYPH_MAX_CELLS);
}

// Does no bounds check: callers clip x and y to the plane first. The row offset is computed in
// size_t so that a large plane does not overflow int.
static inline uint8_t *PlaneAt(GLYPH_PLANE *plane, int x, int y) { return plane->Pixels + (size_t)y * plane->Pitch + x; }

// A channel of width bits holding level of maxLevel: level << (bits - log2 maxLevel), the full
// level all bits set.
static uint32_t ScaleLevelToBits(int level, int maxLevel, int bits)
{
    if (bits <= 0) return 0;
    // Shifting a 32-bit value by 32 is undefined, so the 32-bit channel gets its mask spelled out.
    const uint32_t full = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    if (level >= maxLevel) return full;
    // Any maximum other than 64 is treated as 16 levels, which is 4 bits. Level 8 of 16 in an
    // 8-bit channel becomes 8 << 4 = 128; level 32 of 64 in a 5-bit channel becomes 32 >> 1 = 16.
    const int levelBits = maxLevel == 64 ? 6 : 4;
    uint64_t value = bits >= levelBits ? (uint64_t)level << (bits - levelBits) : (uint64_t)level >> (levelBits - bits);
    return (uint32_t)std::min<uint64_t>(value, full);
}

//------------------------------------------------------------------------------------------------
// Functions: kinds and sizes
//------------------------------------------------------------------------------------------------

int IsValidFontKind(int kind)
{
    switch (kind) {
    case FONTKIND_NORMAL: case FONTKIND_EDGE: case FONTKIND_SMOOTH: case FONTKIND_SMOOTH_EDGE:
    case FONTKIND_SMOOTH4: case FONTKIND_SMOOTH4_EDGE: case FONTKIND_SMOOTH8: case FONTKIND_SMOOTH8_EDGE:
        return 1;
    default:
        return 0;
    }
}

int GlyphScaleOfKind(int kind)
{
    if (kind == FONTKIND_SMOOTH4 || kind == FONTKIND_SMOOTH4_EDGE) return 4;
    if (kind == FONTKIND_SMOOTH8 || kind == FONTKIND_SMOOTH8_EDGE) return 8;
    return 1;
}

// Solves height x (1 - leading / tmHeight) = scaledSize for the height and returns the difference.
// For size 24, leading 4 and tmHeight 16 this is 24 / 0.75 = 32, so the adjustment is 8.
int ComputeGlyphHeightAdjustment(int scaledSize, int internalLeading, int externalLeading, int tmHeight)
{
    const int leading = internalLeading + externalLeading;
    // A leading as large as the text height would make the divisor below zero or negative.
    if (leading <= 0 || tmHeight <= 0 || leading >= tmHeight) return 0;
    const double h = (double)scaledSize / (1.0 - (double)leading / tmHeight);
    // Rejects huge results before the cast to int; written as a negated comparison, it turns away
    // NaN too.
    if (!(h < 1e6)) return 0;
    return (int)h - scaledSize;
}

int ComputeGlyphLineHeight(int tmHeight, int scale, int edge)
{
    // The + 1 covers the remainder lost by the division, and the edge counts above and below. For
    // tmHeight 67, scale 4 and edge 1: 16 + 1 + 2 = 19, rounded up to the even 20.
    int height = tmHeight / scale + 1 + 2 * edge;
    return (height + 1) & ~1;
}

int ComputeGlyphCellSize(int maxCharWidth, int tmHeight, int scale, int edge)
{
    // Four spare pixels plus the edge on both sides, then up to a multiple of 8: a character width
    // of 100 at scale 4 without edge gives 25 + 4 = 29, so 32.
    int width = maxCharWidth / scale + 4 + 2 * edge;
    width = (width + 7) & ~7;
    // Cells are square, so the side must hold the line height as well as the width.
    return std::max(width, ComputeGlyphLineHeight(tmHeight, scale, edge));
}

int ComputeTextureCacheLayout(int cellSize, int wanted, int maxSide, GLYPH_CACHE_LAYOUT *layout)
{
    if (cellSize < 1 || layout == nullptr) return -1;
    if (maxSide <= 0) maxSide = 16384;
    wanted = std::min(wanted, (int)GLYPH_MAX_CELLS);
    int width, height;
    if (wanted > 0) {
        // A square with room for the wanted cells and the one-pixel margin.
        int perSide = (int)std::sqrt((double)wanted);
        while (perSide * perSide < wanted) perSide++;
        // For 100 wanted cells of size 32, perSide is 10 and side is 321, so the texture becomes
        // 512. The final FillLayout then reports every cell that fits, 225 here, not just the
        // wanted ones.
        const int64_t side = (int64_t)perSide * cellSize + 1;
        // Growth stops once s reaches maxSide even if the wanted cells do not fit; CellCount is
        // then lower than asked, and only a count of zero is a failure.
        int s = 8;
        while (s < side && s < maxSide) s *= 2;
        width = height = s;
    } else {
        width = height = 512;
        FillLayout(layout, width, height, cellSize);
        // Width doubles before height, so the texture is square or twice as wide as high. Cells of
        // 200 fit 2 x 2 in 512 x 512 and 5 x 2 in 1024 x 512, which reaches 10 and ends the loop.
        while (layout->CellCount < 10 && (width < maxSide || height < maxSide)) {
            if (height < width) height *= 2;
            else width *= 2;
            FillLayout(layout, width, height, cellSize);
        }
    }
    FillLayout(layout, width, height, cellSize);
    return layout->CellCount >= 1 ? 0 : -1;
}

int ComputeMemoryCacheLayout(int cellSize, int wanted, GLYPH_CACHE_LAYOUT *layout)
{
    if (cellSize < 1 || layout == nullptr) return -1;
    // Cells of 32 give 327680 / 1024 = 320; cells of 200 give 8, which the minimum raises to 20.
    // The square is taken in 64 bits to avoid overflow.
    int cells = wanted > 0 ? wanted : std::max((int)(GLYPH_MEMORY_CACHE_PIXELS / ((int64_t)cellSize * cellSize)),
                                               (int)GLYPH_MIN_MEMORY_CELLS);
    cells = std::min(cells, (int)GLYPH_MAX_CELLS);
    layout->Width = cellSize;
    layout->Height = cellSize * cells;
    layout->CellCount = cells;
    // With all cells in one column, GlyphCellOrigin finds column 0 for every valid cell number.
    layout->CellsPerColumn = cells;
    return 0;
}

void GlyphCellOrigin(const GLYPH_CACHE_LAYOUT *layout, int cellSize, int cell, int textureMode, int *x, int *y)
{
    // Keeps an empty layout from dividing by zero. Cells fill a column downwards before the next
    // begins: with 15 per column and size 32, cell 17 is column 1, row 2, at (33, 65) in a
    // texture.
    const int perColumn = std::max(layout->CellsPerColumn, 1);
    const int column = cell / perColumn, row = cell % perColumn;
    if (textureMode) {
        *x = column * cellSize + 1;
        *y = row * cellSize + 1;
    } else {
        *x = 0;
        *y = row * cellSize;
    }
}

//------------------------------------------------------------------------------------------------
// Functions: metrics
//------------------------------------------------------------------------------------------------

void ComputeGlyphPlace(const GLYPH_OUTLINE_METRICS *m, int scale, GLYPH_PLACE *place)
{
    const int s = std::max(scale, 1);
    // Distance in source pixels from the top of the line to the top of the glyph. With ascent 50,
    // origin y 37 and scale 4 it is 13, so Top is 3 and Row is 1. Because Top is rounded down, Row
    // stays in 0..s - 1 even when the glyph rises above the ascent.
    const int below = m->Ascent - m->OriginY;
    place->Top = FloorDivide(below, s);
    place->Row = below - place->Top * s;
    // Adding s / 4 rounds up only from three quarters of a pixel on: at scale 4 an origin of 6
    // gives 1 and an origin of 7 gives 2. Advance uses the same bias.
    place->Left = FloorDivide(s / 4 + m->OriginX, s);
    place->Width = (std::max(m->BlackBoxX, 0) + s - 1) / s;
    // The row shift takes up space in the first output row, so it counts towards the height: 30
    // rows with shift 1 at scale 4 need (30 + 1 + 3) / 4 = 8.
    place->Height = (std::max(m->BlackBoxY, 0) + place->Row + s - 1) / s;
    place->Advance = FloorDivide(s / 4 + m->CellIncX, s);
}

int ComputeSpaceAdvance(int cellIncX, int scale)
{
    const int s = std::max(scale, 1);
    // Unlike the advance of a drawn glyph, this rounds to the nearest pixel, halves upwards: 18 at
    // scale 4 gives 20 / 4 = 5.
    return FloorDivide(cellIncX + s / 2, s);
}

int GlyphOutlinePitch(int size, int rows)
{
    if (size <= 0 || rows <= 0) return 0;
    return (size / rows) & ~3;
}

//------------------------------------------------------------------------------------------------
// Functions: levels
//------------------------------------------------------------------------------------------------

void InitializeGlyphTables(void)
{
    // Must run before ReduceSupersampledGlyph is used: until then the table holds zeros and every
    // reduced pixel would come out empty.
    for (int i = 0; i < 256; i++) {
        int count = 0;
        for (int b = i; b != 0; b >>= 1) count += b & 1;
        GlyphBitCounts[i] = (uint8_t)count;
    }
}

void ExpandGlyphBits(const uint8_t *bits, int pitch, int width, int height, GLYPH_PLANE *plane, int x, int y)
{
    // Uncovered pixels are written as 0, so the glyph's whole rectangle replaces what the plane
    // held. Clipping skips destination pixels only; the source position comes from row and col and
    // stays in step.
    for (int row = 0; row < height; row++) {
        const int py = y + row;
        if (py < 0 || py >= plane->Height) continue;
        const uint8_t *src = bits + (size_t)row * pitch;
        for (int col = 0; col < width; col++) {
            const int px = x + col;
            if (px < 0 || px >= plane->Width) continue;
            *PlaneAt(plane, px, py) = (src[col >> 3] >> (7 - (col & 7))) & 1;
        }
    }
}

// Levels above maxLevel are cut off, not rescaled, so maxLevel has to match the range of the
// source rows.
void CopyGlyphLevels(const uint8_t *levels, int pitch, int width, int height, int maxLevel, GLYPH_PLANE *plane, int x,
                     int y)
{
    for (int row = 0; row < height; row++) {
        const int py = y + row;
        if (py < 0 || py >= plane->Height) continue;
        const uint8_t *src = levels + (size_t)row * pitch;
        for (int col = 0; col < width; col++) {
            const int px = x + col;
            if (px < 0 || px >= plane->Width) continue;
            *PlaneAt(plane, px, py) = (uint8_t)std::min((int)src[col], maxLevel);
        }
    }
}

void ReduceSupersampledGlyph(const uint8_t *bits, int pitch, int blackBoxX, int blackBoxY, int scale, int row,
                             int maxLevel, GLYPH_PLANE *plane, int x, int y)
{
    const int s = scale == 8 ? 8 : 4;
    const int outWidth = (blackBoxX + s - 1) / s, outHeight = (blackBoxY + row + s - 1) / s;
    for (int oy = 0; oy < outHeight; oy++) {
        const int py = y + oy;
        if (py < 0 || py >= plane->Height) continue;
        for (int ox = 0; ox < outWidth; ox++) {
            const int px = x + ox;
            if (px < 0 || px >= plane->Width) continue;
            int sum = 0;
            for (int k = 0; k < s; k++) {
                // With row 1 and scale 4, output row 0 covers source rows -1 to 2, and row -1 adds
                // nothing. This lines the blocks up with the pixel grid that ComputeGlyphPlace
                // chose.
                const int sy = oy * s - row + k;
                if (sy < 0 || sy >= blackBoxY) continue;
                const uint8_t *src = bits + (size_t)sy * pitch;
                // At scale 8 an output pixel is one whole byte of each source row. At scale 4 it
                // is half a byte, the high half for even ox because the leftmost pixel is the top
                // bit. Padding bits after blackBoxX are counted too, so they must be zero.
                if (s == 8) {
                    sum += GlyphBitCounts[src[ox]];
                } else {
                    const uint8_t byte = src[ox >> 1];
                    sum += GlyphBitCounts[(ox & 1) ? (byte & 0x0F) : (byte >> 4)];
                }
            }
            // s = 4 counts 0-16, s = 8 counts 0-64.
            int level = sum;
            if (s == 4 && maxLevel == 64) level = sum * 4;
            if (s == 8 && maxLevel == 16) level = sum >> 2;
            *PlaneAt(plane, px, py) = (uint8_t)std::min(level, maxLevel);
        }
    }
}

int GlyphEdgeShapeMarks(int edgeSize, int textureMode, int dx, int dy)
{
    const int e = edgeSize;
    if (dx < -e || dx > e || dy < -e || dy > e) return 0;
    switch (e) {
    case 1:
        // In a texture all nine offsets are marked, the centre included. In memory only the four
        // direct neighbours are, so the centre pixel itself gets no edge mark.
        return textureMode ? 1 : (dx == 0) != (dy == 0);
    case 2: return EdgeShape2[dy + e][dx + e] == '1';
    case 3: return EdgeShape3[dy + e][dx + e] == '1';
    case 4: return EdgeShape4[dy + e][dx + e] == '1';
    default: return 1;
    }
}

void ComputeGlyphEdge(const GLYPH_PLANE *body, int edgeSize, const GLYPH_EDGE_MODE *mode, GLYPH_PLANE *edge)
{
    const int e = std::max(edgeSize, 1);
    for (int y = 0; y < edge->Height; y++) memset(PlaneAt(edge, 0, y), 0, (size_t)edge->Width);
    // The shape's offsets once, so that the pixel loop only adds them (sizes above 4 are squares).
    int offsets[(2 * 4 + 1) * (2 * 4 + 1)][2];
    // The buffer holds the 81 offsets of size 4, the largest shape. Larger sizes derive each
    // offset from the index instead: for e = 5, i = 13 gives dx = 13 % 11 - 5 = -3 and dy = 13 /
    // 11 - 5 = -4.
    int count = 0;
    const int shaped = e <= 4;
    for (int dy = -e; shaped && dy <= e; dy++) {
        for (int dx = -e; dx <= e; dx++) {
            if (GlyphEdgeShapeMarks(e, mode->TextureMode, dx, dy)) offsets[count][0] = dx, offsets[count++][1] = dy;
        }
    }
    for (int y = 0; y < body->Height; y++) {
        const uint8_t *src = body->Pixels + (size_t)y * body->Pitch;
        for (int x = 0; x < body->Width; x++) {
            const int level = src[x];
            if (level == 0) continue;
            const int marks = shaped ? count : (2 * e + 1) * (2 * e + 1);
            for (int i = 0; i < marks; i++) {
                const int ex = x + (shaped ? offsets[i][0] : i % (2 * e + 1) - e);
                const int ey = y + (shaped ? offsets[i][1] : i / (2 * e + 1) - e);
                if (ex < 0 || ey < 0 || ex >= edge->Width || ey >= edge->Height) continue;
                uint8_t *at = PlaneAt(edge, ex, ey);
                const int old = *at;
                int value;
                if (!mode->TextureMode) {
                    // Memory levels are stored less one, and the strongest pixel that reaches this
                    // spot wins, whatever the order of the marks.
                    value = mode->MaxLevel == 1 ? 1 : std::max(old, level - 1);
                } else if (mode->MaxLevel == 1) {
                    value = 1;
                } else if (mode->MaxLevel == 64) {
                    // Each mark covers its share of what is still uncovered: 32 on top of 32 gives
                    // 32 + (32 x 32 >> 6) = 48. The sum approaches 64 without passing it.
                    value = old + (((64 - old) * level) >> 6);
                } else if (e == 1) {
                    value = old + (((16 - old) * level) >> 4);
                } else {
                    // The uncovered parts multiplied and taken from the whole, which equals the
                    // formula for size 1: old 8 and level 8 give (256 - 64) >> 4 = 12.
                    value = (256 - (16 - old) * (16 - level)) >> 4;
                }
                *at = (uint8_t)value;
            }
        }
    }
}

//------------------------------------------------------------------------------------------------
// Functions: pixel encodings
//------------------------------------------------------------------------------------------------

uint32_t EncodeGlyphTexel(const GLYPH_TEXEL_FORMAT *f, int level, int maxLevel)
{
    // Without premultiplication an uncovered texel stays white and differs in alpha only, so
    // filtering between texels does not darken the glyph's rim.
    if (level <= 0) return f->Premultiplied ? 0 : f->White;
    if (maxLevel == 1) return f->White | f->AlphaMask;
    if (f->Premultiplied) {
        return ScaleLevelToBits(level, maxLevel, f->RedBits) << f->RedShift |
               ScaleLevelToBits(level, maxLevel, f->GreenBits) << f->GreenShift |
               ScaleLevelToBits(level, maxLevel, f->BlueBits) << f->BlueShift |
               ScaleLevelToBits(level, maxLevel, f->AlphaBits) << f->AlphaShift;
    }
    // The bit just above the alpha channel. The level is placed against it, and the mask then
    // drops the bits below the channel.
    const int top = f->AlphaShift + f->AlphaBits;
    uint64_t alpha;
    if (maxLevel == 64) {
        // Levels 1 to 64 become 0 to 63 in the top six alpha bits, so level 1 still has alpha 0.
        alpha = top >= 6 ? (uint64_t)(std::min(level, 64) - 1) << (top - 6) : 0;
    } else {
        // Subtracting 1 after the shift fills the lower bits: with top 32, level 16 gives all ones
        // and level 8 gives alpha 0x7F in an 8-bit channel. 16 << 28 needs 33 bits, hence the
        // 64-bit arithmetic.
        alpha = top >= 4 ? ((uint64_t)std::min(level, 16) << (top - 4)) - 1 : 0;
    }
    return f->White | ((uint32_t)alpha & f->AlphaMask);
}

uint32_t EncodeGlyphEdgeTexel(const GLYPH_TEXEL_FORMAT *f, int bodyLevel, int edgeLevel, int maxLevel)
{
    if (maxLevel == 1) return EncodeGlyphTexel(f, bodyLevel > 0 ? 0 : edgeLevel, 1);
    if (f->Premultiplied && bodyLevel >= maxLevel) return 0;
    return EncodeGlyphTexel(f, edgeLevel, maxLevel);
}

uint8_t EncodeGlyphMemoryByte(int kind, int bodyLevel, int edgeValue)
{
    // Level 1 and level 0 both become 0, so that the full level 16 fits in four bits as 15.
    if (!IsEdgeFontKind(kind)) return (uint8_t)(bodyLevel > 0 ? bodyLevel - 1 : 0);
    if (!IsSmoothFontKind(kind)) return (uint8_t)(bodyLevel > 0 ? 1 : edgeValue > 0 ? 2 : 0);
    // Body and edge each get four bits and are limited to 15, so neither spills into the other:
    // body level 16 with edge 15 gives 0xFF.
    const int body = bodyLevel > 0 ? std::min(bodyLevel - 1, 15) : 0;
    return (uint8_t)(std::min(edgeValue, 15) << 4 | body);
}
