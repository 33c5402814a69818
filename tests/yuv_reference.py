"""Writes YUV frames of every layout the image converters read, with PIL's own YCbCr to RGB
conversion of the same pixels as the expected result.

Usage: yuv_reference.py DIRECTORY
For each layout it writes yuv_LAYOUT.bin (the frame as the converter reads it) and
yuv_LAYOUT.rgb (width x height x 3 bytes of red, green, blue), with a frame of WIDTH x HEIGHT.
"""
import sys
from pathlib import Path

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 48, 20


def expected_rgb(y, u, v):
    """PIL's full-range conversion of per-pixel Y, Cb, Cr planes."""
    ycbcr = np.dstack([y, u, v]).astype(np.uint8)
    return np.asarray(Image.fromarray(ycbcr, mode="YCbCr").convert("RGB"), dtype=np.uint8)


def planar(rng, chroma_rows, chroma_columns):
    y = rng.integers(0, 256, (HEIGHT, WIDTH), dtype=np.uint8)
    u = rng.integers(0, 256, (chroma_rows, chroma_columns), dtype=np.uint8)
    v = rng.integers(0, 256, (chroma_rows, chroma_columns), dtype=np.uint8)
    row_step, column_step = HEIGHT // chroma_rows, WIDTH // chroma_columns
    full_u = np.repeat(np.repeat(u, row_step, axis=0), column_step, axis=1)
    full_v = np.repeat(np.repeat(v, row_step, axis=0), column_step, axis=1)
    return y, u, v, expected_rgb(y, full_u, full_v)


def interleave(first, second):
    pairs = np.empty(first.shape + (2,), dtype=np.uint8)
    pairs[..., 0], pairs[..., 1] = first, second
    return pairs.reshape(first.shape[0], -1)


def packed(rng, order):
    """order: the byte positions of Y0, U, Y1, V inside each four-byte pixel pair."""
    y = rng.integers(0, 256, (HEIGHT, WIDTH), dtype=np.uint8)
    u = rng.integers(0, 256, (HEIGHT, WIDTH // 2), dtype=np.uint8)
    v = rng.integers(0, 256, (HEIGHT, WIDTH // 2), dtype=np.uint8)
    frame = np.empty((HEIGHT, WIDTH // 2, 4), dtype=np.uint8)
    frame[..., order[0]], frame[..., order[1]] = y[:, 0::2], u
    frame[..., order[2]], frame[..., order[3]] = y[:, 1::2], v
    rgb = expected_rgb(y, np.repeat(u, 2, axis=1), np.repeat(v, 2, axis=1))
    return frame.tobytes(), rgb


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20240601)
    frames = {}

    y, u, v, rgb = planar(rng, HEIGHT // 2, WIDTH // 2)
    frames["yv12"] = (y.tobytes() + v.tobytes() + u.tobytes(), rgb)
    y, u, v, rgb = planar(rng, HEIGHT // 2, WIDTH // 2)
    frames["nv12"] = (y.tobytes() + interleave(u, v).tobytes(), rgb)
    y, u, v, rgb = planar(rng, HEIGHT, WIDTH // 4)
    frames["nv11"] = (y.tobytes() + interleave(u, v).tobytes(), rgb)
    frames["yuy2"] = packed(rng, (0, 1, 2, 3))
    frames["uyvy"] = packed(rng, (1, 0, 3, 2))
    frames["yvyu"] = packed(rng, (0, 3, 2, 1))

    for name, (data, rgb) in frames.items():
        (out / f"yuv_{name}.bin").write_bytes(data)
        (out / f"yuv_{name}.rgb").write_bytes(rgb.tobytes())


if __name__ == "__main__":
    main()
