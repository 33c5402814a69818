// QvRandom: the library's one random number generator.
//
// The published MT19937 algorithm: 624 state words, matrix constant 0x9908b0df, tempering masks
// 0x9d2c5680 and 0xefc60000 with shifts 11, 7, 15 and 18. The whole state is regenerated at once
// and its 624 tempered outputs kept in a table that the draws read in order. One lock guards the
// state, the table and the read position: load threads may draw too.
#include "QvRandom.h"

#include <mutex>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

enum {
    RANDOM_STATE_SIZE = 624,
    RANDOM_SHIFT_SIZE = 397,
    RANDOM_DEFAULT_SEED = 4357,    // the seed of a generator nobody seeded
};

struct RANDOM_GENERATOR {
    uint32_t State[RANDOM_STATE_SIZE];
    uint32_t Output[RANDOM_STATE_SIZE];    // the tempered outputs of the current state
    int Position;                          // the next word of Output to hand out
    int Seeded;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static RANDOM_GENERATOR Random;
// Constant-initialised: a draw may come before anything else has started.
static std::mutex RandomLock;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// The 1998 seeding rule: each word takes the high half of one step of the linear congruential
// generator x = 69069 x + 1 and the high half of the next.
static void FillSeedState(uint32_t *state, uint32_t seed)
{
    uint32_t s = seed;
    for (int i = 0; i < RANDOM_STATE_SIZE; i++) {
        uint32_t word = s & 0xffff0000u;
        s = 69069u * s + 1u;
        state[i] = word | (s >> 16);
        s = 69069u * s + 1u;
    }
}

static uint32_t TwistWord(uint32_t upper, uint32_t lower, uint32_t shifted)
{
    uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
    return shifted ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
}

static uint32_t Temper(uint32_t y)
{
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

// The standard twist of all 624 words, then the table of their tempered outputs.
static void Regenerate(RANDOM_GENERATOR *random)
{
    uint32_t *state = random->State;
    const int n = RANDOM_STATE_SIZE, m = RANDOM_SHIFT_SIZE;
    for (int i = 0; i < n; i++) {
        state[i] = TwistWord(state[i], state[(i + 1) % n], state[(i + m) % n]);
    }
    for (int i = 0; i < n; i++) random->Output[i] = Temper(state[i]);
    random->Position = 0;
}

static void SeedLocked(RANDOM_GENERATOR *random, uint32_t seed)
{
    FillSeedState(random->State, seed);
    random->Seeded = 1;
    Regenerate(random);
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int SeedRandom(uint32_t seed)
{
    std::lock_guard<std::mutex> hold(RandomLock);
    SeedLocked(&Random, seed);
    return 0;
}

uint32_t GetRandomNumber(void)
{
    std::lock_guard<std::mutex> hold(RandomLock);
    if (!Random.Seeded) SeedLocked(&Random, RANDOM_DEFAULT_SEED);
    if (Random.Position >= RANDOM_STATE_SIZE) Regenerate(&Random);
    return Random.Output[Random.Position++];
}

int GetRandomRange(int maximum)
{
    if (maximum <= 0) return 0;
    // The last 2^32 mod range words would make the low results likelier: they are drawn again.
    // discardFrom = 2^32 - 2^32 mod range, which is 0 (nothing to discard) when range divides 2^32.
    const uint32_t range = (uint32_t)maximum + 1u;
    const uint32_t discardFrom = 0u - (0u - range) % range;
    for (;;) {
        uint32_t word = GetRandomNumber();
        if (discardFrom == 0 || word < discardFrom) return (int)(word % range);
    }
}
