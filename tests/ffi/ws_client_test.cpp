// The WebSocket client family against a small Beast WebSocket server run on a
// thread of this test (127.0.0.1, a port the system picks): each case scripts
// what the server sends and checks what the client's calls return.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ffi/tarnweave_ffi.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

// Accepts one connection and hands its socket to `session` on a thread.
class OneShotServer {
  public:
    explicit OneShotServer(std::function<void(tcp::socket&)> session)
        : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, session = std::move(session)] {
            tcp::socket sock(ioc_);
            beast::error_code ec;
            acceptor_.accept(sock, ec);
            if (!ec) session(sock);
        });
    }
    ~OneShotServer() {
        beast::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A WebSocket session: handshake, then `script`.
std::function<void(tcp::socket&)> ws_session(std::function<void(Ws&)> script) {
    return [script = std::move(script)](tcp::socket& sock) {
        Ws ws(std::move(sock));
        beast::error_code ec;
        ws.next_layer().set_option(tcp::no_delay(true), ec);  // small scripted writes go out at once
        ws.accept(ec);
        if (!ec) script(ws);
    };
}

void send_binary(Ws& ws, std::size_t n, std::uint8_t fill) {
    ws.binary(true);
    ws.write(net::buffer(std::vector<std::uint8_t>(n, fill)));
}

// The next two bytes on the wire are an empty close frame from a client
// (opcode 8 with FIN, masked, no payload).
bool next_frame_is_empty_close(Ws& ws) {
    std::uint8_t head[2] = {0, 0};
    beast::error_code ec;
    net::read(ws.next_layer(), net::buffer(head), ec);
    return !ec && head[0] == 0x88 && head[1] == 0x80;
}

// Reads until the client's close frame or a failure; true for a close.
bool wait_for_close(Ws& ws) {
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
        ws.read(buf, ec);
        if (ec) return ec == websocket::error::closed;
        buf.clear();
    }
}

TarnweaveWsClient* connect(std::uint16_t port) {
    TarnweaveWsClient* c = tarnweave_ws_connect("127.0.0.1", port, "/");
    EXPECT_NE(c, nullptr) << tarnweave_ws_last_error();
    return c;
}

long thread_count() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

TEST(WsClient, SendsAndReceivesBinaryPacketsWithoutThreadsOfItsOwn) {
    OneShotServer server(ws_session([](Ws& ws) {
        beast::flat_buffer buf;
        beast::error_code ec;
        for (;;) {  // echo until the client closes
            ws.read(buf, ec);
            if (ec) return;
            ws.binary(true);
            ws.write(buf.data(), ec);
            buf.clear();
        }
    }));
    const long threads = thread_count();
    TarnweaveWsClient* c = connect(server.port());
    ASSERT_NE(c, nullptr);
    std::vector<std::uint8_t> packet(100);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(tarnweave_ws_send(c, packet.data(), packet.size()), 0);
    std::vector<std::uint8_t> got(200, 0xEE);
    ASSERT_EQ(tarnweave_ws_recv(c, got.data(), got.size(), 5000), 100);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), got.begin()));
    EXPECT_EQ(got[100], 0xEE);
    // NULL data sends an empty message whatever the length.
    ASSERT_EQ(tarnweave_ws_send(c, nullptr, 50), 0);
    ASSERT_EQ(tarnweave_ws_send(c, packet.data(), 3), 0);
    EXPECT_EQ(tarnweave_ws_recv(c, got.data(), got.size(), 5000), 0);
    EXPECT_EQ(tarnweave_ws_recv(c, got.data(), got.size(), 5000), 3);
    EXPECT_EQ(thread_count(), threads);
    tarnweave_ws_close(c);
}

TEST(WsClient, AReceiveWithNothingToReadTimesOutWithZeroAndTheConnectionStaysUsable) {
    std::atomic<bool> go{false};
    OneShotServer server(ws_session([&](Ws& ws) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        send_binary(ws, 8, 1);
        wait_for_close(ws);
    }));
    TarnweaveWsClient* c = connect(server.port());
    ASSERT_NE(c, nullptr);
    std::uint8_t buf[16];
    EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_STREQ(tarnweave_ws_last_error(), "");
    go = true;
    EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 5000), 8);
    tarnweave_ws_close(c);
}

