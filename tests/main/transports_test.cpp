// The program's transports beside UDP, end to end: the real `tarnweave` on a
// headless PipeWire stack, driven over TCP, WebSocket and the shared-memory
// segment on 127.0.0.1, with the client streams they carry.
// clang-format off
#include <utility>  // before the Asio headers: with GCC 12 in C++20 they need std::exchange
// clang-format on

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "tests/main/program_run.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/ring_client.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace tarnweave;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

osc::Message msg(std::string address, std::vector<osc::Value> args = {}) {
    return osc::Message{std::move(address), std::move(args)};
}

std::optional<osc::Message> decode(std::span<const std::uint8_t> bytes) {
    auto p = osc::decode_packet(bytes);
    if (!p || !std::holds_alternative<osc::Message>(*p)) return std::nullopt;
    return std::get<osc::Message>(std::move(*p));
}

using tw_test::count_of;
using tw_test::have_pipewire;
using tw_test::RingClient;
using tw_test::TcpClient;
using tw_test::WsClient;
constexpr auto frame = tw_test::tcp_frame;

osc::Message sync_msg(std::int32_t id) {
    return msg("/server_sync", {id});
}
bool is_sync_reply(const std::optional<osc::Message>& m, std::int32_t id) {
    return m && m->address == "/server_sync.reply" && m->args == std::vector<osc::Value>{osc::Value(id)};
}

// Writes the frame count since it started to audio bus 20.
constexpr const char* kRampDef = R"({"name": "ramp", "ugens": [
    {"kind": "Phasor", "inputs": [{"const": 0}, {"const": 1}, {"const": 0}, {"const": 1e9}, {"const": 0}]},
    {"kind": "Out", "inputs": [{"const": 20}, {"ugen": 0}]}]})";

// "/server_sync" `id` padded with a string argument it ignores to exactly
// `size` bytes (a multiple of four).
Bytes padded_sync(std::int32_t id, std::size_t size) {
    osc::Message m = sync_msg(id);
    m.args.emplace_back(std::string());
    const std::size_t bare = osc::encode_message(m).size();
    m.args.back() = std::string(size - bare, 'x');
    return osc::encode_message(m);
}

// ---- clients ----------------------------------------------------------------

struct UdpClient {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    UdpClient() { wait_at_most(2); }
    void wait_at_most(long seconds) const {
        timeval tv{seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpClient() { ::close(fd); }
    void send(const osc::Message& m) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(57110);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto b = osc::encode_message(m);
        (void)sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::optional<osc::Message> recv() const {
        Bytes buf(65536);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return std::nullopt;
        return decode(std::span(buf.data(), static_cast<std::size_t>(n)));
    }
};

// ---- the program ------------------------------------------------------------

std::vector<std::string> no_persist(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-persist");
    return args;
}

// One run of the program on a fresh headless stack ("--no-persist" before
// `args`), with the INFO lines of its stream listeners. Quits in the
// destructor.
struct Program : tw_test::ListenerRun {
    std::string tcp_line;
    std::string ws_line;

    explicit Program(std::vector<std::string> args) : ListenerRun(no_persist(std::move(args))) {
        const std::string log = err();
        std::smatch m;
        if (std::regex_search(log, m, std::regex("OSC on TCP ([0-9.]+):([0-9]+) \\(length-prefixed\\)")))
            tcp_line = m[0];
        if (std::regex_search(
                log, m, std::regex("OSC on WebSocket ([0-9.]+):([0-9]+) \\(ws://, browser-reachable\\)")))
            ws_line = m[0];
    }
    ~Program() {
        if (pid > 0) quit();
    }
    [[nodiscard]] bool running() const { return pid > 0 && started; }
    // "/server_quit" over UDP; the exit status.
    int quit() {
        UdpClient c;
        // A server still working off a flooded command ring (and a sanitizer
        // build at that) answers late, but it must answer.
        c.wait_at_most(30);
        c.send(msg("/server_quit"));
        auto done = c.recv();
        EXPECT_TRUE(done && done->address == "/done");
        const int status = tw_test::wait_exit(pid);
        pid = -1;
        return status;
    }
    // Names of the program's threads.
    [[nodiscard]] std::vector<std::string> thread_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::string n = tw_test::read_all(e.path() / "comm");
            if (!n.empty() && n.back() == '\n') n.pop_back();
            names.push_back(n);
        }
        return names;
    }
};

// The status line the listener answers an upgrade request with, the request
// naming `host` and, when given, `origin`.
std::string upgrade_status(std::uint16_t port, const std::optional<std::string>& origin,
                           const std::string& host = "127.0.0.1") {
    TcpClient c(port);
    c.send_raw(std::vector<std::uint8_t>([&] {
        std::string req = "GET / HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (origin) req += "Origin: " + *origin + "\r\n";
        req += "\r\n";
        return std::vector<std::uint8_t>(req.begin(), req.end());
    }()));
    std::string got;
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
}

}  // namespace

