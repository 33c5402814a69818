// Input under Wine: every pair of the virtual-key table typed through SendInput and read back on
// the DirectInput 7, DirectInput 8 and GetKeyboardState paths, the once-per-tick refresh through a
// counting clock, key codes out of range, pads through fake XInput functions and a fake
// DirectInput object (registration, the Xbox 360 de-duplication, the motors over the power range,
// play time limits, activation), and the mouse position and cursor in windowed mode.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QvInputTables.h"
#include "QvTestSupport.h"
#include "Windows/QvInput.h"
#include "Windows/QvLibrary.h"
#include "Windows/QvSystemApi.h"
#include "Windows/QvWindow.h"

namespace {

// The window class name that ResetSettings gives the library before each start, so all the windows
// of these tests are made under one class of their own.
const char *const TestClass = "QvInputTests";

// Alt and F10 released alone open the window's system menu in a modal loop of its own, which
// would hold the test; the test's window never wants that menu.
LRESULT SwallowKeyMenu(HWND, UINT message, WPARAM wParam, LPARAM, int *handled)
{
    *handled = message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_KEYMENU;
    // The mask drops the low four bits of wParam, which Windows keeps for its own use in
    // WM_SYSCOMMAND, so the comparison with SC_KEYMENU holds whatever they contain. Every other
    // message leaves handled at 0.
    return 0;
}

// Settings and replaced functions are global and outlive a library run, so this runs before each
// test and again after it. A test that sets a new flag or replaces another function needs its
// default restored here, or the next test inherits it.
void ResetSettings(void)
{
    ChangeWindowMode(TRUE);
    SetWindowClassName(TestClass);
    SetWindowSizeRate(1.0, 1.0);
    SetWindowMessageHook(SwallowKeyMenu);
    SetNoDirectInputFlag(0);
    SetNoKeyboardDeviceFlag(0);
    SetDirectInputKeyboardOnNewSystems(0);
    SetNoForceFeedbackFlag(0);
    InputApi = {};
}

// SetUp only resets the settings and leaves the library stopped, so a test can choose its flags or
// replace functions first and then call Start. Functions that the start-up itself should not use
// are replaced after Start.
class Input : public testing::Test {
protected:
    void SetUp() override { ResetSettings(); }
    void TearDown() override
    {
        // The library ends before the settings go back, so its shut-down still runs under the
        // settings and functions it was started with. Some tests have already ended it themselves,
        // so this call also comes when nothing is running.
        TerminateLibrary();
        ResetSettings();
    }
    // The library's window in front, so that typed keys reach its thread.
    void Start(void)
    {
        // A failed ASSERT returns only from this function. The failure is recorded, but the
        // calling test carries on with its next line.
        ASSERT_EQ(InitializeLibrary(), 0);
        ForceForegroundWindow(GetLibraryWindow(), 0);
        ASSERT_EQ(GetForegroundWindow(), GetLibraryWindow());
        // A fixed number of rounds with no sleep gives the messages that creation and activation
        // queued a chance to be handled before a test types its first key.
        for (int i = 0; i < 20; i++) ProcessWindowMessages();
    }
};

//------------------------------------------------------------------------------------------------
// The keyboard
//------------------------------------------------------------------------------------------------

bool UsesDirectInputKeys(void)
{
    // The device pointer alone does not decide it: the keyboard device also exists on the
    // GetKeyboardState path, as the assertion in the table test shows. The setting tells which of
    // the two is read.
    return InputState.Keyboard != nullptr && InputSettings.DirectInputKeyboardOnNewSystems;
}

// A key as a keyboard sends it: the virtual key with the scan code of its DirectInput code, the
// extended flag for codes with bit 7.
INPUT KeyEvent(int virtualKey, int dikCode, bool up)
{
    // Wine's key state tells the right shift key by the extended flag.
    if (virtualKey == VK_RSHIFT && !UsesDirectInputKeys()) dikCode |= 0x80;
    // Zeroing the structure leaves the time field at 0, which lets the system stamp the event
    // itself.
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = (WORD)virtualKey;
    // The scan code has seven bits, and bit 7 of the DirectInput code travels as the extended
    // flag. Code 0x9C goes out as scan code 0x1C with the flag, code 0x1C as the same scan code
    // without it.
    input.ki.wScan = (WORD)(dikCode & 0x7F);
    input.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | ((dikCode & 0x80) ? KEYEVENTF_EXTENDEDKEY : 0);
    return input;
}

// Reads the library's whole key table and keeps the codes whose bit 7 is set. The check inside is
// an EXPECT because an ASSERT cannot be used in a function that returns a value.
std::set<int> DownCodes(void)
{
    char table[KEY_TABLE_SIZE];
    EXPECT_EQ(GetKeyStateTable(table), 0);
    std::set<int> codes;
    for (int code = 0; code < KEY_TABLE_SIZE; code++) {
        if (table[code] & 0x80) codes.insert(code);
    }
    return codes;
}

// Makes the text for failure messages. Each code brings its own leading space, so callers join it
// straight to a word: {0x1C, 0x9C} gives " 1C 9C", and an empty set gives " none".
std::string Codes(const std::set<int> &codes)
{
    std::string text;
    char hex[8];
    for (int code : codes) {
        snprintf(hex, sizeof hex, " %02X", code);
        text += hex;
    }
    return text.empty() ? " none" : text;
}

// Pumps and reads until the down keys are as expected (at most about two seconds).
std::set<int> WaitForCodes(const std::set<int> &expected)
{
    // The whole set has to match, so an extra key held down keeps the loop going just as a missing
    // one does. When time runs out the last reading is returned, and the caller has to compare it.
    // A state that already matches returns on the first pass without sleeping.
    std::set<int> codes;
    for (int i = 0; i < 200; i++) {
        ProcessWindowMessages();
        codes = DownCodes();
        if (codes == expected) break;
        Sleep(10);
    }
    return codes;
}

// SendInput returns the number of events it inserted, so anything but 1 means the key never
// entered the input queue.
void SendKey(int virtualKey, int dikCode, bool up)
{
    INPUT input = KeyEvent(virtualKey, dikCode, up);
    ASSERT_EQ(SendInput(1, &input, sizeof input), 1u);
}

// DirectInput's keyboard reports only the keys it has an object for.
bool HasKeyObject(int code)
{
    // InputState.Keyboard is used without a check, so this may be called only while the device
    // exists. In DirectInput's keyboard format a key's offset is its code, which is why the code
    // can be looked up with DIPH_BYOFFSET. The size has to be filled in before the call.
    DIDEVICEOBJECTINSTANCEA object = {};
    object.dwSize = sizeof object;
    return InputState.Keyboard->GetObjectInfo(&object, (DWORD)code, DIPH_BYOFFSET) == DI_OK;
}

// The values also index the name array in PathName, so a path added or moved here needs the same
// change there.
enum KeyboardPath { DIRECTINPUT_7, DIRECTINPUT_8, WIN32_KEY_STATE };

// Takes the place of InputApi.CreateInstance and refuses just the DirectInput 7 class, as if it
// were not registered. Every other class still goes to the real function, so the start-up can go
// on to DirectInput 8.
HRESULT RefuseDirectInput7(REFCLSID clsid, REFIID iid, void **object)
{
    if (IsEqualCLSID(clsid, CLSID_DirectInput)) return REGDB_E_CLASSNOTREG;
    return CreateComInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object, 0);
}

// Joins the fixture to a path parameter, so each path runs as a test of its own with its own
// SetUp, start and TearDown.
class KeyboardPaths : public Input, public testing::WithParamInterface<KeyboardPath> {};

