// Operator kernels.
//
// Every operator is one small struct whose `f` is the per-element rule. The
// ones made of plain arithmetic, comparisons, sign and bit operations write
// `f` once as a template over `float` and a 4-lane GCC vector (`V4`), so the
// scalar rule and the vector loop are the same source text and give the same
// bits: IEEE add, sub, mul, div and sqrt are correctly rounded at any width,
// comparisons become lane masks, and the int32 conversion patches the lanes
// the hardware truncation cannot represent. Operators that call the C math
// library or branch per element only have the float form and run element by
// element. GCC vectors are used instead of auto-vectorisation because the
// release build's -O2 cost model does not vectorise loops with an unknown
// trip count. Where the processor has AVX2, the operators whose vector form
// takes any width run on 8-lane vectors (`V8`) instead, from a copy of the
// loops compiled for AVX2 and picked once at load time; the rest keep the
// 4-lane loop on every processor.
//
// One freedom remains: when both operands of a commutative add or multiply
// are NaN, IEEE arithmetic passes on one of the two payloads and the compiler
// may order the operands either way in each loop. Such a result is NaN on
// every path; only its payload bits may differ.
//
// The public entry points switch on the operator once and hand a loop template
// instantiated for that operator and shape; there is no per-element dispatch.
#include "core/builtins.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/cpu.hpp"
#include "core/lanes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnweave::builtins {
namespace {

using lanes::fill;
using lanes::kLanes;
using lanes::load;
using lanes::store;
using lanes::V4;
using I4 = std::int32_t __attribute__((vector_size(16)));
using U4 = std::uint32_t __attribute__((vector_size(16)));

// The helpers and operator rules below are also instantiated for the 32-byte
// vectors; every such instance is inlined into a loop compiled for AVX2, so
// no call passes one in registers and the ABI note GCC gives for such
// signatures does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// The 8-lane vector of the AVX2 path. Only the operators made of arithmetic,
// comparisons, selects and the sign bit run at this width (see kWide); their
// `f` uses nothing but the helpers below that take any width. V8 keeps a
// 16-byte alignment (it is only loaded and stored unaligned), so that no
// signature passes a 32-byte aligned value, which GCC would remark on.
using V8 = float __attribute__((vector_size(32), aligned(16)));
using U8 = std::uint32_t __attribute__((vector_size(32)));

#define TW_AVX2 __attribute__((target("avx2")))
// Every helper an operator's vector form calls is inlined, whatever the
// optimisation level: called out of line from the AVX2 path, a function
// of the default target would take its 8-lane arguments by another ABI.
// For the same reason the helpers reinterpret bits with the compiler's
// __builtin_bit_cast, never with the library function std::bit_cast.
#define TW_INLINE __attribute__((always_inline)) inline

// ---- lane helpers: one form for a float, one for a vector ----------------

// The unsigned vector of the same width as V, for bit operations on it.
template <class V>
using Bits = std::conditional_t<sizeof(V) == 16, U4, U8>;

template <class T>
TW_INLINE T k(float c) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return c;
    } else if constexpr (std::is_same_v<T, V4>) {
        return V4{c, c, c, c};
    } else {
        // Written as an integer broadcast, which GCC turns into one broadcast
        // instruction (a float initialiser it may build lane by lane); the
        // bits of c are kept as they are, NaN payloads included.
        return __builtin_bit_cast(T, Bits<T>{} | __builtin_bit_cast(std::uint32_t, c));
    }
}

// A float with a bool, or a vector with the lane mask its comparison gives
// (taken by reference: the 8-lane masks have their natural 32-byte
// alignment).
template <class M, class T>
TW_INLINE T select(const M& m, T x, T y) noexcept {
    return m ? x : y;
}

// Clears the sign bit only, NaN payloads included.
TW_INLINE float fabs_bits(float x) noexcept {
    return std::fabs(x);
}
template <class V>
TW_INLINE V fabs_bits(V x) noexcept {
    return __builtin_bit_cast(V, __builtin_bit_cast(Bits<V>, x) & 0x7fffffffu);
}

TW_INLINE float sqrt_ieee(float x) noexcept {
    return std::sqrt(x);
}
TW_INLINE V4 sqrt_ieee(V4 x) noexcept {
#if defined(__SSE2__)
    return _mm_sqrt_ps(x);
#else
    return V4{std::sqrt(x[0]), std::sqrt(x[1]), std::sqrt(x[2]), std::sqrt(x[3])};
#endif
}

