// QvFile: the file access layer's platform-free part.
//
// Owns the current FILE_ACCESS_TABLE (a copy: a caller's table may go away after installing it),
// the pointers to the two built-in tables their owners register, the forwarding functions, the
// constant file and memory STREAM_OPS, memory streams and sources, and BuildFullPath. Uses
// QvMemory for stream records, QvText for double-byte-aware walks and QvLog for messages.
#include "QvFile.h"

#include "QvLog.h"
#include "QvMemory.h"
#include "QvText.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static FILE_ACCESS_TABLE CurrentTable;
static const FILE_ACCESS_TABLE *PlainTable;
static const FILE_ACCESS_TABLE *ArchiveTable;
static int NoArchiveFlag;

//------------------------------------------------------------------------------------------------
// Public functions: the tables
//------------------------------------------------------------------------------------------------

int SetPlainFileAccessTable(const FILE_ACCESS_TABLE *table)
{
    PlainTable = table;
    return 0;
}

const FILE_ACCESS_TABLE *GetPlainFileAccessTable(void) { return PlainTable; }

int SetArchiveFileAccessTable(const FILE_ACCESS_TABLE *table)
{
    ArchiveTable = table;
    return 0;
}

const FILE_ACCESS_TABLE *GetFileAccessTable(void) { return &CurrentTable; }

int SetNoArchiveFlag(int flag)
{
    NoArchiveFlag = flag != 0;
    return 0;
}

int GetNoArchiveFlag(void) { return NoArchiveFlag; }

