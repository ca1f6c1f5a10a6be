// Length-prefixed OSC frames read off a stream socket: a big-endian 32-bit
// byte count, then that many bytes of packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnweave::osctcp {

// Assembles frames from what the socket has, without waiting. The packet
// buffer grows with the bytes that have arrived (doubling, or at once to
// what the socket holds), never to the announced length ahead of them, so
// a length prefix alone costs nothing; the buffer holds exactly the size it
// grew to.
class FrameReader {
  public:
    // `frame`: a whole packet is ready for `take`. `wait`: the socket has no
    // more bytes for now. `ended`: the client ended its sending side (at a
    // frame's end or inside one, whose bytes are then dropped); nothing more
    // comes. `stop`: the stream failed, or announced an empty frame or one
    // over `max_frame`; nothing more is read from it. `room`: the buffer of
    // a frame longer than `free_bytes` is to grow to `wanted` bytes, which
    // the caller must `allow` before the next call reads on.
    enum class Step { frame, wait, stop, ended, room };

    FrameReader(std::uint64_t max_frame, std::uint64_t free_bytes) : max_frame_(max_frame), free_(free_bytes) {}

    // Reads what the socket `fd` holds, never waiting for more, until a
    // frame completes, nothing more has arrived, the buffer needs room, or
    // the stream stops. Memory running out for the buffer throws
    // std::bad_alloc: the frame is lost, and the caller says so and ends
    // the stream.
    Step step(int fd);

    // The packet of the frame `step` completed; reading starts afresh.
    std::vector<std::uint8_t> take();

    // The length of the frame being read (0 before its prefix is complete).
    [[nodiscard]] std::uint64_t announced() const noexcept { return got_ < 4 ? 0 : n_; }
    // Bytes of the current frame read so far, its prefix included.
    [[nodiscard]] std::size_t progress() const noexcept { return got_; }
    // The size the buffer is to grow to after a `room` step.
    [[nodiscard]] std::uint64_t wanted() const noexcept { return wanted_; }
    // Lets the buffer of the frame being read grow to `n` bytes.
    void allow(std::uint64_t n) noexcept { allowed_ = n; }

  private:
    std::uint64_t max_frame_;
    std::uint64_t free_;
    std::uint8_t prefix_[4] = {};
    std::size_t got_ = 0;  // prefix and packet bytes of the current frame
    std::uint64_t n_ = 0;
    std::uint64_t allowed_ = 0;  // the most the buffer may grow to without asking
    std::uint64_t wanted_ = 0;
    std::vector<std::uint8_t> body_;
};

}  // namespace tarnweave::osctcp
