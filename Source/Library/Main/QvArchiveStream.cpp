// QvArchiveStream: the contents of one QVA archive.
//
// Owns opening an archive (a file read on demand, a file read whole into memory, or an image of the
// caller), lookups of files and directories inside it, QVA_STREAM reads (compressed files are
// expanded at open) and searches with wildcards. Everything read from the archive goes through the
// checked tables of QvArchive_; short reads are failures, never uninitialised bytes. Lookups start
// from a directory of their own and never write the archive, so open archives are shared by threads.
// Uses QvArchive_, the plain table of QvFile, QvMemory, QvText and QvLog.
#include "QvArchiveAccess.h"

#include <climits>
#include <cstring>

#include "QvLog.h"
#include "QvMemory.h"
#include "QvPlatform.h"
#include "QvText.h"

namespace {

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// Where an archive's bytes are read from while it is opened: a plain stream or a block of memory.
struct ARCHIVE_SOURCE {
    STREAM_HANDLE Stream;
    const unsigned char *Image;
    uint64_t Size;
    int Async;          // the stream reads asynchronously: wait for it after each read
};

// One level of the iterative tree walk.
struct WALK_FRAME {
    QVA_DIR_INFO Dir;
    uint64_t Next;
};

//------------------------------------------------------------------------------------------------
// Internal functions: reading
//------------------------------------------------------------------------------------------------

const FILE_ACCESS_TABLE *Plain(void) { return GetPlainFileAccessTable(); }

void WaitPlainIdle(STREAM_HANDLE stream)
{
    while (Plain()->StreamIsIdle(stream) == 0) SleepMilliseconds(0);
}

// Exactly size bytes at offset of the source; 0, or -1 for anything less.
int ReadSource(const ARCHIVE_SOURCE *source, uint64_t offset, void *buffer, uint64_t size)
{
    if (offset > source->Size || size > source->Size - offset || size > SIZE_MAX) return -1;
    if (size == 0) return 0;
    if (source->Image) {
        memcpy(buffer, source->Image + offset, (size_t)size);
        return 0;
    }
    const FILE_ACCESS_TABLE *plain = Plain();
    if (offset > (uint64_t)INT64_MAX || plain->StreamSeek(source->Stream, (int64_t)offset, 0) != 0) return -1;
    size_t read = plain->StreamRead(buffer, 1, (size_t)size, source->Stream);
    if (source->Async) WaitPlainIdle(source->Stream);
    return read == size ? 0 : -1;
}

// The size of a plain stream's file, or -1.
int64_t GetStreamFileSize(STREAM_HANDLE stream)
{
    const FILE_ACCESS_TABLE *plain = Plain();
    if (plain->StreamSeek(stream, 0, 2) != 0) return -1;
    int64_t size = plain->StreamTell(stream);
    if (plain->StreamSeek(stream, 0, 0) != 0) return -1;
    return size;
}

// A block of the tracked heap for size bytes of outside data, or null when it cannot be one.
unsigned char *AllocateBytes(uint64_t size)
{
    if (size == 0 || size > (uint64_t)MEM_MAX_SIZE) return nullptr;
    return (unsigned char *)MemAlloc((int)size, __FILE__, __LINE__);
}

//------------------------------------------------------------------------------------------------
// Internal functions: header and tables
//------------------------------------------------------------------------------------------------

// Reads, unscrambles and checks the header and the table block from the source into the archive
// (Key, TableBlock, Tables, RootDir, CurrentDir), trying the derived key and then the fallback key.
// The source is only read. 0 / -1; a file that is no archive fails silently, a damaged one with a
// log line.
int ReadArchiveTables(QVA_ARCHIVE *archive, const ARCHIVE_SOURCE *source, const QVA_KEY *derived,
                      const char *name)
{
    unsigned char header[64];
    if (ReadSource(source, 0, header, 4) != 0) return -1;
    if (FindQvaKey(header, derived, &archive->Key) != 0) return -1;
    ApplyQvaKey(header, 4, 0, &archive->Key);
    int headerSize = GetQvaHeaderSize(header[2] | (header[3] << 8));
    if (headerSize < 0 || headerSize > (int)sizeof(header)) {
        return WriteLogFormat("アーカイブ %s は対応していない形式です", name);
    }
    QVA_HEADER_INFO info;
    if (ReadSource(source, 0, header, (uint64_t)headerSize) != 0) {
        return WriteLogFormat("アーカイブ %s のヘッダーを読み込めませんでした", name);
    }
    ApplyQvaKey(header, (uint64_t)headerSize, 0, &archive->Key);
    if (ParseQvaHeader(header, (size_t)headerSize, &info) != 0 || CheckQvaHeader(&info, source->Size) != 0) {
        return WriteLogFormat("アーカイブ %s のヘッダーが壊れています", name);
    }
    unsigned char *block = AllocateBytes(info.TableSize);
    if (!block) return WriteLogFormat("アーカイブ %s の管理情報を格納するメモリの確保に失敗しました", name);
    if (ReadSource(source, info.NameTableStart, block, info.TableSize) != 0) {
        MemFree(block);
        return WriteLogFormat("アーカイブ %s の管理情報を読み込めませんでした", name);
    }
    ApplyQvaKey(block, info.TableSize, GetQvaTableKeyPosition(&info), &archive->Key);
    if (CheckQvaTables(&info, block, source->Size, &archive->Tables) != 0 ||
        GetQvaRootDir(&archive->Tables, &archive->RootDir) != 0) {
        MemFree(block);
        memset(&archive->Tables, 0, sizeof(archive->Tables));
        return WriteLogFormat("アーカイブ %s の管理情報が壊れています", name);
    }
    archive->TableBlock = block;
    archive->CurrentDir = archive->RootDir;
    return 0;
}

int IsOldFormat(const QVA_ARCHIVE *archive) { return archive->Tables.Header.Version <= 4; }

// Calls visit(entry) for every entry of the tree, directories included, without recursion. The
// checked tables have no cycles and no shared records; the walk is bounded by the number of file
// records the table block can hold all the same. 0, or -1 when visit fails or memory runs out.
template <class VISIT>
int WalkArchiveTree(const QVA_ARCHIVE *archive, VISIT visit)
{
    const QVA_TABLES *tables = &archive->Tables;
    uint64_t budget = tables->Header.TableSize / (uint64_t)GetQvaFileRecordSize(tables->Header.Version) + 1;
    int capacity = 16, depth = 1, result = 0;
    WALK_FRAME *stack = (WALK_FRAME *)MemAlloc(capacity * (int)sizeof(WALK_FRAME), __FILE__, __LINE__);
    if (!stack) return -1;
    stack[0].Dir = archive->RootDir;
    stack[0].Next = 0;
    while (depth > 0 && result == 0) {
        WALK_FRAME *frame = &stack[depth - 1];
        if (frame->Next >= frame->Dir.FileCount) {
            depth--;
            continue;
        }
        QVA_ENTRY_INFO entry;
        if (budget-- == 0 || GetQvaEntry(tables, &frame->Dir, frame->Next++, &entry) != 0 || visit(entry) != 0) {
            result = -1;
            break;
        }
        if (!entry.IsDirectory) continue;
        if (depth == capacity) {
            if (capacity > INT_MAX / 2 / (int)sizeof(WALK_FRAME)) { result = -1; break; }
            void *grown = MemRealloc(stack, capacity * 2 * (int)sizeof(WALK_FRAME), __FILE__, __LINE__);
            if (!grown) { result = -1; break; }
            stack = (WALK_FRAME *)grown;
            capacity *= 2;
        }
        if (GetQvaEntryDir(tables, &entry, &stack[depth].Dir) != 0) { result = -1; break; }
        stack[depth++].Next = 0;
    }
    MemFree(stack);
    return result;
}

// Versions 5 and 6 scramble each file's stored bytes on its own key positions: lists them (the
// stored bytes of compressed files too, whatever their DataSize).
int CollectStoredRanges(QVA_ARCHIVE *archive)
{
    const QVA_HEADER_INFO *header = &archive->Tables.Header;
    size_t count = 0, capacity = 0;
    QVA_STORED_RANGE *ranges = nullptr;
    int result = WalkArchiveTree(archive, [&](const QVA_ENTRY_INFO &entry) {
        uint64_t stored = GetQvaStoredSize(&entry);
        if (entry.IsDirectory || stored == 0) return 0;
        if (count == capacity) {
            size_t grown = capacity ? capacity * 2 : 64;
            if (grown > (size_t)MEM_MAX_SIZE / sizeof(QVA_STORED_RANGE)) return -1;
            void *block = MemRealloc(ranges, (int)(grown * sizeof(QVA_STORED_RANGE)), __FILE__, __LINE__);
            if (!block) return -1;
            ranges = (QVA_STORED_RANGE *)block;
            capacity = grown;
        }
        ranges[count].Offset = header->DataStart + entry.DataOffset;
        ranges[count].Size = stored;
        ranges[count].KeyPosition = GetQvaDataKeyPosition(header, &entry);
        count++;
        return 0;
    });
    if (result != 0) {
        MemFree(ranges);
        return -1;
    }
    archive->Ranges = ranges;
    archive->RangeCount = count;
    return 0;
}

// Scrambles or unscrambles (the same XOR) what an in-memory archive keeps unscrambled.
void ApplyKeyToImage(QVA_ARCHIVE *archive)
{
    if (IsOldFormat(archive)) {
        ApplyQvaKey(archive->Image, archive->ImageSize, 0, &archive->Key);
        return;
    }
    for (size_t i = 0; i < archive->RangeCount; i++) {
        const QVA_STORED_RANGE *range = &archive->Ranges[i];
        ApplyQvaKey(archive->Image + range->Offset, range->Size, range->KeyPosition, &archive->Key);
    }
}

void FreeArchiveParts(QVA_ARCHIVE *archive)
{
    MemFree(archive->TableBlock);
    MemFree(archive->Ranges);
    if (!archive->UserImage) MemFree(archive->Image);
    if (archive->FileStream) Plain()->StreamClose(archive->FileStream);
    ResetArchive(archive);
}

void CompleteArchiveLoad(QVA_ARCHIVE *archive)
{
    while (FinishArchiveLoad(archive) == 0) SleepMilliseconds(0);
}

//------------------------------------------------------------------------------------------------
// Internal functions: names and lookups
//------------------------------------------------------------------------------------------------

// The next path component of text (split at '\\' and '/', double-byte aware with the library's
// character set): its length; *next is where the component after it starts, or null at the end.
size_t NextComponent(const char *text, const char **next)
{
    int charSet = GetCharSet();
    size_t length = strlen(text), i = 0;
    while (i < length && text[i] != '\\' && text[i] != '/') i += GetArchiveCharLength(text + i, length - i, charSet);
    *next = i < length ? text + i + 1 : nullptr;
    return i;
}

// The search name of a component of length bytes. -1 when it is too long, or when the archive's
// character set sees a separator inside it (so no stored name can equal it).
int MakeSearchName(const QVA_ARCHIVE *archive, const char *component, size_t length, QVA_SEARCH_NAME *name)
{
    char text[QVA_SEARCH_NAME_MAX + 1];
    if (length == 0 || length > QVA_SEARCH_NAME_MAX) return -1;
    memcpy(text, component, length);
    text[length] = '\0';
    int used = BuildQvaSearchName(text, archive->Tables.Header.CharSet, name);
    return used == (int)length ? 0 : -1;
}

// The entry named by name among dir's entries that is (isDirectory 1) or is not a directory.
int FindEntry(const QVA_ARCHIVE *archive, const QVA_DIR_INFO *dir, const QVA_SEARCH_NAME *name,
              int isDirectory, QVA_ENTRY_INFO *out)
{
    for (uint64_t i = 0; i < dir->FileCount; i++) {
        if (GetQvaEntry(&archive->Tables, dir, i, out) != 0) return -1;
        if (out->IsDirectory == isDirectory && MatchQvaEntryName(&archive->Tables, out, name)) return 0;
    }
    return -1;
}

int EnterSubdirectory(const QVA_ARCHIVE *archive, QVA_DIR_INFO *dir, const char *component, size_t length,
                      QVA_SEARCH_NAME *name)
{
    QVA_ENTRY_INFO entry;
    if (MakeSearchName(archive, component, length, name) != 0) return -1;
    if (FindEntry(archive, dir, name, 1, &entry) != 0) return -1;
    return GetQvaEntryDir(&archive->Tables, &entry, dir);
}

// Walks the directory components of path from *dir: all of them, or (keepLast 1) all but the
// last, whose start is stored in *last. A leading separator starts at the root; other empty
// components are skipped. On failure *dir is where the walk stopped and name the failing component.
int WalkDirectories(const QVA_ARCHIVE *archive, QVA_DIR_INFO *dir, const char *path, int keepLast,
                    const char **last, QVA_SEARCH_NAME *name)
{
    if (path[0] == '\\' || path[0] == '/') {
        *dir = archive->RootDir;
        path++;
    }
    for (;;) {
        const char *next;
        size_t length = NextComponent(path, &next);
        if (keepLast && !next) {
            *last = path;
            return 0;
        }
        if (length > 0 && EnterSubdirectory(archive, dir, path, length, name) != 0) return -1;
        if (!next) return 0;
        path = next;
    }
}

//------------------------------------------------------------------------------------------------
// Internal functions: streams
//------------------------------------------------------------------------------------------------

uint64_t StoredOffset(const QVA_STREAM *stream)
{
    return stream->Archive->Tables.Header.DataStart + stream->Entry.DataOffset;
}

uint64_t KeyPositionAt(const QVA_STREAM *stream, uint64_t offsetInFile)
{
    return GetQvaDataKeyPosition(&stream->Archive->Tables.Header, &stream->Entry) + offsetInFile;
}

// Expands the packed bytes of the stream's file into Expanded. 0 / -1 with a log line.
int ExpandInto(QVA_STREAM *stream, const unsigned char *packed)
{
    uint64_t stored = stream->Entry.PressedSize;
    int64_t size = QvaExpand(packed, (size_t)stored, stream->Expanded, (size_t)stream->Entry.DataSize);
    if (size < 0 || (uint64_t)size != stream->Entry.DataSize) {
        return WriteLog("アーカイブ内の圧縮されたファイルが壊れています\n");
    }
    return 0;
}

// Allocates Expanded for the stream's compressed file. 0 / -1 with a log line.
int PrepareExpansion(QVA_STREAM *stream)
{
    const QVA_ENTRY_INFO *entry = &stream->Entry;
    if (CheckQvaExpansion(entry) != 0) {
        return WriteLog("アーカイブ内の圧縮されたファイルが壊れています\n");
    }
    stream->Expanded = AllocateBytes(entry->DataSize);
    if (!stream->Expanded) return WriteLog("アーカイブ内のファイルを展開するメモリの確保に失敗しました\n");
    return 0;
}

// Reads the compressed bytes of the stream's file from its plain stream into packed and
// unscrambles them. 0 / -1 with a log line.
int ReadPackedBytes(QVA_STREAM *stream, unsigned char *packed)
{
    const FILE_ACCESS_TABLE *plain = Plain();
    uint64_t offset = StoredOffset(stream), stored = stream->Entry.PressedSize;
    if (offset > (uint64_t)INT64_MAX || plain->StreamSeek(stream->FileStream, (int64_t)offset, 0) != 0 ||
        plain->StreamRead(packed, 1, (size_t)stored, stream->FileStream) != stored) {
        return WriteLog("アーカイブ内のファイルを読み込めませんでした\n");
    }
    ApplyQvaKey(packed, stored, KeyPositionAt(stream, 0), &stream->Archive->Key);
    return 0;
}

// A compressed file is read and expanded whole at open, whatever the open's asyncRead says: a
// damaged one fails its open on every path, and its reads are copies from Expanded.
int OpenCompressedFile(QVA_STREAM *stream)
{
    QVA_ARCHIVE *archive = stream->Archive;
    if (stream->Entry.DataSize == 0) return 0;    // nothing to expand; reads end at once
    if (PrepareExpansion(stream) != 0) return -1;
    if (archive->MemoryMode) return ExpandInto(stream, archive->Image + StoredOffset(stream));
    unsigned char *packed = AllocateBytes(stream->Entry.PressedSize);
    if (!packed) return WriteLog("アーカイブ内のファイルを展開するメモリの確保に失敗しました\n");
    int result = ReadPackedBytes(stream, packed);
    if (result == 0) result = ExpandInto(stream, packed);
    MemFree(packed);
    return result;
}

void ReleaseStreamParts(QVA_STREAM *stream)
{
    MemFree(stream->Expanded);
    if (stream->FileStream) Plain()->StreamClose(stream->FileStream);
    memset(stream, 0, sizeof(*stream));
}

void WaitArchiveStream(QVA_STREAM *stream)
{
    if (!stream->AsyncRead) return;
    while (stream->ReadPending && IsArchiveStreamIdle(stream) == 0) SleepMilliseconds(1);
}

// On-demand bytes of a stored file at offsetInFile: n bytes really read into buffer.
uint64_t ReadStoredBytes(QVA_STREAM *stream, unsigned char *buffer, uint64_t offsetInFile, uint64_t n)
{
    const FILE_ACCESS_TABLE *plain = Plain();
    uint64_t offset = StoredOffset(stream) + offsetInFile;
    if (offset > (uint64_t)INT64_MAX) return 0;
    if ((uint64_t)plain->StreamTell(stream->FileStream) != offset &&
        plain->StreamSeek(stream->FileStream, (int64_t)offset, 0) != 0) {
        return 0;
    }
    uint64_t read = plain->StreamRead(buffer, 1, (size_t)n, stream->FileStream);
    if (read > n) read = 0;
    if (stream->AsyncRead) {
        stream->ReadFilePos = offset;
        stream->ReadDest = buffer;
        stream->ReadLength = read;
        stream->ReadPending = 1;
    } else {
        ApplyQvaKey(buffer, read, KeyPositionAt(stream, offsetInFile), &stream->Archive->Key);
    }
    return read;
}

//------------------------------------------------------------------------------------------------
// Internal functions: searches
//------------------------------------------------------------------------------------------------

uint64_t PseudoEntryCount(const QVA_FIND *find)
{
    return find->Dir.ParentOffset == QVA_NO_PARENT ? 1 : 2;
}

// Copies a stored name into FIND_ENTRY_INFO's Name: cut on a character boundary of the archive's
// character set when it is longer, always terminated.
void CopyEntryName(char *out, size_t outSize, const char *name, size_t length, int charSet)
{
    size_t used = 0;
    while (used < length && name[used] != '\0') {
        size_t step = GetArchiveCharLength(name + used, length - used, charSet);
        if (used + step > outSize - 1) break;
        used += step;
    }
    memcpy(out, name, used);
    out[used] = '\0';
}

void FillPseudoEntry(FIND_ENTRY_INFO *info, const char *name)
{
    memset(info, 0, sizeof(*info));
    CopyText(info->Name, name);
    info->IsDirectory = 1;
}

// The name of candidate index (pseudo entries first) in upper case for matching.
int GetCandidateName(const QVA_FIND *find, uint64_t index, QVA_ENTRY_INFO *entry, const char **name, size_t *length)
{
    uint64_t pseudo = PseudoEntryCount(find);
    if (index < pseudo) {
        *name = index == 0 ? "." : "..";
        *length = index + 1;
        return 0;
    }
    if (GetQvaEntry(&find->Archive->Tables, &find->Dir, index - pseudo, entry) != 0) return -1;
    return GetQvaEntryUpperName(&find->Archive->Tables, entry, name, length);
}

int FillCandidate(const QVA_FIND *find, uint64_t index, const QVA_ENTRY_INFO *entry, FIND_ENTRY_INFO *info)
{
    if (index < PseudoEntryCount(find)) {
        FillPseudoEntry(info, index == 0 ? "." : "..");
        return 0;
    }
    const char *name;
    size_t length;
    if (GetQvaEntryName(&find->Archive->Tables, entry, &name, &length) != 0) return -1;
    memset(info, 0, sizeof(*info));
    CopyEntryName(info->Name, sizeof(info->Name), name, length, find->Archive->Tables.Header.CharSet);
    info->IsDirectory = entry->IsDirectory;
    info->Size = entry->DataSize;
    ConvertArchiveFileTime(entry->CreationTime, &info->CreationTime);
    ConvertArchiveFileTime(entry->LastWriteTime, &info->LastWriteTime);
    return 0;
}

// Finds the next candidate from Index that matches the pattern; fills info and moves Index past
// it. 0, or -1 when none is left.
int FindNextMatch(QVA_FIND *find, FIND_ENTRY_INFO *info)
{
    uint64_t total = PseudoEntryCount(find) + find->Dir.FileCount;
    int charSet = find->Archive->Tables.Header.CharSet;
    size_t patternLength = strlen(find->Pattern);
    for (; find->Index < total; find->Index++) {
        QVA_ENTRY_INFO entry;
        const char *name;
        size_t length;
        if (GetCandidateName(find, find->Index, &entry, &name, &length) != 0) break;
        if (!MatchArchivePattern(find->Pattern, patternLength, name, length, charSet)) continue;
        if (info && FillCandidate(find, find->Index, &entry, info) != 0) break;
        find->Index++;
        return 0;
    }
    find->Index = total;
    return -1;
}

// The start of the name part of a search path: after its last '\\', '/' or ':'.
const char *FindNamePart(const char *path)
{
    int charSet = GetCharSet();
    size_t length = strlen(path), i = 0;
    const char *name = path;
    while (i < length) {
        if (path[i] == '\\' || path[i] == '/' || path[i] == ':') name = path + i + 1;
        i += GetArchiveCharLength(path + i, length - i, charSet);
    }
    return name;
}

}  // namespace

