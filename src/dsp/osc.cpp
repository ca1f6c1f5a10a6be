// The oscillator family: sine, impulse, white noise and the phase-driven
// oscillators (Saw, Pulse, the LF shapes, VarSaw, Phasor).
//
// Algorithms:
// - Sine integrates its phase in radians in double precision and wraps once
//   per frame by 2*pi; the sines of a run of phases come from core/sine,
//   which gives exactly the floats of rounding libm's double sin().
// - Saw and Pulse subtract a polynomial band-limited step (poly-BLEP) from the
//   naive waveform at each discontinuity: a piecewise quartic spread over two
//   frames on each side while the increment is below a quarter cycle, the
//   classic two-frame quadratic up to half a cycle, nothing above (the
//   waveform is then mostly aliasing anyway).
// - The LF shapes are the naive waveforms, for modulation.
// Increments are computed once per call when the frequency input holds one
// value. A non-finite increment (NaN or infinite frequency, a zero rate) adds
// nothing, so one bad input value cannot leave the phase NaN forever.
// WhiteNoise is built by the noise family's type.
#include "src/dsp/osc.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/cpu.hpp"
#include "core/sine.hpp"
#include "core/sine_kernel.hpp"
#include "core/transpose.hpp"
#include "src/dsp/noise.hpp"
#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp {

namespace {

constexpr float kDefaultFreq = 440.0f;
constexpr float kDefaultImpulseFreq = 1.0f;
constexpr float kDefaultWidth = 0.5f;
constexpr float kDefaultIphase = 0.0f;
constexpr float kZero = 0.0f;
constexpr float kOne = 1.0f;

constexpr double kTwoPi = 6.283185307179586;

// The lanes of group g (eight oscillators) that a batch of `lanes` uses.
constexpr std::size_t group_lanes(std::size_t lanes, std::size_t g) noexcept {
    return std::min<std::size_t>(8, lanes - 8 * g);
}

// freq / rate in cycles per frame; a non-finite result adds nothing.
inline double cycles_per_frame(float freq, double rate) noexcept {
    const double dt = static_cast<double>(freq) / rate;
    return std::isfinite(dt) ? dt : 0.0;
}

// Phase wrap into [0, 1); floor is only paid when the phase leaves the range.
inline double wrap_unit(double x) noexcept {
    if (x >= 1.0 || x < 0.0) x -= std::floor(x);
    return x;
}

// Runs body(i, dt) for every output frame with dt the frame's increment,
// computed once when the frequency holds one value.
template <class Body>
inline void per_frame(Lane freq, double rate, std::size_t n, Body&& body) noexcept {
    if (freq.single()) {
        const double dt = cycles_per_frame(freq[0], rate);
        for (std::size_t i = 0; i < n; ++i) body(i, dt);
    } else {
        for (std::size_t i = 0; i < n; ++i) body(i, cycles_per_frame(freq[i], rate));
    }
}

// The phases and held per-frame increments of n oscillators for one batch
// call (lanes past n stay 0): false, having read nothing else, when some
// frequency is not held. `phase_of` reads an instance's phase, `inc_of`
// turns a frequency into its increment.
template <class PhaseOf, class IncOf>
bool held_lanes(UGen* const* ugens, const Inputs* inputs, std::size_t n, std::size_t frames,
                float freq_default, double rate, PhaseOf phase_of, IncOf inc_of, double* phase,
                double* inc) noexcept {
    for (std::size_t k = 0; k < n; ++k)
        if (!lane(inputs[k], 0, frames, freq_default).single()) return false;
    for (std::size_t k = 0; k < n; ++k) {
        phase[k] = phase_of(ugens[k]);
        inc[k] = inc_of(lane(inputs[k], 0, frames, freq_default)[0], rate);
    }
    return true;
}

const bool kLanesAvx512 = cpu::avx512f();
const bool kAvx2 = cpu::avx2();

// G groups of eight rows of floats, y[g][j] frame base + j of lanes 8 g ..
// 8 g + 8, stored transposed: lane l's m frames to out[l] + base, for the
// first `lanes` lanes. Rows past m are cleared first.
template <std::size_t G>
__attribute__((target("avx512f,avx512vl"), always_inline)) inline void store_rows(
    __m256 (&y)[G][8], std::size_t m, float* const* out, std::size_t base, std::size_t lanes) noexcept {
    const auto frames = static_cast<__mmask8>(m >= 8 ? 0xFFu : (1u << m) - 1u);
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t j = m; j < 8; ++j) y[g][j] = _mm256_setzero_ps();
        lanes::transpose8_ps(y[g]);
        for (std::size_t l = 0; l < group_lanes(lanes, g); ++l)
            _mm256_mask_storeu_ps(out[8 * g + l] + base, frames, y[g][l]);
    }
}

// The sine kernel's lanes need what its AVX-512 block path needs.
const bool kSineLanes = cpu::avx512_vl_dq();

}  // namespace

// ---- sine::Sine ----------------------------------------------------------------

namespace sine {

std::unique_ptr<UGen> Sine::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Sine>();
}

namespace {
// freq * 2*pi / rate in radians per frame; non-finite adds nothing.
inline double radians_per_frame(float freq, double rate) noexcept {
    const double inc = static_cast<double>(freq) * kTwoPi / rate;
    return std::isfinite(inc) ? inc : 0.0;
}
}  // namespace

namespace {

// One frame's step of the phase, in the order the oscillator defines it.
inline double step(double phase, double inc) noexcept {
    phase += inc;
    // One subtraction only: above a cycle per frame the phase keeps growing,
    // and a negative frequency lets it fall without bound; the sine of it is
    // still right.
    if (phase >= kTwoPi) [[unlikely]]
        phase -= kTwoPi;
    return phase;
}

}  // namespace

namespace {

// The phases of the first frames of sixteen lanes with held increments, as
// `step` takes them, four lanes a vector: the same addition and the same
// wrap subtraction per lane (the wrap a blend), so the same doubles; the
// four vectors' chains run side by side. Four frames at a time, stored to
// each lane's row (phases[k][i]) through a 4x4 transpose. Returns how many
// frames it did (a multiple of four), `p` stepped past them.
__attribute__((target("avx2"))) std::size_t held_phases_avx2(double* p, const double* inc,
                                                            double (*phases)[64],
                                                            std::size_t frames) noexcept {
    const __m256d two_pi = _mm256_set1_pd(kTwoPi);
    __m256d pv[4], iv[4];
    for (std::size_t g = 0; g < 4; ++g) {
        pv[g] = _mm256_loadu_pd(p + 4 * g);
        iv[g] = _mm256_loadu_pd(inc + 4 * g);
    }
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        for (std::size_t g = 0; g < 4; ++g) {
            __m256d r[4];
            for (std::size_t j = 0; j < 4; ++j) {
                r[j] = pv[g];
                const __m256d t = _mm256_add_pd(pv[g], iv[g]);
                pv[g] = _mm256_blendv_pd(t, _mm256_sub_pd(t, two_pi), _mm256_cmp_pd(t, two_pi, _CMP_GE_OQ));
            }
            // r[j] holds frame i + j of lanes 4g .. 4g + 3; turned, r[l] holds
            // frames i .. i + 3 of lane 4g + l.
            lanes::transpose4_pd(r);
            for (std::size_t l = 0; l < 4; ++l) _mm256_storeu_pd(phases[4 * g + l] + i, r[l]);
        }
    }
    for (std::size_t g = 0; g < 4; ++g) _mm256_storeu_pd(p + 4 * g, pv[g]);
    return i;
}

// radians_per_frame of n frequencies, element by element; the quotients do
// not wait on one another, so they go a vector at a time.
inline void radians_run(const float* freq, double rate, double* inc, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) inc[i] = radians_per_frame(freq[i], rate);
}

__attribute__((target("avx512f,avx512vl,avx512dq"))) void radians_run_avx512(const float* freq, double rate,
                                                                             double* inc,
                                                                             std::size_t n) noexcept {
    radians_run(freq, rate, inc, n);
}

}  // namespace

