// QvMemory: the library's tracked heap.
//
// Every block records the caller's source file and line and sits in one list of live blocks with
// two guard copies of its header, so that leaks can be listed at shut-down and overwritten headers
// are caught. Platform-free: the memory itself comes from the platform's heap (QvPlatform.h).
#ifndef QV_MEMORY_H
#define QV_MEMORY_H

#include <climits>
#include <cstddef>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct MEMBLOCK_HEADER;

// The guarded fields at the start of every block: the bytes both guard copies repeat, from the file
// name through the previous link. 32 bytes with 4-byte pointers; with 8-byte pointers only the
// links widen, which makes 40.
struct MEMBLOCK_FIELDS {
    char FileName[16];            // 0xA5 fill, then the caller's file name tail and its NUL
    unsigned short Id;            // allocation number, wraps at 65536
    unsigned short Line;          // caller's line, truncated to 16 bits
    unsigned int Size;            // bytes the caller asked for
    MEMBLOCK_HEADER *Next;        // the block allocated before this one, toward the end block
    MEMBLOCK_HEADER *Previous;    // the block allocated after this one; null for the newest
};

// What lies in front of the caller's data. The second guard copy follows the data, unaligned.
struct MEMBLOCK_HEADER {
    MEMBLOCK_FIELDS Base;
    MEMBLOCK_FIELDS Temp1;    // first guard copy
};

// A block is one heap allocation of size + MEM_BLOCK_OVERHEAD bytes: 64 + size + 32 with 4-byte
// pointers, 80 + size + 40 with 8-byte ones (the caller's data stays 16-byte aligned there).
#define MEM_GUARD_SIZE ((int)sizeof(MEMBLOCK_FIELDS))
#define MEM_HEADER_SIZE ((int)sizeof(MEMBLOCK_HEADER))
#define MEM_BLOCK_OVERHEAD (MEM_HEADER_SIZE + MEM_GUARD_SIZE)
// The largest size a block may have: its heap size still fits in an int.
#define MEM_MAX_SIZE (INT_MAX - MEM_BLOCK_OVERHEAD)

// One live block as MemListLiveBlocks reports it.
struct MEMBLOCK_INFO {
    char File[16];    // the stored file name tail, NUL-terminated
    int Line;
    int Id;
    int Size;
    void *Pointer;    // what the caller was given
};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// size in bytes; null on failure (a negative size, or one too large to track, included).
void *MemAlloc(int size, const char *file, int line);
// As MemAlloc, the bytes set to 0.
void *MemCalloc(int size, const char *file, int line);
// pointer may be null (then as MemAlloc). Null on failure, the old block then still valid. A grown
// block's new bytes are 0.
void *MemRealloc(void *pointer, int size, const char *file, int line);
// null is ignored. 0.
int MemFree(void *pointer);
// 0 when every live block is intact; otherwise the damage is logged and the process ends.
int MemCheckAll(void);
// Lists every live block in the log (the leak report at shut-down).
void MemDumpAll(void);
// Writes the totals line.
void MemPrintTotals(void);

// The number of live blocks.
int MemLiveBlockCount(void);
// Copies at most capacity live blocks, newest first, into blocks; returns the number of live
// blocks (which may be more than were copied).
int MemListLiveBlocks(MEMBLOCK_INFO *blocks, int capacity);

// The settings, all 0 at start (also public in QvLib.h). Each returns 0.
// Negative: trace every call; otherwise trace the calls whose size equals it.
int SetMemTraceSize(int size);
// 1: trace every call.
int SetMemTraceAll(int traceAll);
// 1: the totals line after every call.
int SetMemPrintTotals(int printTotals);
// 1: check every live block on every allocation, reallocation and free.
int SetMemCheckAll(int checkAll);

#endif