TEST(WsClient, AMessageLongerThanTheBufferIsDroppedAndTheNextOneArrives) {
    OneShotServer server(ws_session([](Ws& ws) {
        send_binary(ws, 100, 0xAA);
        send_binary(ws, 5, 0xBB);
        wait_for_close(ws);
    }));
    TarnweaveWsClient* c = connect(server.port());
    ASSERT_NE(c, nullptr);
    std::vector<std::uint8_t> buf(99, 0);
    EXPECT_EQ(tarnweave_ws_recv(c, buf.data(), buf.size(), 5000), -3);
    EXPECT_STREQ(tarnweave_ws_last_error(), "message 100 bytes exceeds buffer 99");
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(tarnweave_ws_recv(c, buf.data(), buf.size(), 5000), 5);
    EXPECT_EQ(buf[4], 0xBB);
    tarnweave_ws_close(c);
}

TEST(WsClient, AReceiveWithoutABufferMeasuresTheMessageAndKeepsIt) {
    OneShotServer server(ws_session([](Ws& ws) {
        send_binary(ws, 100, 0xAA);
        send_binary(ws, 5, 0xBB);
        wait_for_close(ws);
    }));
    TarnweaveWsClient* c = connect(server.port());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(tarnweave_ws_recv(c, nullptr, 0, 5000), 100);
    EXPECT_EQ(tarnweave_ws_recv(c, nullptr, 1000, 5000), 100);
    std::vector<std::uint8_t> buf(100, 0);
    EXPECT_EQ(tarnweave_ws_recv(c, buf.data(), buf.size(), 5000), 100);
    EXPECT_EQ(buf[99], 0xAA);
    EXPECT_EQ(tarnweave_ws_recv(c, buf.data(), buf.size(), 5000), 5);
    EXPECT_EQ(buf[0], 0xBB);
    tarnweave_ws_close(c);
}

TEST(WsClient, TextMessagesAndPingsAreSkippedWithinOneReceive) {
    OneShotServer server(ws_session([](Ws& ws) {
        ws.text(true);
        ws.write(net::buffer(std::string("not a packet")));
        ws.ping({});
        send_binary(ws, 12, 0x42);
        wait_for_close(ws);
    }));
    TarnweaveWsClient* c = connect(server.port());
    ASSERT_NE(c, nullptr);
    std::uint8_t buf[64];
    EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 5000), 12);
    EXPECT_EQ(buf[11], 0x42);
    tarnweave_ws_close(c);
}

TEST(WsClient, AServerCloseFailsThisAndEveryLaterCall) {
    OneShotServer server(ws_session([](Ws& ws) {
        beast::error_code ec;
        ws.close(websocket::close_code::normal, ec);
    }));
    TarnweaveWsClient* c = connect(server.port());
    ASSERT_NE(c, nullptr);
    std::uint8_t buf[16] = {1, 2, 3};
    EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 5000), -2);
    EXPECT_STREQ(tarnweave_ws_last_error(), "connection closed");
    EXPECT_EQ(tarnweave_ws_send(c, buf, 3), -2);
    EXPECT_STREQ(tarnweave_ws_last_error(), "Trying to work with closed connection: connection closed");
    EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 10), -2);
    EXPECT_STREQ(tarnweave_ws_last_error(), "Trying to work with closed connection: connection closed");
    tarnweave_ws_close(c);
}

TEST(WsClient, CloseSendsACloseFrame) {
    std::atomic<int> saw_close{-1};
    {
        OneShotServer server(ws_session([&](Ws& ws) { saw_close = next_frame_is_empty_close(ws) ? 1 : 0; }));
        TarnweaveWsClient* c = connect(server.port());
        ASSERT_NE(c, nullptr);
        tarnweave_ws_close(c);
    }
    EXPECT_EQ(saw_close.load(), 1);
}

// Answers the opening handshake with a plain HTTP response.
std::function<void(tcp::socket&)> http_answer(http::status status, std::string location) {
    return [status, location](tcp::socket& sock) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(sock, buf, req, ec);
        http::response<http::string_body> res(status, 11);
        if (!location.empty()) res.set(http::field::location, location);
        res.prepare_payload();
        http::write(sock, res, ec);
    };
}

