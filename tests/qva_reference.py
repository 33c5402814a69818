"""The archive format's pieces that the test scripts check the tools against, written from the
format's description (docs/QVA.md): the built-in key rules, the scrambling and the expander."""
import struct

# The built-in key rules, as documented.
NO_KEY, FALLBACK = 0x9C, 0x3D
STEPS = [["not"], ["swap"], ["xor", 0x5A], ["rol", 3], ["not", "rol", 1], ["xor", 0xC3, "swap"], ["rol", 5],
         ["swap", "not"], ["xor", 0x96], ["rol", 2, "xor", 0x4B], ["swap", "rol", 1], ["rol", 7, "not"]]


def transform(value, step):
    i = 0
    while i < len(step):
        op = step[i]
        if op == "not":
            value = ~value & 0xFF
        elif op == "swap":
            value = (value << 4 | value >> 4) & 0xFF
        elif op == "xor":
            i += 1
            value ^= step[i]
        elif op == "rol":
            i += 1
            value = (value << step[i] | value >> (8 - step[i])) & 0xFF
        i += 1
    return value


def derive_key(key_string):
    raw = key_string.encode() if key_string else b""
    placed = [raw[i % len(raw)] for i in range(12)] if raw else [NO_KEY] * 12
    return bytes(transform(placed[i], STEPS[i]) for i in range(12))


def scramble(data, position, key):
    return bytes(b ^ key[(position + i) % 12] for i, b in enumerate(data))


def expand(block):
    expanded, packed, escape = struct.unpack_from("<IIB", block)
    out = bytearray()
    i, register = 9, 0
    while i < packed:
        b = block[i]
        if b != escape:
            out.append(b)
            i += 1
            continue
        c = block[i + 1]
        i += 2
        if c == escape:
            out.append(escape)
            continue
        k = c - 1 if c > escape else c
        length = k >> 3
        if k & 4:
            length |= block[i] << 5
            i += 1
        length += 4
        if k & 3 != 3:
            n = (k & 3) + 1
            register = int.from_bytes(block[i:i + n], "little")
            i += n
        start = len(out) - (register + 1)
        assert start >= 0
        for j in range(length):
            out.append(out[start + j])
    assert len(out) == expanded
    return bytes(out)