// TCP framing: frames that share a segment or arrive byte by byte, a frame
// that does not decode, and the prefixes that close the connection (length
// 0, one byte over the frame ceiling) without any reply. The listeners bind
// loopback by default, their threads carry names the kernel accepts, and a
// TCP frame wakes the server loop at once.
TEST(Transports, TcpFramingAndDefaults) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    Program p({"--ws", "0", "--max-frame", "70000"});
    ASSERT_TRUE(p.running()) << p.err();
    EXPECT_EQ(p.tcp_line, "OSC on TCP 127.0.0.1:57110 (length-prefixed)") << p.err();
    EXPECT_EQ(p.ws_line.rfind("OSC on WebSocket 127.0.0.1:", 0), 0u) << p.err();

    {
        TcpClient c(p.tcp_port);
        // Two frames in one write, then a frame one byte at a time.
        Bytes two = frame(osc::encode_message(sync_msg(1)));
        const Bytes second = frame(osc::encode_message(sync_msg(2)));
        two.insert(two.end(), second.begin(), second.end());
        c.send_raw(two);
        EXPECT_TRUE(is_sync_reply(c.recv(), 1));
        EXPECT_TRUE(is_sync_reply(c.recv(), 2));
        for (const std::uint8_t byte : frame(osc::encode_message(sync_msg(3)))) {
            c.send_raw({byte});
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(is_sync_reply(c.recv(), 3));
        // Not OSC: logged, and the connection goes on.
        c.send_raw(frame({'n', 'o', 'p', 'e'}));
        c.send(sync_msg(4));
        EXPECT_TRUE(is_sync_reply(c.recv(), 4));
        // Unknown command over TCP: answered on the same connection.
        c.send(msg("/no_such_command"));
        auto fail = c.recv();
        ASSERT_TRUE(fail);
        EXPECT_EQ(fail->address, "/fail");

        // The wake-up: each frame is handled at once, not at the end of the
        // loop's 100 ms wait, which a frame sent just after the previous
        // answer would wait out whole. Half of it at the median leaves a busy
        // machine's delays room many times over.
        std::vector<std::chrono::steady_clock::duration> trips;
        for (std::int32_t i = 0; i < 21; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(is_sync_reply((c.send(sync_msg(100 + i)), c.recv()), 100 + i));
            trips.push_back(std::chrono::steady_clock::now() - t0);
        }
        std::sort(trips.begin(), trips.end());
        EXPECT_LT(trips[trips.size() / 2], 50ms) << "frames wait for the UDP time-out";
    }
    struct Closing {
        const char* what;
        std::uint32_t length;
    };
    for (const Closing& k : {Closing{"length 0", 0}, Closing{"one byte over the ceiling", 70001}}) {
        SCOPED_TRACE(k.what);
        TcpClient c(p.tcp_port);
        c.send_raw({static_cast<std::uint8_t>(k.length >> 24), static_cast<std::uint8_t>(k.length >> 16),
                    static_cast<std::uint8_t>(k.length >> 8), static_cast<std::uint8_t>(k.length)});
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        // A frame of exactly the ceiling is taken (a "/server_sync" padded
        // with a long string argument it ignores).
        const Bytes b = padded_sync(5, 70000);
        ASSERT_EQ(b.size(), 70000u);
        TcpClient c(p.tcp_port);
        c.send_raw(frame(b));
        EXPECT_TRUE(is_sync_reply(c.recv(), 5));
    }

    const auto names = p.thread_names();
    for (const char* want : {"tw-tcp-accept", "tw-ws-accept"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    const std::string log = p.err();
    EXPECT_EQ(log.find("cannot name thread"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "WARN malformed OSC packet from tcp client 1: "), 1u) << log;
    EXPECT_EQ(p.quit(), 0);
}

// The connection ceiling counts TCP and WebSocket together: past it, with
// every connection holding a bus stream (none to close for room), a
// connection is closed at accept with one warning; once a client leaves, a
// new one is taken again.
TEST(Transports, ClientCeiling) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    Program p({"--tcp", "0", "--ws", "0", "--max-clients", "3"});
    ASSERT_TRUE(p.running()) << p.err();
    auto a = std::make_unique<TcpClient>(p.tcp_port);
    TcpClient b(p.tcp_port);
    WsClient w(p.ws_port);
    ASSERT_TRUE(w.open());
    // A stream each, its first value at once and the next in ten minutes.
    const auto stream = msg("/bus_stream", {std::int32_t{600000}, std::int32_t{0}});
    for (TcpClient* c : {a.get(), &b}) {
        c->send(stream);
        c->send(sync_msg(1));
        bool synced = false;
        for (int i = 0; i < 4 && !synced; ++i) synced = is_sync_reply(c->recv(), 1);
        ASSERT_TRUE(synced);
    }
    w.send(stream);
    w.send(sync_msg(1));
    bool ws_synced = false;
    for (int i = 0; i < 4 && !ws_synced; ++i) ws_synced = is_sync_reply(w.recv(), 1);
    ASSERT_TRUE(ws_synced);
    {
        // The acceptor waits up to two seconds for room before it closes.
        TcpClient over(p.tcp_port);
        over.set_wait(30s);
        EXPECT_TRUE(over.closed_by_peer());
        WsClient over_ws(p.ws_port);
        EXPECT_FALSE(over_ws.open());
    }
    a.reset();
    std::this_thread::sleep_for(200ms);  // the reader sees the end and gives its slot back
    TcpClient again(p.tcp_port);
    again.send(sync_msg(2));
    EXPECT_TRUE(is_sync_reply(again.recv(), 2));
    const std::string log = p.err();
    EXPECT_EQ(count_of(log, "WARN refusing tcp connection: --max-clients ceiling reached"), 1u) << log;
    EXPECT_EQ(count_of(log, "WARN refusing ws connection: --max-clients ceiling reached"), 1u) << log;
    EXPECT_EQ(p.quit(), 0);
}

// WebSocket: binary messages in and out, text ignored, ping answered, and a
// page from a foreign origin refused while the listener is on loopback.
TEST(Transports, WebSocketMessages) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    Program p({"--no-tcp", "--ws", "0"});
    ASSERT_TRUE(p.running()) << p.err();
    EXPECT_TRUE(p.tcp_line.empty()) << "--no-tcp opens no TCP listener";

    WsClient c(p.ws_port);
    ASSERT_TRUE(c.open()) << c.handshake_error.message();
    ASSERT_TRUE(c.send(sync_msg(1)));
    EXPECT_TRUE(is_sync_reply(c.recv(), 1));
    // Text produces nothing: the next message read answers the binary after it.
    ASSERT_TRUE(c.send_text("/server_sync"));
    beast::error_code ec;
    c.ws.ping({}, ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(c.send(sync_msg(2)));
    EXPECT_TRUE(is_sync_reply(c.recv(), 2));
    EXPECT_EQ(c.pongs, 1);

    struct OriginCase {
        const char* origin;
        bool accepted;
    };
    for (const OriginCase& o :
         {OriginCase{"http://localhost:8000", true}, OriginCase{"http://127.0.0.1", true},
          OriginCase{"http://[::1]:3000", true}, OriginCase{"https://example.com", false},
          OriginCase{"http://localhost.example.com", false}, OriginCase{"null", false}}) {
        SCOPED_TRACE(o.origin);
        EXPECT_EQ(upgrade_status(p.ws_port, o.origin),
                  o.accepted ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden");
        WsClient page(p.ws_port, std::string(o.origin));
        ASSERT_EQ(page.open(), o.accepted);
        if (o.accepted) {
            ASSERT_TRUE(page.send(sync_msg(3)));
            EXPECT_TRUE(is_sync_reply(page.recv(), 3));
        }
    }
    // "/server_quit" over WebSocket ends the program as over UDP.
    ASSERT_TRUE(c.send(msg("/server_quit")));
    auto done = c.recv();
    EXPECT_TRUE(done && done->address == "/done");
    EXPECT_EQ(tw_test::wait_exit(p.pid), 0);
    p.pid = -1;
}

// "--bind" with a non-loopback address: both listeners take it, and the
// WebSocket listener still refuses pages from elsewhere. It takes clients
// that send no Origin, pages from a loopback host, and pages from the
// address the request was sent to; a page whose host is a name is refused
// even when Host repeats it, as a site that points its name here would.
TEST(Transports, BindElsewhere) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    Program p({"--tcp", "0", "--ws", "0", "--bind", "0.0.0.0"});
    ASSERT_TRUE(p.running()) << p.err();
    EXPECT_EQ(p.tcp_line.rfind("OSC on TCP 0.0.0.0:", 0), 0u) << p.err();
    EXPECT_EQ(p.ws_line.rfind("OSC on WebSocket 0.0.0.0:", 0), 0u) << p.err();

    struct OriginCase {
        std::optional<std::string> origin;
        std::string host;
        bool accepted;
    };
    const std::string port = std::to_string(p.ws_port);
    const OriginCase cases[] = {
        {std::nullopt, "192.0.2.7:" + port, true},
        {"http://localhost:8000", "192.0.2.7:" + port, true},
        {"http://127.0.0.1:3000", "studio.example", true},
        {"http://[::1]", "192.0.2.7", true},
        {"http://192.0.2.7:8080", "192.0.2.7:" + port, true},
        {"HTTP://192.0.2.7", "192.0.2.7", true},
        {"http://[2001:db8:0::7]:8080", "[2001:DB8::7]:" + port, true},
        {"https://example.com", "192.0.2.7:" + port, false},
        {"https://example.com", "example.com:" + port, false},
        {"http://studio.example:8080", "studio.example:" + port, false},
        {"http://192.0.2.70", "192.0.2.7", false},
        {"http://192.0.2.7.example.com", "192.0.2.7", false},
        {"http://192.0.2.7", "192.0.2.7.example.com", false},
        {"http://[2001:db8::7]", "[2001:db8::8]", false},
        {"http://localhost:80@example.com", "127.0.0.1", false},
        {"null", "192.0.2.7", false},
        {"http://", "", false},
        {"http://192.0.2.7", "", false},
    };
    for (const OriginCase& o : cases) {
        SCOPED_TRACE(o.origin.value_or("(no Origin)") + " to " + o.host);
        EXPECT_EQ(upgrade_status(p.ws_port, o.origin, o.host),
                  o.accepted ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden");
    }
    EXPECT_EQ(upgrade_status(p.ws_port, "http://localhost\r\nOrigin: https://example.com"),
              "HTTP/1.1 403 Forbidden")
        << "two Origin headers";

    WsClient page(p.ws_port, std::string("http://localhost:8000"));
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(page.send(sync_msg(1)));
    EXPECT_TRUE(is_sync_reply(page.recv(), 1));
    WsClient foreign(p.ws_port, std::string("https://example.com"));
    EXPECT_FALSE(foreign.open());
    EXPECT_EQ(p.quit(), 0);
}

namespace {

// Resident memory of a process, in KiB.
std::size_t rss_kib(pid_t pid) {
    const std::string status = tw_test::read_all("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// The task directories of a process's connection threads of one transport
// ("tcp" or "ws"): threads named "tarnweave-tcp-" and the connection id, or
// "tw-tcp-" and the id where the full name is too long for the kernel.
std::vector<fs::path> connection_threads(pid_t pid, const std::string& transport) {
    std::vector<fs::path> tasks;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = tw_test::read_all(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        for (const std::string& prefix : {"tarnweave-" + transport + "-", "tw-" + transport + "-"}) {
            if (name.size() > prefix.size() && name.rfind(prefix, 0) == 0 &&
                std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                            [](char c) { return c >= '0' && c <= '9'; }))
                tasks.push_back(task.path());
        }
    }
    return tasks;
}

// The largest stack among a process's connection threads of one transport,
// in KiB: the size of the mapping that holds each one's stack pointer while
// it waits in a system call. 0 when there is no such thread.
std::size_t connection_stack_kib(pid_t pid, const std::string& transport) {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> maps;
    {
        std::istringstream in(tw_test::read_all("/proc/" + std::to_string(pid) + "/maps"));
        for (std::string line; std::getline(in, line);) {
            std::uintptr_t lo = 0;
            std::uintptr_t hi = 0;
            if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &lo, &hi) == 2) maps.emplace_back(lo, hi);
        }
    }
    std::size_t largest = 0;
    for (const fs::path& task : connection_threads(pid, transport)) {
        // "number args... sp pc" while the thread waits in a system call.
        std::istringstream fields(tw_test::read_all(task / "syscall"));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() != 9) continue;
        const std::uintptr_t sp = std::stoull(f[7], nullptr, 16);
        for (const auto& [lo, hi] : maps)
            if (lo <= sp && sp < hi) largest = std::max<std::size_t>(largest, (hi - lo) / 1024);
    }
    return largest;
}

// The round trip of one "/server_sync" over UDP; nullopt when its answer
// did not come within the client's two-second wait.
std::optional<std::chrono::milliseconds> sync_round_trip(const UdpClient& c, std::int32_t id) {
    const auto t0 = std::chrono::steady_clock::now();
    c.send(sync_msg(id));
    for (auto m = c.recv(); m; m = c.recv())
        if (is_sync_reply(m, id))
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         t0);
    return std::nullopt;
}

}  // namespace

