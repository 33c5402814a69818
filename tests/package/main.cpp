// The smallest QvLib application (the one in the README).
#include <QvLib.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (InitializeLibrary() == -1) return -1;    // the reason is in Log.txt

    // Each frame: handle the window's messages, then draw and present. The loop ends when the
    // window is closed.
    while (ProcessWindowMessages() == 0) {
    }

    TerminateLibrary();
    return 0;
}
