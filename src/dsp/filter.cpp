// The filter family: the state-variable filter in its seven modes (LPF, HPF,
// RLPF, RHPF, BPF and Resonz, BRF, Svf) and the first-order filters (OnePole,
// OneZero, LeakDC, Integrator).
//
// Svf is the trapezoidal-integration ("topology-preserving") state-variable
// filter: the cutoff is prewarped with g = tan(pi f / rate), and the two
// integrator states ic1, ic2 carry the whole memory, so changing the cutoff
// every frame neither clicks nor blows up. Per call it evaluates tan once
// (constant cutoff and damping) or twice (first and last frame), and glides
// the four coefficients linearly in between; a held cutoff's coefficients are
// kept from one call to the next while its inputs stay the same, so a steady
// filter evaluates tan only when they change. The per-frame loop is
// specialised on the mode and on whether it glides, so it never branches on
// either; its cost is the recurrence through the two states, a chain of
// dependent adds and multiplies per frame that no reordering may shorten
// without changing the rounding (the 512-bit lanes fuse the two state
// updates, which rounds the same; see svf_frame).
//
// All arithmetic is double precision, written in the order the formulas are
// defined (contraction is off project-wide); each output frame is rounded to
// f32 once. Non-finite inputs are not guarded: they make the state NaN or
// infinite for good, which is the documented behaviour.
#include "src/dsp/filter.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>

#include "core/cpu.hpp"
#include "core/transpose.hpp"
#include "src/dsp/lane_block.hpp"
#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------

namespace tarnweave::dsp::filter {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kMinCutoffHz = 10.0;
constexpr double kMaxCutoffRatio = 0.49;  // of the UGen's own rate
constexpr double kMaxCoef = 0.999999;     // keeps the first-order poles inside the unit circle

// Registry defaults, used when a caller hands fewer inputs than the kind
// declares (the compiler never does; a hand-built call might).
constexpr float kZero = 0.0f;
constexpr float kOne = 1.0f;
constexpr float kFreqDefault = 440.0f;

// ---- Svf ---------------------------------------------------------------------------

using Coefs = SvfCoefs;

// g = tan(pi f / rate) with f clamped to [10, 0.49 rate]; a NaN cutoff stays
// NaN. Below a rate of about 20.4 the range is empty: the filter then sits at
// its ceiling, 0.49 rate, and with no usable rate at all (0, negative, NaN)
// at the same ratio, so it never divides by zero.
double prewarp(float freq_hz, double rate) noexcept {
    const double hi = kMaxCutoffRatio * rate;
    double f = freq_hz;
    if (hi >= kMinCutoffHz) {
        if (f < kMinCutoffHz) f = kMinCutoffHz;
        if (f > hi) f = hi;
    } else if (rate > 0.0 && rate < std::numeric_limits<double>::infinity()) {
        if (!std::isnan(f)) f = hi;
    } else {
        return std::isnan(f) ? f : std::tan(kPi * kMaxCutoffRatio);
    }
    return std::tan(kPi * f / rate);
}

[[gnu::noinline]] Coefs svf_coefs(Svf::Mode mode, float freq_hz, float rq, double rate) noexcept {
    double k = kSqrt2;
    if (mode != Svf::Mode::Lpf && mode != Svf::Mode::Hpf) k = rq > 0.0f ? static_cast<double>(rq) : 0.0;
    const double g = prewarp(freq_hz, rate);
    const double a1 = 1.0 / ((k + g) * g + 1.0);
    const double a2 = g * a1;
    const double a3 = g * a2;
    return {k, a1, a2, a3};
}

// The gain inputs of the Mix mode (unused by the others).
struct MixGains {
    Lane low, band, high;
};

// One call of the filter. The states live in locals for the whole loop: the
// recurrence (about a dozen cycles of dependent adds and multiplies per
// frame) is the cost of the filter, and going through memory each frame
// would add a store-to-load round trip to it.
template <Svf::Mode M, bool Glide>
void svf_run(double& ic1_ref, double& ic2_ref, const Coefs& s, const Coefs& e, Lane x, const MixGains& mix,
             float* out, std::size_t n) noexcept {
    double ic1 = ic1_ref;
    double ic2 = ic2_ref;
    double k = s.k, a1 = s.a1, a2 = s.a2, a3 = s.a3;
    [[maybe_unused]] const double last = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (Glide) {
            const double t = static_cast<double>(i) / last;
            k = s.k + t * (e.k - s.k);
            a1 = s.a1 + t * (e.a1 - s.a1);
            a2 = s.a2 + t * (e.a2 - s.a2);
            a3 = s.a3 + t * (e.a3 - s.a3);
        }
        const double xi = x[i];
        const double v0 = xi - ic2;
        const double band = a1 * ic1 + a2 * v0;
        const double low = ic2 + a2 * ic1 + a3 * v0;
        ic1 = 2.0 * band - ic1;
        ic2 = 2.0 * low - ic2;
        double y;
        if constexpr (M == Svf::Mode::Lpf || M == Svf::Mode::Rlpf) {
            y = low;
        } else if constexpr (M == Svf::Mode::Bpf) {
            y = k * band;
        } else {
            const double high = (xi - k * band) - low;
            if constexpr (M == Svf::Mode::Hpf || M == Svf::Mode::Rhpf) {
                y = high;
            } else if constexpr (M == Svf::Mode::Brf) {
                y = low + high;
            } else {
                const double lg = mix.low[i];
                const double bg = mix.band[i];
                const double hg = mix.high[i];
                y = (bg * band + lg * low) + hg * high;
            }
        }
        out[i] = static_cast<float>(y);
    }
    ic1_ref = ic1;
    ic2_ref = ic2;
}

