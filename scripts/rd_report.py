#!/usr/bin/python3
"""Rate-distortion report: each clip at three data rates through vellconv (every speed level,
and levels 0 and 3 with --tune psnr),
VP8 (vpxenc, good quality, 2-pass) and Theora (theora_encoder_example, 2-pass); prints one
table of payload kbit/s, luma PSNR against the source, encode fps with 2 threads and decode fps
with one thread. Run through scripts/rd_report.sh, which builds the tools, installs the other
encoders and makes the clips.

usage: rd_report.py BUILD_DIR CLIP_DIR WORK_DIR [--quick]
Environment: VELL_RD_CLIPS (comma-separated clip names) and VELL_RD_RUNS (comma-separated
encoders: vell0 .. vell3 for the speed levels, vell0p and vell3p with --tune psnr, vp8,
theora) take a subset.
"""
import os
import struct
import subprocess
import sys
import time

import numpy as np

CLIPS = [("shots480", (750, 1500, 3000)), ("wide720", (2000, 4000, 8000)), ("wings288", (400, 800, 1600))]
if os.environ.get("VELL_RD_CLIPS"):  # a subset, for trying the report out
    CLIPS = [c for c in CLIPS if c[0] in os.environ["VELL_RD_CLIPS"].split(",")]
SPEEDS = (0, 1, 2, 3)
PSNR_SPEEDS = (0, 3)  # levels also run with --tune psnr


def read_y4m(path):
    """Header fields and the list of frames' luma planes (numpy arrays)."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"\n")
    fields = data[:end].split()[1:]
    w = int([x for x in fields if x.startswith(b"W")][0][1:])
    h = int([x for x in fields if x.startswith(b"H")][0][1:])
    rate = [x for x in fields if x.startswith(b"F")]
    num, den = (int(v) for v in rate[0][1:].split(b":")) if rate else (30, 1)
    colour = [x for x in fields if x.startswith(b"C")]
    colour = colour[0][1:].decode() if colour else "420jpeg"
    chroma = 0 if colour == "mono" else (w + 1) // 2 * ((h + 1) // 2) * 2
    size = w * h + chroma
    lumas, pos = [], end + 1
    while pos < len(data):
        line_end = data.index(b"\n", pos)
        pos = line_end + 1
        lumas.append(np.frombuffer(data, np.uint8, w * h, pos).reshape(h, w))
        pos += size
    return w, h, num / den, lumas


def psnr(source, decoded):
    n = min(len(source), len(decoded))
    if n != len(source):
        print("  warning: %d of %d frames decoded" % (n, len(source)), file=sys.stderr)
    err = sum(float(np.sum((a.astype(np.float64) - b.astype(np.float64)) ** 2)) for a, b in zip(source[:n], decoded[:n]))
    mse = err / sum(a.size for a in source[:n])
    return 99.0 if mse == 0 else 10 * np.log10(255.0 * 255.0 / mse)


def vell_payload(path):
    """Bytes of the frame packets (from the first frame's start to the last one's end)."""
    with open(path, "rb") as f:
        data = f.read()
    frames, tracks = struct.unpack_from("<I", data, 8)[0], struct.unpack_from("<I", data, 40)[0]
    index = 44 + 12 * tracks
    first = struct.unpack_from("<I", data, index)[0] & ~3
    last = struct.unpack_from("<I", data, index + 4 * frames)[0] & ~3
    return last - first


def ivf_payload(path):
    with open(path, "rb") as f:
        data = f.read()
    pos, total = struct.unpack_from("<H", data, 6)[0], 0
    while pos + 12 <= len(data):
        size = struct.unpack_from("<I", data, pos)[0]
        total += size
        pos += 12 + size
    return total


def ogg_payload(path):
    """Bytes of the Theora data packets (the three header packets left out)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, packets, total, current = 0, 0, 0, 0
    while pos + 27 <= len(data) and data[pos:pos + 4] == b"OggS":
        segments = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + segments]
        pos += 27 + segments
        for lace in lacing:
            current += lace
            pos += lace
            if lace < 255:
                if packets >= 3:
                    total += current
                packets += 1
                current = 0
    return total


def timed(cmd, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=stdout, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    build, clips, work = sys.argv[1:4]
    quick = "--quick" in sys.argv
    vellconv = os.path.join(build, "tools", "vellconv")
    velldump = os.path.join(build, "tools", "velldump")
    rows = []
    for name, rates in CLIPS:
        src = os.path.join(clips, name + ".y4m")
        w, h, fps, source = read_y4m(src)
        frames = len(source)
        seconds = frames / fps
        for kbits in (rates[1:2] if quick else rates):
            runs = [("vell speed %d" % s, "vell", s) for s in SPEEDS] + [("vell speed %d psnr" % s, "vell", "%dp" % s)
                                                                         for s in PSNR_SPEEDS]
            runs += [("VP8", "vp8", None), ("Theora", "theora", None)]
            if os.environ.get("VELL_RD_RUNS"):
                wanted = os.environ["VELL_RD_RUNS"].split(",")
                runs = [r for r in runs if r[1] + ("" if r[2] is None else str(r[2])) in wanted]
            for label, kind, speed in runs:
                out = os.path.join(work, "%s-%d-%s" % (name, kbits, kind + ("" if speed is None else str(speed))))
                dec = out + ".y4m"
                if kind == "vell":
                    tune = ["--tune", "psnr"] if str(speed).endswith("p") else []
                    enc_time = timed([vellconv, src, "-o", out + ".vel", "-r", str(kbits), "-t", "2", "--speed",
                                      str(speed).rstrip("p"), "--quiet"] + tune)
                    payload = vell_payload(out + ".vel")
                    dec_time = timed([velldump, "video", out + ".vel", dec])
                elif kind == "vp8":
                    enc_time = timed(["vpxenc", "--codec=vp8", "--good", "--cpu-used=0", "--passes=2", "--threads=2",
                                      "--target-bitrate=%d" % kbits, "--ivf", "-o", out + ".ivf", src])
                    payload = ivf_payload(out + ".ivf")
                    dec_time = timed(["vpxdec", "--threads=1", "-o", dec, out + ".ivf"])
                else:
                    enc_time = timed(["theora_encoder_example", "--two-pass", "-V", str(kbits), "-o", out + ".ogv", src])
                    payload = ogg_payload(out + ".ogv")
                    with open(dec, "wb") as f:
                        dec_time = timed(["theora_dump_video", out + ".ogv"], stdout=f)
                _, _, _, decoded = read_y4m(dec)
                rows.append((name, kbits, label, payload * 8 / seconds / 1000, psnr(source, decoded), frames / enc_time,
                             frames / dec_time))
                print("%-9s %5d %-18s %8.0f %7.2f %8.1f %8.1f" % rows[-1], file=sys.stderr)
                for path in (dec,):
                    os.remove(path)
    print("| clip | target kbit/s | encoder | payload kbit/s | luma PSNR (dB) | encode fps (2 threads) | decode fps (1 thread) |")
    print("|---|---:|---|---:|---:|---:|---:|")
    for r in rows:
        print("| %s | %d | %s | %.0f | %.2f | %.1f | %.1f |" % r)


if __name__ == "__main__":
    main()
