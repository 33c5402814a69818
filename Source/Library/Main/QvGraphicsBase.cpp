// QvGraphicsBase: the arithmetic of graphic handles and their textures, platform-free.
//
// Every rule here is a pure function of its arguments, so that the Windows side only creates,
// locks and fills what these decide, and the rules are tested natively.
#include "QvGraphicsBase.h"

#include <algorithm>
#include <cstring>

#include "QvLog.h"
#include "QvMemory.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// A Direct3D format with a mask layout.
struct D3D_MASK_FORMAT {
    uint32_t Format;
    // Size of the whole pixel including unused bits, so a format with an X channel still counts
    // them.
    int Bits;
    uint32_t Red, Green, Blue, Alpha;
};

// A Direct3D format of whole channels.
struct D3D_CHANNEL_FORMAT {
    uint32_t Format;
    // ChannelBits is the size of one channel; a pixel takes Channels x ChannelBits bits.
    int Channels, ChannelBits, IsFloat;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static const D3D_MASK_FORMAT D3DMaskFormats[] = {
    {QV_D3DFMT_R8G8B8, 24, 0xFF0000, 0x00FF00, 0x0000FF, 0},
    {QV_D3DFMT_A8R8G8B8, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
    {QV_D3DFMT_X8R8G8B8, 32, 0xFF0000, 0xFF00, 0xFF, 0},
    {QV_D3DFMT_R5G6B5, 16, 0xF800, 0x07E0, 0x001F, 0},
    {QV_D3DFMT_X1R5G5B5, 16, 0x7C00, 0x03E0, 0x001F, 0},
    {QV_D3DFMT_A1R5G5B5, 16, 0x7C00, 0x03E0, 0x001F, 0x8000},
    {QV_D3DFMT_A4R4G4B4, 16, 0x0F00, 0x00F0, 0x000F, 0xF000},
    {QV_D3DFMT_R3G3B2, 8, 0xE0, 0x1C, 0x03, 0},
    {QV_D3DFMT_A8R3G3B2, 16, 0xE0, 0x1C, 0x03, 0xFF00},
    {QV_D3DFMT_X4R4G4B4, 16, 0x0F00, 0x00F0, 0x000F, 0},
    {QV_D3DFMT_A2B10G10R10, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000},
    {QV_D3DFMT_A8B8G8R8, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000},
    {QV_D3DFMT_X8B8G8R8, 32, 0xFF, 0xFF00, 0xFF0000, 0},
    {QV_D3DFMT_A2R10G10B10, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
};

// Searched by MakeDirect3DColorFormat only when D3DMaskFormats has no match.
static const D3D_CHANNEL_FORMAT D3DChannelFormats[] = {
    {QV_D3DFMT_G16R16, 2, 16, 0},
    {QV_D3DFMT_A16B16G16R16, 4, 16, 0},
    {QV_D3DFMT_L8, 1, 8, 0},
    {QV_D3DFMT_V8U8, 2, 8, 0},
    {QV_D3DFMT_L16, 1, 16, 0},
    {QV_D3DFMT_R16F, 1, 16, 1},
    {QV_D3DFMT_G16R16F, 2, 16, 1},
    {QV_D3DFMT_A16B16G16R16F, 4, 16, 1},
    {QV_D3DFMT_R32F, 1, 32, 1},
    {QV_D3DFMT_G32R32F, 2, 32, 1},
    {QV_D3DFMT_A32B32G32R32F, 4, 32, 1},
};

//------------------------------------------------------------------------------------------------
// Internal functions: sizes
//------------------------------------------------------------------------------------------------

static int RoundDownToPowerOfTwo(int value)
{
    // Comparing with value / 2 keeps the doubling from overflowing. 1000 gives 512, and values
    // below 2 give 1.
    int power = 1;
    while (power <= value / 2) power *= 2;
    return power;
}

// Rounds up to a multiple of 4, the side of a compressed block: 5 becomes 8, 8 stays 8.
static int RoundUpToBlock(int value) { return (value + 3) & ~3; }

// A shift by the full width of int or more is undefined, so deep levels are taken as 0 and raised
// to the smallest side, 1.
static int LastLevelSide(int side, int level) { return std::max(1, level >= 31 ? 0 : side >> level); }

// The textures along one side, in a tracked array the caller frees: the count, or -1.
static int SplitIntoArray(const TEXTURE_SIZE_RULES *rules, int maxSize, int length, int powerOfTwo, int **sizes)
{
    // Each texture but the halving steps holds at least max texels: length / max + one per halving.
    const int max = ResolveMaxTextureSize(rules, maxSize);
    const int capacity = length / max + 40;
    *sizes = static_cast<int *>(MemAlloc(capacity * (int)sizeof(int), __FILE__, __LINE__));
    if (*sizes == nullptr) return -1;
    const int count = SplitTextureSize(rules, maxSize, length, *sizes, capacity, powerOfTwo);
    // A failed split releases the array here and resets the pointer, so the caller's later MemFree
    // cannot free it twice.
    if (count < 0) {
        MemFree(*sizes);
        *sizes = nullptr;
    }
    return count;
}

// Adds the piece (or, on a square-only device, its squares) at (x, y) of tw x th: the new count.
static int AddPiece(const TEXTURE_SIZE_RULES *rules, int width, int height, int x, int y, int tw, int th,
                    PIECE_LAYOUT *pieces, int capacity, int count)
{
    // On a square-only device the shorter side becomes the square's side: a 256 x 64 piece turns
    // into four squares of 64. Side 0 means that the piece stays whole.
    const int side = rules->SquareOnly ? std::min(tw, th) : 0;
    const int stepsX = side ? tw / side : 1, stepsY = side ? th / side : 1;
    for (int sy = 0; sy < stepsY; sy++) {
        for (int sx = 0; sx < stepsX; sx++) {
            PIECE_LAYOUT piece;
            piece.X = x + sx * (side ? side : tw);
            piece.Y = y + sy * (side ? side : th);
            piece.TextureWidth = side ? side : tw;
            piece.TextureHeight = side ? side : th;
            // The last texture can reach past the image. With an image 130 wide and a 256 x 64
            // piece at x = 0, the squares at 0, 64 and 128 are kept and the one at 192 is dropped.
            if (piece.X >= width || piece.Y >= height) continue;    // a square beyond the image
            // The texture may be larger than the image part it holds; only the used part carries
            // pixels of the image.
            piece.UsedWidth = std::min(piece.TextureWidth, width - piece.X);
            piece.UsedHeight = std::min(piece.TextureHeight, height - piece.Y);
            // Counting goes on past the capacity without writing. CountPieceGrid relies on this to
            // pass a null array with capacity 0.
            if (count < capacity) pieces[count] = piece;
            count++;
        }
    }
    return count;
}

// Splits width and height separately and crosses the two lists into a grid, row by row from the
// top left. BuildPieceGrid and CountPieceGrid share it, so a count always agrees with the grid
// built from the same arguments.
static int MakePieceGrid(const TEXTURE_SIZE_RULES *rules, int maxSize, int width, int height, int powerOfTwo,
                         int blockFormat, PIECE_LAYOUT *pieces, int capacity)
{
    if (rules == nullptr || width < 1 || height < 1 || width > QV_IMAGE_MAX_SIDE || height > QV_IMAGE_MAX_SIDE)
        return -1;
    // Compressed textures must hold whole blocks, so the split works on the rounded size while
    // AddPiece still clips to the real one: a width of 130 is split as 132, but the used widths
    // add up to 130.
    const int spanX = blockFormat ? RoundUpToBlock(width) : width;
    const int spanY = blockFormat ? RoundUpToBlock(height) : height;
    int *columns = nullptr, *rows = nullptr;
    const int columnCount = SplitIntoArray(rules, maxSize, spanX, powerOfTwo, &columns);
    // Rows are split only after the columns succeeded, so a positive rowCount also means that
    // columns can be read.
    const int rowCount = columnCount < 0 ? -1 : SplitIntoArray(rules, maxSize, spanY, powerOfTwo, &rows);
    int count = -1;
    if (rowCount > 0) {
        count = 0;
        int y = 0;
        // The offset is advanced before the index, since it needs the size of the row just
        // finished; the inner loop does the same. Both loops stop soon after the piece limit is
        // passed, and the result is then -1.
        for (int i = 0; i < rowCount && count <= GRAPH_MAX_PIECES; y += rows[i], i++) {
            int x = 0;
            for (int j = 0; j < columnCount && count <= GRAPH_MAX_PIECES; x += columns[j], j++) {
                count = AddPiece(rules, width, height, x, y, columns[j], rows[i], pieces, capacity, count);
            }
        }
        if (count > GRAPH_MAX_PIECES) count = -1;
    }
    MemFree(columns);
    MemFree(rows);
    return count;
}

//------------------------------------------------------------------------------------------------
// Internal functions: draw list
//------------------------------------------------------------------------------------------------

// Whether (x, y) lies on or above the anti-diagonal of a width x height rectangle, exactly.
static uint8_t IsOnAntiDiagonal(int x, int y, int width, int height)
{
    // Tests x / width + y / height <= 1 multiplied out, in 64 bits and free of rounding. The right
    // top and left bottom corners lie exactly on the line and give 1; the right bottom corner
    // gives 0.
    return (int64_t)x * height + (int64_t)y * width <= (int64_t)width * height ? 1 : 0;
}

// The overlap comes in image coordinates. It is stored relative to the handle for drawing and
// relative to the piece for reading the texture.
static void FillDrawEntry(const GRAPH_RECT *handle, const PIECE_LAYOUT *piece, int pieceIndex, int x0, int y0,
                          int x1, int y1, DRAW_PIECE *entry)
{
    entry->X = x0 - handle->X;
    entry->Y = y0 - handle->Y;
    entry->TextureX = x0 - piece->X;
    entry->TextureY = y0 - piece->Y;
    entry->Width = x1 - x0;
    entry->Height = y1 - y0;
    entry->PieceIndex = pieceIndex;
    const float tw = (float)piece->TextureWidth, th = (float)piece->TextureHeight;
    for (int corner = 0; corner < 4; corner++) {
        // Bit 0 of the corner selects right and bit 1 selects bottom, so the vertices run left
        // top, right top, left bottom, right bottom.
        const int right = corner & 1, bottom = corner >> 1;
        const int vx = entry->X + right * entry->Width, vy = entry->Y + bottom * entry->Height;
        DRAW_VERTEX *vertex = &entry->Vertices[corner];
        vertex->X = (float)vx;
        vertex->Y = (float)vy;
        // Divided by the texture's full size, not its used size: 200 used pixels in a texture of
        // 256 end at u = 0.78125, so the unused rest is never stretched into the picture.
        vertex->U = (float)(entry->TextureX + right * entry->Width) / tw;
        vertex->V = (float)(entry->TextureY + bottom * entry->Height) / th;
        entry->OnAntiDiagonal[corner] = IsOnAntiDiagonal(vx, vy, handle->Width, handle->Height);
    }
}

//------------------------------------------------------------------------------------------------
// Internal functions: transparent colour
//------------------------------------------------------------------------------------------------

// Whether the pixel at (x, y) of a palette or mask image is the transparent colour, compared in the
// image's own bits (the colour narrowed the way the conversions narrow it).
static bool IsTransColorPixel(const PIXEL_IMAGE *image, int x, int y, uint32_t transColor, uint32_t packedKey)
{
    const COLOR_FORMAT &f = image->Format;
    const uint8_t *at = image->Pixels + (int64_t)y * image->Pitch + (int64_t)x * f.BytesPerPixel;
    // Palette images compare the entry's colour, not its index, so every entry with the
    // transparent colour counts as transparent.
    if (f.BytesPerPixel == 1) {
        const PALETTE_ENTRY &entry = f.Palette[at[0]];
        return ((uint32_t)entry.Red << 16 | (uint32_t)entry.Green << 8 | entry.Blue) == (transColor & 0xFFFFFFu);
    }
    // The alpha bits are left out of the comparison, so a pixel matches whatever its alpha is.
    const uint32_t colorMask = f.RedMask | f.GreenMask | f.BlueMask;
    return (LoadPixelValue(at, f.BytesPerPixel) & colorMask) == (packedKey & colorMask);
}

// Marks the transparent pixels of source (one byte per pixel): 0, or -1 for a layout without
// colour masks.
static int MarkTransColorPixels(const PIXEL_IMAGE *source, uint32_t transColor, uint8_t *marks)
{
    const COLOR_FORMAT &f = source->Format;
    const bool palette = f.BytesPerPixel == 1 && f.BitsPerPixel == 8;
    const bool masks = f.ChannelCount == 0 && f.BytesPerPixel >= 2 && f.BytesPerPixel <= 4;
    if (!palette && !masks) return -1;
    const uint32_t key = palette ? 0
                                 : PackColor(&f, (int)(transColor >> 16 & 0xFF), (int)(transColor >> 8 & 0xFF),
                                             (int)(transColor & 0xFF), 255);
    // Marks are packed at Width bytes per row, independent of the image's pitch;
    // SpreadOpaqueColors indexes them the same way.
    for (int y = 0; y < source->Height; y++) {
        for (int x = 0; x < source->Width; x++) {
            marks[(size_t)y * source->Width + x] = IsTransColorPixel(source, x, y, transColor, key) ? 1 : 0;
        }
    }
    return 0;
}

// The pitch is in bytes, so the row is found in bytes before the pointer becomes one to 32-bit
// pixels.
static uint32_t *ArgbAt(PIXEL_IMAGE *image, int x, int y)
{
    return reinterpret_cast<uint32_t *>(image->Pixels + (int64_t)y * image->Pitch) + x;
}

// Transparent pixels get alpha 0; each one next to an opaque pixel takes that pixel's colour.
static void SpreadOpaqueColors(PIXEL_IMAGE *image, const uint8_t *marks)
{
    const int w = image->Width, h = image->Height;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            if (marks[(size_t)y * w + x]) *ArgbAt(image, x, y) &= 0x00FFFFFFu;
        }
    }
    static const int dx[4] = {-1, 0, 1, 0}, dy[4] = {0, -1, 0, 1};
    // Only unmarked pixels are read and only marked ones written, so a copied colour never travels
    // further than one pixel. Where several opaque neighbours meet, the last in scan order wins:
    // the one below, then right, left and above. Filtering at the outline then mixes in the
    // neighbour's colour instead of the transparent colour.
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            if (marks[(size_t)y * w + x]) continue;
            const uint32_t color = *ArgbAt(image, x, y) & 0x00FFFFFFu;
            for (int k = 0; k < 4; k++) {
                const int nx = x + dx[k], ny = y + dy[k];
                if (nx < 0 || ny < 0 || nx >= w || ny >= h || !marks[(size_t)ny * w + nx]) continue;
                *ArgbAt(image, nx, ny) = color;    // alpha stays 0
            }
        }
    }
}

