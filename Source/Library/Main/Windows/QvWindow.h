// QvWindow: the main window: its settings, its start-up and shut-down, its window procedure, the
// switch between windowed and full-screen styles, activation, sizing, its menu and tool-bar hooks,
// and the clipboard, dropped files, mouse clicks, menu commands and typed characters it collects.
#ifndef QV_WINDOW_H
#define QV_WINDOW_H

#include <windows.h>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define WINDOW_STYLE_COUNT 12
#define DEFAULT_WINDOW_CLASS_NAME "Q246813V"
#define DEFAULT_WINDOW_TITLE "QvLib"
#define WINDOW_TEXT_SIZE 256
#define DROPPED_FILE_LIMIT 1000
#define MOUSE_CLICK_LIMIT 32
#define ACTIVATION_STOCK_SIZE 512
#define MENU_ITEM_LIMIT 128
#define MENU_TEXT_SIZE 128            // with the terminator
#define MENU_COMMAND_LOG_LIMIT 64
#define MENU_DEPTH_LIMIT 16           // sub-menus nested deeper are not walked
#define MENU_AUTO_DISPLAY_HEIGHT 60   // full screen: the menu shows while the mouse is this high up
#define TOOL_BAR_FIRST_BUTTON_ID 1280
#define TOOL_BAR_BUTTON_LIMIT 256

// Buttons of the mouse-click log.
enum { MOUSE_CLICK_LEFT = 1, MOUSE_CLICK_RIGHT = 2, MOUSE_CLICK_MIDDLE = 4 };

// An application function called first with every message of the window. It sets *handled to 1
// when the window procedure is to return its result without handling the message itself.
typedef LRESULT (*WINDOW_MESSAGE_HOOK)(HWND window, UINT message, WPARAM wParam, LPARAM lParam, int *handled);
typedef void (*ACTIVATION_CALLBACK)(int active, void *userValue);
typedef void (*MENU_COMMAND_CALLBACK)(WPARAM wParam);
typedef void (*MENU_ITEM_CALLBACK)(const char *itemText, int commandId);

// What the application chooses; kept across window start-ups.
struct WINDOW_SETTINGS {
    int Windowed;                    // 1 windowed, 0 full screen
    char Title[WINDOW_TEXT_SIZE];    // empty: DEFAULT_WINDOW_TITLE
    char ClassName[WINDOW_TEXT_SIZE];
    int IconId;                      // 0: the system's application icon
    int StyleIndex;                  // row of the style table
    int Sizable;
    int MaximiseSwitchesMode;
    double RateX, RateY;             // 0 or less read as 1.0
    int ClientSizeSet, ClientWidth, ClientHeight, ClientSizeFixed;
    int PositionSet, PositionX, PositionY;
    int Hidden, StartMinimised;
    int AllowDoubleStart;
    int KeepRunningWhileInactive;
    int TransColourWindow;           // windowed: layered, presented with UpdateLayeredWindow
    int TransColour;                 // 0xRRGGBB: the pixels that show what lies behind
    int DoNotPostQuit;
    int CloseDoesNotDestroy;
    int ClipCursor;
    int AcceptDroppedFiles;
    int UserWindowMode;
    HWND UserWindow;
    int WindowLess;
    WINDOW_MESSAGE_HOOK MessageHook;
    ACTIVATION_CALLBACK ActivationCallback;
    void *ActivationUserValue;
    HMENU Menu;                      // the window takes it over: destroyed at shut-down
    int MenuEnabled;
    int MenuAlwaysShown;             // also in full screen, without the automatic display
    int MenuHidden;                  // SetMenuDisplay(0)
    MENU_COMMAND_CALLBACK MenuCommandCallback;
    MENU_ITEM_CALLBACK MenuItemCallback;
};

// One item of the menu, in the order of a walk that visits each sub-menu right after its item.
struct MENU_ITEM {
    HMENU Menu;                      // the menu or sub-menu holding the item
    unsigned short Position;
    unsigned short CommandId;
    unsigned short OpensSubMenu;     // 1: sends no command (its id is the sub-menu's handle)
    char Text[MENU_TEXT_SIZE];
};

struct ACTIVATION_ENTRY {
    WPARAM WParam;
    int FromActivateApp;
};

struct MOUSE_CLICK {
    int Button, X, Y;
};

