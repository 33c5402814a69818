// QvDrawBase: the arithmetic and decisions of 2D drawing, free of the platform.
//
// Owns the draw settings and their setters' rules, the blend table and the choice of its row and
// of the alpha test, the draw-state decisions, the 336 texture-stage programs, the basic pixel
// shader slots and names, colour values in a screen layout, the vertex layouts and the quads of
// images and rectangles with their CPU clipping, the batch's flush rule, the subtraction
// emulation's passes, and the matrices of the 2D camera. The Direct3D side sends what these
// decide; Direct3D's numbers are spelt here as QV_D3D... constants of the same values. Uses
// QvBaseImage (COLOR_FORMAT, IMAGE_RECT) and QvMath. See docs/DRAWING.md.
#ifndef QV_DRAW_BASE_H
#define QV_DRAW_BASE_H

#include <stddef.h>
#include <stdint.h>

#include "QvBaseImage.h"
#include "QvMath.h"

//------------------------------------------------------------------------------------------------
// Direct3D values (their documented numbers)
//------------------------------------------------------------------------------------------------

#define QV_D3DBLEND_ZERO 1
#define QV_D3DBLEND_ONE 2
#define QV_D3DBLEND_SRCCOLOR 3
#define QV_D3DBLEND_SRCALPHA 5
#define QV_D3DBLEND_INVSRCALPHA 6
#define QV_D3DBLEND_INVDESTCOLOR 10

#define QV_D3DBLENDOP_ADD 1
#define QV_D3DBLENDOP_REVSUBTRACT 3

#define QV_D3DCMP_NEVER 1
#define QV_D3DCMP_GREATER 5
#define QV_D3DCMP_ALWAYS 8

#define QV_D3DTA_DIFFUSE 0
#define QV_D3DTA_CURRENT 1
#define QV_D3DTA_TEXTURE 2
#define QV_D3DTA_TFACTOR 3
#define QV_D3DTA_SPECULAR 4
#define QV_D3DTA_TEMP 5
#define QV_D3DTA_SELECTMASK 0x0F
#define QV_D3DTA_COMPLEMENT 0x10
#define QV_D3DTA_ALPHAREPLICATE 0x20

#define QV_D3DTOP_DISABLE 1
#define QV_D3DTOP_SELECTARG1 2
#define QV_D3DTOP_SELECTARG2 3
#define QV_D3DTOP_MODULATE 4
#define QV_D3DTOP_MODULATE4X 6
#define QV_D3DTOP_ADD 7
#define QV_D3DTOP_BLENDFACTORALPHA 14
#define QV_D3DTOP_BLENDCURRENTALPHA 16
#define QV_D3DTOP_MODULATEALPHA_ADDCOLOR 18
#define QV_D3DTOP_MODULATECOLOR_ADDALPHA 19

#define QV_D3DTEXF_NONE 0
#define QV_D3DTEXF_POINT 1
#define QV_D3DTEXF_LINEAR 2
#define QV_D3DTEXF_ANISOTROPIC 3

#define QV_D3DSHADE_FLAT 1
#define QV_D3DSHADE_GOURAUD 2

#define QV_D3DPT_POINTLIST 1
#define QV_D3DPT_LINELIST 2
#define QV_D3DPT_LINESTRIP 3
#define QV_D3DPT_TRIANGLELIST 4
#define QV_D3DPT_TRIANGLESTRIP 5
#define QV_D3DPT_TRIANGLEFAN 6

#define QV_D3DFVF_XYZ 0x002
#define QV_D3DFVF_XYZRHW 0x004
#define QV_D3DFVF_DIFFUSE 0x040
#define QV_D3DFVF_SPECULAR 0x080
#define QV_D3DFVF_TEX1 0x100
#define QV_D3DFVF_TEX2 0x200
#define QV_D3DFVF_TEX3 0x300

//------------------------------------------------------------------------------------------------
// Draw settings
//------------------------------------------------------------------------------------------------

#define QV_BLEND_MODE_COUNT 23
#define QV_ALPHA_TEST_AUTO -1

