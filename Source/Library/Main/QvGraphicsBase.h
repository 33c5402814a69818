// QvGraphicsBase: the arithmetic of graphic handles and their textures, platform-free.
//
// Owns the creation settings record and its defaults, the texture parameters derived from them,
// the choice of a texture format index, the texture sizes along one side and the grid of texture
// pieces of an image, the draw list of a handle over those pieces, the colour descriptors of the
// Direct3D formats, the planning of a plain copy into a piece (which texels a lock covers and which
// padding texels repeat the edge), block copies of DXT images, the transparent-colour-to-alpha
// pass, and the policy of the staging-texture cache. Windows/QvGraphics does the Direct3D side
// with these. Uses QvBaseImage (images, formats, conversions) and QvMemory.
#ifndef QV_GRAPHICS_BASE_H
#define QV_GRAPHICS_BASE_H

#include "QvBaseImage.h"

//------------------------------------------------------------------------------------------------
// Constants
//------------------------------------------------------------------------------------------------

// Format indices: a slot of the device's texture format table minus one.
enum GRAPH_FORMAT_INDEX {
    GRAPH_FORMAT_COLOR16 = 0,
    GRAPH_FORMAT_COLOR32 = 1,
    GRAPH_FORMAT_ALPHA16 = 2,
    GRAPH_FORMAT_ALPHA32 = 3,
    GRAPH_FORMAT_ALPHATEST16 = 4,
    GRAPH_FORMAT_ALPHATEST32 = 5,
    GRAPH_FORMAT_COMPRESSED1 = 6,    // ... GRAPH_FORMAT_COMPRESSED1 + 4 for DXT5
    GRAPH_FORMAT_DRAW16 = 11,
    GRAPH_FORMAT_DRAW32 = 12,
    GRAPH_FORMAT_DRAW_ALPHA32 = 13,
    GRAPH_FORMAT_DRAW_ABGR_I16 = 14,
    GRAPH_FORMAT_DRAW_ABGR_F16 = 15,
    GRAPH_FORMAT_DRAW_ABGR_F32 = 16,
    GRAPH_FORMAT_DRAW_ONE_I8 = 17,
    GRAPH_FORMAT_DRAW_ONE_I16 = 18,
    GRAPH_FORMAT_DRAW_ONE_F16 = 19,
    GRAPH_FORMAT_DRAW_ONE_F32 = 20,
    GRAPH_FORMAT_DRAW_TWO_I8 = 21,
    GRAPH_FORMAT_DRAW_TWO_I16 = 22,
    GRAPH_FORMAT_DRAW_TWO_F16 = 23,
    GRAPH_FORMAT_DRAW_TWO_F32 = 24,
    GRAPH_FORMAT_INDEX_COUNT = 25,
};

inline int IsCompressedFormatIndex(int index)
{
    return index >= GRAPH_FORMAT_COMPRESSED1 && index < GRAPH_FORMAT_COMPRESSED1 + 5;
}

// Direct3D 9 format numbers (D3DFORMAT), so that this unit needs no Direct3D header.
enum {
    QV_D3DFMT_R8G8B8 = 20,
    QV_D3DFMT_A8R8G8B8 = 21,
    QV_D3DFMT_X8R8G8B8 = 22,
    QV_D3DFMT_R5G6B5 = 23,
    QV_D3DFMT_X1R5G5B5 = 24,
    QV_D3DFMT_A1R5G5B5 = 25,
    QV_D3DFMT_A4R4G4B4 = 26,
    QV_D3DFMT_R3G3B2 = 27,
    QV_D3DFMT_A8R3G3B2 = 29,
    QV_D3DFMT_X4R4G4B4 = 30,
    QV_D3DFMT_A2B10G10R10 = 31,
    QV_D3DFMT_A8B8G8R8 = 32,
    QV_D3DFMT_X8B8G8R8 = 33,
    QV_D3DFMT_G16R16 = 34,
    QV_D3DFMT_A2R10G10B10 = 35,
    QV_D3DFMT_A16B16G16R16 = 36,
    QV_D3DFMT_L8 = 50,
    QV_D3DFMT_V8U8 = 60,
    QV_D3DFMT_L16 = 81,
    QV_D3DFMT_R16F = 111,
    QV_D3DFMT_G16R16F = 112,
    QV_D3DFMT_A16B16G16R16F = 113,
    QV_D3DFMT_R32F = 114,
    QV_D3DFMT_G32R32F = 115,
    QV_D3DFMT_A32B32G32R32F = 116,
};
// The DXT formats are four-character codes: "DXT1" ... "DXT5".
#define QV_D3DFMT_DXT(n) (0x00545844u | (uint32_t)('0' + (n)) << 24)