//------------------------------------------------------------------------------------------------
// Functions: settings and parameters
//------------------------------------------------------------------------------------------------

void SetDefaultGraphCreateSettings(GRAPH_CREATE_SETTINGS *settings)
{
    // Zero stands for off or for a value chosen later: ColorBits 0, for example, lets
    // DeriveTextureParams pick the depth. Only the defaults that are not zero follow.
    memset(settings, 0, sizeof(*settings));
    settings->UseTransColor = 1;
    settings->ManagedPool = 1;
    settings->MipLevels = 1;
    settings->DepthBits = 16;
}

// Starts from zero and not from SetDefaultGraphCreateSettings, so a new default that font caches
// also need has to be set here too.
void SetFontCacheGraphSettings(GRAPH_CREATE_SETTINGS *settings, int colorBits, int alpha, int transColor)
{
    memset(settings, 0, sizeof(*settings));
    settings->TransColor = 0xFF00FF;
    settings->ColorBits = colorBits;
    settings->UseAlphaChannel = alpha;
    settings->UseTransColor = transColor;
    settings->ManagedPool = 1;
    settings->MipLevels = 1;
    settings->DepthBits = 16;
}

int CountMipLevels(int width, int height)
{
    // Counts until both sides are 1, the shorter side waiting at 1: 256 x 64 has 9 levels. Sides
    // below 1 count as 1.
    int levels = 1;
    for (int w = std::max(width, 1), h = std::max(height, 1); w > 1 || h > 1; levels++) {
        w = std::max(1, w / 2);
        h = std::max(1, h / 2);
    }
    return levels;
}

