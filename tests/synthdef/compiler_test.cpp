/*
 * Checks how a JSON synth definition is turned into a SynthDef, by feeding small documents through
 * the reader and compiler and comparing exact results. Tests paste entry fragments together with
 * doc, then either compare the text from error_of or take the definition from compiled and look at
 * its ugens, inputs, constants, chains and rates. Compiled indices differ from document indices
 * when a control has a lag, because lag UGens go in front, so expected inputs are written in
 * compiled numbering while error texts keep the document's. The tests share constants and helper
 * functions but no mutable state, so they can run in any order.
 */
#include "src/synthdef/compiler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/dsp/registry.hpp"

namespace tarnweave::synthdef {
namespace {

using dsp::UGenRate;
using Tag = InputRef::Tag;

// Most checks below use kinds whose processing may not be built yet; they
// compile with the availability check off, which changes nothing else.
// The document {"name": "t", "controls": [controls], "ugens": [ugens]}.
std::string doc(std::string_view ugens, std::string_view controls = "") {
    // The fragments are pasted in unchecked, so a caller with several entries must write the
    // commas between them. With no controls argument the array is simply empty. The result ends in
    // "]}", which NestingSixteenDeepIsTheLimit relies on when it inserts one more entry before
    // those two characters.
    return std::string(R"({"name": "t", "controls": [)") + std::string(controls) + R"(], "ugens": [)" +
           std::string(ugens) + "]}";
}

// Reading is kept apart from compiling, so a typing mistake in a test document shows up as a
// reader failure and is not mistaken for a compiler refusal.
SynthDefSpec read(std::string_view json) {
    Result<SynthDefSpec> spec = read_synthdef_spec(json);
    if (!spec.ok()) {
        // ADD_FAILURE marks the test failed without leaving it. A fatal ASSERT cannot be used
        // here, because GoogleTest allows those only in functions that return void, so the test
        // goes on with an empty spec.
        ADD_FAILURE() << "reader refused " << json << ": " << spec.error();
        return {};
    }
    return std::move(spec).value();
}

// A refusal by the reader is already recorded as a test failure inside read, so an error a test
// expects from here has to come from the compile step. Expected reader errors are tested through
// compile_json instead.
Result<SynthDef> compile_text(std::string_view json) {
    return compile(read(json));
}

// For documents that must compile. On refusal the test is marked failed and carries on with a
// default SynthDef, which is why callers such as the lag tests assert the number of ugens before
// they index into them.
SynthDef compiled(std::string_view json) {
    Result<SynthDef> def = compile_text(json);
    if (!def.ok()) {
        ADD_FAILURE() << "refused " << json << ": " << def.error();
        return {};
    }
    return std::move(def).value();
}

// The error text, or "<compiled>".
std::string error_of(std::string_view json) {
    // The "<compiled>" marker lets one EXPECT_EQ serve both outcomes: a test that expects success
    // compares with the marker, and a definition that compiles by mistake shows up as a readable
    // mismatch.
    Result<SynthDef> def = compile_text(json);
    return def.ok() ? std::string("<compiled>") : def.error();
}

// The argument is a position in SynthDef::constants, not a value. With constants {7, 0.1},
// constant(1) stands for the input 0.1.
InputRef constant(std::size_t i) {
    return {Tag::Constant, i};
}
// The argument is the control's position in the document. Lag insertion does not change it, since
// controls keep their order and count.
InputRef control(std::size_t i) {
    return {Tag::Control, i};
}
// The argument is a position in the compiled ugens. Each lag UGen in front shifts it by one: with
// one lagged control, document entry 0 is ugen(1).
InputRef ugen(std::size_t i) {
    return {Tag::UGen, i};
}

// A definition with entry i a Dseq fed by entry i - 1, n entries in all.
std::string dseq_stack(std::size_t n) {
    // Entry 0 reads constants and so starts the chain at depth 0. Entry i then sits i deep, so a
    // stack of n entries reaches depth n - 1: 17 entries reach 16 and 18 reach 17.
    std::string ugens = R"({"kind": "Dseq", "inputs": [{"const": 1}, {"const": 5}]})";
    for (std::size_t i = 1; i < n; ++i)
        ugens += R"(, {"kind": "Dseq", "inputs": [{"const": 1}, {"ugen": )" + std::to_string(i - 1) + "}]}";
    return doc(ugens);
}

// ---- every refusal -----------------------------------------------------------------------

struct ErrorCase {
    // A label for the failure message; it takes no part in the comparison.
    const char* what;
    // The whole document, not a fragment, so that a row can also leave out or empty the name.
    std::string json;
    // The full error text. It is compared for equality, so a change in wording, index or
    // punctuation in the compiler needs the same change here.
    std::string want;
};

// The smallest valid entry, with two constants and no references. It serves as filler where the
// fault lies in the controls, since a document with no ugens would be refused before its controls
// are looked at.
constexpr const char* kAdd = R"({"kind": "Add", "inputs": [{"const": 1}, {"const": 2}]})";
// A chain source for the spectral cases, normally placed as entry 0 so that later entries can read
// ugen 0. It states no fft_size and gets 1024, as the "chain sizes" row shows with its 512 vs
// 1024.
constexpr const char* kFft = R"({"kind": "FFT", "inputs": [{"const": 0}, {"const": 1}]})";

// Several rows hold two faults on purpose, and the expected text shows which check runs first. The
// order for the document is name, presence of ugens, controls, then entries from first to last.
// Within an entry it is input count, operator, fft size, expressions, input references, spectral
// chains, stated rate, input rates, done query. Moving a check in the compiler changes the result
// of these rows even when each check still works by itself.
TEST(CompileErrors, EveryTextWithItsSmallestDefinition) {
    // The constant 1e39 is valid JSON but above the largest float, about 3.4e38, so it arrives as
    // infinity and is refused as non-finite. Local channels are cut to whole numbers before the
    // limit is applied: 1024.5 is reported as 1024, above the highest channel 1023. The control
    // index 4294967295 is the largest 32-bit value and checks that a huge index is reported
    // unchanged instead of wrapping round.
    const std::vector<ErrorCase> cases = {
        {"empty name", R"({"name": "", "ugens": [{"kind": "Add", "inputs": [{"const": 1}, {"const": 2}]}]})",
         "empty synthdef name"},
        {"empty name wins over no ugens", R"({"name": "", "ugens": []})", "empty synthdef name"},
        {"no ugens", R"({"name": "t", "ugens": []})", "synthdef has no ugens"},
        {"no ugens before controls", doc("", R"({"name": "f", "default": 0, "rate": "xx"})"),
         "synthdef has no ugens"},

        {"control type", doc(kAdd, R"({"name": "f", "default": 0, "rate": "ar"})"),
         "controls[0] (f): unknown control type 'ar'"},
        {"control type is case-sensitive",
         doc(kAdd, R"({"name": "a", "default": 0}, {"name": "g", "default": 0, "rate": "KR"})"),
         "controls[1] (g): unknown control type 'KR'"},
        {"fall without rise", doc(kAdd, R"({"name": "f", "default": 0, "lag_down": 0.5})"),
         "controls[0] (f): lag_down requires lag (the up time)"},
        {"fall without rise, whatever its value", doc(kAdd, R"({"name": "f", "default": 0, "lag_down": 0})"),
         "controls[0] (f): lag_down requires lag (the up time)"},
        {"lag on a trigger", doc(kAdd, R"({"name": "t", "default": 0, "rate": "tr", "lag": 0.1})"),
         "controls[0] (t): lag is only valid on a kr (plain) control"},
        {"lag on a scalar", doc(kAdd, R"({"name": "s", "default": 0, "rate": "scalar", "lag": 0.1})"),
         "controls[0] (s): lag is only valid on a kr (plain) control"},
        {"fall time alone requests a lag on a trigger",
         doc(kAdd, R"({"name": "t", "default": 0, "rate": "trigger", "lag": 0, "lag_down": 0.5})"),
         "controls[0] (t): lag is only valid on a kr (plain) control"},
        {"controls checked before ugens",
         doc(R"({"kind": "Nope"})", R"({"name": "f", "default": 0, "rate": "x"})"),
         "controls[0] (f): unknown control type 'x'"},

        {"unknown kind", doc(R"({"kind": "sine", "inputs": [{"const": 1}]})"),
         "ugens[0]: unknown kind 'sine'"},
        {"unknown kind after good ones", doc(std::string(kAdd) + R"(, {"kind": "resonz"})"),
         "ugens[1]: unknown kind 'resonz'"},

        {"input count", doc(R"({"kind": "Sine", "inputs": [{"const": 1}, {"const": 2}]})"),
         "ugens[0] (Sine): expected 1 inputs, got 2"},
        {"input count, too few", doc(R"({"kind": "Add", "inputs": [{"const": 1}]})"),
         "ugens[0] (Add): expected 2 inputs, got 1"},
        {"input count of a no-input kind", doc(R"({"kind": "WhiteNoise", "inputs": [{"const": 1}]})"),
         "ugens[0] (WhiteNoise): expected 0 inputs, got 1"},

        {"local channel from a control",
         doc(R"({"kind": "LocalIn", "inputs": [{"control": 0}]})", R"({"name": "c", "default": 0})"),
         "ugens[0] (LocalIn): channel index (input 0) must be a non-negative constant"},
        {"local channel negative", doc(R"({"kind": "LocalIn", "inputs": [{"const": -1}]})"),
         "ugens[0] (LocalIn): channel index (input 0) must be a non-negative constant"},
        {"local channel infinite", doc(R"({"kind": "LocalIn", "inputs": [{"const": 1e39}]})"),
         "ugens[0] (LocalIn): channel index (input 0) must be a non-negative constant"},
        {"local channel from a ugen",
         doc(R"({"kind": "LocalIn", "inputs": [{"const": 0}]}, {"kind": "LocalOut", "inputs": [{"ugen": 0}, {"ugen": 0}]})"),
         "ugens[1] (LocalOut): channel index (input 0) must be a non-negative constant"},
        {"LocalOut before LocalIn",
         doc(R"({"kind": "LocalOut", "inputs": [{"const": 0}, {"const": 1}]}, {"kind": "LocalIn", "inputs": [{"const": 0}]})"),
         "ugens[0] (LocalOut): local channel 0 has no earlier LocalIn; LocalIn must precede LocalOut (one "
         "block of "
         "feedback delay)"},
        {"LocalOut on another channel than the LocalIn",
         doc(R"({"kind": "LocalIn", "inputs": [{"const": 1}]}, {"kind": "LocalOut", "inputs": [{"const": 0.9}, {"const": 1}]})"),
         "ugens[1] (LocalOut): local channel 0 has no earlier LocalIn; LocalIn must precede LocalOut (one "
         "block of "
         "feedback delay)"},
        {"local channel too large", doc(R"({"kind": "LocalIn", "inputs": [{"const": 1024}]})"),
         "ugens[0] (LocalIn): local channel 1024 is too large (at most 1023)"},
        {"local channel too large, truncated", doc(R"({"kind": "LocalIn", "inputs": [{"const": 1024.5}]})"),
         "ugens[0] (LocalIn): local channel 1024 is too large (at most 1023)"},
        {"local channel far too large",
         doc(R"({"kind": "LocalOut", "inputs": [{"const": 1e6}, {"const": 0}]})"),
         "ugens[0] (LocalOut): local channel 1000000 is too large (at most 1023)"},

        {"path missing", doc(R"({"kind": "DiskIn", "inputs": [{"const": 0}]})"),
         "ugens[0] (DiskIn): requires a non-empty path"},
        {"path empty", doc(R"({"kind": "DiskOut", "inputs": [{"const": 0}], "path": ""})"),
         "ugens[0] (DiskOut): requires a non-empty path"},

        {"operator missing", doc(R"({"kind": "BinaryOpUGen", "inputs": [{"const": 1}, {"const": 2}]})"),
         "ugens[0] (BinaryOpUGen): requires an 'op' operator name"},
        {"operator empty", doc(R"({"kind": "UnaryOpUGen", "inputs": [{"const": 1}], "op": ""})"),
         "ugens[0] (UnaryOpUGen): requires an 'op' operator name"},
        {"binary operator unknown",
         doc(R"({"kind": "BinaryOpUGen", "inputs": [{"const": 1}, {"const": 2}], "op": "neg"})"),
         "ugens[0] (BinaryOpUGen): unknown Binary operator 'neg'"},
        {"binary operator names are case-sensitive",
         doc(R"({"kind": "BinaryOpUGen", "inputs": [{"const": 1}, {"const": 2}], "op": "Add"})"),
         "ugens[0] (BinaryOpUGen): unknown Binary operator 'Add'"},
        {"unary operator unknown", doc(R"({"kind": "UnaryOpUGen", "inputs": [{"const": 1}], "op": "add"})"),
         "ugens[0] (UnaryOpUGen): unknown Unary operator 'add'"},

        {"fft size",
         doc(std::string(R"({"kind": "FFT", "inputs": [{"const": 0}, {"const": 1}], "fft_size": 300})")),
         "ugens[0] (FFT): unsupported fft_size 300; use one of [256, 512, 1024, 2048, 4096]"},
        {"fft size on any kind", doc(R"({"kind": "Sine", "inputs": [{"const": 1}], "fft_size": 8192})"),
         "ugens[0] (Sine): unsupported fft_size 8192; use one of [256, 512, 1024, 2048, 4096]"},
        {"fft size zero", doc(R"({"kind": "Add", "inputs": [{"const": 1}, {"const": 2}], "fft_size": 0})"),
         "ugens[0] (Add): unsupported fft_size 0; use one of [256, 512, 1024, 2048, 4096]"},

        {"expression constant",
         doc(std::string(kFft) + R"(, {"kind": "PV_Kernel", "inputs": [{"ugen": 0}], "mag_expr": [1e39]})"),
         "ugens[1] (PV_Kernel) mag_expr: non-finite constant"},
        {"expression word",
         doc(std::string(kFft) + R"(, {"kind": "PV_Kernel", "inputs": [{"ugen": 0}], "mag_expr": ["Mag"]})"),
         "ugens[1] (PV_Kernel) mag_expr: unknown word 'Mag'"},
        {"expression program",
         doc(std::string(kFft) + R"(, {"kind": "PV_Kernel", "inputs": [{"ugen": 0}], "mag_expr": []})"),
         "ugens[1] (PV_Kernel) mag_expr: empty program"},
        {"expression parameter count is inputs - 1",
         doc(std::string(kFft) +
             R"(, {"kind": "PV_Kernel", "inputs": [{"ugen": 0}, {"const": 1}, {"const": 2}], "mag_expr": ["p2"]})"),
         "ugens[1] (PV_Kernel) mag_expr: op 0: parameter p2 out of range (the UGen has 2 parameter "
         "input(s))"},
        {"expression parameter count with no inputs is 0",
         doc(R"({"kind": "Sine", "inputs": [{"const": 1}], "phase_expr": ["p0"]})"),
         "ugens[0] (Sine) phase_expr: op 0: parameter p0 out of range (the UGen has 0 parameter input(s))"},
        {"phase expression after a good magnitude one",
         doc(std::string(kFft) +
             R"(, {"kind": "PV_Kernel", "inputs": [{"ugen": 0}], "mag_expr": ["mag"], "phase_expr": ["phase", "add"]})"),
         "ugens[1] (PV_Kernel) phase_expr: op 1: binary operator needs 2 operand(s), stack has 1"},
        {"magnitude expression before the phase one",
         doc(std::string(kFft) +
             R"(, {"kind": "PV_Kernel", "inputs": [{"ugen": 0}], "mag_expr": ["x"], "phase_expr": ["y"]})"),
         "ugens[1] (PV_Kernel) mag_expr: unknown word 'x'"},

        {"constant input", doc(R"({"kind": "Add", "inputs": [{"const": 1}, {"const": -1e39}]})"),
         "ugens[0].inputs[1]: non-finite constant"},
        {"control input",
         doc(R"({"kind": "Add", "inputs": [{"control": 0}, {"control": 1}]})",
             R"({"name": "a", "default": 0})"),
         "ugens[0].inputs[1]: control 1 out of range (have 1)"},
        {"control input with no controls", doc(R"({"kind": "Sine", "inputs": [{"control": 4294967295}]})"),
         "ugens[0].inputs[0]: control 4294967295 out of range (have 0)"},
        {"ugen input, self", doc(std::string(kAdd) + R"(, {"kind": "Sine", "inputs": [{"ugen": 1}]})"),
         "ugens[1].inputs[0]: references ugen 1; only earlier ugens are allowed"},
        {"ugen input, later", doc(R"({"kind": "Add", "inputs": [{"const": 1}, {"ugen": 5}]})"),
         "ugens[0].inputs[1]: references ugen 5; only earlier ugens are allowed"},
        {"first faulty input wins (constant)",
         doc(R"({"kind": "Add", "inputs": [{"const": 1e39}, {"control": 3}]})"),
         "ugens[0].inputs[0]: non-finite constant"},
        {"first faulty input wins (control)",
         doc(R"({"kind": "Add", "inputs": [{"control": 3}, {"const": 1e39}]})"),
         "ugens[0].inputs[0]: control 3 out of range (have 0)"},

        {"chain input missing", doc(R"({"kind": "PV_Kernel"})"),
         "ugens[0] (PV_Kernel): missing input 0 (the spectral chain)"},
        {"chain input missing, second", doc(std::string(kFft) + R"(, {"kind": "PV_Kernel", "inputs": []})"),
         "ugens[1] (PV_Kernel): missing input 0 (the spectral chain)"},
        {"chain input a constant", doc(R"({"kind": "PV_MagAbove", "inputs": [{"const": 0}, {"const": 1}]})"),
         "ugens[0] (PV_MagAbove): input 0 must be the spectral chain from an earlier FFT/PV_* UGen"},
        {"second chain input a control",
         doc(std::string(kFft) + R"(, {"kind": "PV_Add", "inputs": [{"ugen": 0}, {"control": 0}]})",
             R"({"name": "c", "default": 0})"),
         "ugens[1] (PV_Add): input 1 must be the spectral chain from an earlier FFT/PV_* UGen"},
        {"chain input without a chain",
         doc(R"({"kind": "Sine", "inputs": [{"const": 1}]}, {"kind": "PV_MagAbove", "inputs": [{"ugen": 0}, {"const": 1}]})"),
         "ugens[1] (PV_MagAbove): input 0 (ugen 0, Sine) is not a spectral chain"},
        {"second chain input without a chain",
         doc(std::string(kFft) + ", " + kAdd +
             R"(, {"kind": "PV_Mul", "inputs": [{"ugen": 0}, {"ugen": 1}]})"),
         "ugens[2] (PV_Mul): input 1 (ugen 1, Add) is not a spectral chain"},
        {"same chain twice",
         doc(std::string(kFft) + R"(, {"kind": "PV_Add", "inputs": [{"ugen": 0}, {"ugen": 0}]})"),
         "ugens[1] (PV_Add): both inputs read the same spectral chain"},
        {"same chain through a filter",
         doc(std::string(kFft) + R"(, {"kind": "PV_MagAbove", "inputs": [{"ugen": 0}, {"const": 1}]},)" +
             R"({"kind": "PV_CopyPhase", "inputs": [{"ugen": 0}, {"ugen": 1}]})"),
         "ugens[2] (PV_CopyPhase): both inputs read the same spectral chain"},
        {"chain sizes",
         doc(R"({"kind": "FFT", "inputs": [{"const": 0}, {"const": 1}], "fft_size": 512},)"
             R"({"kind": "FFT", "inputs": [{"const": 0}, {"const": 1}]},)"
             R"({"kind": "PV_Add", "inputs": [{"ugen": 0}, {"ugen": 1}]})"),
         "ugens[2] (PV_Add): chain window sizes differ (512 vs 1024)"},

        {"rate text", doc(R"({"kind": "Sine", "inputs": [{"const": 1}], "rate": "Kr"})"),
         "ugens[0] (Sine): unknown rate 'Kr'"},
        {"rate text, long name", doc(R"({"kind": "Sine", "inputs": [{"const": 1}], "rate": "audio"})"),
         "ugens[0] (Sine): unknown rate 'audio'"},
        {"rate not allowed", doc(R"({"kind": "Dseq", "inputs": [{"const": 1}], "rate": "kr"})"),
         "ugens[0] (Dseq): rate 'kr' is not allowed for this kind"},
        {"rate not allowed, ir",
         doc(R"({"kind": "Add", "inputs": [{"const": 1}, {"const": 2}], "rate": "ir"})"),
         "ugens[0] (Add): rate 'ir' is not allowed for this kind"},

        {"ir inputs, plain control",
         doc(R"({"kind": "Rand", "inputs": [{"control": 0}, {"const": 1}]})",
             R"({"name": "lo", "default": 0})"),
         "ugens[0] (Rand).inputs[0]: an ir-rate UGen requires ir inputs, got kr"},
        {"ir inputs, trigger control reported as kr",
         doc(R"({"kind": "Rand", "inputs": [{"const": 0}, {"control": 0}]})",
             R"({"name": "hi", "default": 1, "rate": "tr"})"),
         "ugens[0] (Rand).inputs[1]: an ir-rate UGen requires ir inputs, got kr"},
        {"ir inputs, ar ugen",
         doc(R"({"kind": "Sine", "inputs": [{"const": 1}]}, {"kind": "Rand", "inputs": [{"const": 0}, {"ugen": 0}]})"),
         "ugens[1] (Rand).inputs[1]: an ir-rate UGen requires ir inputs, got ar"},
        {"dr input to an ar ugen",
         doc(R"({"kind": "Dseq", "inputs": [{"const": 1}, {"const": 2}]}, {"kind": "Sine", "inputs": [{"ugen": 0}]})"),
         "ugens[1] (Sine).inputs[0]: a demand-rate (dr) signal can only feed a demand driver or another "
         "demand UGen"},
        {"dr input to an ir ugen",
         doc(R"({"kind": "Dseq", "inputs": [{"const": 1}]}, {"kind": "Rand", "inputs": [{"const": 0}, {"ugen": 0}]})"),
         "ugens[1] (Rand).inputs[1]: a demand-rate (dr) signal can only feed a demand driver or another "
         "demand UGen"},

        {"done query of a constant", doc(R"({"kind": "Done", "inputs": [{"const": 1}]})"),
         "ugens[0] (Done).inputs[0]: must be another UGen (an envelope), not a constant or a control"},
        {"done query of a control",
         doc(R"({"kind": "FreeSelfWhenDone", "inputs": [{"control": 0}]})", R"({"name": "g", "default": 1})"),
         "ugens[0] (FreeSelfWhenDone).inputs[0]: must be another UGen (an envelope), not a constant or a "
         "control"},
        {"done query of a ugen without done flag",
         doc(R"({"kind": "Sine", "inputs": [{"const": 1}]}, {"kind": "Done", "inputs": [{"ugen": 0}]})"),
         "ugens[1] (Done).inputs[0]: Sine has no done flag — only a UGen that finishes (an envelope) can be "
         "watched"},

        {"nesting", dseq_stack(18), "ugens[17] (Dseq): demand streams nested 17 deep; the limit is 16"},

        // Order of the checks within one entry.
        {"input count before the inputs",
         doc(R"({"kind": "Sine", "inputs": [{"const": 1e39}, {"ugen": 9}]})"),
         "ugens[0] (Sine): expected 1 inputs, got 2"},
        {"operator before fft size",
         doc(R"({"kind": "BinaryOpUGen", "inputs": [{"const": 1}, {"const": 2}], "op": "zz", "fft_size": 3})"),
         "ugens[0] (BinaryOpUGen): unknown Binary operator 'zz'"},
        {"fft size before expressions",
         doc(R"({"kind": "Sine", "inputs": [{"const": 1}], "fft_size": 3, "mag_expr": []})"),
         "ugens[0] (Sine): unsupported fft_size 3; use one of [256, 512, 1024, 2048, 4096]"},
        {"expressions before inputs", doc(R"({"kind": "Sine", "inputs": [{"ugen": 7}], "mag_expr": []})"),
         "ugens[0] (Sine) mag_expr: empty program"},
        {"inputs before chains", doc(R"({"kind": "PV_MagAbove", "inputs": [{"const": 0}, {"control": 0}]})"),
         "ugens[0].inputs[1]: control 0 out of range (have 0)"},
        {"chains before the rate",
         doc(R"({"kind": "PV_MagAbove", "inputs": [{"const": 0}, {"const": 1}], "rate": "zz"})"),
         "ugens[0] (PV_MagAbove): input 0 must be the spectral chain from an earlier FFT/PV_* UGen"},
        {"rate before input rates",
         doc(R"({"kind": "Sine", "inputs": [{"const": 1}]}, {"kind": "Rand", "inputs": [{"ugen": 0}, {"const": 1}], "rate": "kr"})"),
         "ugens[1] (Rand): rate 'kr' is not allowed for this kind"},
        {"input rates before the done query",
         doc(R"({"kind": "Dseq", "inputs": [{"const": 1}]}, {"kind": "Done", "inputs": [{"ugen": 0}]})"),
         "ugens[1] (Done).inputs[0]: a demand-rate (dr) signal can only feed a demand driver or another "
         "demand UGen"},
        {"entries in document order",
         doc(R"({"kind": "LocalOut", "inputs": [{"const": 3}, {"const": 1}]}, {"kind": "DiskIn", "inputs": [{"const": 0}]})"),
         "ugens[0] (LocalOut): local channel 3 has no earlier LocalIn; LocalIn must precede LocalOut (one "
         "block of "
         "feedback delay)"},
    };
    // EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a mismatch, and the label
    // and document are printed because the line number is the same for each row.
    for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.json), c.want) << c.what << "\n" << c.json;
}

