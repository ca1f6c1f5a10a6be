// How long one message at the frame ceiling holds another client back: a
// TCP client sends a 16 MiB frame holding one message of a given shape,
// while another client asks "/server_status" over UDP again and again; the
// longest any of its answers took is the iteration's wait. The counters give
// the worst and the median of those waits over the run (the iteration time
// is the wait, too). The server runs in-process with its engine clocked by
// a harness thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/midi/bindings.hpp"
#include "src/store/defstore.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;

constexpr std::size_t kFrameCeiling = kDefaultMaxFrame;

// An OSC string as the wire pads it.
std::size_t padded(std::size_t chars) {
    return (chars + 4) / 4 * 4;
}

// The most 4-byte arguments a message with `address` and `head` leading
// arguments (each 4 bytes, strings counted by `head_bytes`) holds within
// the frame ceiling.
std::size_t fill_count(std::string_view address, std::size_t head_args, std::size_t head_bytes) {
    std::size_t n = (kFrameCeiling - padded(address.size()) - head_bytes) / 5;
    while (padded(address.size()) + padded(1 + head_args + n) + head_bytes + 4 * n > kFrameCeiling) --n;
    return n;
}

// A message of `address`, `head` and then 4-byte values from `value(i)`
// up to the frame ceiling.
std::vector<std::uint8_t> big_message(std::string_view address, std::vector<osc::Value> head,
                                      const std::function<osc::Value(std::size_t)>& value) {
    std::size_t head_bytes = 0;
    for (const osc::Value& v : head)
        head_bytes += std::holds_alternative<std::string>(v) ? padded(std::get<std::string>(v).size()) : 4;
    const std::size_t n = fill_count(address, head.size(), head_bytes);
    osc::Message m{std::string(address), std::move(head)};
    m.args.reserve(m.args.size() + n);
    for (std::size_t i = 0; i < n; ++i) m.args.push_back(value(i));
    return tw_test::tcp_frame(osc::encode_message(m));
}

struct Rig {
    std::uint16_t tcp_port = 0;
    std::unique_ptr<ServerHarness> harness;

    explicit Rig(engine::Limits limits = engine::Limits{1024, 16, 64, 32},
                 const std::function<void(OscServer&)>& configure = {}) {
        HarnessOptions o;
        o.limits = limits;
        o.control_buses = 16384;
        o.configure = [this, configure](OscServer& s) {
            if (configure) configure(s);
            tcp_port = s.listen_tcp("127.0.0.1", 0).value().port;
        };
        harness = std::make_unique<ServerHarness>(std::move(o));
    }
};

// Per iteration: a prober client asks "/server_status" over and over, each
// time as soon as the previous answer came, while the sender's frame goes
// out and is handled (a "/server_sync" behind it on the same connection
// marks the end, or the server closing the connection for replies it does
// not read, when the prober's question in flight still waits for whatever
// the server thread is doing); the iteration's wait is the prober's longest.
// `configure` runs on the server before it starts; `settle`, when given,
// runs after the end mark while the prober still asks (work the server does
// a while after the frame).
void run_shape(benchmark::State& state, const std::function<void(UdpClient&)>& setup,
               const std::vector<std::uint8_t>& frame, const std::function<void(UdpClient&)>& after = {},
               engine::Limits limits = engine::Limits{1024, 16, 64, 32},
               const std::function<void(OscServer&)>& configure = {}, const std::function<void()>& settle = {}) {
    Rig rig(limits, configure);
    UdpClient& owner = rig.harness->client;
    setup(owner);
    owner.sync(1);
    auto sender = std::make_unique<tw_test::TcpClient>(rig.tcp_port);
    sender->set_wait(120s);
    std::vector<double> waits;
    std::int32_t sync_id = 100;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        double worst = 0.0;
        bool lost = false;
        std::thread prober([&] {
            UdpClient probe;
            probe.connect_to(rig.harness->addr());
            while (!done.load(std::memory_order_acquire)) {
                const auto t0 = std::chrono::steady_clock::now();
                probe.send(msg("/server_status"));
                if (!probe.recv_until("/server_status.reply", 120s)) {
                    lost = true;
                    return;
                }
                worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            }
        });
        sender->send_raw(frame);
        const std::int32_t id = ++sync_id;
        sender->send(msg("/server_sync", id));
        bool synced = false;
        while (auto m = sender->recv()) {
            if (m->address == "/server_sync.reply" && m->args == std::vector<osc::Value>{osc::Value(id)}) {
                synced = true;
                break;
            }
        }
        if (settle) settle();
        done.store(true, std::memory_order_release);
        prober.join();
        if (lost) {
            state.SkipWithError("no /server_status.reply");
            break;
        }
        if (!synced) {
            sender = std::make_unique<tw_test::TcpClient>(rig.tcp_port);
            sender->set_wait(120s);
        }
        waits.push_back(worst);
        state.SetIterationTime(worst);
        if (after) {
            state.PauseTiming();
            after(owner);
            state.ResumeTiming();
        }
    }
    if (waits.empty()) return;
    std::sort(waits.begin(), waits.end());
    state.counters["worst_ms"] = waits.back() * 1e3;
    state.counters["median_ms"] = waits[waits.size() / 2] * 1e3;
    state.SetLabel(std::to_string(frame.size() - 4) + " bytes");
}

