#!/usr/bin/env python3
"""Writes the peer workloads W4..W10 for Csound (.csd), Pure Data (.pd) and tarnweave (.score).

Every workload renders 60 s at 48 kHz, stereo, in 64-frame blocks, to a 32-bit float WAV:

  W4  FM            150 two-operator voices: a sine at 1.5 fc, deviation 3 fc, modulates the
                    frequency of a sine at fc = 110 + 3.1 i Hz; amplitude 0.002; both channels
  W5  delays        48 voices: an impulse train at 2 + 0.07 i Hz into four parallel feedback combs
                    (29.7/37.1/41.1/43.7 ms, stretched by 0.5 % per voice, 2 s decay, linear read)
                    summed, then two all-passes in series (5.0 and 1.7 ms, gain 0.7, integer read)
  W6  playback      200 voices looping one 4 s mono buffer at rates 0.5 + 0.0075 i, linear read
  W7  noise         200 voices: white noise through a band-pass at 100 * 1.02^i Hz, Q 5
  W8  granular      30,000 grains of 0.1 s (fixed seed): each reads the buffer from a random
                    frame at a random rate of 0.5..2 under a 50 ms up / 50 ms down envelope
  W9  spectral      24 voices: saw at 60 + 7.3 i Hz -> FFT 1024, hop 256, Hann -> brick-wall
                    low-pass keeping bins 0..102 (below 4.83 kHz) -> inverse FFT
  W10 demand        100 voices: a sequencer steps a sine through 8 pitch ratios of 110 + 4.4 i Hz
                    on a loop of 6 durations (0.1..0.3 s); a second one picks a random level
                    out of 0.6/0.8/1.0 ten times a second

The buffer of W6 and W8 is src/buffer.wav, a 4 s mono float WAV this script synthesises
(plucked strings, additions and multiplications only, so its bits are the same everywhere).

    gen.py DIR                    programs for all three engines into DIR/src, renders go to DIR/out
    gen.py DIR --tarnweave-only   only the tarnweave scores and the buffer (used by `make bench`)

The tarnweave scores are binary score files (big-endian u32 length + one OSC bundle per record,
time tags in seconds from the start); the synth definitions (and the buffer) come in the first
bundle, the last bundle is an empty one at 60 s.
"""
import json
import math
import os
import random
import struct
import sys

SR = 48000
KSMPS = 64
DUR = 60.0
NFRAMES = int(SR * DUR)
SINE_TABLE = 8192        # Csound oscili table; Pd's osc~ uses its own 512-point cosine table

# W4 FM
W4_N = 150
W4_AMP = 0.002
def w4_carrier(i): return 110.0 + 3.1 * i
W4_RATIO = 1.5           # modulator frequency / carrier frequency
W4_INDEX = 2.0           # deviation = index * modulator frequency

# W5 delays
W5_N = 48
W5_AMP = 0.05
W5_COMBS = (0.0297, 0.0371, 0.0411, 0.0437)
W5_COMB_DECAY = 2.0
W5_ALLPASSES = (0.0050, 0.0017)
W5_ALLPASS_GAIN = 0.7
W5_MAX_DELAY = 0.05
LN_0001 = -6.907755278982137     # ln(0.001): 60 dB of decay
def w5_freq(i): return 2.0 + 0.07 * i
def w5_combs(i): return [d * (1.0 + 0.005 * i) for d in W5_COMBS]
def w5_allpasses(i): return [d * (1.0 + 0.003 * i) for d in W5_ALLPASSES]
def decay_for_gain(delay, gain): return LN_0001 * delay / math.log(gain)   # feedback = gain
def gain_for_decay(delay, decay): return math.exp(LN_0001 * delay / decay)

# Buffer of W6/W8
BUF_SECONDS = 4.0
BUF_FRAMES = int(SR * BUF_SECONDS)

# W6 playback
W6_N = 200
W6_AMP = 0.01
def w6_rate(i): return 0.5 + 0.0075 * i

# W7 noise
W7_N = 200
W7_AMP = 0.02
W7_Q = 5.0
def w7_freq(i): return 100.0 * 1.02 ** i

# W8 granular
W8_N = 30000
W8_SEED = 4242
W8_GRAIN = 0.1
W8_AMP = 0.05

# W9 spectral
W9_N = 24
W9_AMP = 0.02
W9_FFT = 1024
W9_HOP = 256
W9_WIPE = 0.8            # PV_BrickWall: clear bins from round(0.2 * 513) = 103 up
W9_KEEP = 103            # bins 0..102 pass
W9_CUT = W9_KEEP * SR / W9_FFT   # 4828.125 Hz
def w9_freq(i): return 60.0 + 7.3 * i

