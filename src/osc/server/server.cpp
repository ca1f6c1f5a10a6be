// The server object, its UDP front and the main loop.
#include "src/osc/server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "src/dsp/held_memory.hpp"
#include "src/logging/logging.hpp"

namespace tarnweave::oscserver {

namespace {

std::string os_error(int err) {
    return std::strerror(err);
}

// A recvmsg header that reads one datagram into `iov`, its sender into
// `from` and the ancillary data into `control`.
template <std::size_t N>
msghdr receive_header(sockaddr_storage& from, iovec& iov, unsigned char (&control)[N]) {
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = N;
    return msg;
}

}  // namespace

std::uint64_t reply_limit(const ClientId& sender, std::uint64_t max_frame) noexcept {
    if (std::holds_alternative<ClientId::Udp>(sender.v)) return kUdpMaxPayload;
    if (std::holds_alternative<ClientId::Ipc>(sender.v)) return engine::Segment::kMaxRingPacket;
    return max_frame;
}

std::string reply_too_large(const ClientId& sender, std::uint64_t size, std::uint64_t max_frame) {
    const std::uint64_t limit = reply_limit(sender, max_frame);
    std::string_view unit = "a TCP frame";
    bool streams_carry = false;
    if (std::holds_alternative<ClientId::Udp>(sender.v)) {
        unit = "a UDP datagram";
        streams_carry = size <= max_frame;
    } else if (std::holds_alternative<ClientId::Ipc>(sender.v)) {
        unit = "the reply ring";
        streams_carry = size <= max_frame;
    } else if (std::holds_alternative<ClientId::Ws>(sender.v)) {
        unit = "a WebSocket message";
    }
    std::string text = "reply of " + std::to_string(size) + " bytes does not fit " + std::string(unit) + " (" +
                       std::to_string(limit) + " bytes at most)";
    if (streams_carry) text += ": TCP or WebSocket carry it";
    return text;
}

std::string_view answered_command(std::string_view reply_address) noexcept {
    constexpr std::string_view kReply = ".reply";
    if (reply_address.ends_with(kReply)) reply_address.remove_suffix(kReply.size());
    return reply_address;
}

// ---- SockAddr ---------------------------------------------------------------

SockAddr SockAddr::loopback_v4(std::uint16_t port) {
    SockAddr a;
    a.ip[0] = 127;
    a.ip[3] = 1;
    a.port = port;
    return a;
}

std::optional<SockAddr> SockAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
    SockAddr a;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        std::memcpy(a.ip.data(), &in.sin_addr, 4);
        a.port = ntohs(in.sin_port);
        return a;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in{};
        std::memcpy(&in, sa, sizeof in);
        a.v6 = true;
        std::memcpy(a.ip.data(), &in.sin6_addr, 16);
        a.port = ntohs(in.sin6_port);
        a.flowinfo = ntohl(in.sin6_flowinfo);
        a.scope_id = in.sin6_scope_id;
        return a;
    }
    return std::nullopt;
}

Result<SockAddr> SockAddr::parse(std::string_view host, std::uint16_t port) {
    const std::string h(host);
    SockAddr a;
    a.port = port;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        std::memcpy(a.ip.data(), &v4, 4);
        return a;
    }
    std::string bare = h;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
        a.v6 = true;
        std::memcpy(a.ip.data(), &v6, 16);
        return a;
    }
    if (h == "localhost") return loopback_v4(port);
    return error("invalid address " + fmt::quoted(host));
}

socklen_t SockAddr::to_sockaddr(sockaddr_storage& out) const {
    out = sockaddr_storage{};
    if (!v6) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, ip.data(), 4);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_flowinfo = htonl(flowinfo);
    in.sin6_scope_id = scope_id;
    std::memcpy(&in.sin6_addr, ip.data(), 16);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
}

