// QvDraw: drawing on the Direct3D 9 device.
//
// Owns the draw settings (DrawSettings), the device state cache, the vertex batch and its buffer,
// the draw target with its depth surface and 2D camera, the work texture of render targets with
// alpha, the blend texture, and the public drawing functions: settings, colour values, images,
// rectangles, clearing and target selection. Every rule and number comes from QvDrawBase (the
// settings' rules, the blend table, the stage programs, the shader slots, quads and their CPU
// clipping, the batch rule, the subtraction passes, the 2D camera); this unit sends what it
// decides. Uses the graphic handles (QvGraphics), the device, its caps and formats
// (QvGraphicsDevice), the basic pixel shaders (QvShaderCode), the render-target slots and the
// front-screen timer (QvPresent), the wait for an active window (QvWindow) and the log. Main
// thread only: a graphic deleted on a load thread only marks the target to be selected again.
#include "QvDraw.h"

#include <cmath>
#include <cstring>

#include "../QvHandle.h"
#include "../QvLib.h"
#include "../QvLog.h"
#include "QvGraphics.h"
#include "QvGraphicsDevice.h"
#include "QvLibrary.h"
#include "QvPresent.h"
#include "QvShaderCode.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

namespace {

enum {
    CACHED_RENDER_STATES = 256,     // D3DRS_BLENDOPALPHA (209) is the last
    CACHED_STAGES = 8,
    CACHED_STAGE_STATES = 33,       // D3DTSS_CONSTANT (32) is the last
    CACHED_SAMPLERS = 16,
    CACHED_SAMPLER_STATES = 14,     // D3DSAMP_DMAPOFFSET (13) is the last
    CACHED_TEXTURES = 16,
    INITIAL_SAMPLERS = 12,          // the samplers the device start sets
    FILTER_SAMPLERS = 4,            // the samplers a filter change reaches: drawing uses 0-2
    FACTOR_REGISTER = 1,            // pixel-shader register of the texture factor (c0 is the library's)
};

// The screen values a draw target may be.
enum { SCREEN_FRONT = -4, SCREEN_BACK = -2, SCREEN_WORK = -3, SCREEN_TEMP_FRONT = -5 };

// The last value sent to the device for every state drawing sets.
struct DEVICE_STATE_CACHE {
    DWORD Render[CACHED_RENDER_STATES];
    uint8_t RenderValid[CACHED_RENDER_STATES];
    DWORD Stage[CACHED_STAGES][CACHED_STAGE_STATES];
    uint8_t StageValid[CACHED_STAGES][CACHED_STAGE_STATES];
    DWORD Sampler[CACHED_SAMPLERS][CACHED_SAMPLER_STATES];
    uint8_t SamplerValid[CACHED_SAMPLERS][CACHED_SAMPLER_STATES];
    IDirect3DBaseTexture9 *Texture[CACHED_TEXTURES];
    uint8_t TextureValid[CACHED_TEXTURES];
    DWORD Fvf;
    int FvfValid;
    IDirect3DVertexShader9 *VertexShader;
    int VertexShaderValid;
    IDirect3DPixelShader9 *PixelShader;
    int PixelShaderValid;
    float Factor[4];                // the texture factor as the pixel shaders read it
    int FactorValid;
    D3DVIEWPORT9 Viewport;
    int ViewportValid;
    RECT Scissor;
    int ScissorValid;
    IDirect3DSurface9 *Depth;
    int DepthValid;
    int Force;                      // every setter sends, and nothing is flushed
    uint32_t VertexColour;
    int StateChanged, BlendChanged, SamplerChanged;
    // The last prepared draw; forgotten when a scene begins.
    IDirect3DBaseTexture9 *LastTexture;
    int LastFlags;
    int LastValid;
    // What the blend state was last applied for.
    DRAW_STATE_DECISION Applied;
    int AppliedTextured;
    int AppliedBlendMode;           // the blend texture's mode index the state was applied for
    int AppliedValid;
    int FactorRead;                 // the program applied reads the texture factor
    int ReadsDestination;           // the shader applied reads the target's pixels (work texture)
    D3DMATERIAL9 Material;          // as the device start read it back
};

struct DRAW_TARGET {
    IDirect3DSurface9 *Surface;     // drawing goes here (the graphic's or the device's, no reference)
    IDirect3DSurface9 *Depth;
    GRAPH_SOURCE *Source;           // the render-target graphic's source, null for the screens
    int Reselect;                   // the target graphic was deleted on a load thread
    int AreaArgs[4];                // the last draw-area arguments, for a restart
    CAMERA_2D Camera;
    MAT44F AreaViewport, AreaInverse;
};

// A render target with alpha: the pixel shaders read the destination from this copy.
struct WORK_TEXTURE {
    int Active;
    IDirect3DTexture9 *Texture;
    IDirect3DSurface9 *Surface;
    int Width, Height;
    D3DFORMAT Format;
    TEXCOORD_MAP Map;
};

struct BLEND_TEXTURE {
    int Handle;                     // -1: none
    int Mode;                       // 0-2
    int X, Y;
};

// How one image draw lays its pieces out: placed (a placement and the pixels the quads are cut
// to, optionally only a part of the image) or free (four corners).
struct IMAGE_LAYOUT {
    int Free;
    IMAGE_PLACEMENT Placement;
    IMAGE_RECT Clip;
    int HasPart;
    IMAGE_RECT Part;                // in the handle's pixels; the placement covers the part
    float Corners[4][2];
    int Width, Height;              // free: the image's size
};

} // namespace

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static DRAW_SETTINGS MakeStartSettings(void)
{
    DRAW_SETTINGS settings;
    ResetDrawSettings(&settings, 0, 0);
    return settings;
}

DRAW_SETTINGS DrawSettings = MakeStartSettings();

static DEVICE_STATE_CACHE Cache;
static DRAW_BATCH Batch;
alignas(16) static uint8_t BatchBuffer[QV_BATCH_BYTES];
static DRAW_TARGET Target;
static WORK_TEXTURE Work;
static BLEND_TEXTURE Blend = {-1, 0, 0, 0};

//------------------------------------------------------------------------------------------------
// Internal functions: small helpers
//------------------------------------------------------------------------------------------------

static int IsDeviceReady(void) { return GraphicsFlags.Direct3DReady && D3D.Device != nullptr; }

static int IsScreenTarget(int target)
{
    return target == SCREEN_FRONT || target == SCREEN_BACK || target == SCREEN_WORK || target == SCREEN_TEMP_FRONT;
}

// The screens' drawing size: the draw size (320 x 240 in its emulation), else the screen's.
static void ScreenDrawSize(int *width, int *height)
{
    *width = GraphicsSettings.DrawWidth > 0 ? GraphicsSettings.DrawWidth : GraphicsSettings.ScreenWidth;
    *height = GraphicsSettings.DrawHeight > 0 ? GraphicsSettings.DrawHeight : GraphicsSettings.ScreenHeight;
}

static GRAPH_HANDLE *ReadyGraph(int handle)
{
    return reinterpret_cast<GRAPH_HANDLE *>(GetReadyHandleRecord(HANDLE_TYPE_GRAPHIC, handle));
}

static DWORD FloatBits(float value)
{
    DWORD bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

static D3DCOLOR BackgroundColour(void)
{
    return D3DCOLOR_XRGB(ClampToByte(GraphicsSettings.BackgroundRed), ClampToByte(GraphicsSettings.BackgroundGreen),
                         ClampToByte(GraphicsSettings.BackgroundBlue));
}

// The layout of colour values: the screen's depth (16: R5G6B5, else X8R8G8B8).
static COLOR_FORMAT ScreenColourFormat(void)
{
    COLOR_FORMAT format;
    MakeScreenColourFormat(GraphicsSettings.ColorBits == 16 ? 16 : 32, &format);
    return format;
}

template <class T>
static void ReleaseObject(T *&object)
{
    if (object != nullptr) object->Release();
    object = nullptr;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the state cache's setters (device present)
//------------------------------------------------------------------------------------------------

static int SendRenderState(D3DRENDERSTATETYPE state, DWORD value)
{
    const unsigned i = (unsigned)state;
    if (i >= CACHED_RENDER_STATES) return -1;
    if (!Cache.Force && Cache.RenderValid[i] && Cache.Render[i] == value) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.Render[i] = value;
    Cache.RenderValid[i] = 1;
    return SUCCEEDED(D3D.Device->SetRenderState(state, value)) ? 0 : -1;
}

static int SendStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value)
{
    const unsigned t = (unsigned)type;
    if (stage >= CACHED_STAGES || t >= CACHED_STAGE_STATES) return -1;
    if (!Cache.Force && Cache.StageValid[stage][t] && Cache.Stage[stage][t] == value) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.Stage[stage][t] = value;
    Cache.StageValid[stage][t] = 1;
    return SUCCEEDED(D3D.Device->SetTextureStageState(stage, type, value)) ? 0 : -1;
}

static int SendSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value)
{
    const unsigned t = (unsigned)type;
    if (sampler >= CACHED_SAMPLERS || t >= CACHED_SAMPLER_STATES) return -1;
    if (!Cache.Force && Cache.SamplerValid[sampler][t] && Cache.Sampler[sampler][t] == value) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.Sampler[sampler][t] = value;
    Cache.SamplerValid[sampler][t] = 1;
    return SUCCEEDED(D3D.Device->SetSamplerState(sampler, type, value)) ? 0 : -1;
}

