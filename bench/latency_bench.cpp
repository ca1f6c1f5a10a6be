// How soon clients hear of the engine, on the headless PipeWire stack
// (scripts/headless-audio: 48 kHz, 64-frame periods of 1.33 ms):
//
// - "/synth_new" → "/node_start" and "/node_free" → "/node_end" at a notified
//   client over UDP, TCP and WebSocket;
// - a SendTrig's "/node_trigger" at a UDP client, counted from the moment the
//   engine published the end of the block that fired it;
// - "/server_sync" round trips through the shared-memory rings: a host of
//   the embedding library (tarnweave_send, which wakes the loop), and a
//   client of a file-backed segment that never wakes it;
// - wake-ups per second of an idle server loop.
//
// The servers run in this process as the program sets them up (audio
// backend, OscServer on loopback ports the system chooses, TCP and WebSocket
// listeners), so that the bench can read the engine's frame clock from the
// segment. Every sample waits a random fraction of a period first, so that the
// requests fall anywhere in the audio cycle. Figures are in milliseconds:
// p50 and p99 of the samples, one per iteration.
// clang-format off
#include <utility>  // before the Asio headers: with GCC 12 in C++20 they need std::exchange
// clang-format on

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/backend/backend.hpp"
#include "src/embed/tarnweave_embed.h"
#include "src/engine/segment.hpp"
#include "src/osc/server/server.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::oscserver;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// ---- figures --------------------------------------------------------------------

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void report(benchmark::State& state, const std::string& prefix, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters[prefix + "p50_ms"] = samples[samples.size() / 2];
    state.counters[prefix + "p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters[prefix + "max_ms"] = samples.back();
}

// Waits a random fraction of a period (and a little more), so that the next
// request falls anywhere in the audio cycle.
void off_phase() {
    static std::mt19937 rng(42);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
}

// ---- the audio stack and the servers -------------------------------------------------

// The headless stack for the whole run, and this process aimed at it.
struct Stack {
    tw_test::TempDir dir;
    tw_test::HeadlessStack stack{dir.path() / "audio", TW_SOURCE_DIR};
    Stack() {
        ::setenv("XDG_RUNTIME_DIR", stack.runtime_dir().c_str(), 1);
        ::unsetenv("PIPEWIRE_REMOTE");
        ::unsetenv("TARNWEAVE_AUDIO_HOST");
    }
};

bool stack_up() {
    static Stack s;
    return s.stack.up;
}

// The real-time server as the program builds it, with its loop on a thread
// of its own. With a segment file the shared-memory rings are attached as
// with "--shm"; otherwise the segment lives in memory and only carries the
// engine's frame clock to the bench.
class LiveServer {
  public:
    explicit LiveServer(std::optional<std::string> segment_file = std::nullopt) {
        if (segment_file) {
            auto seg = engine::Segment::create_full(*segment_file, 64, 0, 64);
            if (!seg) throw std::runtime_error(seg.error());
            segment_ = std::move(seg.value());
        } else {
            segment_ = engine::Segment::in_memory_full(64, 0, 64);
        }
        const engine::Limits limits{8192, 64, 512, 32, engine::kRealtimeCommandBudget};
        auto started = backend::start(0, segment_, false, 0, 16, segment_->control_bus_count(), limits,
                                      std::nullopt, 0, backend::HostChoice::pipewire);
        if (!started) throw std::runtime_error(started.error());
        audio_ = std::move(started->backend);
        const double rate = started->sample_rate;
        auto bound = OscServer::bind("127.0.0.1", 0, std::move(started->handle), rate, rate);
        if (!bound) throw std::runtime_error(bound.error());
        std::unique_ptr<OscServer> server = std::move(bound.value());
        udp_ = server->local_addr().value();
        tcp_ = server->listen_tcp("127.0.0.1", 0).value();
        ws_ = server->listen_ws("127.0.0.1", 0).value();
        if (segment_file) (void)server->attach_ipc(segment_, 0);
        loop_ = std::thread([this, server = std::move(server)]() mutable {
            loop_tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            (void)server->run();
            server.reset();
        });
        while (loop_tid_.load() == 0) std::this_thread::yield();
    }
    ~LiveServer() {
        UdpClient quitter;
        quitter.connect_to(udp_);
        (void)quitter.call(msg("/server_quit"));
        loop_.join();
        audio_.stop();
    }
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    [[nodiscard]] const SockAddr& udp() const { return udp_; }
    [[nodiscard]] const SockAddr& tcp() const { return tcp_; }
    [[nodiscard]] const SockAddr& ws() const { return ws_; }
    [[nodiscard]] engine::Segment& segment() { return *segment_; }
    // Times the server loop's thread has gone to sleep so far.
    [[nodiscard]] long sleeps() const {
        std::ifstream in("/proc/self/task/" + std::to_string(loop_tid_.load()) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        return -1;
    }

  private:
    std::shared_ptr<engine::Segment> segment_;
    backend::AudioBackend audio_;
    SockAddr udp_;
    SockAddr tcp_;
    SockAddr ws_;
    std::thread loop_;
    std::atomic<pid_t> loop_tid_{0};
};

// ---- clients of the three socket transports --------------------------------------

// Sends a message and waits for one with a given address (two seconds at most).
struct Client {
    virtual ~Client() = default;
    virtual void send(const osc::Message& m) = 0;
    virtual std::optional<osc::Message> recv_until(std::string_view address) = 0;
};

struct Udp final : Client {
    UdpClient c;
    explicit Udp(const LiveServer& s) { c.connect_to(s.udp()); }
    void send(const osc::Message& m) override { c.send(m); }
    std::optional<osc::Message> recv_until(std::string_view address) override {
        return c.recv_until(address, 2000ms);
    }
};

struct Tcp final : Client {
    tw_test::TcpClient c;
    explicit Tcp(const LiveServer& s) : c(s.tcp().port) {}
    void send(const osc::Message& m) override { c.send(m); }
    std::optional<osc::Message> recv_until(std::string_view address) override {
        for (auto m = c.recv(); m; m = c.recv())
            if (m->address == address) return m;
        return std::nullopt;
    }
};

struct Ws final : Client {
    boost::asio::io_context ioc;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
    explicit Ws(const LiveServer& s) {
        namespace asio = boost::asio;
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.ws().port});
        ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/");
        ws.binary(true);
    }
    void send(const osc::Message& m) override {
        const Bytes b = osc::encode_message(m);
        ws.write(boost::asio::buffer(b));
    }
    std::optional<osc::Message> recv_until(std::string_view address) override {
        for (;;) {
            boost::beast::flat_buffer buf;
            boost::beast::error_code ec;
            ws.read(buf, ec);
            if (ec) return std::nullopt;
            const auto data = buf.data();
            auto p =
                osc::decode_packet(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
            if (p && std::holds_alternative<osc::Message>(*p) &&
                std::get<osc::Message>(*p).address == address)
                return std::get<osc::Message>(std::move(*p));
        }
    }
};

// ---- node notifications ----------------------------------------------------------

template <typename C>
void BM_NodeStartAndEnd(benchmark::State& state) {
    if (!stack_up()) return state.SkipWithError("the headless audio stack did not come up");
    LiveServer server;
    C client(server);
    client.send(msg("/server_notify", 1));
    if (!client.recv_until("/done")) return state.SkipWithError("no /done for /server_notify");
    std::vector<double> starts;
    std::vector<double> ends;
    std::int32_t id = 1000;
    for (auto _ : state) {
        ++id;
        off_phase();
        auto t0 = Clock::now();
        client.send(msg("/synth_new", "default", id, 0, 0));
        if (!client.recv_until("/node_start")) return state.SkipWithError("no /node_start");
        starts.push_back(ms(Clock::now() - t0));
        off_phase();
        t0 = Clock::now();
        client.send(msg("/node_free", id));
        if (!client.recv_until("/node_end")) return state.SkipWithError("no /node_end");
        ends.push_back(ms(Clock::now() - t0));
    }
    report(state, "start_", std::move(starts));
    report(state, "end_", std::move(ends));
}

// ---- triggers ----------------------------------------------------------------------

// A trigger 100 times a second whose value is the frame it fired at, counted
// from the synth's first frame.
constexpr const char* kTicker = R"({"name": "ticker", "ugens": [
    {"kind": "Impulse", "inputs": [{"const": 100}]},
    {"kind": "Phasor", "inputs": [{"const": 0}, {"const": 1}, {"const": 0}, {"const": 1e9}, {"const": 0}]},
    {"kind": "SendTrig", "inputs": [{"ugen": 0}, {"const": 7}, {"ugen": 1}]}]})";