# W10 demand
W10_N = 100
W10_AMP = 0.002
W10_DURS = (0.1, 0.1, 0.2, 0.1, 0.3, 0.2)       # multiples of 75 blocks: every engine steps alike
W10_RATIOS = (1.0, 1.25, 1.5, 2.0, 1.5, 1.25, 1.125, 0.75)
W10_LEVELS = (0.6, 0.8, 1.0)
W10_LEVEL_RATE = 10.0
def w10_base(i): return 110.0 + 4.4 * i


def w8_grains():
    """(onset, start frame, rate) for every grain, onsets sorted, all grains end before 60 s and
    stay inside the buffer."""
    rng = random.Random(W8_SEED)
    span = 2.0 * W8_GRAIN * SR
    grains = [(rng.uniform(0.0, DUR - W8_GRAIN - 0.01), float(int(rng.uniform(0.0, BUF_FRAMES - span - 2))),
               rng.uniform(0.5, 2.0)) for _ in range(W8_N)]
    grains.sort()
    return grains


def rbj_bandpass(fc, q, sr):
    """RBJ band-pass with 0 dB peak gain: (b0, b1, b2, a1, a2) normalised by a0."""
    w0 = 2 * math.pi * fc / sr
    alpha = math.sin(w0) / (2 * q)
    a0 = 1 + alpha
    return alpha / a0, 0.0, -alpha / a0, -2 * math.cos(w0) / a0, (1 - alpha) / a0


# ---------------------------------------------------------------- the buffer

def buffer_samples():
    """4 s of plucked strings (Karplus-Strong): a fixed-seed noise burst per string, then the
    averaging loop. Only additions and multiplications of doubles, so the same bits on any IEEE
    machine."""
    out = [0.0] * BUF_FRAMES
    state = 12345
    def noise():
        nonlocal state
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        return state / 1073741824.0 - 1.0
    notes = ((0.0, 218), (0.5, 163), (1.0, 145), (1.5, 109), (2.0, 218), (2.5, 97), (3.0, 122), (3.5, 82))
    for onset, period in notes:
        line = [noise() * 0.25 for _ in range(period)]
        start = int(onset * SR)
        prev = 0.0
        for n in range(start, BUF_FRAMES):
            k = (n - start) % period
            v = line[k]
            out[n] += v
            line[k] = 0.4985 * (v + prev)
            prev = v
    return out


