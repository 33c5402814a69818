// The arithmetic of graphic handles: texture sizes along a side and the piece grid, the texture
// parameters and the format index, the draw list of a handle over a split image, the colour
// descriptors of the Direct3D formats, plain copies into a piece (which padding repeats the edge,
// and that a cell inside a larger texture never spills into its neighbours), DXT block copies,
// the transparent-colour-to-alpha pass and the staging cache's choices.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QvGraphicsBase.h"
#include "QvImageDecoders.h"
#include "QvMemory.h"
#include "QvRandom.h"

namespace {

// The fields are the device's largest texture side, the power-of-two rule, whether that rule is
// conditional, and the square-only rule. Setting one flag at a time lets a test blame a changed
// split on a single rule; Pow2Conditional needs the second flag as well, because the third one
// relaxes it.
const TEXTURE_SIZE_RULES AnySize = {16384, 0, 0, 0};
const TEXTURE_SIZE_RULES Pow2Only = {16384, 1, 0, 0};
const TEXTURE_SIZE_RULES Pow2Conditional = {16384, 1, 1, 0};
const TEXTURE_SIZE_RULES SquareOnly = {16384, 0, 0, 1};

// Returns the sizes trimmed to the count that SplitTextureSize reports, or the single element -1
// when it refuses. Texture sizes are positive, so that marker cannot be mistaken for a real split,
// and a table can compare whole vectors.
std::vector<int> Split(const TEXTURE_SIZE_RULES &rules, int max, int length, int powerOfTwo = 1)
{
    std::vector<int> sizes(4096);
    int count = SplitTextureSize(&rules, max, length, sizes.data(), (int)sizes.size(), powerOfTwo);
    if (count < 0) return {-1};
    sizes.resize((size_t)count);
    return sizes;
}

// Owns the pixels of one image for the length of a test. An ASSERT that fails returns from the
// test at once, and the destructor still releases them. The image starts zeroed, so one that was
// never filled holds no stray pointer when it is released.
struct ScopedImage {
    PIXEL_IMAGE Image;
    ScopedImage() { memset(&Image, 0, sizeof(Image)); }
    ~ScopedImage() { ReleaseImage(&Image); }
};

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, while 12 & 11 is 8.
// Zero would pass that test too, hence the check for a positive value.
bool IsPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

//------------------------------------------------------------------------------------------------
// Sizes and pieces
//------------------------------------------------------------------------------------------------

TEST(GraphicsBase, SplitTextureSizeCases)
{
    // Max is the side the caller asks for, while Rules carries the device's own limit. PowerOfTwo
    // 0 is how a render target asks for its exact size.
    struct Case {
        const char *Name;
        TEXTURE_SIZE_RULES Rules;
        int Max, Length, PowerOfTwo;
        std::vector<int> Sizes;
    };
    // A length within the maximum gets one texture rounded up, so 300 becomes 512. Past the
    // maximum the remainder may be broken down instead: 2200 leaves 152 after 2048, taken as 128,
    // 16 and 8, but 3000 leaves 952, which is close enough to 1024 to become one texture. An
    // oversized render target falls back to the same power-of-two split.
    const Case cases[] = {
        {"3000 at 2048", AnySize, 2048, 3000, 1, {2048, 1024}},
        {"2200 at 2048", AnySize, 2048, 2200, 1, {2048, 128, 16, 8}},
        {"300 at 2048: one texture", AnySize, 2048, 300, 1, {512}},
        {"1 x 1", AnySize, 2048, 1, 1, {1}},
        {"0 counts as 1", AnySize, 2048, 0, 1, {1}},
        {"255 into 256", AnySize, 2048, 255, 1, {256}},
        {"a power of two fits exactly", AnySize, 2048, 256, 1, {256}},
        {"the maximum itself", AnySize, 2048, 2048, 1, {2048}},
        {"one past the maximum", AnySize, 2048, 2049, 1, {2048, 1}},
        {"1025: one texture of 2048", AnySize, 2048, 1025, 1, {2048}},
        {"twice the maximum", AnySize, 2048, 4096, 1, {2048, 2048}},
        {"max 0 is the device's", AnySize, 0, 3000, 1, {4096}},
        {"a max that is no power of two is rounded down", AnySize, 3000, 3000, 1, {2048, 1024}},
        {"a max above the device's is the device's", {1024, 0, 0, 0}, 4096, 3000, 1, {1024, 1024, 1024}},
        {"a tiny max is raised to 16", AnySize, 4, 40, 1, {16, 16, 8}},
        {"a driver reporting 0 means 256", {0, 0, 0, 0}, 0, 300, 1, {256, 32, 8, 4}},
        {"render target: exact size", AnySize, 2048, 300, 0, {300}},
        {"render target on a power-of-two device", Pow2Only, 2048, 300, 0, {512}},
        {"render target, conditional non-power-of-two", Pow2Conditional, 2048, 300, 0, {300}},
        {"render target larger than the maximum", AnySize, 2048, 3000, 0, {2048, 1024}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Split(c.Rules, c.Max, c.Length, c.PowerOfTwo), c.Sizes) << c.Name;
    }
    // With room for one size the call must fail, not return a shortened list, since a caller would
    // then miss the last 952 texels. Lengths outside 0 to QV_IMAGE_MAX_SIDE are refused as well,
    // although 0 itself counts as 1.
    int sizes[1];
    EXPECT_EQ(SplitTextureSize(&AnySize, 2048, 3000, sizes, 1, 1), -1) << "no room for the second size";
    EXPECT_EQ(SplitTextureSize(&AnySize, 2048, -1, sizes, 1, 1), -1);
    EXPECT_EQ(SplitTextureSize(&AnySize, 2048, QV_IMAGE_MAX_SIDE + 1, sizes, 1, 1), -1);
}

// Over every length an image may have: powers of two no larger than the maximum, covering the
// length, and no texture that starts past the image's end.
TEST(GraphicsBase, SplitTextureSizeCoversEveryLengthWithoutEmptyTextures)
{
    // The range runs from 16, the smallest maximum the split accepts unchanged, up to the 16384 of
    // AnySize. The checks are ASSERTs so that the first bad length ends the test and does not
    // flood the log.
    for (int max : {16, 256, 2048, 16384}) {
        for (int length = 1; length <= QV_IMAGE_MAX_SIDE; length++) {
            std::vector<int> sizes = Split(AnySize, max, length);
            ASSERT_NE(sizes, std::vector<int>{-1}) << max << " " << length;
            int sum = 0;
            for (int size : sizes) {
                ASSERT_TRUE(IsPowerOfTwo(size) && size <= max) << max << " " << length << " " << size;
                // Here sum is still the start of this texture, so the check must come before the
                // addition. A start equal to length would mean a texture that shows nothing.
                ASSERT_LT(sum, length) << "a texture past the end at " << max << " " << length;
                sum += size;
            }
            // The sizes may overshoot but must not leave a gap at the end. For 1025 at 2048 the
            // sum is 2048, which is also close to the upper bound of 2051 checked next.
            ASSERT_GE(sum, length) << max << " " << length;
            // Never more than twice the texels the image needs along the side.
            ASSERT_LE(sum, 2 * length + 1) << max << " " << length;
        }
    }
}

// The grid is the split of the width crossed with the split of the height. Texture sizes include
// padding; used sizes stop at the image's edge, and later steps rely on the difference between
// them.
TEST(GraphicsBase, PieceGridOfASplitImage)
{
    PIECE_LAYOUT pieces[64];
    // The width 3000 splits into 2048 and 1024, and the height 100 rounds up to 128. The second
    // piece starts at 2048, so it uses 3000 - 2048 = 952 of its 1024 columns.
    ASSERT_EQ(BuildPieceGrid(&AnySize, 2048, 3000, 100, 1, 0, pieces, 64), 2);
    EXPECT_EQ(pieces[0].X, 0);
    EXPECT_EQ(pieces[0].TextureWidth, 2048);
    EXPECT_EQ(pieces[0].TextureHeight, 128);
    EXPECT_EQ(pieces[0].UsedWidth, 2048);
    EXPECT_EQ(pieces[0].UsedHeight, 100);
    EXPECT_EQ(pieces[1].X, 2048);
    EXPECT_EQ(pieces[1].TextureWidth, 1024);
    EXPECT_EQ(pieces[1].UsedWidth, 952);

    // Row by row: a 3000 x 3000 image has the 2 x 2 grid in reading order.
    ASSERT_EQ(BuildPieceGrid(&AnySize, 2048, 3000, 3000, 1, 0, pieces, 64), 4);
    // Each row holds X, Y, texture width and texture height. X changes fastest, so piece 1 is the
    // right neighbour of piece 0 and piece 2 starts the second row.
    const int want[4][4] = {{0, 0, 2048, 2048}, {2048, 0, 1024, 2048}, {0, 2048, 2048, 1024}, {2048, 2048, 1024, 1024}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pieces[i].X, want[i][0]) << i;
        EXPECT_EQ(pieces[i].Y, want[i][1]) << i;
        EXPECT_EQ(pieces[i].TextureWidth, want[i][2]) << i;
        EXPECT_EQ(pieces[i].TextureHeight, want[i][3]) << i;
    }

