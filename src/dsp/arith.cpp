// The arithmetic family: operator UGens and the fused sums.
//
// The operator UGens hand their slices to the operator math's slice kernels
// (core/builtins), which pick the broadcast shape and the operator once per
// call. The fused UGens do the same here: the shape (which inputs hold one
// value) is resolved once per call into one of 2^N specialised loops, so no
// loop branches per frame on shapes. Each loop runs four lanes at a time with
// the compiler's vector extension; a lane add or multiply is the same IEEE
// single-precision operation as the scalar one, so every frame gets the bits
// of the scalar formula (contraction is off project-wide, and the formulas
// below round every operation on its own in the written order).
#include "src/dsp/arith.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu.hpp"
#include "core/lanes.hpp"
#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp {

namespace {

// ---- faults ---------------------------------------------------------------------
// A wrong input count or a too-short input slice is a programming error of the
// caller (the compiler guarantees both); there is no meaningful output, so the
// process stops with a fixed message formatted on the stack.

[[noreturn]] __attribute__((cold)) void input_count_fault(const char* type, std::size_t given,
                                                          std::size_t needed) noexcept {
    std::fprintf(stderr, "internal error: %s: %zu input slices for %zu inputs\n", type, given, needed);
    std::abort();
}

[[noreturn]] __attribute__((cold)) void input_length_fault(const char* type, std::size_t input,
                                                           std::size_t length, std::size_t n) noexcept {
    std::fprintf(stderr, "internal error: %s: input %zu holds %zu values for an output of %zu\n", type, input,
                 length, n);
    std::abort();
}

void require_inputs(const char* type, Inputs inputs, std::size_t needed) noexcept {
    if (inputs.size() < needed) input_count_fault(type, inputs.size(), needed);
}

// ---- four-lane helpers -------------------------------------------------------------

using lanes::fill;
using lanes::kLanes;
using lanes::load;
using lanes::splat;
using lanes::store;
using lanes::V4;

// One input under the broadcast rule, its shape fixed at compile time.
template <bool Single>
struct Reader;

template <>
struct Reader<true> {
    explicit Reader(const float* p) noexcept : value(*p), lanes(splat(*p)) {}
    V4 vec(std::size_t) const noexcept { return lanes; }
    float at(std::size_t) const noexcept { return value; }
    float value;
    V4 lanes;
};

template <>
struct Reader<false> {
    explicit Reader(const float* p) noexcept : data(p) {}
    V4 vec(std::size_t i) const noexcept { return load(data + i); }
    float at(std::size_t i) const noexcept { return data[i]; }
    const float* data;
};

// ---- shape dispatch for the fused forms --------------------------------------------

template <std::size_t N>
using ShapeLoop = void (*)(const std::array<const float*, N>& in, float* out, std::size_t n) noexcept;

constexpr bool single_in(std::size_t mask, std::size_t input) {
    return ((mask >> input) & 1u) != 0;
}

// The loop for one shape: bit i of Mask set means input i holds one value.
template <class Op, std::size_t Mask, std::size_t... I>
void shaped_loop(const std::array<const float*, sizeof...(I)>& in, float* out, std::size_t n,
                 std::index_sequence<I...>) noexcept {
    constexpr std::size_t all_single = (std::size_t{1} << sizeof...(I)) - 1;
    if constexpr (Mask == all_single) {
        fill(out, Op::apply(in[I][0]...), n);  // computed once for the call
    } else {
        const std::tuple<Reader<single_in(Mask, I)>...> r{Reader<single_in(Mask, I)>(in[I])...};
        std::size_t i = 0;
        for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
            const V4 r0 = Op::apply(std::get<I>(r).vec(i)...);
            const V4 r1 = Op::apply(std::get<I>(r).vec(i + kLanes)...);
            store(out + i, r0);
            store(out + i + kLanes, r1);
        }
        for (; i + kLanes <= n; i += kLanes) store(out + i, Op::apply(std::get<I>(r).vec(i)...));
        for (; i < n; ++i) out[i] = Op::apply(std::get<I>(r).at(i)...);
    }
}

template <class Op, std::size_t N, std::size_t Mask>
void shape_entry(const std::array<const float*, N>& in, float* out, std::size_t n) noexcept {
    shaped_loop<Op, Mask>(in, out, n, std::make_index_sequence<N>{});
}

template <class Op, std::size_t N, std::size_t... Masks>
constexpr std::array<ShapeLoop<N>, sizeof...(Masks)> make_shapes(std::index_sequence<Masks...>) {
    return {&shape_entry<Op, N, Masks>...};
}

