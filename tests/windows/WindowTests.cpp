// The main window as the system sees it: its class, title, styles and size, the message pump's
// limits and waits, closing, the double-start refusal in a second process, typed characters
// through the system's own input path, the aspect rule of sizing, and the clipboard, dropped
// files and mouse. Every wait on the window is bounded, so a pump that hangs fails the test.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QvTestSupport.h"
#include "Windows/QvLibrary.h"
#include "Windows/QvSystemApi.h"
#include "Windows/QvSystemInfo.h"
#include "Windows/QvWindow.h"
#include "QvInputString.h"

namespace {

// Other test programs may have windows of the default class open at the same time.
const char *const TestClass = "QvWindowTests";

// The settings are kept in state shared by the whole process, so a test that changes one would
// affect the next. Called before a test and again after it, this restores windowed mode, the
// tests' own class name and no hook or user window. The start-ups below count on it for their 640
// x 480 client area.
void ResetWindowSettings(void)
{
    ChangeWindowMode(TRUE);
    SetWindowTitle("");
    SetWindowClassName(TestClass);
    SetWindowStyleIndex(0);
    SetWindowSizable(0);
    SetWindowMaximiseSwitchesMode(0);
    SetWindowSizeRate(1.0, 1.0);
    // Zero by zero means that no client size is set, so the size rate alone decides.
    SetWindowClientSize(0, 0, 0);
    SetAllowDoubleStart(0);
    SetKeepRunningWhileInactive(0);
    SetCloseDoesNotDestroy(0);
    SetDoNotPostQuit(0);
    SetWindowMessageHook(nullptr);
    SetUserWindow(nullptr);
    SetWindowLessMode(0);
}

// Posts WM_QUIT to the window once the time is up, so that a pump that never returns ends the
// test with -1 instead of hanging it.
class Watchdog {
public:
    // The thread sleeps on the condition variable until the destructor sets Finished or the
    // seconds are over. It needs a valid window handle, because the quit message is sent through
    // that window to the thread that pumps it.
    Watchdog(HWND window, int seconds) : Thread([this, window, seconds] {
        std::unique_lock<std::mutex> hold(Lock);
        // With a predicate, wait_for returns false only if the time ran out and Finished is still
        // false; stray wake-ups just go on waiting.
        if (!Done.wait_for(hold, std::chrono::seconds(seconds), [this] { return Finished; })) {
            // Raised before the message is posted, so the pump it wakes already finds the flag
            // set.
            Fired = true;
            // PostQuitMessage would put WM_QUIT into this helper thread's own queue; posting to
            // the window reaches the queue of the thread that owns it.
            PostMessageA(window, WM_QUIT, 0, 0);
        }
    })
    {
    }
    // Ends the watch early and waits for the thread, so it never outlives the members it uses.
    ~Watchdog()
    {
        {
            // Finished changes under the lock so that the notification cannot slip in between the
            // thread's check and its wait. The inner block gives the lock up before join, as the
            // thread needs it to wake.
            std::lock_guard<std::mutex> hold(Lock);
            Finished = true;
        }
        Done.notify_all();
        Thread.join();
    }
    // Atomic because tests read it without taking Lock.
    std::atomic<bool> Fired{false};

private:
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    // Declared last: members are built in this order, so the lock, the condition and both flags
    // exist before the thread starts to use them.
    std::thread Thread;
};

// Pumps until the queue is empty (at most calls times).
void PumpUntilIdle(int calls = 200)
{
    MSG message;
    // PM_NOREMOVE only looks, leaving the message for ProcessWindowMessages. One call may handle
    // several messages, and the limit on calls keeps a window that goes on posting to itself from
    // holding the test forever.
    for (int i = 0; i < calls && PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE); i++) ProcessWindowMessages();
}

