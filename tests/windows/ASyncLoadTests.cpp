// The load threads under Wine: how many run at once, the order in which jobs are taken,
// cancelling, the requests to the main thread, deletions racing the jobs, the fatal stops, and the
// packed parameters. Every test runs under a watchdog, so that a deadlock fails the run at once
// instead of holding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QvHandle.h"
#include "QvLog.h"
#include "QvMemory.h"
#include "QvTestSupport.h"
#include "Windows/QvASyncLoad.h"
#include "Windows/QvSystemApi.h"

namespace {

//------------------------------------------------------------------------------------------------
// Fixtures
//------------------------------------------------------------------------------------------------

// Ends the process when the test it watches outlives its limit.
class Watchdog {
public:
    explicit Watchdog(DWORD limit) : Limit(limit)
    {
        const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
        Name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "?";
        Done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Thread = CreateThread(nullptr, 0, Watch, this, 0, nullptr);
    }
    ~Watchdog()
    {
        SetEvent(Done);
        WaitForSingleObject(Thread, INFINITE);
        CloseHandle(Thread);
        CloseHandle(Done);
    }

private:
    static DWORD WINAPI Watch(void *parameter)
    {
        Watchdog *self = static_cast<Watchdog *>(parameter);
        if (WaitForSingleObject(self->Done, self->Limit) == WAIT_TIMEOUT) {
            fprintf(stderr, "%s still running after %lu ms: hung\n", self->Name.c_str(),
                    self->Limit);
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }
    DWORD Limit;
    std::string Name;
    HANDLE Done;
    HANDLE Thread;
};

// A door a job waits at until the test opens it.
class Gate {
public:
    Gate() : Event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Gate() { CloseHandle(Event); }
    void Open() { SetEvent(Event); }
    bool Pass() { return WaitForSingleObject(Event, 60000) == WAIT_OBJECT_0; }

private:
    HANDLE Event;
};

// Until done() or the limit, serving requests when pump is set; done()'s last answer.
template <typename Done>
bool WaitUntil(Done done, bool pump = true, DWORD limit = 30000)
{
    const ULONGLONG deadline = GetTickCount64() + limit;
    while (!done()) {
        if (GetTickCount64() > deadline) return false;
        if (pump) ProcessMainThreadRequests();
        Sleep(1);
    }
    return true;
}

ASYNCLOAD_STATS Stats(void)
{
    ASYNCLOAD_STATS stats;
    GetAsyncLoadStats(&stats);
    return stats;
}

bool QueueIsEmpty(void) { return GetAsyncLoadCount() == 0; }

// The handle type of the tests: no unit of the library registers type 20.
const int TestType = 20;

struct TEST_RECORD {
    HANDLE_HEADER Header;
    void *Data;    // a block a job allocates; the deletion frees it
};

std::atomic<int> Deletions;
std::function<void(int handle)> DeleteProbe;    // called at each deletion, on whatever thread

int OnTestRecordDeleted(HANDLE_HEADER *record)
{
    TEST_RECORD *test = reinterpret_cast<TEST_RECORD *>(record);
    MemFree(__atomic_exchange_n(&test->Data, nullptr, __ATOMIC_ACQ_REL));
    if (DeleteProbe) DeleteProbe(record->Handle);
    Deletions++;
    return 0;
}

// What a test's jobs do, called on a load thread with the job's handle and id; the result is the
// job's.
struct Scenario {
    virtual ~Scenario() = default;
    virtual int Run(int handle, int id) = 0;
};

template <typename Body>
struct BodyScenario : Scenario {
    explicit BodyScenario(Body body) : Function(body) {}
    int Run(int handle, int id) override { return Function(handle, id); }
    Body Function;
};

template <typename Body>
BodyScenario<Body> MakeScenario(Body body)
{
    return BodyScenario<Body>(body);
}

struct JOB_ARGUMENTS {
    Scenario *Owner;
    int Id;
};

void PackJob(ASYNCLOAD_DATA *job, int *offset, const void *arguments)
{
    const JOB_ARGUMENTS *packed = static_cast<const JOB_ARGUMENTS *>(arguments);
    PackAsyncParamPointer(job, offset, packed->Owner);
    PackAsyncParamInt(job, offset, packed->Id);
}

int RunScenarioJob(ASYNCLOAD_DATA *job)
{
    int offset = 0;
    Scenario *owner = static_cast<Scenario *>(UnpackAsyncParamPointer(job, &offset));
    const int id = UnpackAsyncParamInt(job, &offset);
    if (offset != job->ParamSize) return -1;
    return owner->Run(job->Handle, id);
}

int Queue(Scenario *owner, int id, int handle)
{
    const JOB_ARGUMENTS arguments = {owner, id};
    return QueueAsyncLoad(handle, RunScenarioJob, PackJob, &arguments);
}

// As Queue, for tests that read the queued job's slot and time: only while no thread can take
// the job, since a thread frees it once it has run.
ASYNCLOAD_DATA *QueueHeld(Scenario *owner, int id, int handle)
{
    const JOB_ARGUMENTS arguments = {owner, id};
    int size = 0;
    PackJob(nullptr, &size, &arguments);
    ASYNCLOAD_DATA *job = AllocAsyncLoadData(size);
    if (job == nullptr) return nullptr;
    job->Function = RunScenarioJob;
    int offset = 0;
    PackJob(job, &offset, &arguments);
    if (AddAsyncLoadData(job, handle) != 0) {
        FreeAsyncLoadData(job);
        return nullptr;
    }
    return job;
}

// A main-thread request that notes where it ran and doubles its value.
struct PROBE_REQUEST {
    MAINTHREAD_REQUEST Base;
    int Value;
    DWORD ServedOn;
};

int ServeProbe(MAINTHREAD_REQUEST *request)
{
    PROBE_REQUEST *probe = reinterpret_cast<PROBE_REQUEST *>(request);
    probe->ServedOn = GetCurrentThreadId();
    return probe->Value * 2;
}

int RequestDouble(int value, DWORD *servedOn = nullptr)
{
    PROBE_REQUEST probe = {{ServeProbe, -1, 0}, value, 0};
    const int result = RequestMainThreadCall(&probe.Base);
    if (servedOn != nullptr) *servedOn = probe.ServedOn;
    return result;
}

// 1 when another thread can take the queue's lock within 5 s.
DWORD WINAPI ReadQueueCount(void *);
int QueueLockIsFree(void);

// A request that answers whether the queue's lock is free while it runs.
int ServeLockProbe(MAINTHREAD_REQUEST *) { return QueueLockIsFree(); }

// A fatal stop for the death tests: logs the text like the real one, then exits with 3 when
// another thread can take the queue's lock (the stop runs without it) and 4 when it cannot.
DWORD WINAPI ReadQueueCount(void *)
{
    GetAsyncLoadCount();
    return 0;
}

int QueueLockIsFree(void)
{
    HANDLE thread = CreateThread(nullptr, 0, ReadQueueCount, nullptr, 0, nullptr);
    const int finished = WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return finished;
}

void ExitReportingTheLock(const char *text)
{
    WriteLog(text);
    WriteLog("\n");
    ExitProcess(QueueLockIsFree() ? 3 : 4);
}

std::string LastLogText(void)
{
    std::vector<std::string> lines = ReadLogLines();
    return lines.empty() ? std::string() : LogLineText(lines.back());
}

// The queue initialised on this thread with the test handle type; the pool starts when a test
// says so. Everything is torn down again, and the test runner fails on any block left behind.
class LoadQueue : public testing::Test {
protected:
    void SetUp() override
    {
        LoadSystemApis();
        ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
        PrepareLogFile();
        Deletions = 0;
        DeleteProbe = nullptr;
        ASSERT_EQ(InitializeHandleType(TestType, (int)sizeof(TEST_RECORD), 16384, nullptr,
                                       OnTestRecordDeleted, "テスト"),
                  0);
        ASSERT_EQ(InitializeAsyncLoadQueue(GetCurrentThreadId()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(StopAsyncLoadThreads(), 0);
        EXPECT_EQ(TerminateAsyncLoadQueue(), 0);
        EXPECT_EQ(TerminateHandleType(TestType), 0);
        DeleteProbe = nullptr;
        SetAsyncLoadFatalStop(nullptr);
        ReleaseSystemApis();
    }
    void Start(int processors) { ASSERT_EQ(StartAsyncLoadThreads(processors), 0); }
    int NewHandle(void)
    {
        const int handle = CreateHandle(TestType, -1);
        EXPECT_GE(handle, 0);
        return handle;
    }
    Watchdog Guard{60000};
};

//------------------------------------------------------------------------------------------------
// How many run, and in which order
//------------------------------------------------------------------------------------------------

struct POOL_CASE {
    int Processors;
    int Running;
};

class PoolSize : public LoadQueue, public testing::WithParamInterface<POOL_CASE> {};

TEST_P(PoolSize, RunsAtMostProcessorsLessOneJobsAtOnce)
{
    const POOL_CASE pool = GetParam();
    Start(pool.Processors);
    const int jobs = 4 * pool.Running + 4;
    std::atomic<int> started{0}, active{0}, peak{0}, finished{0};
    auto body = MakeScenario([&](int, int) {
        started++;
        const int now = ++active;
        for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        // Stays while others could still join: the jobs overlap as far as the limit lets them.
        for (int i = 0; i < 2000 && active < pool.Running && started < jobs; i++) Sleep(1);
        Sleep(10);
        active--;
        finished++;
        return 0;
    });
    for (int i = 0; i < jobs; i++) ASSERT_EQ(Queue(&body, i, -1), 0);
    ASSERT_TRUE(WaitUntil(QueueIsEmpty));
    EXPECT_EQ(finished, jobs);
    EXPECT_EQ(peak, pool.Running);
    EXPECT_EQ(Stats().MaxRunning, pool.Running);
}

INSTANTIATE_TEST_SUITE_P(Processors, PoolSize,
                         testing::Values(POOL_CASE{0, 1}, POOL_CASE{1, 1}, POOL_CASE{2, 1},
                                         POOL_CASE{4, 3}, POOL_CASE{8, 7}),
                         [](const testing::TestParamInfo<POOL_CASE> &info) {
                             return "Processors" + std::to_string(info.param.Processors);
                         });

TEST_F(LoadQueue, TakesOlderJobsFirstAndOfOneMillisecondTheHigherSlot)
{
    Start(1);
    Gate gate;
    std::atomic<bool> holding{false};
    std::mutex orderLock;
    std::vector<int> order;
    auto body = MakeScenario([&](int, int id) {
        if (id == -1) {
            holding = true;
            return gate.Pass() ? 0 : -1;
        }
        std::lock_guard<std::mutex> hold(orderLock);
        order.push_back(id);
        return 0;
    });
    ASSERT_EQ(Queue(&body, -1, -1), 0);
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));

