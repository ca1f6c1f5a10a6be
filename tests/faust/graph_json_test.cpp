// Box-graph and signal-graph documents that libfaust must never see: each
// refused with its text naming the failing node's path, through the real
// compile path.
#include <gtest/gtest.h>

#include <string>

#include "src/faust/compiler.hpp"

using namespace tarnweave::faust;

namespace {

// Folds both outcomes into one string, so a single comparison checks success or the exact refusal.
// The payload goes through classify first, so its own shape decides which kind of program it is
// compiled as: a document with "signals" is reported under $.signals[i], while an object without
// that key is reported as a box at $ or $.in[i]. No error text in these tests equals "compiled",
// so the marker can't be mistaken for a failure.
std::string compile_error(const std::string& payload) {
    auto def = compiler::compile(CompilePayload::classify(payload), "t");
    return def ? std::string("compiled") : def.error();
}

// One row of a table test. Both members point at string literals, which live as long as the
// program, so nothing here owns or frees memory.
struct Case {
    const char* json;
    // Expected text, compared in full by the table loops, some of which first append a shared
    // ending. Rows that need the ellipsis character spell its UTF-8 bytes as \xE2\x80\xA6 in an
    // ordinary literal, because a raw literal would keep the backslashes.
    const char* error;
};

// The path starts at $ for the root and gains .in[i], counted from zero, for each step down. For
// the "nope" row that is seq input 1, then par input 1, then cos input 0, giving
// $.in[1].in[1].in[0]. The comparison is exact, so rewording a builder message means changing its
// rows here as well.
TEST(FaustGraphJson, BoxGraphErrorsNameTheirNode) {
    // The rows hold three rules apart: the count of inputs (exact, a minimum or a range, depending
    // on the op), the presence and type of named fields, and the value itself. For "int" the
    // spelling matters too: 3.0 is refused although it is whole, and 2147483648 is refused because
    // it is one more than a 32-bit signed integer holds.
    const Case cases[] = {
        {R"({"op": "seq", "in": ["x", 1]})", R"(at $.in[0]: unknown shorthand "x" (expected "_" or "!"))"},
        {R"({"op": "seq", "in": ["", 1]})", R"(at $.in[0]: unknown shorthand "" (expected "_" or "!"))"},
        {R"({"op": "seq", "in": [null, 1]})",
         "at $.in[0]: expected a box: number, \"_\", \"!\" or {\"op\": \xE2\x80\xA6} object"},
        {R"({"op": "seq", "in": [true, 1]})",
         "at $.in[0]: expected a box: number, \"_\", \"!\" or {\"op\": \xE2\x80\xA6} object"},
        {R"({"op": "seq", "in": [[1], 1]})",
         "at $.in[0]: expected a box: number, \"_\", \"!\" or {\"op\": \xE2\x80\xA6} object"},
        {R"({"op": "add", "in": [1]})", R"(at $: `add` takes 2 in "in", got 1)"},
        {R"({"op": "add", "in": [1, 2, 3]})", R"(at $: `add` takes 2 in "in", got 3)"},
        {R"({"op": "seq", "in": [1]})", R"(at $: `seq` takes at least 2 in "in", got 1)"},
        {R"({"op": "rdtable", "in": [1]})", R"(at $: `rdtable` takes 2 to 3 in "in", got 1)"},
        {R"({"op": "rwtable", "in": [1, 2, 3, 4, 5, 6]})", R"(at $: `rwtable` takes 4 to 5 in "in", got 6)"},
        {R"({"op": "add"})", R"(at $: `add` needs an "in" array)"},
        {R"({"op": "add", "in": 3})", R"(at $: `add` "in" must be an array)"},
        {R"({"op": "seq", "in": [1, {"op": "sin", "in": []}]})",
         R"(at $.in[1]: `sin` takes 1 in "in", got 0)"},
        {R"({"op": "seq", "in": [1, {"op": "par", "in": [1, {"op": "cos", "in": [{"op": "nope"}]}]}]})",
         R"(at $.in[1].in[1].in[0]: unknown op "nope")"},
        {R"({"op": "ADD", "in": [1, 2]})", R"(at $: unknown op "ADD")"},
        {R"({"op": "a\"b\\c\n"})", R"(at $: unknown op "a\"b\\c\n")"},
        {R"({"in": [1, 2]})", R"(at $: missing "op" field)"},
        {R"({"op": 3})", R"(at $: "op" must be a string)"},
        {R"({"op": "hslider", "init": 1, "min": 0, "max": 1, "step": 1})", R"(at $: needs a string "label")"},
        {R"({"op": "hslider", "label": "g", "init": 1, "min": 0, "max": 1, "step": "x"})",
         R"(at $: `hslider` needs a numeric "step")"},
        {R"({"op": "nentry", "label": "g", "init": 1})", R"(at $: `nentry` needs a numeric "min")"},
        {R"({"op": "button", "label": "a\u0000b"})", R"(at $: NUL byte in "label")"},
        {R"({"op": "hgroup", "in": [1]})", R"(at $: needs a string "label")"},
        {R"({"op": "vgroup", "label": "v", "in": [1, 2]})", R"(at $: `vgroup` takes 1 in "in", got 2)"},
        {R"({"op": "fvar", "ctype": "float", "name": "x"})",
         R"(at $: `fvar` needs "ctype": "int" or "real")"},
        {R"({"op": "fconst", "name": "x"})", R"(at $: `fconst` needs "ctype": "int" or "real")"},
        {R"({"op": "fconst", "ctype": "real"})", R"(at $: needs a string "name")"},
        {R"({"op": "fvar", "ctype": "int", "name": "a\u0000"})", R"(at $: NUL byte in "name")"},
        {R"({"op": "fvar", "ctype": "int", "name": "a", "file": "\u0000"})", R"(at $: NUL byte in "file")"},
        {R"({"op": "int", "value": 3.0})", R"(at $: `int` needs an integer "value")"},
        {R"({"op": "int", "value": 2147483648})", R"(at $: `int` needs an integer "value")"},
        {R"({"op": "int"})", R"(at $: `int` needs an integer "value")"},
        {R"({"op": "real", "value": "1"})", R"(at $: `real` needs a numeric "value")"},
        {R"({"op": "float"})", R"(at $: `float` needs a numeric "value")"},
        {R"({"op": "waveform"})", R"(at $: `waveform` needs a "values" array of numbers)"},
        {R"({"op": "waveform", "values": 1})", R"(at $: `waveform` "values" must be an array)"},
        {R"({"op": "waveform", "values": []})", R"(at $: `waveform` "values" must not be empty)"},
        {R"({"op": "waveform", "values": [1, "a"]})", R"(at $: `waveform` values[1] must be a number)"},
        {R"({"op": "faust"})", R"(at $: `faust` needs a "src" string of Faust source)"},
        {R"({"op": "par", "in": [1, {"op": "faust", "src": "process = 1;\u0000"}]})",
         R"(at $.in[1]: NUL byte in Faust source)"},
    };
    // The texts are compared as strings, not as pointers, since one side is a std::string. EXPECT
    // lets the remaining rows run after a mismatch, and the streamed JSON tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(compile_error(c.json), c.error) << c.json;
}

