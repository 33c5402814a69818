// FontBench: cached glyphs per second through PrintStringToHandle (1-bit and antialiased fonts)
// against ID3DXFont (d3dx9, with a sprite so that it batches too) drawing the same Japanese lines
// in the same face and height in the same run, with the pixels each side drew counted (on the
// extended device d3dx9's managed glyph textures fail and it draws nothing, so the benchmark runs
// on the plain device); then the cost
// of a cache miss (rasterised, encoded and sent to the texture, one upload per caching pass)
// against the bare GetGlyphOutlineA calls (size query and bitmap) for the same characters. Each
// round ends when the device has run everything.
#include <d3dx9.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchTimer.h"
#include "QvLib.h"
#include "Windows/QvDraw.h"
#include "Windows/QvFont.h"
#include "Windows/QvGraphicsDevice.h"

namespace {

const int Rounds = 20;
const int Passes = 5;

const char *const Lines[] = {
    "朝の駅は人で混み合い、改札の前には長い列ができていた。電車は五分遅れている。",
    "窓の外では雨が降り始め、傘を持たない学生たちが屋根の下へ急いで走っていった。",
    "図書館の三階には古い地図が並び、港町の通りや橋の名前が細かい字で書かれている。",
    "夕方になると商店街に明かりがともり、焼き魚と味噌汁の匂いが路地まで流れてくる。",
    "山の上の小屋で一晩を過ごし、翌朝は霧の中を歩いて湖のほとりまで下りていった。",
    "新しい机を部屋の隅に置くと、本棚との間にちょうど椅子一つ分の隙間が残った。",
    "祭りの太鼓が遠くから聞こえ、子どもたちは浴衣の袖を揺らしながら坂を駆け上がる。",
    "冬の終わりに庭の梅が咲き、縁側に座った祖母は湯飲みを手に静かに空を見上げた。",
};
const int LineCount = (int)(sizeof(Lines) / sizeof(Lines[0]));

void FinishDevice(void)
{
    FlushDrawBatch();
    IDirect3DQuery9 *query = nullptr;
    if (FAILED(D3D.Device->CreateQuery(D3DQUERYTYPE_EVENT, &query))) return;
    query->Issue(D3DISSUE_END);
    while (query->GetData(nullptr, 0, D3DGETDATA_FLUSH) == S_FALSE) {
    }
    query->Release();
}

int CountCharacters(const char *text)
{
    int count = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; count++) {
        p += ((*p >= 0x81 && *p <= 0x9F) || (*p >= 0xE0 && *p <= 0xFC)) && p[1] ? 2 : 1;
    }
    return count;
}

// Pixels lit on the draw target, to see that both sides really drew.
int CountLitPixels(void)
{
    FinishDevice();
    IDirect3DSurface9 *surface = GetDrawTargetSurface(), *copy = nullptr;
    D3DSURFACE_DESC desc;
    if (surface == nullptr || FAILED(surface->GetDesc(&desc))) return -1;
    if (FAILED(D3D.Device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, &copy,
                                                       nullptr))) {
        return -1;
    }
    int lit = 0;
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(D3D.Device->GetRenderTargetData(surface, copy)) &&
        SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
        for (UINT y = 0; y < desc.Height; y++) {
            const uint32_t *row = reinterpret_cast<const uint32_t *>(static_cast<uint8_t *>(locked.pBits) + y * locked.Pitch);
            for (UINT x = 0; x < desc.Width; x++) lit += (row[x] & 0xFFFFFF) != 0;
        }
        copy->UnlockRect();
    }
    copy->Release();
    return lit;
}

template <typename Body>
double Best(int operations, Body body)
{
    double best = 1e30;
    for (int pass = 0; pass < Passes; pass++) {
        const double ns = NanosecondsPerOperation(1, [&](int) {
            for (int round = 0; round < Rounds; round++) body();
            FinishDevice();
        });
        if (ns < best) best = ns;
    }
    return best / operations;
}