// A length prefix alone costs the server nothing: connections that announce
// frames of the full ceiling and send a byte of each leave its resident
// memory about where it was (each used to take the whole announced length at
// once), the readers run on small stacks, and a frame completed long after
// its prefix still arrives whole.
TEST(Transports, FrameMemoryFollowsTheBytes) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    Program p({"--tcp", "0"});
    ASSERT_TRUE(p.running()) << p.err();
    constexpr std::size_t kCeiling = 16777216;
    const Bytes whole = frame(padded_sync(7, kCeiling));

    const std::size_t before = rss_kib(p.pid);
    ASSERT_GT(before, 0u);
    std::vector<std::unique_ptr<TcpClient>> announced;
    for (int i = 0; i < 16; ++i) {
        announced.push_back(std::make_unique<TcpClient>(p.tcp_port));
        if (i == 0) {
            // The first has sent a frame before, so the close of connections
            // that never send one (ten seconds after they connect) is not
            // its own, whichever connections get the room first.
            announced.back()->send(sync_msg(2));
            ASSERT_TRUE(is_sync_reply(announced.back()->recv(), 2));
        }
        announced.back()->send_raw(Bytes(whole.begin(), whole.begin() + 5));
    }
    {
        // Every reader has its connection once a later one is answered.
        TcpClient c(p.tcp_port);
        c.send(sync_msg(1));
        ASSERT_TRUE(is_sync_reply(c.recv(), 1));
    }
    std::this_thread::sleep_for(300ms);
    const std::size_t after = rss_kib(p.pid);
    EXPECT_LT(after, before + 32 * 1024) << "KiB resident before " << before << ", after " << after;

    const std::size_t stack = connection_stack_kib(p.pid, "tcp");
    EXPECT_GT(stack, 0u);
    EXPECT_LE(stack, 1024u);

    // The first may have to wait for the room of two frames of the ceiling
    // that others announced: theirs ends ten seconds after they connected.
    TcpClient& first = *announced.front();
    first.set_wait(30000ms);
    first.send_raw(Bytes(whole.begin() + 5, whole.end()));
    EXPECT_TRUE(is_sync_reply(first.recv(), 7));
    EXPECT_EQ(p.quit(), 0);
}