std::string SockAddr::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (!v6) {
        ::inet_ntop(AF_INET, ip.data(), text, sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
    std::string s = "[" + std::string(text);
    if (scope_id != 0) s += "%" + std::to_string(scope_id);
    return s + "]:" + std::to_string(port);
}

// ---- ClientId -----------------------------------------------------------------

std::string ClientId::to_string() const {
    struct Show {
        std::string operator()(const Udp& u) const { return u.peer.to_string(); }
        std::string operator()(const Tcp& t) const { return "tcp " + std::to_string(t.id); }
        std::string operator()(const Ws& w) const { return "ws " + std::to_string(w.id); }
        std::string operator()(const Ipc&) const { return "ipc"; }
    };
    return std::visit(Show{}, v);
}

bool contains(std::span<const ClientId> list, const ClientId& id) noexcept {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// ---- UdpSocket ------------------------------------------------------------------

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

Result<UdpSocket> UdpSocket::bind(const SockAddr& addr) {
    int fd = ::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error(os_error(errno));
    UdpSocket sock(fd);
    sockaddr_storage ss{};
    socklen_t len = addr.to_sockaddr(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return error("cannot bind UDP " + addr.to_string() + ": " + os_error(errno));
    // Errors of datagrams sent (a client's port unreachable) are queued with
    // the address they were sent to, so that the streams to a client that
    // went away can end (take_unreachable). Without this an unconnected
    // socket never hears of them. Refused silently: streams then end by
    // their silence only.
    const int on = 1;
    if (addr.v6)
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    else
        (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    return sock;
}

Result<SockAddr> UdpSocket::local_addr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return error(os_error(errno));
    auto a = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!a) return error("unsupported address family");
    return *a;
}

Result<int> UdpSocket::set_receive_buffer(int bytes) const {
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return error(os_error(errno));
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return error(os_error(errno));
    return got;
}

Status UdpSocket::count_drops() const {
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) return error(os_error(errno));
    return ok_status();
}

ssize_t UdpSocket::receive(std::span<std::uint8_t> buf, sockaddr_storage& from, socklen_t& from_len,
                           std::uint32_t& drops) const {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr msg = receive_header(from, iov, control);
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) return n;
    from_len = msg.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
    }
    return n;
}

Status UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SockAddr& peer) const {
    sockaddr_storage ss{};
    socklen_t len = peer.to_sockaddr(ss);
    // A refusal reported here belongs to some earlier datagram, to whichever
    // peer: the kernel hands the socket's pending error to the next call and
    // sends nothing. Reported once, so the datagram goes on the next try;
    // a few tries cover errors that keep coming in between.
    for (int tries = 4;; --tries) {
        if (::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len) >=
            0)
            return ok_status();
        if ((errno != ECONNREFUSED && errno != EINTR) || tries == 1) return error(os_error(errno));
    }
}

std::vector<SockAddr> UdpSocket::take_unreachable() const {
    std::vector<SockAddr> out;
    for (;;) {
        sockaddr_storage to{};
        std::uint8_t head[64];  // the start of the datagram sent; not needed
        iovec iov{head, sizeof head};
        alignas(cmsghdr) unsigned char control[512];
        msghdr msg = receive_header(to, iov, control);
        if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            // The queue is empty. An error whose record the kernel could
            // not queue (the queue was full) stays pending on the socket and
            // would keep every wait from sleeping: taken here.
            int pending = 0;
            socklen_t plen = sizeof pending;
            (void)::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &plen);
            return out;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6) continue;
            sock_extended_err ee{};
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            if (ee.ee_errno != ECONNREFUSED) continue;
            if (auto peer = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&to), msg.msg_namelen))
                out.push_back(*peer);
        }
    }
}

// ---- OscServer: construction and configuration ------------------------------------

OscServer::OscServer(UdpSocket udp, engine::EngineHandle engine, translate::CmdTranslator translator,
                     NrtBoxPtr nrt, double nominal_rate, double device_rate)
    : udp_(std::move(udp)),
      engine_(std::move(engine)),
      translator_(std::move(translator)),
      nrt_(std::move(nrt)),
      recv_buf_(kRecvBufSize, 0),
      started_(std::chrono::steady_clock::now()),
      nominal_rate_(nominal_rate),
      device_rate_(device_rate) {}

