// The test application: starts the library windowed, clears and presents the screen every frame
// until the window is closed, and shuts it down. Its log is "Log.txt" in the directory it was
// started from.
#include "QvLib.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    ChangeWindowMode(TRUE);
    if (InitializeLibrary() == -1) return -1;
    while (ProcessWindowMessages() == 0) {
        ClearScreen(nullptr);
        PresentScreen();
    }
    TerminateLibrary();
    return 0;
}