    // The one thread allowed to run waits at the gate: the jobs stay queued and readable.
    struct QUEUED {
        int Time, Slot, Id;
    };
    std::vector<QUEUED> queued;
    for (int id = 0; id < 300; id++) {
        ASYNCLOAD_DATA *job = QueueHeld(&body, id, -1);
        ASSERT_NE(job, nullptr);
        queued.push_back({job->EnqueueTime, job->Index, id});
        if (id % 60 == 59) Sleep(3);
    }
    // Cancelled from the middle of the queue, the others keep their order.
    std::vector<QUEUED> kept;
    for (size_t i = 0; i < queued.size(); i++) {
        if (i % 7 == 3) {
            ASSERT_EQ(DeleteAsyncLoadData(queued[i].Slot), 0);
        } else {
            kept.push_back(queued[i]);
        }
    }
    gate.Open();
    ASSERT_TRUE(WaitUntil(QueueIsEmpty));

    std::stable_sort(kept.begin(), kept.end(), [](const QUEUED &a, const QUEUED &b) {
        return a.Time != b.Time ? a.Time < b.Time : a.Slot > b.Slot;
    });
    std::vector<int> expected;
    for (const QUEUED &job : kept) expected.push_back(job.Id);
    EXPECT_EQ(order, expected);
}

//------------------------------------------------------------------------------------------------
// Cancelling and deleting
//------------------------------------------------------------------------------------------------

TEST_F(LoadQueue, CancelsJobsNoThreadHasTaken)
{
    Start(1);
    Gate gate;
    std::atomic<bool> holding{false};
    std::atomic<int> others{0};
    auto body = MakeScenario([&](int, int id) {
        if (id != 0) {
            others++;
            return 0;
        }
        holding = true;
        return gate.Pass() ? 0 : -1;
    });
    const int held = NewHandle(), first = NewHandle(), second = NewHandle();
    ASYNCLOAD_DATA *holder = QueueHeld(&body, 0, held);
    ASSERT_NE(holder, nullptr);
    const int holderSlot = holder->Index;
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    ASYNCLOAD_DATA *firstJob = QueueHeld(&body, 1, first);
    ASSERT_NE(firstJob, nullptr);
    const int firstSlot = firstJob->Index;
    ASSERT_NE(QueueHeld(&body, 2, second), nullptr);
    EXPECT_EQ(IsHandleLoading(first), 1);
    EXPECT_EQ(LookupHandle(first)->LoadJob, firstSlot);

    EXPECT_EQ(DeleteAsyncLoadData(firstSlot), 0);
    EXPECT_EQ(IsHandleLoading(first), 0);
    EXPECT_EQ(DeleteAsyncLoadData(firstSlot), -1);
    EXPECT_EQ(DeleteAsyncLoadData(holderSlot), -2);
    for (int slot : {-1, (int)ASYNCLOAD_MAX_JOBS, 500}) {
        EXPECT_EQ(DeleteAsyncLoadData(slot), -1) << slot;
    }

    // The gate is still shut: a deletion that waited here would never end.
    EXPECT_EQ(DeleteHandle(second), 0);
    EXPECT_EQ(LookupHandle(second), nullptr);
    EXPECT_EQ(GetAsyncLoadCount(), 1);

    gate.Open();
    ASSERT_TRUE(WaitUntil(QueueIsEmpty));
    EXPECT_EQ(others, 0);
    EXPECT_EQ(IsHandleLoading(held), 0);
    EXPECT_EQ(IsHandleLoading(first), 0);
}

// Two jobs on one handle, one running, one queued: the deletion removes the queued one and still
// waits for the running one, whose record must stay.
TEST_F(LoadQueue, DeletingAHandleWaitsForItsRunningJobAfterCancellingItsQueuedOne)
{
    Start(1);
    const int handle = NewHandle();
    std::atomic<bool> running{false}, recordKept{false}, finished{false}, secondRan{false},
        finishedBeforeDeletion{false};
    auto body = MakeScenario([&](int own, int id) {
        if (id == 2) {
            secondRan = true;
            return 0;
        }
        running = true;
        // Until the deletion has taken the other job off.
        for (int i = 0; i < 30000 && GetAsyncLoadCount() != 1; i++) Sleep(1);
        Sleep(20);
        recordKept = LookupHandle(own) != nullptr;
        finished = true;
        return 0;
    });
    DeleteProbe = [&](int) { finishedBeforeDeletion = finished.load(); };
    ASSERT_EQ(Queue(&body, 1, handle), 0);
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
    ASSERT_EQ(Queue(&body, 2, handle), 0);
    EXPECT_EQ(LookupHandle(handle)->PendingLoads, 2);

    EXPECT_EQ(DeleteHandle(handle), 0);
    EXPECT_TRUE(recordKept);
    EXPECT_TRUE(finishedBeforeDeletion);
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(Deletions, 1);
    EXPECT_EQ(LookupHandle(handle), nullptr);
    ASSERT_TRUE(WaitUntil(QueueIsEmpty));
}

// A failed load lowers its count and then deletes its handle; a deletion that counted its own job
// would wait for itself for ever, and with a second job of the handle running it must wait for it.
TEST_F(LoadQueue, FailedLoadLowersItsCountAndThenDeletesItsHandle)
{
    Start(4);
    Gate gate;
    std::atomic<bool> holding{false}, heldFinished{false}, failedRan{false},
        heldDoneAtDeletion{false};
    auto body = MakeScenario([&](int, int id) {
        if (id == 1) {
            holding = true;
            const bool passed = gate.Pass();
            heldFinished = true;
            return passed ? 0 : -1;
        }
        if (id == 2) failedRan = true;
        return -1;
    });
    const int alone = NewHandle();
    ASSERT_EQ(Queue(&body, 0, alone), 0);
    ASSERT_TRUE(WaitUntil([&] { return LookupHandle(alone) == nullptr && QueueIsEmpty(); }));
    EXPECT_EQ(Deletions, 1);

    const int shared = NewHandle();
    DeleteProbe = [&](int handle) {
        if (handle == shared) heldDoneAtDeletion = heldFinished.load();
    };
    ASSERT_EQ(Queue(&body, 1, shared), 0);
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    ASSERT_EQ(Queue(&body, 2, shared), 0);
    ASSERT_TRUE(WaitUntil([&] { return failedRan.load(); }));
    // The failed job's thread now waits for the held one before it deletes.
    Sleep(50);
    EXPECT_NE(LookupHandle(shared), nullptr);
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return LookupHandle(shared) == nullptr && QueueIsEmpty(); }));
    EXPECT_TRUE(heldDoneAtDeletion);
    EXPECT_EQ(Deletions, 2);
}

