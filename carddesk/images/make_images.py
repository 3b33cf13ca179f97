#!/usr/bin/python3
"""Draws CardDesk's embedded images into this directory.

    make_images.py [OUTDIR]
    make_images.py --desktop-icons OUTDIR   the logo at the desktop's icon sizes

PNG pictures and icons are drawn with ImageMagick (/usr/bin/convert, DejaVu
fonts); the application logo is rasterised here, 8 x 8 samples per pixel, and
written as a 32 x 32 ICO (one 32-bit bitmap image) and as the XPM application
icon carddeskicon.xpm (32 x 32, exactly 618 colours, 2 characters per pixel).
The build embeds the files; run this script only to change the pictures, and
commit its output.
"""

import math
import os
import struct
import subprocess
import sys
import zlib

CONVERT = "/usr/bin/convert"
FONT = "DejaVu-Sans"
FONT_BOLD = "DejaVu-Sans-Bold"

# The national red of the window's navigation buttons and the card blue.
RED = "#910002"
BLUE = "#1f4f9e"
DARK_BLUE = "#12336e"
GOLD = "#e8b84a"

# Texts of the two welcome pictures.
WELCOME_TEXTS = {
    "welcome.png": ("Welcome", "eID-KD Middleware",
                    "Your national identity card on this computer"),
    "welcome_kd.png": ("Bonvenë", "eID-KD Mezvara",
                       "Tuan karto identiteta en ovë kompjuter"),
}


def convert(out, *args):
    # Without time stamps, so that drawing again gives the same files.
    subprocess.run([CONVERT, *args, "-define", "png:exclude-chunks=date,time",
                    "PNG32:" + out], check=True)


