#!/usr/bin/python3
"""Fixtures of the drawing tests, written into "draw" of each directory given.

Three small images written by PIL (src.png with alpha, dst.png opaque, blend.png with alpha) and a
list of blend cases (cases.txt). Each case draws dst.png opaque, then src.png with a blend mode,
parameter, colour scale, the ignore-colour setting and optionally a blend texture; NAME.rgb holds
the pixels the blend arithmetic gives, computed here with numpy from the formulas of the blend
table and the stage programs (docs/DRAWING.md), independently of the library: width and height as
two little-endian 32-bit ints, then the top-down RGB bytes.
"""
import os
import struct
import sys

import numpy as np
from PIL import Image

SIZE = 16
rng = np.random.default_rng(20261226)


def images():
    src = rng.integers(0, 256, (SIZE, SIZE, 4)).astype(np.uint8)
    # Fully transparent and fully opaque pixels both occur, in every row.
    src[:, 0, 3] = 0
    src[:, 1, 3] = 255
    src[0, :, 3] = 0
    dst = rng.integers(0, 256, (SIZE, SIZE, 3)).astype(np.uint8)
    blend = rng.integers(0, 256, (SIZE, SIZE, 4)).astype(np.uint8)
    blend[:, 2, 3] = 0
    blend[:, 3, 3] = 255
    return src, dst, blend


def blended(mode, p, scale, ignore, blend_mode, src, dst, blend, trans=1):
    """The target after drawing src over dst: the stage arithmetic, then the blend row."""
    t = src[..., :3] / 255.0
    ta = src[..., 3] / 255.0 if trans else np.ones((SIZE, SIZE))
    d = dst / 255.0
    k = np.array(scale) / 255.0                       # the vertex colour's RGB
    va = p / 255.0 if mode != 0 else 1.0              # the vertex colour's alpha
    f = np.array([*k, va])                            # the texture factor
    row_type = {10: 2, 11: 1, 12: 3, 13: 3, 17: 4, 18: 4, 19: 4, 20: 5, 21: 6, 22: 6}.get(mode, 0)
    inverted, bright, premultiplied = row_type in (2, 5), row_type in (3, 6), row_type >= 4
    c = 1.0 - t if inverted else t.copy()
    if ignore:
        c = np.ones_like(t)
    a = ta.copy()

    def modulate(x):
        return np.clip(4.0 * x * k, 0, 1) if bright else x * k

    if blend_mode < 0:
        c = modulate(c)
        a = a * va
        if premultiplied:
            c = c * va
        if row_type == 1:
            c = c * a[..., None] + f[:3] * (1 - a[..., None])
    else:
        bt, ba = blend[..., :3] / 255.0, blend[..., 3] / 255.0
        if blend_mode == 0:
            c = bt * f[3] + c * (1 - f[3])
            a = ba * f[3] + a * (1 - f[3])
        elif blend_mode == 1:
            mask = np.clip(ba + f[3], 0, 1)
            a = a * mask
            if premultiplied:
                c = c * mask[..., None]
        else:
            c = bt.copy()
            a = a * ba
        if row_type == 1:
            c = c * a[..., None] + f[:3] * (1 - a[..., None])
        c = modulate(c)
        a = a * va
        if premultiplied:
            c = c * va
    A = a[..., None]
    # Rows by mode: mode 0 blends once the texture's alpha counts; 3 is destination - source.
    if mode in (0, 1, 10, 12):
        out = c * A + d * (1 - A)
    elif mode in (2, 5, 13):
        out = d + c * A
    elif mode in (3, 16):
        out = d - c * A
    elif mode in (4, 11):
        out = d * c
    elif mode in (6, 7):
        out = c
    elif mode == 8:
        out = d
    elif mode == 9:
        out = c * (1 - d)
    elif mode == 14:
        out = c
    elif mode in (15, 17, 20, 21):
        out = c + d * (1 - A)
    elif mode in (18, 22):
        out = d + c
    elif mode == 19:
        out = d - c
    else:
        raise ValueError(mode)
    out = np.clip(out, 0, 1)
    # Every blending row tests alpha > 0 (on the alpha as computed, before it is stored in 8 bits:
    # a premultiplied colour with an alpha that would round to 0 is still added).
    if mode not in (6, 7):
        out = np.where((a > 0)[..., None], out, d)
    return np.round(out * 255).astype(np.uint8)


def cases():
    """name, mode, parameter, scale, ignore colour, blend-texture mode (-1 none), trans."""
    table = [('mode%02d' % m, m, 170, (255, 255, 255), 0, -1, 1) for m in range(23)]
    table += [
        ('mode00_opaque_param', 0, 40, (255, 255, 255), 0, -1, 1),
        ('mode01_notrans', 1, 170, (255, 255, 255), 0, -1, 0),
        ('mode01_scale', 1, 200, (200, 120, 40), 0, -1, 1),
        ('mode01_ignore', 1, 200, (90, 200, 160), 1, -1, 1),
        ('mode00_ignore', 0, 255, (90, 200, 160), 1, -1, 1),
        ('mode02_scale', 2, 230, (30, 255, 120), 0, -1, 1),
        ('mode11_scale', 11, 120, (250, 100, 200), 0, -1, 1),
        ('mode12_scale', 12, 200, (60, 90, 120), 0, -1, 1),
        ('mode17_scale', 17, 150, (255, 128, 64), 0, -1, 1),
        ('mode21_scale', 21, 150, (40, 128, 64), 0, -1, 1),
        ('mode03_scale', 3, 255, (255, 128, 64), 0, -1, 1),
        ('mode03_param', 3, 100, (255, 255, 255), 0, -1, 1),
    ]
    for blend_mode in range(3):
        table += [
            ('blend%d_mode01' % blend_mode, 1, 160, (255, 255, 255), 0, blend_mode, 1),
            ('blend%d_mode01_scale' % blend_mode, 1, 220, (180, 255, 90), 0, blend_mode, 1),
            ('blend%d_mode11' % blend_mode, 11, 140, (255, 255, 255), 0, blend_mode, 1),
            ('blend%d_mode17' % blend_mode, 17, 200, (255, 255, 255), 0, blend_mode, 1),
            ('blend%d_mode12' % blend_mode, 12, 200, (100, 140, 180), 0, blend_mode, 1),
        ]
    return table


def main(directories):
    src, dst, blend = images()
    for directory in directories:
        out = os.path.join(directory, 'draw')
        os.makedirs(out, exist_ok=True)
        Image.fromarray(src, 'RGBA').save(os.path.join(out, 'src.png'))
        Image.fromarray(dst, 'RGB').save(os.path.join(out, 'dst.png'))
        Image.fromarray(blend, 'RGBA').save(os.path.join(out, 'blend.png'))
        with open(os.path.join(out, 'cases.txt'), 'w') as listing:
            for name, mode, param, scale, ignore, blend_mode, trans in cases():
                listing.write('%s %d %d %d %d %d %d %d %d\n' % (name, mode, param, *scale, ignore, blend_mode, trans))
                pixels = blended(mode, param, scale, ignore, blend_mode, src, dst, blend, trans)
                with open(os.path.join(out, name + '.rgb'), 'wb') as f:
                    f.write(struct.pack('<ii', SIZE, SIZE) + pixels.tobytes())


if __name__ == '__main__':
    main(sys.argv[1:])
