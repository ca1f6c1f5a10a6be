// Real FFT by one half-size complex FFT.
//
// A real block of N samples is read as M = N/2 complex values
// z[m] = x[2m] + i x[2m+1]. One M-point complex FFT of z and an O(N) split
// step give the N/2 + 1 bins of the real transform (forward); the inverse
// runs the same steps backwards: an O(N) merge builds the M-point spectrum of
// z from the packed bins, one M-point inverse complex FFT gives z, which is
// the real block. Both directions therefore cost one 128- to 2048-point
// complex FFT.
//
// The complex FFT is an iterative decimation-in-time transform on split
// real/imaginary arrays (so that each butterfly loop runs over four
// contiguous lanes of the vector unit):
//   1. a load pass that reads the input in bit-reversed order and performs
//      the first radix-4 stage (twiddles 1 and -i only) on the fly;
//   2. radix-4 stages for sub-transform sizes 4, 16, 64, 256 while they fit;
//   3. one radix-2 stage when log2(M) is odd.
// The inverse complex transform is the forward one with real and imaginary
// parts exchanged on the way in and out (ifft(z) = swap(fft(swap(z)))), so
// there is one butterfly code path.
//
// Twiddles are the correctly rounded single-precision values of cos and sin
// of 2 pi t / 4096, computed once in double precision with exact quadrant
// symmetry (so values such as cos(pi/2) are exactly 0), stored per stage in
// contiguous arrays for vector loads. Everything is built at program load.
#include "core/fft.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "core/cpu.hpp"
#include "core/lanes.hpp"

namespace tarnweave::fft {
namespace {

using lanes::V4;

constexpr std::size_t kCircle = 4096;           // twiddle resolution: 2 pi / 4096
constexpr std::size_t kMaxHalf = kMaxSize / 2;  // largest complex transform
constexpr unsigned kMaxHalfBits = 11;           // log2(kMaxHalf)

// Radix-4 stages run for sub-transform sizes L = 4, 16, 64, 256 (4L <= 2048);
// each stage has six arrays of L floats: re/im of W^j, W^2j and W^3j with
// W = e^(-2 pi i / 4L). Radix-2 stages run only as the last stage of an odd
// log2(M), for half-sizes 64, 256 and 1024.
constexpr std::size_t kRadix4Floats = 6 * (4 + 16 + 64 + 256);
constexpr std::size_t kRadix2Floats = 2 * (64 + 256 + 1024);
constexpr std::size_t kSplitFloats = 2 * (64 + 128 + 256 + 512 + 1024);

// cos and sin of 2 pi t / kCircle in double precision, exact at multiples of
// pi/2 and symmetric between octants.
void unit_circle(std::size_t t, double& c, double& s) noexcept {
    t %= kCircle;
    const std::size_t quarter = kCircle / 4;
    const std::size_t q = t / quarter;
    const std::size_t r = t % quarter;
    double cr;
    double sr;
    if (r == 0) {
        cr = 1.0;
        sr = 0.0;
    } else if (2 * r <= quarter) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(r) / static_cast<double>(kCircle);
        cr = std::cos(a);
        sr = std::sin(a);
    } else {
        // Angles above pi/4 from their complement, where sin and cos are most accurate.
        const double a =
            2.0 * std::numbers::pi * static_cast<double>(quarter - r) / static_cast<double>(kCircle);
        cr = std::sin(a);
        sr = std::cos(a);
    }
    switch (q) {
        case 0:
            c = cr, s = sr;
            break;
        case 1:
            c = -sr, s = cr;
            break;
        case 2:
            c = -cr, s = -sr;
            break;
        default:
            c = sr, s = -cr;
            break;
    }
}

struct Tables {
    // Per radix-4 stage: wr1, wi1, wr2, wi2, wr3, wi3 (L floats each), forward sign.
    alignas(64) std::array<float, kRadix4Floats> radix4{};
    // Per radix-2 stage: wr, wi (h floats each), forward sign.
    alignas(64) std::array<float, kRadix2Floats> radix2{};
    // Split and merge steps of size N: cos and sin of 2 pi k / N for k < N/4,
    // N/4 floats each, at split_at[log2 N].
    alignas(64) std::array<float, kSplitFloats> split{};
    // 11-bit reversal of m; shifted right for shorter transforms.
    std::array<std::uint16_t, kMaxHalf> bitrev{};
    // Offsets into radix4 / radix2, indexed by log2 of the stage's L or h.
    std::array<std::uint32_t, kMaxHalfBits + 1> radix4_at{};
    std::array<std::uint32_t, kMaxHalfBits + 1> radix2_at{};
    std::array<std::uint32_t, kMaxHalfBits + 2> split_at{};