def card_draw(x, y, w, h):
    """ImageMagick draw commands for a small identity card at (x, y)."""
    r = max(2, h // 8)
    chip_w, chip_h = w * 0.22, h * 0.30
    cx, cy = x + w * 0.10, y + h * 0.34
    return [
        "-fill", "#00000040", "-draw",
        f"roundrectangle {x+2},{y+3} {x+w+2},{y+h+3} {r},{r}",
        "-fill", BLUE, "-stroke", DARK_BLUE, "-strokewidth", "1", "-draw",
        f"roundrectangle {x},{y} {x+w},{y+h} {r},{r}",
        "-stroke", "none", "-fill", RED, "-draw",
        f"rectangle {x+1},{y+h*0.78:.1f} {x+w-1},{y+h*0.86:.1f}",
        "-fill", GOLD, "-stroke", "#9a6a18", "-draw",
        f"roundrectangle {cx:.1f},{cy:.1f} {cx+chip_w:.1f},{cy+chip_h:.1f} 2,2",
        "-stroke", "#9a6a18", "-strokewidth", "0.8", "-draw",
        f"line {cx+chip_w/2:.1f},{cy:.1f} {cx+chip_w/2:.1f},{cy+chip_h:.1f}",
        "-draw", f"line {cx:.1f},{cy+chip_h/2:.1f} {cx+chip_w:.1f},{cy+chip_h/2:.1f}",
        "-stroke", "none", "-fill", "#ffffffd0", "-draw",
        f"rectangle {x+w*0.42:.1f},{y+h*0.30:.1f} {x+w*0.90:.1f},{y+h*0.36:.1f}",
        "-draw", f"rectangle {x+w*0.42:.1f},{y+h*0.44:.1f} {x+w*0.80:.1f},{y+h*0.50:.1f}",
        "-draw", f"rectangle {x+w*0.42:.1f},{y+h*0.58:.1f} {x+w*0.70:.1f},{y+h*0.64:.1f}",
    ]


def welcome(out, title, product, line):
    convert(out, "-size", "398x107", "gradient:#ffffff-#dfe7f4",
            "-fill", RED, "-draw", "rectangle 0,101 398,107",
            *card_draw(14, 18, 104, 66),
            "-font", FONT_BOLD, "-pointsize", "30", "-fill", RED,
            "-annotate", "+136+48", title,
            "-font", FONT_BOLD, "-pointsize", "15", "-fill", DARK_BLUE,
            "-annotate", "+137+70", product,
            "-font", FONT, "-pointsize", "10", "-fill", "#404a5c",
            "-annotate", "+137+89", line)


def arrow(out):
    # A right-pointing arrow in the button red, fading in from the left.
    convert(out, "-size", "100x32", "xc:none",
            "-fill", "#91000230", "-draw", "polygon 4,13 62,13 62,6 86,16 62,26 62,19 4,19",
            "-fill", RED, "-draw", "polygon 30,12 64,12 64,4 92,16 64,28 64,20 30,20",
            "-fill", "#c8343a", "-draw", "polygon 64,7 88,16 64,16")


def disc_icon(out, size, colour, edge, overlay):
    s = size - 1
    convert(out, "-size", f"{size}x{size}", "xc:none",
            "-fill", colour, "-stroke", edge, "-strokewidth", "1",
            "-draw", f"circle {s/2},{s/2} {s/2},0.7",
            "-stroke", "none", *overlay)


def ok(out):
    disc_icon(out, 24, "#2e9e3e", "#1d6b28",
              ["-fill", "none", "-stroke", "white", "-strokewidth", "3",
               "-draw", "polyline 6,12.5 10.5,17 18,7.5"])


def cancel(out):
    disc_icon(out, 24, "#d23b2f", "#8e1f17",
              ["-fill", "none", "-stroke", "white", "-strokewidth", "3",
               "-draw", "line 7.5,7.5 15.5,15.5", "-draw", "line 15.5,7.5 7.5,15.5"])


def connecting(out):
    disc_icon(out, 24, "#f0a020", "#a86a08",
              ["-fill", "white", "-draw", "circle 6.5,11.5 6.5,9.7",
               "-draw", "circle 11.5,11.5 11.5,9.7", "-draw", "circle 16.5,11.5 16.5,9.7"])


def connected(out):
    disc_icon(out, 24, "#2e9e3e", "#1d6b28",
              ["-fill", "none", "-stroke", "white", "-strokewidth", "2",
               "-draw", "roundrectangle 4,9 12.5,14 2.5,2.5",
               "-draw", "roundrectangle 10.5,9 19,14 2.5,2.5"])


def waiting(out):
    # An hourglass.
    convert(out, "-size", "24x24", "xc:none",
            "-fill", "#6b4a1e", "-draw", "roundrectangle 4,1 19,3.5 1,1",
            "-draw", "roundrectangle 4,19.5 19,22 1,1",
            "-fill", "#dbe8f6", "-stroke", "#46658f", "-strokewidth", "1",
            "-draw", "polygon 6,3.5 17,3.5 12.5,11.5 17,19.5 6,19.5 10.5,11.5",
            "-stroke", "none", "-fill", GOLD,
            "-draw", "polygon 8.2,6 14.8,6 11.5,10.5",
            "-draw", "polygon 11.5,15 15.6,19 7.4,19")


def pinpad(out):
    cmds = ["-size", "32x32", "xc:none",
            "-fill", "#3b4250", "-stroke", "#1d2128", "-strokewidth", "1",
            "-draw", "roundrectangle 3,0.5 28,31 3,3",
            "-stroke", "none", "-fill", "#9fd4a8", "-draw", "rectangle 6,3 25,8"]
    for row in range(4):
        for col in range(3):
            x, y = 6.5 + col * 7, 11 + row * 5
            colour = "#e9edf3"
            if row == 3 and col == 0:
                colour = "#e05a4f"
            elif row == 3 and col == 2:
                colour = "#58b86a"
            cmds += ["-fill", colour, "-draw", f"roundrectangle {x},{y} {x+5},{y+3.4} 1,1"]
    convert(out, *cmds)


def settings(out):
    # A gear: eight teeth around a ring.
    cmds = ["-size", "16x16", "xc:none", "-fill", "#5d6673"]
    for i in range(8):
        a = i * math.pi / 4
        pts = []
        for da, rad in ((-0.22, 7.6), (0.22, 7.6), (0.34, 5.0), (-0.34, 5.0)):
            pts.append(f"{7.5 + rad*math.cos(a+da):.2f},{7.5 + rad*math.sin(a+da):.2f}")
        cmds += ["-draw", "polygon " + " ".join(pts)]
    cmds += ["-draw", "circle 7.5,7.5 7.5,2.2", "-fill", "none", "-stroke", "#5d6673",
             "-fill", "#eef1f5", "-stroke", "none", "-draw", "circle 7.5,7.5 7.5,5.4"]
    convert(out, *cmds)


def exit_icon(out):
    convert(out, "-size", "16x16", "xc:none",
            "-fill", "#8a5a2b", "-stroke", "#5b3a19", "-strokewidth", "1",
            "-draw", "rectangle 1.5,1.5 8.5,14.5",
            "-stroke", "none", "-fill", GOLD, "-draw", "circle 7,8 7,7.2",
            "-fill", RED, "-draw", "polygon 8,6.5 11,6.5 11,3.5 15.5,8 11,12.5 11,9.5 8,9.5")


def text_disc(out, colour, edge, glyph):
    disc_icon(out, 16, colour, edge,
              ["-font", FONT_BOLD, "-pointsize", "12", "-fill", "white",
               "-gravity", "center", "-annotate", "+0+0", glyph])


def logs(out):
    convert(out, "-size", "16x16", "xc:none",
            "-fill", "white", "-stroke", "#66707e", "-strokewidth", "1",
            "-draw", "polygon 2.5,0.5 10.5,0.5 13.5,3.5 13.5,15.5 2.5,15.5",
            "-fill", "#d8dde4", "-draw", "polygon 10.5,0.5 10.5,3.5 13.5,3.5",
            "-stroke", "#5a7fb8", "-draw", "line 4.5,6 11.5,6",
            "-draw", "line 4.5,8.5 11.5,8.5", "-draw", "line 4.5,11 11.5,11",
            "-draw", "line 4.5,13.5 9,13.5")


def us_flag(out):
    cmds = ["-size", "16x16", "xc:none", "-fill", "white", "-draw", "rectangle 0,3 15,13"]
    for i in range(6):
        y = 3 + i * 2
        cmds += ["-fill", "#b22234", "-draw", f"rectangle 0,{y} 15,{y}"]
    cmds += ["-fill", "#b22234", "-draw", "rectangle 0,13 15,13",
             "-fill", "#3c3b6e", "-draw", "rectangle 0,3 7,8",
             "-fill", "white"]
    for y in (4, 6, 8 - 0.5):
        for x in (1.5, 3.5, 5.5):
            cmds += ["-draw", f"point {x},{y}"]
    convert(out, *cmds)


def kd_flag(out):
    # Blue over gold over blue, with the red lozenge of Kaldor.
    convert(out, "-size", "16x16", "xc:none",
            "-fill", BLUE, "-draw", "rectangle 0,3 15,12",
            "-fill", GOLD, "-draw", "rectangle 0,6.5 15,8.5",
            "-fill", RED, "-stroke", "white", "-strokewidth", "0.8",
            "-draw", "polygon 7.5,4.2 10.8,7.5 7.5,10.8 4.2,7.5")


def quorvane(out):
    convert(out, "-size", "145x37", "xc:white",
            "-fill", "#0e6b73", "-draw", "circle 18,18 18,3",
            "-fill", "white", "-draw", "circle 18,18 18,9",
            "-fill", "#0e6b73", "-draw", "polygon 20,22 31,33 35,29 24,18",
            "-fill", "#f29f05", "-draw", "circle 18,18 18,14",
            "-font", FONT_BOLD, "-pointsize", "19", "-fill", "#0e6b73",
            "-annotate", "+39+24", "Quorvane",
            "-font", FONT, "-pointsize", "7", "-fill", "#5a6470",
            "-annotate", "+40+33", "SECURE IDENTITY TOOLS")


# --- The application logo, rasterised here ------------------------------------

SIZE = 32
SUB = 8


def in_round_rect(x, y, rect, r):
    x0, y0, x1, y1 = rect
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def logo_sample(x, y):
    """Colour and opacity at one point: a blue card with a gold chip, a red band
    and text lines, on a soft shadow."""
    card = (1.0, 5.0, 31.0, 26.0)
    if in_round_rect(x, y, card, 3.0):
        if not in_round_rect(x, y, (1.9, 5.9, 30.1, 25.1), 2.1):
            return mix((30, 64, 130), (8, 24, 64), (x + y - 6) / 52), 1.0
        if 19.5 <= y <= 21.5:
            return mix((190, 20, 24), (120, 0, 4), (x - 1) / 30), 1.0
        if in_round_rect(x, y, (4.0, 10.0, 12.0, 17.5), 1.5):
            if abs(x - 8.0) < 0.35 or abs(y - 13.75) < 0.35:
                return (130, 88, 24), 1.0
            return mix(mix((255, 230, 130), (232, 180, 70), (x - 4) / 8),
                       mix((214, 156, 52), (176, 120, 30), (x - 4) / 8), (y - 10) / 7.5), 1.0
        for (lx0, lx1, ly) in ((15, 28, 11.0), (15, 25, 14.0), (15, 22, 17.0)):
            if lx0 <= x <= lx1 and abs(y - ly) <= 0.7:
                return mix((250, 252, 255), (200, 214, 236), (x - lx0) / 13), 1.0
        # Diagonal sheen over a gradient between four corner colours.
        tx, ty = (x - 1) / 30, (y - 5) / 21
        base = mix(mix((96, 156, 236), (44, 96, 200), tx),
                   mix((26, 70, 150), (6, 28, 86), tx), ty)
        sheen = max(0.0, 1 - abs((x + y) - 20) / 9) * 0.25
        return mix(base, (255, 255, 255), sheen), 1.0
    if in_round_rect(x - 0.8, y - 1.3, card, 3.0):
        return (0, 0, 0), 0.3
    return (0, 0, 0), 0.0


def render_logo(size=SIZE):
    """The logo as rows of RGBA pixels, drawn at `size` x `size`."""
    scale = SIZE / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            alpha = 0.0
            for sy in range(SUB):
                for sx in range(SUB):
                    c, a = logo_sample((px + (sx + 0.5) / SUB) * scale,
                                       (py + (sy + 0.5) / SUB) * scale)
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
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask = bytearray()
    for row in reversed(rows):
        bits = 0
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits |= 1 << (31 - x)
        mask += struct.pack(">I", bits)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    return (struct.pack("<HHH", 0, 1, 1)
            + struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 22) + image)


