// QvInput: the keyboard, the mouse and the joypads.
//
// Owns the DirectInput object and devices, the key table, the pad records and their vibration, the
// key assignment table, the input settings and the replaceable table of the system functions input
// goes through. Uses DirectInput 7 or 8 through COM (QvSystemApi), XInput loaded by name, the
// winmm joystick functions (the system API table), the window's state, size rates and cursor
// display setting (QvWindow), the library's state and message pump (QvLibrary), the OS version
// code (QvSystemInfo), the platform-free tables (QvInputTables) and the log.
#include "QvInput.h"

#include <cstring>

#include "../QvLib.h"
#include "../QvLog.h"
#include "QvLibrary.h"
#include "QvSystemApi.h"
#include "QvSystemInfo.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

#define COOPERATIVE_BACKGROUND (DISCL_NONEXCLUSIVE | DISCL_BACKGROUND)    // 10
// Level 5 is 1 plus 4. DirectInput plays force feedback only on a device held exclusively, so pads
// take this level while the window is active; RefreshInputAcquire moves them to the background
// level when it is not.
#define COOPERATIVE_FOREGROUND (DISCL_EXCLUSIVE | DISCL_FOREGROUND)      // 5
#define GAME_CONTROLLER_DEVICE_TYPE 4     // DIDEVTYPE_JOYSTICK of version 7, DI8DEVCLASS_GAMECTRL of 8
// SetAxisProperties scales the axes to -1000..1000 and ReadDirectInputPad passes the same number
// on as the full deflection, so both uses must change together.
#define AXIS_RANGE 1000
// With the range above, a stick moved less than about 350 of 1000 units from the centre is
// reported as centred by DirectInput itself. The pad's own DeadZone is applied afterwards, when
// the direction bits are made.
#define AXIS_DEAD_ZONE 3499               // of 10000
#define XINPUT_USER_LIMIT 4
#define XINPUT_AXIS_RANGE 32767
#define WINMM_AXIS_CENTRE 32768
#define XINPUT_CONTROLLER_NAME "Controller (XBOX 360 For Windows)"

// Kept apart from InputState, which InitializeInput clears: the settings survive a stop and a new
// start.
INPUT_SETTINGS InputSettings;
INPUT_API InputApi;
// DirectInput has three states here: null before start-up, INPUT_NO_DIRECTINPUT when input runs
// without it, or a real object. A test against null therefore asks whether input has started, not
// whether there is an object to call.
INPUT_STATE InputState;
KEY_ASSIGNMENT_TABLE KeyAssignment;

// The cursor's visibility as last applied; -1 before the first application.
static int CursorShown = -1;

// Tried from first to last. The first one that loads ends the search, even if it then turns out to
// lack a needed function.
static const char *const XInputDllNames[] = {"xinput1_4.dll", "xinput1_3.dll", "xinput9_1_0.dll"};

// The six axes of DIJOYSTATE by offset: X, Y, Z, Rx, Ry, Rz.
static const DWORD AxisOffsets[6] = {0, 4, 8, 12, 16, 20};

//------------------------------------------------------------------------------------------------
// Internal functions: the system functions and the DirectInput object
//------------------------------------------------------------------------------------------------

static HRESULT CreateInstanceOnMainThread(REFCLSID clsid, REFIID iid, void **object)
{
    return CreateComInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object, 0);
}

// Both clocks count milliseconds in 32 bits and wrap round, which the callers have to allow for.
static DWORD WINAPI ReadSystemTime(void)
{
    return SystemApi.Winmm.timeGetTime != nullptr ? SystemApi.Winmm.timeGetTime() : GetTickCount();
}

// Fills the empty entries only, so a replacement stored earlier stays in place. That also makes
// repeated calls harmless, and ReadTime makes one on every reading.
static void FillInputApi(void)
{
    if (InputApi.CreateInstance == nullptr) InputApi.CreateInstance = CreateInstanceOnMainThread;
    if (InputApi.LoadDll == nullptr) InputApi.LoadDll = LoadLibraryA;
    if (InputApi.ReadKeyboardState == nullptr) InputApi.ReadKeyboardState = GetKeyboardState;
    if (InputApi.ReadTime == nullptr) InputApi.ReadTime = ReadSystemTime;
}

static DWORD ReadTime(void)
{
    FillInputApi();
    return InputApi.ReadTime();
}

// Tells a real object from both null and the INPUT_NO_DIRECTINPUT marker. Code that calls through
// the pointer must ask this first, because the marker is not null and yet cannot be called.
static int HasDirectInputObject(void)
{
    return InputState.DirectInput != nullptr && InputState.DirectInput != INPUT_NO_DIRECTINPUT;
}

static IDirectInput7A *DirectInput7(void) { return (IDirectInput7A *)InputState.DirectInput; }
static IDirectInput8A *DirectInput8(void) { return (IDirectInput8A *)InputState.DirectInput; }

// Release goes through the interface of the version that was created, so the version flag is
// cleared after the call. The marker is left alone, and a second call finds null and does nothing.
static void ReleaseDirectInputObject(void)
{
    if (!HasDirectInputObject()) return;
    if (InputState.DirectInput8) DirectInput8()->Release();
    else DirectInput7()->Release();
    InputState.DirectInput = nullptr;
    InputState.DirectInput8 = 0;
}

// A version 8 device is used through the methods it shares with version 7, in the same places.
static HRESULT CreateInputDevice(REFGUID guid, IDirectInputDevice7A **device)
{
    *device = nullptr;
    if (InputState.DirectInput8) {
        IDirectInputDevice8A *device8 = nullptr;
        HRESULT result = DirectInput8()->CreateDevice(guid, &device8, nullptr);
        *device = (IDirectInputDevice7A *)device8;
        return result;
    }
    // Version 7's plain CreateDevice would give the older device interface, without the polling
    // and effect methods used on pads; CreateDeviceEx names the wanted interface.
    return DirectInput7()->CreateDeviceEx(guid, IID_IDirectInputDevice7A, (void **)device, nullptr);
}

// Accepts a pointer that is already null and leaves null behind, so clean-up paths can call it
// without knowing how far the set-up came.
template <typename T> static void ReleaseInterface(T **object)
{
    if (*object != nullptr) (*object)->Release();
    *object = nullptr;
}

static void CloseEvent(HANDLE *event)
{
    if (*event != nullptr) CloseHandle(*event);
    *event = nullptr;
}

//------------------------------------------------------------------------------------------------
// Internal functions: start-up
//------------------------------------------------------------------------------------------------

// A module that lacks either function is no XInput to use.
static void LoadXInput(void)
{
    WriteLog("XInput DLL の読み込み中... ");
    HMODULE module = nullptr;
    for (const char *name : XInputDllNames) {
        if ((module = InputApi.LoadDll(name)) != nullptr) break;
    }
    XINPUT_GET_STATE getState = nullptr;
    XINPUT_SET_STATE setState = nullptr;
    if (module != nullptr) {
        // The step through a plain function pointer type keeps compilers from warning about a cast
        // between unrelated function types.
        getState = (XINPUT_GET_STATE)(void (*)(void))GetProcAddress(module, "XInputGetState");
        setState = (XINPUT_SET_STATE)(void (*)(void))GetProcAddress(module, "XInputSetState");
    }
    if (getState == nullptr || setState == nullptr) {
        if (module != nullptr) FreeLibrary(module);
        WriteLog("失敗、XInputは使用しません\n");
        return;
    }
    WriteLog("成功\n");
    // Stored only with both functions found, so the readers and the motor code can each test the
    // one pointer they use.
    InputState.XInput = {module, getState, setState};
}

