// QvASyncLoad: the pool of load threads, the job table with packed parameters, and the requests
// that load threads send to the main thread.
//
// One traced lock guards the job table, the queue of jobs no thread has taken yet, the index of
// jobs by handle, the request queue and the pool's flags. Job functions, request functions, the
// fatal stop and every call into the handle manager that takes a type's lock run without it: a
// deletion takes its type's lock and then this one, never the other way round. Threads sleep
// suspended: a thread marks itself asleep under the lock and suspends itself once it has left it,
// and only whoever takes it out of that state under the lock resumes it; an idle thread is resumed
// only for a job that no other thread is on its way to take, so idle threads never wake each
// other without end. Uses Win32 threads (QvSystemApi), the handle manager, the tracked heap, the
// log, the little-endian fields (QvNumber) and the fatal stop (QvLib.h).
#include "QvASyncLoad.h"

#include <cstring>

#include "../QvHandle.h"
#include "../QvLib.h"
#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvNumber.h"
#include "QvSystemApi.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// One pool thread.
struct ASYNCLOAD_THREAD {
    THREAD_RECORD Record;    // first: the start function is called with it
    int Ended;
    int Busy;                // holds a job (also while its request waits for the main thread)
    int Waiting;             // its main-thread request has not been served yet
    int Suspended;           // asleep, or on its way to suspending itself
    int Seeking;             // resumed to take a job and not yet looked for one
    int SuspendTime;         // GetLogTime() when it last went to sleep
    ASYNCLOAD_DATA *Job;
};

// A job no thread has taken yet, in the queue: its key is kept here, so that the queue's order is
// kept without touching the jobs themselves.
struct QUEUED_JOB {
    int Time;    // the job's EnqueueTime
    int Slot;
};

// The jobs of one handle: the first of their chain in the job table.
struct HANDLE_JOBS {
    int Handle;      // -1: a free entry
    int FirstJob;
};

