// QvGraphics: graphic handles and their textures, vertex and index buffer handles, the staging
// textures, restore data and device loss.
//
// Owns the records of handle types 1, 15 and 16, the sources (the shared textures behind graphic
// handles) and their list, the restore blocks, the staging-texture cache and the creation
// settings. The arithmetic (sizes, pieces, draw lists, copy plans, the cache's choices) is
// QvGraphicsBase's; this unit creates, locks and fills Direct3D objects by it. Every Direct3D call
// goes through RunDeviceStep, which on a load thread hands it to the main thread as a request, so
// a load job decodes and converts on its own thread while the device is only touched by the main
// thread. Uses the device (QvGraphicsDevice), drawing's batch and target (QvDraw), the handle
// manager, the load threads (QvASyncLoad), the image loaders (QvImageLoad, QvImageDib), the file
// functions, the tracked heap and the log.
#include "QvGraphics.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "../QvFile.h"
#include "../QvImageLoad.h"
#include "../QvLib.h"
#include "../QvLog.h"
#include "../QvMemory.h"
#include "QvASyncLoad.h"
#include "QvDraw.h"
#include "QvGraphicsDevice.h"
#include "QvImageDib.h"
#include "QvLibrary.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// The record of a vertex or index buffer handle.
struct BUFFER_HANDLE {
    // Header has to stay the first member: the handle manager works with HANDLE_HEADER pointers,
    // and this unit casts them straight to BUFFER_HANDLE and back.
    HANDLE_HEADER Header;
    int ElementSize;
    int ElementCount;
    // Vertex buffers store 0 here; the vertex or index question is answered by the handle's type,
    // not by this field.
    int IndexBits;                    // index buffers: 16 or 32
    uint8_t *Contents;                // ElementSize x ElementCount bytes, kept for device loss
    // At most one of the two pointers is set, by the handle's type. Both are null while the device
    // is lost, when the device cannot use buffers, or when creation failed; the record is still
    // valid then and Contents holds the data.
    IDirect3DVertexBuffer9 *VertexBuffer;
    IDirect3DIndexBuffer9 *IndexBuffer;
};

// A Direct3D step run on the main thread: its result.
typedef int (*DEVICE_STEP)(void *arguments);
// A device step packed as a main-thread request. It lives on the stack of the load thread, which
// gets the step's result as the return value of RequestMainThreadCall. Request must stay first,
// because ServeDeviceStep casts the request pointer back to this type.
struct DEVICE_STEP_REQUEST {
    MAINTHREAD_REQUEST Request;
    DEVICE_STEP Step;
    void *Arguments;
};

// A lock of one level of one face of a texture or cube texture.
struct LEVEL_LOCK {
    // Exactly one of the two pointers is set. The lock and unlock steps test Texture first and
    // take the cube texture, with its Face, only when Texture is null.
    IDirect3DTexture9 *Texture;
    IDirect3DCubeTexture9 *CubeTexture;
    int Face, Level;
    RECT Rect;
    // Filled by LockLevelStep. As LockRect returns it, this points to the left-top texel of Rect,
    // not of the level, so writers address it from (0, 0).
    uint8_t *Bits;
    int Pitch;
};

// Bounds the Written table and, through LimitMipLevels, every source's level count. Sixteen levels
// are a full chain for a side of 32768 (32768 >> 15 is 1).
#define GRAPH_MAX_LEVELS 16

// The handle record grows by whole entries of this size.
static_assert(sizeof(void *) != 4 || sizeof(DRAW_PIECE) == 96, "a draw entry is 96 bytes");

// Where one piece's pixels are written: its own texture (managed) or a staging texture, and the
// rectangles written per level and face, which the staging path then copies to the piece.
struct UPLOAD_TARGET {
    // Also tells which layout belongs to the target: LockTarget takes the piece's index by pointer
    // subtraction from the source's Pieces array.
    TEXTURE_PIECE *Piece;
    IDirect3DTexture9 *Texture;
    IDirect3DCubeTexture9 *CubeTexture;
    int StagingIndex;                 // -1: the piece's own texture
    // Indexed level first, then face. The block comes zeroed from MemCalloc, and a rectangle whose
    // Right is not greater than its Left means nothing was written there, so UpdateFromStagingStep
    // skips it.
    IMAGE_RECT Written[GRAPH_MAX_LEVELS][6];
};

// One transfer of an image into a source.
struct TRANSFER {
    // Built once by TransferToSource and passed down unchanged. FromJob travels with it because
    // every lock, unlock and copy further down must know whether to call the device at once or to
    // ask the main thread.
    GRAPH_SOURCE *Source;
    const PIXEL_IMAGE *Image;         // standard, or in the texture's own block format
    const PIXEL_IMAGE *AlphaImage;    // null when none
    int KeyToAlpha;                   // the transparent colour becomes alpha 0
    int FromJob;
};

// Everything but Index describes the wanted texture; Index is the answer, and stays -1 unless the
// step succeeded in locking an entry.
struct STAGING_CALL {
    int Cube, Width, Height, Levels, FormatIndex;
    int Index;
};

struct STAGING_UPDATE_CALL {
    UPLOAD_TARGET *Target;
    int Faces, Levels;
};

// The system-memory surface a render target's transfer goes through.
struct SYSTEM_SURFACE_CALL {
    // Carries one face's transfer across two device steps: the first fills Surface, Bits and
    // Pitch, the thread doing the transfer then writes the pixels, and the second unlocks, copies
    // and releases the surface.
    GRAPH_SOURCE *Source;
    int Face;
    IMAGE_RECT Dest;                  // in the source
    IDirect3DSurface9 *Surface;
    uint8_t *Bits;
    int Pitch;
};

struct FILL_CALL {
    GRAPH_SOURCE *Source;
    D3DCOLOR Color;
};

struct BUFFER_CALL {
    BUFFER_HANDLE *Record;
    int Start, Count;
};

// What a load job carries besides the settings.
struct LOAD_JOB_ARGUMENTS {
    // Pointers into the frame of the call that queues the load. PackLoadJob copies the values into
    // the job, so nothing here has to outlive the queueing.
    const GRAPH_LOAD_REQUEST *Request;
    int Reuse;
    const char *FullPath;
};

struct BLANK_JOB_ARGUMENTS {
    const GRAPH_CREATE_SETTINGS *Settings;
    int Width, Height;
};

// A decoded restore image shared by the handles that came from the same file or block.
struct RESTORE_CACHE {
    // Kind, the keys and the flags identify what the images were decoded from; IsCached compares
    // them. A block's address is a usable key because the record being restored holds a reference
    // to the block.
    int Kind;
    const void *Key, *AlphaKey;
    char FileName[QV_PATH_SIZE];
    int Reverse;
    int TransColorToAlpha;            // the image holds the pass's result for this colour
    uint32_t TransColor;
    int Loaded;
    PIXEL_IMAGE Image, AlphaImage;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

GRAPH_CREATE_SETTINGS GraphCreateSettings = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 16, 0, 0, 0, 0, 1, 0, 0, 0};
// When 0, finished loads attach no restore block, and RestoreGraphicHandles passes over handles
// without one.
int KeepGraphRestoreInfo = 1;
// Read when a graphic is created, when pixels are transferred and again on restore. It governs
// both the conversion of the transparent colour during a transfer and the separate pass that turns
// it into an alpha channel.
int ApplyGraphTransColor = 1;
int AsyncGraphLoading = 0;

// Every source, and those a load thread let go of, freed by the main thread's next device step.
static TRACED_LOCK SourceLock;
// Set once by InitializeGraphHandleTypes and not cleared in this unit. Functions that may run
// before the start-up test it, so that they do not enter a lock that was never initialised.
static int SourceLockReady;
// Head of a list linked both ways through Previous and Next, newest first. The device-loss
// functions walk it so that a source shared by several handles is released and made again once.
static GRAPH_SOURCE *FirstSource;
// Linked through Next alone. A source gets here only after UnlinkSource, so its Next field is free
// for this second use.
static GRAPH_SOURCE *DeferredSources;

// Entries are chosen and marked in device steps. Between AcquireStagingStep and the step that
// clears Locked, an entry belongs to one transfer, which is why a load thread can read its Texture
// pointer without a lock.
static STAGING_ENTRY Staging[STAGING_TEXTURE_MAX];

//------------------------------------------------------------------------------------------------
// Internal functions: the device
//------------------------------------------------------------------------------------------------

