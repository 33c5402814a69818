// QvFileWin: the Win32 back end of the file access layer, and the application's file handles.
//
// Owns WIN_FILE_STREAM, the twelve Win32 functions of the plain table, the file-access threads of
// threaded streams, the temporary write file and handle type 17 with the public file functions.
// A plain stream reads with ReadFile on the caller's thread. A threaded stream (useCache or
// asyncRead) has a thread of its own: it opens the file, reads ahead into the cache while the
// stream is left alone, and serves the asynchronous reads. With a cache, a small read that misses
// fills the cache, and reads that lie in the cache are copied on the caller's thread without
// waking the thread; a synchronous stream serves its misses and seeks on the caller's thread too,
// which waits for them anyway. Uses Win32, QvFile (the current table, memory streams, full paths),
// the library threads of QvSystemApi, QvHandle, QvMemory, QvText and the log.
#include "QvFileWin.h"

#include "../QvHandle.h"
#include "../QvLib.h"
#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvText.h"
#include "QvSystemApi.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// What a threaded stream asks of its thread.
enum {
    FILE_REQUEST_OPEN = 0,
    FILE_REQUEST_READ = 2,
    FILE_REQUEST_SEEK = 3,
    FILE_REQUEST_EXIT = 4,
};

// The part of a threaded stream its thread works on; its address is the thread's parameter. The
// owner writes the request fields only while DoneEvent is signalled, the thread only between
// RequestEvent and signalling DoneEvent. The cache fields are shared under CacheLock: the owner
// takes a read that lies wholly in the cache itself, without a round trip to the thread. A
// synchronous stream never posts reads or seeks: the owner serves them itself under FileLock,
// which keeps them apart from a read-ahead in progress (handing them over costs a thread switch
// and several waits each way, far more than the read the cache saves).
struct FILE_THREAD_BLOCK {
    THREAD_RECORD Record;       // first: the library thread's record
    HANDLE ThreadFile;          // opened by the thread; null until then
    HANDLE RequestEvent;        // manual reset
    HANDLE DoneEvent;           // manual reset, signalled while no request is pending
    HANDLE WakeEvent;           // auto reset, with a cache: the owner's nudge to a resting thread
    uint64_t FileSize;          // taken at open
    int RequestCode;
    int OpenFailed;
    char Path[QV_PATH_SIZE];
    unsigned char *ReadBuffer;
    uint64_t ReadPosition;
    uint64_t ReadSize;
    uint64_t ReadDone;          // what the last read request delivered
    uint64_t SeekPosition;
    // The cached bytes are Cache[CacheStart .. CacheStart + CacheFill), the file's bytes from
    // CachePosition on: a hit only moves CacheStart, the bytes move once per read-ahead. A hit only
    // takes bytes from the front; the read-ahead moves them and fills the room behind them; misses
    // and seeks start the cache afresh.
    CRITICAL_SECTION CacheLock; // initialised with Cache
    // Held by whoever reads ThreadFile outside a request or starts the cache afresh: the read-ahead
    // and the owner's own reads and seeks. Taken before CacheLock.
    CRITICAL_SECTION FileLock;  // initialised with Cache
    unsigned char *Cache;       // FILE_CACHE_SIZE bytes, null without a cache
    uint64_t CachePosition;
    uint32_t CacheStart;
    uint32_t CacheFill;
    int CacheAtEnd;             // read-ahead reached the end of the file: it waits for a move
    int Resting;                // under CacheLock: the thread sleeps until a request or a nudge
    LONG ReadAheads;            // reads ahead so far, for the diagnostics
};

// One stream of the Win32 back end; the stream handle is its address.
struct WIN_FILE_STREAM {
    HANDLE File;                // plain mode
    int UseThread;
    int UseCache;
    int AsyncRead;
    int EndFlag;
    int ReadPending;            // an asynchronous read whose outcome is not taken into account yet
    int RequestPosted;          // a request may still be running (DoneEvent not seen since)
    uint64_t Position;
    uint64_t Size;              // taken at open
    FILE_THREAD_BLOCK Thread;
};

//------------------------------------------------------------------------------------------------
// Internal functions: Win32 files
//------------------------------------------------------------------------------------------------

// ReadFile counts in a DWORD: larger reads go in pieces of this size.
#define FILE_READ_PIECE 0x40000000u

static WIN_FILE_STREAM *StreamOf(STREAM_HANDLE handle) { return reinterpret_cast<WIN_FILE_STREAM *>(handle); }

