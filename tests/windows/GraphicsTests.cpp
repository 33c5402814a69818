// Graphic handles on a Direct3D 9 device under Wine: uploads of every kind read back from the
// textures (by drawing each texture into a render target with point sampling, which works for
// every pool) against PIL's decode of the same files, the extended device's staging path and the
// plain device's managed pool giving the same texels; cells written into a larger texture; restore
// after device loss a hundred times over; load jobs whose device calls wait for the main thread;
// sub-graphics, divided graphics, render targets, mipmaps, cube maps, buffers and the memory-image
// path without Direct3D.
//
// The files are made by tests/graphics_fixtures.py in "graphics" of the working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "QvImageDecoders.h"
#include "QvMemory.h"
#include "QvTestSupport.h"
#include "Windows/QvASyncLoad.h"
#include "Windows/QvGraphics.h"
#include "Windows/QvGraphicsDevice.h"

namespace {

//------------------------------------------------------------------------------------------------
// The library, on one kind of device at a time
//------------------------------------------------------------------------------------------------

enum DEVICE_KIND { EXTENDED_DEVICE, PLAIN_DEVICE, NO_DEVICE };
// Indexed by DEVICE_KIND, so the names must stand in the order of the enumerators. The tests use
// them to tell in a failure trace which device was running.
const char *const KindNames[] = {"extended device", "plain device", "no device"};
// Holds the DEVICE_KIND the library was last started on, or -1 while it is not running. UseDevice,
// both TearDown methods and the no-device test rely on it to decide whether there is a library to
// end or clear.
int CurrentKind = -1;

class GraphicsEnvironment : public testing::Environment {
public:
    // Sets up the window before the first start of the library. The start itself is left to
    // UseDevice, because it depends on the kind of device a test asks for.
    void SetUp() override
    {
        ChangeWindowMode(TRUE);
        SetWindowClassName("QvGraphicsTests");
        SetKeepRunningWhileInactive(1);
    }
    void TearDown() override
    {
        // Ends the library that the last test left running. When the no-device test came last, it
        // has already ended the library and set CurrentKind to -1, and nothing is done here.
        if (CurrentKind >= 0) TerminateLibrary();
        CurrentKind = -1;
    }
};
// GoogleTest takes ownership of the environment and deletes it itself. Initialising this constant
// registers the environment before main runs the tests.
const testing::Environment *const Environment = testing::AddGlobalTestEnvironment(new GraphicsEnvironment);

// Starts the library on the kind of device asked for (again only when the kind changes).
void UseDevice(DEVICE_KIND kind)
{
    // Tests that ask for the same kind share one running library, so handles and settings would
    // pass from one test to the next if Graphics::TearDown did not clear them.
    if (CurrentKind == kind) return;
    if (CurrentKind >= 0) TerminateLibrary();
    // Both flags are written on each switch and before InitializeLibrary, so a flag set for the
    // previous kind cannot carry over. Going from NO_DEVICE to PLAIN_DEVICE, for example, clears
    // SoftwareOnly and sets NoExtendedDevice.
    GraphicsSettings.NoExtendedDevice = kind == PLAIN_DEVICE;
    GraphicsSettings.SoftwareOnly = kind == NO_DEVICE;
    ASSERT_EQ(InitializeLibrary(), 0);
    CurrentKind = kind;
    ASSERT_EQ(IsDirect3DReady(), kind != NO_DEVICE ? 1 : 0);
    // A ready Direct3D does not yet tell the two device kinds apart. The DeviceEx pointer does: it
    // is set for the extended device and null for the plain one.
    if (kind == EXTENDED_DEVICE) {
        ASSERT_NE(D3D.DeviceEx, nullptr);
    } else if (kind == PLAIN_DEVICE) {
        ASSERT_EQ(D3D.DeviceEx, nullptr);
    }
}

// Every test leaves the creation settings and the handles as it found them.
class Graphics : public testing::Test {
protected:
    // The handles are deleted only while a library runs, since the no-device test ends it within
    // its own body. The settings are reset in either case, so a test that stopped halfway at a
    // failed assertion does not change the next one.
    void TearDown() override
    {
        if (CurrentKind >= 0) DeleteAllGraphs();
        ResetGraphCreateSettings();
        SetAsyncGraphLoading(0);
        SetKeepGraphRestoreInfo(1);
        SetApplyGraphTransColor(1);
        ResetGraphicsRestoreFunction();
        GraphicsSettings.MaxTextureSideLimit = 0;
    }
};

//------------------------------------------------------------------------------------------------
// Files and expected pixels
//------------------------------------------------------------------------------------------------

std::string ReadBytes(const std::string &path)
{
    // A file that cannot be opened gives an empty string, not an error. ReadExpected catches that
    // by the size of its header.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Texels as 0xAARRGGBB, row by row.
struct TEXELS {
    int Width = 0, Height = 0;
    // Row-major without padding, so a whole row can be copied with one memcpy to the address of
    // its first texel. Index = y * Width + x: in an image 64 wide, (3, 2) is element 131.
    std::vector<uint32_t> Argb;
    uint32_t At(int x, int y) const { return Argb[(size_t)y * Width + x]; }
    uint32_t &At(int x, int y) { return Argb[(size_t)y * Width + x]; }
    bool operator==(const TEXELS &o) const { return Width == o.Width && Height == o.Height && Argb == o.Argb; }
};

// All texels start as 0, transparent black. The readers below return this image unchanged when
// they cannot read anything.
TEXELS MakeTexels(int width, int height)
{
    TEXELS t;
    t.Width = width, t.Height = height;
    t.Argb.assign((size_t)width * height, 0);
    return t;
}

// NAME.rgba of the fixtures (faces one below the other).
TEXELS ReadExpected(const std::string &name)
{
    // The name keeps its own extension, so "rgb255.png" is read from "graphics/rgb255.png.rgba".
    // The file starts with width and height as two 4-byte integers, followed by four bytes per
    // pixel.
    const std::string bytes = ReadBytes("graphics/" + name + ".rgba");
    TEXELS t;
    // A missing or cut-off header yields a 0 x 0 image, which then fails the comparison of widths
    // or of whole images in the tests.
    if (bytes.size() < 8) return t;
    int w, h;
    memcpy(&w, bytes.data(), 4);
    memcpy(&h, bytes.data() + 4, 4);
    t = MakeTexels(w, h);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data()) + 8;
    // The bytes lie in the order red, green, blue, alpha: 10 20 30 FF in hexadecimal becomes
    // 0xFF102030. The alpha byte is made unsigned before the shift, because a value of 128 or more
    // shifted by 24 would run into the sign bit of an int.
    for (size_t i = 0; i < t.Argb.size(); i++, p += 4) t.Argb[i] = (uint32_t)p[3] << 24 | p[0] << 16 | p[1] << 8 | p[2];
    return t;
}

// An image of the library as texels (its first level and face), through the conversion engine.
TEXELS ImageTexels(const PIXEL_IMAGE &image)
{
    PIXEL_IMAGE argb;
    EXPECT_EQ(CreateArgb8Image(image.Width, image.Height, &argb), 0);
    // The conversion gets a local copy of the structure because image is const here. Just the ARGB
    // image made above is released; the source image stays the caller's.
    PIXEL_IMAGE copy = image;
    EXPECT_EQ(BltImageWhole(0, 0, &copy, &argb), 0);
    TEXELS t = MakeTexels(image.Width, image.Height);
    // Copied row by row because the pitch of a library image may be larger than its width times
    // four, while TEXELS has no gap between rows.
    for (int y = 0; y < image.Height; y++) memcpy(&t.At(0, y), argb.Pixels + y * argb.Pitch, (size_t)image.Width * 4);
    ReleaseImage(&argb);
    return t;
}

// The library's own decode of a file, block images expanded.
TEXELS DecodedTexels(const std::string &name)
{
    PIXEL_IMAGE image;
    EXPECT_EQ(LoadImageFile(("graphics\\" + name).c_str(), &image, 0), 0) << name;
    EXPECT_EQ(DecompressBlocks(&image), 0);
    TEXELS t = ImageTexels(image);
    ReleaseImage(&image);
    return t;
}

//------------------------------------------------------------------------------------------------
// Reading textures back
//------------------------------------------------------------------------------------------------

struct VERTEX2D {
    // The member order is the vertex layout of D3DFVF_XYZRHW | D3DFVF_TEX1: position and
    // reciprocal w, then two texture coordinates, 24 bytes in all. Adding or moving a member
    // breaks DrawTexture unless its FVF changes too.
    float X, Y, Z, Rhw, U, V;
};
// As VERTEX2D but with a three-part coordinate, the direction into a cube map. It needs
// D3DFVF_TEXCOORDSIZE3(0) in the FVF, and the stride becomes 28 bytes.
struct VERTEX3D {
    float X, Y, Z, Rhw, U, V, W;
};

// Sets the states that would alter a texel on its way to the target, since the library's own
// drawing may have left others in place. They are not put back afterwards.
void SetCopyStates(IDirect3DDevice9 *device, int level)
{
    // With both shaders null the fixed-function stages set below decide the colour.
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    device->SetRenderState(D3DRS_ZENABLE, FALSE);
    device->SetRenderState(D3DRS_LIGHTING, FALSE);
    device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    // Blending, alpha test and fog would mix, drop or tint pixels. With them off, a texel with
    // alpha 0 still reaches the target with its colour and its alpha.
    device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    device->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    device->SetRenderState(D3DRS_FOGENABLE, FALSE);
    device->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
    device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
    device->SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_POINT);
    // Names the most detailed level the sampler may use. The quad is drawn at the level's own
    // size: level 2 of a 64-wide texture covers 16 pixels, four texels a pixel, which selects
    // level 2, and this bound keeps larger levels out.
    device->SetSamplerState(0, D3DSAMP_MAXMIPLEVEL, (DWORD)level);
    for (D3DSAMPLERSTATETYPE address : {D3DSAMP_ADDRESSU, D3DSAMP_ADDRESSV, D3DSAMP_ADDRESSW}) {
        device->SetSamplerState(0, address, D3DTADDRESS_CLAMP);
    }
    // Colour and alpha are both taken straight from the texture, without the vertex colour, and
    // stage 1 ends the chain. The target therefore receives the sampled value itself.
    device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    device->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
    device->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
    device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
}