constexpr float kTwo31 = 2147483648.0f;
constexpr float kTwo63 = 9223372036854775808.0f;

// Truncation toward zero with saturation; NaN gives 0.
TW_INLINE std::int32_t to_i32(float x) noexcept {
    if (x != x) return 0;
    if (x >= kTwo31) return std::numeric_limits<std::int32_t>::max();
    if (x <= -kTwo31) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}
TW_INLINE I4 to_i32(V4 x) noexcept {
#if defined(__SSE2__)
    // cvttps2dq answers 0x80000000 for NaN and for every lane out of range,
    // which is already right below -2^31; the lanes at or above 2^31 flip it
    // to 0x7fffffff and NaN lanes are cleared.
    const I4 i = __builtin_bit_cast(I4, _mm_cvttps_epi32(x));
    const I4 high = x >= k<V4>(kTwo31);
    const I4 ordered = x == x;
    return (i ^ high) & ordered;
#else
    // Bring every lane into the range where the truncation is exact, then
    // patch the saturated and NaN lanes.
    const I4 high = x >= k<V4>(kTwo31);
    const I4 nan = x != x;
    V4 c = select(x < k<V4>(-kTwo31), k<V4>(-kTwo31), x);
    c = select(high | nan, k<V4>(0.0f), c);
    const I4 i = __builtin_convertvector(c, I4);
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    return high ? I4{max, max, max, max} : i;
#endif
}

// Nearest float, ties to even (the default rounding mode).
TW_INLINE float to_f(std::int32_t i) noexcept {
    return static_cast<float>(i);
}
TW_INLINE V4 to_f(I4 i) noexcept {
    return __builtin_convertvector(i, V4);
}

// Shifts by a count in 0..31. The left shift keeps the low 32 bits and is
// done on unsigned to stay defined; the right shift is arithmetic.
TW_INLINE std::int32_t shl(std::int32_t a, std::int32_t s) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << s);
}
TW_INLINE std::int32_t sar(std::int32_t a, std::int32_t s) noexcept {
    return a >> s;
}

// GCC splits a vector shift by per-lane counts into lane shifts where the
// target has none (SSE2); measured, that beats composing the shift from the
// five count bits with fixed-count vector shifts.
TW_INLINE I4 shl(I4 a, I4 s) noexcept {
    return __builtin_bit_cast(I4, __builtin_bit_cast(U4, a) << __builtin_bit_cast(U4, s));
}
TW_INLINE I4 sar(I4 a, I4 s) noexcept {
    return a >> s;
}

// ---- int64 helpers for gcd and lcm ----------------------------------------

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TW_INLINE std::int64_t to_i64(float x) noexcept {
    if (x != x) return 0;
    if (x >= kTwo63) return kI64Max;
    if (x <= -kTwo63) return kI64Min;
    return static_cast<std::int64_t>(x);
}

// |x| as unsigned; the magnitude of the smallest int64 is 2^63.
TW_INLINE std::uint64_t magnitude(std::int64_t x) noexcept {
    return x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
}

// Greatest common divisor of two nonzero values, negative when both are
// negative, its magnitude limited to 2^63 - 1.
std::int64_t signed_gcd(std::int64_t x, std::int64_t y) noexcept {
    const bool negative = x < 0 && y < 0;
    std::uint64_t u = magnitude(x);
    std::uint64_t v = magnitude(y);
    std::uint64_t g = 1;
    if (u != 1 && v != 1) {
        while (v != 0) {
            const std::uint64_t t = u % v;
            u = v;
            v = t;
        }
        g = u;
    }
    const auto s = static_cast<std::int64_t>(std::min<std::uint64_t>(g, kI64Max));
    return negative ? -s : s;
}

// ---- two-operand operators ------------------------------------------------

