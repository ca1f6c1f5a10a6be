#include "core/sine.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace tarnweave::sine {

namespace {

constexpr double kInvPio2 = 6.36619772367581382433e-01;
// pi/2 split in two: the high part has 33 significant bits, so k * kPio2Hi is
// exact for every quadrant number k the fast range produces (|k| < 2^17).
constexpr double kPio2Hi = 1.57079632673412561417e+00;
constexpr double kPio2Lo = 6.07710050650619224932e-11;
constexpr double kFastLimit = 1.0e5;
// Rounds a double of magnitude below 2^51 to the nearest integer by addition.
constexpr double kRoundMagic = 6755399441055744.0;  // 1.5 * 2^52

// Minimax coefficients of sin and cos on [-pi/4, pi/4] (error below 2^-58).
constexpr double kS1 = -1.66666666666666324348e-01;
constexpr double kS2 = 8.33333333332248946124e-03;
constexpr double kS3 = -1.98412698298579493134e-04;
constexpr double kS4 = 2.75573137070700676789e-06;
constexpr double kS5 = -2.50507602534068634195e-08;
constexpr double kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02;
constexpr double kC2 = -1.38888888888741095749e-03;
constexpr double kC3 = 2.48015872894767294178e-05;
constexpr double kC4 = -2.75573143513906633035e-07;
constexpr double kC5 = 2.08757232129817482790e-09;
constexpr double kC6 = -1.13596475577881948265e-11;

// The polynomial sine is within a few 1e-16 of the true value and the
// library's within one unit in the last place; 2^-44 leaves a wide margin
// over both.
constexpr double kTolerance = 0x1p-44;

// The polynomial sine of x, |x| < kFastLimit.
inline double fast_sin(double x) noexcept {
    const double kd = (x * kInvPio2 + kRoundMagic) - kRoundMagic;
    const auto q = static_cast<std::int64_t>(kd);
    const double r = (x - kd * kPio2Hi) - kd * kPio2Lo;
    const double z = r * r;
    const double s = r + r * z * (kS1 + z * (kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)))));
    const double c = 1.0 - 0.5 * z + z * z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
    const double v = (q & 1) != 0 ? c : s;
    return (q & 2) != 0 ? -v : v;
}

// True when every double within kTolerance of v rounds to the same float as
// v does, so that the library's sine, which is that close, rounds alike.
inline bool rounds_safely(double v) noexcept {
    const double a = std::fabs(v);
    const float fa = static_cast<float>(a);
    if (!(fa > 0.0f)) return false;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(fa);
    // Neighbouring floats and the halfway points to them (exact in double).
    const double up = static_cast<double>(std::bit_cast<float>(bits + 1));
    const double down = static_cast<double>(std::bit_cast<float>(bits - 1));
    const double hi = (static_cast<double>(fa) + up) * 0.5;
    const double lo = (static_cast<double>(fa) + down) * 0.5;
    return a - kTolerance > lo && a + kTolerance < hi;
}

}  // namespace

float sin_f32(double x) noexcept {
    if (std::fabs(x) < kFastLimit) {
        const double v = fast_sin(x);
        if (rounds_safely(v)) return static_cast<float>(v);
    }
    return static_cast<float>(std::sin(x));
}

namespace {

// Four angles at a time with the compiler's vector types on processors with
// AVX2 (elsewhere the plain loop is faster): the same operations as
// fast_sin and rounds_safely, lane by lane. Contraction into fused
// multiply-adds stays off here as everywhere, so the lanes compute exactly
// what fast_sin does.
using V4d = double __attribute__((vector_size(32)));
using V4l = std::int64_t __attribute__((vector_size(32)));
using V4f = float __attribute__((vector_size(16)));
using V4i = std::int32_t __attribute__((vector_size(16)));

// Returns the four sines; `sure` lanes are all ones where the float rounding
// of the result is certain.
__attribute__((target("avx2"), always_inline)) inline V4d fast_sin4(V4d x, V4l& sure) noexcept {
    const V4l abs_mask = {0x7fffffffffffffff, 0x7fffffffffffffff, 0x7fffffffffffffff, 0x7fffffffffffffff};
    const V4d ax = reinterpret_cast<V4d>(reinterpret_cast<V4l>(x) & abs_mask);
    const V4l in_range = ax < kFastLimit;
    x = in_range ? x : V4d{} + 0.0;
    // The rounding sum keeps k in the low bits of its significand.
    const V4d t = x * kInvPio2 + kRoundMagic;
    const V4l q = reinterpret_cast<V4l>(t);
    const V4d kd = t - kRoundMagic;
    const V4d r = (x - kd * kPio2Hi) - kd * kPio2Lo;
    const V4d z = r * r;
    const V4d s = r + r * z * (kS1 + z * (kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)))));
    const V4d c = 1.0 - 0.5 * z + z * z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
    V4d v = (q & 1) != 0 ? c : s;
    v = (q & 2) != 0 ? -v : v;

    const V4d a = reinterpret_cast<V4d>(reinterpret_cast<V4l>(v) & abs_mask);
    const V4f fa = __builtin_convertvector(a, V4f);
    const V4i fb = reinterpret_cast<V4i>(fa);
    const V4d up = __builtin_convertvector(reinterpret_cast<V4f>(fb + 1), V4d);
    const V4d down = __builtin_convertvector(reinterpret_cast<V4f>(fb - 1), V4d);
    const V4d fd = __builtin_convertvector(fa, V4d);
    const V4d hi = (fd + up) * 0.5;
    const V4d lo = (fd + down) * 0.5;
    const V4l nonzero = __builtin_convertvector(fa > 0.0f, V4l);
    sure = in_range & nonzero & (a - kTolerance > lo) & (a + kTolerance < hi);
    return v;
}

__attribute__((target("avx2"))) void sin_f32_avx2(const double* x, float* out, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        V4d xv;
        __builtin_memcpy(&xv, x + i, sizeof xv);
        V4l sure;
        const V4f f = __builtin_convertvector(fast_sin4(xv, sure), V4f);
        __builtin_memcpy(out + i, &f, sizeof f);
        if ((sure[0] & sure[1] & sure[2] & sure[3]) == 0) {
            for (std::size_t j = 0; j < 4; ++j)
                if (sure[j] == 0) out[i + j] = static_cast<float>(std::sin(x[i + j]));
        }
    }
    for (; i < n; ++i) out[i] = sin_f32(x[i]);
}

// Decided once at load time, so the audio thread never takes the lock of a
// function-local static's first initialisation.
const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

void sin_f32(const double* x, float* out, std::size_t n) noexcept {
    if (kHasAvx2 && n >= 4) return sin_f32_avx2(x, out, n);
    for (std::size_t i = 0; i < n; ++i) out[i] = sin_f32(x[i]);
}

}  // namespace tarnweave::sine
