// The arithmetic of input: the virtual-key table as GetKeyboardState's bytes reach the key table,
// the default key assignment read through key tables, pad ids, the motors' speeds over the whole
// power range, and the direction bits of sticks, hats and XInput controllers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "QvInputTables.h"

namespace {

// A code counts as down when bit 7 of its byte is set, whatever the other bits hold. The codes
// come back in ascending order without repeats, so a caller can compare the result directly with a
// sorted list.
std::vector<int> DownCodes(const unsigned char *keyTable)
{
    std::vector<int> codes;
    for (int code = 0; code < KEY_TABLE_SIZE; code++) {
        if (keyTable[code] & 0x80) codes.push_back(code);
    }
    return codes;
}

// The walk stops at the end mark instead of at a known length, so the count it reaches is compared
// with the constant and the entry at that index must be the mark. This ties the two ways of
// finding the table's end together.
TEST(VkToDikTable, HoldsOneHundredPairsOfDistinctKeysAndItsEndMark)
{
    std::set<int> virtualKeys, codes;
    int count = 0;
    // Only the virtual key of an entry is tested for the end mark, so the other field of the
    // closing entry never enters the sets.
    for (const VK_TO_DIK_PAIR *pair = VkToDikTable; pair->VirtualKey != VK_TO_DIK_END; pair++) {
        count++;
        virtualKeys.insert(pair->VirtualKey);
        codes.insert(pair->DikCode);
        EXPECT_LT(pair->VirtualKey, 256);
        EXPECT_LT(pair->DikCode, KEY_TABLE_SIZE);
    }
    EXPECT_EQ(count, VK_TO_DIK_PAIR_COUNT);
    EXPECT_EQ(VkToDikTable[VK_TO_DIK_PAIR_COUNT].VirtualKey, VK_TO_DIK_END);
    // Return is the only key listed twice; no two pairs share a DirectInput code.
    EXPECT_EQ(virtualKeys.size(), 99u);
    // A set swallows repeats, so its size against the 100 pairs shows how many values are shared:
    // none among the codes, one among the virtual keys.
    EXPECT_EQ(codes.size(), 100u);
}

// One virtual key down at a time: exactly its DirectInput codes are down, with the byte as given
// (the toggle bit travels along); a key the table does not list sets nothing.
TEST(VkToDikTable, EachVirtualKeySetsExactlyItsCodes)
{
    for (int key = 0; key < 256; key++) {
        unsigned char virtualKeys[256] = {};
        // Bit 7 marks the key as down and bit 0 is the toggle state, so 0x81 carries both and the
        // test can see that the whole byte is copied, not just the down bit.
        virtualKeys[key] = 0x81;
        unsigned char keyTable[KEY_TABLE_SIZE];
        // 0xEE has bit 7 set. A byte that the builder left unwritten would therefore look like a
        // pressed key in DownCodes instead of passing as up.
        memset(keyTable, 0xEE, sizeof keyTable);
        BuildKeyTableFromVirtualKeys(virtualKeys, keyTable);
        std::vector<int> expected;
        for (const VK_TO_DIK_PAIR *pair = VkToDikTable; pair->VirtualKey != VK_TO_DIK_END; pair++) {
            if (pair->VirtualKey == key) expected.push_back(pair->DikCode);
        }
        // The pairs need not stand in the order of their codes, while DownCodes reports ascending
        // ones, so the expected codes are sorted first. For a key that is not listed both sides
        // are empty.
        std::set<int> sorted(expected.begin(), expected.end());
        EXPECT_EQ(DownCodes(keyTable), std::vector<int>(sorted.begin(), sorted.end())) << key;
        for (int code : sorted) EXPECT_EQ(keyTable[code], 0x81) << key;
    }
    unsigned char virtualKeys[256] = {};
    // 0x0D is Return, the key with two entries: the main Return key is 0x1C and the Enter key of
    // the number pad is 0x9C. A virtual key cannot tell the two apart, so both codes go down
    // together.
    virtualKeys[0x0D] = 0x80;
    unsigned char keyTable[KEY_TABLE_SIZE];
    BuildKeyTableFromVirtualKeys(virtualKeys, keyTable);
    EXPECT_EQ(DownCodes(keyTable), (std::vector<int>{0x1C, 0x9C}));
}

TEST(KeyAssignment, DefaultsServePadOneOnly)
{
    KEY_ASSIGNMENT_TABLE table;
    // Garbage instead of zeros, so the fill has to set the entries of every pad itself, including
    // those of the pads that get no keys.
    memset(&table, 0x55, sizeof table);
    FillDefaultKeyAssignment(&table);
    EXPECT_EQ(table.Filled, 1);
    // Each direction has two keys, the number pad's and the arrow's, while the ten buttons on bits
    // 4 to 13 have one each. The codes 0x1C and 0xFF are assigned to nothing and must give 0.
    struct {
        int code;
        unsigned int bits;
    } cases[] = {
        {0x50, PAD_BIT_DOWN}, {0xD0, PAD_BIT_DOWN}, {0x4B, PAD_BIT_LEFT}, {0xCB, PAD_BIT_LEFT},
        {0x4D, PAD_BIT_RIGHT}, {0xCD, PAD_BIT_RIGHT}, {0x48, PAD_BIT_UP}, {0xC8, PAD_BIT_UP},
        {0x2C, 1u << 4}, {0x2D, 1u << 5}, {0x2E, 1u << 6}, {0x1E, 1u << 7}, {0x1F, 1u << 8},
        {0x20, 1u << 9}, {0x10, 1u << 10}, {0x11, 1u << 11}, {0x01, 1u << 12}, {0x39, 1u << 13},
        {0x1C, 0}, {0xFF, 0},
    };
    for (const auto &c : cases) {
        unsigned char keyTable[KEY_TABLE_SIZE] = {};
        keyTable[c.code] = 0x80;
        EXPECT_EQ(ReadAssignedKeyBits(&table, 0, keyTable), c.bits) << c.code;
        // The same key is read for each of the other pads, which must stay silent although they
        // share the key table with pad 0.
        for (int pad = 1; pad < INPUT_PAD_LIMIT; pad++) EXPECT_EQ(ReadAssignedKeyBits(&table, pad, keyTable), 0u);
    }
    unsigned char all[KEY_TABLE_SIZE];
    memset(all, 0x80, sizeof all);
    // With all keys down the result is bits 0 to 13: four directions and ten buttons. The two keys
    // of one direction set the same bit, so they add nothing twice.
    EXPECT_EQ(ReadAssignedKeyBits(&table, 0, all), 0x3FFFu);
    // A pad number below 0 or at the limit gives no bits, even with all keys down.
    EXPECT_EQ(ReadAssignedKeyBits(&table, -1, all), 0u);
    EXPECT_EQ(ReadAssignedKeyBits(&table, INPUT_PAD_LIMIT, all), 0u);
    // A byte without bit 7 is a key that is up.
    unsigned char toggled[KEY_TABLE_SIZE];
    // 0x7F sets every bit except bit 7, so any test for a merely nonzero byte would report keys
    // here.
    memset(toggled, 0x7F, sizeof toggled);
    EXPECT_EQ(ReadAssignedKeyBits(&table, 0, toggled), 0u);
}

TEST(PadIds, NumberAndKeyboardFlag)
{
    // The low part of an id is a number from 1 and 0x1000 marks the keyboard: 0x1002 with 2 pads
    // gives index 1. Numbers outside the pad count, or above 16 even when 20 pads are claimed,
    // give -1. The assignment index ignores the pad count, so 0x1003 has no pad but assignment 2.
    // An unknown bit such as 0x2000 refuses the id, yet the keyboard flag is still reported for
    // 0x3001.
    struct {
        int padId, padCount, index, keyboard, assignment;
    } cases[] = {
        {1, 2, 0, 0, -1},        {2, 2, 1, 0, -1},      {3, 2, -1, 0, -1},      {0, 2, -1, 0, -1},
        {0x1001, 2, 0, 1, 0},    {0x1002, 2, 1, 1, 1},  {0x1003, 2, -1, 1, 2},  {0x1000, 2, -1, 1, 0},
        {0x1010, 16, 15, 1, 15}, {0x1011, 16, -1, 1, -1}, {17, 20, -1, 0, -1},  {16, 20, 15, 0, -1},
        {-1, 16, -1, 1, -1},     {0x2001, 16, -1, 0, -1}, {0x3001, 16, -1, 1, -1}, {1, 0, -1, 0, -1},
    };
    for (const auto &c : cases) {
        // -7 is neither answer, so the comparison below also proves that the flag is written when
        // the index is refused.
        int keyboard = -7;
        EXPECT_EQ(PadIndexFromId(c.padId, c.padCount, &keyboard), c.index) << c.padId;
        EXPECT_EQ(keyboard, c.keyboard) << c.padId;
        // The flag is optional: a null pointer must be accepted and must not change the index.
        EXPECT_EQ(PadIndexFromId(c.padId, c.padCount, nullptr), c.index);
        EXPECT_EQ(KeyAssignmentIndexFromId(c.padId), c.assignment) << c.padId;
    }
}

// Motor 1 climbs to full speed at power 5000; motor 2 starts above it and reaches full at 10000.
TEST(MotorSpeeds, OverThePowerRange)
{
    // Each motor covers 5000 steps of power, rounded down: 2500 gives 65535 * 2500 / 5000 = 32767,
    // and 5001 gives motor 2 one step, 65535 / 5000 = 13. Powers outside 0 to 10000 act like the
    // nearest end. Without a request everything is 0, whatever the power; with one, motor 1 is on
    // even at speed 0.
    struct {
        int requested, power;
        MOTOR_SPEEDS speeds;
    } cases[] = {
        {1, 0, {1, 0, 0, 0}},          {1, 2500, {1, 0, 32767, 0}},     {1, 5000, {1, 0, 65535, 0}},
        {1, 5001, {1, 1, 65535, 13}},  {1, 7500, {1, 1, 65535, 32767}}, {1, 10000, {1, 1, 65535, 65535}},
        {1, 1, {1, 0, 13, 0}},         {1, 20000, {1, 1, 65535, 65535}}, {1, -5, {1, 0, 0, 0}},
        {0, 7500, {0, 0, 0, 0}},       {0, 10000, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        MOTOR_SPEEDS speeds = ComputeMotorSpeeds(c.requested, c.power);
        EXPECT_EQ(speeds.Motor1On, c.speeds.Motor1On) << c.power;
        EXPECT_EQ(speeds.Motor2On, c.speeds.Motor2On) << c.power;
        EXPECT_EQ(speeds.Motor1Speed, c.speeds.Motor1Speed) << c.power;
        EXPECT_EQ(speeds.Motor2Speed, c.speeds.Motor2Speed) << c.power;
    }
    // Both speeds grow with the power and never leave 0 to 65535.
    int last1 = 0, last2 = 0;
    for (int power = 0; power <= 10000; power++) {
        MOTOR_SPEEDS speeds = ComputeMotorSpeeds(1, power);
        // Not strictly greater, because each motor stands still over half of the range: motor 2 at
        // 0 up to 5000, motor 1 at full speed from there on.
        EXPECT_GE(speeds.Motor1Speed, last1);
        EXPECT_GE(speeds.Motor2Speed, last2);
        EXPECT_LE(speeds.Motor1Speed, 65535);
        EXPECT_LE(speeds.Motor2Speed, 65535);
        last1 = speeds.Motor1Speed;
        last2 = speeds.Motor2Speed;
    }
}

TEST(Directions, SticksHatsAndXInput)
{
    // 0.35 of 1000 is 349.99: 349 is inside the dead zone, 350 beyond it.
    struct {
        int x, y;
        unsigned int bits;
    } sticks[] = {
        {0, 0, 0}, {349, -349, 0}, {350, 0, PAD_BIT_RIGHT}, {-350, 0, PAD_BIT_LEFT}, {0, 350, PAD_BIT_DOWN},
        {0, -350, PAD_BIT_UP}, {1000, 1000, PAD_BIT_RIGHT | PAD_BIT_DOWN}, {-1000, -1000, PAD_BIT_LEFT | PAD_BIT_UP},
    };
    // The dead zone is a share of the stick's range, 22937 being about 0.35 of 65535. The axes are
    // judged separately, so a diagonal sets two bits, and a positive y means down here.
    for (const auto &s : sticks) EXPECT_EQ(ReadDirectionBits(s.x, s.y, 1000, 22937), s.bits) << s.x << " " << s.y;
    // With no dead zone the smallest deflection already counts.
    EXPECT_EQ(ReadDirectionBits(1, 0, 1000, 0), (unsigned int)PAD_BIT_RIGHT);

    // A hat reports hundredths of a degree clockwise from up, so 4500 is up and right together. A
    // centred hat is accepted both as the 16-bit and as the 32-bit form of -1.
    struct {
        unsigned int pov, bits;
    } hats[] = {
        {0, PAD_BIT_UP}, {4500, PAD_BIT_UP | PAD_BIT_RIGHT}, {9000, PAD_BIT_RIGHT},
        {13500, PAD_BIT_RIGHT | PAD_BIT_DOWN}, {18000, PAD_BIT_DOWN}, {22500, PAD_BIT_DOWN | PAD_BIT_LEFT},
        {27000, PAD_BIT_LEFT}, {31500, PAD_BIT_LEFT | PAD_BIT_UP}, {0xFFFF, 0}, {0xFFFFFFFF, 0},
    };
    for (const auto &h : hats) EXPECT_EQ(ReadPovBits(h.pov), h.bits) << h.pov;

    // XInput: the stick's y grows upwards; the pad's buttons in their order from bit 4.
    EXPECT_EQ(ReadXInputBits(0, 0, 32767, 0, 0, 22937), (unsigned int)PAD_BIT_UP);
    // The negative end reaches one further than the positive one, so -32768 must survive being
    // compared with a range of 32767.
    EXPECT_EQ(ReadXInputBits(0, -32768, -32768, 0, 0, 22937), (unsigned int)(PAD_BIT_LEFT | PAD_BIT_DOWN));
    // 0.35 of 32767 is a little over 11468, which makes this the last value inside the dead zone.
    EXPECT_EQ(ReadXInputBits(0, 11468, 0, 0, 0, 22937), 0u);
    EXPECT_EQ(ReadXInputBits(0x0001 | 0x0008, 0, 0, 0, 0, 22937), (unsigned int)(PAD_BIT_UP | PAD_BIT_RIGHT));
    // The XInput masks for A, B, X, Y, the left and right shoulder, Back, Start and the left and
    // right stick button. Entry i must land on bit 4 + i, so the order is part of the result: Back
    // comes before Start although its mask is the larger one.
    const unsigned int buttons[] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0100, 0x0200, 0x0020, 0x0010, 0x0040, 0x0080};
    for (int i = 0; i < 10; i++) EXPECT_EQ(ReadXInputBits(buttons[i], 0, 0, 0, 0, 22937), 1u << (4 + i)) << i;
    // A trigger is pressed above 30, not at 30: the left one stays up and the right one sets bit
    // 15. The left trigger's own bit is 14, as the next check shows.
    EXPECT_EQ(ReadXInputBits(0, 0, 0, 30, 31, 22937), 1u << 15);
    EXPECT_EQ(ReadXInputBits(0, 0, 0, 255, 0, 22937), 1u << 14);
}

// The name is searched for a part of it, so text before and after may vary, but the letter case
// counts: the third name differs from the first only in case and is refused. Empty and null names
// are refused as well.
TEST(XInputNames, TheControllerXInputServes)
{
    EXPECT_TRUE(IsXInputControllerName("Controller (XBOX 360 For Windows)"));
    EXPECT_TRUE(IsXInputControllerName("Wireless Controller (XBOX 360 For Windows) 2"));
    EXPECT_FALSE(IsXInputControllerName("Controller (Xbox 360 for Windows)"));
    EXPECT_FALSE(IsXInputControllerName("USB Joystick"));
    EXPECT_FALSE(IsXInputControllerName(""));
    EXPECT_FALSE(IsXInputControllerName(nullptr));
}

} // namespace