void Sine::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const Lane freq = lane(inputs, 0, out.size(), kDefaultFreq);
    const auto rate = static_cast<double>(ctx.rate);
    // The phases of the call's frames first, then their sines in one pass.
    constexpr std::size_t kRun = 64;
    double phases[kRun];
    double incs[kRun];
    double phase = phase_;
    for (std::size_t base = 0; base < out.size(); base += kRun) {
        const std::size_t n = std::min(kRun, out.size() - base);
        // The running sum is a chain of dependent additions; a plain loop
        // with the rare wrap as a branch is the fastest exact form. The
        // increments of a changing frequency are taken ahead of it: each is a
        // division, which the chain should not wait on.
        if (freq.single()) {
            const double inc = radians_per_frame(freq[0], rate);
            for (std::size_t i = 0; i < n; ++i) {
                phases[i] = phase;
                phase = step(phase, inc);
            }
        } else {
            if (kSineLanes)
                radians_run_avx512(freq.p + base, rate, incs, n);
            else
                radians_run(freq.p + base, rate, incs, n);
            for (std::size_t i = 0; i < n; ++i) {
                phases[i] = phase;
                phase = step(phase, incs[i]);
            }
        }
        tarnweave::sine::sin_f32(phases, out.data() + base, n);
    }
    phase_ = phase;
}

namespace {

// G vectors of eight oscillators, eight frames at a time: the phases of the
// frames are stepped in lanes and their sines taken as a tile, whose floats
// land transposed in each oscillator's output (out[k] for k < lanes). The
// chain of phase additions and the sines of the frames before it overlap,
// so the chain takes the wrap as a masked subtraction (three operations)
// rather than the two-sided select. Near: see sine_tile. `incs` gives the
// increments of a tile: incs(base, m, inc) sets inc[g][j] to those of frame
// base + j of group g, for j < m.
// What sine_lanes_avx512 knows of the range of its angles: all near (see
// sine_tile) for the whole call, nothing, or what each tile's own
// increments tell: its phases move from the tile's first by at most eight
// times its largest |increment| (the wrap only brings a phase closer to
// zero), so the tile is near when that reach stays well inside the fast
// range in every lane.
enum class TileRange { Near, Far, ByTile };

template <std::size_t G, TileRange Range, class Incs>
__attribute__((target("avx512f,avx512vl,avx512dq"))) void sine_lanes_avx512(double* p_io, Incs&& incs,
                                                                            float* const* out,
                                                                            std::size_t lanes,
                                                                            std::size_t n) noexcept {
    namespace kernel = tarnweave::sine::kernel;
    const __m512d two_pi = _mm512_set1_pd(kTwoPi);
    __m512d p[G];
    for (std::size_t g = 0; g < G; ++g) p[g] = _mm512_loadu_pd(p_io + 8 * g);
    __m512d rows[G][8];
    __m512d inc[G][8];
    for (std::size_t base = 0; base < n; base += 8) {
        const std::size_t m = std::min<std::size_t>(8, n - base);
        incs(base, m, inc);
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t g = 0; g < G; ++g) {
                rows[g][j] = p[g];
                const __m512d t = _mm512_add_pd(p[g], inc[g][j]);
                p[g] = _mm512_mask_sub_pd(t, _mm512_cmp_pd_mask(t, two_pi, _CMP_GE_OQ), t, two_pi);
            }
        }
        for (std::size_t g = 0; g < G; ++g) {
            for (std::size_t j = m; j < 8; ++j) rows[g][j] = _mm512_set1_pd(1.0);
            const std::size_t used = group_lanes(lanes, g);
            if constexpr (Range == TileRange::ByTile) {
                __m512d most = _mm512_setzero_pd();
                for (std::size_t j = 0; j < m; ++j)
                    most = _mm512_maskz_max_pd(0xFF, _mm512_abs_pd(inc[g][j]), most);
                const __m512d reach =
                    _mm512_add_pd(_mm512_abs_pd(rows[g][0]), _mm512_mul_pd(_mm512_set1_pd(8.0), most));
                // A NaN phase fails the comparison: far.
                if (_mm512_cmp_pd_mask(reach, _mm512_set1_pd(0.5 * kernel::kFastLimit), _CMP_LT_OQ) == 0xFF)
                    kernel::sine_tile<true>(rows[g], m, out + 8 * g, base, used);
                else
                    kernel::sine_tile<false>(rows[g], m, out + 8 * g, base, used);
            } else {
                kernel::sine_tile<Range == TileRange::Near>(rows[g], m, out + 8 * g, base, used);
            }
        }
    }
    for (std::size_t g = 0; g < G; ++g) _mm512_storeu_pd(p_io + 8 * g, p[g]);
}

// The increments of held frequencies: the same in every frame.
template <std::size_t G>
struct HeldIncs {
    const double* inc;  // 8 G lanes
    __attribute__((target("avx512f,avx512vl,avx512dq"), always_inline)) void operator()(
        std::size_t, std::size_t m, __m512d (&rows)[G][8]) const noexcept {
        for (std::size_t g = 0; g < G; ++g) {
            const __m512d v = _mm512_loadu_pd(inc + 8 * g);
            for (std::size_t j = 0; j < m; ++j) rows[g][j] = v;
        }
    }
};

// The increments of frequencies read frame by frame: lane l of group g
// reads freq[8 g + l][frame], or freq[8 g + l][0] in every frame when bit
// 8 g + l of `held` is set. The floats of a tile are loaded lane by lane
// and transposed into rows, and each row turned into its increments as
// radians_per_frame (Radians) or cycles_per_frame does, eight at once.
template <std::size_t G, bool Radians = true>
struct FrameIncs {
    const float* const* freq;  // 8 G lanes
    std::uint32_t held;
    double rate;
    __attribute__((target("avx512f,avx512vl,avx512dq"), always_inline)) void operator()(
        std::size_t base, std::size_t m, __m512d (&rows)[G][8]) const noexcept {
        constexpr int kNonFinite = 0x01 | 0x08 | 0x10 | 0x80;  // QNaN, +inf, -inf, SNaN
        const __m512d two_pi = _mm512_set1_pd(kTwoPi);
        const __m512d rate_v = _mm512_set1_pd(rate);
        // Masked loads read nothing past the call's frames.
        const __mmask8 frames = tarnweave::sine::kernel::first_lanes(m);
        for (std::size_t g = 0; g < G; ++g) {
            __m256 y[8];
            for (std::size_t l = 0; l < 8; ++l) {
                const float* f = freq[8 * g + l];
                y[l] = (held >> (8 * g + l) & 1u) != 0 ? _mm256_set1_ps(f[0])
                                                       : _mm256_maskz_loadu_ps(frames, f + base);
            }
            lanes::transpose8_ps(y);
            for (std::size_t j = 0; j < m; ++j) {
                const __m512d f = _mm512_maskz_cvtps_pd(0xFF, y[j]);
                const __m512d v = _mm512_div_pd(Radians ? _mm512_mul_pd(f, two_pi) : f, rate_v);
                rows[g][j] =
                    _mm512_maskz_mov_pd(static_cast<__mmask8>(~_mm512_fpclass_pd_mask(v, kNonFinite)), v);
            }
        }
    }
};

// How far the phases of a call may reach, from the sines' point of view.
enum class Reach { Far, Near, Run };