template <class T>
static void ReleaseObject(T *&object)
{
    // Clearing the pointer makes a second release do nothing, which the device-loss path and the
    // later deletion of the same source both rely on.
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

static int HasDevice(void) { return IsDirect3DReady() && D3D.Device != nullptr; }

static void FreeDeferredSources(void);

static int ServeDeviceStep(MAINTHREAD_REQUEST *request)
{
    // The cast back is valid because Request is the first member. Serving a request is also a
    // chance to free deferred sources, since this runs on the main thread.
    DEVICE_STEP_REQUEST *call = reinterpret_cast<DEVICE_STEP_REQUEST *>(request);
    FreeDeferredSources();
    return call->Step(call->Arguments);
}

// Runs step on the main thread: at once there, as a request from a load job.
static int RunDeviceStep(int fromJob, DEVICE_STEP step, void *arguments)
{
    // fromJob must be true on a load thread. On the main thread the step runs directly and its
    // result is returned as it is.
    if (!fromJob) {
        FreeDeferredSources();
        return step(arguments);
    }
    // The request and the arguments both sit on this thread's stack, so the call may return only
    // after the main thread has finished the step; the value it gives back is the step's own
    // result.
    DEVICE_STEP_REQUEST call = {};
    call.Request.Function = ServeDeviceStep;
    call.Step = step;
    call.Arguments = arguments;
    return RequestMainThreadCall(&call.Request);
}

// The format table is read one entry further than the index: index 0 reads TextureFormats[1]. A
// result of 0 means the device has no format for this index, which ChooseSourceFormat and
// RecreateSource test.
static D3DFORMAT FormatOfIndex(int formatIndex) { return TextureFormats[formatIndex + 1]; }

// Any count other than 6, including the 0 of a zeroed image, is treated as one face, so code that
// multiplies by the face count never gets 0.
static int FaceCountOf(const PIXEL_IMAGE *image) { return image->FaceCount == 6 ? 6 : 1; }

static TEXTURE_SIZE_RULES DeviceSizeRules(void)
{
    TEXTURE_SIZE_RULES rules = {GetMaxTextureSide(), DeviceCaps.TexturePow2, DeviceCaps.TextureNonPow2Conditional,
                                DeviceCaps.TextureSquareOnly};
    return rules;
}

//------------------------------------------------------------------------------------------------
// Internal functions: textures of sources
//------------------------------------------------------------------------------------------------

static int IsManagedSource(const GRAPH_SOURCE *source)
{
    // Direct3D 9 does not allow render targets in the managed pool, and a Direct3D 9Ex device has
    // no managed pool. Sources that fail this test go to the default pool, whose textures cannot
    // simply be locked, and are written through a staging texture or a system surface.
    return source->Params.ManagedPool && !source->Params.RenderTarget && D3D.DeviceEx == nullptr;
}

// The multisampled surface and the depth surface of a render-target piece.
static int CreateRenderTargetSurfaces(const GRAPH_SOURCE *source, TEXTURE_PIECE *piece, const PIECE_LAYOUT *layout)
{
    IDirect3DDevice9 *device = D3D.Device;
    const D3DMULTISAMPLE_TYPE type = (D3DMULTISAMPLE_TYPE)source->Params.MultiSampleType;
    const DWORD quality = source->Params.MultiSampleQuality;
    // A surface that exists already is kept, so only what is missing is created when the function
    // runs again for the same piece.
    if (type != D3DMULTISAMPLE_NONE && piece->MultiSampleSurface == nullptr &&
        FAILED(device->CreateRenderTarget(layout->TextureWidth, layout->TextureHeight, source->Format, type, quality,
                                          FALSE, &piece->MultiSampleSurface, nullptr))) {
        return WriteLog("書き込み専用サーフェスの作成に失敗しました\n");
    }
    const int screenMultiSample = GraphicsSettings.MultiSampleType != 0;
    // A depth surface must match its render target in multisampling. A target that is multisampled
    // while the screen is not, or the reverse, cannot share the screen's depth buffer and gets one
    // of its own even when no depth was asked for.
    if (source->HasDepthBuffer || (type != D3DMULTISAMPLE_NONE) != (screenMultiSample != 0)) {
        // DepthIndex counts on from the 16-bit entry of the format table: ChooseSourceFormat sets
        // 1 for 24 bits, 2 for 32 bits and 0 otherwise.
        const D3DFORMAT depth = TextureFormats[ZBuffer16Format + source->DepthIndex];
        if (piece->DepthSurface == nullptr &&
            FAILED(device->CreateDepthStencilSurface(layout->TextureWidth, layout->TextureHeight, depth, type, quality,
                                                     TRUE, &piece->DepthSurface, nullptr))) {
            return WriteLog("書き込み専用マルチサンプル深度サーフェスの作成に失敗しました\n");
        }
    } else {
        ReleaseObject(piece->DepthSurface);
    }
    return 0;
}

static int CreatePieceTexture(GRAPH_SOURCE *source, TEXTURE_PIECE *piece, const PIECE_LAYOUT *layout)
{
    IDirect3DDevice9 *device = D3D.Device;
    const int renderTarget = source->Params.RenderTarget;
    // Stored in the piece because TransferPiece chooses its path by it: a managed texture is
    // locked directly, the others are filled through staging.
    piece->Managed = IsManagedSource(source);
    const D3DPOOL pool = piece->Managed ? D3DPOOL_MANAGED : D3DPOOL_DEFAULT;
    const DWORD usage = renderTarget ? D3DUSAGE_RENDERTARGET : 0;
    if (renderTarget && !source->Params.CubeMap && CreateRenderTargetSurfaces(source, piece, layout) != 0) return -1;
    if (source->Params.CubeMap) {
        if (FAILED(device->CreateCubeTexture(layout->TextureWidth, source->MipLevels, usage, source->Format, pool,
                                             &piece->CubeTexture, nullptr))) {
            return WriteLog("キューブマップテクスチャの作成に失敗しました\n");
        }
        // GetCubeMapSurface adds a reference for each face. ReleasePiece gives them back together
        // with the texture; a surface still held would keep the default-pool texture alive and
        // make a device reset fail.
        for (int face = 0; face < 6; face++) {
            if (FAILED(piece->CubeTexture->GetCubeMapSurface((D3DCUBEMAP_FACES)face, 0, &piece->Surfaces[face]))) {
                return WriteLog("キューブテクスチャのサーフェスアドレスの取得に失敗しました\n");
            }
        }
    } else {
        if (FAILED(device->CreateTexture(layout->TextureWidth, layout->TextureHeight, source->MipLevels, usage,
                                         source->Format, pool, &piece->Texture, nullptr))) {
            return WriteLog("テクスチャの作成に失敗しました\n");
        }
        if (FAILED(piece->Texture->GetSurfaceLevel(0, &piece->Surfaces[0]))) {
            return WriteLog("テクスチャのサーフェスアドレスの取得に失敗しました\n");
        }
    }
    // A new render target has undefined contents, so it starts filled with 0. Surfaces has a slot
    // per cube face and a plain texture fills only slot 0, hence the null test.
    if (renderTarget) {
        for (IDirect3DSurface9 *surface : piece->Surfaces) {
            if (surface != nullptr) device->ColorFill(surface, nullptr, 0);
        }
    }
    return 0;
}

// Gives back every reference the piece holds, surfaces before the textures they belong to. It can
// be called on a piece that was made only in part or released before, since ReleaseObject skips
// null pointers.
static void ReleasePiece(TEXTURE_PIECE *piece)
{
    for (IDirect3DSurface9 *&surface : piece->Surfaces) ReleaseObject(surface);
    ReleaseObject(piece->MultiSampleSurface);
    ReleaseObject(piece->DepthSurface);
    ReleaseObject(piece->Texture);
    ReleaseObject(piece->CubeTexture);
}

// A failure leaves the textures made so far; they go with the source.
static int CreateSourceTexturesStep(void *arguments)
{
    GRAPH_SOURCE *source = static_cast<GRAPH_SOURCE *>(arguments);
    // Without a device, or for a source kept in memory, this counts as success with no textures
    // made. TransferPiece checks for the missing texture itself.
    if (!HasDevice() || source->Params.Software) return 0;
    for (int i = 0; i < source->PieceCount; i++) {
        if (CreatePieceTexture(source, &source->Pieces[i], &source->Layouts[i]) != 0) return -1;
    }
    return 0;
}

static int ReleaseSourceTexturesStep(void *arguments)
{
    GRAPH_SOURCE *source = static_cast<GRAPH_SOURCE *>(arguments);
    for (int i = 0; i < source->PieceCount; i++) ReleasePiece(&source->Pieces[i]);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the list of sources
//------------------------------------------------------------------------------------------------

static void LinkSource(GRAPH_SOURCE *source)
{
    // Load threads create sources too, so every change of the list is made under the lock.
    ENTER_TRACED_LOCK(&SourceLock);
    source->Previous = nullptr;
    source->Next = FirstSource;
    if (FirstSource != nullptr) FirstSource->Previous = source;
    FirstSource = source;
    LeaveTracedLock(&SourceLock);
}

static void UnlinkSource(GRAPH_SOURCE *source)
{
    ENTER_TRACED_LOCK(&SourceLock);
    // The second test keeps the head intact when the source is not in the list: an unlinked source
    // has no Previous and is not FirstSource either. Clearing both links afterwards lets Next
    // serve the deferred list.
    if (source->Previous != nullptr) source->Previous->Next = source->Next;
    else if (FirstSource == source) FirstSource = source->Next;
    if (source->Next != nullptr) source->Next->Previous = source->Previous;
    source->Previous = source->Next = nullptr;
    LeaveTracedLock(&SourceLock);
}

static void FreeSourceBlock(GRAPH_SOURCE *source)
{
    // Calls the release step directly instead of through RunDeviceStep, so it may run on the main
    // thread only. Pieces and Layouts lie in the same block as the source and go with the single
    // MemFree.
    ReleaseSourceTexturesStep(source);
    ReleaseImage(&source->SoftImage);
    MemFree(source);
}

// Main thread: frees what load threads let go of.
static void FreeDeferredSources(void)
{
    // This runs before every device step, so the usual empty case is settled by one atomic read
    // without taking the lock. The acquire pairs with the release store in ReleaseSourceReference.
    if (!SourceLockReady || __atomic_load_n(&DeferredSources, __ATOMIC_ACQUIRE) == nullptr) return;
    ENTER_TRACED_LOCK(&SourceLock);
    // The whole list is taken over under the lock and freed outside it, so a load thread can hand
    // over further sources while the Direct3D objects are being released.
    GRAPH_SOURCE *list = DeferredSources;
    DeferredSources = nullptr;
    LeaveTracedLock(&SourceLock);
    while (list != nullptr) {
        // Next is read before the block that contains it is freed.
        GRAPH_SOURCE *next = list->Next;
        FreeSourceBlock(list);
        list = next;
    }
}

// One handle less uses the source; the last one frees it. On a load thread the Direct3D objects
// are released through a request; deferred says the caller holds a lock the main thread may wait
// for, so the block goes to the main thread's next device step instead.
static void ReleaseSourceReference(GRAPH_SOURCE *source, int fromJob, int deferred)
{
    // The decrement is atomic because handles on several threads can share a source. Only the
    // caller that brings the count to 0 goes on, so the source is freed once.
    if (source == nullptr || __atomic_sub_fetch(&source->ReferenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    // The source leaves the list first, so a device-loss walk cannot reach it while it is being
    // freed.
    UnlinkSource(source);
    if (deferred) {
        ENTER_TRACED_LOCK(&SourceLock);
        source->Next = DeferredSources;
        __atomic_store_n(&DeferredSources, source, __ATOMIC_RELEASE);
        LeaveTracedLock(&SourceLock);
        return;
    }
    // The textures are released by a device step, while the memory image and the block itself need
    // no device and are freed on the calling thread.
    RunDeviceStep(fromJob, ReleaseSourceTexturesStep, source);
    ReleaseImage(&source->SoftImage);
    MemFree(source);
}

//------------------------------------------------------------------------------------------------
// Internal functions: handle records and draw lists
//------------------------------------------------------------------------------------------------

static GRAPH_HANDLE *ReadyGraph(int handle)
{
    // For calls on handles that should have finished loading. Code running inside a job uses
    // GetGraphRecord instead, because the handle it works on is still being loaded.
    return reinterpret_cast<GRAPH_HANDLE *>(GetReadyHandleRecord(HANDLE_TYPE_GRAPHIC, handle));
}

static int DrawCapacity(const GRAPH_HANDLE *record)
{
    // Counts the whole draw entries that fit between the offset of Draw and the record's end. With
    // entries of 96 bytes, a record reaching 200 bytes past that offset holds 2, and the last 8
    // bytes stay unused.
    return (record->Header.RecordSize - (int)offsetof(GRAPH_HANDLE, Draw)) / (int)sizeof(DRAW_PIECE);
}

// The handle's draw list over its source's pieces; the record may move (look it up again).
static int BuildHandleDrawList(int handle)
{
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    if (record == nullptr || record->Source == nullptr) return -1;
    const GRAPH_SOURCE *source = record->Source;
    // A graphic kept in memory has no texture pieces, so an empty list is its correct result and
    // not an error.
    if (!source->Params.Hardware) {
        record->DrawCount = 0;
        return 0;
    }
    // BuildDrawPieceList is given the capacity and returns the number of entries needed, which can
    // be larger. In that case the record is grown and the list is built a second time.
    int count = BuildDrawPieceList(&record->Rect, source->Layouts, source->PieceCount, GraphDrawPieces(record),
                                   DrawCapacity(record));
    if (count == 0) return WriteLog("テクスチャ描画情報の作成に失敗しました\n");
    if (count > DrawCapacity(record)) {
        const int64_t size = (int64_t)offsetof(GRAPH_HANDLE, Draw) + (int64_t)count * (int64_t)sizeof(DRAW_PIECE);
        if (size > INT_MAX || ResizeHandleRecord(handle, (int)size) != 0)
            return WriteLog("画像描画情報格納用メモリの確保に失敗しました\n");
        // Resizing may move the record, so the old pointer must not be used after it. The source
        // is a block of its own and stays where it is.
        record = GetGraphRecord(handle);
        count = BuildDrawPieceList(&record->Rect, source->Layouts, source->PieceCount, GraphDrawPieces(record),
                                   DrawCapacity(record));
    }
    record->DrawCount = count;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: restore information
//------------------------------------------------------------------------------------------------

static void ReleaseRestoreInfo(GRAPH_RESTORE_INFO *info)
{
    // Several handles can share one block: sub-graphics take their source graphic's. The file
    // name, data or pixels follow the header in the same allocation, so one MemFree releases
    // everything.
    if (info == nullptr || __atomic_sub_fetch(&info->ReferenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    MemFree(info);
}

static void AttachRestoreInfo(GRAPH_HANDLE *record, GRAPH_RESTORE_INFO *info)
{
    // Takes over one reference to info from the caller, who must have made the block or raised its
    // count before; null just detaches. Because of that earlier count, attaching the block the
    // record already holds does not free it.
    GRAPH_RESTORE_INFO *old = record->Restore;
    record->Restore = info;
    ReleaseRestoreInfo(old);
}

static GRAPH_RESTORE_INFO *AllocRestoreInfo(int kind, int64_t extra, const char *failure)
{
    // One zeroed allocation holds the header and extra bytes of payload. The sum is formed in 64
    // bits, so two large memory blocks that together pass INT_MAX are refused here instead of
    // wrapping round to a small size.
    const int64_t size = (int64_t)sizeof(GRAPH_RESTORE_INFO) + extra;
    GRAPH_RESTORE_INFO *info = size > INT_MAX ? nullptr
                                              : static_cast<GRAPH_RESTORE_INFO *>(MemCalloc((int)size, __FILE__, __LINE__));
    if (info == nullptr) {
        WriteLog(failure);
        return nullptr;
    }
    // The single reference belongs to the caller and is normally handed on with AttachRestoreInfo.
    info->ReferenceCount = 1;
    info->Kind = kind;
    return info;
}

static GRAPH_RESTORE_INFO *MakeFileRestoreInfo(const char *path, int reverse)
{
    char full[QV_PATH_SIZE];
    // The full path is stored, so a restore much later still finds the file when the current
    // directory has changed in between.
    if (BuildFullPath(path, full, nullptr) != 0) {
        WriteLogFormat("ファイル名 %s の完全なパスが長すぎます", path);
        return nullptr;
    }
    const size_t length = strlen(full) + 1;
    GRAPH_RESTORE_INFO *info = AllocRestoreInfo(GRAPH_RESTORE_FILE, (int64_t)length,
                                                "転送する画像ファイルのファイル名を保存するメモリ領域の確保に失敗しました\n");
    if (info == nullptr) return nullptr;
    info->FileName = reinterpret_cast<char *>(info + 1);
    memcpy(info->FileName, full, length);
    info->Reverse = reverse;
    return info;
}

static GRAPH_RESTORE_INFO *MakeMemoryRestoreInfo(const void *data, int size, const void *alpha, int alphaSize,
                                                 int reverse)
{
    // A size without data must not enlarge the block or be copied. AlphaMemory then stays null
    // from the zeroed allocation, and that null is what later tells the restore that there is no
    // alpha data.
    if (alpha == nullptr) alphaSize = 0;
    GRAPH_RESTORE_INFO *info = AllocRestoreInfo(GRAPH_RESTORE_MEMORY, (int64_t)size + alphaSize,
                                                "転送する画像データを保存するメモリ領域の確保に失敗しました\n");
    if (info == nullptr) return nullptr;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(info + 1);
    memcpy(bytes, data, (size_t)size);
    info->Memory = bytes;
    info->MemorySize = size;
    if (alphaSize > 0) {
        // The alpha data follows the main data directly: with 1000 bytes of image and 300 of
        // alpha, AlphaMemory is bytes + 1000 and the payload is 1300 bytes.
        memcpy(bytes + size, alpha, (size_t)alphaSize);
        info->AlphaMemory = bytes + size;
        info->AlphaMemorySize = alphaSize;
    }
    info->Reverse = reverse;
    return info;
}

// Bytes of every face of the image, or -1.
static int64_t ImageBytes(const PIXEL_IMAGE *image)
{
    // GetImageDataSize gives the bytes of one face; a cube image holds six of that size one after
    // another. A negative size is passed on as -1 instead of being multiplied.
    const int64_t face = GetImageDataSize(image);
    return face < 0 ? -1 : face * FaceCountOf(image);
}

static GRAPH_RESTORE_INFO *MakeImageRestoreInfo(const PIXEL_IMAGE *image, const PIXEL_IMAGE *alpha, int reverse)
{
    const int64_t imageBytes = ImageBytes(image), alphaBytes = alpha != nullptr ? ImageBytes(alpha) : 0;
    const char *failure = "転送する基本イメージを保存するメモリ領域の確保に失敗しました\n";
    if (imageBytes < 0 || alphaBytes < 0) {
        WriteLog(failure);
        return nullptr;
    }
    GRAPH_RESTORE_INFO *info = AllocRestoreInfo(GRAPH_RESTORE_IMAGE, imageBytes + alphaBytes, failure);
    if (info == nullptr) return nullptr;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(info + 1);
    // The description is copied first and its Pixels pointer then turned to the block's own copy,
    // so the caller may free the image. The pixels are stored unmirrored with the reverse flag
    // beside them; LoadRestoreImage mirrors them when needed.
    info->Image = *image;
    info->Image.Pixels = bytes;
    memcpy(bytes, image->Pixels, (size_t)imageBytes);
    if (alpha != nullptr) {
        info->AlphaImage = *alpha;
        info->AlphaImage.Pixels = bytes + imageBytes;
        memcpy(info->AlphaImage.Pixels, alpha->Pixels, (size_t)alphaBytes);
    }
    info->Reverse = reverse;
    return info;
}

//------------------------------------------------------------------------------------------------
// Internal functions: images
//------------------------------------------------------------------------------------------------

// A copy of every face and level of source with pixels of its own.
static int DuplicateImage(const PIXEL_IMAGE *source, PIXEL_IMAGE *copy)
{
    // The copy is left zeroed on every failure, because callers pass it to ReleaseImage whether or
    // not the copy succeeded.
    memset(copy, 0, sizeof(*copy));
    const int64_t bytes = ImageBytes(source);
    if (bytes <= 0 || bytes > QV_IMAGE_MAX_BYTES || source->Pixels == nullptr) return -1;
    *copy = *source;
    copy->Pixels = static_cast<uint8_t *>(MemAlloc((int)bytes, __FILE__, __LINE__));
    if (copy->Pixels == nullptr) {
        memset(copy, 0, sizeof(*copy));
        return -1;
    }
    memcpy(copy->Pixels, source->Pixels, (size_t)bytes);
    return 0;
}

// A standard copy of a block image (its first level of every face).
static int DecodeBlockImage(const PIXEL_IMAGE *source, PIXEL_IMAGE *standard)
{
    // The blocks are expanded in the duplicate, so the caller's image stays compressed and
    // unchanged.
    if (DuplicateImage(source, standard) != 0 || DecompressBlocks(standard) != 0) {
        ReleaseImage(standard);
        return WriteLog("標準イメージ用のメモリ確保に失敗しました\n");
    }
    return 0;
}

// Whether the image can be read as it says: pixels, sides, a known data size.
static int IsUsableImage(const PIXEL_IMAGE *image)
{
    // The order matters: pointers first, then the sides, and only then the byte count worked out
    // from them. Block images skip the pitch test because their rows are rows of blocks. For the
    // others, 100 pixels of 4 bytes need a pitch of at least 400, which also refuses negative
    // pitches.
    return image != nullptr && image->Pixels != nullptr && image->Width >= 1 && image->Height >= 1 &&
           image->Width <= QV_IMAGE_MAX_SIDE && image->Height <= QV_IMAGE_MAX_SIDE && ImageBytes(image) > 0 &&
           (image->Format.BlockFormat != 0 || image->Pitch >= image->Width * image->Format.BytesPerPixel);
}

static int IsSameShape(const PIXEL_IMAGE *a, const PIXEL_IMAGE *b)
{
    // Format and number of levels may differ. An alpha image only has to cover the same pixels on
    // the same number of faces.
    return a->Width == b->Width && a->Height == b->Height && FaceCountOf(a) == FaceCountOf(b);
}

//------------------------------------------------------------------------------------------------
// Internal functions: staging textures
//------------------------------------------------------------------------------------------------

static int CreateStagingTexture(STAGING_ENTRY *entry)
{
    IDirect3DDevice9 *device = D3D.Device;
    const D3DFORMAT format = FormatOfIndex(entry->FormatIndex);
    if (entry->Cube) {
        IDirect3DCubeTexture9 *cube = nullptr;
        // Staging textures lie in system memory, since UpdateSurface copies only from there to the
        // default pool. A cube is made from Width alone, as its faces are square.
        if (FAILED(device->CreateCubeTexture(entry->Width, entry->MipLevels, D3DUSAGE_DYNAMIC, format,
                                             D3DPOOL_SYSTEMMEM, &cube, nullptr))) {
            return WriteLog("メモリキューブマップテクスチャの作成に失敗しました\n");
        }
        // Texture is an untyped pointer, so Cube must always say which interface was stored; the
        // pointer is later cast back to exactly that one.
        entry->Texture = cube;
    } else {
        IDirect3DTexture9 *texture = nullptr;
        if (FAILED(device->CreateTexture(entry->Width, entry->Height, entry->MipLevels, D3DUSAGE_DYNAMIC, format,
                                         D3DPOOL_SYSTEMMEM, &texture, nullptr))) {
            return WriteLog("メモリテクスチャの作成に失敗しました\n");
        }
        entry->Texture = texture;
    }
    return 0;
}

static void ReleaseStagingTexture(STAGING_ENTRY *entry)
{
    // Only the Direct3D object goes. The entry keeps its shape and its Valid mark, so that
    // RecreateDeviceTextures can make the same texture again.
    if (entry->Texture == nullptr) return;
    if (entry->Cube) static_cast<IDirect3DCubeTexture9 *>(entry->Texture)->Release();
    else static_cast<IDirect3DTexture9 *>(entry->Texture)->Release();
    entry->Texture = nullptr;
}

// 0 with call->Index locked, 1 when every matching entry is busy, -1 on failure.
static int AcquireStagingStep(void *arguments)
{
    STAGING_CALL *call = static_cast<STAGING_CALL *>(arguments);
    if (!HasDevice()) return -1;
    int index = -1;
    const int action = ChooseStagingEntry(Staging, STAGING_TEXTURE_MAX, call->Cube, call->Width, call->Height,
                                          call->Levels, call->FormatIndex, &index);
    // Busy is reported apart from failure so that AcquireStaging can wait and ask again; the step
    // itself must not wait, since it runs on the main thread.
    if (action == STAGING_BUSY) return 1;
    if (action == STAGING_FULL) return -1;
    STAGING_ENTRY *entry = &Staging[index];
    // An entry kept over a device loss whose texture could not be made again is made now.
    if (action != STAGING_REUSE || entry->Texture == nullptr) {
        ReleaseStagingTexture(entry);
        *entry = STAGING_ENTRY{1, 0, (uint8_t)(call->Cube != 0), (uint8_t)call->Levels, (uint16_t)call->Width,
                               (uint16_t)call->Height, (uint8_t)call->FormatIndex, 0, nullptr};
        if (CreateStagingTexture(entry) != 0) {
            // A failed entry is marked invalid, so that it does not stand for a usable texture of
            // this shape.
            entry->Valid = 0;
            return -1;
        }
    }
    // From here on the entry belongs to the caller, and every path that follows must end in
    // UpdateFromStagingStep or ReleaseStagingStep, which clear the mark.
    entry->Locked = 1;
    entry->UseCount++;
    call->Index = index;
    return 0;
}

// A staging texture for the piece: waits while every matching one is busy, pumping the window on
// the main thread (sleeping on a load thread). 0, or -1 (also when the application ends meanwhile).
static int AcquireStaging(const TRANSFER *t, const PIECE_LAYOUT *layout, int *index)
{
    const GRAPH_SOURCE *source = t->Source;
    STAGING_CALL call = {source->Params.CubeMap, layout->TextureWidth, layout->TextureHeight, source->MipLevels,
                         source->FormatIndex, -1};
    for (;;) {
        const int result = RunDeviceStep(t->FromJob, AcquireStagingStep, &call);
        // Both success (0) and failure (-1) end the loop. On failure Index is still -1, which
        // tells TransferPiece that there is no entry to give back.
        if (result <= 0) {
            *index = call.Index;
            return result;
        }
        // A load thread only watches for the end of the application. The main thread has to keep
        // its messages going here, because the transfer that holds the entry may be a load job
        // waiting for it.
        if (t->FromJob ? Library.QuitReceived != 0 : ProcessWindowMessages() != 0) return -1;
        Sleep(1);
    }
}

//------------------------------------------------------------------------------------------------
// Internal functions: locks and uploads
//------------------------------------------------------------------------------------------------

static int LockLevelStep(void *arguments)
{
    LEVEL_LOCK *lock = static_cast<LEVEL_LOCK *>(arguments);
    D3DLOCKED_RECT locked;
    // Only Rect is locked, so the address that comes back is that of the rectangle's first texel.
    const HRESULT result = lock->Texture != nullptr
                               ? lock->Texture->LockRect(lock->Level, &locked, &lock->Rect, 0)
                               : lock->CubeTexture->LockRect((D3DCUBEMAP_FACES)lock->Face, lock->Level, &locked,
                                                             &lock->Rect, 0);
    if (FAILED(result)) return -1;
    lock->Bits = static_cast<uint8_t *>(locked.pBits);
    lock->Pitch = locked.Pitch;
    return 0;
}

static int UnlockLevelStep(void *arguments)
{
    LEVEL_LOCK *lock = static_cast<LEVEL_LOCK *>(arguments);
    if (lock->Texture != nullptr) lock->Texture->UnlockRect(lock->Level);
    else lock->CubeTexture->UnlockRect((D3DCUBEMAP_FACES)lock->Face, lock->Level);
    lock->Bits = nullptr;
    return 0;
}

// Halves the side once per level and never goes below 1: a texture of 256 x 4 has a level 3 of 32
// x 1, although 4 >> 3 is 0.
static int LevelSide(int side, int level) { return std::max(1, side >> level); }

// Locks rect of one level of the target; Windows refuses rectangles outside the level and, for
// block formats, off the block grid, so both are checked here first.
static int LockTarget(const TRANSFER *t, UPLOAD_TARGET *target, int face, int level, const IMAGE_RECT *rect,
                      LEVEL_LOCK *lock, const char *failure)
{
    // Pieces and Layouts run in parallel, so the piece's position in its array is also the index
    // of its layout. Both sides are reduced to the level before the rectangle is tested.
    const PIECE_LAYOUT &layout = t->Source->Layouts[target->Piece - t->Source->Pieces];
    if (!IsValidLockRect(LevelSide(layout.TextureWidth, level), LevelSide(layout.TextureHeight, level), rect,
                         t->Source->TextureFormat.BlockFormat)) {
        return WriteLogFormat("テクスチャのロック矩形(%d,%d)-(%d,%d)が不正です", rect->Left, rect->Top, rect->Right,
                              rect->Bottom);
    }
    *lock = LEVEL_LOCK{target->Texture, target->CubeTexture, face, level,
                       RECT{rect->Left, rect->Top, rect->Right, rect->Bottom}, nullptr, 0};
    if (RunDeviceStep(t->FromJob, LockLevelStep, lock) != 0) return WriteLog(failure);
    // Noted only after the lock succeeded, so that the staging copy never transfers a rectangle
    // whose pixels were not written. For a managed texture the note is simply not used.
    target->Written[level][face] = *rect;
    return 0;
}

static void UnlockTarget(const TRANSFER *t, LEVEL_LOCK *lock) { RunDeviceStep(t->FromJob, UnlockLevelStep, lock); }

static IDirect3DSurface9 *LevelSurface(IDirect3DTexture9 *texture, IDirect3DCubeTexture9 *cube, int face, int level)
{
    // The surface comes with a reference of its own, which the caller has to release. Null stands
    // for a failed query.
    IDirect3DSurface9 *surface = nullptr;
    const HRESULT result = texture != nullptr ? texture->GetSurfaceLevel(level, &surface)
                                              : cube->GetCubeMapSurface((D3DCUBEMAP_FACES)face, level, &surface);
    return SUCCEEDED(result) ? surface : nullptr;
}

// Copies exactly the written rectangles of the staging texture into the piece (UpdateSurface per
// level, so that texels of the piece outside them are never touched), then frees the entry.
static int UpdateFromStagingStep(void *arguments)
{
    STAGING_UPDATE_CALL *call = static_cast<STAGING_UPDATE_CALL *>(arguments);
    UPLOAD_TARGET *target = call->Target;
    int result = 0;
    for (int face = 0; face < call->Faces; face++) {
        for (int level = 0; level < call->Levels; level++) {
            const IMAGE_RECT &r = target->Written[level][face];
            // Skips levels and faces that were not written, such as the small levels for which a
            // partial update leaves no whole texel.
            if (r.Right <= r.Left) continue;
            // Staging texture and piece have the same size, format and levels, so a rectangle is
            // copied to the same place it was taken from.
            IDirect3DSurface9 *from = LevelSurface(target->Texture, target->CubeTexture, face, level);
            IDirect3DSurface9 *to = LevelSurface(target->Piece->Texture, target->Piece->CubeTexture, face, level);
            const RECT rect = {r.Left, r.Top, r.Right, r.Bottom};
            const POINT point = {r.Left, r.Top};
            if (from == nullptr || to == nullptr || FAILED(D3D.Device->UpdateSurface(from, &rect, to, &point))) {
                // A failure is remembered but the loop goes on, so the remaining levels are still
                // copied and the entry is freed below in every case.
                result = WriteLog("テクスチャへの画像の転送に失敗しました\n");
            }
            ReleaseObject(from);
            ReleaseObject(to);
        }
    }
    Staging[target->StagingIndex].Locked = 0;
    return result;
}

// The way out for a transfer that failed after it got its staging texture: the entry is freed
// without anything being copied to the piece.
static int ReleaseStagingStep(void *arguments)
{
    Staging[*static_cast<int *>(arguments)].Locked = 0;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: writing pieces
//------------------------------------------------------------------------------------------------

// The level views of one face of the transfer's images.
static int FaceViews(const TRANSFER *t, int face, int level, PIXEL_IMAGE *image, PIXEL_IMAGE *alpha)
{
    // The results are views into the transfer's images and are never released here. Without an
    // alpha image the alpha view is left unset, so users must ask t->AlphaImage and not the view.
    if (GetImageLevelView(t->Image, face, level, image) != 0) return -1;
    if (t->AlphaImage != nullptr && GetImageLevelView(t->AlphaImage, face, level, alpha) != 0) return -1;
    return 0;
}

// Converts srcRect of the views into bits (pitch) at (x, y).
static int ConvertInto(const TRANSFER *t, uint8_t *bits, int pitch, int x, int y, const PIXEL_IMAGE *image,
                       const PIXEL_IMAGE *alpha, const IMAGE_RECT *srcRect)
{
    // The decision rests on the transfer, because the view behind alpha holds no valid data when
    // there is no alpha image.
    const PIXEL_IMAGE *mask = t->AlphaImage != nullptr ? alpha : nullptr;
    // The position (x, y) is relative to bits. Callers pass (0, 0) when bits is already the start
    // of a locked rectangle, and the rectangle's left-top when bits is a buffer for the whole
    // texture.
    const int result = ConvertPixels(bits, pitch, &t->Source->TextureFormat, image->Pixels, image->Pitch,
                                     &image->Format, mask ? mask->Pixels : nullptr, mask ? mask->Pitch : 0,
                                     mask ? &mask->Format : nullptr, x, y, srcRect, 0, t->KeyToAlpha,
                                     t->Source->TransColor, 0, 0, 0, 0, 0);
    return result < 0 ? -1 : 0;
}

// One level of one face: texRect of the level (texture texels), from (srcX, srcY) of the views.
static int WritePlainLevel(const TRANSFER *t, UPLOAD_TARGET *target, int face, int level, const PIECE_LAYOUT *layout,
                           const IMAGE_RECT *texRect, const PIXEL_IMAGE *image, const PIXEL_IMAGE *alpha, int srcX,
                           int srcY)
{
    const int block = t->Source->TextureFormat.BlockFormat;
    PLAIN_COPY_PLAN plan;
    // The plan turns the texels to write into the rectangle to lock. That can be wider than
    // texRect, since edge texels are repeated next to the image, so the plan and not texRect
    // decides what is locked.
    if (PlanPlainCopy(layout, texRect, block, &plan) != 0) {
        return WriteLogFormat("テクスチャへの転送矩形(%d,%d)-(%d,%d)が不正です", texRect->Left, texRect->Top,
                              texRect->Right, texRect->Bottom);
    }
    // Compressed blocks are copied as they are; nothing here compresses. TransferToSource has
    // already expanded an image whose block format differs from the texture's, so such an image
    // ends here as a failure.
    if (block != 0 && image->Format.BlockFormat != block) {
        return WriteLog("DXTフォーマットのテクスチャに標準形式のイメージを転送することはできません\n");
    }
    const char *failure = t->Source->MipLevels > 1 ? t->Source->Params.CubeMap ? "キューブマップミップマップテクスチャのロックに失敗しました\n"
                                                                                : "ミップマップテクスチャのロックに失敗しました\n"
                                                   : "テクスチャのロックに失敗しました\n";
    LEVEL_LOCK lock;
    if (LockTarget(t, target, face, level, &plan.Lock, &lock, failure) != 0) return -1;
    // Source and destination rectangles have the same size, as a transfer never scales.
    const IMAGE_RECT srcRect = {srcX, srcY, srcX + texRect->Right - texRect->Left, srcY + texRect->Bottom - texRect->Top};
    int result;
    if (block != 0) {
        result = CopyImageBlocks(lock.Bits, lock.Pitch, image, &srcRect, &plan);
        if (result != 0) WriteLog("転送するＤＸＴ画像の範囲が画像の外です\n");
    } else {
        result = ConvertInto(t, lock.Bits, lock.Pitch, 0, 0, image, alpha, &srcRect);
        // Must run before the unlock, as it repeats texels that were just written to the locked
        // memory. Block formats have no single texels to repeat and skip this.
        if (result == 0) DuplicateEdgeTexels(lock.Bits, lock.Pitch, t->Source->TextureFormat.BytesPerPixel, &plan);
    }
    // The unlock is reached after a failed conversion as well; a level left locked could not be
    // used by later steps.
    UnlockTarget(t, &lock);
    return result;
}

// Copies rect of a level held in buffer (pitch) into the target's level.
static int WriteBufferedLevel(const TRANSFER *t, UPLOAD_TARGET *target, int face, int level, const IMAGE_RECT *rect,
                              const uint8_t *buffer, int pitch)
{
    const int bpp = t->Source->TextureFormat.BytesPerPixel;
    const char *failure = t->Source->Params.CubeMap ? "キューブマップミップマップテクスチャのロックに失敗しました\n"
                                                    : "ミップマップテクスチャのロックに失敗しました\n";
    LEVEL_LOCK lock;
    if (LockTarget(t, target, face, level, rect, &lock, failure) != 0) return -1;
    const size_t rowBytes = (size_t)(rect->Right - rect->Left) * bpp;
    for (int y = rect->Top; y < rect->Bottom; y++) {
        // The two sides are addressed differently: the lock starts at the rectangle, while the
        // buffer holds the whole level. For a rectangle from row 8 on, row 8 of the buffer goes to
        // row 0 of the lock.
        memcpy(lock.Bits + (int64_t)(y - rect->Top) * lock.Pitch, buffer + (int64_t)y * pitch + (int64_t)rect->Left * bpp,
               rowBytes);
    }
    UnlockTarget(t, &lock);
    return 0;
}

// The rectangle of level n made of rect of level 0: the texels whose 2^n x 2^n texels all lie
// inside it (a texel partly outside would mix in pixels that are not the rectangle's); empty
// when there is none.
static IMAGE_RECT InnerLevelRect(const IMAGE_RECT *rect, int level)
{
    // The left and top are rounded up, the right and bottom down. From columns 3 to 10, level 1
    // gives 2 to 5, which covers 4 to 10; level 2 gives 1 to 2, covering 4 to 8; level 3 gives 1
    // to 1, which is empty.
    const int size = 1 << level;
    IMAGE_RECT r = {(rect->Left + size - 1) >> level, (rect->Top + size - 1) >> level, rect->Right >> level,
                    rect->Bottom >> level};
    return r;
}

// Level 0 converted into a texture-sized buffer, the lower levels halved from it.
static int WriteGeneratedLevels(const TRANSFER *t, UPLOAD_TARGET *target, int face, const PIECE_LAYOUT *layout,
                                const IMAGE_RECT *texRect, int srcX, int srcY)
{
    const int bpp = t->Source->TextureFormat.BytesPerPixel, tw = layout->TextureWidth, th = layout->TextureHeight;
    PIXEL_IMAGE image, alpha;
    PLAIN_COPY_PLAN plan;
    uint32_t half = 0;
    if (FaceViews(t, face, 0, &image, &alpha) != 0 || PlanPlainCopy(layout, texRect, 0, &plan) != 0 ||
        ComputeImageSize(tw, th, bpp, &half) != 0) {
        return WriteLog("ミップマップを作成する画像が不正です\n");
    }
    // Two parts, each large enough for level 0. Each level is halved from one part into the other,
    // then the parts change roles, so no level is read from memory that is being written.
    uint8_t *buffer = static_cast<uint8_t *>(MemCalloc((int)half * 2, __FILE__, __LINE__));
    if (buffer == nullptr) return WriteLog("テクスチャへ転送する画像を一時的に格納するメモリ領域の確保に失敗しました\n");
    const IMAGE_RECT srcRect = {srcX, srcY, srcX + texRect->Right - texRect->Left, srcY + texRect->Bottom - texRect->Top};
    int result = ConvertInto(t, buffer, tw * bpp, texRect->Left, texRect->Top, &image, &alpha, &srcRect);
    IMAGE_RECT written = plan.Lock;
    // Whole means the piece's full used area is replaced. Then every texel of every level follows
    // from the new pixels and all can be written. Otherwise the buffer knows nothing about the
    // pixels around the rectangle, and they must stay as they are.
    const bool whole = texRect->Left == 0 && texRect->Top == 0 && texRect->Right == layout->UsedWidth &&
                       texRect->Bottom == layout->UsedHeight;
    if (whole) {
        // The texture can be larger than its used area. The rest is filled from the image's edge
        // before halving, so the zeroes of the fresh buffer do not bleed into the lower levels.
        ExtendEdges(buffer, tw * bpp, bpp, layout->UsedWidth, layout->UsedHeight, tw, th);
        written = IMAGE_RECT{0, 0, tw, th};
    } else {
        DuplicateEdgeTexels(buffer + (int64_t)plan.Lock.Top * tw * bpp + (int64_t)plan.Lock.Left * bpp, tw * bpp, bpp,
                            &plan);
    }
    if (result == 0) result = WriteBufferedLevel(t, target, face, 0, &written, buffer, tw * bpp);
    uint8_t *from = buffer, *to = buffer + half;
    for (int level = 1; result == 0 && level < t->Source->MipLevels; level++) {
        const int w = LevelSide(tw, level - 1), h = LevelSide(th, level - 1);
        result = HalveImage(&t->Source->TextureFormat, to, LevelSide(tw, level) * bpp, from, w * bpp, 0, 0, 0, 0, w, h);
        const IMAGE_RECT full = {0, 0, LevelSide(tw, level), LevelSide(th, level)};
        // A partial update writes only lower-level texels that depend on nothing but the new
        // pixels. When none are left the write is skipped, though the loop still halves on to the
        // last level.
        const IMAGE_RECT rect = whole ? full : InnerLevelRect(&written, level);
        if (result == 0 && rect.Left < rect.Right && rect.Top < rect.Bottom) {
            result = WriteBufferedLevel(t, target, face, level, &rect, to, LevelSide(tw, level) * bpp);
        }
        // The level just made becomes the source of the next one.
        std::swap(from, to);
    }
    MemFree(buffer);
    return result;
}

// The image brings the texture's whole chain: each level copied as it is.
static int WriteImageLevels(const TRANSFER *t, UPLOAD_TARGET *target, int face, const PIECE_LAYOUT *layout)
{
    for (int level = 0; level < t->Source->MipLevels; level++) {
        PIXEL_IMAGE image, alpha;
        if (FaceViews(t, face, level, &image, &alpha) != 0) return -1;
        // Each level gets a layout of its own, with its image as the used area and the halved
        // texture side. This works because UsesImageLevels admits only a single piece that the
        // image covers from (0, 0).
        const PIECE_LAYOUT levelLayout = {0, 0, image.Width, image.Height, LevelSide(layout->TextureWidth, level),
                                          LevelSide(layout->TextureHeight, level)};
        const IMAGE_RECT rect = {0, 0, image.Width, image.Height};
        if (WritePlainLevel(t, target, face, level, &levelLayout, &rect, &image, &alpha, 0, 0) != 0) return -1;
    }
    return 0;
}

static int UsesImageLevels(const TRANSFER *t, const IMAGE_RECT *texRect, int srcX, int srcY)
{
    const GRAPH_SOURCE *s = t->Source;
    // The image's own levels fit only if it covers the entire graphic, lies in one texture and has
    // at least as many levels as the texture. An alpha image must bring the levels too. In any
    // other case the levels are made from level 0.
    return t->Image->MipCount >= s->MipLevels && s->PieceCount == 1 && srcX == 0 && srcY == 0 && texRect->Left == 0 &&
           texRect->Top == 0 && texRect->Right == s->Width && texRect->Bottom == s->Height &&
           t->Image->Width == s->Width && t->Image->Height == s->Height &&
           (t->AlphaImage == nullptr || t->AlphaImage->MipCount >= s->MipLevels);
}

static int WritePieceFace(const TRANSFER *t, UPLOAD_TARGET *target, int face, const PIECE_LAYOUT *layout,
                          const IMAGE_RECT *texRect, int srcX, int srcY)
{
    // Block formats come here whatever their level count, since generated levels need single
    // texels to average; ChooseSourceFormat gives compressed formats only one level anyway.
    if (t->Source->MipLevels <= 1 || t->Source->TextureFormat.BlockFormat != 0) {
        PIXEL_IMAGE image, alpha;
        if (FaceViews(t, face, 0, &image, &alpha) != 0) return -1;
        return WritePlainLevel(t, target, face, 0, layout, texRect, &image, &alpha, srcX, srcY);
    }
    if (UsesImageLevels(t, texRect, srcX, srcY)) return WriteImageLevels(t, target, face, layout);
    return WriteGeneratedLevels(t, target, face, layout, texRect, srcX, srcY);
}

// texRect of piece index (its texture's texels) from (srcX, srcY) of the image.
static int TransferPiece(const TRANSFER *t, int index, const IMAGE_RECT *texRect, int srcX, int srcY)
{
    GRAPH_SOURCE *source = t->Source;
    TEXTURE_PIECE *piece = &source->Pieces[index];
    const PIECE_LAYOUT *layout = &source->Layouts[index];
    if (piece->Texture == nullptr && piece->CubeTexture == nullptr) return WriteLog("テクスチャがありません\n");
    // Kept on the heap because the Written table alone is 96 rectangles. The zeroed allocation
    // matters as well: it marks every level and face as not yet written.
    UPLOAD_TARGET *target = static_cast<UPLOAD_TARGET *>(MemCalloc((int)sizeof(UPLOAD_TARGET), __FILE__, __LINE__));
    if (target == nullptr) return WriteLog("テクスチャ転送用のメモリの確保に失敗しました\n");
    target->Piece = piece;
    // Must be -1 before the choice below, because the clean-up frees a staging entry exactly when
    // the index is not negative.
    target->StagingIndex = -1;
    int result = 0;
    if (piece->Managed) {
        target->Texture = piece->Texture;
        target->CubeTexture = piece->CubeTexture;
    } else if ((result = AcquireStaging(t, layout, &target->StagingIndex)) == 0) {
        // The pointer can be read without a device step, since the locked entry is not given to
        // anyone else until this transfer frees it.
        void *texture = Staging[target->StagingIndex].Texture;
        if (source->Params.CubeMap) target->CubeTexture = static_cast<IDirect3DCubeTexture9 *>(texture);
        else target->Texture = static_cast<IDirect3DTexture9 *>(texture);
    }
    const int faces = source->Params.CubeMap ? 6 : 1;
    for (int face = 0; result == 0 && face < faces; face++) {
        result = WritePieceFace(t, target, face, layout, texRect, srcX, srcY);
    }
    if (target->StagingIndex >= 0) {
        // The staging entry is freed on both paths: by the copying step after a success, by the
        // releasing step after a failure. In the second case the piece keeps its old pixels.
        if (result == 0) {
            STAGING_UPDATE_CALL update = {target, faces, std::min(source->MipLevels, GRAPH_MAX_LEVELS)};
            result = RunDeviceStep(t->FromJob, UpdateFromStagingStep, &update);
        } else {
            RunDeviceStep(t->FromJob, ReleaseStagingStep, &target->StagingIndex);
        }
    }
    MemFree(target);
    return result;
}

// dest (source texels) from (srcX, srcY) of the image into every piece it overlaps.
static int TransferTextures(const TRANSFER *t, const IMAGE_RECT *dest, int srcX, int srcY)
{
    const GRAPH_SOURCE *source = t->Source;
    for (int i = 0; i < source->PieceCount; i++) {
        const PIECE_LAYOUT &p = source->Layouts[i];
        // With pieces at X 0 (512 used) and X 512 (88 used), a destination from 500 to 560 gives
        // the first piece texels 500 to 512 from srcX, and the second its texels 0 to 48 from srcX
        // + 12.
        const IMAGE_RECT overlap = {std::max(dest->Left, p.X), std::max(dest->Top, p.Y),
                                    std::min(dest->Right, p.X + p.UsedWidth), std::min(dest->Bottom, p.Y + p.UsedHeight)};
        if (overlap.Left >= overlap.Right || overlap.Top >= overlap.Bottom) continue;
        const IMAGE_RECT texRect = {overlap.Left - p.X, overlap.Top - p.Y, overlap.Right - p.X, overlap.Bottom - p.Y};
        if (TransferPiece(t, i, &texRect, srcX + overlap.Left - dest->Left, srcY + overlap.Top - dest->Top) != 0) {
            return -1;
        }
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: render targets and memory images
//------------------------------------------------------------------------------------------------

// Vertices waiting in drawing's batch may name the texture a transfer is about to change: they
// are drawn first, with the pixels they were meant to show.
static int FlushDrawBatchStep(void *arguments)
{
    (void)arguments;
    FlushDrawBatch();
    return 0;
}

static int CreateSystemSurfaceStep(void *arguments)
{
    SYSTEM_SURFACE_CALL *call = static_cast<SYSTEM_SURFACE_CALL *>(arguments);
    const int w = call->Dest.Right - call->Dest.Left, h = call->Dest.Bottom - call->Dest.Top;
    D3DLOCKED_RECT locked;
    // The surface has the source's own format because UpdateSurface does not convert. It is left
    // locked when the step returns, so a load thread can write the pixels without the main thread.
    if (FAILED(D3D.Device->CreateOffscreenPlainSurface(w, h, call->Source->Format, D3DPOOL_SYSTEMMEM, &call->Surface,
                                                       nullptr))) {
        return -1;
    }
    if (FAILED(call->Surface->LockRect(&locked, nullptr, 0))) {
        ReleaseObject(call->Surface);
        return -1;
    }
    call->Bits = static_cast<uint8_t *>(locked.pBits);
    call->Pitch = locked.Pitch;
    return 0;
}

// Unlocks the system surface and copies it into every piece it overlaps, then releases it.
static int CopySystemSurfaceStep(void *arguments)
{
    SYSTEM_SURFACE_CALL *call = static_cast<SYSTEM_SURFACE_CALL *>(arguments);
    GRAPH_SOURCE *source = call->Source;
    const IMAGE_RECT &d = call->Dest;
    // Comes first, since a locked surface cannot be the source of UpdateSurface.
    call->Surface->UnlockRect();
    int result = 0;
    for (int i = 0; i < source->PieceCount; i++) {
        const PIECE_LAYOUT &p = source->Layouts[i];
        const RECT overlap = {std::max(d.Left, p.X), std::max(d.Top, p.Y), std::min(d.Right, p.X + p.UsedWidth),
                              std::min(d.Bottom, p.Y + p.UsedHeight)};
        if (overlap.left >= overlap.right || overlap.top >= overlap.bottom) continue;
        // The system surface holds just the destination rectangle, so its coordinates are relative
        // to Dest; the target position is relative to the piece.
        const RECT from = {overlap.left - d.Left, overlap.top - d.Top, overlap.right - d.Left, overlap.bottom - d.Top};
        const POINT to = {overlap.left - p.X, overlap.top - p.Y};
        IDirect3DSurface9 *surface = source->Pieces[i].Surfaces[call->Face];
        if (surface == nullptr || FAILED(D3D.Device->UpdateSurface(call->Surface, &from, surface, &to))) {
            result = WriteLog("描画可能テクスチャへの画像の転送に失敗しました\n");
        }
    }
    // Released whether or not the copies succeeded. This step is the only place that gives the
    // surface back once it was created and locked.
    ReleaseObject(call->Surface);
    return result;
}

static int TransferRenderTarget(const TRANSFER *t, const IMAGE_RECT *dest, int srcX, int srcY)
{
    const int faces = t->Source->Params.CubeMap ? 6 : 1;
    const IMAGE_RECT srcRect = {srcX, srcY, srcX + dest->Right - dest->Left, srcY + dest->Bottom - dest->Top};
    for (int face = 0; face < faces; face++) {
        PIXEL_IMAGE image, alpha;
        if (FaceViews(t, face, 0, &image, &alpha) != 0) return -1;
        SYSTEM_SURFACE_CALL call = {t->Source, face, *dest, nullptr, nullptr, 0};
        if (RunDeviceStep(t->FromJob, CreateSystemSurfaceStep, &call) != 0)
            return WriteLog("画像転送用のシステムメモリテクスチャの作成に失敗しました\n");
        const int converted = ConvertInto(t, call.Bits, call.Pitch, 0, 0, &image, &alpha, &srcRect);
        // Runs even after a failed conversion, because it is also what unlocks and releases the
        // surface. Both results are looked at only afterwards.
        const int copied = RunDeviceStep(t->FromJob, CopySystemSurfaceStep, &call);
        if (converted != 0 || copied != 0) return -1;
    }
    return 0;
}

static int TransferSoftImage(const TRANSFER *t, const IMAGE_RECT *dest, int srcX, int srcY)
{
    PIXEL_IMAGE image, alpha;
    PIXEL_IMAGE *soft = &t->Source->SoftImage;
    // A graphic in memory has one face and one level, so only the first view of the image is used.
    // No device step is needed, and pixels go directly to dest in the memory image.
    if (soft->Pixels == nullptr || FaceViews(t, 0, 0, &image, &alpha) != 0) return -1;
    const IMAGE_RECT srcRect = {srcX, srcY, srcX + dest->Right - dest->Left, srcY + dest->Bottom - dest->Top};
    const PIXEL_IMAGE *mask = t->AlphaImage != nullptr ? &alpha : nullptr;
    const int result = ConvertPixels(soft->Pixels, soft->Pitch, &soft->Format, image.Pixels, image.Pitch, &image.Format,
                                     mask ? mask->Pixels : nullptr, mask ? mask->Pitch : 0,
                                     mask ? &mask->Format : nullptr, dest->Left, dest->Top, &srcRect, 0,
                                     t->KeyToAlpha, t->Source->TransColor, 0, 0, 0, 0, 0);
    return result < 0 ? -1 : 0;
}

// dest of the source (clipped by the caller to the source and the image) from (srcX, srcY).
static int TransferToSource(GRAPH_SOURCE *source, const PIXEL_IMAGE *image, const PIXEL_IMAGE *alpha,
                            const IMAGE_RECT *dest, int srcX, int srcY, int applyTransColor, int fromJob)
{
    // Nothing to copy is a success, not an error.
    if (dest->Left >= dest->Right || dest->Top >= dest->Bottom) return 0;
    // A cube graphic accepts only an image of six faces, and any other graphic refuses one; an
    // alpha image must match the picture in size and faces.
    if ((source->Params.CubeMap != 0) != (image->FaceCount == 6) || (alpha != nullptr && !IsSameShape(image, alpha))) {
        return WriteLog("転送する画像の面の数がグラフィックと合いません\n");
    }
    // A graphic in memory is never compressed, so every block image is expanded for it. A
    // compressed texture takes blocks of its own format unchanged.
    const int block = source->Params.Software ? 0 : source->TextureFormat.BlockFormat;
    PIXEL_IMAGE standard = {}, standardAlpha = {};
    int result = 0;
    if (image->Format.BlockFormat != 0 && image->Format.BlockFormat != block) {
        result = DecodeBlockImage(image, &standard);
        // Set even when the decoding failed; result then keeps every later step from reading the
        // image.
        image = &standard;
    }
    if (result == 0 && alpha != nullptr && alpha->Format.BlockFormat != 0) {
        result = DecodeBlockImage(alpha, &standardAlpha);
        alpha = &standardAlpha;
    }
    // The transparent colour becomes alpha 0 only when the texture can store alpha and no alpha
    // image was given, since a given alpha image already decides every pixel's transparency.
    const TRANSFER t = {source, image, alpha,
                        applyTransColor && source->TextureFormat.AlphaBits != 0 && alpha == nullptr, fromJob};
    if (result == 0 && !source->Params.Software) RunDeviceStep(fromJob, FlushDrawBatchStep, nullptr);
    if (result == 0) {
        if (source->Params.Software) result = TransferSoftImage(&t, dest, srcX, srcY);
        else if (source->Params.RenderTarget) result = TransferRenderTarget(&t, dest, srcX, srcY);
        else result = TransferTextures(&t, dest, srcX, srcY);
    }
    // Both images are zeroed at the start, so they can be released here whether or not anything
    // was decoded.
    ReleaseImage(&standard);
    ReleaseImage(&standardAlpha);
    return result;
}

//------------------------------------------------------------------------------------------------
// Internal functions: sources
//------------------------------------------------------------------------------------------------

static GRAPH_SOURCE *AllocSource(int pieceCount)
{
    // One block holds the source, then all pieces, then all layouts; for 3 pieces, three
    // TEXTURE_PIECE records are followed by three PIECE_LAYOUT records. With 0 pieces the pointers
    // are never followed, because every loop runs to PieceCount.
    const int64_t size = (int64_t)sizeof(GRAPH_SOURCE) + (int64_t)pieceCount * (sizeof(PIECE_LAYOUT) + sizeof(TEXTURE_PIECE));
    GRAPH_SOURCE *source = size > INT_MAX ? nullptr
                                          : static_cast<GRAPH_SOURCE *>(MemCalloc((int)size, __FILE__, __LINE__));
    if (source == nullptr) return nullptr;
    // This reference is the caller's and passes to the handle that the source is stored in.
    source->ReferenceCount = 1;
    source->PieceCount = pieceCount;
    source->Pieces = reinterpret_cast<TEXTURE_PIECE *>(source + 1);
    source->Layouts = reinterpret_cast<PIECE_LAYOUT *>(source->Pieces + pieceCount);
    return source;
}

// The levels every piece's texture can have.
static int LimitMipLevels(const GRAPH_SOURCE *source, int levels)
{
    // All pieces share one level count, so the smallest texture decides: pieces of 512 and 64
    // texels allow 10 and 7 levels, and the source gets at most 7. The result is at least 1, even
    // for a request of 0 or less.
    for (int i = 0; i < source->PieceCount; i++) {
        levels = std::min(levels, CountMipLevels(source->Layouts[i].TextureWidth, source->Layouts[i].TextureHeight));
    }
    return std::max(1, std::min(levels, (int)GRAPH_MAX_LEVELS));
}

static int PieceCountFor(const GRAPH_CREATE_SETTINGS *settings, const TEXTURE_PARAMS *params, int blockFormat,
                         int width, int height)
{
    // Without hardware there are no textures and 0 is a valid answer. A negative count means the
    // size cannot be divided into an acceptable number of pieces, which SetupGraphSource reports.
    if (!params->Hardware) return 0;
    const TEXTURE_SIZE_RULES rules = DeviceSizeRules();
    return CountPieceGrid(&rules, settings->MaxTextureSize, width, height, !params->RenderTarget, blockFormat);
}

// The format, levels and depth buffer of a new source.
static int ChooseSourceFormat(GRAPH_SOURCE *source, const GRAPH_CREATE_SETTINGS *settings)
{
    source->FormatIndex = ChooseTextureFormatIndex(&source->Params);
    // Needs the layouts, as LimitMipLevels reads the texture sizes; SetupGraphSource therefore
    // fills the grid before calling this.
    source->MipLevels = IsCompressedFormatIndex(source->FormatIndex) ? 1 : LimitMipLevels(source, source->Params.MipLevels);
    source->HasDepthBuffer = source->Params.RenderTarget && settings->RenderTargetDepth;
    source->DepthIndex = settings->DepthBits == 24 ? 1 : settings->DepthBits == 32 ? 2 : 0;
    if (!source->Params.Hardware) return 0;
    source->Format = FormatOfIndex(source->FormatIndex);
    // The index is valid but the device offers no format for it. The source is already attached to
    // its handle by now, so it goes when the handle is deleted.
    if (source->Format == 0) return WriteLog("指定のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
    MakeDirect3DColorFormat((uint32_t)source->Format, &source->TextureFormat);
    return 0;
}

// The memory image of a source without Direct3D.
static int CreateSoftImage(GRAPH_SOURCE *source)
{
    COLOR_FORMAT format;
    // Alpha and blend images take the 32-bit alpha format whatever depth was asked for. The 16-bit
    // layout, with 5, 6 and 5 bits for red, green and blue, is used only without alpha.
    if (source->Params.Alpha || source->Params.BlendImage) MakeArgb8Format(&format);
    else if (source->Params.ColorBits == 16) MakeColorFormat(&format, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
    else MakeXrgb8Format(&format);
    if (CreateImage(source->Width, source->Height, &format, &source->SoftImage) != 0) {
        return WriteLog(source->Params.BlendImage ? "ブレンド画像用メモリイメージの作成に失敗しました\n"
                                                  : "メモリイメージの作成に失敗しました\n");
    }
    // Starts as all zeroes, like the fill a render target gets when it is created.
    memset(source->SoftImage.Pixels, 0, (size_t)source->SoftImage.Pitch * source->Height);
    source->TextureFormat = format;
    return 0;
}

// A new source of width x height for the handle, its textures made and its draw list built. On
// failure the handle keeps what was attached; its deletion frees it.
static int SetupGraphSource(const GRAPH_CREATE_SETTINGS *settings, int handle, const GRAPH_IMAGE_INFO *info,
                            uint32_t transColor, int fromJob)
{
    GRAPH_DERIVE_CONTEXT context = {HasDevice(), GraphicsSettings.ColorBits, 0, 0};
    TEXTURE_PARAMS params;
    DeriveTextureParams(settings, info, &context, &params);
    if (params.CubeMap && info->Width != info->Height) return WriteLog("キューブマップの面が正方形ではありません\n");
    const int formatIndex = ChooseTextureFormatIndex(&params);
    // Blocks are assumed only if the device's format at this index really is the DXT type asked
    // for. When the table holds something else there, the size rules for plain textures apply.
    const int block = IsCompressedFormatIndex(formatIndex) && params.Hardware &&
                              (uint32_t)FormatOfIndex(formatIndex) == QV_D3DFMT_DXT(params.CompressedType)
                          ? params.CompressedType
                          : 0;
    const int count = PieceCountFor(settings, &params, block, info->Width, info->Height);
    if (count < 0) return WriteLogFormat("グラフィック( %d x %d )のテクスチャの分割数が多すぎます", info->Width, info->Height);
    GRAPH_SOURCE *source = AllocSource(count);
    if (source == nullptr) return WriteLog("グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
    source->Params = params;
    // Only the three colour bytes are kept.
    source->TransColor = transColor & 0xFFFFFF;
    source->Width = info->Width;
    source->Height = info->Height;
    if (count > 0) {
        const TEXTURE_SIZE_RULES rules = DeviceSizeRules();
        BuildPieceGrid(&rules, settings->MaxTextureSize, info->Width, info->Height, !params.RenderTarget, block,
                       source->Layouts, count);
    }
    // The source is attached and linked before any texture exists. Each later failure can then
    // just return, since deleting the handle releases whatever was made.
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    // A handle set up a second time lets go of its previous source here.
    ReleaseSourceReference(record->Source, fromJob, 0);
    record->Source = source;
    record->Rect = GRAPH_RECT{0, 0, info->Width, info->Height};
    LinkSource(source);
    if (ChooseSourceFormat(source, settings) != 0) return -1;
    if (params.Hardware && RunDeviceStep(fromJob, CreateSourceTexturesStep, source) != 0) return -1;
    if (!params.Hardware && CreateSoftImage(source) != 0) return -1;
    return BuildHandleDrawList(handle);
}

// A failed job's handle lets go of its source here, outside the handle type's lock, so that its
// deletion afterwards has no Direct3D work to send to the main thread.
static void DetachSourceForJob(int handle)
{
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    if (record == nullptr) return;
    GRAPH_SOURCE *source = record->Source;
    // Cleared before the release, so that OnGraphDeleted finds no source when the handle is
    // deleted afterwards.
    record->Source = nullptr;
    ReleaseSourceReference(source, 1, 0);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the work of the loaders
//------------------------------------------------------------------------------------------------

static GRAPH_IMAGE_INFO DescribeImage(const PIXEL_IMAGE *image, const PIXEL_IMAGE *alpha)
{
    // Alpha counts as present when the picture has alpha bits or comes with a separate alpha
    // image, so the texture format can be chosen to hold it.
    GRAPH_IMAGE_INFO info = {image->Width, image->Height, image->Format.AlphaBits != 0 || alpha != nullptr,
                             image->Format.BlockFormat, image->MipCount};
    return info;
}

// The transparent colour of a creation: the setting's, or the colour of the left-top pixel.
static uint32_t ChooseTransColor(const GRAPH_CREATE_SETTINGS *settings, const PIXEL_IMAGE *image)
{
    if (!settings->LeftUpTransColor) return settings->TransColor & 0xFFFFFF;
    PIXEL_IMAGE standard = {};
    const PIXEL_IMAGE *read = image;
    // A pixel of a compressed image can be read only after expanding it. If that fails the blocks
    // are tried directly, and an unreadable pixel falls back to the colour of the settings.
    if (image->Format.BlockFormat != 0 && DecodeBlockImage(image, &standard) == 0) read = &standard;
    const int64_t color = ReadLeftUpColor(read);
    ReleaseImage(&standard);
    return color < 0 ? settings->TransColor & 0xFFFFFF : (uint32_t)color;
}

// The image a graphic is made from after mirroring and the transparent-colour-to-alpha pass:
// *work is image itself or owned (released by the caller with ReleaseImage when owned).
static int PrepareImage(const PIXEL_IMAGE *image, int reverse, int toAlpha, uint32_t transColor, PIXEL_IMAGE *owned,
                        const PIXEL_IMAGE **work)
{
    // Zeroed first, so the caller can release it in every case, also when no copy was needed and
    // work points to the caller's image.
    memset(owned, 0, sizeof(*owned));
    *work = image;
    if (reverse) {
        if (DuplicateImage(image, owned) != 0 || MirrorImage(owned) != 0) {
            ReleaseImage(owned);
            return WriteLog("反転画像のメモリの確保に失敗しました\n");
        }
        *work = owned;
    }
    if (toAlpha) {
        PIXEL_IMAGE standard = {}, alpha;
        const PIXEL_IMAGE *from = *work;
        if (from->Format.BlockFormat != 0) {
            if (DecodeBlockImage(from, &standard) != 0) {
                ReleaseImage(owned);
                return -1;
            }
            from = &standard;
        }
        const int result = MakeTransColorAlphaImage(from, transColor, &alpha);
        ReleaseImage(&standard);
        // The mirrored copy is freed only now because from may point to it. After that owned takes
        // over the new image, so the caller has one image to release however many passes ran.
        ReleaseImage(owned);
        if (result != 0) return WriteLog("透過色をアルファチャンネルに変換できませんでした\n");
        *owned = alpha;
        *work = owned;
    }
    return 0;
}

static int ClipAndTransfer(GRAPH_HANDLE *record, const PIXEL_IMAGE *image, const PIXEL_IMAGE *alpha, int srcX,
                           int srcY, int apply, int fromJob)
{
    if (srcX < 0 || srcY < 0) return WriteLogFormat("転送元の座標( %d, %d )が不正です", srcX, srcY);
    // The copy is limited by both sides: for a handle of 100 x 100, an image of 64 x 64 and a
    // start at (16, 0), it covers 48 x 64 pixels at the handle's left-top.
    const int w = std::min(record->Rect.Width, image->Width - srcX), h = std::min(record->Rect.Height, image->Height - srcY);
    // Kept for device loss: RestoreGraphicHandles calls this function again with the same start.
    // It is noted even when nothing overlaps.
    record->RestoreX = srcX;
    record->RestoreY = srcY;
    if (w <= 0 || h <= 0) return 0;
    // Rect holds the handle's place within its source, so a sub-graphic writes only to its own
    // part of the shared textures.
    const IMAGE_RECT dest = {record->Rect.X, record->Rect.Y, record->Rect.X + w, record->Rect.Y + h};
    return TransferToSource(record->Source, image, alpha, &dest, srcX, srcY, apply, fromJob);
}

static int CreateBlankWork(const GRAPH_CREATE_SETTINGS *settings, int handle, int width, int height, int fromJob)
{
    // There is no image to look at, so the alpha channel comes from the settings alone.
    GRAPH_IMAGE_INFO info = {width, height, settings->UseAlphaChannel, 0, 0};
    return SetupGraphSource(settings, handle, &info, settings->TransColor, fromJob);
}

// Decodes what the request names into image and alpha (alpha->Pixels null when none). The decoded
// images are the caller's; an image request is used as it is (owned 0).
static int DecodeRequest(const GRAPH_LOAD_REQUEST *request, const GRAPH_RESTORE_INFO *memory, PIXEL_IMAGE *image,
                         PIXEL_IMAGE *alpha, int *owned)
{
    memset(image, 0, sizeof(*image));
    memset(alpha, 0, sizeof(*alpha));
    *owned = 1;
    switch (request->Kind) {
    case GRAPH_FROM_FILE: {
        // Opened and closed once only to tell a missing file from one that cannot be decoded; the
        // log gets a different message for each.
        STREAM_SOURCE probe;
        if (OpenFileSource(&probe, request->FileName) != 0) {
            return WriteLogFormat("画像ファイル %s がありません", request->FileName);
        }
        CloseSource(&probe);
        if (LoadImageWithAlpha(request->FileName, nullptr, 0, 0, nullptr, 0, 0, image, alpha, request->Reverse) < 0)
            return WriteLogFormat("画像ファイル %s の読み込みに失敗しました", request->FileName);
        return 0;
    }
    case GRAPH_FROM_MEMORY: {
        // When memory is given, the data comes from the handle's restore block, because a queued
        // load no longer has the caller's pointers.
        const void *data = memory ? memory->Memory : request->Memory, *alphaData = memory ? memory->AlphaMemory : request->AlphaMemory;
        const int size = memory ? memory->MemorySize : request->MemorySize;
        const int alphaSize = memory ? memory->AlphaMemorySize : request->AlphaMemorySize;
        if (LoadImageWithAlpha(nullptr, data, size, 1, alphaData, alphaSize, alphaData ? 1 : 2, image, alpha,
                               request->Reverse) < 0)
            return WriteLogFormat("メモリ上の画像データ( %d byte )の読み込みに失敗しました", size);
        return 0;
    }
    case GRAPH_FROM_BITMAP:
        if (DibToImage(request->Bitmap, request->BitmapBits, image, 1) < 0) return -1;
        if (request->AlphaBitmap != nullptr && DibToImage(request->AlphaBitmap, request->AlphaBitmapBits, alpha, 1) < 0) {
            // The picture is already decoded when the alpha bitmap fails. It must be freed here,
            // as the caller releases nothing after a failure.
            ReleaseImage(image);
            return -1;
        }
        return 0;
    default:
        *owned = 0;
        *image = *request->Image;
        if (request->AlphaImage != nullptr) *alpha = *request->AlphaImage;
        return 0;
    }
}

// The restore block of a finished load (for memory loads it may have been made before the job).
static GRAPH_RESTORE_INFO *MakeRequestRestoreInfo(const GRAPH_LOAD_REQUEST *request, const PIXEL_IMAGE *image,
                                                  const PIXEL_IMAGE *alpha)
{
    switch (request->Kind) {
    case GRAPH_FROM_FILE: return MakeFileRestoreInfo(request->FileName, request->Reverse);
    case GRAPH_FROM_MEMORY:
        return MakeMemoryRestoreInfo(request->Memory, request->MemorySize, request->AlphaMemory,
                                     request->AlphaMemorySize, request->Reverse);
    // A bitmap belongs to the caller and may be gone later, so the decoded pixels are stored.
    // Mirroring does not apply to bitmap requests, hence the 0.
    case GRAPH_FROM_BITMAP: return MakeImageRestoreInfo(image, alpha, 0);
    // Stores the image as it was given together with the mirror flag, not the mirrored copy the
    // graphic was made from.
    default: return MakeImageRestoreInfo(request->Image, request->AlphaImage, request->Reverse);
    }
}

static int LoadGraphWork(const GRAPH_LOAD_REQUEST *request, int handle, int reuse, int fromJob)
{
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    if (record == nullptr) return -1;
    // A memory request without a data pointer can come only from a job: LoadGraphImage refuses it
    // from a caller. QueueLoad has put the data in the handle's restore block, and that block
    // already serves as the restore information.
    const GRAPH_RESTORE_INFO *kept = request->Kind == GRAPH_FROM_MEMORY && request->Memory == nullptr ? record->Restore : nullptr;
    PIXEL_IMAGE image, alpha;
    int owned = 0;
    if (DecodeRequest(request, kept, &image, &alpha, &owned) != 0) return -1;
    const PIXEL_IMAGE *alphaImage = alpha.Pixels != nullptr ? &alpha : nullptr;
    // Decoders mirror as they decode; an image given as it is is mirrored here.
    const int mirror = request->Kind == GRAPH_FROM_IMAGE ? request->Reverse : 0;
    int result = CreateGraphFromImage(&request->Settings, reuse, handle, &image, alphaImage, mirror, fromJob);
    // Building the draw list may have moved the record, so it is looked up again before it is
    // used.
    record = GetGraphRecord(handle);
    if (result == 0 && kept == nullptr) {
        GRAPH_RESTORE_INFO *info = KeepGraphRestoreInfo ? MakeRequestRestoreInfo(request, &image, alphaImage) : nullptr;
        AttachRestoreInfo(record, info);
    } else if (result == 0 && !KeepGraphRestoreInfo) {
        AttachRestoreInfo(record, nullptr);
    }
    // The restore has to repeat the pass that gave the picture its alpha channel, and with the
    // same colour, which may have been read from the image itself. A reload skips that pass, so
    // its block is left unmarked.
    if (result == 0 && record->Restore != nullptr && !reuse) {
        record->Restore->TransColorToAlpha = request->Settings.TransColorToAlpha && ApplyGraphTransColor;
        record->Restore->TransColor = record->Source->TransColor;
    }
    if (owned) {
        ReleaseImage(&image);
        ReleaseImage(&alpha);
    }
    return result;
}

//------------------------------------------------------------------------------------------------
// Internal functions: load jobs
//------------------------------------------------------------------------------------------------

static void PackLoadJob(ASYNCLOAD_DATA *job, int *offset, const void *arguments)
{
    // RunLoadJob reads the values in exactly this order, so both must change together. The
    // settings are stored by value: changing GraphCreateSettings after the call does not affect a
    // queued load. Memory data is not packed; it travels in the handle's restore block.
    const LOAD_JOB_ARGUMENTS *a = static_cast<const LOAD_JOB_ARGUMENTS *>(arguments);
    PackAsyncParamRecord(job, offset, &a->Request->Settings, (int)sizeof(GRAPH_CREATE_SETTINGS));
    PackAsyncParamInt(job, offset, a->Request->Kind);
    PackAsyncParamInt(job, offset, a->Request->Reverse);
    PackAsyncParamInt(job, offset, a->Reuse);
    PackAsyncParamText(job, offset, a->FullPath);
}

static int RunLoadJob(ASYNCLOAD_DATA *job)
{
    int offset = 0, size = 0;
    const void *settings = UnpackAsyncParamRecord(job, &offset, &size);
    GRAPH_LOAD_REQUEST request = {};
    // The record is copied into a structure of fixed size, so any other length is refused before
    // the copy.
    if (settings == nullptr || size != (int)sizeof(GRAPH_CREATE_SETTINGS)) return -1;
    memcpy(&request.Settings, settings, sizeof(request.Settings));
    request.Kind = UnpackAsyncParamInt(job, &offset);
    request.Reverse = UnpackAsyncParamInt(job, &offset);
    const int reuse = UnpackAsyncParamInt(job, &offset);
    request.FileName = UnpackAsyncParamText(job, &offset);
    request.Handle = job->Handle;
    // A single test after the last read is enough, since a failed read leaves the offset negative.
    if (offset < 0) return -1;
    const int result = LoadGraphWork(&request, job->Handle, reuse, 1);
    if (result == 0) return 0;
    // A reload keeps its handle whatever happened; a new one goes, its source released first.
    if (reuse) return 0;
    DetachSourceForJob(job->Handle);
    return -1;
}

static void PackBlankJob(ASYNCLOAD_DATA *job, int *offset, const void *arguments)
{
    // Read back by RunBlankJob in the same order: settings, width, height.
    const BLANK_JOB_ARGUMENTS *a = static_cast<const BLANK_JOB_ARGUMENTS *>(arguments);
    PackAsyncParamRecord(job, offset, a->Settings, (int)sizeof(GRAPH_CREATE_SETTINGS));
    PackAsyncParamInt(job, offset, a->Width);
    PackAsyncParamInt(job, offset, a->Height);
}

static int RunBlankJob(ASYNCLOAD_DATA *job)
{
    int offset = 0, size = 0;
    const void *bytes = UnpackAsyncParamRecord(job, &offset, &size);
    GRAPH_CREATE_SETTINGS settings;
    if (bytes == nullptr || size != (int)sizeof(settings)) return -1;
    memcpy(&settings, bytes, sizeof(settings));
    const int width = UnpackAsyncParamInt(job, &offset), height = UnpackAsyncParamInt(job, &offset);
    if (offset < 0) return -1;
    if (CreateBlankWork(&settings, job->Handle, width, height, 1) == 0) return 0;
    // The source is let go while no lock of the handle type is held; the failure result then
    // leaves a handle whose deletion has no Direct3D objects to release.
    DetachSourceForJob(job->Handle);
    return -1;
}

// Whether a load of this kind runs as a job: asked for, not already inside one, a file or memory.
static int RunsAsJob(int async, int kind)
{
    // Bitmaps and pixel images run at once, because their requests only point to the caller's
    // memory and PackLoadJob copies neither. A load started inside a job also runs at once, on
    // that job's thread.
    return async && (kind == GRAPH_FROM_FILE || kind == GRAPH_FROM_MEMORY) && !IsAsyncLoadThread();
}

static int QueueLoad(const GRAPH_LOAD_REQUEST *request, int handle, int reuse, const char *fullPath)
{
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    if (request->Kind == GRAPH_FROM_MEMORY) {
        // The caller's block may go at once: the job reads the handle's own copy.
        GRAPH_RESTORE_INFO *info = MakeMemoryRestoreInfo(request->Memory, request->MemorySize, request->AlphaMemory,
                                                         request->AlphaMemorySize, request->Reverse);
        if (info == nullptr) return -1;
        // Must precede the queueing: the job may start right away and looks for its data here.
        AttachRestoreInfo(record, info);
    }
    LOAD_JOB_ARGUMENTS arguments = {request, reuse, fullPath};
    return QueueAsyncLoad(handle, RunLoadJob, PackLoadJob, &arguments);
}

//------------------------------------------------------------------------------------------------
// Internal functions: handle callbacks
//------------------------------------------------------------------------------------------------

static int OnGraphCreated(HANDLE_HEADER *header)
{
    reinterpret_cast<GRAPH_HANDLE *>(header)->MovieHandle = -1;
    return 0;
}

static int OnGraphDeleted(HANDLE_HEADER *header)
{
    GRAPH_HANDLE *record = reinterpret_cast<GRAPH_HANDLE *>(header);
    // Drawing leaves a target that goes away for the front screen.
    OnDrawGraphDeleted(header->Handle);
    // The type's lock is held here: a load thread must not wait for the main thread now.
    const int onLoadThread = IsAsyncLoadThread();
    // On a load thread the second flag makes a last reference go to the deferred list, and the
    // main thread frees the source before its next device step. On the main thread both flags are
    // 0 and the source is freed at once.
    ReleaseSourceReference(record->Source, onLoadThread, onLoadThread);
    record->Source = nullptr;
    AttachRestoreInfo(record, nullptr);
    // Tells the owner of the flag that the graphic is gone, whatever caused the deletion. The int
    // therefore has to live as long as the handle, or be taken back with SetGraphLostFlag and
    // null.
    if (record->LostFlag != nullptr) *record->LostFlag = 1;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: vertex and index buffers
//------------------------------------------------------------------------------------------------

static BUFFER_HANDLE *BufferRecord(int type, int handle)
{
    return reinterpret_cast<BUFFER_HANDLE *>(GetReadyHandleRecord(type, handle));
}

static int BuffersUsable(void)
{
    // When this is 0 the buffer handles work from their memory contents alone, and GetVertexBuffer
    // and GetIndexBuffer return null.
    return HasDevice() && (GraphicsFlags.HardwareVertexProcessing || DeviceCaps.VertexShader20);
}

static int IsVertexRecord(const BUFFER_HANDLE *record)
{
    // The type is read from the handle value, so the answer also holds while both buffer pointers
    // are null.
    return HandleTypeOf(record->Header.Handle) == HANDLE_TYPE_VERTEX_BUFFER;
}

// Copies count elements from start of the kept contents into the Direct3D buffer.
static int FillBufferObject(BUFFER_HANDLE *record, int start, int count)
{
    // Elements become bytes: 5 indices of 16 bits from index 10 on are 10 bytes at offset 20. The
    // range is not checked here; WriteBuffer and CreateBufferObject pass only ranges within the
    // buffer.
    const UINT offset = (UINT)start * record->ElementSize, size = (UINT)count * record->ElementSize;
    void *bits = nullptr;
    const int vertex = IsVertexRecord(record);
    const HRESULT locked = vertex ? record->VertexBuffer->Lock(offset, size, &bits, 0)
                                  : record->IndexBuffer->Lock(offset, size, &bits, 0);
    if (FAILED(locked)) {
        return WriteLog(vertex ? "頂点バッファのロックに失敗しました\n" : "インデックスバッファのロックに失敗しました\n");
    }
    memcpy(bits, record->Contents + offset, size);
    if (vertex) record->VertexBuffer->Unlock();
    else record->IndexBuffer->Unlock();
    return 0;
}

// Returns nothing, because a missing Direct3D buffer is not an error for the handle: the contents
// stay and the buffer is tried again after the next device restore.
static void CreateBufferObject(BUFFER_HANDLE *record)
{
    if (!BuffersUsable()) return;
    const UINT size = (UINT)record->ElementSize * record->ElementCount;
    if (IsVertexRecord(record)) {
        // The default pool loses its contents with the device, which is why the record keeps a
        // full copy in Contents.
        if (FAILED(D3D.Device->CreateVertexBuffer(size, D3DUSAGE_WRITEONLY, GRAPH_VERTEX_FVF, D3DPOOL_DEFAULT,
                                                  &record->VertexBuffer, nullptr))) {
            record->VertexBuffer = nullptr;
            WriteLog("頂点バッファの作成に失敗しました\n");
            return;
        }
    } else {
        const D3DFORMAT format = record->IndexBits == 32 ? D3DFMT_INDEX32 : D3DFMT_INDEX16;
        if (FAILED(D3D.Device->CreateIndexBuffer(size, D3DUSAGE_WRITEONLY, format, D3DPOOL_DEFAULT,
                                                 &record->IndexBuffer, nullptr))) {
            record->IndexBuffer = nullptr;
            WriteLog("インデックスバッファの作成に失敗しました\n");
            return;
        }
    }
    // Fills the new buffer with the kept contents: zeroes for a new handle, the last written data
    // after a device loss.
    FillBufferObject(record, 0, record->ElementCount);
}

static void ReleaseBufferObject(BUFFER_HANDLE *record)
{
    ReleaseObject(record->VertexBuffer);
    ReleaseObject(record->IndexBuffer);
}

static int OnBufferDeleted(HANDLE_HEADER *header)
{
    BUFFER_HANDLE *record = reinterpret_cast<BUFFER_HANDLE *>(header);
    ReleaseBufferObject(record);
    MemFree(record->Contents);
    record->Contents = nullptr;
    return 0;
}

static int CreateBufferHandle(int type, int elementSize, int elementCount, int indexBits)
{
    uint32_t size = 0;
    // The byte count is worked out with overflow checks before a handle exists, so a bad count
    // leaves nothing to undo.
    if (elementCount < 1 || ComputeByteCount((uint64_t)elementSize, (uint64_t)elementCount, &size) != 0) {
        return WriteLogFormat("バッファの要素数 %d が不正です", elementCount);
    }
    const int handle = CreateHandle(type, -1);
    if (handle < 0) return -1;
    BUFFER_HANDLE *record = reinterpret_cast<BUFFER_HANDLE *>(GetHandleRecord(type, handle));
    record->ElementSize = elementSize;
    record->ElementCount = elementCount;
    record->IndexBits = indexBits;
    record->Contents = static_cast<uint8_t *>(MemCalloc((int)size, __FILE__, __LINE__));
    if (record->Contents == nullptr) {
        // Deleting the handle runs OnBufferDeleted, which copes with the null pointers of a record
        // that is only half set up.
        DeleteHandle(handle);
        return WriteLog("バッファの内容を保存するメモリの確保に失敗しました\n");
    }
    CreateBufferObject(record);
    return handle;
}

static int WriteBuffer(int type, int handle, int start, int count, const void *data)
{
    BUFFER_HANDLE *record = BufferRecord(type, handle);
    // The room is tested by subtraction, so start + count cannot overflow. With 100 elements and
    // start 98, a count of 3 is more than the 2 left and is refused; a start past the end gives
    // negative room and is refused for any count.
    if (record == nullptr || data == nullptr || start < 0 || count < 0 || count > record->ElementCount - start) return -1;
    if (count == 0) return 0;
    // The kept copy is written first, as FillBufferObject copies from it. Without a Direct3D
    // buffer the write still counts as done.
    memcpy(record->Contents + (size_t)start * record->ElementSize, data, (size_t)count * record->ElementSize);
    const int hasObject = record->VertexBuffer != nullptr || record->IndexBuffer != nullptr;
    return hasObject ? FillBufferObject(record, start, count) : 0;
}

// Calls action for every live record of the type, lowest slot first.
static void ForEachRecord(int type, void (*action)(HANDLE_HEADER *record))
{
    HANDLE_TYPE_TABLE *table = &HandleTypeTables[type];
    if (!table->Initialized) return;
    for (int slot = table->Lowest; table->Count > 0 && slot <= table->Highest; slot++) {
        // Slots between the lowest and the highest can be empty after deletions, hence the null
        // test.
        HANDLE_HEADER *record = __atomic_load_n(&table->Slots[slot], __ATOMIC_ACQUIRE);
        if (record != nullptr) action(record);
    }
}

//------------------------------------------------------------------------------------------------
// Internal functions: device loss and restore
//------------------------------------------------------------------------------------------------

// Device work must not start while load jobs still use the device.
static void WaitForLoads(void)
{
    while (GetAsyncLoadCount() > 0) {
        // A load job may be waiting for the main thread to run one of its device steps. Without
        // serving the requests here both threads would wait for each other for ever.
        ProcessMainThreadRequests();
        Sleep(0);
    }
}

static void ReleaseStagingTextures(int forget)
{
    for (STAGING_ENTRY &entry : Staging) {
        ReleaseStagingTexture(&entry);
        // Without forget the entries keep their shapes, so the same textures can be made again
        // after a device loss; with it the whole cache starts empty.
        if (forget) entry = STAGING_ENTRY{};
    }
}

static void RecreateSource(GRAPH_SOURCE *source)
{
    if (!source->Params.Hardware) return;
    // The source remembers the index and not only the format, so the format is looked up anew in
    // the table as it stands for the rebuilt device. The colour layout used by conversions must
    // follow it.
    source->Format = FormatOfIndex(source->FormatIndex);
    MakeDirect3DColorFormat((uint32_t)source->Format, &source->TextureFormat);
    if (source->Format == 0) {
        WriteLog("指定のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
        return;
    }
    CreateSourceTexturesStep(source);
}

static void ReleaseBufferRecord(HANDLE_HEADER *record) { ReleaseBufferObject(reinterpret_cast<BUFFER_HANDLE *>(record)); }
static void RecreateBufferRecord(HANDLE_HEADER *record) { CreateBufferObject(reinterpret_cast<BUFFER_HANDLE *>(record)); }

static void ReleaseRestoreCache(RESTORE_CACHE *cache)
{
    ReleaseImage(&cache->Image);
    ReleaseImage(&cache->AlphaImage);
    cache->Loaded = 0;
}

static int IsCached(const RESTORE_CACHE *cache, const GRAPH_RESTORE_INFO *info)
{
    // The colour is compared only when the pass was applied, because otherwise it left no mark on
    // the cached image.
    if (!cache->Loaded || cache->Kind != info->Kind || cache->Reverse != info->Reverse ||
        cache->TransColorToAlpha != info->TransColorToAlpha ||
        (info->TransColorToAlpha && cache->TransColor != info->TransColor)) {
        return 0;
    }
    // Files match by name, so handles loaded separately from one file share a single decoding.
    // Memory data matches by address, and a stored image only by its own block.
    if (info->Kind == GRAPH_RESTORE_FILE) return strcmp(cache->FileName, info->FileName) == 0;
    if (info->Kind == GRAPH_RESTORE_MEMORY) return cache->Key == info->Memory && cache->AlphaKey == info->AlphaMemory;
    return cache->Key == info;
}

// Decodes (or copies) what the block names, applying the pass the creation applied. 0, or -1.
static int LoadRestoreImage(const GRAPH_RESTORE_INFO *info, RESTORE_CACHE *cache)
{
    // The cache holds one picture at a time; the old one is freed before decoding so that both are
    // not in memory together.
    ReleaseRestoreCache(cache);
    PIXEL_IMAGE image = {}, alpha = {};
    int result;
    if (info->Kind == GRAPH_RESTORE_FILE) {
        result = LoadImageWithAlpha(info->FileName, nullptr, 0, 0, nullptr, 0, 0, &image, &alpha, info->Reverse) < 0 ? -1 : 0;
        if (result != 0) WriteLogFormat("ファイル:%s がロードできませんでした", info->FileName);
    } else if (info->Kind == GRAPH_RESTORE_MEMORY) {
        result = LoadImageWithAlpha(nullptr, info->Memory, info->MemorySize, 1, info->AlphaMemory, info->AlphaMemorySize,
                                    info->AlphaMemory ? 1 : 2, &image, &alpha, info->Reverse) < 0 ? -1 : 0;
        if (result != 0) WriteLog("メモリからの画像データのロードができませんでした\n");
    } else {
        // The cache releases its images, so it must not take the block's own pixels, which are
        // needed again at the next device loss.
        result = DuplicateImage(&info->Image, &image);
        if (result == 0 && info->AlphaImage.Pixels != nullptr) result = DuplicateImage(&info->AlphaImage, &alpha);
        if (result == 0 && info->Reverse) {
            result = MirrorImage(&image);
            if (result == 0 && alpha.Pixels != nullptr) result = MirrorImage(&alpha);
        }
        if (result != 0) WriteLog("復帰用の画像のメモリの確保に失敗しました\n");
    }
    if (result == 0 && info->TransColorToAlpha) {
        PIXEL_IMAGE passed;
        const PIXEL_IMAGE *work = nullptr;
        // Mirroring is switched off for this call, since the image was already mirrored above.
        result = PrepareImage(&image, 0, 1, info->TransColor, &passed, &work);
        ReleaseImage(&image);
        // On failure passed is empty, so image is empty too, and the releases below do nothing for
        // it.
        image = passed;
    }
    if (result != 0) {
        ReleaseImage(&image);
        ReleaseImage(&alpha);
        return -1;
    }
    cache->Kind = info->Kind;
    cache->Key = info->Kind == GRAPH_RESTORE_MEMORY ? info->Memory : info;
    cache->AlphaKey = info->AlphaMemory;
    cache->FileName[0] = '\0';
    if (info->Kind == GRAPH_RESTORE_FILE) snprintf(cache->FileName, sizeof(cache->FileName), "%s", info->FileName);
    cache->Reverse = info->Reverse;
    cache->TransColorToAlpha = info->TransColorToAlpha;
    cache->TransColor = info->TransColor;
    // The images now belong to the cache and go with ReleaseRestoreCache.
    cache->Image = image;
    cache->AlphaImage = alpha;
    cache->Loaded = 1;
    return 0;
}

// A handle that shows part of what the handle restored just before it, from the same block at the
// same place, has its pixels back already.
static int IsCoveredBy(const GRAPH_HANDLE *record, const GRAPH_HANDLE *previous)
{
    if (previous == nullptr || previous->Source != record->Source || previous->Restore != record->Restore) return 0;
    const GRAPH_RECT &r = record->Rect, &p = previous->Rect;
    // Besides lying inside, both must map the image alike. With the previous handle at X 0 and
    // RestoreX 0, a part at X 64 with RestoreX 64 has the same difference of 0 and is covered;
    // with RestoreX 0 it shows other pixels and is restored itself.
    return r.X >= p.X && r.Y >= p.Y && r.X + r.Width <= p.X + p.Width && r.Y + r.Height <= p.Y + p.Height &&
           record->RestoreX - r.X == previous->RestoreX - p.X && record->RestoreY - r.Y == previous->RestoreY - p.Y;
}

static int KeepsAcrossDeviceLoss(HANDLE_HEADER *header)
{
    // A nonzero result keeps the handle, so DeleteAllHandles removes only the graphics marked with
    // SetGraphDeleteOnDeviceLoss.
    return !reinterpret_cast<GRAPH_HANDLE *>(header)->DeleteOnDeviceLoss;
}

//------------------------------------------------------------------------------------------------
// Functions: handle types and device loss
//------------------------------------------------------------------------------------------------

int InitializeGraphHandleTypes(void)
{
    // The lock is made before the handle types, since every source is linked under it. Once made
    // it stays for later starts.
    if (!SourceLockReady) {
        InitializeTracedLock(&SourceLock);
        SourceLockReady = 1;
    }
    if (InitializeHandleType(HANDLE_TYPE_GRAPHIC, (int)sizeof(GRAPH_HANDLE), HANDLE_MAX_GRAPHIC, OnGraphCreated,
                             OnGraphDeleted, "グラフィック") != 0) {
        return -1;
    }
    if (InitializeHandleType(HANDLE_TYPE_VERTEX_BUFFER, (int)sizeof(BUFFER_HANDLE), HANDLE_MAX_VERTEX_BUFFER, nullptr,
                             OnBufferDeleted, "頂点バッファ") != 0 ||
        InitializeHandleType(HANDLE_TYPE_INDEX_BUFFER, (int)sizeof(BUFFER_HANDLE), HANDLE_MAX_INDEX_BUFFER, nullptr,
                             OnBufferDeleted, "インデックスバッファ") != 0) {
        // All three types exist after a success and none is meant to remain after a failure, so
        // the types made so far are taken back.
        TerminateHandleType(HANDLE_TYPE_GRAPHIC);
        TerminateHandleType(HANDLE_TYPE_VERTEX_BUFFER);
        return -1;
    }
    return 0;
}

int TerminateGraphHandleType(void)
{
    // The handles go first, because deleting them releases the sources; what load threads left
    // behind follows, and the staging cache is emptied last.
    const int result = TerminateHandleType(HANDLE_TYPE_GRAPHIC);
    FreeDeferredSources();
    ReleaseStagingTextures(1);
    return result;
}

int TerminateBufferHandleTypes(void)
{
    // Both types are terminated before the results are combined, so a failure of the first does
    // not leave the second in place.
    const int vertex = TerminateHandleType(HANDLE_TYPE_VERTEX_BUFFER);
    const int index = TerminateHandleType(HANDLE_TYPE_INDEX_BUFFER);
    return vertex == 0 && index == 0 ? 0 : -1;
}

int ReleaseDeviceTextures(void)
{
    if (!SourceLockReady) return 0;
    // The order counts: load jobs finish first, since they may hold locked staging textures and
    // create sources. Only then are the deferred sources, the staging textures and the sources'
    // textures released.
    WaitForLoads();
    FreeDeferredSources();
    ReleaseStagingTextures(0);
    ENTER_TRACED_LOCK(&SourceLock);
    // Only Direct3D objects go. Sources keep their layouts, levels and format index, from which
    // RecreateDeviceTextures builds the textures again.
    for (GRAPH_SOURCE *source = FirstSource; source != nullptr; source = source->Next) ReleaseSourceTexturesStep(source);
    LeaveTracedLock(&SourceLock);
    ForEachRecord(HANDLE_TYPE_VERTEX_BUFFER, ReleaseBufferRecord);
    ForEachRecord(HANDLE_TYPE_INDEX_BUFFER, ReleaseBufferRecord);
    return 0;
}

int RecreateDeviceTextures(void)
{
    if (!SourceLockReady || !HasDevice()) return 0;
    WaitForLoads();
    for (STAGING_ENTRY &entry : Staging) {
        // An entry whose texture cannot be made again is cleared, so its place in the cache is
        // free for another shape.
        if (entry.Valid && entry.Texture == nullptr && CreateStagingTexture(&entry) != 0) entry = STAGING_ENTRY{};
    }
    ENTER_TRACED_LOCK(&SourceLock);
    // Makes empty textures only; the pixels come back with RestoreGraphicHandles, which needs
    // these textures to exist.
    for (GRAPH_SOURCE *source = FirstSource; source != nullptr; source = source->Next) RecreateSource(source);
    LeaveTracedLock(&SourceLock);
    ForEachRecord(HANDLE_TYPE_VERTEX_BUFFER, RecreateBufferRecord);
    ForEachRecord(HANDLE_TYPE_INDEX_BUFFER, RecreateBufferRecord);
    return 0;
}

int DeleteGraphsMarkedForDeviceLoss(void)
{
    return DeleteAllHandles(HANDLE_TYPE_GRAPHIC, KeepsAcrossDeviceLoss);
}

int RestoreGraphicHandles(void)
{
    HANDLE_TYPE_TABLE *table = &HandleTypeTables[HANDLE_TYPE_GRAPHIC];
    if (!table->Initialized) return -1;
    WaitForLoads();
    WriteLog("グラフィックを復帰します\n");
    // Allocated from the heap because the structure contains a whole path buffer; zeroed, so that
    // it starts with nothing loaded.
    RESTORE_CACHE *cache = static_cast<RESTORE_CACHE *>(MemCalloc((int)sizeof(RESTORE_CACHE), __FILE__, __LINE__));
    if (cache == nullptr) return WriteLog("グラフィックの復帰用メモリの確保に失敗しました\n");
    const GRAPH_HANDLE *previous = nullptr;
    for (int slot = table->Lowest; table->Count > 0 && slot <= table->Highest; slot++) {
        GRAPH_HANDLE *record = reinterpret_cast<GRAPH_HANDLE *>(__atomic_load_n(&table->Slots[slot], __ATOMIC_ACQUIRE));
        // Without a restore block there is nothing to bring back, so such a graphic keeps the
        // state its textures were created with.
        if (record == nullptr || record->Restore == nullptr || record->Source == nullptr) continue;
        // The cells of a divided graphic share one source and block. A cell inside the handle
        // restored just before needs no second upload.
        if (IsCoveredBy(record, previous)) continue;
        // A picture that cannot be loaded costs only its own handle; the loop goes on with the
        // others.
        if (!IsCached(cache, record->Restore) && LoadRestoreImage(record->Restore, cache) != 0) continue;
        ClipAndTransfer(record, &cache->Image, cache->AlphaImage.Pixels ? &cache->AlphaImage : nullptr,
                        record->RestoreX, record->RestoreY, ApplyGraphTransColor, 0);
        // Only handles that were really processed count, so a skipped or failed one is never taken
        // as having restored the area.
        previous = record;
    }
    ReleaseRestoreCache(cache);
    MemFree(cache);
    WriteLog("グラフィックの復帰が完了しました\n");
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: graphics
//------------------------------------------------------------------------------------------------

GRAPH_HANDLE *GetGraphRecord(int handle)
{
    return reinterpret_cast<GRAPH_HANDLE *>(GetHandleRecord(HANDLE_TYPE_GRAPHIC, handle));
}

DRAW_PIECE *GraphDrawPieces(GRAPH_HANDLE *record)
{
    // The list starts at Draw and can run past the structure's declared end into the space that
    // ResizeHandleRecord added. The pointer is invalid once the record has been resized.
    return reinterpret_cast<DRAW_PIECE *>(reinterpret_cast<uint8_t *>(record) + offsetof(GRAPH_HANDLE, Draw));
}

int CreateBlankGraph(const GRAPH_CREATE_SETTINGS *settings, int width, int height, int async)
{
    if (settings == nullptr || width < 1 || height < 1 || width > QV_IMAGE_MAX_SIDE || height > QV_IMAGE_MAX_SIDE) {
        return WriteLogFormat("作成するグラフィックのサイズ( %d x %d )が不正です", width, height);
    }
    const int handle = CreateHandle(HANDLE_TYPE_GRAPHIC, -1);
    if (handle < 0) return -1;
    // A call from within a load job does not queue another job but does the work on that job's
    // thread.
    if (async && !IsAsyncLoadThread()) {
        BLANK_JOB_ARGUMENTS arguments = {settings, width, height};
        if (QueueAsyncLoad(handle, RunBlankJob, PackBlankJob, &arguments) == 0) return handle;
    } else if (CreateBlankWork(settings, handle, width, height, IsAsyncLoadThread()) == 0) {
        return handle;
    }
    // Reached when the creation or the queueing failed. Deleting the handle also frees a source
    // that was attached before the failure.
    DeleteHandle(handle);
    return -1;
}

int LoadGraphImage(const GRAPH_LOAD_REQUEST *request)
{
    // A handle of 0 or more asks for a reload into that graphic; a negative one asks for a new
    // graphic.
    const int reuse = request->Handle >= 0;
    if (reuse && ReadyGraph(request->Handle) == nullptr) return -1;
    char fullPath[QV_PATH_SIZE];
    GRAPH_LOAD_REQUEST resolved = *request;
    if (request->Kind == GRAPH_FROM_FILE) {
        if (request->FileName == nullptr || BuildFullPath(request->FileName, fullPath, nullptr) != 0)
            return WriteLogFormat("画像ファイル %s のパスが不正です", request->FileName ? request->FileName : "(null)");
        // The path is made absolute when the load is called, so a job that runs later does not
        // depend on the current directory. The buffer lives until this function returns, and a job
        // gets its own copy of the text.
        resolved.FileName = fullPath;
    } else if (request->Kind == GRAPH_FROM_MEMORY && (request->Memory == nullptr || request->MemorySize <= 0)) {
        return WriteLog("読み込む画像データがありません\n");
    } else if (request->Kind == GRAPH_FROM_IMAGE && !IsUsableImage(request->Image)) {
        return WriteLog("グラフィックを作成する画像が不正です\n");
    } else if (request->Kind == GRAPH_FROM_BITMAP && (request->Bitmap == nullptr || request->BitmapBits == nullptr)) {
        return WriteLog("グラフィックを作成するビットマップがありません\n");
    }
    const int handle = reuse ? request->Handle : CreateHandle(HANDLE_TYPE_GRAPHIC, -1);
    if (handle < 0) return -1;
    const int fromJob = IsAsyncLoadThread();
    int result;
    if (RunsAsJob(AsyncGraphLoading, request->Kind)) {
        // Success here means only that the job was queued. The handle is returned at once and
        // CheckGraphLoading tells when it is done.
        result = QueueLoad(&resolved, handle, reuse, request->Kind == GRAPH_FROM_FILE ? fullPath : nullptr);
    } else {
        result = LoadGraphWork(&resolved, handle, reuse, fromJob);
        // On a load thread the source must be released before the handle is deleted, because
        // during the deletion a lock is held that the main thread may need.
        if (result != 0 && fromJob && !reuse) DetachSourceForJob(handle);
    }
    // A reload answers with 0 and a new load with its handle. A failed reload leaves the caller's
    // handle alive.
    if (result == 0) return reuse ? 0 : handle;
    if (!reuse) DeleteHandle(handle);
    return -1;
}

int CreateGraphFromImage(const GRAPH_CREATE_SETTINGS *settings, int reuse, int handle, const PIXEL_IMAGE *image,
                         const PIXEL_IMAGE *alphaImage, int reverse, int fromJob)
{
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    if (record == nullptr || !IsUsableImage(image)) return -1;
    if (alphaImage != nullptr && (!IsUsableImage(alphaImage) || !IsSameShape(image, alphaImage))) {
        return WriteLog("アルファチャンネル用画像の大きさが元の画像と一致しません\n");
    }
    // A reload writes into the existing textures, so the picture must have exactly the handle's
    // size.
    if (reuse && (record->Source == nullptr || record->Rect.Width != image->Width || record->Rect.Height != image->Height)) {
        return WriteLogFormat("読み込み直す画像の大きさ( %d x %d )がグラフィックと一致しません", image->Width, image->Height);
    }
    // A reload keeps the colour the source was made with and does not read a new one from the
    // left-top pixel.
    const uint32_t transColor = reuse ? record->Source->TransColor : ChooseTransColor(settings, image);
    const int toAlpha = !reuse && settings->TransColorToAlpha && ApplyGraphTransColor;
    PIXEL_IMAGE owned, ownedAlpha = {};
    const PIXEL_IMAGE *work = nullptr;
    if (PrepareImage(image, reverse, toAlpha, transColor, &owned, &work) != 0) return -1;
    int result = 0;
    if (alphaImage != nullptr && reverse) {
        // The alpha image has to be mirrored together with the picture, or the two would no longer
        // line up.
        result = DuplicateImage(alphaImage, &ownedAlpha) == 0 && MirrorImage(&ownedAlpha) == 0 ? 0 : -1;
        alphaImage = &ownedAlpha;
    }
    if (result == 0 && !reuse) {
        // The description is taken from the prepared image: after the alpha pass it has alpha bits
        // and is no longer compressed, and the texture format must suit that.
        const GRAPH_IMAGE_INFO info = DescribeImage(work, alphaImage);
        result = SetupGraphSource(settings, handle, &info, transColor, fromJob);
    }
    if (result == 0) {
        // Looked up again because building the draw list may have moved the record.
        record = GetGraphRecord(handle);
        result = ClipAndTransfer(record, work, alphaImage, 0, 0, ApplyGraphTransColor, fromJob);
    }
    ReleaseImage(&owned);
    ReleaseImage(&ownedAlpha);
    return result;
}

int TransferImageToGraph(int handle, const PIXEL_IMAGE *image, const PIXEL_IMAGE *alphaImage, int srcX, int srcY,
                         int applyTransColor, int fromJob)
{
    GRAPH_HANDLE *record = fromJob ? GetGraphRecord(handle) : ReadyGraph(handle);
    if (record == nullptr || record->Source == nullptr || !IsUsableImage(image)) return -1;
    if (alphaImage != nullptr && (!IsUsableImage(alphaImage) || !IsSameShape(image, alphaImage))) return -1;
    return ClipAndTransfer(record, image, alphaImage, srcX, srcY, applyTransColor, fromJob);
}

int TransferImageRect(int handle, const PIXEL_IMAGE *image, const PIXEL_IMAGE *alphaImage, const IMAGE_RECT *sourceRect,
                      int destX, int destY)
{
    GRAPH_HANDLE *record = ReadyGraph(handle);
    if (record == nullptr || record->Source == nullptr || sourceRect == nullptr || !IsUsableImage(image)) return -1;
    if (alphaImage != nullptr && (!IsUsableImage(alphaImage) || !IsSameShape(image, alphaImage))) return -1;
    // Clipped to the image and to the handle.
    int64_t left = sourceRect->Left, top = sourceRect->Top, right = sourceRect->Right, bottom = sourceRect->Bottom;
    // Computed in 64 bits, so extreme coordinates cannot overflow while clipping.
    int64_t x = destX, y = destY;
    // What is cut off on one side moves the other. A source starting at -10 for destX 0 becomes
    // source 0 at x 10; a destination of -5 for source 0 becomes source 5 at x 0.
    if (left < 0) x -= left, left = 0;
    if (top < 0) y -= top, top = 0;
    if (x < 0) left -= x, x = 0;
    if (y < 0) top -= y, y = 0;
    // The right edge is limited by the rectangle, by the image and by the room left in the handle:
    // with left 20, a handle 100 wide and x 30, at most column 90 is reached.
    right = std::min<int64_t>({right, image->Width, left + record->Rect.Width - x});
    bottom = std::min<int64_t>({bottom, image->Height, top + record->Rect.Height - y});
    if (right <= left || bottom <= top) return 0;
    // The image position that falls on the handle's own left-top: if image column 30 goes to
    // column 10 of the handle, RestoreX is 20.
    record->RestoreX = (int)(left - x);
    record->RestoreY = (int)(top - y);
    const IMAGE_RECT dest = {record->Rect.X + (int)x, record->Rect.Y + (int)y, record->Rect.X + (int)(x + right - left),
                             record->Rect.Y + (int)(y + bottom - top)};
    return TransferToSource(record->Source, image, alphaImage, &dest, (int)left, (int)top, ApplyGraphTransColor, 0);
}

int CreateSubGraphInto(int handle, int x, int y, int width, int height, int sourceHandle, int fromJob)
{
    GRAPH_HANDLE *from = fromJob ? GetGraphRecord(sourceHandle) : ReadyGraph(sourceHandle);
    GRAPH_HANDLE *record = GetGraphRecord(handle);
    if (from == nullptr || record == nullptr || from->Source == nullptr || record == from) return -1;
    if (x < 0 || y < 0 || x >= from->Rect.Width || y >= from->Rect.Height || width < 1 || height < 1) {
        return WriteLogFormat("グラフィックの一部( %d, %d, %d x %d )が元のグラフィックの外です", x, y, width, height);
    }
    GRAPH_SOURCE *source = from->Source;
    // The reference is added before the old source is released. If the record already uses the
    // same source, the count cannot reach 0 in between.
    __atomic_add_fetch(&source->ReferenceCount, 1, __ATOMIC_ACQ_REL);
    ReleaseSourceReference(record->Source, fromJob, 0);
    record->Source = source;
    // Rect is always in source coordinates, so parts of parts add their offsets. Sizes are cut to
    // the parent: x 80 and width 50 in a parent 100 wide give a width of 20.
    record->Rect = GRAPH_RECT{from->Rect.X + x, from->Rect.Y + y, std::min(width, from->Rect.Width - x),
                              std::min(height, from->Rect.Height - y)};
    // The part shares its parent's restore block, and its start in the image moves by the same
    // offset, which lets IsCoveredBy recognise it as part of the parent.
    if (from->Restore != nullptr) __atomic_add_fetch(&from->Restore->ReferenceCount, 1, __ATOMIC_ACQ_REL);
    AttachRestoreInfo(record, from->Restore);
    record->RestoreX = from->RestoreX + x;
    record->RestoreY = from->RestoreY + y;
    return BuildHandleDrawList(handle);
}

int CreateSubGraph(int x, int y, int width, int height, int sourceHandle)
{
    if (ReadyGraph(sourceHandle) == nullptr) return -1;
    const int handle = CreateHandle(HANDLE_TYPE_GRAPHIC, -1);
    if (handle < 0) return -1;
    if (CreateSubGraphInto(handle, x, y, width, height, sourceHandle, 0) == 0) return handle;
    DeleteHandle(handle);
    return -1;
}

int SetGraphRestoreSource(int handle, const char *fileName, int reverse, int sourceHandle, int fromJob)
{
    GRAPH_HANDLE *record = fromJob ? GetGraphRecord(handle) : ReadyGraph(handle);
    if (record == nullptr) return -1;
    // The old block goes before anything else, so a failure below leaves the handle without
    // restore information and not with information that no longer fits.
    AttachRestoreInfo(record, nullptr);
    if (!KeepGraphRestoreInfo) return 0;
    if (sourceHandle >= 0) {
        GRAPH_HANDLE *from = GetGraphRecord(sourceHandle);
        if (from == nullptr) return -1;
        // The count is raised before attaching, because AttachRestoreInfo takes over a reference
        // and does not add one.
        if (from->Restore != nullptr) __atomic_add_fetch(&from->Restore->ReferenceCount, 1, __ATOMIC_ACQ_REL);
        AttachRestoreInfo(record, from->Restore);
        return 0;
    }
    if (fileName == nullptr) return 0;
    GRAPH_RESTORE_INFO *info = MakeFileRestoreInfo(fileName, reverse);
    if (info == nullptr) return -1;
    AttachRestoreInfo(record, info);
    return 0;
}

static int FillStep(void *arguments)
{
    FILL_CALL *call = static_cast<FILL_CALL *>(arguments);
    // Drawing that waits in the batch may still use this texture with its old contents, so it is
    // sent to the device before the fill.
    FlushDrawBatch();
    int result = 0;
    for (int i = 0; i < call->Source->PieceCount; i++) {
        // Fills every piece and, for a cube, every face; a failure is noted and the remaining
        // surfaces are still filled.
        for (IDirect3DSurface9 *surface : call->Source->Pieces[i].Surfaces) {
            if (surface != nullptr && FAILED(D3D.Device->ColorFill(surface, nullptr, call->Color))) result = -1;
        }
    }
    return result;
}

int FillGraphColor(int handle, int red, int green, int blue, int alpha, int fromJob)
{
    GRAPH_HANDLE *record = fromJob ? GetGraphRecord(handle) : ReadyGraph(handle);
    if (record == nullptr || record->Source == nullptr) return -1;
    // For a graphic that is not a render target, or without a device, the call does nothing and
    // counts as a success.
    if (!record->Source->Params.RenderTarget || !HasDevice()) return 0;
    // Values outside 0 to 255 are limited, so 300 becomes 255 and does not spill into the
    // neighbouring channel.
    FILL_CALL call = {record->Source, D3DCOLOR_ARGB(std::clamp(alpha, 0, 255), std::clamp(red, 0, 255),
                                                    std::clamp(green, 0, 255), std::clamp(blue, 0, 255))};
    return RunDeviceStep(fromJob, FillStep, &call);
}

//------------------------------------------------------------------------------------------------
// Functions: vertex and index buffers, staging textures
//------------------------------------------------------------------------------------------------

int CreateVertexBufferHandle(int elementCount)
{
    return CreateBufferHandle(HANDLE_TYPE_VERTEX_BUFFER, GRAPH_VERTEX_SIZE, elementCount, 0);
}

int CreateIndexBufferHandle(int elementCount, int indexBits)
{
    if (indexBits != 16 && indexBits != 32) return WriteLogFormat("インデックスのビット数 %d が不正です", indexBits);
    // The element size in bytes follows from the bits: 2 for 16-bit and 4 for 32-bit indices.
    return CreateBufferHandle(HANDLE_TYPE_INDEX_BUFFER, indexBits / 8, elementCount, indexBits);
}

int WriteVertexBuffer(int handle, int start, int count, const void *data)
{
    return WriteBuffer(HANDLE_TYPE_VERTEX_BUFFER, handle, start, count, data);
}

int WriteIndexBuffer(int handle, int start, int count, const void *data)
{
    return WriteBuffer(HANDLE_TYPE_INDEX_BUFFER, handle, start, count, data);
}

IDirect3DVertexBuffer9 *GetVertexBuffer(int handle)
{
    BUFFER_HANDLE *record = BufferRecord(HANDLE_TYPE_VERTEX_BUFFER, handle);
    // Null for an invalid handle and also for a valid one without a Direct3D buffer. The pointer
    // changes when the device is rebuilt and carries no added reference, so callers should ask for
    // it each time.
    return record != nullptr ? record->VertexBuffer : nullptr;
}

IDirect3DIndexBuffer9 *GetIndexBuffer(int handle)
{
    BUFFER_HANDLE *record = BufferRecord(HANDLE_TYPE_INDEX_BUFFER, handle);
    return record != nullptr ? record->IndexBuffer : nullptr;
}

const void *GetBufferContents(int handle)
{
    // A negative value is sorted out before its type is read. The contents are available even when
    // no Direct3D buffer exists, and stay valid until the handle is deleted.
    const int type = handle < 0 ? -1 : HandleTypeOf(handle);
    if (type != HANDLE_TYPE_VERTEX_BUFFER && type != HANDLE_TYPE_INDEX_BUFFER) return nullptr;
    BUFFER_HANDLE *record = BufferRecord(type, handle);
    return record != nullptr ? record->Contents : nullptr;
}

const STAGING_ENTRY *GetStagingEntries(void) { return Staging; }

//------------------------------------------------------------------------------------------------
// Public functions: loading and making graphics
//------------------------------------------------------------------------------------------------

static GRAPH_LOAD_REQUEST NewRequest(int kind, int reverse)
{
    GRAPH_LOAD_REQUEST request = {};
    // The settings are copied into the request, so one load works with one consistent set even if
    // the public setters are called while it waits.
    request.Settings = GraphCreateSettings;
    request.Handle = -1;
    request.Kind = kind;
    request.Reverse = reverse;
    return request;
}

int LoadGraphFile(const char *path, int reverse)
{
    GRAPH_LOAD_REQUEST request = NewRequest(GRAPH_FROM_FILE, reverse);
    request.FileName = path;
    return LoadGraphImage(&request);
}

int ReloadGraphFile(const char *path, int handle, int reverse)
{
    GRAPH_LOAD_REQUEST request = NewRequest(GRAPH_FROM_FILE, reverse);
    request.FileName = path;
    request.Handle = handle < 0 ? INT_MAX : handle;    // a negative handle is no handle, not "a new one"
    return LoadGraphImage(&request);
}

int LoadGraphMemory(const void *data, int size, const void *alphaData, int alphaSize, int reverse)
{
    GRAPH_LOAD_REQUEST request = NewRequest(GRAPH_FROM_MEMORY, reverse);
    request.Memory = data;
    request.MemorySize = size;
    // A size of 0 or less means there is no alpha data, whatever the pointer says.
    request.AlphaMemory = alphaSize > 0 ? alphaData : nullptr;
    request.AlphaMemorySize = alphaSize > 0 ? alphaSize : 0;
    return LoadGraphImage(&request);
}

int CreateGraphFromPixelImage(const PIXEL_IMAGE *image, const PIXEL_IMAGE *alphaImage, int reverse)
{
    GRAPH_LOAD_REQUEST request = NewRequest(GRAPH_FROM_IMAGE, reverse);
    request.Image = image;
    request.AlphaImage = alphaImage;
    return LoadGraphImage(&request);
}

int CreateGraphFromBitmap(const BITMAPINFO *info, const void *bits, const BITMAPINFO *alphaInfo, const void *alphaBits)
{
    GRAPH_LOAD_REQUEST request = NewRequest(GRAPH_FROM_BITMAP, 0);
    request.Bitmap = info;
    request.BitmapBits = bits;
    // Alpha needs both its header and its pixels. If one is missing the graphic is made without
    // it, and no error is reported.
    request.AlphaBitmap = alphaInfo != nullptr && alphaBits != nullptr ? alphaInfo : nullptr;
    request.AlphaBitmapBits = request.AlphaBitmap != nullptr ? alphaBits : nullptr;
    return LoadGraphImage(&request);
}

int MakeBlankGraph(int width, int height)
{
    return CreateBlankGraph(&GraphCreateSettings, width, height, AsyncGraphLoading);
}

int MakeRenderTargetGraph(int width, int height, int withAlpha)
{
    // A changed copy is used, so the next ordinary graphic is not turned into a render target. The
    // last argument of 0 makes the creation run at once, even with asynchronous loading switched
    // on.
    GRAPH_CREATE_SETTINGS settings = GraphCreateSettings;
    settings.RenderTarget = 1;
    settings.RenderTargetAlpha = withAlpha != 0;
    return CreateBlankGraph(&settings, width, height, 0);
}

int TransferPixelImageToGraph(int handle, const PIXEL_IMAGE *image, const PIXEL_IMAGE *alphaImage, int x, int y)
{
    if (!IsUsableImage(image)) return WriteLog("転送する画像が不正です\n");
    return TransferImageToGraph(handle, image, alphaImage, x, y, ApplyGraphTransColor, 0);
}

int ClearRenderTargetGraph(int handle, int red, int green, int blue, int alpha)
{
    return FillGraphColor(handle, red, green, blue, alpha, 0);
}

// The cells of a grid over the source, left to right and top to bottom; all made or none.
int CreateDividedGraphs(int sourceHandle, int count, int xCount, int yCount, int width, int height, int *handles)
{
    GRAPH_HANDLE *from = ReadyGraph(sourceHandle);
    if (from == nullptr || handles == nullptr) return -1;
    // The products are formed in 64 bits. The complete grid must fit the source, even when count
    // asks for fewer cells than it has.
    if (count < 1 || xCount < 1 || yCount < 1 || width < 1 || height < 1 || count > (int64_t)xCount * yCount ||
        (int64_t)xCount * width > from->Rect.Width || (int64_t)yCount * height > from->Rect.Height) {
        return WriteLogFormat("画像の分割数( %d 個 %d x %d, %d x %d )が不正です", count, xCount, yCount, width, height);
    }
    for (int i = 0; i < count; i++) {
        // With 3 columns, cell 4 lies in column 4 % 3 = 1 and row 4 / 3 = 1, so it starts at
        // (width, height).
        handles[i] = CreateSubGraph((i % xCount) * width, (i / xCount) * height, width, height, sourceHandle);
        if (handles[i] >= 0) continue;
        // The cells made before the failure are deleted and every entry is set to -1, so the
        // caller never sees a handle that no longer exists.
        for (int j = 0; j < i; j++) DeleteHandle(handles[j]);
        for (int j = 0; j < count; j++) handles[j] = -1;
        return -1;
    }
    return 0;
}

int LoadDividedGraphFile(const char *path, int count, int xCount, int yCount, int width, int height, int *handles,
                         int reverse)
{
    const int async = AsyncGraphLoading;
    AsyncGraphLoading = 0;    // the cells are cut from the loaded image at once
    const int base = LoadGraphFile(path, reverse);
    AsyncGraphLoading = async;
    if (base < 0) return -1;
    const int result = CreateDividedGraphs(base, count, xCount, yCount, width, height, handles);
    // The base handle is no longer needed: each cell holds its own reference to the source and the
    // restore block, so the pixels stay. If the division failed, this frees the whole picture.
    DeleteHandle(base);
    return result;
}

//------------------------------------------------------------------------------------------------
// Public functions: handles
//------------------------------------------------------------------------------------------------

int QueryGraphSize(int handle, int *width, int *height)
{
    int w, h;
    // These two values have no record of their own and answer with the size of the screen.
    if (handle == -2 || handle == -4) {
        w = GraphicsSettings.ScreenWidth, h = GraphicsSettings.ScreenHeight;
    } else {
        GRAPH_HANDLE *record = ReadyGraph(handle);
        if (record == nullptr) return -1;
        w = record->Rect.Width, h = record->Rect.Height;
    }
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return 0;
}

int DeleteGraph(int handle)
{
    // DeleteHandle works on handles of other types as well, so the type is checked here first.
    if (GetGraphRecord(handle) == nullptr) return -1;
    return DeleteHandle(handle);
}

int DeleteAllGraphs(void) { return DeleteAllHandles(HANDLE_TYPE_GRAPHIC, nullptr); }

int CheckGraphLoading(int handle)
{
    // Uses the plain lookup, because a handle that is still loading is the very case being asked
    // about.
    if (GetGraphRecord(handle) == nullptr) return -1;
    return IsHandleLoading(handle);
}

int SetGraphDeleteOnDeviceLoss(int handle, int flag)
{
    GRAPH_HANDLE *record = ReadyGraph(handle);
    if (record == nullptr) return -1;
    // Read by KeepsAcrossDeviceLoss when DeleteGraphsMarkedForDeviceLoss runs; the mark changes
    // nothing until then.
    record->DeleteOnDeviceLoss = flag != 0;
    return 0;
}

int SetGraphLostFlag(int handle, int *flag)
{
    GRAPH_HANDLE *record = ReadyGraph(handle);
    if (record == nullptr) return -1;
    // The pointer itself is stored and written when the graphic is deleted. It starts at 0 here,
    // and passing null ends the connection.
    record->LostFlag = flag;
    if (flag != nullptr) *flag = 0;
    return 0;
}

int SetGraphRestoreFile(int handle, const char *path, int reverse)
{
    // Refused here because SetGraphRestoreSource takes a null name as a request to drop the
    // restore information and would report success.
    if (path == nullptr) return -1;
    return SetGraphRestoreSource(handle, path, reverse, -1, 0);
}

int RestoreAllGraphs(void) { return RestoreGraphicHandles(); }

//------------------------------------------------------------------------------------------------
// Public functions: creation settings
//------------------------------------------------------------------------------------------------

int SetGraphTransColor(int rgb)
{
    // The settings below apply to graphics created from now on. Existing sources carry their own
    // parameters and do not change.
    GraphCreateSettings.TransColor = (uint32_t)rgb & 0xFFFFFF;
    return 0;
}

int SetUseGraphTransColor(int flag)
{
    GraphCreateSettings.UseTransColor = flag != 0;
    return 0;
}

int SetGraphColorBits(int bits)
{
    if (bits != 0 && bits != 16 && bits != 32) return WriteLogFormat("グラフィックの色ビット数 %d は使えません", bits);
    GraphCreateSettings.ColorBits = bits;
    return 0;
}

int SetUseGraphAlphaChannel(int flag)
{
    GraphCreateSettings.UseAlphaChannel = flag != 0;
    return 0;
}

int SetGraphMipLevels(int levels)
{
    // Only the range is checked. The number of levels a texture really gets is limited later by
    // the size of its pieces.
    if (levels < -1 || levels > GRAPH_MAX_LEVELS) return WriteLogFormat("ミップマップの段数 %d が不正です", levels);
    GraphCreateSettings.MipLevels = levels;
    return 0;
}

int SetGraphMaxTextureSize(int size)
{
    if (size < 0) return WriteLogFormat("テクスチャの最大サイズ %d が不正です", size);
    GraphCreateSettings.MaxTextureSize = size;
    return 0;
}

int SetUseGraphManagedPool(int flag)
{
    GraphCreateSettings.ManagedPool = flag != 0;
    return 0;
}

int SetUseCubeMapGraph(int flag)
{
    GraphCreateSettings.CubeMap = flag != 0;
    return 0;
}

int SetGraphLeftUpTransColor(int flag)
{
    GraphCreateSettings.LeftUpTransColor = flag != 0;
    return 0;
}

int SetGraphTransColorToAlpha(int flag)
{
    GraphCreateSettings.TransColorToAlpha = flag != 0;
    return 0;
}

int SetKeepGraphRestoreInfo(int flag)
{
    KeepGraphRestoreInfo = flag != 0;
    return 0;
}

int SetApplyGraphTransColor(int flag)
{
    ApplyGraphTransColor = flag != 0;
    return 0;
}

int SetRenderTargetGraphFormat(int channelCount, int bitsPerChannel, int isFloat)
{
    // Channels and bits are checked one by one, not as a pair. Whether the device has a format for
    // the combination shows when a graphic is created.
    const bool channels = channelCount == 0 || channelCount == 1 || channelCount == 2 || channelCount == 4;
    const bool bits = bitsPerChannel == 0 || bitsPerChannel == 8 || bitsPerChannel == 16 || bitsPerChannel == 32;
    if (!channels || !bits) {
        return WriteLogFormat("描画可能グラフィックのチャンネル数 %d ビット数 %d は使えません", channelCount, bitsPerChannel);
    }
    GraphCreateSettings.ChannelCount = channelCount;
    GraphCreateSettings.ChannelBits = bitsPerChannel;
    GraphCreateSettings.RenderTargetFloat = isFloat != 0;
    return 0;
}

int SetRenderTargetGraphDepth(int useDepth, int depthBits)
{
    if (depthBits != 16 && depthBits != 24 && depthBits != 32) return WriteLogFormat("深度バッファのビット数 %d は使えません", depthBits);
    GraphCreateSettings.RenderTargetDepth = useDepth != 0;
    GraphCreateSettings.DepthBits = depthBits;
    return 0;
}

int SetRenderTargetGraphMultiSample(int type, int quality)
{
    // The range of type is that of Direct3D 9's multisample types, which end at 16 samples.
    // Support by the device is not tested here, so an unsupported choice shows as a failed
    // creation.
    if (type < 0 || type > 16 || quality < 0 || quality > 255) {
        return WriteLogFormat("マルチサンプルの設定( %d, %d )が不正です", type, quality);
    }
    GraphCreateSettings.MultiSampleType = type;
    GraphCreateSettings.MultiSampleQuality = quality;
    return 0;
}

int SetAsyncGraphLoading(int flag)
{
    AsyncGraphLoading = flag != 0;
    return 0;
}

int ResetGraphCreateSettings(void)
{
    // Resets the creation settings only; KeepGraphRestoreInfo, ApplyGraphTransColor and
    // AsyncGraphLoading are separate globals and keep their values.
    SetDefaultGraphCreateSettings(&GraphCreateSettings);
    return 0;
}
