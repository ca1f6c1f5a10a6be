// The WebSocket client family: one OSC packet per binary message over a
// plain TCP connection (no TLS).
//
// Everything runs on the caller's thread: the connection owns an io_context
// that only turns inside a ws call. The one thread the library starts looks
// up a host name (an address given as digits needs none): the lookup cannot
// be interrupted, so the connect waits for it only until its limit and the
// thread ends by itself when the lookup does. A read that has not finished
// when a receive times out stays pending and carries on in the next call, so
// a time-out never tears a half-read frame. A message that a receive without
// a buffer only measured stays queued for the next receive. Error texts are
// kept per thread. Whatever is thrown inside a call (memory running out)
// fails it with the exception's text as the error, and a connection whose
// send or receive threw is treated as closed: its stream may be halfway
// through a frame. A call on a closed connection fails with "Trying to work
// with closed connection: " and the reason the connection failed or closed
// first.
//
// No call waits on the peer without a bound: a connect gives up after
// kConnectLimit in all (host name lookup, TCP connection, opening handshake,
// redirects), a send after kSendLimit (a peer that stops reading fills the
// socket and then the write), and a receive after its time-out. A frame that
// breaks the protocol (a text frame that is not UTF-8, a length above the
// layer's message limit) fails the connection: the layer sends the close
// frame with the matching status (1007, 1009, 1002) and then waits for the
// peer to end the TCP connection; a peer that does not is cut off after
// kCloseWait, so the receive reports the protocol error instead of timing
// out.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/c_guard.hpp"
#include "core/utf8.hpp"
#include "ffi/tarnweave_ffi.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct TarnweaveWsClient {
    net::io_context ioc;
    // Made before the stream so that the stream's constructor finds the
    // timer service in place: a stream whose constructor throws after it
    // registered itself (Boost leaves it registered) makes the io_context's
    // end touch freed memory, and creating that service is such a throw.
    net::steady_timer timer_service_first{ioc};
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer rx;
    bool reading = false;  // an async read is pending
    bool done = false;     // the read finished; its result waits below
    beast::error_code read_ec;
    bool closed = false;  // closed by the server or failed: every call fails
    std::string reason;   // why it closed, as the call that saw it first said
};

namespace {

// The text tarnweave_ws_last_error hands out, and the one it replaced: a
// caller may still be reading that one (the pointer taken beside the call
// that failed next, in one expression), so it is kept, untouched, until the
// following error frees it. Each is a string of its own on the heap, so
// that handing it on moves no character, however short the text.
thread_local std::unique_ptr<const std::string> t_last_error;
thread_local std::unique_ptr<const std::string> t_replaced_error;

constexpr int kMaxRedirects = 3;

using Clock = std::chrono::steady_clock;
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kSendLimit = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(1);

void set_error(std::string text) {
    if (text.find('\0') != std::string::npos) text = "error";
    auto next = std::make_unique<const std::string>(std::move(text));
    t_replaced_error = std::move(t_last_error);
    t_last_error = std::move(next);
}

// The failure in one of the fixed forms.
std::string describe(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "Connection closed normally";
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        return "Space limit exceeded: " + ec.message();
    }
    if (ec == net::error::eof) return "WebSocket protocol error: Connection reset without closing handshake";
    if (ec == websocket::error::bad_frame_payload) return "UTF-8 encoding error";
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
        return "WebSocket protocol error: " + ec.message();
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        return "HTTP format error: " + ec.message();
    }
    return "IO error: " + ec.message();
}

// What a failed read reports: a close by the peer in plain words.
std::string read_failure(const beast::error_code& ec) {
    return ec == websocket::error::closed ? std::string("connection closed") : describe(ec);
}

struct Target {
    std::string host;
    std::uint16_t port = 80;
    std::string path;
    std::string url() const { return "ws://" + host + ":" + std::to_string(port) + path; }
};