    // Square-only: 2048 x 128 and 1024 x 128 become squares of 128; squares past the image go.
    ASSERT_EQ(BuildPieceGrid(&SquareOnly, 2048, 3000, 100, 1, 0, pieces, 64), 16 + 8);
    // The two columns give 2048 / 128 = 16 and 1024 / 128 = 8 squares, which lie side by side
    // without a gap where the first column ends.
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(pieces[i].X, i * 128);
        EXPECT_EQ(pieces[i].TextureWidth, 128);
        EXPECT_EQ(pieces[i].TextureHeight, 128);
    }
    // The last square starts at 23 * 128 = 2944, which leaves 56 used columns out of 128.
    EXPECT_EQ(pieces[23].UsedWidth, 3000 - 23 * 128);
    // Width 100 rounds up to 128 and height 600 to 1024, which would be eight squares. Only the
    // five starting at 0, 128, 256, 384 and 512 lie inside the image, and the last one uses 600 -
    // 512 = 88 rows.
    ASSERT_EQ(BuildPieceGrid(&SquareOnly, 2048, 100, 600, 1, 0, pieces, 64), 5) << "1024 high, squares from 640 on are empty";
    EXPECT_EQ(pieces[4].Y, 512);
    EXPECT_EQ(pieces[4].UsedHeight, 88);

    // DXT images are split in whole blocks: 2051 texels hold 513 blocks.
    ASSERT_EQ(BuildPieceGrid(&AnySize, 2048, 2051, 6, 1, 5, pieces, 64), 2);
    // 512 of the 513 blocks fill the first texture, so the second is one block wide: 4 texels, of
    // which 2051 - 2048 = 3 are used. Height 6 needs two blocks, hence 8.
    EXPECT_EQ(pieces[1].X, 2048);
    EXPECT_EQ(pieces[1].TextureWidth, 4);
    EXPECT_EQ(pieces[1].UsedWidth, 3);
    EXPECT_EQ(pieces[0].TextureHeight, 8);
    ASSERT_EQ(BuildPieceGrid(&AnySize, 2048, 1, 1, 1, 1, pieces, 64), 1);
    EXPECT_EQ(pieces[0].TextureWidth, 4) << "a DXT texture holds at least one block";

    // At 16 texels a side this grid would be 2048 x 2048 pieces, over four million. CountPieceGrid
    // takes no output array, so the refusal comes from the limit on pieces and not from a lack of
    // room.
    EXPECT_EQ(CountPieceGrid(&AnySize, 16, 32768, 32768, 1, 0), -1) << "more pieces than a graphic may have";
    EXPECT_EQ(BuildPieceGrid(&AnySize, 2048, 3000, 3000, 1, 0, pieces, 3), -1) << "no room";
    // An empty image is refused here even though SplitTextureSize by itself treats a length of 0
    // as 1.
    EXPECT_EQ(BuildPieceGrid(&AnySize, 2048, 0, 10, 1, 0, pieces, 64), -1);
}

// The longer side decides the count, and halving rounds down: 255 goes through 127, 63, 31, 15, 7
// and 3 to 1, which makes 8 levels, while 256 takes one step more and has 9.
TEST(GraphicsBase, MipLevelCounts)
{
    EXPECT_EQ(CountMipLevels(1, 1), 1);
    EXPECT_EQ(CountMipLevels(256, 64), 9);
    EXPECT_EQ(CountMipLevels(1, 256), 9);
    EXPECT_EQ(CountMipLevels(255, 3), 8);
}

//------------------------------------------------------------------------------------------------
// Parameters and format indices
//------------------------------------------------------------------------------------------------

