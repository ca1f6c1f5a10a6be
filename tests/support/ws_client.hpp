// A blocking OSC client for the server's WebSocket transport (Boost.Beast):
// binary messages, one OSC packet each.
#pragma once

// clang-format off
#include <utility>  // before the Asio headers: with GCC 12 in C++20 they need std::exchange
// clang-format on

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "core/osc.hpp"

namespace tw_test {

namespace ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
namespace osc = tarnweave::osc;

inline std::optional<osc::Message> decode_message(std::span<const std::uint8_t> bytes) {
    auto p = osc::decode_packet(bytes);
    if (!p || !std::holds_alternative<osc::Message>(*p)) return std::nullopt;
    return std::get<osc::Message>(std::move(*p));
}

// Closes a socket after a deadline, so that a blocking client call in a
// failing test returns instead of hanging.
struct Watchdog {
    std::atomic<bool> done{false};
    std::thread t;
    Watchdog(int fd, std::chrono::seconds after) {
        t = std::thread([this, fd, after] {
            const auto end = std::chrono::steady_clock::now() + after;
            while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
            if (!done) ::shutdown(fd, SHUT_RDWR);
        });
    }
    ~Watchdog() {
        done = true;
        t.join();
    }
};

// A WebSocket client (Boost.Beast, blocking) aimed at 127.0.0.1:port.
struct WsClient {
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws{ioc};
    websocket::response_type response;
    beast::error_code handshake_error;
    int pongs = 0;

    WsClient(std::uint16_t port, std::optional<std::string> origin = std::nullopt) {
        beast::error_code ec;
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) {
            handshake_error = ec;
            return;
        }
        if (origin)
            ws.set_option(websocket::stream_base::decorator(
                [o = *origin](websocket::request_type& req) { req.set(http::field::origin, o); }));
        Watchdog wd(ws.next_layer().native_handle(), 10s);
        ws.handshake(response, "127.0.0.1", "/", handshake_error);
        ws.binary(true);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs;
        });
    }
    [[nodiscard]] bool open() const { return !handshake_error; }
    bool send(const osc::Message& m) {
        beast::error_code ec;
        ws.binary(true);
        const auto b = osc::encode_message(m);
        ws.write(asio::buffer(b), ec);
        return !ec;
    }
    bool send_text(const std::string& text) {
        beast::error_code ec;
        ws.text(true);
        ws.write(asio::buffer(text), ec);
        ws.binary(true);
        return !ec;
    }
    // The next message (binary expected), waiting at most `wait` (after
    // which the connection is shut down).
    std::optional<osc::Message> recv(std::chrono::seconds wait = 10s) {
        Watchdog wd(ws.next_layer().native_handle(), wait);
        beast::flat_buffer buf;
        beast::error_code ec;
        ws.read(buf, ec);
        if (ec || !ws.got_binary()) return std::nullopt;
        const auto data = buf.data();
        return decode_message(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    }
};

}  // namespace ws_detail

using ws_detail::WsClient;

}  // namespace tw_test
