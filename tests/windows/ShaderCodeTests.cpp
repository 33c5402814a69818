// The built-in shaders under Wine: the embedded blocks expanded and every source of the shader
// folder found by its name, byte for byte what the platform's assembler makes of it (assembled
// again here); failed expansions that give everything back; and the set-up on a Direct3D 9 device
// this test makes itself (a hidden window, Direct3DCreate9, CreateDevice), whose model pair and
// mask shader are drawn with and read back, and whose missing or damaged shaders switch shaders
// off with every object released.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d9.h>
#include <d3dcommon.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "QvArchiveAccess.h"
#include "QvLog.h"
#include "QvMemory.h"
#include "QvShaderTable.h"
#include "QvTestSupport.h"
#include "QvaWriter.h"
#include "Windows/QvShaderCode.h"
#include "Windows/QvSystemApi.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using Files = std::map<std::string, Bytes>;

//------------------------------------------------------------------------------------------------
// Helpers: names, sources and the assembler
//------------------------------------------------------------------------------------------------

// Every basic shader the set-up asks for, in the order it asks.
std::vector<std::string> BasicShaderNames()
{
    std::vector<std::string> names;
    char name[80];
    // Types 0 to 6 with both ach values give 14 untextured names, ps_nonetex_type0_ach0.pso first.
    for (int t = 0; t < 7; t++) {
        for (int a = 0; a < 2; a++) {
            snprintf(name, sizeof(name), "ps_nonetex_type%d_ach%d.pso", t, a);
            names.push_back(name);
        }
    }
    // Four blends, seven types and three two-way flags give 4 * 7 * 2 * 2 * 2 = 224 textured
    // names. With the 14 untextured ones and the mask shader the list has 239. The longest name
    // has 43 characters, so the buffer of 80 holds each of them.
    for (int b = 0; b < 4; b++) {
        for (int t = 0; t < 7; t++) {
            for (int c = 0; c < 2; c++) {
                for (int i = 0; i < 2; i++) {
                    for (int a = 0; a < 2; a++) {
                        snprintf(name, sizeof(name), "ps_blend%d_type%d_igcolor%d_igtalpha%d_ach%d.pso", b, t, c, i, a);
                        names.push_back(name);
                    }
                }
            }
        }
    }
    names.push_back("ps_mask_blend.pso");
    return names;
}

// The plain (non-template) sources of one folder of the shader folder.
std::vector<fs::path> PlainSources(const char *folder)
{
    std::vector<fs::path> sources;
    // The error code form keeps a missing folder from throwing: the loop then ends at once and the
    // list comes back empty. A caller that needs sources has to check for that itself.
    std::error_code error;
    for (fs::directory_iterator entry(fs::path(QV_SHADER_FOLDER) / folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() == ".asm") sources.push_back(entry->path());
    }
    return sources;
}

// The pointer from GetProcAddress is cast to this type unchecked, so the calling convention and
// the order of the arguments have to match the DLL's export exactly.
typedef HRESULT(WINAPI *ASSEMBLE)(const void *, SIZE_T, const char *, const D3D_SHADER_MACRO *, ID3DInclude *, UINT,
                                  ID3DBlob **, ID3DBlob **);

// The file assembled here with D3DAssemble, apart from the build's tool.
Bytes AssembleHere(const fs::path &path)
{
    // Looked up on the first call only. The library is never freed, so the pointer stays good for
    // the whole run; a failed lookup leaves it null, which is tested before the call below.
    static ASSEMBLE assemble =
        (ASSEMBLE)(void *)GetProcAddress(LoadLibraryA("d3dcompiler_47.dll"), "D3DAssemble");
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ID3DBlob *code = nullptr, *errors = nullptr;
    // An empty result stands for any failure, whether the assembler is absent or the source is
    // refused. Real shader code is never empty, so callers can tell the two apart.
    if (!assemble || FAILED(assemble(text.data(), text.size(), "test", nullptr, nullptr, 0, &code, &errors))) {
        if (errors) errors->Release();
        return Bytes();
    }
    // The assembler may hand back messages on success too, so the blob is released on both paths.
    if (errors) errors->Release();
    const unsigned char *bytes = (const unsigned char *)code->GetBufferPointer();
    // The buffer belongs to the blob, so the bytes are copied out before the blob is released.
    Bytes out(bytes, bytes + code->GetBufferSize());
    code->Release();
    return out;
}

// A lookup that found nothing becomes an empty vector, so comparing it with real code fails as an
// ordinary mismatch instead of reading through a null pointer.
Bytes CodeBytes(const void *code, int size)
{
    const unsigned char *bytes = (const unsigned char *)code;
    return code ? Bytes(bytes, bytes + size) : Bytes();
}

//------------------------------------------------------------------------------------------------
// Helpers: blocks of the test's own
//------------------------------------------------------------------------------------------------

Bytes ExpandBuiltInBlock(int index)
{
    // Goes straight to the embedded data and the expander, past the shader code unit, so the
    // unit's own state and its count of heap blocks stay as they were.
    const SHADER_CODE_BLOCK &block = BuiltInShaderBlocks[index];
    Bytes out((size_t)GetQvaExpandedSize(block.Data, block.Size));
    // The expander has to fill exactly the size announced for the block. EXPECT is used because
    // ASSERT cannot leave a function that returns a value.
    EXPECT_EQ(QvaExpand(block.Data, block.Size, out.data(), out.size()), (int64_t)out.size());
    return out;
}

// Gives copies of the code rather than pointers into it, so a test can cut or remove files and
// still hold them after the unit has freed its expanded code.
Files BuiltInBasicFiles()
{
    Files files;
    for (const std::string &name : BasicShaderNames()) {
        int size = 0;
        const void *code = FindBuiltInShaderFile(BUILT_IN_BASIC_ARCHIVE, name.c_str(), &size);
        EXPECT_NE(code, nullptr) << name;
        files[name] = CodeBytes(code, size);
    }
    return files;
}