TEST(GraphicsBase, TextureParamsFollowTheSettingsAndTheImage)
{
    // Adjust changes the common starting values for one case, so a row shows only what differs
    // from an ordinary opaque image. The generic lambdas capture nothing, which is what lets them
    // convert to this plain function pointer.
    struct Case {
        const char *Name;
        void (*Adjust)(GRAPH_CREATE_SETTINGS *s, GRAPH_IMAGE_INFO *i, GRAPH_DERIVE_CONTEXT *c);
        int Alpha, TransColor, ColorBits, Compressed, MipLevels, RenderTarget, Software, FormatIndex;
    };
    // Several rows set options that compete, to pin down which one wins. A render target drops the
    // requested mip chain and the transparent colour, a blend image overrides RenderTarget, the
    // image's own 3 levels replace the computed 9, and software mode ignores the block format.
    const Case cases[] = {
        {"opaque image: the screen's bits, transparent colour", [](auto *, auto *, auto *) {}, 0, 1, 16, 0, 1, 0, 0,
         GRAPH_FORMAT_ALPHATEST16},
        {"alpha: 32 bits, no transparent colour", [](auto *, auto *i, auto *) { i->HasAlpha = 1; }, 1, 0, 32, 0, 1, 0, 0,
         GRAPH_FORMAT_ALPHA32},
        {"alpha with 16 bits asked", [](auto *s, auto *i, auto *) { i->HasAlpha = 1, s->ColorBits = 16; }, 1, 0, 16, 0,
         1, 0, 0, GRAPH_FORMAT_ALPHA16},
        {"no transparent colour, 32 bits", [](auto *s, auto *, auto *) { s->UseTransColor = 0, s->ColorBits = 32; }, 0, 0,
         32, 0, 1, 0, 0, GRAPH_FORMAT_COLOR32},
        {"DXT5", [](auto *, auto *i, auto *) { i->BlockFormat = 5, i->HasAlpha = 1; }, 1, 0, 32, 5, 1, 0, 0,
         GRAPH_FORMAT_COMPRESSED1 + 4},
        {"full chain of 256 x 64", [](auto *s, auto *, auto *) { s->MipLevels = -1; }, 0, 1, 16, 0, 9, 0, 0,
         GRAPH_FORMAT_ALPHATEST16},
        {"the image's own levels win", [](auto *s, auto *i, auto *) { s->MipLevels = -1, i->MipCount = 3; }, 0, 1, 16,
         0, 3, 0, 0, GRAPH_FORMAT_ALPHATEST16},
        {"levels 0 is one", [](auto *s, auto *, auto *) { s->MipLevels = 0; }, 0, 1, 16, 0, 1, 0, 0,
         GRAPH_FORMAT_ALPHATEST16},
        {"render target: one level, no transparent colour",
         [](auto *s, auto *, auto *) { s->RenderTarget = 1, s->MipLevels = -1; }, 0, 0, 16, 0, 1, 1, 0,
         GRAPH_FORMAT_DRAW16},
        {"render target with alpha", [](auto *s, auto *, auto *) { s->RenderTarget = 1, s->RenderTargetAlpha = 1; }, 1,
         0, 32, 0, 1, 1, 0, GRAPH_FORMAT_DRAW_ALPHA32},
        {"blend image", [](auto *s, auto *, auto *c) { c->BlendImage = 1, s->RenderTarget = 1; }, 1, 0, 32, 0, 1, 0, 0,
         GRAPH_FORMAT_ALPHA32},
        {"software: no compression", [](auto *, auto *i, auto *c) { c->Hardware = 0, i->BlockFormat = 1; }, 0, 1, 16, 0,
         1, 0, 1, GRAPH_FORMAT_ALPHATEST16},
    };
    for (const Case &c : cases) {
        // Settings, image and context are rebuilt for each case, so an adjustment cannot leak into
        // the next one. The base is a 256 x 64 image without alpha, blocks or stored levels, on a
        // hardware device with a 16-bit screen.
        GRAPH_CREATE_SETTINGS settings;
        SetDefaultGraphCreateSettings(&settings);
        GRAPH_IMAGE_INFO image = {256, 64, 0, 0, 0};
        GRAPH_DERIVE_CONTEXT context = {1, 16, 0, 0};
        c.Adjust(&settings, &image, &context);
        TEXTURE_PARAMS params;
        ASSERT_EQ(DeriveTextureParams(&settings, &image, &context, &params), 0) << c.Name;
        EXPECT_EQ(params.Alpha, c.Alpha) << c.Name;
        EXPECT_EQ(params.TransColor, c.TransColor) << c.Name;
        EXPECT_EQ(params.ColorBits, c.ColorBits) << c.Name;
        EXPECT_EQ(params.CompressedType, c.Compressed) << c.Name;
        EXPECT_EQ(params.MipLevels, c.MipLevels) << c.Name;
        EXPECT_EQ(params.RenderTarget, c.RenderTarget) << c.Name;
        EXPECT_EQ(params.Software, c.Software) << c.Name;
        // Hardware and Software must be exact opposites in the derived parameters.
        EXPECT_EQ(params.Hardware, !c.Software) << c.Name;
        // Passing the derived parameters straight on checks that the two functions agree on what
        // the fields mean, and not only that each works by itself.
        EXPECT_EQ(ChooseTextureFormatIndex(&params), c.FormatIndex) << c.Name;
    }
    // One-byte fields leave no padding between them, so a widened or added field changes the size
    // and stops the build here. It also means that no value above 255 fits, which matters for
    // ColorBits.
    static_assert(sizeof(TEXTURE_PARAMS) == 17, "seventeen one-byte fields");
}

