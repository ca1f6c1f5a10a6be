// The panning and selection family: two-channel panners and crossfaders,
// rotations and mid/side, the multichannel azimuth panner (PanAz), and input
// selection (Select, SelectX). Every multichannel UGen here renders one
// channel, chosen by its `chan` input.
//
// Every gain comes from one curve, the quarter-sine polynomial S (see
// pan.hpp): equal-power panning uses S(1 - c) and S(c) for a position c in
// [0, 1]; rotation builds sin and cos of a quarter-turn remainder from S(r)
// and S(1 - r); PanAz shapes its speaker window with S; SelectX cross-fades
// with it. The polynomial is exact at both ends (S(0) = 0, S(1) = 1), so hard
// left/right and whole quarter turns give the inputs bit for bit.
//
// Coefficients are computed once per call when the inputs that drive them are
// single values (constants, controls, kr sources); only audio-rate control
// inputs pay a polynomial per frame. No type here has state or allocates.
#include "src/dsp/pan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu.hpp"
#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp::pan {

namespace {

constexpr double kC0 = 1.5707963267948966;
constexpr double kC1 = -0.6459640975062462;
constexpr double kC2 = 0.07969262624616702;
constexpr double kC3 = -0.004681754135318687;
constexpr double kC4 = 0.0001568986005012797;

constexpr double kInvSqrt2 = 0.7071067811865476;

// Clamps written as comparisons so that NaN passes through untouched: a NaN
// position must give a NaN gain, never a silently clamped one.
inline double raise_to(double x, double lo) noexcept {
    return x < lo ? lo : x;
}
inline double lower_to(double x, double hi) noexcept {
    return x > hi ? hi : x;
}

inline double widen(InputSlice in, std::size_t k) noexcept {
    return static_cast<double>(at(in, k));
}

// The chan input of the two-channel UGens, read once per call: 0.5 and above
// is the second channel; anything else, NaN included, the first.
inline bool second_channel(InputSlice chan) noexcept {
    return chan[0] >= 0.5f;
}

void fill_zero(Output out) noexcept {
    std::fill(out.begin(), out.end(), 0.0f);
}

// ---- Pan -------------------------------------------------------------------------

struct Gains {
    double g0;
    double g1;
};

Gains pan_gains(double pos, bool equal_power) noexcept {
    double c = pos * 0.5 + 0.5;
    c = lower_to(raise_to(c, 0.0), 1.0);
    const double g0 = 1.0 - c;
    if (!equal_power) return {g0, c};
    return {quarter_sine(g0), quarter_sine(c)};
}

// One gain of pan_gains' pair: g1 for the second channel, g0 for the first.
double channel_gain(double pos, bool equal_power, bool second) noexcept {
    double c = pos * 0.5 + 0.5;
    c = lower_to(raise_to(c, 0.0), 1.0);
    const double g = second ? c : 1.0 - c;
    return equal_power ? quarter_sine(g) : g;
}

// out[k] = (gain * signal[k]) * level over a run, four frames per step: the
// same two products per frame, rounded to float once, as the per-frame loop.
// A baseline form and an AVX2 one (picked once at load time), where the four
// frames are converted and multiplied as one vector.
using V4f = float __attribute__((vector_size(16)));
using V4d = double __attribute__((vector_size(32)));

void scale_tail(const float* signal, float* out, std::size_t k, std::size_t n, double gain,
                double level) noexcept {
    for (; k < n; ++k) out[k] = static_cast<float>((gain * static_cast<double>(signal[k])) * level);
}

void scale_base(const float* signal, float* out, std::size_t n, double gain, double level) noexcept {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        V4f x;
        std::memcpy(&x, signal + k, sizeof x);
        const V4d y = (gain * __builtin_convertvector(x, V4d)) * level;
        const V4f f = __builtin_convertvector(y, V4f);
        std::memcpy(out + k, &f, sizeof f);
    }
    scale_tail(signal, out, k, n, gain, level);
}

__attribute__((target("avx2"))) void scale_avx2(const float* signal, float* out, std::size_t n, double gain,
                                                double level) noexcept {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        V4f x;
        std::memcpy(&x, signal + k, sizeof x);
        const V4d y = (gain * _mm256_cvtps_pd(x)) * level;
        const V4f f = _mm256_cvtpd_ps(y);
        std::memcpy(out + k, &f, sizeof f);
    }
    scale_tail(signal, out, k, n, gain, level);
}

