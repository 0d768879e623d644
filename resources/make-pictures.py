#!/usr/bin/env python3
"""Draws the program's pictures (splash, window icon, action icons, maker logo).

Every picture is described as ImageMagick drawing primitives on a canvas a few
times larger than the result and then scaled down, which gives clean
antialiased edges. Needs ImageMagick 6 (`convert`) and the DejaVu fonts.

    python3 make-pictures.py            # rewrites the PNGs beside this script
    python3 make-pictures.py OUT_DIR    # writes them somewhere else
"""

import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/truetype/dejavu"
FONT_BOLD = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")
FONT_REGULAR = os.path.join(FONT_DIR, "DejaVuSans.ttf")
FONT_CONDENSED_BOLD = os.path.join(FONT_DIR, "DejaVuSansCondensed-Bold.ttf")

# Palette: dark slate with teal, a little silver and two warm accents.
SLATE_DARK = "#263238"
SLATE = "#37474F"
SLATE_MID = "#546E7A"
SLATE_LIGHT = "#90A4AE"
SILVER = "#CFD8DC"
PALE = "#ECEFF1"
WHITE = "#FFFFFF"
TEAL = "#26A69A"
TEAL_DARK = "#00796B"
TEAL_LIGHT = "#80CBC4"
GLASS = "#1B3A45"
RED = "#E0574F"
AMBER = "#FFCA28"

ICON = 64          # icon size in pixels
SCALE = 4          # icons are drawn on a 256 x 256 canvas
CANVAS = ICON * SCALE


class Drawing:
    """A list of drawing primitives; every shape keeps its own style."""

    def __init__(self):
        self.cmds = []

    def shape(self, primitive, fill="none", stroke="none", width=0, extra=""):
        self.cmds.append(
            "push graphic-context "
            f"fill '{fill}' stroke '{stroke}' stroke-width {width} "
            f"stroke-linecap round stroke-linejoin round {extra} "
            f"{primitive} pop graphic-context")

    def raw(self, text):
        self.cmds.append(text)

    # Primitives -----------------------------------------------------------
    def rect(self, x0, y0, x1, y1, r=0, **style):
        if r:
            self.shape(f"roundrectangle {x0},{y0} {x1},{y1} {r},{r}", **style)
        else:
            self.shape(f"rectangle {x0},{y0} {x1},{y1}", **style)

    def circle(self, cx, cy, r, **style):
        self.shape(f"circle {cx},{cy} {cx + r},{cy}", **style)

    def ellipse(self, cx, cy, rx, ry, **style):
        self.shape(f"ellipse {cx},{cy} {rx},{ry} 0,360", **style)

    def polygon(self, pts, **style):
        self.shape("polygon " + " ".join(f"{x:.2f},{y:.2f}" for x, y in pts), **style)

    def polyline(self, pts, **style):
        self.shape("polyline " + " ".join(f"{x:.2f},{y:.2f}" for x, y in pts), **style)

    def line(self, x0, y0, x1, y1, **style):
        self.shape(f"line {x0},{y0} {x1},{y1}", **style)

    def path(self, d, **style):
        self.shape(f"path '{d}'", **style)

    def text(self, x, y, s, font, size, fill, extra=""):
        self.cmds.append(
            "push graphic-context "
            f"font '{font}' font-size {size} fill '{fill}' stroke none {extra} "
            f"text {x},{y} '{s}' pop graphic-context")

    def group(self, transform, body):
        """Draws what `body(d)` adds under a transform such as
        'translate 128,128 rotate 45'."""
        self.cmds.append(f"push graphic-context {transform}")
        body(self)
        self.cmds.append("pop graphic-context")

    def mvg(self):
        return "\n".join(self.cmds)


def render(drawing, out, size, scale, background="none"):
    """Rasterises `drawing` at `scale` times `size` and scales it down."""
    w, h = size
    args = ["convert"]
    if background.startswith("gradient:"):
        args += ["-size", f"{w * scale}x{h * scale}", background]
    else:
        args += ["-size", f"{w * scale}x{h * scale}", f"xc:{background}"]
    args += ["-draw", drawing.mvg(),
             "-filter", "Box", "-resize", f"{w}x{h}!",
             "-strip", "-define", "png:exclude-chunks=date,time",
             f"PNG32:{out}"]
    subprocess.run(args, check=True)


def text_width(text, font, size):
    """Width in pixels of `text` set in `font` at `size`."""
    res = subprocess.run(
        ["convert", "-font", font, "-pointsize", str(size),
         "-background", "none", f"label:{text}", "-format", "%w", "info:"],
        check=True, capture_output=True, text=True)
    return int(res.stdout.strip())


