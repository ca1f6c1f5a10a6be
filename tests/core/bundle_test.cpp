// Bundle manifests: reading rules, the answers written back, every error
// text, validation, requirements, resolution with its placeholders and
// parameter conversion, and damaged requests.
#include "core/bundle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarnweave::bundle {
namespace {

// The answer a client gets for a request text: "" when it does not read,
// else {"ok":true} / Requirements / Resolved JSON, or the error text alone.
std::string validate_answer(const std::string& text) {
    // A text that does not read folds into an empty string. No success or error text used in these
    // tests is empty, so a comparison with "" checks the reader alone and never the step behind
    // it.
    auto req = read_validate_request(text);
    if (!req) return "";
    auto c = validate_request(*req);
    // Success carries nothing to print here, so the bare word "ok" marks it. A failure gives the
    // rendered error, which lets one string comparison cover both outcomes in the tables below.
    return c ? "ok" : c.error().fmt();
}

std::string resolve_answer(const std::string& text) {
    auto req = read_resolve_request(text);
    if (!req) return "";
    auto r = resolve_request(*req);
    // Both arms give a string: the resolved JSON starts with "{", the error text is plain prose.
    // The damage test at the end relies on that first character to tell them apart.
    return r ? r->to_json() : r.error().fmt();
}

std::string requirements_answer(const std::string& text) {
    auto req = read_requirements_request(text);
    if (!req) return "";
    // Unlike the two helpers above, there is no error arm: once the request reads,
    // requirements_request gives a result that is written straight out. Even a template whose gui
    // is a plain string gets an answer.
    return requirements_request(*req).to_json();
}

// ---------------------------------------------------------------------------
// Reading

TEST(BundleRead, SmallestManifestTakesEveryDefault) {
    // "gui" is the one member a manifest cannot leave out, so this text is the least that reads.
    // The checks below pin the value each missing member falls back to.
    auto m = read_manifest(R"({"gui":"knobs"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, "");
    EXPECT_EQ(m->gui, "knobs");
    EXPECT_TRUE(m->synthdefs.empty() && m->graphdefs.empty() && m->presets.empty());
    EXPECT_EQ(m->widgets, 0u);
    EXPECT_TRUE(m->symbols.nodes.empty() && m->symbols.buses.empty() && m->symbols.buffers.empty());
    EXPECT_TRUE(m->params.empty() && m->buffers.empty());
    EXPECT_FALSE(m->boot);
}

// Only whether the text reads is checked. Leaving a member out is fine, but writing null for
// "name", "symbols" or "boot" is not. A manifest member given twice fails, while a repeated key
// inside a map such as "buffers" reads. Widgets may go up to 18446744073709551615, the largest
// unsigned 64-bit value, and one more fails.
TEST(BundleRead, ManifestFormsThatReadAndFail) {
    struct Case {
        const char* text;
        bool reads;
    };
    // The array rows are the positional form: name first, gui second, later members optional, so
    // ["", "g"] reads and ["name"] lacks its gui. Ten entries fill the manifest and an eleventh is
    // refused. An int parameter with the default "twelve" still reads, because defaults are
    // converted only during validation or resolution, whereas "min" must already be a number.
    const Case cases[] = {
        {R"({"gui":"g","extra":[1,{"a":[]},"x"]})", true},
        {R"({})", false},
        {R"({"name":"n"})", false},
        {R"({"gui":"g","gui":"g"})", false},
        {R"({"gui":"g","symbols":null})", false},
        {R"({"gui":"g","name":null})", false},
        {R"({"gui":"g","boot":null})", false},
        {R"({"gui":"g","boot":1})", false},
        {R"({"gui":"g","widgets":-1})", false},
        {R"({"gui":"g","widgets":1.5})", false},
        {R"({"gui":"g","widgets":1e3})", false},
        {R"({"gui":"g","widgets":18446744073709551615})", true},
        {R"({"gui":"g","widgets":18446744073709551616})", false},
        {R"({"gui":5})", false},
        {R"({"gui":"g","synthdefs":["a",1]})", false},
        {R"(["", "g"])", true},
        {R"([])", false},
        {R"(["name"])", false},
        {R"(["n","g",[],[],0,{},{},[],{},false,1])", false},
        {R"(["n","g",[],[],0,{},{},[],{},false])", true},
        {R"("g")", false},
        {R"(null)", false},
        {R"({"gui":"g"} x)", false},
        {R"({"gui":"g\ud800"})", false},
        {R"({"gui":"g","params":{"p":{"type":"float","default":null,"min":null,"max":null}}})", true},
        {R"({"gui":"g","params":{"p":{"type":"int","default":"twelve"}}})", true},
        {R"({"gui":"g","params":{"p":{"type":"float","min":"0"}}})", false},
        {R"({"gui":"g","params":{"p":{"default":1}}})", false},
        {R"({"gui":"g","params":{"p":{"type":"integer"}}})", false},
        {R"({"gui":"g","params":{"p":{"type":{"bool":null}}}})", true},
        {R"({"gui":"g","params":{"p":{"type":{"bool":1}}}})", false},
        {R"({"gui":"g","buffers":{"a":"x.wav","a":"y.wav"}})", true},
        {R"({"gui":"g","buffers":{"a":1}})", false},
    };
    for (const Case& c : cases) {
        auto m = read_manifest(c.text);
        // The row's text is streamed into the failure message, since all rows share this one line
        // and the line number alone would not say which failed.
        EXPECT_EQ(static_cast<bool>(m), c.reads) << c.text;
    }
}

TEST(BundleRead, ParamsAndMapsAreHeldByKeyWithTheLastValue) {
    // The key "b" comes twice. The later entry replaces the whole spec, type and bounds together,
    // so it ends as a string with min 0 and nothing is left of the int.
    auto m = read_manifest(
        R"({"gui":"g","params":{"b":{"type":"int"},"a":{"type":"bool"},"b":{"type":"string","min":0},"B":{"type":"float"}}})");
    ASSERT_TRUE(m) << m.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : m->params) keys.push_back(k);
    // Keys come out in byte order, where capitals sort before small letters: "B", "a", "b". Error
    // order depends on this, as the first faulty parameter in key order is the one reported.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(m->params.at("b").type, ParamType::String);
    // The presence of the bound is asserted before it is read through, since reading an empty
    // optional is undefined behaviour.
    ASSERT_TRUE(m->params.at("b").min.has_value());
    EXPECT_EQ(*m->params.at("b").min, 0.0);

    // Allocation maps follow the same last-value rule, so "x" ends as 6 and not 5. Only
    // "widget_base" is required, and the absent maps are empty.
    auto a = read_allocation(R"({"widget_base":1,"nodes":{"x":5,"x":6}})");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->nodes.at("x"), 6);
    EXPECT_TRUE(a->buses.empty() && a->buffers.empty());
}