struct OpAdd {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return a + b;
    }
};
struct OpSub {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return a - b;
    }
};
struct OpMul {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return a * b;
    }
};
struct OpDiv {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return a / b;
    }
};
struct OpMod {
    static constexpr bool vector = false;
    TW_INLINE static float f(float a, float b) noexcept { return std::fmod(a, b); }
};
struct OpPow {
    static constexpr bool vector = false;
    TW_INLINE static float f(float a, float b) noexcept { return std::pow(a, b); }
};
struct OpMin {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return select(a < b, a, b);
    }
};
struct OpMax {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return select(a > b, a, b);
    }
};
struct OpAtan2 {
    static constexpr bool vector = false;
    TW_INLINE static float f(float a, float b) noexcept { return std::atan2(a, b); }
};
struct OpGt {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return select(a > b, k<T>(1.0f), k<T>(0.0f));
    }
};
struct OpLt {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return select(a < b, k<T>(1.0f), k<T>(0.0f));
    }
};
struct OpGe {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return select(a >= b, k<T>(1.0f), k<T>(0.0f));
    }
};
struct OpLe {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return select(a <= b, k<T>(1.0f), k<T>(0.0f));
    }
};
struct OpEq {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return select(a == b, k<T>(1.0f), k<T>(0.0f));
    }
};
struct OpNe {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return select(a == b, k<T>(0.0f), k<T>(1.0f));
    }
};
struct OpBitAnd {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return to_f(to_i32(a) & to_i32(b));
    }
};
struct OpBitOr {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return to_f(to_i32(a) | to_i32(b));
    }
};
struct OpBitXor {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return to_f(to_i32(a) ^ to_i32(b));
    }
};
struct OpLShift {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return to_f(shl(to_i32(a), to_i32(b) & 31));
    }
};
struct OpRShift {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return to_f(sar(to_i32(a), to_i32(b) & 31));
    }
};
struct OpHypot {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return sqrt_ieee(a * a + b * b);
    }
};
struct OpRing1 {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return a * b + a;
    }
};
struct OpRing2 {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return (a * b + a) + b;
    }
};
struct OpRing3 {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return (a * a) * b;
    }
};
struct OpRing4 {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return (a * a) * b - (a * b) * b;
    }
};
struct OpSumSqr {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return a * a + b * b;
    }
};
struct OpDifSqr {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return a * a - b * b;
    }
};
struct OpSqrSum {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        const T s = a + b;
        return s * s;
    }
};
struct OpSqrDif {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        const T d = a - b;
        return d * d;
    }
};
struct OpAbsDif {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return fabs_bits(a - b);
    }
};
struct OpThresh {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return select(a < b, k<T>(0.0f), a);
    }
};
struct OpClip2 {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        const T lo = -b;
        return select(a < lo, lo, select(a > b, b, a));
    }
};
struct OpExcess {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        return a - OpClip2::f(a, b);
    }
};
struct OpRound {
    static constexpr bool vector = false;
    TW_INLINE static float f(float a, float b) noexcept {
        return b == 0.0f ? a : std::floor(a / b + 0.5f) * b;
    }
};
struct OpTrunc {
    static constexpr bool vector = false;
    TW_INLINE static float f(float a, float b) noexcept { return b == 0.0f ? a : std::floor(a / b) * b; }
};
struct OpFold2 {
    static constexpr bool vector = false;
    TW_INLINE static float f(float x, float b) noexcept {
        const float lo = -b;
        if (x >= b) {
            const float t = (b + b) - x;
            if (t >= lo) return t;
        } else if (x < lo) {
            const float t = (lo - b) - x;
            if (t < b) return t;
        } else {
            return x;  // inside [lo, b), or NaN (every comparison false)
        }
        if (b == 0.0f) return lo;
        const float y = x + b;
        const float r = b + b;
        const float r2 = r + r;
        float c = y - std::floor(y / r2) * r2;
        if (c >= r) c = r2 - c;
        return c - b;
    }
};
struct OpWrap2 {
    static constexpr bool vector = false;
    TW_INLINE static float f(float x, float b) noexcept {
        const float lo = -b;
        const float r = b + b;
        if (x >= b) {
            x = x - r;
            if (x < b) return x;
        } else if (x < lo) {
            x = x + r;
            if (x >= lo) return x;
        } else {
            return x;
        }
        if (b == 0.0f) return lo;
        return x - std::floor((x + b) / r) * r;
    }
};
struct OpGcd {
    static constexpr bool vector = false;
    TW_INLINE static float f(float a, float b) noexcept {
        const std::int64_t x = to_i64(a);
        const std::int64_t y = to_i64(b);
        if (x == 0) return static_cast<float>(y);
        if (y == 0) return static_cast<float>(x);
        return static_cast<float>(signed_gcd(x, y));
    }
};
struct OpLcm {
    static constexpr bool vector = false;
    TW_INLINE static float f(float a, float b) noexcept {
        const std::int64_t x = to_i64(a);
        const std::int64_t y = to_i64(b);
        if (x == 0 || y == 0) return 0.0f;
        const std::int64_t g = signed_gcd(x, y);
        // The quotient overflows only for x = INT64_MIN and g = -1; its true
        // value 2^63 saturates, which leaves the final float unchanged
        // (-(2^63 - 1) and -2^63 round to the same float).
        const std::int64_t q = (x == kI64Min && g == -1) ? kI64Max : x / g;
        std::int64_t p = 0;
        if (__builtin_mul_overflow(q, y, &p)) p = ((q < 0) != (y < 0)) ? kI64Min : kI64Max;
        return static_cast<float>(p);
    }
};
struct OpHypotApx {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T a, T b) noexcept {
        const T x = fabs_bits(a);
        const T y = fabs_bits(b);
        return (x + y) - k<T>(0.41421357f) * OpMin::f(x, y);
    }
};

