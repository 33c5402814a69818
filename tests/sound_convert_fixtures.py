#!/usr/bin/python3
"""Sound files for the sound-conversion tests, with the PCM each must convert to.

Encoded files are written by ffmpeg (and sox where ffmpeg has no encoder); their expected PCM is
ffmpeg's own decode of the same file. Float files' expected PCM follows the library's rule from the
float samples ffmpeg reads: trunc(s * 32768) clamped to 16 bits, NaN to 0. Hand-made files (a
16-byte format chunk, odd chunks, float edge values, broken fields) are written here byte by byte.

Each case NAME gets NAME.wav / NAME.ogg / NAME.mp3 and, when it converts, NAME.pcm: the expected
16-bit (or, for 8-bit output, unsigned 8-bit) little-endian interleaved samples.

Usage: sound_convert_fixtures.py OUTPUT_DIRECTORY [MORE_DIRECTORIES...]   (files go to DIR/sounds)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy

SIGNAL_STEREO = "aevalsrc=0.6*sin(2*PI*440*t)+0.25*sin(2*PI*3100*t)|0.5*sin(2*PI*660*t+1)+0.2*sin(2*PI*5000*t):s={rate}:d={seconds}"
SIGNAL_MONO = "aevalsrc=0.7*sin(2*PI*523*t)+0.2*sin(2*PI*2500*t):s={rate}:d={seconds}"
SIGNAL_LOUD = "aevalsrc=1.4*sin(2*PI*440*t)|1.2*sin(2*PI*700*t+2):s={rate}:d={seconds}"
SIGNAL_SIX = ("aevalsrc=0.5*sin(2*PI*300*t)|0.5*sin(2*PI*400*t)|0.5*sin(2*PI*500*t)|0.5*sin(2*PI*600*t)"
              "|0.5*sin(2*PI*700*t)|0.5*sin(2*PI*800*t):s={rate}:d={seconds}")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def encode(path, signal, rate, seconds, codec_args, extra_input=()):
    source = signal.format(rate=rate, seconds=seconds)
    ffmpeg("-f", "lavfi", "-i", source, *extra_input, *codec_args, "-bitexact", path)


def encode_mp3_without_header_frame(path, signal, rate, seconds, codec_args):
    """An MP3 file written through a pipe: the muxer adds its VBR header frame only to a file it can
    seek back into, so every frame of this one is sound, as in the files of most encoders."""
    source = signal.format(rate=rate, seconds=seconds)
    with open(path, "wb") as out:
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source, *codec_args,
                        "-bitexact", "-f", "mp3", "pipe:1"], check=True, stdout=out)


def decode(path, sample_format="s16le", extra=()):
    """ffmpeg's decode of a file as raw interleaved samples."""
    result = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, *extra, "-f",
                             sample_format, "-"], check=True, stdout=subprocess.PIPE)
    return result.stdout


def float_rule(samples):
    """The library's float to 16-bit rule."""
    values = numpy.asarray(samples, dtype=numpy.float64) * 32768.0
    out = numpy.zeros(values.shape, dtype=numpy.int64)
    finite = ~numpy.isnan(values)
    out[finite] = numpy.clip(numpy.trunc(numpy.clip(values[finite], -1e9, 1e9)), -32768, 32767)
    return out.astype("<i2").tobytes()


# --- Hand-made RIFF files ------------------------------------------------------------------------

def riff_chunk(kind, data, size=None):
    size = len(data) if size is None else size
    pad = b"\0" if len(data) % 2 else b""
    return kind + struct.pack("<I", size) + data + pad


def wave_file(chunks, riff_size=None):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body) if riff_size is None else riff_size) + body


def fmt_fields(tag, channels, rate, avg, align, bits, cb_size=None, extra=b""):
    data = struct.pack("<HHIIHH", tag, channels, rate, avg, align, bits)
    if cb_size is not None:
        data += struct.pack("<H", cb_size) + extra
    return data


def read_chunks(data):
    """(kind, offset of the chunk's data, size) of every chunk after "WAVE"."""
    chunks, position = [], 12
    while position + 8 <= len(data):
        kind = data[position:position + 4]
        size = struct.unpack_from("<I", data, position + 4)[0]
        chunks.append((kind, position + 8, size))
        position += 8 + size + (size & 1)
    return chunks


