// QvInputTables: the arithmetic of input that needs no system.
//
// Owns the virtual-key to DirectInput key code table and the default key assignment; the Windows
// input unit (QvInput) keeps the tables it fills from them. Uses the C library only.
#include "QvInputTables.h"

#include <cstring>

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

const VK_TO_DIK_PAIR VkToDikTable[VK_TO_DIK_PAIR_COUNT + 1] = {
    // Letters A to Z.
    {'A', 0x1E}, {'B', 0x30}, {'C', 0x2E}, {'D', 0x20}, {'E', 0x12}, {'F', 0x21}, {'G', 0x22},
    {'H', 0x23}, {'I', 0x17}, {'J', 0x24}, {'K', 0x25}, {'L', 0x26}, {'M', 0x32}, {'N', 0x31},
    {'O', 0x18}, {'P', 0x19}, {'Q', 0x10}, {'R', 0x13}, {'S', 0x1F}, {'T', 0x14}, {'U', 0x16},
    {'V', 0x2F}, {'W', 0x11}, {'X', 0x2D}, {'Y', 0x15}, {'Z', 0x2C},
    // Digits 0 to 9 of the main block.
    {'0', 0x0B}, {'1', 0x02}, {'2', 0x03}, {'3', 0x04}, {'4', 0x05}, {'5', 0x06}, {'6', 0x07},
    {'7', 0x08}, {'8', 0x09}, {'9', 0x0A},
    // Arrows: left, up, right, down.
    {0x25, 0xCB}, {0x26, 0xC8}, {0x27, 0xCD}, {0x28, 0xD0},
    // Punctuation of the Japanese layout: ; : [ ] @ \ , ^ - yen . /
    {0xBB, 0x27}, {0xBA, 0x92}, {0xDB, 0x1A}, {0xDD, 0x1B}, {0xC0, 0x91}, {0xE2, 0x2B},
    {0xBC, 0x33}, {0xDE, 0x90}, {0xBD, 0x0C}, {0xDC, 0x7D}, {0xBE, 0x34}, {0xBF, 0x35},
    // Delete, Escape, Space, Backspace, Tab, Return (the main key and the numeric pad's Enter).
    {0x2E, 0xD3}, {0x1B, 0x01}, {0x20, 0x39}, {0x08, 0x0E}, {0x09, 0x0F}, {0x0D, 0x1C}, {0x0D, 0x9C},
    // Numeric pad 0 to 9, then * + - . /
    {0x60, 0x52}, {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51}, {0x64, 0x4B}, {0x65, 0x4C},
    {0x66, 0x4D}, {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49},
    {0x6A, 0x37}, {0x6B, 0x4E}, {0x6D, 0x4A}, {0x6E, 0x53}, {0x6F, 0xB5},
    // Left and right shift and control.
    {0xA0, 0x2A}, {0xA1, 0x36}, {0xA2, 0x1D}, {0xA3, 0x9D},
    // Page Up, Page Down, End, Home, Insert.
    {0x21, 0xC9}, {0x22, 0xD1}, {0x23, 0xCF}, {0x24, 0xC7}, {0x2D, 0xD2},
    // Left and right Alt.
    {0xA4, 0x38}, {0xA5, 0xB8},
    // Scroll Lock, Caps Lock, Pause.
    {0x91, 0x46}, {0x14, 0x3A}, {0x13, 0xC5},
    // F1 to F12.
    {0x70, 0x3B}, {0x71, 0x3C}, {0x72, 0x3D}, {0x73, 0x3E}, {0x74, 0x3F}, {0x75, 0x40},
    {0x76, 0x41}, {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44}, {0x7A, 0x57}, {0x7B, 0x58},
    {VK_TO_DIK_END, 0},
};

// Pad 1's keys for the input bits 0 to 13 (the second key of the buttons is none).
static const short DefaultPad1Keys[14][2] = {
    {0x50, 0xD0}, {0x4B, 0xCB}, {0x4D, 0xCD}, {0x48, 0xC8},
    {0x2C, NO_ASSIGNED_KEY}, {0x2D, NO_ASSIGNED_KEY}, {0x2E, NO_ASSIGNED_KEY}, {0x1E, NO_ASSIGNED_KEY},
    {0x1F, NO_ASSIGNED_KEY}, {0x20, NO_ASSIGNED_KEY}, {0x10, NO_ASSIGNED_KEY}, {0x11, NO_ASSIGNED_KEY},
    {0x01, NO_ASSIGNED_KEY}, {0x39, NO_ASSIGNED_KEY},
};

