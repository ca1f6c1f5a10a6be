// The buffer readers and wavetable oscillators against their per-frame code.
//
// The UGens compute a run's positions or phases first and then read the
// buffer in vector lanes, with shortcuts for held rates; the models below are
// the one-frame-at-a-time code they replace, kept as the reference. Every
// case renders a sequence of calls of 64, 1 and odd frame counts with state
// carried between calls, on random and edge inputs, and compares the bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/aligned_blocks.hpp"
#include "src/dsp/buf.hpp"
#include "src/dsp/buffer.hpp"
#include "src/dsp/buses.hpp"
#include "src/dsp/wavetable.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;

// Used as both sample_rate and rate in each call, even a call of one frame. An oscillator
// increment is therefore always frequency / 48000 cycles per frame.
constexpr float kSr = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kTwoPi = 6.283185307179586;

// ---- the per-frame models ------------------------------------------------------------

std::size_t to_index(double v) {
    // Turns a float position into an index without an out-of-range cast, which would be undefined
    // behaviour. The negated test sends NaN to 0 along with zero and negative values, values of
    // 2^64 and above saturate, and the rest truncate: 2.9 gives 2.
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

// Brings p into the range from 0 up to len, which must be above zero: wrap(-1, 1000) is 999. A
// tiny negative p plus len can round up to len itself, hence the last test. A negative multiple of
// len gives -0, since fmod keeps the sign and -0 < 0 is false. NaN and infinity come back as NaN.
double wrap(double p, double len) {
    double r = std::fmod(p, len);
    if (r < 0.0) r += len;
    return r >= len ? 0.0 : r;
}

// A one-value slice is a held input and gives the same value for each frame; otherwise the slice
// must reach index k.
float read_at(InputSlice in, std::size_t k) {
    return in.size() == 1 ? in[0] : in[k];
}

// Samples are interleaved, so channel 1 of frame 3 in a stereo buffer is sample 3 * 2 + 1 = 7. A
// frame or channel the buffer doesn't have reads as silence.
float sample(const Buffer& b, std::size_t chan, std::size_t f) {
    return f < b.frames && chan < b.channels ? b.samples[f * b.channels + chan] : 0.0f;
}

float interpolate(const Buffer& b, std::size_t chan, double p, bool loop) {
    const std::size_t i = to_index(p);
    // The right neighbour of the last frame is frame 0 when looping and the last frame itself
    // otherwise. In 1000 frames, position 999.5 therefore mixes frames 999 and 0, or just repeats
    // 999.
    const std::size_t j = i < b.frames && i + 1 < b.frames ? i + 1 : (loop ? 0 : i);
    const float x = static_cast<float>(p - static_cast<double>(i));
    // Results are compared byte for byte, so the form of this expression matters. An equal formula
    // in another order, such as a + x * (b - a), may round differently.
    return sample(b, chan, j) * x + (1.0f - x) * sample(b, chan, i);
}

// The phase is a position in frames, kept as a double between calls. finished latches once the
// player runs out and is cleared only by a later call with loop on.
struct PlayBufModel {
    double phase = 0.0;
    bool finished = false;

    void process(const ProcessCtx& ctx, Inputs in, Output out) {
        const Buffer* b = ctx.buffer(to_index(in[0][0]));
        // Without a buffer the call is silent and leaves the phase alone, so playback resumes at
        // the same place when a buffer returns.
        if (b == nullptr) return std::fill(out.begin(), out.end(), 0.0f);
        const std::size_t chan = to_index(in[1][0]);
        const bool loop = in[3][0] != 0.0f;
        const double frames = static_cast<double>(b->frames);
        for (std::size_t k = 0; k < out.size(); ++k) {
            // The range is tested before a read and not after the advance. A phase that ran past
            // the end in the last frame of one call is thus dealt with in the next, using that
            // call's buffer and loop setting.
            if (finished || phase >= frames || phase < 0.0) {
                // A buffer of no frames ends playback even when looping, because wrapping by a
                // length of 0 would give NaN.
                if (!loop || b->frames == 0) {
                    finished = true;
                    out[k] = 0.0f;
                    continue;
                }
                phase = wrap(phase, frames);
                finished = false;
            }
            out[k] = interpolate(*b, chan, phase, loop);
            const double r = static_cast<double>(read_at(in[2], k));
            // A NaN or infinite rate holds the phase for that frame. Added to the phase, it would
            // stay there for good.
            if (std::isfinite(r)) phase += r;
        }
    }
};

struct BufRdModel {
    void process(const ProcessCtx& ctx, Inputs in, Output out) {
        const Buffer* b = ctx.buffer(to_index(in[0][0]));
        // Besides giving silence, this keeps the clamp below valid: with 0 frames its upper bound
        // would be -1, under the lower bound, which std::clamp doesn't allow.
        if (b == nullptr || b->frames == 0) return std::fill(out.begin(), out.end(), 0.0f);
        const std::size_t chan = to_index(in[1][0]);
        const bool loop = in[3][0] != 0.0f;
        const double frames = static_cast<double>(b->frames);
        for (std::size_t k = 0; k < out.size(); ++k) {
            double p = static_cast<double>(read_at(in[2], k));
            // Infinity differs by mode: clamped, it gives the last frame, while wrapped, it
            // becomes NaN and then 0. std::clamp passes NaN through, so the next line is needed in
            // both modes.
            p = loop ? wrap(p, frames) : std::clamp(p, 0.0, frames - 1.0);
            if (std::isnan(p)) p = 0.0;
            out[k] = interpolate(*b, chan, p, loop);
        }
    }
};

// The table holds two floats per point, read as t[2k] + (f + 1) * t[2k + 1]. With 4 points and x =
// 0.625, pos is 2.5, so k is 2, f is 0.5 and the result is t[4] + 1.5 * t[5].
float table_read(const float* t, std::size_t points, double x) {
    if (!(x >= 0.0 && x < 1.0)) {
        x = std::fmod(x, 1.0);
        if (x < 0.0) x += 1.0;
    }
    const double pos = x * static_cast<double>(points);
    // A tiny negative x plus 1 can round to exactly 1.0, which makes pos equal to points. The
    // minimum keeps k on the last point then.
    const std::size_t k = std::min(to_index(std::floor(pos)), points - 1);
    const float f = static_cast<float>(pos - static_cast<double>(k));
    return t[2 * k] + (f + 1.0f) * t[2 * k + 1];
}

// Moves a phase counted in cycles: 0.9 + 0.3 gives about 0.2, and 0.1 - 0.3 about 0.8. A
// non-finite increment leaves it as it was. A very small negative sum can round up to 1.0, which
// the table readers wrap again before use.
double advance(double phase, double inc) {
    if (!std::isfinite(inc)) return phase;
    phase += inc;
    if (phase >= 1.0 || phase < 0.0) {
        phase = std::fmod(phase, 1.0);
        if (phase < 0.0) phase += 1.0;
    }
    return phase;
}

double increment(const ProcessCtx& ctx, InputSlice freq, std::size_t k) {
    // Both operands become double before the division. Dividing as floats first would round each
    // increment and make the phase drift away from the UGen's.
    return static_cast<double>(read_at(freq, k)) / static_cast<double>(ctx.rate);
}

double lookup(InputSlice phase_in, std::size_t k, double phase) {
    const float radians = read_at(phase_in, k);
    // The phase input is in radians and is turned into cycles. It shifts just this read and isn't
    // stored, and a non-finite offset counts as 0.
    return (std::isfinite(radians) ? static_cast<double>(radians) / kTwoPi : 0.0) + phase;
}

struct OscModel {
    double phase = 0.0;

    void process(const ProcessCtx& ctx, Inputs in, Output out) {
        const Buffer* b = ctx.buffer(to_index(in[0][0]));
        // An empty slot stops the phase as well as the sound, unlike a buffer that is merely too
        // short, where the loop below writes zeros but still advances.
        if (b == nullptr) return std::fill(out.begin(), out.end(), 0.0f);
        const std::size_t len = b->samples.size();
        for (std::size_t k = 0; k < out.size(); ++k) {
            // Two samples make one table point, so one sample can't form a table, and an odd last
            // sample is ignored by len / 2.
            out[k] = len < 2 ? 0.0f : table_read(b->samples.data(), len / 2, lookup(in[2], k, phase));
            phase = advance(phase, increment(ctx, in[1], k));
        }
    }
};

struct OscNModel {
    double phase = 0.0;

    void process(const ProcessCtx& ctx, Inputs in, Output out) {
        const Buffer* b = ctx.buffer(to_index(in[0][0]));
        // Any of these three conditions returns before the loop, so the phase stands still for the
        // whole call.
        if (b == nullptr || b->frames == 0 || b->channels == 0) return std::fill(out.begin(), out.end(), 0.0f);
        const double frames = static_cast<double>(b->frames);
        for (std::size_t k = 0; k < out.size(); ++k) {
            double x = lookup(in[2], k, phase);
            if (!(x >= 0.0 && x < 1.0)) {
                x = std::fmod(x, 1.0);
                if (x < 0.0) x += 1.0;
            }
            // No interpolation: the frame below the position is used and its first channel is
            // read. The minimum is needed because x can have been rounded up to 1.0.
            const std::size_t f = std::min(to_index(std::floor(x * frames)), b->frames - 1);
            out[k] = b->samples[f * b->channels];
            phase = advance(phase, increment(ctx, in[1], k));
        }
    }
};

float slot_read(const ProcessCtx& ctx, std::size_t slot, double x) {
    const Buffer* b = ctx.buffer(slot);
    // A missing or too short slot reads as 0, so VOsc fades towards silence next to it and doesn't
    // go silent altogether.
    if (b == nullptr || b->samples.size() < 2) return 0.0f;
    return table_read(b->samples.data(), b->samples.size() / 2, x);
}

struct VOscModel {
    double phase = 0.0;

    void process(const ProcessCtx& ctx, Inputs in, Output out) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            float p = read_at(in[0], k);
            // The negated comparison sends NaN to slot 0 together with negative positions.
            if (!(p > 0.0f)) p = 0.0f;
            const std::size_t g = to_index(p);
            // Checked before g + 1 is formed, since an infinite position saturates g to the
            // largest index and adding 1 would wrap to 0. The output is 0 here, but the phase
            // below moves on.
            if (g >= ctx.buffer_count) {
                out[k] = 0.0f;
            } else {
                // Position 2.25 reads slots 2 and 3 at the same phase and gives a + 0.25 * (c -
                // a). The slot pair is chosen anew for each frame.
                const float w = p - static_cast<float>(g);
                const double x = lookup(in[2], k, phase);
                const float a = slot_read(ctx, g, x);
                const float c = slot_read(ctx, g + 1, x);
                out[k] = (c - a) * w + a;
            }
            phase = advance(phase, increment(ctx, in[1], k));
        }
    }
};

