/*
 * Checks how read_synthdef_spec turns JSON text into a SynthDefSpec, and the exact wording and
 * position of the error when it refuses. The first group of tests reads good documents and
 * compares the resulting records. The second feeds in faulty ones, mostly as tables of ErrorCase,
 * and compares error strings byte for byte, so a change of wording or column in the reader shows
 * up here. with_ugen wraps a single UGen entry in a fixed prefix to keep columns easy to work out,
 * and read_error reduces a result to one string. The last test damages a valid document many times
 * over with a fixed-seed generator and asks only that each refusal carries a position.
 */
#include "src/synthdef/synthdef_spec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tarnweave;
using namespace tarnweave::synthdef;

namespace {

// A document holding one UGen entry; the entry starts at byte 21, so a fault
// after local byte k (0-based) of the entry reports column 22 + k.
std::string with_ugen(const std::string& entry) {
    // The prefix must stay 21 bytes long, because the columns in the tables below are counted from
    // it. An entry of "{}" ends at local byte 1, so its fault is reported at column 23.
    return R"({"name":"a","ugens":[)" + entry + "]}";
}

// Builds an expected entry in which only kind and inputs are set. Comparing a read entry with it
// therefore also shows that the other keys stayed at their defaults.
UGenSpec ugen_of(std::string kind, std::vector<InputSpec> inputs = {}) {
    UGenSpec u;
    u.kind = std::move(kind);
    u.inputs = std::move(inputs);
    return u;
}

// Builds an expected control with only the two required keys set; rate, lag and lag_down keep
// their defaults.
ControlSpec control_of(std::string name, float default_value) {
    ControlSpec c;
    c.name = std::move(name);
    c.default_value = default_value;
    return c;
}

// Gives the error text, or "<read>" when the document was accepted. No expected error has that
// text, so an unexpected success fails the comparison instead of asking a good result for its
// error.
std::string read_error(const std::string& doc) {
    auto r = read_synthdef_spec(doc);
    return r ? std::string("<read>") : r.error();
}

// A complete valid document with three controls and six UGens, shared by the first test and the
// damage test. Inputs refer to controls and UGens by 0-based position: the first Mul, entry 2,
// multiplies entries 0 and 1, the second scales that by control 1, and both Out entries take entry
// 3. It is one line of text with no line break.
const char* const kDefaultDoc =
    R"({"name": "default", "controls": [{"name": "freq", "default": 440}, {"name": "amp", "default": 0.2}, )"
    R"({"name": "gate", "default": 1}], "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}, )"
    R"({"kind": "EnvGen", "inputs": [{"control": 2}, {"const": 1}, {"const": 0}, {"const": 1}, {"const": 2}, )"
    R"({"const": 0}, {"const": 2}, {"const": 1}, {"const": -1}, {"const": 1}, {"const": 0.01}, {"const": 3}, )"
    R"({"const": 0}, {"const": 0}, {"const": 0.3}, {"const": 3}, {"const": 0}]}, )"
    R"({"kind": "Mul", "inputs": [{"ugen": 0}, {"ugen": 1}]}, {"kind": "Mul", "inputs": [{"ugen": 2}, )"
    R"({"control": 1}]}, {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 3}]}, )"
    R"({"kind": "Out", "inputs": [{"const": 1}, {"ugen": 3}]}]})";

}  // namespace

// ---------------------------------------------------------------------------
// Reading and defaults

