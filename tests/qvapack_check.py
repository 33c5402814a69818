#!/usr/bin/python3
"""qvapack driven as a user drives it, checked against an independent reading of the format.

Usage: qvapack_check.py WORKDIR TOOL [EMULATOR...]

The tree holds Japanese names; their archive bytes are checked against Python's own cp932 codec.
The archive is read here with a derivation of the built-in key, a table reader and an expander of
this script's own, and an archive written by this script is listed by the tool. Extraction must
refuse names that leave the target folder, and the key string must never be printed.
"""
import filecmp
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qva_reference import derive_key, expand, scramble  # noqa: E402

WORK, TOOL, EMULATOR = sys.argv[1], sys.argv[2], sys.argv[3:]
KEY = "Kagi-1234"


def read_archive(data, key_string):
    """Version 6 only: path bytes -> (is_directory, content bytes, name record fields)."""
    key = derive_key(key_string)
    header = scramble(data[:48], 0, key)
    assert header[:2] == b"QV", "magic"
    version, table_size, data_start, name_start, file_off, dir_off, code_page = struct.unpack_from("<HIQQQQQ", header, 2)
    assert version == 6
    block = scramble(data[name_start:name_start + table_size], 0, key)
    entries = {}

    def walk(dir_offset, prefix):
        _, parent, count, first = struct.unpack_from("<QQQQ", block, dir_off + dir_offset)
        for i in range(count):
            rec = struct.unpack_from("<8Q", block, file_off + first + i * 64)
            name_offset, attributes, _, _, _, data_offset, data_size, pressed = rec
            words, check = struct.unpack_from("<HH", block, name_offset)
            upper = block[name_offset + 4:name_offset + 4 + 4 * words]
            name = block[name_offset + 4 + 4 * words:name_offset + 4 + 8 * words].rstrip(b"\0")
            path = prefix + name
            if attributes & 0x10:
                _, child_parent, _, _ = struct.unpack_from("<QQQQ", block, dir_off + data_offset)
                assert child_parent == dir_offset
                entries[path] = (True, None, (words, check, upper, name))
                walk(data_offset, path + b"\\")
                continue
            start = data_start + data_offset
            compressed = pressed != 0xFFFFFFFFFFFFFFFF
            stored = scramble(data[start:start + (pressed if compressed else data_size)], data_size, key)
            entries[path] = (False, expand(stored) if compressed else stored, (words, check, upper, name))
    walk(0, b"")
    return code_page, entries


def write_archive(names_and_data):
    """A version 6 archive without key string, written by this script: one flat directory. An
    entry (name, block, size) is a compressed file: block is stored as is and claims size bytes."""
    key = derive_key(None)
    names, files, data = b"", b"", b""
    for name, content, *claimed in names_and_data:
        words = len(name) // 4 + 1
        upper = bytes(b - 32 if 0x61 <= b <= 0x7A else b for b in name)
        record = struct.pack("<HH", words, sum(upper) & 0xFFFF) + upper.ljust(4 * words, b"\0") + name.ljust(4 * words, b"\0")
        size, pressed = (claimed[0], len(content)) if claimed else (len(content), 0xFFFFFFFFFFFFFFFF)
        files += struct.pack("<8Q", len(names), 0x20, 0, 0, 0, len(data), size, pressed)
        data += scramble(content, size, key)
        names += record
    dirs = struct.pack("<QQQQ", 0, 0xFFFFFFFFFFFFFFFF, len(names_and_data), 0)
    block = names + files + dirs
    header = b"QV" + struct.pack("<HIQQQQQ", 6, len(block), 48 + len(block), 48, len(names), len(names) + len(files), 932)
    return scramble(header, 0, key) + scramble(block, 0, key) + data


def run(*arguments, expect=0):
    result = subprocess.run(EMULATOR + [TOOL] + list(arguments), cwd=WORK, capture_output=True)
    output = (result.stdout + result.stderr).decode("utf-8", "replace")
    assert KEY not in output, "the key string was printed"
    if expect is not None:
        ok = result.returncode == 0 if expect == 0 else result.returncode != 0
        assert ok, f"{arguments}: exit {result.returncode}\n{output}"
    return result.stdout.decode("utf-8").replace("\r\n", "\n")


def make_tree(root):
    text = "".join(f"行 {i % 50} のテキスト\n" for i in range(3000)).encode("utf-8")
    files = {
        "readme.txt": b"hello\n",
        "empty.bin": b"",
        "画像/表.txt": text,           # 表: trail byte 0x5C in code page 932
        "画像/ソース/ツール.dat": bytes(range(256)) * 40,
        "画像/ソース/noise.bin": os.urandom(3000),
    }
    for path, content in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
    os.makedirs(os.path.join(root, "空"), exist_ok=True)
    return files