// Calls f with the mode as a compile-time constant
// (std::integral_constant<Svf::Mode, M>), so the loops are specialised on it.
template <class F>
void with_mode(Svf::Mode mode, F&& f) noexcept {
    using M = Svf::Mode;
    switch (mode) {
        case M::Lpf:
            return f(std::integral_constant<M, M::Lpf>{});
        case M::Hpf:
            return f(std::integral_constant<M, M::Hpf>{});
        case M::Rlpf:
            return f(std::integral_constant<M, M::Rlpf>{});
        case M::Rhpf:
            return f(std::integral_constant<M, M::Rhpf>{});
        case M::Bpf:
            return f(std::integral_constant<M, M::Bpf>{});
        case M::Brf:
            return f(std::integral_constant<M, M::Brf>{});
        case M::Mix:
            return f(std::integral_constant<M, M::Mix>{});
    }
}

template <Svf::Mode M>
void svf_dispatch(bool glide, double& ic1, double& ic2, const Coefs& s, const Coefs& e, Lane x,
                  const MixGains& mix, float* out, std::size_t n) noexcept {
    if (glide)
        svf_run<M, true>(ic1, ic2, s, e, x, mix, out, n);
    else
        svf_run<M, false>(ic1, ic2, s, e, x, mix, out, n);
}

// Up to sixteen filters side by side, one lane each: the same per-frame
// formulas as svf_run with held coefficients, the frame loop outside and the
// lanes inside, so the dependent chains overlap. Lanes past the batch run on
// zeros into a scratch output.
constexpr std::size_t kLanes = 16;

struct SvfLanes {
    double ic1[kLanes], ic2[kLanes];
    double k[kLanes], a1[kLanes], a2[kLanes], a3[kLanes];
    const float* x[kLanes];
    std::size_t xstep[kLanes];  // 0: one value for the call
    float* out[kLanes];
};

// The first L lanes.
template <Svf::Mode M, std::size_t L>
[[gnu::always_inline]] inline void svf_lanes_body(SvfLanes& S, std::size_t n) noexcept {
    double ic1[L], ic2[L];
    for (std::size_t l = 0; l < L; ++l) {
        ic1[l] = S.ic1[l];
        ic2[l] = S.ic2[l];
    }
    for (std::size_t i = 0; i < n; ++i) {
        double y[L];
        for (std::size_t l = 0; l < L; ++l) {
            const double xi = S.x[l][i * S.xstep[l]];
            const double v0 = xi - ic2[l];
            const double band = S.a1[l] * ic1[l] + S.a2[l] * v0;
            const double low = ic2[l] + S.a2[l] * ic1[l] + S.a3[l] * v0;
            ic1[l] = 2.0 * band - ic1[l];
            ic2[l] = 2.0 * low - ic2[l];
            if constexpr (M == Svf::Mode::Lpf || M == Svf::Mode::Rlpf) {
                y[l] = low;
            } else if constexpr (M == Svf::Mode::Bpf) {
                y[l] = S.k[l] * band;
            } else {
                const double high = (xi - S.k[l] * band) - low;
                if constexpr (M == Svf::Mode::Hpf || M == Svf::Mode::Rhpf) {
                    y[l] = high;
                } else {
                    y[l] = low + high;
                }
            }
        }
        for (std::size_t l = 0; l < L; ++l) S.out[l][i] = static_cast<float>(y[l]);
    }
    for (std::size_t l = 0; l < L; ++l) {
        S.ic1[l] = ic1[l];
        S.ic2[l] = ic2[l];
    }
}

template <Svf::Mode M, std::size_t L>
void svf_lanes(SvfLanes& S, std::size_t n) noexcept {
    svf_lanes_body<M, L>(S, n);
}

// The same loop where four-double vectors are available (the lanes are
// independent, so the compiler packs them; the operations stay the same).
template <Svf::Mode M, std::size_t L>
__attribute__((target("avx2"))) void svf_lanes_avx2(SvfLanes& S, std::size_t n) noexcept {
    svf_lanes_body<M, L>(S, n);
}

// One frame of eight lanes: the output for input xi, the states stepped.
//
// The state updates 2 band - ic1 and 2 low - ic2 are fused multiply-subtracts
// here: the kernel waits on the chain of dependent operations through the
// states, not on its throughput, and the fused form is one step shorter. It
// gives the bits of the separate product and difference: 2 b is exact (a
// power-of-two scaling; a subnormal b doubles exactly too, and under
// flush-to-zero no operation makes one), so rounding 2 b - c once is rounding
// fl(2 b) - c. The one exception, |b| above half the largest double, where
// 2 b alone overflows, is out of reach: with finite inputs (below 3.5e38)
// the states stay within the input times the filter's peak gain (about 1/k,
// k at least the smallest float when not 0), and at zero damping they grow
// by a bounded step per frame, which would take more frames than any run
// has. Infinities and NaNs come out as from the two operations.
template <Svf::Mode M>
__attribute__((target("avx512f,fma"), always_inline)) inline __m512d svf_frame(__m512d& ic1, __m512d& ic2,
                                                                               __m512d k, __m512d a1,
                                                                               __m512d a2, __m512d a3,
                                                                               __m512d xi) noexcept {
    const __m512d two = _mm512_set1_pd(2.0);
    const __m512d v0 = _mm512_sub_pd(xi, ic2);
    const __m512d band = _mm512_add_pd(_mm512_mul_pd(a1, ic1), _mm512_mul_pd(a2, v0));
    const __m512d low = _mm512_add_pd(_mm512_add_pd(ic2, _mm512_mul_pd(a2, ic1)), _mm512_mul_pd(a3, v0));
    ic1 = _mm512_fmsub_pd(two, band, ic1);
    ic2 = _mm512_fmsub_pd(two, low, ic2);
    if constexpr (M == Svf::Mode::Lpf || M == Svf::Mode::Rlpf) {
        return low;
    } else if constexpr (M == Svf::Mode::Bpf) {
        return _mm512_mul_pd(k, band);
    } else {
        const __m512d high = _mm512_sub_pd(_mm512_sub_pd(xi, _mm512_mul_pd(k, band)), low);
        if constexpr (M == Svf::Mode::Hpf || M == Svf::Mode::Rhpf) {
            return high;
        } else {
            return _mm512_add_pd(low, high);
        }
    }
}