TEST(GraphicsBase, FormatIndexTable)
{
    // Index is written as a plain number, so a renumbered format constant shows up as a failure.
    // ChannelBits 0 means that the width per channel has to be worked out from ColorBits.
    struct Case {
        const char *Name;
        int Compressed, Channels, Float, ChannelBits, ColorBits, RenderTarget, Alpha, TransColor;
        int Index;
    };
    // When ChannelBits is given it decides alone: one float channel of 16 bits yields 19 even with
    // ColorBits 32. When it is 0, ColorBits is shared among the channels, so two float channels at
    // 64 bits get 32 each (24), and at 32 bits get 16 each (23). Four integer channels with
    // ChannelBits 0 are the ordinary colour formats, chosen by render target, alpha, transparent
    // colour and then 16 or 32 bits.
    const Case cases[] = {
        {"DXT1", 1, 4, 0, 0, 32, 0, 0, 0, 6},
        {"DXT3", 3, 4, 0, 0, 32, 0, 1, 0, 8},
        {"one float channel, 16 bits", 0, 1, 1, 16, 32, 1, 0, 0, 19},
        {"one float channel by colour bits 32", 0, 1, 1, 0, 32, 1, 0, 0, 20},
        {"one integer channel of 8", 0, 1, 0, 8, 32, 1, 0, 0, 17},
        {"one integer channel of 16", 0, 1, 0, 16, 32, 1, 0, 0, 18},
        {"two float channels of 16", 0, 2, 1, 16, 32, 1, 0, 0, 23},
        {"two float channels by colour bits 64", 0, 2, 1, 0, 64, 1, 0, 0, 24},
        {"two float channels by colour bits 32", 0, 2, 1, 0, 32, 1, 0, 0, 23},
        {"two integer channels of 8", 0, 2, 0, 8, 32, 1, 0, 0, 21},
        {"two integer channels by colour bits 32", 0, 2, 0, 0, 32, 1, 0, 0, 22},
        {"four float channels of 16", 0, 4, 1, 16, 32, 1, 0, 0, 15},
        {"four float channels of 32", 0, 4, 1, 32, 32, 1, 0, 0, 16},
        {"four float channels by colour bits 64", 0, 4, 1, 0, 64, 1, 0, 0, 15},
        {"four float channels by colour bits 128", 0, 4, 1, 0, 128, 1, 0, 0, 16},
        {"colour bits past 128 stay at 32-bit floats", 0, 4, 1, 0, 255, 1, 0, 0, 16},
        {"16-bit integer channels", 0, 4, 0, 16, 32, 1, 0, 0, 14},
        {"render target, transparent colour", 0, 4, 0, 0, 16, 1, 0, 1, 13},
        {"render target 16", 0, 4, 0, 0, 16, 1, 0, 0, 11},
        {"render target 32", 0, 4, 0, 0, 32, 1, 0, 0, 12},
        {"alpha 16", 0, 4, 0, 0, 16, 0, 1, 0, 2},
        {"alpha 32", 0, 4, 0, 0, 32, 0, 1, 0, 3},
        {"alpha test 16", 0, 4, 0, 0, 16, 0, 0, 1, 4},
        {"alpha test 32", 0, 4, 0, 0, 32, 0, 0, 1, 5},
        {"colour 16", 0, 4, 0, 0, 16, 0, 0, 0, 0},
        {"colour 32", 0, 4, 0, 0, 32, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        // Zeroing the structure first keeps the fields that a case does not list from influencing
        // the index.
        TEXTURE_PARAMS p = {};
        p.CompressedType = (uint8_t)c.Compressed;
        p.ChannelCount = (uint8_t)c.Channels;
        p.Float = (uint8_t)c.Float;
        p.ChannelBits = (uint8_t)c.ChannelBits;
        p.ColorBits = (uint8_t)c.ColorBits;
        p.RenderTarget = (uint8_t)c.RenderTarget;
        p.Alpha = (uint8_t)c.Alpha;
        p.TransColor = (uint8_t)c.TransColor;
        EXPECT_EQ(ChooseTextureFormatIndex(&p), c.Index) << c.Name;
    }
}

//------------------------------------------------------------------------------------------------
// Draw lists
//------------------------------------------------------------------------------------------------

TEST(GraphicsBase, DrawPiecesOfASplitGraphic)
{
    // The handle is a rectangle in image coordinates that crosses the seam at 2048. Columns 2000
    // to 2047 come from piece 0 and 2048 to 2099 from piece 1, so one handle needs two draws.
    PIECE_LAYOUT pieces[2];
    ASSERT_EQ(BuildPieceGrid(&AnySize, 2048, 3000, 100, 1, 0, pieces, 2), 2);
    const GRAPH_RECT handle = {2000, 10, 100, 50};
    DRAW_PIECE entries[4];
    ASSERT_EQ(BuildDrawPieceList(&handle, pieces, 2, entries, 4), 2);

    const DRAW_PIECE &a = entries[0], &b = entries[1];
    EXPECT_EQ(a.PieceIndex, 0);
    // X and Y count from the handle's corner, TextureX and TextureY from the piece's corner. The
    // second entry is therefore drawn at 48 but reads its texture from column 0, and the widths 48
    // and 52 add up to the handle's 100.
    EXPECT_EQ(a.X, 0);
    EXPECT_EQ(a.Y, 0);
    EXPECT_EQ(a.TextureX, 2000);
    EXPECT_EQ(a.TextureY, 10);
    EXPECT_EQ(a.Width, 48);
    EXPECT_EQ(a.Height, 50);
    EXPECT_EQ(b.PieceIndex, 1);
    EXPECT_EQ(b.X, 48);
    EXPECT_EQ(b.TextureX, 0);
    EXPECT_EQ(b.Width, 52);

    // Corners left-top, right-top, left-bottom, right-bottom; coordinates over the texture size.
    const float wantA[4][4] = {{0, 0, 2000 / 2048.f, 10 / 128.f},
                               {48, 0, 1.f, 10 / 128.f},
                               {0, 50, 2000 / 2048.f, 60 / 128.f},
                               {48, 50, 1.f, 60 / 128.f}};
    // U is divided by the texture width 1024, not by the used width 952, so the right edge is 52 /
    // 1024. Dividing by the used width would stretch the picture on padded textures.
    const float wantB[4][4] = {{48, 0, 0, 10 / 128.f},
                               {100, 0, 52 / 1024.f, 10 / 128.f},
                               {48, 50, 0, 60 / 128.f},
                               {100, 50, 52 / 1024.f, 60 / 128.f}};
    // The values are fractions computed in float, so they are compared with a tolerance of a few
    // units in the last place and not bit for bit.
    for (int i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(a.Vertices[i].X, wantA[i][0]) << i;
        EXPECT_FLOAT_EQ(a.Vertices[i].Y, wantA[i][1]) << i;
        EXPECT_FLOAT_EQ(a.Vertices[i].U, wantA[i][2]) << i;
        EXPECT_FLOAT_EQ(a.Vertices[i].V, wantA[i][3]) << i;
        EXPECT_FLOAT_EQ(b.Vertices[i].X, wantB[i][0]) << i;
        EXPECT_FLOAT_EQ(b.Vertices[i].U, wantB[i][2]) << i;
    }
    // The anti-diagonal of 100 x 50 runs from (0, 50) to (100, 0); points on it count as above.
    const uint8_t flagsA[4] = {1, 1, 1, 0}, flagsB[4] = {1, 1, 0, 0};
    // A corner counts when x / 100 + y / 50 is at most 1. For the first entry (48, 0) gives 0.48
    // and (0, 50) gives exactly 1, so both count, while (48, 50) gives 1.48 and does not. In the
    // second entry (100, 0) lies on the line and counts.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(a.OnAntiDiagonal[i], flagsA[i]) << i;
        EXPECT_EQ(b.OnAntiDiagonal[i], flagsB[i]) << i;
    }

    // Column 3000 is the first one past the image, yet it still lies inside the second texture,
    // which reaches to 3072. A count of 0 shows that padding is not drawn.
    const GRAPH_RECT outside = {3000, 0, 10, 10};
    EXPECT_EQ(BuildDrawPieceList(&outside, pieces, 2, entries, 4), 0);
    EXPECT_EQ(BuildDrawPieceList(&handle, pieces, 2, entries, 1), 2) << "the count even without room";
}

// Random handles over random grids: the entries tile the handle exactly once, each inside the
// used part of its piece.
TEST(GraphicsBase, DrawPiecesTileTheHandle)
{
    // A fixed seed makes each run see the same 300 rounds, so the round number in a failure
    // message is enough to reproduce it.
    SeedRandom(7);
    std::vector<PIECE_LAYOUT> pieces(GRAPH_MAX_PIECES);
    std::vector<DRAW_PIECE> entries(GRAPH_MAX_PIECES);
    for (int round = 0; round < 300; round++) {
        const int width = 1 + (int)GetRandomRange(1499), height = 1 + (int)GetRandomRange(999);
        // The shift gives maxima from 16 up to at most 16 << 7 = 2048, so small maxima force many
        // pieces while large ones often need a single one.
        const int max = 16 << GetRandomRange(7);
        // Every third round, starting with round 0, uses the square-only rules, because dropping
        // the empty squares is where a tile could go missing.
        const int count = BuildPieceGrid(round % 3 ? &AnySize : &SquareOnly, max, width, height, 1, 0,
                                         pieces.data(), (int)pieces.size());
        // A small maximum can ask for more pieces than the grid allows. Such a refusal is a valid
        // answer and leaves nothing to tile.
        if (count < 0) continue;
        GRAPH_RECT handle;
        // The size is drawn after the position and limited by what is left, so the handle stays
        // inside the image and covers at least one texel. The tiling check depends on this, since
        // a part outside the image would have no piece to cover it.
        handle.X = GetRandomRange(width - 1);
        handle.Y = GetRandomRange(height - 1);
        handle.Width = 1 + GetRandomRange(width - handle.X - 1);
        handle.Height = 1 + GetRandomRange(height - handle.Y - 1);
        const int n = BuildDrawPieceList(&handle, pieces.data(), count, entries.data(), (int)entries.size());
        ASSERT_GT(n, 0);
        ASSERT_LE(n, (int)entries.size());
        // Counts how often each texel of the handle is drawn. At the end a 0 would be a gap
        // between entries and a 2 an overlap.
        std::vector<uint8_t> covered((size_t)handle.Width * handle.Height, 0);
        for (int i = 0; i < n; i++) {
            const DRAW_PIECE &e = entries[(size_t)i];
            const PIECE_LAYOUT &p = pieces[(size_t)e.PieceIndex];
            ASSERT_LE(e.TextureX + e.Width, p.UsedWidth);
            ASSERT_LE(e.TextureY + e.Height, p.UsedHeight);
            // The same column reached through the piece and through the handle must be the same
            // image column. Without this, entries could tile the handle correctly and still show
            // the wrong part of the picture.
            ASSERT_EQ(p.X + e.TextureX, handle.X + e.X);
            for (int y = e.Y; y < e.Y + e.Height; y++) {
                for (int x = e.X; x < e.X + e.Width; x++) covered[(size_t)y * handle.Width + x]++;
            }
        }
        for (uint8_t c : covered) ASSERT_EQ(c, 1) << "round " << round;
    }
}