static int SendTexture(DWORD stage, IDirect3DBaseTexture9 *texture)
{
    if (stage >= CACHED_TEXTURES) return -1;
    if (!Cache.Force && Cache.TextureValid[stage] && Cache.Texture[stage] == texture) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.Texture[stage] = texture;
    Cache.TextureValid[stage] = 1;
    return SUCCEEDED(D3D.Device->SetTexture(stage, texture)) ? 0 : -1;
}

static int SendFvf(DWORD fvf)
{
    if (!Cache.Force && Cache.FvfValid && Cache.Fvf == fvf) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.Fvf = fvf;
    Cache.FvfValid = 1;
    return SUCCEEDED(D3D.Device->SetFVF(fvf)) ? 0 : -1;
}

static int SendVertexShader(IDirect3DVertexShader9 *shader)
{
    if (!Cache.Force && Cache.VertexShaderValid && Cache.VertexShader == shader) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.VertexShader = shader;
    Cache.VertexShaderValid = 1;
    return SUCCEEDED(D3D.Device->SetVertexShader(shader)) ? 0 : -1;
}

static int SendPixelShader(IDirect3DPixelShader9 *shader)
{
    if (!Cache.Force && Cache.PixelShaderValid && Cache.PixelShader == shader) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.PixelShader = shader;
    Cache.PixelShaderValid = 1;
    return SUCCEEDED(D3D.Device->SetPixelShader(shader)) ? 0 : -1;
}

static int SendFactorConstant(uint32_t colour)
{
    const float factor[4] = {(float)(colour >> 16 & 0xFF) / 255.0f, (float)(colour >> 8 & 0xFF) / 255.0f,
                             (float)(colour & 0xFF) / 255.0f, (float)(colour >> 24) / 255.0f};
    if (!Cache.Force && Cache.FactorValid && memcmp(Cache.Factor, factor, sizeof(factor)) == 0) return 0;
    if (!Cache.Force) FlushDrawBatch();
    memcpy(Cache.Factor, factor, sizeof(factor));
    Cache.FactorValid = 1;
    return SUCCEEDED(D3D.Device->SetPixelShaderConstantF(FACTOR_REGISTER, factor, 1)) ? 0 : -1;
}

static int SendViewport(const D3DVIEWPORT9 &viewport)
{
    if (!Cache.Force && Cache.ViewportValid && memcmp(&Cache.Viewport, &viewport, sizeof(viewport)) == 0) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.Viewport = viewport;
    Cache.ViewportValid = 1;
    return SUCCEEDED(D3D.Device->SetViewport(&viewport)) ? 0 : -1;
}

static int SendScissor(const RECT &rect)
{
    if (!Cache.Force && Cache.ScissorValid && EqualRect(&Cache.Scissor, &rect)) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.Scissor = rect;
    Cache.ScissorValid = 1;
    return SUCCEEDED(D3D.Device->SetScissorRect(&rect)) ? 0 : -1;
}

static int SendDepthSurface(IDirect3DSurface9 *surface)
{
    if (!Cache.Force && Cache.DepthValid && Cache.Depth == surface) return 0;
    if (!Cache.Force) FlushDrawBatch();
    Cache.Depth = surface;
    Cache.DepthValid = 1;
    return SUCCEEDED(D3D.Device->SetDepthStencilSurface(surface)) ? 0 : -1;
}

// A new render target in slot 0 comes with the device's own viewport and scissor rectangle over
// the whole surface: the cache learns them from the device.
static void NoteTargetViewport(void)
{
    Cache.ViewportValid = SUCCEEDED(D3D.Device->GetViewport(&Cache.Viewport));
    Cache.ScissorValid = SUCCEEDED(D3D.Device->GetScissorRect(&Cache.Scissor));
}

//------------------------------------------------------------------------------------------------
// Internal functions: scenes and the batch
//------------------------------------------------------------------------------------------------

static void BeginSceneIfNeeded(void)
{
    if (GraphicsFlags.SceneBegun || D3D.Device == nullptr) return;
    if (SUCCEEDED(D3D.Device->BeginScene())) GraphicsFlags.SceneBegun = 1;
}

// Room for count vertices of format and primitive type at the batch's end (flushed first when
// the rule says so); null for more than a batch holds.
static void *ReserveVertices(int format, int primitiveType, int count)
{
    const int flush = BatchNeedsFlush(&Batch, format, primitiveType, count);
    if (flush < 0) return nullptr;
    if (flush) FlushDrawBatch();
    if (Batch.Count == 0) {
        Batch.Is3D = VertexFormats[format].Is3D;
        Batch.Format = format;
        Batch.PrimitiveType = primitiveType;
    }
    uint8_t *at = BatchBuffer + (size_t)Batch.Count * (size_t)VertexFormats[format].Size;
    Batch.Count += count;
    return at;
}

