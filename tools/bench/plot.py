"""A very small plotting routine for the benchmark report, in Python's standard library only:
an RGB canvas with lines, rectangles and a 5x7 pixel font, written out as a PNG (zlib and
struct). Enough for one chart with log axes, ticks, labels and a legend."""

import math
import struct
import zlib

# 5x7 glyphs, one string of five characters per row; '#' is ink.
FONT = {
    '0': [" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "],
    '1': ["  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    '2': [" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"],
    '3': ["#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "],
    '4': ["   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "],
    '5': ["#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "],
    '6': ["  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "],
    '7': ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
    '8': [" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "],
    '9': [" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "],
    '.': ["     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "],
    ',': ["     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "],
    '%': ["##   ", "##  #", "   # ", "  #  ", " #   ", "#  ##", "   ##"],
    '(': ["   # ", "  #  ", " #   ", " #   ", " #   ", "  #  ", "   # "],
    ')': [" #   ", "  #  ", "   # ", "   # ", "   # ", "  #  ", " #   "],
    '-': ["     ", "     ", "     ", "#####", "     ", "     ", "     "],
    '/': ["     ", "    #", "   # ", "  #  ", " #   ", "#    ", "     "],
    ':': ["     ", " ##  ", " ##  ", "     ", " ##  ", " ##  ", "     "],
    ' ': ["     "] * 7,
    'a': ["     ", "     ", " ### ", "    #", " ####", "#   #", " ####"],
    'b': ["#    ", "#    ", "# ## ", "##  #", "#   #", "#   #", "#### "],
    'c': ["     ", "     ", " ### ", "#    ", "#    ", "#   #", " ### "],
    'd': ["    #", "    #", " ## #", "#  ##", "#   #", "#   #", " ####"],
    'e': ["     ", "     ", " ### ", "#   #", "#####", "#    ", " ### "],
    'f': ["  ## ", " #  #", " #   ", "###  ", " #   ", " #   ", " #   "],
    'g': ["     ", " ####", "#   #", "#   #", " ####", "    #", " ### "],
    'h': ["#    ", "#    ", "# ## ", "##  #", "#   #", "#   #", "#   #"],
    'i': ["  #  ", "     ", " ##  ", "  #  ", "  #  ", "  #  ", " ### "],
    'j': ["   # ", "     ", "  ## ", "   # ", "   # ", "#  # ", " ##  "],
    'k': ["#    ", "#    ", "#  # ", "# #  ", "##   ", "# #  ", "#  # "],
    'l': [" ##  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    'm': ["     ", "     ", "## # ", "# # #", "# # #", "#   #", "#   #"],
    'n': ["     ", "     ", "# ## ", "##  #", "#   #", "#   #", "#   #"],
    'o': ["     ", "     ", " ### ", "#   #", "#   #", "#   #", " ### "],
    'p': ["     ", "     ", "#### ", "#   #", "#### ", "#    ", "#    "],
    'q': ["     ", "     ", " ## #", "#  ##", " ####", "    #", "    #"],
    'r': ["     ", "     ", "# ## ", "##  #", "#    ", "#    ", "#    "],
    's': ["     ", "     ", " ### ", "#    ", " ### ", "    #", "#### "],
    't': [" #   ", " #   ", "###  ", " #   ", " #   ", " #  #", "  ## "],
    'u': ["     ", "     ", "#   #", "#   #", "#   #", "#  ##", " ## #"],
    'v': ["     ", "     ", "#   #", "#   #", "#   #", " # # ", "  #  "],
    'w': ["     ", "     ", "#   #", "#   #", "# # #", "# # #", " # # "],
    'x': ["     ", "     ", "#   #", " # # ", "  #  ", " # # ", "#   #"],
    'y': ["     ", "     ", "#   #", "#   #", " ####", "    #", " ### "],
    'z': ["     ", "     ", "#####", "   # ", "  #  ", " #   ", "#####"],
}


class Canvas:
    def __init__(self, width, height, background=(255, 255, 255)):
        self.width = width
        self.height = height
        self.pixels = bytearray(bytes(background) * (width * height))

    def dot(self, x, y, colour):
        x, y = int(round(x)), int(round(y))
        if 0 <= x < self.width and 0 <= y < self.height:
            i = 3 * (y * self.width + x)
            self.pixels[i:i + 3] = bytes(colour)

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(int(y0), int(y1) + 1):
            for x in range(int(x0), int(x1) + 1):
                self.dot(x, y, colour)

    def line(self, x0, y0, x1, y1, colour, width=1):
        steps = int(max(abs(x1 - x0), abs(y1 - y0))) + 1
        half = width // 2
        for s in range(steps + 1):
            t = s / steps
            x = x0 + (x1 - x0) * t
            y = y0 + (y1 - y0) * t
            for dx in range(-half, width - half):
                for dy in range(-half, width - half):
                    self.dot(x + dx, y + dy, colour)

    def dashed(self, x0, y0, x1, y1, colour, dash=4):
        length = max(abs(x1 - x0), abs(y1 - y0))
        steps = int(length) + 1
        for s in range(steps + 1):
            if (s // dash) % 2 == 0:
                t = s / steps
                self.dot(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, colour)

    def text(self, x, y, text, colour=(0, 0, 0), scale=2):
        """Top-left at (x, y); unknown characters are left blank."""
        for k, ch in enumerate(text.lower()):
            glyph = FONT.get(ch, FONT[' '])
            for row, bits in enumerate(glyph):
                for col, bit in enumerate(bits):
                    if bit == '#':
                        self.rect(x + (k * 6 + col) * scale, y + row * scale,
                                  x + (k * 6 + col) * scale + scale - 1,
                                  y + row * scale + scale - 1, colour)

    @staticmethod
    def text_width(text, scale=2):
        return len(text) * 6 * scale - scale

    def png(self):
        raw = b''.join(b'\x00' + bytes(self.pixels[3 * y * self.width:3 * (y + 1) * self.width])
                       for y in range(self.height))

        def chunk(tag, data):
            return (struct.pack('>I', len(data)) + tag + data +
                    struct.pack('>I', zlib.crc32(tag + data) & 0xFFFFFFFF))

        header = struct.pack('>IIBBBBB', self.width, self.height, 8, 2, 0, 0, 0)
        return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) +
                chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def tail_x(percentile):
    """Percentiles on a scale that gives the tail room: 90 -> 1, 99 -> 2, 99.9 -> 3."""
    return -math.log10(max(1e-6, 1.0 - percentile / 100.0))


def latency_chart(series, title, width=960, height=560):
    """series: list of (label, colour, [(percentile, latency_us), ...]). Latency on a log axis
    against percentiles on the tail scale. Returns PNG bytes."""
    c = Canvas(width, height)
    left, right, top, bottom = 110, width - 30, 80, height - 80
    x_lo, x_hi = 0.0, tail_x(99.9)
    values = [v for _, _, pts in series for _, v in pts if v > 0]
    lo = 10 ** math.floor(math.log10(min(values))) if values else 1
    hi = 10 ** math.ceil(math.log10(max(values))) if values else 10
    if hi <= lo:
        hi = lo * 10

    def px(p):
        return left + (tail_x(p) - x_lo) / (x_hi - x_lo) * (right - left)

    def py(v):
        v = max(v, lo)
        return bottom - (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo)) * (
            bottom - top)

    grid = (215, 215, 215)
    ink = (40, 40, 40)
    # Grid and ticks.
    decade = lo
    while decade <= hi * 1.0001:
        for m in (1, 2, 5):
            v = decade * m
            if lo <= v <= hi:
                y = py(v)
                c.dashed(left, y, right, y, grid)
                label = ('%g' % v)
                c.text(left - 10 - Canvas.text_width(label), y - 7, label, ink)
        decade *= 10
    for p in (0, 50, 90, 99, 99.9):
        x = px(p)
        c.dashed(x, top, x, bottom, grid)
        label = '%g' % p
        c.text(x - Canvas.text_width(label) / 2, bottom + 10, label, ink)
    c.line(left, bottom, right, bottom, ink)
    c.line(left, top, left, bottom, ink)
    # Curves.
    for _, colour, pts in series:
        pts = sorted(pts)
        for (p0, v0), (p1, v1) in zip(pts, pts[1:]):
            c.line(px(p0), py(v0), px(p1), py(v1), colour, width=3)
    # Labels and legend.
    c.text(left, 14, title, ink)
    c.text((left + right) / 2 - Canvas.text_width('percentile') / 2, bottom + 40, 'percentile',
           ink)
    c.text(10, top - 28, 'latency (us)', ink)
    ly = top + 10
    for label, colour, _ in series:
        c.rect(left + 20, ly + 4, left + 50, ly + 9, colour)
        c.text(left + 60, ly, label, ink)
        ly += 24
    return c.png()