struct ShaperModel {
    void process(const ProcessCtx& ctx, Inputs in, Output out) {
        const Buffer* b = ctx.buffer(to_index(in[0][0]));
        // With fewer than two samples, size / 2 - 1 would wrap to a huge unsigned number and last
        // would be useless as a limit.
        if (b == nullptr || b->samples.size() <= 1) return std::fill(out.begin(), out.end(), 0.0f);
        const float* t = b->samples.data();
        const std::size_t last = b->samples.size() / 2 - 1;
        for (std::size_t k = 0; k < out.size(); ++k) {
            float s = read_at(in[1], k);
            // Both comparisons are false for NaN, so a NaN passes through the limits. It then
            // picks point 0, but the output becomes NaN through f.
            if (s < -1.0f) s = -1.0f;
            if (s > 1.0f) s = 1.0f;
            // Maps -1 to point 0 and 1 to the last point. In a table of 5 points last is 4, so an
            // input of 0 lands on point 2.
            const float f = (0.5f * s + 0.5f) * static_cast<float>(last);
            const std::size_t i = std::min(to_index(std::floor(f)), last);
            out[k] = t[2 * i] + (f - static_cast<float>(i) + 1.0f) * t[2 * i + 1];
        }
    }
};

// ---- the harness -----------------------------------------------------------------------

