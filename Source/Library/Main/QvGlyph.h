// QvGlyph: the arithmetic of the glyph cache, free of the platform.
//
// Owns what turns a rasterised glyph into cache pixels and where those pixels go: the font kinds'
// bits, the set-bit table and the supersampling reduction, the edge pass with its shapes and
// level formulas, the pixel encodings of texture and memory caches, the glyph metrics, the height
// correction, and the sizes of cells and cache textures. QvFont (the GDI side) calls these with
// what GetGlyphOutlineA and GetTextMetricsA gave. Uses nothing but the C++ standard library.
#ifndef QV_GLYPH_H
#define QV_GLYPH_H

#include <stdint.h>

#include "QvPlatform.h"

//------------------------------------------------------------------------------------------------
// Font kinds
//------------------------------------------------------------------------------------------------

// The FONTKIND_ values are the public header's.
enum { FONTKIND_EDGE_BIT = 1, FONTKIND_SMOOTH_BIT = 2 };

// 1 for the eight kinds above.
int IsValidFontKind(int kind);
inline int IsEdgeFontKind(int kind) { return (kind & FONTKIND_EDGE_BIT) != 0; }
inline int IsSmoothFontKind(int kind) { return (kind & FONTKIND_SMOOTH_BIT) != 0; }
// 4 for kinds 18 and 19, 8 for 34 and 35, else 1.
int GlyphScaleOfKind(int kind);
// The kind without antialiasing: 0 or 1 with the edge bit kept.
inline int PlainFontKind(int kind) { return kind & FONTKIND_EDGE_BIT; }

//------------------------------------------------------------------------------------------------
// Sizes
//------------------------------------------------------------------------------------------------

enum {
    GLYPH_MAX_CELLS = 2024,          // cells of the largest cache
    GLYPH_INDEX_SIZE = 65536,        // one index entry per 16-bit character code
    GLYPH_MIN_MEMORY_CELLS = 20,
    GLYPH_MEMORY_CACHE_PIXELS = 327680,
};

// Where the cache's cells lie: Width x Height pixels (one half; edge kinds have two side by side),
// CellCount cells, CellsPerColumn of them in each column.
struct GLYPH_CACHE_LAYOUT {
    int Width, Height;
    int CellCount;
    int CellsPerColumn;
};

// The GDI font height that makes the glyphs reach the asked pixel height (size x scale): the
// adjustment to add, 0 when the font has no leading or the metrics make no sense.
int ComputeGlyphHeightAdjustment(int scaledSize, int internalLeading, int externalLeading, int tmHeight);
// The side of one square cell and the line height, from the text metrics (edge 0 for kinds
// without edge).
int ComputeGlyphLineHeight(int tmHeight, int scale, int edge);
int ComputeGlyphCellSize(int maxCharWidth, int tmHeight, int scale, int edge);
// The texture cache: wanted 0 chooses the size (512 x 512 grown until 10 cells fit), else room for
// that many characters. Cells start one pixel in from the grid, so each lies wholly inside the
// texture: a column (or row) of cells needs cell size x count + 1 pixels. At most
// GLYPH_MAX_CELLS cells. 0, or -1 for a cell size that no texture up to maxSide holds 1 cell of.
int ComputeTextureCacheLayout(int cellSize, int wanted, int maxSide, GLYPH_CACHE_LAYOUT *layout);
// The memory cache: one cell wide; wanted 0 gives 327680 / cell size² cells, at least 20; at most
// GLYPH_MAX_CELLS. 0, or -1 for a cell size below 1.
int ComputeMemoryCacheLayout(int cellSize, int wanted, GLYPH_CACHE_LAYOUT *layout);
// The left-top pixel of cell number cell: (column x size + 1, row x size + 1) in a texture,
// (0, row x size) in memory.
void GlyphCellOrigin(const GLYPH_CACHE_LAYOUT *layout, int cellSize, int cell, int textureMode, int *x, int *y);

//------------------------------------------------------------------------------------------------
// Metrics
//------------------------------------------------------------------------------------------------