// Connections that never finish the WebSocket upgrade hold their slots for
// ten seconds, not for ever: a full house of them locks later clients out
// only until they are closed, and their threads run on small stacks.
TEST(Transports, IdleUpgradesAreClosed) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    Program p({"--tcp", "0", "--ws", "0"});
    ASSERT_TRUE(p.running()) << p.err();

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<TcpClient>> idle;
    const std::string half_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<TcpClient>(p.ws_port));
        idle.back()->send_raw(Bytes(half_request.begin(), half_request.end()));
    }
    // Each has its thread once the acceptor has taken it.
    for (int i = 0; i < 500 && connection_threads(p.pid, "ws").size() < 64; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(connection_threads(p.pid, "ws").size(), 64u);
    {
        TcpClient over(p.tcp_port);
        over.set_wait(30s);  // past the acceptor's wait for room
        EXPECT_TRUE(over.closed_by_peer()) << "the 65th connection is refused";
    }
    const std::size_t stack = connection_stack_kib(p.pid, "ws");
    EXPECT_GT(stack, 0u);
    EXPECT_LE(stack, 1024u);

    int open_at_deadline = 0;
    for (auto& c : idle) {
        const auto left = t0 + 25s - std::chrono::steady_clock::now();
        c->set_wait(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), 1ms));
        if (!c->closed_by_peer()) ++open_at_deadline;
    }
    EXPECT_EQ(open_at_deadline, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s) << "closed before the upgrade time ran out";

    std::this_thread::sleep_for(200ms);  // the threads give their slots back as they end
    TcpClient tcp(p.tcp_port);
    tcp.send(sync_msg(2));
    EXPECT_TRUE(is_sync_reply(tcp.recv(), 2));
    WsClient ws(p.ws_port);
    ASSERT_TRUE(ws.open()) << ws.handshake_error.message();
    ASSERT_TRUE(ws.send(sync_msg(3)));
    EXPECT_TRUE(is_sync_reply(ws.recv(), 3));
    EXPECT_EQ(p.quit(), 0);
}

// A TCP and a WebSocket client that stop reading while a fast tap stream
// fills their connections slow nobody else down: a UDP client's
// "/server_sync" is answered at its usual pace throughout, and each stalled
// client is dropped with one warning once its queue of replies is full.
TEST(Transports, StalledReadersDelayNobody) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    Program p({"--tcp", "0", "--ws", "0", "--tap-frames", "65536"});
    ASSERT_TRUE(p.running()) << p.err();
    UdpClient udp;
    udp.send(msg("/def_send", {std::string("synth"), std::string(kRampDef)}));
    udp.send(msg("/synth_new", {std::string("ramp"), std::int32_t{2000}, std::int32_t{0}, std::int32_t{0}}));
    ASSERT_TRUE(sync_round_trip(udp, 1));

    // Snapshots of 32768 samples (128 KiB) every 10 ms, read by nobody.
    const osc::Message subscribe =
        msg("/bus_tapStream", {std::int32_t{10}, std::int32_t{32768}, std::int32_t{20}});
    TcpClient tcp(p.tcp_port);
    tcp.send(subscribe);
    auto done = tcp.recv();
    ASSERT_TRUE(done && done->address == "/done") << p.err();
    WsClient ws(p.ws_port);
    ASSERT_TRUE(ws.open());
    ASSERT_TRUE(ws.send(subscribe));
    done = ws.recv();
    ASSERT_TRUE(done && done->address == "/done") << p.err();

    const std::string tcp_drop = "WARN dropping tcp client 1: not draining its replies";
    const std::string ws_drop = "WARN dropping ws client 1: not draining its replies";
    std::vector<std::chrono::milliseconds> trips;
    int unanswered = 0;
    std::int32_t id = 100;
    const auto t0 = std::chrono::steady_clock::now();
    // At least three seconds, and on until both are dropped (or 30 s).
    while (std::chrono::steady_clock::now() - t0 < 30s) {
        const auto rtt = sync_round_trip(udp, id++);
        if (rtt)
            trips.push_back(*rtt);
        else
            ++unanswered;
        const std::string log = p.err();
        if (std::chrono::steady_clock::now() - t0 > 3s && log.find(tcp_drop) != std::string::npos &&
            log.find(ws_drop) != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    // Every sync answered within the client's two-second wait, and half of
    // them within 50 ms: a loop held up by a stalled writer would leave them
    // waiting for seconds, or unanswered.
    EXPECT_EQ(unanswered, 0);
    ASSERT_FALSE(trips.empty());
    std::sort(trips.begin(), trips.end());
    EXPECT_LT(trips[trips.size() / 2], 50ms) << "slowest round trip " << trips.back().count() << " ms";
    std::this_thread::sleep_for(200ms);
    const std::string log = p.err();
    EXPECT_EQ(count_of(log, tcp_drop), 1u) << log;
    EXPECT_EQ(count_of(log, ws_drop), 1u) << log;
    EXPECT_EQ(count_of(log, "dropping tcp client 1"), 1u) << log;
    EXPECT_EQ(count_of(log, "ws client 1"), 1u) << log;
    EXPECT_TRUE(sync_round_trip(udp, 1));
    EXPECT_EQ(p.quit(), 0);
}

namespace {

// Checks every "/bus_tapStream.reply" of bus 20: the sample count, a write
// position on a block boundary, and samples that count up by one from the
// oldest to the newest (a torn copy would jump by the ring length).
struct SnapshotCheck {
    int good = 0;
    int bad = 0;
    std::string first_fault;
    void take(const osc::Message& m, std::size_t frames) {
        const auto* bus = m.args.size() == 3 ? std::get_if<std::int32_t>(&m.args[0]) : nullptr;
        const auto* pos = m.args.size() == 3 ? std::get_if<std::int64_t>(&m.args[1]) : nullptr;
        const auto* blob = m.args.size() == 3 ? std::get_if<osc::Blob>(&m.args[2]) : nullptr;
        std::string fault;
        if (!bus || !pos || !blob || *bus != 20) {
            fault = "bad arguments";
        } else if (blob->bytes.size() != 4 * frames) {
            fault = "blob of " + std::to_string(blob->bytes.size()) + " bytes";
        } else if (*pos % 64 != 0) {
            fault = "position " + std::to_string(*pos);
        } else {
            std::vector<float> s(frames);
            std::memcpy(s.data(), blob->bytes.data(), blob->bytes.size());
            for (std::size_t i = 1; i < frames && fault.empty(); ++i)
                if (s[i] != s[i - 1] + 1.0f)
                    fault = "sample " + std::to_string(i) + ": " + std::to_string(s[i - 1]) + " then " +
                            std::to_string(s[i]);
        }
        if (fault.empty()) {
            ++good;
        } else {
            if (first_fault.empty()) first_fault = fault;
            ++bad;
        }
    }
};

}  // namespace

// The shared segment: the header the program writes, a command through ring
// A answered in ring B, the tap table and meter of a routed bus, bus streams
// at their period to the ring client, tap streams of the right length and
// without torn blocks to a UDP and a TCP client at once, and "/server_quit"
// through the ring.
TEST(Transports, SharedSegmentAndStreams) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    tw_test::TempDir seg_dir;
    const std::string path = seg_dir.file("segment");
    Program p({"--tcp", "0", "--shm", path, "--taps", "2", "--tap-frames", "1000", "--control-buses", "40"});
    ASSERT_TRUE(p.running()) << p.err();
    EXPECT_NE(p.err().find("INFO shared segment at " + path + " (ABI v6)"), std::string::npos) << p.err();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RingClient ring(path);
    ASSERT_NE(ring.base, nullptr);
    EXPECT_EQ(std::memcmp(ring.base, "TARN", 4), 0);
    EXPECT_EQ(ring.at<std::uint32_t>(4), 6u);
    EXPECT_EQ(ring.at<std::uint64_t>(8), std::bit_cast<std::uint64_t>(48000.0));
    EXPECT_EQ(ring.at<std::uint32_t>(24), 65536u);
    EXPECT_EQ(ring.at<std::uint32_t>(28), 40u);
    EXPECT_EQ(ring.at<std::uint32_t>(32), 2u);
    EXPECT_EQ(ring.at<std::uint32_t>(36), 1024u);
    EXPECT_EQ(ring.at<std::uint32_t>(40), 128u);
    EXPECT_EQ(ring.size, 132288u + 192 + 2 * (64 + 4096));
    // The device may take a while to start pulling blocks on a loaded machine.
    const std::uint64_t clock0 = ring.at<std::uint64_t>(16);
    for (int i = 0; i < 1000 && ring.at<std::uint64_t>(16) == clock0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(ring.at<std::uint64_t>(16), clock0) << "the engine publishes its frame clock";

    ring.send(sync_msg(9));
    EXPECT_TRUE(is_sync_reply(ring.recv(), 9));

    UdpClient udp;
    udp.send(msg("/def_send", {std::string("synth"), std::string(kRampDef)}));
    udp.send(msg("/synth_new", {std::string("ramp"), std::int32_t{2000}, std::int32_t{0}, std::int32_t{0}}));
    udp.send(sync_msg(1));
    for (auto m = udp.recv(); m && !is_sync_reply(m, 1); m = udp.recv()) {
    }

    // A UDP client asks for far more than a datagram holds: half the ring.
    udp.send(msg("/bus_tapStream", {std::int32_t{10}, std::int32_t{100000}, std::int32_t{20}}));
    auto done = udp.recv();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->address, "/done");
    TcpClient tcp(p.tcp_port);
    tcp.send(msg("/bus_tapStream", {std::int32_t{10}, std::int32_t{300}, std::int32_t{20}}));

    // Control buses to the ring client every 20 ms; bus 50 is past the count.
    // The ring and UDP are served in different steps of the loop: the bus is
    // set (and synced) before the stream starts, so every reply holds it.
    udp.send(msg("/bus_set", {std::int32_t{5}, 0.5f}));
    udp.send(sync_msg(2));
    for (auto m = udp.recv(); m && !is_sync_reply(m, 2); m = udp.recv()) {
    }
    ring.send(msg("/bus_stream", {std::int32_t{20}, std::int32_t{5}, std::int32_t{50}}));

    SnapshotCheck udp_snaps;
    SnapshotCheck tcp_snaps;
    std::thread tcp_reader([&] {
        const auto end = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < end) {
            auto m = tcp.recv();
            if (m && m->address == "/bus_tapStream.reply") tcp_snaps.take(*m, 300);
        }
    });
    int bus_replies = 0;
    bool bus_values_ok = true;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 1s) {
        auto m = udp.recv();
        if (m && m->address == "/bus_tapStream.reply") udp_snaps.take(*m, 512);
        while (true) {
            const std::uint32_t head = ring.word(65664).load(std::memory_order_acquire);
            if (head == ring.word(65668).load()) break;
            auto r = ring.recv();
            if (!r || r->address != "/bus_stream.reply") continue;
            ++bus_replies;
            bus_values_ok = bus_values_ok && r->args == std::vector<osc::Value>{
                                                            osc::Value(std::int32_t{5}), osc::Value(0.5f),
                                                            osc::Value(std::int32_t{50}), osc::Value(0.0f)};
        }
    }
    tcp_reader.join();
    EXPECT_GT(udp_snaps.good, 20);
    EXPECT_EQ(udp_snaps.bad, 0) << udp_snaps.first_fault;
    EXPECT_GT(tcp_snaps.good, 20);
    EXPECT_EQ(tcp_snaps.bad, 0) << tcp_snaps.first_fault;
    // About fifty in a second at a 20 ms period; loose bounds for a busy machine.
    EXPECT_GE(bus_replies, 15);
    EXPECT_LE(bus_replies, 60);
    EXPECT_TRUE(bus_values_ok);

    // Both streams share one tap; the engine's table and meter show the bus.
    const std::size_t table = 131264 + 4 * 40;
    EXPECT_EQ(ring.at<std::int32_t>(table + 4 * 20), 0);
    EXPECT_EQ(ring.at<std::int32_t>(table + 4 * 21), -1);
    EXPECT_GT(ring.at<float>(table + 512 + 4 * 20), 1.0f);

    ring.send(msg("/server_quit"));
    // Stream messages still queued in the ring may come first.
    auto bye = ring.recv();
    const auto quit_by = std::chrono::steady_clock::now() + 30s;
    while (bye && bye->address != "/done" && std::chrono::steady_clock::now() < quit_by) bye = ring.recv();
    EXPECT_TRUE(bye && bye->address == "/done");
    EXPECT_EQ(tw_test::wait_exit(p.pid), 0);
    p.pid = -1;
}

