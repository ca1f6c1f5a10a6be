// The pages under docs/ held against the server they describe: the command
// tables list exactly the server's commands, the UGen and operator tables
// match the registry, and the worked examples and the Python client run
// against a real server over UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/builtins.hpp"
#include "core/format.hpp"
#include "src/dsp/registry.hpp"
#include "src/osc/server/server.hpp"
#include "src/osc/translate/translator.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tarnweave;
using namespace tarnweave::oscserver;
using namespace tarnweave::oscserver::testing;
using osc::Value;

namespace {

// Reads the page byte for byte, so the searches for an exact "\n" or header line elsewhere in
// these tests see the text as stored. An unreadable page throws instead of returning an empty
// string, which keeps a test from comparing against nothing.
std::string read_doc(const std::string& name) {
    std::ifstream in(std::string(TW_DOCS_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read docs/" + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Blank lines are kept as empty strings, but a final newline adds no extra line, so "a\n" and "a"
// both give one entry. Empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Only spaces are removed, not tabs. For "  a b " the first kept index is 2 and the last is 4, so
// three characters, "a b", remain; a cell of nothing but spaces becomes empty.
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

// The cells of a table row "| a | b |".
std::vector<std::string> cells(std::string_view row) {
    std::vector<std::string> out;
    // A line not closed by a bar on both sides, or with anything after its last bar, yields no
    // cells at all. Callers notice this through their cell counts.
    if (row.size() < 2 || row.front() != '|' || row.back() != '|') return out;
    // Without the outer bars, n cells are parted by n - 1 bars: "| a | b |" becomes " a | b ".
    row = row.substr(1, row.size() - 2);
    // The last cell is the one with no bar after it, so the return sits inside the loop. Every bar
    // separates, even one within a code span, and an empty cell is kept as an empty string so that
    // later columns do not shift.
    for (std::size_t start = 0;;) {
        const std::size_t bar = row.find('|', start);
        out.push_back(trim(row.substr(start, bar == std::string_view::npos ? row.npos : bar - start)));
        if (bar == std::string_view::npos) return out;
        start = bar + 1;
    }
}

// The rows of every table whose header row is exactly `header`, in page order.
std::vector<std::vector<std::string>> table_rows(const std::string& doc, std::string_view header) {
    std::vector<std::vector<std::string>> rows;
    const std::vector<std::string> lines = lines_of(doc);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != header) continue;
        // Adding 2 steps over the header and the dashes row beneath it. The inner loop stops on
        // the first line that does not start with a bar, and the outer increment then passes it;
        // that line cannot be a header, since headers start with a bar.
        for (i += 2; i < lines.size() && lines[i].starts_with("|"); ++i) rows.push_back(cells(lines[i]));
    }
    return rows;
}

// The text of a cell that is one code span, `like this`.
std::optional<std::string> code_span(const std::string& cell) {
    // Three characters is the least that leaves something between the backticks, so an empty span
    // is refused.
    if (cell.size() < 3 || cell.front() != '`' || cell.back() != '`') return std::nullopt;
    const std::string inner = cell.substr(1, cell.size() - 2);
    // A cell such as "`a` or `b`" also starts and ends with a backtick; the inner ones show that
    // it holds more than one span.
    if (inner.find('`') != std::string::npos) return std::nullopt;
    return inner;
}

// The body of the one fenced block opened by "```" + `info`.
std::string fenced_block(const std::string& doc, std::string_view info) {
    // The newline is part of the search, so an info string that merely begins with `info` does not
    // match.
    const std::string open = "```" + std::string(info) + "\n";
    const std::size_t at = doc.find(open);
    if (at == std::string::npos) throw std::runtime_error("no block " + std::string(info));
    if (doc.find(open, at + 1) != std::string::npos)
        throw std::runtime_error("two blocks " + std::string(info));
    const std::size_t body = at + open.size();
    // The search starts at the newline ending the opening line, so an empty block is found as
    // well. Adding 1 to `end` keeps the body's last newline: with the body at 20 and the text
    // "ab\n", `end` is 22 and three characters are taken.
    const std::size_t end = doc.find("\n```", body - 1);
    return doc.substr(body, end + 1 - body);
}

std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// ---- the command tables --------------------------------------------------------

TEST(DocsTest, CommandTablesListExactlyTheServersCommands) {
    // If the page's header row is reworded, no rows are found and the test fails below with every
    // served command listed as missing.
    const auto rows = table_rows(read_doc("osc-commands.md"), "| Address | Arguments | Replies | Failures |");
    std::set<std::string> documented;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u) << "a command row needs four cells: " << (row.empty() ? "" : row[0]);
        const auto address = code_span(row[0]);
        ASSERT_TRUE(address && address->starts_with("/")) << "first cell is not one `/address`: " << row[0];
        EXPECT_TRUE(documented.insert(*address).second) << *address << " is documented twice";
        EXPECT_FALSE(row[1].empty() || row[2].empty() || row[3].empty()) << *address << " has an empty cell";
    }
    // Quitting is added by hand to what the accessor lists; in a set it does no harm if the
    // accessor names it too.
    std::set<std::string> served{"/server_quit"};
    for (std::string_view a : command_addresses()) served.emplace(a);

