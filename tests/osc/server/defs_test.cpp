// Definition commands and the reload at start, black-box over UDP: every
// reply and "/fail" text, what lands in (and leaves) a temporary data
// directory, and what comes back when a new server object starts on it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/osc/server/server.hpp"
#include "src/osc/translate/translator.hpp"
#include "src/store/defstore.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/osc/server/logging_env.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tarnweave;
using namespace tarnweave::oscserver;
using namespace tarnweave::oscserver::testing;
namespace fs = std::filesystem;
using osc::Value;
using tw_test::TempDir;

namespace {

// ---- definitions ------------------------------------------------------------

// Odd spacing on purpose: the store must keep the bytes as sent.
constexpr const char* kSine = R"({"name":  "sine", "controls": [{"name": "freq", "default": 440}],
  "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]},
            {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 0}]}]})";

std::string def_json(std::string_view name, float freq = 220.0f) {
    return std::string(R"({"name": ")") + std::string(name) +
           R"(", "controls": [{"name": "freq", "default": )" + std::to_string(freq) +
           R"(}], "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}]})";
}

// The "/def_query.reply" payload of a definition made by `def_json` or kSine.
std::vector<Value> synth_info(std::string name, float freq) {
    return {Value(std::move(name)),
            Value(std::string("synth")),
            Value(std::int32_t{1}),
            Value(std::string("freq")),
            Value(freq),
            Value(std::string("kr"))};
}
std::vector<Value> unknown_info(std::string name) {
    return {Value(std::move(name)), Value(std::string()), Value(std::int32_t{0})};
}

osc::Blob blob_of(std::string_view s) {
    return osc::Blob{std::vector<std::uint8_t>(s.begin(), s.end())};
}

// ---- files --------------------------------------------------------------------

void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << p;
}

// The names of the entries of `dir`.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- messages -------------------------------------------------------------------

std::string show(const std::optional<osc::Message>& m) {
    if (!m) return "(nothing)";
    return m->address + " " + debug_args(m->args);
}

std::string show(const std::vector<osc::Message>& ms) {
    std::string out = "[";
    for (const osc::Message& m : ms) out += (out.size() > 1 ? "; " : "") + show(m);
    return out + "]";
}

// The longest a test waits for the server's answer. A reply is waited for by
// the "/server_sync" sent behind its request (the sync is answered after
// everything the request does), never by a guess at how long the request
// takes: the bound only ends the wait on a server that does not answer, far
// above what a sanitizer build beside busy loops on a slow machine needs.
constexpr std::chrono::milliseconds kReplyWait{120000};

// Everything the server sends `c` after `m`, up to the answer of a
// "/server_sync" sent behind it.
std::vector<osc::Message> replies_to(const UdpClient& c, const osc::Message& m) {
    c.send(m);
    return c.sync(4242, kReplyWait);
}

// The one reply to `m`; a failure names what came instead when there was
// not exactly one.
std::optional<osc::Message> only_reply(const UdpClient& c, const osc::Message& m) {
    const std::vector<osc::Message> got = replies_to(c, m);
    if (got.size() == 1) return got.front();
    ADD_FAILURE() << m.address << " answered " << show(got) << ", wanted one reply";
    return std::nullopt;
}

osc::Message expected(std::string address, std::vector<Value> args) {
    osc::Message m;
    m.address = std::move(address);
    m.args = std::move(args);
    return m;
}
osc::Message fail_msg(std::string address, std::string text) {
    return expected("/fail", {Value(std::move(address)), Value(std::move(text))});
}
osc::Message done_msg(std::vector<Value> args) {
    return expected("/done", std::move(args));
}
Value s(std::string v) {
    return Value(std::move(v));
}
// The text of a "/fail" reply; empty, with a test failure, for anything else.
std::string fail_text(const osc::Message& m) {
    if (m.address != "/fail" || m.args.size() != 2 || !std::holds_alternative<std::string>(m.args[1])) {
        ADD_FAILURE() << "not a /fail: " << show(m);
        return {};
    }
    return std::get<std::string>(m.args[1]);
}

// The translator's own text for a definition (the server passes it on unchanged).
std::string translator_text(std::string_view json) {
    auto t = translate::CmdTranslator::with_limits(16, 64, {256, 16, 64, 32}, 48000.0f);
    std::vector<Value> arg{Value(std::string(json))};
    auto r = t.d_recv(arg);
    return r.ok() ? std::string("(accepted)") : r.error();
}

// ---- a directory that refuses its flush ------------------------------------------------

// While set, every fsync of a directory fails with EIO (the store's own
// calls, on the server's thread, come here before the C library's).
std::atomic<int> g_fail_dir_fsync{0};
std::atomic<int> g_dir_fsyncs_refused{0};

struct FailingDirectoryFlush {
    FailingDirectoryFlush() {
        g_dir_fsyncs_refused = 0;
        g_fail_dir_fsync = EIO;
    }
    ~FailingDirectoryFlush() { g_fail_dir_fsync = 0; }
    FailingDirectoryFlush(const FailingDirectoryFlush&) = delete;
    FailingDirectoryFlush& operator=(const FailingDirectoryFlush&) = delete;
    int refused() const { return g_dir_fsyncs_refused.load(); }
};

}  // namespace

extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (const int e = g_fail_dir_fsync.load(); e != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ++g_dir_fsyncs_refused;
        errno = e;
        return -1;
    }
    return real(fd);
}

namespace {

// ---- a server on a data directory ---------------------------------------------------

// Starts a server whose store lives in `dir` (attached before the loop runs,
// as start-up does); `run` again on the same directory is a restart.
class DefsTest : public ::testing::Test {
  protected:
    void start() {
        HarnessOptions opts;
        opts.configure = [this](OscServer& server) {
            auto store = server::DefStore::open(data_.path());
            ASSERT_TRUE(store.ok()) << store.error();
            server.attach_store(std::move(store).value());
            auto tcp = server.listen_tcp("127.0.0.1", 0);
            ASSERT_TRUE(tcp.ok()) << tcp.error();
            tcp_port_ = tcp->port;
        };
        h_ = std::make_unique<ServerHarness>(std::move(opts));
    }
    void restart() {
        h_.reset();
        start();
    }
    void SetUp() override { start(); }

