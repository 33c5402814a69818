// Any bytes as the third built-in shader block and as shader code: the table reader and the token
// walk stay inside the bytes they are given, every code a read table gives lies inside it, and a
// walked code ends at its end token.
//
// The input is copied to a block of its exact size, so AddressSanitizer sees any read past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QvShaderTable.h"

namespace {

void Check(bool condition)
{
    if (!condition) abort();
}

void CheckCodesInside(const SHADER_CODE_TABLE *table, const unsigned char *start, size_t size)
{
    for (size_t i = 0; i < table->Count; i++) {
        const void *code = nullptr;
        size_t codeSize = 0;
        Check(GetShaderTableCode(table, i, &code, &codeSize) == 0);
        if (codeSize == 0) continue;
        const unsigned char *at = (const unsigned char *)code;
        Check(at >= start && at + codeSize <= start + size && codeSize % 4 == 0);
        SHADER_CODE_INFO info;
        if (WalkShaderCode(code, codeSize, &info) == 0) Check(info.TokenCount * 4 == codeSize);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> block(data, data + size);
    SHADER_BLOCK_TABLES tables;
    if (ReadShaderBlockTables(block.data(), block.size(), &tables) == 0) {
        CheckCodesInside(&tables.ChannelMix, block.data(), block.size());
        CheckCodesInside(&tables.Model, block.data(), block.size());
    }
    SHADER_CODE_INFO info;
    if (WalkShaderCode(block.data(), block.size(), &info) == 0) {
        Check(info.TokenCount * 4 == size);
        Check(memcmp(block.data() + size - 4, "\xFF\xFF\x00\x00", 4) == 0);
        Check(info.ArithmeticSlots >= 0 && info.TextureSlots >= 0);
    }
    return 0;
}