// ---- one-operand operators ------------------------------------------------

struct OpNeg {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return -x;
    }
};
struct OpAbs {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return fabs_bits(x);
    }
};

// A unary operator that is one call of the C math library.
#define TW_LIBM_UNARY(Name, expr)                                   \
    struct Name {                                                   \
        static constexpr bool vector = false;                       \
        TW_INLINE static float f(float x) noexcept { return expr; } \
    };
TW_LIBM_UNARY(OpSin, std::sin(x))
TW_LIBM_UNARY(OpCos, std::cos(x))
TW_LIBM_UNARY(OpTan, std::tan(x))
TW_LIBM_UNARY(OpAsin, std::asin(x))
TW_LIBM_UNARY(OpAcos, std::acos(x))
TW_LIBM_UNARY(OpAtan, std::atan(x))
TW_LIBM_UNARY(OpExp, std::exp(x))
TW_LIBM_UNARY(OpExp10, std::pow(10.0f, x))
TW_LIBM_UNARY(OpLog, std::log(x))
TW_LIBM_UNARY(OpLog10, std::log10(x))
TW_LIBM_UNARY(OpFloor, std::floor(x))
TW_LIBM_UNARY(OpCeil, std::ceil(x))
TW_LIBM_UNARY(OpRint, std::rint(x))
TW_LIBM_UNARY(OpFrac, x - std::floor(x))
TW_LIBM_UNARY(OpLog2, std::log2(x))
TW_LIBM_UNARY(OpSinh, std::sinh(x))
TW_LIBM_UNARY(OpCosh, std::cosh(x))
TW_LIBM_UNARY(OpTanh, std::tanh(x))
TW_LIBM_UNARY(OpMidiCps, std::exp2((x - 69.0f) / 12.0f) * 440.0f)
TW_LIBM_UNARY(OpCpsMidi, std::log2(x / 440.0f) * 12.0f + 69.0f)
TW_LIBM_UNARY(OpMidiRatio, std::exp2(x / 12.0f))
TW_LIBM_UNARY(OpRatioMidi, std::log2(x) * 12.0f)
TW_LIBM_UNARY(OpDbAmp, std::pow(10.0f, x * 0.05f))
TW_LIBM_UNARY(OpAmpDb, std::log10(x) * 20.0f)
TW_LIBM_UNARY(OpOctCps, std::exp2(x - 4.75f) * 440.0f)
TW_LIBM_UNARY(OpCpsOct, std::log2(x * 0.0022727272f) + 4.75f)
#undef TW_LIBM_UNARY