def patch_fmt(data, offset_in_fmt, fmt_code, value):
    """A copy of a WAVE file with one field of its format chunk replaced."""
    data = bytearray(data)
    for kind, offset, _ in read_chunks(bytes(data)):
        if kind == b"fmt ":
            struct.pack_into(fmt_code, data, offset + offset_in_fmt, value)
            return bytes(data)
    raise ValueError("no fmt chunk")


def pcm_samples(frames, channels, seed):
    rng = numpy.random.default_rng(seed)
    t = numpy.arange(frames)
    wave = numpy.stack([8000 * numpy.sin(t * (0.01 + 0.013 * c)) for c in range(channels)], axis=1)
    wave += rng.integers(-300, 300, size=wave.shape)
    return wave.astype("<i2").tobytes()


def write(directory, name, data):
    with open(os.path.join(directory, name), "wb") as file:
        file.write(data)


def hand_made(directory):
    # A 16-byte format chunk whose bits field lies: the bits come from block align and channels.
    data = pcm_samples(3000, 2, 1)
    write(directory, "fmt16.wav", wave_file([riff_chunk(b"fmt ", fmt_fields(1, 2, 22050, 88200, 4, 0)),
                                             riff_chunk(b"data", data)]))
    write(directory, "fmt16.pcm", data)

    # "bext" first, then odd-sized chunks with their pad bytes between "fmt " and "data".
    data = pcm_samples(2500, 1, 2)
    write(directory, "odd_chunks.wav", wave_file([
        riff_chunk(b"bext", b"\x01" * 7),
        riff_chunk(b"fmt ", fmt_fields(1, 1, 16000, 32000, 2, 16, 0)),
        riff_chunk(b"junk", b"abc"),
        riff_chunk(b"LIST", b"INFOISFT\x05\0\0\0QvLib"),
        riff_chunk(b"data", data)]))
    write(directory, "odd_chunks.pcm", data)

    # Float edge values: beyond full scale, NaN, infinities, near zero.
    edges = [0.0, 0.5, -0.5, 1.0, -1.0, 1.5, -1.5, float("nan"), float("inf"), float("-inf"), 0.99999,
             -0.99999, 1e-6, -1e-6, 0.000030517578125, -0.000030517578125, 0.7, -0.7]
    edges = edges * 50
    for bits, code in ((32, "<f"), (64, "<d")):
        body = b"".join(struct.pack(code, v) for v in edges)
        write(directory, "float%d_edges.wav" % bits, wave_file([
            riff_chunk(b"fmt ", fmt_fields(3, 2, 8000, 8000 * bits // 4, bits // 4, bits, 0)),
            riff_chunk(b"data", body)]))
        write(directory, "float%d_edges.pcm" % bits, float_rule(edges))

    # A data chunk that claims more than the file holds (a recording that was never finished):
    # the frames that are there.
    data = pcm_samples(1000, 2, 3)
    write(directory, "data_past_end.wav", wave_file([riff_chunk(b"fmt ", fmt_fields(1, 2, 8000, 32000, 4, 16)),
                                                     b"data" + struct.pack("<I", 0x7FFFFFF0) + data + b"\x11"]))
    write(directory, "data_past_end.pcm", data)

    # Files no converter may accept: a chunk before "data" that runs past the end; a format whose
    # extra size runs past its chunk; no "fmt " at all.
    write(directory, "chunk_past_end.wav", wave_file([riff_chunk(b"fmt ", fmt_fields(1, 2, 8000, 32000, 4, 16)),
                                                      b"LIST" + struct.pack("<I", 0x10000) + b"INFO",
                                                      riff_chunk(b"data", bytes(400))]))
    write(directory, "cbsize_over.wav", wave_file([riff_chunk(b"fmt ", fmt_fields(2, 2, 8000, 8000, 512, 4, 200)),
                                                   riff_chunk(b"data", bytes(1024))]))
    write(directory, "no_fmt.wav", wave_file([riff_chunk(b"data", bytes(400))]))


# --- Encoded files -----------------------------------------------------------------------------

def encoded(directory):
    d = lambda name: os.path.join(directory, name)

    def case(name, signal, rate, seconds, codec_args, sample_format="s16le", decode_args=(), encoder=encode):
        encoder(d(name), signal, rate, seconds, codec_args)
        write(directory, os.path.splitext(name)[0] + ".pcm", decode(d(name), sample_format, decode_args))

    case("pcm16_stereo.wav", SIGNAL_STEREO, 44100, 1.3, ["-c:a", "pcm_s16le"])
    case("pcm8_mono.wav", SIGNAL_MONO, 22050, 1.1, ["-c:a", "pcm_u8"], "u8")
    case("pcm24_stereo.wav", SIGNAL_STEREO, 48000, 0.9, ["-c:a", "pcm_s24le"])
    case("pcm32_mono.wav", SIGNAL_MONO, 32000, 0.7, ["-c:a", "pcm_s32le"])
    case("ext_pcm16_6ch.wav", SIGNAL_SIX, 48000, 0.8, ["-c:a", "pcm_s16le", "-channel_layout", "5.1"])
    for name, signal, codec, fmt in (("float32_loud.wav", SIGNAL_LOUD, "pcm_f32le", "f32le"),
                                     ("float64_stereo.wav", SIGNAL_STEREO, "pcm_f64le", "f64le"),
                                     ("ext_float_6ch.wav", SIGNAL_SIX, "pcm_f32le", "f32le")):
        layout = ["-channel_layout", "5.1"] if "6ch" in name else []
        encode(d(name), signal, 44100, 1.2, ["-c:a", codec] + layout)
        raw = decode(d(name), fmt)
        write(directory, name[:-4] + ".pcm", float_rule(numpy.frombuffer(raw, "<f4" if fmt == "f32le" else "<f8")))

    case("adpcm_ms_stereo.wav", SIGNAL_STEREO, 44100, 1.3, ["-c:a", "adpcm_ms"])
    case("adpcm_ms_4096.wav", SIGNAL_STEREO, 44100, 1.3, ["-c:a", "adpcm_ms", "-block_size", "4096"])
    case("adpcm_ms_8k_4096.wav", SIGNAL_MONO, 8000, 3.2, ["-c:a", "adpcm_ms", "-block_size", "4096"])
    # Six channels in blocks of 6144 bytes, written by sox; its own decode is the expected PCM.
    six = d("six.wav")
    encode(six, SIGNAL_SIX, 44100, 1.2, ["-c:a", "pcm_s16le", "-channel_layout", "5.1"])
    subprocess.run(["sox", six, "-e", "ms-adpcm", d("adpcm_ms_6ch.wav")], check=True)
    subprocess.run(["sox", d("adpcm_ms_6ch.wav"), "-t", "raw", "-e", "signed", "-b", "16", "-L", d("adpcm_ms_6ch.pcm")],
                   check=True)
    os.remove(six)
    # GSM 6.10 in WAVE's 65-byte blocks, written by sox.
    subprocess.run(["sox", d("pcm8_mono.wav"), "-r", "8000", "-e", "gsm-full-rate", d("gsm_mono.wav")], check=True)
    write(directory, "gsm_mono.pcm", decode(d("gsm_mono.wav")))
    case("adpcm_ima_stereo.wav", SIGNAL_STEREO, 22050, 1.3, ["-c:a", "adpcm_ima_wav"])
    case("alaw_mono.wav", SIGNAL_MONO, 8000, 1.5, ["-c:a", "pcm_alaw"])
    # (The platform's G.711 codec converts the rates of its own table only: 8000, 11025, 22050, 44100.)
    case("mulaw_stereo.wav", SIGNAL_STEREO, 22050, 1.2, ["-c:a", "pcm_mulaw"])
    case("mp3_stereo.mp3", SIGNAL_STEREO, 44100, 2.0,
         ["-c:a", "mp3", "-b:a", "128k", "-id3v2_version", "4", "-write_id3v1", "1",
          "-metadata", "title=QvLib test tone", "-metadata", "artist=QvLib"], encoder=encode_mp3_without_header_frame)
    case("mp3_mono22k.mp3", SIGNAL_MONO, 22050, 2.0,
         ["-c:a", "mp3", "-b:a", "48k", "-id3v2_version", "3"], encoder=encode_mp3_without_header_frame)
    # Variable rate with its VBR header frame, loud and near-silent parts (frames of very different
    # sizes): ffmpeg drops the header frame and the encoder's delay, the converter keeps them.
    case("mp3_vbr.mp3", "aevalsrc=if(lt(mod(t\\,1)\\,0.5)\\,0.8*sin(2*PI*440*t)+0.3*sin(2*PI*7000*t)\\,0.0005*sin(2*PI*100*t))|"
         "if(lt(mod(t\\,1)\\,0.5)\\,0.7*sin(2*PI*660*t)\\,0):s={rate}:d={seconds}", 44100, 3.0,
         ["-c:a", "mp3", "-q:a", "2", "-id3v2_version", "0"])
    case("mp3_in_wave.wav", SIGNAL_STEREO, 44100, 2.0, ["-c:a", "mp3", "-b:a", "128k", "-f", "wav"])
    # Pages of a tenth of a second, so that damage in the middle leaves good pages on both sides.
    case("vorbis_stereo.ogg", SIGNAL_STEREO, 44100, 2.0, ["-c:a", "libvorbis", "-q:a", "4", "-page_duration", "100000"])
    write(directory, "vorbis_stereo8.pcm", decode(d("vorbis_stereo.ogg"), "u8"))
    # Video and sound in one Ogg file: the Vorbis stream is found among the others.
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.5", "-f", "lavfi", "-i",
           SIGNAL_STEREO.format(rate=44100, seconds=1.5), "-c:v", "libtheora", "-c:a", "libvorbis", "-q:a", "4",
           "-bitexact", d("theora_vorbis.ogg"))
    write(directory, "theora_vorbis.pcm", decode(d("theora_vorbis.ogg"), "s16le", ["-vn"]))

    # Broken fields of compressed formats, each patched into a copy of a good file: the
    # conversion fails with a log line, and nothing divides by zero or crashes the codec.
    adpcm = open(d("adpcm_ms_stereo.wav"), "rb").read()
    for name, offset, code, value in (("bad_avg_bytes.wav", 8, "<I", 0), ("bad_block_align.wav", 12, "<H", 0),
                                      ("bad_channels.wav", 2, "<H", 0), ("bad_rate.wav", 4, "<I", 0),
                                      ("bad_samples_per_block0.wav", 18, "<H", 0),
                                      ("bad_samples_per_block.wav", 18, "<H", 65535)):
        write(directory, name, patch_fmt(adpcm, offset, code, value))
    pcm = open(d("pcm16_stereo.wav"), "rb").read()
    write(directory, "bad_pcm_avg_bytes.wav", patch_fmt(pcm, 8, "<I", 0))
    # What common encoders write for variable-rate MP3 in a WAVE file.
    mp3wave = open(d("mp3_in_wave.wav"), "rb").read()
    write(directory, "mp3_in_wave_vbr.wav", patch_fmt(mp3wave, 8, "<I", 0))
    shutil.copy(d("mp3_in_wave.pcm"), d("mp3_in_wave_vbr.pcm"))

    # A damaged page in the middle of a Vorbis file: the sound up to it, then it goes on or ends.
    vorbis = bytearray(open(d("vorbis_stereo.ogg"), "rb").read())
    middle = len(vorbis) // 2
    vorbis[middle:middle + 600] = bytes((i * 37 + 11) & 0xFF for i in range(600))
    write(directory, "vorbis_damaged.ogg", bytes(vorbis))
    # A page's body changed behind its checksum, then a page header torn.
    vorbis = bytearray(open(d("vorbis_stereo.ogg"), "rb").read())
    pages = [i for i in range(len(vorbis)) if vorbis[i:i + 4] == b"OggS"]
    vorbis[pages[len(pages) // 3] + 60] ^= 0xFF
    vorbis[pages[len(pages) * 2 // 3] + 5] = 0x7F
    write(directory, "vorbis_holes.ogg", bytes(vorbis))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        hand_made(work)
        encoded(work)
        for target in sys.argv[1:]:
            out = os.path.join(target, "sounds")
            shutil.rmtree(out, ignore_errors=True)
            shutil.copytree(work, out)


if __name__ == "__main__":
    main()
