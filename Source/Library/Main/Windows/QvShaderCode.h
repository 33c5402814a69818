// QvShaderCode: the built-in shaders. Their assembled code is embedded in the library as three
// blocks compressed with the archive compression, expanded at first use, and turned into shader
// objects by name; see docs/SHADERS.md for the blocks, the names and the build step.
#ifndef QV_SHADER_CODE_H
#define QV_SHADER_CODE_H

#include <windows.h>
#include <d3d9.h>

#include "../QvShaderTable.h"

// The basic pixel-shader families, by slot.
#define BASIC_UNTEXTURED_SHADER_COUNT 14   // slot t * 2 + a
#define BASIC_TEXTURED_SHADER_COUNT 224    // slot (((b * 7 + t) * 2 + c) * 2 + i) * 2 + a

// The built-in archives of FindBuiltInShaderFile.
#define BUILT_IN_BASIC_ARCHIVE 0
#define BUILT_IN_FILTER_ARCHIVE 1

// The library's own constant registers that the set-up writes (layer 0 of the shader constants):
// vertex float register 0 and pixel float register 0.
struct BASIC_SHADER_CONSTANTS {
    float Vertex0[4];    // (0, 1, 0, 0)
    float Pixel0[4];     // (0, 0.5, 1, 2)
};

// Expands the three blocks once: 1 after success (also when already expanded), 0 when memory
// could not be taken (everything taken so far is freed).
int ExpandShaderCode(void);
// Frees the expanded code (library shut-down).
void FreeShaderCode(void);

// Releases the shader objects of an earlier set-up, then creates the model shader pair and the
// basic pixel shaders on device; returns the shaders-usable flag (1 or 0, which the device set-up
// keeps as its own) and logs which. Either every object is made or none is kept. vs20...ps30 are
// the device's shader flags. Also writes the two constants of BASIC_SHADER_CONSTANTS.
int SetupBasicShaders(IDirect3DDevice9 *device, int vs20, int ps20, int vs30, int ps30);
// Releases every shader object SetupBasicShaders made (device loss, termination).
void ReleaseBasicShaders(void);
// The flag the last set-up returned; 0 after ReleaseBasicShaders.
int AreBasicShadersUsable(void);
// The values of the two constant registers the set-up writes.
const BASIC_SHADER_CONSTANTS *GetBasicShaderConstants(void);

// The shader objects drawing selects; null when the slot has none (never selected then).
IDirect3DPixelShader9 *GetUntexturedPixelShader(int slot);
IDirect3DPixelShader9 *GetTexturedPixelShader(int slot);
IDirect3DPixelShader9 *GetMaskBlendPixelShader(void);
IDirect3DVertexShader9 *GetModelVertexShader(void);
IDirect3DPixelShader9 *GetModelPixelShader(void);

// A file of the built-in shader archives (basic: 0, filters: 1), or null with *size 0. Expands the
// code when it is not expanded yet; the pointer is valid until FreeShaderCode.
const void *FindBuiltInShaderFile(int archive, const char *name, int *size);
// Channel-mix code number (r * 64 + g * 16 + b * 4 + a) / the code of a model record's slot
// (MODEL_VS20 ...); null with *size 0 when there is none. As FindBuiltInShaderFile otherwise.
const void *FindChannelMixShaderCode(int number, int *size);
const void *FindModelShaderCode(int record, int slot, int *size);

// Replaces the embedded blocks by others that stay alive while they are used (null: the embedded
// ones again) and frees the code expanded from the old ones; for tests of damaged or partial data.
void UseShaderCodeBlocks(const SHADER_CODE_BLOCK *blocks);

#endif
