// QvHandle: typed handles.
//
// Creation, deletion and resizing take the type's lock; lookups do not, so the slot pointers and
// the pending-load counts, which other threads read without it, are stored and read atomically. A
// deletion that has to wait for a running load job lets go of the lock while it waits, so that the
// job can still use the manager, and looks the handle up afresh afterwards.
#include "QvHandle.h"

#include <cstring>
#include <thread>

#include "QvLog.h"
#include "QvMemory.h"
#include "QvText.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

HANDLE_TYPE_TABLE HandleTypeTables[HANDLE_TYPE_COUNT];

static HANDLE_LOAD_HOOKS LoadHooks;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static HANDLE_TYPE_TABLE *InitializedTable(int type)
{
    if (type < 0 || type >= HANDLE_TYPE_COUNT) return nullptr;
    HANDLE_TYPE_TABLE *table = &HandleTypeTables[type];
    return __atomic_load_n(&table->Initialized, __ATOMIC_ACQUIRE) ? table : nullptr;
}

static HANDLE_TYPE_TABLE *TableOfHandle(int handle)
{
    return handle < 0 ? nullptr : InitializedTable(HandleTypeOf(handle));
}

static HANDLE_HEADER *SlotRecord(const HANDLE_TYPE_TABLE *table, int slot)
{
    return __atomic_load_n(&table->Slots[slot], __ATOMIC_ACQUIRE);
}

static void SetSlotRecord(HANDLE_TYPE_TABLE *table, int slot, HANDLE_HEADER *record)
{
    __atomic_store_n(&table->Slots[slot], record, __ATOMIC_RELEASE);
}

static int PendingLoadsOf(HANDLE_HEADER *record)
{
    return __atomic_load_n(&record->PendingLoads, __ATOMIC_ACQUIRE);
}

// Clears the table but not its check counter: handles from before stay invalid after a
// re-initialisation.
static void ClearTable(HANDLE_TYPE_TABLE *table)
{
    const int checkCounter = table->CheckCounter;
    memset(table, 0, sizeof(*table));
    table->CheckCounter = checkCounter;
}

// A wanted value is created again only when it is a value this table could have handed out and
// its slot is free; anything else (another type, a negative value, check number 1023, a slot out
// of range or in use) would revive a stale handle or forge a foreign one.
static int CanHonourWanted(const HANDLE_TYPE_TABLE *table, int wanted)
{
    return wanted >= 0 && (wanted & HANDLE_BITS_TYPE) == table->TypeBits &&
           HandleCheckOf(wanted) != HANDLE_CHECK_LIMIT && HandleSlotOf(wanted) < table->MaxCount &&
           SlotRecord(table, HandleSlotOf(wanted)) == nullptr;
}

// A free slot for a fresh handle; the table is not full. Just above the highest, else just below
// the lowest, keeps the used range packed; only a table used up to its top end scans.
static int ChooseFreeSlot(const HANDLE_TYPE_TABLE *table)
{
    if (table->Count == 0) return 0;
    if (table->Highest + 1 < table->MaxCount) return table->Highest + 1;
    if (table->Lowest > 0) return table->Lowest - 1;
    for (int slot = 0; slot < table->MaxCount; slot++) {
        if (SlotRecord(table, slot) == nullptr) return slot;
    }
    return -1;
}

// 1 to 1022, then 0, and round again.
static int NextCheckNumber(HANDLE_TYPE_TABLE *table)
{
    table->CheckCounter++;
    if (table->CheckCounter >= HANDLE_CHECK_LIMIT) table->CheckCounter = 0;
    return table->CheckCounter;
}

static void WidenUsedRange(HANDLE_TYPE_TABLE *table, int slot)
{
    if (table->Count == 1) {
        table->Lowest = slot;
        table->Highest = slot;
        return;
    }
    if (slot < table->Lowest) table->Lowest = slot;
    if (slot > table->Highest) table->Highest = slot;
}

