// DrawBench: sprites per second through the library's drawing against a raw Direct3D 9 loop in
// the same run, with the same vertex layout (36-byte XYZRHW | DIFFUSE | TEX2 vertices, six a
// sprite as a triangle list), the same batch size (a 64 KB buffer: 303 sprites a DrawPrimitiveUP),
// the same states and the same positions:
// - 32 x 32 sprites with alpha, blended (DrawImage with trans 1);
// - 8 x 16 glyph cells cut from a 256 x 256 texture (DrawImagePart).
// Each round ends when the device has run everything. Then where the library's time goes on the
// processor alone: the handle lookup, the quad and its vertices, and the whole call with the
// batch dropped instead of drawn.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchTimer.h"
#include "QvLib.h"
#include "Windows/QvDraw.h"
#include "Windows/QvGraphics.h"
#include "Windows/QvGraphicsDevice.h"

namespace {

const int SpritesPerRound = 20000;
const int Rounds = 4;        // a measurement
const int Passes = 8;        // measurements, the best counts
const int PerBatch = QV_BATCH_BYTES / (int)sizeof(VERTEX_2D_TEX) / 6;

struct POSITION {
    int X, Y, SrcX, SrcY;
};

// Waits until the device has run everything queued so far.
void FinishDevice(void)
{
    IDirect3DQuery9 *query = nullptr;
    if (FAILED(D3D.Device->CreateQuery(D3DQUERYTYPE_EVENT, &query))) return;
    query->Issue(D3DISSUE_END);
    while (query->GetData(nullptr, 0, D3DGETDATA_FLUSH) == S_FALSE) {
    }
    query->Release();
}

std::vector<POSITION> MakePositions(int width, int height, int cellWidth, int cellHeight)
{
    std::vector<POSITION> positions(SpritesPerRound);
    unsigned state = 12345;
    auto next = [&state](int range) {
        state = state * 1103515245u + 12345u;
        return (int)((state >> 8) % (unsigned)range);
    };
    for (POSITION &p : positions) {
        p = POSITION{next(640 - width), next(480 - height), next(256 / cellWidth) * cellWidth,
                     next(256 / cellHeight) * cellHeight};
    }
    return positions;
}

int MakeGraph(int width, int height)
{
    PIXEL_IMAGE image;
    if (CreateArgb8Image(width, height, &image) != 0) return -1;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint32_t v = (uint32_t)((x + y) * 255 / (width + height)) << 24 | 0x00FF8040u;
            memcpy(image.Pixels + y * image.Pitch + x * 4, &v, 4);
        }
    }
    const int handle = CreateGraphFromPixelImage(&image, nullptr, 0);
    ReleaseImage(&image);
    return handle;
}

// The raw loop: the library's first draw has set the device's states; the loop writes the same
// vertices itself and sends them in batches of the same size.
double RawSprites(IDirect3DTexture9 *texture, const std::vector<POSITION> &positions, int width, int height,
                  float textureWidth, float textureHeight)
{
    static VERTEX_2D_TEX buffer[QV_BATCH_BYTES / sizeof(VERTEX_2D_TEX)];
    IDirect3DDevice9 *device = D3D.Device;
    device->SetTexture(0, texture);
    device->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX2);
    const float du = (float)width / textureWidth, dv = (float)height / textureHeight;
    const double time = NanosecondsPerOperation(Rounds, [&](int) {
        device->BeginScene();
        int count = 0;
        for (const POSITION &p : positions) {
            const float x0 = (float)p.X - 0.5f, y0 = (float)p.Y - 0.5f, x1 = x0 + (float)width, y1 = y0 + (float)height;
            const float u0 = (float)p.SrcX / textureWidth, v0 = (float)p.SrcY / textureHeight, u1 = u0 + du, v1 = v0 + dv;
            VERTEX_2D_TEX *v = &buffer[count * 6];
            v[0] = VERTEX_2D_TEX{x0, y0, 0.2f, 1.0f, 0xFFFFFFFFu, u0, v0, 0, 0};
            v[1] = VERTEX_2D_TEX{x1, y0, 0.2f, 1.0f, 0xFFFFFFFFu, u1, v0, 0, 0};
            v[2] = VERTEX_2D_TEX{x0, y1, 0.2f, 1.0f, 0xFFFFFFFFu, u0, v1, 0, 0};
            v[3] = VERTEX_2D_TEX{x1, y1, 0.2f, 1.0f, 0xFFFFFFFFu, u1, v1, 0, 0};
            v[4] = v[2];
            v[5] = v[1];
            if (++count == PerBatch) {
                device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, (UINT)count * 2, buffer, sizeof(VERTEX_2D_TEX));
                count = 0;
            }
        }
        if (count > 0) device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, (UINT)count * 2, buffer, sizeof(VERTEX_2D_TEX));
        device->EndScene();
        FinishDevice();
    });
    GraphicsFlags.SceneBegun = 0;
    InvalidateDrawState();
    return time / SpritesPerRound;
}

template <typename Draw>
double LibrarySprites(Draw draw)
{
    const double time = NanosecondsPerOperation(Rounds, [&](int) {
        for (int i = 0; i < SpritesPerRound; i++) draw(i);
        EndDrawScene();
        FinishDevice();
    });
    return time / SpritesPerRound;
}

void ReportRate(const char *name, double library, const char *peer, double raw)
{
    printf("%-30s %9.0f sprites/s   %-22s %9.0f sprites/s   library/raw %.2f\n", name, 1e9 / library, peer, 1e9 / raw,
           raw / library);
}

