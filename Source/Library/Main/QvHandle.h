// QvHandle: typed handles.
//
// Owns the 32 handle type tables: every resource the application can hold is named by an int whose
// bits give its type, a check number and a slot; the slot holds the resource's record, which starts
// with HANDLE_HEADER. A reused slot gets a new check number, so an old handle never reaches the new
// record. Also owns HANDLE_LINK, the list node that other units use for their own lists of handles,
// and the hooks through which the load threads take part in deletions. Platform-free: the lock is a
// TRACED_LOCK (QvPlatform.h), records come from the tracked heap (QvMemory), messages go to the log.
#ifndef QV_HANDLE_H
#define QV_HANDLE_H

#include "QvPlatform.h"

//------------------------------------------------------------------------------------------------
// Handle values
//------------------------------------------------------------------------------------------------
// bit 31 always 0 (a negative value is never a handle; -1 is the usual error result), bits 26 to
// 30 the type, bits 16 to 25 the check number, bits 0 to 15 the slot.

enum {
    HANDLE_TYPE_SHIFT = 26,
    HANDLE_CHECK_SHIFT = 16,
    HANDLE_BITS_TYPE = 0x7C000000,
    HANDLE_BITS_CHECK = 0x03FF0000,
    HANDLE_BITS_SLOT = 0x0000FFFF,
    HANDLE_TYPE_COUNT = 32,
    // Check numbers run 1 to 1022 and then 0 again; 1023 is never handed out.
    HANDLE_CHECK_LIMIT = 1023,
    // The slot bits allow at most this many slots per type.
    HANDLE_MAX_SLOTS = 65536,
};

// The type numbers. Key input (9) and light (11) handles use the same bits and validity rule with
// tables of their own units; network handles (10) have no table yet, so all of them are invalid.
enum {
    HANDLE_TYPE_GRAPHIC = 1,
    HANDLE_TYPE_SOFTIMAGE = 2,
    HANDLE_TYPE_SOUND = 3,
    HANDLE_TYPE_SOFTSOUND = 4,
    HANDLE_TYPE_MUSIC = 5,
    HANDLE_TYPE_MOVIE = 6,
    HANDLE_TYPE_MASK = 7,
    HANDLE_TYPE_FONT = 8,
    HANDLE_TYPE_KEYINPUT = 9,
    HANDLE_TYPE_NETWORK = 10,
    HANDLE_TYPE_LIGHT = 11,
    HANDLE_TYPE_SHADER = 12,
    HANDLE_TYPE_MODEL_BASE = 13,
    HANDLE_TYPE_MODEL = 14,
    HANDLE_TYPE_VERTEX_BUFFER = 15,
    HANDLE_TYPE_INDEX_BUFFER = 16,
    HANDLE_TYPE_FILE = 17,
    HANDLE_TYPE_SHADOWMAP = 18,
};

// The slot counts of the types, for their owners' InitializeHandleType.
enum {
    HANDLE_MAX_GRAPHIC = 32768,
    HANDLE_MAX_SOFTIMAGE = 8192,
    HANDLE_MAX_SOUND = 32768,
    HANDLE_MAX_SOFTSOUND = 8192,
    HANDLE_MAX_MUSIC = 256,
    HANDLE_MAX_MOVIE = 100,
    HANDLE_MAX_MASK = 512,
    HANDLE_MAX_FONT = 40,
    HANDLE_MAX_KEYINPUT = 256,
    HANDLE_MAX_LIGHT = 4096,
    HANDLE_MAX_SHADER = 4096,
    HANDLE_MAX_MODEL_BASE = 32768,
    HANDLE_MAX_MODEL = 32768,
    HANDLE_MAX_VERTEX_BUFFER = 16384,
    HANDLE_MAX_INDEX_BUFFER = 16384,
    HANDLE_MAX_FILE = 32768,
    HANDLE_MAX_SHADOWMAP = 8192,
};

