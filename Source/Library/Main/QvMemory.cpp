// QvMemory: the library's tracked heap.
//
// Owns the list of live blocks, the end block that terminates it, the totals, the trace settings
// and the allocator's lock. Each block carries its caller's file and line and two guard copies of
// its header (one right behind it, one behind the data); a block whose copies disagree, or whose
// links do not fit the list, is reported in the log and the process ends, since the heap can no
// longer be trusted. Uses the platform's heap, traced lock and process end (QvPlatform.h) and the
// log. Platform-free.
#include "QvMemory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "QvLog.h"
#include "QvPlatform.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(MEMBLOCK_FIELDS) == 32, "guarded fields of 4-byte pointers");
static_assert(sizeof(MEMBLOCK_HEADER) == 64, "block header of 4-byte pointers");
static_assert(offsetof(MEMBLOCK_FIELDS, Id) == 16 && offsetof(MEMBLOCK_FIELDS, Line) == 18 &&
                  offsetof(MEMBLOCK_FIELDS, Size) == 20 && offsetof(MEMBLOCK_FIELDS, Next) == 24 &&
                  offsetof(MEMBLOCK_FIELDS, Previous) == 28,
              "field offsets of 4-byte pointers");
#define MEM_ADDRESS_FORMAT "%08x"
typedef unsigned int MEM_ADDRESS;
#else
// Only the links widen; no padding lies inside the guarded bytes, so comparing them is exact.
static_assert(sizeof(MEMBLOCK_FIELDS) == 24 + 2 * sizeof(void *), "guarded fields without padding");
static_assert(sizeof(MEMBLOCK_HEADER) % 16 == 0, "caller's data 16-byte aligned");
#define MEM_ADDRESS_FORMAT "%016llx"
typedef unsigned long long MEM_ADDRESS;
#endif

// The block that terminates the list: a header of size 0 and its second guard copy. Never
// reported, never freed.
struct MEM_END_BLOCK {
    MEMBLOCK_HEADER Header;
    MEMBLOCK_FIELDS Temp2;
};
static_assert(offsetof(MEM_END_BLOCK, Temp2) == sizeof(MEMBLOCK_HEADER), "end block trailer");

// A block's header and guard copies as read from memory, before anything about it is trusted.
struct MEM_BLOCK_COPY {
    const unsigned char *Start;    // the header in memory
    MEMBLOCK_FIELDS Base;
    MEMBLOCK_FIELDS Temp1;
    MEMBLOCK_FIELDS Temp2;
    int HasTemp2;    // 0 when the stored sizes could not locate the second copy
};

#define MEM_NAME_FILL 0xA5
#define MEM_NAME_TAIL 15     // characters of the caller's file name kept
#define MEM_DATA_SHOWN 16    // data bytes shown in a block line
#define MEM_LINE_SIZE 512

// The lock copies the source name it is given on every entry: the bare file name keeps that copy
// short on a path taken by every allocation.
#define ENTER_ALLOCATOR_LOCK(lock) EnterTracedLock((lock), __FILE_NAME__, __LINE__)

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static MEMBLOCK_HEADER *Head;    // newest block; null before the first allocation
static MEM_END_BLOCK EndBlock;
static unsigned short NextId;
static size_t TotalSize;    // sum of the sizes of the live blocks
static int BlockCount;

static int TraceSize;
static int TraceAll;
static int PrintTotalsAlways;
static int CheckAllAlways;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// The allocator works before anything else has started (the log and early start-up use it), so
// its lock is made by the first call from any thread; the initialisation of a local static runs
// exactly once even when two threads arrive together.
static TRACED_LOCK *AllocatorLock(void)
{
    static TRACED_LOCK lock;
    static const int created = InitializeTracedLock(&lock);
    (void)created;
    return &lock;
}

static unsigned char *DataOf(MEMBLOCK_HEADER *block)
{
    return reinterpret_cast<unsigned char *>(block) + MEM_HEADER_SIZE;
}

static MEMBLOCK_HEADER *EndOfList(void) { return &EndBlock.Header; }

// The list head, the end block standing in before the first allocation.
static MEMBLOCK_HEADER *ListHead(void) { return Head != nullptr ? Head : EndOfList(); }

static int IsValidSize(int size) { return size >= 0 && size <= MEM_MAX_SIZE; }

