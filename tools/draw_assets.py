#!/usr/bin/env python3
"""Draws Halvenor's pictures: the boot-page logo, the bundle icons and the menu-bar icon.

Run from anywhere: `python3 tools/draw_assets.py`. It writes, relative to the repository root:

  assets/logo.png          192 x 192 RGB, no alpha, 72 dpi: the full-bleed logo of the boot page
  assets/tray-icon.png     44 x 44 RGBA template glyph for the menu bar (black on transparent)
  icons/32x32.png          rounded-square application icon (also the default window icon)
  icons/128x128.png        the same at 128 x 128
  icons/128x128@2x.png     the same at 256 x 256
  icons/icon.icns          macOS icon family (PNG members from 16 to 512 pixels)
  icons/icon.ico           Windows icon directory (PNG members from 16 to 256 pixels)

Only the standard library is used (zlib and struct write the PNG files), so the pictures can be
redrawn on any machine with Python 3 with the same pixels (the compressed bytes may differ with
the zlib version). Shapes are described by signed distances and covered analytically, which
gives smooth edges without supersampling.
"""

import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Gradient stops from the top-right corner (0) to the bottom-left corner (1).
GRADIENT = [
    (0.00, (124, 58, 237)),   # violet
    (0.38, (236, 72, 153)),   # pink
    (0.66, (249, 115, 98)),   # coral
    (1.00, (251, 191, 36)),   # warm yellow
]

# 72 dots per inch expressed in pixels per metre, as the pHYs chunk wants it.
PIXELS_PER_METRE_72_DPI = 2835


# ---- PNG writing ------------------------------------------------------------------------