// The states and coefficients of G vectors of eight lanes, in registers.
template <std::size_t G>
struct SvfRegs {
    __m512d ic1[G], ic2[G], k[G], a1[G], a2[G], a3[G];
};

template <std::size_t G>
__attribute__((target("avx512f"), always_inline)) inline void load_regs(const SvfLanes& S,
                                                                        SvfRegs<G>& v) noexcept {
    for (std::size_t g = 0; g < G; ++g) {
        v.ic1[g] = _mm512_loadu_pd(S.ic1 + 8 * g);
        v.ic2[g] = _mm512_loadu_pd(S.ic2 + 8 * g);
        v.k[g] = _mm512_loadu_pd(S.k + 8 * g);
        v.a1[g] = _mm512_loadu_pd(S.a1 + 8 * g);
        v.a2[g] = _mm512_loadu_pd(S.a2 + 8 * g);
        v.a3[g] = _mm512_loadu_pd(S.a3 + 8 * g);
    }
}

// One frame of vector g: its output for input x, its states stepped.
template <Svf::Mode M, std::size_t G>
__attribute__((target("avx512f,fma"), always_inline)) inline __m512d svf_step(SvfRegs<G>& v, std::size_t g,
                                                                              __m512d x) noexcept {
    return svf_frame<M>(v.ic1[g], v.ic2[g], v.k[g], v.a1[g], v.a2[g], v.a3[g], x);
}

