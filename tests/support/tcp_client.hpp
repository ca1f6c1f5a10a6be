// A blocking OSC client for the server's TCP transport: packets travel as
// frames of a four-byte big-endian length followed by the packet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/osc.hpp"

namespace tw_test {

// `packet` as one TCP frame.
inline std::vector<std::uint8_t> tcp_frame(const std::vector<std::uint8_t>& packet) {
    const auto n = static_cast<std::uint32_t>(packet.size());
    std::vector<std::uint8_t> out(4 + packet.size());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    std::copy(packet.begin(), packet.end(), out.begin() + 4);
    return out;
}

// Connected to 127.0.0.1:`port` with TCP_NODELAY (fd -1 when the connection
// was refused); reads wait at most two seconds unless `set_wait` says
// otherwise.
struct TcpClient {
    using Bytes = std::vector<std::uint8_t>;
    int fd = -1;

    explicit TcpClient(std::uint16_t port) {
        using namespace std::chrono_literals;
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        set_wait(2000ms);
    }
    ~TcpClient() {
        if (fd >= 0) ::close(fd);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void set_wait(std::chrono::milliseconds wait) const {
        timeval tv{static_cast<time_t>(wait.count() / 1000),
                   static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send_raw(const Bytes& b) const { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
    void send(const tarnweave::osc::Message& m) const {
        send_raw(tcp_frame(tarnweave::osc::encode_message(m)));
    }
    bool read_exact(std::uint8_t* p, std::size_t n) const {
        while (n > 0) {
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // The next frame's packet into `buf` (its storage reused); false on end
    // of stream, an error or the wait running out.
    bool recv_frame_into(Bytes& buf) const {
        std::uint8_t prefix[4];
        if (!read_exact(prefix, 4)) return false;
        const std::uint32_t n = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                                std::uint32_t{prefix[2]} << 8 | prefix[3];
        buf.resize(n);
        return read_exact(buf.data(), n);
    }
    std::optional<Bytes> recv_frame() const {
        Bytes b;
        if (!recv_frame_into(b)) return std::nullopt;
        return b;
    }
    // The next frame as an OSC message (nullopt for anything else).
    std::optional<tarnweave::osc::Message> recv() const {
        auto b = recv_frame();
        if (!b) return std::nullopt;
        auto p = tarnweave::osc::decode_packet(*b);
        if (!p || !std::holds_alternative<tarnweave::osc::Message>(*p)) return std::nullopt;
        return std::get<tarnweave::osc::Message>(std::move(*p));
    }
    // The server closed the connection: end of stream within the wait.
    [[nodiscard]] bool closed_by_peer() const {
        std::uint8_t byte;
        return ::recv(fd, &byte, 1, 0) == 0;
    }
};

}  // namespace tw_test