#define FULL_MOTOR_SPEED 65535
#define MOTOR_2_THRESHOLD 5000
// Twice MOTOR_2_THRESHOLD, so each motor ramps over a span of 5000 and ComputeMotorSpeeds can
// divide by the same number for both. Changing one of the two constants alone would stop motor 2
// from ending at exactly full speed.
#define MAXIMUM_POWER 10000
#define POV_CENTRED 0xFFFF
#define XINPUT_STICK_RANGE 32767
#define XINPUT_TRIGGER_THRESHOLD 30

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

void BuildKeyTableFromVirtualKeys(const unsigned char *virtualKeys, unsigned char *keyTable)
{
    // Codes that no pair names must read as up, whatever the buffer held before.
    memset(keyTable, 0, KEY_TABLE_SIZE);
    // The end mark is tested before its VirtualKey is used, since 0xFFFF would index far past a
    // 256-byte key state.
    for (const VK_TO_DIK_PAIR *pair = VkToDikTable; pair->VirtualKey != VK_TO_DIK_END; pair++) {
        // The whole byte is copied, so bit 7 keeps its meaning of down. Return's byte lands in
        // both 0x1C and 0x9C.
        keyTable[pair->DikCode] = virtualKeys[pair->VirtualKey];
    }
}

void FillDefaultKeyAssignment(KEY_ASSIGNMENT_TABLE *table)
{
    for (int pad = 0; pad < INPUT_PAD_LIMIT; pad++) {
        for (int bit = 0; bit < PAD_INPUT_BIT_COUNT; bit++) {
            // An empty slot needs -1 because 0 is an index that IsTableKeyDown accepts.
            table->Keys[pad][bit][0] = NO_ASSIGNED_KEY;
            table->Keys[pad][bit][1] = NO_ASSIGNED_KEY;
        }
    }
    // Must follow the loop, which would otherwise wipe the defaults. The 14 rows of two shorts
    // match the layout of Keys[0], so they cover bits 0 to 13 and leave bits 14 to 31 unassigned.
    memcpy(table->Keys[0], DefaultPad1Keys, sizeof DefaultPad1Keys);
    table->Filled = 1;
}

// The range test comes before the lookup, so NO_ASSIGNED_KEY or a code past the table counts as up
// instead of reading outside it.
static int IsTableKeyDown(const unsigned char *keyTable, int code)
{
    return code >= 0 && code < KEY_TABLE_SIZE && (keyTable[code] & 0x80) != 0;
}

unsigned int ReadAssignedKeyBits(const KEY_ASSIGNMENT_TABLE *table, int padIndex, const unsigned char *keyTable)
{
    // Also takes the -1 that KeyAssignmentIndexFromId returns for an id without keys.
    if (padIndex < 0 || padIndex >= INPUT_PAD_LIMIT) return 0;
    unsigned int bits = 0;
    for (int bit = 0; bit < PAD_INPUT_BIT_COUNT; bit++) {
        const short *keys = table->Keys[padIndex][bit];
        // Either key is enough. The unsigned 1u keeps the shift valid for bit 31.
        if (IsTableKeyDown(keyTable, keys[0]) || IsTableKeyDown(keyTable, keys[1])) bits |= 1u << bit;
    }
    return bits;
}

int PadIndexFromId(int padId, int padCount, int *keyboard)
{
    // Written before the number is checked, so the caller learns of the keyboard flag even when
    // the result is -1, as for 0x1000 alone.
    if (keyboard != nullptr) *keyboard = (padId & PAD_ID_KEYBOARD_FLAG) != 0;
    // 0x1003 becomes 3 and gives index 2, while 0x2001 keeps its high bit and fails the range test
    // below.
    int number = padId & ~PAD_ID_KEYBOARD_FLAG;
    if (padCount > INPUT_PAD_LIMIT) padCount = INPUT_PAD_LIMIT;
    if (number < 1 || number > padCount) return -1;
    return number - 1;
}

int KeyAssignmentIndexFromId(int padId)
{
    if (!(padId & PAD_ID_KEYBOARD_FLAG)) return -1;
    int number = padId & ~PAD_ID_KEYBOARD_FLAG;
    // The flag alone shares pad 1's keys, so 0x1000 and 0x1001 both give index 0.
    if (number == 0) return 0;
    if (number < 1 || number > INPUT_PAD_LIMIT) return -1;
    return number - 1;
}