// All 2^N shapes of an N-input operation, indexed by the single-value mask.
template <class Op, std::size_t N>
inline constexpr auto kShapes = make_shapes<Op, N>(std::make_index_sequence<std::size_t{1} << N>{});

// Checks the inputs (count first, then each length, in order) before writing
// anything, then runs the loop of the call's shape.
template <class Op, std::size_t N>
void run_fused(const char* type, Inputs inputs, Output out) noexcept {
    require_inputs(type, inputs, N);
    const std::size_t n = out.size();
    if (n == 0) return;
    std::array<const float*, N> in{};
    std::size_t mask = 0;
    for (std::size_t k = 0; k < N; ++k) {
        const std::size_t len = inputs[k].size();
        if (len == 1) {
            mask |= std::size_t{1} << k;
        } else if (len < n) {
            input_length_fault(type, k, len, n);
        }
        in[k] = inputs[k].data();
    }
    kShapes<Op, N>[mask](in, out.data(), n);
}

// The fused formulas, for one value (float) or four lanes (V4) alike.
struct MulAddOp {
    template <class T>
    static T apply(T a, T b, T c) noexcept {
        const T product = a * b;  // rounded to f32 before the addition
        return product + c;
    }
};
struct Sum3Op {
    template <class T>
    static T apply(T a, T b, T c) noexcept {
        const T ab = a + b;
        return ab + c;
    }
};
struct Sum4Op {
    template <class T>
    static T apply(T a, T b, T c, T d) noexcept {
        const T ab = a + b;
        const T abc = ab + c;
        return abc + d;
    }
};

}  // namespace

// ---- binop::BinaryOp --------------------------------------------------------------

namespace binop {

std::unique_ptr<UGen> BinaryOp::build(const UGenConfig& config, BuildCtx&) {
    const auto op = config.op ? builtins::BinaryOp::from_number(*config.op) : std::nullopt;
    return std::make_unique<BinaryOp>(op.value_or(builtins::BinaryOp::Add));
}

void BinaryOp::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    require_inputs("binop::BinaryOp", inputs, 2);
    builtins::binary_slice(op_, inputs[0], inputs[1], out);
}

namespace {

#if defined(__x86_64__)
const bool kProductAvx512 = cpu::avx512f();

// out[i] = a[i] * b, sixteen frames a vector, the last 1..15 in one masked
// vector that neither reads nor writes past n; each frame one single-precision
// multiply, the bits of the scalar product.
__attribute__((target("avx512f"), always_inline)) inline void product_held_avx512(const float* a, float b,
                                                                                  float* out,
                                                                                  std::size_t n) noexcept {
    const __m512 bv = _mm512_set1_ps(b);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(a + i), bv));
    if (i < n) {
        const auto m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(out + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, a + i), bv));
    }
}

// out[i] = a[i] * b[i], the same way.
__attribute__((target("avx512f"), always_inline)) inline void product_avx512(const float* a, const float* b,
                                                                             float* out,
                                                                             std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
    if (i < n) {
        const auto m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(
            out + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i)));
    }
}

// The products of a batch of Muls whose inputs are whole signals or a
// signal and a held value (the gain stage, an envelope over an oscillator);
// returns the instances of any other shape, one bit each, for the general
// path. Their outputs are read only after the whole batch, so the wide
// stores cost no store-forwarding stall on narrower loads.
__attribute__((target("avx512f"))) std::uint32_t products_avx512(const Inputs* inputs, const Output* outs,
                                                                 std::size_t n) noexcept {
    std::uint32_t rest = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Inputs in = inputs[k];
        const Output out = outs[k];
        if (in.size() < 2 || in[0].size() == 1 || in[0].size() < out.size()) {
            rest |= 1u << k;
        } else if (in[1].size() == 1) {
            product_held_avx512(in[0].data(), in[1][0], out.data(), out.size());
        } else if (in[1].size() >= out.size()) {
            product_avx512(in[0].data(), in[1].data(), out.data(), out.size());
        } else {
            rest |= 1u << k;
        }
    }
    return rest;
}
#endif

}  // namespace

template <builtins::BinaryOp::Code Code>
bool BinaryOp::process_batch_fixed(UGen* const*, const Inputs* inputs, const Output* outs, std::size_t n,
                                   const ProcessCtx&) noexcept {
    const auto general = [&](std::size_t k) {
        const Inputs in = inputs[k];
        require_inputs("binop::BinaryOp", in, 2);
        builtins::binary_slice(Code, in[0], in[1], outs[k]);
    };
#if defined(__x86_64__)
    if (Code == builtins::BinaryOp::Mul && kProductAvx512 && n <= 32) {
        for (std::uint32_t rest = products_avx512(inputs, outs, n); rest != 0; rest &= rest - 1)
            general(static_cast<std::size_t>(std::countr_zero(rest)));
        return true;
    }
#endif
    for (std::size_t k = 0; k < n; ++k) general(k);
    return true;
}