static HANDLE OpenFileForReading(const char *path)
{
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

static int TakeFileSize(HANDLE file, uint64_t *size)
{
    LARGE_INTEGER value;
    if (!GetFileSizeEx(file, &value)) return -1;
    *size = (uint64_t)value.QuadPart;
    return 0;
}

static int SetFilePosition(HANDLE file, uint64_t position)
{
    LARGE_INTEGER target;
    target.QuadPart = (LONGLONG)position;
    return SetFilePointerEx(file, target, nullptr, FILE_BEGIN) ? 0 : -1;
}

// Reads until size bytes are in or a piece comes back short or failed. The bytes read.
static uint64_t ReadFileBytes(HANDLE file, unsigned char *buffer, uint64_t size)
{
    uint64_t done = 0;
    while (done < size) {
        DWORD piece = size - done > FILE_READ_PIECE ? FILE_READ_PIECE : (DWORD)(size - done);
        DWORD got = 0;
        BOOL read = ReadFile(file, buffer + done, piece, &got, nullptr);
        done += got;
        if (!read || got < piece) break;
    }
    return done;
}

// The position a seek asks for; -1 when it lies before the start or cannot be represented.
static int ComputeSeekTarget(const WIN_FILE_STREAM *stream, int64_t offset, int origin, uint64_t *target)
{
    int64_t base;
    switch (origin) {
    case 0:
        *target = offset > 0 ? (uint64_t)offset : 0;
        return 0;
    case 1:
        base = (int64_t)stream->Position;
        break;
    case 2:
        base = (int64_t)stream->Size;
        break;
    default:
        *target = 0;
        return 0;
    }
    int64_t sum;
    if (__builtin_add_overflow(base, offset, &sum) || sum < 0) return -1;
    *target = (uint64_t)sum;
    return 0;
}

// The whole elements a read may deliver: none past the end, computed without a product that
// could overflow.
static size_t ClampReadCount(const WIN_FILE_STREAM *stream, size_t elementSize, size_t count)
{
    uint64_t whole = (stream->Size - stream->Position) / elementSize;
    return (uint64_t)count > whole ? (size_t)whole : count;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the file-access thread
//------------------------------------------------------------------------------------------------

// Under CacheLock. The end of the cached bytes stays where it is: the thread may be filling the
// room behind it.
static void DropCachedBytes(FILE_THREAD_BLOCK *block, uint32_t count)
{
    block->CacheStart += count;
    block->CacheFill -= count;
    block->CachePosition += count;
}

// Under CacheLock. The cached bytes from position on, at most count, are copied out and dropped
// with those before them. The bytes taken: 0 when position is not cached.
static uint32_t TakeFromCache(FILE_THREAD_BLOCK *block, uint64_t position, unsigned char *to, uint64_t count)
{
    if (position < block->CachePosition || position - block->CachePosition >= block->CacheFill) return 0;
    DropCachedBytes(block, (uint32_t)(position - block->CachePosition));
    uint32_t taken = count < block->CacheFill ? (uint32_t)count : block->CacheFill;
    CopyBytes(to, block->Cache + block->CacheStart, (int)taken);
    DropCachedBytes(block, taken);
    return taken;
}

// The owner's side: 1 when the count bytes at position are all in the cache and have been taken.
static int TakeCachedBytes(FILE_THREAD_BLOCK *block, uint64_t position, unsigned char *to, uint64_t count)
{
    EnterCriticalSection(&block->CacheLock);
    int hit = position >= block->CachePosition && position - block->CachePosition < block->CacheFill &&
              count <= block->CacheFill - (position - block->CachePosition);
    if (hit) TakeFromCache(block, position, to, count);
    LeaveCriticalSection(&block->CacheLock);
    return hit;
}

static void ResetCache(FILE_THREAD_BLOCK *block, uint64_t position)
{
    block->CachePosition = position;
    block->CacheStart = 0;
    block->CacheFill = 0;
    block->CacheAtEnd = position >= block->FileSize;
}

// Under CacheLock. While there is more to read, the thread wakes every 100 ms: the owner may have
// taken cached bytes meanwhile and made room. Once the end is cached it sleeps until the next
// request, or until the owner's own read or seek moves the cache away from the end.
static int CanReadAhead(const FILE_THREAD_BLOCK *block)
{
    return block->Cache != nullptr && block->ThreadFile != nullptr && !block->CacheAtEnd;
}

// Under FileLock. Reads the bytes from next on into the room behind the cached ones, which end
// at end.
static void ReadIntoRoom(FILE_THREAD_BLOCK *block, uint32_t end, uint64_t next)
{
    DWORD got = 0;
    InterlockedIncrement(&block->ReadAheads);
    if (SetFilePosition(block->ThreadFile, next) != 0 ||
        !ReadFile(block->ThreadFile, block->Cache + end, FILE_CACHE_SIZE - end, &got, nullptr)) {
        got = 0;
    }
    EnterCriticalSection(&block->CacheLock);
    block->CacheFill += got;
    // A read that brings nothing stops the read-ahead too, until a request or the owner moves it.
    if (got == 0 || next + got >= block->FileSize) block->CacheAtEnd = 1;
    LeaveCriticalSection(&block->CacheLock);
}

// Fills the cache's free room with the bytes that follow it: the cached bytes go to the front
// first (once per read-ahead, not per hit), then the file is read outside CacheLock into the room
// behind them, which the owner's hits never touch; FileLock keeps the owner's misses and seeks
// waiting meanwhile. The owner may have cached the end since the thread chose to wake.
static void ReadAhead(FILE_THREAD_BLOCK *block)
{
    EnterCriticalSection(&block->FileLock);
    EnterCriticalSection(&block->CacheLock);
    if (block->CacheStart > 0) {
        CopyBytes(block->Cache, block->Cache + block->CacheStart, (int)block->CacheFill);
        block->CacheStart = 0;
    }
    uint32_t end = block->CacheFill;
    uint64_t next = block->CachePosition + end;
    int room = !block->CacheAtEnd && end < FILE_CACHE_SIZE;
    LeaveCriticalSection(&block->CacheLock);
    if (room) ReadIntoRoom(block, end, next);
    LeaveCriticalSection(&block->FileLock);
}

// A small read that missed fills the whole cache from its position, so that the reads after it
// hit without waiting for the read-ahead. The bytes taken. Under CacheLock.
static uint64_t FillCacheAndTake(FILE_THREAD_BLOCK *block, uint64_t position, unsigned char *to, uint64_t count)
{
    ResetCache(block, position);
    uint64_t got = SetFilePosition(block->ThreadFile, position) == 0
                       ? ReadFileBytes(block->ThreadFile, block->Cache, FILE_CACHE_SIZE)
                       : 0;
    block->CacheFill = (uint32_t)got;
    if (got < FILE_CACHE_SIZE || position + got >= block->FileSize) block->CacheAtEnd = 1;
    return TakeFromCache(block, position, to, count);
}

// Serves a read from the cache as far as it holds the bytes asked for, the rest from the file
// (through the cache when it is small).
static void ServeRead(FILE_THREAD_BLOCK *block)
{
    unsigned char *to = block->ReadBuffer;
    uint64_t position = block->ReadPosition, left = block->ReadSize, done = 0;
    if (block->Cache != nullptr) {
        EnterCriticalSection(&block->CacheLock);
        uint32_t hit = TakeFromCache(block, position, to, left);
        to += hit;
        position += hit;
        left -= hit;
        done += hit;
    }
    if (left > 0 && block->Cache != nullptr && left <= FILE_CACHE_SIZE / 2) {
        done += FillCacheAndTake(block, position, to, left);
    } else if (left > 0) {
        uint64_t got = SetFilePosition(block->ThreadFile, position) == 0 ? ReadFileBytes(block->ThreadFile, to, left) : 0;
        done += got;
        // Read-ahead goes on right after the bytes just delivered.
        if (block->Cache != nullptr) {
            ResetCache(block, position + got);
            if (got < left) block->CacheAtEnd = 1;
        }
    }
    if (block->Cache != nullptr) LeaveCriticalSection(&block->CacheLock);
    block->ReadDone = done;
}

// A seek into the cached bytes keeps the rest of them; anywhere else starts the cache afresh.
static void ServeSeek(FILE_THREAD_BLOCK *block)
{
    uint64_t target = block->SeekPosition;
    SetFilePosition(block->ThreadFile, target);    // a failure shows in the next read, which seeks again
    if (block->Cache == nullptr) return;
    EnterCriticalSection(&block->CacheLock);
    if (block->CacheFill > 0 && target >= block->CachePosition && target - block->CachePosition <= block->CacheFill) {
        DropCachedBytes(block, (uint32_t)(target - block->CachePosition));
    } else {
        ResetCache(block, target);
    }
    LeaveCriticalSection(&block->CacheLock);
}

// 0 when the thread is to end.
static int ServeRequest(FILE_THREAD_BLOCK *block)
{
    switch (block->RequestCode) {
    case FILE_REQUEST_OPEN: {
        HANDLE file = OpenFileForReading(block->Path);
        if (file == INVALID_HANDLE_VALUE) {
            block->OpenFailed = 1;
            return 0;
        }
        block->ThreadFile = file;
        return 1;
    }
    case FILE_REQUEST_READ:
        ServeRead(block);
        return 1;
    case FILE_REQUEST_SEEK:
        ServeSeek(block);
        return 1;
    default:
        if (block->ThreadFile != nullptr) CloseHandle(block->ThreadFile);
        block->ThreadFile = nullptr;
        return 0;
    }
}

// How long the thread may sleep: 100 ms while it has reading ahead to do, else until it is woken.
// Decided under CacheLock, where the owner looks whether to nudge it.
static DWORD ChooseFileThreadWait(FILE_THREAD_BLOCK *block)
{
    if (block->Cache == nullptr) return INFINITE;
    EnterCriticalSection(&block->CacheLock);
    block->Resting = !CanReadAhead(block);
    LeaveCriticalSection(&block->CacheLock);
    return block->Resting ? INFINITE : 100;
}

// Waits for requests; with a cache that has room and bytes left to read, reads ahead after
// 100 ms without one. Otherwise it sleeps until the next request or nudge.
static void RunFileThread(THREAD_RECORD *record, int)
{
    FILE_THREAD_BLOCK *block = reinterpret_cast<FILE_THREAD_BLOCK *>(record);
    const HANDLE wakers[2] = {block->RequestEvent, block->WakeEvent};    // requests first
    const DWORD wakerCount = block->Cache != nullptr ? 2 : 1;
    for (;;) {
        DWORD wait = WaitForMultipleObjects(wakerCount, wakers, FALSE, ChooseFileThreadWait(block));
        if (wait == WAIT_TIMEOUT) {
            ReadAhead(block);
            continue;
        }
        if (wakerCount == 2 && wait == WAIT_OBJECT_0 + 1) continue;    // nudged: decide again
        if (wait != WAIT_OBJECT_0) break;
        ResetEvent(block->RequestEvent);
        if (!ServeRequest(block)) break;
        SetEvent(block->DoneEvent);
    }
    SetEvent(block->DoneEvent);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the owner's side of a threaded stream
//------------------------------------------------------------------------------------------------

// An asynchronous read counted all the bytes it asked for; should fewer have come, the position
// goes back to where the data ends and the end flag is set.
static void SettleAsyncRead(WIN_FILE_STREAM *stream)
{
    if (!stream->ReadPending) return;
    stream->ReadPending = 0;
    uint64_t missing = stream->Thread.ReadSize - stream->Thread.ReadDone;
    if (missing > 0) {
        stream->Position -= missing;
        stream->EndFlag = 1;
    }
}

// Before the owner touches the request fields: the previous request must be finished.
static void WaitForFileThread(WIN_FILE_STREAM *stream)
{
    if (stream->RequestPosted) WaitForSingleObject(stream->Thread.DoneEvent, INFINITE);
    stream->RequestPosted = 0;
    SettleAsyncRead(stream);
}

static void PostFileRequest(WIN_FILE_STREAM *stream, int code)
{
    FILE_THREAD_BLOCK *block = &stream->Thread;
    block->RequestCode = code;
    stream->RequestPosted = 1;
    ResetEvent(block->DoneEvent);
    SetEvent(block->RequestEvent);
}

// A synchronous stream with a cache: its thread only opens the file, reads ahead and closes it.
static int ServesOnCallersThread(const WIN_FILE_STREAM *stream)
{
    return stream->Thread.Cache != nullptr && !stream->AsyncRead;
}

// A thread that rests because the end was cached must read ahead again once the owner's own read
// or seek has moved the cache away from it.
static void NudgeRestingThread(FILE_THREAD_BLOCK *block)
{
    EnterCriticalSection(&block->CacheLock);
    int nudge = block->Resting && CanReadAhead(block);
    if (nudge) block->Resting = 0;
    LeaveCriticalSection(&block->CacheLock);
    if (nudge) SetEvent(block->WakeEvent);
}

// Serves the request fields on the caller's thread, as the thread would, once a read-ahead in
// progress is done.
static void ServeOnCallersThread(FILE_THREAD_BLOCK *block, void (*serve)(FILE_THREAD_BLOCK *block))
{
    EnterCriticalSection(&block->FileLock);
    serve(block);
    LeaveCriticalSection(&block->FileLock);
    NudgeRestingThread(block);
}

static void ReleaseThreadParts(FILE_THREAD_BLOCK *block)
{
    if (block->Cache != nullptr) {
        DeleteCriticalSection(&block->CacheLock);
        DeleteCriticalSection(&block->FileLock);
    }
    MemFree(block->Cache);
    block->Cache = nullptr;
    if (block->RequestEvent != nullptr) CloseHandle(block->RequestEvent);
    if (block->DoneEvent != nullptr) CloseHandle(block->DoneEvent);
    if (block->WakeEvent != nullptr) CloseHandle(block->WakeEvent);
    block->RequestEvent = block->DoneEvent = block->WakeEvent = nullptr;
}

static void EndFileThread(FILE_THREAD_BLOCK *block)
{
    WaitForSingleObject(block->Record.Thread, INFINITE);
    CloseLibraryThread(&block->Record);
    ReleaseThreadParts(block);
}

// Starts the thread and has it open the file. 0, or -1 with everything released.
static int StartThreadedStream(WIN_FILE_STREAM *stream, const char *path)
{
    FILE_THREAD_BLOCK *block = &stream->Thread;
    block->FileSize = stream->Size;
    if (stream->UseCache) {
        block->Cache = static_cast<unsigned char *>(MemAlloc(FILE_CACHE_SIZE, __FILE__, __LINE__));
        if (block->Cache == nullptr) return WriteLog("ファイル読み込みキャッシュ用メモリの確保に失敗しました\n");
        InitializeCriticalSection(&block->CacheLock);
        InitializeCriticalSection(&block->FileLock);
        block->WakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    block->RequestEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    block->DoneEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (block->RequestEvent == nullptr || block->DoneEvent == nullptr ||
        (block->Cache != nullptr && block->WakeEvent == nullptr) ||
        StartLibraryThread(&block->Record, RunFileThread, 0) != 0) {
        ReleaseThreadParts(block);
        return WriteLog("ファイルアクセス専用スレッドの作成に失敗しました\n");
    }
    SetLibraryThreadPriority(&block->Record, 0);
    // Library threads are created suspended: this one must run before it can take the request.
    ResumeLibraryThread(&block->Record);

    CopyTextN(block->Path, path, QV_PATH_SIZE - 1);
    PostFileRequest(stream, FILE_REQUEST_OPEN);
    WaitForFileThread(stream);
    if (block->OpenFailed) {
        EndFileThread(block);
        return WriteLog("ファイルのオープンに失敗しました\n");
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the twelve Win32 functions
//------------------------------------------------------------------------------------------------

static STREAM_HANDLE Win32StreamOpen(const char *path, int useCache, int, int asyncRead)
{
    // Longer paths are not supported by this layer; the system would refuse them too.
    if (path == nullptr || TextLength(path) >= QV_PATH_SIZE) return 0;
    HANDLE file = OpenFileForReading(path);
    if (file == INVALID_HANDLE_VALUE) return 0;
    WIN_FILE_STREAM *stream = static_cast<WIN_FILE_STREAM *>(MemCalloc(sizeof(WIN_FILE_STREAM), __FILE__, __LINE__));
    if (stream == nullptr || TakeFileSize(file, &stream->Size) != 0) {
        CloseHandle(file);
        MemFree(stream);
        return 0;
    }
    stream->UseCache = useCache != 0;
    stream->AsyncRead = asyncRead != 0;
    stream->UseThread = stream->UseCache || stream->AsyncRead;
    if (!stream->UseThread) {
        stream->File = file;
        return reinterpret_cast<STREAM_HANDLE>(stream);
    }
    // The size came from this handle; the thread opens a handle of its own.
    CloseHandle(file);
    if (StartThreadedStream(stream, path) != 0) {
        MemFree(stream);
        return 0;
    }
    return reinterpret_cast<STREAM_HANDLE>(stream);
}

static int Win32StreamClose(STREAM_HANDLE handle)
{
    WIN_FILE_STREAM *stream = StreamOf(handle);
    if (stream == nullptr) return -1;
    int result = 0;
    if (stream->UseThread) {
        WaitForFileThread(stream);
        PostFileRequest(stream, FILE_REQUEST_EXIT);
        EndFileThread(&stream->Thread);
    } else if (!CloseHandle(stream->File)) {
        result = -1;
    }
    MemFree(stream);
    return result;
}

static int64_t Win32StreamTell(STREAM_HANDLE handle)
{
    WIN_FILE_STREAM *stream = StreamOf(handle);
    return stream != nullptr ? (int64_t)stream->Position : -1;
}

// Past the end is allowed (a read there gives nothing); before the start is not. An asynchronous
// stream returns without waiting for its thread.
static int Win32StreamSeek(STREAM_HANDLE handle, int64_t offset, int origin)
{
    WIN_FILE_STREAM *stream = StreamOf(handle);
    if (stream == nullptr) return -1;
    if (stream->UseThread) WaitForFileThread(stream);
    uint64_t target;
    if (ComputeSeekTarget(stream, offset, origin, &target) != 0) return -1;
    if (stream->UseThread) {
        stream->Thread.SeekPosition = target;
        if (ServesOnCallersThread(stream)) {
            ServeOnCallersThread(&stream->Thread, ServeSeek);
        } else {
            PostFileRequest(stream, FILE_REQUEST_SEEK);
        }
    } else if (SetFilePosition(stream->File, target) != 0) {
        return -1;
    }
    stream->Position = target;
    stream->EndFlag = 0;
    return 0;
}

// Whole elements up to the end of the file. The position moves by the bytes actually read, so it
// stays where the system's file pointer is; a read that comes back short sets the end flag, so a
// reader waiting for the end never loops on a failing file. A threaded stream takes bytes that are
// all cached itself; a synchronous one serves the other reads itself too, an asynchronous one
// hands them to its thread and counts what it asked for until their outcome is known
// (SettleAsyncRead).
static size_t Win32StreamRead(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE handle)
{
    WIN_FILE_STREAM *stream = StreamOf(handle);
    if (stream == nullptr || elementSize == 0) return 0;
    if (stream->UseThread) WaitForFileThread(stream);
    if (stream->Position >= stream->Size) {
        stream->EndFlag = 1;
        return 0;
    }
    count = ClampReadCount(stream, elementSize, count);
    if (count == 0) {
        stream->EndFlag = 1;
        return 0;
    }
    uint64_t bytes = (uint64_t)elementSize * count;

    if (stream->UseThread) {
        FILE_THREAD_BLOCK *block = &stream->Thread;
        if (block->Cache != nullptr &&
            TakeCachedBytes(block, stream->Position, static_cast<unsigned char *>(buffer), bytes)) {
            stream->Position += bytes;
            return count;
        }
        block->ReadBuffer = static_cast<unsigned char *>(buffer);
        block->ReadPosition = stream->Position;
        block->ReadSize = bytes;
        block->ReadDone = 0;
        if (ServesOnCallersThread(stream)) {
            ServeOnCallersThread(block, ServeRead);
        } else {
            PostFileRequest(stream, FILE_REQUEST_READ);
            if (stream->AsyncRead) {
                stream->ReadPending = 1;
                stream->Position += bytes;
                return count;
            }
            WaitForFileThread(stream);
        }
        if (block->ReadDone < bytes) stream->EndFlag = 1;
        stream->Position += block->ReadDone;
        return (size_t)(block->ReadDone / elementSize);
    }

    uint64_t got = ReadFileBytes(stream->File, static_cast<unsigned char *>(buffer), bytes);
    if (got < bytes) {
        stream->EndFlag = 1;
        // After a failed ReadFile the file pointer is put back where the data read ends.
        SetFilePosition(stream->File, stream->Position + got);
    }
    stream->Position += got;
    return (size_t)(got / elementSize);
}

static int Win32StreamAtEnd(STREAM_HANDLE handle)
{
    WIN_FILE_STREAM *stream = StreamOf(handle);
    return stream == nullptr || stream->EndFlag ? -1 : 0;
}

static int Win32StreamIsIdle(STREAM_HANDLE handle)
{
    WIN_FILE_STREAM *stream = StreamOf(handle);
    if (stream == nullptr || !stream->UseThread || !stream->RequestPosted) return 1;
    if (WaitForSingleObject(stream->Thread.DoneEvent, 0) == WAIT_TIMEOUT) return 0;
    stream->RequestPosted = 0;
    SettleAsyncRead(stream);
    return 1;
}

static int Win32DirSetCurrent(const char *path)
{
    return path != nullptr && SetCurrentDirectoryA(path) ? 0 : -1;
}

// GetCurrentDirectoryA gives the size it needs when the buffer is too small: that is a failure.
static int Win32DirGetCurrent(char *buffer)
{
    if (buffer == nullptr) return -1;
    DWORD length = GetCurrentDirectoryA(QV_PATH_SIZE, buffer);
    if (length == 0 || length >= QV_PATH_SIZE) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

static void FillDateFields(const FILETIME *time, DATE_FIELDS *date)
{
    DATE_RECORD local;
    GetLocalFileDate(((uint64_t)time->dwHighDateTime << 32) | time->dwLowDateTime, &local);
    *date = {local.Year, local.Month, local.Day, local.Hour, local.Minute, local.Second};
}

static void FillEntryInfo(const WIN32_FIND_DATAA *data, FIND_ENTRY_INFO *info)
{
    if (info == nullptr) return;
    CopyTextN(info->Name, data->cFileName, (int)sizeof(info->Name) - 1);
    info->IsDirectory = (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info->Size = ((uint64_t)data->nFileSizeHigh << 32) | data->nFileSizeLow;
    FillDateFields(&data->ftCreationTime, &info->CreationTime);
    FillDateFields(&data->ftLastWriteTime, &info->LastWriteTime);
}

static FIND_HANDLE Win32DirFindFirst(const char *pattern, FIND_ENTRY_INFO *info)
{
    if (pattern == nullptr) return QV_FIND_FAILED;
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search == INVALID_HANDLE_VALUE) return QV_FIND_FAILED;
    FillEntryInfo(&data, info);
    return reinterpret_cast<FIND_HANDLE>(search);
}

static int Win32DirFindNext(FIND_HANDLE search, FIND_ENTRY_INFO *info)
{
    WIN32_FIND_DATAA data;
    if (search == QV_FIND_FAILED || !FindNextFileA(reinterpret_cast<HANDLE>(search), &data)) return -1;
    FillEntryInfo(&data, info);
    return 0;
}

static int Win32DirFindClose(FIND_HANDLE search)
{
    return search != QV_FIND_FAILED && FindClose(reinterpret_cast<HANDLE>(search)) ? 0 : -1;
}

//------------------------------------------------------------------------------------------------
// Public functions: the Win32 table and the temporary file
//------------------------------------------------------------------------------------------------

static const FILE_ACCESS_TABLE Win32FileAccessTable = {
    Win32StreamOpen,    Win32StreamClose,    Win32StreamTell,    Win32StreamSeek,
    Win32StreamRead,    Win32StreamAtEnd,    Win32StreamIsIdle,  Win32DirSetCurrent,
    Win32DirGetCurrent, Win32DirFindFirst,   Win32DirFindNext,   Win32DirFindClose,
};

const FILE_ACCESS_TABLE *GetWin32FileAccessTable(void) { return &Win32FileAccessTable; }

int CountFileReadAheads(STREAM_HANDLE handle)
{
    WIN_FILE_STREAM *stream = StreamOf(handle);
    if (stream == nullptr || !stream->UseThread) return 0;
    return (int)InterlockedCompareExchange(&stream->Thread.ReadAheads, 0, 0);
}

HANDLE CreateTempWriteFile(char *outPath)
{
    char folder[256 + 2];
    DWORD length = GetTempPathA(256, folder);
    if (length == 0 || length >= 256) return INVALID_HANDLE_VALUE;
    if (!EndsWithBackslash(folder, GetCharSet())) {
        folder[length] = '\\';
        folder[length + 1] = '\0';
    }
    char name[MAX_PATH];
    if (GetTempFileNameA(folder, "tmp", 0, name) == 0) return INVALID_HANDLE_VALUE;
    char full[QV_PATH_SIZE];
    if (BuildFullPath(name, full, nullptr) != 0) {
        DeleteFileA(name);
        return INVALID_HANDLE_VALUE;
    }
    // GetTempFileNameA created the file to reserve the name; CREATE_NEW wants it gone.
    DeleteFileA(full);
    HANDLE file = CreateFileA(full, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE && outPath != nullptr) CopyText(outPath, full);
    return file;
}

//------------------------------------------------------------------------------------------------
// Types: file handles
//------------------------------------------------------------------------------------------------

// Kinds of type-17 records: a stream of the file functions, a memory block the handle owns, a
// directory search.
enum {
    FILE_HANDLE_STREAM = 0,
    FILE_HANDLE_MEMORY = 1,
    FILE_HANDLE_SEARCH = 2,
};

// A handle keeps the functions it was opened with, so that a later ChangeFileAccessTable never
// sends its stream or search to another table.
struct FILE_HANDLE_RECORD {
    HANDLE_HEADER Header;
    int Kind;
    STREAM_HANDLE Stream;              // kind 0, 0 once closed
    void *Memory;                      // kind 1, null once freed
    FIND_HANDLE Search;                // kind 2, QV_FIND_FAILED once closed
    STREAM_SOURCE Source;              // kinds 0 and 1: what reads go through
    MEMORY_STREAM MemoryStream;        // kind 1: over Memory
    int (*FindNext)(FIND_HANDLE search, FIND_ENTRY_INFO *info);
    int (*FindClose)(FIND_HANDLE search);
};

//------------------------------------------------------------------------------------------------
// Globals: file handles
//------------------------------------------------------------------------------------------------

static int FileAccessStarted;

//------------------------------------------------------------------------------------------------
// Internal functions: file handles
//------------------------------------------------------------------------------------------------

static int OnFileHandleDeleted(HANDLE_HEADER *header)
{
    FILE_HANDLE_RECORD *record = reinterpret_cast<FILE_HANDLE_RECORD *>(header);
    if (record->Kind == FILE_HANDLE_STREAM && record->Stream != 0) {
        record->Source.Ops.Close(record->Stream);
        record->Stream = 0;
    } else if (record->Kind == FILE_HANDLE_MEMORY && record->Memory != nullptr) {
        MemFree(record->Memory);
        record->Memory = nullptr;
    } else if (record->Kind == FILE_HANDLE_SEARCH && record->Search != QV_FIND_FAILED) {
        record->FindClose(record->Search);
        record->Search = QV_FIND_FAILED;
    }
    return 0;
}

static FILE_HANDLE_RECORD *CreateFileRecord(int kind, int *handle)
{
    *handle = CreateHandle(HANDLE_TYPE_FILE, -1);
    if (*handle == -1) {
        if (!FileAccessStarted) WriteLog("ファイル機能が初期化されていません\n");
        return nullptr;
    }
    FILE_HANDLE_RECORD *record = reinterpret_cast<FILE_HANDLE_RECORD *>(LookupHandle(*handle));
    record->Search = QV_FIND_FAILED;
    record->Kind = kind;
    return record;
}

// The record of a live handle of one of the kinds (a mask of 1 << kind), or null with a message.
static FILE_HANDLE_RECORD *TakeFileRecord(int handle, int kinds)
{
    FILE_HANDLE_RECORD *record = reinterpret_cast<FILE_HANDLE_RECORD *>(GetHandleRecord(HANDLE_TYPE_FILE, handle));
    if (record == nullptr || (kinds & (1 << record->Kind)) == 0) {
        WriteLogFormat("無効なファイルハンドルです( %d )", handle);
        return nullptr;
    }
    return record;
}

#define READABLE_KINDS ((1 << FILE_HANDLE_STREAM) | (1 << FILE_HANDLE_MEMORY))

static int HasStreamFunctions(const FILE_ACCESS_TABLE *table)
{
    return table->StreamOpen != nullptr && table->StreamClose != nullptr && table->StreamTell != nullptr &&
           table->StreamSeek != nullptr && table->StreamRead != nullptr && table->StreamAtEnd != nullptr &&
           table->StreamIsIdle != nullptr;
}

// The bytes of one line: up to its "\n", or all that fits (cut on a character), or the rest.
static int MeasureLine(char *buffer, int got, int full, int *consumed)
{
    for (int i = 0; i < got; i++) {
        if (buffer[i] == '\n') {
            *consumed = i + 1;
            return i > 0 && buffer[i - 1] == '\r' ? i - 1 : i;
        }
    }
    int length = got;
    if (full) {
        buffer[got] = '\0';
        length = (int)FitCutTextLength(buffer, (size_t)got, GetCharSet());
        if (length == 0) length = got;
    }
    *consumed = length;
    return length;
}

//------------------------------------------------------------------------------------------------
// Public functions: file handles
//------------------------------------------------------------------------------------------------

int StartFileAccess(void)
{
    if (FileAccessStarted) return -1;
    if (InitializeHandleType(HANDLE_TYPE_FILE, (int)sizeof(FILE_HANDLE_RECORD), HANDLE_MAX_FILE, nullptr,
                             OnFileHandleDeleted, "ファイル") != 0) {
        return -1;
    }
    FileAccessStarted = 1;
    return 0;
}

int StopFileAccess(void)
{
    if (!FileAccessStarted) return -1;
    TerminateHandleType(HANDLE_TYPE_FILE);
    FileAccessStarted = 0;
    return 0;
}

int OpenFileHandle(const char *path)
{
    if (path == nullptr) return WriteLog("ファイル名がありません\n");
    const FILE_ACCESS_TABLE *table = GetFileAccessTable();
    if (!HasStreamFunctions(table)) return WriteLog("ファイルアクセス関数が揃っていません\n");
    STREAM_HANDLE stream = table->StreamOpen(path, 0, 1, 0);
    if (stream == 0) return WriteLogFormat("ファイル %s のオープンに失敗しました", path);
    int handle;
    FILE_HANDLE_RECORD *record = CreateFileRecord(FILE_HANDLE_STREAM, &handle);
    if (record == nullptr) {
        table->StreamClose(stream);
        return -1;
    }
    record->Stream = stream;
    record->Source.Ops = STREAM_OPS{table->StreamTell,   table->StreamSeek,   table->StreamRead,
                                    table->StreamAtEnd,  table->StreamIsIdle, table->StreamClose};
    record->Source.Data = stream;
    return handle;
}

int OpenMemoryFileHandle(const void *data, int size)
{
    if (size < 0 || (data == nullptr && size > 0)) return WriteLogFormat("メモリイメージの指定が不正です( %d byte )", size);
    void *memory = MemAlloc(size > 0 ? size : 1, __FILE__, __LINE__);
    if (memory == nullptr) return WriteLog("メモリイメージを保存するメモリの確保に失敗しました\n");
    CopyBytes(memory, data, size);
    int handle;
    FILE_HANDLE_RECORD *record = CreateFileRecord(FILE_HANDLE_MEMORY, &handle);
    if (record == nullptr) {
        MemFree(memory);
        return -1;
    }
    record->Memory = memory;
    record->MemoryStream = MEMORY_STREAM{static_cast<const unsigned char *>(memory), (uint32_t)size, 0, 0};
    record->Source.Ops = *GetMemoryStreamOps();
    record->Source.Data = reinterpret_cast<uintptr_t>(&record->MemoryStream);
    return handle;
}

int CloseFileHandle(int handle)
{
    if (TakeFileRecord(handle, READABLE_KINDS) == nullptr) return -1;
    return DeleteHandle(handle);
}

int64_t GetFileHandleSize(int handle)
{
    FILE_HANDLE_RECORD *record = TakeFileRecord(handle, READABLE_KINDS);
    if (record == nullptr) return -1;
    if (record->Kind == FILE_HANDLE_MEMORY) return record->MemoryStream.Size;
    const STREAM_OPS *ops = &record->Source.Ops;
    int64_t position = ops->Tell(record->Source.Data);
    if (ops->Seek(record->Source.Data, 0, 2) != 0) return WriteLog("ファイルサイズの取得に失敗しました\n");
    int64_t size = ops->Tell(record->Source.Data);
    ops->Seek(record->Source.Data, position, 0);
    return size;
}

int64_t TellFileHandle(int handle)
{
    FILE_HANDLE_RECORD *record = TakeFileRecord(handle, READABLE_KINDS);
    return record != nullptr ? record->Source.Ops.Tell(record->Source.Data) : -1;
}

int SeekFileHandle(int handle, int64_t offset, int origin)
{
    FILE_HANDLE_RECORD *record = TakeFileRecord(handle, READABLE_KINDS);
    if (record == nullptr) return -1;
    if (origin < 0 || origin > 2) return WriteLogFormat("シークの基準位置が不正です( %d )", origin);
    if (record->Source.Ops.Seek(record->Source.Data, offset, origin) != 0) return WriteLog("ファイルのシークに失敗しました\n");
    return 0;
}

int ReadFileHandle(int handle, void *buffer, int size)
{
    FILE_HANDLE_RECORD *record = TakeFileRecord(handle, READABLE_KINDS);
    if (record == nullptr) return -1;
    if (size < 0 || (buffer == nullptr && size > 0)) return WriteLogFormat("読み込み先の指定が不正です( %d byte )", size);
    if (size == 0) return 0;
    size_t got = record->Source.Ops.Read(buffer, 1, (size_t)size, record->Source.Data);
    return got > (size_t)size ? size : (int)got;
}

int IsFileHandleAtEnd(int handle)
{
    FILE_HANDLE_RECORD *record = TakeFileRecord(handle, READABLE_KINDS);
    if (record == nullptr) return -1;
    return record->Source.Ops.AtEnd(record->Source.Data) != 0 ? 1 : 0;
}

int IsFileHandleIdle(int handle)
{
    FILE_HANDLE_RECORD *record = TakeFileRecord(handle, READABLE_KINDS);
    if (record == nullptr) return -1;
    return record->Source.Ops.IsIdle(record->Source.Data) > 0 ? 1 : 0;
}

int ReadFileHandleLine(int handle, char *buffer, int bufferSize)
{
    FILE_HANDLE_RECORD *record = TakeFileRecord(handle, READABLE_KINDS);
    if (record == nullptr) return -1;
    if (buffer == nullptr || bufferSize < 2) return WriteLogFormat("行の読み込み先が小さすぎます( %d byte )", bufferSize);
    const STREAM_OPS *ops = &record->Source.Ops;
    int64_t start = ops->Tell(record->Source.Data);
    int got = ReadFileHandle(handle, buffer, bufferSize - 1);
    if (got <= 0) {
        buffer[0] = '\0';
        return -1;
    }
    int consumed;
    int length = MeasureLine(buffer, got, got == bufferSize - 1, &consumed);
    buffer[length] = '\0';
    if (consumed < got) ops->Seek(record->Source.Data, start + consumed, 0);
    return length;
}

int FindFirstFileEntry(const char *pattern, FIND_ENTRY_INFO *info)
{
    if (pattern == nullptr) return WriteLog("検索するファイル名がありません\n");
    const FILE_ACCESS_TABLE *table = GetFileAccessTable();
    if (table->DirFindFirst == nullptr || table->DirFindNext == nullptr || table->DirFindClose == nullptr) {
        return WriteLog("ファイルアクセス関数が揃っていません\n");
    }
    FIND_HANDLE search = table->DirFindFirst(pattern, info);
    if (search == QV_FIND_FAILED) return WriteLogFormat("%s に一致するファイルがありません", pattern);
    int handle;
    FILE_HANDLE_RECORD *record = CreateFileRecord(FILE_HANDLE_SEARCH, &handle);
    if (record == nullptr) {
        table->DirFindClose(search);
        return -1;
    }
    record->Search = search;
    record->FindNext = table->DirFindNext;
    record->FindClose = table->DirFindClose;
    return handle;
}

int FindNextFileEntry(int handle, FIND_ENTRY_INFO *info)
{
    FILE_HANDLE_RECORD *record = TakeFileRecord(handle, 1 << FILE_HANDLE_SEARCH);
    if (record == nullptr) return -1;
    return record->FindNext(record->Search, info) == 0 ? 0 : -1;
}

int CloseFileSearch(int handle)
{
    if (TakeFileRecord(handle, 1 << FILE_HANDLE_SEARCH) == nullptr) return -1;
    return DeleteHandle(handle);
}
