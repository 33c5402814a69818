// The Direct3D 9 device as the library sets it up: the log of the device, its caps and its formats
// against what Direct3D itself reports, the fall-backs of the format choice and of the device
// creation through a stand-in driver, multisampling, the depth buffer, the colour-conversion
// volume, the restart, the software-only mode, the display modes, display changes, the full
// screen, and (on a 16-bit X display, see tests/CMakeLists.txt) the 16-bit desktop.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d9.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "QvTestSupport.h"
#include "Windows/QvGraphicsDevice.h"
#include "Windows/QvLibrary.h"
#include "Windows/QvScreenMode.h"
#include "Windows/QvWindow.h"

namespace {

//------------------------------------------------------------------------------------------------
// The log and a stand-in driver
//------------------------------------------------------------------------------------------------

std::vector<std::string> LogTexts(void)
{
    // Every call reads the log afresh, so the list is a snapshot. A test that makes the library
    // write more must call this again, as the restore test does after the restart, or it will
    // search a list without the new lines.
    std::vector<std::string> texts;
    for (const std::string &line : ReadLogLines()) texts.push_back(LogLineText(line));
    return texts;
}

// Compares whole lines, so text that is only the beginning of a line is not found; the tests with
// varying numbers use a prefix check instead. Returns -1 when nothing matches, which tests also
// use to prove that a line was not written. A start index after an earlier hit limits the search
// to what was logged later.
int IndexOf(const std::vector<std::string> &texts, const std::string &text, int from = 0)
{
    for (int i = from; i < (int)texts.size(); i++) {
        if (texts[(size_t)i] == text) return i;
    }
    return -1;
}

// Tests expect exactly 1 rather than "found", so a line written twice by a repeated start-up step
// fails just like a missing one.
int CountOf(const std::vector<std::string> &texts, const std::string &text)
{
    return (int)std::count(texts.begin(), texts.end(), text);
}

// Builds at most 511 bytes of text and cuts the rest off. The Japanese lines take about three
// bytes a character in UTF-8, so long ones fill the buffer sooner than they look. The arguments go
// through a C variable argument list: a std::string must be passed as its c_str().
std::string Format(const char *format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// A device creation the stand-in saw.
struct Attempt {
    bool Extended, Hardware;
    UINT Width, Height;
    D3DFORMAT Format = D3DFMT_UNKNOWN;    // seen, not compared
    // The format is left out on purpose of the comparison: an expected list with four values per
    // entry holds D3DFMT_UNKNOWN there, while a recorded attempt has the real back buffer format.
    // The test that cares about the format reads the field itself.
    bool operator==(const Attempt &other) const
    {
        return Extended == other.Extended && Hardware == other.Hardware && Width == other.Width &&
               Height == other.Height;
    }
};

// GoogleTest picks this up to print attempts when two lists differ, for example "Ex sw 640x480";
// without it the failure would show raw bytes. It has to stay in the namespace of the type to be
// found.
std::ostream &operator<<(std::ostream &out, const Attempt &a)
{
    return out << (a.Extended ? "Ex " : "plain ") << (a.Hardware ? "hw " : "sw ") << a.Width << "x" << a.Height;
}

// What the stand-in driver refuses; everything else goes to the real one.
struct FakeDriver {
    // The usage is compared for equality, not as a mask: {0, X8R8G8B8} refuses that format as a
    // plain texture and still lets it through as a render target.
    std::vector<std::pair<DWORD, D3DFORMAT>> RefusedTextures;    // usage, format
    std::vector<D3DFORMAT> RefusedDepths;
    // May be empty, which refuses nothing. It sees an attempt after it has been recorded, so
    // refused ones are in the list too.
    std::function<bool(const Attempt &)> RefuseDevice;
    UINT MaxTextureWidth = ~0u;                                   // ~0: as the device says
    // Zero is a real answer here, an adapter without such modes, so "not replaced" needs a
    // negative value.
    int R5G6B5Modes = -1;                                         // -1: as the adapter says
    std::vector<Attempt> Attempts;
} Fake;

// The refusals are looked up before the real driver is asked, whatever the adapter format and
// resource type are. A refused format therefore stays refused on a 16-bit and on a 32-bit desktop
// alike, and everything not listed keeps the real answer.
HRESULT FakeCheckDeviceFormat(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat, DWORD usage,
                              D3DRESOURCETYPE resourceType, D3DFORMAT format)
{
    for (const auto &refused : Fake.RefusedTextures) {
        if (refused.first == usage && refused.second == format) return D3DERR_NOTAVAILABLE;
    }
    return DefaultDirect3DCalls.CheckDeviceFormat(direct3D, adapter, type, adapterFormat, usage, resourceType, format);
}

// Refuses by depth format alone, for any pairing of adapter and target format.
HRESULT FakeCheckDepthStencilMatch(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                                   D3DFORMAT targetFormat, D3DFORMAT depthFormat)
{
    for (D3DFORMAT refused : Fake.RefusedDepths) {
        if (refused == depthFormat) return D3DERR_NOTAVAILABLE;
    }
    return DefaultDirect3DCalls.CheckDepthStencilMatch(direct3D, adapter, type, adapterFormat, targetFormat, depthFormat);
}

// Shared by both creation functions, so that plain and extended attempts end up in one list in the
// order they were made. That order is what the fall-back tests compare.
bool RefuseAttempt(bool extended, DWORD flags, const D3DPRESENT_PARAMETERS *parameters)
{
    // Hardware is derived from the absence of the software flag, so any creation without that flag
    // counts as hardware. Size and format are copied now, because the caller may change the same
    // parameters for its next attempt.
    Attempt attempt = {extended, (flags & D3DCREATE_SOFTWARE_VERTEXPROCESSING) == 0, parameters->BackBufferWidth,
                       parameters->BackBufferHeight, parameters->BackBufferFormat};
    Fake.Attempts.push_back(attempt);
    return Fake.RefuseDevice && Fake.RefuseDevice(attempt);
}

// On refusal the real driver is never called and the output pointer is left as the caller set it.
HRESULT FakeCreateDevice(IDirect3D9 *direct3D, UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                         D3DPRESENT_PARAMETERS *parameters, IDirect3DDevice9 **device)
{
    if (RefuseAttempt(false, flags, parameters)) return D3DERR_NOTAVAILABLE;
    return DefaultDirect3DCalls.CreateDevice(direct3D, adapter, type, focus, flags, parameters, device);
}

HRESULT FakeCreateDeviceEx(IDirect3D9Ex *direct3D, UINT adapter, D3DDEVTYPE type, HWND focus, DWORD flags,
                           D3DPRESENT_PARAMETERS *parameters, D3DDISPLAYMODEEX *mode, IDirect3DDevice9Ex **device)
{
    if (RefuseAttempt(true, flags, parameters)) return D3DERR_NOTAVAILABLE;
    return DefaultDirect3DCalls.CreateDeviceEx(direct3D, adapter, type, focus, flags, parameters, mode, device);
}

// The real caps are read first and only the width is overwritten, so height, shader versions and
// the other fields remain those of the device.
HRESULT FakeGetDeviceCaps(IDirect3DDevice9 *device, D3DCAPS9 *caps)
{
    HRESULT result = DefaultDirect3DCalls.GetDeviceCaps(device, caps);
    if (Fake.MaxTextureWidth != ~0u) caps->MaxTextureWidth = Fake.MaxTextureWidth;
    return result;
}

// Replaces the count for R5G6B5 only; for other formats the adapter answers. With 1 or 0 a test
// can steer the choice between the two 16-bit formats in full screen on a display that has no
// 16-bit modes.
UINT FakeGetAdapterModeCount(IDirect3D9 *direct3D, UINT adapter, D3DFORMAT format)
{
    if (Fake.R5G6B5Modes >= 0 && format == D3DFMT_R5G6B5) return (UINT)Fake.R5G6B5Modes;
    return DefaultDirect3DCalls.GetAdapterModeCount(direct3D, adapter, format);
}

// Replaces six entries of the library's call table and leaves the refusals alone. It must come
// before InitializeLibrary to influence the start-up. Calling it again is harmless, as the loop
// over the refused formats does, and the fixture puts the real table back.
void InstallFakeDriver(void)
{
    Direct3DCalls.GetAdapterModeCount = FakeGetAdapterModeCount;
    Direct3DCalls.CheckDeviceFormat = FakeCheckDeviceFormat;
    Direct3DCalls.CheckDepthStencilMatch = FakeCheckDepthStencilMatch;
    Direct3DCalls.CreateDevice = FakeCreateDevice;
    Direct3DCalls.CreateDeviceEx = FakeCreateDeviceEx;
    Direct3DCalls.GetDeviceCaps = FakeGetDeviceCaps;
}

// Depth of the desktop as GDI reports it, planes times bits per pixel: 1 x 32 gives 32. It needs
// no running library, so a test can decide to skip before it starts anything.
int DesktopBits(void)
{
    HDC dc = GetDC(nullptr);
    int bits = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL);
    ReleaseDC(nullptr, dc);
    return bits;
}

// Windowed with a class of its own (other test programs may have windows open), every graphics
// setting back at its default and the real driver, before and after each test.
class GraphicsDevice : public testing::Test {
protected:
    void SetUp() override
    {
        ChangeWindowMode(TRUE);
        SetWindowClassName("QvGraphicsDeviceTests");
        GraphicsSettings = {};
        Direct3DCalls = DefaultDirect3DCalls;
        Fake = FakeDriver();
    }
    void TearDown() override
    {
        // Comes first, so that the library shuts down with the settings and call table it was
        // running with. It also runs after tests that have already terminated the library or whose
        // start-up failed.
        TerminateLibrary();
        ChangeWindowMode(TRUE);
        GraphicsSettings = {};
        Direct3DCalls = DefaultDirect3DCalls;
    }
};

//------------------------------------------------------------------------------------------------
// The log of a device start-up against Direct3D's own answers
//------------------------------------------------------------------------------------------------

struct SlotCase {
    int Slot;
    DWORD Usage;
    // In order of preference: the first one the driver accepts is the one the log must name.
    std::vector<D3DFORMAT> Candidates;
    // A format string with exactly one %s, which takes the name of the chosen format.
    const char *Line;
};

// The slots with their candidates in order, as a driver is asked about them.
const std::vector<SlotCase> ColourSlots = {
    {Color16Format, 0, {D3DFMT_R5G6B5, D3DFMT_X1R5G5B5}, u8"16bit カラーフォーマットは %s です"},
    {Color32Format, 0, {D3DFMT_X8R8G8B8}, u8"32bit カラーフォーマットは %s です"},
    {Alpha16Format, 0, {D3DFMT_A4R4G4B4, D3DFMT_A8R8G8B8}, u8"アルファ付き 16bit カラーフォーマットは %s です"},
    {Alpha32Format, 0, {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4}, u8"アルファ付き 32bit カラーフォーマットは %s です"},
    {AlphaTest16Format, 0, {D3DFMT_A1R5G5B5, D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4},
     u8"アルファテスト用 16bit カラーフォーマットは %s です"},
    {AlphaTest32Format, 0, {D3DFMT_A8R8G8B8, D3DFMT_A1R5G5B5, D3DFMT_A4R4G4B4},
     u8"アルファテスト用 32bit カラーフォーマットは %s です"},
};
// All of these are asked for as render targets. When the exact layout is refused, the candidates
// move on to others that still hold the channels, as from L16 to G16R16 to A16B16G16R16. The
// 16-bit draw slot is missing here because its order depends on the screen's format;
// ExpectedFormatLines builds it and places it just before this table.
const std::vector<SlotCase> DrawSlots = {
    {Draw32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, D3DFMT_X1R5G5B5},
     u8"描画用 32bit カラーフォーマットは %s です"},
    {DrawAlpha32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4},
     u8"描画用アルファ付き 32bit カラーフォーマットは %s です"},
    {DrawAbgrI16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A16B16G16R16}, u8"描画用ABGR整数16ビット型カラーフォーマットは %s です"},
    {DrawAbgrF16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A16B16G16R16F},
     u8"描画用ABGR浮動小数点16ビット型カラーフォーマットは %s です"},
    {DrawAbgrF32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F},
     u8"描画用ABGR浮動小数点32ビット型カラーフォーマットは %s です"},
    {DrawOneI8Format, D3DUSAGE_RENDERTARGET, {D3DFMT_L8, D3DFMT_A8R8G8B8},
     u8"描画用１チャンネル整数8ビット型カラーフォーマットは %s です"},
    {DrawOneI16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_L16, D3DFMT_G16R16, D3DFMT_A16B16G16R16},
     u8"描画用１チャンネル整数16ビット型カラーフォーマットは %s です"},
    {DrawOneF16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_R16F, D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F},
     u8"描画用１チャンネル浮動小数点16ビット型カラーフォーマットは %s です"},
    {DrawOneF32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_R32F, D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F},
     u8"描画用１チャンネル浮動小数点32ビット型カラーフォーマットは %s です"},
    {DrawTwoI8Format, D3DUSAGE_RENDERTARGET, {D3DFMT_V8U8, D3DFMT_A8B8G8R8, D3DFMT_A8R8G8B8},
     u8"描画用２チャンネル整数8ビット型カラーフォーマットは %s です"},
    {DrawTwoI16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_G16R16, D3DFMT_A16B16G16R16},
     u8"描画用２チャンネル整数16ビット型カラーフォーマットは %s です"},
    {DrawTwoF16Format, D3DUSAGE_RENDERTARGET, {D3DFMT_G16R16F, D3DFMT_A16B16G16R16F, D3DFMT_A32B32G32R32F},
     u8"描画用２チャンネル浮動小数点16ビット型カラーフォーマットは %s です"},
    {DrawTwoF32Format, D3DUSAGE_RENDERTARGET, {D3DFMT_G32R32F, D3DFMT_A32B32G32R32F, D3DFMT_A16B16G16R16F},
     u8"描画用２チャンネル浮動小数点32ビット型カラーフォーマットは %s です"},
};

