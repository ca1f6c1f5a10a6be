// Faust definitions through the real server over UDP: compile replies in
// request order, "/server_sync" waiting for compilations, controls by label,
// the cache files in a data directory, and their reload (restored from
// bitcode, or compiled again when the stored digest does not match the
// payload, or when libfaust's version differs from the stored one) by a new
// server on the same directory; box and signal graphs and a Faust member of a
// graph instance playing, read back through a control bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "src/faust/cache.hpp"
#include "src/faust/test_hooks.hpp"
#include "src/store/sha256.hpp"
#include "src/osc/server/server.hpp"
#include "src/store/defstore.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tarnweave;
using namespace tarnweave::oscserver;
using namespace tarnweave::oscserver::testing;
namespace fs = std::filesystem;
using osc::Value;
using tw_test::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr const char* kGain = R"(process = 0.5 * hslider("gain", 1, 0, 4, 0.01);)";

HarnessOptions with_store(const fs::path& dir) {
    HarnessOptions opts;
    opts.configure = [dir](OscServer& server) {
        auto store = server::DefStore::open(dir);
        ASSERT_TRUE(store.ok()) << store.error();
        server.attach_store(std::move(store).value());
    };
    return opts;
}

osc::Message faust(const std::string& name, const std::string& code) {
    return msg("/def_send", "faust", name, code);
}

std::vector<std::string> files_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// in (0), bus (1): each block's last sample of audio bus `in` stored in
// control bus `bus`, so "/bus_get" shows what a synth before it wrote.
constexpr const char* kProbe = R"({"name": "probe",
    "controls": [{"name": "in", "default": 0}, {"name": "bus", "default": 0}],
    "ugens": [{"kind": "In", "inputs": [{"control": 0}]}, {"kind": "OutCtl", "inputs": [{"control": 1}, {"ugen": 0}]}]})";

// Private audio buses start at 2 (two outputs); the probes read from 8 up.
constexpr std::int32_t kBus = 8;

// Compiles run on their own thread, each in a helper process that loads
// libfaust; a loaded machine with a sanitizer build takes several seconds
// for one, and a test may queue three.
constexpr auto kCompileWait = 60000ms;

void send_probe(const UdpClient& c) {
    auto r = c.call(msg("/def_send", "synth", kProbe));
    ASSERT_TRUE(r && r->address == "/done") << (r ? r->address : "no reply");
}

// Probes for `channels` audio buses from kBus, at the tail of the root group
// (after whatever the test started), into control buses 0 .. channels - 1;
// then the control buses' values once a few blocks have run. The blocks are
// counted, not timed: a loaded machine may hold the engine clock back for
// longer than any short sleep.
std::vector<float> read_through_probes(const ServerHarness& h, const UdpClient& c, std::int32_t channels) {
    for (std::int32_t i = 0; i < channels; ++i)
        c.send(msg("/synth_new", "probe", 3000 + i, 1, 0, "in", kBus + i, "bus", i));
    EXPECT_TRUE(c.sync(4242, kCompileWait).empty());
    const std::uint64_t until = h.blocks() + 8;
    const auto give_up = std::chrono::steady_clock::now() + kCompileWait;
    while (h.blocks() < until && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    std::vector<float> out;
    for (std::int32_t i = 0; i < channels; ++i) {
        auto r = c.call(msg("/bus_get", i));
        if (!r || r->address != "/bus_get.reply" || r->args.size() != 2) {
            ADD_FAILURE() << "no /bus_get.reply for bus " << i;
            return out;
        }
        const float* v = std::get_if<float>(&r->args[1]);
        out.push_back(v ? *v : NAN);
    }
    return out;
}

TEST(FaustServer, CompilesAnswerInOrderAndSyncWaitsForThem) {
    ServerHarness h;
    auto c = h.new_client();
    c->send(faust("a", "process = 0.25;"));
    c->send(faust("bad", "process = ;"));
    c->send(faust("b", kGain));
    auto before = c->sync(4242, kCompileWait);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].address, "/done");
    EXPECT_EQ(before[0].args, (std::vector<Value>{Value(std::string("/def_send")),
                                                  Value(std::string("faust")), Value(std::string("a"))}));
    EXPECT_EQ(before[1].address, "/fail");
    ASSERT_EQ(before[1].args.size(), 2u);
    EXPECT_EQ(before[1].args[0], Value(std::string("/def_send")));
    EXPECT_EQ(before[2].args.back(), Value(std::string("b")));

    // Controls by label; "out" and "in" follow the parameters.
    c->send(msg("/synth_new", "b", 2000, 0, 0, "gain", 2.5f));
    auto got = c->call(msg("/synth_get", 2000, "gain", "out"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->address, "/node_set");
    EXPECT_EQ(got->args, (std::vector<Value>{Value(2000), Value(0), Value(2.5f), Value(1), Value(0.0f)}));
    // The node queries name the synth's definition.
    auto node = c->call(msg("/node_query", 2000));
    ASSERT_TRUE(node && node->args.size() >= 6u);
    EXPECT_EQ(node->args[5], S("b")) << debug_args(node->args);
}

