/*
 * Tests of the arithmetic operators in core/builtins. The operator tables are checked first, then
 * the per-element rules apply_binary and apply_unary against literal expected values. Those two
 * functions then serve as the reference for the block kernels, so a wrong rule shows in the case
 * lists and a wrong kernel in the comparisons that follow. The kernel tests share a set of awkward
 * inputs and a guard value that reveals writes past the end, and most of them run on each
 * instruction-set path the processor offers. The last tests cover the slice functions, with their
 * length rule, and a count of heap allocations kept by a replaced operator new.
 */
#include "core/builtins.hpp"

#include <gtest/gtest.h>
#include <math.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using tarnweave::builtins::apply_binary;
using tarnweave::builtins::apply_unary;
using tarnweave::builtins::BinaryOp;
using tarnweave::builtins::UnaryOp;
namespace bi = tarnweave::builtins;

// Counts every allocation of the test program, so a test can show that the
// kernels allocate nothing.
namespace {
// Atomic because operator new may run on any thread, also outside the test that reads the counter.
// The count only grows, so a test compares two readings and does not reset it.
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the global operator new for the whole program. The default array form forwards to this
// one, so arrays and the buffers of std::vector and std::string are counted too.
void* operator new(std::size_t size) {
    ++g_allocations;
    // malloc(0) may return null, which would look like an exhausted heap and throw here, so a
    // request for 0 bytes asks for 1.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Out of line, so the compiler does not pair free() with a visible operator new.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    // Must stay free(), the partner of the malloc() in operator new above. If one side is changed
    // to another allocator, the other has to change with it.
    std::free(p);
}
// The compiler may pick this sized form when it knows the type being deleted. free() needs no
// size, so the parameter has no name.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The bit pattern tells apart what == does not: 0.0f is 0x00000000 and -0.0f is 0x80000000, though
// they compare equal. It also lets a NaN be compared with itself.
std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

// Exact comparison: the same bits, or both NaN when the expected value is NaN
// (the operators fix that a result is NaN, not its payload).
::testing::AssertionResult exactly(float expected, float actual) {
    // The expected value picks the test. With a number expected, a NaN result fails because its
    // bits differ, and 0.0f expected against -0.0f also fails. With NaN expected, any NaN passes
    // whatever its sign and payload.
    if (std::isnan(expected) ? std::isnan(actual) : bits(expected) == bits(actual)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected " << expected << " (0x" << std::hex << bits(expected)
                                         << "), got " << actual << " (0x" << bits(actual) << ")";
}

// The same bits, NaN payloads included: what the kernels promise relative to
// the per-element rule.
::testing::AssertionResult same_bits(float expected, float actual) {
    // Stricter than exactly(): for an expected NaN of 0x7fc12345, a result of 0x7fc00000 passes
    // there and fails here.
    if (bits(expected) == bits(actual)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected << " (0x" << std::hex << bits(expected)
                                         << "), got " << actual << " (0x" << bits(actual) << ")";
}

// What a binary kernel promises relative to the per-element rule: the same
// bits, NaN payloads included, except when both operands are NaN. Then IEEE
// arithmetic leaves open which operand's payload an add or multiply passes on
// and the compiler may order a commutative operation either way, so only the
// NaN-ness is fixed.
::testing::AssertionResult kernel_agrees(float a, float b, float expected, float actual) {
    // exactly() still compares bits when the expected result is a number. Two NaNs under eq must
    // give precisely 0.0f, and under ne precisely 1.0f; the payload is left open only when the
    // result is itself a NaN.
    if (std::isnan(a) && std::isnan(b)) return exactly(expected, actual);
    return same_bits(expected, actual);
}

// The position is the operator's number, so the order is part of what is tested: "gt" is 9, "gcd"
// is 37, "hypot_apx" is 39. The list is written out here and not taken from BinaryOp, so a
// reordering there fails the name tests. The size is explicit: an extra name does not compile,
// while a missing one would leave a null pointer at the end.
const std::array<const char*, 40> kBinaryNames = {
    "add",    "sub",   "mul",    "div",   "mod",   "pow",    "min",    "max",    "atan2",  "gt",
    "lt",     "ge",    "le",     "eq",    "ne",    "bitand", "bitor",  "bitxor", "lshift", "rshift",
    "hypot",  "ring1", "ring2",  "ring3", "ring4", "sumsqr", "difsqr", "sqrsum", "sqrdif", "absdif",
    "thresh", "clip2", "excess", "round", "trunc", "fold2",  "wrap2",  "gcd",    "lcm",    "hypot_apx"};

// As above, the position is the number: "exp" is 8, "as_int" is 16, "softclip" is 36. Binary and
// unary numbers are separate ranges that both start at 0.
const std::array<const char*, 37> kUnaryNames = {
    "neg",    "abs",      "sin",     "cos",     "tan",     "asin",      "acos",      "atan",
    "exp",    "exp10",    "log",     "log10",   "sqrt",    "floor",     "ceil",      "rint",
    "as_int", "as_float", "squared", "cubed",   "recip",   "frac",      "sign",      "log2",
    "sinh",   "cosh",     "tanh",    "midicps", "cpsmidi", "midiratio", "ratiomidi", "dbamp",
    "ampdb",  "octcps",   "cpsoct",  "distort", "softclip"};

// ---- names ------------------------------------------------------------------

TEST(BuiltinsNames, BinaryNamesMapToTheirNumbersBothWays) {
    // from_name() returns a signed number because -1 means that the name is unknown, hence the
    // cast of the unsigned index before the comparison.
    for (std::uint32_t i = 0; i < kBinaryNames.size(); ++i) {
        EXPECT_EQ(BinaryOp::from_name(kBinaryNames[i]), static_cast<std::int32_t>(i)) << kBinaryNames[i];
        EXPECT_EQ(BinaryOp::name_of(i), kBinaryNames[i]);
        // ASSERT and not EXPECT: the next two lines dereference the optional, which must not
        // happen when it is empty.
        ASSERT_TRUE(BinaryOp::from_number(i).has_value());
        EXPECT_EQ(BinaryOp::from_number(i)->number(), i);
        EXPECT_EQ(BinaryOp::from_number(i)->name(), kBinaryNames[i]);
    }
    // Fixes the size as well. Without it an operator added at number 40 would go unnoticed, since
    // the loop above ends with the literal list.
    EXPECT_EQ(BinaryOp::count, 40u);
    EXPECT_EQ(BinaryOp::from_name("hypot_apx"), 39);
    EXPECT_EQ(BinaryOp::from_name("add"), 0);
    EXPECT_EQ(BinaryOp(BinaryOp::HypotApx).number(), 39u);
    EXPECT_EQ(BinaryOp(BinaryOp::Gcd).name(), "gcd");
    // A default-constructed operator is number 0, which is "add".
    EXPECT_EQ(BinaryOp().number(), 0u);
}

TEST(BuiltinsNames, UnaryNamesMapToTheirNumbersBothWays) {
    for (std::uint32_t i = 0; i < kUnaryNames.size(); ++i) {
        EXPECT_EQ(UnaryOp::from_name(kUnaryNames[i]), static_cast<std::int32_t>(i)) << kUnaryNames[i];
        EXPECT_EQ(UnaryOp::name_of(i), kUnaryNames[i]);
        ASSERT_TRUE(UnaryOp::from_number(i).has_value());
        EXPECT_EQ(UnaryOp::from_number(i)->name(), kUnaryNames[i]);
    }
    // As for the binary table, the count guards against an operator appended after the list, and
    // the last check fixes that a default-constructed UnaryOp is number 0, "neg".
    EXPECT_EQ(UnaryOp::count, 37u);
    EXPECT_EQ(UnaryOp::from_name("neg"), 0);
    EXPECT_EQ(UnaryOp::from_name("softclip"), 36);
    EXPECT_EQ(UnaryOp(UnaryOp::SoftClip).number(), 36u);
    EXPECT_EQ(UnaryOp().number(), 0u);
}

TEST(BuiltinsNames, LookupIsExactBytewise) {
    // Near misses: other case, spaces, a prefix, a longer word, a lost underscore, and a name from
    // the other table. std::string("add\0", 4) has length 4 with the zero byte included, so a
    // lookup that stopped at the first zero byte would wrongly find "add".
    const std::vector<std::string> binary_misses = {
        "Add", "add ", " add", "", "ADD", "ad", "addd", "hypot_ap", "hypotapx", std::string("add\0", 4),
        "neg"};
    for (const auto& name : binary_misses) EXPECT_EQ(BinaryOp::from_name(name), -1) << '"' << name << '"';
    const std::vector<std::string> unary_misses = {
        "Neg", "neg ", "", "add", "NEG", "ne", "softclip2", "as-int", std::string("neg\0", 4)};
    for (const auto& name : unary_misses) EXPECT_EQ(UnaryOp::from_name(name), -1) << '"' << name << '"';
}

// The first two loops show that the tables share no name, so a name alone decides between one and
// two operands. The round trips show uniqueness: if two numbers had the same name, from_name()
// could return just one of them and the other would fail.
TEST(BuiltinsNames, NoNameBelongsToBothTablesAndNamesAreUnique) {
    for (const char* name : kBinaryNames) EXPECT_EQ(UnaryOp::from_name(name), -1) << name;
    for (const char* name : kUnaryNames) EXPECT_EQ(BinaryOp::from_name(name), -1) << name;
    for (std::uint32_t i = 0; i < BinaryOp::count; ++i) {
        EXPECT_EQ(BinaryOp::from_name(BinaryOp::name_of(i)), static_cast<std::int32_t>(i));
    }
    for (std::uint32_t i = 0; i < UnaryOp::count; ++i) {
        EXPECT_EQ(UnaryOp::from_name(UnaryOp::name_of(i)), static_cast<std::int32_t>(i));
    }
}

TEST(BuiltinsNames, NumbersOutOfRangeHaveNoOperator) {
    // 40 is the first number past the binary table, as 37 is for the unary one below. 0xffffffff
    // is what the -1 of a failed from_name() becomes when converted to unsigned, so a missed
    // lookup passed on does not select an operator.
    for (std::uint32_t n : {40u, 41u, 1000u, 0xffffffffu}) {
        EXPECT_FALSE(BinaryOp::from_number(n).has_value()) << n;
        EXPECT_TRUE(BinaryOp::name_of(n).empty()) << n;
    }
    for (std::uint32_t n : {37u, 38u, 40u, 0xffffffffu}) {
        EXPECT_FALSE(UnaryOp::from_number(n).has_value()) << n;
        EXPECT_TRUE(UnaryOp::name_of(n).empty()) << n;
    }
}

// ---- two-operand rules --------------------------------------------------------

struct BinaryCase {
    BinaryOp::Code op;
    float a;
    float b;
    // Compared with exactly(), so the sign of a zero counts and kNaN stands for any NaN.
    float expected;
};

// Runs a table of literal cases through the per-element rule. EXPECT keeps going after a mismatch,
// so one run reports all the wrong rows, and the message names operator and operands because the
// line number is the same for every row.
void check_binary_cases(const std::vector<BinaryCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_TRUE(exactly(c.expected, apply_binary(c.op, c.a, c.b)))
            << BinaryOp::name_of(c.op) << '(' << c.a << ", " << c.b << ')';
    }
}

// The zero rows depend on exactly() seeing signs: -0 + -0 stays -0, while -0 + 0 gives +0 in the
// default rounding mode. Division by zero follows the sign of the zero, so 1 / -0 is -inf, and 0 /
// 0 is NaN.
TEST(BuiltinsBinary, ArithmeticAndIeeeDivision) {
    check_binary_cases({
        {BinaryOp::Add, 1.5f, 2.25f, 3.75f},
        {BinaryOp::Add, -0.0f, -0.0f, -0.0f},
        {BinaryOp::Add, -0.0f, 0.0f, 0.0f},
        {BinaryOp::Add, kInf, -kInf, kNaN},
        {BinaryOp::Sub, 2.0f, 3.0f, -1.0f},
        {BinaryOp::Sub, 0.0f, 0.0f, 0.0f},
        {BinaryOp::Mul, -2.0f, 0.0f, -0.0f},
        {BinaryOp::Mul, kInf, 0.0f, kNaN},
        {BinaryOp::Div, 1.0f, 0.0f, kInf},
        {BinaryOp::Div, -1.0f, 0.0f, -kInf},
        {BinaryOp::Div, 1.0f, -0.0f, -kInf},
        {BinaryOp::Div, 0.0f, 0.0f, kNaN},
        {BinaryOp::Div, 1.0f, 3.0f, 1.0f / 3.0f},
    });
}

// The quotient is cut toward zero: -7 / 3 is -2.33, cut to -2, and -7 - (-2 * 3) leaves -1, where
// a flooring remainder would give 2. A zero remainder keeps the sign of a, so -6 mod 3 is -0. A
// zero divisor gives NaN, not a.
TEST(BuiltinsBinary, ModIsTheTruncatingRemainderWithTheSignOfA) {
    check_binary_cases({
        {BinaryOp::Mod, -7.0f, 3.0f, -1.0f},
        {BinaryOp::Mod, 7.0f, -3.0f, 1.0f},
        {BinaryOp::Mod, 7.0f, 3.0f, 1.0f},
        {BinaryOp::Mod, 5.0f, 0.0f, kNaN},
        {BinaryOp::Mod, 5.5f, 2.0f, 1.5f},
        {BinaryOp::Mod, -6.0f, 3.0f, -0.0f},
        {BinaryOp::Mod, kInf, 3.0f, kNaN},
        {BinaryOp::Mod, 2.0f, kInf, 2.0f},
        {BinaryOp::Mod, kNaN, 3.0f, kNaN},
    });
}

// Fixes the corner results of the C functions. A negative base with a fractional exponent is NaN,
// but an exponent of 0 gives 1 even for a NaN base. atan2 keeps the negative zero of its first
// operand when the second is positive.
TEST(BuiltinsBinary, PowAndAtan2) {
    check_binary_cases({
        {BinaryOp::Pow, -8.0f, 0.5f, kNaN},
        {BinaryOp::Pow, -2.0f, 3.0f, -8.0f},
        {BinaryOp::Pow, 2.0f, 10.0f, 1024.0f},
        {BinaryOp::Pow, 0.0f, -1.0f, kInf},
        {BinaryOp::Pow, kNaN, 0.0f, 1.0f},
        {BinaryOp::Pow, 4.0f, 0.5f, 2.0f},
        {BinaryOp::Atan2, 1.0f, 0.0f, 1.5707964f},
        {BinaryOp::Atan2, 0.0f, -1.0f, 3.1415927f},
        {BinaryOp::Atan2, -0.0f, 1.0f, -0.0f},
        {BinaryOp::Atan2, kNaN, 1.0f, kNaN},
    });
}

// The rows agree with "a < b ? a : b" for min and "a > b ? a : b" for max. A comparison with NaN
// is false and yields b, so min(NaN, 1) is 1 while min(1, NaN) is NaN. The operands therefore may
// not be swapped, not even for speed.
TEST(BuiltinsBinary, MinMaxFollowTheIeeeComparisons) {
    check_binary_cases({
        {BinaryOp::Min, kNaN, 1.0f, 1.0f},
        {BinaryOp::Min, 1.0f, kNaN, kNaN},
        {BinaryOp::Max, kNaN, 1.0f, 1.0f},
        {BinaryOp::Max, 1.0f, kNaN, kNaN},
        {BinaryOp::Min, 2.0f, -3.0f, -3.0f},
        {BinaryOp::Max, 2.0f, -3.0f, 2.0f},
        // Equal operands give b, so the sign of a zero comes from b.
        {BinaryOp::Min, -0.0f, 0.0f, 0.0f},
        {BinaryOp::Min, 0.0f, -0.0f, -0.0f},
        {BinaryOp::Max, -0.0f, 0.0f, 0.0f},
        {BinaryOp::Max, 0.0f, -0.0f, -0.0f},
        {BinaryOp::Min, -kInf, kInf, -kInf},
    });
}

TEST(BuiltinsBinary, ComparisonsGiveExactlyOneOrZero) {
    struct Row {
        float a, b;
        float gt, lt, ge, le, eq, ne;
    };
    // With a NaN on either side lt and ge are both 0, so neither can be computed as the negation
    // of the other; only eq and ne are complements throughout these rows. 0 and -0 count as equal.
    const std::vector<Row> rows = {
        {2.0f, 1.0f, 1, 0, 1, 0, 0, 1},  {1.0f, 2.0f, 0, 1, 0, 1, 0, 1}, {1.0f, 1.0f, 0, 0, 1, 1, 1, 0},
        {0.0f, -0.0f, 0, 0, 1, 1, 1, 0}, {kNaN, kNaN, 0, 0, 0, 0, 0, 1}, {kNaN, 1.0f, 0, 0, 0, 0, 0, 1},
        {1.0f, kNaN, 0, 0, 0, 0, 0, 1},  {kInf, kInf, 0, 0, 1, 1, 1, 0}, {-kInf, 3.0f, 0, 1, 0, 1, 0, 1},
    };
    for (const auto& r : rows) {
        check_binary_cases({
            {BinaryOp::Gt, r.a, r.b, r.gt},
            {BinaryOp::Lt, r.a, r.b, r.lt},
            {BinaryOp::Ge, r.a, r.b, r.ge},
            {BinaryOp::Le, r.a, r.b, r.le},
            {BinaryOp::Eq, r.a, r.b, r.eq},
            {BinaryOp::Ne, r.a, r.b, r.ne},
        });
    }
}

// Both operands are cut toward zero to 32-bit integers, NaN becoming 0, and the integer result is
// converted back. 5.7 & 3.2 is 5 & 3 = 1. In the last row 16777218 | 1 is 16777219, halfway
// between two floats, and rounds to 16777220, the one with the even mantissa.
TEST(BuiltinsBinary, BitOperatorsUseSaturatingInt32) {
    check_binary_cases({
        {BinaryOp::BitAnd, 5.7f, 3.2f, 1.0f},
        {BinaryOp::BitOr, -1.5f, 4.0f, -1.0f},
        {BinaryOp::BitXor, kNaN, 6.0f, 6.0f},
        {BinaryOp::BitXor, 5.0f, 3.0f, 6.0f},
        {BinaryOp::BitAnd, -7.9f, -1.0f, -7.0f},
        // 3e9 and +inf saturate to 2147483647, whose nearest float is 2^31.
        {BinaryOp::BitAnd, 3e9f, -1.0f, 2147483648.0f},
        {BinaryOp::BitOr, kInf, 0.0f, 2147483648.0f},
        {BinaryOp::BitAnd, 2147483648.0f, 255.0f, 255.0f},
        {BinaryOp::BitOr, -3e9f, 0.0f, -2147483648.0f},
        {BinaryOp::BitAnd, -kInf, -1.0f, -2147483648.0f},
        {BinaryOp::BitOr, -2147483648.0f, 1.0f, -2147483647.0f},
        {BinaryOp::BitXor, 2147483520.0f, 0.0f, 2147483520.0f},
        // 16777217 (not a float) appears as an integer result and rounds to even.
        {BinaryOp::BitOr, 16777216.0f, 1.0f, 16777216.0f},
        {BinaryOp::BitOr, 16777218.0f, 1.0f, 16777220.0f},
    });
}

// Only count & 31 matters, so 32 shifts by 0, -1 by 31 and 40 by 8. The value is saturated before
// the shift: 3e9 becomes 2147483647, and shifted left by 1 its bits are 0xfffffffe, which is -2.
// The right shift copies the sign bit, so -5 >> 1 is -3 and not -2. A NaN count is 0 and leaves
// the value as it is.
TEST(BuiltinsBinary, ShiftsTakeTheLowFiveBitsOfTheCount) {
    check_binary_cases({
        {BinaryOp::LShift, 1.0f, 31.0f, -2147483648.0f},
        {BinaryOp::LShift, 1.0f, 32.0f, 1.0f},
        {BinaryOp::LShift, 1.0f, -1.0f, -2147483648.0f},
        {BinaryOp::LShift, 3000000000.0f, 1.0f, -2.0f},
        {BinaryOp::LShift, 3.0f, 2.9f, 12.0f},
        {BinaryOp::LShift, -3.0f, 1.0f, -6.0f},
        {BinaryOp::LShift, 5.0f, kNaN, 5.0f},
        {BinaryOp::LShift, kNaN, 3.0f, 0.0f},
        {BinaryOp::RShift, -8.0f, 1.0f, -4.0f},
        {BinaryOp::RShift, -1.0f, 40.0f, -1.0f},
        {BinaryOp::RShift, 256.0f, 4.0f, 16.0f},
        {BinaryOp::RShift, -5.0f, 1.0f, -3.0f},
        {BinaryOp::RShift, 3e9f, 31.0f, 0.0f},
        {BinaryOp::RShift, -3e9f, 31.0f, -1.0f},
        {BinaryOp::RShift, 64.0f, -1.0f, 0.0f},
    });
}

// For a = 2, b = 3 the ring operators are 2*3 + 2 = 8, 2*3 + 2 + 3 = 11, 2*2*3 = 12 and 2*2*3 -
// 2*3*3 = -6. The intermediate steps must stay in single precision: 1e20 squared is 1e40, beyond
// the largest float, so hypot gives infinity where doubles would give 1.41e20. The approximate
// hypot of 3 and 4 is the sum less about 0.41421 times the smaller: 7 - 1.24264 = 5.75736.
TEST(BuiltinsBinary, HypotAndTheRingFamilyRoundInWrittenOrder) {
    check_binary_cases({
        {BinaryOp::Hypot, 3.0f, 4.0f, 5.0f},
        {BinaryOp::Hypot, 1e20f, 1e20f, kInf},  // no scaling
        {BinaryOp::Hypot, kInf, kNaN, kNaN},    // the formula, not C hypot
        {BinaryOp::Hypot, -3.0f, -4.0f, 5.0f},
        {BinaryOp::Ring1, 2.0f, 3.0f, 8.0f},
        {BinaryOp::Ring2, 2.0f, 3.0f, 11.0f},
        {BinaryOp::Ring3, 2.0f, 3.0f, 12.0f},
        {BinaryOp::Ring4, 2.0f, 3.0f, -6.0f},
        // (a*a) first: it overflows although a*(a*b) would not.
        {BinaryOp::Ring3, 1e20f, 1e-20f, kInf},
        {BinaryOp::Ring4, 1e20f, 1e-20f, kInf},
        // (a*b) + a, then + b: 2^24 + 1 rounds away before b is added.
        {BinaryOp::Ring2, 16777216.0f, 0.0f, 16777216.0f},
        {BinaryOp::Ring1, 16777216.0f, 1.0f, 33554432.0f},
        {BinaryOp::SumSqr, 2.0f, 3.0f, 13.0f},
        {BinaryOp::DifSqr, 2.0f, 3.0f, -5.0f},
        {BinaryOp::DifSqr, 1e20f, 1e20f, kNaN},
        {BinaryOp::SqrSum, 2.0f, 3.0f, 25.0f},
        {BinaryOp::SqrDif, 2.0f, 3.0f, 1.0f},
        {BinaryOp::SumSqr, 1e20f, 0.0f, kInf},
        {BinaryOp::AbsDif, 1.0f, 3.0f, 2.0f},
        {BinaryOp::AbsDif, -2.0f, -2.0f, 0.0f},
        {BinaryOp::AbsDif, -kInf, 1.0f, kInf},
        {BinaryOp::HypotApx, 3.0f, 4.0f, 5.7573595f},
        {BinaryOp::HypotApx, -3.0f, 4.0f, 5.7573595f},
        {BinaryOp::HypotApx, 0.0f, -2.0f, 2.0f},
        {BinaryOp::HypotApx, kNaN, 1.0f, kNaN},
    });
}

// thresh gives 0 when a is below b and a otherwise, so a NaN on either side returns a. clip2
// limits a to -b..b; for b = -1 the bounds cross, and the row for a = 0 gives -b = 1. excess is
// what clip2 cuts off: 5 - 2 = 3, and -5 - (-2) = -3.
TEST(BuiltinsBinary, ThreshClip2Excess) {
    check_binary_cases({
        {BinaryOp::Thresh, 0.5f, 1.0f, 0.0f},
        {BinaryOp::Thresh, 2.0f, 1.0f, 2.0f},
        {BinaryOp::Thresh, 1.0f, 1.0f, 1.0f},
        {BinaryOp::Thresh, kNaN, 1.0f, kNaN},
        {BinaryOp::Thresh, 1.0f, kNaN, 1.0f},
        {BinaryOp::Clip2, 5.0f, 2.0f, 2.0f},
        {BinaryOp::Clip2, -5.0f, 2.0f, -2.0f},
        {BinaryOp::Clip2, 1.0f, 2.0f, 1.0f},
        {BinaryOp::Clip2, 0.0f, -1.0f, 1.0f},
        {BinaryOp::Clip2, 3.0f, kNaN, 3.0f},
        {BinaryOp::Clip2, kNaN, 2.0f, kNaN},
        {BinaryOp::Clip2, -kInf, 2.0f, -2.0f},
        {BinaryOp::Excess, 5.0f, 2.0f, 3.0f},
        {BinaryOp::Excess, 1.0f, 2.0f, 0.0f},
        {BinaryOp::Excess, -5.0f, 2.0f, -3.0f},
        {BinaryOp::Excess, 3.0f, kNaN, 0.0f},
    });
}

// round is floor(a / b + 0.5) * b: 7.3 / 2 + 0.5 is 4.15, floored to 4, times 2 is 8. Halves
// therefore go up, -2.5 to -2. trunc is floor(a / b) * b, so -1.5 goes down to -2 and not toward
// zero. A zero b of either sign returns a unchanged instead of dividing by it.
TEST(BuiltinsBinary, RoundAndTruncUseFloor) {
    check_binary_cases({
        {BinaryOp::Round, 7.3f, 2.0f, 8.0f},
        {BinaryOp::Round, 2.5f, 1.0f, 3.0f},
        {BinaryOp::Round, -2.5f, 1.0f, -2.0f},
        {BinaryOp::Round, 7.3f, 0.0f, 7.3f},
        {BinaryOp::Round, kNaN, 0.0f, kNaN},
        {BinaryOp::Round, -kInf, 0.0f, -kInf},
        {BinaryOp::Round, 7.3f, -0.0f, 7.3f},
        {BinaryOp::Round, 0.26f, 0.5f, 0.5f},
        {BinaryOp::Trunc, 7.3f, 2.0f, 6.0f},
        {BinaryOp::Trunc, -1.5f, 1.0f, -2.0f},
        {BinaryOp::Trunc, 7.3f, 0.0f, 7.3f},
        {BinaryOp::Trunc, -7.3f, -2.0f, -6.0f},
        {BinaryOp::Trunc, 1.0f, kNaN, kNaN},
    });
}

// Values outside -b..b are reflected back at the bounds, with a period of 4 * b. For a = 7.5, b =
// 2: the distance from -2 is 9.5, less one period of 8 is 1.5, and -2 + 1.5 = -0.5. The bounds
// themselves are inside and stay as they are. A NaN bound returns a, while an infinite a gives
// NaN.
TEST(BuiltinsBinary, Fold2) {
    check_binary_cases({
        {BinaryOp::Fold2, 1.5f, 1.0f, 0.5f},
        {BinaryOp::Fold2, -1.5f, 1.0f, -0.5f},
        {BinaryOp::Fold2, 1.0f, 1.0f, 1.0f},
        {BinaryOp::Fold2, -1.0f, 1.0f, -1.0f},
        {BinaryOp::Fold2, 0.25f, 1.0f, 0.25f},
        {BinaryOp::Fold2, 3.0f, 1.0f, -1.0f},
        {BinaryOp::Fold2, 5.0f, 1.0f, 1.0f},
        {BinaryOp::Fold2, -3.5f, 1.0f, 0.5f},
        {BinaryOp::Fold2, 7.5f, 2.0f, -0.5f},
        {BinaryOp::Fold2, 0.5f, 0.0f, -0.0f},  // b = 0 gives lo, a negative zero
        {BinaryOp::Fold2, -0.5f, 0.0f, -0.0f},
        {BinaryOp::Fold2, 5.0f, kNaN, 5.0f},
        {BinaryOp::Fold2, kNaN, 1.0f, kNaN},
        {BinaryOp::Fold2, kInf, 1.0f, kNaN},
        {BinaryOp::Fold2, 5.0f, kInf, 5.0f},
        // A negative bound is used as given: lo = 1 lies above b = -1.
        {BinaryOp::Fold2, 0.0f, -1.0f, -2.0f},
        {BinaryOp::Fold2, -4.0f, -1.0f, -2.0f},
    });
}

TEST(BuiltinsBinary, Wrap2) {
    check_binary_cases({
        {BinaryOp::Wrap2, 1.5f, 1.0f, -0.5f},
        {BinaryOp::Wrap2, 1.0f, 1.0f, -1.0f},
        {BinaryOp::Wrap2, -1.0f, 1.0f, -1.0f},
        {BinaryOp::Wrap2, 0.25f, 1.0f, 0.25f},
        {BinaryOp::Wrap2, 5.0f, 1.0f, -1.0f},
        {BinaryOp::Wrap2, -3.5f, 1.0f, 0.5f},
        {BinaryOp::Wrap2, -1.5f, 1.0f, 0.5f},
        {BinaryOp::Wrap2, 7.5f, 2.0f, -0.5f},
        {BinaryOp::Wrap2, 0.5f, 0.0f, -0.0f},
        {BinaryOp::Wrap2, 0.0f, 0.0f, -0.0f},
        {BinaryOp::Wrap2, 5.0f, kNaN, 5.0f},
        {BinaryOp::Wrap2, kNaN, 1.0f, kNaN},
        {BinaryOp::Wrap2, kInf, 1.0f, kNaN},
        {BinaryOp::Wrap2, 0.0f, -1.0f, 0.0f},
        {BinaryOp::Wrap2, -3.0f, -1.0f, 1.0f},
    });
}

// Operands are cut toward zero to 64-bit integers, so 7.9 counts as 7 and NaN as 0. The result is
// negative only when neither operand is positive and they are not both 0: gcd(-12, -18) is -6 and
// gcd(0, -5) is -5, but gcd(-12, 18) is 6. The saturated 2^63 - 1 is not a float and converts to
// 2^63.
TEST(BuiltinsBinary, GcdOnSaturatingInt64) {
    check_binary_cases({
        {BinaryOp::Gcd, 12.0f, 18.0f, 6.0f},
        {BinaryOp::Gcd, -12.0f, 18.0f, 6.0f},
        {BinaryOp::Gcd, 12.0f, -18.0f, 6.0f},
        {BinaryOp::Gcd, -12.0f, -18.0f, -6.0f},
        {BinaryOp::Gcd, 0.0f, -5.0f, -5.0f},
        {BinaryOp::Gcd, -5.9f, 0.0f, -5.0f},
        {BinaryOp::Gcd, 0.0f, 0.0f, 0.0f},
        {BinaryOp::Gcd, 7.9f, 3.0f, 1.0f},
        {BinaryOp::Gcd, kNaN, 4.0f, 4.0f},
        {BinaryOp::Gcd, -1.0f, -7.0f, -1.0f},
        {BinaryOp::Gcd, 1.0f, -7.0f, 1.0f},
        {BinaryOp::Gcd, 0.5f, 3.0f, 3.0f},
        {BinaryOp::Gcd, 4611686018427387904.0f, 6.0f, 2.0f},
        // Saturated operands: +inf is 2^63 - 1, -inf is -2^63.
        {BinaryOp::Gcd, kInf, kInf, 9223372036854775808.0f},
        {BinaryOp::Gcd, -kInf, 0.0f, -9223372036854775808.0f},
        // Both -2^63: the magnitude 2^63 is limited to 2^63 - 1.
        {BinaryOp::Gcd, -kInf, -kInf, -9223372036854775808.0f},
        {BinaryOp::Gcd, -kInf, 1024.0f, 1024.0f},
    });
}

// The rows fit a / gcd(a, b) * b with the signed gcd above: for -4 and -6 that is -4 / -2 = 2,
// times -6 = -12. So two negative operands give a negative result. A zero operand gives +0, also
// when the other one is negative.
TEST(BuiltinsBinary, LcmOnSaturatingInt64) {
    check_binary_cases({
        {BinaryOp::Lcm, 4.0f, 6.0f, 12.0f},
        {BinaryOp::Lcm, -4.0f, 6.0f, -12.0f},
        {BinaryOp::Lcm, 4.0f, -6.0f, -12.0f},
        {BinaryOp::Lcm, -4.0f, -6.0f, -12.0f},
        {BinaryOp::Lcm, 4.0f, 0.0f, 0.0f},
        {BinaryOp::Lcm, 0.0f, -3.0f, 0.0f},
        {BinaryOp::Lcm, kNaN, 3.0f, 0.0f},
        {BinaryOp::Lcm, 2.5f, 3.0f, 6.0f},
        {BinaryOp::Lcm, 1.0f, -7.0f, -7.0f},
        {BinaryOp::Lcm, -1.0f, -7.0f, -7.0f},
        // The product saturates with the sign of the true product.
        {BinaryOp::Lcm, 4611686018427387904.0f, 3.0f, 9223372036854775808.0f},
        {BinaryOp::Lcm, -4611686018427387904.0f, 3.0f, -9223372036854775808.0f},
        {BinaryOp::Lcm, kInf, 2.0f, 9223372036854775808.0f},
        // -2^63 with -1: the quotient overflows; the result is still -2^63.
        {BinaryOp::Lcm, -kInf, -1.0f, -9223372036854775808.0f},
        {BinaryOp::Lcm, -9223372036854775808.0f, -1.5f, -9223372036854775808.0f},
        {BinaryOp::Lcm, -kInf, 1.0f, -9223372036854775808.0f},
        {BinaryOp::Lcm, -kInf, -kInf, -9223372036854775808.0f},
    });
}

// A number outside the enumeration falls back to operator 0 of its table, add for two operands and
// neg for one, in the rule as in the array kernel.
TEST(BuiltinsBinary, OperatorOutsideTheEnumerationAdds) {
    const auto stray = static_cast<BinaryOp::Code>(77);
    EXPECT_TRUE(exactly(5.0f, apply_binary(stray, 2.0f, 3.0f)));
    // Nine elements, so a kernel that takes eight floats at a time has to handle one full vector
    // and one element left over.
    std::array<float, 9> out{};
    const std::array<float, 9> a{1, 2, 3, 4, 5, 6, 7, 8, 9};
    bi::binary_array_scalar(stray, a.data(), 1.0f, out.data(), out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(exactly(a[i] + 1.0f, out[i]));
    EXPECT_TRUE(exactly(-2.0f, apply_unary(static_cast<UnaryOp::Code>(99), 2.0f)));
}

// ---- one-operand rules --------------------------------------------------------

struct UnaryCase {
    UnaryOp::Code op;
    float x;
    float expected;
};

// The one-operand counterpart of check_binary_cases(), with the same comparison and the same
// reporting of every failing row.
void check_unary_cases(const std::vector<UnaryCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_TRUE(exactly(c.expected, apply_unary(c.op, c.x)))
            << UnaryOp::name_of(c.op) << '(' << c.x << ')';
    }
}

// neg flips the sign bit and does not subtract from zero: 0 - 0 would give +0 where -0 is
// expected.
TEST(BuiltinsUnary, SignBitOperators) {
    check_unary_cases({
        {UnaryOp::Neg, 0.0f, -0.0f},
        {UnaryOp::Neg, -0.0f, 0.0f},
        {UnaryOp::Neg, 2.5f, -2.5f},
        {UnaryOp::Neg, -kInf, kInf},
        {UnaryOp::Abs, -0.0f, 0.0f},
        {UnaryOp::Abs, -kInf, kInf},
        {UnaryOp::Abs, -3.5f, 3.5f},
        {UnaryOp::AsFloat, -0.0f, -0.0f},
        {UnaryOp::AsFloat, 1.25f, 1.25f},
    });
    // The NaN sign bit flips and clears too.
    EXPECT_EQ(bits(apply_unary(UnaryOp::Neg, std::bit_cast<float>(0x7fc00001u))), 0xffc00001u);
    // These use bits() because exactly() would accept any NaN: abs has to clear just the top bit,
    // turning 0xffc00001 into 0x7fc00001.
    EXPECT_EQ(bits(apply_unary(UnaryOp::Abs, std::bit_cast<float>(0xffc00001u))), 0x7fc00001u);
    EXPECT_EQ(bits(apply_unary(UnaryOp::AsFloat, std::bit_cast<float>(0xffc00123u))), 0xffc00123u);
}

// Edges where a sign or an infinity is easily lost: the logarithm of either zero is -inf and that
// of a negative number NaN, sqrt(-0) stays -0, and 1 / -inf is -0. The cube of -0 is -0 because an
// odd number of negative factors is multiplied.
TEST(BuiltinsUnary, LogarithmsRootsAndReciprocalAtTheirEdges) {
    check_unary_cases({
        {UnaryOp::Log, 0.0f, -kInf},    {UnaryOp::Log, -1.0f, kNaN},     {UnaryOp::Log, 1.0f, 0.0f},
        {UnaryOp::Log10, 0.0f, -kInf},  {UnaryOp::Log10, 1000.0f, 3.0f}, {UnaryOp::Log2, 8.0f, 3.0f},
        {UnaryOp::Log2, -0.0f, -kInf},  {UnaryOp::Sqrt, -1.0f, kNaN},    {UnaryOp::Sqrt, -0.0f, -0.0f},
        {UnaryOp::Sqrt, 2.25f, 1.5f},   {UnaryOp::Sqrt, kInf, kInf},     {UnaryOp::Recip, 0.0f, kInf},
        {UnaryOp::Recip, -0.0f, -kInf}, {UnaryOp::Recip, 4.0f, 0.25f},   {UnaryOp::Recip, -kInf, -0.0f},
        {UnaryOp::Asin, 2.0f, kNaN},    {UnaryOp::Acos, -1.5f, kNaN},    {UnaryOp::Exp, -kInf, 0.0f},
        {UnaryOp::Exp, 0.0f, 1.0f},     {UnaryOp::Exp10, 2.0f, 100.0f},  {UnaryOp::Exp10, -kInf, 0.0f},
        {UnaryOp::Tanh, kInf, 1.0f},    {UnaryOp::Squared, -3.0f, 9.0f}, {UnaryOp::Squared, 1e20f, kInf},
        {UnaryOp::Cubed, -2.0f, -8.0f}, {UnaryOp::Cubed, -0.0f, -0.0f},
    });
}

// Conversions in twelfths of an octave around 69 = 440 Hz: 220 is one octave down, 69 - 12 = 57.
// For octaves 4.75 stands for 440, so 5.75 gives 880. Decibels are 20 * log10, so 10 gives 20. A
// frequency or amplitude of 0 gives -inf and a negative frequency NaN; neither is caught and
// replaced.
TEST(BuiltinsUnary, PitchAndLevelConversions) {
    check_unary_cases({
        {UnaryOp::CpsMidi, 440.0f, 69.0f}, {UnaryOp::CpsMidi, 0.0f, -kInf},
        {UnaryOp::CpsMidi, 220.0f, 57.0f}, {UnaryOp::CpsMidi, -1.0f, kNaN},
        {UnaryOp::MidiCps, 69.0f, 440.0f}, {UnaryOp::MidiCps, 57.0f, 220.0f},
        {UnaryOp::MidiCps, 81.0f, 880.0f}, {UnaryOp::MidiRatio, 12.0f, 2.0f},
        {UnaryOp::MidiRatio, 0.0f, 1.0f},  {UnaryOp::RatioMidi, 2.0f, 12.0f},
        {UnaryOp::RatioMidi, 0.0f, -kInf}, {UnaryOp::AmpDb, 0.0f, -kInf},
        {UnaryOp::AmpDb, 1.0f, 0.0f},      {UnaryOp::AmpDb, 10.0f, 20.0f},
        {UnaryOp::DbAmp, 0.0f, 1.0f},      {UnaryOp::DbAmp, 20.0f, 10.0f},
        {UnaryOp::DbAmp, -kInf, 0.0f},     {UnaryOp::OctCps, 4.75f, 440.0f},
        {UnaryOp::OctCps, 5.75f, 880.0f},  {UnaryOp::CpsOct, 0.0f, -kInf},
    });
    // 0.0022727272 is not exactly 1/440, so cpsoct(440) is 4.75 to within a step.
    EXPECT_NEAR(apply_unary(UnaryOp::CpsOct, 440.0f), 4.75f, 1e-6f);
}

// rint sends halves to the even neighbour, 2.5 to 2 and 3.5 to 4, unlike the binary round. frac is
// x - floor(x), so -0.25 gives -0.25 + 1 = 0.75 and is not negative, and infinity minus infinity
// gives NaN. sign returns +0 for both zeros and for NaN.
TEST(BuiltinsUnary, RoundingAndIntegerOperators) {
    check_unary_cases({
        {UnaryOp::Rint, 2.5f, 2.0f},
        {UnaryOp::Rint, 3.5f, 4.0f},
        {UnaryOp::Rint, -2.5f, -2.0f},
        {UnaryOp::Rint, -0.4f, -0.0f},
        {UnaryOp::Rint, 2.6f, 3.0f},
        {UnaryOp::Floor, -0.5f, -1.0f},
        {UnaryOp::Floor, 1.0f, 1.0f},
        {UnaryOp::Ceil, -0.5f, -0.0f},
        {UnaryOp::Ceil, 1.25f, 2.0f},
        {UnaryOp::Frac, -0.25f, 0.75f},
        {UnaryOp::Frac, 2.75f, 0.75f},
        {UnaryOp::Frac, kInf, kNaN},
        {UnaryOp::AsInt, -2.7f, -2.0f},
        {UnaryOp::AsInt, 2.7f, 2.0f},
        {UnaryOp::AsInt, kNaN, 0.0f},
        {UnaryOp::AsInt, 3e9f, 2147483648.0f},
        {UnaryOp::AsInt, 2147483648.0f, 2147483648.0f},
        {UnaryOp::AsInt, -3e9f, -2147483648.0f},
        {UnaryOp::AsInt, -kInf, -2147483648.0f},
        {UnaryOp::AsInt, kInf, 2147483648.0f},
        {UnaryOp::AsInt, -0.5f, 0.0f},  // the integer 0 converts to +0
        {UnaryOp::AsInt, 2147483520.0f, 2147483520.0f},
        {UnaryOp::Sign, -0.0f, 0.0f},
        {UnaryOp::Sign, 0.0f, 0.0f},
        {UnaryOp::Sign, kNaN, 0.0f},
        {UnaryOp::Sign, -3.0f, -1.0f},
        {UnaryOp::Sign, 1e-30f, 1.0f},
        {UnaryOp::Sign, -kInf, -1.0f},
    });
}

// softclip returns x up to 0.5 in magnitude and (|x| - 0.25) / x beyond: 1 gives 0.75. The two
// parts meet at 0.5, as 0.25 / 0.5 is 0.5. distort is x / (1 + |x|), so -3 gives -3 / 4 = -0.75.
// Infinity divides infinity in both and gives NaN, not the limit of the curve.
TEST(BuiltinsUnary, DistortAndSoftclip) {
    check_unary_cases({
        {UnaryOp::SoftClip, 0.5f, 0.5f},
        {UnaryOp::SoftClip, -0.5f, -0.5f},
        {UnaryOp::SoftClip, 1.0f, 0.75f},
        {UnaryOp::SoftClip, -1.0f, -0.75f},
        {UnaryOp::SoftClip, 0.0f, 0.0f},
        {UnaryOp::SoftClip, -0.0f, -0.0f},
        {UnaryOp::SoftClip, kNaN, kNaN},
        {UnaryOp::SoftClip, kInf, kNaN},
        {UnaryOp::Distort, 1.0f, 0.5f},
        {UnaryOp::Distort, -3.0f, -0.75f},
        {UnaryOp::Distort, 0.0f, 0.0f},
        {UnaryOp::Distort, -0.0f, -0.0f},
        {UnaryOp::Distort, kInf, kNaN},
    });
    const float s = apply_unary(UnaryOp::SoftClip, 0.6f);
    EXPECT_NEAR(s, 0.5833333f, 1e-6f);
    // volatile makes the compiler compute the expected value at run time and not fold it, so both
    // sides take the same float steps: 0.35 / 0.6 = 0.58333.
    volatile float x = 0.6f;
    EXPECT_TRUE(exactly((x - 0.25f) / x, s));
}

// The plain library functions are the single-precision C ones, not double
// precision rounded back.
TEST(BuiltinsUnary, LibraryFunctionsAreSinglePrecision) {
    // Pairs an operator with the C function it must equal bit for bit. The f-suffixed names leave
    // no room for a double overload.
    struct Fn {
        UnaryOp::Code op;
        float (*f)(float);
    };
    const std::vector<Fn> fns = {
        {UnaryOp::Sin, ::sinf},   {UnaryOp::Cos, ::cosf},     {UnaryOp::Tan, ::tanf},
        {UnaryOp::Asin, ::asinf}, {UnaryOp::Acos, ::acosf},   {UnaryOp::Atan, ::atanf},
        {UnaryOp::Exp, ::expf},   {UnaryOp::Log, ::logf},     {UnaryOp::Log10, ::log10f},
        {UnaryOp::Log2, ::log2f}, {UnaryOp::Sinh, ::sinhf},   {UnaryOp::Cosh, ::coshf},
        {UnaryOp::Tanh, ::tanhf}, {UnaryOp::Floor, ::floorf}, {UnaryOp::Ceil, ::ceilf},
        {UnaryOp::Rint, ::rintf}, {UnaryOp::Sqrt, ::sqrtf},
    };
    // A fixed seed, so a failure comes back with the same values on the next run. Many of them lie
    // outside -1..1 or below 0, where asin, acos, log and sqrt have to return NaN as the C
    // functions do.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    std::vector<float> xs = {0.0f, -0.0f, 0.5f, -0.5f, 1.0f, 3.0f, 100.0f, kInf, -kInf};
    for (int i = 0; i < 200; ++i) xs.push_back(dist(rng));
    for (const auto& fn : fns) {
        for (float x : xs) {
            // Keeps the call to the C function at run time; a result folded by the compiler could
            // differ from the library's in the last bit.
            volatile float vx = x;
            EXPECT_TRUE(exactly(fn.f(vx), apply_unary(fn.op, x)))
                << UnaryOp::name_of(fn.op) << '(' << x << ')';
        }
    }
    for (float x : xs) {
        volatile float vx = x;
        // exp10 is defined as powf(10, x). A separate exp10f could round differently and is not
        // what is compared here.
        EXPECT_TRUE(exactly(::powf(10.0f, vx), apply_unary(UnaryOp::Exp10, x))) << x;
        for (float b : {2.0f, -0.5f, 3.7f}) {
            EXPECT_TRUE(exactly(::powf(vx, b), apply_binary(BinaryOp::Pow, x, b))) << x << ' ' << b;
            EXPECT_TRUE(exactly(::atan2f(vx, b), apply_binary(BinaryOp::Atan2, x, b))) << x << ' ' << b;
            EXPECT_TRUE(exactly(::fmodf(vx, b), apply_binary(BinaryOp::Mod, x, b))) << x << ' ' << b;
        }
    }
}

// ---- block kernels agree with the per-element rules ----------------------------

// Values that reach every branch: signed zeros, infinities, NaNs with both
// signs and a payload, a subnormal, integer saturation limits, shift counts
// at and beyond 31, halves for the rounding operators, and bounds for
// fold2/wrap2 including zero and negative ones.
std::vector<float> special_values() {
    // 38 values, used both as array contents and as the scalar operand. 2147483520 is the largest
    // float below 2^31, so it converts to a 32-bit integer without saturating while the next entry
    // does not. 1e-40 lies below the smallest normal float, about 1.18e-38. The last three differ
    // in sign or payload, which a kernel must carry through unchanged.
    return {0.0f,
            -0.0f,
            1.0f,
            -1.0f,
            0.5f,
            -0.5f,
            0.25f,
            1.5f,
            -1.5f,
            2.5f,
            -2.5f,
            3.0f,
            -3.5f,
            7.3f,
            -7.0f,
            12.0f,
            18.0f,
            31.0f,
            32.0f,
            40.0f,
            440.0f,
            1e-30f,
            1e-40f,
            1e20f,
            std::numeric_limits<float>::max(),
            -std::numeric_limits<float>::max(),
            2147483520.0f,
            2147483648.0f,
            -2147483648.0f,
            3e9f,
            -3e9f,
            4611686018427387904.0f,
            -9223372036854775808.0f,
            kInf,
            -kInf,
            kNaN,
            -kNaN,
            std::bit_cast<float>(0x7fc12345u)};
}

// Specials crossed with each other, then random values, in two arrays that
// pair every special with every other.
struct Inputs {
    std::vector<float> a, b;
};

// Gives 38 * 38 + 301 = 1745 pairs; divided into vectors of eight that is 218 full ones and one
// element left over. The crossed specials come first and the random values after them. The unary
// kernel test relies on this order when it skips the first part.
Inputs make_inputs() {
    const auto s = special_values();
    Inputs in;
    for (float x : s) {
        for (float y : s) {
            in.a.push_back(x);
            in.b.push_back(y);
        }
    }
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> wide(-100.0f, 100.0f);
    std::uniform_real_distribution<float> narrow(-4.0f, 4.0f);
    for (int i = 0; i < 301; ++i) {  // odd count: the last loop has a tail
        in.a.push_back(i % 2 ? wide(rng) : narrow(rng));
        // Every third b is a whole number, so mod, round, the shifts and the integer operators
        // also meet exact operands. The other two thirds stay within -4..4, where bounds and
        // exponents are small enough to keep many results finite.
        in.b.push_back(i % 3 ? narrow(rng) : std::round(wide(rng)));
    }
    return in;
}

// Written over the output before a kernel runs. An element past the end that no longer holds it
// was overwritten, and one inside that still holds it was skipped and differs from the expected
// result.
constexpr float kGuard = 12345.678f;

// The instruction-set paths of the array kernels this processor has, portable
// first; each must give the bits of the per-element rule.
std::vector<bi::Isa> paths() {
    // The AVX2 path is added only where the processor has it, since its instructions would stop
    // the program elsewhere. On such a machine the tests pass with the portable path alone.
    std::vector<bi::Isa> v{bi::Isa::Portable};
    if (bi::best_isa() == bi::Isa::Avx2) v.push_back(bi::Isa::Avx2);
    return v;
}

const char* path_name(bi::Isa isa) {
    return isa == bi::Isa::Avx2 ? "avx2" : "portable";
}

TEST(BuiltinsKernels, BinaryKernelsMatchTheRuleInAllFourShapes) {
    const Inputs in = make_inputs();
    const std::size_t n = in.a.size();
    const auto specials = special_values();
    // One element more than the kernels are told about; it holds the guard.
    std::vector<float> out(n + 1);
    for (std::uint32_t number = 0; number < BinaryOp::count; ++number) {
        const BinaryOp op = *BinaryOp::from_number(number);
        SCOPED_TRACE(std::string(op.name()));

        for (const bi::Isa isa : paths()) {
            SCOPED_TRACE(path_name(isa));
            // array-array
            out.assign(n + 1, kGuard);
            bi::binary_array_array(isa, op, in.a.data(), in.b.data(), out.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                // ASSERT ends the test at the first mismatch, as one broken operator could
                // otherwise report thousands. The operands go along because two NaNs relax the
                // comparison.
                ASSERT_TRUE(kernel_agrees(in.a[i], in.b[i], apply_binary(op, in.a[i], in.b[i]), out[i]))
                    << "aa a=" << in.a[i] << " b=" << in.b[i];
            }
            EXPECT_EQ(bits(out[n]), bits(kGuard));

            // The scalar is tried on both sides with the whole list, since many operators are not
            // symmetric: sub changes sign when the operands swap, and min returns the other
            // operand when one is NaN.
            for (float s : specials) {
                // array-scalar
                out.assign(n + 1, kGuard);
                bi::binary_array_scalar(isa, op, in.a.data(), s, out.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(kernel_agrees(in.a[i], s, apply_binary(op, in.a[i], s), out[i]))
                        << "as a=" << in.a[i] << " b=" << s;
                }
                EXPECT_EQ(bits(out[n]), bits(kGuard));
                // scalar-array
                out.assign(n + 1, kGuard);
                bi::binary_scalar_array(isa, op, s, in.b.data(), out.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(kernel_agrees(s, in.b[i], apply_binary(op, s, in.b[i]), out[i]))
                        << "sa a=" << s << " b=" << in.b[i];
                }
                EXPECT_EQ(bits(out[n]), bits(kGuard));
            }
        }

        for (float s : specials) {
            // scalar-scalar
            for (float t : specials) {
                std::array<float, 6> fill;
                fill.fill(kGuard);
                // The fill takes no instruction-set argument, so it is tested outside the loop
                // over the paths. Five of the six elements are to be written and the sixth keeps
                // the guard.
                bi::binary_fill(op, s, t, fill.data(), 5);
                const float expected = apply_binary(op, s, t);
                for (std::size_t i = 0; i < 5; ++i)
                    ASSERT_TRUE(kernel_agrees(s, t, expected, fill[i])) << s << ' ' << t;
                EXPECT_EQ(bits(fill[5]), bits(kGuard));
            }
        }
    }
}

TEST(BuiltinsKernels, UnaryKernelsMatchTheRuleInBothShapes) {
    const Inputs in = make_inputs();
    std::vector<float> x = special_values();
    // The first 38 * 38 entries of a are the specials, each repeated 38 times. Skipping them adds
    // just the 301 random values to the one copy of the specials already in x.
    x.insert(x.end(), in.a.begin() + static_cast<std::ptrdiff_t>(x.size() * x.size()), in.a.end());
    // 0.49999997 is the float just below 0.5: adding 0.5 rounds up to 1 in single precision, so a
    // rint built as floor(x + 0.5) would give 1 instead of 0. 0.6 and -0.6 lie in the curved part
    // of softclip, and 1e-45 becomes the smallest subnormal.
    x.insert(x.end(), {0.6f, -0.6f, 69.0f, 1e-45f, 0.49999997f});
    const std::size_t n = x.size();
    std::vector<float> out;
    for (std::uint32_t number = 0; number < UnaryOp::count; ++number) {
        const UnaryOp op = *UnaryOp::from_number(number);
        SCOPED_TRACE(std::string(op.name()));
        for (const bi::Isa isa : paths()) {
            out.assign(n + 1, kGuard);
            bi::unary_array(isa, op, x.data(), out.data(), n);
            // same_bits() with no exception for NaN: with a single operand there is no choice of
            // which payload to pass on.
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_TRUE(same_bits(apply_unary(op, x[i]), out[i])) << path_name(isa) << ' ' << x[i];
            EXPECT_EQ(bits(out[n]), bits(kGuard));
        }
        for (float v : x) {
            std::array<float, 4> fill;
            fill.fill(kGuard);
            bi::unary_fill(op, v, fill.data(), 3);
            for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(same_bits(apply_unary(op, v), fill[i])) << v;
            EXPECT_EQ(bits(fill[3]), bits(kGuard));
        }
    }
}

// The vector shifts are built differently from the scalar ones; every count
// from -40 to 40 (all five count bits in both signs) in every shape.
TEST(BuiltinsKernels, ShiftKernelsMatchForEveryCount) {
    const std::vector<float> values = {1.0f, -1.0f, 3.0f, -8.0f,         12345.0f, -12345.0f,
                                       3e9f, -3e9f, kNaN, 2147483520.0f, 0.0f,     -0.75f};
    std::vector<float> a, b;
    for (float v : values) {
        for (int count = -40; count <= 40; ++count) {
            a.push_back(v);
            // Counts divisible by 3 get a fraction, which must be cut toward zero: 39.5 shifts by
            // 39 & 31 = 7, and -2.5 counts as -2, whose low five bits are 30. Twelve values with
            // 81 counts make 972 elements, so four are left over after the last full vector of
            // eight.
            b.push_back(static_cast<float>(count) + (count % 3 == 0 ? 0.5f : 0.0f));
        }
    }
    std::vector<float> out(a.size());
    for (BinaryOp op : {BinaryOp(BinaryOp::LShift), BinaryOp(BinaryOp::RShift)}) {
        bi::binary_array_array(op, a.data(), b.data(), out.data(), a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_TRUE(same_bits(apply_binary(op, a[i], b[i]), out[i]))
                << op.name() << ' ' << a[i] << ' ' << b[i];
        }
        // c serves once as the count for a whole array of values and once as the value shifted by
        // an array of counts. One count for all elements and a count per element are separate
        // cases for a vector kernel.
        for (int count = -40; count <= 40; ++count) {
            const auto c = static_cast<float>(count);
            bi::binary_array_scalar(op, a.data(), c, out.data(), a.size());
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_TRUE(same_bits(apply_binary(op, a[i], c), out[i]));
            bi::binary_scalar_array(op, c, b.data(), out.data(), b.size());
            for (std::size_t i = 0; i < b.size(); ++i)
                ASSERT_TRUE(same_bits(apply_binary(op, c, b[i]), out[i]));
        }
    }
    // The scalar rule itself for a spread of counts.
    for (int count = 0; count < 32; ++count) {
        const auto c = static_cast<float>(count);
        // The expected value is shifted as unsigned, because bit 31 is reached: 1u << 31 is
        // 2147483648, which converts to the integer -2147483648.
        EXPECT_TRUE(exactly(static_cast<float>(static_cast<std::int32_t>(1u << count)),
                            apply_binary(BinaryOp::LShift, 1.0f, c)));
        // Written as -2147483647 - 1 because 2147483648 does not fit an int, so negating it would
        // not give an int. The signed shift drags the sign along: by 31 the result is -1.
        EXPECT_TRUE(exactly(static_cast<float>((-2147483647 - 1) >> count),
                            apply_binary(BinaryOp::RShift, -2147483648.0f, c)));
        EXPECT_TRUE(exactly(apply_binary(BinaryOp::LShift, 5.0f, c),
                            apply_binary(BinaryOp::LShift, 5.0f, c + 32.0f)));
        // Subtracting 32 leaves the low five bits alone: for c = 3 the count is -29, and -29 & 31
        // is 3 again.
        EXPECT_TRUE(exactly(apply_binary(BinaryOp::RShift, -77.0f, c),
                            apply_binary(BinaryOp::RShift, -77.0f, c - 32.0f)));
    }
}

// Every length from 0 past the 64 frames of a block, from unaligned starts, on
// every path: the tails and the vector bodies must all be exact and stop at n.
TEST(BuiltinsKernels, EveryLengthAndAlignmentWritesExactlyN) {
    // The longest case starts at 3 and writes 70 elements, up to index 72. The remaining seven
    // hold the guard and catch a vector store that runs past the end.
    constexpr std::size_t kSpan = 80;
    const auto s = special_values();
    std::vector<float> a(kSpan), b(kSpan);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // 7 and 11 have no factor in common with the 38 specials, so both arrays go through the
        // whole list before repeating. The different strides keep equal values from always
        // meeting: the first pairs are s[0] with s[3] and s[7] with s[14].
        a[i] = s[(i * 7) % s.size()];
        b[i] = s[(i * 11 + 3) % s.size()];
    }
    std::vector<float> out(kSpan);
    // Checks out[offset .. offset + n) against the rule and the guard
    // everywhere else.
    auto check = [&](std::size_t offset, std::size_t n, auto expected_at, const char* what) {
        for (std::size_t i = 0; i < kSpan; ++i) {
            const bool inside = i >= offset && i < offset + n;
            if (!inside) {
                if (bits(out[i]) != bits(kGuard))
                    return ::testing::AssertionFailure() << what << " wrote i=" << i;
                continue;
            }
            const auto [x, y, expected] = expected_at(i);
            if (!kernel_agrees(x, y, expected, out[i]))
                return ::testing::AssertionFailure()
                       << what << " i=" << i << ": " << kernel_agrees(x, y, expected, out[i]).message();
        }
        return ::testing::AssertionSuccess();
    };
    for (const bi::Isa isa : paths()) {
        SCOPED_TRACE(path_name(isa));
        // The start moves by 0, 4, 8 and 12 bytes for inputs and output together, so a load or
        // store that demands an aligned address fails at some offset.
        for (std::size_t offset = 0; offset < 4; ++offset) {
            // Up to 70 = 8 * 8 + 6, so tails of 0 to 7 elements occur after none, one and several
            // full vectors of eight.
            for (std::size_t n = 0; n <= 70; ++n) {
                SCOPED_TRACE("offset " + std::to_string(offset) + " n " + std::to_string(n));
                const float* pa = a.data() + offset;
                const float* pb = b.data() + offset;
                float* po = out.data() + offset;
                for (std::uint32_t number = 0; number < BinaryOp::count; ++number) {
                    const BinaryOp op = *BinaryOp::from_number(number);
                    // Refilled before every call. Results left by the previous kernel could
                    // otherwise hide an element that this one skipped or wrote out of bounds.
                    out.assign(kSpan, kGuard);
                    bi::binary_array_array(isa, op, pa, pb, po, n);
                    ASSERT_TRUE(check(
                        offset, n,
                        [&](std::size_t i) {
                            return std::tuple{a[i], b[i], apply_binary(op, a[i], b[i])};
                        },
                        op.name().data()));
                    out.assign(kSpan, kGuard);
                    bi::binary_array_scalar(isa, op, pa, 2.5f, po, n);
                    ASSERT_TRUE(check(
                        offset, n,
                        [&](std::size_t i) {
                            return std::tuple{a[i], 2.5f, apply_binary(op, a[i], 2.5f)};
                        },
                        op.name().data()));
                    out.assign(kSpan, kGuard);
                    bi::binary_scalar_array(isa, op, -1.5f, pb, po, n);
                    ASSERT_TRUE(check(
                        offset, n,
                        [&](std::size_t i) {
                            return std::tuple{-1.5f, b[i], apply_binary(op, -1.5f, b[i])};
                        },
                        op.name().data()));
                }
                for (std::uint32_t number = 0; number < UnaryOp::count; ++number) {
                    const UnaryOp op = *UnaryOp::from_number(number);
                    out.assign(kSpan, kGuard);
                    bi::unary_array(isa, op, pa, po, n);
                    ASSERT_TRUE(check(
                        offset, n,
                        [&](std::size_t i) {
                            return std::tuple{a[i], 0.0f, apply_unary(op, a[i])};
                        },
                        op.name().data()));
                }
            }
        }
    }
    // The fills, with a NaN payload and a subnormal kept bit for bit.
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t n = 0; n <= 70; ++n) {
            for (const float v : {std::bit_cast<float>(0x7fc12345u), 1e-40f, -0.0f}) {
                out.assign(kSpan, kGuard);
                // Adding -0 returns v itself, also for v = -0; adding +0 would turn that one into
                // +0. So the expected value is v and the fill alone is on trial.
                bi::binary_fill(BinaryOp::Add, v, -0.0f, out.data() + offset, n);
                ASSERT_TRUE(check(
                    offset, n,
                    [&](std::size_t) {
                        return std::tuple{v, -0.0f, v};
                    },
                    "binary_fill"));
                out.assign(kSpan, kGuard);
                bi::unary_fill(UnaryOp::AsFloat, v, out.data() + offset, n);
                ASSERT_TRUE(check(
                    offset, n,
                    [&](std::size_t) {
                        return std::tuple{v, 0.0f, v};
                    },
                    "unary_fill"));
            }
        }
    }
}

