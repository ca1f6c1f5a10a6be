// Plays a score through a running tarnweave server in real time. Definition
// and buffer commands cannot be timed, so they go first, as plain messages,
// followed by "/server_sync" to wait until they are done; every other bundle
// of the score is then sent as a timed bundle whose time tag is "now + its
// score time", so the server places each one on its exact sample. Then it
// waits for the score to end and asks the server to quit.
//
//   live_client SCORE [PORT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "src/render/score.hpp"

using namespace tarnweave;

namespace {

// Seconds since 1900 as an OSC time tag.
osc::TimeTag tag_at(double unix_seconds) {
    const double ntp = unix_seconds + 2208988800.0;
    const auto secs = static_cast<std::uint32_t>(ntp);
    const auto frac = static_cast<std::uint32_t>((ntp - secs) * 4294967296.0);
    return osc::TimeTag{secs, frac};
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: live_client SCORE [PORT]\n");
        return 2;
    }
    auto score = render::Score::load(argv[1]);
    if (!score) {
        std::fprintf(stderr, "live_client: %s\n", score.error().c_str());
        return 1;
    }
    const int port = argc > 2 ? std::stoi(argv[2]) : 57110;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](const osc::Packet& p) {
        const auto bytes = osc::encode_packet(p);
        (void)sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                     sizeof server);
    };

    auto untimed = [](const osc::Message& m) {
        return m.address.rfind("/def_", 0) == 0 || m.address.rfind("/buffer_", 0) == 0;
    };
    std::vector<std::uint8_t> buf(65536);
    // Waits for the "/done" or "/fail" answering `address`; false on silence.
    auto await_answer = [&](const std::string& address) {
        for (;;) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return false;
            auto p =
                osc::decode_packet(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            if (!p || !std::holds_alternative<osc::Message>(*p)) continue;
            const auto& m = std::get<osc::Message>(*p);
            if (m.address != "/done" && m.address != "/fail") continue;
            const auto* first = m.args.empty() ? nullptr : std::get_if<std::string>(&m.args[0]);
            if (!first || *first != address) continue;
            if (m.address == "/fail" && m.args.size() >= 2) {
                const auto* text = std::get_if<std::string>(&m.args[1]);
                std::fprintf(stderr, "live_client: %s failed: %s\n", address.c_str(),
                             text ? text->c_str() : "");
            }
            return true;
        }
    };
    // One at a time: a buffer job must finish before the next command reads it.
    std::size_t setup = 0;
    for (const auto& ev : score->events)
        for (const auto& m : ev.messages)
            if (untimed(m)) {
                send(m);
                ++setup;
                if (!await_answer(m.address)) {
                    std::fprintf(stderr, "live_client: no answer from the server on port %d\n", port);
                    return 1;
                }
            }

    // Half a second of headroom so that the first bundles are not late.
    const double start = unix_now() + 0.5;
    std::size_t sent = 0;
    for (const auto& ev : score->events) {
        osc::Bundle b;
        b.time = tag_at(start + ev.time);
        for (const auto& m : ev.messages)
            if (!untimed(m)) b.elements.push_back(m);
        if (b.elements.empty()) continue;
        send(b);
        ++sent;
    }
    std::printf("sent %zu setup messages, then %zu timed bundles\n", setup, sent);
    std::fflush(stdout);

    const double end = start + score->duration() + 0.3;
    while (unix_now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    send(osc::Message{"/server_quit", {}});
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    close(fd);
    if (n <= 0) {
        std::fprintf(stderr, "live_client: no answer to /server_quit\n");
        return 1;
    }
    std::printf("server answered /server_quit\n");
    return 0;
}