TEST(FaustServer, BoxAndSignalGraphsCompileAndPlay) {
    struct Case {
        const char* name;
        const char* json;
        std::vector<osc::Value> controls;  // label, value pairs for "/synth_new"
        std::vector<float> expect;         // per output, from kBus on
    };
    const Case cases[] = {
        {"a box: 0.5 * gain, gain set by label",
         R"({"op": "mul", "in": [0.5, {"op": "hslider", "label": "gain", "init": 1, "min": 0, "max": 4, "step": 0.01}]})",
         {S("gain"), F(3.0f)},
         {1.5f}},
        {"a box: constants in parallel", R"({"op": "par", "in": [0.25, -0.5]})", {}, {0.25f, -0.5f}},
        {"a signal graph: two outputs, one a sum",
         R"({"signals": [{"op": "add", "in": [0.75, {"op": "float", "value": -2}]}, 0.125]})",
         {},
         {-1.25f, 0.125f}},
        {"a signal graph: a recursion settling on 2",
         R"({"signals": [{"op": "recursion", "in": [{"op": "add", "in": [1.0, {"op": "mul", "in": [{"op": "self"}, 0.5]}]}]}]})",
         {},
         {2.0f}},
    };
    for (const Case& k : cases) {
        ServerHarness h;
        auto c = h.new_client();
        send_probe(*c);
        auto done = c->call(faust("g", k.json), kCompileWait);
        ASSERT_TRUE(done) << k.name;
        ASSERT_EQ(*done, with_args("/done", {S("/def_send"), S("faust"), S("g")})) << k.name;
        osc::Message start = msg("/synth_new", "g", 2000, 0, 0, "out", kBus);
        start.args.insert(start.args.end(), k.controls.begin(), k.controls.end());
        c->send(start);
        EXPECT_EQ(read_through_probes(h, *c, static_cast<std::int32_t>(k.expect.size())), k.expect) << k.name;
    }
}

TEST(FaustServer, AFailedRecompileKeepsTheEarlierDefinition) {
    ServerHarness h;
    auto c = h.new_client();
    c->send(faust("k", "process = 0.25;"));
    c->send(faust("k", "process = ;"));
    auto before = c->sync(4242, kCompileWait);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[1].address, "/fail");
    c->send(msg("/synth_new", "k", 2001, 0, 0));
    EXPECT_TRUE(c->silent());
}

TEST(FaustServer, CacheFilesAreWrittenRestoredAndMendedOnReload) {
    TempDir data;
    const fs::path cache = data.path() / "defs" / "faustdefs";
    {
        ServerHarness h(with_store(data.path()));
        auto c = h.new_client();
        c->send(faust("lp", kGain));
        ASSERT_EQ(c->sync(4242, kCompileWait).size(), 1u);
    }
    const std::string digest = digest::sha256_hex(kGain).value();
    EXPECT_EQ(files_of(cache), (std::vector<std::string>{"lp." + digest.substr(0, 16) + ".bc", "lp.json"}));
    const std::string record = read_file(cache / "lp.json");
    EXPECT_EQ(record.back(), '}');
    auto parsed = faust::cache::parse_record(record);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->payload, kGain);
    EXPECT_EQ(parsed->payload_sha256, digest);
    EXPECT_EQ(parsed->faust_version, faust::cache::faust_version());

    // The payload edited on disk, digest and bitcode left: the stored
    // bitcode is not the payload's program, so it is compiled again.
    const std::string edited = R"(process = 0.75 * hslider("level", 1, 0, 4, 0.01);)";
    faust::FaustRecord changed = *parsed;
    changed.payload = edited;
    {
        std::ofstream(cache / "lp.json", std::ios::binary | std::ios::trunc)
            << faust::cache::serialize(changed);
    }
    {
        ServerHarness h(with_store(data.path()));
        auto c = h.new_client();
        EXPECT_TRUE(c->sync().empty());  // reloads answer nobody
        c->send(msg("/synth_new", "lp", 2000, 0, 0, "level", 2.0f));
        auto got = c->call(msg("/synth_get", 2000, "level"));
        ASSERT_TRUE(got);
        // "level" is the edited payload's parameter: the old bitcode did not run.
        EXPECT_EQ(got->args, (std::vector<Value>{Value(2000), Value(0), Value(2.0f)}));
    }
    const std::string new_digest = digest::sha256_hex(edited).value();
    EXPECT_EQ(files_of(cache),
              (std::vector<std::string>{"lp." + new_digest.substr(0, 16) + ".bc", "lp.json"}));
    EXPECT_EQ(faust::cache::parse_record(read_file(cache / "lp.json"))->payload_sha256, new_digest);

    // "/def_free" removes both files.
    {
        ServerHarness h(with_store(data.path()));
        auto c = h.new_client();
        (void)c->sync();
        c->send(msg("/def_free", "lp"));
        (void)c->sync();
    }
    EXPECT_TRUE(files_of(cache).empty());
}

