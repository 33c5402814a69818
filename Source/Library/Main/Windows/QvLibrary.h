// QvLibrary: the library's life-cycle state and the library lock, shared by the Win32 units.
#ifndef QV_LIBRARY_H
#define QV_LIBRARY_H

#include <windows.h>

// Process-wide flags of the library's life cycle; all start at 0.
struct LIBRARY_STATE {
    int Initialised;         // the library is up
    int Initialising;        // start-up is running
    int EndRequested;        // 1 shut-down has begun, 4 the window was asked to close
    int QuitReceived;        // WM_QUIT has been seen, or the window is gone
    int DecoderQuit;         // the copy of QuitReceived that presentation and graphics poll
    int ClosePosted;         // the library posted WM_CLOSE to its own window
    int WindowDestroyed;     // WM_DESTROY has been handled
    int Active;              // the window is the active application window
    int Minimised;           // the last WM_SIZE was SIZE_MINIMIZED
    int ProcessingMessages;  // ProcessWindowMessages is running
    int KeyInputGuard;       // the key-input service runs inside the message pump
    DWORD MainThreadId;      // the thread that started the library
    HWND MainWindow;
    char StartupDirectory[MAX_PATH];
};

extern LIBRARY_STATE Library;

// The lock the public life-cycle functions take: re-entrant for its owner, handed over to other
// threads in their order of arrival.
void EnterLibraryLock(void);
void LeaveLibraryLock(void);
// Threads queued for the lock.
int CountLibraryLockWaiters(void);
// Frees the lock's events; the next EnterLibraryLock creates it afresh.
void DestroyLibraryLock(void);

#endif