// The increments of 16 held frequencies (radians_per_frame, lane by lane:
// the same product and quotient, each rounded once) and how far every phase
// of the call stays: Run when all stay below the recurrence's limit (the
// wrap keeps a phase in [0, 2 pi) there when its step is below 1), Near
// when all stay finite and well inside the sine's fast range. The chain
// moves a phase by at most |inc| a frame, and its wrap only ever brings it
// closer to zero. Lanes whose phase is NaN count as far.
__attribute__((target("avx512f,avx512vl,avx512dq"))) Reach sine_increments_avx512(const double* freq,
                                                                                  double rate,
                                                                                  const double* p,
                                                                                  double* inc) noexcept {
    constexpr int kNonFinite = 0x01 | 0x08 | 0x10 | 0x80;  // QNaN, +inf, -inf, SNaN
    const __m512d two_pi = _mm512_set1_pd(kTwoPi);
    const __m512d rate_v = _mm512_set1_pd(rate);
    const __m512d bound = _mm512_set1_pd(0.5 * tarnweave::sine::kernel::kFastLimit);
    const __m512d run_bound = _mm512_set1_pd(tarnweave::sine::kernel::kRunPhaseLimit);
    __mmask8 near = 0xFF;
    __mmask8 run = 0xFF;
    for (std::size_t g = 0; g < 16; g += 8) {
        __m512d v = _mm512_div_pd(_mm512_mul_pd(_mm512_loadu_pd(freq + g), two_pi), rate_v);
        v = _mm512_maskz_mov_pd(static_cast<__mmask8>(~_mm512_fpclass_pd_mask(v, kNonFinite)), v);
        _mm512_storeu_pd(inc + g, v);
        const __m512d phase = _mm512_loadu_pd(p + g);
        const __m512d reach =
            _mm512_add_pd(_mm512_abs_pd(phase), _mm512_mul_pd(_mm512_set1_pd(64.0), _mm512_abs_pd(v)));
        near = _mm512_mask_cmp_pd_mask(near, reach, bound, _CMP_LT_OQ);
        // Phases in [0, 2 pi) stepped forward by less than 1 stay below 2 pi + 1.
        __mmask8 cycling = _mm512_cmp_pd_mask(phase, _mm512_setzero_pd(), _CMP_GE_OQ);
        cycling = _mm512_mask_cmp_pd_mask(cycling, phase, two_pi, _CMP_LT_OQ);
        cycling = _mm512_mask_cmp_pd_mask(cycling, v, _mm512_setzero_pd(), _CMP_GE_OQ);
        cycling = _mm512_mask_cmp_pd_mask(cycling, v, _mm512_set1_pd(1.0), _CMP_LT_OQ);
        run &= static_cast<__mmask8>(cycling | _mm512_cmp_pd_mask(reach, run_bound, _CMP_LT_OQ));
    }
    return run == 0xFF ? Reach::Run : near == 0xFF ? Reach::Near : Reach::Far;
}

// A tile of eight frames whose recurrence sines were not all proven, again
// the polynomial way: its phases stepped once more from the tile's first.
__attribute__((target("avx512f,avx512vl,avx512dq"), noinline, cold)) void sine_redo_tile(
    __m512d p, __m512d inc, std::size_t m, float* const* out, std::size_t base, std::size_t lanes) noexcept {
    const __m512d two_pi = _mm512_set1_pd(kTwoPi);
    __m512d rows[8];
    for (std::size_t j = 0; j < 8; ++j) {
        rows[j] = j < m ? p : _mm512_set1_pd(1.0);
        const __m512d t = _mm512_add_pd(p, inc);
        p = _mm512_mask_sub_pd(t, _mm512_cmp_pd_mask(t, two_pi, _CMP_GE_OQ), t, two_pi);
    }
    tarnweave::sine::kernel::sine_tile<true>(rows, m, out, base, lanes);
}

// Per lane the least phase p with p + inc (rounded) >= 2 pi: the phases
// that wrap on their next step. Rounding to nearest is monotonic, so the
// step wraps exactly from there on; the rounded 2 pi - inc is at most a few
// ulps off it. For the recurrence's lanes, where inc is below 1 in magnitude
// and every such p is positive.
__attribute__((target("avx512f,avx512vl,avx512dq"), always_inline)) inline __m512d wrap_threshold(
    __m512d inc) noexcept {
    const __m512d two_pi = _mm512_set1_pd(kTwoPi);
    const __m512i ulp = _mm512_set1_epi64(1);
    __m512d c = _mm512_sub_pd(two_pi, inc);
    for (__mmask8 low; (low = _mm512_cmp_pd_mask(_mm512_add_pd(c, inc), two_pi, _CMP_LT_OQ)) != 0;)
        c = _mm512_castsi512_pd(
            _mm512_mask_add_epi64(_mm512_castpd_si512(c), low, _mm512_castpd_si512(c), ulp));
    for (;;) {
        const __m512d below = _mm512_castsi512_pd(_mm512_sub_epi64(_mm512_castpd_si512(c), ulp));
        const __mmask8 high = _mm512_cmp_pd_mask(_mm512_add_pd(below, inc), two_pi, _CMP_GE_OQ);
        if (high == 0) return c;
        c = _mm512_mask_mov_pd(c, high, below);
    }
}

// G vectors of eight oscillators whose phases all stay below the
// recurrence's limit: the phases stepped as in sine_lanes_avx512, the sines
// from the recurrence (see SineRun), a tile the recurrence cannot prove
// redone from its phases.
//
// The chain of phase steps is what bounds the time: each step waits on the
// one before, while the tiles' rows do not depend on it at all. So a step
// waits for an addition and a subtraction only: the wrap of the next step
// is decided on this step's sum (see below), not on the next phase. And the
// steps go between the rows, one after every G rows, rather than ahead of
// each tile: ahead, eight steps' worth of waiting operations and a tile's
// results filled the processor's window, and the rows waited on the chain.
template <std::size_t G>
TW_AVX512 void sine_lanes_run(double* p_io, const double* inc_in, float* const* out, std::size_t lanes,
                              std::size_t n) noexcept {
    namespace kernel = tarnweave::sine::kernel;
    const __m512d two_pi = _mm512_set1_pd(kTwoPi);
    __m512d p[G], inc[G], wraps_from[G];
    __mmask8 wrap[G];  // the lanes whose next step wraps
    kernel::SineRun run[G];
    for (std::size_t g = 0; g < G; ++g) {
        p[g] = _mm512_loadu_pd(p_io + 8 * g);
        inc[g] = _mm512_loadu_pd(inc_in + 8 * g);
        wraps_from[g] = wrap_threshold(inc[g]);
        wrap[g] = _mm512_cmp_pd_mask(p[g], wraps_from[g], _CMP_GE_OQ);
        kernel::sine_run_start(run[g], p[g], inc[g]);
    }
    // A step's wrap is p >= wraps_from. Without a wrap this step, the next
    // phase is the sum t itself; after one, it is t - 2 pi, below 9 - 2 pi
    // (the phases here stay below 8 and steps below 1) and so below every
    // wraps_from (at least 2 pi - 1): the next step never wraps.
    const auto chain_step = [&]() TW_AVX512 __attribute__((always_inline)) {
        for (std::size_t g = 0; g < G; ++g) {
            const __m512d t = _mm512_add_pd(p[g], inc[g]);
            p[g] = _mm512_mask_sub_pd(t, wrap[g], t, two_pi);
            wrap[g] = _mm512_mask_cmp_pd_mask(static_cast<__mmask8>(~wrap[g]), t, wraps_from[g], _CMP_GE_OQ);
        }
    };
    // Group g's tile at `base`, m frames of it: the tile's rows are numbered
    // on across the groups, and step k of the m goes after row kG + G - 1.
    // (g a std::integral_constant: the row numbers are known when compiled.)
    const auto tile = [&](auto g, std::size_t base, std::size_t m) TW_AVX512 __attribute__((always_inline)) {
        return kernel::sine_run_tile(
            run[g], base != 0, m, out + 8 * g, base,
            group_lanes(lanes, g), [&](std::size_t j) TW_AVX512 __attribute__((always_inline)) {
                const std::size_t row = 8 * g + j;
                if (row % G == G - 1 && row / G < m) chain_step();
            });
    };
    // The whole tiles, then the rest of a call that splits a block.
    const auto tiles = [&](std::size_t base, std::size_t m) TW_AVX512 __attribute__((always_inline)) {
        __m512d first[G];
        for (std::size_t g = 0; g < G; ++g) first[g] = p[g];
        bool sure[G];
        [&]<std::size_t... g>(std::index_sequence<g...>) TW_AVX512 __attribute__((always_inline)) {
            ((sure[g] = tile(std::integral_constant<std::size_t, g>{}, base, m)), ...);
        }
        (std::make_index_sequence<G>{});
        for (std::size_t g = 0; g < G; ++g)
            if (!sure[g]) [[unlikely]]
                sine_redo_tile(first[g], inc[g], m, out + 8 * g, base, group_lanes(lanes, g));
    };
    std::size_t base = 0;
    for (; base + 8 <= n; base += 8) tiles(base, 8);
    if (base < n) tiles(base, n - base);
    for (std::size_t g = 0; g < G; ++g) _mm512_storeu_pd(p_io + 8 * g, p[g]);
}

// The lanes' sines the way their reach allows.
template <std::size_t G>
void sine_lanes(Reach reach, double* p, const double* inc, float* const* out, std::size_t lanes,
                std::size_t n) noexcept {
    if (reach == Reach::Run)
        sine_lanes_run<G>(p, inc, out, lanes, n);
    else if (reach == Reach::Near)
        sine_lanes_avx512<G, TileRange::Near>(p, HeldIncs<G>{inc}, out, lanes, n);
    else
        sine_lanes_avx512<G, TileRange::Far>(p, HeldIncs<G>{inc}, out, lanes, n);
}

}  // namespace