    std::set<std::string> undocumented, unknown;
    // set_difference needs both ranges sorted in the same order, which std::set provides. It runs
    // once in each direction so that a missing command and an invented one get their own messages.
    std::set_difference(served.begin(), served.end(), documented.begin(), documented.end(),
                        std::inserter(undocumented, undocumented.end()));
    std::set_difference(documented.begin(), documented.end(), served.begin(), served.end(),
                        std::inserter(unknown, unknown.end()));
    EXPECT_TRUE(undocumented.empty())
        << "commands missing from docs/osc-commands.md: " << joined(undocumented);
    EXPECT_TRUE(unknown.empty()) << "documented commands the server does not have: " << joined(unknown);
}

// The accessor lists what the dispatcher serves: no listed address is
// answered "unknown command", while a made-up one is. Sent without
// arguments, each command either answers, fails on its arguments or does
// nothing harmful.
TEST(DocsTest, EveryListedAddressReachesAHandler) {
    ServerHarness h;
    for (std::string_view a : command_addresses()) {
        osc::Message m;
        m.address = std::string(a);
        h.client.send(m);
    }
    // The made-up address proves that the refusal is recognised. If its wording changed, `unknown`
    // would stay empty and the comparison below would fail instead of passing unnoticed.
    h.client.send(msg("/not_a_command"));
    std::set<std::string> unknown;
    for (const osc::Message& r : h.client.sync(4242, 10000ms))
        if (r.address == "/fail" && r.args.size() == 2 && r.args[1] == Value(std::string("unknown command")))
            if (const auto* a = std::get_if<std::string>(&r.args[0])) unknown.insert(*a);
    EXPECT_EQ(unknown, std::set<std::string>{"/not_a_command"});
}

// The addresses the page says a timed bundle can carry are exactly those the
// translator takes; every other command is refused there by name.
TEST(DocsTest, SchedulableAddressesAreTheTranslatorsOwn) {
    const std::string page = read_doc("osc-commands.md");
    const std::string from = "scheduled that way (or with `/sched_at`):";
    const std::size_t start = page.find(from);
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = page.find(". Any other message", start);
    ASSERT_NE(end, std::string::npos);
    std::set<std::string> listed;
    const std::string list = page.substr(start + from.size(), end - start - from.size());
    // Takes the text between each pair of backticks. In "`/a`, `/b`" the first pair is at 0 and 3,
    // giving "/a", and the search resumes at 4; resuming at the closing backtick would take the ",
    // " between the names as an address.
    for (std::size_t at = list.find('`'); at != std::string::npos; at = list.find('`', at)) {
        const std::size_t close = list.find('`', at + 1);
        listed.insert(list.substr(at + 1, close - at - 1));
        at = close + 1;
    }

    auto t = translate::CmdTranslator::with_limits(128, 1024, translate::TranslatorLimits{}, 48000.0f);
    std::set<std::string> served{"/server_quit"};
    for (std::string_view a : command_addresses()) served.emplace(a);
    std::set<std::string> schedulable;
    for (const std::string& address : served) {
        osc::Message m;
        m.address = address;
        engine::CmdList cmds;
        const Status st = t.translate(m, cmds);
        // The messages carry no arguments, so a schedulable command may still fail on those. Only
        // the exact refusal text, with the address in it, counts as not schedulable; success or
        // another error means the translator knows the command.
        if (st.ok() || st.error() != address + " cannot be scheduled in a timed bundle")
            schedulable.insert(address);
    }
    EXPECT_EQ(listed, schedulable);
}