OscServer::~OscServer() {
    store_bindings();  // a change the loop had not written yet
    udp_.reset();
    nrt_.reset();  // joins "nrt"
    bus_streams_.clear();
    tap_streams_.clear();
    segment_.reset();
    tcp_.reset();
    ws_.reset();
    midi_hub_.reset();
    store_.reset();
    compiler_.reset();  // joins "faust-compiler"
}

Result<std::unique_ptr<OscServer>> OscServer::bind(std::string_view host, std::uint16_t port,
                                                   engine::EngineHandle engine, double nominal_rate,
                                                   double device_rate) {
    auto addr = SockAddr::parse(host, port);
    if (!addr.ok()) return std::move(addr).take_error();
    auto sock = UdpSocket::bind(*addr);
    if (!sock.ok()) return std::move(sock).take_error();
    // The loop waits on the engine's wake-up beside the socket.
    if (engine.loop_wake())
        if (auto wake = engine.loop_wake()->open(); !wake.ok()) return std::move(wake).take_error();
    // A deep kernel queue rides out bursts while the loop is busy, and the
    // kernel counts whatever still overflows it.
    if (auto got = sock->set_receive_buffer(kUdpQueueBytes); !got.ok()) {
        TW_LOG_WARN(kServerTarget, "cannot enlarge the UDP receive buffer: " + got.error());
    } else if (*got < kUdpQueueBytes) {
        TW_LOG_INFO(kServerTarget, "UDP receive buffer " + std::to_string(*got / 1024) + " KiB (asked " +
                                       std::to_string(kUdpQueueBytes / 1024) +
                                       " KiB; net.core.rmem_max caps it): bursts may overflow it");
    } else {
        TW_LOG_DEBUG(kServerTarget, "UDP receive buffer " + std::to_string(*got / 1024) + " KiB");
    }
    if (auto st = sock->count_drops(); !st.ok())
        TW_LOG_WARN(kServerTarget, "dropped UDP datagrams will not be counted: " + st.error());

    translate::TranslatorLimits limits{engine.max_nodes, engine.max_buffers, engine.max_graph_children,
                                       engine.max_ugen_inputs};
    auto translator = translate::CmdTranslator::with_limits(engine.audio_buses, engine.control_bus_count(),
                                                            limits, engine.sample_rate);
    auto nrt = spawn_nrt();
    auto compiler = faust::CompilerThread::spawn();
    if (!compiler) return std::move(compiler).take_error();
    auto server = std::unique_ptr<OscServer>(new OscServer(std::move(sock.value()), std::move(engine),
                                                           std::move(translator), std::move(nrt), nominal_rate,
                                                           device_rate));
    server->compiler_ = std::move(*compiler);
    return server;
}

void OscServer::set_max_frame(std::uint64_t n) noexcept {
    max_frame_ = std::clamp<std::uint64_t>(n, 65536, kMaxFrameCeiling);
}

void OscServer::set_max_clients(std::uint64_t n) noexcept {
    max_clients_ = std::max<std::uint64_t>(n, 1);
}

std::shared_ptr<ClientSlots> OscServer::client_slots() {
    if (!client_slots_) {
        client_slots_ = std::make_shared<ClientSlots>();
        client_slots_->max = max_clients_;
    }
    return client_slots_;
}

Result<const UdpSocket*> OscServer::udp() const {
    if (!udp_) return error("headless server: no UDP front");
    return &*udp_;
}

Result<SockAddr> OscServer::local_addr() const {
    auto u = udp();
    if (!u.ok()) return std::move(u).take_error();
    return (*u)->local_addr();
}

