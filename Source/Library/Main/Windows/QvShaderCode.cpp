// QvShaderCode: the built-in shaders. A stand-in until the shader code is in place: no code is
// embedded, so no shader object is ever made and drawing keeps to the fixed-function path.
#include "QvShaderCode.h"

#include "../QvLog.h"

int ExpandShaderCode(void) { return 0; }
void FreeShaderCode(void) {}

int SetupBasicShaders(IDirect3DDevice9 *, int, int, int, int)
{
    WriteLog("プログラマブルシェーダーを使用しません\n");
    return 0;
}

void ReleaseBasicShaders(void) {}

IDirect3DPixelShader9 *GetUntexturedPixelShader(int) { return nullptr; }
IDirect3DPixelShader9 *GetTexturedPixelShader(int) { return nullptr; }
IDirect3DPixelShader9 *GetMaskBlendPixelShader(void) { return nullptr; }
IDirect3DVertexShader9 *GetModelVertexShader(void) { return nullptr; }
IDirect3DPixelShader9 *GetModelPixelShader(void) { return nullptr; }

const void *FindBuiltInShaderFile(int, const char *, int *size)
{
    if (size != nullptr) *size = 0;
    return nullptr;
}