// The staging-texture cache: its size, and how many matching textures may be locked at once
// before an upload has to wait for one.
enum {
    STAGING_TEXTURE_MAX = 2048,
    STAGING_BUSY_LIMIT = 16,
};

// The smallest texture side the creation settings may ask for: keeps the piece grid of the largest
// image small.
#define GRAPH_MIN_TEXTURE_SIDE 16
// The most pieces one graphic may have.
#define GRAPH_MAX_PIECES 16384

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// How the next graphic is created. The global default is copied into every creation, so that a
// later change does not reach a pending asynchronous load.
struct GRAPH_CREATE_SETTINGS {
    uint32_t TransColor;        // 0x00RRGGBB
    int ColorBits;              // 16 or 32; 0 = the screen's
    int UseTransColor;          // pixels of the transparent colour become fully transparent
    int UseAlphaChannel;        // blank graphics: with alpha
    int CubeMap;                // six faces
    int ManagedPool;            // D3DPOOL_MANAGED (never on an extended device)
    int RenderTarget;
    int RenderTargetAlpha;
    int RenderTargetFloat;
    int RenderTargetDepth;      // its own depth buffer
    int DepthBits;              // 16, 24 or 32
    int ChannelCount;           // 1, 2 or 4; 0 = 4
    int ChannelBits;            // 0 = by the colour bits
    int MultiSampleType, MultiSampleQuality;
    int MipLevels;              // -1 the full chain, 0 or 1 one level
    int MaxTextureSize;         // 0 = the device's
    int LeftUpTransColor;       // the colour of pixel (0, 0) becomes the transparent colour
    int TransColorToAlpha;      // an alpha channel built from the transparent colour
};

// Derived once per source, 17 one-byte fields in this order.
struct TEXTURE_PARAMS {
    uint8_t Hardware;           // Direct3D ready
    uint8_t CubeMap;
    uint8_t Alpha;
    uint8_t RenderTarget;
    uint8_t Software;
    uint8_t ManagedPool;
    uint8_t CompressedType;     // 0 none, 1-5 DXT1-DXT5
    uint8_t MipLevels;
    uint8_t TransColor;         // alpha test on the transparent colour
    uint8_t Float;
    uint8_t ColorBits;
    uint8_t ChannelCount;
    uint8_t ChannelBits;
    uint8_t BlendImage;         // a 32-bit alpha image for blend drawing
    uint8_t PaletteTransparency;    // software only
    uint8_t MultiSampleType;
    uint8_t MultiSampleQuality;
};

// What the derivation reads of the image a graphic is made from.
struct GRAPH_IMAGE_INFO {
    int Width, Height;
    int HasAlpha;               // the image has alpha, or an alpha image comes with it
    int BlockFormat;            // 0, or 1-5 for DXT1-DXT5
    int MipCount;               // levels the image brings (0 or 1: one)
};

// The context of one derivation.
struct GRAPH_DERIVE_CONTEXT {
    int Hardware;               // Direct3D is ready
    int ScreenColorBits;
    int BlendImage;
    int PaletteTransparency;
};

// What the device allows for texture sizes.
struct TEXTURE_SIZE_RULES {
    int DeviceMaxSize;          // the device's largest side
    int Pow2Required;           // D3DPTEXTURECAPS_POW2
    int NonPow2Conditional;     // D3DPTEXTURECAPS_NONPOW2CONDITIONAL
    int SquareOnly;             // D3DPTEXTURECAPS_SQUAREONLY
};

// Where one texture of a source lies in the image, and how much of it holds the image.
struct PIECE_LAYOUT {
    int X, Y;                   // of the piece in the image
    int UsedWidth, UsedHeight;  // texels that hold image pixels, from the texture's left-top
    int TextureWidth, TextureHeight;
};

// One corner of a draw entry: relative to the handle, and its texture coordinates.
struct DRAW_VERTEX {
    float X, Y, U, V;
};