bool Sine::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                         const ProcessCtx& ctx) noexcept {
    constexpr std::size_t kLanes = 16;
    constexpr std::size_t kRun = 64;
    const std::size_t frames = outs[0].size();
    if (n > kLanes || frames > kRun) return false;
    const auto rate = static_cast<double>(ctx.rate);
    if (kSineLanes) {
        // One pass over the instances: each one's frequency, phase and output.
        // Unused lanes step an angle of sure sine (1.0) by 0.
        alignas(64) double p[kLanes];
        alignas(64) double freq[kLanes];
        float* out[kLanes];
        const float* source[kLanes];
        std::uint32_t held = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const Lane f = lane(inputs[k], 0, frames, kDefaultFreq);
            held |= static_cast<std::uint32_t>(f.single()) << k;
            source[k] = f.p;
            freq[k] = static_cast<double>(f[0]);
            p[k] = static_cast<Sine*>(ugens[k])->phase_;
            out[k] = outs[k].data();
        }
        for (std::size_t k = n; k < kLanes; ++k) {
            freq[k] = 0.0;
            p[k] = 1.0;
            out[k] = nullptr;
            source[k] = &kZero;
            held |= 1u << k;
        }
        if (held != 0xFFFFu) {
            // Some frequency changes frame by frame: the tiles find their
            // range from their own increments.
            if (n <= 8)
                sine_lanes_avx512<1, TileRange::ByTile>(p, FrameIncs<1>{source, held, rate}, out, n, frames);
            else
                sine_lanes_avx512<2, TileRange::ByTile>(p, FrameIncs<2>{source, held, rate}, out, n, frames);
            for (std::size_t k = 0; k < n; ++k) static_cast<Sine*>(ugens[k])->phase_ = p[k];
            return true;
        }
        alignas(64) double inc[kLanes];
        const Reach reach = sine_increments_avx512(freq, rate, p, inc);
        if (n <= 8)
            sine_lanes<1>(reach, p, inc, out, n, frames);
        else
            sine_lanes<2>(reach, p, inc, out, n, frames);
        for (std::size_t k = 0; k < n; ++k) static_cast<Sine*>(ugens[k])->phase_ = p[k];
        return true;
    }
    // Unused lanes step a phase of 0 by 0.
    double p[kLanes] = {};
    double inc[kLanes] = {};
    if (!held_lanes(
            ugens, inputs, n, frames, kDefaultFreq, rate,
            [](UGen* u) { return static_cast<Sine*>(u)->phase_; }, radians_per_frame, p, inc))
        return false;
    alignas(64) double phases[kLanes][kRun];
    static_assert(kLanes == 16 && kRun == 64, "held_phases_avx2 steps 16 lanes of 64 frames");
    const std::size_t stepped = kAvx2 ? held_phases_avx2(p, inc, phases, frames) : 0;
    for (std::size_t i = stepped; i < frames; ++i) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            phases[k][i] = p[k];
            p[k] = step(p[k], inc[k]);
        }
    }
    for (std::size_t k = 0; k < n; ++k) tarnweave::sine::sin_f32(phases[k], outs[k].data(), frames);
    for (std::size_t k = 0; k < n; ++k) static_cast<Sine*>(ugens[k])->phase_ = p[k];
    return true;
}

}  // namespace sine

// ---- impulse::Impulse -------------------------------------------------------------

namespace impulse {

std::unique_ptr<UGen> Impulse::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Impulse>();
}

void Impulse::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const Lane freq = lane(inputs, 0, out.size(), kDefaultImpulseFreq);
    double phase = phase_;
    per_frame(freq, static_cast<double>(ctx.rate), out.size(), [&](std::size_t i, double dt) {
        if (phase >= 1.0) {
            out[i] = 1.0f;
            phase -= 1.0;
        } else {
            out[i] = 0.0f;
        }
        // A negative (or NaN) frequency adds nothing.
        if (dt > 0.0) phase += dt;
    });
    phase_ = phase;
}

namespace {

// G vectors of eight impulse trains, eight frames at a time: each lane steps
// its phase as Impulse::process does (the firing test, the subtraction on a
// firing frame, the increment added where it is positive), and the tile of
// 1.0s and 0.0s lands transposed in each train's output (out[k], k < lanes).
template <std::size_t G>
__attribute__((target("avx512f,avx512vl,avx512dq"))) void impulse_lanes_avx512(
    double* p_io, const sine::FrameIncs<G, false>& incs, float* const* out, std::size_t lanes,
    std::size_t n) noexcept {
    const __m512d one = _mm512_set1_pd(1.0);
    const __m256 ones = _mm256_set1_ps(1.0f);
    __m512d p[G];
    for (std::size_t g = 0; g < G; ++g) p[g] = _mm512_loadu_pd(p_io + 8 * g);
    __m512d inc[G][8];
    for (std::size_t base = 0; base < n; base += 8) {
        const std::size_t m = std::min<std::size_t>(8, n - base);
        incs(base, m, inc);
        __m256 y[G][8];
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t g = 0; g < G; ++g) {
                const __mmask8 fire = _mm512_cmp_pd_mask(p[g], one, _CMP_GE_OQ);
                y[g][j] = _mm256_maskz_mov_ps(fire, ones);
                p[g] = _mm512_mask_sub_pd(p[g], fire, p[g], one);
                const __mmask8 forward = _mm512_cmp_pd_mask(inc[g][j], _mm512_setzero_pd(), _CMP_GT_OQ);
                p[g] = _mm512_mask_add_pd(p[g], forward, p[g], inc[g][j]);
            }
        }
        store_rows<G>(y, m, out, base, lanes);
    }
    for (std::size_t g = 0; g < G; ++g) _mm512_storeu_pd(p_io + 8 * g, p[g]);
}

}  // namespace

bool Impulse::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                            const ProcessCtx& ctx) noexcept {
    constexpr std::size_t kLanes = 16;
    const std::size_t frames = outs[0].size();
    if (!kSineLanes || n > kLanes) return false;
    // Unused lanes step a phase of 0 by 0 and write nowhere.
    alignas(64) double p[kLanes] = {};
    float* out[kLanes] = {};
    const float* source[kLanes];
    std::uint32_t held = 0;
    for (std::size_t k = 0; k < kLanes; ++k) {
        source[k] = &kZero;
        held |= 1u << k;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Lane f = lane(inputs[k], 0, frames, kDefaultImpulseFreq);
        if (!f.single()) held &= ~(1u << k);
        source[k] = f.p;
        p[k] = static_cast<Impulse*>(ugens[k])->phase_;
        out[k] = outs[k].data();
    }
    const auto rate = static_cast<double>(ctx.rate);
    if (n <= 8)
        impulse_lanes_avx512<1>(p, sine::FrameIncs<1, false>{source, held, rate}, out, n, frames);
    else
        impulse_lanes_avx512<2>(p, sine::FrameIncs<2, false>{source, held, rate}, out, n, frames);
    for (std::size_t k = 0; k < n; ++k) static_cast<Impulse*>(ugens[k])->phase_ = p[k];
    return true;
}

}  // namespace impulse

// ---- phase::poly_blep, Saw, Pulse -------------------------------------------------

namespace phase {

double poly_blep(double t, double dt) noexcept {
    if (!(dt > 0.0)) return 0.0;  // also NaN
    if (dt < 0.25) {
        double x;
        if (t < 2.0 * dt) {
            x = t / dt;
        } else if (t > 1.0 - 2.0 * dt) {
            x = (t - 1.0) / dt;
        } else {
            return 0.0;
        }
        const double a = std::fabs(x);
        if (a >= 2.0) return 0.0;
        if (a >= 1.0) {
            const double b = 2.0 - a;
            const double r = b * b * b * b / 12.0;
            return x < 0.0 ? r : -r;
        }
        const double x2 = x * x;
        const double x3 = x2 * x;
        const double x4 = x3 * x;
        if (x < 0.0) return 1.0 + 4.0 * x / 3.0 - 2.0 * x3 / 3.0 - x4 / 4.0;
        return -1.0 + 4.0 * x / 3.0 - 2.0 * x3 / 3.0 + x4 / 4.0;
    }
    if (dt < 0.5) {
        if (t < dt) {
            const double x = t / dt;
            return 2.0 * x - x * x - 1.0;
        }
        if (t > 1.0 - dt) {
            const double x = (t - 1.0) / dt;
            return x * x + 2.0 * x + 1.0;
        }
    }
    return 0.0;
}

std::unique_ptr<UGen> Saw::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Saw>();
}