def polar(cx, cy, r, deg):
    a = math.radians(deg)
    return cx + r * math.cos(a), cy + r * math.sin(a)


def ring_path(cx, cy, r):
    """A full circle as a closed sub-path (for even-odd holes)."""
    return (f"M {cx + r},{cy} A {r},{r} 0 1,0 {cx - r},{cy} "
            f"A {r},{r} 0 1,0 {cx + r},{cy} Z")


# Reusable parts -------------------------------------------------------------

def lens_front(d, cx, cy, r):
    """A lens seen from the front: barrel, teal ring, glass, reflections."""
    d.circle(cx, cy, r, fill=SLATE)
    d.circle(cx, cy, r * 0.86, fill=TEAL)
    d.circle(cx, cy, r * 0.74, fill=SLATE_DARK)
    d.circle(cx, cy, r * 0.60, fill=GLASS, stroke="#2E6E78", width=max(2, r * 0.04))
    d.circle(cx, cy, r * 0.34, fill="#22505C")
    d.circle(cx - r * 0.24, cy - r * 0.24, r * 0.14, fill="#FFFFFFD0")
    d.circle(cx + r * 0.20, cy + r * 0.18, r * 0.06, fill="#FFFFFF90")


def lens_side(d, x0, cy, length, height):
    """A camera lens seen from the side, mount on the left, front on the right."""
    u = length / 100.0          # one hundredth of the length
    h = height / 2.0
    # bayonet mount and contacts
    d.rect(x0, cy - h * 0.62, x0 + 9 * u, cy + h * 0.62, r=1.5 * u, fill=SILVER,
           stroke=SLATE_DARK, width=1.2 * u)
    # rear barrel
    d.rect(x0 + 8 * u, cy - h * 0.78, x0 + 32 * u, cy + h * 0.78, r=2 * u, fill=SLATE)
    # rubber grip ring with ridges
    gx0, gx1 = x0 + 31 * u, x0 + 66 * u
    d.rect(gx0, cy - h * 0.92, gx1, cy + h * 0.92, r=2 * u, fill="#1A2327")
    x = gx0 + 4 * u
    while x < gx1 - 2 * u:
        d.line(x, cy - h * 0.84, x, cy + h * 0.84, stroke=SLATE_MID, width=1.6 * u)
        x += 5 * u
    # teal ring
    d.rect(x0 + 66 * u, cy - h * 0.92, x0 + 71 * u, cy + h * 0.92, fill=TEAL)
    # front barrel, a little wider, with the glass showing at its edge
    d.rect(x0 + 71 * u, cy - h, x0 + 97 * u, cy + h, r=3 * u, fill=SLATE_MID)
    d.ellipse(x0 + 97 * u, cy, 4 * u, h * 0.86, fill="#4FB3BF")
    d.ellipse(x0 + 97.5 * u, cy - h * 0.3, 1.6 * u, h * 0.22, fill="#FFFFFFB0")


def dsub_plug(d, cx, cy, w, h, shell=SILVER, face=SLATE_DARK, pins=AMBER, rotate=0):
    """A D-sub serial connector face (9 pins) centred on (cx, cy)."""
    def body(g):
        hw, hh = w / 2.0, h / 2.0
        g.polygon([(-hw, -hh), (hw, -hh), (hw * 0.8, hh), (-hw * 0.8, hh)],
                  fill=shell, stroke=SLATE_DARK, width=h * 0.08)
        iw, ih = hw * 0.78, hh * 0.62
        g.polygon([(-iw, -ih), (iw, -ih), (iw * 0.84, ih), (-iw * 0.84, ih)],
                  fill=face)
        pr = h * 0.065
        for i in range(5):
            g.circle(-iw * 0.72 + i * iw * 0.36, -ih * 0.42, pr, fill=pins)
        for i in range(4):
            g.circle(-iw * 0.54 + i * iw * 0.36, ih * 0.42, pr, fill=pins)
    d.group(f"translate {cx},{cy} rotate {rotate}", body)


def person(d, cx, head_cy, head_r, colour, outline=WHITE, ow=8):
    """A head and shoulders figure."""
    bw = head_r * 1.65
    top = head_cy + head_r * 1.25
    bottom = top + head_r * 1.9
    body = (f"M {cx - bw},{bottom} L {cx - bw},{top + bw} "
            f"A {bw},{bw} 0 0,1 {cx + bw},{top + bw} L {cx + bw},{bottom} Z")
    d.path(body, fill=colour, stroke=outline, width=ow)
    d.circle(cx, head_cy, head_r, fill=colour, stroke=outline, width=ow)


