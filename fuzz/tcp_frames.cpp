// The TCP framing reader on its own, as a connection thread runs it: the
// input is the byte stream a peer sends, written into a local stream socket
// in pieces of varying size (chosen from the input's own bytes, so a run
// replays exactly), with the reader stepping after some pieces and not
// others, then the writing end is shut. The frames it hands over must be
// exactly the ones the length prefixes delimit, up to the first empty,
// over-long or cut-off frame, and it must end there.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fuzz/harness.hpp"
#include "fuzz/tcp_wire.hpp"
#include "src/osc/tcp/frame_reader.hpp"

using namespace tarnweave;

namespace {

// Small enough that inputs of a few KB reach the over-long refusal with
// lengths near the ceiling.
constexpr std::uint64_t kMaxFrame = 1024;

// A small generator seeded from the input: where the pieces end and when
// the reader looks.
struct Pieces {
    std::uint64_t state;
    explicit Pieces(std::span<const std::uint8_t> bytes) : state(0xcbf29ce484222325u) {
        for (const std::uint8_t b : bytes) state = (state ^ b) * 0x100000001b3u;
        state |= 1;
    }
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Mostly a few bytes, so prefixes and packets arrive split; sometimes
    // hundreds, so the buffer grows to what is waiting.
    std::size_t length() {
        const std::uint64_t r = next();
        return (r & 3) != 0 ? 1 + (r >> 8) % 8 : 1 + (r >> 8) % 700;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair opens");
    const int peer = ends[0];
    const int conn = ends[1];
    osctcp::FrameReader reader(kMaxFrame, kMaxFrame);
    std::vector<std::vector<std::uint8_t>> got;
    bool stopped = false;
    const auto look = [&] {
        if (stopped) return;
        osctcp::FrameReader::Step step;
        while ((step = reader.step(conn)) == osctcp::FrameReader::Step::frame) got.push_back(reader.take());
        stopped = step == osctcp::FrameReader::Step::stop || step == osctcp::FrameReader::Step::ended;
    };

    Pieces pieces(fuzz::bytes(data, size));
    for (std::size_t sent = 0; sent < size;) {
        const std::size_t want = std::min(pieces.length(), size - sent);
        const ssize_t n = ::send(peer, data + sent, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stopped) break;  // nobody reads the rest
            look();  // the socket is full: the reader makes room
            continue;
        }
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
        if (pieces.next() % 3 != 0) look();
    }
    ::shutdown(peer, SHUT_WR);
    look();
    fuzz::require(stopped, "the reader stops at the end of the stream");
    fuzz::require(got == fuzz::frames_of(fuzz::bytes(data, size), kMaxFrame),
                  "the reader hands over exactly the delimited frames");
    ::close(peer);
    ::close(conn);
    return 0;
}