//------------------------------------------------------------------------------------------------
// Text and dates
//------------------------------------------------------------------------------------------------

size_t GetArchiveCharLength(const char *text, size_t left, int charSet)
{
    return left >= 2 && text[1] != '\0' && IsLeadByte((unsigned char)text[0], charSet) ? 2 : 1;
}

void UpperArchiveText(char *text, size_t length, int charSet)
{
    for (size_t i = 0; i < length;) {
        size_t step = GetArchiveCharLength(text + i, length - i, charSet);
        if (step == 1 && text[i] >= 'a' && text[i] <= 'z') text[i] = (char)(text[i] - 'a' + 'A');
        i += step;
    }
}

void ConvertArchiveFileTime(uint64_t fileTime, DATE_FIELDS *out)
{
    DATE_RECORD date;
    GetLocalFileDate(fileTime, &date);
    *out = {date.Year, date.Month, date.Day, date.Hour, date.Minute, date.Second};
}

//------------------------------------------------------------------------------------------------
// One archive
//------------------------------------------------------------------------------------------------

void ResetArchive(QVA_ARCHIVE *archive)
{
    memset(archive, 0, sizeof(*archive));
}

int OpenArchiveFile(QVA_ARCHIVE *archive, const char *path, const char *keyString)
{
    const FILE_ACCESS_TABLE *plain = Plain();
    if (archive->IsOpen || !plain || !path || strlen(path) >= sizeof(archive->ArchivePath)) return -1;
    STREAM_HANDLE stream = plain->StreamOpen(path, 0, 1, 0);
    if (!stream) return -1;
    int64_t size = GetStreamFileSize(stream);
    ARCHIVE_SOURCE source = {stream, nullptr, size < 0 ? 0 : (uint64_t)size, 0};
    QVA_KEY key;
    BuildQvaKey(keyString, &key);
    if (size < 0 || ReadArchiveTables(archive, &source, &key, path) != 0) {
        plain->StreamClose(stream);
        ResetArchive(archive);
        return -1;
    }
    archive->FileStream = stream;
    archive->ImageSize = (uint64_t)size;
    CopyText(archive->ArchivePath, path);
    archive->IsOpen = 1;
    return 0;
}

