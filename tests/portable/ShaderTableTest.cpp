// The built-in shader data's code tables and the walk of shader tokens: tables written and read
// back code for code, every truncation and every oversized size word refused, and shader codes
// spelled token by token from the documented encoding (version token, instruction tokens with
// their length in bits 24-27, comments, the end token) walked, counted and checked for limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "QvShaderTable.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Tokens = std::vector<uint32_t>;

// The high half tells the shader kind, 0xFFFF for pixel and 0xFFFE for vertex; the low half holds
// the major version in its high byte and the minor in its low byte. So 0xFFFF0201 is a pixel
// shader with Major 2 and Minor 1.
const uint32_t Ps20 = 0xFFFF0200, Ps2x = 0xFFFF0201, Vs20 = 0xFFFE0200, Ps30 = 0xFFFF0300, Ps11 = 0xFFFF0101;
// The value ends a code just where an instruction token is expected. Inside a comment or a
// definition the same number is plain data, which MaskLikeCode relies on.
const uint32_t End = 0x0000FFFF;

// Tokens go out low byte first, whatever the byte order of the host: 0xFFFF0200 becomes 00 02 FF
// FF.
Bytes TokenBytes(const Tokens &tokens)
{
    Bytes bytes;
    for (uint32_t token : tokens) {
        for (int i = 0; i < 4; i++) bytes.push_back((unsigned char)(token >> (8 * i)));
    }
    return bytes;
}

// An instruction: opcode, its operand tokens (their values do not matter to the walk).
void Add(Tokens *tokens, uint32_t opcode, int operands, uint32_t operandValue = 0x800F0000)
{
    // The length leaves out the opcode token itself, so opcode 66 with 3 operands is 0x03000042
    // followed by three tokens. Keep operands within 0 to 15: 16 would carry into bit 28, outside
    // the length field.
    tokens->push_back(opcode | (uint32_t)operands << 24);
    for (int i = 0; i < operands; i++) tokens->push_back(operandValue);
}

// A code of the version with count copies of the instruction opcode, then the end token.
Tokens Repeat(uint32_t version, uint32_t opcode, int count, int operands = 2)
{
    // The result has 2 + count * (operands + 1) tokens; 64 copies with two operands make 194.
    Tokens tokens = {version};
    for (int i = 0; i < count; i++) Add(&tokens, opcode, operands);
    tokens.push_back(End);
    return tokens;
}

int Walk(const Tokens &tokens, SHADER_CODE_INFO *info)
{
    Bytes bytes = TokenBytes(tokens);
    return WalkShaderCode(bytes.data(), bytes.size(), info);
}

// A small real-looking ps_2_0 code: declarations, a definition whose data holds the end token's
// value, a comment holding it too, two texture loads and two arithmetic instructions.
Tokens MaskLikeCode()
{
    Tokens tokens = {Ps20};
    // The low half 0xFFFE marks a comment and the bits above it give its length, here 2, so the
    // End that follows is stepped over as comment data.
    tokens.insert(tokens.end(), {0x0002FFFE, End, 0x12345678});   // comment of two tokens
    Add(&tokens, 31, 2);                                          // dcl t0.xy
    Add(&tokens, 31, 2);                                          // dcl_2d s0
    // Spelled out by hand because Add repeats one operand value. Opcode 0x51 is 81 and the length
    // is 5: the register and four values, two of which equal End. A walk that looked for End
    // without using the length would stop here.
    tokens.insert(tokens.end(), {0x05000051, 0xA00F0000, End, End, 0, 0x3F800000});   // def c0
    Add(&tokens, 66, 3);                                          // texld
    Add(&tokens, 66, 3);                                          // texld
    Add(&tokens, 1, 2);                                           // mov
    Add(&tokens, 1, 2);                                           // mov
    tokens.push_back(End);
    return tokens;
}

// The tests give each code its own fill byte, so a code returned for the wrong number differs in
// content and not just in size. Sizes must be multiples of 4 for the writer to take them.
Bytes CodeOf(size_t size, unsigned char fill)
{
    Bytes code(size, fill);
    return code;
}

//------------------------------------------------------------------------------------------------
// Code tables
//------------------------------------------------------------------------------------------------

