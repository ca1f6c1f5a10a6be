// The client library's WebSocket client against the real `tarnweave` program
// (headless PipeWire stack, WebSocket listener on 127.0.0.1): every packet
// goes through the tarnweave_ws_* functions alone; the test only builds and
// reads the OSC bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "ffi/tarnweave_ffi.h"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using Bytes = std::vector<std::uint8_t>;

osc::Message msg(std::string address, std::vector<osc::Value> args = {}) {
    return osc::Message{std::move(address), std::move(args)};
}

std::optional<osc::Message> decode(const Bytes& bytes) {
    auto p = osc::decode_packet(bytes);
    if (!p || !std::holds_alternative<osc::Message>(*p)) return std::nullopt;
    return std::get<osc::Message>(std::move(*p));
}

int32_t send(TarnweaveWsClient* c, const osc::Message& m) {
    const Bytes b = osc::encode_message(m);
    return tarnweave_ws_send(c, b.data(), b.size());
}

// The next packet: measured with a receive without a buffer, then copied
// into a buffer of exactly that size. Nothing when either step fails.
std::optional<osc::Message> recv(TarnweaveWsClient* c) {
    const int64_t n = tarnweave_ws_recv(c, nullptr, 65536, 5000);
    EXPECT_GT(n, 0) << tarnweave_ws_last_error();
    if (n <= 0) return std::nullopt;
    Bytes buf(static_cast<std::size_t>(n) + 4, 0xEE);
    const int64_t got = tarnweave_ws_recv(c, buf.data(), static_cast<std::size_t>(n), 5000);
    EXPECT_EQ(got, n);
    EXPECT_EQ(buf[static_cast<std::size_t>(n)], 0xEE) << "written past the measured length";
    if (got != n) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return decode(buf);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// One run of the program with only the WebSocket listener (port from its
// INFO line); a run the test did not end is asked to quit over UDP, and
// killed if it does not.
struct Program {
    tw_test::TempDir dir;
    std::optional<tw_test::HeadlessStack> stack;
    pid_t pid = -1;
    std::uint16_t ws_port = 0;

    Program() {
        stack.emplace(dir.path() / "audio", TW_SOURCE_DIR);
        if (!stack->up) return;
        pid = tw_test::spawn_with_stack({TW_TARNWEAVE_BIN, "-v", "--no-persist", "--no-tcp", "--ws", "0"},
                                        stack->runtime_dir(), dir.path() / "stdout.txt",
                                        dir.path() / "stderr.txt",
                                        {"NO_COLOR=1", "TARNWEAVE_AUDIO_HOST=pipewire"});
        if (pid <= 0) return;
        (void)tw_test::wait_for_banner(dir.path() / "stdout.txt");
        std::smatch m;
        const std::string log = err();
        if (std::regex_search(log, m, std::regex("OSC on WebSocket [0-9.]+:([0-9]+) ")))
            ws_port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    ~Program() {
        if (pid <= 0) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(57110);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const Bytes b = osc::encode_message(msg("/server_quit"));
        (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(fd);
        int wstatus = 0;
        for (int i = 0; i < 100 && ::waitpid(pid, &wstatus, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::waitpid(pid, &wstatus, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
        }
    }
    [[nodiscard]] std::string err() const { return tw_test::read_all(dir.path() / "stderr.txt"); }
};

// Connect, "/server_sync" answered with its id, "/server_status" answered,
// replies kept apart between two connections, packets that are no OSC
// leaving the connection open, and "/server_quit" over the client: "/done",
// then the connection ends and every later call on the handle fails.
TEST(WsLive, TheClientDrivesTheRealServer) {
    if (!fs::exists("/usr/bin/pipewire")) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    Program p;
    ASSERT_TRUE(p.stack->up) << "the headless audio stack did not come up";
    ASSERT_GT(p.pid, 0);
    ASSERT_NE(p.ws_port, 0) << p.err();

    TarnweaveWsClient* c = tarnweave_ws_connect("127.0.0.1", p.ws_port, "/");
    ASSERT_NE(c, nullptr) << tarnweave_ws_last_error();

    // The reply is measured, then copied: its exact bytes, nothing else.
    ASSERT_EQ(send(c, msg("/server_sync", {std::int32_t{41}})), 0);
    const Bytes want = osc::encode_message(msg("/server_sync.reply", {std::int32_t{41}}));
    EXPECT_EQ(tarnweave_ws_recv(c, nullptr, 65536, 5000), static_cast<int64_t>(want.size()));
    Bytes got(want.size() + 8, 0);
    ASSERT_EQ(tarnweave_ws_recv(c, got.data(), got.size(), 5000), static_cast<int64_t>(want.size()))
        << tarnweave_ws_last_error();
    got.resize(want.size());
    EXPECT_EQ(got, want);
    // Nothing more was sent: the next receive times out with 0.
    std::uint8_t spare[64];
    EXPECT_EQ(tarnweave_ws_recv(c, spare, sizeof spare, 100), 0);

    // A reply longer than the buffer is refused and dropped; the next arrives.
    ASSERT_EQ(send(c, msg("/server_sync", {std::int32_t{42}})), 0);
    ASSERT_EQ(send(c, msg("/server_sync", {std::int32_t{43}})), 0);
    EXPECT_EQ(tarnweave_ws_recv(c, spare, want.size() - 1, 5000), -3);
    EXPECT_EQ(std::string(tarnweave_ws_last_error()), "message " + std::to_string(want.size()) +
                                                          " bytes exceeds buffer " +
                                                          std::to_string(want.size() - 1));
    EXPECT_EQ(recv(c), msg("/server_sync.reply", {std::int32_t{43}}));

    // "/server_status": ten values; an idle server holds the root group only.
    ASSERT_EQ(send(c, msg("/server_status")), 0);
    const auto status = recv(c);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->address, "/server_status.reply");
    ASSERT_EQ(status->args.size(), 10u);
    EXPECT_EQ(status->args[0], osc::Value(std::int32_t{1}));
    EXPECT_EQ(status->args[1], osc::Value(std::int32_t{0})) << "UGens";
    EXPECT_EQ(status->args[2], osc::Value(std::int32_t{0})) << "synths";
    EXPECT_EQ(status->args[3], osc::Value(std::int32_t{1})) << "groups";
    EXPECT_EQ(status->args[4], osc::Value(std::int32_t{1})) << "definitions: the built-in \"default\"";
    EXPECT_TRUE(std::holds_alternative<float>(status->args[5]));
    EXPECT_TRUE(std::holds_alternative<float>(status->args[6]));
    EXPECT_EQ(status->args[8], osc::Value(48000.0)) << "the headless device's rate";
    EXPECT_TRUE(std::holds_alternative<std::int32_t>(status->args[9]));

    // A second connection, on another path: each gets its own replies only.
    TarnweaveWsClient* other = tarnweave_ws_connect("127.0.0.1", p.ws_port, "/osc");
    ASSERT_NE(other, nullptr) << tarnweave_ws_last_error();
    ASSERT_EQ(send(other, msg("/server_sync", {std::int32_t{7}})), 0);
    ASSERT_EQ(send(c, msg("/server_sync", {std::int32_t{8}})), 0);
    EXPECT_EQ(recv(other), msg("/server_sync.reply", {std::int32_t{7}}));
    EXPECT_EQ(recv(c), msg("/server_sync.reply", {std::int32_t{8}}));
    tarnweave_ws_close(other);

    // Packets that are no OSC (an empty message, text without an address,
    // a message cut inside its type tags) are dropped without an answer and
    // the connection stays open: the next reply is the sync after them.
    const std::string junk = "hello";
    Bytes cut = osc::encode_message(msg("/server_sync", {std::int32_t{9}}));
    cut.resize(cut.size() - 6);
    ASSERT_EQ(tarnweave_ws_send(c, nullptr, 32), 0);
    ASSERT_EQ(tarnweave_ws_send(c, reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), 0);
    ASSERT_EQ(tarnweave_ws_send(c, cut.data(), cut.size()), 0);
    ASSERT_EQ(send(c, msg("/server_sync", {std::int32_t{10}})), 0);
    EXPECT_EQ(recv(c), msg("/server_sync.reply", {std::int32_t{10}}));
    // The first is logged at once, the other two are counted and told about
    // on a line of their own once a second has passed.
    EXPECT_EQ(count_of(p.err(), "malformed OSC packet from ws client 1: "), 1u) << p.err();
    const std::string held = "malformed OSC packets from stream and ring clients: 2 more suppressed";
    for (int i = 0; i < 200 && count_of(p.err(), held) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count_of(p.err(), held), 1u) << p.err();

    // "/server_quit": answered "/done", then the program ends and the
    // connection with it; the handle reports the end and stays failed.
    ASSERT_EQ(send(c, msg("/server_quit")), 0);
    EXPECT_EQ(recv(c), msg("/done", {std::string("/server_quit")}));
    EXPECT_EQ(tarnweave_ws_recv(c, spare, sizeof spare, 10000), -2);
    // The program sends no close message: its exit ends the stream, a read
    // failure in the WebSocket layer's own words.
    const std::string ended = tarnweave_ws_last_error();
    EXPECT_TRUE(ended.starts_with("WebSocket protocol error: ")) << ended;
    EXPECT_EQ(tw_test::wait_exit(p.pid), 0);
    p.pid = -1;
    EXPECT_EQ(count_of(p.err(), "received /server_quit, shutting down"), 1u) << p.err();
    EXPECT_EQ(send(c, msg("/server_sync", {std::int32_t{11}})), -2);
    EXPECT_EQ(tarnweave_ws_last_error(), "Trying to work with closed connection: " + ended);
    EXPECT_EQ(tarnweave_ws_recv(c, spare, sizeof spare, 10), -2);
    tarnweave_ws_close(c);

    // The listener went with the program.
    EXPECT_EQ(tarnweave_ws_connect("127.0.0.1", p.ws_port, "/"), nullptr);
    EXPECT_EQ(std::string(tarnweave_ws_last_error()),
              "URL error: Unable to connect to ws://127.0.0.1:" + std::to_string(p.ws_port) + "/");
}

}  // namespace