static void ApplyChangeFlags(int flags)
{
    Cache.VertexColour = GetVertexColour(&DrawSettings);
    if (flags & DRAW_CHANGED_STATE) Cache.StateChanged = 1;
    if (flags & DRAW_CHANGED_BLEND) Cache.BlendChanged = 1;
    if (flags & DRAW_CHANGED_SAMPLER) Cache.SamplerChanged = Cache.StateChanged = 1;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the blend texture and the work texture
//------------------------------------------------------------------------------------------------

// The blend texture's mode index of the programs (0 none, 1-3) and its texture, when it is usable.
static int ActiveBlendTexture(IDirect3DTexture9 **texture, TEXCOORD_MAP *map)
{
    if (Blend.Handle < 0) return 0;
    GRAPH_HANDLE *record = ReadyGraph(Blend.Handle);
    if (record == nullptr || record->Source == nullptr || record->DrawCount != 1) return 0;
    const DRAW_PIECE &entry = GraphDrawPieces(record)[0];
    const PIECE_LAYOUT &layout = record->Source->Layouts[entry.PieceIndex];
    IDirect3DTexture9 *t = record->Source->Pieces[entry.PieceIndex].Texture;
    if (t == nullptr) return 0;
    if (texture != nullptr) *texture = t;
    if (map != nullptr) {
        // Pixel centre x (an integer in vertex space) reads texel x - X of the graphic.
        map->ScaleX = 1.0f / (float)layout.TextureWidth;
        map->OffsetX = (float)((entry.TextureX - Blend.X + 0.5) / layout.TextureWidth);
        map->ScaleY = 1.0f / (float)layout.TextureHeight;
        map->OffsetY = (float)((entry.TextureY - Blend.Y + 0.5) / layout.TextureHeight);
    }
    return Blend.Mode + 1;
}

static void ReleaseWorkTexture(void)
{
    ReleaseObject(Work.Surface);
    ReleaseObject(Work.Texture);
    Work.Width = Work.Height = 0;
    Work.Active = 0;
}

// A render target with alpha is drawn into through the shaders, which read the destination from
// a power-of-two copy of the same format; without shaders (or the copy) it blends as any target.
static void DecideWorkTexture(const GRAPH_SOURCE *source)
{
    const int wasActive = Work.Active;
    Work.Active = 0;
    if (source != nullptr && source->Params.Alpha && GraphicsFlags.ShadersUsable) {
        int width = 1, height = 1;
        while (width < source->Width) width *= 2;
        while (height < source->Height) height *= 2;
        if (Work.Texture == nullptr || Work.Width < width || Work.Height < height || Work.Format != source->Format) {
            ReleaseWorkTexture();
            if (SUCCEEDED(D3D.Device->CreateTexture((UINT)width, (UINT)height, 1, D3DUSAGE_RENDERTARGET, source->Format,
                                                    D3DPOOL_DEFAULT, &Work.Texture, nullptr)) &&
                SUCCEEDED(Work.Texture->GetSurfaceLevel(0, &Work.Surface))) {
                Work.Width = width;
                Work.Height = height;
                Work.Format = source->Format;
            } else {
                ReleaseWorkTexture();
            }
        }
        Work.Active = Work.Texture != nullptr;
        MakeWorkTextureMap(Work.Width, Work.Height, &Work.Map);
    }
    if (Work.Active != wasActive) Cache.StateChanged = Cache.BlendChanged = 1;
}

// Before a quad is drawn into a target with alpha: what the batch holds is drawn, and the pixels
// the quad touches are copied into the work texture for the shader to read.
static void CopyTouchedPixels(const QUAD_CORNERS *quad)
{
    IMAGE_RECT rect;
    if (TouchedRectOfQuads(quad, 1, &DrawSettings.Area.Rect, &rect) != 0) return;
    FlushDrawBatch();
    // StretchRect belongs outside a scene.
    EndSceneIfBegun();
    const RECT r = {rect.Left, rect.Top, rect.Right, rect.Bottom};
    D3D.Device->StretchRect(Target.Surface, &r, Work.Surface, &r, D3DTEXF_NONE);
    BeginSceneIfNeeded();
}

//------------------------------------------------------------------------------------------------
// Internal functions: the draw state
//------------------------------------------------------------------------------------------------

static void ApplySamplerStates(void)
{
    FILTER_STATES filters;
    if (GetFilterStates(DrawSettings.FilterMode, &filters) != 0) GetFilterStates(0, &filters);
    const DWORD anisotropy = (DWORD)(DrawSettings.MaxAnisotropy < 1 ? 1 : DrawSettings.MaxAnisotropy);
    for (DWORD s = 0; s < FILTER_SAMPLERS; s++) {
        SendSamplerState(s, D3DSAMP_MAGFILTER, (DWORD)filters.MagFilter);
        SendSamplerState(s, D3DSAMP_MINFILTER, (DWORD)filters.MinFilter);
        SendSamplerState(s, D3DSAMP_MIPFILTER, (DWORD)filters.MipFilter);
        SendSamplerState(s, D3DSAMP_MAXANISOTROPY, anisotropy);
    }
    Cache.SamplerChanged = 0;
}

// The shader of a draw: null when shaders are not usable (the slot is never empty otherwise).
static IDirect3DPixelShader9 *ChooseBasicShader(int textured, int blendMode, int stageType, int alphaKind,
                                                int alphaChannel)
{
    if (!GraphicsFlags.ShadersUsable) return nullptr;
    if (!textured) return GetUntexturedPixelShader(UntexturedShaderSlot(stageType, alphaChannel));
    return GetTexturedPixelShader(TexturedShaderSlot(blendMode, stageType, DrawSettings.IgnoreTextureColour ? 1 : 0,
                                                     alphaKind == ALPHA_KIND_NONE ? 1 : 0, alphaChannel));
}

// The shaders read stage i's coordinates from set i: image 0, blend texture 1, destination last.
static void UseBasicShader(IDirect3DPixelShader9 *shader, int textured, int blendMode, int alphaChannel,
                           IDirect3DTexture9 *blendTexture)
{
    SendPixelShader(shader);
    SendFactorConstant(Cache.VertexColour);
    int stages = textured ? 1 : 0;
    if (blendMode != 0) SendTexture((DWORD)stages++, blendTexture);
    if (alphaChannel) {
        if (stages > 0) SendTexture((DWORD)stages, Work.Texture);
        stages++;
    }
    for (int i = 0; i < stages; i++) SendStageState((DWORD)i, D3DTSS_TEXCOORDINDEX, (DWORD)i);
}

static void SendStageValue(DWORD stage, D3DTEXTURESTAGESTATETYPE type, int value)
{
    if (value != -1) SendStageState(stage, type, (DWORD)value);
}

static void WriteStageProgram(const STAGE_PROGRAM *program, int blendMode, IDirect3DTexture9 *blendTexture)
{
    SendPixelShader(nullptr);
    if (blendMode != 0) SendTexture(1, blendTexture);
    for (int i = 0; i < program->Count; i++) {
        STAGE_STATES s;
        if (ResolveStageStates(program, i, DrawSettings.IgnoreTextureColour, DeviceCaps.StageTempRegister, &s) != 0) break;
        const DWORD stage = (DWORD)i;
        SendStageValue(stage, D3DTSS_TEXCOORDINDEX, s.TexCoordIndex);
        SendStageValue(stage, D3DTSS_RESULTARG, s.ResultArg);
        SendStageValue(stage, D3DTSS_ALPHAOP, s.AlphaOp);
        SendStageValue(stage, D3DTSS_ALPHAARG1, s.AlphaArg1);
        SendStageValue(stage, D3DTSS_ALPHAARG2, s.AlphaArg2);
        SendStageValue(stage, D3DTSS_COLOROP, s.ColourOp);
        SendStageValue(stage, D3DTSS_COLORARG1, s.ColourArg1);
        SendStageValue(stage, D3DTSS_COLORARG2, s.ColourArg2);
    }
    if (program->Count < CACHED_STAGES) SendStageState((DWORD)program->Count, D3DTSS_COLOROP, D3DTOP_DISABLE);
}

static void ApplyBlendState(int textured, const DRAW_STATE_DECISION *decision)
{
    // The blend texture mixes into images only.
    IDirect3DTexture9 *blendTexture = nullptr;
    const int blendMode = textured ? ActiveBlendTexture(&blendTexture, nullptr) : 0;
    const BLEND_INPUTS inputs = {DrawSettings.BlendMode, decision->TextureAlphaCounts, decision->TransColourTest,
                                 blendMode, DeviceCaps.NativeBlendOp, Work.Active, DrawSettings.AlphaTestMode,
                                 DrawSettings.AlphaTestParam};
    BLEND_STATE state;
    if (DecideBlendState(&inputs, &state) != 0) return;
    SendRenderState(D3DRS_ALPHABLENDENABLE, (DWORD)state.AlphaBlendEnable);
    if (state.SrcBlend != -1) SendRenderState(D3DRS_SRCBLEND, (DWORD)state.SrcBlend);
    if (state.DestBlend != -1) SendRenderState(D3DRS_DESTBLEND, (DWORD)state.DestBlend);
    if (state.BlendOp != -1) SendRenderState(D3DRS_BLENDOP, (DWORD)state.BlendOp);
    SendRenderState(D3DRS_ALPHATESTENABLE, (DWORD)state.AlphaTestEnable);
    if (state.AlphaTestEnable) {
        SendRenderState(D3DRS_ALPHAFUNC, (DWORD)state.AlphaFunc);
        SendRenderState(D3DRS_ALPHAREF, (DWORD)state.AlphaRef);
    }
    SendRenderState(D3DRS_TEXTUREFACTOR, Cache.VertexColour);

    const int alphaKind = textured ? decision->AlphaKind : ALPHA_KIND_NONE;
    const STAGE_PROGRAM *program = GetStageProgram(StageProgramIndex(
        state.StageType, blendMode, decision->ColourModulation, decision->AlphaModulation, alphaKind));
    Cache.FactorRead = program != nullptr && StageProgramReadsTextureFactor(program);
    // The destination is read (and the alpha worked out by the shader) where row 14 copies.
    const int alphaChannel = Work.Active && state.Row == 14;
    Cache.ReadsDestination = 0;
    IDirect3DPixelShader9 *shader = ChooseBasicShader(textured, blendMode, state.StageType, alphaKind, alphaChannel);
    if (shader != nullptr) {
        UseBasicShader(shader, textured, blendMode, alphaChannel, blendTexture);
        Cache.ReadsDestination = alphaChannel;
    } else if (program != nullptr) {
        WriteStageProgram(program, blendMode, blendTexture);
    }
    Cache.Applied = *decision;
    Cache.AppliedTextured = textured;
    Cache.AppliedBlendMode = blendMode;
    Cache.AppliedValid = 1;
    Cache.BlendChanged = 0;
}

// The state of a draw of texture (null: untextured) with the DRAW_FLAG_... flags.
static void PrepareDrawState(IDirect3DBaseTexture9 *texture, int flags)
{
    const int textured = texture != nullptr;
    const DRAW_STATE_INPUTS inputs = {textured, flags, DrawSettings.BlendMode, DrawSettings.FilterMode,
                                      IsColourScaleWhite(&DrawSettings)};
    DRAW_STATE_DECISION decision;
    DecideDrawState(&inputs, &decision);
    SendVertexShader(nullptr);
    SendRenderState(D3DRS_SHADEMODE, (DWORD)decision.ShadeMode);
    // The blend format's white specular would be added to every pixel.
    SendRenderState(D3DRS_SPECULARENABLE, FALSE);
    if (Cache.SamplerChanged) ApplySamplerStates();
    // Untextured drawing into a target with alpha reads the destination at stage 0.
    SendTexture(0, textured ? texture : Work.Active ? Work.Texture : nullptr);
    if (Cache.BlendChanged || !Cache.AppliedValid || Cache.AppliedTextured != textured ||
        DrawStateChangesBlend(&Cache.Applied, &decision)) {
        ApplyBlendState(textured, &decision);
    }
    Cache.LastTexture = texture;
    Cache.LastFlags = flags;
    Cache.LastValid = 1;
    Cache.StateChanged = 0;
}

static inline void PrepareIfNeeded(IDirect3DBaseTexture9 *texture, int flags)
{
    if (Cache.StateChanged || !Cache.LastValid || texture != Cache.LastTexture || flags != Cache.LastFlags) {
        PrepareDrawState(texture, flags);
    }
}

//------------------------------------------------------------------------------------------------
// Internal functions: the draw target
//------------------------------------------------------------------------------------------------

static int ChangeBlendMode(int mode, int param)
{
    const int flags = StoreBlendDrawMode(&DrawSettings, mode, param, Cache.FactorRead);
    if (flags < 0) return -1;
    ApplyChangeFlags(flags);
    return 0;
}

static void ChangeColourScale(int red, int green, int blue)
{
    ApplyChangeFlags(StoreDrawColourScale(&DrawSettings, red, green, blue, Cache.FactorRead));
}

// The viewport and scissor rectangle of the draw area, and its matrices.
static void ApplyDrawArea(void)
{
    const DRAW_AREA &area = DrawSettings.Area;
    if (area.Empty) return;
    MakeAreaViewport(&area.Rect, &Target.AreaViewport, &Target.AreaInverse);
    if (!IsDeviceReady()) return;
    const D3DVIEWPORT9 viewport = {(DWORD)area.Rect.Left, (DWORD)area.Rect.Top, (DWORD)(area.Rect.Right - area.Rect.Left),
                                   (DWORD)(area.Rect.Bottom - area.Rect.Top), 0.0f, 1.0f};
    SendViewport(viewport);
    SendScissor(RECT{area.Rect.Left, area.Rect.Top, area.Rect.Right, area.Rect.Bottom});
}

static void SetDrawAreaArguments(int x1, int y1, int x2, int y2)
{
    Target.AreaArgs[0] = x1, Target.AreaArgs[1] = y1, Target.AreaArgs[2] = x2, Target.AreaArgs[3] = y2;
    StoreDrawArea(&DrawSettings, x1, y1, x2, y2);
}

static IDirect3DSurface9 *SurfaceOfTarget(const GRAPH_SOURCE *source)
{
    if (source != nullptr) {
        const TEXTURE_PIECE &piece = source->Pieces[0];
        return piece.MultiSampleSurface != nullptr ? piece.MultiSampleSurface : piece.Surfaces[0];
    }
    return D3D.SubBackBuffer != nullptr ? D3D.SubBackBuffer : D3D.BackBuffer;
}

// The graphic's own depth surface, else the screen's when it covers the target, else none.
static IDirect3DSurface9 *DepthOfTarget(const GRAPH_SOURCE *source, int width, int height)
{
    if (source != nullptr && source->Pieces[0].DepthSurface != nullptr) return source->Pieces[0].DepthSurface;
    if (D3D.DepthSurface != nullptr && GraphicsSettings.ZBufferWidth >= width && GraphicsSettings.ZBufferHeight >= height) {
        return D3D.DepthSurface;
    }
    return nullptr;
}

// A multisampled graphic shows what was drawn into it once it is resolved into its texture.
static void ResolveTarget(const GRAPH_SOURCE *source)
{
    if (source == nullptr) return;
    const TEXTURE_PIECE &piece = source->Pieces[0];
    if (piece.MultiSampleSurface != nullptr && piece.Surfaces[0] != nullptr) {
        D3D.Device->StretchRect(piece.MultiSampleSurface, nullptr, piece.Surfaces[0], nullptr, D3DTEXF_NONE);
    }
}

// No stage may hold the texture drawing is about to go into; the next draw selects its own again.
static void UnbindTargetTexture(const GRAPH_SOURCE *source)
{
    SendTexture(0, nullptr);
    Cache.LastValid = 0;
    if (source == nullptr) return;
    for (DWORD stage = 1; stage < 4; stage++) {
        if (Cache.TextureValid[stage] && Cache.Texture[stage] == source->Pieces[0].Texture) SendTexture(stage, nullptr);
    }
}

static void Reset2DTransforms(int width, int height)
{
    if (Make2DCamera(width, height, &Target.Camera) != 0) return;
    if (!IsDeviceReady()) return;
    D3DMATRIX world, view, projection;
    MAT44F identity;
    MatrixIdentity(&identity);
    static_assert(sizeof(MAT44F) == sizeof(D3DMATRIX), "a matrix is 16 floats");
    memcpy(&world, &identity, sizeof(world));
    memcpy(&view, &Target.Camera.View, sizeof(view));
    memcpy(&projection, &Target.Camera.Projection, sizeof(projection));
    D3D.Device->SetTransform(D3DTS_WORLD, &world);
    D3D.Device->SetTransform(D3DTS_VIEW, &view);
    D3D.Device->SetTransform(D3DTS_PROJECTION, &projection);
}

// Makes target (a screen value, or the graphic whose source is given) the draw target. resolve:
// the previous graphic is still alive and is resolved when multisampled.
static void SwitchDrawTarget(int target, GRAPH_SOURCE *source, int resolve)
{
    int width, height;
    if (source != nullptr) {
        width = source->Width, height = source->Height;
    } else {
        ScreenDrawSize(&width, &height);
    }
    const int sameSize = width == DrawSettings.TargetWidth && height == DrawSettings.TargetHeight;
    // The mask screen is switched off here and on again after the switch once masks exist.
    if (IsDeviceReady()) {
        FlushDrawBatch();
        EndSceneIfBegun();
        UnbindTargetTexture(source);
        if (resolve) ResolveTarget(Target.Source);
        Target.Surface = SurfaceOfTarget(source);
        Target.Depth = DepthOfTarget(source, width, height);
        SelectRenderTargetSurface(Target.Surface, 0);
        NoteTargetViewport();
        SendDepthSurface(Target.Depth);
        DecideWorkTexture(source);
    }
    Target.Source = source;
    Target.Reselect = 0;
    DrawSettings.Target = target;
    DrawSettings.TargetWidth = width;
    DrawSettings.TargetHeight = height;
    StartFrontScreenTimer(target == SCREEN_FRONT);
    if (!sameSize) SetDrawAreaArguments(0, 0, width, height);
    ApplyDrawArea();
    Reset2DTransforms(width, height);
}

// A render-target graphic that can be drawn into: one texture showing the whole source.
static GRAPH_SOURCE *TargetSourceOf(int handle)
{
    GRAPH_HANDLE *record = ReadyGraph(handle);
    if (record == nullptr || record->Source == nullptr) return nullptr;
    GRAPH_SOURCE *source = record->Source;
    if (!source->Params.RenderTarget || source->PieceCount != 1 || record->Rect.X != 0 || record->Rect.Y != 0 ||
        record->Rect.Width != source->Width || record->Rect.Height != source->Height) {
        return nullptr;
    }
    if (source->Params.Hardware && SurfaceOfTarget(source) == nullptr) return nullptr;
    return source;
}

// 1 to go on drawing, 0 when nothing is to be drawn, -1 without a device.
static int BeginDrawCall(void)
{
    if (DrawSettings.NotDrawing || DrawSettings.Area.Empty) return 0;
    if (NeedsActiveWait()) WaitUntilActive();
    if (!IsDeviceReady()) return -1;
    if (Target.Reselect) SwitchDrawTarget(SCREEN_FRONT, nullptr, 0);
    return DrawSettings.Area.Empty ? 0 : 1;
}

//------------------------------------------------------------------------------------------------
// Internal functions: images
//------------------------------------------------------------------------------------------------

static int TextureFlagsOf(const GRAPH_SOURCE *source)
{
    return (source->Params.Alpha ? DRAW_FLAG_TEXTURE_ALPHA : 0) |
           (source->Params.TransColor ? DRAW_FLAG_TEXTURE_TRANS_COLOUR : 0);
}

// One draw entry as a piece of the image, or of its part (cut on the texture coordinates): 1, or
// 0 when the entry lies outside the part.
static int ImagePieceOf(const DRAW_PIECE &entry, const IMAGE_LAYOUT *layout, IMAGE_PIECE *piece)
{
    *piece = IMAGE_PIECE{entry.X, entry.Y, entry.Width, entry.Height, entry.Vertices[0].U, entry.Vertices[0].V,
                         entry.Vertices[3].U, entry.Vertices[3].V};
    if (!layout->HasPart) return 1;
    const IMAGE_RECT &part = layout->Part;
    const int x0 = entry.X > part.Left ? entry.X : part.Left;
    const int y0 = entry.Y > part.Top ? entry.Y : part.Top;
    const int x1 = entry.X + entry.Width < part.Right ? entry.X + entry.Width : part.Right;
    const int y1 = entry.Y + entry.Height < part.Bottom ? entry.Y + entry.Height : part.Bottom;
    if (x0 >= x1 || y0 >= y1) return 0;
    const double du = ((double)piece->U2 - piece->U1) / entry.Width, dv = ((double)piece->V2 - piece->V1) / entry.Height;
    piece->U1 = (float)(entry.Vertices[0].U + (x0 - entry.X) * du);
    piece->U2 = (float)(entry.Vertices[0].U + (x1 - entry.X) * du);
    piece->V1 = (float)(entry.Vertices[0].V + (y0 - entry.Y) * dv);
    piece->V2 = (float)(entry.Vertices[0].V + (y1 - entry.Y) * dv);
    *piece = IMAGE_PIECE{x0 - part.Left, y0 - part.Top, x1 - x0, y1 - y0, piece->U1, piece->V1, piece->U2, piece->V2};
    return 1;
}

static int MakeLayoutQuad(const IMAGE_LAYOUT *layout, const DRAW_PIECE &entry, QUAD_CORNERS *quad)
{
    IMAGE_PIECE piece;
    if (!ImagePieceOf(entry, layout, &piece)) return 0;
    if (layout->Free) return MakePieceFreeQuad(&piece, layout->Width, layout->Height, layout->Corners, quad);
    return MakePieceQuad(&piece, &layout->Placement, &layout->Clip, quad);
}

// The vertices of one textured quad, in the format the blend texture asks for.
static void AppendTexturedQuad(const QUAD_CORNERS *quad, int blendMode, const TEXCOORD_MAP *blendMap)
{
    const TEXCOORD_MAP *work = Cache.ReadsDestination ? &Work.Map : nullptr;
    if (blendMode != 0) {
        void *at = ReserveVertices(VERTEX_FORMAT_2D_BLEND, QV_D3DPT_TRIANGLELIST, 6);
        WriteQuad2DBlend(quad, Cache.VertexColour, DrawSettings.Depth2D, blendMap, work, static_cast<VERTEX_2D_BLEND *>(at));
    } else {
        void *at = ReserveVertices(VERTEX_FORMAT_2D_TEX, QV_D3DPT_TRIANGLELIST, 6);
        WriteQuad2DTex(quad, Cache.VertexColour, DrawSettings.Depth2D, work, static_cast<VERTEX_2D_TEX *>(at));
    }
}

static int EmitImage(GRAPH_HANDLE *record, const IMAGE_LAYOUT *layout, int flags)
{
    BeginDrawScene();
    TEXCOORD_MAP blendMap;
    const int blendMode = ActiveBlendTexture(nullptr, &blendMap);
    // A blend texture deleted since the state was applied leaves the programs without it.
    if (Cache.AppliedValid && Cache.AppliedTextured && blendMode != Cache.AppliedBlendMode) {
        Cache.StateChanged = Cache.BlendChanged = 1;
    }
    const DRAW_PIECE *entries = GraphDrawPieces(record);
    const TEXTURE_PIECE *pieces = record->Source->Pieces;
    for (int i = 0; i < record->DrawCount; i++) {
        QUAD_CORNERS quad;
        if (!MakeLayoutQuad(layout, entries[i], &quad)) continue;
        // A change of texture between pieces flushes the batch through the cache.
        PrepareIfNeeded(pieces[entries[i].PieceIndex].Texture, flags);
        if (Cache.ReadsDestination) CopyTouchedPixels(&quad);
        AppendTexturedQuad(&quad, blendMode, &blendMap);
    }
    return 0;
}

// The pixels the image's quads may touch: 0, or -1 when none.
static int TouchedRectOfImage(GRAPH_HANDLE *record, const IMAGE_LAYOUT *layout, IMAGE_RECT *touched)
{
    const DRAW_PIECE *entries = GraphDrawPieces(record);
    int found = 0;
    for (int i = 0; i < record->DrawCount; i++) {
        QUAD_CORNERS quad;
        IMAGE_RECT rect;
        if (!MakeLayoutQuad(layout, entries[i], &quad) ||
            TouchedRectOfQuads(&quad, 1, &DrawSettings.Area.Rect, &rect) != 0) {
            continue;
        }
        if (!found) {
            *touched = rect;
        } else {
            if (rect.Left < touched->Left) touched->Left = rect.Left;
            if (rect.Top < touched->Top) touched->Top = rect.Top;
            if (rect.Right > touched->Right) touched->Right = rect.Right;
            if (rect.Bottom > touched->Bottom) touched->Bottom = rect.Bottom;
        }
        found = 1;
    }
    return found ? 0 : -1;
}

static void FillTouchedWhite(const IMAGE_RECT &rect);

// Subtraction without the device's blend operation: 1 - d, + s x a, 1 - that.
template <class Draw>
static int DrawSubtracted(const IMAGE_RECT &touched, Draw draw)
{
    const int param = DrawSettings.BlendParam;
    const int red = DrawSettings.ScaleRed, green = DrawSettings.ScaleGreen, blue = DrawSettings.ScaleBlue;
    int result = 0;
    for (const SUBTRACT_PASS &pass : SubtractPasses) {
        ChangeBlendMode(pass.BlendMode, pass.BlendParam == QV_SUBTRACT_APPLICATION_PARAM ? param : pass.BlendParam);
        if (pass.Action == SUBTRACT_RESTORE) continue;
        if (pass.WhiteScale) ChangeColourScale(255, 255, 255);
        if (pass.Action == SUBTRACT_FILL_WHITE) {
            FillTouchedWhite(touched);
        } else {
            result = draw();
        }
        if (pass.WhiteScale) ChangeColourScale(red, green, blue);
    }
    return result;
}

static int DrawImageLayout(GRAPH_HANDLE *record, const IMAGE_LAYOUT *layout, int flags)
{
    GRAPH_SOURCE *source = record->Source;
    // Reading the texture drawing goes into would draw what the device happens to hold.
    if (source == Target.Source && source != nullptr) return -1;
    flags |= TextureFlagsOf(source);
    if (!NeedsSubtractEmulation(DrawSettings.BlendMode, DeviceCaps.NativeBlendOp)) return EmitImage(record, layout, flags);
    IMAGE_RECT touched;
    if (TouchedRectOfImage(record, layout, &touched) != 0) return 0;
    return DrawSubtracted(touched, [&]() { return EmitImage(record, layout, flags); });
}

// The record of an image to draw: null for an invalid or loading handle, a graphic without
// textures (no device, cube maps) or one of no size.
static GRAPH_HANDLE *DrawableGraph(int handle)
{
    GRAPH_HANDLE *record = ReadyGraph(handle);
    if (record == nullptr || record->Source == nullptr || record->DrawCount <= 0) return nullptr;
    if (record->Source->Pieces[GraphDrawPieces(record)[0].PieceIndex].Texture == nullptr) return nullptr;
    return record;
}

// The common steps of the image draws; the layout is filled by place(record).
template <class Place>
static int DrawImageWith(int handle, int trans, int flags, Place place)
{
    const int go = BeginDrawCall();
    if (go <= 0) return go;
    GRAPH_HANDLE *record = DrawableGraph(handle);
    if (record == nullptr) return -1;
    // A graphic that plays a movie updates its frame here once movies exist.
    IMAGE_LAYOUT layout;
    layout.Free = 0;
    layout.HasPart = 0;
    layout.Clip = DrawSettings.Area.Rect;
    const int placed = place(record, &layout);
    if (placed <= 0) return placed;
    return DrawImageLayout(record, &layout, flags | (trans ? DRAW_FLAG_TRANS : 0));
}

//------------------------------------------------------------------------------------------------
// Internal functions: rectangles
//------------------------------------------------------------------------------------------------

static void AppendUntexturedQuad(const QUAD_CORNERS *quad, uint32_t colour)
{
    VERTEX_2D *v = static_cast<VERTEX_2D *>(ReserveVertices(VERTEX_FORMAT_2D, QV_D3DPT_TRIANGLELIST, 6));
    WriteQuad2D(quad, colour, DrawSettings.Depth2D, v);
    if (!Cache.ReadsDestination) return;
    for (int i = 0; i < 6; i++) {
        v[i].U = (float)((double)v[i].X * Work.Map.ScaleX + Work.Map.OffsetX);
        v[i].V = (float)((double)v[i].Y * Work.Map.ScaleY + Work.Map.OffsetY);
    }
}

static int EmitRectangles(const QUAD_CORNERS *quads, int count, uint32_t colour)
{
    BeginDrawScene();
    PrepareIfNeeded(nullptr, DRAW_FLAG_MODULATE_COLOUR);
    for (int i = 0; i < count; i++) {
        if (Cache.ReadsDestination) CopyTouchedPixels(&quads[i]);
        AppendUntexturedQuad(&quads[i], colour);
    }
    return 0;
}

static void FillTouchedWhite(const IMAGE_RECT &rect)
{
    QUAD_CORNERS quad;
    if (MakeRectangleQuads(rect.Left, rect.Top, rect.Right, rect.Bottom, 1, &DrawSettings.Area.Rect, &quad) != 1) return;
    EmitRectangles(&quad, 1, Cache.VertexColour | 0x00FFFFFFu);
}

//------------------------------------------------------------------------------------------------
// Functions: the state cache and the batch
//------------------------------------------------------------------------------------------------

int SetupInitialDrawState(void)
{
    if (D3D.Device == nullptr) return -1;
    // The address modes come through a device start as the cache held them.
    DWORD address[INITIAL_SAMPLERS][3];
    for (int s = 0; s < INITIAL_SAMPLERS; s++) {
        for (int a = 0; a < 3; a++) {
            const int type = D3DSAMP_ADDRESSU + a;
            address[s][a] = Cache.SamplerValid[s][type] ? Cache.Sampler[s][type] : (DWORD)D3DTADDRESS_CLAMP;
        }
    }
    ResetDrawStateCache();
    const D3DMATERIAL9 material = Cache.Material;
    memset(&Cache, 0, sizeof(Cache));
    Cache.Material = material;
    FILTER_STATES filters;
    if (GetFilterStates(DrawSettings.FilterMode, &filters) != 0) GetFilterStates(0, &filters);
    for (DWORD s = 0; s < INITIAL_SAMPLERS; s++) {
        for (int a = 0; a < 3; a++) SendSamplerState(s, (D3DSAMPLERSTATETYPE)(D3DSAMP_ADDRESSU + a), address[s][a]);
        SendSamplerState(s, D3DSAMP_MAGFILTER, (DWORD)filters.MagFilter);
        SendSamplerState(s, D3DSAMP_MINFILTER, (DWORD)filters.MinFilter);
        SendSamplerState(s, D3DSAMP_MIPFILTER, (DWORD)filters.MipFilter);
    }
    SendRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    SendRenderState(D3DRS_LIGHTING, TRUE);
    SendRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT);
    SendRenderState(D3DRS_DITHERENABLE, FALSE);
    SendRenderState(D3DRS_SPECULARENABLE, TRUE);
    SendRenderState(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_MATERIAL);
    SendRenderState(D3DRS_NORMALIZENORMALS, TRUE);
    SendRenderState(D3DRS_FOGENABLE, FALSE);
    SendRenderState(D3DRS_FOGVERTEXMODE, D3DFOG_NONE);
    SendRenderState(D3DRS_FOGCOLOR, 0);
    SendRenderState(D3DRS_FOGSTART, FloatBits(0.0f));
    SendRenderState(D3DRS_FOGEND, FloatBits(1.0f));
    // 2D drawing tests no depth (the 3D drawing turns it on through the cache), and the scissor
    // rectangle is the draw area, which also clips the quads the processor does not cut.
    SendRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
    SendRenderState(D3DRS_SCISSORTESTENABLE, TRUE);
    SendRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    SendRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    D3D.Device->GetMaterial(&Cache.Material);
    Batch = DRAW_BATCH{};
    Target.Surface = D3D.SubBackBuffer != nullptr ? D3D.SubBackBuffer : D3D.BackBuffer;
    Target.Depth = D3D.DepthSurface;
    Target.Source = nullptr;
    Cache.Depth = D3D.DepthSurface;
    Cache.DepthValid = 1;
    Cache.VertexColour = GetVertexColour(&DrawSettings);
    InvalidateDrawState();
    return 0;
}