// One DirectInput version: the object, then its Initialize. 0 with the object stored, or -1.
static int TryDirectInput(REFCLSID clsid, REFIID iid, DWORD version, int eight)
{
    void *object = nullptr;
    HRESULT result = InputApi.CreateInstance(clsid, iid, &object);
    // A success code without an object counts as a failure too; the calls below would otherwise go
    // through null.
    if (FAILED(result) || object == nullptr) {
        if (eight) {
            WriteLog("取得に失敗。");
        } else {
            WriteLog("取得に失敗。\n");
            WriteLogFormat("エラーコード 0x%x", (unsigned int)result);
        }
        return -1;
    }
    WriteLog("成功\n");
    IncreaseLogIndent();
    WriteLog("引き続き初期化処理... ");
    HINSTANCE module = GetModuleHandleA(nullptr);
    // An object made through COM creation must be given the module and version by Initialize
    // before its other methods work.
    result = eight ? ((IDirectInput8A *)object)->Initialize(module, version)
                   : ((IDirectInput7A *)object)->Initialize(module, version);
    if (FAILED(result)) {
        WriteLog("初期化に失敗。");
        // The object is not yet in InputState, so no other clean-up would find it: it has to be
        // released here.
        if (eight) ((IDirectInput8A *)object)->Release();
        else ((IDirectInput7A *)object)->Release();
        DecreaseLogIndent();
        return -1;
    }
    WriteLog("初期化成功\n");
    // Stored last, so the rest of the code does not meet an object whose Initialize failed.
    InputState.DirectInput = object;
    InputState.DirectInput8 = eight;
    return 0;
}

// Version 7 first, then 8. If both fail, the setting itself is switched on: later starts go
// straight to the multimedia joysticks until SetNoDirectInputFlag(0) is called.
static int CreateDirectInputObject(void)
{
    WriteLog("DirectInput7 の取得中... ");
    if (TryDirectInput(CLSID_DirectInput, IID_IDirectInput7A, 0x0700, 0) == 0) return 0;
    WriteLog("DirectInput8 の取得を試みます...");
    if (TryDirectInput(CLSID_DirectInput8, IID_IDirectInput8A, 0x0800, 1) == 0) return 0;
    WriteLog("DirectInput を使用しません。\n");
    InputSettings.NoDirectInput = 1;
    return -1;
}

// Not fatal: without the device the mouse is read through the system.
static void CreateMouseDevice(void)
{
    WriteLog("マウスデバイスの初期化... ");
    IDirectInputDevice7A *mouse = nullptr;
    // The conditions run from left to right and stop at the first failure, so the format and the
    // level are set only on a device that exists.
    if (FAILED(CreateInputDevice(GUID_SysMouse, &mouse)) || mouse == nullptr ||
        FAILED(mouse->SetDataFormat(&c_dfDIMouse2)) ||
        FAILED(mouse->SetCooperativeLevel(Library.MainWindow, COOPERATIVE_BACKGROUND))) {
        ReleaseInterface(&mouse);
        WriteLog("マウスデバイスの取得に失敗しました\n");
        return;
    }
    // The mouse is not acquired here. The first read fails for that reason, and
    // ReadDirectInputMouseButtons then acquires it and reads again.
    InputState.Mouse = mouse;
    WriteLog("初期化成功\n");
}

// The device must be unacquired before its notification can be taken away, and the event is closed
// last, when the device no longer refers to it. Works for a half-made keyboard and for none at
// all.
static void ReleaseKeyboardDevice(void)
{
    if (InputState.Keyboard != nullptr) {
        InputState.Keyboard->Unacquire();
        InputState.Keyboard->SetEventNotification(nullptr);
    }
    ReleaseInterface(&InputState.Keyboard);
    CloseEvent(&InputState.KeyboardEvent);
}

// Sets one DWORD property. The object is 0 with DIPH_DEVICE for the whole device, as for the
// keyboard's buffer size, or an axis offset with DIPH_BYOFFSET, as for the pads' dead zones. The
// outcome comes back through the last parameter.
static void SetDeviceDword(IDirectInputDevice7A *device, REFGUID property, DWORD object, DWORD how, DWORD value,
                           HRESULT *result)
{
    DIPROPDWORD dword = {};
    dword.diph.dwSize = sizeof dword;
    dword.diph.dwHeaderSize = sizeof dword.diph;
    dword.diph.dwObj = object;
    dword.diph.dwHow = how;
    dword.dwData = value;
    *result = device->SetProperty(property, &dword.diph);
}

// DI_POLLEDDEVICE is a success as well: the device signals its event only when polled, and
// ReadDirectInputPad polls before it reads.
static int IsNotifyResultGood(HRESULT result) { return result == DI_OK || result == DI_POLLEDDEVICE; }

// 0, or -1 when the notification cannot be set up; the other failures end the program.
static int CreateKeyboardDevice(void)
{
    WriteLog("キーボードデバイスの初期化... ");
    IDirectInputDevice7A *keyboard = nullptr;
    if (FAILED(CreateInputDevice(GUID_SysKeyboard, &keyboard)) || keyboard == nullptr) {
        EndWithMessage("キーボードデバイスの取得に失敗しました");
    }
    // Stored before the remaining steps, so that ReleaseInputDevices finds the half-made device
    // when this function returns -1.
    InputState.Keyboard = keyboard;
    if (FAILED(keyboard->SetDataFormat(&c_dfDIKeyboard))) {
        EndWithMessage("キーボードデバイスのデータ形式の設定に失敗しました");
    }
    if (FAILED(keyboard->SetCooperativeLevel(Library.MainWindow, COOPERATIVE_BACKGROUND))) {
        EndWithMessage("キーボードデバイスの協調レベルの設定に失敗しました");
    }
    HRESULT result;
    SetDeviceDword(keyboard, DIPROP_BUFFERSIZE, 0, DIPH_DEVICE, KEYBOARD_BUFFER_SIZE, &result);
    if (FAILED(result)) WriteLog("キーボードのプロパティ設定に失敗しました\n");
    // A manual-reset event: testing it in UpdateDirectInputKeyboard does not clear it. It stays
    // signalled until the keys have really been read.
    InputState.KeyboardEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE event = InputState.KeyboardEvent;
    if (event == nullptr || !IsNotifyResultGood(keyboard->SetEventNotification(event))) {
        WriteLog("キーボードイベントのセットアップが失敗しました\n");
        return -1;
    }
    // Acquire gets a second try before the failure is taken as final.
    if (FAILED(keyboard->Acquire()) && FAILED(keyboard->Acquire())) {
        ReleaseKeyboardDevice();
        EndWithMessage("キーボードデバイスの取得に失敗しました");
    }
    // The time is not taken here: a query in the same millisecond still reads the keys.
    WriteLog("初期化成功\n");
    return 0;
}