// The frames of a call past its last whole eight, lane values gathered and
// scattered frame by frame; then the states go back to S.
template <Svf::Mode M, std::size_t G>
__attribute__((target("avx512f,fma"), always_inline)) inline void finish_lanes(SvfLanes& S, SvfRegs<G>& v,
                                                                               std::size_t base,
                                                                               std::size_t n) noexcept {
    for (; base < n; ++base) {
        for (std::size_t g = 0; g < G; ++g) {
            alignas(32) float xs[8];
            for (std::size_t l = 0; l < 8; ++l) xs[l] = S.x[8 * g + l][base * S.xstep[8 * g + l]];
            alignas(32) float ys[8];
            _mm256_store_ps(ys,
                            _mm512_maskz_cvtpd_ps(
                                0xFF, svf_step<M>(v, g, _mm512_maskz_cvtps_pd(0xFF, _mm256_load_ps(xs)))));
            for (std::size_t l = 0; l < 8; ++l) S.out[8 * g + l][base] = ys[l];
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        _mm512_storeu_pd(S.ic1 + 8 * g, v.ic1[g]);
        _mm512_storeu_pd(S.ic2 + 8 * g, v.ic2[g]);
    }
}

// G vectors of eight lanes. Eight frames at a time, each lane's eight
// inputs are loaded from its own wire and turned into eight frames of lanes
// (and the outputs back) by transposing in registers; the last frames of a
// call that is not a multiple of eight gather and scatter frame by frame.
template <Svf::Mode M, std::size_t G>
__attribute__((target("avx512f,fma"))) void svf_lanes_avx512(SvfLanes& S, std::size_t n) noexcept {
    SvfRegs<G> v;
    load_regs(S, v);
    std::size_t base = 0;
    for (; base + 8 <= n; base += 8) {
        __m256 x[G][8];
        for (std::size_t g = 0; g < G; ++g) {
            for (std::size_t l = 0; l < 8; ++l) {
                const std::size_t lane = 8 * g + l;
                x[g][l] = S.xstep[lane] ? _mm256_loadu_ps(S.x[lane] + base) : _mm256_set1_ps(S.x[lane][0]);
            }
            lanes::transpose8_ps(x[g]);  // x[g][j]: frame base + j of the eight lanes
        }
        __m256 y[G][8];
        for (std::size_t j = 0; j < 8; ++j)
            for (std::size_t g = 0; g < G; ++g)
                // (The masked conversions: the plain ones trip a false
                // uninitialised warning in GCC 12.)
                y[g][j] =
                    _mm512_maskz_cvtpd_ps(0xFF, svf_step<M>(v, g, _mm512_maskz_cvtps_pd(0xFF, x[g][j])));
        for (std::size_t g = 0; g < G; ++g) {
            lanes::transpose8_ps(y[g]);  // y[g][l]: lane 8g + l's eight frames
            for (std::size_t l = 0; l < 8; ++l) _mm256_storeu_ps(S.out[8 * g + l] + base, y[g][l]);
        }
    }
    finish_lanes<M>(S, v, base, n);
}

// Eight frames of one lane's input: its wire, or its one value repeated.
__attribute__((target("avx512f"), always_inline)) inline __m256 lane_frames(const SvfLanes& S,
                                                                            std::size_t lane,
                                                                            std::size_t base) noexcept {
    return S.xstep[lane] ? _mm256_loadu_ps(S.x[lane] + base) : _mm256_set1_ps(S.x[lane][0]);
}

// One 512-bit row from two 256-bit halves. (The zero-masked insert with a
// full mask is the plain one; the plain intrinsic trips a false
// uninitialised warning in GCC 12.)
__attribute__((target("avx512f"), always_inline)) inline __m512 join_halves(__m256 lo, __m256 hi) noexcept {
    const __m512d wide = _mm512_maskz_insertf64x4(0xFF, _mm512_setzero_pd(), _mm256_castps_pd(lo), 0);
    return _mm512_castpd_ps(_mm512_maskz_insertf64x4(0xFF, wide, _mm256_castps_pd(hi), 1));
}

// Sixteen lanes as two vectors of eight, like svf_lanes_avx512<M, 2>, with
// lanes l and l + 8 sharing one 512-bit row in the transposes: one transpose
// turns both vectors' blocks, with half the shuffles of two.
template <Svf::Mode M>
__attribute__((target("avx512f,fma"))) void svf_lanes_avx512_16(SvfLanes& S, std::size_t n) noexcept {
    SvfRegs<2> v;
    load_regs(S, v);
    std::size_t base = 0;
    for (; base + 8 <= n; base += 8) {
        __m512 r[8];
        for (std::size_t l = 0; l < 8; ++l)
            r[l] = join_halves(lane_frames(S, l, base), lane_frames(S, l + 8, base));
        lanes::transpose8_halves_ps(r);  // r[j]: frame base + j of lanes 0-7 (low half) and 8-15 (high half)
        alignas(64) float xs[8][16];
        for (std::size_t j = 0; j < 8; ++j) _mm512_store_ps(xs[j], r[j]);
        for (std::size_t j = 0; j < 8; ++j) {
            __m256 y[2];
            for (std::size_t g = 0; g < 2; ++g)
                y[g] = _mm512_maskz_cvtpd_ps(
                    0xFF, svf_step<M>(v, g, _mm512_maskz_cvtps_pd(0xFF, _mm256_load_ps(xs[j] + 8 * g))));
            r[j] = join_halves(y[0], y[1]);
        }
        lanes::transpose8_halves_ps(
            r);  // r[l]: lane l's eight frames (low half) and lane l + 8's (high half)
        for (std::size_t l = 0; l < 8; ++l) {
            const __m512d row = _mm512_castps_pd(r[l]);
            _mm256_storeu_pd(reinterpret_cast<double*>(S.out[l] + base),
                             _mm512_maskz_extractf64x4_pd(0xFF, row, 0));
            _mm256_storeu_pd(reinterpret_cast<double*>(S.out[l + 8] + base),
                             _mm512_maskz_extractf64x4_pd(0xFF, row, 1));
        }
    }
    finish_lanes<M>(S, v, base, n);
}

// The widest lanes the processor has.
const int kLanesIsa = cpu::avx512f_fma() ? 2 : cpu::avx2() ? 1 : 0;

template <Svf::Mode M>
void svf_lanes_best(SvfLanes& S, std::size_t lanes, std::size_t n) noexcept {
    const int isa = kLanesIsa;
    const bool wide = lanes > 8;
    if (isa == 2)
        wide ? svf_lanes_avx512_16<M>(S, n) : svf_lanes_avx512<M, 1>(S, n);
    else if (isa == 1)
        wide ? svf_lanes_avx2<M, 16>(S, n) : svf_lanes_avx2<M, 8>(S, n);
    else
        wide ? svf_lanes<M, 16>(S, n) : svf_lanes<M, 8>(S, n);
}

// Lanes whose cutoff or damping changes within the call, or that mix the
// three outputs by gains (Mix): each lane glides its coefficients from its
// start to its end values exactly as svf_run does, or holds them, and the
// recurrence runs on a frame-major block of the lanes' signals, which it
// overwrites with their outputs.
struct SvfGlide {
    double dk[kLanes], da1[kLanes], da2[kLanes], da3[kLanes];  // end - start, as svf_run subtracts
    double glide[kLanes];                                       // 1: glides, 0: holds
    lane_block::Wire gain[3][kLanes];                           // Mix: low, band, high
    double held_gain[3][kLanes];                                // the same, when every lane's are held
};

template <Svf::Mode M, bool HeldGains, std::size_t L, std::size_t V>
[[gnu::always_inline]] inline void svf_glide_body(SvfLanes& S, const SvfGlide& G, lane_block::Block& b,
                                                  std::size_t n) noexcept {
    using D = typename lane_block::Vec<V>::D;
    using I = typename lane_block::Vec<V>::I;
    using lane_block::load;
    using lane_block::load_all;
    constexpr std::size_t C = L / V;
    D ic1[C], ic2[C], k0[C], a10[C], a20[C], a30[C], dk[C], da1[C], da2[C], da3[C];
    I glides[C];
    load_all(ic1, S.ic1);
    load_all(ic2, S.ic2);
    load_all(k0, S.k);
    load_all(a10, S.a1);
    load_all(a20, S.a2);
    load_all(a30, S.a3);
    load_all(dk, G.dk);
    load_all(da1, G.da1);
    load_all(da2, G.da2);
    load_all(da3, G.da3);
    for (std::size_t c = 0; c < C; ++c) glides[c] = load<D>(G.glide + c * V) != 0.0;
    // No lane glides in a call of one frame, so the quotient's value then
    // does not matter; it is kept finite all the same.
    const double last = static_cast<double>(n > 1 ? n - 1 : 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / last;
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t at = c * V;
            const D k = lane_block::pick(glides[c], k0[c] + t * dk[c], k0[c]);
            const D a1 = lane_block::pick(glides[c], a10[c] + t * da1[c], a10[c]);
            const D a2 = lane_block::pick(glides[c], a20[c] + t * da2[c], a20[c]);
            const D a3 = lane_block::pick(glides[c], a30[c] + t * da3[c], a30[c]);
            const D xi = lane_block::row<V>(b, i, at);
            const D v0 = xi - ic2[c];
            const D band = a1 * ic1[c] + a2 * v0;
            const D low = ic2[c] + a2 * ic1[c] + a3 * v0;
            ic1[c] = 2.0 * band - ic1[c];
            ic2[c] = 2.0 * low - ic2[c];
            D y;
            if constexpr (M == Svf::Mode::Lpf || M == Svf::Mode::Rlpf) {
                y = low;
            } else if constexpr (M == Svf::Mode::Bpf) {
                y = k * band;
            } else {
                const D high = (xi - k * band) - low;
                if constexpr (M == Svf::Mode::Hpf || M == Svf::Mode::Rhpf) {
                    y = high;
                } else if constexpr (M == Svf::Mode::Brf) {
                    y = low + high;
                } else if constexpr (HeldGains) {
                    y = (load<D>(G.held_gain[1] + at) * band + load<D>(G.held_gain[0] + at) * low) +
                        load<D>(G.held_gain[2] + at) * high;
                } else {
                    double g[3][V];
                    for (std::size_t j = 0; j < 3; ++j)
                        for (std::size_t l = 0; l < V; ++l)
                            g[j][l] = G.gain[j][at + l].p[i * G.gain[j][at + l].step];
                    y = (load<D>(g[1]) * band + load<D>(g[0]) * low) + load<D>(g[2]) * high;
                }
            }
            lane_block::put_row<V>(b, i, at, y);
        }
    }
    lane_block::store_all(S.ic1, ic1);
    lane_block::store_all(S.ic2, ic2);
}