    UdpClient& client() { return h_->client; }
    // Sends `m` and expects exactly `want` in answer, and nothing else
    // before a "/server_sync" behind it.
    void expect_reply(const osc::Message& m, const osc::Message& want) {
        const std::vector<osc::Message> got = replies_to(client(), m);
        ASSERT_EQ(got.size(), 1u) << m.address << " answered " << show(got) << ", wanted " << show(want);
        EXPECT_EQ(got.front(), want) << "got " << show(got.front()) << "\nwanted " << show(want);
    }
    // Sends `m` and expects no answer before a "/server_sync".
    void expect_silence(const osc::Message& m) {
        for (const auto& b : replies_to(client(), m)) ADD_FAILURE() << m.address << " answered " << show(b);
    }
    // The "/def_query.reply" payloads for `names` (all definitions when empty),
    // checked to end with "/done" "/def_query".
    std::vector<std::vector<Value>> query(std::vector<std::string> names) {
        osc::Message m;
        m.address = "/def_query";
        for (auto& n : names) m.args.emplace_back(std::move(n));
        const std::vector<osc::Message> got = replies_to(client(), m);
        std::vector<std::vector<Value>> out;
        for (const osc::Message& r : got)
            if (r.address == "/def_query.reply") out.push_back(r.args);
        EXPECT_EQ(out.size() + 1, got.size()) << show(got);
        if (!got.empty()) {
            EXPECT_EQ(got.back(), done_msg({s("/def_query")})) << show(got);
        }
        return out;
    }
    // Each of `names` (made by `def_json`) is known when `loaded` says so,
    // else unknown; asked a few at a time, since a burst of thousands of
    // datagrams would overflow the client's socket.
    template <class Pred>
    void expect_loaded(const std::vector<std::string>& names, Pred loaded) {
        for (std::size_t first = 0; first < names.size(); first += 64) {
            const std::vector<std::string> some(
                names.begin() + static_cast<std::ptrdiff_t>(first),
                names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), first + 64)));
            const auto info = query(some);
            ASSERT_EQ(info.size(), some.size());
            for (std::size_t i = 0; i < some.size(); ++i)
                EXPECT_EQ(info[i], loaded(some[i]) ? synth_info(some[i], 220.0f) : unknown_info(some[i]));
        }
    }
    // How many of `names` are known definitions.
    std::size_t known_count(const std::vector<std::string>& names) {
        std::size_t known = 0;
        for (std::size_t first = 0; first < names.size(); first += 64) {
            const std::vector<std::string> some(
                names.begin() + static_cast<std::ptrdiff_t>(first),
                names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), first + 64)));
            for (const auto& info : query(some)) known += info.size() > 1 && info[1] != s("") ? 1 : 0;
        }
        return known;
    }
    void send_synth(std::string_view json) {
        expect_reply(msg("/def_send", "synth", std::string(json)), done_msg({s("/def_send"), s("synth")}));
    }

    fs::path stored_dir() const { return data_.path() / "defs" / "synthdefs"; }
    fs::path synth_file(std::string_view name) const {
        return server::defstore::def_path(data_.path() / "defs" / "synthdefs", name);
    }
    fs::path graph_file(std::string_view name) const {
        return server::defstore::def_path(data_.path() / "defs" / "graphdefs", name);
    }
    fs::path faust_dir() const { return data_.path() / "defs" / "faustdefs"; }

    TempDir data_;
    std::uint16_t tcp_port_ = 0;
    std::unique_ptr<ServerHarness> h_;
};

// ---- "/def_send" ------------------------------------------------------------------

TEST_F(DefsTest, SynthDefinitionIsInstalledStoredAsSentAndComesBackAfterRestart) {
    send_synth(kSine);
    EXPECT_EQ(read_file(synth_file("sine")), std::string(kSine));
    // A blob carries the same bytes; the file holds them unchanged.
    const std::string low = def_json("low", 55.0f);
    expect_reply(msg("/def_send", "synth", blob_of(low)), done_msg({s("/def_send"), s("synth")}));
    EXPECT_EQ(read_file(synth_file("low")), low);
    EXPECT_EQ(query({"sine", "low"}),
              (std::vector<std::vector<Value>>{synth_info("sine", 440.0f), synth_info("low", 55.0f)}));

    restart();
    EXPECT_EQ(query({"sine", "low"}),
              (std::vector<std::vector<Value>>{synth_info("sine", 440.0f), synth_info("low", 55.0f)}));
    // Usable, not only listed: a synth starts from the reloaded definition.
    client().send(msg("/synth_new", "sine", std::int32_t{1000}, std::int32_t{0}, std::int32_t{0}));
    auto node = only_reply(client(), msg("/node_query", std::int32_t{1000}));
    ASSERT_TRUE(node.has_value());
    ASSERT_EQ(node->address, "/node_query.reply") << show(node);
    ASSERT_GE(node->args.size(), 9u) << show(node);
    const std::vector<Value> head(node->args.begin(), node->args.begin() + 9);
    EXPECT_EQ(head,
              (std::vector<Value>{Value(std::int32_t{1000}), Value(std::int32_t{0}), Value(std::int32_t{-1}),
                                  Value(std::int32_t{-1}), Value(std::int32_t{0}), s("sine"),
                                  Value(std::int32_t{1}), s("freq"), Value(440.0f)}))
        << show(node);
}

TEST_F(DefsTest, TemporaryNamesAreInstalledButNotStored) {
    struct Case {
        std::string name;
        bool stored;
    };
    const Case cases[] = {
        {"tmp_", false}, {"tmp_pad", false}, {"tmp", true}, {"TMP_x", true}, {"tmpx", true}, {"xtmp_", true},
    };
    for (const Case& c : cases) {
        send_synth(def_json(c.name));
        EXPECT_EQ(fs::exists(synth_file(c.name)), c.stored) << c.name;
        EXPECT_EQ(query({c.name}), (std::vector<std::vector<Value>>{synth_info(c.name, 220.0f)})) << c.name;
    }
    restart();
    for (const Case& c : cases) {
        EXPECT_EQ(query({c.name}).at(0), c.stored ? synth_info(c.name, 220.0f) : unknown_info(c.name))
            << c.name;
    }
}

TEST_F(DefsTest, DefSendFailures) {
    const std::string bad_json = "{\"name\": ";
    const std::string bad_ugen = R"({"name": "broken", "ugens": [{"kind": "NoSuchUGen", "inputs": []}]})";
    struct Case {
        osc::Message m;
        std::string text;
    };
    const Case cases[] = {
        {msg("/def_send"), "expected a string as argument 1, message ended"},
        {msg("/def_send", std::int32_t{1}), "expected a string as argument 1, got an integer"},
        {msg("/def_send", blob_of("synth")), "expected a string as argument 1, got a blob"},
        {msg("/def_send", "Synth", kSine), "unknown def family 'Synth'"},
        {msg("/def_send", "synths", kSine), "unknown def family 'synths'"},
        {msg("/def_send", "", kSine), "unknown def family ''"},
        {msg("/def_send", "synth"), "expected a JSON blob or string"},
        {msg("/def_send", "synth", std::int32_t{3}), "expected a JSON blob or string"},
        {msg("/def_send", "synth", bad_json), translator_text(bad_json)},
        {msg("/def_send", "synth", bad_ugen), translator_text(bad_ugen)},
        {msg("/def_send", "faust"), "expected: name, JSON or Faust source"},
        {msg("/def_send", "faust", "f"), "expected: name, JSON or Faust source"},
        {msg("/def_send", "faust", std::int32_t{1}, "process = _;"), "expected: name, JSON or Faust source"},
        {msg("/def_send", "faust", "", "process = _;"), "empty def name"},
        {msg("/def_send", "faust", "", blob_of("\xff")), "def blob is not UTF-8"},
        {msg("/def_send", "graph"), "expected a JSON blob or string"},
        {msg("/def_send", "graph", std::int32_t{3}), "expected a JSON blob or string"},
        {msg("/def_send", "graph", "{}"), "invalid JSON: missing field `name` at line 1 column 2"},
    };
    ASSERT_TRUE(translator_text(bad_json).starts_with("invalid JSON: "));
    ASSERT_NE(translator_text(bad_ugen), "(accepted)");
    for (const Case& c : cases) expect_reply(c.m, fail_msg("/def_send", c.text));
    // Nothing was installed or stored by any of them.
    EXPECT_FALSE(fs::exists(synth_file("broken")));
    EXPECT_EQ(query({"broken", "f"}),
              (std::vector<std::vector<Value>>{unknown_info("broken"), unknown_info("f")}));
    EXPECT_TRUE(fs::is_empty(data_.path() / "defs" / "synthdefs"));
}