// One input of a case: per call, a single value (held) or one value per frame.
struct InputPlan {
    bool audio = false;
    // Asked with frame 0 alone when audio is false. The arguments are the number of the call and
    // the frame within it, so a held input can still change from call to call.
    std::function<float(std::size_t call, std::size_t frame)> value;
};

InputPlan held(float v) {
    return {false, [v](std::size_t, std::size_t) { return v; }};
}

// The call sizes of every case: whole blocks, single frames and odd counts,
// in an order that puts each kind after each other kind.
const std::vector<std::size_t> kCalls = {64, 1, 37, 64, 64, 1, 1, 64, 9, 37, 64, 64, 16, 63, 64, 64, 2, 64};

using Pool = std::vector<BufferRef>;

// Renders the calls through the UGen and through the model and compares the
// bytes of every call. `between(c, pool)` may change the pool before call c.
template <class Model>
void expect_matches_model(std::string_view name, Model model, const std::vector<InputPlan>& plan, Pool pool,
                          const std::string& what,
                          const std::function<void(std::size_t, Pool&)>& between = nullptr) {
    // The UGen is built once and the model copied in once, so both carry their state through all
    // 18 calls. An error in the state left by one call thus shows in a later one.
    auto ugen = tw_test::build_pure(name, BuildCtx{1234, kSr});
    ASSERT_TRUE(ugen) << name;
    Buses buses;
    buses.audio = tarnweave::AlignedBlocks(1);
    for (std::size_t c = 0; c < kCalls.size(); ++c) {
        // Runs before the pool's address and size are put into the context, so a buffer swapped
        // here is seen by this very call. The pool is a copy, and the changes end with the case.
        if (between) between(c, pool);
        const std::size_t n = kCalls[c];
        std::vector<std::vector<float>> storage;
        for (const InputPlan& p : plan) {
            // A held input has one value even in a call of 64 frames. In a call of one frame, held
            // and audio-rate inputs look the same.
            std::vector<float> v(p.audio ? n : 1);
            for (std::size_t k = 0; k < v.size(); ++k) v[k] = p.value(c, k);
            storage.push_back(std::move(v));
        }
        // The slices view the vectors in storage, so they are made after the last one has been
        // added.
        std::vector<InputSlice> slices(storage.begin(), storage.end());
        ProcessCtx ctx;
        ctx.buses = &buses;
        ctx.buffers = pool.data();
        ctx.buffer_count = pool.size();
        ctx.frames = n;
        ctx.sample_rate = kSr;
        ctx.rate = kSr;
        // A frame that the UGen skips keeps -999 and so differs from what the model wrote.
        std::vector<float> got(n, -999.0f);
        std::vector<float> want(n, -999.0f);
        ugen->process(ctx, slices, got);
        model.process(ctx, slices, want);
        // The byte comparison is stricter than ==: it tells 0 from -0 and compares the bits of a
        // NaN. The mismatch search below uses the same rule, so it finds the frame that failed
        // here.
        ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0)
            << what << ": call " << c << " of " << n << " frames: first difference at frame "
            << (std::mismatch(got.begin(), got.end(), want.begin(), [](float a, float b) {
                    return std::memcmp(&a, &b, sizeof a) == 0;
                }).first -
                got.begin());
    }
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    return tw_test::uniform_noise(n, seed, -1.0f, 1.0f);
}