TEST(WsClient, ConnectFollowsRedirectsAndReportsHttpAndUrlErrors) {
    OneShotServer target(ws_session([](Ws& ws) {
        send_binary(ws, 4, 9);
        wait_for_close(ws);
    }));
    OneShotServer redirect(
        http_answer(http::status::found, "ws://127.0.0.1:" + std::to_string(target.port()) + "/moved"));
    TarnweaveWsClient* c = connect(redirect.port());
    ASSERT_NE(c, nullptr);
    std::uint8_t buf[8];
    EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 5000), 4);
    tarnweave_ws_close(c);

    OneShotServer secure(http_answer(http::status::moved_permanently, "wss://127.0.0.1:1/"));
    EXPECT_EQ(tarnweave_ws_connect("127.0.0.1", secure.port(), "/"), nullptr);
    EXPECT_STREQ(tarnweave_ws_last_error(), "URL error: TLS support not compiled in");

    OneShotServer missing(http_answer(http::status::not_found, ""));
    EXPECT_EQ(tarnweave_ws_connect("127.0.0.1", missing.port(), "/"), nullptr);
    EXPECT_STREQ(tarnweave_ws_last_error(), "HTTP error: 404 Not Found");
}

// Holds a hostile peer's session open until the test lets it go (or, as a
// last resort against a test that never does, five minutes have passed).
struct Release {
    std::atomic<bool> go{false};
    void wait() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!go && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

// The bound within which a call that gives up must have come back: the
// library's limits are 10 s; this leaves a slow, loaded machine a wide margin.
constexpr auto kGiveUpBound = std::chrono::seconds(120);

TEST(WsClient, ConnectGivesUpOnAServerThatNeverAnswersTheUpgrade) {
    Release release;
    OneShotServer server([&](tcp::socket&) { release.wait(); });  // accepts TCP, never answers
    auto attempt = std::async(std::launch::async, [&] {
        TarnweaveWsClient* c = tarnweave_ws_connect("127.0.0.1", server.port(), "/");
        return std::make_pair(c, std::string(tarnweave_ws_last_error()));
    });
    const bool came_back = attempt.wait_for(kGiveUpBound) == std::future_status::ready;
    release.go = true;  // a connect still waiting sees the connection end
    auto [c, text] = attempt.get();
    EXPECT_TRUE(came_back) << "connect still waiting after " << kGiveUpBound.count() << " s";
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(text, "IO error: no answer to the opening handshake within 10 s");
    tarnweave_ws_close(c);
}

TEST(WsClient, ASendThePeerNeverTakesGivesUpAndClosesTheConnection) {
    Release release;
    OneShotServer server(ws_session([&](Ws&) { release.wait(); }));  // never reads
    TarnweaveWsClient* c = connect(server.port());
    ASSERT_NE(c, nullptr);
    // Megabyte messages until a send fails: the socket buffers on both sides
    // hold a few megabytes, then the write waits for a reader that never comes.
    auto sending = std::async(std::launch::async, [c] {
        const std::vector<std::uint8_t> block(1 << 20, 0x5A);
        int32_t r = 0;
        int sent = 0;
        while (sent < 4096 && (r = tarnweave_ws_send(c, block.data(), block.size())) == 0) ++sent;
        return std::make_tuple(r, sent, std::string(tarnweave_ws_last_error()));
    });
    const bool came_back = sending.wait_for(kGiveUpBound) == std::future_status::ready;
    release.go = true;  // a send still waiting fails when the peer goes
    auto [r, sent, text] = sending.get();
    EXPECT_TRUE(came_back) << "send still waiting after " << kGiveUpBound.count() << " s";
    EXPECT_EQ(r, -2);
    EXPECT_LT(sent, 4096);
    EXPECT_EQ(text, "IO error: send not taken by the peer within 10 s");
    std::uint8_t buf[4];
    EXPECT_EQ(tarnweave_ws_send(c, buf, sizeof buf), -2) << "the connection is closed after it";
    EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 10), -2);
    tarnweave_ws_close(c);
}

// Writes `text` to `out` and ends the child process.
[[noreturn]] void finish(int out, const std::string& text) {
    [[maybe_unused]] const ssize_t n = ::write(out, text.data(), text.size());
    ::_exit(0);
}

