// OSC over TCP as a peer writes it: the input is sent byte for byte over a
// real loopback connection to a TCP hub, the connection is half-closed, and
// the frames the hub hands over must be exactly the ones the length
// prefixes delimit, up to the first empty, over-long or cut-off frame. Each
// frame is echoed as a reply; what comes back must be those echoes, in
// order.
#include "src/osc/tcp/tcp_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "fuzz/harness.hpp"
#include "fuzz/tcp_wire.hpp"

using namespace tarnweave;

namespace {

constexpr std::uint64_t kMaxFrame = 65536;

struct Rig {
    int wake = -1;  // the hub's wake-ups arrive here
    std::unique_ptr<osctcp::TcpHub> hub;
};

oscnet::Endpoint loopback(std::uint16_t port) {
    oscnet::Endpoint e;
    auto* in = reinterpret_cast<sockaddr_in*>(&e.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.len = sizeof(sockaddr_in);
    return e;
}

Rig make_rig() {
    Rig rig;
    rig.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    fuzz::require(rig.wake >= 0, "the wake-up opens");
    auto signal = platform::WakeSignal::of(rig.wake);
    fuzz::require(signal.ok(), "the wake-up is shared");
    // Room for two whole frames, so that inputs of many frames also wait
    // for room while the loop below has not taken them yet.
    auto hub = osctcp::TcpHub::bind(loopback(0), std::move(signal.value()), kMaxFrame,
                                    std::make_shared<oscnet::ClientSlots>(),
                                    std::make_shared<oscnet::QueuedBytes>(2 * kMaxFrame),
                                    std::make_shared<oscnet::UnsentReplyBytes>(8 * kMaxFrame));
    fuzz::require(hub.ok(), "the hub listens");
    rig.hub = std::move(*hub);
    return rig;
}

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// The fuzzer's timer signal can interrupt a blocking connect; the kernel then
// finishes the handshake on its own, so wait for its outcome instead of
// taking the interruption as a refusal.
bool connect_to(int fd, const oscnet::Endpoint& to) {
    if (::connect(fd, to.sa(), to.len) == 0) return true;
    if (errno != EINTR && errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, 5000);
    } while (r < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    return r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void drain_wakes(int fd) {
    std::uint64_t n;
    (void)!::read(fd, &n, sizeof n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig = make_rig();
    // Each connection from another loopback address: the client half-closes
    // first and so leaves TIME_WAIT behind, which on one address would use
    // up the ephemeral ports within a minute of runs.
    static std::uint32_t source = 0;
    source = (source + 1) % 0xFFFFFE;
    oscnet::Endpoint from = loopback(0);
    reinterpret_cast<sockaddr_in*>(&from.ss)->sin_addr.s_addr = htonl(0x7F000001u + source);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const oscnet::Endpoint& to = rig.hub->local_addr();
    const bool connected = ::bind(client, from.sa(), from.len) == 0 && connect_to(client, to);
    if (!connected) std::perror("client");
    fuzz::require(connected, "the client connects");
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the hub may close first, after a bad prefix
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);

    std::vector<std::vector<std::uint8_t>> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool closed = false; !closed;) {
        fuzz::require(std::chrono::steady_clock::now() < deadline, "the hub ends the connection");
        wait_readable(rig.wake, 100);
        drain_wakes(rig.wake);
        while (auto frame = rig.hub->next_frame()) {
            rig.hub->reply(frame->first, frame->second);
            got.push_back(std::move(frame->second));
        }
        // The client has ended its sending side: every frame is answered.
        for (const std::uint64_t id : rig.hub->take_ended()) rig.hub->finish(id);
        closed = !rig.hub->take_closed().empty();
    }
    const auto expected = fuzz::frames_of(fuzz::bytes(data, size), kMaxFrame);
    fuzz::require(got == expected, "the hub hands over exactly the delimited frames");

    std::vector<std::uint8_t> replies;
    std::uint8_t buf[4096];
    while (wait_readable(client, 5000)) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        replies.insert(replies.end(), buf, buf + n);
    }
    // The echoes in order; the stream may end early when the hub closed on
    // a bad prefix with bytes still unread (the kernel then resets).
    std::vector<std::uint8_t> echoes;
    for (const auto& frame : expected) {
        for (int shift = 24; shift >= 0; shift -= 8) echoes.push_back(static_cast<std::uint8_t>(frame.size() >> shift));
        echoes.insert(echoes.end(), frame.begin(), frame.end());
    }
    fuzz::require(replies.size() <= echoes.size() && std::equal(replies.begin(), replies.end(), echoes.begin()),
                  "replies are the echoed frames, in order");
    ::close(client);
    return 0;
}