// Flush-to-zero and denormals-are-zero, as on the DSP threads, apply to the
// vector loops and the per-element rule alike.
TEST(BuiltinsKernels, KernelsAgreeUnderFlushToZero) {
#if defined(__SSE__) || defined(__x86_64__)
    struct Csr {
        unsigned saved = __builtin_ia32_stmxcsr();
        // Sets two bits of the SSE control register and keeps the rest: 0x8000 flushes subnormal
        // results to zero and 0x0040 reads subnormal operands as zero. saved is initialised before
        // this body runs.
        Csr() { __builtin_ia32_ldmxcsr(saved | 0x8040u); }
        // Restores the register on every way out, including the early return of a failed ASSERT.
        // The mode belongs to the thread, and the tests that run later expect subnormals to
        // survive.
        ~Csr() { __builtin_ia32_ldmxcsr(saved); }
    } csr;
    const Inputs in = make_inputs();
    const std::size_t n = in.a.size();
    std::vector<float> out(n);
    for (std::uint32_t number = 0; number < BinaryOp::count; ++number) {
        const BinaryOp op = *BinaryOp::from_number(number);
        for (const bi::Isa isa : paths()) {
            // The expected value is computed by apply_binary() in the same mode, so both sides
            // have to treat 1e-40 alike; a rule and a kernel that run on different units would
            // disagree here.
            bi::binary_array_array(isa, op, in.a.data(), in.b.data(), out.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(kernel_agrees(in.a[i], in.b[i], apply_binary(op, in.a[i], in.b[i]), out[i]))
                    << op.name() << ' ' << path_name(isa);
            }
        }
    }
    // A subnormal operand counts as zero there.
    EXPECT_TRUE(exactly(1.0f, apply_binary(BinaryOp::Eq, 1e-40f, 0.0f)));
#else
    GTEST_SKIP() << "no MXCSR";
#endif
}