TEST_F(LoadQueue, TenThousandJobsWithRandomDeletesLeaveNothingBehind)
{
    Start(4);
    const int baseline = MemLiveBlockCount();
    std::atomic<int> lostRecords{0}, wrongResults{0}, uncounted{0};
    auto body = MakeScenario([&](int handle, int id) {
        TEST_RECORD *record = reinterpret_cast<TEST_RECORD *>(LookupHandle(handle));
        if (record == nullptr) {
            lostRecords++;
            return -1;
        }
        // The job's own pending load was counted before it could run.
        if (__atomic_load_n(&record->Header.PendingLoads, __ATOMIC_ACQUIRE) < 1) uncounted++;
        void *block = MemAlloc(16, __FILE__, __LINE__);
        void *none = nullptr;
        if (!__atomic_compare_exchange_n(&record->Data, &none, block, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            MemFree(block);
        }
        if (id % 8 == 0 && RequestDouble(id) != 2 * id) wrongResults++;
        return id % 16 == 5 ? -1 : 0;
    });

    std::mt19937 random(2024);
    std::vector<int> handles;
    int created = 0;
    for (int id = 0; id < 10000; id++) {
        int handle;
        if (id % 10 == 3) {
            // A second job for a handle that may be loading, loaded or gone.
            handle = handles[random() % handles.size()];
        } else {
            handle = NewHandle();
            created++;
            handles.push_back(handle);
        }
        const int queued = Queue(&body, id, handle);
        EXPECT_TRUE(queued == 0 || LookupHandle(handle) == nullptr) << id;
        if (id % 7 == 0) DeleteHandle(handles[random() % handles.size()]);
        if (id % 64 == 0) ProcessMainThreadRequests();
    }
    ASSERT_TRUE(WaitUntil(QueueIsEmpty, true, 50000));

    // Every count was raised before its job could run: no handle is left loading.
    int loading = 0;
    for (int handle : handles) loading += IsHandleLoading(handle) == 1;
    EXPECT_EQ(loading, 0);
    ASSERT_EQ(DeleteAllHandles(TestType, nullptr), 0);
    EXPECT_EQ(Deletions, created);
    EXPECT_EQ(lostRecords, 0);
    EXPECT_EQ(uncounted, 0);
    EXPECT_EQ(wrongResults, 0);
    EXPECT_EQ(MemCheckAll(), 0);
    EXPECT_EQ(MemLiveBlockCount(), baseline);
}

//------------------------------------------------------------------------------------------------
// Main-thread requests
//------------------------------------------------------------------------------------------------

TEST_F(LoadQueue, RequestsAreServedOnlyByTheMainThreadWhileItPumps)
{
    Start(2);
    std::atomic<int> result{0}, onLoadThread{-1};
    std::atomic<DWORD> servedOn{0};
    auto body = MakeScenario([&](int, int) {
        onLoadThread = IsAsyncLoadThread();
        DWORD where = 0;
        result = RequestDouble(21, &where);
        servedOn = where;
        return 0;
    });
    std::atomic<int> lockFree{-1};
    auto probe = MakeScenario([&](int, int) {
        MAINTHREAD_REQUEST request = {ServeLockProbe, -1, 0};
        lockFree = RequestMainThreadCall(&request);
        return 0;
    });
    ASSERT_EQ(Queue(&body, 0, -1), 0);
    ASSERT_TRUE(WaitUntil([] { return Stats().Requests == 1; }, false));
    Sleep(100);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(GetAsyncLoadCount(), 1);
    EXPECT_EQ(Stats().Requests, 1);

    ASSERT_TRUE(WaitUntil(QueueIsEmpty));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(servedOn, GetCurrentThreadId());
    EXPECT_EQ(onLoadThread, 1);
    EXPECT_EQ(IsAsyncLoadThread(), 0);

    // Request functions run without the queue's lock, which a deletion takes under its type's.
    ASSERT_EQ(Queue(&probe, 0, -1), 0);
    ASSERT_TRUE(WaitUntil(QueueIsEmpty));
    EXPECT_EQ(lockFree, 1);

    // The main thread's own request runs at once; nobody else serves requests.
    DWORD where = 0;
    EXPECT_EQ(RequestDouble(5, &where), 10);
    EXPECT_EQ(where, GetCurrentThreadId());
    int offMainThread = 0;
    std::thread([&] { offMainThread = ProcessMainThreadRequests(); }).join();
    EXPECT_EQ(offMainThread, -1);
}

TEST_F(LoadQueue, SleepsWhileEveryJobWaitsForTheMainThreadAndFinishesOnceServed)
{
    Start(4);
    const int jobs = 8;
    std::atomic<int> results[jobs];
    for (std::atomic<int> &result : results) result = 0;
    auto body = MakeScenario([&](int, int id) {
        results[id] = RequestDouble(id + 1);
        return 0;
    });
    for (int id = 0; id < jobs; id++) ASSERT_EQ(Queue(&body, id, -1), 0);
    ASSERT_TRUE(WaitUntil([] { return Stats().Requests == jobs; }, false));

    // Nothing can run until the main thread serves: no thread may be resumed meanwhile.
    const ASYNCLOAD_STATS before = Stats();
    Sleep(300);
    const ASYNCLOAD_STATS after = Stats();
    EXPECT_EQ(after.Resumes, before.Resumes);
    EXPECT_EQ(after.Running, 0);

    ASSERT_TRUE(WaitUntil(QueueIsEmpty));
    for (int id = 0; id < jobs; id++) EXPECT_EQ(results[id], 2 * (id + 1)) << id;
}

// A deletion on the main thread that waits for a job which needs the main thread serves it.
TEST_F(LoadQueue, DeletionWaitingForAJobServesItsRequest)
{
    Start(2);
    std::atomic<bool> running{false};
    std::atomic<int> result{0};
    auto body = MakeScenario([&](int, int) {
        running = true;
        Sleep(30);
        result = RequestDouble(4);
        return 0;
    });
    const int handle = NewHandle();
    ASSERT_EQ(Queue(&body, 0, handle), 0);
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }, false));
    EXPECT_EQ(DeleteHandle(handle), 0);
    EXPECT_EQ(result, 8);
    EXPECT_EQ(Deletions, 1);
}