//------------------------------------------------------------------------------------------------
// Formats and copies
//------------------------------------------------------------------------------------------------

TEST(GraphicsBase, ColorDescriptorsOfDirect3DFormats)
{
    // A format is described either by colour masks or by a channel count with bits per channel.
    // The masks apply to the whole pixel read as one integer, so 0xF800, 0x07E0 and 0x001F are 5,
    // 6 and 5 bits of a two-byte pixel.
    struct Case {
        uint32_t Format;
        int Bytes;
        uint32_t Red, Green, Blue, Alpha;
        int Channels, ChannelBits, IsFloat;
    };
    // The rows with a channel count have masks of 0, and the rows with masks have a channel count
    // of 0. Bytes must agree with either description: four channels of 16 bits make 8 bytes.
    const Case cases[] = {
        {20, 3, 0xFF0000, 0x00FF00, 0x0000FF, 0, 0, 0, 0},
        {21, 4, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, 0, 0, 0},
        {22, 4, 0xFF0000, 0xFF00, 0xFF, 0, 0, 0, 0},
        {23, 2, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0},
        {24, 2, 0x7C00, 0x03E0, 0x001F, 0, 0, 0, 0},
        {25, 2, 0x7C00, 0x03E0, 0x001F, 0x8000, 0, 0, 0},
        {26, 2, 0x0F00, 0x00F0, 0x000F, 0xF000, 0, 0, 0},
        {27, 1, 0xE0, 0x1C, 0x03, 0, 0, 0, 0},
        {29, 2, 0xE0, 0x1C, 0x03, 0xFF00, 0, 0, 0},
        {30, 2, 0x0F00, 0x00F0, 0x000F, 0, 0, 0, 0},
        {31, 4, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000, 0, 0, 0},
        {32, 4, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, 0, 0, 0},
        {33, 4, 0xFF, 0xFF00, 0xFF0000, 0, 0, 0, 0},
        {34, 4, 0, 0, 0, 0, 2, 16, 0},
        {35, 4, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000, 0, 0, 0},
        {36, 8, 0, 0, 0, 0, 4, 16, 0},
        {50, 1, 0, 0, 0, 0, 1, 8, 0},
        {60, 2, 0, 0, 0, 0, 2, 8, 0},
        {81, 2, 0, 0, 0, 0, 1, 16, 0},
        {111, 2, 0, 0, 0, 0, 1, 16, 1},
        {112, 4, 0, 0, 0, 0, 2, 16, 1},
        {113, 8, 0, 0, 0, 0, 4, 16, 1},
        {114, 4, 0, 0, 0, 0, 1, 32, 1},
        {115, 8, 0, 0, 0, 0, 2, 32, 1},
        {116, 16, 0, 0, 0, 0, 4, 32, 1},
    };
    for (const Case &c : cases) {
        COLOR_FORMAT f;
        ASSERT_EQ(MakeDirect3DColorFormat(c.Format, &f), 0) << c.Format;
        EXPECT_EQ(f.BytesPerPixel, c.Bytes) << c.Format;
        EXPECT_EQ(f.RedMask, c.Red) << c.Format;
        EXPECT_EQ(f.GreenMask, c.Green) << c.Format;
        EXPECT_EQ(f.BlueMask, c.Blue) << c.Format;
        EXPECT_EQ(f.AlphaMask, c.Alpha) << c.Format;
        EXPECT_EQ(f.ChannelCount, c.Channels) << c.Format;
        EXPECT_EQ(f.ChannelBits, c.ChannelBits) << c.Format;
        EXPECT_EQ(f.IsFloat, c.IsFloat) << c.Format;
    }
    COLOR_FORMAT f;
    // The palette spreads the few bits of each colour over 0 to 255. In 0xFF the three red bits
    // are set, so red reads 255; 0x1C holds just the green bits, so green reads 255.
    EXPECT_EQ(MakeDirect3DColorFormat(QV_D3DFMT_R3G3B2, &f), 0);
    EXPECT_EQ(f.Palette[0xFF].Red, 255) << "8-bit layouts read as their palette";
    EXPECT_EQ(f.Palette[0x1C].Green, 255);
    for (int block = 1; block <= 5; block++) {
        ASSERT_EQ(MakeDirect3DColorFormat(QV_D3DFMT_DXT(block), &f), 0);
        EXPECT_EQ(f.BlockFormat, block);
    }
    // The descriptor is reused from the calls before, so checking BytesPerPixel shows that a
    // refused format reports a size of 0 along with the -1.
    for (uint32_t unknown : {0u, 28u, 51u, 77u, 0x31545845u}) {
        EXPECT_EQ(MakeDirect3DColorFormat(unknown, &f), -1) << unknown;
        EXPECT_EQ(f.BytesPerPixel, 0);
    }
}

// Rectangles are half open: Right and Bottom lie one past the last texel, so 256 is valid on a
// side of 256 and 257 is not.
TEST(GraphicsBase, LockRectanglesStayInsideAndOnBlocks)
{
    struct Case {
        int Width, Height;
        IMAGE_RECT Rect;
        int Block, Valid;
    };
    // {10, 10, 10, 20} has no width and is refused, while a single texel is accepted. With blocks,
    // edges must be multiples of 4, so 956 passes and 954 does not. The exception is an edge on
    // the texture's own border, which is why a whole 2 x 2 level can still be locked.
    const Case cases[] = {
        {256, 256, {0, 0, 256, 256}, 0, 1},
        {256, 256, {0, 0, 257, 256}, 0, 0},
        {256, 256, {-1, 0, 10, 10}, 0, 0},
        {256, 256, {10, 10, 10, 20}, 0, 0},
        {256, 256, {5, 3, 6, 4}, 0, 1},
        {256, 256, {4, 8, 16, 12}, 1, 1},
        {256, 256, {2, 8, 16, 12}, 5, 0},
        {256, 256, {4, 8, 18, 12}, 5, 0},
        {2, 2, {0, 0, 2, 2}, 1, 1},
        {1024, 8, {0, 0, 956, 8}, 5, 1},
        {1024, 8, {0, 0, 954, 8}, 5, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsValidLockRect(c.Width, c.Height, &c.Rect, c.Block), c.Valid)
            << c.Rect.Left << "," << c.Rect.Top << "-" << c.Rect.Right << "," << c.Rect.Bottom << " block " << c.Block;
    }
}