int ReapplyDrawStateCache(void)
{
    if (!IsDeviceReady()) return -1;
    FlushDrawBatch();
    Cache.Force = 1;
    for (int i = 0; i < CACHED_RENDER_STATES; i++) {
        if (Cache.RenderValid[i]) SendRenderState((D3DRENDERSTATETYPE)i, Cache.Render[i]);
    }
    for (DWORD s = 0; s < CACHED_STAGES; s++) {
        for (int t = 0; t < CACHED_STAGE_STATES; t++) {
            if (Cache.StageValid[s][t]) SendStageState(s, (D3DTEXTURESTAGESTATETYPE)t, Cache.Stage[s][t]);
        }
    }
    for (DWORD s = 0; s < CACHED_SAMPLERS; s++) {
        for (int t = 0; t < CACHED_SAMPLER_STATES; t++) {
            if (Cache.SamplerValid[s][t]) SendSamplerState(s, (D3DSAMPLERSTATETYPE)t, Cache.Sampler[s][t]);
        }
    }
    for (DWORD s = 0; s < CACHED_TEXTURES; s++) {
        if (Cache.TextureValid[s]) SendTexture(s, Cache.Texture[s]);
    }
    if (Cache.FvfValid) SendFvf(Cache.Fvf);
    if (Cache.VertexShaderValid) SendVertexShader(Cache.VertexShader);
    if (Cache.PixelShaderValid) SendPixelShader(Cache.PixelShader);
    if (Cache.FactorValid) D3D.Device->SetPixelShaderConstantF(FACTOR_REGISTER, Cache.Factor, 1);
    if (Cache.DepthValid) SendDepthSurface(Cache.Depth);
    if (Cache.ViewportValid) SendViewport(Cache.Viewport);
    if (Cache.ScissorValid) SendScissor(Cache.Scissor);
    Cache.Force = 0;
    InvalidateDrawState();
    return 0;
}

