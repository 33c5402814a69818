#!/usr/bin/python3
"""Fixtures of the image decoder tests, written into the current directory.

BMP, TGA, DDS and raw BGRA files made by PIL, by ImageMagick or from hand-assembled bytes, each
with the pixels an independent reader gets from it (PIL, or ImageMagick where PIL cannot read the
file) as top-down RGBA bytes in NAME.rgba. Pixels of formats without alpha have alpha 255. A few
layouts neither reader knows (DDS mask formats given by Direct3D numbers, premultiplied DXT2/DXT4,
the raw BGRA format) get their expected pixels from the layout's definition, spelled out below.

decoder_fixtures.txt lists one fixture per line: "file width height faces tolerance options".
faces > 1: the expected faces lie one below the other. tolerance: the largest difference allowed in
red, green and blue (alpha is always exact). options: "-", or a comma list of "converter" (the file
needs the system BMP converter: the test installs its own) and "opaque" (red, green and blue are
compared only where alpha is not 0: PIL gives transparent black where a DXT1 block keeps a colour).
"""
import io
import struct
import subprocess

import numpy as np
from PIL import Image

CONVERT = '/usr/bin/convert'
entries = []


def save(name, data):
    with open(name, 'wb') as file:
        file.write(data)


def add(name, data, rgba, faces=1, tolerance=0, options='-'):
    save(name, data)
    rgba = np.ascontiguousarray(rgba, dtype=np.uint8)
    save(name + '.rgba', rgba.tobytes())
    entries.append(f'{name} {rgba.shape[1]} {rgba.shape[0] // faces} {faces} {tolerance} {options}')


def pil_rgba(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert('RGBA'))


def magick_rgba(data, width, fmt):
    # The raw output keeps the stored row order unless told to apply the file's orientation.
    out = subprocess.run([CONVERT, fmt + ':-', '-auto-orient', '-depth', '8', 'rgba:-'], input=data,
                         capture_output=True, check=True)
    return np.frombuffer(out.stdout, np.uint8).reshape(-1, width, 4)


def magick_write(image, *options, fmt):
    """Writes image (a PIL image) through ImageMagick with options into format fmt."""
    source = io.BytesIO()
    image.save(source, 'PNG')
    out = subprocess.run([CONVERT, 'png:-', *options, fmt + ':-'], input=source.getvalue(),
                         capture_output=True, check=True)
    return out.stdout


def pil_write(image, fmt, **options):
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


rng = np.random.default_rng(20240611)


def random_rgba(height, width):
    return Image.fromarray(rng.integers(0, 256, (height, width, 4), dtype=np.uint8), 'RGBA')


def random_palette_image(height, width, colors):
    indices = rng.integers(0, colors, (height, width), dtype=np.uint8)
    image = Image.fromarray(indices, 'P')
    image.putpalette(rng.integers(0, 256, colors * 3, dtype=np.uint8).tobytes())
    return image


# BMP ----------------------------------------------------------------------------------------------

def bmp_file(width, height, bits, compression, palette, pixels, header_size=40, masks=b'', colors_used=None):
    """A BMP with a BITMAPINFOHEADER (or a larger header padded with zeros, masks inside it)."""
    if colors_used is None:
        colors_used = len(palette) // 4
    info = struct.pack('<IiiHHIIiiII', header_size, width, height, 1, bits, compression, len(pixels),
                       2835, 2835, colors_used, 0)
    info = (info + masks).ljust(header_size, b'\0') if header_size > 40 else info + masks
    offset = 14 + len(info) + len(palette)
    return b'BM' + struct.pack('<IHHI', offset + len(pixels), 0, 0, offset) + info + palette + pixels


def bmp_rows(rows, bits):
    """Packs rows of values (top-down) bottom-up with rows padded to 4 bytes."""
    out = b''
    for row in reversed(rows):
        if bits == 4:
            row = list(row) + [0] * (len(row) & 1)
            packed = bytes(row[i] << 4 | row[i + 1] for i in range(0, len(row), 2))
        else:
            packed = bytes(row)
        out += packed + b'\0' * (-len(packed) % 4)
    return out