TEST(GraphicsBase, PlainCopyDuplicatesOnlyIntoPadding)
{
    // Piece lists X, Y, the used size and then the texture size. Lock is the rectangle expected
    // from the plan, which may be larger than Rect when an edge is repeated. Column and Row tell
    // whether that happens to the right and below.
    struct Case {
        const char *Name;
        PIECE_LAYOUT Piece;
        IMAGE_RECT Rect;
        int Block;
        int Result;
        IMAGE_RECT Lock;
        int Column, Row;
    };
    // An edge is repeated only if the rectangle reaches the used edge and the texture goes on
    // beyond it. The right edge 100 of a 128-wide texture gives a lock to 101, while a cell ending
    // at 32 keeps its size. With DXT the step is a block: 954 rounds up to 956 and one padding
    // block makes 960. A 3-texel piece in a 4-texel texture already fills its only block, so
    // nothing is repeated.
    const Case cases[] = {
        {"255 x 255 in 256: both edges repeat", {0, 0, 255, 255, 256, 256}, {0, 0, 255, 255}, 0, 0, {0, 0, 256, 256}, 1, 1},
        {"a full texture has no padding", {0, 0, 256, 256, 256, 256}, {0, 0, 256, 256}, 0, 0, {0, 0, 256, 256}, 0, 0},
        {"a cell inside a font cache touches nothing else", {0, 0, 256, 256, 256, 256}, {16, 16, 32, 32}, 0, 0,
         {16, 16, 32, 32}, 0, 0},
        {"a cell inside the used area of a padded texture", {0, 0, 100, 60, 128, 64}, {16, 16, 32, 32}, 0, 0,
         {16, 16, 32, 32}, 0, 0},
        {"a cell at the used right edge", {0, 0, 100, 60, 128, 64}, {50, 0, 100, 30}, 0, 0, {50, 0, 101, 30}, 1, 0},
        {"a cell at the used bottom edge", {0, 0, 100, 60, 128, 64}, {0, 40, 30, 60}, 0, 0, {0, 40, 30, 61}, 0, 1},
        {"past the used area", {0, 0, 100, 60, 128, 64}, {0, 0, 101, 60}, 0, -1, {0, 0, 0, 0}, 0, 0},
        {"DXT: whole blocks and a padding block", {0, 0, 954, 100, 1024, 128}, {0, 0, 954, 100}, 5, 0,
         {0, 0, 960, 104}, 1, 1},
        {"DXT: a full texture", {0, 0, 1024, 128, 1024, 128}, {0, 0, 1024, 128}, 1, 0, {0, 0, 1024, 128}, 0, 0},
        {"DXT: a cell off the block grid", {0, 0, 1024, 128, 1024, 128}, {2, 0, 16, 16}, 1, -1, {0, 0, 0, 0}, 0, 0},
        {"DXT: last partial block of a 4-texel texture", {2048, 0, 3, 6, 4, 8}, {0, 0, 3, 6}, 1, 0, {0, 0, 4, 8}, 0, 0},
    };
    for (const Case &c : cases) {
        PLAIN_COPY_PLAN plan;
        ASSERT_EQ(PlanPlainCopy(&c.Piece, &c.Rect, c.Block, &plan), c.Result) << c.Name;
        // When the plan is refused only the result is checked; the Lock values in those rows are
        // placeholders.
        if (c.Result != 0) continue;
        EXPECT_EQ(plan.Lock.Left, c.Lock.Left) << c.Name;
        EXPECT_EQ(plan.Lock.Top, c.Lock.Top) << c.Name;
        EXPECT_EQ(plan.Lock.Right, c.Lock.Right) << c.Name;
        EXPECT_EQ(plan.Lock.Bottom, c.Lock.Bottom) << c.Name;
        EXPECT_EQ(plan.DuplicateColumn, c.Column) << c.Name;
        EXPECT_EQ(plan.DuplicateRow, c.Row) << c.Name;
        // The planned rectangle is the one that gets locked, so whatever PlanPlainCopy produces
        // must also satisfy IsValidLockRect for the same texture and block format.
        EXPECT_TRUE(IsValidLockRect(c.Piece.TextureWidth, c.Piece.TextureHeight, &plan.Lock, c.Block)) << c.Name;
    }
}

// A texture as memory: cells uploaded one by one with the plan, as the font cache does. Every texel
// outside the uploaded cell keeps its value; a padded image's last column and row repeat.
TEST(GraphicsBase, CellUploadsLeaveTheirNeighboursIntact)
{
    const int side = 64, bpp = 4;
    std::vector<uint32_t> texture((size_t)side * side);
    // Each texel holds its own index, so a texel that is overwritten, or moved from elsewhere,
    // differs from the saved copy.
    for (size_t i = 0; i < texture.size(); i++) texture[i] = 0xA0000000u | (uint32_t)i;
    const std::vector<uint32_t> before = texture;
    const PIECE_LAYOUT piece = {0, 0, side, side, side, side};
    const IMAGE_RECT cell = {16, 16, 32, 32};
    PLAIN_COPY_PLAN plan;
    ASSERT_EQ(PlanPlainCopy(&piece, &cell, 0, &plan), 0);
    // The pointer starts at the lock's top-left texel, as memory from a locked rectangle does,
    // while the pitch remains that of the whole texture. DuplicateEdgeTexels therefore has to work
    // relative to the lock and not to the texture.
    uint8_t *lock = reinterpret_cast<uint8_t *>(&texture[(size_t)plan.Lock.Top * side + plan.Lock.Left]);
    for (int y = cell.Top; y < cell.Bottom; y++) {
        for (int x = cell.Left; x < cell.Right; x++) texture[(size_t)y * side + x] = 0xFF00FF00u;
    }
    // The cell ends at 32 in a fully used texture, so the plan asks for no duplicate and this call
    // must change nothing. A column written here would land in the neighbouring cell at x = 32.
    DuplicateEdgeTexels(lock, side * bpp, bpp, &plan);
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            const bool inside = x >= cell.Left && x < cell.Right && y >= cell.Top && y < cell.Bottom;
            ASSERT_EQ(texture[(size_t)y * side + x], inside ? 0xFF00FF00u : before[(size_t)y * side + x]) << x << "," << y;
        }
    }

    // 255 x 255 in 256 x 256: the padding column and row repeat the image's last ones.
    std::vector<uint32_t> padded(256 * 256, 0);
    // The used side is 255, so the plan extends the lock to 256 and asks for both a column and a
    // row.
    const PIECE_LAYOUT paddedPiece = {0, 0, 255, 255, 256, 256};
    const IMAGE_RECT whole = {0, 0, 255, 255};
    ASSERT_EQ(PlanPlainCopy(&paddedPiece, &whole, 0, &plan), 0);
    for (int y = 0; y < 255; y++) {
        // The factor 1000 is larger than the width, so each texel gets its own value and a copy
        // from the wrong row or column is noticed.
        for (int x = 0; x < 255; x++) padded[(size_t)y * 256 + x] = (uint32_t)(y * 1000 + x);
    }
    DuplicateEdgeTexels(reinterpret_cast<uint8_t *>(padded.data()), 256 * bpp, bpp, &plan);
    for (int i = 0; i < 255; i++) {
        EXPECT_EQ(padded[(size_t)i * 256 + 255], padded[(size_t)i * 256 + 254]) << i;
        EXPECT_EQ(padded[255 * 256 + (size_t)i], padded[254 * 256 + (size_t)i]) << i;
    }
    // The corner belongs to both the padding column and the padding row. It must end up with the
    // image's last texel, so the second of the two copies has to include what the first one wrote.
    EXPECT_EQ(padded[255 * 256 + 255], padded[254 * 256 + 254]);
}

