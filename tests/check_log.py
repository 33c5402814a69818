#!/usr/bin/python3
"""Checks a Log.txt of the test application with Python's own code page 932 codec: every line is
"stamp:" + tabs + text + CR LF, the stamps never go back, and the lines follow the start-up and
shut-down order."""
import re
import sys

EXPECTED = [
    "ＣＯＭの初期化... 成功しました",
    "ＣＯＭを終了... 完了",
]


def main(path):
    data = open(path, "rb").read()
    text = data.decode("cp932")  # raises on bytes that are not code page 932
    if not text.endswith("\r\n"):
        sys.exit(f"{path}: the last line has no CR LF")
    lines = text[:-2].split("\r\n")
    last = 0
    texts = []
    for line in lines:
        match = re.fullmatch(r"(\d+):(\t*)([^\r\n]*)", line)
        if not match:
            sys.exit(f"{path}: malformed line {line!r}")
        stamp = int(match.group(1))
        if stamp < last:
            sys.exit(f"{path}: time stamp goes back at {line!r}")
        last = stamp
        texts.append(match.group(3))
    if texts != EXPECTED:
        sys.exit(f"{path}: lines\n  {texts}\nexpected\n  {EXPECTED}")
    print(f"{path}: {len(lines)} lines in order")


main(sys.argv[1])