void BenchCachedGlyphs(int font, const char *name)
{
    int glyphs = 0;
    for (const char *line : Lines) glyphs += CountCharacters(line);
    glyphs *= Rounds;
    const unsigned int white = MakeColour(255, 255, 255);
    // Every glyph cached once before the timing.
    for (const char *line : Lines) MeasureStringToHandle(line, -1, font, 0);
    auto drawLibrary = [&] {
        for (int i = 0; i < LineCount; i++) PrintStringToHandle(0, i * 20, Lines[i], white, font, 0, 0);
    };
    ClearScreen(nullptr);
    drawLibrary();
    const int libraryLit = CountLitPixels();
    const double library = Best(glyphs, drawLibrary);
    ID3DXFont *peer = nullptr;
    ID3DXSprite *sprite = nullptr;
    if (FAILED(D3DXCreateFontA(D3D.Device, 16 + GetFontRecord(font)->HeightAdjustment, 0, 600, 1, FALSE,
                               SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, FIXED_PITCH,
                               "ＭＳ ゴシック", &peer)) ||
        FAILED(D3DXCreateSprite(D3D.Device, &sprite))) {
        printf("ID3DXFont is not available\n");
        return;
    }
    for (const char *line : Lines) peer->PreloadTextA(line, -1);
    auto drawPeer = [&] {
        FlushDrawBatch();
        BeginDrawScene();
        SetCachedPixelShader(nullptr);
        SetCachedVertexShader(nullptr);
        sprite->Begin(D3DXSPRITE_ALPHABLEND);
        for (int i = 0; i < LineCount; i++) {
            RECT rect = {0, i * 20, 640, i * 20 + 20};
            peer->DrawTextA(sprite, Lines[i], -1, &rect, DT_NOCLIP, 0xFFFFFFFF);
        }
        sprite->End();
        InvalidateDrawState();
    };
    ClearScreen(nullptr);
    FlushDrawBatch();
    drawPeer();
    const int peerLit = CountLitPixels();
    const double d3dx = Best(glyphs, drawPeer);
    printf("  pixels drawn: library %d, ID3DXFont %d\n", libraryLit, peerLit);
    sprite->Release();
    peer->Release();
    Report(name, library, "cached glyph, ID3DXFont", d3dx);
    printf("  glyphs per second: library %.0f, ID3DXFont %.0f (%.2fx)\n", 1e9 / library, 1e9 / d3dx, d3dx / library);
}

void BenchCacheMiss(int font)
{
    // The distinct characters of the lines, each made to miss by clearing the cache.
    std::vector<std::string> characters;
    for (const char *line : Lines) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(line); *p;) {
            const int length = ((*p >= 0x81 && *p <= 0x9F) || (*p >= 0xE0 && *p <= 0xFC)) && p[1] ? 2 : 1;
            const std::string c(reinterpret_cast<const char *>(p), (size_t)length);
            bool seen = false;
            for (const std::string &s : characters) seen = seen || s == c;
            if (!seen) characters.push_back(c);
            p += length;
        }
    }
    std::string all;
    for (const std::string &c : characters) all += c;
    const int count = (int)characters.size();
    double library = 1e30;
    for (int pass = 0; pass < Passes; pass++) {
        ClearGlyphCache(font);
        const double ns = NanosecondsPerOperation(1, [&](int) {
            MeasureStringToHandle(all.c_str(), -1, font, 0);
            FinishDevice();
        });
        if (ns < library) library = ns;
    }
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, GetFontRecord(font)->Font);
    std::vector<uint8_t> buffer(65536);
    const MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    double gdi = 1e30;
    for (int pass = 0; pass < Passes; pass++) {
        const double ns = NanosecondsPerOperation(1, [&](int) {
            for (const std::string &c : characters) {
                const UINT code = c.size() == 2 ? (UINT)((unsigned char)c[0] << 8 | (unsigned char)c[1]) : (unsigned char)c[0];
                GLYPHMETRICS gm;
                const DWORD size = GetGlyphOutlineA(dc, code, GGO_BITMAP, &gm, 0, nullptr, &identity);
                if (size != GDI_ERROR && size <= buffer.size()) {
                    GetGlyphOutlineA(dc, code, GGO_BITMAP, &gm, size, buffer.data(), &identity);
                }
            }
        });
        if (ns < gdi) gdi = ns;
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    Report("cache miss, CacheGlyphs", library / count, "bare GetGlyphOutlineA", gdi / count);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    ChangeWindowMode(TRUE);
    SetKeepRunningWhileInactive(1);
    SetLogDisabled(1);
    SetScreenMode(640, 480, 32, 0);
    // d3dx9 makes its glyph textures in the managed pool, which the extended device refuses.
    GraphicsSettings.NoExtendedDevice = 1;
    if (InitializeLibrary() != 0 || !IsDirect3DReady()) {
        printf("FontBench: no Direct3D device\n");
        return 1;
    }
    const int font = CreateFontToHandle(nullptr, nullptr, 16, -1, FONTKIND_NORMAL, -1, -1, 0, -1, 0);
    const int smooth = CreateFontToHandle(nullptr, nullptr, 16, -1, FONTKIND_SMOOTH, -1, -1, 0, -1, 0);
    BenchCachedGlyphs(font, "cached glyph, 1-bit");
    BenchCachedGlyphs(smooth, "cached glyph, smooth");
    BenchCacheMiss(font);
    BenchCacheMiss(smooth);
    DeleteFontToHandle(font);
    DeleteFontToHandle(smooth);
    TerminateLibrary();
    return 0;
}