// Asked of Direct3D directly, not through the library's table of calls.
bool DriverAccepts(DWORD usage, D3DFORMAT format)
{
    return SUCCEEDED(D3D.Direct3D->CheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, TextureFormats[ScreenFormat],
                                                     usage, D3DRTYPE_TEXTURE, format));
}

// The screen format serves both as the adapter's format and as the render target's, which fits a
// back buffer in the format of the display.
bool DepthMatches(D3DFORMAT format)
{
    D3DFORMAT screen = TextureFormats[ScreenFormat];
    return SUCCEEDED(D3D.Direct3D->CheckDepthStencilMatch(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, screen, screen, format));
}

// For a render target the log writes X1R5G5B5 without its X1, but for a plain texture it writes
// the full name. Dropping this special case would make the expected lines differ on every driver
// that takes X1R5G5B5 as a draw format.
std::string NameInLine(D3DFORMAT format, DWORD usage)
{
    if (usage == D3DUSAGE_RENDERTARGET && format == D3DFMT_X1R5G5B5) return "D3DFMT_R5G5B5";
    return GetFormatName(format);
}

// The lines the format choice must write for this driver, in their order: depth first.
std::vector<std::string> ExpectedFormatLines(void)
{
    // Three depth lines, six colour, five DXT, the 16-bit draw line and thirteen more draw lines:
    // 28 when each slot finds a format. A slot whose candidates are all refused adds nothing. Call
    // it only after a start-up with Direct3D, as every answer depends on the chosen screen format.
    std::vector<std::string> lines;
    // The 16-bit depth format is expected without asking the driver.
    lines.push_back(Format(u8"16bit Zバッファフォーマットは %s です", "D3DFMT_D16"));
    // The 24-bit slot prefers D24X8, then the deeper D32, and settles for D16 without a further
    // question.
    D3DFORMAT depth24 = DepthMatches(D3DFMT_D24X8) ? D3DFMT_D24X8 : DepthMatches(D3DFMT_D32) ? D3DFMT_D32 : D3DFMT_D16;
    lines.push_back(Format(u8"24bit Zバッファフォーマットは %s です", GetFormatName(depth24)));
    // The 32-bit slot asks in another order, D32 before D24X8, and stops at the first match, so
    // exactly one line is added when something matches.
    for (D3DFORMAT format : {D3DFMT_D32, D3DFMT_D24X8, D3DFMT_D16}) {
        if (!DepthMatches(format)) continue;
        lines.push_back(Format(u8"32bit Zバッファフォーマットは %s です", GetFormatName(format)));
        break;
    }
    // Stops at the first accepted candidate of each slot. With R5G6B5 refused and X1R5G5B5
    // accepted, the 16-bit colour slot yields one line, naming X1R5G5B5.
    auto addSlots = [&](const std::vector<SlotCase> &slots) {
        for (const SlotCase &slot : slots) {
            for (D3DFORMAT format : slot.Candidates) {
                if (!DriverAccepts(slot.Usage, format)) continue;
                lines.push_back(Format(slot.Line, NameInLine(format, slot.Usage).c_str()));
                break;
            }
        }
    };
    addSlots(ColourSlots);
    static const D3DFORMAT Blocks[] = {D3DFMT_DXT1, D3DFMT_DXT2, D3DFMT_DXT3, D3DFMT_DXT4, D3DFMT_DXT5};
    static const char *const Digits[] = {u8"１", u8"２", u8"３", u8"４", u8"５"};
    // Unlike the slots above, each DXT format gets a line whether it is accepted or not. The digit
    // before the text is full-width and the one in the format name is ASCII, hence the separate
    // table of digits.
    for (int i = 0; i < 5; i++) {
        // Kept in a variable of its own because its c_str() is passed on below and must stay valid
        // until the line has been built.
        std::string found = Format(u8"D3DFMT_DXT%d です", i + 1);
        lines.push_back(Format(u8"ＤＸＴ%sテクスチャフォーマットは%s", Digits[i],
                               DriverAccepts(0, Blocks[i]) ? found.c_str() : u8"使えません"));
    }
    // The draw format starts with the screen's own 16-bit format. Only an R5G6B5 screen puts
    // R5G6B5 first; an X8R8G8B8 screen gives the order X1R5G5B5, R5G6B5, X8R8G8B8.
    D3DFORMAT own16 = TextureFormats[ScreenFormat] == D3DFMT_R5G6B5 ? D3DFMT_R5G6B5 : D3DFMT_X1R5G5B5;
    D3DFORMAT other16 = own16 == D3DFMT_R5G6B5 ? D3DFMT_X1R5G5B5 : D3DFMT_R5G6B5;
    addSlots({{Draw16Format, D3DUSAGE_RENDERTARGET, {own16, other16, D3DFMT_X8R8G8B8},
               u8"描画用 16bit カラーフォーマットは %s です"}});
    addSlots(DrawSlots);
    return lines;
}