Bytes PackFiles(const Files &files)
{
    // The map is sorted by name, so the entries go into the archive in name order, whatever order
    // the set-up asks for them.
    std::vector<QvaWriteEntry> entries;
    for (const auto &file : files) {
        QvaWriteEntry entry;
        entry.Path = file.first;
        entry.Data = file.second;
        entries.push_back(entry);
    }
    QvaWriteOptions options;
    options.CompressMinSize = -1;
    Bytes archive;
    std::string error;
    EXPECT_TRUE(WriteQvaArchive(entries, options, &archive, &error)) << error;
    return archive;
}

// The tables block with one model slot emptied (-1: none).
Bytes TablesWithout(int modelSlot)
{
    // Works by taking the embedded tables apart into references, blanking one and writing them all
    // again. With -1 nothing is blanked, which gives a rebuilt block that should work like the
    // embedded one.
    Bytes expanded = ExpandBuiltInBlock(SHADER_BLOCK_CODES);
    SHADER_BLOCK_TABLES tables;
    EXPECT_EQ(ReadShaderBlockTables(expanded.data(), expanded.size(), &tables), 0);
    SHADER_CODE_REF mix[CHANNEL_MIX_CODE_COUNT] = {};
    // The records lie one after another, each with its slots side by side, so the slots of record
    // 0 come first. That is why MODEL_VS30 alone, used as an index, empties the entry the log
    // calls 00_vs_3_0.
    std::vector<SHADER_CODE_REF> model(tables.ModelRecordCount * MODEL_SHADER_SLOT_COUNT);
    for (int i = 0; i < CHANNEL_MIX_CODE_COUNT; i++) GetChannelMixCode(&tables, i, &mix[i].Data, &mix[i].Size);
    for (size_t i = 0; i < model.size(); i++) {
        GetShaderTableCode(&tables.Model, i, &model[i].Data, &model[i].Size);
    }
    // A null pointer with size 0 is how the tables express a shader that is not there.
    if (modelSlot >= 0) model[(size_t)modelSlot] = {};
    // The first call has no buffer and only returns the size needed; the second call, with the
    // same arguments, writes into a buffer of that size.
    Bytes out(WriteShaderBlockTables(mix, model.data(), tables.ModelRecordCount, nullptr, 0));
    WriteShaderBlockTables(mix, model.data(), tables.ModelRecordCount, out.data(), out.size());
    return out;
}

// Three blocks handed to the unit in place of the embedded ones.
struct TestBlocks {
    // Data owns the compressed bytes and Blocks only points at them. The object therefore has to
    // stay alive and unmoved while the unit may still expand from it.
    Bytes Data[SHADER_CODE_BLOCK_COUNT];
    SHADER_CODE_BLOCK Blocks[SHADER_CODE_BLOCK_COUNT];

    TestBlocks(const Bytes &basic, const Bytes &filter, const Bytes &tables)
    {
        // The order is fixed: 0 is the basic archive, 1 the filter archive, 2 the code tables. The
        // failure cases below pick the block to replace by these numbers.
        Data[0] = QvaCompress(basic.data(), basic.size());
        Data[1] = QvaCompress(filter.data(), filter.size());
        Data[2] = QvaCompress(tables.data(), tables.size());
    }
    void Use()
    {
        // The pointers are taken here and not in the constructor, so a test may replace an entry
        // of Data between making the object and calling Use. A change after Use would leave Blocks
        // pointing at old bytes.
        for (int i = 0; i < SHADER_CODE_BLOCK_COUNT; i++) Blocks[i] = {Data[i].data(), Data[i].size()};
        UseShaderCodeBlocks(Blocks);
    }
};

// A compressed block whose header claims more than the heap can give.
Bytes HugeBlock()
{
    Bytes block = {0x00, 0xFF, 0xFF, 0x7F, 9, 0, 0, 0, 0};
    return block;
}

// Each line passes through LogLineText, in the order of the log, so the tests can compare whole
// lines with the message texts.
std::vector<std::string> LogTexts()
{
    std::vector<std::string> texts;
    for (const std::string &line : ReadLogLines()) texts.push_back(LogLineText(line));
    return texts;
}

// Matches a whole line, not a part of one, and reads the log again on each call, so it sees what
// was written just before.
bool Logged(const std::string &text)
{
    for (const std::string &line : LogTexts()) {
        if (line == text) return true;
    }
    return false;
}

//------------------------------------------------------------------------------------------------
// Fixtures
//------------------------------------------------------------------------------------------------

class ShaderCode : public testing::Test {
protected:
    void SetUp() override
    {
        LoadSystemApis();
        SetLogDisabled(0);
        SetLogNoTimeStamp(0);
        ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
        // The log is started again here, and the tests with several cases do the same for each
        // case, so that lines of an earlier step cannot satisfy or spoil a later check.
        PrepareLogFile();
        // Counted last, so whatever the lines above allocated belongs to the baseline and only
        // blocks taken by the test itself show up as a difference.
        LiveBlocks = MemLiveBlockCount();
    }
    void TearDown() override
    {
        // Runs even when an ASSERT ended the test early, so test bodies need not clean up the
        // shaders or the replaced blocks. After these two calls no expanded code may be left on
        // the heap, which the count below checks for every test of both fixtures.
        ReleaseBasicShaders();
        UseShaderCodeBlocks(nullptr);
        EXPECT_EQ(MemLiveBlockCount(), LiveBlocks);
        ReleaseSystemApis();
    }
    // Number of live heap blocks at the end of SetUp, to which the count has to return.
    int LiveBlocks = 0;
};

// COM has no call that only reads the count. AddRef followed by Release leaves it unchanged, and
// Release returns the value after its own decrement: with 3 references it goes to 4, back to 3,
// and 3 is returned.
ULONG ReferenceCount(IUnknown *object)
{
    object->AddRef();
    return object->Release();
}