// When the engine's frame clock moved on: the last look before and the first
// look after, about every 20 µs.
struct ClockWatch {
    struct Step {
        std::uint64_t clock;
        Clock::time_point before;
        Clock::time_point after;
    };
    std::vector<Step> steps;
    std::atomic<bool> stop{false};
    std::thread t;

    explicit ClockWatch(engine::Segment& seg) {
        steps.reserve(1 << 20);
        t = std::thread([this, &seg] {
            std::uint64_t last = seg.frame_clock();
            auto looked = Clock::now();
            while (!stop.load(std::memory_order_relaxed) && steps.size() < steps.capacity()) {
                const std::uint64_t now_clock = seg.frame_clock();
                const auto now = Clock::now();
                if (now_clock != last) steps.push_back({now_clock, looked, now});
                last = now_clock;
                looked = now;
                std::this_thread::sleep_for(20us);
            }
        });
    }
    ~ClockWatch() { finish(); }
    void finish() {
        stop = true;
        if (t.joinable()) t.join();
    }
    // The middle of the span in which the clock reached `frames`.
    [[nodiscard]] std::optional<Clock::time_point> reached(std::uint64_t frames) const {
        auto it = std::lower_bound(steps.begin(), steps.end(), frames,
                                   [](const Step& s, std::uint64_t f) { return s.clock < f; });
        if (it == steps.end()) return std::nullopt;
        return it->before + (it->after - it->before) / 2;
    }
};