TEST_F(DefsTest, SynthClaimsItsNameFromTheOtherFamiliesFiles) {
    // What a graph definition and a Faust definition of that name left behind.
    write_file(graph_file("pad"), "{\"graph\": true}");
    write_file(faust_dir() / "pad.json", "{}");
    write_file(faust_dir() / "pad.0123456789abcdef.bc", "bc");
    // Another name's files are not touched.
    write_file(graph_file("pad2"), "{}");
    write_file(faust_dir() / "pad2.json", "{}");
    write_file(faust_dir() / "pad.x.json", "{}");

    send_synth(def_json("pad"));
    EXPECT_TRUE(fs::exists(synth_file("pad")));
    EXPECT_FALSE(fs::exists(graph_file("pad")));
    EXPECT_FALSE(fs::exists(faust_dir() / "pad.json"));
    EXPECT_FALSE(fs::exists(faust_dir() / "pad.0123456789abcdef.bc"));
    EXPECT_TRUE(fs::exists(graph_file("pad2")));
    EXPECT_TRUE(fs::exists(faust_dir() / "pad2.json"));
    EXPECT_TRUE(fs::exists(faust_dir() / "pad.x.json"));

    // A definition of another family that is refused claims nothing: the
    // synth definition and its file stay.
    expect_reply(msg("/def_send", "faust", "pad"),
                 fail_msg("/def_send", "expected: name, JSON or Faust source"));
    expect_reply(msg("/def_send", "graph", R"({"name": "pad"})"),
                 fail_msg("/def_send", "invalid JSON: missing field `members` at line 1 column 15"));
    EXPECT_TRUE(fs::exists(synth_file("pad")));
    EXPECT_EQ(query({"pad"}).at(0), synth_info("pad", 220.0f));
}

TEST_F(DefsTest, OnlyAFaustDefinitionThatCompilesClaimsItsName) {
    // A synth definition and a graph definition, each under a name a Faust
    // definition then asks for.
    const std::string graph_text = R"({"name": "gv", "members": [{"def": "victim"}]})";
    send_synth(def_json("victim"));
    expect_reply(msg("/def_send", "graph", graph_text), done_msg({s("/def_send"), s("graph")}));
    const struct {
        std::string name;
        fs::path file;
        std::string bytes;
    } held[] = {{"victim", synth_file("victim"), def_json("victim")}, {"gv", graph_file("gv"), graph_text}};
    const auto before = query({"victim", "gv"});
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before[0], synth_info("victim", 220.0f));
    ASSERT_EQ(before[1].at(1), s("graph"));

    // A Faust compile runs in a helper process: a loaded machine with a
    // sanitizer build may take seconds, so the wait is wide.
    constexpr std::chrono::milliseconds kCompileWait{60000};
    auto compile = [&](const std::string& name, const std::string& code) {
        client().send(msg("/def_send", "faust", name, code));
        auto got = client().sync(4242, kCompileWait);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? osc::Message{} : got[0];
    };

    // A compile that fails leaves the other family's definition in the table
    // and on disk.
    for (const auto& h : held) {
        osc::Message failed = compile(h.name, "process = this is not faust;");
        EXPECT_EQ(failed.address, "/fail") << h.name << ": " << show(failed);
        ASSERT_FALSE(failed.args.empty());
        EXPECT_EQ(failed.args[0], s("/def_send"));
        EXPECT_EQ(read_file(h.file), h.bytes) << h.name;
    }
    EXPECT_EQ(query({"victim", "gv"}), before);

    // One that compiles takes the name: the other definition and its file go.
    for (const auto& h : held) {
        EXPECT_EQ(compile(h.name, "process = 0.25;"), done_msg({s("/def_send"), s("faust"), s(h.name)}));
        const auto info = query({h.name});
        ASSERT_EQ(info.size(), 1u);
        ASSERT_GE(info[0].size(), 2u);
        EXPECT_EQ(info[0][0], s(h.name));
        EXPECT_EQ(info[0][1], s("faust")) << h.name;
        EXPECT_FALSE(fs::exists(h.file)) << h.name;
        EXPECT_TRUE(fs::exists(faust_dir() / (h.name + ".json"))) << h.name;
    }
}

TEST_F(DefsTest, ReplacingADefinitionReplacesItsFile) {
    send_synth(def_json("pad", 100.0f));
    send_synth(def_json("pad", 300.0f));
    EXPECT_EQ(read_file(synth_file("pad")), def_json("pad", 300.0f));
    // No staging file is left behind.
    EXPECT_FALSE(fs::exists(synth_file("pad").replace_extension("tmp")));
    restart();
    EXPECT_EQ(query({"pad"}).at(0), synth_info("pad", 300.0f));
}

TEST_F(DefsTest, NamesAreStoredFileSafe) {
    const std::string name = "../evil name/x";
    send_synth(def_json(name));
    EXPECT_TRUE(fs::exists(synth_file(name)));
    EXPECT_EQ(synth_file(name).filename(), "..%2Fevil%20name%2Fx.json");
    EXPECT_EQ(
        std::distance(fs::directory_iterator(data_.path() / "defs" / "synthdefs"), fs::directory_iterator()),
        1);
    restart();
    EXPECT_EQ(query({name}).at(0), synth_info(name, 220.0f));
}

