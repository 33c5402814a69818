// QvSystemApi: the system libraries loaded by name, the traced lock, library threads and COM.
//
// The DLLs are loaded in a fixed order at start-up and released in another at the very end of
// shut-down; every pointer of a DLL that is missing stays null. Uses Win32 and the log.
#include "QvSystemApi.h"

#include <cstring>

#include "../QvLog.h"
#include "QvASyncLoad.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct API_ENTRY {
    // Text that the # operator makes in QV_ENTRY from the same token that names the SystemApi
    // field, so the export asked for and the slot filled cannot drift apart.
    const char *Name;
    void **Slot;    // the function pointer to fill
};

// A load thread's CreateComInstance, carried to the main thread with its arguments by value.
struct COM_INSTANCE_REQUEST {
    MAINTHREAD_REQUEST Request;    // first: the request function casts back
    CLSID Clsid;
    IUnknown *Outer;
    DWORD Context;
    IID Iid;
    // The caller's own output pointer, so the main thread writes the new interface straight into
    // the load thread's variable.
    void **Object;
    HRESULT Result;
};

// Ties one DLL to its part of SystemApi. Module doubles as the loaded mark: null means there is
// nothing to free and loading may be tried.
struct SYSTEM_LIBRARY {
    const char *DllName;
    HMODULE *Module;
    const API_ENTRY *Entries;
    int Count;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

SYSTEM_API SystemApi;

// Set only after CoInitializeEx succeeds, so that each success is balanced by exactly one
// CoUninitialize.
static int ComInitialised;

// QV_WS2_32_ENTRY(send), for example, gives {"send", &SystemApi.Ws2_32.send cast to void **} and a
// comma. The trailing comma lets the function lists expand directly into array initialisers.
#define QV_ENTRY(table, name) {#name, reinterpret_cast<void **>(&SystemApi.table.name)},
#define QV_WS2_32_ENTRY(name) QV_ENTRY(Ws2_32, name)
#define QV_IMM32_ENTRY(name) QV_ENTRY(Imm32, name)
#define QV_WINMM_ENTRY(name) QV_ENTRY(Winmm, name)
#define QV_OLE32_ENTRY(name) QV_ENTRY(Ole32, name)
#define QV_COMCTL32_ENTRY(name) QV_ENTRY(Comctl32, name)
#define QV_DWMAPI_ENTRY(name) QV_ENTRY(Dwmapi, name)
#define QV_USER32_ENTRY(name) QV_ENTRY(User32, name)

// The header expands the same lists into the fields of the API structs, so a name added to a list
// gains its pointer and its table entry together.
static const API_ENTRY Ws2_32Entries[] = {QV_WS2_32_FUNCTIONS(QV_WS2_32_ENTRY)};
static const API_ENTRY Imm32Entries[] = {QV_IMM32_FUNCTIONS(QV_IMM32_ENTRY)};
static const API_ENTRY WinmmEntries[] = {QV_WINMM_FUNCTIONS(QV_WINMM_ENTRY)};
static const API_ENTRY Ole32Entries[] = {QV_OLE32_FUNCTIONS(QV_OLE32_ENTRY)};
static const API_ENTRY Comctl32Entries[] = {QV_COMCTL32_FUNCTIONS(QV_COMCTL32_ENTRY)};
static const API_ENTRY DwmapiEntries[] = {QV_DWMAPI_FUNCTIONS(QV_DWMAPI_ENTRY)};
static const API_ENTRY User32Entries[] = {QV_USER32_FUNCTIONS(QV_USER32_ENTRY)};

// The count comes from sizeof, so entries must be the array itself; a pointer would give a wrong
// count.
#define QV_LIBRARY(dll, table, entries) \
    {dll, &SystemApi.table.Module, entries, (int)(sizeof(entries) / sizeof(entries[0]))}

// In load order.
static const SYSTEM_LIBRARY SystemLibraries[] = {
    QV_LIBRARY("ws2_32.dll", Ws2_32, Ws2_32Entries),
    QV_LIBRARY("Imm32.dll", Imm32, Imm32Entries),
    QV_LIBRARY("winmm.dll", Winmm, WinmmEntries),
    QV_LIBRARY("ole32.dll", Ole32, Ole32Entries),
    QV_LIBRARY("comctl32.dll", Comctl32, Comctl32Entries),
    QV_LIBRARY("dwmapi.dll", Dwmapi, DwmapiEntries),
    QV_LIBRARY("User32.dll", User32, User32Entries),
};

// Indices into SystemLibraries: dwmapi, User32, ws2_32, Imm32, winmm, ole32, comctl32.
static const int ReleaseOrder[] = {5, 6, 0, 1, 2, 3, 4};

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static void LoadSystemLibrary(const SYSTEM_LIBRARY *library)
{
    // A repeated load takes no second reference on the DLL, so the single FreeLibrary at release
    // stays enough.
    if (*library->Module != nullptr) return;
    HMODULE module = LoadLibraryA(library->DllName);
    if (module == nullptr) return;
    *library->Module = module;
    for (int i = 0; i < library->Count; i++) {
        FARPROC function = GetProcAddress(module, library->Entries[i].Name);
        // Copies the bits because each slot really has its own function pointer type. A missing
        // export copies null, which callers must test for before use.
        memcpy(library->Entries[i].Slot, &function, sizeof(function));
    }
}

static void ReleaseSystemLibrary(const SYSTEM_LIBRARY *library)
{
    // No thread may still be calling through this table: the DLL can be unmapped here, before its
    // pointers are cleared.
    if (*library->Module != nullptr) FreeLibrary(*library->Module);
    *library->Module = nullptr;
    for (int i = 0; i < library->Count; i++) *library->Entries[i].Slot = nullptr;
}

static DWORD WINAPI RunLibraryThread(void *parameter)
{
    THREAD_RECORD *record = static_cast<THREAD_RECORD *>(parameter);
    // Handing over the record itself lets an owner that embeds it at the start of a larger struct
    // cast back to that struct. The record must therefore outlive the thread's use of it.
    record->Start(record, record->UserValue);
    return 0;
}

//------------------------------------------------------------------------------------------------
// System libraries
//------------------------------------------------------------------------------------------------

int LoadSystemApis(void)
{
    for (const SYSTEM_LIBRARY &library : SystemLibraries) LoadSystemLibrary(&library);
    // Missing DLLs are not reported here; they show only as null pointers in SystemApi.
    return 0;
}

int ReleaseSystemApis(void)
{
    // ReleaseOrder holds positions in SystemLibraries, so inserting or moving a library there
    // means renumbering it as well.
    for (int index : ReleaseOrder) ReleaseSystemLibrary(&SystemLibraries[index]);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Traced lock
//------------------------------------------------------------------------------------------------

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(TRACED_LOCK::Section), "traced lock storage");

// The lock holds its critical section as plain storage; the static_assert above guarantees that it
// is large enough.
static CRITICAL_SECTION *SectionOf(TRACED_LOCK *lock)
{
    return reinterpret_cast<CRITICAL_SECTION *>(lock->Section);
}

int InitializeTracedLock(TRACED_LOCK *lock)
{
    InitializeCriticalSection(SectionOf(lock));
    ClearTracedLockOwner(lock);
    return 0;
}

int EnterTracedLock(TRACED_LOCK *lock, const char *file, int line)
{
    int threadId = GetCurrentThreadNumber();
    EnterCriticalSection(SectionOf(lock));
    // Recorded only once the section is held, so that waiting threads cannot overwrite the
    // holder's details. A critical section is recursive: a thread may enter again, but must leave
    // as many times.
    RecordTracedLockOwner(lock, file, line, threadId);
    return 0;
}

int LeaveTracedLock(TRACED_LOCK *lock)
{
    // The owner record is not cleared, so after this it still names the last recorded entry.
    LeaveCriticalSection(SectionOf(lock));
    return 0;
}

int DeleteTracedLock(TRACED_LOCK *lock)
{
    DeleteCriticalSection(SectionOf(lock));
    return 0;
}

int GetCurrentThreadNumber(void) { return (int)GetCurrentThreadId(); }

// Negative values are clamped because -1 cast to DWORD is INFINITE and would sleep for ever.
// Sleep(0) merely gives up the rest of the time slice.
void SleepMilliseconds(int milliseconds) { Sleep((DWORD)(milliseconds < 0 ? 0 : milliseconds)); }

//------------------------------------------------------------------------------------------------
// Heap and process
//------------------------------------------------------------------------------------------------

void *PlatformHeapAlloc(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }

void *PlatformHeapRealloc(void *block, size_t size)
{
    // The block may move. On failure the result is null and the old block stays allocated, so keep
    // the old pointer until the result is checked.
    return HeapReAlloc(GetProcessHeap(), 0, block, size);
}

void PlatformHeapFree(void *block) { HeapFree(GetProcessHeap(), 0, block); }

void EndProcessAtOnce(void)
{
    TerminateProcess(GetCurrentProcess(), (UINT)-1);
    // Reached only if TerminateProcess fails. Unlike that call, ExitProcess runs the DLLs' detach
    // code.
    ExitProcess((UINT)-1);
}

//------------------------------------------------------------------------------------------------
// Library threads
//------------------------------------------------------------------------------------------------

int StartLibraryThread(THREAD_RECORD *record, THREAD_START start, int userValue)
{
    record->Start = start;
    record->UserValue = userValue;
    // Created suspended rather than suspending itself: a resume that came before the thread's own
    // suspend would be lost, and the thread would sleep for ever.
    record->Thread = CreateThread(nullptr, 0, RunLibraryThread, record, CREATE_SUSPENDED,
                                  &record->ThreadId);
    // On failure Thread is null, so IsLibraryThreadOpen also reports the record as closed.
    return record->Thread != nullptr ? 0 : -1;
}

void SetLibraryThreadPriority(THREAD_RECORD *record, int level)
{
    // Levels 0 to 3 index this table, so 2 is normal priority and 3 skips above-normal. Other
    // levels leave the priority unchanged.
    static const int Priorities[] = {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                                     THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_HIGHEST};
    if (level < 0 || level > 3) return;
    SetThreadPriority(record->Thread, Priorities[level]);
}

DWORD GetLibraryThreadId(THREAD_RECORD *record) { return record->ThreadId; }

void SuspendCurrentThread(void) { SuspendThread(GetCurrentThread()); }

int ResumeLibraryThread(THREAD_RECORD *record)
{
    DWORD previous = ResumeThread(record->Thread);
    // ResumeThread returns the suspend count before the call. 1 means the thread now runs, while 2
    // leaves it suspended though the result is still 1. The result is 0 only when the thread was
    // not suspended, so the resume had no effect; a failed call also gives 1.
    return previous == (DWORD)-1 || previous > 0 ? 1 : 0;
}

int IsLibraryThreadOpen(THREAD_RECORD *record) { return record->Thread != nullptr; }

int CloseLibraryThread(THREAD_RECORD *record)
{
    int result = CloseHandle(record->Thread);
    // Closing the handle does not end the thread; clearing it makes IsLibraryThreadOpen return 0.
    record->Thread = nullptr;
    return result;
}

//------------------------------------------------------------------------------------------------
// COM
//------------------------------------------------------------------------------------------------

int StartComLayer(void)
{
    if (ComInitialised) return -1;
    WriteLog("ＣＯＭの初期化... ");
    // Without ole32 the pointer is null, and E_NOTIMPL sends that case down the same failure path
    // as a refused initialisation.
    HRESULT result = SystemApi.Ole32.CoInitializeEx != nullptr
                         ? SystemApi.Ole32.CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)
                         : E_NOTIMPL;
    if (FAILED(result)) return WriteLog("ＣＯＭの初期化に失敗しました\n");
    WriteLog("成功しました\n");
    ComInitialised = 1;
    return 0;
}