// One thread may run. A failed job's thread deletes its handle and waits for the handle's other
// job, whose request the main thread serves meanwhile: the waiting thread must let that job's
// thread run in its place, or neither ever finishes.
TEST_F(LoadQueue, LoadThreadWaitingInADeletionLetsTheJobItWaitsForRun)
{
    Start(1);
    std::atomic<int> result{0};
    std::atomic<bool> failed{false};
    auto body = MakeScenario([&](int, int id) {
        if (id == 0) {
            result = RequestDouble(3);
            return 0;
        }
        failed = true;
        return -1;
    });
    const int handle = NewHandle();
    ASSERT_EQ(Queue(&body, 0, handle), 0);
    ASSERT_TRUE(WaitUntil([] { return Stats().Requests == 1; }, false));
    ASSERT_EQ(Queue(&body, 1, handle), 0);
    ASSERT_TRUE(WaitUntil([&] { return failed.load(); }, false));
    ASSERT_TRUE(WaitUntil([&] { return QueueIsEmpty() && LookupHandle(handle) == nullptr; }));
    EXPECT_EQ(result, 6);
    EXPECT_EQ(Deletions, 1);
}

// One thread may run: a thread whose request was served holds an older job, and finishes it
// before the thread that ran meanwhile takes a newer one.
TEST_F(LoadQueue, ServedThreadFinishesItsJobBeforeNewerJobsStart)
{
    Start(1);
    Gate gate;
    std::atomic<bool> holding{false};
    std::mutex orderLock;
    std::vector<int> order;
    auto note = [&](int id) {
        std::lock_guard<std::mutex> hold(orderLock);
        order.push_back(id);
    };
    auto body = MakeScenario([&](int, int id) {
        if (id == 0) {
            RequestDouble(1);
        } else if (id == 1) {
            holding = true;
            if (!gate.Pass()) return -1;
        }
        note(id);
        return 0;
    });
    ASSERT_EQ(Queue(&body, 0, -1), 0);
    ASSERT_TRUE(WaitUntil([] { return Stats().Requests == 1; }, false));
    ASSERT_EQ(Queue(&body, 1, -1), 0);
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, false));
    for (int id = 2; id < 5; id++) {
        ASSERT_EQ(Queue(&body, id, -1), 0);
        Sleep(2);
    }
    ASSERT_EQ(ProcessMainThreadRequests(), 0);
    EXPECT_EQ(Stats().Requests, 0);
    gate.Open();
    ASSERT_TRUE(WaitUntil(QueueIsEmpty));
    EXPECT_EQ(order, std::vector<int>({1, 0, 2, 3, 4}));
}

