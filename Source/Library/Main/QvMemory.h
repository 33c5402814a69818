// QvMemory: the library's tracked heap.
//
// Every block records the caller's source file and line and sits in one list of live blocks with
// two guard copies of its header, so that leaks can be listed at shut-down and overwritten headers
// are caught. Platform-free: the memory itself comes from the platform's heap (QvPlatform.h).
#ifndef QV_MEMORY_H
#define QV_MEMORY_H

// size in bytes; null on failure (a negative size, or one too large to track, included).
void *MemAlloc(int size, const char *file, int line);
// As MemAlloc, the bytes set to 0.
void *MemCalloc(int size, const char *file, int line);
// pointer may be null (then as MemAlloc). Null on failure, the old block then still valid.
void *MemRealloc(void *pointer, int size, const char *file, int line);
// null is ignored. 0.
int MemFree(void *pointer);
// 0 when every live block is intact; otherwise the damage is logged and the process ends.
int MemCheckAll(void);
// Lists every live block in the log (the leak report at shut-down).
void MemDumpAll(void);
// Writes the totals line.
void MemPrintTotals(void);

#endif
