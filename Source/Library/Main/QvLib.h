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

// printf-style argument checking (MinGW's formatting follows the C99 rules of GNU printf).
#ifndef QV_PRINTF_FORMAT
#if defined(__clang__)
#define QV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define QV_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#endif
#endif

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

// Installs the file functions every read of the library goes through. A table: its twelve entries
// are copied. Null: the built-in table (archives read as folders, or with SetNoArchiveFlag(1) the
// operating system's files only). 0; -1 when null is given and no built-in table exists yet.
int ChangeFileAccessTable(const FILE_ACCESS_TABLE *table);

// 1: the built-in table never looks into archives (from the next ChangeFileAccessTable(null),
// which InitializeLibrary calls). 0.
int SetNoArchiveFlag(int flag);

// Makes path absolute on baseDir (null: the current directory of the file functions): "." and ".."
// are resolved, every separator becomes a backslash, letter case is kept. out holds
// QV_PATH_SIZE bytes. 0; -1 when the result would not fit (out is then empty).
#define QV_PATH_SIZE 260
int BuildFullPath(const char *path, char *out, const char *baseDir);

//------------------------------------------------------------------------------------------------
// Archives: functions
//------------------------------------------------------------------------------------------------
// A file "NAME.QVA" beside a folder path C:\...\NAME reads as that folder: C:\...\NAME\A\B.PNG is
// read from the archive. The settings apply to archives opened after the call.

// The extension of archive files, up to 63 characters; null or empty: "QVA". -1 when too long or
// when it holds '\\', '/' or ':'.
int SetArchiveExtension(const char *extension);
// The key string archives are scrambled with (its first 12 bytes count); null: none. 0.
int SetArchiveKeyString(const char *keyString);
// 1: a plain file is tried before an archive on its path; 0 (the default): a path through an
// archive is read from the archive only. 0.
int SetArchivePlainFileFirst(int flag);
// 1: archives are read whole into memory when first opened (on demand when they do not fit). 0.
int SetArchiveLoadToMemory(int flag);

// How a key string becomes the archive key: each of the 12 key bytes goes through First, then
// Second (QV_ARCHIVE_KEY_OP_NONE: nothing). The rules must be the same as the packer's.
#define QV_ARCHIVE_KEY_OP_NONE 0      // nothing (as the second operation only)
#define QV_ARCHIVE_KEY_OP_NOT 1       // bitwise complement
#define QV_ARCHIVE_KEY_OP_SWAP 2      // exchange of the two 4-bit halves
#define QV_ARCHIVE_KEY_OP_XOR 3       // XOR with the argument
#define QV_ARCHIVE_KEY_OP_ROTATE 4    // rotation to the left by the argument, 1 to 7 bits
struct ARCHIVE_KEY_STEP {
    unsigned char First, FirstArgument;
    unsigned char Second, SecondArgument;
};
struct ARCHIVE_KEY_RULES {
    unsigned char NoKeyByte;       // every key byte when there is no key string
    unsigned char FallbackByte;    // every byte of the key tried when the derived one fails
    ARCHIVE_KEY_STEP Steps[12];
};
// Null: the built-in rules. 0; -1 for an unknown operation or a rotation outside 1 to 7.
int SetArchiveKeyRules(const ARCHIVE_KEY_RULES *rules);
// The rules in use. 0.
int GetArchiveKeyRules(ARCHIVE_KEY_RULES *rules);

// An archive image in the application's memory (data carried in the program, for example). The
// image must be writable and stay alive until CloseArchiveImage: its files' bytes are unscrambled
// in place while it is open and scrambled back by CloseArchiveImage, so that the image ends as it
// was given (a failed open leaves it untouched). keyString null: none. The archive's number, or -1.
int OpenArchiveImage(void *image, size_t size, const char *keyString);
int CloseArchiveImage(int archive);
// A file stored uncompressed: its bytes are at image + *offset, *size long (either pointer may be
// null). -1 when it is missing, a directory or compressed (read it with ReadArchiveImageFile).
int LocateArchiveImageFile(int archive, const char *path, size_t *offset, size_t *size);
// Any file, expanded when compressed, into buffer of bufferSize bytes; buffer null: only the size.
// The file's size in bytes, or -1 (missing, a directory, too large for the buffer, damaged).
int ReadArchiveImageFile(int archive, const char *path, void *buffer, int bufferSize);

//------------------------------------------------------------------------------------------------
// Images: functions
//------------------------------------------------------------------------------------------------

// Frees the image's pixels and zeroes the record. 0.
int ReleaseImage(PIXEL_IMAGE *image);

// Image loading. The format is recognised by content (PNG, JPEG, BMP, TGA, DDS, the raw "BGRA"
// format), never by the name; files are read through the file functions, so archives work.
// reverse 1 mirrors the image left to right. 0 with the image filled (free it with ReleaseImage),
// or -1 with the image zeroed.
int LoadImageFile(const char *path, PIXEL_IMAGE *image, int reverse);
int LoadImageMemory(const void *data, int size, PIXEL_IMAGE *image, int reverse);
// With the alpha companion: the file whose name has "_a" before the extension (chara.png and
// chara_a.png), or the second block of memory, kept only when it has the main image's size.
// -1 when the main image failed, 0 when both loaded, 1 when only the main image did.
int LoadImageFileWithAlpha(const char *path, PIXEL_IMAGE *image, PIXEL_IMAGE *alphaImage, int reverse);
int LoadImageMemoryWithAlpha(const void *data, int size, const void *alphaData, int alphaSize,
                             PIXEL_IMAGE *image, PIXEL_IMAGE *alphaImage, int reverse);

