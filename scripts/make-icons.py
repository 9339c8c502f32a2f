#!/usr/bin/env python3
"""Draws the home-screen icons (web/icon-192.png, icon-512.png, icon-maskable-512.png): a moss-green
field with a pale leaf. Run again only when the picture changes; the PNGs are kept in the tree."""
import math
import os
import struct
import zlib

GREEN = (47, 111, 79)
LEAF = (226, 240, 214)


def png(size, pixels):
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in pixels)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw(size, maskable):
    # The leaf fits the central 60 % (the maskable safe zone is a circle of 80 %).
    scale = 0.30 if maskable else 0.36
    corner = 0 if maskable else size * 0.22
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            # Rounded square (or full bleed for the maskable one), a little supersampled.
            inside = 0
            leaf = 0
            for sy in (0.25, 0.75):
                for sx in (0.25, 0.75):
                    px, py = x + sx, y + sy
                    dx = max(corner - px, 0, px - (size - corner))
                    dy = max(corner - py, 0, py - (size - corner))
                    if corner == 0 or dx * dx + dy * dy <= corner * corner:
                        inside += 1
                    # The leaf: the overlap of two circles, turned 45 degrees.
                    u = (px - size / 2) / (size * scale)
                    v = (py - size / 2) / (size * scale)
                    a, b = (u + v) / math.sqrt(2), (v - u) / math.sqrt(2)
                    if (a - 0.55) ** 2 + b ** 2 <= 1.0 and (a + 0.55) ** 2 + b ** 2 <= 1.0:
                        leaf += 1
            colour = tuple(round((LEAF[i] * leaf + GREEN[i] * (4 - leaf)) / 4) for i in range(3))
            row.append(colour + (round(255 * inside / 4),))
        rows.append(row)
    return png(size, rows)


web = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "web")
for name, size, maskable in (("icon-192.png", 192, False), ("icon-512.png", 512, False),
                             ("icon-maskable-512.png", 512, True), ("apple-touch-icon.png", 180, True)):
    with open(os.path.join(web, name), "wb") as f:
        f.write(draw(size, maskable))