namespace {

// "/bus_fill" of three (bus, count, value) triples over the first `buses`
// control buses: a 60-byte packet, so that its 64-byte records tile ring A
// exactly; it asks for no reply and logs nothing.
Bytes fill_packet(std::int32_t buses) {
    Bytes p = osc::encode_message(msg("/bus_fill", {std::int32_t{0}, buses, 0.125f, std::int32_t{0}, buses,
                                                    0.25f, std::int32_t{0}, buses, 0.5f}));
    EXPECT_EQ(p.size(), 60u);
    return p;
}

// Waits up to `seconds` for the reply to "/server_sync" `id` over UDP.
bool udp_sync(const UdpClient& udp, std::int32_t id, int seconds) {
    udp.send(sync_msg(id));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
        if (is_sync_reply(udp.recv(), id)) return true;
    return false;
}

// The ramp (on bus 20) and "default" (on bus 0) playing, with bus 0 routed
// to tap 0 and bus 20 to tap 1.
void play_ramp_beside_default(const UdpClient& udp) {
    udp.send(msg("/def_send", {std::string("synth"), std::string(kRampDef)}));
    udp.send(msg("/synth_new", {std::string("ramp"), std::int32_t{2000}, std::int32_t{0}, std::int32_t{0}}));
    udp.send(
        msg("/synth_new", {std::string("default"), std::int32_t{2001}, std::int32_t{0}, std::int32_t{0}}));
    udp.send(msg("/bus_tap", {std::int32_t{0}, std::int32_t{1}}));
    udp.send(msg("/bus_tap", {std::int32_t{20}, std::int32_t{1}}));
}

// How many synths the engine counted at its last block, as
// "/server_status" reports; nothing when no report comes.
std::optional<std::int32_t> engine_synths(const UdpClient& udp) {
    udp.send(msg("/server_status"));
    for (int i = 0; i < 50; ++i) {
        const auto m = udp.recv();
        if (m && m->address == "/server_status.reply" && m->args.size() >= 3)
            if (const auto* n = std::get_if<std::int32_t>(&m->args[2])) return *n;
    }
    return std::nullopt;
}

// The program on a segment file of its own ("--no-tcp", "--shm" and `args`)
// and a ring client mapped on that file.
struct ShmRun {
    tw_test::TempDir seg_dir;
    std::string path = seg_dir.file("segment");
    Program p;
    RingClient ring;