BufferRef buffer(std::size_t frames, std::size_t channels, std::uint32_t seed) {
    return Buffer::make(noise(frames * channels, seed), channels, frames, kSr);
}

// A value from `values` by a seeded hash of (call, frame): random but the
// same every time the plan is asked.
float pick(const std::vector<float>& values, std::uint32_t seed, std::size_t call, std::size_t frame) {
    // The unsigned products wrap, which is well defined. Frames stay below 131, so call * 131 +
    // frame is different for each pair. values must not be empty, as its size is the divisor at
    // the end.
    std::uint64_t h = (seed + 1) * 0x9E3779B97F4A7C15ull ^ (call * 131 + frame) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 29;
    return values[h % values.size()];
}

float uniform(std::uint32_t seed, std::size_t call, std::size_t frame, float lo, float hi) {
    // A new generator for each value makes the result depend on the arguments alone and not on how
    // often or in what order it is asked.
    std::mt19937 g(static_cast<std::uint32_t>(seed * 7919 + call * 104729 + frame));
    return std::uniform_real_distribution<float>(lo, hi)(g);
}

// ---- PlayBuf and BufRd -------------------------------------------------------------------

// The buffers the players read: mono and stereo of several lengths, the
// shortest ones below one vector's window, and one of no frames.
Pool player_pool() {
    // Tests choose these by position, so the order matters: slot 5 is the longest and is used for
    // the rounding cases, slot 4 is the one with three channels, slot 6 has no frames and slot 0
    // is the one swapped between calls.
    return {buffer(1000, 1, 1), buffer(777, 2, 2), buffer(1, 1, 3),      buffer(2, 1, 4),
            buffer(5, 3, 5),    buffer(50000, 1, 6), Buffer::make({}, 1, 0, kSr), buffer(40, 1, 7)};
}

TEST(BufKernels, PlayBufHeldRatesMatchThePerFrameCode) {
    // The list holds more than musical rates: steps longer than a short buffer, 3e-8f, which is
    // tiny next to a large phase, both zeros, a subnormal, and non-finite values that must hold
    // the phase.
    const std::vector<float> rates = {1.0f,  0.73f,  -1.37f, 0.0f,  -0.0f,  2.5f,   40.0f,   -40.0f, 1e30f,
                                      -1e30f, kNaN,  kInf,   -kInf, 1.0f / 3, 3e-8f, 0.999f, 1.001f, 16.0f,
                                      0.5f,   -0.25f, 1e-40f};
    for (std::size_t bufnum = 0; bufnum < 8; ++bufnum)
        for (float chan : {0.0f, 1.0f, 2.0f, 7.0f})
            for (float loop : {0.0f, 1.0f})
                for (float rate : rates) {
                    // Eight buffers, four channels, two loop settings and 21 rates give 1344
                    // cases. Channel 2 exists just in slot 4 and channel 7 nowhere, so missing
                    // channels are covered too.
                    const std::vector<InputPlan> plan = {held(static_cast<float>(bufnum)), held(chan), held(rate),
                                                         held(loop)};
                    expect_matches_model("PlayBuf", PlayBufModel{}, plan, player_pool(),
                                         "buffer " + std::to_string(bufnum) + " chan " + std::to_string(chan) +
                                             " loop " + std::to_string(loop) + " rate " + std::to_string(rate));
                }
}