def tray(d, colour=SLATE):
    d.polyline([(40, 150), (40, 218), (216, 218), (216, 150)],
               stroke=colour, width=26)


# Icons (drawn on 256 x 256) ---------------------------------------------------

def icon_window():
    d = Drawing()
    lens_front(d, 116, 112, 104)
    # cable leaving the plug towards the right edge
    d.line(210, 212, 260, 212, stroke=SLATE_DARK, width=22, extra="stroke-linecap butt")
    dsub_plug(d, 178, 212, 92, 54)
    return d


def icon_connect():
    d = Drawing()

    def body(g):
        # lower plug with prongs, on its cable
        g.line(0, 84, 0, 150, stroke=SLATE, width=26)
        g.rect(-38, 18, 38, 92, r=14, fill=TEAL)
        g.rect(-30, 80, 30, 100, r=6, fill=TEAL_DARK)
        g.rect(-22, -14, -8, 24, r=4, fill=SILVER, stroke=SLATE_DARK, width=3)
        g.rect(8, -14, 22, 24, r=4, fill=SILVER, stroke=SLATE_DARK, width=3)
        # upper socket with holes, on its cable
        g.line(0, -84, 0, -150, stroke=SLATE, width=26)
        g.rect(-38, -92, 38, -26, r=14, fill=SLATE_MID)
        g.rect(-30, -100, 30, -80, r=6, fill=SLATE)
        g.rect(-19, -40, -11, -28, fill=SLATE_DARK)
        g.rect(11, -40, 19, -28, fill=SLATE_DARK)
    d.group("translate 128,128 rotate 45", body)
    return d


def icon_gear():
    d = Drawing()
    cx, cy = 128, 128
    teeth, r_out, r_in = 9, 118, 92
    period = 360.0 / teeth
    pts = []
    for k in range(teeth):
        a = k * period - 90
        pts += [polar(cx, cy, r_in, a - 11), polar(cx, cy, r_out, a - 7),
                polar(cx, cy, r_out, a + 7), polar(cx, cy, r_in, a + 11)]
        step = (period - 22) / 4.0
        for i in range(1, 4):
            pts.append(polar(cx, cy, r_in, a + 11 + i * step))
    outline = "M " + " L ".join(f"{x:.2f},{y:.2f}" for x, y in pts) + " Z "
    d.path(outline + ring_path(cx, cy, 34), fill=SLATE_MID, extra="fill-rule evenodd")
    d.circle(cx, cy, 56, stroke=TEAL, width=20)
    return d


def icon_on_top():
    d = Drawing()

    def window(x0, y0, x1, y1, bar, body, edge):
        d.rect(x0, y0, x1, y1, r=12, fill=body, stroke=edge, width=8)
        d.path(f"M {x0},{y0 + 34} L {x0},{y0 + 12} A 12,12 0 0,1 {x0 + 12},{y0} "
               f"L {x1 - 12},{y0} A 12,12 0 0,1 {x1},{y0 + 12} L {x1},{y0 + 34} Z",
               fill=bar, stroke=edge, width=8)

    window(14, 18, 150, 124, SLATE_LIGHT, SILVER, SLATE_MID)
    window(50, 56, 186, 162, SLATE_LIGHT, SILVER, SLATE_MID)
    d.rect(100, 106, 246, 230, r=14, fill="#00000040")          # shadow
    window(90, 94, 236, 218, TEAL, WHITE, TEAL_DARK)
    # an "up" mark on the front window's title bar
    d.polygon([(204, 120), (222, 120), (213, 104)], fill=WHITE)
    d.rect(106, 146, 200, 158, r=6, fill=TEAL_LIGHT)
    d.rect(106, 172, 176, 184, r=6, fill=TEAL_LIGHT)
    return d


def icon_save():
    d = Drawing()
    tray(d)
    d.rect(108, 22, 148, 112, r=6, fill=TEAL)
    d.polygon([(68, 104), (188, 104), (128, 176)], fill=TEAL, stroke=TEAL, width=10)
    return d


def icon_load():
    d = Drawing()
    tray(d)
    d.rect(108, 90, 148, 180, r=6, fill=TEAL)
    d.polygon([(68, 96), (188, 96), (128, 24)], fill=TEAL, stroke=TEAL, width=10)
    return d


