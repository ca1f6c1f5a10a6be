// The rows of the per-UGen cost table (bench/ugen_table_bench.cpp): one row
// per registry kind at its default rate, each input given a held value and an
// audio-rate signal in a range that makes sense for it.
//
// An input is one of:
// - fix(v): the same value in both columns (a buffer or bus number, a channel,
//   a done action, a count);
// - sig(lo, hi): the signal a UGen processes (two sines and a little noise in
//   [lo, hi]), changing every frame in both columns;
// - lin / expo(held, lo, hi): held at `held`, or a triangle sweep between lo
//   and hi (exponential for frequencies) over the 4096-frame cycle;
// - ramp(held, step, wrap): held at `held`, or a phase climbing by `step` per
//   frame and wrapping at `wrap` (a buffer position);
// - trig(every): held at 0 (no trigger), or 1 on every `every`-th frame;
// - gate(period): held at 1, or alternating 1 and 0 every `period` frames;
// - stream(lo, hi): a demand-rate source cycling through values in [lo, hi]
//   (the stream a demand driver pulls).
//
// The registry test holds this table to the registry: a kind without a row,
// or a row whose inputs do not fit its kind, fails it.
#pragma once

#include <string_view>
#include <vector>

#include "src/dsp/ugen.hpp"

namespace tarnweave::bench::ugen_table {

enum class Gen { Fixed, Signal, Lin, Exp, Ramp, Trig, Gate, Stream };

struct In {
    Gen gen = Gen::Fixed;
    float held = 0.0f;
    float lo = 0.0f;
    float hi = 0.0f;
};

inline In fix(float v) {
    return {Gen::Fixed, v, v, v};
}
inline In sig(float lo = -0.5f, float hi = 0.5f) {
    return {Gen::Signal, 0.0f, lo, hi};
}
inline In lin(float held, float lo, float hi) {
    return {Gen::Lin, held, lo, hi};
}
inline In expo(float held, float lo, float hi) {
    return {Gen::Exp, held, lo, hi};
}
inline In ramp(float held, float step, float wrap) {
    return {Gen::Ramp, held, step, wrap};
}
inline In trig(float every) {
    return {Gen::Trig, 0.0f, every, every};
}
inline In gate(float period) {
    return {Gen::Gate, 1.0f, period, period};
}
inline In stream(float lo, float hi) {
    return {Gen::Stream, lo, lo, hi};
}

struct Row {
    std::string_view kind;
    std::vector<In> inputs;
    // Also timed at kr (one value per 64-frame block), where that is how the
    // kind is usually run (LFOs, lags, control-rate noise).
    bool also_kr = false;
    // The operator of BinaryOpUGen / UnaryOpUGen.
    std::string_view op = {};
    // Why the row costs what it does, printed beside a row above 4x the
    // median; or, for a kind with nothing of its own to time, why not.
    std::string_view why = {};
    // The kind has no call of its own: the synth does its work inline.
    bool inline_in_synth = false;
};

// An envelope that loops over its first two segments while its gate is open,
// so every frame is on a segment: init 0, 3 segments, release node 2, loop
// node 0.
inline std::vector<In> looping_envelope() {
    return {gate(24000.0f), lin(1, 0.5f, 1), fix(0),  lin(1, 0.5f, 2), fix(0),    fix(0), fix(3),
            fix(2),         fix(0),          fix(1),  fix(0.01f),      fix(1),    fix(0), fix(0.5f),
            fix(0.1f),      fix(5),          fix(-4), fix(0),          fix(0.2f), fix(1), fix(0)};
}

inline const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // osc
        {"Sine", {expo(440, 100, 2000)}, true},
        {"Impulse", {expo(100, 20, 2000)}, true},
        {"WhiteNoise", {}},
        {"Saw", {expo(440, 100, 2000)}},
        {"Pulse",
         {expo(440, 100, 2000), lin(0.5f, 0.1f, 0.9f)},
         false,
         {},
         "scalar per-frame path (band-limited edges) when frequency or width moves"},
        {"LFSaw", {expo(440, 100, 2000), fix(0)}, true},
        {"LFPulse", {expo(440, 100, 2000), fix(0), lin(0.5f, 0.1f, 0.9f)}, true},
        {"LFTri", {expo(440, 100, 2000), fix(0)}, true},
        {"VarSaw", {expo(440, 100, 2000), fix(0), lin(0.5f, 0.1f, 0.9f)}},
        {"Phasor", {trig(4096), lin(1, 0.5f, 2), fix(0), fix(48000), fix(0)}},
        // filter
        {"LPF", {sig(), expo(1000, 100, 2000)}, false, {}, "a two-pole recurrence per frame: a synth's frames depend on each other (synths of one definition run it side by side in lanes)"},
        {"HPF", {sig(), expo(1000, 100, 2000)}, false, {}, "a two-pole recurrence per frame: a synth's frames depend on each other (synths of one definition run it side by side in lanes)"},
        {"RLPF", {sig(), expo(1000, 100, 2000), lin(0.5f, 0.1f, 1)}, false, {}, "a two-pole recurrence per frame: a synth's frames depend on each other (synths of one definition run it side by side in lanes)"},
        {"RHPF", {sig(), expo(1000, 100, 2000), lin(0.5f, 0.1f, 1)}, false, {}, "a two-pole recurrence per frame: a synth's frames depend on each other (synths of one definition run it side by side in lanes)"},
        {"BPF", {sig(), expo(1000, 100, 2000), lin(0.5f, 0.1f, 1)}, false, {}, "a two-pole recurrence per frame: a synth's frames depend on each other (synths of one definition run it side by side in lanes)"},
        {"Resonz", {sig(), expo(1000, 100, 2000), lin(0.5f, 0.1f, 1)}, false, {}, "a two-pole recurrence per frame: a synth's frames depend on each other (synths of one definition run it side by side in lanes)"},
        {"BRF", {sig(), expo(1000, 100, 2000), lin(0.5f, 0.1f, 1)}, false, {}, "a two-pole recurrence per frame: a synth's frames depend on each other (synths of one definition run it side by side in lanes)"},
        {"Svf", {sig(), expo(1000, 100, 2000), lin(0.5f, 0.1f, 1), fix(1), fix(0), fix(0)}, false, {}, "a two-pole recurrence per frame: a synth's frames depend on each other (synths of one definition run it side by side in lanes)"},
        {"OnePole", {sig(), lin(0.5f, -0.9f, 0.9f)}},
        {"OneZero", {sig(), lin(0.5f, -0.9f, 0.9f)}},
        {"LeakDC", {sig(), lin(0.995f, 0.99f, 0.999f)}},
        {"Integrator", {sig(), lin(0.99f, 0.9f, 0.999f)}},
        // delay (max_delay 0.5 s)
        {"DelayN", {sig(), lin(0.2f, 0.01f, 0.4f)}},
        {"CombN",
         {sig(), lin(0.2f, 0.01f, 0.4f), lin(1, 0.5f, 2)},
         false,
         {},
         "per-frame exp() of the feedback when the delay or decay time moves"},
        {"AllpassN",
         {sig(), lin(0.2f, 0.01f, 0.4f), lin(1, 0.5f, 2)},
         false,
         {},
         "per-frame exp() of the feedback when the delay or decay time moves"},
        {"DelayL", {sig(), lin(0.2f, 0.01f, 0.4f)}},
        {"CombL",
         {sig(), lin(0.2f, 0.01f, 0.4f), lin(1, 0.5f, 2)},
         false,
         {},
         "per-frame exp() of the feedback when the delay or decay time moves"},
        {"AllpassL",
         {sig(), lin(0.2f, 0.01f, 0.4f), lin(1, 0.5f, 2)},
         false,
         {},
         "per-frame exp() of the feedback when the delay or decay time moves"},
        {"DelayC",
         {sig(), lin(0.2f, 0.01f, 0.4f)},
         false,
         {},
         "four-tap cubic read in double precision per frame"},
        {"CombC",
         {sig(), lin(0.2f, 0.01f, 0.4f), lin(1, 0.5f, 2)},
         false,
         {},
         "four-tap cubic read per frame; per-frame exp() of the feedback when the times move"},
        {"AllpassC",
         {sig(), lin(0.2f, 0.01f, 0.4f), lin(1, 0.5f, 2)},
         false,
         {},
         "four-tap cubic read per frame; per-frame exp() of the feedback when the times move"},
        // arith
        {"BinaryOpUGen", {sig(0.1f, 2), lin(1.5f, 0.5f, 3)}, false, "pow", "libm pow per frame"},
        {"UnaryOpUGen", {lin(60, 30, 90)}, false, "midicps"},
        {"MulAdd", {sig(), lin(0.5f, 0.1f, 1), lin(0.1f, -0.5f, 0.5f)}},
        {"Sum3", {sig(), sig(-0.3f, 0.3f), lin(0.1f, -0.5f, 0.5f)}},
        {"Sum4", {sig(), sig(-0.3f, 0.3f), lin(0.1f, -0.5f, 0.5f), lin(0.2f, -0.5f, 0.5f)}},
        {"Add", {sig(), lin(0.5f, 0.1f, 1)}},
        {"Sub", {sig(), lin(0.5f, 0.1f, 1)}},
        {"Mul", {sig(), lin(0.5f, 0.1f, 1)}},
        {"Div", {sig(), lin(2, 0.5f, 4)}},
        // io (audio buses 0..3, control buses 0..3)
        {"In", {fix(0)}},
        {"InCtl", {fix(0)}},
        {"OutCtl", {fix(1), sig()}},
        {"Out", {fix(0), sig()}},
        {"ReplaceOut", {fix(1), sig()}},
        // buf (slots 0, 1: 1024-point wavetables; 2: 1 s stereo; 3: transfer function)
        {"PlayBuf",
         {fix(2), fix(0), lin(1, 0.5f, 2), fix(1)},
         false,
         {},
         "scalar double-precision position, wrap and interpolation per frame"},
        {"BufRd",
         {fix(2), fix(0), ramp(1000.5f, 1.37f, 48000), fix(1)},
         false,
         {},
         "scalar double-precision position, wrap and interpolation per frame"},
        {"Osc",
         {fix(0), expo(440, 100, 2000), fix(0)},
         false,
         {},
         "scalar double-precision phase and table read per frame"},
        {"OscN",
         {fix(0), expo(440, 100, 2000), fix(0)},
         false,
         {},
         "scalar double-precision phase and table read per frame"},
        {"VOsc",
         {lin(0.5f, 0, 0.99f), expo(440, 100, 2000), fix(0)},
         false,
         {},
         "two table reads and a crossfade per frame, double-precision phase"},
        {"Shaper", {fix(3), sig(-1, 1)}, false, {}, "scalar table read per frame"},
        {"BufSampleRate", {fix(2)}},
        {"BufRateScale", {fix(2)}},
        {"BufFrames", {fix(2)}},
        {"BufChannels", {fix(2)}},
        {"BufDur", {fix(2)}},
        // disk
        {"DiskIn", {fix(0)}, false, {}, "a disk read: an offline call waits for its streaming thread"},
        {"DiskOut", {sig()}, false, {}, "a disk write: an offline call waits for its streaming thread"},
        {"LocalIn", {fix(0)}, false, {}, "no call of its own: the synth copies its local bus", true},
        {"LocalOut", {fix(0), sig()}, false, {}, "no call of its own: the synth copies its local bus", true},
        // lag
        {"Lag",
         {sig(), lin(0.1f, 0.01f, 0.5f)},
         true,
         {},
         "per-frame exp() of the coefficient when the lag time moves"},
        {"VarLag",
         {sig(), lin(0.1f, 0.01f, 0.5f), lin(0.1f, 0.01f, 0.5f)},
         true,
         {},
         "per-frame exp() of the coefficient when the lag times move"},
        // env
        {"EnvGen", looping_envelope(), false, {}, "curved segments: exp() per frame"},
        {"Line", {fix(0), fix(1), fix(10000), fix(0)}, true},
        {"XLine", {fix(0.01f), fix(1), fix(10000), fix(0)}, true},
        // noise
        {"PinkNoise", {}, false, {}, "sixteen generator rows summed per frame, one step after another (synths of one definition run side by side in lanes)"},
        {"BrownNoise", {}},
        {"GrayNoise", {}},
        {"ClipNoise", {}},
        {"LFNoise0", {expo(500, 50, 5000)}, true},
        {"LFNoise1", {expo(500, 50, 5000)}, true},
        {"LFNoise2", {expo(500, 50, 5000)}, true},
        {"LFClipNoise", {expo(500, 50, 5000)}},
        {"Dust", {expo(100, 10, 1000)}},
        {"Dust2", {expo(100, 10, 1000)}},
        {"Crackle", {lin(1.5f, 1, 1.99f)}},
        // pan
        {"Pan2", {sig(), lin(0, -1, 1), fix(1), fix(0)}},
        {"LinPan2", {sig(), lin(0, -1, 1), fix(1), fix(0)}},
        {"Balance2", {sig(), sig(-0.3f, 0.3f), lin(0, -1, 1), fix(1), fix(0)}},
        {"XFade2",
         {sig(), sig(-0.3f, 0.3f), lin(0, -1, 1), fix(1)},
         false,
         {},
         "equal-power gains of a moving pan per frame"},
        {"LinXFade2", {sig(), sig(-0.3f, 0.3f), lin(0, -1, 1), fix(1)}},
        {"Rotate2",
         {sig(), sig(-0.3f, 0.3f), lin(0, -1, 1), fix(0)},
         false,
         {},
         "sine and cosine of a moving angle per frame"},
        {"MidSide", {sig(), sig(-0.3f, 0.3f), fix(0)}},
        {"StereoWidth", {sig(), sig(-0.3f, 0.3f), lin(1, 0, 2), fix(0)}},
        {"PanAz",
         {sig(), lin(0, -1, 1), fix(1), fix(2), fix(0.5f), fix(4), fix(0)},
         false,
         {},
         "speaker window of a moving position per frame"},
        {"Select", {lin(1.5f, 0, 3.99f), sig(), sig(-0.3f, 0.3f), sig(-1, 1), sig(0, 1)}},
        {"SelectX",
         {lin(1.5f, 0, 3.99f), sig(), sig(-0.3f, 0.3f), sig(-1, 1), sig(0, 1)},
         false,
         {},
         "equal-power crossfade (two quarter-sine curves in double) per frame, when the selector moves"},
        // trig
        {"Trig", {trig(480), lin(0.005f, 0.001f, 0.01f)}},
        {"Trig1", {trig(480), lin(0.005f, 0.001f, 0.01f)}},
        {"TDelay", {trig(480), lin(0.005f, 0.001f, 0.01f)}},
        {"Latch", {sig(), trig(100)}},
        {"Gate", {sig(), gate(100)}},
        {"Schmidt", {sig(), fix(-0.1f), fix(0.1f)}},
        {"ToggleFF", {trig(100)}},
        {"SetResetFF", {trig(100), trig(150)}},
        {"PulseCount", {trig(100), trig(4096)}},
        {"PulseDivider", {trig(100), fix(4), fix(0)}},
        {"Stepper", {trig(100), trig(4096), fix(0), fix(7), fix(1), fix(0)}},
        {"Timer", {trig(100)}},
        {"Sweep", {trig(4096), lin(1, 0.5f, 2)}},
        {"Changed", {sig(), fix(0)}},
        {"Decay",
         {trig(480), lin(0.1f, 0.01f, 0.5f)},
         false,
         {},
         "per-frame exp() when the decay time moves"},
        {"Decay2",
         {trig(480), lin(0.01f, 0.001f, 0.02f), lin(0.1f, 0.05f, 0.5f)},
         false,
         {},
         "two per-frame exp() when the times move"},
        {"DetectSilence", {sig(), fix(0.0001f), fix(0.1f), fix(0)}},
        {"FreeSelf", {trig(4096)}},
        {"PauseSelf", {trig(4096)}},
        {"Done", {fix(0)}},
        {"FreeSelfWhenDone", {fix(0)}},
        {"SampleRate", {}},
        {"Rand", {fix(0), fix(1)}},
        // demand: drivers pull streams; a stream's call is the 64 pulls of one
        // block with a pull on every frame (its audio-rate column pulls
        // streams for its inputs as well)
        {"Demand", {trig(8), fix(0), stream(0, 1)}},
        {"Duty", {lin(0.001f, 0.0005f, 0.002f), trig(4096), stream(0, 1), fix(0)}, false, {}, "reads its reset and its step time frame by frame, and each step pulls its streams through the synth"},
        {"TDuty", {lin(0.001f, 0.0005f, 0.002f), trig(4096), stream(0, 1), fix(0), fix(0)}},
        {"Dseq", {fix(0), lin(0.1f, 0, 1), lin(0.2f, 0, 1), lin(0.3f, 0, 1), lin(0.4f, 0, 1)}},
        {"Drand", {fix(0), lin(0.1f, 0, 1), lin(0.2f, 0, 1), lin(0.3f, 0, 1), lin(0.4f, 0, 1)}},
        {"Dxrand", {fix(0), lin(0.1f, 0, 1), lin(0.2f, 0, 1), lin(0.3f, 0, 1), lin(0.4f, 0, 1)}},
        {"Dshuf", {fix(0), lin(0.1f, 0, 1), lin(0.2f, 0, 1), lin(0.3f, 0, 1), lin(0.4f, 0, 1)}},
        {"Dseries", {fix(0), lin(0, -1, 1), lin(1, 0.5f, 2)}},
        {"Dgeom", {fix(0), lin(1, 0.5f, 2), lin(1.0001f, 0.9999f, 1.0002f)}},
        {"Dwhite", {fix(0), lin(0, -1, 0), lin(1, 0.5f, 1)}},
        {"Diwhite", {fix(0), lin(0, -10, 0), lin(10, 5, 20)}},
        {"Dbrown", {fix(0), lin(0, -1, 0), lin(1, 0.5f, 1), lin(0.01f, 0.001f, 0.1f)}},
        {"Dibrown", {fix(0), lin(0, -10, 0), lin(10, 5, 20), lin(1, 1, 3)}},
        {"Dstutter", {fix(2), lin(0.5f, 0, 1)}},
        {"Dswitch1",
         {lin(1.5f, 0, 3.99f), lin(0.1f, 0, 1), lin(0.2f, 0, 1), lin(0.3f, 0, 1), lin(0.4f, 0, 1)}},
        {"Dbufrd", {fix(2), ramp(100.5f, 1.37f, 48000), fix(1), fix(0)}},
        // reply (kr; each iteration drains the replies)
        {"SendTrig", {trig(512), fix(1), sig()}},
        {"SendReply", {trig(512), fix(1), sig(), sig(-0.3f, 0.3f), sig(0, 1)}},
        {"Poll", {trig(512), sig(), fix(-1)}},
        // spectral (1024-point frames, hop 512: a frame every 8 calls)
        {"FFT", {sig(), fix(1)}, false, {}, "an FFT per hop"},
        {"IFFT", {fix(0)}, false, {}, "an inverse FFT and overlap-add per hop"},
        {"PV_MagAbove", {fix(0), lin(0.5f, 0, 2)}},
        {"PV_MagBelow", {fix(0), lin(0.5f, 0, 2)}},
        {"PV_BrickWall", {fix(0), lin(0.2f, -0.5f, 0.5f)}},
        {"PV_MagClip", {fix(0), lin(0.5f, 0, 2)}},
        {"PV_Add", {fix(0), fix(1)}},
        {"PV_Mul", {fix(0), fix(1)}},
        {"PV_Min", {fix(0), fix(1)}},
        {"PV_Max", {fix(0), fix(1)}},
        {"PV_MagMul", {fix(0), fix(1)}},
        {"PV_CopyPhase", {fix(0), fix(1)}, false, {}, "magnitude and phase per bin"},
        {"PV_MagFreeze", {fix(0), gate(2048)}},
        {"PV_MagSmear", {fix(0), lin(2, 0, 8)}, false, {}, "a running sum over the bins"},
        {"PV_BinShift",
         {fix(0), lin(1, 0.5f, 2), lin(0, -10, 10)},
         false,
         {},
         "a scatter of the bins to rounded targets"},
        {"PV_MagShift",
         {fix(0), lin(1, 0.5f, 2), lin(0, -10, 10)},
         false,
         {},
         "a magnitude per bin (square root) and a scatter of the bins"},
        {"PV_Kernel", {fix(0), lin(0.5f, 0, 1)}, false, {}, "a program run per bin (mag p0 mul)"},
        {"Conv", {sig(), fix(4)}, false, {}, "a partitioned convolution (8192-sample kernel)"},
    };
    return table;
}

}  // namespace tarnweave::bench::ugen_table
