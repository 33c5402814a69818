// QvDrawBase: settings, blend and stage decisions, shader slots, colour values and the batch.
//
// The stage programs are generated at compile time from the rules in docs/DRAWING.md, so the 336
// programs cannot drift from their description; the quads, vertices and camera are in
// QvDrawQuad.cpp.
#include "QvDrawBase.h"

#include <cstring>

//------------------------------------------------------------------------------------------------
// Tables
//------------------------------------------------------------------------------------------------

#define NOT_SET -1

// DecideBlendState picks a row by blend mode and may swap it: mode 0 can end up in row 1 or 14,
// and mode 3 in row 16, so an edit to those rows also reaches the modes redirected to them. Rows
// 0, 6 and 7 leave blending off and so have no factors. Rows 17 to 22 pair a source factor of ONE
// with stage types 4 to 6, whose programs multiply the colour by alpha themselves.
const BLEND_ROW BlendTable[QV_BLEND_MODE_COUNT] = {
    // SRC, DEST, BLENDOP, stage type, ABE, marks alpha blending
    {NOT_SET, NOT_SET, QV_D3DBLENDOP_ADD, 0, 0, 0},                                     // 0 opaque
    {QV_D3DBLEND_SRCALPHA, QV_D3DBLEND_INVSRCALPHA, QV_D3DBLENDOP_ADD, 0, 1, 1},        // 1 alpha
    {QV_D3DBLEND_SRCALPHA, QV_D3DBLEND_ONE, QV_D3DBLENDOP_ADD, 0, 1, 0},                // 2 add
    {QV_D3DBLEND_INVDESTCOLOR, QV_D3DBLEND_ZERO, QV_D3DBLENDOP_ADD, 0, 1, 0},           // 3 invert
    {QV_D3DBLEND_ZERO, QV_D3DBLEND_SRCCOLOR, QV_D3DBLENDOP_ADD, 0, 1, 0},               // 4 multiply
    {QV_D3DBLEND_SRCALPHA, QV_D3DBLEND_ONE, QV_D3DBLENDOP_ADD, 0, 1, 0},                // 5 add
    {NOT_SET, NOT_SET, QV_D3DBLENDOP_ADD, 0, 0, 0},                                     // 6 opaque
    {NOT_SET, NOT_SET, QV_D3DBLENDOP_ADD, 0, 0, 0},                                     // 7 opaque
    {QV_D3DBLEND_ZERO, QV_D3DBLEND_ONE, QV_D3DBLENDOP_ADD, 0, 1, 0},                    // 8 keep
    {QV_D3DBLEND_INVDESTCOLOR, QV_D3DBLEND_ZERO, QV_D3DBLENDOP_ADD, 0, 1, 0},           // 9 invert
    {QV_D3DBLEND_SRCALPHA, QV_D3DBLEND_INVSRCALPHA, QV_D3DBLENDOP_ADD, 2, 1, 1},        // 10
    {QV_D3DBLEND_ZERO, QV_D3DBLEND_SRCCOLOR, QV_D3DBLENDOP_ADD, 1, 1, 0},               // 11
    {QV_D3DBLEND_SRCALPHA, QV_D3DBLEND_INVSRCALPHA, QV_D3DBLENDOP_ADD, 3, 1, 1},        // 12
    {QV_D3DBLEND_SRCALPHA, QV_D3DBLEND_ONE, QV_D3DBLENDOP_ADD, 3, 1, 0},                // 13
    {QV_D3DBLEND_ONE, QV_D3DBLEND_ZERO, QV_D3DBLENDOP_ADD, 0, 1, 0},                    // 14 copy
    {QV_D3DBLEND_ONE, QV_D3DBLEND_INVSRCALPHA, QV_D3DBLENDOP_ADD, 0, 1, 0},             // 15
    {QV_D3DBLEND_SRCALPHA, QV_D3DBLEND_ONE, QV_D3DBLENDOP_REVSUBTRACT, 0, 1, 0},        // 16
    {QV_D3DBLEND_ONE, QV_D3DBLEND_INVSRCALPHA, QV_D3DBLENDOP_ADD, 4, 1, 0},             // 17
    {QV_D3DBLEND_ONE, QV_D3DBLEND_ONE, QV_D3DBLENDOP_ADD, 4, 1, 0},                     // 18
    {QV_D3DBLEND_ONE, QV_D3DBLEND_ONE, QV_D3DBLENDOP_REVSUBTRACT, 4, 1, 0},             // 19
    {QV_D3DBLEND_ONE, QV_D3DBLEND_INVSRCALPHA, QV_D3DBLENDOP_ADD, 5, 1, 0},             // 20
    {QV_D3DBLEND_ONE, QV_D3DBLEND_INVSRCALPHA, QV_D3DBLENDOP_ADD, 6, 1, 0},             // 21
    {QV_D3DBLEND_ONE, QV_D3DBLEND_ONE, QV_D3DBLENDOP_ADD, 6, 1, 0},                     // 22
};

// The order matters, since each pass works on what the one before left in the target. With a
// destination of 0.75 and source x alpha of 0.5 the target goes 0.25, 0.75, 0.25. With a
// destination of 0.25 the second pass reaches 1.25, is clamped to 1, and the last inversion gives
// 0, so the difference stops at black.
const SUBTRACT_PASS SubtractPasses[QV_SUBTRACT_PASS_COUNT] = {
    // 1 - destination, + source x alpha, 1 - that: destination - source x alpha.
    {SUBTRACT_FILL_WHITE, 3, 255, 1},
    {SUBTRACT_DRAW, 5, QV_SUBTRACT_APPLICATION_PARAM, 0},
    {SUBTRACT_FILL_WHITE, 3, 255, 1},
    {SUBTRACT_RESTORE, 3, QV_SUBTRACT_APPLICATION_PARAM, 0},
};

// The stage programs ---------------------------------------------------------------------------