// A template needs both "id" and "gui", though gui may be null. Ids and allocated numbers must be
// written as integers, so 1.0 fails, and must fit a signed 32-bit int: -2147483648 reads and
// 2147483648 does not. The bus number 4294967298 is refused rather than cut down to its low 32
// bits, which would be 2.
TEST(BundleRead, TemplatesAndAllocations) {
    struct Case {
        const char* text;
        bool is_template;
        bool reads;
    };
    const Case cases[] = {
        {R"({"id":1})", true, false},
        {R"({"id":1,"gui":null})", true, true},
        {R"({"id":1.0,"gui":{}})", true, false},
        {R"({"id":2147483648,"gui":{}})", true, false},
        {R"({"id":-2147483648,"gui":{}})", true, true},
        {R"([3,{"a":1}])", true, true},
        {R"({"widget_base":7})", false, true},
        {R"({"nodes":{}})", false, false},
        {R"({"widget_base":2147483648})", false, false},
        {R"({"widget_base":1,"buses":{"a":1.0}})", false, false},
        {R"({"widget_base":1,"buses":{"a":4294967298}})", false, false},
        {R"(null)", false, false},
    };
    for (const Case& c : cases) {
        // Each row goes to one of two readers. Casting both arms to bool gives the conditional a
        // common type and drops the value, as only success matters here.
        bool reads = c.is_template ? static_cast<bool>(read_template(c.text))
                                   : static_cast<bool>(read_allocation(c.text));
        EXPECT_EQ(reads, c.reads) << c.text;
    }
}

// Writing uses the fixed order name, rate, channels, whatever order was read, and spells out the
// defaults: a bare name becomes control rate with 1 channel. The rate may also be read as an
// object with one null member, but it is written as a plain string. Zero channels are accepted,
// while 4294967296 is too large.
TEST(BundleRead, BusSpecsReadAndWriteBack) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: does not read
    };
    const Case cases[] = {
        {R"({"name":"c"})", R"({"name":"c","rate":"control","channels":1})"},
        {R"({"channels":2,"rate":"audio","name":"in"})", R"({"name":"in","rate":"audio","channels":2})"},
        {R"({"name":"z","rate":{"audio":null},"channels":0})", R"({"name":"z","rate":"audio","channels":0})"},
        {R"(["q\"\n","control"])", R"({"name":"q\"\n","rate":"control","channels":1})"},
        {R"({"name":"\u0001\u001f/é"})", R"({"name":"\u0001\u001f/é","rate":"control","channels":1})"},
        {R"({"rate":"audio"})", nullptr},
        {R"({"name":"a","rate":"Audio"})", nullptr},
        {R"({"name":"a","rate":" audio"})", nullptr},
        {R"({"name":"a","channels":4294967296})", nullptr},
        {R"({"name":"a","channels":-1})", nullptr},
        {R"({"name":"a","rate":{"audio":null,"control":null}})", nullptr},
    };
    for (const Case& c : cases) {
        auto b = read_bus_spec(c.text);
        // A row without written text expects a failed read, so it stops here before anything
        // touches the missing value.
        if (!c.written) {
            EXPECT_FALSE(b) << c.text;
            continue;
        }
        // ASSERT leaves the whole test and not just this row, because the next step dereferences
        // the result.
        ASSERT_TRUE(b) << c.text << ": " << b.error();
        std::string out;
        write_bus_spec(out, *b);
        EXPECT_EQ(out, c.written) << c.text;
    }
    // The list writer must give a complete JSON array even when there is nothing to list, since
    // the requirements answer places it directly after a key.
    std::string empty;
    write_bus_specs(empty, {});
    EXPECT_EQ(empty, "[]");
}

TEST(BundleRead, NestingDeeperThanTheLimitFails) {
    // Builds a request whose gui is `depth` arrays inside one another. Two objects already
    // surround them, so 125 arrays make 127 levels and 126 make 128.
    auto nested = [](int depth) {
        std::string s = R"({"manifest":{"gui":"g"},"template":{"id":1,"gui":)";
        // The request, the template and `depth` arrays.
        for (int i = 0; i < depth; ++i) s += '[';
        for (int i = 0; i < depth; ++i) s += ']';
        return s + "}}";
    };
    // 127 levels still read. The answer is an error text, as an array is no valid root for the
    // tree, but any non-empty answer shows that the reader let it through. At 128 levels the
    // reader itself gives up.
    EXPECT_NE(validate_answer(nested(125)), "");
    EXPECT_EQ(validate_answer(nested(126)), "");
}

// Validation and resolution refuse a request without a template, and resolution also needs its
// allocation. Requirements can be asked for from a manifest alone, with the template absent or
// null.
TEST(BundleRead, RequestsNeedTheirTemplatesExceptRequirements) {
    EXPECT_EQ(validate_answer(R"({"manifest":{"gui":"g"}})"), "");
    EXPECT_EQ(resolve_answer(R"({"manifest":{"gui":"g"},"allocation":{"widget_base":1}})"), "");
    EXPECT_EQ(resolve_answer(R"({"manifest":{"gui":"g"},"template":{"id":1,"gui":{}}})"), "");
    EXPECT_EQ(requirements_answer(R"({"manifest":{"gui":"g","widgets":4},"template":null})"),
              R"({"widgets":4,"nodes":[],"buses":[],"buffers":[]})");
    // Requests have a positional form as well, manifest first and template second. The definitions
    // may be left out, as here, but the next row shows that null does not count as leaving them
    // out.
    EXPECT_EQ(validate_answer(R"([{"gui":"g"},{"id":1,"gui":{}}])"), "ok");
    EXPECT_EQ(validate_answer(R"({"manifest":{"gui":"g"},"template":{"id":1,"gui":{}},"defs":null})"), "");
}

