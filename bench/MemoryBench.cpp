// MemAlloc and MemFree against their peer: HeapAlloc and HeapFree on the process heap, the calls
// the tracked allocator adds its lock, list and guard copies to. Once a lone pair, once a batch of
// blocks freed newest first, as a load job's buffers are.
#include "BenchTimer.h"
#include "QvMemory.h"

static const int BlockSize = 64;
static const int BatchSize = 256;

static void *Batch[BatchSize];

int main()
{
    const int pairs = 200000;
    const int batches = 1000;

    auto trackedPair = [](int) { MemFree(MemAlloc(BlockSize, __FILE__, __LINE__)); };
    auto peerPair = [](int) {
        HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, BlockSize));
    };
    // Warm: the allocator's lock is made by its first call and the heap grows once.
    NanosecondsPerOperation(pairs / 10, trackedPair);
    NanosecondsPerOperation(pairs / 10, peerPair);

    double tracked = NanosecondsPerOperation(pairs, trackedPair);
    double peer = NanosecondsPerOperation(pairs, peerPair);
    Report("MemAlloc+MemFree", tracked, "HeapAlloc+HeapFree", peer);

    tracked = NanosecondsPerOperation(batches, [](int) {
        for (int i = 0; i < BatchSize; i++) Batch[i] = MemAlloc(BlockSize, __FILE__, __LINE__);
        for (int i = BatchSize - 1; i >= 0; i--) MemFree(Batch[i]);
    });
    peer = NanosecondsPerOperation(batches, [](int) {
        for (int i = 0; i < BatchSize; i++) Batch[i] = HeapAlloc(GetProcessHeap(), 0, BlockSize);
        for (int i = BatchSize - 1; i >= 0; i--) HeapFree(GetProcessHeap(), 0, Batch[i]);
    });
    Report("256 x MemAlloc, MemFree", tracked / BatchSize, "256 x HeapAlloc, HeapFree",
           peer / BatchSize);
    return 0;
}
