// QvShaderTable: the code tables of the built-in shader data and the walk of shader tokens.
#include "QvShaderTable.h"

#include <cstring>

#include "QvNumber.h"

//------------------------------------------------------------------------------------------------
// Internal: shader tokens
//------------------------------------------------------------------------------------------------

namespace {

// Token values of Direct3D 9 shader code.
enum : uint32_t {
    PIXEL_VERSION_TYPE = 0xFFFF,     // high word of a pixel shader's version token
    VERTEX_VERSION_TYPE = 0xFFFE,    // ... of a vertex shader's
    END_TOKEN = 0x0000FFFF,
    // Same value as VERTEX_VERSION_TYPE, but it is compared with the low word of a token, not the
    // high one.
    OPCODE_COMMENT = 0xFFFE,
    OPCODE_PHASE = 0xFFFD,
};

// The instruction opcodes the slot count treats apart (D3DSIO_* values).
enum : uint32_t {
    OP_EXP = 14, OP_LOG = 15, OP_LIT = 16, OP_LRP = 18,
    OP_M4X4 = 20, OP_M4X3 = 21, OP_M3X4 = 22, OP_M3X3 = 23, OP_M3X2 = 24,
    OP_LABEL = 30, OP_DCL = 31, OP_POW = 32, OP_CRS = 33, OP_NRM = 36, OP_SINCOS = 37,
    OP_DEFB = 47, OP_DEFI = 48, OP_TEXKILL = 65, OP_TEX = 66, OP_DEF = 81, OP_DP2ADD = 90,
    OP_TEXLDD = 93, OP_TEXLDL = 95,
};

uint32_t TokenAt(const unsigned char *code, size_t index) { return ReadLittle32(code + index * 4); }

// Declarations, definitions and labels take no instruction slot.
bool TakesNoSlot(uint32_t opcode)
{
    return opcode == OP_DCL || opcode == OP_DEF || opcode == OP_DEFI || opcode == OP_DEFB ||
           opcode == OP_LABEL || opcode == OPCODE_PHASE;
}

bool IsTextureInstruction(uint32_t opcode, int isVertex)
{
    // Vertex shaders have no separate texture count: their texture instructions go to the
    // arithmetic slots, and TextureSlots stays 0.
    if (isVertex) return false;
    return opcode == OP_TEX || opcode == OP_TEXKILL || opcode == OP_TEXLDD || opcode == OP_TEXLDL;
}

// The slots a macro instruction expands to; one for every other instruction.
int ArithmeticSlotsOf(uint32_t opcode, int isVertex)
{
    // The matrix macros cost one slot per row of the matrix, the second digit of the name: M4X3
    // and M3X3 take 3, M3X2 takes 2.
    switch (opcode) {
    case OP_M4X4: case OP_M3X4: return 4;
    case OP_M4X3: case OP_M3X3: case OP_NRM: case OP_POW: case OP_LIT: return 3;
    case OP_M3X2: case OP_CRS: case OP_LRP: case OP_DP2ADD: return 2;
    case OP_SINCOS: return 8;
    case OP_EXP: case OP_LOG: return isVertex ? 10 : 1;
    default: return 1;
    }
}

void CountInstruction(uint32_t opcode, SHADER_CODE_INFO *info)
{
    if (TakesNoSlot(opcode)) return;
    if (IsTextureInstruction(opcode, info->IsVertex)) {
        info->TextureSlots++;
    } else {
        info->ArithmeticSlots += ArithmeticSlotsOf(opcode, info->IsVertex);
    }
}

// The tokens an instruction token stands for, itself included; 0 when it cannot be sized.
size_t InstructionLength(uint32_t token)
{
    uint32_t opcode = token & 0xFFFF;
    // A comment keeps its length in bits 16-30, not 24-27. Example: 0x0002FFFE is followed by 2
    // tokens, so the result is 3.
    if (opcode == OPCODE_COMMENT) return 1 + ((token >> 16) & 0x7FFF);
    // From model 2.0 on, bits 24-27 hold the count of the tokens that follow; bit 31 is always 0.
    if (token & 0x80000000u) return 0;
    // Example: 0x02000001 has 2 in bits 24-27, so the instruction covers 3 tokens.
    return 1 + ((token >> 24) & 0x0F);
}

//------------------------------------------------------------------------------------------------
// Internal: code tables
//------------------------------------------------------------------------------------------------

size_t TableSizeAt(const SHADER_CODE_TABLE *table, size_t index) { return ReadLittle16(table->Sizes + index * 2); }

bool IsStorableCode(const SHADER_CODE_REF &code)
{
    // Sizes are stored in 16 bits, so the maximum has to stay within that range. An empty entry is
    // allowed and needs no data pointer.
    return code.Size <= SHADER_TABLE_CODE_MAX && code.Size % 4 == 0 && (code.Size == 0 || code.Data != nullptr);
}

} // namespace

