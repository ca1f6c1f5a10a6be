// Warnings that come in floods are written at most once a second per kind,
// and the lines account for every occurrence: the refusals of a full command
// ring and the datagrams the kernel dropped in front of the server. Replies
// to a WebSocket client whose connection has ended are one line per client.
#include "tests/support/ws_client.hpp"  // first: it orders <utility> before Asio

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/logging/logging.hpp"
#include "src/logging/test_hooks.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/stderr_capture.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The log lines that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// The number in the first match of `pattern`'s group 1, or `otherwise`.
std::uint64_t number_in(const std::string& line, const std::regex& pattern, std::uint64_t otherwise) {
    std::smatch m;
    return std::regex_search(line, m, pattern) ? std::stoull(m[1].str()) : otherwise;
}

// The kernel's view of the UDP socket bound to 127.0.0.1:`port`
// (/proc/net/udp): bytes waiting to be read, and datagrams dropped.
struct UdpQueue {
    std::uint64_t waiting = 0;
    std::uint64_t drops = 0;
};
UdpQueue udp_queue(std::uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X ", port);
    std::ifstream in("/proc/net/udp");
    for (std::string line; std::getline(in, line);) {
        if (line.find(local) == std::string::npos) continue;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        // sl, local, remote, state, "tx_queue:rx_queue" (hex), ..., drops
        if (f.size() < 5) break;
        const std::string& queues = f[4];
        return UdpQueue{std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16), std::stoull(f.back())};
    }
    return {};
}

// Hundreds of "command FIFO full" refusals in a burst: one line at once,
// then at most one a second, and the counts add up to every refusal.
TEST(Warnings, CommandFifoFullIsLoggedOnceASecondWithTheCountHeldBack) {
    tw_test::StderrCapture capture;
    logging::reset_for_tests();
    ::setenv("NO_COLOR", "1", 1);
    logging::init(0);
    std::string text;
    constexpr int kRefused = 300;
    std::chrono::steady_clock::duration took{};
    {
        ServerHarness h;
        h.pause_clock();
        // The first message fills the ring and is refused itself.
        const osc::Bundle fill = overfull_node_run();
        const auto t0 = std::chrono::steady_clock::now();
        h.client.send(fill);
        for (int i = 1; i < kRefused; ++i) h.client.send(msg("/node_run", 0, 1));
        const auto replies = h.client.sync(1, 10000ms);
        took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(replies.size(), static_cast<std::size_t>(kRefused)) << "every sender still hears its /fail";
        // The held-back count is written on a later turn of the loop.
        std::this_thread::sleep_for(1300ms);
        h.resume_clock();
        h.shutdown();
    }
    text = capture.finish();
    logging::reset_for_tests();

    const auto lines = lines_with(text, "command FIFO full");
    ASSERT_FALSE(lines.empty()) << text;
    EXPECT_NE(lines[0].find("WARN FAILURE /node_run: command FIFO full"), std::string::npos) << lines[0];
    const std::regex more(R"((\d+) more suppressed since the last line)");
    std::uint64_t total = 0;
    for (const std::string& line : lines) {
        // A line written for a refusal counts it, plus those held back
        // before it; a summary line only those held back.
        const bool summary = line.find("FAILURE: command FIFO full:") != std::string::npos;
        total += number_in(line, more, 0) + (summary ? 0 : 1);
    }
    EXPECT_EQ(total, static_cast<std::uint64_t>(kRefused)) << text;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds + 2)) << text;
    EXPECT_GE(lines.size(), 2u) << "what was held back got its own line: " << text;
}

