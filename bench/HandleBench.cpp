// LookupHandle per call, and the inline check of the owners, against their peer: a plain index into
// an array of record pointers, the least any table of resources can do without checking the handle.
#include <vector>

#include "BenchTimer.h"
#include "QvHandle.h"
#include "Windows/QvSystemApi.h"

int main()
{
    const int count = 4096, operations = 20000000;
    LoadSystemApis();
    InitializeHandleType(HANDLE_TYPE_GRAPHIC, (int)sizeof(HANDLE_HEADER) + 64, HANDLE_MAX_GRAPHIC,
                         nullptr, nullptr, "bench");
    std::vector<int> handles(count);
    std::vector<HANDLE_HEADER *> records(count);
    for (int i = 0; i < count; i++) {
        handles[i] = CreateHandle(HANDLE_TYPE_GRAPHIC, -1);
        records[i] = LookupHandle(handles[i]);
    }

    // The sums keep the loops from being optimised away; a scattered walk defeats prefetching a bit.
    volatile int sink = 0;
    double lookup = NanosecondsPerOperation(operations, [&](int i) {
        sink = sink + LookupHandle(handles[(i * 2654435761u) % count])->CheckNumber;
    });
    double peer = NanosecondsPerOperation(operations, [&](int i) {
        sink = sink + records[(i * 2654435761u) % count]->CheckNumber;
    });
    // The check owners make inline, with the type they expect.
    double inlined = NanosecondsPerOperation(operations, [&](int i) {
        sink = sink + GetHandleRecord(HANDLE_TYPE_GRAPHIC, handles[(i * 2654435761u) % count])->CheckNumber;
    });
    Report("LookupHandle", lookup, "array index", peer);
    Report("GetHandleRecord (inline)", inlined, "array index", peer);

    TerminateHandleType(HANDLE_TYPE_GRAPHIC);
    ReleaseSystemApis();
    return 0;
}
