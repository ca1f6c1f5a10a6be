// The state the output callback owns: the engine and one 64-frame block.
//
// Devices ask for buffers of any size; the engine renders fixed 64-frame
// blocks. The adapter renders a block whenever its buffer is used up and
// copies sample by sample, so a block that does not fit one device buffer is
// finished at the start of the next and the device never waits for a block
// boundary. Also home of the sample conversions and the input ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/spsc_ring.hpp"
#include "src/engine/engine.hpp"

namespace tarnweave::backend {

inline constexpr std::size_t kBlockFrames = 64;
inline constexpr std::size_t kInputRingFrames = 512;

// Engine float to device sample. NaN becomes silence; out-of-range values
// clamp; the float-to-int conversion truncates toward zero.
[[nodiscard]] std::int16_t to_i16(float x) noexcept;
[[nodiscard]] std::uint16_t to_u16(float x) noexcept;
// Device sample to engine float.
[[nodiscard]] float from_i16(std::int16_t s) noexcept;
[[nodiscard]] float from_u16(std::uint16_t s) noexcept;

class BlockAdapter {
  public:
    // The engine's output count sets the block buffer's width.
    explicit BlockAdapter(std::unique_ptr<engine::Engine> engine);

    // Fill one device buffer of interleaved samples (any length; a multiple
    // of the channel count in practice). Audio thread; never allocates.
    void fill(std::span<float> out) noexcept;
    void fill(std::span<std::int16_t> out) noexcept;
    void fill(std::span<std::uint16_t> out) noexcept;

    [[nodiscard]] engine::Engine& engine() noexcept { return *engine_; }
    [[nodiscard]] std::size_t channels() const noexcept { return channels_; }
    [[nodiscard]] std::uint32_t callbacks() const noexcept { return callbacks_; }

  private:
    void begin_callback() noexcept;
    template <typename T, typename Convert>
    void copy_out(std::span<T> out, Convert convert) noexcept;

    std::unique_ptr<engine::Engine> engine_;
    std::size_t channels_;
    std::vector<float> block_;
    std::size_t read_;
    std::uint32_t callbacks_ = 0;
};

// Hardware input frames travel from the input callback to the engine through
// this ring: inputs × 512 samples.
[[nodiscard]] std::pair<RingSender<float>, RingReceiver<float>> make_input_ring(std::size_t inputs);

// Input callback body: converts and pushes each sample; samples that find
// the ring full are dropped. Returns how many were pushed.
std::size_t push_input(RingSender<float>& ring, std::span<const float> in) noexcept;
std::size_t push_input(RingSender<float>& ring, std::span<const std::int16_t> in) noexcept;
std::size_t push_input(RingSender<float>& ring, std::span<const std::uint16_t> in) noexcept;

}  // namespace tarnweave::backend