inline int HandleTypeOf(int handle) { return (handle & HANDLE_BITS_TYPE) >> HANDLE_TYPE_SHIFT; }
inline int HandleCheckOf(int handle) { return (handle & HANDLE_BITS_CHECK) >> HANDLE_CHECK_SHIFT; }
inline int HandleSlotOf(int handle) { return handle & HANDLE_BITS_SLOT; }
inline int MakeHandleValue(int type, int check, int slot)
{
    return ((type << HANDLE_TYPE_SHIFT) & HANDLE_BITS_TYPE) |
           ((check << HANDLE_CHECK_SHIFT) & HANDLE_BITS_CHECK) | (slot & HANDLE_BITS_SLOT);
}

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct HANDLE_HEADER;

// A node of a list of handles. A list is two sentinels, head and tail, whose handle is -1 and
// record null; head's Previous and tail's Next are null.
struct HANDLE_LINK {
    int Handle;
    void *Record;
    HANDLE_LINK *Previous;
    HANDLE_LINK *Next;
};

// The first fields of every handle record; each type's record goes on with its own fields.
struct HANDLE_HEADER {
    int CheckNumber;     // 0 to 1022
    int Handle;          // the full handle value
    int RecordSize;      // bytes allocated for the whole record
    int *DeleteFlag;     // optional: set to -1 when the handle is deleted
    int PendingLoads;    // load jobs for this handle that have not finished (changed atomically)
    int LoadJob;         // the load job queued last for this handle (deletions find every job
                         // of the handle by the handle itself)
    HANDLE_LINK Link;    // this record's node in its type's list
};

// Called with a record; an on-delete function returns 1 to keep the record (the deletion then
// counts as done), a keep filter non-zero to keep it. The result of an on-create function is unused.
typedef int (*HANDLE_RECORD_FUNCTION)(HANDLE_HEADER *record);

#define HANDLE_TYPE_NAME_SIZE 64

// One type's table; all fields 0 while the type is not initialised, except CheckCounter, which
// lives as long as the process so that handles from before a re-initialisation stay invalid.
struct HANDLE_TYPE_TABLE {
    int Initialized;
    HANDLE_HEADER **Slots;    // MaxCount records, null = free (stored and read atomically)
    HANDLE_LINK ListHead;     // the live records, the newest right after the head
    HANDLE_LINK ListTail;
    int TypeBits;             // type << HANDLE_TYPE_SHIFT
    int RecordSize;           // bytes allocated, zero-filled, for each new record
    int MaxCount;
    int Count;                // live records
    int Lowest;               // lowest and highest slot in use, both 0 when Count is 0
    int Highest;
    int CheckCounter;         // the check number handed out last
    TRACED_LOCK Lock;
    HANDLE_RECORD_FUNCTION OnCreate;
    HANDLE_RECORD_FUNCTION OnDelete;
    char TypeName[HANDLE_TYPE_NAME_SIZE];    // for the messages
};