static int ShouldTrace(int size) { return TraceSize < 0 || TraceSize == size || TraceAll; }

// Both guard copies repeat the header: rewritten whenever a field of the block changes.
static void WriteGuards(MEMBLOCK_HEADER *block)
{
    memcpy(&block->Temp1, &block->Base, sizeof(MEMBLOCK_FIELDS));
    memcpy(DataOf(block) + block->Base.Size, &block->Base, sizeof(MEMBLOCK_FIELDS));
}

// The name tail (the last 15 characters, or the whole of a shorter name) and its NUL after the
// 0xA5 fill; a lone NUL without a name. Then the line and a fresh ID.
static void StampCaller(MEMBLOCK_HEADER *block, const char *file, int line)
{
    memset(block->Base.FileName, MEM_NAME_FILL, sizeof(block->Base.FileName));
    if (file != nullptr) {
        size_t length = strlen(file);
        const char *tail = length >= MEM_NAME_TAIL ? file + length - MEM_NAME_TAIL : file;
        size_t kept = length >= MEM_NAME_TAIL ? MEM_NAME_TAIL : length;
        memcpy(block->Base.FileName, tail, kept);
        block->Base.FileName[kept] = '\0';
    } else {
        block->Base.FileName[0] = '\0';
    }
    block->Base.Line = (unsigned short)line;
    block->Base.Id = NextId++;
}

// "HEAD  BASE:" and the like, then the bytes in groups of four: one space inside a group, two
// between groups, four after every sixteen bytes.
static void WriteHeadLine(const char *label, const MEMBLOCK_FIELDS *fields)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(fields);
    char line[MEM_LINE_SIZE];
    size_t used = (size_t)snprintf(line, sizeof(line), "%s", label);
    for (int i = 0; i < MEM_GUARD_SIZE; i++) {
        const char *gap = i + 1 == MEM_GUARD_SIZE ? ""
                          : (i + 1) % 16 == 0     ? "    "
                          : (i + 1) % 4 == 0      ? "  "
                                                  : " ";
        used += (size_t)snprintf(line + used, sizeof(line) - used, "%02x%s", bytes[i], gap);
    }
    WriteLogFormat("%s", line);
}

// "\tsize:...  addr:..." for the fields as a header whose caller's pointer is address; with data,
// the first bytes of the data as characters and in hex follow.
static void WriteBlockLine(const MEMBLOCK_FIELDS *fields, const void *address,
                           const unsigned char *data)
{
    char line[MEM_LINE_SIZE];
    int size = (int)fields->Size;
    size_t used = (size_t)snprintf(
        line, sizeof(line),
        "\tsize:%10d(%10.3fkb)  file:%-26.15s  line:%-5d  ID:%-5d  addr:" MEM_ADDRESS_FORMAT, size,
        (double)fields->Size / 1024.0, fields->FileName, (int)fields->Line, (int)fields->Id,
        static_cast<MEM_ADDRESS>(reinterpret_cast<uintptr_t>(address)));
    if (data != nullptr) {
        int shown = fields->Size < MEM_DATA_SHOWN ? (int)fields->Size : MEM_DATA_SHOWN;
        used += (size_t)snprintf(line + used, sizeof(line) - used, "  data:<");
        for (int i = 0; i < shown; i++) {
            line[used++] = data[i] < 0x20 || data[i] >= 0x80 ? '.' : (char)data[i];
        }
        used += (size_t)snprintf(line + used, sizeof(line) - used, "> [");
        for (int i = 0; i < shown; i++) {
            used += (size_t)snprintf(line + used, sizeof(line) - used,
                                     i + 1 < shown ? "%02x " : "%02x", data[i]);
        }
        used += (size_t)snprintf(line + used, sizeof(line) - used, "]");
    }
    snprintf(line + used, sizeof(line) - used, "\n");
    WriteLog(line);
}

static void TraceBlock(const char *text, MEMBLOCK_HEADER *block)
{
    if (!ShouldTrace((int)block->Base.Size)) return;
    WriteLog(text);
    WriteBlockLine(&block->Base, DataOf(block), DataOf(block));
}

