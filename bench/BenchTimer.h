// A tiny timer for the benchmarks: nanoseconds per operation over a repeated body.
#ifndef QV_BENCH_TIMER_H
#define QV_BENCH_TIMER_H

#include <windows.h>

#include <cstdio>

// Averages the time between two performance-counter reads over all calls of the body, loop
// overhead included; Report prints two such averages side by side.
template <typename Body>
double NanosecondsPerOperation(int operations, Body body)
{
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (int i = 0; i < operations; i++) body(i);
    QueryPerformanceCounter(&end);
    // With 30000 ticks at 10 MHz and 1000 operations this gives 3000 ns.
    return (double)(end.QuadPart - start.QuadPart) * 1e9 / (double)frequency.QuadPart / operations;
}

inline void Report(const char *name, double nanoseconds, const char *peer, double peerNanoseconds)
{
    // A ratio below 1 means name was faster than peer.
    printf("%-28s %10.1f ns/op   %-28s %10.1f ns/op   ratio %.2f\n", name, nanoseconds, peer,
           peerNanoseconds, nanoseconds / peerNanoseconds);
}

#endif