// Levels of a source: the image's own chain, else the setting (-1 the full chain).
static int ChooseMipLevels(const GRAPH_CREATE_SETTINGS *settings, const GRAPH_IMAGE_INFO *image)
{
    int levels = 1;
    if (image->MipCount > 1) levels = image->MipCount;
    else if (settings->MipLevels == -1) levels = CountMipLevels(image->Width, image->Height);
    else if (settings->MipLevels > 1) levels = settings->MipLevels;
    // Caps the count at the full chain of the largest allowed image, before the caller narrows it
    // to 8 bits.
    return std::min(levels, CountMipLevels(QV_IMAGE_MAX_SIDE, QV_IMAGE_MAX_SIDE));
}

// Runs after the general fields are set and overrides some of them: a render target has one level,
// no transparent colour and no compression, whatever the image or the settings say.
static void DeriveRenderTargetParams(const GRAPH_CREATE_SETTINGS *settings, TEXTURE_PARAMS *params)
{
    params->Alpha = settings->RenderTargetAlpha != 0;
    params->TransColor = 0;
    params->CompressedType = 0;
    params->MipLevels = 1;
    params->Float = settings->RenderTargetFloat != 0;
    const int channels = settings->ChannelCount;
    params->ChannelCount = (uint8_t)(channels == 1 || channels == 2 ? channels : 4);
    // Clamped before the narrowing to 8 bits, where 256 would otherwise wrap to 0.
    params->ChannelBits = (uint8_t)std::clamp(settings->ChannelBits, 0, 32);
    params->MultiSampleType = (uint8_t)std::clamp(settings->MultiSampleType, 0, 16);
    params->MultiSampleQuality = (uint8_t)std::clamp(settings->MultiSampleQuality, 0, 255);
}