// Runs in a child process with a mount and network namespace of its own, in
// which the only name server is a socket on 127.0.0.1:53 that takes queries
// and never answers (the resolver told to wait 30 s per try, 5 tries): a
// connect to a host name. Writes the connect's error text, or "SKIP: " and
// why, to `out`, then ends the process.

[[noreturn]] void connect_with_a_silent_name_server(int out) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        finish(out, std::string("SKIP: no private namespaces here: ") + std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        finish(out, std::string("SKIP: mounts not private: ") + std::strerror(errno));
    {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) finish(out, "SKIP: no loopback interface");
        ifr.ifr_flags |= IFF_UP;
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) finish(out, "SKIP: loopback cannot be brought up");
        ::close(s);
    }
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        finish(out, "SKIP: cannot bind 127.0.0.1:53");
    char conf[] = "/tmp/tw-ws-resolv-XXXXXX";
    const int fd = ::mkstemp(conf);
    const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        finish(out, "SKIP: cannot write a resolver configuration");
    ::close(fd);
    if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        finish(out, std::string("SKIP: cannot bind-mount /etc/resolv.conf: ") + std::strerror(errno));
    ::unlink(conf);
    // ".test" names nothing: the name goes past /etc/hosts to the name server.
    TarnweaveWsClient* c = tarnweave_ws_connect("tarnweave-lookup.test", 80, "/");
    finish(out, c == nullptr ? std::string(tarnweave_ws_last_error()) : std::string("connected"));
}

TEST(WsClient, ConnectGivesUpOnAHostNameLookupThatIsNeverAnswered) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        connect_with_a_silent_name_server(fds[1]);
    }
    ::close(fds[1]);
    // The child's answer, within the bound (its lookup alone would take
    // minutes without the connect limit).
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + kGiveUpBound;
    bool came_back = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[512];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) {
            came_back = true;
            break;
        }
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (!came_back) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (answer.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_TRUE(came_back) << "connect still waiting after " << kGiveUpBound.count() << " s";
    EXPECT_EQ(answer, "IO error: host name lookup not answered within 10 s");
}

// The status code of the close frame a client sends next (masked, as a
// client's frames are); -1 when the next frame is something else.
int read_client_close_code(tcp::socket& sock) {
    beast::error_code ec;
    std::uint8_t head[2];
    net::read(sock, net::buffer(head), ec);
    if (ec || head[0] != 0x88 || (head[1] & 0x80) == 0) return -1;
    const std::size_t len = head[1] & 0x7F;
    if (len < 2 || len > 125) return -1;
    std::vector<std::uint8_t> rest(4 + len);
    net::read(sock, net::buffer(rest), ec);
    if (ec) return -1;
    const int hi = rest[4] ^ rest[0];
    const int lo = rest[5] ^ rest[1];
    return hi << 8 | lo;
}

// Writes all of `bytes` to the socket `fd`; false when the peer is gone.
bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// A binary message that never ends: a first frame without FIN, then 4 KiB
// continuation frames without FIN until the client goes (64 MiB at most,
// four times the client's message limit).
void send_endless_fragments(int fd) {
    std::vector<std::uint8_t> frame = {0x02, 0x7E, 0x10, 0x00};
    frame.resize(4 + 4096, 0x11);
    if (!send_all(fd, frame)) return;
    frame[0] = 0x00;
    for (int i = 0; i < 16384; ++i)
        if (!send_all(fd, frame)) return;
}