#if defined(__x86_64__)
// Sixteen frames a step, then eight, the rest as the baseline does them.
// (The zero-masked conversions and insert with a full mask compile to the
// plain instructions; the plain intrinsics trip a false uninitialised
// warning in GCC 12.) A level of
// exactly 1 leaves every product as it is (x * 1 is x for every double, NaN
// and signed zeros included), so that multiplication is left out.
template <bool UnitLevel>
__attribute__((target("avx512f"))) void scale_avx512(const float* signal, float* out, std::size_t n,
                                                     double gain, double level) noexcept {
    const __m512d g = _mm512_set1_pd(gain);
    const __m512d l = _mm512_set1_pd(level);
    std::size_t k = 0;
    // Sixteen frames a step are stored as one 512-bit vector: half the stores.
    for (; k + 16 <= n; k += 16) {
        __m512d y0 = _mm512_mul_pd(g, _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(signal + k)));
        __m512d y1 = _mm512_mul_pd(g, _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(signal + k + 8)));
        if constexpr (!UnitLevel) {
            y0 = _mm512_mul_pd(y0, l);
            y1 = _mm512_mul_pd(y1, l);
        }
        const __m256d f0 = _mm256_castps_pd(_mm512_maskz_cvtpd_ps(0xFF, y0));
        const __m256d f1 = _mm256_castps_pd(_mm512_maskz_cvtpd_ps(0xFF, y1));
        _mm512_storeu_ps(out + k,
                         _mm512_castpd_ps(_mm512_maskz_insertf64x4(
                             0xFF, _mm512_maskz_insertf64x4(0xFF, _mm512_setzero_pd(), f0, 0), f1, 1)));
    }
    for (; k + 8 <= n; k += 8) {
        __m512d y = _mm512_mul_pd(g, _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(signal + k)));
        if constexpr (!UnitLevel) y = _mm512_mul_pd(y, l);
        _mm256_storeu_ps(out + k, _mm512_maskz_cvtpd_ps(0xFF, y));
    }
    scale_tail(signal, out, k, n, gain, level);
}
#endif

using ScaleFn = void (*)(const float*, float*, std::size_t, double, double) noexcept;

// The scale kernels for a level other than 1 ([0]) and for a level of
// exactly 1 ([1]), decided before main runs, so the audio thread never
// initialises them.
struct ScaleKernels {
    ScaleFn by_level[2];
};

const ScaleKernels kScale = [] {
#if defined(__x86_64__)
    if (cpu::avx512f()) return ScaleKernels{{&scale_avx512<false>, &scale_avx512<true>}};
    if (cpu::avx2()) return ScaleKernels{{&scale_avx2, &scale_avx2}};
#endif
    return ScaleKernels{{&scale_base, &scale_base}};
}();

void scale_run(const float* signal, float* out, std::size_t n, double gain, double level) noexcept {
    kScale.by_level[level == 1.0](signal, out, n, gain, level);
}

// ---- Rotate ----------------------------------------------------------------------

struct Pair {
    double f0;
    double f1;
};

// (sin phi, cos phi) for phi = pi * pos, built from the quarter-turn count k
// and the remainder r of 2*pos so that quarter turns are exact.
Pair rotation_pair(double pos) noexcept {
    double g = std::fmod(pos * 2.0, 4.0);  // sign of the dividend
    if (g < 0.0) g += 4.0;
    // A tiny negative remainder rounds to exactly 4 once 4 is added; that is a
    // whole turn (k = 0), not a fourth quarter with r = 0, which would give
    // (-1, 0), a quarter turn off.
    if (g >= 4.0) g = 0.0;
    const std::uint32_t k = g > 0.0 ? static_cast<std::uint32_t>(g) : 0u;  // NaN gives 0
    const double r = g - static_cast<double>(k);
    const double s = quarter_sine(r);
    const double t = quarter_sine(1.0 - r);
    switch (k) {
        case 0:
            return {s, t};
        case 1:
            return {t, -s};
        case 2:
            return {-s, -t};
        default:
            return {-t, s};
    }
}

Pair channel_pair(Rotate::Mode mode, double param, bool second) noexcept {
    switch (mode) {
        case Rotate::Mode::Rotate2: {
            const Pair p = rotation_pair(param);
            return second ? Pair{p.f1, -p.f0} : p;
        }
        case Rotate::Mode::MidSide:
            return {second ? -kInvSqrt2 : kInvSqrt2, kInvSqrt2};
        case Rotate::Mode::StereoWidth: {
            const double h0 = (1.0 - param) * 0.5;
            const double h1 = (1.0 + param) * 0.5;
            return second ? Pair{h1, h0} : Pair{h0, h1};
        }
    }
    return {0.0, 0.0};
}

// ---- PanAz -----------------------------------------------------------------------