struct OpSqrt {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return sqrt_ieee(x);
    }
};
struct OpAsInt {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return to_f(to_i32(x));
    }
};
struct OpAsFloat {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return x;
    }
};
struct OpSquared {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return x * x;
    }
};
struct OpCubed {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return (x * x) * x;
    }
};
struct OpRecip {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return k<T>(1.0f) / x;
    }
};
struct OpSign {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return select(x < k<T>(0.0f), k<T>(-1.0f), select(x > k<T>(0.0f), k<T>(1.0f), k<T>(0.0f)));
    }
};
struct OpDistort {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        return x / (k<T>(1.0f) + fabs_bits(x));
    }
};
struct OpSoftClip {
    static constexpr bool vector = true;
    template <class T>
    TW_INLINE static T f(T x) noexcept {
        // Both branches are computed in the vector form; the discarded one may
        // divide by zero, which only raises a masked flag.
        const T ax = fabs_bits(x);
        return select(ax <= k<T>(0.5f), x, (ax - k<T>(0.25f)) / x);
    }
};

// ---- tables: number, name and implementation in one list ------------------

#define TW_BINARY_OPS(X)          \
    X(Add, "add", OpAdd)          \
    X(Sub, "sub", OpSub)          \
    X(Mul, "mul", OpMul)          \
    X(Div, "div", OpDiv)          \
    X(Mod, "mod", OpMod)          \
    X(Pow, "pow", OpPow)          \
    X(Min, "min", OpMin)          \
    X(Max, "max", OpMax)          \
    X(Atan2, "atan2", OpAtan2)    \
    X(Gt, "gt", OpGt)             \
    X(Lt, "lt", OpLt)             \
    X(Ge, "ge", OpGe)             \
    X(Le, "le", OpLe)             \
    X(Eq, "eq", OpEq)             \
    X(Ne, "ne", OpNe)             \
    X(BitAnd, "bitand", OpBitAnd) \
    X(BitOr, "bitor", OpBitOr)    \
    X(BitXor, "bitxor", OpBitXor) \
    X(LShift, "lshift", OpLShift) \
    X(RShift, "rshift", OpRShift) \
    X(Hypot, "hypot", OpHypot)    \
    X(Ring1, "ring1", OpRing1)    \
    X(Ring2, "ring2", OpRing2)    \
    X(Ring3, "ring3", OpRing3)    \
    X(Ring4, "ring4", OpRing4)    \
    X(SumSqr, "sumsqr", OpSumSqr) \
    X(DifSqr, "difsqr", OpDifSqr) \
    X(SqrSum, "sqrsum", OpSqrSum) \
    X(SqrDif, "sqrdif", OpSqrDif) \
    X(AbsDif, "absdif", OpAbsDif) \
    X(Thresh, "thresh", OpThresh) \
    X(Clip2, "clip2", OpClip2)    \
    X(Excess, "excess", OpExcess) \
    X(Round, "round", OpRound)    \
    X(Trunc, "trunc", OpTrunc)    \
    X(Fold2, "fold2", OpFold2)    \
    X(Wrap2, "wrap2", OpWrap2)    \
    X(Gcd, "gcd", OpGcd)          \
    X(Lcm, "lcm", OpLcm)          \
    X(HypotApx, "hypot_apx", OpHypotApx)

#define TW_UNARY_OPS(X)                    \
    X(Neg, "neg", OpNeg)                   \
    X(Abs, "abs", OpAbs)                   \
    X(Sin, "sin", OpSin)                   \
    X(Cos, "cos", OpCos)                   \
    X(Tan, "tan", OpTan)                   \
    X(Asin, "asin", OpAsin)                \
    X(Acos, "acos", OpAcos)                \
    X(Atan, "atan", OpAtan)                \
    X(Exp, "exp", OpExp)                   \
    X(Exp10, "exp10", OpExp10)             \
    X(Log, "log", OpLog)                   \
    X(Log10, "log10", OpLog10)             \
    X(Sqrt, "sqrt", OpSqrt)                \
    X(Floor, "floor", OpFloor)             \
    X(Ceil, "ceil", OpCeil)                \
    X(Rint, "rint", OpRint)                \
    X(AsInt, "as_int", OpAsInt)            \
    X(AsFloat, "as_float", OpAsFloat)      \
    X(Squared, "squared", OpSquared)       \
    X(Cubed, "cubed", OpCubed)             \
    X(Recip, "recip", OpRecip)             \
    X(Frac, "frac", OpFrac)                \
    X(Sign, "sign", OpSign)                \
    X(Log2, "log2", OpLog2)                \
    X(Sinh, "sinh", OpSinh)                \
    X(Cosh, "cosh", OpCosh)                \
    X(Tanh, "tanh", OpTanh)                \
    X(MidiCps, "midicps", OpMidiCps)       \
    X(CpsMidi, "cpsmidi", OpCpsMidi)       \
    X(MidiRatio, "midiratio", OpMidiRatio) \
    X(RatioMidi, "ratiomidi", OpRatioMidi) \
    X(DbAmp, "dbamp", OpDbAmp)             \
    X(AmpDb, "ampdb", OpAmpDb)             \
    X(OctCps, "octcps", OpOctCps)          \
    X(CpsOct, "cpsoct", OpCpsOct)          \
    X(Distort, "distort", OpDistort)       \
    X(SoftClip, "softclip", OpSoftClip)