def write_float_wav(path, samples, channels=1):
    data = struct.pack(f"<{len(samples)}f", *samples)
    fmt = struct.pack("<HHIIHH", 3, channels, SR, SR * 4 * channels, 4 * channels, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


# ---------------------------------------------------------------- Csound

CS_HEADER = f"""sr = {SR}
ksmps = {KSMPS}
nchnls = 2
0dbfs = 1
"""


def csd(orc, sco):
    return ("<CsoundSynthesizer>\n<CsOptions>\n</CsOptions>\n<CsInstruments>\n"
            + CS_HEADER + orc + "\n</CsInstruments>\n<CsScore>\n" + sco
            + f"f0 {DUR:g}\ne\n</CsScore>\n</CsoundSynthesizer>\n")


def gen_csound(src):
    sine = f"giSine ftgen 0, 0, {SINE_TABLE}, 10, 1\n"
    buf = f'giBuf ftgen 0, 0, 0, -1, "{os.path.join(src, "buffer.wav")}", 0, 0, 1\n'
    cs = {}

    cs[4] = (sine + """
instr 4
  amod oscili p6, p5, giSine
  acar oscili p7, p4 + amod, giSine
  outs acar, acar
endin
""", "".join(f"i4 0 {DUR:g} {w4_carrier(i):.6f} {w4_carrier(i) * W4_RATIO:.6f} "
             f"{w4_carrier(i) * W4_RATIO * W4_INDEX:.6f} {W4_AMP}\n" for i in range(W4_N)))

    # mpulse: one-sample impulses every p4 seconds; the combs are delayr/deltapi/delayw loops
    # (deltapi reads with linear interpolation; vcomb and comb round the loop time to whole
    # samples); alpass: all-pass with a fixed loop time in whole samples
    comb_lines = "".join(f"  ab{j} delayr {W5_MAX_DELAY}\n  ac{j} deltapi p{5 + j}\n"
                         f"  delayw aimp + ac{j} * exp({LN_0001!r} * p{5 + j} / {W5_COMB_DECAY})\n"
                         for j in range(4))
    cs[5] = (f"""
instr 5
  aimp mpulse 1, p4
{comb_lines}  asum = ac0 + ac1 + ac2 + ac3
  ap0 alpass asum, p10, p9
  ap1 alpass ap0, p12, p11
  aout = ap1 * {W5_AMP}
  outs aout, aout
endin
""", "".join(f"i5 0 {DUR:g} {1.0 / w5_freq(i):.9f} " + " ".join(f"{d:.9f}" for d in w5_combs(i)) + " "
             + " ".join(f"{d:.9f} {decay_for_gain(d, W5_ALLPASS_GAIN):.9f}" for d in w5_allpasses(i)) + "\n"
             for i in range(W5_N)))

    # phasor + tablei: linear interpolation, wrapping at the end of the buffer
    cs[6] = (buf + f"""
instr 6
  aph phasor p4 * sr / ftlen(giBuf)
  asig tablei aph, giBuf, 1, 0, 1
  aout = asig * {W6_AMP}
  outs aout, aout
endin
""", "".join(f"i6 0 {DUR:g} {w6_rate(i):.9f}\n" for i in range(W6_N)))

    cs[7] = ("""
instr 7
  an rand 1, p10, 1
  af biquad an, p4, p5, p6, 1, p7, p8
  aout = af * p9
  outs aout, aout
endin
""", "".join(f"i7 0 {DUR:g} " + " ".join(f"{v:.12g}" for v in rbj_bandpass(w7_freq(i), W7_Q, SR))
             + f" {W7_AMP} {(i + 1) / (W7_N + 2):.9f}\n" for i in range(W7_N)))

    half = W8_GRAIN / 2
    cs[8] = (buf + f"""
instr 8
  aph line p4, p3, p5
  asig tablei aph, giBuf, 0, 0, 1
  aenv linseg 0, {half:g}, {W8_AMP}, {half:g}, 0
  aout = asig * aenv
  outs aout, aout
endin
""", "".join(f"i8 {t:.6f} {W8_GRAIN:g} {s:.1f} {s + r * W8_GRAIN * SR:.4f}\n" for t, s, r in w8_grains()))

    # pvsanal/pvsynth are a phase vocoder (frequency estimates per bin) around the FFT
    cs[9] = (f"""
instr 9
  asaw vco2 1, p4
  fsig pvsanal asaw, {W9_FFT}, {W9_HOP}, {W9_FFT}, 1
  fcut pvsbandp fsig, 1, 2, {W9_CUT - 1:.3f}, {W9_CUT:.3f}
  aout pvsynth fcut
  aout = aout * {W9_AMP}
  outs aout, aout
endin
""", "".join(f"i9 0 {DUR:g} {w9_freq(i):.6f}\n" for i in range(W9_N)))

    durs = ", ".join(f"{d:g}" for d in W10_DURS)
    ratios = ", ".join(f"{r:g}" for r in W10_RATIOS)
    levels = ", ".join(f"{v:g}" for v in W10_LEVELS)
    cs[10] = (sine + f"""giDur ftgen 0, 0, 8, -2, {durs}
giRatio ftgen 0, 0, 8, -2, {ratios}
giLevel ftgen 0, 0, 4, -2, {levels}

instr 10
  kratio init {W10_RATIOS[0]}
  klevel init {W10_LEVELS[0]}
  kstep seqtime 1, 0, {len(W10_DURS)}, 0, giDur
  trigseq kstep, 0, {len(W10_RATIOS)}, 0, giRatio, kratio
  ktick metro {W10_LEVEL_RATE:g}
  if ktick == 1 then
    klevel table int(random:k(0, {len(W10_LEVELS)} - 0.0001)), giLevel
  endif
  asig oscili klevel * p5, kratio * p4, giSine
  outs asig, asig
endin
""", "".join(f"i10 0 {DUR:g} {w10_base(i):.6f} {W10_AMP}\n" for i in range(W10_N)))

    for w, (orc, sco) in cs.items():
        write(os.path.join(src, f"cs_w{w}.csd"), csd(orc, sco))


# ---------------------------------------------------------------- Pure Data

class Canvas:
    """Minimal .pd writer: objects are numbered in creation order within a canvas."""

    def __init__(self, name=None):
        self.lines = []
        self.conns = []
        self.n = 0
        self.name = name

    def obj(self, text, x=10, y=10):
        self.lines.append(f"#X obj {x} {y} {text};")
        self.n += 1
        return self.n - 1

    def msg(self, text, x=10, y=10):
        self.lines.append(f"#X msg {x} {y} {text};")
        self.n += 1
        return self.n - 1

    def sub(self, child, x=10, y=10):
        self.lines.append(f"#N canvas 0 0 450 300 {child.name} 0;")
        self.lines.extend(child.body())
        self.lines.append(f"#X restore {x} {y} pd {child.name};")
        self.n += 1
        return self.n - 1

    def chain(self, *objs):
        """Connects outlet 0 of each object to inlet 0 of the next; returns the last."""
        for a, b in zip(objs, objs[1:]):
            self.connect(a, 0, b, 0)
        return objs[-1]

    def connect(self, a, outlet, b, inlet):
        self.conns.append(f"#X connect {a} {outlet} {b} {inlet};")

    def body(self):
        return self.lines + self.conns

    def text(self):
        return "\n".join(["#N canvas 0 0 800 600 12;"] + self.body()) + "\n"


def pd_recorder(c, wav, left, right):
    """Opens writesf~ (32 MiB FIFO: a smaller one drops frames in -batch mode), turns DSP on,
    stops after 60 s of logical time, then polls the WAV header until the disk thread has
    finalised it and quits."""
    trig = c.chain(c.obj("loadbang", 400, 10), c.obj("t b b b", 400, 40))
    dspon = c.msg("\\; pd dsp 1", 400, 100)
    c.connect(trig, 1, dspon, 0)
    dl = c.obj(f"delay {DUR * 1000:g}", 400, 130)
    c.connect(trig, 0, dl, 0)
    wsf = c.obj("writesf~ 2 33554432", 10, 500)
    c.connect(left[0], left[1], wsf, 0)
    c.connect(right[0], right[1], wsf, 1)
    op = c.msg(f"open -bytes 4 {wav} \\, start", 400, 70)
    c.connect(trig, 2, op, 0)
    c.connect(op, 0, wsf, 0)
    t2 = c.obj("t b b", 400, 160)
    c.connect(dl, 0, t2, 0)
    stop = c.msg("stop", 400, 190)
    c.connect(t2, 1, stop, 0)
    c.connect(stop, 0, wsf, 0)
    dspoff = c.msg("\\; pd dsp 0", 400, 220)
    c.connect(t2, 1, dspoff, 0)
    poll = c.obj("delay 1", 400, 250)
    c.connect(t2, 0, poll, 0)
    # re-read the 4-byte size of the 'data' chunk at offset 76 until it is not 0
    sel = c.chain(poll, c.msg(f"open {wav} \\, seek 76 \\, 4 \\, close", 400, 280), c.obj("file handle", 400, 310),
                  c.obj("expr $f1+$f2+$f3+$f4", 400, 340), c.obj("sel 0", 400, 370))
    c.connect(sel, 0, poll, 0)
    c.connect(sel, 1, c.msg("\\; pd quit", 400, 400), 0)


def pd_mono_out(c, out, w):
    """Every voice throws to 'mix'; the sum goes to both channels of the recording."""
    mix = c.obj("catch~ mix", 10, 450)
    pd_recorder(c, os.path.join(out, f"pd_w{w}.wav"), (mix, 0), (mix, 0))


def pd_load_buffer(c, src):
    """Table 'buf' resized to the buffer file at load time (before DSP starts)."""
    c.obj("table buf", 600, 10)
    lb = c.obj("loadbang", 600, 40)
    rd = c.msg(f"read -resize {os.path.join(src, 'buffer.wav')} buf", 600, 70)
    sf = c.obj("soundfiler", 600, 100)
    c.chain(lb, rd, sf)


def pd_voice_pool(events, length):
    """Assigns each (onset, ...) event to the first voice free again at its onset; a voice is
    busy for length seconds. Returns (voice per event, voice count)."""
    busy, assign = [], []
    for ev in events:
        t = ev[0]
        for v, until in enumerate(busy):
            if until <= t:
                break
        else:
            v = len(busy)
            busy.append(0.0)
        busy[v] = t + length
        assign.append(v)
    return assign, len(busy)


def pd_qlist(c, score_path, lines):
    write(score_path, "\n".join(lines) + "\n")
    ql = c.obj("qlist", 600, 160)
    lb = c.obj("loadbang", 600, 130)
    t = c.obj("t b b", 600, 145)
    c.connect(lb, 0, t, 0)
    rd = c.msg(f"read {score_path}", 700, 150)
    go = c.msg("bang", 600, 150)
    c.connect(t, 1, rd, 0)
    c.connect(t, 0, go, 0)
    c.connect(rd, 0, ql, 0)
    c.connect(go, 0, ql, 0)


def gen_pd(src, out):
    # ---- W4: osc~ -> *~ dev -> +~ fc -> osc~ -> *~ amp
    c = Canvas()
    for i in range(W4_N):
        fc = w4_carrier(i)
        fm = fc * W4_RATIO
        last = c.chain(c.obj(f"osc~ {fm:.6f}"), c.obj(f"*~ {fm * W4_INDEX:.6f}"), c.obj(f"+~ {fc:.6f}"),
                       c.obj("osc~"), c.obj(f"*~ {W4_AMP}"), c.obj("throw~ mix"))
    pd_mono_out(c, out, 4)
    write(os.path.join(src, "pd_w4.pd"), c.text())

    # ---- W5: impulse train = wraps of phasor~ (rzero~ 1 is -(1 - increment) there, 0 < increment
    # elsewhere); combs: vd~ (4-point interpolation) fed back into delwrite~; all-passes: delread~
    c = Canvas()
    for i in range(W5_N):
        imp = c.chain(c.obj(f"phasor~ {w5_freq(i):.6f}"), c.obj("rzero~ 1"), c.obj("clip~ -1 0"), c.obj("*~ -1"))
        total = c.obj("+~")
        adds = []
        for j, d in enumerate(w5_combs(i)):
            name = f"c{i}_{j}"
            tap = c.chain(c.obj(f"sig~ {d * 1000:.6f}"), c.obj(f"vd~ {name}"))
            fb = c.obj(f"*~ {gain_for_decay(d, W5_COMB_DECAY):.9f}")
            v = c.obj("+~")
            c.connect(tap, 0, fb, 0)
            c.connect(fb, 0, v, 0)
            c.connect(imp, 0, v, 1)
            c.connect(v, 0, c.obj(f"delwrite~ {name} {W5_MAX_DELAY * 1000:g}"), 0)
            adds.append(tap)
        # sum the four comb outputs: (c0 + c1) + (c2 + c3)
        s01, s23 = c.obj("+~"), c.obj("+~")
        c.connect(adds[0], 0, s01, 0); c.connect(adds[1], 0, s01, 1)
        c.connect(adds[2], 0, s23, 0); c.connect(adds[3], 0, s23, 1)
        c.connect(s01, 0, total, 0); c.connect(s23, 0, total, 1)
        x = total
        for j, d in enumerate(w5_allpasses(i)):
            name = f"a{i}_{j}"
            g = W5_ALLPASS_GAIN
            y = c.obj(f"delread~ {name} {d * 1000:.6f}")
            gy = c.obj(f"*~ {g}")
            v = c.obj("+~")                        # v = x + g y
            c.connect(y, 0, gy, 0)
            c.connect(x, 0, v, 0)
            c.connect(gy, 0, v, 1)
            c.connect(v, 0, c.obj(f"delwrite~ {name} {W5_MAX_DELAY * 1000:g}"), 0)
            gv = c.obj(f"*~ {-g}")
            o = c.obj("+~")                        # out = y - g v
            c.connect(v, 0, gv, 0)
            c.connect(y, 0, o, 0)
            c.connect(gv, 0, o, 1)
            x = o
        c.chain(x, c.obj(f"*~ {W5_AMP}"), c.obj("throw~ mix"))
    pd_mono_out(c, out, 5)
    write(os.path.join(src, "pd_w5.pd"), c.text())

    # ---- W6: phasor~ -> *~ frames -> tabread4~ (4-point, cubic: Pd has no linear table reader
    # for signals but tabread~, which does not interpolate)
    c = Canvas()
    pd_load_buffer(c, src)
    for i in range(W6_N):
        c.chain(c.obj(f"phasor~ {w6_rate(i) * SR / BUF_FRAMES:.9f}"), c.obj(f"*~ {BUF_FRAMES}"),
                c.obj("tabread4~ buf"), c.obj(f"*~ {W6_AMP}"), c.obj("throw~ mix"))
    pd_mono_out(c, out, 6)
    write(os.path.join(src, "pd_w6.pd"), c.text())

    # ---- W7: noise~ -> biquad~ (RBJ band-pass) -> *~ amp
    c = Canvas()
    for i in range(W7_N):
        b0, b1, b2, a1, a2 = rbj_bandpass(w7_freq(i), W7_Q, SR)
        c.chain(c.obj("noise~"), c.obj(f"biquad~ {-a1:.12g} {-a2:.12g} {b0:.12g} {b1:.12g} {b2:.12g}"),
                c.obj(f"*~ {W7_AMP}"), c.obj("throw~ mix"))
    pd_mono_out(c, out, 7)
    write(os.path.join(src, "pd_w7.pd"), c.text())

    # ---- W8: a pool of switch~ed grain voices sequenced by qlist; vline~ drives tabread4~ and the
    # envelope
    grains = w8_grains()
    guard = W8_GRAIN + 0.005
    assign, nvoices = pd_voice_pool(grains, guard)
    lines, prev = [], 0.0
    for (t, s, r), v in zip(grains, assign):
        lines.append(f"{(t - prev) * 1000:.6f} g{v} {s + 1:.1f} {s + 1 + r * W8_GRAIN * SR:.4f};")
        prev = t
    c = Canvas()
    pd_load_buffer(c, src)
    half = W8_GRAIN * 500
    for v in range(nvoices):
        s = Canvas(name=f"grain{v}")
        r = s.obj(f"r g{v}")
        tr = s.obj("t b b l b")            # right to left: on, phase ramp, envelope, off-timer
        on = s.msg("1")
        sw = s.obj("switch~")
        ramp = s.msg(f"\\$1 \\, \\$2 {W8_GRAIN * 1000:g}")
        ph = s.obj("vline~")
        rd = s.obj("tabread4~ buf")
        envm = s.msg(f"0 \\, {W8_AMP} {half:g} \\, 0 {half:g} {half:g}")
        env = s.obj("vline~")
        vca = s.obj("*~")
        thr = s.obj("throw~ mix")
        off_dl = s.obj(f"delay {guard * 1000:g}")
        off = s.msg("0")
        s.connect(r, 0, tr, 0)
        s.connect(tr, 3, on, 0); s.connect(on, 0, sw, 0)
        s.connect(tr, 2, ramp, 0); s.chain(ramp, ph, rd, vca, thr)
        s.connect(tr, 1, envm, 0); s.chain(envm, env); s.connect(env, 0, vca, 1)
        s.connect(tr, 0, off_dl, 0); s.chain(off_dl, off); s.connect(off, 0, sw, 0)
        c.sub(s, 10 + (v % 10) * 80, 10 + (v // 10) * 30)
    pd_qlist(c, os.path.join(src, "pd_w8_score.txt"), lines)
    pd_mono_out(c, out, 8)
    write(os.path.join(src, "pd_w8.pd"), c.text())

    # ---- W9: per voice a subpatch reblocked to 1024 with overlap 4: Hann window, rfft~, bins
    # times a 0/1 mask, rifft~, Hann window again, overlap-add scaled by 1 / (1.5 N)
    n = W9_FFT
    write(os.path.join(src, "hann.txt"),
          "\n".join(f"{0.5 - 0.5 * math.cos(2 * math.pi * k / n):.9f}" for k in range(n)) + "\n")
    write(os.path.join(src, "mask.txt"), "\n".join("1" if k < W9_KEEP else "0" for k in range(n)) + "\n")
    c = Canvas()
    for name in ("hann", "mask"):
        c.obj(f"table {name} {n}", 600, 10)
        c.chain(c.obj("loadbang", 600, 40), c.msg(f"\\; {name} read {os.path.join(src, name + '.txt')}", 600, 70))
    for i in range(W9_N):
        s = Canvas(name=f"spec{i}")
        s.obj(f"block~ {n} {n // W9_HOP}")
        inl = s.obj("inlet~")
        w1 = s.obj("*~")
        s.connect(inl, 0, w1, 0)
        s.connect(s.obj("tabreceive~ hann"), 0, w1, 1)
        fft = s.obj("rfft~")
        s.connect(w1, 0, fft, 0)
        mask = s.obj("tabreceive~ mask")
        re, im = s.obj("*~"), s.obj("*~")
        s.connect(fft, 0, re, 0); s.connect(mask, 0, re, 1)
        s.connect(fft, 1, im, 0); s.connect(mask, 0, im, 1)
        ifft = s.obj("rifft~")
        s.connect(re, 0, ifft, 0); s.connect(im, 0, ifft, 1)
        w2 = s.obj("*~")
        s.connect(ifft, 0, w2, 0)
        s.connect(s.obj("tabreceive~ hann"), 0, w2, 1)
        s.chain(w2, s.obj(f"*~ {1.0 / (1.5 * n):.12g}"), s.obj("outlet~"))
        saw = c.chain(c.obj(f"phasor~ {w9_freq(i):.6f}"), c.obj("-~ 0.5"), c.obj("*~ 2"))
        sp = c.sub(s)
        c.connect(saw, 0, sp, 0)
        c.chain(sp, c.obj(f"*~ {W9_AMP}"), c.obj("throw~ mix"))
    pd_mono_out(c, out, 9)
    write(os.path.join(src, "pd_w9.pd"), c.text())

    # ---- W10: per voice a message-rate sequencer: a counter steps through the duration and ratio
    # tables, each step re-arming a delay with its duration; a metro picks a random level
    c = Canvas()
    for name, vals in (("durs", [d * 1000 for d in W10_DURS]), ("ratios", W10_RATIOS), ("levels", W10_LEVELS)):
        c.obj(f"table {name} {len(vals)}", 600, 10)
        c.chain(c.obj("loadbang", 600, 40), c.msg(f"\\; {name} 0 " + " ".join(f"{v:g}" for v in vals), 600, 70))
    for i in range(W10_N):
        lb = c.obj("loadbang")
        cnt = c.obj("f")
        inc = c.obj("+ 1")
        c.connect(lb, 0, cnt, 0)
        c.connect(cnt, 0, inc, 0)
        c.connect(inc, 0, cnt, 1)
        tf = c.obj("t f f")                                    # right first: pitch, then duration
        c.connect(cnt, 0, tf, 0)
        dl = c.chain(tf, c.obj(f"mod {len(W10_DURS)}"), c.obj("tabread durs"), c.obj("delay"))
        c.connect(dl, 0, cnt, 0)                               # each step re-arms the delay
        pitch = c.obj(f"mod {len(W10_RATIOS)}")
        c.connect(tf, 1, pitch, 0)
        osc = c.obj("osc~")
        c.chain(pitch, c.obj("tabread ratios"), c.obj(f"* {w10_base(i):.6f}"), osc)
        met = c.obj(f"metro {1000 / W10_LEVEL_RATE:g}")
        c.connect(lb, 0, met, 0)
        vca = c.obj(f"*~ {W10_LEVELS[0] * W10_AMP}")
        level = c.chain(met, c.obj(f"random {len(W10_LEVELS)}"), c.obj("tabread levels"), c.obj(f"* {W10_AMP}"))
        c.connect(level, 0, vca, 1)
        c.connect(osc, 0, vca, 0)
        c.chain(vca, c.obj("throw~ mix"))
    pd_mono_out(c, out, 10)
    write(os.path.join(src, "pd_w10.pd"), c.text())


# ---------------------------------------------------------------- tarnweave

def _osc_str(s):
    b = s.encode() + b"\0"
    return b + b"\0" * (-len(b) % 4)


def osc_msg(addr, *args):
    tags, data = ",", b""
    for a in args:
        if isinstance(a, str):
            tags += "s"; data += _osc_str(a)
        elif isinstance(a, float):
            tags += "f"; data += struct.pack(">f", a)
        else:
            tags += "i"; data += struct.pack(">i", a)
    return _osc_str(addr) + _osc_str(tags) + data


def osc_bundle(seconds, msgs):
    whole = int(seconds)
    frac = int(round((seconds - whole) * 4294967296.0))
    if frac >= 1 << 32:
        whole, frac = whole + 1, 0
    body = _osc_str("#bundle") + struct.pack(">II", whole, frac)
    for m in msgs:
        body += struct.pack(">i", len(m)) + m
    return body


def write_score(path, bundles):
    with open(path, "wb") as f:
        for t, msgs in bundles:
            b = osc_bundle(t, msgs)
            f.write(struct.pack(">I", len(b)) + b)


def k(x): return {"const": x}
def u(n): return {"ugen": n}
def c(n): return {"control": n}
def ctl(*names): return [{"name": n, "default": 0} for n in names]
def both(i): return [{"kind": "Out", "inputs": [k(0), u(i)]}, {"kind": "Out", "inputs": [k(1), u(i)]}]


def def_send(d):
    return osc_msg("/def_send", "synth", json.dumps(d, separators=(",", ":")))


def held_voices(path, d, params, extra_first=()):
    """One synth per parameter set, all started in the first bundle and held for 60 s."""
    first = list(extra_first) + [def_send(d)]
    for i, p in enumerate(params):
        args = []
        for name, v in p:
            args += [name, float(v)]
        first.append(osc_msg("/synth_new", d["name"], 1000 + i, 1, 0, *args))
    write_score(path, [(0.0, first), (DUR, [])])


def gen_tarnweave(src):
    load = [osc_msg("/buffer_allocRead", 0, os.path.join(src, "buffer.wav"))]

    fm = {"name": "w4_fm", "controls": ctl("fc", "fm", "dev", "amp"),
          "ugens": [{"kind": "Sine", "inputs": [c(1)]},
                    {"kind": "MulAdd", "inputs": [u(0), c(2), c(0)]},
                    {"kind": "Sine", "inputs": [u(1)]},
                    {"kind": "Mul", "inputs": [u(2), c(3)]}] + both(3)}
    held_voices(os.path.join(src, "tw_w4.score"), fm,
                [[("fc", w4_carrier(i)), ("fm", w4_carrier(i) * W4_RATIO),
                  ("dev", w4_carrier(i) * W4_RATIO * W4_INDEX), ("amp", W4_AMP)] for i in range(W4_N)])

    ugens = [{"kind": "Impulse", "inputs": [c(0)]}]
    for j in range(4):
        ugens.append({"kind": "CombL", "inputs": [u(0), c(1 + j), k(W5_COMB_DECAY)], "max_delay": W5_MAX_DELAY})
    ugens.append({"kind": "Sum4", "inputs": [u(1), u(2), u(3), u(4)]})
    for j in range(2):
        ugens.append({"kind": "AllpassN", "inputs": [u(5 + j), c(5 + 2 * j), c(6 + 2 * j)],
                      "max_delay": W5_MAX_DELAY})
    ugens.append({"kind": "Mul", "inputs": [u(7), k(W5_AMP)]})
    delays = {"name": "w5_delays", "controls": ctl("freq", "c0", "c1", "c2", "c3", "a0", "a0decay", "a1", "a1decay"),
              "ugens": ugens + both(8)}
    params = []
    for i in range(W5_N):
        p = [("freq", w5_freq(i))] + [(f"c{j}", d) for j, d in enumerate(w5_combs(i))]
        for j, d in enumerate(w5_allpasses(i)):
            p += [(f"a{j}", d), (f"a{j}decay", decay_for_gain(d, W5_ALLPASS_GAIN))]
        params.append(p)
    held_voices(os.path.join(src, "tw_w5.score"), delays, params)

    play = {"name": "w6_play", "controls": ctl("rate"),
            "ugens": [{"kind": "PlayBuf", "inputs": [k(0), k(0), c(0), k(1)]},
                      {"kind": "Mul", "inputs": [u(0), k(W6_AMP)]}] + both(1)}
    held_voices(os.path.join(src, "tw_w6.score"), play, [[("rate", w6_rate(i))] for i in range(W6_N)], load)

    noise = {"name": "w7_noise", "controls": ctl("freq"),
             "ugens": [{"kind": "WhiteNoise"},
                       {"kind": "BPF", "inputs": [u(0), c(0), k(1.0 / W7_Q)]},
                       {"kind": "Mul", "inputs": [u(1), k(W7_AMP)]}] + both(2)}
    held_voices(os.path.join(src, "tw_w7.score"), noise, [[("freq", w7_freq(i))] for i in range(W7_N)])

    half = W8_GRAIN / 2
    env = [k(0), k(2), k(-1), k(-1), k(1), k(half), k(1), k(0), k(0), k(half), k(1), k(0)]
    grain = {"name": "w8_grain", "controls": ctl("start", "end"),
             "ugens": [{"kind": "Line", "inputs": [c(0), c(1), k(W8_GRAIN), k(0)]},
                       {"kind": "BufRd", "inputs": [k(0), k(0), u(0), k(1)]},
                       {"kind": "EnvGen", "inputs": [k(1), k(W8_AMP), k(0), k(1), k(2)] + env},
                       {"kind": "Mul", "inputs": [u(1), u(2)]}] + both(3)}
    bundles = [(0.0, load + [def_send(grain)])]
    for t, s, r in w8_grains():
        bundles.append((t, [osc_msg("/synth_new", "w8_grain", -1, 1, 0, "start", s, "end", s + r * W8_GRAIN * SR)]))
    bundles.append((DUR, []))
    write_score(os.path.join(src, "tw_w8.score"), bundles)

    spectral = {"name": "w9_spectral", "controls": ctl("freq"),
                "ugens": [{"kind": "Saw", "inputs": [c(0)]},
                          {"kind": "FFT", "inputs": [u(0), k(1)], "fft_size": W9_FFT, "hop": W9_HOP / W9_FFT,
                           "wintype": 0},
                          {"kind": "PV_BrickWall", "inputs": [u(1), k(W9_WIPE)]},
                          {"kind": "IFFT", "inputs": [u(2)]},
                          {"kind": "Mul", "inputs": [u(3), k(W9_AMP)]}] + both(4)}
    held_voices(os.path.join(src, "tw_w9.score"), spectral, [[("freq", w9_freq(i))] for i in range(W9_N)])

    demand = {"name": "w10_demand", "controls": ctl("base", "amp"),
              "ugens": [{"kind": "Dseq", "inputs": [k(0)] + [k(d) for d in W10_DURS]},
                        {"kind": "Dseq", "inputs": [k(0)] + [k(r) for r in W10_RATIOS]},
                        {"kind": "Duty", "inputs": [u(0), k(0), u(1), k(0)]},
                        {"kind": "Mul", "inputs": [u(2), c(0)]},
                        {"kind": "Sine", "inputs": [u(3)]},
                        {"kind": "Impulse", "inputs": [k(W10_LEVEL_RATE)]},
                        {"kind": "Drand", "inputs": [k(0)] + [k(v) for v in W10_LEVELS]},
                        {"kind": "Demand", "inputs": [u(5), k(0), u(6)]},
                        {"kind": "Mul", "inputs": [u(4), u(7)]},
                        {"kind": "Mul", "inputs": [u(8), c(1)]}] + both(9)}
    held_voices(os.path.join(src, "tw_w10.score"), demand,
                [[("base", w10_base(i)), ("amp", W10_AMP)] for i in range(W10_N)])


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    tw_only = "--tarnweave-only" in sys.argv[1:]
    base = os.path.abspath(args[0]) if args else os.path.dirname(os.path.abspath(__file__))
    src, out = os.path.join(base, "src"), os.path.join(base, "out")
    os.makedirs(src, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    write_float_wav(os.path.join(src, "buffer.wav"), buffer_samples())
    gen_tarnweave(src)
    if not tw_only:
        gen_csound(src)
        gen_pd(src, out)
    print(f"generated W4..W10 in {src}")


if __name__ == "__main__":
    main()
