// GetMicrosecondCount per call against its peer, a bare QueryPerformanceCounter: the difference
// is the exact conversion to microseconds (whole seconds and the rest, two 64-bit divisions).
#include "BenchTimer.h"
#include "Windows/QvSystemApi.h"
#include "Windows/QvSystemInfo.h"

int main()
{
    const int calls = 1000000;
    LoadSystemApis();
    QueryPerformanceCounterFrequency();
    volatile unsigned long long sink = 0;

    double clock = NanosecondsPerOperation(calls, [&](int) { sink = sink + GetMicrosecondCount(); });
    double peer = NanosecondsPerOperation(calls, [&](int) {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        sink = sink + (unsigned long long)counter.QuadPart;
    });
    Report("GetMicrosecondCount", clock, "QueryPerformanceCounter", peer);
    ReleaseSystemApis();
    return 0;
}
