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
// a length prefix alone costs nothing.
class FrameReader {
  public:
    // `frame`: a whole packet is ready for `take`. `wait`: the socket has no
    // more bytes for now. `stop`: the stream ended, failed, or announced an
    // empty frame or one over `max_frame`; nothing more is read from it.
    // `large`: a frame longer than `free_bytes` was announced (`announced`
    // tells its length); its packet is read from the next call on.
    enum class Step { frame, wait, stop, large };

    FrameReader(std::uint64_t max_frame, std::uint64_t free_bytes) : max_frame_(max_frame), free_(free_bytes) {}

    // Reads what the socket `fd` holds, never waiting for more, until a
    // frame completes, nothing more has arrived, or the stream stops.
    Step step(int fd);

    // The packet of the frame `step` completed; reading starts afresh.
    std::vector<std::uint8_t> take();

    // The length of the frame being read (0 before its prefix is complete).
    [[nodiscard]] std::uint64_t announced() const noexcept { return got_ < 4 ? 0 : n_; }
    // Bytes of the current frame read so far, its prefix included.
    [[nodiscard]] std::size_t progress() const noexcept { return got_; }

  private:
    std::uint64_t max_frame_;
    std::uint64_t free_;
    std::uint8_t prefix_[4] = {};
    std::size_t got_ = 0;  // prefix and packet bytes of the current frame
    std::uint64_t n_ = 0;
    std::vector<std::uint8_t> body_;
};

}  // namespace tarnweave::osctcp
