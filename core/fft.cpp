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

namespace tarnweave::fft {
namespace {

// Four float lanes; GCC lowers these to the target's vector unit (SSE on
// x86-64, NEON on arm64) and to scalar code elsewhere. Contraction is off for
// the whole build, so every lane rounds each operation on its own.
using V4 = float __attribute__((vector_size(16)));

inline V4 load4(const float* p) noexcept {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, V4 v) noexcept { std::memcpy(p, &v, sizeof v); }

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
        case 0: c = cr, s = sr; break;
        case 1: c = -sr, s = cr; break;
        case 2: c = -cr, s = -sr; break;
        default: c = sr, s = -cr; break;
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
struct Work {
    alignas(64) float re[kMaxHalf];
    alignas(64) float im[kMaxHalf];
};

// Load pass: element p of the transform array receives z[bitrev(p)], and
// each group of four elements goes through the first radix-4 butterfly
// (twiddles 1 and -i) before it is stored. load(k, re, im) yields z[k].
template <typename Load>
void load_first_stage(Work& w, std::size_t M, unsigned bits, const Tables& t, Load load) noexcept {
    const std::size_t quarter = M / 4;
    const unsigned shift = kMaxHalfBits - (bits - 2);
    for (std::size_t g = 0; g < quarter; ++g) {
        // Positions 4g .. 4g+3 hold z at base, base + M/2, base + M/4, base + 3M/4.
        const std::size_t base = t.bitrev[g] >> shift;
        float ar, ai, br, bi, cr, ci, dr, di;
        load(base, ar, ai);
        load(base + 2 * quarter, br, bi);
        load(base + quarter, cr, ci);
        load(base + 3 * quarter, dr, di);
        const float t0r = ar + br, t0i = ai + bi;
        const float t1r = ar - br, t1i = ai - bi;
        const float t2r = cr + dr, t2i = ci + di;
        const float t3r = cr - dr, t3i = ci - di;
        float* re = w.re + 4 * g;
        float* im = w.im + 4 * g;
        re[0] = t0r + t2r, im[0] = t0i + t2i;
        re[1] = t1r + t3i, im[1] = t1i - t3r;
        re[2] = t0r - t2r, im[2] = t0i - t2i;
        re[3] = t1r - t3i, im[3] = t1i + t3r;
    }
}

// One radix-4 decimation-in-time stage joining four sub-transforms of size L
// (L >= 4) into one of size 4L, for every block of 4L elements.
void radix4_stage(float* re, float* im, std::size_t M, std::size_t L, const float* tw) noexcept {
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
        for (std::size_t j = 0; j < L; j += 4) {
            const V4 ar = load4(r0 + j), ai = load4(i0 + j);
            // The second quarter holds the sub-transform that takes W^2j,
            // the third W^j, the fourth W^3j (bit-reversed input order).
            const V4 xr1 = load4(r1 + j), xi1 = load4(i1 + j);
            const V4 xr2 = load4(r2 + j), xi2 = load4(i2 + j);
            const V4 xr3 = load4(r3 + j), xi3 = load4(i3 + j);
            const V4 c2 = load4(wr2 + j), s2 = load4(wi2 + j);
            const V4 c1 = load4(wr1 + j), s1 = load4(wi1 + j);
            const V4 c3 = load4(wr3 + j), s3 = load4(wi3 + j);
            const V4 br = xr1 * c2 - xi1 * s2, bi = xr1 * s2 + xi1 * c2;
            const V4 cr = xr2 * c1 - xi2 * s1, ci = xr2 * s1 + xi2 * c1;
            const V4 dr = xr3 * c3 - xi3 * s3, di = xr3 * s3 + xi3 * c3;
            const V4 t0r = ar + br, t0i = ai + bi;
            const V4 t1r = ar - br, t1i = ai - bi;
            const V4 t2r = cr + dr, t2i = ci + di;
            const V4 t3r = cr - dr, t3i = ci - di;
            store4(r0 + j, t0r + t2r), store4(i0 + j, t0i + t2i);
            store4(r1 + j, t1r + t3i), store4(i1 + j, t1i - t3r);
            store4(r2 + j, t0r - t2r), store4(i2 + j, t0i - t2i);
            store4(r3 + j, t1r - t3i), store4(i3 + j, t1i + t3r);
        }
    }
}

// The final radix-2 stage joining two halves of size h = M/2.
void radix2_stage(float* re, float* im, std::size_t h, const float* tw) noexcept {
    const float* wr = tw;
    const float* wi = tw + h;
    float* r1 = re + h;
    float* i1 = im + h;
    for (std::size_t j = 0; j < h; j += 4) {
        const V4 ar = load4(re + j), ai = load4(im + j);
        const V4 xr = load4(r1 + j), xi = load4(i1 + j);
        const V4 c = load4(wr + j), s = load4(wi + j);
        const V4 br = xr * c - xi * s, bi = xr * s + xi * c;
        store4(re + j, ar + br), store4(im + j, ai + bi);
        store4(r1 + j, ar - br), store4(i1 + j, ai - bi);
    }
}

// Forward complex FFT of M points (128 .. 2048) whose input load() yields;
// the result is left in natural order in w.
template <typename Load>
void complex_fft(Work& w, std::size_t M, const Tables& t, Load load) noexcept {
    const unsigned bits = log2_of(M);
    load_first_stage(w, M, bits, t, load);
    std::size_t L = 4;
    unsigned lbits = 2;
    for (; 4 * L <= M; L *= 4, lbits += 2) {
        radix4_stage(w.re, w.im, M, L, t.radix4.data() + t.radix4_at[lbits]);
    }
    if (L < M) radix2_stage(w.re, w.im, L, t.radix2.data() + t.radix2_at[lbits]);
}

}  // namespace

