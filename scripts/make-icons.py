#!/usr/bin/env python3
"""Draws the desktop icons into assets/static/images: a sound-level ring with a pulse line.

favicon.png is the coloured 32x32 icon of the web UI and the Windows tray; favicon_mac.png is
the 22x22 black-on-transparent form that a macOS menu bar tints itself.
Run it again only when the drawing changes; its output is committed.
"""
import math
import pathlib
import struct
import zlib


def png(width, height, pixel):
    rows = b"".join(
        b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def coverage(size, x, y):
    """How much of the pixel the ring and the pulse cover, from 4x4 samples."""
    hits = 0
    centre = size / 2
    outer, inner = size * 0.47, size * 0.36
    for sy in range(4):
        for sx in range(4):
            px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
            r = math.hypot(px - centre, py - centre)
            pulse = centre + math.sin((px / size) * 2 * math.pi * 2) * size * 0.16
            on_ring = inner <= r <= outer
            on_pulse = r < inner - size * 0.05 and abs(py - pulse) < size * 0.06
            hits += on_ring or on_pulse
    return hits / 16


def coloured(x, y):
    a = coverage(32, x, y)
    return (0x1f, 0x6f, 0xb4, round(a * 255))


def template(x, y):
    return (0, 0, 0, round(coverage(22, x, y) * 255))


folder = pathlib.Path(__file__).resolve().parent.parent / "assets" / "static" / "images"
folder.mkdir(parents=True, exist_ok=True)
(folder / "favicon.png").write_bytes(png(32, 32, coloured))
(folder / "favicon_mac.png").write_bytes(png(22, 22, template))