// ---------------------------------------------------------------------------
// Error texts, through validation and resolution

TEST(BundleErrors, EveryVariantRendersItsText) {
    // A fragment without outer braces, to be spliced into each request. Only the node "a" has a
    // number, which is how a declared bus "c" comes to be the declared but unallocated symbol.
    const char* alloc = R"("allocation":{"widget_base":1,"nodes":{"a":1000}})";
    // Every request gets the template id 1, so a case needs only its manifest and gui. That fixed
    // 1 is also what the gui's own "id":1 collides with in the repeated id case.
    auto req = [&](const std::string& manifest, const std::string& gui) {
        return R"({"manifest":)" + manifest + R"(,"template":{"id":1,"gui":)" + gui + "}," + alloc + "}";
    };
    // Range errors use interval notation, with ".." behind a round bracket for a missing bound:
    // max 10 alone gives (.., 10], min 20 alone gives [20, ..). JSON quoted inside a message has
    // its keys sorted, so [2,{"z":0,"a":1}] is reported as [2,{"a":1,"z":0}].
    const std::vector<std::pair<std::string, std::string>> cases = {
        {req(R"({"gui":"g","symbols":{"nodes":["a"]}})", R"({"x":"@b"})"),
         R"(unknown symbol "@b": the manifest declares no such node, bus or buffer)"},
        {req(R"({"gui":"g","symbols":{"buses":[{"name":"c"}]}})", R"({"x":"@c"})"),
         R"(symbol "@c" was declared but not allocated)"},
        {req(R"({"gui":"g"})", R"({"x":"$gain"})"),
         R"(unknown parameter "$gain": the manifest declares no such parameter)"},
        {req(R"({"gui":"g","params":{"gain":{"type":"float"}}})", "{}"),
         R"(parameter "gain" has no default and no value was supplied)"},
        {req(R"({"gui":"g","params":{"n":{"type":"int","default":"abc"}}})", "{}"),
         R"(parameter "n" wants a int, got the string "abc")"},
        {req(R"({"gui":"g","params":{"n":{"type":"int","default":12,"min":0,"max":10}}})", "{}"),
         R"(parameter "n" is 12, outside [0, 10])"},
        {req(R"({"gui":"g","params":{"n":{"type":"int","default":12,"max":10}}})", "{}"),
         R"(parameter "n" is 12, outside (.., 10])"},
        {req(R"({"gui":"g","params":{"n":{"type":"int","default":12,"min":20}}})", "{}"),
         R"(parameter "n" is 12, outside [20, ..))"},
        {req(R"({"gui":"g","params":{"f":{"type":"float","default":-3.25,"min":0.5,"max":1000000}}})", "{}"),
         R"(parameter "f" is -3.25, outside [0.5, 1000000])"},
        {req(R"({"gui":"g","widgets":3})", R"({"children":[{"id":5}]})"),
         R"(the manifest declares a 3-wide widget id block, but the template numbers up to 5)"},
        {req(R"({"gui":"g"})", R"({"id":1})"),
         R"(widget id 1 is used twice in the template (the root's id counts))"},
        {req(R"({"gui":"g","symbols":{"nodes":["a"],"buffers":["a"]}})", "{}"),
         R"(symbol "a" is declared in two namespaces, so "@a" is ambiguous)"},
        {req(R"({"gui":"g"})", "[]"), R"(malformed GuiDef template: the root is not an object)"},
        {req(R"({"gui":"g"})", R"({"boot":[1]})"),
         R"(malformed GuiDef template: a boot entry is not an array: 1)"},
        {req(R"({"gui":"g"})", R"({"children":{}})"),
         R"(malformed GuiDef template: "children" is not an array)"},
        {req(R"({"gui":"g"})", R"({"children":[{"b":1,"id":[2,{"z":0,"a":1}]}]})"),
         R"(malformed GuiDef template: widget id [2,{"a":1,"z":0}] is not an int)"},
        {req(R"({"gui":"g"})", R"({"children":["x",{}]})"),
         R"(malformed GuiDef template: a child widget is not an object: "x")"},
        {req(R"({"gui":"g"})", R"({"children":[{"id":"3"}]})"),
         R"(malformed GuiDef template: widget id "3" is not an int)"},
        {req(R"({"gui":"g"})", R"({"boot":[{"z":1,"a":[true,null]}]})"),
         R"(malformed GuiDef template: a boot entry is not an array: {"a":[true,null],"z":1})"},
    };
    for (const auto& [request, text] : cases) EXPECT_EQ(resolve_answer(request), text) << request;
    // This text is reached through validation with a "defs" list, which the request builder above
    // does not add. The placeholder sits inside an array inside an object, so the search has to go
    // down through both.
    EXPECT_EQ(
        validate_answer(
            R"({"manifest":{"gui":"g"},"template":{"id":1,"gui":{}},"defs":[{"ugens":[{"rate":"$rate"}]}]})"),
        R"(the def payload holds the placeholder "$rate"; a bus, a node or a buffer reaches a def as a control, never as a baked constant)");
}

