// The noise family: coloured noises (white, pink, brown, gray, clip),
// low-frequency held and interpolated noises (LFNoise0/1/2, LFClipNoise),
// random impulses (Dust, Dust2), the chaotic Crackle, and the scalars Rand and
// SampleRate (registered with the trigger family).
//
// Every random type but Crackle and Rand draws its generator state once, at
// construction, from the synth's SplitMix64 sequence (BuildCtx::draw_seed), so
// the n-th drawing UGen of a synth depends only on the synth's starting seed.
// Algorithms:
// - Pink noise is Voss-McCartney with 16 rows: the counter's trailing zeros
//   pick the one row to refresh, and a running sum replaces summing 16 rows.
// - LFNoise segments are m = rate / freq frames long; the quadratic mode picks
//   a curvature so the level reaches the midpoint of the previous target and
//   the new draw m frames later with a continuous slope.
// - Dust fires when a uniform draw u falls below p = density / rate and
//   outputs u / p rescaled, so the height itself is uniform.
// All per-frame work is constant; the only state is the fields of each type.
#include "src/dsp/noise.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "src/dsp/lane_block.hpp"
#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp {

namespace {

constexpr float kDefaultFreq = 500.0f;
constexpr float kDefaultDensity = 1.0f;
constexpr float kDefaultChaos = 1.5f;
constexpr float kDefaultLo = 0.0f;
constexpr float kDefaultHi = 1.0f;

}  // namespace

namespace noise {

// ---- batches -------------------------------------------------------------------
//
// Up to sixteen generators of one kind, each of its own synth, side by side:
// lane k carries instance k's generator state, steps it with the same
// xorshift as NoiseRng and turns its draws into output with the same
// operations as the instance's own call, so every lane renders its own
// sequence bit for bit. The frame loop is outside and the lanes inside, so
// the dependent chain of one generator's steps overlaps the others'.

namespace {

namespace lb = lane_block;
using lb::Vec;
constexpr std::size_t kWidth = lb::kWidth;

template <class U>
[[gnu::always_inline]] inline U xorshift(const U& state) noexcept {
    U s = state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// NoiseRng::next_unit of the new state: the top 53 bits as a double, times
// 2^-53. The integer is converted in two exact halves (below 2^53, so their
// sum is exact too), which every vector unit can do.
template <std::size_t V>
[[gnu::always_inline]] inline typename Vec<V>::D unit(const typename Vec<V>::U& s) noexcept {
    using D = typename Vec<V>::D;
    const typename Vec<V>::U x = s >> 11;
    const D hi = (D)((x >> 32) | 0x4530000000000000ull) - 0x1p84;          // 2^84 + hi 2^32, less 2^84
    const D lo = (D)((x & 0xFFFFFFFFull) | 0x4330000000000000ull) - 0x1p52;  // 2^52 + lo, less 2^52
    return (hi + lo) * 0x1p-53;
}

// Whether a batch call has the shape the kernels take: at most sixteen
// lanes and 64 frames, every output as long as the first.
bool fits(const Output* outs, std::size_t n) noexcept {
    const std::size_t frames = outs[0].size();
    if (n > kWidth || frames > lb::kFrames) return false;
    for (std::size_t k = 0; k < n; ++k)
        if (outs[k].size() != frames) return false;
    return true;
}

// The generator states of a batch, the lanes past it stepping a state of 1.
struct States {
    std::uint64_t s[kWidth];
    float* out[kWidth];
};

template <class T>
void gather(States& st, UGen* const* ugens, const Output* outs, std::size_t n) noexcept {
    for (std::size_t k = 0; k < kWidth; ++k) st.s[k] = k < n ? static_cast<T*>(ugens[k])->rng_state() : 1;
    for (std::size_t k = 0; k < n; ++k) st.out[k] = outs[k].data();
}

struct ClipKernel {
    template <std::size_t L, std::size_t V>
    [[gnu::always_inline]] static void run(std::uint64_t* st, lb::Block& b, std::size_t& n) noexcept {
        using U = typename Vec<V>::U;
        using D = typename Vec<V>::D;
        using I = typename Vec<V>::I;
        constexpr std::size_t C = L / V;
        U s[C];
        lb::load_all(s, st);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < C; ++c) {
                s[c] = xorshift(s[c]);
                const I bit = -(I)(s[c] & 1u);  // all ones where bit 0 is set
                lb::put_row<V>(b, i, c * V, lb::pick(bit, D{} + 1.0, D{} - 1.0));
            }
        lb::store_all(st, s);
    }
};

struct GrayKernel {
    template <std::size_t L, std::size_t V>
    [[gnu::always_inline]] static void run(std::uint64_t* st, std::uint32_t* accs, lb::Block& b,
                                           std::size_t& n) noexcept {
        using U = typename Vec<V>::U;
        using U32 = typename Vec<V>::U32;
        using I32 = typename Vec<V>::I32;
        using F = typename Vec<V>::F;
        constexpr std::size_t C = L / V;
        U s[C];
        U32 acc[C];
        lb::load_all(s, st);
        lb::load_all(acc, accs);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < C; ++c) {
                s[c] = xorshift(s[c]);
                const U32 bit = __builtin_convertvector(s[c] & 31u, U32);
                acc[c] ^= (U32{} + 1u) << bit;
                const F v = __builtin_convertvector((I32)acc[c], F) * 0x1p-31f;
                lb::store(&b[i][c * V], v);
            }
        lb::store_all(st, s);
        lb::store_all(accs, acc);
    }
};

struct BrownKernel {
    template <std::size_t L, std::size_t V>
    [[gnu::always_inline]] static void run(std::uint64_t* st, double* positions, lb::Block& b,
                                           std::size_t& n) noexcept {
        using U = typename Vec<V>::U;
        using D = typename Vec<V>::D;
        constexpr std::size_t C = L / V;
        U s[C];
        D pos[C];
        lb::load_all(s, st);
        lb::load_all(pos, positions);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < C; ++c) {
                s[c] = xorshift(s[c]);
                D p = pos[c] + (unit<V>(s[c]) * 0.25 - 0.125);
                p = lb::pick(p > 1.0, 2.0 - p, lb::pick(p < -1.0, -2.0 - p, p));
                pos[c] = p;
                lb::put_row<V>(b, i, c * V, p);
            }
        lb::store_all(st, s);
        lb::store_all(positions, pos);
    }
};