#define TW_NAME(code, name, impl) name,
#define TW_BINARY_CODE(code, name, impl) BinaryOp::code,
#define TW_UNARY_CODE(code, name, impl) UnaryOp::code,

constexpr std::array<std::string_view, BinaryOp::count> kBinaryNames{TW_BINARY_OPS(TW_NAME)};
constexpr std::array<std::string_view, UnaryOp::count> kUnaryNames{TW_UNARY_OPS(TW_NAME)};
constexpr std::array<BinaryOp::Code, BinaryOp::count> kBinaryCodes{TW_BINARY_OPS(TW_BINARY_CODE)};
constexpr std::array<UnaryOp::Code, UnaryOp::count> kUnaryCodes{TW_UNARY_OPS(TW_UNARY_CODE)};

template <class Codes>
constexpr bool in_number_order(const Codes& codes) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] != i) return false;
    }
    return true;
}
static_assert(in_number_order(kBinaryCodes), "binary operator list out of number order");
static_assert(in_number_order(kUnaryCodes), "unary operator list out of number order");

// Calls `fn(Impl{})` with the implementation struct of `op`: the one switch of
// every entry point.
template <class Fn>
inline decltype(auto) with_binary(BinaryOp op, Fn&& fn) noexcept {
#define TW_CASE(code, name, impl) \
    case BinaryOp::code:          \
        return fn(impl{});
    switch (op.code()) { TW_BINARY_OPS(TW_CASE) }
#undef TW_CASE
    return fn(OpAdd{});
}

template <class Fn>
inline decltype(auto) with_unary(UnaryOp op, Fn&& fn) noexcept {
#define TW_CASE(code, name, impl) \
    case UnaryOp::code:           \
        return fn(impl{});
    switch (op.code()) { TW_UNARY_OPS(TW_CASE) }
#undef TW_CASE
    return fn(OpNeg{});
}

#undef TW_NAME
#undef TW_BINARY_CODE
#undef TW_UNARY_CODE
#undef TW_BINARY_OPS
#undef TW_UNARY_OPS

template <class Names>
std::int32_t find_name(const Names& names, std::string_view name) noexcept {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<std::int32_t>(i);
    }
    return -1;
}

// ---- loops, one per operator, shape and instruction set -------------------

// Operators whose vector form needs more than the helpers that take any width
// (the SSE2 square root and int32 conversion, the shifts built on them) stay
// at four lanes on every path.
template <class Op>
constexpr bool kWide = Op::vector;
template <>
constexpr bool kWide<OpBitAnd> = false;
template <>
constexpr bool kWide<OpBitOr> = false;
template <>
constexpr bool kWide<OpBitXor> = false;
template <>
constexpr bool kWide<OpLShift> = false;
template <>
constexpr bool kWide<OpRShift> = false;
template <>
constexpr bool kWide<OpHypot> = false;
template <>
constexpr bool kWide<OpSqrt> = false;
template <>
constexpr bool kWide<OpAsInt> = false;

// An operand: an array read element by element, or one value held for every
// element. `get<T>(i)` gives element i as a float, or the elements from i on
// as a vector.
struct Array {
    const float* p;
    template <class T>
    TW_INLINE T get(std::size_t i) const noexcept {
        if constexpr (std::is_same_v<T, float>) {
            return p[i];
        } else {
            T v;
            std::memcpy(&v, p + i, sizeof v);
            return v;
        }
    }
};
struct Held {
    float x;
    template <class T>
    TW_INLINE T get(std::size_t) const noexcept {
        return k<T>(x);
    }
};

