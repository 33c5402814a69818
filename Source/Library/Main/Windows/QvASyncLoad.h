// QvASyncLoad: the pool of load threads, the job table with packed parameters, and the requests
// that load threads send to the main thread.
//
// A loader creates its handle at once and queues a job that carries the loader's arguments packed
// into one block; one of 32 load threads (at most max(processors - 1, 1) of them running) runs the
// job later, and the handle's pending-load count tells the application when it is ready. Work that
// has to run on the main thread (Direct3D, COM) goes back to it as a main-thread request; the
// load thread sleeps until the main thread has served it. Uses the handle manager (the counts and
// the hooks through which deletions cancel or wait for jobs), library threads and the traced lock
// (QvSystemApi), the tracked heap and the log.
#ifndef QV_ASYNC_LOAD_H
#define QV_ASYNC_LOAD_H

#include <windows.h>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

enum {
    ASYNCLOAD_MAX_JOBS = 0x8000,     // slots of the job table
    ASYNCLOAD_THREAD_COUNT = 32,     // load threads in the pool
    // The largest record and text a packed parameter can hold: its 16-bit length counts itself
    // (2 bytes) and, for a text, the terminating NUL.
    ASYNCLOAD_MAX_RECORD_SIZE = 65533,
    ASYNCLOAD_MAX_TEXT_LENGTH = 65532,
};

struct ASYNCLOAD_DATA;

// Runs a job on a load thread: 0 when the load succeeded, -1 when it failed. The thread then lowers
// the job's handle's load count and, after a failure, deletes the handle.
typedef int (*ASYNCLOAD_FUNCTION)(ASYNCLOAD_DATA *job);

// One job: one tracked block of sizeof(ASYNCLOAD_DATA) + ParamSize bytes, the packed parameters
// right after this header (AsyncLoadParams).
struct ASYNCLOAD_DATA {
    int Index;                     // its slot in the job table, -1 until queued
    int Running;                   // 1 once a load thread has taken it
    int EnqueueTime;               // GetLogTime() when queued
    ASYNCLOAD_FUNCTION Function;
    int Handle;                    // whose load count the job holds, -1 for none
    int ParamSize;                 // bytes of the packed parameters
};

// A main-thread request, built on the requesting thread's stack. Owners embed it at the start of a
// larger record that carries the call's arguments, and cast back in their request function.
struct MAINTHREAD_REQUEST;
typedef int (*MAINTHREAD_FUNCTION)(MAINTHREAD_REQUEST *request);
struct MAINTHREAD_REQUEST {
    MAINTHREAD_FUNCTION Function;    // called on the main thread; its result is the request's
    int ThreadIndex;                 // the requesting load thread
    int Result;
};

// Fills the arguments of a job: called with a null job to measure them (only the offset
// advances), then with the job to write them, both times from offset 0.
typedef void (*ASYNCLOAD_PACK_FUNCTION)(ASYNCLOAD_DATA *job, int *offset, const void *arguments);

// A snapshot of the queue and the pool, for tests and benchmarks.
struct ASYNCLOAD_STATS {
    int Jobs;          // queued jobs, the running ones included
    int EndIndex;      // one past the highest used slot of the job table
    int Queued;        // jobs that no thread has taken yet
    int Running;       // threads resumed and not asleep again
    int MaxRunning;
    int Requests;      // main-thread requests not served yet
    int Resumes;       // threads resumed since the queue was initialised
};

//------------------------------------------------------------------------------------------------
// Queue and pool
//------------------------------------------------------------------------------------------------

// Creates the queue's lock and installs the handle manager's hooks; mainThreadId is the thread that
// serves the requests. 0; -1 when already done.
int InitializeAsyncLoadQueue(DWORD mainThreadId);
// Stops the pool if it still runs, frees the jobs that never ran (lowering their handles' load
// counts), removes the hooks and deletes the lock. 0; -1 when not initialised.
int TerminateAsyncLoadQueue(void);
// Creates the 32 load threads suspended, lowest priority; at most max(processorCount - 1, 1) of
// them run at once. Jobs queued before run from now on. 0; -1 when the queue is not initialised,
// the pool already runs, or a thread cannot be created (the ones created are stopped again).
int StartAsyncLoadThreads(int processorCount);
// Lets every load thread finish its job and end, serving their requests meanwhile; jobs no thread
// has taken stay queued. Main thread only. 0.
int StopAsyncLoadThreads(void);

//------------------------------------------------------------------------------------------------
// Jobs
//------------------------------------------------------------------------------------------------