class ShaderDevice : public ShaderCode {
protected:
    void SetUp() override
    {
        ShaderCode::SetUp();
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "QvShaderCodeTest";
        // The result is not checked: the class is never unregistered, so from the second test on
        // the call fails because the name exists, and CreateWindowExA finds the class from the
        // first time.
        RegisterClassA(&windowClass);
        Window = CreateWindowExA(0, "QvShaderCodeTest", "", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
                                 windowClass.hInstance, nullptr);
        ASSERT_NE(Window, nullptr);
        Direct3D = Direct3DCreate9(D3D_SDK_VERSION);
        ASSERT_NE(Direct3D, nullptr);
        D3DPRESENT_PARAMETERS parameters = {};
        parameters.BackBufferWidth = Size;
        parameters.BackBufferHeight = Size;
        // In windowed mode the unknown format stands for the current display format, so the test
        // does not depend on the desktop's colour depth.
        parameters.BackBufferFormat = D3DFMT_UNKNOWN;
        parameters.BackBufferCount = 1;
        parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
        parameters.hDeviceWindow = Window;
        parameters.Windowed = TRUE;
        // FPU_PRESERVE keeps Direct3D from switching the calling thread to single precision, which
        // would change the floating point arithmetic of everything else on this thread.
        ASSERT_EQ(Direct3D->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, Window,
                                         D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_FPU_PRESERVE, &parameters,
                                         &Device),
                  D3D_OK);
        D3DCAPS9 caps;
        Device->GetDeviceCaps(&caps);
        // The low 16 bits hold the version, major in the high byte, so 0x0300 is 3.0. The upper
        // half only marks vertex or pixel shader and is masked away, as it would make any
        // comparison true.
        ASSERT_GE(caps.PixelShaderVersion & 0xFFFF, 0x0300u);
        ASSERT_GE(caps.VertexShaderVersion & 0xFFFF, 0x0300u);
        // Taken while no shader object exists yet. Each test has to bring the device back to this
        // number.
        DeviceReferences = ReferenceCount(Device);
    }
    void TearDown() override
    {
        // The shaders go first, since the count below is only meaningful without them. Then the
        // device, the Direct3D object and the window are given back in the reverse order of their
        // making, and the base fixture comes last. The null checks cover a SetUp that stopped half
        // way.
        ReleaseBasicShaders();
        if (Device) {
            // Every object a set-up made holds the device; all of them are given back.
            EXPECT_EQ(ReferenceCount(Device), DeviceReferences);
            Device->Release();
        }
        if (Direct3D) Direct3D->Release();
        if (Window) DestroyWindow(Window);
        ShaderCode::TearDown();
    }

    // The unit keeps all of its objects or none, so a single flag describes every getter. The
    // slots just outside the two ranges have to give null in either state.
    void ExpectEveryObject(bool present)
    {
        for (int slot = 0; slot < BASIC_UNTEXTURED_SHADER_COUNT; slot++) {
            EXPECT_EQ(GetUntexturedPixelShader(slot) != nullptr, present) << slot;
        }
        for (int slot = 0; slot < BASIC_TEXTURED_SHADER_COUNT; slot++) {
            EXPECT_EQ(GetTexturedPixelShader(slot) != nullptr, present) << slot;
        }
        EXPECT_EQ(GetMaskBlendPixelShader() != nullptr, present);
        EXPECT_EQ(GetModelVertexShader() != nullptr, present);
        EXPECT_EQ(GetModelPixelShader() != nullptr, present);
        EXPECT_EQ(GetUntexturedPixelShader(-1), nullptr);
        EXPECT_EQ(GetUntexturedPixelShader(BASIC_UNTEXTURED_SHADER_COUNT), nullptr);
        EXPECT_EQ(GetTexturedPixelShader(-1), nullptr);
        EXPECT_EQ(GetTexturedPixelShader(BASIC_TEXTURED_SHADER_COUNT), nullptr);
    }

    // A render target of Size x Size, cleared, made current.
    IDirect3DSurface9 *BeginTarget(D3DCOLOR clear)
    {
        // The caller owns the target and has to hand it to EndTarget, which closes the scene,
        // releases the target and puts the back buffer in its place.
        IDirect3DSurface9 *target = nullptr;
        EXPECT_EQ(Device->CreateRenderTarget(Size, Size, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &target,
                                             nullptr),
                  D3D_OK);
        // Setting a render target also resets the viewport to the whole target, which the pixel
        // positions checked by the tests rest on.
        Device->SetRenderTarget(0, target);
        Device->Clear(0, nullptr, D3DCLEAR_TARGET, clear, 1.0f, 0);
        // These states leave the shader's output as the only thing that decides a pixel: neither
        // the winding of the triangles nor depth can drop one, and without blending the alpha is
        // stored as written.
        Device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        Device->SetRenderState(D3DRS_LIGHTING, FALSE);
        Device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
        Device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        Device->BeginScene();
        return target;
    }

    // The target's pixels as A8R8G8B8 values, row by row; the back buffer is current again.
    std::vector<uint32_t> EndTarget(IDirect3DSurface9 *target)
    {
        Device->EndScene();
        std::vector<uint32_t> pixels;
        IDirect3DSurface9 *copy = nullptr, *backBuffer = nullptr;
        // The target was created without the right to lock it, so its pixels are read through a
        // copy in system memory. GetRenderTargetData demands the same size and format on both
        // sides; change one and the other has to follow.
        EXPECT_EQ(Device->CreateOffscreenPlainSurface(Size, Size, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &copy, nullptr),
                  D3D_OK);
        EXPECT_EQ(Device->GetRenderTargetData(target, copy), D3D_OK);
        D3DLOCKED_RECT locked;
        if (copy->LockRect(&locked, nullptr, D3DLOCK_READONLY) == D3D_OK) {
            for (int y = 0; y < Size; y++) {
                // A row may be padded, so rows are Pitch bytes apart while only Size pixels are
                // taken from each. In the result pixel (x, y) is then at y * Size + x. If the lock
                // fails the result stays empty, which callers catch by checking its size.
                const uint32_t *row = (const uint32_t *)((const char *)locked.pBits + y * locked.Pitch);
                pixels.insert(pixels.end(), row, row + Size);
            }
            copy->UnlockRect();
        }
        copy->Release();
        // GetBackBuffer adds a reference that has to be released here. The back buffer is made
        // current before the target is released, so that the device no longer holds on to the
        // target.
        Device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer);
        Device->SetRenderTarget(0, backBuffer);
        backBuffer->Release();
        target->Release();
        return pixels;
    }

    // Side of the back buffer and of the test targets in pixels. The probe positions in the
    // drawing tests are worked out for 64 and have to be changed along with it.
    static const int Size = 64;
    HWND Window = nullptr;
    IDirect3D9 *Direct3D = nullptr;
    IDirect3DDevice9 *Device = nullptr;
    // The device's reference count before any set-up; one above it means an object that was not
    // released.
    ULONG DeviceReferences = 0;
};