// libfaust's wording isn't written down here. It is captured from one failing compile and then
// looked for in a second, so the test doesn't depend on the exact phrase libfaust uses.
TEST(FaustGraphJson, FaustFragmentsReportLibfaustsText) {
    // A broken fragment fails with libfaust's own text at its place; compiled
    // again after a good fragment, the same text fails again with the same
    // words at its new place, so a failure is never remembered as a box.
    const std::string alone = compile_error(R"({"op": "faust", "src": "process = ;"})");
    const std::string prefix = "at $: ";
    // A search with rfind from position 0 can match only at the start, so this is a starts-with
    // check. It has to be an ASSERT: the substr below cuts off the first six characters whatever
    // they are, and without the prefix it would cut into the message itself.
    ASSERT_EQ(alone.rfind(prefix, 0), 0u) << alone;
    const std::string text = alone.substr(prefix.size());
    EXPECT_FALSE(text.empty());
    // The text must end on its last visible character, with no line break or space left over, so
    // that it can be placed in a one-line error.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), ' ');

    // The good fragment comes first so that the broken one sits at input 1 and is handled after a
    // success. Only the path may differ from the first failure: $ becomes $.in[1].
    const std::string second = compile_error(
        R"({"op": "par", "in": [{"op": "faust", "src": "process = _;"}, {"op": "faust", "src": "process = ;"}]})");
    EXPECT_EQ(second, "at $.in[1]: " + text);
}