// A job that deletes its own handle while its count is still raised: its own job is no reason to
// wait, or it would wait for itself.
TEST_F(LoadQueue, JobMayDeleteItsOwnHandle)
{
    Start(2);
    std::atomic<int> deleted{1};
    auto body = MakeScenario([&](int handle, int) {
        deleted = DeleteHandle(handle);
        return 0;
    });
    const int handle = NewHandle();
    ASSERT_EQ(Queue(&body, 0, handle), 0);
    ASSERT_TRUE(WaitUntil(QueueIsEmpty));
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(LookupHandle(handle), nullptr);
    EXPECT_EQ(Deletions, 1);
}

//------------------------------------------------------------------------------------------------
// The queue without threads, its table and its life cycle
//------------------------------------------------------------------------------------------------

TEST_F(LoadQueue, JobsQueuedBeforeTheStartRunOnceThePoolStarts)
{
    std::atomic<int> runs{0};
    auto body = MakeScenario([&](int, int) {
        runs++;
        return 0;
    });
    std::vector<int> handles;
    for (int id = 0; id < 3; id++) {
        handles.push_back(NewHandle());
        ASSERT_EQ(Queue(&body, id, handles.back()), 0);
    }
    Sleep(20);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(IsHandleLoading(handles[0]), 1);
    Start(2);
    ASSERT_TRUE(WaitUntil(QueueIsEmpty));
    EXPECT_EQ(runs, 3);
    for (int handle : handles) EXPECT_EQ(IsHandleLoading(handle), 0);
}

