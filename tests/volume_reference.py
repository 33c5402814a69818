#!/usr/bin/python3
"""Texels of the colour-conversion volume texture, for GraphicsDeviceTests: the texel at (x, y, z)
is the colour (2x, 2y, 2z) raised to full brightness with its hue and saturation kept, in integer
steps: S = (M - m) * 255 // M, F = (k - m) * 255 // (M - m); the largest channel becomes 255, the
smallest 255 - S, the middle one 255 - S * (255 - F) // 255; greys and black become white, and so
does every texel with x, y and z all below 8. Printed as C++ initialisers (x, y, z, 0xAARRGGBB)."""


def brightest(r, g, b):
    c = [min(r, 255), min(g, 255), min(b, 255)]
    top, bottom = max(c), min(c)
    if top == 0 or top == bottom:
        return 0xFFFFFFFF
    high, low = c.index(top), c.index(bottom)
    middle = 3 - high - low
    s = (top - bottom) * 255 // top
    f = (c[middle] - bottom) * 255 // (top - bottom)
    out = [0, 0, 0]
    out[high], out[low], out[middle] = 255, 255 - s, 255 - s * (255 - f) // 255
    return 0xFF000000 | out[0] << 16 | out[1] << 8 | out[2]


POINTS = [(0, 0, 0), (7, 7, 7), (8, 0, 0), (100, 50, 25), (127, 0, 64), (3, 90, 127), (64, 64, 10),
          (10, 127, 127), (127, 127, 127), (1, 2, 3), (50, 9, 8), (20, 30, 120), (127, 126, 125)]

for x, y, z in POINTS:
    value = 0xFFFFFFFF if x < 8 and y < 8 and z < 8 else brightest(2 * x, 2 * y, 2 * z)
    print("{%d, %d, %d, 0x%08X}," % (x, y, z, value))