// Held rates that change from call to call (mixing coarse and very fine ones,
// so the phase gathers bits that make the candidates inexact), audio-rate
// rates of both signs with bad values among them, and a loop switched on and
// off between calls.
TEST(BufKernels, PlayBufChangingAndAudioRatesMatchThePerFrameCode) {
    const std::vector<float> bad = {kNaN, kInf, -kInf, 0.0f, 1e30f};
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        // Mixed coarse and fine rates on the longest buffer move the phase
        // by sums that round, so candidates formed in another order fail.
        const bool rounding = seed % 8 >= 6;
        // Seeds come in pairs, such as 2 and 3, so that a held and an audio-rate plan meet the
        // same buffer. Adding seed / 16 moves the pairing on by one buffer after each 16 seeds, as
        // seed / 2 alone would repeat itself.
        const auto bufnum = static_cast<float>(rounding ? 5 : (seed / 2 + seed / 16) % 8);
        const float chan = seed % 3 == 2 ? 1.0f : 0.0f;
        const std::vector<float> held_rates = {50.3f, 3e-8f, 0.73f, -1.5f, 1.0f, 7.25f, -0.001f, 2.0f};
        const std::vector<float> mixed_rates = {50.3f, 3e-8f, 0.73f, 1e-5f, 3.3f, 7e-7f};
        InputPlan rate;
        if (seed % 2 == 0) {
            const std::vector<float>& rates = rounding ? mixed_rates : held_rates;
            // rates is a reference, but capturing by copy copies the vector it names, so the
            // function stays valid after this block has ended.
            rate = {false, [=](std::size_t c, std::size_t f) { return pick(rates, seed, c, f); }};
        } else if (rounding) {
            rate = {true, [=](std::size_t c, std::size_t f) { return pick(mixed_rates, seed, c, f); }};
        } else {
            rate = {true, [=](std::size_t c, std::size_t f) {
                        // About one frame in fifty gets a bad value. The other frames use rates
                        // from -3 to 3 when seed % 4 is 1, and rates within 0.01 of 1 otherwise.
                        if (uniform(seed, c, f, 0.0f, 1.0f) < 0.02f) return pick(bad, seed, c, f);
                        return seed % 4 == 1 ? uniform(seed, c, f, -3.0f, 3.0f)
                                             : 1.0f + 0.01f * uniform(seed, c, f, -1.0f, 1.0f);
                    }};
        }
        // With every fifth seed the loop is off in calls 3, 7, 11 and 15 and on in the rest, so a
        // player that ran out must start again when the loop returns.
        const InputPlan loop = seed % 5 == 0 ? InputPlan{false, [](std::size_t c, std::size_t) {
                                                   return c % 4 == 3 ? 0.0f : 1.0f;
                                               }}
                                             : held(seed % 3 == 0 ? 0.0f : 1.0f);
        expect_matches_model("PlayBuf", PlayBufModel{}, {held(bufnum), held(chan), rate, loop}, player_pool(),
                             "seed " + std::to_string(seed));
    }
}

// A buffer swapped between calls, for a shorter one (the phase lands past
// its end), a longer one, one of no frames and an empty slot.
TEST(BufKernels, PlayBufAcrossSwappedBuffersMatchesThePerFrameCode) {
    for (float loop : {0.0f, 1.0f})
        for (float rate : {1.0f, 0.73f, -2.5f}) {
            // After three calls at rate 1 the phase is 64 + 1 + 37 = 102, well past the end of the
            // 30-frame buffer that arrives at call 3. The missing buffer at call 11 lets the phase
            // stand, while the one without frames at call 9 ends playback.
            const auto swap = [](std::size_t c, Pool& pool) {
                if (c == 3) pool[0] = buffer(30, 1, 11);
                if (c == 6) pool[0] = buffer(3000, 2, 12);
                if (c == 9) pool[0] = Buffer::make({}, 1, 0, kSr);
                if (c == 11) pool[0] = nullptr;
                if (c == 13) pool[0] = buffer(500, 1, 13);
            };
            expect_matches_model("PlayBuf", PlayBufModel{}, {held(0.0f), held(0.0f), held(rate), held(loop)},
                                 player_pool(), "loop " + std::to_string(loop) + " rate " + std::to_string(rate),
                                 swap);
        }
}

// The positions themselves, compared bit for bit: a position one unit in the
// last place off rarely shows in the float output, but it is a different
// phase that the player carries on with. Runs of every length the player
// takes, held rates (coarse, fine enough that the sums round, negative,
// non-finite) and per-frame rates, across buffer ends, with state carried
// from run to run.
std::size_t chain_run(double& phase, bool& finished, const float* rate, bool held, double frames, bool can_wrap,
                      double* pos, std::size_t m) {
    // The phase part of PlayBufModel without the buffer read. The return value is the number of
    // positions written; when it is below m, playback ended at that frame and the rest of pos is
    // left alone.
    for (std::size_t k = 0; k < m; ++k) {
        if (finished || phase >= frames || phase < 0.0) {
            // The caller sets can_wrap to false for a buffer of no frames as well as for a player
            // that doesn't loop, so wrap isn't called with a length of 0.
            if (!can_wrap) {
                finished = true;
                return k;
            }
            phase = wrap(phase, frames);
            finished = false;
        }
        pos[k] = phase;
        const double r = static_cast<double>(held ? rate[0] : rate[k]);
        if (std::isfinite(r)) phase += r;
    }
    return m;
}

