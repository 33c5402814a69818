// QvInput: the keyboard, the mouse and the joypads.
//
// Owns the DirectInput object (version 7, else 8, else none), the keyboard and mouse devices, the
// 256-byte key table in DirectInput key codes, the joypad records (XInput controllers, DirectInput
// game controllers, or the multimedia joysticks without DirectInput), their vibration, the key
// assignment table that maps keys onto pad input bits, the mouse position and the cursor's
// visibility. Uses the platform-free tables of QvInputTables, the system API table (winmm, COM),
// the window (QvWindow: activation, size rates, the client area), the life-cycle state and the
// message pump (QvLibrary), the system report's OS version code and the log.
#ifndef QV_INPUT_H
#define QV_INPUT_H

#include <windows.h>

#include <dinput.h>
#include <xinput.h>

#include "../QvInputTables.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define JOYPAD_NAME_SIZE 260
#define JOYPAD_DEAD_ZONE 22937            // 0.35 in 16.16 fixed point
#define JOYPAD_DEFAULT_POWER 10000
#define KEYBOARD_BUFFER_SIZE 100

// The input path settings; kept across initialisations. All 0 at start.
struct INPUT_SETTINGS {
    int NoDirectInput;                    // set as well after a failed attempt
    int NoKeyboardDevice;                 // the key table comes from GetKeyboardState
    int DirectInputKeyboardOnNewSystems;  // 0: GetKeyboardState from Windows Vista on
    int NoForceFeedback;                  // no vibration effects on DirectInput pads
};

// The XInput functions; null when no XInput DLL (or not both functions) was found.
typedef DWORD(WINAPI *XINPUT_GET_STATE)(DWORD userIndex, XINPUT_STATE *state);
typedef DWORD(WINAPI *XINPUT_SET_STATE)(DWORD userIndex, XINPUT_VIBRATION *vibration);
struct XINPUT_API {
    HMODULE Module;
    XINPUT_GET_STATE GetState;
    XINPUT_SET_STATE SetState;
};

// What input reaches the system through, replaceable so that a test can count or fake the calls.
// InitializeInput fills null entries with the system's own functions.
struct INPUT_API {
    // COM creation of the DirectInput objects on the main thread.
    HRESULT (*CreateInstance)(REFCLSID clsid, REFIID iid, void **object);
    HMODULE(WINAPI *LoadDll)(LPCSTR name);
    BOOL(WINAPI *ReadKeyboardState)(PBYTE keys);
    DWORD(WINAPI *ReadTime)(void);
};

struct JOYPAD_RECORD {
    int XInputIndex;                      // 0 to 3, or -1 for a DirectInput or winmm pad
    IDirectInputDevice7A *Device;         // a version 8 device is used through its version 7 part
    IDirectInputEffect *ConstantForce;    // motor 1
    IDirectInputEffect *Sine;             // motor 2
    HANDLE Event;
    DIJOYSTATE State;                     // the last state read
    char InstanceName[JOYPAD_NAME_SIZE];
    char ProductName[JOYPAD_NAME_SIZE];
    int HasZAndR;                         // winmm: the joystick reports both
    int VibrationRequested;
    int VibrationPower;                   // 0 to 10000
    int Motor1Applied, Motor2Applied;
    int Motor1Speed, Motor2Speed;         // XInput: the speeds last sent
    int PlayTimeLimit;                    // milliseconds, -1 none
    int PlayedTime;
    DWORD LastTimeStamp;
    int DeadZone;                         // 16.16 fixed point
};

// The state of one initialisation; cleared by the next one (settings and key assignment kept).
struct INPUT_STATE {
    void *DirectInput;                    // IDirectInput7A or IDirectInput8A, or INPUT_NO_DIRECTINPUT
    int DirectInput8;
    XINPUT_API XInput;
    IDirectInputDevice7A *Mouse;
    IDirectInputDevice7A *Keyboard;
    HANDLE KeyboardEvent;
    unsigned char KeyTable[KEY_TABLE_SIZE];
    DWORD LastUpdateTime;
    int UpdateCount;                      // key table refreshes, for the tests
    unsigned char RightShiftByte;
    unsigned char Win32MouseButtons[3];   // left, right, middle: 1 down
    int Win32MouseButtonsValid;
    int PadCount;
    JOYPAD_RECORD Pads[INPUT_PAD_LIMIT];
    int Updating;
    int Initialising;
};

// The marker of an initialisation that runs without DirectInput.
#define INPUT_NO_DIRECTINPUT ((void *)-1)

extern INPUT_SETTINGS InputSettings;
extern INPUT_API InputApi;
extern INPUT_STATE InputState;
extern KEY_ASSIGNMENT_TABLE KeyAssignment;

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// Start-up and shut-down of the devices. InitializeInput: 0 (also when already up), -1 when the
// keyboard notification cannot be set up. TerminateInput: 0.
int InitializeInput(void);
int TerminateInput(void);

// The pads anew (needs DirectInput): 0, or -1 without it.
int InitializeJoypads(void);
int ReleaseJoypads(void);

// Refreshes the key table at most once per millisecond tick; with pump set the message pump runs
// first. 1 when the table was refreshed, 0 otherwise.
int UpdateKeyboardState(int pump);

// Activation and deactivation: the devices are acquired again with the cooperative level of the
// window's new state, and vibration stops or restarts with it.
int RefreshInputAcquire(void);

// Vibration: ApplyPadVibration brings every motor to what is requested (all off while the
// window is inactive); ProcessPadVibration counts the play time of each vibrating pad, stops those
// whose limit is reached and applies. The message pump calls ProcessPadVibration every call.
int ApplyPadVibration(void);
int HaltPadVibration(int padId);
int ProcessPadVibration(void);

// Either shift key held, as of the last key table refresh.
int IsShiftKeyHeld(void);

// The pad record of a pad id (bit 12 masked off), null for an id outside 1 to the pad count.
JOYPAD_RECORD *FindJoypad(int padId);

#endif
