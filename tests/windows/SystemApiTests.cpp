// The system libraries loaded by name, the traced lock, library threads and COM start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "Windows/QvASyncLoad.h"
#include "Windows/QvSystemApi.h"

namespace {

// Compares the whole SystemApi table with zero bytes in one go, so a single module handle or
// function pointer left behind makes it false. The tests use it both as a precondition and as the
// proof that a release was complete.
bool AllClear(void)
{
    static const SYSTEM_API zero = {};
    return memcmp(&SystemApi, &zero, sizeof(zero)) == 0;
}

TEST(SystemApis, LoadOnceAndReleaseEverything)
{
    ASSERT_TRUE(AllClear());
    LoadSystemApis();
    // A copy of the table after the first load; the second LoadSystemApis must leave each byte as
    // it was, so no handle or pointer may be fetched anew into another value.
    SYSTEM_API first = SystemApi;
    EXPECT_NE(SystemApi.Winmm.Module, nullptr);
    EXPECT_NE(SystemApi.Winmm.timeGetTime, nullptr);
    EXPECT_NE(SystemApi.Imm32.ImmGetCandidateListCountA, nullptr);
    EXPECT_NE(SystemApi.Ole32.CoInitializeEx, nullptr);
    EXPECT_NE(SystemApi.Ws2_32.recv, nullptr);
    EXPECT_NE(SystemApi.Comctl32.InitCommonControls, nullptr);
    LoadSystemApis();
    EXPECT_EQ(memcmp(&first, &SystemApi, sizeof(first)), 0);
    ReleaseSystemApis();
    EXPECT_TRUE(AllClear());
    // Releasing an already empty table must change nothing, since fixtures and tests may both
    // release.
    ReleaseSystemApis();
    EXPECT_TRUE(AllClear());
}

TEST(TracedLock, RecordsItsOwnerAndCutsLongFileNames)
{
    TRACED_LOCK lock;
    InitializeTracedLock(&lock);
    EXPECT_STREQ(lock.File, "");
    // The macro is given the lock alone, yet File ends up naming this source, so the macro itself
    // supplies the place of the call.
    ENTER_TRACED_LOCK(&lock);
    EXPECT_NE(strstr(lock.File, "SystemApiTests.cpp"), nullptr);
    EXPECT_EQ(lock.ThreadId, (int)GetCurrentThreadId());
    // 400 characters are cut to 255, which with the terminator makes 256 bytes.
    std::string longName(400, 'f');
    EnterTracedLock(&lock, longName.c_str(), 77);    // re-entry by the owner
    EXPECT_EQ(strlen(lock.File), 255u);
    EXPECT_EQ(lock.Line, 77);
    // The owner entered twice, so it has to leave twice before the lock is free to be deleted.
    LeaveTracedLock(&lock);
    LeaveTracedLock(&lock);
    DeleteTracedLock(&lock);
}

// A thread function is handed only the THREAD_RECORD pointer. With Record at offset 0 that address
// is also the address of the whole struct, which the cast in CountRun relies on. Runs is atomic
// because the library thread writes it while the test reads it.
struct COUNTING_THREAD {
    THREAD_RECORD Record;    // first, as owners embed it
    std::atomic<int> Runs;
};

// Adds userValue instead of 1, so the total proves both that the value arrived and how often the
// function ran: with 3, one run gives 3 and two would give 6.
void CountRun(THREAD_RECORD *record, int userValue)
{
    reinterpret_cast<COUNTING_THREAD *>(record)->Runs += userValue;
}

TEST(LibraryThreads, RunOnlyOnceResumed)
{
    COUNTING_THREAD thread = {};
    ASSERT_EQ(StartLibraryThread(&thread.Record, CountRun, 3), 0);
    ASSERT_EQ(IsLibraryThreadOpen(&thread.Record), 1);
    EXPECT_NE(GetLibraryThreadId(&thread.Record), 0u);
    // A thread that was not created suspended would have ample time to run in these 100 ms.
    Sleep(100);
    EXPECT_EQ(thread.Runs, 0);
    EXPECT_EQ(ResumeLibraryThread(&thread.Record), 1);
    // The handle is signalled when the thread has ended, so the count read next is final.
    ASSERT_EQ(WaitForSingleObject(thread.Record.Thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(thread.Runs, 3);
    EXPECT_NE(CloseLibraryThread(&thread.Record), 0);
    EXPECT_EQ(IsLibraryThreadOpen(&thread.Record), 0);
}

// A race between starting and resuming would show only now and then, hence the many rounds without
// a pause between the two calls. The record lives on the loop's stack, so each round waits for the
// thread to end before leaving it.
TEST(LibraryThreads, ResumedRightAfterTheStartRunAThousandTimesOver)
{
    for (int i = 0; i < 1000; i++) {
        COUNTING_THREAD thread = {};
        ASSERT_EQ(StartLibraryThread(&thread.Record, CountRun, 1), 0);
        ResumeLibraryThread(&thread.Record);
        ASSERT_EQ(WaitForSingleObject(thread.Record.Thread, 5000), WAIT_OBJECT_0) << i;
        ASSERT_EQ(thread.Runs, 1);
        CloseLibraryThread(&thread.Record);
    }
}

// Keeps the thread alive for 200 ms, long enough for a second resume to meet it still running.
void SleepBriefly(THREAD_RECORD *, int) { Sleep(200); }

TEST(LibraryThreads, ResumeTellsASuspendedThreadFromARunningOne)
{
    THREAD_RECORD record = {};
    ASSERT_EQ(StartLibraryThread(&record, SleepBriefly, 0), 0);
    // 1 means the call woke a suspended thread, 0 that it was running already.
    EXPECT_EQ(ResumeLibraryThread(&record), 1);
    EXPECT_EQ(ResumeLibraryThread(&record), 0);
    WaitForSingleObject(record.Thread, 5000);
    CloseLibraryThread(&record);
}

TEST(LibraryThreads, PriorityLevels)
{
    THREAD_RECORD record = {};
    ASSERT_EQ(StartLibraryThread(&record, SleepBriefly, 0), 0);
    const int expected[] = {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                            THREAD_PRIORITY_HIGHEST};
    for (int level = 0; level < 4; level++) {
        SetLibraryThreadPriority(&record, level);
        EXPECT_EQ(GetThreadPriority(record.Thread), expected[level]) << level;
    }
    // Levels outside 0 to 3 are ignored: the priority stays at that of level 3, the last one set
    // in the loop.
    SetLibraryThreadPriority(&record, 4);
    SetLibraryThreadPriority(&record, -1);
    EXPECT_EQ(GetThreadPriority(record.Thread), THREAD_PRIORITY_HIGHEST);
    // The thread has been suspended all along; unless it is resumed it cannot end and the wait
    // would last its full 5 seconds.
    ResumeLibraryThread(&record);
    WaitForSingleObject(record.Thread, 5000);
    CloseLibraryThread(&record);
}

TEST(ComLayer, StartsOnceAndStopsOnce)
{
    // CoInitializeEx is one of the entries this fills in, so the COM layer is started and stopped
    // between the load and the release.
    LoadSystemApis();
    EXPECT_EQ(StartComLayer(), 0);
    EXPECT_EQ(StartComLayer(), -1);
    EXPECT_EQ(StopComLayer(), 0);
    EXPECT_EQ(StopComLayer(), -1);
    ReleaseSystemApis();
}

}  // namespace

namespace {

// The standard global interface table: a COM class every Windows (and Wine) has, in ole32.
const CLSID GlobalInterfaceTableClass = {0x00000323, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The identifier of IUnknown, the interface each COM object answers to; asking for it makes the
// cast to IUnknown * in the job valid.
const IID UnknownInterface = {0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Written by the load thread and read by the test thread. ComJobObject is a plain pointer, so it
// may be read only after ComJobDone has been seen as 1.
std::atomic<int> ComJobDone;
std::atomic<HRESULT> ComJobResult;
IUnknown *ComJobObject;

int CreateComObjectJob(ASYNCLOAD_DATA *)
{
    void *object = nullptr;
    ComJobResult = CreateComInstance(GlobalInterfaceTableClass, nullptr, CLSCTX_INPROC_SERVER,
                                     UnknownInterface, &object, 1);
    ComJobObject = static_cast<IUnknown *>(object);
    // Set last: the atomic store publishes the result and the object pointer written before it.
    ComJobDone = 1;
    return 0;
}

TEST(ComLayer, LoadThreadGetsItsObjectOnlyOnceTheMainThreadServesIt)
{
    LoadSystemApis();
    ASSERT_EQ(StartComLayer(), 0);
    // Names the test's own thread as the main one, the thread that later calls
    // ProcessMainThreadRequests.
    ASSERT_EQ(InitializeAsyncLoadQueue(GetCurrentThreadId()), 0);
    ASSERT_EQ(StartAsyncLoadThreads(2), 0);

    ASYNCLOAD_DATA *job = AllocAsyncLoadData(0);
    ASSERT_NE(job, nullptr);
    job->Function = CreateComObjectJob;
    ASSERT_EQ(AddAsyncLoadData(job, -1), 0);
    // For 200 ms this thread serves no requests, and the job must still be waiting inside
    // CreateComInstance.
    Sleep(200);
    EXPECT_EQ(ComJobDone, 0) << "created without the main thread";
    // Bounded to 1000 rounds of 10 ms, about 10 seconds, so a request that is never served fails
    // the test instead of hanging it.
    for (int i = 0; i < 1000 && !ComJobDone; i++) {
        ProcessMainThreadRequests();
        Sleep(10);
    }
    ASSERT_EQ(ComJobDone, 1);
    EXPECT_EQ(ComJobResult, S_OK);
    ASSERT_NE(ComJobObject, nullptr);
    // The test owns the reference the job obtained and gives it back while COM is still running.
    ComJobObject->Release();

    // Taken down in the reverse order of the start: threads, queue, COM, then the libraries they
    // use.
    StopAsyncLoadThreads();
    TerminateAsyncLoadQueue();
    StopComLayer();
    ReleaseSystemApis();
}

}  // namespace