// Pink noise's rows, lane-minor: rows[r][l] is row r of lane l.
struct PinkLanes {
    std::uint64_t s[kWidth];
    float rows[16][kWidth];
    float sum[kWidth];
    std::uint32_t counter[kWidth];
    bool same_counter;  // every lane's counter the same: one row index per frame
};

struct PinkKernel {
    template <std::size_t L, std::size_t V>
    [[gnu::always_inline]] static void run(PinkLanes& P, lb::Block& b, std::size_t& n) noexcept {
        using U = typename Vec<V>::U;
        using F = typename Vec<V>::F;
        constexpr std::size_t C = L / V;
        U s[C];
        F sum[C];
        lb::load_all(s, P.s);
        lb::load_all(sum, P.sum);
        for (std::size_t i = 0; i < n; ++i) {
            // The counter is incremented before its trailing zeros pick the
            // row (wrapping at 2^32: 32 zeros select row 0).
            const auto step = static_cast<std::uint32_t>(i + 1);
            const unsigned k0 = static_cast<unsigned>(std::countr_zero(P.counter[0] + step)) & 15u;
            for (std::size_t c = 0; c < C; ++c) {
                const std::size_t at = c * V;
                s[c] = xorshift(s[c]);
                const F r = __builtin_convertvector(unit<V>(s[c]), F);
                F old;
                if (P.same_counter) {
                    old = lb::load<F>(&P.rows[k0][at]);
                    lb::store(&P.rows[k0][at], r);
                } else {
                    float rs[V], olds[V];
                    lb::store(rs, r);
                    for (std::size_t l = 0; l < V; ++l) {
                        const unsigned k =
                            static_cast<unsigned>(std::countr_zero(P.counter[at + l] + step)) & 15u;
                        olds[l] = P.rows[k][at + l];
                        P.rows[k][at + l] = rs[l];
                    }
                    old = lb::load<F>(olds);
                }
                const F delta = r - old;
                sum[c] = sum[c] + delta;
                s[c] = xorshift(s[c]);
                const F w = __builtin_convertvector(unit<V>(s[c]), F);
                const F total = w + sum[c];
                const F scaled = total * 0.11764706f;
                lb::store(&b[i][at], scaled - 1.0f);
            }
        }
        lb::store_all(P.s, s);
        lb::store_all(P.sum, sum);
    }
};

