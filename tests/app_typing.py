"""The test application as a user meets it: keys typed into its window with xdotool ("abc", Enter,
"d") must show "abcd" on its first line, pixel for pixel as the font functions draw that text with
the key-input cursor after it (tests/windows/TypedTextReference.cpp draws the reference in the
same window). Enter ends the line, and the application goes on with the same text.

    app_typing.py EMULATOR APP REFERENCE DIRECTORY
"""
import os
import subprocess
import sys
import time

from PIL import Image, ImageChops

from check_log import find_window

ROWS = 60       # the caption and the first line of text
CAPTION = 22    # rows of the frame Wine draws itself above the client area


def close(app):
    deadline = time.monotonic() + 30
    while app.poll() is None and time.monotonic() < deadline:
        window = find_window(app.pid)
        if window:
            subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "alt+F4"],
                           stderr=subprocess.DEVNULL, check=False)
        time.sleep(0.5)
    if app.poll() is None:
        app.kill()
        app.wait()
        sys.exit("the window did not close")
    if app.returncode != 0:
        sys.exit(f"exit code {app.returncode}")


def capture(emulator, exe, directory, name, typing):
    app = subprocess.Popen([emulator, exe], cwd=directory, stdin=subprocess.DEVNULL)
    try:
        window = None
        deadline = time.monotonic() + 60
        while window is None and app.poll() is None and time.monotonic() < deadline:
            time.sleep(0.5)
            window = find_window(app.pid)
        if window is None:
            sys.exit(f"{exe}: no QvLib window")
        time.sleep(1.0)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=False)
        for step in typing:
            subprocess.run(["xdotool", *step], check=True)
            time.sleep(0.3)
        time.sleep(1.0)
        path = os.path.join(directory, name)
        subprocess.run(["import", "-window", window, path], check=True)
    except BaseException:
        app.kill()
        raise
    close(app)
    return Image.open(path).convert("RGB")


def main(emulator, app, reference, directory):
    os.makedirs(directory, exist_ok=True)
    typed = capture(emulator, app, directory, "typed.png",
                    [["type", "--delay", "80", "abc"], ["key", "Return"], ["type", "--delay", "80", "d"]])
    expected = capture(emulator, reference, directory, "reference.png", [])
    if typed.size != expected.size:
        sys.exit(f"window sizes differ: {typed.size} {expected.size}")
    band = (0, 0, typed.size[0], ROWS)
    typed_band, expected_band = typed.crop(band), expected.crop(band)
    text_rows = expected.crop((0, CAPTION, typed.size[0], ROWS))
    lit = sum(1 for p in text_rows.getdata() if p == (255, 255, 255))
    if lit < 40:
        sys.exit(f"the reference shows almost nothing ({lit} white pixels)")
    difference = ImageChops.difference(typed_band, expected_band)
    differing = sum(1 for p in difference.getdata() if p != (0, 0, 0))
    if differing:
        sys.exit(f"{differing} pixels of the text row differ from the reference (see {directory})")
    print(f"typed text matches the reference: {lit} text pixels")


if __name__ == "__main__":
    main(*sys.argv[1:5])
