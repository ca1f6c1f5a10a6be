// The per-bin program language of PV_Kernel.
//
// A program is a postfix sequence of operations that computes one float per
// spectral bin from the bin's magnitude, phase, number, the bin count, the
// bin's centre frequency, constants and the UGen's parameter inputs, with the
// 37 one-operand and 40 two-operand operators of `builtins` (same numbering,
// same single-precision results as the operator UGens).
//
// Life of a program: the synth definition compiler turns each word with
// `parse_word` and each number into a `PvOp`, and `compile` checks the list
// (stack discipline, parameter range, length) and packs it into a
// `PvProgram`, on the server thread. The running PV_Kernel calls
// `PvProgram::eval` once per bin on the audio thread: no allocation, no
// checks beyond the ones compile made, one dispatch per operation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/builtins.hpp"
#include "core/result.hpp"

namespace tarnweave::pvprog {

inline constexpr std::size_t kMaxOps = 256;     // longest program
inline constexpr std::size_t kMaxParams = 256;  // parameter words p0 .. p255

enum class PvTag : std::uint8_t {
    constant = 0,   // a JSON number
    mag = 1,        // "mag"
    phase = 2,      // "phase"
    bin = 3,        // "bin"
    nbins = 4,      // "nbins"
    binfreq = 5,    // "binfreq"
    param = 6,      // "p0" .. "p255"
    unary = 7,      // a one-operand operator name
    binary = 8,     // a two-operand operator name
    unknown = 255,  // a word that is none of the above
};

// One operation: a tag, a small index (the parameter number of `param`) and a
// 32-bit value (the float bits of `constant`, the operator number of `unary`
// and `binary`).
struct PvOp {
    PvTag tag = PvTag::unknown;
    std::uint8_t index = 0;
    std::uint32_t value = 0;

    static constexpr PvOp constant(float v) noexcept {
        return {PvTag::constant, 0, std::bit_cast<std::uint32_t>(v)};
    }
    // One of the environment words mag, phase, bin, nbins, binfreq.
    static constexpr PvOp word(PvTag tag) noexcept { return {tag, 0, 0}; }
    static constexpr PvOp param(std::uint8_t n) noexcept { return {PvTag::param, n, 0}; }
    static constexpr PvOp unary(builtins::UnaryOp op) noexcept { return {PvTag::unary, 0, op.number()}; }
    static constexpr PvOp binary(builtins::BinaryOp op) noexcept { return {PvTag::binary, 0, op.number()}; }
    static constexpr PvOp unknown() noexcept { return {}; }

    constexpr float constant_value() const noexcept { return std::bit_cast<float>(value); }
    constexpr bool is_unknown() const noexcept { return tag == PvTag::unknown; }
    // Same tag, index and value bits.
    friend constexpr bool operator==(const PvOp&, const PvOp&) noexcept = default;
};

// What a program sees of one bin. params holds the UGen's parameter values
// (a word beyond them reads 0).
struct PvEnv {
    std::span<const float> params;
    float mag = 0.0f;
    float phase = 0.0f;
    float bin = 0.0f;
    float nbins = 0.0f;
    float binfreq = 0.0f;
};

class PvProgram {
  public:
    // The program of one pushing operation alone (PV_Kernel's "mag" and
    // "phase" for absent expressions): max_depth 1, uses_phase exactly for
    // `phase`. An operator or unknown operation, which could not stand alone,
    // gives the program of the constant 0.
    static PvProgram identity(PvOp op);

    // The program's value for one bin. `stack` must hold at least
    // max_depth() floats; with a shorter one the result is 0 and nothing is
    // evaluated. Allocation-free, audio-thread safe.
    float eval(const PvEnv& env, std::span<float> stack) const noexcept;

    // True when the program is exactly `op`: one operation with the same tag
    // and, for a constant the same value (float comparison), for a parameter
    // the same number, for an operator the same operator.
    bool is_identity(const PvOp& op) const noexcept;

    std::span<const PvOp> ops() const noexcept { return ops_; }
    std::size_t max_depth() const noexcept { return max_depth_; }
    bool uses_phase() const noexcept { return uses_phase_; }

  private:
    PvProgram(std::vector<PvOp> ops, std::size_t max_depth, bool uses_phase)
        : ops_(std::move(ops)), max_depth_(max_depth), uses_phase_(uses_phase) {}
    friend Result<PvProgram> compile(std::vector<PvOp> ops, std::size_t param_count);

    std::vector<PvOp> ops_;
    std::size_t max_depth_;
    bool uses_phase_;
};

// One word of a program: an environment word, a parameter word ("p" and 1 or
// more decimal digits of value 0 .. 255, leading zeros allowed), a one-operand
// operator name, then a two-operand operator name; anything else (the empty
// word included) gives PvOp::unknown(). Matching is exact and case-sensitive.
PvOp parse_word(std::string_view word) noexcept;

// Checks an operation list against a UGen with param_count parameter inputs
// and packs it, or returns the first error:
//   "empty program"
//   "program too long ({} ops, max 256)"
//   "op {}: parameter p{} out of range (the UGen has {} parameter input(s))"
//   "op {}: unary operator needs 1 operand(s), stack has {}"   (and binary, 2)
//   "program must leave exactly one value on the stack, leaves {}"
// An operation that no word or number produces (an unknown tag or operator
// number) is refused with "op {}: unknown operation".
Result<PvProgram> compile(std::vector<PvOp> ops, std::size_t param_count);

}  // namespace tarnweave::pvprog
