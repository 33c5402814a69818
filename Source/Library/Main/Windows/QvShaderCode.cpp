// QvShaderCode: the built-in shaders' code and the shader objects of the basic set-up.
//
// Owns the expanded code (the three blocks of BuiltInShaderBlocks, each expanded into a tracked
// buffer at first use), the basic and the filter archive opened over the first two, the code
// tables of the third, and the objects SetupBasicShaders makes: the model shader pair, the two
// basic pixel-shader families and the mask shader. A set-up either makes every object or keeps
// none, so drawing never selects an empty slot. Uses QvShaderTable for the layout and the code
// check, the in-memory archives of QvArchiveStream, QvMemory and QvLog; Direct3D only through the
// device it is given. Main thread only.
#include "QvShaderCode.h"

#include <cstdio>

#include "../QvArchiveAccess.h"
#include "../QvLog.h"
#include "../QvMemory.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

namespace {

enum { BUILT_IN_ARCHIVE_COUNT = 2 };

// The expanded blocks and what is read from them.
struct SHADER_CODE_STATE {
    int Expanded;
    unsigned char *Buffers[SHADER_CODE_BLOCK_COUNT];
    size_t Sizes[SHADER_CODE_BLOCK_COUNT];
    QVA_ARCHIVE Archives[BUILT_IN_ARCHIVE_COUNT];    // over Buffers[0] and Buffers[1]
    SHADER_BLOCK_TABLES Tables;                      // over Buffers[2]
};

struct BASIC_SHADER_OBJECTS {
    int Usable;
    IDirect3DVertexShader9 *ModelVertex;
    IDirect3DPixelShader9 *ModelPixel;
    IDirect3DPixelShader9 *Untextured[BASIC_UNTEXTURED_SHADER_COUNT];
    IDirect3DPixelShader9 *Textured[BASIC_TEXTURED_SHADER_COUNT];
    IDirect3DPixelShader9 *MaskBlend;
};

// The record the model pair comes from, and the names of its codes for the log.
const int BasicModelRecord = 0;
const char *const ModelSlotNames[MODEL_SHADER_SLOT_COUNT] = {"vs_2_0", "ps_2_0", "vs_3_0", "ps_3_0"};

const char MaskBlendShaderName[] = "ps_mask_blend.pso";

} // namespace

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static const SHADER_CODE_BLOCK *ShaderBlocks = BuiltInShaderBlocks;
static SHADER_CODE_STATE Code;
static BASIC_SHADER_OBJECTS Objects;
static const BASIC_SHADER_CONSTANTS BasicConstants = {{0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.5f, 1.0f, 2.0f}};

//------------------------------------------------------------------------------------------------
// Internal functions: expansion
//------------------------------------------------------------------------------------------------

// Expands block index into a tracked buffer. 1, 0 when the buffer cannot be taken, -1 when the
// block is damaged.
static int ExpandBlock(int index)
{
    const SHADER_CODE_BLOCK *block = &ShaderBlocks[index];
    int64_t size = block->Data ? GetQvaExpandedSize(block->Data, block->Size) : -1;
    if (size <= 0) return -1;
    if (size > MEM_MAX_SIZE) return 0;
    unsigned char *buffer = (unsigned char *)MemAlloc((int)size, __FILE__, __LINE__);
    if (!buffer) return 0;
    Code.Buffers[index] = buffer;
    Code.Sizes[index] = (size_t)size;
    return QvaExpand(block->Data, block->Size, buffer, (size_t)size) == size ? 1 : -1;
}

// The archives are packed with the built-in key rules and no key string, whatever rules the
// application has installed for its own archives.
static int OpenBuiltInArchive(int index)
{
    QVA_KEY_RULES rules;
    QVA_KEY key;
    GetQvaBuiltInKeyRules(&rules);
    BuildQvaKeyWithRules(nullptr, &rules, &key);
    return OpenArchiveMemoryWithKey(&Code.Archives[index], Code.Buffers[index], Code.Sizes[index], &key);
}

static const SHADER_BLOCK_TABLES *GetExpandedTables(void)
{
    return ExpandShaderCode() ? &Code.Tables : nullptr;
}

// A code of the tables as FindChannelMixShaderCode gives it: found is what the lookup returned.
static const void *GiveTableCode(int found, const void *code, size_t codeSize, int *size)
{
    if (found != 0 || !code) codeSize = 0;
    if (size) *size = (int)codeSize;
    return codeSize ? code : nullptr;
}

//------------------------------------------------------------------------------------------------
// Internal functions: shader objects
//------------------------------------------------------------------------------------------------

template <typename T> static void ReleaseObject(T **object)
{
    if (*object) (*object)->Release();
    *object = nullptr;
}

// Code that Direct3D may be given: a whole pixel or vertex shader, end token inside its bytes.
static int IsUsableCode(const void *code, size_t size, int isVertex)
{
    SHADER_CODE_INFO info;
    return WalkShaderCode(code, size, &info) == 0 && info.IsVertex == isVertex;
}