// What the load threads lend to deletions. While no hooks are set there are no load jobs: a
// pending count can only come from IncrementHandleLoadCount, and its job counts as cancelled.
struct HANDLE_LOAD_HOOKS {
    // Removes the handle's jobs that have not started, lowering its load count for each: 0 one
    // removed, -1 none, below -1 one is running (the deletion then waits for it). A job running on
    // the calling thread itself (a job deleting its own handle) must not be reported as running,
    // or the wait would never end.
    int (*CancelJobs)(int handle);
    // Serves the load threads' main-thread requests; called over and over while a deletion waits
    // for a running job, without the type's lock, so that the job can finish.
    int (*ServeRequests)(void);
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

extern HANDLE_TYPE_TABLE HandleTypeTables[HANDLE_TYPE_COUNT];

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// The record of a handle of the given type, or null when the handle is not a live handle of that
// type: the type is initialised, the value is not negative, its type bits are the type's, its slot
// is below the type's count, the slot holds a record and the record's check number is the handle's.
// Takes no lock; owners call it inline.
inline HANDLE_HEADER *GetHandleRecord(int type, int handle)
{
    if (handle < 0 || type < 0 || type >= HANDLE_TYPE_COUNT || HandleTypeOf(handle) != type) {
        return nullptr;
    }
    const HANDLE_TYPE_TABLE *table = &HandleTypeTables[type];
    const int slot = HandleSlotOf(handle);
    if (!table->Initialized || slot >= table->MaxCount) return nullptr;
    HANDLE_HEADER *record = __atomic_load_n(&table->Slots[slot], __ATOMIC_ACQUIRE);
    if (record == nullptr || record->CheckNumber != HandleCheckOf(handle)) return nullptr;
    return record;
}

// As GetHandleRecord, and also null while loads are pending for the handle.
inline HANDLE_HEADER *GetReadyHandleRecord(int type, int handle)
{
    HANDLE_HEADER *record = GetHandleRecord(type, handle);
    if (record == nullptr || __atomic_load_n(&record->PendingLoads, __ATOMIC_ACQUIRE) != 0) {
        return nullptr;
    }
    return record;
}

// Makes the type usable: recordSize bytes (at least sizeof(HANDLE_HEADER)) for each record,
// maxCount slots (1 to HANDLE_MAX_SLOTS), the callbacks (or null) and the name for the messages
// (copied; null is empty). 0; -1 when the type is outside 0 to 31 or already initialised, a size
// or count is out of range, or the slot array cannot be allocated.
int InitializeHandleType(int type, int recordSize, int maxCount, HANDLE_RECORD_FUNCTION onCreate,
                         HANDLE_RECORD_FUNCTION onDelete, const char *typeName);
// Deletes every handle of the type, then frees the table. Records that the on-delete function kept
// are taken off the list (their links cleared) and stay its owner's. 0; -1 when the type is not
// initialised.
int TerminateHandleType(int type);

// A new handle of the type, or -1 (the type not initialised, its table full, or no memory: the
// last two logged). With wanted a handle of this type whose slot is free and whose check number is
// one the counter hands out, that very value is created again; any other wanted value (-1 included)
// gives a fresh handle with the next check number.
int CreateHandle(int type, int wanted);
// Sets the delete flag, cancels the handle's queued load job or waits for the running one, calls
// the on-delete function and frees the record. 0 (also when the handle went away while waiting);
// -1 when the handle is invalid. The wait lets go of the type's lock once: a caller that holds
// the lock itself would keep the job from finishing.
int DeleteHandle(int handle);
// Deletes every handle of the type that keep (null: none) does not keep. 0; -1 when the type is
// not initialised.
int DeleteAllHandles(int type, HANDLE_RECORD_FUNCTION keep);
// Reallocates the record to size bytes (at least sizeof(HANDLE_HEADER)), keeping its contents and
// zero-filling any growth. 0; -1 when the handle is invalid, the size too small or the memory
// short (the record then unchanged).
int ResizeHandleRecord(int handle, int size);

// The handle's record, or null when it is invalid. Takes no lock.
HANDLE_HEADER *LookupHandle(int handle);
// 1 while loads are pending, 0 when none, -1 when the handle is invalid.
int IsHandleLoading(int handle);
// Counts one more pending load and records jobIndex as the load job. 0; -1 when invalid.
int IncrementHandleLoadCount(int handle, int jobIndex);
// Counts one pending load less. 0; -1 when the handle is invalid or has no load pending (the count
// never goes below 0).
int DecrementHandleLoadCount(int handle);
// The int that receives -1 when the handle is deleted (null for none). 0; -1 when invalid.
int SetHandleDeleteFlag(int handle, int *deleteFlag);

// Installs the load threads' hooks (copied), or with null removes them. Called while no deletion
// runs: at the start-up and shut-down of the load threads.
void SetHandleLoadHooks(const HANDLE_LOAD_HOOKS *hooks);

// The empty list head <-> tail. 0.
int InitializeHandleLinkList(HANDLE_LINK *head, HANDLE_LINK *tail);
// Fills node and inserts it right after after. 0.
int AddHandleLink(HANDLE_LINK *after, HANDLE_LINK *node, int handle, void *record);
// Joins node's neighbours and clears node's own links, so that a second removal does nothing. 0.
int RemoveHandleLink(HANDLE_LINK *node);

#endif