TEST(GraphicsBase, LevelViewsWalkFacesAndLevels)
{
    // A 6 x 4 X8R8G8B8 image with a padded first level (pitch 32), three levels, six faces.
    PIXEL_IMAGE image;
    // The image borrows its pixels from the vector further down, so it is a plain PIXEL_IMAGE and
    // not a ScopedImage, which would try to release memory it does not own.
    memset(&image, 0, sizeof(image));
    MakeXrgb8Format(&image.Format);
    image.Width = 6, image.Height = 4, image.Pitch = 32, image.MipCount = 3, image.FaceCount = 6;
    // The given pitch of 32 applies to the first level only; smaller levels are packed tightly.
    // That makes 128 + 24 + 4 = 156 bytes per face, and GetImageDataSize reports one face, so the
    // buffer is six times that.
    const int64_t faceSize = 32 * 4 + 3 * 2 * 4 + 1 * 1 * 4;
    ASSERT_EQ(GetImageDataSize(&image), faceSize);
    std::vector<uint8_t> pixels((size_t)faceSize * 6);
    image.Pixels = pixels.data();
    PIXEL_IMAGE view;
    ASSERT_EQ(GetImageLevelView(&image, 2, 1, &view), 0);
    // The faces come one after the other, each with its complete chain. Level 1 of face 2 starts
    // at 2 * 156 + 128 = 440, and its pitch is 3 texels of 4 bytes.
    EXPECT_EQ(view.Pixels, pixels.data() + 2 * faceSize + 128);
    EXPECT_EQ(view.Width, 3);
    EXPECT_EQ(view.Height, 2);
    EXPECT_EQ(view.Pitch, 12);
    ASSERT_EQ(GetImageLevelView(&image, 5, 2, &view), 0);
    EXPECT_EQ(view.Pixels, pixels.data() + 5 * faceSize + 128 + 24);
    EXPECT_EQ(view.Pitch, 4);
    // Faces and levels count from 0, so 6 and 3 are the first invalid ones.
    EXPECT_EQ(GetImageLevelView(&image, 6, 0, &view), -1);
    EXPECT_EQ(GetImageLevelView(&image, 0, 3, &view), -1);

    // DXT5 16 x 8: 4 x 2 blocks of 16 bytes, then 2 x 1, then 1 x 1.
    image.Format.BlockFormat = 5;
    // A pitch of 0 means tightly packed, so the first level gets 4 blocks * 16 bytes = 64, and a
    // face count of 0 still allows face 0. The vector from the first part is reused, as 128 + 32 +
    // 16 bytes fit easily into it.
    image.Width = 16, image.Height = 8, image.Pitch = 0, image.MipCount = 3, image.FaceCount = 0;
    ASSERT_EQ(GetImageLevelView(&image, 0, 0, &view), 0);
    EXPECT_EQ(view.Pitch, 64);
    ASSERT_EQ(GetImageLevelView(&image, 0, 2, &view), 0);
    // The first level takes 2 rows of 64 bytes and the second a single row of 32. The last level
    // is smaller than a block but still occupies a whole one, hence the pitch of 16.
    EXPECT_EQ(view.Pixels, pixels.data() + 128 + 32);
    EXPECT_EQ(view.Pitch, 16);
}

// A 10 x 6 DXT1 image (3 x 2 blocks) into a 16 x 8 texture: the blocks land in place, the padding
// blocks repeat the last ones, and the expanded texture matches the expanded image where it shows.
TEST(GraphicsBase, DxtBlocksArePaddedToTheirTexture)
{
    SeedRandom(3);
    ScopedImage image;
    // The ARGB layout describes the pixels after expansion. BlockFormat and the 4 bits per pixel
    // then mark the current data as DXT1, where 8 bytes hold 16 texels.
    MakeArgb8Format(&image.Image.Format);
    image.Image.Format.BlockFormat = 1;
    image.Image.Format.BitsPerPixel = 4;
    image.Image.Width = 10, image.Image.Height = 6;
    const int blockBytes = 8 * 3 * 2;
    // Exactly the image's blocks: any read past them is caught by the sanitizer.
    image.Image.Pixels = static_cast<uint8_t *>(MemAlloc(blockBytes, __FILE__, __LINE__));
    // Any 8 bytes form a valid DXT1 block, so random bytes serve as an image and make it unlikely
    // that two blocks are equal by chance.
    for (int i = 0; i < blockBytes; i++) image.Image.Pixels[i] = (uint8_t)GetRandomNumber();

    const PIECE_LAYOUT piece = {0, 0, 10, 6, 16, 8};
    const IMAGE_RECT rect = {0, 0, 10, 6};
    PLAIN_COPY_PLAN plan;
    // Width 10 needs three blocks, 12 texels, and the 16-wide texture has room for one padding
    // block. Height 6 needs two blocks, which already fill the 8 rows, so only a column is added.
    ASSERT_EQ(PlanPlainCopy(&piece, &rect, 1, &plan), 0);
    EXPECT_EQ(plan.Lock.Right, 16);
    EXPECT_EQ(plan.Lock.Bottom, 8);
    ScopedImage texture;
    // This copies the pixel pointer along with the format. Pixels must be replaced before the test
    // can return, or both destructors would release the same memory.
    texture.Image = image.Image;
    texture.Image.Width = 16, texture.Image.Height = 8;
    texture.Image.Pixels = static_cast<uint8_t *>(MemCalloc(8 * 4 * 2, __FILE__, __LINE__));
    ASSERT_EQ(CopyImageBlocks(texture.Image.Pixels, 32, &image.Image, &rect, &plan), 0);
    for (int row = 0; row < 2; row++) {
        // A texture row is 4 blocks or 32 bytes, an image row 3 blocks or 24 bytes. The first 24
        // bytes must match, and the fourth block must equal the third, which starts at byte 16.
        EXPECT_EQ(memcmp(texture.Image.Pixels + row * 32, image.Image.Pixels + row * 24, 24), 0);
        EXPECT_EQ(memcmp(texture.Image.Pixels + row * 32 + 24, image.Image.Pixels + row * 24 + 16, 8), 0);
    }
    // Both images are expanded in place, which also changes their pitch. The comparison below
    // therefore reads Pitch from each image; its 40 bytes are the 10 visible texels at 4 bytes.
    ASSERT_EQ(DecompressBlocks(&texture.Image), 0);
    ASSERT_EQ(DecompressBlocks(&image.Image), 0);
    for (int y = 0; y < 6; y++) {
        EXPECT_EQ(memcmp(texture.Image.Pixels + y * texture.Image.Pitch, image.Image.Pixels + y * image.Image.Pitch, 40), 0) << y;
    }
    const IMAGE_RECT tooWide = {0, 0, 16, 8};
    EXPECT_EQ(CopyImageBlocks(texture.Image.Pixels, 32, &image.Image, &tooWide, &plan), -1);
}