TEST(BundleErrors, WrongTypeDescribesTheValueFound) {
    struct Case {
        const char* raw;
        const char* found;
    };
    const Case cases[] = {
        {"null", "null"},
        {"true", "a bool"},
        {"1.5", "a number"},
        {"[1]", "an array"},
        {R"({"a":1})", "an object"},
        {R"("")", R"(the string "")"},
        {R"("a\"b\\c\td\re\nf\u0000g")", R"(the string "a\"b\\c\td\re\nf\0g")"},
        {R"("\u0007\u007f\u00a0\u00ad é")", R"(the string "\u{7}\u{7f}\u{a0}\u{ad} é")"},
        {R"("e\u0301 \u200b\u2028 \ue000 \ud83c\udfb5 \u0378")",
         R"(the string "e\u{301} \u{200b}\u{2028} \u{e000} 🎵 \u{378}")"},
        {R"("'/")", R"(the string "'/")"},
    };
    // The spec has a type but no bounds or default set, so a refusal can come only from the type.
    // None of the strings in the table is an integer, so each row must fail.
    format::ParamSpec spec;
    spec.type = ParamType::Int;
    for (const Case& c : cases) {
        auto raw = json::parse(c.raw);
        ASSERT_TRUE(raw) << c.raw;
        // The value passes through canonical before conversion, as in the conversion table further
        // down, so coerce is always given that form in these tests.
        auto r = coerce("p", spec, canonical(*raw));
        ASSERT_FALSE(r) << c.raw;
        EXPECT_EQ(r.error().fmt(), std::string("parameter \"p\" wants a int, got ") + c.found) << c.raw;
    }
}

// ---------------------------------------------------------------------------
// Validation

TEST(BundleValidate, Table) {
    // Rows with several faults fix which one is reported: parameters come before the template and
    // the template before the definitions. A name repeated inside one namespace gets the same text
    // as a name shared by two.
    struct Case {
        const char* manifest;
        const char* templ;
        const char* defs;
        const char* answer;
    };
    // Width is compared with the largest id: 5 against 5 passes, 3 against 5 fails. In the
    // definitions, only string values count as placeholders, so the key "$x" and the doubled "@@x"
    // pass. Members are visited in key order, which is why {"b":"@osc","a":"$z"} reports "$z".
    const Case cases[] = {
        {R"({"gui":"g","symbols":{"nodes":["a","b"],"buses":[{"name":"a"}]}})", R"({"id":1,"gui":{}})", "[]",
         R"(symbol "a" is declared in two namespaces, so "@a" is ambiguous)"},
        {R"({"gui":"g","symbols":{"nodes":["a","a"]}})", R"({"id":1,"gui":{}})", "[]",
         R"(symbol "a" is declared in two namespaces, so "@a" is ambiguous)"},
        {R"({"gui":"g","params":{"gain":{"type":"float"}}})", R"({"id":1,"gui":{}})", "[]",
         R"(parameter "gain" has no default and no value was supplied)"},
        {R"({"gui":"g"})", R"({"id":1,"gui":{"children":[{"id":2},{"id":2}]}})", "[]",
         R"(widget id 2 is used twice in the template (the root's id counts))"},
        {R"({"gui":"g","widgets":3})", R"({"id":1,"gui":{"children":[{"id":5}]}})", "[]",
         R"(the manifest declares a 3-wide widget id block, but the template numbers up to 5)"},
        {R"({"gui":"g","widgets":5})", R"({"id":1,"gui":{"children":[{"id":5}]}})", "[]", "ok"},
        {R"({"gui":"g"})", R"({"id":1,"gui":{"children":[{"id":2.5},{"id":"2"}]}})", "[]",
         R"(malformed GuiDef template: widget id 2.5 is not an int)"},
        {R"({"gui":"g","params":{"n":{"type":"int","default":1.5}}})", R"({"id":1,"gui":{}})", "[]",
         R"(parameter "n" wants a int, got a number)"},
        // Trial ids: nodes from 1000, buses from 2000, buffers from 3000.
        {R"({"gui":"g","symbols":{"nodes":["o","e"],"buses":[{"name":"b"}],"buffers":["t"]}})",
         R"({"id":1,"gui":{"boot":[["@o","@e","@b","@t"]],"x":"@nope"}})", "[]",
         R"(unknown symbol "@nope": the manifest declares no such node, bus or buffer)"},
        {R"({"gui":"g"})", R"({"id":1,"gui":{}})", R"([{"note":"@@x"},{"$x":1},"plain",1,null])", "ok"},
        {R"({"gui":"g"})", R"({"id":1,"gui":{}})", R"([{"b":"@osc","a":"$z"}])",
         R"(the def payload holds the placeholder "$z"; a bus, a node or a buffer reaches a def as a control, never as a baked constant)"},
        {R"({"gui":"g"})", R"({"id":1,"gui":{}})", R"([["ok"],"@x"])",
         R"(the def payload holds the placeholder "@x"; a bus, a node or a buffer reaches a def as a control, never as a baked constant)"},
        // Template faults come before definition payload faults.
        {R"({"gui":"g"})", R"({"id":1,"gui":{"id":1}})", R"(["@x"])",
         R"(widget id 1 is used twice in the template (the root's id counts))"},
        // Parameters in key order, before the template.
        {R"({"gui":"g","params":{"b":{"type":"int"},"a":{"type":"bool","default":"yes"}}})",
         R"({"id":1,"gui":[]})", "[]", R"(parameter "a" wants a bool, got the string "yes")"},
    };
    for (const Case& c : cases) {
        // The definitions are always written out, as "[]" when a row has none, so each row uses
        // the same request shape and differs only in its contents.
        const std::string req = std::string(R"({"manifest":)") + c.manifest + R"(,"template":)" + c.templ +
                                R"(,"defs":)" + c.defs + "}";
        EXPECT_EQ(validate_answer(req), c.answer) << req;
    }
}

// ---------------------------------------------------------------------------
// Requirements