// The direction of the texel centre (s, t in -1..1) on a cube face.
void CubeDirection(int face, float s, float t, float *d)
{
    // Faces run in Direct3D's order: +X, -X, +Y, -Y, +Z, -Z. The s axis grows to the right and t
    // downwards, so the top left corner of face 0 (s = -1, t = -1) gives the direction (1, 1, 1).
    switch (face) {
    case 0: d[0] = 1, d[1] = -t, d[2] = -s; break;
    case 1: d[0] = -1, d[1] = -t, d[2] = s; break;
    case 2: d[0] = s, d[1] = 1, d[2] = t; break;
    case 3: d[0] = s, d[1] = -1, d[2] = -t; break;
    case 4: d[0] = s, d[1] = -t, d[2] = 1; break;
    default: d[0] = -s, d[1] = -t, d[2] = -1; break;
    }
}

// Draws level (or a cube face's level) at its own size into an A8R8G8B8 render target and reads
// that back: every texel once, as the texture unit expands it.
TEXELS DrawTexture(IDirect3DBaseTexture9 *texture, int width, int height, int level, int face = -1)
{
    // Uses the library's own device, because a texture can be sampled just by the device that made
    // it. The current target and depth surface are therefore saved before the draw and put back
    // after it.
    IDirect3DDevice9 *device = D3D.Device;
    TEXELS t = MakeTexels(width, height);
    IDirect3DSurface9 *target = nullptr, *copy = nullptr, *oldTarget = nullptr, *oldDepth = nullptr;
    EXPECT_EQ(device->CreateRenderTarget(width, height, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &target, nullptr), D3D_OK);
    EXPECT_EQ(device->CreateOffscreenPlainSurface(width, height, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &copy, nullptr), D3D_OK);
    if (target == nullptr || copy == nullptr) return t;
    // Both getters add a reference to the surface they return. The releases at the end of the
    // function balance them, and a missing depth surface is allowed for by the null check there.
    device->GetRenderTarget(0, &oldTarget);
    device->GetDepthStencilSurface(&oldDepth);
    device->SetRenderTarget(0, target);
    // Direct3D 9 wants the depth surface to be at least as large as the render target. The target
    // here takes the size of the texture, which may exceed the library's depth surface, so none is
    // bound.
    device->SetDepthStencilSurface(nullptr);
    D3DVIEWPORT9 viewport = {0, 0, (DWORD)width, (DWORD)height, 0.0f, 1.0f};
    device->SetViewport(&viewport);
    // Pixels the quad fails to cover keep this colour and show up as mismatches, instead of
    // passing as transparent black.
    device->Clear(0, nullptr, D3DCLEAR_TARGET, 0x12345678, 1.0f, 0);
    SetCopyStates(device, level);
    device->SetTexture(0, texture);
    device->BeginScene();
    // In Direct3D 9 pixel centres lie on whole coordinates, so the quad is moved by half a pixel
    // to bring texel centres onto them. At width 4, pixel 0 gets u = 0.5 / 4 = 0.125, the middle
    // of texel 0. Without the shift the samples fall on texel borders and point sampling may take
    // the neighbour.
    const float x0 = -0.5f, y0 = -0.5f, x1 = width - 0.5f, y1 = height - 0.5f;
    if (face < 0) {
        const VERTEX2D quad[4] = {{x0, y0, 0, 1, 0, 0}, {x1, y0, 0, 1, 1, 0}, {x0, y1, 0, 1, 0, 1}, {x1, y1, 0, 1, 1, 1}};
        device->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
        EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(VERTEX2D)), D3D_OK);
    } else {
        VERTEX3D quad[4];
        for (int corner = 0; corner < 4; corner++) {
            // Bit 0 of the corner chooses right over left and bit 1 bottom over top, the order a
            // triangle strip of two triangles needs.
            const float s = corner & 1 ? 1.0f : -1.0f, tt = corner & 2 ? 1.0f : -1.0f;
            float d[3];
            CubeDirection(face, s, tt, d);
            // The direction's main axis is the same at all four corners and the other two change
            // linearly, so interpolating with Rhw = 1 gives each pixel the direction of its own
            // texel.
            quad[corner] = VERTEX3D{corner & 1 ? x1 : x0, corner & 2 ? y1 : y0, 0, 1, d[0], d[1], d[2]};
        }
        device->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE3(0));
        EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(VERTEX3D)), D3D_OK);
    }
    device->EndScene();
    // The device holds a reference to a bound texture. Unbinding it lets a later deletion of the
    // graphic really free the texture.
    device->SetTexture(0, nullptr);
    // GetRenderTargetData demands a system-memory surface of the same size and format, which is
    // how copy was created. The call waits for the drawing to finish.
    EXPECT_EQ(device->GetRenderTargetData(target, copy), D3D_OK);
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
        for (int y = 0; y < height; y++) {
            // A8R8G8B8 read as a little-endian 32-bit value is already 0xAARRGGBB, so no channel
            // has to be moved. The locked rows are Pitch bytes apart, which can be more than width
            // * 4.
            memcpy(&t.At(0, y), static_cast<uint8_t *>(locked.pBits) + y * locked.Pitch, (size_t)width * 4);
        }
        copy->UnlockRect();
    }
    device->SetRenderTarget(0, oldTarget);
    device->SetDepthStencilSurface(oldDepth);
    if (oldTarget) oldTarget->Release();
    if (oldDepth) oldDepth->Release();
    copy->Release();
    target->Release();
    return t;
}

// A render target's level 0 read with GetRenderTargetData.
TEXELS ReadRenderTarget(IDirect3DSurface9 *surface, int width, int height)
{
    TEXELS t = MakeTexels(width, height);
    IDirect3DSurface9 *copy = nullptr;
    // The format for the copy comes from the surface itself, since GetRenderTargetData does not
    // convert. The rows are then copied at four bytes a texel, so the surface must have a 32-bit
    // format.
    D3DSURFACE_DESC description;
    surface->GetDesc(&description);
    EXPECT_EQ(D3D.Device->CreateOffscreenPlainSurface(width, height, description.Format, D3DPOOL_SYSTEMMEM, &copy, nullptr), D3D_OK);
    EXPECT_EQ(D3D.Device->GetRenderTargetData(surface, copy), D3D_OK);
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
        for (int y = 0; y < height; y++) memcpy(&t.At(0, y), static_cast<uint8_t *>(locked.pBits) + y * locked.Pitch, (size_t)width * 4);
        copy->UnlockRect();
    }
    copy->Release();
    return t;
}

// Gives null for a handle without a record as well as for a record without a source. ReadPieces
// and ComposeImage turn that into an empty result.
GRAPH_SOURCE *SourceOf(int handle)
{
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    return record != nullptr ? record->Source : nullptr;
}

// Every piece's whole texture, level 0 (face 0).
std::vector<TEXELS> ReadPieces(int handle, int level = 0)
{
    std::vector<TEXELS> pieces;
    GRAPH_SOURCE *source = SourceOf(handle);
    if (source == nullptr) return pieces;
    for (int i = 0; i < source->PieceCount; i++) {
        const PIECE_LAYOUT &p = source->Layouts[i];
        IDirect3DBaseTexture9 *texture = source->Pieces[i].Texture;
        // Both sides are halved per level and stop at 1, as Direct3D's own chains do: a 64 x 32
        // texture is 2 x 1 at level 5 and 1 x 1 at level 6.
        pieces.push_back(DrawTexture(texture, std::max(1, p.TextureWidth >> level), std::max(1, p.TextureHeight >> level), level));
    }
    return pieces;
}

// The image of a source put together from the used parts of its pieces.
TEXELS ComposeImage(int handle, const std::vector<TEXELS> &pieces)
{
    GRAPH_SOURCE *source = SourceOf(handle);
    if (source == nullptr) return TEXELS();
    TEXELS image = MakeTexels(source->Width, source->Height);
    // X and Y of a layout say where the piece lies in the whole image; UsedWidth and UsedHeight
    // leave out its padding. An image split over two textures is joined again this way, so it can
    // be compared with a single expected image.
    for (int i = 0; i < source->PieceCount && i < (int)pieces.size(); i++) {
        const PIECE_LAYOUT &p = source->Layouts[i];
        for (int y = 0; y < p.UsedHeight; y++) {
            for (int x = 0; x < p.UsedWidth; x++) image.At(p.X + x, p.Y + y) = pieces[(size_t)i].At(x, y);
        }
    }
    return image;
}

// Returns the image of the whole source, not the rectangle of the handle. A sub-graphic or a
// divided cell therefore gives the same texels as the graphic it shares its source with, which
// several tests build on.
TEXELS ReadGraph(int handle) { return ComposeImage(handle, ReadPieces(handle)); }

// Bits per channel of a texture format (red, green, blue, alpha; 0 for none).
void ChannelBits(D3DFORMAT format, int bits[4])
{
    COLOR_FORMAT f;
    ASSERT_EQ(MakeDirect3DColorFormat((uint32_t)format, &f), 0) << format;
    bits[0] = f.RedBits, bits[1] = f.GreenBits, bits[2] = f.BlueBits, bits[3] = f.AlphaBits;
}

