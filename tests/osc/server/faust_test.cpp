// Faust definitions through the real server over UDP: compile replies in
// request order, "/server_sync" waiting for compilations, controls by label,
// the cache files in a data directory, and their reload (restored from
// bitcode, or compiled again when the stored digest does not match the
// payload) by a new server on the same directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "src/faust/cache.hpp"
#include "src/faust/sha256.hpp"
#include "src/osc/server/server.hpp"
#include "src/server/defstore.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tarnweave;
using namespace tarnweave::oscserver;
using namespace tarnweave::oscserver::testing;
namespace fs = std::filesystem;
using osc::Value;
using tw_test::TempDir;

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

TEST(FaustServer, CompilesAnswerInOrderAndSyncWaitsForThem) {
    ServerHarness h;
    auto c = h.new_client();
    c->send(faust("a", "process = 0.25;"));
    c->send(faust("bad", "process = ;"));
    c->send(faust("b", kGain));
    auto before = c->sync();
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
}

TEST(FaustServer, AFailedRecompileKeepsTheEarlierDefinition) {
    ServerHarness h;
    auto c = h.new_client();
    c->send(faust("k", "process = 0.25;"));
    c->send(faust("k", "process = ;"));
    auto before = c->sync();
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
        ASSERT_EQ(c->sync().size(), 1u);
    }
    const std::string digest = faust::sha256_hex(kGain);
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
    const std::string new_digest = faust::sha256_hex(edited);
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

}  // namespace
