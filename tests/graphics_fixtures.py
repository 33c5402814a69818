#!/usr/bin/python3
"""Fixtures of the graphic handle tests, written into "graphics" of each directory given.

PNG files written by PIL from known pixels, and DDS files assembled here from random blocks or
pixels. Each NAME gets NAME.rgba beside it: width and height as two little-endian 32-bit ints, then
the top-down RGBA bytes an independent reader gets (PIL for PNG and DXT1/DXT3/DXT5; the pixels the
file was written from for the uncompressed DDS files). DXT2 and DXT4 have no reader here: the tests
compare them with the library's own decoder, their alpha kept at 255 so that premultiplying
changes nothing.
"""
import io
import os
import struct
import sys

import numpy as np
from PIL import Image

rng = np.random.default_rng(20261225)


def save(directory, name, data, rgba):
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(data)
    rgba = np.ascontiguousarray(rgba, dtype=np.uint8)
    with open(os.path.join(directory, name + '.rgba'), 'wb') as f:
        f.write(struct.pack('<ii', rgba.shape[1], rgba.shape[0]) + rgba.tobytes())


def png(image):
    out = io.BytesIO()
    image.save(out, 'PNG')
    return out.getvalue()


def pil_rgba(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert('RGBA'))


def random_rgb(width, height, black=True):
    """Smooth colours with noise; with black, a few pure black pixels (the default transparent colour)."""
    y, x = np.mgrid[0:height, 0:width]
    rgb = np.stack([(x * 255 // max(width - 1, 1)), (y * 255 // max(height - 1, 1)), (x + y) % 256], axis=-1)
    rgb = (rgb + rng.integers(0, 40, rgb.shape)) % 256
    rgb[rgb.sum(axis=-1) == 0] = 1
    if black:
        rgb[rng.random((height, width)) < 0.03] = 0
    return rgb.astype(np.uint8)


def add_png(directory, name, pixels, mode):
    data = png(Image.fromarray(pixels, mode))
    save(directory, name, data, pil_rgba(data))


DDPF_ALPHAPIXELS, DDPF_FOURCC, DDPF_RGB = 0x1, 0x4, 0x40


def dds_header(width, height, pixel_flags, fourcc=b'\0\0\0\0', bits=0, masks=(0, 0, 0, 0), caps2=0):
    flags = 0x1 | 0x2 | 0x4 | 0x1000 | (0x8 if pixel_flags & DDPF_RGB else 0x80000)
    caps = 0x1000 | (0x8 if caps2 else 0)
    pitch = width * bits // 8 if pixel_flags & DDPF_RGB else 0
    pixel_format = struct.pack('<II4sI4I', 32, pixel_flags, fourcc, bits, *masks)
    header = struct.pack('<7I44s32s4I4s', 124, flags, height, width, pitch, 0, 0, b'\0' * 44, pixel_format, caps,
                         caps2, 0, 0, b'\0' * 4)
    return b'DDS ' + header


def dxt_blocks(width, height, n):
    """Random blocks; DXT2 to DXT5 with every alpha at 255 (DXT2/DXT4 then need no premultiplying)."""
    count = ((width + 3) // 4) * ((height + 3) // 4)
    size = 8 if n == 1 else 16
    blocks = bytearray(rng.integers(0, 256, count * size, dtype=np.uint8).tobytes())
    for b in range(count):
        at = b * size
        if n in (2, 3):
            blocks[at:at + 8] = b'\xff' * 8
        elif n in (4, 5):
            blocks[at:at + 2] = b'\xff\xff'
    return bytes(blocks)


def add_dxt(directory, name, width, height, n):
    data = dds_header(width, height, DDPF_FOURCC, b'DXT%d' % n) + dxt_blocks(width, height, n)
    # PIL reads DXT1, DXT3 and DXT5; the others get placeholder pixels the tests do not use.
    expected = pil_rgba(data) if n in (1, 3, 5) else np.zeros((height, width, 4), np.uint8)
    save(directory, name, data, expected)


def add_cube(directory):
    """A cube map of six 16 x 16 A8R8G8B8 faces; the expected faces lie one below the other."""
    faces = [np.dstack([random_rgb(16, 16, black=False), rng.integers(1, 256, (16, 16), dtype=np.uint8)])
             for _ in range(6)]
    body = b''.join(f[:, :, [2, 1, 0, 3]].tobytes() for f in faces)
    header = dds_header(16, 16, DDPF_RGB | DDPF_ALPHAPIXELS, bits=32,
                        masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), caps2=0x200 | 0xFC00)
    save(directory, 'cube16.dds', header + body, np.vstack(faces))


def write(directory):
    os.makedirs(directory, exist_ok=True)
    add_png(directory, 'one.png', np.array([[[200, 100, 50]]], np.uint8), 'RGB')
    add_png(directory, 'rgb255.png', random_rgb(255, 255), 'RGB')
    add_png(directory, 'rgb64x32.png', random_rgb(64, 32), 'RGB')
    alpha = np.dstack([random_rgb(100, 60, black=False), rng.integers(0, 256, (60, 100), dtype=np.uint8)])
    add_png(directory, 'rgba100x60.png', alpha, 'RGBA')
    key = random_rgb(64, 32, black=False)
    key[4:12, 4:30] = (255, 0, 255)
    key[20:32, 40:64] = (255, 0, 255)
    key[0, 0] = (255, 0, 255)
    add_png(directory, 'key64x32.png', key, 'RGB')
    add_png(directory, 'wide3000x100.png', random_rgb(3000, 100), 'RGB')
    for n in range(1, 6):
        add_dxt(directory, 'dxt%d.dds' % n, 64, 32, n)
    add_dxt(directory, 'dxt1_102x62.dds', 102, 62, 1)
    add_dxt(directory, 'dxt5_100x60.dds', 100, 60, 5)
    add_cube(directory)


if __name__ == '__main__':
    for target in sys.argv[1:]:
        write(os.path.join(target, 'graphics'))