// The draw area, as integers (Right and Bottom exclusive) and as floats of the same values.
struct DRAW_AREA {
    IMAGE_RECT Rect;
    float Left, Top, Right, Bottom;
    int Empty;                      // no width or no height: every draw does nothing
};

// The application's drawing settings (one global instance; they outlive a device restart).
struct DRAW_SETTINGS {
    int BlendMode, BlendParam;              // 0-22, 0-255
    int AlphaTestMode, AlphaTestParam;      // QV_ALPHA_TEST_AUTO or a D3DCMPFUNC (1-8); 0-255
    int ScaleRed, ScaleGreen, ScaleBlue;    // colour scale, 0-255 each
    DRAW_AREA Area;
    int FilterMode;                         // 0 nearest, 1 bilinear, 2 anisotropic
    int MaxAnisotropy;                      // at least 1
    float Depth2D;                          // the z of every 2D vertex
    int IgnoreTextureColour;
    int NotDrawing;                         // every drawing and settings call returns 0 at once
    int Target;                             // -4 front, -2 back, -3, -5, or a render-target graphic
    int TargetWidth, TargetHeight;
    int BackgroundRed, BackgroundGreen, BackgroundBlue;
};

// What a settings change asks of the device side (the value a Store... function returns).
#define DRAW_CHANGED_STATE 1      // prepare the draw state before the next draw
#define DRAW_CHANGED_BLEND 2      // apply the blend state and the stage program again
#define DRAW_CHANGED_SAMPLER 4    // send the sampler states again

// The defaults, with the draw area over the whole target and the front screen as target.
void ResetDrawSettings(DRAW_SETTINGS *settings, int targetWidth, int targetHeight);

// value limited to 0..255.
int ClampToByte(int value);

// Each stores its clamped arguments and returns the DRAW_CHANGED_... flags the change raises (0
// when nothing changed), or -1 with nothing stored for a mode out of range. factorRead: the blend
// state last applied reads the texture factor (StageProgramReadsTextureFactor), so a change of the
// vertex colour must reach the device before the next draw.
int StoreBlendDrawMode(DRAW_SETTINGS *settings, int mode, int param, int factorRead);
int StoreAlphaTestMode(DRAW_SETTINGS *settings, int mode, int param);
int StoreDrawColourScale(DRAW_SETTINGS *settings, int red, int green, int blue, int factorRead);
int StoreDrawFilterMode(DRAW_SETTINGS *settings, int mode);
// n below 1 counts as 1.
int StoreDrawMaxAnisotropy(DRAW_SETTINGS *settings, int n);

// A = the blend parameter when the blend mode is not 0, else 255; R, G, B = the colour scale
// (as 0xAARRGGBB).
uint32_t GetVertexColour(const DRAW_SETTINGS *settings);
int IsColourScaleWhite(const DRAW_SETTINGS *settings);

// Orders the corners, clamps each coordinate to 0..target size and fills the area; Empty when it
// has no width or no height.
void NormaliseDrawArea(int x1, int y1, int x2, int y2, int targetWidth, int targetHeight,
                       DRAW_AREA *area);
// The same into the settings' area (against their target size); returns the empty flag.
int StoreDrawArea(DRAW_SETTINGS *settings, int x1, int y1, int x2, int y2);
// rect intersected with area into *out: 0, or -1 (out empty at rect's corner) when nothing is left.
int IntersectDrawRect(const IMAGE_RECT *rect, const IMAGE_RECT *area, IMAGE_RECT *out);

// The sampler filters of a filter mode: 0, or -1 for a mode out of range.
struct FILTER_STATES {
    int MagFilter, MinFilter, MipFilter;
};
int GetFilterStates(int mode, FILTER_STATES *states);

//------------------------------------------------------------------------------------------------
// Draw state and blend state
//------------------------------------------------------------------------------------------------

// Flags of a prepared draw.
#define DRAW_FLAG_TRANS 0x1                // honour the image's transparency
#define DRAW_FLAG_IMAGE 0x2                // a plain, stretched or part image draw
#define DRAW_FLAG_GOURAUD 0x8
#define DRAW_FLAG_MODULATE_COLOUR 0x20
#define DRAW_FLAG_MODULATE_ALPHA 0x40
#define DRAW_FLAG_TEXTURE_ALPHA 0x8000
#define DRAW_FLAG_TEXTURE_TRANS_COLOUR 0x10000

