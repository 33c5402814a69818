// QvImageLoad: loading images through the decoder chain.
//
// A load first takes a snapshot of the user decoders, the load settings and the file functions
// (IMAGE_LOAD_PARAMS), so that a load on a load thread sees one consistent state: the file is even
// read through the snapshot's own table, never through a table installed meanwhile. The chain
// tries every decoder on the same source rewound to 0; the result is then mirrored, premultiplied
// or keyed as the settings say, every face and level of it, and handed back as an image or,
// through the DIB hook that the Windows side installs, as a DIB. Uses QvImageDecoders,
// QvBaseImage, QvFile, QvLog, QvMemory and QvText.
#include "QvImageLoad.h"

#include <cstring>
#include <mutex>

#include "QvFile.h"
#include "QvLog.h"
#include "QvMemory.h"
#include "QvText.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// A stream of the snapshot's table: what the file source's operations work on.
struct TABLE_STREAM {
    const FILE_ACCESS_TABLE *Files;
    STREAM_HANDLE Handle;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

// Guards the user decoders, the settings and the DIB hook.
static std::mutex SettingsLock;
static IMAGE_LOADER UserLoaders[IMAGE_USER_LOADER_MAX];
static int UserLoaderCount;
static int PremultiplyOnLoad;
static int UseTransColorOnLoad;
static int LoadTransColor;
static IMAGE_DIB_WRITER DibWriter;

// The built-in decoders in the order they are tried: those with a signature first, TGA (which has
// none) after all of them but DDS.
static const IMAGE_LOADER BuiltInLoaders[] = {DecodeBmp, DecodeJpeg, DecodePng, DecodeBgra, DecodeTga, DecodeDds};

//------------------------------------------------------------------------------------------------
// Internal functions: the snapshot's file streams
//------------------------------------------------------------------------------------------------

static TABLE_STREAM *TableStreamOf(uintptr_t data)
{
    return reinterpret_cast<TABLE_STREAM *>(data);
}

static int64_t TableStreamTell(uintptr_t data)
{
    return TableStreamOf(data)->Files->StreamTell(TableStreamOf(data)->Handle);
}

static int TableStreamSeek(uintptr_t data, int64_t offset, int origin)
{
    return TableStreamOf(data)->Files->StreamSeek(TableStreamOf(data)->Handle, offset, origin);
}

static size_t TableStreamRead(void *buffer, size_t elementSize, size_t count, uintptr_t data)
{
    return TableStreamOf(data)->Files->StreamRead(buffer, elementSize, count, TableStreamOf(data)->Handle);
}

static int TableStreamAtEnd(uintptr_t data)
{
    return TableStreamOf(data)->Files->StreamAtEnd(TableStreamOf(data)->Handle);
}

static int TableStreamIsIdle(uintptr_t data)
{
    return TableStreamOf(data)->Files->StreamIsIdle(TableStreamOf(data)->Handle);
}

static int TableStreamClose(uintptr_t data)
{
    return TableStreamOf(data)->Files->StreamClose(TableStreamOf(data)->Handle);
}

static const STREAM_OPS TableStreamOps = {TableStreamTell, TableStreamSeek, TableStreamRead,
                                          TableStreamAtEnd, TableStreamIsIdle, TableStreamClose};

// The source of a load: the memSize bytes at memImage, or the file at path through the snapshot's
// table (stream is the caller's record the source points at). 0, or -1.
static int OpenLoadSource(const IMAGE_LOAD_PARAMS *params, const char *path, const void *memImage,
                          int memSize, int fromMemory, TABLE_STREAM *stream, STREAM_SOURCE *source)
{
    if (fromMemory) {
        if (memImage == nullptr || memSize < 0) return -1;
        MEMORY_STREAM *memory = OpenMemoryStream(memImage, (uint32_t)memSize);
        if (memory == nullptr) return -1;
        source->Ops = params->MemoryOps;
        source->Data = reinterpret_cast<uintptr_t>(memory);
        return 0;
    }
    if (path == nullptr || params->Files.StreamOpen == nullptr) return -1;
    stream->Files = &params->Files;
    stream->Handle = params->Files.StreamOpen(path, 0, 1, 0);
    if (stream->Handle == 0) return -1;
    source->Ops = TableStreamOps;
    source->Data = reinterpret_cast<uintptr_t>(stream);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: post-processing
//------------------------------------------------------------------------------------------------

static int IsArgb8(const COLOR_FORMAT *format)
{
    return format->BlockFormat == 0 && format->ChannelCount == 0 && format->IsFloat == 0 &&
           format->BytesPerPixel == 4 && format->BitsPerPixel == 32 && format->PadMask == 0 &&
           format->RedMask == 0xFF0000 && format->GreenMask == 0xFF00 && format->BlueMask == 0xFF &&
           format->AlphaMask == 0xFF000000;
}

// Every pixel equal to the opaque key becomes 0, in every level of every face.
static void ClearKeyPixels(PIXEL_IMAGE *image, uint32_t key)
{
    const int faces = GetImageFaceCount(image), levels = GetImageLevelCount(image);
    for (int face = 0; face < faces; face++) {
        for (int level = 0; level < levels; level++) {
            PIXEL_IMAGE view;
            if (GetImageLevel(image, face, level, &view) != 0) continue;
            for (int y = 0; y < view.Height; y++) {
                unsigned char *row = view.Pixels + (size_t)y * (size_t)view.Pitch;
                for (int x = 0; x < view.Width; x++) {
                    uint32_t value;
                    memcpy(&value, row + x * 4, 4);
                    if (value == key) memset(row + x * 4, 0, 4);
                }
            }
        }
    }
}

// An image without alpha keyed by the transparent colour: made A8R8G8B8 with every face and
// level, the colour's pixels 0. A chain longer than the sides allow is refused.
static int ApplyTransColor(PIXEL_IMAGE *image, int transColor)
{
    if (DecompressBlocks(image) != 0 || GetImageLevelCount(image) < 0) return -1;
    if (!IsArgb8(&image->Format) && ConvertImageToArgb8(image) != 0) return -1;
    ClearKeyPixels(image, 0xFF000000u | ((uint32_t)transColor & 0xFFFFFFu));
    return 0;
}

static int PostProcessImage(const IMAGE_LOAD_PARAMS *params, PIXEL_IMAGE *image, int reverse)
{
    if (reverse == 1 && (DecompressBlocks(image) != 0 || MirrorImage(image) != 0)) return -1;
    if (!params->PremultiplyOnLoad) return 0;
    if (image->Format.AlphaBits != 0 || params->UseTransColorOnLoad != 1) return PremultiplyImage(image);
    return ApplyTransColor(image, params->LoadTransColor);
}

// The companion is usable only when it covers the main image exactly: same size, faces and levels.
static int IsSameShape(const PIXEL_IMAGE *image, const PIXEL_IMAGE *alpha)
{
    int faces = image->FaceCount == 6 ? 6 : 1, alphaFaces = alpha->FaceCount == 6 ? 6 : 1;
    int levels = image->MipCount > 1 ? image->MipCount : 1, alphaLevels = alpha->MipCount > 1 ? alpha->MipCount : 1;
    return image->Width == alpha->Width && image->Height == alpha->Height && faces == alphaFaces &&
           levels == alphaLevels;
}

static int LoadAlphaCompanion(const IMAGE_LOAD_PARAMS *params, const char *path, const void *alphaMemImage,
                              int alphaMemSize, int alphaMode, int reverse, PIXEL_IMAGE *outAlphaImage)
{
    if (alphaMode == 1) {
        return LoadImageFromSource(params, nullptr, alphaMemImage, alphaMemSize, 1, 0, reverse, outAlphaImage,
                                   nullptr, nullptr);
    }
    if (alphaMode != 0 || path == nullptr) return -1;
    int capacity = TextLength(path) + 3;
    char *name = static_cast<char *>(MemAlloc(capacity, __FILE__, __LINE__));
    if (name == nullptr) return -1;
    int result = MakeAlphaFileName(name, capacity, path);
    if (result == 0) {
        result = LoadImageFromSource(params, name, nullptr, 0, 0, 0, reverse, outAlphaImage, nullptr, nullptr);
    }
    MemFree(name);
    return result;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int InitImageLoadParams(IMAGE_LOAD_PARAMS *params)
{
    memset(params, 0, sizeof(*params));
    const FILE_ACCESS_TABLE *files = GetFileAccessTable();
    if (files != nullptr) params->Files = *files;
    params->MemoryOps = *GetMemoryStreamOps();
    std::lock_guard<std::mutex> guard(SettingsLock);
    memcpy(params->UserLoaders, UserLoaders, sizeof(UserLoaders));
    params->UserLoaderCount = UserLoaderCount;
    params->PremultiplyOnLoad = PremultiplyOnLoad;
    params->UseTransColorOnLoad = UseTransColorOnLoad;
    params->LoadTransColor = LoadTransColor;
    params->DibWriter = DibWriter;
    return 0;
}

int RunImageLoaders(const IMAGE_LOAD_PARAMS *params, STREAM_SOURCE *source, PIXEL_IMAGE *image)
{
    int userCount = params->UserLoaderCount < IMAGE_USER_LOADER_MAX ? params->UserLoaderCount : IMAGE_USER_LOADER_MAX;
    int builtInCount = (int)(sizeof(BuiltInLoaders) / sizeof(BuiltInLoaders[0]));
    for (int i = 0; i < userCount + builtInCount; i++) {
        IMAGE_LOADER loader = i < userCount ? params->UserLoaders[i] : BuiltInLoaders[i - userCount];
        if (loader == nullptr) continue;
        source->Ops.Seek(source->Data, 0, 0);
        memset(image, 0, sizeof(*image));
        if (loader(source, image) == 0) return 0;
    }
    memset(image, 0, sizeof(*image));
    return -1;
}

int LoadImageFromSource(const IMAGE_LOAD_PARAMS *params, const char *path, const void *memImage,
                        int memSize, int fromMemory, int toDib, int reverse, PIXEL_IMAGE *outImage,
                        void **outInfo, void **outBits)
{
    if (toDib) {
        if (outInfo == nullptr || outBits == nullptr) return -1;
        *outInfo = nullptr;
        *outBits = nullptr;
    } else {
        if (outImage == nullptr) return -1;
        memset(outImage, 0, sizeof(*outImage));
    }
    TABLE_STREAM stream;
    STREAM_SOURCE source;
    if (OpenLoadSource(params, path, memImage, memSize, fromMemory, &stream, &source) != 0) return -1;
    PIXEL_IMAGE image;
    int decoded = RunImageLoaders(params, &source, &image);
    // Nothing reads the source after the decode.
    source.Ops.Close(source.Data);
    if (decoded != 0) return -1;
    // A user decoder's word is not taken for an image without pixels.
    if (image.Pixels == nullptr || image.Width <= 0 || image.Height <= 0) {
        ReleaseImage(&image);
        return -1;
    }

    if (PostProcessImage(params, &image, reverse) != 0) {
        ReleaseImage(&image);
        return -1;
    }
    if (!toDib) {
        *outImage = image;
        return 0;
    }
    if (DecompressBlocks(&image) != 0 || params->DibWriter == nullptr) {
        ReleaseImage(&image);
        return -1;
    }
    return params->DibWriter(&image, outInfo, outBits);
}

int LoadPixelImage(const char *path, const void *memImage, int memSize, int fromMemory, int toDib,
                   int reverse, PIXEL_IMAGE *outImage, void **outInfo, void **outBits)
{
    IMAGE_LOAD_PARAMS params;
    InitImageLoadParams(&params);
    return LoadImageFromSource(&params, path, memImage, memSize, fromMemory, toDib, reverse, outImage, outInfo,
                               outBits);
}

int LoadImageWithAlpha(const char *path, const void *memImage, int memSize, int fromMemory,
                       const void *alphaMemImage, int alphaMemSize, int alphaMode,
                       PIXEL_IMAGE *outImage, PIXEL_IMAGE *outAlphaImage, int reverse)
{
    if (outAlphaImage == nullptr) return -1;
    memset(outAlphaImage, 0, sizeof(*outAlphaImage));
    IMAGE_LOAD_PARAMS params;
    InitImageLoadParams(&params);
    if (LoadImageFromSource(&params, path, memImage, memSize, fromMemory, 0, reverse, outImage, nullptr,
                            nullptr) != 0) {
        return -1;
    }
    if (LoadAlphaCompanion(&params, path, alphaMemImage, alphaMemSize, alphaMode, reverse, outAlphaImage) != 0) {
        return 1;
    }
    if (!IsSameShape(outImage, outAlphaImage)) {
        WriteLogFormat("アルファチャンネル用画像の大きさ( %d x %d )が元の画像( %d x %d )と一致しないため使用しません",
                       outAlphaImage->Width, outAlphaImage->Height, outImage->Width, outImage->Height);
        ReleaseImage(outAlphaImage);
        return 1;
    }
    return 0;
}

int MakeAlphaFileName(char *out, int capacity, const char *path)
{
    if (out == nullptr || capacity <= 0) return -1;
    out[0] = '\0';
    if (path == nullptr) return -1;
    int charSet = GetCharSet();
    size_t length = 0, insert = (size_t)-1;
    while (path[length] != '\0') {
        unsigned char c = (unsigned char)path[length];
        if (GetCharLength(path + length, charSet) == 2) {
            length += 2;
            continue;
        }
        if (c == '.') insert = length;
        if (c == '\\' || c == '/') insert = (size_t)-1;
        length++;
    }
    if (insert == (size_t)-1) insert = length;
    if (length + 3 > (size_t)capacity) return -1;
    memcpy(out, path, insert);
    memcpy(out + insert, "_a", 2);
    memcpy(out + insert + 2, path + insert, length - insert + 1);
    return 0;
}

int SetImageDibWriter(IMAGE_DIB_WRITER writer)
{
    std::lock_guard<std::mutex> guard(SettingsLock);
    DibWriter = writer;
    return 0;
}

// The public loads say why they failed; the internal ones stay silent, since graphics tries them
// on names that may not exist.
static const char *NameForLog(const char *path) { return path != nullptr ? path : "(null)"; }

int LoadImageFile(const char *path, PIXEL_IMAGE *image, int reverse)
{
    if (LoadPixelImage(path, nullptr, 0, 0, 0, reverse, image, nullptr, nullptr) == 0) return 0;
    return WriteLogFormat("画像ファイル %s の読み込みに失敗しました", NameForLog(path));
}

int LoadImageMemory(const void *data, int size, PIXEL_IMAGE *image, int reverse)
{
    if (LoadPixelImage(nullptr, data, size, 1, 0, reverse, image, nullptr, nullptr) == 0) return 0;
    return WriteLogFormat("メモリ上の画像データ( %d byte )の読み込みに失敗しました", size);
}

int LoadImageFileWithAlpha(const char *path, PIXEL_IMAGE *image, PIXEL_IMAGE *alphaImage, int reverse)
{
    int result = LoadImageWithAlpha(path, nullptr, 0, 0, nullptr, 0, 0, image, alphaImage, reverse);
    if (result != -1) return result;
    return WriteLogFormat("画像ファイル %s の読み込みに失敗しました", NameForLog(path));
}

int LoadImageMemoryWithAlpha(const void *data, int size, const void *alphaData, int alphaSize,
                             PIXEL_IMAGE *image, PIXEL_IMAGE *alphaImage, int reverse)
{
    int result = LoadImageWithAlpha(nullptr, data, size, 1, alphaData, alphaSize, 1, image, alphaImage, reverse);
    if (result != -1) return result;
    return WriteLogFormat("メモリ上の画像データ( %d byte )の読み込みに失敗しました", size);
}

int AddImageLoader(IMAGE_LOADER loader)
{
    if (loader == nullptr) return -1;
    std::lock_guard<std::mutex> guard(SettingsLock);
    if (UserLoaderCount == IMAGE_USER_LOADER_MAX) {
        return WriteLog("画像読み込み関数はこれ以上登録できません( 最大 10 個 )\n");
    }
    UserLoaders[UserLoaderCount++] = loader;
    return 0;
}

int RemoveImageLoader(IMAGE_LOADER loader)
{
    std::lock_guard<std::mutex> guard(SettingsLock);
    for (int i = 0; i < UserLoaderCount; i++) {
        if (UserLoaders[i] != loader) continue;
        memmove(&UserLoaders[i], &UserLoaders[i + 1], sizeof(UserLoaders[0]) * (size_t)(UserLoaderCount - i - 1));
        UserLoaders[--UserLoaderCount] = nullptr;
        return 0;
    }
    return -1;
}

int SetPremultiplyOnLoad(int flag)
{
    std::lock_guard<std::mutex> guard(SettingsLock);
    PremultiplyOnLoad = flag;
    return 0;
}

int SetUseTransColorOnLoad(int flag)
{
    std::lock_guard<std::mutex> guard(SettingsLock);
    UseTransColorOnLoad = flag;
    return 0;
}

int SetLoadTransColor(int rgb)
{
    std::lock_guard<std::mutex> guard(SettingsLock);
    LoadTransColor = rgb;
    return 0;
}