TEST(BundleRequirements, Table) {
    // The widget count is the larger of the declared width and the highest template id: 8 against
    // 5 gives 8, 3 against 5 gives 5. With a template it does not fall below 1, so id -4 gives 1,
    // while a manifest alone gives 0. Symbols are copied in declared order with repeats kept,
    // since clashes are for validation to report.
    struct Case {
        const char* request;
        const char* answer;
    };
    const Case cases[] = {
        {R"({"manifest":{"gui":"g"},"template":{"id":1,"gui":{"children":[{"id":5}]}}})",
         R"({"widgets":5,"nodes":[],"buses":[],"buffers":[]})"},
        {R"({"manifest":{"gui":"g","widgets":8},"template":{"id":1,"gui":{"children":[{"id":5}]}}})",
         R"({"widgets":8,"nodes":[],"buses":[],"buffers":[]})"},
        {R"({"manifest":{"gui":"g","widgets":3},"template":{"id":1,"gui":{"children":[{"id":5}]}}})",
         R"({"widgets":5,"nodes":[],"buses":[],"buffers":[]})"},
        {R"({"manifest":{"gui":"g"},"template":{"id":-4,"gui":{}}})",
         R"({"widgets":1,"nodes":[],"buses":[],"buffers":[]})"},
        {R"({"manifest":{"gui":"g"}})", R"({"widgets":0,"nodes":[],"buses":[],"buffers":[]})"},
        {R"({"manifest":{"gui":"g"},"template":{"id":9,"gui":"not an object"}})",
         R"({"widgets":9,"nodes":[],"buses":[],"buffers":[]})"},
        // Ids only count inside "children" arrays of objects.
        {R"({"manifest":{"gui":"g"},"template":{"id":1,"gui":{"id":3,"x":{"id":50},"children":[{"id":7,"children":{"id":60}}]}}})",
         R"({"widgets":7,"nodes":[],"buses":[],"buffers":[]})"},
        {R"({"manifest":{"gui":"g","symbols":{"nodes":["x","x"],"buses":[{"name":"in","rate":"audio","channels":2},{"name":"c"}],"buffers":["t"]}}})",
         R"({"widgets":0,"nodes":["x","x"],"buses":[{"name":"in","rate":"audio","channels":2},{"name":"c","rate":"control","channels":1}],"buffers":["t"]})"},
        {R"({"template":{"id":1,"gui":{}},"manifest":{"gui":"g","symbols":{"nodes":["q\"\n"]}}})",
         R"({"widgets":1,"nodes":["q\"\n"],"buses":[],"buffers":[]})"},
    };
    // The whole JSON text is compared, so member order and the written-out bus defaults are part
    // of what is pinned.
    for (const Case& c : cases) EXPECT_EQ(requirements_answer(c.request), c.answer) << c.request;
}

// ---------------------------------------------------------------------------
// Placeholders and parameter conversion

TEST(BundleResolve, PlaceholderClassification) {
    // The first character decides: "@" starts a symbol, "$" a parameter, and either one doubled is
    // an escape that keeps a single sign, so "@@x" yields "@x". A sign on its own, or one further
    // into the text, is ordinary text. Mixed signs are no escape: "@$x" is a symbol named "$x".
    struct Case {
        const char* text;
        int kind;  // -1 none, else Hole::Kind
        const char* rest;
    };
    const Case cases[] = {
        {"@osc", 0, "osc"},        {"$gain", 1, "gain"}, {"@@x", 2, "@x"}, {"@@", 2, "@"},
        {"$$5", 2, "$5"},          {"@", -1, ""},        {"$", -1, ""},    {"", -1, ""},
        {"gain is $gain", -1, ""}, {"@ a", 0, " a"},     {"@$x", 0, "$x"}, {"$@x", 1, "@x"},
        {"x@y", -1, ""},
    };
    for (const Case& c : cases) {
        auto h = placeholder(c.text);
        // Rows of ordinary text end here, because there is no placeholder whose kind or text could
        // be read.
        if (c.kind < 0) {
            EXPECT_FALSE(h) << c.text;
            continue;
        }
        ASSERT_TRUE(h) << c.text;
        // Comparing through int ties the table to the order of the enumerators, so reordering
        // Hole::Kind breaks these rows even if the behaviour stays the same.
        EXPECT_EQ(static_cast<int>(h->kind), c.kind) << c.text;
        EXPECT_EQ(h->text, c.rest) << c.text;
    }
}