// A redirect's Location: "ws://host[:port][/path]"; an error text otherwise.
std::string parse_location(std::string_view loc, Target& t) {
    if (loc.starts_with("wss://")) return "URL error: TLS support not compiled in";
    if (!loc.starts_with("ws://")) return "URL error: URL scheme not supported";
    loc.remove_prefix(5);
    const std::size_t slash = loc.find('/');
    std::string_view authority = loc.substr(0, slash);
    t.path = slash == std::string_view::npos ? "/" : std::string(loc.substr(slash));
    t.port = 80;
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        unsigned long port = 0;
        for (char c : authority.substr(colon + 1)) {
            if (c < '0' || c > '9' || port > 65535) return "URL error: Invalid port number";
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port > 65535 || colon + 1 == authority.size()) return "URL error: Invalid port number";
        t.port = static_cast<std::uint16_t>(port);
        authority = authority.substr(0, colon);
    }
    t.host = std::string(authority);
    if (t.host.empty()) return "URL error: URL contains empty host name";
    return {};
}

// The addresses of `host`, looked up before `deadline`. An address given as
// digits is taken as it is; a name is looked up on a thread of its own,
// which this call leaves behind at the deadline (it ends when the lookup
// does, and its results go with it). Empty with the error set on failure.
std::vector<tcp::endpoint> lookup(const Target& t, Clock::time_point deadline) {
    beast::error_code ec;
    const net::ip::address literal = net::ip::make_address(t.host, ec);
    if (!ec) return {tcp::endpoint(literal, t.port)};

    struct Outcome {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::vector<tcp::endpoint> endpoints;
    };
    const auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, host = t.host, port = std::to_string(t.port)] {
        std::vector<tcp::endpoint> found;
        try {
            net::io_context ioc;
            tcp::resolver resolver(ioc);
            beast::error_code e;
            for (const auto& entry : resolver.resolve(host, port, e)) found.push_back(entry.endpoint());
        } catch (const std::exception&) {
            found.clear();  // memory ran out: as a name that was not found
        }
        const std::lock_guard lock(outcome->mutex);
        outcome->endpoints = std::move(found);
        outcome->done = true;
        outcome->cv.notify_all();
    }).detach();
    std::unique_lock lock(outcome->mutex);
    if (!outcome->cv.wait_until(lock, deadline, [&] { return outcome->done; })) {
        set_error("IO error: host name lookup not answered within " +
                  std::to_string(std::chrono::seconds(kConnectLimit).count()) + " s");
        return {};
    }
    if (outcome->endpoints.empty()) set_error("URL error: Unable to connect to " + t.url());
    return std::move(outcome->endpoints);
}

// Runs `c`'s io_context until `finished` or the deadline; false at the
// deadline, after the socket was closed and the aborted operations ran out.
template <typename Finished>
bool run_until(TarnweaveWsClient& c, Clock::time_point deadline, Finished finished) {
    c.ioc.restart();
    while (!finished()) {
        if (c.ioc.run_one_until(deadline) == 0 && Clock::now() >= deadline) {
            beast::error_code ignored;
            c.ws.next_layer().close(ignored);
            c.ioc.restart();
            while (!finished() && c.ioc.run_one_for(std::chrono::seconds(1)) != 0) {
            }
            return false;
        }
    }
    return true;
}