void ResetDrawStateCache(void)
{
    Batch.Count = 0;
    memset(Cache.Texture, 0, sizeof(Cache.Texture));
    memset(Cache.TextureValid, 0, sizeof(Cache.TextureValid));
    Cache.PixelShader = nullptr;
    Cache.PixelShaderValid = 0;
    Cache.VertexShader = nullptr;
    Cache.VertexShaderValid = 0;
    Cache.Depth = nullptr;
    Cache.DepthValid = 0;
    Cache.LastTexture = nullptr;
    ReleaseWorkTexture();
    Target.Surface = Target.Depth = nullptr;
    Target.Source = nullptr;
    InvalidateDrawState();
}

void InvalidateDrawState(void)
{
    Cache.StateChanged = Cache.BlendChanged = Cache.SamplerChanged = 1;
    Cache.LastValid = 0;
    Cache.AppliedValid = 0;
}

int FlushDrawBatch(void)
{
    if (Batch.Count == 0) return 0;
    const int count = Batch.Count;
    Batch.Count = 0;
    IDirect3DDevice9 *device = D3D.Device;
    if (device == nullptr || !GraphicsFlags.Direct3DReady || Library.EndRequested == 1) return 0;
    BeginSceneIfNeeded();
    const VERTEX_FORMAT_INFO &format = VertexFormats[Batch.Format];
    SendFvf(format.Fvf);
    const int primitives = CountPrimitives(Batch.PrimitiveType, count);
    if (primitives <= 0) return 0;
    // 3D vertices of the batch are in world space already: the world transform is the identity
    // for the call.
    D3DMATRIX world, identity;
    if (Batch.Is3D) {
        MAT44F one;
        MatrixIdentity(&one);
        memcpy(&identity, &one, sizeof(identity));
        device->GetTransform(D3DTS_WORLD, &world);
        device->SetTransform(D3DTS_WORLD, &identity);
    }
    const HRESULT result = device->DrawPrimitiveUP((D3DPRIMITIVETYPE)Batch.PrimitiveType, (UINT)primitives, BatchBuffer,
                                                   (UINT)format.Size);
    if (Batch.Is3D) device->SetTransform(D3DTS_WORLD, &world);
    return SUCCEEDED(result) ? 0 : -1;
}