// Texture alpha kinds of the stage programs.
#define ALPHA_KIND_NONE 0          // the texture's alpha is not used
#define ALPHA_KIND_CHANNEL 1
#define ALPHA_KIND_TRANS_COLOUR 2

struct DRAW_STATE_INPUTS {
    int Textured;              // a texture is selected (untextured 2D drawing: 0, flags 0x20)
    int Flags;                 // DRAW_FLAG_...
    int BlendMode;
    int FilterMode;
    int ColourScaleWhite;
};

struct DRAW_STATE_DECISION {
    int ColourModulation, AlphaModulation;
    int TextureAlphaCounts;    // the texture's alpha takes part in blending
    int TransColourTest;       // the transparent-colour alpha test is made
    int AlphaKind;             // ALPHA_KIND_...
    int ShadeMode;             // QV_D3DSHADE_...
};
void DecideDrawState(const DRAW_STATE_INPUTS *inputs, DRAW_STATE_DECISION *decision);
// 1 when the blend state must be applied again for a draw although the blend-changed flag is
// clear: the row and the stage program follow the modulations and the texture's alpha, which
// change with the texture and the draw's flags.
int DrawStateChangesBlend(const DRAW_STATE_DECISION *previous, const DRAW_STATE_DECISION *current);

// One row of the blend table; -1 = not set (the device keeps its value).
struct BLEND_ROW {
    int8_t SrcBlend, DestBlend, BlendOp;
    int8_t StageType;             // 0-6
    int8_t AlphaBlendEnable;
    int8_t MarksAlphaBlend;       // rows 1, 10 and 12: alpha blending for the blend-texture programs
};
extern const BLEND_ROW BlendTable[QV_BLEND_MODE_COUNT];

struct BLEND_INPUTS {
    int BlendMode;                // 0-22
    int TextureAlphaCounts, TransColourTest;  // from DecideDrawState
    int BlendTextureMode;         // 0 none, 1-3 = the blend texture's own mode (0-2) + 1
    int NativeBlendOp;            // the device has D3DPMISCCAPS_BLENDOP
    int TargetHasAlpha;           // the target is a render-target graphic with alpha
    int AlphaTestMode, AlphaTestParam;        // the application's
};

struct BLEND_STATE {
    int Row;
    int AlphaBlendEnable, SrcBlend, DestBlend, BlendOp;   // -1 = keep
    int StageType;
    int MarksAlphaBlend;
    int AlphaTestEnable, AlphaFunc, AlphaRef;
};
// Steps 1-3 of applying the blend state: 0, or -1 for a blend mode out of range.
int DecideBlendState(const BLEND_INPUTS *inputs, BLEND_STATE *state);

//------------------------------------------------------------------------------------------------
// Texture-stage programs
//------------------------------------------------------------------------------------------------

#define QV_STAGE_TYPE_COUNT 7
#define QV_BLEND_TEXTURE_MODE_COUNT 4
#define QV_STAGE_PROGRAM_COUNT 336
#define QV_STAGE_MAX 6

// One stage: every field -1 when the stage leaves that state alone.
struct STAGE_ENTRY {
    int8_t TexCoordIndex;
    int8_t ResultToTemp;          // 0 or 1
    int8_t AlphaArg1, AlphaArg2, AlphaOp;
    int8_t ColourArg1, ColourArg2, ColourOp;
};

struct STAGE_PROGRAM {
    int Count;                    // stages used; stage Count gets D3DTOP_DISABLE
    STAGE_ENTRY Stages[QV_STAGE_MAX];
};

// ((alphaMod + blendTextureMode * 4 + type * 16 + colourMod * 2) * 3 + alphaKind), or -1 when an
// argument is out of range.
int StageProgramIndex(int type, int blendTextureMode, int colourMod, int alphaMod, int alphaKind);
// The program of an index, or null for one out of range.
const STAGE_PROGRAM *GetStageProgram(int index);
// 1 when a stage reads the texture factor (as D3DTA_TFACTOR or through D3DTOP_BLENDFACTORALPHA).
int StageProgramReadsTextureFactor(const STAGE_PROGRAM *program);