//------------------------------------------------------------------------------------------------
// Public functions: code tables
//------------------------------------------------------------------------------------------------

int ReadShaderCodeTable(const unsigned char *data, size_t size, size_t count, SHADER_CODE_TABLE *out, size_t *used)
{
    // Dividing size, rather than doubling count, keeps a huge count from overflowing the test.
    if (!data || count > size / 2) return -1;
    // The table points into data and copies nothing, so data must outlive it. The layout is count
    // 16-bit sizes, then the codes back to back in the same order.
    SHADER_CODE_TABLE table = {data, count, data + count * 2, 0};
    size_t left = size - count * 2;
    for (size_t i = 0; i < count; i++) {
        size_t codeSize = TableSizeAt(&table, i);
        // CodesSize never exceeds left, because each size is checked before it is added; the
        // subtraction therefore cannot wrap below 0.
        if (codeSize % 4 != 0 || codeSize > left - table.CodesSize) return -1;
        table.CodesSize += codeSize;
    }
    *out = table;
    // Example: sizes 8, 0 and 12 take 6 bytes, their codes 20, so used is 26 and the caller finds
    // the next data there.
    if (used) *used = count * 2 + table.CodesSize;
    return 0;
}

int GetShaderTableCode(const SHADER_CODE_TABLE *table, size_t index, const void **code, size_t *size)
{
    if (index >= table->Count) return -1;
    size_t start = 0;
    // No offsets are stored, so the start is the sum of the sizes before it: with sizes 8, 0 and
    // 12, index 2 starts at 8. The bounds rely on ReadShaderCodeTable having accepted the table.
    for (size_t i = 0; i < index; i++) start += TableSizeAt(table, i);
    // An entry of size 0 is still a success, but gives a null code; callers must tell it apart
    // from the -1 of a bad index.
    size_t codeSize = TableSizeAt(table, index);
    *code = codeSize ? table->Codes + start : nullptr;
    *size = codeSize;
    return 0;
}

size_t WriteShaderCodeTable(const SHADER_CODE_REF *codes, size_t count, unsigned char *out, size_t outSize)
{
    // The first pass checks all the codes and adds up the sizes before anything is written. A
    // result of 0 means a code that cannot be stored, or simply a count of 0.
    size_t total = count * 2;
    for (size_t i = 0; i < count; i++) {
        if (!IsStorableCode(codes[i])) return 0;
        total += codes[i].Size;
    }
    // With no buffer, or one too small, the needed size is returned and out is left untouched, so
    // a caller can ask for the size first and must compare the result with outSize.
    if (!out || outSize < total) return total;
    unsigned char *at = out + count * 2;
    for (size_t i = 0; i < count; i++) {
        WriteLittle16(out + i * 2, (uint16_t)codes[i].Size);
        if (codes[i].Size) memcpy(at, codes[i].Data, codes[i].Size);
        at += codes[i].Size;
    }
    return total;
}

int ReadShaderBlockTables(const void *block, size_t size, SHADER_BLOCK_TABLES *out)
{
    const unsigned char *at = (const unsigned char *)block;
    SHADER_BLOCK_TABLES tables = {};
    size_t used = 0;
    // The block holds the channel mix table, a 16-bit record count and the model table. Each
    // part's position is known after the one before it has been read.
    if (!at || ReadShaderCodeTable(at, size, CHANNEL_MIX_CODE_COUNT, &tables.ChannelMix, &used) != 0) return -1;
    at += used;
    size -= used;
    if (size < 2) return -1;
    tables.ModelRecordCount = ReadLittle16(at);
    if (tables.ModelRecordCount > MODEL_SHADER_RECORD_MAX) return -1;
    at += 2;
    size -= 2;
    size_t modelCodes = tables.ModelRecordCount * MODEL_SHADER_SLOT_COUNT;
    // The model table must end exactly at the end of the block; leftover bytes reject it. The
    // caller's tables are filled in after this last check, so a failure leaves them unchanged.
    if (ReadShaderCodeTable(at, size, modelCodes, &tables.Model, &used) != 0 || used != size) return -1;
    *out = tables;
    return 0;
}