// One entry of a handle's draw list: the handle's rectangle intersected with one piece. Vertices
// left-top, right-top, left-bottom, right-bottom; OnAntiDiagonal[i] says whether vertex i lies on
// or above the handle's anti-diagonal (y <= height - x * height / width).
struct DRAW_PIECE {
    int X, Y;                   // inside the handle
    int TextureX, TextureY;     // inside the piece's texture
    int Width, Height;
    DRAW_VERTEX Vertices[4];
    uint8_t OnAntiDiagonal[4];
    int PieceIndex;             // into the source's pieces
};

// A handle's rectangle inside its source.
struct GRAPH_RECT {
    int X, Y, Width, Height;
};

// How a plain copy into a piece goes: the rectangle to lock, and whether the column right of it
// and the row below it are padding that repeats the copied edge.
struct PLAIN_COPY_PLAN {
    IMAGE_RECT Lock;
    IMAGE_RECT Copy;            // the texels the image fills (inside Lock)
    int DuplicateColumn;
    int DuplicateRow;
};

// One entry of the staging-texture cache.
struct STAGING_ENTRY {
    uint8_t Valid;
    uint8_t Locked;
    uint8_t Cube;
    uint8_t MipLevels;
    uint16_t Width;
    uint16_t Height;
    uint8_t FormatIndex;
    uint32_t UseCount;
    void *Texture;              // the Direct3D texture, the Windows side's
};

enum STAGING_ACTION {
    STAGING_REUSE,              // *index is an unlocked matching entry
    STAGING_CREATE,             // *index is a free entry to create
    STAGING_EVICT,              // *index is the entry to release and create again
    STAGING_BUSY,               // STAGING_BUSY_LIMIT matching entries are locked: wait
    STAGING_FULL,               // every entry is valid and locked
};

//------------------------------------------------------------------------------------------------
// Functions: settings and parameters
//------------------------------------------------------------------------------------------------

// The defaults: transparent colour black and used, managed pool, one mip level, depth bits 16,
// everything else 0.
void SetDefaultGraphCreateSettings(GRAPH_CREATE_SETTINGS *settings);
// The request the font cache builds: transparent colour 0xFF00FF, the given bits and flags,
// managed pool, one level.
void SetFontCacheGraphSettings(GRAPH_CREATE_SETTINGS *settings, int colorBits, int alpha, int transColor);

// The levels of a full chain: both sides halved (never below 1) until both are 1.
int CountMipLevels(int width, int height);

// The parameters of a source made from image (a blank graphic describes its size, with HasAlpha
// from the settings). 0, or -1 for a null argument.
int DeriveTextureParams(const GRAPH_CREATE_SETTINGS *settings, const GRAPH_IMAGE_INFO *image,
                        const GRAPH_DERIVE_CONTEXT *context, TEXTURE_PARAMS *params);

// The format index the parameters ask for (first rule that applies).
int ChooseTextureFormatIndex(const TEXTURE_PARAMS *params);

//------------------------------------------------------------------------------------------------
// Functions: sizes and pieces
//------------------------------------------------------------------------------------------------

// The largest side to use: maxSize (0: the device's), never above the device's, never below
// GRAPH_MIN_TEXTURE_SIDE unless the device's is, rounded down to a power of two.
int ResolveMaxTextureSize(const TEXTURE_SIZE_RULES *rules, int maxSize);
// The textures along one side of length texels: their count with the sizes in sizes[0..], or -1
// when more than capacity are needed or an argument is out of range. powerOfTwo 1: every size a
// power of two; 0 (render targets): one texture of exactly length where the device allows it.
int SplitTextureSize(const TEXTURE_SIZE_RULES *rules, int maxSize, int length, int *sizes, int capacity,
                     int powerOfTwo);
// The pieces of a width x height image, row by row, into pieces (capacity entries); on a
// square-only device non-square textures become squares of their shorter side, and squares that
// hold no image pixel are left out. blockFormat non-zero: the sides are counted in whole 4 x 4
// blocks, so that every piece starts on a block. The count, or -1 (too many, bad arguments).
int BuildPieceGrid(const TEXTURE_SIZE_RULES *rules, int maxSize, int width, int height, int powerOfTwo,
                   int blockFormat, PIECE_LAYOUT *pieces, int capacity);
