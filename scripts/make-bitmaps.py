#!/usr/bin/env python3
"""Draws the control panel's two bitmaps as 24-bit BMP files.

    scripts/make-bitmaps.py [OUTPUT_DIR]   (default: resources/)

logo.bmp     100 x 34   the maker's mark beside the OK button
picture.bmp  486 x 100  the mixer banner across the middle of the panel

Pure Python (no packages): shapes are drawn at four times the size and
averaged down, which smooths their edges. The output is deterministic, so
the committed files change only when this script does.
"""

import math
import os
import struct
import sys

SCALE = 4

# 5 x 7 capitals, digits and a little punctuation; '#' marks a lit cell.
FONT = {
    'A': [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    'B': ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    'C': [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    'D': ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    'E': ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    'F': ["#####", "#....", "#....", "####.", "#....", "#....", "#...."],
    'G': [".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"],
    'H': ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    'I': ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"],
    'J': ["..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."],
    'K': ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
    'L': ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    'M': ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    'N': ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    'O': [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    'P': ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    'Q': [".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"],
    'R': ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    'S': [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    'T': ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    'U': ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    'V': ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    'W': ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"],
    'X': ["#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"],
    'Y': ["#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."],
    'Z': ["#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"],
    '0': [".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."],
    '1': ["..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."],
    '2': [".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"],
    '3': ["####.", "....#", "....#", ".###.", "....#", "....#", "####."],
    '4': ["...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."],
    '5': ["#####", "#....", "####.", "....#", "....#", "#...#", ".###."],
    '6': [".###.", "#....", "#....", "####.", "#...#", "#...#", ".###."],
    '7': ["#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."],
    '8': [".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."],
    '9': [".###.", "#...#", "#...#", ".####", "....#", "....#", ".###."],
    ' ': ["....."] * 7,
    '.': [".....", ".....", ".....", ".....", ".....", ".##..", ".##.."],
    '-': [".....", ".....", ".....", "#####", ".....", ".....", "....."],
    '/': ["....#", "....#", "...#.", "..#..", ".#...", "#....", "#...."],
    '|': ["..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
}


class Canvas:
    """An RGB image drawn at SCALE times its final size."""

    def __init__(self, width, height, colour):
        self.width, self.height = width, height
        self.w, self.h = width * SCALE, height * SCALE
        self.px = [list(colour) for _ in range(self.w * self.h)]

    def _blend(self, x, y, colour, alpha):
        if 0 <= x < self.w and 0 <= y < self.h:
            p = self.px[y * self.w + x]
            for i in range(3):
                p[i] += (colour[i] - p[i]) * alpha

    def gradient(self, top, bottom):
        for y in range(self.h):
            t = y / (self.h - 1)
            c = [top[i] + (bottom[i] - top[i]) * t for i in range(3)]
            for x in range(self.w):
                self.px[y * self.w + x] = list(c)

    def rect(self, x0, y0, x1, y1, colour, alpha=1.0, radius=0.0):
        """Fills [x0, x1) x [y0, y1) in final pixels, corners rounded."""
        s = SCALE
        r = radius * s
        for y in range(int(y0 * s), int(y1 * s)):
            for x in range(int(x0 * s), int(x1 * s)):
                if r > 0:
                    cx = min(max(x + 0.5, x0 * s + r), x1 * s - r)
                    cy = min(max(y + 0.5, y0 * s + r), y1 * s - r)
                    if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 > r * r:
                        continue
                self._blend(x, y, colour, alpha)

    def vgradient_rect(self, x0, y0, x1, y1, top, bottom):
        s = SCALE
        ys = range(int(y0 * s), int(y1 * s))
        for y in ys:
            t = (y - ys.start) / max(1, len(ys) - 1)
            c = [top[i] + (bottom[i] - top[i]) * t for i in range(3)]
            for x in range(int(x0 * s), int(x1 * s)):
                self._blend(x, y, c, 1.0)

    def circle(self, cx, cy, radius, colour, alpha=1.0, ring=0.0):
        """A disc, or with ring > 0 only its outer band of that width."""
        s = SCALE
        for y in range(int((cy - radius) * s), int((cy + radius) * s) + 1):
            for x in range(int((cx - radius) * s), int((cx + radius) * s) + 1):
                d = (((x + 0.5) / s - cx) ** 2 + ((y + 0.5) / s - cy) ** 2) ** 0.5
                if d <= radius and (ring <= 0 or d >= radius - ring):
                    self._blend(x, y, colour, alpha)

    def line(self, points, colour, width, alpha=1.0):
        """A polyline of the given stroke width through (x, y) points."""
        s = SCALE
        half = width * s / 2
        for (ax, ay), (bx, by) in zip(points, points[1:]):
            ax, ay, bx, by = ax * s, ay * s, bx * s, by * s
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy or 1.0
            for y in range(int(min(ay, by) - half), int(max(ay, by) + half) + 1):
                for x in range(int(min(ax, bx) - half), int(max(ax, bx) + half) + 1):
                    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
                    ex, ey = ax + t * dx - x, ay + t * dy - y
                    if ex * ex + ey * ey <= half * half:
                        self._blend(x, y, colour, alpha)

    def text(self, x, y, text, cell, colour, spacing=1.0):
        """Block capitals, each font cell `cell` final pixels square."""
        s = SCALE
        for ch in text:
            glyph = FONT[ch]
            for row, bits in enumerate(glyph):
                for col, bit in enumerate(bits):
                    if bit == '#':
                        for yy in range(int((y + row * cell) * s), int((y + (row + 1) * cell) * s)):
                            for xx in range(int((x + col * cell) * s), int((x + (col + 1) * cell) * s)):
                                self._blend(xx, yy, colour, 1.0)
            x += (5 + spacing) * cell

    @staticmethod
    def text_width(text, cell, spacing=1.0):
        return len(text) * (5 + spacing) * cell - spacing * cell

    def save_bmp(self, path):
        """Averages the canvas down and writes a bottom-up 24-bit BMP."""
        stride = (self.width * 3 + 3) & ~3
        rows = []
        for y in range(self.height - 1, -1, -1):
            row = bytearray()
            for x in range(self.width):
                acc = [0.0, 0.0, 0.0]
                for sy in range(SCALE):
                    base = (y * SCALE + sy) * self.w + x * SCALE
                    for sx in range(SCALE):
                        p = self.px[base + sx]
                        acc[0] += p[0]
                        acc[1] += p[1]
                        acc[2] += p[2]
                n = SCALE * SCALE
                r, g, b = (max(0, min(255, int(round(v / n)))) for v in acc)
                row += bytes((b, g, r))
            row += b"\0" * (stride - len(row))
            rows.append(bytes(row))
        image = b"".join(rows)
        header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(image), 0, 0, 14 + 40)
        info = struct.pack("<IiiHHIIiiII", 40, self.width, self.height, 1, 24, 0,
                           len(image), 2835, 2835, 0, 0)
        with open(path, "wb") as f:
            f.write(header + info + image)


ORANGE = (242, 140, 40)
WHITE = (240, 240, 236)
GREY = (150, 154, 160)
DARK = (28, 30, 34)


def draw_logo():
    c = Canvas(100, 34, (44, 47, 52))
    c.gradient((52, 56, 62), (30, 32, 36))
    c.rect(0, 30, 100, 34, ORANGE)
    # A small fader mark: three slots with their caps at different heights.
    for i, cap in enumerate((9, 15, 6)):
        x = 6 + i * 6
        c.rect(x + 1, 4, x + 2, 26, (90, 94, 100))
        c.rect(x - 0.5, cap, x + 3.5, cap + 4, ORANGE if i == 1 else WHITE, radius=0.8)
    c.text(28, 6, "KELVANE", 1.6, WHITE, spacing=0.8)
    c.text(28, 19.5, "PRO", 1.1, ORANGE, spacing=1.0)
    c.text(28 + Canvas.text_width("PRO ", 1.1), 19.5, "AUDIO", 1.1, GREY, spacing=1.0)
    return c


def draw_picture():
    c = Canvas(486, 100, DARK)
    c.gradient((38, 41, 47), (18, 19, 22))

    # The mixer's top face, seen from above.
    c.rect(10, 10, 232, 92, (58, 62, 69), radius=6)
    c.rect(12, 12, 230, 90, (46, 49, 55), radius=5)
    # Six channel strips: gain knob, level meter, fader.
    for i in range(6):
        x = 24 + i * 26
        c.circle(x + 6, 22, 6.5, (24, 25, 28))
        c.circle(x + 6, 22, 6.5, (110, 114, 122), ring=1.2)
        angle_end = [(x + 6, 22), (x + 6 + 4.5 * ((i % 3) - 1) * 0.7, 22 - 4.2)]
        c.line(angle_end, WHITE, 1.2)
        c.rect(x + 5, 34, x + 7, 84, (18, 18, 20))
        level = [0.8, 0.55, 0.7, 0.35, 0.9, 0.6][i]
        for seg in range(10):
            y = 82 - seg * 5
            lit = seg < level * 10
            colour = (90, 200, 90) if seg < 6 else (235, 200, 60) if seg < 8 else (230, 70, 50)
            c.rect(x + 14, y - 3, x + 18, y, colour if lit else (40, 42, 46))
        cap = 40 + (1 - level) * 30
        c.rect(x + 1, cap, x + 11, cap + 7, (200, 202, 206), radius=1.5)
        c.rect(x + 1, cap + 3, x + 11, cap + 4, (60, 62, 66))
    # Four big pads at the right of the face.
    for j, colour in enumerate((ORANGE, (80, 170, 230), (120, 200, 110), (230, 80, 90))):
        px, py = 184 + (j % 2) * 22, 24 + (j // 2) * 22
        c.rect(px, py, px + 18, py + 18, (30, 31, 35), radius=3)
        c.rect(px + 2, py + 2, px + 16, py + 16, colour, alpha=0.85, radius=2.5)
    c.text(184, 74, "SOUNDS", 1.0, GREY, spacing=0.8)

    # A recorded waveform running from the mixer to the name, drawn as the
    # peak bars of a recorder's track view.
    for k in range(0, 120):
        x = 240 + k * 2
        env = 0.35 + 0.65 * abs(math.sin(k * 0.11) * math.sin(k * 0.043 + 1.0))
        ripple = 0.6 + 0.4 * abs(math.sin(k * 1.7))
        amp = 10 * env * ripple
        c.rect(x, 80 - amp, x + 1.3, 80 + amp, ORANGE, alpha=0.9)

    c.text(246, 16, "KELVANE PRO", 3.0, WHITE, spacing=0.9)
    c.text(247, 44, "USB PODCAST MIXER", 1.4, ORANGE, spacing=1.0)
    c.text(247, 58, "14 IN | 2 OUT | 48 KHZ | 24-BIT", 1.0, GREY, spacing=1.0)
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    draw_logo().save_bmp(os.path.join(out, "logo.bmp"))
    draw_picture().save_bmp(os.path.join(out, "picture.bmp"))


if __name__ == "__main__":
    main()
