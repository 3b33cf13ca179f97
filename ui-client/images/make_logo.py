#!/usr/bin/python3
"""Draws the eidKdUIClient logo and writes it as a 32 x 32, 32-bit ICO file.

The logo is an identity card in the national blue with a gold chip and the
contactless symbol (three arcs) on its right half. Shapes are sampled 8 x 8
times per pixel for smooth edges. The file has one image: a 40-byte bitmap
header, 32 x 32 BGRA pixels bottom-up and a 1-bit AND mask, 4286 bytes in all.

    make_logo.py [OUTPUT]      (default: logo.ico beside this script)
"""

import math
import os
import struct
import sys

SIZE = 32
SUB = 8  # samples per pixel along each axis

# Colours (r, g, b).
CARD_TOP = (40, 96, 186)
CARD_BOTTOM = (18, 52, 120)
CARD_EDGE = (10, 32, 80)
CHIP_LIGHT = (250, 214, 110)
CHIP_DARK = (196, 140, 40)
CHIP_LINE = (120, 80, 20)
WAVE = (255, 255, 255)
SHADOW = (0, 0, 0)

# Card geometry (pixel units; pixel centres at i + 0.5).
CARD = (0.5, 5.5, 31.5, 26.5)  # x0, y0, x1, y1
CARD_RADIUS = 3.0
CHIP = (4.5, 11.0, 13.0, 19.5)
CHIP_RADIUS = 1.5
WAVE_CENTRE = (15.5, 16.0)
WAVE_RADII = (4.0, 7.5, 11.0)
WAVE_WIDTH = 1.7
WAVE_HALF_ANGLE = math.radians(42)


def in_round_rect(x, y, rect, r):
    x0, y0, x1, y1 = rect
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_wave(x, y):
    dx, dy = x - WAVE_CENTRE[0], y - WAVE_CENTRE[1]
    if dx <= 0 or abs(math.atan2(dy, dx)) > WAVE_HALF_ANGLE:
        return False
    d = math.hypot(dx, dy)
    return any(abs(d - r) <= WAVE_WIDTH / 2 for r in WAVE_RADII)


def on_chip_line(x, y):
    x0, y0, x1, y1 = CHIP
    midx = (x0 + x1) / 2
    thirds = (y0 + (y1 - y0) / 3, y0 + 2 * (y1 - y0) / 3)
    if abs(x - midx) <= 0.35 and y0 + 1.5 <= y <= y1 - 1.5:
        return True
    return any(abs(y - t) <= 0.35 for t in thirds) and (x < midx - 1.2 or x > midx + 1.2)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def sample(x, y):
    """Colour and opacity of one sample point."""
    x0, y0, x1, y1 = CARD
    if in_round_rect(x, y, CARD, CARD_RADIUS):
        inner = (x0 + 0.9, y0 + 0.9, x1 - 0.9, y1 - 0.9)
        if not in_round_rect(x, y, inner, CARD_RADIUS - 0.9):
            return CARD_EDGE, 1.0
        if in_round_rect(x, y, CHIP, CHIP_RADIUS):
            if on_chip_line(x, y):
                return CHIP_LINE, 1.0
            t = (y - CHIP[1]) / (CHIP[3] - CHIP[1])
            return mix(CHIP_LIGHT, CHIP_DARK, t), 1.0
        if on_wave(x, y):
            return WAVE, 1.0
        t = (y - y0) / (y1 - y0)
        return mix(CARD_TOP, CARD_BOTTOM, t), 1.0
    # Soft shadow below and to the right of the card.
    if in_round_rect(x - 0.8, y - 1.2, CARD, CARD_RADIUS):
        return SHADOW, 0.35
    return (0, 0, 0), 0.0


def render():
    """Rows top to bottom of (r, g, b, a) tuples, premultiplication undone."""
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0]
            alpha = 0.0
            for sy in range(SUB):
                for sx in range(SUB):
                    c, a = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    alpha += a
                    for i in range(3):
                        acc[i] += c[i] * a
            n = SUB * SUB
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(round(acc[i] / alpha)) for i in range(3))
                           + (int(round(255 * alpha / n)),))
        rows.append(row)
    return rows


def ico_bytes(rows):
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask = bytearray()
    for row in reversed(rows):
        bits = 0
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits |= 1 << (31 - x)
        mask += struct.pack(">I", bits)  # 32 pixels = 4 bytes, no padding
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return icondir + entry + image


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "logo.ico")
    data = ico_bytes(render())
    assert len(data) == 4286, len(data)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
