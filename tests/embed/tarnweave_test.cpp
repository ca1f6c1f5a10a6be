// The embedded server handle on a private headless PipeWire stack: what a
// data directory keeps across two servers, and a data directory that cannot
// be opened.
#include "src/embed/tarnweave.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarnweave;
namespace fs = std::filesystem;

// Writes control "v" to the audio bus named by control "bus".
constexpr const char* kDc =
    R"({"name": "kept", "controls": [{"name": "v", "default": 0}, {"name": "bus", "default": 0}],
    "ugens": [{"kind": "Out", "inputs": [{"control": 1}, {"control": 0}]}]})";

void send(Tarnweave& tw, const osc::Message& m) {
    const auto bytes = osc::encode_message(m);
    for (int i = 0; i < 2000 && !tw.rings().send(bytes); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The next reply within two seconds.
std::optional<osc::Message> reply(Tarnweave& tw) {
    std::vector<std::uint8_t> buf(65532);
    for (int i = 0; i < 2000; ++i) {
        const auto r = tw.rings().poll(buf);
        if (r.kind == embed::RingEndpoint::Polled::Kind::reply) {
            auto p = osc::decode_packet(std::span<const std::uint8_t>(buf.data(), r.length));
            if (!p || !std::holds_alternative<osc::Message>(*p)) return std::nullopt;
            return std::get<osc::Message>(std::move(*p));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// Starts "kept" as node 1200 and returns the first reply (after the notify's "/done").
std::string start_kept(Tarnweave& tw) {
    send(tw, {"/server_notify", {std::int32_t{1}}});
    if (auto r = reply(tw); !r || r->address != "/done") return "no /done for /server_notify";
    send(tw, {"/synth_new", {std::string("kept"), std::int32_t{1200}, std::int32_t{0}, std::int32_t{0}}});
    auto r = reply(tw);
    return r ? r->address : "no reply";
}

struct EmbeddedServer : ::testing::Test {
    tw_test::TempDir dir;
    std::optional<tw_test::HeadlessStack> stack;
    void SetUp() override {
        stack.emplace(dir.path() / "audio", TW_SOURCE_DIR);
        ASSERT_TRUE(stack->up) << "the headless audio stack did not come up";
        ::setenv("XDG_RUNTIME_DIR", stack->runtime_dir().c_str(), 1);
        ::unsetenv("PIPEWIRE_REMOTE");
        ::unsetenv("TARNWEAVE_AUDIO_HOST");
    }
};

TEST_F(EmbeddedServer, ADataDirectoryKeepsDefinitionsForTheNextServer) {
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    {
        auto tw = Tarnweave::open_with_data_dir(0, data);
        ASSERT_TRUE(tw.ok()) << tw.error();
        send(**tw, {"/def_send", {std::string("synth"), std::string(kDc)}});
        auto r = reply(**tw);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->address, "/done");
    }
    {
        auto tw = Tarnweave::open_with_data_dir(0, data);
        ASSERT_TRUE(tw.ok()) << tw.error();
        EXPECT_EQ(start_kept(**tw), "/node_start") << "reloaded from the data directory";
    }
    {
        auto tw = Tarnweave::open_with_data_dir(0, std::nullopt);
        ASSERT_TRUE(tw.ok()) << tw.error();
        EXPECT_EQ(start_kept(**tw), "/fail") << "without a data directory nothing is reloaded";
    }
}

TEST_F(EmbeddedServer, ADataDirectoryThatCannotBeOpenedLeavesTheServerRunning) {
    const fs::path file = dir.path() / "not-a-dir";
    tw_test::write_bytes(file.string(), {1, 2, 3});
    auto tw = Tarnweave::open_with_data_dir(0, file);
    ASSERT_TRUE(tw.ok()) << tw.error();
    send(**tw, {"/server_sync", {std::int32_t{5}}});
    auto r = reply(**tw);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->address, "/server_sync.reply");
}

// Each command the host writes wakes the server loop, which otherwise looks at
// the ring only every 2 ms (and then later still: the wait ran out at the
// kernel's next tick). Half the round trips must take less than half that
// interval; an unloaded machine needs a small fraction of it.
TEST_F(EmbeddedServer, AHostsServerSyncIsAnsweredWellBeforeTheRingPollInterval) {
    auto tw = Tarnweave::open_with_data_dir(0, std::nullopt);
    ASSERT_TRUE(tw.ok()) << tw.error();
    std::vector<std::uint8_t> buf(65532);
    std::vector<std::chrono::steady_clock::duration> waits;
    for (std::int32_t id = 1; id <= 41; ++id) {
        SCOPED_TRACE(id);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE((*tw)->rings().send(osc::encode_message({"/server_sync", {id}})));
        std::optional<osc::Message> r;
        while (!r && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
            const auto polled = (*tw)->rings().poll(buf);
            if (polled.kind != embed::RingEndpoint::Polled::Kind::reply) {
                std::this_thread::yield();
                continue;
            }
            auto p = osc::decode_packet(std::span<const std::uint8_t>(buf.data(), polled.length));
            ASSERT_TRUE(p && std::holds_alternative<osc::Message>(*p));
            r = std::get<osc::Message>(std::move(*p));
        }
        waits.push_back(std::chrono::steady_clock::now() - t0);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->address, "/server_sync.reply");
        EXPECT_EQ(r->args, std::vector<osc::Value>{osc::Value(id)});
        // Spread over the poll interval rather than lined up behind each reply.
        std::this_thread::sleep_for(std::chrono::microseconds(317 * id % 2000));
    }
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits[waits.size() / 2], std::chrono::milliseconds(1));
}

}  // namespace
