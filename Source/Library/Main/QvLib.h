// QvLib: a game-programming library for 32-bit Windows.
//
// The one header an application includes. Every function takes and returns plain ints and
// handles: 0 (or a handle) for success, -1 for failure, with the reason written to "Log.txt" in the
// start-up directory. Texts are Shift-JIS (code page 932) byte strings.
#ifndef QVLIB_H
#define QVLIB_H

#include <windows.h>

#ifndef QV_PRINTF_FORMAT
#if defined(__clang__)
#define QV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define QV_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#endif
#endif

//------------------------------------------------------------------------------------------------
// Life cycle and message pump
//------------------------------------------------------------------------------------------------

// Starts the library. 0 on success or when it is already running, -1 on failure.
int InitializeLibrary(void);

// Shuts the library down. Always 0, also when it is not running.
int TerminateLibrary(void);

// Call once per frame: 0 to go on, -1 once the window has been closed.
int ProcessWindowMessages(void);

// The main window, or null before it exists.
HWND GetLibraryWindow(void);

// Writes text to the log, shuts the library down and ends the process with exit code -1.
[[noreturn]] void EndWithMessage(const char *text);

//------------------------------------------------------------------------------------------------
// Log
//------------------------------------------------------------------------------------------------

// Each write returns -1, so that an error path can return its result.
int WriteLog(const char *text);
int WriteLogFormat(const char *format, ...) QV_PRINTF_FORMAT(1, 2);
void WriteLogWide(const wchar_t *text);
void WriteLogWideFormat(const wchar_t *format, ...);
int IncreaseLogIndent(void);
int DecreaseLogIndent(void);

// Log settings, read when the log file is prepared by InitializeLibrary and at every write.
int SetLogDisabled(int disabled);          // 1 = no log file at all
int SetLogNoTimeStamp(int noTimeStamp);    // 1 = lines start without the millisecond stamp
int SetLogDatedFileName(int dated);        // 1 = "LogY_M_D_h_m_s.txt" instead of "Log.txt"
int SetLogFolder(const char *folder);      // empty = the start-up directory; -1 when too long

//------------------------------------------------------------------------------------------------
// Memory
//------------------------------------------------------------------------------------------------

// Settings of the library's tracked heap, all 0 at start, read on every allocation, reallocation
// and free. Each returns 0.
int SetMemTraceSize(int size);             // log the calls for blocks of this size; negative = all
int SetMemTraceAll(int traceAll);          // 1 = log every call
int SetMemPrintTotals(int printTotals);    // 1 = the live total and count after every call
int SetMemCheckAll(int checkAll);          // 1 = check every live block's guards on every call

#endif