// Dust's density block is overwritten with the output.
template <bool Bipolar>
struct DustKernel {
    template <std::size_t L, std::size_t V>
    [[gnu::always_inline]] static void run(std::uint64_t* st, lb::Block& b, const double& rate,
                                           std::size_t& n) noexcept {
        using U = typename Vec<V>::U;
        using D = typename Vec<V>::D;
        constexpr std::size_t C = L / V;
        U s[C];
        lb::load_all(s, st);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < C; ++c) {
                const D p = lb::row<V>(b, i, c * V) / rate;
                s[c] = xorshift(s[c]);
                const D u = unit<V>(s[c]);
                const D height = Bipolar ? 2.0 * u / p - 1.0 : u / p;
                lb::put_row<V>(b, i, c * V, lb::pick(p > u, height, D{}));  // a NaN p never fires
            }
        lb::store_all(st, s);
    }
};

// Crackle's chaos block is overwritten with the output.
struct CrackleKernel {
    template <std::size_t L, std::size_t V>
    [[gnu::always_inline]] static void run(double* y1s, double* y2s, lb::Block& b, std::size_t& n) noexcept {
        using D = typename Vec<V>::D;
        constexpr std::size_t C = L / V;
        D y1[C], y2[C];
        lb::load_all(y1, y1s);
        lb::load_all(y2, y2s);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < C; ++c) {
                const D y0 = lb::abs<V>(y1[c] * lb::row<V>(b, i, c * V) - y2[c] - 0.05);
                lb::put_row<V>(b, i, c * V, y0);
                y2[c] = y1[c];
                y1[c] = y0;
            }
        lb::store_all(y1s, y1);
        lb::store_all(y2s, y2);
    }
};

}  // namespace

bool ClipNoise::process_batch(UGen* const* ugens, const Inputs*, const Output* outs, std::size_t n,
                              const ProcessCtx&) noexcept {
    if (!fits(outs, n)) return false;
    std::size_t frames = outs[0].size();
    States st;
    gather<ClipNoise>(st, ugens, outs, n);
    lb::Block b;
    lb::run_lanes<ClipKernel>(n, st.s, b, frames);
    lb::from_frames(b, st.out, n, frames);
    for (std::size_t k = 0; k < n; ++k) static_cast<ClipNoise*>(ugens[k])->rng_ = NoiseRng(st.s[k]);
    return true;
}

bool GrayNoise::process_batch(UGen* const* ugens, const Inputs*, const Output* outs, std::size_t n,
                              const ProcessCtx&) noexcept {
    if (!fits(outs, n)) return false;
    std::size_t frames = outs[0].size();
    States st;
    gather<GrayNoise>(st, ugens, outs, n);
    std::uint32_t acc[kWidth] = {};
    for (std::size_t k = 0; k < n; ++k)
        acc[k] = static_cast<std::uint32_t>(static_cast<GrayNoise*>(ugens[k])->accumulator_);
    lb::Block b;
    lb::run_lanes<GrayKernel>(n, st.s, acc, b, frames);
    lb::from_frames(b, st.out, n, frames);
    for (std::size_t k = 0; k < n; ++k) {
        auto& g = *static_cast<GrayNoise*>(ugens[k]);
        g.rng_ = NoiseRng(st.s[k]);
        g.accumulator_ = static_cast<std::int32_t>(acc[k]);
    }
    return true;
}