TEST(BufKernels, PlayBufPositionsMatchTheChainBitForBit) {
    const std::vector<float> rates = {50.3f, 3e-8f, 0.73f, 1e-5f, 3.3f, 7e-7f, -1.37f, 1.0f, 0.5f, -0.001f,
                                      2.0f,  0.0f,  kNaN,  kInf,  1e30f, 1e-40f, 0.1f, -40.0f, 1.0f / 3,
                                      -1000.0f, -0.0f};
    // No length may exceed 64, the size of the position arrays below.
    const std::vector<std::size_t> lengths = {64, 64, 64, 1, 37, 16, 8, 63, 64, 2, 24};
    for (std::uint32_t seed = 0; seed < 64; ++seed) {
        // A length of 7 makes most rates wrap several times within one run, the long ones let the
        // phase grow until small rates round away, and 0 ends playback at once.
        const double frames = std::vector<double>{1000.0, 50000.0, 7.0, 1e6, 0.0, 96000.0}[seed % 6];
        const bool can_wrap = seed % 5 != 0 && frames > 0.0;
        double phase_a = 0.0, phase_b = 0.0;
        bool done_a = false, done_b = false;
        for (std::size_t run = 0; run < 200; ++run) {
            const std::size_t m = lengths[(run + seed) % lengths.size()];
            // The kind of run changes in blocks of seven, two held blocks for each per-frame one,
            // so state passes both between runs of one kind and across a change.
            const bool held = (run / 7 + seed) % 3 != 0;
            std::vector<float> rate(m);
            for (std::size_t k = 0; k < m; ++k) {
                // A held run fills the whole vector with one value, though just rate[0] counts.
                // The seeds with remainder 1 use rates close to 1 in their per-frame runs, and the
                // others pick from the list.
                rate[k] = (seed % 4 == 1 && !held) ? 1.0f + 0.01f * uniform(seed, run, k, -1.0f, 1.0f)
                                                   : pick(rates, seed, run, held ? 0 : k);
                // With the signs removed the phase only moves forward between wraps, so it can
                // grow large enough for the fine rates to round.
                if (seed % 4 == 3) rate[k] = std::fabs(rate[k]);
            }
            double pos_a[64], pos_b[64];
            const double before = phase_a;
            // The function the player uses is called directly, with its own copy of phase and
            // flag. Both sides get the same rates, so the first difference comes from the
            // arithmetic.
            const std::size_t live_a = buf::play_run(phase_a, done_a, rate.data(), held, frames, can_wrap, pos_a, m);
            const std::size_t live_b = chain_run(phase_b, done_b, rate.data(), held, frames, can_wrap, pos_b, m);
            // Compared first because the count limits the byte comparison that follows: entries
            // past it were not written.
            ASSERT_EQ(live_a, live_b) << "seed " << seed << " run " << run;
            ASSERT_EQ(std::memcmp(pos_a, pos_b, live_a * sizeof(double)), 0) << "seed " << seed << " run " << run;
            ASSERT_EQ(std::memcmp(&phase_a, &phase_b, sizeof(double)), 0)
                << "seed " << seed << " run " << run << " from " << before;
            ASSERT_EQ(done_a, done_b) << "seed " << seed << " run " << run;
        }
    }
}

// A phase of -0 (a wrap from a whole negative number of lengths, held by a
// rate of -0) starts the next run with its sign, held or per frame.
TEST(BufKernels, PlayBufPositionsKeepTheSignOfAZeroPhase) {
    struct Run {
        float rate;
        bool held;
    };
    // Each scenario reaches -0 in its first two runs.
    const std::vector<std::vector<Run>> scenarios = {
        {{-1000.0f, true}, {-0.0f, true}, {0.5f, false}},
        {{-1000.0f, true}, {-0.0f, true}, {0.5f, true}},
        {{-1000.0f, true}, {-0.0f, true}, {-0.0f, false}, {0.25f, false}},
    };
    // Run 0 leaves the phase at -1000. Run 1 wraps that to -0, and adding -0 keeps the sign,
    // whereas adding +0 would turn it into +0. The later runs then start from -0.
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
        double phase_a = 0.0, phase_b = 0.0;
        bool done_a = false, done_b = false;
        for (std::size_t i = 0; i < scenarios[s].size(); ++i) {
            const Run run = scenarios[s][i];
            const std::vector<float> rate(64, run.rate);
            double pos_a[64], pos_b[64];
            ASSERT_EQ(buf::play_run(phase_a, done_a, rate.data(), run.held, 1000.0, true, pos_a, 64),
                      chain_run(phase_b, done_b, rate.data(), run.held, 1000.0, true, pos_b, 64));
            ASSERT_EQ(std::memcmp(pos_a, pos_b, sizeof pos_a), 0) << "scenario " << s << " run " << i;
            ASSERT_EQ(std::memcmp(&phase_a, &phase_b, sizeof(double)), 0) << "scenario " << s << " run " << i;
            if (i == 1) {
                // Checks the premise of the test. Should the phase not be -0 at this point, the
                // comparisons could pass without having tested the sign. One phase is enough, as
                // the bytes of both were just found equal.
                EXPECT_TRUE(phase_b == 0.0 && std::signbit(phase_b)) << "scenario " << s;
            }
        }
    }
}