    Tables() noexcept {
        double c;
        double s;
        std::uint32_t at = 0;
        for (unsigned bits = 2; bits <= 8; bits += 2) {
            const std::size_t L = std::size_t{1} << bits;
            const std::size_t step = kCircle / (4 * L);
            radix4_at[bits] = at;
            for (std::size_t j = 0; j < L; ++j) {
                for (std::size_t p = 1; p <= 3; ++p) {
                    unit_circle(p * j * step, c, s);
                    radix4[at + (2 * p - 2) * L + j] = static_cast<float>(c);
                    radix4[at + (2 * p - 1) * L + j] = static_cast<float>(-s);
                }
            }
            at += static_cast<std::uint32_t>(6 * L);
        }
        at = 0;
        for (unsigned bits = 6; bits <= 10; bits += 2) {
            const std::size_t h = std::size_t{1} << bits;
            const std::size_t step = kCircle / (2 * h);
            radix2_at[bits] = at;
            for (std::size_t j = 0; j < h; ++j) {
                unit_circle(j * step, c, s);
                radix2[at + j] = static_cast<float>(c);
                radix2[at + h + j] = static_cast<float>(-s);
            }
            at += static_cast<std::uint32_t>(2 * h);
        }
        at = 0;
        for (unsigned bits = 8; bits <= 12; ++bits) {
            const std::size_t q = (std::size_t{1} << bits) / 4;
            const std::size_t step = kCircle >> bits;
            split_at[bits] = at;
            for (std::size_t k = 0; k < q; ++k) {
                unit_circle(k * step, c, s);
                split[at + k] = static_cast<float>(c);
                split[at + q + k] = static_cast<float>(s);
            }
            at += static_cast<std::uint32_t>(2 * q);
        }
        for (std::size_t m = 0; m < kMaxHalf; ++m) {
            std::size_t r = 0;
            for (unsigned b = 0; b < kMaxHalfBits; ++b) {
                if (m & (std::size_t{1} << b)) r |= std::size_t{1} << (kMaxHalfBits - 1 - b);
            }
            bitrev[m] = static_cast<std::uint16_t>(r);
        }
    }
};

// Built on first use behind the compiler's thread-safe guard; the namespace-
// scope reference below makes that first use happen at program load, so a
// transform on the audio thread only ever reads finished tables.
const Tables& tables() noexcept {
    static const Tables t;
    return t;
}

[[maybe_unused]] const Tables& g_tables_at_load = tables();

unsigned log2_of(std::size_t n) noexcept {
    unsigned b = 0;
    while ((std::size_t{1} << b) < n) ++b;
    return b;
}

// The working arrays of one M-point complex transform (M <= 2048): 16 KiB.
// The forward transform uses one, the inverse two (the merged spectrum and
// the transform), all on the stack.
struct Work {
    alignas(64) float re[kMaxHalf];
    alignas(64) float im[kMaxHalf];
};

// Lane shuffles: indices into the lanes of the two operands side by side.
inline V4 reversed(V4 v) noexcept {
    return __builtin_shufflevector(v, v, 3, 2, 1, 0);
}
inline V4 load4_reversed(const float* p) noexcept {
    return reversed(lanes::load(p));
}

// Stores re/im lanes as the interleaved pairs re0 im0 re1 im1 ... at p.
inline void store_pairs(float* p, V4 re, V4 im) noexcept {
    lanes::store(p, __builtin_shufflevector(re, im, 0, 4, 1, 5));
    lanes::store(p + 4, __builtin_shufflevector(re, im, 2, 6, 3, 7));
}

// Loads the interleaved pairs at p into re/im lanes.
inline void load_pairs(const float* p, V4& re, V4& im) noexcept {
    const V4 lo = lanes::load(p);
    const V4 hi = lanes::load(p + 4);
    re = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
    im = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
}

// 4x4 transpose on the way out: lane i of r0, r1, r2, r3 is stored as the
// four consecutive floats at di.
inline void store_transposed(V4 r0, V4 r1, V4 r2, V4 r3, float* d0, float* d1, float* d2,
                             float* d3) noexcept {
    const V4 a = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
    const V4 b = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const V4 c = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const V4 d = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    lanes::store(d0, __builtin_shufflevector(a, b, 0, 1, 4, 5));
    lanes::store(d1, __builtin_shufflevector(a, b, 2, 3, 6, 7));
    lanes::store(d2, __builtin_shufflevector(c, d, 0, 1, 4, 5));
    lanes::store(d3, __builtin_shufflevector(c, d, 2, 3, 6, 7));
}

// Load pass: element p of the transform array receives z[bitrev(p)], and
// each group of four elements goes through the first radix-4 butterfly
// (twiddles 1 and -i) before it is stored. Group g (elements 4g .. 4g+3)
// holds z at base, base + M/2, base + M/4 and base + 3M/4 with base the
// reversal of g; four consecutive bases are done at once, one per lane, so
// the loads are contiguous and only the stores scatter.
// load(k, re, im) yields z[k .. k+3].
template <typename Load>
void load_first_stage(Work& w, std::size_t M, unsigned bits, const Tables& t, Load load) noexcept {
    const std::size_t quarter = M / 4;
    const unsigned shift = kMaxHalfBits - (bits - 2);
    for (std::size_t base = 0; base < quarter; base += 4) {
        V4 ar, ai, br, bi, cr, ci, dr, di;
        load(base, ar, ai);
        load(base + 2 * quarter, br, bi);
        load(base + quarter, cr, ci);
        load(base + 3 * quarter, dr, di);
        const V4 t0r = ar + br, t0i = ai + bi;
        const V4 t1r = ar - br, t1i = ai - bi;
        const V4 t2r = cr + dr, t2i = ci + di;
        const V4 t3r = cr - dr, t3i = ci - di;
        const std::size_t g0 = 4 * static_cast<std::size_t>(t.bitrev[base] >> shift);
        const std::size_t g1 = 4 * static_cast<std::size_t>(t.bitrev[base + 1] >> shift);
        const std::size_t g2 = 4 * static_cast<std::size_t>(t.bitrev[base + 2] >> shift);
        const std::size_t g3 = 4 * static_cast<std::size_t>(t.bitrev[base + 3] >> shift);
        store_transposed(t0r + t2r, t1r + t3i, t0r - t2r, t1r - t3i, w.re + g0, w.re + g1, w.re + g2,
                         w.re + g3);
        store_transposed(t0i + t2i, t1i - t3r, t0i - t2i, t1i + t3r, w.im + g0, w.im + g1, w.im + g2,
                         w.im + g3);
    }
}

// Wider lanes for the butterfly stages where the processor has them: the
// same operations on each element as the four-lane code, so the same bits.
using V8 = float __attribute__((vector_size(32)));
using V16 = float __attribute__((vector_size(64)));

// A load as an expression rather than a function returning a vector: a
// wide vector return would take an ABI the default target does not have.
#define TW_VLOAD(V, p)                    \
    __extension__({                       \
        V v_;                             \
        std::memcpy(&v_, (p), sizeof v_); \
        v_;                               \
    })
template <class V>
__attribute__((always_inline)) inline void vstore(float* p, V v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// One radix-4 decimation-in-time stage joining four sub-transforms of size L
// (L >= 4, and L at least the lanes of V) into one of size 4L, for every
// block of 4L elements.
template <class V>
__attribute__((always_inline)) inline void radix4_body(float* re, float* im, std::size_t M, std::size_t L,
                                                       const float* tw) noexcept {
    constexpr std::size_t W = sizeof(V) / sizeof(float);
    const float* wr1 = tw;
    const float* wi1 = tw + L;
    const float* wr2 = tw + 2 * L;
    const float* wi2 = tw + 3 * L;
    const float* wr3 = tw + 4 * L;
    const float* wi3 = tw + 5 * L;
    for (std::size_t block = 0; block < M; block += 4 * L) {
        float* r0 = re + block;
        float* i0 = im + block;
        float* r1 = r0 + L;
        float* i1 = i0 + L;
        float* r2 = r0 + 2 * L;
        float* i2 = i0 + 2 * L;
        float* r3 = r0 + 3 * L;
        float* i3 = i0 + 3 * L;
        for (std::size_t j = 0; j < L; j += W) {
            const V ar = TW_VLOAD(V, r0 + j), ai = TW_VLOAD(V, i0 + j);
            // The second quarter holds the sub-transform that takes W^2j,
            // the third W^j, the fourth W^3j (bit-reversed input order).
            const V xr1 = TW_VLOAD(V, r1 + j), xi1 = TW_VLOAD(V, i1 + j);
            const V xr2 = TW_VLOAD(V, r2 + j), xi2 = TW_VLOAD(V, i2 + j);
            const V xr3 = TW_VLOAD(V, r3 + j), xi3 = TW_VLOAD(V, i3 + j);
            const V c2 = TW_VLOAD(V, wr2 + j), s2 = TW_VLOAD(V, wi2 + j);
            const V c1 = TW_VLOAD(V, wr1 + j), s1 = TW_VLOAD(V, wi1 + j);
            const V c3 = TW_VLOAD(V, wr3 + j), s3 = TW_VLOAD(V, wi3 + j);
            const V br = xr1 * c2 - xi1 * s2, bi = xr1 * s2 + xi1 * c2;
            const V cr = xr2 * c1 - xi2 * s1, ci = xr2 * s1 + xi2 * c1;
            const V dr = xr3 * c3 - xi3 * s3, di = xr3 * s3 + xi3 * c3;
            const V t0r = ar + br, t0i = ai + bi;
            const V t1r = ar - br, t1i = ai - bi;
            const V t2r = cr + dr, t2i = ci + di;
            const V t3r = cr - dr, t3i = ci - di;
            vstore(r0 + j, t0r + t2r), vstore(i0 + j, t0i + t2i);
            vstore(r1 + j, t1r + t3i), vstore(i1 + j, t1i - t3r);
            vstore(r2 + j, t0r - t2r), vstore(i2 + j, t0i - t2i);
            vstore(r3 + j, t1r - t3i), vstore(i3 + j, t1i + t3r);
        }
    }
}

// The final radix-2 stage joining two halves of size h = M/2 (h at least
// the lanes of V).
template <class V>
__attribute__((always_inline)) inline void radix2_body(float* re, float* im, std::size_t h, const float* tw) noexcept {
    constexpr std::size_t W = sizeof(V) / sizeof(float);
    const float* wr = tw;
    const float* wi = tw + h;
    float* r1 = re + h;
    float* i1 = im + h;
    for (std::size_t j = 0; j < h; j += W) {
        const V ar = TW_VLOAD(V, re + j), ai = TW_VLOAD(V, im + j);
        const V xr = TW_VLOAD(V, r1 + j), xi = TW_VLOAD(V, i1 + j);
        const V c = TW_VLOAD(V, wr + j), s = TW_VLOAD(V, wi + j);
        const V br = xr * c - xi * s, bi = xr * s + xi * c;
        vstore(re + j, ar + br), vstore(im + j, ai + bi);
        vstore(r1 + j, ar - br), vstore(i1 + j, ai - bi);
    }
}

// The butterfly stages after the load pass, at the widest lanes each stage
// fills (the first radix-4 stage has sub-transforms of 4).
struct Stages {
    void (*radix4)(float*, float*, std::size_t, std::size_t, const float*) noexcept;
    void (*radix2)(float*, float*, std::size_t, const float*) noexcept;
};

void radix4_v4(float* re, float* im, std::size_t M, std::size_t L, const float* tw) noexcept {
    radix4_body<V4>(re, im, M, L, tw);
}
void radix2_v4(float* re, float* im, std::size_t h, const float* tw) noexcept {
    radix2_body<V4>(re, im, h, tw);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void radix4_v8(float* re, float* im, std::size_t M, std::size_t L,
                                               const float* tw) noexcept {
    if (L >= 8) return radix4_body<V8>(re, im, M, L, tw);
    radix4_body<V4>(re, im, M, L, tw);
}
__attribute__((target("avx2"))) void radix2_v8(float* re, float* im, std::size_t h, const float* tw) noexcept {
    radix2_body<V8>(re, im, h, tw);
}
__attribute__((target("avx512f"))) void radix4_v16(float* re, float* im, std::size_t M, std::size_t L,
                                                   const float* tw) noexcept {
    if (L >= 16) return radix4_body<V16>(re, im, M, L, tw);
    radix4_body<V4>(re, im, M, L, tw);
}
__attribute__((target("avx512f"))) void radix2_v16(float* re, float* im, std::size_t h,
                                                   const float* tw) noexcept {
    radix2_body<V16>(re, im, h, tw);
}
#endif

Stages pick_stages() noexcept {
#if defined(__x86_64__)
    if (cpu::avx512f()) return {&radix4_v16, &radix2_v16};
    if (cpu::avx2()) return {&radix4_v8, &radix2_v8};
#endif
    return {&radix4_v4, &radix2_v4};
}

// Picked once at load time; a transform before this initialiser ran (from
// another static initialiser) takes the four-lane stages.
const Stages g_wide = pick_stages();
constexpr Stages kPortable = {&radix4_v4, &radix2_v4};

const Stages& stages() noexcept {
    return g_wide.radix4 != nullptr ? g_wide : kPortable;
}

// Forward complex FFT of M points (128 .. 2048) whose input load() yields;
// the result is left in natural order in w.
template <typename Load>
void complex_fft(Work& w, std::size_t M, const Tables& t, const Stages& run, Load load) noexcept {
    const unsigned bits = log2_of(M);
    load_first_stage(w, M, bits, t, load);
    std::size_t L = 4;
    unsigned lbits = 2;
    for (; 4 * L <= M; L *= 4, lbits += 2) {
        run.radix4(w.re, w.im, M, L, t.radix4.data() + t.radix4_at[lbits]);
    }
    if (L < M) run.radix2(w.re, w.im, L, t.radix2.data() + t.radix2_at[lbits]);
}

// Forward split of bins k and M - k from Z (in w) into the packed output,
// for the lanes of one group of consecutive k. T is float or V4; the scalar
// and vector forms perform the same operations in the same order.
template <typename T>
struct SplitPair {
    T xr, xi;  // X[k]
    T yr, yi;  // X[M-k]
};

template <typename T>
inline SplitPair<T> split_pair(T zr, T zi, T zr_mirror, T zi_mirror, T c, T s) noexcept {
    // E = (Z[k] + conj Z[M-k]) / 2, D = (Z[k] - conj Z[M-k]) / 2, O = D / i.
    const T yr = zr_mirror;
    const T yi = -zi_mirror;
    const T er = (zr + yr) * 0.5f, ei = (zi + yi) * 0.5f;
    const T dr = (zr - yr) * 0.5f, di = (zi - yi) * 0.5f;
    const T orr = di, oi = -dr;
    // W O with W = c - i s.
    const T wor = c * orr + s * oi;
    const T woi = c * oi - s * orr;
    return {er + wor, ei + woi, er - wor, woi - ei};
}

// Inverse merge of bins k and M - k: the spectrum values Z[k] and Z[M-k] of
// z (times 2), with A = X[k] + conj X[M-k], B = X[k] - conj X[M-k] and
// Z[k] = A + i conj(W^k) B. For M - k, A turns into conj A, B into -conj B
// and conj(W^(M-k)) into -W^k, which flips the sign of one product sum
// exactly, so both bins come from one set of products.
template <typename T>
struct MergePair {
    T zr, zi;  // Z[k]
    T wr, wi;  // Z[M-k]
};

template <typename T>
inline MergePair<T> merge_pair(T xr, T xi, T xr_mirror, T xi_mirror, T c, T s) noexcept {
    const T yr = xr_mirror;
    const T yi = -xi_mirror;
    const T ar = xr + yr, ai = xi + yi;
    const T br = xr - yr, bi = xi - yi;
    const T p = c * bi + s * br;
    const T q = c * br - s * bi;
    return {ar - p, ai + q, ar + p, q - ai};
}

}  // namespace

void prepare() noexcept {
    (void)tables();
}

namespace {

bool rfft_with(const Stages& run, std::span<const float> input, std::span<float> output) noexcept {
    const std::size_t N = input.size();
    if (output.size() != N || !supports(N)) return false;
    const Tables& t = tables();
    const std::size_t M = N / 2;
    const float* x = input.data();
    Work w;
    complex_fft(w, M, t, run, [x](std::size_t k, V4& r, V4& i) { load_pairs(x + 2 * k, r, i); });

    float* out = output.data();
    const float* re = w.re;
    const float* im = w.im;
    const float* cs = t.split.data() + t.split_at[log2_of(N)];
    const float* sn = cs + N / 4;
    out[0] = re[0] + im[0];
    out[1] = re[0] - im[0];
    // Bins 1 .. 3 one by one, then groups of four up to M/2 - 1, each group
    // paired with the mirrored group below M.
    for (std::size_t k = 1; k < 4; ++k) {
        const SplitPair<float> b = split_pair(re[k], im[k], re[M - k], im[M - k], cs[k], sn[k]);
        out[2 * k] = b.xr, out[2 * k + 1] = b.xi;
        out[2 * (M - k)] = b.yr, out[2 * (M - k) + 1] = b.yi;
    }
    for (std::size_t k = 4; k < M / 2; k += 4) {
        const std::size_t mirror = M - k - 3;  // lowest index of the mirrored group
        const SplitPair<V4> b =
            split_pair(lanes::load(re + k), lanes::load(im + k), load4_reversed(re + mirror),
                       load4_reversed(im + mirror), lanes::load(cs + k), lanes::load(sn + k));
        store_pairs(out + 2 * k, b.xr, b.xi);
        store_pairs(out + 2 * mirror, reversed(b.yr), reversed(b.yi));
    }
    // The middle bin N/4: X = conj Z[M/2].
    out[M] = re[M / 2];
    out[M + 1] = -im[M / 2];
    return true;
}

bool irfft_with(const Stages& run, std::span<const float> input, std::span<float> output) noexcept {
    const std::size_t N = input.size();
    if (output.size() != N || !supports(N)) return false;
    const Tables& t = tables();
    const std::size_t M = N / 2;
    const float* X = input.data();
    const float* cs = t.split.data() + t.split_at[log2_of(N)];
    const float* sn = cs + N / 4;

    // Merge: the spectrum of z[m] = x[2m] + i x[2m+1], times 2 (the factor
    // 1/2 is folded into the final 1/N). Stored with real and imaginary parts
    // exchanged, so that the forward transform computes the inverse one.
    Work spec;
    spec.im[0] = X[0] + X[1];
    spec.re[0] = X[0] - X[1];
    for (std::size_t k = 1; k < 4; ++k) {
        const MergePair<float> z =
            merge_pair(X[2 * k], X[2 * k + 1], X[2 * (M - k)], X[2 * (M - k) + 1], cs[k], sn[k]);
        spec.im[k] = z.zr, spec.re[k] = z.zi;
        spec.im[M - k] = z.wr, spec.re[M - k] = z.wi;
    }
    for (std::size_t k = 4; k < M / 2; k += 4) {
        const std::size_t mirror = M - k - 3;
        V4 xr, xi, yr, yi;
        load_pairs(X + 2 * k, xr, xi);
        load_pairs(X + 2 * mirror, yr, yi);
        const MergePair<V4> z =
            merge_pair(xr, xi, reversed(yr), reversed(yi), lanes::load(cs + k), lanes::load(sn + k));
        lanes::store(spec.im + k, z.zr), lanes::store(spec.re + k, z.zi);
        lanes::store(spec.im + mirror, reversed(z.wr)), lanes::store(spec.re + mirror, reversed(z.wi));
    }
    // The middle bin N/4: Z = 2 conj X[N/4].
    spec.im[M / 2] = X[M] + X[M];
    spec.re[M / 2] = -(X[M + 1] + X[M + 1]);

    Work w;
    complex_fft(w, M, t, run, [&spec](std::size_t k, V4& r, V4& i) {
        r = lanes::load(spec.re + k);
        i = lanes::load(spec.im + k);
    });
    // The block is z = swap(result) / N: x[2m] = Im, x[2m+1] = Re. 1/N is a
    // power of two, so the scaling is exact.
    const V4 scale = V4{} + 1.0f / static_cast<float>(N);
    float* out = output.data();
    for (std::size_t m = 0; m < M; m += 4) {
        store_pairs(out + 2 * m, lanes::load(w.im + m) * scale, lanes::load(w.re + m) * scale);
    }
    return true;
}

}  // namespace

bool rfft_into(std::span<const float> input, std::span<float> output) noexcept {
    return rfft_with(stages(), input, output);
}
bool irfft_into(std::span<const float> input, std::span<float> output) noexcept {
    return irfft_with(stages(), input, output);
}
bool rfft_into_four_lanes(std::span<const float> input, std::span<float> output) noexcept {
    return rfft_with(kPortable, input, output);
}
bool irfft_into_four_lanes(std::span<const float> input, std::span<float> output) noexcept {
    return irfft_with(kPortable, input, output);
}

}  // namespace tarnweave::fft