// Opens one connection and performs the handshake. Null with the error set,
// or with `redirect` filled when the server answered with a redirect.
std::unique_ptr<TarnweaveWsClient> open(const Target& t, Clock::time_point deadline, Target& redirect,
                                        bool& redirected) {
    redirected = false;
    if (t.host.empty()) {
        set_error("URL error: URL contains empty host name");
        return nullptr;
    }
    const std::vector<tcp::endpoint> addresses = lookup(t, deadline);
    if (addresses.empty()) return nullptr;
    auto c = std::make_unique<TarnweaveWsClient>();
    beast::error_code ec;
    bool connected = false;
    net::async_connect(c->ws.next_layer(), addresses, [&](const beast::error_code& e, const tcp::endpoint&) {
        ec = e;
        connected = true;
    });
    if (!run_until(*c, deadline, [&] { return connected; })) ec = net::error::timed_out;
    if (ec) {
        set_error("URL error: Unable to connect to " + t.url());
        return nullptr;
    }
    c->ws.next_layer().set_option(tcp::no_delay(true), ec);  // best effort
    // The asynchronous handshake also hands back a declined answer (for its
    // status and redirect target); the synchronous one drops it.
    websocket::response_type res;
    bool shaken = false;
    c->ws.async_handshake(res, t.host + ":" + std::to_string(t.port), t.path,
                          [&](const beast::error_code& e) {
                              ec = e;
                              shaken = true;
                          });
    if (!run_until(*c, deadline, [&] { return shaken; })) {
        set_error("IO error: no answer to the opening handshake within " +
                  std::to_string(std::chrono::seconds(kConnectLimit).count()) + " s");
        return nullptr;
    }
    if (!ec) {
        c->ws.binary(true);
        return c;
    }
    if (ec == websocket::error::upgrade_declined) {
        const unsigned status = res.result_int();
        const auto location = res.find(http::field::location);
        if (status >= 300 && status < 400 && location != res.end()) {
            const std::string err = parse_location(
                std::string_view(location->value().data(), location->value().size()), redirect);
            if (!err.empty()) {
                set_error(err);
                return nullptr;
            }
            redirected = true;
            return nullptr;
        }
        set_error("HTTP error: " + std::to_string(status) + " " + std::string(res.reason()));
        return nullptr;
    }
    set_error(describe(ec));
    return nullptr;
}

void start_read(TarnweaveWsClient* c) {
    c->reading = true;
    c->ws.async_read(c->rx, [c](const beast::error_code& ec, std::size_t) {
        c->reading = false;
        c->done = true;
        c->read_ec = ec;
    });
}

// The read pending on a stream that is closing: the layer has sent its close
// frame (or is sending it) and waits for the peer to end the TCP connection.
// A peer that has not done so after kCloseWait is cut off: shutting down the
// socket's receiving side lets the wait see the end of the stream, and the
// read then completes with the error that failed the connection. A close
// frame the peer never took is ended by closing the socket.
void finish_closing(TarnweaveWsClient* c) {
    c->ioc.restart();
    const auto cut = Clock::now() + kCloseWait;
    while (!c->done && c->ioc.run_one_until(cut) != 0) {
    }
    if (c->done) return;
    beast::error_code ignored;
    c->ws.next_layer().shutdown(tcp::socket::shutdown_receive, ignored);
    c->ioc.restart();
    while (!c->done && c->ioc.run_one_for(kCloseWait) != 0) {
    }
    if (c->done) return;
    c->ws.next_layer().close(ignored);
    c->ioc.restart();
    while (!c->done && c->ioc.run_one_for(kCloseWait) != 0) {
    }
    if (!c->done) {
        // Nothing left that could finish the read: fail it here.
        c->done = true;
        c->reading = false;
        c->read_ec = net::error::connection_aborted;
    }
}

// Marks the connection closed for `text`, which the failing call reports;
// the first such reason stays with the connection.
void fail(TarnweaveWsClient* c, std::string text) {
    c->closed = true;
    if (c->reason.empty()) c->reason = text;
    set_error(std::move(text));
}

// A call on a connection that is already closed.
void fail_closed(const TarnweaveWsClient* c) {
    set_error("Trying to work with closed connection: " + c->reason);
}

// What a send or receive that threw does: the stream may be halfway through
// a frame, so the connection counts as closed from then on.
auto closed_by_throw(TarnweaveWsClient* c) {
    return [c](const char* what) { fail(c, what); };
}

}  // namespace

