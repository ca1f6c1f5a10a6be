// Black-box harness for the OSC server: a real `OscServer` on 127.0.0.1 (a
// system-chosen port) running `run` on its own thread, an engine clock thread
// that renders one 64-frame block about every 1.3 ms (the device's pace at
// 48 kHz), and UDP clients that encode and decode OSC.
//
// No GoogleTest here, so benchmarks can use it too: a test fixture is
// `class MyTest : public ::testing::Test, public ServerHarness {}` or holds a
// harness member. Everything waits with time-outs; nothing asserts on speed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/osc.hpp"
#include "src/engine/engine.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver::testing {

using namespace std::chrono_literals;

// ---- building messages ----------------------------------------------------

// Argument conversion for `msg`: string literals become strings (never
// booleans), everything else is taken as the OSC value it already is.
inline osc::Value arg(const char* s) {
    return osc::Value(std::string(s));
}
inline osc::Value arg(std::string s) {
    return osc::Value(std::move(s));
}
inline osc::Value arg(std::string_view s) {
    return osc::Value(std::string(s));
}
inline osc::Value arg(std::int32_t v) {
    return osc::Value(v);
}
inline osc::Value arg(std::int64_t v) {
    return osc::Value(v);
}
inline osc::Value arg(float v) {
    return osc::Value(v);
}
inline osc::Value arg(double v) {
    return osc::Value(v);
}
inline osc::Value arg(bool v) {
    return osc::Value(v);
}
inline osc::Value arg(osc::Value v) {
    return v;
}
inline osc::Value arg(osc::Blob v) {
    return osc::Value(std::move(v));
}

template <typename... A>
osc::Message msg(std::string address, A&&... a) {
    osc::Message m;
    m.address = std::move(address);
    (m.args.push_back(arg(std::forward<A>(a))), ...);
    return m;
}

// A bundle with the given time tag and elements.
inline osc::Bundle bundle(osc::TimeTag tag, std::vector<osc::Packet> elements) {
    return osc::Bundle{tag, std::move(elements)};
}

// ---- short value constructors for expected replies --------------------------

using Values = std::vector<osc::Value>;

inline osc::Value S(const char* s) {
    return osc::Value(std::string(s));
}
inline osc::Value S(std::string s) {
    return osc::Value(std::move(s));
}
inline osc::Value I(std::int32_t i) {
    return osc::Value(i);
}
inline osc::Value H(std::int64_t h) {
    return osc::Value(h);
}
inline osc::Value F(float f) {
    return osc::Value(f);
}
inline osc::Value D(double d) {
    return osc::Value(d);
}

// A message whose arguments are given as values (e.g. from a table of cases).
inline osc::Message with_args(std::string address, Values args) {
    osc::Message m;
    m.address = std::move(address);
    m.args = std::move(args);
    return m;
}

// The arguments of a "/fail" reply: the refused address, then the text.
inline Values fail_args(const char* address, std::string text) {
    return {S(address), S(std::move(text))};
}

// Bundle elements.
inline osc::Packet P(osc::Message m) {
    return osc::Packet(std::move(m));
}
inline osc::Packet P(osc::Bundle b) {
    return osc::Packet(std::move(b));
}

// A packet that fills an empty engine command ring and then meets it full:
// "/node_run" with as many (node 0, run 1) pairs as the ring holds, which it
// takes whole, then "/node_run" 0 1, which it refuses with "command FIFO
// full". Sent with the engine clock held and the ring empty (the blocks since
// the last command took it), it leaves the ring full and brings one "/fail".
inline osc::Bundle overfull_node_run() {
    osc::Message run = msg("/node_run");
    for (std::size_t i = 0; i < engine::kCmdRing; ++i) {
        run.args.push_back(I(0));
        run.args.push_back(I(1));
    }
    osc::Bundle fill;
    fill.time = osc::TimeTag{0, 1};
    fill.elements.push_back(P(std::move(run)));
    fill.elements.push_back(P(msg("/node_run", 0, 1)));
    return fill;
}

// ---- a UDP client -----------------------------------------------------------

class UdpClient {
  public:
    UdpClient() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind failed");
        int size = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;
    ~UdpClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    void connect_to(const SockAddr& server) { server_ = server; }

    // This client's own address, as the server sees it.
    [[nodiscard]] SockAddr local() const {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        return *SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    }