// Fills the parameters in layers, each able to override the one before: general fields, then
// render target or image, then the rules of the hardware or software path. The order of these
// steps is part of the result.
int DeriveTextureParams(const GRAPH_CREATE_SETTINGS *settings, const GRAPH_IMAGE_INFO *image,
                        const GRAPH_DERIVE_CONTEXT *context, TEXTURE_PARAMS *params)
{
    if (settings == nullptr || image == nullptr || context == nullptr || params == nullptr) return -1;
    memset(params, 0, sizeof(*params));
    params->Hardware = context->Hardware != 0;
    params->Software = context->Hardware == 0;
    params->CubeMap = settings->CubeMap != 0;
    params->ManagedPool = settings->ManagedPool != 0;
    params->MipLevels = (uint8_t)ChooseMipLevels(settings, image);
    params->ChannelCount = 4;
    if (settings->RenderTarget) {
        params->RenderTarget = 1;
        DeriveRenderTargetParams(settings, params);
    } else {
        params->Alpha = image->HasAlpha != 0;
        params->TransColor = settings->UseTransColor != 0;
        params->CompressedType = (uint8_t)(image->BlockFormat >= 1 && image->BlockFormat <= 5 ? image->BlockFormat : 0);
    }
    const int screenBits = context->ScreenColorBits > 0 ? context->ScreenColorBits : 32;
    const int setBits = std::clamp(settings->ColorBits, 0, 128);
    if (params->Hardware) {
        // An explicit depth wins, then 32 bits for images with alpha, and the screen's depth comes
        // last.
        params->ColorBits = (uint8_t)(setBits ? setBits : params->Alpha ? 32 : screenBits);
        // An alpha channel already carries transparency, so the colour key is dropped in its
        // favour.
        if (params->Alpha) params->TransColor = 0;
        // Blend images come last on the hardware path because they override everything above, even
        // an explicit colour depth or a render target request.
        if (context->BlendImage) {
            params->BlendImage = 1;
            params->ColorBits = 32;
            params->Alpha = 1;
            params->TransColor = 0;
            params->RenderTarget = 0;
        }
    } else {
        // Software images are neither compressed nor cube maps, and unlike the hardware path their
        // default depth ignores alpha and follows the screen.
        params->CompressedType = 0;
        params->CubeMap = 0;
        params->ColorBits = (uint8_t)(setBits ? setBits : screenBits);
        params->PaletteTransparency = context->PaletteTransparency != 0;
        params->BlendImage = context->BlendImage != 0;
    }
    return 0;
}

// The order of the tests is the priority: compression, then channel count, float, deep integer
// channels, render target, and last alpha before colour key. ChooseTextureFormatIndex expects
// parameters as DeriveTextureParams leaves them, where hardware alpha has already cleared
// TransColor.
int ChooseTextureFormatIndex(const TEXTURE_PARAMS *p)
{
    const int perChannel = p->ChannelBits, bits = p->ColorBits;
    // Relies on the five compressed format constants being consecutive.
    if (p->CompressedType >= 1 && p->CompressedType <= 5) return GRAPH_FORMAT_COMPRESSED1 + p->CompressedType - 1;
    if (p->ChannelCount == 1) {
        // With a single channel, the colour depth can stand in for the channel depth when that is
        // 0.
        const int b = perChannel ? perChannel : bits;
        if (p->Float) return b < 32 ? GRAPH_FORMAT_DRAW_ONE_F16 : GRAPH_FORMAT_DRAW_ONE_F32;
        return b < 16 ? GRAPH_FORMAT_DRAW_ONE_I8 : GRAPH_FORMAT_DRAW_ONE_I16;
    }
    if (p->ChannelCount == 2) {
        // Without a channel depth the total is compared, so the limits double for two channels: 64
        // bits for 32-bit floats, 32 bits for 16-bit integers.
        if (p->Float) return (perChannel ? perChannel < 32 : bits < 64) ? GRAPH_FORMAT_DRAW_TWO_F16 : GRAPH_FORMAT_DRAW_TWO_F32;
        return (perChannel ? perChannel < 16 : bits < 32) ? GRAPH_FORMAT_DRAW_TWO_I8 : GRAPH_FORMAT_DRAW_TWO_I16;
    }
    if (p->Float) {
        if (perChannel) return perChannel < 32 ? GRAPH_FORMAT_DRAW_ABGR_F16 : GRAPH_FORMAT_DRAW_ABGR_F32;
        // 64 bits and less: halves; 128 and more: floats (never past the float slot).
        return std::min(bits / 128 + GRAPH_FORMAT_DRAW_ABGR_F16, (int)GRAPH_FORMAT_DRAW_ABGR_F32);
    }
    if (perChannel > 8) return GRAPH_FORMAT_DRAW_ABGR_I16;
    if (p->RenderTarget) {
        // A render target with alpha or a transparent colour gets the 32-bit alpha format even
        // when 16 bits were asked for.
        if (p->Alpha || p->TransColor) return GRAPH_FORMAT_DRAW_ALPHA32;
        return bits == 16 ? GRAPH_FORMAT_DRAW16 : GRAPH_FORMAT_DRAW32;
    }
    // Only exactly 16 selects the small format; any other depth, such as 24, takes the 32-bit one.
    if (p->Alpha) return bits == 16 ? GRAPH_FORMAT_ALPHA16 : GRAPH_FORMAT_ALPHA32;
    if (p->TransColor) return bits == 16 ? GRAPH_FORMAT_ALPHATEST16 : GRAPH_FORMAT_ALPHATEST32;
    return bits == 16 ? GRAPH_FORMAT_COLOR16 : GRAPH_FORMAT_COLOR32;
}