bool BrownNoise::process_batch(UGen* const* ugens, const Inputs*, const Output* outs, std::size_t n,
                               const ProcessCtx&) noexcept {
    if (!fits(outs, n)) return false;
    std::size_t frames = outs[0].size();
    States st;
    gather<BrownNoise>(st, ugens, outs, n);
    double pos[kWidth] = {};
    for (std::size_t k = 0; k < n; ++k) pos[k] = static_cast<BrownNoise*>(ugens[k])->position_;
    lb::Block b;
    lb::run_lanes<BrownKernel>(n, st.s, pos, b, frames);
    lb::from_frames(b, st.out, n, frames);
    for (std::size_t k = 0; k < n; ++k) {
        auto& g = *static_cast<BrownNoise*>(ugens[k]);
        g.rng_ = NoiseRng(st.s[k]);
        g.position_ = pos[k];
    }
    return true;
}

bool PinkNoise::process_batch(UGen* const* ugens, const Inputs*, const Output* outs, std::size_t n,
                              const ProcessCtx&) noexcept {
    if (!fits(outs, n)) return false;
    std::size_t frames = outs[0].size();
    PinkLanes P;
    const auto* first = static_cast<PinkNoise*>(ugens[0]);
    P.same_counter = true;
    for (std::size_t k = 0; k < kWidth; ++k) {
        // The lanes past the batch copy the first lane's counter and run
        // on rows of zeros.
        const auto* g = static_cast<PinkNoise*>(ugens[k < n ? k : 0]);
        P.s[k] = k < n ? g->rng_.state() : 1;
        P.sum[k] = k < n ? g->sum_ : 0.0f;
        P.counter[k] = g->counter_;
        P.same_counter = P.same_counter && g->counter_ == first->counter_;
        for (std::size_t r = 0; r < 16; ++r) P.rows[r][k] = k < n ? g->rows_[r] : 0.0f;
    }
    float* out[kWidth];
    for (std::size_t k = 0; k < n; ++k) out[k] = outs[k].data();
    lb::Block b;
    lb::run_lanes<PinkKernel>(n, P, b, frames);
    lb::from_frames(b, out, n, frames);
    for (std::size_t k = 0; k < n; ++k) {
        auto& g = *static_cast<PinkNoise*>(ugens[k]);
        g.rng_ = NoiseRng(P.s[k]);
        g.sum_ = P.sum[k];
        g.counter_ += static_cast<std::uint32_t>(frames);
        for (std::size_t r = 0; r < 16; ++r) g.rows_[r] = P.rows[r][k];
    }
    return true;
}

bool Dust::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                         const ProcessCtx& ctx) noexcept {
    if (!fits(outs, n)) return false;
    std::size_t frames = outs[0].size();
    States st;
    gather<Dust>(st, ugens, outs, n);
    lb::Wire density[kWidth]{};
    for (std::size_t k = 0; k < n; ++k) {
        const Lane d = lane(inputs[k], 0, frames, kDefaultDensity);
        density[k] = {d.p, d.step};
    }
    lb::Block b;
    lb::to_frames(b, density, n, lb::width_for(n), frames);
    double rate = static_cast<double>(ctx.rate);
    if (static_cast<Dust*>(ugens[0])->bipolar_)
        lb::run_lanes<DustKernel<true>>(n, st.s, b, rate, frames);
    else
        lb::run_lanes<DustKernel<false>>(n, st.s, b, rate, frames);
    lb::from_frames(b, st.out, n, frames);
    for (std::size_t k = 0; k < n; ++k) static_cast<Dust*>(ugens[k])->rng_ = NoiseRng(st.s[k]);
    return true;
}