TEST_F(DefsTest, ADefinitionThatCannotBeStoredFailsAndLeavesTheTablesAsTheyWere) {
    // Stored once; then the synth-definition directory turns into a file:
    // writing there fails.
    send_synth(def_json("kept", 300.0f));
    const fs::path synthdefs = data_.path() / "defs" / "synthdefs";
    fs::remove_all(synthdefs);
    write_file(synthdefs, "in the way");
    ::testing::internal::CaptureStderr();
    const std::string not_dir = std::strerror(ENOTDIR);
    expect_reply(msg("/def_send", "synth", def_json("lost")),
                 fail_msg("/def_send", "could not persist SynthDef 'lost': " + not_dir));
    // A replacement that cannot be stored leaves the old definition in use.
    expect_reply(msg("/def_send", "synth", def_json("kept", 880.0f)),
                 fail_msg("/def_send", "could not persist SynthDef 'kept': " + not_dir));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("could not persist SynthDef 'lost': "), std::string::npos) << log;
    EXPECT_EQ(query({"lost", "kept"}),
              (std::vector<std::vector<Value>>{unknown_info("lost"), synth_info("kept", 300.0f)}));

    // A graph definition whose name a stored synth holds: the failed store
    // takes nothing from the synth family either.
    fs::remove_all(data_.path() / "defs" / "graphdefs");
    write_file(data_.path() / "defs" / "graphdefs", "in the way");
    expect_reply(msg("/def_send", "graph", R"({"name": "kept", "members": [{"def": "kept"}]})"),
                 fail_msg("/def_send", "could not persist GraphDef 'kept': " + not_dir));
    EXPECT_EQ(query({"kept"}).at(0), synth_info("kept", 300.0f));

    // "/def_load" alike: the file's definition is not kept when it cannot be
    // stored.
    TempDir src;
    const fs::path file = src.path() / "loaded.json";
    write_file(file, def_json("loaded"));
    expect_reply(msg("/def_load", file.string()),
                 fail_msg("/def_load", file.string() + ": could not persist SynthDef 'loaded': " + not_dir));
    EXPECT_EQ(query({"loaded"}).at(0), unknown_info("loaded"));
}

// ---- "/def_load" and "/def_loadDir" -------------------------------------------------

TEST_F(DefsTest, DefLoadInstallsAndStoresUnderTheDefinitionName) {
    TempDir src;
    const fs::path file = src.path() / "some file.json";
    write_file(file, def_json("loaded", 330.0f));
    expect_reply(msg("/def_load", file.string()), done_msg({s("/def_load")}));
    // Stored under its definition name, bytes unchanged.
    EXPECT_EQ(read_file(synth_file("loaded")), def_json("loaded", 330.0f));
    // Unlike "/def_send", a temporary name is stored too.
    const fs::path tmp_file = src.path() / "t.json";
    write_file(tmp_file, def_json("tmp_loaded"));
    expect_reply(msg("/def_load", tmp_file.string()), done_msg({s("/def_load")}));
    EXPECT_TRUE(fs::exists(synth_file("tmp_loaded")));

    restart();
    EXPECT_EQ(
        query({"loaded", "tmp_loaded"}),
        (std::vector<std::vector<Value>>{synth_info("loaded", 330.0f), synth_info("tmp_loaded", 220.0f)}));
}

TEST_F(DefsTest, DefLoadFailures) {
    TempDir src;
    const fs::path missing = src.path() / "missing.json";
    const fs::path bad = src.path() / "bad.json";
    const std::string bad_text = "not json at all";
    write_file(bad, bad_text);
    const fs::path graph = src.path() / "graph.json";
    const std::string graph_text = R"({"name": "g", "members": [], "ports": {}})";
    write_file(graph, graph_text);
    struct Case {
        osc::Message m;
        std::string text;
    };
    const Case cases[] = {
        {msg("/def_load"), "expected a string as argument 1, message ended"},
        {msg("/def_load", std::int32_t{1}), "expected a string as argument 1, got an integer"},
        {msg("/def_load", missing.string()), missing.string() + ": No such file or directory"},
        {msg("/def_load", src.path().string()), src.path().string() + ": Is a directory"},
        {msg("/def_load", bad.string()), bad.string() + ": " + translator_text(bad_text)},
        {msg("/def_load", graph.string()), graph.string() + ": " + translator_text(graph_text)},
    };
    for (const Case& c : cases) expect_reply(c.m, fail_msg("/def_load", c.text));
    EXPECT_TRUE(fs::is_empty(data_.path() / "defs" / "synthdefs"));
}

TEST_F(DefsTest, DefLoadDirTakesOnlyLowerCaseJsonFiles) {
    TempDir src;
    write_file(src.path() / "a.json", def_json("from_a"));
    write_file(src.path() / "b.JSON", def_json("from_b"));
    write_file(src.path() / "c.txt", def_json("from_c"));
    write_file(src.path() / "d.json.bak", def_json("from_d"));
    expect_reply(msg("/def_loadDir", src.path().string()), done_msg({s("/def_loadDir")}));
    EXPECT_EQ(query({"from_a", "from_b", "from_c", "from_d"}),
              (std::vector<std::vector<Value>>{synth_info("from_a", 220.0f), unknown_info("from_b"),
                                               unknown_info("from_c"), unknown_info("from_d")}));
    EXPECT_TRUE(fs::exists(synth_file("from_a")));
    EXPECT_FALSE(fs::exists(synth_file("from_b")));
    // An empty directory loads nothing and succeeds.
    TempDir empty;
    expect_reply(msg("/def_loadDir", empty.path().string()), done_msg({s("/def_loadDir")}));
}

TEST_F(DefsTest, DefLoadDirFailures) {
    TempDir src;
    const fs::path bad = src.path() / "bad.json";
    write_file(bad, "[");
    const fs::path missing = src.path() / "nope";
    const fs::path file = src.path() / "plain.txt";
    write_file(file, "x");
    struct Case {
        osc::Message m;
        std::string text;
    };
    const Case cases[] = {
        {msg("/def_loadDir"), "expected a string as argument 1, message ended"},
        {msg("/def_loadDir", 2.0f), "expected a string as argument 1, got a float"},
        {msg("/def_loadDir", missing.string()), missing.string() + ": No such file or directory"},
        {msg("/def_loadDir", file.string()), file.string() + ": Not a directory"},
        {msg("/def_loadDir", src.path().string()), bad.string() + ": " + translator_text("[")},
    };
    for (const Case& c : cases) expect_reply(c.m, fail_msg("/def_loadDir", c.text));

    // The first failure ends the command; a good file listed before it stays
    // loaded, so after the good one alone the command succeeds.
    fs::remove(bad);
    write_file(src.path() / "good.json", def_json("good"));
    expect_reply(msg("/def_loadDir", src.path().string()), done_msg({s("/def_loadDir")}));
    EXPECT_TRUE(fs::exists(synth_file("good")));
}

// The refusal of the definition file or directory entry past what one
// packet reads.
std::string past_reads(const fs::path& path, std::string_view after) {
    return (path.empty() ? std::string() : path.string() + ": ") + "past what one packet reads of definition files (" +
           std::to_string(oscserver::kMaxPacketDefFiles) + " files, " +
           std::to_string(oscserver::kMaxPacketDirEntries) + " directory entries or " +
           std::to_string(oscserver::kDefaultMaxFrame) + " bytes)" + std::string(after);
}
constexpr std::string_view kStay = "; the files before it stay loaded";