// DirectInput tells the main Enter key from the numeric pad's by the extended flag; the
// system's key state has one virtual key for both, so there Return sets both codes.
TEST_P(KeyboardPaths, EveryPairOfTheVirtualKeyTableReachesTheKeyTable)
{
    KeyboardPath path = GetParam();
    // The setting and the replaced function have to be in place before Start, because the
    // DirectInput object is chosen during the start-up.
    SetDirectInputKeyboardOnNewSystems(path != WIN32_KEY_STATE);
    if (path == DIRECTINPUT_8) InputApi.CreateInstance = RefuseDirectInput7;
    Start();
    // Two values mean that there is no DirectInput object: nullptr before the input part has
    // started, and INPUT_NO_DIRECTINPUT once it has started without one. Both are ruled out here.
    ASSERT_TRUE(InputState.DirectInput != nullptr && InputState.DirectInput != INPUT_NO_DIRECTINPUT);
    ASSERT_EQ(InputState.DirectInput8, path == DIRECTINPUT_8 ? 1 : 0);
    ASSERT_NE(InputState.Keyboard, nullptr);
    // The loop below compares complete sets of down keys, so a key already held at this point
    // would spoil every pair.
    ASSERT_EQ(WaitForCodes({}), std::set<int>{});

    // Collects all DirectInput codes listed for one virtual key. VK_RETURN ends up with {0x1C,
    // 0x9C}, which is what the system's key state has to show when either Enter key is typed.
    std::map<int, std::set<int>> codesOfKey;
    for (const VK_TO_DIK_PAIR *pair = VkToDikTable; pair->VirtualKey != VK_TO_DIK_END; pair++) {
        codesOfKey[pair->VirtualKey].insert(pair->DikCode);
    }
    // Mismatches are gathered and reported together at the end, so one run shows every bad pair
    // and not just the first.
    std::vector<std::string> failures;
    std::vector<int> missing;
    int checked = 0;
    for (const VK_TO_DIK_PAIR *pair = VkToDikTable; pair->VirtualKey != VK_TO_DIK_END; pair++) {
        // On the GetKeyboardState path a key sets every code listed for it; on the DirectInput
        // paths it sets only the code of this pair.
        std::set<int> expected = path == WIN32_KEY_STATE ? codesOfKey[pair->VirtualKey] : std::set<int>{pair->DikCode};
        if (path != WIN32_KEY_STATE && !HasKeyObject(pair->DikCode)) {
            // A key the device has no object for must leave the table empty, so its press is still
            // typed and checked, but against no code at all.
            expected.clear();
            missing.push_back(pair->DikCode);
        }
        SendKey(pair->VirtualKey, pair->DikCode, false);
        std::set<int> down = WaitForCodes(expected);
        // The release has to be seen before the next pair is typed. A key still down would turn up
        // in the next pair's set and blame the wrong key.
        SendKey(pair->VirtualKey, pair->DikCode, true);
        std::set<int> up = WaitForCodes({});
        char label[64];
        snprintf(label, sizeof label, "VK %02X DIK %02X:", pair->VirtualKey, pair->DikCode);
        if (down != expected) {
            // A Return key that did nothing on the GetKeyboardState path would read "VK 0D DIK 1C:
            // down none, expected 1C 9C".
            failures.push_back(std::string(label) + " down" + Codes(down) + ", expected" + Codes(expected));
        }
        if (!up.empty()) failures.push_back(std::string(label) + " released, still down" + Codes(up));
        checked++;
    }
    // The lock keys toggled once go back.
    for (int key : {VK_CAPITAL, VK_SCROLL}) {
        SendKey(key, key == VK_CAPITAL ? 0x3A : 0x46, false);
        SendKey(key, key == VK_CAPITAL ? 0x3A : 0x46, true);
    }
    WaitForCodes({});
    // Both loops stop at the first VK_TO_DIK_END, so the count shows that the end mark stands
    // after the last pair and no pairs are cut off behind an early one.
    EXPECT_EQ(checked, VK_TO_DIK_PAIR_COUNT);
    // Wine's keyboard device has the keys of the desktop's layout: the yen key of the Japanese
    // layout at most is missing from it.
    EXPECT_LE(missing.size(), 1u);
    // On the GetKeyboardState path nothing is ever added to the missing list, so this and the size
    // check can fail only on the DirectInput paths.
    for (int code : missing) EXPECT_EQ(code, 0x7D);
    std::string all;
    for (const std::string &failure : failures) all += failure + "\n";
    EXPECT_TRUE(failures.empty()) << all;

    // A key down is seen by IsKeyDown, and by the shift query for either shift key.
    SendKey(0xA1, 0x36, false);
    WaitForCodes({0x36});
    EXPECT_EQ(IsKeyDown(0x36), 1);
    // The left shift's own code stays up while the right one is held, so the 1 from IsShiftKeyHeld
    // below comes from the right key alone.
    EXPECT_EQ(IsKeyDown(0x2A), 0);
    EXPECT_EQ(IsShiftKeyHeld(), 1);
    SendKey(0xA1, 0x36, true);
    WaitForCodes({});
    EXPECT_EQ(IsKeyDown(0x36), 0);
    EXPECT_EQ(IsShiftKeyHeld(), 0);
}

// GoogleTest accepts only letters, digits and underscores in these names. The array follows the
// order of KeyboardPath, whose value is the index.
std::string PathName(const testing::TestParamInfo<KeyboardPath> &info)
{
    static const char *const Names[] = {"DirectInput7", "DirectInput8", "SystemKeyState"};
    return Names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Input, KeyboardPaths, testing::Values(DIRECTINPUT_7, DIRECTINPUT_8, WIN32_KEY_STATE),
                         PathName);

// A clock the test moves by hand, and a key-state reader that counts its calls.
DWORD FakeNow;
// Counts up on each call of CountKeyStateRead. A test sets it to 0 after Start, so reads made
// during the start-up do not count.
int KeyStateReads;
DWORD WINAPI ReadFakeTime(void) { return FakeNow; }
BOOL WINAPI CountKeyStateRead(PBYTE keys)
{
    // The real key state is still returned after counting, so the library behaves as usual while
    // it is being watched.
    KeyStateReads++;
    return GetKeyboardState(keys);
}

TEST_F(Input, TwoQueriesWithinOneTickReadTheKeysOnce)
{
    for (int directInput : {0, 1}) {
        SetDirectInputKeyboardOnNewSystems(directInput);
        Start();
        InputApi.ReadTime = ReadFakeTime;
        InputApi.ReadKeyboardState = CountKeyStateRead;
        // The fake clock begins one tick after the last refresh, which the real clock stamped. The
        // first query below therefore finds old data and refreshes; at an equal time it would
        // refresh nothing.
        FakeNow = InputState.LastUpdateTime + 1;
        KeyStateReads = 0;
        int updates = InputState.UpdateCount;
        IsKeyDown(0x1C);
        IsKeyDown(0x1C);
        ProcessWindowMessages();
        // Two queries and a round of the message pump all fall on the same tick, and together they
        // may refresh only once.
        EXPECT_EQ(InputState.UpdateCount, updates + 1) << directInput;
        // The system's key state is read on its path; DirectInput's path takes only the right
        // shift byte from it, with each refresh.
        EXPECT_EQ(KeyStateReads, 1) << directInput;
        // A single millisecond is enough to make the next query refresh again.
        FakeNow++;
        IsKeyDown(0x1C);
        EXPECT_EQ(InputState.UpdateCount, updates + 2) << directInput;
        EXPECT_EQ(KeyStateReads, 2) << directInput;
        // The library ends while the fake clock is still in place. Clearing InputApi afterwards
        // gives the second round the real functions for its own start-up.
        TerminateLibrary();
        InputApi = {};
    }
}