// Gain of speaker `ch` of `n` (both already raised to their floors).
double azimuth_gain(double pos, double width, double orientation, double n, double ch) noexcept {
    const double w = width >= 1e-6 ? width : 1e-6;  // NaN gives the floor
    const double inv_w = 1.0 / w;
    double m = (w * 0.5 + pos * 0.5 * n + orientation - ch) * inv_w;
    const double span = n * inv_w;
    m = m - std::floor(m / span) * span;
    if (m >= 1.0) return 0.0;
    const double o = (m > 0.5 ? 1.0 - m : m) * 2.0;
    return quarter_sine(o);
}

// ---- Select ----------------------------------------------------------------------

// Truncation toward zero with saturation; NaN gives 0.
std::int64_t to_i64(double x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Truncation to an unsigned index with saturation; NaN and negatives give 0.
std::size_t to_index(double x) noexcept {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

// ---- runs with audio-rate controls ----------------------------------------------
//
// A control that changes every frame makes each frame compute its own gains.
// The loops below do that over whole runs of at most kChunk frames with every
// input laid out as one value per frame (a held input is copied out first), so
// no frame branches on an input's shape and the compiler can put frames in
// vector lanes: each frame's operations stay what they are, in their order.
// Every loop is built twice, for the baseline instruction set and for AVX2
// (picked once at load time), where floor is one instruction and the lanes
// are twice as wide.

constexpr std::size_t kChunk = 64;

[[gnu::always_inline]] inline double curve(double x) noexcept {
    const double h = x * x;
    return x * ((((kC4 * h + kC3) * h + kC2) * h + kC1) * h + kC0);
}

// The values of `in` over frames [k, k + m): its own when it has one per
// frame, else its one value copied into `scratch`.
const float* dense(InputSlice in, std::size_t k, std::size_t m, float* scratch) noexcept {
    if (in.size() != 1) return in.data() + k;
    std::fill(scratch, scratch + m, in[0]);
    return scratch;
}

// Four frames as one vector of doubles, for the bodies whose clamps the
// compiler will not turn into lane selects by itself; the same steps take
// plain doubles for the last frames of a run. Vectors move only through
// references (by value, 32-byte vectors without AVX would change the calling
// convention).
using V4dv = double __attribute__((vector_size(32)));
using V4fv = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline void load4(const float* p, V4dv& v) noexcept {
    V4fv x;
    std::memcpy(&x, p, sizeof x);
    v = __builtin_convertvector(x, V4dv);
}

[[gnu::always_inline]] inline void store4(float* p, const V4dv& y) noexcept {
    const V4fv f = __builtin_convertvector(y, V4fv);
    std::memcpy(p, &f, sizeof f);
}

// raise_to and lower_to lane by lane (a NaN lane compares false and stays).
[[gnu::always_inline]] inline void clamp01(double& c) noexcept {
    c = lower_to(raise_to(c, 0.0), 1.0);
}
[[gnu::always_inline]] inline void clamp01(V4dv& c) noexcept {
    const V4dv zero = V4dv{} + 0.0;
    const V4dv one = V4dv{} + 1.0;
    c = c < zero ? zero : c;
    c = c > one ? one : c;
}

template <class T>
[[gnu::always_inline]] inline void apply_curve(T& x) noexcept {
    const T h = x * x;
    x = x * ((((kC4 * h + kC3) * h + kC2) * h + kC1) * h + kC0);
}

// One step of pan_body over T = V4dv (four frames) or double (one).
template <bool EqualPower, bool Second, class T>
[[gnu::always_inline]] inline void pan_step(const T& p, const T& s, const T& l, T& out) noexcept {
    T c = p * 0.5 + 0.5;
    clamp01(c);
    T g = Second ? c : 1.0 - c;
    if constexpr (EqualPower) apply_curve(g);
    out = (g * s) * l;
}

// Pan2, LinPan2 and Balance2 with a position per frame: channel_gain, then
// (gain * signal) * level.
template <bool EqualPower, bool Second>
[[gnu::always_inline]] inline void pan_body(const float* pos, const float* sig, const float* lev, float* out,
                                            std::size_t n) noexcept {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        V4dv p, s, l, o;
        load4(pos + k, p);
        load4(sig + k, s);
        load4(lev + k, l);
        pan_step<EqualPower, Second>(p, s, l, o);
        store4(out + k, o);
    }
    for (; k < n; ++k) {
        double o;
        pan_step<EqualPower, Second>(static_cast<double>(pos[k]), static_cast<double>(sig[k]),
                                     static_cast<double>(lev[k]), o);
        out[k] = static_cast<float>(o);
    }
}

// A held gain over a signal and level of which at least one changes.
[[gnu::always_inline]] inline void gain_body(double g, const float* sig, const float* lev, float* out,
                                             std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<float>((g * static_cast<double>(sig[k])) * static_cast<double>(lev[k]));
}

// One step of xfade_body: pan_gains, then (g1 * b + g0 * a) * level.
template <bool EqualPower, class T>
[[gnu::always_inline]] inline void xfade_step(const T& p, const T& a, const T& b, const T& l, T& out) noexcept {
    T c = p * 0.5 + 0.5;
    clamp01(c);
    T g0 = 1.0 - c;
    T g1 = c;
    if constexpr (EqualPower) {
        apply_curve(g0);
        apply_curve(g1);
    }
    out = (g1 * b + g0 * a) * l;
}

// The cross-fades with a position per frame.
template <bool EqualPower>
[[gnu::always_inline]] inline void xfade_body(const float* pos, const float* a, const float* b,
                                              const float* lev, float* out, std::size_t n) noexcept {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        V4dv p, x, y, l, o;
        load4(pos + k, p);
        load4(a + k, x);
        load4(b + k, y);
        load4(lev + k, l);
        xfade_step<EqualPower>(p, x, y, l, o);
        store4(out + k, o);
    }
    for (; k < n; ++k) {
        double o;
        xfade_step<EqualPower>(static_cast<double>(pos[k]), static_cast<double>(a[k]), static_cast<double>(b[k]),
                               static_cast<double>(lev[k]), o);
        out[k] = static_cast<float>(o);
    }
}