// Whether got (as the texture unit expands a texel) holds want in the format's bits: each channel's
// top bits equal, a missing alpha reading 255.
bool HoldsInFormat(uint32_t got, uint32_t want, const int bits[4])
{
    // The shifts follow the order of bits: red, green, blue, alpha.
    const int shifts[4] = {16, 8, 0, 24};
    for (int c = 0; c < 4; c++) {
        const int g = (int)(got >> shifts[c] & 0xFF), w = (int)(want >> shifts[c] & 0xFF);
        // A colour channel the format lacks is not compared. A missing alpha must read as 255,
        // since the texture unit supplies full alpha for such formats.
        if (bits[c] == 0) {
            if (c == 3 && g != 255) return false;
            continue;
        }
        // The number of low bits the format cannot hold. With 5 bits, 3 are dropped: 0x85 is
        // stored as 16 and expanded to 0x84, and both give 16 after the shift. The limit of 8
        // keeps the shift from going negative for wider channels.
        const int drop = 8 - std::min(bits[c], 8);
        if ((g >> drop) != (w >> drop)) return false;
    }
    return true;
}

// Compares channel by channel with an allowed difference, for block formats and averaged levels
// where decoders may round differently. With the last argument set, the colour of a texel whose
// expected alpha is 0 is ignored, but its alpha still counts.
bool Near(uint32_t got, uint32_t want, int tolerance, bool colourOnlyWhereOpaque)
{
    for (int shift = 0; shift < 32; shift += 8) {
        if (colourOnlyWhereOpaque && shift < 24 && (want >> 24) == 0) continue;
        if (abs((int)(got >> shift & 0xFF) - (int)(want >> shift & 0xFF)) > tolerance) return false;
    }
    return true;
}

// The expected texels of a keyed upload: pixels of the transparent colour get alpha 0.
TEXELS Keyed(TEXELS texels, uint32_t key)
{
    for (uint32_t &t : texels.Argb) {
        // The key is 0xRRGGBB. With key 0 an opaque black pixel 0xFF000000 becomes 0, while pixels
        // of other colours keep their alpha. The image is passed by value, so the caller's copy is
        // not changed.
        if ((t & 0xFFFFFF) == key) t &= 0xFFFFFF;
    }
    return texels;
}

// The column right of and the row below the used part of each piece repeat its edge.
void ExpectPaddingRepeatsTheEdges(int handle, const std::vector<TEXELS> &pieces)
{
    GRAPH_SOURCE *source = SourceOf(handle);
    for (int i = 0; i < source->PieceCount; i++) {
        const PIECE_LAYOUT &p = source->Layouts[i];
        const TEXELS &t = pieces[(size_t)i];
        // The column at UsedWidth is the first one of the padding. It has to equal the last used
        // column, since filtering at the edge of the graphic would otherwise blend in foreign
        // texels.
        if (p.UsedWidth < p.TextureWidth) {
            for (int y = 0; y < p.UsedHeight; y++) {
                ASSERT_EQ(t.At(p.UsedWidth, y), t.At(p.UsedWidth - 1, y)) << "piece " << i << " row " << y;
            }
        }
        if (p.UsedHeight < p.TextureHeight) {
            for (int x = 0; x < p.UsedWidth; x++) {
                ASSERT_EQ(t.At(x, p.UsedHeight), t.At(x, p.UsedHeight - 1)) << "piece " << i << " column " << x;
            }
        }
        // The corner belongs to neither loop above, yet a filtered sample at the bottom right of
        // the image reads it as well.
        if (p.UsedWidth < p.TextureWidth && p.UsedHeight < p.TextureHeight) {
            ASSERT_EQ(t.At(p.UsedWidth, p.UsedHeight), t.At(p.UsedWidth - 1, p.UsedHeight - 1)) << "piece " << i;
        }
    }
}

// What the two devices must agree on: the used parts and the repeated edges of every piece.
std::vector<TEXELS> DefinedTexels(int handle, const std::vector<TEXELS> &pieces)
{
    std::vector<TEXELS> defined;
    GRAPH_SOURCE *source = SourceOf(handle);
    for (int i = 0; i < source->PieceCount; i++) {
        const PIECE_LAYOUT &p = source->Layouts[i];
        // One column and one row of padding are included where there is any: 100 x 60 in a 128 x
        // 64 texture gives 101 x 61, while a full texture keeps its size. Padding further out is
        // left out of the comparison.
        const int w = std::min(p.UsedWidth + 1, p.TextureWidth), h = std::min(p.UsedHeight + 1, p.TextureHeight);
        TEXELS t = MakeTexels(w, h);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) t.At(x, y) = pieces[(size_t)i].At(x, y);
        }
        defined.push_back(t);
    }
    return defined;
}

bool WaitUntilLoaded(const std::vector<int> &handles, int milliseconds = 20000)
{
    // The unsigned difference of two tick counts stays right when the counter wraps round to 0
    // during the wait.
    for (DWORD start = GetTickCount(); GetTickCount() - start < (DWORD)milliseconds;) {
        bool loading = false;
        // CheckGraphLoading gives 1 while a job is pending, 0 when it is done and -1 when the
        // handle is gone. Just 1 keeps the loop waiting, so a failed load ends the wait too and
        // callers check the outcome themselves.
        for (int h : handles) loading = loading || CheckGraphLoading(h) == 1;
        if (!loading) return true;
        // This call is where the main thread serves the device requests of the load jobs. Without
        // it the jobs would block and the wait would run into its time limit.
        ProcessWindowMessages();
        Sleep(1);
    }
    return false;
}

// Searches the whole log so far, so a line written by an earlier test can match as well.
bool LogHas(const std::string &text)
{
    for (const std::string &line : ReadLogLines()) {
        if (LogLineText(line).find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

//------------------------------------------------------------------------------------------------
// Uploads
//------------------------------------------------------------------------------------------------

// One table of uploads, run on the extended device (default pool, staging textures) and on the
// plain device (managed pool): every texel against PIL's decode in the texture format's bits, the
// padding repeating the edges, and the two devices giving the same texels.
TEST_F(Graphics, UploadsMatchTheDecoderOnBothDevices)
{
    struct Case {
        const char *Name;
        const char *File;
        int ColorBits, UseTransColor, MaxSize;
        // An index into TextureFormats, not a format, because the table is filled per device and
        // may differ between the two runs.
        int Slot;
        int Tolerance;    // DXT: the device's decoder against PIL's
        // The number of textures the image is split into. The image 3000 wide needs two when a
        // side may be at most 2048.
        int Pieces;
    };
    const Case cases[] = {
        {"1 x 1", "one.png", 32, 1, 0, AlphaTest32Format, -1, 1},
        {"255 x 255 keyed, 32 bits", "rgb255.png", 32, 1, 0, AlphaTest32Format, -1, 1},
        {"255 x 255 keyed, 16 bits", "rgb255.png", 16, 1, 0, AlphaTest16Format, -1, 1},
        {"255 x 255 opaque, 32 bits", "rgb255.png", 32, 0, 0, Color32Format, -1, 1},
        {"255 x 255 opaque, 16 bits", "rgb255.png", 16, 0, 0, Color16Format, -1, 1},
        {"alpha, 32 bits", "rgba100x60.png", 32, 1, 0, Alpha32Format, -1, 1},
        {"alpha, 16 bits", "rgba100x60.png", 16, 1, 0, Alpha16Format, -1, 1},
        {"3000 x 100 at 2048", "wide3000x100.png", 32, 1, 2048, AlphaTest32Format, -1, 2},
        {"DXT1", "dxt1.dds", 0, 1, 0, Compressed1Format, 8, 1},
        {"DXT2", "dxt2.dds", 0, 1, 0, Compressed2Format, 8, 1},
        {"DXT3", "dxt3.dds", 0, 1, 0, Compressed3Format, 8, 1},
        {"DXT4", "dxt4.dds", 0, 1, 0, Compressed4Format, 8, 1},
        {"DXT5", "dxt5.dds", 0, 1, 0, Compressed5Format, 8, 1},
        {"DXT1 102 x 62 in 128 x 64", "dxt1_102x62.dds", 0, 1, 0, Compressed1Format, 8, 1},
        {"DXT5 100 x 60 in 128 x 64", "dxt5_100x60.dds", 0, 1, 0, Compressed5Format, 8, 1},
    };
    // Filled by the run on the extended device and read by the run on the plain one, with the case
    // name as the key. The order of the devices in the loop below and distinct names matter for
    // that.
    std::map<std::string, std::vector<TEXELS>> firstDevice;
    for (DEVICE_KIND kind : {EXTENDED_DEVICE, PLAIN_DEVICE}) {
        UseDevice(kind);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.Name) + " on the " + KindNames[kind]);
            SetGraphColorBits(c.ColorBits);
            SetUseGraphTransColor(c.UseTransColor);
            SetGraphMaxTextureSize(c.MaxSize);
            const int handle = LoadGraphFile((std::string("graphics\\") + c.File).c_str(), 0);
            ASSERT_GE(handle, 0);
            GRAPH_SOURCE *source = SourceOf(handle);
            ASSERT_EQ(source->Format, TextureFormats[c.Slot]);
            ASSERT_EQ(source->PieceCount, c.Pieces);
            const int managed = source->Pieces[0].Managed;
            // The plain device keeps textures in the managed pool, the extended device does not,
            // so this shows that the upload really took the path meant for the device.
            EXPECT_EQ(managed, kind == PLAIN_DEVICE ? 1 : 0);
            const std::vector<TEXELS> pieces = ReadPieces(handle);
            const TEXELS got = ComposeImage(handle, pieces);
            const std::string name = c.File;
            if (c.Tolerance < 0) {
                int bits[4];
                ChannelBits(source->Format, bits);
                // Key 0 is black, the transparent colour in effect because this test sets none.
                // Without the transparent colour the expected alpha stays as decoded and is then
                // checked against the bits the format has.
                const TEXELS want = c.UseTransColor ? Keyed(ReadExpected(name), 0) : ReadExpected(name);
                ASSERT_EQ(got.Width, want.Width);
                for (int y = 0; y < got.Height; y++) {
                    for (int x = 0; x < got.Width; x++) {
                        ASSERT_TRUE(HoldsInFormat(got.At(x, y), want.At(x, y), bits))
                            << x << "," << y << std::hex << " got " << got.At(x, y) << " want " << want.At(x, y);
                    }
                }
                ExpectPaddingRepeatsTheEdges(handle, pieces);
            } else {
                // PIL reads DXT1, DXT3 and DXT5; DXT2 and DXT4 (alpha 255) against the library's decoder.
                const bool pil = name.find("dxt2") == std::string::npos && name.find("dxt4") == std::string::npos;
                const TEXELS want = pil ? ReadExpected(name) : DecodedTexels(name);
                ASSERT_EQ(got.Width, want.Width);
                for (int y = 0; y < got.Height; y++) {
                    for (int x = 0; x < got.Width; x++) {
                        // Colour is not compared where the expected alpha is 0: a fully
                        // transparent texel may hold different colours in different decoders
                        // without any visible effect.
                        ASSERT_TRUE(Near(got.At(x, y), want.At(x, y), c.Tolerance, true))
                            << x << "," << y << std::hex << " got " << got.At(x, y) << " want " << want.At(x, y);
                    }
                }
            }
            // Taken for the block formats too, so the comparison of the two devices has no
            // tolerance even where the one against the decoder allows 8.
            const std::vector<TEXELS> defined = DefinedTexels(handle, pieces);
            if (kind == EXTENDED_DEVICE) {
                firstDevice[c.Name] = defined;
            } else {
                EXPECT_TRUE(firstDevice[c.Name] == defined) << "the devices disagree";
            }
            DeleteGraph(handle);
        }
        ResetGraphCreateSettings();
    }
}