size_t WriteShaderBlockTables(const SHADER_CODE_REF channelMix[CHANNEL_MIX_CODE_COUNT],
                              const SHADER_CODE_REF *model, size_t modelRecordCount, unsigned char *out,
                              size_t outSize)
{
    if (modelRecordCount > MODEL_SHADER_RECORD_MAX || (modelRecordCount && !model)) return 0;
    size_t modelCodes = modelRecordCount * MODEL_SHADER_SLOT_COUNT;
    size_t mixSize = WriteShaderCodeTable(channelMix, CHANNEL_MIX_CODE_COUNT, nullptr, 0);
    size_t modelSize = WriteShaderCodeTable(model, modelCodes, nullptr, 0);
    // A model table without records rightly has size 0. With records it has at least its size
    // words, so 0 then means that a code was refused.
    if (mixSize == 0 || (modelCodes && modelSize == 0)) return 0;
    size_t total = mixSize + 2 + modelSize;
    if (!out || outSize < total) return total;
    WriteShaderCodeTable(channelMix, CHANNEL_MIX_CODE_COUNT, out, mixSize);
    WriteLittle16(out + mixSize, (uint16_t)modelRecordCount);
    WriteShaderCodeTable(model, modelCodes, out + mixSize + 2, modelSize);
    return total;
}

int GetChannelMixCode(const SHADER_BLOCK_TABLES *tables, int number, const void **code, size_t *size)
{
    if (number < 0) return -1;
    // The upper bound is checked by GetShaderTableCode against the table's Count.
    return GetShaderTableCode(&tables->ChannelMix, (size_t)number, code, size);
}

int GetModelShaderCode(const SHADER_BLOCK_TABLES *tables, int record, int slot, const void **code, size_t *size)
{
    // The slot needs its own upper check: one too large would land in the next record's codes and
    // still be a valid index. A record too large is caught by GetShaderTableCode.
    if (record < 0 || slot < 0 || slot >= MODEL_SHADER_SLOT_COUNT) return -1;
    return GetShaderTableCode(&tables->Model, (size_t)record * MODEL_SHADER_SLOT_COUNT + (size_t)slot, code, size);
}

//------------------------------------------------------------------------------------------------
// Public functions: shader tokens
//------------------------------------------------------------------------------------------------

int WalkShaderCode(const void *code, size_t size, SHADER_CODE_INFO *info)
{
    const unsigned char *bytes = (const unsigned char *)code;
    // The shortest code accepted is a version token and an end token, 8 bytes.
    if (!bytes || size < 8 || size % 4 != 0) return -1;
    size_t count = size / 4;
    uint32_t version = TokenAt(bytes, 0);
    uint32_t type = version >> 16;
    SHADER_CODE_INFO walked = {};
    if (type != PIXEL_VERSION_TYPE && type != VERTEX_VERSION_TYPE) return -1;
    // Example: version token 0xFFFE0300 gives a vertex shader with Major 3 and Minor 0.
    walked.IsVertex = type == VERTEX_VERSION_TYPE;
    walked.Major = (int)((version >> 8) & 0xFF);
    walked.Minor = (int)(version & 0xFF);
    // Before model 2.0 instruction tokens carry no length.
    if (walked.Major < 2) return -1;
    size_t index = 1;
    while (index < count) {
        uint32_t token = TokenAt(bytes, index);
        if (token == END_TOKEN) {
            // The end token must be the last one; anything after it rejects the code.
            if (index + 1 != count) return -1;
            walked.TokenCount = count;
            *info = walked;
            return 0;
        }
        size_t length = InstructionLength(token);
        // Refusing length 0 makes each step move forward, so the loop ends. Comparing with the
        // tokens left keeps index from passing count.
        if (length == 0 || length > count - index) return -1;
        // Comments are stepped over whole, so a value in their data that looks like an end token
        // or an instruction is not read as one.
        if ((token & 0xFFFF) != OPCODE_COMMENT) CountInstruction(token & 0xFFFF, &walked);
        index += length;
    }
    // The tokens ran out without an end token; info has not been written.
    return -1;
}

void GetShaderSlotLimits(const SHADER_CODE_INFO *info, SHADER_SLOT_LIMITS *limits)
{
    *limits = {};
    // A limit left at 0 means that count is not limited by itself. WalkShaderCode refuses models
    // below 2, so for its results the later branches deal with model 2.
    if (info->Major >= 3) {
        limits->Total = 512;
    } else if (info->IsVertex) {
        limits->Total = 256;
    } else if (info->Minor == 0) {
        limits->Arithmetic = 64;
        limits->Texture = 32;
    } else {
        limits->Total = 96;
    }
}

int IsWithinShaderSlotLimits(const SHADER_CODE_INFO *info)
{
    SHADER_SLOT_LIMITS limits;
    GetShaderSlotLimits(info, &limits);
    // Example: a pixel shader 2.0 with 60 arithmetic and 30 texture slots passes, while 65
    // arithmetic slots fail even with no texture slots, since the two budgets are not shared.
    if (limits.Arithmetic && info->ArithmeticSlots > limits.Arithmetic) return 0;
    if (limits.Texture && info->TextureSlots > limits.Texture) return 0;
    if (limits.Total && info->ArithmeticSlots + info->TextureSlots > limits.Total) return 0;
    return 1;
}