TEST_F(LoadQueue, TerminatingFreesTheJobsThatNeverRan)
{
    auto body = MakeScenario([](int, int) { return 0; });
    const int first = NewHandle(), second = NewHandle();
    const int baseline = MemLiveBlockCount();
    ASSERT_EQ(Queue(&body, 0, first), 0);
    ASSERT_EQ(Queue(&body, 1, second), 0);
    ASSERT_EQ(Queue(&body, 2, second), 0);
    EXPECT_EQ(LookupHandle(second)->PendingLoads, 2);
    EXPECT_EQ(TerminateAsyncLoadQueue(), 0);
    EXPECT_EQ(IsHandleLoading(first), 0);
    EXPECT_EQ(IsHandleLoading(second), 0);
    EXPECT_EQ(MemLiveBlockCount(), baseline);
    ASSERT_EQ(InitializeAsyncLoadQueue(GetCurrentThreadId()), 0);
}

TEST_F(LoadQueue, EndIndexFollowsTheHighestUsedSlot)
{
    auto body = MakeScenario([](int, int) { return 0; });
    for (int id = 0; id < 5; id++) {
        ASYNCLOAD_DATA *job = QueueHeld(&body, id, -1);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->Index, id);
    }
    const struct {
        int Delete, EndIndex;
    } steps[] = {{4, 4}, {2, 4}, {3, 2}, {0, 2}, {1, 0}};
    for (const auto &step : steps) {
        EXPECT_EQ(DeleteAsyncLoadData(step.Delete), 0) << step.Delete;
        EXPECT_EQ(Stats().EndIndex, step.EndIndex) << step.Delete;
    }
    EXPECT_EQ(Stats().Jobs, 0);
}

TEST_F(LoadQueue, FullTableReusesFreedSlotsAndEndsTheProcessWithoutTheLock)
{
    SetAsyncLoadFatalStop(ExitReportingTheLock);
    auto body = MakeScenario([](int, int) { return 0; });
    for (int id = 0; id < ASYNCLOAD_MAX_JOBS; id++) ASSERT_EQ(Queue(&body, id, -1), 0) << id;
    EXPECT_EQ(Stats().EndIndex, (int)ASYNCLOAD_MAX_JOBS);
    ASSERT_EQ(DeleteAsyncLoadData(7), 0);
    ASYNCLOAD_DATA *job = QueueHeld(&body, 7, -1);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Index, 7);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Queue(&body, -1, -1), testing::ExitedWithCode(3), "");
    EXPECT_EQ(LastLogText(), u8"非同期読み込みデータの数が許容量を越えました終了します");
}

TEST_F(LoadQueue, RequestFromOutsideThePoolEndsTheProcessWithoutTheLock)
{
    Start(2);
    SetAsyncLoadFatalStop(ExitReportingTheLock);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::thread([] { RequestDouble(1); }).join(), testing::ExitedWithCode(3), "");
    EXPECT_EQ(LastLogText(), u8"非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました");
}

TEST_F(LoadQueue, RefusesWhatItCannotQueue)
{
    EXPECT_EQ(InitializeAsyncLoadQueue(GetCurrentThreadId()), -1);
    Start(2);
    EXPECT_EQ(StartAsyncLoadThreads(2), -1);

    ASYNCLOAD_DATA *job = AllocAsyncLoadData(0);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(AddAsyncLoadData(job, 0), -1);    // no function
    job->Function = RunScenarioJob;
    const int stale = NewHandle();
    ASSERT_EQ(DeleteHandle(stale), 0);
    EXPECT_EQ(AddAsyncLoadData(job, stale), -1);
    EXPECT_EQ(AddAsyncLoadData(job, -2), -1);
    EXPECT_EQ(GetAsyncLoadCount(), 0);
    EXPECT_EQ(FreeAsyncLoadData(job), 0);    // still the caller's

    // Arguments that do not fit leave nothing queued and the handle not loading.
    const int handle = NewHandle();
    const int baseline = MemLiveBlockCount();
    const std::string tooLong(ASYNCLOAD_MAX_TEXT_LENGTH + 1, 'x');
    auto packText = [](ASYNCLOAD_DATA *into, int *offset, const void *text) {
        PackAsyncParamText(into, offset, static_cast<const std::string *>(text)->c_str());
    };
    EXPECT_EQ(QueueAsyncLoad(handle, RunScenarioJob, packText, &tooLong), -1);
    EXPECT_EQ(IsHandleLoading(handle), 0);
    EXPECT_EQ(GetAsyncLoadCount(), 0);
    EXPECT_EQ(MemLiveBlockCount(), baseline);
    EXPECT_EQ(LastLogText(), u8"非同期読み込みデータのパラメータが大きすぎて格納できません");

    StopAsyncLoadThreads();
    EXPECT_EQ(TerminateAsyncLoadQueue(), 0);
    EXPECT_EQ(TerminateAsyncLoadQueue(), -1);
    EXPECT_EQ(StartAsyncLoadThreads(2), -1);
    ASSERT_EQ(InitializeAsyncLoadQueue(GetCurrentThreadId()), 0);
}