namespace {

// The struct wraps the array because a constexpr function can't return a bare array by value.
struct STAGE_PROGRAM_TABLE {
    STAGE_PROGRAM Programs[QV_STAGE_PROGRAM_COUNT];
};

// The key of one program.
struct PROGRAM_KEY {
    // Ranges are 0-6, 0-3, 0-1, 0-1 and 0-2, which gives 7 x 4 x 2 x 2 x 3 = 336 combinations, one
    // program each.
    int Type, BlendTextureMode, ColourMod, AlphaMod, AlphaKind;
};

// An operation and its two arguments.
struct STAGE_OP {
    int Op, Arg1, Arg2;
};

constexpr STAGE_OP Op(int op, int arg1, int arg2) { return STAGE_OP{op, arg1, arg2}; }
// SELECTARG1 ignores the second argument, so it stays NOT_SET. BuildBlendTextureProgram also
// recognises a colour half with nothing to do by this operation.
constexpr STAGE_OP PassCurrent() { return Op(QV_D3DTOP_SELECTARG1, QV_D3DTA_CURRENT, NOT_SET); }

// Alpha comes before colour, and both have the same type, so swapped arguments would still
// compile.
constexpr void AddStage(STAGE_PROGRAM &program, int texCoord, int toTemp, STAGE_OP alpha, STAGE_OP colour)
{
    // Count is both the number of stages so far and the next free slot. There is no bounds check
    // here because the table is a constant expression: a program with more stages than the array
    // holds fails to compile.
    STAGE_ENTRY &entry = program.Stages[program.Count++];
    // The entries are signed bytes, so NOT_SET remains -1 after the cast.
    entry.TexCoordIndex = (int8_t)texCoord;
    entry.ResultToTemp = (int8_t)toTemp;
    entry.AlphaArg1 = (int8_t)alpha.Arg1;
    entry.AlphaArg2 = (int8_t)alpha.Arg2;
    entry.AlphaOp = (int8_t)alpha.Op;
    entry.ColourArg1 = (int8_t)colour.Arg1;
    entry.ColourArg2 = (int8_t)colour.Arg2;
    entry.ColourOp = (int8_t)colour.Op;
}

// Types 5 and 6 are the premultiplied counterparts of 2 and 3: type 5 is both inverted and
// premultiplied, type 6 both bright and premultiplied. The builders therefore test these
// properties separately instead of switching on the type.
constexpr bool IsInverted(int type) { return type == 2 || type == 5; }
constexpr bool IsBright(int type) { return type == 3 || type == 6; }
constexpr bool IsPremultiplied(int type) { return type >= 4; }

// The image's alpha in stage 0. Without usable texture alpha the vertex alpha stands for it (it
// is 255 whenever alpha modulation is off), so no later stage modulates it again.
constexpr STAGE_OP ImageAlpha(const PROGRAM_KEY &key, bool modulateHere)
{
    if (key.AlphaKind == ALPHA_KIND_NONE) return Op(QV_D3DTOP_SELECTARG2, QV_D3DTA_TEXTURE, QV_D3DTA_DIFFUSE);
    // With a blend texture modulateHere is false, and the vertex alpha is applied after that
    // texture's stages have changed the alpha.
    if (key.AlphaMod && modulateHere) return Op(QV_D3DTOP_MODULATE, QV_D3DTA_TEXTURE, QV_D3DTA_DIFFUSE);
    return Op(QV_D3DTOP_SELECTARG1, QV_D3DTA_TEXTURE, QV_D3DTA_DIFFUSE);
}

// Colour times the vertex alpha: the premultiplied types' answer to alpha modulation.
constexpr STAGE_OP PremultiplyByVertexAlpha()
{
    // The blend rows for these types use ONE as the source factor, so the blender doesn't scale
    // the colour by alpha. A vertex alpha of 128 has to halve the colour here, or a fading image
    // would keep its full brightness.
    return Op(QV_D3DTOP_MODULATE, QV_D3DTA_CURRENT, QV_D3DTA_DIFFUSE | QV_D3DTA_ALPHAREPLICATE);
}

// Without a blend texture: one stage modulates in place; types 1, 4-6 may add a second.
constexpr void BuildPlainProgram(const PROGRAM_KEY &key, STAGE_PROGRAM &program)
{
    // The complement flag makes the stage read 1 - texture, so inverting costs no extra stage.
    const int texture = QV_D3DTA_TEXTURE | (IsInverted(key.Type) ? QV_D3DTA_COMPLEMENT : 0);
    STAGE_OP colour = Op(QV_D3DTOP_SELECTARG1, texture, QV_D3DTA_DIFFUSE);
    // The order of these tests sets what stage 0 can absorb. A bright type uses its one operation
    // for the fourfold product with the vertex colour whether or not colour modulation is on. A
    // premultiplied type with alpha modulation alone takes the vertex alpha here, and what doesn't
    // fit is left to premultiplyLater.
    if (IsBright(key.Type)) {
        colour = Op(QV_D3DTOP_MODULATE4X, texture, QV_D3DTA_DIFFUSE);
    } else if (IsPremultiplied(key.Type) && key.AlphaMod && !key.ColourMod) {
        colour = Op(QV_D3DTOP_MODULATE, texture, QV_D3DTA_DIFFUSE | QV_D3DTA_ALPHAREPLICATE);
    } else if (key.ColourMod) {
        colour = Op(QV_D3DTOP_MODULATE, texture, QV_D3DTA_DIFFUSE);
    }
    AddStage(program, 0, 0, ImageAlpha(key, true), colour);

    // The mix is image x alpha + factor x (1 - alpha): alpha 0 gives the texture factor's colour,
    // alpha 1 the image's own. It reads the alpha that stage 0 produced, so it can't be merged
    // into that stage.
    if (key.Type == 1) {
        AddStage(program, NOT_SET, 0, PassCurrent(),
                 Op(QV_D3DTOP_BLENDCURRENTALPHA, QV_D3DTA_CURRENT, QV_D3DTA_TFACTOR));
    }
    // Types 4 and 5 need the extra stage when both modulations are on, because stage 0 then took
    // the vertex colour. Type 6 needs it for alpha modulation alone, since its stage 0 is taken by
    // MODULATE4X. Adding it for type 4 with alpha modulation alone would apply the alpha twice.
    const bool premultiplyLater = (key.Type == 4 || key.Type == 5) ? key.AlphaMod && key.ColourMod
                                                                   : key.Type == 6 && key.AlphaMod;
    if (premultiplyLater) AddStage(program, NOT_SET, 0, PassCurrent(), PremultiplyByVertexAlpha());
}

// With a blend texture (stage 1, coordinates 1): the image unmodulated in stage 0 (its colour
// against the blend format's white specular, so that ignoring the texture colour gives white),
// the blend texture's stages, the type's own stage, then the modulation by the vertex colour.
constexpr void BuildBlendTextureProgram(const PROGRAM_KEY &key, STAGE_PROGRAM &program)
{
    const int texture = QV_D3DTA_TEXTURE | (IsInverted(key.Type) ? QV_D3DTA_COMPLEMENT : 0);
    AddStage(program, 0, 0, ImageAlpha(key, false), Op(QV_D3DTOP_SELECTARG1, texture, QV_D3DTA_SPECULAR));

    switch (key.BlendTextureMode) {
    case 1:    // cross-fade to the blend texture by the texture factor's alpha
        // The operation is texture x f + current x (1 - f), with f the factor's alpha. At 255 the
        // blend texture alone remains, at 0 the image alone. Colour and alpha fade together.
        AddStage(program, 1, 0, Op(QV_D3DTOP_BLENDFACTORALPHA, QV_D3DTA_TEXTURE, QV_D3DTA_CURRENT),
                 Op(QV_D3DTOP_BLENDFACTORALPHA, QV_D3DTA_TEXTURE, QV_D3DTA_CURRENT));
        break;
    case 2:    // alpha x (blend texture alpha + factor alpha), the sum kept in the temporary register
        // The sum goes to the temporary register so that CURRENT still holds the image for the
        // next stage. With a blend texture alpha of 0.25 and a factor alpha of 0.5 the sum is
        // 0.75, and an image alpha of 0.8 becomes 0.6. Premultiplied types scale their colour by
        // the same sum to keep it in step with the alpha.
        AddStage(program, 1, 1, Op(QV_D3DTOP_ADD, QV_D3DTA_TEXTURE, QV_D3DTA_TFACTOR),
                 Op(QV_D3DTOP_SELECTARG2, QV_D3DTA_TEXTURE, QV_D3DTA_CURRENT));
        AddStage(program, NOT_SET, 0, Op(QV_D3DTOP_MODULATE, QV_D3DTA_CURRENT, QV_D3DTA_TEMP),
                 IsPremultiplied(key.Type)
                     ? Op(QV_D3DTOP_MODULATE, QV_D3DTA_CURRENT, QV_D3DTA_TEMP | QV_D3DTA_ALPHAREPLICATE)
                     : PassCurrent());
        break;
    default:   // 3: the blend texture's colour, alpha x its alpha
        AddStage(program, 1, 0, Op(QV_D3DTOP_MODULATE, QV_D3DTA_TEXTURE, QV_D3DTA_CURRENT),
                 Op(QV_D3DTOP_SELECTARG1, QV_D3DTA_TEXTURE, QV_D3DTA_CURRENT));
        break;
    }

    // This stage has to follow the blend texture's stages, because it mixes by the alpha they
    // leave in CURRENT.
    if (key.Type == 1) {
        AddStage(program, NOT_SET, 0, PassCurrent(),
                 Op(QV_D3DTOP_BLENDCURRENTALPHA, QV_D3DTA_CURRENT, QV_D3DTA_TFACTOR));
    }

    // Without texture alpha, stage 0 already put the vertex alpha into CURRENT. Multiplying by it
    // again would square it, turning 0.5 into 0.25.
    const bool alphaTail = key.AlphaMod && key.AlphaKind != ALPHA_KIND_NONE;
    // This doesn't depend on AlphaKind: even when the vertex alpha stands in for the image's, the
    // colour still has to be multiplied by it.
    const bool premultiply = IsPremultiplied(key.Type) && key.AlphaMod;
    STAGE_OP colour = PassCurrent();
    // One stage has room for one colour operation, so the vertex colour takes precedence over the
    // vertex alpha. For a premultiplied type the displaced alpha gets a stage of its own below.
    if (IsBright(key.Type)) {
        colour = Op(QV_D3DTOP_MODULATE4X, QV_D3DTA_CURRENT, QV_D3DTA_DIFFUSE);
    } else if (key.ColourMod) {
        colour = Op(QV_D3DTOP_MODULATE, QV_D3DTA_CURRENT, QV_D3DTA_DIFFUSE);
    } else if (premultiply) {
        colour = PremultiplyByVertexAlpha();
    }
    // The stage is left out when both halves would just pass CURRENT on, which saves a stage for
    // programs without modulation.
    if (colour.Op != QV_D3DTOP_SELECTARG1 || alphaTail) {
        AddStage(program, NOT_SET, 0,
                 alphaTail ? Op(QV_D3DTOP_MODULATE, QV_D3DTA_CURRENT, QV_D3DTA_DIFFUSE) : PassCurrent(),
                 colour);
    }
    // The vertex alpha goes into the colour in a stage of its own when the one above was taken.
    const bool premultipliedAbove = colour.Arg2 == (QV_D3DTA_DIFFUSE | QV_D3DTA_ALPHAREPLICATE);
    // Type 4 with both modulations gets two stages, vertex colour first and vertex alpha second.
    // With alpha modulation alone the stage above has already done it, and a second one would
    // darken the colour twice.
    if (premultiply && !premultipliedAbove) AddStage(program, NOT_SET, 0, PassCurrent(), PremultiplyByVertexAlpha());
}

// The exact inverse of StageProgramIndex; the two must change together, or lookups return the
// program of another key. Index 202 gives AlphaKind 1 and rest 67, then AlphaMod 1, ColourMod 1,
// BlendTextureMode 0 and Type 4; the other way, (1 + 0 + 64 + 2) x 3 + 1 = 202.
constexpr PROGRAM_KEY KeyOfIndex(int index)
{
    PROGRAM_KEY key{};
    key.AlphaKind = index % 3;
    int rest = index / 3;          // alphaMod + b * 4 + type * 16 + colourMod * 2
    key.AlphaMod = rest % 2;
    key.ColourMod = rest / 2 % 2;
    key.BlendTextureMode = rest / 4 % 4;
    key.Type = rest / 16;
    return key;
}

constexpr STAGE_PROGRAM_TABLE BuildStageProgramTable()
{
    STAGE_PROGRAM_TABLE table{};
    for (int index = 0; index < QV_STAGE_PROGRAM_COUNT; index++) {
        const PROGRAM_KEY key = KeyOfIndex(index);
        STAGE_PROGRAM &program = table.Programs[index];
        // Zero could pass for a real argument or coordinate index, so the slots beyond a program's
        // Count are marked NOT_SET instead of being left zeroed.
        for (STAGE_ENTRY &entry : program.Stages) {
            entry = STAGE_ENTRY{NOT_SET, NOT_SET, NOT_SET, NOT_SET, NOT_SET, NOT_SET, NOT_SET, NOT_SET};
        }
        if (key.BlendTextureMode == 0) {
            BuildPlainProgram(key, program);
        } else {
            BuildBlendTextureProgram(key, program);
        }
    }
    return table;
}

// Being constexpr, the table is built by the compiler and is read-only at run time, so it needs no
// initialisation call and GetStageProgram can hand out pointers into it.
constexpr STAGE_PROGRAM_TABLE StagePrograms = BuildStageProgramTable();

}  // namespace

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static int IsValidBlendMode(int mode) { return mode >= 0 && mode < QV_BLEND_MODE_COUNT; }