// The application's own decoders, tried in registration order before the built-in ones: at most
// 10. Add: 0, or -1 when full or null. Remove: 0, or -1 when not registered.
int AddImageLoader(IMAGE_LOADER loader);
int RemoveImageLoader(IMAGE_LOADER loader);
// Load settings, all 0 at start, taken when a load starts. Each returns 0.
// 1: images with alpha are converted to premultiplied alpha; with SetUseTransColorOnLoad(1),
// images without alpha become A8R8G8B8 with the transparent colour's pixels set to 0.
int SetPremultiplyOnLoad(int flag);
int SetUseTransColorOnLoad(int flag);
// The transparent colour, 0xRRGGBB.
int SetLoadTransColor(int rgb);

//------------------------------------------------------------------------------------------------
// Fonts: kinds and cache settings
//------------------------------------------------------------------------------------------------

// How glyphs are rasterised: bit 0 edge (an outline drawn in a second colour), bit 1 antialiased;
// 18 and 34 are 1-bit glyphs at 4 and 8 times the size reduced to grey levels.
#define FONTKIND_NORMAL 0
#define FONTKIND_EDGE 1
#define FONTKIND_SMOOTH 2
#define FONTKIND_SMOOTH_EDGE 3
#define FONTKIND_SMOOTH4 18
#define FONTKIND_SMOOTH4_EDGE 19
#define FONTKIND_SMOOTH8 34
#define FONTKIND_SMOOTH8_EDGE 35

// The character sets a font can ask GDI for (the same codes as SetCharSet's).
#define CHARSETINDEX_DEFAULT 0
#define CHARSETINDEX_SHIFTJIS 1
#define CHARSETINDEX_HANGUL 2
#define CHARSETINDEX_BIG5 3
#define CHARSETINDEX_GB2312 4

// Copied into every font when it is made (all 0 at start).
struct FONTCACHESETTINGS {
    int NoTexture;          // 1: the glyph cache lives in memory (such a font draws nothing)
    int Force16Bit;         // 1: antialiased texture caches use 16-bit pixels
    int CellCount;          // 0: chosen from the cell size; else the characters to hold (at most 2024)
    int Premultiplied;      // 1: the cache's pixels are premultiplied by their alpha
};

#endif // QVLIB_PORTABLE_H

#if !defined(QVLIB_PORTABLE_ONLY) && !defined(QVLIB_H)
#define QVLIB_H

#include <windows.h>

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
// Keyboard, mouse and joypads
//------------------------------------------------------------------------------------------------

// The input path, read when InitializeLibrary starts the devices (set them before it). Each 0 at
// start; each returns 0. No DirectInput: the keyboard through the system's key state and the
// multimedia joysticks (also chosen by itself when DirectInput cannot start). No keyboard device:
// the keyboard through the system's key state while DirectInput serves mouse and pads. From
// Windows Vista on the keyboard is read through the system's key state unless
// SetDirectInputKeyboardOnNewSystems(1). No force feedback: DirectInput pads do not vibrate.
int SetNoDirectInputFlag(int flag);
int SetNoKeyboardDeviceFlag(int flag);
int SetDirectInputKeyboardOnNewSystems(int flag);
int SetNoForceFeedbackFlag(int flag);

// Keys are DirectInput key codes (DIK_ values of <dinput.h>, 0 to 255). The key table is read
// again at most once per millisecond; the first call of a function here starts the devices when
// InitializeLibrary did not. 1 down, 0 up, also for a code outside 0 to 255.
int IsKeyDown(int code);
// The whole table: 256 bytes, bit 7 set for a key that is down. 0; -1 for a null table.
int GetKeyStateTable(char *table);

// Pads are numbered from 1 in the order found: XInput controllers first, then DirectInput game
// controllers (a controller XInput serves only once), or the multimedia joysticks.
int GetPadCount(void);
// Pad ids: the pad number, plus QV_PAD_KEYBOARD for the keys assigned to that pad as well
// (QV_PAD_KEYBOARD alone: the keys of pad 1). Each input bit is a direction or a button.
#define QV_PAD_KEYBOARD 0x1000
#define QV_PAD_DOWN 0x00000001
#define QV_PAD_LEFT 0x00000002
#define QV_PAD_RIGHT 0x00000004
#define QV_PAD_UP 0x00000008
#define QV_PAD_BUTTON(n) (1u << (4 + (n)))    // button 0 to 27
// The input bits now down; 0 for an id that names no pad and no keys.
unsigned int GetPadInputState(int padId);
// The two keys (-1: none) that set an input bit (0 to 31) of a pad number (1 to 16). Pad 1 starts
// with the numeric pad and the arrows for the directions and Z X C A S D Q W Escape Space for
// buttons 0 to 9. 0, or -1 for a number, bit or key out of range.
int SetPadKeyAssignment(int padNumber, int bit, int key1, int key2);

// Vibration at power 0 to 10000 (above 5000 the second motor joins in) for timeLimit ms (-1: until
// stopped). Again on a vibrating pad: the new power and limit. -1 for a pad that cannot vibrate.
int StartPadVibration(int padId, int power, int timeLimit);
int HaltPadVibration(int padId);

// The mouse buttons now down, QV_MOUSE_ bits.
#define QV_MOUSE_LEFT 1
#define QV_MOUSE_RIGHT 2
#define QV_MOUSE_MIDDLE 4
int GetMouseButtons(void);
// The cursor in drawing coordinates: windowed, relative to the client area below the tool bar and
// divided by the window's size rates; in full screen, the screen position. Either may be null. 0.
int GetMousePosition(int *x, int *y);
// 1 shows the cursor over the window, 0 hides it (a shown menu keeps it visible), -1 applies the
// setting again. 0.
int SetCursorVisible(int flag);

