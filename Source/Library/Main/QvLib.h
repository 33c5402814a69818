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

//------------------------------------------------------------------------------------------------
// Window
//------------------------------------------------------------------------------------------------

// Window settings: read by InitializeLibrary, so normally set before it; each returns 0 unless
// said otherwise. Texts are copied.
int ChangeWindowMode(int windowed);               // 1 windowed, 0 full screen (the default)
int SetWindowTitle(const char *title);            // empty: "QvLib"; also retitles a live window
int SetWindowClassName(const char *name);         // empty: the title if one was set, else "Q246813V"
int SetWindowIconId(int iconId);                  // a resource id of the program; 0: the system's
int SetWindowStyleIndex(int index);               // 0-11; -1 outside
int SetWindowSizable(int sizable);                // 1: the user may drag the edges (aspect kept)
int SetWindowMaximiseSwitchesMode(int flag);      // 1: maximising or Alt+Enter switches modes
int SetWindowSizeRate(double x, double y);        // client = screen size x rate; y <= 0: y = x
double GetWindowSizeRate(double *x, double *y);   // the x rate; 1.0 for both in full screen
int SetWindowClientSize(int width, int height, int fixed);  // width or height <= 0: none
int SetWindowPosition(int x, int y);              // instead of centring; used once
int SetWindowHidden(int hidden);
int SetWindowStartMinimised(int minimised);
int SetAllowDoubleStart(int allow);               // 0: a second copy of the program refuses to start
int SetKeepRunningWhileInactive(int keepRunning); // 1: ProcessWindowMessages never waits
int SetDoNotPostQuit(int doNotPostQuit);          // 1: closing the window posts no WM_QUIT
int SetCloseDoesNotDestroy(int flag);             // 1: closing only asks (see GetWindowCloseRequest)
int SetClipCursor(int clip);                      // 1: the cursor stays in the active window
int SetAcceptDroppedFiles(int accept);
int SetWindowLessMode(int windowLess);            // 1: no window at all
int SetUserWindow(HWND window);                   // the application's own window; null: none
int SetWindowMessageHook(LRESULT (*hook)(HWND, UINT, WPARAM, LPARAM, int *handled));
int SetActivationCallback(void (*callback)(int active, void *userValue), void *userValue);

// 1 once the user asked to close a window whose closing does not destroy it, else 0.
int GetWindowCloseRequest(void);

// The desktop's size and colour depth (as at start-up once the library runs). 0.
int GetDesktopState(int *width, int *height, int *colourDepth);

// Clipboard text (Shift-JIS). With a null buffer, the size to allocate; else copies at most
// bufferSize - 1 bytes, cut on a character boundary, terminated. -1 without text.
int ReadClipboardText(char *buffer, int bufferSize);
int WriteClipboardText(const char *text);

// Files dropped on the window (with SetAcceptDroppedFiles(1)), oldest first, at most 1000.
int GetDroppedFileCount(void);
// With a null buffer the size to allocate; else 0, the path cut to bufferSize - 1 bytes. -1 for
// an index out of range.
int GetDroppedFile(int index, char *buffer, int bufferSize);
int ClearDroppedFiles(void);

// Mouse-button presses on the window, oldest first, at most 32: button 1 left, 2 right,
// 4 middle, with the client position. GetMouseClick is -1 for an index out of range.
int GetMouseClickCount(void);
int GetMouseClick(int index, int *button, int *x, int *y);
int ClearMouseClicks(void);
// The wheel movement summed since the last clear (120 per notch, forward positive).
int GetMouseWheelTotal(int clear);
int GetMouseHWheelTotal(int clear);

// The window menu: the window takes the menu over and destroys it when the library shuts down.
// Shown in windowed mode; in full screen while the mouse is within the top 60 pixels, or at all
// times with SetMenuAlwaysShown(1). A null menu or enabled 0: no menu.
int SetWindowMenu(HMENU menu, int enabled);
int SetMenuAlwaysShown(int alwaysShown);
int SetMenuDisplay(int show);                     // 0 hides the menu, 1 (the default) shows it
// Called for every menu command (WM_COMMAND from a menu or an accelerator): with its wParam, and
// for an item of the menu with the item's text and command id.
int SetMenuCommandCallback(void (*callback)(WPARAM wParam));
int SetMenuItemCallback(void (*callback)(const char *itemText, int commandId));
// The text of the item with this command id (at most 127 bytes). With a null buffer the size to
// allocate; else 0, the text cut to bufferSize - 1 bytes on a character boundary. -1 when unknown.
int GetMenuItemText(int commandId, char *buffer, int bufferSize);
// The distinct menu command ids chosen since the last clear, oldest first, at most 64.
// GetMenuCommand is -1 for an index out of range.
int GetMenuCommandCount(void);
int GetMenuCommand(int index);
int ClearMenuCommands(void);
// The tool bar's height in pixels, 0 without a tool bar.
int QueryToolBarHeight(void);

#endif