TEST(FaustGraphJson, WellFormedGraphsReachLibfaust) {
    // Shapes the builder accepts: "in" ignored where unread, numbers by the
    // number rule, a cut, a wire; a diagram that does not compose is
    // libfaust's to refuse.
    EXPECT_EQ(compile_error(R"({"op": "button", "label": "b", "in": 3})"), "compiled");
    // Bare numbers are freer than the "int" op: 2147483648 is refused there but accepted here as a
    // plain box. The row also takes the lowest 32-bit integer and two real spellings.
    EXPECT_EQ(compile_error(R"({"op": "par", "in": [-2147483648, 2147483648, 1e3, 1.0]})"), "compiled");
    // The left side has two outputs, 1 and 2, and the right side two inputs, so the sequence
    // composes. The wire passes 1 on, the cut drops 2, and one output remains.
    EXPECT_EQ(compile_error(
                  R"({"op": "seq", "in": [{"op": "par", "in": [1, 2]}, {"op": "par", "in": ["_", "!"]}]})"),
              "compiled");
    // The "file" of 3 is not a string, yet it must not cause a refusal that names a node. Only the
    // absence of the "at " prefix is checked, so the test leaves open what libfaust makes of the
    // program.
    EXPECT_EQ(compile_error(R"({"op": "fvar", "ctype": "int", "name": "count", "file": 3})").rfind("at ", 0),
              std::string::npos);
    // One output feeds an add that wants two inputs. The builder has no complaint about either
    // node, so the mismatch surfaces only when libfaust composes them.
    const std::string e = compile_error(R"({"op": "seq", "in": [1, {"op": "add", "in": ["_", "_"]}]})");
    // Needed beside the next check, because "compiled" doesn't start with "at " either and would
    // pass it.
    EXPECT_NE(e, "compiled");
    EXPECT_NE(e.rfind("at ", 0), 0u) << e;
}

