/*
 * Assembles length-prefixed packets from a stream and can pause at any byte: got_ counts prefix
 * and packet bytes together, so each call of step resumes where the last one stopped. Four bytes
 * give the length, then the buffer is grown and filled in turns until got_ - 4 reaches it. A
 * completed frame must be fetched with take before step runs again, since take resets the
 * counters.
 */
#include "src/osc/tcp/frame_reader.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tarnweave::osctcp {

namespace {

// Bytes of a frame's packet that the buffer takes at least when it grows:
// most packets fit the first step.
constexpr std::size_t kFirstChunk = 4096;

}  // namespace

FrameReader::Step FrameReader::step(int fd) {
    for (;;) {
        if (got_ < 4) {
            // Asks for the missing prefix bytes alone, so packet bytes stay in the socket for
            // FIONREAD to count.
            const ssize_t r = ::recv(fd, prefix_ + got_, 4 - got_, MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::wait;
            if (r == 0) return Step::ended;
            if (r < 0) return Step::stop;
            got_ += static_cast<std::size_t>(r);
            if (got_ < 4) continue;
            n_ = std::uint64_t{prefix_[0]} << 24 | std::uint64_t{prefix_[1]} << 16 |
                 std::uint64_t{prefix_[2]} << 8 | prefix_[3];
            if (n_ == 0 || n_ > max_frame_) return Step::stop;
            // Zero makes a long frame ask for room before its first packet byte is stored.
            allowed_ = n_ > free_ ? 0 : n_;
            continue;
        }
        const std::size_t have = got_ - 4;
        if (have == body_.size()) {
            int waiting = 0;
            if (::ioctl(fd, FIONREAD, &waiting) != 0) return Step::stop;
            if (waiting == 0) {
                // Nothing yet, or the end of the stream: the read tells.
                std::uint8_t probe;
                const ssize_t r = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::wait;
                if (r == 0) return Step::ended;
                if (r < 0) return Step::stop;
                waiting = 1;
            }
            // With n_ at 10000 and never more than 500 bytes waiting, the sizes run 4096, 8192,
            // 10000.
            const std::size_t grow = std::max(
                {have, static_cast<std::size_t>(waiting), std::min<std::size_t>(kFirstChunk, n_)});
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(n_, have + grow));
            if (size > allowed_) {
                // The size is worked out afresh after allow, so bytes that arrived meanwhile can
                // lead to another, larger request.
                wanted_ = size;
                return Step::room;
            }
            // Exactly this size: growing by `resize` alone may take twice it.
            body_.reserve(size);
            body_.resize(size);
        }
        const ssize_t r = ::recv(fd, body_.data() + have, body_.size() - have, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::wait;
        if (r == 0) return Step::ended;
        if (r < 0) return Step::stop;
        got_ += static_cast<std::size_t>(r);
        if (got_ - 4 == n_) return Step::frame;
    }
}

std::vector<std::uint8_t> FrameReader::take() {
    got_ = 0;
    allowed_ = 0;
    wanted_ = 0;
    // An empty body_ sends the next frame through the growth branch first.
    return std::exchange(body_, {});
}

}  // namespace tarnweave::osctcp
