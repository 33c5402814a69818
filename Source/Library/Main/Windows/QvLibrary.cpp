// QvLibrary: the library's life cycle: start-up, shut-down, the message pump and the fatal stop.
//
// Owns the fixed order in which the other units are brought up and torn down, and the message
// pump. Every public function here takes the library lock. Uses QvSystemApi (system libraries and
// COM), QvSystemInfo (the system report and the fine clock), QvWindow (the main window, its
// activation and settings), QvInput (the input devices and their service in the pump), the sound
// output and the compression manager (QvSoundDevice, QvSoundConvert), key input (QvKeyInput: the
// character buffer and the pump's key-input service), QvASyncLoad (the load threads' requests),
// the file functions (QvFileWin's Win32 table, QvFile's current table, QvArchiveAccess), the
// system's image converters (QvImageDib), the graphics system (QvGraphicsDevice, QvScreenMode),
// the on-screen log (QvPresent), the log and the allocator's leak report.
#include "QvLibrary.h"

#include "../QvArchiveAccess.h"
#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvSoundConvert.h"
#include "QvASyncLoad.h"
#include "QvFileWin.h"
#include "QvGraphicsDevice.h"
#include "QvImageDib.h"
#include "QvInput.h"
#include "QvKeyInput.h"
#include "QvPresent.h"
#include "QvScreenMode.h"
#include "QvSoundDevice.h"
#include "QvSystemApi.h"
#include "QvSystemInfo.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

LIBRARY_STATE Library;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// The archive layer, then the built-in file functions: archives as folders over the Win32 files.
static void StartFileFunctions(void)
{
    InitializeArchives();
    SetPlainFileAccessTable(GetWin32FileAccessTable());
    ChangeFileAccessTable(nullptr);
}

// Read through the file functions just installed. 0, or -1 with an empty directory (the log is
// not ready yet: the caller reports it once the log file exists).
static int SaveStartupDirectory(void)
{
    int result = FileDirGetCurrent(Library.StartupDirectory);
    if (result != 0) Library.StartupDirectory[0] = '\0';
    if (GetLogFolder()[0] == '\0') SetLogFolder(Library.StartupDirectory);
    return result;
}

// A 24-bit desktop cannot be drawn to while windowed, and no screen has 24 bits.
static int CheckColourDepth(void)
{
    if (WindowSettings.WindowLess) return 0;
    HDC dc = GetDC(nullptr);
    int depth = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL);
    ReleaseDC(nullptr, dc);
    if ((depth != 24 || !WindowSettings.Windowed) && GraphicsSettings.ColorBits != 24) return 0;
    return WriteLog("ＱＶライブラリは２４ビットカラーモードに対応していません\n");
}

static void ReleaseLeftoverWindow(void);

// The shut-down after its first step, also run by a start-up that failed part-way: each step
// undoes only what was set up.
static void ShutDownSubsystems(void)
{
    DiscardAllTextInputs();
    // Masks go first here once they exist (fonts go first in the graphics shut-down).
    TerminateGraphicsSystem();
    TerminateInput();
    StopSoundSystem();    // after input, before the audio compression manager
    StopSoundConvSystem();
    TerminateMainWindow();
    StopComLayer();
    // The window's shut-down ends the timer period the system report began; should the window
    // never have started, it ends here (a second end does nothing).
    EndFineTimerPeriod();
    Library.Initialised = 0;
    ReleaseLeftoverWindow();
    if (Library.StartupDirectory[0] != '\0') FileDirSetCurrent(Library.StartupDirectory);
    TerminateArchives();
    // The start-up's mode check may have listed the display modes before any device existed.
    FreeDisplayModes();
    MemDumpAll();
    ReleaseSystemApis();
}

// Steps 14 on of the start-up: the window, the input devices, then (once sound exists, between
// them) the graphics system. -1 when one fails.
static int StartWindowAndDevices(void)
{
    if (InitializeMainWindow() != 0) return -1;
    if (InitializeInput() != 0) return -1;
    // Sound does not stop the start-up: without the compression manager its converters fail.
    StartSoundConvSystem();
    StartSoundSystem();
    // The base-image flag and the soft-image and movie handle types are set up here once they exist.
    if (InitializeGraphicsSystem() != 0) return -1;
    ResetCharCodeBuffer();
    return 0;
}

static int StartLibrary(void)
{
    if (Library.Initialised) return 0;
    Library.Initialising = 1;
    Library.DecoderQuit = 0;
    Library.MainThreadId = GetCurrentThreadId();

    LoadSystemApis();
    StartFileFunctions();
    StartImageLoading();
    int directoryResult = SaveStartupDirectory();
    PrepareLogFile();
    if (directoryResult != 0) WriteLog("起動時のカレントディレクトリの取得に失敗しました\n");
    if (!WindowSettings.Windowed) CheckFullScreenDisplayMode();
    if (CheckColourDepth() != 0) {
        FreeDisplayModes();
        TerminateArchives();
        Library.Initialising = 0;
        return -1;
    }
    QueryPerformanceCounterFrequency();
    WriteSystemReport();
    InstallDefaultGraphicsRestore();
    StartComLayer();
    if (StartWindowAndDevices() != 0) {
        // Message loops are bounded from here on, as in any shut-down.
        Library.EndRequested = 1;
        ShutDownSubsystems();
        Library.Initialising = 0;
        return -1;
    }

    Library.Initialised = 1;
    if (!WindowSettings.Windowed && !WindowSettings.UserWindowMode && Library.MainWindow != nullptr) {
        ForceForegroundWindow(Library.MainWindow, 1);
    }
    // Without a window there is no screen to show it on.
    if (Library.MainWindow != nullptr) OpenLogScreen();
    EndWindowStartUp();
    Library.Initialising = 0;
    return 0;
}

