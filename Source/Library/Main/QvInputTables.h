// QvInputTables: the arithmetic of input that needs no system: the virtual-key to DirectInput key
// code table, the default key assignment of the pad input bits, pad ids, the vibration motors'
// speeds and the direction bits of pad axes.
//
// Owns the constant tables and KEY_ASSIGNMENT_TABLE. Uses nothing else.
#ifndef QV_INPUT_TABLES_H
#define QV_INPUT_TABLES_H

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define KEY_TABLE_SIZE 256
#define INPUT_PAD_LIMIT 16
#define PAD_INPUT_BIT_COUNT 32
#define PAD_ID_KEYBOARD_FLAG 0x1000       // the pad's keyboard assignment as well
#define VK_TO_DIK_PAIR_COUNT 100
#define VK_TO_DIK_END 0xFFFF
#define NO_ASSIGNED_KEY (-1)

// Input bits of a pad state.
enum { PAD_BIT_DOWN = 0x1, PAD_BIT_LEFT = 0x2, PAD_BIT_RIGHT = 0x4, PAD_BIT_UP = 0x8 };
#define PAD_FIRST_BUTTON_BIT 4

// A Windows virtual-key code and the DirectInput code of the same key on a Japanese keyboard.
struct VK_TO_DIK_PAIR {
    unsigned short VirtualKey;
    unsigned short DikCode;
};

// 100 pairs and the end mark (VirtualKey VK_TO_DIK_END). Return appears twice: as the main
// Enter key and as the numeric pad's, which GetKeyboardState does not tell apart.
extern const VK_TO_DIK_PAIR VkToDikTable[VK_TO_DIK_PAIR_COUNT + 1];

// For each pad and input bit, two DirectInput key codes that also set the bit (NO_ASSIGNED_KEY: none).
struct KEY_ASSIGNMENT_TABLE {
    int Filled;
    short Keys[INPUT_PAD_LIMIT][PAD_INPUT_BIT_COUNT][2];
};

// What the two motors of a pad are to do.
struct MOTOR_SPEEDS {
    int Motor1On, Motor2On;
    int Motor1Speed, Motor2Speed;       // 0 to 65535
};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// The key table from a GetKeyboardState table: every entry 0, then each DirectInput code of the
// pairs takes its virtual key's byte.
void BuildKeyTableFromVirtualKeys(const unsigned char *virtualKeys, unsigned char *keyTable);

// Every entry NO_ASSIGNED_KEY, then pad 1's defaults: the numeric pad and the arrows for the four
// directions, Z X C A S D Q W Escape Space for the input bits 4 to 13.
void FillDefaultKeyAssignment(KEY_ASSIGNMENT_TABLE *table);

// The input bits of pad index (0-based) that its assigned keys set in keyTable.
unsigned int ReadAssignedKeyBits(const KEY_ASSIGNMENT_TABLE *table, int padIndex, const unsigned char *keyTable);

// The pad index (0-based) of a pad id with bit 12 masked off, -1 outside 1 to padCount;
// *keyboard (may be null) is 1 when bit 12 is set. Other bits above bit 12 make the id invalid.
int PadIndexFromId(int padId, int padCount, int *keyboard);

// The pad index (0-based) whose key assignment a pad id reads: -1 without bit 12; with it, pad
// number 0 reads pad 1's assignment, 1 to 16 their own, any other -1. Pads need not exist.
int KeyAssignmentIndexFromId(int padId);

// Motor 1 runs while vibration is requested, at power x 65535 / 5000 up to 5000 and 65535 above;
// motor 2 only above power 5000, at (power - 5000) x 65535 / 5000. Power is clamped to 0 to 10000.
MOTOR_SPEEDS ComputeMotorSpeeds(int requested, int power);

// 1 when a DirectInput instance name is that of a controller XInput serves.
int IsXInputControllerName(const char *instanceName);

// The direction bits of an axis pair whose range is -range to range: a value beyond the dead zone
// (16.16 fixed point of the range) sets left/right or up/down (y grows downwards).
unsigned int ReadDirectionBits(int x, int y, int range, int deadZone);

// The direction bits of a point-of-view hat (hundredths of a degree clockwise from up; centred
// when its low word is 0xFFFF).
unsigned int ReadPovBits(unsigned int pov);

// The input bits of an XInput controller: the directions of the pad and the left stick, then A,
// B, X, Y, LB, RB, Back, Start, the left and right stick buttons (bits 4 to 13) and the left and
// right triggers past 30 of 255 (bits 14 and 15). Stick y grows upwards.
unsigned int ReadXInputBits(unsigned int buttons, int thumbX, int thumbY, int leftTrigger, int rightTrigger,
                            int deadZone);

#endif
