// QvWindow: the main window.
//
// Owns the window settings the application chooses, the window's start-up and shut-down (with the
// load threads and the timer period, which live as long as the window), its procedure, the
// windowed and full-screen styles and the switch between them, activation (stocked while the
// message pump runs), the aspect rule of sizing, the menu (its item table, its commands and its
// automatic display in full screen) and the hooks of a tool bar, the clipboard text, the dropped
// files, the mouse clicks and wheel; typed keys and characters go to the character buffer
// (QvInputString) and input-method messages to QvIme. Uses Win32, the library's life-cycle state
// (QvLibrary), the system report and clocks (QvSystemInfo), the system API table, the load threads
// (QvASyncLoad), the file handles (QvFileWin), the screen size and the graphics device around
// activation and display changes (QvScreenMode, QvGraphicsDevice), presentation (QvPresent: the
// front-screen timer's ticks and the layered window's bitmap), the input devices and the sound
// output around activation (QvInput, QvSoundDevice), the log, the tracked heap, text helpers and
// the random generator.
#include "QvWindow.h"

#include <commctrl.h>
#include <shellapi.h>

#include <climits>
#include <cstring>

#include "../QvInputString.h"
#include "../QvLib.h"
#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvRandom.h"
#include "../QvText.h"
#include "QvASyncLoad.h"
#include "QvFileWin.h"
#include "QvGraphicsDevice.h"
#include "QvIme.h"
#include "QvInput.h"
#include "QvLibrary.h"
#include "QvPresent.h"
#include "QvScreenMode.h"
#include "QvSoundDevice.h"
#include "QvSystemApi.h"
#include "QvSystemInfo.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

#define SIZING_MINIMUM 128

// The settings outlive a window: ClearWindowState resets WindowState but leaves these alone, so
// what the application sets before InitializeMainWindow is still there when the window is created.
// ReleaseMenu drops the menu and its enabled flag at shut-down.
WINDOW_SETTINGS WindowSettings;    // size rates of 0 read as 1.0
// What belongs to one run of the window. InitializeMainWindow clears it as a whole, so a value
// that must survive a restart belongs in WindowSettings instead.
WINDOW_STATE WindowState;

// Each row holds the window style and then the extended style. WindowSettings.StyleIndex picks the
// row, so the order of the rows is part of the interface of SetWindowStyleIndex: a new style goes
// at the end, with WINDOW_STYLE_COUNT raised.
static const DWORD WindowedStyles[WINDOW_STYLE_COUNT][2] = {
    {0x80CA0000, 0x300}, {0x80080000, 0x300}, {0x80080000, 0x000}, {0x80CA0000, 0x080},
    {0x80080000, 0x080}, {0x80C80000, 0x100}, {0x80CA0000, 0x300}, {0x80CB0000, 0x300},
    {0x81CB0000, 0x300}, {0x80CA0000, 0x100}, {0x81CB0000, 0x100}, {0x80C00000, 0x300},
};

// Collected by the window procedure; released by ClearDroppedFiles and at shut-down.
static char *DroppedFiles[DROPPED_FILE_LIMIT];
// Entries below this count are heap strings that DroppedFiles owns; entries at or above it are
// stale and must not be read or freed.
static int DroppedFileCount;
// Clicks in order of arrival, oldest first. Reading does not remove them: once MOUSE_CLICK_LIMIT
// are stored, new clicks are dropped until ClearMouseClicks.
static MOUSE_CLICK MouseClicks[MOUSE_CLICK_LIMIT];
static int MouseClickCount;
// Sums of the signed wheel deltas, where Windows counts 120 for one notch. They lie outside
// WindowState, so a new window start-up does not reset them; only a read with clear does.
static int WheelTotal, HWheelTotal;

//------------------------------------------------------------------------------------------------
// Internal functions: sizes and styles
//------------------------------------------------------------------------------------------------

static double ReadRate(double rate) { return rate <= 0.0 ? 1.0 : rate; }

// A null text is stored as an empty one. The size is not passed, so each destination has to be a
// buffer of WINDOW_TEXT_SIZE bytes.
static void CopySettingText(char *to, const char *text)
{
    CopyFitText(to, WINDOW_TEXT_SIZE, text != nullptr ? text : "", GetCharSet());
}

// The style in force is the table row plus the bits the settings ask for. Bits are only added:
// switching a setting off does not remove a bit that the row itself contains. Creation and
// ApplyWindowStyle both come through here, so they agree on the frame.
static void CurrentWindowedStyle(DWORD *style, DWORD *exStyle)
{
    GetWindowedStyle(WindowSettings.StyleIndex, style, exStyle);
    if (WindowSettings.Sizable) *style |= WS_THICKFRAME;
    if (WindowSettings.MaximiseSwitchesMode) *style |= WS_MAXIMIZEBOX;
    if (WindowSettings.TransColourWindow) *exStyle |= WS_EX_LAYERED;
}

// The client size screen size x rates asks for, truncated.
static void RatedClientSize(int *width, int *height)
{
    *width = (int)(GetScreenWidth() * ReadRate(WindowSettings.RateX));
    *height = (int)(GetScreenHeight() * ReadRate(WindowSettings.RateY));
}