// Zero is a valid XInput index and a valid time limit, so both get -1 for "none". The record is
// overwritten without releasing what it points to: the device, the effects and the event must be
// gone, or owned elsewhere, beforehand.
static void ClearPadRecord(JOYPAD_RECORD *pad)
{
    *pad = {};
    pad->XInputIndex = -1;
    pad->VibrationPower = JOYPAD_DEFAULT_POWER;
    pad->PlayTimeLimit = -1;
    pad->DeadZone = JOYPAD_DEAD_ZONE;
}

// Without DirectInput: the multimedia joysticks, numbered as the system numbers them.
static void FindWinmmJoysticks(void)
{
    IncreaseLogIndent();
    InputState.PadCount = 0;
    // The search ends at the first number that does not answer, so a pad's place in the table
    // equals its joystick number. ReadPad depends on this when it passes the index on as the id.
    // If 0 and 1 answer and 2 does not, there are two pads and 3 is not asked.
    for (UINT id = 0; id < INPUT_PAD_LIMIT && SystemApi.Winmm.joyGetDevCapsA != nullptr; id++) {
        JOYCAPSA caps;
        if (SystemApi.Winmm.joyGetDevCapsA(id, &caps, sizeof caps) != JOYERR_NOERROR) break;
        JOYPAD_RECORD *pad = &InputState.Pads[InputState.PadCount++];
        ClearPadRecord(pad);
        pad->HasZAndR = (caps.wCaps & JOYCAPS_HASZ) && (caps.wCaps & JOYCAPS_HASR);
    }
    WriteLogFormat("パッドの数は %d 個です", InputState.PadCount);
    DecreaseLogIndent();
    // The marker counts as started even with no pad found; with null here, each public call would
    // run the whole start-up again.
    InputState.DirectInput = INPUT_NO_DIRECTINPUT;
    WriteLog("入力関連の初期化をしました\n");
}

// Everything of an initialisation, quietly: what a failed one leaves behind.
static void ReleaseInputDevices(void)
{
    // The devices go before the object that made them. ReleaseJoypads also refuses to work without
    // a DirectInput object, so after ReleaseDirectInputObject it would leave the pads' devices and
    // events open.
    ReleaseJoypads();
    ReleaseKeyboardDevice();
    if (InputState.Mouse != nullptr) InputState.Mouse->Unacquire();
    ReleaseInterface(&InputState.Mouse);
    ReleaseDirectInputObject();
    // The XInput DLL is never freed: it runs a thread of its own, and code of a DLL freed under
    // that thread was later executed (under Wine) and ended the process. Each start-up's load
    // only raises the DLL's count.
    InputState.XInput = {};
}

//------------------------------------------------------------------------------------------------
// Internal functions: pads
//------------------------------------------------------------------------------------------------

static int CountXInputPads(void)
{
    // Each comparison adds 1 for a pad with an XInput index and 0 for the others.
    int count = 0;
    for (int i = 0; i < InputState.PadCount; i++) count += InputState.Pads[i].XInputIndex >= 0;
    return count;
}

static void AddXInputPads(void)
{
    if (InputState.XInput.GetState == nullptr) return;
    // Empty controller slots are skipped, so the slot number and the pad's place can differ: with
    // slots 0 and 2 connected, the second pad has place 1 and XInputIndex 2. Calls to XInput must
    // use XInputIndex.
    for (DWORD index = 0; index < XINPUT_USER_LIMIT && InputState.PadCount < INPUT_PAD_LIMIT; index++) {
        XINPUT_STATE state = {};
        if (InputState.XInput.GetState(index, &state) != ERROR_SUCCESS) continue;
        WriteLogFormat("ジョイパッドナンバー %d は Xbox360 Controller です", InputState.PadCount + 1);
        JOYPAD_RECORD *pad = &InputState.Pads[InputState.PadCount++];
        ClearPadRecord(pad);
        pad->XInputIndex = (int)index;
        strcpy(pad->InstanceName, XINPUT_CONTROLLER_NAME);
        strcpy(pad->ProductName, XINPUT_CONTROLLER_NAME);
    }
}

// Failures do not reject the pad, since a controller need not have all six axes. They are logged
// for X and Y alone, and the test axis < 2 also keeps the index inside the two-entry message
// tables.
static void SetAxisProperties(IDirectInputDevice7A *device)
{
    static const char *const RangeFailures[2] = {"ジョイパッドデバイスのＸ軸関係の設定に失敗しました\n",
                                                  "ジョイパッドデバイスのＹ軸関係の設定に失敗しました\n"};
    static const char *const DeadZoneFailures[2] = {"ジョイパッドデバイスのＸ軸の無効ゾーンの設定に失敗しました\n",
                                                     "ジョイパッドデバイスのＹ軸の無効ゾーンの設定に失敗しました\n"};
    for (int axis = 0; axis < 6; axis++) {
        DIPROPRANGE range = {};
        range.diph.dwSize = sizeof range;
        range.diph.dwHeaderSize = sizeof range.diph;
        range.diph.dwObj = AxisOffsets[axis];
        range.diph.dwHow = DIPH_BYOFFSET;
        range.lMin = -AXIS_RANGE;
        range.lMax = AXIS_RANGE;
        if (FAILED(device->SetProperty(DIPROP_RANGE, &range.diph)) && axis < 2) WriteLog(RangeFailures[axis]);
    }
    for (int axis = 0; axis < 6; axis++) {
        HRESULT result;
        SetDeviceDword(device, DIPROP_DEADZONE, AxisOffsets[axis], DIPH_BYOFFSET, AXIS_DEAD_ZONE, &result);
        if (FAILED(result) && axis < 2) WriteLog(DeadZoneFailures[axis]);
    }
}

// Both effects push along X and Y, play until stopped at full gain, and have no trigger.
static void CreatePadEffects(IDirectInputDevice7A *device, JOYPAD_RECORD *pad)
{
    DWORD axes[2] = {DIJOFS_X, DIJOFS_Y};
    LONG directions[2] = {0, 0};
    DIEFFECT effect = {};
    effect.dwSize = sizeof effect;
    effect.dwDuration = INFINITE;
    effect.dwGain = DI_FFNOMINALMAX;
    effect.dwTriggerButton = DIEB_NOTRIGGER;
    effect.cAxes = 2;
    effect.rgdwAxes = axes;
    effect.rglDirection = directions;

    // Full magnitude, no offset, no phase shift, and a period of 1,500,000 microseconds, that is
    // one wave in 1.5 seconds.
    DIPERIODIC periodic = {10000, 0, 0, 1500000};
    // The wave rises from zero to full strength over the first 0.5 seconds. The fade of one second
    // belongs to the end of the effect, which an infinite duration does not reach.
    DIENVELOPE envelope = {sizeof envelope, 0, 500000, 0, 1000000};
    effect.dwFlags = DIEFF_POLAR | DIEFF_OBJECTOFFSETS;
    effect.lpEnvelope = &envelope;
    effect.cbTypeSpecificParams = sizeof periodic;
    effect.lpvTypeSpecificParams = &periodic;
    // A null pointer marks the failure. CanVibrate asks for both effects, so losing one of them
    // switches vibration off for the whole pad.
    if (FAILED(device->CreateEffect(GUID_Sine, &effect, &pad->Sine, nullptr))) pad->Sine = nullptr;

    DICONSTANTFORCE constant = {10000};
    // The same structure is used again: axes, directions, duration and gain stay, while the flags,
    // the envelope and the type-specific part must be replaced. The constant force has no
    // envelope.
    effect.dwFlags = DIEFF_CARTESIAN | DIEFF_OBJECTOFFSETS;
    effect.lpEnvelope = nullptr;
    effect.cbTypeSpecificParams = sizeof constant;
    effect.lpvTypeSpecificParams = &constant;
    if (FAILED(device->CreateEffect(GUID_ConstantForce, &effect, &pad->ConstantForce, nullptr))) {
        pad->ConstantForce = nullptr;
        WriteLog("周期的エフェクトの作成に失敗しました。\n");
    }
}