// A device without DXT5 gets the image decoded into the 32-bit alpha format.
TEST_F(Graphics, Dxt5WithoutDeviceSupportIsExpandedIntoAlpha32)
{
    UseDevice(EXTENDED_DEVICE);
    const D3DFORMAT kept = TextureFormats[Compressed5Format];
    // The loader finds a texture format by its slot, so pointing the DXT5 slot at the alpha format
    // looks to it like a device without DXT5.
    TextureFormats[Compressed5Format] = TextureFormats[Alpha32Format];
    const int handle = LoadGraphFile("graphics\\dxt5.dds", 0);
    // Put back before the first assertion, since a failed ASSERT leaves the test at once and would
    // keep the changed table for the tests that follow.
    TextureFormats[Compressed5Format] = kept;
    ASSERT_GE(handle, 0);
    EXPECT_EQ(SourceOf(handle)->Format, TextureFormats[Alpha32Format]);
    // An exact comparison is possible here because the blocks are expanded by the library on both
    // sides and the 32-bit format loses nothing.
    EXPECT_TRUE(ReadGraph(handle) == DecodedTexels("dxt5.dds"));
}

//------------------------------------------------------------------------------------------------
// Cells inside a larger texture
//------------------------------------------------------------------------------------------------

// A cell written into a texture the way the font cache writes glyphs changes that cell only: the
// texels right of it and below it belong to other cells. At the used edge of a padded texture the
// padding still repeats the edge. On the managed pool and through staging textures alike.
TEST_F(Graphics, TransferImageRectLeavesNeighbourCellsIntact)
{
    for (DEVICE_KIND kind : {EXTENDED_DEVICE, PLAIN_DEVICE}) {
        UseDevice(kind);
        SCOPED_TRACE(KindNames[kind]);
        SetUseGraphAlphaChannel(1);
        // 64 fills its texture exactly; 60 leaves four columns and rows of padding in a 64 x 64
        // texture. The two sizes cover a cell at the texture's border and one at the border of the
        // used part.
        for (int side : {64, 60}) {
            SCOPED_TRACE(side);
            const int handle = MakeBlankGraph(side, side);
            ASSERT_GE(handle, 0);
            PIXEL_IMAGE pattern, cell;
            ASSERT_EQ(CreateArgb8Image(side, side, &pattern), 0);
            for (int y = 0; y < side; y++) {
                // Each texel gets its own value, row in the green byte and column in the blue: x =
                // 3, y = 2 gives 0xFF000203. A texel moved or overwritten by mistake cannot look
                // like its neighbour.
                for (int x = 0; x < side; x++) StorePixelValue(pattern.Pixels + y * pattern.Pitch + x * 4, 4, 0xFF000000u | (uint32_t)(y * 256 + x));
            }
            ASSERT_EQ(TransferPixelImageToGraph(handle, &pattern, nullptr, 0, 0), 0);
            const TEXELS before = ReadPieces(handle)[0];
            ASSERT_EQ(CreateArgb8Image(32, 16, &cell), 0);
            for (int i = 0; i < 32 * 16; i++) StorePixelValue(cell.Pixels + i * 4, 4, 0xFFABCDEFu);
            // A 16 x 16 cell at (16, 16), taken from (8, 0) of the cell image; then one at the right edge.
            const IMAGE_RECT from = {8, 0, 24, 16};
            ASSERT_EQ(TransferImageRect(handle, &cell, nullptr, &from, 16, 16), 0);
            // Ends exactly at the used edge. At side 60 it covers columns 44 to 59, and column 60
            // in rows 40 to 55 must take the cell's colour as well. At side 64 it covers columns
            // 48 to 63 and no padding exists.
            ASSERT_EQ(TransferImageRect(handle, &cell, nullptr, &from, side - 16, 40), 0);
            const TEXELS after = ReadPieces(handle)[0];
            // The loops run over the whole texture, not just the used part, so a write that strays
            // into the padding is found too.
            for (int y = 0; y < 64; y++) {
                for (int x = 0; x < 64; x++) {
                    const bool first = x >= 16 && x < 32 && y >= 16 && y < 32;
                    const bool second = x >= side - 16 && x < side && y >= 40 && y < 56;
                    const bool padding = side < 64 && x == side && y >= 40 && y < 56;
                    const uint32_t want = first || second || padding ? 0xFFABCDEFu : before.At(x, y);
                    ASSERT_EQ(after.At(x, y), want) << x << "," << y;
                }
            }
            ReleaseImage(&pattern);
            ReleaseImage(&cell);
            DeleteGraph(handle);
        }
        SetUseGraphAlphaChannel(0);
    }
}

// In a mipmapped texture a cell changes, at each lower level, exactly the texels made only of the
// cell's own pixels; the texels around it keep what they had.
TEST_F(Graphics, CellsInMipmappedTexturesChangeOnlyTheirOwnTexels)
{
    for (DEVICE_KIND kind : {EXTENDED_DEVICE, PLAIN_DEVICE}) {
        UseDevice(kind);
        SCOPED_TRACE(KindNames[kind]);
        SetUseGraphAlphaChannel(1);
        // -1 asks for the full chain, which for 64 x 64 is seven levels: 64, 32, 16, 8, 4, 2 and
        // 1.
        SetGraphMipLevels(-1);
        const int handle = MakeBlankGraph(64, 64);
        ASSERT_GE(handle, 0);
        PIXEL_IMAGE pattern, cell;
        ASSERT_EQ(CreateArgb8Image(64, 64, &pattern), 0);
        // The multiplication wraps at 32 bits and scatters the values, so neighbouring pixels
        // differ widely. A lower-level texel averaged again from the wrong pixels would then show
        // a clear change.
        for (int i = 0; i < 64 * 64; i++) StorePixelValue(pattern.Pixels + i * 4, 4, 0xFF000000u | (uint32_t)(i * 2654435761u >> 8));
        ASSERT_EQ(TransferPixelImageToGraph(handle, &pattern, nullptr, 0, 0), 0);
        std::vector<TEXELS> before;
        for (int level = 0; level < 7; level++) before.push_back(ReadPieces(handle, level)[0]);
        ASSERT_EQ(CreateArgb8Image(16, 16, &cell), 0);
        for (int i = 0; i < 16 * 16; i++) StorePixelValue(cell.Pixels + i * 4, 4, 0xFF204060u);
        const IMAGE_RECT whole = {0, 0, 16, 16};
        // The cell covers columns 20 to 35 and rows 16 to 31. Its left edge is a multiple of 4 but
        // not of 8, so from level 3 on some texels mix the cell with its surroundings.
        ASSERT_EQ(TransferImageRect(handle, &cell, nullptr, &whole, 20, 16), 0);
        for (int level = 0; level < 7; level++) {
            SCOPED_TRACE(level);
            const TEXELS after = ReadPieces(handle, level)[0];
            const int size = 1 << level;
            for (int y = 0; y < after.Height; y++) {
                for (int x = 0; x < after.Width; x++) {
                    // A texel at this level covers size pixels each way and changes only if all of
                    // them lie in the cell. At level 2 these are columns 5 to 8 and rows 4 to 7,
                    // at level 3 column 3 in rows 2 and 3, and from level 4 on none.
                    const bool inside = x * size >= 20 && (x + 1) * size <= 36 && y * size >= 16 && (y + 1) * size <= 32;
                    ASSERT_EQ(after.At(x, y), inside ? 0xFF204060u : before[(size_t)level].At(x, y)) << x << "," << y;
                }
            }
        }
        ReleaseImage(&pattern);
        ReleaseImage(&cell);
        DeleteGraph(handle);
        ResetGraphCreateSettings();
    }
}