TEST_F(Input, CodesOutsideTheTableAreNeverDown)
{
    // Before the library runs there is no window for the keyboard device: nothing starts (its
    // failure would end the program), and the answer is 0.
    EXPECT_EQ(IsKeyDown(0x1C), 0);
    // Still nullptr, and not INPUT_NO_DIRECTINPUT: the query made no attempt to start the input
    // part.
    EXPECT_EQ(InputState.DirectInput, nullptr);
    Start();
    // Every key of the table down at once, as a device reading would leave it.
    InputApi.ReadTime = ReadFakeTime;
    // With the clock stopped at the last refresh, every query below counts as the same tick. The
    // table filled by hand is then not overwritten by a new reading.
    FakeNow = InputState.LastUpdateTime;
    memset(InputState.KeyTable, 0x80, sizeof InputState.KeyTable);
    // Every byte of the table reads as down, so a code that was cut to its low byte would answer
    // 1: 256 and -256 would become 0, 257 would become 1. Only a real range check gives 0 for all
    // of these.
    for (int code : {-1, 256, 257, 0x1000, INT_MIN, INT_MAX, -256}) EXPECT_EQ(IsKeyDown(code), 0) << code;
    EXPECT_EQ(IsKeyDown(0), 1);
    EXPECT_EQ(IsKeyDown(255), 1);
    EXPECT_EQ(GetKeyStateTable(nullptr), -1);
}

// The devices stopped behind the library's back: the first query starts them and answers from
// the keys at once, not with the start-up's result. (Without DirectInput: Wine's DirectInput
// start-up forgets keys held before it.)
TEST_F(Input, AQueryThatStartsTheDevicesReadsTheKeys)
{
    // The flag has to be set before Start and stays set, so the restart made by the query below
    // also goes without DirectInput.
    SetNoDirectInputFlag(1);
    Start();
    // Only the input part ends here. The window stays open, so the key typed next still reaches
    // the library's thread.
    TerminateInput();
    ASSERT_EQ(InputState.DirectInput, nullptr);
    SendKey('Z', 0x2C, false);
    // Waits on the thread's own key state and not on a library query, because any query would
    // start the devices before the one under test.
    for (int i = 0; i < 200 && !(GetKeyState('Z') & 0x8000); i++) {
        ProcessWindowMessages();
        Sleep(10);
    }
    ASSERT_TRUE(GetKeyState('Z') & 0x8000);
    // Pumping messages must not have started the devices either; otherwise the next line would not
    // be the query that starts them.
    ASSERT_EQ(InputState.DirectInput, nullptr);
    EXPECT_EQ(IsKeyDown(0x2C), 1);
    EXPECT_EQ(InputState.DirectInput, INPUT_NO_DIRECTINPUT);
    // The key assignment: Z is pad 1's input bit 4, with the keyboard flag only.
    EXPECT_EQ(GetPadInputState(0x1001), QV_PAD_BUTTON(0));
    // The keyboard flag without a pad number reads pad 1's key assignment too.
    EXPECT_EQ(GetPadInputState(QV_PAD_KEYBOARD), QV_PAD_BUTTON(0));
    // Without the flag the keys are left out, although Z is still held down.
    EXPECT_EQ(GetPadInputState(1), 0u);
    EXPECT_EQ(GetPadInputState(0x1002), 0u);
    // Bit 31 is the highest input bit an assignment can have, and -1 stands for no second key. The
    // same held Z now also answers for pad 2.
    ASSERT_EQ(SetPadKeyAssignment(2, 31, 0x2C, -1), 0);
    EXPECT_EQ(GetPadInputState(0x1002), 1u << 31);
    // Two times -1 takes the assignment off again, so that pad 2 does not keep it for later
    // queries.
    ASSERT_EQ(SetPadKeyAssignment(2, 31, -1, -1), 0);
    SendKey('Z', 0x2C, true);
    WaitForCodes({});
    EXPECT_EQ(IsKeyDown(0x2C), 0);
}

//------------------------------------------------------------------------------------------------
// Pads through fake XInput functions
//------------------------------------------------------------------------------------------------

struct XInputCall {
    DWORD Index;
    // The left and right motor speeds as they were sent, each from 0 to 65535.
    int Motor1, Motor2;
    // Needed by the EXPECT_EQ checks, which compare whole vectors of calls.
    bool operator==(const XInputCall &other) const
    {
        return Index == other.Index && Motor1 == other.Motor1 && Motor2 == other.Motor2;
    }
};

// GoogleTest prints failed comparisons through this operator; without it the calls would show up
// as raw bytes.
std::ostream &operator<<(std::ostream &out, const XInputCall &call)
{
    return out << "{" << call.Index << ", " << call.Motor1 << ", " << call.Motor2 << "}";
}

// These are globals because the XInput functions carry no context argument through which a test
// could hand its own data to the fakes.
std::set<DWORD> ConnectedControllers;
XINPUT_STATE ControllerState;
std::vector<XInputCall> XInputCalls;

// All connected controllers report the same ControllerState, so a test that sets it moves every
// pad at once.
DWORD WINAPI FakeGetState(DWORD index, XINPUT_STATE *state)
{
    if (!ConnectedControllers.count(index)) return ERROR_DEVICE_NOT_CONNECTED;
    *state = ControllerState;
    return ERROR_SUCCESS;
}

DWORD WINAPI FakeSetState(DWORD index, XINPUT_VIBRATION *vibration)
{
    // The call is recorded before the connection is looked at, so one sent to a controller that is
    // not there shows up in the list as well.
    XInputCalls.push_back({index, vibration->wLeftMotorSpeed, vibration->wRightMotorSpeed});
    return ConnectedControllers.count(index) ? ERROR_SUCCESS : ERROR_DEVICE_NOT_CONNECTED;
}

// Belongs between Start and InitializeJoypads. Start does its own XInput loading, which would
// otherwise replace the fakes, and InitializeJoypads numbers the pads from the controllers that
// answer at that moment.
void InstallFakeXInput(std::set<DWORD> connected)
{
    ConnectedControllers = connected;
    ControllerState = {};
    XInputCalls.clear();
    InputState.XInput.GetState = FakeGetState;
    InputState.XInput.SetState = FakeSetState;
}

TEST_F(Input, XInputControllersAreNumberedFromOneAndRead)
{
    Start();
    // The gap at index 1 makes pad number and XInput index differ: pad 2 has to be the controller
    // with index 2, not the one with index 1.
    InstallFakeXInput({0, 2});
    ASSERT_EQ(InitializeJoypads(), 0);
    ASSERT_EQ(GetPadCount(), 2);
    EXPECT_EQ(InputState.Pads[0].XInputIndex, 0);
    EXPECT_EQ(InputState.Pads[1].XInputIndex, 2);
    EXPECT_STREQ(InputState.Pads[1].InstanceName, "Controller (XBOX 360 For Windows)");
    EXPECT_EQ(InputState.Pads[0].DeadZone, 22937);
    EXPECT_EQ(InputState.Pads[0].VibrationPower, 10000);

    ControllerState.Gamepad.wButtons = XINPUT_GAMEPAD_A | XINPUT_GAMEPAD_START;
    ControllerState.Gamepad.sThumbLX = -20000;
    EXPECT_EQ(GetPadInputState(1), QV_PAD_LEFT | QV_PAD_BUTTON(0) | QV_PAD_BUTTON(7));
    // The fake gives both controllers one state, so equal answers show that the second pad is read
    // just like the first.
    EXPECT_EQ(GetPadInputState(2), GetPadInputState(1));
    EXPECT_EQ(GetPadInputState(3), 0u);
    // With XInput gone from under the pads they read as idle, and do not crash.
    InputState.XInput.GetState = nullptr;
    EXPECT_EQ(GetPadInputState(1), 0u);
}