bool Crackle::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                            const ProcessCtx&) noexcept {
    if (!fits(outs, n)) return false;
    std::size_t frames = outs[0].size();
    lb::Wire chaos[kWidth]{};
    double y1[kWidth] = {}, y2[kWidth] = {};
    float* out[kWidth];
    for (std::size_t k = 0; k < n; ++k) {
        const Lane c = lane(inputs[k], 0, frames, kDefaultChaos);
        chaos[k] = {c.p, c.step};
        const auto& g = *static_cast<Crackle*>(ugens[k]);
        y1[k] = g.y1_;
        y2[k] = g.y2_;
        out[k] = outs[k].data();
    }
    lb::Block b;
    lb::to_frames(b, chaos, n, lb::width_for(n), frames);
    lb::run_lanes<CrackleKernel>(n, y1, y2, b, frames);
    lb::from_frames(b, out, n, frames);
    for (std::size_t k = 0; k < n; ++k) {
        auto& g = *static_cast<Crackle*>(ugens[k]);
        g.y1_ = y1[k];
        g.y2_ = y2[k];
    }
    return true;
}

// ---- WhiteNoise, ClipNoise, GrayNoise, BrownNoise ------------------------------

std::unique_ptr<UGen> WhiteNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<WhiteNoise>(ctx.draw_seed());
}

void WhiteNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    for (float& o : out) o = rng_.next_signed();
}

std::unique_ptr<UGen> ClipNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<ClipNoise>(ctx.draw_seed());
}

void ClipNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    // Branch-free: a random bit mispredicts half the time.
    for (float& o : out) o = static_cast<float>(2 * static_cast<int>(rng_.next_bit()) - 1);
}

std::unique_ptr<UGen> GrayNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<GrayNoise>(ctx.draw_seed());
}

void GrayNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    // The flip is done on the unsigned pattern: bit 31 is the sign bit.
    auto acc = static_cast<std::uint32_t>(accumulator_);
    for (float& o : out) {
        acc ^= std::uint32_t{1} << (rng_.next_u64() & 31u);
        o = static_cast<float>(static_cast<std::int32_t>(acc)) * 0x1p-31f;
    }
    accumulator_ = static_cast<std::int32_t>(acc);
}

std::unique_ptr<UGen> BrownNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<BrownNoise>(ctx.draw_seed());
}

void BrownNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    double pos = position_;
    for (float& o : out) {
        pos += rng_.next_unit() * 0.25 - 0.125;
        // A step is at most 0.125, so one fold always lands back in [-1, 1].
        if (pos > 1.0) {
            pos = 2.0 - pos;
        } else if (pos < -1.0) {
            pos = -2.0 - pos;
        }
        o = static_cast<float>(pos);
    }
    position_ = pos;
}

// ---- PinkNoise -------------------------------------------------------------------

PinkNoise::PinkNoise(std::uint64_t state, std::uint32_t counter) noexcept : rng_(state), counter_(counter) {
    for (float& row : rows_) {
        row = static_cast<float>(rng_.next_unit());
        sum_ += row;
    }
}

std::unique_ptr<UGen> PinkNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<PinkNoise>(ctx.draw_seed());
}

void PinkNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    for (float& o : out) {
        const auto r = static_cast<float>(rng_.next_unit());
        ++counter_;  // wraps at 2^32; countr_zero(0) is 32, which selects row 0
        const unsigned k = static_cast<unsigned>(std::countr_zero(counter_)) & 15u;
        const float delta = r - rows_[k];
        sum_ = sum_ + delta;
        rows_[k] = r;
        const auto w = static_cast<float>(rng_.next_unit());
        const float total = w + sum_;
        const float scaled = total * 0.11764706f;  // the f32 nearest 2/17
        o = scaled - 1.0f;
    }
}

// ---- LfNoise ---------------------------------------------------------------------

std::unique_ptr<UGen> LfNoise::build_step(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<LfNoise>(ctx.draw_seed(), Mode::Step);
}
std::unique_ptr<UGen> LfNoise::build_clipped(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<LfNoise>(ctx.draw_seed(), Mode::ClippedStep);
}
std::unique_ptr<UGen> LfNoise::build_linear(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<LfNoise>(ctx.draw_seed(), Mode::Linear);
}
std::unique_ptr<UGen> LfNoise::build_quadratic(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<LfNoise>(ctx.draw_seed(), Mode::Quadratic);
}

