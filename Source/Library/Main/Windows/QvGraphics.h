// QvGraphics: graphic handles (type 1) and their textures, vertex and index buffer handles (types
// 15 and 16), the staging-texture cache, restore data and device loss.
#ifndef QV_GRAPHICS_H
#define QV_GRAPHICS_H

#include <windows.h>
#include <d3d9.h>

#include "../QvGraphicsBase.h"
#include "../QvHandle.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// One texture of a source: the texture (or cube texture), the level-0 surfaces (six for a cube),
// and for render targets the multisampled surface and the depth surface when they have them.
struct TEXTURE_PIECE {
    IDirect3DTexture9 *Texture;
    IDirect3DCubeTexture9 *CubeTexture;
    IDirect3DSurface9 *Surfaces[6];
    IDirect3DSurface9 *MultiSampleSurface;
    IDirect3DSurface9 *DepthSurface;
    int Managed;                   // made in D3DPOOL_MANAGED: locked directly
};

// The pixels that graphic handles show, shared by every handle that shows a part of them; freed
// when the last handle goes. Without Direct3D a memory image stands in for the textures.
struct GRAPH_SOURCE {
    int ReferenceCount;
    int FormatIndex;               // GRAPH_FORMAT_INDEX
    TEXTURE_PARAMS Params;
    uint32_t TransColor;           // 0x00RRGGBB
    int Width, Height;
    int HasDepthBuffer, DepthIndex;    // depth index 0, 1, 2: 16, 24, 32 bits
    int MipLevels;
    D3DFORMAT Format;              // of the textures as last created
    COLOR_FORMAT TextureFormat;    // its colour descriptor (zeroed when it has none)
    PIXEL_IMAGE SoftImage;         // without Direct3D
    GRAPH_SOURCE *Previous, *Next; // every source, for device loss
    int PieceCount;
    PIECE_LAYOUT *Layouts;         // PieceCount entries, inside this block
    TEXTURE_PIECE *Pieces;         // PieceCount entries, inside this block
};

// What a handle's pixels are reloaded from after the device was lost: exactly one of a file name,
// file bytes in memory (with an alpha file's bytes), or copies of an image and its alpha image.
enum { GRAPH_RESTORE_FILE = 1, GRAPH_RESTORE_MEMORY, GRAPH_RESTORE_IMAGE };
struct GRAPH_RESTORE_INFO {
    int ReferenceCount;
    int Kind;
    char *FileName;                // the full path
    const void *Memory;
    int MemorySize;
    const void *AlphaMemory;
    int AlphaMemorySize;
    PIXEL_IMAGE Image;             // pixels inside the block
    PIXEL_IMAGE AlphaImage;        // Pixels null when none
    int Reverse;
    // The transparent colour turned into alpha when the graphic was made: done again on reload.
    int TransColorToAlpha;
    uint32_t TransColor;
};

// The record of a graphic handle. Draw holds four entries; with more the record is grown by
// sizeof(DRAW_PIECE) per entry (GraphDrawPieces gives them all).
struct GRAPH_HANDLE {
    HANDLE_HEADER Header;
    int MovieHandle;               // playing into this graphic, -1 for none
    GRAPH_RESTORE_INFO *Restore;
    int RestoreX, RestoreY;        // where this handle's rectangle lies in the restore image
    GRAPH_SOURCE *Source;
    GRAPH_RECT Rect;               // inside the source
    int DeleteOnDeviceLoss;
    int *LostFlag;                 // set to 1 when the handle is deleted
    int DrawCount;
    DRAW_PIECE Draw[4];
};

// What a graphic is loaded from.
enum { GRAPH_FROM_FILE = 1, GRAPH_FROM_MEMORY, GRAPH_FROM_IMAGE, GRAPH_FROM_BITMAP };
struct GRAPH_LOAD_REQUEST {
    GRAPH_CREATE_SETTINGS Settings;
    int Handle;                    // an existing handle to reload into, or -1
    int Reverse;                   // mirrored left to right
    int Kind;
    const char *FileName;
    const void *Memory;
    int MemorySize;
    const void *AlphaMemory;       // may be null
    int AlphaMemorySize;
    const PIXEL_IMAGE *Image;
    const PIXEL_IMAGE *AlphaImage; // may be null
    const BITMAPINFO *Bitmap;
    const void *BitmapBits;
    const BITMAPINFO *AlphaBitmap; // may be null
    const void *AlphaBitmapBits;
};

// The vertex layout of vertex buffer handles: position, normal, diffuse, specular, two
// texture coordinate pairs (D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_SPECULAR |
// D3DFVF_TEX2), 48 bytes.
#define GRAPH_VERTEX_FVF 0x2D2
#define GRAPH_VERTEX_SIZE 48

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