// Compares the four channels one by one and allows a difference of 1 in each for rounding to 8
// bits: 0x4D against 0x4E passes, 0x4D against 0x4F fails.
void ExpectColour(uint32_t actual, uint32_t expected, const char *where)
{
    for (int shift = 0; shift < 32; shift += 8) {
        int a = (int)(actual >> shift & 0xFF), e = (int)(expected >> shift & 0xFF);
        EXPECT_LE(abs(a - e), 1) << where << std::hex << ": 0x" << actual << " for 0x" << expected;
    }
}

//------------------------------------------------------------------------------------------------
// Expansion
//------------------------------------------------------------------------------------------------

TEST_F(ShaderCode, EveryBasicShaderIsFoundByNameAsAPixelShader20)
{
    ASSERT_EQ(ExpandShaderCode(), 1);
    for (const std::string &name : BasicShaderNames()) {
        int size = -1;
        const void *code = FindBuiltInShaderFile(BUILT_IN_BASIC_ARCHIVE, name.c_str(), &size);
        ASSERT_NE(code, nullptr) << name;
        SHADER_CODE_INFO info;
        // The walk returns 0 only for code it could follow to its end, so the fields of info are
        // looked at only after that.
        ASSERT_EQ(WalkShaderCode(code, (size_t)size, &info), 0) << name;
        EXPECT_EQ(info.IsVertex, 0) << name;
        EXPECT_EQ(info.Major * 10 + info.Minor, 20) << name;
        // Shader code is a stream of 32-bit tokens and is handed to Direct3D as such, so each file
        // has to start on a multiple of 4 within the expanded archive.
        EXPECT_EQ((uintptr_t)code % 4, 0u) << name;
    }
    // Lookups ignore the case of letters, as every archive lookup does.
    EXPECT_NE(FindBuiltInShaderFile(BUILT_IN_BASIC_ARCHIVE, "PS_MASK_BLEND.PSO", nullptr), nullptr);
    // Covers a type one past the last, an empty and a null name, a name that exists only in the
    // other archive, and two numbers that stand for no archive.
    struct Missing {
        int Archive;
        const char *Name;
    } missing[] = {{BUILT_IN_BASIC_ARCHIVE, "ps_nonetex_type7_ach0.pso"}, {BUILT_IN_BASIC_ARCHIVE, ""},
                   {BUILT_IN_BASIC_ARCHIVE, nullptr}, {BUILT_IN_FILTER_ARCHIVE, "ps_mask_blend.pso"},
                   {2, "ps_mask_blend.pso"}, {-1, "ps_mask_blend.pso"}};
    for (const Missing &m : missing) {
        // Starts at -1 so that the 0 checked below must have been written by the failed lookup.
        int size = -1;
        EXPECT_EQ(FindBuiltInShaderFile(m.Archive, m.Name, &size), nullptr) << m.Archive << " " << (m.Name ? m.Name : "");
        EXPECT_EQ(size, 0);
    }
}

TEST_F(ShaderCode, EveryPlainSourceIsItsAssembledCode)
{
    ASSERT_EQ(ExpandShaderCode(), 1);
    struct Folder {
        const char *Name;
        int Archive;
    } archives[] = {{"Basic", BUILT_IN_BASIC_ARCHIVE}, {"Filter", BUILT_IN_FILTER_ARCHIVE}};
    int checked = 0;
    for (const Folder &folder : archives) {
        for (const fs::path &source : PlainSources(folder.Name)) {
            // The archive keeps the compiled file under the source's name with another extension:
            // ps_mask_blend.asm is looked up as ps_mask_blend.pso.
            std::string name = source.stem().string() + ".pso";
            int size = 0;
            const void *code = FindBuiltInShaderFile(folder.Archive, name.c_str(), &size);
            Bytes expected = AssembleHere(source);
            // Checked first, because without an assembler the expected code would be empty, and so
            // would that of a shader that was not found, and the two would compare as equal.
            ASSERT_FALSE(expected.empty()) << source;
            EXPECT_EQ(CodeBytes(code, size), expected) << source;
            checked++;
        }
    }
    // An unreadable folder yields no sources and the loops would pass without having compared
    // anything.
    EXPECT_GE(checked, 1);

    // The position in this list is the slot number, so the order has to follow the slots of the
    // code tables.
    static const char *const Slots[MODEL_SHADER_SLOT_COUNT] = {"vs_2_0", "ps_2_0", "vs_3_0", "ps_3_0"};
    for (const fs::path &source : PlainSources("Model")) {
        std::string stem = source.stem().string();
        // A stem is a two-digit record number, an underscore and the slot name. For 00_vs_3_0 atoi
        // stops at the underscore and gives record 0, and the text from position 3, vs_3_0, is
        // slot 2.
        int record = atoi(stem.c_str()), slot = -1;
        for (int i = 0; i < MODEL_SHADER_SLOT_COUNT; i++) {
            if (stem.substr(3) == Slots[i]) slot = i;
        }
        ASSERT_GE(slot, 0) << source;
        int size = 0;
        const void *code = FindModelShaderCode(record, slot, &size);
        EXPECT_EQ(CodeBytes(code, size), AssembleHere(source)) << source;
    }
    // The model pair of both levels is there.
    for (int slot = 0; slot < MODEL_SHADER_SLOT_COUNT; slot++) {
        EXPECT_NE(FindModelShaderCode(0, slot, nullptr), nullptr) << slot;
    }

    // Keyed by number so that the loop below can also visit the numbers that have no source; those
    // have to give null and size 0.
    std::map<int, fs::path> mixSources;
    for (const fs::path &source : PlainSources("ChannelMix")) {
        std::string stem = source.stem().string();
        int number = 0;
        // The name is read as a number in base 4 with R, G, B, A as the digits 0 to 3. GRAB goes
        // through 1, 4 and 19 to 78.
        for (char c : stem) number = number * 4 + (int)(strchr("RGBA", c) - "RGBA");
        mixSources[number] = source;
    }
    for (int number = 0; number < CHANNEL_MIX_CODE_COUNT; number++) {
        int size = -1;
        const void *code = FindChannelMixShaderCode(number, &size);
        if (mixSources.count(number)) {
            EXPECT_EQ(CodeBytes(code, size), AssembleHere(mixSources[number])) << number;
        } else {
            EXPECT_EQ(code, nullptr) << number;
            EXPECT_EQ(size, 0);
        }
    }
    // Both numbers lie just past the end: four letters of four kinds give mixes 0 to 255, and the
    // model slots are 0 to 3.
    EXPECT_EQ(FindChannelMixShaderCode(256, nullptr), nullptr);
    EXPECT_EQ(FindModelShaderCode(0, 4, nullptr), nullptr);
}

