// Integer division and remainder in generated code that never trap.
//
// Faust's integer remainder (and any integer division LLVM keeps) becomes an
// `idiv` on x86, which raises SIGFPE when the divisor is 0 or when the most
// negative value is divided by -1. The divisor may be a control, a recursion
// or the sample rate, so no check of the program's text finds every case,
// and libfaust offers no option that makes the code safe (its "-me" only
// warns, from interval estimates, about "/", which Faust computes in
// floating point anyway). So the compiled module itself is guarded: in its
// LLVM IR every sdiv, srem, udiv and urem whose divisor is not a constant
// other than 0 (and -1 for the signed ones) gets the divisor 1 where it would
// trap, and its result is then fixed up:
//   - x % 0 gives 0, x % -1 gives 0 (which it is);
//   - x / 0 gives 0, x / -1 gives -x (wrapping, so INT_MIN / -1 is INT_MIN).
// The guarded module is read back and optimised as usual. A module without
// such a division is left exactly as it is, so its code does not change.
// The cost is a compare, an or and a select per division that remains.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "src/faust/lib.hpp"

namespace tarnweave::faust::division {

// `ir` (an LLVM module as text) with every division that may trap guarded as
// above; none when there is none.
[[nodiscard]] std::optional<std::string> guard_ir(std::string_view ir);

// The factory with its divisions guarded: the same factory when it has none
// to guard, else one read from the guarded module.
[[nodiscard]] Result<FaustFactory> guard_factory(FaustFactory factory);

}  // namespace tarnweave::faust::division