    void send_raw(std::span<const std::uint8_t> bytes) const {
        sockaddr_storage ss{};
        socklen_t len = server_.to_sockaddr(ss);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
    void send(const osc::Message& m) const { send_raw(osc::encode_message(m)); }
    void send(const osc::Packet& p) const { send_raw(osc::encode_packet(p)); }
    void send(const osc::Bundle& b) const { send(osc::Packet(b)); }

    // The next datagram decoded as a message, or nothing within `wait`.
    // The next message within `wait`; datagrams that are not one message
    // (the server's wake-ups, bundles) are passed over.
    std::optional<osc::Message> recv(std::chrono::milliseconds wait = 2000ms) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto bytes = recv_raw(std::max(left, 1ms));
            if (!bytes) return std::nullopt;
            auto p = osc::decode_packet(*bytes);
            if (p.ok())
                if (auto* m = std::get_if<osc::Message>(&p.value())) return std::move(*m);
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        }
    }

    std::optional<std::vector<std::uint8_t>> recv_raw(std::chrono::milliseconds wait) const {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<std::uint8_t> buf(65536);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        // A signal that lands during the wait is not an answer: wait on (the
        // time-out starts again, which only makes a slow answer more likely
        // to be seen).
        while (n < 0 && errno == EINTR) n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    // Skips messages until one with `address` arrives (or nothing within `wait`).
    std::optional<osc::Message> recv_until(std::string_view address,
                                           std::chrono::milliseconds wait = 2000ms) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto m = recv(left);
            if (!m) return std::nullopt;
            if (m->address == address) return m;
        }
    }

    // True when nothing arrives within `wait`.
    [[nodiscard]] bool silent(std::chrono::milliseconds wait = 200ms) const {
        return !recv_raw(wait).has_value();
    }

    // Sends "/server_sync" with `id` and waits for its reply; the messages
    // that came before it are returned (the reply itself is not). Late
    // replies to this client's earlier syncs are passed over: they answer
    // nothing the caller sent since.
    std::vector<osc::Message> sync(std::int32_t id = 4242, std::chrono::milliseconds wait = 10000ms) const {
        send(msg("/server_sync", id));
        std::vector<osc::Message> before;
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) throw std::runtime_error("no /server_sync.reply");
            auto m = recv(left);
            if (!m) throw std::runtime_error("no /server_sync.reply");
            if (m->address == "/server_sync.reply") {
                if (m->args.size() == 1 && m->args[0] == osc::Value(id)) return before;
                continue;
            }
            before.push_back(std::move(*m));
        }
    }

    // Sends `m` and returns the server's answer to it (see `answers`): what
    // arrives before it (notifications, late answers to earlier requests)
    // is passed over. Nothing when no answer comes within `wait`.
    std::optional<osc::Message> call(const osc::Message& m, std::chrono::milliseconds wait = 2000ms) const {
        send(m);
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto r = recv(left);
            if (!r) return std::nullopt;
            if (answers(*r, m)) return r;
        }
    }

    // True when `reply` is the server's answer to `request`: "/done" or
    // "/fail" naming the request's address; the address with ".reply"
    // appended (for "/server_sync", carrying the same id); or "/node_set",
    // which answers the control reads.
    [[nodiscard]] static bool answers(const osc::Message& reply, const osc::Message& request) {
        const osc::Value* first = reply.args.empty() ? nullptr : &reply.args.front();
        if (reply.address == "/done" || reply.address == "/fail")
            return first != nullptr && *first == osc::Value(request.address);
        if (reply.address == request.address + ".reply") {
            if (request.address == "/server_sync" && !request.args.empty())
                return first != nullptr && *first == request.args.front();
            return true;
        }
        return reply.address == "/node_set" &&
               (request.address == "/synth_get" || request.address == "/synth_getRange");
    }

  private:
    int fd_ = -1;
    SockAddr server_;
};

// True when the server, after whatever came before, still starts a fresh
// "default" synth with `id` in the root group (emptied first) and finds it.
inline bool starts_a_fresh_synth(const UdpClient& c, std::int32_t id) {
    c.send(msg("/server_errorMode", 1));
    c.send(msg("/group_freeAll", 0));
    c.send(msg("/synth_new", "default", id, 0, 0));
    (void)c.sync();
    std::this_thread::sleep_for(50ms);
    c.send(msg("/node_query", id));
    for (const osc::Message& m : c.sync())
        if (m.address == "/node_query.reply" && !m.args.empty() && m.args[0] == osc::Value(id)) return true;
    return false;
}

// ---- the server and its engine ----------------------------------------------

struct HarnessOptions {
    std::size_t outputs = 2;
    std::size_t audio_buses = 16;
    std::size_t control_buses = 64;
    float sample_rate = 48000.0f;
    engine::Limits limits{256, 16, 64, 32};
    // Pace of the engine clock: one 64-frame block per period.
    std::chrono::microseconds block_period{1333};
    // The shared segment (taps, and the control buses it holds instead of
    // `control_buses`); none by default.
    std::shared_ptr<engine::Segment> segment;
    // Runs on the test thread after bind and before `run` starts.
    std::function<void(OscServer&)> configure;
    // Runs first on the server's own thread, before `run`.
    std::function<void()> on_server_thread;
};

