// QvFont: font handles (type 8), their glyph caches, the default font, and text drawing.
//
// Owns the font handle type, the GDI fonts, the cache textures' base images and the memory caches,
// the default font and the cache settings. Rasterising goes through GDI here; what the pixels
// become is QvGlyph's. Graphics come from QvGraphics, drawing from QvDraw.
#include "QvFont.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvText.h"
#include "QvASyncLoad.h"
#include "QvDraw.h"
#include "QvGraphics.h"
#include "QvGraphicsDevice.h"
#include "QvLibrary.h"
#include "QvScreenMode.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// The default font as the application configured it.
struct DEFAULT_FONT_STATE {
    // An empty face is valid: CreateFaceFont then tries DEFAULT_FACE and finally lets GDI choose a
    // face.
    char Face[FONT_FACE_SIZE];
    int Size, Thickness, Kind, CharSet, EdgeSize, Italic, Spacing;
    int Handle;                          // -1 while none (the handle's delete flag sets it)
};

// What a font is made again from.
struct FONT_PARAMETERS {
    char Face[FONT_FACE_SIZE];
    // Kind and CharSet hold what the caller asked for (AskedKind, AskedCharSet), not what the font
    // ended up with. A font reduced to a plain kind on an 8-bit screen can so get its antialiasing
    // back when it is made again in another mode.
    int Size, Thickness, Kind, CharSet, EdgeSize, Italic, Spacing;
};

// The texture part of a creation, sent to the main thread from a load thread.
struct FONT_TEXTURE_REQUEST {
    // Must stay the first member: RunTextureRequest receives a pointer to it and casts that
    // pointer back to the whole structure.
    MAINTHREAD_REQUEST Request;
    int Handle;
    int CellCountSetting;
};