// Numeric strings are trimmed first, Unicode spaces included, then must match in full. A float
// that is too small becomes 0.0, one that is too large is refused. An int is judged by how it is
// written: 3.0 and 1e3 are refused though their values are whole.
TEST(BundleResolve, Conversion) {
    struct Case {
        const char* spec;
        const char* raw;
        const char* result;  // JSON of the converted value, or the error text
    };
    // Bounds are inclusive and apply to numbers only: a string passes with min 1 and max 0, and
    // false passes with min 5. For a bool, any nonzero number is true and both zeros are false.
    // Among strings, blank, "0" and "false" give false, "1" and "true" give true, and the match is
    // case-sensitive, so "TRUE" fails.
    const Case cases[] = {
        {R"({"type":"float"})", "0.5", "0.5"},
        {R"({"type":"float"})", "1", "1.0"},
        {R"({"type":"float"})", R"(" 0.25 ")", "0.25"},
        {R"({"type":"float"})", R"("\u00a0\u3000-1.5e1\u2029")", "-15.0"},
        {R"({"type":"float"})", R"("+.5")", "0.5"},
        {R"({"type":"float"})", R"("5.")", "5.0"},
        {R"({"type":"float"})", R"("1E2")", "100.0"},
        {R"({"type":"float"})", R"("1e-400")", "0.0"},
        {R"({"type":"float"})", R"("1e400")", R"(parameter "p" wants a float, got the string "1e400")"},
        {R"({"type":"float"})", R"("inf")", R"(parameter "p" wants a float, got the string "inf")"},
        {R"({"type":"float"})", R"("-Infinity")",
         R"(parameter "p" wants a float, got the string "-Infinity")"},
        {R"({"type":"float"})", R"("NaN")", R"(parameter "p" wants a float, got the string "NaN")"},
        {R"({"type":"float"})", R"(".")", R"(parameter "p" wants a float, got the string ".")"},
        {R"({"type":"float"})", R"("1e")", R"(parameter "p" wants a float, got the string "1e")"},
        {R"({"type":"float"})", R"("0x10")", R"(parameter "p" wants a float, got the string "0x10")"},
        {R"({"type":"float"})", R"("1 000")", R"(parameter "p" wants a float, got the string "1 000")"},
        {R"({"type":"float"})", "null", R"(parameter "p" wants a float, got null)"},
        {R"({"type":"float"})", "true", R"(parameter "p" wants a float, got a bool)"},
        {R"({"type":"float","min":0,"max":1})", "1", "1.0"},
        {R"({"type":"float","min":0,"max":1})", R"("1.0000001")",
         R"(parameter "p" is 1.0000001, outside [0, 1])"},
        {R"({"type":"int"})", "3", "3"},
        {R"({"type":"int"})", "-9223372036854775808", "-9223372036854775808"},
        {R"({"type":"int"})", R"("+7")", "7"},
        {R"({"type":"int"})", R"(" -2 ")", "-2"},
        {R"({"type":"int"})", R"("-9223372036854775808")", "-9223372036854775808"},
        {R"({"type":"int"})", "3.0", R"(parameter "p" wants a int, got a number)"},
        {R"({"type":"int"})", "1e3", R"(parameter "p" wants a int, got a number)"},
        {R"({"type":"int"})", "9223372036854775808", R"(parameter "p" wants a int, got a number)"},
        {R"({"type":"int"})", R"("9223372036854775808")",
         R"(parameter "p" wants a int, got the string "9223372036854775808")"},
        {R"({"type":"int"})", R"("")", R"(parameter "p" wants a int, got the string "")"},
        {R"({"type":"int"})", R"("+")", R"(parameter "p" wants a int, got the string "+")"},
        {R"({"type":"int"})", R"("1.0")", R"(parameter "p" wants a int, got the string "1.0")"},
        {R"({"type":"int"})", R"("1 000")", R"(parameter "p" wants a int, got the string "1 000")"},
        {R"({"type":"int"})", "true", R"(parameter "p" wants a int, got a bool)"},
        {R"({"type":"int","min":0,"max":10})", "11", R"(parameter "p" is 11, outside [0, 10])"},
        {R"({"type":"int","min":0,"max":10})", "10", "10"},
        {R"({"type":"int","min":-0.5})", "-1", R"(parameter "p" is -1, outside [-0.5, ..))"},
        {R"({"type":"string"})", R"(" x ")", R"(" x ")"},
        {R"({"type":"string","min":1,"max":0})", R"("@osc")", R"("@osc")"},
        {R"({"type":"string"})", "5", R"(parameter "p" wants a string, got a number)"},
        {R"({"type":"bool"})", R"("")", "false"},
        {R"({"type":"bool"})", R"("  ")", "false"},
        {R"({"type":"bool"})", R"("0")", "false"},
        {R"({"type":"bool"})", R"(" false ")", "false"},
        {R"({"type":"bool"})", R"("1")", "true"},
        {R"({"type":"bool"})", R"("true")", "true"},
        {R"({"type":"bool","min":5})", "false", "false"},
        {R"({"type":"bool"})", "0.0", "false"},
        {R"({"type":"bool"})", "-0.0", "false"},
        {R"({"type":"bool"})", "3", "true"},
        {R"({"type":"bool"})", "-1", "true"},
        {R"({"type":"bool"})", R"("TRUE")", R"(parameter "p" wants a bool, got the string "TRUE")"},
        {R"({"type":"bool"})", R"("yes")", R"(parameter "p" wants a bool, got the string "yes")"},
        {R"({"type":"bool"})", "null", R"(parameter "p" wants a bool, got null)"},
        {R"({"type":"bool"})", "[]", R"(parameter "p" wants a bool, got an array)"},
    };
    for (const Case& c : cases) {
        // The spec is read as part of a manifest rather than filled in by hand, so the row also
        // covers how its type and bounds are read.
        auto m = read_manifest(std::string(R"({"gui":"g","params":{"p":)") + c.spec + "}}");
        ASSERT_TRUE(m) << c.spec;
        auto raw = json::parse(c.raw);
        ASSERT_TRUE(raw) << c.raw;
        auto r = coerce("p", m->params.at("p"), canonical(*raw));
        // Comparing written JSON keeps the type visible: the float 1 is written as 1.0 and the int
        // as 1, which a comparison by value would not tell apart.
        EXPECT_EQ(r ? json::write(*r) : r.error().fmt(), c.result) << c.spec << " " << c.raw;
    }
}

// ---------------------------------------------------------------------------
// Resolution

constexpr const char* kManifest =
    R"({"gui":"g","symbols":{"nodes":["osc"],"buses":[{"name":"out","rate":"audio","channels":2}],"buffers":["tab"]},)"
    R"("params":{"gain":{"type":"float","default":0.5},"label":{"type":"string","default":"@osc"}}})";
// The three numbers differ, so a lookup in the wrong namespace shows up in the answer. With base
// 100, template id 1 becomes 100 and id 2 becomes 101.
constexpr const char* kAllocation =
    R"({"widget_base":100,"nodes":{"osc":1042},"buses":{"out":16},"buffers":{"tab":7}})";

// Runs a gui through a complete resolve request. The defaults are the shared manifest and
// allocation with root id 1, so a test names only what it changes, in the order params,
// allocation, manifest, id.
std::string resolve_with(const std::string& gui, const std::string& params = "{}",
                         const std::string& allocation = kAllocation, const std::string& manifest = kManifest,
                         int id = 1) {
    return resolve_answer(R"({"manifest":)" + manifest + R"(,"template":{"id":)" + std::to_string(id) +
                          R"(,"gui":)" + gui + R"(},"allocation":)" + allocation + R"(,"params":)" + params +
                          "}");
}