//------------------------------------------------------------------------------------------------
// Packed parameters
//------------------------------------------------------------------------------------------------

class PackedParams : public testing::Test {
protected:
    void SetUp() override
    {
        LoadSystemApis();
        ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
        PrepareLogFile();
    }
    void TearDown() override { ReleaseSystemApis(); }
    // A job whose parameters are these bytes.
    static ASYNCLOAD_DATA *JobOf(const std::vector<unsigned char> &bytes)
    {
        ASYNCLOAD_DATA *job = AllocAsyncLoadData((int)bytes.size());
        if (job != nullptr && !bytes.empty()) {
            memcpy(AsyncLoadParams(job), bytes.data(), bytes.size());
        }
        return job;
    }
    static std::vector<unsigned char> BytesOf(const ASYNCLOAD_DATA *job)
    {
        const unsigned char *params = AsyncLoadParams(job);
        return std::vector<unsigned char>(params, params + job->ParamSize);
    }
};

TEST_F(PackedParams, LayoutIsLengthsAndBytesInOrder)
{
    const auto pack = [](ASYNCLOAD_DATA *job, int *offset) {
        PackAsyncParamRecord(job, offset, "AB", 2);
        PackAsyncParamInt(job, offset, 0x01020304);
        PackAsyncParamText(job, offset, "xy");
        PackAsyncParamText(job, offset, nullptr);
        PackAsyncParamText(job, offset, "");
    };
    int size = 0;
    pack(nullptr, &size);
    ASYNCLOAD_DATA *job = AllocAsyncLoadData(size);
    ASSERT_NE(job, nullptr);
    int offset = 0;
    pack(job, &offset);
    EXPECT_EQ(offset, size);
    const std::vector<unsigned char> expected = {4, 0, 'A', 'B', 4,   3, 2, 1, 5, 0,
                                                 'x', 'y', 0, 2, 0, 3, 0, 0};
    EXPECT_EQ(BytesOf(job), expected);
    FreeAsyncLoadData(job);
}

TEST_F(PackedParams, EveryKindComesBackInOrderUpToTheLimits)
{
    const std::string longest(ASYNCLOAD_MAX_TEXT_LENGTH, 'T');
    std::vector<unsigned char> largest(ASYNCLOAD_MAX_RECORD_SIZE);
    for (size_t i = 0; i < largest.size(); i++) largest[i] = (unsigned char)(i * 7);
    const unsigned char small[] = {0, 1, 0, 0xFF, 0};
    const int ints[] = {INT_MIN, -1, 0, 1, INT_MAX};
    const char *const texts[] = {nullptr, "", "abc", "漢字とカナ", longest.c_str()};
    const auto pack = [&](ASYNCLOAD_DATA *job, int *offset) {
        PackAsyncParamRecord(job, offset, small, (int)sizeof(small));
        for (int value : ints) PackAsyncParamInt(job, offset, value);
        PackAsyncParamPointer(job, offset, ints);
        for (const char *text : texts) PackAsyncParamText(job, offset, text);
        PackAsyncParamRecord(job, offset, largest.data(), (int)largest.size());
        PackAsyncParamRecord(job, offset, nullptr, 0);
    };
    int size = 0;
    pack(nullptr, &size);
    // What the format gives: 2 + bytes per record, 4 per int and pointer, 2 + length + 1 per text.
    const int expectedSize = (2 + 5) + 5 * 4 + 4 + 2 + (2 + 1) + (2 + 4) + (2 + 11) +
                             (2 + ASYNCLOAD_MAX_TEXT_LENGTH + 1) +
                             (2 + ASYNCLOAD_MAX_RECORD_SIZE) + 2;
    ASSERT_EQ(size, expectedSize);
    ASYNCLOAD_DATA *job = AllocAsyncLoadData(size);
    ASSERT_NE(job, nullptr);
    int offset = 0;
    pack(job, &offset);
    ASSERT_EQ(offset, size);

    offset = 0;
    int recordSize = -1;
    const void *record = UnpackAsyncParamRecord(job, &offset, &recordSize);
    ASSERT_EQ(recordSize, (int)sizeof(small));
    EXPECT_EQ(memcmp(record, small, sizeof(small)), 0);
    for (int value : ints) EXPECT_EQ(UnpackAsyncParamInt(job, &offset), value);
    EXPECT_EQ(UnpackAsyncParamPointer(job, &offset), ints);
    for (const char *text : texts) {
        const char *back = UnpackAsyncParamText(job, &offset);
        if (text == nullptr) {
            EXPECT_EQ(back, nullptr);
        } else {
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(std::string(back), std::string(text));
        }
    }
    record = UnpackAsyncParamRecord(job, &offset, &recordSize);
    ASSERT_EQ(recordSize, ASYNCLOAD_MAX_RECORD_SIZE);
    EXPECT_EQ(memcmp(record, largest.data(), largest.size()), 0);
    EXPECT_NE(UnpackAsyncParamRecord(job, &offset, &recordSize), nullptr);
    EXPECT_EQ(recordSize, 0);
    EXPECT_EQ(offset, size);
    // Past the end nothing is read.
    EXPECT_EQ(UnpackAsyncParamInt(job, &offset), 0);
    EXPECT_EQ(offset, -1);
    FreeAsyncLoadData(job);
}