class ServerHarness {
  public:
    explicit ServerHarness(HarnessOptions opts = {}) : opts_(std::move(opts)) {
        auto [eng, handle] = engine::engine_pair_full(opts_.outputs, 0, opts_.segment, opts_.audio_buses,
                                                      opts_.control_buses, opts_.sample_rate, opts_.limits);
        engine_ = std::move(eng);
        auto bound = OscServer::bind("127.0.0.1", 0, std::move(handle), opts_.sample_rate, opts_.sample_rate);
        if (!bound.ok()) throw std::runtime_error("bind failed: " + bound.error());
        server_ = std::move(bound.value());
        if (opts_.configure) opts_.configure(*server_);
        addr_ = server_->local_addr().value();
        client.connect_to(addr_);
        clock_ = std::thread([this] { clock_loop(); });
        runner_ = std::thread([this] {
            if (opts_.on_server_thread) opts_.on_server_thread();
            auto r = server_->run();
            run_ok_ = r.ok();
            if (!r.ok()) run_error_ = r.error();
            stopped_.store(true, std::memory_order_release);
        });
    }
    ServerHarness(const ServerHarness&) = delete;
    ServerHarness& operator=(const ServerHarness&) = delete;
    ~ServerHarness() { shutdown(); }

    // Asks the server to quit (unless it already stopped), then stops the clock.
    void shutdown() {
        if (runner_.joinable()) {
            if (!stopped_.load(std::memory_order_acquire)) {
                UdpClient quitter;
                quitter.connect_to(addr_);
                for (int i = 0; i < 50 && !stopped_.load(std::memory_order_acquire); ++i) {
                    quitter.send(msg("/server_quit"));
                    std::this_thread::sleep_for(20ms);
                }
            }
            runner_.join();
        }
        clock_stop_.store(true, std::memory_order_release);
        if (clock_.joinable()) clock_.join();
    }

    // Waits until `run` has returned (true) or `wait` passed (false).
    bool wait_stopped(std::chrono::milliseconds wait = 3000ms) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!stopped_.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    [[nodiscard]] bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    [[nodiscard]] bool run_ok() const { return run_ok_; }

    // Holds the engine clock: commands pile up in the ring while paused.
    void pause_clock() {
        // Sequentially consistent on both sides: either the clock sees the
        // pause before rendering, or this sees the block in progress.
        pause_.store(true);
        while (in_block_.load()) std::this_thread::yield();
    }
    void resume_clock() { pause_.store(false); }
    // Blocks rendered so far.
    [[nodiscard]] std::uint64_t blocks() const { return blocks_.load(std::memory_order_acquire); }
    // Waits until at least `n` blocks have been rendered (true) or `wait`
    // passed (false): a clock thread on a busy machine may be late.
    bool wait_blocks(std::uint64_t n, std::chrono::milliseconds wait = 10000ms) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (blocks() < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    [[nodiscard]] const SockAddr& addr() const noexcept { return addr_; }
    // Only while the server thread is not running (after `shutdown`).
    [[nodiscard]] OscServer& server() noexcept { return *server_; }

    // A fresh client aimed at the server.
    [[nodiscard]] std::unique_ptr<UdpClient> new_client() const {
        auto c = std::make_unique<UdpClient>();
        c->connect_to(addr_);
        return c;
    }

    UdpClient client;  // the default client, aimed at the server

  private:
    void clock_loop() {
        std::vector<float> out(64 * opts_.outputs);
        auto next = std::chrono::steady_clock::now();
        while (!clock_stop_.load(std::memory_order_acquire)) {
            next += opts_.block_period;
            if (!pause_.load()) {
                in_block_.store(true);
                if (!pause_.load()) {
                    engine_->process_block(out);
                    blocks_.fetch_add(1, std::memory_order_acq_rel);
                }
                in_block_.store(false);
            }
            std::this_thread::sleep_until(next);
            auto now = std::chrono::steady_clock::now();
            if (now > next + 50ms) next = now;  // do not race to catch up after a stall
        }
    }

    HarnessOptions opts_;
    std::unique_ptr<engine::Engine> engine_;
    std::unique_ptr<OscServer> server_;
    SockAddr addr_;
    std::thread clock_;
    std::thread runner_;
    std::atomic<bool> clock_stop_{false};
    std::atomic<bool> pause_{false};
    std::atomic<bool> in_block_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> blocks_{0};
    bool run_ok_ = false;
    std::string run_error_;

  public:
    // ---- helpers added by the command families ------------------------------
};

// ---- timed bundles and scheduling: helpers ----------------------------------
//
// Definitions whose output tells when a synth started, the system clock as
// OSC time, and a server driven by hand (no loop, no clock thread) for tests
// that need the engine's exact frame count.

// Adds `amp` (default 1) to audio bus 0 on every frame it runs: the first
// non-zero output frame is the frame the synth started.
inline constexpr const char* kDcDef = R"({"name": "dc", "controls": [{"name": "amp", "default": 1}],
    "ugens": [{"kind": "Out", "inputs": [{"const": 0}, {"control": 0}]}]})";