int LoadArchiveFile(QVA_ARCHIVE *archive, const char *path, const char *keyString, int asyncLoad)
{
    const FILE_ACCESS_TABLE *plain = Plain();
    if (archive->IsOpen || !plain || !path || strlen(path) >= sizeof(archive->ArchivePath)) return -1;
    STREAM_HANDLE stream = plain->StreamOpen(path, 0, 1, asyncLoad ? 1 : 0);
    if (!stream) return -1;
    int64_t size = GetStreamFileSize(stream);
    ARCHIVE_SOURCE source = {stream, nullptr, size < 0 ? 0 : (uint64_t)size, asyncLoad ? 1 : 0};
    archive->FileStream = stream;
    QVA_KEY key;
    BuildQvaKey(keyString, &key);
    if (size < 0 || ReadArchiveTables(archive, &source, &key, path) != 0) {
        FreeArchiveParts(archive);
        return -1;
    }
    archive->ImageSize = (uint64_t)size;
    archive->Image = AllocateBytes(archive->ImageSize);
    if (!archive->Image) {
        FreeArchiveParts(archive);
        return WriteLogFormat("アーカイブ %s を読み込むメモリの確保に失敗しました", path);
    }
    if ((!IsOldFormat(archive) && CollectStoredRanges(archive) != 0) || plain->StreamSeek(stream, 0, 0) != 0 ||
        plain->StreamRead(archive->Image, 1, (size_t)archive->ImageSize, stream) != archive->ImageSize) {
        FreeArchiveParts(archive);
        return WriteLogFormat("アーカイブ %s を読み込めませんでした", path);
    }
    CopyText(archive->ArchivePath, path);
    archive->MemoryMode = 1;
    archive->LoadPending = 1;
    archive->IsOpen = 1;
    if (!asyncLoad) CompleteArchiveLoad(archive);
    return 0;
}

