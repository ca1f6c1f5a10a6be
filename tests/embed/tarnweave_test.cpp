// The embedded server handle on a private headless PipeWire stack: what a
// data directory keeps across two servers, and a data directory that cannot
// be opened.
#include "src/embed/tarnweave.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "src/faust/helper.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/helper_children.hpp"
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

// The next reply within ten seconds (a sanitizer build on a busy machine
// takes its time over a reload).
std::optional<osc::Message> reply(Tarnweave& tw) {
    std::vector<std::uint8_t> buf(65532);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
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

// Replies past the reply ring's record, for a synth of 6000 controls that the
// data directory holds (its text is larger than a ring record): each is
// answered "/fail" with its command's address and its size, the command's
// other replies follow, and the server goes on answering.
TEST_F(EmbeddedServer, AReplyPastTheRingIsAnsweredWithItsSize) {
    const fs::path data = dir.path() / "data";
    std::string wide = R"({"name": "wide", "controls": [)";
    for (int i = 0; i < 6000; ++i)
        wide += std::string(i ? "," : "") + R"({"name": "c)" + std::to_string(i) + R"(", "default": 0})";
    wide += R"(], "ugens": [{"kind": "OutCtl", "inputs": [{"const": 200}, {"control": 0}]}]})";
    tw_test::write_text(data / "defs" / "synthdefs" / "wide.json", wide);
    auto tw = Tarnweave::open_with_data_dir(0, data);
    ASSERT_TRUE(tw.ok()) << tw.error();
    send(**tw, {"/synth_new", {std::string("wide"), std::int32_t{2000}, std::int32_t{0}, std::int32_t{0}}});
    const struct {
        osc::Message request;
        std::vector<std::string> then;  // the addresses of the replies after the failure
    } cases[] = {
        {{"/node_query", {std::int32_t{2000}}}, {}},
        {{"/def_query", {std::string("wide")}}, {"/done"}},
        {{"/group_queryTree", {std::int32_t{0}, std::int32_t{1}}}, {}},
        {{"/synth_getRange",
          {std::int32_t{2000}, std::int32_t{0}, std::int32_t{6000}, std::int32_t{0}, std::int32_t{6000},
           std::int32_t{0}, std::int32_t{6000}}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.address);
        send(**tw, c.request);
        send(**tw, {"/server_status", {}});
        std::vector<osc::Message> answers;
        for (auto r = reply(**tw); r; r = reply(**tw)) {
            if (r->address == "/server_status.reply") break;
            answers.push_back(std::move(*r));
        }
        ASSERT_EQ(answers.size(), 1 + c.then.size()) << "no /server_status.reply, or other replies";
        ASSERT_EQ(answers[0].address, "/fail");
        ASSERT_EQ(answers[0].args.size(), 2u);
        EXPECT_EQ(answers[0].args[0], osc::Value(c.request.address));
        const std::string* text = std::get_if<std::string>(&answers[0].args[1]);
        ASSERT_NE(text, nullptr);
        static const std::regex kSize(
            R"(reply of ([0-9]+) bytes does not fit the reply ring \(65532 bytes at most\))"
            R"(: TCP or WebSocket carry it)");
        std::smatch size;
        ASSERT_TRUE(std::regex_match(*text, size, kSize)) << *text;
        EXPECT_GT(std::stoull(size[1]), 65532u);
        for (std::size_t i = 0; i < c.then.size(); ++i) EXPECT_EQ(answers[1 + i].address, c.then[i]);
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

// Each command the host writes wakes the server loop, which otherwise takes
// the command ring only at the end of its 2 ms wait. Every round writes a
// "/server_sync" just after the previous reply, as the loop begins that wait:
// once through the host's endpoint, which wakes the loop, and once straight
// into the segment's ring, which does not (the reference, measured in the same
// run). The delays of a busy machine fall on both alike, so the woken round
// trips must beat the others by half the wait at the median; without the
// wake-up both wait alike and the difference is gone.
TEST_F(EmbeddedServer, AHostsServerSyncIsAnsweredWellBeforeTheRingPollInterval) {
    auto tw = Tarnweave::open_with_data_dir(0, std::nullopt);
    ASSERT_TRUE(tw.ok()) << tw.error();
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> buf(65532);
    // The round trip of one "/server_sync" `id`, written with or without the
    // wake-up; nothing when no answer came within ten seconds.
    const auto round_trip = [&](std::int32_t id, bool wake) -> std::optional<Clock::duration> {
        const auto bytes = osc::encode_message({"/server_sync", {id}});
        const auto t0 = Clock::now();
        const bool sent =
            wake ? (*tw)->rings().send(bytes) : (*tw)->segment().ring_write(engine::Segment::kRingA, bytes);
        EXPECT_TRUE(sent);
        if (!sent) return std::nullopt;
        while (Clock::now() - t0 < std::chrono::seconds(10)) {
            const auto polled = (*tw)->rings().poll(buf);
            if (polled.kind != embed::RingEndpoint::Polled::Kind::reply) {
                // Sleeping, not spinning: a spinning reader on a busy machine
                // loses its processor for whole time slices and measures those.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                continue;
            }
            const auto waited = Clock::now() - t0;
            auto p = osc::decode_packet(std::span<const std::uint8_t>(buf.data(), polled.length));
            EXPECT_TRUE(p && std::holds_alternative<osc::Message>(*p));
            if (!p || !std::holds_alternative<osc::Message>(*p)) return std::nullopt;
            const auto& m = std::get<osc::Message>(*p);
            EXPECT_EQ(m.address, "/server_sync.reply");
            EXPECT_EQ(m.args, std::vector<osc::Value>{osc::Value(id)});
            return waited;
        }
        return std::nullopt;
    };
    std::vector<Clock::duration> woken;
    std::vector<Clock::duration> polled;
    for (std::int32_t id = 1; id <= 41; ++id) {
        SCOPED_TRACE(id);
        const auto a = round_trip(2 * id, true);
        ASSERT_TRUE(a.has_value());
        woken.push_back(*a);
        const auto b = round_trip(2 * id + 1, false);
        ASSERT_TRUE(b.has_value());
        polled.push_back(*b);
    }
    std::sort(woken.begin(), woken.end());
    std::sort(polled.begin(), polled.end());
    const auto woken_median = woken[woken.size() / 2];
    const auto polled_median = polled[polled.size() / 2];
    EXPECT_LT(woken_median + std::chrono::milliseconds(1), polled_median)
        << "median round trip woken "
        << std::chrono::duration_cast<std::chrono::microseconds>(woken_median).count() << " us, unwoken "
        << std::chrono::duration_cast<std::chrono::microseconds>(polled_median).count() << " us";
}

// The children of this process that run the compile helper.
std::vector<int> helper_children() {
    return tw_test::helper_children(::getpid());
}

// The helper's scratch files in the private directories under `tmp`.
std::vector<fs::path> scratch_files(const fs::path& tmp) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(tmp, ec))
        for (const auto& f : fs::directory_iterator(d.path(), ec))
            if (f.path().filename().string().starts_with("faustc-")) found.push_back(f.path());
    return found;
}

TEST_F(EmbeddedServer, ClosingWhileFaustCompilesWaitEndsTheRunningHelperAtOnceAndLeavesNoScratch) {
    using Clock = std::chrono::steady_clock;
    tw_test::EnvGuard tmpdir({"TMPDIR"}, tw_test::EnvGuard::Start::AsIs);
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    tw_test::EnvGuard::set("TMPDIR", tmp.string());
    auto tw = Tarnweave::open_with_data_dir(0, std::nullopt);
    ASSERT_TRUE(tw.ok()) << tw.error();
    // Each compiles past the helper's processor-time limit.
    for (int i = 0; i < 4; ++i)
        send(**tw, {"/def_send", {std::string("faust"), "slow" + std::to_string(i),
                                  std::string("process = seq(i,16000,+(1));")}});
    // The first compile runs: its scratch files are there and a helper
    // works on it.
    std::vector<int> helpers;
    const auto end = Clock::now() + std::chrono::minutes(3);
    while ((helpers = helper_children()).empty() || scratch_files(tmp).empty()) {
        ASSERT_LT(Clock::now(), end) << "no compile started";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Far above the moments closing takes, far below the compiles' time.
    const auto asked = Clock::now();
    tw->reset();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(20));
    // Killed and reaped: none is left, not even as a zombie.
    for (int pid : helpers) {
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
        EXPECT_EQ(errno, ECHILD) << pid;
    }
    EXPECT_TRUE(helper_children().empty());
    EXPECT_TRUE(scratch_files(tmp).empty());
}

// The descriptors the process holds and what each refers to, from
// /proc/self/fd (the directory's own descriptor while it is read is there
// every time alike).
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        fds[std::stoi(entry.path().filename().string())] = ec ? std::string("?") : target.string();
    }
    return fds;
}