static int StopLibrary(void)
{
    if (!Library.Initialised) return 0;
    Library.EndRequested = 1;
    CloseLogScreen();
    ShutDownSubsystems();
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the message pump
//------------------------------------------------------------------------------------------------

static int IsWaitingForActivation(void)
{
    return (!Library.Active || Library.Minimised) && !WindowSettings.KeepRunningWhileInactive;
}

static int IsWindowRunning(void)
{
    return Library.ClosePosted || HasStockedActivations() || WindowSettings.KeepRunningWhileInactive ||
           (Library.Active && !Library.Minimised);
}

// Messages of every window and of the thread; they all come from this thread's queue.
static int TakeMessage(MSG *message) { return PeekMessageA(message, nullptr, 0, 0, PM_REMOVE) != 0; }

// One pass through the queue: at most MESSAGES_PER_CALL messages per call of the pump, which
// counts in *count. -1 when the whole loop is to end.
#define MESSAGES_PER_CALL 5
static int DrainMessages(int *count, int *dispatched, int *hitLimit)
{
    MSG message;
    *dispatched = 0;
    *hitLimit = 0;
    while (TakeMessage(&message)) {
        if (message.message == WM_ACTIVATEAPP && WindowSettings.Windowed) {
            Library.Active = LOWORD(message.wParam) != 0;
        }
        if (Library.QuitReceived) return -1;
        if (message.message == WM_QUIT) {
            Library.QuitReceived = 1;
            Library.DecoderQuit = 1;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
        ++*dispatched;
        if (++*count == MESSAGES_PER_CALL) {
            *count = 0;
            *hitLimit = 1;
            break;
        }
    }
    return 0;
}

// While the window waits for activation, passes repeat, and the load threads' requests are
// still served about every 25 ms; while it runs, one call handles at most five messages.
static void RunMessageLoop(void)
{
    ServeWindowModeSwitch();
    int count = 0, dispatched = 0, hitLimit = 0;
    for (int pass = 0;; pass++) {
        if (pass > 0 && IsWindowRunning() && (dispatched == 0 || hitLimit || Library.QuitReceived)) break;
        if (IsWaitingForActivation()) Sleep(1);
        if (DrainMessages(&count, &dispatched, &hitLimit) != 0) break;
        if (IsWaitingForActivation()) {
            ServeSoundFromMessagePump();
            ProcessMainThreadRequests();
            Sleep(24);
        }
        if (Library.QuitReceived || GetCurrentThreadId() != WindowState.ThreadId) break;
        // A shut-down must not wait for a window that never runs again.
        if (Library.EndRequested && pass + 1 >= 10) break;
    }
    if (GetCurrentThreadId() == WindowState.ThreadId && !WindowSettings.MenuAlwaysShown) ProcessMenuAutoDisplay();
}

static int PumpMessages(void)
{
    if (Library.KeyInputGuard) return 0;
    Library.ProcessingMessages = 1;
    UpdateCursorClip();
    if (!WindowSettings.WindowLess) {
        if (Library.MainWindow == nullptr) {
            Library.ProcessingMessages = 0;
            return Library.QuitReceived ? -1 : 0;
        }
        if (!WindowSettings.UserWindowMode) RunMessageLoop();
        if (!Library.ClosePosted) ProcessStockedActivations();
    }
    ServeSoundFromMessagePump();    // on one processor: no service thread runs
    if (!Library.QuitReceived) ProcessMainThreadRequests();
    UpdateKeyboardState(0);
    ProcessPadVibration();
    Library.KeyInputGuard = 1;
    ProcessTextInput();
    Library.KeyInputGuard = 0;
    Library.ProcessingMessages = 0;
    return Library.QuitReceived ? -1 : 0;
}

// The last steps of the shut-down: the window, closed by its own shut-down, is pumped until it
// is gone, its class unregistered, and a window that still stands is destroyed.
static void ReleaseLeftoverWindow(void)
{
    if (WindowSettings.WindowLess) return;
    HWND window = Library.MainWindow;
    int ownThread = GetCurrentThreadId() == WindowState.ThreadId;
    // Bounded: a window whose procedure never lets it close must not hold the shut-down for ever.
    for (int call = 0; call < 100 && ownThread && window != nullptr && IsWindow(window) &&
                       !Library.QuitReceived && !Library.WindowDestroyed;
         call++) {
        if (PumpMessages() != 0) break;
    }
    // The quit message the window posted when it was destroyed is the library's own: left in the
    // queue, it would end the first pump of the next start-up at once.
    MSG quit;
    if (ownThread && !WindowSettings.DoNotPostQuit && !WindowSettings.UserWindowMode) {
        while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }
    UnregisterClassA(GetWindowClassName(), WindowState.Module);
    while (window != nullptr && FindWindowA(GetWindowClassName(), nullptr) == window) {
        if (!DestroyWindow(window)) break;    // only the window's own thread can
        Sleep(100);
    }
    UnregisterClassA(GetWindowClassName(), WindowState.Module);
    Library.MainWindow = nullptr;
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