//------------------------------------------------------------------------------------------------
// Device loss
//------------------------------------------------------------------------------------------------

// Graphics of every origin come back identical after every restore, a hundred times over, while
// their handles stay valid and no handle or block is left over; handles marked to go with the
// device are gone after the first restart and their lost flags are set.
TEST_F(Graphics, RestoreBringsEveryGraphicBackAHundredTimes)
{
    for (DEVICE_KIND kind : {EXTENDED_DEVICE, PLAIN_DEVICE}) {
        UseDevice(kind);
        SCOPED_TRACE(KindNames[kind]);
        std::vector<int> handles;
        handles.push_back(LoadGraphFile("graphics\\rgb255.png", 0));
        const std::string bytes = ReadBytes("graphics/rgba100x60.png");
        handles.push_back(LoadGraphMemory(bytes.data(), (int)bytes.size(), nullptr, 0, 1));
        PIXEL_IMAGE image;
        ASSERT_EQ(LoadImageFile("graphics\\key64x32.png", &image, 0), 0);
        handles.push_back(CreateGraphFromPixelImage(&image, nullptr, 1));
        ReleaseImage(&image);
        SetGraphTransColor(0xFF00FF);
        SetGraphTransColorToAlpha(1);
        // The same file is loaded twice with different ways of choosing the transparent colour, by
        // value here and by the top left pixel below. The settings have been changed by the time
        // of the restore, so each handle must come back with its own.
        handles.push_back(LoadGraphFile("graphics\\key64x32.png", 0));
        SetGraphTransColorToAlpha(0);
        SetGraphLeftUpTransColor(1);
        handles.push_back(LoadGraphFile("graphics\\key64x32.png", 0));
        ResetGraphCreateSettings();
        // Shares the source of the first graphic, so the restore meets one source with two
        // handles.
        handles.push_back(CreateSubGraph(10, 10, 30, 20, handles[0]));
        int cells[8];
        ASSERT_EQ(LoadDividedGraphFile("graphics\\rgb64x32.png", 8, 4, 2, 16, 16, cells, 0), 0);
        handles.insert(handles.end(), cells, cells + 8);
        handles.push_back(LoadGraphFile("graphics\\dxt5.dds", 0));
        SetGraphMaxTextureSize(2048);
        handles.push_back(LoadGraphFile("graphics\\wide3000x100.png", 0));
        SetGraphMaxTextureSize(0);
        SetGraphMipLevels(-1);
        // The mipmapped graphic has to stay the last in the list, because its level 2 is read
        // through handles.back() below.
        handles.push_back(LoadGraphFile("graphics\\rgb64x32.png", 0));
        SetGraphMipLevels(1);
        for (int h : handles) ASSERT_GE(h, 0);

        int lostOnDevice = -1, lostKept = -1;
        const int goes = LoadGraphFile("graphics\\one.png", 0);
        ASSERT_EQ(SetGraphDeleteOnDeviceLoss(goes, 1), 0);
        // The library keeps the address and writes 1 to it when the handle goes. The variable must
        // therefore stay alive as long as the handle does.
        ASSERT_EQ(SetGraphLostFlag(goes, &lostOnDevice), 0);
        ASSERT_EQ(SetGraphLostFlag(handles[0], &lostKept), 0);
        EXPECT_EQ(lostOnDevice, 0);

        std::vector<TEXELS> reference;
        // References are read from the textures before the first loss, not from the files, so each
        // later round is compared with what the original load produced, keyed pixels included.
        for (int h : handles) reference.push_back(ReadGraph(h));
        const std::vector<TEXELS> referenceLevel2 = ReadPieces(handles.back(), 2);

        int blocks = -1;
        for (int round = 0; round < 100; round++) {
            SCOPED_TRACE(round);
            // Rounds 0, 25, 50 and 75 restart the whole graphics system. The others release and
            // rebuild just the textures, which is quicker and still runs the restore of each
            // handle.
            if (round % 25 == 0) {
                ASSERT_EQ(RestoreGraphicsSystem(), 0);    // the device itself goes and comes back
                ASSERT_TRUE(IsDirect3DReady());
            } else {
                // The order matters: the textures are released first, then created again empty,
                // and then the handles fill them with their pixels.
                ASSERT_EQ(ReleaseDeviceTextures(), 0);
                ASSERT_EQ(RecreateDeviceTextures(), 0);
                ASSERT_EQ(RestoreGraphicHandles(), 0);
            }
            // Both effects belong to the first loss. After it the handle no longer exists, so
            // later rounds have nothing more to check for it.
            if (round == 0) {
                EXPECT_EQ(CheckGraphLoading(goes), -1) << "deleted with the device";
                EXPECT_EQ(lostOnDevice, 1);
            }
            EXPECT_EQ(lostKept, 0);
            for (size_t i = 0; i < handles.size(); i++) {
                ASSERT_EQ(CheckGraphLoading(handles[i]), 0) << i;
                // Reading back each graphic in each round would be slow. The first is read each
                // time, the rest in every tenth round, while all handles are checked for being
                // valid in each.
                if (round % 10 == 0 || i == 0) {
                    ASSERT_TRUE(ReadGraph(handles[i]) == reference[i]) << "graphic " << i;
                }
            }
            if (round % 10 == 0) {
                ASSERT_TRUE(ReadPieces(handles.back(), 2) == referenceLevel2) << "mip level 2";
            }
            // The count is taken in round 1, after one full restart and one lighter restore, so
            // blocks allocated once on the way are already included. Later rounds of both kinds
            // must give exactly this number.
            if (round == 1) blocks = MemLiveBlockCount();
            if (round > 1) {
                ASSERT_EQ(MemLiveBlockCount(), blocks) << "blocks left over";
            }
        }
        EXPECT_EQ(HandleTypeTables[HANDLE_TYPE_GRAPHIC].Count, (int)handles.size());
        EXPECT_TRUE(LogHas(u8"グラフィックの復帰が完了しました"));
        DeleteAllGraphs();
        // An ordinary deletion sets the lost flag too. The 0 seen during the rounds therefore
        // shows that the handle itself was kept through the losses, not deleted and made anew.
        EXPECT_EQ(lostKept, 1);
    }
}