int ChangeFileAccessTable(const FILE_ACCESS_TABLE *table)
{
    if (table == nullptr) {
        table = NoArchiveFlag || ArchiveTable == nullptr ? PlainTable : ArchiveTable;
        if (table == nullptr) return WriteLog("組み込みのファイルアクセス関数が登録されていません\n");
    }
    CurrentTable = *table;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: calls through the current table
//------------------------------------------------------------------------------------------------
// An entry a caller's table left empty answers as a failure instead of crashing.

STREAM_HANDLE FileStreamOpen(const char *path, int useCache, int blockFlag, int asyncRead)
{
    if (CurrentTable.StreamOpen == nullptr) return 0;
    return CurrentTable.StreamOpen(path, useCache, blockFlag, asyncRead);
}

int FileStreamClose(STREAM_HANDLE stream)
{
    return CurrentTable.StreamClose != nullptr ? CurrentTable.StreamClose(stream) : -1;
}

int64_t FileStreamTell(STREAM_HANDLE stream)
{
    return CurrentTable.StreamTell != nullptr ? CurrentTable.StreamTell(stream) : -1;
}

int FileStreamSeek(STREAM_HANDLE stream, int64_t offset, int origin)
{
    return CurrentTable.StreamSeek != nullptr ? CurrentTable.StreamSeek(stream, offset, origin) : -1;
}

size_t FileStreamRead(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE stream)
{
    if (CurrentTable.StreamRead == nullptr) return 0;
    return CurrentTable.StreamRead(buffer, elementSize, count, stream);
}

int FileStreamAtEnd(STREAM_HANDLE stream)
{
    return CurrentTable.StreamAtEnd != nullptr ? CurrentTable.StreamAtEnd(stream) : -1;
}

int FileStreamIsIdle(STREAM_HANDLE stream)
{
    return CurrentTable.StreamIsIdle != nullptr ? CurrentTable.StreamIsIdle(stream) : 1;
}

int FileDirSetCurrent(const char *path)
{
    return CurrentTable.DirSetCurrent != nullptr ? CurrentTable.DirSetCurrent(path) : -1;
}

int FileDirGetCurrent(char *buffer)
{
    if (CurrentTable.DirGetCurrent == nullptr) {
        if (buffer != nullptr) buffer[0] = '\0';
        return -1;
    }
    return CurrentTable.DirGetCurrent(buffer);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the two operation sets
//------------------------------------------------------------------------------------------------

static int64_t FileOpsTell(uintptr_t data) { return FileStreamTell(data); }
static int FileOpsSeek(uintptr_t data, int64_t offset, int origin)
{
    return FileStreamSeek(data, offset, origin);
}
static size_t FileOpsRead(void *buffer, size_t elementSize, size_t count, uintptr_t data)
{
    return FileStreamRead(buffer, elementSize, count, data);
}
static int FileOpsAtEnd(uintptr_t data) { return FileStreamAtEnd(data); }
static int FileOpsIsIdle(uintptr_t data) { return FileStreamIsIdle(data); }
static int FileOpsClose(uintptr_t data) { return FileStreamClose(data); }

static MEMORY_STREAM *MemoryStreamOf(uintptr_t data) { return reinterpret_cast<MEMORY_STREAM *>(data); }

static int64_t MemoryOpsTell(uintptr_t data) { return MemoryStreamOf(data)->Position; }

// Any origin other than 0, 1 and 2 goes to the start; the target is kept within 0..Size.
static int MemoryOpsSeek(uintptr_t data, int64_t offset, int origin)
{
    MEMORY_STREAM *stream = MemoryStreamOf(data);
    const int64_t size = stream->Size;
    int64_t base = 0;
    if (origin == 1) base = stream->Position;
    if (origin == 2) base = size;
    int64_t target = 0;
    if (origin >= 0 && origin <= 2) {
        // Compared before adding, so no offset can overflow the sum.
        if (offset > size - base) {
            target = size;
        } else if (offset < -base) {
            target = 0;
        } else {
            target = base + offset;
        }
    }
    stream->Position = (uint32_t)target;
    stream->EndFlag = 0;
    return 0;
}

// Whole elements while they fit; when less than one element is left, that rest is copied and
// counts as one element, so a reader of odd-sized tails still gets its last bytes.
static size_t MemoryOpsRead(void *buffer, size_t elementSize, size_t count, uintptr_t data)
{
    MEMORY_STREAM *stream = MemoryStreamOf(data);
    if (stream->Position >= stream->Size) {
        stream->EndFlag = 1;
        return 0;
    }
    if (count == 0 || elementSize == 0) return count;
    const uint32_t remaining = stream->Size - stream->Position;
    // remaining / elementSize instead of elementSize * count: the product may overflow.
    size_t whole = remaining / elementSize;
    if (whole > count) whole = count;
    uint32_t bytes = whole > 0 ? (uint32_t)(whole * elementSize) : remaining;
    CopyBytes(buffer, stream->Data + stream->Position, (int)bytes);
    stream->Position += bytes;
    stream->EndFlag = 0;
    return whole > 0 ? whole : 1;
}

static int MemoryOpsAtEnd(uintptr_t data) { return MemoryStreamOf(data)->EndFlag; }
static int MemoryOpsIsIdle(uintptr_t) { return 1; }

static int MemoryOpsClose(uintptr_t data)
{
    MemFree(MemoryStreamOf(data));
    return 0;
}

static const STREAM_OPS FileStreamOps = {FileOpsTell,  FileOpsSeek,   FileOpsRead,
                                         FileOpsAtEnd, FileOpsIsIdle, FileOpsClose};
static const STREAM_OPS MemoryStreamOps = {MemoryOpsTell,  MemoryOpsSeek,   MemoryOpsRead,
                                           MemoryOpsAtEnd, MemoryOpsIsIdle, MemoryOpsClose};

//------------------------------------------------------------------------------------------------
// Public functions: streams and sources
//------------------------------------------------------------------------------------------------

const STREAM_OPS *GetFileStreamOps(void) { return &FileStreamOps; }
const STREAM_OPS *GetMemoryStreamOps(void) { return &MemoryStreamOps; }

MEMORY_STREAM *OpenMemoryStream(const void *data, uint32_t size)
{
    MEMORY_STREAM *stream = static_cast<MEMORY_STREAM *>(MemAlloc(sizeof(MEMORY_STREAM), __FILE__, __LINE__));
    if (stream == nullptr) return nullptr;
    stream->Data = static_cast<const unsigned char *>(data);
    stream->Size = data != nullptr ? size : 0;
    stream->Position = 0;
    stream->EndFlag = 0;
    return stream;
}

int OpenMemorySource(STREAM_SOURCE *source, const void *data, uint32_t size)
{
    if (source == nullptr) return -1;
    MEMORY_STREAM *stream = OpenMemoryStream(data, size);
    if (stream == nullptr) return WriteLog("メモリストリームの確保に失敗しました\n");
    source->Ops = MemoryStreamOps;
    source->Data = reinterpret_cast<uintptr_t>(stream);
    return 0;
}

// A missing file is not logged here: the loader that asked names the file in its own message.
int OpenFileSource(STREAM_SOURCE *source, const char *path)
{
    if (source == nullptr || path == nullptr) return -1;
    STREAM_HANDLE stream = FileStreamOpen(path, 0, 1, 0);
    if (stream == 0) return -1;
    source->Ops = FileStreamOps;
    source->Data = stream;
    return 0;
}

int CloseSource(STREAM_SOURCE *source)
{
    if (source == nullptr || source->Data == 0 || source->Ops.Close == nullptr) return -1;
    int result = source->Ops.Close(source->Data);
    source->Data = 0;
    return result;
}

//------------------------------------------------------------------------------------------------
// Internal functions: full paths
//------------------------------------------------------------------------------------------------

static int IsSeparator(char c) { return c == '\\' || c == '/'; }

// The bytes of the character at text: 0 at the terminator, 2 for a whole double-byte character,
// else 1 (a lead byte right before the terminator is a character of its own).
// A path being built in a buffer of QV_PATH_SIZE bytes, always terminated. Floor is the length
// ".." never cuts below: 1 once the path starts with a separator, so "\\" stays a UNC start.
struct PATH_BUILDER {
    char *Text;
    int Length;
    int Floor;
    int Overflow;
    int CharSet;
};

static void AppendPathBytes(PATH_BUILDER *path, const char *bytes, int count)
{
    if (path->Length + count >= QV_PATH_SIZE) {
        path->Overflow = 1;
        return;
    }
    for (int i = 0; i < count; i++) {
        // Only a single-byte separator is one; a trail byte 0x5C is copied as it is.
        path->Text[path->Length++] = bytes[i] == '/' && count == 1 ? '\\' : bytes[i];
    }
    path->Text[path->Length] = '\0';
}

// A base directory copied character by character; as a root, without its trailing separator.
static void AppendBase(PATH_BUILDER *path, const char *base, int asRoot)
{
    int lastStart = -1;
    for (int length; (length = (int)GetCharLength(base, path->CharSet)) > 0; base += length) {
        lastStart = path->Length;
        AppendPathBytes(path, base, length);
    }
    if (asRoot && lastStart >= 0 && path->Length - lastStart == 1 && path->Text[lastStart] == '\\') {
        path->Length = lastStart;
        path->Text[lastStart] = '\0';
    }
}

// Cuts the last component at the last separator; a drive's colon after it keeps the drive root.
static void RemoveLastComponent(PATH_BUILDER *path)
{
    int separator = -1, colon = -1;
    for (int i = 0, length; (length = (int)GetCharLength(path->Text + i, path->CharSet)) > 0; i += length) {
        if (length == 1 && path->Text[i] == '\\') separator = i;
        if (length == 1 && path->Text[i] == ':') colon = i;
    }
    if (colon > separator) return;
    int cut = separator >= 0 ? separator : 0;
    if (cut < path->Floor) return;
    path->Length = cut;
    path->Text[cut] = '\0';
}

static void AppendComponent(PATH_BUILDER *path, const char *component, int length)
{
    if (length == 1 && component[0] == '.') return;
    if (length == 2 && component[0] == '.' && component[1] == '.') {
        RemoveLastComponent(path);
        return;
    }
    AppendPathBytes(path, "\\", 1);
    for (int i = 0, size; i < length; i += size) {
        size = (int)GetCharLength(component + i, path->CharSet);
        AppendPathBytes(path, component + i, size);
    }
}

// Splits at single-byte separators; the bytes of a double-byte character never split it.
static void AppendComponents(PATH_BUILDER *path, const char *rest)
{
    while (*rest != '\0') {
        int length = 0;
        while (rest[length] != '\0' && !IsSeparator(rest[length])) {
            length += (int)GetCharLength(rest + length, path->CharSet);
        }
        if (length > 0) AppendComponent(path, rest, length);
        rest += length;
        if (IsSeparator(*rest)) rest++;
    }
}

// The base directory: the given one, or the current directory of the file functions.
static const char *TakeBase(const char *baseDir, char *buffer)
{
    if (baseDir != nullptr) return baseDir;
    if (FileDirGetCurrent(buffer) != 0) return nullptr;
    return buffer;
}

//------------------------------------------------------------------------------------------------
// Public functions: full paths
//------------------------------------------------------------------------------------------------

int BuildFullPath(const char *path, char *out, const char *baseDir)
{
    if (out == nullptr) return -1;
    out[0] = '\0';
    PATH_BUILDER built = {out, 0, 0, 0, GetCharSet()};
    char current[QV_PATH_SIZE];
    const char *rest = path;

    if (path == nullptr) {
        const char *base = TakeBase(baseDir, current);
        if (base == nullptr) return -1;
        AppendBase(&built, base, 0);
    } else if (IsSeparator(path[0]) && path[1] == path[0]) {
        AppendPathBytes(&built, "\\", 1);
        rest = path + 2;
    } else if (IsSeparator(path[0])) {
        const char *base = TakeBase(baseDir, current);
        if (base == nullptr) return -1;
        for (int i = 0; i < 2 && base[i] != '\0'; i++) AppendPathBytes(&built, base + i, 1);
        rest = path + 1;
    } else if (path[0] != '\0' && path[1] == ':') {
        AppendPathBytes(&built, path, 2);
        rest = path + (IsSeparator(path[2]) ? 3 : 2);
    } else {
        const char *base = TakeBase(baseDir, current);
        if (base == nullptr) return -1;
        AppendBase(&built, base, 1);
    }
    built.Floor = built.Length > 0 && out[0] == '\\' ? 1 : 0;
    if (rest != nullptr) AppendComponents(&built, rest);

    if (built.Overflow) {
        out[0] = '\0';
        return WriteLog("パスが長すぎてフルパスを作成できません\n");
    }
    return 0;
}