// The state of one window start-up; cleared by the next one. The flags of the library's life
// cycle that belong to the window (active, minimised, close posted, ...) live in LIBRARY_STATE.
struct WINDOW_STATE {
    int Started;                     // InitializeMainWindow ran: its shut-down has work to do
    int ScreenSaverSuppressed;       // the screen saver was switched off and must come back
    int ClassRegistered;
    char ClassName[WINDOW_TEXT_SIZE];    // the class this start-up registered or looked for
    HINSTANCE Module;
    DWORD ThreadId;                  // the thread that created the window
    WNDPROC UserWindowProc;          // the user window's own procedure, while the library's runs
    RECT WindowRect;                 // screen coordinates
    RECT ClientRect;                 // screen coordinates: mouse positions and cursor clipping
    int CaptionOffset;               // minus the top of the adjusted window rectangle
    int DesktopWidth, DesktopHeight, DesktopDepth;
    int Creating;
    int ChangingMode;
    int StyleApplied;
    int ModeSwitchRequested;
    int Painting;
    int CursorVisible;
    int CursorClipped;
    int ActivationHeldBack;          // a menu or move loop deactivated the window for its duration
    int DropClientSizeAfterStartUp;  // a size refresh during start-up used the client size setting
    int DropPositionAfterStartUp;
    ACTIVATION_ENTRY ActivationStock[ACTIVATION_STOCK_SIZE];
    int ActivationStart, ActivationCount;
    MENU_ITEM MenuItems[MENU_ITEM_LIMIT];
    int MenuItemCount;
    unsigned short MenuCommands[MENU_COMMAND_LOG_LIMIT];    // distinct ids, in the order first seen
    int MenuCommandCount;
    int MenuAutoShown;               // full screen: the automatic display attached the menu
    HWND ToolBar;                    // none until tool bars can be created
    HBITMAP ToolBarBitmap;
    unsigned char ToolBarClicked[TOOL_BAR_BUTTON_LIMIT];    // by button id - TOOL_BAR_FIRST_BUTTON_ID
};

// The inputs of the aspect rule applied while the user drags an edge of a sizable window.
struct SIZING_RULE {
    int ScreenWidth, ScreenHeight;     // the drawing area
    int FrameWidth, FrameHeight;       // window size minus client size
    int DesktopWidth, DesktopHeight;
    int KeepRates;                     // a client size setting holds: only cut the rectangle down
    double RateX, RateY;               // the current size rates
};

extern WINDOW_SETTINGS WindowSettings;
extern WINDOW_STATE WindowState;

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// Start-up and shut-down of the window (and of the load threads and the timer period with it).
int InitializeMainWindow(void);
int TerminateMainWindow(void);
// The last step of the library's start-up: drops the client size and position settings that a
// size refresh during start-up used once.
void EndWindowStartUp(void);

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The class name the window start-up registers: the setting, else the title, else the default.
const char *GetWindowClassName(void);

// Activation: stocked while the message pump runs, handled at once otherwise.
int StockActivation(WPARAM wParam, int fromActivateApp);
int HandleActivation(WPARAM wParam, int fromActivateApp);
int HasStockedActivations(void);
void ProcessStockedActivations(void);

int ApplyWindowStyle(void);
int RefreshWindowSize(void);

// Menu: the item table is filled from the menu setting; ProcessMenuAutoDisplay attaches the menu
// in full screen while the mouse is at the top of the screen (the message pump calls it).
int FillMenuItemTable(void);
int ProcessMenuAutoDisplay(void);

// Serves a window-mode switch that maximising or Alt+Enter asked for, on the window's thread.
void ServeWindowModeSwitch(void);

// Confines the cursor to the client area when the clip setting asks for it and the window runs.
void UpdateCursorClip(void);

// 1 while the window should be pumped rather than drawn to: inactive or minimised with keep
// running while inactive off. WaitUntilActive pumps until it runs again or is closed.
int NeedsActiveWait(void);
void WaitUntilActive(void);

HWND GetDrawTargetWindow(void);

// Brings window to the foreground even when another application holds it.
void ForceForegroundWindow(HWND window, int topmost);

// The aspect rule of WM_SIZING: rewrites *rect, the window rectangle dragged at edge (WMSZ_*).
// 1 with *rate set when both size rates are to become *rate, 0 when they stay.
int ApplySizingRule(const SIZING_RULE *rule, int edge, RECT *rect, double *rate);

// The window style and extended style of a style index while windowed, before the sizable and
// maximise flags; index 0 for an index outside the table.
void GetWindowedStyle(int index, DWORD *style, DWORD *exStyle);


#endif