TEST_F(ShaderCode, SecondExpansionReturnsAtOnceAndFreeGivesEverythingBack)
{
    ASSERT_EQ(ExpandShaderCode(), 1);
    int taken = MemLiveBlockCount();
    EXPECT_GT(taken, LiveBlocks);
    const void *first = FindBuiltInShaderFile(BUILT_IN_BASIC_ARCHIVE, "ps_mask_blend.pso", nullptr);
    EXPECT_EQ(ExpandShaderCode(), 1);
    // An unchanged block count and, below, the same address show that the second call kept the
    // first expansion and did not make a new one.
    EXPECT_EQ(MemLiveBlockCount(), taken);
    EXPECT_EQ(FindBuiltInShaderFile(BUILT_IN_BASIC_ARCHIVE, "ps_mask_blend.pso", nullptr), first);
    FreeShaderCode();
    EXPECT_EQ(MemLiveBlockCount(), LiveBlocks);
    // Freeing with nothing held has to do no harm, as a release can follow another release.
    FreeShaderCode();
    // Lookups expand again on demand.
    EXPECT_NE(FindBuiltInShaderFile(BUILT_IN_BASIC_ARCHIVE, "ps_mask_blend.pso", nullptr), nullptr);
}

TEST_F(ShaderCode, FailedExpansionFreesEverythingTakenSoFar)
{
    Bytes basic = ExpandBuiltInBlock(SHADER_BLOCK_BASIC), filter = ExpandBuiltInBlock(SHADER_BLOCK_FILTER);
    Bytes tables = ExpandBuiltInBlock(SHADER_BLOCK_CODES);
    // Two kinds of damage that expansion itself does not notice: the first block expands well but
    // cannot be opened as an archive, and the other one is a valid table block followed by one
    // byte that belongs to nothing.
    Bytes notArchive(basic.size(), 0x5A), longTables = tables;
    longTables.push_back(0);
    struct Case {
        const char *What;
        int Block;           // the block replaced
        Bytes Data;          // expanded data, compressed here
        bool Huge;           // instead a block whose header claims 2 GiB
        bool Truncated;      // instead the built-in block one byte short
        bool Damaged;        // the damage line is logged (not for memory)
    } cases[] = {
        {"no memory for the first block", 0, {}, true, false, false},
        {"no memory for the last block", 2, {}, true, false, false},
        {"a truncated block", 1, {}, false, true, true},
        {"a block that is no archive", 0, notArchive, false, false, true},
        {"tables with a byte too many", 2, longTables, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        PrepareLogFile();
        TestBlocks blocks(basic, filter, tables);
        // The replacements are made before Use, which takes the pointers. Each case changes one
        // block and leaves the other two good.
        if (c.Huge) blocks.Data[c.Block] = HugeBlock();
        if (c.Truncated) {
            const SHADER_CODE_BLOCK &original = BuiltInShaderBlocks[c.Block];
            blocks.Data[c.Block].assign(original.Data, original.Data + original.Size - 1);
        }
        if (!c.Data.empty()) blocks.Data[c.Block] = QvaCompress(c.Data.data(), c.Data.size());
        blocks.Use();
        EXPECT_EQ(ExpandShaderCode(), 0);
        // This matters most when the last block fails: by then the first two may have been
        // expanded, and they have to be given back as well.
        EXPECT_EQ(MemLiveBlockCount(), LiveBlocks);
        // The lookup tries to expand once more and fails in the same way, so the count is checked
        // again after it.
        EXPECT_EQ(FindBuiltInShaderFile(BUILT_IN_BASIC_ARCHIVE, "ps_mask_blend.pso", nullptr), nullptr);
        EXPECT_EQ(MemLiveBlockCount(), LiveBlocks);
        // Compared with the flag in both directions: a lack of memory must not be reported as
        // damaged data.
        EXPECT_EQ(Logged(u8"組み込みシェーダーのデータが壊れています"), c.Damaged);
        UseShaderCodeBlocks(nullptr);
    }
    // A failure is not remembered: once the embedded blocks are back, expansion works again.
    EXPECT_EQ(ExpandShaderCode(), 1);
}

TEST_F(ShaderCode, ArchivesOpenWhateverKeyRulesTheApplicationInstalled)
{
    QVA_KEY_RULES rules;
    // Starts from the built-in rules and changes two bytes, so the rest of the structure stays
    // valid and SetQvaKeyRules accepts it.
    GetQvaBuiltInKeyRules(&rules);
    rules.NoKeyByte = 0x11;
    rules.FallbackByte = 0x22;
    ASSERT_EQ(SetQvaKeyRules(&rules), 0);
    // The application's rules do not open the built-in archive as a key string would...
    Bytes image = ExpandBuiltInBlock(SHADER_BLOCK_BASIC);
    QVA_ARCHIVE archive;
    ResetArchive(&archive);
    EXPECT_EQ(OpenArchiveMemory(&archive, image.data(), image.size(), nullptr), -1);
    // ...and the shader code opens it all the same.
    EXPECT_EQ(ExpandShaderCode(), 1);
    EXPECT_NE(FindBuiltInShaderFile(BUILT_IN_BASIC_ARCHIVE, "ps_mask_blend.pso", nullptr), nullptr);
    // The key rules hold for the whole process and the fixture does not touch them, so the test
    // has to undo its own change before it ends.
    SetQvaKeyRules(nullptr);
}

//------------------------------------------------------------------------------------------------
// Set-up on a device
//------------------------------------------------------------------------------------------------

TEST_F(ShaderDevice, SetUpMakesEveryObjectUnsetsTheDevicesShadersAndWritesTheConstants)
{
    ASSERT_EQ(SetupBasicShaders(Device, 1, 1, 1, 1), 1);
    EXPECT_EQ(AreBasicShadersUsable(), 1);
    ExpectEveryObject(true);
    EXPECT_TRUE(Logged(u8"プログラマブルシェーダーを使用します"));

    // A second set-up releases the first one's objects (the reference count of the device says so)
    // and unsets what was selected.
    ULONG references = ReferenceCount(Device);
    Device->SetPixelShader(GetMaskBlendPixelShader());
    Device->SetVertexShader(GetModelVertexShader());
    ASSERT_EQ(SetupBasicShaders(Device, 1, 1, 1, 1), 1);
    EXPECT_EQ(ReferenceCount(Device), references);
    IDirect3DPixelShader9 *pixel = nullptr;
    IDirect3DVertexShader9 *vertex = nullptr;
    Device->GetPixelShader(&pixel);
    Device->GetVertexShader(&vertex);
    EXPECT_EQ(pixel, nullptr);
    EXPECT_EQ(vertex, nullptr);

    // The 9s occur in neither expected constant, so a register that was not read shows up as a
    // mismatch. The expected values are exact in binary, which allows comparing floats with
    // EXPECT_EQ.
    float vertexConstant[4] = {9, 9, 9, 9}, pixelConstant[4] = {9, 9, 9, 9};
    Device->GetVertexShaderConstantF(0, vertexConstant, 1);
    Device->GetPixelShaderConstantF(0, pixelConstant, 1);
    const float expectedVertex[4] = {0, 1, 0, 0}, expectedPixel[4] = {0, 0.5f, 1, 2};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(vertexConstant[i], expectedVertex[i]);
        EXPECT_EQ(pixelConstant[i], expectedPixel[i]);
        EXPECT_EQ(GetBasicShaderConstants()->Vertex0[i], expectedVertex[i]);
        EXPECT_EQ(GetBasicShaderConstants()->Pixel0[i], expectedPixel[i]);
    }

    ReleaseBasicShaders();
    EXPECT_EQ(AreBasicShadersUsable(), 0);
    ExpectEveryObject(false);
    EXPECT_EQ(ReferenceCount(Device), DeviceReferences);
}