int BeginDrawScene(void)
{
    if (GraphicsFlags.SceneBegun) return 0;
    BeginSceneIfNeeded();
    Cache.LastValid = 0;
    return GraphicsFlags.SceneBegun ? 0 : -1;
}

int EndDrawScene(void)
{
    FlushDrawBatch();
    EndSceneIfBegun();
    return 0;
}

// A state another unit sets may be one a prepared draw relies on: the next draw prepares its state
// again (the cache still keeps every call that changes nothing from the device).
template <class Send>
static int SetForAnotherUnit(Send send)
{
    if (D3D.Device == nullptr) return -1;
    const int result = send();
    InvalidateDrawState();
    return result;
}

int SetCachedRenderState(D3DRENDERSTATETYPE state, DWORD value)
{
    return SetForAnotherUnit([&] { return SendRenderState(state, value); });
}

int SetCachedTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value)
{
    return SetForAnotherUnit([&] { return SendStageState(stage, type, value); });
}

int SetCachedSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value)
{
    return SetForAnotherUnit([&] { return SendSamplerState(sampler, type, value); });
}

int SetCachedTexture(DWORD stage, IDirect3DBaseTexture9 *texture)
{
    return SetForAnotherUnit([&] { return SendTexture(stage, texture); });
}

int SetCachedPixelShader(IDirect3DPixelShader9 *shader)
{
    return SetForAnotherUnit([&] { return SendPixelShader(shader); });
}