template bool BinaryOp::process_batch_fixed<builtins::BinaryOp::Mul>(UGen* const*, const Inputs*,
                                                                     const Output*, std::size_t,
                                                                     const ProcessCtx&) noexcept;

}  // namespace binop

// ---- unop::UnaryOp -----------------------------------------------------------------

namespace unop {

std::unique_ptr<UGen> UnaryOp::build(const UGenConfig& config, BuildCtx&) {
    const auto op = config.op ? builtins::UnaryOp::from_number(*config.op) : std::nullopt;
    return std::make_unique<UnaryOp>(op.value_or(builtins::UnaryOp::Neg));
}

void UnaryOp::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    require_inputs("unop::UnaryOp", inputs, 1);
    builtins::unary_slice(op_, inputs[0], out);
}

}  // namespace unop

// ---- fused ------------------------------------------------------------------------

namespace fused {

std::unique_ptr<UGen> MulAdd::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<MulAdd>();
}
std::unique_ptr<UGen> Sum3::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Sum3>();
}
std::unique_ptr<UGen> Sum4::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Sum4>();
}

void MulAdd::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    run_fused<MulAddOp, 3>("fused::MulAdd", inputs, out);
}
void Sum3::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    run_fused<Sum3Op, 3>("fused::Sum3", inputs, out);
}
void Sum4::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    run_fused<Sum4Op, 4>("fused::Sum4", inputs, out);
}

}  // namespace fused

}  // namespace tarnweave::dsp

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::arith {

using namespace rows;

namespace {

// Add, Sub, Mul and Div: a BinaryOp with its operator fixed; `op` is ignored.
template <builtins::BinaryOp::Code Code>
std::unique_ptr<UGen> build_fixed(const UGenConfig&, BuildCtx&) {
    return std::make_unique<binop::BinaryOp>(Code);
}

constexpr InputDescriptor kBinaryOpUGen[] = {{"a", 0.0f}, {"b", 0.0f}};
constexpr InputDescriptor kUnaryOpUGen[] = {{"a", 0.0f}};
constexpr InputDescriptor kMulAdd[] = {{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}};
constexpr InputDescriptor kSum3[] = {{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}};
constexpr InputDescriptor kSum4[] = {{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}, {"d", 0.0f}};
constexpr InputDescriptor kAdd[] = {{"a", 0.0f}, {"b", 0.0f}};
constexpr InputDescriptor kSub[] = {{"a", 0.0f}, {"b", 0.0f}};
constexpr InputDescriptor kMul[] = {{"a", 0.0f}, {"b", 0.0f}};
constexpr InputDescriptor kDiv[] = {{"a", 0.0f}, {"b", 0.0f}};

}  // namespace

// Only BinaryOpUGen and UnaryOpUGen name an operator family: the compiler asks
// their definitions for an operator name; the fixed faces take none.
constexpr std::array<UGenDescriptor, 9> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(2),
     .name = "BinaryOpUGen",
     .inputs = kBinaryOpUGen,
     .rates = kKrAr,
     .build = &binop::BinaryOp::build,
     .op_family = OpFamily::Binary,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "UnaryOpUGen",
     .inputs = kUnaryOpUGen,
     .rates = kKrAr,
     .build = &unop::UnaryOp::build,
     .op_family = OpFamily::Unary,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "MulAdd",
     .inputs = kMulAdd,
     .rates = kKrAr,
     .build = &fused::MulAdd::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "Sum3",
     .inputs = kSum3,
     .rates = kKrAr,
     .build = &fused::Sum3::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "Sum4",
     .inputs = kSum4,
     .rates = kKrAr,
     .build = &fused::Sum4::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Add",
     .inputs = kAdd,
     .rates = kKrAr,
     .build = &build_fixed<builtins::BinaryOp::Add>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Sub",
     .inputs = kSub,
     .rates = kKrAr,
     .build = &build_fixed<builtins::BinaryOp::Sub>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Mul",
     .inputs = kMul,
     .rates = kKrAr,
     .build = &build_fixed<builtins::BinaryOp::Mul>,
     .default_rate = UGenRate::Ar,
     .batch = &binop::BinaryOp::process_batch_fixed<builtins::BinaryOp::Mul>},
    {.arity = exact(2),
     .name = "Div",
     .inputs = kDiv,
     .rates = kKrAr,
     .build = &build_fixed<builtins::BinaryOp::Div>,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::arith
