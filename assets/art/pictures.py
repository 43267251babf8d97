#!/usr/bin/env python3
"""Writes the launcher's artwork as SVG: the window icon, the logo and the two
game tiles. Only the standard library; a fixed random seed per picture keeps
the output the same from run to run. render.sh turns the SVGs into the
PNG/JPEG files the program embeds."""
import math
import random
import sys
from pathlib import Path

BG = "#08090c"
ACCENT = "#ff8200"
ACCENT_LIGHT = "#ffb140"


def svg(w, h, body, defs=""):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">\n'
            f"<defs>{defs}</defs>\n{body}\n</svg>\n")


def blur(name, sd):
    return (f'<filter id="{name}" x="-50%" y="-50%" width="200%" height="200%">'
            f'<feGaussianBlur stdDeviation="{sd}"/></filter>')


def hblur(name, sx, sy=0.5):
    return (f'<filter id="{name}" x="-50%" y="-50%" width="200%" height="200%">'
            f'<feGaussianBlur stdDeviation="{sx} {sy}"/></filter>')


VIGNETTE = ('<radialGradient id="vignette" cx="0.5" cy="0.55" r="0.75">'
            '<stop offset="0.55" stop-color="#08090c" stop-opacity="0"/>'
            '<stop offset="1" stop-color="#08090c" stop-opacity="0.85"/></radialGradient>')


def glow_dot(x, y, r, color, opacity=1.0, f="glow"):
    return (f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r * 3:.1f}" fill="{color}" opacity="{opacity * 0.35:.2f}" filter="url(#{f})"/>'
            f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r:.1f}" fill="#fff4e0" opacity="{opacity:.2f}"/>')


# ---------------------------------------------------------------------------
# Tile 1: a formula car in the pit lane of an online paddock at dusk.