// n draws with every full batch dropped instead of drawn (the flush sends nothing while the
// device is marked not ready): the processor's time per draw.
template <typename Draw>
double WithoutDevice(int n, Draw draw)
{
    auto drop = [] {
        GraphicsFlags.Direct3DReady = 0;
        FlushDrawBatch();
        GraphicsFlags.Direct3DReady = 1;
    };
    const double time = NanosecondsPerOperation(n, [&](int i) {
        draw(i);
        if (i % PerBatch == PerBatch - 1) drop();
    });
    drop();
    return time;
}

// The processor's time per sprite for the parts of a DrawImage call, and whole calls, without the
// device.
void MeasureProcessorShare(int handle, const std::vector<POSITION> &positions, int font,
                           const std::vector<POSITION> &glyphs)
{
    const int n = SpritesPerRound * Rounds;
    volatile uintptr_t sink = 0;
    const double lookup = NanosecondsPerOperation(n, [&](int) {
        sink = sink + (uintptr_t)GetReadyHandleRecord(HANDLE_TYPE_GRAPHIC, handle);
    });
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    const DRAW_PIECE &entry = GraphDrawPieces(record)[0];
    const IMAGE_PIECE piece = {entry.X, entry.Y, entry.Width, entry.Height, entry.Vertices[0].U, entry.Vertices[0].V,
                               entry.Vertices[3].U, entry.Vertices[3].V};
    const IMAGE_RECT clip = {0, 0, 640, 480};
    static VERTEX_2D_TEX vertices[6];
    const double quad = NanosecondsPerOperation(n, [&](int i) {
        const POSITION &p = positions[(size_t)(i % SpritesPerRound)];
        IMAGE_PLACEMENT placement;
        QUAD_CORNERS corners;
        PlaceImage(p.X, p.Y, p.X + 32, p.Y + 32, 32, 32, &placement);
        MakePieceQuad(&piece, &placement, &clip, &corners);
        WriteQuad2DTex(&corners, 0xFFFFFFFFu, 0.2f, nullptr, vertices);
        sink = sink + (uintptr_t)vertices[0].X;
    });
    const double call = WithoutDevice(n, [&](int i) {
        const POSITION &p = positions[(size_t)(i % SpritesPerRound)];
        DrawImage(p.X, p.Y, handle, 1);
    });
    const double part = WithoutDevice(n, [&](int i) {
        const POSITION &p = glyphs[(size_t)(i % SpritesPerRound)];
        DrawImagePart(p.X, p.Y, p.SrcX, p.SrcY, 8, 16, font, 1, 0);
    });
    printf("processor per sprite: handle lookup %.1f ns, quad and vertices %.1f ns, whole DrawImage %.1f ns, "
           "whole DrawImagePart %.1f ns\n",
           lookup, quad, call, part);
}

int Measure(void)
{
    ChangeWindowMode(TRUE);
    SetKeepRunningWhileInactive(1);
    SetScreenMode(640, 480, 32, 0);
    if (InitializeLibrary() != 0 || !IsDirect3DReady()) return 1;
    const int sprite = MakeGraph(32, 32);
    const int font = MakeGraph(256, 256);
    if (sprite < 0 || font < 0) return 1;
    const std::vector<POSITION> sprites = MakePositions(32, 32, 256, 256);
    const std::vector<POSITION> glyphs = MakePositions(8, 16, 8, 16);
    GRAPH_HANDLE *spriteRecord = GetGraphRecord(sprite), *fontRecord = GetGraphRecord(font);
    IDirect3DTexture9 *spriteTexture = spriteRecord->Source->Pieces[0].Texture;
    IDirect3DTexture9 *fontTexture = fontRecord->Source->Pieces[0].Texture;
    const float spriteSide = (float)spriteRecord->Source->Layouts[0].TextureWidth;
    const float fontSide = (float)fontRecord->Source->Layouts[0].TextureWidth;

    // The two take turns and the best round of each counts: the machine's other work (llvmpipe
    // draws on threads of its own) makes single rounds vary by a fifth.
    double raw = 1e30, library = 1e30, rawGlyphs = 1e30, libraryGlyphs = 1e30;
    for (int pass = 0; pass < Passes; pass++) {
        // States as the library sets them for a blended sprite; the raw loop keeps them.
        DrawImage(0, 0, sprite, 1);
        EndDrawScene();
        raw = std::min(raw, RawSprites(spriteTexture, sprites, 32, 32, spriteSide, spriteSide));
        library = std::min(library, LibrarySprites([&](int i) {
                               const POSITION &p = sprites[(size_t)i];
                               DrawImage(p.X, p.Y, sprite, 1);
                           }));
        DrawImagePart(0, 0, 0, 0, 8, 16, font, 1, 0);
        EndDrawScene();
        rawGlyphs = std::min(rawGlyphs, RawSprites(fontTexture, glyphs, 8, 16, fontSide, fontSide));
        libraryGlyphs = std::min(libraryGlyphs, LibrarySprites([&](int i) {
                                     const POSITION &p = glyphs[(size_t)i];
                                     DrawImagePart(p.X, p.Y, p.SrcX, p.SrcY, 8, 16, font, 1, 0);
                                 }));
    }
    ReportRate("DrawImage 32x32 alpha", library, "raw Direct3D 9", raw);
    ReportRate("DrawImagePart 8x16 glyph", libraryGlyphs, "raw Direct3D 9", rawGlyphs);
    MeasureProcessorShare(sprite, sprites, font, glyphs);
    TerminateLibrary();
    return 0;
}

} // namespace

int main()
{
    return Measure();
}