// Computes where a window with this client area should stand. AdjustWindowRectEx puts the frame
// around a client area at (0, 0), so left and top come out negative, and they are added to the
// centred position. With a frame from (-8, -31) to (648, 488) on a 1024 x 768 screen, x is -8 +
// (1024 - 656) / 2 = 176 and y is -31 + (768 - 519) / 2 = 93.
RECT CentredWindowRect(int clientWidth, int clientHeight, DWORD style, DWORD exStyle)
{
    RECT rect = {0, 0, clientWidth, clientHeight};
    // FALSE leaves a menu bar out of the sum, so the result fits only windows that show none.
    AdjustWindowRectEx(&rect, style, FALSE, exStyle);
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    int x = rect.left + (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    int y = rect.top + (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    return {x, y, x + width, y + height};
}

// Turns a rectangle into text, so that one comparison covers all four sides and a failure prints
// the numbers.
std::string Rect(const RECT &rect)
{
    return std::to_string(rect.left) + "," + std::to_string(rect.top) + "," + std::to_string(rect.right) + "," +
           std::to_string(rect.bottom);
}

// Checks the client area first and then the outer rectangle. The expected frame is worked out from
// the styles the window really has, so the same check serves each row of the style table.
void ExpectWindowedGeometry(HWND window, int clientWidth, int clientHeight, const std::string &label)
{
    RECT client, actual;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, clientWidth) << label;
    EXPECT_EQ(client.bottom, clientHeight) << label;
    GetWindowRect(window, &actual);
    RECT expected = CentredWindowRect(clientWidth, clientHeight, (DWORD)GetWindowLongA(window, GWL_STYLE),
                                      (DWORD)GetWindowLongA(window, GWL_EXSTYLE));
    EXPECT_EQ(Rect(actual), Rect(expected)) << label;
}

// Wraps each test in a settings reset and a shut-down. TearDown runs even when an ASSERT leaves a
// test early, so no window stays open for the next one; tests that have already terminated the
// library simply terminate it twice.
class Window : public testing::Test {
protected:
    void SetUp() override { ResetWindowSettings(); }
    void TearDown() override
    {
        TerminateLibrary();
        ResetWindowSettings();
    }
};

TEST_F(Window, DefaultsGiveTheDefaultClassTitleAndACentredClientArea)
{
    SetWindowClassName("");
    // The default class may also be open in the test application running at the same time.
    SetAllowDoubleStart(1);
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    ASSERT_NE(window, nullptr);
    char text[64];
    GetClassNameA(window, text, sizeof(text));
    EXPECT_STREQ(text, "Q246813V");
    GetWindowTextA(window, text, sizeof(text));
    EXPECT_STREQ(text, "QvLib");
    EXPECT_TRUE(IsWindowVisible(window));
    ExpectWindowedGeometry(window, 640, 480, "default");
    // The window belongs to the thread that started the library, so its messages land in the queue
    // this thread pumps.
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
}

// With an empty class name the title is used for the class as well, so both texts read back the
// same.
TEST_F(Window, TitleNamesTheClassWhenNoClassIsSet)
{
    SetWindowClassName("");
    SetWindowTitle("QvWindowTests title");
    ASSERT_EQ(InitializeLibrary(), 0);
    char text[64];
    GetClassNameA(GetLibraryWindow(), text, sizeof(text));
    EXPECT_STREQ(text, "QvWindowTests title");
    GetWindowTextA(GetLibraryWindow(), text, sizeof(text));
    EXPECT_STREQ(text, "QvWindowTests title");
}

// The system adds or removes WS_EX_WINDOWEDGE itself from the frame style, so it is not compared.
TEST_F(Window, StyleTable)
{
    // Each row gives the style index, the two switches and the styles expected. 0x80CA0000 is
    // WS_POPUP, WS_CAPTION, WS_SYSMENU and WS_MINIMIZEBOX together; the last two rows show that
    // each switch adds just one bit to it.
    struct {
        int index, sizable, maximise;
        DWORD style, exStyle;
    } cases[] = {
        {0, 0, 0, 0x80CA0000, 0x300}, {1, 0, 0, 0x80080000, 0x300}, {2, 0, 0, 0x80080000, 0x000},
        {3, 0, 0, 0x80CA0000, 0x080}, {4, 0, 0, 0x80080000, 0x080}, {5, 0, 0, 0x80C80000, 0x100},
        {6, 0, 0, 0x80CA0000, 0x300}, {7, 0, 0, 0x80CB0000, 0x300}, {8, 0, 0, 0x81CB0000, 0x300},
        {9, 0, 0, 0x80CA0000, 0x100}, {10, 0, 0, 0x81CB0000, 0x100}, {11, 0, 0, 0x80C00000, 0x300},
        {0, 1, 0, 0x80CA0000 | WS_THICKFRAME, 0x300}, {0, 0, 1, 0x80CA0000 | WS_MAXIMIZEBOX, 0x300},
    };
    for (const auto &c : cases) {
        std::string label = "index " + std::to_string(c.index) + " sizable " + std::to_string(c.sizable) +
                            " maximise " + std::to_string(c.maximise);
        SetWindowStyleIndex(c.index);
        SetWindowSizable(c.sizable);
        SetWindowMaximiseSwitchesMode(c.maximise);
        ASSERT_EQ(InitializeLibrary(), 0) << label;
        HWND window = GetLibraryWindow();
        DWORD style = (DWORD)GetWindowLongA(window, GWL_STYLE);
        DWORD exStyle = (DWORD)GetWindowLongA(window, GWL_EXSTYLE);
        // WS_VISIBLE and WS_CLIPSIBLINGS are masked out, since they come from showing the window
        // and from the system, not from the table.
        EXPECT_EQ(style & ~(DWORD)(WS_VISIBLE | WS_CLIPSIBLINGS), c.style) << label;
        EXPECT_EQ(exStyle & ~(DWORD)WS_EX_WINDOWEDGE, c.exStyle & ~(DWORD)WS_EX_WINDOWEDGE) << label;
        // Style 8 asks for a maximised window; every other keeps its 640 x 480 client area.
        if (!(c.style & WS_MAXIMIZE)) ExpectWindowedGeometry(window, 640, 480, label);
        // Each row needs a window created with its own styles, so this one goes before the next
        // start.
        TerminateLibrary();
    }
    DWORD style, exStyle;
    // Reading past the last index falls back to the styles of index 0, whereas setting refuses it:
    // only 0 to 11 are accepted.
    GetWindowedStyle(12, &style, &exStyle);
    EXPECT_EQ(style, 0x80CA0000u);
    EXPECT_EQ(SetWindowStyleIndex(12), -1);
    EXPECT_EQ(SetWindowStyleIndex(-1), -1);
}

TEST_F(Window, SizeRateAndClientSizeSetTheClientArea)
{
    // A second rate of 0 takes over the first, so both become 0.5 and 640 x 480 shrinks to 320 x
    // 240.
    SetWindowSizeRate(0.5, 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    ExpectWindowedGeometry(GetLibraryWindow(), 320, 240, "rate 0.5");
    double x, y;
    EXPECT_EQ(GetWindowSizeRate(&x, &y), 0.5);
    EXPECT_EQ(y, 0.5);
    TerminateLibrary();

    SetWindowSizeRate(1.0, 1.0);
    // An explicit size is turned into rates: 800 / 640 = 1.25 across and 300 / 480 = 0.625 down,
    // so the two may differ.
    SetWindowClientSize(800, 300, 0);
    ASSERT_EQ(InitializeLibrary(), 0);
    ExpectWindowedGeometry(GetLibraryWindow(), 800, 300, "client 800 x 300");
    GetWindowSizeRate(&x, &y);
    EXPECT_EQ(x, 800.0 / 640);
    EXPECT_EQ(y, 300.0 / 480);
    TerminateLibrary();

    SetWindowSizeRate(1.0, 1.0);
    // The third argument marks the size as fixed.
    SetWindowClientSize(400, 200, 1);
    ASSERT_EQ(InitializeLibrary(), 0);
    ExpectWindowedGeometry(GetLibraryWindow(), 400, 200, "fixed 400 x 200");
    // A fixed size stays what it is when the window is refreshed later.
    ShowWindow(GetLibraryWindow(), SW_MINIMIZE);
    // Minimising and restoring makes the window go through its size handling again, which must not
    // bring 640 x 480 back.
    ShowWindow(GetLibraryWindow(), SW_RESTORE);
    RECT client;
    GetClientRect(GetLibraryWindow(), &client);
    EXPECT_EQ(client.right, 400);
    EXPECT_EQ(client.bottom, 200);
}

// Switches the live window to full screen and back. The handle stays the same throughout; styles,
// topmost state and rectangle are what change.
TEST_F(Window, ModeSwitchBothWays)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    EXPECT_EQ(ChangeWindowMode(FALSE), 0);
    // In full screen the window is a bare pop-up without caption or frame, so its outer rectangle
    // equals the 640 x 480 screen.
    EXPECT_EQ((DWORD)GetWindowLongA(window, GWL_STYLE) & ~(DWORD)WS_CLIPSIBLINGS, (DWORD)(WS_POPUP | WS_VISIBLE));
    EXPECT_TRUE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
    RECT rect;
    GetWindowRect(window, &rect);
    EXPECT_EQ(Rect(rect), "0,0,640,480");
    double x, y;
    // A size rate set in full screen has no effect on what is read: both rates stay 1.0.
    SetWindowSizeRate(2.0, 2.0);
    EXPECT_EQ(GetWindowSizeRate(&x, &y), 1.0);
    EXPECT_EQ(y, 1.0);
    // Put back while still in full screen, so that the return to windowed mode gives 640 x 480 and
    // not twice that.
    SetWindowSizeRate(1.0, 1.0);

    EXPECT_EQ(ChangeWindowMode(TRUE), 0);
    // The topmost bit has to go again, or the window would stay above all others after the switch.
    EXPECT_FALSE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ((DWORD)GetWindowLongA(window, GWL_STYLE) & ~(DWORD)(WS_VISIBLE | WS_CLIPSIBLINGS), 0x80CA0000u);
    ExpectWindowedGeometry(window, 640, 480, "back to windowed");
}

int AppMessages;
// A message hook that counts WM_APP alone, because the system sends messages of its own that would
// upset the numbers. The last parameter is left untouched.
LRESULT CountAppMessages(HWND, UINT message, WPARAM, LPARAM, int *)
{
    if (message == WM_APP) AppMessages++;
    return 0;
}

// Shows that one call of the pump handles a limited share of a full queue, so a flood of messages
// cannot hold up the drawing loop.
TEST_F(Window, TwentyPostedMessagesGiveFivePerCallWhileActive)
{
    SetWindowMessageHook(CountAppMessages);
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    // The limit is tested for an active window, so the window is brought to the front before the
    // count.
    ForceForegroundWindow(window, 0);
    Watchdog watchdog(window, 30);
    // Empties the queue of start-up messages, which would otherwise take up part of the five per
    // call.
    PumpUntilIdle();
    ASSERT_TRUE(Library.Active && !Library.Minimised);
    for (int i = 0; i < 20; i++) PostMessageA(window, WM_APP, 0, 0);
    std::vector<int> perCall;
    for (int call = 0; call < 5; call++) {
        // Reset before each call, so perCall holds the share of that call and not a running total.
        AppMessages = 0;
        EXPECT_EQ(ProcessWindowMessages(), 0);
        perCall.push_back(AppMessages);
    }
    // 20 messages at five a call need four calls; the fifth finds none.
    EXPECT_EQ(perCall, (std::vector<int>{5, 5, 5, 5, 0}));
    EXPECT_FALSE(watchdog.Fired);
}

// While minimised, ProcessWindowMessages does not return but waits for messages. Only a second
// thread can then bring the window back, since the owner is stuck in the call.
TEST_F(Window, MinimisedPumpBlocksUntilAnotherThreadRestoresTheWindow)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(Library.Minimised);
    std::atomic<bool> restoring{false};
    Watchdog watchdog(window, 30);
    std::thread helper([&] {
        Sleep(300);
        // Set before the restore is requested: a pump that returned early would find it still
        // false.
        restoring = true;
        // The asynchronous form only posts the request and does not wait for the window's thread.
        ShowWindowAsync(window, SW_RESTORE);
    });
    int result = ProcessWindowMessages();
    // Read before join, because once the helper has ended the flag is true in any case.
    bool restoredBeforeReturn = restoring;
    helper.join();
    EXPECT_TRUE(restoredBeforeReturn);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(watchdog.Fired);
    EXPECT_FALSE(Library.Minimised);
}

