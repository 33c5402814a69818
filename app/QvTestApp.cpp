// The test application: starts the library windowed, then every frame clears the screen, prints a
// line of text and presents it, until the window is closed; then shuts it down. Its log is
// "Log.txt" in the directory it was started from.
#include "QvLib.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    ChangeWindowMode(TRUE);
    if (InitializeLibrary() == -1) return -1;
    while (ProcessWindowMessages() == 0) {
        ClearScreen(nullptr);
        PrintString(8, 8, "ＱＶライブラリ テストアプリケーション", MakeColour(255, 255, 255), 0);
        PresentScreen();
    }
    TerminateLibrary();
    return 0;
}