//------------------------------------------------------------------------------------------------
// Functions: sizes and pieces
//------------------------------------------------------------------------------------------------

int ResolveMaxTextureSize(const TEXTURE_SIZE_RULES *rules, int maxSize)
{
    // An unknown device limit is taken as 256.
    const int device = rules->DeviceMaxSize > 0 ? rules->DeviceMaxSize : 256;
    int max = maxSize <= 0 ? device : std::min(maxSize, device);
    // A limit that is too small is raised to the minimum side, but never beyond what the device
    // can do.
    if (max < GRAPH_MIN_TEXTURE_SIDE) max = std::min(device, (int)GRAPH_MIN_TEXTURE_SIDE);
    // The splitting below halves and doubles this value, so it has to be a power of two: 1000
    // becomes 512.
    return RoundDownToPowerOfTwo(max);
}

// Cuts a length into texture sides, largest first. The sides may add up to more than the length,
// since the last one can be larger than what is left; AddPiece later works out the part that is
// used.
int SplitTextureSize(const TEXTURE_SIZE_RULES *rules, int maxSize, int length, int *sizes, int capacity,
                     int powerOfTwo)
{
    if (rules == nullptr || sizes == nullptr || capacity < 1 || length < 0 || length > QV_IMAGE_MAX_SIDE) return -1;
    const int max = ResolveMaxTextureSize(rules, maxSize);
    // A device that supports other sizes under conditions counts as supporting them, so a length
    // within the limit becomes one texture of exactly that length.
    const bool devicePow2 = rules->Pow2Required && !rules->NonPow2Conditional;
    if (!powerOfTwo && !devicePow2 && length <= max) {
        sizes[0] = std::max(length, 1);
        return 1;
    }
    if (length <= 1) {
        sizes[0] = 1;
        return 1;
    }
    // Finds the largest power of two that is neither above max nor above the length.
    int e = max;
    while (e > 1 && e > length) e /= 2;
    // The length is below max here, so one texture is enough: with max 1024, 200 gives e = 128 and
    // a texture of 256, while 128 keeps 128.
    if (2 * e <= max) {
        sizes[0] = e == length ? e : 2 * e;
        return 1;
    }
    int count = 0;
    // Takes the largest fitting side again and again. For length 600 and max 256 the sides are
    // 256, 256, 64, 16 and 8.
    for (;;) {
        if (count == capacity) return -1;
        sizes[count++] = e;
        length -= e;
        if (length <= 0) break;
        // When more than three quarters of the same side would still be left, one texture of twice
        // the side replaces the small steps. For 500 and max 256: 256, then 128 with 116 left,
        // which is above 96, so the 128 becomes 256 and the split ends.
        if (length > e * 3 / 4 && e < max) {
            sizes[count - 1] = 2 * e;
            break;
        }
        while (e > length && e > 1) e /= 2;
    }
    if (count >= 2 && sizes[count - 1] == sizes[count - 2] && 2 * sizes[count - 1] <= max) {
        sizes[count - 2] *= 2;
        count--;
    }
    return count;
}

int BuildPieceGrid(const TEXTURE_SIZE_RULES *rules, int maxSize, int width, int height, int powerOfTwo,
                   int blockFormat, PIECE_LAYOUT *pieces, int capacity)
{
    if (pieces == nullptr || capacity < 0) return -1;
    const int count = MakePieceGrid(rules, maxSize, width, height, powerOfTwo, blockFormat, pieces, capacity);
    // A grid that does not fit is reported as -1 although its first pieces are already written, so
    // the array must not be used then.
    return count > capacity ? -1 : count;
}

int CountPieceGrid(const TEXTURE_SIZE_RULES *rules, int maxSize, int width, int height, int powerOfTwo,
                   int blockFormat)
{
    // Lets a caller learn the array size before it calls BuildPieceGrid with the same arguments.
    return MakePieceGrid(rules, maxSize, width, height, powerOfTwo, blockFormat, nullptr, 0);
}