TEST(FaustServer, ARecordFromAnotherLibfaustVersionIsCompiledAgain) {
    TempDir data;
    const fs::path cache = data.path() / "defs" / "faustdefs";
    const std::string kept = "process = 0.25;";
    const std::string other = "process = 0.875;";
    const std::string kept_bc = "v." + digest::sha256_hex(kept).value().substr(0, 16) + ".bc";
    const std::string other_bc = "w." + digest::sha256_hex(other).value().substr(0, 16) + ".bc";
    {
        ServerHarness h(with_store(data.path()));
        auto c = h.new_client();
        c->send(faust("v", kept));
        c->send(faust("w", other));
        ASSERT_EQ(c->sync(4242, kCompileWait).size(), 2u);
    }
    // v's record says another libfaust wrote it, and its bitcode file holds
    // w's program: restoring it would play 0.875.
    auto record = faust::cache::parse_record(read_file(cache / "v.json"));
    ASSERT_TRUE(record.ok());
    record->faust_version = "0.0.1";
    write_file(cache / "v.json", faust::cache::serialize(*record));
    const std::string other_bitcode = read_file(cache / other_bc);
    ASSERT_NE(other_bitcode, read_file(cache / kept_bc));
    write_file(cache / kept_bc, other_bitcode);
    {
        ServerHarness h(with_store(data.path()));
        auto c = h.new_client();
        send_probe(*c);
        EXPECT_TRUE(c->sync(4242, kCompileWait).empty());
        c->send(msg("/synth_new", "v", 2000, 0, 0, "out", kBus));
        EXPECT_EQ(read_through_probes(h, *c, 1), std::vector<float>{0.25f});
    }
    // The compile rewrote the entry: the running version and v's own bitcode.
    auto mended = faust::cache::parse_record(read_file(cache / "v.json"));
    ASSERT_TRUE(mended.ok());
    EXPECT_EQ(mended->faust_version, faust::cache::faust_version());
    EXPECT_NE(read_file(cache / kept_bc), other_bitcode);
    {
        // The mended entry now restores and plays the same.
        ServerHarness h(with_store(data.path()));
        auto c = h.new_client();
        send_probe(*c);
        EXPECT_TRUE(c->sync(4242, kCompileWait).empty());
        c->send(msg("/synth_new", "v", 2000, 0, 0, "out", kBus));
        EXPECT_EQ(read_through_probes(h, *c, 1), std::vector<float>{0.25f});
    }
}

