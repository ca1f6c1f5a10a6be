// The real `tarnweave` under load: the program runs with "--ws" on the
// headless PipeWire stack while forked client processes (two each over UDP,
// TCP and WebSocket) churn nodes at once for a while: every round creates a
// few "default" synths from the client's own id range, sets and frees them,
// asks "/server_status" and waits for "/server_sync". Every client has joined
// the notify list, so each one also hears every other client's "/node_start"
// and "/node_end".
//
// The parent samples the server's resident memory once a second and asks
// "/server_status" as well; every status reply's peak load (which resets at
// each "/server_status", whoever asks) goes into the longest block. Then
// comes the hostile mix, as long again: four TCP connections send "/bus_set"
// as fast as the server takes it, a fifth sends 1 MiB frames of type tags,
// a sixth asks for 300 "/buffer_getRange" replies of a 4 M-frame buffer and
// never reads them (connecting again whenever it is dropped), sixty more
// send frames just under the 16 MiB ceiling, two WebSocket connections send
// "/bus_set" as fast as well, and beside them two UDP clients ask
// "/server_sync" every 20 ms and time each answer; the server's peak
// resident memory of the mix is its VmHWM, reset as the mix starts.
// At the end the parent reads the kernel's drop count for the server's UDP
// socket, quits the server and prints both tables.
//
// A plain program rather than a Google Benchmark: the figures come from one
// long run. Run length of each part: argv[1] or TW_LOAD_SECONDS (default 60 s).
// clang-format off
#include <utility>  // before the Asio headers: with GCC 12 in C++20 they need std::exchange
// clang-format on

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/osc.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/osc_values.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_client.hpp"

namespace {

namespace osc = tarnweave::osc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kUdpPort = 57110;
constexpr int kSynthsPerRound = 8;

osc::Message msg(std::string address, std::vector<osc::Value> args = {}) {
    return osc::Message{std::move(address), std::move(args)};
}

std::optional<osc::Message> decode(std::span<const std::uint8_t> bytes) {
    auto p = osc::decode_packet(bytes);
    if (!p || !std::holds_alternative<osc::Message>(*p)) return std::nullopt;
    return std::get<osc::Message>(std::move(*p));
}

double number(const osc::Value& v) {
    if (const auto* i = std::get_if<std::int32_t>(&v)) return *i;
    if (const auto* f = std::get_if<float>(&v)) return *f;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return 0.0;
}

// ---- what a client counts ----------------------------------------------------

struct Counts {
    long sent = 0;
    long received = 0;  // every message that came back
    long done = 0;
    long sync_replies = 0;
    long status_replies = 0;
    long fails = 0;
    long node_starts = 0;
    long node_ends = 0;
    long lost_rounds = 0;  // rounds whose "/server_sync.reply" never came
    double peak_load = 0;  // % of a block period, the most any status reply said
    long overruns = 0;
    double rate = 0;
    bool connected = false;
    bool cut_off = false;       // a stream transport stopped answering
    char first_fail[120] = {};  // the text of the first "/fail"