struct TableFixture {
    // These vectors own the bytes that Mix and Model point to. The fixture must outlive the use of
    // those references, and a copied fixture would still point into the vectors of the original.
    Bytes MixCodes[3] = {CodeOf(8, 0x11), CodeOf(12, 0x22), CodeOf(4, 0x33)};
    Bytes ModelCodes[3] = {CodeOf(16, 0x44), CodeOf(20, 0x55), CodeOf(24, 0x66)};
    SHADER_CODE_REF Mix[CHANNEL_MIX_CODE_COUNT] = {};
    SHADER_CODE_REF Model[3 * MODEL_SHADER_SLOT_COUNT] = {};

    TableFixture()
    {
        // Scattered places, the first and the last included; record 1 of the model table is empty.
        Mix[0] = {MixCodes[0].data(), MixCodes[0].size()};
        Mix[27] = {MixCodes[1].data(), MixCodes[1].size()};
        Mix[255] = {MixCodes[2].data(), MixCodes[2].size()};
        Model[MODEL_VS20] = {ModelCodes[0].data(), ModelCodes[0].size()};
        Model[MODEL_PS30] = {ModelCodes[1].data(), ModelCodes[1].size()};
        // The model table is flat, indexed by record * MODEL_SHADER_SLOT_COUNT + slot, so this is
        // record 2. The two entries above belong to record 0.
        Model[2 * MODEL_SHADER_SLOT_COUNT + MODEL_PS20] = {ModelCodes[2].data(), ModelCodes[2].size()};
    }

    Bytes Write() const
    {
        // With no buffer the writer just returns the size needed; the second call must then fill
        // exactly that many bytes and return the same number.
        size_t size = WriteShaderBlockTables(Mix, Model, 3, nullptr, 0);
        Bytes block(size);
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_EQ(WriteShaderBlockTables(Mix, Model, 3, block.data(), block.size()), size);
        return block;
    }
};

Bytes CodeAt(const void *code, size_t size)
{
    const unsigned char *bytes = (const unsigned char *)code;
    return Bytes(bytes, bytes + size);
}

TEST(ShaderTable, BlockIsReadBackCodeForCode)
{
    TableFixture fixture;
    Bytes block = fixture.Write();
    // 256 sizes, the mix codes, the record count, 12 sizes, the model codes.
    EXPECT_EQ(block.size(), 512u + 24 + 2 + 24 + 60);
    SHADER_BLOCK_TABLES tables;
    ASSERT_EQ(ReadShaderBlockTables(block.data(), block.size(), &tables), 0);
    EXPECT_EQ(tables.ModelRecordCount, 3u);
    for (int number = 0; number < CHANNEL_MIX_CODE_COUNT; number++) {
        const void *code = nullptr;
        // No code in the fixture has 99 bytes, so a getter that reports success without setting
        // the size is noticed, for empty entries too.
        size_t size = 99;
        ASSERT_EQ(GetChannelMixCode(&tables, number, &code, &size), 0);
        const SHADER_CODE_REF &written = fixture.Mix[number];
        EXPECT_EQ(size, written.Size) << number;
        if (written.Size) {
            EXPECT_EQ(CodeAt(code, size), CodeAt(written.Data, written.Size)) << number;
        } else {
            EXPECT_EQ(code, nullptr) << number;
        }
    }
    for (int record = 0; record < 3; record++) {
        for (int slot = 0; slot < MODEL_SHADER_SLOT_COUNT; slot++) {
            const void *code = nullptr;
            size_t size = 99;
            ASSERT_EQ(GetModelShaderCode(&tables, record, slot, &code, &size), 0);
            const SHADER_CODE_REF &written = fixture.Model[record * MODEL_SHADER_SLOT_COUNT + slot];
            EXPECT_EQ(size, written.Size);
            if (written.Size) {
                EXPECT_EQ(CodeAt(code, size), CodeAt(written.Data, written.Size));
            }
        }
    }
    const void *code;
    size_t size;
    // The numbers just outside each range: mix codes run from 0 to 255, records from 0 to 2 and
    // slots from 0 to 3.
    EXPECT_EQ(GetChannelMixCode(&tables, 256, &code, &size), -1);
    EXPECT_EQ(GetChannelMixCode(&tables, -1, &code, &size), -1);
    EXPECT_EQ(GetModelShaderCode(&tables, 3, 0, &code, &size), -1);
    EXPECT_EQ(GetModelShaderCode(&tables, 0, 4, &code, &size), -1);
    EXPECT_EQ(GetModelShaderCode(&tables, -1, 0, &code, &size), -1);
}