[[gnu::always_inline]] inline void xfade_held_body(double g0, double g1, const float* a, const float* b,
                                                   const float* lev, float* out, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<float>((g1 * static_cast<double>(b[k]) + g0 * static_cast<double>(a[k])) *
                                    static_cast<double>(lev[k]));
}

// A held pair of the rotations: p * f1 + q * f0.
[[gnu::always_inline]] inline void pair_body(double f0, double f1, const float* p, const float* q, float* out,
                                             std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<float>(static_cast<double>(p[k]) * f1 + static_cast<double>(q[k]) * f0);
}

// StereoWidth with a width per frame (channel_pair's halves).
template <bool Second>
[[gnu::always_inline]] inline void width_body(const float* width, const float* p, const float* q, float* out,
                                              std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        const double w = width[k];
        const double h0 = (1.0 - w) * 0.5;
        const double h1 = (1.0 + w) * 0.5;
        const double f0 = Second ? h1 : h0;
        const double f1 = Second ? h0 : h1;
        out[k] = static_cast<float>(static_cast<double>(p[k]) * f1 + static_cast<double>(q[k]) * f0);
    }
}

// Rotate2 with a position per frame: rotation_pair and channel_pair, then
// p * f1 + q * f0. The remainder fmod(y, 4) is taken as y − 4·trunc(y/4),
// which is exact (the scalings by 4 are exact and the remainder is
// representable); a zero remainder takes the sign of y as fmod's does, and a
// NaN or infinite y gives the NaN fmod gives. With trunc one instruction in
// the AVX2 build, no frame calls into the library.
template <bool Second>
[[gnu::always_inline]] inline void rotate_body(const float* pos, const float* p, const float* q, float* out,
                                               std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        const double y = static_cast<double>(pos[k]) * 2.0;
        double g = y - 4.0 * std::trunc(y * 0.25);
        if (g == 0.0) g = std::copysign(0.0, y);
        if (g < 0.0) g += 4.0;
        if (g >= 4.0) g = 0.0;
        const std::uint32_t quarter = g > 0.0 ? static_cast<std::uint32_t>(g) : 0u;
        const double r = g - static_cast<double>(quarter);
        const double sn = curve(r);
        const double cs = curve(1.0 - r);
        double f0;
        double f1;
        switch (quarter) {
            case 0:
                f0 = sn, f1 = cs;
                break;
            case 1:
                f0 = cs, f1 = -sn;
                break;
            case 2:
                f0 = -sn, f1 = -cs;
                break;
            default:
                f0 = -cs, f1 = sn;
                break;
        }
        if constexpr (Second) {
            const double t = f0;
            f0 = f1;
            f1 = -t;
        }
        out[k] = static_cast<float>(static_cast<double>(p[k]) * f1 + static_cast<double>(q[k]) * f0);
    }
}

// PanAz with a position, width or orientation per frame: azimuth_gain, then
// (gain * signal) * level.
[[gnu::always_inline]] inline void azimuth_body(const float* pos, const float* width, const float* orient,
                                                double n_speakers, double ch, const float* sig, const float* lev,
                                                float* out, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        const double wd = width[k];
        const double w = wd >= 1e-6 ? wd : 1e-6;
        const double inv_w = 1.0 / w;
        double m = (w * 0.5 + static_cast<double>(pos[k]) * 0.5 * n_speakers + static_cast<double>(orient[k]) - ch) *
                   inv_w;
        const double span = n_speakers * inv_w;
        m = m - std::floor(m / span) * span;
        const double o = (m > 0.5 ? 1.0 - m : m) * 2.0;
        const double g = m >= 1.0 ? 0.0 : curve(o);
        out[k] = static_cast<float>((g * static_cast<double>(sig[k])) * static_cast<double>(lev[k]));
    }
}