// `count` definition files "{prefix}{i}.json" in `dir`; their names.
// `count` definition files "{prefix}{i}.json" in `dir`, each also stored
// with the same bytes in `store` when given (loading it then changes
// nothing there); their names.
std::vector<std::string> write_defs(const fs::path& dir, std::string_view prefix, std::size_t count,
                                    const fs::path& store = {}) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back(std::string(prefix) + std::to_string(i));
        write_file(dir / (names.back() + ".json"), def_json(names.back()));
        if (!store.empty()) write_file(server::defstore::def_path(store, names.back()), def_json(names.back()));
    }
    return names;
}

// The refusal of the store change past what one packet makes.
std::string past_changes(const fs::path& path, std::string_view after) {
    return (path.empty() ? std::string() : path.string() + ": ") +
           "past what one packet changes in the definition store (" +
           std::to_string(oscserver::kMaxPacketStoreChanges) + " files written or removed)" + std::string(after);
}

// A directory may hold any number of definition files (a client fills the
// store's own with "/def_send"): one packet reads at most 4096 of them and
// at most the frame ceiling in bytes. The file past either bound ends the
// command like a failing file, the files before it staying loaded. (The
// many small ones are stored already, so that only reading counts.)
TEST_F(DefsTest, DefLoadDirReadsAtMostItsShareOfFilesAndBytes) {
    // The file the failure names is the one not loaded; every other is.
    const auto expect_all_but_the_named = [&](const fs::path& dir, const std::vector<std::string>& names) {
        auto r = only_reply(client(), msg("/def_loadDir", dir.string()));
        ASSERT_TRUE(r.has_value());
        const std::string text = fail_text(*r);
        std::optional<std::string> named;
        for (const std::string& n : names)
            if (text == past_reads(dir / (n + ".json"), kStay)) named = n;
        ASSERT_TRUE(named) << text;
        expect_loaded(names, [&](const std::string& n) { return n != *named; });
    };

    TempDir many;
    expect_all_but_the_named(many.path(),
                             write_defs(many.path(), "d", oscserver::kMaxPacketDefFiles + 1, stored_dir()));

    // Three files of 6 MiB (a definition and blanks): two fit the frame
    // ceiling, the third does not.
    TempDir large;
    const std::vector<std::string> big = {"big0", "big1", "big2"};
    for (const std::string& n : big)
        write_file(large.path() / (n + ".json"), def_json(n) + std::string(6u << 20, ' '));
    expect_all_but_the_named(large.path(), big);
}

// The bounds hold for the packet, not for each command: a bundle repeating
// cheap messages that each read many files (a path costs nothing on the
// wire) reads no more than one command could. The next packet has its own.
TEST_F(DefsTest, DefinitionFilesReadAreBoundedPerPacket) {
    TempDir first;
    TempDir second;
    const std::vector<std::string> a = write_defs(first.path(), "a", 3000, stored_dir());
    const std::vector<std::string> b = write_defs(second.path(), "b", 3000, stored_dir());
    TempDir large;
    const fs::path big = large.path() / "big.json";
    write_file(big, def_json("big") + std::string(9u << 20, ' '));
    TempDir empty;

    const auto in_bundle = [](std::vector<osc::Message> ms) {
        osc::Bundle bundle;
        for (osc::Message& m : ms) bundle.elements.emplace_back(std::move(m));
        return bundle;
    };
    client().send(in_bundle({msg("/def_loadDir", first.path().string()), msg("/def_loadDir", second.path().string()),
                             msg("/def_load", big.string()), msg("/def_loadDir", empty.path().string())}));
    const auto got = client().sync(4242, kReplyWait);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], done_msg({s("/def_loadDir")}));
    // The second directory stops at its file past the 4096th of the packet.
    const std::string text = fail_text(got[1]);
    std::optional<std::string> named;
    for (const std::string& n : b)
        if (text == past_reads(second.path() / (n + ".json"), kStay)) named = n;
    ASSERT_TRUE(named) << text;
    EXPECT_EQ(got[2], fail_msg("/def_load", past_reads(big, "")));
    // A directory with nothing in it reads nothing and still succeeds.
    EXPECT_EQ(got[3], done_msg({s("/def_loadDir")}));

    EXPECT_EQ(known_count(a), a.size());
    EXPECT_EQ(known_count(b), oscserver::kMaxPacketDefFiles - a.size());
    EXPECT_EQ(known_count({*named}), 0u);
    EXPECT_EQ(query({"big"}), std::vector<std::vector<Value>>{unknown_info("big")});

    // Its own packet reads the large file.
    expect_reply(msg("/def_load", big.string()), done_msg({s("/def_load")}));

    // Listing costs too, even of entries that are not definitions: a packet
    // lists at most 65536 entries of its directories.
    TempDir listing;
    for (std::size_t i = 0; i < 40000; ++i) {
        const std::string file = (listing.path() / ("x" + std::to_string(i))).string();
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << file;
        ::close(fd);
    }
    client().send(in_bundle({msg("/def_loadDir", listing.path().string()), msg("/def_loadDir", listing.path().string()),
                             msg("/def_loadDir", listing.path().string())}));
    const auto listed = client().sync(4242, kReplyWait);
    ASSERT_EQ(listed.size(), 3u);
    // Once the entries are spent, a directory is not even opened.
    EXPECT_EQ(listed[2], fail_msg("/def_loadDir", past_reads(listing.path(), kStay)));
    EXPECT_EQ(listed[0], done_msg({s("/def_loadDir")}));
    const std::string entry_text = fail_text(listed[1]);
    const std::string prefix = (listing.path() / "x").string();
    EXPECT_EQ(entry_text.rfind(prefix, 0), 0u) << entry_text;
    const std::string entry = entry_text.substr(0, entry_text.find(':'));
    EXPECT_TRUE(fs::exists(entry)) << entry;
    EXPECT_EQ(entry_text, past_reads(entry, kStay));
    // Each look-up walks the path a component at a time: a long path to a
    // file costs its length, so a bundle of them stops within the share.
    std::string winding = listing.path().string();
    for (int i = 0; i < 1900; ++i) winding += "/.";
    write_file(listing.path() / "w.json", def_json("w"));
    const std::string long_path = winding + "/w.json";
    osc::Bundle loads;
    for (int i = 0; i < 40; ++i) loads.elements.emplace_back(msg("/def_load", long_path));
    tw_test::TcpClient tcp(tcp_port_);
    tcp.set_wait(kReplyWait);
    tcp.send_raw(tw_test::tcp_frame(osc::encode_packet(osc::Packet(std::move(loads)))));
    tcp.send(msg("/server_sync", 9));
    std::size_t done = 0;
    std::size_t refused = 0;
    while (auto r = tcp.recv()) {
        if (r->address == "/server_sync.reply") break;
        if (*r == done_msg({s("/def_load")})) ++done;
        else if (*r == fail_msg("/def_load", past_reads(long_path, ""))) ++refused;
        else ADD_FAILURE() << show(r);
    }
    EXPECT_GT(done, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(done + refused, 40u);

    // Alone in its packet, the listing succeeds.
    expect_reply(msg("/def_loadDir", listing.path().string()), done_msg({s("/def_loadDir")}));
}