// Variadic kinds have no fixed count to break, so a separate limit of 32 inputs has to catch them.
// Kinds with an exact count are refused by that count before the limit is reached.
TEST(CompileErrors, TooManyInputsEvenForVariadicKinds) {
    std::string inputs;
    // Builds 33 equal constants, one above the limit. The separator goes in front of each entry
    // but the first, so the list has no stray comma at either end.
    for (int i = 0; i < 33; ++i) inputs += std::string(i ? ", " : "") + R"({"const": 1})";
    EXPECT_EQ(error_of(doc(R"({"kind": "Select", "inputs": [)" + inputs + "]}")),
              "ugens[0] (Select): inputs (33) exceed MAX_UGEN_INPUTS (32)");
    EXPECT_EQ(error_of(doc(R"({"kind": "EnvGen", "inputs": [)" + inputs + "]}")),
              "ugens[0] (EnvGen): inputs (33) exceed MAX_UGEN_INPUTS (32)");
    // An exact-arity entry reports its arity first.
    EXPECT_EQ(error_of(doc(R"({"kind": "Sum3", "inputs": [)" + inputs + "]}")),
              "ugens[0] (Sum3): expected 3 inputs, got 33");
    // 32 is the most a variadic entry takes.
    const std::string thirty_two = inputs.substr(inputs.find(',') + 2);
    // The first comma in the list is the separator after the first entry, as {"const": 1} holds
    // none itself. Skipping that comma and the space after it drops one entry of the 33 and leaves
    // exactly 32, which must compile.
    EXPECT_EQ(error_of(doc(R"({"kind": "Select", "inputs": [)" + thirty_two + "]}")), "<compiled>");
}