    void add(const Counts& o) {
        sent += o.sent;
        received += o.received;
        done += o.done;
        sync_replies += o.sync_replies;
        status_replies += o.status_replies;
        fails += o.fails;
        node_starts += o.node_starts;
        node_ends += o.node_ends;
        lost_rounds += o.lost_rounds;
        peak_load = std::max(peak_load, o.peak_load);
        overruns = std::max(overruns, o.overruns);
        rate = std::max(rate, o.rate);
        connected = connected || o.connected;
        cut_off = cut_off || o.cut_off;
        if (!first_fail[0]) std::copy(std::begin(o.first_fail), std::end(o.first_fail), first_fail);
    }
    // Counts one reply; true when it is "/server_sync.reply" `sync_id`.
    bool note(const osc::Message& m, std::int32_t sync_id) {
        ++received;
        if (m.address == "/done")
            ++done;
        else if (m.address == "/fail") {
            if (++fails == 1) {
                std::string text;
                for (const auto& a : m.args)
                    if (const auto* str = std::get_if<std::string>(&a)) text += *str + " ";
                std::snprintf(first_fail, sizeof first_fail, "%s", text.c_str());
            }
        } else if (m.address == "/node_start")
            ++node_starts;
        else if (m.address == "/node_end")
            ++node_ends;
        else if (m.address == "/server_status.reply") {
            ++status_replies;
            // 1, ugens, synths, groups, definitions, load, peakLoad, nominalRate, deviceRate, overruns
            if (m.args.size() >= 10) {
                peak_load = std::max(peak_load, number(m.args[6]));
                rate = number(m.args[7]);
                overruns = std::max(overruns, static_cast<long>(number(m.args[9])));
            }
        } else if (m.address == "/server_sync.reply") {
            ++sync_replies;
            return m.args.size() == 1 && number(m.args[0]) == sync_id;
        }
        return false;
    }
};

// ---- the three transports ----------------------------------------------------

struct UdpLink {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    UdpLink() {
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int big = 4 << 20;  // the notify traffic of every client arrives here
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~UdpLink() { ::close(fd); }
    UdpLink(const UdpLink&) = delete;
    UdpLink& operator=(const UdpLink&) = delete;
    [[nodiscard]] bool open() const { return fd >= 0; }
    void send(const osc::Message& m) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kUdpPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto b = osc::encode_message(m);
        (void)sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Reads until "/server_sync.reply" `id` (true) or a second of silence.
    bool drain_until_sync(Counts& c, std::int32_t id) const {
        Bytes buf(65536);
        for (;;) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return false;
            if (auto m = decode(std::span(buf.data(), static_cast<std::size_t>(n))); m && c.note(*m, id))
                return true;
        }
    }
};

struct TcpLink {
    tw_test::TcpClient c;
    explicit TcpLink(std::uint16_t port) : c(port) {}
    [[nodiscard]] bool open() const { return c.fd >= 0; }
    void send(const osc::Message& m) const { c.send(m); }
    bool drain_until_sync(Counts& counts, std::int32_t id) const {
        Bytes buf;
        while (c.recv_frame_into(buf))
            if (auto m = decode(buf); m && counts.note(*m, id)) return true;
        return false;
    }
};

struct WsLink {
    tw_test::WsClient c;
    explicit WsLink(std::uint16_t port) : c(port) {}
    [[nodiscard]] bool open() const { return c.open(); }
    void send(const osc::Message& m) { c.send(m); }
    // One watchdog for the whole wait: the client's recv() starts a thread per message.
    bool drain_until_sync(Counts& counts, std::int32_t id) {
        tw_test::ws_detail::Watchdog wd(c.ws.next_layer().native_handle(), 10s);
        boost::beast::flat_buffer buf;
        for (;;) {
            boost::beast::error_code ec;
            buf.clear();
            c.ws.read(buf, ec);
            if (ec) return false;
            const auto data = buf.data();
            auto m = decode(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
            if (m && counts.note(*m, id)) return true;
        }
    }
};

// Node churn over `link` until `until`; ids start at `first_id`.
template <typename Link>
Counts churn(Link& link, std::int32_t first_id, Clock::time_point until) {
    Counts c;
    if (!link.open()) return c;
    c.connected = true;
    auto send = [&](const osc::Message& m) {
        link.send(m);
        ++c.sent;
    };
    std::int32_t sync_id = 0;
    send(msg("/server_notify", {1}));
    send(msg("/server_sync", {++sync_id}));
    if (!link.drain_until_sync(c, sync_id)) ++c.lost_rounds;
    std::int32_t next_id = first_id;
    int round = 0;
    while (Clock::now() < until) {
        const std::int32_t base = next_id;
        next_id += kSynthsPerRound;
        for (int k = 0; k < kSynthsPerRound; ++k)
            send(msg("/synth_new", {std::string("default"), base + k, 0, 0, std::string("freq"),
                                    220.0f + 10.0f * static_cast<float>(k), std::string("amp"), 0.01f}));
        for (int k = 0; k < kSynthsPerRound; ++k)
            send(msg("/node_set", {base + k, std::string("freq"), 330.0f, std::string("amp"), 0.02f}));
        // Half freed at once, half released by their gate (they free themselves).
        for (int k = 0; k < kSynthsPerRound; ++k)
            send(k % 2 == 0 ? msg("/node_free", {base + k})
                            : msg("/node_set", {base + k, std::string("gate"), 0.0f}));
        if (++round % 4 == 0) send(msg("/server_status"));
        send(msg("/server_sync", {++sync_id}));
        if (!link.drain_until_sync(c, sync_id)) {
            ++c.lost_rounds;
            // A stream loses nothing: no reply means the server closed or stalled it.
            if constexpr (!std::is_same_v<Link, UdpLink>) {
                c.cut_off = true;
                return c;
            }
        }
    }
    // Let the released synths end and their "/node_end" arrive.
    std::this_thread::sleep_for(500ms);
    send(msg("/server_status"));
    send(msg("/server_sync", {++sync_id}));
    if (!link.drain_until_sync(c, sync_id)) ++c.lost_rounds;
    return c;
}

// ---- the hostile mix ---------------------------------------------------------

// What one UDP client measured while the floods ran.
struct Probe {
    long asked = 0;
    long answered = 0;
    double median_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
};

// What one flooding connection sent.
struct Flood {
    long frames = 0;
    bool connected = false;
};

// "/server_sync" every 20 ms until `until`; an answer counts when it comes
// within two seconds.
Probe probe_udp(Clock::time_point until) {
    UdpLink link;
    Probe p;
    std::vector<double> ms;
    Bytes buf(65536);
    for (std::int32_t id = 1; Clock::now() < until; ++id) {
        const auto t0 = Clock::now();
        link.send(msg("/server_sync", {id}));
        ++p.asked;
        while (Clock::now() - t0 < 2s) {
            const ssize_t n = ::recv(link.fd, buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            auto m = decode(std::span(buf.data(), static_cast<std::size_t>(n)));
            if (m && m->address == "/server_sync.reply" && m->args.size() == 1 && number(m->args[0]) == id) {
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                ++p.answered;
                break;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        p.median_ms = ms[ms.size() / 2];
        p.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        p.max_ms = ms.back();
    }
    return p;
}

// `frame` (a whole number of TCP frames) written over and over until `until`;
// the socket is shut at the end, so that a write the server holds back
// returns.
Flood flood_tcp(std::uint16_t port, const Bytes& frames, long per_write, Clock::time_point until) {
    Flood f;
    tw_test::TcpClient c(port);
    if (c.fd < 0) return f;
    f.connected = true;
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - Clock::now());
    tw_test::ws_detail::Watchdog stop(c.fd, std::max(left, 1s));
    while (Clock::now() < until) {
        std::size_t sent = 0;
        while (sent < frames.size()) {
            const ssize_t n = ::send(c.fd, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return f;
            sent += static_cast<std::size_t>(n);
        }
        f.frames += per_write;
    }
    return f;
}

Flood flood_ws(std::uint16_t port, Clock::time_point until) {
    Flood f;
    tw_test::WsClient c(port);
    if (!c.open()) return f;
    f.connected = true;
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - Clock::now());
    tw_test::ws_detail::Watchdog stop(c.ws.next_layer().native_handle(), std::max(left, 1s));
    const osc::Message m = msg("/bus_set", {7, 0.25f});
    while (Clock::now() < until && c.send(m)) ++f.frames;
    return f;
}

// A connection that asks for `requests` "/buffer_getRange" replies of the
// whole of buffer 0 and reads none, connecting again (and asking again)
// once the server has dropped it, until `until`. `frames` counts the
// requests written.
Flood flood_unread_ranges(std::uint16_t port, std::int32_t frames, int requests, Clock::time_point until) {
    Flood f;
    Bytes batch;
    for (int i = 0; i < requests; ++i) {
        const Bytes one = tw_test::tcp_frame(osc::encode_message(msg("/buffer_getRange", {0, 0, frames})));
        batch.insert(batch.end(), one.begin(), one.end());
    }
    while (Clock::now() < until) {
        tw_test::TcpClient c(port);
        if (c.fd < 0) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        f.connected = true;
        const auto left = std::chrono::ceil<std::chrono::seconds>(until - Clock::now());
        tw_test::ws_detail::Watchdog stop(c.fd, std::max(left, 1s));
        if (::send(c.fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) continue;
        f.frames += requests;
        // Never reads; learns of the drop from a write that fails.
        const Bytes probe = tw_test::tcp_frame(osc::encode_message(msg("/server_status")));
        while (Clock::now() < until && ::send(c.fd, probe.data(), probe.size(), MSG_NOSIGNAL) > 0)
            std::this_thread::sleep_for(200ms);
    }
    return f;
}

// `connections` connections each writing `frame` over and over until
// `until`, from threads of one process.
Flood flood_big_frames(std::uint16_t port, const Bytes& frame, int connections, Clock::time_point until) {
    std::atomic<long> frames{0};
    std::atomic<bool> any{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i)
        threads.emplace_back([&] {
            tw_test::TcpClient c(port);
            if (c.fd < 0) return;
            any = true;
            const auto left = std::chrono::ceil<std::chrono::seconds>(until - Clock::now());
            tw_test::ws_detail::Watchdog stop(c.fd, std::max(left, 1s));
            while (Clock::now() < until) {
                for (std::size_t sent = 0; sent < frame.size();) {
                    const ssize_t n = ::send(c.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    sent += static_cast<std::size_t>(n);
                }
                frames.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    return Flood{frames.load(), any.load()};
}

// Runs `body` in a child process and hands its result back through a pipe.
template <typename R, typename F>
std::pair<pid_t, int> in_child(F&& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const R r = body();
        (void)!::write(fds[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

template <typename R>
R from_child(std::pair<pid_t, int> child, int& failures) {
    R r{};
    if (child.second < 0 || ::read(child.second, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ++failures;
    if (child.second >= 0) ::close(child.second);
    if (child.first <= 0 || tw_test::wait_exit(child.first) != 0) ++failures;
    return r;
}

// ---- the server --------------------------------------------------------------

long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The drops column of the UDP socket bound to `port` (-1 when none is found).
long kernel_udp_drops(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string s; fields >> s;) f.push_back(s);
        if (f.size() >= 13 && f[1].size() > 5 && f[1].substr(f[1].size() - 5) == hex)
            return std::stol(f.back());
    }
    return -1;
}

std::uint16_t port_from(const std::string& log, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(log, m, std::regex(pattern))) return static_cast<std::uint16_t>(std::stoi(m[1]));
    return 0;
}

double mean(const std::vector<long>& v, std::size_t from, std::size_t to) {
    if (to <= from) return 0;
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<double>(v[i]);
    return s / static_cast<double>(to - from);
}

int run_seconds(int argc, char** argv) {
    const char* text = argc > 1 ? argv[1] : std::getenv("TW_LOAD_SECONDS");
    const int s = text ? std::atoi(text) : 60;
    return s > 0 ? s : 60;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = run_seconds(argc, argv);
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    tw_test::HeadlessStack stack(dir.path() / "audio", TW_SOURCE_DIR);
    if (!stack.up) {
        std::fprintf(stderr, "load_bench: the headless audio stack did not start\n");
        return 1;
    }
    const pid_t server = tw_test::spawn_with_stack(
        {TW_TARNWEAVE_BIN, "-v", "--ws", "--no-persist", "--max-clients", "80"}, stack.runtime_dir(),
        dir.path() / "stdout.txt",
        dir.path() / "stderr.txt", {"NO_COLOR=1", "TARNWEAVE_AUDIO_HOST=pipewire"});
    const std::string banner = server > 0 ? tw_test::wait_for_banner(dir.path() / "stdout.txt") : "";
    const std::string log = tw_test::read_all(dir.path() / "stderr.txt");
    const std::uint16_t tcp_port = port_from(log, "OSC on TCP [0-9.]+:([0-9]+)");
    const std::uint16_t ws_port = port_from(log, "OSC on WebSocket [0-9.]+:([0-9]+)");
    if (banner.find("OSC on") == std::string::npos || tcp_port == 0 || ws_port == 0) {
        std::fprintf(stderr, "load_bench: the server did not come up\n%s%s", banner.c_str(), log.c_str());
        if (server > 0) ::kill(server, SIGTERM), tw_test::wait_exit(server);
        return 1;
    }

    // Children: 0-1 UDP, 2-3 TCP, 4-5 WebSocket; each reports its counts through a pipe.
    const char* kTransport[] = {"UDP", "TCP", "WebSocket"};
    constexpr int kClients = 6;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<pid_t> children;
    std::vector<int> pipes;
    for (int i = 0; i < kClients; ++i) {
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const std::int32_t first_id = (i + 1) * 100'000'000;
            Counts c;
            if (i / 2 == 0) {
                UdpLink link;
                c = churn(link, first_id, until);
            } else if (i / 2 == 1) {
                TcpLink link(tcp_port);
                c = churn(link, first_id, until);
            } else {
                WsLink link(ws_port);
                c = churn(link, first_id, until);
            }
            (void)!::write(fds[1], &c, sizeof c);
            ::_exit(0);
        }
        ::close(fds[1]);
        children.push_back(pid);
        pipes.push_back(fds[0]);
    }

    // Resident memory and peak load once a second while the clients run.
    std::vector<long> rss;
    Counts parent;
    UdpLink status_link;
    std::int32_t status_sync = 0;
    while (Clock::now() < until + 1s) {
        std::this_thread::sleep_for(1s);
        rss.push_back(rss_kib(server));
        status_link.send(msg("/server_status"));
        status_link.send(msg("/server_sync", {++status_sync}));
        (void)status_link.drain_until_sync(parent, status_sync);
    }

    Counts per_transport[3];
    int child_failures = 0;
    for (int i = 0; i < kClients; ++i) {
        Counts c;
        if (::read(pipes[i], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) ++child_failures;
        ::close(pipes[i]);
        if (tw_test::wait_exit(children[i]) != 0) ++child_failures;
        per_transport[i / 2].add(c);
    }
    std::this_thread::sleep_for(1s);
    rss.push_back(rss_kib(server));
    status_link.send(msg("/server_status"));
    status_link.send(msg("/server_sync", {++status_sync}));
    (void)status_link.drain_until_sync(parent, status_sync);
    const long drops = kernel_udp_drops(kUdpPort);

    // The hostile mix.
    Bytes bus_sets;
    for (int i = 0; i < 256; ++i) {
        const Bytes f = tw_test::tcp_frame(osc::encode_message(msg("/bus_set", {i % 64, 0.5f})));
        bus_sets.insert(bus_sets.end(), f.begin(), f.end());
    }
    const Bytes tag_frame = tw_test::tcp_frame(tw_test::true_tags(1 << 20, "/bus_set"));
    const Bytes ceiling_frame = tw_test::tcp_frame(tw_test::true_tags((16 << 20) - 64, "/bus_set"));
    constexpr std::int32_t kRangeFrames = 4 << 20;
    status_link.send(msg("/buffer_alloc", {0, kRangeFrames, 1}));
    status_link.send(msg("/server_sync", {++status_sync}));
    (void)status_link.drain_until_sync(parent, status_sync);
    {
        std::ofstream clear("/proc/" + std::to_string(server) + "/clear_refs");
        clear << "5";  // VmHWM from here
    }
    const auto hostile_until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::pair<pid_t, int>> probes, tcp_floods, ws_floods;
    for (int i = 0; i < 4; ++i)
        tcp_floods.push_back(
            in_child<Flood>([&] { return flood_tcp(tcp_port, bus_sets, 256, hostile_until); }));
    const auto tag_flood = in_child<Flood>([&] { return flood_tcp(tcp_port, tag_frame, 1, hostile_until); });
    const auto unread = in_child<Flood>([&] { return flood_unread_ranges(tcp_port, kRangeFrames, 300, hostile_until); });
    const auto big = in_child<Flood>([&] { return flood_big_frames(tcp_port, ceiling_frame, 60, hostile_until); });
    for (int i = 0; i < 2; ++i)
        ws_floods.push_back(in_child<Flood>([&] { return flood_ws(ws_port, hostile_until); }));
    for (int i = 0; i < 2; ++i) probes.push_back(in_child<Probe>([&] { return probe_udp(hostile_until); }));
    std::vector<long> hostile_rss;
    while (Clock::now() < hostile_until) {
        std::this_thread::sleep_for(1s);
        hostile_rss.push_back(rss_kib(server));
    }
    std::vector<Probe> probed;
    for (auto& c : probes) probed.push_back(from_child<Probe>(c, child_failures));
    Flood tcp_total, ws_total;
    for (auto& c : tcp_floods) {
        const Flood f = from_child<Flood>(c, child_failures);
        tcp_total.frames += f.frames;
        tcp_total.connected = tcp_total.connected || f.connected;
    }
    const Flood tags = from_child<Flood>(tag_flood, child_failures);
    const Flood unread_ranges = from_child<Flood>(unread, child_failures);
    const Flood big_frames = from_child<Flood>(big, child_failures);
    const long hostile_hwm = status_kib(server, "VmHWM");
    for (auto& c : ws_floods) {
        const Flood f = from_child<Flood>(c, child_failures);
        ws_total.frames += f.frames;
        ws_total.connected = ws_total.connected || f.connected;
    }
    std::this_thread::sleep_for(1s);
    const bool synced_after = [&] {
        status_link.send(msg("/server_sync", {++status_sync}));
        return status_link.drain_until_sync(parent, status_sync);
    }();
    const long hostile_drops = kernel_udp_drops(kUdpPort);
    const bool alive = ::kill(server, 0) == 0;
    status_link.send(msg("/server_quit"));
    const int exit_status = tw_test::wait_exit(server);

    Counts all = parent;
    for (const auto& c : per_transport) all.add(c);
    const std::size_t window = std::min<std::size_t>(10, rss.size() / 2);
    const long peak_rss = rss.empty() ? -1 : *std::max_element(rss.begin(), rss.end());
    const double block_ms = all.rate > 0 ? all.peak_load / 100.0 * 64.0 / all.rate * 1000.0 : 0.0;

    std::printf("tarnweave load: %d s, 2 clients per transport, %d synths per round, notify on\n", seconds,
                kSynthsPerRound);
    std::printf("%-10s %10s %10s %8s %9s %10s %10s %6s %6s\n", "transport", "sent", "received", "done",
                "sync", "node_start", "node_end", "fail", "lost");
    for (int t = 0; t < 3; ++t) {
        const auto& c = per_transport[t];
        std::printf("%-10s %10ld %10ld %8ld %9ld %10ld %10ld %6ld %6ld%s\n", kTransport[t], c.sent,
                    c.received, c.done, c.sync_replies, c.node_starts, c.node_ends, c.fails, c.lost_rounds,
                    c.connected ? (c.cut_off ? "  (cut off)" : "") : "  (not connected)");
        if (c.first_fail[0]) std::printf("%-10s first /fail: %s\n", "", c.first_fail);
    }
    std::printf("%-28s %ld\n", "kernel UDP drops (57110)", drops);
    std::printf("%-28s %ld KiB\n", "peak RSS", peak_rss);
    std::printf("%-28s %.0f KiB / %.0f KiB (%zu s windows)\n", "RSS first / last", mean(rss, 0, window),
                mean(rss, rss.size() - window, rss.size()), window);
    std::printf("%-28s %.1f %% of a block = %.3f ms (at %.0f Hz)\n", "peak load (longest block)",
                all.peak_load, block_ms, all.rate);
    std::printf("%-28s %ld\n", "overruns", all.overruns);
    std::printf("%-28s %s, exit status %d\n", "server", alive ? "alive at the end" : "DIED", exit_status);
    std::istringstream server_log(tw_test::read_all(dir.path() / "stderr.txt"));
    int warnings = 0;
    for (std::string line; std::getline(server_log, line);)
        if (line.find("WARN") != std::string::npos && ++warnings <= 5)
            std::printf("server: %s\n", line.c_str());
    if (warnings > 5) std::printf("server: ... %d warnings in all\n", warnings);

    std::printf(
        "\nhostile mix: %d s, 4 TCP floods of /bus_set, 1 TCP flood of 1 MiB type-tag frames, "
        "1 TCP client never reading 300 /buffer_getRange replies of a 4 M-frame buffer, "
        "60 TCP connections sending frames just under 16 MiB, "
        "2 WebSocket floods of /bus_set, 2 UDP clients asking /server_sync every 20 ms\n",
        seconds);
    std::printf("%-10s %8s %9s %11s %9s %9s\n", "UDP client", "asked", "answered", "median ms", "p99 ms",
                "max ms");
    for (std::size_t i = 0; i < probed.size(); ++i)
        std::printf("%-10zu %8ld %9ld %11.2f %9.2f %9.2f\n", i + 1, probed[i].asked, probed[i].answered,
                    probed[i].median_ms, probed[i].p99_ms, probed[i].max_ms);
    std::printf("%-28s %ld%s\n", "TCP /bus_set frames sent", tcp_total.frames,
                tcp_total.connected ? "" : "  (not connected)");
    std::printf("%-28s %ld%s\n", "TCP type-tag frames sent", tags.frames,
                tags.connected ? "" : "  (not connected)");
    std::printf("%-28s %ld%s\n", "unread getRange requests", unread_ranges.frames,
                unread_ranges.connected ? "" : "  (not connected)");
    std::printf("%-28s %ld%s\n", "16 MiB frames sent (60)", big_frames.frames,
                big_frames.connected ? "" : "  (not connected)");
    std::printf("%-28s %ld%s\n", "WebSocket /bus_set sent", ws_total.frames,
                ws_total.connected ? "" : "  (not connected)");
    std::printf("%-28s %ld\n", "kernel UDP drops (57110)", hostile_drops - drops);
    std::printf("%-28s %ld KiB\n", "peak RSS",
                hostile_rss.empty() ? -1 : *std::max_element(hostile_rss.begin(), hostile_rss.end()));
    std::printf("%-28s %ld KiB\n", "peak RSS (VmHWM of the mix)", hostile_hwm);
    std::printf("%-28s %s\n", "UDP sync after the mix", synced_after ? "answered" : "NOT ANSWERED");
    if (child_failures) std::printf("%-28s %d\n", "client failures", child_failures);
    return alive && exit_status == 0 && child_failures == 0 && synced_after ? 0 : 1;
}