// The counterpart of the blocking test: with this setting the pump returns at once although the
// window is minimised.
TEST_F(Window, KeepRunningWhileInactiveNeverWaits)
{
    SetKeepRunningWhileInactive(1);
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    ShowWindow(window, SW_MINIMIZE);
    Watchdog watchdog(window, 30);
    EXPECT_EQ(ProcessWindowMessages(), 0);
    EXPECT_EQ(NeedsActiveWait(), 0);
    EXPECT_FALSE(watchdog.Fired);
}

// Follows a close from the posted message to the pump's -1 and on to a shut-down whose window has
// already gone.
TEST_F(Window, CloseEndsTheLoop)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    Watchdog watchdog(window, 30);
    PostMessageA(window, WM_CLOSE, 0, 0);
    int result = 0;
    // The result may take several calls to appear, so the loop allows up to 50 and stops at the
    // first that is not 0.
    for (int i = 0; i < 50 && result == 0; i++) result = ProcessWindowMessages();
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(watchdog.Fired);
    EXPECT_FALSE(IsWindow(window));
    // The end is remembered: later calls go on returning -1 instead of waiting for a window that
    // no longer exists.
    EXPECT_EQ(ProcessWindowMessages(), -1);
    EXPECT_EQ(TerminateLibrary(), 0);
}

// With this setting WM_CLOSE only records a request that the program can ask for. The window stays
// and the pump goes on returning 0.
TEST_F(Window, CloseThatDoesNotDestroyOnlyAsks)
{
    SetCloseDoesNotDestroy(1);
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    Watchdog watchdog(window, 30);
    PostMessageA(window, WM_CLOSE, 0, 0);
    PumpUntilIdle();
    EXPECT_EQ(Library.EndRequested, 4);
    EXPECT_EQ(GetWindowCloseRequest(), 1);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(ProcessWindowMessages(), 0);
    // The shut-down's own close does destroy it.
    EXPECT_EQ(TerminateLibrary(), 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(watchdog.Fired);
}

// The second process is this program again, running only the test below.
const char *const ChildVariable = "QV_DOUBLE_START_CHILD";

// Does its work only in the process started by DoubleStart. There the parent's window of the same
// class is open, so the start-up must fail and leave no window handle.
TEST(DoubleStartChild, RefusesToStart)
{
    char value[8];
    // The call returns 0 when the variable is not set, which is the case in an ordinary run of all
    // tests.
    if (GetEnvironmentVariableA(ChildVariable, value, sizeof(value)) == 0) GTEST_SKIP() << "run by DoubleStart";
    // A folder of its own keeps the child's log apart from the parent's, and the parent reads the
    // refusal from there.
    CreateDirectoryA("child", nullptr);
    SetLogFolder((CurrentDirectory() + "\\child").c_str());
    ResetWindowSettings();
    EXPECT_EQ(InitializeLibrary(), -1);
    EXPECT_EQ(GetLibraryWindow(), nullptr);
}

// Starts this program a second time while its window is open, then judges the child by its exit
// code and its log.
TEST(DoubleStart, ASecondProcessWithTheSameClassIsRefused)
{
    ResetWindowSettings();
    ASSERT_EQ(InitializeLibrary(), 0);
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof(path));
    // The quotes keep a path with spaces in one piece.
    std::string command = std::string("\"") + path + "\" --gtest_filter=DoubleStartChild.RefusesToStart";
    // The child inherits the environment as it is when it is created, so the variable is set just
    // before and removed just after.
    SetEnvironmentVariableA(ChildVariable, "1");
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // The command line is passed as a modifiable buffer, which is why the string's own characters
    // are handed over and not c_str().
    BOOL created = CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA(ChildVariable, nullptr);
    ASSERT_TRUE(created);
    // The child's start-up looks for this window while this thread waits: the window needs no pump.
    DWORD waited = WaitForSingleObject(process.hProcess, 60000);
    // Starts as a failure, so an exit code that cannot be read does not pass for success.
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    // A child that hangs past the 60 seconds is ended here, and the handles are closed before any
    // check is made.
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    // The expectations inside the child reach this test only through its exit code.
    EXPECT_EQ(exitCode, 0u);
    bool refused = false;
    for (const std::string &line : ReadLogLines("child\\Log.txt")) {
        if (LogLineText(line).find(u8"二重起動されています、ソフトを終了します") != std::string::npos) refused = true;
    }
    EXPECT_TRUE(refused);
    TerminateLibrary();
    ResetWindowSettings();
}

// A start-up that fails after switching the screen saver off still switches it back on and ends
// the timer period. (The screen saver setting is cached per process.)
TEST(WindowStartUp, FailingAfterTheScreenSaverStepUndoesIt)
{
    // The blocker is a window of the very class the library is then told to use, and with double
    // starts refused and the name taken the start-up cannot succeed.
    WNDCLASSA blockerClass = {};
    blockerClass.lpfnWndProc = DefWindowProcA;
    blockerClass.hInstance = GetModuleHandleA(nullptr);
    blockerClass.lpszClassName = "QvWindowTestsBlocker";
    ASSERT_NE(RegisterClassA(&blockerClass), 0);
    HWND blocker = CreateWindowA("QvWindowTestsBlocker", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(blocker, nullptr);
    ResetWindowSettings();
    SetWindowClassName("QvWindowTestsBlocker");
    // InitializeMainWindow is called directly here, so the libraries that InitializeLibrary would
    // load have to be loaded by hand.
    LoadSystemApis();
    // Makes sure the screen saver is on to begin with; otherwise finding it off later would prove
    // nothing.
    SystemParametersInfoA(SPI_SETSCREENSAVEACTIVE, TRUE, nullptr, 0);

    // The failed start leaves the screen saver off and the timer period running. It is
    // TerminateMainWindow that undoes both, so it has to be called after a failure as well.
    EXPECT_EQ(InitializeMainWindow(), -1);
    BOOL active = TRUE;
    SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &active, 0);
    EXPECT_FALSE(active);
    EXPECT_NE(GetFineTimerPeriod(), 0u);
    EXPECT_EQ(TerminateMainWindow(), 0);
    SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &active, 0);
    EXPECT_TRUE(active);
    EXPECT_EQ(GetFineTimerPeriod(), 0u);

    // And through the library's own start-up.
    EXPECT_EQ(InitializeLibrary(), -1);
    SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &active, 0);
    EXPECT_TRUE(active);
    EXPECT_EQ(GetFineTimerPeriod(), 0u);

    ReleaseSystemApis();
    // The window goes first, because a class cannot be unregistered while a window of it exists.
    DestroyWindow(blocker);
    UnregisterClassA("QvWindowTestsBlocker", GetModuleHandleA(nullptr));
    ResetWindowSettings();
}

