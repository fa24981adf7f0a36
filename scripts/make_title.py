#!/usr/bin/env python3
"""Writes the stored introduction text of src/title.cpp from scripts/title.txt.

The text is shown on the 80x25 console before the battle: at most 24 lines of
at most 79 characters, each ended by CR LF, exactly 1540 characters in all.
It is stored exclusive-or scrambled with one key, followed by a zero byte, with
a CRC-32 of the scrambled bytes for the integrity test. Run it after editing
title.txt and commit both files; the build never runs it.
"""
import pathlib
import re
import sys
import zlib

KEY = 0xA5
LENGTH = 1540

root = pathlib.Path(__file__).resolve().parent.parent
lines = (root / "scripts" / "title.txt").read_text(encoding="ascii").rstrip("\n").split("\n")
text = "".join(line + "\r\n" for line in lines)
if len(lines) > 24 or max(map(len, lines)) > 79:
    sys.exit(f"title.txt: {len(lines)} lines, longest {max(map(len, lines))}: too big for the screen")
if len(text) != LENGTH:
    sys.exit(f"title.txt gives {len(text)} characters, not {LENGTH}; reword it")

data = bytes(ord(c) ^ KEY for c in text)
rows = [", ".join(f"0x{b:02x}" for b in data[i:i + 12]) for i in range(0, LENGTH, 12)]
body = "// clang-format off\n" + \
    f"unsigned char title[{LENGTH + 1}] = {{ // introduction text, scrambled, then a zero\n" + \
    "".join(f"    {r},\n" for r in rows) + "    0x00};\n" + \
    f"constexpr std::uint32_t TITLE_CRC = 0x{zlib.crc32(data):08x}; // CRC-32 of the scrambled text\n" + \
    f"constexpr unsigned char TITLE_KEY = 0x{KEY:02x};  // the scrambling key\n" + \
    "// clang-format on\n"

src = root / "src" / "title.cpp"
old = src.read_text()
new, n = re.subn(r"// clang-format off\n.*?// clang-format on\n", lambda _: body, old, flags=re.S)
if n != 1:
    sys.exit("src/title.cpp: no generated block found")
src.write_text(new)