// A job with room for size bytes of packed parameters, not queued yet, or null (logged).
ASYNCLOAD_DATA *AllocAsyncLoadData(int size);
// Frees a job that was never queued (null is ignored). 0; -1 for a queued job: the queue frees it.
int FreeAsyncLoadData(ASYNCLOAD_DATA *job);
// The packed parameters of the job.
inline unsigned char *AsyncLoadParams(ASYNCLOAD_DATA *job)
{
    return reinterpret_cast<unsigned char *>(job + 1);
}
inline const unsigned char *AsyncLoadParams(const ASYNCLOAD_DATA *job)
{
    return reinterpret_cast<const unsigned char *>(job + 1);
}

// Queues the job for handle (-1: none) and raises the handle's load count before any thread can
// take the job, with the job's slot as the handle's load job; a deletion finds and cancels every
// job of the handle by the handle itself. The job belongs to the queue from then on. 0; -1 when the queue is not
// initialised, the job has no function or is queued already, or the handle is invalid (the job
// then is still the caller's). A full table (32768 jobs) ends the process.
int AddAsyncLoadData(ASYNCLOAD_DATA *job, int handle);
// Removes a job no thread has taken yet and lowers its handle's load count. 0; -1 no such job;
// -2 the job is running.
int DeleteAsyncLoadData(int index);
// Queued jobs, the running ones included.
int GetAsyncLoadCount(void);
// Resumes one sleeping thread when fewer than max running + extra (0 or 1) run: first one whose
// request has been served, else one to take a job that no thread is on its way to take. 0.
int WakeAsyncLoadThread(int extra);
// 1 on a load thread (a loader there is running inside a job and loads at once), 0 elsewhere.
int IsAsyncLoadThread(void);
void GetAsyncLoadStats(ASYNCLOAD_STATS *stats);

// The loader's part: packs the arguments with pack (measured first), and queues function for
// handle. 0; -1 when the arguments are too large, memory is short or the handle is invalid: then
// nothing is queued, and the loader deletes its handle.
int QueueAsyncLoad(int handle, ASYNCLOAD_FUNCTION function, ASYNCLOAD_PACK_FUNCTION pack,
                   const void *arguments);

//------------------------------------------------------------------------------------------------
// Packed parameters
//------------------------------------------------------------------------------------------------
// Written and read back in the same order. A record is a u16 length (its bytes + 2) and its
// bytes; an int or pointer its 4 bytes; a text a u16 length (its length + 1 + 2) and its bytes
// with the NUL, a null text the length 2 alone. With a null job a pack only advances the offset.
// A pack or unpack that does not fit (a record above 65533 bytes, a text of 65533 bytes or more,
// or beyond the job's parameters) sets the offset to -1, which every later call on it keeps; each
// returns 0, or -1 with an offset of -1.

int PackAsyncParamRecord(ASYNCLOAD_DATA *job, int *offset, const void *record, int size);
int PackAsyncParamInt(ASYNCLOAD_DATA *job, int *offset, int value);
int PackAsyncParamPointer(ASYNCLOAD_DATA *job, int *offset, const void *pointer);
int PackAsyncParamText(ASYNCLOAD_DATA *job, int *offset, const char *text);

// The bytes of a record inside the job (unaligned: copy them out) and their count in *size (may
// be null), or null.
const void *UnpackAsyncParamRecord(const ASYNCLOAD_DATA *job, int *offset, int *size);
// The int, or 0 when it does not fit.
int UnpackAsyncParamInt(const ASYNCLOAD_DATA *job, int *offset);
void *UnpackAsyncParamPointer(const ASYNCLOAD_DATA *job, int *offset);
// The text inside the job, or null for a null text (the offset then advanced) or a failure.
const char *UnpackAsyncParamText(const ASYNCLOAD_DATA *job, int *offset);

//------------------------------------------------------------------------------------------------
// Main-thread requests
//------------------------------------------------------------------------------------------------

// Main thread: serves the queued requests for about 2 ms, the request functions running without
// the queue's lock, then makes sure enough threads run for the queued jobs. 0; -1 off the main
// thread.
int ProcessMainThreadRequests(void);
// Load thread: queues the request and sleeps until the main thread has served it; the request's
// result. On the main thread the function is called at once. From any other thread the process
// ends.
int RequestMainThreadCall(MAINTHREAD_REQUEST *request);

// What ends the process on a fatal error (EndWithMessage unless a test installed its own; null
// restores it). Called without the queue's lock. The function must not return.
void SetAsyncLoadFatalStop(void (*stop)(const char *text));

#endif
