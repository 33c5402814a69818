#!/usr/bin/python3
"""qvshaderasm run as the build runs it, on shader folders made here in a temporary tree.

Usage: shaderasm_check.py WORKDIR TOOL [EMULATOR...]

Broken sources must fail the step with a message naming the file, the template values and the
assembler's line (Wine's assembler says "Line N:", Windows' "(N,C)"), and leave the earlier output
untouched. A good folder's output is read back here with this script's own reading of the
documented layout (the C++ byte arrays, the block compression, the version 6 archive with the
built-in no-key key, the code tables) and the slot counts of its listing are checked against
counts made here from the sources.
"""
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qva_reference import derive_key, expand, scramble  # noqa: E402

WORK, TOOL, EMULATOR = sys.argv[1], sys.argv[2], sys.argv[3:]
FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)


def run(name, files):
    """Makes WORK/name/Shaders from files (relative path -> text) and runs the tool on it."""
    root = os.path.join(WORK, name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "Shaders"))
    for path, text in files.items():
        full = os.path.join(root, "Shaders", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", newline="\n", encoding="utf-8") as f:
            f.write(text)
    output, listing = os.path.join(root, "out.cpp"), os.path.join(root, "out.txt")
    with open(output, "w") as f:
        f.write("previous\n")
    result = subprocess.run([*EMULATOR, TOOL, os.path.join(root, "Shaders"), output, listing],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=WORK, timeout=240)
    return result.returncode, result.stderr.decode("utf-8", "replace"), output, listing


def lines(*body):
    return "\n".join(body) + "\n"


PS_HEAD = ["ps_2_0", "dcl v0", "dcl t0.xy", "dcl_2d s0"]

# --- The built-in key with no key string, the expander and the archive reader ---------------------

KEY = derive_key("")


def unscramble(data, position):
    return scramble(data, position, KEY)


def read_archive(data):
    """A version 6 archive of stored files in its root: name -> bytes."""
    header = unscramble(data[:48], 0)
    assert header[:2] == b"QV"
    version, table_size, data_start, name_start, file_off, dir_off, _ = struct.unpack_from("<HIQQQQQ", header, 2)
    assert version == 6
    block = unscramble(data[name_start:name_start + table_size], 0)
    _, _, count, first = struct.unpack_from("<QQQQ", block, dir_off)
    files = {}
    for i in range(count):
        name_offset, attributes, _, _, _, data_offset, size, pressed = struct.unpack_from(
            "<8Q", block, file_off + first + i * 64)
        assert attributes & 0x10 == 0 and pressed == 0xFFFFFFFFFFFFFFFF, "stored files only"
        words = struct.unpack_from("<H", block, name_offset)[0]
        name = block[name_offset + 4 + 4 * words:name_offset + 4 + 8 * words].rstrip(b"\0").decode()
        files[name] = unscramble(data[data_start + data_offset:data_start + data_offset + size], size)
    return files


def read_tables(data):
    """The third block: (256 channel-mix codes, model records of four codes)."""
    def table(at, count):
        sizes = struct.unpack_from("<%dH" % count, data, at)
        at += 2 * count
        codes = []
        for size in sizes:
            codes.append(data[at:at + size] if size else None)
            at += size
        return codes, at
    mix, at = table(0, 256)
    records = struct.unpack_from("<H", data, at)[0]
    model, at = table(at + 2, 4 * records)
    assert at == len(data), "nothing after the model table"
    return mix, [model[i:i + 4] for i in range(0, len(model), 4)]


def read_blocks(source):
    arrays = re.findall(r"static const unsigned char Block(\d)\[(\d+)\] = \{([^}]*)\};", source)
    assert [a[0] for a in arrays] == ["0", "1", "2"], "three blocks"
    blocks = []
    for _, size, body in arrays:
        data = bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", body))
        assert len(data) == int(size)
        blocks.append(expand(data))
    return blocks


def is_whole_code(code, version):
    tokens = struct.unpack("<%dI" % (len(code) // 4), code)
    return len(code) % 4 == 0 and tokens[0] == version and tokens[-1] == 0x0000FFFF


# --- Sources that must fail -----------------------------------------------------------------------

FAILING = [
    ("syntax error", {"Basic/broken.asm": lines("ps_2_0", "dcl v0", "mov oC0, q9")},
     [r"broken\.asm: .*(Line 3|\(3,)"]),
    ("error in one instance of a template",
     {"Basic/family.asmt": lines("// names family{T=0-3}", *PS_HEAD, "#if T == 2", "bogus r0", "#endif",
                                 "mov oC0, v0")},
     [r"family\.asmt \(T=2\): .*(Line 7|\(7,)"]),
    ("65 arithmetic slots in ps_2_0", {"Basic/long.asm": lines(*PS_HEAD, *["add r0, v0, v0"] * 64, "mov oC0, r0")},
     ["long.asm: takes 65 arithmetic and 0 texture slots; ps_2_0 allows 64 and 32"]),
    ("macro slots count", {"Basic/macro.asm": lines("ps_2_0", "dcl t0", *["m4x4 r0, t0, c0"] * 16, "mov oC0, r0")},
     ["macro.asm: takes 65 arithmetic"]),
    ("33 texture slots in ps_2_0",
     {"Filter/taps.asm": lines(*PS_HEAD, *["texld r0, t0, s0"] * 33, "mov oC0, r0")},
     ["taps.asm: takes 1 arithmetic and 33 texture slots"]),
    ("ps_3_0 among the basic shaders", {"Basic/three.asm": lines("ps_3_0", "dcl_color v0", "mov oC0, v0")},
     ["three.asm: must be ps_2_0, not ps_3_0"]),
    ("a vertex shader among the filters",
     {"Filter/vertex.asm": lines("vs_2_0", "dcl_position v0", "mov oPos, v0")},
     ["vertex.asm: must be ps_2_0, not vs_2_0"]),
    ("a model name that does not match its code",
     {"Model/00_vs_2_0.asm": lines("vs_3_0", "dcl_position v0", "dcl_position o0", "mov o0, v0")},
     ["00_vs_2_0.asm: the name says vs_2_0 but the code is vs_3_0"]),
    ("a model shader without a record number", {"Model/plain.asm": lines("ps_2_0", "dcl v0", "mov oC0, v0")},
     ["plain.asm: a model shader is named NN_vs_2_0"]),
    ("a channel-mix name that is no mix", {"ChannelMix/RGBX.asm": lines("ps_2_0", "dcl v0", "mov oC0, v0")},
     ["RGBX.asm: a channel-mix shader is named by four of R, G, B and A"]),
    ("two sources giving one name",
     {"Basic/dup1.asm": lines("ps_2_0", "dcl v0", "mov oC0, v0"),
      "Basic/dups.asmt": lines("// names Dup{N=0-1}", "ps_2_0", "dcl v0", "mov oC0, v0")},
     ["the name Dup1 is given by", "dup1.asm"]),
    ("a template without its names line", {"Basic/nameless.asmt": lines("ps_2_0", "dcl v0", "mov oC0, v0")},
     ["nameless.asmt: a template must begin with the line"]),
    ("a template range upside down",
     {"Basic/down.asmt": lines("// names down{T=3-1}", "ps_2_0", "dcl v0", "mov oC0, v0")},
     ["down.asmt: a template parameter is written {NAME=LOW-HIGH}"]),
    ("a name the archive could not hold",
     {"Basic/odd.asmt": lines("// names odd-{T=0-1}", "ps_2_0", "dcl v0", "mov oC0, v0")},
     ["odd.asmt: a shader name holds letters, digits and '_' only"]),
    ("an include that is not there",
     {"Basic/include.asm": lines("ps_2_0", "dcl v0", '#include "missing.inc"', "mov oC0, v0")},
     ["include.asm"]),
]

for name, files, expected in FAILING:
    code, errors, output, listing = run(re.sub(r"\W+", "_", name), files)
    check(code != 0, "%s: the tool succeeded" % name)
    for pattern in expected:
        check(re.search(pattern, errors) or pattern in errors,
              "%s: %r not in the messages:\n%s" % (name, pattern, errors))
    check("no shader blocks written" in errors, "%s: no closing line:\n%s" % (name, errors))
    with open(output) as f:
        check(f.read() == "previous\n", "%s: the earlier output was changed" % name)
    check(not os.path.exists(listing), "%s: a listing was written" % name)
    check("(T=3)" not in errors, "%s: a template went on after its failure" % name)

# --- A good folder --------------------------------------------------------------------------------

GOOD = {
    # Exactly at the ps_2_0 limits.
    "Basic/full.asm": lines(*PS_HEAD, *["texld r1, t0, s0"] * 32, *["add r0, v0, r1"] * 63, "mov oC0, r0"),
    # Six shaders from one template; #if on its values, an #include beside it.
    "Basic/pair.asmt": lines("// names pair_a{A=0-1}_b{B=2-4}", '#include "head.inc"',
                             "#if A == 1", "add r0, v0, v0", "#else", "mov r0, v0", "#endif",
                             "#if B == 4", "mul r0, r0, v0", "#endif", "mov oC0, r0"),
    "Basic/head.inc": lines("ps_2_0", "dcl v0"),
    # Saved with a byte order mark and CR LF line ends.
    "Basic/marked.asm": "\ufeffps_2_0\r\ndcl v0\r\nmov oC0, v0\r\n",
    "Basic/notes.txt": "not a source\n",
    "Filter/Invert.asm": lines("ps_2_0", "def c1, 1, 1, 1, 1", "dcl t0.xy", "dcl_2d s0", "texld r0, t0, s0",
                               "add r0.xyz, c1, -r0", "mov oC0, r0"),
    "Model/00_vs_2_0.asm": lines("vs_2_0", "dcl_position v0", "m4x4 oPos, v0, c2", "exp r0, v0.x", "mov oD0, r0"),
    "Model/00_ps_2_0.asm": lines("ps_2_0", "dcl v0", "mov oC0, v0"),
    "Model/02_ps_3_0.asm": lines("ps_3_0", "dcl_color v0", "mov oC0, v0"),
    "ChannelMix/BGRA.asm": lines("ps_2_0", "dcl t0.xy", "dcl_2d s0", "texld r0, t0, s0", "mov r1, r0.zyxw",
                                 "mov oC0, r1"),
}

code, errors, output, listing = run("good", GOOD)
check(code == 0, "good folder failed:\n" + errors)
if code == 0:
    with open(listing) as f:
        listed = {}
        for line in f:
            m = re.match(r"(\S+) (\S+) arithmetic (\d+) texture (\d+) bytes (\d+)$", line.strip())
            if m:
                listed[m.group(1)] = (m.group(2), int(m.group(3)), int(m.group(4)))
    expected = {"Basic/full": ("ps_2_0", 64, 32), "Basic/marked": ("ps_2_0", 1, 0), "Filter/Invert": ("ps_2_0", 2, 1),
                "Model/00_vs_2_0": ("vs_2_0", 4 + 10 + 1, 0), "Model/00_ps_2_0": ("ps_2_0", 1, 0),
                "Model/02_ps_3_0": ("ps_3_0", 1, 0), "ChannelMix/BGRA": ("ps_2_0", 2, 1)}
    for a in (0, 1):
        for b in (2, 3, 4):
            expected["Basic/pair_a%d_b%d" % (a, b)] = ("ps_2_0", 1 + 1 + (b == 4), 0)
    check(listed == expected, "listing %r, expected %r" % (listed, expected))

    with open(output) as f:
        basic, filters, tables = read_blocks(f.read())
    basic_files, filter_files = read_archive(basic), read_archive(filters)
    check(sorted(basic_files) == sorted(["full.pso", "marked.pso"] + ["pair_a%d_b%d.pso" % (a, b) for a in (0, 1) for b in (2, 3, 4)]),
          "basic archive %r" % sorted(basic_files))
    check(sorted(filter_files) == ["Invert.pso"], "filter archive %r" % sorted(filter_files))
    for name, data in list(basic_files.items()) + list(filter_files.items()):
        check(is_whole_code(data, 0xFFFF0200), "%s is no whole ps_2_0 code" % name)
    check(basic_files["pair_a0_b2.pso"] != basic_files["pair_a1_b2.pso"], "template values made no difference")
    mix, records = read_tables(tables)
    bgra = 2 * 64 + 1 * 16 + 0 * 4 + 3
    check([i for i, c in enumerate(mix) if c] == [bgra], "channel-mix codes at %r" % [i for i, c in enumerate(mix) if c])
    check(is_whole_code(mix[bgra], 0xFFFF0200), "the channel-mix code")
    check(len(records) == 3, "model records %d" % len(records))
    if len(records) == 3:
        check(is_whole_code(records[0][0], 0xFFFE0200) and is_whole_code(records[0][1], 0xFFFF0200)
              and records[0][2] is None and records[0][3] is None, "model record 0")
        check(records[1] == [None] * 4, "model record 1 is empty")
        check(records[2][:3] == [None] * 3 and is_whole_code(records[2][3], 0xFFFF0300), "model record 2")

# An empty folder still gives three blocks: two empty archives and empty tables.
code, errors, output, _ = run("empty", {})
check(code == 0, "empty folder failed:\n" + errors)
if code == 0:
    with open(output) as f:
        basic, filters, tables = read_blocks(f.read())
    check(read_archive(basic) == {} and read_archive(filters) == {}, "empty archives")
    check(tables == bytes(514), "empty tables")

# Without its operands the tool says how to call it.
result = subprocess.run([*EMULATOR, TOOL], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=WORK, timeout=240)
check(result.returncode == 2 and b"usage" in result.stderr, "usage")

for failure in FAILURES:
    print("FAILED:", failure)
print("%d failed" % len(FAILURES))
sys.exit(1 if FAILURES else 0)