// With a restore callback the restart calls it instead of reloading, and the application brings
// the pixels back itself; without restore information a blank graphic still has its textures.
TEST_F(Graphics, RestoreCallbackReplacesTheReload)
{
    UseDevice(EXTENDED_DEVICE);
    const int file = LoadGraphFile("graphics\\rgb64x32.png", 0);
    SetKeepGraphRestoreInfo(0);
    // Loaded while restore information is switched off, so the library has no record of how to
    // fetch its pixels again. It can come back only through the callback.
    const int unkept = LoadGraphFile("graphics\\rgb64x32.png", 0);
    SetKeepGraphRestoreInfo(1);
    const int blank = MakeBlankGraph(32, 32);
    ASSERT_GE(file, 0);
    ASSERT_GE(unkept, 0);
    ASSERT_GE(blank, 0);
    const TEXELS reference = ReadGraph(file);
    // Static, because a lambda without captures is needed to pass as a plain function pointer and
    // it cannot use ordinary locals. The values are assigned separately below so that a repeated
    // run of the test starts afresh.
    static int calls, handle;
    calls = 0;
    handle = unkept;
    SetGraphicsRestoreFunction([] {
        calls++;
        ReloadGraphFile("graphics\\rgb64x32.png", handle, 0);
    });
    ASSERT_EQ(RestoreGraphicsSystem(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ReadGraph(unkept) == reference) << "reloaded by the callback";
    // No one draws into the blank graphic again, so only the existence of its texture is checked,
    // not its contents.
    ASSERT_NE(SourceOf(blank)->Pieces[0].Texture, nullptr);
    // With the callback gone, the second restart falls back to the library's own reload, which
    // uses the information kept with the first graphic.
    ResetGraphicsRestoreFunction();
    ASSERT_EQ(RestoreGraphicsSystem(), 0);
    EXPECT_TRUE(ReadGraph(file) == reference) << "reloaded by the library";
    EXPECT_EQ(ReloadGraphFile("graphics\\rgb255.png", file, 0), -1) << "another size";
}

//------------------------------------------------------------------------------------------------
// Load jobs
//------------------------------------------------------------------------------------------------

// Asynchronous loads return at once; their jobs decode on the load threads but every device call
// waits for the main thread, so without pumping they stay pending. Deleted while queued or while
// running, they leave nothing behind; the others end up as the same texels as loads made at once.
TEST_F(Graphics, AsyncLoadsWaitForTheMainThreadAndMayBeDeletedMidway)
{
    for (DEVICE_KIND kind : {EXTENDED_DEVICE, PLAIN_DEVICE}) {
        UseDevice(kind);
        SCOPED_TRACE(KindNames[kind]);
        const char *files[] = {"graphics\\rgb64x32.png", "graphics\\rgba100x60.png", "graphics\\key64x32.png",
                               "graphics\\dxt1.dds"};
        // Loaded before asynchronous loading is switched on, so these are the finished results of
        // direct loads. Their order is that of files, which the checks below use as an index.
        std::vector<TEXELS> reference;
        for (const char *file : files) {
            const int h = LoadGraphFile(file, 0);
            reference.push_back(ReadGraph(h));
            DeleteGraph(h);
        }
        // The graphics the library holds itself (the fonts' caches) go first, as the end's
        // DeleteAllGraphs takes them too.
        DeleteAllGraphs();
        // Taken before any job exists. The test compares with it at the end, after the jobs are
        // done and all handles are deleted.
        const int blocks = MemLiveBlockCount();
        const std::string memory = ReadBytes("graphics/rgba100x60.png");
        SetAsyncGraphLoading(1);

        // One load alone: the job blocks in its first device request until the main thread serves it.
        const int single = LoadGraphFile(files[0], 0);
        ASSERT_GE(single, 0);
        EXPECT_EQ(CheckGraphLoading(single), 1);
        EXPECT_EQ(QueryGraphSize(single, nullptr, nullptr), -1) << "a pending handle refuses calls";
        // The main thread sleeps without handling messages, which gives the load thread time to
        // decode and reach its first device call but not to get past it.
        Sleep(300);
        ASYNCLOAD_STATS stats;
        GetAsyncLoadStats(&stats);
        EXPECT_EQ(CheckGraphLoading(single), 1);
        // Exactly one request, since a job cannot issue its second before the first has been
        // served.
        EXPECT_EQ(stats.Requests, 1) << "waiting for the main thread";
        ASSERT_TRUE(WaitUntilLoaded({single}));
        EXPECT_TRUE(ReadGraph(single) == reference[0]);

        std::vector<int> kept, deleted;
        // Three patterns overlap: each fifth load comes from memory, each third is deleted at
        // once, and messages are handled on each seventh. Of the 60 loads, 20 are deleted here and
        // 40 are kept for now, in differing states of progress.
        for (int i = 0; i < 60; i++) {
            const int h = i % 5 == 4 ? LoadGraphMemory(memory.data(), (int)memory.size(), nullptr, 0, 0)
                                     : LoadGraphFile(files[i % 4], 0);
            ASSERT_GE(h, 0);
            if (i % 3 == 0) {
                ASSERT_EQ(DeleteGraph(h), 0) << "deleted while queued";
                deleted.push_back(h);
            } else {
                kept.push_back(h);
            }
            if (i % 7 == 0) ProcessWindowMessages();
        }
        // Some of these are running by now: the deletion waits for them, serving their requests.
        for (size_t i = 0; i < kept.size(); i += 4) {
            ASSERT_EQ(DeleteGraph(kept[i]), 0);
            deleted.push_back(kept[i]);
            // The slot is marked instead of removed, because the check below finds a handle's load
            // number by its place in this list.
            kept[i] = -1;
        }
        std::vector<int> remaining;
        for (int h : kept) {
            if (h >= 0) remaining.push_back(h);
        }
        ASSERT_TRUE(WaitUntilLoaded(remaining));
        for (int h : deleted) EXPECT_EQ(CheckGraphLoading(h), -1);
        // i counts the loads and n the places in kept, which skip the multiples of 3. Load 4 is
        // thus place 2, after loads 1 and 2, and as 4 % 5 is 4 it came from memory and must match
        // reference[1].
        for (int i = 0, n = 0; i < 60; i++) {
            if (i % 3 == 0) continue;
            const int h = kept[(size_t)n++];
            if (h < 0) continue;
            const TEXELS &want = i % 5 == 4 ? reference[1] : reference[(size_t)(i % 4)];
            ASSERT_TRUE(ReadGraph(h) == want) << "load " << i;
        }
        // Blank graphics and reloads into an existing handle run as jobs too.
        const int blank = MakeBlankGraph(40, 30);
        ASSERT_GE(blank, 0);
        ASSERT_EQ(ReloadGraphFile(files[2], single, 0), 0) << "another file of the same size";
        // Here the call returns 0 because the sizes are compared later, inside the job. The same
        // mismatch in a direct reload gives -1 at once, as the restore callback test shows.
        ASSERT_EQ(ReloadGraphFile("graphics\\rgb255.png", remaining[0], 0), 0) << "queued; the job finds the sizes differ";
        ASSERT_TRUE(WaitUntilLoaded({blank, single, remaining[0]}));
        int w = 0, h = 0;
        EXPECT_EQ(QueryGraphSize(blank, &w, &h), 0);
        EXPECT_EQ(w, 40);
        EXPECT_TRUE(ReadGraph(single) == reference[2]);
        // Differs from a failed first load, which deletes its handle: a reload works on a graphic
        // that was already complete, and that stays usable.
        EXPECT_EQ(CheckGraphLoading(remaining[0]), 0) << "a failed reload keeps its handle";
        // Switched off before the final clean-up, which then has to leave neither a job nor a
        // block behind on this device before the next one is started.
        SetAsyncGraphLoading(0);
        DeleteAllGraphs();
        EXPECT_EQ(GetAsyncLoadCount(), 0);
        EXPECT_EQ(MemLiveBlockCount(), blocks) << "blocks left over by the jobs";
    }
}

// A job that fails (a file that is no image) deletes its handle, and its source goes with it.
TEST_F(Graphics, FailedLoadJobDeletesItsHandle)
{
    UseDevice(EXTENDED_DEVICE);
    const int blocks = MemLiveBlockCount();
    SetAsyncGraphLoading(1);
    const std::string garbage(1000, 'x');
    const int handle = LoadGraphMemory(garbage.data(), (int)garbage.size(), nullptr, 0, 0);
    // The contents are not examined before the call returns, so even garbage yields a handle. The
    // failure becomes visible later through CheckGraphLoading.
    ASSERT_GE(handle, 0);
    // Limited to 2000 rounds of about a millisecond, so a job that never ends makes the check
    // below fail instead of hanging the run.
    for (int i = 0; i < 2000 && CheckGraphLoading(handle) != -1; i++) {
        ProcessWindowMessages();
        Sleep(1);
    }
    EXPECT_EQ(CheckGraphLoading(handle), -1);
    const int missing = LoadGraphFile("graphics\\missing.png", 0);
    ASSERT_TRUE(WaitUntilLoaded({missing}));
    SetAsyncGraphLoading(0);
    EXPECT_EQ(CheckGraphLoading(missing), -1);
    EXPECT_TRUE(LogHas(u8"がありません"));
    EXPECT_EQ(MemLiveBlockCount(), blocks);
}

//------------------------------------------------------------------------------------------------
// Sub-graphics, blank graphics, render targets
//------------------------------------------------------------------------------------------------

// Sub-graphics share the source: their rectangles are clipped to it, one at the source's edge
// fails, deleting one of two sharers keeps the texels and deleting both frees them. Divided cells
// show their parts of the image; their draw lists cover exactly their rectangles.
TEST_F(Graphics, SubGraphsAndDividedGraphsShareTheirSource)
{
    UseDevice(EXTENDED_DEVICE);
    const int blocks = MemLiveBlockCount();
    const int base = LoadGraphFile("graphics\\rgb64x32.png", 0);
    ASSERT_GE(base, 0);
    const TEXELS image = ReadGraph(base);
    int w = 0, h = 0;
    // A sub-graphic must start inside its source. In a 64 x 32 image the last allowed column is 63
    // and the last row 31, and negative positions are refused, not clipped.
    EXPECT_EQ(CreateSubGraph(64, 0, 1, 1, base), -1) << "x at the width";
    EXPECT_EQ(CreateSubGraph(0, 32, 1, 1, base), -1);
    EXPECT_EQ(CreateSubGraph(-1, 0, 1, 1, base), -1);
    // The size is cut at the source's edge: 64 - 60 = 4 columns and 32 - 20 = 12 rows remain of
    // the 10 x 30 asked for.
    const int clipped = CreateSubGraph(60, 20, 10, 30, base);
    ASSERT_EQ(QueryGraphSize(clipped, &w, &h), 0);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 12);
    // Positions count from the parent's rectangle, not from the source: 60 + 1 = 61 and 20 + 2 =
    // 22. The width is cut again to 64 - 61 = 3, while all 8 rows fit.
    const int inner = CreateSubGraph(1, 2, 8, 8, clipped);
    GRAPH_HANDLE *record = GetGraphRecord(inner);
    EXPECT_EQ(record->Rect.X, 61);
    EXPECT_EQ(record->Rect.Y, 22);
    EXPECT_EQ(record->Rect.Width, 3);
    EXPECT_EQ(record->Source, SourceOf(base));
    EXPECT_EQ(record->DrawCount, 1);
    EXPECT_EQ(GraphDrawPieces(record)[0].TextureX, 61);
    // Vertex 3 lies on the right edge of the clipped rectangle, column 64 of a texture 64 wide, so
    // its coordinate is exactly 1. A width that had not been clipped would give more.
    EXPECT_FLOAT_EQ(GraphDrawPieces(record)[0].Vertices[3].U, 64 / 64.f);

    // The handles hold the source together, so it does not matter which goes first: the graphic
    // that was loaded can be deleted before those cut from it.
    ASSERT_EQ(DeleteGraph(base), 0);
    EXPECT_TRUE(ReadGraph(inner) == image) << "the texels stay while a sharer lives";
    ASSERT_EQ(DeleteGraph(clipped), 0);
    ASSERT_EQ(DeleteGraph(inner), 0);
    EXPECT_EQ(MemLiveBlockCount(), blocks) << "the last sharer frees the source";

    int cells[8];
    // A grid of 4 x 2 has 8 cells, so 9 are too many. In the next call five cells of 16 need 80
    // columns, but the image has 64.
    EXPECT_EQ(LoadDividedGraphFile("graphics\\rgb64x32.png", 9, 4, 2, 16, 16, cells, 0), -1) << "more cells than the grid";
    EXPECT_EQ(LoadDividedGraphFile("graphics\\rgb64x32.png", 8, 5, 2, 16, 16, cells, 0), -1) << "wider than the image";
    ASSERT_EQ(LoadDividedGraphFile("graphics\\rgb64x32.png", 8, 4, 2, 16, 16, cells, 0), 0);
    for (int i = 0; i < 8; i++) {
        GRAPH_HANDLE *cell = GetGraphRecord(cells[i]);
        // The cells run along the rows: number 5 is column 1 of row 1, at (16, 16).
        EXPECT_EQ(cell->Rect.X, (i % 4) * 16);
        EXPECT_EQ(cell->Rect.Y, (i / 4) * 16);
        EXPECT_EQ(cell->RestoreX, cell->Rect.X);
        EXPECT_EQ(cell->Source, SourceOf(cells[0]));
    }
    EXPECT_TRUE(ReadGraph(cells[5]) == image);
    EXPECT_EQ(HandleTypeTables[HANDLE_TYPE_GRAPHIC].Count, 8) << "the whole image's handle is gone";
}