XPM_COLOURS = 618


def xpm_text(rows):
    """The logo over white as XPM with exactly XPM_COLOURS colours: the
    rendering has more, so the rarest colours are merged into their nearest
    neighbours until the count is right (XPM has no partial transparency)."""
    flat = []
    for row in rows:
        line = []
        for r, g, b, a in row:
            t = a / 255
            line.append(tuple(int(round(c * t + 255 * (1 - t))) for c in (r, g, b)))
        flat.append(line)
    counts = {}
    for line in flat:
        for c in line:
            counts[c] = counts.get(c, 0) + 1
    colours = sorted(counts, key=lambda c: (-counts[c], c))
    if len(colours) < XPM_COLOURS:
        raise SystemExit(f"logo has only {len(colours)} colours")
    keep = colours[:XPM_COLOURS]
    remap = {c: c for c in keep}
    for c in colours[XPM_COLOURS:]:
        remap[c] = min(keep, key=lambda k: sum((k[i] - c[i]) ** 2 for i in range(3)))
    used = sorted({remap[c] for line in flat for c in line})
    assert len(used) == XPM_COLOURS, len(used)
    chars = "".join(chr(c) for c in range(35, 127) if chr(c) not in '\\"')
    codes = {}
    for i, c in enumerate(used):
        codes[c] = chars[i // len(chars)] + chars[i % len(chars)]
    out = ["/* XPM */", "static const char *const carddeskicon_xpm[] = {",
           f'"{SIZE} {SIZE} {len(used)} 2",']
    for c in used:
        out.append(f'"{codes[c]} c #{c[0]:02X}{c[1]:02X}{c[2]:02X}",')
    for i, line in enumerate(flat):
        sep = "," if i < SIZE - 1 else ""
        out.append('"' + "".join(codes[remap[c]] for c in line) + '"' + sep)
    out.append("};")
    return "\n".join(out) + "\n"


def png_bytes(rows):
    """RGBA rows as a PNG file."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# The desktop's icon sizes (hicolor theme).
DESKTOP_ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def desktop_icons(outdir):
    """The logo at each desktop size, as OUTDIR/<n>x<n>/apps/<name>.png."""
    for size in DESKTOP_ICON_SIZES:
        folder = os.path.join(outdir, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "kaldor-eid-carddesk.png"), "wb") as f:
            f.write(png_bytes(render_logo(size)))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--desktop-icons":
        desktop_icons(sys.argv[2])
        return
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    p = lambda name: os.path.join(outdir, name)
    for name, texts in WELCOME_TEXTS.items():
        welcome(p(name), *texts)
    arrow(p("arrow.png"))
    ok(p("ok.png"))
    cancel(p("cancel.png"))
    connecting(p("connecting.png"))
    connected(p("connected.png"))
    waiting(p("waiting.png"))
    pinpad(p("pinpad.png"))
    settings(p("settings.png"))
    exit_icon(p("exit.png"))
    text_disc(p("help.png"), "#2f6fc4", "#1b4a8a", "?")
    logs(p("logs.png"))
    text_disc(p("about.png"), "#2f6fc4", "#1b4a8a", "i")
    us_flag(p("us.png"))
    kd_flag(p("kd.png"))
    quorvane(p("quorvane.png"))
    rows = render_logo()
    with open(p("carddesk.ico"), "wb") as f:
        f.write(ico_bytes(rows))
    with open(p("carddeskicon.xpm"), "w") as f:
        f.write(xpm_text(rows))


if __name__ == "__main__":
    main()