double OscServer::mono_secs() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void OscServer::retune_timeout() {
    // With the shared-memory rings attached the 2 ms wait stays.
    if (ring_side_) return;
    // Otherwise the shortest stream period, at most 100 ms, so the pumps run in time.
    std::chrono::microseconds wait = kUdpWait;
    const auto shorten = [&wait](double period_s) {
        const auto p = std::chrono::microseconds(static_cast<std::int64_t>(period_s * 1e6));
        if (p < wait) wait = p;
    };
    for (const BusStream& b : bus_streams_) shorten(b.period_s);
    for (const TapStream& t : tap_streams_) shorten(t.period_s);
    udp_wait_ = wait;
}

// ---- warnings that repeat ------------------------------------------------------------

void OscServer::warn_limited(LimitedWarning& kind, std::string line) {
    const auto n = kind.limit.note(logging::RateLimit::Clock::now());
    if (!n) return;
    if (*n > 1) line += " (" + std::to_string(*n - 1) + " more suppressed since the last line)";
    logging::log(logging::Level::warn, kind.target, line);
}

void OscServer::note_udp_drops(std::uint32_t total) {
    const std::uint32_t fresh = total - udp_drops_seen_;  // the kernel's count wraps at 2^32
    udp_drops_seen_ = total;
    if (fresh == 0) return;
    if (auto n = udp_drop_log_.note(logging::RateLimit::Clock::now(), fresh))
        logging::log(
            logging::Level::warn, kServerTarget,
            "UDP receive buffer full: " + std::to_string(*n) + " datagrams dropped since the last line");
}

void OscServer::report_health() {
    const auto now = logging::RateLimit::Clock::now();
    for (LimitedWarning* kind :
         {&fifo_full_warning_, &refused_node_warning_, &refused_bundle_warning_, &failure_warning_,
          &malformed_udp_warning_, &malformed_stream_warning_, &send_failed_warning_, &reply_ring_warning_}) {
        if (auto n = kind->limit.due(now))
            logging::log(logging::Level::warn, kind->target,
                         std::string(kind->summary) + ": " + std::to_string(*n) +
                             " more suppressed since the last line");
    }
    if (auto n = udp_drop_log_.due(now))
        logging::log(
            logging::Level::warn, kServerTarget,
            "UDP receive buffer full: " + std::to_string(*n) + " datagrams dropped since the last line");

    engine::Counters& counters = engine_.counters();
    const std::uint32_t overruns = counters.overruns.load(std::memory_order_relaxed);
    const std::uint32_t fresh = overruns - overruns_seen_;
    overruns_seen_ = overruns;
    auto n = fresh > 0 ? overrun_log_.note(now, fresh) : overrun_log_.due(now);
    if (!n) return;
    // The worst since the previous line: the engine raises these maxima, this
    // line takes them.
    const double period_ms = 64.0 * 1000.0 / static_cast<double>(engine_.sample_rate);
    const auto ms = [period_ms](std::atomic<float>& worst) {
        return fmt::fixed(static_cast<double>(worst.exchange(0.0f, std::memory_order_relaxed)) * period_ms,
                          2);
    };
    const std::string block = ms(counters.worst_load);
    const std::string commands = ms(counters.worst_command_load);
    const std::string done = ms(counters.worst_done_load);
    logging::log(logging::Level::warn, kServerTarget,
                 std::to_string(*n) + " audio overruns since the last line: worst block " + block +
                     " ms (period " + fmt::fixed(period_ms, 2) + " ms); longest command application " +
                     commands + " ms, done actions " + done + " ms");
}

// ---- the boundary of outside work -------------------------------------------------------

