// The operator math shared by the operator UGens, the PV program language and
// the client library: 40 two-operand and 37 one-operand operators on 32-bit
// floats, their numbering and names, the per-element rules and the block
// kernels that apply them over float arrays.
//
// An operator's number is its identity everywhere it is stored or sent, so the
// enumerators below are never renumbered. Names are plain lowercase ASCII and
// are matched byte for byte.
//
// Numerics: every operation is single precision and rounded on its own in the
// order the formula is written (no contraction, no reassociation, no wider
// intermediate); transcendental functions are the single-precision C library
// ones. The block kernels give exactly the bits of `apply_binary` /
// `apply_unary` for every element, whichever loop (vector or element by
// element) computes it; the one exception is the payload of a NaN made from
// two NaN operands, which IEEE arithmetic leaves open.
//
// The kernels run on the audio thread: noexcept, no allocation, no lock. They
// resolve the operator and the broadcast shape once per call and then run a
// loop specialised for that pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnweave::builtins {

// A two-operand operator, a the first operand, b the second.
class BinaryOp {
  public:
    enum Code : std::uint32_t {
        Add = 0,    // a + b
        Sub = 1,    // a - b
        Mul = 2,    // a * b
        Div = 3,    // a / b, IEEE
        Mod = 4,    // fmodf(a, b), sign of a, NaN for b = 0
        Pow = 5,    // powf(a, b)
        Min = 6,    // a < b ? a : b
        Max = 7,    // a > b ? a : b
        Atan2 = 8,  // atan2f(a, b), a is y
        Gt = 9,     // comparisons give exactly 1.0 or 0.0
        Lt = 10,
        Ge = 11,
        Le = 12,
        Eq = 13,
        Ne = 14,      // 1.0 when either operand is NaN
        BitAnd = 15,  // on int32 with saturation, NaN as 0
        BitOr = 16,
        BitXor = 17,
        LShift = 18,  // count = int32(b) & 31
        RShift = 19,  // arithmetic
        Hypot = 20,   // sqrt(a*a + b*b), unscaled
        Ring1 = 21,   // a*b + a
        Ring2 = 22,   // (a*b + a) + b
        Ring3 = 23,   // (a*a) * b
        Ring4 = 24,   // (a*a)*b - (a*b)*b
        SumSqr = 25,  // a*a + b*b
        DifSqr = 26,  // a*a - b*b
        SqrSum = 27,  // (a+b) * (a+b)
        SqrDif = 28,  // (a-b) * (a-b)
        AbsDif = 29,  // |a - b|
        Thresh = 30,  // a < b ? 0 : a
        Clip2 = 31,   // a clipped to [-b, b]
        Excess = 32,  // a - clip2(a, b)
        Round = 33,   // b = 0 ? a : floor(a/b + 0.5) * b
        Trunc = 34,   // b = 0 ? a : floor(a/b) * b
        Fold2 = 35,   // a folded into [-b, b]
        Wrap2 = 36,   // a wrapped into [-b, b)
        Gcd = 37,     // on int64 with saturation
        Lcm = 38,
        HypotApx = 39,  // |a| + |b| - 0.41421357 * min(|a|, |b|)
    };
    static constexpr std::uint32_t count = 40;

    constexpr BinaryOp() noexcept = default;
    constexpr BinaryOp(Code code) noexcept : code_(code) {}

    // The operator with this number, or nothing for 40 and above.
    static constexpr std::optional<BinaryOp> from_number(std::uint32_t number) noexcept {
        if (number >= count) return std::nullopt;
        return BinaryOp(static_cast<Code>(number));
    }
    // The number of the operator named exactly `name` (case-sensitive, no
    // trimming), or -1.
    static std::int32_t from_name(std::string_view name) noexcept;
    // The name of operator `number`, or an empty view for 40 and above.
    static std::string_view name_of(std::uint32_t number) noexcept;

    std::string_view name() const noexcept { return name_of(code_); }
    constexpr std::uint32_t number() const noexcept { return code_; }
    constexpr Code code() const noexcept { return code_; }
    constexpr operator Code() const noexcept { return code_; }

  private:
    Code code_ = Add;
};