std::int64_t LfNoise::segment_frames(float freq_hz, float rate) noexcept {
    float f = std::fabs(freq_hz);
    if (!(f >= 0.001f)) f = 0.001f;  // also catches NaN
    const float q = rate / f;
    // Truncation of anything below 3 (negative, NaN) gives 2 without
    // converting an out-of-range float.
    if (!(q >= 3.0f)) return 2;
    if (q > 9.223371e18f) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(q);
}

double LfNoise::draw() noexcept {
    if (mode_ == Mode::ClippedStep) return rng_.next_bit() ? 1.0 : -1.0;
    return rng_.next_unit() * 2.0 - 1.0;
}

inline float LfNoise::frame(float freq_hz, float rate) noexcept {
    float y;
    if (remaining_ <= 0) {
        const std::int64_t m = segment_frames(freq_hz, rate);
        const auto md = static_cast<double>(m);
        const double o = draw();
        remaining_ = m - 1;
        switch (mode_) {
            case Mode::Step:
            case Mode::ClippedStep:
                level_ = target_;
                y = static_cast<float>(level_);
                target_ = o;
                break;
            case Mode::Linear:
                slope_ = (target_ - level_) / md;
                y = static_cast<float>(level_);
                target_ = o;
                level_ += slope_;
                break;
            case Mode::Quadratic:
            default:
                curvature_ = ((target_ + o) * 0.5 - level_ - slope_ * md) * 2.0 / (md * md + md);
                y = static_cast<float>(level_);
                slope_ += curvature_;
                target_ = o;
                level_ += slope_;
                break;
        }
    } else {
        --remaining_;
        y = static_cast<float>(level_);
        if (mode_ == Mode::Quadratic) slope_ += curvature_;
        if (mode_ == Mode::Linear || mode_ == Mode::Quadratic) level_ += slope_;
    }
    return y;
}

namespace {

// `count` frames within a segment: the output is the level, and the level
// (and in the quadratic mode the slope) steps on, as LfNoise::frame does
// when it does not draw.
template <LfNoise::Mode M>
void lf_glide(double& level_ref, double& slope_ref, double curvature, float* out, std::size_t count) noexcept {
    double level = level_ref, slope = slope_ref;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(level);
        if constexpr (M == LfNoise::Mode::Quadratic) slope += curvature;
        if constexpr (M == LfNoise::Mode::Linear || M == LfNoise::Mode::Quadratic) level += slope;
    }
    level_ref = level;
    slope_ref = slope;
}

// lf_glide across lanes, into the first `count` rows of a block.
template <LfNoise::Mode M>
struct LfGlideKernel {
    template <std::size_t L, std::size_t V>
    [[gnu::always_inline]] static void run(double* levels, double* slopes, const double* curvatures, lb::Block& b,
                                           std::size_t& count) noexcept {
        using D = typename Vec<V>::D;
        constexpr std::size_t C = L / V;
        D level[C], slope[C], curvature[C];
        lb::load_all(level, levels);
        lb::load_all(slope, slopes);
        lb::load_all(curvature, curvatures);
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t c = 0; c < C; ++c) {
                lb::put_row<V>(b, i, c * V, level[c]);
                if constexpr (M == LfNoise::Mode::Quadratic) slope[c] += curvature[c];
                if constexpr (M == LfNoise::Mode::Linear || M == LfNoise::Mode::Quadratic) level[c] += slope[c];
            }
        lb::store_all(levels, level);
        lb::store_all(slopes, slope);
    }
};

template <class F>
void with_lf_mode(LfNoise::Mode mode, F&& f) noexcept {
    using M = LfNoise::Mode;
    switch (mode) {
        case M::Step:
        case M::ClippedStep:
            return f(std::integral_constant<M, M::Step>{});
        case M::Linear:
            return f(std::integral_constant<M, M::Linear>{});
        case M::Quadratic:
            return f(std::integral_constant<M, M::Quadratic>{});
    }
}

}  // namespace

