#include "src/midi/hub.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnweave::midi {

namespace {

// The wake-up socket: bound to 127.0.0.1 on a free port, it only sends.
class WakeSocket {
  public:
    explicit WakeSocket(int fd) : fd_(fd) {}
    WakeSocket(WakeSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    WakeSocket& operator=(WakeSocket&&) = delete;
    ~WakeSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

Result<std::shared_ptr<WakeSocket>> bind_wake_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error(std::strerror(errno));
    auto sock = std::make_shared<WakeSocket>(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return error(std::strerror(errno));
    return sock;
}

}  // namespace

bool MidiQueue::put(ChannelVoiceMessage m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    items_.push_back(m);
    return true;
}

std::optional<ChannelVoiceMessage> MidiQueue::try_take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    const ChannelVoiceMessage m = items_.front();
    items_.pop_front();
    return m;
}

void MidiQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    items_.clear();
}

Result<std::unique_ptr<MidiHub>> MidiHub::open(std::string_view port_name, const WakeAddress& wake) {
    return open(port_name, wake, alsa_port_layer());
}

Result<std::unique_ptr<MidiHub>> MidiHub::open(std::string_view port_name, const WakeAddress& wake,
                                               std::unique_ptr<MidiPortLayer> layer) {
    // 1. The client; 2. the queue; 3. the wake socket; 4. the port.
    if (Status st = layer->open_client("tarnweave"); !st) return std::move(st).take_error();
    auto queue = std::make_shared<MidiQueue>();
    auto sock = bind_wake_socket();
    if (!sock) return std::move(sock).take_error();  // the layer, and with it the client, closes
    RawMidiCallback callback = [queue, wake, sock = *sock](std::span<const std::uint8_t> bytes) {
        const auto m = decode(bytes);
        if (!m) return;
        if (!queue->put(*m)) return;  // the server is shutting down
        // One empty datagram per queued message; a lost one costs only
        // latency, since the loop also drains the queue on its time-out.
        (void)::sendto(sock->fd(), nullptr, 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&wake.addr),
                       wake.len);
    };
    if (Status st = layer->create_input_port(port_name, std::move(callback)); !st)
        return std::move(st).take_error();
    std::unique_ptr<MidiHub> hub(new MidiHub());
    hub->connection_ = std::move(layer);
    hub->queue_ = std::move(queue);
    hub->port_name_ = std::string(port_name);
    return hub;
}

MidiHub::~MidiHub() {
    // The port closes first, so no callback runs after the queue refuses.
    connection_.reset();
    if (queue_) queue_->close();
}

}  // namespace tarnweave::midi