// Each effect is stopped and unloaded from the device before its release, so callers run this
// while the device still exists. Missing effects are skipped, and the cleared pointers make
// CanVibrate refuse the pad afterwards.
static void ReleasePadEffects(JOYPAD_RECORD *pad)
{
    IDirectInputEffect *effects[2] = {pad->ConstantForce, pad->Sine};
    for (IDirectInputEffect *effect : effects) {
        if (effect == nullptr) continue;
        effect->Stop();
        effect->Unload();
        effect->Release();
    }
    pad->ConstantForce = nullptr;
    pad->Sine = nullptr;
}

// The steps of one enumerated controller after its creation; 0 when it became a pad.
static int RegisterPadDevice(IDirectInputDevice7A *device, JOYPAD_RECORD *pad)
{
    DIDEVICEINSTANCEA instance = {};
    instance.dwSize = sizeof instance;
    device->GetDeviceInfo(&instance);
    // An XInput controller is listed by DirectInput as well and would appear twice. It is turned
    // away only when XInput pads have been added; if XInput did not load or found none, the
    // controller is still used through DirectInput.
    if (IsXInputControllerName(instance.tszInstanceName) && CountXInputPads() > 0) return -1;
    WriteLog("入力装置を見つけました\n");
    // One byte less than the field is copied. The caller has just zeroed the record, so the last
    // byte stays zero and ends even a name that was cut.
    memcpy(pad->InstanceName, instance.tszInstanceName, JOYPAD_NAME_SIZE - 1);
    memcpy(pad->ProductName, instance.tszProductName, JOYPAD_NAME_SIZE - 1);
    IncreaseLogIndent();
    WriteLogFormat("デバイスの登録名:%s", pad->InstanceName);
    WriteLogFormat("デバイスの製品登録名:%s", pad->ProductName);
    DecreaseLogIndent();
    if (FAILED(device->SetDataFormat(&c_dfDIJoystick))) {
        WriteLog("ジョイパッドデバイスではありませんでした、又は設定に失敗しました\n");
        return -1;
    }
    // A refused level is logged and the pad is kept, unlike a refused data format or event, which
    // end the registration.
    if (FAILED(device->SetCooperativeLevel(Library.MainWindow, COOPERATIVE_FOREGROUND))) {
        WriteLog("ジョイパッドデバイスの協調レベルの設定に失敗しました\n");
    }
    SetAxisProperties(device);
    if (!InputSettings.NoForceFeedback) CreatePadEffects(device, pad);
    pad->Event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (pad->Event == nullptr || !IsNotifyResultGood(device->SetEventNotification(pad->Event))) {
        WriteLog("ジョイパッドイベントのセットアップが失敗しました\n");
        return -1;
    }
    device->Acquire();
    // Set only once everything has succeeded. Until then the device belongs to AddEnumeratedPad,
    // which releases it when this function returns -1.
    pad->Device = device;
    return 0;
}

// Called by DirectInput for each attached controller. The pad is built in the slot just past the
// counted ones, and PadCount rises only on success, so a controller that fails leaves its slot to
// the next. DIENUM_STOP ends the enumeration once the table is full.
static BOOL CALLBACK AddEnumeratedPad(LPCDIDEVICEINSTANCEA instance, LPVOID)
{
    if (InputState.PadCount >= INPUT_PAD_LIMIT) return DIENUM_STOP;
    JOYPAD_RECORD *pad = &InputState.Pads[InputState.PadCount];
    ClearPadRecord(pad);
    IDirectInputDevice7A *device = nullptr;
    if (FAILED(CreateInputDevice(instance->guidInstance, &device)) || device == nullptr) {
        WriteLog("入力装置の取得に失敗しました\n");
        return DIENUM_CONTINUE;
    }
    if (RegisterPadDevice(device, pad) != 0) {
        // Undone in the reverse of the set-up: the device lets go of the event, the effects go
        // before the device, and the event is closed after both.
        if (pad->Event != nullptr) device->SetEventNotification(nullptr);
        ReleasePadEffects(pad);
        device->Release();
        CloseEvent(&pad->Event);
        ClearPadRecord(pad);
        return DIENUM_CONTINUE;
    }
    InputState.PadCount++;
    WriteLog("ジョイパッドの追加は正常に終了しました\n");
    return InputState.PadCount < INPUT_PAD_LIMIT ? DIENUM_CONTINUE : DIENUM_STOP;
}

static HRESULT EnumerateGameControllers(void)
{
    if (InputState.DirectInput8) {
        return DirectInput8()->EnumDevices(GAME_CONTROLLER_DEVICE_TYPE, AddEnumeratedPad, nullptr, DIEDFL_ATTACHEDONLY);
    }
    return DirectInput7()->EnumDevices(GAME_CONTROLLER_DEVICE_TYPE, AddEnumeratedPad, nullptr, DIEDFL_ATTACHEDONLY);
}

// Motor 1 is the constant force and motor 2 the sine effect, so a DirectInput pad needs both. An
// XInput pad is accepted without asking the controller.
static int CanVibrate(const JOYPAD_RECORD *pad)
{
    return pad->XInputIndex >= 0 || (pad->ConstantForce != nullptr && pad->Sine != nullptr);
}

//------------------------------------------------------------------------------------------------
// Internal functions: vibration
//------------------------------------------------------------------------------------------------

static void SendXInputSpeeds(JOYPAD_RECORD *pad, int motor1, int motor2)
{
    // The speeds are noted even if they cannot be sent. DrivePadMotors compares its next wish with
    // them, so an unchanged wish sends nothing.
    pad->Motor1Speed = motor1;
    pad->Motor2Speed = motor2;
    if (InputState.XInput.SetState == nullptr) return;
    XINPUT_VIBRATION vibration = {(WORD)motor1, (WORD)motor2};
    InputState.XInput.SetState((DWORD)pad->XInputIndex, &vibration);
}

// Stops what is marked as running and clears the marks, so repeated calls in the background send
// nothing more. VibrationRequested is untouched: once the window is active again,
// ApplyPadVibration starts the motors anew.
static void StopPadMotors(JOYPAD_RECORD *pad)
{
    if (pad->XInputIndex >= 0) {
        if (pad->Motor1Applied || pad->Motor2Applied) SendXInputSpeeds(pad, 0, 0);
    } else {
        if (pad->Motor1Applied && pad->ConstantForce != nullptr) pad->ConstantForce->Stop();
        if (pad->Motor2Applied && pad->Sine != nullptr) pad->Sine->Stop();
    }
    pad->Motor1Applied = 0;
    pad->Motor2Applied = 0;
}