// Paths start at $.signals[i], where i is the output. The accepted set is not that of box graphs:
// "_" is no signal, hgroup is unknown, rdtable takes exactly 3 inputs instead of 2 to 3, and
// rwtable exactly 5 instead of 4 to 5.
TEST(FaustGraphJson, SignalGraphErrorsNameTheirNode) {
    // When a node has several faults, the order of checks decides the text. The hbargraph row
    // lacks both "max" and "in", and it is the missing number that gets reported.
    const Case cases[] = {
        {R"({"signals": 1})", R"(at $: "signals" must be an array)"},
        {R"({"signals": []})", R"(at $: "signals" must list at least one output)"},
        {R"({"signals": ["_"]})",
         "at $.signals[0]: expected a signal: number or {\"op\": \xE2\x80\xA6} object"},
        {R"({"signals": [1, null]})",
         "at $.signals[1]: expected a signal: number or {\"op\": \xE2\x80\xA6} object"},
        {R"({"signals": [{"op": "add", "in": [1]}]})", R"(at $.signals[0]: `add` takes 2 in "in", got 1)"},
        {R"({"signals": [0, {"op": "add", "in": [1, {"op": "x"}]}]})",
         R"(at $.signals[1].in[1]: unknown op "x")"},
        {R"({"signals": [{"op": "rdtable", "in": [1, 2]}]})",
         R"(at $.signals[0]: `rdtable` takes 3 in "in", got 2)"},
        {R"({"signals": [{"op": "rwtable", "in": [1, 2, 3, 4]}]})",
         R"(at $.signals[0]: `rwtable` takes 5 in "in", got 4)"},
        {R"({"signals": [{"op": "input", "index": -1}]})",
         R"(at $.signals[0]: `input` needs a non-negative integer "index")"},
        {R"({"signals": [{"op": "input", "index": 1.0}]})",
         R"(at $.signals[0]: `input` needs a non-negative integer "index")"},
        {R"({"signals": [{"op": "input"}]})",
         R"(at $.signals[0]: `input` needs a non-negative integer "index")"},
        {R"({"signals": [{"op": "input", "index": 2147483648}]})",
         R"(at $.signals[0]: `input` needs a non-negative integer "index")"},
        {R"({"signals": [{"op": "hbargraph", "label": "m", "min": 0}]})",
         R"(at $.signals[0]: `hbargraph` needs a numeric "max")"},
        {R"({"signals": [{"op": "vbargraph", "min": 0, "max": 1, "in": [1]}]})",
         R"(at $.signals[0]: needs a string "label")"},
        {R"({"signals": [{"op": "vbargraph", "label": "m", "min": 0, "max": 1}]})",
         R"(at $.signals[0]: `vbargraph` needs an "in" array)"},
        {R"({"signals": [{"op": "hgroup", "label": "g", "in": [1]}]})",
         R"(at $.signals[0]: unknown op "hgroup")"},
        {R"({"signals": [{"op": "int", "value": 3.5}]})",
         R"(at $.signals[0]: `int` needs an integer "value")"},
        {R"({"signals": [{"op": "real"}]})", R"(at $.signals[0]: `real` needs a numeric "value")"},
        {R"({"signals": [{"op": "vslider", "label": "s", "init": 0, "min": 0, "max": 1}]})",
         R"(at $.signals[0]: `vslider` needs a numeric "step")"},
        {R"({"signals": [{"op": "fconst", "ctype": "x", "name": "n"}]})",
         R"(at $.signals[0]: `fconst` needs "ctype": "int" or "real")"},
        {R"({"signals": [{"op": "waveform", "values": [1, {}]}]})",
         R"(at $.signals[0]: `waveform` values[1] must be a number)"},
        {R"({"signals": [{"op": "waveform", "values": []}]})",
         R"(at $.signals[0]: `waveform` "values" must not be empty)"},
        {R"({"signals": [{}]})", R"(at $.signals[0]: missing "op" field)"},
        {R"({"signals": [{"op": null}]})", R"(at $.signals[0]: "op" must be a string)"},
    };
    for (const Case& c : cases) EXPECT_EQ(compile_error(c.json), c.error) << c.json;
}

TEST(FaustGraphJson, InputIndicesAreBoundedByTheInputsADefMayHave) {
    // 2147483647 crashed the compiling process.
    const std::string beyond =
        R"(at $.signals[0]: `input` needs an "index" below 128 (a def has at most 128 inputs))";
    // This is the largest 32-bit signed integer, so it passes the integer check and must be
    // stopped by the bound. One more, 2147483648, gets the "non-negative integer" text instead, as
    // a row of the signal table above shows.
    EXPECT_EQ(compile_error(R"({"signals": [{"op": "input", "index": 2147483647}]})"), beyond);
    EXPECT_EQ(compile_error(R"({"signals": [{"op": "input", "index": 128}]})"), beyond);
    // Indices count from zero, so 127 is the last one that 128 inputs allow.
    EXPECT_EQ(compile_error(R"({"signals": [{"op": "input", "index": 127}]})"), "compiled");
}