static int IsValidAlphaTestMode(int mode)
{
    return mode == QV_ALPHA_TEST_AUTO || (mode >= QV_D3DCMP_NEVER && mode <= QV_D3DCMP_ALWAYS);
}

// The flags a change of the vertex colour raises while a program reads the texture factor.
static int FactorChangeFlags(uint32_t before, uint32_t after, int factorRead)
{
    return before != after && factorRead ? DRAW_CHANGED_STATE | DRAW_CHANGED_BLEND : 0;
}

static int InRange(int value, int count) { return value >= 0 && value < count; }

// Sets the character after the first occurrence of marker in name to the digit.
static void SetNameDigit(char *name, const char *marker, int digit)
{
    // The replacement is one character, so digit must be 0 to 9. A name without the marker is left
    // as it is.
    char *at = strstr(name, marker);
    if (at != nullptr) at[strlen(marker)] = (char)('0' + digit);
}

static int CopyShaderName(const char *pattern, char *name, size_t size)
{
    // size has to cover the terminator as well, hence <=. On failure a buffer of at least one byte
    // becomes an empty string, so the caller doesn't read stale text.
    if (name == nullptr || size <= strlen(pattern)) {
        if (name != nullptr && size > 0) name[0] = '\0';
        return -1;
    }
    memcpy(name, pattern, strlen(pattern) + 1);
    return 0;
}