// "/def_free" looks at the store's directories (listed, or each file looked
// up): a bundle of many small ones looks at no more entries than the
// packet's share, and the message past it is refused whole, nothing of it
// taken. The next packet has its own share.
TEST_F(DefsTest, DefinitionLookUpsOfDefFreeAreBoundedPerPacket) {
    for (int i = 0; i < 1000; ++i) write_file(synth_file("filler" + std::to_string(i)), def_json("filler"));
    send_synth(def_json("keep_first"));
    send_synth(def_json("keep_last"));
    // 600 messages of 64 names: each costs a few hundred entries.
    constexpr int kMessages = 600;
    osc::Bundle bundle;
    for (int m = 0; m < kMessages; ++m) {
        osc::Message free{"/def_free", {}};
        if (m == 0) free.args.emplace_back(std::string("keep_first"));
        if (m == kMessages - 1) free.args.emplace_back(std::string("keep_last"));
        while (free.args.size() < 64) free.args.emplace_back("absent" + std::to_string(m * 64 + free.args.size()));
        bundle.elements.emplace_back(std::move(free));
    }
    tw_test::TcpClient tcp(tcp_port_);
    tcp.set_wait(kReplyWait);
    // The answers to one packet over TCP, up to a "/server_sync" behind it.
    const auto answers_to = [&](const osc::Packet& p) {
        tcp.send_raw(tw_test::tcp_frame(osc::encode_packet(p)));
        tcp.send(msg("/server_sync", 8));
        std::vector<osc::Message> got;
        while (auto r = tcp.recv()) {
            if (r->address == "/server_sync.reply") return got;
            got.push_back(*r);
        }
        ADD_FAILURE() << "no /server_sync.reply";
        return got;
    };
    const std::vector<osc::Message> answers = answers_to(osc::Packet(std::move(bundle)));
    for (const osc::Message& a : answers) EXPECT_EQ(a, fail_msg("/def_free", past_reads("", "")));
    const std::size_t refused = answers.size();
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, static_cast<std::size_t>(kMessages));
    EXPECT_FALSE(fs::exists(synth_file("keep_first")));
    EXPECT_TRUE(fs::exists(synth_file("keep_last")));
    EXPECT_EQ(query({"keep_first", "keep_last"}),
              (std::vector<std::vector<Value>>{unknown_info("keep_first"), synth_info("keep_last", 220.0f)}));

    expect_silence(msg("/def_free", "keep_last"));
    EXPECT_FALSE(fs::exists(synth_file("keep_last")));
    EXPECT_TRUE(fs::exists(synth_file("filler0")));

    // Each file taken is moved, deleted and its directory flushed: a packet
    // takes at most 256, and a "/def_free" of more is refused whole.
    const auto free_of = [](std::size_t first, std::size_t end) {
        osc::Message m{"/def_free", {}};
        for (std::size_t i = first; i < end; ++i) m.args.emplace_back("filler" + std::to_string(i));
        return osc::Packet(std::move(m));
    };
        const std::size_t most = oscserver::kMaxPacketStoreChanges;
    EXPECT_EQ(answers_to(free_of(0, most + 1)), std::vector<osc::Message>{fail_msg("/def_free", past_changes("", ""))});
    EXPECT_TRUE(fs::exists(synth_file("filler0")));
    EXPECT_TRUE(fs::exists(synth_file("filler" + std::to_string(most))));
    EXPECT_TRUE(answers_to(free_of(0, most)).empty());
    EXPECT_TRUE(answers_to(free_of(most, most + 1)).empty());
    EXPECT_FALSE(fs::exists(synth_file("filler0")));
    EXPECT_FALSE(fs::exists(synth_file("filler" + std::to_string(most))));
}

// Every definition file written to the store or removed is flushed to disk:
// one packet makes at most 256 such changes, the loads, "/def_send" and
// "/def_free" together, and refuses the one past them with nothing of it
// changed. A definition stored already with the same bytes costs nothing,
// so loading a large directory again goes on where the last packet ended.
TEST_F(DefsTest, DefinitionsStoredAreBoundedPerPacket) {
    const std::size_t most = oscserver::kMaxPacketStoreChanges;
    TempDir dir;
    const std::vector<std::string> names = write_defs(dir.path(), "n", most + 40);
    auto r = only_reply(client(), msg("/def_loadDir", dir.path().string()));
    ASSERT_TRUE(r.has_value());
    const std::string text = fail_text(*r);
    std::optional<std::string> named;
    for (const std::string& n : names)
        if (text == past_changes(dir.path() / (n + ".json"), kStay)) named = n;
    ASSERT_TRUE(named) << text;
    EXPECT_EQ(known_count(names), most);
    EXPECT_EQ(known_count({*named}), 0u);
    EXPECT_EQ(names_in(stored_dir()).size(), most);
    expect_reply(msg("/def_loadDir", dir.path().string()), done_msg({s("/def_loadDir")}));
    EXPECT_EQ(known_count(names), names.size());
    EXPECT_EQ(names_in(stored_dir()).size(), names.size());

    // "/def_send" in a bundle: the ones past the bound are refused and not
    // kept; one whose bytes are stored already still succeeds.
    osc::Bundle bundle;
    for (std::size_t i = 0; i <= most; ++i)
        bundle.elements.emplace_back(msg("/def_send", "synth", def_json("s" + std::to_string(i))));
    bundle.elements.emplace_back(msg("/def_send", "synth", def_json("n0")));
    client().send(bundle);
    const auto got = client().sync(4242, kReplyWait);
    ASSERT_EQ(got.size(), most + 2);
    for (std::size_t i = 0; i < most; ++i) EXPECT_EQ(got[i], done_msg({s("/def_send"), s("synth")})) << i;
    EXPECT_EQ(got[most], fail_msg("/def_send", past_changes("", "")));
    EXPECT_EQ(got[most + 1], done_msg({s("/def_send"), s("synth")}));
    const std::string refused = "s" + std::to_string(most);
    EXPECT_EQ(known_count({refused}), 0u);
    EXPECT_FALSE(fs::exists(synth_file(refused)));
    EXPECT_TRUE(fs::exists(synth_file("s0")));

    // A definition stored with the same bytes still takes its name from the
    // other families: each file it removes counts.
    osc::Bundle claims;
    for (std::size_t i = 0; i < most + 10; ++i) {
        const std::string name = "c" + std::to_string(i);
        write_file(synth_file(name), def_json(name));
        write_file(graph_file(name), "{}");
        claims.elements.emplace_back(msg("/def_send", "synth", def_json(name)));
    }
    client().send(claims);
    const auto claimed = client().sync(4242, kReplyWait);
    ASSERT_EQ(claimed.size(), most + 10);
    EXPECT_EQ(claimed[most - 1], done_msg({s("/def_send"), s("synth")}));
    EXPECT_EQ(claimed[most], fail_msg("/def_send", past_changes("", "")));
    EXPECT_FALSE(fs::exists(graph_file("c0")));
    EXPECT_TRUE(fs::exists(graph_file("c" + std::to_string(most))));
    EXPECT_EQ(known_count({"c" + std::to_string(most)}), 0u);
}

