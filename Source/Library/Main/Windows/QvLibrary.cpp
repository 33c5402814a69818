// QvLibrary: the library's life cycle: start-up, shut-down, the message pump and the fatal stop.
//
// Owns the fixed order in which the other units are brought up and torn down. Every public
// function here takes the library lock. Uses QvSystemApi (system libraries and COM), QvSystemInfo
// (the system report and the fine clock), the log and the allocator's leak report.
#include "QvLibrary.h"

#include "../QvLog.h"
#include "../QvMemory.h"
#include "QvSystemApi.h"
#include "QvSystemInfo.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

LIBRARY_STATE Library;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static void SaveStartupDirectory(void)
{
    DWORD length = GetCurrentDirectoryA(sizeof(Library.StartupDirectory), Library.StartupDirectory);
    if (length == 0 || length >= sizeof(Library.StartupDirectory)) Library.StartupDirectory[0] = '\0';
    if (GetLogFolder()[0] == '\0') SetLogFolder(Library.StartupDirectory);
}

static int StartLibrary(void)
{
    if (Library.Initialised) return 0;
    Library.Initialising = 1;
    Library.DecoderQuit = 0;
    Library.MainThreadId = GetCurrentThreadId();

    LoadSystemApis();
    SaveStartupDirectory();
    PrepareLogFile();
    QueryPerformanceCounterFrequency();
    WriteSystemReport();
    StartComLayer();

    // The library has no window of its own yet: with no window to pump, the message loop ends at
    // once, as it does once the window is gone.
    Library.QuitReceived = 1;

    Library.Initialised = 1;
    Library.Initialising = 0;
    return 0;
}

static int StopLibrary(void)
{
    if (!Library.Initialised) return 0;
    Library.EndRequested = 1;
    StopComLayer();
    EndFineTimerPeriod();
    Library.Initialised = 0;
    if (Library.StartupDirectory[0] != '\0') SetCurrentDirectoryA(Library.StartupDirectory);
    MemDumpAll();
    ReleaseSystemApis();
    return 0;
}

static int PumpMessages(void)
{
    if (Library.KeyInputGuard) return 0;
    Library.ProcessingMessages = 1;
    // Without a main window there is no message to handle.
    Library.ProcessingMessages = 0;
    return Library.QuitReceived ? -1 : 0;
}

//------------------------------------------------------------------------------------------------
// Public functions
//------------------------------------------------------------------------------------------------

int InitializeLibrary(void)
{
    if (Library.Initialised) return 0;
    EnterLibraryLock();
    int result = StartLibrary();
    LeaveLibraryLock();
    return result;
}

int TerminateLibrary(void)
{
    if (!Library.Initialised) return 0;
    EnterLibraryLock();
    int result = StopLibrary();
    LeaveLibraryLock();
    DestroyLibraryLock();
    return result;
}

int ProcessWindowMessages(void)
{
    EnterLibraryLock();
    int result = PumpMessages();
    LeaveLibraryLock();
    return result;
}

HWND GetLibraryWindow(void) { return Library.MainWindow; }

void EndWithMessage(const char *text)
{
    WriteLog(text != nullptr ? text : "");
    WriteLog("\n");
    // Shut-down belongs to the thread that started the library: from any other thread it would
    // fail to destroy the window and wait for ever, so the process just ends.
    if (Library.MainThreadId == 0 || GetCurrentThreadId() == Library.MainThreadId) {
        StopLibrary();
        DestroyLibraryLock();
    }
    ExitProcess((UINT)-1);
}