int SetCachedVertexShader(IDirect3DVertexShader9 *shader)
{
    return SetForAnotherUnit([&] { return SendVertexShader(shader); });
}

int SetCachedFvf(DWORD fvf)
{
    return SetForAnotherUnit([&] { return SendFvf(fvf); });
}

//------------------------------------------------------------------------------------------------
// Functions: the draw target
//------------------------------------------------------------------------------------------------

IDirect3DSurface9 *GetDrawTargetSurface(void) { return IsDeviceReady() ? Target.Surface : nullptr; }

int GetDrawTarget(void) { return DrawSettings.Target; }

void GetDrawTargetSize(int *width, int *height)
{
    if (width != nullptr) *width = DrawSettings.TargetWidth;
    if (height != nullptr) *height = DrawSettings.TargetHeight;
}

const CAMERA_2D *GetDrawCamera(void) { return &Target.Camera; }

int ReselectDrawTarget(void)
{
    int target = DrawSettings.Target;
    GRAPH_SOURCE *source = nullptr;
    if (!IsScreenTarget(target)) {
        source = TargetSourceOf(target);
        if (source == nullptr) target = SCREEN_FRONT;
    }
    SwitchDrawTarget(target, source, 0);
    const int *args = Target.AreaArgs;
    SetDrawAreaArguments(args[0], args[1], args[2], args[3]);
    ApplyDrawArea();
    return 0;
}

int ResetDrawSettingsToDefaults(void)
{
    int width, height;
    ScreenDrawSize(&width, &height);
    ResetDrawSettings(&DrawSettings, width, height);
    SetDrawAreaArguments(0, 0, width, height);
    Blend = BLEND_TEXTURE{-1, 0, 0, 0};
    Cache.VertexColour = GetVertexColour(&DrawSettings);
    InvalidateDrawState();
    SwitchDrawTarget(SCREEN_FRONT, nullptr, 0);
    return 0;
}

void OnDrawGraphDeleted(int handle)
{
    if (handle < 0 || handle != DrawSettings.Target) return;
    if (GetCurrentThreadId() == Library.MainThreadId) {
        SwitchDrawTarget(SCREEN_FRONT, nullptr, 0);
        return;
    }
    // The device is the main thread's: the next draw selects the front screen.
    Target.Source = nullptr;
    DrawSettings.Target = SCREEN_FRONT;
    Target.Reselect = 1;
}

int SetDrawBlendTexture(int handle, int mode, int x, int y)
{
    if (handle != -1 && (mode < 0 || mode > 2 || ReadyGraph(handle) == nullptr)) return -1;
    Blend = BLEND_TEXTURE{handle, mode, x, y};
    Cache.StateChanged = Cache.BlendChanged = 1;
    return 0;
}

int GetDrawBlendTexture(int *mode, int *x, int *y)
{
    if (mode != nullptr) *mode = Blend.Mode;
    if (x != nullptr) *x = Blend.X;
    if (y != nullptr) *y = Blend.Y;
    return Blend.Handle;
}

//------------------------------------------------------------------------------------------------
// Public functions: settings
//------------------------------------------------------------------------------------------------

int SetBlendDrawMode(int mode, int param)
{
    if (DrawSettings.NotDrawing) return 0;
    if (ChangeBlendMode(mode, param) != 0) return WriteLogFormat("描画ブレンドモードの値が不正です %d", mode);
    return 0;
}

int SetAlphaTestMode(int mode, int param)
{
    if (DrawSettings.NotDrawing) return 0;
    const int flags = StoreAlphaTestMode(&DrawSettings, mode, param);
    if (flags < 0) return WriteLogFormat("アルファテストモードの値が不正です %d", mode);
    ApplyChangeFlags(flags);
    return 0;
}

int SetDrawColourScale(int red, int green, int blue)
{
    if (DrawSettings.NotDrawing) return 0;
    ChangeColourScale(red, green, blue);
    return 0;
}

int SetDrawFilterMode(int mode)
{
    if (DrawSettings.NotDrawing) return 0;
    const int flags = StoreDrawFilterMode(&DrawSettings, mode);
    if (flags < 0) return WriteLogFormat("描画フィルターモードの値が不正です %d", mode);
    ApplyChangeFlags(flags);
    return 0;
}

int SetDrawMaxAnisotropy(int maxAnisotropy)
{
    if (DrawSettings.NotDrawing) return 0;
    ApplyChangeFlags(StoreDrawMaxAnisotropy(&DrawSettings, maxAnisotropy));
    return 0;
}

int SetDrawClipArea(int x1, int y1, int x2, int y2)
{
    if (DrawSettings.NotDrawing) return 0;
    SetDrawAreaArguments(x1, y1, x2, y2);
    ApplyDrawArea();
    return 0;
}

int SetDraw2DDepth(float depth)
{
    if (DrawSettings.NotDrawing) return 0;
    if (!std::isfinite(depth)) return WriteLog("２Ｄ描画の深度の値が不正です\n");
    DrawSettings.Depth2D = depth;
    return 0;
}

int SetIgnoreTextureColour(int ignore)
{
    if (DrawSettings.NotDrawing) return 0;
    ignore = ignore != 0;
    if (DrawSettings.IgnoreTextureColour == ignore) return 0;
    DrawSettings.IgnoreTextureColour = ignore;
    ApplyChangeFlags(DRAW_CHANGED_STATE | DRAW_CHANGED_BLEND);
    return 0;
}

