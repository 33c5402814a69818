#!/usr/bin/env python3
"""Fails when a name the library declares is also a macro of the Windows headers.

The full <windows.h> is read (an application need not define WIN32_LEAN_AND_MEAN).
A function called like a Windows A/W macro (FindText, LoadImage, DrawText...) silently becomes
another name in every unit that includes <windows.h> after it, and a unit that includes both calls
something else than it means. The names checked are those declared at file scope in the library's
headers: functions, records, type names and the library's own macros.

    check_macro_names.py CXX SOURCE_DIR
"""
import pathlib
import re
import subprocess
import sys

PLATFORM_HEADERS = """windows.h commdlg.h winsock2.h mmsystem.h mmreg.h imm.h shellapi.h shlobj.h commctrl.h
    dwmapi.h objbase.h d3d9.h ddraw.h d3dcompiler.h dinput.h xinput.h dsound.h dshow.h
    strmif.h""".split()

KEYWORDS = set("""if for while switch return sizeof alignof decltype static_assert defined
    operator template typename""".split())


def platform_macros(cxx):
    source = "".join(f"#include <{h}>\n" for h in PLATFORM_HEADERS)
    out = subprocess.run([cxx, "-dM", "-E", "-x", "c++", "-DNOMINMAX", "-"],
                         input=source, capture_output=True, text=True, check=True).stdout
    return {m.group(1) for m in re.finditer(r"^#define (\w+)", out, re.M)}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(\\.|[^"\\])*"', '""', text)


def declared_names(text):
    """Names declared at file scope (brace depth 0, extern "C" blocks and namespaces included)."""
    names = set()
    names.update(re.findall(r"^\s*#\s*define\s+(\w+)", text, re.M))
    text = re.sub(r"^\s*#[^\n]*(\\\n[^\n]*)*", "", text, flags=re.M)
    text = re.sub(r'extern\s+"C"\s*\{', " ", text)
    text = re.sub(r"namespace\s+\w*\s*\{", " ", text)
    depth = 0
    top = []
    for ch in text:
        if ch == "{":
            depth += 1
            top.append(" { ")
        elif ch == "}":
            depth = max(depth - 1, 0)
            top.append(" } ")
        elif depth == 0:
            top.append(ch)
    flat = "".join(top)
    for statement in re.split(r"[;{}]", flat):
        m = re.search(r"(\w+)\s*\((?:[^()]|\([^()]*\))*\)\s*(?:const\s*)?(?:noexcept\s*)?$|"
                      r"(\w+)\s*\((?:[^()]|\([^()]*\))*\)\s*(?:=\s*\w+\s*)?$", statement.strip())
        if m:
            name = m.group(1) or m.group(2)
            # A return type must precede a declared function's name.
            before = statement.strip()[:statement.strip().find(name)]
            if name not in KEYWORDS and re.search(r"\w[\s\*&]*$", before):
                names.add(name)
        for m in re.finditer(r"\b(?:struct|class|union|enum)\s+(\w+)", statement):
            names.add(m.group(1))
        m = re.match(r"\s*typedef\b.*?(\w+)\s*(?:\[[^\]]*\])?\s*$", statement, re.S)
        if m:
            names.add(m.group(1))
    return names


def main():
    cxx, source_dir = sys.argv[1], pathlib.Path(sys.argv[2])
    macros = platform_macros(cxx)
    clashes = []
    for header in sorted(source_dir.rglob("*.h")):
        text = strip_comments(header.read_text(encoding="utf-8"))
        own_macros = set(re.findall(r"^\s*#\s*define\s+(\w+)", text, re.M))
        for name in sorted(declared_names(text)):
            # The library may define a platform macro itself where the platform headers lack it.
            if name in macros and not (name in own_macros and re.search(
                    rf"#\s*ifndef\s+{name}\b", text)):
                clashes.append(f"{header.relative_to(source_dir)}: {name}")
    for clash in clashes:
        print("a name of the library is a Windows header macro:", clash)
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