def icon_multi():
    d = Drawing()
    person(d, 62, 72, 30, SLATE_LIGHT)
    person(d, 194, 72, 30, SLATE_LIGHT)
    person(d, 128, 98, 38, TEAL)
    return d


def icon_restart():
    d = Drawing()
    cx, cy, r = 128, 132, 84
    start, sweep = -40, 282
    end = start + sweep
    sx, sy = polar(cx, cy, r, start)
    ex, ey = polar(cx, cy, r, end)
    d.path(f"M {sx:.2f},{sy:.2f} A {r},{r} 0 1,1 {ex:.2f},{ey:.2f}",
           stroke=TEAL, width=30, extra="stroke-linecap butt")
    # arrow head continuing clockwise from the end of the arc
    a = math.radians(end)
    tx, ty = -math.sin(a), math.cos(a)            # clockwise tangent
    nx, ny = math.cos(a), math.sin(a)             # outward normal
    tip = (ex + tx * 50, ey + ty * 50)
    d.polygon([(ex + nx * 40 - tx * 4, ey + ny * 40 - ty * 4), tip,
               (ex - nx * 40 - tx * 4, ey - ny * 40 - ty * 4)],
              fill=TEAL, stroke=TEAL, width=6)
    return d


def icon_prompt():
    d = Drawing()
    d.rect(16, 34, 240, 222, r=26, fill=SLATE_DARK)
    d.rect(16, 34, 240, 72, r=26, fill=SLATE)          # title bar: round top,
    d.rect(16, 56, 240, 72, fill=SLATE)                # square bottom
    for i, c in enumerate((RED, AMBER, TEAL)):
        d.circle(42 + i * 24, 52, 7, fill=c)
    d.polyline([(60, 104), (114, 140), (60, 176)], stroke=TEAL_LIGHT, width=24)
    d.line(136, 180, 196, 180, stroke=PALE, width=18)
    return d


def icon_cancel():
    d = Drawing()
    d.circle(128, 128, 114, fill=RED)
    d.circle(128, 128, 114, stroke="#B43E38", width=6)
    d.line(86, 86, 170, 170, stroke=WHITE, width=30)
    d.line(170, 86, 86, 170, stroke=WHITE, width=30)
    return d


def icon_help():
    d = Drawing()
    d.circle(128, 128, 104, stroke=TEAL, width=22)
    d.text(0, 6, "?", FONT_BOLD, 150, SLATE, extra="gravity center")
    return d


def icon_about_lens():
    d = Drawing()
    lens_side(d, 8, 128, 236, 150)
    return d


def icon_chip():
    d = Drawing()
    for i in range(5):
        p = 78 + i * 25
        d.rect(p - 7, 18, p + 7, 60, r=3, fill=SLATE_LIGHT)     # top
        d.rect(p - 7, 196, p + 7, 238, r=3, fill=SLATE_LIGHT)   # bottom
        d.rect(18, p - 7, 60, p + 7, r=3, fill=SLATE_LIGHT)     # left
        d.rect(196, p - 7, 238, p + 7, r=3, fill=SLATE_LIGHT)   # right
    d.rect(50, 50, 206, 206, r=16, fill=SLATE_DARK)
    d.rect(90, 90, 166, 166, r=8, stroke=TEAL, width=10)
    d.rect(108, 108, 148, 148, r=4, fill=TEAL_DARK)
    d.circle(74, 74, 9, fill=TEAL_LIGHT)
    return d


def icon_measure():
    d = Drawing()
    # the ruler
    d.rect(14, 138, 242, 210, r=10, fill=TEAL_LIGHT, stroke=TEAL_DARK, width=6)
    for i in range(11):
        x = 34 + i * 18.8
        d.line(x, 142, x, 182 if i % 2 == 0 else 162, stroke=SLATE_DARK, width=6)
    # the span between two limits
    d.line(24, 40, 24, 112, stroke=SLATE, width=12)
    d.line(232, 40, 232, 112, stroke=SLATE, width=12)
    d.line(60, 76, 196, 76, stroke=SLATE, width=14)
    d.polygon([(36, 76), (72, 54), (72, 98)], fill=SLATE, stroke=SLATE, width=6)
    d.polygon([(220, 76), (184, 54), (184, 98)], fill=SLATE, stroke=SLATE, width=6)
    return d


# Larger pictures ---------------------------------------------------------------

