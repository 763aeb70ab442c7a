#!/usr/bin/env python3
"""Draws resources/icons/appicon.png: a white microphone on a rounded teal square.

Plain Python (zlib and struct only), so the icon can be re-made anywhere:
    python3 scripts/make-appicon.py [output.png]
"""
import math
import struct
import sys
import zlib

SIZE = 128
SS = 4  # samples per pixel side, for smooth edges

BG = (20, 122, 138)
FG = (255, 255, 255)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def microphone(x, y):
    # Capsule
    if rounded_rect(x, y, 48, 20, 80, 78, 16):
        return True
    # Stand: a U-shaped ring below the capsule
    cx, cy = 64, 60
    d = math.hypot(x - cx, y - cy)
    if y >= cy and 26 <= d <= 32:
        return True
    if 32 <= abs(x - cx) + 6 <= 38 and 50 <= y <= 60:
        return True
    # Post and base
    if 61 <= x <= 67 and 92 <= y <= 104:
        return True
    if rounded_rect(x, y, 44, 102, 84, 109, 3):
        return True
    return False


def pixel(px, py):
    bg = fg = 0
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if rounded_rect(x, y, 4, 4, 124, 124, 26):
                bg += 1
                if microphone(x, y):
                    fg += 1
    n = SS * SS
    if bg == 0:
        return (0, 0, 0, 0)
    t = fg / bg
    rgb = tuple(round(BG[i] * (1 - t) + FG[i] * t) for i in range(3))
    return rgb + (round(255 * bg / n),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "resources/icons/appicon.png"
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