TEST(BufKernels, BufRdMatchesThePerFrameCode) {
    // Chosen around the lengths in the pool: 999.5 and 1000 lie at the end of the 1000-frame
    // buffer, and 776.9 is beyond the last frame of the 777-frame one. When wrapped, -1e-20 rounds
    // up to the length and must give 0.
    const std::vector<float> edges = {0.0f, -0.0f, 0.5f, 999.0f, 999.5f, 1000.0f, 1000.25f, -0.25f, -1e-20f,
                                      2000.0f, -1000.0f, 1e30f, -1e30f, kNaN, kInf, -kInf, 1e-40f, 776.9f};
    for (std::uint32_t seed = 0; seed < 48; ++seed) {
        // Eight seeds in a row visit all eight buffers. Without the shift by seed / 8 each buffer
        // would always meet the same kind of phase, since 8 is a multiple of the four kinds.
        const auto bufnum = static_cast<float>((seed + seed / 8) % 8);
        const float chan = seed % 3 == 1 ? 1.0f : (seed % 7 == 6 ? 5.0f : 0.0f);
        const float loop = (seed / 4) % 2 == 0 ? 1.0f : 0.0f;
        InputPlan phase;
        switch (seed % 4) {
            case 0:  // a ramp through the buffer and past both ends
                phase = {true, [](std::size_t c, std::size_t f) {
                             return -300.0f + 97.3f * static_cast<float>(c) + 1.37f * static_cast<float>(f);
                         }};
                break;
            case 1:  // random positions over three lengths
                phase = {true, [=](std::size_t c, std::size_t f) { return uniform(seed, c, f, -1000.0f, 2000.0f); }};
                break;
            case 2:  // edge values
                phase = {true, [=](std::size_t c, std::size_t f) { return pick(edges, seed, c, f); }};
                break;
            default:  // held, one edge value per call
                phase = {false, [=](std::size_t c, std::size_t f) { return pick(edges, seed, c, f); }};
                break;
        }
        expect_matches_model("BufRd", BufRdModel{}, {held(bufnum), held(chan), phase, held(loop)}, player_pool(),
                             "seed " + std::to_string(seed));
    }
}

// ---- the wavetable oscillators -------------------------------------------------------------

Pool table_pool() {
    const auto table = [](std::size_t points, std::uint32_t seed, bool periodic) {
        std::vector<float> t = wavetable::signal_to_wavetable(noise(points, seed), periodic);
        // The size is taken before the move, because t may already be empty when the other
        // arguments are read.
        const std::size_t n = t.size();
        return Buffer::make(std::move(t), 1, n, kSr);
    };
    // The order matters to VOsc, which mixes neighbours: around slots 3 and 4, one sample and no
    // buffer, it fades against silence. Slot 6 is plain stereo noise, so OscN has to step over a
    // second channel there.
    return {table(1024, 21, true), table(512, 22, true),  table(3, 23, true),   Buffer::make({0.5f}, 1, 1, kSr),
            nullptr,               table(1, 24, true),    buffer(300, 2, 25),   table(1025, 26, false),
            Buffer::make({}, 1, 0, kSr)};
}

// Frequencies and phase offsets for the oscillators: held or per frame,
// ordinary, negative, beyond the rate, and non-finite.
InputPlan osc_freq(std::uint32_t seed) {
    // At 48000 frames per second, 96000 is exactly two cycles per frame and comes back to the same
    // phase, while 47000 falls just short of one. The non-finite entries must leave the phase
    // where it is.
    const std::vector<float> held_values = {440.0f, -440.0f, 0.0f, 47000.0f, 96000.0f, 1e30f, kNaN, kInf, 3.7f};
    switch (seed % 3) {
        case 0:
            return {false, [=](std::size_t c, std::size_t f) { return pick(held_values, seed, c, f); }};
        case 1:
            return {true, [=](std::size_t c, std::size_t f) { return uniform(seed, c, f, -2000.0f, 20000.0f); }};
        default:
            return {true, [=](std::size_t c, std::size_t f) {
                        return uniform(seed, c, f, 0.0f, 1.0f) < 0.05f ? pick(held_values, seed, c, f)
                                                                        : uniform(seed, c, f, 100.0f, 900.0f);
                    }};
    }
}