def check_round_trip():
    files = make_tree(os.path.join(WORK, "tree"))
    run("create", "--key", KEY, "tree", "a.qva")
    run("create", "--key", KEY, "tree", "b.qva")
    with open(os.path.join(WORK, "a.qva"), "rb") as f:
        archive = f.read()
    with open(os.path.join(WORK, "b.qva"), "rb") as f:
        assert f.read() == archive, "two runs on the same tree differ"

    code_page, entries = read_archive(archive, KEY)
    assert code_page == 932
    for path, content in files.items():
        stored = path.replace("/", "\\").encode("cp932")
        assert stored in entries, path
        is_dir, got, (words, check, upper, name) = entries[stored]
        assert not is_dir and got == content, path
        leaf = name
        assert words == len(leaf) // 4 + 1
        assert check == sum(upper) & 0xFFFF
    assert entries["空".encode("cp932")][0]
    assert set(e for e in entries) == {p.replace("/", "\\").encode("cp932") for p in files} | {
        "画像".encode("cp932"), "画像\\ソース".encode("cp932"), "空".encode("cp932")}

    listing = run("list", "--key", KEY, "a.qva")
    assert "compressed 画像/表.txt" in listing, listing
    assert "stored     画像/ソース/noise.bin" in listing, listing
    assert "画像/ソース/" in listing
    run("list", "--key", "wrong", "a.qva", expect=1)
    run("list", "a.qva", expect=1)

    run("extract", "--key", KEY, "a.qva", "out")
    comparison = filecmp.dircmp(os.path.join(WORK, "tree"), os.path.join(WORK, "out"))
    assert not comparison.diff_files and not comparison.left_only and not comparison.right_only
    for path, content in files.items():
        with open(os.path.join(WORK, "out", path), "rb") as f:
            assert f.read() == content, path

    for version in range(1, 6):
        run("create", "--version", str(version), "--no-compress" if version == 3 else "--keep-times", "tree", f"v{version}.qva")
        run("extract", f"v{version}.qva", f"out{version}")
        assert not filecmp.dircmp(os.path.join(WORK, "tree"), os.path.join(WORK, f"out{version}")).diff_files


def check_refusals():
    # A name that cp949 cannot hold (half-width katakana) is refused when packing.
    os.makedirs(os.path.join(WORK, "jp"), exist_ok=True)
    with open(os.path.join(WORK, "jp", "ｱ.txt"), "wb") as f:
        f.write(b"x")
    run("create", "--codepage", "949", "jp", "kr.qva", expect=1)
    # Hangul names pack and list in code page 949.
    os.makedirs(os.path.join(WORK, "kr"), exist_ok=True)
    with open(os.path.join(WORK, "kr", "한글.txt"), "wb") as f:
        f.write(b"x")
    run("create", "--codepage", "949", "kr", "kr.qva")
    assert "한글.txt" in run("list", "kr.qva")

    # An archive written here opens in the tool; names that would leave the folder are refused.
    with open(os.path.join(WORK, "plain.qva"), "wb") as f:
        f.write(write_archive([(b"One.txt", b"first"), (b"\x95\x5c", b"table")]))
    listing = run("list", "plain.qva")
    assert "stored     One.txt" in listing and "stored     表" in listing, listing
    run("extract", "plain.qva", "plain")
    with open(os.path.join(WORK, "plain", "表"), "rb") as f:
        assert f.read() == b"table"
    for bad in [b"..", b".", b"a\\b", b"a/b", b"C:x", b"x\x01"]:
        with open(os.path.join(WORK, "evil.qva"), "wb") as f:
            f.write(write_archive([(b"ok", b"1"), (bad, b"2")]))
        shutil.rmtree(os.path.join(WORK, "evil"), ignore_errors=True)
        run("extract", "evil.qva", "evil", expect=1)
        assert not os.path.exists(os.path.join(WORK, "x")) and not os.path.exists(os.path.join(WORK, "b"))

    # A compressed file claiming more than its block can expand to is damage, reported as such (not
    # an allocation of its claimed size that fails and ends the program).
    huge = 0x7FFF0000
    with open(os.path.join(WORK, "claim.qva"), "wb") as f:
        f.write(write_archive([(b"big", struct.pack("<IIB", huge, 16, 0) + b"\1" * 7, huge)]))
    result = subprocess.run(EMULATOR + [TOOL, "extract", "claim.qva", "claim"], cwd=WORK, capture_output=True)
    assert result.returncode == 1 and b"damaged data" in result.stderr, result

    run("extract", "missing.qva", "nowhere", expect=1)
    run("create", "--version", "7", "tree", "bad.qva", expect=1)
    with open(os.path.join(WORK, "rules.txt"), "w") as f:
        f.write("no-key 11\nstep 0 xor 22\n")
    run("create", "--key-rules", "rules.txt", "jp", "ruled.qva")
    run("list", "ruled.qva", expect=1)
    assert "ｱ.txt" in run("list", "--key-rules", "rules.txt", "ruled.qva")


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    check_round_trip()
    check_refusals()
    print("qvapack checks passed")


main()