int OpenArchiveMemory(QVA_ARCHIVE *archive, void *image, uint64_t size, const char *keyString)
{
    QVA_KEY key;
    BuildQvaKey(keyString, &key);
    return OpenArchiveMemoryWithKey(archive, image, size, &key);
}

int OpenArchiveMemoryWithKey(QVA_ARCHIVE *archive, void *image, uint64_t size, const QVA_KEY *key)
{
    if (archive->IsOpen || !image || !key) return -1;
    ARCHIVE_SOURCE source = {0, (const unsigned char *)image, size, 0};
    // Everything is checked on copies before the first byte of the image changes.
    if (ReadArchiveTables(archive, &source, key, "(メモリ)") != 0) {
        ResetArchive(archive);
        return -1;
    }
    if (!IsOldFormat(archive) && CollectStoredRanges(archive) != 0) {
        FreeArchiveParts(archive);
        return WriteLog("アーカイブの管理情報を格納するメモリの確保に失敗しました\n");
    }
    archive->Image = (unsigned char *)image;
    archive->ImageSize = size;
    archive->MemoryMode = 1;
    archive->UserImage = 1;
    archive->IsOpen = 1;
    ApplyKeyToImage(archive);
    return 0;
}

int FinishArchiveLoad(QVA_ARCHIVE *archive)
{
    if (!archive->LoadPending) return 1;
    if (Plain()->StreamIsIdle(archive->FileStream) == 0) return 0;
    Plain()->StreamClose(archive->FileStream);
    archive->FileStream = 0;
    ApplyKeyToImage(archive);
    archive->LoadPending = 0;
    return 1;
}

