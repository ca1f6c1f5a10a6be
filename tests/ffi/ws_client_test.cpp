// The WebSocket client family against a small Beast WebSocket server run on a
// thread of this test (127.0.0.1, a port the system picks): each case scripts
// what the server sends and checks what the client's calls return.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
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
    EXPECT_STREQ(tarnweave_ws_last_error(), "Trying to work with closed connection");
    EXPECT_EQ(tarnweave_ws_recv(c, buf, sizeof buf, 10), -2);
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

}  // namespace