//------------------------------------------------------------------------------------------------
// File handles
//------------------------------------------------------------------------------------------------

// Files read through the library's file functions (archives included), blocks of memory read the
// same way, and directory searches. Usable while the library runs; every handle left open is
// closed by TerminateLibrary. Seek origins: 0 from the start, 1 from the current position, 2 from
// the end.

// A file opened for reading, or -1. The position starts at 0.
int OpenFileHandle(const char *path);
// A copy of size bytes read like a file (the caller's block may go at once), or -1.
int OpenMemoryFileHandle(const void *data, int size);
// Closes a file or memory handle. 0, or -1 for an invalid handle.
int CloseFileHandle(int handle);
// The size in bytes, or -1.
int64_t GetFileHandleSize(int handle);
// The position in bytes, or -1.
int64_t TellFileHandle(int handle);
// 0, or -1 (a file refuses a position before its start; a memory block keeps it within itself).
int SeekFileHandle(int handle, int64_t offset, int origin);
// Reads at most size bytes: the bytes read (0 at the end), or -1.
int ReadFileHandle(int handle, void *buffer, int size);
// 1 once a read has found the end, 0 before, -1 for an invalid handle.
int IsFileHandleAtEnd(int handle);
// 1 when no read is pending, 0 while one is, -1 for an invalid handle.
int IsFileHandleIdle(int handle);
// Reads one line without its "\n" (and "\r"), at most bufferSize - 1 bytes cut on a character; the
// rest of a longer line is the next call's. The line's length, or -1 at the end of the file.
int ReadFileHandleLine(int handle, char *buffer, int bufferSize);

// A search for the entries matching pattern (wildcards * and ?), the first one in info (or
// null). The search handle, or -1 when nothing matches.
int FindFirstFileEntry(const char *pattern, FIND_ENTRY_INFO *info);
// 0 with the next entry in info, -1 when there are no more (or for an invalid handle).
int FindNextFileEntry(int handle, FIND_ENTRY_INFO *info);
// 0, or -1 for an invalid handle.
int CloseFileSearch(int handle);

//------------------------------------------------------------------------------------------------
// Image loading (Windows)
//------------------------------------------------------------------------------------------------

// An image file or block of memory loaded as a DIB: a top-down 8-bit (palette and grey images) or
// 24-bit DIB; *info (with room for 256 colours) and *bits are the library's, freed with ReleaseDib.
// 0, or -1 with both null.
int LoadImageFileToDib(const char *path, BITMAPINFO **info, void **bits, int reverse);
int LoadImageMemoryToDib(const void *data, int size, BITMAPINFO **info, void **bits, int reverse);
// A DIB into a new image of its own pixels (any bit count GDI draws): 0, or -1.
int ConvertDibToImage(const BITMAPINFO *info, const void *bits, PIXEL_IMAGE *image);
// An image into a new DIB (8-bit for palette images, else 24-bit), freed with ReleaseDib: 0, or -1.
int ConvertImageToDib(const PIXEL_IMAGE *image, BITMAPINFO **info, void **bits);
// Frees what the functions above made (nulls are ignored). 0.
int ReleaseDib(BITMAPINFO *info, void *bits);

//------------------------------------------------------------------------------------------------
// Graphics device and screen settings
//------------------------------------------------------------------------------------------------

// The Direct3D 9 objects, for an application that calls Direct3D itself (<d3d9.h>, <ddraw.h>).
struct IDirect3DDevice9;
struct IDirectDraw7;

// Screen and device settings. They are read when the graphics start (InitializeLibrary) and when
// the device is rebuilt; each returns 0, or -1 for a value out of range. Windowed, the back buffer
// always takes the desktop's colour depth.
// The screen size and colour bits (8, 16 or 32; 0 x 0 means 640 x 480, 0 bits 16) and the full
// screen's refresh rate (0: the display's default). After start-up the device is rebuilt in the
// new mode: 0 when the screen has the new size, else -1.
int SetScreenMode(int width, int height, int colourBits, int refreshRate);
// The screen size the application draws to (320 x 240 in its emulation) and the colour bits. 0.
int QueryScreenState(int *width, int *height, int *colourBits);
int SetBackgroundColour(int red, int green, int blue);   // 0-255 each; every clear of the screen
int SetNoVerticalSync(int noVerticalSync);               // 1: present at once, not once per blank
// A D3DMULTISAMPLE_TYPE (0-16) and its quality; lowered to what the device offers. 0 0: none.
int SetMultiSampling(int type, int quality);
int SetGraphicsAdapter(int adapter);                     // an adapter index; -1: the default one
int SetMultiThreadedDevice(int multiThreaded);           // 1: D3DCREATE_MULTITHREADED
int SetPreserveFpu(int preserve);                        // 1: the device leaves the x87 precision alone
// 0: desktop composition off in exclusive full screen, on when windowed; 1: never off; 2: always off.
int SetDesktopCompositionMode(int mode);
int SetSoftwareVertexProcessing(int software);           // 1: never hardware vertex processing (no shaders)
int SetZBufferSize(int width, int height);               // 0 0: the screen size rounded up to powers of two
int SetZBufferDepth(int depth);                          // 16, 24 or 32
// The largest texture side the library uses: 0 for the device's own, else a power of two from 8
// (a smaller value splits large graphics into more textures on any device).
int SetMaxTextureSideLimit(int side);
// 1: no Direct3D at all (drawing in system memory). Only before InitializeLibrary: -1 after it.
int SetSoftwareOnly(int softwareOnly);