TEST(FaustGraphJson, TableSizesAreNumbersWithinTheGraphsCeiling) {
    // A table of 2147483647 entries took 8.7 GB. The sizes of all the tables
    // of one graph add up to at most 16777216 entries.
    const std::string ceiling =
        " entries: the delays and tables of a graph hold at most 16777216 entries in all";
    // The total is kept over the whole graph, and the table that pushes it past the ceiling is
    // named with its own size, not the sum. With 8388608 and then 8388609 entries the total is
    // 16777217, one too many, so the second is reported. Computed sizes appear as their result:
    // 4096 * (4096 + 1) is 16781312.
    const Case refused[] = {
        {R"({"signals": [{"op": "rdtable", "in": [2147483647, 0, 0]}]})",
         "at $.signals[0]: `rdtable` of 2147483647"},
        {R"({"signals": [{"op": "rwtable", "in": [16777217, 0, 0, 0, 0]}]})",
         "at $.signals[0]: `rwtable` of 16777217"},
        {R"({"signals": [{"op": "rdtable", "in": [2.5e9, 0, 0]}]})",
         "at $.signals[0]: `rdtable` of 2500000000"},
        {R"({"signals": [{"op": "rdtable", "in": [8388608, 0, 0]}, {"op": "rdtable", "in": [8388609, 1, 0]}]})",
         "at $.signals[1]: `rdtable` of 8388609"},
        {R"({"op": "rdtable", "in": [2147483647, 0, "_"]})", "at $: `rdtable` of 2147483647"},
        {R"({"op": "rwtable", "in": [16777217, 0, 0, 0, "_"]})", "at $: `rwtable` of 16777217"},
        // In a box graph the size is the first output of the inputs side by
        // side, wherever it comes from, and may be computed.
        {R"({"op": "rdtable", "in": [{"op": "par", "in": [16777217, 0]}, "_"]})",
         "at $: `rdtable` of 16777217"},
        {R"({"op": "rdtable", "in": [{"op": "mul", "in": [4096, {"op": "add", "in": [4096, 1]}]}, 0, "_"]})",
         "at $: `rdtable` of 16781312"},
        {R"({"op": "rdtable", "in": [{"op": "faust", "src": "process = 2^24 + 1, 0;"}, "_"]})",
         "at $: `rdtable` of 16777217"},
        {R"({"op": "par", "in": [{"op": "rdtable", "in": [16777216, 0, "_"]}, {"op": "rdtable", "in": [1, 1, "_"]}]})",
         "at $.in[1]: `rdtable` of 1"},
    };
    for (const Case& c : refused) EXPECT_EQ(compile_error(c.json), c.error + ceiling) << c.json;

    // libfaust's signal tables take a number as their size and threw
    // (ending the process) on anything else.
    const Case no_number[] = {
        {R"({"signals": [{"op": "rdtable", "in": [{"op": "mul", "in": [256, 256]}, 0, 0]}]})",
         "at $.signals[0]: `rdtable` needs a number as its table size"},
        {R"({"signals": [{"op": "rdtable", "in": [{"op": "input", "index": 0}, 0, 0]}]})",
         "at $.signals[0]: `rdtable` needs a number as its table size"},
        {R"({"signals": [{"op": "rwtable", "in": [{"op": "hslider", "label": "n", "init": 4, "min": 1, "max": 8, "step": 1}, 0, 0, 0, 0]}]})",
         "at $.signals[0]: `rwtable` needs a number as its table size"},
        {R"({"op": "rdtable", "in": ["_", 0, 0]})", "at $: `rdtable` needs a number as its table size"},
    };
    // A signal table needs a literal number: 256 * 256 is refused although both factors are
    // constant and the product is small. A box graph may compute its size, but a wire has no value
    // to compute from.
    for (const Case& c : no_number) EXPECT_EQ(compile_error(c.json), c.error) << c.json;

    // The first and last rows land exactly on the ceiling, 16777216 and 4096 * 4096, which shows
    // that the limit itself is allowed. A size written 65536.0 is accepted as a number. A Faust
    // waveform outputs its length before its samples, so with that row's "_" as read index the
    // table has both size and content, here 3 entries.
    const char* compiled[] = {
        R"({"signals": [{"op": "rdtable", "in": [16777216, 0, 0]}]})",
        R"({"signals": [{"op": "rdtable", "in": [65536, 0, 0]}, {"op": "rdtable", "in": [65536.0, 1, 0]}]})",
        R"({"op": "rdtable", "in": [{"op": "waveform", "values": [1, 2, 3]}, "_"]})",
        R"({"op": "rwtable", "in": [{"op": "mul", "in": [4096, 4096]}, 0, 0, 0, "_"]})",
    };
    for (const char* c : compiled) EXPECT_EQ(compile_error(c), "compiled") << c;
}