//------------------------------------------------------------------------------------------------
// Typed characters through SendInput
//------------------------------------------------------------------------------------------------

INPUT Key(WORD key, bool up)
{
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

// The modifier goes down before the key and comes up after it, so the key is pressed while it is
// held; a modifier of 0 means none.
void AddKeyPress(std::vector<INPUT> &inputs, WORD key, WORD modifier = 0)
{
    if (modifier != 0) inputs.push_back(Key(modifier, false));
    inputs.push_back(Key(key, false));
    inputs.push_back(Key(key, true));
    if (modifier != 0) inputs.push_back(Key(modifier, true));
}

// Types a character that needs no key on the keyboard. With KEYEVENTF_UNICODE the character
// travels in wScan and wVk has to stay 0.
void AddUnicode(std::vector<INPUT> &inputs, wchar_t character)
{
    for (bool up : {false, true}) {
        INPUT input = {};
        input.type = INPUT_KEYBOARD;
        input.ki.wScan = character;
        input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
        inputs.push_back(input);
    }
}

// Empties the queue in the order typed. -1 means that nothing is left, so it is never a stored
// code.
std::vector<int> TakeAllCharCodes(void)
{
    std::vector<int> codes;
    for (int code; (code = TakeCharCode()) != -1;) codes.push_back(code);
    return codes;
}

TEST_F(Window, KeysReachTheCharacterQueueWithTheirCodes)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    ForceForegroundWindow(window, 0);
    // SendInput goes to whichever window has the focus, so without the foreground the keys would
    // end up elsewhere.
    ASSERT_EQ(GetForegroundWindow(), window);
    Watchdog watchdog(window, 30);
    PumpUntilIdle();
    // Anything stocked while the window was coming up would shift the comparison below.
    ClearCharCodes();

    std::vector<INPUT> inputs;
    for (WORD key : {VK_LEFT, VK_RIGHT, VK_UP, VK_DOWN}) AddKeyPress(inputs, key);
    AddKeyPress(inputs, 'A', VK_CONTROL);
    AddKeyPress(inputs, 'B', VK_CONTROL);    // Ctrl+B is not an editing code: dropped
    AddKeyPress(inputs, VK_DELETE);
    AddKeyPress(inputs, VK_RETURN);
    AddUnicode(inputs, 0x3042);              // あ: 0x82 0xA0 in code page 932
    // SendInput returns how many events it inserted, and fewer would mean that part of the typing
    // was blocked.
    ASSERT_EQ(SendInput((UINT)inputs.size(), inputs.data(), sizeof(INPUT)), inputs.size());

    // The input reaches this thread's queue through the system: pump until the last byte is in.
    std::vector<int> codes;
    // 0xA0 is the second byte of the last character typed, so it marks the end. At 10 ms a round,
    // the wait is limited to about 2 seconds.
    for (int i = 0; i < 200 && (codes.empty() || codes.back() != 0xA0); i++) {
        ProcessWindowMessages();
        std::vector<int> more = TakeAllCharCodes();
        codes.insert(codes.end(), more.begin(), more.end());
        if (codes.empty() || codes.back() != 0xA0) Sleep(10);
    }
    // In the order typed: the arrows left, right, up and down, then Ctrl+A as 0x01, Delete as
    // 0x10, Enter as 0x0D and the two bytes of the character. Ctrl+B leaves no gap.
    EXPECT_EQ(codes, (std::vector<int>{0x1D, 0x1C, 0x1E, 0x1F, 0x01, 0x10, 0x0D, 0x82, 0xA0}));
    EXPECT_FALSE(watchdog.Fired);
}

// Calls the window procedure directly with a null window, so neither a library start nor a message
// queue is involved.
TEST(CharCodes, WindowMessagesAreFilteredAndTheQueueIsBounded)
{
    ClearCharCodes();
    // A line feed (10) is stocked as 13. 0x1D and 0x1F are dropped as characters because those
    // codes stand for arrow keys, which arrive as WM_KEYDOWN. A plain letter's WM_KEYDOWN stocks
    // nothing, since its WM_CHAR follows.
    struct {
        UINT message;
        WPARAM wParam;
        int code;    // -1: nothing stocked
    } cases[] = {
        {WM_CHAR, 'a', 'a'},      {WM_CHAR, 10, 13},        {WM_CHAR, 13, 13},      {WM_CHAR, 0, -1},
        {WM_CHAR, 2, -1},         {WM_CHAR, 1, 1},          {WM_CHAR, 3, 3},        {WM_CHAR, 8, 8},
        {WM_CHAR, 9, 9},          {WM_CHAR, 16, 16},        {WM_CHAR, 22, 22},      {WM_CHAR, 24, 24},
        {WM_CHAR, 27, 27},        {WM_CHAR, 0x1D, -1},      {WM_CHAR, 0x1F, -1},    {WM_CHAR, 0x82, 0x82},
        {WM_KEYDOWN, VK_HOME, 0x1A}, {WM_KEYDOWN, VK_END, 0x19}, {WM_KEYDOWN, VK_PRIOR, 0x17},
        {WM_KEYDOWN, VK_NEXT, 0x15}, {WM_KEYDOWN, 'A', -1},
    };
    for (const auto &c : cases) {
        MainWindowProc(nullptr, c.message, c.wParam, 0);
        EXPECT_EQ(TakeCharCode(), c.code) << c.message << " " << c.wParam;
        // A second take must find nothing, so no message stocks two codes.
        EXPECT_EQ(TakeCharCode(), -1);
    }
    int stored = 0;
    while (PushCharCode('x') == 0) stored++;
    EXPECT_EQ(stored, 1024);
    EXPECT_TRUE(IsCharCodeBufferFull());
    // The queue is full, so this arrow is dropped. Taking one 'x' frees a place, the next arrow
    // fits, and it comes out last as 0x1D.
    MainWindowProc(nullptr, WM_KEYDOWN, VK_LEFT, 0);
    EXPECT_EQ(TakeCharCode(), 'x');
    MainWindowProc(nullptr, WM_KEYDOWN, VK_LEFT, 0);
    int last = -1;
    for (int code; (code = TakeCharCode()) != -1;) last = code;
    EXPECT_EQ(last, 0x1D);
}

//------------------------------------------------------------------------------------------------
// The aspect rule of sizing
//------------------------------------------------------------------------------------------------