// 1 while Direct3D draws; before start-up, 1 unless SetSoftwareOnly(1) was called.
int IsHardwareAccelerated(void);
// 300, 200 or 0: the vertex and pixel shader versions the device offers both.
int GetShaderModel(void);
int IsDirect3DReady(void);                               // 1: the device and its depth buffer exist
int GetMaxTextureSide(void);                             // 0 without Direct3D
IDirect3DDevice9 *GetDirect3DDevice(void);               // null without Direct3D
IDirectDraw7 *GetDirectDraw(void);

// The display's modes of 16 bits and more, listed at the first call. ReadDisplayMode gives 0, or
// -1 with every value -1 for an index out of range.
int CountDisplayModes(void);
int ReadDisplayMode(int index, int *width, int *height, int *colourBits, int *refreshRate);
int HasDisplayMode(int width, int height, int colourBits);  // 1 or 0

// Around a rebuild of the device (a lost device, a full-screen window activated again, a new
// screen mode): before is called first, after once the graphics' contents are back; null: none.
int SetGraphicsRestartCallbacks(void (*before)(void *userValue), void *beforeValue,
                                void (*after)(void *userValue), void *afterValue);
// The function that reloads the graphics' contents after a rebuild, instead of the library's
// own; null: none, and a change of the desktop's mode then closes the window.
int SetGraphicsRestoreFunction(void (*restore)(void));

//------------------------------------------------------------------------------------------------
// Screen and presentation
//------------------------------------------------------------------------------------------------

// Shows the drawn frame in the window (once per frame, after drawing): the display area or the
// whole screen, scaled to the window's size rates (320 x 240 emulation doubled), at the bottom of
// the client area under a tool bar. 0, or -1 when the present failed (the next one tries again)
// or the library is not running.
int PresentScreen(void);
// Only the part of the window inside rect (client coordinates; null: all of it).
int PresentScreenRect(const RECT *rect);
// Waits for the display's next vertical blank, sleeping all but its last 3 ms. 0.
int WaitVerticalBlank(void);

// A new screen mode while the library runs (before it, the mode is stored): -1 in an argument
// keeps its value; force 1 rebuilds also when nothing changes. Windowed, the colour bits follow the
// desktop. Full screen, the mode must be one of the display's (CountDisplayModes); 320 x 240 is a
// 640 x 480 display showing the drawing doubled. Graphic handles stay valid and get their pixels
// back. 0, or -1 (an unusable mode falls back to the previous one, then to 16 and 32 bits).
// SetScreenMode (above) changes the mode through it after start-up: 0 when the asked mode is in
// place, -2 when the screen fell back to 640 x 480, else -1.
int ChangeScreenMode(int width, int height, int colourBits, int force, int refreshRate);

// Only (x1, y1) to (x2, y2) of the screen is shown, stretched over the window (enabled 0: the
// whole screen). x1 < x2, y1 < y2, both at least 0; clipped to the screen when presented. 0 or -1.
int SetDisplayArea(int enabled, int x1, int y1, int x2, int y2);
// A windowed window whose pixels of one colour (0xRRGGBB) show what lies behind it: the window
// becomes layered and each present updates it with UpdateLayeredWindow. enabled 0: a plain window.
// 0, or -1 for a colour out of range.
int SetTransColourWindow(int enabled, int rgb);

// Reads (or with readOnly 0 also writes) the pixels of rect (null: all) of a target: -1 the current
// draw target, -2 or -4 the screen, or a render-target graphic (face 0-5 of a cube map). The
// image describes the locked pixels (format, size, pitch, pointer) and owns nothing: never release
// it; it is valid until UnlockScreenPixels, which writes a writable lock back. The rectangle must
// lie inside the target (right may equal the width). One lock at a time. 0 or -1.
int LockScreenPixels(const RECT *rect, PIXEL_IMAGE *image, int target, int face, int readOnly);
// 0, also without a lock.
int UnlockScreenPixels(void);

// The on-screen log: 80 lines of text drawn over every frame while its display is on, with a font
// of its own (16 pixels, white edged in black). The library opens it at start-up and closes it at
// shut-down; each returns 0, open -1 without a graphics device or a window.
int OpenLogScreen(void);
int PaintLogScreen(void);
int CloseLogScreen(void);
// Adds text at the write position: "\n" starts a new line, a line is cut at 254 bytes (on a
// character boundary) and goes on in the next, and when the lines the screen shows are full they
// move up by one. 0, or -1 when the log cannot be opened.
int WriteLogScreen(const char *text);
int WriteLogScreenFormat(const char *format, ...) QV_PRINTF_FORMAT(1, 2);
int ClearLogScreen(void);
// 1 draws the log at every present; kept across start-ups (0 at start). 0.
int SetLogScreenDisplay(int display);

//------------------------------------------------------------------------------------------------
// Graphic handles
//------------------------------------------------------------------------------------------------
// A graphic handle names an image that can be drawn. Its pixels live in Direct3D textures (a memory
// image without Direct3D); an image larger than the device's largest texture is split over several.
// Handles stay valid when the device is lost: their pixels come back from what they were made of.
// Functions that take a handle fail with -1 for an invalid one and for one still loading.

