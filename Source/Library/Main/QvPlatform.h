// QvPlatform: what the platform-free units need from the platform.
//
// A back end supplies these functions: Windows/ for the library itself, Host/ for the native
// build that runs the platform-free units under the sanitizers and the fuzzers. No <windows.h>.
#ifndef QV_PLATFORM_H
#define QV_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// QV_PRINTF_FORMAT comes from the public header's platform-free part.
#ifndef QVLIB_PORTABLE_H
#define QVLIB_PORTABLE_ONLY
#include "QvLib.h"
#undef QVLIB_PORTABLE_ONLY
#endif

//------------------------------------------------------------------------------------------------
// Traced lock
//------------------------------------------------------------------------------------------------

// A re-entrant lock that remembers the source line and thread of its owner (or its last owner).
struct TRACED_LOCK {
    alignas(8) unsigned char Section[48];    // the platform's re-entrant lock
    char File[256];
    int Line;
    int ThreadId;
};

int InitializeTracedLock(TRACED_LOCK *lock);
int EnterTracedLock(TRACED_LOCK *lock, const char *file, int line);
int LeaveTracedLock(TRACED_LOCK *lock);
int DeleteTracedLock(TRACED_LOCK *lock);

#define ENTER_TRACED_LOCK(lock) EnterTracedLock((lock), __FILE__, __LINE__)

// For the back ends: the trace fields of a new lock, and of a lock just entered by threadId.
inline void ClearTracedLockOwner(TRACED_LOCK *lock)
{
    lock->File[0] = '\0';
    lock->Line = 0;
    lock->ThreadId = 0;
}

inline void RecordTracedLockOwner(TRACED_LOCK *lock, const char *file, int line, int threadId)
{
    size_t length = strnlen(file, sizeof(lock->File) - 1);
    memcpy(lock->File, file, length);
    lock->File[length] = '\0';
    lock->Line = line;
    lock->ThreadId = threadId;
}

// The calling thread's id.
int GetCurrentThreadNumber(void);

// Gives up the processor for at least this many milliseconds (0: for the rest of the time slice).
void SleepMilliseconds(int milliseconds);

//------------------------------------------------------------------------------------------------
// Heap and process
//------------------------------------------------------------------------------------------------

// The platform's heap: null on failure. A reallocation keeps the old block on failure.
void *PlatformHeapAlloc(size_t size);
void *PlatformHeapRealloc(void *block, size_t size);
void PlatformHeapFree(void *block);

// Ends the process at once with exit code -1, without any shut-down.
[[noreturn]] void EndProcessAtOnce(void);

//------------------------------------------------------------------------------------------------
// Clock, date and the log file
//------------------------------------------------------------------------------------------------

struct DATE_RECORD {
    int Year, Month, Day, Hour, Minute, Second;
};

// The local date and time now. 0.
int GetLocalDateTime(DATE_RECORD *date);

// A FILETIME value (100 ns units since 1601, UTC) as a local date, the way the system's own file
// listings show it. 0; -1 with a zeroed date when the value cannot be converted.
int GetLocalFileDate(uint64_t fileTime, DATE_RECORD *date);

// Milliseconds masked to 31 bits; -1 while the platform's clock is not available.
int GetLogTime(void);

// Opens the file for appending (creating it), or with truncate an empty one. Null on failure.
void *OpenLogFile(const char *path, int truncate);
void WriteLogFile(void *file, const char *bytes, size_t size);
void CloseLogFile(void *file);
// A copy of each log text for the debugger.
void WriteDebugText(const char *text);

#endif
