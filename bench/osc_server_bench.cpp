// Command throughput and "/server_sync" round-trip time of the OSC server
// over UDP on loopback, with the engine clocked by a thread of the harness.
//
// Throughput runs send in windows of 128 messages and close each window with
// a "/server_sync", so the socket buffers never overflow and every message
// counted was handled. The engine clock runs ten times faster than a device
// would, so the engine's command ring drains faster than the server fills it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/osc/server/fixture.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

constexpr int kWindow = 128;

HarnessOptions fast_clock() {
    HarnessOptions o;
    o.block_period = std::chrono::microseconds(133);
    o.limits = engine::Limits{1024, 16, 64, 32};
    return o;
}

void BM_NodeSet(benchmark::State& state) {
    ServerHarness h(fast_clock());
    UdpClient& c = h.client;
    c.send(msg("/synth_new", "default", 1000, 0, 0));
    c.sync(1);
    const auto set = osc::encode_message(msg("/node_set", 1000, 0, 440.0f));
    std::int32_t sync_id = 2;
    int in_window = 0;
    for (auto _ : state) {
        c.send_raw(set);
        if (++in_window == kWindow) {
            c.sync(sync_id++);
            in_window = 0;
        }
    }
    c.sync(sync_id);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("messages");
}
BENCHMARK(BM_NodeSet)->UseRealTime()->MinTime(1.0);

void BM_SynthNewFree(benchmark::State& state) {
    ServerHarness h(fast_clock());
    UdpClient& c = h.client;
    const auto make = osc::encode_message(msg("/synth_new", "default", 1000, 0, 1));
    const auto free = osc::encode_message(msg("/node_free", 1000));
    std::int32_t sync_id = 1;
    int in_window = 0;
    for (auto _ : state) {
        c.send_raw(make);
        c.send_raw(free);
        in_window += 2;
        if (in_window >= kWindow) {
            c.sync(sync_id++);
            in_window = 0;
        }
    }
    c.sync(sync_id);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("new+free pairs");
}
BENCHMARK(BM_SynthNewFree)->UseRealTime()->MinTime(1.0);

void BM_ServerSyncRoundTrip(benchmark::State& state) {
    ServerHarness h;
    UdpClient& c = h.client;
    std::vector<double> us;
    us.reserve(1 << 16);
    std::int32_t id = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        c.send(msg("/server_sync", ++id));
        auto r = c.recv(1000ms);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            state.SkipWithError("no /server_sync.reply");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}
BENCHMARK(BM_ServerSyncRoundTrip)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
