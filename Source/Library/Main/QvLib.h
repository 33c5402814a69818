// QvLib: a game-programming library for 32-bit Windows.
//
// The one header an application includes. Every function takes and returns plain ints and
// handles: 0 (or a handle) for success, -1 for failure, with the reason written to "Log.txt" in the
// start-up directory. Texts are Shift-JIS (code page 932) byte strings.
//
// The first part needs no <windows.h>: the plain records shared with the library's platform-free
// units (files, streams, images) and the functions that take only them. The library's own
// platform-free units include just that part by defining QVLIB_PORTABLE_ONLY first.
#ifndef QVLIB_PORTABLE_H
#define QVLIB_PORTABLE_H

#include <stddef.h>
#include <stdint.h>

//------------------------------------------------------------------------------------------------
// Files and streams: records
//------------------------------------------------------------------------------------------------

// A stream of the file functions: pointer-sized, 0 = failure.
typedef uintptr_t STREAM_HANDLE;
// A directory search: pointer-sized, QV_FIND_FAILED (all bits set) = failure.
typedef uintptr_t FIND_HANDLE;
#define QV_FIND_FAILED ((FIND_HANDLE)-1)

// A date in local time.
struct DATE_FIELDS {
    int Year, Month, Day, Hour, Minute, Second;
};

// One entry found by a directory search.
struct FIND_ENTRY_INFO {
    char Name[260];          // without the directory
    int IsDirectory;         // 1 for a directory
    uint64_t Size;           // bytes
    DATE_FIELDS CreationTime;
    DATE_FIELDS LastWriteTime;
};

// The twelve functions every file read of the library goes through, in this order. Seek origins:
// 0 from the start, 1 from the current position, 2 from the end. StreamAtEnd is -1 once a read
// has hit the end; StreamIsIdle is 1 when no asynchronous transfer is pending. Buffers given to
// DirGetCurrent hold at least 260 bytes.
struct FILE_ACCESS_TABLE {
    STREAM_HANDLE (*StreamOpen)(const char *path, int useCache, int blockFlag, int asyncRead);
    int (*StreamClose)(STREAM_HANDLE stream);
    int64_t (*StreamTell)(STREAM_HANDLE stream);
    int (*StreamSeek)(STREAM_HANDLE stream, int64_t offset, int origin);
    size_t (*StreamRead)(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE stream);
    int (*StreamAtEnd)(STREAM_HANDLE stream);
    int (*StreamIsIdle)(STREAM_HANDLE stream);
    int (*DirSetCurrent)(const char *path);
    int (*DirGetCurrent)(char *buffer);
    FIND_HANDLE (*DirFindFirst)(const char *pattern, FIND_ENTRY_INFO *info);
    int (*DirFindNext)(FIND_HANDLE search, FIND_ENTRY_INFO *info);
    int (*DirFindClose)(FIND_HANDLE search);
};

// What decoders read through: the same six operations over a file stream or a block of memory.
// Data is the handle the operations work on.
struct STREAM_OPS {
    int64_t (*Tell)(uintptr_t data);
    int (*Seek)(uintptr_t data, int64_t offset, int origin);
    size_t (*Read)(void *buffer, size_t elementSize, size_t count, uintptr_t data);
    int (*AtEnd)(uintptr_t data);
    int (*IsIdle)(uintptr_t data);
    int (*Close)(uintptr_t data);
};

struct STREAM_SOURCE {
    STREAM_OPS Ops;
    uintptr_t Data;
};

//------------------------------------------------------------------------------------------------
// Images: records
//------------------------------------------------------------------------------------------------

struct PALETTE_ENTRY {
    uint8_t Blue, Green, Red, Reserved;
};

// How one pixel is stored. Bit positions count from bit 0 of the pixel value, read little-endian
// from BytesPerPixel bytes. BytesPerPixel 1 is a palette format (the channel fields describe a
// palette entry read as X8R8G8B8). BlockFormat 1-5: S3TC 4x4 blocks (DXT1 to DXT5).
// ChannelCount and ChannelBits non-zero: a per-channel format (IsFloat: half floats or floats).
struct COLOR_FORMAT {
    uint8_t BlockFormat;
    uint8_t ChannelCount;
    uint8_t ChannelBits;
    uint8_t IsFloat;
    uint8_t BytesPerPixel;
    uint8_t BitsPerPixel;
    uint8_t PadShift;
    uint8_t PadBits;
    uint8_t RedBits, GreenBits, BlueBits, AlphaBits;
    uint8_t RedShift, GreenShift, BlueShift, AlphaShift;
    uint32_t RedMask, GreenMask, BlueMask, AlphaMask;
    uint32_t PadMask;
    PALETTE_ENTRY Palette[256];
};

// An image in memory. Pixels belongs to the image (ReleaseImage frees it). MipCount 0 or 1: one
// level; FaceCount 6: a cube map, six faces one after another, each with its levels.
struct PIXEL_IMAGE {
    COLOR_FORMAT Format;
    int Width;
    int Height;
    int Pitch;
    uint8_t *Pixels;
    int MipCount;
    int FaceCount;
};

// A decoder: 0 when it recognised the data at the source's position 0 and filled the image, any
// other value when not (leaving nothing allocated).
typedef int (*IMAGE_LOADER)(STREAM_SOURCE *source, PIXEL_IMAGE *image);

//------------------------------------------------------------------------------------------------
// Files: functions
//------------------------------------------------------------------------------------------------

//------------------------------------------------------------------------------------------------
// Archives: functions
//------------------------------------------------------------------------------------------------

//------------------------------------------------------------------------------------------------
// Images: functions
//------------------------------------------------------------------------------------------------

// Frees the image's pixels and zeroes the record. 0.
int ReleaseImage(PIXEL_IMAGE *image);

#endif // QVLIB_PORTABLE_H

#if !defined(QVLIB_PORTABLE_ONLY) && !defined(QVLIB_H)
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

//------------------------------------------------------------------------------------------------
// File handles
//------------------------------------------------------------------------------------------------

//------------------------------------------------------------------------------------------------
// Image loading (Windows)
//------------------------------------------------------------------------------------------------

#endif // QVLIB_H