// SelectX's blend of two sources at held weights.
[[gnu::always_inline]] inline void blend_body(double w1, double w0, const float* s1, const float* s0, float* out,
                                              std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<float>(static_cast<double>(s1[k]) * w1 + static_cast<double>(s0[k]) * w0);
}

// Each kernel in its two builds, and the table of the ones this processor runs.
#define TW_PAN_KERNELS(X)                                                                                \
    X(pan_ep0, (const float* a, const float* b, const float* c, float* o, std::size_t n),               \
      (pan_body<true, false>(a, b, c, o, n)))                                                            \
    X(pan_ep1, (const float* a, const float* b, const float* c, float* o, std::size_t n),               \
      (pan_body<true, true>(a, b, c, o, n)))                                                             \
    X(pan_lin0, (const float* a, const float* b, const float* c, float* o, std::size_t n),              \
      (pan_body<false, false>(a, b, c, o, n)))                                                           \
    X(pan_lin1, (const float* a, const float* b, const float* c, float* o, std::size_t n),              \
      (pan_body<false, true>(a, b, c, o, n)))                                                            \
    X(gain, (double g, const float* a, const float* b, float* o, std::size_t n), (gain_body(g, a, b, o, n))) \
    X(xfade_ep, (const float* p, const float* a, const float* b, const float* l, float* o, std::size_t n), \
      (xfade_body<true>(p, a, b, l, o, n)))                                                              \
    X(xfade_lin, (const float* p, const float* a, const float* b, const float* l, float* o, std::size_t n), \
      (xfade_body<false>(p, a, b, l, o, n)))                                                             \
    X(xfade_held, (double g0, double g1, const float* a, const float* b, const float* l, float* o, std::size_t n), \
      (xfade_held_body(g0, g1, a, b, l, o, n)))                                                          \
    X(pair, (double f0, double f1, const float* p, const float* q, float* o, std::size_t n),             \
      (pair_body(f0, f1, p, q, o, n)))                                                                   \
    X(rotate0, (const float* r, const float* p, const float* q, float* o, std::size_t n),               \
      (rotate_body<false>(r, p, q, o, n)))                                                               \
    X(rotate1, (const float* r, const float* p, const float* q, float* o, std::size_t n),               \
      (rotate_body<true>(r, p, q, o, n)))                                                                \
    X(width0, (const float* w, const float* p, const float* q, float* o, std::size_t n),                \
      (width_body<false>(w, p, q, o, n)))                                                                \
    X(width1, (const float* w, const float* p, const float* q, float* o, std::size_t n),                \
      (width_body<true>(w, p, q, o, n)))                                                                 \
    X(azimuth,                                                                                           \
      (const float* p, const float* w, const float* r, double ns, double ch, const float* s, const float* l, \
       float* o, std::size_t n),                                                                         \
      (azimuth_body(p, w, r, ns, ch, s, l, o, n)))                                                       \
    X(blend, (double w1, double w0, const float* a, const float* b, float* o, std::size_t n),           \
      (blend_body(w1, w0, a, b, o, n)))

#define TW_PAN_BASE(name, params, call) \
    void name##_base params noexcept { call; }
#define TW_PAN_AVX2(name, params, call) \
    __attribute__((target("avx2"))) void name##_avx2 params noexcept { call; }
#define TW_PAN_MEMBER(name, params, call) void(*name) params noexcept;
#define TW_PAN_PICK_BASE(name, params, call) &name##_base,
#define TW_PAN_PICK_AVX2(name, params, call) &name##_avx2,

TW_PAN_KERNELS(TW_PAN_BASE)
#if defined(__x86_64__)
TW_PAN_KERNELS(TW_PAN_AVX2)
#endif

struct RunKernels {
    TW_PAN_KERNELS(TW_PAN_MEMBER)
};

const RunKernels kRuns = [] {
#if defined(__x86_64__)
    if (cpu::avx2()) return RunKernels{TW_PAN_KERNELS(TW_PAN_PICK_AVX2)};
#endif
    return RunKernels{TW_PAN_KERNELS(TW_PAN_PICK_BASE)};
}();

#undef TW_PAN_PICK_AVX2
#undef TW_PAN_PICK_BASE
#undef TW_PAN_MEMBER
#undef TW_PAN_AVX2
#undef TW_PAN_BASE
#undef TW_PAN_KERNELS

}  // namespace