// ---- "/def_query" --------------------------------------------------------------------

TEST_F(DefsTest, DefQueryAnswersEveryDefinitionInByteOrderThenDone) {
    send_synth(def_json("b"));
    send_synth(def_json("B"));
    send_synth(def_json("a"));
    const auto all = query({});
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], synth_info("B", 220.0f));
    EXPECT_EQ(all[1], synth_info("a", 220.0f));
    EXPECT_EQ(all[2], synth_info("b", 220.0f));
    EXPECT_EQ(all[3].at(0), s("default"));
    // Names in the given order, repeats answered again, unknown ones too.
    EXPECT_EQ(query({"b", "zz", "b"}),
              (std::vector<std::vector<Value>>{synth_info("b", 220.0f), unknown_info("zz"),
                                               synth_info("b", 220.0f)}));
}

TEST_F(DefsTest, DefQueryWithANonStringNameAnswersOnlyTheFailure) {
    send_synth(def_json("a"));
    expect_reply(msg("/def_query", "a", std::int32_t{5}),
                 fail_msg("/def_query", "expected a string as argument 2, got an integer"));
    expect_reply(msg("/def_query", 1.5),
                 fail_msg("/def_query", "expected a string as argument 1, got a double"));
    EXPECT_TRUE(client().sync(4242, kReplyWait).empty());
}

// ---- "/def_free" ----------------------------------------------------------------------

TEST_F(DefsTest, DefFreeRemovesTablesAndFilesOfEveryFamilyWithoutAReply) {
    send_synth(def_json("a"));
    send_synth(def_json("b"));
    write_file(graph_file("a"), "{}");
    write_file(faust_dir() / "a.json", "{}");
    write_file(faust_dir() / "a.fedcba9876543210.bc", "bc");

    expect_silence(msg("/def_free", "a", "never_known"));
    EXPECT_FALSE(fs::exists(synth_file("a")));
    EXPECT_FALSE(fs::exists(graph_file("a")));
    EXPECT_FALSE(fs::exists(faust_dir() / "a.json"));
    EXPECT_FALSE(fs::exists(faust_dir() / "a.fedcba9876543210.bc"));
    EXPECT_TRUE(fs::exists(synth_file("b")));
    EXPECT_EQ(query({"a", "b"}),
              (std::vector<std::vector<Value>>{unknown_info("a"), synth_info("b", 220.0f)}));
    // An empty "/def_free" does nothing and says nothing.
    expect_silence(msg("/def_free"));

    restart();
    EXPECT_EQ(query({"a", "b"}),
              (std::vector<std::vector<Value>>{unknown_info("a"), synth_info("b", 220.0f)}));
}

TEST_F(DefsTest, DefFreeWithANonStringChangesNothing) {
    send_synth(def_json("a"));
    send_synth(def_json("b"));
    for (const osc::Message& m : {msg("/def_free", "a", std::int32_t{5}, "b"), msg("/def_free", "a", "b", 1.5f)})
        expect_reply(m, fail_msg("/def_free", "expected synthdef names"));
    // Every argument is checked first: no name left the table, no file went.
    EXPECT_EQ(query({"a", "b"}),
              (std::vector<std::vector<Value>>{synth_info("a", 220.0f), synth_info("b", 220.0f)}));
    expect_silence(msg("/synth_new", "a", 1000, 0, 0));
    EXPECT_TRUE(fs::exists(synth_file("a")));
    EXPECT_TRUE(fs::exists(synth_file("b")));
    restart();
    EXPECT_EQ(query({"a", "b"}),
              (std::vector<std::vector<Value>>{synth_info("a", 220.0f), synth_info("b", 220.0f)}));
}

TEST_F(DefsTest, AChangeWhoseDirectoryFlushFailsIsAnsweredAsItIsOnDisk) {
    // The rename is done when the directory's flush fails: the new file is
    // what a restart reads, so the reply and the tables say it was stored.
    send_synth(def_json("a", 220.0f));
    send_synth(def_json("b", 220.0f));
    {
        FailingDirectoryFlush failing;
        send_synth(def_json("a", 330.0f));
        expect_silence(msg("/def_free", "b"));
        EXPECT_GT(failing.refused(), 0);
    }
    EXPECT_EQ(query({"a", "b"}),
              (std::vector<std::vector<Value>>{synth_info("a", 330.0f), unknown_info("b")}));
    restart();
    EXPECT_EQ(query({"a", "b"}),
              (std::vector<std::vector<Value>>{synth_info("a", 330.0f), unknown_info("b")}));
}

TEST_F(DefsTest, DefFreeOfTheBuiltInDefault) {
    expect_silence(msg("/def_free", "default"));
    EXPECT_EQ(query({"default"}).at(0), unknown_info("default"));
    expect_reply(msg("/synth_new", "default", std::int32_t{1000}, std::int32_t{0}, std::int32_t{0}),
                 fail_msg("/synth_new", "SynthDef not found: default"));
}

// ---- without a store --------------------------------------------------------------------

TEST(DefsNoStore, DefinitionsWorkWithoutPersistence) {
    ServerHarness h;
    EXPECT_EQ(replies_to(h.client, msg("/def_send", "synth", def_json("solo"))),
              std::vector<osc::Message>{done_msg({s("/def_send"), s("synth")})});
    TempDir src;
    write_file(src.path() / "x.json", def_json("from_file"));
    EXPECT_EQ(replies_to(h.client, msg("/def_load", (src.path() / "x.json").string())),
              std::vector<osc::Message>{done_msg({s("/def_load")})});
    EXPECT_TRUE(replies_to(h.client, msg("/def_free", "solo")).empty());
    EXPECT_EQ(replies_to(h.client, msg("/def_query", "solo", "from_file")),
              (std::vector<osc::Message>{with_args("/def_query.reply", unknown_info("solo")),
                                         with_args("/def_query.reply", synth_info("from_file", 220.0f)),
                                         done_msg({s("/def_query")})}));
}

// ---- the reload at start ---------------------------------------------------------------