// The values to send for one stage (-1: leave the state alone).
struct STAGE_STATES {
    int TexCoordIndex, ResultArg;
    int AlphaArg1, AlphaArg2, AlphaOp;
    int ColourArg1, ColourArg2, ColourOp;
};
// Stage `stage` of program as sent: RESULTARG is D3DTA_TEMP only when the entry asks for it and
// the device has a temporary register (D3DPMISCCAPS_TSSARGTEMP), else D3DTA_CURRENT, and without
// the register a TEMP argument reads CURRENT; with ignoreTextureColour, stage 0's colour operation
// SELECTARG1 becomes SELECTARG2, MODULATE(TEXTURE, DIFFUSE) becomes SELECTARG2 and
// MODULATEALPHA_ADDCOLOR becomes MODULATECOLOR_ADDALPHA. 0, or -1 for a stage past the count.
int ResolveStageStates(const STAGE_PROGRAM *program, int stage, int ignoreTextureColour,
                       int tempRegister, STAGE_STATES *states);

//------------------------------------------------------------------------------------------------
// Basic pixel shaders
//------------------------------------------------------------------------------------------------

#define QV_UNTEXTURED_SHADER_COUNT 14      // slot type * 2 + alphaChannel
#define QV_TEXTURED_SHADER_COUNT 224       // slot (((b * 7 + t) * 2 + c) * 2 + i) * 2 + a
#define QV_SHADER_NAME_SIZE 48

// -1 for an argument out of range.
int UntexturedShaderSlot(int type, int alphaChannel);
int TexturedShaderSlot(int blendTextureMode, int type, int ignoreColour, int ignoreAlpha,
                       int alphaChannel);
// "ps_nonetex_type0_ach0.pso" and "ps_blend0_type0_igcolor0_igtalpha0_ach0.pso" with the slot's
// digits, into name (size bytes, at least QV_SHADER_NAME_SIZE). 0, or -1 (name empty when size
// allows) for a slot out of range or a short buffer.
int MakeUntexturedShaderName(int slot, char *name, size_t size);
int MakeTexturedShaderName(int slot, char *name, size_t size);

//------------------------------------------------------------------------------------------------
// Colour values
//------------------------------------------------------------------------------------------------

// The layout of colour values of a screen of colourBits: R5G6B5 for 16, X8R8G8B8 for 32. 0, or -1
// for other depths.
int MakeScreenColourFormat(int colourBits, COLOR_FORMAT *format);
// r, g, b (each clamped to 0..255) with each channel's top bits at its place and every bit of the
// pixel no colour channel covers set (X8R8G8B8 white 0xFFFFFFFF, R5G6B5 white 0xFFFF).
uint32_t PackScreenColour(const COLOR_FORMAT *format, int red, int green, int blue);
// Each channel as field x 255 / (2^bits - 1); a channel the layout lacks gives 0.
void UnpackScreenColour(const COLOR_FORMAT *format, uint32_t colour, int *red, int *green, int *blue);

//------------------------------------------------------------------------------------------------
// Vertices
//------------------------------------------------------------------------------------------------

struct VERTEX_2D {                 // format 0, untextured: FVF 0x144
    float X, Y, Z, Rhw;
    uint32_t Colour;
    float U, V;
};
struct VERTEX_2D_TEX {             // format 1, textured: FVF 0x244
    float X, Y, Z, Rhw;
    uint32_t Colour;
    float U, V, U2, V2;
};
struct VERTEX_2D_BLEND {           // format 2, with a blend texture: FVF 0x3C4
    float X, Y, Z, Rhw;
    uint32_t Colour, Specular;
    float U, V, U2, V2, U3, V3;
};
struct VERTEX_3D {                 // format 3: FVF 0x42
    float X, Y, Z;
    uint32_t Colour;
};
struct VERTEX_3D_TEX {             // format 4: FVF 0x142
    float X, Y, Z;
    uint32_t Colour;
    float U, V;
};