// Render targets start cleared, fill with a colour, and take images through a system-memory
// surface; blank graphics have the creation settings' format.
TEST_F(Graphics, RenderTargetsAndBlankGraphs)
{
    for (DEVICE_KIND kind : {EXTENDED_DEVICE, PLAIN_DEVICE}) {
        UseDevice(kind);
        SCOPED_TRACE(KindNames[kind]);
        const int target = MakeRenderTargetGraph(100, 60, 1);
        ASSERT_GE(target, 0);
        GRAPH_SOURCE *source = SourceOf(target);
        EXPECT_EQ(source->Format, TextureFormats[DrawAlpha32Format]);
        EXPECT_EQ(source->Layouts[0].TextureWidth, 100) << "render targets keep their size";
        // Borrowed from the source and not released here. It is the surface of level 0, which
        // ReadRenderTarget can copy directly.
        IDirect3DSurface9 *surface = source->Pieces[0].Surfaces[0];
        TEXELS t = ReadRenderTarget(surface, 100, 60);
        for (uint32_t v : t.Argb) ASSERT_EQ(v, 0u);
        // The arguments are red, green, blue and alpha, each limited to 0 to 255: 300 becomes 255,
        // 128 is 0x80 and -5 becomes 0, which together make 0x00FF0080.
        ASSERT_EQ(ClearRenderTargetGraph(target, 300, 0, 128, -5), 0);
        t = ReadRenderTarget(surface, 100, 60);
        for (uint32_t v : t.Argb) ASSERT_EQ(v, 0x00FF0080u) << "clamped";
        PIXEL_IMAGE image;
        ASSERT_EQ(LoadImageFile("graphics\\rgba100x60.png", &image, 0), 0);
        ASSERT_EQ(TransferPixelImageToGraph(target, &image, nullptr, 0, 0), 0);
        // Both formats have eight bits in each channel, so the image must arrive exactly, with the
        // cleared colour fully replaced.
        EXPECT_TRUE(ReadRenderTarget(surface, 100, 60) == ReadExpected("rgba100x60.png"));
        ReleaseImage(&image);

        const int blank = MakeBlankGraph(300, 20);
        ASSERT_GE(blank, 0);
        EXPECT_EQ(ClearRenderTargetGraph(blank, 1, 2, 3, 4), 0) << "not a render target: left as it is";
        // An ordinary texture is rounded up to a power of two, 300 to 512, unlike the render
        // target above, which stays at 100.
        EXPECT_EQ(SourceOf(blank)->Layouts[0].TextureWidth, 512);
        EXPECT_EQ(SourceOf(blank)->Format, TextureFormats[GraphicsSettings.ColorBits == 32 ? AlphaTest32Format : AlphaTest16Format]);
        DeleteAllGraphs();
    }
}

//------------------------------------------------------------------------------------------------
// Mipmaps and cube maps
//------------------------------------------------------------------------------------------------

// Each level is the 2 x 2 box of the one above; an image smaller than its texture is first
// extended to the texture's size by repeating its last column and row.
TEST_F(Graphics, MipmapLevelsHalveTheImage)
{
    for (DEVICE_KIND kind : {EXTENDED_DEVICE, PLAIN_DEVICE}) {
        UseDevice(kind);
        SetGraphMipLevels(-1);
        SetUseGraphTransColor(0);
        SetGraphColorBits(32);
        for (const char *file : {"rgb64x32.png", "rgb255.png"}) {
            SCOPED_TRACE(std::string(file) + " on the " + KindNames[kind]);
            const int handle = LoadGraphFile((std::string("graphics\\") + file).c_str(), 0);
            ASSERT_GE(handle, 0);
            const GRAPH_SOURCE *source = SourceOf(handle);
            const int tw = source->Layouts[0].TextureWidth, th = source->Layouts[0].TextureHeight;
            const TEXELS image = ReadExpected(file);
            // The number of levels follows the sides of the image, not those of the texture, which
            // for the 255 x 255 file is larger.
            EXPECT_EQ(source->MipLevels, CountMipLevels(image.Width, image.Height)) << "the image's chain";
            TEXELS want = MakeTexels(tw, th);
            for (int y = 0; y < th; y++) {
                // Positions past the image take its last column or row, which builds the extended
                // image that the averaging starts from.
                for (int x = 0; x < tw; x++) want.At(x, y) = image.At(std::min(x, image.Width - 1), std::min(y, image.Height - 1));
            }
            for (int level = 0; level < source->MipLevels; level++) {
                SCOPED_TRACE(level);
                const TEXELS got = ReadPieces(handle, level)[0];
                ASSERT_EQ(got.Width, want.Width);
                ASSERT_EQ(got.Height, want.Height);
                for (size_t i = 0; i < got.Argb.size(); i++) {
                    // Alpha is forced to 255 on both sides because the opaque format holds none.
                    // One step of difference is allowed for rounding in the averages.
                    ASSERT_TRUE(Near(got.Argb[i] | 0xFF000000u, want.Argb[i] | 0xFF000000u, 1, false)) << i;
                }
                TEXELS next = MakeTexels(std::max(1, want.Width / 2), std::max(1, want.Height / 2));
                for (int y = 0; y < next.Height; y++) {
                    for (int x = 0; x < next.Width; x++) {
                        uint32_t v = 0;
                        for (int shift = 0; shift < 32; shift += 8) {
                            int sum = 0;
                            for (int k = 0; k < 4; k++) {
                                // Bit 0 of k picks the right texel and bit 1 the lower one. The
                                // limit matters when a side is already 1: in a 2 x 1 level both
                                // rows become row 0, so its two texels each count twice.
                                const int sx = std::min(2 * x + (k & 1), want.Width - 1);
                                const int sy = std::min(2 * y + (k >> 1), want.Height - 1);
                                sum += (int)(want.At(sx, sy) >> shift & 0xFF);
                            }
                            // The division drops the remainder: 10, 11, 11 and 11 add up to 43 and
                            // give 10, where rounding would give 11. The tolerance above covers
                            // that.
                            v |= (uint32_t)(sum / 4) << shift;
                        }
                        next.At(x, y) = v;
                    }
                }
                // The next level is computed from the expected texels, not from those read back,
                // so a wrong level in the texture cannot make the following ones look right.
                want = next;
            }
            DeleteGraph(handle);
        }
        ResetGraphCreateSettings();
    }
}

// Loads a cube map on each device and reads its six faces by direction, which shows that the faces
// are in the right order and not turned or mirrored.
TEST_F(Graphics, CubeMapFacesHoldTheirImages)
{
    const TEXELS want = ReadExpected("cube16.dds");
    for (DEVICE_KIND kind : {EXTENDED_DEVICE, PLAIN_DEVICE}) {
        UseDevice(kind);
        SCOPED_TRACE(KindNames[kind]);
        SetUseCubeMapGraph(1);
        const int cube = LoadGraphFile("graphics\\cube16.dds", 0);
        ASSERT_GE(cube, 0);
        GRAPH_SOURCE *source = SourceOf(cube);
        ASSERT_NE(source->Pieces[0].CubeTexture, nullptr);
        for (int face = 0; face < 6; face++) {
            const TEXELS got = DrawTexture(source->Pieces[0].CubeTexture, 16, 16, 0, face);
            for (int y = 0; y < 16; y++) {
                // The expected image holds the six 16 x 16 faces below each other, 16 x 96 in all,
                // so row y of a face is row face * 16 + y there.
                for (int x = 0; x < 16; x++) ASSERT_EQ(got.At(x, y), want.At(x, face * 16 + y)) << face << ":" << x << "," << y;
            }
        }
        EXPECT_EQ(LoadGraphFile("graphics\\rgb64x32.png", 0), -1) << "a cube graphic needs six faces";
        // Cleared before the next device is tried, and before the end of the test, because the
        // setting makes loads of ordinary images fail.
        SetUseCubeMapGraph(0);
        DeleteGraph(cube);
    }
}

//------------------------------------------------------------------------------------------------
// Buffers, no device, errors
//------------------------------------------------------------------------------------------------

