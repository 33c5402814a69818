// QvShaderTable: the layout of the built-in shader data and a bounded walk of Direct3D 9 shader
// code, platform-free.
//
// Owns the three blocks' roles, the code tables of the third block (the 256 channel-mix codes and
// the model shader records), their reader and writer, and the token walk that finds a code's
// version, its end and its instruction slots. Every size comes from the data and is checked
// against the bytes that are really there. Used by QvShaderCode (the library) and by the build's
// shader tool (Source/Tools/ShaderAsm), so that both read and write one layout. Uses QvNumber's
// little-endian fields only.
#ifndef QV_SHADER_TABLE_H
#define QV_SHADER_TABLE_H

#include <cstddef>
#include <cstdint>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// One compressed block embedded in the library (the build writes the table of three).
struct SHADER_CODE_BLOCK {
    const unsigned char *Data;
    size_t Size;
};

enum {
    SHADER_BLOCK_BASIC = 0,     // the QVA archive of the basic pixel shaders
    SHADER_BLOCK_FILTER = 1,    // the QVA archive of the filter shaders
    SHADER_BLOCK_CODES = 2,     // the channel-mix table, then the model shader table
    SHADER_CODE_BLOCK_COUNT = 3,
};

enum {
    CHANNEL_MIX_CODE_COUNT = 256,   // code r * 64 + g * 16 + b * 4 + a
    MODEL_SHADER_SLOT_COUNT = 4,    // the codes of one model record, in this order:
    MODEL_VS20 = 0,
    MODEL_PS20 = 1,
    MODEL_VS30 = 2,
    MODEL_PS30 = 3,
    MODEL_SHADER_RECORD_MAX = 4096, // records of one model table
    SHADER_TABLE_CODE_MAX = 65532,  // the largest code a 16-bit size can give (whole tokens)
};

// A code handed to the writer: Size 0 (Data ignored) for an empty place.
struct SHADER_CODE_REF {
    const void *Data;
    size_t Size;
};

// A table of Count codes as stored: Count 16-bit sizes, then the non-empty codes back to back.
struct SHADER_CODE_TABLE {
    const unsigned char *Sizes;
    size_t Count;
    const unsigned char *Codes;
    size_t CodesSize;
};

// The third block, read.
struct SHADER_BLOCK_TABLES {
    SHADER_CODE_TABLE ChannelMix;    // CHANNEL_MIX_CODE_COUNT codes
    SHADER_CODE_TABLE Model;         // ModelRecordCount * MODEL_SHADER_SLOT_COUNT codes
    size_t ModelRecordCount;
};

// What the token walk finds in a code of shader model 2.0 or later.
struct SHADER_CODE_INFO {
    int IsVertex;           // 1 vertex shader, 0 pixel shader
    int Major, Minor;       // the version token's numbers
    size_t TokenCount;      // 32-bit tokens up to and including the end token
    int ArithmeticSlots;    // instruction slots other than texture loads and kills
    int TextureSlots;       // pixel shaders: texld, texldp, texldb, texldd, texldl, texkill
};

// The slot limits of a shader model; 0 where the model has no separate limit.
struct SHADER_SLOT_LIMITS {
    int Arithmetic;
    int Texture;
    int Total;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

// The three blocks, defined by the source the build's shader tool writes (Windows library only).
extern const SHADER_CODE_BLOCK BuiltInShaderBlocks[SHADER_CODE_BLOCK_COUNT];

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// A table of count codes at data (size bytes): 0, *out and the bytes it takes (*used), or -1 when
// the sizes do not fit, a size is not a whole number of tokens, or the codes run past the end.
int ReadShaderCodeTable(const unsigned char *data, size_t size, size_t count, SHADER_CODE_TABLE *out,
                        size_t *used);
// Code index of the table: 0 with *code and *size (0 and null for an empty place), -1 for an index
// out of range.
int GetShaderTableCode(const SHADER_CODE_TABLE *table, size_t index, const void **code, size_t *size);
// The bytes a table of these codes takes; with out (outSize bytes) also written when it fits.
// 0 when a code is too large for a 16-bit size or not a whole number of tokens.
size_t WriteShaderCodeTable(const SHADER_CODE_REF *codes, size_t count, unsigned char *out, size_t outSize);

// The third block: the channel-mix table (256 sizes, then the codes), a 16-bit model record count,
// the model table (four sizes per record, then the codes), and nothing after it. 0 / -1.
int ReadShaderBlockTables(const void *block, size_t size, SHADER_BLOCK_TABLES *out);
// The bytes of that block; with out also written when it fits. 0 on bad input (a code as above,
// more than MODEL_SHADER_RECORD_MAX records).
size_t WriteShaderBlockTables(const SHADER_CODE_REF channelMix[CHANNEL_MIX_CODE_COUNT],
                              const SHADER_CODE_REF *model, size_t modelRecordCount, unsigned char *out,
                              size_t outSize);
// Channel-mix code number (0-255) / the code of a model record's slot; as GetShaderTableCode.
int GetChannelMixCode(const SHADER_BLOCK_TABLES *tables, int number, const void **code, size_t *size);
int GetModelShaderCode(const SHADER_BLOCK_TABLES *tables, int record, int slot, const void **code, size_t *size);

// Walks a code of size bytes: 0 and *info when it is a vertex or pixel shader of model 2.0 or later
// whose every instruction lies inside it and whose end token is its last token; -1 otherwise.
// Direct3D reads a code up to its end token without knowing its size, so nothing that fails this
// may be handed to it.
int WalkShaderCode(const void *code, size_t size, SHADER_CODE_INFO *info);
// The limits of the walked code's model that every device of that model keeps: ps_2_0 64
// arithmetic and 32 texture slots, vs_2_0 256 slots, models 3.0 512 slots, the 2.x extensions the
// least their caps may report (ps_2_x 96, vs_2_x 256).
void GetShaderSlotLimits(const SHADER_CODE_INFO *info, SHADER_SLOT_LIMITS *limits);
// 1 when the code keeps to its model's limits, else 0.
int IsWithinShaderSlotLimits(const SHADER_CODE_INFO *info);

#endif