int BuildDrawPieceList(const GRAPH_RECT *handle, const PIECE_LAYOUT *pieces, int pieceCount, DRAW_PIECE *entries,
                       int capacity)
{
    // The count includes entries beyond the capacity, which are not written; a result above
    // capacity means that the list is incomplete.
    int count = 0;
    const int hx1 = handle->X + handle->Width, hy1 = handle->Y + handle->Height;
    for (int i = 0; i < pieceCount; i++) {
        const PIECE_LAYOUT *piece = &pieces[i];
        // The handle is cut against the used part of the piece, so the padding of a texture never
        // gets into the draw list.
        const int x0 = std::max(handle->X, piece->X), x1 = std::min(hx1, piece->X + piece->UsedWidth);
        const int y0 = std::max(handle->Y, piece->Y), y1 = std::min(hy1, piece->Y + piece->UsedHeight);
        // A handle that merely touches a piece has x0 == x1 or y0 == y1 and gets no entry.
        if (x0 >= x1 || y0 >= y1) continue;
        if (count < capacity) FillDrawEntry(handle, piece, i, x0, y0, x1, y1, &entries[count]);
        count++;
    }
    return count;
}

//------------------------------------------------------------------------------------------------
// Functions: formats and copies
//------------------------------------------------------------------------------------------------

// An 8-bit mask format reads as a palette everywhere else: entry i is the colour of value i.
static void FillMaskFormatPalette(COLOR_FORMAT *format)
{
    for (uint32_t i = 0; i < 256; i++) {
        int red, green, blue, alpha;
        UnpackColor(format, i, &red, &green, &blue, &alpha);
        // The entry lists blue first, the reverse of the order in which UnpackColor returns the
        // channels.
        format->Palette[i] = PALETTE_ENTRY{(uint8_t)blue, (uint8_t)green, (uint8_t)red, (uint8_t)alpha};
    }
}

int MakeDirect3DColorFormat(uint32_t d3dFormat, COLOR_FORMAT *format)
{
    // Cleared first, so an unknown format returns -1 and leaves an all-zero description.
    memset(format, 0, sizeof(*format));
    for (const D3D_MASK_FORMAT &known : D3DMaskFormats) {
        if (known.Format != d3dFormat) continue;
        MakeColorFormat(format, known.Bits, known.Red, known.Green, known.Blue, known.Alpha, 0, 0, 0);
        if (known.Bits == 8) FillMaskFormatPalette(format);
        return 0;
    }
    for (const D3D_CHANNEL_FORMAT &known : D3DChannelFormats) {
        if (known.Format != d3dFormat) continue;
        MakeColorFormat(format, 0, 0, 0, 0, 0, known.Channels, known.ChannelBits, known.IsFloat);
        return 0;
    }
    // The ARGB layout is made first and then overlaid, because the block fields have to survive
    // it. A 4 x 4 block takes 8 bytes in DXT1 and 16 in the others, which is 4 or 8 bits per
    // pixel.
    for (int block = 1; block <= 5; block++) {
        if (d3dFormat != QV_D3DFMT_DXT(block)) continue;
        MakeArgb8Format(format);
        format->BlockFormat = (uint8_t)block;
        format->BitsPerPixel = block == 1 ? 4 : 8;
        return 0;
    }
    return -1;
}

int IsValidLockRect(int width, int height, const IMAGE_RECT *rect, int blockFormat)
{
    if (rect->Left < 0 || rect->Top < 0 || rect->Left >= rect->Right || rect->Top >= rect->Bottom ||
        rect->Right > width || rect->Bottom > height) {
        return 0;
    }
    if (blockFormat == 0) return 1;
    const bool startsOnBlock = rect->Left % 4 == 0 && rect->Top % 4 == 0;
    // The far sides may end inside a block only at the image's own edge: in an image 10 wide, 8 to
    // 10 is accepted and 4 to 6 is not.
    const bool endsOnBlock = (rect->Right % 4 == 0 || rect->Right == width) && (rect->Bottom % 4 == 0 || rect->Bottom == height);
    return startsOnBlock && endsOnBlock ? 1 : 0;
}

// Works out which texels to write (Copy) and which to lock (Lock). Lock may be one step larger at
// the right and bottom, so that the last used column and row can be repeated beside the image for
// filtering.
int PlanPlainCopy(const PIECE_LAYOUT *piece, const IMAGE_RECT *rect, int blockFormat, PLAIN_COPY_PLAN *plan)
{
    memset(plan, 0, sizeof(*plan));
    if (rect->Left < 0 || rect->Top < 0 || rect->Left >= rect->Right || rect->Top >= rect->Bottom ||
        rect->Right > piece->UsedWidth || rect->Bottom > piece->UsedHeight) {
        return -1;
    }
    plan->Copy = *rect;
    const bool reachesRight = rect->Right == piece->UsedWidth, reachesBottom = rect->Bottom == piece->UsedHeight;
    if (blockFormat != 0) {
        // Whole blocks: a partial block at the used edge is stored whole by the image.
        if (rect->Left % 4 != 0 || rect->Top % 4 != 0 || (rect->Right % 4 != 0 && !reachesRight) ||
            (rect->Bottom % 4 != 0 && !reachesBottom)) {
            return -1;
        }
        // A used width of 130 is copied as 132, because the image stores its last block whole; the
        // texture's size is the limit.
        plan->Copy.Right = std::min(RoundUpToBlock(rect->Right), piece->TextureWidth);
        plan->Copy.Bottom = std::min(RoundUpToBlock(rect->Bottom), piece->TextureHeight);
    }
    const int step = blockFormat != 0 ? 4 : 1;
    plan->Lock = plan->Copy;
    // The edge is repeated only when the copy reaches the end of the used part and the texture has
    // room for another step. With 200 used of 256, the lock ends at 201; with 256 of 256 nothing
    // is added.
    plan->DuplicateColumn = reachesRight && plan->Copy.Right + step <= piece->TextureWidth;
    plan->DuplicateRow = reachesBottom && plan->Copy.Bottom + step <= piece->TextureHeight;
    if (plan->DuplicateColumn) plan->Lock.Right += step;
    if (plan->DuplicateRow) plan->Lock.Bottom += step;
    return 0;
}