namespace {

// ---- held-frequency runs ----
//
// With the frequency (and Pulse's width) held for a call, the output is the
// naive waveform everywhere but on the few frames next to an edge, and the
// running phase sum can be computed four frames at a time:
//
// - Straight runs of the phase. Let s = fl(t + dt) - t for the phase t of
//   some frame. Inside one binade of doubles every phase is a multiple of the
//   binade's spacing, so the per-frame step fl(p + dt) usually equals p + s
//   exactly, and the phases of the following frames are the candidates
//   c_j = t + j*s. Rather than proving when that holds, each candidate is
//   checked against the step itself: c_j is taken only if fl(c_(j-1) + dt)
//   has exactly c_j's bits and needs no wrap (it lies in [0, 1)). By
//   induction from c_0 = t every accepted phase is the one the per-frame form
//   computes. The first candidate that fails (a binade boundary, a wrap, a
//   rounding tie) ends the run; that step is taken the per-frame way and a
//   new run starts after it. (c_0 = t + 0*s is t itself: the phase is never
//   -0.0, the one value that adding a zero would change.)
// - The edge window. poly_blep(t, dt) is exactly 0.0 for t in [lo, hi]
//   (blep_window, which uses poly_blep's own comparisons), and x - 0.0 is x,
//   so only frames outside it need the correction.
//
// The runs use AVX2, decided once at load time; without it the held call
// takes the per-frame loop, which the audio-rate path uses too.

using V4d = double __attribute__((vector_size(32)));
using V4f = float __attribute__((vector_size(16)));
using V4l = std::int64_t __attribute__((vector_size(32)));

struct BlepWindow {
    double lo = -1.0;  // no phase is below
    double hi = 2.0;   // or above: no correction at all
};

inline BlepWindow blep_window(double adt) noexcept {
    if (!(adt > 0.0)) return {};
    if (adt < 0.25) return {2.0 * adt, 1.0 - 2.0 * adt};
    if (adt < 0.5) return {adt, 1.0 - adt};
    return {};
}

constexpr std::size_t kRunFrames = 64;

// The straight run from phase t with step s: writes c_0, c_1, ... into
// ph[0..len) and returns r, the number of steps j = 1..len whose candidate
// c_j passed the check, all consecutive from 1. ph[0..r) are then the phases
// of r frames, and c_r = t + r*s the phase of the frame after them.
__attribute__((target("avx2"))) std::size_t straight_run(double t, double s, double dt, double* ph,
                                                         std::size_t len) noexcept {
    const V4d tv = {t, t, t, t};
    const V4d sv = {s, s, s, s};
    const V4d dtv = {dt, dt, dt, dt};
    V4d j = {0.0, 1.0, 2.0, 3.0};
    for (std::size_t base = 0; base < len; base += 4) {
        const V4d prev = tv + j * sv;          // c_(base) .. c_(base+3)
        const V4d cand = tv + (j + 1.0) * sv;  // c_(base+1) .. c_(base+4)
        if (base + 4 <= len) {
            __builtin_memcpy(ph + base, &prev, sizeof prev);
        } else {
            for (std::size_t k = 0; base + k < len; ++k) ph[base + k] = prev[k];
        }
        const V4d x = prev + dtv;  // the per-frame step from each
        const V4l ok = (x >= 0.0) & (x < 1.0) & (reinterpret_cast<V4l>(x) == reinterpret_cast<V4l>(cand));
        const int mask = __builtin_ia32_movmskpd256(reinterpret_cast<V4d>(ok));
        if (mask != 0xF) return std::min(base + static_cast<std::size_t>(__builtin_ctz(~mask)), len);
        j += 4.0;
    }
    return len;
}

__attribute__((target("avx2"))) double run_phases_avx2(double t, double dt, double* ph,
                                                       std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const double x = t + dt;
        if (x >= 0.0 && x < 1.0) {
            const double s = x - t;
            const std::size_t r = straight_run(t, s, dt, ph + i, n - i);
            if (r > 0) {
                t = t + static_cast<double>(r) * s;  // c_r, as the run computes it
                i += r;
                continue;
            }
        }
        ph[i] = t;
        t = wrap_unit(t + dt);
        ++i;
    }
    return t;
}

// Bit k of the result is set when phase k of the four lies outside [lo, hi].
__attribute__((target("avx2"), always_inline)) inline int outside(V4d p, const BlepWindow& w) noexcept {
    return __builtin_ia32_movmskpd256(reinterpret_cast<V4d>((p < w.lo) | (p > w.hi)));
}

// One frame of the saw at phase t: the naive 2t - 1 less the edge correction.
inline float saw_frame(double t, double adt) noexcept {
    return static_cast<float>(2.0 * t - 1.0 - poly_blep(t, adt));
}

// The saw of m frames at phases ph and increment magnitude adt: 2t - 1, and
// saw_frame on the frames outside the edge window.
__attribute__((target("avx2"))) void saw_from_phases(const double* ph, std::size_t m, double adt,
                                                     float* o) noexcept {
    const BlepWindow w = blep_window(adt);
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        V4d p;
        __builtin_memcpy(&p, ph + i, sizeof p);
        const V4f f = __builtin_convertvector(2.0 * p - 1.0, V4f);
        __builtin_memcpy(o + i, &f, sizeof f);
        if (outside(p, w) != 0)
            for (std::size_t k = i; k < i + 4; ++k) o[k] = saw_frame(ph[k], adt);
    }
    for (; i < m; ++i) o[i] = saw_frame(ph[i], adt);
}

using V8d = double __attribute__((vector_size(64)));
using V8f = float __attribute__((vector_size(32)));

// The same eight frames a vector, the window test as one mask.
__attribute__((target("avx512f"))) void saw_from_phases_avx512(const double* ph, std::size_t m, double adt,
                                                               float* o) noexcept {
    const BlepWindow w = blep_window(adt);
    const __m512d lo = _mm512_set1_pd(w.lo);
    const __m512d hi = _mm512_set1_pd(w.hi);
    std::size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        V8d p;
        __builtin_memcpy(&p, ph + i, sizeof p);
        const V8f f = __builtin_convertvector(2.0 * p - 1.0, V8f);
        __builtin_memcpy(o + i, &f, sizeof f);
        const __m512d pv = reinterpret_cast<__m512d>(p);
        if ((_mm512_cmp_pd_mask(pv, lo, _CMP_LT_OQ) | _mm512_cmp_pd_mask(pv, hi, _CMP_GT_OQ)) != 0)
            for (std::size_t k = i; k < i + 8; ++k) o[k] = saw_frame(ph[k], adt);
    }
    for (; i < m; ++i) o[i] = saw_frame(ph[i], adt);
}

// The saw of m frames from their phases, the widest way the processor has.
void saw_frames(const double* ph, std::size_t m, double adt, float* o) noexcept {
    if (kLanesAvx512)
        saw_from_phases_avx512(ph, m, adt, o);
    else
        saw_from_phases(ph, m, adt, o);
}

// Saw over n frames at a held increment.
__attribute__((target("avx2"))) double saw_held(double t, double dt, float* out, std::size_t n) noexcept {
    const double adt = std::fabs(dt);
    double ph[kRunFrames];
    for (std::size_t base = 0; base < n; base += kRunFrames) {
        const std::size_t m = std::min(kRunFrames, n - base);
        t = run_phases_avx2(t, dt, ph, m);
        saw_frames(ph, m, adt, out + base);
    }
    return t;
}