// An operator over its operands: `at<T>(i)` is the result from element i on.
template <class Op, class A, class B>
struct Binary {
    using Impl = Op;
    A a;
    B b;
    template <class T>
    TW_INLINE T at(std::size_t i) const noexcept {
        return Op::f(a.template get<T>(i), b.template get<T>(i));
    }
};
template <class Op, class X>
struct Unary {
    using Impl = Op;
    X x;
    template <class T>
    TW_INLINE T at(std::size_t i) const noexcept {
        return Op::f(x.template get<T>(i));
    }
};

// Vectors of type V from element i, two at a time, then one; returns the
// first element not written.
template <class V, class K>
TW_INLINE std::size_t vector_run(const K& kern, float* out, std::size_t i, std::size_t n) noexcept {
    constexpr std::size_t lanes = sizeof(V) / sizeof(float);
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
        const V r0 = kern.template at<V>(i);
        const V r1 = kern.template at<V>(i + lanes);
        std::memcpy(out + i, &r0, sizeof r0);
        std::memcpy(out + i + lanes, &r1, sizeof r1);
    }
    if (i + lanes <= n) {
        const V r = kern.template at<V>(i);
        std::memcpy(out + i, &r, sizeof r);
        i += lanes;
    }
    return i;
}

template <class K>
TW_INLINE void scalar_run(const K& kern, float* out, std::size_t i, std::size_t n) noexcept {
    for (; i < n; ++i) out[i] = kern.template at<float>(i);
}

// Four lanes where the operator has a vector form, the rest element by element.
template <class K>
void run_portable(K kern, float* out, std::size_t n) noexcept {
    std::size_t i = 0;
    if constexpr (K::Impl::vector) i = vector_run<V4>(kern, out, i, n);
    scalar_run(kern, out, i, n);
}

#if defined(__x86_64__)
template <class K>
TW_AVX2 void run_avx2(K kern, float* out, std::size_t n) noexcept {
    std::size_t i = vector_run<V8>(kern, out, 0, n);
    if (i + kLanes <= n) {
        const V4 r = kern.template at<V4>(i);
        std::memcpy(out + i, &r, sizeof r);
        i += kLanes;
    }
    scalar_run(kern, out, i, n);
}
#endif

// The one branch on the instruction set; `isa` is never above what the
// processor has.
template <class K>
inline void run(Isa isa, K kern, float* out, std::size_t n) noexcept {
#if defined(__x86_64__)
    if constexpr (kWide<typename K::Impl>) {
        if (isa == Isa::Avx2) return run_avx2(kern, out, n);
    }
#endif
    (void)isa;
    run_portable(kern, out, n);
}

// Decided once at load time, so the audio thread never takes the lock of a
// function-local static's first initialisation. A kernel called before this
// initialiser ran sees the zero value, Portable.
//
// There is no 16-lane path: a kernel's output is read at once by the next
// UGen, mostly with 4-lane or single loads, and such a load cannot take its
// value from part of a pending 64-byte store, so it waits for the store to
// reach the cache. Measured on the benchmark synths, 16-lane kernels made
// the sine synth faster and the voice synth (Mul feeding Pan2) slower by more;
// 8 lanes gained on both.
const Isa kBest = cpu::avx2() ? Isa::Avx2 : Isa::Portable;

Isa usable(Isa isa) noexcept {
    return std::min(isa, kBest);
}

// Breaking the slice length rule is a programming error of the caller; there
// is no sensible output to write, so the process stops with a message
// written straight to the unbuffered stderr.
[[noreturn]] __attribute__((cold)) void length_fault(const char* kernel, const char* input,
                                                     std::size_t length, std::size_t n) noexcept {
    std::fprintf(stderr, "internal error: builtins::%s: input %s holds %zu values for an output of %zu\n",
                 kernel, input, length, n);
    std::abort();
}

}  // namespace

// ---- names ------------------------------------------------------------------

std::int32_t BinaryOp::from_name(std::string_view name) noexcept {
    return find_name(kBinaryNames, name);
}

std::string_view BinaryOp::name_of(std::uint32_t number) noexcept {
    return number < count ? kBinaryNames[number] : std::string_view{};
}

std::int32_t UnaryOp::from_name(std::string_view name) noexcept {
    return find_name(kUnaryNames, name);
}

std::string_view UnaryOp::name_of(std::uint32_t number) noexcept {
    return number < count ? kUnaryNames[number] : std::string_view{};
}

