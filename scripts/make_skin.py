#!/usr/bin/env python3
"""Draws the launcher's default skin "skin_pelora": the style file
tessarin.style, the background bg.bmp and the ten button bitmaps (24-bit
Windows bitmaps)."""
import argparse
import os
import re
import struct
import sys

# Where every control goes (pixels in the 500 x 500 window).
LAYOUT = {
    "minimize": (436, 10, 24, 24),
    "close": (466, 10, 24, 24),
    "notice": (20, 52, 460, 250),
    "frame": (20, 314, 460, 64),
    "text": (26, 319, 448, 54),
    "progressbar": (20, 390, 460, 14),
    "startgame": (20, 420, 200, 60),
    "register": (232, 428, 120, 44),
    "cancel": (360, 428, 120, 44),
}

BG_TOP = (13, 15, 23)
BG_BOTTOM = (27, 31, 45)
AMBER = (250, 152, 9)
AMBER_LIGHT = (255, 204, 90)
TEXT = (228, 230, 236)
MUTED = (120, 128, 150)

# A 5 x 7 pixel font for the few letters the skin writes.
FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "G": ["01111", "10000", "10000", "10011", "10001", "10001", "01111"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "-": ["00000", "00000", "00000", "11111", "00000", "00000", "00000"],
    " ": ["00000"] * 7,
}


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


class Canvas:
    def __init__(self, w, h, colour=(0, 0, 0)):
        self.w, self.h = w, h
        self.px = [list(colour) for _ in range(w * h)]

    def set(self, x, y, c, alpha=1.0):
        if 0 <= x < self.w and 0 <= y < self.h:
            p = self.px[y * self.w + x]
            if alpha >= 1.0:
                p[0], p[1], p[2] = c
            else:
                for i in range(3):
                    p[i] = int(round(p[i] + (c[i] - p[i]) * alpha))

    def rect(self, x, y, w, h, c, alpha=1.0):
        for yy in range(y, y + h):
            for xx in range(x, x + w):
                self.set(xx, yy, c, alpha)

    def vgradient(self, x, y, w, h, top, bottom):
        for yy in range(h):
            c = mix(top, bottom, yy / max(1, h - 1))
            for xx in range(w):
                self.set(x + xx, y + yy, c)

    def outline(self, x, y, w, h, c, alpha=1.0):
        for xx in range(x, x + w):
            self.set(xx, y, c, alpha)
            self.set(xx, y + h - 1, c, alpha)
        for yy in range(y + 1, y + h - 1):
            self.set(x, yy, c, alpha)
            self.set(x + w - 1, yy, c, alpha)

    def text(self, x, y, s, c, scale=1, spacing=1):
        for ch in s:
            glyph = FONT[ch]
            for gy, row in enumerate(glyph):
                for gx, bit in enumerate(row):
                    if bit == "1":
                        self.rect(x + gx * scale, y + gy * scale, scale, scale, c)
            x += (5 + spacing) * scale

    def save_bmp(self, path):
        row = self.w * 3
        pad = (4 - row % 4) % 4
        size = 54 + (row + pad) * self.h
        out = bytearray()
        out += b"BM" + struct.pack("<IHHI", size, 0, 0, 54)
        out += struct.pack("<IiiHHIIiiII", 40, self.w, self.h, 1, 24, 0, (row + pad) * self.h, 2835, 2835, 0, 0)
        for y in range(self.h - 1, -1, -1):
            for x in range(self.w):
                r, g, b = self.px[y * self.w + x]
                out += bytes((b, g, r))
            out += b"\0" * pad
        with open(path, "wb") as f:
            f.write(out)


def text_width(s, scale=1, spacing=1):
    return len(s) * (5 + spacing) * scale - spacing * scale