TEST(SizingRule, KeepsTheAspectAndTheMinimum)
{
    // A 640 x 480 screen, a frame of 16 x 39, a 1024 x 768 desktop, the window's left-top at
    // (100, 50); each row drags one edge to the given client size.
    struct {
        // In the first row the client width 800 gives the rate 800 / 640 = 1.25, so the height
        // becomes 480 x 1.25 = 600; with the frame that is 816 x 639. The side opposite the
        // dragged edge stays where it is: dragging the top-left corner keeps right and bottom.
        int edge, clientWidth, clientHeight;
        int keepRates;
        RECT expected;
        int ratesChange;
        double rate;
    } cases[] = {
        {WMSZ_RIGHT, 800, 480, 0, {100, 50, 100 + 816, 50 + 639}, 1, 1.25},
        {WMSZ_LEFT, 320, 480, 0, {100 + 336 - 336, 50, 100 + 336, 50 + 279}, 1, 0.5},
        {WMSZ_BOTTOM, 640, 240, 0, {100, 50, 100 + 336, 50 + 279}, 1, 0.5},
        {WMSZ_TOP, 640, 240, 0, {100, 50 + 279 - 279, 100 + 336, 50 + 279}, 1, 0.5},
        // Corner: the width drives when the height's share is smaller (300/480 < 700/640).
        {WMSZ_BOTTOMRIGHT, 700, 300, 0, {100, 50, 100 + 716, 50 + 564}, 1, 700.0 / 640},
        // ... and the height when it is not (600/480 > 660/640).
        {WMSZ_BOTTOMRIGHT, 660, 600, 0, {100, 50, 100 + 816, 50 + 639}, 1, 1.25},
        {WMSZ_TOPLEFT, 700, 300, 0, {100 + 716 - 716, 50 + 339 - 564, 100 + 716, 50 + 339}, 1, 700.0 / 640},
        // Below 128 pixels on the shorter side: 170 x 128.
        {WMSZ_RIGHT, 100, 480, 0, {100, 50, 100 + 186, 50 + 167}, 1, 170.0 / 640},
        {WMSZ_BOTTOM, 640, 20, 0, {100, 50, 100 + 186, 50 + 167}, 1, 170.0 / 640},
        // Wider than the desktop: limited to it first (1008 client pixels).
        {WMSZ_RIGHT, 1500, 480, 0, {100, 50, 100 + 1024, 50 + 756 + 39}, 1, 1008.0 / 640},
        // With a client size setting the rates stay and the rectangle is only cut down.
        {WMSZ_RIGHT, 800, 480, 1, {100, 50, 100 + 656, 50 + 519}, 0, 0},
        {WMSZ_TOPLEFT, 900, 700, 1, {100 + 916 - 656, 50 + 739 - 519, 100 + 916, 50 + 739}, 0, 0},
        {WMSZ_RIGHT, 500, 400, 1, {100, 50, 100 + 516, 50 + 439}, 0, 0},
    };
    for (const auto &c : cases) {
        // Screen size, frame size, desktop size, whether the rates are kept, and the current
        // rates.
        SIZING_RULE rule = {640, 480, 16, 39, 1024, 768, c.keepRates, 1.0, 1.0};
        // The rectangle as the system would propose it: the wanted client size plus the frame,
        // before the rule corrects it.
        RECT rect = {100, 50, 100 + c.clientWidth + 16, 50 + c.clientHeight + 39};
        double rate = 0;
        std::string label = std::to_string(c.edge) + " " + std::to_string(c.clientWidth) + "x" +
                            std::to_string(c.clientHeight) + " keep " + std::to_string(c.keepRates);
        EXPECT_EQ(ApplySizingRule(&rule, c.edge, &rect, &rate), c.ratesChange) << label;
        EXPECT_EQ(Rect(rect), Rect(c.expected)) << label;
        // When the rates stay as they are there is no new rate to compare.
        if (c.ratesChange) {
            EXPECT_DOUBLE_EQ(rate, c.rate) << label;
        }
    }

    // A screen higher than wide keeps 128 as its width.
    SIZING_RULE tall = {240, 320, 0, 0, 1024, 768, 0, 1.0, 1.0};
    RECT rect = {0, 0, 50, 320};
    double rate;
    EXPECT_EQ(ApplySizingRule(&tall, WMSZ_RIGHT, &rect, &rate), 1);
    // 50 is raised to the minimum width of 128, and the height follows as 128 x 320 / 240 = 170,
    // the fraction being cut off.
    EXPECT_EQ(Rect(rect), "0,0,128,170");
}

// Takes the sizing rule through the real window: WM_SIZING hands over a proposed rectangle, and
// the window procedure corrects it in place and takes on the new rate.
TEST_F(Window, DraggingASizableWindowKeepsTheAspect)
{
    SetWindowSizable(1);
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    RECT frame;
    GetWindowRect(window, &frame);
    RECT client;
    GetClientRect(window, &client);
    // The frame is measured from the live window instead of being assumed, as it depends on the
    // system's settings.
    int frameWidth = (frame.right - frame.left) - client.right;
    int frameHeight = (frame.bottom - frame.top) - client.bottom;
    // Only the right edge has moved, to a client width of 320; the bottom still belongs to 480 and
    // has to come back as 240.
    RECT drag = {frame.left, frame.top, frame.left + 320 + frameWidth, frame.bottom};
    EXPECT_TRUE(SendMessageA(window, WM_SIZING, WMSZ_RIGHT, (LPARAM)&drag));
    EXPECT_EQ(drag.bottom - drag.top, 240 + frameHeight);
    double x, y;
    GetWindowSizeRate(&x, &y);
    EXPECT_EQ(x, 0.5);
    EXPECT_EQ(y, 0.5);
}

//------------------------------------------------------------------------------------------------
// Clipboard, dropped files, mouse
//------------------------------------------------------------------------------------------------

TEST(Clipboard, TextRoundTripsAndCopiesAreBounded)
{
    const char text[] = "クリップボードのtext";    // code page 932 bytes
    ASSERT_EQ(WriteClipboardText(text), 0);
    // Without a buffer the call returns the room needed, terminator included. The block on the
    // clipboard may be larger than the text, hence "at least" in the check.
    int size = ReadClipboardText(nullptr, 0);
    EXPECT_GE(size, (int)sizeof(text));
    std::vector<char> buffer((size_t)size);
    EXPECT_EQ(ReadClipboardText(buffer.data(), size), 0);
    EXPECT_STREQ(buffer.data(), text);

    // Five bytes of room: two characters, not the lead byte of the third; nothing written beyond.
    char small[16];
    memset(small, '#', sizeof(small));
    // Six bytes leave five for text, but each of these characters takes two, so the cut falls
    // after four.
    EXPECT_EQ(ReadClipboardText(small, 6), 0);
    EXPECT_EQ(std::string(small), std::string(text, 4));
    EXPECT_EQ(small[6], '#');
    memset(small, '#', sizeof(small));
    // Five bytes are just enough for two characters and the terminator, and the byte after them
    // must stay untouched.
    EXPECT_EQ(ReadClipboardText(small, 5), 0);
    EXPECT_EQ(std::string(small), std::string(text, 4));
    EXPECT_EQ(small[5], '#');
    // With no room for even a terminator the call fails instead of writing.
    EXPECT_EQ(ReadClipboardText(small, 0), -1);

    // Unicode text placed by another program reads back as its code page 932 form.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    const wchar_t wide[] = L"\x3042\x3044\x3046";
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof(wide));
    // sizeof takes in the terminating zero, which clipboard text needs.
    memcpy(GlobalLock(block), wide, sizeof(wide));
    GlobalUnlock(block);
    // From here on the system owns the block, so it is not freed here.
    SetClipboardData(CF_UNICODETEXT, block);
    CloseClipboard();
    char converted[16];
    EXPECT_EQ(ReadClipboardText(converted, sizeof(converted)), 0);
    EXPECT_STREQ(converted, "あいう");

    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    // An empty clipboard fails in both forms, when asked for the size and when asked for the text.
    EXPECT_EQ(ReadClipboardText(nullptr, 0), -1);
    EXPECT_EQ(ReadClipboardText(converted, sizeof(converted)), -1);
}