// Frames that break the protocol, each written raw after the handshake by a
// peer that then never ends the TCP connection: the receive fails with the
// error set, not with a time-out, every later call fails and names that
// first reason, and the client's close frame carries the status for the
// fault.
TEST(WsClient, AFrameThatBreaksTheProtocolFailsTheReceiveAndClosesWithItsStatus) {
    struct Case {
        const char* what;
        std::function<void(int fd)> write;
        int status;
        std::string text_prefix;
    };
    const auto raw = [](std::vector<std::uint8_t> frame) { return [frame](int fd) { send_all(fd, frame); }; };
    const Case cases[] = {
        {"text frame that is not UTF-8", raw({0x81, 0x02, 0xC3, 0x28}), 1007, "UTF-8 encoding error"},
        {"frame claiming 2^63 bytes", raw({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1009,
         "Space limit exceeded: "},
        {"endless fragments", send_endless_fragments, 1009, "Space limit exceeded: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::atomic<int> status{0};
        {
            OneShotServer server(ws_session([&](Ws& ws) {
                // The frames go out beside the read of the client's close frame:
                // a client may close while the peer is still sending.
                std::thread writer([&k, fd = ws.next_layer().native_handle()] { k.write(fd); });
                status = read_client_close_code(ws.next_layer());
                // Holds the connection until the client ends it.
                beast::error_code ec;
                std::uint8_t sink[256];
                while (!ec) ws.next_layer().read_some(net::buffer(sink), ec);
                writer.join();
            }));
            TarnweaveWsClient* c = connect(server.port());
            ASSERT_NE(c, nullptr);
            std::uint8_t buf[64];
            EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 60000), -2);
            const std::string first = tarnweave_ws_last_error();
            EXPECT_EQ(first.rfind(k.text_prefix, 0), 0u) << first;
            const std::string later = "Trying to work with closed connection: " + first;
            EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 10), -2);
            EXPECT_EQ(tarnweave_ws_last_error(), later);
            EXPECT_EQ(tarnweave_ws_send(c, buf, 4), -2);
            EXPECT_EQ(tarnweave_ws_last_error(), later);
            tarnweave_ws_close(c);
        }
        EXPECT_EQ(status.load(), k.status);
    }
}

// A loopback port nothing listens on: one the system gave and took back.
std::uint16_t closed_port() {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// The error text is the thread's own: another thread's failures never touch
// it, and the pointer handed out keeps its text until this thread's next call.
TEST(WsClientLastError, IsTheThreadsOwnAndLivesUntilItsNextCall) {
    const std::uint16_t port = closed_port();
    EXPECT_EQ(tarnweave_ws_connect(nullptr, port, "/"), nullptr);
    const char* mine = tarnweave_ws_last_error();
    ASSERT_STREQ(mine, "null host or path");

    std::vector<std::string> theirs;
    std::thread other([&] {
        theirs.emplace_back(tarnweave_ws_last_error());  // nothing yet on this thread
        for (int i = 0; i < 20; ++i) {
            const std::string path = "/" + std::string(static_cast<std::size_t>(i) * 7, 'p');
            EXPECT_EQ(tarnweave_ws_connect("127.0.0.1", port, path.c_str()), nullptr);
            theirs.emplace_back(tarnweave_ws_last_error());
        }
    });
    other.join();
    ASSERT_EQ(theirs.size(), 21u);
    EXPECT_EQ(theirs.front(), "");
    EXPECT_EQ(theirs.back(), "URL error: Unable to connect to ws://127.0.0.1:" + std::to_string(port) + "/" +
                                 std::string(19 * 7, 'p'));

    EXPECT_STREQ(mine, "null host or path");
    EXPECT_EQ(tarnweave_ws_last_error(), mine) << "the same text, at the same place";
}

// A pointer taken beside the next failing call, in one expression, still
// reads a whole text: the one it had (taken first) or the new one (taken
// after), whichever order the compiler chose.
TEST(WsClientLastError, StaysReadableBesideTheNextFailingCall) {
    const std::uint16_t port = closed_port();
    const std::string refused = "URL error: Unable to connect to ws://127.0.0.1:" + std::to_string(port);
    // Each text longer than the one before.
    const auto fail_at = [port](int length) {
        const std::string path = "/" + std::string(static_cast<std::size_t>(length), 'x');
        return tarnweave_ws_connect("127.0.0.1", port, path.c_str());
    };
    EXPECT_EQ(fail_at(1), nullptr);
    for (int n = 2; n < 40; ++n) {
        const std::string before = tarnweave_ws_last_error();
        // First in an order made explicit: the pointer taken, then the call.
        const char* taken = tarnweave_ws_last_error();
        EXPECT_EQ(fail_at(n * 16), nullptr);
        EXPECT_EQ(std::string(taken), before) << "the text taken before the call, after it";

        char line[1024];
        std::snprintf(line, sizeof line, "%s|%p", tarnweave_ws_last_error(),
                      static_cast<void*>(fail_at(n * 16 + 8)));
        const std::string text(line, std::strchr(line, '|'));
        const std::string after = tarnweave_ws_last_error();
        EXPECT_TRUE(text == after || text == refused + "/" + std::string(static_cast<std::size_t>(n * 16), 'x'))
            << text;
    }
}

}  // namespace