// The lowest set bit of a mask and the count of its bits (0 and 0 for an empty mask).
static void MaskShape(uint32_t mask, int *shift, int *bits)
{
    *shift = 0;
    *bits = 0;
    // Without this return the search for the lowest set bit would not end on an empty mask. For a
    // mask such as 0x07E0 the loops give shift 5 and 6 bits. Counting stops at the first gap, so a
    // channel's bits have to be contiguous.
    if (mask == 0) return;
    while ((mask >> *shift & 1u) == 0) (*shift)++;
    while (*shift + *bits < 32 && (mask >> (*shift + *bits) & 1u) != 0) (*bits)++;
}

// value (0..255) as a field of `bits` bits: its top bits, or scaled up for fields above 8 bits.
static uint32_t ByteToField(int value, int bits)
{
    // For 5 bits, 200 becomes 200 >> 3 = 25. Callers have already dealt with empty masks.
    if (bits <= 8) return (uint32_t)value >> (8 - bits);
    // The product is formed in 64 bits because a field may be up to 32 bits wide. For 10 bits, 255
    // becomes 1023 and 128 becomes 513.
    return (uint32_t)((uint64_t)value * ((1ull << bits) - 1) / 255);
}

// Scales a field so that its largest value becomes 255: 31 in a 5-bit field gives 255, and 25
// gives 205. Since packing drops low bits, a colour may come back changed, as 200 does when it
// returns as 205.
static int FieldToByte(uint32_t colour, uint32_t mask)
{
    int shift, bits;
    MaskShape(mask, &shift, &bits);
    if (bits == 0) return 0;
    // 64 bits keep field x 255 from overflowing for wide masks, and 1ull allows the shift by 32
    // that a full mask needs.
    const uint64_t field = (colour & mask) >> shift;
    return (int)(field * 255 / ((1ull << bits) - 1));
}

// A channel the format lacks contributes 0. Values are clamped first, so 300 under the mask 0x07E0
// counts as 255, becomes the field 63 and lands as 0x07E0.
static uint32_t PackChannel(uint32_t mask, int value)
{
    int shift, bits;
    MaskShape(mask, &shift, &bits);
    if (bits == 0) return 0;
    return ByteToField(ClampToByte(value), bits) << shift & mask;
}

//------------------------------------------------------------------------------------------------
// Functions: settings
//------------------------------------------------------------------------------------------------

void ResetDrawSettings(DRAW_SETTINGS *settings, int targetWidth, int targetHeight)
{
    // Clears the fields that are not assigned below. They start at 0, so a new setting needs a
    // line here if its default is something else.
    memset(settings, 0, sizeof(*settings));
    settings->BlendMode = 0;
    settings->BlendParam = 255;
    settings->AlphaTestMode = QV_ALPHA_TEST_AUTO;
    settings->AlphaTestParam = 0;
    settings->ScaleRed = settings->ScaleGreen = settings->ScaleBlue = 255;
    settings->FilterMode = 0;
    settings->MaxAnisotropy = 1;
    settings->Depth2D = 0.2f;
    settings->Target = -4;
    settings->TargetWidth = targetWidth;
    settings->TargetHeight = targetHeight;
    // The drawing area starts as the whole target. A target with a zero or negative side gives an
    // empty area.
    NormaliseDrawArea(0, 0, targetWidth, targetHeight, targetWidth, targetHeight, &settings->Area);
}