// The motors follow the power as it rises while the pad keeps vibrating: a motor that keeps
// running takes the speed of the new power (sending it 0 would stop it), and a new power is
// sent even when no motor starts or stops.
TEST_F(Input, XInputMotorsFollowThePowerTable)
{
    Start();
    InstallFakeXInput({0, 1});
    ASSERT_EQ(InitializeJoypads(), 0);
    // The first motor covers the lower half of the power range and the second the upper half, with
    // the first held at full. Fractions are dropped: 2500 of 5000 gives 65535 / 2 = 32767, and
    // 5001 is one step into the upper half, 65535 / 5000 = 13.
    struct {
        int power, motor1, motor2;
    } powers[] = {{0, 0, 0}, {2500, 32767, 0}, {5000, 65535, 0}, {5001, 65535, 13}, {7500, 65535, 32767},
                  {10000, 65535, 65535}, {2500, 32767, 0}};
    for (const auto &p : powers) {
        XInputCalls.clear();
        ASSERT_EQ(StartPadVibration(1, p.power, -1), 0);
        // StartPadVibration and the pump together may send only one call, so the regular
        // processing must not repeat what the start has already sent. A power of 0 from rest is
        // still sent once.
        ProcessWindowMessages();
        ASSERT_EQ(XInputCalls.size(), 1u) << p.power;
        EXPECT_EQ(XInputCalls.back(), (XInputCall{0, p.motor1, p.motor2})) << p.power;
    }
    // The same power again sends nothing.
    XInputCalls.clear();
    // The table's last row left pad 1 running at 2500, so this request changes nothing.
    StartPadVibration(1, 2500, -1);
    ProcessWindowMessages();
    EXPECT_TRUE(XInputCalls.empty());
    // From a standing start each power is one call with its speeds.
    for (const auto &p : powers) {
        // Stopping the pad first makes each row start from rest, and clearing the list afterwards
        // drops the stop call. No messages are pumped here, so the one call comes from
        // StartPadVibration itself.
        HaltPadVibration(2);
        XInputCalls.clear();
        ASSERT_EQ(StartPadVibration(2, p.power, -1), 0);
        ASSERT_EQ(XInputCalls.size(), 1u) << p.power;
        EXPECT_EQ(XInputCalls[0], (XInputCall{1, p.motor1, p.motor2})) << p.power;
    }
    XInputCalls.clear();
    HaltPadVibration(2);
    EXPECT_EQ(XInputCalls, (std::vector<XInputCall>{{1, 0, 0}}));
}

TEST_F(Input, PadIdsAndTheirLimits)
{
    Start();
    InstallFakeXInput({0});
    ASSERT_EQ(InitializeJoypads(), 0);
    // Bit 12 is the keyboard flag: 0x1001 is pad 1.
    ASSERT_EQ(StartPadVibration(0x1001, 7500, -1), 0);
    // Power 7500 gives the same speeds as without the flag, and they go to controller 0, the one
    // behind pad 1.
    EXPECT_EQ(XInputCalls, (std::vector<XInputCall>{{0, 65535, 32767}}));
    XInputCalls.clear();
    EXPECT_EQ(HaltPadVibration(0x1001), 0);
    EXPECT_EQ(XInputCalls, (std::vector<XInputCall>{{0, 0, 0}}));
    XInputCalls.clear();
    // 0 and 17 lie just outside the pad numbers 1 to 16; 2 and 16 are within them but have no pad;
    // 0x1000 is the keyboard flag with no number; 0x2001 is pad 1 with a bit that is not the flag.
    for (int padId : {0, 2, 16, 17, -1, 0x1000, 0x2001, INT_MIN, INT_MAX}) {
        EXPECT_EQ(StartPadVibration(padId, 5000, -1), -1) << padId;
        // Stopping is answered with 0 even for an id that starting refuses.
        EXPECT_EQ(HaltPadVibration(padId), 0) << padId;
        // The keyboard flag is taken out of the id so that the answer is about pads alone and does
        // not depend on the key assignment.
        EXPECT_EQ(GetPadInputState(padId & ~QV_PAD_KEYBOARD), 0u) << padId;
    }
    for (int power : {-1, 10001, INT_MAX}) EXPECT_EQ(StartPadVibration(1, power, -1), -1) << power;
    // Covers both loops above: no refused id or power sent anything to a motor.
    EXPECT_TRUE(XInputCalls.empty());
    // Each call has one value just out of range. Pads go from 1 to 16, input bits from 0 to 31,
    // and key codes from 0 to 255, with -1 for no key.
    EXPECT_EQ(SetPadKeyAssignment(0, 0, 1, 2), -1);
    EXPECT_EQ(SetPadKeyAssignment(17, 0, 1, 2), -1);
    EXPECT_EQ(SetPadKeyAssignment(1, 32, 1, 2), -1);
    EXPECT_EQ(SetPadKeyAssignment(1, 0, 256, -1), -1);
    EXPECT_EQ(SetPadKeyAssignment(1, 0, -2, -1), -1);
}

TEST_F(Input, APlayTimeLimitEndsTheVibration)
{
    Start();
    InstallFakeXInput({0});
    ASSERT_EQ(InitializeJoypads(), 0);
    // The clock is replaced before the vibration starts, because the played time is counted from
    // that moment on.
    InputApi.ReadTime = ReadFakeTime;
    FakeNow = 1000;
    ASSERT_EQ(StartPadVibration(1, 10000, 50), 0);
    XInputCalls.clear();
    // One millisecond short of the limit of 50, so the motors keep running.
    FakeNow = 1049;
    ProcessPadVibration();
    EXPECT_EQ(XInputCalls, std::vector<XInputCall>{});
    EXPECT_EQ(InputState.Pads[0].VibrationRequested, 1);
    // A clock that went back counts nothing; the last millisecond then comes from it.
    FakeNow = 900;
    // The first call finds the clock behind the last reading, adds nothing and counts from 900
    // from then on. The second finds no time passed, so the played time stays at 49.
    ProcessPadVibration();
    ProcessPadVibration();
    EXPECT_EQ(XInputCalls, std::vector<XInputCall>{});
    EXPECT_EQ(InputState.Pads[0].PlayedTime, 49);
    // 901 - 900 adds 1 to the 49 already played, which reaches the limit of 50 and stops the
    // motors.
    FakeNow = 901;
    ProcessPadVibration();
    EXPECT_EQ(XInputCalls, (std::vector<XInputCall>{{0, 0, 0}}));
    EXPECT_EQ(InputState.Pads[0].VibrationRequested, 0);
    // Only the request ends with the time limit; the power setting stays with the pad.
    EXPECT_EQ(InputState.Pads[0].VibrationPower, 10000);
}

TEST_F(Input, DeactivationStopsTheMotorsAndActivationRestartsThem)
{
    Start();
    InstallFakeXInput({0, 1, 2});
    ASSERT_EQ(InitializeJoypads(), 0);
    // Pads 1 and 3 run and pad 2 stays idle, so a call to index 1 in any of the lists below would
    // be a mistake.
    ASSERT_EQ(StartPadVibration(1, 7500, -1), 0);
    ASSERT_EQ(StartPadVibration(3, 2500, -1), 0);
    XInputCalls.clear();
    HandleActivation(0, 0);
    EXPECT_EQ(XInputCalls, (std::vector<XInputCall>{{0, 0, 0}, {2, 0, 0}}));
    XInputCalls.clear();
    HandleActivation(1, 0);
    // Each pad comes back at its own power, 7500 and 2500, without a new StartPadVibration.
    EXPECT_EQ(XInputCalls, (std::vector<XInputCall>{{0, 65535, 32767}, {2, 32767, 0}}));
    // Letting the pads go stops what still runs.
    XInputCalls.clear();
    ReleaseJoypads();
    EXPECT_EQ(XInputCalls, (std::vector<XInputCall>{{0, 0, 0}, {2, 0, 0}}));
}