// The bits start at the corner of the locked rectangle, so all positions are relative to Lock.
// Call it after the copied texels are written, since it reads them back.
void DuplicateEdgeTexels(uint8_t *bits, int pitch, int bytesPerPixel, const PLAIN_COPY_PLAN *plan)
{
    const int x0 = plan->Copy.Left - plan->Lock.Left, x1 = plan->Copy.Right - plan->Lock.Left;
    const int y0 = plan->Copy.Top - plan->Lock.Top, y1 = plan->Copy.Bottom - plan->Lock.Top;
    if (plan->DuplicateColumn) {
        for (int y = y0; y < y1; y++) {
            uint8_t *row = bits + (int64_t)y * pitch;
            memcpy(row + (int64_t)x1 * bytesPerPixel, row + (int64_t)(x1 - 1) * bytesPerPixel, (size_t)bytesPerPixel);
        }
    }
    if (plan->DuplicateRow) {
        // The column was repeated first, so the row copy takes one more texel along and fills the
        // corner too.
        const int columns = x1 - x0 + (plan->DuplicateColumn ? 1 : 0);
        memcpy(bits + (int64_t)y1 * pitch + (int64_t)x0 * bytesPerPixel,
               bits + (int64_t)(y1 - 1) * pitch + (int64_t)x0 * bytesPerPixel, (size_t)columns * bytesPerPixel);
    }
}

// Bytes of one row of a level: pixels, or a row of 4 x 4 blocks.
static int64_t LevelRowBytes(const COLOR_FORMAT *format, int width)
{
    // A partial block at the right counts as a whole one: a DXT1 row 10 pixels wide takes 3 blocks
    // of 8 bytes, 24 in all.
    if (format->BlockFormat != 0) return (int64_t)((width + 3) / 4) * (format->BlockFormat == 1 ? 8 : 16);
    return (int64_t)width * format->BytesPerPixel;
}

// Makes a description of one face and level that points into the image's own pixels, without
// copying. The view is usable only as long as those pixels are.
int GetImageLevelView(const PIXEL_IMAGE *image, int face, int level, PIXEL_IMAGE *view)
{
    const int faces = image->FaceCount == 6 ? 6 : 1, levels = std::max(image->MipCount, 1);
    if (image->Pixels == nullptr || face < 0 || face >= faces || level < 0 || level >= levels) return -1;
    const int64_t faceSize = GetImageDataSize(image);
    if (faceSize < 0) return -1;
    int64_t offset = faceSize * face;
    const bool blocks = image->Format.BlockFormat != 0;
    // Skips the levels before the wanted one. The first level of an uncompressed image can have
    // padded rows, so its size comes from the pitch; the others go by their computed size.
    for (int n = 0; n < level; n++) {
        offset += n == 0 && !blocks ? (int64_t)image->Pitch * image->Height
                                    : GetMipLevelSize(&image->Format, image->Width, image->Height, n);
    }
    *view = *image;
    view->Width = LastLevelSide(image->Width, level);
    view->Height = LastLevelSide(image->Height, level);
    view->Pitch = level == 0 && !blocks ? image->Pitch : (int)LevelRowBytes(&image->Format, view->Width);
    view->Pixels = image->Pixels + offset;
    // The view stands for a single level, so it must not inherit the counts of the whole image.
    view->MipCount = 0;
    view->FaceCount = 0;
    return 0;
}

// Copies whole blocks, where one row means four pixel lines and destPitch is the distance between
// block rows. The rectangle must start on a block and stay inside the source, otherwise nothing is
// copied.
int CopyImageBlocks(uint8_t *dest, int destPitch, const PIXEL_IMAGE *source, const IMAGE_RECT *rect,
                    const PLAIN_COPY_PLAN *plan)
{
    const int blockBytes = source->Format.BlockFormat == 1 ? 8 : 16;
    const int sourceColumns = (source->Width + 3) / 4, sourceRows = (source->Height + 3) / 4;
    const int bx = rect->Left / 4, by = rect->Top / 4;
    // The end is rounded up to include a partial block: Left 4 and Right 10 give 3 - 1 = 2
    // columns.
    const int columns = (rect->Right + 3) / 4 - bx, rows = (rect->Bottom + 3) / 4 - by;
    if (source->Format.BlockFormat == 0 || rect->Left % 4 != 0 || rect->Top % 4 != 0 || columns < 1 || rows < 1 ||
        bx + columns > sourceColumns || by + rows > sourceRows) {
        return -1;
    }
    // Block rows of the source are read as tightly packed; its Pitch field is not used.
    const int64_t sourcePitch = LevelRowBytes(&source->Format, source->Width);
    const size_t rowBytes = (size_t)columns * blockBytes;
    for (int r = 0; r < rows; r++) {
        uint8_t *row = dest + (int64_t)r * destPitch;
        memcpy(row, source->Pixels + (by + r) * sourcePitch + (int64_t)bx * blockBytes, rowBytes);
        if (plan->DuplicateColumn) memcpy(row + rowBytes, row + rowBytes - blockBytes, (size_t)blockBytes);
    }
    // Done after the loop, because the last row then already holds its repeated block and the
    // corner is filled with it.
    if (plan->DuplicateRow) {
        memcpy(dest + (int64_t)rows * destPitch, dest + (int64_t)(rows - 1) * destPitch,
               rowBytes + (plan->DuplicateColumn ? blockBytes : 0));
    }
    return 0;
}

