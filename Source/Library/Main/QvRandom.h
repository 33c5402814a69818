// QvRandom: the library's one random number generator.
//
// Owns a process-wide MT19937 Mersenne Twister with the 1998 seeding rule, and the functions that
// draw numbers from its table of 624 tempered outputs. The same seed always gives the same numbers.
#ifndef QV_RANDOM_H
#define QV_RANDOM_H

#include <cstdint>

// Seeds the generator and fills the output table; the next number drawn is its first word. 0.
int SeedRandom(uint32_t seed);

// The next 32-bit output. A generator nobody seeded is seeded with 4357 first; after 624 words the
// state is regenerated and the table refilled. Safe to call from any thread.
uint32_t GetRandomNumber(void);

// A number from 0 to maximum, both included, every value equally likely (draws that would favour
// the low values are discarded). maximum <= 0 gives 0 without drawing.
int GetRandomRange(int maximum);

#endif