// Reads what lies in front of pointer without trusting it: the second copy is looked for only where
// both stored sizes agree and the size is one a live block can have (no more than the live total),
// so a pointer that never came from here is reported instead of sending the read far away.
static void ReadBlockCopy(const void *pointer, MEM_BLOCK_COPY *copy)
{
    copy->Start = static_cast<const unsigned char *>(pointer) - MEM_HEADER_SIZE;
    memcpy(&copy->Base, copy->Start, sizeof(MEMBLOCK_FIELDS));
    memcpy(&copy->Temp1, copy->Start + MEM_GUARD_SIZE, sizeof(MEMBLOCK_FIELDS));
    copy->HasTemp2 = copy->Base.Size == copy->Temp1.Size && copy->Temp1.Size <= TotalSize;
    if (copy->HasTemp2) {
        memcpy(&copy->Temp2, copy->Start + MEM_HEADER_SIZE + copy->Temp1.Size,
               sizeof(MEMBLOCK_FIELDS));
    } else {
        memset(&copy->Temp2, 0, sizeof(copy->Temp2));
    }
}

static int GuardsAgree(const MEM_BLOCK_COPY *copy)
{
    return copy->HasTemp2 && memcmp(&copy->Base, &copy->Temp1, sizeof(MEMBLOCK_FIELDS)) == 0 &&
           memcmp(&copy->Base, &copy->Temp2, sizeof(MEMBLOCK_FIELDS)) == 0;
}

// A link field of another block, read bytewise: the block is not trusted yet.
static MEMBLOCK_HEADER *ReadLink(const MEMBLOCK_HEADER *block, size_t offset)
{
    MEMBLOCK_HEADER *link;
    memcpy(&link, reinterpret_cast<const unsigned char *>(block) + offset, sizeof(link));
    return link;
}

// A live block has a next block (the end block at least) that points back at it, and is either the
// head or the next of its previous block. Catches a forged or stale header whose copies agree.
static int LinksAgree(const MEM_BLOCK_COPY *copy)
{
    const MEMBLOCK_HEADER *self = reinterpret_cast<const MEMBLOCK_HEADER *>(copy->Start);
    const MEMBLOCK_HEADER *next = copy->Base.Next;
    const MEMBLOCK_HEADER *previous = copy->Base.Previous;
    if (next == nullptr || next == self) return 0;
    if (ReadLink(next, offsetof(MEMBLOCK_FIELDS, Previous)) != self) return 0;
    if (previous == nullptr) return ListHead() == self;
    return previous != self && ReadLink(previous, offsetof(MEMBLOCK_FIELDS, Next)) == self;
}

[[noreturn]] static void ReportDamagedBlock(const MEM_BLOCK_COPY *copy, int guardsAgree)
{
    WriteLog("以下のメモリ確保情報が破損しました、強制終了します\n");
    if (guardsAgree) WriteLog("前後のブロックとのつながりが一致しません\n");
    WriteHeadLine("HEAD  BASE:", &copy->Base);
    WriteHeadLine("HEAD TEMP1:", &copy->Temp1);
    if (copy->HasTemp2) {
        WriteHeadLine("HEAD TEMP2:", &copy->Temp2);
    } else {
        WriteLog("HEAD TEMP2:サイズ情報が一致しないため読み取りません\n");
    }
    const unsigned char *data = copy->Start + MEM_HEADER_SIZE;
    WriteBlockLine(&copy->Base, data, data);
    WriteBlockLine(&copy->Temp1, copy->Start + MEM_GUARD_SIZE + MEM_HEADER_SIZE, nullptr);
    if (copy->HasTemp2) {
        WriteBlockLine(&copy->Temp2, data + copy->Temp1.Size + MEM_HEADER_SIZE, nullptr);
    }
    EndProcessAtOnce();
}

// The block behind pointer once its guard copies and links are found intact; otherwise the damage
// is reported and the process ends.
static MEMBLOCK_HEADER *CheckedBlock(const void *pointer)
{
    MEM_BLOCK_COPY copy;
    ReadBlockCopy(pointer, &copy);
    int guardsAgree = GuardsAgree(&copy);
    if (!guardsAgree || !LinksAgree(&copy)) ReportDamagedBlock(&copy, guardsAgree);
    return reinterpret_cast<MEMBLOCK_HEADER *>(const_cast<unsigned char *>(copy.Start));
}