template <Svf::Mode M, bool HeldGains, std::size_t L>
void svf_glide_plain(SvfLanes& S, const SvfGlide& G, lane_block::Block& b, std::size_t n) noexcept {
    svf_glide_body<M, HeldGains, L, 2>(S, G, b, n);
}

template <Svf::Mode M, bool HeldGains, std::size_t L>
__attribute__((target("avx2"))) void svf_glide_avx2(SvfLanes& S, const SvfGlide& G, lane_block::Block& b,
                                                    std::size_t n) noexcept {
    svf_glide_body<M, HeldGains, L, 4>(S, G, b, n);
}

template <Svf::Mode M, bool HeldGains, std::size_t L>
__attribute__((target("avx512f"))) void svf_glide_avx512(SvfLanes& S, const SvfGlide& G, lane_block::Block& b,
                                                         std::size_t n) noexcept {
    svf_glide_body<M, HeldGains, L, 8>(S, G, b, n);
}

template <Svf::Mode M, bool HeldGains = false>
void svf_glide_best(SvfLanes& S, const SvfGlide& G, lane_block::Block& b, std::size_t lanes,
                    std::size_t n) noexcept {
    const bool wide = lanes > 8;
    if (kLanesIsa == 2)
        wide ? svf_glide_avx512<M, HeldGains, 16>(S, G, b, n) : svf_glide_avx512<M, HeldGains, 8>(S, G, b, n);
    else if (kLanesIsa == 1)
        wide ? svf_glide_avx2<M, HeldGains, 16>(S, G, b, n) : svf_glide_avx2<M, HeldGains, 8>(S, G, b, n);
    else
        wide ? svf_glide_plain<M, HeldGains, 16>(S, G, b, n) : svf_glide_plain<M, HeldGains, 8>(S, G, b, n);
}

// ---- OneFilter ---------------------------------------------------------------------

template <OneFilter::Mode M>
void one_run(double& y, double& x1, Lane x, Lane coef, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        double c = coef[i];  // a NaN coefficient stays NaN through the clamp
        if (c < -kMaxCoef) c = -kMaxCoef;
        if (c > kMaxCoef) c = kMaxCoef;
        const double xi = x[i];
        if constexpr (M == OneFilter::Mode::OnePole) {
            y = y * c + (1.0 - std::fabs(c)) * xi;
        } else if constexpr (M == OneFilter::Mode::OneZero) {
            y = (1.0 - std::fabs(c)) * xi + c * x1;
        } else if constexpr (M == OneFilter::Mode::LeakDc) {
            y = y * c + (xi - x1);
        } else {
            y = y * c + xi;
        }
        x1 = xi;
        out[i] = static_cast<float>(y);
    }
}