// ---- UGen kinds and operators ------------------------------------------------------

std::string inputs_text(const dsp::UGenDescriptor& d) {
    // Builds the cell as the page must spell it, such as "a = 0, b = 1, …" for two named inputs
    // followed by a variable number. A variadic kind without named inputs shows "…" alone, and "—"
    // stands only for a kind with neither.
    std::string out;
    for (const dsp::InputDescriptor& in : d.inputs)
        out += (out.empty() ? "" : ", ") + std::string(in.name) + " = " + fmt::shortest(in.default_value);
    if (d.arity.variadic) out += out.empty() ? "…" : ", …";
    return out.empty() ? "—" : out;
}

// The order of the rates comes from this loop, so the page has to list them as ir, kr, ar, dr
// whatever order a kind declares them in.
std::string rates_text(const dsp::UGenDescriptor& d) {
    std::string out;
    for (dsp::UGenRate r : {dsp::UGenRate::Ir, dsp::UGenRate::Kr, dsp::UGenRate::Ar, dsp::UGenRate::Dr})
        if (dsp::allows(d.rates, r)) out += (out.empty() ? "" : ", ") + std::string(dsp::rate_name(r));
    return out;
}

TEST(DocsTest, UgenTablesMatchTheRegistry) {
    const auto rows = table_rows(read_doc("ugens.md"), "| Kind | Inputs | Rates | Default rate | Notes |");
    std::vector<std::vector<std::string>> expected;
    // Rows are compared by position, so the page must follow the registry's order of families and
    // of kinds within each family, even where its tables are split.
    for (const dsp::registry::Family& family : dsp::registry::families())
        for (const dsp::UGenDescriptor& d : family.ugens)
            expected.push_back({"`" + std::string(d.name) + "`", inputs_text(d), rates_text(d),
                                std::string(dsp::rate_name(d.default_rate))});
    // Stops here on a mismatch, because the loop below indexes `expected` by the page's row
    // number.
    ASSERT_EQ(rows.size(), expected.size())
        << "docs/ugens.md lists another number of kinds than the registry";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 5u) << rows[i][0];
        // The fifth cell, the notes, is free text and is left out of the comparison.
        EXPECT_EQ(std::vector<std::string>(rows[i].begin(), rows[i].begin() + 4), expected[i]);
    }
}

TEST(DocsTest, OperatorTablesMatchTheOperatorNames) {
    std::vector<std::string> documented;
    // Tables sharing this header are joined in page order, and the vectors are compared whole. The
    // page must therefore give the binary operators first, then the unary ones, each in index
    // order and without repeats.
    for (const auto& row : table_rows(read_doc("ugens.md"), "| Operator | Result |")) {
        const auto name = code_span(row.at(0));
        ASSERT_TRUE(name) << row.at(0);
        documented.push_back(*name);
    }
    std::vector<std::string> expected;
    for (std::uint32_t i = 0; i < builtins::BinaryOp::count; ++i)
        expected.emplace_back(builtins::BinaryOp::name_of(i));
    for (std::uint32_t i = 0; i < builtins::UnaryOp::count; ++i)
        expected.emplace_back(builtins::UnaryOp::name_of(i));
    EXPECT_EQ(documented, expected);
}

// ---- the worked examples --------------------------------------------------------------

std::string saw_pad_json() {
    return fenced_block(read_doc("synthdef-format.md"), "json synthdef-example");
}

// Sends a definition and expects its "/done".
void define(const UdpClient& c, const char* family, const std::string& json) {
    // A failed ASSERT returns only from this helper, so the calling test goes on and may report
    // further failures caused by the missing definition.
    const auto reply = c.call(msg("/def_send", family, json));
    ASSERT_TRUE(reply.has_value()) << "no answer to /def_send " << family;
    EXPECT_EQ(reply->address, "/done") << debug_args(reply->args);
    EXPECT_EQ(reply->args, (Values{S("/def_send"), S(family)}));
}

