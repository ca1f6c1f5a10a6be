// The synth definition compiler: a definition document read from JSON becomes
// an immutable, shared SynthDef, or is refused with one error text that names
// the place of the fault ("ugens[3] (Sine): ...", "controls[0] (freq): ...").
//
// Every check runs before anything is kept, so a refused definition leaves no
// trace. UGen entries are checked in document order against the registry;
// the first failing check of the first faulty entry is the one reported.
// Controls that ask for a lag get a Lag or VarLag UGen inserted in front of
// the document's UGens, so the compiled index of document entry i is i plus
// the number of lag UGens; error texts always use the document's numbering.
//
// Runs on the thread that handles definition commands; allocates freely and
// never touches the audio thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/pvprog.hpp"
#include "core/result.hpp"
#include "src/synthdef/synthdef.hpp"
#include "src/synthdef/synthdef_spec.hpp"

namespace tarnweave::synthdef {

// Inputs per UGen entry, variadic entries included.
inline constexpr std::size_t MAX_UGEN_INPUTS = 32;
// Deepest chain of demand-rate UGens feeding one another.
inline constexpr std::size_t kMaxDemandDepth = 16;
// Highest LocalIn/LocalOut channel: every synth keeps one 64-sample buffer per
// local channel up to the highest one used, so the channel number is bounded.
inline constexpr std::size_t kMaxLocalChannel = 1023;

// Compiles a definition document, consuming it. `values` as for
// read_synthdef_spec.
Result<SynthDef> compile(SynthDefSpec spec, Values values = Values::shown);

// Reads a JSON text and compiles it; the reader's error text or the
// compiler's, whichever fails first.
Result<SynthDefRef> compile_json(std::string_view json);

// One spectral expression (mag_expr or phase_expr) of a UGen with
// param_count parameter inputs. Errors begin with `label`.
Result<pvprog::PvProgram> compile_pv_expr(std::span<const PvTokenSpec> tokens, std::size_t param_count,
                                          std::string_view label, Values values = Values::shown);

// The built-in definition "default": an enveloped sine on buses 0 and 1 with
// controls freq, amp and gate.
SynthDefSpec default_spec();

}  // namespace tarnweave::synthdef