// An image file (PNG, JPEG, BMP, TGA, DDS, the raw "BGRA" format; archives included) with its "_a"
// alpha companion when there is one. reverse 1 mirrors it left to right. The handle, or -1.
int LoadGraphFile(const char *path, int reverse);
// The same from file bytes in memory, with an optional alpha file's bytes (alphaData null or
// alphaSize 0: none). The bytes are copied: the caller's block may go at once.
int LoadGraphMemory(const void *data, int size, const void *alphaData, int alphaSize, int reverse);
// An image in memory (alphaImage null: none; when given it must have the image's size).
int CreateGraphFromPixelImage(const PIXEL_IMAGE *image, const PIXEL_IMAGE *alphaImage, int reverse);
// A DIB (any layout GDI draws), with an optional DIB whose red channel is the alpha.
int CreateGraphFromBitmap(const BITMAPINFO *info, const void *bits, const BITMAPINFO *alphaInfo, const void *alphaBits);
// Loads the file again into an existing handle of exactly its size. 0, or -1.
int ReloadGraphFile(const char *path, int handle, int reverse);
// A blank graphic of the creation settings' format. The handle, or -1.
int MakeBlankGraph(int width, int height);
// A graphic that can be drawn into, cleared to 0; withAlpha 1 keeps an alpha channel.
int MakeRenderTargetGraph(int width, int height, int withAlpha);
// Fills a render-target graphic (each component clamped to 0-255); other graphics are left as
// they are. 0, or -1.
int ClearRenderTargetGraph(int handle, int red, int green, int blue, int alpha);
// Copies the handle-sized rectangle of image at (x, y) into the whole graphic. 0, or -1.
int TransferPixelImageToGraph(int handle, const PIXEL_IMAGE *image, const PIXEL_IMAGE *alphaImage, int x, int y);

// The size; -2 (the back screen) and -4 (the front screen) give the screen's. 0, or -1.
int QueryGraphSize(int handle, int *width, int *height);
// A handle that shows (x, y, width, height) of another and shares its pixels; x and y must lie
// inside it, the size is cut to it. The handle, or -1.
int CreateSubGraph(int x, int y, int width, int height, int sourceHandle);
// count cells of width x height from the left-top of a graphic, xCount per row, into handles
// (count entries): 0, or -1 with every entry -1 (the grid must fit the graphic).
int CreateDividedGraphs(int sourceHandle, int count, int xCount, int yCount, int width, int height, int *handles);
// The same from a file, loaded once: 0, or -1.
int LoadDividedGraphFile(const char *path, int count, int xCount, int yCount, int width, int height, int *handles,
                         int reverse);
// 0, or -1 for an invalid handle. A graphic whose load is pending waits for the load first.
int DeleteGraph(int handle);
int DeleteAllGraphs(void);
// 1 while an asynchronous load is pending, 0 when the graphic is ready, -1 for an invalid handle.
int CheckGraphLoading(int handle);

// Device loss: with flag 1 the handle is deleted when the device is lost instead of restored.
int SetGraphDeleteOnDeviceLoss(int handle, int flag);
// *flag is set to 0 now and to 1 when the handle is deleted (device loss included); null: none.
int SetGraphLostFlag(int handle, int *flag);
// The file the handle's pixels are reloaded from after device loss.
int SetGraphRestoreFile(int handle, const char *path, int reverse);
// The library's reload of every graphic, as after device loss (SetGraphicsRestoreFunction chooses
// what a restart runs). 0, or -1.
int RestoreAllGraphs(void);

// Creation settings, copied into every graphic when it is made (a pending load keeps its copy).
// Each returns 0, or -1 for a value it refuses.
int SetGraphTransColor(int rgb);                  // 0xRRGGBB, black at start
int SetUseGraphTransColor(int flag);              // 1 at start: that colour is transparent
int SetGraphColorBits(int bits);                  // 16, 32; 0 (the start) the screen's
int SetUseGraphAlphaChannel(int flag);            // blank graphics with alpha
int SetGraphMipLevels(int levels);                // -1 the full chain, 0 or 1 (the start) one level, up to 16
int SetGraphMaxTextureSize(int size);             // the largest texture side; 0 (the start) the device's
int SetUseGraphManagedPool(int flag);             // 1 at start (never on the extended device)
int SetUseCubeMapGraph(int flag);                 // six faces (DDS cube maps)
int SetGraphLeftUpTransColor(int flag);           // the left-top pixel's colour is the transparent one
int SetGraphTransColorToAlpha(int flag);          // an alpha channel from the transparent colour
int SetKeepGraphRestoreInfo(int flag);            // 1 at start: what to reload from is kept
int SetApplyGraphTransColor(int flag);            // 1 at start: the transparent colour applies on transfer
int SetRenderTargetGraphFormat(int channelCount, int bitsPerChannel, int isFloat);    // 0, 0, 0 at start
int SetRenderTargetGraphDepth(int useDepth, int depthBits);                          // 0, 16 at start
int SetRenderTargetGraphMultiSample(int type, int quality);                          // 0, 0 at start
int ResetGraphCreateSettings(void);               // back to the values at start
// 1: file and memory loads (and blank graphics) return their handle at once and load on the load
// threads; CheckGraphLoading tells when they are ready. 0 at start.
int SetAsyncGraphLoading(int flag);

//------------------------------------------------------------------------------------------------
// Drawing
//------------------------------------------------------------------------------------------------
// Coordinates are pixels of the draw target, x to the right and y downwards; a rectangle is given
// by two corners, the second exclusive. Drawing goes into a batch that is sent to the device in
// one call; presenting sends it. In not-drawing mode every drawing, setting and draw-area call
// returns 0 and does nothing. A draw returns 0 (also when clipping leaves nothing to draw), or -1
// for an invalid or still-loading graphic or without Direct3D; draws write nothing to the log.

// The screens a draw target may be; any other target is a render-target graphic.
#define QV_SCREEN_FRONT (-4)     // the screen shown: presented by itself every 32 ms
#define QV_SCREEN_BACK (-2)      // the screen PresentScreen shows
#define QV_SCREEN_WORK (-3)      // drawn into as the back screen
#define QV_SCREEN_TEMP_FRONT (-5)