// ---- slices with the broadcast rule ----------------------------------------------

TEST(BuiltinsSlices, BroadcastShapes) {
    // An input of one element is repeated for the whole output, on either side. sub shows that the
    // order is kept: 2 - {1, 2, 3} is {1, 0, -1}, and swapped it is {-1, 0, 1}.
    std::array<float, 3> out{};
    const std::array<float, 1> two{2.0f};
    const std::array<float, 3> ramp{1.0f, 2.0f, 3.0f};
    bi::binary_slice(BinaryOp::Sub, two, ramp, out);
    EXPECT_EQ(out, (std::array<float, 3>{1.0f, 0.0f, -1.0f}));
    bi::binary_slice(BinaryOp::Sub, ramp, two, out);
    EXPECT_EQ(out, (std::array<float, 3>{-1.0f, 0.0f, 1.0f}));
    bi::binary_slice(BinaryOp::Mul, ramp, ramp, out);
    EXPECT_EQ(out, (std::array<float, 3>{1.0f, 4.0f, 9.0f}));

    std::array<float, 64> block;
    block.fill(kGuard);
    const std::array<float, 1> three{3.0f};
    // Two single values fill the whole block: sqrt(9 + 16) = 5. The temporary array lives until
    // the end of the statement, long enough for the call that views it.
    bi::binary_slice(BinaryOp::Hypot, three, std::array<float, 1>{4.0f}, block);
    for (float v : block) EXPECT_EQ(v, 5.0f);
    block.fill(kGuard);
    bi::unary_slice(UnaryOp::MidiCps, std::array<float, 1>{69.0f}, block);
    for (float v : block) EXPECT_EQ(v, 440.0f);
    bi::unary_slice(UnaryOp::Neg, ramp, std::span<float>(out));
    EXPECT_EQ(out, (std::array<float, 3>{-1.0f, -2.0f, -3.0f}));
}