int StopComLayer(void)
{
    if (!ComInitialised) return -1;
    // Needs no null test, since ComInitialised implies the DLL was loaded. It must run on the
    // thread that called StartComLayer, and before ReleaseSystemApis clears the pointer.
    SystemApi.Ole32.CoUninitialize();
    WriteLog("ＣＯＭを終了... 完了\n");
    ComInitialised = 0;
    return 0;
}

static int CreateRequestedComInstance(MAINTHREAD_REQUEST *request)
{
    COM_INSTANCE_REQUEST *com = reinterpret_cast<COM_INSTANCE_REQUEST *>(request);
    // Passes 0 for fromLoadThread so that the call is made directly here instead of being
    // requested again. The HRESULT travels back in the request, not in the return value.
    com->Result = CreateComInstance(com->Clsid, com->Outer, com->Context, com->Iid, com->Object, 0);
    return 0;
}

HRESULT CreateComInstance(REFCLSID clsid, IUnknown *outer, DWORD context, REFIID iid, void **object,
                          int fromLoadThread)
{
    if (fromLoadThread) {
        // Lives on the load thread's stack, which works only because that thread waits until the
        // request has been served.
        COM_INSTANCE_REQUEST com = {};
        com.Request.Function = CreateRequestedComInstance;
        com.Clsid = clsid;
        com.Outer = outer;
        com.Context = context;
        com.Iid = iid;
        com.Object = object;
        // Preset to a failure, so a request that never ran is not taken for a created object.
        com.Result = E_FAIL;
        RequestMainThreadCall(&com.Request);
        return com.Result;
    }
    if (SystemApi.Ole32.CoCreateInstance == nullptr) return E_NOTIMPL;
    return SystemApi.Ole32.CoCreateInstance(clsid, outer, context, iid, object);
}