int ClampToByte(int value) { return value < 0 ? 0 : value > 255 ? 255 : value; }

int StoreBlendDrawMode(DRAW_SETTINGS *settings, int mode, int param, int factorRead)
{
    // An invalid mode leaves the settings untouched. Callers have to check for -1 before testing
    // flags, because -1 has every flag bit set.
    if (!IsValidBlendMode(mode)) return -1;
    // Taken before the store so that the old and new vertex colours can be compared. In mode 0 the
    // alpha is fixed at 255, so a new param there changes no colour and raises no flag. In mode 1,
    // going from 255 to 128 raises the flags if the current program reads the texture factor.
    const uint32_t colour = GetVertexColour(settings);
    const int modeChanged = settings->BlendMode != mode;
    settings->BlendMode = mode;
    settings->BlendParam = ClampToByte(param);
    if (modeChanged) return DRAW_CHANGED_STATE | DRAW_CHANGED_BLEND;
    return FactorChangeFlags(colour, GetVertexColour(settings), factorRead);
}

int StoreAlphaTestMode(DRAW_SETTINGS *settings, int mode, int param)
{
    if (!IsValidAlphaTestMode(mode)) return -1;
    // Clamped before the comparison, so passing 300 when 255 is stored counts as no change and
    // costs no state update.
    param = ClampToByte(param);
    if (settings->AlphaTestMode == mode && settings->AlphaTestParam == param) return 0;
    settings->AlphaTestMode = mode;
    settings->AlphaTestParam = param;
    return DRAW_CHANGED_STATE | DRAW_CHANGED_BLEND;
}

int StoreDrawColourScale(DRAW_SETTINGS *settings, int red, int green, int blue, int factorRead)
{
    const uint32_t colour = GetVertexColour(settings);
    // Read before the fields are overwritten. Going from 255, 255, 255 to 128, 128, 128 switches
    // colour modulation on and selects another stage program. Going on to 64, 64, 64 matters to
    // the state just when the program reads the factor.
    const int wasWhite = IsColourScaleWhite(settings);
    settings->ScaleRed = ClampToByte(red);
    settings->ScaleGreen = ClampToByte(green);
    settings->ScaleBlue = ClampToByte(blue);
    // Colour modulation follows the white-ness of the scale.
    if (wasWhite != IsColourScaleWhite(settings)) return DRAW_CHANGED_STATE | DRAW_CHANGED_BLEND;
    return FactorChangeFlags(colour, GetVertexColour(settings), factorRead);
}

int StoreDrawFilterMode(DRAW_SETTINGS *settings, int mode)
{
    // The accepted range matches the rows in GetFilterStates, so a further mode needs a change in
    // both places.
    if (mode < 0 || mode > 2) return -1;
    if (settings->FilterMode == mode) return 0;
    settings->FilterMode = mode;
    // Filtering decides whether a transparent colour is tested or blended.
    return DRAW_CHANGED_SAMPLER | DRAW_CHANGED_STATE | DRAW_CHANGED_BLEND;
}

int StoreDrawMaxAnisotropy(DRAW_SETTINGS *settings, int n)
{
    // Values below 1 are raised to 1 and not rejected. No upper limit is applied here.
    if (n < 1) n = 1;
    if (settings->MaxAnisotropy == n) return 0;
    settings->MaxAnisotropy = n;
    return DRAW_CHANGED_SAMPLER;
}

uint32_t GetVertexColour(const DRAW_SETTINGS *settings)
{
    // Mode 0 ignores BlendParam and is fully opaque. With a white scale, mode 1 and param 128 give
    // 0x80FFFFFF, while mode 0 gives 0xFFFFFFFF. The fields must already be 0 to 255, as the Store
    // functions ensure, or one channel would spill into the next.
    const uint32_t alpha = settings->BlendMode != 0 ? (uint32_t)settings->BlendParam : 255u;
    return alpha << 24 | (uint32_t)settings->ScaleRed << 16 | (uint32_t)settings->ScaleGreen << 8 |
           (uint32_t)settings->ScaleBlue;
}

int IsColourScaleWhite(const DRAW_SETTINGS *settings)
{
    return settings->ScaleRed == 255 && settings->ScaleGreen == 255 && settings->ScaleBlue == 255;
}

// Corners may come in any order and lie outside the target. On a 640 x 240 target, (50, 10) to
// (-5, 300) becomes left 0, top 10, right 50, bottom 240. An area wholly off one side collapses
// onto that edge, so 700 to 800 gives 640 to 640 and counts as empty.
void NormaliseDrawArea(int x1, int y1, int x2, int y2, int targetWidth, int targetHeight,
                       DRAW_AREA *area)
{
    if (targetWidth < 0) targetWidth = 0;
    if (targetHeight < 0) targetHeight = 0;
    const int left = x1 < x2 ? x1 : x2, right = x1 < x2 ? x2 : x1;
    const int top = y1 < y2 ? y1 : y2, bottom = y1 < y2 ? y2 : y1;
    IMAGE_RECT &rect = area->Rect;
    rect.Left = left < 0 ? 0 : left > targetWidth ? targetWidth : left;
    rect.Right = right < 0 ? 0 : right > targetWidth ? targetWidth : right;
    rect.Top = top < 0 ? 0 : top > targetHeight ? targetHeight : top;
    rect.Bottom = bottom < 0 ? 0 : bottom > targetHeight ? targetHeight : bottom;
    area->Left = (float)rect.Left;
    area->Top = (float)rect.Top;
    area->Right = (float)rect.Right;
    area->Bottom = (float)rect.Bottom;
    area->Empty = rect.Left == rect.Right || rect.Top == rect.Bottom;
}

int StoreDrawArea(DRAW_SETTINGS *settings, int x1, int y1, int x2, int y2)
{
    NormaliseDrawArea(x1, y1, x2, y2, settings->TargetWidth, settings->TargetHeight, &settings->Area);
    return settings->Area.Empty;
}