TEST(DefsReload, StoredStateIsReplayedAndEveryFailureIsOnlyLogged) {
    TempDir data;
    const fs::path defs = data.path() / "defs";
    write_file(defs / "synthdefs" / "good.json", def_json("good", 123.0f));
    // The name inside the file counts, not the file name.
    write_file(defs / "synthdefs" / "other-file-name.json", def_json("inner", 77.0f));
    write_file(defs / "synthdefs" / "corrupt.json", "{\"name\": 3");
    write_file(defs / "synthdefs" / "ignored.txt", def_json("txt"));
    write_file(defs / "faustdefs" / "f.json", R"({"name": "f"})");
    write_file(defs / "graphdefs" / "g.json", R"({"name": "g"})");
    write_file(data.path() / "midi.json", R"([{"channel": 3, "binding": {}}])");
    write_file(data.path() / "boot.json", R"([{"graph": "pad", "ports": {"freq": 440}}, {"graph": "lead"}])");

    ::testing::internal::CaptureStderr();
    HarnessOptions opts;
    opts.configure = [&](OscServer& server) {
        auto store = server::DefStore::open(data.path());
        ASSERT_TRUE(store.ok()) << store.error();
        server.attach_store(std::move(store).value());
    };
    ServerHarness h(std::move(opts));
    (void)h.client.sync(4242, kReplyWait);
    const std::string log = ::testing::internal::GetCapturedStderr();

    const std::string want_lines[] = {
        "persisted SynthDef failed to load: " + (defs / "synthdefs" / "corrupt.json").string() + ": " +
            translator_text("{\"name\": 3"),
        "persisted Faust def failed to load: " + (defs / "faustdefs" / "f.json").string() + ": missing key",
        "persisted GraphDef failed to load: " + (defs / "graphdefs" / "g.json").string() +
            ": invalid JSON: missing field `members` at line 1 column 13",
        // A binding without its keys makes the whole file void; it is kept
        // aside before the first rewrite.
        "ignoring unreadable MIDI bindings " + (data.path() / "midi.json").string() +
            " (missing key \"instrument\")",
        "boot graph 'pad' failed: GraphDef not found: pad",
        "boot graph 'lead' failed: GraphDef not found: lead",
    };
    std::size_t at = 0;
    for (const std::string& line : want_lines) {
        const std::size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        if (found != std::string::npos) at = found + line.size();
    }

    // Nobody was answered, and the good files loaded despite the corrupt one.
    EXPECT_EQ(replies_to(h.client, msg("/def_query", "good", "inner", "txt")),
              (std::vector<osc::Message>{with_args("/def_query.reply", synth_info("good", 123.0f)),
                                         with_args("/def_query.reply", synth_info("inner", 77.0f)),
                                         with_args("/def_query.reply", unknown_info("txt")),
                                         done_msg({s("/def_query")})}));

    // Nothing was written back or removed; the store stays attached.
    EXPECT_TRUE(fs::exists(defs / "faustdefs" / "f.json"));
    EXPECT_TRUE(fs::exists(defs / "graphdefs" / "g.json"));
    EXPECT_TRUE(fs::exists(defs / "synthdefs" / "corrupt.json"));
    EXPECT_FALSE(fs::exists(defs / "synthdefs" / "inner.json"));
    EXPECT_EQ(replies_to(h.client, msg("/def_send", "synth", def_json("late"))),
              std::vector<osc::Message>{done_msg({s("/def_send"), s("synth")})});
    EXPECT_TRUE(fs::exists(defs / "synthdefs" / "late.json"));
}

TEST(DefsReload, EmptyDataDirectoryReloadsNothingAndLogsNothing) {
    TempDir data;
    ::testing::internal::CaptureStderr();
    HarnessOptions opts;
    opts.configure = [&](OscServer& server) {
        server.attach_store(server::DefStore::open(data.path()).value());
    };
    ServerHarness h(std::move(opts));
    (void)h.client.sync(4242, kReplyWait);
    // An audio overrun on a loaded machine (or a sanitizer build) is the
    // engine's news, not the store's: every other line counts.
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    std::string log;
    for (std::string line; std::getline(lines, line);)
        if (line.find("audio overruns since the last line") == std::string::npos) log += line + "\n";
    EXPECT_EQ(log, "");
    // Only the built-in definition is known.
    const std::vector<osc::Message> known = replies_to(h.client, msg("/def_query"));
    ASSERT_EQ(known.size(), 2u) << show(known);
    EXPECT_EQ(known[0].address, "/def_query.reply");
    EXPECT_EQ(known[0].args.at(0), s("default"));
    EXPECT_EQ(known[1], done_msg({s("/def_query")}));
}

// A boot list whose instances need more room than the command ring has,
// attached before the loop and the engine clock run (as at start: nothing
// drains the ring yet): the instances that fit go at once, each whole, the
// others wait for room and start on later turns. The engine ends up with
// every node the tree shows, and nothing is logged.
TEST(DefsReload, BootInstancesThatFindTheRingFullWaitForRoom) {
    constexpr int kMembers = 100;
    constexpr int kInstances = 12;  // 12 × 101 commands: more than the ring's 1024
    TempDir data;
    const fs::path defs = data.path() / "defs";
    write_file(defs / "synthdefs" / "tiny.json", def_json("tiny"));
    std::string members;
    for (int m = 0; m < kMembers; ++m) members += std::string(m ? "," : "") + R"({"def": "tiny"})";
    write_file(defs / "graphdefs" / "wide.json", R"({"name": "wide", "members": [)" + members + "]}");
    std::string boot;
    for (int i = 0; i < kInstances; ++i) boot += std::string(i ? "," : "") + R"({"graph": "wide"})";
    write_file(data.path() / "boot.json", "[" + boot + "]");

    ::testing::internal::CaptureStderr();
    HarnessOptions opts;
    opts.limits = engine::Limits{4096, 16, 512, 32};
    std::size_t left_at_start = 0;
    opts.configure = [&](OscServer& server) {
        auto store = server::DefStore::open(data.path());
        ASSERT_TRUE(store.ok()) << store.error();
        server.attach_store(std::move(store).value());
        left_at_start = server.boot_items_left();
    };
    ServerHarness h(std::move(opts));
    EXPECT_EQ(left_at_start, 2u);  // 10 instances (1010 commands) went at once
    std::int32_t synths = -1;
    const auto end = std::chrono::steady_clock::now() + kReplyWait;
    while (synths != kInstances * kMembers && std::chrono::steady_clock::now() < end) {
        const auto r = only_reply(h.client, msg("/server_status"));
        ASSERT_TRUE(r && r->args.size() > 3);
        synths = std::get<std::int32_t>(r->args[2]);
        if (synths != kInstances * kMembers) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(synths, kInstances * kMembers);
    const auto tree = only_reply(h.client, msg("/group_queryTree", 0, 0));
    ASSERT_TRUE(tree && tree->args.size() > 2);
    EXPECT_EQ(tree->args[2], Value(std::int32_t{kInstances}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("command FIFO full"), std::string::npos) << log;
    EXPECT_EQ(log.find("boot graph"), std::string::npos) << log;
}

}  // namespace
