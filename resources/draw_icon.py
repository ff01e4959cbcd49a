#!/usr/bin/env python3
"""Draws the launcher's icon: resources/icon.png (256 x 256 RGBA) and resources/icon.ico (the
Windows icon group: 256 as PNG, 128, 64, 48, 32 and 16 as 32-bit bitmaps). Standard library only;
run it again after changing the artwork and commit both files."""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 4  # per axis, for anti-aliasing

# The emblem: a gold V inside a gold ring on a rounded night-blue tile.
V_SHAPE = [(0.25, 0.27), (0.385, 0.27), (0.5, 0.60), (0.615, 0.27), (0.75, 0.27),
           (0.555, 0.77), (0.445, 0.77)]


def inside_polygon(x, y, points):
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def inside_rounded_square(x, y, margin=0.04, radius=0.2):
    lo, hi = margin + radius, 1 - margin - radius
    dx = max(lo - x, 0, x - hi)
    dy = max(lo - y, 0, y - hi)
    if x < margin or x > 1 - margin or y < margin or y > 1 - margin:
        return False
    return dx * dx + dy * dy <= radius * radius


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def over(dst, src):
    sa = src[3]
    da = dst[3]
    out_a = sa + da * (1 - sa)
    if out_a == 0:
        return (0, 0, 0, 0)
    rgb = [(src[i] * sa + dst[i] * da * (1 - sa)) / out_a for i in range(3)]
    return (rgb[0], rgb[1], rgb[2], out_a)


def sample(x, y):
    colour = (0.0, 0.0, 0.0, 0.0)
    if inside_rounded_square(x, y):
        colour = mix((0.11, 0.31, 0.42, 1.0), (0.04, 0.10, 0.16, 1.0), y)
        # soft light from the upper left
        glow = max(0.0, 1 - math.hypot(x - 0.3, y - 0.25) / 0.6) * 0.18
        colour = over(colour, (0.55, 0.80, 0.95, glow))
        r = math.hypot(x - 0.5, y - 0.5)
        if 0.345 <= r <= 0.375:
            colour = over(colour, (0.85, 0.64, 0.26, 0.95))
        if inside_polygon(x, y, V_SHAPE):
            colour = over(colour, mix((0.98, 0.84, 0.48, 1.0), (0.78, 0.52, 0.16, 1.0),
                                      (y - 0.27) / 0.5))
    return colour


def render(size):
    rows = []
    n = SAMPLES
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    c = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            a = acc[3] / (n * n)
            rgb = [acc[i] / acc[3] if acc[3] else 0 for i in range(3)]
            row += bytes([round(rgb[0] * 255), round(rgb[1] * 255), round(rgb[2] * 255),
                          round(a * 255)])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib(rows, size):
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes([b, g, r, a])
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + bytes(pixels) + mask


def main():
    images = []
    for size in (256, 128, 64, 48, 32, 16):
        rows = render(size)
        if size == 256:
            data = png(rows, size)
            with open(os.path.join(HERE, "icon.png"), "wb") as f:
                f.write(data)
        else:
            data = dib(rows, size)
        images.append((size, data))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size == 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    with open(os.path.join(HERE, "icon.ico"), "wb") as f:
        f.write(directory + body)


if __name__ == "__main__":
    main()
