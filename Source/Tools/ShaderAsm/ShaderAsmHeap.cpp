// ShaderAsmHeap: the tracked-heap entries that the archive format code calls, for a tool that has
// no library around it. The tool runs once and ends, so plain C heap blocks do.
#include <cstdlib>

#include "QvMemory.h"

void *MemAlloc(int size, const char *, int) { return size < 0 ? nullptr : malloc((size_t)size + !size); }

void *MemCalloc(int size, const char *, int) { return size < 0 ? nullptr : calloc((size_t)size + !size, 1); }

void *MemRealloc(void *pointer, int size, const char *, int)
{
    return size < 0 ? nullptr : realloc(pointer, (size_t)size + !size);
}

int MemFree(void *pointer)
{
    free(pointer);
    return 0;
}