// compile_json does reading and compiling in one call, so both kinds of error must come out of it.
// The reader's text is passed on as it is, with no prefix added by the compiler.
TEST(CompileErrors, ReaderErrorsComeThroughCompileJson) {
    Result<SynthDefRef> r = compile_json(R"({"name": "t"})");
    ASSERT_FALSE(r.ok());
    // Column 13 is the closing brace of the 13-character document, the point where the object ends
    // and the field is known to be missing.
    EXPECT_EQ(r.error(), "missing field `ugens` at line 1 column 13");
    // An empty ugens array satisfies the reader, so this refusal comes from the compile step.
    Result<SynthDefRef> c = compile_json(R"({"name": "t", "ugens": []})");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "synthdef has no ugens");
}

// ---- the built-in definition -------------------------------------------------------------

constexpr const char* kDefaultJson =
    R"({"name": "default", "controls": [{"name": "freq", "default": 440}, {"name": "amp", "default": 0.2}, {"name": "gate", "default": 1}], "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}, {"kind": "EnvGen", "inputs": [{"control": 2}, {"const": 1}, {"const": 0}, {"const": 1}, {"const": 2}, {"const": 0}, {"const": 2}, {"const": 1}, {"const": -1}, {"const": 1}, {"const": 0.01}, {"const": 3}, {"const": 0}, {"const": 0}, {"const": 0.3}, {"const": 3}, {"const": 0}]}, {"kind": "Mul", "inputs": [{"ugen": 0}, {"ugen": 1}]}, {"kind": "Mul", "inputs": [{"ugen": 2}, {"control": 1}]}, {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 3}]}, {"kind": "Out", "inputs": [{"const": 1}, {"ugen": 3}]}]})";