// ---- per-element rules ------------------------------------------------------

float apply_binary(BinaryOp op, float a, float b) noexcept {
    return with_binary(op, [&](auto impl) -> float { return decltype(impl)::f(a, b); });
}

float apply_unary(UnaryOp op, float x) noexcept {
    return with_unary(op, [&](auto impl) -> float { return decltype(impl)::f(x); });
}

// ---- block kernels ------------------------------------------------------------

Isa best_isa() noexcept {
    return kBest;
}

void binary_fill(BinaryOp op, float a, float b, float* out, std::size_t n) noexcept {
    if (n == 0) return;
    fill(out, apply_binary(op, a, b), n);
}

void binary_array_scalar(Isa isa, BinaryOp op, const float* a, float b, float* out, std::size_t n) noexcept {
    isa = usable(isa);
    with_binary(op, [&](auto impl) { run(isa, Binary<decltype(impl), Array, Held>{{a}, {b}}, out, n); });
}

void binary_scalar_array(Isa isa, BinaryOp op, float a, const float* b, float* out, std::size_t n) noexcept {
    isa = usable(isa);
    with_binary(op, [&](auto impl) { run(isa, Binary<decltype(impl), Held, Array>{{a}, {b}}, out, n); });
}

void binary_array_array(Isa isa, BinaryOp op, const float* a, const float* b, float* out,
                        std::size_t n) noexcept {
    isa = usable(isa);
    with_binary(op, [&](auto impl) { run(isa, Binary<decltype(impl), Array, Array>{{a}, {b}}, out, n); });
}

void unary_array(Isa isa, UnaryOp op, const float* x, float* out, std::size_t n) noexcept {
    isa = usable(isa);
    with_unary(op, [&](auto impl) { run(isa, Unary<decltype(impl), Array>{{x}}, out, n); });
}

void binary_array_scalar(BinaryOp op, const float* a, float b, float* out, std::size_t n) noexcept {
    with_binary(op, [&](auto impl) { run(kBest, Binary<decltype(impl), Array, Held>{{a}, {b}}, out, n); });
}

void binary_scalar_array(BinaryOp op, float a, const float* b, float* out, std::size_t n) noexcept {
    with_binary(op, [&](auto impl) { run(kBest, Binary<decltype(impl), Held, Array>{{a}, {b}}, out, n); });
}

void binary_array_array(BinaryOp op, const float* a, const float* b, float* out, std::size_t n) noexcept {
    with_binary(op, [&](auto impl) { run(kBest, Binary<decltype(impl), Array, Array>{{a}, {b}}, out, n); });
}

void unary_fill(UnaryOp op, float x, float* out, std::size_t n) noexcept {
    if (n == 0) return;
    fill(out, apply_unary(op, x), n);
}

void unary_array(UnaryOp op, const float* x, float* out, std::size_t n) noexcept {
    with_unary(op, [&](auto impl) { run(kBest, Unary<decltype(impl), Array>{{x}}, out, n); });
}

void binary_slice(BinaryOp op, std::span<const float> a, std::span<const float> b,
                  std::span<float> out) noexcept {
    const std::size_t n = out.size();
    if (n == 0) return;
    if (a.size() != 1 && a.size() < n) length_fault("binary_slice", "a", a.size(), n);
    if (b.size() != 1 && b.size() < n) length_fault("binary_slice", "b", b.size(), n);
    const bool a_one = a.size() == 1;
    const bool b_one = b.size() == 1;
    if (a_one && b_one) {
        binary_fill(op, a[0], b[0], out.data(), n);
    } else if (b_one) {
        binary_array_scalar(op, a.data(), b[0], out.data(), n);
    } else if (a_one) {
        binary_scalar_array(op, a[0], b.data(), out.data(), n);
    } else {
        binary_array_array(op, a.data(), b.data(), out.data(), n);
    }
}

void unary_slice(UnaryOp op, std::span<const float> x, std::span<float> out) noexcept {
    const std::size_t n = out.size();
    if (n == 0) return;
    if (x.size() == 1) {
        unary_fill(op, x[0], out.data(), n);
    } else {
        if (x.size() < n) length_fault("unary_slice", "x", x.size(), n);
        unary_array(op, x.data(), out.data(), n);
    }
}

}  // namespace tarnweave::builtins
