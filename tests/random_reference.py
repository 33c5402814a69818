#!/usr/bin/python3
# Reference outputs of the library's random generator (MT19937 with the 1998 seeding rule), made
# with Python's own Mersenne Twister: its state is loaded with the seeded words through setstate,
# so only the seeding below is computed here. Prints the table embedded in
# tests/portable/RandomTest.cpp.
import random

SEEDS = [4357, 0, 1, 19650218, 0xFFFFFFFF]
# Draw indexes: the first words, and those around each regeneration of the 624-word state.
INDEXES = [0, 1, 2, 3, 622, 623, 624, 625, 1247, 1248, 1249, 9999]


def seeded_state(seed):
    state, s = [], seed
    for _ in range(624):
        word = s & 0xFFFF0000
        s = (69069 * s + 1) & 0xFFFFFFFF
        state.append(word | (s >> 16))
        s = (69069 * s + 1) & 0xFFFFFFFF
    return state


def outputs(seed, count):
    generator = random.Random()
    # Position 624: the first draw regenerates the whole state, as the library does when seeding.
    generator.setstate((3, tuple(seeded_state(seed) + [624]), None))
    return [generator.getrandbits(32) for _ in range(count)]


def main():
    last = max(INDEXES) + 1
    print("const int DrawIndexes[] = {%s};" % ", ".join(str(i) for i in INDEXES))
    print("const RANDOM_REFERENCE References[] = {")
    for seed in SEEDS:
        words = outputs(seed, last)
        values = ["%du" % words[i] for i in INDEXES]
        rows = [", ".join(values[i:i + 6]) for i in range(0, len(values), 6)]
        print("    {%du,\n     {%s}}," % (seed, ",\n      ".join(rows)))
    print("};")


if __name__ == "__main__":
    main()