double quarter_sine(double x) noexcept {
    return curve(x);
}

inline double Pan::held_gain(float pos, bool equal_power, bool second) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(pos);
    const std::uint8_t key = second ? 2 : 1;
    if (gain_key_ != key || gain_pos_bits_ != bits) [[unlikely]] {
        gain_ = channel_gain(pos, equal_power, second);
        gain_pos_bits_ = bits;
        gain_key_ = key;
    }
    return gain_;
}

void Pan::process(const ProcessCtx&, Inputs in, Output out) noexcept {
    // The common case first: a panner whose position and level are held for
    // the call scales its signal by one gain.
    if ((mode_ == Mode::Pan2 || mode_ == Mode::LinPan2) && in.size() >= 4) {
        const InputSlice signal = in[0];
        const InputSlice pos = in[1];
        const InputSlice level = in[2];
        if (pos.size() == 1 && level.size() == 1 && signal.size() >= out.size()) {
            const double gain = held_gain(pos[0], mode_ == Mode::Pan2, second_channel(in[3]));
            return scale_run(signal.data(), out.data(), out.size(), gain, level[0]);
        }
    }
    const bool xfade = mode_ == Mode::XFade2 || mode_ == Mode::LinXFade2;
    const std::size_t needed = mode_ == Mode::Balance2 ? 5 : 4;
    if (in.size() < needed) return fill_zero(out);
    const bool equal_power = mode_ == Mode::Pan2 || mode_ == Mode::Balance2 || mode_ == Mode::XFade2;

    // Input positions: Pan2/LinPan2 signal pos level chan; Balance2 left right
    // pos level chan; the cross-fades a b pan level.
    const bool two_sources = mode_ == Mode::Balance2 || xfade;
    const InputSlice pos = in[two_sources ? 2 : 1];
    const InputSlice level = in[two_sources ? 3 : 2];
    const std::size_t n = out.size();
    const bool fixed = pos.size() == 1;

    float sa[kChunk];
    float sb[kChunk];
    float sl[kChunk];
    float sp[kChunk];
    if (xfade) {
        const Gains g = fixed ? pan_gains(pos[0], equal_power) : Gains{0.0, 0.0};
        for (std::size_t k = 0; k < n; k += kChunk) {
            const std::size_t m = std::min(n - k, kChunk);
            const float* a = dense(in[0], k, m, sa);
            const float* b = dense(in[1], k, m, sb);
            const float* l = dense(level, k, m, sl);
            if (fixed) {
                kRuns.xfade_held(g.g0, g.g1, a, b, l, out.data() + k, m);
            } else {
                (equal_power ? kRuns.xfade_ep : kRuns.xfade_lin)(dense(pos, k, m, sp), a, b, l, out.data() + k, m);
            }
        }
        return;
    }

    // One channel needs only its own gain of the pair.
    const bool second = second_channel(in[mode_ == Mode::Balance2 ? 4 : 3]);
    // Balance2 takes the channel's own input; the panners split one signal.
    const InputSlice signal = (mode_ == Mode::Balance2 && second) ? in[1] : in[0];
    if (fixed) {
        const double gain = held_gain(pos[0], equal_power, second);
        if (level.size() == 1 && signal.size() >= n) {
            // The common case, position and level held for the call: a
            // straight loop over the signal (the same arithmetic per frame).
            scale_run(signal.data(), out.data(), n, gain, widen(level, 0));
            return;
        }
        for (std::size_t k = 0; k < n; k += kChunk) {
            const std::size_t m = std::min(n - k, kChunk);
            kRuns.gain(gain, dense(signal, k, m, sa), dense(level, k, m, sl), out.data() + k, m);
        }
        return;
    }
    const auto run = equal_power ? (second ? kRuns.pan_ep1 : kRuns.pan_ep0) : (second ? kRuns.pan_lin1 : kRuns.pan_lin0);
    for (std::size_t k = 0; k < n; k += kChunk) {
        const std::size_t m = std::min(n - k, kChunk);
        run(dense(pos, k, m, sp), dense(signal, k, m, sa), dense(level, k, m, sl), out.data() + k, m);
    }
}