TEST_F(PackedParams, RefusesWhatTheLengthsCannotHoldAndKeepsRefusing)
{
    const std::string textOfLimit(ASYNCLOAD_MAX_TEXT_LENGTH + 1, 't');    // 65533 bytes
    const std::string textFarOver(100000, 't');
    const std::vector<unsigned char> recordOverLimit(ASYNCLOAD_MAX_RECORD_SIZE + 1);
    const int overLimit = (int)recordOverLimit.size();
    const struct {
        const char *Name;
        std::function<int(int *offset)> Pack;
    } cases[] = {
        {"text of 65533 bytes",
         [&](int *o) { return PackAsyncParamText(nullptr, o, textOfLimit.c_str()); }},
        {"text of 100000 bytes",
         [&](int *o) { return PackAsyncParamText(nullptr, o, textFarOver.c_str()); }},
        {"record of 65534 bytes",
         [&](int *o) {
             return PackAsyncParamRecord(nullptr, o, recordOverLimit.data(), overLimit);
         }},
        {"record of negative size",
         [](int *o) { return PackAsyncParamRecord(nullptr, o, "x", -1); }},
        {"null record with bytes",
         [](int *o) { return PackAsyncParamRecord(nullptr, o, nullptr, 3); }},
        {"int at an offset beyond any job",
         [](int *o) {
             *o = INT_MAX - 2;
             return PackAsyncParamInt(nullptr, o, 1);
         }},
    };
    for (const auto &c : cases) {
        int offset = 0;
        PackAsyncParamInt(nullptr, &offset, 1);
        EXPECT_EQ(c.Pack(&offset), -1) << c.Name;
        EXPECT_EQ(offset, -1) << c.Name;
        EXPECT_EQ(PackAsyncParamInt(nullptr, &offset, 2), -1) << c.Name;
        EXPECT_EQ(PackAsyncParamText(nullptr, &offset, "later"), -1) << c.Name;
        EXPECT_EQ(offset, -1) << c.Name;
    }
    EXPECT_EQ(LastLogText(), u8"非同期読み込みデータのパラメータが大きすぎて格納できません");

    // Within a job, only its own parameters: a second int does not fit six bytes.
    ASYNCLOAD_DATA *job = AllocAsyncLoadData(6);
    ASSERT_NE(job, nullptr);
    int offset = 0;
    EXPECT_EQ(PackAsyncParamInt(job, &offset, 1), 0);
    EXPECT_EQ(PackAsyncParamInt(job, &offset, 2), -1);
    EXPECT_EQ(offset, -1);
    FreeAsyncLoadData(job);
    EXPECT_EQ(MemCheckAll(), 0);
}

TEST_F(PackedParams, UnpackingNeverReadsPastTheJob)
{
    enum Kind { Record, Text, Int };
    const struct {
        const char *Name;
        std::vector<unsigned char> Bytes;
        Kind Unpack;
        int Offset;    // after the unpack
    } cases[] = {
        {"length past the end", {0xFF, 0xFF, 'a'}, Record, -1},
        {"length below its own two bytes", {1, 0, 'a'}, Record, -1},
        {"no room for a length", {3}, Record, -1},
        {"nothing at all", {}, Text, -1},
        {"text without its NUL", {5, 0, 'a', 'b', 'c'}, Text, -1},
        {"text whose NUL is not last", {5, 0, 'a', 0, 'c'}, Text, -1},
        {"null text", {2, 0}, Text, 2},
        {"int of three bytes", {1, 2, 3}, Int, -1},
    };
    for (const auto &c : cases) {
        ASYNCLOAD_DATA *job = JobOf(c.Bytes);
        ASSERT_NE(job, nullptr) << c.Name;
        int offset = 0;
        switch (c.Unpack) {
        case Record:
            EXPECT_EQ(UnpackAsyncParamRecord(job, &offset, nullptr), nullptr) << c.Name;
            break;
        case Text:
            EXPECT_EQ(UnpackAsyncParamText(job, &offset), nullptr) << c.Name;
            break;
        case Int:
            EXPECT_EQ(UnpackAsyncParamInt(job, &offset), 0) << c.Name;
            break;
        }
        EXPECT_EQ(offset, c.Offset) << c.Name;
        FreeAsyncLoadData(job);
    }
    // Once failed, the offset stays failed.
    ASYNCLOAD_DATA *job = JobOf({4, 0, 0, 0});
    int offset = -1;
    EXPECT_EQ(UnpackAsyncParamInt(job, &offset), 0);
    EXPECT_EQ(UnpackAsyncParamRecord(job, &offset, nullptr), nullptr);
    EXPECT_EQ(offset, -1);
    FreeAsyncLoadData(job);
}

TEST_F(PackedParams, JobThatCannotBeAllocatedIsLogged)
{
    EXPECT_EQ(AllocAsyncLoadData(-1), nullptr);
    EXPECT_EQ(AllocAsyncLoadData(INT_MAX), nullptr);
    EXPECT_EQ(LastLogText(), u8"非同期読み込みデータを格納するメモリ領域 " +
                                 std::to_string((unsigned)INT_MAX + sizeof(ASYNCLOAD_DATA)) +
                                 u8"Byte の確保に失敗しました");
}

}  // namespace