// How drawn pixels meet the target (0-22; see docs/API.md), and the parameter 0-255 (clamped):
// the opacity of the blending modes. 0 (opaque), 255 at start.
int SetBlendDrawMode(int mode, int param);
// The alpha test: -1 automatic (transparent colours and empty pixels are not drawn), else a
// D3DCMPFUNC (1-8) against param 0-255 (clamped).
int SetAlphaTestMode(int mode, int param);
// Multiplied into every drawn colour: 0-255 each (clamped); 255, 255, 255 at start.
int SetDrawColourScale(int red, int green, int blue);
// Drawing is limited to (x1, y1)-(x2, y2), clamped to the target; an area without width or height
// draws nothing. The whole target at start and after selecting a target of another size.
int SetDrawClipArea(int x1, int y1, int x2, int y2);
// 0 nearest (the start), 1 bilinear, 2 anisotropic.
int SetDrawFilterMode(int mode);
int SetDrawMaxAnisotropy(int maxAnisotropy);      // below 1 counts as 1
int SetDraw2DDepth(float depth);                  // the z of 2D drawing, 0.2 at start
int SetIgnoreTextureColour(int ignore);           // 1: images draw their alpha in the scale colour
int SetNotDrawingMode(int notDrawing);            // 1: drawing calls do nothing
// The draw target: a QV_SCREEN_ value or a render-target graphic (MakeRenderTargetGraph). A graphic
// deleted while it is the target leaves the front screen as the target. 0, or -1 (the old target
// stays).
int SelectDrawScreen(int target);

// A colour value in the screen's pixel layout (16-bit screens R5G6B5, 32-bit X8R8G8B8; the bits no
// channel covers set, so white is 0xFFFF or 0xFFFFFFFF), and back to 0-255 components.
unsigned int MakeColour(int red, int green, int blue);
int SplitColour(unsigned int colour, int *red, int *green, int *blue);

// trans 1 honours the image's transparency (its alpha or transparent colour).
int DrawImage(int x, int y, int handle, int trans);
// The image fills (x1, y1)-(x2, y2); x2 < x1 mirrors it left to right, y2 < y1 upside down.
int DrawImageStretched(int x1, int y1, int x2, int y2, int handle, int trans);
int DrawImageMirrored(int x, int y, int handle, int trans);
// The width x height part at (srcX, srcY) of the image, drawn at (x, y); mirror 1 shows it
// mirrored in the same place. width and height must be above 0.
int DrawImagePart(int x, int y, int srcX, int srcY, int width, int height, int handle, int trans, int mirror);
// The part stretched over (x1, y1)-(x2, y2) with corners between pixels allowed (pixel edges lie at
// whole numbers, as for the integer draws).
int DrawImagePartStretchedF(float x1, float y1, float x2, float y2, int srcX, int srcY, int srcWidth, int srcHeight,
                            int handle, int trans);
// The image's corners at left-top (x1, y1), right-top, right-bottom, left-bottom (x4, y4).
int DrawImageQuadF(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int handle,
                   int trans);
// A rectangle in a colour of MakeColour, filled (fill 1) or as its one-pixel outline.
int DrawRectangle(int x1, int y1, int x2, int y2, unsigned int colour, int fill);
// Fills the target (rect null, or with a negative left or top: all of it) with the background
// colour, and its depth buffer with 1.0.
int ClearScreen(const RECT *rect);

//------------------------------------------------------------------------------------------------
// Sound output: settings
//------------------------------------------------------------------------------------------------

// Read when the sound output starts (during InitializeLibrary), so normally set before it.
#define QV_SOUND_OUTPUT_XAUDIO2 0        // XAudio2 2.8, else 2.7, else DirectSound (the default)
#define QV_SOUND_OUTPUT_DIRECTSOUND 1    // DirectSound only
// 0; -1 for another mode, or while the sound output runs (the output stays as it is).
int SetSoundOutputMode(int mode);
// The XAudio2 output rate in Hz, 8000 to 192000; 0: 44100 (the default). 0; -1 out of range, or
// while the sound output runs.
int SetSoundOutputRate(int hz);
// The output in use: QV_SOUND_OUTPUT_XAUDIO2 or QV_SOUND_OUTPUT_DIRECTSOUND; -1 while none runs.
int GetSoundOutputMode(void);

//------------------------------------------------------------------------------------------------
// Sound handles
//------------------------------------------------------------------------------------------------
// A sound handle is one loaded sound: WAVE (PCM, float, compressed), Ogg Vorbis or MP3, from a
// file (archives included) or from memory. A normal sound is decoded whole into one to ten play
// buffers, so that as many copies of it can sound at once; a streaming sound is decoded while it
// plays through a one-second ring, from up to three pieces played after each other. Usable while
// the sound output runs (InitializeLibrary starts it); every function fails with -1 without it,
// and for an invalid handle or one still loading. TerminateLibrary deletes every sound handle.
// Volumes are hundredths of a decibel (-10000 silent to 0 full), pan -10000 (left) to 10000
// (right), frequencies in Hz.

// How PlaySoundHandle plays.
#define PLAYKIND_WAIT 0          // plays once and returns when the sound has ended
#define PLAYKIND_BACKGROUND 1    // plays once and returns at once
#define PLAYKIND_LOOP 3          // plays looping and returns at once
#define PLAYKIND_LOOP_BIT 2

// How the next loads hold their data (SetSoundDataType).
#define SOUND_LOAD_DECODED 0     // decoded whole (a stream: decoded first, kept as PCM)
#define SOUND_LOAD_ENCODED 2     // a stream of the file's bytes in memory, decoded while playing
#define SOUND_LOAD_FROM_FILE 3   // a stream decoded while playing from the open file

// The loop count of a stream piece that plays for ever.
#define SOUND_LOOP_ENDLESS (-1)

