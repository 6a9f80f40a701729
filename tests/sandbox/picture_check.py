#!/usr/bin/env python3
"""Checks of captured pictures for the sandbox tests (read-only on files,
with ffprobe/ffmpeg). Each command prints what it found and exits 0 when
the check holds.

  box FILE COLOUR        the first key picture shows the test picture's
                         moving box in COLOUR: white (HDMI) or yellow (SDI)
  psnr FILE PNG [luma]   PSNR (dB) of the first key picture against PNG
                         scaled to the picture's size (luma: Y plane only);
                         prints "PSNR <dB>", exits 0 when above 30 dB
"""
import re
import subprocess
import sys


def run(args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


def size(path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
               "-of", "csv=p=0", path]).stdout.decode().split()
    w, h = out[0].split(",")[:2]
    return int(w), int(h)


KEY = "select='eq(pict_type\\,I)'"


def box(path, colour):
    w, h = size(path)
    raw = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf", KEY + ",format=yuv444p", "-frames:v", "1",
               "-f", "rawvideo", "-"]).stdout
    if len(raw) < 3 * w * h:
        print(f"  no key picture decoded ({len(raw)} bytes)")
        return False
    y, u, v = raw[:w * h], raw[w * h:2 * w * h], raw[2 * w * h:3 * w * h]
    # The box's rows: from a quarter of the height, a sixth of it high
    # (the middle part, clear of the counter and the bottom band).
    top, bottom = h // 4 + h // 24, h // 4 + h // 6 - h // 24
    yellow = white = 0
    for r in range(top, bottom):
        for c in range(0, w, 2):
            i = r * w + c
            if y[i] > 195 and u[i] < 40 and v[i] > 130:
                yellow += 1
            elif y[i] > 222 and abs(u[i] - 128) < 12 and abs(v[i] - 128) < 12:
                white += 1
    print(f"  {w}x{h}: yellow box pixels {yellow}, white {white}")
    want, other = (yellow, white) if colour == "yellow" else (white, yellow)
    # The box is h/6 square: at least a third of its sampled area.
    return want > (h // 6) * (h // 6) // 6 and other < want // 10


def psnr(path, png, luma):
    w, h = size(path)
    fmt = "gray" if luma else "yuv444p"
    r = run(["ffmpeg", "-nostdin", "-v", "info", "-i", path, "-i", png, "-lavfi",
             f"[0:v]{KEY},format={fmt},trim=end_frame=1[a];[1:v]scale={w}:{h},format={fmt}[b];[a][b]psnr",
             "-f", "null", "-"])
    m = re.findall(r"PSNR .*average:([0-9.inf]+)", r.stderr.decode(errors="replace"))
    if not m:
        print("  no PSNR measured")
        return False
    value = float(m[-1]) if m[-1] != "inf" else 99.0
    print(f"PSNR {value:.1f}")
    return value > 30.0


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "box":
        ok = box(args[0], args[1])
    else:
        ok = psnr(args[0], args[1], len(args) > 2 and args[2] == "luma")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