// A neighbour's second copy is found with its size, so the size must be one both header copies
// agree on and a live block can have before a link is written there; a neighbour failing that is
// reported now, before anything moves.
static void CheckLinkable(MEMBLOCK_HEADER *block)
{
    if (block == nullptr) return;
    if (block->Base.Size != block->Temp1.Size || block->Base.Size > TotalSize) {
        CheckedBlock(DataOf(block));
    }
}

// A neighbour's link changes in its header and at the same place in both copies, and nothing else
// is rewritten: damage already in its copies stays there for its own next check to report.
static void SetLink(MEMBLOCK_HEADER *block, size_t offset, MEMBLOCK_HEADER *link)
{
    unsigned char *start = reinterpret_cast<unsigned char *>(block);
    memcpy(start + offset, &link, sizeof(link));
    memcpy(start + MEM_GUARD_SIZE + offset, &link, sizeof(link));
    memcpy(DataOf(block) + block->Base.Size + offset, &link, sizeof(link));
}

static void SetNextLink(MEMBLOCK_HEADER *block, MEMBLOCK_HEADER *next)
{
    SetLink(block, offsetof(MEMBLOCK_FIELDS, Next), next);
}

static void SetPreviousLink(MEMBLOCK_HEADER *block, MEMBLOCK_HEADER *previous)
{
    SetLink(block, offsetof(MEMBLOCK_FIELDS, Previous), previous);
}

static void AfterEveryCall(void)
{
    if (PrintTotalsAlways) MemPrintTotals();
    if (CheckAllAlways) MemCheckAll();
}

static void RejectSize(int size, const char *file, int line)
{
    WriteLogFormat("メモリの確保サイズが不正です( %d byte )  file:%s  line:%d", size,
                   file != nullptr ? file : "", line);
}

static void *AllocateBlock(int size, const char *file, int line)
{
    if (!IsValidSize(size)) {
        RejectSize(size, file, line);
        return nullptr;
    }
    CheckLinkable(ListHead());
    MEMBLOCK_HEADER *block =
        static_cast<MEMBLOCK_HEADER *>(PlatformHeapAlloc((size_t)size + MEM_BLOCK_OVERHEAD));
    if (block == nullptr) {
        MemDumpAll();
        MemCheckAll();
        return nullptr;
    }
    block->Base.Size = (unsigned int)size;
    StampCaller(block, file, line);

    MEMBLOCK_HEADER *next = ListHead();
    block->Base.Next = next;
    block->Base.Previous = nullptr;
    WriteGuards(block);
    SetPreviousLink(next, block);
    Head = block;
    TotalSize += (size_t)size;
    BlockCount++;

    TraceBlock("mem alloc  ", block);
    AfterEveryCall();
    return DataOf(block);
}

static void *ReallocateBlock(void *pointer, int size, const char *file, int line)
{
    if (CheckAllAlways) MemCheckAll();
    MEMBLOCK_HEADER *block = CheckedBlock(pointer);
    CheckLinkable(block->Base.Next);
    CheckLinkable(block->Base.Previous);
    if (!IsValidSize(size)) {
        RejectSize(size, file, line);
        return nullptr;
    }
    unsigned int oldSize = block->Base.Size;
    if ((unsigned int)size != oldSize) {
        void *moved = PlatformHeapRealloc(block, (size_t)size + MEM_BLOCK_OVERHEAD);
        if (moved == nullptr) {
            MemDumpAll();
            return nullptr;
        }
        block = static_cast<MEMBLOCK_HEADER *>(moved);
        // The heap keeps only the old bytes: the grown part would hold the old trailer and garbage.
        if ((unsigned int)size > oldSize) {
            memset(DataOf(block) + oldSize, 0, (size_t)size - oldSize);
        }
    }
    StampCaller(block, file, line);

    TotalSize = TotalSize - oldSize + (size_t)size;
    block->Base.Size = (unsigned int)size;
    WriteGuards(block);

    // The neighbours still point at the old address.
    MEMBLOCK_HEADER *previous = block->Base.Previous;
    SetPreviousLink(block->Base.Next, block);
    if (previous != nullptr) {
        SetNextLink(previous, block);
    } else {
        Head = block;
    }

    TraceBlock("mem realloc  ", block);
    AfterEveryCall();
    return DataOf(block);
}