// Load settings, taken when a load starts. Each returns 0, or -1 for a value it refuses.
int SetSoundDataType(int dataType);               // SOUND_LOAD_DECODED at start
// Converters not to try (bits): 1 WAVE, 2 compressed WAVE, 4 Ogg Vorbis, 8 MP3 through the
// compression manager, 16 MP3 through the filter graph. 0 at start.
int SetSoundConverterExclusion(int flags);
int SetSoundVorbisBytesPerSample(int bytes);      // 2 (16-bit) at start, or 1 (8-bit)
// 1: file loads return their handle at once and load on the load threads; CheckSoundLoading tells
// when they are ready. 0 at start.
int SetAsyncSoundLoading(int flag);

// A sound file, with bufferCount (1-10) buffers for a normal sound; a sound longer than 180
// seconds, or any with SOUND_LOAD_ENCODED or SOUND_LOAD_FROM_FILE, streams. The handle, or -1.
int LoadSoundFile(const char *path, int bufferCount);
// The same from a file's bytes in memory (copied: the caller's block may go at once).
int LoadSoundMemory(const void *data, int size, int bufferCount);
// An empty streaming sound for AddStreamSoundFile and AddStreamSoundMemory. The handle, or -1.
int MakeStreamSound(void);
// One more piece (at most three, all of one format, only while stopped), played loopCount + 1
// times (SOUND_LOOP_ENDLESS: for ever) before the next one; held as SetSoundDataType says. 0 or -1.
int AddStreamSoundFile(int handle, const char *path, int loopCount);
int AddStreamSoundMemory(int handle, const void *data, int size, int loopCount);
// 1 while an asynchronous load is pending, 0 when ready, -1 for an invalid handle.
int CheckSoundLoading(int handle);
int DeleteSoundHandle(int handle);
int DeleteAllSoundHandles(void);

// Plays (a PLAYKIND_ value). fromTop 1 starts from the beginning. fromTop 0: a sound stopped part
// way goes on where it stopped; a normal sound otherwise starts its next buffer from the
// beginning, and returns 0 doing nothing when that buffer still plays; a stream that plays fails.
int PlaySoundHandle(int handle, int playType, int fromTop);
int StopSoundHandle(int handle);
// 1 playing, 0 not, -1 invalid.
int IsSoundPlaying(int handle);
// Milliseconds played, the length in milliseconds, the length in sample frames.
int SoundPlayTime(int handle);
int SoundLengthTime(int handle);
int SoundLengthSamples(int handle);

// Applied at once to every buffer of the handle, and to its later plays.
int SetSoundVolume(int handle, int volume);                    // all channels, -10000 ... 0
int SetSoundChannelVolume(int handle, int channel, int volume);  // channel 0-7
int SetSoundPan(int handle, int pan);                           // clamped to -10000 ... 10000
int SetSoundFrequency(int handle, int hz);                      // 100 ... 200000; 0: the data's own

//------------------------------------------------------------------------------------------------
// Key input
//------------------------------------------------------------------------------------------------
// Typed characters go into a buffer of 1024 bytes; the active key-input handle takes them at the
// end of every ProcessWindowMessages. Positions are byte offsets into the handle's text
// (Shift-JIS: a double-byte character counts two) and always fall between characters.

// The character buffer: PushCharCode stores one byte (0, or -1 when full); FlushCharCodes drops
// what it holds (and the input method's composition); ResetCharCodeBuffer is the start-up's.
int PushCharCode(char code);
int FlushCharCodes(void);
int ResetCharCodeBuffer(void);
// The key-input service of the message pump (ProcessWindowMessages runs it).
int ProcessTextInput(void);

// A handle for at most maxLength bytes (0 or more), or -1. cancelAllowed: Escape ends the input as
// cancelled; numericOnly: digits, one leading "-" and one "."; singleByteOnly / doubleByteOnly:
// only one-byte / two-byte characters.
int NewTextInput(int maxLength, int cancelAllowed, int singleByteOnly, int numericOnly, int doubleByteOnly);
// Makes handle the one that takes typed characters (a negative handle: none). 0, or -1.
int FocusTextInput(int handle);
// 0 still typing, 1 finished (Enter), 2 cancelled (Escape), -1 invalid.
int QueryTextInputState(int handle);
int ResumeTextInput(int handle);                  // typing may go on; FocusTextInput again
int DiscardTextInput(int handle);
int DiscardAllTextInputs(void);
// The text: with a null buffer the size to allocate; else the length copied (cut on a character
// boundary to bufferSize - 1 bytes). -1 for an invalid handle.
int GetTextInputString(int handle, char *buffer, int bufferSize);
int SetTextInputString(int handle, const char *text);    // cut to the maximum; the cursor at its end
int GetTextInputCursor(int handle);                      // a byte offset, or -1
int SetTextInputCursor(int handle, int position);        // clears the selection
// The selection as start <= end, both -1 when nothing is selected.
int GetTextInputSelection(int handle, int *start, int *end);
// Selects from anchor to end (the cursor goes to end); equal or negative values select nothing.
int SetTextInputSelection(int handle, int anchor, int end);

// Draws the handle's text at (x, y), folded into rows inside the draw area, with its cursor and
// selection, and for the active handle the input method's composition. -1 for an invalid or
// finished handle, without a font or with an empty draw area.
int PaintTextInput(int x, int y, int handle);
// The composition at (x, y) with its clauses, cursor and candidate window of perPage lines. -1
// while the input method is off or closed.
int PaintImeComposition(int x, int y, int perPage);
// The input mode's name ("全角ひらがな" and so on; textOut holds at least 16 bytes). -1 while the
// input method is closed.
int QueryImeModeName(char *textOut);
int PaintImeModeName(int x, int y);              // kept inside the draw area