// The output decides the length: with two places only 10 - 1 and 20 - 2 are computed, although the
// inputs hold ten and three values and differ in length.
TEST(BuiltinsSlices, LongerInputsAreReadOnlyUpToTheOutputLength) {
    std::array<float, 2> out{};
    const std::array<float, 10> a{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    const std::array<float, 3> b{1, 2, 3};
    bi::binary_slice(BinaryOp::Sub, a, b, out);
    EXPECT_EQ(out, (std::array<float, 2>{9.0f, 18.0f}));

    // Values past n sit on an unreadable page: any read beyond n faults.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(mem) + page, page, PROT_NONE), 0);
    for (std::size_t n : {1u, 2u, 3u, 7u, 8u, 9u, 63u}) {
        float* end = reinterpret_cast<float*>(static_cast<char*>(mem) + page);
        // Places the n values directly before the page boundary, so x[n] is the first float on the
        // unreadable page. A vector load that reaches past the end stops the test program, even if
        // the extra values would have been thrown away.
        float* x = end - n;
        for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i) + 0.5f;
        std::vector<float> o(n);
        // Creating the span reads nothing; it merely claims 16 elements on the unreadable page.
        const std::span<const float> claimed(x, n + 16);  // longer than n, as a caller may pass
        for (std::uint32_t number = 0; number < BinaryOp::count; ++number) {
            const BinaryOp op = *BinaryOp::from_number(number);
            bi::binary_slice(op, claimed, claimed, o);
            bi::binary_slice(op, claimed, std::array<float, 1>{2.0f}, o);
            bi::binary_slice(op, std::array<float, 1>{2.0f}, claimed, o);
            // Checks the output of the last call, with the scalar on the left. The two calls
            // before it are there for the fault they would cause. The inputs contain no NaN, so
            // same_bits() can be used directly.
            for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(apply_binary(op, 2.0f, x[i]), o[i]));
        }
        for (std::uint32_t number = 0; number < UnaryOp::count; ++number) {
            const UnaryOp op = *UnaryOp::from_number(number);
            bi::unary_slice(op, claimed, o);
            for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(apply_unary(op, x[i]), o[i]));
        }
    }
    munmap(mem, 2 * page);
}