    explicit ShmRun(const std::vector<std::string>& args) : p(with_path(path, args)), ring(path) {}
    [[nodiscard]] bool ready() const { return p.running() && ring.base != nullptr; }

  private:
    static std::vector<std::string> with_path(const std::string& path, const std::vector<std::string>& args) {
        std::vector<std::string> all{"--no-tcp", "--shm", path};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

}  // namespace

// Positions and lengths in ring A are written by the client: a head far
// ahead of the tail, a tail moved past the head, a length word larger than
// any packet or than what was published. None of them may stall the server
// or stop it reading the ring; each time, the ring and UDP are answered
// again at once. The data area is full of records the server would take
// (each "/bus_fill" walks every control bus), so that walking 4 GiB of them
// as published records would keep the server busy for minutes.
TEST(Transports, HostileCommandRingPositions) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    ShmRun run({"--control-buses", "1024"});
    ASSERT_TRUE(run.ready()) << run.p.err();
    Program& p = run.p;
    const RingClient& ring = run.ring;
    const Bytes fill = fill_packet(1024);

    struct Case {
        const char* what;
        // Given the tail: the head and tail to store, and the length word to
        // put at the tail (0: leave the tiled records).
        std::uint32_t head_ahead;
        std::uint32_t tail_ahead;
        std::uint32_t length_word;
    };
    const Case cases[] = {
        {"head 2^32 - 64 ahead", 0xFFFFFFC0u, 0, 0},
        {"tail moved 64 past the head", 0, 64, 0},
        {"head 2^31 ahead", 0x80000000u, 0, 0},
        {"length word 0xFFFFFFFF", 64, 0, 0xFFFFFFFFu},
        {"length word beyond what was published", 64, 0, 65532},
    };
    UdpClient udp;
    std::int32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t tail = ring.word(68).load();
        ASSERT_EQ(ring.word(64).load(), tail) << "the server drained the ring";
        // 1024 records of 64 bytes fill the data area from the tail on.
        for (std::uint32_t r = 0; r < 1024; ++r) {
            const std::uint32_t at = tail + 64 * r;
            const auto n = static_cast<std::uint32_t>(fill.size());
            for (std::uint32_t i = 0; i < 4; ++i)
                ring.base[128 + (at + i) % 65536] = static_cast<std::uint8_t>(n >> (8 * i));
            for (std::uint32_t i = 0; i < n; ++i) ring.base[128 + (at + 4 + i) % 65536] = fill[i];
        }
        if (c.length_word != 0)
            for (std::uint32_t i = 0; i < 4; ++i)
                ring.base[128 + (tail + i) % 65536] = static_cast<std::uint8_t>(c.length_word >> (8 * i));
        if (c.tail_ahead != 0) ring.word(68).store(tail + c.tail_ahead, std::memory_order_release);
        ring.word(64).store(tail + c.head_ahead, std::memory_order_release);

        // Walking what the positions claim would take minutes; skipping it
        // takes one turn of the server loop.
        bool skipped = false;
        for (int i = 0; i < 1000 && !skipped; ++i) {
            skipped = ring.word(68).load(std::memory_order_acquire) == ring.word(64).load();
            if (!skipped) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(skipped) << "the server still reads the ring: tail " << ring.word(68).load() << ", head "
                             << ring.word(64).load();
        ASSERT_TRUE(udp_sync(udp, ++id, 10));
        ring.send(sync_msg(++id));
        EXPECT_TRUE(is_sync_reply(ring.recv(), id)) << "the ring is read again";
    }
    EXPECT_EQ(p.quit(), 0);
}

// A client that refills ring A as fast as the server empties it: the
// server takes at most what was published when it began reading, then
// serves its other clients, so a UDP client is answered during the flood.
// Each record fills buses three times, so that a full ring keeps the server
// busy far longer than the flooding thread is ever descheduled. How many
// buses comes from this build's own speed, measured first, so that a ring
// takes at most about a second however slow the build (a sanitizer build
// takes seconds for what a release build does in a few milliseconds); the time
// one full ring takes, measured next, is the reference. UDP must be answered
// within a few rings' time while the flood still runs: a server that read on
// while the ring refilled would answer only once the flood ended.
TEST(Transports, CommandRingFloodLeavesRoomForUdp) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    ShmRun run({"--control-buses", "65536"});
    ASSERT_TRUE(run.ready()) << run.p.err();
    Program& p = run.p;
    const RingClient& ring = run.ring;
    using Clock = std::chrono::steady_clock;

    const auto record_of = [](std::int32_t buses) {
        const Bytes fill = fill_packet(buses);
        Bytes rec(64, 0);
        const auto n = static_cast<std::uint32_t>(fill.size());
        std::memcpy(rec.data(), &n, 4);
        std::memcpy(rec.data() + 4, fill.data(), fill.size());
        return rec;
    };
    // Publishes `count` records at once into the empty ring and returns how
    // long the server took to take them all (nothing past two minutes).
    const auto time_to_drain = [&](const Bytes& rec, std::uint32_t count) -> std::optional<Clock::duration> {
        const std::uint32_t head = ring.word(64).load(std::memory_order_relaxed);
        for (std::uint32_t r = 0; r < count; ++r)
            for (std::size_t i = 0; i < rec.size(); ++i) ring.base[128 + (head + 64 * r + i) % 65536] = rec[i];
        const auto t0 = Clock::now();
        ring.word(64).store(head + 64 * count, std::memory_order_release);
        while (ring.word(68).load(std::memory_order_acquire) != head + 64 * count) {
            if (Clock::now() - t0 > 120s) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
        return Clock::now() - t0;
    };
    constexpr std::uint32_t kRingRecords = 65536 / 64 - 1;
    const auto sample = time_to_drain(record_of(65536), 32);
    ASSERT_TRUE(sample) << "the server did not take 32 records";
    const double full_ring_s = std::chrono::duration<double>(*sample).count() * kRingRecords / 32;
    const auto buses =
        static_cast<std::int32_t>(std::clamp(65536.0 / std::max(full_ring_s, 1e-3), 256.0, 65536.0));
    const Bytes rec = record_of(buses);
    const auto one_ring = time_to_drain(rec, kRingRecords);
    ASSERT_TRUE(one_ring) << "the server did not take a full ring";
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(10 * *one_ring) + 5s;

    std::atomic<bool> stop{false};
    std::atomic<bool> flood_ended{false};
    std::thread flood([&] {
        const auto end = Clock::now() + 2 * limit;
        while (!stop.load(std::memory_order_relaxed) && Clock::now() < end) {
            const std::uint32_t head = ring.word(64).load(std::memory_order_relaxed);
            if (head - ring.word(68).load(std::memory_order_acquire) > 65536 - 64) continue;
            for (std::size_t i = 0; i < rec.size(); ++i) ring.base[128 + (head + i) % 65536] = rec[i];
            ring.word(64).store(head + 64, std::memory_order_release);
        }
        flood_ended = true;
    });
    std::this_thread::sleep_for(200ms);  // the flood is under way
    UdpClient udp;
    udp.wait_at_most(1);
    udp.send(sync_msg(7));
    bool answered = false;
    const auto t0 = Clock::now();
    while (!answered && Clock::now() - t0 < limit) answered = is_sync_reply(udp.recv(), 7);
    const bool during_flood = !flood_ended.load();
    stop = true;
    flood.join();
    EXPECT_TRUE(answered && during_flood)
        << "answered " << answered << ", flood still on " << during_flood << "; " << buses
        << " buses a record, a full ring taken in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*one_ring).count() << " ms";
    EXPECT_EQ(p.quit(), 0);
}

// A tap position another process wrote off the 64-sample grid, in the last
// tap, whose ring ends exactly at the end of the mapping (a page boundary):
// the engine goes on writing whole blocks inside the ring where its own count
// says, the position it publishes is on the grid again, and tap streams
// still carry untorn runs of the ramp.
TEST(Transports, TapPositionWrittenOffTheGrid) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    ShmRun run({"--taps", "1", "--tap-frames", "1024", "--control-buses", "704"});
    ASSERT_TRUE(run.ready()) << run.p.err();
    Program& p = run.p;
    const RingClient& ring = run.ring;
    // 132288 + 4 × 704 + (64 + 4 × 1024) = 139264 bytes: the tap ends a page.
    ASSERT_EQ(ring.size, 139264u);
    ASSERT_EQ(ring.size % static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 0u);
    constexpr std::size_t kTapHeader = 139264 - 4096 - 64;
    auto position = [&] { return ring.at<std::uint64_t>(kTapHeader); };