// A module without the XInput functions is not used.
HMODULE WINAPI LoadKernelInstead(LPCSTR) { return LoadLibraryA("kernel32.dll"); }

TEST_F(Input, AnXInputModuleWithoutItsFunctionsIsLeftAlone)
{
    // Replaced before Start because the module is loaded during the start-up. The system DLL loads
    // without trouble but exports no XInput functions, so what fails is the lookup and not the
    // loading.
    InputApi.LoadDll = LoadKernelInstead;
    Start();
    EXPECT_EQ(InputState.XInput.Module, nullptr);
    EXPECT_EQ(InputState.XInput.GetState, nullptr);
    EXPECT_EQ(InputState.XInput.SetState, nullptr);
    // The whole log is searched for the message, so the test does not depend on which lines the
    // start-up writes around it.
    bool logged = false;
    for (const std::string &line : ReadLogLines()) {
        logged |= LogLineText(line) == u8"XInput DLL の読み込み中... 失敗、XInputは使用しません";
    }
    EXPECT_TRUE(logged);
}

//------------------------------------------------------------------------------------------------
// Pads through a fake DirectInput object
//------------------------------------------------------------------------------------------------

struct DeviceLog {
    // One list shared by a test's devices and their effects, so it also shows the order of calls
    // between different objects.
    std::vector<std::string> Calls;
    // The references of all devices and effects added together; 0 means that the library has let
    // go of every one. FakeDirectInput counts its own references separately.
    int References = 0;
};