TEST(BuiltinsSlices, EmptyOutputWritesNothing) {
    const std::array<float, 4> guard{1, 2, 3, 4};
    std::array<float, 4> behind{7, 7, 7, 7};
    const std::array<float, 4> untouched = behind;
    // The span is empty but points at real memory filled with 7, so a kernel that wrote an element
    // before testing the length would be seen.
    std::span<float> empty_out(behind.data(), 0);
    // Empty inputs are accepted here since the output needs nothing from them; with an output of 3
    // the same empty input ends the program, as the death test below shows.
    bi::binary_slice(BinaryOp::Add, {}, {}, empty_out);
    bi::binary_slice(BinaryOp::Gcd, std::span<const float>(guard.data(), 0), guard, empty_out);
    bi::unary_slice(UnaryOp::Log, {}, empty_out);
    bi::binary_fill(BinaryOp::Div, 1.0f, 0.0f, behind.data(), 0);
    bi::binary_array_array(BinaryOp::Add, guard.data(), guard.data(), behind.data(), 0);
    bi::unary_array(UnaryOp::Sqrt, guard.data(), behind.data(), 0);
    bi::unary_fill(UnaryOp::Sqrt, 1.0f, behind.data(), 0);
    EXPECT_EQ(behind, untouched);
}

TEST(BuiltinsSlicesDeathTest, ALengthThatBreaksTheRuleStopsBeforeWriting) {
    // Runs each dying statement in a newly started copy of the test program and not in a plain
    // fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::array<float, 3> out{};
    // Two values for an output of three fit neither case of the rule: it is not a single value to
    // repeat, and it is shorter than the output. The message has to name the function, the input
    // and both lengths.
    const std::array<float, 2> two{1.0f, 2.0f};
    const std::array<float, 3> three{1.0f, 2.0f, 3.0f};
    EXPECT_DEATH(bi::binary_slice(BinaryOp::Add, two, three, out),
                 "internal error: builtins::binary_slice: input a holds 2 values for an output of 3");
    EXPECT_DEATH(bi::binary_slice(BinaryOp::Add, three, two, out),
                 "internal error: builtins::binary_slice: input b holds 2 values for an output of 3");
    // The first input is checked first.
    EXPECT_DEATH(bi::binary_slice(BinaryOp::Add, std::span<const float>{}, two, out),
                 "input a holds 0 values");
    EXPECT_DEATH(bi::unary_slice(UnaryOp::Neg, two, out),
                 "internal error: builtins::unary_slice: input x holds 2 values for an output of 3");
}