// Up to sixteen first-order filters side by side: one_run's formulas with
// the frame loop outside and the lanes inside, on frame-major blocks of the
// signals (overwritten with the outputs) and of the coefficients.
template <OneFilter::Mode M, bool Held>
struct OneKernel {
    // `held`: every lane's coefficient, when they all hold one for the call
    // (else the coefficient block has them frame by frame).
    template <std::size_t L, std::size_t V>
    [[gnu::always_inline]] static void run(double* ys, double* x1s, lane_block::Block& b,
                                           const lane_block::Block& coef, const double* held,
                                           std::size_t& n) noexcept {
        using D = typename lane_block::Vec<V>::D;
        constexpr std::size_t C = L / V;
        // The clamp as comparisons that are false for NaN: a NaN stays.
        // Inlined like the rest: a call would pass vectors under the
        // baseline ABI from code built for a wider instruction set.
        const auto clamp = [](D k) __attribute__((always_inline)) {
            k = lane_block::pick(k < -kMaxCoef, D{} - kMaxCoef, k);
            return lane_block::pick(k > kMaxCoef, D{} + kMaxCoef, k);
        };
        D y[C], x1[C], kh[C];
        lane_block::load_all(y, ys);
        lane_block::load_all(x1, x1s);
        lane_block::load_all(kh, held);
        for (std::size_t c = 0; c < C; ++c) kh[c] = clamp(kh[c]);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < C; ++c) {
                const D k = Held ? kh[c] : clamp(lane_block::row<V>(coef, i, c * V));
                const D xi = lane_block::row<V>(b, i, c * V);
                if constexpr (M == OneFilter::Mode::OnePole) {
                    y[c] = y[c] * k + (1.0 - lane_block::abs<V>(k)) * xi;
                } else if constexpr (M == OneFilter::Mode::OneZero) {
                    y[c] = (1.0 - lane_block::abs<V>(k)) * xi + k * x1[c];
                } else if constexpr (M == OneFilter::Mode::LeakDc) {
                    y[c] = y[c] * k + (xi - x1[c]);
                } else {
                    y[c] = y[c] * k + xi;
                }
                x1[c] = xi;
                lane_block::put_row<V>(b, i, c * V, y[c]);
            }
        }
        lane_block::store_all(ys, y);
        lane_block::store_all(x1s, x1);
    }
};

constexpr float kOneCoefDefault[] = {0.5f, 0.5f, 0.995f, 0.999f};  // by mode

}  // namespace

inline const SvfCoefs& Svf::start_coefs(float freq_hz, float rq, float rate) noexcept {
    const std::uint32_t key[3] = {std::bit_cast<std::uint32_t>(freq_hz), std::bit_cast<std::uint32_t>(rq),
                                  std::bit_cast<std::uint32_t>(rate)};
    if (!held_valid_ || key[0] != held_key_[0] || key[1] != held_key_[1] || key[2] != held_key_[2])
        [[unlikely]] {
        held_ = svf_coefs(mode_, freq_hz, rq, rate);
        std::copy(std::begin(key), std::end(key), std::begin(held_key_));
        held_valid_ = true;
    }
    return held_;
}

void Svf::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    if (n == 0) return;
    const double rate = ctx.rate;
    const Lane x = lane(inputs, 0, n, kZero);
    const Lane freq = lane(inputs, 1, n, kFreqDefault);
    const bool has_rq = mode_ != Mode::Lpf && mode_ != Mode::Hpf;
    const Lane rq = has_rq ? lane(inputs, 2, n, kOne) : Lane{&kOne, 0};
    MixGains mix{Lane{&kOne, 0}, Lane{&kZero, 0}, Lane{&kZero, 0}};
    if (mode_ == Mode::Mix)
        mix = {lane(inputs, 3, n, kOne), lane(inputs, 4, n, kZero), lane(inputs, 5, n, kZero)};

    // tan at most twice per call: at the first frame, and at the last one only
    // when the cutoff or damping can change within the call.
    const Coefs start = start_coefs(freq[0], rq[0], ctx.rate);
    const bool glide = n > 1 && !(freq.single() && rq.single());
    const Coefs end = glide ? svf_coefs(mode_, freq[n - 1], rq[n - 1], rate) : start;

    float* o = out.data();
    with_mode(mode_, [&](auto m) { svf_dispatch<m.value>(glide, ic1_, ic2_, start, end, x, mix, o, n); });
}

