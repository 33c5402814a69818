// QvArchiveAccess: QVA archives read as folders.
//
// Owns the module state: the settings, the archive lock, the open-archive table (an archive stays
// open after its last stream until a purge), the last-archive cache, the stream and search tables
// whose handles the archive-aware FILE_ACCESS_TABLE gives out, the path resolver that finds the
// outermost archive on a path, and the public archive functions. The contents of one archive are
// QvArchiveStream's. Uses the plain table of QvFile, QvArchive_, QvMemory, QvText, QvLog.
#include "QvArchiveAccess.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "QvLog.h"
#include "QvMemory.h"
#include "QvText.h"

namespace {

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct ARCHIVE_SLOT {
    int RefCount;
    int IsUserImage;    // opened by OpenArchiveImage: never found by path, never purged
    int Serial;         // part of a caller image's number
    QVA_ARCHIVE Archive;
    char Path[ARCHIVE_PATH_SIZE];   // upper-cased, the key of the table (empty for caller images)
};

struct STREAM_SLOT {
    int IsArchive;
    STREAM_HANDLE PlainStream;
    int ArchiveIndex;
    QVA_STREAM Stream;
};

struct FIND_SLOT {
    int IsArchive;
    int ArchiveIndex;
    FIND_HANDLE PlainFind;
    QVA_FIND Find;
};

struct ARCHIVE_SETTINGS {
    char Extension[ARCHIVE_EXTENSION_SIZE];   // upper-cased; empty: "QVA"
    char KeyString[QVA_KEY_SIZE + 1];         // only the first 12 bytes make the key
    int HasKeyString;
    int PlainFileFirst;
    int LoadToMemory;
};

// The archive the resolver found last: paths under Path minus its extension skip the walk.
struct LAST_ARCHIVE {
    char Path[ARCHIVE_PATH_SIZE];
    size_t PrefixLength;    // 0: nothing cached
    int Index;
};

struct ARCHIVE_MODULE {
    int Initialized;
    ARCHIVE_SLOT *Archives[ARCHIVE_TABLE_SIZE];
    int ArchiveCount;
    int ImageSerial;
    // Read without the lock by the per-stream functions: a slot changes only while its handle is
    // not in use, and a handle whose open or close is in progress points at the reserved record.
    std::atomic<STREAM_SLOT *> Streams[STREAM_TABLE_SIZE];
    int StreamCount;
    int StreamFreeHint;     // no free slot lies below it
    std::atomic<FIND_SLOT *> Finds[FIND_TABLE_SIZE];
    int FindCount;
    ARCHIVE_SETTINGS Settings;
    LAST_ARCHIVE Last;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

ARCHIVE_MODULE Module;
STREAM_SLOT ReservedStream;
FIND_SLOT ReservedFind;

#define FIND_HANDLE_BITS ((FIND_HANDLE)0xE0000000u)
#define FIND_INDEX_MASK ((FIND_HANDLE)0x0FFFFFFFu)

const char DefaultExtension[] = "QVA";

// The lock lives for the whole process, made on first use (thread-safe), so that a stream opened
// on a load thread before InitializeArchives or after TerminateArchives still has a lock.
TRACED_LOCK *ArchiveLock(void)
{
    struct HOLDER {
        TRACED_LOCK Lock;
        HOLDER() { InitializeTracedLock(&Lock); }
    };
    static HOLDER holder;
    return &holder.Lock;
}

#define LOCK_ARCHIVES() EnterTracedLock(ArchiveLock(), __FILE__, __LINE__)
#define UNLOCK_ARCHIVES() LeaveTracedLock(ArchiveLock())

//------------------------------------------------------------------------------------------------
// Internal functions: paths
//------------------------------------------------------------------------------------------------

int IsSeparator(char c) { return c == '\\' || c == '/'; }

// The current directory of the plain table (QV_PATH_SIZE bytes at most). 0 / -1.
int GetPlainCurrentDir(char *out)
{
    const FILE_ACCESS_TABLE *plain = GetPlainFileAccessTable();
    char buffer[ARCHIVE_PATH_SIZE];
    memset(buffer, 0, sizeof(buffer));
    if (!plain || plain->DirGetCurrent(buffer) != 0 || buffer[0] == '\0') return -1;
    size_t length = strnlen(buffer, QV_PATH_SIZE);
    if (length >= QV_PATH_SIZE) return -1;
    memcpy(out, buffer, length + 1);
    return 0;
}

// The length of the root of a normalised path: "C:" or "\\SERVER\SHARE" (or the server alone).
size_t GetRootLength(const char *full, int charSet)
{
    if (full[0] == '\\' && full[1] == '\\') {
        size_t i = 2;
        for (int part = 0; part < 2; part++) {
            if (part == 1) {
                if (full[i] != '\\') break;
                i++;
            }
            while (full[i] != '\0' && full[i] != '\\') i += GetCharLength(full + i, charSet);
        }
        return i;
    }
    return full[0] != '\0' && full[1] == ':' ? 2 : 0;
}

// Appends "\\" + component to out (length *used of outSize) upper-cased, or resolves "." / "..".
int AppendComponent(char *out, size_t *used, size_t outSize, size_t rootLength, const char *component,
                    size_t length, int charSet)
{
    if (length == 1 && component[0] == '.') return 0;
    if (length == 2 && component[0] == '.' && component[1] == '.') {
        // Back to the last separator after the root, found walking forward (a trail byte may be 0x5C).
        size_t cut = *used, i = rootLength;
        while (i < *used) {
            if (out[i] == '\\') cut = i;
            i += GetCharLength(out + i, charSet);
        }
        if (cut < *used && cut >= rootLength) *used = cut;
        out[*used] = '\0';
        return 0;
    }
    if (*used + 1 + length >= outSize) return -1;
    out[(*used)++] = '\\';
    memcpy(out + *used, component, length);
    UpperArchiveText(out + *used, length, charSet);
    *used += length;
    out[*used] = '\0';
    return 0;
}

// Makes the search-able key of an archive path's candidate: prefix + "." + extension.
int MakeCandidate(char *out, const char *full, size_t prefixLength)
{
    const char *extension = Module.Settings.Extension[0] ? Module.Settings.Extension : DefaultExtension;
    size_t extensionLength = strlen(extension);
    if (prefixLength + 1 + extensionLength >= ARCHIVE_PATH_SIZE) return -1;
    memcpy(out, full, prefixLength);
    out[prefixLength] = '.';
    memcpy(out + prefixLength + 1, extension, extensionLength + 1);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: archive table (the lock is held)
//------------------------------------------------------------------------------------------------

ARCHIVE_SLOT *GetArchiveSlot(int index)
{
    return index >= 0 && index < ARCHIVE_TABLE_SIZE ? Module.Archives[index] : nullptr;
}

int TakeFreeArchiveIndex(void)
{
    for (int i = 0; i < ARCHIVE_TABLE_SIZE; i++) {
        if (!Module.Archives[i]) return i;
    }
    return -1;
}

void FreeArchiveSlot(int index, int restoreImage)
{
    ARCHIVE_SLOT *slot = Module.Archives[index];
    if (slot->IsUserImage && !restoreImage) {
        // Let go of the caller's image without writing to it.
        slot->Archive.UserImage = 0;
        slot->Archive.Image = nullptr;
    }
    CloseArchive(&slot->Archive);
    MemFree(slot);
    Module.Archives[index] = nullptr;
    Module.ArchiveCount--;
    if (Module.Last.PrefixLength && Module.Last.Index == index) Module.Last.PrefixLength = 0;
}

const char *GetKeyString(void)
{
    return Module.Settings.HasKeyString ? Module.Settings.KeyString : nullptr;
}

// Opens the archive of slot: whole into memory when asked (on demand when that cannot be done).
int OpenSlotArchive(ARCHIVE_SLOT *slot, const char *path, int loadToMemory)
{
    if (loadToMemory && LoadArchiveFile(&slot->Archive, path, GetKeyString(), 0) == 0) return 0;
    return OpenArchiveFile(&slot->Archive, path, GetKeyString());
}

// The fast path of the resolver: the archive found last, when full lies under it.
int FindCachedArchive(const char *full, int *index, size_t *prefixLength)
{
    size_t length = Module.Last.PrefixLength;
    if (length == 0 || strncmp(full, Module.Last.Path, length) != 0 || full[length] != '\\') return -1;
    *index = AcquireArchive(Module.Last.Index, Module.Last.Path, Module.Settings.LoadToMemory);
    if (*index < 0) {
        Module.Last.PrefixLength = 0;
        return -1;
    }
    *prefixLength = length;
    return 0;
}

// The slow path: every directory component after the root, outermost first; the last component
// names the file itself and is never tried.
int WalkForArchive(const char *full, int *index, size_t *prefixLength)
{
    int charSet = GetCharSet();
    size_t i = GetRootLength(full, charSet);
    char candidate[ARCHIVE_PATH_SIZE];
    while (full[i] == '\\') {
        size_t end = i + 1;
        while (full[end] != '\0' && full[end] != '\\') end += GetCharLength(full + end, charSet);
        if (full[end] == '\0' || end == i + 1) return -1;
        if (MakeCandidate(candidate, full, end) != 0) return -1;
        *index = AcquireArchive(-1, candidate, Module.Settings.LoadToMemory);
        if (*index >= 0) {
            CopyText(Module.Last.Path, candidate);
            Module.Last.PrefixLength = end;
            Module.Last.Index = *index;
            *prefixLength = end;
            return 0;
        }
        i = end;
    }
    return -1;
}

//------------------------------------------------------------------------------------------------
// Internal functions: streams and searches
//------------------------------------------------------------------------------------------------

// The lowest free stream slot, marked reserved; -1 (logged) when the table is full.
int ReserveStreamSlot(int *plainFileFirst)
{
    LOCK_ARCHIVES();
    *plainFileFirst = Module.Settings.PlainFileFirst;
    int index = -1;
    if (Module.StreamCount < STREAM_TABLE_SIZE) {
        for (int i = Module.StreamFreeHint; i < STREAM_TABLE_SIZE; i++) {
            if (!Module.Streams[i].load(std::memory_order_relaxed)) {
                index = i;
                break;
            }
        }
    }
    if (index >= 0) {
        Module.Streams[index].store(&ReservedStream, std::memory_order_release);
        Module.StreamCount++;
        Module.StreamFreeHint = index + 1;
    }
    UNLOCK_ARCHIVES();
    if (index < 0) WriteLog("同時に開けるファイルの数が限界を超えました\n");
    return index;
}

// Gives a reserved slot its record (null: frees the slot again).
void SettleStreamSlot(int index, STREAM_SLOT *slot)
{
    LOCK_ARCHIVES();
    Module.Streams[index].store(slot, std::memory_order_release);
    if (!slot) {
        Module.StreamCount--;
        if (index < Module.StreamFreeHint) Module.StreamFreeHint = index;
    }
    UNLOCK_ARCHIVES();
}

STREAM_SLOT *GetStreamSlot(STREAM_HANDLE handle, int *index)
{
    if ((handle & ~ARCHIVE_STREAM_INDEX_MASK) != ARCHIVE_STREAM_HANDLE_BITS) return nullptr;
    STREAM_HANDLE slotIndex = handle & ARCHIVE_STREAM_INDEX_MASK;
    if (slotIndex >= STREAM_TABLE_SIZE) return nullptr;
    STREAM_SLOT *slot = Module.Streams[slotIndex].load(std::memory_order_acquire);
    if (index) *index = (int)slotIndex;
    return slot == &ReservedStream ? nullptr : slot;
}

QVA_ARCHIVE *GetArchiveOf(int archiveIndex)
{
    LOCK_ARCHIVES();
    QVA_ARCHIVE *archive = &Module.Archives[archiveIndex]->Archive;
    UNLOCK_ARCHIVES();
    return archive;
}

// 1 opened inside an archive, 0 an archive lies on the path but the file could not be opened
// from it, -1 no archive on the path.
int OpenThroughArchive(STREAM_SLOT *slot, const char *path, int useCache, int asyncRead)
{
    char inner[ARCHIVE_PATH_SIZE];
    int archiveIndex;
    if (ResolveArchivePath(path, nullptr, &archiveIndex, inner) != 0) return -1;
    if (OpenArchiveStream(&slot->Stream, GetArchiveOf(archiveIndex), inner, useCache, asyncRead) != 0) {
        ReleaseArchive(archiveIndex);
        return 0;
    }
    slot->IsArchive = 1;
    slot->ArchiveIndex = archiveIndex;
    return 1;
}

int OpenPlain(STREAM_SLOT *slot, const char *path, int useCache, int asyncRead)
{
    slot->PlainStream = GetPlainFileAccessTable()->StreamOpen(path, useCache, 1, asyncRead);
    return slot->PlainStream ? 0 : -1;
}

void CloseStreamSlot(STREAM_SLOT *slot)
{
    if (slot->IsArchive) {
        CloseArchiveStream(&slot->Stream);
        ReleaseArchive(slot->ArchiveIndex);
    } else {
        GetPlainFileAccessTable()->StreamClose(slot->PlainStream);
    }
    MemFree(slot);
}

int ReserveFindSlot(void)
{
    LOCK_ARCHIVES();
    int index = -1;
    for (int i = 0; i < FIND_TABLE_SIZE && Module.FindCount < FIND_TABLE_SIZE; i++) {
        if (!Module.Finds[i].load(std::memory_order_relaxed)) {
            index = i;
            Module.Finds[i].store(&ReservedFind, std::memory_order_release);
            Module.FindCount++;
            break;
        }
    }
    UNLOCK_ARCHIVES();
    if (index < 0) WriteLog("同時に行える検索の数が限界を超えました\n");
    return index;
}

void SettleFindSlot(int index, FIND_SLOT *slot)
{
    LOCK_ARCHIVES();
    Module.Finds[index].store(slot, std::memory_order_release);
    if (!slot) Module.FindCount--;
    UNLOCK_ARCHIVES();
}

FIND_SLOT *GetFindSlot(FIND_HANDLE handle, int *index)
{
    if ((handle & ~FIND_INDEX_MASK) != FIND_HANDLE_BITS) return nullptr;
    FIND_HANDLE slotIndex = handle & FIND_INDEX_MASK;
    if (slotIndex >= FIND_TABLE_SIZE) return nullptr;
    FIND_SLOT *slot = Module.Finds[slotIndex].load(std::memory_order_acquire);
    if (index) *index = (int)slotIndex;
    return slot == &ReservedFind ? nullptr : slot;
}

void CloseFindSlot(FIND_SLOT *slot)
{
    if (slot->IsArchive) {
        ReleaseArchive(slot->ArchiveIndex);
    } else {
        GetPlainFileAccessTable()->DirFindClose(slot->PlainFind);
    }
    MemFree(slot);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the archive-aware table
//------------------------------------------------------------------------------------------------

STREAM_HANDLE ArchiveStreamOpen(const char *path, int useCache, int blockFlag, int asyncRead)
{
    (void)blockFlag;
    if (!path || !GetPlainFileAccessTable()) return 0;
    int plainFileFirst;
    int index = ReserveStreamSlot(&plainFileFirst);
    if (index < 0) return 0;
    STREAM_SLOT *slot = (STREAM_SLOT *)MemCalloc((int)sizeof(STREAM_SLOT), __FILE__, __LINE__);
    if (!slot) {
        SettleStreamSlot(index, nullptr);
        WriteLog("ファイルの情報を格納するメモリの確保に失敗しました\n");
        return 0;
    }
    int opened;
    if (plainFileFirst) {
        opened = OpenPlain(slot, path, useCache, asyncRead) == 0 || OpenThroughArchive(slot, path, useCache, asyncRead) == 1;
    } else {
        int result = OpenThroughArchive(slot, path, useCache, asyncRead);
        // A file missing from the archive on its path is missing: the plain file is not tried.
        opened = result == 1 || (result < 0 && OpenPlain(slot, path, useCache, asyncRead) == 0);
    }
    if (!opened) {
        MemFree(slot);
        SettleStreamSlot(index, nullptr);
        return 0;
    }
    SettleStreamSlot(index, slot);
    return (STREAM_HANDLE)index | ARCHIVE_STREAM_HANDLE_BITS;
}

int ArchiveStreamClose(STREAM_HANDLE handle)
{
    int index;
    LOCK_ARCHIVES();
    STREAM_SLOT *slot = GetStreamSlot(handle, &index);
    if (slot) Module.Streams[index].store(&ReservedStream, std::memory_order_release);
    UNLOCK_ARCHIVES();
    if (!slot) return -1;
    CloseStreamSlot(slot);
    SettleStreamSlot(index, nullptr);
    return 0;
}

int64_t ArchiveStreamTell(STREAM_HANDLE handle)
{
    STREAM_SLOT *slot = GetStreamSlot(handle, nullptr);
    if (!slot) return -1;
    if (slot->IsArchive) return TellArchiveStream(&slot->Stream);
    return GetPlainFileAccessTable()->StreamTell(slot->PlainStream);
}

int ArchiveStreamSeek(STREAM_HANDLE handle, int64_t offset, int origin)
{
    STREAM_SLOT *slot = GetStreamSlot(handle, nullptr);
    if (!slot) return -1;
    if (slot->IsArchive) return SeekArchiveStream(&slot->Stream, offset, origin);
    return GetPlainFileAccessTable()->StreamSeek(slot->PlainStream, offset, origin);
}

size_t ArchiveStreamRead(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE handle)
{
    STREAM_SLOT *slot = GetStreamSlot(handle, nullptr);
    if (!slot || !buffer) return 0;
    if (!slot->IsArchive) return GetPlainFileAccessTable()->StreamRead(buffer, elementSize, count, slot->PlainStream);
    if (elementSize == 0) return 0;
    // The byte count in 64 bits, saturated: a product past the file's end only clamps to it.
    uint64_t bytes = (uint64_t)count > UINT64_MAX / elementSize ? UINT64_MAX : (uint64_t)elementSize * count;
    return (size_t)(ReadArchiveStream(&slot->Stream, buffer, bytes) / elementSize);
}

int ArchiveStreamAtEnd(STREAM_HANDLE handle)
{
    STREAM_SLOT *slot = GetStreamSlot(handle, nullptr);
    if (!slot) return -1;
    if (slot->IsArchive) return IsArchiveStreamAtEnd(&slot->Stream);
    return GetPlainFileAccessTable()->StreamAtEnd(slot->PlainStream) != 0 ? -1 : 0;
}

int ArchiveStreamIsIdle(STREAM_HANDLE handle)
{
    STREAM_SLOT *slot = GetStreamSlot(handle, nullptr);
    if (!slot) return -1;
    if (slot->IsArchive) return IsArchiveStreamIdle(&slot->Stream);
    return GetPlainFileAccessTable()->StreamIsIdle(slot->PlainStream);
}

int ArchiveDirSetCurrent(const char *path)
{
    const FILE_ACCESS_TABLE *plain = GetPlainFileAccessTable();
    if (!plain || !path) return -1;
    return plain->DirSetCurrent(path) == 0 ? 0 : -1;
}

int ArchiveDirGetCurrent(char *buffer)
{
    char current[ARCHIVE_PATH_SIZE];
    if (!buffer) return -1;
    if (GetPlainCurrentDir(current) != 0) {
        buffer[0] = '\0';
        return -1;
    }
    CopyText(buffer, current);
    return 0;
}

FIND_HANDLE ArchiveDirFindFirst(const char *pattern, FIND_ENTRY_INFO *info)
{
    const FILE_ACCESS_TABLE *plain = GetPlainFileAccessTable();
    if (!pattern || !plain) return QV_FIND_FAILED;
    int index = ReserveFindSlot();
    if (index < 0) return QV_FIND_FAILED;
    FIND_SLOT *slot = (FIND_SLOT *)MemCalloc((int)sizeof(FIND_SLOT), __FILE__, __LINE__);
    int found = -1;
    if (slot) {
        char inner[ARCHIVE_PATH_SIZE];
        if (ResolveArchivePath(pattern, nullptr, &slot->ArchiveIndex, inner) == 0) {
            slot->IsArchive = 1;
            found = StartArchiveFind(&slot->Find, GetArchiveOf(slot->ArchiveIndex), inner, info);
            if (found != 0) ReleaseArchive(slot->ArchiveIndex);
        } else {
            slot->PlainFind = plain->DirFindFirst(pattern, info);
            found = slot->PlainFind == QV_FIND_FAILED ? -1 : 0;
        }
    }
    if (found != 0) {
        MemFree(slot);
        SettleFindSlot(index, nullptr);
        return QV_FIND_FAILED;
    }
    SettleFindSlot(index, slot);
    return (FIND_HANDLE)index | FIND_HANDLE_BITS;
}

int ArchiveDirFindNext(FIND_HANDLE search, FIND_ENTRY_INFO *info)
{
    FIND_SLOT *slot = GetFindSlot(search, nullptr);
    if (!slot) return -1;
    if (slot->IsArchive) return ContinueArchiveFind(&slot->Find, info);
    return GetPlainFileAccessTable()->DirFindNext(slot->PlainFind, info) == 0 ? 0 : -1;
}

int ArchiveDirFindClose(FIND_HANDLE search)
{
    int index;
    LOCK_ARCHIVES();
    FIND_SLOT *slot = GetFindSlot(search, &index);
    if (slot) Module.Finds[index].store(&ReservedFind, std::memory_order_release);
    UNLOCK_ARCHIVES();
    if (!slot) return -1;
    CloseFindSlot(slot);
    SettleFindSlot(index, nullptr);
    return 0;
}

const FILE_ACCESS_TABLE ArchiveFileAccessTable = {
    ArchiveStreamOpen,    ArchiveStreamClose,    ArchiveStreamTell,   ArchiveStreamSeek,
    ArchiveStreamRead,    ArchiveStreamAtEnd,    ArchiveStreamIsIdle, ArchiveDirSetCurrent,
    ArchiveDirGetCurrent, ArchiveDirFindFirst,   ArchiveDirFindNext,  ArchiveDirFindClose,
};

// Closes every stream and search still open (at the module's end).
void CloseEverything(void)
{
    for (int i = 0; i < STREAM_TABLE_SIZE; i++) {
        STREAM_SLOT *slot = Module.Streams[i].exchange(nullptr);
        if (slot && slot != &ReservedStream) CloseStreamSlot(slot);
    }
    Module.StreamCount = 0;
    Module.StreamFreeHint = 0;
    for (int i = 0; i < FIND_TABLE_SIZE; i++) {
        FIND_SLOT *slot = Module.Finds[i].exchange(nullptr);
        if (slot && slot != &ReservedFind) CloseFindSlot(slot);
    }
    Module.FindCount = 0;
}

// A caller image's slot by its number: (serial << 16) | index.
ARCHIVE_SLOT *GetImageSlot(int number)
{
    if (number < 0) return nullptr;
    ARCHIVE_SLOT *slot = GetArchiveSlot(number & 0xFFFF);
    return slot && slot->IsUserImage && slot->Serial == (number >> 16) ? slot : nullptr;
}

// 1 when size bytes at image share a byte with a caller image that is open (the lock is held).
// Such memory is unscrambled already: a second open would unscramble it again, for both opens.
int OverlapsOpenImage(const void *image, size_t size)
{
    uintptr_t start = (uintptr_t)image;
    uintptr_t end = size > UINTPTR_MAX - start ? UINTPTR_MAX : start + size;
    for (int i = 0; i < ARCHIVE_TABLE_SIZE; i++) {
        const ARCHIVE_SLOT *slot = Module.Archives[i];
        if (!slot || !slot->IsUserImage || !slot->Archive.Image) continue;
        uintptr_t openStart = (uintptr_t)slot->Archive.Image;
        uintptr_t openEnd = openStart + (uintptr_t)slot->Archive.ImageSize;
        if (start < openEnd && openStart < end) return 1;
    }
    return 0;
}

}  // namespace

//------------------------------------------------------------------------------------------------
// Module
//------------------------------------------------------------------------------------------------

// The tables need no start: they are zero at start, and the lock is made on first use. So a stream
// opened before InitializeArchives works; Initialize and Terminate only pair up the module's life.
int InitializeArchives(void)
{
    SetArchiveFileAccessTable(&ArchiveFileAccessTable);
    LOCK_ARCHIVES();
    int result = -1;
    if (!Module.Initialized) {
        PurgeArchives();
        Module.Initialized = 1;
        result = 0;
    }
    UNLOCK_ARCHIVES();
    return result;
}

int TerminateArchives(void)
{
    LOCK_ARCHIVES();
    int result = -1;
    if (Module.Initialized) {
        CloseEverything();
        // A caller image still open is let go without touching its bytes: its memory may be gone.
        for (int i = 0; i < ARCHIVE_TABLE_SIZE; i++) {
            if (Module.Archives[i]) FreeArchiveSlot(i, 0);
        }
        Module.Last.PrefixLength = 0;
        Module.Initialized = 0;
        result = 0;
    }
    UNLOCK_ARCHIVES();
    return result;
}

const FILE_ACCESS_TABLE *GetArchiveFileAccessTable(void) { return &ArchiveFileAccessTable; }

//------------------------------------------------------------------------------------------------
// Paths and the archive table
//------------------------------------------------------------------------------------------------

int NormalizeArchivePath(const char *path, char *out, size_t outSize)
{
    int charSet = GetCharSet();
    size_t used = 0, rootLength = 0;
    int uncParts = -1;    // components still to take into a UNC root
    if (!path || outSize < 4) return -1;
    if (IsSeparator(path[0]) && path[1] == path[0]) {
        out[used++] = '\\';
        path += 2;
        uncParts = 2;
        rootLength = 1;
    } else if (path[0] != '\0' && path[1] == ':') {
        out[used++] = path[0] >= 'a' && path[0] <= 'z' ? (char)(path[0] - 'a' + 'A') : path[0];
        out[used++] = ':';
        path += path[2] == '\\' ? 3 : 2;
        rootLength = 2;
    } else {
        char base[ARCHIVE_PATH_SIZE];
        if (GetPlainCurrentDir(base) != 0) return -1;
        used = strlen(base);
        if (used > 0 && EndsWithBackslash(base, charSet)) used--;
        if (used + 1 >= outSize) return -1;
        memcpy(out, base, used);
        out[used] = '\0';
        UpperArchiveText(out, used, charSet);
        rootLength = GetRootLength(out, charSet);
        if (IsSeparator(path[0])) {
            used = rootLength;    // "\A": on the current directory's drive (or share)
            path++;
        }
    }
    out[used] = '\0';
    while (*path != '\0') {
        size_t length = 0;
        while (path[length] != '\0' && !IsSeparator(path[length])) length += GetCharLength(path + length, charSet);
        if (length > 0) {
            if (AppendComponent(out, &used, outSize, rootLength, path, length, charSet) != 0) return -1;
            if (uncParts > 0 && --uncParts == 0) rootLength = used;
        }
        path += length;
        if (*path != '\0') path++;
    }
    if (uncParts > 0) rootLength = used;
    if (used == 0 || (rootLength == 2 && used == 2 && out[1] == ':')) {
        // A bare drive is its root.
        if (used + 2 > outSize) return -1;
        out[used++] = '\\';
        out[used] = '\0';
    }
    return 0;
}

int ResolveArchivePath(const char *path, char *archivePath, int *archiveIndex, char *innerPath)
{
    char full[ARCHIVE_PATH_SIZE];
    if (!path || NormalizeArchivePath(path, full, sizeof(full)) != 0) return -1;
    LOCK_ARCHIVES();
    int index;
    size_t prefixLength;
    int result = FindCachedArchive(full, &index, &prefixLength);
    if (result != 0) result = WalkForArchive(full, &index, &prefixLength);
    if (result == 0) {
        if (archiveIndex) *archiveIndex = index;
        if (archivePath) CopyText(archivePath, Module.Archives[index]->Path);
        if (innerPath) CopyText(innerPath, full + prefixLength + 1);
    }
    UNLOCK_ARCHIVES();
    return result;
}

int AcquireArchive(int hintIndex, const char *archivePath, int loadToMemory)
{
    if (!archivePath || strlen(archivePath) >= ARCHIVE_PATH_SIZE || archivePath[0] == '\0') return -1;
    LOCK_ARCHIVES();
    int index = -1;
    ARCHIVE_SLOT *hint = GetArchiveSlot(hintIndex);
    if (hint && !hint->IsUserImage && strcmp(hint->Path, archivePath) == 0) index = hintIndex;
    for (int i = 0; index < 0 && i < ARCHIVE_TABLE_SIZE; i++) {
        ARCHIVE_SLOT *slot = Module.Archives[i];
        if (slot && !slot->IsUserImage && strcmp(slot->Path, archivePath) == 0) index = i;
    }
    if (index >= 0) {
        Module.Archives[index]->RefCount++;
        UNLOCK_ARCHIVES();
        return index;
    }
    if (Module.ArchiveCount >= ARCHIVE_TABLE_SIZE) PurgeArchives();
    index = TakeFreeArchiveIndex();
    ARCHIVE_SLOT *slot = index >= 0 ? (ARCHIVE_SLOT *)MemCalloc((int)sizeof(ARCHIVE_SLOT), __FILE__, __LINE__) : nullptr;
    if (slot && OpenSlotArchive(slot, archivePath, loadToMemory) == 0) {
        slot->RefCount = 1;
        CopyText(slot->Path, archivePath);
        Module.Archives[index] = slot;
        Module.ArchiveCount++;
    } else {
        MemFree(slot);
        index = -1;
    }
    UNLOCK_ARCHIVES();
    return index;
}

void ReleaseArchive(int archiveIndex)
{
    LOCK_ARCHIVES();
    ARCHIVE_SLOT *slot = GetArchiveSlot(archiveIndex);
    if (slot && slot->RefCount > 0) slot->RefCount--;
    UNLOCK_ARCHIVES();
}

void PurgeArchives(void)
{
    LOCK_ARCHIVES();
    for (int i = 0; i < ARCHIVE_TABLE_SIZE; i++) {
        ARCHIVE_SLOT *slot = Module.Archives[i];
        if (slot && !slot->IsUserImage && slot->RefCount <= 0) FreeArchiveSlot(i, 1);
    }
    UNLOCK_ARCHIVES();
}

//------------------------------------------------------------------------------------------------
// Public functions: settings
//------------------------------------------------------------------------------------------------

int SetArchiveExtension(const char *extension)
{
    size_t length = extension ? strlen(extension) : 0;
    if (length >= ARCHIVE_EXTENSION_SIZE) return WriteLog("アーカイブの拡張子が長すぎます\n");
    for (size_t i = 0; i < length; i++) {
        if (IsSeparator(extension[i]) || extension[i] == ':') return WriteLog("アーカイブの拡張子に使えない文字があります\n");
    }
    LOCK_ARCHIVES();
    if (length) memcpy(Module.Settings.Extension, extension, length);
    Module.Settings.Extension[length] = '\0';
    UpperArchiveText(Module.Settings.Extension, length, GetCharSet());
    Module.Last.PrefixLength = 0;
    UNLOCK_ARCHIVES();
    return 0;
}

int SetArchiveKeyString(const char *keyString)
{
    LOCK_ARCHIVES();
    memset(Module.Settings.KeyString, 0, sizeof(Module.Settings.KeyString));
    Module.Settings.HasKeyString = keyString != nullptr;
    if (keyString) {
        size_t length = strnlen(keyString, QVA_KEY_SIZE);
        memcpy(Module.Settings.KeyString, keyString, length);
    }
    UNLOCK_ARCHIVES();
    return 0;
}

int SetArchivePlainFileFirst(int flag)
{
    LOCK_ARCHIVES();
    Module.Settings.PlainFileFirst = flag ? 1 : 0;
    UNLOCK_ARCHIVES();
    return 0;
}

int SetArchiveLoadToMemory(int flag)
{
    LOCK_ARCHIVES();
    Module.Settings.LoadToMemory = flag ? 1 : 0;
    UNLOCK_ARCHIVES();
    return 0;
}

int SetArchiveKeyRules(const ARCHIVE_KEY_RULES *rules)
{
    if (!rules) return SetQvaKeyRules(nullptr);
    QVA_KEY_RULES own;
    own.NoKeyByte = rules->NoKeyByte;
    own.FallbackByte = rules->FallbackByte;
    for (int i = 0; i < QVA_KEY_SIZE; i++) {
        own.Steps[i].First = rules->Steps[i].First;
        own.Steps[i].FirstArgument = rules->Steps[i].FirstArgument;
        own.Steps[i].Second = rules->Steps[i].Second;
        own.Steps[i].SecondArgument = rules->Steps[i].SecondArgument;
    }
    LOCK_ARCHIVES();
    int result = SetQvaKeyRules(&own);
    UNLOCK_ARCHIVES();
    return result == 0 ? 0 : WriteLog("アーカイブの鍵の規則が正しくありません\n");
}

int GetArchiveKeyRules(ARCHIVE_KEY_RULES *rules)
{
    if (!rules) return -1;
    QVA_KEY_RULES own;
    GetQvaKeyRules(&own);
    rules->NoKeyByte = own.NoKeyByte;
    rules->FallbackByte = own.FallbackByte;
    for (int i = 0; i < QVA_KEY_SIZE; i++) {
        rules->Steps[i].First = own.Steps[i].First;
        rules->Steps[i].FirstArgument = own.Steps[i].FirstArgument;
        rules->Steps[i].Second = own.Steps[i].Second;
        rules->Steps[i].SecondArgument = own.Steps[i].SecondArgument;
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: archive images of the application
//------------------------------------------------------------------------------------------------

int OpenArchiveImage(void *image, size_t size, const char *keyString)
{
    if (!image) return WriteLog("アーカイブイメージのアドレスが不正です\n");
    LOCK_ARCHIVES();
    if (OverlapsOpenImage(image, size)) {
        UNLOCK_ARCHIVES();
        return WriteLog("すでに開かれているアーカイブイメージと重なるメモリは開けません\n");
    }
    int index = TakeFreeArchiveIndex();
    if (index < 0) {
        PurgeArchives();
        index = TakeFreeArchiveIndex();
    }
    ARCHIVE_SLOT *slot = index >= 0 ? (ARCHIVE_SLOT *)MemCalloc((int)sizeof(ARCHIVE_SLOT), __FILE__, __LINE__) : nullptr;
    int number = -1;
    if (slot && OpenArchiveMemory(&slot->Archive, image, size, keyString) == 0) {
        Module.ImageSerial = Module.ImageSerial % 0x7FFF + 1;
        slot->RefCount = 1;
        slot->IsUserImage = 1;
        slot->Serial = Module.ImageSerial;
        Module.Archives[index] = slot;
        Module.ArchiveCount++;
        number = (slot->Serial << 16) | index;
    } else {
        MemFree(slot);
    }
    UNLOCK_ARCHIVES();
    return number >= 0 ? number : WriteLog("アーカイブイメージを開けませんでした\n");
}

int CloseArchiveImage(int archive)
{
    LOCK_ARCHIVES();
    ARCHIVE_SLOT *slot = GetImageSlot(archive);
    if (slot) FreeArchiveSlot(archive & 0xFFFF, 1);
    UNLOCK_ARCHIVES();
    return slot ? 0 : WriteLog("アーカイブイメージの番号が不正です\n");
}

int LocateArchiveImageFile(int archive, const char *path, size_t *offset, size_t *size)
{
    uint64_t fileOffset = 0, fileSize = 0;
    LOCK_ARCHIVES();
    ARCHIVE_SLOT *slot = GetImageSlot(archive);
    int result = slot && path ? LocateArchiveFile(&slot->Archive, path, &fileOffset, &fileSize) : -1;
    UNLOCK_ARCHIVES();
    if (!slot) return WriteLog("アーカイブイメージの番号が不正です\n");
    if (result != 0) return WriteLogFormat("アーカイブイメージに %s がないか、圧縮されています", path ? path : "(null)");
    if (offset) *offset = (size_t)fileOffset;
    if (size) *size = (size_t)fileSize;
    return 0;
}

int ReadArchiveImageFile(int archive, const char *path, void *buffer, int bufferSize)
{
    LOCK_ARCHIVES();
    ARCHIVE_SLOT *slot = GetImageSlot(archive);
    int64_t result = slot && path && bufferSize >= 0
                         ? ReadArchiveFile(&slot->Archive, path, buffer, (uint64_t)bufferSize) : -1;
    UNLOCK_ARCHIVES();
    if (!slot) return WriteLog("アーカイブイメージの番号が不正です\n");
    if (result < 0 || result > INT32_MAX) {
        return WriteLogFormat("アーカイブイメージの %s を読み込めませんでした", path ? path : "(null)");
    }
    return (int)result;
}