TEST(DefaultDef, SpecIsTheDocument) {
    // Ties the definition built in code to the JSON text above it. A change to one needs the same
    // change to the other, and the expected counts and constants in the next test follow from
    // both.
    EXPECT_EQ(default_spec(), read(kDefaultJson));
}

// Checks the compiled layout field by field, so that a change in how constants are numbered or
// rates are chosen shows up here on a realistic definition.
TEST(DefaultDef, CompilesToSixUGensThreeControlsEighteenConstants) {
    Result<SynthDef> r = compile(default_spec());
    // Has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << r.error();
    const SynthDef& d = *r;
    EXPECT_EQ(d.name, "default");
    EXPECT_EQ(d.control_names, (std::vector<std::string>{"freq", "amp", "gate"}));
    EXPECT_EQ(d.control_defaults, (std::vector<float>{440.0f, 0.2f, 1.0f}));
    // No control in the document states a rate, which makes each of them Plain.
    EXPECT_EQ(d.control_types,
              (std::vector<ControlType>{ControlType::Plain, ControlType::Plain, ControlType::Plain}));
    // Sixteen constants come from the EnvGen entry, whose first of 17 inputs is a control, and the
    // last two, 0 and 1, are the first inputs of the two Out entries. Repeated values keep their
    // own slots, which is why the total is 18.
    EXPECT_EQ(d.constants,
              (std::vector<float>{1, 0, 1, 2, 0, 2, 1, -1, 1, 0.01f, 3, 0, 0, 0.3f, 3, 0, 0, 1}));
    EXPECT_TRUE(d.chain_sizes.empty());
    EXPECT_EQ(d.local_channels, 0u);
    // Fatal, because the loop and the checks after it index up to ugens[5].
    ASSERT_EQ(d.ugens.size(), 6u);
    const char* kinds[] = {"Sine", "EnvGen", "Mul", "Mul", "Out", "Out"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(d.ugens[i].descriptor->name, kinds[i]);
        // The document gives no rate for any entry, so Ar here is the default that the compiler
        // picks for these kinds.
        EXPECT_EQ(d.ugens[i].rate, UGenRate::Ar);
        EXPECT_FALSE(d.ugens[i].chain);
    }
    EXPECT_EQ(d.ugens[0].inputs, (std::vector<InputRef>{control(0)}));
    // The expected list is the control input followed by constants 0 to 15 in document order, 17
    // inputs in all.
    std::vector<InputRef> env = {control(2)};
    for (std::size_t k = 0; k < 16; ++k) env.push_back(constant(k));
    EXPECT_EQ(d.ugens[1].inputs, env);
    EXPECT_EQ(d.ugens[2].inputs, (std::vector<InputRef>{ugen(0), ugen(1)}));
    EXPECT_EQ(d.ugens[3].inputs, (std::vector<InputRef>{ugen(2), control(1)}));
    // Both Out entries read the same ugen 3 but differ in their constant: slot 16 holds 0 and slot
    // 17 holds 1, directly after the sixteen taken by EnvGen.
    EXPECT_EQ(d.ugens[4].inputs, (std::vector<InputRef>{constant(16), ugen(3)}));
    EXPECT_EQ(d.ugens[5].inputs, (std::vector<InputRef>{constant(17), ugen(3)}));
}

TEST(DefaultDef, CompilesWithTheDefaultOptionsOnceItsKindsAreBuilt) {
    // These are the four distinct kinds the built-in definition uses. A new kind in that
    // definition belongs in this list too, or the skip below will not cover it.
    for (const char* kind : {"Sine", "EnvGen", "Mul", "Out"}) {
        const dsp::UGenDescriptor* d = dsp::registry::lookup(kind);
        // An unknown name would give a null descriptor, which the next line would dereference.
        ASSERT_NE(d, nullptr) << kind;
        // A null build marks a kind that has no processing yet. GTEST_SKIP leaves the whole test
        // body, so one such kind is enough to skip the compile below.
        if (d->build == nullptr) GTEST_SKIP() << kind << " not built";
    }
    Result<SynthDef> r = compile(default_spec());
    EXPECT_TRUE(r.ok()) << r.error();
}

// ---- controls and lags -------------------------------------------------------------------

TEST(Controls, UnusedAndDuplicateControlsCompile) {
    // The single Add entry reads constants alone, so none of the four controls is used. They must
    // still all be kept in order, including the second "x", because inputs refer to controls by
    // position.
    const SynthDef d =
        compiled(doc(kAdd, R"({"name": "x", "default": 1}, {"name": "y", "default": 2},)"
                           R"({"name": "x", "default": 3, "rate": "ir"}, {"name": "z", "default": 1e39})"));
    EXPECT_EQ(d.control_names, (std::vector<std::string>{"x", "y", "x", "z"}));
    EXPECT_EQ(d.control_defaults[2], 3.0f);
    EXPECT_EQ(d.control_defaults[3], std::numeric_limits<float>::infinity());  // defaults are not checked
    // With two controls named "x", at positions 0 and 2, the lookup gives the first one. The later
    // duplicate keeps its slot but is reached by index, not by name.
    EXPECT_EQ(d.control_index("x"), 0u);
    EXPECT_EQ(d.control_index("y"), 1u);
    // Name lookup is case-sensitive, and a missing name gives an empty optional rather than an
    // index.
    EXPECT_EQ(d.control_index("X"), std::nullopt);
    EXPECT_EQ(d.control_types[2], ControlType::Scalar);
}

// Covers the accepted spellings of a control's rate, plus a missing rate and an explicit null,
// which both have to mean Plain.
TEST(Controls, TypeNames) {
    const SynthDef d = compiled(doc(kAdd, R"({"name": "a", "default": 0},)"
                                          R"({"name": "b", "default": 0, "rate": "kr"},)"
                                          R"({"name": "c", "default": 0, "rate": "control"},)"
                                          R"({"name": "d", "default": 0, "rate": "tr"},)"
                                          R"({"name": "e", "default": 0, "rate": "trigger"},)"
                                          R"({"name": "f", "default": 0, "rate": "ir"},)"
                                          R"({"name": "g", "default": 0, "rate": "scalar"},)"
                                          R"({"name": "h", "default": 0, "rate": null, "lag": null})"));
    using CT = ControlType;
    // The pairs are "kr" and "control" for Plain, "tr" and "trigger" for Trigger, "ir" and
    // "scalar" for Scalar. The first control leaves the rate out and the last gives null.
    EXPECT_EQ(d.control_types, (std::vector<CT>{CT::Plain, CT::Plain, CT::Plain, CT::Trigger, CT::Trigger,
                                                CT::Scalar, CT::Scalar, CT::Plain}));
    // The one UGen is the Add from the document. A lag written as null therefore counts as absent
    // and inserts nothing.
    EXPECT_EQ(d.ugens.size(), 1u);
}

TEST(Lags, LagIsInsertedFirstAndTheDocumentRenumbered) {
    // Control 1 is lagged; entry 0 reads it, entry 1 reads entry 0 and control 0.
    const SynthDef d =
        compiled(doc(R"({"kind": "Add", "inputs": [{"control": 1}, {"const": 7}]},)"
                     R"({"kind": "Mul", "inputs": [{"ugen": 0}, {"control": 0}]})",
                     R"({"name": "a", "default": 0}, {"name": "f", "default": 0, "lag": 0.1})"));
    // Two document entries plus one lag UGen. The assertion is fatal because the lines below index
    // all three.
    ASSERT_EQ(d.ugens.size(), 3u);
    const UGenDef& lag = d.ugens[0];
    EXPECT_EQ(lag.descriptor->name, "Lag");
    EXPECT_EQ(lag.rate, UGenRate::Ar);
    // The lag UGen is the one place that still reads control 1 directly. Its time is constant 1,
    // since the document's own 7 already holds slot 0.
    EXPECT_EQ(lag.inputs, (std::vector<InputRef>{control(1), constant(1)}));
    EXPECT_FALSE(lag.chain);
    EXPECT_FALSE(lag.config.op);
    EXPECT_EQ(d.ugens[1].descriptor->name, "Add");
    // The document's read of control 1 has become a read of the lag UGen at index 0, while the
    // constant 7 keeps its number.
    EXPECT_EQ(d.ugens[1].inputs, (std::vector<InputRef>{ugen(0), constant(0)}));
    EXPECT_EQ(d.ugens[2].descriptor->name, "Mul");
    // The document wrote ugen 0, meaning its own first entry, and that entry is now at index 1.
    // Control 0 has no lag, so the reference to it stays a plain control input.
    EXPECT_EQ(d.ugens[2].inputs, (std::vector<InputRef>{ugen(1), control(0)}));
    // Lag times are added after the document's constants, so the constant indices already given to
    // document entries do not move.
    EXPECT_EQ(d.constants, (std::vector<float>{7.0f, 0.1f}));
}