TEST_F(Graphics, VertexAndIndexBuffersKeepTheirContentsOverDeviceLoss)
{
    UseDevice(EXTENDED_DEVICE);
    const int vertices = CreateVertexBufferHandle(10);
    const int indices = CreateIndexBufferHandle(6, 16);
    ASSERT_GE(vertices, 0);
    ASSERT_GE(indices, 0);
    // Indices of 8 bits are refused, as are buffers without elements; Direct3D 9 knows index
    // formats of 16 and 32 bits.
    EXPECT_EQ(CreateIndexBufferHandle(6, 8), -1);
    EXPECT_EQ(CreateVertexBufferHandle(0), -1);
    ASSERT_NE(GetVertexBuffer(vertices), nullptr);
    ASSERT_NE(GetIndexBuffer(indices), nullptr);
    std::vector<uint8_t> data(GRAPH_VERTEX_SIZE * 3);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7);
    // The buffer has 10 vertices, so 8 + 3 goes one past the end and is refused as a whole. Two
    // from the same place end exactly at 10 and are accepted below.
    EXPECT_EQ(WriteVertexBuffer(vertices, 8, 3, data.data()), -1) << "past the end";
    EXPECT_EQ(WriteVertexBuffer(vertices, -1, 1, data.data()), -1);
    ASSERT_EQ(WriteVertexBuffer(vertices, 8, 2, data.data()), 0);
    const uint16_t quad[6] = {0, 1, 2, 2, 1, 3};
    ASSERT_EQ(WriteIndexBuffer(indices, 0, 6, quad), 0);
    EXPECT_EQ(WriteIndexBuffer(vertices, 0, 1, quad), -1) << "a vertex buffer is no index buffer";
    // The contents come from a copy in system memory, which is what survives the loss. Vertex 8
    // starts at byte 8 * GRAPH_VERTEX_SIZE.
    const uint8_t *kept = static_cast<const uint8_t *>(GetBufferContents(vertices));
    EXPECT_EQ(memcmp(kept + 8 * GRAPH_VERTEX_SIZE, data.data(), 2 * GRAPH_VERTEX_SIZE), 0);
    ASSERT_EQ(ReleaseDeviceTextures(), 0);
    // Between release and rebuild there is no device buffer, although the handle stays valid, so a
    // caller has to expect null here.
    EXPECT_EQ(GetVertexBuffer(vertices), nullptr);
    ASSERT_EQ(RecreateDeviceTextures(), 0);
    EXPECT_NE(GetVertexBuffer(vertices), nullptr);
    EXPECT_NE(GetIndexBuffer(indices), nullptr);
    EXPECT_EQ(memcmp(GetBufferContents(indices), quad, sizeof(quad)), 0);
    EXPECT_EQ(DeleteHandle(vertices), 0);
    EXPECT_EQ(DeleteHandle(indices), 0);
}

// Without Direct3D a source is a memory image holding the pixels.
TEST_F(Graphics, WithoutADeviceGraphicsAreMemoryImages)
{
    UseDevice(NO_DEVICE);
    SetUseGraphTransColor(0);
    const int handle = LoadGraphFile("graphics\\rgb64x32.png", 0);
    ASSERT_GE(handle, 0);
    GRAPH_SOURCE *source = SourceOf(handle);
    // With no textures there are no pieces, so ReadGraph would find nothing. The pixels are read
    // from SoftImage instead.
    EXPECT_EQ(source->PieceCount, 0);
    EXPECT_TRUE(source->Params.Software);
    const TEXELS got = ImageTexels(source->SoftImage), want = ReadExpected("rgb64x32.png");
    int bits[4] = {8, 8, 8, 0};
    // The memory image follows the colour depth in use, so the comparison takes the channel bits
    // of a 16-bit or a 32-bit format. Neither has alpha, which makes HoldsInFormat require 255.
    ChannelBits(source->SoftImage.Format.BytesPerPixel == 2 ? D3DFMT_R5G6B5 : D3DFMT_X8R8G8B8, bits);
    for (size_t i = 0; i < got.Argb.size(); i++) ASSERT_TRUE(HoldsInFormat(got.Argb[i], want.Argb[i], bits)) << i;
    const int sub = CreateSubGraph(8, 8, 8, 8, handle);
    EXPECT_GE(sub, 0);
    int w = 0, h = 0;
    EXPECT_EQ(QueryGraphSize(sub, &w, &h), 0);
    EXPECT_EQ(w, 8);
    DeleteAllGraphs();
    TerminateLibrary();
    // The library has been ended in the line before, so this tells TearDown to leave the handles
    // alone and makes the next UseDevice start afresh.
    CurrentKind = -1;
    GraphicsSettings.SoftwareOnly = 0;
}

// A DIB becomes a graphic (its alpha from a second DIB's red channel) and comes back after a
// restore from the copy kept of it.
TEST_F(Graphics, BitmapsBecomeGraphics)
{
    UseDevice(EXTENDED_DEVICE);
    PIXEL_IMAGE image, alphaImage;
    ASSERT_EQ(LoadImageFile("graphics\\rgb64x32.png", &image, 0), 0);
    ASSERT_EQ(LoadImageFile("graphics\\key64x32.png", &alphaImage, 0), 0);
    BITMAPINFO *info = nullptr, *alphaInfo = nullptr;
    void *bits = nullptr, *alphaBits = nullptr;
    ASSERT_EQ(ConvertImageToDib(&image, &info, &bits), 0);
    ASSERT_EQ(ConvertImageToDib(&alphaImage, &alphaInfo, &alphaBits), 0);
    const int handle = CreateGraphFromBitmap(info, bits, alphaInfo, alphaBits);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(SourceOf(handle)->Format, TextureFormats[Alpha32Format]);
    const TEXELS colour = ReadExpected("rgb64x32.png"), alpha = ReadExpected("key64x32.png");
    TEXELS want = colour;
    // Moves the red byte of the second image into the alpha byte: a pixel 0xFFFF00FF there has red
    // 0xFF and makes the result opaque, whatever its green, blue and own alpha are.
    for (size_t i = 0; i < want.Argb.size(); i++) want.Argb[i] = (want.Argb[i] & 0xFFFFFF) | (alpha.Argb[i] >> 16 & 0xFF) << 24;
    EXPECT_TRUE(ReadGraph(handle) == want);
    // Both bitmaps and both images are released before the restart, so the restored pixels cannot
    // come from the caller's memory.
    ReleaseDib(info, bits);
    ReleaseDib(alphaInfo, alphaBits);
    ReleaseImage(&image);
    ReleaseImage(&alphaImage);
    ASSERT_EQ(RestoreGraphicsSystem(), 0);
    EXPECT_TRUE(ReadGraph(handle) == want) << "from the kept copy";
    EXPECT_EQ(CreateGraphFromBitmap(nullptr, nullptr, nullptr, nullptr), -1);
}

// Calls with wrong arguments must return -1, leave valid graphics alone and, as the block count at
// the end shows, hold on to no memory.
TEST_F(Graphics, BadArgumentsFailCleanly)
{
    UseDevice(EXTENDED_DEVICE);
    const int blocks = MemLiveBlockCount();
    int w = 0, h = 0;
    // The value -2 stands for the screen and is a valid argument here, unlike the other negative
    // values below.
    EXPECT_EQ(QueryGraphSize(-2, &w, &h), 0);
    EXPECT_EQ(w, GraphicsSettings.ScreenWidth);
    EXPECT_EQ(h, GraphicsSettings.ScreenHeight);
    EXPECT_EQ(LoadGraphFile("graphics\\missing.png", 0), -1);
    // Checked in two parts because the message names the path between them. Two different lines of
    // the log would satisfy it as well.
    EXPECT_TRUE(LogHas(u8"画像ファイル ") && LogHas(u8"missing.png がありません"));
    EXPECT_EQ(LoadGraphFile(nullptr, 0), -1);
    EXPECT_EQ(LoadGraphMemory(nullptr, 10, nullptr, 0, 0), -1);
    EXPECT_EQ(LoadGraphMemory("abc", 3, nullptr, 0, 0), -1);
    EXPECT_EQ(MakeBlankGraph(0, 10), -1);
    EXPECT_EQ(MakeBlankGraph(10, QV_IMAGE_MAX_SIDE + 1), -1);
    EXPECT_EQ(CreateGraphFromPixelImage(nullptr, nullptr, 0), -1);
    PIXEL_IMAGE image, small;
    ASSERT_EQ(CreateArgb8Image(8, 8, &image), 0);
    ASSERT_EQ(CreateArgb8Image(4, 4, &small), 0);
    EXPECT_EQ(CreateGraphFromPixelImage(&image, &small, 0), -1) << "an alpha image of another size";
    const int handle = CreateGraphFromPixelImage(&image, nullptr, 0);
    ASSERT_GE(handle, 0);
    // A negative position is refused outright, while the next call, with 4 x 4 pixels at (2, 2) of
    // an 8 x 8 graphic, lies inside it and succeeds.
    EXPECT_EQ(TransferPixelImageToGraph(handle, &image, nullptr, -1, 0), -1);
    EXPECT_EQ(TransferPixelImageToGraph(handle, &small, nullptr, 2, 2), 0) << "what fits of the image";
    // Covers a negative number, zero, the number after a live handle and the live handle with two
    // higher bits set. The last has a correct low part, so a lookup by index alone would wrongly
    // accept it.
    for (int bad : {-1, 0, handle + 1, handle | (3 << 26)}) {
        EXPECT_EQ(QueryGraphSize(bad, &w, &h), -1) << bad;
        EXPECT_EQ(DeleteGraph(bad), -1) << bad;
        EXPECT_EQ(SetGraphDeleteOnDeviceLoss(bad, 1), -1) << bad;
        EXPECT_EQ(CreateSubGraph(0, 0, 1, 1, bad), -1) << bad;
        EXPECT_EQ(TransferPixelImageToGraph(bad, &image, nullptr, 0, 0), -1) << bad;
    }
    // Refused settings: 24 is not among the colour depths, and -1, the full chain, is the lowest
    // number of mip levels.
    EXPECT_EQ(SetGraphColorBits(24), -1);
    EXPECT_EQ(SetGraphMipLevels(-2), -1);
    EXPECT_EQ(SetRenderTargetGraphFormat(3, 8, 0), -1);
    ReleaseImage(&image);
    ReleaseImage(&small);
    // Deleted by hand before the count, since TearDown would do it only after the comparison.
    DeleteGraph(handle);
    EXPECT_EQ(MemLiveBlockCount(), blocks);
}