// The block the shell gives a window when files are dropped on it.
HDROP MakeDrop(const std::vector<std::string> &paths)
{
    // The extra byte is the empty string that ends the list of paths.
    size_t size = sizeof(DROPFILES) + 1;
    for (const std::string &path : paths) size += path.size() + 1;
    // Zeroed memory supplies that final terminator and leaves fWide at 0, which declares the paths
    // as byte strings.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    DROPFILES *drop = (DROPFILES *)GlobalLock(block);
    // The offset from the start of the block to the first path, here right behind the header.
    drop->pFiles = sizeof(DROPFILES);
    char *at = (char *)(drop + 1);
    for (const std::string &path : paths) {
        memcpy(at, path.c_str(), path.size() + 1);
        at += path.size() + 1;
    }
    GlobalUnlock(block);
    // Under the rules of WM_DROPFILES the receiver frees the block, so the tests send it and keep
    // no copy of the handle.
    return (HDROP)block;
}

// Two drops in a row add up to one list, numbered from 0 in the order of arrival.
TEST_F(Window, DroppedFilesAreKeptInOrderUntilCleared)
{
    SetAcceptDroppedFiles(1);
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    SendMessageA(window, WM_DROPFILES, (WPARAM)MakeDrop({"C:\\a.txt", "C:\\フォルダ\\表.png"}), 0);
    SendMessageA(window, WM_DROPFILES, (WPARAM)MakeDrop({"C:\\c"}), 0);
    ASSERT_EQ(GetDroppedFileCount(), 3);
    char path[64];
    // Without a buffer the length in bytes plus the terminator is returned, counting a double-byte
    // character as two.
    EXPECT_EQ(GetDroppedFile(1, nullptr, 0), (int)strlen("C:\\フォルダ\\表.png") + 1);
    EXPECT_EQ(GetDroppedFile(0, path, sizeof(path)), 0);
    EXPECT_STREQ(path, "C:\\a.txt");
    EXPECT_EQ(GetDroppedFile(1, path, sizeof(path)), 0);
    EXPECT_STREQ(path, "C:\\フォルダ\\表.png");
    EXPECT_EQ(GetDroppedFile(1, path, 5), 0);    // "C:\" and the lead byte of フ: cut before it
    EXPECT_STREQ(path, "C:\\");
    EXPECT_EQ(GetDroppedFile(2, path, sizeof(path)), 0);
    EXPECT_STREQ(path, "C:\\c");
    // An index just past the end and a negative one are both refused.
    EXPECT_EQ(GetDroppedFile(3, path, sizeof(path)), -1);
    EXPECT_EQ(GetDroppedFile(-1, path, sizeof(path)), -1);
    ClearDroppedFiles();
    EXPECT_EQ(GetDroppedFileCount(), 0);
    // Left for the shut-down to free.
    SendMessageA(window, WM_DROPFILES, (WPARAM)MakeDrop({"C:\\left"}), 0);
    EXPECT_EQ(GetDroppedFileCount(), 1);
}

TEST_F(Window, MouseClicksAndWheelAreLogged)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    // The click log and both wheel totals are shared by the process, so they are emptied before
    // counting; the argument 1 makes the wheel functions reset the total they return.
    ClearMouseClicks();
    GetMouseWheelTotal(1);
    GetMouseHWheelTotal(1);
    SendMessageA(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 20));
    SendMessageA(window, WM_LBUTTONUP, 0, MAKELPARAM(10, 20));
    SendMessageA(window, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(30, 40));
    SendMessageA(window, WM_MBUTTONDOWN, MK_MBUTTON, MAKELPARAM(50, 60));
    SendMessageA(window, WM_MOUSEWHEEL, MAKEWPARAM(0, -240), 0);
    SendMessageA(window, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    SendMessageA(window, WM_MOUSEHWHEEL, MAKEWPARAM(0, 360), 0);
    // Four button messages but three clicks: letting a button go is not logged.
    ASSERT_EQ(GetMouseClickCount(), 3);
    // Button, x and y per click, with 1 for left, 2 for right and 4 for middle.
    int expected[3][3] = {{1, 10, 20}, {2, 30, 40}, {4, 50, 60}};
    for (int i = 0; i < 3; i++) {
        int button, x, y;
        EXPECT_EQ(GetMouseClick(i, &button, &x, &y), 0);
        EXPECT_EQ(button, expected[i][0]);
        EXPECT_EQ(x, expected[i][1]);
        EXPECT_EQ(y, expected[i][2]);
    }
    // The index is refused before the null pointers could matter.
    EXPECT_EQ(GetMouseClick(3, nullptr, nullptr, nullptr), -1);
    // Wheel turns are added with their sign: -240 + 120 = -120. The read also resets the total, so
    // the next one gives 0.
    EXPECT_EQ(GetMouseWheelTotal(1), -120);
    EXPECT_EQ(GetMouseWheelTotal(0), 0);
    EXPECT_EQ(GetMouseHWheelTotal(0), 360);
    // A window twice the screen's size logs clicks in drawing coordinates, as the cursor reads.
    ClearMouseClicks();
    ASSERT_EQ(SetWindowSizeRate(2.0, 2.0), 0);
    // At twice the size the position is halved and rounded down: 21 becomes 10 and 41 becomes 20.
    SendMessageA(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(21, 41));
    int button, x, y;
    ASSERT_EQ(GetMouseClick(0, &button, &x, &y), 0);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 20);
    SetWindowSizeRate(1.0, 1.0);
    for (int i = 0; i < 40; i++) SendMessageA(window, WM_LBUTTONDOWN, MK_LBUTTON, 0);
    // 40 clicks are sent, but the log holds no more than 32.
    EXPECT_EQ(GetMouseClickCount(), 32);
    ClearMouseClicks();
    EXPECT_EQ(GetMouseClickCount(), 0);
}

//------------------------------------------------------------------------------------------------
// Other owners of the window
//------------------------------------------------------------------------------------------------

int UserProcMessages;
// The program's own procedure, which counts WM_APP to show that the library passes on messages of
// a window it has taken over.
LRESULT CALLBACK UserWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP) UserProcMessages++;
    return DefWindowProcA(window, message, wParam, lParam);
}