namespace {

// Finished compiles wait uncollected for one scope (or until `release`), as
// they would behind a busy server thread.
class HeldResults {
  public:
    HeldResults() { faust::hold_results_for_tests(true); }
    ~HeldResults() { release(); }
    HeldResults(const HeldResults&) = delete;
    HeldResults& operator=(const HeldResults&) = delete;
    void release() { faust::hold_results_for_tests(false); }
    // Whether `n` results wait within kCompileWait.
    static bool waiting(std::size_t n) {
        const auto give_up = std::chrono::steady_clock::now() + kCompileWait;
        while (faust::results_waiting_for_tests() < n) {
            if (std::chrono::steady_clock::now() >= give_up) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// The "/def_query.reply" arguments of `name`.
std::vector<Value> def_info(const UdpClient& c, const std::string& name) {
    c.send(msg("/def_query", name));
    auto r = c.recv_until("/def_query.reply", kCompileWait);
    EXPECT_TRUE(r.has_value()) << name;
    EXPECT_TRUE(c.recv_until("/done", kCompileWait).has_value());
    return r ? r->args : std::vector<Value>{};
}

const std::vector<Value> kUnknownX = {S("x"), S(""), I(0)};
constexpr const char* kSynthX = R"({"name": "x", "controls": [{"name": "freq", "default": 220}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}]})";

}  // namespace

TEST(FaustServer, AChangeToTheNameWhileTheResultWaitsLeavesTheLastDefinitionOnDisk) {
    // The compile is done and its result waits for the server thread when
    // another definition of the name arrives, or the name is freed. The
    // Faust definition is installed after that change, so it is the one
    // kept: in the tables and, after a restart, from the files.
    constexpr const char* kOld = R"(process = hslider("old", 0.5, 0, 1, 0.01);)";
    constexpr const char* kNew = R"(process = hslider("new", 0.25, 0, 1, 0.01);)";
    struct Case {
        const char* what;
        osc::Message between;
        std::optional<osc::Message> answer;
    };
    const Case cases[] = {
        {"a synth definition", msg("/def_send", "synth", kSynthX),
         with_args("/done", {S("/def_send"), S("synth")})},
        {"a graph definition", msg("/def_send", "graph", R"({"name": "x", "members": []})"),
         with_args("/done", {S("/def_send"), S("graph")})},
        {"a free", msg("/def_free", "x"), std::nullopt},
    };
    for (const Case& k : cases) {
        TempDir data;
        std::vector<Value> installed;
        {
            ServerHarness h(with_store(data.path()));
            auto c = h.new_client();
            auto r = c->call(faust("x", kOld), kCompileWait);
            ASSERT_EQ(r, with_args("/done", {S("/def_send"), S("faust"), S("x")})) << k.what;
            HeldResults held;
            c->send(faust("x", kNew));
            ASSERT_TRUE(HeldResults::waiting(1)) << k.what;
            if (k.answer) {
                EXPECT_EQ(c->call(k.between), k.answer) << k.what;
            } else {
                c->send(k.between);
                // Answered at once: a query waits for no compile.
                EXPECT_EQ(def_info(*c, "x"), kUnknownX) << k.what;
            }
            held.release();
            auto done = c->recv_until("/done", kCompileWait);
            EXPECT_EQ(done, with_args("/done", {S("/def_send"), S("faust"), S("x")})) << k.what;
            installed = def_info(*c, "x");
            ASSERT_GE(installed.size(), 4u) << k.what;
            EXPECT_EQ(installed[1], S("faust")) << k.what;
            EXPECT_EQ(installed[3], S("new")) << k.what;
        }
        EXPECT_FALSE(fs::exists(server::defstore::def_path(data.path() / "defs" / "synthdefs", "x"))) << k.what;
        EXPECT_FALSE(fs::exists(server::defstore::def_path(data.path() / "defs" / "graphdefs", "x"))) << k.what;
        ServerHarness again(with_store(data.path()));
        auto c = again.new_client();
        (void)c->sync(4242, kCompileWait);  // the reload
        EXPECT_EQ(def_info(*c, "x"), installed) << k.what;
    }
}

TEST(FaustServer, AReloadOvertakenByAClientsChangeIsDropped) {
    // A persisted definition is restored at start; before its result is
    // collected a client frees the name or sends a definition of another
    // family under it. The client's change is the newer one and stays.
    struct Case {
        const char* what;
        osc::Message change;
        std::vector<Value> after;  // the name's "/def_query.reply"
    };
    const Case cases[] = {
        {"a free", msg("/def_free", "x"), kUnknownX},
        {"a graph definition", msg("/def_send", "graph", R"({"name": "x", "members": []})"),
         {S("x"), S("graph"), I(0)}},
    };
    for (const Case& k : cases) {
        TempDir data;
        {
            ServerHarness h(with_store(data.path()));
            auto c = h.new_client();
            auto r = c->call(faust("x", "process = 0.25;"), kCompileWait);
            ASSERT_EQ(r, with_args("/done", {S("/def_send"), S("faust"), S("x")})) << k.what;
        }
        {
            HeldResults held;
            ServerHarness h(with_store(data.path()));
            ASSERT_TRUE(HeldResults::waiting(1)) << k.what;
            auto c = h.new_client();
            c->send(k.change);
            EXPECT_EQ(def_info(*c, "x"), k.after) << k.what;
            held.release();
            (void)c->sync(4242, kCompileWait);
            EXPECT_EQ(def_info(*c, "x"), k.after) << k.what;
        }
        ServerHarness again(with_store(data.path()));
        auto c = again.new_client();
        (void)c->sync(4242, kCompileWait);
        EXPECT_EQ(def_info(*c, "x"), k.after) << k.what;
    }
}

TEST(FaustServer, AFaustMemberOfAGraphInstancePlays) {
    // The Faust member writes the graph's private bus "mix"; the probe member
    // after it stores that bus in control bus 5. The port "level" reaches the
    // Faust member's "gain" by label.
    constexpr const char* kGraph = R"({"name": "fpad",
        "buses": [{"name": "mix", "channels": 1}],
        "members": [
            {"def": "fg", "controls": {"out": "mix", "gain": 3}},
            {"def": "probe", "controls": {"in": "mix", "bus": 5}}],
        "surface": {"level": [{"member": 0, "control": "gain", "mul": 2}]}})";
    HarnessOptions wide;
    wide.audio_buses = 128;
    wide.control_buses = 256;
    ServerHarness h(wide);
    auto c = h.new_client();
    send_probe(*c);
    ASSERT_EQ(c->call(faust("fg", kGain), kCompileWait),
              with_args("/done", {S("/def_send"), S("faust"), S("fg")}));
    ASSERT_EQ(c->call(msg("/def_send", "graph", kGraph)), with_args("/done", {S("/def_send"), S("graph")}));
    c->send(msg("/graph_new", "fpad", 100, 0, 0));
    EXPECT_TRUE(c->sync().empty());