static void SwitchEffect(IDirectInputEffect *effect, int on)
{
    if (effect == nullptr) return;
    // One iteration is enough, because the effects were made with an infinite duration and run
    // until Stop.
    if (on) effect->Start(1, 0);
    else effect->Stop();
}

// A motor that keeps running keeps the speed of the current power: the speeds are sent whenever
// one of them differs from what the pad was last sent.
static void DrivePadMotors(JOYPAD_RECORD *pad)
{
    MOTOR_SPEEDS wanted = ComputeMotorSpeeds(pad->VibrationRequested, pad->VibrationPower);
    if (pad->XInputIndex >= 0) {
        int changed = wanted.Motor1On != pad->Motor1Applied || wanted.Motor2On != pad->Motor2Applied ||
                      wanted.Motor1Speed != pad->Motor1Speed || wanted.Motor2Speed != pad->Motor2Speed;
        pad->Motor1Applied = wanted.Motor1On;
        pad->Motor2Applied = wanted.Motor2On;
        if (changed) SendXInputSpeeds(pad, wanted.Motor1Speed, wanted.Motor2Speed);
        return;
    }
    // A DirectInput effect is started or stopped only when its on flag changes; starting it on
    // each pass would begin it again from its first moment. The power reaches these pads through
    // the on flags alone.
    if (wanted.Motor1On != pad->Motor1Applied) SwitchEffect(pad->ConstantForce, wanted.Motor1On);
    if (wanted.Motor2On != pad->Motor2Applied) SwitchEffect(pad->Sine, wanted.Motor2On);
    pad->Motor1Applied = wanted.Motor1On;
    pad->Motor2Applied = wanted.Motor2On;
}

// Clears the request and restores the default power; the motors themselves change in
// ApplyPadVibration, which goes through all pads. A pad without a request returns at once and
// causes no such pass.
static void StopPadVibration(JOYPAD_RECORD *pad)
{
    if (!pad->VibrationRequested) return;
    pad->VibrationRequested = 0;
    pad->VibrationPower = JOYPAD_DEFAULT_POWER;
    ApplyPadVibration();
}

static void CountPlayedTime(JOYPAD_RECORD *pad, DWORD now)
{
    // When the clock has wrapped round and now is smaller than the last stamp, the interval counts
    // as 0. Otherwise it is the plain difference: a stamp of 1000 and a reading of 1016 add 16 ms.
    if (pad->LastTimeStamp > now) pad->LastTimeStamp = now;
    pad->PlayedTime += (int)(now - pad->LastTimeStamp);
    pad->LastTimeStamp = now;
}