// Gives the library a window it did not create. For as long as it runs, its own procedure stands
// in front of the window's; at shut-down the old one must return and the window must survive.
TEST_F(Window, UserWindowKeepsItsProcedureAndOutlivesTheLibrary)
{
    WNDCLASSA userClass = {};
    userClass.lpfnWndProc = UserWindowProc;
    userClass.hInstance = GetModuleHandleA(nullptr);
    userClass.lpszClassName = "QvWindowTestsUser";
    ASSERT_NE(RegisterClassA(&userClass), 0);
    HWND user = CreateWindowA("QvWindowTestsUser", "user", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr,
                              nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(user, nullptr);
    SetUserWindow(user);
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(GetLibraryWindow(), user);
    EXPECT_EQ(GetDrawTargetWindow(), user);
    EXPECT_EQ((WNDPROC)GetWindowLongPtrA(user, GWLP_WNDPROC), MainWindowProc);
    UserProcMessages = 0;
    SendMessageA(user, WM_APP, 0, 0);
    // Counted exactly once, so the message was passed on and not handled twice.
    EXPECT_EQ(UserProcMessages, 1);
    SendMessageA(user, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    // The library still sees the input itself while it forwards messages.
    EXPECT_EQ(GetMouseWheelTotal(1), 120);
    TerminateLibrary();
    EXPECT_TRUE(IsWindow(user));
    EXPECT_EQ((WNDPROC)GetWindowLongPtrA(user, GWLP_WNDPROC), UserWindowProc);
    // The window belongs to the test, which destroys it before its class.
    DestroyWindow(user);
    UnregisterClassA("QvWindowTestsUser", GetModuleHandleA(nullptr));
}

// Start, pump and shut-down must all succeed with no window, and the timer period must still be
// ended.
TEST_F(Window, WindowLessModeCreatesNoWindow)
{
    SetWindowLessMode(1);
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(GetLibraryWindow(), nullptr);
    // Looks for a window of the test class on the desktop, in case one was created but not
    // reported.
    EXPECT_EQ(FindWindowA(TestClass, nullptr), nullptr);
    EXPECT_EQ(ProcessWindowMessages(), 0);
    EXPECT_EQ(TerminateLibrary(), 0);
    EXPECT_EQ(GetFineTimerPeriod(), 0u);
}

TEST_F(Window, DesktopStateIsTheScreens)
{
    int width, height, depth;
    EXPECT_EQ(GetDesktopState(&width, &height, &depth), 0);
    EXPECT_EQ(width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(height, GetSystemMetrics(SM_CYSCREEN));
    HDC dc = GetDC(nullptr);
    // Colour depth is bits per pixel times planes, since a device may spread its bits over several
    // planes.
    EXPECT_EQ(depth, GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES));
    ReleaseDC(nullptr, dc);
}

//------------------------------------------------------------------------------------------------
// Menu and tool bar
//------------------------------------------------------------------------------------------------

class WindowMenu : public Window {
protected:
    void SetUp() override
    {
        // The base class resets the window settings first, then the menu settings are brought to
        // their defaults.
        Window::SetUp();
        ResetMenuSettings();
    }
    void TearDown() override
    {
        // The library shuts down first, while its window still owns the menu; only then are the
        // menu settings cleared.
        Window::TearDown();
        ResetMenuSettings();
    }
    // Leaves no menu, the display switched on and no callbacks, so that no test inherits a menu
    // handle which an earlier window destroyed.
    static void ResetMenuSettings(void)
    {
        SetWindowMenu(nullptr, 0);
        SetMenuAlwaysShown(0);
        SetMenuDisplay(1);
        SetMenuCommandCallback(nullptr);
        SetMenuItemCallback(nullptr);
    }
};

// One line of the menu table the library is expected to build.
struct ExpectedItem {
    HMENU Menu;
    int Position;
    int CommandId;    // -1 for an item that opens a sub-menu
    std::string Text;
};

// A menu with a separator, a sub-menu inside a sub-menu, a long text and a double-byte text, and
// the items a walk visiting each sub-menu right after its item finds, in that order.
struct TestMenu {
    // Only Bar is given to the window. File and Recent hang below it, and destroying a bar
    // destroys its sub-menus too.
    HMENU Bar, File, Recent;
    std::vector<ExpectedItem> Items;
    // Builds the menu and, next to it, the list expected from it, so changing one means changing
    // the other.
    TestMenu()
    {
        Bar = CreateMenu();
        File = CreatePopupMenu();
        Recent = CreatePopupMenu();
        AppendMenuA(Recent, MF_STRING, 111, "a.txt");
        AppendMenuA(File, MF_STRING, 101, "開く");
        AppendMenuA(File, MF_SEPARATOR, 0, nullptr);
        AppendMenuA(File, MF_STRING, 102, "保存");
        AppendMenuA(File, MF_POPUP, (UINT_PTR)Recent, "最近");
        AppendMenuA(Bar, MF_POPUP, (UINT_PTR)File, "ファイル");
        AppendMenuA(Bar, MF_STRING, 201, "ヘルプ");
        AppendMenuA(Bar, MF_STRING, 202, std::string(200, 'x').c_str());
        AppendMenuA(Bar, MF_STRING, 203, "表示メニュー");
        // Cut inside its double-byte character by the 127-byte limit: the half character goes.
        AppendMenuA(Bar, MF_STRING, 204, (std::string(126, 'y') + "表示").c_str());
        // The separator has no entry but still takes position 1, so the next item stands at 2. The
        // 200 letters are expected as 127, the longest text the table keeps.
        Items = {{Bar, 0, -1, "ファイル"},  {File, 0, 101, "開く"}, {File, 2, 102, "保存"},
                 {File, 3, -1, "最近"},     {Recent, 0, 111, "a.txt"}, {Bar, 1, 201, "ヘルプ"},
                 {Bar, 2, 202, std::string(127, 'x')}, {Bar, 3, 203, "表示メニュー"},
                 {Bar, 4, 204, std::string(126, 'y')}};
    }
};

// Checks the client area alone, for windows showing a menu bar, whose outer size CentredWindowRect
// does not cover.
void ExpectClientSize(HWND window, int width, int height, const std::string &label)
{
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, width) << label;
    EXPECT_EQ(client.bottom, height) << label;
}

TEST_F(WindowMenu, ItemTableFollowsTheWalkAndTextsAreCopiedBounded)
{
    TestMenu menu;
    SetWindowMenu(menu.Bar, 1);
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    EXPECT_EQ(GetMenu(window), menu.Bar);
    ExpectClientSize(window, 640, 480, "windowed with a menu bar");

    ASSERT_EQ(WindowState.MenuItemCount, (int)menu.Items.size());
    for (size_t i = 0; i < menu.Items.size(); i++) {
        const MENU_ITEM &item = WindowState.MenuItems[i];
        const ExpectedItem &expected = menu.Items[i];
        EXPECT_EQ(item.Menu, expected.Menu) << i;
        EXPECT_EQ(item.Position, expected.Position) << i;
        // An item that opens a sub-menu has no command id of its own, so there is nothing fixed to
        // compare.
        if (expected.CommandId >= 0) {
            EXPECT_EQ(item.CommandId, expected.CommandId) << i;
        }
        EXPECT_EQ(std::string(item.Text), expected.Text) << i;
    }

    char text[160];
    for (const ExpectedItem &expected : menu.Items) {
        if (expected.CommandId < 0) continue;
        EXPECT_EQ(GetMenuItemText(expected.CommandId, text, sizeof(text)), 0) << expected.CommandId;
        EXPECT_EQ(std::string(text), expected.Text) << expected.CommandId;
    }
    EXPECT_EQ(GetMenuItemText(999, text, sizeof(text)), -1);
    EXPECT_EQ(GetMenuItemText(-1, text, sizeof(text)), -1);
    // An item that opens a sub-menu has the sub-menu's handle for an id and sends no command: it
    // is never found by id (a fresh Wine server hands out handles as low as the ids above).
    for (HMENU popup : {menu.File, menu.Recent}) {
        // Command ids are 16 bits wide, so the handle is cut to its low half before it is tried as
        // one.
        int id = (unsigned short)(UINT_PTR)popup;
        bool isCommand = false;
        for (const ExpectedItem &expected : menu.Items) isCommand |= expected.CommandId == id;
        // Should the handle's low half happen to equal a real id, finding that item would be
        // right, so the check is skipped.
        if (!isCommand) {
            EXPECT_EQ(GetMenuItemText(id, text, sizeof(text)), -1) << id;
        }
    }
    // 127 characters and the terminator.
    EXPECT_EQ(GetMenuItemText(202, nullptr, 0), 128);
    // Eight bytes hold seven characters and the terminator.
    EXPECT_EQ(GetMenuItemText(202, text, 8), 0);
    EXPECT_STREQ(text, "xxxxxxx");
    EXPECT_EQ(GetMenuItemText(203, text, 4), 0);    // 表 and the lead byte of 示: cut before it
    EXPECT_STREQ(text, "表");
    EXPECT_EQ(GetMenuItemText(203, text, 0), -1);
    // No tool bar was set up, so it takes no height.
    EXPECT_EQ(QueryToolBarHeight(), 0);

    TerminateLibrary();
    // The window took the menu over and destroyed it; the setting does not keep the dead handle.
    EXPECT_FALSE(IsMenu(menu.Bar));
    EXPECT_FALSE(IsMenu(menu.Recent));
    EXPECT_EQ(WindowSettings.Menu, nullptr);
}

// 151 items are offered to a table of 128. The item that opens the popup takes the first place, so
// entries 0 to 126 of the popup fill the rest and number 127 is the first one left out.
TEST_F(WindowMenu, TableHoldsAtMost128Items)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    HMENU bar = CreateMenu();
    HMENU popup = CreatePopupMenu();
    for (int i = 0; i < 150; i++) AppendMenuA(popup, MF_STRING, 1000 + i, ("item " + std::to_string(i)).c_str());
    AppendMenuA(bar, MF_POPUP, (UINT_PTR)popup, "many");
    // Set after the start, so the menu has to be attached and the table built at once.
    SetWindowMenu(bar, 1);    // on the live window
    EXPECT_EQ(GetMenu(GetLibraryWindow()), bar);
    EXPECT_EQ(WindowState.MenuItemCount, 128);
    char text[32];
    EXPECT_EQ(GetMenuItemText(1000 + 126, text, sizeof(text)), 0);    // the popup's item is the first
    EXPECT_STREQ(text, "item 126");
    EXPECT_EQ(GetMenuItemText(1000 + 127, text, sizeof(text)), -1);
}