// After slot was freed: the used range shrinks past the free slots at the end it lost.
static void NarrowUsedRange(HANDLE_TYPE_TABLE *table, int slot)
{
    if (table->Count == 0) {
        table->Lowest = 0;
        table->Highest = 0;
    } else if (slot == table->Highest) {
        while (table->Highest > table->Lowest && SlotRecord(table, table->Highest) == nullptr) {
            table->Highest--;
        }
    } else if (slot == table->Lowest) {
        while (table->Lowest < table->Highest && SlotRecord(table, table->Lowest) == nullptr) {
            table->Lowest++;
        }
    }
}

// The load threads' answer for the handle's jobs: without them there are no jobs.
static int CancelLoadJobs(int handle)
{
    return LoadHooks.CancelJobs != nullptr ? LoadHooks.CancelJobs(handle) : -1;
}

static void ServeLoadRequests(void)
{
    if (LoadHooks.ServeRequests != nullptr) LoadHooks.ServeRequests();
}

// Called with the lock taken once and a running job for handle: lets the lock go until the job
// has finished. Returns the record with the lock taken again, or null, without the lock, when the
// handle went away meanwhile (a failed job deletes its handle itself).
static HANDLE_HEADER *WaitForLoads(HANDLE_TYPE_TABLE *table, int handle)
{
    LeaveTracedLock(&table->Lock);
    for (;;) {
        ServeLoadRequests();
        std::this_thread::yield();
        ENTER_TRACED_LOCK(&table->Lock);
        HANDLE_HEADER *record = LookupHandle(handle);
        if (record == nullptr) {
            LeaveTracedLock(&table->Lock);
            return nullptr;
        }
        if (PendingLoadsOf(record) == 0) return record;
        LeaveTracedLock(&table->Lock);
    }
}