// Compares the whole run of format lines as one block, from the first expected line on. A line
// that is missing, extra or out of order therefore fails, which counting single lines would not
// show.
TEST_F(GraphicsDevice, StartUpLogsTheFormatOfEverySlotInOrder)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    std::vector<std::string> texts = LogTexts();
    std::vector<std::string> expected = ExpectedFormatLines();
    int first = IndexOf(texts, expected.front());
    ASSERT_GE(first, 0);
    // The end is limited to the size of the log, so a log that breaks off early gives a shorter
    // list and a readable difference instead of an iterator past the end.
    std::vector<std::string> logged(texts.begin() + first, texts.begin() + std::min(texts.size(), first + expected.size()));
    EXPECT_EQ(logged, expected);
    // The line before names the back buffer's format, and that is the format the device has.
    D3DSURFACE_DESC desc;
    ASSERT_EQ(D3D.BackBuffer->GetDesc(&desc), D3D_OK);
    EXPECT_EQ(texts[(size_t)first - 1], Format(u8"画面のフォーマットは %s です", GetFormatName(desc.Format)));
    EXPECT_EQ(TextureFormats[ScreenFormat], desc.Format);
    // The screen's draw and transparent-colour formats follow the colour bits.
    int bits32 = GraphicsSettings.ColorBits == 32;
    // The colour bits are read after the start-up because it may have changed them: on a 16-bit
    // desktop a request for 32 ends as 16.
    EXPECT_EQ(TextureFormats[ScreenDrawFormat], TextureFormats[bits32 ? Draw32Format : Draw16Format]);
    EXPECT_EQ(TextureFormats[ScreenAlphaTestFormat], TextureFormats[bits32 ? AlphaTest32Format : AlphaTest16Format]);
}

TEST_F(GraphicsDevice, StartUpLogsTheAdapterAndTheCapsTheDeviceReports)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    IDirect3DDevice9 *device = GetDirect3DDevice();
    ASSERT_NE(device, nullptr);
    D3DCAPS9 caps;
    ASSERT_EQ(device->GetDeviceCaps(&caps), D3D_OK);
    D3DADAPTER_IDENTIFIER9 identifier;
    ASSERT_EQ(D3D.Direct3D->GetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &identifier), D3D_OK);

    std::vector<std::string> texts = LogTexts();
    // Direct3D returns the adapter's names as ANSI strings, which are converted from code page 932
    // because the log texts are compared as UTF-8.
    EXPECT_EQ(CountOf(texts, Cp932ToUtf8(Format("Driver:%s  Description:%s", identifier.Driver, identifier.Description))), 1);
    bool hardware = GraphicsFlags.HardwareVertexProcessing;
    // The order is part of the check, as the block is compared as a whole. The number of render
    // targets is capped at 16 here. The shader versions keep their low word only: a vertex shader
    // version of 0xFFFE0300 is logged as 300.
    std::vector<std::string> expected = {
        Format(u8"一度に描画できるプリミティブの最大数:%d", (int)caps.MaxPrimitiveCount),
        Format(u8"対応している最大頂点インデックス:%d", (int)caps.MaxVertexIndex),
        Format(u8"同時にレンダリングできるバッファの数:%d", (int)std::min<DWORD>(caps.NumSimultaneousRTs, 16)),
        Format(u8"最大テクスチャサイズ　幅:%d 高さ:%d", (int)caps.MaxTextureWidth, (int)caps.MaxTextureHeight),
        Format(u8"テクスチャステージテンポラリレジスタ：%s",
               (caps.PrimitiveMiscCaps & D3DPMISCCAPS_TSSARGTEMP) ? u8"使用可" : u8"使用不可"),
        Format(u8"減算合成のハードウェア対応：%s", (caps.PrimitiveMiscCaps & D3DPMISCCAPS_BLENDOP) ? u8"ネイティブ" : u8"エミュレート"),
        Format(u8"ハードウェア頂点シェーダーバージョンコード：%x", (int)(caps.VertexShaderVersion & 0xFFFF)),
    };
    EXPECT_TRUE(hardware);    // the driver offers shader model 3
    expected.push_back(u8"エミュレーション頂点シェーダーバージョンコード：エミュレーション無し");
    expected.push_back(Format(u8"ピクセルシェーダーバージョンコード：%x", (int)(caps.PixelShaderVersion & 0xFFFF)));
    int first = IndexOf(texts, expected.front());
    ASSERT_GE(first, 0);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + first, texts.begin() + std::min(texts.size(), first + expected.size())),
              expected);
    EXPECT_EQ(GetShaderModel(), 300);
    // Textures are limited by the smaller of the two sides. This holds because the fixture has
    // cleared the setting that could lower it further.
    EXPECT_EQ(GetMaxTextureSide(), (int)std::min(caps.MaxTextureWidth, caps.MaxTextureHeight));
    // The lock test decided, and said which way.
    EXPECT_EQ(CountOf(texts, GraphicsFlags.UseBackBufferLock ? u8"バックバッファロックを使用します"
                                                             : u8"バックバッファロックを使用しません"),
              1);
}