// The public pad functions wait for the window as the key functions do, and start the devices
// on first use. 0 when the devices are there to use.
static int PrepareInputUse(void)
{
    if (NeedsActiveWait()) WaitUntilActive();
    if (InputState.DirectInput != nullptr) return 0;
    // Without the window the keyboard device cannot be set up (and its failure ends the program);
    // the devices start on the main thread only.
    if (Library.ClosePosted || Library.MainWindow == nullptr || GetCurrentThreadId() != Library.MainThreadId) {
        return -1;
    }
    // InitializeInput also returns 0 when it is already running further up the call stack, for
    // instance when its own message pump led here. The devices are not ready then, so the pointer
    // is tested again.
    if (InitializeInput() != 0) return -1;
    return InputState.DirectInput != nullptr ? 0 : -1;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the keyboard and pad states
//------------------------------------------------------------------------------------------------

static int UsesWin32Keyboard(void)
{
    // Without a usable DirectInput keyboard the key state comes from Windows. With one it still
    // does from Vista on, unless DirectInputKeyboardOnNewSystems is set, so a keyboard device can
    // exist and not be read. GetMouseButtons asks this as well.
    if (!HasDirectInputObject() || InputState.Keyboard == nullptr || InputSettings.NoKeyboardDevice) return 1;
    return SystemFacts.OsVersionCode >= OS_VISTA && !InputSettings.DirectInputKeyboardOnNewSystems;
}

static int UpdateWin32Keyboard(int pump, DWORD now)
{
    // One read per millisecond is enough: a loop asking for many keys gets them all from one
    // table.
    if (now == InputState.LastUpdateTime) return 0;
    // GetKeyboardState changes only as the thread takes keyboard messages from its queue, so the
    // pump has to run before the read. A non-zero result from the pump leaves the old table as it
    // is.
    if (pump && ProcessWindowMessages() != 0) return 0;
    // GetKeyboardState writes 256 bytes, so the buffer must not be smaller.
    unsigned char virtualKeys[KEY_TABLE_SIZE];
    if (!InputApi.ReadKeyboardState(virtualKeys)) return 0;
    BuildKeyTableFromVirtualKeys(virtualKeys, InputState.KeyTable);
    InputState.RightShiftByte = virtualKeys[VK_RSHIFT];
    InputState.Win32MouseButtons[0] = (virtualKeys[VK_LBUTTON] & 0x80) != 0;
    InputState.Win32MouseButtons[1] = (virtualKeys[VK_RBUTTON] & 0x80) != 0;
    InputState.Win32MouseButtons[2] = (virtualKeys[VK_MBUTTON] & 0x80) != 0;
    // From here on GetMouseButtons may use these three entries. They are refreshed along with the
    // keys and hold 0 or 1, not the raw state byte.
    InputState.Win32MouseButtonsValid = 1;
    InputState.LastUpdateTime = now;
    InputState.UpdateCount++;
    return 1;
}

static int UpdateDirectInputKeyboard(int pump, DWORD now)
{
    HANDLE event = InputState.KeyboardEvent;
    int signalled = event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    // A second read in the same millisecond is allowed if the event reports a key change since the
    // last one.
    if (now == InputState.LastUpdateTime && !signalled) return 0;
    if (pump && ProcessWindowMessages() != 0) return 0;
    // The keyboard may have gone while the pump ran.
    IDirectInputDevice7A *keyboard = InputState.Keyboard;
    if (keyboard == nullptr) return 0;
    unsigned char keys[KEY_TABLE_SIZE];
    if (FAILED(keyboard->GetDeviceState(sizeof keys, keys))) {
        // The device can be lost to the system at any time. It is acquired and read once more; if
        // that fails too, the old table stays and the result is 0.
        keyboard->Acquire();
        if (FAILED(keyboard->GetDeviceState(sizeof keys, keys))) return 0;
    }
    memcpy(InputState.KeyTable, keys, sizeof keys);
    InputState.LastUpdateTime = now;
    // Reset only after a successful read. A failed one leaves the event signalled, so the next
    // call tries again even within the same millisecond.
    if (signalled) ResetEvent(InputState.KeyboardEvent);
    unsigned char virtualKeys[KEY_TABLE_SIZE];
    if (InputApi.ReadKeyboardState(virtualKeys)) InputState.RightShiftByte = virtualKeys[VK_RSHIFT];
    InputState.UpdateCount++;
    return 1;
}

// A pressed button has the top bit of its byte set. Button 0 goes to PAD_FIRST_BUTTON_BIT and the
// others follow upwards; buttons that would pass the last input bit are dropped.
static unsigned int ReadButtonBits(const BYTE *buttons, int count)
{
    unsigned int bits = 0;
    for (int i = 0; i < count && i < PAD_INPUT_BIT_COUNT - PAD_FIRST_BUTTON_BIT; i++) {
        if (buttons[i] & 0x80) bits |= 1u << (PAD_FIRST_BUTTON_BIT + i);
    }
    return bits;
}

// A controller that has been unplugged reads as nothing pressed. It keeps its record, so the
// numbers of the other pads do not move.
static unsigned int ReadXInputPad(JOYPAD_RECORD *pad)
{
    XINPUT_STATE state = {};
    XINPUT_GET_STATE getState = InputState.XInput.GetState;
    if (getState == nullptr || getState((DWORD)pad->XInputIndex, &state) != ERROR_SUCCESS) return 0;
    const XINPUT_GAMEPAD &gamepad = state.Gamepad;
    return ReadXInputBits(gamepad.wButtons, gamepad.sThumbLX, gamepad.sThumbLY, gamepad.bLeftTrigger,
                          gamepad.bRightTrigger, pad->DeadZone);
}

static unsigned int ReadDirectInputPad(JOYPAD_RECORD *pad)
{
    IDirectInputDevice7A *device = pad->Device;
    DIJOYSTATE state;
    device->Poll();
    if (FAILED(device->GetDeviceState(sizeof state, &state))) {
        // Input is lost, for example, when the window goes to the background: acquire, poll and
        // read once more before reporting nothing pressed.
        device->Acquire();
        device->Poll();
        if (FAILED(device->GetDeviceState(sizeof state, &state))) return 0;
    }
    // The raw state is kept in the record as well. A failed read returns earlier, so the record
    // then still holds the last good one.
    pad->State = state;
    return ReadDirectionBits(state.lX, state.lY, AXIS_RANGE, pad->DeadZone) | ReadPovBits(state.rgdwPOV[0]) |
           ReadButtonBits(state.rgbButtons, 32);
}

static unsigned int ReadWinmmPad(JOYPAD_RECORD *pad, UINT id)
{
    if (SystemApi.Winmm.joyGetPosEx == nullptr) return 0;
    JOYINFOEX info = {};
    info.dwSize = sizeof info;
    info.dwFlags = JOY_RETURNALL;
    if (SystemApi.Winmm.joyGetPosEx(id, &info) != JOYERR_NOERROR) return 0;
    // The raw axes are unsigned with their rest position in the middle, while ReadDirectionBits
    // takes values around zero: a raw 0 becomes -32768, 32768 becomes 0 and 65535 becomes 32767.
    // The cast to int must come before the subtraction, or small values would wrap.
    unsigned int bits = ReadDirectionBits((int)info.dwXpos - WINMM_AXIS_CENTRE, (int)info.dwYpos - WINMM_AXIS_CENTRE,
                                          WINMM_AXIS_CENTRE, pad->DeadZone);
    if (info.dwFlags & JOY_RETURNPOV) bits |= ReadPovBits(info.dwPOV);
    for (int i = 0; i < PAD_INPUT_BIT_COUNT - PAD_FIRST_BUTTON_BIT; i++) {
        if (info.dwButtons & (1u << i)) bits |= 1u << (PAD_FIRST_BUTTON_BIT + i);
    }
    return bits;
}

// XInput is asked first, then the device. The multimedia joystick is read only under the marker,
// where index and joystick number are the same.
static unsigned int ReadPad(int index)
{
    JOYPAD_RECORD *pad = &InputState.Pads[index];
    if (pad->XInputIndex >= 0) return ReadXInputPad(pad);
    if (pad->Device != nullptr) return ReadDirectInputPad(pad);
    if (InputState.DirectInput == INPUT_NO_DIRECTINPUT) return ReadWinmmPad(pad, (UINT)index);
    return 0;
}

// Any non-zero value counts as pressed, so callers may pass a masked byte such as 0x80 as well as
// 0 or 1.
static int MouseButtonBits(int left, int right, int middle)
{
    return (left ? QV_MOUSE_LEFT : 0) | (right ? QV_MOUSE_RIGHT : 0) | (middle ? QV_MOUSE_MIDDLE : 0);
}

// Returns -1 for a failed read, as 0 already means that no button is down. GetMouseButtons goes on
// to its other sources on -1.
static int ReadDirectInputMouseButtons(void)
{
    IDirectInputDevice7A *mouse = InputState.Mouse;
    DIMOUSESTATE2 state;
    if (FAILED(mouse->GetDeviceState(sizeof state, &state))) {
        mouse->Acquire();
        if (FAILED(mouse->GetDeviceState(sizeof state, &state))) return -1;
    }
    return MouseButtonBits(state.rgbButtons[0] & 0x80, state.rgbButtons[1] & 0x80, state.rgbButtons[2] & 0x80);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the cursor
//------------------------------------------------------------------------------------------------

static int IsCursorMeantVisible(void)
{
    // A hidden cursor is still shown while the user can reach the menu: it exists, is enabled and
    // not hidden, and it is permanently shown, the window is not full screen, or the menu has just
    // come up by itself.
    if (WindowState.CursorVisible) return 1;
    HWND window = Library.MainWindow;
    int menuShown = window != nullptr && WindowSettings.Menu != nullptr && WindowSettings.MenuEnabled &&
                    !WindowSettings.MenuHidden;
    return menuShown && (WindowSettings.MenuAlwaysShown || WindowSettings.Windowed || WindowState.MenuAutoShown);
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int InitializeInput(void)
{
    if (InputState.DirectInput != nullptr || InputState.Initialising) return 0;
    FillInputApi();
    // The flag must be set after the clearing, which would wipe it. It matters because the pump
    // below can run handlers that call input functions, and these must not begin a second
    // start-up.
    InputState = {};
    InputState.Initialising = 1;
    int useDirectInput = !InputSettings.NoDirectInput;
    if (useDirectInput) {
        WriteLog("DirectInput関係初期化処理\n");
        IncreaseLogIndent();
        LoadXInput();
        useDirectInput = CreateDirectInputObject() == 0;
        if (!useDirectInput) DecreaseLogIndent();
    }
    if (useDirectInput) {
        DecreaseLogIndent();
        ProcessWindowMessages();
        InitializeJoypads();
        CreateMouseDevice();
        if (!InputSettings.NoKeyboardDevice && CreateKeyboardDevice() != 0) {
            // Nothing half-made stays: the next call starts afresh.
            ReleaseInputDevices();
            DecreaseLogIndent();
            InputState.Initialising = 0;
            return -1;
        }
        DecreaseLogIndent();
        WriteLog("DirectInput 関連の初期化は正常に終了しました\n");
    } else {
        // Reached by setting or because neither DirectInput version could be created. This branch
        // cannot fail: having no joystick is a valid result.
        FindWinmmJoysticks();
    }
    // The table lies outside InputState, so keys assigned before start-up or during an earlier run
    // are kept.
    if (!KeyAssignment.Filled) FillDefaultKeyAssignment(&KeyAssignment);
    InputState.Initialising = 0;
    return 0;
}

// Without DirectInput there are no devices to let go, and clearing the marker and the count is
// enough. Settings and key assignments stay in both cases, and a later InitializeInput can start
// again.
int TerminateInput(void)
{
    if (InputState.DirectInput == nullptr) return 0;
    if (InputState.DirectInput == INPUT_NO_DIRECTINPUT) {
        WriteLog("入力関連の終了処理... 完了\n");
        InputState.DirectInput = nullptr;
        InputState.PadCount = 0;
        return 0;
    }
    WriteLog("DirectInput 関連の終了処理... 完了\n");
    ReleaseInputDevices();
    return 0;
}

// Can be repeated to look for controllers anew, as the old pads are released first; numbers may
// change then. The XInput pads must be added before the enumeration, because RegisterPadDevice
// recognises duplicates by their count. Returns -1 when input runs without a DirectInput object.
int InitializeJoypads(void)
{
    if (!HasDirectInputObject()) return -1;
    ReleaseJoypads();
    WriteLog("ジョイパッドの初期化... \n");
    InputState.PadCount = 0;
    AddXInputPads();
    EnumerateGameControllers();
    WriteLog("ジョイパッドの初期化は正常に終了しました\n");
    return 0;
}

int ReleaseJoypads(void)
{
    if (!HasDirectInputObject()) return -1;
    for (int i = 0; i < InputState.PadCount; i++) {
        JOYPAD_RECORD *pad = &InputState.Pads[i];
        // A controller left running would go on shaking after the program has let it go.
        if (pad->XInputIndex >= 0) StopPadMotors(pad);
        if (pad->Device != nullptr) {
            ReleasePadEffects(pad);
            // Unacquired first, as the notification cannot be changed on an acquired device. The
            // event is closed below, when the device no longer uses it.
            pad->Device->Unacquire();
            pad->Device->SetEventNotification(nullptr);
            ReleaseInterface(&pad->Device);
        }
        CloseEvent(&pad->Event);
        ClearPadRecord(pad);
    }
    InputState.PadCount = 0;
    return 0;
}

// Other threads read the table the main thread last refreshed: the devices, the pump and the
// system's key state belong to the main thread.
int UpdateKeyboardState(int pump)
{
    // The pump inside an update may run a handler that asks for keys again. Updating turns that
    // inner call away, and it is answered from the table as it stands. The result is 1 only if the
    // table was refreshed.
    if (InputState.Updating || InputState.Initialising || InputState.DirectInput == nullptr) return 0;
    if (GetCurrentThreadId() != Library.MainThreadId) return 0;
    InputState.Updating = 1;
    DWORD now = ReadTime();
    int result = UsesWin32Keyboard() ? UpdateWin32Keyboard(pump, now) : UpdateDirectInputKeyboard(pump, now);
    InputState.Updating = 0;
    return result;
}

int RefreshInputAcquire(void)
{
    for (int i = 0; i < InputState.PadCount; i++) {
        IDirectInputDevice7A *device = InputState.Pads[i].Device;
        if (device == nullptr) continue;
        // DirectInput refuses a new cooperative level on an acquired device, hence the order
        // unacquire, set, acquire. In the background the shared level is used, as a foreground
        // device cannot be acquired there.
        device->Unacquire();
        DWORD level = Library.Active ? COOPERATIVE_FOREGROUND : COOPERATIVE_BACKGROUND;
        device->SetCooperativeLevel(Library.MainWindow, level);
        device->Acquire();
    }
    if (InputState.Keyboard != nullptr) {
        InputState.Keyboard->Unacquire();
        InputState.Keyboard->Acquire();
    }
    // The message pump does not come round while the window waits in the background: the motors
    // stop (or start again) with the activation itself.
    ApplyPadVibration();
    return 0;
}

// Brings all motors in line with the requests and the window's activity. Without a change it sends
// nothing, so it can be called as often as needed: on activation, on a start or stop, and from
// ProcessPadVibration.
int ApplyPadVibration(void)
{
    for (int i = 0; i < InputState.PadCount; i++) {
        JOYPAD_RECORD *pad = &InputState.Pads[i];
        if (!Library.Active) StopPadMotors(pad);
        else if (CanVibrate(pad)) DrivePadMotors(pad);
    }
    return 0;
}

// Ends timed vibration. With a start at 1000 and a limit of 500, a call at 1300 counts 300 ms, and
// one at 1520 counts 520 and stops the pad. A limit of 0 ends at the first call; pads without a
// limit (-1) are not timed.
int ProcessPadVibration(void)
{
    if (InputState.PadCount == 0) return 0;
    DWORD now = ReadTime();
    for (int i = 0; i < InputState.PadCount; i++) {
        JOYPAD_RECORD *pad = &InputState.Pads[i];
        if (!pad->VibrationRequested || pad->PlayTimeLimit < 0) continue;
        CountPlayedTime(pad, now);
        if (pad->PlayedTime >= pad->PlayTimeLimit) StopPadVibration(pad);
    }
    return ApplyPadVibration();
}

// Reads what the last update left and does not refresh it. The right Shift key is looked up in
// Windows' own state as well as in the key table.
int IsShiftKeyHeld(void)
{
    return (InputState.KeyTable[DIK_LSHIFT] & 0x80) || (InputState.KeyTable[DIK_RSHIFT] & 0x80) ||
           (InputState.RightShiftByte & 0x80);
}

// Returns null if the id leads to no pad. The pointer goes into the pad table, so it should not be
// kept across InitializeJoypads or ReleaseJoypads, which clear the records and fill them anew.
JOYPAD_RECORD *FindJoypad(int padId)
{
    int index = PadIndexFromId(padId, InputState.PadCount, nullptr);
    return index >= 0 ? &InputState.Pads[index] : nullptr;
}

//------------------------------------------------------------------------------------------------
// Public functions
//------------------------------------------------------------------------------------------------

int SetNoDirectInputFlag(int flag)
{
    // Read when input starts, so a change made while it is running waits for the next
    // InitializeInput.
    InputSettings.NoDirectInput = flag != 0;
    return 0;
}

int SetNoKeyboardDeviceFlag(int flag)
{
    // Works at once in one direction: switched on, the next update reads the keys from Windows.
    // Switched off after a start without the device, it brings no keyboard device until input is
    // started again.
    InputSettings.NoKeyboardDevice = flag != 0;
    return 0;
}

int SetDirectInputKeyboardOnNewSystems(int flag)
{
    // Asked at each update, so the key source can change while the program runs, provided the
    // keyboard device was created.
    InputSettings.DirectInputKeyboardOnNewSystems = flag != 0;
    return 0;
}

int SetNoForceFeedbackFlag(int flag)
{
    // Looked at as each DirectInput pad is registered: pads already in the table keep their
    // effects until the next InitializeJoypads. XInput pads are not affected.
    InputSettings.NoForceFeedback = flag != 0;
    return 0;
}

int IsKeyDown(int code)
{
    // A code outside the table names no key: it is never down.
    if (code < 0 || code >= KEY_TABLE_SIZE) return 0;
    if (PrepareInputUse() != 0) return 0;
    UpdateKeyboardState(1);
    return (InputState.KeyTable[code] & 0x80) != 0;
}

// The caller's buffer must hold KEY_TABLE_SIZE bytes. If the devices cannot be used it is zeroed,
// so no key seems held, and the result is 0 all the same.
int GetKeyStateTable(char *table)
{
    if (table == nullptr) return WriteLog("キー状態の格納先が NULL です\n");
    if (PrepareInputUse() != 0) {
        memset(table, 0, KEY_TABLE_SIZE);
        return 0;
    }
    UpdateKeyboardState(1);
    memcpy(table, InputState.KeyTable, KEY_TABLE_SIZE);
    return 0;
}

int GetPadCount(void)
{
    if (PrepareInputUse() != 0) return 0;
    return InputState.PadCount;
}

// Joins the pad's bits with those of the keys assigned to the id, so either source can press an
// input. A pad is read afresh on each call, while the key table is refreshed at most as often as
// UpdateKeyboardState allows.
unsigned int GetPadInputState(int padId)
{
    if (PrepareInputUse() != 0) return 0;
    int keyboard = 0;
    int index = PadIndexFromId(padId, InputState.PadCount, &keyboard);
    unsigned int bits = index >= 0 ? ReadPad(index) : 0;
    int assignment = KeyAssignmentIndexFromId(padId);
    if (assignment >= 0) {
        UpdateKeyboardState(1);
        bits |= ReadAssignedKeyBits(&KeyAssignment, assignment, InputState.KeyTable);
    }
    return bits;
}

int SetPadKeyAssignment(int padNumber, int bit, int key1, int key2)
{
    // Pad numbers start at 1 and the table at 0: pad 1 is stored in row 0. Both the number and the
    // bit are used as indexes below, so nothing may pass unchecked.
    if (padNumber < 1 || padNumber > INPUT_PAD_LIMIT || bit < 0 || bit >= PAD_INPUT_BIT_COUNT) {
        return WriteLog("キー割り当てのパッド番号か入力ビットが範囲外です\n");
    }
    if (key1 < -1 || key1 >= KEY_TABLE_SIZE || key2 < -1 || key2 >= KEY_TABLE_SIZE) {
        return WriteLog("割り当てるキーコードが範囲外です\n");
    }
    // The defaults go in before the two keys are written. Otherwise InitializeInput would find the
    // table unfilled later and write the defaults over this assignment.
    if (!KeyAssignment.Filled) FillDefaultKeyAssignment(&KeyAssignment);
    KeyAssignment.Keys[padNumber - 1][bit][0] = (short)key1;
    KeyAssignment.Keys[padNumber - 1][bit][1] = (short)key2;
    return 0;
}

int StartPadVibration(int padId, int power, int timeLimit)
{
    if (PrepareInputUse() != 0) return WriteLog("入力装置が使えないためパッドを振動させられません\n");
    JOYPAD_RECORD *pad = FindJoypad(padId);
    if (pad == nullptr) return WriteLog("振動させるパッドの番号が不正です\n");
    if (!CanVibrate(pad)) return WriteLog("このパッドは振動に対応していません\n");
    // Checked before the record is touched, so a rejected call leaves a running vibration as it
    // was.
    if (power < 0 || power > JOYPAD_DEFAULT_POWER) return WriteLog("振動の強さが範囲外です\n");
    pad->VibrationRequested = 1;
    pad->VibrationPower = power;
    // All negative limits become -1, which ProcessPadVibration takes as no limit. The played time
    // and the stamp start afresh, so a second call replaces the first run rather than extending
    // it.
    pad->PlayTimeLimit = timeLimit < 0 ? -1 : timeLimit;
    pad->PlayedTime = 0;
    pad->LastTimeStamp = ReadTime();
    return ApplyPadVibration();
}

int HaltPadVibration(int padId)
{
    // Without the devices nothing vibrates: there is nothing to stop.
    if (PrepareInputUse() != 0) return 0;
    JOYPAD_RECORD *pad = FindJoypad(padId);
    // A pad without a request is left alone by StopPadVibration, so stopping twice does no harm.
    if (pad != nullptr && CanVibrate(pad)) StopPadVibration(pad);
    return 0;
}

// Three sources in order: the DirectInput mouse, the buttons stored with the last Windows key
// state, and the physical buttons at this moment. The second needs one successful keyboard update
// and Windows as the current key source.
int GetMouseButtons(void)
{
    if (InputState.Mouse != nullptr) {
        int buttons = ReadDirectInputMouseButtons();
        if (buttons >= 0) return buttons;
    }
    if (InputState.Win32MouseButtonsValid && UsesWin32Keyboard()) {
        // Passing 0 keeps the pump from running, so asking for the mouse buttons does not handle
        // window messages on the way.
        UpdateKeyboardState(0);
        const unsigned char *buttons = InputState.Win32MouseButtons;
        return MouseButtonBits(buttons[0], buttons[1], buttons[2]);
    }
    // GetAsyncKeyState reads the physical buttons: swapped buttons are swapped back.
    int swapped = GetSystemMetrics(SM_SWAPBUTTON);
    int left = (GetAsyncKeyState(swapped ? VK_RBUTTON : VK_LBUTTON) & 0x8000) != 0;
    int right = (GetAsyncKeyState(swapped ? VK_LBUTTON : VK_RBUTTON) & 0x8000) != 0;
    int middle = (GetAsyncKeyState(VK_MBUTTON) & 0x8000) != 0;
    return MouseButtonBits(left, right, middle);
}

int GetMousePosition(int *x, int *y)
{
    POINT cursor = {0, 0};
    GetCursorPos(&cursor);
    if (WindowSettings.Windowed) {
        double rateX, rateY;
        GetWindowSizeRate(&rateX, &rateY);
        // Screen to client to drawing coordinates: with the client area's left edge at 100 and a
        // rate of 2, a cursor at 300 gives (300 - 100) / 2 = 100. For y the tool bar's height is
        // taken off too. Positions outside the client area are not clamped, and full screen skips
        // this step.
        cursor.x = (LONG)((cursor.x - WindowState.ClientRect.left) / rateX);
        cursor.y = (LONG)((cursor.y - WindowState.ClientRect.top - QueryToolBarHeight()) / rateY);
    }
    if (x != nullptr) *x = cursor.x;
    if (y != nullptr) *y = cursor.y;
    return 0;
}

// A flag of -1 keeps the wish and applies the visibility again even if it has not changed, for use
// after the menu or window state did. Other values are stored and applied only if the outcome
// differs from the last one.
int SetCursorVisible(int flag)
{
    if (flag != -1) WindowState.CursorVisible = flag != 0;
    int visible = IsCursorMeantVisible();
    if (flag != -1 && visible == CursorShown) return 0;
    if (visible) {
        // ShowCursor moves a counter, and the cursor is shown while it is 0 or more. From -3 the
        // loop needs three calls, returning -2, -1 and 0. The hiding loop below counts down until
        // -1 in the same way.
        while (ShowCursor(TRUE) < 0) {
        }
    } else {
        while (ShowCursor(FALSE) >= 0) {
        }
    }
    HWND window = Library.MainWindow;
    // Posted so that the window sets its cursor now and not only at the next mouse movement.
    if (window != nullptr) PostMessageA(window, WM_SETCURSOR, (WPARAM)window, HTCLIENT);
    CursorShown = visible;
    return 0;
}