// A "/synth_new" refused with "command FIFO full" never reached the engine:
// the mirror does not show it, and its id is free for the next try.
TEST(Warnings, ASynthRefusedForAFullRingLeavesNoTrace) {
    ServerHarness h;
    h.pause_clock();
    h.client.send(overfull_node_run());
    h.client.send(msg("/synth_new", "default", 5000, 0, 0));
    h.client.send(msg("/node_query", 5000));
    bool refused = false;
    bool queried = false;
    for (const osc::Message& m : h.client.sync()) {
        if (m.address == "/fail" && m.args.size() >= 2 && m.args[0] == osc::Value(std::string("/synth_new")))
            refused = m.args[1] == osc::Value(std::string("command FIFO full"));
        if (m.address == "/node_query.reply") {
            queried = true;
            EXPECT_EQ(m.args, (std::vector<osc::Value>{I(5000), I(-1), I(-1), I(-1), I(-1)}))
                << "the refused synth is not in the mirror";
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(queried);
    h.resume_clock();
    EXPECT_TRUE(starts_a_fresh_synth(h.client, 5000));
    h.shutdown();
}

// Datagrams the kernel dropped while the server was not reading: each
// overflow is reported with its count, the second one held back until a
// second after the first line, and together they are the kernel's count.
TEST(Warnings, DroppedDatagramsAreCountedAndLoggedOnceASecond) {
    tw_test::StderrCapture capture;
    logging::reset_for_tests();
    ::setenv("NO_COLOR", "1", 1);
    logging::init(0);
    std::uint64_t dropped = 0;
    {
        auto [eng, handle] =
            engine::engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, engine::Limits{16, 4, 8, 8});
        auto bound = OscServer::bind("127.0.0.1", 0, std::move(handle), 48000.0, 48000.0);
        ASSERT_TRUE(bound.ok()) << bound.error();
        OscServer& server = *bound.value();
        const SockAddr addr = server.local_addr().value();
        UdpClient c;
        c.connect_to(addr);
        const auto bytes = osc::encode_message(msg("/bus_set", 0, 0.5f));
        // Far more than the receive buffer holds while nobody reads.
        const auto overflow = [&] {
            for (int i = 0; i < 150000; ++i) c.send_raw(bytes);
        };
        // Each run reads everything queued, then one empty datagram (a
        // wake-up, which the server skips): queued after the drops, it
        // carries their count. It lasts at least `least`; then the stop flag
        // ends it. No quit datagram: one left queued would end the next run
        // before it reads anything.
        std::atomic<int> stop{0};
        server.stop_on(stop);
        const auto run_for = [&](std::chrono::milliseconds least) {
            stop.store(0);
            std::thread loop([&] { (void)server.run(); });
            const auto start = std::chrono::steady_clock::now();
            const auto drained = [&](std::chrono::milliseconds at_least) {
                while (std::chrono::steady_clock::now() < start + 120s &&
                       (std::chrono::steady_clock::now() - start < at_least ||
                        udp_queue(addr.port).waiting != 0))
                    std::this_thread::sleep_for(20ms);
            };
            drained(0ms);
            c.send_raw({});
            drained(least);
            stop.store(1);
            loop.join();
        };
        overflow();
        const std::uint64_t first = udp_queue(addr.port).drops;
        run_for(300ms);
        overflow();
        dropped = udp_queue(addr.port).drops;
        ASSERT_GT(first, 0u) << "the kernel dropped nothing: the burst did not overflow the buffer";
        ASSERT_GT(dropped, first);
        run_for(1500ms);
    }
    const std::string text = capture.finish();
    logging::reset_for_tests();

    const auto lines = lines_with(text, "UDP receive buffer full");
    ASSERT_EQ(lines.size(), 2u) << text;
    const std::regex count(R"(UDP receive buffer full: (\d+) datagrams dropped since the last line)");
    EXPECT_EQ(number_in(lines[0], count, 0) + number_in(lines[1], count, 0), dropped) << text;
}

// Whether a thread of this process carries the name.
bool has_thread(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        if (std::getline(in, comm) && comm == name) return true;
    }
    return false;
}

// A WebSocket client that sent requests and went away before they were
// answered: its connection thread has ended while its frames still wait in
// the hub, so every reply meets a closed channel. One warning says so.
TEST(Warnings, RepliesToAWebSocketClientThatLeftAreLoggedOnce) {
    tw_test::StderrCapture capture;
    logging::reset_for_tests();
    ::setenv("NO_COLOR", "1", 1);
    logging::init(0);
    {
        DirectServer d;
        auto ws = d.server().listen_ws("127.0.0.1", 0);
        ASSERT_TRUE(ws.ok()) << ws.error();
        tw_test::WsClient c(ws->port);
        ASSERT_TRUE(c.open()) << c.handshake_error.message();
        // Three node queries: three replies.
        ASSERT_TRUE(c.send(msg("/node_query", 0, 0, 0)));
        // Half-closed: the server's connection thread reads the end, stops
        // taking replies and ends (it runs in this process, under its name).
        ASSERT_TRUE(has_thread("tarnweave-ws-1"));
        boost::beast::error_code ec;
        c.ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        ASSERT_FALSE(ec) << ec.message();
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (has_thread("tarnweave-ws-1") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(has_thread("tarnweave-ws-1")) << "the connection thread did not end";
        // Only now does the server thread take the frame.
        EXPECT_FALSE(d.server().drain_ws());
    }
    const std::string text = capture.finish();
    logging::reset_for_tests();
    EXPECT_EQ(lines_with(text, "reply channel closed before send").size(), 1u) << text;
}

}  // namespace
}  // namespace tarnweave::oscserver