TEST(SynthDefSpec, ReadsTheBuiltInDefaultDocument) {
    auto r = read_synthdef_spec(kDefaultDoc);
    // The fatal form of the check is needed here, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << r.error();
    const SynthDefSpec& s = *r;
    EXPECT_EQ(s.name, "default");
    // Sizes are asserted before indexing, so a short list ends the test instead of reading past
    // the end of the vector.
    ASSERT_EQ(s.controls.size(), 3u);
    EXPECT_EQ(s.controls[0].name, "freq");
    EXPECT_EQ(s.controls[0].default_value, 440.0f);
    // 0.2 has no exact binary form, so equality holds only if the reader arrives at the same
    // nearest float as the compiler does for 0.2f.
    EXPECT_EQ(s.controls[1].default_value, 0.2f);
    EXPECT_EQ(s.controls[2].name, "gate");
    ASSERT_EQ(s.ugens.size(), 6u);
    EXPECT_EQ(s.ugens[0].kind, "Sine");
    EXPECT_EQ(s.ugens[0].inputs, std::vector<InputSpec>{InputSpec::control(0)});
    // Pins the input count as well as a few samples. The samples cover a negative constant and two
    // fractions, at positions that would shift if an input were lost.
    ASSERT_EQ(s.ugens[1].inputs.size(), 17u);
    EXPECT_EQ(s.ugens[1].inputs[0], InputSpec::control(2));
    EXPECT_EQ(s.ugens[1].inputs[8], InputSpec::constant(-1.0f));
    EXPECT_EQ(s.ugens[1].inputs[10], InputSpec::constant(0.01f));
    EXPECT_EQ(s.ugens[1].inputs[14], InputSpec::constant(0.3f));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // A list with a single element does not need them.
    EXPECT_EQ(s.ugens[3].inputs, (std::vector<InputSpec>{InputSpec::ugen(2), InputSpec::control(1)}));
    EXPECT_EQ(s.ugens[5].kind, "Out");
    EXPECT_EQ(s.ugens[5].inputs, (std::vector<InputSpec>{InputSpec::constant(1.0f), InputSpec::ugen(3)}));
}