int CloseArchive(QVA_ARCHIVE *archive)
{
    if (!archive->IsOpen) {
        ResetArchive(archive);
        return 0;
    }
    CompleteArchiveLoad(archive);
    if (archive->UserImage) ApplyKeyToImage(archive);
    FreeArchiveParts(archive);
    return 0;
}

void *GetArchiveImage(QVA_ARCHIVE *archive)
{
    if (!archive->IsOpen || !archive->MemoryMode) return nullptr;
    CompleteArchiveLoad(archive);
    return archive->Image;
}

int FindArchiveFile(const QVA_ARCHIVE *archive, const QVA_DIR_INFO *start, const char *path, QVA_ENTRY_INFO *out)
{
    if (!archive->IsOpen || !path) return -1;
    QVA_DIR_INFO dir = start ? *start : archive->RootDir;
    QVA_SEARCH_NAME name;
    const char *last;
    if (WalkDirectories(archive, &dir, path, 1, &last, &name) != 0) return -1;
    const char *end;
    size_t length = NextComponent(last, &end);
    if (MakeSearchName(archive, last, length, &name) != 0) return -1;
    return FindEntry(archive, &dir, &name, 0, out);
}

int LocateArchiveFile(QVA_ARCHIVE *archive, const char *path, uint64_t *offset, uint64_t *size)
{
    QVA_ENTRY_INFO entry;
    if (!archive->IsOpen) return -1;
    CompleteArchiveLoad(archive);
    if (FindArchiveFile(archive, &archive->CurrentDir, path, &entry) != 0 || entry.IsCompressed) return -1;
    *offset = archive->Tables.Header.DataStart + entry.DataOffset;
    *size = entry.DataSize;
    return 0;
}