    UdpClient udp;
    udp.send(msg("/def_send", {std::string("synth"), std::string(kRampDef)}));
    udp.send(msg("/synth_new", {std::string("ramp"), std::int32_t{2000}, std::int32_t{0}, std::int32_t{0}}));
    udp.send(msg("/bus_tap", {std::int32_t{20}, std::int32_t{1}}));
    ASSERT_TRUE(udp_sync(udp, 1, 10));
    for (int i = 0; i < 200 && position() < 2048; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(position(), 2048u) << "the tap runs";

    // Past the end of the ring every block: 16383 mod 1024 is its last sample.
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(ring.base + kTapHeader))
        .store(16383, std::memory_order_release);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(udp_sync(udp, 2, 10)) << "the server died";
    const std::uint64_t after = position();
    EXPECT_EQ(after % 64, 0u) << after;
    EXPECT_LE(after, ring.at<std::uint64_t>(16)) << "the tap is never ahead of the frames rendered";

    udp.send(msg("/bus_tapStream", {std::int32_t{10}, std::int32_t{256}, std::int32_t{20}}));
    SnapshotCheck snaps;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 300ms) {
        auto m = udp.recv();
        if (m && m->address == "/bus_tapStream.reply") snaps.take(*m, 256);
    }
    EXPECT_GT(snaps.good, 5);
    EXPECT_EQ(snaps.bad, 0) << snaps.first_fault;
    EXPECT_EQ(p.quit(), 0);
}

// The bus-to-tap table is written by anyone mapping the segment: swapped
// entries (bus 20 naming the tap of bus 0 and the other way round) change
// nothing in the tap streams, which carry the ramp of bus 20 throughout.
TEST(Transports, TapStreamsFollowTheServersOwnRoutes) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    ShmRun run({"--taps", "2", "--tap-frames", "1024", "--control-buses", "64"});
    ASSERT_TRUE(run.ready()) << run.p.err();
    Program& p = run.p;
    UdpClient udp;
    play_ramp_beside_default(udp);
    ASSERT_TRUE(udp_sync(udp, 1, 10));
    // The table follows the control buses: one int per audio bus below 128.
    const std::size_t table = 131264 + 4 * 64;
    const auto entry = [&](std::size_t bus) {
        return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(run.ring.base + table + 4 * bus));
    };
    bool routed = false;
    for (int i = 0; i < 2000 && !routed; ++i) {
        routed = entry(0).load() == 0 && entry(20).load() == 1;
        if (!routed) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(routed) << "the engine routes bus 0 to tap 0 and bus 20 to tap 1";
    entry(20).store(0);
    entry(0).store(1);

    udp.send(msg("/bus_tapStream", {std::int32_t{10}, std::int32_t{256}, std::int32_t{20}}));
    SnapshotCheck snaps;
    const auto t0 = std::chrono::steady_clock::now();
    while (snaps.good + snaps.bad < 10 && std::chrono::steady_clock::now() - t0 < tw_test::kReplyBound) {
        auto m = udp.recv();
        if (m && m->address == "/bus_tapStream.reply") snaps.take(*m, 256);
    }
    EXPECT_EQ(snaps.good, 10);
    EXPECT_EQ(snaps.bad, 0) << snaps.first_fault;
    EXPECT_EQ(p.quit(), 0);
}

// A second program started on the same "--shm" path while the first runs
// is refused before it touches the file: the error names the path, and the
// first keeps its segment whole (size, header, control buses, tap table,
// rings) and goes on serving. The second asks for smaller sizes, which would
// cut the first's mapping short.
TEST(Transports, SecondServerOnTheSameSegmentIsRefused) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    ShmRun run({"--taps", "2", "--tap-frames", "1024", "--control-buses", "64"});
    ASSERT_TRUE(run.ready()) << run.p.err();
    Program& p = run.p;
    const RingClient& ring = run.ring;
    const std::string& path = run.path;
    UdpClient udp;
    udp.send(msg("/bus_set", {std::int32_t{5}, 0.75f}));
    udp.send(msg("/bus_tap", {std::int32_t{3}, std::int32_t{1}}));
    ASSERT_TRUE(udp_sync(udp, 1, 10));
    ring.send(sync_msg(2));
    ASSERT_TRUE(is_sync_reply(ring.recv(), 2));
    const std::size_t table = 131264 + 4 * 64;
    // The route is the engine's to apply, at its next block.
    for (int i = 0; i < 500 && ring.at<std::int32_t>(table + 4 * 3) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ring.at<std::int32_t>(table + 4 * 3), 0);
    const std::uint32_t ring_a = ring.word(64).load();
    const std::uint32_t ring_b = ring.word(65664).load();
    const Bytes header(ring.base, ring.base + 64);

    tw_test::TempDir second_dir;
    const pid_t second = tw_test::spawn_with_stack(
        {TW_TARNWEAVE_BIN, "--no-persist", "--no-tcp", "--shm", path, "--taps", "1", "--tap-frames", "64",
         "--control-buses", "8"},
        p.stack->runtime_dir(), second_dir.path() / "stdout.txt", second_dir.path() / "stderr.txt",
        {"NO_COLOR=1", "TARNWEAVE_AUDIO_HOST=pipewire"});
    ASSERT_GT(second, 0);
    // A second program that took the file over would run on once the first
    // died: it is given ten seconds to end and stopped after that.
    int wstatus = 0;
    pid_t ended = 0;
    for (int i = 0; i < 200 && ended == 0; ++i) {
        ended = ::waitpid(second, &wstatus, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(50ms);
    }
    if (ended == 0) {
        ::kill(second, SIGKILL);
        ::waitpid(second, &wstatus, 0);
    }
    ASSERT_NE(ended, 0) << "the second program still ran after ten seconds";
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1) << wstatus;
    const std::string err = tw_test::read_all(second_dir.path() / "stderr.txt");
    EXPECT_NE(err.find("refusing the shared-memory file " + path + ": another process holds it"),
              std::string::npos)
        << err;

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), ring.size) << "the file keeps its size";
    // The header but for the clocks the engine moves on.
    for (const std::size_t off : {0, 4, 24, 28, 32, 36, 40})
        EXPECT_EQ(std::memcmp(ring.base + off, header.data() + off, 4), 0) << "header offset " << off;
    EXPECT_EQ(ring.at<std::uint64_t>(8), std::bit_cast<std::uint64_t>(48000.0));
    EXPECT_EQ(ring.at<float>(131264 + 4 * 5), 0.75f);
    EXPECT_EQ(ring.at<std::int32_t>(table + 4 * 3), 0);
    EXPECT_EQ(ring.word(64).load(), ring_a);
    EXPECT_EQ(ring.word(65664).load(), ring_b);

    udp.send(msg("/bus_get", {std::int32_t{5}}));
    auto got = udp.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->address, "/bus_get.reply");
    EXPECT_EQ(got->args, (std::vector<osc::Value>{osc::Value(std::int32_t{5}), osc::Value(0.75f)}));
    ring.send(sync_msg(3));
    EXPECT_TRUE(is_sync_reply(ring.recv(), 3));
    EXPECT_EQ(p.quit(), 0);
}