// A one-operand operator on x.
class UnaryOp {
  public:
    enum Code : std::uint32_t {
        Neg = 0,  // sign bit flipped
        Abs = 1,  // sign bit cleared
        Sin = 2,
        Cos = 3,
        Tan = 4,
        Asin = 5,
        Acos = 6,
        Atan = 7,
        Exp = 8,
        Exp10 = 9,  // powf(10, x)
        Log = 10,
        Log10 = 11,
        Sqrt = 12,
        Floor = 13,
        Ceil = 14,
        Rint = 15,     // nearest, ties to even
        AsInt = 16,    // int32 with saturation, NaN as 0, back to float
        AsFloat = 17,  // x
        Squared = 18,  // x*x
        Cubed = 19,    // (x*x)*x
        Recip = 20,    // 1/x
        Frac = 21,     // x - floor(x)
        Sign = 22,     // -1, 1, else 0 (also for -0 and NaN)
        Log2 = 23,
        Sinh = 24,
        Cosh = 25,
        Tanh = 26,
        MidiCps = 27,    // exp2((x - 69) / 12) * 440
        CpsMidi = 28,    // log2(x / 440) * 12 + 69
        MidiRatio = 29,  // exp2(x / 12)
        RatioMidi = 30,  // log2(x) * 12
        DbAmp = 31,      // powf(10, x * 0.05)
        AmpDb = 32,      // log10(x) * 20
        OctCps = 33,     // exp2(x - 4.75) * 440
        CpsOct = 34,     // log2(x * 0.0022727272) + 4.75
        Distort = 35,    // x / (1 + |x|)
        SoftClip = 36,   // |x| <= 0.5 ? x : (|x| - 0.25) / x
    };
    static constexpr std::uint32_t count = 37;

    constexpr UnaryOp() noexcept = default;
    constexpr UnaryOp(Code code) noexcept : code_(code) {}

    // The operator with this number, or nothing for 37 and above.
    static constexpr std::optional<UnaryOp> from_number(std::uint32_t number) noexcept {
        if (number >= count) return std::nullopt;
        return UnaryOp(static_cast<Code>(number));
    }
    // The number of the operator named exactly `name` (case-sensitive, no
    // trimming), or -1.
    static std::int32_t from_name(std::string_view name) noexcept;
    // The name of operator `number`, or an empty view for 37 and above.
    static std::string_view name_of(std::uint32_t number) noexcept;

    std::string_view name() const noexcept { return name_of(code_); }
    constexpr std::uint32_t number() const noexcept { return code_; }
    constexpr Code code() const noexcept { return code_; }
    constexpr operator Code() const noexcept { return code_; }

  private:
    Code code_ = Neg;
};

// The per-element rules. An operator value outside the enumeration (only
// reachable through a cast) is taken as Add / Neg.
float apply_binary(BinaryOp op, float a, float b) noexcept;
float apply_unary(UnaryOp op, float x) noexcept;

// Block kernels, one per broadcast shape; each writes exactly out[0 .. n).
// `out` must not overlap an input array. "scalar" operands hold for every
// element; the scalar-scalar form computes its one result once.
void binary_fill(BinaryOp op, float a, float b, float* out, std::size_t n) noexcept;
void binary_array_scalar(BinaryOp op, const float* a, float b, float* out, std::size_t n) noexcept;
void binary_scalar_array(BinaryOp op, float a, const float* b, float* out, std::size_t n) noexcept;
void binary_array_array(BinaryOp op, const float* a, const float* b, float* out, std::size_t n) noexcept;

void unary_fill(UnaryOp op, float x, float* out, std::size_t n) noexcept;
void unary_array(UnaryOp op, const float* x, float* out, std::size_t n) noexcept;

// The instruction sets the array kernels can use; they run on the best one
// the processor has, picked once at load time. Every path gives the same bits.
enum class Isa { Portable, Avx2 };
[[nodiscard]] Isa best_isa() noexcept;
// The array kernels on a given path (a path the processor lacks falls back to
// the best one it has); for tests and benchmarks.
void binary_array_scalar(Isa isa, BinaryOp op, const float* a, float b, float* out, std::size_t n) noexcept;
void binary_scalar_array(Isa isa, BinaryOp op, float a, const float* b, float* out, std::size_t n) noexcept;
void binary_array_array(Isa isa, BinaryOp op, const float* a, const float* b, float* out,
                        std::size_t n) noexcept;
void unary_array(Isa isa, UnaryOp op, const float* x, float* out, std::size_t n) noexcept;

// The slice kernels with the UGen input broadcast rule: an input of one value
// holds for every element of out; any other input must hold at least
// out.size() values and is read element by element (values past out.size()
// are not read). With an empty out nothing is examined. An input that breaks
// the length rule is a caller's programming error: the kernel checks the
// inputs in order before writing anything and aborts with a message.
void binary_slice(BinaryOp op, std::span<const float> a, std::span<const float> b,
                  std::span<float> out) noexcept;
void unary_slice(UnaryOp op, std::span<const float> x, std::span<float> out) noexcept;

}  // namespace tarnweave::builtins