// The settings every new graphic starts from, and the two that govern all creations.
extern GRAPH_CREATE_SETTINGS GraphCreateSettings;
extern int KeepGraphRestoreInfo;          // 1 at start
extern int ApplyGraphTransColor;          // 1 at start: the transparent colour applies on transfer
extern int AsyncGraphLoading;             // 0 at start: file and memory loads run on load threads

//------------------------------------------------------------------------------------------------
// Functions: handle types and device loss
//------------------------------------------------------------------------------------------------

// The handle types of graphics, vertex buffers and index buffers. 0 or -1.
int InitializeGraphHandleTypes(void);
// Deletes every graphic handle and ends the type (the first step of the graphics shut-down).
int TerminateGraphHandleType(void);
// The same for vertex and index buffers (after graphics and shadow maps).
int TerminateBufferHandleTypes(void);

// Around device loss and mode changes: every device object of graphics, staging textures and
// buffers released, then made again while every handle stays valid. Both wait for pending loads.
int ReleaseDeviceTextures(void);
int RecreateDeviceTextures(void);
// Deletes the handles marked to go with the device.
int DeleteGraphsMarkedForDeviceLoss(void);
// Reloads every handle's pixels from its restore information.
int RestoreGraphicHandles(void);

//------------------------------------------------------------------------------------------------
// Functions: graphics
//------------------------------------------------------------------------------------------------
// async 1: the body runs as a load job (the handle is returned at once, its Direct3D calls go to
// the main thread); called from a job (fromJob 1) everything runs at once.

// A blank graphic: its handle, or -1.
int CreateBlankGraph(const GRAPH_CREATE_SETTINGS *settings, int width, int height, int async);
// Decodes and creates (or reloads into request->Handle): the new handle, 0 for a reload, or -1.
int LoadGraphImage(const GRAPH_LOAD_REQUEST *request);
// Creates (or with reuse reloads into an existing handle of the image's size) and transfers.
int CreateGraphFromImage(const GRAPH_CREATE_SETTINGS *settings, int reuse, int handle, const PIXEL_IMAGE *image,
                         const PIXEL_IMAGE *alphaImage, int reverse, int fromJob);
// Fills the whole handle from the image's rectangle at (srcX, srcY); the restore offset becomes it.
int TransferImageToGraph(int handle, const PIXEL_IMAGE *image, const PIXEL_IMAGE *alphaImage, int srcX, int srcY,
                         int applyTransColor, int fromJob);
// Copies sourceRect of the image to (destX, destY) of the handle (clipped to the handle).
int TransferImageRect(int handle, const PIXEL_IMAGE *image, const PIXEL_IMAGE *alphaImage, const IMAGE_RECT *sourceRect,
                      int destX, int destY);
// A handle that shows (x, y, width, height) of sourceHandle: the new handle, or -1.
int CreateSubGraph(int x, int y, int width, int height, int sourceHandle);
int CreateSubGraphInto(int handle, int x, int y, int width, int height, int sourceHandle, int fromJob);
// The restore information of the handle: a file (fileName non-null), or the block of sourceHandle.
int SetGraphRestoreSource(int handle, const char *fileName, int reverse, int sourceHandle, int fromJob);
int FillGraphColor(int handle, int red, int green, int blue, int alpha, int fromJob);

// The record of a graphic handle (also while its load is pending), or null.
GRAPH_HANDLE *GetGraphRecord(int handle);
// All draw entries of the record.
DRAW_PIECE *GraphDrawPieces(GRAPH_HANDLE *record);

//------------------------------------------------------------------------------------------------
// Functions: vertex and index buffers
//------------------------------------------------------------------------------------------------

// A handle of elementCount vertices (GRAPH_VERTEX_SIZE bytes each) or indices of indexBits (16 or
// 32); the contents start zeroed. The handle, or -1.
int CreateVertexBufferHandle(int elementCount);
int CreateIndexBufferHandle(int elementCount, int indexBits);
// Writes count elements from start (start >= 0, start + count <= the element count). 0, or -1.
int WriteVertexBuffer(int handle, int start, int count, const void *data);
int WriteIndexBuffer(int handle, int start, int count, const void *data);
// The Direct3D buffer (null without one) and the kept contents.
IDirect3DVertexBuffer9 *GetVertexBuffer(int handle);
IDirect3DIndexBuffer9 *GetIndexBuffer(int handle);
const void *GetBufferContents(int handle);

//------------------------------------------------------------------------------------------------
// Functions: staging textures
//------------------------------------------------------------------------------------------------

// The cache as it stands (for tests and the benchmark).
const STAGING_ENTRY *GetStagingEntries(void);

#endif