TEST(ShaderTable, EmptyTablesAreTheSmallestBlock)
{
    SHADER_CODE_REF mix[CHANNEL_MIX_CODE_COUNT] = {};
    // 514 bytes are 256 size words of two bytes and the two-byte record count. A null model table
    // is accepted as long as the record count is 0.
    Bytes block(WriteShaderBlockTables(mix, nullptr, 0, nullptr, 0));
    ASSERT_EQ(block.size(), 514u);
    ASSERT_EQ(WriteShaderBlockTables(mix, nullptr, 0, block.data(), block.size()), 514u);
    EXPECT_EQ(block, Bytes(514, 0));
    SHADER_BLOCK_TABLES tables;
    ASSERT_EQ(ReadShaderBlockTables(block.data(), block.size(), &tables), 0);
    EXPECT_EQ(tables.ModelRecordCount, 0u);
}

TEST(ShaderTable, EveryTruncationAndEveryExtraByteIsRefused)
{
    Bytes block = TableFixture().Write();
    SHADER_BLOCK_TABLES tables;
    for (size_t size = 0; size < block.size(); size++) {
        // The cut block gets a vector of its own, so a read past the given size leaves that vector
        // instead of quietly finding the rest of the good block.
        Bytes cut(block.begin(), block.begin() + (long)size);
        EXPECT_EQ(ReadShaderBlockTables(cut.data(), cut.size(), &tables), -1) << size;
    }
    // One byte too many is refused as well: the sizes in the tables must account for the block
    // exactly.
    block.push_back(0);
    EXPECT_EQ(ReadShaderBlockTables(block.data(), block.size(), &tables), -1);
    EXPECT_EQ(ReadShaderBlockTables(nullptr, 600, &tables), -1);
}

TEST(ShaderTable, SizeWordsFromTheDataAreBounded)
{
    const Bytes good = TableFixture().Write();
    // The model size words start at 538, after 512 bytes of mix sizes, 24 bytes of mix codes and
    // the record count.
    const size_t modelSizes = 512 + 24 + 2;
    // Each case changes one size word of a good block. 0xFFFC is a multiple of 4, so it tests the
    // bound and not the token rule. Giving the empty mix entry 1 a size of 4 moves the record
    // count from offset 536 to 540, into the model sizes. With 2 records, 8 sizes and 36 bytes of
    // code are used up and 32 bytes are left over.
    struct Case {
        const char *What;
        size_t Offset;
        uint16_t Value;
    } cases[] = {
        {"a mix size past the end", 0, 0xFFFC},
        {"the last mix size past the end", 255 * 2, 0xFFFC},
        {"a mix size of part of a token", 27 * 2, 13},
        {"a mix code grown into the record count", 1 * 2, 4},
        {"a model size past the end", modelSizes, 0xFFFC},
        {"a model size of part of a token", modelSizes + 2, 2},
        {"a record count past the sizes", 512 + 24, 0xFFFF},
        {"one record more", 512 + 24, 4},
        {"one record less", 512 + 24, 2},
    };
    for (const Case &c : cases) {
        Bytes block = good;
        // Size words are stored low byte first, so the value is split by hand rather than copied
        // from host memory.
        block[c.Offset] = (unsigned char)c.Value;
        block[c.Offset + 1] = (unsigned char)(c.Value >> 8);
        SHADER_BLOCK_TABLES tables;
        EXPECT_EQ(ReadShaderBlockTables(block.data(), block.size(), &tables), -1) << c.What;
    }
}

