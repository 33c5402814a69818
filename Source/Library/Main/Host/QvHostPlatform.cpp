// QvHostPlatform: the native back end of QvPlatform.h, for running the platform-free units under
// the sanitizers and the fuzzers on Linux. Uses the C++ standard library and POSIX.
#include "../QvPlatform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include <cerrno>
#include <sched.h>
#include <unistd.h>

//------------------------------------------------------------------------------------------------
// Traced lock
//------------------------------------------------------------------------------------------------

static_assert(sizeof(std::recursive_mutex) <= sizeof(TRACED_LOCK::Section), "traced lock storage");

static std::recursive_mutex *MutexOf(TRACED_LOCK *lock)
{
    // The mutex is built by placement new inside the raw Section storage, so launder is needed to
    // get a valid pointer to it from the storage's address.
    return std::launder(reinterpret_cast<std::recursive_mutex *>(lock->Section));
}

int InitializeTracedLock(TRACED_LOCK *lock)
{
    // Must run before the first EnterTracedLock: the other lock functions treat Section as a live
    // mutex.
    new (lock->Section) std::recursive_mutex();
    ClearTracedLockOwner(lock);
    return 0;
}

int EnterTracedLock(TRACED_LOCK *lock, const char *file, int line)
{
    int threadId = GetCurrentThreadNumber();
    MutexOf(lock)->lock();
    // Recorded only once the mutex is held, so two threads never write the owner fields at the
    // same time through here.
    RecordTracedLockOwner(lock, file, line, threadId);
    return 0;
}

int LeaveTracedLock(TRACED_LOCK *lock)
{
    // The mutex is recursive: a thread that entered twice must leave twice before another gets in.
    // The owner record is not cleared here.
    MutexOf(lock)->unlock();
    return 0;
}

int DeleteTracedLock(TRACED_LOCK *lock)
{
    // Ends only the mutex's lifetime, as its storage belongs to the TRACED_LOCK. No thread may
    // hold it at this point.
    MutexOf(lock)->~recursive_mutex();
    return 0;
}

int GetCurrentThreadNumber(void) { return (int)gettid(); }

void SleepMilliseconds(int milliseconds)
{
    if (milliseconds <= 0) {
        sched_yield();
        return;
    }
    // tv_nsec must stay below one second, hence the split: 1500 ms gives 1 s and 500000000 ns.
    struct timespec delay = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the time left into delay, so the next
    // round sleeps only the remainder.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

//------------------------------------------------------------------------------------------------
// Heap and process
//------------------------------------------------------------------------------------------------

void *PlatformHeapAlloc(size_t size) { return malloc(size); }
void *PlatformHeapRealloc(void *block, size_t size) { return realloc(block, size); }
void PlatformHeapFree(void *block) { free(block); }

// Skips atexit handlers, static destructors and the flushing of stdio buffers.
void EndProcessAtOnce(void) { _exit(255); }

//------------------------------------------------------------------------------------------------
// Clock, date and the log file
//------------------------------------------------------------------------------------------------

int GetLocalDateTime(DATE_RECORD *date)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    *date = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec};
    return 0;
}

int GetLocalFileDate(uint64_t fileTime, DATE_RECORD *date)
{
    *date = {};
    // FILETIME counts 100 ns from 1601, time_t seconds from 1970.
    const uint64_t unixStart = 116444736000000000ull;
    // An earlier time would wrap the unsigned subtraction below; the caller gets -1 and a zeroed
    // date.
    if (fileTime < unixStart) return -1;
    time_t seconds = (time_t)((fileTime - unixStart) / 10000000ull);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) return -1;
    *date = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec};
    return 0;
}

int GetLogTime(void)
{
    using namespace std::chrono;
    auto now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Keeps the low 31 bits, so the result is never negative and wraps to 0 about every 24.8 days.
    return (int)(now & 0x7fffffff);
}

// Library paths use backslashes.
void *OpenLogFile(const char *path, int truncate)
{
    std::string native(path);
    for (char &c : native) {
        if (c == '\\') c = '/';
    }
    return fopen(native.c_str(), truncate ? "wb" : "ab");
}

void WriteLogFile(void *file, const char *bytes, size_t size)
{
    fwrite(bytes, 1, size, static_cast<FILE *>(file));
}

void CloseLogFile(void *file) { fclose(static_cast<FILE *>(file)); }

void WriteDebugText(const char *) {}