enum {
    // Twice the jobs there can be, so that the open addressing always finds a free entry soon.
    HANDLE_INDEX_SIZE = 2 * ASYNCLOAD_MAX_JOBS,
    HANDLE_INDEX_MASK = HANDLE_INDEX_SIZE - 1,
    // The main thread serves requests for this many milliseconds per call, then handles messages.
    REQUEST_SERVE_TIME = 2,
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static int QueueInitialised;
static TRACED_LOCK QueueLock;
static DWORD MainThreadId;

static ASYNCLOAD_DATA *Jobs[ASYNCLOAD_MAX_JOBS];
static int JobCount;
static int JobEnd;    // one past the highest used slot

// The jobs no thread has taken yet, as a binary heap ordered by TakenBefore, and where each slot's
// job stands in it (-1: not there).
static QUEUED_JOB QueuedJobs[ASYNCLOAD_MAX_JOBS];
static int QueuedCount;
static int QueuePositions[ASYNCLOAD_MAX_JOBS];

// The jobs of each handle: the first in HandleIndex, the others chained by slot (-1 at the ends).
static HANDLE_JOBS HandleIndex[HANDLE_INDEX_SIZE];
static int NextOfHandle[ASYNCLOAD_MAX_JOBS];
static int PreviousOfHandle[ASYNCLOAD_MAX_JOBS];

static ASYNCLOAD_THREAD Threads[ASYNCLOAD_THREAD_COUNT];
static int PoolStarted;
static int EndFlag;
static int MaxRunning;
static int RunningCount;    // threads resumed and not asleep again
static int SeekingCount;    // threads with Seeking set
static int ResumeCount;

static MAINTHREAD_REQUEST *Requests[ASYNCLOAD_THREAD_COUNT];
static int RequestCount;

static void (*FatalStop)(const char *text) = EndWithMessage;

static const int MaxParamSize = MEM_MAX_SIZE - (int)sizeof(ASYNCLOAD_DATA);

static const char TableFullText[] = "非同期読み込みデータの数が許容量を越えました終了します";
static const char RequestsFullText[] =
    "非同期読み込みスレッドからメインスレッドへの処理依頼数が許容量を越えました終了します";
static const char NotFromPoolText[] =
    "非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました";

//------------------------------------------------------------------------------------------------
// Internal functions: clock and fatal stop
//------------------------------------------------------------------------------------------------

// a - b on the 31-bit log clock as a signed number, right across its wrap-around.
static int LogTimeDifference(int a, int b)
{
    return (int)(((unsigned)a - (unsigned)b) << 1) >> 1;
}

// Never returns; called without the queue's lock, since the shut-down stops the threads, which
// need it.
[[noreturn]] static void StopFatally(const char *text)
{
    FatalStop(text);
    EndProcessAtOnce();
}

static int IsMainThread(void) { return GetCurrentThreadId() == MainThreadId; }

//------------------------------------------------------------------------------------------------
// Internal functions: the queue of jobs no thread has taken
//------------------------------------------------------------------------------------------------

// 1 when job a is to be taken before job b: the older first; of two queued in the same
// millisecond, the one in the higher slot.
static int TakenBefore(QUEUED_JOB a, QUEUED_JOB b)
{
    const int difference = LogTimeDifference(a.Time, b.Time);
    return difference != 0 ? difference < 0 : a.Slot > b.Slot;
}

static void PlaceQueued(int position, QUEUED_JOB job)
{
    QueuedJobs[position] = job;
    QueuePositions[job.Slot] = position;
}

static void SiftUp(int position)
{
    const QUEUED_JOB job = QueuedJobs[position];
    while (position > 0) {
        const int parent = (position - 1) / 2;
        if (!TakenBefore(job, QueuedJobs[parent])) break;
        PlaceQueued(position, QueuedJobs[parent]);
        position = parent;
    }
    PlaceQueued(position, job);
}

static void SiftDown(int position)
{
    const QUEUED_JOB job = QueuedJobs[position];
    for (;;) {
        int child = 2 * position + 1;
        if (child >= QueuedCount) break;
        if (child + 1 < QueuedCount && TakenBefore(QueuedJobs[child + 1], QueuedJobs[child])) {
            child++;
        }
        if (!TakenBefore(QueuedJobs[child], job)) break;
        PlaceQueued(position, QueuedJobs[child]);
        position = child;
    }
    PlaceQueued(position, job);
}

static void PushQueued(const ASYNCLOAD_DATA *job)
{
    PlaceQueued(QueuedCount, QUEUED_JOB{job->EnqueueTime, job->Index});
    QueuedCount++;
    SiftUp(QueuedCount - 1);
}

static void RemoveQueued(int slot)
{
    const int position = QueuePositions[slot];
    QueuePositions[slot] = -1;
    QueuedCount--;
    if (position == QueuedCount) return;
    const QUEUED_JOB moved = QueuedJobs[QueuedCount];
    PlaceQueued(position, moved);
    SiftUp(position);
    SiftDown(QueuePositions[moved.Slot]);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the index of jobs by handle
//------------------------------------------------------------------------------------------------
// Open addressing with linear probing; a deletion moves later entries back, so a search can stop
// at the first free entry.

static unsigned HandleHome(int handle)
{
    return (((unsigned)handle * 2654435761u) >> 16) & HANDLE_INDEX_MASK;
}

// The entry of handle, or -1.
static int FindHandleEntry(int handle)
{
    for (unsigned entry = HandleHome(handle);; entry = (entry + 1) & HANDLE_INDEX_MASK) {
        if (HandleIndex[entry].Handle == handle) return (int)entry;
        if (HandleIndex[entry].Handle == -1) return -1;
    }
}

static void AddHandleEntry(int handle, int firstJob)
{
    unsigned entry = HandleHome(handle);
    while (HandleIndex[entry].Handle != -1) entry = (entry + 1) & HANDLE_INDEX_MASK;
    HandleIndex[entry].Handle = handle;
    HandleIndex[entry].FirstJob = firstJob;
}

static void RemoveHandleEntry(unsigned entry)
{
    for (unsigned next = (entry + 1) & HANDLE_INDEX_MASK; HandleIndex[next].Handle != -1;
         next = (next + 1) & HANDLE_INDEX_MASK) {
        // An entry whose home lies between the hole and itself stays; any other fills the hole.
        const unsigned home = HandleHome(HandleIndex[next].Handle);
        if (((next - home) & HANDLE_INDEX_MASK) >= ((next - entry) & HANDLE_INDEX_MASK)) {
            HandleIndex[entry] = HandleIndex[next];
            entry = next;
        }
    }
    HandleIndex[entry].Handle = -1;
}

static void LinkJobToHandle(const ASYNCLOAD_DATA *job)
{
    const int slot = job->Index;
    NextOfHandle[slot] = -1;
    PreviousOfHandle[slot] = -1;
    if (job->Handle == -1) return;
    const int entry = FindHandleEntry(job->Handle);
    if (entry == -1) {
        AddHandleEntry(job->Handle, slot);
        return;
    }
    const int first = HandleIndex[entry].FirstJob;
    PreviousOfHandle[first] = slot;
    NextOfHandle[slot] = first;
    HandleIndex[entry].FirstJob = slot;
}

static void UnlinkJobFromHandle(const ASYNCLOAD_DATA *job)
{
    if (job->Handle == -1) return;
    const int slot = job->Index;
    const int next = NextOfHandle[slot];
    const int previous = PreviousOfHandle[slot];
    if (next != -1) PreviousOfHandle[next] = previous;
    if (previous != -1) {
        NextOfHandle[previous] = next;
        return;
    }
    const int entry = FindHandleEntry(job->Handle);
    if (next != -1) {
        HandleIndex[entry].FirstJob = next;
    } else {
        RemoveHandleEntry((unsigned)entry);
    }
}

static void ClearHandleIndex(void)
{
    for (HANDLE_JOBS &entry : HandleIndex) entry = HANDLE_JOBS{-1, -1};
}

//------------------------------------------------------------------------------------------------
// Internal functions: the job table
//------------------------------------------------------------------------------------------------

// A free slot (the table is not full): past the highest one while there is room, else the first
// free one.
static int ChooseJobSlot(void)
{
    if (JobEnd < ASYNCLOAD_MAX_JOBS) return JobEnd;
    int slot = 0;
    while (Jobs[slot] != nullptr) slot++;
    return slot;
}

static void InsertJob(ASYNCLOAD_DATA *job, int handle, int slot)
{
    job->Index = slot;
    job->Running = 0;
    job->EnqueueTime = GetLogTime();
    job->Handle = handle;
    if (slot == JobEnd) JobEnd++;
    Jobs[slot] = job;
    JobCount++;
    LinkJobToHandle(job);
    PushQueued(job);
}

// Takes the job out of the table and frees it.
static void RemoveJob(ASYNCLOAD_DATA *job)
{
    const int slot = job->Index;
    if (QueuePositions[slot] != -1) RemoveQueued(slot);
    UnlinkJobFromHandle(job);
    Jobs[slot] = nullptr;
    JobCount--;
    while (JobEnd > 0 && Jobs[JobEnd - 1] == nullptr) JobEnd--;
    MemFree(job);
}

// A job that will never run: its handle is no longer loading it. The handle manager takes no lock
// for the count.
static void DropQueuedJob(ASYNCLOAD_DATA *job)
{
    if (job->Handle != -1) DecrementHandleLoadCount(job->Handle);
    RemoveJob(job);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the pool
//------------------------------------------------------------------------------------------------

static int IsSleeping(const ASYNCLOAD_THREAD *thread)
{
    return thread->Record.Thread != nullptr && !thread->Ended && thread->Suspended;
}

// A sleeping thread whose request has been served: it holds a job half done.
static int IsServed(const ASYNCLOAD_THREAD *thread)
{
    return IsSleeping(thread) && thread->Busy && !thread->Waiting;
}

static int HasServedThread(void)
{
    for (const ASYNCLOAD_THREAD &thread : Threads) {
        if (IsServed(&thread)) return 1;
    }
    return 0;
}

static ASYNCLOAD_THREAD *FindPoolThread(DWORD threadId)
{
    if (!PoolStarted) return nullptr;
    for (ASYNCLOAD_THREAD &thread : Threads) {
        if (thread.Record.Thread != nullptr && thread.Record.ThreadId == threadId) return &thread;
    }
    return nullptr;
}

// The sleeping thread to resume, or null: first a served one, the one with the oldest job; else,
// while more jobs wait than threads are on their way to take them, the idle one that has slept
// longest. Never except, which is on its way to sleep itself.
static ASYNCLOAD_THREAD *ChooseThreadToResume(const ASYNCLOAD_THREAD *except)
{
    ASYNCLOAD_THREAD *served = nullptr;
    ASYNCLOAD_THREAD *idle = nullptr;
    for (ASYNCLOAD_THREAD &thread : Threads) {
        if (&thread == except || !IsSleeping(&thread) || thread.Waiting) continue;
        if (thread.Busy) {
            if (served == nullptr ||
                LogTimeDifference(thread.Job->EnqueueTime, served->Job->EnqueueTime) < 0) {
                served = &thread;
            }
        } else if (idle == nullptr ||
                   LogTimeDifference(thread.SuspendTime, idle->SuspendTime) < 0) {
            idle = &thread;
        }
    }
    if (served != nullptr) return served;
    return QueuedCount > SeekingCount ? idle : nullptr;
}

// Resumes a thread that has marked itself asleep. It may still be on its way to suspending itself
// (it has left the lock, not yet suspended): the resume then finds it awake and is tried again
// until it lands, which it does at once, since the thread needs no lock to get there.
static void ResumeSleepingThread(ASYNCLOAD_THREAD *thread, int seeking)
{
    for (int attempt = 0; ResumeLibraryThread(&thread->Record) == 0; attempt++) {
        if (attempt < 64) {
            SwitchToThread();
        } else {
            Sleep(1);
        }
    }
    thread->Suspended = 0;
    thread->Seeking = seeking;
    SeekingCount += seeking;
    RunningCount++;
    ResumeCount++;
}

// Under the lock: resumes one thread when fewer than MaxRunning + extra run. 1 when it did.
static int WakeOneThread(int extra, const ASYNCLOAD_THREAD *except)
{
    if (!PoolStarted || RunningCount >= MaxRunning + extra) return 0;
    ASYNCLOAD_THREAD *thread = ChooseThreadToResume(except);
    if (thread == nullptr) return 0;
    ResumeSleepingThread(thread, !thread->Busy);
    return 1;
}

// Under the lock, which this leaves: marks the calling thread asleep, lets another one run in its
// place, and suspends until resumed.
static void SleepUntilResumed(ASYNCLOAD_THREAD *self)
{
    self->Suspended = 1;
    self->SuspendTime = GetLogTime();
    RunningCount--;
    WakeOneThread(0, self);
    LeaveTracedLock(&QueueLock);
    SuspendCurrentThread();
}

// A thread between jobs sleeps rather than take another when too many run (a waiting deletion
// let one more run meanwhile) or when a served thread needs its place to finish its older job.
static int MustGiveWay(void)
{
    return RunningCount > MaxRunning || (RunningCount == MaxRunning && HasServedThread());
}

static ASYNCLOAD_DATA *TakeNextJob(ASYNCLOAD_THREAD *self)
{
    if (QueuedCount == 0) return nullptr;
    ASYNCLOAD_DATA *job = Jobs[QueuedJobs[0].Slot];
    RemoveQueued(job->Index);
    job->Running = 1;
    self->Busy = 1;
    self->Job = job;
    return job;
}

static void RunJob(ASYNCLOAD_THREAD *self, ASYNCLOAD_DATA *job)
{
    const int result = job->Function(job);
    // The count first: deleting the handle waits until no load is pending, its own included.
    const int handle = job->Handle;
    if (handle != -1) {
        DecrementHandleLoadCount(handle);
        if (result < 0) DeleteHandle(handle);
    }
    ENTER_TRACED_LOCK(&QueueLock);
    RemoveJob(job);
    self->Busy = 0;
    self->Job = nullptr;
    LeaveTracedLock(&QueueLock);
}

static void RunLoadThread(THREAD_RECORD *record, int)
{
    ASYNCLOAD_THREAD *self = reinterpret_cast<ASYNCLOAD_THREAD *>(record);
    for (;;) {
        ENTER_TRACED_LOCK(&QueueLock);
        SeekingCount -= self->Seeking;
        self->Seeking = 0;
        if (EndFlag) {
            self->Ended = 1;
            RunningCount--;
            LeaveTracedLock(&QueueLock);
            return;
        }
        ASYNCLOAD_DATA *job = MustGiveWay() ? nullptr : TakeNextJob(self);
        if (job == nullptr) {
            SleepUntilResumed(self);
            continue;
        }
        LeaveTracedLock(&QueueLock);
        RunJob(self, job);
    }
}

// Under the lock: while jobs are queued, at least min(max(MaxRunning - 1, 1), jobs) threads run.
static void KeepThreadsRunning(void)
{
    if (!PoolStarted || JobCount == 0) return;
    int wanted = MaxRunning - 1 < 1 ? 1 : MaxRunning - 1;
    if (wanted > JobCount) wanted = JobCount;
    while (RunningCount < wanted && WakeOneThread(0, nullptr)) {
    }
}

// Under the lock, once the end flag is set: every idle thread may end at once; served ones finish
// their jobs within the limit.
static void WakeThreadsToEnd(void)
{
    for (ASYNCLOAD_THREAD &thread : Threads) {
        if (IsSleeping(&thread) && !thread.Busy) ResumeSleepingThread(&thread, 0);
    }
    while (WakeOneThread(0, nullptr)) {
    }
}

static int AllThreadsEnded(void)
{
    for (const ASYNCLOAD_THREAD &thread : Threads) {
        if (thread.Record.Thread != nullptr && !thread.Ended) return 0;
    }
    return 1;
}

//------------------------------------------------------------------------------------------------
// Internal functions: requests and the handle manager's hooks
//------------------------------------------------------------------------------------------------

static MAINTHREAD_REQUEST *TakeFirstRequest(void)
{
    if (RequestCount == 0) return nullptr;
    MAINTHREAD_REQUEST *request = Requests[0];
    RequestCount--;
    memmove(&Requests[0], &Requests[1], (size_t)RequestCount * sizeof(Requests[0]));
    return request;
}

// The result goes in before the thread can be resumed: the request lives on its stack.
static void FinishRequest(MAINTHREAD_REQUEST *request, int result)
{
    request->Result = result;
    Threads[request->ThreadIndex].Waiting = 0;
    WakeOneThread(0, nullptr);
}

// Deleting a handle: removes its jobs no thread has taken, lowering its count for each. 0 when
// one was removed, -1 when it has none, -2 when one runs on another thread (the deletion then
// waits for it). A job of the calling thread itself is no reason to wait: it is the one deleting.
static int CancelHandleJobs(int handle)
{
    if (handle < 0) return -1;
    ENTER_TRACED_LOCK(&QueueLock);
    const ASYNCLOAD_THREAD *self = FindPoolThread(GetCurrentThreadId());
    int removed = 0;
    int running = 0;
    const int entry = FindHandleEntry(handle);
    for (int slot = entry != -1 ? HandleIndex[entry].FirstJob : -1; slot != -1;) {
        ASYNCLOAD_DATA *job = Jobs[slot];
        slot = NextOfHandle[slot];
        if (job->Running) {
            if (self == nullptr || self->Job != job) running = 1;
            continue;
        }
        DropQueuedJob(job);
        removed = 1;
    }
    LeaveTracedLock(&QueueLock);
    return running ? -2 : removed ? 0 : -1;
}

// While a deletion waits for a running job: the main thread serves the requests the job may be
// waiting for; a load thread lets one more thread run meanwhile, since the job may need a place to
// run in to finish.
static int ServeRequestsWhileWaiting(void)
{
    if (IsMainThread()) return ProcessMainThreadRequests();
    ENTER_TRACED_LOCK(&QueueLock);
    if (FindPoolThread(GetCurrentThreadId()) != nullptr) WakeOneThread(1, nullptr);
    LeaveTracedLock(&QueueLock);
    return 0;
}

static void ClearQueueState(void)
{
    memset(Jobs, 0, sizeof(Jobs));
    JobCount = 0;
    JobEnd = 0;
    QueuedCount = 0;
    for (int &position : QueuePositions) position = -1;
    ClearHandleIndex();
    memset(Threads, 0, sizeof(Threads));
    PoolStarted = 0;
    EndFlag = 0;
    MaxRunning = 0;
    RunningCount = 0;
    SeekingCount = 0;
    ResumeCount = 0;
    RequestCount = 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: packed parameters
//------------------------------------------------------------------------------------------------

static int FailPack(int *offset)
{
    *offset = -1;
    return WriteLog("非同期読み込みデータのパラメータが大きすぎて格納できません\n");
}

// 1 when size more bytes fit at *offset: within the job's parameters, or with a null job within
// the largest job there can be.
static int PackFits(const ASYNCLOAD_DATA *job, int offset, int size)
{
    const int limit = job != nullptr ? job->ParamSize : MaxParamSize;
    return size <= limit && offset <= limit - size;
}

// Writes a length and bytes (count of them) at *offset and advances it.
static int PackLengthAndBytes(ASYNCLOAD_DATA *job, int *offset, int length, const void *bytes,
                              int count)
{
    if (!PackFits(job, *offset, 2 + count)) return FailPack(offset);
    if (job != nullptr) {
        unsigned char *place = AsyncLoadParams(job) + *offset;
        WriteLittle16(place, (uint16_t)length);
        if (count > 0) memcpy(place + 2, bytes, (size_t)count);
    }
    *offset += 2 + count;
    return 0;
}

static int PackBytes(ASYNCLOAD_DATA *job, int *offset, const void *bytes, int count)
{
    if (!PackFits(job, *offset, count)) return FailPack(offset);
    if (job != nullptr) memcpy(AsyncLoadParams(job) + *offset, bytes, (size_t)count);
    *offset += count;
    return 0;
}

static int FailUnpack(int *offset)
{
    *offset = -1;
    return -1;
}

// The stored length at *offset when it is at least minimum and it, with what it counts, lies
// within the job's parameters; else -1 with the offset -1.
static int ReadLength(const ASYNCLOAD_DATA *job, int *offset, int minimum)
{
    if (job == nullptr || *offset < 0 || *offset > job->ParamSize - 2) return FailUnpack(offset);
    const int length = ReadLittle16(AsyncLoadParams(job) + *offset);
    if (length < minimum || length > job->ParamSize - *offset) return FailUnpack(offset);
    return length;
}

// Copies count bytes at *offset into out and advances, or leaves out alone and fails.
static int UnpackBytes(const ASYNCLOAD_DATA *job, int *offset, void *out, int count)
{
    if (job == nullptr || *offset < 0 || *offset > job->ParamSize - count) {
        return FailUnpack(offset);
    }
    memcpy(out, AsyncLoadParams(job) + *offset, (size_t)count);
    *offset += count;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: queue and pool
//------------------------------------------------------------------------------------------------

int InitializeAsyncLoadQueue(DWORD mainThreadId)
{
    if (QueueInitialised) return -1;
    ClearQueueState();
    MainThreadId = mainThreadId;
    InitializeTracedLock(&QueueLock);
    const HANDLE_LOAD_HOOKS hooks = {CancelHandleJobs, ServeRequestsWhileWaiting};
    SetHandleLoadHooks(&hooks);
    QueueInitialised = 1;
    return 0;
}

int TerminateAsyncLoadQueue(void)
{
    if (!QueueInitialised) return -1;
    StopAsyncLoadThreads();
    ENTER_TRACED_LOCK(&QueueLock);
    for (int slot = JobEnd - 1; slot >= 0; slot--) {
        if (Jobs[slot] != nullptr) DropQueuedJob(Jobs[slot]);
    }
    LeaveTracedLock(&QueueLock);
    SetHandleLoadHooks(nullptr);
    QueueInitialised = 0;
    DeleteTracedLock(&QueueLock);
    MainThreadId = 0;
    return 0;
}

int StartAsyncLoadThreads(int processorCount)
{
    if (!QueueInitialised) return -1;
    ENTER_TRACED_LOCK(&QueueLock);
    if (PoolStarted) {
        LeaveTracedLock(&QueueLock);
        return -1;
    }
    MaxRunning = processorCount - 1;
    if (MaxRunning < 1) MaxRunning = 1;
    if (MaxRunning > ASYNCLOAD_THREAD_COUNT) MaxRunning = ASYNCLOAD_THREAD_COUNT;
    RunningCount = 0;
    SeekingCount = 0;
    EndFlag = 0;
    memset(Threads, 0, sizeof(Threads));
    // Created suspended, the threads count as asleep until the first resume.
    int failed = 0;
    for (int i = 0; i < ASYNCLOAD_THREAD_COUNT && !failed; i++) {
        ASYNCLOAD_THREAD *thread = &Threads[i];
        if (StartLibraryThread(&thread->Record, RunLoadThread, i) != 0) {
            thread->Record.Thread = nullptr;
            failed = 1;
            break;
        }
        SetLibraryThreadPriority(&thread->Record, 0);
        thread->Suspended = 1;
        thread->SuspendTime = GetLogTime();
    }
    PoolStarted = 1;
    // Jobs queued while no pool ran.
    if (!failed) {
        while (WakeOneThread(0, nullptr)) {
        }
    }
    LeaveTracedLock(&QueueLock);
    if (failed) {
        StopAsyncLoadThreads();
        return -1;
    }
    return 0;
}

int StopAsyncLoadThreads(void)
{
    if (!QueueInitialised) return 0;
    ENTER_TRACED_LOCK(&QueueLock);
    if (!PoolStarted) {
        LeaveTracedLock(&QueueLock);
        return 0;
    }
    EndFlag = 1;
    LeaveTracedLock(&QueueLock);

    for (;;) {
        // Running jobs may wait for the main thread before they can end.
        ProcessMainThreadRequests();
        ENTER_TRACED_LOCK(&QueueLock);
        WakeThreadsToEnd();
        const int ended = AllThreadsEnded();
        LeaveTracedLock(&QueueLock);
        if (ended) break;
        Sleep(1);
    }
    // Ended is set just before a thread returns: its record is free once the thread is gone.
    for (ASYNCLOAD_THREAD &thread : Threads) {
        if (!IsLibraryThreadOpen(&thread.Record)) continue;
        WaitForSingleObject(thread.Record.Thread, INFINITE);
        CloseLibraryThread(&thread.Record);
    }
    ENTER_TRACED_LOCK(&QueueLock);
    memset(Threads, 0, sizeof(Threads));
    PoolStarted = 0;
    EndFlag = 0;
    RunningCount = 0;
    SeekingCount = 0;
    LeaveTracedLock(&QueueLock);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: jobs
//------------------------------------------------------------------------------------------------

ASYNCLOAD_DATA *AllocAsyncLoadData(int size)
{
    if (size < 0) return nullptr;
    ASYNCLOAD_DATA *job = size <= MaxParamSize
                              ? static_cast<ASYNCLOAD_DATA *>(MemAlloc(
                                    (int)sizeof(ASYNCLOAD_DATA) + size, __FILE__, __LINE__))
                              : nullptr;
    if (job == nullptr) {
        // Unsigned: a size near the largest would overflow an int.
        WriteLogFormat("非同期読み込みデータを格納するメモリ領域 %uByte の確保に失敗しました",
                       (unsigned)size + (unsigned)sizeof(ASYNCLOAD_DATA));
        return nullptr;
    }
    *job = ASYNCLOAD_DATA{-1, 0, 0, nullptr, -1, size};
    return job;
}

int FreeAsyncLoadData(ASYNCLOAD_DATA *job)
{
    if (job != nullptr && job->Index != -1) return -1;
    MemFree(job);
    return 0;
}

int AddAsyncLoadData(ASYNCLOAD_DATA *job, int handle)
{
    if (!QueueInitialised || job == nullptr || job->Function == nullptr || job->Index != -1 ||
        handle < -1) {
        return -1;
    }
    ENTER_TRACED_LOCK(&QueueLock);
    if (JobCount >= ASYNCLOAD_MAX_JOBS) {
        LeaveTracedLock(&QueueLock);
        StopFatally(TableFullText);
    }
    // Raised before any thread can take the job, which lowers it when done.
    const int slot = ChooseJobSlot();
    if (handle != -1 && IncrementHandleLoadCount(handle, slot) != 0) {
        LeaveTracedLock(&QueueLock);
        return -1;
    }
    InsertJob(job, handle, slot);
    WakeOneThread(0, nullptr);
    LeaveTracedLock(&QueueLock);
    return 0;
}

int DeleteAsyncLoadData(int index)
{
    if (!QueueInitialised || index < 0 || index >= ASYNCLOAD_MAX_JOBS) return -1;
    ENTER_TRACED_LOCK(&QueueLock);
    ASYNCLOAD_DATA *job = Jobs[index];
    int result = job == nullptr ? -1 : job->Running ? -2 : 0;
    if (result == 0) DropQueuedJob(job);
    LeaveTracedLock(&QueueLock);
    return result;
}

int GetAsyncLoadCount(void)
{
    if (!QueueInitialised) return 0;
    ENTER_TRACED_LOCK(&QueueLock);
    const int count = JobCount;
    LeaveTracedLock(&QueueLock);
    return count;
}

int WakeAsyncLoadThread(int extra)
{
    if (!QueueInitialised) return 0;
    ENTER_TRACED_LOCK(&QueueLock);
    WakeOneThread(extra, nullptr);
    LeaveTracedLock(&QueueLock);
    return 0;
}

int IsAsyncLoadThread(void)
{
    if (!QueueInitialised) return 0;
    ENTER_TRACED_LOCK(&QueueLock);
    const int found = FindPoolThread(GetCurrentThreadId()) != nullptr;
    LeaveTracedLock(&QueueLock);
    return found;
}

void GetAsyncLoadStats(ASYNCLOAD_STATS *stats)
{
    *stats = ASYNCLOAD_STATS{};
    if (!QueueInitialised) return;
    ENTER_TRACED_LOCK(&QueueLock);
    *stats = ASYNCLOAD_STATS{JobCount, JobEnd, QueuedCount, RunningCount, MaxRunning, RequestCount,
                             ResumeCount};
    LeaveTracedLock(&QueueLock);
}

int QueueAsyncLoad(int handle, ASYNCLOAD_FUNCTION function, ASYNCLOAD_PACK_FUNCTION pack,
                   const void *arguments)
{
    int size = 0;
    if (pack != nullptr) pack(nullptr, &size, arguments);
    if (size < 0) return -1;
    ASYNCLOAD_DATA *job = AllocAsyncLoadData(size);
    if (job == nullptr) return -1;
    job->Function = function;
    int offset = 0;
    if (pack != nullptr) pack(job, &offset, arguments);
    if (offset != size || AddAsyncLoadData(job, handle) != 0) {
        FreeAsyncLoadData(job);
        return -1;
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: packed parameters
//------------------------------------------------------------------------------------------------

int PackAsyncParamRecord(ASYNCLOAD_DATA *job, int *offset, const void *record, int size)
{
    if (*offset < 0) return -1;
    if (size < 0 || size > ASYNCLOAD_MAX_RECORD_SIZE || (record == nullptr && size > 0)) {
        return FailPack(offset);
    }
    return PackLengthAndBytes(job, offset, size + 2, record, size);
}

int PackAsyncParamInt(ASYNCLOAD_DATA *job, int *offset, int value)
{
    if (*offset < 0) return -1;
    return PackBytes(job, offset, &value, (int)sizeof(value));
}

int PackAsyncParamPointer(ASYNCLOAD_DATA *job, int *offset, const void *pointer)
{
    if (*offset < 0) return -1;
    return PackBytes(job, offset, &pointer, (int)sizeof(pointer));
}

int PackAsyncParamText(ASYNCLOAD_DATA *job, int *offset, const char *text)
{
    if (*offset < 0) return -1;
    if (text == nullptr) return PackLengthAndBytes(job, offset, 2, nullptr, 0);
    // Looks no further than one byte past the longest text that fits.
    const int length = (int)strnlen(text, ASYNCLOAD_MAX_TEXT_LENGTH + 1);
    if (length > ASYNCLOAD_MAX_TEXT_LENGTH) return FailPack(offset);
    return PackLengthAndBytes(job, offset, length + 1 + 2, text, length + 1);
}

const void *UnpackAsyncParamRecord(const ASYNCLOAD_DATA *job, int *offset, int *size)
{
    const int length = ReadLength(job, offset, 2);
    if (length < 0) return nullptr;
    const unsigned char *bytes = AsyncLoadParams(job) + *offset + 2;
    *offset += length;
    if (size != nullptr) *size = length - 2;
    return bytes;
}

int UnpackAsyncParamInt(const ASYNCLOAD_DATA *job, int *offset)
{
    int value = 0;
    UnpackBytes(job, offset, &value, (int)sizeof(value));
    return value;
}

void *UnpackAsyncParamPointer(const ASYNCLOAD_DATA *job, int *offset)
{
    void *pointer = nullptr;
    UnpackBytes(job, offset, &pointer, (int)sizeof(pointer));
    return pointer;
}

const char *UnpackAsyncParamText(const ASYNCLOAD_DATA *job, int *offset)
{
    const int length = ReadLength(job, offset, 2);
    if (length < 0) return nullptr;
    const char *text = reinterpret_cast<const char *>(AsyncLoadParams(job)) + *offset + 2;
    const int count = length - 2;
    if (count == 0) {
        *offset += length;
        return nullptr;
    }
    // Its one NUL is its last byte, or it is no text this unit packed.
    if (memchr(text, '\0', (size_t)count) != text + count - 1) {
        FailUnpack(offset);
        return nullptr;
    }
    *offset += length;
    return text;
}

//------------------------------------------------------------------------------------------------
// Functions: main-thread requests
//------------------------------------------------------------------------------------------------

int ProcessMainThreadRequests(void)
{
    if (!QueueInitialised) return 0;
    if (!IsMainThread()) return -1;
    const int start = GetLogTime();
    for (int served = 1;; served++) {
        ENTER_TRACED_LOCK(&QueueLock);
        MAINTHREAD_REQUEST *request = TakeFirstRequest();
        LeaveTracedLock(&QueueLock);
        if (request == nullptr) break;
        // Without the lock: the function may delete handles or wait for the device.
        const int result = request->Function(request);
        ENTER_TRACED_LOCK(&QueueLock);
        FinishRequest(request, result);
        LeaveTracedLock(&QueueLock);
        // Without the clock, one request per load thread at most.
        if (start == -1 ? served >= ASYNCLOAD_THREAD_COUNT
                        : LogTimeDifference(GetLogTime(), start) > REQUEST_SERVE_TIME) {
            break;
        }
    }
    ENTER_TRACED_LOCK(&QueueLock);
    KeepThreadsRunning();
    LeaveTracedLock(&QueueLock);
    return 0;
}

int RequestMainThreadCall(MAINTHREAD_REQUEST *request)
{
    // Nobody else would serve the main thread's own request.
    if (QueueInitialised && IsMainThread()) {
        request->Result = request->Function(request);
        return request->Result;
    }
    if (!QueueInitialised) StopFatally(NotFromPoolText);
    ENTER_TRACED_LOCK(&QueueLock);
    ASYNCLOAD_THREAD *self = FindPoolThread(GetCurrentThreadId());
    const char *fatal = self == nullptr                          ? NotFromPoolText
                        : RequestCount >= ASYNCLOAD_THREAD_COUNT ? RequestsFullText
                                                                 : nullptr;
    if (fatal != nullptr) {
        LeaveTracedLock(&QueueLock);
        StopFatally(fatal);
    }
    request->ThreadIndex = (int)(self - Threads);
    request->Result = 0;
    Requests[RequestCount++] = request;
    self->Waiting = 1;
    // Another thread may run meanwhile; the main thread resumes this one once it has served it.
    SleepUntilResumed(self);
    return request->Result;
}

void SetAsyncLoadFatalStop(void (*stop)(const char *text))
{
    FatalStop = stop != nullptr ? stop : EndWithMessage;
}