TEST(FaustGraphJson, DelaysCountAgainstTheGraphsCeilingWithTheTables) {
    // A delay of 1073741800 samples crashed the compiling process.
    const std::string ceiling = ": the delays and tables of a graph hold at most 16777216 entries in all";
    // For a control the largest value its range can reach is charged: 4096 * 8192 is 33554432,
    // whatever its initial value. In the last row the unreadable amount costs 1048576, and
    // 15728641 more makes 16777217, so the table after it is the node refused.
    const Case refused[] = {
        {R"({"op": "delay", "in": ["_", 1073741800]})", "at $: `delay` of 1073741800 samples"},
        {R"({"signals": [{"op": "delay", "in": [{"op": "input", "index": 0}, 1073741800]}]})",
         "at $.signals[0]: `delay` of 1073741800 samples"},
        {R"({"signals": [{"op": "delay", "in": [1, 16777217]}]})",
         "at $.signals[0]: `delay` of 16777217 samples"},
        // The amount computed by libfaust, from a fragment too.
        {R"({"op": "delay", "in": ["_", {"op": "mul", "in": [65536, 16384]}]})",
         "at $: `delay` of 1073741824 samples"},
        {R"({"op": "delay", "in": ["_", {"op": "faust", "src": "process = 2^30;"}]})",
         "at $: `delay` of 1073741824 samples"},
        // Delays and tables together.
        {R"({"op": "seq", "in": [{"op": "rdtable", "in": [8388608, 0, "_"]}, {"op": "delay", "in": ["_", 8388609]}]})",
         "at $.in[1]: `delay` of 8388609 samples"},
        {R"({"signals": [{"op": "delay", "in": [1, 16777216]}, {"op": "rdtable", "in": [1, 0, 0]}]})",
         "at $.signals[1]: `rdtable` of 1 entries"},
        // An amount set by a control: the most its range gives.
        {R"({"op": "delay", "in": ["_", {"op": "hslider", "label": "d", "init": 1, "min": 0, "max": 1e9, "step": 1}]})",
         "at $: `delay` of up to 1000000000 samples"},
        {R"({"signals": [{"op": "delay", "in": [1, {"op": "mul", "in": [{"op": "nentry", "label": "d", "init": 1, "min": -1, "max": 4096, "step": 1}, 8192]}]}]})",
         "at $.signals[0]: `delay` of up to 33554432 samples"},
        // Amounts whose range the builder cannot read count 2^20 each.
        {R"({"op": "par", "in": [{"op": "delay", "in": ["_", {"op": "abs", "in": ["_"]}]}, {"op": "rdtable", "in": [15728641, 0, "_"]}]})",
         "at $.in[1]: `rdtable` of 15728641 entries"},
    };
    // Rows carry their own unit, "samples" for delays and "entries" for tables, so the shared
    // ending starts at the colon.
    for (const Case& c : refused) EXPECT_EQ(compile_error(c.json), c.error + ceiling) << c.json;

    // Two rows sit exactly on the ceiling: 4194304 + 12582912, and 1048576 for an unreadable
    // amount + 15728640. Each has a refused counterpart or neighbour one entry higher. In the last
    // row the delay is either 10 or between 5 and 1005 samples.
    const char* compiled[] = {
        R"({"signals": [{"op": "delay", "in": [1, 4194304]}, {"op": "rdtable", "in": [12582912, 0, 0]}]})",
        R"({"op": "delay", "in": ["_", {"op": "hslider", "label": "d", "init": 1, "min": 0, "max": 48000, "step": 1}]})",
        R"({"op": "par", "in": [{"op": "delay", "in": ["_", {"op": "abs", "in": ["_"]}]}, {"op": "rdtable", "in": [15728640, 0, "_"]}]})",
        R"({"signals": [{"op": "delay", "in": [{"op": "input", "index": 0}, {"op": "select2", "in": [{"op": "button", "label": "b"}, 10, {"op": "add", "in": [{"op": "intcast", "in": [{"op": "vslider", "label": "s", "init": 0, "min": 0, "max": 1000, "step": 1}]}, 5]}]}]}]})",
    };
    for (const char* c : compiled) EXPECT_EQ(compile_error(c), "compiled") << c;
}

