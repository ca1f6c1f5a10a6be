// Memory running out inside a C function of the client library: the
// function gives its failure value instead of letting std::bad_alloc unwind
// into the host. Each call runs once with each of its allocations failing in
// turn, then once with none failing, which must give the full result.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/tarnweave_ffi.h"
#include "tests/support/alloc_counter.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

const std::uint8_t* u8(const char* s) {
    return reinterpret_cast<const std::uint8_t*>(s);
}

std::uint8_t g_out[1 << 16];

// A call whose result is `success` when nothing fails and one of `failures`
// (or `success`) when an allocation fails. For calls that answer a text,
// `text` is what g_out must hold after a whole run.
struct Case {
    const char* name;
    std::function<long()> call;
    long success;
    std::vector<long> failures;
    std::string text;
};

void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    long failed_runs = 0, failure_values = 0;
    const long runs = tw_test::with_each_allocation_failing(c.call, [&](long result, bool failed) {
        const bool failure = std::find(c.failures.begin(), c.failures.end(), result) != c.failures.end();
        if (failed) ++failed_runs;
        if (failed && failure) {
            ++failure_values;
            return;
        }
        // A failing allocation may also be one the code gets by without (a
        // sort's scratch buffer): then the result is whole.
        EXPECT_EQ(result, c.success) << "run " << failed_runs << (failed ? " with" : " without")
                                     << " a failing allocation";
        if (!c.text.empty()) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_out), c.text.size()), c.text);
        }
    });
    EXPECT_EQ(failed_runs, runs - 1);
    EXPECT_GT(failure_values, 0);
}

// The answer of a length-protocol call made without any failure.
std::string answer(const std::function<long()>& call) {
    const long n = call();
    return std::string(reinterpret_cast<const char*>(g_out), static_cast<std::size_t>(n));
}

TEST(FfiGuard, DocumentFunctionsGiveZero) {
    const char* slots = R"([{"midis":[60,64,67],"ticks":40},{"ticks":4},{"midis":[61],"ticks":5}])";
    const char* svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><g transform=\"translate(1, 2)\">"
        "<path d=\"M0 0 L900 0\"/><text font-size=\"30px\">A</text></g></svg>";
    const char* requirements = R"({"manifest":{"gui":"g","widgets":3},"template":null})";
    const char* patch = R"({"boxes":[{"def":"osc","ports":[{"name":"out","dir":"out","rate":"audio"}]},)"
                        R"({"def":"dac","ports":[{"name":"in","dir":"in","rate":"audio"}]}],)"
                        R"("cords":[{"from_box":0,"from_port":0,"to_box":1,"to_port":0}]})";
    const std::vector<std::function<long()>> calls = {
        [&] {
            return static_cast<long>(tarnweave_core_voice_to_mei(
                u8(slots), std::strlen(slots), u8("4/4"), 3, u8("G2"), 2, u8("Eb"), 2, g_out, sizeof g_out));
        },
        [&] {
            return static_cast<long>(
                tarnweave_core_svg_to_display_list(u8(svg), std::strlen(svg), g_out, sizeof g_out));
        },
        [&] {
            return static_cast<long>(tarnweave_core_bundle_requirements(
                u8(requirements), std::strlen(requirements), g_out, sizeof g_out));
        },
        [&] {
            return static_cast<long>(
                tarnweave_core_patch_compile(u8(patch), std::strlen(patch), g_out, sizeof g_out));
        },
    };
    const char* names[] = {"voice_to_mei", "svg_to_display_list", "bundle_requirements", "patch_compile"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string want = answer(calls[i]);
        ASSERT_GT(want.size(), 10u) << names[i];
        run_case({names[i], calls[i], static_cast<long>(want.size()), {0}, want});
    }
}

TEST(FfiGuard, HandlesGiveTheirNeutralResults) {
    const float ten[10] = {0, 1, -2, 3, -4, 5, -6, 7, -8, 9};
    const Case cases[] = {
        // A scheduler not made gives -1; a push that failed leaves it empty.
        {"scheduler",
         [] {
             TarnweaveScheduler* s = tarnweave_sched_new();
             if (s == nullptr) return -1L;
             tarnweave_sched_push(s, 7, 1.5);
             const long n = static_cast<long>(tarnweave_sched_len(s));
             tarnweave_sched_free(s);
             return n;
         },
         1,
         {-1, 0},
         {}},
        // A model not made gives -1; anchors that failed leave the nominal rate.
        {"clock model",
         [] {
             TarnweaveSampleClockModel* m = tarnweave_clocksync_new(16, 48000.0);
             if (m == nullptr) return -1L;
             for (int i = 0; i < 4; ++i) tarnweave_clocksync_add_anchor(m, 48100 * i, i, 0.0);
             const long slope = static_cast<long>(tarnweave_clocksync_slope(m));
             tarnweave_clocksync_free(m);
             return slope;
         },
         48100,
         {-1, 48000},
         {}},
        {"registry",
         [] {
             TarnweaveRegistry* r = tarnweave_registry_new(1000, 64);
             if (r == nullptr) return -2L;
             const long id = static_cast<long>(tarnweave_registry_alloc(r, 4));
             tarnweave_registry_free(r);
             return id;
         },
         1000,
         {-2, -1},
         {}},
        {"peaks",
         [&] { return static_cast<long>(tarnweave_core_peaks_build(ten, 10, 4, g_out, sizeof g_out)); },
         128,
         {0},
         {}},
    };
    for (const auto& c : cases) run_case(c);
}

// Echoes every message of every connection as a binary message, one
// connection at a time, on a thread of its own (whose allocations never
// fail).
class EchoServer {
  public:
    EchoServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            while (!stop_) {
                tcp::socket sock(ioc_);
                beast::error_code ec;
                acceptor_.accept(sock, ec);
                if (ec || stop_) return;
                websocket::stream<tcp::socket> ws(std::move(sock));
                ws.accept(ec);
                ws.binary(true);
                beast::flat_buffer buf;
                while (!ec) {
                    ws.read(buf, ec);
                    if (!ec) ws.write(buf.data(), ec);
                    buf.clear();
                }
            }
        });
    }
    ~EchoServer() {
        // A blocking accept is not woken by closing the acceptor: a last
        // connection is.
        stop_ = true;
        net::io_context ioc;
        tcp::socket wake(ioc);
        beast::error_code ec;
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(FfiGuard, WebSocketCallsFail) {
    const EchoServer server;
    const std::uint16_t port = server.port();
    // -1: not connected; -2, -3: the send or the receive failed (the
    // connection then counts as closed).
    run_case({"connect, send, receive",
              [port] {
                  TarnweaveWsClient* c = tarnweave_ws_connect("127.0.0.1", port, "/");
                  if (c == nullptr) return -1L;
                  const std::uint8_t packet[4] = {1, 2, 3, 4};
                  long result = tarnweave_ws_send(c, packet, sizeof packet) == 0 ? 0 : -2;
                  if (result == 0) {
                      const std::int64_t n = tarnweave_ws_recv(c, g_out, sizeof g_out, 20000);
                      result = n == 4 ? 4 : -3;
                  }
                  tarnweave_ws_close(c);
                  return result;
              },
              4,
              {-1, -2, -3},
              std::string("\x01\x02\x03\x04")});
}

}  // namespace
