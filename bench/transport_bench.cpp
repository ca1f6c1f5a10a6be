// Round trip of "/server_sync" over each transport (UDP, TCP, WebSocket and
// the shared-memory rings), reported as p50 and p99 in microseconds, and the
// replies per second one TCP client can drive. The server is a real
// `OscServer` on 127.0.0.1 with its engine clocked by the harness.
// clang-format off
#include <utility>  // before the Asio headers: with GCC 12 in C++20 they need std::exchange
// clang-format on

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "src/engine/segment.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/tcp_client.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// TCP is a byte stream with no message boundaries, so each message needs framing. The UDP,
// WebSocket and ring runs send the bare encoded message, since those carry whole packets.
Bytes framed(const osc::Message& m) {
    return tw_test::tcp_frame(osc::encode_message(m));
}

// Sorts the caller's samples in place and picks by rank, without interpolating: 2000 samples give
// indices 1000 and 1980, 1000 samples give 500 and 990. With no samples the counters are left
// unset.
void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Runs one round trip per iteration and keeps its own clock readings, because the library's timing
// gives no percentiles. `once` returns false when no reply came; that ends the run, and the failed
// trip is not recorded.
template <typename RoundTrip>
void measure(benchmark::State& state, RoundTrip&& once) {
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!once()) {
            state.SkipWithError("no reply");
            break;
        }
        // The clock is read before the vector can grow, so a reallocation does not show up in the
        // sample.
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report(state, us);
}

void BM_SyncRoundTripUdp(benchmark::State& state) {
    ServerHarness h;
    // Encoded once, so the samples hold no encoding cost on the client's side.
    const Bytes sync = osc::encode_message(msg("/server_sync", 1));
    measure(state, [&] {
        h.client.send_raw(sync);
        return h.client.recv_raw(2000ms).has_value();
    });
}

void BM_SyncRoundTripTcp(benchmark::State& state) {
    // Port 0 lets the system pick a free port, and the configure callback stores the one chosen
    // here. The harness must therefore be built before the client reads at.port.
    SockAddr at;
    HarnessOptions o;
    o.configure = [&at](OscServer& s) { at = s.listen_tcp("127.0.0.1", 0).value(); };
    ServerHarness h(o);
    tw_test::TcpClient c(at.port);
    const Bytes sync = framed(msg("/server_sync", 1));
    Bytes buf;
    measure(state, [&] {
        c.send_raw(sync);
        return c.recv_frame_into(buf);
    });
}

void BM_SyncRoundTripWebSocket(benchmark::State& state) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    SockAddr at;
    HarnessOptions o;
    o.configure = [&at](OscServer& s) { at = s.listen_ws("127.0.0.1", 0).value(); };
    ServerHarness h(o);
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), at.port});
    // Turns off Nagle's algorithm, which could hold back small writes and add its delay to the
    // round trip.
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/");
    // OSC packets are arbitrary bytes, while WebSocket text messages must be valid UTF-8.
    ws.binary(true);
    const Bytes sync = osc::encode_message(msg("/server_sync", 1));
    boost::beast::flat_buffer buf;
    measure(state, [&] {
        boost::beast::error_code ec;
        ws.write(asio::buffer(sync), ec);
        // Beast's read appends to the buffer, so without this the replies would pile up from one
        // iteration to the next.
        buf.clear();
        ws.read(buf, ec);
        return !ec;
    });
}

void BM_SyncRoundTripRing(benchmark::State& state) {
    // Client and server share this one segment within the process; the lambda below works on it
    // directly, with no socket between them.
    auto seg = engine::Segment::in_memory_full(16, 0, 64);
    HarnessOptions o;
    o.configure = [&seg](OscServer& s) { (void)s.attach_ipc(seg, 0); };
    ServerHarness h(o);
    const Bytes sync = osc::encode_message(msg("/server_sync", 1));
    Bytes buf(65536);
    measure(state, [&] {
        // The client's ends: it writes ring A and reads ring B.
        if (!seg->ring_write(engine::Segment::kRingA, sync)) return false;
        const auto end = std::chrono::steady_clock::now() + 2s;
        // Polls without sleeping, so no wake-up delay enters the sample, at the price of a busy
        // core. Any result other than a packet means try again until the two seconds are up.
        while (std::chrono::steady_clock::now() < end)
            if (seg->ring_read(engine::Segment::kRingB, buf).kind == engine::Segment::RingRead::Kind::packet)
                return true;
        return false;
    });
}

// One TCP client keeps 128 "/server_sync" in flight and reads the replies.
void BM_TcpRepliesPerSecond(benchmark::State& state) {
    SockAddr at;
    HarnessOptions o;
    o.configure = [&at](OscServer& s) { at = s.listen_tcp("127.0.0.1", 0).value(); };
    ServerHarness h(o);
    tw_test::TcpClient c(at.port);
    constexpr int kWindow = 128;
    Bytes window;
    // The whole burst, with arguments 0 to 127, is framed into one buffer beforehand, so each
    // iteration sends it with a single call.
    for (int i = 0; i < kWindow; ++i) {
        const Bytes one = framed(msg("/server_sync", i));
        window.insert(window.end(), one.begin(), one.end());
    }
    Bytes buf;
    for (auto _ : state) {
        c.send_raw(window);
        // All 128 replies are read before the next burst goes out, so the number in flight falls
        // to zero at the end of each iteration.
        for (int i = 0; i < kWindow; ++i)
            if (!c.recv_frame_into(buf)) {
                state.SkipWithError("connection lost");
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * kWindow);
}

}  // namespace

// Real time is used because the default CPU time covers only the benchmark's own thread and misses
// time spent waiting for a reply. The fixed count also fixes the sample size: with 2000 samples,
// 19 lie above the p99 index.
BENCHMARK(BM_SyncRoundTripUdp)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_SyncRoundTripTcp)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_SyncRoundTripWebSocket)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_SyncRoundTripRing)->Iterations(1000)->UseRealTime();
// With no fixed count the library chooses one, and may call the function several times to find it,
// each call setting up a new server and connection outside the timed loop.
BENCHMARK(BM_TcpRepliesPerSecond)->UseRealTime();
BENCHMARK_MAIN();