// The targets of the descriptors in `after` that `before` did not have.
std::string opened_since(const std::map<int, std::string>& before, const std::map<int, std::string>& after) {
    std::map<std::string, int> counts;
    for (const auto& [fd, target] : after)
        if (!before.contains(fd)) ++counts[target];
    std::string text;
    for (const auto& [target, n] : counts) text += " " + std::to_string(n) + " x " + target;
    return text;
}

// A host that opens and closes the server again and again keeps what it held:
// every descriptor the audio connection, the server and its threads opened is
// closed with the handle. Each server is asked for a sync (so it is running,
// its stream connected) and lives a few blocks more, so that the audio graph
// links its stream before it goes. The first cycle sets up what the process
// keeps once (the audio library's globals).
TEST_F(EmbeddedServer, OpeningAndClosingAgainAndAgainLeavesNoDescriptorOpen) {
    const auto cycle = [](int i) {
        auto tw = Tarnweave::open_with_data_dir(0, std::nullopt);
        ASSERT_TRUE(tw.ok()) << "cycle " << i << ": " << tw.error();
        send(**tw, {"/server_sync", {std::int32_t{i}}});
        auto r = reply(**tw);
        ASSERT_TRUE(r.has_value()) << "cycle " << i;
        EXPECT_EQ(r->address, "/server_sync.reply");
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 20 : 2));
    };
    cycle(0);
    const auto before = open_descriptors();
    for (int i = 1; i <= 300; ++i) {
        cycle(i);
        if (::testing::Test::HasFatalFailure()) return;
    }
    const auto after = open_descriptors();
    EXPECT_EQ(after.size(), before.size()) << "left open by 300 cycles:" << opened_since(before, after);
}

}  // namespace