enum VERTEX_FORMAT_INDEX {
    VERTEX_FORMAT_2D, VERTEX_FORMAT_2D_TEX, VERTEX_FORMAT_2D_BLEND, VERTEX_FORMAT_3D,
    VERTEX_FORMAT_3D_TEX, VERTEX_FORMAT_COUNT
};

// Every batch buffer holds QV_BATCH_BYTES; a format's maximum is QV_BATCH_BYTES / size vertices.
#define QV_BATCH_BYTES 65536

struct VERTEX_FORMAT_INFO {
    uint32_t Fvf;
    int Size;
    int MaxVertices;
    int Is3D;
};
extern const VERTEX_FORMAT_INFO VertexFormats[VERTEX_FORMAT_COUNT];

//------------------------------------------------------------------------------------------------
// Quads of images and rectangles
//------------------------------------------------------------------------------------------------

// One texture piece of an image, as the graphic handles fill it: its place and size inside the
// image and the texture coordinates of its left-top and right-bottom corners.
struct IMAGE_PIECE {
    int X, Y, Width, Height;
    float U1, V1, U2, V2;
};

// A quad ready for vertices: corners left-top, right-top, left-bottom, right-bottom, positions in
// vertex space (pixel centres at integers, so pixel x's left edge is x - 0.5).
struct QUAD_CORNERS {
    float X[4], Y[4], U[4], V[4];
};

// Where a whole image of Width x Height lands: (X1, Y1) receives its left-top corner, (X2, Y2) its
// right-bottom; X2 < X1 mirrors horizontally, Y2 < Y1 vertically. Vertex-space positions.
struct IMAGE_PLACEMENT {
    float X1, Y1, X2, Y2;
    int Width, Height;
};

// The placement of an image of width x height stretched over the pixels (x1, y1)-(x2, y2): every
// corner shifted by -0.5 into vertex space.
void PlaceImage(int x1, int y1, int x2, int y2, int width, int height, IMAGE_PLACEMENT *placement);
// The part (srcX, srcY, width, height) of an image of imageWidth x imageHeight drawn at (x, y),
// mirrored horizontally in place when mirror is set: the whole image's placement, and in *clip the
// part's rectangle intersected with area. 1 to draw, 0 when nothing is left to draw, -1 when width
// or height is not above 0.
int PlaceImagePart(int x, int y, int srcX, int srcY, int width, int height, int imageWidth,
                   int imageHeight, int mirror, const IMAGE_RECT *area, IMAGE_PLACEMENT *placement,
                   IMAGE_RECT *clip);

// The quad of one piece of an image placed by placement, clipped against the pixels of clip with
// the texture coordinates interpolated linearly: 1, or 0 when nothing of it lies inside (or it has
// no size).
int MakePieceQuad(const IMAGE_PIECE *piece, const IMAGE_PLACEMENT *placement, const IMAGE_RECT *clip,
                  QUAD_CORNERS *quad);
// The quad of one piece of an image whose corners land on corners (vertex-space x, y pairs in the
// order left-top, right-top, right-bottom, left-bottom), each piece corner placed by bilinear
// interpolation of the four. Not clipped (the scissor rectangle does that). 1, or 0 for a piece
// without size or an image of no size.
int MakePieceFreeQuad(const IMAGE_PIECE *piece, int imageWidth, int imageHeight,
                      const float corners[4][2], QUAD_CORNERS *quad);

// The quads of a rectangle of pixels (x1, y1)-(x2, y2) (corners in any order) clipped to area: one
// when filled; outlined, its one-pixel sides (top, bottom, left, right; those of a rectangle one or
// two pixels thin coincide and are given once), each clipped on its own. The number of quads (0-4).
int MakeRectangleQuads(int x1, int y1, int x2, int y2, int fill, const IMAGE_RECT *area,
                       QUAD_CORNERS quads[4]);
// A rectangle's vertex colour: colour split in the screen layout, each channel x scale / 255,
// alpha that of the vertex colour.
uint32_t RectangleVertexColour(const COLOR_FORMAT *screen, uint32_t colour, const DRAW_SETTINGS *settings);