    auto bus5 = [&] {
        (void)h.wait_blocks(h.blocks() + 4);
        auto r = c->call(msg("/bus_get", 5));
        return r ? r->args : Values{};
    };
    EXPECT_EQ(bus5(), (Values{I(5), F(1.5f)}));  // 0.5 * 3
    c->send(msg("/node_set", 100, "level", 1.25f));
    EXPECT_TRUE(c->sync().empty());
    EXPECT_EQ(bus5(), (Values{I(5), F(1.25f)}));  // 0.5 * (1.25 * 2)
}


// With one starting seed, a Faust synth plays the same noise whether or not
// a message or scheduled packet that made a Faust synth was refused before
// it: the refusal puts back the count that seeds Faust synths, as it puts
// back the running seed.
TEST(FaustServer, ARefusedFaustSynthLeavesTheSeedOfTheNextOne) {
    // The first sample of the noise generator seeded through the synth, held.
    constexpr const char* kHeld = R"(import("stdfaust.lib"); process = no.rnoise : ba.sAndH(1 - 1');)";
    const auto held_sample = [](const std::vector<osc::Message>& refused) -> float {
        HarnessOptions opts;
        opts.configure = [](OscServer& s) { s.translator().set_seed(42); };
        ServerHarness h(std::move(opts));
        auto c = h.new_client();
        send_probe(*c);
        EXPECT_EQ(c->call(faust("held", kHeld), kCompileWait),
                  with_args("/done", {S("/def_send"), S("faust"), S("held")}));
        // A transport that governs group 1500 only.
        c->send(msg("/group_new", 1500, 0, 0));
        for (const osc::Message& m : {msg("/transport_set", 0, 120.0), msg("/transport_group", 1500)}) {
            const auto r = c->call(m);
            EXPECT_TRUE(r && r->address == "/done") << m.address;
        }
        for (const osc::Message& m : refused) {
            const auto r = c->call(m);
            EXPECT_TRUE(r && r->address == "/fail") << m.address;
        }
        c->send(msg("/synth_new", "held", 2000, 0, 0, "out", kBus));
        const std::vector<float> v = read_through_probes(h, *c, 1);
        return v.empty() ? NAN : v[0];
    };
    const float alone = held_sample({});
    ASSERT_TRUE(std::isfinite(alone));
    ASSERT_NE(alone, 0.0f);
    const osc::Blob outside{osc::encode_packet(P(msg("/synth_new", "held", 1999, 0, 0)))};
    const std::vector<osc::Message> refusals[] = {
        {msg("/synth_new", "held", 1999, 5, 0)},              // add action out of range, after the synth was made
        {msg("/sched_atTransport", 10, outside)},  // a packet outside the transport's group
        {msg("/synth_new", "held", 1999, 5, 0), msg("/sched_atTransport", 10, outside)},
    };
    for (const auto& r : refusals) EXPECT_EQ(held_sample(r), alone) << r.size() << " refused, first " << r[0].address;
}

}  // namespace