int IntersectDrawRect(const IMAGE_RECT *rect, const IMAGE_RECT *area, IMAGE_RECT *out)
{
    // Built in a local, so out may be the same rectangle as rect or area.
    IMAGE_RECT result;
    result.Left = rect->Left > area->Left ? rect->Left : area->Left;
    result.Top = rect->Top > area->Top ? rect->Top : area->Top;
    result.Right = rect->Right < area->Right ? rect->Right : area->Right;
    result.Bottom = rect->Bottom < area->Bottom ? rect->Bottom : area->Bottom;
    // Right and bottom are exclusive, so rectangles that merely touch don't overlap. The output is
    // then a zero-size rectangle at rect's own corner, which is harmless to a caller that ignores
    // the -1.
    if (result.Left >= result.Right || result.Top >= result.Bottom) {
        *out = IMAGE_RECT{rect->Left, rect->Top, rect->Left, rect->Top};
        return -1;
    }
    *out = result;
    return 0;
}

int GetFilterStates(int mode, FILTER_STATES *states)
{
    static const FILTER_STATES Filters[3] = {
        {QV_D3DTEXF_POINT, QV_D3DTEXF_POINT, QV_D3DTEXF_NONE},
        {QV_D3DTEXF_LINEAR, QV_D3DTEXF_LINEAR, QV_D3DTEXF_NONE},
        {QV_D3DTEXF_LINEAR, QV_D3DTEXF_ANISOTROPIC, QV_D3DTEXF_LINEAR},
    };
    if (!InRange(mode, 3)) return -1;
    *states = Filters[mode];
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: draw state and blend state
//------------------------------------------------------------------------------------------------

void DecideDrawState(const DRAW_STATE_INPUTS *inputs, DRAW_STATE_DECISION *decision)
{
    const int flags = inputs->Flags;
    decision->ColourModulation = (flags & DRAW_FLAG_MODULATE_COLOUR) != 0 || !inputs->ColourScaleWhite;
    decision->AlphaModulation = (flags & DRAW_FLAG_MODULATE_ALPHA) != 0 || inputs->BlendMode != 0;
    decision->TextureAlphaCounts = 0;
    decision->TransColourTest = 0;
    const int hasAlpha = (flags & DRAW_FLAG_TEXTURE_ALPHA) != 0;
    const int hasTransColour = (flags & DRAW_FLAG_TEXTURE_TRANS_COLOUR) != 0;
    // Texture alpha matters when a texture is set, transparency was requested and the image has an
    // alpha channel or a transparent colour. Otherwise both results stay 0 and the image is drawn
    // solid.
    if (inputs->Textured && (flags & DRAW_FLAG_TRANS) != 0 && (hasAlpha || hasTransColour)) {
        // A blend, or filtering that mixes a transparent texel into its neighbours, needs the
        // alpha itself; a cut-out by the transparent colour would leave a fringe.
        const int blended = inputs->BlendMode != 0 && inputs->BlendMode != 8;
        // An image draw doesn't count as filtered, whatever the filter mode, so it can keep the
        // cut-out test.
        const int filtered = (flags & DRAW_FLAG_IMAGE) == 0 && inputs->FilterMode != 0;
        if (blended || filtered) {
            // This also holds for an image that has just a transparent colour: its texels are then
            // judged by alpha and not by the test.
            decision->TextureAlphaCounts = 1;
        } else {
            decision->TextureAlphaCounts = hasAlpha;
            decision->TransColourTest = hasTransColour;
        }
    }
    // The test wins when both results are set, as for an unfiltered, unblended image with an alpha
    // channel and a transparent colour.
    decision->AlphaKind = decision->TransColourTest ? ALPHA_KIND_TRANS_COLOUR
                          : decision->TextureAlphaCounts ? ALPHA_KIND_CHANNEL : ALPHA_KIND_NONE;
    decision->ShadeMode = (flags & DRAW_FLAG_GOURAUD) != 0 ? QV_D3DSHADE_GOURAUD : QV_D3DSHADE_FLAT;
}

int DrawStateChangesBlend(const DRAW_STATE_DECISION *previous, const DRAW_STATE_DECISION *current)
{
    // ShadeMode is left out, since neither the blend state nor the choice of stage program depends
    // on it.
    return previous->ColourModulation != current->ColourModulation ||
           previous->AlphaModulation != current->AlphaModulation ||
           previous->TextureAlphaCounts != current->TextureAlphaCounts ||
           previous->TransColourTest != current->TransColourTest || previous->AlphaKind != current->AlphaKind;
}

// The order is row, then default alpha test, then the caller's own test, and each step may
// override the one before. An invalid mode returns -1 with state unwritten.
int DecideBlendState(const BLEND_INPUTS *inputs, BLEND_STATE *state)
{
    if (!IsValidBlendMode(inputs->BlendMode)) return -1;
    int row = inputs->BlendMode;
    if (row == 0) {
        if (inputs->TargetHasAlpha) {
            // Row 14 writes the source unchanged but has blending enabled, so it also turns on the
            // alpha test below, which row 0 would not.
            row = 14;    // the pixel shader works out the target's alpha itself
        } else if (inputs->TextureAlphaCounts || inputs->BlendTextureMode == 2 ||
                   ((inputs->BlendTextureMode == 1 || inputs->BlendTextureMode == 3) &&
                    inputs->TransColourTest)) {
            // An opaque draw still has to blend once its alpha carries meaning. Blend texture mode
            // 2 creates such alpha whatever the image; modes 1 and 3 count here just when the
            // transparent colour is tested.
            row = 1;
        }
    } else if (row == 3 && inputs->NativeBlendOp) {
        // With REVSUBTRACT available, destination - source x alpha takes one pass. Otherwise row 3
        // stays, the inversion that the emulation passes are built from.
        row = 16;
    }
    const BLEND_ROW &data = BlendTable[row];
    state->Row = row;
    state->AlphaBlendEnable = data.AlphaBlendEnable;
    state->SrcBlend = data.SrcBlend;
    state->DestBlend = data.DestBlend;
    state->BlendOp = data.BlendOp;
    state->StageType = data.StageType;
    state->MarksAlphaBlend = data.MarksAlphaBlend;

    state->AlphaTestEnable = 0;
    state->AlphaFunc = NOT_SET;
    state->AlphaRef = NOT_SET;
    // The transparent-colour test goes first because its threshold is stricter than the one for
    // blending: alpha 16 and below is dropped, 17 and above is drawn.
    if (inputs->TransColourTest) {
        state->AlphaTestEnable = 1;
        state->AlphaFunc = QV_D3DCMP_GREATER;
        state->AlphaRef = 16;
    } else if (data.AlphaBlendEnable) {
        state->AlphaTestEnable = 1;      // fully transparent pixels are not drawn
        state->AlphaFunc = QV_D3DCMP_GREATER;
        state->AlphaRef = 0;
    }
    // An explicit test replaces either default, threshold included, and also turns the test on for
    // rows that have none.
    if (inputs->AlphaTestMode != QV_ALPHA_TEST_AUTO) {
        state->AlphaTestEnable = 1;
        state->AlphaFunc = inputs->AlphaTestMode;
        state->AlphaRef = ClampToByte(inputs->AlphaTestParam);
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: stage programs
//------------------------------------------------------------------------------------------------

int StageProgramIndex(int type, int blendTextureMode, int colourMod, int alphaMod, int alphaKind)
{
    if (!InRange(type, QV_STAGE_TYPE_COUNT) || !InRange(blendTextureMode, QV_BLEND_TEXTURE_MODE_COUNT) ||
        !InRange(colourMod, 2) || !InRange(alphaMod, 2) || !InRange(alphaKind, 3)) {
        return -1;
    }
    // AlphaKind varies fastest and type slowest. The largest key gives (1 + 12 + 96 + 2) x 3 + 2 =
    // 335, the last program. KeyOfIndex undoes this arithmetic.
    return (alphaMod + blendTextureMode * 4 + type * 16 + colourMod * 2) * 3 + alphaKind;
}

const STAGE_PROGRAM *GetStageProgram(int index)
{
    if (!InRange(index, QV_STAGE_PROGRAM_COUNT)) return nullptr;
    return &StagePrograms.Programs[index];
}

int StageProgramReadsTextureFactor(const STAGE_PROGRAM *program)
{
    for (int i = 0; i < program->Count; i++) {
        const STAGE_ENTRY &e = program->Stages[i];
        // BLENDFACTORALPHA reads the factor's alpha without naming it.
        if (e.AlphaOp == QV_D3DTOP_BLENDFACTORALPHA || e.ColourOp == QV_D3DTOP_BLENDFACTORALPHA) return 1;
        const int8_t args[4] = {e.AlphaArg1, e.AlphaArg2, e.ColourArg1, e.ColourArg2};
        for (int8_t arg : args) {
            // The mask strips the complement and alpha-replicate flags, so a modified read of the
            // factor is found too.
            if (arg != NOT_SET && (arg & QV_D3DTA_SELECTMASK) == QV_D3DTA_TFACTOR) return 1;
        }
    }
    return 0;
}

// An argument as the device reads it: without a temporary register, TEMP reads CURRENT.
static int ResolveArg(int arg, int tempRegister)
{
    if (arg == NOT_SET || tempRegister || (arg & QV_D3DTA_SELECTMASK) != QV_D3DTA_TEMP) return arg;
    // The modifier flags are kept: TEMP with alpha replicate becomes CURRENT with alpha replicate.
    return (arg & ~QV_D3DTA_SELECTMASK) | QV_D3DTA_CURRENT;
}

// Stage 0's colour operation with the texture's colour left out.
static int IgnoreTextureColourOp(const STAGE_ENTRY &entry)
{
    switch (entry.ColourOp) {
    // This works because the builders put the replacement in the second argument: the vertex
    // colour in plain programs and the specular in blend texture programs. Changing that otherwise
    // unused argument would change what is shown here.
    case QV_D3DTOP_SELECTARG1: return QV_D3DTOP_SELECTARG2;
    case QV_D3DTOP_MODULATEALPHA_ADDCOLOR: return QV_D3DTOP_MODULATECOLOR_ADDALPHA;
    case QV_D3DTOP_MODULATE:
        if ((entry.ColourArg1 & QV_D3DTA_SELECTMASK) == QV_D3DTA_TEXTURE && entry.ColourArg2 == QV_D3DTA_DIFFUSE) {
            return QV_D3DTOP_SELECTARG2;
        }
        return entry.ColourOp;
    default: return entry.ColourOp;
    }
}

int ResolveStageStates(const STAGE_PROGRAM *program, int stage, int ignoreTextureColour,
                       int tempRegister, STAGE_STATES *states)
{
    // Stages from Count onward give -1 and leave states unwritten, so a caller can step upward
    // until the first -1.
    if (stage < 0 || stage >= program->Count) return -1;
    const STAGE_ENTRY &entry = program->Stages[stage];
    states->TexCoordIndex = entry.TexCoordIndex;
    // Compared with 1 because an unused entry holds -1, which would count as true.
    states->ResultArg = entry.ResultToTemp == 1 && tempRegister ? QV_D3DTA_TEMP : QV_D3DTA_CURRENT;
    states->AlphaArg1 = ResolveArg(entry.AlphaArg1, tempRegister);
    states->AlphaArg2 = ResolveArg(entry.AlphaArg2, tempRegister);
    states->AlphaOp = entry.AlphaOp;
    states->ColourArg1 = ResolveArg(entry.ColourArg1, tempRegister);
    states->ColourArg2 = ResolveArg(entry.ColourArg2, tempRegister);
    states->ColourOp = stage == 0 && ignoreTextureColour ? IgnoreTextureColourOp(entry) : entry.ColourOp;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: basic pixel shaders
//------------------------------------------------------------------------------------------------

int UntexturedShaderSlot(int type, int alphaChannel)
{
    if (!InRange(type, QV_STAGE_TYPE_COUNT) || !InRange(alphaChannel, 2)) return -1;
    return type * 2 + alphaChannel;
}

int TexturedShaderSlot(int blendTextureMode, int type, int ignoreColour, int ignoreAlpha, int alphaChannel)
{
    if (!InRange(blendTextureMode, QV_BLEND_TEXTURE_MODE_COUNT) || !InRange(type, QV_STAGE_TYPE_COUNT) ||
        !InRange(ignoreColour, 2) || !InRange(ignoreAlpha, 2) || !InRange(alphaChannel, 2)) {
        return -1;
    }
    // Each factor is the number of values of the next key, and 7 is the number of stage types.
    // Mode 2, type 5, ignored colour, kept alpha and alpha channel 1 give ((19 x 2 + 1) x 2 + 0) x
    // 2 + 1 = 157. MakeTexturedShaderName takes this apart again.
    return (((blendTextureMode * 7 + type) * 2 + ignoreColour) * 2 + ignoreAlpha) * 2 + alphaChannel;
}

int MakeUntexturedShaderName(int slot, char *name, size_t size)
{
    if (CopyShaderName("ps_nonetex_type0_ach0.pso", name, size) == -1) return -1;
    // The copy has succeeded by now, so name has room for the terminator that empties it.
    if (!InRange(slot, QV_UNTEXTURED_SHADER_COUNT)) {
        name[0] = '\0';
        return -1;
    }
    SetNameDigit(name, "_type", slot / 2);
    SetNameDigit(name, "_ach", slot % 2);
    return 0;
}

int MakeTexturedShaderName(int slot, char *name, size_t size)
{
    if (CopyShaderName("ps_blend0_type0_igcolor0_igtalpha0_ach0.pso", name, size) == -1) return -1;
    if (!InRange(slot, QV_TEXTURED_SHADER_COUNT)) {
        name[0] = '\0';
        return -1;
    }
    // Undoes TexturedShaderSlot from the fastest key up. Slot 157 gives ach 1, igtalpha 0, igcolor
    // 1, type 19 % 7 = 5 and blend 157 / 56 = 2.
    SetNameDigit(name, "_ach", slot % 2);
    SetNameDigit(name, "_igtalpha", slot / 2 % 2);
    SetNameDigit(name, "_igcolor", slot / 4 % 2);
    SetNameDigit(name, "_type", slot / 8 % 7);
    SetNameDigit(name, "ps_blend", slot / 56);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: colour values
//------------------------------------------------------------------------------------------------

int MakeScreenColourFormat(int colourBits, COLOR_FORMAT *format)
{
    // 16 bits means 5-6-5 without alpha. Depths other than 16 and 32 return -1 and leave format
    // untouched.
    if (colourBits == 16) return MakeColorFormat(format, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
    if (colourBits == 32) return MakeXrgb8Format(format);
    return -1;
}

uint32_t PackScreenColour(const COLOR_FORMAT *format, int red, int green, int blue)
{
    // Shifting a 32-bit value by 32 is undefined, so the full width is handled separately.
    const uint32_t used = format->BitsPerPixel >= 32 ? 0xFFFFFFFFu : (1u << format->BitsPerPixel) - 1;
    const uint32_t channels = format->RedMask | format->GreenMask | format->BlueMask;
    // Bits that belong to no colour channel are set to 1. With 8-bit channels in the low 24 of 32
    // bits, pure red packs as 0xFFFF0000; in 5-6-5 no bit is spare and it is 0xF800.
    return (used & ~channels) | PackChannel(format->RedMask, red) | PackChannel(format->GreenMask, green) |
           PackChannel(format->BlueMask, blue);
}

void UnpackScreenColour(const COLOR_FORMAT *format, uint32_t colour, int *red, int *green, int *blue)
{
    *red = FieldToByte(colour, format->RedMask);
    *green = FieldToByte(colour, format->GreenMask);
    *blue = FieldToByte(colour, format->BlueMask);
}

//------------------------------------------------------------------------------------------------
// Functions: batch and subtraction
//------------------------------------------------------------------------------------------------

int BatchNeedsFlush(const DRAW_BATCH *batch, int format, int primitiveType, int count)
{
    // More vertices than an empty batch can hold is an error, since flushing would not make them
    // fit. The -1 is nonzero, so callers must tell it apart from 1.
    if (!InRange(format, VERTEX_FORMAT_COUNT) || count < 0 || count > VertexFormats[format].MaxVertices) {
        return -1;
    }
    // An empty batch takes any format and primitive type, whatever its fields still hold.
    if (batch->Count == 0) return 0;
    if (batch->Is3D != VertexFormats[format].Is3D || batch->Format != format ||
        batch->PrimitiveType != primitiveType) {
        return 1;
    }
    // Filling the batch exactly is allowed; a flush is needed from one vertex beyond the maximum.
    return batch->Count + count > VertexFormats[format].MaxVertices;
}

int CountPrimitives(int primitiveType, int vertexCount)
{
    int count;
    switch (primitiveType) {
    // Lists drop leftover vertices, so 7 in a triangle list make 2 triangles. In a strip or fan
    // each vertex after the second adds one, so 7 make 5.
    case QV_D3DPT_POINTLIST: count = vertexCount; break;
    case QV_D3DPT_LINELIST: count = vertexCount / 2; break;
    case QV_D3DPT_LINESTRIP: count = vertexCount - 1; break;
    case QV_D3DPT_TRIANGLELIST: count = vertexCount / 3; break;
    case QV_D3DPT_TRIANGLESTRIP:
    case QV_D3DPT_TRIANGLEFAN: count = vertexCount - 2; break;
    default: return 0;
    }
    // A strip with too few vertices comes out negative, for example 1 - 2 = -1, and counts as
    // none.
    return count < 0 ? 0 : count;
}

// The counterpart of the row 16 choice in DecideBlendState: mode 3 uses either the native
// operation or the passes in SubtractPasses, so both conditions must stay in step.
int NeedsSubtractEmulation(int blendMode, int nativeBlendOp) { return blendMode == 3 && !nativeBlendOp; }