// Counts the pieces BuildPieceGrid would make (-1 as there).
int CountPieceGrid(const TEXTURE_SIZE_RULES *rules, int maxSize, int width, int height, int powerOfTwo,
                   int blockFormat);

// The draw list of the handle's rectangle over the pieces: the entry count (written into entries
// while below capacity; the count may be larger, then call again with room), 0 when no piece
// overlaps.
int BuildDrawPieceList(const GRAPH_RECT *handle, const PIECE_LAYOUT *pieces, int pieceCount, DRAW_PIECE *entries,
                       int capacity);

//------------------------------------------------------------------------------------------------
// Functions: formats and copies
//------------------------------------------------------------------------------------------------

// The colour descriptor of a Direct3D format; the DXT codes give the block descriptors the DDS
// decoder uses. 0, or -1 (the format zeroed) for a format that has none.
int MakeDirect3DColorFormat(uint32_t d3dFormat, COLOR_FORMAT *format);

// 1 when a lock of rect fits a surface of width x height and, for block formats, lies on 4 x 4
// block boundaries (an edge may end at the surface's edge); else 0.
int IsValidLockRect(int width, int height, const IMAGE_RECT *rect, int blockFormat);

// The plain copy of rect (texture texels of the piece, non-empty, inside the used area) into the
// piece. The lock grows by one column or row only where the copy reaches the used area's edge and
// the texture has padding beyond it: texels inside the used area belong to the image (another
// image's cell, for the font cache) and are never touched. Block formats lock whole blocks, and
// duplicate whole blocks into the padding. 0, or -1 for a rectangle outside the used area.
int PlanPlainCopy(const PIECE_LAYOUT *piece, const IMAGE_RECT *rect, int blockFormat, PLAIN_COPY_PLAN *plan);

// After a copy into the locked bits (pitch bytes per row, the lock's left-top at bits): repeats the
// last copied column and row into the padding the plan names, and the corner.
void DuplicateEdgeTexels(uint8_t *bits, int pitch, int bytesPerPixel, const PLAIN_COPY_PLAN *plan);

// A view of one level of one face of image (pixels inside the image's block; level 0 keeps the
// image's pitch, later levels have unpadded rows, block formats have a pitch of blocks). 0, or -1
// for a face or level the image does not have.
int GetImageLevelView(const PIXEL_IMAGE *image, int face, int level, PIXEL_IMAGE *view);

// Copies the blocks of source (a block image view) that cover rect (block-aligned, in the image's
// texels) to dest at (destX, destY) (block-aligned) with destPitch bytes per block row, and repeats
// the last block column and row where the plan names padding. Reads nothing outside the view. 0,
// or -1 for a rectangle the view does not hold.
int CopyImageBlocks(uint8_t *dest, int destPitch, const PIXEL_IMAGE *source, const IMAGE_RECT *rect,
                    const PLAIN_COPY_PLAN *plan);

// Fills the texels right of usedWidth and below usedHeight (inside width x height) with copies of
// the last used column and row.
void ExtendEdges(uint8_t *bits, int pitch, int bytesPerPixel, int usedWidth, int usedHeight, int width, int height);

//------------------------------------------------------------------------------------------------
// Functions: transparent colour and staging
//------------------------------------------------------------------------------------------------

// The colour of pixel (0, 0) as 0x00RRGGBB (palette images: its entry), or -1 when the image has
// no readable pixel there.
int64_t ReadLeftUpColor(const PIXEL_IMAGE *image);

// A new A8R8G8B8 image from source (its first level and face): pixels of the transparent colour
// (0x00RRGGBB) get alpha 0, the others keep their alpha (or 255 without alpha); then each
// transparent pixel next to an opaque one (left, up, right, down; the later in scan order wins)
// takes that pixel's colour, keeping alpha 0, so that filtering at the edge blends toward the
// shape's own colour. 0, or -1 (out is zeroed).
int MakeTransColorAlphaImage(const PIXEL_IMAGE *source, uint32_t transColor, PIXEL_IMAGE *out);

// The cache's decision for a request: an unlocked entry of the same cube flag, size, levels and
// format is reused; STAGING_BUSY_LIMIT locked matches mean wait; otherwise the first invalid entry,
// or when all capacity entries are valid the unlocked one used least (the last among equals).
int ChooseStagingEntry(const STAGING_ENTRY *entries, int capacity, int cube, int width, int height, int levels,
                       int formatIndex, int *index);

#endif