void LfNoise::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!started_) {
        level_ = draw();
        target_ = draw();
        started_ = true;
    }
    const std::size_t n = out.size();
    const Lane freq = lane(inputs, 0, n, kDefaultFreq);
    std::size_t i = 0;
    while (i < n) {
        if (remaining_ <= 0) {
            out[i] = frame(freq[i], ctx.rate);
            ++i;
            continue;
        }
        // The rest of the segment, or of the call, without a draw.
        const std::size_t count =
            static_cast<std::uint64_t>(remaining_) < n - i ? static_cast<std::size_t>(remaining_) : n - i;
        with_lf_mode(mode_, [&](auto m) { lf_glide<m.value>(level_, slope_, curvature_, out.data() + i, count); });
        remaining_ -= static_cast<std::int64_t>(count);
        i += count;
    }
}

bool LfNoise::process_batch(UGen* const* ugens, const Inputs*, const Output* outs, std::size_t n,
                            const ProcessCtx&) noexcept {
    // Only calls within every lane's segment: a draw would stop the lanes
    // for one lane's scalar work, and slow segments (a modulator's) are
    // what sits at audio rate in numbers.
    if (!fits(outs, n)) return false;
    std::size_t frames = outs[0].size();
    for (std::size_t k = 0; k < n; ++k) {
        const auto& g = *static_cast<LfNoise*>(ugens[k]);
        if (!g.started_ || g.remaining_ < static_cast<std::int64_t>(frames)) return false;
    }
    double level[kWidth] = {}, slope[kWidth] = {}, curvature[kWidth] = {};  // past the batch: 0
    float* out[kWidth]{};
    for (std::size_t k = 0; k < n; ++k) {
        const auto& g = *static_cast<LfNoise*>(ugens[k]);
        level[k] = g.level_;
        slope[k] = g.slope_;
        curvature[k] = g.curvature_;
        out[k] = outs[k].data();
    }
    lb::Block b;
    with_lf_mode(static_cast<LfNoise*>(ugens[0])->mode_,
                 [&](auto m) { lb::run_lanes<LfGlideKernel<m.value>>(n, level, slope, curvature, b, frames); });
    lb::from_frames(b, out, n, frames);
    for (std::size_t k = 0; k < n; ++k) {
        auto& g = *static_cast<LfNoise*>(ugens[k]);
        g.level_ = level[k];
        g.slope_ = slope[k];
        g.remaining_ -= static_cast<std::int64_t>(frames);
    }
    return true;
}

// ---- Dust, Dust2 -----------------------------------------------------------------

std::unique_ptr<UGen> Dust::build_unipolar(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<Dust>(ctx.draw_seed(), false);
}
std::unique_ptr<UGen> Dust::build_bipolar(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<Dust>(ctx.draw_seed(), true);
}

namespace {

// One Dust frame: u is drawn whether or not it fires. A NaN p never fires.
inline float dust_frame(NoiseRng& rng, double p, bool bipolar) noexcept {
    const double u = rng.next_unit();
    if (!(p > u)) return 0.0f;
    return static_cast<float>(bipolar ? 2.0 * u / p - 1.0 : u / p);
}

}  // namespace

void Dust::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const Lane density = lane(inputs, 0, out.size(), kDefaultDensity);
    const auto rate = static_cast<double>(ctx.rate);
    if (density.single()) {
        const double p = static_cast<double>(density[0]) / rate;
        for (float& o : out) o = dust_frame(rng_, p, bipolar_);
    } else {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = dust_frame(rng_, static_cast<double>(density[i]) / rate, bipolar_);
    }
}

// ---- Crackle ---------------------------------------------------------------------

std::unique_ptr<UGen> Crackle::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Crackle>();
}

void Crackle::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const Lane chaos = lane(inputs, 0, out.size(), kDefaultChaos);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double y0 = std::fabs(y1_ * static_cast<double>(chaos[i]) - y2_ - 0.05);
        out[i] = static_cast<float>(y0);
        y2_ = y1_;
        y1_ = y0;
    }
}

}  // namespace noise