void prepare() noexcept { (void)tables(); }

bool rfft_into(std::span<const float> input, std::span<float> output) noexcept {
    const std::size_t N = input.size();
    if (output.size() != N || !supports(N)) return false;
    const Tables& t = tables();
    const std::size_t M = N / 2;
    const float* x = input.data();
    Work w;
    complex_fft(w, M, t, [x](std::size_t k, float& r, float& i) {
        r = x[2 * k];
        i = x[2 * k + 1];
    });

    // Split: with E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj Z[M-k]) / 2i
    // and W = e^(-2 pi i k / N): X[k] = E + W O, X[M-k] = conj(E - W O).
    float* out = output.data();
    const float* re = w.re;
    const float* im = w.im;
    out[0] = re[0] + im[0];
    out[1] = re[0] - im[0];
    const std::size_t stride = kCircle / N;
    for (std::size_t k = 1; k < M / 2; ++k) {
        const float zr = re[k], zi = im[k];
        const float yr = re[M - k], yi = -im[M - k];
        const float er = (zr + yr) * 0.5f, ei = (zi + yi) * 0.5f;
        const float dr = (zr - yr) * 0.5f, di = (zi - yi) * 0.5f;
        // O = D / i = (di, -dr)
        const float orr = di, oi = -dr;
        const float c = t.cos_half[k * stride], s = t.sin_half[k * stride];
        // W O with W = c - i s.
        const float wor = c * orr + s * oi;
        const float woi = c * oi - s * orr;
        out[2 * k] = er + wor;
        out[2 * k + 1] = ei + woi;
        out[2 * (M - k)] = er - wor;
        out[2 * (M - k) + 1] = woi - ei;
    }
    out[M] = re[M / 2];
    out[M + 1] = -im[M / 2];
    return true;
}

bool irfft_into(std::span<const float> input, std::span<float> output) noexcept {
    const std::size_t N = input.size();
    if (output.size() != N || !supports(N)) return false;
    const Tables& t = tables();
    const std::size_t M = N / 2;
    const std::size_t stride = kCircle / N;
    const float* X = input.data();
    Work w;
    // Merge: the spectrum of z[m] = x[2m] + i x[2m+1] is, up to the factor
    // 1/2 folded into the final 1/N, Z[k] = A + i conj(W^k) B with
    // A = X[k] + conj X[M-k] and B = X[k] - conj X[M-k]. Each Z[k] is built
    // when the load pass asks for it, real and imaginary parts exchanged so
    // that the forward transform computes the inverse one.
    complex_fft(w, M, t, [X, M, stride, &t](std::size_t k, float& r, float& i) {
        float xr, xi, yr, yi;
        if (k == 0) {
            xr = X[0], xi = 0.0f;
            yr = X[1], yi = 0.0f;
        } else {
            xr = X[2 * k], xi = X[2 * k + 1];
            yr = X[2 * (M - k)], yi = -X[2 * (M - k) + 1];
        }
        const float ar = xr + yr, ai = xi + yi;
        const float br = xr - yr, bi = xi - yi;
        const float c = t.cos_half[k * stride], s = t.sin_half[k * stride];
        i = ar - (c * bi + s * br);
        r = ai + (c * br - s * bi);
    });
    // The block is z = swap(result) / N: x[2m] = Im, x[2m+1] = Re. 1/N is a
    // power of two, so the scaling is exact.
    const float scale = 1.0f / static_cast<float>(N);
    float* out = output.data();
    for (std::size_t m = 0; m < M; ++m) {
        out[2 * m] = w.im[m] * scale;
        out[2 * m + 1] = w.re[m] * scale;
    }
    return true;
}

}  // namespace tarnweave::fft
