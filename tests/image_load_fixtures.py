#!/usr/bin/python3
"""Image files for the image-loading tests, with the pixels each must decode to.

PNG files are written here from known pixels (a small PNG writer of our own, so that every colour
type, bit depth, tRNS and interlacing can be made); JPEG files are written by PIL, and their
expected pixels are PIL's decode of the same file, which uses the same libjpeg-turbo. Each case
NAME gets NAME.png or NAME.jpg and NAME.rgba: width and height (u32 little-endian each), then
red, green, blue, alpha per pixel, rows top to bottom. Alpha is 255 where the file has none.
DDS cube maps and mip chains get NAME.levels instead, the same for every face and level (see
write_levels).

Usage: image_load_fixtures.py OUTPUT_DIRECTORY [MORE_DIRECTORIES...]
"""
import io
import os
import shutil
import struct
import sys
import zlib

import numpy
from PIL import Image

RANDOM = numpy.random.default_rng(20240611)


# --- PNG writing -------------------------------------------------------------------------------

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def pack_row(samples, bit_depth):
    """One row of samples (already flattened per pixel) as PNG bytes."""
    if bit_depth == 8:
        return bytes(int(v) for v in samples)
    if bit_depth == 16:
        return b"".join(struct.pack(">H", int(v)) for v in samples)
    per_byte = 8 // bit_depth
    out = bytearray()
    for start in range(0, len(samples), per_byte):
        byte = 0
        group = list(samples[start:start + per_byte])
        group += [0] * (per_byte - len(group))
        for v in group:
            byte = (byte << bit_depth) | int(v)
        out.append(byte)
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png_bytes(samples, color_type, bit_depth, palette=None, trns=None, interlace=False, extra=b""):
    """samples: array height x width x channels of sample values."""
    height, width = samples.shape[0], samples.shape[1]
    raw = bytearray()
    if interlace:
        for x0, y0, dx, dy in ADAM7:
            sub = samples[y0::dy, x0::dx]
            if sub.shape[0] == 0 or sub.shape[1] == 0:
                continue
            for row in sub:
                raw += b"\0" + pack_row(row.reshape(-1), bit_depth)
    else:
        for row in samples:
            raw += b"\0" + pack_row(row.reshape(-1), bit_depth)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 1 if interlace else 0))
    out += extra
    if palette is not None:
        out += chunk(b"PLTE", bytes(int(c) for entry in palette for c in entry))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    out += chunk(b"IEND", b"")
    return out