// The DIB header and its 256 colour entries of a font without outlines.
struct FONT_DIB_INFO {
    BITMAPINFOHEADER Header;
    // Has to follow the header directly, because the structure is passed to CreateDIBSection as a
    // BITMAPINFO, whose colour table starts right after the header.
    RGBQUAD Colours[256];
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

FONTCACHESETTINGS FontCacheSettings = {0, 0, 0, 0};
int ForceNoOutlineFonts = 0;

// Set by StartFontSystem and cleared by StopFontSystem. Creation, reset and the default font
// functions refuse to work while it is 0.
static int FontSystemStarted = 0;
static DEFAULT_FONT_STATE DefaultFont = {"", 16, 6, 0, 0, 1, 0, 0, -1};

// Indexed by the library's character set number, 0 to 4. Reordering the entries would give
// existing fonts another GDI character set.
static const BYTE GdiCharSets[5] = {DEFAULT_CHARSET, SHIFTJIS_CHARSET, HANGUL_CHARSET, CHINESEBIG5_CHARSET,
                                    GB2312_CHARSET};

// The work lists of strings shorter than 257 bytes (main thread only).
#define FONT_STATIC_STRING 256
// Each entry takes 3 bytes: one or two character bytes, then zeros. The worst case is a string of
// one-byte characters, so 256 bytes of text need 768 bytes here.
static char StaticCharList[FONT_STATIC_STRING * 3];
// The characters one caching pass collects: no more than a cache has cells.
static char StaticCollected[GLYPH_MAX_CELLS * 3];

// The glyph bitmap and the planes of one glyph, grown as glyphs need.
static uint8_t *GlyphBuffer = nullptr;
// Sizes are capacities in bytes. The contents do not outlive a glyph, since GrowBuffer clears the
// buffer at each request.
static int GlyphBufferSize = 0;
static uint8_t *PlaneBuffer = nullptr;
static int PlaneBufferSize = 0;

// ListFontFaces' bound when it counts without a buffer of the caller's.
#define FONT_FACE_TEMP_COUNT (262144 / FONT_FACE_ENTRY_SIZE)

#define DEFAULT_FACE "ＭＳ ゴシック"

//------------------------------------------------------------------------------------------------
// Internal functions: records and small helpers
//------------------------------------------------------------------------------------------------

static FONTRECORD *AnyFontRecord(int handle)
{
    // Used by creation and the cache functions, which must reach a font whose creation is still
    // under way. Functions that need a finished font go through GetFontRecord instead.
    return reinterpret_cast<FONTRECORD *>(GetHandleRecord(HANDLE_TYPE_FONT, handle));
}

static int IsGraphicsRunning(void) { return GraphicsFlags.Started; }

// The bytes of a string to draw: up to its terminator, and no further than length when one is
// given (a caller's buffer need not be terminated after them).
static int StringBytes(const char *string, int length)
{
    return length < 0 ? TextLength(string) : (int)strnlen(string, (size_t)length);
}

// An index outside the table, such as -1, becomes DEFAULT_CHARSET, so no caller has to check the
// range first.
static int GdiCharSetOf(int index) { return index >= 0 && index < 5 ? GdiCharSets[index] : DEFAULT_CHARSET; }

// The levels of the kind's grey values: 1 for 1-bit kinds, 64 for antialiased 32-bit caches, 16.
static int MaxLevelOf(const FONTRECORD *f)
{
    // The results match GDI's grey formats, whose highest values are 64 for GGO_GRAY8_BITMAP and
    // 16 for GGO_GRAY4_BITMAP. RasteriseOutline picks its format from this number, so the two have
    // to change together.
    if (!IsSmoothFontKind(f->Kind)) return 1;
    return f->TextureMode && f->TextureBits == 32 ? 64 : 16;
}

// A font without an edge still stores an EdgeSize of 1, so code that needs the margin around a
// glyph must ask here and not read the field.
static int EdgeOf(const FONTRECORD *f) { return IsEdgeFontKind(f->Kind) ? f->EdgeSize : 0; }

// Grows a work buffer to size bytes (zeroed); running out of memory ends the program.
static uint8_t *GrowBuffer(uint8_t **buffer, int *capacity, int size, const char *message)
{
    // The old block is freed before the new one is allocated, which is fine because the contents
    // are never carried over. A pointer from an earlier call is invalid once the buffer has grown.
    if (size > *capacity) {
        MemFree(*buffer);
        *buffer = static_cast<uint8_t *>(MemAlloc(size, __FILE__, __LINE__));
        *capacity = *buffer != nullptr ? size : 0;
        if (*buffer == nullptr) EndWithMessage(message);
    }
    // Cleared even when the block is reused. The rasterisers write just the glyph's own box, and
    // leftovers of the previous glyph would otherwise appear around it.
    memset(*buffer, 0, (size_t)size);
    return *buffer;
}

static void FreeWorkBuffers(void)
{
    MemFree(GlyphBuffer);
    MemFree(PlaneBuffer);
    // The pointers and capacities are reset together, so that a later start of the font system
    // allocates again instead of trusting a freed block.
    GlyphBuffer = PlaneBuffer = nullptr;
    GlyphBufferSize = PlaneBufferSize = 0;
}

static GLYPH_CACHE_LAYOUT LayoutOf(const FONTRECORD *f)
{
    return GLYPH_CACHE_LAYOUT{f->CacheWidth, f->CacheHeight, f->CellCount, f->CellsPerColumn};
}

static GLYPH_TEXEL_FORMAT TexelFormatOf(const COLOR_FORMAT &c, int premultiplied)
{
    // Translates the image's colour format into the form the glyph encoder takes. White is all
    // three colour masks together, for example 0x0FFF when the masks are 0x0F00, 0x00F0 and
    // 0x000F.
    GLYPH_TEXEL_FORMAT t;
    t.BytesPerPixel = c.BytesPerPixel;
    t.White = c.RedMask | c.GreenMask | c.BlueMask;
    t.AlphaMask = c.AlphaMask;
    t.AlphaShift = c.AlphaShift, t.AlphaBits = c.AlphaBits;
    t.RedShift = c.RedShift, t.RedBits = c.RedBits;
    t.GreenShift = c.GreenShift, t.GreenBits = c.GreenBits;
    t.BlueShift = c.BlueShift, t.BlueBits = c.BlueBits;
    t.Premultiplied = premultiplied;
    return t;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the handle terminator
//------------------------------------------------------------------------------------------------

static void DeleteCacheGraphs(FONTRECORD *f)
{
    // Deleting the cache graphic sets the rebuild flag through its lost flag; the caller decides
    // whether the cache is made again.
    if (f->EdgeGraph != -1) DeleteGraph(f->EdgeGraph);
    // The edge graphic is a sub-graphic of this one, so it is deleted before the graphic it was
    // cut from.
    if (f->CacheGraph != -1) DeleteGraph(f->CacheGraph);
    f->EdgeGraph = f->CacheGraph = -1;
}

static int InitializeFontRecord(HANDLE_HEADER *header)
{
    FONTRECORD *f = reinterpret_cast<FONTRECORD *>(header);
    // -1 means no graphic. Creation can fail before a texture exists, and the terminator would
    // then pass whatever stood in these fields to DeleteGraph.
    f->CacheGraph = f->EdgeGraph = -1;
    return 0;
}

static int TerminateFontRecord(HANDLE_HEADER *header)
{
    // Also runs for fonts whose creation stopped half way, because CreateFontHandle deletes the
    // handle on failure. Each resource may therefore be missing, and each field is reset once its
    // resource is gone.
    FONTRECORD *f = reinterpret_cast<FONTRECORD *>(header);
    if (f->Font != nullptr) DeleteObject(f->Font);
    f->Font = nullptr;
    MemFree(f->MemoryCache);
    f->MemoryCache = nullptr;
    DeleteCacheGraphs(f);
    ReleaseImage(&f->BaseImage);
    // DibBits points into this bitmap's own memory, so deleting the bitmap ends the life of that
    // pointer too.
    if (f->DibBitmap != nullptr) DeleteObject(f->DibBitmap);
    f->DibBitmap = nullptr;
    // Writes into an integer owned by whoever called SetFontDeleteNotify. That integer must live
    // as long as the font, or until the notification is taken back with a null pointer.
    if (f->DeleteNotify != nullptr) *f->DeleteNotify = 1;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: creation
//------------------------------------------------------------------------------------------------

static HFONT CreateGdiFont(const char *face, int height, int weight, int italic, int charset)
{
    // A positive height asks GDI for a cell height, which includes the internal leading, so the
    // visible glyphs can come out smaller than asked; CreateCorrectedFont makes up for it. Width 0
    // lets GDI keep the face's proportions. Antialiasing does not depend on the quality argument,
    // since grey levels come from GetGlyphOutlineA.
    return CreateFontA(height, 0, 0, 0, weight, italic ? TRUE : FALSE, FALSE, FALSE, (DWORD)charset,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, FIXED_PITCH,
                       face);
}

// The font with the face's character-set fall-backs, or null (logged).
static HFONT CreateFaceFont(const char *face, int height, int weight, int italic, int charset)
{
    HFONT font;
    if (face != nullptr && face[0] != '\0') {
        // A named face is tried in the asked character set, then in the default one and in
        // Shift-JIS. It is not replaced by DEFAULT_FACE here: if all three fail, the creation
        // fails.
        if ((font = CreateGdiFont(face, height, weight, italic, charset)) != nullptr) return font;
        if ((font = CreateGdiFont(face, height, weight, italic, DEFAULT_CHARSET)) != nullptr) return font;
        if ((font = CreateGdiFont(face, height, weight, italic, SHIFTJIS_CHARSET)) != nullptr) return font;
        WriteLog("指定のフォントの作成に失敗しました\n");
        return nullptr;
    }
    if ((font = CreateGdiFont(DEFAULT_FACE, height, weight, italic, charset)) != nullptr) return font;
    // The last two attempts also give up the italic style, and the very last gives up the face
    // name, so that some font is found if GDI can supply one at all.
    if ((font = CreateGdiFont(DEFAULT_FACE, height, weight, 0, DEFAULT_CHARSET)) != nullptr) return font;
    if ((font = CreateGdiFont(nullptr, height, weight, 0, DEFAULT_CHARSET)) != nullptr) return font;
    WriteLog("フォントの作成に失敗しました\n");
    return nullptr;
}

// The character set of the face: the asked one when the face is listed in it, else the default.
static int ChooseCharSet(const char *face, int charset)
{
    // A set the caller names is taken as it is; CreateFontHandle has already refused values above
    // 4. A negative one means the application's own set, which is used below if the face supports
    // it.
    if (charset >= 0) return charset;
    charset = GetCharSet();
    if (charset < 0 || charset > 4) charset = CHARSETINDEX_DEFAULT;
    if (face == nullptr || face[0] == '\0') return charset;
    // Passing no buffer and no maximum makes this a plain count. Both 0 (not listed in that set)
    // and -1 (the listing failed) lead to the default set.
    return ListFontFaces(nullptr, 0, face, charset) > 0 ? charset : CHARSETINDEX_DEFAULT;
}

// The GDI font with the height correction: a second font when the first one's leading shows that
// its glyphs are smaller than asked. 0 with the metrics of the font kept, or -1.
static int CreateCorrectedFont(FONTRECORD *f, int scale, HFONT *fontOut, TEXTMETRICA *metrics)
{
    // The font is made scale times larger than asked, so that RasteriseOutline can reduce the
    // bitmap to grey levels. Metrics read here are in these enlarged units until they are divided
    // by scale.
    const int scaled = f->Size * scale, gdiCharSet = GdiCharSetOf(f->CharSet);
    int adjustment = 0, firstHeight = 0;
    f->HeightAdjustment = 0;
    // The first pass measures. If no adjustment is needed its font is kept at once; otherwise it
    // is thrown away and the second pass makes the font with the corrected height and keeps that
    // one.
    for (int pass = 0; pass < 2; pass++) {
        // Thickness 0 to 10 becomes a GDI weight of 0 to 1000: 6 gives 600, and 12 is held at
        // 1000. The record keeps the unclamped number, so queries return what was asked.
        const int weight = std::clamp(f->Thickness, 0, 10) * 100;
        HFONT font = CreateFaceFont(f->FaceName, scaled + adjustment, weight, f->Italic, gdiCharSet);
        if (font == nullptr) return -1;
        HDC dc = CreateCompatibleDC(nullptr);
        if (dc == nullptr) {
            DeleteObject(font);
            return WriteLog("ＤＣの取得に失敗しました\n");
        }
        HGDIOBJ old = SelectObject(dc, font);
        GetTextMetricsA(dc, metrics);
        if (pass == 0) {
            adjustment = ComputeGlyphHeightAdjustment(scaled, metrics->tmInternalLeading, metrics->tmExternalLeading,
                                                      metrics->tmHeight);
        } else {
            // The growth over the first font, back in screen pixels. With a scale of 4 and heights
            // of 64 and then 80, it is (80 - 64) / 4 = 4. RenderStringToHandle moves the text by
            // half of it, to keep it centred where the uncorrected font would have stood.
            f->HeightAdjustment = (metrics->tmHeight - firstHeight) / scale;
        }
        if (pass == 0 && adjustment != 0) {
            firstHeight = metrics->tmHeight;
            // GDI does not delete a font that is still selected into a device context, so the old
            // object goes back in first.
            SelectObject(dc, old);
            DeleteDC(dc);
            DeleteObject(font);
            continue;
        }
        // The outline test: fonts without outlines draw with TextOutA.
        GLYPHMETRICS gm;
        // Each pair is a fixed-point number as fraction and whole part, so {0, 1} is 1.0 and the
        // matrix leaves the glyph unchanged.
        const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
        // No buffer is passed, so this is a mere query. GDI reports GDI_ERROR for bitmap fonts,
        // which have no outlines, and these take the TextOutA path from here on.
        f->NoOutline = ForceNoOutlineFonts ||
                       GetGlyphOutlineA(dc, ' ', GGO_BITMAP, &gm, 0, nullptr, &identity) == GDI_ERROR;
        SelectObject(dc, old);
        DeleteDC(dc);
        *fontOut = font;
        return 0;
    }
    return -1;
}

static int AllocateBaseImage(FONTRECORD *f)
{
    GRAPH_HANDLE *graph = GetGraphRecord(f->CacheGraph);
    COLOR_FORMAT format = graph->Source->TextureFormat;
    // The base image uses the texture's own pixel format, so that cells can be copied across as
    // they are. If the source states no format, one is chosen by depth: 8 bits per channel, or 4
    // bits each with alpha in the top four.
    if (format.BytesPerPixel == 0) {
        if (f->TextureBits == 32) MakeArgb8Format(&format);
        else MakeColorFormat(&format, 16, 0x0F00, 0x00F0, 0x000F, 0xF000, 0, 0, 0);
    }
    ReleaseImage(&f->BaseImage);
    // Edge kinds keep two pictures of the same layout side by side: glyph bodies in the left half,
    // their edges in the right half.
    const int width = f->CacheWidth * (IsEdgeFontKind(f->Kind) ? 2 : 1);
    if (CreateImage(width, f->CacheHeight, &format, &f->BaseImage) != 0) {
        return WriteLog("文字キャッシュ基本イメージ用のメモリの確保に失敗しました\n");
    }
    return 0;
}

// Fills the base image with the transparent texel and sends all of it to the cache graphic, so that
// a new texture starts empty whatever it held.
static int ClearCacheTexture(FONTRECORD *f)
{
    PIXEL_IMAGE &image = f->BaseImage;
    if (image.Pixels == nullptr || f->CacheGraph == -1) return -1;
    const GLYPH_TEXEL_FORMAT texel = TexelFormatOf(image.Format, f->Premultiplied);
    // Background texels go through the same encoder as glyph pixels at level 0, so the cleared
    // area matches the uncovered pixels that StoreCellPixels writes inside a cell.
    const uint32_t empty = EncodeGlyphTexel(&texel, 0, MaxLevelOf(f));
    for (int y = 0; y < image.Height; y++) {
        uint8_t *row = image.Pixels + (size_t)y * image.Pitch;
        for (int x = 0; x < image.Width; x++) {
            StorePixelValue(row + x * texel.BytesPerPixel, texel.BytesPerPixel, empty);
        }
    }
    const IMAGE_RECT all = {0, 0, image.Width, image.Height};
    return TransferImageRect(f->CacheGraph, &image, nullptr, &all, 0, 0);
}

// The cache graphic (and the edge half) made again when its rebuild flag is set. 0, or -1.
static int PrepareCacheTexture(FONTRECORD *f)
{
    // The flag is raised by SetUpTextureCache for a first build and through the graphic's lost
    // flag later. In all other cases the call costs nothing, so callers can make it before each
    // use.
    if (f->RebuildFlag != 1) return 0;
    f->RebuildFlag = 0;
    DeleteCacheGraphs(f);
    const int edge = IsEdgeFontKind(f->Kind), smooth = IsSmoothFontKind(f->Kind);
    GRAPH_CREATE_SETTINGS settings;
    // Antialiased kinds keep an alpha channel; the others are tested against it.
    SetFontCacheGraphSettings(&settings, smooth ? f->TextureBits : 16, smooth, !smooth);
    f->CacheGraph = CreateBlankGraph(&settings, f->CacheWidth * (edge ? 2 : 1), f->CacheHeight, 0);
    if (f->CacheGraph == -1) return -1;
    // The edge graphic is a view of the right half, so a cell has the same coordinates in both
    // graphics and one pair (cx, cy) serves for both draws.
    if (edge) f->EdgeGraph = CreateSubGraph(f->CacheWidth, 0, f->CacheWidth, f->CacheHeight, f->CacheGraph);
    if (edge && f->EdgeGraph == -1) {
        DeleteCacheGraphs(f);
        return -1;
    }
    // The graphic now holds a pointer into the font record and raises the flag when its texture
    // goes. The record must therefore stay at its address while the graphic exists.
    SetGraphLostFlag(f->CacheGraph, &f->RebuildFlag);
    if (AllocateBaseImage(f) != 0 || ClearCacheTexture(f) != 0) {
        DeleteCacheGraphs(f);
        // Deleting the graphic has just raised the flag again through its lost flag. It is cleared
        // so that a failed build is not repeated at each draw; CacheGlyphs then stops because
        // CacheGraph is -1.
        f->RebuildFlag = 0;
        return -1;
    }
    // The new texture is empty, so the index must forget its glyphs. Otherwise CellOf would hand
    // out cells with nothing in them. The characters are rasterised again when they are next
    // needed.
    ClearGlyphCache(f->Header.Handle);
    return 0;
}

static int SetUpTextureCache(FONTRECORD *f, int cellCountSetting, int defer)
{
    GLYPH_CACHE_LAYOUT layout;
    // The layout depends on the device's largest texture, so large glyphs can fail here before
    // anything is allocated. CreateFontWork then falls back to a memory cache.
    if (ComputeTextureCacheLayout(f->CellSize, cellCountSetting, DeviceCaps.MaxTextureSize, &layout) != 0) return -1;
    f->CacheWidth = layout.Width;
    f->CacheHeight = layout.Height;
    f->CellCount = layout.CellCount;
    f->CellsPerColumn = layout.CellsPerColumn;
    // Raising the flag is what makes PrepareCacheTexture build. When deferred, it simply stays
    // raised and the first CacheGlyphs or PrepareGlyphCacheTexture call does the work.
    f->RebuildFlag = 1;
    return defer ? 0 : PrepareCacheTexture(f);
}

static int RunTextureRequest(MAINTHREAD_REQUEST *request)
{
    FONT_TEXTURE_REQUEST *r = reinterpret_cast<FONT_TEXTURE_REQUEST *>(request);
    // The font is looked up again by handle rather than passed as a pointer, so a handle that no
    // longer leads to a record ends in -1.
    FONTRECORD *f = AnyFontRecord(r->Handle);
    return f != nullptr ? SetUpTextureCache(f, r->CellCountSetting, 0) : -1;
}

static int SetUpMemoryCache(FONTRECORD *f, int cellCountSetting)
{
    f->MemoryCacheBits = f->Kind == FONTKIND_NORMAL ? 1 : 8;
    GLYPH_CACHE_LAYOUT layout;
    ComputeMemoryCacheLayout(f->CellSize, cellCountSetting, &layout);
    f->CacheWidth = layout.Width;
    f->CacheHeight = layout.Height;
    f->CellCount = layout.CellCount;
    f->CellsPerColumn = layout.CellsPerColumn;
    // One row of a single cell, rounded up to whole bytes: a cell of 18 pixels takes (18 + 7) / 8
    // = 3 bytes at 1 bit and 18 bytes at 8 bits. The pitch has room for one cell, so in the memory
    // cache the cells lie below one another.
    f->MemoryCachePitch = (f->MemoryCacheBits * f->CellSize + 7) / 8;
    // Large cells times many cells can pass any size a block may have.
    uint32_t bytes = 0;
    if (ComputeByteCount((uint64_t)f->MemoryCachePitch, (uint64_t)f->CacheHeight, &bytes) == 0) {
        f->MemoryCache = static_cast<uint8_t *>(MemCalloc((int)bytes, __FILE__, __LINE__));
    }
    if (f->MemoryCache == nullptr) {
        return WriteLog("フォントのキャッシュ用メモリの確保に失敗しました in CreateFontToHandle\n");
    }
    return 0;
}

static int SetUpNoOutlineDib(FONTRECORD *f)
{
    // TextOutA delivers covered or uncovered pixels and nothing between, so the antialiased and
    // edge variants of the kind are dropped.
    f->Kind = PlainFontKind(f->Kind);
    FONT_DIB_INFO *info = static_cast<FONT_DIB_INFO *>(MemCalloc((int)sizeof(FONT_DIB_INFO), __FILE__, __LINE__));
    if (info == nullptr) EndWithMessage("メモリの確保に失敗しました in CFont\n");
    info->Header.biSize = sizeof(BITMAPINFOHEADER);
    info->Header.biWidth = f->CellSize;
    // A negative height makes the bitmap top-down: row 0 is the top row, the order in which
    // RasteriseWithTextOut reads it.
    info->Header.biHeight = -f->CellSize;
    info->Header.biPlanes = 1;
    info->Header.biBitCount = 8;
    info->Header.biCompression = BI_RGB;
    info->Header.biSizeImage = (DWORD)(f->CellSize * f->CellSize);
    // Entry 0 is the one black entry. The black background therefore becomes byte 0 and the white
    // text a non-zero byte, which is all that RasteriseWithTextOut tests.
    for (int j = 0; j < 256; j++) info->Colours[j] = RGBQUAD{(BYTE)j, 0, (BYTE)j, 0};
    void *bits = nullptr;
    f->DibBitmap = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO *>(info), DIB_RGB_COLORS, &bits, nullptr, 0);
    MemFree(info);
    if (f->DibBitmap == nullptr) return WriteLog("フォント用ＤＩＢの作成に失敗しました\n");
    f->DibBits = static_cast<uint8_t *>(bits);
    BITMAP bitmap;
    GetObjectA(f->DibBitmap, sizeof(bitmap), &bitmap);
    // GDI pads bitmap rows to 4 bytes, so a cell of 18 pixels has a pitch of 20. Stepping by
    // CellSize would slant the glyph.
    f->DibPitch = bitmap.bmWidthBytes;
    return 0;
}

// The normalised arguments into the record (kind, size, thickness, edge).
static int StoreFontArguments(FONTRECORD *f, const FONT_CREATE_ARGUMENTS *a)
{
    // Negative arguments stand for defaults: kind 0, edge 1, size 16, thickness 6. All the checks
    // come before the first write, so refused arguments leave the record as it was.
    int kind = a->Kind < 0 ? 0 : a->Kind;
    if (!IsValidFontKind(kind)) return WriteLogFormat("フォントの種類 %d が不正です", kind);
    const int edge = a->EdgeSize < 0 ? 1 : a->EdgeSize;
    if (edge < 1 || edge > 64) return WriteLogFormat("フォントの縁の太さ %d が不正です", edge);
    const int size = a->Size < 0 ? 16 : a->Size, thickness = a->Thickness < 0 ? 6 : a->Thickness;
    if (size < 1 || size > 1024) return WriteLogFormat("フォントのサイズ %d が不正です", size);
    // An edge wider than 1 turns a plain kind into its edge variant, even if the caller did not
    // ask for one. Edge 1 changes nothing, so it also serves as the neutral value for fonts
    // without an edge.
    if (edge > 1) kind |= FONTKIND_EDGE_BIT;
    // Stored before the kind is reduced for 8-bit screens or for fonts without outlines.
    // MatchesDefaultState and RememberFont rely on the unreduced value.
    f->AskedKind = kind;
    if (GraphicsSettings.ColorBits == 8) kind = PlainFontKind(kind);
    f->Kind = kind;
    f->Size = size;
    f->Thickness = thickness;
    f->Italic = a->Italic > 0;
    f->EdgeSize = edge;
    f->Spacing = 0;
    CopyFitText(f->FaceName, sizeof(f->FaceName), a->Face != nullptr ? a->Face : "", GetCharSet());
    return 0;
}

static int CreateFontWork(const FONT_CREATE_ARGUMENTS *a, int handle, int fromJob)
{
    // The steps build on each other: the arguments decide the texture mode and scale, these and
    // the character set give the GDI font, its metrics give the cell size, and the cell size gives
    // the cache layout.
    FONTRECORD *f = AnyFontRecord(handle);
    if (f == nullptr || StoreFontArguments(f, a) != 0) return -1;
    const int scale = GlyphScaleOfKind(f->Kind);
    f->TextureMode = IsDirect3DReady() && !a->Settings.NoTexture;
    // 32 bits are used just for antialiased texture fonts, and not when the settings force 16.
    // MaxLevelOf later takes 64 or 16 grey levels from this choice.
    f->TextureBits = f->TextureMode && IsSmoothFontKind(f->Kind) && !a->Settings.Force16Bit ? 32 : 16;
    f->Premultiplied = a->Settings.Premultiplied != 0;
    f->AskedCharSet = a->CharSet;
    f->CharSet = ChooseCharSet(f->FaceName, a->CharSet);
    HFONT font = nullptr;
    TEXTMETRICA tm;
    if (CreateCorrectedFont(f, scale, &font, &tm) != 0) return -1;
    // Known only now that the font exists. Its glyphs have two levels, so the deeper texture
    // chosen above would gain nothing.
    if (f->NoOutline) f->TextureBits = 16;
    const int edge = EdgeOf(f);
    f->CellSize = ComputeGlyphCellSize(tm.tmMaxCharWidth, tm.tmHeight, scale, edge);
    f->LineHeight = ComputeGlyphLineHeight(tm.tmHeight, scale, edge);
    if (f->Font != nullptr) DeleteObject(f->Font);
    f->Font = font;
    if (f->NoOutline) f->Kind = PlainFontKind(f->Kind);
    const int cells = std::max(a->Settings.CellCount, 0);
    if (f->TextureMode) {
        int result;
        if (fromJob) {
            FONT_TEXTURE_REQUEST request = {{RunTextureRequest, 0, 0}, handle, cells};
            result = RequestMainThreadCall(&request.Request);
        } else {
            result = SetUpTextureCache(f, cells, a->DeferTexture);
        }
        if (result != 0) {
            // The memory cache takes over if the record still belongs to this handle and the
            // failed attempt left neither image nor graphic behind. Such a font can be measured,
            // but PrintStringToHandle draws nothing with it. In any other state the creation
            // fails.
            if (f->Header.Handle == handle && f->BaseImage.Pixels == nullptr && f->CacheGraph == -1) {
                WriteLog("テクスチャ文字キャッシュの作成に失敗しました\n");
                f->TextureMode = 0;
            } else {
                return -1;
            }
        }
    }
    if (!f->TextureMode && SetUpMemoryCache(f, cells) != 0) return -1;
    if (f->NoOutline && SetUpNoOutlineDib(f) != 0) return -1;
    // Comes after the cache is set up, because the numbering of the cells depends on CellCount.
    ClearGlyphCache(handle);
    // A deletion notice can be registered only once the creation is over. RecreateAllFonts puts
    // the old one back for this reason.
    f->DeleteNotify = nullptr;
    return 0;
}

static void PackFontJob(ASYNCLOAD_DATA *job, int *offset, const void *arguments)
{
    // The order here is the format of the job: RunFontJob must read the same fields in the same
    // order. DeferTexture is not packed, as a job always builds its texture.
    const FONT_CREATE_ARGUMENTS *a = static_cast<const FONT_CREATE_ARGUMENTS *>(arguments);
    PackAsyncParamRecord(job, offset, &a->Settings, (int)sizeof(a->Settings));
    PackAsyncParamInt(job, offset, a->Handle);
    PackAsyncParamText(job, offset, a->Face);
    PackAsyncParamInt(job, offset, a->Size);
    PackAsyncParamInt(job, offset, a->Thickness);
    PackAsyncParamInt(job, offset, a->Kind);
    PackAsyncParamInt(job, offset, a->CharSet);
    PackAsyncParamInt(job, offset, a->EdgeSize);
    PackAsyncParamInt(job, offset, a->Italic);
}

static int RunFontJob(ASYNCLOAD_DATA *job)
{
    int offset = 0, size = 0;
    FONT_CREATE_ARGUMENTS a;
    const void *settings = UnpackAsyncParamRecord(job, &offset, &size);
    // A settings block of another size would mean that the packed data and this structure do not
    // agree, so nothing after it can be read.
    if (settings == nullptr || size != (int)sizeof(a.Settings)) return -1;
    memcpy(&a.Settings, settings, sizeof(a.Settings));
    a.Handle = UnpackAsyncParamInt(job, &offset);
    a.Face = UnpackAsyncParamText(job, &offset);
    a.Size = UnpackAsyncParamInt(job, &offset);
    a.Thickness = UnpackAsyncParamInt(job, &offset);
    a.Kind = UnpackAsyncParamInt(job, &offset);
    a.CharSet = UnpackAsyncParamInt(job, &offset);
    a.EdgeSize = UnpackAsyncParamInt(job, &offset);
    a.Italic = UnpackAsyncParamInt(job, &offset);
    a.DeferTexture = 0;
    // A negative offset marks a failed read. It is tested once after all the reads, and before any
    // of the values is used.
    if (offset < 0) return -1;
    return CreateFontWork(&a, job->Handle, 1);
}

// The creation without the wait for an active window: the library's own fonts are made inside a
// restart or a draw, where waiting would never end while the window stays inactive.
static int CreateFontHandle(const FONT_CREATE_ARGUMENTS *arguments, int async)
{
    if (!FontSystemStarted) return WriteLog("フォントシステムが初期化されていません\n");
    // Negative values pass, since they mean the application's character set; ChooseCharSet
    // resolves them.
    if (arguments->CharSet > 4) return WriteLogFormat("文字セット %d が不正です", arguments->CharSet);
    FONT_CREATE_ARGUMENTS a = *arguments;
    // A handle of -1 asks for a new one. Any other value asks for that very handle, which is how
    // RecreateAllFonts keeps the application's handles valid.
    const int made = CreateHandle(HANDLE_TYPE_FONT, a.Handle);
    if (made == -1) return -1;
    // A load thread does not queue a further job but does the work itself. In that case
    // CreateFontWork is told so, and sends the texture part to the main thread. If queueing or
    // creation fails, the handle made above is deleted again.
    if (async && !IsAsyncLoadThread()) {
        a.Handle = made;
        if (QueueAsyncLoad(made, RunFontJob, PackFontJob, &a) == 0) return made;
    } else if (CreateFontWork(&a, made, IsAsyncLoadThread()) == 0) {
        return made;
    }
    DeleteHandle(made);
    return -1;
}

static int CreateLibraryFont(const char *face, int size, int thickness, int kind, int charset, int edge, int italic,
                             int handle)
{
    // Fonts made again after a restart get their textures when they are next used.
    const FONT_CREATE_ARGUMENTS a = {FontCacheSettings, handle, face, size, thickness, kind, charset, edge, italic,
                                     handle != -1};
    return CreateFontHandle(&a, 0);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the default font
//------------------------------------------------------------------------------------------------

static void ResetDefaultFontState(void)
{
    DefaultFont.Face[0] = '\0';
    DefaultFont.Size = 16;
    DefaultFont.Thickness = 6;
    DefaultFont.Kind = 0;
    // Handle is deliberately not reset here: if a font exists, its handle has to be deleted first.
    // StartFontSystem sets it to -1 itself.
    DefaultFont.CharSet = GetCharSet();
    DefaultFont.EdgeSize = 1;
    DefaultFont.Italic = 0;
    DefaultFont.Spacing = 0;
}

static int MatchesDefaultState(const FONTRECORD *f)
{
    // Compares the asked kind and character set, not the effective ones. PrintString runs this
    // check on each call, and on an 8-bit screen a reduced kind would never match, so the font
    // would be made again for each string.
    return CompareText(f->FaceName, DefaultFont.Face) == 0 && f->AskedKind == DefaultFont.Kind &&
           f->Size == DefaultFont.Size && f->Thickness == DefaultFont.Thickness &&
           f->AskedCharSet == DefaultFont.CharSet && f->EdgeSize == DefaultFont.EdgeSize &&
           f->Italic == DefaultFont.Italic;
}

static int MakeDefaultFont(void)
{
    // Plain kinds pass -1 and not the stored edge size, because StoreFontArguments would turn any
    // edge above 1 into an edge font.
    const int edge = IsEdgeFontKind(DefaultFont.Kind) ? DefaultFont.EdgeSize : -1;
    const int handle = CreateLibraryFont(DefaultFont.Face, DefaultFont.Size, DefaultFont.Thickness, DefaultFont.Kind,
                                         DefaultFont.CharSet, edge, DefaultFont.Italic, -1);
    DefaultFont.Handle = handle;
    if (handle == -1) return -1;
    // Lets the deletion of the handle reset DefaultFont.Handle by itself, whoever deletes the
    // font. The next UpdateDefaultFont then finds no font and makes one.
    SetHandleDeleteFlag(handle, &DefaultFont.Handle);
    SetGlyphSpacingToHandle(DefaultFont.Spacing, handle);
    return 0;
}

static void RememberFont(const FONTRECORD *f, FONT_PARAMETERS *p)
{
    // The text is copied, not referenced, because the callers delete the record before they use
    // these values.
    CopyText(p->Face, f->FaceName);
    p->Size = f->Size, p->Thickness = f->Thickness, p->Kind = f->AskedKind, p->CharSet = f->AskedCharSet;
    p->EdgeSize = f->EdgeSize, p->Italic = f->Italic, p->Spacing = f->Spacing;
}

//------------------------------------------------------------------------------------------------
// Internal functions: caching
//------------------------------------------------------------------------------------------------

static int CharacterCode(const char *entry)
{
    // Unsigned bytes keep codes above 0x7F from becoming negative indexes. The second byte is the
    // high one: 0x82 0xA0 gives 130 + 256 * 160 = 41090, while the single byte 'A' gives 65. The
    // code is just an index into the font's table, not the value GDI expects.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(entry);
    return b[1] != 0 ? b[0] + 256 * b[1] : b[0];
}

static int IsSpaceCharacter(const char *entry)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(entry);
    // The ASCII space and the two-byte full-width space of Shift-JIS, 0x81 0x40. Both advance the
    // pen but are not drawn.
    return (b[0] == ' ' && b[1] == 0) || (b[0] == 0x81 && b[1] == 0x40);
}

// Clears the cell's square (both halves) in the base image or the memory cache.
static void ClearCellPixels(FONTRECORD *f, int x, int y)
{
    if (f->TextureMode) {
        PIXEL_IMAGE &image = f->BaseImage;
        const GLYPH_TEXEL_FORMAT texel = TexelFormatOf(image.Format, f->Premultiplied);
        const uint32_t empty = EncodeGlyphTexel(&texel, 0, MaxLevelOf(f));
        const int halves = IsEdgeFontKind(f->Kind) ? 2 : 1;
        for (int h = 0; h < halves; h++) {
            for (int row = 0; row < f->CellSize && y + row < image.Height; row++) {
                uint8_t *at = image.Pixels + (size_t)(y + row) * image.Pitch;
                for (int col = 0; col < f->CellSize; col++) {
                    const int px = x + h * f->CacheWidth + col;
                    if (px < image.Width) StorePixelValue(at + px * texel.BytesPerPixel, texel.BytesPerPixel, empty);
                }
            }
        }
    } else {
        // Whole rows can be cleared because the memory cache has one cell per row of cells. This
        // is needed: StoreCellPixels adds 1-bit pixels with OR, so the bits of the cell's former
        // glyph would show through.
        memset(f->MemoryCache + (size_t)y * f->MemoryCachePitch, 0, (size_t)f->MemoryCachePitch * f->CellSize);
    }
}

// Writes the planes (w x h) into the cache at the cell's (x, y).
static void StoreCellPixels(FONTRECORD *f, const GLYPH_PLANE &body, const GLYPH_PLANE *edge, int x, int y)
{
    // There is no bounds check in here. CacheOneGlyph has already cut the planes' width and height
    // to the cell size, and a larger plane would run into the neighbouring cells.
    const int maxLevel = MaxLevelOf(f);
    if (f->TextureMode) {
        PIXEL_IMAGE &image = f->BaseImage;
        const GLYPH_TEXEL_FORMAT texel = TexelFormatOf(image.Format, f->Premultiplied);
        const int bpp = texel.BytesPerPixel;
        for (int row = 0; row < body.Height; row++) {
            uint8_t *at = image.Pixels + (size_t)(y + row) * image.Pitch;
            const uint8_t *b = body.Pixels + (size_t)row * body.Pitch;
            for (int col = 0; col < body.Width; col++) {
                StorePixelValue(at + (x + col) * bpp, bpp, EncodeGlyphTexel(&texel, b[col], maxLevel));
                if (edge != nullptr) {
                    const uint8_t e = edge->Pixels[(size_t)row * edge->Pitch + col];
                    StorePixelValue(at + (x + f->CacheWidth + col) * bpp, bpp,
                                    EncodeGlyphEdgeTexel(&texel, b[col], e, maxLevel));
                }
            }
        }
        return;
    }
    for (int row = 0; row < body.Height; row++) {
        uint8_t *at = f->MemoryCache + (size_t)(y + row) * f->MemoryCachePitch;
        const uint8_t *b = body.Pixels + (size_t)row * body.Pitch;
        for (int col = 0; col < body.Width; col++) {
            if (f->MemoryCacheBits == 1) {
                // The leftmost pixel is the highest bit: column 10 goes to byte 1 with the mask
                // 0x80 >> 2 = 0x20.
                if (b[col]) at[col >> 3] |= (uint8_t)(0x80 >> (col & 7));
            } else {
                const int e = edge != nullptr ? edge->Pixels[(size_t)row * edge->Pitch + col] : 0;
                // At 8 bits, one byte carries both the body and the edge level, so the memory
                // cache needs no second half as the texture does.
                at[col] = EncodeGlyphMemoryByte(f->Kind, b[col], e);
            }
        }
    }
}

// The glyph of a font without outlines: TextOutA into the DIB, each non-zero byte covered.
static int RasteriseWithTextOut(FONTRECORD *f, HDC dc, const char *entry, GLYPH_PLANE *body, GLYPH_PLACE *place)
{
    const int length = entry[1] != 0 ? 2 : 1;
    // Starts at zero, so that a failed measurement leaves a blank glyph without an advance.
    SIZE extent = {0, 0};
    GetTextExtentPoint32A(dc, entry, length, &extent);
    memset(f->DibBits, 0, (size_t)f->DibPitch * f->CellSize);
    TextOutA(dc, 0, 0, entry, length);
    // GDI may hold drawing calls back in a batch. The bitmap's memory is read directly below, so
    // the text has to be finished first.
    GdiFlush();
    *place = GLYPH_PLACE{0, 0, (int)extent.cx, (int)std::min<LONG>(extent.cx, f->CellSize),
                         (int)std::min<LONG>(extent.cy, f->CellSize), 0};
    for (int row = 0; row < place->Height; row++) {
        for (int col = 0; col < place->Width; col++) {
            // Gives level 0 or 1, which fits the highest level of 1 that MaxLevelOf returns for
            // the plain kinds.
            body->Pixels[(size_t)row * body->Pitch + col] = f->DibBits[(size_t)row * f->DibPitch + col] != 0;
        }
    }
    return 0;
}

// The glyph through GetGlyphOutlineA into the body plane at (e, e). 0, or -1 when GDI failed.
static int RasteriseOutline(FONTRECORD *f, HDC dc, const TEXTMETRICA &tm, const char *entry, GLYPH_PLANE *body,
                            GLYPH_PLACE *place)
{
    const int scale = GlyphScaleOfKind(f->Kind), e = EdgeOf(f), maxLevel = MaxLevelOf(f);
    // Supersampled kinds take 1-bit bitmaps too: their grey levels come from counting covered
    // pixels when the enlarged glyph is reduced. Only antialiased kinds at scale 1 use the grey
    // levels of GDI itself.
    const UINT format = !IsSmoothFontKind(f->Kind) || scale > 1 ? GGO_BITMAP
                        : maxLevel == 64                        ? GGO_GRAY8_BITMAP
                                                                : GGO_GRAY4_BITMAP;
    const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    GLYPHMETRICS gm;
    // GDI wants the lead byte on top: 0x82 0xA0 becomes 0x82A0. This is the reverse of
    // CharacterCode's order, so the two values must not be exchanged.
    const UINT wide = entry[1] != 0 ? (UINT)((unsigned char)entry[0] << 8 | (unsigned char)entry[1])
                                    : (UINT)(unsigned char)entry[0];
    // The first call, without a buffer, returns the bitmap's size and fills in the metrics. The
    // second call fetches the bits.
    const DWORD size = GetGlyphOutlineA(dc, wide, format, &gm, 0, nullptr, &identity);
    if (size == GDI_ERROR) return WriteLog("GetGlyphOutline 関数が失敗しました\n");
    // The advance is brought back from enlarged to screen pixels with a small upward bias. With a
    // scale of 4 and an increment of 39, (1 + 39) / 4 = 10, where plain division would give 9.
    if (IsSpaceCharacter(entry) || size == 0) {
        // A blank glyph (a space, or an outline without pixels such as some rules) only advances.
        *place = GLYPH_PLACE{0, 0, IsSpaceCharacter(entry) ? ComputeSpaceAdvance(gm.gmCellIncX, scale)
                                                           : (scale / 4 + gm.gmCellIncX) / scale, 0, 0, 0};
        return 0;
    }
    const int pitch = GlyphOutlinePitch((int)size, (int)gm.gmBlackBoxY);
    uint8_t *bits = GrowBuffer(&GlyphBuffer, &GlyphBufferSize, (int)size + 16,
                               "アンチエイリアス文字取得用バッファの確保に失敗しました");
    if (GetGlyphOutlineA(dc, wide, format, &gm, size, bits, &identity) == GDI_ERROR) {
        return WriteLog("GetGlyphOutline 関数が失敗しました\n");
    }
    // GDI measures the glyph's top upwards from the baseline. The ascent is passed along so that
    // the position can be turned into an offset from the top of the line.
    const GLYPH_OUTLINE_METRICS m = {(int)gm.gmBlackBoxX, (int)gm.gmBlackBoxY, (int)gm.gmptGlyphOrigin.x,
                                     (int)gm.gmptGlyphOrigin.y, (int)gm.gmCellIncX, (int)tm.tmAscent};
    ComputeGlyphPlace(&m, scale, place);
    // Rows the bitmap does not hold are left empty; a pitch too small for the box is clipped.
    const int rows = pitch > 0 ? std::min((int)gm.gmBlackBoxY, (int)size / pitch) : 0;
    const int columns = std::min((int)gm.gmBlackBoxX, format == GGO_BITMAP ? pitch * 8 : pitch);
    // All three ways write the glyph at (e, e) and so leave a margin of the edge's width at the
    // left and top, into which ComputeGlyphEdge can grow the edge.
    if (scale > 1) {
        ReduceSupersampledGlyph(bits, pitch, columns, rows, scale, place->Row, maxLevel, body, e, e);
    } else if (format == GGO_BITMAP) {
        ExpandGlyphBits(bits, pitch, columns, rows, body, e, e);
    } else {
        CopyGlyphLevels(bits, pitch, columns, rows, maxLevel, body, e, e);
    }
    return 0;
}

// Rasterises one character into its cell. 0, or -1 (not cached).
// The cells a caching pass changed, sent to the texture once at its end (each upload costs about
// as much as a whole texture's).
static void AddDirtyCell(IMAGE_RECT *dirty, int x, int y, int size)
{
    if (dirty->Right <= dirty->Left) {
        *dirty = IMAGE_RECT{x, y, x + size, y + size};
        return;
    }
    // One rectangle covers all the changed cells. Cells of 18 pixels at (0, 0) and (18, 36) give
    // (0, 0) to (36, 54). Unchanged cells inside it are sent again, which does no harm as the base
    // image holds their current pixels.
    dirty->Left = std::min(dirty->Left, x), dirty->Top = std::min(dirty->Top, y);
    dirty->Right = std::max(dirty->Right, x + size), dirty->Bottom = std::max(dirty->Bottom, y + size);
}

static void UploadDirtyCells(FONTRECORD *f, const IMAGE_RECT &dirty)
{
    // A memory cache has no texture to update, and a rectangle without width means that no glyph
    // was stored.
    if (!f->TextureMode || dirty.Right <= dirty.Left) return;
    TransferImageRect(f->CacheGraph, &f->BaseImage, nullptr, &dirty, dirty.Left, dirty.Top);
    if (IsEdgeFontKind(f->Kind)) {
        // The dirty rectangle is kept in coordinates of the body half. The same area, moved right
        // by CacheWidth, covers the edges.
        const IMAGE_RECT half = {dirty.Left + f->CacheWidth, dirty.Top, dirty.Right + f->CacheWidth, dirty.Bottom};
        TransferImageRect(f->CacheGraph, &f->BaseImage, nullptr, &half, half.Left, half.Top);
    }
}

static int CacheOneGlyph(FONTRECORD *f, HDC dc, const TEXTMETRICA &tm, const char *entry, GLYPHCELL *cell,
                         IMAGE_RECT *dirty)
{
    const int cs = f->CellSize, e = EdgeOf(f);
    // One block holds both planes, the body first and then the edge, each cs x cs bytes.
    // GrowBuffer clears them, so pixels that are not written count as uncovered.
    uint8_t *planes = GrowBuffer(&PlaneBuffer, &PlaneBufferSize, cs * cs * 2,
                                 "文字イメージリサンプリング用バッファの確保に失敗しました");
    GLYPH_PLANE body = {planes, cs, cs, cs}, edgePlane = {planes + cs * cs, cs, cs, cs};
    GLYPH_PLACE place = {};
    const int result = f->NoOutline ? RasteriseWithTextOut(f, dc, entry, &body, &place)
                                    : RasteriseOutline(f, dc, tm, entry, &body, &place);
    // The cell's pixels have not been touched at this point. After a failure CacheGlyphs can use
    // the same cell for the next character.
    if (result != 0) return -1;
    const int blank = place.Width == 0 || place.Height == 0;
    // Every glyph stays inside its cell, so that a neighbour is never drawn with it.
    const int width = blank ? 0 : std::min(place.Width + 2 * e, cs);
    const int height = blank ? 0 : std::min(place.Height + 2 * e, cs);
    int x, y;
    const GLYPH_CACHE_LAYOUT layout = LayoutOf(f);
    GlyphCellOrigin(&layout, cs, cell->CellNumber, f->TextureMode, &x, &y);
    // Cleared for blank glyphs too, and over the full cell rather than the glyph's box, so that
    // nothing of a larger former glyph remains beside a smaller new one.
    ClearCellPixels(f, x, y);
    AddDirtyCell(dirty, x, y, cs);
    body.Width = edgePlane.Width = width;
    body.Height = edgePlane.Height = height;
    const GLYPH_PLANE *edge = nullptr;
    if (e > 0 && !blank) {
        const GLYPH_EDGE_MODE mode = {f->TextureMode, MaxLevelOf(f)};
        ComputeGlyphEdge(&body, e, &mode, &edgePlane);
        edge = &edgePlane;
    }
    if (!blank) StoreCellPixels(f, body, edge, x, y);
    cell->LeftOffset = (int16_t)place.Left;
    cell->TopOffset = (int16_t)place.Top;
    // The edge takes room on both sides: an advance of 10 with an edge of 2 moves the pen by 14,
    // so the edges of neighbouring characters do not overlap.
    cell->Advance = (int16_t)(place.Advance + 2 * e);
    cell->Width = (int16_t)width;
    cell->Height = (int16_t)height;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: drawing
//------------------------------------------------------------------------------------------------

static uint32_t ScaledColour(unsigned int colour, int *r, int *g, int *b)
{
    // The text colour is multiplied by the current draw colour here, because the glyph draws
    // replace that setting with their own colours. A red of 200 under a scale of 128 gives 200 *
    // 128 / 255 = 100.
    SplitColour(colour, r, g, b);
    *r = *r * DrawSettings.ScaleRed / 255;
    *g = *g * DrawSettings.ScaleGreen / 255;
    *b = *b * DrawSettings.ScaleBlue / 255;
    return 0xFF000000u | (uint32_t)*r << 16 | (uint32_t)*g << 8 | (uint32_t)*b;
}

// Values that already include the draw colour scale. They are handed to SetDrawColourScale
// directly and must not be scaled a second time.
struct TEXT_COLOURS {
    int Red, Green, Blue;
    int EdgeRed, EdgeGreen, EdgeBlue;
};

static void DrawGlyphHorizontal(const FONTRECORD *f, const GLYPHCELL *cell, int cx, int cy, int x, int y,
                                const TEXT_COLOURS &c)
{
    // The edge is drawn first, so that the body lies on top of it.
    if (f->EdgeGraph != -1) {
        SetDrawColourScale(c.EdgeRed, c.EdgeGreen, c.EdgeBlue);
        DrawImagePart(x, y, cx, cy, cell->Width, cell->Height, f->EdgeGraph, 1, 0);
    }
    SetDrawColourScale(c.Red, c.Green, c.Blue);
    DrawImagePart(x, y, cx, cy, cell->Width, cell->Height, f->CacheGraph, 1, 0);
}

// The whole cache turned 90 degrees clockwise under a draw area of the glyph's rectangle, so that
// the cell's left-top lands at (right, top).
static void DrawGlyphVertical(const FONTRECORD *f, const GLYPHCELL *cell, int cx, int cy, int right, int top,
                              const TEXT_COLOURS &c)
{
    // The clip area is a shared draw setting. It is narrowed to the glyph for this draw and put
    // back at the end; the early return below comes before it has been changed.
    const IMAGE_RECT saved = DrawSettings.Area.Rect;
    IMAGE_RECT glyph = {right - cell->Height, top, right, top + cell->Width}, clipped;
    if (IntersectDrawRect(&glyph, &saved, &clipped) != 0) return;
    SetDrawClipArea(clipped.Left, clipped.Top, clipped.Right, clipped.Bottom);
    // The cache's corner (0, 0) is placed so that texel (tx, ty) lands at (x0 - ty, y0 + tx). With
    // cx 19, cy 37, right 100 and top 50, x0 is 137 and y0 is 31, and texel (19, 37) falls on
    // (100, 50).
    const float x0 = (float)(right + cy), y0 = (float)(top - cx);
    // The body is drawn from CacheGraph, which for edge kinds is both halves wide, hence the width
    // of the base image. The edge graphic is just one half, so its quad uses CacheWidth.
    const float w = (float)f->BaseImage.Width, h = (float)f->CacheHeight;
    if (f->EdgeGraph != -1) {
        const float we = (float)f->CacheWidth;
        SetDrawColourScale(c.EdgeRed, c.EdgeGreen, c.EdgeBlue);
        DrawImageQuadF(x0, y0, x0, y0 + we, x0 - h, y0 + we, x0 - h, y0, f->EdgeGraph, 1);
    }
    SetDrawColourScale(c.Red, c.Green, c.Blue);
    DrawImageQuadF(x0, y0, x0, y0 + w, x0 - h, y0 + w, x0 - h, y0, f->CacheGraph, 1);
    SetDrawClipArea(saved.Left, saved.Top, saved.Right, saved.Bottom);
}

// The cell of the entry: from the index, or cached alone.
static GLYPHCELL *CellOf(FONTRECORD *f, const char *entry)
{
    // After CacheStringGlyphs most characters are found here. One can still be missing if the text
    // has more different characters than the cache has cells. It is then cached alone, which may
    // push out an older glyph, so the returned cell holds good only until the next caching call.
    GLYPHINDEXENTRY &index = f->Index[CharacterCode(entry)];
    if (index.Cached && index.Cell != nullptr) return index.Cell;
    return CacheGlyphs(f->Header.Handle, 1, entry);
}

static int RenderList(FONTRECORD *f, int mode, int x, int y, const char *list, int count, int vertical,
                      const TEXT_COLOURS &colours)
{
    // With mode 0 the loop just adds up the advances; with mode 1 it draws as well. Both go
    // through the same cells, so a measured width agrees with a drawn one.
    int pen = 0;
    int blendMode = 0, blendX = 0, blendY = 0, blend = -1;
    // Each glyph draw overwrites the colour scale, so the application's values are kept here and
    // restored after the loop. A blend texture is taken off for the duration in the same way.
    int scaleRed = DrawSettings.ScaleRed, scaleGreen = DrawSettings.ScaleGreen, scaleBlue = DrawSettings.ScaleBlue;
    if (mode == 1) {
        blend = GetDrawBlendTexture(&blendMode, &blendX, &blendY);
        if (blend != -1) SetDrawBlendTexture(-1, 0, 0, 0);
    }
    int result = 0;
    for (int i = 0; i < count; i++) {
        const char *entry = list + i * 3;
        GLYPHCELL *cell = CellOf(f, entry);
        if (cell == nullptr) {
            WriteLog("テキストキャッシュの作成に失敗しました\n");
            result = -1;
            // Leaves the loop and not the function, so that the colour scale and blend texture are
            // still restored below.
            break;
        }
        if (mode == 1 && !IsSpaceCharacter(entry) && (cell->Width != 0 || cell->Height != 0)) {
            // Cells are numbered down the columns. Cell 7 with 5 cells per column and 18 pixels
            // per cell is column 1, row 2, so cx is 19 and cy is 37. This has to be the same place
            // that GlyphCellOrigin gives when CacheOneGlyph stores the glyph.
            const int cx = (cell->CellNumber / f->CellsPerColumn) * f->CellSize + 1;
            const int cy = (cell->CellNumber % f->CellsPerColumn) * f->CellSize + 1;
            if (!vertical) {
                DrawGlyphHorizontal(f, cell, cx, cy, x + pen + cell->LeftOffset, y + cell->TopOffset, colours);
            } else {
                // Vertical text runs down the page with the glyphs turned clockwise. The top of a
                // glyph faces right, so TopOffset is taken off the right edge of the line, and
                // LeftOffset moves along the writing direction.
                DrawGlyphVertical(f, cell, cx, cy, x + f->LineHeight - cell->TopOffset, y + pen + cell->LeftOffset,
                                  colours);
            }
        }
        // The spacing follows the last character too: three characters of advance 10 with a
        // spacing of 2 give 36, not 34.
        pen += cell->Advance + f->Spacing;
    }
    if (mode == 1) {
        SetDrawColourScale(scaleRed, scaleGreen, scaleBlue);
        if (blend != -1) SetDrawBlendTexture(blend, blendMode, blendX, blendY);
    }
    return result == 0 ? pen : -1;
}

//------------------------------------------------------------------------------------------------
// Functions: the system
//------------------------------------------------------------------------------------------------

int StartFontSystem(void)
{
    if (FontSystemStarted) return -1;
    if (InitializeHandleType(HANDLE_TYPE_FONT, (int)sizeof(FONTRECORD), HANDLE_MAX_FONT, InitializeFontRecord,
                             TerminateFontRecord, "フォント") != 0) {
        return -1;
    }
    FontSystemStarted = 1;
    ResetDefaultFontState();
    DefaultFont.Handle = -1;
    InitializeGlyphTables();
    // Does nothing while graphics are not running, and the start still succeeds. The default font
    // is then made by the first UpdateDefaultFont that finds none.
    ResetFontSystem(0);
    return 0;
}

int StopFontSystem(void)
{
    if (!FontSystemStarted) return -1;
    ResetFontSystem(1);
    // The reset above returns early when graphics are not running, and the default font would then
    // still exist.
    if (DefaultFont.Handle != -1) DeleteFontToHandle(DefaultFont.Handle);
    DefaultFont.Handle = -1;
    TerminateHandleType(HANDLE_TYPE_FONT);
    FreeWorkBuffers();
    FontSystemStarted = 0;
    return 0;
}

int ResetFontSystem(int endOnly)
{
    if (!IsGraphicsRunning() || !FontSystemStarted) return -1;
    WriteLog("フォントの初期化を行います\n");
    IncreaseLogIndent();
    // The settings are taken back from the live font before it is deleted. A spacing that was set
    // directly on the default font's handle would otherwise be lost.
    FONTRECORD *current = GetFontRecord(DefaultFont.Handle);
    if (current != nullptr) {
        FONT_PARAMETERS p;
        RememberFont(current, &p);
        CopyText(DefaultFont.Face, p.Face);
        DefaultFont.Size = p.Size, DefaultFont.Thickness = p.Thickness, DefaultFont.Kind = p.Kind;
        DefaultFont.CharSet = p.CharSet, DefaultFont.EdgeSize = p.EdgeSize, DefaultFont.Italic = p.Italic;
        DefaultFont.Spacing = p.Spacing;
    }
    // Unlike RecreateAllFonts, this ends the application's font handles for good; only the default
    // font is made again, under a new handle.
    DeleteAllHandles(HANDLE_TYPE_FONT, nullptr);
    DefaultFont.Handle = -1;
    if (!endOnly) MakeDefaultFont();
    DecreaseLogIndent();
    WriteLog("フォントの初期化は正常に終了しました\n");
    return 0;
}

int RecreateAllFonts(void)
{
    if (!FontSystemStarted) return -1;
    const HANDLE_TYPE_TABLE &table = HandleTypeTables[HANDLE_TYPE_FONT];
    for (int slot = 0; slot < table.MaxCount; slot++) {
        HANDLE_HEADER *header = table.Slots[slot];
        // A font with a pending load is still being worked on by its job, so it is not deleted
        // here.
        if (header == nullptr || header->PendingLoads != 0) continue;
        FONTRECORD *f = reinterpret_cast<FONTRECORD *>(header);
        const int handle = header->Handle;
        FONT_PARAMETERS p;
        RememberFont(f, &p);
        // The handle comes back under the same value: whoever watches its deletion keeps watching
        // and is not told.
        int *deleteFlag = header->DeleteFlag, *notify = f->DeleteNotify;
        // Both watchers are detached before the deletion, since DeleteHandle would otherwise tell
        // them that the font is gone. They are attached again once the new font exists.
        header->DeleteFlag = nullptr;
        f->DeleteNotify = nullptr;
        DeleteHandle(handle);
        const int edge = IsEdgeFontKind(p.Kind) ? p.EdgeSize : -1;
        // The font is made with the current FontCacheSettings, not those it was first created
        // with. Its texture waits until the first use, because a given handle sets DeferTexture.
        if (CreateLibraryFont(p.Face, p.Size, p.Thickness, p.Kind, p.CharSet, edge, p.Italic, handle) != handle) {
            // Now the font really is gone, so the watchers get the values that the deletion would
            // have given them.
            if (deleteFlag != nullptr) *deleteFlag = -1;
            if (notify != nullptr) *notify = 1;
            continue;
        }
        SetGlyphSpacingToHandle(p.Spacing, handle);
        SetHandleDeleteFlag(handle, deleteFlag);
        GetFontRecord(handle)->DeleteNotify = notify;
    }
    return 0;
}

FONTRECORD *GetFontRecord(int handle)
{
    // Serves functions that need a usable font, including drawing and queries. Creation and
    // caching use AnyFontRecord, which does not ask whether the font is ready.
    return reinterpret_cast<FONTRECORD *>(GetReadyHandleRecord(HANDLE_TYPE_FONT, handle));
}

//------------------------------------------------------------------------------------------------
// Functions: the cache
//------------------------------------------------------------------------------------------------

int ClearGlyphCache(int handle)
{
    FONTRECORD *f = AnyFontRecord(handle);
    if (f == nullptr) return -1;
    // Cells and index point at each other, so both are cleared in one go; clearing one alone would
    // leave dangling links. The pixels may stay, because CacheOneGlyph clears a cell before it
    // writes to it.
    memset(f->Cells, 0, sizeof(f->Cells));
    memset(f->Index, 0, sizeof(f->Index));
    const int count = std::clamp(f->CellCount, 0, (int)GLYPH_MAX_CELLS);
    for (int i = 0; i < count; i++) f->Cells[i].CellNumber = i;
    // An end mark behind the last usable cell. With count held at GLYPH_MAX_CELLS, the array needs
    // one element more than that.
    f->Cells[count].CellNumber = -1;
    f->NextCell = 0;
    return 0;
}

int PrepareGlyphCacheTexture(int handle)
{
    FONTRECORD *f = AnyFontRecord(handle);
    if (f == nullptr) return -1;
    return PrepareCacheTexture(f);
}

GLYPHCELL *CacheGlyphs(int handle, int count, const char *characters)
{
    // Returns the cell of the last character that was cached, or null if none was. For one
    // character, as in CellOf, this is the character's own cell.
    if (ScreenModeState.Changing || !IsGraphicsRunning()) return nullptr;
    FONTRECORD *f = AnyFontRecord(handle);
    if (f == nullptr || f->CellCount <= 0 || characters == nullptr) return nullptr;
    // The texture must be rebuilt before any cell is chosen, since a rebuild clears the index and
    // sets NextCell back to 0.
    if (f->TextureMode && f->RebuildFlag == 1 && PrepareCacheTexture(f) != 0) return nullptr;
    if (f->TextureMode && (f->CacheGraph == -1 || f->BaseImage.Pixels == nullptr)) return nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    if (dc == nullptr) EndWithMessage("テキストキャッシュサーフェスのＤＣの取得に失敗しました");
    HGDIOBJ oldFont = SelectObject(dc, f->Font), oldBitmap = nullptr;
    TEXTMETRICA tm;
    GetTextMetricsA(dc, &tm);
    if (f->NoOutline) {
        oldBitmap = SelectObject(dc, f->DibBitmap);
        // White text on an opaque black background is what the DIB's colour table is laid out for:
        // the background becomes byte 0 and the text does not.
        SetTextColor(dc, RGB(255, 255, 255));
        SetBkColor(dc, RGB(0, 0, 0));
        SetBkMode(dc, OPAQUE);
    }
    GLYPHCELL *last = nullptr;
    IMAGE_RECT dirty = {0, 0, 0, 0};
    for (int i = 0; i < count; i++) {
        const char *entry = characters + i * 3;
        GLYPHCELL *cell = &f->Cells[f->NextCell];
        // Strict rotation: the oldest cell goes, whether or not its character is still drawn.
        if (cell->InUse) {
            // The character that held the cell must lose its link, or CellOf would go on returning
            // this cell with another character's picture in it.
            cell->Owner->Cached = 0;
            cell->Owner->Cell = nullptr;
            cell->Owner = nullptr;
            cell->InUse = 0;
        }
        // NextCell does not move on after a failure, so the next character is tried in the same
        // cell and no cell is wasted.
        if (CacheOneGlyph(f, dc, tm, entry, cell, &dirty) != 0) continue;
        GLYPHINDEXENTRY &index = f->Index[CharacterCode(entry)];
        // A character cached twice in one call gives up its older cell.
        if (index.Cached && index.Cell != nullptr && index.Cell != cell) {
            index.Cell->InUse = 0;
            index.Cell->Owner = nullptr;
        }
        index.Cached = 1;
        index.Cell = cell;
        cell->Owner = &index;
        cell->InUse = 1;
        f->NextCell = f->NextCell + 1 >= f->CellCount ? 0 : f->NextCell + 1;
        last = cell;
    }
    UploadDirtyCells(f, dirty);
    // The font and the bitmap belong to the record and outlive this device context. They are taken
    // out of it first, so that they can be deleted later.
    if (oldBitmap != nullptr) SelectObject(dc, oldBitmap);
    SelectObject(dc, oldFont);
    DeleteDC(dc);
    return last;
}

int CacheStringGlyphs(int length, const char *string, int handle, char *charList, int *charCount)
{
    FONTRECORD *f = AnyFontRecord(handle);
    if (f == nullptr || string == nullptr || charList == nullptr) return -1;
    length = StringBytes(string, length);
    char *collected = StaticCollected;
    int count = 0, collectedCount = 0;
    for (int i = 0; i < length;) {
        const unsigned char lead = (unsigned char)string[i];
        // A lead byte at the very end of the text, or cut off from its second byte by length, is
        // taken as a one-byte character. The loop so never reads past the string.
        const int two = IsLeadByte(lead, f->CharSet) && i + 1 < length && string[i + 1] != '\0';
        // The caller's list needs 3 bytes for each byte of the string, the worst case being
        // one-byte characters alone. Each character is listed, repeats included, whereas only
        // those not yet cached are collected.
        char *entry = charList + count * 3;
        entry[0] = (char)lead;
        entry[1] = two ? string[i + 1] : '\0';
        entry[2] = '\0';
        i += two ? 2 : 1;
        count++;
        GLYPHINDEXENTRY &index = f->Index[CharacterCode(entry)];
        // More new characters than cells would only push each other out again within one pass. The
        // surplus is left to CellOf, which caches it one by one while drawing.
        if (index.Cached || collectedCount >= f->CellCount) continue;
        // Marked for the scan, so that a repeat is collected once.
        index.Cached = 1;
        memcpy(collected + collectedCount * 3, entry, 3);
        collectedCount++;
    }
    // The marks are taken back before the real caching. A character whose rasterising fails would
    // otherwise stay marked without a cell, and later passes would not collect it again.
    for (int i = 0; i < collectedCount; i++) f->Index[CharacterCode(collected + i * 3)].Cached = 0;
    if (collectedCount > 0) CacheGlyphs(handle, collectedCount, collected);
    if (charCount != nullptr) *charCount = count;
    return 0;
}

int RenderStringToHandle(int mode, int x, int y, const char *string, unsigned int colour, const IMAGE_RECT *drawArea,
                         int font, unsigned int edgeColour, int length, int vertical)
{
    // Every glyph's draw clips to the current draw area itself.
    (void)drawArea;
    if (ScreenModeState.Changing || !IsGraphicsRunning()) return -1;
    FONTRECORD *f = GetFontRecord(font);
    if (f == nullptr) return -1;
    // The height correction made the glyphs taller by HeightAdjustment pixels. An adjustment of 4
    // moves the text 2 pixels up, or left when vertical, so that the growth is shared by both
    // sides.
    if (!vertical) y -= f->HeightAdjustment / 2;
    else x -= f->HeightAdjustment / 2;
    TEXT_COLOURS colours;
    ScaledColour(colour, &colours.Red, &colours.Green, &colours.Blue);
    ScaledColour(edgeColour, &colours.EdgeRed, &colours.EdgeGreen, &colours.EdgeBlue);
    if (string == nullptr) return 0;
    const int bytes = StringBytes(string, length);
    // Without text the result is a width of 0, not an error, whereas an invalid font has already
    // given -1 above.
    if (bytes == 0) return 0;
    char *list = StaticCharList;
    if (bytes > FONT_STATIC_STRING) {
        // Three bytes for each byte of text, as CacheStringGlyphs requires. Strings of up to 256
        // bytes use the static list and need no allocation.
        list = static_cast<char *>(MemAlloc(bytes * 3, __FILE__, __LINE__));
        if (list == nullptr) return -1;
    }
    int count = 0, result = CacheStringGlyphs(bytes, string, font, list, &count);
    // Caching may have made the texture again: the record stays where it is.
    if (result == 0) result = RenderList(f, mode, x, y, list, count, vertical, colours);
    if (list != StaticCharList) MemFree(list);
    return result;
}

//------------------------------------------------------------------------------------------------
// Public functions: font handles
//------------------------------------------------------------------------------------------------

int CreateFontToHandle(const FONTCACHESETTINGS *settings, const char *face, int size, int thickness, int kind,
                       int charset, int edgeSize, int italic, int handle, int async)
{
    if (!FontSystemStarted) return WriteLog("フォントシステムが初期化されていません\n");
    // The start-up makes its fonts before the window has ever been active.
    if (!Library.Initialising && !IsAsyncLoadThread() && NeedsActiveWait()) WaitUntilActive();
    // Null settings mean the application's current cache settings. The final 0 is DeferTexture: a
    // font made by the application gets its texture now, so a failure is known here.
    const FONT_CREATE_ARGUMENTS a = {settings != nullptr ? *settings : FontCacheSettings, handle, face, size,
                                     thickness, kind, charset, edgeSize, italic, 0};
    return CreateFontHandle(&a, async);
}

int DeleteFontToHandle(int handle)
{
    // Makes sure that the handle is a font, so that this function cannot delete a handle of
    // another type. The check does not ask for a ready font.
    if (GetHandleRecord(HANDLE_TYPE_FONT, handle) == nullptr) return -1;
    return DeleteHandle(handle);
}

int IsFontHandle(int handle) { return GetFontRecord(handle) != nullptr ? 1 : 0; }

int QueryFontSizeToHandle(int handle)
{
    FONTRECORD *f = GetFontRecord(handle);
    return f != nullptr ? f->Size : -1;
}

int QueryFontToHandle(char *face, int *size, int *thickness, int handle)
{
    FONTRECORD *f = GetFontRecord(handle);
    if (f == nullptr) return -1;
    // The copy has no length limit, so the caller's buffer must hold a name of up to
    // FONT_FACE_SIZE bytes.
    if (face != nullptr) CopyText(face, f->FaceName);
    if (size != nullptr) *size = f->Size;
    if (thickness != nullptr) *thickness = f->Thickness;
    return 0;
}

int SetGlyphSpacingToHandle(int pixels, int handle)
{
    FONTRECORD *f = GetFontRecord(handle);
    if (f == nullptr) return -1;
    f->Spacing = pixels;
    return 0;
}

int SetFontDeleteNotify(int handle, int *flag)
{
    FONTRECORD *f = GetFontRecord(handle);
    if (f == nullptr) return -1;
    f->DeleteNotify = flag;
    // The flag starts at 0 and becomes 1 when the font is deleted. There is one slot per font, so
    // a second call replaces the first caller's flag.
    if (flag != nullptr) *flag = 0;
    return 0;
}

int AddFontFaceName(FONT_FACE_LIST *list, const char *name)
{
    // The result tells the enumeration whether to go on: 1 continues, 0 stops. Names starting with
    // '@' are Windows' vertical variants of faces that are listed anyway.
    if (name[0] == '@') return 1;
    char fitted[FONT_FACE_ENTRY_SIZE];
    CopyFitText(fitted, sizeof(fitted), name, GetCharSet());
    for (int i = 0; i < list->Count; i++) {
        // Windows reports a face again for each character set it supports, so repeats are normal
        // and must not be counted.
        if (CompareText(list->Names + i * FONT_FACE_ENTRY_SIZE, fitted) == 0) return 1;
    }
    // Past the block's room a name is still counted, but can no longer be compared against.
    if (list->Count < list->Capacity) {
        CopyText(list->Names + list->Count * FONT_FACE_ENTRY_SIZE, fitted);
        list->Count++;
    }
    list->Seen++;
    // The enumeration stops as soon as enough names are seen: with a maximum of 3, the third new
    // name returns 0. A maximum of 0 means no limit.
    return list->MaxCount == 0 || list->Seen < list->MaxCount ? 1 : 0;
}

static int CALLBACK CollectFaceName(const LOGFONTA *logFont, const TEXTMETRICA *, DWORD, LPARAM parameter)
{
    // For this callback Windows passes the extended structure behind the plain pointer, which is
    // where the full name can be read.
    const ENUMLOGFONTEXA *full = reinterpret_cast<const ENUMLOGFONTEXA *>(logFont);
    return AddFontFaceName(reinterpret_cast<FONT_FACE_LIST *>(parameter),
                           reinterpret_cast<const char *>(full->elfFullName));
}

int ListFontFaces(char *buffer, int maxCount, const char *face, int charset)
{
    if (maxCount < 0) return WriteLogFormat("フォント名の最大数 %d が不正です", maxCount);
    // The block is never smaller than the counting size, even for a small maxCount, and holds at
    // most 65536 names.
    const int capacity = std::clamp(maxCount, (int)FONT_FACE_TEMP_COUNT, 65536);
    FONT_FACE_LIST list = {nullptr, capacity, maxCount, 0, 0};
    list.Names = static_cast<char *>(MemAlloc(capacity * FONT_FACE_ENTRY_SIZE, __FILE__, __LINE__));
    if (list.Names == nullptr) return -1;
    LOGFONTA logFont = {};
    logFont.lfCharSet = (BYTE)GdiCharSetOf(charset);
    // A LOGFONT face name has 32 bytes, so a longer one is cut to fit. Left empty, it makes
    // Windows list the faces of the character set instead of one face.
    if (face != nullptr) CopyFitText(logFont.lfFaceName, 32, face, GetCharSet());
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExA(dc, &logFont, reinterpret_cast<FONTENUMPROCA>(CollectFaceName),
                        reinterpret_cast<LPARAM>(&list), 0);
    ReleaseDC(nullptr, dc);
    // A buffer holds maxCount entries; without a count its room is unknown and it gets none.
    if (buffer != nullptr && maxCount > 0) {
        memcpy(buffer, list.Names, (size_t)std::min(list.Count, maxCount) * FONT_FACE_ENTRY_SIZE);
    }
    MemFree(list.Names);
    // Counts the names seen, not those stored, so without a maximum it can exceed what the block
    // had room for.
    return list.Seen;
}

int SetFontCacheSettings(const FONTCACHESETTINGS *settings)
{
    if (settings == nullptr || settings->CellCount < 0) return -1;
    // Affects fonts created from now on, and existing ones when RecreateAllFonts makes them again.
    // Fonts in use keep the cache they have.
    FontCacheSettings = *settings;
    FontCacheSettings.CellCount = std::min(settings->CellCount, (int)GLYPH_MAX_CELLS);
    return 0;
}

int GetFontCacheSettings(FONTCACHESETTINGS *settings)
{
    if (settings == nullptr) return -1;
    *settings = FontCacheSettings;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: the default font
//------------------------------------------------------------------------------------------------

int ConfigureDefaultFont(const char *face, int size, int thickness)
{
    if (!IsGraphicsRunning() || !FontSystemStarted) return -1;
    CopyFitText(DefaultFont.Face, sizeof(DefaultFont.Face), face != nullptr ? face : "", GetCharSet());
    DefaultFont.Size = size < 0 ? 16 : size;
    DefaultFont.Thickness = thickness < 0 ? 6 : thickness;
    // Applies the change at once. If the settings equal those of the live font, it is kept
    // together with its cached glyphs.
    return UpdateDefaultFont();
}

// The value is not permanent: a changed configuration or a reset gives the default font a new
// handle, and it is -1 while there is none.
int QueryDefaultFont(void) { return DefaultFont.Handle; }

int UpdateDefaultFont(void)
{
    if (!FontSystemStarted) return -1;
    FONTRECORD *f = GetFontRecord(DefaultFont.Handle);
    if (f != nullptr && MatchesDefaultState(f)) return 0;
    // The deletion also sets DefaultFont.Handle to -1 through its delete flag, before
    // MakeDefaultFont stores the new one.
    if (f != nullptr) DeleteFontToHandle(DefaultFont.Handle);
    return MakeDefaultFont();
}

//------------------------------------------------------------------------------------------------
// Public functions: text
//------------------------------------------------------------------------------------------------

int PrintStringToHandle(int x, int y, const char *string, unsigned int colour, int font, unsigned int edgeColour,
                        int vertical)
{
    // Nothing to draw counts as success. This test comes before the font is checked, so an invalid
    // handle goes unnoticed with an empty string.
    if (string == nullptr || string[0] == '\0' || ScreenModeState.Changing || DrawSettings.Area.Empty) return 0;
    FONTRECORD *f = GetFontRecord(font);
    if (f == nullptr) return WriteLog("フォントハンドル値が異常です\n");
    if (NeedsActiveWait()) WaitUntilActive();
    // Each glyph's draw takes the mask and the subtraction emulation into account itself.
    if (!f->TextureMode) return 0;
    // Rebuilds a lost or deferred texture before any glyph is looked up, and reports a failure as
    // an error instead of drawing without a texture.
    if (PrepareGlyphCacheTexture(font) != 0) return -1;
    const int result = RenderStringToHandle(1, x, y, string, colour, &DrawSettings.Area.Rect, font, edgeColour, -1,
                                            vertical);
    // RenderStringToHandle returns the width of the text, which is reduced here to plain success.
    return result < 0 ? -1 : 0;
}

int PrintString(int x, int y, const char *string, unsigned int colour, unsigned int edgeColour)
{
    // Picks up a changed configuration, or a default font that was deleted. If none can be made,
    // the handle is -1 and the draw below reports the error.
    UpdateDefaultFont();
    return PrintStringToHandle(x, y, string, colour, DefaultFont.Handle, edgeColour, 0);
}

int PrintFormatString(int x, int y, unsigned int colour, const char *format, ...)
{
    if (format == nullptr) return -1;
    char text[2048];
    va_list args;
    va_start(args, format);
    // FormatTextV is given the size of the buffer, so 2048 bytes with the terminator are the limit
    // for one call. The edge colour is fixed at 0.
    FormatTextV(text, (int)sizeof(text), format, args);
    va_end(args);
    UpdateDefaultFont();
    return PrintStringToHandle(x, y, text, colour, DefaultFont.Handle, 0, 0);
}

int MeasureStringToHandle(const char *string, int length, int font, int vertical)
{
    // Mode 0 draws nothing but still caches the characters, because the advances are read from
    // their cells. It therefore also needs running graphics, gives -1 without them, and has a cost
    // the first time a text is measured.
    return RenderStringToHandle(0, 0, 0, string, 0, nullptr, font, 0, length, vertical);
}
