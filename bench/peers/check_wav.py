#!/usr/bin/env python3
"""check_wav.py [--agree DB] FILE... -> per file: ok/BAD, frames, channels, rate, format, peak, rms.

Reads RIFF/WAVE directly (stdlib only) and checks each file: header finalised (data size matches
the file), 2 channels, 48 kHz, 2,880,000 frames (60 s), non-silent, finite, no sample above 0 dBFS.
With --agree DB, the files are renders of one workload by different engines and their RMS levels
must also lie within DB decibels of each other. Exit status 1 when any check fails."""
import array
import math
import os
import struct
import sys

FRAMES = 2880000


def db(x):
    return 20 * math.log10(x) if x > 0 else float("-inf")


def read(path):
    """(problems, description, rms) of one file."""
    d = open(path, "rb").read()
    if d[:4] != b"RIFF" or d[8:12] != b"WAVE":
        return ["not RIFF/WAVE"], os.path.basename(path), 0.0
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(d):
        cid, size = d[pos:pos + 4], struct.unpack("<I", d[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", d[pos + 8:pos + 24])
            if fmt[0] == 0xFFFE and size >= 40:        # WAVE_FORMAT_EXTENSIBLE: the tag is in the GUID
                fmt = (struct.unpack("<H", d[pos + 32:pos + 34])[0],) + fmt[1:]
        elif cid == b"data":
            data = (pos + 8, size)
            break
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        return ["missing fmt/data chunk"], os.path.basename(path), 0.0
    tag, ch, rate, _, align, bits = fmt
    off, size = data
    problems = []
    if size == 0 or off + size > len(d):
        problems.append(f"data size {size} vs file {len(d) - off} (header not finalised?)")
        size = (len(d) - off) // align * align
    frames = size // align
    if ch != 2: problems.append(f"{ch} channels")
    if rate != 48000: problems.append(f"rate {rate}")
    if frames != FRAMES: problems.append(f"{frames} frames, expected {FRAMES}")
    if tag != 3 or bits != 32:
        return problems + [f"format tag {tag} bits {bits}, expected 32-bit float"], os.path.basename(path), 0.0
    a = array.array("f")
    a.frombytes(d[off:off + size])
    if sys.byteorder != "little":
        a.byteswap()
    if any(v != v or v in (math.inf, -math.inf) for v in a):
        return problems + ["non-finite sample"], os.path.basename(path), 0.0
    peak = max(max(a, default=0.0), -min(a, default=0.0))
    rms = math.sqrt(math.fsum(v * v for v in a) / max(len(a), 1))
    if rms < 1e-4: problems.append("silent")
    if peak > 1.0: problems.append("clipping (peak > 0 dBFS)")
    desc = (f"{os.path.basename(path)} frames={frames} ch={ch} rate={rate} float32 "
            f"peak={db(peak):.2f}dBFS rms={db(rms):.2f}dBFS")
    return problems, desc, rms


def main():
    args = sys.argv[1:]
    agree = None
    if args[:1] == ["--agree"]:
        agree, args = float(args[1]), args[2:]
    failed = False
    levels = []
    for path in args:
        problems, desc, rms = read(path)
        failed |= bool(problems)
        levels.append(rms)
        print(("ok  " if not problems else "BAD ") + desc + ("" if not problems else "  <- " + "; ".join(problems)))
    if agree is not None and len(levels) > 1 and min(levels) > 0:
        spread = db(max(levels)) - db(min(levels))
        ok = spread <= agree
        failed |= not ok
        print(f"{'ok ' if ok else 'BAD'} rms spread {spread:.2f} dB (allowed {agree:g} dB)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