def background():
    c = Canvas(500, 500)
    c.vgradient(0, 0, 500, 500, BG_TOP, BG_BOTTOM)
    # Title band with an amber rule beneath it.
    c.vgradient(0, 0, 500, 44, (22, 25, 37), (16, 18, 28))
    c.rect(0, 44, 500, 2, AMBER)
    c.text(20, 15, "DROVIK-PELORA", AMBER_LIGHT, scale=2)
    # Panels behind the notice page and the status text.
    for name in ("notice", "frame"):
        x, y, w, h = LAYOUT[name]
        c.rect(x - 4, y - 4, w + 8, h + 8, (8, 9, 14))
        c.outline(x - 4, y - 4, w + 8, h + 8, (60, 66, 90))
    x, y, w, h = LAYOUT["notice"]
    c.vgradient(x, y, w, h, (30, 34, 50), (20, 23, 34))
    c.text(x + (w - text_width("NOTICE", 3)) // 2, y + h // 2 - 10, "NOTICE", MUTED, scale=3)
    # A groove for the progress bar.
    x, y, w, h = LAYOUT["progressbar"]
    c.rect(x - 2, y - 2, w + 4, h + 4, (6, 6, 9))
    c.outline(x - 2, y - 2, w + 4, h + 4, (60, 66, 90))
    # A thin rule over the buttons.
    c.rect(20, 412, 460, 1, (44, 49, 68))
    return c


def rounded_button(w, h, label, hover, scale, accent):
    c = Canvas(w, h, BG_BOTTOM)
    top, bottom = ((70, 58, 30), (40, 33, 18)) if accent else ((48, 54, 76), (30, 34, 50))
    if hover:
        top, bottom = mix(top, AMBER, 0.35), mix(bottom, AMBER, 0.25)
    c.vgradient(1, 1, w - 2, h - 2, top, bottom)
    border = AMBER_LIGHT if hover else (AMBER if accent else (90, 98, 130))
    c.outline(0, 0, w, h, border)
    if hover:
        c.outline(1, 1, w - 2, h - 2, AMBER, 0.6)
    # Cut the corners for a rounded look.
    for (x, y) in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)):
        c.set(x, y, BG_BOTTOM)
    colour = (255, 255, 255) if hover else TEXT
    c.text((w - text_width(label, scale)) // 2, (h - 7 * scale) // 2, label, colour, scale=scale)
    return c


def glyph_button(w, h, kind, hover):
    c = Canvas(w, h, (16, 18, 28))
    fill = (150, 40, 30) if (hover and kind == "close") else ((60, 66, 90) if hover else (30, 34, 50))
    c.rect(1, 1, w - 2, h - 2, fill)
    c.outline(0, 0, w, h, AMBER_LIGHT if hover else (90, 98, 130))
    mark = (255, 255, 255) if hover else TEXT
    if kind == "minimize":
        c.rect(7, h - 9, w - 14, 2, mark)
    else:
        for i in range(w - 14):
            for t in (0, 1):
                c.set(7 + i + t, 7 + i, mark)
                c.set(w - 8 - i - t, 7 + i, mark)
    return c


def version():
    """The full build's version, from its version record."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "version_record.h")
    try:
        with open(header, encoding="utf-8") as f:
            m = re.search(r'PELORA_VERSION_RECORD\("([^"]*)", "[^"]*", "([^"]*)"', f.read())
        if m:
            return f"{m.group(1)}) {m.group(2)}"
    except OSError:
        pass
    return "PeloraOnline) unknown"


class Formatter(argparse.HelpFormatter):
    """Help in the layout of the project's other tools: "Usage: ..." first."""

    def add_usage(self, usage, actions, groups, prefix=None):
        super().add_usage(usage, actions, groups, prefix="Usage: " if prefix is None else prefix)


class Parser(argparse.ArgumentParser):
    """Usage errors in the wording of the project's other tools, exit status 2."""

    def error(self, message):
        m = re.match(r"unrecognized arguments: (\S+)", message)
        if m:
            arg = m.group(1)
            message = f"unknown option '{arg}'" if arg.startswith("-") else f"extra operand '{arg}'"
        self.exit(2, f"{self.prog}: {message}; try '{self.prog} --help'\n")


def main():
    parser = Parser(
        prog="make_skin.py", add_help=False, formatter_class=Formatter,
        description="Draws the launcher's default skin: tessarin.style, bg.bmp and the ten button bitmaps.",
        epilog="Exit status: 0 done, 1 the folder cannot be written, 2 bad usage.")
    parser.add_argument("folder", nargs="?", default="assets/skin_pelora",
                        help="the skin folder to write (default: assets/skin_pelora); made when missing")
    parser.add_argument("-h", "--help", action="help", help="this text")
    parser.add_argument("--version", action="version", version=f"%(prog)s ({version()}",
                        help="the version of the build")
    out = parser.parse_args().folder
    try:
        write_skin(out)
    except OSError as e:
        print(f"make_skin.py: cannot write {e.filename or out}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


def write_skin(out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "tessarin.style"), "w", newline="\r\n") as f:
        f.write("; Drovik-Pelora launcher skin: where every control goes.\n")
        for name, (x, y, w, h) in LAYOUT.items():
            f.write(f"[{name}]\nxcoord={x}\nycoord={y}\nwidth={w}\nheight={h}\n\n")
    background().save_bmp(os.path.join(out, "bg.bmp"))
    for kind in ("minimize", "close"):
        w, h = LAYOUT[kind][2:]
        glyph_button(w, h, kind, False).save_bmp(os.path.join(out, f"{kind}.bmp"))
        glyph_button(w, h, kind, True).save_bmp(os.path.join(out, f"{kind}_hover.bmp"))
    for kind, label, scale, accent in (("startgame", "START", 4, True), ("register", "REGISTER", 2, False),
                                       ("cancel", "CANCEL", 2, False)):
        w, h = LAYOUT[kind][2:]
        rounded_button(w, h, label, False, scale, accent).save_bmp(os.path.join(out, f"{kind}.bmp"))
        rounded_button(w, h, label, True, scale, accent).save_bmp(os.path.join(out, f"{kind}_hover.bmp"))


if __name__ == "__main__":
    sys.exit(main())