// A force feedback effect that only writes down what is done to it. Release counts and logs but
// does not free the object: FakePadDevice owns it and deletes it in its destructor, so a call
// after the last Release still finds a live object.
class FakeEffect final : public IDirectInputEffect {
public:
    // Counts the reference that the creator receives, as a COM object starts life with one.
    FakeEffect(DeviceLog *log, const char *name) : Log(log), Name(name) { Log->References++; }
    STDMETHOD(QueryInterface)(REFIID, void **) override { return E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return ++Log->References; }
    STDMETHOD_(ULONG, Release)() override
    {
        Log->Calls.push_back(Name + " Release");
        // The result is the shared total of the log, not the count of this one effect.
        return --Log->References;
    }
    STDMETHOD(Initialize)(HINSTANCE, DWORD, REFGUID) override { return E_NOTIMPL; }
    STDMETHOD(GetEffectGuid)(LPGUID) override { return E_NOTIMPL; }
    STDMETHOD(GetParameters)(LPDIEFFECT, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(SetParameters)(LPCDIEFFECT, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(Start)(DWORD iterations, DWORD flags) override
    {
        Log->Calls.push_back(Name + " Start " + std::to_string(iterations) + " " + std::to_string(flags));
        return DI_OK;
    }
    STDMETHOD(Stop)() override
    {
        Log->Calls.push_back(Name + " Stop");
        return DI_OK;
    }
    STDMETHOD(GetEffectStatus)(LPDWORD) override { return E_NOTIMPL; }
    STDMETHOD(Download)() override { return DI_OK; }
    STDMETHOD(Unload)() override
    {
        Log->Calls.push_back(Name + " Unload");
        return DI_OK;
    }
    STDMETHOD(Escape)(LPDIEFFESCAPE) override { return E_NOTIMPL; }

private:
    DeviceLog *Log;
    std::string Name;
};

// Serves as a game pad or, under the name "Keyboard", as the system keyboard. Calls that matter to
// the tests are logged with the device's name in front. As with the effects, Release only counts,
// and FakeDirectInput owns and deletes the object.
class FakePadDevice final : public IDirectInputDevice7A {
public:
    FakePadDevice(DeviceLog *log, const char *name) : Log(log), Name(name) { Log->References++; }
    // Tests write the stick, hat and buttons here, and GetDeviceState copies them out.
    DIJOYSTATE State = {};
    STDMETHOD(QueryInterface)(REFIID, void **) override { return E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return ++Log->References; }
    STDMETHOD_(ULONG, Release)() override
    {
        Log->Calls.push_back(Name + " Release");
        return --Log->References;
    }
    STDMETHOD(GetCapabilities)(LPDIDEVCAPS) override { return E_NOTIMPL; }
    STDMETHOD(EnumObjects)(LPDIENUMDEVICEOBJECTSCALLBACKA, LPVOID, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(GetProperty)(REFGUID, LPDIPROPHEADER) override { return E_NOTIMPL; }
    STDMETHOD(SetProperty)(REFGUID property, LPCDIPROPHEADER header) override
    {
        // The property ids are small numbers standing where a GUID's address goes.
        uintptr_t id = (uintptr_t)&property;
        // 4 and 5 are the numbers behind DIPROP_RANGE and DIPROP_DEADZONE. The reference must
        // never be read as a GUID, since no memory lies at such an address.
        std::string kind = id == 4 ? "range" : id == 5 ? "deadzone" : "other";
        std::string detail;
        // Only the range carries two values, a minimum and a maximum; any other property is read
        // as a single DWORD.
        if (id == 4) {
            const DIPROPRANGE *range = (const DIPROPRANGE *)header;
            detail = std::to_string(range->lMin) + ".." + std::to_string(range->lMax);
        } else {
            detail = std::to_string(((const DIPROPDWORD *)header)->dwData);
        }
        // dwObj holds the axis offset here, so a line reads "Test Pad range 4 -1000..1000" for the
        // second axis.
        Log->Calls.push_back(Name + " " + kind + " " + std::to_string(header->dwObj) + " " + detail);
        return DI_OK;
    }
    STDMETHOD(Acquire)() override
    {
        Log->Calls.push_back(Name + " Acquire");
        return DI_OK;
    }
    STDMETHOD(Unacquire)() override
    {
        Log->Calls.push_back(Name + " Unacquire");
        return DI_OK;
    }
    STDMETHOD(GetDeviceState)(DWORD size, LPVOID data) override
    {
        // Only a request for exactly a DIJOYSTATE is served, which ties the library to the data
        // format it set.
        if (size != sizeof State) return DIERR_INVALIDPARAM;
        memcpy(data, &State, sizeof State);
        return DI_OK;
    }
    STDMETHOD(GetDeviceData)(DWORD, LPDIDEVICEOBJECTDATA, LPDWORD, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(SetDataFormat)(LPCDIDATAFORMAT format) override
    {
        Log->Calls.push_back(Name + " format " + std::to_string(format->dwDataSize) + " " +
                             std::to_string(format->dwNumObjs));
        return DI_OK;
    }
    STDMETHOD(SetEventNotification)(HANDLE event) override
    {
        // The two texts tell setting an event from taking it away, which is done with a null
        // handle.
        Log->Calls.push_back(Name + (event != nullptr ? " event" : " no event"));
        // The keyboard of these tests cannot notify.
        return Name == "Keyboard" && event != nullptr ? DIERR_GENERIC : DI_OK;
    }
    STDMETHOD(SetCooperativeLevel)(HWND window, DWORD flags) override
    {
        // The line ends in " other" only when the window is not the library's own, so a wrong
        // window breaks the comparison in the tests.
        Log->Calls.push_back(Name + " level " + std::to_string(flags) + (window == GetLibraryWindow() ? "" : " other"));
        return DI_OK;
    }
    STDMETHOD(GetObjectInfo)(LPDIDEVICEOBJECTINSTANCEA, DWORD, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(GetDeviceInfo)(LPDIDEVICEINSTANCEA instance) override
    {
        // DirectInput wants the structure's size filled in by the caller, and the fake holds the
        // library to it.
        if (instance->dwSize != sizeof *instance) return DIERR_INVALIDPARAM;
        strcpy(instance->tszInstanceName, Name.c_str());
        strcpy(instance->tszProductName, (Name + " product").c_str());
        return DI_OK;
    }
    STDMETHOD(RunControlPanel)(HWND, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(Initialize)(HINSTANCE, DWORD, REFGUID) override { return E_NOTIMPL; }
    STDMETHOD(CreateEffect)(REFGUID guid, LPCDIEFFECT effect, LPDIRECTINPUTEFFECT *out, LPUNKNOWN) override
    {
        // Any effect other than the sine is logged as constant, so a third kind would need its own
        // case here.
        bool sine = IsEqualGUID(guid, GUID_Sine);
        Log->Calls.push_back(Name + (sine ? " sine" : " constant") + " axes " + std::to_string(effect->cAxes));
        *out = new FakeEffect(Log, sine ? "sine" : "constant");
        // Kept so that the destructor can delete it, since Release does not.
        Effects.push_back((FakeEffect *)*out);
        return DI_OK;
    }
    STDMETHOD(EnumEffects)(LPDIENUMEFFECTSCALLBACKA, LPVOID, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(GetEffectInfo)(LPDIEFFECTINFOA, REFGUID) override { return E_NOTIMPL; }
    STDMETHOD(GetForceFeedbackState)(LPDWORD) override { return E_NOTIMPL; }
    STDMETHOD(SendForceFeedbackCommand)(DWORD) override { return E_NOTIMPL; }
    STDMETHOD(EnumCreatedEffectObjects)(LPDIENUMCREATEDEFFECTOBJECTSCALLBACK, LPVOID, DWORD) override
    {
        return E_NOTIMPL;
    }
    STDMETHOD(Escape)(LPDIEFFESCAPE) override { return E_NOTIMPL; }
    // DI_NOEFFECT is a success code; it says that the device needs no polling.
    STDMETHOD(Poll)() override { return DI_NOEFFECT; }
    STDMETHOD(SendDeviceData)(DWORD, LPCDIDEVICEOBJECTDATA, LPDWORD, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(EnumEffectsInFile)(LPCSTR, LPDIENUMEFFECTSINFILECALLBACK, LPVOID, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(WriteEffectToFile)(LPCSTR, DWORD, LPDIFILEEFFECT, DWORD) override { return E_NOTIMPL; }
    ~FakePadDevice()
    {
        // Freeing happens here and not in Release, so the device has to outlive every use the
        // library makes of its effects.
        for (FakeEffect *effect : Effects) delete effect;
    }

private:
    DeviceLog *Log;
    std::string Name;
    std::vector<FakeEffect *> Effects;
};

// Enumerates its controllers in order; each instance guid's first field is the index.
class FakeDirectInput final : public IDirectInput7A {
public:
    FakeDirectInput(DeviceLog *log, std::vector<std::string> names) : Log(log), Names(names) {}
    // In the order of creation, so a test can reach a pad's State after the library has made the
    // device.
    std::vector<FakePadDevice *> Devices;
    // The arguments of the last EnumDevices call, kept for the tests to check.
    DWORD EnumeratedType = 0, EnumeratedFlags = 0;
    // Starts at 1 for the reference that creating the object hands to the library.
    int References = 1;
    STDMETHOD(QueryInterface)(REFIID, void **) override { return E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return ++References; }
    STDMETHOD_(ULONG, Release)() override { return --References; }
    STDMETHOD(CreateDevice)(REFGUID, LPDIRECTINPUTDEVICEA *, LPUNKNOWN) override { return E_NOTIMPL; }
    STDMETHOD(EnumDevices)(DWORD type, LPDIENUMDEVICESCALLBACKA callback, LPVOID value, DWORD flags) override
    {
        EnumeratedType = type;
        EnumeratedFlags = flags;
        for (size_t i = 0; i < Names.size(); i++) {
            DIDEVICEINSTANCEA instance = {};
            instance.dwSize = sizeof instance;
            // CreateDeviceEx reads this field back as an index into Names, which is how a device
            // found here becomes the right fake pad.
            instance.guidInstance.Data1 = (unsigned long)i;
            strcpy(instance.tszInstanceName, Names[i].c_str());
            // The callback can end the enumeration early, as it does once the library has all the
            // pads it can hold.
            if (callback(&instance, value) != DIENUM_CONTINUE) break;
        }
        return DI_OK;
    }
    STDMETHOD(GetDeviceStatus)(REFGUID) override { return DI_OK; }
    STDMETHOD(RunControlPanel)(HWND, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(Initialize)(HINSTANCE, DWORD) override { return DI_OK; }
    STDMETHOD(FindDevice)(REFGUID, LPCSTR, LPGUID) override { return E_NOTIMPL; }
    STDMETHOD(CreateDeviceEx)(REFGUID guid, REFIID iid, LPVOID *out, LPUNKNOWN) override
    {
        // The keyboard is recognised first, then Data1 is taken as an index. Any other device,
        // such as the system mouse with its large Data1, gets no name and is refused below.
        const char *name = IsEqualGUID(guid, GUID_SysKeyboard) ? "Keyboard"
                           : guid.Data1 < Names.size()          ? Names[guid.Data1].c_str()
                                                                : nullptr;
        if (!IsEqualIID(iid, IID_IDirectInputDevice7A) || name == nullptr) return DIERR_DEVICENOTREG;
        FakePadDevice *device = new FakePadDevice(Log, name);
        Devices.push_back(device);
        *out = device;
        return DI_OK;
    }
    ~FakeDirectInput()
    {
        // Each device deletes its own effects in turn, so this frees everything the fake has
        // created.
        for (FakePadDevice *device : Devices) delete device;
    }

private:
    DeviceLog *Log;
    std::vector<std::string> Names;
};

// Swaps the library's DirectInput object for a fake one for the test's length.
class FakeDirectInputInstalled {
public:
    // Declare it after the log and the fake. C++ destroys locals in reverse order, so the
    // destructor's ReleaseJoypads then still finds the fake devices alive and the log able to take
    // their calls.
    explicit FakeDirectInputInstalled(FakeDirectInput *fake)
    {
        // Pads found during Start belong to the real DirectInput object and have to be released
        // before it is swapped out.
        ReleaseJoypads();
        Saved = InputState.DirectInput;
        SavedEight = InputState.DirectInput8;
        InputState.DirectInput = (IDirectInput7A *)fake;
        // The fake offers the DirectInput 7 interface, so the library must not treat it as version
        // 8.
        InputState.DirectInput8 = 0;
    }
    ~FakeDirectInputInstalled()
    {
        // The fake's pads go first, while the fake is still installed; only then does the library
        // get its own object back for the shut-down.
        ReleaseJoypads();
        InputState.DirectInput = Saved;
        InputState.DirectInput8 = SavedEight;
    }

private:
    void *Saved;
    int SavedEight;
};

// Hands over the calls so far and empties the list, so each check sees only what happened since
// the one before.
std::vector<std::string> TakeCalls(DeviceLog &log)
{
    std::vector<std::string> calls = log.Calls;
    log.Calls.clear();
    return calls;
}

TEST_F(Input, AnXbox360ControllerIsRegisteredOnceThroughXInput)
{
    Start();
    // The same two controllers appear in both rounds. In the first, XInput already serves the Xbox
    // 360 one; in the second nothing answers there, and DirectInput has to take it.
    for (bool xinputPad : {true, false}) {
        DeviceLog log;
        FakeDirectInput fake(&log, {"Controller (XBOX 360 For Windows)", "Test Pad"});
        FakeDirectInputInstalled installed(&fake);
        InstallFakeXInput(xinputPad ? std::set<DWORD>{0} : std::set<DWORD>{});
        ASSERT_EQ(InitializeJoypads(), 0);
        // 4 is DIDEVTYPE_JOYSTICK, the DirectInput 7 class for game controllers.
        EXPECT_EQ(fake.EnumeratedType, 4u);
        EXPECT_EQ(fake.EnumeratedFlags, (DWORD)DIEDFL_ATTACHEDONLY);
        ASSERT_EQ(GetPadCount(), 2) << xinputPad;
        // An index of -1 marks a pad that is read through DirectInput.
        EXPECT_EQ(InputState.Pads[0].XInputIndex, xinputPad ? 0 : -1);
        EXPECT_STREQ(InputState.Pads[1].InstanceName, "Test Pad");
        EXPECT_STREQ(InputState.Pads[1].ProductName, "Test Pad product");
        // Both devices are created in either round; in the first one the Xbox 360 device is
        // released again without being set up.
        EXPECT_EQ(fake.Devices.size(), 2u);
        // The controller XInput serves was let go at once; the other pad is set up in full.
        std::vector<std::string> setUp = {"Test Pad format 80 44", "Test Pad level 5"};
        // The six axes of DIJOYSTATE are four-byte values at its start, so their offsets are 0, 4,
        // 8, 12, 16 and 20.
        for (int axis = 0; axis < 6; axis++) {
            setUp.push_back("Test Pad range " + std::to_string(axis * 4) + " -1000..1000");
        }
        // A loop of its own, because the calls are compared in order and all ranges come before
        // the first dead zone. DirectInput counts dead zones in ten-thousandths, so 3499 is just
        // under 35 percent.
        for (int axis = 0; axis < 6; axis++) {
            setUp.push_back("Test Pad deadzone " + std::to_string(axis * 4) + " 3499");
        }
        for (const char *step : {"Test Pad sine axes 2", "Test Pad constant axes 2", "Test Pad event",
                                 "Test Pad Acquire"}) {
            setUp.push_back(step);
        }
        std::vector<std::string> calls = TakeCalls(log);
        if (xinputPad) {
            setUp.insert(setUp.begin(), "Controller (XBOX 360 For Windows) Release");
            EXPECT_EQ(calls, setUp);
            EXPECT_EQ(log.References, 3);    // the pad and its two effects
        } else {
            // The Xbox 360 controller is set up first here, so only the tail of the list is
            // compared, which belongs to the second pad.
            EXPECT_EQ(std::vector<std::string>(calls.end() - (long)setUp.size(), calls.end()), setUp);
            // Two pads, each with its device and two effects.
            EXPECT_EQ(log.References, 6);
        }
        ReleaseJoypads();
        EXPECT_EQ(log.References, 0);
    }
}

TEST_F(Input, DirectInputPadsVibrateThroughTheirEffectsAndFollowActivation)
{
    Start();
    DeviceLog log;
    FakeDirectInput fake(&log, {"Test Pad"});
    FakeDirectInputInstalled installed(&fake);
    InstallFakeXInput({});
    ASSERT_EQ(InitializeJoypads(), 0);
    ASSERT_EQ(GetPadCount(), 1);
    // Drops the set-up calls, which another test checks.
    TakeCalls(log);

    ASSERT_EQ(StartPadVibration(1, 7500, -1), 0);
    // 7500 lies in the upper half of the range, so both effects start, each for one iteration and
    // with no flags.
    EXPECT_EQ(TakeCalls(log), (std::vector<std::string>{"constant Start 1 0", "sine Start 1 0"}));
    ASSERT_EQ(StartPadVibration(1, 2500, -1), 0);
    // 2500 needs only the constant force. The sine stops, and the constant force runs on without
    // being started again.
    EXPECT_EQ(TakeCalls(log), (std::vector<std::string>{"sine Stop"}));
    ProcessWindowMessages();
    EXPECT_EQ(TakeCalls(log), std::vector<std::string>{});

    HandleActivation(0, 0);
    // DirectInput refuses a new cooperative level while a device is acquired, so the level changes
    // between Unacquire and Acquire. 10 is non-exclusive and background, for a program that is not
    // in front.
    EXPECT_EQ(TakeCalls(log), (std::vector<std::string>{"Test Pad Unacquire", "Test Pad level 10", "Test Pad Acquire",
                                                        "constant Stop"}));
    HandleActivation(1, 0);
    // 5 is exclusive and foreground, and force feedback needs exclusive access. Only the constant
    // force restarts, because the power is still 2500.
    EXPECT_EQ(TakeCalls(log), (std::vector<std::string>{"Test Pad Unacquire", "Test Pad level 5", "Test Pad Acquire",
                                                        "constant Start 1 0"}));
    HaltPadVibration(1);
    EXPECT_EQ(TakeCalls(log), (std::vector<std::string>{"constant Stop"}));

    // The state: the stick to the right, the hat down, buttons 0 and 27.
    fake.Devices[0]->State.lX = 1000;
    // Hat angles are in hundredths of a degree clockwise from up, so 18000 is 180 degrees,
    // straight down.
    fake.Devices[0]->State.rgdwPOV[0] = 18000;
    fake.Devices[0]->State.rgbButtons[0] = 0x80;
    fake.Devices[0]->State.rgbButtons[27] = 0x80;
    // Pressed as well, but it must not show in the result: button 0 is bit 4, so button 27 takes
    // bit 31, the last one, and button 28 has no bit left.
    fake.Devices[0]->State.rgbButtons[28] = 0x80;
    EXPECT_EQ(GetPadInputState(1), QV_PAD_RIGHT | QV_PAD_DOWN | QV_PAD_BUTTON(0) | QV_PAD_BUTTON(27));
    EXPECT_EQ(InputState.Pads[0].State.lX, 1000);

    ReleaseJoypads();
    std::vector<std::string> released = TakeCalls(log);
    // Only the presence of each step is checked, not the order in which they come.
    for (const char *step : {"constant Unload", "sine Unload", "constant Release", "sine Release", "Test Pad Unacquire",
                             "Test Pad Release"}) {
        EXPECT_NE(std::find(released.begin(), released.end(), step), released.end()) << step;
    }
    EXPECT_EQ(log.References, 0);
}

TEST_F(Input, SixteenPadsAtMost)
{
    Start();
    std::vector<std::string> names;
    // Twenty names and four XInput controllers make 24 candidates for 16 places.
    for (int i = 0; i < 20; i++) names.push_back("Pad " + std::to_string(i));
    DeviceLog log;
    FakeDirectInput fake(&log, names);
    FakeDirectInputInstalled installed(&fake);
    InstallFakeXInput({0, 1, 2, 3});
    ASSERT_EQ(InitializeJoypads(), 0);
    EXPECT_EQ(GetPadCount(), 16);
    // XInput takes four places and leaves twelve, and no thirteenth device is even created.
    EXPECT_EQ(fake.Devices.size(), 12u);
    // The first four places are XInput's, so the last one, index 15, holds name number 15 - 4 =
    // 11.
    EXPECT_STREQ(InputState.Pads[15].InstanceName, "Pad 11");
    EXPECT_EQ(StartPadVibration(16, 5000, -1), 0);
    EXPECT_EQ(StartPadVibration(17, 5000, -1), -1);
    ReleaseJoypads();
    EXPECT_EQ(log.References, 0);
}

// A keyboard whose notification cannot be set up fails the start-up and leaves nothing behind.
DeviceLog *StartUpLog;
// A global because the creating function below has a fixed signature with no room for the test's
// object.
FakeDirectInput *StartUpDirectInput;
// Offers the DirectInput 7 class only. No reference is added on the way out, since the fake's
// count already starts at 1 for its receiver.
HRESULT CreateFakeDirectInput(REFCLSID clsid, REFIID, void **object)
{
    if (!IsEqualCLSID(clsid, CLSID_DirectInput)) return REGDB_E_CLASSNOTREG;
    *object = (IDirectInput7A *)StartUpDirectInput;
    return S_OK;
}

TEST_F(Input, AKeyboardThatCannotNotifyFailsTheStartUpAndLeavesNothing)
{
    DeviceLog log;
    FakeDirectInput fake(&log, {"Test Pad"});
    StartUpLog = &log;
    StartUpDirectInput = &fake;
    InputApi.CreateInstance = CreateFakeDirectInput;
    // Set before the start-up so that it takes the DirectInput keyboard path, on which the fake
    // keyboard refuses its event.
    SetDirectInputKeyboardOnNewSystems(1);
    EXPECT_EQ(InitializeLibrary(), -1);
    EXPECT_EQ(InputState.DirectInput, nullptr);
    EXPECT_EQ(InputState.Keyboard, nullptr);
    EXPECT_EQ(InputState.KeyboardEvent, nullptr);
    EXPECT_EQ(InputState.PadCount, 0);
    // The fake keyboard had been created by then, so 0 shows that the failed start-up released it
    // again.
    EXPECT_EQ(log.References, 0);
    EXPECT_EQ(fake.References, 0);
    bool logged = false;
    for (const std::string &line : ReadLogLines()) {
        logged |= LogLineText(line) == u8"キーボードデバイスの初期化... キーボードイベントのセットアップが失敗しました";
    }
    EXPECT_TRUE(logged);
    // The next start-up begins afresh.
    InputApi = {};
    fake.References = 1;
    // InputApi is back to the real functions, so this start-up uses the system's DirectInput and
    // finds a keyboard that can notify.
    EXPECT_EQ(InitializeLibrary(), 0);
    EXPECT_NE(InputState.Keyboard, nullptr);
}

TEST_F(Input, MouseButtonsThroughDirectInputAndTheSystem)
{
    for (int noDirectInput : {0, 1}) {
        SetNoDirectInputFlag(noDirectInput);
        Start();
        // The mouse device exists only when DirectInput is in use; in the other round the buttons
        // come from the system.
        EXPECT_EQ(InputState.Mouse != nullptr, noDirectInput == 0);
        POINT origin = {100, 100};
        ClientToScreen(GetLibraryWindow(), &origin);
        // Puts the cursor inside the client area, so the clicks go to the library's window.
        SetCursorPos(origin.x, origin.y);
        struct {
            DWORD down, up;
            int button;
        } buttons[] = {{MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, QV_MOUSE_LEFT},
                       {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, QV_MOUSE_RIGHT},
                       {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, QV_MOUSE_MIDDLE}};
        for (const auto &b : buttons) {
            for (bool up : {false, true}) {
                INPUT input = {};
                input.type = INPUT_MOUSE;
                input.mi.dwFlags = up ? b.up : b.down;
                ASSERT_EQ(SendInput(1, &input, sizeof input), 1u);
                // seen starts at a value that no button state has, so the loop reads at least once
                // even when 0 is expected.
                int expected = up ? 0 : b.button, seen = -1;
                for (int i = 0; i < 200 && seen != expected; i++) {
                    ProcessWindowMessages();
                    // The answer is dropped; a key query brings the input state up to date once
                    // the tick has moved on.
                    IsKeyDown(0);
                    seen = GetMouseButtons();
                    if (seen != expected) Sleep(10);
                }
                EXPECT_EQ(seen, expected) << noDirectInput << " " << b.button << " " << up;
            }
        }
        TerminateLibrary();
    }
}

TEST_F(Input, WithoutForceFeedbackADirectInputPadCannotVibrate)
{
    SetNoForceFeedbackFlag(1);
    Start();
    DeviceLog log;
    FakeDirectInput fake(&log, {"Test Pad"});
    FakeDirectInputInstalled installed(&fake);
    InstallFakeXInput({});
    ASSERT_EQ(InitializeJoypads(), 0);
    ASSERT_EQ(GetPadCount(), 1);
    // The pad is still registered and counted; only its effects are missing.
    EXPECT_EQ(InputState.Pads[0].Sine, nullptr);
    EXPECT_EQ(InputState.Pads[0].ConstantForce, nullptr);
    // The pad number and the power are both valid, so the refusal comes from the missing effects.
    EXPECT_EQ(StartPadVibration(1, 5000, -1), -1);
}

//------------------------------------------------------------------------------------------------
// Without DirectInput, the mouse and the cursor
//------------------------------------------------------------------------------------------------

TEST_F(Input, WithoutDirectInputTheSystemsKeyStateServes)
{
    SetNoDirectInputFlag(1);
    Start();
    EXPECT_EQ(InputState.DirectInput, INPUT_NO_DIRECTINPUT);
    // With DirectInput switched off the pad set-up is refused as a whole.
    EXPECT_EQ(InitializeJoypads(), -1);
    SendKey(VK_RETURN, 0x1C, false);
    // The system has one virtual key for both Enter keys, so a single press sets both codes.
    EXPECT_EQ(WaitForCodes({0x1C, 0x9C}), (std::set<int>{0x1C, 0x9C}));
    SendKey(VK_RETURN, 0x1C, true);
    EXPECT_EQ(WaitForCodes({}), std::set<int>{});
    // Ended here and not left to TearDown, because the line looked for below is written during the
    // shut-down.
    TerminateLibrary();
    bool logged = false;
    for (const std::string &line : ReadLogLines()) logged |= LogLineText(line) == u8"入力関連の終了処理... 完了";
    EXPECT_TRUE(logged);
}

TEST_F(Input, TheMousePositionIsInDrawingCoordinates)
{
    for (double rate : {1.0, 1.5}) {
        SetWindowSizeRate(rate, rate);
        Start();
        POINT origin = {0, 0};
        ClientToScreen(GetLibraryWindow(), &origin);
        // All coordinates are even, so times 1.5 they stay whole and divide back exactly: 300, 150
        // becomes 450, 225 and returns as 300, 150. The last point lies above and to the left of
        // the client area and has to come back negative, not clamped to 0.
        struct {
            int x, y;
        } points[] = {{0, 0}, {300, 150}, {2, 300}, {-10, -4}};
        for (const auto &p : points) {
            int screenX = origin.x + (int)(p.x * rate), screenY = origin.y + (int)(p.y * rate);
            ASSERT_TRUE(SetCursorPos(screenX, screenY));
            // Values that none of the points has, so a call that writes nothing is noticed.
            int x = -99, y = -99;
            EXPECT_EQ(GetMousePosition(&x, &y), 0);
            EXPECT_EQ(x, (int)((screenX - origin.x) / rate)) << rate;
            EXPECT_EQ(y, (int)((screenY - origin.y) / rate)) << rate;
            EXPECT_EQ(x, p.x) << rate;
            EXPECT_EQ(y, p.y) << rate;
        }
        EXPECT_EQ(GetMousePosition(nullptr, nullptr), 0);
        TerminateLibrary();
    }
}

// ShowCursor returns the count after its change, so one more than the result of hiding is the
// count before it, and the second call puts that back. From 0, hiding returns -1, and the result
// is 0. The cursor shows while the count is 0 or more.
int ShowCount(void)
{
    int count = ShowCursor(FALSE) + 1;
    ShowCursor(TRUE);
    return count;
}

TEST_F(Input, TheCursorShowsAndHides)
{
    Start();
    EXPECT_EQ(SetCursorVisible(0), 0);
    EXPECT_LT(ShowCount(), 0);
    // -1 applies the current setting again without changing it, so the cursor stays hidden.
    EXPECT_EQ(SetCursorVisible(-1), 0);
    EXPECT_LT(ShowCount(), 0);
    EXPECT_EQ(SetCursorVisible(1), 0);
    EXPECT_GE(ShowCount(), 0);
    // Re-applying brings back a count someone else changed.
    ShowCursor(FALSE);
    // Two hides bring a count of 0 down to -2, so the next call has to raise it by more than one
    // step.
    ShowCursor(FALSE);
    EXPECT_EQ(SetCursorVisible(-1), 0);
    EXPECT_GE(ShowCount(), 0);
}

} // namespace