// ---- scalar::Rand, scalar::SampleRate ---------------------------------------------

namespace scalar {

std::unique_ptr<UGen> Rand::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Rand>(rng::draw_process_seed());
}

void Rand::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const float lo = lane(inputs, 0, 1, kDefaultLo)[0];
    const float hi = lane(inputs, 1, 1, kDefaultHi)[0];
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng_.next_u64()));
    float g = static_cast<float>(low) * 0x1p-31f;
    g = g * 0.5f + 0.5f;
    g = std::min(std::max(g, 0.0f), 1.0f);
    const float span = hi - lo;
    const float scaled = span * g;
    const float value = scaled + lo;
    std::fill(out.begin(), out.end(), value);
}

std::unique_ptr<UGen> SampleRate::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<SampleRate>();
}

void SampleRate::process(const ProcessCtx& ctx, Inputs, Output out) noexcept {
    std::fill(out.begin(), out.end(), ctx.sample_rate);
}

}  // namespace scalar

}  // namespace tarnweave::dsp

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::noise {

using namespace rows;

namespace {
constexpr InputDescriptor kLfNoise0[] = {{"freq", 500.0f}};
constexpr InputDescriptor kLfNoise1[] = {{"freq", 500.0f}};
constexpr InputDescriptor kLfNoise2[] = {{"freq", 500.0f}};
constexpr InputDescriptor kLfClipNoise[] = {{"freq", 500.0f}};
constexpr InputDescriptor kDust[] = {{"density", 1.0f}};
constexpr InputDescriptor kDust2[] = {{"density", 1.0f}};
constexpr InputDescriptor kCrackle[] = {{"chaos", 1.5f}};
}  // namespace

constexpr std::array<UGenDescriptor, 11> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(0),
     .name = "PinkNoise",
     .inputs = {},
     .rates = kKrAr,
     .build = &dsp::noise::PinkNoise::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::PinkNoise::process_batch},
    {.arity = exact(0),
     .name = "BrownNoise",
     .inputs = {},
     .rates = kKrAr,
     .build = &dsp::noise::BrownNoise::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::BrownNoise::process_batch},
    {.arity = exact(0),
     .name = "GrayNoise",
     .inputs = {},
     .rates = kKrAr,
     .build = &dsp::noise::GrayNoise::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::GrayNoise::process_batch},
    {.arity = exact(0),
     .name = "ClipNoise",
     .inputs = {},
     .rates = kKrAr,
     .build = &dsp::noise::ClipNoise::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::ClipNoise::process_batch},
    {.arity = exact(1),
     .name = "LFNoise0",
     .inputs = kLfNoise0,
     .rates = kKrAr,
     .build = &dsp::noise::LfNoise::build_step,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::LfNoise::process_batch},
    {.arity = exact(1),
     .name = "LFNoise1",
     .inputs = kLfNoise1,
     .rates = kKrAr,
     .build = &dsp::noise::LfNoise::build_linear,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::LfNoise::process_batch},
    {.arity = exact(1),
     .name = "LFNoise2",
     .inputs = kLfNoise2,
     .rates = kKrAr,
     .build = &dsp::noise::LfNoise::build_quadratic,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::LfNoise::process_batch},
    {.arity = exact(1),
     .name = "LFClipNoise",
     .inputs = kLfClipNoise,
     .rates = kKrAr,
     .build = &dsp::noise::LfNoise::build_clipped,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::LfNoise::process_batch},
    {.arity = exact(1),
     .name = "Dust",
     .inputs = kDust,
     .rates = kKrAr,
     .build = &dsp::noise::Dust::build_unipolar,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::Dust::process_batch},
    {.arity = exact(1),
     .name = "Dust2",
     .inputs = kDust2,
     .rates = kKrAr,
     .build = &dsp::noise::Dust::build_bipolar,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::Dust::process_batch},
    {.arity = exact(1),
     .name = "Crackle",
     .inputs = kCrackle,
     .rates = kKrAr,
     .build = &dsp::noise::Crackle::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::Crackle::process_batch},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::noise