TEST(GraphicsBase, ExtendEdgesFillsThePadding)
{
    uint16_t texels[4][4] = {{1, 2, 0, 0}, {3, 4, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    // The arguments are the pitch of 8 bytes, 2 bytes per texel, the used 2 x 2 and the full 4 x
    // 4. Unlike the plain copy, which grows by a single texel, this fills two columns and two rows
    // of padding. The lower right corner takes the value 4 of the last used texel.
    ExtendEdges(reinterpret_cast<uint8_t *>(texels), 8, 2, 2, 2, 4, 4);
    const uint16_t want[4][4] = {{1, 2, 2, 2}, {3, 4, 4, 4}, {3, 4, 4, 4}, {3, 4, 4, 4}};
    EXPECT_EQ(memcmp(texels, want, sizeof(want)), 0);
}

//------------------------------------------------------------------------------------------------
// Transparent colour and staging
//------------------------------------------------------------------------------------------------

TEST(GraphicsBase, TransparentColourBecomesAlphaWithTheShapesColour)
{
    // 4 x 3, key magenta: K = key, a/b/c opaque colours.
    const uint32_t K = 0xFF00FF, a = 0x102030, b = 0x405060, c = 0x708090;
    // The three opaque pixels lie far enough apart that no key pixel touches two of them, and the
    // key pixel at (2, 2) touches none.
    const uint32_t source[3][4] = {{K, a, K, K}, {K, K, K, b}, {c, K, K, K}};
    ScopedImage image;
    ASSERT_EQ(CreateXrgb8Image(4, 3, &image.Image), 0);
    for (int y = 0; y < 3; y++) {
        for (int x = 0; x < 4; x++) StorePixelValue(image.Image.Pixels + y * image.Image.Pitch + x * 4, 4, source[y][x]);
    }
    ScopedImage result;
    ASSERT_EQ(MakeTransColorAlphaImage(&image.Image, K, &result.Image), 0);
    // Each key pixel next to an opaque one takes its colour; in scan order a, then b, then c spread
    // (left, up, right, down), the later winning; alpha stays 0 there.
    const uint32_t want[3][4] = {{a, 0xFF000000 | a, a, b},
                                 {c, a, b, 0xFF000000 | b},
                                 {0xFF000000 | c, c, K, b}};
    // Only the original opaque pixels spread their colour. The pixel at (2, 2) keeps the key
    // colour although three of its neighbours received one, because those neighbours were key
    // pixels themselves. Filtering along a shape's edge then blends in the shape's colour and not
    // the magenta.
    for (int y = 0; y < 3; y++) {
        for (int x = 0; x < 4; x++) {
            EXPECT_EQ(ReadLittle32(result.Image.Pixels + y * result.Image.Pitch + x * 4), want[y][x]) << x << "," << y;
        }
    }

    // 16-bit sources compare in their own bits; images with alpha keep it on opaque pixels.
    ScopedImage rgb565;
    // The key is given in 24 bits and must be converted before comparing: 0xFF00FF becomes 0xF81F,
    // full red and blue in five bits each. The other pixel is pure green and stays opaque.
    COLOR_FORMAT f565;
    MakeColorFormat(&f565, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
    ASSERT_EQ(CreateImage(2, 1, &f565, &rgb565.Image), 0);
    StorePixelValue(rgb565.Image.Pixels, 2, 0xF81F);
    StorePixelValue(rgb565.Image.Pixels + 2, 2, 0x07E0);
    // The earlier result has to be released before the variable is filled again, since the
    // destructor can free only the last set of pixels.
    ReleaseImage(&result.Image);
    ASSERT_EQ(MakeTransColorAlphaImage(&rgb565.Image, K, &result.Image), 0);
    EXPECT_EQ(ReadLittle32(result.Image.Pixels) >> 24, 0u);
    EXPECT_EQ(ReadLittle32(result.Image.Pixels + 4) >> 24, 255u);
    ScopedImage argb;
    ASSERT_EQ(CreateArgb8Image(2, 1, &argb.Image), 0);
    // The key matches on colour alone, so an alpha of 0x80 does not protect this pixel. It becomes
    // transparent and takes 0x123456 from its right neighbour, which keeps its own alpha of 0x80.
    StorePixelValue(argb.Image.Pixels, 4, 0x80FF00FFu);
    StorePixelValue(argb.Image.Pixels + 4, 4, 0x80123456u);
    ReleaseImage(&result.Image);
    ASSERT_EQ(MakeTransColorAlphaImage(&argb.Image, K, &result.Image), 0);
    EXPECT_EQ(ReadLittle32(result.Image.Pixels), 0x00123456u);
    EXPECT_EQ(ReadLittle32(result.Image.Pixels + 4), 0x80123456u);

    // The source still has the key in its top-left corner while the result holds another colour
    // there, so the pass did not write into its input.
    EXPECT_EQ(ReadLeftUpColor(&image.Image), (int64_t)K);
}

TEST(GraphicsBase, StagingCacheReusesWaitsAndEvicts)
{
    // The entries start out zeroed, so none is valid and the first request has to create one in
    // slot 0.
    std::vector<STAGING_ENTRY> entries(40);
    int index = -1;
    EXPECT_EQ(ChooseStagingEntry(entries.data(), 40, 0, 256, 256, 1, 3, &index), STAGING_CREATE);
    EXPECT_EQ(index, 0);
    // Fills a valid entry that matches the request used below in everything but the width, which
    // the caller chooses: 256 matches, 128 does not.
    auto fill = [&](int i, int width, int locked, uint32_t uses) {
        entries[(size_t)i] = STAGING_ENTRY{1, (uint8_t)locked, 0, 1, (uint16_t)width, 256, 3, uses, nullptr};
    };
    // Sixteen matching entries locked: the next upload waits; fifteen: a new entry.
    for (int i = 0; i < 16; i++) fill(i, 256, 1, 1);
    // 24 slots are still free, yet the answer is to wait: the limit counts the matching entries,
    // not the whole cache.
    EXPECT_EQ(ChooseStagingEntry(entries.data(), 40, 0, 256, 256, 1, 3, &index), STAGING_BUSY);
    // One unlocked match is enough to be reused, even though the limit of sixteen is reached.
    entries[7].Locked = 0;
    EXPECT_EQ(ChooseStagingEntry(entries.data(), 40, 0, 256, 256, 1, 3, &index), STAGING_REUSE);
    EXPECT_EQ(index, 7);
    entries[7].Locked = 1;
    // With entry 3 invalid only fifteen matches remain, which allows a new one. It goes into the
    // first invalid slot, 3, and not to the end of the list.
    entries[3].Valid = 0;
    EXPECT_EQ(ChooseStagingEntry(entries.data(), 40, 0, 256, 256, 1, 3, &index), STAGING_CREATE);
    EXPECT_EQ(index, 3);
    // Another size, cube flag, level count or format never matches.
    fill(3, 256, 0, 1);
    // Entry 3 is unlocked again and would satisfy the original request, so a changed cube flag,
    // level count or format must be the reason it is not reused. The first free slot is then 16.
    EXPECT_EQ(ChooseStagingEntry(entries.data(), 40, 1, 256, 256, 1, 3, &index), STAGING_CREATE);
    EXPECT_EQ(ChooseStagingEntry(entries.data(), 40, 0, 256, 256, 2, 3, &index), STAGING_CREATE);
    EXPECT_EQ(ChooseStagingEntry(entries.data(), 40, 0, 256, 256, 1, 4, &index), STAGING_CREATE);
    EXPECT_EQ(index, 16);

    // A full cache evicts the unlocked entry used least, the last among equals.
    for (int i = 0; i < 40; i++) fill(i, 128, 0, 5);
    // Entry 35 has the lowest use count but is locked, so it cannot be evicted. That leaves 10 and
    // 30 with two uses each, and the later one is chosen.
    entries[10].UseCount = 2;
    entries[30].UseCount = 2;
    entries[35].UseCount = 1;
    entries[35].Locked = 1;
    EXPECT_EQ(ChooseStagingEntry(entries.data(), 40, 0, 256, 256, 1, 3, &index), STAGING_EVICT);
    EXPECT_EQ(index, 30);
    // With each slot taken and locked there is nothing to evict. The answer is FULL and not BUSY,
    // because none of these entries matches the requested width.
    for (STAGING_ENTRY &entry : entries) entry.Locked = 1;
    EXPECT_EQ(ChooseStagingEntry(entries.data(), 40, 0, 256, 256, 1, 3, &index), STAGING_FULL);
}