extern "C" {

TarnweaveWsClient* tarnweave_ws_connect(const char* host, uint16_t port, const char* path) {
    return tarnweave::c_guard<TarnweaveWsClient*>(
        nullptr,
        [&]() -> TarnweaveWsClient* {
            if (host == nullptr || path == nullptr || !tarnweave::utf8::valid(host) ||
                !tarnweave::utf8::valid(path)) {
                set_error("null host or path");
                return nullptr;
            }
            Target t{host, port, path};
            const auto deadline = Clock::now() + kConnectLimit;
            for (int redirects = 0;; ++redirects) {
                Target next;
                bool redirected = false;
                auto c = open(t, deadline, next, redirected);
                if (c) return c.release();
                if (!redirected) return nullptr;
                if (redirects == kMaxRedirects) {
                    set_error("HTTP error: too many redirects");
                    return nullptr;
                }
                t = next;
            }
        },
        set_error);
}

int32_t tarnweave_ws_send(TarnweaveWsClient* c, const uint8_t* data, size_t len) {
    return tarnweave::c_guard<int32_t>(
        -2,
        [&]() -> int32_t {
            if (c == nullptr) return -1;
            if (c->closed) {
                fail_closed(c);
                return -2;
            }
            // The outcome lives on the heap: when something throws while the
            // write is pending, its handler still runs later (at the latest
            // when the connection is closed) and must not write into this
            // frame.
            struct Written {
                bool done = false;
                beast::error_code ec;
            };
            const auto written = std::make_shared<Written>();
            c->ws.async_write(net::buffer(data, data == nullptr ? 0 : len),
                              [written](const beast::error_code& e, std::size_t) {
                                  written->ec = e;
                                  written->done = true;
                              });
            // A pending read may finish meanwhile; its result waits for the
            // next receive. A peer that stops reading holds the write: past
            // the limit the socket is closed, which ends the write (and any
            // pending read) with an abort.
            if (!run_until(*c, Clock::now() + kSendLimit, [&] { return written->done; })) {
                fail(c, "IO error: send not taken by the peer within " +
                            std::to_string(std::chrono::seconds(kSendLimit).count()) + " s");
                return -2;
            }
            if (written->ec) {
                // A pending read that failed the connection first holds the
                // reason the write could not go out.
                fail(c, c->done && c->read_ec ? read_failure(c->read_ec) : describe(written->ec));
                return -2;
            }
            return 0;
        },
        closed_by_throw(c));
}

int64_t tarnweave_ws_recv(TarnweaveWsClient* c, uint8_t* buf, size_t cap, uint32_t timeout_ms) {
    return tarnweave::c_guard<int64_t>(
        -2,
        [&]() -> int64_t {
            if (c == nullptr) return -1;
            if (c->closed) {
                fail_closed(c);
                return -2;
            }
            const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms == 0 ? 1 : timeout_ms);
            for (;;) {
                if (!c->done) {
                    if (!c->reading) start_read(c);
                    c->ioc.restart();
                    while (!c->done) {
                        // A stream that is no longer open has failed the
                        // connection or answered the peer's close; the read
                        // ends when its closing handshake does, whatever
                        // the time-out.
                        if (!c->ws.is_open()) {
                            finish_closing(c);
                            break;
                        }
                        if (c->ioc.run_one_until(deadline) == 0 && Clock::now() >= deadline &&
                            c->ws.is_open())
                            return 0;
                    }
                }
                if (c->read_ec) {
                    c->done = false;
                    fail(c, read_failure(c->read_ec));
                    return -2;
                }
                if (c->ws.got_binary()) {
                    const std::size_t n = c->rx.size();
                    if (buf == nullptr) return static_cast<int64_t>(n);  // measured only: keep it
                    c->done = false;
                    if (n > cap) {
                        c->rx.clear();
                        set_error("message " + std::to_string(n) + " bytes exceeds buffer " +
                                  std::to_string(cap));
                        return -3;
                    }
                    if (n > 0) std::memcpy(buf, c->rx.data().data(), n);
                    c->rx.clear();
                    return static_cast<int64_t>(n);
                }
                // A text message: dropped.
                c->done = false;
                c->rx.clear();
                if (std::chrono::steady_clock::now() >= deadline) return 0;
            }
        },
        closed_by_throw(c));
}

void tarnweave_ws_close(TarnweaveWsClient* c) {
    tarnweave::c_guard([&] {
        if (c == nullptr) return;
        beast::error_code ec;
        auto& sock = c->ws.next_layer();
        if (!c->closed) {
            // A masked close frame without a status code; the answer is not awaited.
            const std::uint8_t frame[6] = {0x88, 0x80, 0, 0, 0, 0};
            net::write(sock, net::buffer(frame), ec);
        }
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        // Let a pending read finish with its abort before the stream goes away.
        c->ioc.restart();
        c->ioc.poll();
        delete c;
    });
}

const char* tarnweave_ws_last_error(void) {
    return t_last_error ? t_last_error->c_str() : "";
}

}  // extern "C"