int64_t ReadArchiveFile(QVA_ARCHIVE *archive, const char *path, void *buffer, uint64_t bufferSize)
{
    QVA_ENTRY_INFO entry;
    if (!archive->IsOpen || !archive->MemoryMode) return -1;
    CompleteArchiveLoad(archive);
    if (FindArchiveFile(archive, &archive->CurrentDir, path, &entry) != 0) return -1;
    if (entry.DataSize > (uint64_t)INT64_MAX) return -1;
    if (!buffer) return (int64_t)entry.DataSize;
    if (entry.DataSize > bufferSize) return -1;
    const unsigned char *stored = archive->Image + archive->Tables.Header.DataStart + entry.DataOffset;
    if (!entry.IsCompressed) {
        memcpy(buffer, stored, (size_t)entry.DataSize);
        return (int64_t)entry.DataSize;
    }
    if (entry.DataSize == 0) return 0;
    int64_t size = QvaExpand(stored, (size_t)entry.PressedSize, buffer, (size_t)entry.DataSize);
    if (size < 0 || (uint64_t)size != entry.DataSize) return WriteLog("アーカイブ内の圧縮されたファイルが壊れています\n");
    return size;
}

int ChangeArchiveDir(QVA_ARCHIVE *archive, const char *path, int restoreOnFail, QVA_SEARCH_NAME *lastName)
{
    if (!archive->IsOpen || !path) return -1;
    if (strcmp(path, ".") == 0) return 0;
    if (strcmp(path, "\\") == 0 || strcmp(path, "/") == 0) {
        archive->CurrentDir = archive->RootDir;
        return 0;
    }
    if (strcmp(path, "..") == 0) {
        if (archive->CurrentDir.ParentOffset == QVA_NO_PARENT) return -1;
        return GetQvaDir(&archive->Tables, archive->CurrentDir.ParentOffset, &archive->CurrentDir);
    }
    QVA_SEARCH_NAME name;
    QVA_DIR_INFO dir = archive->CurrentDir;
    memset(&name, 0, sizeof(name));
    int result = WalkDirectories(archive, &dir, path, 0, nullptr, &name);
    if (lastName) *lastName = name;
    if (result == 0 || !restoreOnFail) archive->CurrentDir = dir;
    return result;
}

