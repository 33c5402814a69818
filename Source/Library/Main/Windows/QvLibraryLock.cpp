// QvLibraryLock: the lock that serialises start-up, shut-down and the message pump.
//
// Re-entrant for its owner; other threads queue in a table of 4096 slots, each with its own
// manual-reset event, and get the lock in their order of arrival. Threads beyond the table poll
// every millisecond. The bookkeeping is guarded by a traced lock. Uses Win32 and QvSystemApi.
#include "QvLibrary.h"
#include "QvSystemApi.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define LIBRARY_LOCK_WAITERS 4096

struct LOCK_WAITER {
    DWORD ThreadId;     // 0 when the slot is free
    HANDLE Event;
};

struct LIBRARY_LOCK {
    volatile LONG Created;
    TRACED_LOCK Guard;
    int Depth;
    int Held;
    DWORD Owner;        // (DWORD)-1 when free
    int WaiterCount;    // occupied slots; slot 0 is the head of the queue
    LOCK_WAITER Waiters[LIBRARY_LOCK_WAITERS];
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static LIBRARY_LOCK Lock;

// Creation itself must not race: two threads arriving first would both build the lock.
static SRWLOCK LockCreation = SRWLOCK_INIT;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static void CreateLibraryLock(void)
{
    AcquireSRWLockExclusive(&LockCreation);
    if (!Lock.Created) {
        for (LOCK_WAITER &waiter : Lock.Waiters) {
            waiter.ThreadId = 0;
            waiter.Event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        }
        InitializeTracedLock(&Lock.Guard);
        Lock.Depth = 0;
        Lock.Held = 0;
        Lock.Owner = (DWORD)-1;
        Lock.WaiterCount = 0;
        InterlockedExchange(&Lock.Created, 1);
    }
    ReleaseSRWLockExclusive(&LockCreation);
}

// The slot this thread waits in, or -1 when it is not queued.
static int FindWaiter(DWORD threadId)
{
    for (int i = 0; i < Lock.WaiterCount; i++) {
        if (Lock.Waiters[i].ThreadId == threadId) return i;
    }
    return -1;
}

// Removes the head: slots 1..n-1 move down and the head's event goes to the slot freed at the end.
static void RemoveHead(void)
{
    HANDLE event = Lock.Waiters[0].Event;
    int last = Lock.WaiterCount - 1;
    for (int i = 0; i < last; i++) Lock.Waiters[i] = Lock.Waiters[i + 1];
    Lock.Waiters[last].ThreadId = 0;
    Lock.Waiters[last].Event = event;
    Lock.WaiterCount = last;
}

static void TakeLibraryLock(DWORD threadId)
{
    Lock.Depth++;
    Lock.Held = 1;
    Lock.Owner = threadId;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

void EnterLibraryLock(void)
{
    if (!Lock.Created) CreateLibraryLock();
    DWORD self = GetCurrentThreadId();
    for (;;) {
        ENTER_TRACED_LOCK(&Lock.Guard);
        if (Lock.Held && Lock.Owner == self) {
            TakeLibraryLock(self);
            LeaveTracedLock(&Lock.Guard);
            return;
        }
        int slot = FindWaiter(self);
        if (!Lock.Held && (Lock.WaiterCount == 0 || slot == 0)) {
            if (slot == 0) RemoveHead();
            TakeLibraryLock(self);
            LeaveTracedLock(&Lock.Guard);
            return;
        }
        if (slot < 0 && Lock.WaiterCount == LIBRARY_LOCK_WAITERS) {
            LeaveTracedLock(&Lock.Guard);
            Sleep(1);
            continue;
        }
        // A thread woken for nothing keeps its place in the queue.
        if (slot < 0) {
            slot = Lock.WaiterCount++;
            Lock.Waiters[slot].ThreadId = self;
        }
        HANDLE event = Lock.Waiters[slot].Event;
        LeaveTracedLock(&Lock.Guard);
        WaitForSingleObject(event, INFINITE);
        ResetEvent(event);
    }
}

void LeaveLibraryLock(void)
{
    HANDLE wake = nullptr;
    ENTER_TRACED_LOCK(&Lock.Guard);
    if (Lock.Depth == 1) {
        Lock.Held = 0;
        Lock.Owner = (DWORD)-1;
        if (Lock.WaiterCount > 0) wake = Lock.Waiters[0].Event;
    }
    if (Lock.Depth > 0) Lock.Depth--;
    LeaveTracedLock(&Lock.Guard);
    if (wake != nullptr) {
        SetEvent(wake);
        Sleep(0);
    }
}

int CountLibraryLockWaiters(void)
{
    if (!Lock.Created) return 0;
    ENTER_TRACED_LOCK(&Lock.Guard);
    int count = Lock.WaiterCount;
    LeaveTracedLock(&Lock.Guard);
    return count;
}

void DestroyLibraryLock(void)
{
    AcquireSRWLockExclusive(&LockCreation);
    if (Lock.Created) {
        InterlockedExchange(&Lock.Created, 0);
        for (LOCK_WAITER &waiter : Lock.Waiters) {
            CloseHandle(waiter.Event);
            waiter.Event = nullptr;
        }
        DeleteTracedLock(&Lock.Guard);
    }
    ReleaseSRWLockExclusive(&LockCreation);
}