def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filter_rows(rows, bpp):
    """Chooses for each row the filter with the smallest sum of absolute residuals, the usual
    heuristic that keeps gradients small after deflate."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        candidates = []
        n = len(row)
        none = bytes(row)
        sub = bytes((row[i] - (row[i - bpp] if i >= bpp else 0)) & 0xFF for i in range(n))
        up = bytes((row[i] - prev[i]) & 0xFF for i in range(n))
        avg = bytes((row[i] - (((row[i - bpp] if i >= bpp else 0) + prev[i]) >> 1)) & 0xFF for i in range(n))
        paeth = bytes(
            (row[i] - _paeth(row[i - bpp] if i >= bpp else 0, prev[i], prev[i - bpp] if i >= bpp else 0)) & 0xFF
            for i in range(n))
        for kind, data in enumerate((none, sub, up, avg, paeth)):
            cost = sum(v if v < 128 else 256 - v for v in data)
            candidates.append((cost, kind, data))
        _, kind, data = min(candidates, key=lambda c: (c[0], c[1]))
        out.append(kind)
        out += data
        prev = row
    return bytes(out)


def png_bytes(width, height, pixels, channels, dpi_chunk=True):
    """`pixels` is a flat list of 8-bit samples, `channels` 3 (RGB) or 4 (RGBA)."""
    colour_type = 2 if channels == 3 else 6
    stride = width * channels
    rows = [bytes(pixels[y * stride:(y + 1) * stride]) for y in range(height)]
    data = _filter_rows(rows, channels)
    out = b"\x89PNG\r\n\x1a\n"
    out += _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    if dpi_chunk:
        out += _chunk(b"pHYs", struct.pack(">IIB", PIXELS_PER_METRE_72_DPI, PIXELS_PER_METRE_72_DPI, 1))
    out += _chunk(b"IDAT", zlib.compress(data, 9))
    out += _chunk(b"IEND", b"")
    return out


# ---- Shapes -----------------------------------------------------------------------------

def coverage(distance):
    """Fraction of a pixel inside a shape whose signed distance at the pixel centre is given."""
    return min(1.0, max(0.0, 0.5 - distance))


def sd_segment(px, py, ax, ay, bx, by, radius):
    """Signed distance to a capsule: the segment a-b thickened to `radius`, round at both ends."""
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - radius


def sd_rounded_square(px, py, size, radius):
    half = size / 2.0
    qx = abs(px - half) - (half - radius)
    qy = abs(py - half) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def gradient_at(x, y, size):
    """Colour of the diagonal gradient at pixel (x, y) of a square of `size` pixels."""
    t = ((size - 1 - x) + y) / (2.0 * (size - 1))
    for (t0, c0), (t1, c1) in zip(GRADIENT, GRADIENT[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(c0[i] + (c1[i] - c0[i]) * f for i in range(3))
    return GRADIENT[-1][1]


def sun_distance(px, py, cx, cy, scale):
    """Signed distance to the sun: a ring with eight short rounded rays. `scale` is the logo's
    width in pixels; the proportions are the same at every size."""
    ring_mid = 0.125 * scale
    ring_half = 0.032 * scale
    ray_inner = 0.215 * scale
    ray_outer = 0.285 * scale
    ray_radius = 0.030 * scale
    d = abs(math.hypot(px - cx, py - cy) - ring_mid) - ring_half
    for k in range(8):
        a = k * math.pi / 4.0
        ca, sa = math.cos(a), math.sin(a)
        d = min(d, sd_segment(px, py, cx + ca * ray_inner, cy + sa * ray_inner,
                              cx + ca * ray_outer, cy + sa * ray_outer, ray_radius))
    return d


def draw_logo(size):
    """Full-bleed square, RGB."""
    pixels = []
    c = size / 2.0
    for y in range(size):
        for x in range(size):
            r, g, b = gradient_at(x, y, size)
            w = coverage(sun_distance(x + 0.5, y + 0.5, c, c, size))
            pixels += [round(r + (255 - r) * w), round(g + (255 - g) * w), round(b + (255 - b) * w)]
    return png_bytes(size, size, pixels, 3)


def draw_icon(size):
    """Rounded square with transparent corners and a softened edge, RGBA with straight alpha.
    Small sizes get a slightly heavier sun so that it still reads at 16 and 32 pixels."""
    pixels = []
    c = size / 2.0
    corner = 0.225 * size
    sun_scale = size * (1.0 if size >= 64 else 1.12)
    for y in range(size):
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            # A 1.5-pixel ramp instead of the usual one pixel softens the outer edge a little.
            alpha = min(1.0, max(0.0, (0.75 - sd_rounded_square(px, py, size, corner)) / 1.5))
            r, g, b = gradient_at(x, y, size)
            w = coverage(sun_distance(px, py, c, c, sun_scale))
            if alpha == 0.0:
                pixels += [0, 0, 0, 0]
                continue
            pixels += [round(r + (255 - r) * w), round(g + (255 - g) * w), round(b + (255 - b) * w),
                       round(alpha * 255)]
    return png_bytes(size, size, pixels, 4)


def draw_tray_icon(size=44):
    """Template glyph: black sun with rays rising over a short horizon line, transparent
    background. Only alpha carries the shape; the system recolours template images."""
    pixels = []
    cx, horizon = size / 2.0, size * 0.72
    line_half = size * 0.34
    stroke = size * 0.05
    gap = stroke * 2.4
    # The sun's centre sits a little above the line so that a thin gap separates the two.
    cy = horizon - gap
    sun_r = size * 0.17
    ray_stroke = size * 0.036
    for y in range(size):
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            disc = math.hypot(px - cx, py - cy) - sun_r
            d = max(disc, py - cy)
            d = min(d, sd_segment(px, py, cx - line_half, horizon, cx + line_half, horizon, stroke))
            for k in range(5):
                a = -math.pi * (5 - k) / 6.0  # from 30 degrees above the left horizon to the right
                ca, sa = math.cos(a), math.sin(a)
                r0, r1 = sun_r + size * 0.10, sun_r + size * 0.21
                d = min(d, sd_segment(px, py, cx + ca * r0, cy + sa * r0, cx + ca * r1, cy + sa * r1,
                                      ray_stroke))
            pixels += [0, 0, 0, round(coverage(d) * 255)]
    return png_bytes(size, size, pixels, 4, dpi_chunk=False)


# ---- Icon containers ----------------------------------------------------------------------

def icns_bytes(members):
    """`members` is a list of (type code, PNG bytes); every modern icns member may hold PNG."""
    body = b"".join(code + struct.pack(">I", len(data) + 8) + data for code, data in members)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico_bytes(members):
    """`members` is a list of (size, PNG bytes); a size of 256 is written as 0, as ICO wants."""
    header = struct.pack("<HHH", 0, 1, len(members))
    offset = len(header) + 16 * len(members)
    entries, blobs = b"", b""
    for size, data in members:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


def write(relative, data):
    path = os.path.join(ROOT, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{relative}: {len(data)} bytes")


def main():
    write("assets/logo.png", draw_logo(192))
    write("assets/tray-icon.png", draw_tray_icon(44))
    icons = {size: draw_icon(size) for size in (16, 24, 32, 48, 64, 128, 256, 512)}
    write("icons/32x32.png", icons[32])
    write("icons/128x128.png", icons[128])
    write("icons/128x128@2x.png", icons[256])
    write("icons/icon.icns", icns_bytes([
        (b"icp4", icons[16]), (b"icp5", icons[32]), (b"icp6", icons[64]), (b"ic07", icons[128]),
        (b"ic08", icons[256]), (b"ic09", icons[512]),
        (b"ic11", icons[32]), (b"ic12", icons[64]), (b"ic13", icons[256]), (b"ic14", icons[512]),
    ]))
    write("icons/icon.ico", ico_bytes([(s, icons[s]) for s in (16, 24, 32, 48, 64, 256)]))


if __name__ == "__main__":
    main()