// The saw's step: the same addition and wrap per lane as wrap_unit (floor
// only on the frames where some lane leaves [0, 1)).
template <std::size_t G>
struct UnitStep {
    __attribute__((target("avx512f"), always_inline)) void operator()(__m512d* t,
                                                                      const __m512d* dt) const noexcept {
        const __m512d one = _mm512_set1_pd(1.0);
        const __m512d zero = _mm512_setzero_pd();
        __m512d x[G];
        __mmask8 out[G];
        unsigned any = 0;
        for (std::size_t g = 0; g < G; ++g) {
            x[g] = _mm512_add_pd(t[g], dt[g]);
            out[g] = _mm512_cmp_pd_mask(x[g], one, _CMP_GE_OQ) | _mm512_cmp_pd_mask(x[g], zero, _CMP_LT_OQ);
            any |= out[g];
        }
        if (any != 0) [[unlikely]] {
            for (std::size_t g = 0; g < G; ++g)
                x[g] = _mm512_mask_sub_pd(x[g], out[g], x[g],
                                          _mm512_maskz_roundscale_pd(0xFF, x[g], _MM_FROUND_TO_NEG_INF));
        }
        for (std::size_t g = 0; g < G; ++g) t[g] = x[g];
    }
};

// The saw frames a tile could not give: lane l's frame base + j from its
// phase x[j][l], for every bit 8j + l of `edges` (j < m).
__attribute__((cold, noinline)) void saw_edges(const double (*x)[8], std::uint64_t edges, const double* adt,
                                               float* const* out, std::size_t base) noexcept {
    for (; edges != 0; edges &= edges - 1) {
        const auto bit = static_cast<std::size_t>(std::countr_zero(edges));
        const std::size_t j = bit / 8, l = bit % 8;
        const double t = x[j][l];
        out[l][base + j] = saw_frame(t, adt[l]);
    }
}

// G vectors of eight saws, eight frames at a time: the phases stepped in
// lanes, the naive saw 2t - 1 of each frame taken in the lanes (2t is exact,
// so one fused multiply-add rounds as the two operations do), turned into
// floats and transposed into each saw's output (out[k] for k < lanes). The
// frames whose phase lies outside the lane's edge window are redone one by
// one with the correction.
template <std::size_t G>
__attribute__((target("avx512f,avx512vl,fma"))) void saw_lanes_avx512(double* t_io, const double* dt_in,
                                                                      float* const* out, std::size_t lanes,
                                                                      std::size_t n) noexcept {
    __m512d t[G], dt[G], lo[G], hi[G];
    alignas(64) double adt[8 * G];
    for (std::size_t g = 0; g < G; ++g) {
        t[g] = _mm512_loadu_pd(t_io + 8 * g);
        dt[g] = _mm512_loadu_pd(dt_in + 8 * g);
        alignas(64) double l[8], h[8];
        for (std::size_t k = 0; k < 8; ++k) {
            adt[8 * g + k] = std::fabs(dt_in[8 * g + k]);
            const BlepWindow w = blep_window(adt[8 * g + k]);
            l[k] = w.lo;
            h[k] = w.hi;
        }
        lo[g] = _mm512_load_pd(l);
        hi[g] = _mm512_load_pd(h);
    }
    const UnitStep<G> step;
    const __m512d two = _mm512_set1_pd(2.0);
    const __m512d one = _mm512_set1_pd(1.0);
    __m512d rows[G][8];
    for (std::size_t base = 0; base < n; base += 8) {
        const std::size_t m = std::min<std::size_t>(8, n - base);
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t g = 0; g < G; ++g) rows[g][j] = t[g];
            step(t, dt);
        }
        for (std::size_t g = 0; g < G; ++g) {
            const std::size_t used = group_lanes(lanes, g);
            __m256 y[8];
            std::uint64_t edges = 0;
            for (std::size_t j = 0; j < m; ++j) {
                const __m512d p = rows[g][j];
                y[j] = _mm512_maskz_cvtpd_ps(0xFF, _mm512_fmsub_pd(two, p, one));
                const __mmask8 outside =
                    _mm512_cmp_pd_mask(p, lo[g], _CMP_LT_OQ) | _mm512_cmp_pd_mask(p, hi[g], _CMP_GT_OQ);
                edges |= static_cast<std::uint64_t>(outside) << (8 * j);
            }
            for (std::size_t j = m; j < 8; ++j) y[j] = _mm256_setzero_ps();
            lanes::transpose8_ps(y);
            const __mmask8 frames = tarnweave::sine::kernel::first_lanes(m);
            for (std::size_t l = 0; l < used; ++l) _mm256_mask_storeu_ps(out[8 * g + l] + base, frames, y[l]);
            // Only the lanes in use.
            edges &= 0x0101010101010101ull * ((1u << used) - 1u);
            if (edges != 0) {
                alignas(64) double x[8][8];
                for (std::size_t j = 0; j < 8; ++j) _mm512_store_pd(x[j], rows[g][j]);
                saw_edges(x, edges, adt + 8 * g, out + 8 * g, base);
            }
        }
    }
    for (std::size_t g = 0; g < G; ++g) _mm512_storeu_pd(t_io + 8 * g, t[g]);
}

// The pulse of one frame at phase t, clamped width w and increment
// magnitude adt.
inline double pulse_frame(double t, double w, double adt) noexcept {
    const double naive = t < w ? 1.0 : -1.0;
    double u = t - w;
    if (u < 0.0) u += 1.0;
    return naive + poly_blep(t, adt) - poly_blep(u, adt);
}

// Pulse over n frames at a held increment and width: the naive +1/-1, and
// the full form on the frames where the phase or its offset by the width
// (u = t - w, plus 1 when negative) lies outside the edge window. Elsewhere
// both corrections are exactly 0.0, and naive + 0.0 - 0.0 is naive.
__attribute__((target("avx2"))) double pulse_held(double t, double dt, double width, float* out,
                                                  std::size_t n) noexcept {
    const double adt = std::fabs(dt);
    const BlepWindow w = blep_window(adt);
    const V4d wv = {width, width, width, width};
    double ph[kRunFrames];
    for (std::size_t base = 0; base < n; base += kRunFrames) {
        const std::size_t m = std::min(kRunFrames, n - base);
        float* o = out + base;
        t = run_phases_avx2(t, dt, ph, m);
        std::size_t i = 0;
        for (; i + 4 <= m; i += 4) {
            V4d p;
            __builtin_memcpy(&p, ph + i, sizeof p);
            const V4l high = p < wv;
            const V4f f = __builtin_convertvector(high ? V4d{} + 1.0 : V4d{} - 1.0, V4f);
            __builtin_memcpy(o + i, &f, sizeof f);
            const V4d d = p - wv;
            const V4d u = d < 0.0 ? d + 1.0 : d;
            if ((outside(p, w) | outside(u, w)) != 0)
                for (std::size_t k = i; k < i + 4; ++k)
                    o[k] = static_cast<float>(pulse_frame(ph[k], width, adt));
        }
        for (; i < m; ++i) o[i] = static_cast<float>(pulse_frame(ph[i], width, adt));
    }
    return t;
}

inline double clamp_width(float width) noexcept {
    return std::clamp(static_cast<double>(width), 0.0001, 0.9999);
}

}  // namespace

double run_phases(double t, double dt, double* ph, std::size_t n) noexcept {
    if (kAvx2) return run_phases_avx2(t, dt, ph, n);
    for (std::size_t i = 0; i < n; ++i) {
        ph[i] = t;
        t = wrap_unit(t + dt);
    }
    return t;
}

namespace {

// cycles_per_frame of n frequencies, element by element: the divisions do
// not wait on one another, so they go a vector at a time.
inline void cycles_run(const float* freq, double rate, double* dt, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dt[i] = cycles_per_frame(freq[i], rate);
}

__attribute__((target("avx2"))) void cycles_run_avx2(const float* freq, double rate, double* dt,
                                                     std::size_t n) noexcept {
    cycles_run(freq, rate, dt, n);
}

// The lane read from frame `base` on.
inline Lane from(Lane l, std::size_t base) noexcept {
    return {l.p + base * l.step, l.step};
}

// The phases ph[0..n) of n frames (n <= kRunFrames) from phase t, each frame
// stepping to wrap_unit(t + dt) with dt its increment at `freq`; returns the
// phase after them. A changing frequency also leaves the frames' increments
// in dt: they are taken first, so that the chain of additions waits on no
// division. (A held one leaves dt as it was.)
double frame_phases(double t, Lane freq, double rate, double* ph, double* dt, std::size_t n) noexcept {
    if (freq.single()) return run_phases(t, cycles_per_frame(freq[0], rate), ph, n);
    if (kAvx2)
        cycles_run_avx2(freq.p, rate, dt, n);
    else
        cycles_run(freq.p, rate, dt, n);
    for (std::size_t i = 0; i < n; ++i) {
        ph[i] = t;
        t = wrap_unit(t + dt[i]);
    }
    return t;
}

}  // namespace