// Runs one control through a single Sine entry and checks whether a lag UGen appears, which kind
// it is and which times it gets.
TEST(Lags, VarLagAndRequestRules) {
    struct Case {
        // The JSON of the single control under test, pasted in as the controls array.
        const char* control;
        const char* kind;  // nullptr: no lag UGen
        // The expected constants, the up time first and then the down time for a VarLag. Sine adds
        // no constant of its own, so this is the whole constant list.
        std::vector<float> times;
    };
    // A lag UGen appears when at least one of the two times is above zero, and stating lag_down
    // makes it a VarLag even when that value is 0. A negative up time becomes 0, as in lag -1 with
    // lag_down 0.5 giving {0, 0.5}, but a negative down time is kept as written. Triggers and
    // scalars may state times that are not above zero, since that asks for no lag.
    const std::vector<Case> cases = {
        {R"({"name": "f", "default": 0, "lag": 0.1, "lag_down": 0.5})", "VarLag", {0.1f, 0.5f}},
        {R"({"name": "f", "default": 0, "lag": 0, "lag_down": 0.5})", "VarLag", {0.0f, 0.5f}},
        {R"({"name": "f", "default": 0, "lag": -1, "lag_down": 0.5})", "VarLag", {0.0f, 0.5f}},
        {R"({"name": "f", "default": 0, "lag": 0.2, "lag_down": -0.5})", "VarLag", {0.2f, -0.5f}},
        {R"({"name": "f", "default": 0, "lag": 0.2, "lag_down": 0})", "VarLag", {0.2f, 0.0f}},
        {R"({"name": "f", "default": 0, "lag": 0.3})", "Lag", {0.3f}},
        {R"({"name": "f", "default": 0, "lag": 0})", nullptr, {}},
        {R"({"name": "f", "default": 0, "lag": -2})", nullptr, {}},
        {R"({"name": "f", "default": 0, "lag": 0, "lag_down": 0})", nullptr, {}},
        {R"({"name": "f", "default": 0, "lag": 0, "lag_down": -1})", nullptr, {}},
        {R"({"name": "f", "default": 0, "rate": "tr", "lag": 0})", nullptr, {}},
        {R"({"name": "f", "default": 0, "rate": "ir", "lag": 0, "lag_down": 0})", nullptr, {}},
    };
    for (const Case& c : cases) {
        const SynthDef d = compiled(doc(R"({"kind": "Sine", "inputs": [{"control": 0}]})", c.control));
        std::vector<float> want = c.times;
        if (c.kind == nullptr) {
            // Without a lag the document is compiled as written: one entry that reads the control
            // directly, and no added constants.
            ASSERT_EQ(d.ugens.size(), 1u) << c.control;
            EXPECT_EQ(d.ugens[0].inputs, (std::vector<InputRef>{control(0)})) << c.control;
            EXPECT_TRUE(d.constants.empty()) << c.control;
            // The checks below expect a lag UGen at index 0 and do not apply to a row without one.
            continue;
        }
        ASSERT_EQ(d.ugens.size(), 2u) << c.control;
        EXPECT_EQ(d.ugens[0].descriptor->name, c.kind) << c.control;
        std::vector<InputRef> lag_inputs = {control(0)};
        // The lag reads its control first and then its times from constant 0 onward, one input for
        // Lag and two for VarLag.
        for (std::size_t k = 0; k < want.size(); ++k) lag_inputs.push_back(constant(k));
        EXPECT_EQ(d.ugens[0].inputs, lag_inputs) << c.control;
        EXPECT_EQ(d.constants, want) << c.control;
        // The Sine wrote control 0 but must now read the lag UGen in front of it.
        EXPECT_EQ(d.ugens[1].inputs, (std::vector<InputRef>{ugen(0)})) << c.control;
    }
}

// Control a asks for a VarLag, b for nothing and c for a Lag. The lag UGens follow the order of
// the controls, not the order in which the Sum3 entry reads them.
TEST(Lags, SeveralLagsInControlOrderAfterTheDocumentConstants) {
    const SynthDef d = compiled(
        doc(R"({"kind": "Sum3", "inputs": [{"control": 2}, {"control": 1}, {"control": 0}]},)"
            R"({"kind": "Add", "inputs": [{"ugen": 0}, {"const": 9}]})",
            R"({"name": "a", "default": 0, "lag": 0.5, "lag_down": 0.25}, {"name": "b", "default": 0},)"
            R"({"name": "c", "default": 0, "lag": 2})"));
    ASSERT_EQ(d.ugens.size(), 4u);
    EXPECT_EQ(d.ugens[0].descriptor->name, "VarLag");
    // Slot 0 belongs to the document's 9, so the two times of control a take slots 1 and 2, and
    // the time of control c takes slot 3.
    EXPECT_EQ(d.ugens[0].inputs, (std::vector<InputRef>{control(0), constant(1), constant(2)}));
    EXPECT_EQ(d.ugens[1].descriptor->name, "Lag");
    EXPECT_EQ(d.ugens[1].inputs, (std::vector<InputRef>{control(2), constant(3)}));
    // Two lags in front move the Sum3 to index 2. Its reads of controls 2 and 0 become ugens 1 and
    // 0, while control 1, which has no lag, is still read directly.
    EXPECT_EQ(d.ugens[2].inputs, (std::vector<InputRef>{ugen(1), control(1), ugen(0)}));
    // The document's ugen 0 is now ugen 2, shifted by the two inserted lags.
    EXPECT_EQ(d.ugens[3].inputs, (std::vector<InputRef>{ugen(2), constant(0)}));
    EXPECT_EQ(d.constants, (std::vector<float>{9.0f, 0.5f, 0.25f, 2.0f}));
}

// Entry 1 reads itself. After the insertion it would be number 2, but the message must say 1 so
// that an author can find the entry in the text they wrote.
TEST(Lags, ErrorsUseTheDocumentNumbering) {
    EXPECT_EQ(
        error_of(
            doc(R"({"kind": "Sine", "inputs": [{"control": 0}]}, {"kind": "Sine", "inputs": [{"ugen": 1}]})",
                R"({"name": "f", "default": 0, "lag": 0.1})")),
        "ugens[1].inputs[0]: references ugen 1; only earlier ugens are allowed");
}

// Chain numbers count spectral chains, not UGens, so a lag UGen in front must not shift them even
// though it shifts the references between entries.
TEST(Lags, SpectralChainsAreUnchangedByTheInsertion) {
    const SynthDef d = compiled(doc(R"({"kind": "FFT", "inputs": [{"control": 0}, {"const": 1}]},)"
                                    R"({"kind": "IFFT", "inputs": [{"ugen": 0}]})",
                                    R"({"name": "f", "default": 0, "lag": 0.1})"));
    ASSERT_EQ(d.ugens.size(), 3u);
    // The FFT has moved to index 1, yet its chain is still number 0.
    EXPECT_EQ(d.ugens[1].chain, 0u);
    EXPECT_EQ(d.ugens[2].chain, 0u);
    // Unlike the chain number, this reference does move: the document wrote ugen 0 for the FFT.
    EXPECT_EQ(d.ugens[2].inputs, (std::vector<InputRef>{ugen(1)}));
    EXPECT_EQ(d.ugens[1].inputs, (std::vector<InputRef>{ugen(0), constant(0)}));
}

// ---- arity, wiring, constants --------------------------------------------------------------

TEST(Wiring, VariadicWithNoInputsAndConstantsInOrderOfAppearance) {
    // The constants are collected entry by entry and input by input: two from Add, one from Sub,
    // two from Sum3. Select has no fixed input count, so an entry without inputs is valid.
    const SynthDef d =
        compiled(doc(R"({"kind": "Select"},)"
                     R"({"kind": "Add", "inputs": [{"const": 2}, {"const": 2}]},)"
                     R"({"kind": "Sub", "inputs": [{"ugen": 1}, {"const": -0.0}]},)"
                     R"({"kind": "Sum3", "inputs": [{"const": 2}, {"ugen": 0}, {"const": 1e-3}]})"));
    ASSERT_EQ(d.ugens.size(), 4u);
    EXPECT_TRUE(d.ugens[0].inputs.empty());
    // Fatal, as the next lines index up to constants[4].
    ASSERT_EQ(d.constants.size(), 5u);  // equal values are not merged
    EXPECT_EQ(d.constants[0], 2.0f);
    EXPECT_EQ(d.constants[1], 2.0f);
    // The bit pattern is compared because -0 and 0 are equal as floats, so a plain comparison
    // would not notice a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(d.constants[2]), 0x80000000u);  // -0 kept as written
    EXPECT_EQ(d.constants[3], 2.0f);
    EXPECT_EQ(d.constants[4], 1e-3f);
    EXPECT_EQ(d.ugens[2].inputs, (std::vector<InputRef>{ugen(1), constant(2)}));
    // Inputs keep their document order and constants are numbered as they are met, so the ugen
    // between them uses up no constant slot.
    EXPECT_EQ(d.ugens[3].inputs, (std::vector<InputRef>{constant(3), ugen(0), constant(4)}));
}