bool OscServer::contain(const ClientId* to, std::string_view address, std::string_view text, void* work,
                        bool (*run)(void*)) noexcept {
    const std::size_t depth = translator_.undo_depth();
    const std::uint64_t pushed = cmds_pushed_;
    struct Nesting {
        int& depth;
        explicit Nesting(int& d) noexcept : depth(d) { ++depth; }
        ~Nesting() { --depth; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
    } nesting(contain_depth_);
    try {
        return run(work);
    } catch (const std::bad_alloc& e) {
        // Whatever the piece had translated never reached the engine: its
        // commands go with the unwinding, its table changes here.
        while (translator_.undo_depth() > depth) translator_.undo();
        // Past a push the engine holds part of the piece, which the undo
        // may have taken out of the view: the engine's reports bring it
        // back (and take out what never reached it).
        if (cmds_pushed_ != pushed) view_dirty_ = true;
        const bool ledger = dynamic_cast<const dsp::HeldFull*>(&e) != nullptr;
        try {
            // MIDI records are committed per message, which only the
            // outermost boundary spans.
            if (contain_depth_ == 1) translator_.midi_rollback();
            // Work that reached the engine has happened: only its answer is
            // lost, and a "/fail" would say otherwise.
            if (to != nullptr && cmds_pushed_ == pushed)
                fail(*to, address, ledger ? std::string_view(e.what()) : text);
            else
                TW_LOG_WARN(kServerTarget, std::string(address) + ": " + std::string(text));
        } catch (const std::bad_alloc&) {
            // Not even the answer could be built: the piece ends unanswered.
        }
        return false;
    }
}

// ---- the loop -------------------------------------------------------------------------

void OscServer::collect_all() {
    contained(nullptr, "engine feedback", "out of memory for the engine's records", [&] { collect_garbage(); });
    contained(nullptr, "buffer jobs", "out of memory for their results", [&] { collect_nrt_results(); });
    contained(nullptr, "Faust compiles", "out of memory for their results", [&] { collect_faust_results(); });
}

Result<OscServer::Ready> OscServer::wait_for_input() const {
    const engine::LoopWake* wake = engine_.loop_wake().get();
    pollfd fds[2] = {{udp_->fd(), POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    // poll counts whole milliseconds, with the fine timer (a socket receive
    // time-out would round up to the scheduler tick); 0 does not wait, which
    // only an input with packets left asks for.
    auto wait = udp_wait_;
    // Boot items waiting for room: the engine frees it block by block.
    if (!boot_items_.empty()) wait = std::min(wait, std::chrono::microseconds(kRingWait));
    if (bindings_due_) {
        const auto until =
            std::chrono::ceil<std::chrono::microseconds>(*bindings_due_ - std::chrono::steady_clock::now());
        wait = std::clamp(until, std::chrono::microseconds(0), wait);
    }
    const auto ms = input_left_ ? 0 : std::max<std::int64_t>((wait.count() + 999) / 1000, 1);
    const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(ms, 1 << 30)));
    Ready r;
    if (n < 0) {
        if (errno == EINTR) return r;
        return error(os_error(errno));
    }
    r.timed_out = n == 0 && !input_left_;
    r.datagram = (fds[0].revents & ~POLLERR) != 0;
    r.errors = (fds[0].revents & POLLERR) != 0;
    r.woken = (fds[1].revents & POLLIN) != 0;
    return r;
}

Status OscServer::run() {
    if (auto u = udp(); !u.ok()) return std::move(u).take_error();
    Status ended = run_turns();
    // Whatever ended the loop, the bindings changed before it are stored.
    store_bindings();
    // Nor is a buffer job waited for: the running one is abandoned within a
    // slice of its work, and its sender and those of the queued ones are
    // told so.
    stop_nrt();
    // No compile is waited for on the way out: the running one is ended,
    // and its sender and those of the queued ones are told so.
    if (compiler_) {
        compiler_->stop();
        collect_faust_results();
    }
    return ended;
}

Status OscServer::run_turns() {
    if (drain_ring()) return ok_status();
    for (;;) {
        if (stop_request_ != nullptr && stop_request_->load(std::memory_order_relaxed) != 0)
            return ok_status();
        // 7 (its wait): at most the current wait, none while an input has
        // packets left; the engine's feedback, the input threads and the
        // embedding host's commands end it early. The inputs are taken
        // after it, before the datagrams, so that what an input thread
        // queued before a client's datagram arrived is handled first.
        auto ready = wait_for_input();
        if (!ready.ok()) return std::move(ready).take_error();
        if (ready->timed_out) collect_all();
        if (ready->woken) {
            // Taken before collecting, so that whatever the engine pushes
            // from here on wakes the next wait again.
            engine_.loop_wake()->clear();
            collect_all();
        }
        if (ready->errors)
            contained(nullptr, "unreachable UDP clients", "out of memory: their streams go on", [&] {
                for (const SockAddr& peer : udp_->take_unreachable()) end_udp_streams(peer);
            });

        // 1-3: stream transports and MIDI input, each up to its share.
        input_left_ = false;
        tcp_share_ = ws_share_ = midi_share_ = {};
        if (take_inputs()) return ok_status();
        // 4: engine feedback, every turn; and buffer installs still waiting
        // for room in the command ring. 5-6: closed connections and silent
        // UDP clients, due stream replies. The loop's own upkeep, each part
        // inside the boundary: memory running out there is tried again on
        // the next turn.
        contained(nullptr, "engine feedback", "out of memory for the engine's records", [&] { collect_garbage(); });
        contained(nullptr, "buffer installs", "out of memory: tried again", [&] { retry_installs(); });
        ship_boot_items();
        contained(nullptr, "server upkeep", "out of memory: tried again", [&] {
            report_health();
            prune_disconnected();
            if (client_slots_ && client_slots_->room_wanted.load(std::memory_order_relaxed) &&
                client_slots_->room_wanted.exchange(false, std::memory_order_acq_rel))
                make_room();
            expire_udp_streams();
            pump_streams();
            pump_tap_streams();
            if (bindings_due_ && std::chrono::steady_clock::now() >= *bindings_due_) store_bindings();
        });

        // 7: the datagrams, up to their share.
        if (ready->datagram) {
            auto quit = take_datagrams();
            if (!quit.ok()) return std::move(quit).take_error();
            if (*quit) return ok_status();
        }

        // 8: the shared-memory command ring.
        if (drain_ring()) return ok_status();
    }
}

Result<bool> OscServer::take_datagrams() {
    std::uint64_t bytes = 0;
    for (std::size_t share = kTurnShare; share > 0 && bytes < kTurnShareBytes; --share) {
        // A stop signal waits for one datagram at most, not for the turn's
        // share of them (each may make a synth).
        if (stop_request_ != nullptr && stop_request_->load(std::memory_order_relaxed) != 0) return true;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        std::uint32_t drops = udp_drops_seen_;
        const ssize_t n = udp_->receive(recv_buf_, ss, len, drops);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return false;
            // A refusal is the error of a datagram sent earlier (its peer
            // comes from the error queue); the datagrams go on behind it.
            if (err == ECONNREFUSED || err == EINTR) continue;
            return error(os_error(err));
        }
        note_udp_drops(drops);
        const std::uint64_t replied = reply_bytes_;
        bytes += static_cast<std::uint64_t>(n);
        // Zero bytes: a wake-up datagram; nothing to do. After
        // ignore_udp_packets, so is every other datagram.
        if (n == 0 || udp_wake_only_) continue;
        auto peer = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        if (!peer) continue;
        // What an input thread queued before this datagram came goes first:
        // a client that played a MIDI note, then asks over UDP, hears of it.
        if (input_signal_ && input_signal_->count() != inputs_seen_ && take_inputs()) return true;
        const ClientId from = ClientId::udp(*peer);
        const std::span<const std::uint8_t> datagram(recv_buf_.data(), static_cast<std::size_t>(n));
        const bool quit = contained(&from, "#packet", kPacketOutOfMemory, [&] {
            heard_from(*peer);
            if (refuse_argument_count(datagram, from)) return false;
            auto packet = osc::decode_packet_bounded(datagram);
            if (!packet.ok()) {
                warn_limited(malformed_udp_warning_,
                             "malformed OSC packet from " + peer->to_string() + ": " + packet.error());
                return false;
            }
            return handle_client_packet(*packet, from);
        });
        collect_all();
        bytes += reply_bytes_ - replied;
        if (quit) return true;
    }
    return false;
}

}  // namespace tarnweave::oscserver
