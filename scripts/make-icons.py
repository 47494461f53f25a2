#!/usr/bin/python3
"""Draws the tray icons: a receipt printer with a status badge.

resources/icon_connected.png     printer, green badge with a tick
resources/icon_disconnected.png  greyed printer, red badge with a cross

Shapes are drawn as distance functions with 8x8 supersampling, so the
pictures stay crisp at the 18 x 18 pixels a panel shows. A light outline
around the dark body keeps the glyph readable on dark and light panels.
Standard library only: python3 scripts/make-icons.py
"""
import math
import os
import struct
import zlib

SIZE = 36          # drawn at twice the panel size for HiDPI panels
SS = 8             # supersampling per axis


def png(path, pixels, w, h):
    raw = b"".join(b"\x00" + bytes(pixels[y * w * 4:(y + 1) * w * 4]) for y in range(h))
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return math.hypot(x - cx, y - cy) - r if (x < x0 + r or x > x1 - r) and (y < y0 + r or y > y1 - r) \
        else max(x0 - x, x - x1, y0 - y, y - y1)


def segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def shade(x, y, connected):
    """Colour (r, g, b, a) of one sample point, painter's order from back to front."""
    body = (43, 47, 54) if connected else (110, 116, 126)
    outline = (245, 247, 250)
    colour = None
    # paper leaving the printer, with printed lines
    paper = rounded_rect(x, y, 10, 3, 24, 16, 1.0)
    if paper <= 1.2:
        colour = outline if paper > 0 else (255, 255, 255)
        if paper <= 0 and any(abs(y - ly) < 0.9 and 12.5 < x < 21.5 for ly in (7, 10.5)):
            colour = (150, 155, 165)
    # printer body
    d = rounded_rect(x, y, 3, 13, 29, 29, 3.0)
    if d <= 1.4:
        colour = outline if d > 0 else body
        slot = rounded_rect(x, y, 9, 17, 23, 19.5, 1.0)
        if slot <= 0:
            colour = (20, 22, 26) if connected else (70, 74, 82)
    # status badge
    bd = math.hypot(x - 27, y - 27) - 8
    if bd <= 1.5:
        colour = outline if bd > 0 else ((34, 170, 76) if connected else (222, 50, 40))
        if bd <= 0:
            if connected:
                mark = min(segment(x, y, 23, 27.5, 26, 30.5), segment(x, y, 26, 30.5, 31.5, 23.5))
            else:
                mark = min(segment(x, y, 23.8, 23.8, 30.2, 30.2), segment(x, y, 30.2, 23.8, 23.8, 30.2))
            if mark <= 1.5:
                colour = (255, 255, 255)
    return colour


def draw(connected):
    px = []
    for py in range(SIZE):
        for qx in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    c = shade(qx + (sx + 0.5) / SS, py + (sy + 0.5) / SS, connected)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 1
            n = SS * SS
            a = acc[3] / n
            if acc[3]:
                px += [round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a * 255)]
            else:
                px += [0, 0, 0, 0]
    return px


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    png(os.path.join(out, "icon_connected.png"), draw(True), SIZE, SIZE)
    png(os.path.join(out, "icon_disconnected.png"), draw(False), SIZE, SIZE)
