// What a Faust program may take from the host.
//
// Faust declares foreign functions ("ffunction"), constants ("fconstant")
// and variables ("fvariable") by name, and the LLVM back end binds those
// names against every symbol of the running process: a program that declares
// `_exit` or `system` calls it the first time an instance is initialised or
// run. A program may declare only what Faust's own libraries need:
//   - functions: pure C math functions of scalar arguments (sin, sinf,
//     hypot, tgamma, j0, ... in their double and float forms), never ones that
//     write through a pointer (frexp, modf, remquo, sincos, lgamma_r, ...),
//     and `arc4random`, the noise library's seed; that one and the Bessel
//     functions of integer order (jn, yn) are bound to the server's own
//     (host_functions.hpp) and refused where they could not be bound;
//   - constants: `int fSamplingFreq`, the sample rate;
//   - variables: `int count`, the block size.
//
// Two checks enforce this, both on what the compiler works on rather than on
// the program's text, so definitions, environments, imported files and any
// include make no difference:
//   - the functions: the compiled module's own list of outside symbols (its
//     LLVM IR), read back from every factory in the compile helper before
//     its machine code is written and its first instance made; it names
//     exactly what the generated code calls;
//   - the constants and variables, which the back end turns into fields of
//     the instance and which leave no outside symbol: the evaluated block
//     diagram of a source program or fragment, and the "fconst" and "fvar"
//     operations of the JSON graphs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "src/faust/lib.hpp"

namespace tarnweave::faust::foreign {

// A foreign constant or variable of type `type` (0 int, 1 real) named `name`:
// ok for the sample rate and the block size, else the refusal text.
[[nodiscard]] Status constant(int type, std::string_view name);
[[nodiscard]] Status variable(int type, std::string_view name);

// Every foreign constant and variable of a block diagram made by libfaust,
// checked as above. Runs inside a library context. A node of a kind this
// libfaust's diagrams do not hold refuses the diagram (it might hide one).
[[nodiscard]] Status check_box(void* box);

// Whether the generated code may call `name`: a C math function of the list
// above, or an LLVM intrinsic ("llvm.…", chosen by the compiler).
[[nodiscard]] bool callable(std::string_view name);

// The symbols an LLVM module, in IR text, takes from outside itself: the
// functions it declares without defining them, and its external global
// variables (and aliases or indirect functions, which Faust never makes).
struct Outside {
    std::vector<std::string> functions;
    std::vector<std::string> variables;
};
[[nodiscard]] Outside outside_symbols(std::string_view ir);

// The module's outside symbols checked: functions by `callable`, no
// variables at all.
[[nodiscard]] Status check_ir(std::string_view ir);

// The factory's module read back (under the compile lock) and checked.
[[nodiscard]] Status check_factory(const FaustFactory& factory);

}  // namespace tarnweave::faust::foreign