TEST_F(ShaderDevice, ShadersAreTriedOnlyWithBothKindsOfOneLevel)
{
    // Usable is 1 when both 2.0 flags or both 3.0 flags are set. The fourth case has a vertex
    // shader of 2.0 and a pixel shader of 3.0, which do not make a pair.
    struct Case {
        int Vs20, Ps20, Vs30, Ps30;
        int Usable;
    } cases[] = {
        {0, 0, 0, 0, 0}, {1, 0, 1, 0, 0}, {0, 1, 0, 1, 0}, {1, 0, 0, 1, 0},
        {1, 1, 0, 0, 1}, {0, 0, 1, 1, 1}, {1, 1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Vs20 << c.Ps20 << c.Vs30 << c.Ps30);
        PrepareLogFile();
        EXPECT_EQ(SetupBasicShaders(Device, c.Vs20, c.Ps20, c.Vs30, c.Ps30), c.Usable);
        ExpectEveryObject(c.Usable == 1);
        EXPECT_TRUE(Logged(c.Usable ? u8"プログラマブルシェーダーを使用します" : u8"プログラマブルシェーダーを使用しません"));
    }
    // The last case above left a full set of objects, so this also shows that a set-up refused for
    // want of a device releases the earlier ones.
    EXPECT_EQ(SetupBasicShaders(nullptr, 1, 1, 1, 1), 0);
    ExpectEveryObject(false);
}

// One vertex of the model drawing: position and diffuse colour.
struct ModelVertex {
    // The layout is repeated in the vertex declaration of the test below: position at byte 0,
    // colour at byte 12, 16 bytes in all.
    float X, Y, Z;
    D3DCOLOR Colour;
};

// The registers of a matrix that row vectors are multiplied by: its columns (the matrix transposed).
void SetTransposed(IDirect3DDevice9 *device, UINT start, const float m[16])
{
    float t[16];
    for (int r = 0; r < 4; r++) {
        // Each register then holds one column, so one dot product with the vertex gives one
        // coordinate. A shift of 0.5 in x, stored in m[12], lands in t[3], the last part of the
        // first register, where it is multiplied by the vertex's w of 1.
        for (int c = 0; c < 4; c++) t[r * 4 + c] = m[c * 4 + r];
    }
    device->SetVertexShaderConstantF(start, t, 4);
}

