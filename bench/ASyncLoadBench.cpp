// The load queue against its peers:
// - a main-thread request's round trip (a load thread asks, the main thread serves, the load
//   thread goes on) against an event ping-pong between two threads, the least any hand-over of a
//   call to another thread and back costs;
// - queueing 32768 trivial jobs, then one load thread taking (the oldest first), running and
//   freeing each, per job, against pushing and then popping and calling as many calls through a
//   plain FIFO (std::deque) on one thread. A job also costs a tracked allocation, a free and the
//   lock.
#include <deque>

#include "BenchTimer.h"
#include "QvLog.h"
#include "Windows/QvASyncLoad.h"
#include "Windows/QvSystemApi.h"

namespace {

const int RoundTrips = 2000;

int ServeNothing(MAINTHREAD_REQUEST *) { return 1; }

volatile int RequestsDone;

int RequestOverAndOver(ASYNCLOAD_DATA *)
{
    for (int i = 0; i < RoundTrips; i++) {
        MAINTHREAD_REQUEST request = {ServeNothing, -1, 0};
        RequestMainThreadCall(&request);
    }
    RequestsDone = 1;
    return 0;
}

int DoNothing(ASYNCLOAD_DATA *) { return 0; }

LARGE_INTEGER Now(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now;
}

double NanosecondsBetween(LARGE_INTEGER start, LARGE_INTEGER end, int operations)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(end.QuadPart - start.QuadPart) * 1e9 / (double)frequency.QuadPart / operations;
}

double TimeRequestRoundTrip(void)
{
    StartAsyncLoadThreads(2);
    RequestsDone = 0;
    LARGE_INTEGER start = Now();
    QueueAsyncLoad(-1, RequestOverAndOver, nullptr, nullptr);
    while (GetAsyncLoadCount() > 0) ProcessMainThreadRequests();
    LARGE_INTEGER end = Now();
    StopAsyncLoadThreads();
    return NanosecondsBetween(start, end, RoundTrips);
}

struct PING_PONG {
    HANDLE Ping;
    HANDLE Pong;
};

DWORD WINAPI Answer(void *parameter)
{
    PING_PONG *events = static_cast<PING_PONG *>(parameter);
    for (int i = 0; i < RoundTrips; i++) {
        WaitForSingleObject(events->Ping, INFINITE);
        SetEvent(events->Pong);
    }
    return 0;
}

double TimeEventPingPong(void)
{
    PING_PONG events = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    HANDLE thread = CreateThread(nullptr, 0, Answer, &events, 0, nullptr);
    double nanoseconds = NanosecondsPerOperation(RoundTrips, [&](int) {
        SetEvent(events.Ping);
        WaitForSingleObject(events.Pong, INFINITE);
    });
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(events.Ping);
    CloseHandle(events.Pong);
    return nanoseconds;
}

// Queued while no pool runs, so that the one thread then takes every job from a full table.
void TimeQueueAndTakeJobs(double *queueing, double *taking)
{
    LARGE_INTEGER start = Now();
    for (int i = 0; i < ASYNCLOAD_MAX_JOBS; i++) QueueAsyncLoad(-1, DoNothing, nullptr, nullptr);
    LARGE_INTEGER queued = Now();
    StartAsyncLoadThreads(2);
    while (GetAsyncLoadCount() > 0) Sleep(1);
    LARGE_INTEGER end = Now();
    StopAsyncLoadThreads();
    *queueing = NanosecondsBetween(start, queued, ASYNCLOAD_MAX_JOBS);
    *taking = NanosecondsBetween(queued, end, ASYNCLOAD_MAX_JOBS);
}

volatile int FifoSink;

void CountCall(int value) { FifoSink = FifoSink + value; }

void TimeFifo(double *pushing, double *popping)
{
    std::deque<void (*)(int)> fifo;
    LARGE_INTEGER start = Now();
    for (int i = 0; i < ASYNCLOAD_MAX_JOBS; i++) fifo.push_back(CountCall);
    LARGE_INTEGER pushed = Now();
    while (!fifo.empty()) {
        fifo.front()(1);
        fifo.pop_front();
    }
    LARGE_INTEGER end = Now();
    *pushing = NanosecondsBetween(start, pushed, ASYNCLOAD_MAX_JOBS);
    *popping = NanosecondsBetween(pushed, end, ASYNCLOAD_MAX_JOBS);
}

}  // namespace

int main()
{
    char folder[MAX_PATH];
    GetCurrentDirectoryA(sizeof(folder), folder);
    LoadSystemApis();
    SetLogFolder(folder);
    PrepareLogFile();
    InitializeAsyncLoadQueue(GetCurrentThreadId());

    Report("main-thread request", TimeRequestRoundTrip(), "event ping-pong", TimeEventPingPong());
    double queueing, taking, pushing, popping;
    TimeQueueAndTakeJobs(&queueing, &taking);
    TimeFifo(&pushing, &popping);
    Report("queue of 32768 jobs", queueing, "std::deque push_back", pushing);
    Report("take+run+free of 32768", taking, "std::deque pop+call", popping);

    TerminateAsyncLoadQueue();
    ReleaseSystemApis();
    return 0;
}