// One glyph as GetGlyphOutlineA and the text metrics describe it, at scale s.
struct GLYPH_OUTLINE_METRICS {
    int BlackBoxX, BlackBoxY;
    int OriginX, OriginY;            // gmptGlyphOrigin
    int CellIncX;
    int Ascent;                      // tmAscent
};
// Its place in the cache's pixels: Row is the source row shift (the rows of the first s-row block
// that lie above the glyph's top).
struct GLYPH_PLACE {
    int Left, Top, Advance;
    int Width, Height;
    int Row;
};
// Left = (s / 4 + origin x) / s, Top = (ascent - origin y) / s rounded down, Width = the black box
// x over s rounded up, Height the black box y and the shift over s rounded up, Advance = (s / 4 +
// cell increment) / s.
void ComputeGlyphPlace(const GLYPH_OUTLINE_METRICS *metrics, int scale, GLYPH_PLACE *place);
// The advance of a space: (cell increment + s / 2) / s.
int ComputeSpaceAdvance(int cellIncX, int scale);
// Bytes per row of a GetGlyphOutlineA bitmap of size bytes and rows rows: size / rows with the low
// two bits cleared; 0 for an empty glyph.
int GlyphOutlinePitch(int size, int rows);

//------------------------------------------------------------------------------------------------
// Levels
//------------------------------------------------------------------------------------------------

// The set bits of each byte value; filled by InitializeGlyphTables.
extern uint8_t GlyphBitCounts[256];
void InitializeGlyphTables(void);

// A plane of one byte per pixel.
struct GLYPH_PLANE {
    uint8_t *Pixels;
    int Width, Height, Pitch;
};

// 1-bit rows (MSB first, pitch bytes each) of width x height pixels into the plane at (x, y) as
// 0 or 1 (clipped to the plane).
void ExpandGlyphBits(const uint8_t *bits, int pitch, int width, int height, GLYPH_PLANE *plane, int x, int y);
// Grey levels of GGO_GRAY4/GRAY8 rows (one byte per pixel) into the plane at (x, y), each limited
// to maxLevel.
void CopyGlyphLevels(const uint8_t *levels, int pitch, int width, int height, int maxLevel, GLYPH_PLANE *plane, int x,
                     int y);
// A 1-bit glyph of blackBoxX x blackBoxY pixels at s times the size (s 4 or 8) reduced into the
// plane at (x, y): output row oy covers source rows oy x s - row ... + s - 1 (rows outside the
// glyph count as empty). Each level is the set-bit count of its s x s source pixels, scaled to
// maxLevel 16 or 64 (s = 4: x 4 for 64; s = 8: / 4 for 16).
void ReduceSupersampledGlyph(const uint8_t *bits, int pitch, int blackBoxX, int blackBoxY, int scale, int row,
                             int maxLevel, GLYPH_PLANE *plane, int x, int y);

// How the edge layer is built: TextureMode 1 with the 3x3 square for edge 1 (memory: the four
// neighbours); MaxLevel 1 (1-bit: marked 1), 16 or 64 (coverage combined), and in memory mode the
// largest level - 1 of the covered pixels that reach it.
struct GLYPH_EDGE_MODE {
    int TextureMode;
    int MaxLevel;
};
// Marks edge (same size as body, cleared first) around every covered pixel of body with the shape
// of edgeSize (1-4 their shapes, above 4 the full square).
void ComputeGlyphEdge(const GLYPH_PLANE *body, int edgeSize, const GLYPH_EDGE_MODE *mode, GLYPH_PLANE *edge);
// The shape of edge size e: 1 when (dx, dy), each -e..e, is marked.
int GlyphEdgeShapeMarks(int edgeSize, int textureMode, int dx, int dy);

//------------------------------------------------------------------------------------------------
// Pixel encodings
//------------------------------------------------------------------------------------------------

// The cache texture's pixel layout, as its colour format gives it.
struct GLYPH_TEXEL_FORMAT {
    int BytesPerPixel;
    uint32_t White;                  // the red, green and blue masks together
    uint32_t AlphaMask;
    int AlphaShift, AlphaBits;
    int RedShift, RedBits, GreenShift, GreenBits, BlueShift, BlueBits;
    int Premultiplied;
};
// The texel of a level: maxLevel 1 (1-bit: covered or not), 16 or 64.
uint32_t EncodeGlyphTexel(const GLYPH_TEXEL_FORMAT *format, int level, int maxLevel);
// The edge half's texel under a body level: 1-bit kinds show the edge only where the body is not
// covered; premultiplied antialiased caches leave it 0 under a fully covered body.
uint32_t EncodeGlyphEdgeTexel(const GLYPH_TEXEL_FORMAT *format, int bodyLevel, int edgeLevel, int maxLevel);
// The memory cache's byte of a pixel for the 8-bit kinds: antialiased level - 1 (0 for level 0);
// 1-bit edge kinds 1 body, 2 edge only; antialiased edge kinds edge value << 4 | body level - 1.
uint8_t EncodeGlyphMemoryByte(int kind, int bodyLevel, int edgeValue);

#endif