InputPlan osc_phase(std::uint32_t seed) {
    // 6.2831855f is one full turn rounded to float, slightly above the double value, so the lookup
    // passes 1 and has to wrap. The last two values count as an offset of 0.
    const std::vector<float> held_values = {0.0f, 0.3f, -7.0f, 1000.0f, 6.2831855f, -6.2831855f, kNaN, -kInf};
    switch (seed % 4) {
        case 0:
            return held(0.0f);
        case 1:
            return {false, [=](std::size_t c, std::size_t f) { return pick(held_values, seed, c, f); }};
        case 2:
            return {true, [=](std::size_t c, std::size_t f) { return uniform(seed, c, f, -20.0f, 20.0f); }};
        default:
            return {true, [=](std::size_t c, std::size_t f) { return pick(held_values, seed, c, f); }};
    }
}

TEST(BufKernels, OscAndOscNMatchThePerFrameCode) {
    for (std::uint32_t seed = 0; seed < 72; ++seed) {
        const auto bufnum = static_cast<float>(seed % 9);
        // The slot changes with each seed, the kind of frequency after nine and the kind of phase
        // after three, so the 72 seeds combine them in many ways without full nested loops.
        const std::vector<InputPlan> plan = {held(bufnum), osc_freq(seed / 9), osc_phase(seed / 3)};
        const std::string what = "seed " + std::to_string(seed);
        expect_matches_model("Osc", OscModel{}, plan, table_pool(), "Osc " + what);
        expect_matches_model("OscN", OscNModel{}, plan, table_pool(), "OscN " + what);
    }
}

TEST(BufKernels, VOscMatchesThePerFrameCode) {
    // The pool has nine slots: 7.5 mixes the last two, 8.5 has no right neighbour within the pool,
    // and 9 and infinity are beyond it, where the output must be 0.
    const std::vector<float> edges = {0.0f, 0.5f, 0.999f, 1.0f, 2.25f, 7.5f, 8.0f, 8.5f, 9.0f, -1.0f, kNaN, kInf};
    for (std::uint32_t seed = 0; seed < 36; ++seed) {
        InputPlan bufpos;
        switch (seed % 4) {
            case 0:
                bufpos = {false, [=](std::size_t c, std::size_t f) { return pick(edges, seed, c, f); }};
                break;
            case 1:  // within one pair of slots for whole calls
                bufpos = {true, [=](std::size_t c, std::size_t f) {
                              // Even calls stay between slots 0 and 1 and odd calls between 1 and
                              // 2, so the pair changes between calls but not within one.
                              return static_cast<float>(c % 2) + uniform(seed, c, f, 0.0f, 0.99f);
                          }};
                break;
            case 2:  // a slow sweep across every slot
                bufpos = {true, [](std::size_t c, std::size_t f) {
                              return -0.5f + 0.5f * static_cast<float>(c) + 0.01f * static_cast<float>(f);
                          }};
                break;
            default:
                bufpos = {true, [=](std::size_t c, std::size_t f) {
                              // The range reaches past both ends of the pool, so frames inside and
                              // outside it are mixed within a single call.
                              return uniform(seed, c, f, 0.0f, 1.0f) < 0.1f ? pick(edges, seed, c, f)
                                                                           : uniform(seed, c, f, -0.5f, 9.5f);
                          }};
                break;
        }
        expect_matches_model("VOsc", VOscModel{}, {bufpos, osc_freq(seed / 4), osc_phase(seed / 2)}, table_pool(),
                             "seed " + std::to_string(seed));
    }
}

TEST(BufKernels, ShaperMatchesThePerFrameCode) {
    // 0.99999994f is the largest float below 1, right beside the end of the table, and -2 and 2
    // must be limited to the ends.
    const std::vector<float> edges = {-1.0f, 1.0f, 0.0f, -0.0f, -2.0f, 2.0f, kNaN, kInf, -kInf, 1e-40f, 0.99999994f};
    for (std::uint32_t seed = 0; seed < 27; ++seed) {
        const auto bufnum = static_cast<float>(seed % 9);
        InputPlan signal;
        // The 27 seeds give each of the nine slots all three kinds of signal: held edge values,
        // random values reaching past -1 and 1, and edge values per frame.
        switch ((seed / 9) % 3) {
            case 0:
                signal = {false, [=](std::size_t c, std::size_t f) { return pick(edges, seed, c, f); }};
                break;
            case 1:
                signal = {true, [=](std::size_t c, std::size_t f) { return uniform(seed, c, f, -1.5f, 1.5f); }};
                break;
            default:
                signal = {true, [=](std::size_t c, std::size_t f) { return pick(edges, seed, c, f); }};
                break;
        }
        expect_matches_model("Shaper", ShaperModel{}, {held(bufnum), signal}, table_pool(),
                             "seed " + std::to_string(seed));
    }
}

}  // namespace