// The input method's composition (with a null buffer the size to allocate, else its length), its
// cursor in characters, and its candidate list: the count (0 without a list), the selected index
// (-1 without), and candidate index's text (with a null buffer its size; -1 out of range).
int GetImeComposition(char *buffer, int bufferSize);
int GetImeCompositionCursor(void);
int GetImeCandidateCount(void);
int GetImeCandidateSelection(void);
int GetImeCandidate(int index, char *buffer, int bufferSize);

// Settings. The font of key input (-1: the default font, the start); the cursor blink (off at
// start; interval 500 ms when intervalMilliseconds <= 0); the input method while no key input
// exists (off at start; key input switches it on while any handle exists); the colours of each
// role, made again at start-up (set them after InitializeLibrary).
int SetKeyInputFont(int font);
int SetKeyInputCursorBlink(int blink, int intervalMilliseconds);
int SetUseIme(int use);
#define QV_KEYINPUT_COLOUR_TEXT 0
#define QV_KEYINPUT_COLOUR_SELECTED 1
#define QV_KEYINPUT_COLOUR_SELECTION_BOX 2
#define QV_KEYINPUT_COLOUR_CURSOR 3
#define QV_KEYINPUT_COLOUR_COMPOSITION 4          // setting it also sets the composition's edge
#define QV_KEYINPUT_COLOUR_COMPOSITION_BOX 5
#define QV_KEYINPUT_COLOUR_CONVERTING_BOX 6
#define QV_KEYINPUT_COLOUR_COMPOSITION_CURSOR 7
#define QV_KEYINPUT_COLOUR_CLAUSE_LINE 8
#define QV_KEYINPUT_COLOUR_CANDIDATE 9
#define QV_KEYINPUT_COLOUR_CANDIDATE_SELECTED 10
#define QV_KEYINPUT_COLOUR_CANDIDATE_COUNT 11
#define QV_KEYINPUT_COLOUR_CANDIDATE_BACK 12
#define QV_KEYINPUT_COLOUR_CANDIDATE_FRAME 13
#define QV_KEYINPUT_COLOUR_MODE_NAME 14
// colour and edgeColour from MakeColour. 0, or -1 for a role out of range.
int SetKeyInputColour(int role, unsigned int colour, unsigned int edgeColour);

//------------------------------------------------------------------------------------------------
// Fonts and text
//------------------------------------------------------------------------------------------------
// A font handle is a GDI font with a cache of rasterised glyphs (a texture; in memory without
// Direct3D). Text is a byte string in the current character set; no byte is a control code. At
// most 40 font handles. A font made asynchronously is refused until its load has finished.

// settings null: the current cache settings (SetFontCacheSettings). face null or "": the built-in
// face. Every int may be -1 for its default: size 16, thickness 6 (GDI weight x 100), kind 0,
// the current character set (a face not listed in it falls back to CHARSETINDEX_DEFAULT), edge
// size 1 (above 1 turns the edge on). handle -1 makes a new handle (else that value is made
// again). async 1 returns the handle at once and creates the font on a load thread. The handle,
// or -1.
int CreateFontToHandle(const FONTCACHESETTINGS *settings, const char *face, int size, int thickness, int kind,
                       int charset, int edgeSize, int italic, int handle, int async);
int DeleteFontToHandle(int handle);
int IsFontHandle(int handle);                    // 1 for a live font that has finished loading, else 0
int QueryFontSizeToHandle(int handle);           // the size asked for, or -1
// Each output may be null; face gets the name asked for ("" for the built-in face): 256 bytes.
int QueryFontToHandle(char *face, int *size, int *thickness, int handle);
int SetGlyphSpacingToHandle(int pixels, int handle);   // extra pixels after every character
// *flag is set to 0 now and to 1 when the handle is deleted; null: none.
int SetFontDeleteNotify(int handle, int *flag);
// The face names of the installed fonts (vertical "@" faces left out) as 64-byte entries, at most
// maxCount (0: no limit; buffer null: only counted). face null: all faces, else that family;
// charset -1: every character set. The number of names.
int ListFontFaces(char *buffer, int maxCount, const char *face, int charset);
// The cache settings new fonts copy (FONTCACHESETTINGS). 0, or -1 for a negative cell count.
int SetFontCacheSettings(const FONTCACHESETTINGS *settings);
int GetFontCacheSettings(FONTCACHESETTINGS *settings);

// The default font, used by PrintString and PrintFormatString: made again at their next call
// when its settings changed. -1 before the graphics start.
int ConfigureDefaultFont(const char *face, int size, int thickness);
int QueryDefaultFont(void);                      // its handle (0 or -1 while none)
int UpdateDefaultFont(void);

// Draws string with its left-top at (x, y) in colour (MakeColour), multiplied by the colour scale;
// edge kinds draw the outline in edgeColour first. vertical 1: characters run down the screen,
// each turned 90 degrees clockwise. 0, or -1 for an invalid font. A font whose cache is in
// memory draws nothing (0).
int PrintStringToHandle(int x, int y, const char *string, unsigned int colour, int font, unsigned int edgeColour,
                        int vertical);
int PrintString(int x, int y, const char *string, unsigned int colour, unsigned int edgeColour);
// printf-style, cut to 2047 bytes on a character boundary.
int PrintFormatString(int x, int y, unsigned int colour, const char *format, ...) QV_PRINTF_FORMAT(4, 5);
// The width the first length bytes (-1: all) take, the spacing included; caches their glyphs.
int MeasureStringToHandle(const char *string, int length, int font, int vertical);

#endif // QVLIB_H