TEST_F(ShaderDevice, ModelPairTransformsByWorldViewProjectionAndPassesTheColour)
{
    // The order of the matrices shows in the picture. Scaling first and shifting second takes x
    // from -1..1 to 0..1. The other way round would give -0.25..0.75, pixels 24 to 55, and the
    // probes at x 30 and x 62 would fail.
    const float world[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
    const float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};   // x + 0.5
    const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Red, green and blue differ from each other, so channels that were swapped on the way would
    // be noticed.
    const D3DCOLOR colour = 0xFF3366CC, background = 0xFF000000;
    const ModelVertex quad[4] = {{-1, 1, 0.5f, colour}, {1, 1, 0.5f, colour}, {-1, -1, 0.5f, colour},
                                 {1, -1, 0.5f, colour}};
    const D3DVERTEXELEMENT9 elements[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_D3DCOLOR, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_COLOR, 0},
        D3DDECL_END()};
    // The 2.0 flags are set in both rounds. When the 3.0 flags are set too, the set-up takes the
    // 3.0 model pair, so these two rounds draw with both pairs.
    struct Level {
        const char *Name;
        int Vs30, Ps30;
    } levels[] = {{"2.0", 0, 0}, {"3.0", 1, 1}};
    for (const Level &level : levels) {
        SCOPED_TRACE(level.Name);
        ASSERT_EQ(SetupBasicShaders(Device, 1, 1, level.Vs30, level.Ps30), 1);
        IDirect3DVertexDeclaration9 *declaration = nullptr;
        ASSERT_EQ(Device->CreateVertexDeclaration(elements, &declaration), D3D_OK);
        IDirect3DSurface9 *target = BeginTarget(background);
        Device->SetVertexDeclaration(declaration);
        Device->SetVertexShader(GetModelVertexShader());
        Device->SetPixelShader(GetModelPixelShader());
        // The matrices have to be in the registers where the model vertex shader reads them, four
        // each: world in 94 to 97, view in 6 to 9, projection in 2 to 5.
        SetTransposed(Device, 94, world);
        SetTransposed(Device, 6, view);
        SetTransposed(Device, 2, projection);
        EXPECT_EQ(Device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(ModelVertex)), D3D_OK);
        std::vector<uint32_t> pixels = EndTarget(target);
        // Shaders and declaration are unselected before they are released, here or by the next
        // set-up, so the device does not hold on to them.
        Device->SetVertexShader(nullptr);
        Device->SetPixelShader(nullptr);
        Device->SetVertexDeclaration(nullptr);
        declaration->Release();
        // An empty result from a failed lock would make the indexing below read out of bounds, so
        // the test stops here.
        ASSERT_EQ(pixels.size(), (size_t)(Size * Size));
        // The quad covers x 0..1 and y -0.5..0.5 of the clip space: pixels 32-63 across, 16-47 down.
        struct Probe {
            int X, Y;
            D3DCOLOR Expected;
        } probes[] = {{48, 32, colour}, {33, 17, colour}, {62, 46, colour}, {16, 32, background},
                      {30, 32, background}, {48, 8, background}, {48, 56, background}};
        for (const Probe &probe : probes) {
            ExpectColour(pixels[(size_t)(probe.Y * Size + probe.X)], probe.Expected,
                         (std::to_string(probe.X) + "," + std::to_string(probe.Y)).c_str());
        }
    }
}

TEST_F(ShaderDevice, MaskShaderGivesTheColourOfTextureZeroWithTheAlphaOfTextureOne)
{
    ASSERT_EQ(SetupBasicShaders(Device, 1, 1, 1, 1), 1);
    IDirect3DTexture9 *textures[2] = {};
    // The two colours differ in all four channels, so the result shows for each channel which
    // texture it came from.
    const D3DCOLOR fills[2] = {0xC80A141E, 0x4DFAFAFA};   // (200; 10, 20, 30) and (77; 250, 250, 250)
    for (int i = 0; i < 2; i++) {
        // A managed texture can be locked and filled directly, which a plain one in the default
        // pool cannot.
        ASSERT_EQ(Device->CreateTexture(2, 2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &textures[i], nullptr), D3D_OK);
        D3DLOCKED_RECT locked;
        ASSERT_EQ(textures[i]->LockRect(0, &locked, nullptr, 0), D3D_OK);
        for (int y = 0; y < 2; y++) {
            for (int x = 0; x < 2; x++) ((uint32_t *)((char *)locked.pBits + y * locked.Pitch))[x] = fills[i];
        }
        textures[i]->UnlockRect(0);
    }
    struct ScreenVertex {
        // The order of the fields is the one the vertex format passed to SetFVF prescribes:
        // position with reciprocal w, diffuse colour, one pair of texture coordinates.
        float X, Y, Z, Rhw;
        D3DCOLOR Diffuse;
        float U, V;
    };
    // In Direct3D 9 the pixel centres lie on whole screen coordinates. A quad from -0.5 to 63.5
    // therefore covers exactly the pixels 0 to 63.
    const float edge = Size - 0.5f;
    const ScreenVertex quad[4] = {{-0.5f, -0.5f, 0, 1, 0xFFFFFFFF, 0, 0}, {edge, -0.5f, 0, 1, 0xFFFFFFFF, 1, 0},
                                  {-0.5f, edge, 0, 1, 0xFFFFFFFF, 0, 1}, {edge, edge, 0, 1, 0xFFFFFFFF, 1, 1}};
    IDirect3DSurface9 *target = BeginTarget(0x00000000);
    Device->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
    for (DWORD stage = 0; stage < 2; stage++) {
        Device->SetTexture(stage, textures[stage]);
        Device->SetSamplerState(stage, D3DSAMP_MINFILTER, D3DTEXF_POINT);
        Device->SetSamplerState(stage, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
    }
    Device->SetPixelShader(GetMaskBlendPixelShader());
    EXPECT_EQ(Device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(ScreenVertex)), D3D_OK);
    std::vector<uint32_t> pixels = EndTarget(target);
    Device->SetPixelShader(nullptr);
    for (int stage = 0; stage < 2; stage++) {
        // Unselected first, so that the release that follows really frees the texture and its hold
        // on the device.
        Device->SetTexture((DWORD)stage, nullptr);
        textures[stage]->Release();
    }
    ASSERT_EQ(pixels.size(), (size_t)(Size * Size));
    // Alpha 0x4D is that of the second texture and 0A141E the colour of the first. Any blending or
    // multiplying of the two would give other values.
    ExpectColour(pixels[10 * Size + 10], 0x4D0A141E, "10,10");
    ExpectColour(pixels[50 * Size + 40], 0x4D0A141E, "40,50");
}

