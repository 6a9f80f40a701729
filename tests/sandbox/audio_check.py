#!/usr/bin/env python3
"""Checks of captured audio for the sandbox tests (read-only on files, with
ffprobe/ffmpeg). Each command prints what it found and exits 0 when the
check holds.

  probe FILE                       codec,rate,channels of the first audio stream
  tone FILE HZ                     the decoded audio holds a tone of HZ (the
                                   other sources' tones and its neighbours far
                                   weaker); prints its amplitude
  steps FILE SAMPLES               decoded audio frames SAMPLES apart
                                   (no lost or doubled frame)
  avsync FILE LIMIT_MS             onset of the once-a-second beep against the
                                   picture whose bottom band flashes, per second:
                                   the median offset within LIMIT_MS, the
                                   halves' medians within 10 ms (no drift)
"""
import math
import re
import subprocess
import sys


def run(args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout


def probe(path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
               "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path]).decode()
    return out.strip().splitlines()[0] if out.strip() else ""


def decoded(path):
    rate = int(probe(path).split(",")[1])
    raw = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1",
               "-f", "s16le", "-acodec", "pcm_s16le", "-"])
    n = len(raw) // 2
    return rate, [int.from_bytes(raw[2 * i:2 * i + 2], "little", signed=True) for i in range(n)]


def amplitude(samples, hz, rate):
    """Amplitude of one frequency (Goertzel)."""
    w = 2 * math.pi * hz / rate
    coeff = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s0 = x + coeff * s1 - s2
        s2, s1 = s1, s0
    n = len(samples)
    power = (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n)
    return 2 * math.sqrt(max(power, 0.0))


def tone(path, hz):
    rate, s = decoded(path)
    # One second from the middle of what decoded, away from the start-up.
    if len(s) < 2 * rate:
        print(f"  only {len(s)} samples decoded")
        return False
    mid = len(s) // 2
    part = s[mid - rate // 2: mid + rate // 2]
    a = amplitude(part, hz, rate)
    others = {f: amplitude(part, f, rate) for f in (250, 400, 1000, 1500, hz * 0.8, hz * 1.2)}
    print(f"  {hz} Hz amplitude {a:.0f}; others " + ", ".join(f"{f:g}: {v:.0f}" for f, v in others.items()))
    print(f"AMPLITUDE {a:.0f}")
    return a > 500 and all(a > 10 * v for v in others.values())


def steps(path, samples):
    codec, rate, _ = probe(path).split(",")
    # Decoded frames: the multiplexer may carry several frames in one packet.
    out = run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "frame=pts_time",
               "-of", "csv=p=0", path]).decode().split()
    fields = [x.split(",")[0] for x in out]
    pts = [float(x) for x in fields if re.match(r"^-?[0-9.]+$", x)]
    if len(pts) < 10:
        print(f"  only {len(pts)} {codec} frames decoded")
        return False
    want = int(samples) / int(rate)
    d = [b - a for a, b in zip(pts, pts[1:])]
    bad = [x for x in d if abs(x - want) > 0.0015]
    print(f"  {len(pts)} {codec} frames over {pts[-1] - pts[0]:.2f} s, steps {min(d):.4f} to {max(d):.4f} s "
          f"(a frame is {want:.4f} s), {len(bad)} off")
    return len(pts) > 10 and not bad


def metadata_lines(args, key):
    """(pts_time, value) per frame from ffmpeg's metadata printer."""
    out = run(args).decode(errors="replace").splitlines()
    result, t = [], None
    for line in out:
        m = re.search(r"pts_time:(-?[0-9.]+)", line)
        if m:
            t = float(m.group(1))
            continue
        if line.startswith(key + "=") and t is not None:
            v = line.split("=", 1)[1]
            result.append((t, float(v) if v not in ("-inf", "inf", "nan") else -200.0))
            t = None
    return result


def avsync(path, limit_ms):
    rate = int(probe(path).split(",")[1])
    video = metadata_lines(["ffmpeg", "-nostdin", "-v", "error", "-copyts", "-i", path, "-map", "0:v:0", "-vf",
                            "crop=iw:ih/12:0:ih*11/12,signalstats,"
                            "metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"],
                           "lavfi.signalstats.YAVG")
    chunk = max(rate // 1000, 1)
    audio = metadata_lines(["ffmpeg", "-nostdin", "-v", "error", "-copyts", "-i", path, "-map", "0:a:0", "-af",
                            f"asetnsamples=n={chunk}:p=0,astats=metadata=1:reset=1,"
                            "ametadata=mode=print:key=lavfi.astats.Overall.Peak_level:file=-",
                            "-f", "null", "-"], "lavfi.astats.Overall.Peak_level")
    if len(video) < 10 or len(audio) < 100:
        print(f"  too little decoded: {len(video)} pictures, {len(audio)} audio chunks")
        return False
    lo, hi = min(v for _, v in video), max(v for _, v in video)
    flashes = [t for (t, v), (_, p) in zip(video[1:], video) if v > (lo + hi) / 2 >= p]
    # The beep is 6 dB above the tone: its onset is the first chunk above
    # the middle of the two levels after at least 200 ms below it.
    levels = sorted(v for _, v in audio)
    middle = (levels[len(levels) // 2] + levels[len(levels) * 98 // 100]) / 2
    onsets, quiet_since = [], None
    for t, level in audio:
        if level > middle:
            if quiet_since is not None and t - quiet_since >= 0.2:
                onsets.append(t)
            quiet_since = None
        elif quiet_since is None:
            quiet_since = t
    offsets = []
    for f in flashes:
        near = [o for o in onsets if abs(o - f) < 0.4]
        if near:
            offsets.append((min(near, key=lambda o: abs(o - f)) - f) * 1000)
    if len(offsets) < 3:
        print(f"  {len(flashes)} flashes, {len(onsets)} beeps: too few pairs")
        return False
    # Medians: a picture the loaded machine encoded late moves one second's
    # figure, not the codec's offset.
    def median(v):
        v = sorted(v)
        return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2
    offset = median(offsets)
    half = len(offsets) // 2
    drift = median(offsets[half:]) - median(offsets[:half])
    print(f"  {len(offsets)} seconds: audio minus video {offset:+.1f} ms (median), from {min(offsets):+.1f} to "
          f"{max(offsets):+.1f} ms, second half minus first {drift:+.1f} ms")
    print(f"AVSYNC {offset:+.1f} {min(offsets):+.1f} {max(offsets):+.1f} {drift:+.1f}")
    return abs(offset) <= float(limit_ms) and abs(drift) <= 10.0


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "probe":
        print(probe(args[0]))
        return 0
    ok = {"tone": lambda: tone(args[0], float(args[1])),
          "steps": lambda: steps(args[0], args[1]),
          "avsync": lambda: avsync(args[0], args[1])}[cmd]()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