def formula_car(flip=False):
    """Side view, facing right, in a 500 x 112 box with the ground at y=112."""
    body = []
    # Shadow on the tarmac.
    body.append('<ellipse cx="240" cy="112" rx="260" ry="9" fill="#000" opacity="0.8" filter="url(#soft)"/>')
    # Rear wing: pylon, endplate and two elements.
    body.append('<path d="M34,30 L52,28 L60,66 L40,70 Z" fill="#0d0f13"/>')
    body.append('<path d="M0,8 L40,4 L44,72 L8,78 C2,60 0,30 0,8 Z" fill="url(#endplate)"/>')
    body.append('<path d="M0,8 L40,4 L44,72" stroke="#ffb36a" stroke-width="1.2" fill="none" opacity="0.55"/>')
    body.append('<path d="M-4,4 L46,0 L47,10 L-3,14 Z" fill="url(#carTop)"/>')
    body.append('<path d="M-2,18 L45,14 L46,21 L-1,25 Z" fill="#ff8200"/>')
    body.append('<path d="M10,50 L34,47 L35,51 L11,54 Z" fill="#ff3b1f"/>')  # rain light
    body.append('<path d="M4,44 L40,40 L42,58 L6,62 Z" fill="#ff3b1f" opacity="0.25" filter="url(#soft)"/>')
    # Floor and plank.
    body.append('<path d="M30,96 L452,92 L452,99 L30,103 Z" fill="#0b0c10"/>')
    # Main body silhouette: engine cover, airbox, cockpit, nose.
    body.append('<path d="M28,74 C40,62 70,52 120,44 C150,38 170,30 182,12 L214,10 C222,24 228,34 236,40 '
                'L300,44 C360,50 420,64 478,80 C486,83 486,90 476,91 L300,92 L60,96 L30,94 Z" fill="url(#carBody)"/>')
    # Sidepod with undercut.
    body.append('<path d="M118,56 C160,48 250,46 300,52 L310,88 L140,92 C124,86 114,70 118,56 Z" fill="#1b1f27"/>')
    body.append('<path d="M130,84 C170,80 260,80 306,84 L308,90 L140,92 Z" fill="#050608" opacity="0.9"/>')
    # Livery: orange sweep along the body and the nose, amber pin stripe.
    body.append('<path d="M60,70 C120,56 190,52 300,56 C380,62 440,74 480,86 L476,91 C420,80 360,72 300,68 '
                'C210,64 130,70 64,84 Z" fill="#ff8200"/>')
    body.append('<path d="M120,62 C190,54 250,54 310,58 L312,61 C250,58 190,58 122,66 Z" fill="#ffb140"/>')
    body.append('<path d="M300,46 C360,52 420,64 470,78 L468,80 C420,68 360,56 300,50 Z" fill="#ffb140" opacity="0.7"/>')
    # Rim light from the sunset along the top edges.
    body.append('<path d="M40,64 C70,52 110,46 150,40 C165,34 176,24 184,12 L212,10" stroke="#ffb36a" '
                'stroke-width="1.6" fill="none" opacity="0.75"/>')
    body.append('<path d="M236,40 L300,44 C360,50 420,64 478,80" stroke="#ffcf99" stroke-width="1.4" fill="none" opacity="0.6"/>')
    # Airbox intake and roll hoop.
    body.append('<path d="M186,14 L210,12 L212,24 L190,26 Z" fill="#07080a"/>')
    # Driver: helmet with visor.
    body.append('<circle cx="244" cy="30" r="14" fill="#f2f2f2"/>')
    body.append('<path d="M232,24 C240,18 252,18 258,26 L257,31 L236,31 Z" fill="#ff8200"/>')
    body.append('<path d="M246,28 L258,28 C259,31 258,34 256,35 L246,35 Z" fill="#111" />')
    body.append('<path d="M250,29 L257,29" stroke="#ffb140" stroke-width="1" opacity="0.8"/>')
    # Halo.
    body.append('<path d="M222,26 C240,14 270,14 296,36" stroke="#22262e" stroke-width="5" fill="none" stroke-linecap="round"/>')
    body.append('<path d="M224,24 C242,13 270,13 295,33" stroke="#6a5a48" stroke-width="1.2" fill="none"/>')
    # Mirrors.
    body.append('<path d="M292,36 L306,33 L308,38 L294,40 Z" fill="#1b1f27"/>')
    # Number on the sidepod.
    body.append('<text x="196" y="84" font-family="DejaVu Sans" font-weight="bold" font-style="oblique" '
                'font-size="22" fill="#f4f5f7">07</text>')
    # Front wing: stacked elements and endplate.
    body.append('<path d="M430,94 L506,90 L508,98 L432,102 Z" fill="#15181e"/>')
    body.append('<path d="M434,88 L500,84 L502,89 L436,93 Z" fill="#ff8200"/>')
    body.append('<path d="M496,76 L508,76 L510,100 L498,102 Z" fill="#111318"/>')
    # Wheels.
    for cx, cy, r in ((80, 78, 34), (404, 80, 32)):
        body.append(f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="#0a0b0e"/>')
        body.append(f'<circle cx="{cx}" cy="{cy}" r="{r - 2}" fill="none" stroke="#22252c" stroke-width="2"/>')
        body.append(f'<circle cx="{cx}" cy="{cy}" r="{r * 0.62:.1f}" fill="#2b2f37"/>')
        # Spokes smeared by speed.
        body.append(f'<circle cx="{cx}" cy="{cy}" r="{r * 0.55:.1f}" fill="url(#rim)"/>')
        body.append(f'<circle cx="{cx}" cy="{cy}" r="{r * 0.62:.1f}" fill="none" stroke="#ff8200" stroke-width="2" opacity="0.9"/>')
        body.append(f'<circle cx="{cx}" cy="{cy}" r="{r * 0.18:.1f}" fill="#ffb140"/>')
        # Sidewall lettering hint and top highlight.
        body.append(f'<path d="M{cx - r * 0.8:.1f},{cy - r * 0.55:.1f} A{r * 0.97:.1f},{r * 0.97:.1f} 0 0 1 {cx + r * 0.8:.1f},{cy - r * 0.55:.1f}" '
                    f'stroke="#ffb36a" stroke-width="1.2" fill="none" opacity="0.35"/>')
    g = "".join(body)
    if flip:
        return f'<g transform="scale(1,-1)">{g}</g>'
    return g


def racing_tile():
    rnd = random.Random(7)
    W, H = 880, 520
    horizon = 262
    defs = [
        '<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#07090f"/><stop offset="0.35" stop-color="#141827"/>'
        '<stop offset="0.62" stop-color="#3a2430"/><stop offset="0.82" stop-color="#a4471a"/>'
        '<stop offset="1" stop-color="#ff8a2a"/></linearGradient>',
        '<radialGradient id="sun" cx="0.5" cy="0.5" r="0.5">'
        '<stop offset="0" stop-color="#ffd08a" stop-opacity="1"/><stop offset="0.25" stop-color="#ff9a3a" stop-opacity="0.8"/>'
        '<stop offset="1" stop-color="#ff8200" stop-opacity="0"/></radialGradient>',
        '<linearGradient id="ground" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#1a1412"/><stop offset="0.25" stop-color="#0e0e12"/>'
        '<stop offset="1" stop-color="#050608"/></linearGradient>',
        '<linearGradient id="carBody" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#3a3f4a"/><stop offset="0.45" stop-color="#1d2129"/>'
        '<stop offset="1" stop-color="#0c0e12"/></linearGradient>',
        '<linearGradient id="carTop" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#ffb140"/><stop offset="1" stop-color="#ff8200"/></linearGradient>',
        '<linearGradient id="endplate" x1="0" y1="0" x2="1" y2="1">'
        '<stop offset="0" stop-color="#2c3039"/><stop offset="1" stop-color="#0e1014"/></linearGradient>',
        '<linearGradient id="beam" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#ffe2b0" stop-opacity="0.22"/><stop offset="1" stop-color="#ffe2b0" stop-opacity="0"/></linearGradient>',
        VIGNETTE,
        '<radialGradient id="rim" cx="0.5" cy="0.5" r="0.5">'
        '<stop offset="0" stop-color="#5a606b"/><stop offset="0.6" stop-color="#30343c"/>'
        '<stop offset="1" stop-color="#1a1d22"/></radialGradient>',
        '<linearGradient id="streak" x1="0" y1="0" x2="1" y2="0">'
        '<stop offset="0" stop-color="#ff8200" stop-opacity="0"/><stop offset="1" stop-color="#ffb140" stop-opacity="0.9"/></linearGradient>',
        '<linearGradient id="fadeDown" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#ff8200" stop-opacity="0.35"/><stop offset="1" stop-color="#ff8200" stop-opacity="0"/></linearGradient>',
        blur("glow", 4), blur("soft", 3), blur("haze", 14), blur("wide", 30), hblur("smear", 18, 1.2), hblur("reflect", 1.5, 10),
    ]
    b = []
    b.append(f'<rect width="{W}" height="{H}" fill="url(#sky)"/>')
    # A few first stars high up.
    for _ in range(40):
        x, y = rnd.uniform(0, W), rnd.uniform(0, 110)
        b.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{rnd.uniform(0.4, 1.1):.2f}" fill="#dfe6ff" opacity="{rnd.uniform(0.2, 0.7):.2f}"/>')
    # Setting sun behind the paddock, and its haze.
    b.append(f'<circle cx="600" cy="{horizon - 6}" r="190" fill="url(#sun)" opacity="0.9"/>')
    b.append(f'<ellipse cx="600" cy="{horizon}" rx="420" ry="40" fill="#ff8a2a" opacity="0.45" filter="url(#wide)"/>')
    # Distant hills and the grandstand roof on the left.
    b.append(f'<path d="M0,{horizon - 20} C120,{horizon - 44} 220,{horizon - 30} 330,{horizon - 36} '
             f'C430,{horizon - 42} 520,{horizon - 22} 640,{horizon - 28} C740,{horizon - 34} 820,{horizon - 24} 880,{horizon - 30} '
             f'L880,{horizon} L0,{horizon} Z" fill="#24161a" opacity="0.85"/>')
    b.append(f'<path d="M-10,{horizon - 70} L300,{horizon - 96} L306,{horizon - 88} L-10,{horizon - 58} Z" fill="#0c0d12"/>')
    b.append(f'<path d="M0,{horizon - 62} L290,{horizon - 88} L290,{horizon} L0,{horizon} Z" fill="#101219"/>')
    for row in range(6):  # the crowd's lights under the roof
        for col in range(34):
            x = 8 + col * 8.4 + row * 1.5
            y = horizon - 74 + row * 10 + col * -0.75 + 14
            if rnd.random() < 0.55:
                c = rnd.choice(["#ffb140", "#ff8200", "#f4f5f7", "#98a0aa"])
                b.append(f'<rect x="{x:.1f}" y="{y:.1f}" width="2.2" height="2.2" fill="{c}" opacity="{rnd.uniform(0.3, 0.9):.2f}"/>')
    # Floodlight towers.
    for x, top in ((120, 70), (430, 58), (760, 64)):
        b.append(f'<path d="M{x - 3},{horizon} L{x - 1.2},{top + 20} L{x + 1.2},{top + 20} L{x + 3},{horizon} Z" fill="#0a0b0f"/>')
        b.append(f'<rect x="{x - 18}" y="{top}" width="36" height="18" fill="#121419"/>')
        for i in range(4):
            for j in range(2):
                b.append(glow_dot(x - 13 + i * 8.7, top + 4.5 + j * 9, 2.6, "#ffe2b0", 1.0))
        b.append(f'<ellipse cx="{x}" cy="{top + 10}" rx="60" ry="30" fill="#ffcf8a" opacity="0.18" filter="url(#haze)"/>')
        b.append(f'<path d="M{x - 16},{top + 16} L{x + 16},{top + 16} L{x + 150},{horizon + 40} L{x - 150},{horizon + 40} Z" '
                 f'fill="url(#beam)" opacity="0.6" filter="url(#soft)"/>')
    # The pit building with lit garages and the paddock's big screens.
    pit_top, pit_bottom = horizon - 58, horizon + 14
    b.append(f'<path d="M300,{pit_top} L880,{pit_top - 10} L880,{pit_bottom + 6} L300,{pit_bottom} Z" fill="#111319"/>')
    b.append(f'<path d="M300,{pit_top} L880,{pit_top - 10} L880,{pit_top - 4} L300,{pit_top + 5} Z" fill="#1d2029"/>')
    # Hospitality level: a band of glass with warm windows.
    for i in range(46):
        x = 306 + i * 12.6
        y = pit_top + 9 - i * 0.17
        if rnd.random() < 0.8:
            b.append(f'<rect x="{x:.1f}" y="{y:.1f}" width="9" height="6" fill="{rnd.choice(["#ffb140", "#ffd9a0", "#ff9a3a"])}" '
                     f'opacity="{rnd.uniform(0.35, 0.95):.2f}"/>')
    # Garage doors, open and lit from inside.
    for i in range(9):
        x0 = 312 + i * 63
        y0 = pit_top + 28 - i * 1.1
        b.append(f'<rect x="{x0}" y="{y0:.1f}" width="50" height="{pit_bottom - y0 - 2:.1f}" fill="#ff9a3a" opacity="0.85"/>')
        b.append(f'<rect x="{x0 + 3}" y="{y0 + 3:.1f}" width="44" height="{pit_bottom - y0 - 8:.1f}" fill="#ffd6a0" opacity="0.55"/>')
        b.append(f'<rect x="{x0 - 8}" y="{y0 - 6:.1f}" width="66" height="{pit_bottom - y0 + 8:.1f}" fill="#ff8200" opacity="0.25" filter="url(#soft)"/>')
        # Crew silhouettes in the doorways.
        for k in range(rnd.randint(0, 3)):
            px = x0 + 6 + rnd.uniform(0, 36)
            ph = rnd.uniform(14, 19)
            b.append(f'<rect x="{px:.1f}" y="{pit_bottom - ph - 2:.1f}" width="4" height="{ph:.1f}" rx="2" fill="#2a1a10" opacity="0.9"/>')
            b.append(f'<circle cx="{px + 2:.1f}" cy="{pit_bottom - ph - 4:.1f}" r="2.4" fill="#2a1a10" opacity="0.9"/>')
    # Live timing screens above the garages: the paddock is online.
    for x0, w in ((420, 120), (640, 150)):
        y0 = pit_top - 52
        b.append(f'<rect x="{x0 - 2}" y="{y0 - 2}" width="{w + 4}" height="40" fill="#06070a"/>')
        b.append(f'<rect x="{x0}" y="{y0}" width="{w}" height="36" fill="#1a1208"/>')
        for r in range(4):
            lw = rnd.uniform(0.35, 0.9) * (w - 30)
            b.append(f'<rect x="{x0 + 6}" y="{y0 + 5 + r * 8}" width="8" height="4" fill="{ACCENT}"/>')
            b.append(f'<rect x="{x0 + 18}" y="{y0 + 5 + r * 8}" width="{lw:.1f}" height="4" fill="{ACCENT_LIGHT}" opacity="0.8"/>')
        b.append(f'<rect x="{x0 - 20}" y="{y0 - 14}" width="{w + 40}" height="64" fill="#ff8200" opacity="0.12" filter="url(#haze)"/>')
        b.append(f'<rect x="{x0 + w / 2 - 2}" y="{y0 + 38}" width="4" height="{pit_top - y0 - 38 + 4}" fill="#0a0b0f"/>')
    # Pit lane: wet tarmac with reflections of the garages.
    b.append(f'<rect x="0" y="{horizon}" width="{W}" height="{H - horizon}" fill="url(#ground)"/>')
    for i in range(9):
        x0 = 312 + i * 63
        b.append(f'<rect x="{x0 + 8}" y="{pit_bottom + 2}" width="34" height="90" fill="url(#fadeDown)" filter="url(#reflect)"/>')
    b.append(f'<ellipse cx="600" cy="{horizon + 10}" rx="300" ry="14" fill="#ff8a2a" opacity="0.35" filter="url(#haze)"/>')
    # Pit lane lines in perspective and a faint data grid on the tarmac.
    vx, vy = 600, horizon - 30
    for t in (-900, -420, -60, 300, 760, 1300, 1900):
        b.append(f'<path d="M{vx + (t - vx) * 0.06:.1f},{horizon + 4} L{t},{H}" stroke="#ffb140" stroke-width="1" opacity="0.10"/>')
    y = horizon + 6
    step = 5
    while y < H:
        b.append(f'<path d="M0,{y:.1f} L{W},{y:.1f}" stroke="#ffb140" stroke-width="0.8" opacity="{0.04 + (y - horizon) / 2400:.3f}"/>')
        step *= 1.35
        y += step
    b.append(f'<path d="M0,{horizon + 186} L{W},{horizon + 170}" stroke="#f4f5f7" stroke-width="4" opacity="0.45"/>')
    b.append(f'<path d="M0,{horizon + 200} L{W},{horizon + 184}" stroke="#ff8200" stroke-width="3" opacity="0.6"/>')
    b.append(f'<path d="M0,{horizon + 24} L{W},{horizon + 20}" stroke="#98a0aa" stroke-width="1.5" opacity="0.35"/>')
    # Speed streaks behind the car.
    for _ in range(16):
        y = rnd.uniform(300, 420)
        x1 = rnd.uniform(150, 260)
        ln = rnd.uniform(120, 300)
        b.append(f'<rect x="{x1 - ln:.1f}" y="{y:.1f}" width="{ln:.1f}" height="{rnd.uniform(0.8, 2.2):.1f}" fill="url(#streak)" '
                 f'opacity="{rnd.uniform(0.2, 0.6):.2f}"/>')
    # The car, slightly from below, with its reflection.
    car_x, car_y, s = 168, 272, 1.1
    b.append(f'<ellipse cx="{car_x + 250 * s}" cy="{car_y + 126 * s}" rx="{240 * s}" ry="14" fill="#ff8200" opacity="0.22" filter="url(#haze)"/>')
    b.append(f'<g transform="translate({car_x},{car_y}) scale({s})">{formula_car()}</g>')
    # Dusk haze over everything low, and the night closing in at the edges.
    b.append(f'<rect x="0" y="{horizon - 30}" width="{W}" height="60" fill="#ff8a2a" opacity="0.06" filter="url(#haze)"/>')
    b.append(f'<rect width="{W}" height="{H}" fill="url(#vignette)"/>')
    return svg(W, H, "\n".join(b), "".join(defs))


# ---------------------------------------------------------------------------
# Tile 2: karts racing through a city street at dusk, in one-point perspective.

def kart(livery, helmet, number):
    """Rear view of a kart with its driver; origin at the ground, centred, y up negative."""
    b = []
    b.append('<ellipse cx="0" cy="2" rx="84" ry="8" fill="#000" opacity="0.75" filter="url(#soft)"/>')
    for side in (-1, 1):  # rear tyres
        x = 46 if side > 0 else -72
        b.append(f'<rect x="{x}" y="-44" width="26" height="44" rx="7" fill="#0a0b0d"/>')
        for k in range(5):
            b.append(f'<rect x="{x + 3}" y="{-40 + k * 8}" width="20" height="2" fill="#1d2026"/>')
        b.append(f'<rect x="{x + (20 if side > 0 else 1)}" y="-42" width="4" height="40" rx="2" fill="#ffb36a" opacity="0.25"/>')
    b.append('<rect x="-64" y="-26" width="128" height="5" rx="2" fill="#2a2e36"/>')  # axle and bumper bar
    b.append(f'<path d="M-48,-6 L48,-6 L42,-32 L-42,-32 Z" fill="{livery}"/>')  # rear bodywork
    b.append('<path d="M-42,-32 L42,-32 L40,-28 L-40,-28 Z" fill="#ffffff" opacity="0.35"/>')
    b.append('<rect x="-16" y="-24" width="32" height="14" rx="2" fill="#f4f5f7"/>')
    b.append(f'<text x="0" y="-12.5" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" font-size="12" fill="#151515">{number}</text>')
    b.append('<rect x="22" y="-52" width="20" height="20" rx="3" fill="#1b1e24"/>')  # engine
    b.append('<path d="M36,-40 C52,-40 56,-30 58,-18" stroke="#6b6f78" stroke-width="4" fill="none"/>')  # exhaust
    b.append('<circle cx="58" cy="-16" r="4" fill="#ff8200" opacity="0.9" filter="url(#soft)"/>')
    # Driver: back and shoulders, arms out to the wheel, seat, helmet.
    b.append(f'<path d="M-22,-50 C-28,-80 -20,-92 0,-94 C20,-92 28,-80 22,-50 Z" fill="{livery}"/>')
    b.append(f'<path d="M-20,-82 C-34,-78 -40,-66 -38,-56 L-30,-54 C-30,-64 -26,-72 -18,-74 Z" fill="{livery}"/>')
    b.append(f'<path d="M20,-82 C34,-78 40,-66 38,-56 L30,-54 C30,-64 26,-72 18,-74 Z" fill="{livery}"/>')
    b.append('<path d="M-38,-58 L-30,-56 L-30,-50 L-38,-52 Z M30,-56 L38,-58 L38,-52 L30,-50 Z" fill="#151515"/>')  # gloves
    b.append('<path d="M-3,-92 L3,-92 L2,-56 L-2,-56 Z" fill="#151515" opacity="0.55"/>')
    b.append('<path d="M-22,-80 C-16,-90 16,-90 22,-80" stroke="#ffffff" stroke-width="2" fill="none" opacity="0.35"/>')
    b.append('<path d="M-26,-28 L26,-28 L24,-58 C14,-64 -14,-64 -24,-58 Z" fill="#101216"/>')
    b.append('<path d="M-24,-58 C-14,-64 14,-64 24,-58" stroke="#3a3f48" stroke-width="1.5" fill="none"/>')
    b.append(f'<circle cx="0" cy="-106" r="17" fill="{helmet}"/>')
    b.append('<path d="M-17,-106 L17,-106 L16,-99 L-16,-99 Z" fill="#151515"/>')
    b.append(f'<path d="M-4,-123 L4,-123 L4,-100 L-4,-100 Z" fill="{livery}" opacity="0.9"/>')
    b.append('<path d="M-12,-119 C-6,-124 6,-124 12,-119" stroke="#ffffff" stroke-width="3" fill="none" opacity="0.5"/>')
    # Its glow in the wet street.
    b.append(f'<rect x="-40" y="0" width="80" height="60" fill="{livery}" opacity="0.25" filter="url(#reflect)"/>')
    return "".join(b)


def brimlo_tile():
    rnd = random.Random(11)
    W, H = 880, 520
    vx, vy = 440, 250          # vanishing point (eye height)
    F = 1.0                    # screen units per world unit at depth 1

    def P(X, Y, z):
        return (vx + F * X / z, vy + F * Y / z)

    def quad(pts, fill, extra=""):
        d = "M" + " L".join(f"{x:.1f},{y:.1f}" for x, y in pts) + " Z"
        return f'<path d="{d}" fill="{fill}" {extra}/>'

    GROUND = 170               # street level below the eye
    defs = [
        '<linearGradient id="dusk" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#090b12"/><stop offset="0.45" stop-color="#1b1a2b"/>'
        '<stop offset="0.75" stop-color="#6b2f1c"/><stop offset="1" stop-color="#ff8a2a"/></linearGradient>',
        '<linearGradient id="street" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#2a1c16"/><stop offset="0.2" stop-color="#14141a"/>'
        '<stop offset="1" stop-color="#07080b"/></linearGradient>',
        '<linearGradient id="fadeDown" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#ff8200" stop-opacity="0.5"/><stop offset="1" stop-color="#ff8200" stop-opacity="0"/></linearGradient>',
        '<linearGradient id="fadeDownLight" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#ffb140" stop-opacity="0.45"/><stop offset="1" stop-color="#ffb140" stop-opacity="0"/></linearGradient>',
        VIGNETTE,
        '<radialGradient id="cityGlow" cx="0.5" cy="0.5" r="0.5">'
        '<stop offset="0" stop-color="#ffb060" stop-opacity="0.9"/><stop offset="0.4" stop-color="#ff8200" stop-opacity="0.35"/>'
        '<stop offset="1" stop-color="#ff8200" stop-opacity="0"/></radialGradient>',
        blur("glow", 4), blur("soft", 3), blur("haze", 14), blur("wide", 30), hblur("reflect", 2, 14), hblur("smear", 10, 1),
    ]
    b = [f'<rect width="{W}" height="{H}" fill="url(#dusk)"/>']
    b.append(f'<ellipse cx="{vx}" cy="{vy}" rx="320" ry="170" fill="url(#cityGlow)"/>')
    # Far skyline at the end of the street.
    x = vx - 120
    while x < vx + 120:
        w = rnd.uniform(10, 26)
        h = rnd.uniform(20, 80)
        b.append(f'<rect x="{x:.1f}" y="{vy - h + 12:.1f}" width="{w:.1f}" height="{h:.1f}" fill="#2a1d22" opacity="0.9"/>')
        for _ in range(int(h / 8)):
            if rnd.random() < 0.5:
                b.append(f'<rect x="{x + rnd.uniform(2, w - 4):.1f}" y="{vy - h + 14 + rnd.uniform(0, h - 6):.1f}" width="1.6" height="1.6" fill="#ffc880" opacity="0.8"/>')
        x += w + rnd.uniform(0, 4)
    # Street surface and pavements.
    zn, zf = 0.15, 40
    b.append(quad([P(-2000, GROUND, zn), P(2000, GROUND, zn), P(2000, GROUND, zf), P(-2000, GROUND, zf)], "url(#street)"))
    # Buildings on both sides: facades at X = -+320, blocks separated by side streets.
    for side in (-1, 1):
        X = 330 * side
        z = 0.75
        while z < 30:
            depth = rnd.uniform(2.0, 4.5) * (1 + z / 8)
            z2 = z + depth
            top = -rnd.uniform(350, 900)
            tone = rnd.choice(["#14161d", "#181a22", "#1c1a20", "#111319"])
            near_top, far_top = P(X, top, z), P(X, top, z2)
            b.append(quad([P(X, GROUND, z), near_top, far_top, P(X, GROUND, z2)], tone))
            # Roof edge catching the last light.
            b.append(f'<path d="M{near_top[0]:.1f},{near_top[1]:.1f} L{far_top[0]:.1f},{far_top[1]:.1f}" stroke="#ff9a4a" stroke-width="1.2" opacity="0.45"/>')
            # Windows.
            floors = int((GROUND - top) / 40)
            cols = max(1, int(depth * 3.2))
            for f in range(2, floors):
                Y0 = GROUND - f * 40
                for c in range(cols):
                    za = z + (c + 0.2) * depth / cols
                    zb = z + (c + 0.75) * depth / cols
                    lit = rnd.random()
                    if lit < 0.42:
                        col = rnd.choice(["#ffb140", "#ffd9a0", "#ff9a3a", "#ffc870"])
                        op = rnd.uniform(0.55, 1.0)
                    elif lit < 0.5:
                        col, op = "#7d8a9c", 0.5
                    else:
                        col, op = "#0b0c10", 0.9
                    b.append(quad([P(X, Y0 - 8, za), P(X, Y0 - 28, za), P(X, Y0 - 28, zb), P(X, Y0 - 8, zb)], col, f'opacity="{op:.2f}"'))
            # Shop front at street level, lit.
            if rnd.random() < 0.7 and z > 1.5:
                col = rnd.choice(["#ff8200", "#ffb140", "#ffcf8a"])
                pts = [P(X, GROUND - 30, z + 0.2), P(X, GROUND - 62, z + 0.2), P(X, GROUND - 62, z2 - 0.3), P(X, GROUND - 30, z2 - 0.3)]
                b.append(quad(pts, col, 'opacity="0.6"'))
                b.append(quad(pts, col, 'opacity="0.4" filter="url(#soft)"'))
            z = z2 + rnd.uniform(0.3, 1.2) * (1 + z / 10)
    # Neon signs standing out from the facades, facing the street.
    for X, z, text in ((-300, 2.2, "BRIMLO"), (300, 3.4, "KARTS"), (-300, 6.5, "24H")):
        x0, y0 = P(X, -260, z)
        x1, y1 = P(X + 60 * (1 if X < 0 else -1), -260, z)
        w = abs(x1 - x0)
        h = 300 / z
        left = min(x0, x1)
        size = w * 0.62
        b.append(f'<rect x="{left - 6:.1f}" y="{y0 - 6:.1f}" width="{w + 12:.1f}" height="{h + 12:.1f}" fill="#ff8200" opacity="0.35" filter="url(#haze)"/>')
        b.append(f'<rect x="{left:.1f}" y="{y0:.1f}" width="{w:.1f}" height="{h:.1f}" fill="#0c0d11" stroke="#ff8200" stroke-width="{max(1, 4 / z):.1f}"/>')
        n = len(text)
        for i, ch in enumerate(text):
            cy = y0 + (i + 0.8) * h / (n + 0.3)
            b.append(f'<text x="{left + w / 2:.1f}" y="{cy:.1f}" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" '
                     f'font-size="{size:.1f}" fill="#ffd9a0" stroke="#ff8200" stroke-width="{max(0.6, 2 / z):.1f}">{ch}</text>')
    # Street lamps: sodium light pools on the wet street.
    for side in (-1, 1):
        for z in (1.6, 3.2, 5.5, 9, 15):
            X = 280 * side
            bx, by = P(X, GROUND, z)
            tx, ty = P(X, -330, z)
            hx, hy = P(X - 60 * side, -330, z)
            b.append(f'<path d="M{bx:.1f},{by:.1f} L{tx:.1f},{ty:.1f} L{hx:.1f},{hy:.1f}" stroke="#0a0b0e" stroke-width="{max(1, 10 / z):.1f}" fill="none"/>')
            b.append(glow_dot(hx, hy + 4 / z, max(1.2, 7 / z), "#ffb140", 1.0))
            b.append(f'<ellipse cx="{hx:.1f}" cy="{hy + 30 / z:.1f}" rx="{90 / z:.1f}" ry="{60 / z:.1f}" fill="#ffb140" opacity="0.18" filter="url(#haze)"/>')
            gx, gy = P(X - 60 * side, GROUND, z)
            b.append(f'<ellipse cx="{gx:.1f}" cy="{gy:.1f}" rx="{160 / z:.1f}" ry="{26 / z:.1f}" fill="#ffb140" opacity="0.22" filter="url(#haze)"/>')
            # The lamp's reflection in the wet tarmac.
            b.append(f'<rect x="{hx - 5 / z:.1f}" y="{gy:.1f}" width="{10 / z:.1f}" height="{200 / z:.1f}" fill="url(#fadeDownLight)" filter="url(#reflect)"/>')
    # Barriers with kerb stripes: the street is a circuit tonight.
    for side in (-1, 1):
        X = 250 * side
        z = 0.8
        i = 0
        while z < 30:
            z2 = z * 1.18
            col = ACCENT if i % 2 == 0 else "#e8e9ec"
            b.append(quad([P(X, GROUND, z), P(X, GROUND - 26, z), P(X, GROUND - 26, z2), P(X, GROUND, z2)], col, 'opacity="0.9"'))
            b.append(quad([P(X, GROUND, z), P(X + 30 * side, GROUND, z), P(X + 30 * side, GROUND, z2), P(X, GROUND, z2)], "#15171c"))
            z, i = z2, i + 1
    # Centre line and the racing line's rubber.
    z = 0.8
    while z < 30:
        z2 = z * 1.12
        b.append(quad([P(-4, GROUND, z), P(4, GROUND, z), P(4, GROUND, z2), P(-4, GROUND, z2)], "#ffb140", 'opacity="0.55"'))
        z = z2 * 1.12
    # Reflections of the shop fronts and signs.
    for X, z in ((-300, 2.2), (300, 3.4), (-300, 6.5)):
        x0, y0 = P(X + 30 * (1 if X < 0 else -1), GROUND, z)
        b.append(f'<rect x="{x0 - 18 / z:.1f}" y="{y0:.1f}" width="{36 / z:.1f}" height="{300 / z:.1f}" fill="url(#fadeDown)" filter="url(#reflect)"/>')
    # Speed lines on the street.
    for _ in range(26):
        X = rnd.uniform(-230, 230)
        z = rnd.uniform(1.0, 4)
        x0, y0 = P(X, GROUND - rnd.uniform(0, 40), z)
        x1, y1 = P(X, GROUND - rnd.uniform(0, 40), z * 1.6)
        b.append(f'<path d="M{x0:.1f},{y0:.1f} L{x1:.1f},{y1:.1f}" stroke="#ffd9a0" stroke-width="{rnd.uniform(0.6, 1.6):.1f}" opacity="{rnd.uniform(0.1, 0.35):.2f}"/>')
    # Three karts, far to near.
    for X, z, livery, helmet, number in ((30, 6.5, "#98a0aa", "#f4f5f7", "31"),
                                         (120, 3.0, "#ffb140", "#151515", "12"),
                                         (-120, 1.6, "#ff8200", "#f4f5f7", "02")):
        gx, gy = P(X, GROUND, z)
        s = 2.3 / z
        b.append(f'<g transform="translate({gx:.1f},{gy:.1f}) scale({s:.3f})">{kart(livery, helmet, number)}</g>')
    # Evening haze low over the street, and the night closing in at the edges.
    b.append(f'<rect x="0" y="{vy - 40}" width="{W}" height="80" fill="#ff9a4a" opacity="0.10" filter="url(#haze)"/>')
    b.append(f'<rect width="{W}" height="{H}" fill="url(#vignette)"/>')
    return svg(W, H, "\n".join(b), "".join(defs))


# ---------------------------------------------------------------------------
# The logo (drawn over the second tile) and the window icon, on transparency.

def logo():
    W, H = 512, 256
    defs = [
        '<linearGradient id="word" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#ffd089"/><stop offset="0.45" stop-color="#ffb140"/>'
        '<stop offset="1" stop-color="#ff8200"/></linearGradient>',
        '<filter id="shadow" x="-20%" y="-40%" width="140%" height="180%"><feGaussianBlur stdDeviation="7"/></filter>',
        '<filter id="glowSoft" x="-20%" y="-40%" width="140%" height="180%"><feGaussianBlur stdDeviation="3"/></filter>',
    ]
    word = ('<text x="256" y="166" text-anchor="middle" font-family="DejaVu Sans Condensed" font-weight="bold" '
            'font-style="oblique" font-size="108" letter-spacing="1">BRIMLO</text>')
    b = []
    # A soft dark halo keeps the mark readable on any picture.
    b.append(f'<g filter="url(#shadow)" opacity="0.85"><rect x="60" y="46" width="392" height="176" rx="40" fill="#08090c"/></g>')
    # Publisher line with accent bars.
    b.append('<text x="256" y="62" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" font-size="22" '
             'letter-spacing="9" fill="#f4f5f7">ORVANTA</text>')
    b.append('<path d="M92,54 L146,54 L142,60 L88,60 Z" fill="#ff8200"/>')
    b.append('<path d="M370,54 L424,54 L420,60 L366,60 Z" fill="#ff8200"/>')
    # The word mark: glow, dark outline, gradient fill, highlight.
    b.append(f'<g fill="#ff8200" opacity="0.5" filter="url(#glowSoft)">{word}</g>')
    b.append(f'<g fill="none" stroke="#08090c" stroke-width="10" stroke-linejoin="round">{word}</g>')
    b.append(f'<g fill="url(#word)">{word}</g>')
    # Speed chevrons and the tag line.
    for i in range(3):
        x = 64 + i * 16
        b.append(f'<path d="M{x},190 L{x + 10},190 L{x + 20},202 L{x + 10},214 L{x},214 L{x + 10},202 Z" fill="#ff8200" opacity="{0.45 + i * 0.25:.2f}"/>')
    b.append('<text x="272" y="210" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" font-size="18" '
             'letter-spacing="6" fill="#ffb140">CITY KART RACING</text>')
    return svg(W, H, "\n".join(b), "".join(defs))


def icon():
    S = 256
    c = 44  # corner cut, like the window's tiles and buttons
    defs = [
        '<linearGradient id="plate" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#1c2028"/><stop offset="1" stop-color="#08090c"/></linearGradient>',
        '<linearGradient id="ring" x1="0" y1="0" x2="1" y2="1">'
        '<stop offset="0" stop-color="#ffc870"/><stop offset="0.5" stop-color="#ff9a1a"/>'
        '<stop offset="1" stop-color="#ff8200"/></linearGradient>',
        '<filter id="glowSoft" x="-30%" y="-30%" width="160%" height="160%"><feGaussianBlur stdDeviation="6"/></filter>',
    ]
    outline = f"M{8 + c},8 L{S - 8},8 L{S - 8},{S - 8 - c} L{S - 8 - c},{S - 8} L8,{S - 8} L8,{8 + c} Z"
    b = [f'<path d="{outline}" fill="url(#plate)" stroke="#ff8200" stroke-width="6" stroke-linejoin="miter"/>']
    # An "O" like a wheel seen at speed: a heavy ring with a slanted cut.
    ring = ('<path fill-rule="evenodd" d="M128,52 A76,76 0 1 1 127.9,52 Z M128,90 A38,38 0 1 0 128.1,90 Z"/>')
    slant = 'transform="translate(140,128) skewX(-14) translate(-128,-128)"'
    b.append(f'<g fill="#ff8200" opacity="0.55" filter="url(#glowSoft)" {slant}>{ring}</g>')
    b.append(f'<g fill="url(#ring)" {slant}>{ring}</g>')
    # Speed lines leaving the ring.
    for i, (y, w) in enumerate(((104, 58), (128, 74), (152, 50))):
        b.append(f'<path d="M{26 + i * 6},{y} L{26 + i * 6 + w},{y} L{22 + i * 6 + w},{y + 8} L{22 + i * 6},{y + 8} Z" '
                 f'fill="#ffb140" stroke="#08090c" stroke-width="3" paint-order="stroke"/>')
    return svg(S, S, "\n".join(b), "".join(defs))


# ---------------------------------------------------------------------------
# The installer's finish page: the picture on its left, 164 x 314 (the size
# the installer system's pages take), in the window's colours with the
# icon's wheel and the launcher's name.

def installer_wizard():
    W, H = 164, 314
    defs = [
        '<linearGradient id="plate" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#1c2028"/><stop offset="0.6" stop-color="#0d0f13"/>'
        '<stop offset="1" stop-color="#08090c"/></linearGradient>',
        '<linearGradient id="ring" x1="0" y1="0" x2="1" y2="1">'
        '<stop offset="0" stop-color="#ffc870"/><stop offset="0.5" stop-color="#ff9a1a"/>'
        '<stop offset="1" stop-color="#ff8200"/></linearGradient>',
        '<filter id="glowSoft" x="-30%" y="-30%" width="160%" height="160%"><feGaussianBlur stdDeviation="4"/></filter>',
    ]
    b = [f'<rect width="{W}" height="{H}" fill="url(#plate)"/>']
    # The accent edge of the window's panels, with the corner cut.
    b.append(f'<path d="M0,0 L6,0 L6,{H - 18} L0,{H - 12} Z" fill="#ff8200"/>')
    # The icon's wheel, smaller, with its speed lines.
    ring = ('<path fill-rule="evenodd" d="M86,58 A38,38 0 1 1 85.9,58 Z M86,77 A19,19 0 1 0 86.1,77 Z"/>')
    slant = 'transform="translate(92,96) skewX(-14) translate(-86,-96)"'
    b.append(f'<g fill="#ff8200" opacity="0.55" filter="url(#glowSoft)" {slant}>{ring}</g>')
    b.append(f'<g fill="url(#ring)" {slant}>{ring}</g>')
    for i, (y, w) in enumerate(((84, 30), (96, 38), (108, 26))):
        b.append(f'<path d="M{22 + i * 3},{y} L{22 + i * 3 + w},{y} L{20 + i * 3 + w},{y + 4} L{20 + i * 3},{y + 4} Z" '
                 f'fill="#ffb140" stroke="#08090c" stroke-width="1.5" paint-order="stroke"/>')
    # The header's words: ORVANTA over LAUNCHER, spaced as on the screen.
    b.append('<text x="86" y="176" text-anchor="middle" font-family="DejaVu Sans Condensed" font-weight="bold" '
             'font-style="oblique" font-size="26" letter-spacing="2" fill="#f4f5f7">ORVANTA</text>')
    b.append('<text x="86" y="198" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" font-size="11" '
             'letter-spacing="5" fill="#ff8200">LAUNCHER</text>')
    # Chevrons and the step line, dim, at the foot.
    for i in range(3):
        x = 64 + i * 14
        b.append(f'<path d="M{x},262 L{x + 8},262 L{x + 16},272 L{x + 8},282 L{x},282 L{x + 8},272 Z" '
                 f'fill="#ff8200" opacity="{0.35 + i * 0.25:.2f}"/>')
    b.append('<text x="86" y="300" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" font-size="7" '
             'letter-spacing="1.5" fill="#8a909c">SELECT  \u00b7  UPDATE  \u00b7  PLAY</text>')
    return svg(W, H, "\n".join(b), "".join(defs))


PICTURES = {
    "icon": icon,
    "logo": logo,
    "tile_racing": racing_tile,
    "tile_brimlo": brimlo_tile,
    "installer_wizard": installer_wizard,
}

if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(".")
    out.mkdir(parents=True, exist_ok=True)
    for name, make in PICTURES.items():
        (out / f"{name}.svg").write_text(make())