// Only name and ugens are required in a document, kind in a UGen entry, and name and default in a
// control. MissingAndDuplicateKeys holds the refusals that go with this.
TEST(SynthDefSpec, AbsentKeysTakeTheirDefaults) {
    auto r = read_synthdef_spec(R"({"name":"a","ugens":[{"kind":"Sine"}]})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->controls.empty());
    const UGenSpec& u = r->ugens[0];
    EXPECT_EQ(u.kind, "Sine");
    EXPECT_TRUE(u.inputs.empty());
    EXPECT_FALSE(u.rate);
    EXPECT_FALSE(u.path);
    // loop has a plain false as its default, unlike keys such as rate and path, which are empty
    // when absent.
    EXPECT_FALSE(u.loop);
    EXPECT_FALSE(u.format);
    EXPECT_FALSE(u.op);
    EXPECT_FALSE(u.label);
    EXPECT_FALSE(u.fft_size);
    EXPECT_FALSE(u.hop);
    EXPECT_FALSE(u.wintype);
    EXPECT_FALSE(u.partitions);
    EXPECT_FALSE(u.max_delay);
    EXPECT_FALSE(u.mag_expr);
    EXPECT_FALSE(u.phase_expr);
    // Compares the whole entry with a freshly built one, on top of the separate checks above.
    EXPECT_EQ(u, ugen_of("Sine"));

    auto c = read_synthdef_spec(R"({"name":"a","controls":[{"name":"f","default":1}],"ugens":[]})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->controls[0], control_of("f", 1.0f));
    // An empty ugens list is read; refusing it is the compiler's job.
    EXPECT_TRUE(c->ugens.empty());
}

// An explicit null must give the same record as leaving the key out. inputs and loop are missing
// from this document on purpose: they may be absent but may not be null, as ValuesOfTheWrongType
// shows.
TEST(SynthDefSpec, NullMeansAbsentWhereAllowed) {
    auto r = read_synthdef_spec(
        R"({"name":"a","controls":[{"name":"f","default":1,"rate":null,"lag":null,"lag_down":null}],)"
        R"("ugens":[{"kind":"K","rate":null,"path":null,"format":null,"op":null,"label":null,"fft_size":null,)"
        R"("hop":null,"wintype":null,"partitions":null,"max_delay":null,"mag_expr":null,"phase_expr":null}]})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->controls[0], control_of("f", 1.0f));
    EXPECT_EQ(r->ugens[0], ugen_of("K"));
}

// Gives each key a value different from its default, so a key that is dropped or stored in the
// wrong field is noticed. The input {"ugen":4294967295} is the largest 32-bit index and points at
// no entry, yet it is read: the reader checks the range of the number, not whether the target
// exists.
TEST(SynthDefSpec, EveryKeyIsRead) {
    auto r = read_synthdef_spec(
        R"({"name":"pad","controls":[{"name":"f","default":-2.5,"rate":"tr","lag":0.1,"lag_down":0.5}],)"
        R"("ugens":[{"kind":"K","inputs":[{"const":1.5},{"control":0},{"ugen":4294967295}],"rate":"ar",)"
        R"("path":"/tmp/x.wav","loop":true,"format":"float","op":"add","label":"/reply","fft_size":2048,)"
        R"("hop":0.25,"wintype":-1,"partitions":3,"max_delay":2,"mag_expr":[1,"mag",-0.5],"phase_expr":["phase"]}]})");
    ASSERT_TRUE(r.ok()) << r.error();
    // The initializer follows the field order name, default, rate, lag, lag_down. Reordering the
    // fields of ControlSpec would break this line or change its meaning.
    const ControlSpec expected_control{"f", -2.5f, "tr", 0.1f, 0.5f};
    EXPECT_EQ(r->controls[0], expected_control);
    const UGenSpec& u = r->ugens[0];
    EXPECT_EQ(u.inputs, (std::vector<InputSpec>{InputSpec::constant(1.5f), InputSpec::control(0),
                                                InputSpec::ugen(4294967295u)}));
    EXPECT_EQ(u.rate, "ar");
    EXPECT_EQ(u.path, "/tmp/x.wav");
    EXPECT_TRUE(u.loop);
    EXPECT_EQ(u.format, "float");
    EXPECT_EQ(u.op, "add");
    EXPECT_EQ(u.label, "/reply");
    EXPECT_EQ(u.fft_size, 2048u);
    EXPECT_EQ(u.hop, 0.25f);
    EXPECT_EQ(u.wintype, -1);
    EXPECT_EQ(u.partitions, 3u);
    EXPECT_EQ(u.max_delay, 2.0f);
    // Must be fatal, because the optional is dereferenced straight after.
    ASSERT_TRUE(u.mag_expr);
    EXPECT_EQ(*u.mag_expr,
              (std::vector<PvTokenSpec>{PvTokenSpec::of_number(1.0f), PvTokenSpec::of_word("mag"),
                                        PvTokenSpec::of_number(-0.5f)}));
    EXPECT_EQ(*u.phase_expr, std::vector<PvTokenSpec>{PvTokenSpec::of_word("phase")});
}

// A record may be written as an object or as an array of its values in a fixed order. For a UGen
// that order is kind, inputs, rate, path, loop, format, op, label, fft_size, hop, wintype,
// partitions, max_delay, mag_expr, phase_expr. A key in the middle cannot be left out of an array,
// so null holds its place, as for format, op and label here.
TEST(SynthDefSpec, ArrayFormsReadAsTheObjectForms) {
    const std::string object_form =
        R"({"name":"a","controls":[{"name":"f","default":3,"rate":"kr"}],)"
        R"("ugens":[{"kind":"Sine","inputs":[{"control":0}]},)"
        R"({"kind":"DiskIn","inputs":[{"const":1}],"rate":"ar","path":"p","loop":true,"format":null,)"
        R"("op":null,"label":null,"fft_size":512,"hop":0.5,"wintype":1,"partitions":2,"max_delay":0.1,)"
        R"("mag_expr":[1,"x"],"phase_expr":null}]})";
    // The control gives three of its five values and the Sine entry two of its fifteen. Values
    // missing at the end count as absent keys.
    const std::string array_form =
        R"(["a",[["f",3,"kr"]],)"
        R"([["Sine",[{"control":0}]],)"
        R"(["DiskIn",[{"const":1}],"ar","p",true,null,null,null,512,0.5,1,2,0.1,[1,"x"],null]]])";
    auto a = read_synthdef_spec(object_form);
    auto b = read_synthdef_spec(array_form);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*a, *b);
    // A UGen entry of only its kind and its inputs has every other key absent
    // and loop false.
    EXPECT_EQ(b->ugens[0], ugen_of("Sine", {InputSpec::control(0)}));
    // Optional trailing values of the document itself may be left off too.
    auto c = read_synthdef_spec(R"(["a",[],[]])");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->name, "a");
}

// Unknown keys are passed over at document, control and entry level. Their values are held only to
// JSON grammar: a number beyond the range of a double, a lone surrogate escape and 300 nested
// arrays all pass, though the same depth inside mag_expr would exceed the nesting limit tested
// further down.
TEST(SynthDefSpec, UnknownKeysAreSkippedWhateverTheirValue) {
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    auto r = read_synthdef_spec(
        R"({"comment":{"any":[1,2.5e999,"\ud800",null]},"name":"a","controls":[{"name":"f","x":)" + deep +
        R"(,"default":1}],"ugens":[{"kind":"K","extra":true}],"zz":-0})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->controls.size(), 1u);
    EXPECT_EQ(r->ugens[0], ugen_of("K"));
    // The skipped value must still be well-formed JSON.
    EXPECT_EQ(read_error(R"({"x":[1,],"name":"a","ugens":[]})"), "expected value at line 1 column 9");
}

// Constants may lose precision or overflow without an error, while indices must fit exactly. 1e39
// lies above the largest float, about 3.4e38, and becomes infinity. 16777217 is 2^24 + 1, one more
// than a float's 24-bit significand can hold, and rounds to 16777216.
TEST(SynthDefSpec, NumberConversions) {
    auto r = read_synthdef_spec(
        with_ugen(R"({"kind":"K","inputs":[{"const":1e39},{"const":-1e39},{"const":16777217},{"const":0.1},)"
                  R"({"control":4294967295}],"mag_expr":[16777217, 1e39]})"));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& in = r->ugens[0].inputs;
    EXPECT_EQ(in[0].value, std::numeric_limits<float>::infinity());
    EXPECT_EQ(in[1].value, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(in[2].value, 16777216.0f);
    EXPECT_EQ(in[3].value, 0.1f);
    EXPECT_EQ(in[4], InputSpec::control(4294967295u));
    // Numbers in expression tokens follow the same conversion as constant inputs.
    EXPECT_EQ((*r->ugens[0].mag_expr)[0].number, 16777216.0f);
    EXPECT_EQ((*r->ugens[0].mag_expr)[1].number, std::numeric_limits<float>::infinity());

    // A control default beyond the float range is read as an infinity too.
    auto c = read_synthdef_spec(R"({"name":"a","controls":[{"name":"f","default":-1e300}],"ugens":[]})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->controls[0].default_value, -std::numeric_limits<float>::infinity());
}

// Two controls may share a name as far as the reader is concerned, and both are kept in order. The
// second is in array form, so the two forms can be mixed within one list. The text also puts each
// JSON whitespace character around the document and blanks on both sides of colons and commas.
TEST(SynthDefSpec, DuplicateControlNamesAndWhitespaceAreAccepted) {
    auto r = read_synthdef_spec(
        " \t\r\n{ \"name\" : \"a\" ,\n \"controls\" : [ { \"name\" : \"f\" , \"default\" : 1 } ,"
        " [\"f\", 2] ] , \"ugens\" : [ ] } \n\t\r ");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->controls.size(), 2u);
    EXPECT_EQ(r->controls[1].default_value, 2.0f);
}

// ---------------------------------------------------------------------------
// Error texts

struct ErrorCase {
    // The text handed to read_synthdef_spec.
    std::string doc;
    // The complete expected message, including its line and column.
    std::string error;
};

// A missing key can be known only once the object closes, so its column is that of the closing
// brace: {"ugens":[]} is 12 bytes long and reports column 12. A duplicate is reported at the
// repeated key, before its value is read. The key's closing quote is column 18 in the first name
// case; a blank after the key moves the report to 19, as whitespace before the colon is consumed
// first.
TEST(SynthDefSpec, MissingAndDuplicateKeys) {
    const std::vector<ErrorCase> cases = {
        {R"({"ugens":[]})", "missing field `name` at line 1 column 12"},
        {R"({"name":"a"})", "missing field `ugens` at line 1 column 12"},
        {R"({"name":"a","controls":[{"default":1}],"ugens":[]})", "missing field `name` at line 1 column 37"},
        {R"({"name":"a","controls":[{"name":"f"}],"ugens":[]})",
         "missing field `default` at line 1 column 36"},
        {with_ugen("{}"), "missing field `kind` at line 1 column 23"},
        {with_ugen(R"({"inputs":[]})"), "missing field `kind` at line 1 column 34"},
        {R"({"name":"a","name":"b","ugens":[]})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","name" :"b","ugens":[]})", "duplicate field `name` at line 1 column 19"},
        {R"({"name":"a","controls":[{"name":"f","default":1,"default":2}],"ugens":[]})",
         "duplicate field `default` at line 1 column 57"},
        {with_ugen(R"({"kind":"A","kind":"B"})"), "duplicate field `kind` at line 1 column 39"},
        // a key first given as null still counts as given
        {with_ugen(R"({"kind":"A","rate":null,"rate":"ar"})"), "duplicate field `rate` at line 1 column 51"},
        {R"({"name":"a","ugens":[],"ugens":[]})", "duplicate field `ugens` at line 1 column 30"},
    };
    // The document is streamed as the failure message, so a failing row can be told from the
    // others in the table.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
}

// The invalid length is the position of the first required value that is missing, not the number
// of values given. ["a"] holds one value, but controls at position 1 may be absent, so reading
// goes on to ugens at position 2 and reports length 2. Too many values give a different error,
// placed on the first extra value.
TEST(SynthDefSpec, ArrayFormLengths) {
    const std::vector<ErrorCase> cases = {
        {"[]", "invalid length 0, expected struct SynthDefSpec with 3 elements at line 1 column 2"},
        {R"(["a"])", "invalid length 2, expected struct SynthDefSpec with 3 elements at line 1 column 5"},
        {R"(["a",[]])", "invalid length 2, expected struct SynthDefSpec with 3 elements at line 1 column 8"},
        {R"(["a",[[]],[]])",
         "invalid length 0, expected struct ControlSpec with 5 elements at line 1 column 8"},
        {R"(["a",[["f"]],[]])",
         "invalid length 1, expected struct ControlSpec with 5 elements at line 1 column 11"},
        {R"(["a",[],[[]]])",
         "invalid length 0, expected struct UGenSpec with 15 elements at line 1 column 11"},
        // more values than the record has
        {R"(["a",[],[],1])", "trailing characters at line 1 column 12"},
        {R"(["a",[["f",1,null,null,null,0]],[]])", "trailing characters at line 1 column 29"},
        {R"(["a",[],[["K",[],null,null,false,null,null,null,null,null,null,null,null,null,null,7]]])",
         "trailing characters at line 1 column 84"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
}

// Anything but an object or an array is refused as a record. The message describes the value
// found, with booleans, numbers and strings quoted, and the column is that of the value's last
// byte: null at the start of the text reports column 4.
TEST(SynthDefSpec, RecordsOfTheWrongType) {
    const std::vector<ErrorCase> cases = {
        {"null", "invalid type: null, expected struct SynthDefSpec at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct SynthDefSpec at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct SynthDefSpec at line 1 column 1"},
        {"-5", "invalid type: integer `-5`, expected struct SynthDefSpec at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected struct SynthDefSpec at line 1 column 3"},
        {R"("def")", "invalid type: string \"def\", expected struct SynthDefSpec at line 1 column 5"},
        {R"({"name":"a","controls":[5],"ugens":[]})",
         "invalid type: integer `5`, expected struct ControlSpec at line 1 column 25"},
        {with_ugen("null"), "invalid type: null, expected struct UGenSpec at line 1 column 25"},
        {with_ugen(R"("Sine")"),
         "invalid type: string \"Sine\", expected struct UGenSpec at line 1 column 27"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
}

// Scalars are reported at their last byte, but a container is refused before its opening bracket
// is consumed, so the column is one less than the bracket's. In {"name":"a","ugens":{}} the brace
// stands at column 21 and the report says 20. Integer keys refuse 1.0 even though its value is
// whole, whereas float keys accept integers such as the default 440 above.
TEST(SynthDefSpec, ValuesOfTheWrongType) {
    const std::vector<ErrorCase> cases = {
        {R"({"name":5,"ugens":[]})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":null,"ugens":[]})", "invalid type: null, expected a string at line 1 column 12"},
        // null is refused for the optional controls, inputs and loop
        {R"({"name":"a","controls":null,"ugens":[]})",
         "invalid type: null, expected a sequence at line 1 column 27"},
        {R"({"name":"a","ugens":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
        {with_ugen(R"({"kind":"A","inputs":null})"),
         "invalid type: null, expected a sequence at line 1 column 46"},
        {with_ugen(R"({"kind":"A","loop":null})"),
         "invalid type: null, expected a boolean at line 1 column 44"},
        {with_ugen(R"({"kind":"A","loop":1})"),
         "invalid type: integer `1`, expected a boolean at line 1 column 41"},
        {R"({"name":"a","controls":[{"name":"f","default":"x"}],"ugens":[]})",
         "invalid type: string \"x\", expected f32 at line 1 column 49"},
        {R"({"name":"a","controls":[{"name":"f","default":null}],"ugens":[]})",
         "invalid type: null, expected f32 at line 1 column 50"},
        {R"({"name":"a","controls":[{"name":"f","default":1,"lag":true}],"ugens":[]})",
         "invalid type: boolean `true`, expected f32 at line 1 column 58"},
        {R"({"name":"a","controls":[{"name":"f","default":1,"rate":2}],"ugens":[]})",
         "invalid type: integer `2`, expected a string at line 1 column 56"},
        {with_ugen(R"({"kind":7})"), "invalid type: integer `7`, expected a string at line 1 column 30"},
        {with_ugen(R"({"kind":"A","rate":[]})"),
         "invalid type: sequence, expected a string at line 1 column 40"},
        {with_ugen(R"({"kind":"A","fft_size":1.0})"),
         "invalid type: floating point `1.0`, expected usize at line 1 column 47"},
        {with_ugen(R"({"kind":"A","partitions":2.5})"),
         "invalid type: floating point `2.5`, expected usize at line 1 column 49"},
        {with_ugen(R"({"kind":"A","wintype":"hann"})"),
         "invalid type: string \"hann\", expected i32 at line 1 column 49"},
        {with_ugen(R"({"kind":"A","hop":"x"})"),
         "invalid type: string \"x\", expected f32 at line 1 column 42"},
        {with_ugen(R"({"kind":"A","max_delay":{}})"), "invalid type: map, expected f32 at line 1 column 45"},
        {with_ugen(R"({"kind":"A","mag_expr":"x"})"),
         "invalid type: string \"x\", expected a sequence at line 1 column 47"},
        {with_ugen(R"({"kind":"A","inputs":[{"control":1.0}]})"),
         "invalid type: floating point `1.0`, expected u32 at line 1 column 57"},
        {with_ugen(R"({"kind":"A","inputs":[{"ugen":"0"}]})"),
         "invalid type: string \"0\", expected u32 at line 1 column 54"},
        {with_ugen(R"({"kind":"A","inputs":[{"const":"1"}]})"),
         "invalid type: string \"1\", expected f32 at line 1 column 55"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
}

// An integer of the right kind but outside the field's range is an invalid value, not an invalid
// type. The limits are probed one step outside: 4294967296 for u32, and 2147483648 and -2147483649
// for i32. 18446744073709551616 is 2^64, so it falls to the float rule, and the message shows it
// in shortest round-trip digits.
TEST(SynthDefSpec, IntegersOutOfRange) {
    const std::vector<ErrorCase> cases = {
        {with_ugen(R"({"kind":"A","inputs":[{"control":-1}]})"),
         "invalid value: integer `-1`, expected u32 at line 1 column 56"},
        {with_ugen(R"({"kind":"A","inputs":[{"ugen":4294967296}]})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
        {with_ugen(R"({"kind":"A","wintype":2147483648})"),
         "invalid value: integer `2147483648`, expected i32 at line 1 column 53"},
        {with_ugen(R"({"kind":"A","wintype":-2147483649})"),
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 54"},
        {with_ugen(R"({"kind":"A","fft_size":-1})"),
         "invalid value: integer `-1`, expected usize at line 1 column 46"},
        {with_ugen(R"({"kind":"A","partitions":-5})"),
         "invalid value: integer `-5`, expected usize at line 1 column 48"},
        // a JSON integer past 64 bits is a float
        {with_ugen(R"({"kind":"A","fft_size":18446744073709551616})"),
         "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 64"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
}

// An input is an object with exactly one key, spelled in lower case. An unknown name is reported
// at its closing quote. After the one value a closing brace is required, so a second key fails
// with the column still on that value: the 1 of {"const":1,"ugen":2} is column 53. A string is
// taken as a bare form name, which is why "const" and "bus" fail with different messages.
TEST(SynthDefSpec, InputForms) {
    const std::vector<ErrorCase> cases = {
        {with_ugen(R"({"kind":"A","inputs":[{"Const":1}]})"),
         "unknown variant `Const`, expected one of `const`, `control`, `ugen` at line 1 column 51"},
        {with_ugen(R"({"kind":"A","inputs":[{"UGEN":1}]})"),
         "unknown variant `UGEN`, expected one of `const`, `control`, `ugen` at line 1 column 50"},
        {with_ugen(R"({"kind":"A","inputs":[{"bus":1}]})"),
         "unknown variant `bus`, expected one of `const`, `control`, `ugen` at line 1 column 49"},
        // a second key
        {with_ugen(R"({"kind":"A","inputs":[{"const":1,"ugen":2}]})"), "expected value at line 1 column 53"},
        // a bare form name
        {with_ugen(R"({"kind":"A","inputs":["const"]})"),
         "invalid type: unit variant, expected newtype variant at line 1 column 51"},
        {with_ugen(R"({"kind":"A","inputs":["bus"]})"),
         "unknown variant `bus`, expected one of `const`, `control`, `ugen` at line 1 column 48"},
        // inputs that are not objects or names
        {with_ugen(R"({"kind":"A","inputs":[{}]})"), "expected value at line 1 column 45"},
        {with_ugen(R"({"kind":"A","inputs":[1]})"), "expected value at line 1 column 44"},
        {with_ugen(R"({"kind":"A","inputs":[null]})"), "expected value at line 1 column 44"},
        {with_ugen(R"({"kind":"A","inputs":[[0]]})"), "expected value at line 1 column 44"},
        {with_ugen(R"({"kind":"A","inputs":[{"ugen" 0}]})"), "expected `:` at line 1 column 52"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
}

// Expression tokens may be numbers or strings. A bad token is read to its end before it is
// refused, so the column lies beyond it: in the first case true ends at column 49 and the list's
// closing bracket at 50 is reported. The message does not say which type was found.
TEST(SynthDefSpec, ExpressionTokens) {
    const std::string kNoMatch = "data did not match any variant of untagged enum PvTokenSpec";
    const std::vector<ErrorCase> cases = {
        {with_ugen(R"({"kind":"A","mag_expr":[true]})"), kNoMatch + " at line 1 column 50"},
        {with_ugen(R"({"kind":"A","mag_expr":[1,"x",false]})"), kNoMatch + " at line 1 column 57"},
        {with_ugen(R"({"kind":"A","phase_expr":[null]})"), kNoMatch + " at line 1 column 52"},
        {with_ugen(R"({"kind":"A","mag_expr":[{"a":1}]})"), kNoMatch + " at line 1 column 53"},
        // with more tokens after the bad one, the position is after the comma
        {with_ugen(R"({"kind":"A","mag_expr":[[], 1]})"), kNoMatch + " at line 1 column 49"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
}

TEST(SynthDefSpec, NestingLimitIsReachedThroughExpressionTokens) {
    // Document, ugens, entry and mag_expr are four levels; a token nested 123
    // deep makes 127 and is read (and refused as a token); 124 makes 128.
    auto doc = [](std::size_t token_depth) {
        // The token is a run of empty nested arrays, so its depth equals the number of opening
        // brackets. It starts at column 46, right after the bracket that opens mag_expr.
        return with_ugen(R"({"kind":"A","mag_expr":[)" + std::string(token_depth, '[') +
                         std::string(token_depth, ']') + "]}");
    };
    // At the allowed depth the token is read whole and then refused as a token. It covers 246
    // bytes from column 46 to 291, and the list's closing bracket follows at 292. The deeper one
    // fails on its way in, before any bracket closes.
    EXPECT_EQ(read_error(doc(123)),
              "data did not match any variant of untagged enum PvTokenSpec at line 1 column 292");
    // The 124th "[" of the token stands at byte 45 + 123.
    EXPECT_EQ(read_error(doc(124)), "recursion limit exceeded at line 1 column 169");
}

TEST(SynthDefSpec, MalformedAndTrailingText) {
    const std::vector<ErrorCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"name":)", "EOF while parsing a value at line 1 column 8"},
        {R"({"name":"a","ugens":[])", "EOF while parsing an object at line 1 column 22"},
        {R"({"name":"a","ugens":[]} x)", "trailing characters at line 1 column 25"},
        {R"({"name":"a","ugens":[]}{})", "trailing characters at line 1 column 24"},
        {"{\"name\":\"a\",\n\"ugens\":[\n{\"kind\":\"A\",\n\"loop\":null}]}",
         "invalid type: null, expected a boolean at line 4 column 11"},
        {"{\"name\":\"a\",\n \"ugens\":[],\n}", "trailing comma at line 3 column 1"},
        {R"({"name":"a\u0","ugens":[]})", "invalid escape at line 1 column 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;

    // Whitespace after the closing brace, line breaks included, is not trailing text.
    EXPECT_TRUE(read_synthdef_spec(R"({"name":"a","ugens":[]} )"
                                   "\t\r\n")
                    .ok());
}

// Faults are raised while reading, with no separate syntax pass beforehand. A document with
// several faults therefore reports the one that is met first.
TEST(SynthDefSpec, FirstFaultInDocumentOrderWins) {
    // The type fault comes before the unfinished text that follows it.
    EXPECT_EQ(read_error(R"({"ugens":5,"name":)"),
              "invalid type: integer `5`, expected a sequence at line 1 column 10");
    // Keys are checked as they come, not in declared order.
    EXPECT_EQ(read_error(R"({"ugens":[{}],"name":5})"), "missing field `kind` at line 1 column 12");
}

TEST(SynthDefSpec, DamagedDocumentsFailWithAPlacedText) {
    // Every strict prefix, and many byte-level mutations, of a valid document:
    // never a crash, and every refusal names its line and column.
    const std::string doc = kDefaultDoc;
    // True when the text ends in " at line ", something, " column " and at least one digit with
    // nothing after it. The 8 is the length of " column ". The search runs from the end because a
    // message can quote text from the document, which might contain the same words.
    auto placed = [](const std::string& text) {
        const auto at = text.rfind(" at line ");
        const auto col = text.rfind(" column ");
        return at != std::string::npos && col != std::string::npos && col > at &&
               text.find_first_not_of("0123456789", col + 8) == std::string::npos && col + 8 < text.size();
    };
    // Cutting at any length below the full size loses the final brace of the outer object, so each
    // prefix must be refused. Length 0 covers the empty document.
    for (std::size_t n = 0; n < doc.size(); ++n) {
        auto r = read_synthdef_spec(doc.substr(0, n));
        ASSERT_FALSE(r.ok()) << n;
        ASSERT_TRUE(placed(r.error())) << r.error();
    }
    // Mostly characters that matter to JSON, so that edits often hit the structure, plus a control
    // byte and a byte that is not valid UTF-8. The literal is split after \xff because a hex
    // escape takes in all the hex digits that follow, and the a and b of the next part would be
    // read as part of it.
    const std::string alphabet =
        "{}[]\",:0-1.eE \\u\n\x01\xff"
        "abnulltrue";
    // The fixed seed makes each run produce the same damaged documents, so a failure can be
    // repeated.
    std::uint64_t state = 12345;
    auto next = [&] {
        // A linear congruential step that relies on unsigned 64-bit arithmetic wrapping around.
        // The high bits are returned because the low bits of such a generator repeat after short
        // periods.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>(state >> 33);
    };
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string damaged = doc;
        // Makes one to three edits per round, each applied to the result of the one before. The
        // position is drawn again from the current size, which the edits change.
        for (int k = 0, edits = 1 + static_cast<int>(next() % 3); k < edits; ++k) {
            const std::size_t at = next() % damaged.size();
            switch (next() % 3) {
                case 0:
                    damaged[at] = alphabet[next() % alphabet.size()];
                    break;
                case 1:
                    // Removes one to four bytes. erase stops at the end of the string when fewer
                    // remain, so a position near the end is fine.
                    damaged.erase(at, 1 + next() % 4);
                    break;
                default:
                    damaged.insert(at, 1, alphabet[next() % alphabet.size()]);
                    break;
            }
            // Keeps the size above zero, as the next edit takes a remainder by it.
            if (damaged.empty()) damaged = "{";
        }
        auto r = read_synthdef_spec(damaged);
        // An edit can leave a valid document, for instance by changing a digit or adding a blank,
        // so success is allowed and only refusals are checked for a position.
        if (!r) {
            ++refused;
            ASSERT_TRUE(placed(r.error())) << r.error() << "\n" << damaged;
        }
    }
    // Guards against the loop proving nothing: more than half of the 20000 documents must really
    // have been refused and had their message checked.
    EXPECT_GT(refused, 10000);
}