// Substitution replaces whole string values and keeps their type, so "$gain" becomes the number
// 0.5. Member names stay as they are. A substituted value is not looked at again: the label's
// default "@osc" arrives as that text and not as 1042. Attributes win over the preset and the
// preset over the default, in whichever order they are written.
TEST(BundleResolve, SubstitutionTable) {
    struct Case {
        const char* gui;
        const char* params;
        const char* answer;
    };
    // The root's "boot" leaves the tree and becomes a field of its own, empty when it is missing
    // or is an object. A child's "boot" is ordinary data and stays where it is. The shared
    // manifest declares no width, and an undeclared width is not compared, so child id 2 resolves
    // without a complaint about the block.
    const Case cases[] = {
        {R"({"a":"@osc","b":"@out","c":"@tab","d":"@@osc","e":"$$","f":"@","g":"$","h":"gain is $gain","@osc":"@osc"})",
         "{}",
         R"({"boot":[],"def_id":100,"params":{"gain":0.5,"label":"@osc"},"tree":{"@osc":1042,"a":1042,"b":16,"c":7,"d":"@osc","e":"$","f":"@","g":"$","h":"gain is $gain"}})"},
        {R"({"x":"@nope"})", "{}",
         R"(unknown symbol "@nope": the manifest declares no such node, bus or buffer)"},
        {R"({"l":"$label","n":["$gain",{"z":"$gain","a":null}]})", "{}",
         R"({"boot":[],"def_id":100,"params":{"gain":0.5,"label":"@osc"},"tree":{"l":"@osc","n":[0.5,{"a":null,"z":0.5}]}})"},
        {R"({"q":"$q"})", R"({"attributes":{"q":1}})",
         R"(unknown parameter "$q": the manifest declares no such parameter)"},
        {R"({"g":"$gain"})", R"({"attributes":{"gain":" 0.25 "}})",
         R"({"boot":[],"def_id":100,"params":{"gain":0.25,"label":"@osc"},"tree":{"g":0.25}})"},
        {R"({"g":"$gain"})", R"({"preset":{"gain":1},"attributes":{}})",
         R"({"boot":[],"def_id":100,"params":{"gain":1.0,"label":"@osc"},"tree":{"g":1.0}})"},
        {R"({"g":"$gain"})", R"({"attributes":{"gain":2},"preset":{"gain":1}})",
         R"({"boot":[],"def_id":100,"params":{"gain":2.0,"label":"@osc"},"tree":{"g":2.0}})"},
        {R"({})", R"({"attributes":{"gain":null}})", R"(parameter "gain" wants a float, got null)"},
        {R"({})", R"({"attributes":{"gain":"inf"}})",
         R"(parameter "gain" wants a float, got the string "inf")"},
        {R"({"boot":[["$gain","@osc"]],"children":[{"id":2,"label":"$gain"}]})", "{}",
         R"({"boot":[[0.5,1042]],"def_id":100,"params":{"gain":0.5,"label":"@osc"},"tree":{"children":[{"id":101,"label":0.5}]}})"},
        {R"({"boot":{"a":1},"k":1})", "{}",
         R"({"boot":[],"def_id":100,"params":{"gain":0.5,"label":"@osc"},"tree":{"k":1}})"},
        {R"({"boot":[],"children":[{"boot":"@osc","children":[{"id":3}]}]})", "{}",
         R"({"boot":[],"def_id":100,"params":{"gain":0.5,"label":"@osc"},"tree":{"children":[{"boot":1042,"children":[{"id":102}]}]}})"},
        // Objects under other members are data: their "id" is not a widget id.
        {R"({"data":{"id":"@osc","children":5}})", "{}",
         R"({"boot":[],"def_id":100,"params":{"gain":0.5,"label":"@osc"},"tree":{"data":{"children":5,"id":1042}}})"},
        {R"({"id":"$id"})", "{}", R"(malformed GuiDef template: widget id "$id" is not an int)"},
        {R"({"children":[1]})", "{}", R"(malformed GuiDef template: a child widget is not an object: 1)"},
        // "children" sorts before "id": the child's fault is met first.
        {R"({"id":"x","children":[{"id":2.5}]})", "{}",
         R"(malformed GuiDef template: widget id 2.5 is not an int)"},
        // The boot list is resolved before the tree.
        {R"({"a":"@nope","boot":[["$nope"]]})", "{}",
         R"(unknown parameter "$nope": the manifest declares no such parameter)"},
        // The later of two repeated members counts.
        {R"({"a":"@osc","a":"@tab"})", "{}",
         R"({"boot":[],"def_id":100,"params":{"gain":0.5,"label":"@osc"},"tree":{"a":7}})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_with(c.gui, c.params), c.answer) << c.gui << " " << c.params;
}

TEST(BundleResolve, SymbolsLookInTheirOwnNamespaceOnly) {
    // "osc" is declared as a node but given a number only under "buses". The 3 must not be picked
    // up, or a node would silently be addressed by a bus number.
    EXPECT_EQ(resolve_with(R"({"a":"@osc"})", "{}", R"({"widget_base":1,"nodes":{},"buses":{"osc":3}})"),
              R"(symbol "@osc" was declared but not allocated)");
    // Symbols the gui does not use need no allocation: with only a widget base supplied, the
    // declared node, bus and buffer raise no error.
    EXPECT_EQ(resolve_with(R"({})", "{}", R"({"widget_base":1})"),
              R"({"boot":[],"def_id":1,"params":{"gain":0.5,"label":"@osc"},"tree":{}})");
}

// The gui is empty, yet the parameter is still converted and reported: the string "12" comes out
// as the number 12, and "12a" fails the whole request. A bad default therefore shows up without
// waiting for a gui that uses it.
TEST(BundleResolve, DefaultsAreConvertedEvenWhenUnused) {
    EXPECT_EQ(
        resolve_with("{}", "{}", kAllocation, R"({"gui":"g","params":{"n":{"type":"int","default":"12"}}})"),
        R"({"boot":[],"def_id":100,"params":{"n":12},"tree":{}})");
    EXPECT_EQ(
        resolve_with("{}", "{}", kAllocation, R"({"gui":"g","params":{"n":{"type":"int","default":"12a"}}})"),
        R"(parameter "n" wants a int, got the string "12a")");
}

// A real id is widget_base + id - 1. With base -5, root id 2 gives -4 and child id 1 gives -5, so
// negative bases need no special case.
TEST(BundleResolve, WidgetIdsMoveIntoTheBlockAndWrap) {
    EXPECT_EQ(resolve_with(R"({"children":[{"id":1}]})", "{}", R"({"widget_base":-5})", R"({"gui":"g"})", 2),
              R"({"boot":[],"def_id":-4,"params":{},"tree":{"children":[{"id":-5}]}})");
    EXPECT_EQ(resolve_with(R"({})", "{}", R"({"widget_base":-5})", R"({"gui":"g"})", 1),
              R"({"boot":[],"def_id":-5,"params":{},"tree":{}})");
    // Here 2147483647 + 2 - 1 is one past the largest 32-bit int, and the expected result wraps
    // round to -2147483648 rather than being an error.
    EXPECT_EQ(
        resolve_with(R"({"children":[{"id":2}]})", "{}", R"({"widget_base":2147483647})", R"({"gui":"g"})"),
        R"({"boot":[],"def_id":2147483647,"params":{},"tree":{"children":[{"id":-2147483648}]}})");
    // The sum 1 + (-2147483648) - 1 ends in range, though subtracting the 1 from the id first
    // would pass the lower limit on the way. With wrapping arithmetic the order does not matter.
    EXPECT_EQ(
        resolve_with(R"({"children":[{"id":-2147483648}]})", "{}", R"({"widget_base":1})", R"({"gui":"g"})"),
        R"({"boot":[],"def_id":1,"params":{},"tree":{"children":[{"id":-2147483648}]}})");
}

TEST(BundleResolve, WidgetIdsBeyondThirtyTwoBitsAreRefusedNotFolded) {
    // 4294967298 has the low 32 bits of 2: taken as it stood, both widgets
    // would get the same real id.
    const char* folded[] = {
        R"({"children":[{"id":2},{"id":4294967298}]})",
        R"({"children":[{"id":4294967298}]})",
        R"({"children":[{"id":-4294967294}]})",
        R"({"children":[{"id":2147483648}]})",
    };
    // Matched to the inputs above by index, so the two arrays must stay in step. -4294967294 also
    // has the low 32 bits of 2, and 2147483648 is the first value past the upper limit.
    const char* texts[] = {
        "malformed GuiDef template: widget id 4294967298 is outside the signed 32-bit range",
        "malformed GuiDef template: widget id 4294967298 is outside the signed 32-bit range",
        "malformed GuiDef template: widget id -4294967294 is outside the signed 32-bit range",
        "malformed GuiDef template: widget id 2147483648 is outside the signed 32-bit range",
    };
    for (std::size_t i = 0; i < std::size(folded); ++i) {
        EXPECT_EQ(resolve_with(folded[i], "{}", kAllocation, R"({"gui":"g"})"), texts[i]) << folded[i];
        // The same gui goes through validation as well, so a template that resolution would refuse
        // cannot first pass validation.
        const std::string v =
            std::string(R"({"manifest":{"gui":"g"},"template":{"id":1,"gui":)") + folded[i] + "}}";
        EXPECT_EQ(validate_answer(v), texts[i]) << folded[i];
    }
    // Refused before the widget block is compared with the span.
    EXPECT_EQ(
        resolve_with(R"({"children":[{"id":4294967298}]})", "{}", kAllocation, R"({"gui":"g","widgets":4})"),
        texts[0]);
    // Directly, too.
    const Allocation alloc;
    // Empty tables are enough here, because the object holds no placeholder and its id is refused
    // before any number is worked out.
    const SymbolTable symbols;
    const std::map<std::string, json::Value> params;
    // Calling resolve_node directly skips the request reader and the checks made on a whole
    // template, so the refusal has to come from the function itself.
    auto node =
        resolve_node(canonical(*json::parse(R"({"id":4294967298})")), 0, Context{symbols, alloc, params});
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().fmt(), texts[0]);
}

// ---------------------------------------------------------------------------
// Damaged requests

TEST(BundleDamage, CutAndFlippedRequestsNeverCrashAndAnswerJson) {
    // The starting text is a valid request with boot entries, a child widget, all three sections
    // of the allocation, a string to convert and a definition list, so that damage can land in
    // many different branches.
    const std::string base =
        std::string(R"({"manifest":)") + kManifest + R"(,"template":{"id":1,"gui":)" +
        R"({"boot":[["$gain","@osc"]],"children":[{"id":2,"label":"$gain","c":[1,2.5,"@tab"]}]}},)" +
        R"("allocation":)" + kAllocation + R"(,"params":{"attributes":{"gain":"0.7"}},"defs":[{"a":"b"}]})";
    // The undamaged text must resolve first. If it did not, the loop would only be damaging
    // something already broken and would reach little beyond the reader.
    ASSERT_NE(resolve_answer(base).find("\"def_id\":100"), std::string::npos);
    // A fixed seed makes each run produce the same damaged texts, so a failure can be repeated.
    std::mt19937 rng(7);
    // JSON punctuation, the placeholder signs, digits and letters from the JSON keywords keep many
    // edits close to valid syntax. The last two bytes cannot start a UTF-8 character and so test
    // the handling of broken encoding.
    const std::string alphabet = "{}[]\",:@$01-.e \\nultraefs\x80\xff";
    int answered = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        std::string text = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The remainder needs a non-empty text. The base is not empty, and the check at the
            // end of each edit keeps that true for the next one.
            const std::size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0:
                    text[at] = alphabet[rng() % alphabet.size()];
                    break;
                case 1:
                    // Removes 1 to 8 bytes. Near the end, erase stops at the end of the string, so
                    // the count needs no check of its own.
                    text.erase(at, 1 + rng() % 8);
                    break;
                case 2:
                    text.insert(at, 1, alphabet[rng() % alphabet.size()]);
                    break;
                default:
                    // Cuts the text off at the chosen place, as an interrupted transfer would.
                    // Position 0 leaves nothing, which the next check repairs.
                    text.resize(at);
                    break;
            }
            // Without this, the next edit would take a remainder by zero. A lone "{" is still
            // damaged input, so the round stays useful.
            if (text.empty()) text = "{";
        }
        for (const std::string& answer : {resolve_answer(text), requirements_answer(text)}) {
            // An empty answer means that the damaged text did not read, which is a proper outcome
            // and leaves nothing to check.
            if (answer.empty()) continue;
            ++answered;
            // Only an answer that starts with "{" claims to be JSON and must parse again. Error
            // texts are prose and are merely counted.
            if (answer[0] == '{') {
                EXPECT_TRUE(json::parse(answer)) << text << " -> " << answer;
            }
        }
        // Validation answers with "ok" or an error text and never with JSON here, so it is run to
        // show that it survives the input and is then counted.
        const std::string v = validate_answer(text);
        if (!v.empty()) ++answered;
    }
    // Guards against an empty pass: if no damaged text ever got past the readers, the loop would
    // have checked nothing and still succeeded.
    EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace tarnweave::bundle
