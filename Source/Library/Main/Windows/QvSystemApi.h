// QvSystemApi: the system libraries loaded by name, the traced lock, library threads and COM.
//
// Owns the tables of function pointers filled from ws2_32, Imm32, winmm, ole32, comctl32, dwmapi and
// User32 at start-up (a missing DLL or export is a null pointer: the feature is unavailable), the
// Win32 side of QvPlatform.h (the traced lock every shared table uses, the heap, the process end),
// the THREAD_RECORD of library threads, and COM start-up. Uses Win32 only.
#ifndef QV_SYSTEM_API_H
#define QV_SYSTEM_API_H

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <commctrl.h>
#include <dwmapi.h>
#include <imm.h>
#include <mmsystem.h>
#include <objbase.h>
#include <winnls32.h>

#include "../QvPlatform.h"

//------------------------------------------------------------------------------------------------
// System API tables
//------------------------------------------------------------------------------------------------

// Each list names the exports resolved from one DLL, by their exact names.
#define QV_WS2_32_FUNCTIONS(X)                                                                   \
    X(WSAGetLastError) X(WSAStartup) X(WSACleanup) X(WSAAsyncSelect) X(getaddrinfo)             \
    X(gethostbyaddr) X(gethostbyname) X(gethostname) X(ntohs) X(htons) X(connect) X(socket)     \
    X(send) X(sendto) X(recvfrom) X(accept) X(closesocket) X(shutdown) X(listen) X(bind)        \
    X(inet_addr) X(recv)
#define QV_IMM32_FUNCTIONS(X)                                                                    \
    X(ImmGetContext) X(ImmReleaseContext) X(ImmGetOpenStatus) X(ImmGetConversionStatus)         \
    X(ImmNotifyIME) X(ImmSetOpenStatus) X(ImmGetCandidateListA) X(ImmGetCandidateListCountA)    \
    X(ImmGetCompositionStringA) X(ImmSetCompositionStringA)
#define QV_WINMM_FUNCTIONS(X)                                                                    \
    X(timeSetEvent) X(timeKillEvent) X(timeBeginPeriod) X(timeEndPeriod) X(timeGetTime)         \
    X(timeGetDevCaps) X(joyGetPosEx) X(joyGetDevCapsA) X(mciSendCommandA)
#define QV_OLE32_FUNCTIONS(X)                                                                    \
    X(CoCreateInstance) X(CoTaskMemAlloc) X(CoTaskMemFree) X(CoInitializeEx)                    \
    X(CoFreeUnusedLibraries) X(CoUninitialize)
#define QV_COMCTL32_FUNCTIONS(X) X(InitCommonControls)
#define QV_DWMAPI_FUNCTIONS(X) X(DwmEnableComposition)
#define QV_USER32_FUNCTIONS(X) X(WINNLSEnableIME) X(UpdateLayeredWindow)

#define QV_DECLARE_POINTER(name) decltype(&::name) name;

struct WS2_32_API { HMODULE Module; QV_WS2_32_FUNCTIONS(QV_DECLARE_POINTER) };
struct IMM32_API { HMODULE Module; QV_IMM32_FUNCTIONS(QV_DECLARE_POINTER) };
struct WINMM_API { HMODULE Module; QV_WINMM_FUNCTIONS(QV_DECLARE_POINTER) };
struct OLE32_API { HMODULE Module; QV_OLE32_FUNCTIONS(QV_DECLARE_POINTER) };
struct COMCTL32_API { HMODULE Module; QV_COMCTL32_FUNCTIONS(QV_DECLARE_POINTER) };
struct DWMAPI_API { HMODULE Module; QV_DWMAPI_FUNCTIONS(QV_DECLARE_POINTER) };
struct USER32_API { HMODULE Module; QV_USER32_FUNCTIONS(QV_DECLARE_POINTER) };

#undef QV_DECLARE_POINTER

struct SYSTEM_API {
    WS2_32_API Ws2_32;
    IMM32_API Imm32;
    WINMM_API Winmm;
    OLE32_API Ole32;
    COMCTL32_API Comctl32;
    DWMAPI_API Dwmapi;
    USER32_API User32;
};

extern SYSTEM_API SystemApi;

int LoadSystemApis(void);
int ReleaseSystemApis(void);

//------------------------------------------------------------------------------------------------
// Library threads
//------------------------------------------------------------------------------------------------

struct THREAD_RECORD;
typedef void (*THREAD_START)(THREAD_RECORD *record, int userValue);

// Owners may embed the record at the start of a larger per-thread record.
struct THREAD_RECORD {
    THREAD_START Start;
    int UserValue;
    HANDLE Thread;
    DWORD ThreadId;
};

// Creates the thread suspended: it runs its start function only once its owner resumes it.
int StartLibraryThread(THREAD_RECORD *record, THREAD_START start, int userValue);
void SetLibraryThreadPriority(THREAD_RECORD *record, int level);
DWORD GetLibraryThreadId(THREAD_RECORD *record);
void SuspendCurrentThread(void);
int ResumeLibraryThread(THREAD_RECORD *record);
int IsLibraryThreadOpen(THREAD_RECORD *record);
int CloseLibraryThread(THREAD_RECORD *record);

//------------------------------------------------------------------------------------------------
// COM
//------------------------------------------------------------------------------------------------

int StartComLayer(void);
int StopComLayer(void);
// CoCreateInstance on the thread that started COM: from a load thread (fromLoadThread 1) the call
// is carried to the main thread as a request, and the load thread waits for its result.
HRESULT CreateComInstance(REFCLSID clsid, IUnknown *outer, DWORD context, REFIID iid, void **object,
                          int fromLoadThread);

#endif