TEST(Wiring, OperatorsResolveAndOtherKindsIgnoreOp) {
    // Uses each operator kind twice and adds a Sine with an operator name that does not exist.
    // That name must not be refused, as the kind does not look at it.
    const SynthDef d =
        compiled(doc(R"({"kind": "BinaryOpUGen", "inputs": [{"const": 1}, {"const": 2}], "op": "add"},)"
                     R"({"kind": "BinaryOpUGen", "inputs": [{"const": 1}, {"const": 2}], "op": "hypot_apx"},)"
                     R"({"kind": "UnaryOpUGen", "inputs": [{"const": 1}], "op": "softclip"},)"
                     R"({"kind": "UnaryOpUGen", "inputs": [{"const": 1}], "op": "neg"},)"
                     R"({"kind": "Sine", "inputs": [{"const": 1}], "op": "no such op"})"));
    // The binary "add" and the unary "neg" further down both give 0, so the two kinds number their
    // operators separately and a number has meaning only together with its kind.
    EXPECT_EQ(d.ugens[0].config.op, 0u);
    EXPECT_EQ(d.ugens[1].config.op, 39u);
    EXPECT_EQ(d.ugens[2].config.op, 36u);
    EXPECT_EQ(d.ugens[3].config.op, 0u);
    // For a kind without operators the field stays empty rather than holding a default number, so
    // it cannot be confused with operator 0.
    EXPECT_EQ(d.ugens[4].config.op, std::nullopt);
}

TEST(Wiring, OptionsAreCopiedForAnyKind) {
    // The compiler carries options over whether or not the kind has a use for them, so the Sine
    // entry here gets a path, a label and a partition count. An fft_size is the exception in that
    // it must be a supported size on any kind.
    const SynthDef d = compiled(doc(
        R"({"kind": "DiskIn", "inputs": [{"const": 1}], "path": "a b.wav", "loop": true, "format": "int24"},)"
        R"({"kind": "Sine", "inputs": [{"const": 1}], "path": "p", "label": "/x", "max_delay": 2.5, "partitions": 7,)"
        R"( "hop": 0.25, "wintype": -1, "fft_size": 2048})"));
    const dsp::UGenConfig& disk = d.ugens[0].config;
    EXPECT_EQ(disk.path, "a b.wav");
    EXPECT_TRUE(disk.loop);
    EXPECT_EQ(disk.format, "int24");
    // An option the document leaves out stays an empty optional.
    EXPECT_EQ(disk.label, std::nullopt);
    const dsp::UGenConfig& sine = d.ugens[1].config;
    EXPECT_EQ(sine.path, "p");
    EXPECT_EQ(sine.label, "/x");
    // The loop flag is a plain bool rather than an optional, so leaving it out reads as false.
    EXPECT_FALSE(sine.loop);
    EXPECT_EQ(sine.max_delay, 2.5f);
    EXPECT_EQ(sine.partitions, 7u);
    EXPECT_EQ(sine.hop, 0.25f);
    // The negative value comes through unchanged; the compile step accepts it as given.
    EXPECT_EQ(sine.wintype, -1);
    EXPECT_EQ(sine.fft_size, 2048u);
    EXPECT_FALSE(d.ugens[1].chain);  // no spectral role: no chain, whatever the options
    EXPECT_TRUE(d.chain_sizes.empty());
}

// ---- local channels ----------------------------------------------------------------------

TEST(LocalChannels, CountIsOnePlusTheHighestChannel) {
    struct Case {
        // Entry fragments for doc; the test adds the rest of the document.
        std::string ugens;
        // Zero when no entry uses a local channel, otherwise the highest channel plus one.
        std::size_t want;
    };
    // Channels are truncated before counting: 2.7 is channel 2 and gives 3, and 1023.9 is channel
    // 1023 and gives 1024, the largest possible count. Negative zero passes as channel 0. In the
    // row with channels 5 and 1 the count is 6, set by the highest and not by how many are used,
    // and the LocalOut on 1.5 is matched with the earlier LocalIn on 1.
    const std::vector<Case> cases = {
        {R"({"kind": "Sine", "inputs": [{"const": 1}]})", 0},
        {R"({"kind": "LocalIn", "inputs": [{"const": 0}]}, {"kind": "LocalOut", "inputs": [{"const": 0}, {"ugen": 0}]})",
         1},
        {R"({"kind": "LocalIn", "inputs": [{"const": 2.7}]})", 3},
        {R"({"kind": "LocalIn", "inputs": [{"const": -0.0}]}, {"kind": "LocalOut", "inputs": [{"const": 0}, {"const": 1}]})",
         1},
        {R"({"kind": "LocalIn", "inputs": [{"const": 5}]}, {"kind": "LocalIn", "inputs": [{"const": 1}]},)"
         R"({"kind": "LocalOut", "inputs": [{"const": 1.5}, {"const": 1}]})",
         6},
        {R"({"kind": "LocalIn", "inputs": [{"const": 1023.9}]}, {"kind": "LocalOut", "inputs": [{"const": 1023}, {"const": 1}]})",
         1024},
    };
    for (const Case& c : cases) EXPECT_EQ(compiled(doc(c.ugens)).local_channels, c.want) << c.ugens;
}

// ---- spectral chains -----------------------------------------------------------------------

TEST(Chains, SourceFilterSinkAndInheritance) {
    // One FFT feeds two branches: entries 1 and 2 take the first, entries 3 and 4 the second, and
    // entry 5 reads the sink of the first. The branches state different options, so each value
    // checked below shows which entry it came from.
    const SynthDef d = compiled(
        doc(R"({"kind": "FFT", "inputs": [{"const": 0}, {"const": 1}], "hop": 0.25, "wintype": 1},)"  // 0
            R"({"kind": "PV_MagAbove", "inputs": [{"ugen": 0}, {"const": 1}], "fft_size": 256},)"     // 1
            R"({"kind": "IFFT", "inputs": [{"ugen": 1}]},)"                                           // 2
            R"({"kind": "PV_BrickWall", "inputs": [{"ugen": 0}, {"const": 0}], "hop": 0.5},)"         // 3
            R"({"kind": "IFFT", "inputs": [{"ugen": 3}], "wintype": 3},)"                             // 4
            R"({"kind": "PV_MagBelow", "inputs": [{"ugen": 2}, {"const": 0}]})"));                    // 5
    // The list has one size per FFT. The filters and sinks share the chain of their source instead
    // of adding their own.
    EXPECT_EQ(d.chain_sizes, (std::vector<std::size_t>{1024}));
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(d.ugens[i].chain, 0u) << i;
        EXPECT_FALSE(d.ugens[i].chain2) << i;
        // Entry 1 asks for 256 and still gets 1024. The size is fixed by the FFT that starts the
        // chain, so that entries working on the same chain cannot disagree about it.
        EXPECT_EQ(d.ugens[i].config.fft_size, 1024u) << i;
    }
    // The FFT states no rate, and its default is Kr.
    EXPECT_EQ(d.ugens[0].rate, UGenRate::Kr);
    // The filter takes the chain's size whatever it states, and the FFT's hop and window.
    EXPECT_EQ(d.ugens[1].config.hop, 0.25f);
    // Entry 1 states neither a hop nor a window, so both come from the FFT.
    EXPECT_EQ(d.ugens[1].config.wintype, 1);
    // The sink inherits them through the filter.
    EXPECT_EQ(d.ugens[2].config.hop, 0.25f);
    EXPECT_EQ(d.ugens[2].config.wintype, 1);
    // A value given is kept; only the missing one is inherited.
    EXPECT_EQ(d.ugens[3].config.hop, 0.5f);
    // The window comes from the FFT even though this entry gives its own hop, so the two options
    // are inherited independently.
    EXPECT_EQ(d.ugens[3].config.wintype, 1);
    // Entry 4 gets 0.5 from the filter it reads, not 0.25 from the FFT. Inheritance goes one step
    // at a time from the input's settled options.
    EXPECT_EQ(d.ugens[4].config.hop, 0.5f);
    EXPECT_EQ(d.ugens[4].config.wintype, 3);
    // An IFFT is accepted where a chain is expected.
    EXPECT_EQ(d.ugens[5].config.hop, 0.25f);
}