// A pixel shader from the basic archive. failureLine is the step's own line, logged after the
// reason when the file is missing or its code is damaged.
static IDirect3DPixelShader9 *CreateArchivePixelShader(IDirect3DDevice9 *device, const char *name,
                                                       const char *failureLine)
{
    int size = 0;
    const void *code = FindBuiltInShaderFile(BUILT_IN_BASIC_ARCHIVE, name, &size);
    IDirect3DPixelShader9 *shader = nullptr;
    if (!code) {
        WriteLogFormat("シェーダーファイル %s が見つかりません", name);
    } else if (!IsUsableCode(code, (size_t)size, 0)) {
        WriteLogFormat("シェーダーファイル %s のコードが壊れています", name);
    } else if (device->CreatePixelShader((const DWORD *)code, &shader) == D3D_OK && shader) {
        return shader;
    }
    WriteLog(failureLine);
    return nullptr;
}

// The code of a slot of the model record, or null after a line that says it is missing or damaged.
static const void *GetModelCode(int slot, int isVertex)
{
    int size = 0;
    const void *code = FindModelShaderCode(BasicModelRecord, slot, &size);
    if (code && IsUsableCode(code, (size_t)size, isVertex)) return code;
    WriteLogFormat("モデル用シェーダーコード %02d_%s がありません", BasicModelRecord, ModelSlotNames[slot]);
    return nullptr;
}

// The model pair at one level: MODEL_VS20 or MODEL_VS30, and the pixel slot after it.
static int CreateModelShaders(IDirect3DDevice9 *device, int vertexSlot)
{
    const void *code = GetModelCode(vertexSlot, 1);
    if (!code || device->CreateVertexShader((const DWORD *)code, &Objects.ModelVertex) != D3D_OK ||
        !Objects.ModelVertex) {
        return WriteLog("頂点シェーダーオブジェクトの作成に失敗しました\n");
    }
    code = GetModelCode(vertexSlot + 1, 0);
    if (!code || device->CreatePixelShader((const DWORD *)code, &Objects.ModelPixel) != D3D_OK ||
        !Objects.ModelPixel) {
        return WriteLog("ピクセルシェーダーオブジェクトの作成に失敗しました\n");
    }
    return 0;
}

static int CreateUntexturedShaders(IDirect3DDevice9 *device)
{
    char name[64];
    for (int t = 0; t < 7; t++) {
        for (int a = 0; a < 2; a++) {
            snprintf(name, sizeof(name), "ps_nonetex_type%d_ach%d.pso", t, a);
            IDirect3DPixelShader9 **slot = &Objects.Untextured[t * 2 + a];
            *slot = CreateArchivePixelShader(device, name, "基本シェーダーオブジェクトの作成に失敗しました\n");
            if (!*slot) return -1;
        }
    }
    return 0;
}

static int CreateTexturedShaders(IDirect3DDevice9 *device)
{
    char name[80];
    for (int slot = 0; slot < BASIC_TEXTURED_SHADER_COUNT; slot++) {
        int a = slot % 2, i = slot / 2 % 2, c = slot / 4 % 2, t = slot / 8 % 7, b = slot / 56;
        snprintf(name, sizeof(name), "ps_blend%d_type%d_igcolor%d_igtalpha%d_ach%d.pso", b, t, c, i, a);
        Objects.Textured[slot] = CreateArchivePixelShader(device, name, "基本シェーダーオブジェクトの作成に失敗しました\n");
        if (!Objects.Textured[slot]) return -1;
    }
    return 0;
}

// Steps 3 to 6 of the set-up; 1 when every object was made.
static int CreateBasicShaders(IDirect3DDevice9 *device, int level30)
{
    if (!ExpandShaderCode()) {
        WriteLog("シェーダーコードを展開するメモリ領域の確保に失敗しました\n");
        return 0;
    }
    if (CreateModelShaders(device, level30 ? MODEL_VS30 : MODEL_VS20) != 0) return 0;
    if (CreateUntexturedShaders(device) != 0 || CreateTexturedShaders(device) != 0) return 0;
    Objects.MaskBlend =
        CreateArchivePixelShader(device, MaskBlendShaderName, "マスク処理用シェーダーオブジェクトの作成に失敗しました\n");
    return Objects.MaskBlend != nullptr;
}

// The library's two constant registers. The layered constant store keeps them once it exists; until
// then they go to the device directly.
static void SetBasicConstants(IDirect3DDevice9 *device)
{
    device->SetVertexShaderConstantF(0, BasicConstants.Vertex0, 1);
    device->SetPixelShaderConstantF(0, BasicConstants.Pixel0, 1);
}

//------------------------------------------------------------------------------------------------
// Public functions: code
//------------------------------------------------------------------------------------------------