//------------------------------------------------------------------------------------------------
// Streams
//------------------------------------------------------------------------------------------------

int OpenArchiveStream(QVA_STREAM *stream, QVA_ARCHIVE *archive, const char *innerPath, int useCache, int asyncRead)
{
    memset(stream, 0, sizeof(*stream));
    if (!archive->IsOpen) return -1;
    CompleteArchiveLoad(archive);
    stream->Archive = archive;
    stream->AsyncRead = asyncRead ? 1 : 0;
    if (FindArchiveFile(archive, nullptr, innerPath, &stream->Entry) != 0) return -1;
    if (!archive->MemoryMode) {
        // Each stream has its own file handle and position. A compressed file is read whole while
        // it opens, so its plain stream never reads asynchronously.
        int plainAsync = stream->AsyncRead && !stream->Entry.IsCompressed;
        stream->FileStream = Plain()->StreamOpen(archive->ArchivePath, useCache, 1, plainAsync);
        if (!stream->FileStream) {
            memset(stream, 0, sizeof(*stream));
            return -1;
        }
    }
    if (stream->Entry.IsCompressed && OpenCompressedFile(stream) != 0) {
        ReleaseStreamParts(stream);
        return -1;
    }
    return 0;
}

int CloseArchiveStream(QVA_STREAM *stream)
{
    WaitArchiveStream(stream);
    ReleaseStreamParts(stream);
    return 0;
}