def random_bmp_palette(count):
    entries_bgr0 = rng.integers(0, 256, (count, 4), dtype=np.uint8)
    entries_bgr0[:, 3] = rng.integers(1, 256, count)    # reserved bytes: the decoder clears them
    return entries_bgr0.tobytes()


def add_bmp_fixtures():
    image = random_rgba(5, 3).convert('RGB')
    data = pil_write(image, 'BMP')
    add('bmp_rgb24_w3.bmp', data, pil_rgba(data))

    # Top-down: the same rows in file order with a negative height.
    data = pil_write(random_rgba(4, 5).convert('RGB'), 'BMP')
    offset = struct.unpack('<I', data[10:14])[0]
    row = (5 * 3 + 3) // 4 * 4
    rows = [data[offset + i * row: offset + (i + 1) * row] for i in range(4)]
    flipped = bytearray(data[:offset] + b''.join(reversed(rows)))
    flipped[22:26] = struct.pack('<i', -4)
    add('bmp_rgb24_topdown.bmp', bytes(flipped), pil_rgba(bytes(flipped)))

    data = pil_write(random_palette_image(7, 13, 200), 'BMP')
    add('bmp_p8_odd.bmp', data, pil_rgba(data))
    data = pil_write(random_rgba(3, 6).convert('L'), 'BMP')
    add('bmp_gray8.bmp', data, pil_rgba(data))

    # 4 bits per pixel, rows shorter than the 8 pixels of one 4-byte step.
    for width in (1, 5, 7, 9, 17):
        rows = rng.integers(0, 16, (3, width)).tolist()
        data = bmp_file(width, 3, 4, 0, random_bmp_palette(16), bmp_rows(rows, 4))
        add(f'bmp_p4_w{width}.bmp', data, pil_rgba(data))

    # Colour tables as other writers store them: a 4-bit BMP3, a V5 header (the table after 124
    # bytes), an OS/2 core header (12 bytes, 3-byte entries), and a short table (biClrUsed 3).
    source = random_palette_image(6, 9, 12).convert('RGB')
    for name, fmt in (('bmp_p4_magick.bmp', 'BMP3'), ('bmp_p4_v5.bmp', 'BMP'), ('bmp_p4_core.bmp', 'BMP2')):
        data = magick_write(source, '-type', 'Palette', fmt=fmt)
        add(name, data, pil_rgba(data))
    rows = rng.integers(0, 3, (4, 6)).tolist()
    data = bmp_file(6, 4, 8, 0, random_bmp_palette(3), bmp_rows(rows, 8))
    add('bmp_p8_clrused3.bmp', data, pil_rgba(data))

    # 32 bits: PIL reads the colour and drops alpha, which the file's fourth bytes give.
    for name, alpha in (('bmp_argb32.bmp', None), ('bmp_argb32_zero_alpha.bmp', 0)):
        image = random_rgba(4, 6)
        if alpha is not None:
            image.putalpha(alpha)
        data = pil_write(image, 'BMP')
        expected = pil_rgba(data).copy()
        offset = struct.unpack('<I', data[10:14])[0]
        stored = np.frombuffer(data[offset:offset + 4 * 6 * 4], np.uint8).reshape(4, 6, 4)[::-1]
        expected[:, :, 3] = stored[:, :, 3]
        add(name, data, expected)

    # Run-length codes, read by ImageMagick. RLE8 6x4: a run and a literal, end of line, a delta
    # to the next row but one, an odd literal with its pad byte, end of image.
    palette = random_bmp_palette(256)
    codes = bytes([3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 0, 2, 2, 1, 2, 5, 0, 0,
                   0, 5, 6, 7, 8, 9, 10, 0, 1, 11, 0, 1])
    data = bmp_file(6, 4, 8, 1, palette, codes)
    add('bmp_rle8.bmp', data, magick_rgba(data, 6, 'bmp'))
    # End of image after the first row: the rest keeps index 0.
    data = bmp_file(5, 3, 8, 1, palette, bytes([5, 7, 0, 1, 5, 9, 5, 9]))
    add('bmp_rle8_early_end.bmp', data, magick_rgba(data, 5, 'bmp'))
    # RLE4 7x3: a nibble run, an odd literal of 3 nibbles, a literal of 5 nibbles (3 bytes and a
    # pad byte), a delta and a run (ImageMagick wants an end of line before the end of image).
    codes = bytes([5, 0x12, 0, 3, 0x34, 0x50, 0, 0, 0, 5, 0x56, 0x78, 0x90, 0, 2, 0xAB, 0, 0,
                   0, 2, 1, 0, 3, 0xCD, 0, 0, 0, 1])
    data = bmp_file(7, 3, 4, 2, palette[:64], codes)
    add('bmp_rle4.bmp', data, magick_rgba(data, 7, 'bmp'))
    data = magick_write(random_palette_image(9, 23, 5).convert('RGB'), '-type', 'Palette', '-compress', 'RLE',
                        fmt='BMP3')
    add('bmp_rle8_magick.bmp', data, magick_rgba(data, 23, 'bmp'))

    # Layouts for the system converter (the test's own stands in for it). It gives 24-bit colour.
    def add_converted(name, data):
        expected = pil_rgba(data).copy()
        expected[:, :, 3] = 255
        add(name, data, expected, options='converter')

    add_converted('bmp_1bit.bmp', pil_write(random_rgba(5, 11).convert('1'), 'BMP'))
    words = rng.integers(0, 0x8000, (3, 5), dtype=np.uint16)
    pixels = b''.join(row.astype('<u2').tobytes() + b'\0\0' for row in words[::-1])
    add_converted('bmp_x1r5g5b5.bmp', bmp_file(5, 3, 16, 0, b'', pixels))
    masks = struct.pack('<III', 0xF800, 0x07E0, 0x001F)
    add_converted('bmp_bitfields565.bmp', bmp_file(5, 3, 16, 3, b'', pixels, masks=masks))
    pixels = rng.integers(0, 256, 4 * 3 * 4, dtype=np.uint8).tobytes()
    masks = struct.pack('<IIII', 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    add_converted('bmp_bitfields32_v5.bmp', bmp_file(4, 3, 32, 3, b'', pixels, header_size=124, masks=masks))


# TGA ----------------------------------------------------------------------------------------------

def tga_header(image_type, width, height, depth, descriptor, map_type=0, map_first=0, map_length=0,
               map_bits=0):
    return struct.pack('<BBBHHBHHHHBB', 0, map_type, image_type, map_first, map_length, map_bits, 0, 0,
                       width, height, depth, descriptor)


def add_tga_fixtures():
    images = {
        'rgb': random_rgba(5, 7).convert('RGB'),
        'rgba': random_rgba(5, 7),
        'gray': random_rgba(5, 7).convert('L'),
        'mapped': random_palette_image(5, 7, 256),
    }
    # Types 2, 10, 3, 11, 1 and 9, bottom-up and top-down.
    for kind, image in images.items():
        for compression in (None, 'tga_rle'):
            for orientation in (-1, 1):
                options = {'orientation': orientation}
                if compression:
                    options['compression'] = compression
                data = pil_write(image, 'TGA', **options)
                name = f'tga_{kind}_{"rle" if compression else "raw"}_{"top" if orientation > 0 else "bottom"}.tga'
                add(name, data, pil_rgba(data))
                # Right to left (descriptor bit 4), which PIL reads too.
                if kind == 'rgb' and compression:
                    mirrored = bytearray(data)
                    mirrored[17] |= 0x10
                    add(name.replace('.tga', '_rtl.tga'), bytes(mirrored), pil_rgba(bytes(mirrored)))

    # 16 bits, raw and packed (a run of 3, a raw packet of 2, a run of 4 crossing into the next row).
    words = rng.integers(0, 0x10000, (4, 3), dtype=np.uint16)
    data = tga_header(2, 3, 4, 16, 0) + words.astype('<u2').tobytes()
    add('tga_16_raw.tga', data, pil_rgba(data))
    packed = (bytes([0x82]) + struct.pack('<H', 0x7C1F) + bytes([0x01]) + struct.pack('<HH', 0x03E0, 0x001F) +
              bytes([0x83]) + struct.pack('<H', 0x5555))
    data = tga_header(10, 3, 3, 16, 0x20) + packed
    add('tga_16_rle.tga', data, magick_rgba(data, 3, 'tga'))    # PIL cannot read packets across rows

    # A colour map from entry 10 on with 5 entries; index 3 has no entry (black).
    colour_map = rng.integers(0, 256, 5 * 3, dtype=np.uint8).tobytes()
    indices = bytes([10, 11, 12, 13, 14, 3, 12, 10])
    data = tga_header(1, 4, 2, 8, 0x20, 1, 10, 5, 24) + colour_map + indices
    add('tga_map_first10.tga', data, pil_rgba(data))
    data = tga_header(1, 2, 1, 8, 0x20, 1, 0, 2, 16) + struct.pack('<HH', 0x7C00, 0x03E0) + bytes([1, 0])
    add('tga_map_16bit.tga', data, pil_rgba(data))
    # A true-colour file with an unused colour map in front of its pixels. PIL fails on it and
    # ImageMagick takes the map for pixels, so the expected pixels are the ones after the map.
    pixels = rng.integers(0, 256, (2, 3, 3), dtype=np.uint8)
    data = tga_header(2, 3, 2, 24, 0x20, 1, 0, 4, 24) + bytes(range(200, 212)) + pixels.tobytes()
    expected = np.concatenate([pixels[:, :, ::-1], np.full((2, 3, 1), 255, np.uint8)], axis=2)
    add('tga_rgb_unused_map.tga', data, expected)
    data = magick_write(random_rgba(6, 19), '-compress', 'RLE', fmt='TGA')
    add('tga_magick_rle.tga', data, magick_rgba(data, 19, 'tga'))


# DDS ----------------------------------------------------------------------------------------------

DDSD_BASE = 0x1 | 0x2 | 0x4 | 0x1000    # caps, height, width, pixel format
DDSD_PITCH = 0x8
DDSD_MIPMAPCOUNT = 0x20000
DDSD_LINEARSIZE = 0x80000
DDPF_ALPHAPIXELS = 0x1
DDPF_FOURCC = 0x4
DDPF_RGB = 0x40
DDSCAPS_COMPLEX = 0x8
DDSCAPS_TEXTURE = 0x1000
DDSCAPS_MIPMAP = 0x400000
CUBE_ALL_FACES = 0x200 | 0xFC00


def dds_header(width, height, pixel_flags, fourcc=0, bits=0, masks=(0, 0, 0, 0), mips=0, caps2=0,
               complex_caps=True, pitch=0):
    flags = DDSD_BASE | (DDSD_MIPMAPCOUNT if mips else 0) | (DDSD_PITCH if pitch else DDSD_LINEARSIZE)
    caps = DDSCAPS_TEXTURE | ((DDSCAPS_COMPLEX | DDSCAPS_MIPMAP) if mips else 0)
    if caps2 and complex_caps:
        caps |= DDSCAPS_COMPLEX
    pixel_format = struct.pack('<8I', 32, pixel_flags, fourcc, bits, *masks)
    header = struct.pack('<7I', 124, flags, height, width, pitch, 0, mips) + b'\0' * 44 + pixel_format
    header += struct.pack('<5I', caps, caps2, 0, 0, 0)
    assert len(header) == 124
    return b'DDS ' + header


def fourcc(code):
    return struct.unpack('<I', code)[0]


def dds_set_caps(data, caps_or, caps2):
    data = bytearray(data)
    caps = struct.unpack('<I', data[108:112])[0] | caps_or
    data[108:116] = struct.pack('<II', caps, caps2)
    return bytes(data)


def add_dds_fixtures():
    # Random blocks (every colour and alpha mode), read by PIL's block decoders.
    for code, block_bytes in ((b'DXT1', 8), (b'DXT3', 16), (b'DXT5', 16)):
        blocks = rng.integers(0, 256, 4 * 2 * block_bytes, dtype=np.uint8).tobytes()
        data = dds_header(16, 8, DDPF_FOURCC, fourcc(code)) + blocks
        add(f'dds_{code.decode().lower()}_random.dds', data, pil_rgba(data), tolerance=1,
            options='opaque' if code == b'DXT1' else '-')

    # Written by ImageMagick: a mip chain of a non-square DXT1, a DXT5 chain, partial blocks.
    chains = {}
    for name, size, compression, mips in (('dxt1_256x4', (256, 4), 'dxt1', 9), ('dxt5_16', (16, 16), 'dxt5', 5),
                                          ('dxt5_18x10', (18, 10), 'dxt5', 0), ('rgb24_16x8', (16, 8), 'none', 5)):
        faces = []
        for face in range(6):
            image = random_rgba(size[1], size[0])
            if compression == 'none':
                image = image.convert('RGB')
            options = ['-define', f'dds:compression={compression}']
            if mips:
                options += ['-define', f'dds:mipmaps={mips}']
            faces.append(magick_write(image, *options, fmt='DDS'))
        chains[name] = faces
        opaque = 'opaque' if compression == 'dxt1' else '-'
        tolerance = 0 if compression == 'none' else 1
        add(f'dds_{name}.dds', faces[0], pil_rgba(faces[0]), tolerance=tolerance, options=opaque)
        if mips:
            # Six faces of one size: each face's whole chain, then the next face.
            cube = dds_set_caps(faces[0][:128], DDSCAPS_COMPLEX, CUBE_ALL_FACES) + b''.join(f[128:] for f in faces)
            expected = np.concatenate([pil_rgba(f) for f in faces])
            add(f'dds_cube_{name}.dds', cube, expected, faces=6, tolerance=tolerance, options=opaque)

    # Cube maps without DDSCAPS_COMPLEX still have six faces; with five face bits only the first.
    faces = chains['dxt5_16']
    no_mips = [dds_header(16, 16, DDPF_FOURCC, fourcc(b'DXT5')) + f[128:128 + 256] for f in faces]
    expected = np.concatenate([pil_rgba(f) for f in no_mips])
    header = dds_header(16, 16, DDPF_FOURCC, fourcc(b'DXT5'), caps2=CUBE_ALL_FACES, complex_caps=False)
    add('dds_cube_no_complex.dds', header + b''.join(f[128:] for f in no_mips), expected, faces=6, tolerance=1)
    header = dds_header(16, 16, DDPF_FOURCC, fourcc(b'DXT5'), caps2=0x200 | 0x7C00)
    add('dds_cube_five_faces.dds', header + b''.join(f[128:] for f in no_mips), pil_rgba(no_mips[0]), tolerance=1)

    for name, image in (('dds_argb32.dds', random_rgba(5, 7)), ('dds_rgb24.dds', random_rgba(5, 7).convert('RGB'))):
        data = magick_write(image, '-define', 'dds:compression=none', fmt='DDS')
        add(name, data, pil_rgba(data))

    # Mask layouts no reader here knows, expected from their definition: each channel's field
    # scaled to 0-255 as field x 255 / (2^bits - 1); no alpha mask: alpha 255.
    layouts = (
        ('dds_r5g6b5_d3d23.dds', DDPF_FOURCC, 23, 16, (0xF800, 0x07E0, 0x001F, 0)),
        ('dds_a4r4g4b4_rgb.dds', DDPF_RGB | DDPF_ALPHAPIXELS, 0, 16, (0x0F00, 0x00F0, 0x000F, 0xF000)),
        ('dds_a8b8g8r8_d3d32.dds', DDPF_FOURCC, 32, 32, (0xFF, 0xFF00, 0xFF0000, 0xFF000000)),
        ('dds_r3g3b2_d3d27.dds', DDPF_FOURCC, 27, 8, (0xE0, 0x1C, 0x03, 0)),
        ('dds_a2r10g10b10_d3d35.dds', DDPF_FOURCC, 35, 32, (0x3FF00000, 0x000FFC00, 0x3FF, 0xC0000000)),
    )
    for name, pixel_flags, number, bits, masks in layouts:
        values = rng.integers(0, 1 << bits, (3, 5), dtype=np.uint64)
        stored = b''.join(int(v).to_bytes(bits // 8, 'little') for v in values.flat)
        if pixel_flags & DDPF_FOURCC:
            header = dds_header(5, 3, DDPF_FOURCC, number)
        else:
            header = dds_header(5, 3, pixel_flags, 0, bits, masks)
        expected = np.zeros((3, 5, 4), np.uint8)
        for channel, mask in enumerate(masks):
            if mask == 0:
                expected[:, :, channel] = 255
                continue
            shift = (mask & -mask).bit_length() - 1
            field = (values.astype(np.uint64) & np.uint64(mask)) >> np.uint64(shift)
            expected[:, :, channel] = (field * 255 // (mask >> shift)).astype(np.uint8)
        add(name, header + stored, expected)

    # Premultiplied colour (DXT2, DXT4) built from colours that need no interpolation: white (c0),
    # black (c1) and the 5-6-5 colour 0x8410, whose fields 16, 32, 16 expand as field x 255 / 31
    # (or / 63) to (131, 129, 131). Straight colour is min(255, premultiplied x 255 / alpha); alpha
    # 0 keeps its colour.
    def colour_block(c0, c1, indices):
        return struct.pack('<HHI', c0, c1, sum(index << (2 * i) for i, index in enumerate(indices)))

    def straight(colour, alpha):
        return [min(255, c * 255 // alpha) if alpha else c for c in colour]

    white, black, grey = (255, 255, 255), (0, 0, 0), (16 * 255 // 31, 32 * 255 // 63, 16 * 255 // 31)
    indices = [i % 2 for i in range(16)]
    nibbles = [(i * 5) % 16 for i in range(16)]    # alphas 0, 85, 170, 255, 68, ...
    dxt2 = bytes(nibbles[i] | nibbles[i + 1] << 4 for i in range(0, 16, 2)) + colour_block(0xFFFF, 0, indices)
    grey_block = bytes([0xCC] * 8) + colour_block(0x8410, 0, [0] * 16)    # alpha 204 everywhere
    expected = np.zeros((4, 8, 4), np.uint8)
    for i in range(16):
        alpha = nibbles[i] * 17
        expected[i // 4, i % 4] = straight(white if indices[i] == 0 else black, alpha) + [alpha]
        expected[i // 4, 4 + i % 4] = straight(grey, 204) + [204]
    add('dds_dxt2.dds', dds_header(8, 4, DDPF_FOURCC, fourcc(b'DXT2')) + dxt2 + grey_block, expected)
    # DXT4: alphas 255, 0 and the six between (a0 = 255 > a1 = 0 at indices 0 to 7).
    alpha_indices = [i % 8 for i in range(16)]
    alpha_bits = sum(index << (3 * i) for i, index in enumerate(alpha_indices))
    alpha_block = bytes([255, 0]) + alpha_bits.to_bytes(6, 'little')
    ramp = [255, 0, 218, 182, 145, 109, 72, 36]
    expected = np.zeros((4, 4, 4), np.uint8)
    for i in range(16):
        alpha = ramp[alpha_indices[i]]
        expected[i // 4, i % 4] = straight(white if indices[i] == 0 else black, alpha) + [alpha]
    add('dds_dxt4.dds', dds_header(4, 4, DDPF_FOURCC, fourcc(b'DXT4')) + alpha_block + colour_block(0xFFFF, 0, indices),
        expected)


# Raw BGRA -----------------------------------------------------------------------------------------

def add_bgra_fixtures():
    # Blue, green, red, alpha per pixel, rows top-down; 16-bit channels keep their high byte.
    pixels = rng.integers(0, 256, (3, 5, 4), dtype=np.uint8)
    data = b'BGRA' + bytes([8, 8, 8, 8]) + struct.pack('<II', 5, 3) + pixels.tobytes()
    add('raw8.bgra', data, pixels[:, :, [2, 1, 0, 3]])
    wide = rng.integers(0, 0x10000, (2, 4, 4), dtype=np.uint16)
    data = b'BGRA' + bytes([16] * 4) + struct.pack('<II', 4, 2) + wide.astype('<u2').tobytes()
    add('raw16.bgra', data, (wide >> 8).astype(np.uint8)[:, :, [2, 1, 0, 3]])


def main():
    add_bmp_fixtures()
    add_tga_fixtures()
    add_dds_fixtures()
    add_bgra_fixtures()
    with open('decoder_fixtures.txt', 'w') as file:
        file.write('\n'.join(entries) + '\n')


if __name__ == '__main__':
    main()