TEST(Chains, TwoChainFiltersInheritNothing) {
    // The two sources have different hops and just one of them gives a window, so any value copied
    // from either of them would be noticed in the combined entries.
    const SynthDef d = compiled(doc(
        R"({"kind": "FFT", "inputs": [{"const": 0}, {"const": 1}], "fft_size": 512, "hop": 0.25, "wintype": 2},)"  // 0
        R"({"kind": "FFT", "inputs": [{"const": 0}, {"const": 1}], "fft_size": 512, "hop": 0.125},)"  // 1
        R"({"kind": "PV_Add", "inputs": [{"ugen": 1}, {"ugen": 0}], "fft_size": 4096},)"              // 2
        R"({"kind": "IFFT", "inputs": [{"ugen": 2}]},)"                                               // 3
        R"({"kind": "PV_Mul", "inputs": [{"ugen": 0}, {"ugen": 1}], "hop": 0.75, "wintype": 4},)"     // 4
        R"({"kind": "IFFT", "inputs": [{"ugen": 4}]})"));                                             // 5
    // Each FFT gets its own chain, even when the sizes are equal.
    EXPECT_EQ(d.chain_sizes, (std::vector<std::size_t>{512, 512}));
    EXPECT_EQ(d.ugens[0].chain, 0u);
    EXPECT_EQ(d.ugens[1].chain, 1u);
    // The first input decides which chain the result is in. The inputs here are ugen 1 and then
    // ugen 0, so the chain is 1 and the second chain is 0.
    EXPECT_EQ(d.ugens[2].chain, 1u);
    EXPECT_EQ(d.ugens[2].chain2, 0u);
    // The stated 4096 is replaced by the size of the input chains, which must be equal for the
    // entry to compile.
    EXPECT_EQ(d.ugens[2].config.fft_size, 512u);
    // Both stay empty, as neither source is picked to supply a value when there are two chains.
    EXPECT_EQ(d.ugens[2].config.hop, std::nullopt);
    EXPECT_EQ(d.ugens[2].config.wintype, std::nullopt);
    EXPECT_EQ(d.ugens[3].chain, 1u);
    // The sink looks no further back than the filter it reads. As that filter has no hop or
    // window, the sink has none either, though the FFTs behind it do.
    EXPECT_EQ(d.ugens[3].config.hop, std::nullopt);
    EXPECT_EQ(d.ugens[3].config.wintype, std::nullopt);
    EXPECT_EQ(d.ugens[3].config.fft_size, 512u);
    // When a two-chain filter states its own values, a sink that reads it inherits them as it
    // would from any single source.
    EXPECT_EQ(d.ugens[5].config.hop, 0.75f);
    EXPECT_EQ(d.ugens[5].config.wintype, 4);
}

TEST(Chains, KernelProgramsAndParameters) {
    // Parameters are the inputs after the chain, so p0 is input 1 and p1 is input 2. The second
    // kernel has no extra inputs and no expressions.
    const SynthDef d = compiled(doc(
        std::string(kFft) +
        R"(, {"kind": "PV_Kernel", "inputs": [{"ugen": 0}, {"const": 2}, {"const": 3}],)"
        R"( "mag_expr": ["mag", "p0", "mul", "binfreq", 1000, "lt", "mul"], "phase_expr": ["phase", "p1", "add"]},)"
        R"({"kind": "PV_Kernel", "inputs": [{"ugen": 1}]})"));
    const dsp::UGenConfig& k = d.ugens[1].config;
    // Both programs must be present before they are dereferenced below.
    ASSERT_TRUE(k.mag_expr);
    ASSERT_TRUE(k.phase_expr);
    // One operation for each of the seven tokens, so a token's position in the document is also
    // its index in the program.
    EXPECT_EQ(k.mag_expr->ops().size(), 7u);
    // A bare number in the token list becomes an operation that pushes that constant. This is the
    // 1000 in fifth place.
    EXPECT_EQ(k.mag_expr->ops()[4], pvprog::PvOp::constant(1000.0f));
    EXPECT_FALSE(k.mag_expr->uses_phase());
    EXPECT_TRUE(k.phase_expr->uses_phase());
    // The phase and p1 are both on the stack before "add" combines them, which gives a depth of 2.
    EXPECT_EQ(k.phase_expr->max_depth(), 2u);
    // An expression that is left out gives a null program. That differs from an empty list, which
    // is refused as an empty program.
    EXPECT_FALSE(d.ugens[2].config.mag_expr);
    EXPECT_FALSE(d.ugens[2].config.phase_expr);
    EXPECT_EQ(d.ugens[2].chain, 0u);
}

TEST(PvExpr, TokensAndLabels) {
    // Computes the magnitude squared in postfix order: two pushes, then "pow" takes both, so three
    // operations need a stack of two.
    const std::vector<PvTokenSpec> good = {PvTokenSpec::of_word("mag"), PvTokenSpec::of_number(2.0f),
                                           PvTokenSpec::of_word("pow")};
    Result<pvprog::PvProgram> p = compile_pv_expr(good, 0, "L");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->ops().size(), 3u);
    EXPECT_EQ(p->max_depth(), 2u);

    struct Case {
        // Tokens are built directly rather than parsed, which allows values such as NaN that JSON
        // has no way to write.
        std::vector<PvTokenSpec> tokens;
        // The number of parameters the expression may use. Valid words run from p0 to one below
        // it.
        std::size_t params;
        // Starts with "L", the label given to compile_pv_expr, which stands where a real
        // definition names its entry and field.
        const char* want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two rows show the difference between a bad word and a bad index. With 300 parameters p256 is
    // still refused as an unknown word, while with 3 parameters p3 is a known word whose index is
    // out of range, the last valid one being p2.
    const std::vector<Case> cases = {
        {{PvTokenSpec::of_number(nan)}, 0, "L: non-finite constant"},
        {{PvTokenSpec::of_word("mag"), PvTokenSpec::of_number(-std::numeric_limits<float>::infinity())},
         0,
         "L: non-finite constant"},
        {{PvTokenSpec::of_word("")}, 0, "L: unknown word ''"},
        {{PvTokenSpec::of_word("p256")}, 300, "L: unknown word 'p256'"},
        {{}, 0, "L: empty program"},
        {{PvTokenSpec::of_word("mag"), PvTokenSpec::of_word("phase")},
         0,
         "L: program must leave exactly one value on the stack, leaves 2"},
        {{PvTokenSpec::of_word("p3")},
         3,
         "L: op 0: parameter p3 out of range (the UGen has 3 parameter input(s))"},
    };
    for (const Case& c : cases) {
        Result<pvprog::PvProgram> r = compile_pv_expr(c.tokens, c.params, "L");
        // Fatal, because error() is read next and makes sense only for a refused program.
        ASSERT_FALSE(r.ok()) << c.want;
        EXPECT_EQ(r.error(), c.want);
    }
}

// ---- rates, demand, done -----------------------------------------------------------------