uint64_t ReadArchiveStream(QVA_STREAM *stream, void *buffer, uint64_t size)
{
    WaitArchiveStream(stream);
    if (stream->EndFlag) return 0;
    uint64_t dataSize = stream->Entry.DataSize;
    if (stream->Position >= dataSize) {
        stream->EndFlag = 1;
        return 0;
    }
    uint64_t n = dataSize - stream->Position;
    if (n > size) n = size;
    if (n > SIZE_MAX) n = SIZE_MAX;
    if (n == 0) return 0;
    if (stream->Expanded) {
        memcpy(buffer, stream->Expanded + stream->Position, (size_t)n);
    } else if (stream->Archive->MemoryMode) {
        memcpy(buffer, stream->Archive->Image + StoredOffset(stream) + stream->Position, (size_t)n);
    } else {
        n = ReadStoredBytes(stream, (unsigned char *)buffer, stream->Position, n);
        if (n == 0) {
            // A file shorter than its table says: it ends here.
            stream->EndFlag = 1;
            return 0;
        }
    }
    stream->Position += n;
    stream->EndFlag = 0;
    return n;
}

int SeekArchiveStream(QVA_STREAM *stream, int64_t offset, int origin)
{
    WaitArchiveStream(stream);
    uint64_t dataSize = stream->Entry.DataSize;
    uint64_t base = origin == 1 ? stream->Position : origin == 2 ? dataSize : 0;
    if (base > dataSize) base = dataSize;
    uint64_t target;
    if (offset < 0) {
        uint64_t back = (uint64_t)(-(offset + 1)) + 1;    // |offset| without overflow at INT64_MIN
        target = back > base ? 0 : base - back;
    } else {
        uint64_t forward = (uint64_t)offset;
        target = forward > dataSize - base ? dataSize : base + forward;
    }
    stream->Position = target;
    stream->EndFlag = 0;
    return 0;
}

int64_t TellArchiveStream(QVA_STREAM *stream)
{
    WaitArchiveStream(stream);
    return (int64_t)stream->Position;
}

int IsArchiveStreamAtEnd(QVA_STREAM *stream)
{
    WaitArchiveStream(stream);
    return stream->EndFlag ? -1 : 0;
}

int IsArchiveStreamIdle(QVA_STREAM *stream)
{
    if (!stream->ReadPending) return 1;
    if (Plain()->StreamIsIdle(stream->FileStream) == 0) return 0;
    uint64_t offsetInFile = stream->ReadFilePos - StoredOffset(stream);
    ApplyQvaKey(stream->ReadDest, stream->ReadLength, KeyPositionAt(stream, offsetInFile), &stream->Archive->Key);
    stream->ReadPending = 0;
    return 1;
}

//------------------------------------------------------------------------------------------------
// Searches
//------------------------------------------------------------------------------------------------

int StartArchiveFind(QVA_FIND *find, QVA_ARCHIVE *archive, const char *innerPattern, FIND_ENTRY_INFO *info)
{
    memset(find, 0, sizeof(*find));
    if (!archive->IsOpen || !innerPattern) return -1;
    CompleteArchiveLoad(archive);
    const char *namePart = FindNamePart(innerPattern);
    size_t nameLength = strlen(namePart), dirLength = (size_t)(namePart - innerPattern);
    if (nameLength >= sizeof(find->Pattern) || dirLength >= ARCHIVE_PATH_SIZE) return -1;
    find->Archive = archive;
    find->Dir = archive->RootDir;
    memcpy(find->Pattern, namePart, nameLength + 1);
    UpperArchiveText(find->Pattern, nameLength, archive->Tables.Header.CharSet);
    if (dirLength > 0) {
        char dirPath[ARCHIVE_PATH_SIZE];
        QVA_SEARCH_NAME name;
        memcpy(dirPath, innerPattern, dirLength);
        dirPath[dirLength] = '\0';
        if (WalkDirectories(archive, &find->Dir, dirPath, 0, nullptr, &name) != 0) return -1;
    }
    return FindNextMatch(find, info);
}

int ContinueArchiveFind(QVA_FIND *find, FIND_ENTRY_INFO *info)
{
    if (!find->Archive) return -1;
    return FindNextMatch(find, info);
}

int MatchArchivePattern(const char *pattern, size_t patternLength, const char *name, size_t nameLength, int charSet)
{
    size_t p = 0, s = 0;
    for (;;) {
        if (p == patternLength && s == nameLength) return 1;
        if (p == patternLength) return 0;
        unsigned char c = (unsigned char)pattern[p];
        if (c == '*') {
            while (p < patternLength && pattern[p] == '*') p++;
            if (p == patternLength) return 1;
            // No backtracking: the first occurrence of the byte after the stars is taken.
            while (s < nameLength && name[s] != pattern[p]) s++;
            if (s == nameLength) return 0;
            p++;
            s++;
        } else if (p + 1 < patternLength && IsLeadByte(c, charSet)) {
            if (s + 1 >= nameLength || name[s] != pattern[p] || name[s + 1] != pattern[p + 1]) return 0;
            p += 2;
            s += 2;
        } else {
            if (s == nameLength || (c != '?' && name[s] != pattern[p])) return 0;
            p++;
            s++;
        }
        // A pattern and a name that do not end together never match ("A*" does not match "A").
        if ((p == patternLength) != (s == nameLength)) return 0;
    }
}