void Saw::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const Lane freq = lane(inputs, 0, out.size(), kDefaultFreq);
    const auto rate = static_cast<double>(ctx.rate);
    if (freq.single() && kAvx2) {
        phase_ = saw_held(phase_, cycles_per_frame(freq[0], rate), out.data(), out.size());
        return;
    }
    // The phases of each run first, then the frames, which do not depend
    // on one another; the correction only where the frame's phase lies
    // outside its edge window (elsewhere it is exactly 0.0).
    double ph[kRunFrames];
    double dt[kRunFrames];
    double t = phase_;
    for (std::size_t base = 0; base < out.size(); base += kRunFrames) {
        const std::size_t m = std::min(kRunFrames, out.size() - base);
        t = frame_phases(t, from(freq, base), rate, ph, dt, m);
        if (freq.single()) std::fill_n(dt, m, cycles_per_frame(freq[0], rate));
        for (std::size_t i = 0; i < m; ++i) {
            const double adt = std::fabs(dt[i]);
            const BlepWindow w = blep_window(adt);
            out[base + i] =
                ph[i] < w.lo || ph[i] > w.hi ? saw_frame(ph[i], adt) : static_cast<float>(2.0 * ph[i] - 1.0);
        }
    }
    phase_ = t;
}

bool Saw::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                        const ProcessCtx& ctx) noexcept {
    constexpr std::size_t kLanes = 16;
    const std::size_t frames = outs[0].size();
    if (!kLanesAvx512 || !kAvx2 || n > kLanes || frames > kRunFrames) return false;
    // Unused lanes step a phase of 0 by 0.
    double t[kLanes] = {};
    double dt[kLanes] = {};
    if (!held_lanes(
            ugens, inputs, n, frames, kDefaultFreq, static_cast<double>(ctx.rate),
            [](UGen* u) { return static_cast<Saw*>(u)->phase_; }, cycles_per_frame, t, dt))
        return false;
    float* out[kLanes] = {};
    for (std::size_t k = 0; k < n; ++k) out[k] = outs[k].data();
    if (n <= 8)
        saw_lanes_avx512<1>(t, dt, out, n, frames);
    else
        saw_lanes_avx512<2>(t, dt, out, n, frames);
    for (std::size_t k = 0; k < n; ++k) static_cast<Saw*>(ugens[k])->phase_ = t[k];
    return true;
}

std::unique_ptr<UGen> Pulse::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Pulse>();
}

void Pulse::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const Lane freq = lane(inputs, 0, out.size(), kDefaultFreq);
    const Lane width = lane(inputs, 1, out.size(), kDefaultWidth);
    const auto rate = static_cast<double>(ctx.rate);
    if (freq.single() && width.single() && kAvx2) {
        phase_ = pulse_held(phase_, cycles_per_frame(freq[0], rate), clamp_width(width[0]), out.data(),
                            out.size());
        return;
    }
    // As Saw's: the phases of a run first, the corrections only where the
    // phase or its offset by the width lies outside the edge window.
    double ph[kRunFrames];
    double dt[kRunFrames];
    double t = phase_;
    for (std::size_t base = 0; base < out.size(); base += kRunFrames) {
        const std::size_t m = std::min(kRunFrames, out.size() - base);
        t = frame_phases(t, from(freq, base), rate, ph, dt, m);
        if (freq.single()) std::fill_n(dt, m, cycles_per_frame(freq[0], rate));
        for (std::size_t i = 0; i < m; ++i) {
            const double p = ph[i];
            const double w = clamp_width(width[base + i]);
            double u = p - w;
            if (u < 0.0) u += 1.0;
            const double adt = std::fabs(dt[i]);
            const BlepWindow win = blep_window(adt);
            const bool edge = p < win.lo || p > win.hi || u < win.lo || u > win.hi;
            out[base + i] = edge ? static_cast<float>(pulse_frame(p, w, adt)) : (p < w ? 1.0f : -1.0f);
        }
    }
    phase_ = t;
}

// ---- phase::Lf ---------------------------------------------------------------------

std::unique_ptr<UGen> Lf::build_saw(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Lf>(Mode::Saw);
}
std::unique_ptr<UGen> Lf::build_pulse(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Lf>(Mode::Pulse);
}
std::unique_ptr<UGen> Lf::build_tri(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Lf>(Mode::Tri);
}
std::unique_ptr<UGen> Lf::build_var_saw(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Lf>(Mode::VarSaw);
}

namespace {

// The shape of one LF mode at phase t (in [0, 1]).
template <Lf::Mode M>
inline double lf_shape(double t, float width) noexcept {
    if constexpr (M == Lf::Mode::Saw) {
        // frac(t + 0.5) without floor: t + 0.5 lies in [0.5, 1.5].
        const double y = t + 0.5;
        const double f = y < 1.0 ? y : y - 1.0;
        return 2.0 * f - 1.0;
    } else if constexpr (M == Lf::Mode::Pulse) {
        return t < static_cast<double>(width) ? 1.0 : 0.0;  // width unclamped
    } else if constexpr (M == Lf::Mode::Tri) {
        const double u = 4.0 * t;
        if (u < 1.0) return u;
        if (u < 3.0) return 2.0 - u;
        return u - 4.0;
    } else {
        const double w = std::clamp(static_cast<double>(width), 0.0001, 0.9999);
        if (t < w) return 2.0 * t / w - 1.0;
        return 1.0 - 2.0 * (t - w) / (1.0 - w);
    }
}

// lf_shape of four frames, operation for operation, the branches as
// selects (w: the frames' widths, widened).
template <Lf::Mode M>
__attribute__((target("avx2"), always_inline)) inline V4d lf_shape4(V4d t, V4d w) noexcept {
    if constexpr (M == Lf::Mode::Saw) {
        const V4d y = t + 0.5;
        const V4d f = y < 1.0 ? y : y - 1.0;
        return 2.0 * f - 1.0;
    } else if constexpr (M == Lf::Mode::Pulse) {
        return t < w ? V4d{} + 1.0 : V4d{};
    } else if constexpr (M == Lf::Mode::Tri) {
        const V4d u = 4.0 * t;
        return u < 1.0 ? u : (u < 3.0 ? 2.0 - u : u - 4.0);
    } else {
        // std::clamp's comparisons, a NaN width passing through as it does.
        const V4d lo = V4d{} + 0.0001, hi = V4d{} + 0.9999;
        const V4d c = w < lo ? lo : (hi < w ? hi : w);
        return t < c ? 2.0 * t / c - 1.0 : 1.0 - 2.0 * (t - c) / (1.0 - c);
    }
}

// The shapes of n frames from their phases, four frames at a time: no
// frame depends on another.
template <Lf::Mode M>
__attribute__((target("avx2"))) void lf_shapes_avx2(const double* ph, Lane width, float* out,
                                                    std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        V4d t;
        __builtin_memcpy(&t, ph + i, sizeof t);
        V4d w;
        if (width.single()) {
            w = V4d{} + static_cast<double>(width[0]);
        } else {
            V4f wf;
            __builtin_memcpy(&wf, width.p + i, sizeof wf);
            w = __builtin_convertvector(wf, V4d);
        }
        const V4f f = __builtin_convertvector(lf_shape4<M>(t, w), V4f);
        __builtin_memcpy(out + i, &f, sizeof f);
    }
    for (; i < n; ++i) out[i] = static_cast<float>(lf_shape<M>(ph[i], width[i]));
}

// The same, a frame at a time.
template <Lf::Mode M>
void lf_shapes(const double* ph, Lane width, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(lf_shape<M>(ph[i], width[i]));
}

// The phases of each run of frames first (frame_phases), then their shapes.
template <Lf::Mode M>
void lf_run(double& phase, Lane freq, Lane width, double rate, Output out) noexcept {
    double ph[kRunFrames];
    double dt[kRunFrames];
    double t = phase;
    for (std::size_t base = 0; base < out.size(); base += kRunFrames) {
        const std::size_t m = std::min(kRunFrames, out.size() - base);
        t = frame_phases(t, from(freq, base), rate, ph, dt, m);
        if (kAvx2)
            lf_shapes_avx2<M>(ph, from(width, base), out.data() + base, m);
        else
            lf_shapes<M>(ph, from(width, base), out.data() + base, m);
    }
    phase = t;
}

}  // namespace