// Filled by the two callbacks below, which are plain functions and have nowhere else to keep what
// they saw.
std::vector<WPARAM> CommandsSeen;
std::vector<std::pair<std::string, int>> ItemsSeen;
void RecordCommand(WPARAM wParam) { CommandsSeen.push_back(wParam); }
void RecordItem(const char *text, int commandId) { ItemsSeen.push_back({text, commandId}); }

// Sends WM_COMMAND in its different forms and compares three results: the raw callback, the
// callback with the item's text, and the log.
TEST_F(WindowMenu, CommandsReachBothCallbacksAndAreLoggedOnce)
{
    TestMenu menu;
    SetWindowMenu(menu.Bar, 1);
    SetMenuCommandCallback(RecordCommand);
    SetMenuItemCallback(RecordItem);
    CommandsSeen.clear();
    ItemsSeen.clear();
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(101, 0), 0);
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(101, 0), 0);
    // A high word of 1 marks an accelerator; it counts as the same command, 201.
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(201, 1), 0);          // from an accelerator
    // A window handle in lParam marks a notification from a control, so neither callback may see
    // it.
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(102, BN_CLICKED), (LPARAM)window);    // a control's
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(1280, 0), 0);         // no tool bar: a menu command
    // This callback gets the whole wParam, so the accelerator's high word is still in it. 1280
    // arrives here but not in the list below, as no menu item has that id.
    EXPECT_EQ(CommandsSeen, (std::vector<WPARAM>{101, 101, MAKEWPARAM(201, 1), 1280}));
    EXPECT_EQ(ItemsSeen, (std::vector<std::pair<std::string, int>>{{"開く", 101}, {"開く", 101}, {"ヘルプ", 201}}));
    // Four messages count as commands, but 101 was sent twice and is logged once.
    ASSERT_EQ(GetMenuCommandCount(), 3);
    EXPECT_EQ(GetMenuCommand(0), 101);
    EXPECT_EQ(GetMenuCommand(1), 201);
    EXPECT_EQ(GetMenuCommand(2), 1280);
    EXPECT_EQ(GetMenuCommand(3), -1);
    EXPECT_EQ(GetMenuCommand(-1), -1);

    for (int id = 2000; id < 2070; id++) SendMessageA(window, WM_COMMAND, id, 0);
    ASSERT_EQ(GetMenuCommandCount(), 64);
    // Three entries were taken already, so of the 70 new ids only 61 fit: 2000 to 2060, the last
    // at index 63.
    EXPECT_EQ(GetMenuCommand(63), 2000 + 60);
    ClearMenuCommands();
    EXPECT_EQ(GetMenuCommandCount(), 0);

    // Without an enabled menu nothing is a menu command.
    CommandsSeen.clear();
    // Disabling the menu takes it off the window without destroying it, so the same handle can be
    // attached again below.
    SetWindowMenu(menu.Bar, 0);
    EXPECT_EQ(GetMenu(window), nullptr);
    SendMessageA(window, WM_COMMAND, 101, 0);
    EXPECT_TRUE(CommandsSeen.empty());
    EXPECT_EQ(GetMenuCommandCount(), 0);
    SetWindowMenu(menu.Bar, 1);    // the window destroys it at shut-down
}

// In windowed mode the display setting decides whether the bar is shown. In full screen it is
// hidden unless the mouse is at the top or it is set to be always shown.
TEST_F(WindowMenu, MenuFollowsTheModeTheDisplaySettingAndTheMouse)
{
    TestMenu menu;
    SetWindowMenu(menu.Bar, 1);
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    EXPECT_EQ(GetMenu(window), menu.Bar);

    SetMenuDisplay(0);
    EXPECT_EQ(GetMenu(window), nullptr);
    // With the bar gone the outer rectangle must shrink with it, so the full geometry check
    // applies again.
    ExpectWindowedGeometry(window, 640, 480, "menu hidden");
    SetMenuDisplay(1);
    EXPECT_EQ(GetMenu(window), menu.Bar);
    ExpectClientSize(window, 640, 480, "menu shown again");

    EXPECT_EQ(ChangeWindowMode(FALSE), 0);
    EXPECT_EQ(GetMenu(window), nullptr);
    // Set by hand so that the mouse check does not depend on whether the test window has the
    // focus.
    Library.Active = 1;
    SetCursorPos(200, 10);
    // The mouse is looked at inside the pump, so each move of the cursor needs one call before the
    // menu follows.
    ProcessWindowMessages();
    EXPECT_EQ(GetMenu(window), menu.Bar) << "mouse at the top of the screen";
    SetCursorPos(200, 300);
    ProcessWindowMessages();
    EXPECT_EQ(GetMenu(window), nullptr) << "mouse below the top";
    SetMenuAlwaysShown(1);
    // This setting works at once, without a call of the pump; the call after it shows that the low
    // mouse does not hide the bar again.
    EXPECT_EQ(GetMenu(window), menu.Bar) << "always shown";
    ProcessWindowMessages();
    EXPECT_EQ(GetMenu(window), menu.Bar) << "always shown, mouse below the top";
    // Switched off again so that windowed mode has to bring the bar back by itself.
    SetMenuAlwaysShown(0);

    EXPECT_EQ(ChangeWindowMode(TRUE), 0);
    EXPECT_EQ(GetMenu(window), menu.Bar);
    ExpectClientSize(window, 640, 480, "back to windowed");
}

}  // namespace