def write(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def write_expected(directory, name, rgba):
    height, width = rgba.shape[0], rgba.shape[1]
    data = struct.pack("<II", width, height) + rgba.astype(numpy.uint8).tobytes()
    write(directory, name + ".rgba", data)


def grey_rgba(grey):
    return numpy.dstack([grey, grey, grey, numpy.full(grey.shape, 255)])


# --- Cases ---------------------------------------------------------------------------------------

def png_cases():
    """(name, file bytes, expected RGBA) for every PNG layout."""
    w, h = 13, 7
    cases = []

    for depth in (1, 2, 4, 8, 16):
        top = (1 << depth) - 1
        grey = RANDOM.integers(0, top + 1, (h, w))
        scaled = grey * 255 // top if depth <= 8 else grey >> 8
        cases.append(("png_grey%d" % depth, png_bytes(grey[:, :, None], 0, depth), grey_rgba(scaled)))

    grey = RANDOM.integers(0, 256, (h, w))
    alpha = RANDOM.integers(0, 256, (h, w))
    cases.append(("png_grey_alpha", png_bytes(numpy.dstack([grey, alpha]), 4, 8), grey_rgba(grey)))
    grey16 = RANDOM.integers(0, 65536, (h, w))
    cases.append(("png_grey_alpha16", png_bytes(numpy.dstack([grey16, grey16 ^ 0x5555]), 4, 16),
                  grey_rgba(grey16 >> 8)))
    grey[0, 0] = 7
    cases.append(("png_grey_trns", png_bytes(grey[:, :, None], 0, 8, trns=struct.pack(">H", 7)), grey_rgba(grey)))

    for depth in (1, 2, 4, 8):
        count = min(1 << depth, 200)
        palette = RANDOM.integers(0, 256, (count, 3))
        index = RANDOM.integers(0, count, (h, w))
        rgb = palette[index]
        rgba = numpy.dstack([rgb, numpy.full((h, w), 255)])
        cases.append(("png_palette%d" % depth, png_bytes(index[:, :, None], 3, depth, palette=palette), rgba))

    palette = RANDOM.integers(0, 256, (16, 3))
    palette_alpha = RANDOM.integers(0, 256, 10)    # entries 10-15 opaque
    index = RANDOM.integers(0, 16, (h, w))
    full_alpha = numpy.concatenate([palette_alpha, numpy.full(6, 255)])
    rgba = numpy.dstack([palette[index], full_alpha[index]])
    cases.append(("png_palette_trns", png_bytes(index[:, :, None], 3, 4, palette=palette,
                                                 trns=bytes(int(a) for a in palette_alpha)), rgba))

    rgb = RANDOM.integers(0, 256, (h, w, 3))
    cases.append(("png_rgb8", png_bytes(rgb, 2, 8), numpy.dstack([rgb, numpy.full((h, w), 255)])))
    rgba = RANDOM.integers(0, 256, (h, w, 4))
    cases.append(("png_rgba8", png_bytes(rgba, 6, 8), rgba))
    rgb16 = RANDOM.integers(0, 65536, (h, w, 3))
    cases.append(("png_rgb16", png_bytes(rgb16, 2, 16), numpy.dstack([rgb16 >> 8, numpy.full((h, w), 255)])))
    rgba16 = RANDOM.integers(0, 65536, (h, w, 4))
    cases.append(("png_rgba16", png_bytes(rgba16, 6, 16), rgba16 >> 8))

    rgb = RANDOM.integers(0, 256, (h, w, 3))
    rgb[1, 2] = rgb[5, 9] = (10, 20, 30)
    key = numpy.all(rgb == (10, 20, 30), axis=2)
    rgba = numpy.dstack([rgb, numpy.where(key, 0, 255)])
    cases.append(("png_rgb_trns", png_bytes(rgb, 2, 8, trns=struct.pack(">HHH", 10, 20, 30)), rgba))

    # Interlaced, at sizes where some passes are empty or one pixel wide.
    rgb = RANDOM.integers(0, 256, (11, 6, 3))
    cases.append(("png_rgb8_interlaced", png_bytes(rgb, 2, 8, interlace=True),
                  numpy.dstack([rgb, numpy.full((11, 6), 255)])))
    grey = RANDOM.integers(0, 16, (5, 3))
    cases.append(("png_grey4_interlaced", png_bytes(grey[:, :, None], 0, 4, interlace=True), grey_rgba(grey * 17)))
    return cases


def jpeg_cases():
    """(name, file bytes, expected RGBA); the expected pixels are PIL's decode."""
    w, h = 37, 23
    y, x = numpy.mgrid[0:h, 0:w]
    smooth = numpy.dstack([x * 255 // w, y * 255 // h, (x + y) * 255 // (w + h)])
    noisy = numpy.clip(smooth + RANDOM.integers(-40, 40, (h, w, 3)), 0, 255).astype(numpy.uint8)
    colour = Image.fromarray(noisy, "RGB")
    cases = []

    def add(name, image, **options):
        buffer = io.BytesIO()
        image.save(buffer, "JPEG", **options)
        cases.append((name, buffer.getvalue()))

    add("jpg_420", colour, quality=90)
    add("jpg_444", colour, quality=85, subsampling=0)
    add("jpg_422", colour, quality=75, subsampling=1)
    add("jpg_progressive", colour, quality=80, progressive=True)
    add("jpg_grey", colour.convert("L"), quality=90)
    add("jpg_cmyk", colour.convert("CMYK"), quality=90)
    # The same CMYK file without its Adobe marker.
    data = cases[-1][1]
    at = data.find(b"\xff\xee")
    length = struct.unpack(">H", data[at + 2:at + 4])[0]
    cases.append(("jpg_cmyk_no_adobe", data[:at] + data[at + 2 + length:]))

    out = []
    for name, data in cases:
        decoded = Image.open(io.BytesIO(data))
        decoded = decoded.convert("L").convert("RGBA") if decoded.mode == "L" else decoded.convert("RGB").convert("RGBA")
        out.append((name, data, numpy.asarray(decoded)))
    return out


def write_special(directory):
    """Files for single tests: truncated and corrupted data, lying headers, odd names."""
    w, h = 32, 32
    y, x = numpy.mgrid[0:h, 0:w]
    image = Image.fromarray(numpy.dstack([x * 8, y * 8, (x ^ y) * 8]).astype(numpy.uint8), "RGB")
    buffer = io.BytesIO()
    image.save(buffer, "JPEG", quality=90, subsampling=0)
    full = buffer.getvalue()
    write(directory, "jpg_full.jpg", full)
    write_expected(directory, "jpg_full", numpy.asarray(Image.open(io.BytesIO(full)).convert("RGBA")))
    # Cut inside the entropy-coded data: the first rows arrive, the rest is missing.
    scan = full.find(b"\xff\xda")
    write(directory, "jpg_truncated.jpg", full[:scan + (len(full) - scan) * 45 // 100])

    # A PNG named as a BMP: the content decides.
    rgb = RANDOM.integers(0, 256, (5, 4, 3))
    write(directory, "png_named.bmp", png_bytes(rgb, 2, 8))
    write_expected(directory, "png_named", numpy.dstack([rgb, numpy.full((5, 4), 255)]))

    # Magenta in a 24-bit image and in a palette image, for the transparent colour.
    rgb = RANDOM.integers(0, 256, (6, 5, 3))
    rgb[0, 0] = rgb[3, 4] = rgb[5, 1] = (255, 0, 255)
    rgb[2, 2] = (254, 0, 255)
    write(directory, "key_rgb.png", png_bytes(rgb, 2, 8))
    write_expected(directory, "key_rgb", numpy.dstack([rgb, numpy.full((6, 5), 255)]))
    palette = numpy.array([(255, 0, 255), (1, 2, 3), (255, 1, 255), (40, 50, 60)])
    index = RANDOM.integers(0, 4, (6, 5))
    write(directory, "key_palette.png", png_bytes(index[:, :, None], 3, 8, palette=palette))
    write_expected(directory, "key_palette", numpy.dstack([palette[index], numpy.full((6, 5), 255)]))

    # Alpha companions: one that fits, one of another size.
    for name, size in (("chara", (6, 4)), ("odd", (6, 4))):
        rgb = RANDOM.integers(0, 256, (size[1], size[0], 3))
        write(directory, name + ".png", png_bytes(rgb, 2, 8))
        write_expected(directory, name, numpy.dstack([rgb, numpy.full((size[1], size[0]), 255)]))
    alpha = RANDOM.integers(0, 256, (4, 6))
    write(directory, "chara_a.png", png_bytes(alpha[:, :, None], 0, 8))
    write_expected(directory, "chara_a", grey_rgba(alpha))
    write(directory, "odd_a.png", png_bytes(RANDOM.integers(0, 256, (3, 5, 1)), 0, 8))

    # Headers that claim far more than the data holds (valid CRCs): too large to make, and large
    # but makeable with the data missing.
    for name, width, height in (("png_huge", 30000, 30000), ("png_wide", 40000, 1), ("png_large", 4096, 4096)):
        ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
        data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b"")
        write(directory, name + ".png", data)
    sof = full.find(b"\xff\xc0")
    lying = bytearray(full)
    lying[sof + 5:sof + 9] = struct.pack(">HH", 65000, 65000)
    write(directory, "jpg_huge.jpg", bytes(lying))

    # A TGA whose first byte (id length 255) looks like a JPEG marker: JPEG refuses it, TGA reads it.
    tga = struct.pack("<BBBHHBHHHHBB", 255, 0, 2, 0, 0, 0, 0, 0, 2, 1, 24, 0x20) + b"\x55" * 255
    tga += bytes([1, 2, 3, 4, 5, 6])
    write(directory, "id255.tga", tga)

    # Chunks the decoder has no use for whose length field claims 2 GiB, right before the next
    # chunk (a reader that cannot allocate and skips nothing goes on with that chunk): refused
    # without an allocation of that size. Honest ones of the same kinds are passed over.
    rgb = RANDOM.integers(0, 256, (2, 3, 3))
    plain = png_bytes(rgb, 2, 8)
    after_ihdr, before_iend = 8 + 25, len(plain) - 12
    for kind in (b"tEXt", b"zTXt", b"iTXt", b"sPLT", b"iCCP"):
        lie = struct.pack(">I", 0x7FFFFFFF) + kind
        name = "png_lying_" + kind.decode().lower()
        write(directory, name + ".png", plain[:after_ihdr] + lie + plain[after_ihdr:])
        write(directory, name + "_late.png", plain[:before_iend] + lie + plain[before_iend:])
    honest = (chunk(b"tEXt", b"Comment\0hello") + chunk(b"zTXt", b"Title\0\0" + zlib.compress(b"x" * 1000)) +
              chunk(b"iTXt", b"Author\0\0\0\0\0hello") + chunk(b"sPLT", b"six\0\x08" + b"\x10\x20\x30\xFF\x00\x01"))
    write(directory, "png_text.png", plain[:after_ihdr] + honest + plain[after_ihdr:])
    write_expected(directory, "png_text", numpy.dstack([rgb, numpy.full((2, 3), 255)]))


def write_japanese_names(directory):
    """Japanese file and folder names (the file system's UTF-8; the library sees code page 932)."""
    rgb = RANDOM.integers(0, 256, (3, 4, 3))
    alpha = RANDOM.integers(0, 256, (3, 4))
    # 表 and ソ end in the byte 0x5C in code page 932, which is not a separator there.
    for stem in ("画像", "表", os.path.join("ソフト", "絵.v2")):
        os.makedirs(os.path.join(directory, os.path.dirname(stem)), exist_ok=True)
        write(directory, stem + ".png", png_bytes(rgb, 2, 8))
        write(directory, stem + "_a.png", png_bytes(alpha[:, :, None], 0, 8))
    write_expected(directory, "japanese", numpy.dstack([rgb, numpy.full((3, 4), 255)]))
    write_expected(directory, "japanese_a", grey_rgba(alpha))


def write_bmps(directory):
    """BMP layouts that go to GDI: 16-bit 555 and 565 (bit fields), 1-bit; PIL's decode expected."""
    w, h = 11, 5
    rgb = RANDOM.integers(0, 256, (h, w, 3))

    def bmp(bit_count, compression, rows, extra=b""):
        header_size = 40 + len(extra)
        pixels = b"".join(rows[::-1])    # bottom-up
        info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bit_count, compression, len(pixels), 2835, 2835, 0, 0)
        offset = 14 + header_size
        return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + extra + pixels

    def rows16(pack):
        out = []
        for row in rgb:
            data = b"".join(struct.pack("<H", pack(*pixel)) for pixel in row)
            out.append(data + b"\0" * (-len(data) % 4))
        return out

    cases = {
        "bmp_555": bmp(16, 0, rows16(lambda r, g, b: (r >> 3) << 10 | (g >> 3) << 5 | b >> 3)),
        "bmp_565": bmp(16, 3, rows16(lambda r, g, b: (r >> 3) << 11 | (g >> 2) << 5 | b >> 3),
                       struct.pack("<III", 0xF800, 0x07E0, 0x001F)),
    }
    buffer = io.BytesIO()
    Image.fromarray((rgb[:, :, 0] > 127).astype(numpy.uint8) * 255, "L").convert("1").save(buffer, "BMP")
    cases["bmp_1bit"] = buffer.getvalue()
    for name, data in cases.items():
        write(directory, name + ".bmp", data)
        write_expected(directory, name, numpy.asarray(Image.open(io.BytesIO(data)).convert("RGBA")))


# --- DDS cube maps and mip chains -----------------------------------------------------------------

DDPF_ALPHAPIXELS, DDPF_FOURCC, DDPF_RGB = 0x1, 0x4, 0x40


def dds_header(width, height, levels, faces, pixel_flags, bits=0, masks=(0, 0, 0, 0), fourcc=b"\0" * 4, pitch=0):
    """The magic and the 124-byte header; levels 0 is no mip chain, faces 6 a cube map."""
    flags = 0x1007 | (0x20000 if levels else 0) | (0x8 if pitch else 0)
    caps = 0x1000 | (0x400008 if levels else 0) | (0x8 if faces == 6 else 0)
    caps2 = 0xFE00 if faces == 6 else 0
    pixel_format = struct.pack("<II4sI4I", 32, pixel_flags, fourcc, bits, *masks)
    header = struct.pack("<7I", 124, flags, height, width, pitch, 0, levels) + b"\0" * 44 + pixel_format
    return b"DDS " + header + struct.pack("<5I", caps, caps2, 0, 0, 0)


def level_sides(width, height, levels):
    return [(max(1, width >> level), max(1, height >> level)) for level in range(max(1, levels))]


def write_levels(directory, name, faces):
    """NAME.levels: faces and levels (u32 each), then every face's levels from the largest down,
    each as its width and height (u32) and its RGBA pixels."""
    data = struct.pack("<II", len(faces), len(faces[0]))
    for levels in faces:
        for rgba in levels:
            data += struct.pack("<II", rgba.shape[1], rgba.shape[0]) + rgba.astype(numpy.uint8).tobytes()
    write(directory, name + ".levels", data)


def mask_dds(width, height, levels, faces, bits, masks, pitch=0, key=None):
    """Random pixels of a mask layout in every face and level (rows of the first level padded to
    pitch), with the colour each has by the layout's definition: field x 255 / maximum, alpha 255
    without an alpha mask. key, a pixel value, is planted in every level."""
    header = dds_header(width, height, levels, faces, DDPF_RGB | (DDPF_ALPHAPIXELS if masks[3] else 0), bits,
                        masks, pitch=pitch)
    data, expected = b"", []
    for _ in range(faces):
        face = []
        for level, (w, h) in enumerate(level_sides(width, height, levels)):
            values = RANDOM.integers(0, 1 << bits, (h, w), dtype=numpy.uint64)
            if key is not None:
                values[h // 2, w - 1] = key
            row_bytes = w * bits // 8
            for row in values:
                stored = b"".join(int(v).to_bytes(bits // 8, "little") for v in row)
                data += stored + b"\0" * ((pitch - row_bytes) if level == 0 and pitch else 0)
            rgba = numpy.full((h, w, 4), 255, numpy.uint64)
            for channel, mask in enumerate(masks):
                if mask:
                    shift = (mask & -mask).bit_length() - 1
                    rgba[:, :, channel] = ((values & numpy.uint64(mask)) >> numpy.uint64(shift)) * 255 // (mask >> shift)
            face.append(rgba)
        expected.append(face)
    return header + data, expected


def write_dds_faces(directory):
    """Cube maps and mip chains for the post-processing of every face and level."""
    data, expected = mask_dds(8, 4, 4, 6, 32, (0xFF0000, 0xFF00, 0xFF, 0xFF000000), pitch=40)
    write(directory, "dds_cube_argb8.dds", data)
    write_levels(directory, "dds_cube_argb8", expected)
    data, expected = mask_dds(4, 4, 3, 6, 16, (0x0F00, 0x00F0, 0x000F, 0xF000))
    write(directory, "dds_cube_a4r4g4b4.dds", data)
    write_levels(directory, "dds_cube_a4r4g4b4", expected)
    data, expected = mask_dds(16, 8, 5, 1, 24, (0xFF0000, 0xFF00, 0xFF, 0), key=0xFF00FF)
    write(directory, "dds_mips_rgb24.dds", data)
    write_levels(directory, "dds_mips_rgb24", expected)

    # DXT5 blocks of a chain of 4 levels per face; what remains once the blocks are expanded is the
    # first level of every face, as PIL decodes it.
    header = dds_header(8, 8, 4, 6, DDPF_FOURCC, fourcc=b"DXT5")
    data, expected = b"", []
    for _ in range(6):
        blocks = RANDOM.integers(0, 256, (4 + 1 + 1 + 1) * 16, dtype=numpy.uint8).tobytes()
        data += blocks
        first = dds_header(8, 8, 0, 1, DDPF_FOURCC, fourcc=b"DXT5") + blocks[:64]
        expected.append([numpy.asarray(Image.open(io.BytesIO(first)).convert("RGBA"))])
    write(directory, "dds_cube_dxt5.dds", header + data)
    write_levels(directory, "dds_cube_dxt5", expected)


def main():
    for directory in sys.argv[1:]:
        target = os.path.join(directory, "images")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        global RANDOM
        RANDOM = numpy.random.default_rng(20240611)
        for name, data, rgba in png_cases():
            write(target, name + ".png", data)
            write_expected(target, name, rgba)
        for name, data, rgba in jpeg_cases():
            write(target, name + ".jpg", data)
            write_expected(target, name, rgba)
        write_special(target)
        write_japanese_names(target)
        write_bmps(target)
        write_dds_faces(target)


if __name__ == "__main__":
    main()