TEST(Rates, DefaultsGivenRatesAndInputRates) {
    // A single connected graph that mixes stated and default rates, with inputs allowed at each
    // rate. Control 0 is plain and control 1 is scalar, so entry 1 can read control 1 and still
    // run at ir.
    const SynthDef d = compiled(doc(
        R"({"kind": "Rand", "inputs": [{"const": 0}, {"const": 1}]},)"                   // 0 ir
        R"({"kind": "Rand", "inputs": [{"control": 1}, {"ugen": 0}]},)"                  // 1 scalar control
        R"({"kind": "Sine", "inputs": [{"control": 0}], "rate": "kr"},)"                 // 2
        R"({"kind": "SendTrig", "inputs": [{"ugen": 2}, {"const": 0}, {"const": 0}]},)"  // 3 kr default
        R"({"kind": "SampleRate"},)"                                                     // 4 ir default
        R"({"kind": "BufFrames", "inputs": [{"ugen": 1}], "rate": "ir"},)"               // 5
        R"({"kind": "Dseq", "inputs": [{"const": 1}, {"ugen": 2}, {"control": 0}]},)"  // 6 dr takes anything
        R"({"kind": "Duty", "inputs": [{"const": 0.1}, {"const": 0}, {"ugen": 6}, {"const": 0}], "rate": "kr"},)"  // 7
        R"({"kind": "Demand", "inputs": [{"ugen": 2}, {"const": 0}, {"ugen": 6}]},)"  // 8
        R"({"kind": "Sine", "inputs": [{"ugen": 8}], "rate": "ar"})",                 // 9
        R"({"name": "f", "default": 1}, {"name": "s", "default": 1, "rate": "ir"})"));
    // Entry 1 stays at ir because a scalar control and an ir UGen both count as ir inputs. Entry 6
    // is dr and may read a kr UGen and a plain control. Entry 8 gets its default of ar even though
    // its trigger input is kr, so the default comes from the kind and not from the inputs.
    const std::vector<UGenRate> want = {UGenRate::Ir, UGenRate::Ir, UGenRate::Kr, UGenRate::Kr, UGenRate::Ir,
                                        UGenRate::Ir, UGenRate::Dr, UGenRate::Kr, UGenRate::Ar, UGenRate::Ar};
    // A size mismatch would let the loop read past the end of one of the lists.
    ASSERT_EQ(d.ugens.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(d.ugens[i].rate, want[i]) << i;
}

TEST(Demand, DemandUGensFeedDriversAndEachOther) {
    // The basic case: Duty is a demand driver, so it may read the dr output of Dseq that an
    // ordinary UGen such as Sine is refused.
    EXPECT_EQ(
        error_of(
            doc(R"({"kind": "Dseq", "inputs": [{"const": 1}, {"const": 2}]},)"
                R"({"kind": "Duty", "inputs": [{"const": 0.1}, {"const": 0}, {"ugen": 0}, {"const": 0}]})")),
        "<compiled>");
    // The Dwhite stream is read twice, once through Dstutter and once directly, and TDuty has two
    // dr inputs. Neither sharing a stream nor reading several at once is an error.
    EXPECT_EQ(
        error_of(doc(
            R"({"kind": "Dwhite", "inputs": [{"const": 1}, {"const": 0}, {"const": 1}]},)"
            R"({"kind": "Dstutter", "inputs": [{"const": 2}, {"ugen": 0}]},)"
            R"({"kind": "TDuty", "inputs": [{"ugen": 1}, {"const": 0}, {"ugen": 0}, {"const": 0}, {"const": 0}]})")),
        "<compiled>");
}

TEST(Demand, NestingSixteenDeepIsTheLimit) {
    // With entry 0 at depth 0, the last of 17 entries is exactly 16 deep and still compiles.
    const SynthDef d = compiled(dseq_stack(17));
    EXPECT_EQ(d.ugens.size(), 17u);
    EXPECT_EQ(error_of(dseq_stack(18)), "ugens[17] (Dseq): demand streams nested 17 deep; the limit is 16");
    // A driver reading the deepest stream is one level more.
    std::string driven = dseq_stack(17);
    // The document ends in "]}", so two characters from the end is just inside the ugens array,
    // after the last entry. The inserted text brings its own leading comma.
    driven.insert(driven.size() - 2,
                  R"(, {"kind": "Demand", "inputs": [{"const": 1}, {"const": 0}, {"ugen": 16}]})");
    // Demand is not a dr UGen itself, but reading ugen 16 at depth 16 puts it at 17, so the limit
    // applies to drivers as well.
    EXPECT_EQ(error_of(driven), "ugens[17] (Demand): demand streams nested 17 deep; the limit is 16");
    // The depth follows the deepest dr input, not the number of them.
    std::string wide =
        doc(R"({"kind": "Dseq", "inputs": [{"const": 1}]}, {"kind": "Dseq", "inputs": [{"const": 1}]},)"
            R"({"kind": "Dseq", "inputs": [{"ugen": 0}, {"ugen": 1}, {"ugen": 0}]})");
    // Entry 2 reads three dr inputs, each from a stream at depth 0, so its own depth is 1 and not
    // 3.
    EXPECT_EQ(error_of(wide), "<compiled>");
}

TEST(Done, WatchesOnlyUGensThatFinish) {
    // The set also holds UGens that are not envelopes, such as Duty and DetectSilence. EnvGen
    // passes with a single constant because its input count is variadic and the compile step does
    // not check the envelope's layout.
    for (
        const char* watched :
        {R"({"kind": "Line", "inputs": [{"const": 0}, {"const": 1}, {"const": 1}, {"const": 0}]})",
         R"({"kind": "XLine", "inputs": [{"const": 1}, {"const": 2}, {"const": 1}, {"const": 0}]})",
         R"({"kind": "EnvGen", "inputs": [{"const": 1}]})",
         R"({"kind": "DetectSilence", "inputs": [{"const": 0}, {"const": 0}, {"const": 0}, {"const": 0}]})",
         R"({"kind": "Duty", "inputs": [{"const": 1}, {"const": 0}, {"const": 1}, {"const": 0}]})",
         R"({"kind": "TDuty", "inputs": [{"const": 1}, {"const": 0}, {"const": 1}, {"const": 0}, {"const": 0}]})"}) {
        // Each kind is watched by both Done and FreeSelfWhenDone, which have to accept the same
        // set.
        EXPECT_EQ(error_of(doc(std::string(watched) + R"(, {"kind": "Done", "inputs": [{"ugen": 0}]})")),
                  "<compiled>")
            << watched;
        EXPECT_EQ(error_of(doc(std::string(watched) +
                               R"(, {"kind": "FreeSelfWhenDone", "inputs": [{"ugen": 0}]})")),
                  "<compiled>")
            << watched;
    }
    // Impulse is a valid earlier UGen of an allowed rate, so the missing done flag is the one
    // thing left to refuse.
    EXPECT_EQ(
        error_of(doc(
            R"({"kind": "Impulse", "inputs": [{"const": 1}]}, {"kind": "Done", "inputs": [{"ugen": 0}]})")),
        "ugens[1] (Done).inputs[0]: Impulse has no done flag — only a UGen that finishes (an envelope) can "
        "be "
        "watched");
}

// ---- forms of the document -----------------------------------------------------------------

void expect_same(const SynthDef& a, const SynthDef& b) {
    // Compares two definitions field by field with a message for each mismatch. A field added to
    // SynthDef, UGenDef or the config needs a line here, or differences in it go unnoticed.
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.control_names, b.control_names);
    EXPECT_EQ(a.control_defaults, b.control_defaults);
    EXPECT_EQ(a.control_types, b.control_types);
    EXPECT_EQ(a.constants, b.constants);
    EXPECT_EQ(a.chain_sizes, b.chain_sizes);
    EXPECT_EQ(a.local_channels, b.local_channels);
    // Guards the indexing of b.ugens below. A fatal failure leaves this helper and not the calling
    // test.
    ASSERT_EQ(a.ugens.size(), b.ugens.size());
    for (std::size_t i = 0; i < a.ugens.size(); ++i) {
        const UGenDef& x = a.ugens[i];
        const UGenDef& y = b.ugens[i];
        // Compares the descriptor pointers, so both definitions must refer to the same registered
        // kind and not just to equal contents.
        EXPECT_EQ(x.descriptor, y.descriptor) << i;
        EXPECT_EQ(x.rate, y.rate) << i;
        EXPECT_EQ(x.inputs, y.inputs) << i;
        EXPECT_EQ(x.chain, y.chain) << i;
        EXPECT_EQ(x.chain2, y.chain2) << i;
        EXPECT_EQ(x.config.fft_size, y.config.fft_size) << i;
        EXPECT_EQ(x.config.partitions, y.config.partitions) << i;
        EXPECT_EQ(x.config.path, y.config.path) << i;
        EXPECT_EQ(x.config.format, y.config.format) << i;
        EXPECT_EQ(x.config.label, y.config.label) << i;
        EXPECT_EQ(x.config.op, y.config.op) << i;
        EXPECT_EQ(x.config.hop, y.config.hop) << i;
        EXPECT_EQ(x.config.wintype, y.config.wintype) << i;
        EXPECT_EQ(x.config.max_delay, y.config.max_delay) << i;
        EXPECT_EQ(x.config.loop, y.config.loop) << i;
        // The programs are compared through raw pointers because each definition may own its own
        // copy, so equal programs can sit at different addresses.
        for (auto [p, q] : {std::pair{x.config.mag_expr.get(), y.config.mag_expr.get()},
                            std::pair{x.config.phase_expr.get(), y.config.phase_expr.get()}}) {
            // Both must be absent or both present. After this, one null check on p is enough to
            // dereference both.
            ASSERT_EQ(p == nullptr, q == nullptr) << i;
            if (p != nullptr) {
                EXPECT_TRUE(std::ranges::equal(p->ops(), q->ops())) << i;
            }
        }
    }
}

TEST(Forms, ArrayFormCompilesToTheSameDef) {
    // Uses options from both ends of the field list, along with a lagged control, a trigger and an
    // expression, so that a field read from the wrong array position would change the compiled
    // result.
    const std::string object_form = R"({"name": "forms",
        "controls": [{"name": "freq", "default": 220, "lag": 0.05}, {"name": "t", "default": 0, "rate": "tr"}],
        "ugens": [
            {"kind": "Sine", "inputs": [{"control": 0}]},
            {"kind": "BinaryOpUGen", "inputs": [{"ugen": 0}, {"const": 0.5}], "op": "mul", "rate": "ar"},
            {"kind": "FFT", "inputs": [{"ugen": 1}, {"const": 1}], "fft_size": 2048, "hop": 0.25, "wintype": 0},
            {"kind": "PV_Kernel", "inputs": [{"ugen": 2}, {"control": 1}], "mag_expr": ["mag", "p0", "mul"]},
            {"kind": "IFFT", "inputs": [{"ugen": 3}]},
            {"kind": "DelayN", "inputs": [{"ugen": 4}, {"const": 0.1}], "max_delay": 0.5},
            {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 5}]}
        ]})";
    // Fields are found by position here, with null holding the place of those not given, and
    // trailing ones can be left off. Counting from 0 in a UGen entry, the operator is at 6, the
    // fft size, hop and window at 8 to 10, the maximum delay at 12 and the magnitude expression at
    // 13. In a control the order is name, default, rate, lag. Moving a field in the reader breaks
    // this form but not the object form.
    const std::string array_form = R"(["forms",
        [["freq", 220, null, 0.05], ["t", 0, "tr"]],
        [
            ["Sine", [{"control": 0}]],
            ["BinaryOpUGen", [{"ugen": 0}, {"const": 0.5}], "ar", null, false, null, "mul"],
            ["FFT", [{"ugen": 1}, {"const": 1}], null, null, false, null, null, null, 2048, 0.25, 0],
            ["PV_Kernel", [{"ugen": 2}, {"control": 1}], null, null, false, null, null, null, null, null, null, null,
             null, ["mag", "p0", "mul"]],
            ["IFFT", [{"ugen": 3}]],
            ["DelayN", [{"ugen": 4}, {"const": 0.1}], null, null, false, null, null, null, null, null, null, null, 0.5],
            ["Out", [{"const": 0}, {"ugen": 5}]]
        ]])";
    const SynthDef a = compiled(object_form);
    const SynthDef b = compiled(array_form);
    // Seven document entries plus the Lag for "freq". Checking the count first keeps two equally
    // empty results from passing as the same.
    ASSERT_EQ(a.ugens.size(), 8u);  // one lag UGen in front
    expect_same(a, b);
}

// Checks that the one-call route gives the same definition as reading and compiling in separate
// steps.
TEST(Forms, CompileJsonSharesTheResult) {
    Result<SynthDefRef> r = compile_json(kDefaultJson);
    ASSERT_TRUE(r.ok()) << r.error();
    // The result holds a pointer-like reference, so success alone does not show that there is
    // something to dereference.
    ASSERT_NE(*r, nullptr);
    // The first star opens the Result and the second the shared reference, giving the SynthDef
    // itself.
    expect_same(**r, compiled(kDefaultJson));
}

}  // namespace
}  // namespace tarnweave::synthdef