// Each replaced answer of the driver changes one slot, and only the way the table says.
TEST_F(GraphicsDevice, RefusedFormatsFallBackSlotBySlot)
{
    // Each case refuses a few formats, starts the library and looks at one slot. Where the
    // fall-back is "whatever another slot got", the case names that slot, since its format depends
    // on the real driver; otherwise it gives the format itself.
    struct Case {
        const char *Name;
        std::vector<std::pair<DWORD, D3DFORMAT>> Refused;
        std::vector<D3DFORMAT> RefusedDepths;
        int Slot;
        int ExpectedFromSlot;         // -1: Expected below
        D3DFORMAT Expected;
        // Null when the case has no log line to check.
        const char *Line;
    };
    const DWORD RT = D3DUSAGE_RENDERTARGET;
    // To reach the last candidate, all earlier ones must be refused. The 24-bit depth slot would
    // take D32 once D24X8 is gone, so that case refuses both to arrive at D16, and the 16-bit draw
    // slot loses both its 16-bit formats to arrive at X8R8G8B8.
    const std::vector<Case> cases = {
        {"no R5G6B5", {{0, D3DFMT_R5G6B5}}, {}, Color16Format, -1, D3DFMT_X1R5G5B5,
         u8"16bit カラーフォーマットは D3DFMT_X1R5G5B5 です"},
        {"no X8R8G8B8 texture", {{0, D3DFMT_X8R8G8B8}}, {}, Color32Format, Color16Format, D3DFMT_UNKNOWN, nullptr},
        {"no DXT1", {{0, D3DFMT_DXT1}}, {}, Compressed1Format, AlphaTest16Format, D3DFMT_UNKNOWN,
         u8"ＤＸＴ１テクスチャフォーマットは使えません"},
        {"no DXT4", {{0, D3DFMT_DXT4}}, {}, Compressed4Format, Alpha32Format, D3DFMT_UNKNOWN,
         u8"ＤＸＴ４テクスチャフォーマットは使えません"},
        {"no A16B16G16R16 target", {{RT, D3DFMT_A16B16G16R16}}, {}, DrawAbgrI16Format, -1, D3DFMT_UNKNOWN,
         u8"使用できる描画用ABGR整数16ビット型カラーフォーマットがありませんでした"},
        {"no L8 target", {{RT, D3DFMT_L8}}, {}, DrawOneI8Format, -1, D3DFMT_A8R8G8B8,
         u8"描画用１チャンネル整数8ビット型カラーフォーマットは D3DFMT_A8R8G8B8 です"},
        {"no X1R5G5B5 nor R5G6B5 target", {{RT, D3DFMT_X1R5G5B5}, {RT, D3DFMT_R5G6B5}}, {}, Draw16Format, -1,
         D3DFMT_X8R8G8B8, u8"描画用 16bit カラーフォーマットは D3DFMT_X8R8G8B8 です"},
        {"no D24X8", {}, {D3DFMT_D24X8, D3DFMT_D32}, ZBuffer24Format, -1, D3DFMT_D16,
         u8"24bit Zバッファフォーマットは D3DFMT_D16 です"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        InstallFakeDriver();
        Fake.RefusedTextures = c.Refused;
        Fake.RefusedDepths = c.RefusedDepths;
        ASSERT_EQ(InitializeLibrary(), 0);
        ASSERT_EQ(IsDirect3DReady(), 1);
        // Looked up only after the start-up, when the other slot has its final format.
        D3DFORMAT expected = c.ExpectedFromSlot >= 0 ? TextureFormats[c.ExpectedFromSlot] : c.Expected;
        EXPECT_EQ(TextureFormats[c.Slot], expected);
        if (c.Line != nullptr) {
            EXPECT_EQ(CountOf(LogTexts(), c.Line), 1);
        }
        // Formats are chosen during the start-up, so each case needs a fresh one. The settings are
        // cleared too, because a start-up can write to them, as it does with the colour bits and
        // the screen size.
        TerminateLibrary();
        GraphicsSettings = {};
    }
}

// A slot every texture needs, with no usable format, leaves the library without Direct3D; the
// library itself still starts.
TEST_F(GraphicsDevice, MissingRequiredFormatStartsWithoutDirect3D)
{
    InstallFakeDriver();
    // These two are all the candidates of the 16-bit alpha slot. The 16-bit and 32-bit colour
    // slots before it still find a format, so this is the slot the error message names, although
    // the 32-bit alpha slot has lost the same two.
    Fake.RefusedTextures = {{0, D3DFMT_A4R4G4B4}, {0, D3DFMT_A8R8G8B8}};
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(IsDirect3DReady(), 0);
    EXPECT_EQ(GetDirect3DDevice(), nullptr);
    EXPECT_EQ(IsHardwareAccelerated(), 0);
    EXPECT_EQ(D3D.Direct3D, nullptr);
    std::vector<std::string> texts = LogTexts();
    EXPECT_EQ(CountOf(texts, u8"使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした"), 1);
    // No depth buffer was made: the start-up gave up on Direct3D before that step.
    EXPECT_EQ(IndexOf(texts, u8"Ｚバッファを作成します.... 成功"), -1);
    // The window still handles its messages, so a program can go on without Direct3D.
    EXPECT_EQ(ProcessWindowMessages(), 0);
}

TEST_F(GraphicsDevice, DriverReportingNoTextureWidthIsTakenAs256)
{
    InstallFakeDriver();
    // Only the width is zero; the height stays the device's. The resulting side of 256 shows that
    // the replacement value goes through the same minimum of width and height as a real one.
    Fake.MaxTextureWidth = 0;
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(DeviceCaps.MaxTextureSize, 256);
    EXPECT_EQ(GetMaxTextureSide(), 256);
    std::vector<std::string> texts = LogTexts();
    int found = 0;
    // The height varies with the device, so only the beginning of the line is compared; rfind with
    // position 0 matches nowhere else. Each hit adds 1.
    for (const std::string &text : texts) found += text.rfind(u8"最大テクスチャサイズ　幅:256 高さ:", 0) == 0;
    EXPECT_EQ(found, 1);
}

TEST_F(GraphicsDevice, TextureSideLimitLowersTheDevicesSide)
{
    // The refused values are one that is not a power of two, one that is but is very small, and a
    // negative one.
    EXPECT_EQ(SetMaxTextureSideLimit(100), -1);
    EXPECT_EQ(SetMaxTextureSideLimit(4), -1);
    EXPECT_EQ(SetMaxTextureSideLimit(-8), -1);
    ASSERT_EQ(SetMaxTextureSideLimit(64), 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(GetMaxTextureSide(), 64);
    // Zero lifts the limit. It is changed here while the library runs and the very next query
    // follows it, so the limit is applied when the side is asked for and does not need a restart.
    ASSERT_EQ(SetMaxTextureSideLimit(0), 0);
    EXPECT_EQ(GetMaxTextureSide(), DeviceCaps.MaxTextureSize);
    ASSERT_EQ(SetMaxTextureSideLimit(1 << 20), 0);    // above the device's: the device's
    EXPECT_EQ(GetMaxTextureSide(), DeviceCaps.MaxTextureSize);
}

//------------------------------------------------------------------------------------------------
// The device's fall-backs
//------------------------------------------------------------------------------------------------

TEST_F(GraphicsDevice, HardwareRefusedFallsBackToSoftwareVertexProcessing)
{
    InstallFakeDriver();
    // The extended interface is tried with hardware first and then with software, and the second
    // attempt is accepted. The list ends there, which shows that the plain interface is not tried
    // while the extended one still works.
    Fake.RefuseDevice = [](const Attempt &a) { return a.Hardware; };
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(Fake.Attempts, (std::vector<Attempt>{{true, true, 640, 480}, {true, false, 640, 480}}));
    EXPECT_EQ(GraphicsFlags.HardwareVertexProcessing, 0);
    std::vector<std::string> texts = LogTexts();
    EXPECT_EQ(CountOf(texts, u8"IDirect3DDevice9Ex オブジェクトを取得します.... ソフトウエア頂点演算を使用します"), 1);
    // Without hardware vertex processing the log names both versions.
    EXPECT_EQ(IndexOf(texts, u8"エミュレーション頂点シェーダーバージョンコード：エミュレーション無し"), -1);
}

TEST_F(GraphicsDevice, ExtendedDeviceRefusedFallsBackToThePlainInterface)
{
    InstallFakeDriver();
    // Both extended attempts fail and the first plain one, with hardware, succeeds: three attempts
    // in all. The library then marks the extended device as not to be used and holds no extended
    // pointers, so code must not expect them to be set just because Direct3D is ready.
    Fake.RefuseDevice = [](const Attempt &a) { return a.Extended; };
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    EXPECT_EQ(Fake.Attempts, (std::vector<Attempt>{{true, true, 640, 480}, {true, false, 640, 480}, {false, true, 640, 480}}));
    EXPECT_EQ(GraphicsSettings.NoExtendedDevice, 1);
    EXPECT_EQ(D3D.Direct3DEx, nullptr);
    EXPECT_EQ(D3D.DeviceEx, nullptr);
    std::vector<std::string> texts = LogTexts();
    int failed = IndexOf(texts, u8"IDirect3DDevice9Ex オブジェクトを取得します.... Direct3DDevice9Ex の作成に失敗しました");
    // The two following lines are read by position: the plain interface must be fetched directly
    // after the failure, and the device directly after that.
    ASSERT_GE(failed, 0);
    EXPECT_EQ(texts[(size_t)failed + 1], u8"IDirect3D9 オブジェクトを取得します.... 成功");
    EXPECT_EQ(texts[(size_t)failed + 2], u8"IDirect3DDevice9 オブジェクトを取得します.... ハードウエア頂点演算を使用します");
}

// The whole chain: extended then plain, hardware then software each time, then 32 bits, 800 x 600
// and 1024 x 768; refused everywhere, the library runs without Direct3D in the size it was given.
TEST_F(GraphicsDevice, DeviceRefusedEverywhereTriesTheWholeChainThenRunsWithoutDirect3D)
{
    InstallFakeDriver();
    Fake.RefuseDevice = [](const Attempt &) { return true; };
    ASSERT_EQ(InitializeLibrary(), 0);
    std::vector<Attempt> expected = {{true, true, 640, 480}, {true, false, 640, 480}};
    // 640 stands twice, once for the colour depth first asked for and once for the attempt at 32
    // bits, which differ only in the format that the comparison ignores. With the two extended
    // attempts this makes 2 + 4 x 2 = 10.
    for (UINT size : {640u, 640u, 800u, 1024u}) {
        UINT height = size == 640 ? 480 : size == 800 ? 600 : 768;
        expected.push_back({false, true, size, height});
        expected.push_back({false, false, size, height});
    }
    EXPECT_EQ(Fake.Attempts, expected);
    EXPECT_EQ(IsDirect3DReady(), 0);
    EXPECT_EQ(IsHardwareAccelerated(), 0);
    EXPECT_EQ(GetDirect3DDevice(), nullptr);
    EXPECT_EQ(GetShaderModel(), 0);
    int width, height, bits;
    // The attempts at 800 and 1024 must not leave their size behind: after the failure the screen
    // is 640 x 480 again.
    QueryScreenState(&width, &height, &bits);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    // One message for each pair of plain attempts, not for each attempt: four pairs, four lines.
    EXPECT_EQ(CountOf(LogTexts(), u8"IDirect3DDevice9 オブジェクトを取得します.... Direct3DDevice9 の作成に失敗しました"), 4);
}

// The back buffer and the window's client area both have the screen's size.
static void ExpectScreenShown(int width, int height)
{
    // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well. The client area starts at 0,0, so its right and
    // bottom edges are its width and height.
    D3DSURFACE_DESC desc;
    ASSERT_EQ(D3D.BackBuffer->GetDesc(&desc), D3D_OK);
    EXPECT_EQ(desc.Width, (UINT)width);
    EXPECT_EQ(desc.Height, (UINT)height);
    RECT client;
    ASSERT_TRUE(GetClientRect(GetLibraryWindow(), &client));
    EXPECT_EQ(client.right, width);
    EXPECT_EQ(client.bottom, height);
}

TEST_F(GraphicsDevice, DeviceAcceptedOnlyAt800x600ResizesTheScreenAndTheWindow)
{
    InstallFakeDriver();
    // Refuses everything up to the 800 x 600 step of the chain, which then succeeds at its first
    // attempt. The new size has to reach the settings, the back buffer and the window together.
    Fake.RefuseDevice = [](const Attempt &a) { return a.Width != 800; };
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    EXPECT_EQ(GraphicsSettings.ScreenWidth, 800);
    EXPECT_EQ(GraphicsSettings.ScreenHeight, 600);
    ASSERT_NO_FATAL_FAILURE(ExpectScreenShown(800, 600));
    D3DSURFACE_DESC desc;
    // The depth buffer covers the screen in powers of two.
    ASSERT_EQ(D3D.DepthSurface->GetDesc(&desc), D3D_OK);
    // Both 800 and 600 lie between 512 and 1024, so both sides round up to 1024.
    EXPECT_EQ(desc.Width, 1024u);
    EXPECT_EQ(desc.Height, 1024u);
}

//------------------------------------------------------------------------------------------------
// Presentation parameters, depth buffer, lock test, volume texture
//------------------------------------------------------------------------------------------------

// Direct3D 9 allows multisampling only with the DISCARD swap effect, whose present takes no
// rectangles, and without a lockable back buffer; the flags tell presentation and the lock test.
TEST_F(GraphicsDevice, MultisamplingIsLoweredToWhatTheDeviceOffersAndMarksTheSwapEffect)
{
    DWORD levels = 0;
    {
        // The library has not started yet, so the driver is asked through an interface of the
        // test's own, which is released before the library makes its own. Without four samples the
        // expectations below could not hold, hence the skip.
        IDirect3D9 *direct3D = Direct3DCreate9(D3D_SDK_VERSION);
        ASSERT_NE(direct3D, nullptr);
        HRESULT offered = direct3D->CheckDeviceMultiSampleType(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                                               D3DMULTISAMPLE_4_SAMPLES, &levels);
        direct3D->Release();
        if (FAILED(offered)) GTEST_SKIP() << "the driver offers no 4x multisampling";
    }
    // 17 is above the 16 samples Direct3D 9 knows and is refused at once. 16 samples with a
    // quality of 1000 are accepted as a wish and brought down to what the device offers only when
    // it is created.
    ASSERT_EQ(SetMultiSampling(17, 0), -1);
    ASSERT_EQ(SetMultiSampling(16, 1000), 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    // The check above has proved that four samples are offered, so lowering the request must not
    // end below that.
    EXPECT_GE(GraphicsSettings.MultiSampleType, 4);
    EXPECT_LT(GraphicsSettings.MultiSampleQuality, 1000);
    EXPECT_EQ(GraphicsFlags.PresentWithoutRectangles, 1);
    EXPECT_EQ(GraphicsFlags.BackBufferLockable, 0);
    D3DPRESENT_PARAMETERS parameters;
    ASSERT_EQ(D3D.SwapChain->GetPresentParameters(&parameters), D3D_OK);
    EXPECT_EQ(parameters.SwapEffect, D3DSWAPEFFECT_DISCARD);
    EXPECT_EQ(parameters.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER, 0u);
    EXPECT_EQ((int)parameters.MultiSampleType, GraphicsSettings.MultiSampleType);
    // A back buffer that is not lockable is never locked, whatever the driver would allow.
    EXPECT_EQ(GraphicsFlags.UseBackBufferLock, 0);
    EXPECT_EQ(CountOf(LogTexts(), u8"バックバッファロックはロックできません"), 1);
    D3DSURFACE_DESC desc;
    ASSERT_EQ(D3D.DepthSurface->GetDesc(&desc), D3D_OK);
    // Direct3D 9 needs the depth surface to have the same multisample type as the render target,
    // so it must follow the lowered value and not the one requested.
    EXPECT_EQ((int)desc.MultiSampleType, GraphicsSettings.MultiSampleType);
}

TEST_F(GraphicsDevice, WithoutMultisamplingTheBackBufferIsCopiedAndLockable)
{
    // The counterpart of the multisampling test: nothing is set, so the copy swap effect is used,
    // which can present single rectangles, and the back buffer may be locked.
    ASSERT_EQ(InitializeLibrary(), 0);
    D3DPRESENT_PARAMETERS parameters;
    ASSERT_EQ(D3D.SwapChain->GetPresentParameters(&parameters), D3D_OK);
    EXPECT_EQ(parameters.SwapEffect, D3DSWAPEFFECT_COPY);
    EXPECT_NE(parameters.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER, 0u);
    EXPECT_EQ(parameters.MultiSampleType, D3DMULTISAMPLE_NONE);
    EXPECT_EQ(GraphicsFlags.PresentWithoutRectangles, 0);
    EXPECT_EQ(GraphicsFlags.BackBufferLockable, 1);
}

// Below shader model 2 there is no multisampling at all.
TEST_F(GraphicsDevice, SoftwareVertexProcessingDropsShadersAndMultisampling)
{
    // Both wishes are set before the start-up. The four samples are accepted by the setter and
    // then dropped to 0, because software vertex processing leaves the library at shader model 0.
    // The device still comes from the extended interface.
    SetSoftwareVertexProcessing(1);
    SetMultiSampling(4, 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    EXPECT_EQ(GraphicsSettings.MultiSampleType, 0);
    EXPECT_EQ(GraphicsFlags.HardwareVertexProcessing, 0);
    EXPECT_EQ(GetShaderModel(), 0);
    EXPECT_EQ(CountOf(LogTexts(), u8"IDirect3DDevice9Ex オブジェクトを取得します.... ソフトウエア頂点演算を使用します"), 1);
}

TEST_F(GraphicsDevice, DepthBufferTakesTheSizeAndDepthSet)
{
    // Each setter refuses a bad value as a whole: a depth of 20, a negative side, or a width
    // without a height. The valid size is deliberately not square and larger than the 640 x 480
    // screen, so that neither side can come from the default.
    ASSERT_EQ(SetZBufferDepth(20), -1);
    ASSERT_EQ(SetZBufferSize(-1, 5), -1);
    ASSERT_EQ(SetZBufferSize(1024, 0), -1);
    ASSERT_EQ(SetZBufferDepth(24), 0);
    ASSERT_EQ(SetZBufferSize(1024, 512), 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    D3DSURFACE_DESC desc;
    ASSERT_EQ(D3D.DepthSurface->GetDesc(&desc), D3D_OK);
    EXPECT_EQ(desc.Width, 1024u);
    EXPECT_EQ(desc.Height, 512u);
    EXPECT_EQ(desc.Format, TextureFormats[ZBuffer24Format]);
    // The 24-bit slot can itself fall back to D16, and the comparison above would then pass with a
    // 16-bit buffer. This line rules that out.
    EXPECT_NE(desc.Format, D3DFMT_D16);
    IDirect3DSurface9 *current = nullptr;
    // The device must really use the library's surface, not just have been given one. The call
    // adds a reference to the surface, which is released below so that the device can be freed.
    ASSERT_EQ(GetDirect3DDevice()->GetDepthStencilSurface(&current), D3D_OK);
    EXPECT_EQ(current, D3D.DepthSurface);
    current->Release();
}

// Uses no fixture, as it needs neither window nor device.
TEST(GraphicsDeviceLockTest, SquareIsHalvedUntilItFitsTheScreen)
{
    // Width, height and the expected side. The square starts at 256 and must fit the shorter side:
    // for 200 x 150, 256 is too large and 128 fits; 255 x 1000 misses 256 by one pixel and also
    // gives 128. An empty screen gives 0, so the halving has to end there.
    const int cases[][3] = {{640, 480, 256}, {200, 150, 128}, {256, 256, 256}, {255, 1000, 128}, {1, 1, 1}, {0, 0, 0}};
    for (const auto &c : cases) EXPECT_EQ(LockTestSide(c[0], c[1]), c[2]) << c[0] << "x" << c[1];
}

TEST_F(GraphicsDevice, SmallScreenRunsTheLockTestInsideTheBackBuffer)
{
    // At this size the lock test works with a square of 128 instead of 256, by the table above.
    // The timing line is matched by its beginning, since the measured time differs from run to
    // run.
    ASSERT_EQ(SetScreenMode(200, 150, 32, 0), 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    D3DSURFACE_DESC desc;
    ASSERT_EQ(D3D.BackBuffer->GetDesc(&desc), D3D_OK);
    EXPECT_EQ(desc.Width, 200u);
    EXPECT_EQ(desc.Height, 150u);
    std::vector<std::string> texts = LogTexts();
    int timed = 0;
    for (const std::string &text : texts) timed += text.rfind(u8"バックバッファロック転送の時間:", 0) == 0;
    EXPECT_EQ(timed, 1);
}

// Texels computed by tests/volume_reference.py.
const struct {
    // X selects red, Y green and Z blue. The strongest channel is raised to 255 and the others
    // keep roughly their share: 100, 50, 25 becomes FF, 80, 40. The cube with all three
    // coordinates below 8 is plain white, as 1, 2, 3 shows.
    int X, Y, Z;
    DWORD Colour;
} VolumeTexels[] = {
    {0, 0, 0, 0xFFFFFFFF},   {7, 7, 7, 0xFFFFFFFF},      {8, 0, 0, 0xFFFF0000},    {100, 50, 25, 0xFFFF8040},
    {127, 0, 64, 0xFFFF0080}, {3, 90, 127, 0xFF07B5FF},  {64, 64, 10, 0xFFFFFF28}, {10, 127, 127, 0xFF15FFFF},
    {127, 127, 127, 0xFFFFFFFF}, {1, 2, 3, 0xFFFFFFFF}, {50, 9, 8, 0xFFFF2F29},   {20, 30, 120, 0xFF2B40FF},
    {127, 126, 125, 0xFFFFFDFB},
};

// The hue of a colour, in degrees, the way an HSV conversion computes it.
double Hue(double r, double g, double b)
{
    // Grey has no hue, and the early return for it also avoids a division by zero. With red on top
    // the value can be negative, so 360 is added before the remainder is taken. Example: 100, 50,
    // 25 gives (50 - 25) / 75 = 0.33, times 60 is 20 degrees.
    double top = std::max({r, g, b}), bottom = std::min({r, g, b});
    if (top == bottom) return 0;
    double h = top == r ? (g - b) / (top - bottom) : top == g ? 2 + (b - r) / (top - bottom) : 4 + (r - g) / (top - bottom);
    return std::fmod(h * 60 + 360, 360);
}

TEST_F(GraphicsDevice, ColourVolumeHoldsEveryColourAtFullBrightness)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    IDirect3DDevice9 *device = GetDirect3DDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(CreateColorVolumeTexture(), 0);
    ASSERT_NE(D3D.ColorVolume, nullptr);
    D3DVOLUME_DESC desc;
    ASSERT_EQ(D3D.ColorVolume->GetLevelDesc(0, &desc), D3D_OK);
    EXPECT_EQ(desc.Width, 128u);
    EXPECT_EQ(desc.Height, 128u);
    EXPECT_EQ(desc.Depth, 128u);
    EXPECT_EQ(desc.Format, D3DFMT_X8R8G8B8);
    EXPECT_EQ(desc.Pool, D3DPOOL_DEFAULT);

    IDirect3DVolumeTexture9 *copy = nullptr;
    // The library's volume lies in the default pool and cannot be locked for reading. The test
    // therefore fills a system memory volume of the same shape with the same function and examines
    // that one.
    ASSERT_EQ(device->CreateVolumeTexture(128, 128, 128, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &copy, nullptr), D3D_OK);
    ASSERT_EQ(FillColorVolume(copy), 0);
    D3DLOCKED_BOX box;
    ASSERT_EQ(copy->LockBox(0, &box, nullptr, D3DLOCK_READONLY), D3D_OK);
    // The pitches are in bytes and may be larger than the visible texels, so slice and row are
    // stepped on a byte pointer and only x counts in whole texels.
    auto texel = [&](int x, int y, int z) {
        return ((const DWORD *)((const BYTE *)box.pBits + z * box.SlicePitch + y * box.RowPitch))[x];
    };
    for (const auto &t : VolumeTexels) EXPECT_EQ(texel(t.X, t.Y, t.Z), t.Colour) << t.X << "," << t.Y << "," << t.Z;
    // Every texel keeps its colour's hue within the rounding of 8-bit steps, and reaches 255.
    int worst = 0;
    // The steps 3, 5 and 7 take 43 x 26 x 19 = 21242 of the two million texels. Being different,
    // they spread the samples over many ratios of the three channels at little cost.
    for (int z = 0; z < 128; z += 3) {
        for (int y = 0; y < 128; y += 5) {
            for (int x = 0; x < 128; x += 7) {
                DWORD c = texel(x, y, z);
                int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
                ASSERT_EQ(c >> 24, 0xFFu);
                ASSERT_EQ(std::max({r, g, b}), 255);
                // This corner is white whatever its coordinates are, so its hue cannot be
                // compared; opacity and brightness have been checked above all the same.
                if (x < 8 && y < 8 && z < 8) continue;
                if (std::max({x, y, z}) - std::min({x, y, z}) < 8) continue;    // too grey for a stable hue
                double difference = std::fabs(Hue(r, g, b) - Hue(x, y, z));
                // Hue is a circle: 359 and 1 degrees differ by 358 in numbers but by 2 in colour.
                // The shorter way round is taken.
                difference = std::min(difference, 360 - difference);
                // Rounded up, so that a deviation of 4.1 degrees counts as 5 and fails the limit
                // of 4.
                worst = std::max(worst, (int)std::ceil(difference));
            }
        }
    }
    EXPECT_LE(worst, 4);
    copy->UnlockBox(0);
    copy->Release();
    // A volume of any other shape is refused rather than overrun.
    IDirect3DVolumeTexture9 *small = nullptr;
    ASSERT_EQ(device->CreateVolumeTexture(16, 16, 16, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &small, nullptr), D3D_OK);
    EXPECT_EQ(FillColorVolume(small), -1);
    small->Release();
    EXPECT_EQ(FillColorVolume(nullptr), -1);
}

//------------------------------------------------------------------------------------------------
// Restart, software only, settings
//------------------------------------------------------------------------------------------------

std::vector<std::string> CallbackOrder;

TEST_F(GraphicsDevice, RestoreRebuildsTheDeviceAndKeepsTheLibraryRunning)
{
    CallbackOrder.clear();
    ASSERT_EQ(InitializeLibrary(), 0);
    // Each callback receives the pointer registered with it, and here that pointer is the text it
    // records. The list is a global so that the lambdas need no captures and can be used as plain
    // functions.
    SetGraphicsRestartCallbacks([](void *value) { CallbackOrder.push_back((const char *)value); }, (void *)"before",
                                [](void *value) { CallbackOrder.push_back((const char *)value); }, (void *)"after");
    SetGraphicsRestoreFunction([] { CallbackOrder.push_back("restore"); });
    int devices = CountOf(LogTexts(), u8"IDirect3DDevice9Ex オブジェクトを取得します.... ハードウエア頂点演算を使用します");
    EXPECT_EQ(devices, 1);
    ASSERT_EQ(RestoreGraphicsSystem(), 0);
    // The restore function runs between the two callbacks, so the one for "after" can count on
    // what the restore function has reloaded.
    EXPECT_EQ(CallbackOrder, (std::vector<std::string>{"before", "restore", "after"}));
    EXPECT_EQ(IsDirect3DReady(), 1);
    EXPECT_NE(GetDirect3DDevice(), nullptr);
    std::vector<std::string> texts = LogTexts();
    int released = IndexOf(texts, u8"Direct3DDevice9 の解放 2");
    ASSERT_GE(released, 0);
    // Searched from the release on, because the start-up has written the same lines already and
    // would satisfy the check without any rebuild.
    EXPECT_GE(IndexOf(texts, u8"IDirect3DDevice9Ex オブジェクトを取得します.... ハードウエア頂点演算を使用します", released), 0);
    EXPECT_GE(IndexOf(texts, u8"プログラマブルシェーダーを使用します", released), 0);
    EXPECT_EQ(ProcessWindowMessages(), 0);
    // The fixture does not reset the callbacks or the restore function, so the test removes them
    // itself; otherwise they would still be registered in later tests.
    SetGraphicsRestartCallbacks(nullptr, nullptr, nullptr, nullptr);
    ResetGraphicsRestoreFunction();
}

// A restore function chosen before start-up is the one the restart calls.
TEST_F(GraphicsDevice, RestoreFunctionChosenBeforeStartUpIsKept)
{
    CallbackOrder.clear();
    // The start-up must not put the default function over this one. No restart callbacks are
    // registered, so the list holds this single entry.
    SetGraphicsRestoreFunction([] { CallbackOrder.push_back("restore"); });
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(RestoreGraphicsSystem(), 0);
    EXPECT_EQ(CallbackOrder, (std::vector<std::string>{"restore"}));
    ResetGraphicsRestoreFunction();
}

TEST_F(GraphicsDevice, RestartInANewModeResizesTheDeviceAndTheWindow)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(RestartGraphicsSystem(32, 1, 800, 600, 0), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    ASSERT_NO_FATAL_FAILURE(ExpectScreenShown(800, 600));
    D3DSURFACE_DESC desc;
    // While the library runs, setting the mode takes effect at once. The back buffer is read again
    // through the library's structure, since a pointer kept from before the change could belong to
    // the released device.
    ASSERT_EQ(SetScreenMode(640, 480, 32, 0), 0);
    ASSERT_EQ(D3D.BackBuffer->GetDesc(&desc), D3D_OK);
    EXPECT_EQ(desc.Width, 640u);
}

TEST_F(GraphicsDevice, SoftwareOnlyBeforeStartUpGivesNoDirect3D)
{
    ASSERT_EQ(SetSoftwareOnly(1), 0);
    EXPECT_EQ(IsHardwareAccelerated(), 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(IsDirect3DReady(), 0);
    EXPECT_EQ(IsHardwareAccelerated(), 0);
    EXPECT_EQ(GetDirect3DDevice(), nullptr);
    EXPECT_NE(GetDirectDraw(), nullptr);    // the vertical-blank waits still have it
    std::vector<std::string> texts = LogTexts();
    EXPECT_EQ(IndexOf(texts, u8"IDirect3D9Ex オブジェクトを取得します.... 成功"), -1);
    // The mode is fixed once the library runs. The refused call logs a line and leaves the setting
    // at 1, so the setting and the running state cannot drift apart.
    EXPECT_EQ(SetSoftwareOnly(0), -1);
    EXPECT_EQ(CountOf(LogTexts(), u8"ソフトウエアのみで描画する設定はライブラリの初期化前にのみ変更できます"), 1);
    EXPECT_EQ(GraphicsSettings.SoftwareOnly, 1);
    EXPECT_EQ(ProcessWindowMessages(), 0);
}

TEST_F(GraphicsDevice, HardwareAcceleratedOnlyWhileDirect3DDraws)
{
    EXPECT_EQ(IsHardwareAccelerated(), 1);    // what the start-up will try
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(IsHardwareAccelerated(), 1);
    EXPECT_EQ(SetSoftwareOnly(1), -1);
    TerminateLibrary();
    // A start-up whose Direct3D failed draws without it, and says so.
    InstallFakeDriver();
    Fake.RefuseDevice = [](const Attempt &) { return true; };
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(IsDirect3DReady(), 0);
    EXPECT_EQ(IsHardwareAccelerated(), 0);
}

TEST_F(GraphicsDevice, SettersRefuseValuesOutOfRange)
{
    EXPECT_EQ(SetBackgroundColour(256, 0, 0), -1);
    EXPECT_EQ(SetBackgroundColour(0, -1, 0), -1);
    EXPECT_EQ(SetDesktopCompositionMode(3), -1);
    EXPECT_EQ(SetGraphicsAdapter(-2), -1);
    EXPECT_EQ(SetScreenMode(0, 480, 16, 0), -1);
    EXPECT_EQ(SetScreenMode(640, 480, 24, 0), -1);
    // The refused calls must not store part of their values. Both settings still have the zero the
    // fixture gave them, though 480 and 640 were valid on their own.
    EXPECT_EQ(GraphicsSettings.ScreenWidth, 0);
    EXPECT_EQ(GraphicsSettings.ColorBits, 0);
    EXPECT_EQ(SetBackgroundColour(10, 20, 30), 0);
    EXPECT_EQ(SetGraphicsAdapter(0), 0);
    // Adapter 0 is a real choice, so a separate flag tells it from "no adapter chosen". Passing -1
    // clears the flag, while -2 is refused.
    EXPECT_EQ(GraphicsSettings.UseAdapter, 1);
    EXPECT_EQ(SetGraphicsAdapter(-1), 0);
    EXPECT_EQ(GraphicsSettings.UseAdapter, 0);
}

// The first frames are the background colour: read back through a copy of the back buffer.
TEST_F(GraphicsDevice, DeviceStartsInTheBackgroundColour)
{
    ASSERT_EQ(SetBackgroundColour(0x12, 0x9A, 0xF0), 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    IDirect3DDevice9 *device = GetDirect3DDevice();
    ASSERT_NE(device, nullptr);
    IDirect3DSurface9 *system = nullptr;
    // The copy needs a system memory surface with exactly the size and format of the back buffer,
    // which is why the format is taken from the screen slot.
    ASSERT_EQ(device->CreateOffscreenPlainSurface(640, 480, TextureFormats[ScreenFormat], D3DPOOL_SYSTEMMEM, &system, nullptr),
              D3D_OK);
    ASSERT_EQ(device->GetRenderTargetData(D3D.BackBuffer, system), D3D_OK);
    D3DLOCKED_RECT locked;
    ASSERT_EQ(system->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3D_OK);
    // Row 240 and column 320 are the middle of the 640 x 480 picture; the corner is checked as
    // well, so a clear of only a part would show. The pixels are read as 32-bit values, and the
    // unused top byte is masked off.
    const DWORD *row = (const DWORD *)((const BYTE *)locked.pBits + 240 * locked.Pitch);
    EXPECT_EQ(row[320] & 0xFFFFFF, 0x129AF0u);
    EXPECT_EQ(((const DWORD *)locked.pBits)[0] & 0xFFFFFF, 0x129AF0u);
    system->UnlockRect();
    system->Release();
}

// A screen depth of 24 bits is refused by the start-up before anything else starts.
TEST_F(GraphicsDevice, ConfiguredDepthOf24IsRefused)
{
    // Written straight into the settings, because SetScreenMode refuses 24 bits and the start-up's
    // own check would not be reached.
    GraphicsSettings.ColorBits = 24;
    EXPECT_EQ(InitializeLibrary(), -1);
    EXPECT_EQ(CountOf(LogTexts(), u8"ＱＶライブラリは２４ビットカラーモードに対応していません"), 1);
    // Neither a window nor a list of display modes may exist, so the refused start-up leaves
    // nothing behind to clean up.
    EXPECT_EQ(GetLibraryWindow(), nullptr);
    EXPECT_EQ(D3D.DisplayModes, nullptr);
}

//------------------------------------------------------------------------------------------------
// Display modes, display changes, full screen
//------------------------------------------------------------------------------------------------

TEST_F(GraphicsDevice, DisplayModesAreTheSystemsOfSixteenBitsAndMore)
{
    std::vector<DISPLAY_MODE> system;
    DEVMODEA mode = {};
    // Windows requires the size to be filled in before the call; it tells which version of the
    // structure the caller has.
    mode.dmSize = sizeof(mode);
    for (DWORD i = 0; EnumDisplaySettingsA(nullptr, i, &mode); i++) {
        if (mode.dmBitsPerPel > 15) {
            system.push_back({(int)mode.dmPelsWidth, (int)mode.dmPelsHeight, (int)mode.dmBitsPerPel, (int)mode.dmDisplayFrequency});
        }
    }
    ASSERT_FALSE(system.empty());
    // Count and order must both match the system's own list, since modes are read by index below.
    ASSERT_EQ(CountDisplayModes(), (int)system.size());
    for (int i = 0; i < (int)system.size(); i++) {
        int width, height, bits, refresh;
        ASSERT_EQ(ReadDisplayMode(i, &width, &height, &bits, &refresh), 0);
        EXPECT_EQ(width, system[(size_t)i].Width);
        EXPECT_EQ(height, system[(size_t)i].Height);
        EXPECT_EQ(bits, system[(size_t)i].Bits);
        EXPECT_EQ(refresh, system[(size_t)i].Refresh);
        EXPECT_EQ(HasDisplayMode(width, height, bits), 1);
    }
    // The index just before the first mode and the one just after the last. The variables start at
    // 0 so that the expected -1 proves that a failed read writes all four of them.
    for (int index : {-1, (int)system.size()}) {
        int width = 0, height = 0, bits = 0, refresh = 0;
        EXPECT_EQ(ReadDisplayMode(index, &width, &height, &bits, &refresh), -1);
        EXPECT_EQ(width, -1);
        EXPECT_EQ(height, -1);
        EXPECT_EQ(bits, -1);
        EXPECT_EQ(refresh, -1);
    }
    EXPECT_EQ(HasDisplayMode(system[0].Width, system[0].Height, 24), 0);
    EXPECT_EQ(HasDisplayMode(7, 7, 32), 0);
    FreeDisplayModes();
}

// A display change the device cannot follow closes the window in order; one it can, does not.
TEST_F(GraphicsDevice, DisplayChangeToAnUnusableModeClosesTheWindow)
{
    // Set back to 0 at the end by the test itself, as the fixture does not do that.
    SetKeepRunningWhileInactive(1);
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    // The message carries the colour bits in its first parameter and width and height in the two
    // halves of the second. 1024 x 768 still holds the 640 x 480 screen, so the library stays
    // open.
    SendMessageA(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(1024, 768));
    EXPECT_EQ(Library.ClosePosted, 0);
    EXPECT_EQ(ProcessWindowMessages(), 0);
    SendMessageA(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(320, 200));    // smaller than the screen
    EXPECT_EQ(Library.ClosePosted, 1);
    std::vector<std::string> texts = LogTexts();
    EXPECT_EQ(CountOf(texts, u8"復元関数が登録されていないためか画面が２４ビットカラーに変更されたため終了します"), 1);
    EXPECT_EQ(CountOf(texts, u8"またはスクリーンが小さすぎるためか色ビット数の違いが大きいためか終了します"), 1);
    int result = 0;
    // The close request is posted, not carried out at once, so several rounds of messages may pass
    // before the library reports its end with -1. The limit of 50 makes a missing close fail
    // instead of hanging.
    for (int i = 0; i < 50 && result == 0; i++) result = ProcessWindowMessages();
    EXPECT_EQ(result, -1);
    TerminateLibrary();
    SetKeepRunningWhileInactive(0);
}

TEST_F(GraphicsDevice, DisplayChangeWithoutARestoreFunctionOrTo24BitsCloses)
{
    // The four cases show both conditions: with a restore function 16 bits are accepted, but 24
    // and 8 bits close the window anyway; without one even 16 bits close it.
    struct Case {
        bool RestoreFunction;
        int Bits;
        bool Closes;
    };
    for (const Case &c : {Case{true, 16, false}, Case{true, 24, true}, Case{true, 8, true}, Case{false, 16, true}}) {
        SCOPED_TRACE(c.Bits);
        ASSERT_EQ(InitializeLibrary(), 0);
        // A null function removes the default one that the library would otherwise use, which the
        // cases with a function rely on. The reset at the end of the loop brings that default back
        // for the next case.
        if (!c.RestoreFunction) SetGraphicsRestoreFunction(nullptr);
        SendMessageA(GetLibraryWindow(), WM_DISPLAYCHANGE, (WPARAM)c.Bits, MAKELPARAM(1024, 768));
        EXPECT_EQ(Library.ClosePosted, c.Closes ? 1 : 0);
        TerminateLibrary();
        ResetGraphicsRestoreFunction();
    }
}

// Xvfb offers one display mode: a full-screen 640 x 480 x 16 is tried at 32 bits and, missing
// too, becomes windowed.
TEST_F(GraphicsDevice, FullScreenModeTheDisplayLacksFallsBackToWindowed)
{
    // Any 640 x 480 mode at either depth would stop the fall-back early, so the lines expected
    // below would not appear.
    if (HasDisplayMode(640, 480, 16) || HasDisplayMode(640, 480, 32)) GTEST_SKIP() << "the display has 640 x 480";
    FreeDisplayModes();
    ChangeWindowMode(FALSE);
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(WindowSettings.Windowed, 1);
    std::vector<std::string> texts = LogTexts();
    int first = IndexOf(texts, u8"設定されている画面設定 640x480 16bit color");
    ASSERT_GE(first, 0);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + first, texts.begin() + first + 6),
              (std::vector<std::string>{u8"設定されている画面設定 640x480 16bit color", u8"対応している画面モードなし",
                                        u8"設定されている画面設定 640x480 32bit color", u8"対応している画面モードなし",
                                        u8"ChangeWindowMode実行 ", u8"ウインドウモードフラグが立てられました"}));
    EXPECT_EQ(IsDirect3DReady(), 1);
}

// Full screen in the display's own mode: an exclusive device; switching away releases it and
// gives the desktop its mode, switching back rebuilds it.
TEST_F(GraphicsDevice, FullScreenReleasesTheDeviceWhileInactive)
{
    // Using the desktop's own size and depth means that full screen needs no change of the display
    // mode, which a virtual display may not be able to do.
    int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    if (!HasDisplayMode(width, height, 32)) GTEST_SKIP() << "the desktop's mode is not listed at 32 bits";
    FreeDisplayModes();
    ChangeWindowMode(FALSE);
    ASSERT_EQ(SetScreenMode(width, height, 32, 0), 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(WindowSettings.Windowed, 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    D3DPRESENT_PARAMETERS parameters;
    ASSERT_EQ(D3D.SwapChain->GetPresentParameters(&parameters), D3D_OK);
    EXPECT_EQ(parameters.Windowed, FALSE);
    EXPECT_EQ(parameters.BackBufferFormat, D3DFMT_X8R8G8B8);
    // Marks the library as active by hand, so that the call below is a real change to inactive
    // even if the window system never activated the window.
    Library.Active = 1;
    HandleActivation(0, 0);
    // While switched away there is no device, so callers must be ready for a null pointer. The
    // library still counts as hardware accelerated, because the device is only released for a time
    // and has not failed.
    EXPECT_EQ(GetDirect3DDevice(), nullptr);
    EXPECT_EQ(IsHardwareAccelerated(), 1);
    HandleActivation(1, 0);
    EXPECT_NE(GetDirect3DDevice(), nullptr);
    EXPECT_EQ(IsDirect3DReady(), 1);
}

//------------------------------------------------------------------------------------------------
// A 16-bit desktop (run with DISPLAY on a 16-bit X server)
//------------------------------------------------------------------------------------------------

TEST_F(GraphicsDevice, SixteenBitDesktopGivesA16BitWindowedDevice)
{
    // Only the run on a 16-bit X server (tests/with_16bit_display) insists on that desktop.
    const char *wanted = getenv("QV_DESKTOP_BITS");
    // On the dedicated run a wrong desktop must fail; a mere skip would let that run pass without
    // having tested anything. The null check comes first because atoi must not be given a null
    // pointer.
    if (wanted != nullptr && atoi(wanted) == 16) {
        ASSERT_EQ(DesktopBits(), 16);
    }
    if (DesktopBits() != 16) GTEST_SKIP() << "the desktop has " << DesktopBits() << " bits";
    // Asks for 32 bits on purpose: a windowed screen takes the depth of the desktop, so the
    // setting has to read 16 after the start-up.
    ASSERT_EQ(SetScreenMode(640, 480, 32, 0), 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    ASSERT_EQ(IsDirect3DReady(), 1);
    EXPECT_EQ(GraphicsSettings.ColorBits, 16);
    D3DFORMAT screen = TextureFormats[ScreenFormat];
    EXPECT_TRUE(screen == D3DFMT_R5G6B5 || screen == D3DFMT_X1R5G5B5) << screen;
    std::vector<std::string> texts = LogTexts();
    EXPECT_EQ(CountOf(texts, Format(u8"画面のフォーマットは %s です", GetFormatName(screen))), 1);
    std::vector<std::string> expected = ExpectedFormatLines();
    int first = IndexOf(texts, expected.front());
    ASSERT_GE(first, 0);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + first, texts.begin() + std::min(texts.size(), first + expected.size())),
              expected);
    // The screen's draw format is the 16-bit one, led by the screen's own format.
    EXPECT_EQ(TextureFormats[ScreenDrawFormat], TextureFormats[Draw16Format]);
    // The screen's own format leads the list but is only taken if the driver accepts it as a
    // render target; otherwise the next candidate is a correct result too.
    if (DriverAccepts(D3DUSAGE_RENDERTARGET, screen)) {
        EXPECT_EQ(TextureFormats[Draw16Format], screen);
    }
    EXPECT_EQ(TextureFormats[ScreenAlphaTestFormat], TextureFormats[AlphaTest16Format]);
}

// Full screen at 16 bits: R5G6B5 when the adapter lists modes of it, else X1R5G5B5. (Wine lists
// only 32-bit modes, so the start-up's mode check would make this windowed: the device is asked
// for directly, as a restart of a full-screen library would.)
TEST_F(GraphicsDevice, FullScreenAt16BitsAsksForX1R5G5B5WithoutR5G6B5Modes)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    InstallFakeDriver();
    for (bool r5g6b5Modes : {true, false}) {
        SCOPED_TRACE(r5g6b5Modes);
        Fake = FakeDriver();
        Fake.R5G6B5Modes = r5g6b5Modes ? 1 : 0;
        // Refusing every device is enough, as only the requests are examined, and it makes the
        // chain run on to its 32-bit step.
        Fake.RefuseDevice = [](const Attempt &) { return true; };
        WindowSettings.Windowed = 0;
        GraphicsSettings.ColorBits = 16;
        // Without a device, full screen needs the display's mode, which Xvfb cannot change to.
        EXPECT_EQ(RestoreGraphicsSystem(), -1);
        // Put back before the first ASSERT, so that a failure there cannot leave the test with the
        // full-screen setting.
        WindowSettings.Windowed = 1;
        ASSERT_FALSE(Fake.Attempts.empty());
        // The first attempt is the one with the colour depth that was set; later ones in the chain
        // may have moved on to 32 bits.
        EXPECT_EQ(Fake.Attempts[0].Format, r5g6b5Modes ? D3DFMT_R5G6B5 : D3DFMT_X1R5G5B5);
        // The 32-bit fall-back asks for X8R8G8B8.
        auto bits32 = std::find_if(Fake.Attempts.begin(), Fake.Attempts.end(),
                                   [](const Attempt &a) { return a.Format == D3DFMT_X8R8G8B8; });
        EXPECT_NE(bits32, Fake.Attempts.end());
    }
    Fake = FakeDriver();
    ASSERT_EQ(RestoreGraphicsSystem(), 0);
    EXPECT_EQ(IsDirect3DReady(), 1);
}

}  // namespace