TEST(ShaderTable, WriterRefusesCodesItCannotSize)
{
    // The oversized code is one whole token above the maximum, so its length in tokens is not what
    // gets it refused; 10 bytes are two and a half tokens; the last one sits exactly at the
    // maximum and must pass.
    Bytes big(SHADER_TABLE_CODE_MAX + 4), odd(10), largest(SHADER_TABLE_CODE_MAX);
    SHADER_CODE_REF mix[CHANNEL_MIX_CODE_COUNT] = {};
    mix[5] = {big.data(), big.size()};
    EXPECT_EQ(WriteShaderBlockTables(mix, nullptr, 0, nullptr, 0), 0u);
    mix[5] = {odd.data(), odd.size()};
    EXPECT_EQ(WriteShaderBlockTables(mix, nullptr, 0, nullptr, 0), 0u);
    mix[5] = {nullptr, 8};
    EXPECT_EQ(WriteShaderBlockTables(mix, nullptr, 0, nullptr, 0), 0u);
    mix[5] = {largest.data(), largest.size()};
    EXPECT_EQ(WriteShaderBlockTables(mix, nullptr, 0, nullptr, 0), 514u + SHADER_TABLE_CODE_MAX);
    // Emptying the entry leaves the mix table valid, so the next two refusals come from the model
    // side: a record without a table, and a record count above the maximum.
    mix[5] = {};
    EXPECT_EQ(WriteShaderBlockTables(mix, nullptr, 1, nullptr, 0), 0u);
    EXPECT_EQ(WriteShaderBlockTables(mix, nullptr, MODEL_SHADER_RECORD_MAX + 1, nullptr, 0), 0u);
    // Too small a buffer: the size is given and nothing is written.
    Bytes small(100, 0xEE);
    EXPECT_EQ(WriteShaderBlockTables(mix, nullptr, 0, small.data(), small.size()), 514u);
    EXPECT_EQ(small, Bytes(100, 0xEE));
}

//------------------------------------------------------------------------------------------------
// Shader tokens
//------------------------------------------------------------------------------------------------

TEST(ShaderCodeWalk, DefinitionsAndCommentsHoldingTheEndValueAreStepped)
{
    SHADER_CODE_INFO info;
    Tokens code = MaskLikeCode();
    ASSERT_EQ(Walk(code, &info), 0);
    EXPECT_EQ(info.IsVertex, 0);
    EXPECT_EQ(info.Major, 2);
    EXPECT_EQ(info.Minor, 0);
    // The count covers the whole code, 31 tokens here, with the version token, the comment and the
    // end token included. Declarations and the definition add to it but take no slots.
    EXPECT_EQ(info.TokenCount, code.size());
    EXPECT_EQ(info.ArithmeticSlots, 2);
    EXPECT_EQ(info.TextureSlots, 2);

    ASSERT_EQ(Walk({Vs20, End}, &info), 0);
    EXPECT_EQ(info.IsVertex, 1);
    ASSERT_EQ(Walk({Ps30, End}, &info), 0);
    EXPECT_EQ(info.Major, 3);
}

TEST(ShaderCodeWalk, MalformedCodesAreRefused)
{
    const Tokens good = MaskLikeCode();
    struct Case {
        const char *What;
        Tokens Code;
    };
    Tokens noEnd(good.begin(), good.end() - 1);
    Tokens endNotLast = good;
    endNotLast.push_back(0);
    Tokens pastEnd = {Ps20};
    // The length field says 15 while just two tokens follow, the last of them End.
    pastEnd.push_back(0x0F000001);    // mov claiming 15 operand tokens
    pastEnd.insert(pastEnd.end(), {0x800F0000, End});
    // The comment length field is 0x7FFF, so the comment claims 32767 tokens where one is left.
    Tokens commentPastEnd = {Ps20, 0x7FFFFFFE, End};
    // Apart from bit 31 this is a well-formed mov with two operands, so that bit alone causes the
    // refusal.
    Tokens highBit = {Ps20, 0x82000001, 0, 0, End};
    // The first 10 tokens are the version, the comment and two declarations; tokens 11 and 12 are
    // the definition's opcode and register, and its four values are gone.
    Tokens cutInDefinition(good.begin(), good.begin() + 12);
    Case cases[] = {
        {"no end token", noEnd},
        {"a token after the end token", endNotLast},
        {"an instruction longer than the code", pastEnd},
        {"a comment longer than the code", commentPastEnd},
        {"bit 31 of an instruction token", highBit},
        {"cut inside a definition", cutInDefinition},
        {"shader model 1.1 (no instruction lengths)", {Ps11, 0x00000001, 0x800F0000, 0x80E40000, End}},
        {"no version token", {0x12340200, End}},
        {"only a version token", {Ps20}},
        {"nothing", {}},
    };
    for (const Case &c : cases) {
        SHADER_CODE_INFO info;
        EXPECT_EQ(Walk(c.Code, &info), -1) << c.What;
    }
    Bytes bytes = TokenBytes(good);
    SHADER_CODE_INFO info;
    // One byte short leaves the end token incomplete. The next call, with the full size, shows
    // that the same bytes are otherwise accepted.
    EXPECT_EQ(WalkShaderCode(bytes.data(), bytes.size() - 1, &info), -1);
    EXPECT_EQ(WalkShaderCode(bytes.data(), bytes.size() + 0, &info), 0);
    EXPECT_EQ(WalkShaderCode(nullptr, 8, &info), -1);
}