void BM_TriggerAfterItsBlock(benchmark::State& state) {
    if (!stack_up()) return state.SkipWithError("the headless audio stack did not come up");
    LiveServer server;
    Udp client(server);
    client.send(msg("/def_send", "synth", kTicker));
    if (!client.recv_until("/done")) return state.SkipWithError("no /done for /def_send");
    client.send(msg("/server_notify", 1));
    if (!client.recv_until("/done")) return state.SkipWithError("no /done for /server_notify");
    ClockWatch watch(server.segment());
    client.send(msg("/synth_new", "ticker", 1000, 0, 0));
    struct Arrival {
        Clock::time_point at;
        std::uint64_t frames_published;  // the engine's clock on arrival
        std::uint64_t fired;             // frames since the synth's first
    };
    std::vector<Arrival> arrivals;
    for (auto _ : state) {
        auto m = client.recv_until("/node_trigger");
        const auto at = Clock::now();
        const std::uint64_t published = server.segment().frame_clock();
        const float* v = m && m->args.size() == 3 ? std::get_if<float>(&m->args[2]) : nullptr;
        if (!v) return state.SkipWithError("no /node_trigger");
        arrivals.push_back({at, published, static_cast<std::uint64_t>(*v)});
    }
    client.send(msg("/node_free", 1000));
    watch.finish();

    // The synth started on a block boundary S, so the trigger fired in the
    // block ending at S + 64 * (fired / 64 + 1); the engine publishes that end
    // before it hands the trigger over, so S is at most the clock on arrival
    // minus that, and equal to it for any trigger that came before the next
    // block did.
    const auto block_end = [](std::uint64_t fired) { return 64 * (fired / 64 + 1); };
    std::uint64_t start = UINT64_MAX;
    for (const Arrival& a : arrivals)
        if (a.frames_published >= block_end(a.fired))
            start = std::min(start, a.frames_published - block_end(a.fired));
    if (start == UINT64_MAX || start % 64 != 0) return state.SkipWithError("no consistent start frame");
    std::vector<double> waits;
    for (const Arrival& a : arrivals)
        if (auto published = watch.reached(start + block_end(a.fired)))
            waits.push_back(ms(a.at - *published));
    report(state, "", std::move(waits));
}