void Lf::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!started_) {
        // Only the first value of iphase counts, on the first call only. A
        // non-finite iphase has no phase to give; it starts at 0.
        const double ip = lane(inputs, 1, 1, kDefaultIphase)[0];
        phase_ = std::isfinite(ip) ? ip - std::floor(ip) : 0.0;
        started_ = true;
    }
    const Lane freq = lane(inputs, 0, out.size(), kDefaultFreq);
    // LFSaw and LFTri declare no width; the missing input reads 0.5, unused.
    const Lane width = lane(inputs, 2, out.size(), kDefaultWidth);
    const auto rate = static_cast<double>(ctx.rate);
    switch (mode_) {
        case Mode::Saw:
            lf_run<Mode::Saw>(phase_, freq, width, rate, out);
            break;
        case Mode::Pulse:
            lf_run<Mode::Pulse>(phase_, freq, width, rate, out);
            break;
        case Mode::Tri:
            lf_run<Mode::Tri>(phase_, freq, width, rate, out);
            break;
        case Mode::VarSaw:
            lf_run<Mode::VarSaw>(phase_, freq, width, rate, out);
            break;
    }
}

// ---- phase::Phasor -----------------------------------------------------------------

std::unique_ptr<UGen> Phasor::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Phasor>();
}

void Phasor::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const Lane trig = lane(inputs, 0, out.size(), kZero);
    const Lane rate = lane(inputs, 1, out.size(), kOne);
    const Lane start = lane(inputs, 2, out.size(), kZero);
    const Lane end = lane(inputs, 3, out.size(), kOne);
    const Lane reset_pos = lane(inputs, 4, out.size(), kZero);
    if (!started_) {
        position_ = start[0];
        started_ = true;
    }
    double pos = position_;
    float prev = previous_trig_;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float tr = trig[i];
        if (tr > 0.0f && prev <= 0.0f) pos = reset_pos[i];
        prev = tr;
        out[i] = static_cast<float>(pos);
        // `rate` is an increment per output frame, not a frequency.
        pos += static_cast<double>(rate[i]);
        const double s = start[i];
        const double e = end[i];
        const double d = e - s;
        if (d > 0.0 && !(pos >= s && pos < e)) pos -= std::floor((pos - s) / d) * d;
    }
    position_ = pos;
    previous_trig_ = prev;
}

}  // namespace phase

}  // namespace tarnweave::dsp

// ---- noise::WhiteNoise, in lanes ---------------------------------------------------

namespace tarnweave::dsp::noise {

namespace {

// G vectors of eight generators, eight frames at a time: each lane takes the
// xorshift step of NoiseRng::next_u64 and next_signed's float of its low 32
// bits (the same conversion and power-of-two scaling), and the tile of
// floats lands transposed in each generator's output (out[k], k < lanes).
template <std::size_t G>
__attribute__((target("avx512f,avx512vl"))) void white_lanes_avx512(std::uint64_t* state, float* const* out,
                                                                    std::size_t lanes,
                                                                    std::size_t n) noexcept {
    using V8u = std::uint64_t __attribute__((vector_size(64)));
    V8u s[G];
    for (std::size_t g = 0; g < G; ++g) __builtin_memcpy(&s[g], state + 8 * g, sizeof s[g]);
    const __m256 scale = _mm256_set1_ps(0x1p-31f);
    for (std::size_t base = 0; base < n; base += 8) {
        const std::size_t m = std::min<std::size_t>(8, n - base);
        __m256 y[G][8];
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t g = 0; g < G; ++g) {
                s[g] ^= s[g] << 13;
                s[g] ^= s[g] >> 17;
                s[g] ^= s[g] << 5;
                const __m256i low = _mm512_maskz_cvtepi64_epi32(0xFF, reinterpret_cast<__m512i>(s[g]));
                y[g][j] = _mm256_mul_ps(_mm256_cvtepi32_ps(low), scale);
            }
        }
        store_rows<G>(y, m, out, base, lanes);
    }
    for (std::size_t g = 0; g < G; ++g) __builtin_memcpy(state + 8 * g, &s[g], sizeof s[g]);
}

}  // namespace

bool WhiteNoise::process_batch(UGen* const* ugens, const Inputs*, const Output* outs, std::size_t n,
                               const ProcessCtx&) noexcept {
    constexpr std::size_t kLanes = 16;
    if (!kLanesAvx512 || n > kLanes) return false;
    // Unused lanes step a state of 1 and write nowhere.
    std::uint64_t state[kLanes];
    float* out[kLanes] = {};
    for (std::size_t k = 0; k < kLanes; ++k) state[k] = 1;
    for (std::size_t k = 0; k < n; ++k) {
        state[k] = static_cast<WhiteNoise*>(ugens[k])->rng_.state();
        out[k] = outs[k].data();
    }
    const std::size_t frames = outs[0].size();
    if (n <= 8)
        white_lanes_avx512<1>(state, out, n, frames);
    else
        white_lanes_avx512<2>(state, out, n, frames);
    // A state is never 0 (xorshift keeps a non-zero state non-zero), so the
    // generator takes it as it is.
    for (std::size_t k = 0; k < n; ++k) static_cast<WhiteNoise*>(ugens[k])->rng_ = NoiseRng(state[k]);
    return true;
}

}  // namespace tarnweave::dsp::noise

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::osc {

using namespace rows;

namespace {
constexpr InputDescriptor kSine[] = {{"freq", 440.0f}};
constexpr InputDescriptor kImpulse[] = {{"freq", 1.0f}};
constexpr InputDescriptor kSaw[] = {{"freq", 440.0f}};
constexpr InputDescriptor kPulse[] = {{"freq", 440.0f}, {"width", 0.5f}};
constexpr InputDescriptor kLfSaw[] = {{"freq", 440.0f}, {"iphase", 0.0f}};
constexpr InputDescriptor kLfPulse[] = {{"freq", 440.0f}, {"iphase", 0.0f}, {"width", 0.5f}};
constexpr InputDescriptor kLfTri[] = {{"freq", 440.0f}, {"iphase", 0.0f}};
constexpr InputDescriptor kVarSaw[] = {{"freq", 440.0f}, {"iphase", 0.0f}, {"width", 0.5f}};
constexpr InputDescriptor kPhasor[] = {
    {"trig", 0.0f}, {"rate", 1.0f}, {"start", 0.0f}, {"end", 1.0f}, {"reset_pos", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 10> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(1),
     .name = "Sine",
     .inputs = kSine,
     .rates = kKrAr,
     .build = &dsp::sine::Sine::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::sine::Sine::process_batch},
    {.arity = exact(1),
     .name = "Impulse",
     .inputs = kImpulse,
     .rates = kKrAr,
     .build = &dsp::impulse::Impulse::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::impulse::Impulse::process_batch},
    {.arity = exact(0),
     .name = "WhiteNoise",
     .inputs = {},
     .rates = kKrAr,
     .build = &dsp::noise::WhiteNoise::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::noise::WhiteNoise::process_batch},
    {.arity = exact(1),
     .name = "Saw",
     .inputs = kSaw,
     .rates = kKrAr,
     .build = &dsp::phase::Saw::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::phase::Saw::process_batch},
    {.arity = exact(2),
     .name = "Pulse",
     .inputs = kPulse,
     .rates = kKrAr,
     .build = &dsp::phase::Pulse::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "LFSaw",
     .inputs = kLfSaw,
     .rates = kKrAr,
     .build = &dsp::phase::Lf::build_saw,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "LFPulse",
     .inputs = kLfPulse,
     .rates = kKrAr,
     .build = &dsp::phase::Lf::build_pulse,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "LFTri",
     .inputs = kLfTri,
     .rates = kKrAr,
     .build = &dsp::phase::Lf::build_tri,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "VarSaw",
     .inputs = kVarSaw,
     .rates = kKrAr,
     .build = &dsp::phase::Lf::build_var_saw,
     .default_rate = UGenRate::Ar},
    {.arity = exact(5),
     .name = "Phasor",
     .inputs = kPhasor,
     .rates = kKrAr,
     .build = &dsp::phase::Phasor::build,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::osc