void Rotate::process(const ProcessCtx&, Inputs in, Output out) noexcept {
    const bool mid_side = mode_ == Mode::MidSide;
    if (in.size() < (mid_side ? 3u : 4u)) return fill_zero(out);
    const InputSlice p = in[0];
    const InputSlice q = in[1];
    const bool second = second_channel(in[mid_side ? 2 : 3]);
    // MidSide has no parameter: its chan input stands in slot 2 and is ignored here.
    const InputSlice param = in[2];
    const std::size_t n = out.size();
    const bool fixed = mid_side || param.size() == 1;
    const Pair f = fixed ? channel_pair(mode_, param[0], second) : Pair{0.0, 0.0};
    float sp[kChunk];
    float sq[kChunk];
    for (std::size_t k = 0; k < n; k += kChunk) {
        const std::size_t m = std::min(n - k, kChunk);
        const float* pp = dense(p, k, m, sp);
        const float* qq = dense(q, k, m, sq);
        if (fixed) {
            kRuns.pair(f.f0, f.f1, pp, qq, out.data() + k, m);
        } else if (mode_ == Mode::Rotate2) {
            (second ? kRuns.rotate1 : kRuns.rotate0)(param.data() + k, pp, qq, out.data() + k, m);
        } else {
            (second ? kRuns.width1 : kRuns.width0)(param.data() + k, pp, qq, out.data() + k, m);
        }
    }
}

void PanAz::process(const ProcessCtx&, Inputs in, Output out) noexcept {
    if (in.size() < 7) return fill_zero(out);
    const InputSlice signal = in[0];
    const InputSlice pos = in[1];
    const InputSlice level = in[2];
    const InputSlice width = in[3];
    const InputSlice orientation = in[4];
    const double numchans = in[5][0];
    const double chan = in[6][0];
    const double n_speakers = numchans >= 1.0 ? numchans : 1.0;  // NaN gives 1
    const double ch = chan >= 0.0 ? chan : 0.0;                  // NaN gives 0

    const std::size_t n = out.size();
    const bool fixed = pos.size() == 1 && width.size() == 1 && orientation.size() == 1;
    const double gain = fixed ? azimuth_gain(pos[0], width[0], orientation[0], n_speakers, ch) : 0.0;
    float ss[kChunk];
    float sl[kChunk];
    float sp[kChunk];
    float sw[kChunk];
    float so[kChunk];
    for (std::size_t k = 0; k < n; k += kChunk) {
        const std::size_t m = std::min(n - k, kChunk);
        const float* s = dense(signal, k, m, ss);
        const float* l = dense(level, k, m, sl);
        if (fixed) {
            kRuns.gain(gain, s, l, out.data() + k, m);
        } else {
            kRuns.azimuth(dense(pos, k, m, sp), dense(width, k, m, sw), dense(orientation, k, m, so), n_speakers, ch,
                          s, l, out.data() + k, m);
        }
    }
}

