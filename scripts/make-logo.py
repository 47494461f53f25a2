#!/usr/bin/python3
"""Draws resources/kestrova_print_logo.png, the small logo printed at the foot
of every receipt: a receipt slip beside the word KESTROVA and the words PRINT
AGENT, black on white, 192 x 64 pixels, 8-bit greyscale PNG.

Usage: /usr/bin/python3 scripts/make-logo.py [output.png]
"""
import os
import struct
import sys
import zlib

W, H = 192, 64

# 5 x 7 block letters, '#' is ink.
GLYPHS = {
    'K': ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
    'E': ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    'S': [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    'T': ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    'R': ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    'O': [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    'V': ["#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."],
    'A': [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    'P': ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    'I': ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"],
    'N': ["#...#", "##..#", "#.#.#", "#.#.#", "#..##", "#...#", "#...#"],
    'G': [".####", "#....", "#....", "#.###", "#...#", "#...#", ".###."],
    ' ': ["....."] * 7,
}

img = [[255] * W for _ in range(H)]


def fill(x0, y0, x1, y1, v=0):
    for y in range(max(0, y0), min(H, y1)):
        for x in range(max(0, x0), min(W, x1)):
            img[y][x] = v


def text(s, x, y, sx, sy, gap):
    for ch in s:
        for r, row in enumerate(GLYPHS[ch]):
            for c, cell in enumerate(row):
                if cell == '#':
                    fill(x + c * sx, y + r * sy, x + (c + 1) * sx, y + (r + 1) * sy)
        x += 5 * sx + gap
    return x


def text_width(s, sx, gap):
    return len(s) * (5 * sx + gap) - gap


# The slip: a paper outline with a torn (zigzag) foot, printed lines inside,
# and a cut mark at the top.
SX0, SX1, SY0, SY1 = 6, 40, 6, 54
fill(SX0, SY0, SX1, SY0 + 3)            # top edge
fill(SX0, SY0, SX0 + 3, SY1)            # left edge
fill(SX1 - 3, SY0, SX1, SY1)            # right edge
for x in range(SX0, SX1):               # zigzag foot, teeth 6 px wide
    t = (x - SX0) % 6
    depth = t if t <= 3 else 6 - t
    fill(x, SY1 + depth - 2, x + 1, SY1 + depth + 1)
for i, (x0, x1) in enumerate([(12, 34), (12, 28), (12, 34), (12, 24)]):
    fill(x0, 14 + i * 8, x1, 17 + i * 8)  # printed lines
fill(26, 38, 34, 41)                      # the total, right-aligned

# The words, right of the slip.
big = "KESTROVA"
small = "PRINT AGENT"
bx = 48 + (W - 48 - text_width(big, 3, 3)) // 2
text(big, bx, 10, 3, 3, 3)
fill(bx, 36, bx + text_width(big, 3, 3), 38)  # rule under the name
sx = 48 + (W - 48 - text_width(small, 2, 2)) // 2
text(small, sx, 42, 2, 2, 2)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)  # 8-bit greyscale
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "resources", "kestrova_print_logo.png")
with open(out, "wb") as f:
    f.write(png(W, H, img))
print("make-logo: wrote %s (%dx%d)" % (os.path.normpath(out), W, H))