int ExpandShaderCode(void)
{
    if (Code.Expanded) return 1;
    int result = 1;
    for (int i = 0; i < SHADER_CODE_BLOCK_COUNT && result == 1; i++) result = ExpandBlock(i);
    for (int i = 0; i < BUILT_IN_ARCHIVE_COUNT && result == 1; i++) {
        if (OpenBuiltInArchive(i) != 0) result = -1;
    }
    if (result == 1 && ReadShaderBlockTables(Code.Buffers[SHADER_BLOCK_CODES], Code.Sizes[SHADER_BLOCK_CODES],
                                             &Code.Tables) != 0) {
        result = -1;
    }
    if (result != 1) {
        if (result < 0) WriteLog("組み込みシェーダーのデータが壊れています\n");
        FreeShaderCode();
        return 0;
    }
    Code.Expanded = 1;
    return 1;
}

void FreeShaderCode(void)
{
    for (int i = 0; i < BUILT_IN_ARCHIVE_COUNT; i++) CloseArchive(&Code.Archives[i]);
    for (int i = 0; i < SHADER_CODE_BLOCK_COUNT; i++) MemFree(Code.Buffers[i]);
    Code = SHADER_CODE_STATE();
}

const void *FindBuiltInShaderFile(int archive, const char *name, int *size)
{
    uint64_t offset = 0, fileSize = 0;
    if (size) *size = 0;
    if (archive < 0 || archive >= BUILT_IN_ARCHIVE_COUNT || !name || !ExpandShaderCode()) return nullptr;
    // Stored files only: the tool packs them so, the block being compressed as a whole.
    if (LocateArchiveFile(&Code.Archives[archive], name, &offset, &fileSize) != 0) return nullptr;
    if (size) *size = (int)fileSize;
    return Code.Buffers[archive] + offset;
}

const void *FindChannelMixShaderCode(int number, int *size)
{
    const SHADER_BLOCK_TABLES *tables = GetExpandedTables();
    const void *code = nullptr;
    size_t codeSize = 0;
    int found = tables ? GetChannelMixCode(tables, number, &code, &codeSize) : -1;
    return GiveTableCode(found, code, codeSize, size);
}

const void *FindModelShaderCode(int record, int slot, int *size)
{
    const SHADER_BLOCK_TABLES *tables = GetExpandedTables();
    const void *code = nullptr;
    size_t codeSize = 0;
    int found = tables ? GetModelShaderCode(tables, record, slot, &code, &codeSize) : -1;
    return GiveTableCode(found, code, codeSize, size);
}

void UseShaderCodeBlocks(const SHADER_CODE_BLOCK *blocks)
{
    FreeShaderCode();
    ShaderBlocks = blocks ? blocks : BuiltInShaderBlocks;
}

//------------------------------------------------------------------------------------------------
// Public functions: shader objects
//------------------------------------------------------------------------------------------------

int SetupBasicShaders(IDirect3DDevice9 *device, int vs20, int ps20, int vs30, int ps30)
{
    ReleaseBasicShaders();
    if (device) {
        device->SetVertexShader(nullptr);
        device->SetPixelShader(nullptr);
    }
    int level30 = vs30 && ps30, level20 = vs20 && ps20;
    int usable = device && (level30 || level20) && CreateBasicShaders(device, level30);
    // A half-made set is never left behind for drawing to select from.
    if (!usable) ReleaseBasicShaders();
    Objects.Usable = usable;
    WriteLog(usable ? "プログラマブルシェーダーを使用します\n" : "プログラマブルシェーダーを使用しません\n");
    if (device) SetBasicConstants(device);
    return usable;
}

void ReleaseBasicShaders(void)
{
    ReleaseObject(&Objects.ModelVertex);
    ReleaseObject(&Objects.ModelPixel);
    for (IDirect3DPixelShader9 *&shader : Objects.Untextured) ReleaseObject(&shader);
    for (IDirect3DPixelShader9 *&shader : Objects.Textured) ReleaseObject(&shader);
    ReleaseObject(&Objects.MaskBlend);
    Objects.Usable = 0;
}

int AreBasicShadersUsable(void) { return Objects.Usable; }

const BASIC_SHADER_CONSTANTS *GetBasicShaderConstants(void) { return &BasicConstants; }

IDirect3DPixelShader9 *GetUntexturedPixelShader(int slot)
{
    return slot >= 0 && slot < BASIC_UNTEXTURED_SHADER_COUNT ? Objects.Untextured[slot] : nullptr;
}

IDirect3DPixelShader9 *GetTexturedPixelShader(int slot)
{
    return slot >= 0 && slot < BASIC_TEXTURED_SHADER_COUNT ? Objects.Textured[slot] : nullptr;
}

IDirect3DPixelShader9 *GetMaskBlendPixelShader(void) { return Objects.MaskBlend; }
IDirect3DVertexShader9 *GetModelVertexShader(void) { return Objects.ModelVertex; }
IDirect3DPixelShader9 *GetModelPixelShader(void) { return Objects.ModelPixel; }