int SetNotDrawingMode(int notDrawing)
{
    DrawSettings.NotDrawing = notDrawing != 0;
    return 0;
}

int SelectDrawScreen(int target)
{
    if (!GraphicsFlags.Started) return WriteLog("グラフィックスの初期化前に描画先は選択できません\n");
    if (DrawSettings.NotDrawing) return 0;
    if (NeedsActiveWait()) WaitUntilActive();
    GRAPH_SOURCE *source = nullptr;
    if (!IsScreenTarget(target)) {
        source = TargetSourceOf(target);
        if (source == nullptr) return WriteLogFormat("描画先に指定できないグラフィックハンドルです %x", (unsigned)target);
    }
    SwitchDrawTarget(target, source, 1);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: colours
//------------------------------------------------------------------------------------------------

unsigned int MakeColour(int red, int green, int blue)
{
    const COLOR_FORMAT format = ScreenColourFormat();
    return PackScreenColour(&format, red, green, blue);
}

int SplitColour(unsigned int colour, int *red, int *green, int *blue)
{
    const COLOR_FORMAT format = ScreenColourFormat();
    int r, g, b;
    UnpackScreenColour(&format, colour, &r, &g, &b);
    if (red != nullptr) *red = r;
    if (green != nullptr) *green = g;
    if (blue != nullptr) *blue = b;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: images
//------------------------------------------------------------------------------------------------

int DrawImageStretched(int x1, int y1, int x2, int y2, int handle, int trans)
{
    return DrawImageWith(handle, trans, DRAW_FLAG_IMAGE, [&](GRAPH_HANDLE *record, IMAGE_LAYOUT *layout) {
        PlaceImage(x1, y1, x2, y2, record->Rect.Width, record->Rect.Height, &layout->Placement);
        return 1;
    });
}

int DrawImage(int x, int y, int handle, int trans)
{
    return DrawImageWith(handle, trans, DRAW_FLAG_IMAGE, [&](GRAPH_HANDLE *record, IMAGE_LAYOUT *layout) {
        const int w = record->Rect.Width, h = record->Rect.Height;
        PlaceImage(x, y, x + w, y + h, w, h, &layout->Placement);
        return 1;
    });
}

int DrawImageMirrored(int x, int y, int handle, int trans)
{
    return DrawImageWith(handle, trans, DRAW_FLAG_IMAGE, [&](GRAPH_HANDLE *record, IMAGE_LAYOUT *layout) {
        const int w = record->Rect.Width, h = record->Rect.Height;
        PlaceImage(x + w, y, x, y + h, w, h, &layout->Placement);
        return 1;
    });
}

// The part is cut on the processor: the whole image's quads clipped to the part's pixels, so a
// run of glyphs stays in one batch and the draw area is never touched.
int DrawImagePart(int x, int y, int srcX, int srcY, int width, int height, int handle, int trans, int mirror)
{
    return DrawImageWith(handle, trans, DRAW_FLAG_IMAGE, [&](GRAPH_HANDLE *record, IMAGE_LAYOUT *layout) {
        return PlaceImagePart(x, y, srcX, srcY, width, height, record->Rect.Width, record->Rect.Height, mirror,
                              &DrawSettings.Area.Rect, &layout->Placement, &layout->Clip);
    });
}

int DrawImagePartStretchedF(float x1, float y1, float x2, float y2, int srcX, int srcY, int srcWidth, int srcHeight,
                            int handle, int trans)
{
    if (srcWidth <= 0 || srcHeight <= 0) return DrawSettings.NotDrawing ? 0 : -1;
    return DrawImageWith(handle, trans, DRAW_FLAG_IMAGE, [&](GRAPH_HANDLE *record, IMAGE_LAYOUT *layout) {
        const int w = record->Rect.Width, h = record->Rect.Height;
        if (srcX < 0 || srcY < 0 || srcX >= w || srcY >= h) return -1;
        if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) return -1;
        const int right = srcWidth > w - srcX ? w : srcX + srcWidth, bottom = srcHeight > h - srcY ? h : srcY + srcHeight;
        layout->HasPart = 1;
        layout->Part = IMAGE_RECT{srcX, srcY, right, bottom};
        // The corners are pixel edges, as the integer draws' corners (vertex space is 0.5 less);
        // a part cut down to the image keeps the scale the whole part would have had.
        const double left = (double)x1 - 0.5, top = (double)y1 - 0.5;
        layout->Placement = IMAGE_PLACEMENT{(float)left, (float)top,
                                            (float)(left + ((double)x2 - x1) * (right - srcX) / srcWidth),
                                            (float)(top + ((double)y2 - y1) * (bottom - srcY) / srcHeight),
                                            right - srcX, bottom - srcY};
        return 1;
    });
}

int DrawImageQuadF(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int handle,
                   int trans)
{
    return DrawImageWith(handle, trans, 0, [&](GRAPH_HANDLE *record, IMAGE_LAYOUT *layout) {
        const float corners[4][2] = {{x1, y1}, {x2, y2}, {x3, y3}, {x4, y4}};
        for (int i = 0; i < 4; i++) {
            if (!std::isfinite(corners[i][0]) || !std::isfinite(corners[i][1])) return -1;
            layout->Corners[i][0] = corners[i][0] - 0.5f;
            layout->Corners[i][1] = corners[i][1] - 0.5f;
        }
        layout->Free = 1;
        layout->Width = record->Rect.Width;
        layout->Height = record->Rect.Height;
        return 1;
    });
}

//------------------------------------------------------------------------------------------------
// Public functions: rectangles and clearing
//------------------------------------------------------------------------------------------------

int DrawRectangle(int x1, int y1, int x2, int y2, unsigned int colour, int fill)
{
    const int go = BeginDrawCall();
    if (go <= 0) return go;
    QUAD_CORNERS quads[4];
    const int count = MakeRectangleQuads(x1, y1, x2, y2, fill, &DrawSettings.Area.Rect, quads);
    if (count == 0) return 0;
    const COLOR_FORMAT screen = ScreenColourFormat();
    if (!NeedsSubtractEmulation(DrawSettings.BlendMode, DeviceCaps.NativeBlendOp)) {
        return EmitRectangles(quads, count, RectangleVertexColour(&screen, colour, &DrawSettings));
    }
    IMAGE_RECT touched;
    if (TouchedRectOfQuads(quads, count, &DrawSettings.Area.Rect, &touched) != 0) return 0;
    return DrawSubtracted(touched, [&]() {
        return EmitRectangles(quads, count, RectangleVertexColour(&screen, colour, &DrawSettings));
    });
}

int ClearScreen(const RECT *rect)
{
    if (DrawSettings.NotDrawing) return 0;
    if (NeedsActiveWait()) WaitUntilActive();
    // Without Direct3D the memory-image screen is cleared by the memory images once they exist.
    if (!IsDeviceReady()) return -1;
    if (Target.Reselect) SwitchDrawTarget(SCREEN_FRONT, nullptr, 0);
    const int width = DrawSettings.TargetWidth, height = DrawSettings.TargetHeight;
    D3DRECT area = {0, 0, width, height};
    DWORD count = 0;
    if (rect != nullptr && rect->left >= 0 && rect->top >= 0) {
        area.x1 = rect->left < rect->right ? rect->left : rect->right;
        area.x2 = rect->left < rect->right ? rect->right : rect->left;
        area.y1 = rect->top < rect->bottom ? rect->top : rect->bottom;
        area.y2 = rect->top < rect->bottom ? rect->bottom : rect->top;
        if (area.x2 > width) area.x2 = width;
        if (area.y2 > height) area.y2 = height;
        if (area.x1 >= area.x2 || area.y1 >= area.y2) return 0;
        count = 1;
    }
    FlushDrawBatch();
    EndSceneIfBegun();
    // Clear honours the viewport and, while the test is on, the scissor rectangle.
    SendViewport(D3DVIEWPORT9{0, 0, (DWORD)width, (DWORD)height, 0.0f, 1.0f});
    SendScissor(RECT{0, 0, width, height});
    const DWORD flags = D3DCLEAR_TARGET | (Cache.DepthValid && Cache.Depth != nullptr ? D3DCLEAR_ZBUFFER : 0);
    const HRESULT result = D3D.Device->Clear(count, count ? &area : nullptr, flags, BackgroundColour(), 1.0f, 0);
    ApplyDrawArea();
    return SUCCEEDED(result) ? 0 : -1;
}