// Another process cuts the segment's file to nothing and then grows it
// again, while a client sends through ring A, a synth plays, a ramp runs
// into a tapped bus and a UDP client streams that tap (so the audio thread
// and the server loop both touch the segment all the time). The program
// lives on private pages: it warns once that the rings are closed, answers
// over UDP, keeps both synths and its tap stream, and no longer serves the
// rings, not even through the file grown back.
TEST(Transports, SegmentFileCutShortUnderTheProgram) {
    if (!have_pipewire()) GTEST_SKIP() << "no PipeWire";
    tw_test::PortLock lock;
    ShmRun run({"--taps", "2", "--tap-frames", "1024", "--control-buses", "1024"});
    ASSERT_TRUE(run.ready()) << run.p.err();
    Program& p = run.p;
    const std::string warning = "the shared-memory file was cut short by another process";

    UdpClient udp;
    // The bus-to-tap table the cut zeroes would name tap 0 for every bus.
    play_ramp_beside_default(udp);
    ASSERT_TRUE(udp_sync(udp, 1, 10));
    run.ring.send(sync_msg(2));
    ASSERT_TRUE(is_sync_reply(run.ring.recv(), 2)) << "the ring serves before the cut";
    // The audio thread may start a while after the banner on a loaded
    // machine, and the engine counts synths as its blocks apply them: the
    // cut comes once it plays both, so that it lands on a running engine.
    bool playing = false;
    for (const auto t0 = std::chrono::steady_clock::now();
         !playing && std::chrono::steady_clock::now() - t0 < tw_test::kReplyBound;) {
        playing = engine_synths(udp) == 2;
        if (!playing) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(playing) << "the engine never played both synths";
    udp.send(msg("/bus_tapStream", {std::int32_t{10}, std::int32_t{256}, std::int32_t{20}}));

    // The sending client: a process of its own that refills ring A with
    // "/bus_fill" records as fast as the server takes them. The cut ends it
    // (it touches its own mapping past the new end); that is its affair.
    const Bytes fill = fill_packet(1024);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const RingClient& ring = run.ring;
        for (;;) {
            const std::uint32_t head = ring.word(64).load(std::memory_order_relaxed);
            if (head - ring.word(68).load(std::memory_order_acquire) > 65536 - 64) continue;
            const auto n = static_cast<std::uint32_t>(fill.size());
            for (std::uint32_t i = 0; i < 4; ++i)
                ring.base[128 + (head + i) % 65536] = static_cast<std::uint8_t>(n >> (8 * i));
            for (std::uint32_t i = 0; i < n; ++i) ring.base[128 + (head + 4 + i) % 65536] = fill[i];
            ring.word(64).store(head + 64, std::memory_order_release);
        }
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{writer};
    const std::uint32_t tail0 = run.ring.word(68).load(std::memory_order_acquire);
    bool taken = false;
    for (int i = 0; i < 1000 && !taken; ++i) {
        taken = run.ring.word(68).load(std::memory_order_acquire) - tail0 >= 64 * 64;
        if (!taken) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(taken) << "the server takes the client's records";

    // From here until the file has its size again, nothing in this process
    // touches the mapping.
    ASSERT_EQ(::truncate(run.path.c_str(), 0), 0);
    bool warned = false;
    std::optional<int> died;  // the wait status of a program that ended
    for (int i = 0; i < 2000 && !warned && !died; ++i) {
        warned = p.err().find(warning) != std::string::npos;
        if (warned) break;
        int status = 0;
        if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
            died = status;
            p.pid = -1;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(warned) << (!died ? std::string("no warning")
                            : WIFSIGNALED(*died)
                                ? "the program was killed by signal " + std::to_string(WTERMSIG(*died))
                                : "the program exited with status " + std::to_string(WEXITSTATUS(*died)));
    ASSERT_EQ(::truncate(run.path.c_str(), static_cast<off_t>(run.ring.size)), 0);

    ASSERT_TRUE(udp_sync(udp, 3, 10)) << "the program answers over UDP";

    // The engine still fills the tap, and the server still reads it. The
    // fresh pages held zeroes where the ramp had been: only snapshots taken
    // a whole ring after the first one seen here are wholly new.
    SnapshotCheck snaps;
    std::optional<std::int64_t> first_pos;
    const auto t0 = std::chrono::steady_clock::now();
    while (snaps.good + snaps.bad < 10 && std::chrono::steady_clock::now() - t0 < tw_test::kReplyBound) {
        auto m = udp.recv();
        if (!m || m->address != "/bus_tapStream.reply" || m->args.size() != 3) continue;
        const auto* pos = std::get_if<std::int64_t>(&m->args[1]);
        if (pos && !first_pos) first_pos = *pos;
        if (!pos || *pos >= *first_pos + 1024) snaps.take(*m, 256);
    }
    EXPECT_EQ(snaps.good, 10);
    EXPECT_EQ(snaps.bad, 0) << snaps.first_fault;
    // Counted by blocks run after the cut.
    EXPECT_EQ(engine_synths(udp), 2) << "both synths play on";

    // A client on the file grown back finds nobody reading its ring.
    const RingClient late(run.path);
    ASSERT_NE(late.base, nullptr);
    late.send(sync_msg(4));
    EXPECT_FALSE(late.recv()) << "the rings were let go";
    EXPECT_EQ(late.word(68).load(), 0u);

    ASSERT_TRUE(udp_sync(udp, 5, 10));
    EXPECT_EQ(count_of(p.err(), warning), 1u) << p.err();
    EXPECT_EQ(p.quit(), 0);
}