// True once "/node_query" says the server no longer knows `id` (within `wait`).
bool gone_within(const UdpClient& c, std::int32_t id, std::chrono::milliseconds wait) {
    // Returns as soon as the node is gone, but a false result takes at least the whole `wait`.
    // Callers expecting false therefore pass a short one.
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        c.send(msg("/node_query", id));
        for (const osc::Message& m : c.sync())
            if (m.address == "/node_query.reply" && m.args == Values{I(id), I(-1), I(-1), I(-1), I(-1)})
                return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A synth's controls by name, in their order, from its "/node_query.reply".
using Controls = std::vector<std::pair<std::string, float>>;
// Argument 6 holds the number of controls, followed by name and value pairs: control 0 is at 7 and
// 8, control 1 at 9 and 10. The reply for an unknown node has only five arguments, so it gives an
// empty list.
Controls controls_of(const UdpClient& c, std::int32_t id) {
    c.send(msg("/node_query", id));
    Controls out;
    for (const osc::Message& m : c.sync()) {
        if (m.address != "/node_query.reply" || m.args.size() < 7) continue;
        const auto* n = std::get_if<std::int32_t>(&m.args[6]);
        // A count of the wrong type ends the loop at once, and the size check keeps a count larger
        // than the reply from reading past its end.
        for (std::int32_t k = 0; n && k < *n && 8 + 2 * k < static_cast<std::int32_t>(m.args.size()); ++k) {
            const auto* name = std::get_if<std::string>(&m.args[7 + 2 * k]);
            const auto* value = std::get_if<float>(&m.args[8 + 2 * k]);
            if (name && value) out.emplace_back(*name, *value);
        }
    }
    return out;
}

TEST(DocsTest, SynthDefinitionExamplePlaysAndReleases) {
    ServerHarness h;
    const UdpClient& c = h.client;
    define(c, "synth", saw_pad_json());

    // The rows of the page's "Playing it" table.
    c.send(msg("/synth_new", "saw_pad", 2000, 0, 0, "freq", 110.0f, "cutoff", 900.0f));
    c.send(msg("/node_set", 2000, "freq", 165.0f));
    const auto got = c.call(msg("/synth_get", 2000, "freq", "cutoff"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->address, "/node_set");
    // The reply names controls by index: freq is 0 and cutoff is 2, matching their places in the
    // full list below. The 165 shows that the later "/node_set" replaced the 110 given at
    // creation.
    EXPECT_EQ(got->args, (Values{I(2000), I(0), F(165.0f), I(2), F(900.0f)}));
    // Controls not named in "/synth_new" hold the defaults from the page's definition, so changing
    // a default there means changing it here.
    EXPECT_EQ(controls_of(c, 2000), (Controls{{"freq", 165.0f},
                                              {"amp", 0.2f},
                                              {"cutoff", 900.0f},
                                              {"gate", 1.0f},
                                              {"pan", 0.0f},
                                              {"out", 0.0f},
                                              {"done", 2.0f}}));

    // The synth holds while its gate is open and frees itself after the
    // 0.8 s release.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(gone_within(c, 2000, 100ms)) << "the synth ended with its gate open";
    c.send(msg("/node_set", 2000, "gate", 0));
    EXPECT_TRUE(gone_within(c, 2000, 10s)) << "the released synth did not free itself";
}

TEST(DocsTest, GraphDefinitionExampleMakesAnInstanceAndVoices) {
    HarnessOptions options;
    options.audio_buses = 128;  // the server's default: private buses from 96 up
    ServerHarness h(options);
    const UdpClient& c = h.client;
    const std::string page = read_doc("graphdef-format.md");
    define(c, "synth", saw_pad_json());
    define(c, "synth", fenced_block(page, "json graphdef-member"));
    define(c, "graph", fenced_block(page, "json graphdef-example"));

    c.send(msg("/graph_new", "echo_pad", 3000, 0, 0, "time", 0.5f));
    c.send(msg("/graph_newVoice", 3000, 3100, "freq", 220.0f, "bright", 0.5f));
    // Instance 3000: voice group 3100 first, then the shared echo.
    c.send(msg("/group_queryTree", 3000, 1));
    std::optional<osc::Message> tree;
    for (osc::Message& m : c.sync())
        if (m.address == "/group_queryTree.reply") tree = std::move(m);
    ASSERT_TRUE(tree.has_value());
    const Values& a = tree->args;
    ASSERT_GE(a.size(), 12u) << debug_args(a);
    // The values from index 1 on describe the nodes: group 3000 with two children, then at index 4
    // group 3100 with one child, then at index 7 that child synth. Entries 3 and 6 are not
    // checked.
    EXPECT_EQ((Values{a[0], a[1], a[2]}), (Values{I(1), I(3000), I(2)})) << debug_args(a);
    EXPECT_EQ((Values{a[4], a[5]}), (Values{I(3100), I(1)})) << debug_args(a);

    // The test chose the ids 3000 and 3100 but not those of the synths inside, so these are read
    // from the tree.
    const std::int32_t voice_synth = std::get<std::int32_t>(a.at(7));
    EXPECT_EQ(a.at(9), S("saw_pad"));
    const auto voice = controls_of(c, voice_synth);
    ASSERT_EQ(voice.size(), 7u);
    EXPECT_EQ(voice[0], (Controls::value_type{"freq", 220.0f}));
    EXPECT_EQ(voice[2], (Controls::value_type{"cutoff", 2200.0f}));  // 0.5 × 4000 + 200
    EXPECT_EQ(voice[5], (Controls::value_type{"out", 96.0f}));       // the bus "dry"
    EXPECT_EQ(voice[6], (Controls::value_type{"done", 14.0f}));

    // The echo is the instance's last child; find it by its definition.
    std::optional<std::int32_t> echo;
    // A synth appears as its id, then -1, then its definition's name. Searching for that pattern
    // avoids a fixed index, and the voice's synth is passed over because its name differs.
    for (std::size_t i = 0; i + 2 < a.size(); ++i)
        if (a[i + 1] == I(-1) && a[i + 2] == S("echo")) echo = std::get<std::int32_t>(a[i]);
    ASSERT_TRUE(echo.has_value()) << debug_args(a);
    // Its "in" is 96, the same bus as the voice's "out", which shows that the two are wired
    // together; "time" is the 0.5 given to "/graph_new".
    EXPECT_EQ(controls_of(c, *echo),
              (Controls{{"in", 96.0f}, {"out", 0.0f}, {"time", 0.5f}, {"decay", 3.0f}, {"mix", 0.35f}}));

    // Releasing the voice's gate port ends the voice group through the
    // member's done action 14; the instance stays.
    c.send(msg("/node_set", 3100, "gate", 0));
    EXPECT_TRUE(gone_within(c, 3100, 10s)) << "the released voice group stayed";
    // Checked only after the voice group has gone, so an instance freed along with it would be
    // noticed.
    EXPECT_FALSE(gone_within(c, 3000, 100ms));
}

// ---- the Python client ------------------------------------------------------------------

TEST(DocsTest, PythonClientRunsAgainstTheServer) {
    const std::string page = read_doc("clients.md");
    std::string script = fenced_block(page, "python client-example");
    // Must match the page's line exactly, since it is swapped for one with the port of this test's
    // own server.
    const std::string line = "SERVER = (\"127.0.0.1\", 57110)";
    const std::size_t at = script.find(line);
    ASSERT_NE(at, std::string::npos) << "the client no longer names the server as expected";

    ServerHarness h;
    script.replace(at, line.size(), "SERVER = (\"127.0.0.1\", " + std::to_string(h.addr().port) + ")");
    tw_test::TempDir dir;
    tw_test::write_text(dir.path() / "client.py", script);
    // The script's exit status must be 0, so an uncaught Python exception fails the test here,
    // with its stderr in the message.
    ASSERT_EQ(tw_test::run_to_end({TW_PYTHON3, dir.file("client.py")}, dir), 0) << tw_test::run_stderr(dir);

    // What the page says it prints; the first line holds the server's sizes,
    // which differ between the real program and this server.
    const tw_test::Bytes out_bytes = tw_test::file_bytes(dir.file("stdout.txt"));
    const std::vector<std::string> printed = lines_of(std::string(out_bytes.begin(), out_bytes.end()));
    const std::vector<std::string> promised = lines_of(fenced_block(page, "text client-example-output"));
    // Equal line counts are required first, because the loop below uses one index for both lists.
    ASSERT_EQ(printed.size(), promised.size());
    const std::string head = "[('/server_query.reply', [";
    EXPECT_TRUE(printed[0].starts_with(head) && promised[0].starts_with(head)) << printed[0];
    for (std::size_t i = 1; i < printed.size(); ++i) EXPECT_EQ(printed[i], promised[i]);
}

}  // namespace