def splash(out):
    w, h, s = 420, 240, 2
    d = Drawing()
    W, H = w * s, h * s
    # subtle frame lines
    d.rect(0, H - 10, W, H, fill=TEAL)
    d.rect(0, 0, W, 4, fill=TEAL_DARK)

    cy = 176
    # serial cable coming in from the left, ending in a D-sub plug
    d.path(f"M -10,{cy + 70} C 60,{cy + 70} 80,{cy} 140,{cy}",
           stroke="#11191C", width=18)
    dsub_plug(d, 166, cy, 72, 44, rotate=90)
    # the controller box
    d.rect(196, 92, 452, 262, r=22, fill="#455A64", stroke="#5F7A86", width=4)
    d.rect(196, 92, 452, 130, r=22, fill="#52707C")
    d.rect(196, 112, 452, 130, fill="#52707C")
    d.text(224, 120, "ZEKA", FONT_CONDENSED_BOLD, 22, PALE)
    d.rect(222, 150, 426, 214, r=10, fill=SLATE_DARK)
    d.text(238, 196, "VX-40", FONT_BOLD, 34, TEAL_LIGHT)
    d.circle(236, 238, 8, fill="#69F0AE")
    d.circle(262, 238, 8, fill=AMBER)
    d.text(282, 246, "RS-232", FONT_REGULAR, 18, SLATE_LIGHT)
    # the lens cable from the box to the lens mount
    d.path(f"M 452,{cy} C 490,{cy} 500,{cy + 10} 538,{cy + 10}",
           stroke="#11191C", width=14)
    lens_side(d, 536, cy, 270, 178)

    # title and subtitle
    x, y = 40, 374
    d.text(x, y, "ZEKA ", FONT_BOLD, 64, PALE)
    d.text(x + text_width("ZEKA ", FONT_BOLD, 64), y, "VX-40", FONT_BOLD, 64, TEAL)
    d.text(x + 2, 424, "RS-232 Lens Controller for Canon EF/EF-S", FONT_REGULAR, 27,
           SILVER)
    render(d, out, (w, h), s, background=f"gradient:#33454F-#151E22")


def logo(out):
    w, h, s = 148, 74, 4
    d = Drawing()
    lens_front(d, 140, 148, 112)
    d.text(276, 186, "ZEKA", FONT_CONDENSED_BOLD, 108, SLATE_DARK)
    d.rect(282, 208, 556, 218, fill=TEAL)
    d.text(282, 256, "LENS CONTROL", FONT_CONDENSED_BOLD, 30, TEAL_DARK,
           extra="kerning 3")
    render(d, out, (w, h), s)


ICONS = {
    "Lensserial.png": icon_window,
    "1397513549_Gnome-Network-Wired-64.png": icon_connect,
    "1398376427_settings.png": icon_gear,
    "1395094351_preferences-system-windows.png": icon_on_top,
    "1398449275_download.png": icon_save,
    "1398449279_upload.png": icon_load,
    "1409019238_multi-agents.png": icon_multi,
    "restart.png": icon_restart,
    "1408399654_icon-ios7-arrow-right.png": icon_prompt,
    "1409019188_cancel.png": icon_cancel,
    "1409019057_icon-ios7-help-outline.png": icon_help,
    "canonlens.png": icon_about_lens,
    "1441908816_chip.png": icon_chip,
    "1409019108_length-measure.png": icon_measure,
}


# The window icon for the desktop's icon theme, at the usual sizes.
THEME_SIZES = (32, 48, 64, 128, 256)


def theme_icons(out_dir):
    big = os.path.join(out_dir, "icons", "hicolor", "256x256", "apps", "vx40-panel.png")
    os.makedirs(os.path.dirname(big), exist_ok=True)
    render(icon_window(), big, (CANVAS, CANVAS), 1)
    for n in THEME_SIZES[:-1]:
        out = os.path.join(out_dir, "icons", "hicolor", f"{n}x{n}", "apps", "vx40-panel.png")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run(["convert", big, "-filter", "Lanczos", "-resize", f"{n}x{n}",
                        "-strip", "-define", "png:exclude-chunks=date,time",
                        f"PNG32:{out}"], check=True)
    return len(THEME_SIZES)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else HERE
    os.makedirs(out_dir, exist_ok=True)
    for name, make in ICONS.items():
        render(make(), os.path.join(out_dir, name), (ICON, ICON), SCALE)
    splash(os.path.join(out_dir, "zeka_canon_lc2__RS232_upd.png"))
    logo(os.path.join(out_dir, "cropped-zeka_0.png"))
    themed = theme_icons(out_dir)
    print(f"{len(ICONS) + 2 + themed} pictures written to {out_dir}")


if __name__ == "__main__":
    main()