bool Svf::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                        const ProcessCtx& ctx) noexcept {
    const std::size_t frames = outs[0].size();
    const Mode mode = static_cast<Svf*>(ugens[0])->mode_;
    if (n > kLanes || frames > lane_block::kFrames) return false;
    const double rate = ctx.rate;
    const bool has_rq = mode != Mode::Lpf && mode != Mode::Hpf;
    // One pass checks and fills each lane. A call that turns out not to fit
    // leaves nothing changed but the start coefficients' cache, which holds
    // the same coefficients the single calls then compute.
    alignas(64) SvfLanes L;
    alignas(64) SvfGlide G;
    bool any_glide = false;
    bool held_gains = true;
    for (std::size_t k = 0; k < n; ++k) {
        const Lane freq = lane(inputs[k], 1, frames, kFreqDefault);
        const Lane rq = has_rq ? lane(inputs[k], 2, frames, kOne) : Lane{&kOne, 0};
        if (outs[k].size() != frames) return false;
        auto& f = *static_cast<Svf*>(ugens[k]);
        const Lane x = lane(inputs[k], 0, frames, kZero);
        // The coefficients of `process`: the start ones (from the cache),
        // and the end ones when the cutoff or damping can change.
        const Coefs& c = f.start_coefs(freq[0], rq[0], ctx.rate);
        const bool glide = frames > 1 && !(freq.single() && rq.single());
        const Coefs e = glide ? svf_coefs(mode, freq[frames - 1], rq[frames - 1], rate) : c;
        any_glide = any_glide || glide;
        L.ic1[k] = f.ic1_;
        L.ic2[k] = f.ic2_;
        L.k[k] = c.k;
        L.a1[k] = c.a1;
        L.a2[k] = c.a2;
        L.a3[k] = c.a3;
        L.x[k] = x.p;
        L.xstep[k] = x.step;
        L.out[k] = outs[k].data();
        G.glide[k] = glide ? 1.0 : 0.0;
        G.dk[k] = glide ? e.k - c.k : 0.0;
        G.da1[k] = glide ? e.a1 - c.a1 : 0.0;
        G.da2[k] = glide ? e.a2 - c.a2 : 0.0;
        G.da3[k] = glide ? e.a3 - c.a3 : 0.0;
        if (mode == Mode::Mix) {
            const Lane gains[3] = {lane(inputs[k], 3, frames, kOne), lane(inputs[k], 4, frames, kZero),
                                   lane(inputs[k], 5, frames, kZero)};
            for (std::size_t j = 0; j < 3; ++j) {
                G.gain[j][k] = {gains[j].p, gains[j].step};
                G.held_gain[j][k] = gains[j][0];
                held_gains = held_gains && gains[j].single();
            }
        }
    }
    // The lanes past the batch, up to the kernel's width, run on zeros into
    // a scratch output.
    alignas(64) float spare[lane_block::kFrames];
    const std::size_t width = lane_block::width_for(n);
    for (std::size_t k = n; k < width; ++k) {
        L.ic1[k] = L.ic2[k] = L.k[k] = L.a1[k] = L.a2[k] = L.a3[k] = 0.0;
        L.x[k] = &kZero;
        L.xstep[k] = 0;
        L.out[k] = spare;
        G.glide[k] = G.dk[k] = G.da1[k] = G.da2[k] = G.da3[k] = 0.0;
        for (auto& g : G.gain) g[k] = {&kZero, 0};
        for (auto& g : G.held_gain) g[k] = 0.0;
    }
    if (!any_glide && mode != Mode::Mix) {
        with_mode(mode, [&](auto m) {
            if constexpr (m.value != Mode::Mix) svf_lanes_best<m.value>(L, n, frames);
        });
    } else {
        lane_block::Wire wires[kLanes]{};
        for (std::size_t k = 0; k < n; ++k) wires[k] = {L.x[k], L.xstep[k]};
        lane_block::Block b;
        lane_block::to_frames(b, wires, n, width, frames);
        if (mode == Mode::Mix && held_gains)
            svf_glide_best<Mode::Mix, true>(L, G, b, n, frames);
        else
            with_mode(mode, [&](auto m) { svf_glide_best<m.value>(L, G, b, n, frames); });
        lane_block::from_frames(b, L.out, n, frames);
    }
    for (std::size_t k = 0; k < n; ++k) {
        auto& f = *static_cast<Svf*>(ugens[k]);
        f.ic1_ = L.ic1[k];
        f.ic2_ = L.ic2[k];
    }
    return true;
}

void OneFilter::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    if (n == 0) return;
    const Lane x = lane(inputs, 0, n, kZero);
    const Lane coef = lane(inputs, 1, n, kOneCoefDefault[static_cast<std::size_t>(mode_)]);
    float* o = out.data();
    switch (mode_) {
        case Mode::OnePole:
            one_run<Mode::OnePole>(y_, x1_, x, coef, o, n);
            break;
        case Mode::OneZero:
            one_run<Mode::OneZero>(y_, x1_, x, coef, o, n);
            break;
        case Mode::LeakDc:
            one_run<Mode::LeakDc>(y_, x1_, x, coef, o, n);
            break;
        case Mode::Integrator:
            one_run<Mode::Integrator>(y_, x1_, x, coef, o, n);
            break;
    }
}