// With a menu bar the frame grows by its height, so the client area keeps the size asked for.
static SIZE FrameSize(DWORD style, DWORD exStyle, int hasMenu)
{
    // Around an empty client area the adjusted rectangle is the frame alone. If it comes out as
    // {-8, -31, 8, 8}, the frame is 16 wide and 39 high.
    RECT rect = {0, 0, 0, 0};
    AdjustWindowRectEx(&rect, style, hasMenu ? TRUE : FALSE, exStyle);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// A menu bar too wide for the window wraps into more rows than AdjustWindowRectEx allows for, so
// with a menu the frame is measured (the rows only change when the width does, and the WM_SIZE of
// such a change measures again).
static SIZE MeasuredFrameSize(HWND window, DWORD style, DWORD exStyle)
{
    // The client rectangle starts at 0,0, so its right and bottom are the client size, and the
    // rest of the outer rectangle is frame. A minimised window's rectangles say nothing about its
    // normal frame, so that case is calculated instead.
    RECT outer, client;
    if (IsIconic(window) || !GetWindowRect(window, &outer) || !GetClientRect(window, &client)) {
        return FrameSize(style, exStyle, TRUE);
    }
    return {(outer.right - outer.left) - client.right, (outer.bottom - outer.top) - client.bottom};
}

// The window rectangle around a client area of the given size, centred on the desktop or at the
// position setting.
static RECT PlaceWindow(int clientWidth, int clientHeight, DWORD style, DWORD exStyle, int hasMenu)
{
    RECT rect = {0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&rect, style, hasMenu ? TRUE : FALSE, exStyle);
    // The rows above the client area. RefreshWindowSize adds them to the height of a layered
    // window with a caption, so this must run before that height is needed.
    WindowState.CaptionOffset = -rect.top;
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    int x = rect.left + (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    int y = rect.top + (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    // The position setting is the corner of the outer frame, not of the client area. It replaces
    // both centred coordinates and leaves the size as calculated.
    if (WindowSettings.PositionSet) {
        x = WindowSettings.PositionX;
        y = WindowSettings.PositionY;
    }
    return {x, y, x + width, y + height};
}

// Keeps the client area in desktop coordinates, the form ClipCursor needs. GetClientRect gives
// only a size, so the origin is converted and the size added to it. Without a window, or when the
// query fails, the last rectangle stays.
static void StoreClientRect(HWND window)
{
    RECT client;
    if (window == nullptr || !GetClientRect(window, &client)) return;
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    WindowState.ClientRect = {origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
}

// WM_MOVING writes this rectangle back to pin a full-screen window, and the sizing rule takes the
// frame size from it, so it has to be refreshed before either uses it.
static void RefreshWindowRect(HWND window) { GetWindowRect(window, &WindowState.WindowRect); }

// ShowCursor moves a counter, and the cursor disappears only once that is below zero, so one call
// may not be enough. From a count of 2 the calls return 1, 0 and -1, and the loop ends. Each run
// lowers the count at least once, even when the cursor is hidden already.
static void HideCursor(void)
{
    SetCursor(nullptr);
    while (ShowCursor(FALSE) >= 0) {
    }
}

// Brings the system's counter in line with CursorVisible. Showing loops as well, because repeated
// hiding may have pushed the count far below zero: from -3 it takes three calls to reach 0.
static void ApplyCursorDisplay(void)
{
    if (WindowState.CursorVisible) {
        while (ShowCursor(TRUE) < 0) {
        }
    } else {
        HideCursor();
    }
}

// Lets a setter skip the costly restyling when nothing changes: 1 means the value was already
// there, 0 that it has been stored. The comparison is exact, so flags have to be reduced to 0 or 1
// before the call.
static int LeaveIfUnchanged(int *setting, int value)
{
    if (*setting == value) return 1;
    *setting = value;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the menu and the tool bar
//------------------------------------------------------------------------------------------------

static int IsMenuWanted(void)
{
    // Looks at the settings only. Whether a wanted menu is really attached also depends on the
    // mode and the automatic display, which UpdateMenuAttachment decides.
    return WindowSettings.MenuEnabled && WindowSettings.Menu != nullptr && !WindowSettings.MenuHidden;
}

// Asks the window rather than the settings, because the frame calculation needs to know whether a
// bar takes up rows now.
static int HasMenuBar(HWND window) { return window != nullptr && GetMenu(window) != nullptr; }

// Records the items of menu and of its sub-menus, each sub-menu right after its item, until the
// table is full.
static void WalkMenu(HMENU menu, int depth)
{
    int count = GetMenuItemCount(menu);
    // GetMenuItemCount gives -1 for a handle that is no menu, and the loop then does not run. The
    // table limit is tested again for each item because the recursion below fills the same table.
    for (int position = 0; position < count && WindowState.MenuItemCount < MENU_ITEM_LIMIT; position++) {
        MENU_ITEM *item = &WindowState.MenuItems[WindowState.MenuItemCount];
        MENUITEMINFOA info = {};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
        info.dwTypeData = item->Text;
        info.cch = MENU_TEXT_SIZE;
        item->Text[0] = '\0';
        // A separator or an unreadable item leaves MenuItemCount as it is, so the next item reuses
        // this slot. The position still counts it: an item after one separator at the top of a
        // menu is recorded with position 1.
        if (!GetMenuItemInfoA(menu, (UINT)position, TRUE, &info) || (info.fType & MFT_SEPARATOR)) continue;
        // The system cuts a long text by bytes: a double-byte character split in two goes whole.
        item->Text[MENU_TEXT_SIZE - 1] = '\0';
        item->Text[FitCutTextLength(item->Text, strlen(item->Text), GetCharSet())] = '\0';
        item->Menu = menu;
        item->Position = (unsigned short)position;
        // WM_COMMAND carries only 16 bits of the identifier, so the table keeps the same 16 bits
        // and the two can be compared.
        item->CommandId = (unsigned short)info.wID;
        item->OpensSubMenu = info.hSubMenu != nullptr;
        // The count goes up before the recursion; otherwise the first item of the sub-menu would
        // overwrite the item that opens it.
        WindowState.MenuItemCount++;
        // The menu bar is depth 0. The limit bounds the recursion however deeply the menus are
        // nested; items that open a deeper menu are recorded, but their contents are not.
        if (info.hSubMenu != nullptr && depth + 1 < MENU_DEPTH_LIMIT) WalkMenu(info.hSubMenu, depth + 1);
    }
}

// Returns the first match in table order. Items that open a sub-menu are passed over since they
// send no command. The pointer leads into WindowState.MenuItems, so it is good only until the
// table is filled again.
static const MENU_ITEM *FindMenuItem(int commandId)
{
    for (int i = 0; i < WindowState.MenuItemCount; i++) {
        const MENU_ITEM *item = &WindowState.MenuItems[i];
        if (!item->OpensSubMenu && item->CommandId == (unsigned short)commandId) return item;
    }
    return nullptr;
}

// Attaches the menu or takes it off as the mode and the display settings ask: windowed whenever it
// is wanted, full screen while it is always shown or the automatic display shows it.
static void UpdateMenuAttachment(void)
{
    HWND window = Library.MainWindow;
    if (window == nullptr || WindowSettings.UserWindowMode) return;
    int attach = IsMenuWanted() &&
                 (WindowSettings.Windowed || WindowSettings.MenuAlwaysShown || WindowState.MenuAutoShown);
    HMENU wanted = attach ? WindowSettings.Menu : nullptr;
    // SetMenu redraws the frame and can change the client size, so it is called only for a real
    // difference. It does not destroy the menu it takes off, which can therefore be attached again
    // later.
    if (GetMenu(window) != wanted) SetMenu(window, wanted);
}

// Records which commands came, not how often: an identifier already in the log is not added again,
// so two choices of the same item before ClearMenuCommands give one entry. A full log drops new
// identifiers.
static void LogMenuCommand(unsigned short commandId)
{
    for (int i = 0; i < WindowState.MenuCommandCount; i++) {
        if (WindowState.MenuCommands[i] == commandId) return;
    }
    if (WindowState.MenuCommandCount < MENU_COMMAND_LOG_LIMIT) {
        WindowState.MenuCommands[WindowState.MenuCommandCount++] = commandId;
    }
}

// Commands of menus and accelerators come without a control window; notifications of controls are
// not commands.
static void HandleCommand(WPARAM wParam, LPARAM lParam)
{
    unsigned short commandId = LOWORD(wParam);
    // Tested before the lParam check below, because a button of the tool bar sends its command
    // with a control window in lParam. While a tool bar exists, all identifiers from
    // TOOL_BAR_FIRST_BUTTON_ID upwards belong to it and never reach the menu, even those past the
    // last button.
    if (WindowState.ToolBar != nullptr && commandId >= TOOL_BAR_FIRST_BUTTON_ID) {
        if (commandId - TOOL_BAR_FIRST_BUTTON_ID < TOOL_BAR_BUTTON_LIMIT) {
            WindowState.ToolBarClicked[commandId - TOOL_BAR_FIRST_BUTTON_ID] = 1;
        }
        return;
    }
    if (!WindowSettings.MenuEnabled || lParam != 0) return;
    // This callback gets the whole wParam, whose high word tells an accelerator (1) from a menu
    // (0). The item callback below gets just the text and the identifier, and only for an item
    // found in the table. The log takes the identifier in either case.
    if (WindowSettings.MenuCommandCallback != nullptr) WindowSettings.MenuCommandCallback(wParam);
    const MENU_ITEM *item = FindMenuItem(commandId);
    if (item != nullptr && WindowSettings.MenuItemCallback != nullptr) {
        WindowSettings.MenuItemCallback(item->Text, item->CommandId);
    }
    LogMenuCommand(commandId);
}

// The menu is the window's: it goes with the window, and the setting with it, so that no later
// start-up uses a destroyed handle.
static void ReleaseMenu(HWND window)
{
    // The handle is copied first because the setting is cleared below. The menu is taken off
    // before it is destroyed: DestroyWindow would destroy an attached menu itself. IsMenu covers a
    // handle that has been destroyed already.
    HMENU menu = WindowSettings.Menu;
    if (window != nullptr && GetMenu(window) != nullptr) SetMenu(window, nullptr);
    if (menu != nullptr && IsMenu(menu)) DestroyMenu(menu);
    WindowSettings.Menu = nullptr;
    WindowSettings.MenuEnabled = 0;
    WindowState.MenuItemCount = 0;
    WindowState.MenuAutoShown = 0;
}

static void ReleaseToolBar(void)
{
    HWND toolBar = WindowState.ToolBar;
    if (toolBar == nullptr) return;
    // Buttons go from the last to the first, so the indices of those still there do not shift. A
    // refused deletion ends the loop; the window is destroyed either way.
    for (int count = (int)SendMessageA(toolBar, TB_BUTTONCOUNT, 0, 0); count > 0; count--) {
        if (!SendMessageA(toolBar, TB_DELETEBUTTON, (WPARAM)(count - 1), 0)) break;
    }
    DestroyWindow(toolBar);
    // The handle is cleared before RefreshWindowSize runs, so that QueryToolBarHeight gives 0 and
    // the window gives up the rows of the bar. The bitmap is deleted only after the window that
    // shows it has gone.
    WindowState.ToolBar = nullptr;
    if (WindowState.ToolBarBitmap != nullptr) DeleteObject(WindowState.ToolBarBitmap);
    WindowState.ToolBarBitmap = nullptr;
    RefreshWindowSize();
}

//------------------------------------------------------------------------------------------------
// Internal functions: the window procedure's handlers
//------------------------------------------------------------------------------------------------

static void HoldActivationBack(void)
{
    // Makes the program count as inactive while Windows runs a menu, move or size loop of its own.
    // The deactivation is handled at once, not stocked, since the pump does not get control back
    // until that loop ends.
    WindowState.ActivationHeldBack = 1;
    HandleActivation(0, 0);
}

static void ReleaseActivation(void)
{
    // Called for each WM_SETCURSOR, not only at the end of a menu or sizing loop, so without the
    // flag an ordinary mouse movement would report an activation. The activation goes through the
    // stock and, inside the pump, is handled once the pump has finished.
    if (!WindowState.ActivationHeldBack) return;
    WindowState.ActivationHeldBack = 0;
    StockActivation(1, 0);
}

// Clicks are logged in drawing coordinates, as GetMousePosition gives the cursor: the client
// position of the click, less the tool bar, over the window's size rates.
static void LogMouseClick(int button, LPARAM lParam)
{
    if (MouseClickCount >= MOUSE_CLICK_LIMIT) return;
    // The halves are signed: without the cast to short, a position left of or above the client
    // area, such as -1, would read as 65535.
    int x = (short)LOWORD(lParam), y = (short)HIWORD(lParam);
    if (WindowSettings.Windowed) {
        double rateX, rateY;
        // GetWindowSizeRate replaces rates of zero or below by 1.0, so the divisions below cannot
        // meet a zero. With rates of 1.5 and a tool bar 28 high, a click at 300,178 is logged as
        // 300 / 1.5 = 200 and (178 - 28) / 1.5 = 100.
        GetWindowSizeRate(&rateX, &rateY);
        x = (int)(x / rateX);
        y = (int)((y - QueryToolBarHeight()) / rateY);
    }
    MouseClicks[MouseClickCount++] = {button, x, y};
}

// Also called for WM_SETCURSOR, movements and button releases, which log nothing but still reach
// the last line: a cursor that is meant to be hidden is hidden again on each mouse message.
static void HandleMouseMessage(UINT message, LPARAM lParam)
{
    if (message == WM_LBUTTONDOWN) LogMouseClick(MOUSE_CLICK_LEFT, lParam);
    if (message == WM_RBUTTONDOWN) LogMouseClick(MOUSE_CLICK_RIGHT, lParam);
    if (message == WM_MBUTTONDOWN) LogMouseClick(MOUSE_CLICK_MIDDLE, lParam);
    if (!WindowState.CursorVisible) HideCursor();
}

// These keys produce no WM_CHAR, so they are turned into control codes here and share one buffer
// with the typed characters, which keeps the order of typing. Other keys are left to HandleChar.
// With a full buffer the key is dropped.
static void HandleKeyDown(WPARAM key)
{
    static const struct {
        WPARAM Key;
        char Code;
    } Codes[] = {
        {VK_DELETE, 0x10}, {VK_LEFT, 0x1D}, {VK_RIGHT, 0x1C}, {VK_UP, 0x1E}, {VK_DOWN, 0x1F},
        {VK_HOME, 0x1A},   {VK_END, 0x19},  {VK_PRIOR, 0x17}, {VK_NEXT, 0x15},
    };
    if (IsCharCodeBufferFull()) return;
    for (const auto &entry : Codes) {
        if (entry.Key == key) {
            PushCharCode(entry.Code);
            return;
        }
    }
}

// Of the control codes only those key input edits with pass; LF counts as CR.
static void HandleChar(WPARAM wParam)
{
    // Only the low byte counts. Code 10 becomes 13 and passes; code 2 is below 0x20 and not in the
    // list, so it is dropped; from 0x20 upwards every byte passes, including the halves of
    // double-byte characters.
    unsigned char code = (unsigned char)wParam;
    if (code == 10) code = 13;
    if (code < 0x20) {
        static const unsigned char Kept[] = {1, 3, 8, 9, 13, 16, 22, 24, 27};
        if (memchr(Kept, code, sizeof(Kept)) == nullptr) return;
    }
    PushCharCode((char)code);
}

static void HandleDroppedFiles(HDROP drop)
{
    // The index 0xFFFFFFFF asks for the number of files. Below, a null buffer asks for the length
    // of one path without its terminator, hence the extra byte in the allocation and in the size
    // passed to the copy.
    UINT count = DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count && DroppedFileCount < DROPPED_FILE_LIMIT; i++) {
        UINT length = DragQueryFileA(drop, i, nullptr, 0);
        if (length > 32767) continue;    // longer than any Windows path
        char *path = (char *)MemAlloc((int)length + 1, __FILE__, __LINE__);
        // Out of memory ends the loop but not the function: DragFinish below still has to free the
        // system's drop data, and the paths collected so far are kept.
        if (path == nullptr) break;
        DragQueryFileA(drop, i, path, length + 1);
        path[length] = '\0';
        // From here DroppedFiles owns the path, and ClearDroppedFiles frees it. Files of later
        // drops are added behind these until the limit is reached.
        DroppedFiles[DroppedFileCount++] = path;
    }
    DragFinish(drop);
}

static void HandlePaint(HWND window)
{
    if (!WindowSettings.Windowed) return;
    PAINTSTRUCT paint;
    // While this flag is set NeedsActiveWait answers 0, so nothing that runs during the painting
    // stops to wait for the window to become active.
    WindowState.Painting = 1;
    // BeginPaint marks the area as painted. It is needed even when nothing is drawn here, since
    // Windows would otherwise send WM_PAINT again and again.
    HDC dc = BeginPaint(window, &paint);
    // Until the library runs nothing else draws the client area.
    if (!Library.Initialised) FillRect(dc, &paint.rcPaint, (HBRUSH)GetStockObject(BLACK_BRUSH));
    EndPaint(window, &paint);
    WindowState.Painting = 0;
}

static void HandleSize(HWND window, WPARAM type)
{
    RefreshWindowRect(window);
    Library.Minimised = type == SIZE_MINIMIZED;
    // Maximising stands for going full screen here, but only as a request: ServeWindowModeSwitch
    // carries it out later, outside the message. The two state flags keep out size messages that
    // creation or a running mode switch causes itself.
    if (type == SIZE_MAXIMIZED && WindowSettings.MaximiseSwitchesMode && WindowSettings.Windowed &&
        !WindowState.ChangingMode && !WindowState.Creating) {
        WindowState.ModeSwitchRequested = 1;
    } else if (type != SIZE_MINIMIZED) {
        // A minimised window's rectangle is not its size: it keeps the one it had.
        RefreshWindowSize();
    }
}

static void HandleMove(HWND window)
{
    // During a mode switch ApplyWindowStyle stores the client rectangle itself, and in full screen
    // it stays the screen area set there, so only an ordinary move of the library's own window
    // updates it.
    RefreshWindowRect(window);
    if (WindowSettings.Windowed && !WindowState.ChangingMode && !WindowSettings.UserWindowMode) {
        StoreClientRect(window);
    }
}

static LRESULT HandleSizing(HWND window, WPARAM edge, RECT *rect)
{
    RefreshWindowRect(window);
    if (!WindowSettings.Windowed || WindowSettings.UserWindowMode) return FALSE;
    RECT client;
    GetClientRect(window, &client);
    SIZING_RULE rule;
    rule.ScreenWidth = GetScreenWidth();
    rule.ScreenHeight = GetScreenHeight();
    // The frame is what the window has beyond its client area at this moment, so a menu bar that
    // wraps into several rows is counted as it stands.
    rule.FrameWidth = (WindowState.WindowRect.right - WindowState.WindowRect.left) - client.right;
    rule.FrameHeight = (WindowState.WindowRect.bottom - WindowState.WindowRect.top) - client.bottom;
    rule.DesktopWidth = GetSystemMetrics(SM_CXSCREEN);
    rule.DesktopHeight = GetSystemMetrics(SM_CYSCREEN);
    // While a client size is set, the drag may only shrink the window below the size the rates
    // give, and the rates stay. Otherwise the drag chooses a new rate.
    rule.KeepRates = WindowSettings.ClientSizeSet;
    rule.RateX = ReadRate(WindowSettings.RateX);
    rule.RateY = ReadRate(WindowSettings.RateY);
    double rate;
    // The rule has already corrected the rectangle Windows will use. Both rates take the same new
    // value, so the RefreshWindowSize that follows with WM_SIZE arrives at the same size instead
    // of undoing the drag.
    if (ApplySizingRule(&rule, (int)edge, rect, &rate)) {
        WindowSettings.RateX = rate;
        WindowSettings.RateY = rate;
    }
    return TRUE;
}

// The message counts as handled, so DefWindowProc does not destroy the window on its own. With
// CloseDoesNotDestroy the window stays and only the request is recorded, unless EndRequested is
// already 1. The value 4 is what GetWindowCloseRequest looks for; it never replaces another value.
static LRESULT HandleClose(HWND window)
{
    WriteLog("ウインドウを閉じようとしています\n");
    if (!WindowSettings.CloseDoesNotDestroy || Library.EndRequested == 1) DestroyWindow(window);
    if (Library.EndRequested == 0) Library.EndRequested = 4;
    return 0;
}

// A display change the graphics cannot follow (no restore function, 24 or 8 bits, a desktop now
// smaller than the screen) closes the window in order; any other is followed when the device is
// next found lost.
static void HandleDisplayChange(WPARAM depth, LPARAM size)
{
    if (!WindowSettings.Windowed || WindowState.ChangingMode) return;
    int width, height, bits;
    QueryScreenState(&width, &height, &bits);
    int newBits = (int)depth, newWidth = LOWORD(size), newHeight = HIWORD(size);
    // A change to the size and depth already recorded for the screen needs no action, so it can
    // neither close the window nor reach the checks below.
    if (newBits == bits && newWidth == width && newHeight == height) return;
    if (HasGraphicsRestoreFunction() && newBits != 24 && newBits != 8 && newWidth >= GetScreenWidth() &&
        newHeight >= GetScreenHeight()) {
        // Movies are resumed here once they exist.
        return;
    }
    WriteLog("復元関数が登録されていないためか画面が２４ビットカラーに変更されたため終了します\n");
    WriteLog("またはスクリーンが小さすぎるためか色ビット数の違いが大きいためか終了します\n");
    // Several display changes may arrive before the close is handled. The flag, shared with
    // CloseOwnWindow, keeps it to one WM_CLOSE.
    if (!Library.ClosePosted) {
        Library.ClosePosted = 1;
        PostMessageA(Library.MainWindow, WM_CLOSE, 0, 0);
    }
}

// WindowDestroyed ends the pumping in CloseOwnWindow. The quit flags are set directly, so the
// library stops even when DoNotPostQuit holds WM_QUIT back for an application whose own message
// loop must go on.
static void HandleDestroy(void)
{
    WriteLog("ウインドウが破棄されようとしています\n");
    Library.WindowDestroyed = 1;
    if (!WindowSettings.DoNotPostQuit) PostQuitMessage(0);
    Library.QuitReceived = 1;
    Library.DecoderQuit = 1;
    WriteLog("ソフトを終了する準備が整いました\n");
}

// The messages the library handles; 1 with *result when the procedure returns at once.
static int HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result)
{
    // Returning 0 does not mean the message was ignored: in the library's own window it then goes
    // on to DefWindowProc as well. In an application's window, closing, destroying, painting and
    // sizing are left to that application.
    int user = WindowSettings.UserWindowMode;
    *result = 0;
    switch (message) {
    case WM_DESTROY:
        if (!user) HandleDestroy();
        return 0;
    case WM_MOVE: HandleMove(window); return 0;
    case WM_SIZE:
        // The tool bar adapts to the new width first, because HandleSize then reads its height to
        // work out the size of the window.
        if (WindowState.ToolBar != nullptr) SendMessageA(WindowState.ToolBar, WM_SIZE, wParam, lParam);
        HandleSize(window, wParam);
        return 0;
    case WM_PAINT:
        if (!WindowSettings.Windowed || user) return 0;
        HandlePaint(window);
        return 1;
    case WM_CLOSE:
        if (user) return 0;
        *result = HandleClose(window);
        return 1;
    case WM_ACTIVATEAPP:
        // Only the loss of activation is taken from this message; gaining it comes with
        // WM_ACTIVATE. The second argument marks the source, so that HandleActivation does not
        // call the application's callback for it.
        if (wParam == 0) StockActivation(wParam, 1);
        return 0;
    case WM_ACTIVATE: StockActivation(wParam, 0); return 0;
    case WM_SETCURSOR:
        ReleaseActivation();
        HandleMouseMessage(message, lParam);
        return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN: case WM_LBUTTONUP:
    case WM_RBUTTONDOWN: case WM_RBUTTONUP:
    case WM_MBUTTONDOWN: case WM_MBUTTONUP:
        HandleMouseMessage(message, lParam);
        return 0;
    case WM_NCRBUTTONDOWN:
    case WM_ENTERMENULOOP:
    case WM_ENTERSIZEMOVE:
        // Windows is about to run its own loop for the menu or the drag, and the program gets no
        // control until that ends. The matching release comes with the exit messages or the next
        // WM_SETCURSOR.
        if (WindowSettings.Windowed) HoldActivationBack();
        return 0;
    case WM_EXITMENULOOP:
    case WM_EXITSIZEMOVE: ReleaseActivation(); return 0;
    case WM_KEYDOWN: HandleKeyDown(wParam); return 0;
    case WM_CHAR: HandleChar(wParam); return 0;
    case WM_IME_STARTCOMPOSITION: case WM_IME_ENDCOMPOSITION: case WM_IME_COMPOSITION:
    case WM_IME_SETCONTEXT: case WM_IME_NOTIFY:
        *result = HandleImeMessage(window, message, wParam, lParam);
        return 1;
    case WM_SYSCHAR:
        // Alt+Enter asks for the mode switch. Returning 1 keeps the key from DefWindowProc, which
        // answers an unknown Alt combination with a beep.
        if (wParam == VK_RETURN && WindowSettings.MaximiseSwitchesMode) {
            WindowState.ModeSwitchRequested = 1;
            return 1;
        }
        return 0;
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of the command itself, so they are masked off: dragging
        // the caption sends 0xF012, which becomes 0xF010, SC_MOVE.
        if ((wParam & 0xFFF0) == SC_MOVE) HoldActivationBack();
        // Answered without DefWindowProc, which would start the screen saver or switch the monitor
        // off.
        if ((wParam & 0xFFF0) == SC_MONITORPOWER || (wParam & 0xFFF0) == SC_SCREENSAVE) {
            *result = 1;
            return 1;
        }
        return 0;
    // The high word is a signed delta: 0x0078 adds 120, and 0xFF88 becomes -120 through the cast
    // to short.
    case WM_MOUSEWHEEL: WheelTotal += (short)HIWORD(wParam); return 0;
    case WM_MOUSEHWHEEL: HWheelTotal += (short)HIWORD(wParam); return 0;
    case WM_SIZING:
        if (!WindowSettings.Windowed || user) return 0;
        *result = HandleSizing(window, wParam, (RECT *)lParam);
        return 1;
    case WM_MOVING:
        // In full screen the proposed rectangle is replaced by the last recorded one, so the
        // window cannot be dragged off the screen.
        if (WindowSettings.Windowed) return 0;
        *(RECT *)lParam = WindowState.WindowRect;
        *result = TRUE;
        return 1;
    case WM_DROPFILES: HandleDroppedFiles((HDROP)wParam); return 1;
    case WM_DISPLAYCHANGE: HandleDisplayChange(wParam, lParam); return 0;
    case WM_COMMAND: HandleCommand(wParam, lParam); return 0;
    case WM_TIMER:
        if (wParam != FRONT_SCREEN_TIMER_ID) return 0;
        OnFrontScreenTimer();
        return 1;
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: start-up and shut-down steps
//------------------------------------------------------------------------------------------------

static void ClearWindowState(void)
{
    // Empties the menu table, the command log and the activation stock along with the rest. The
    // Library fields are reset one by one because that structure also holds state that is not the
    // window's. EndRequested is not among them; FinishWindowStartUp clears it.
    WindowState = {};
    Library.MainWindow = nullptr;
    Library.ClosePosted = 0;
    Library.WindowDestroyed = 0;
    Library.Active = 0;
    Library.Minimised = 0;
    Library.QuitReceived = 0;
}

// Records the desktop as it is now, so the start-up calls it before a full-screen mode can change
// it. The depth is planes times bits per pixel, such as 1 x 32 = 32.
static void RecordDesktop(void)
{
    WindowState.DesktopWidth = GetSystemMetrics(SM_CXSCREEN);
    WindowState.DesktopHeight = GetSystemMetrics(SM_CYSCREEN);
    HDC dc = GetDC(nullptr);
    WindowState.DesktopDepth = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL);
    ReleaseDC(nullptr, dc);
}

// Puts the library into the quit state without a message, for the ends that no WM_DESTROY
// announces: a failed start-up, window-less running and an application's own window.
static void MarkQuit(void)
{
    Library.QuitReceived = 1;
    Library.DecoderQuit = 1;
}

// 0 when this is the only copy of the program running, or when a second one may run.
static int CheckDoubleStart(void)
{
    WriteLog("ソフトの二重起動検査... ");
    // Looks for a window of the same class, so this has to run before our own window is created.
    // Any program that uses the same class name counts as a second copy, whatever its title.
    if (FindWindowA(GetWindowClassName(), nullptr) == nullptr) {
        WriteLog("二重起動はされていませんでした\n");
        return 0;
    }
    if (WindowSettings.AllowDoubleStart) {
        WriteLog("二重起動されていますが続行します\n");
        return 0;
    }
    WriteLog("二重起動されています、ソフトを終了します\n");
    MarkQuit();
    return -1;
}

// A failure is not returned: it sets the quit flags and leaves ClassRegistered at 0, which also
// tells the shut-down that there is no class to take back.
static void RegisterWindowClass(void)
{
    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = MainWindowProc;
    windowClass.hInstance = WindowState.Module;
    windowClass.hIcon = WindowSettings.IconId != 0
                            ? LoadIconA(WindowState.Module, MAKEINTRESOURCEA(WindowSettings.IconId))
                            : LoadIconA(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // With a null brush Windows does not erase the client area, which would flicker under the
    // drawn picture. HandlePaint fills it with black until the library runs.
    windowClass.hbrBackground = (HBRUSH)GetStockObject(NULL_BRUSH);
    windowClass.lpszClassName = GetWindowClassName();
    WriteLog("ウインドウクラスを登録します... ");
    if (RegisterClassExA(&windowClass) == 0) {
        WriteLog("登録に失敗しました\n");
        MarkQuit();
        return;
    }
    WindowState.ClassRegistered = 1;
    WriteLog("登録に成功しました\n");
}

static HWND CreateWindowedWindow(void)
{
    WriteLog("ウインドウモード起動用のウインドウを作成します\n");
    WindowState.CursorVisible = 1;
    // A size that is not fixed is only another way to give the rates: 960 x 720 on a 640 x 480
    // screen becomes 1.5 for both. There is no window yet, so the restyling inside
    // SetWindowSizeRate returns at once.
    if (WindowSettings.ClientSizeSet && !WindowSettings.ClientSizeFixed) {
        SetWindowSizeRate((double)WindowSettings.ClientWidth / GetScreenWidth(),
                          (double)WindowSettings.ClientHeight / GetScreenHeight());
    }
    int width, height;
    RatedClientSize(&width, &height);
    // A fixed size is used as it stands and does not touch the rates, so it overrides the rated
    // size worked out above.
    if (WindowSettings.ClientSizeSet && WindowSettings.ClientSizeFixed) {
        width = WindowSettings.ClientWidth;
        height = WindowSettings.ClientHeight;
    }
    DWORD style, exStyle;
    CurrentWindowedStyle(&style, &exStyle);
    // The same decision feeds the frame calculation and the creation; if the two differed, the
    // client area would be wrong by the height of the menu bar.
    HMENU menu = IsMenuWanted() ? WindowSettings.Menu : nullptr;
    RECT rect = PlaceWindow(width, height, style, exStyle, menu != nullptr);
    return CreateWindowExA(exStyle, GetWindowClassName(), WindowSettings.Title, style, rect.left, rect.top,
                           rect.right - rect.left, rect.bottom - rect.top, nullptr, menu, WindowState.Module,
                           nullptr);
}

// Starts without a menu even when one is set: UpdateMenuAttachment adds it later, when it is to be
// shown always or the cursor reaches the upper edge. CursorVisible is only noted here and applied
// by FinishWindowStartUp.
static HWND CreateFullScreenWindow(void)
{
    WriteLog("フルスクリーンモード用のウインドウを作成します\n");
    WindowState.CursorVisible = 0;
    return CreateWindowExA(WS_EX_TOPMOST, GetWindowClassName(), WindowSettings.Title, WS_POPUP, 0, 0,
                           GetScreenWidth(), GetScreenHeight(), nullptr, nullptr, WindowState.Module, nullptr);
}

static int CreateMainWindow(void)
{
    // CreateWindowExA and ShowWindow send size and activation messages before the set-up is
    // complete. While this flag is set, activation is only recorded and a maximise does not ask
    // for a mode switch. FinishWindowStartUp clears it.
    WindowState.Creating = 1;
    RegisterWindowClass();
    if (WindowSettings.Title[0] == '\0') CopySettingText(WindowSettings.Title, DEFAULT_WINDOW_TITLE);
    HWND window = WindowSettings.Windowed ? CreateWindowedWindow() : CreateFullScreenWindow();
    if (window == nullptr) {
        MarkQuit();
        return WriteLog("ウインドウの作成に失敗しました\n");
    }
    // Set only after the creation has returned, so handlers that run during it find no main
    // window, and RefreshWindowSize does nothing.
    Library.MainWindow = window;
    WriteLog("ウインドウの作成に成功しました\n");
    if (WindowSettings.AcceptDroppedFiles) DragAcceptFiles(window, TRUE);
    if (WindowSettings.Hidden) {
        ShowWindow(window, SW_HIDE);
    } else if (WindowSettings.StartMinimised) {
        ShowWindow(window, SW_MINIMIZE);
        UpdateWindow(window);
    } else {
        WriteLog("ウインドウを表示します\n");
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
    }
    return 0;
}

// The library's procedure runs in the application's window; its own is called first from ours.
static void AdoptUserWindow(void)
{
    HWND window = WindowSettings.UserWindow;
    Library.MainWindow = window;
    // The old procedure is stored before it is replaced, because MainWindowProc needs it from its
    // first message on. ReleaseWindowResources puts it back.
    WindowState.UserWindowProc = (WNDPROC)GetWindowLongPtrA(window, GWLP_WNDPROC);
    SetWindowLongPtrA(window, GWLP_WNDPROC, (LONG_PTR)MainWindowProc);
}

// Common to the library's own window and an adopted one. EndRequested is cleared here, so a close
// request left from an earlier run does not end this one.
static void FinishWindowStartUp(void)
{
    HWND window = Library.MainWindow;
    Library.ClosePosted = 0;
    Library.WindowDestroyed = 0;
    Library.Active = 1;
    if (!WindowSettings.Windowed) {
        WriteLog("カーソルを不可視にしました\n");
        SetCursor(nullptr);
    }
    WriteLog("ＩＭＥを無効にしました\n");
    ApplyImeWishAtWindowStart(window, WindowSettings.StartMinimised);
    if (WindowSettings.Windowed) StoreClientRect(GetDrawTargetWindow());
    ApplyCursorDisplay();
    Library.EndRequested = 0;
    if (!WindowSettings.UserWindowMode) {
        if (!WindowSettings.Hidden && !WindowSettings.StartMinimised) {
            BringWindowToTop(window);
            // The first refresh also applies the window style, by way of StyleApplied. It runs
            // with Creating still set, so activation messages it causes do not touch graphics,
            // input or sound.
            RefreshWindowSize();
        }
        WindowState.Creating = 0;
    }
}

// Posts WM_CLOSE and pumps until the window is gone. Only the window's own thread can pump it; the
// pump is bounded so that a window that refuses to close is left to the library's shut-down.
static void CloseOwnWindow(void)
{
    if (!IsWindow(Library.MainWindow)) return;
    if (!Library.ClosePosted) {
        Library.ClosePosted = 1;
        PostMessageA(Library.MainWindow, WM_CLOSE, 0, 0);
    }
    // A thread other than the window's own leaves after posting: it cannot dispatch the messages
    // of this window, and pumping would achieve nothing.
    if (GetCurrentThreadId() != WindowState.ThreadId) return;
    for (int i = 0; i < 100 && !Library.WindowDestroyed && IsWindow(Library.MainWindow); i++) {
        if (ProcessWindowMessages() != 0) break;
    }
}

// Undoes the start-up from the outside in: input method and cursor first, then timer, menu and
// tool bar while the window still exists, then the window, and last its class.
static void ReleaseWindowResources(void)
{
    HWND window = Library.MainWindow;
    if (window != nullptr && SystemApi.User32.WINNLSEnableIME != nullptr) {
        SystemApi.User32.WINNLSEnableIME(window, TRUE);
    }
    while (ShowCursor(TRUE) < 0) {
    }
    if (window != nullptr) PostMessageA(window, WM_SETCURSOR, (WPARAM)window, HTCLIENT);
    StartFrontScreenTimer(0);
    // For an application's window null is passed, so that window's menu bar is not touched, while
    // the library's menu setting is still released.
    ReleaseMenu(WindowSettings.UserWindowMode ? nullptr : window);
    ReleaseToolBar();
    if (WindowSettings.UserWindowMode) {
        if (window != nullptr && WindowState.UserWindowProc != nullptr) {
            SetWindowLongPtrA(window, GWLP_WNDPROC, (LONG_PTR)WindowState.UserWindowProc);
        }
        MarkQuit();
    } else {
        CloseOwnWindow();
        // Windows refuses to unregister a class while a window of it exists, so this comes after
        // the close. On failure ClassRegistered stays set.
        if (WindowState.ClassRegistered && UnregisterClassA(GetWindowClassName(), WindowState.Module)) {
            WindowState.ClassRegistered = 0;
        }
    }
}

//------------------------------------------------------------------------------------------------
// Functions: start-up and shut-down
//------------------------------------------------------------------------------------------------

int InitializeMainWindow(void)
{
    ClearWindowState();
    // Set before anything is acquired. A start-up that fails half-way can then be undone by
    // TerminateMainWindow, which does nothing without this flag.
    WindowState.Started = 1;
    WindowState.Module = GetModuleHandleA(nullptr);
    WindowState.ThreadId = GetCurrentThreadId();
    // The queue exists before the load threads do: they are started as the last step, when files,
    // clock and window are ready.
    InitializeAsyncLoadQueue(WindowState.ThreadId);
    StartFileAccess();
    // Decided once: the default title set below must not change the class found again later.
    CopySettingText(WindowState.ClassName, GetWindowClassName());
    WriteMemoryReport();
    RecordDesktop();
    ChooseFineTimer();
    SeedRandom((uint32_t)GetLogTime());
    // This is a setting of the whole system, not of the window. The flag below makes sure the
    // shut-down switches it on again only if it was switched off here.
    SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, FALSE, nullptr, SPIF_SENDCHANGE);
    WindowState.ScreenSaverSuppressed = 1;
    SetDefaultCharSet((int)GetOEMCP());

    if (!WindowSettings.WindowLess) {
        // A failure returns without undoing the steps above; they are left to TerminateMainWindow.
        if (CheckDoubleStart() != 0) return -1;
        FillMenuItemTable();
        if (WindowSettings.UserWindowMode) {
            AdoptUserWindow();
        } else if (CreateMainWindow() != 0) {
            return -1;
        }
        FinishWindowStartUp();
    }

    if (StartAsyncLoadThreads(SystemFacts.ProcessorCount) != 0) {
        WriteLog("非同期読み込み処理を行うスレッドの立ち上げに失敗しました\n");
        MarkQuit();
        return -1;
    }
    return 0;
}

// Undoes whatever the window start-up did, also when it failed part-way.
int TerminateMainWindow(void)
{
    if (!WindowState.Started) return 0;
    if (WindowState.ScreenSaverSuppressed) {
        SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, TRUE, nullptr, SPIF_SENDCHANGE);
        WindowState.ScreenSaverSuppressed = 0;
    }
    if (WindowSettings.WindowLess) {
        MarkQuit();
    } else {
        ReleaseWindowResources();
    }
    ClearDroppedFiles();
    // The threads stop before their queue is taken down, so no thread can still be reaching for a
    // job.
    StopAsyncLoadThreads();
    TerminateAsyncLoadQueue();
    // After the load threads: a job may still have been reading a file handle.
    StopFileAccess();
    EndFineTimerPeriod();
    ReleaseLayeredScreen();
    // Makes a second call return at once, so nothing is released twice.
    WindowState.Started = 0;
    return 0;
}

// The class name falls back on the title and then on a default. During a start-up the first line
// does not apply until InitializeMainWindow has stored the result; after that, changes to the
// settings no longer change the name, and the lookup and the unregistering use the one that was
// registered.
const char *GetWindowClassName(void)
{
    if (WindowState.ClassName[0] != '\0') return WindowState.ClassName;
    if (WindowSettings.ClassName[0] != '\0') return WindowSettings.ClassName;
    if (WindowSettings.Title[0] != '\0') return WindowSettings.Title;
    return DEFAULT_WINDOW_CLASS_NAME;
}

//------------------------------------------------------------------------------------------------
// Functions: the window procedure
//------------------------------------------------------------------------------------------------

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT userResult = 0;
    // In an application's window its own procedure sees each message first, and its result is
    // returned unless the hook or the library answers. DefWindowProcA is not called then, as that
    // is the business of the application's procedure.
    if (WindowSettings.UserWindowMode && WindowState.UserWindowProc != nullptr) {
        userResult = CallWindowProcA(WindowState.UserWindowProc, window, message, wParam, lParam);
    }
    if (WindowSettings.MessageHook != nullptr) {
        int handled = 0;
        // The hook stops the library's handling only by setting handled; its return value alone
        // has no effect.
        LRESULT result = WindowSettings.MessageHook(window, message, wParam, lParam, &handled);
        if (handled) return result;
    }
    LRESULT result;
    if (HandleMessage(window, message, wParam, lParam, &result)) return result;
    if (WindowSettings.UserWindowMode) return userResult;
    return DefWindowProcA(window, message, wParam, lParam);
}

//------------------------------------------------------------------------------------------------
// Functions: activation
//------------------------------------------------------------------------------------------------

int StockActivation(WPARAM wParam, int fromActivateApp)
{
    if (!Library.ProcessingMessages || WindowState.Creating ||
        WindowState.ActivationCount == ACTIVATION_STOCK_SIZE) {
        return HandleActivation(wParam, fromActivateApp);
    }
    // The stock is a ring: the new entry goes behind the last one and wraps at the end. With a
    // size of 8, start 6 and count 3 give slot 9 % 8 = 1.
    int slot = (WindowState.ActivationStart + WindowState.ActivationCount) % ACTIVATION_STOCK_SIZE;
    WindowState.ActivationStock[slot] = {wParam, fromActivateApp};
    WindowState.ActivationCount++;
    return 0;
}

int HasStockedActivations(void) { return WindowState.ActivationCount > 0; }

void ProcessStockedActivations(void)
{
    while (WindowState.ActivationCount > 0) {
        // The entry is copied and taken out before it is handled, because handling it may run code
        // that stocks further entries.
        ACTIVATION_ENTRY entry = WindowState.ActivationStock[WindowState.ActivationStart];
        WindowState.ActivationStart = (WindowState.ActivationStart + 1) % ACTIVATION_STOCK_SIZE;
        WindowState.ActivationCount--;
        HandleActivation(entry.WParam, entry.FromActivateApp);
    }
}

// Windowed, a device the system took away is rebuilt; full screen, the device released on
// deactivation comes back.
static void ResumeGraphicsOnActivation(void)
{
    if (!GraphicsFlags.Started) return;
    if (WindowSettings.Windowed) {
        // An open scene is closed before the device is tested, so that a rebuild does not begin in
        // the middle of a frame. A device that still answers is kept.
        EndSceneIfBegun();
        IDirect3DDevice9 *device = GetDirect3DDevice();
        if (device != nullptr && FAILED(device->TestCooperativeLevel())) RestoreGraphicsSystem();
    } else if (Library.Initialised) {
        RestoreGraphicsSystem();
    }
}

// A full-screen program in the background holds no device and leaves the desktop its own mode.
static void ReleaseGraphicsOnDeactivation(void)
{
    if (WindowSettings.Windowed || !GraphicsFlags.Started) return;
    // The device lets go of the screen first; only then is the display returned to the desktop's
    // own mode, which is what a null mode means to ChangeDisplaySettingsA.
    ReleaseGraphicsDevice();
    if (SystemFacts.OsVersionCode >= OS_VISTA || !GraphicsFlags.UsesDirect3D) {
        ChangeDisplaySettingsA(nullptr, 0);
        ShowWindow(Library.MainWindow, SW_MINIMIZE);
    }
}

int HandleActivation(WPARAM wParam, int fromActivateApp)
{
    // While the window is being created only the flag is kept: graphics, input and sound are not
    // to be resumed or released yet.
    if (WindowState.Creating) {
        Library.Active = LOWORD(wParam) != 0;
        return 0;
    }
    // The high word of WM_ACTIVATE tells that the window is minimised, so an activation of a
    // minimised window counts as inactive: 1 is active, 0x10001 is not.
    int active = wParam >= 1 && wParam <= 0xFFFF;
    // Only a change has effects. One loss of focus brings both WM_ACTIVATE and WM_ACTIVATEAPP, and
    // the second of them ends here.
    if (active == Library.Active) return 0;
    Library.Active = active;
    if (active) RequestImeRestore();
    if (active) ResumeGraphicsOnActivation();
    else ReleaseGraphicsOnDeactivation();
    // Movies are paused and resumed here once they exist.
    RefreshInputAcquire();
    int fullScreenReturn = active && !WindowSettings.Windowed && Library.Initialised;
    // With KeepRunningWhileInactive the sounds play on in the background and are left alone. A
    // return to full screen resumes them in any case.
    if (fullScreenReturn || !WindowSettings.KeepRunningWhileInactive) PauseAllSounds(!active);
    if (!active && WindowSettings.ClipCursor) {
        ClipCursor(nullptr);
        // Cleared together with the clip, so that UpdateCursorClip confines the cursor again after
        // the next activation.
        WindowState.CursorClipped = 0;
    }
    if (WindowSettings.ActivationCallback != nullptr && !fromActivateApp) {
        WindowSettings.ActivationCallback(active, WindowSettings.ActivationUserValue);
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: styles, sizes and the mode switch
//------------------------------------------------------------------------------------------------

void GetWindowedStyle(int index, DWORD *style, DWORD *exStyle)
{
    // An index outside the table takes the first row, so the caller always gets a usable pair of
    // styles.
    if (index < 0 || index >= WINDOW_STYLE_COUNT) index = 0;
    *style = WindowedStyles[index][0];
    *exStyle = WindowedStyles[index][1];
}

int ApplyWindowStyle(void)
{
    HWND window = Library.MainWindow;
    if (window == nullptr || WindowSettings.UserWindowMode) return 0;
    // Writing GWL_STYLE replaces all style bits, including the one that says the window is
    // visible. It is read first and put back, so neither a shown nor a hidden window changes that
    // state.
    DWORD visible = IsWindowVisible(window) ? WS_VISIBLE : 0;
    if (WindowSettings.Windowed) {
        WriteLog("ウインドウスタイルをウインドウモード用に変更します... ");
        DWORD style, exStyle;
        CurrentWindowedStyle(&style, &exStyle);
        SetWindowLongA(window, GWL_EXSTYLE, (LONG)exStyle);
        SetWindowLongA(window, GWL_STYLE, (LONG)(style | visible));
        int width, height;
        RatedClientSize(&width, &height);
        RECT client;
        // The size comes from the client size setting, else from the present client area when the
        // size is fixed, else from the rates. Only the rated size is enlarged by the tool bar,
        // which takes its rows from the client area.
        if (WindowSettings.ClientSizeSet) {
            width = WindowSettings.ClientWidth;
            height = WindowSettings.ClientHeight;
        } else if (WindowSettings.ClientSizeFixed && GetClientRect(window, &client)) {
            width = client.right;
            height = client.bottom;
        } else {
            height += QueryToolBarHeight();
        }
        RECT rect = PlaceWindow(width, height, style, exStyle, HasMenuBar(window));
        // SWP_FRAMECHANGED is needed because Windows keeps the old frame after a style change
        // until it is told to calculate it again.
        SetWindowPos(window, HWND_NOTOPMOST, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                     SWP_FRAMECHANGED);
        StoreClientRect(window);
        // The client area must start on the desktop, even when the frame does not.
        int dx = WindowState.ClientRect.left < 0 ? -WindowState.ClientRect.left : 0;
        int dy = WindowState.ClientRect.top < 0 ? -WindowState.ClientRect.top : 0;
        // If the client area starts at -20, the window moves 20 to the right. The size stays, and
        // the rectangle is stored again for the new place.
        if (dx != 0 || dy != 0) {
            SetWindowPos(window, HWND_NOTOPMOST, rect.left + dx, rect.top + dy, 0, 0, SWP_NOSIZE);
            StoreClientRect(window);
        }
        WindowState.CursorVisible = 1;
    } else {
        WriteLog("ウインドウスタイルをフルスクリーンモード用に変更します... ");
        SetWindowLongA(window, GWL_EXSTYLE, WS_EX_TOPMOST);
        SetWindowLongA(window, GWL_STYLE, (LONG)(WS_POPUP | visible));
        WindowState.ClientRect = {0, 0, GetScreenWidth(), GetScreenHeight()};
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
        SetWindowPos(window, HWND_TOPMOST, 0, 0, GetScreenWidth(), GetScreenHeight(), SWP_NOREDRAW | SWP_FRAMECHANGED);
        WindowState.CursorVisible = 0;
    }
    RefreshWindowRect(window);
    ApplyCursorDisplay();
    WriteLog("完了\n");
    SetActiveWindow(window);
    // Makes Windows' default handling set the cursor shape again without waiting for a mouse
    // movement, and releases an activation still held back.
    PostMessageA(window, WM_SETCURSOR, (WPARAM)window, HTCLIENT);
    return 0;
}

// Recalculates the outer size from the settings and moves the window to it. Both the setters and
// WM_SIZE lead here, so it has to arrive at the same size when it is run again on its own result.
int RefreshWindowSize(void)
{
    HWND window = Library.MainWindow;
    if (window == nullptr || WindowSettings.UserWindowMode) return 0;
    int width, height;
    RatedClientSize(&width, &height);
    if (!WindowSettings.Windowed) {
        width = GetScreenWidth();
        height = GetScreenHeight();
    } else if (WindowSettings.ClientSizeSet) {
        // A fixed size is kept as it is; any other was turned into the rates it stands for.
        if (WindowSettings.ClientSizeFixed) {
            width = WindowSettings.ClientWidth;
            height = WindowSettings.ClientHeight;
        }
        // The size is meant for one use, after which the user's sizing counts; only a fixed size
        // in a window that cannot be sized is kept. Several refreshes may run during start-up, so
        // there the setting is dropped later, by EndWindowStartUp.
        if (WindowSettings.Sizable || !WindowSettings.ClientSizeFixed) {
            if (Library.Initialising) WindowState.DropClientSizeAfterStartUp = 1;
            else WindowSettings.ClientSizeSet = 0;
        }
    }
    DWORD style = (DWORD)GetWindowLongA(window, GWL_STYLE), exStyle = (DWORD)GetWindowLongA(window, GWL_EXSTYLE);
    // Full screen the menu lies over the drawing area instead of growing the window.
    SIZE frame = FrameSize(style, exStyle, FALSE);
    // Example of the sum: a 640 x 480 screen at rate 1.5 is 960 x 720; with a frame of 16 x 39 and
    // a tool bar 28 high the window becomes 976 x 787.
    if (WindowSettings.Windowed && HasMenuBar(window)) frame = MeasuredFrameSize(window, style, exStyle);
    if (WindowSettings.Windowed) frame.cy += QueryToolBarHeight();
    RECT rect;
    GetWindowRect(window, &rect);
    if (WindowSettings.PositionSet) {
        rect.left = WindowSettings.PositionX;
        rect.top = WindowSettings.PositionY;
        if (Library.Initialising) WindowState.DropPositionAfterStartUp = 1;
        else WindowSettings.PositionSet = 0;
    }
    // A layered window is its bitmap: the screen and, with a caption, the caption's rows above it.
    if (WindowSettings.Windowed && WindowSettings.TransColourWindow) {
        frame.cx = 0;
        frame.cy = (style & WS_CAPTION) == WS_CAPTION ? WindowState.CaptionOffset : 0;
        width = GetScreenWidth();
        height = GetScreenHeight();
    }
    MoveWindow(window, rect.left, rect.top, width + frame.cx, height + frame.cy, TRUE);
    if (WindowSettings.Windowed && !WindowState.StyleApplied) {
        // Set before the call, because the moves inside ApplyWindowStyle send WM_SIZE, which comes
        // back here; otherwise the two would call each other without end.
        WindowState.StyleApplied = 1;
        ApplyWindowStyle();
    }
    return 0;
}

// Start-up step that drops the one-time settings a size refresh during start-up used.
void EndWindowStartUp(void)
{
    if (WindowState.DropClientSizeAfterStartUp) WindowSettings.ClientSizeSet = 0;
    if (WindowState.DropPositionAfterStartUp) WindowSettings.PositionSet = 0;
    WindowState.DropClientSizeAfterStartUp = 0;
    WindowState.DropPositionAfterStartUp = 0;
}

void ServeWindowModeSwitch(void)
{
    if (!WindowState.ModeSwitchRequested || !WindowSettings.MaximiseSwitchesMode) return;
    // On another thread the request stays set, so the window's own thread still finds it.
    if (GetCurrentThreadId() != WindowState.ThreadId) return;
    // Cleared before the switch, since the switch sends size messages and a request they raise
    // must not be lost.
    WindowState.ModeSwitchRequested = 0;
    ChangeWindowMode(!WindowSettings.Windowed);
}

// Corrects the rectangle of a running drag. Returns 1 with a new rate when the shape of the screen
// is kept, or 0, with rate untouched, when only the upper size limit applies.
int ApplySizingRule(const SIZING_RULE *rule, int edge, RECT *rect, double *rate)
{
    int w = rule->ScreenWidth, h = rule->ScreenHeight;
    int cw = (rect->right - rect->left) - rule->FrameWidth;
    int ch = (rect->bottom - rect->top) - rule->FrameHeight;
    // The outer window may not grow beyond the desktop, so the client area is cut to what the
    // frame leaves over.
    if (cw + rule->FrameWidth > rule->DesktopWidth) cw = rule->DesktopWidth - rule->FrameWidth;
    if (ch + rule->FrameHeight > rule->DesktopHeight) ch = rule->DesktopHeight - rule->FrameHeight;
    int right = edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT;
    int bottom = edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT;
    int left = edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT;
    int top = edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT;

    // Here the rates are an upper limit only. With a 640 x 480 screen at 1.0, a drag to a client
    // width of 700 is taken back to 640, while 500 is left alone. The edge opposite the dragged
    // one stays in place.
    if (rule->KeepRates) {
        int maxWidth = (int)(w * rule->RateX), maxHeight = (int)(h * rule->RateY);
        if (maxWidth < cw) {
            if (right) rect->right = rect->left + maxWidth + rule->FrameWidth;
            else rect->left = rect->right - maxWidth - rule->FrameWidth;
        }
        if (maxHeight < ch) {
            if (bottom) rect->bottom = rect->top + maxHeight + rule->FrameHeight;
            else rect->top = rect->bottom - maxHeight - rule->FrameHeight;
        }
        return 0;
    }

    // ch / h < cw / w, compared exactly.
    int widthDrives = edge == WMSZ_LEFT || edge == WMSZ_RIGHT ||
                      (edge != WMSZ_TOP && edge != WMSZ_BOTTOM && (long long)ch * w < (long long)cw * h);
    // On a corner the axis stretched further leads. For a 640 x 480 screen and a drag to 800 x
    // 500, 500 x 640 = 320000 is below 800 x 480 = 384000, so the width leads and the height
    // becomes 600. The products are 64-bit so that they cannot overflow.
    if (widthDrives) {
        ch = (int)((long long)h * cw / w);
    } else {
        cw = (int)((long long)w * ch / h);
    }
    // The shorter side is set to 128 and the longer one follows the shape: for 640 x 480 the
    // height is 128 and the width 640 x 128 / 480 = 170. The rate is then 170 / 640.
    if (cw < SIZING_MINIMUM || ch < SIZING_MINIMUM) {
        if (w > h) {
            ch = SIZING_MINIMUM;
            cw = w * SIZING_MINIMUM / h;
        } else {
            cw = SIZING_MINIMUM;
            ch = h * SIZING_MINIMUM / w;
        }
    }
    *rate = (double)cw / w;
    // The dragged edge moves and the opposite one stays. When only the top or bottom is dragged,
    // the right edge absorbs the change in width.
    if (left) rect->left = rect->right - cw - rule->FrameWidth;
    else rect->right = rect->left + cw + rule->FrameWidth;
    if (top) rect->top = rect->bottom - ch - rule->FrameHeight;
    else rect->bottom = rect->top + ch + rule->FrameHeight;
    return 1;
}

//------------------------------------------------------------------------------------------------
// Functions: waiting, the cursor and the foreground
//------------------------------------------------------------------------------------------------

void UpdateCursorClip(void)
{
    // Meant to be called repeatedly: it does nothing once the cursor is confined. ClipCursor is
    // used only after the cursor has entered the client area, so it is never pulled in from
    // outside.
    if (!WindowSettings.ClipCursor || !Library.Active || Library.Minimised || !WindowSettings.Windowed ||
        WindowState.CursorClipped) {
        return;
    }
    POINT cursor;
    if (!GetCursorPos(&cursor)) return;
    const RECT &client = WindowState.ClientRect;
    if (client.left < cursor.x && cursor.x <= client.right && client.top < cursor.y && cursor.y <= client.bottom) {
        WindowState.CursorClipped = 1;
        ClipCursor(&client);
    }
}

int NeedsActiveWait(void)
{
    // Painting counts as active, because waiting inside WM_PAINT would pump messages in the middle
    // of drawing. A minimised window counts as inactive even when it has the focus.
    if (WindowState.Painting || (Library.Active && !Library.Minimised)) return 0;
    if (WindowSettings.UserWindowMode || WindowSettings.WindowLess) return 0;
    return WindowSettings.KeepRunningWhileInactive ? 0 : 1;
}

void WaitUntilActive(void)
{
    if (!NeedsActiveWait() || Library.MainWindow == nullptr || Library.QuitReceived) return;
    // Each pass pumps the messages that could bring the activation. A result other than 0 from the
    // pump ends the wait too, so the caller cannot assume that the window is active afterwards.
    while (ProcessWindowMessages() == 0 && !(Library.Active && !Library.Minimised)) {
    }
}

HWND GetDrawTargetWindow(void)
{
    return WindowSettings.UserWindowMode ? WindowSettings.UserWindow : Library.MainWindow;
}

void ForceForegroundWindow(HWND window, int topmost)
{
    DWORD self = GetCurrentThreadId();
    DWORD foreground = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    // Windows may refuse SetForegroundWindow to a background program. Sharing the input state of
    // the foreground thread gets round that; a thread cannot be attached to itself, hence the
    // comparison.
    int attached = foreground != 0 && foreground != self && AttachThreadInput(self, foreground, TRUE);
    // Some systems report success without writing the value: start from 0, the value set below.
    DWORD saved = 0;
    SystemParametersInfoA(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &saved, 0);
    SystemParametersInfoA(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, (void *)0, 0);
    SetForegroundWindow(window);
    // The setting applies to the whole session, so the old value is put back right after the
    // change. This call takes the number itself in place of a pointer.
    SystemParametersInfoA(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, (void *)(UINT_PTR)saved, 0);
    if (attached) AttachThreadInput(self, foreground, FALSE);
    if (topmost) {
        SetWindowPos(Library.MainWindow, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOREDRAW);
    }
}

//------------------------------------------------------------------------------------------------
// Functions: the menu
//------------------------------------------------------------------------------------------------

int FillMenuItemTable(void)
{
    // Emptied before the checks, so that a menu that was removed or disabled leaves no items for
    // FindMenuItem to find.
    WindowState.MenuItemCount = 0;
    if (WindowSettings.MenuEnabled && WindowSettings.Menu != nullptr && IsMenu(WindowSettings.Menu)) {
        WalkMenu(WindowSettings.Menu, 0);
    }
    return 0;
}

int ProcessMenuAutoDisplay(void)
{
    HWND window = Library.MainWindow;
    if (window == nullptr || WindowSettings.UserWindowMode || WindowSettings.Windowed || !IsMenuWanted()) {
        return 0;
    }
    POINT cursor;
    if (!GetCursorPos(&cursor)) return 0;
    // Screen rows serve directly, as the full-screen window starts at 0,0. An inactive program
    // never shows the menu. Only a change goes on to UpdateMenuAttachment, so this can be called
    // once per frame.
    int shown = Library.Active && cursor.y >= 0 && cursor.y < MENU_AUTO_DISPLAY_HEIGHT;
    if (shown == WindowState.MenuAutoShown) return 0;
    WindowState.MenuAutoShown = shown;
    UpdateMenuAttachment();
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: settings
//------------------------------------------------------------------------------------------------

int ChangeWindowMode(int windowed)
{
    windowed = windowed != 0;
    WriteLog("ChangeWindowMode実行 \n");
    if (WindowSettings.Windowed == windowed) return 0;
    // The style is applied below. Without this, the first size message of the switch would make
    // RefreshWindowSize apply it a second time from inside.
    WindowState.StyleApplied = 1;
    WindowSettings.Windowed = windowed;
    if (windowed) WriteLog("ウインドウモードフラグが立てられました\n");
    else WriteLog("ウインドウモードフラグが倒されました\n");
    // Full screen starts without the menu until the mouse asks for it.
    if (!windowed) WindowState.MenuAutoShown = 0;
    // Comes before ApplyWindowStyle, which asks the window whether it has a menu bar when it works
    // out the frame.
    if (WindowSettings.MenuEnabled) UpdateMenuAttachment();
    if (Library.MainWindow == nullptr || WindowSettings.UserWindowMode) return 0;
    // The size and move messages sent during the restyling must neither ask for another switch nor
    // store a half-changed client rectangle.
    WindowState.ChangingMode = 1;
    ApplyWindowStyle();
    WindowState.ChangingMode = 0;
    return 0;
}

int SetWindowTitle(const char *title)
{
    CopySettingText(WindowSettings.Title, title);
    if (Library.MainWindow != nullptr && !WindowSettings.UserWindowMode) {
        // An empty title shows the default, but the setting itself stays empty.
        const char *title = WindowSettings.Title[0] != '\0' ? WindowSettings.Title : DEFAULT_WINDOW_TITLE;
        SetWindowTextA(Library.MainWindow, title);
    }
    return 0;
}

// Takes effect at the next start-up: the name in use is fixed in WindowState and does not follow
// this setting.
int SetWindowClassName(const char *name)
{
    CopySettingText(WindowSettings.ClassName, name);
    return 0;
}

// Read when the window class is registered, so a call after that does not change the icon of the
// running window. An id of 0 means the system's standard icon.
int SetWindowIconId(int iconId)
{
    WindowSettings.IconId = iconId;
    return 0;
}

int SetWindowStyleIndex(int index)
{
    if (index < 0 || index >= WINDOW_STYLE_COUNT) return -1;
    if (LeaveIfUnchanged(&WindowSettings.StyleIndex, index)) return 0;
    if (WindowSettings.Windowed) ApplyWindowStyle();
    return 0;
}

int SetWindowSizable(int sizable)
{
    if (LeaveIfUnchanged(&WindowSettings.Sizable, sizable != 0)) return 0;
    if (WindowSettings.Windowed) ApplyWindowStyle();
    return 0;
}

int SetWindowMaximiseSwitchesMode(int flag)
{
    if (LeaveIfUnchanged(&WindowSettings.MaximiseSwitchesMode, flag != 0)) return 0;
    if (WindowSettings.Windowed) ApplyWindowStyle();
    return 0;
}

int SetWindowSizeRate(double x, double y)
{
    // One rate may stand for both: 1.5 and 0 give 1.5 in each direction.
    if (y <= 0.0) y = x;
    // The rates are compared as they are read, so 0 and 1.0 count as equal and cause no restyling.
    if (ReadRate(WindowSettings.RateX) == ReadRate(x) && ReadRate(WindowSettings.RateY) == ReadRate(y)) return 0;
    WindowSettings.RateX = x;
    WindowSettings.RateY = y;
    WindowSettings.ClientSizeSet = 0;
    if (WindowSettings.Windowed) ApplyWindowStyle();
    return 0;
}

// Full screen always reports 1.0, whatever rates are stored for windowed mode. Either pointer may
// be null; the horizontal rate is also the return value.
double GetWindowSizeRate(double *x, double *y)
{
    double rateX = WindowSettings.Windowed ? ReadRate(WindowSettings.RateX) : 1.0;
    double rateY = WindowSettings.Windowed ? ReadRate(WindowSettings.RateY) : 1.0;
    if (x != nullptr) *x = rateX;
    if (y != nullptr) *y = rateY;
    return rateX;
}

int SetWindowClientSize(int width, int height, int fixed)
{
    // A width or height of zero or below withdraws the setting, and the rates decide the size
    // again.
    WindowSettings.ClientSizeSet = width > 0 && height > 0;
    WindowSettings.ClientWidth = width;
    WindowSettings.ClientHeight = height;
    WindowSettings.ClientSizeFixed = fixed != 0;
    if (WindowSettings.ClientSizeSet && !WindowSettings.ClientSizeFixed && Library.MainWindow != nullptr) {
        return SetWindowSizeRate((double)width / GetScreenWidth(), (double)height / GetScreenHeight());
    }
    if (Library.MainWindow != nullptr && WindowSettings.Windowed) RefreshWindowSize();
    return 0;
}

int SetWindowPosition(int x, int y)
{
    // A flag of its own is needed because 0 and negative numbers are valid positions.
    // RefreshWindowSize uses the position once and then drops it, so the user can move the window
    // afterwards.
    WindowSettings.PositionSet = 1;
    WindowSettings.PositionX = x;
    WindowSettings.PositionY = y;
    if (Library.MainWindow != nullptr && WindowSettings.Windowed) RefreshWindowSize();
    return 0;
}

// These setters only store 0 or 1. They do not act on a window that exists: a flag counts when the
// code that reads it next runs, which for the start-up flags is the next window creation.
#define DEFINE_FLAG_SETTER(name, field)  \
    int name(int value)                  \
    {                                    \
        WindowSettings.field = value != 0; \
        return 0;                        \
    }

DEFINE_FLAG_SETTER(SetWindowHidden, Hidden)
DEFINE_FLAG_SETTER(SetWindowStartMinimised, StartMinimised)
DEFINE_FLAG_SETTER(SetAllowDoubleStart, AllowDoubleStart)
DEFINE_FLAG_SETTER(SetKeepRunningWhileInactive, KeepRunningWhileInactive)
DEFINE_FLAG_SETTER(SetDoNotPostQuit, DoNotPostQuit)
DEFINE_FLAG_SETTER(SetCloseDoesNotDestroy, CloseDoesNotDestroy)
DEFINE_FLAG_SETTER(SetWindowLessMode, WindowLess)

int SetClipCursor(int clip)
{
    WindowSettings.ClipCursor = clip != 0;
    // Switching off frees the cursor at once. Switching on waits for UpdateCursorClip to find the
    // cursor inside the client area.
    if (!WindowSettings.ClipCursor && WindowState.CursorClipped) {
        ClipCursor(nullptr);
        WindowState.CursorClipped = 0;
    }
    return 0;
}

int SetAcceptDroppedFiles(int accept)
{
    WindowSettings.AcceptDroppedFiles = accept != 0;
    if (Library.MainWindow != nullptr) DragAcceptFiles(Library.MainWindow, WindowSettings.AcceptDroppedFiles);
    return 0;
}

// The window is adopted by InitializeMainWindow, so this has to be called before it. Null goes
// back to a window of the library's own.
int SetUserWindow(HWND window)
{
    WindowSettings.UserWindow = window;
    WindowSettings.UserWindowMode = window != nullptr;
    return 0;
}

int SetWindowMessageHook(WINDOW_MESSAGE_HOOK hook)
{
    WindowSettings.MessageHook = hook;
    return 0;
}

int SetActivationCallback(ACTIVATION_CALLBACK callback, void *userValue)
{
    WindowSettings.ActivationCallback = callback;
    WindowSettings.ActivationUserValue = userValue;
    return 0;
}

int GetWindowCloseRequest(void) { return Library.EndRequested == 4; }

int GetDesktopState(int *width, int *height, int *colourDepth)
{
    // Until the library runs the desktop is read afresh. After that the recorded values are
    // returned, because a full-screen mode may have changed what the system would report.
    if (!Library.Initialised) RecordDesktop();
    if (width != nullptr) *width = WindowState.DesktopWidth;
    if (height != nullptr) *height = WindowState.DesktopHeight;
    if (colourDepth != nullptr) *colourDepth = WindowState.DesktopDepth;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: clipboard, dropped files, mouse
//------------------------------------------------------------------------------------------------

// The size query and the copy happen within one open of the clipboard, so another program cannot
// change the text between them; the copy never writes more than bufferSize bytes.
int ReadClipboardText(char *buffer, int bufferSize)
{
    if (buffer != nullptr && bufferSize <= 0) return -1;
    if (!OpenClipboard(Library.MainWindow)) return -1;
    HANDLE data = IsClipboardFormatAvailable(CF_TEXT) ? GetClipboardData(CF_TEXT) : nullptr;
    const char *text = data != nullptr ? (const char *)GlobalLock(data) : nullptr;
    if (text == nullptr) {
        CloseClipboard();
        return -1;
    }
    // The size of the memory block, which can be larger than the text. It also bounds the search
    // for the terminator, so a text without one is not read past its end.
    SIZE_T size = GlobalSize(data);
    int result = 0;
    if (buffer == nullptr) {
        // Without a buffer the answer is a size that is sufficient: the block plus a terminator,
        // limited to INT_MAX.
        result = size >= (SIZE_T)INT_MAX ? INT_MAX : (int)size + 1;
    } else {
        size_t length = strnlen(text, size);
        // One byte is kept for the terminator: a text of 12 bytes in a buffer of 8 is cut to 7,
        // and the zero goes to index 7.
        if (length > (size_t)bufferSize - 1) length = (size_t)bufferSize - 1;
        memcpy(buffer, text, length);
        buffer[length] = '\0';
        // A character the cut split in two is left out whole.
        if (length < strnlen(text, size)) buffer[FitCutTextLength(buffer, length, GetCharSet())] = '\0';
    }
    GlobalUnlock(data);
    CloseClipboard();
    return result;
}

int WriteClipboardText(const char *text)
{
    if (text == nullptr) text = "";
    size_t size = strlen(text) + 1;
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, size);
    if (block == nullptr) return -1;
    memcpy((void *)block, text, size);
    // The block is prepared before the clipboard is opened, so a failed allocation leaves the old
    // contents alone. If the clipboard cannot be opened, the block is still ours and is freed.
    if (!OpenClipboard(Library.MainWindow)) {
        GlobalFree(block);
        return -1;
    }
    EmptyClipboard();
    // The clipboard owns the block only once it took it.
    int result = SetClipboardData(CF_TEXT, block) != nullptr ? 0 : -1;
    if (result != 0) GlobalFree(block);
    CloseClipboard();
    return result;
}

int GetDroppedFileCount(void) { return DroppedFileCount; }

// With a null buffer the result is the size needed, terminator included: 21 for a path of 20
// bytes. Otherwise the path is copied, cut to fit, and the result is 0.
int GetDroppedFile(int index, char *buffer, int bufferSize)
{
    if (index < 0 || index >= DroppedFileCount) return -1;
    const char *path = DroppedFiles[index];
    size_t length = strlen(path);
    if (buffer == nullptr) return length >= (size_t)INT_MAX ? INT_MAX : (int)length + 1;
    if (bufferSize <= 0) return -1;
    CopyFitText(buffer, (size_t)bufferSize, path, GetCharSet());
    return 0;
}

// Frees the paths; those handed out by GetDroppedFile are copies and stay valid. Also run at
// shut-down.
int ClearDroppedFiles(void)
{
    for (int i = 0; i < DroppedFileCount; i++) MemFree(DroppedFiles[i]);
    DroppedFileCount = 0;
    return 0;
}

int GetMouseClickCount(void) { return MouseClickCount; }

// Index 0 is the oldest click. Each output pointer may be null, and an index out of range leaves
// all of them untouched.
int GetMouseClick(int index, int *button, int *x, int *y)
{
    if (index < 0 || index >= MouseClickCount) return -1;
    if (button != nullptr) *button = MouseClicks[index].Button;
    if (x != nullptr) *x = MouseClicks[index].X;
    if (y != nullptr) *y = MouseClicks[index].Y;
    return 0;
}

int ClearMouseClicks(void)
{
    MouseClickCount = 0;
    return 0;
}

// Three notches forward read as 360. Without clear the total goes on growing from where it is.
int GetMouseWheelTotal(int clear)
{
    int total = WheelTotal;
    if (clear) WheelTotal = 0;
    return total;
}

int GetMouseHWheelTotal(int clear)
{
    int total = HWheelTotal;
    if (clear) HWheelTotal = 0;
    return total;
}

//------------------------------------------------------------------------------------------------
// Public functions: menu and tool bar
//------------------------------------------------------------------------------------------------

// A menu of a live window takes effect at once: the old one is taken off (it stays the
// application's), and windowed the window is resized around the new one.
int SetWindowMenu(HMENU menu, int enabled)
{
    WindowSettings.Menu = menu;
    WindowSettings.MenuEnabled = enabled != 0 && menu != nullptr;
    if (Library.MainWindow == nullptr || WindowSettings.UserWindowMode) return 0;
    // The table is filled first so that commands of the new menu are found at once; then the menu
    // is attached, and only then is the frame measured around it. Before there is a window, the
    // start-up does all this.
    FillMenuItemTable();
    UpdateMenuAttachment();
    if (WindowSettings.Windowed) ApplyWindowStyle();
    return 0;
}

int SetMenuAlwaysShown(int alwaysShown)
{
    WindowSettings.MenuAlwaysShown = alwaysShown != 0;
    UpdateMenuAttachment();
    return 0;
}

int SetMenuDisplay(int show)
{
    // The setting is stored the other way round: show = 1 means MenuHidden = 0. This way a cleared
    // setting shows the menu.
    if (LeaveIfUnchanged(&WindowSettings.MenuHidden, show == 0)) return 0;
    UpdateMenuAttachment();
    if (Library.MainWindow != nullptr && WindowSettings.Windowed) ApplyWindowStyle();
    return 0;
}

int SetMenuCommandCallback(MENU_COMMAND_CALLBACK callback)
{
    WindowSettings.MenuCommandCallback = callback;
    return 0;
}

int SetMenuItemCallback(MENU_ITEM_CALLBACK callback)
{
    WindowSettings.MenuItemCallback = callback;
    return 0;
}

int GetMenuItemText(int commandId, char *buffer, int bufferSize)
{
    // FindMenuItem compares 16 bits only, so without this check 65537 would find the item with the
    // identifier 1.
    if (commandId < 0 || commandId > 0xFFFF) return -1;
    const MENU_ITEM *item = FindMenuItem(commandId);
    if (item == nullptr) return -1;
    size_t length = strlen(item->Text);
    if (buffer == nullptr) return (int)length + 1;
    if (bufferSize <= 0) return -1;
    CopyFitText(buffer, (size_t)bufferSize, item->Text, GetCharSet());
    return 0;
}

int GetMenuCommandCount(void) { return WindowState.MenuCommandCount; }

// Commands come in the order in which they were first chosen since the last ClearMenuCommands; -1
// marks an index out of range.
int GetMenuCommand(int index)
{
    if (index < 0 || index >= WindowState.MenuCommandCount) return -1;
    return WindowState.MenuCommands[index];
}

int ClearMenuCommands(void)
{
    WindowState.MenuCommandCount = 0;
    return 0;
}

// Gives 0 without a tool bar, so the size and click calculations can use it without asking first.
int QueryToolBarHeight(void)
{
    RECT rect;
    if (WindowState.ToolBar == nullptr || !GetWindowRect(WindowState.ToolBar, &rect)) return 0;
    return rect.bottom - rect.top;
}