TEST(ShaderCodeWalk, MacroInstructionsCountTheirSlots)
{
    // Arithmetic and Texture are the slots of a single instruction. Three copies are walked, so
    // m4x4 at 4 slots must give 12. The version matters too: opcode 14 takes 1 slot in a pixel
    // shader and 10 in a vertex shader.
    struct Case {
        uint32_t Version, Opcode;
        int Arithmetic, Texture;
    } cases[] = {
        {Ps20, 1, 1, 0},      // mov
        {Ps20, 20, 4, 0},     // m4x4
        {Ps20, 23, 3, 0},     // m3x3
        {Ps20, 24, 2, 0},     // m3x2
        {Ps20, 37, 8, 0},     // sincos
        {Ps20, 36, 3, 0},     // nrm
        {Ps20, 32, 3, 0},     // pow
        {Ps20, 18, 2, 0},     // lrp
        {Ps20, 14, 1, 0},     // exp in a pixel shader
        {Vs20, 14, 10, 0},    // exp in a vertex shader
        {Vs20, 15, 10, 0},    // log in a vertex shader
        {Ps20, 66, 0, 1},     // texld
        {Ps20, 65, 0, 1},     // texkill
        {Vs20, 95, 1, 0},     // texldl of a vertex shader is no pixel texture slot
        {Ps20, 31, 0, 0},     // dcl
        {Ps20, 81, 0, 0},     // def
    };
    for (const Case &c : cases) {
        SHADER_CODE_INFO info;
        // Repeat gives two operands even to def, which has five in MaskLikeCode; the walk steps by
        // the length field and not by what the opcode would need.
        ASSERT_EQ(Walk(Repeat(c.Version, c.Opcode, 3), &info), 0) << c.Opcode;
        EXPECT_EQ(info.ArithmeticSlots, 3 * c.Arithmetic) << c.Opcode;
        EXPECT_EQ(info.TextureSlots, 3 * c.Texture) << c.Opcode;
    }
}

TEST(ShaderCodeWalk, SlotLimitsOfEachModel)
{
    // Counts come in pairs, at the limit and one above it. Limits apply to slots, not
    // instructions: 16 copies of opcode 20 at 4 slots fill the 64 of ps_2_0, and 17 need 68.
    struct Case {
        uint32_t Version, Opcode;
        int Count;
        int Within;
    } cases[] = {
        {Ps20, 1, 64, 1},  {Ps20, 1, 65, 0},  {Ps20, 66, 32, 1}, {Ps20, 66, 33, 0},
        {Ps20, 20, 16, 1}, {Ps20, 20, 17, 0}, {Vs20, 1, 256, 1}, {Vs20, 1, 257, 0},
        {Ps2x, 1, 96, 1},  {Ps2x, 1, 97, 0},  {Ps30, 1, 512, 1}, {Ps30, 1, 513, 0},
    };
    for (const Case &c : cases) {
        SHADER_CODE_INFO info;
        // A code over its limits still walks with result 0; the limits are a separate check on the
        // info that the walk filled.
        ASSERT_EQ(Walk(Repeat(c.Version, c.Opcode, c.Count), &info), 0);
        EXPECT_EQ(IsWithinShaderSlotLimits(&info), c.Within) << std::hex << c.Version << std::dec << " " << c.Count;
    }
    // ps_2_0 counts its two kinds apart: 64 + 32 is within, though more than 64 in all.
    Tokens both = {Ps20};
    for (int i = 0; i < 64; i++) Add(&both, 1, 2);
    for (int i = 0; i < 32; i++) Add(&both, 66, 3);
    both.push_back(End);
    SHADER_CODE_INFO info;
    ASSERT_EQ(Walk(both, &info), 0);
    EXPECT_EQ(IsWithinShaderSlotLimits(&info), 1);
    SHADER_SLOT_LIMITS limits;
    GetShaderSlotLimits(&info, &limits);
    EXPECT_EQ(limits.Arithmetic, 64);
    EXPECT_EQ(limits.Texture, 32);
    // A Total of 0 means no combined limit, since the 96 slots counted above are within.
    EXPECT_EQ(limits.Total, 0);
}

} // namespace