void ExtendEdges(uint8_t *bits, int pitch, int bytesPerPixel, int usedWidth, int usedHeight, int width, int height)
{
    if (usedWidth < 1 || usedHeight < 1) return;
    // Rows are extended to the right first, so that the last used row is complete across the full
    // width when it is copied downwards.
    for (int y = 0; y < usedHeight; y++) {
        uint8_t *row = bits + (int64_t)y * pitch;
        const uint8_t *last = row + (int64_t)(usedWidth - 1) * bytesPerPixel;
        for (int x = usedWidth; x < width; x++) memcpy(row + (int64_t)x * bytesPerPixel, last, (size_t)bytesPerPixel);
    }
    const uint8_t *lastRow = bits + (int64_t)(usedHeight - 1) * pitch;
    for (int y = usedHeight; y < height; y++) {
        memcpy(bits + (int64_t)y * pitch, lastRow, (size_t)width * bytesPerPixel);
    }
}

//------------------------------------------------------------------------------------------------
// Functions: transparent colour and staging
//------------------------------------------------------------------------------------------------

int64_t ReadLeftUpColor(const PIXEL_IMAGE *image)
{
    // Block formats and whole-channel formats have no single packed pixel to read and give -1,
    // which no colour from 0 to 0xFFFFFF can equal.
    const COLOR_FORMAT &f = image->Format;
    if (image->Pixels == nullptr || image->Width < 1 || image->Height < 1 || f.BlockFormat != 0 || f.ChannelCount != 0)
        return -1;
    if (f.BytesPerPixel == 1) {
        const PALETTE_ENTRY &entry = f.Palette[image->Pixels[0]];
        return (int64_t)((uint32_t)entry.Red << 16 | (uint32_t)entry.Green << 8 | entry.Blue);
    }
    if (f.BytesPerPixel < 2 || f.BytesPerPixel > 4) return -1;
    int red, green, blue, alpha;
    UnpackColor(&f, LoadPixelValue(image->Pixels, f.BytesPerPixel), &red, &green, &blue, &alpha);
    return (int64_t)((uint32_t)red << 16 | (uint32_t)green << 8 | (uint32_t)blue);
}

int MakeTransColorAlphaImage(const PIXEL_IMAGE *source, uint32_t transColor, PIXEL_IMAGE *out)
{
    // Cleared before anything can fail, so that ReleaseImage at the end never sees uninitialised
    // fields.
    memset(out, 0, sizeof(*out));
    PIXEL_IMAGE first;
    // Only the first level of the first face is converted.
    if (source->Format.BlockFormat != 0 || GetImageLevelView(source, 0, 0, &first) != 0) return -1;
    uint32_t markBytes = 0;
    if (ComputeImageSize(first.Width, first.Height, 1, &markBytes) != 0) return -1;
    uint8_t *marks = static_cast<uint8_t *>(MemAlloc((int)markBytes, __FILE__, __LINE__));
    if (marks == nullptr) return WriteLog("透過色をアルファに変換するメモリの確保に失敗しました\n");
    // The marks are taken from the source in its own bits, before BltImage converts the pixels, as
    // widened colours might no longer equal the key. Each later step runs only if the one before
    // succeeded, and the marks are freed either way.
    int result = MarkTransColorPixels(&first, transColor, marks);
    if (result == 0) result = CreateArgb8Image(first.Width, first.Height, out);
    if (result == 0) result = BltImage(0, 0, first.Width, first.Height, 0, 0, &first, out);
    if (result == 0) SpreadOpaqueColors(out, marks);
    MemFree(marks);
    if (result != 0) ReleaseImage(out);
    return result == 0 ? 0 : -1;
}

static bool StagingMatches(const STAGING_ENTRY *entry, int cube, int width, int height, int levels, int formatIndex)
{
    return entry->Valid && entry->Cube == (cube != 0) && entry->Width == width && entry->Height == height &&
           entry->MipLevels == levels && entry->FormatIndex == formatIndex;
}

// Picks a staging entry in one pass. An unlocked match is reused at once; otherwise the order is
// busy, a free slot, then eviction. The index is left untouched for STAGING_BUSY and STAGING_FULL,
// so the caller has to look at the result first.
int ChooseStagingEntry(const STAGING_ENTRY *entries, int capacity, int cube, int width, int height, int levels,
                       int formatIndex, int *index)
{
    int lockedMatches = 0, firstFree = -1, leastUsed = -1;
    for (int i = 0; i < capacity; i++) {
        const STAGING_ENTRY *entry = &entries[i];
        if (!entry->Valid) {
            if (firstFree < 0) firstFree = i;
            continue;
        }
        if (StagingMatches(entry, cube, width, height, levels, formatIndex)) {
            if (!entry->Locked) {
                *index = i;
                return STAGING_REUSE;
            }
            // Matching entries that are locked cannot be reused but are counted, which limits how
            // many copies of the same size and format pile up.
            lockedMatches++;
        }
        // Locked entries are never candidates for eviction. With equal use counts the later entry
        // is taken.
        if (!entry->Locked && (leastUsed < 0 || entry->UseCount <= entries[leastUsed].UseCount)) leastUsed = i;
    }
    // Tested before the free slots, so too many locked copies report busy even when there is room
    // for another.
    if (lockedMatches >= STAGING_BUSY_LIMIT) return STAGING_BUSY;
    if (firstFree >= 0) {
        *index = firstFree;
        return STAGING_CREATE;
    }
    // No free slot and no candidate means that every entry is in use and locked.
    if (leastUsed < 0) return STAGING_FULL;
    *index = leastUsed;
    return STAGING_EVICT;
}
