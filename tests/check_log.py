#!/usr/bin/python3
"""Checks a Log.txt of the test application with Python's own code page 932 codec: every line is
"stamp:" + tabs + text + CR LF, the stamps never go back, the lines follow the start-up and
shut-down order, the system report agrees with /proc/cpuinfo, and the leak dump is empty."""
import re
import sys


def cpuinfo():
    text = open("/proc/cpuinfo").read()
    processors = len(re.findall(r"^processor\s*:", text, re.M))
    vendor = re.search(r"^vendor_id\s*:\s*(.*)$", text, re.M).group(1).strip()
    model = re.search(r"^model name\s*:\s*(.*)$", text, re.M)
    return processors, vendor, model.group(1).strip() if model else None


def expected_lines():
    processors, vendor, model = cpuinfo()
    lines = [
        (0, re.escape("システムの情報を出力します")),
        (1, r"ＱＶライブラリ Ver\d+\.\d+\.\d+"),
        (1, re.escape(f"論理プロセッサの数 : {processors}")),
        (1, r"ＯＳ  Windows[ \w.]* \( Build \d+ .*\)"),
        (1, r"ＣＰＵ動作速度：大体\d+\.\d\dGHz"),
        (1, re.escape("ＭＭＸ命令を使用します")),
        (1, re.escape("ＳＳＥ命令が使用可能です")),
        (1, re.escape("ＳＳＥ２命令が使用可能です")),
        (1, re.escape(f"ＣＰＵベンダ：{vendor}")),
    ]
    if model:
        lines.append((1, r"ＣＰＵ名：\s*" + re.escape(model) + r"\s*"))
    lines += [
        (0, re.escape("ＣＯＭの初期化... 成功しました")),
        (0, re.escape("ＣＯＭを終了... 完了")),
        (0, ""),
        (0, re.escape("Alloc memory dump")),
        (1, re.escape("Total size:0(0.000kb)  Alloc num:0")),
        (0, ""),
    ]
    return lines


def main(path):
    data = open(path, "rb").read()
    text = data.decode("cp932")  # raises on bytes that are not code page 932
    if not text.endswith("\r\n"):
        sys.exit(f"{path}: the last line has no CR LF")
    lines = text[:-2].split("\r\n")
    expected = expected_lines()
    if len(lines) != len(expected):
        sys.exit(f"{path}: {len(lines)} lines, expected {len(expected)}:\n" + "\n".join(lines))
    last = 0
    for line, (tabs, pattern) in zip(lines, expected):
        match = re.fullmatch(r"(\d+):(\t*)([^\r\n]*)", line)
        if not match:
            sys.exit(f"{path}: malformed line {line!r}")
        stamp = int(match.group(1))
        if stamp < last:
            sys.exit(f"{path}: time stamp goes back at {line!r}")
        last = stamp
        if len(match.group(2)) != tabs or not re.fullmatch(pattern, match.group(3)):
            sys.exit(f"{path}: line {line!r} does not match {tabs} tabs + {pattern!r}")
    print(f"{path}: {len(lines)} lines in order")


main(sys.argv[1])