static void FreeBlock(void *pointer)
{
    if (CheckAllAlways) MemCheckAll();
    MEMBLOCK_HEADER *block = CheckedBlock(pointer);
    MEMBLOCK_HEADER *next = block->Base.Next;
    MEMBLOCK_HEADER *previous = block->Base.Previous;
    CheckLinkable(next);
    CheckLinkable(previous);
    SetPreviousLink(next, previous);
    if (previous != nullptr) {
        SetNextLink(previous, next);
    } else {
        Head = next;
    }
    TotalSize -= block->Base.Size;
    BlockCount--;

    TraceBlock("mem free  ", block);
    if (PrintTotalsAlways) MemPrintTotals();
    // A second free of the same pointer then finds no next link and is reported, unless the heap
    // has reused the memory meanwhile.
    memset(block, 0, sizeof(MEMBLOCK_HEADER));
    PlatformHeapFree(block);
}

// Every live block from the newest, each checked before its next link is followed.
template <typename Visit>
static void ForEachLiveBlock(Visit visit)
{
    for (MEMBLOCK_HEADER *block = ListHead(); block != nullptr && block != EndOfList();
         block = block->Base.Next) {
        CheckedBlock(DataOf(block));
        visit(block);
    }
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

void *MemAlloc(int size, const char *file, int line)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    void *data = AllocateBlock(size, file, line);
    LeaveTracedLock(lock);
    return data;
}

void *MemCalloc(int size, const char *file, int line)
{
    void *data = MemAlloc(size, file, line);
    if (data != nullptr) memset(data, 0, (size_t)size);
    return data;
}

void *MemRealloc(void *pointer, int size, const char *file, int line)
{
    if (pointer == nullptr) return MemAlloc(size, file, line);
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    void *data = ReallocateBlock(pointer, size, file, line);
    LeaveTracedLock(lock);
    return data;
}

int MemFree(void *pointer)
{
    if (pointer == nullptr) return 0;
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    FreeBlock(pointer);
    LeaveTracedLock(lock);
    return 0;
}

int MemCheckAll(void)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    ForEachLiveBlock([](MEMBLOCK_HEADER *) {});
    LeaveTracedLock(lock);
    return 0;
}

void MemDumpAll(void)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    WriteLog("\n");
    WriteLog("Alloc memory dump\n");
    ForEachLiveBlock(
        [](MEMBLOCK_HEADER *block) { WriteBlockLine(&block->Base, DataOf(block), DataOf(block)); });
    MemPrintTotals();
    WriteLog("\n");
    LeaveTracedLock(lock);
}

void MemPrintTotals(void)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    WriteLogFormat("\tTotal size:%d(%.3fkb)  Alloc num:%d", (int)TotalSize,
                   (double)TotalSize / 1024.0, BlockCount);
    LeaveTracedLock(lock);
}

int MemLiveBlockCount(void)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    int count = BlockCount;
    LeaveTracedLock(lock);
    return count;
}

int MemListLiveBlocks(MEMBLOCK_INFO *blocks, int capacity)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    int copied = 0;
    ForEachLiveBlock([&](MEMBLOCK_HEADER *block) {
        if (blocks == nullptr || copied >= capacity) return;
        MEMBLOCK_INFO *info = &blocks[copied++];
        memcpy(info->File, block->Base.FileName, sizeof(info->File));
        info->File[sizeof(info->File) - 1] = '\0';
        info->Line = block->Base.Line;
        info->Id = block->Base.Id;
        info->Size = (int)block->Base.Size;
        info->Pointer = DataOf(block);
    });
    int count = BlockCount;
    LeaveTracedLock(lock);
    return count;
}

int SetMemTraceSize(int size)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    TraceSize = size;
    LeaveTracedLock(lock);
    return 0;
}

int SetMemTraceAll(int traceAll)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    TraceAll = traceAll != 0;
    LeaveTracedLock(lock);
    return 0;
}

int SetMemPrintTotals(int printTotals)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    PrintTotalsAlways = printTotals != 0;
    LeaveTracedLock(lock);
    return 0;
}

int SetMemCheckAll(int checkAll)
{
    TRACED_LOCK *lock = AllocatorLock();
    ENTER_ALLOCATOR_LOCK(lock);
    CheckAllAlways = checkAll != 0;
    LeaveTracedLock(lock);
    return 0;
}