TEST(BuiltinsKernels, KernelsDoNotAllocate) {
    const Inputs in = make_inputs();
    const std::size_t n = 64;
    std::vector<float> out(n);
    // Read after the inputs and the output have been allocated. Until the second reading the loops
    // contain no assertion or trace, as their messages could allocate and spoil the count.
    const long before = g_allocations.load();
    for (std::uint32_t number = 0; number < BinaryOp::count; ++number) {
        const BinaryOp op = *BinaryOp::from_number(number);
        // The four calls are the four shapes: two arrays, a scalar on the right, a scalar on the
        // left, and two scalars. The name lookup after them is held to the same promise.
        bi::binary_slice(op, std::span(in.a).first(n), std::span(in.b).first(n), out);
        bi::binary_slice(op, std::span(in.a).first(n), std::span(in.b).first(1), out);
        bi::binary_slice(op, std::span(in.a).first(1), std::span(in.b).first(n), out);
        bi::binary_slice(op, std::span(in.a).first(1), std::span(in.b).first(1), out);
        (void)BinaryOp::from_name("hypot_apx");
    }
    for (std::uint32_t number = 0; number < UnaryOp::count; ++number) {
        const UnaryOp op = *UnaryOp::from_number(number);
        bi::unary_slice(op, std::span(in.a).first(n), out);
        bi::unary_slice(op, std::span(in.a).first(1), out);
        (void)UnaryOp::from_name("softclip");
    }
    // Equality and not a limit: a single allocation by any operator in any shape fails the test.
    EXPECT_EQ(g_allocations.load(), before);
}

}  // namespace