// ---- the shared-memory rings ---------------------------------------------------------

template <typename Send, typename Poll>
void ring_round_trips(benchmark::State& state, Send&& send, Poll&& poll) {
    std::vector<double> waits;
    std::int32_t id = 0;
    for (auto _ : state) {
        off_phase();
        const auto t0 = Clock::now();
        if (!send(osc::encode_message(msg("/server_sync", ++id)))) return state.SkipWithError("ring full");
        bool answered = false;
        while (!answered && Clock::now() - t0 < 2s) answered = poll();
        if (!answered) return state.SkipWithError("no /server_sync.reply");
        waits.push_back(ms(Clock::now() - t0));
    }
    report(state, "", std::move(waits));
}

void BM_RingRoundTripEmbedded(benchmark::State& state) {
    if (!stack_up()) return state.SkipWithError("the headless audio stack did not come up");
    char err[256] = {};
    std::unique_ptr<Tarnweave, void (*)(Tarnweave*)> tw(tarnweave_open(0, err, sizeof err), &tarnweave_close);
    if (!tw) return state.SkipWithError(err);
    Bytes buf(65532);
    ring_round_trips(
        state, [&](const Bytes& b) { return tarnweave_send(tw.get(), b.data(), b.size()) == 0; },
        [&] { return tarnweave_poll(tw.get(), buf.data(), buf.size()) > 0; });
}

void BM_RingRoundTripFileBackedWithoutWakeUp(benchmark::State& state) {
    if (!stack_up()) return state.SkipWithError("the headless audio stack did not come up");
    tw_test::TempDir dir;
    LiveServer server(dir.file("segment"));
    engine::Segment& seg = server.segment();
    Bytes buf(65536);
    // The client's ends of the mapping: it writes ring A, reads ring B and
    // signals nothing.
    ring_round_trips(
        state, [&](const Bytes& b) { return seg.ring_write(engine::Segment::kRingA, b); },
        [&] {
            return seg.ring_read(engine::Segment::kRingB, buf).kind ==
                   engine::Segment::RingRead::Kind::packet;
        });
}

// ---- an idle server --------------------------------------------------------------------

// No client, no stream, no synth: how often the loop wakes in ten seconds.
void BM_IdleLoopWakeUps(benchmark::State& state) {
    if (!stack_up()) return state.SkipWithError("the headless audio stack did not come up");
    LiveServer server;
    std::this_thread::sleep_for(1s);
    double per_second = 0;
    for (auto _ : state) {
        const long before = server.sleeps();
        std::this_thread::sleep_for(10s);
        per_second = static_cast<double>(server.sleeps() - before) / 10.0;
    }
    state.counters["wakeups_per_s"] = per_second;
}

}  // namespace

BENCHMARK(BM_IdleLoopWakeUps)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_TEMPLATE(BM_NodeStartAndEnd, Udp)->Iterations(1000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_NodeStartAndEnd, Tcp)->Iterations(1000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_NodeStartAndEnd, Ws)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_TriggerAfterItsBlock)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_RingRoundTripEmbedded)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_RingRoundTripFileBackedWithoutWakeUp)->Iterations(1000)->UseRealTime();
BENCHMARK_MAIN();