bool OneFilter::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx&) noexcept {
    std::size_t frames = outs[0].size();
    const Mode mode = static_cast<OneFilter*>(ugens[0])->mode_;
    if (n > kLanes || frames > lane_block::kFrames) return false;
    for (std::size_t k = 0; k < n; ++k)
        if (outs[k].size() != frames) return false;
    const float& coef_default = kOneCoefDefault[static_cast<std::size_t>(mode)];
    lane_block::Wire xs[kLanes]{}, cs[kLanes]{};
    float* out[kLanes];
    double y[kLanes] = {}, x1[kLanes] = {}, held[kLanes] = {};  // the lanes past the batch run on zeros
    bool all_held = true;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& f = *static_cast<OneFilter*>(ugens[k]);
        const Lane x = lane(inputs[k], 0, frames, kZero);
        const Lane c = lane(inputs[k], 1, frames, coef_default);
        xs[k] = {x.p, x.step};
        cs[k] = {c.p, c.step};
        held[k] = c[0];
        all_held = all_held && c.single();
        out[k] = outs[k].data();
        y[k] = f.y_;
        x1[k] = f.x1_;
    }
    lane_block::Block b, c;
    lane_block::to_frames(b, xs, n, lane_block::width_for(n), frames);
    if (!all_held) lane_block::to_frames(c, cs, n, lane_block::width_for(n), frames);
    const auto run = [&](auto m) {
        if (all_held)
            lane_block::run_lanes<OneKernel<m.value, true>>(n, y, x1, b, c, held, frames);
        else
            lane_block::run_lanes<OneKernel<m.value, false>>(n, y, x1, b, c, held, frames);
    };
    switch (mode) {
        case Mode::OnePole:
            run(std::integral_constant<Mode, Mode::OnePole>{});
            break;
        case Mode::OneZero:
            run(std::integral_constant<Mode, Mode::OneZero>{});
            break;
        case Mode::LeakDc:
            run(std::integral_constant<Mode, Mode::LeakDc>{});
            break;
        case Mode::Integrator:
            run(std::integral_constant<Mode, Mode::Integrator>{});
            break;
    }
    lane_block::from_frames(b, out, n, frames);
    for (std::size_t k = 0; k < n; ++k) {
        auto& f = *static_cast<OneFilter*>(ugens[k]);
        f.y_ = y[k];
        f.x1_ = x1[k];
    }
    return true;
}

}  // namespace tarnweave::dsp::filter

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::filter {

using namespace rows;

namespace {
constexpr InputDescriptor kLpf[] = {{"signal", 0.0f}, {"freq", 440.0f}};
constexpr InputDescriptor kHpf[] = {{"signal", 0.0f}, {"freq", 440.0f}};
constexpr InputDescriptor kRlpf[] = {{"signal", 0.0f}, {"freq", 440.0f}, {"rq", 1.0f}};
constexpr InputDescriptor kRhpf[] = {{"signal", 0.0f}, {"freq", 440.0f}, {"rq", 1.0f}};
constexpr InputDescriptor kBpf[] = {{"signal", 0.0f}, {"freq", 440.0f}, {"rq", 1.0f}};
constexpr InputDescriptor kResonz[] = {{"signal", 0.0f}, {"freq", 440.0f}, {"rq", 1.0f}};
constexpr InputDescriptor kBrf[] = {{"signal", 0.0f}, {"freq", 440.0f}, {"rq", 1.0f}};
constexpr InputDescriptor kSvf[] = {{"signal", 0.0f}, {"freq", 440.0f}, {"rq", 1.0f},
                                    {"low", 1.0f},    {"band", 0.0f},   {"high", 0.0f}};
constexpr InputDescriptor kOnePole[] = {{"signal", 0.0f}, {"coef", 0.5f}};
constexpr InputDescriptor kOneZero[] = {{"signal", 0.0f}, {"coef", 0.5f}};
constexpr InputDescriptor kLeakDc[] = {{"signal", 0.0f}, {"coef", 0.995f}};
constexpr InputDescriptor kIntegrator[] = {{"signal", 0.0f}, {"coef", 0.999f}};
}  // namespace

using SvfMode = dsp::filter::Svf::Mode;
using OneMode = dsp::filter::OneFilter::Mode;

// Resonz is BPF under another name: same inputs, same constructor.
constexpr std::array<UGenDescriptor, 12> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(2),
     .name = "LPF",
     .inputs = kLpf,
     .rates = kKrAr,
     .build = &dsp::filter::Svf::build<SvfMode::Lpf>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::Svf::process_batch},
    {.arity = exact(2),
     .name = "HPF",
     .inputs = kHpf,
     .rates = kKrAr,
     .build = &dsp::filter::Svf::build<SvfMode::Hpf>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::Svf::process_batch},
    {.arity = exact(3),
     .name = "RLPF",
     .inputs = kRlpf,
     .rates = kKrAr,
     .build = &dsp::filter::Svf::build<SvfMode::Rlpf>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::Svf::process_batch},
    {.arity = exact(3),
     .name = "RHPF",
     .inputs = kRhpf,
     .rates = kKrAr,
     .build = &dsp::filter::Svf::build<SvfMode::Rhpf>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::Svf::process_batch},
    {.arity = exact(3),
     .name = "BPF",
     .inputs = kBpf,
     .rates = kKrAr,
     .build = &dsp::filter::Svf::build<SvfMode::Bpf>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::Svf::process_batch},
    {.arity = exact(3),
     .name = "Resonz",
     .inputs = kResonz,
     .rates = kKrAr,
     .build = &dsp::filter::Svf::build<SvfMode::Bpf>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::Svf::process_batch},
    {.arity = exact(3),
     .name = "BRF",
     .inputs = kBrf,
     .rates = kKrAr,
     .build = &dsp::filter::Svf::build<SvfMode::Brf>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::Svf::process_batch},
    {.arity = exact(6),
     .name = "Svf",
     .inputs = kSvf,
     .rates = kKrAr,
     .build = &dsp::filter::Svf::build<SvfMode::Mix>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::Svf::process_batch},
    {.arity = exact(2),
     .name = "OnePole",
     .inputs = kOnePole,
     .rates = kKrAr,
     .build = &dsp::filter::OneFilter::build<OneMode::OnePole>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::OneFilter::process_batch},
    {.arity = exact(2),
     .name = "OneZero",
     .inputs = kOneZero,
     .rates = kKrAr,
     .build = &dsp::filter::OneFilter::build<OneMode::OneZero>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::OneFilter::process_batch},
    {.arity = exact(2),
     .name = "LeakDC",
     .inputs = kLeakDc,
     .rates = kKrAr,
     .build = &dsp::filter::OneFilter::build<OneMode::LeakDc>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::OneFilter::process_batch},
    {.arity = exact(2),
     .name = "Integrator",
     .inputs = kIntegrator,
     .rates = kKrAr,
     .build = &dsp::filter::OneFilter::build<OneMode::Integrator>,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::filter::OneFilter::process_batch},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::filter
