// The picture the test application must show once "abc", Enter and "d" were typed: the same
// window, the text "abcd" drawn by the font functions themselves at the left-top with the
// key-input cursor (2 pixels wide, as high as the font) after it. tests/app_typing.py compares the
// two windows' text rows pixel by pixel.
#include "QvLib.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    ChangeWindowMode(TRUE);
    if (InitializeLibrary() == -1) return -1;
    SelectDrawScreen(QV_SCREEN_BACK);
    UpdateDefaultFont();
    int font = QueryDefaultFont();
    int size = QueryFontSizeToHandle(font);
    int width = MeasureStringToHandle("abcd", -1, font, 0);
    unsigned int white = MakeColour(255, 255, 255), black = MakeColour(0, 0, 0);
    while (ProcessWindowMessages() == 0) {
        ClearScreen(nullptr);
        DrawRectangle(width, 0, width + 2, size, white, 1);
        PrintStringToHandle(0, 0, "abcd", white, font, black, 0);
        PresentScreen();
    }
    TerminateLibrary();
    return 0;
}