void Select::process(const ProcessCtx&, Inputs in, Output out) noexcept {
    if (in.size() < 2) return fill_zero(out);
    const InputSlice which = in[0];
    const Inputs sources = in.subspan(1);
    const std::size_t count = sources.size();
    const std::size_t n = out.size();

    if (mode_ == Mode::Select) {
        const auto last = static_cast<std::int64_t>(count - 1);
        if (which.size() == 1) {  // one source for the whole call
            const InputSlice src = sources[static_cast<std::size_t>(std::clamp<std::int64_t>(to_i64(which[0]), 0, last))];
            if (src.size() == 1) return std::fill(out.begin(), out.end(), src[0]);
            std::copy(src.data(), src.data() + n, out.begin());
            return;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::int64_t i = std::clamp<std::int64_t>(to_i64(at(which, k)), 0, last);
            out[k] = at(sources[static_cast<std::size_t>(i)], k);
        }
        return;
    }

    const double top = static_cast<double>(count - 1);
    const std::size_t i0_max = count >= 2 ? count - 2 : 0;
    if (which.size() == 1) {  // the same two sources and weights for the whole call
        const double f = lower_to(raise_to(static_cast<double>(which[0]), 0.0), top);
        const std::size_t i0 = std::min(to_index(std::floor(f)), i0_max);
        double r = ((f - static_cast<double>(i0)) * 2.0 - 1.0) * 0.5 + 0.5;
        r = lower_to(raise_to(r, 0.0), 1.0);
        const std::size_t i1 = std::min(i0 + 1, count - 1);
        float s1[kChunk];
        float s0[kChunk];
        for (std::size_t k = 0; k < n; k += kChunk) {
            const std::size_t m = std::min(n - k, kChunk);
            kRuns.blend(quarter_sine(r), quarter_sine(1.0 - r), dense(sources[i1], k, m, s1),
                        dense(sources[i0], k, m, s0), out.data() + k, m);
        }
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double f = lower_to(raise_to(widen(which, k), 0.0), top);
        // f is at least 0 (or NaN), where truncation is the floor.
        const std::size_t i0 = std::min(to_index(f), i0_max);
        double r = ((f - static_cast<double>(i0)) * 2.0 - 1.0) * 0.5 + 0.5;
        r = lower_to(raise_to(r, 0.0), 1.0);
        const std::size_t i1 = std::min(i0 + 1, count - 1);
        out[k] = static_cast<float>(widen(sources[i1], k) * curve(r) + widen(sources[i0], k) * curve(1.0 - r));
    }
}

}  // namespace tarnweave::dsp::pan

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::pan {

using namespace rows;

namespace {

template <dsp::pan::Pan::Mode M>
std::unique_ptr<UGen> make_pan(const UGenConfig&, BuildCtx&) {
    return std::make_unique<dsp::pan::Pan>(M);
}
template <dsp::pan::Rotate::Mode M>
std::unique_ptr<UGen> make_rotate(const UGenConfig&, BuildCtx&) {
    return std::make_unique<dsp::pan::Rotate>(M);
}
template <dsp::pan::Select::Mode M>
std::unique_ptr<UGen> make_select(const UGenConfig&, BuildCtx&) {
    return std::make_unique<dsp::pan::Select>(M);
}
std::unique_ptr<UGen> make_pan_az(const UGenConfig&, BuildCtx&) {
    return std::make_unique<dsp::pan::PanAz>();
}

using PanMode = dsp::pan::Pan::Mode;
using RotateMode = dsp::pan::Rotate::Mode;
using SelectMode = dsp::pan::Select::Mode;

constexpr InputDescriptor kPan2[] = {{"signal", 0.0f}, {"pos", 0.0f}, {"level", 1.0f}, {"chan", 0.0f}};
constexpr InputDescriptor kLinPan2[] = {{"signal", 0.0f}, {"pos", 0.0f}, {"level", 1.0f}, {"chan", 0.0f}};
constexpr InputDescriptor kBalance2[] = {
    {"left", 0.0f}, {"right", 0.0f}, {"pos", 0.0f}, {"level", 1.0f}, {"chan", 0.0f}};
constexpr InputDescriptor kXFade2[] = {{"a", 0.0f}, {"b", 0.0f}, {"pan", 0.0f}, {"level", 1.0f}};
constexpr InputDescriptor kLinXFade2[] = {{"a", 0.0f}, {"b", 0.0f}, {"pan", 0.0f}, {"level", 1.0f}};
constexpr InputDescriptor kRotate2[] = {{"x", 0.0f}, {"y", 0.0f}, {"pos", 0.0f}, {"chan", 0.0f}};
constexpr InputDescriptor kMidSide[] = {{"a", 0.0f}, {"b", 0.0f}, {"chan", 0.0f}};
constexpr InputDescriptor kStereoWidth[] = {{"left", 0.0f}, {"right", 0.0f}, {"width", 1.0f}, {"chan", 0.0f}};
constexpr InputDescriptor kPanAz[] = {{"signal", 0.0f}, {"pos", 0.0f},         {"level", 1.0f},
                                      {"width", 2.0f},  {"orientation", 0.5f}, {"numchans", 2.0f},
                                      {"chan", 0.0f}};
constexpr InputDescriptor kSelect[] = {{"which", 0.0f}};
constexpr InputDescriptor kSelectX[] = {{"which", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 11> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(4),
     .name = "Pan2",
     .inputs = kPan2,
     .rates = kKrAr,
     .build = &make_pan<PanMode::Pan2>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "LinPan2",
     .inputs = kLinPan2,
     .rates = kKrAr,
     .build = &make_pan<PanMode::LinPan2>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(5),
     .name = "Balance2",
     .inputs = kBalance2,
     .rates = kKrAr,
     .build = &make_pan<PanMode::Balance2>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "XFade2",
     .inputs = kXFade2,
     .rates = kKrAr,
     .build = &make_pan<PanMode::XFade2>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "LinXFade2",
     .inputs = kLinXFade2,
     .rates = kKrAr,
     .build = &make_pan<PanMode::LinXFade2>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "Rotate2",
     .inputs = kRotate2,
     .rates = kKrAr,
     .build = &make_rotate<RotateMode::Rotate2>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "MidSide",
     .inputs = kMidSide,
     .rates = kKrAr,
     .build = &make_rotate<RotateMode::MidSide>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "StereoWidth",
     .inputs = kStereoWidth,
     .rates = kKrAr,
     .build = &make_rotate<RotateMode::StereoWidth>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(7),
     .name = "PanAz",
     .inputs = kPanAz,
     .rates = kKrAr,
     .build = &make_pan_az,
     .default_rate = UGenRate::Ar},
    {.arity = variadic(),
     .name = "Select",
     .inputs = kSelect,
     .rates = kKrAr,
     .build = &make_select<SelectMode::Select>,
     .default_rate = UGenRate::Ar},
    {.arity = variadic(),
     .name = "SelectX",
     .inputs = kSelectX,
     .rates = kKrAr,
     .build = &make_select<SelectMode::SelectX>,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::pan