// `n` copies of `item`, joined by commas.
std::string copies(std::size_t n, const std::string& item) {
    std::string out;
    // The separator goes before each item but the first, so three copies of 0 give "0, 0, 0" and
    // zero copies give an empty string. The parentheses are needed because + binds tighter than
    // the conditional.
    for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ", ") + item;
    return out;
}

TEST(FaustGraphJson, CompositionDepthIsBounded) {
    // A "seq" of 15000 wires overflowed libfaust's stack.
    const std::string most = " levels deep: a box graph composes at most 1024 levels deep";
    EXPECT_EQ(compile_error(R"({"op": "seq", "in": [)" + copies(15000, R"("_")") + "]}"),
              "at $: `seq` composes 15000" + most);
    // One past the limit. Literal numbers in a "par" count like wires in a "seq", one level per
    // input.
    EXPECT_EQ(compile_error(R"({"op": "par", "in": [)" + copies(1025, "0") + "]}"),
              "at $: `par` composes 1025" + most);
    // Depth adds up through nesting, and the first node found too deep is named.
    const std::string inner = R"({"op": "merge", "in": [)" + copies(600, R"("_")") + "]}";
    // Neither node is too deep alone: the inner merge has 600 inputs and the split has 500. The
    // merge brings its 600 levels along and the 499 wires after it add one each, giving 1099, and
    // the outer node is named because the limit is crossed there.
    EXPECT_EQ(compile_error(R"({"op": "split", "in": [)" + inner + ", " + copies(499, R"("_")") + "]}"),
              "at $: `split` composes 1099" + most);
    // The sequence is already too deep on its own, so it is named at $.in[0], not the sin around
    // it.
    EXPECT_EQ(
        compile_error(R"({"op": "sin", "in": [{"op": "seq", "in": [)" + copies(1100, R"("_")") + "]}]}"),
        "at $.in[0]: `seq` composes 1100" + most);

    // Within the bound: the fold of 1000 wires is a wire.
    EXPECT_EQ(compile_error(R"({"op": "seq", "in": [)" + copies(1000, R"("_")") + "]}"), "compiled");
    // Repeats the accepted case with boxes that do work instead of plain wires. Each add has one
    // free input and one output, so 300 of them chain, and the result adds 300 to its input.
    EXPECT_EQ(
        compile_error(R"({"op": "seq", "in": [)" + copies(300, R"({"op": "add", "in": ["_", 1]})") + "]}"),
        "compiled");
}

TEST(FaustGraphJson, SignalDocumentShapeIsCheckedByTheBuilder) {
    // Payloads that are not {"signals": ...} objects reach the signal builder
    // only when called directly.
    EXPECT_EQ(compiler::compile_signal("t", "[1]").error(),
              R"(at $: a signal def must be a {"signals": [...]} object)");
    // An empty object passes the object check and fails on the missing key, hence the different
    // text. Sent through compile_error, an object without "signals" would be treated as a box
    // graph and asked for its "op" instead.
    EXPECT_EQ(compiler::compile_signal("t", "{}").error(), R"(at $: missing "signals" array)");
}

}  // namespace