TEST_F(ShaderDevice, MissingOrDamagedShadersSwitchShadersOffAndLeaveNoObject)
{
    ASSERT_EQ(ExpandShaderCode(), 1);
    const Files basic = BuiltInBasicFiles();
    // Even the complete tables are rebuilt here, so the cases differ from a good set only in what
    // each one takes away.
    const Bytes filter = ExpandBuiltInBlock(SHADER_BLOCK_FILTER), tables = TablesWithout(-1);
    Files damaged = basic;
    Bytes &cut = damaged["ps_nonetex_type3_ach1.pso"];
    // One token is 4 bytes, so the rest still consists of whole tokens and only the end is
    // missing.
    cut.resize(cut.size() - 4);    // the end token gone: Direct3D would read past the code
    struct Case {
        const char *What;
        std::vector<std::string> Removed;
        // Points at one of the two maps above, which outlive the cases; the loop copies the map
        // before it removes anything.
        const Files *Basic;
        int ModelSlot;    // emptied in the tables, or -1
        // The expected lines in order, without the closing line that each case has in common and
        // that the loop appends.
        std::vector<std::string> Lines;
        // Text that no line may contain. In the first case the blend3 shader stands first in
        // Removed, but the set-up asks for blend2 earlier and stops there, so blend3 must not be
        // mentioned.
        std::string NotLogged;
    } cases[] = {
        {"two textured shaders missing: the first is named",
         {"ps_blend3_type6_igcolor1_igtalpha1_ach1.pso", "ps_blend2_type3_igcolor1_igtalpha0_ach1.pso"}, &basic, -1,
         {u8"シェーダーファイル ps_blend2_type3_igcolor1_igtalpha0_ach1.pso が見つかりません",
          u8"基本シェーダーオブジェクトの作成に失敗しました"},
         "ps_blend3_type6"},
        {"an untextured shader missing", {"ps_nonetex_type0_ach0.pso"}, &basic, -1,
         {u8"シェーダーファイル ps_nonetex_type0_ach0.pso が見つかりません",
          u8"基本シェーダーオブジェクトの作成に失敗しました"},
         ""},
        {"the mask shader missing", {"ps_mask_blend.pso"}, &basic, -1,
         {u8"シェーダーファイル ps_mask_blend.pso が見つかりません",
          u8"マスク処理用シェーダーオブジェクトの作成に失敗しました"},
         ""},
        {"a basic shader without its end token", {}, &damaged, -1,
         {u8"シェーダーファイル ps_nonetex_type3_ach1.pso のコードが壊れています",
          u8"基本シェーダーオブジェクトの作成に失敗しました"},
         ""},
        {"the 3.0 model vertex shader missing", {}, &basic, MODEL_VS30,
         {u8"モデル用シェーダーコード 00_vs_3_0 がありません", u8"頂点シェーダーオブジェクトの作成に失敗しました"},
         ""},
        {"the 3.0 model pixel shader missing", {}, &basic, MODEL_PS30,
         {u8"モデル用シェーダーコード 00_ps_3_0 がありません", u8"ピクセルシェーダーオブジェクトの作成に失敗しました"},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        // A good set-up first, so that the failing one has objects to give up.
        UseShaderCodeBlocks(nullptr);
        ASSERT_EQ(SetupBasicShaders(Device, 1, 1, 1, 1), 1);
        Files files = *c.Basic;
        for (const std::string &name : c.Removed) files.erase(name);
        TestBlocks blocks(PackFiles(files), filter, c.ModelSlot >= 0 ? TablesWithout(c.ModelSlot) : tables);
        blocks.Use();
        // Placed after the good set-up, whose own line would otherwise stand in the log and break
        // the exact comparison below.
        PrepareLogFile();
        EXPECT_EQ(SetupBasicShaders(Device, 1, 1, 1, 1), 0);
        EXPECT_EQ(AreBasicShadersUsable(), 0);
        ExpectEveryObject(false);
        // The baseline without any object: both the earlier good set and whatever the failing
        // set-up had already made are gone.
        EXPECT_EQ(ReferenceCount(Device), DeviceReferences);
        std::vector<std::string> expected = c.Lines;
        expected.push_back(u8"プログラマブルシェーダーを使用しません");
        std::vector<std::string> logged = LogTexts();
        // Compares the whole log, so an additional line fails the case just as a missing one does.
        EXPECT_EQ(logged, expected);
        if (!c.NotLogged.empty()) {
            for (const std::string &line : logged) EXPECT_EQ(line.find(c.NotLogged), std::string::npos) << line;
        }
        // Done while blocks still exists, as it goes out of scope at the end of this round.
        UseShaderCodeBlocks(nullptr);
    }
    // The 2.0 level does not need the 3.0 pair.
    TestBlocks without30(PackFiles(basic), filter, TablesWithout(MODEL_VS30));
    without30.Use();
    EXPECT_EQ(SetupBasicShaders(Device, 1, 1, 0, 0), 1);
}

TEST_F(ShaderDevice, CodeThatCannotBeExpandedSwitchesShadersOff)
{
    Bytes basic = ExpandBuiltInBlock(SHADER_BLOCK_BASIC), filter = ExpandBuiltInBlock(SHADER_BLOCK_FILTER);
    TestBlocks blocks(basic, filter, TablesWithout(-1));
    // Only the last block is replaced, so the two archives are good and the failure comes from the
    // memory for the tables alone.
    blocks.Data[2] = HugeBlock();
    blocks.Use();
    EXPECT_EQ(SetupBasicShaders(Device, 1, 1, 1, 1), 0);
    ExpectEveryObject(false);
    // The allocator lists the live blocks when it refuses one; the set-up's lines come last.
    std::vector<std::string> expected = {u8"シェーダーコードを展開するメモリ領域の確保に失敗しました",
                                         u8"プログラマブルシェーダーを使用しません"};
    std::vector<std::string> logged = LogTexts();
    // Stops the test when there are fewer than two lines, since stepping back two from the end
    // would then leave the vector.
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(logged.end() - 2, logged.end()), expected);
}

} // namespace
