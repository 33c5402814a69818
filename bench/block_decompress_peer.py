#!/usr/bin/python3
"""The peer of BlockDecompressBench: PIL's block decoder on the same 2048 x 2048 DXT5 file.

Runs in the directory the benchmark left BlockDecompress.dds and BlockDecompress.time in, times
PIL's decode of the file (opening it from memory and loading the pixels) and prints both times and
their ratio in the benchmarks' format.
"""
import io
import sys
import time

from PIL import Image


def main():
    try:
        with open('BlockDecompress.dds', 'rb') as file:
            data = file.read()
        with open('BlockDecompress.time') as file:
            library = float(file.read())
    except OSError:
        print('block_decompress_peer: run BlockDecompressBench first', file=sys.stderr)
        return 1
    rounds = 10
    total = 0.0
    for _ in range(rounds):
        start = time.perf_counter()
        with Image.open(io.BytesIO(data)) as image:
            image.load()
        total += time.perf_counter() - start
    peer = total / rounds * 1e9
    print(f'{"DecompressBlocks":<28} {library:10.1f} ns/op   {"PIL DXT5 decode":<28} {peer:10.1f} ns/op   '
          f'ratio {library / peer:.2f}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