void no_setup(UdpClient&) {}

void with_synth(UdpClient& c) {
    c.send(msg("/synth_new", "default", 1000, 0, 0));
}

void BM_NodeSetPairs(benchmark::State& state) {
    static const auto frame = big_message("/node_set", {osc::Value(std::int32_t{1000})}, [](std::size_t i) {
        return i % 2 == 0 ? osc::Value(std::int32_t{0}) : osc::Value(440.0f + static_cast<float>(i % 100));
    });
    run_shape(state, with_synth, frame);
}
BENCHMARK(BM_NodeSetPairs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_NodeSetMissingNode(benchmark::State& state) {
    static const auto frame = big_message("/node_set", {osc::Value(std::int32_t{4242})}, [](std::size_t i) {
        return i % 2 == 0 ? osc::Value(std::int32_t{0}) : osc::Value(0.5f);
    });
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_NodeSetMissingNode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BusSetPairs(benchmark::State& state) {
    static const auto frame = big_message("/bus_set", {}, [](std::size_t i) {
        return i % 2 == 0 ? osc::Value(static_cast<std::int32_t>((i / 2) % 16384)) : osc::Value(0.25f);
    });
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_BusSetPairs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BufferGenMissingBuffer(benchmark::State& state) {
    static const auto frame =
        big_message("/buffer_gen", {osc::Value(std::int32_t{7}), osc::Value(std::string("sine1")), osc::Value(std::int32_t{0})},
                    [](std::size_t) { return osc::Value(0.5f); });
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_BufferGenMissingBuffer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_UnknownAddress(benchmark::State& state) {
    static const auto frame = big_message("/zq_nothing", {}, [](std::size_t) { return osc::Value(0.5f); });
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_UnknownAddress)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_NodeQueryMissingNodes(benchmark::State& state) {
    static const auto frame = big_message("/node_query", {}, [](std::size_t i) {
        return osc::Value(static_cast<std::int32_t>(5000 + i % 1000));
    });
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_NodeQueryMissingNodes)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BufferGetMissingBuffer(benchmark::State& state) {
    static const auto frame = big_message("/buffer_get", {osc::Value(std::int32_t{7})},
                                          [](std::size_t i) { return osc::Value(static_cast<std::int32_t>(i)); });
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_BufferGetMissingBuffer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BusGetIndices(benchmark::State& state) {
    static const auto frame = big_message("/bus_get", {}, [](std::size_t i) {
        return osc::Value(static_cast<std::int32_t>(i % 16384));
    });
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_BusGetIndices)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BufferQueryMissingBuffers(benchmark::State& state) {
    static const auto frame = big_message("/buffer_query", {}, [](std::size_t i) {
        return osc::Value(static_cast<std::int32_t>(i % 4096));
    });
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_BufferQueryMissingBuffers)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SynthGetControls(benchmark::State& state) {
    static const auto frame = big_message("/synth_get", {osc::Value(std::int32_t{1000})},
                                          [](std::size_t) { return osc::Value(std::int32_t{0}); });
    run_shape(state, with_synth, frame);
}
BENCHMARK(BM_SynthGetControls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// 4-byte values of `value(i)` in one message of `address` whose encoding
// takes `bytes` at most.
osc::Message filled_message(std::string_view address, std::size_t bytes,
                            const std::function<osc::Value(std::size_t)>& value) {
    std::size_t n = (bytes - padded(address.size())) / 5;
    while (padded(address.size()) + padded(1 + n) + 4 * n > bytes) --n;
    osc::Message m{std::string(address), {}};
    m.args.reserve(n);
    for (std::size_t i = 0; i < n; ++i) m.args.push_back(value(i));
    return m;
}

osc::Value bus_pair(std::size_t i) {
    return i % 2 == 0 ? osc::Value(static_cast<std::int32_t>((i / 2) % 16384)) : osc::Value(0.25f);
}

// The OSC time tag an hour from now.
osc::TimeTag hour_ahead() {
    const double unix_s =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double ntp = unix_s + 2208988800.0 + 3600.0;
    return osc::TimeTag{static_cast<std::uint32_t>(ntp), 0};
}

// Waiting bundles would fill the client's share of held memory after two
// iterations: each iteration starts with the schedule empty.
void clear_schedule(UdpClient& c) {
    c.send(msg("/sched_clear"));
    c.sync(2);
}

// A bundle an hour ahead holding one "/bus_set" of pairs up to the frame
// ceiling: all of it is translated and packed into one timed command.
void BM_TimedBundleBusSet(benchmark::State& state) {
    static const auto frame = [] {
        // "#bundle", the time tag and the element's size.
        const osc::Message m = filled_message("/bus_set", kFrameCeiling - 20, bus_pair);
        return tw_test::tcp_frame(
            osc::encode_packet(osc::Packet(osc::Bundle{hour_ahead(), {osc::Packet(m)}})));
    }();
    run_shape(state, no_setup, frame, clear_schedule);
}
BENCHMARK(BM_TimedBundleBusSet)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The same pairs through "/sched_at" an hour of frames ahead.
void BM_SchedAtBusSet(benchmark::State& state) {
    static const auto frame = [] {
        // The address, ",hb", the target, the blob's size.
        const osc::Message m = filled_message("/bus_set", kFrameCeiling - 28, bus_pair);
        const std::vector<std::uint8_t> inner = osc::encode_message(m);
        osc::Message sched{"/sched_at",
                           {osc::Value(std::int64_t{48000} * 3600), osc::Value(osc::Blob{inner})}};
        return tw_test::tcp_frame(osc::encode_message(sched));
    }();
    run_shape(state, no_setup, frame, clear_schedule);
}
BENCHMARK(BM_SchedAtBusSet)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// At the argument ceiling (kMaxPacketArguments) instead of the frame
// ceiling: the dearest shapes a client may still send.
osc::Message bus_pairs(std::size_t args) {
    osc::Message m{"/bus_set", {}};
    m.args.reserve(args);
    for (std::size_t i = 0; i < args; ++i) m.args.push_back(bus_pair(i));
    return m;
}

void BM_TimedBundleBusSetAtArgumentCeiling(benchmark::State& state) {
    static const auto frame = tw_test::tcp_frame(osc::encode_packet(
        osc::Packet(osc::Bundle{hour_ahead(), {osc::Packet(bus_pairs(kMaxPacketArguments))}})));
    run_shape(state, no_setup, frame, clear_schedule);
}
BENCHMARK(BM_TimedBundleBusSetAtArgumentCeiling)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_SchedAtBusSetAtArgumentCeiling(benchmark::State& state) {
    static const auto frame = [] {
        const std::vector<std::uint8_t> inner = osc::encode_message(bus_pairs(kMaxPacketArguments - 2));
        osc::Message sched{"/sched_at",
                           {osc::Value(std::int64_t{48000} * 3600), osc::Value(osc::Blob{inner})}};
        return tw_test::tcp_frame(osc::encode_message(sched));
    }();
    run_shape(state, no_setup, frame, clear_schedule);
}
BENCHMARK(BM_SchedAtBusSetAtArgumentCeiling)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A bundle an hour ahead of as many "/synth_new" as a packet may hold
// messages (the bundle is a part of its own): a node made in the server's
// tree per message, each at the head of one group.
void BM_TimedBundleSynthNewAtMessageCeiling(benchmark::State& state) {
    static const auto frame = [] {
        osc::Bundle b{hour_ahead(), {}};
        for (std::size_t i = 0; i + 1 < kMaxPacketParts; ++i)
            b.elements.push_back(
                osc::Packet(msg("/synth_new", "default", static_cast<std::int32_t>(1000 + i), 0, 0)));
        return tw_test::tcp_frame(osc::encode_packet(osc::Packet(std::move(b))));
    }();
    run_shape(state, no_setup, frame, [](UdpClient& c) {
        c.send(msg("/sched_clear"));
        c.send(msg("/group_freeAll", 0));
        c.sync(2);
    });
}
BENCHMARK(BM_TimedBundleSynthNewAtMessageCeiling)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// A bundle of as many bare messages of an unknown address as a packet may
// hold: no arguments, a "/fail" each.
void BM_BareMessagesAtMessageCeiling(benchmark::State& state) {
    static const auto frame = [] {
        std::vector<std::uint8_t> b{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
        for (std::size_t i = 0; i + 1 < kMaxPacketParts; ++i) b.insert(b.end(), {0, 0, 0, 4, '/', 'z', 'z', 0});
        return tw_test::tcp_frame(b);
    }();
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_BareMessagesAtMessageCeiling)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Bulk values whose handling per argument is a copy: one "/bus_setRange"
// run over the buses, again and again, up to the frame ceiling.
void BM_BusSetRangeValues(benchmark::State& state) {
    static const auto frame = [] {
        osc::Message m{"/bus_setRange", {}};
        const std::size_t n = fill_count("/bus_setRange", 0, 0);
        m.args.reserve(n);
        // Groups of (bus 0, 16382 buses, 16382 values).
        for (std::size_t i = 0; i < n; i += 16384) {
            const std::size_t left = std::min<std::size_t>(16384, n - i);
            if (left < 3) break;
            m.args.push_back(osc::Value(std::int32_t{0}));
            m.args.push_back(osc::Value(static_cast<std::int32_t>(left - 2)));
            for (std::size_t k = 2; k < left; ++k) m.args.push_back(osc::Value(0.125f));
        }
        return tw_test::tcp_frame(osc::encode_message(m));
    }();
    run_shape(state, no_setup, frame);
}
BENCHMARK(BM_BusSetRangeValues)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Bulk values of a buffer: "/buffer_gen" "sine1" of an allocated one-frame
// buffer with amplitudes up to the frame ceiling (the generation itself runs
// on the buffer thread).
void BM_BufferGenAmplitudes(benchmark::State& state) {
    static const auto frame = big_message(
        "/buffer_gen",
        {osc::Value(std::int32_t{7}), osc::Value(std::string("sine1")), osc::Value(std::int32_t{0})},
        [](std::size_t) { return osc::Value(0.5f); });
    run_shape(
        state, [](UdpClient& c) { c.send(msg("/buffer_alloc", 7, 1, 1)); }, frame);
}
BENCHMARK(BM_BufferGenAmplitudes)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Packets of messages whose work grows with the tree rather than with their
// arguments, on a tree of the default node capacity: as many of them as a
// packet may hold, the server's budget of tree work per packet refusing the
// rest.
constexpr engine::Limits kLargeTree{8192, 16, 512, 32};
constexpr std::int32_t kChain = 8000;

// A chain of groups, each the only child of the one before, the first at
// the head of the root; named "a" when `name` is set.
void deep_chain(UdpClient& c, bool name) {
    for (std::int32_t first = 0; first < kChain; first += 500) {
        osc::Message m{"/group_new", {}};
        for (std::int32_t i = first; i < std::min(kChain, first + 500); ++i) {
            m.args.push_back(osc::Value(10000 + i));
            m.args.push_back(osc::Value(std::int32_t{0}));
            m.args.push_back(osc::Value(i == 0 ? std::int32_t{0} : 10000 + i - 1));
            if (name) m.args.push_back(osc::Value(std::string("a")));
        }
        c.send(m);
        c.sync(first + 1);
    }
}

// A bundle of `n` copies of `m`.
std::vector<std::uint8_t> repeated(const osc::Message& m, std::size_t n) {
    osc::Bundle b{osc::TimeTag{0, 1}, {}};
    for (std::size_t i = 0; i < n; ++i) b.elements.push_back(osc::Packet(m));
    return tw_test::tcp_frame(osc::encode_packet(osc::Packet(std::move(b))));
}

void BM_TreeQueriesOfADeepChain(benchmark::State& state) {
    static const auto frame = repeated(msg("/group_queryTree", 0, 0), kMaxPacketParts - 1);
    run_shape(state, [](UdpClient& c) { deep_chain(c, false); }, frame, {}, kLargeTree);
}
BENCHMARK(BM_TreeQueriesOfADeepChain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DeepFreesOfADeepChain(benchmark::State& state) {
    static const auto frame = repeated(msg("/group_deepFree", 10000), kMaxPacketParts - 1);
    run_shape(state, [](UdpClient& c) { deep_chain(c, false); }, frame, {}, kLargeTree);
}
BENCHMARK(BM_DeepFreesOfADeepChain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One "/group_query" of as many paths to the chain's last group as fit the
// frame ceiling.
void BM_PathQueryDownADeepChain(benchmark::State& state) {
    static const auto frame = [] {
        std::string path;
        for (std::int32_t i = 0; i < kChain; ++i) path += "/a";
        osc::Message m{"/group_query", {}};
        const std::size_t n = std::min<std::size_t>(kMaxRepliesPerMessage, (kFrameCeiling - 64) / (path.size() + 5));
        for (std::size_t i = 0; i < n; ++i) m.args.push_back(osc::Value(path));
        return tw_test::tcp_frame(osc::encode_message(m));
    }();
    run_shape(state, [](UdpClient& c) { deep_chain(c, true); }, frame, {}, kLargeTree);
}
BENCHMARK(BM_PathQueryDownADeepChain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Group 5 at the root, sorted automatically when `sorted` is set, holding
// 511 synths that write audio bus 0.
void group_of_writers(UdpClient& c, bool sorted) {
    c.send(msg("/def_send", "synth", kDcDef));
    c.send(msg("/group_new", 5, 0, 0));
    if (sorted) c.send(msg("/group_sortMode", 5, 1));
    c.sync(1);
    for (std::int32_t first = 0; first < 511; first += 100) {
        osc::Bundle b{osc::TimeTag{0, 1}, {}};
        for (std::int32_t i = first; i < std::min(511, first + 100); ++i)
            b.elements.push_back(osc::Packet(msg("/synth_new", "dc", 20000 + i, 1, 5)));
        c.send(b);
        c.sync(first + 2);
    }
}

// An automatically sorted group of 511 synths writing an audio bus; a synth
// made in it, then freed, again and again: every new member sorts the group
// again.
void BM_AddsToAnAutoSortedGroup(benchmark::State& state) {
    static const auto frame = [] {
        osc::Bundle b{osc::TimeTag{0, 1}, {}};
        for (std::size_t i = 0; i + 2 < kMaxPacketParts; i += 2) {
            b.elements.push_back(osc::Packet(msg("/synth_new", "dc", 30000, 1, 5)));
            b.elements.push_back(osc::Packet(msg("/node_free", 30000)));
        }
        return tw_test::tcp_frame(osc::encode_packet(osc::Packet(std::move(b))));
    }();
    run_shape(
        state,
        [](UdpClient& c) { group_of_writers(c, true); },
        frame, {}, kLargeTree);
}
BENCHMARK(BM_AddsToAnAutoSortedGroup)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One "/group_sortMode" turning sorting on and off for that group, as many
// pairs as the argument ceiling allows: every "on" sorts it again.
void BM_SortModePairsOnALargeGroup(benchmark::State& state) {
    static const auto frame = [] {
        osc::Message m{"/group_sortMode", {}};
        for (std::size_t i = 0; i + 8 < kMaxPacketArguments; i += 2)
            m.args.insert(m.args.end(), {osc::Value(std::int32_t{5}), osc::Value(static_cast<std::int32_t>(i / 2 % 2))});
        return tw_test::tcp_frame(osc::encode_message(m));
    }();
    run_shape(
        state,
        [](UdpClient& c) { group_of_writers(c, false); },
        frame, {}, kLargeTree);
}
BENCHMARK(BM_SortModePairsOnALargeGroup)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A "/sched_atTransport" whose packet runs and stops the chain's last
// group, as often as the argument ceiling allows, while the transport
// governs another group: each command's node is checked for lying inside
// the governed group by climbing the chain.
void BM_TransportPacketBelowADeepChain(benchmark::State& state) {
    static const auto frame = [] {
        osc::Message run{"/node_run", {}};
        for (std::size_t i = 0; i + 8 < kMaxPacketArguments; i += 2)
            run.args.insert(run.args.end(), {osc::Value(10000 + kChain - 1), osc::Value(std::int32_t{1})});
        const std::vector<std::uint8_t> carried = osc::encode_message(run);
        osc::Message m{"/sched_atTransport",
                       {osc::Value(std::int64_t{48000}), osc::Value(osc::Blob{carried})}};
        return tw_test::tcp_frame(osc::encode_message(m));
    }();
    run_shape(
        state,
        [](UdpClient& c) {
            deep_chain(c, false);
            c.send(msg("/group_new", 7, 1, 0));
            c.send(msg("/transport_set", std::int64_t{0}, 120.0));
            c.send(msg("/transport_group", 7));
        },
        frame, {}, kLargeTree);
}
BENCHMARK(BM_TransportPacketBelowADeepChain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A bundle of 50 "/def_loadDir" of a directory of 4000 small definitions:
// the paths cost nothing on the wire, every file is read and parsed on the
// server thread.
void BM_DefLoadDirsOfManyDefinitions(benchmark::State& state) {
    const tw_test::TempDir dir;
    for (int i = 0; i < 4000; ++i) {
        std::ofstream out(dir.path() / ("d" + std::to_string(i) + ".json"));
        out << R"({"name": "d)" << i << R"(", "ugens": [{"kind": "Sine", "inputs": [{"const": 440}]}]})";
    }
    run_shape(state, no_setup, repeated(msg("/def_loadDir", dir.path().string()), 50));
}
BENCHMARK(BM_DefLoadDirsOfManyDefinitions)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A server whose "midi.json" holds 256 bound channels of 256 controller and
// 256 program maps each, every name 100 characters long, restored at start;
// the frame is one bundle of 256 "/midi_map", one per channel. The prober
// asks on until the table has been written to "midi.json" again after the
// bundle, so that the wait covers that write too.
void BM_MidiMapBundleOnALargeTable(benchmark::State& state) {
    const tw_test::TempDir data;
    auto store = server::DefStore::open(data.path());
    if (!store.ok()) {
        state.SkipWithError(store.error().c_str());
        return;
    }
    const std::filesystem::path file = store->bindings_file();
    const auto name = [](int salt) {
        std::string n(100, 'n');
        n.replace(0, std::to_string(salt).size(), std::to_string(salt));
        return n;
    };
    {
        std::vector<server::PersistedBinding> table;
        for (int ch = 0; ch < 256; ++ch) {
            auto b = midi::MidiBinding::make("default", 0, 0, true);
            for (int k = 0; k < 256; ++k) {
                b.cc[static_cast<std::uint8_t>(k)] = name(k);
                b.programs[static_cast<std::uint8_t>(k)] = name(k);
            }
            table.push_back(server::PersistedBinding{static_cast<std::uint8_t>(ch), b.to_json()});
        }
        std::ofstream(file, std::ios::binary) << server::defstore::write_bindings(table);
    }
    static const auto frame = [&] {
        osc::Bundle b{osc::TimeTag{0, 1}, {}};
        for (std::int32_t ch = 0; ch < 256; ++ch)
            b.elements.emplace_back(msg("/midi_map", ch, "cc" + std::to_string(ch), name(1000)));
        return tw_test::tcp_frame(osc::encode_packet(osc::Packet(std::move(b))));
    }();
    std::filesystem::file_time_type written = std::filesystem::last_write_time(file);
    const auto wait_for_write = [&] {
        std::error_code ec;
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            const auto t = std::filesystem::last_write_time(file, ec);
            if (!ec && t != written) {
                written = t;
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    run_shape(
        state,
        [&](UdpClient& c) {
            // The restored table is all there before the first bundle.
            c.send(msg("/midi_map", 255, "prog255", name(255)));
            c.sync(1);
            wait_for_write();
        },
        frame, {}, engine::Limits{1024, 16, 64, 32},
        [&store](OscServer& s) { s.attach_store(std::move(store).value()); }, wait_for_write);
}
BENCHMARK(BM_MidiMapBundleOnALargeTable)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
