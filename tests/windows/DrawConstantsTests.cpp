// The Direct3D numbers the platform-free drawing units spell for themselves equal the platform's
// own: checked when this compiles against the MinGW headers, and the vertex layouts against the
// sizes Direct3D computes from their FVF codes.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d9.h>

#include "QvDrawBase.h"

namespace {

// The comparison is made while compiling, so a constant that differs from the header's stops the
// build and no test has to run. The message names the group only; which pair of the group differs
// has to be looked up.
static_assert(QV_D3DBLEND_ZERO == D3DBLEND_ZERO && QV_D3DBLEND_ONE == D3DBLEND_ONE &&
                  QV_D3DBLEND_SRCCOLOR == D3DBLEND_SRCCOLOR && QV_D3DBLEND_SRCALPHA == D3DBLEND_SRCALPHA &&
                  QV_D3DBLEND_INVSRCALPHA == D3DBLEND_INVSRCALPHA && QV_D3DBLEND_INVDESTCOLOR == D3DBLEND_INVDESTCOLOR,
              "blend factors");
static_assert(QV_D3DBLENDOP_ADD == D3DBLENDOP_ADD && QV_D3DBLENDOP_REVSUBTRACT == D3DBLENDOP_REVSUBTRACT,
              "blend operations");
static_assert(QV_D3DCMP_NEVER == D3DCMP_NEVER && QV_D3DCMP_GREATER == D3DCMP_GREATER &&
                  QV_D3DCMP_ALWAYS == D3DCMP_ALWAYS,
              "comparisons");
static_assert(QV_D3DTA_DIFFUSE == D3DTA_DIFFUSE && QV_D3DTA_CURRENT == D3DTA_CURRENT &&
                  QV_D3DTA_TEXTURE == D3DTA_TEXTURE && QV_D3DTA_TFACTOR == D3DTA_TFACTOR &&
                  QV_D3DTA_SPECULAR == D3DTA_SPECULAR && QV_D3DTA_TEMP == D3DTA_TEMP &&
                  QV_D3DTA_SELECTMASK == D3DTA_SELECTMASK && QV_D3DTA_COMPLEMENT == D3DTA_COMPLEMENT &&
                  QV_D3DTA_ALPHAREPLICATE == D3DTA_ALPHAREPLICATE,
              "stage arguments");
static_assert(QV_D3DTOP_DISABLE == D3DTOP_DISABLE && QV_D3DTOP_SELECTARG1 == D3DTOP_SELECTARG1 &&
                  QV_D3DTOP_SELECTARG2 == D3DTOP_SELECTARG2 && QV_D3DTOP_MODULATE == D3DTOP_MODULATE &&
                  QV_D3DTOP_MODULATE4X == D3DTOP_MODULATE4X && QV_D3DTOP_ADD == D3DTOP_ADD &&
                  QV_D3DTOP_BLENDFACTORALPHA == D3DTOP_BLENDFACTORALPHA &&
                  QV_D3DTOP_BLENDCURRENTALPHA == D3DTOP_BLENDCURRENTALPHA &&
                  QV_D3DTOP_MODULATEALPHA_ADDCOLOR == D3DTOP_MODULATEALPHA_ADDCOLOR &&
                  QV_D3DTOP_MODULATECOLOR_ADDALPHA == D3DTOP_MODULATECOLOR_ADDALPHA,
              "stage operations");
static_assert(QV_D3DTEXF_NONE == D3DTEXF_NONE && QV_D3DTEXF_POINT == D3DTEXF_POINT &&
                  QV_D3DTEXF_LINEAR == D3DTEXF_LINEAR && QV_D3DTEXF_ANISOTROPIC == D3DTEXF_ANISOTROPIC,
              "filters");
static_assert(QV_D3DSHADE_FLAT == D3DSHADE_FLAT && QV_D3DSHADE_GOURAUD == D3DSHADE_GOURAUD, "shading");
static_assert(QV_D3DPT_POINTLIST == D3DPT_POINTLIST && QV_D3DPT_LINELIST == D3DPT_LINELIST &&
                  QV_D3DPT_LINESTRIP == D3DPT_LINESTRIP && QV_D3DPT_TRIANGLELIST == D3DPT_TRIANGLELIST &&
                  QV_D3DPT_TRIANGLESTRIP == D3DPT_TRIANGLESTRIP && QV_D3DPT_TRIANGLEFAN == D3DPT_TRIANGLEFAN,
              "primitive types");
// The size check below takes vertex codes apart with the platform's names, so it depends on both
// spellings agreeing.
static_assert(QV_D3DFVF_XYZ == D3DFVF_XYZ && QV_D3DFVF_XYZRHW == D3DFVF_XYZRHW &&
                  QV_D3DFVF_DIFFUSE == D3DFVF_DIFFUSE && QV_D3DFVF_SPECULAR == D3DFVF_SPECULAR &&
                  QV_D3DFVF_TEX1 == D3DFVF_TEX1 && QV_D3DFVF_TEX2 == D3DFVF_TEX2 && QV_D3DFVF_TEX3 == D3DFVF_TEX3,
              "vertex format codes");

// The bytes a vertex of an FVF code takes, worked out from the code's fields as Direct3D does.
int FvfSize(DWORD fvf)
{
    int size = 0;
    // The position is a field of several bits, so it is masked out and compared as a whole. XYZ is
    // three floats, 12 bytes; XYZRHW adds a fourth, 16 bytes.
    switch (fvf & D3DFVF_POSITION_MASK) {
    case D3DFVF_XYZ: size += 12; break;
    case D3DFVF_XYZRHW: size += 16; break;
    // A position code not listed here fails the test with the code in hex; the sum then goes on
    // without a position.
    default: ADD_FAILURE() << std::hex << fvf; break;
    }
    // Diffuse and specular are packed 32-bit colours, 4 bytes apiece.
    if (fvf & D3DFVF_DIFFUSE) size += 4;
    if (fvf & D3DFVF_SPECULAR) size += 4;
    // The number of texture coordinate sets has its own field in the code. A set counts as two
    // floats, 8 bytes, which is the FVF default; a code that asks for another coordinate size
    // would need its size bits read here. XYZRHW with both colours and two sets gives 16 + 4 + 4 +
    // 16 = 40.
    size += (int)((fvf & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT) * 8;
    return size;
}

TEST(DrawConstants, VertexLayoutsAreTheSizesOfTheirCodes)
{
    // The index goes into the message, so a failure names the table entry whose Size and Fvf
    // disagree.
    for (int i = 0; i < VERTEX_FORMAT_COUNT; i++) {
        EXPECT_EQ(FvfSize(VertexFormats[i].Fvf), VertexFormats[i].Size) << i;
    }
}

}  // namespace