// Counts its own frames (0 on the first) and stores the count of each block's
// last frame in control bus `bus`: a synth that started at frame s shows
// G - 1 - s once the engine has published frame count G.
inline constexpr const char* kCounterDef = R"({"name": "counter", "controls": [{"name": "bus", "default": 0}],
    "ugens": [{"kind": "Sweep", "inputs": [{"const": 0}, {"const": 48000}]},
              {"kind": "OutCtl", "inputs": [{"control": 0}, {"ugen": 0}]}]})";

// Installs both definitions into the server's translator (before `run`).
inline void install_timing_defs(OscServer& s) {
    for (const char* def : {kDcDef, kCounterDef}) {
        auto r = s.translator().d_recv(std::vector<osc::Value>{osc::Value(std::string(def))});
        if (!r.ok()) throw std::runtime_error("definition refused: " + r.error());
    }
}

// Harness options whose server has both definitions.
inline HarnessOptions timing_options() {
    HarnessOptions o;
    o.configure = [](OscServer& s) { install_timing_defs(s); };
    return o;
}

// The system clock as seconds since 1970.
inline double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An OSC time tag for a moment given as seconds since 1970.
inline osc::TimeTag tag_at(double unix_seconds) {
    const double ntp = unix_seconds + 2208988800.0;
    const double whole = std::floor(ntp);
    return osc::TimeTag{static_cast<std::uint32_t>(whole),
                        static_cast<std::uint32_t>((ntp - whole) * 4294967296.0)};
}

// A server and a one-channel engine on the test thread: handlers are called
// directly and blocks rendered one by one, so frame counts are exact. The
// server's replies still go out of its UDP socket to `client`.
class DirectServer {
  public:
    explicit DirectServer(float rate = 48000.0f) {
        auto [eng, handle] =
            engine::engine_pair_full(1, 0, nullptr, 4, 16, rate, engine::Limits{64, 8, 16, 32});
        engine_ = std::move(eng);
        auto bound = OscServer::bind("127.0.0.1", 0, std::move(handle), rate, rate);
        if (!bound.ok()) throw std::runtime_error("bind failed: " + bound.error());
        server_ = std::move(bound.value());
        install_timing_defs(*server_);
        client.connect_to(server_->local_addr().value());
        me = ClientId::udp(client.local());
    }

    // Renders `blocks` blocks, keeps their output and drops what the engine
    // hands back.
    void render(std::size_t blocks) {
        std::vector<float> buf(64);
        for (std::size_t b = 0; b < blocks; ++b) {
            engine_->process_block(buf);
            out_.insert(out_.end(), buf.begin(), buf.end());
            server_->collect_garbage();
        }
    }
    // Renders until the engine has published at least `frames` frames.
    void render_to(std::uint64_t frames) {
        while (out_.size() < frames) render(1);
    }
    // The first frame with non-zero output, or -1.
    [[nodiscard]] std::int64_t first_sound() const {
        for (std::size_t i = 0; i < out_.size(); ++i)
            if (out_[i] != 0.0f) return static_cast<std::int64_t>(i);
        return -1;
    }
    [[nodiscard]] float sample(std::size_t frame) const { return out_.at(frame); }
    [[nodiscard]] std::uint64_t frames() const { return out_.size(); }

    OscServer& server() { return *server_; }
    engine::Engine& engine() { return *engine_; }

    // Pushes harmless commands until the engine's command ring is full, and
    // returns how many it took.
    std::size_t fill_ring() {
        std::size_t n = 0;
        // A control bus far past the end: the engine ignores it.
        while (!server_->engine().send(engine::cmd::SetBus{0.0f, std::uint64_t{1} << 40})) ++n;
        return n;
    }

    UdpClient client;
    ClientId me;

  private:
    std::unique_ptr<engine::Engine> engine_;
    std::unique_ptr<OscServer> server_;
    std::vector<float> out_;
};

}  // namespace tarnweave::oscserver::testing
