/*
 * Turns words into postfix operations, checks a list of them once and runs it on a caller's float
 * stack. compile walks the operations as eval later will, but tracks only the stack depth, and
 * stores the deepest point so that the caller can size the stack. eval relies on that walk and
 * tests neither operand counts nor operator numbers. A new operation therefore has to be added to
 * operands_of, is_valid and eval together, or the checked depth and the real one drift apart.
 */
#include "core/pvprog.hpp"

#include <cassert>
#include <string>

namespace tarnweave::pvprog {
namespace {

// Values an operation takes from the stack; every operation pushes one.
std::size_t operands_of(PvTag tag) noexcept {
    // Unknown tags also land in the default, so compile calls is_valid before it uses this count.
    switch (tag) {
        case PvTag::unary:
            return 1;
        case PvTag::binary:
            return 2;
        default:
            return 0;
    }
}

bool is_valid(const PvOp& op) noexcept {
    switch (op.tag) {
        case PvTag::constant:
        case PvTag::mag:
        case PvTag::phase:
        case PvTag::bin:
        case PvTag::nbins:
        case PvTag::binfreq:
        case PvTag::param:
            return true;
        case PvTag::unary:
            // The fields of PvOp are public, so any number can arrive here; eval casts it to an
            // operator code without another test.
            return op.value < builtins::UnaryOp::count;
        case PvTag::binary:
            return op.value < builtins::BinaryOp::count;
        default:
            return false;
    }
}

// "p" followed by decimal digits only, value 0 .. 255.
bool parse_param(std::string_view word, std::uint8_t& n) noexcept {
    if (word.size() < 2 || word[0] != 'p') return false;
    unsigned value = 0;
    for (char ch : word.substr(1)) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<unsigned>(ch - '0');
        // "p255" runs through 2, 25, 255 and passes, while "p256" stops at 256. The bound also
        // makes the cast to 8 bits below lossless.
        if (value >= kMaxParams) return false;  // also stops before any overflow
    }
    n = static_cast<std::uint8_t>(value);
    return true;
}

}  // namespace

PvOp parse_word(std::string_view word) noexcept {
    if (word == "mag") return PvOp::word(PvTag::mag);
    if (word == "phase") return PvOp::word(PvTag::phase);
    if (word == "bin") return PvOp::word(PvTag::bin);
    if (word == "nbins") return PvOp::word(PvTag::nbins);
    if (word == "binfreq") return PvOp::word(PvTag::binfreq);
    // `n` is set only when parse_param succeeds.
    if (std::uint8_t n; parse_param(word, n)) return PvOp::param(n);
    // A negative number means no match. The one-operand table is asked first, so it would win for
    // a name found in both.
    if (const std::int32_t u = builtins::UnaryOp::from_name(word); u >= 0) {
        return PvOp::unary(static_cast<builtins::UnaryOp::Code>(u));
    }
    if (const std::int32_t b = builtins::BinaryOp::from_name(word); b >= 0) {
        return PvOp::binary(static_cast<builtins::BinaryOp::Code>(b));
    }
    return PvOp::unknown();
}

Result<PvProgram> compile(std::vector<PvOp> ops, std::size_t param_count) {
    if (ops.empty()) return error("empty program");
    if (ops.size() > kMaxOps) {
        return error("program too long (" + std::to_string(ops.size()) + " ops, max " +
                     std::to_string(kMaxOps) + ")");
    }
    std::size_t depth = 0;
    std::size_t max_depth = 0;
    bool uses_phase = false;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const PvOp& op = ops[i];
        const std::string at = "op " + std::to_string(i) + ": ";
        if (!is_valid(op)) return error(at + "unknown operation");
        if (op.tag == PvTag::param && op.index >= param_count) {
            return error(at + "parameter p" + std::to_string(op.index) + " out of range (the UGen has " +
                         std::to_string(param_count) + " parameter input(s))");
        }
        const std::size_t need = operands_of(op.tag);
        if (depth < need) {
            return error(at + (need == 1 ? "unary operator" : "binary operator") + " needs " +
                         std::to_string(need) + " operand(s), stack has " + std::to_string(depth));
        }
        // The test above keeps the subtraction from wrapping. For mag, phase and a binary operator
        // the depth goes 1, 2, 1, so max_depth is 2.
        depth = depth - need + 1;
        if (depth > max_depth) max_depth = depth;
        if (op.tag == PvTag::phase) uses_phase = true;
    }
    // Each operation pushes a value, so depth is at least 1 here and only leftovers can fail: mag
    // followed by phase ends at 2.
    if (depth != 1) {
        return error("program must leave exactly one value on the stack, leaves " + std::to_string(depth));
    }
    return PvProgram(std::move(ops), max_depth, uses_phase);
}

PvProgram PvProgram::identity(PvOp op) {
    assert(is_valid(op) && operands_of(op.tag) == 0 && "identity program of an operator");
    // With assertions compiled out, this replacement still keeps an operator from running on an
    // empty stack.
    if (!is_valid(op) || operands_of(op.tag) != 0) op = PvOp::constant(0.0f);
    return PvProgram({op}, 1, op.tag == PvTag::phase);
}

float PvProgram::eval(const PvEnv& env, std::span<float> stack) const noexcept {
    // max_depth_ is at least 1 for what compile and identity build, so an empty stack always ends
    // here.
    if (stack.size() < max_depth_) return 0.0f;
    // sp points one past the top value; compile guaranteed every operator
    // finds its operands and the depth never exceeds max_depth_.
    float* sp = stack.data();
    for (const PvOp& op : ops_) {
        switch (op.tag) {
            case PvTag::constant:
                *sp++ = op.constant_value();
                break;
            case PvTag::mag:
                *sp++ = env.mag;
                break;
            case PvTag::phase:
                *sp++ = env.phase;
                break;
            case PvTag::bin:
                *sp++ = env.bin;
                break;
            case PvTag::nbins:
                *sp++ = env.nbins;
                break;
            case PvTag::binfreq:
                *sp++ = env.binfreq;
                break;
            case PvTag::param:
                *sp++ = op.index < env.params.size() ? env.params[op.index] : 0.0f;
                break;
            case PvTag::unary:
                sp[-1] = builtins::apply_unary(static_cast<builtins::UnaryOp::Code>(op.value), sp[-1]);
                break;
            case PvTag::binary: {
                // The top value is the right operand. With 3 and then 2 pushed, b is 2 and the
                // result overwrites the 3.
                const float b = *--sp;
                sp[-1] = builtins::apply_binary(static_cast<builtins::BinaryOp::Code>(op.value), sp[-1], b);
                break;
            }
            case PvTag::unknown:
                break;  // refused by compile
        }
    }
    return sp[-1];
}

bool PvProgram::is_identity(const PvOp& op) const noexcept {
    if (ops_.size() != 1 || ops_[0].tag != op.tag) return false;
    const PvOp& own = ops_[0];
    switch (op.tag) {
        case PvTag::constant:
            // Compares as floats, unlike the operator== of PvOp, which compares bits: 0.0 matches
            // -0.0, and a NaN constant does not match even itself.
            return own.constant_value() == op.constant_value();
        case PvTag::param:
            return own.index == op.index;
        case PvTag::unary:
        case PvTag::binary:
            return own.value == op.value;
        default:
            // The environment words carry nothing beyond their tag, which was compared above.
            return true;
    }
}

}  // namespace tarnweave::pvprog