// At power 2500 motor 1 runs at 32767 and motor 2 is off; at 7500 motor 1 is at 65535 and motor 2
// at 32767. A request at power 0 still reports motor 1 as on, with speed 0.
MOTOR_SPEEDS ComputeMotorSpeeds(int requested, int power)
{
    if (power < 0) power = 0;
    if (power > MAXIMUM_POWER) power = MAXIMUM_POWER;
    MOTOR_SPEEDS speeds = {};
    speeds.Motor1On = requested != 0;
    speeds.Motor2On = requested != 0 && power > MOTOR_2_THRESHOLD;
    if (speeds.Motor1On) {
        speeds.Motor1Speed = FULL_MOTOR_SPEED;
        // The clamped power keeps the product at or below 5000 x 65535, which fits an int; the
        // division must come last or the fraction would be lost.
        if (power <= MOTOR_2_THRESHOLD) speeds.Motor1Speed = power * FULL_MOTOR_SPEED / MOTOR_2_THRESHOLD;
    }
    if (speeds.Motor2On) speeds.Motor2Speed = (power - MOTOR_2_THRESHOLD) * FULL_MOTOR_SPEED / MOTOR_2_THRESHOLD;
    return speeds;
}

int IsXInputControllerName(const char *instanceName)
{
    return instanceName != nullptr && strstr(instanceName, "XBOX 360 For Windows") != nullptr;
}

unsigned int ReadDirectionBits(int x, int y, int range, int deadZone)
{
    // Widened first because range x deadZone can exceed 32 bits. For range 32767 and dead zone
    // 16384 the threshold is 8191, so 8191 sets nothing and 8192 sets a bit.
    long long threshold = (long long)range * deadZone / 65536;
    unsigned int bits = 0;
    if (x < -threshold) bits |= PAD_BIT_LEFT;
    if (x > threshold) bits |= PAD_BIT_RIGHT;
    if (y < -threshold) bits |= PAD_BIT_UP;
    if (y > threshold) bits |= PAD_BIT_DOWN;
    return bits;
}

unsigned int ReadPovBits(unsigned int pov)
{
    // Must precede the modulo: 0xFFFF would otherwise become 29535 and read as up and left.
    if ((pov & 0xFFFF) == POV_CENTRED) return 0;
    unsigned int angle = pov % 36000;
    unsigned int bits = 0;
    // The strict limits give a straight direction one bit and a diagonal two: 9000 is right only,
    // 4500 is up and right.
    if (angle < 9000 || angle > 27000) bits |= PAD_BIT_UP;
    if (angle > 0 && angle < 18000) bits |= PAD_BIT_RIGHT;
    if (angle > 9000 && angle < 27000) bits |= PAD_BIT_DOWN;
    if (angle > 18000) bits |= PAD_BIT_LEFT;
    return bits;
}

unsigned int ReadXInputBits(unsigned int buttons, int thumbX, int thumbY, int leftTrigger, int rightTrigger,
                            int deadZone)
{
    static const unsigned int DirectionButtons[4][2] = {
        {0x0001, PAD_BIT_UP}, {0x0002, PAD_BIT_DOWN}, {0x0004, PAD_BIT_LEFT}, {0x0008, PAD_BIT_RIGHT}};
    // A, B, X, Y, LB, RB, Back, Start, left stick, right stick.
    static const unsigned int Buttons[10] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0100,
                                             0x0200, 0x0020, 0x0010, 0x0040, 0x0080};
    // Negated because ReadDirectionBits takes y growing downwards; as an int, even -32768 negates
    // without overflow.
    unsigned int bits = ReadDirectionBits(thumbX, -thumbY, XINPUT_STICK_RANGE, deadZone);
    // Added to the stick's bits, so opposite directions can be set together when pad and stick
    // disagree.
    for (const auto &direction : DirectionButtons) {
        if (buttons & direction[0]) bits |= direction[1];
    }
    for (int i = 0; i < 10; i++) {
        // The position in Buttons decides the input bit: RB, at index 5, sets bit 9. Reordering
        // the array would move the buttons.
        if (buttons & Buttons[i]) bits |= 1u << (PAD_FIRST_BUTTON_BIT + i);
    }
    if (leftTrigger > XINPUT_TRIGGER_THRESHOLD) bits |= 1u << (PAD_FIRST_BUTTON_BIT + 10);
    if (rightTrigger > XINPUT_TRIGGER_THRESHOLD) bits |= 1u << (PAD_FIRST_BUTTON_BIT + 11);
    return bits;
}
