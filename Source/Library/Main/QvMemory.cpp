// QvMemory: the library's tracked heap (see QvMemory.h).
// Placeholder until the tracked allocator lands: plain pass-through to the platform's heap.
#include "QvMemory.h"

#include <cstring>

#include "QvPlatform.h"

void *MemAlloc(int size, const char *, int) { return size < 0 ? nullptr : PlatformHeapAlloc((size_t)size + 1); }
void *MemCalloc(int size, const char *file, int line)
{
    void *block = MemAlloc(size, file, line);
    if (block != nullptr) memset(block, 0, (size_t)size);
    return block;
}
void *MemRealloc(void *pointer, int size, const char *, int)
{
    return size < 0 ? nullptr : PlatformHeapRealloc(pointer, (size_t)size + 1);
}
int MemFree(void *pointer)
{
    if (pointer != nullptr) PlatformHeapFree(pointer);
    return 0;
}
int MemCheckAll(void) { return 0; }
void MemDumpAll(void) {}
void MemPrintTotals(void) {}
