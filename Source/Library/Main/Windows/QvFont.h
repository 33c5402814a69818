// QvFont: font handles (type 8), their glyph caches, the default font, and text drawing.
//
// A font handle owns one GDI font and a cache of rasterised glyphs: a texture of square cells
// (a graphic handle of QvGraphics) when Direct3D is ready, else a strip of cells in memory. Glyphs
// are rasterised with GetGlyphOutlineA (TextOutA into a DIB for fonts without outlines), turned
// into cache pixels by QvGlyph, and drawn cell by cell with DrawImagePart (QvDraw). Cells are reused
// in strict rotation; a 65536-entry index maps each character code to its cell. Creation may run
// on a load thread (QvASyncLoad): its texture work is sent to the main thread. Uses the handle
// manager, the log, the tracked heap and the text helpers (QvText). Caching and drawing run on the
// main thread only.
#ifndef QV_FONT_H
#define QV_FONT_H

#include <windows.h>

#include "../QvBaseImage.h"
#include "../QvGlyph.h"
#include "../QvHandle.h"
#include "../QvLib.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct GLYPHINDEXENTRY;

// One cache cell.
struct GLYPHCELL {
    uint8_t InUse;
    int16_t LeftOffset;       // from the pen to the glyph's left edge
    int16_t TopOffset;        // from the line's top to the glyph's top edge
    int16_t Advance;          // the pen's move after the character (before spacing)
    int CellNumber;           // its place in the grid
    int16_t Width, Height;    // of the glyph's pixels
    GLYPHINDEXENTRY *Owner;
};

// One character code: lead byte + 256 x trail byte for a double-byte character.
struct GLYPHINDEXENTRY {
    int Cached;
    GLYPHCELL *Cell;
};

#define FONT_FACE_SIZE 256
#define FONT_FACE_ENTRY_SIZE 64

struct FONTRECORD {
    HANDLE_HEADER Header;
    int NoOutline;                       // rasterised with TextOutA into the DIB
    HBITMAP DibBitmap;
    uint8_t *DibBits;
    int DibPitch;
    int *DeleteNotify;
    GLYPHCELL Cells[GLYPH_MAX_CELLS + 1];
    GLYPHINDEXENTRY Index[GLYPH_INDEX_SIZE];
    int NextCell;
    int CellCount;
    uint8_t *MemoryCache;
    int MemoryCachePitch;
    int MemoryCacheBits;                 // 1 or 8
    char FaceName[FONT_FACE_SIZE];       // "" for the built-in face
    int Thickness;
    int Size;
    int LineHeight;
    int HeightAdjustment;
    int Italic;
    int Spacing;
    int CellSize;
    HFONT Font;
    int Kind;
    int CharSet;                         // a CHARSETINDEX_ value
    int EdgeSize;
    int CacheWidth, CacheHeight;         // one half of the cache texture
    int CellsPerColumn;
    int CacheGraph;                      // -1: none
    int EdgeGraph;                       // -1: none
    int RebuildFlag;                     // 1: the cache texture is made again before the next use
    PIXEL_IMAGE BaseImage;               // the texture's copy in system memory
    int TextureBits;                     // 16 or 32
    int Premultiplied;
    int TextureMode;                     // 1: the cache is a texture
    // As asked, before the screen or the face changed them: what the default font is compared
    // with, and what a device restore makes again.
    int AskedKind;
    int AskedCharSet;
};

// What CreateFontToHandle passes to the creation, synchronous or on a load thread.
struct FONT_CREATE_ARGUMENTS {
    FONTCACHESETTINGS Settings;
    int Handle;
    const char *Face;
    int Size, Thickness, Kind, CharSet, EdgeSize, Italic;
    int DeferTexture;    // 1: the cache texture is made at its first use (fonts made again)
};

// Face names collected by ListFontFaces: entries of 64 bytes in a block of the library's.
struct FONT_FACE_LIST {
    char *Names;
    int Capacity;        // entries Names holds
    int MaxCount;        // 0: no limit
    int Count;           // names held
    int Seen;            // names found (those past the room included)
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

// The settings new fonts copy.
extern FONTCACHESETTINGS FontCacheSettings;
// A test's way into the TextOutA path: 1 treats every new font as one without outlines.
extern int ForceNoOutlineFonts;

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// Called by the graphics start-up and shut-down. -1 when already started / not started.
int StartFontSystem(void);
int StopFontSystem(void);
// Deletes every font; unless endOnly, the default font is made again. -1 before the graphics start.
int ResetFontSystem(int endOnly);
// After the device was rebuilt: every font made again under its handle value, keeping its
// spacing, its delete notification and its registration as the default font.
int RecreateAllFonts(void);

// One name of the enumeration: left out when vertical ("@") or held already; never written past
// the block. 1 to go on enumerating, 0 once MaxCount names were found.
int AddFontFaceName(FONT_FACE_LIST *list, const char *name);

// The record of a live font that has finished loading, or null.
FONTRECORD *GetFontRecord(int handle);

int ClearGlyphCache(int handle);
int PrepareGlyphCacheTexture(int handle);
// characters: count entries of 3 bytes (one or two bytes and a NUL). The cell of the last
// character cached, or null.
GLYPHCELL *CacheGlyphs(int handle, int count, const char *characters);
// Splits length bytes (-1: all) into 3-byte entries in charList (room for one per byte) and
// caches the missing ones (at most the cache's cells). 0, or -1.
int CacheStringGlyphs(int length, const char *string, int handle, char *charList, int *charCount);
// mode 0 measures, 1 draws. The advance in pixels, or -1.
int RenderStringToHandle(int mode, int x, int y, const char *string, unsigned int colour, const IMAGE_RECT *drawArea,
                         int font, unsigned int edgeColour, int length, int vertical);

#endif