// Under the lock: from *slot on, the first used slot whose record keep does not keep; its handle,
// or -1 when there is none.
static int NextHandleToDelete(const HANDLE_TYPE_TABLE *table, HANDLE_RECORD_FUNCTION keep, int *slot)
{
    if (*slot < table->Lowest) *slot = table->Lowest;
    for (; table->Count > 0 && *slot <= table->Highest; ++*slot) {
        HANDLE_HEADER *record = SlotRecord(table, *slot);
        if (record != nullptr && (keep == nullptr || keep(record) == 0)) return record->Handle;
    }
    return -1;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int InitializeHandleType(int type, int recordSize, int maxCount, HANDLE_RECORD_FUNCTION onCreate,
                         HANDLE_RECORD_FUNCTION onDelete, const char *typeName)
{
    if (type < 0 || type >= HANDLE_TYPE_COUNT || recordSize < (int)sizeof(HANDLE_HEADER) ||
        maxCount <= 0 || maxCount > HANDLE_MAX_SLOTS) {
        return -1;
    }
    HANDLE_TYPE_TABLE *table = &HandleTypeTables[type];
    if (table->Initialized) return -1;

    // At most 65536 pointers: the size fits an int on every target.
    HANDLE_HEADER **slots = static_cast<HANDLE_HEADER **>(
        MemCalloc(maxCount * (int)sizeof(HANDLE_HEADER *), __FILE__, __LINE__));
    if (slots == nullptr) return -1;

    ClearTable(table);
    table->Slots = slots;
    table->TypeBits = type << HANDLE_TYPE_SHIFT;
    table->RecordSize = recordSize;
    table->MaxCount = maxCount;
    table->OnCreate = onCreate;
    table->OnDelete = onDelete;
    CopyFitText(table->TypeName, sizeof(table->TypeName), typeName != nullptr ? typeName : "",
                GetCharSet());
    InitializeHandleLinkList(&table->ListHead, &table->ListTail);
    InitializeTracedLock(&table->Lock);
    __atomic_store_n(&table->Initialized, 1, __ATOMIC_RELEASE);
    return 0;
}

int TerminateHandleType(int type)
{
    HANDLE_TYPE_TABLE *table = InitializedTable(type);
    if (table == nullptr) return -1;

    DeleteAllHandles(type, nullptr);
    ENTER_TRACED_LOCK(&table->Lock);
    __atomic_store_n(&table->Initialized, 0, __ATOMIC_RELEASE);
    // Records the on-delete function kept leave the list, whose sentinels are about to go.
    while (table->ListHead.Next != &table->ListTail) RemoveHandleLink(table->ListHead.Next);
    MemFree(table->Slots);
    table->Slots = nullptr;
    LeaveTracedLock(&table->Lock);
    DeleteTracedLock(&table->Lock);
    ClearTable(table);
    return 0;
}

int CreateHandle(int type, int wanted)
{
    HANDLE_TYPE_TABLE *table = InitializedTable(type);
    if (table == nullptr) return -1;

    ENTER_TRACED_LOCK(&table->Lock);
    if (table->Count >= table->MaxCount) {
        LeaveTracedLock(&table->Lock);
        return WriteLogFormat("%sハンドルの数が限界数( %d )に達していて新たなハンドルを作成できません",
                              table->TypeName, table->MaxCount);
    }

    const int honoured = CanHonourWanted(table, wanted);
    const int slot = honoured ? HandleSlotOf(wanted) : ChooseFreeSlot(table);
    HANDLE_HEADER *record =
        static_cast<HANDLE_HEADER *>(MemCalloc(table->RecordSize, __FILE__, __LINE__));
    if (record == nullptr) {
        LeaveTracedLock(&table->Lock);
        return WriteLogFormat("%sハンドルのデータを格納するメモリ領域の確保に失敗しました",
                              table->TypeName);
    }

    record->CheckNumber = honoured ? HandleCheckOf(wanted) : NextCheckNumber(table);
    record->RecordSize = table->RecordSize;
    record->Handle = (record->CheckNumber << HANDLE_CHECK_SHIFT) | table->TypeBits | slot;
    AddHandleLink(&table->ListHead, &record->Link, record->Handle, record);
    table->Count++;
    WidenUsedRange(table, slot);
    SetSlotRecord(table, slot, record);
    // Read first: the callback may resize, and so move, the record.
    const int handle = record->Handle;
    if (table->OnCreate != nullptr) table->OnCreate(record);
    LeaveTracedLock(&table->Lock);
    return handle;
}

int DeleteHandle(int handle)
{
    HANDLE_TYPE_TABLE *table = TableOfHandle(handle);
    if (table == nullptr) return -1;

    ENTER_TRACED_LOCK(&table->Lock);
    HANDLE_HEADER *record = LookupHandle(handle);
    if (record == nullptr) {
        LeaveTracedLock(&table->Lock);
        return -1;
    }
    if (record->DeleteFlag != nullptr) *record->DeleteFlag = -1;
    if (PendingLoadsOf(record) != 0 && CancelLoadJobs(handle) < -1) {
        record = WaitForLoads(table, handle);
        if (record == nullptr) return 0;
    }

    if (table->OnDelete != nullptr) {
        // A kept record stays; one the callback resized or deleted itself is looked up again.
        if (table->OnDelete(record) == 1 || (record = LookupHandle(handle)) == nullptr) {
            LeaveTracedLock(&table->Lock);
            return 0;
        }
    }

    const int slot = HandleSlotOf(handle);
    RemoveHandleLink(&record->Link);
    SetSlotRecord(table, slot, nullptr);
    table->Count--;
    NarrowUsedRange(table, slot);
    MemFree(record);
    LeaveTracedLock(&table->Lock);
    return 0;
}

int DeleteAllHandles(int type, HANDLE_RECORD_FUNCTION keep)
{
    HANDLE_TYPE_TABLE *table = InitializedTable(type);
    if (table == nullptr) return -1;

    // First take every queued job off, so that no load thread starts one for a handle about to go.
    ENTER_TRACED_LOCK(&table->Lock);
    for (int slot = table->Lowest; table->Count > 0 && slot <= table->Highest; slot++) {
        HANDLE_HEADER *record = SlotRecord(table, slot);
        if (record == nullptr || (keep != nullptr && keep(record) != 0)) continue;
        if (PendingLoadsOf(record) != 0 && CancelLoadJobs(record->Handle) >= -1) {
            __atomic_store_n(&record->PendingLoads, 0, __ATOMIC_RELEASE);
        }
    }
    LeaveTracedLock(&table->Lock);

    // Then delete one by one without holding the lock, since a deletion may wait for a running job.
    for (int slot = 0;; slot++) {
        ENTER_TRACED_LOCK(&table->Lock);
        const int handle = NextHandleToDelete(table, keep, &slot);
        LeaveTracedLock(&table->Lock);
        if (handle == -1) break;
        DeleteHandle(handle);
    }
    return 0;
}

int ResizeHandleRecord(int handle, int size)
{
    HANDLE_TYPE_TABLE *table = TableOfHandle(handle);
    if (table == nullptr || size < (int)sizeof(HANDLE_HEADER)) return -1;

    // Checked under the lock: a handle deleted in between must not be reallocated.
    ENTER_TRACED_LOCK(&table->Lock);
    HANDLE_HEADER *record = LookupHandle(handle);
    if (record == nullptr) {
        LeaveTracedLock(&table->Lock);
        return -1;
    }
    if (size == record->RecordSize) {
        LeaveTracedLock(&table->Lock);
        return 0;
    }
    // The tracked heap keeps the contents and zero-fills any growth.
    HANDLE_HEADER *moved = static_cast<HANDLE_HEADER *>(MemRealloc(record, size, __FILE__, __LINE__));
    if (moved == nullptr) {
        LeaveTracedLock(&table->Lock);
        return -1;
    }
    if (moved != record) {
        moved->Link.Record = moved;
        moved->Link.Previous->Next = &moved->Link;
        moved->Link.Next->Previous = &moved->Link;
        SetSlotRecord(table, HandleSlotOf(handle), moved);
    }
    moved->RecordSize = size;
    LeaveTracedLock(&table->Lock);
    return 0;
}

HANDLE_HEADER *LookupHandle(int handle)
{
    return handle < 0 ? nullptr : GetHandleRecord(HandleTypeOf(handle), handle);
}

int IsHandleLoading(int handle)
{
    HANDLE_HEADER *record = LookupHandle(handle);
    if (record == nullptr) return -1;
    return PendingLoadsOf(record) != 0 ? 1 : 0;
}

int IncrementHandleLoadCount(int handle, int jobIndex)
{
    HANDLE_HEADER *record = LookupHandle(handle);
    if (record == nullptr) return -1;
    record->LoadJob = jobIndex;
    __atomic_fetch_add(&record->PendingLoads, 1, __ATOMIC_ACQ_REL);
    return 0;
}

int DecrementHandleLoadCount(int handle)
{
    HANDLE_HEADER *record = LookupHandle(handle);
    if (record == nullptr) return -1;
    // A count below 0 would leave the handle loading for ever.
    int pending = PendingLoadsOf(record);
    do {
        if (pending <= 0) return -1;
    } while (!__atomic_compare_exchange_n(&record->PendingLoads, &pending, pending - 1, false,
                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return 0;
}

int SetHandleDeleteFlag(int handle, int *deleteFlag)
{
    HANDLE_HEADER *record = LookupHandle(handle);
    if (record == nullptr) return -1;
    record->DeleteFlag = deleteFlag;
    return 0;
}

void SetHandleLoadHooks(const HANDLE_LOAD_HOOKS *hooks)
{
    if (hooks == nullptr) {
        LoadHooks = HANDLE_LOAD_HOOKS{nullptr, nullptr};
    } else {
        LoadHooks = *hooks;
    }
}

int InitializeHandleLinkList(HANDLE_LINK *head, HANDLE_LINK *tail)
{
    *head = HANDLE_LINK{-1, nullptr, nullptr, tail};
    *tail = HANDLE_LINK{-1, nullptr, head, nullptr};
    return 0;
}

int AddHandleLink(HANDLE_LINK *after, HANDLE_LINK *node, int handle, void *record)
{
    node->Handle = handle;
    node->Record = record;
    node->Previous = after;
    node->Next = after->Next;
    if (after->Next != nullptr) after->Next->Previous = node;
    after->Next = node;
    return 0;
}

int RemoveHandleLink(HANDLE_LINK *node)
{
    if (node->Previous != nullptr) node->Previous->Next = node->Next;
    if (node->Next != nullptr) node->Next->Previous = node->Previous;
    node->Previous = nullptr;
    node->Next = nullptr;
    return 0;
}
