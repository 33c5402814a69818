// The library lock's enter and leave, uncontended, against a bare critical section.
#include "BenchTimer.h"
#include "Windows/QvLibrary.h"

int main()
{
    const int rounds = 1000000;
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // One untimed pair first, so that any work done only on the first entry stays out of the
    // measured loop.
    EnterLibraryLock();
    LeaveLibraryLock();

    double lock = NanosecondsPerOperation(rounds, [](int) {
        EnterLibraryLock();
        LeaveLibraryLock();
    });
    // Captured by reference, since a critical section must not be copied or moved once
    // initialised.
    double peer = NanosecondsPerOperation(rounds, [&](int) {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    });
    Report("EnterLibraryLock+Leave", lock, "CRITICAL_SECTION", peer);
    DeleteCriticalSection(&section);
    DestroyLibraryLock();
    return 0;
}