// Maps a vertex position to coordinates of a texture laid over the target: u = x * ScaleX + OffsetX.
struct TEXCOORD_MAP {
    float ScaleX, OffsetX, ScaleY, OffsetY;
};
// The work texture of a target with alpha: ((x + 0.5) / width, (y + 0.5) / height).
void MakeWorkTextureMap(int width, int height, TEXCOORD_MAP *map);

// The six vertices of a quad as a triangle list (LT, RT, LB, RB, LB, RT), z = depth, rhw 1, every
// vertex with the colour (flat shading reads vertices 0 and 3). A null map gives 0 coordinates;
// the blend format's specular is white.
void WriteQuad2D(const QUAD_CORNERS *quad, uint32_t colour, float depth, VERTEX_2D out[6]);
void WriteQuad2DTex(const QUAD_CORNERS *quad, uint32_t colour, float depth, const TEXCOORD_MAP *second,
                    VERTEX_2D_TEX out[6]);
void WriteQuad2DBlend(const QUAD_CORNERS *quad, uint32_t colour, float depth, const TEXCOORD_MAP *second,
                      const TEXCOORD_MAP *third, VERTEX_2D_BLEND out[6]);

//------------------------------------------------------------------------------------------------
// The batch
//------------------------------------------------------------------------------------------------

struct DRAW_BATCH {
    int Is3D;
    int Format;                   // VERTEX_FORMAT_INDEX
    int PrimitiveType;            // QV_D3DPT_...
    int Count;                    // vertices held
};

// Appending count vertices of primitiveType in format: 1 when the batch must be flushed first, 0
// when they fit, -1 when count exceeds the format's maximum (or an argument is out of range).
int BatchNeedsFlush(const DRAW_BATCH *batch, int format, int primitiveType, int count);
// Primitives of vertexCount vertices (never negative); 0 for an unknown type.
int CountPrimitives(int primitiveType, int vertexCount);

//------------------------------------------------------------------------------------------------
// Subtraction without the device's blend operation
//------------------------------------------------------------------------------------------------

// 1 when blend mode 3 must be drawn in passes (the device lacks D3DPMISCCAPS_BLENDOP).
int NeedsSubtractEmulation(int blendMode, int nativeBlendOp);

#define SUBTRACT_FILL_WHITE 0     // fill the touched rectangle
#define SUBTRACT_DRAW 1           // draw the primitive
#define SUBTRACT_RESTORE 2        // set the application's settings again
#define QV_SUBTRACT_PASS_COUNT 4
#define QV_SUBTRACT_APPLICATION_PARAM -1

struct SUBTRACT_PASS {
    int Action;
    int BlendMode;
    int BlendParam;               // QV_SUBTRACT_APPLICATION_PARAM: the application's
    int WhiteScale;               // colour scale white for this pass, else the application's
};
extern const SUBTRACT_PASS SubtractPasses[QV_SUBTRACT_PASS_COUNT];

// The pixels the quads may touch (their bounding box, rounded out) inside area: 0, or -1 when
// none.
int TouchedRectOfQuads(const QUAD_CORNERS *quads, int count, const IMAGE_RECT *area, IMAGE_RECT *out);

//------------------------------------------------------------------------------------------------
// 2D transforms of a draw target
//------------------------------------------------------------------------------------------------

#define QV_CAMERA_2D_FOV 1.0471976f
#define QV_CAMERA_2D_FAR_EXTRA 20000.0f

struct CAMERA_2D {
    VEC3F Position, Target, Up;
    float FieldOfView, NearZ, FarZ, Aspect;   // Aspect = height / width
    MAT44F View, Projection;
    MAT44F Viewport, InverseViewport;         // of the whole target
};
// The camera of target selection for a width x height target: at (w / 2, h / 2, -(h / 2) /
// tan 30 deg) looking at (w / 2, h / 2, 0), up (0, 1, 0), field of view 60 deg, near = distance x
// 0.1, far = distance + 20000. 0, or -1 for a side below 1.
int Make2DCamera(int width, int height, CAMERA_2D *camera);
// The viewport matrix of a draw area (its centre, width and height) and its inverse: 0, or -1 for
// an empty area.
int MakeAreaViewport(const IMAGE_RECT *area, MAT44F *viewport, MAT44F *inverse);

#endif
