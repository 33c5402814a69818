// The test application: starts the library windowed with one key-input handle of 50 bytes kept
// active, and every frame draws the typed text, the input mode's name and what the system says of
// the window's candidate list, until the window is closed. Its log is "Log.txt" in the directory
// it was started from. It asks the system's input-method functions (imm32) itself, as any
// application would.
#include "QvLib.h"
#include <imm.h>

// The candidate list of the window's input context as the system reports it.
static void PrintCandidateListState(HWND window, unsigned int white)
{
    HIMC context = ImmGetContext(window);
    if (context == nullptr) {
        PrintString(0, 248, "ImmGetContext 失敗", white, 0);
        return;
    }
    DWORD size = ImmGetCandidateListA(context, 0, nullptr, 0);
    PrintFormatString(0, 232, white, "ImmGetCandidateList の戻り値 : %d ", (int)size);
    DWORD count = 0;
    ImmGetCandidateListCountA(context, &count);
    PrintFormatString(0, 248, white, "ImmGetCandidateListCount の引数 lpdwListCount に代入された値 : %d", (int)count);
    ImmReleaseContext(window, context);
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    ChangeWindowMode(TRUE);
    if (InitializeLibrary() == -1) return -1;
    HWND window = GetLibraryWindow();
    SelectDrawScreen(QV_SCREEN_BACK);
    int input = NewTextInput(50, 0, 0, 0, 0);
    FocusTextInput(input);
    while (ProcessWindowMessages() == 0) {
        if (QueryTextInputState(input) != 0) {
            ResumeTextInput(input);
            FocusTextInput(input);
        }
        ClearScreen(nullptr);
        PaintImeModeName(640, 480);
        PaintTextInput(0, 0, input);
        PrintCandidateListState(window, MakeColour(255, 255, 255));
        PresentScreen();
    }
    DiscardTextInput(input);
    TerminateLibrary();
    return 0;
}
