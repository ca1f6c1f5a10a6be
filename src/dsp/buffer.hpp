// A block of sound in memory: interleaved 32-bit samples with their shape.
//
// A Buffer never changes once shared; new content is a new Buffer, installed
// whole in a slot of the engine's pool. The audio thread only reads buffers
// and never drops the last reference to one.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "src/dsp/held_memory.hpp"

namespace tarnweave::dsp {

struct Buffer {
    std::vector<float> samples;  // sample of channel c at frame f: samples[f * channels + c]
    std::size_t channels = 0;
    std::size_t frames = 0;
    double sample_rate = 0.0;
    HeldBytes held;  // the bytes of `samples`, counted in the ledger of held memory

    // Callers build `samples` to channels × frames values; a list of another
    // length is a programming error. The samples' bytes are counted as
    // buffers in the ledger: from the BufferReservation open on this thread
    // when there is one, else taken anew; throws HeldFull when the ledger
    // has no room for them (the samples are dropped).
    static std::shared_ptr<const Buffer> make(std::vector<float> samples, std::size_t channels,
                                              std::size_t frames, double sample_rate);
    // The ledger's count for `samples` samples, as make takes it.
    [[nodiscard]] static HeldBytes count_samples(std::size_t samples);
};

// Room in the ledger taken for a buffer before its samples are made, so that
// a buffer past the ledger's bounds is refused before its memory is asked
// for. Buffer::make on the same thread takes its count from the innermost
// open reservation; what is left is given back when the reservation ends.
class BufferReservation {
  public:
    // Takes `samples` floats' worth of bytes; throws HeldFull when refused.
    explicit BufferReservation(std::uint64_t samples);
    ~BufferReservation();
    BufferReservation(const BufferReservation&) = delete;
    BufferReservation& operator=(const BufferReservation&) = delete;

    // What `bytes` are counted by: a part of the open reservation, what it
    // lacks taken anew (throws HeldFull when refused).
    [[nodiscard]] static HeldBytes claim(std::uint64_t bytes);

  private:
    HeldBytes bytes_;
    BufferReservation* outer_;
};

using BufferRef = std::shared_ptr<const Buffer>;

}  // namespace tarnweave::dsp
