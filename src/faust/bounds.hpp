// Array indices in generated code that stay inside their arrays.
//
// Faust sizes its arrays (delay lines, tables, a soundfile's part tables) from
// the range its compiler infers for an index, and the generated code indexes
// them unchecked. An inferred range can be wrong: an integer product wraps,
// a remainder of a negative value is negative, and then the code reads or
// writes outside the array (libfaust's own table check, "-ct", is on but only
// guards indices whose inferred range is too wide, so it misses exactly
// these). So the compiled module itself is bounded: in its unoptimised LLVM
// IR, where every access is a getelementptr on a pointer whose origin the IR
// shows, every index that is not provably inside its array is clamped into
// it (unsigned: a negative index becomes the last element):
//   - arrays in the instance, in global tables and in allocas: the extent
//     their type gives;
//   - a soundfile's part tables (length, rate, offset) and channel table:
//     the SoundfileData extents (kParts, kMaxChannels), every entry of which
//     the host fills;
//   - a soundfile's samples: the `samples` count in the host's record;
//   - audio inputs and outputs, and the table a generator fills: the frame
//     (or entry) count the function is called with.
// An index is provably inside when its value range, followed through
// constants, masks, clamps, remainders by constants, sums and the locals
// that hold them, lies within the extent; Faust's own loop counters (one
// constant start, a step of one, a test against a constant or the frame
// count) range over their test; an integer field of the instance (or of a
// table generator) ranges over what its stores can store, when an init
// function stores a constant into it and every store, a remainder or a
// mask by a constant, keeps it within that range (a waveform's position). An access whose array the IR does
// not show makes the program refused. A module with nothing to clamp is left exactly as it is. The cost is a
// compare and a select per clamped index.
//
// Operations LLVM leaves undefined for some operands are given the meaning
// the processor gives them, so that the optimiser cannot exploit them and
// a program computes the same live and offline: a shift's count is masked
// to its operand's width (a constant one rewritten, a computed one given an
// `and`), as x86 masks it; a constant converted from floating point beyond
// its integer type becomes what the processor's conversion gives (the most
// negative value, truncated to the type); a division or remainder by a
// constant 0 (or -1, signed) makes the module rewritten, so that the
// division guard sees it before the optimiser does. The range rules read
// every constant and count at its operand's width.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "src/faust/compiler.hpp"
#include "src/faust/lib.hpp"

namespace tarnweave::faust::bounds {

// `ir` (an unoptimised module as libfaust writes it, as text) with every
// index clamped as above; none when no index needs it; an error when an
// access cannot be bounded.
[[nodiscard]] Result<std::optional<std::string>> guard_ir(std::string_view ir);

// The program `payload` with its array indices bounded and its divisions
// guarded (division.hpp). Its unoptimised module is made and read; when
// nothing needs a clamp, the program is `usual()` (compiled as always, or
// its stored bitcode, which is the same program) with its divisions
// guarded, so its code does not change; else the clamped module, its
// divisions guarded, is read back and optimised. `read` (when given) is
// called once the unoptimised module has been read, before the program
// itself is compiled: the guard's own work ends there.
[[nodiscard]] Result<FaustFactory> bounded_factory(const CompilePayload& payload, std::string_view name,
                                                   const std::function<Result<FaustFactory>()>& usual,
                                                   const std::function<void()>& read = {});

}  // namespace tarnweave::faust::bounds
