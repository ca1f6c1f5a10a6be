/*
 * Cuts the engine's fixed blocks into device buffers of any length and carries captured samples
 * the other way. Each `fill` runs `copy_out`, whose read position survives between calls, so
 * playback resumes mid-block. Capture shares no state with the adapter: `push_input` converts to
 * float and feeds the ring.
 */
#include "src/backend/block_adapter.hpp"

#include <algorithm>
#include <cmath>

#include "core/denormals.hpp"
#include "src/platform/rt_hooks.hpp"

namespace tarnweave::backend {

std::int16_t to_i16(float x) noexcept {
    // NaN must be caught first: it fails both range tests below and would reach the cast.
    if (std::isnan(x)) return 0;
    const float s = x * 32768.0f;
    // Clamping precedes the cast because converting an out-of-range float is undefined. 1.0 scales
    // to 32768 and becomes 32767, while -1.0 is exactly -32768.
    if (s >= 32767.0f) return 32767;
    if (s <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(s);  // truncates toward zero
}

// Flipping the top bit moves silence to mid-scale: 0 becomes 32768, -32768 becomes 0 and 32767
// becomes 65535.
std::uint16_t to_u16(float x) noexcept {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(x)) ^ 0x8000u);
}

float from_i16(std::int16_t s) noexcept {
    return static_cast<float>(s) / 32768.0f;
}

float from_u16(std::uint16_t s) noexcept {
    return from_i16(static_cast<std::int16_t>(static_cast<std::uint16_t>(s ^ 0x8000u)));
}

// `read_` starts at the block's end, so the first callback renders before it copies. The
// initializers build on one another in the members' declaration order.
BlockAdapter::BlockAdapter(std::unique_ptr<engine::Engine> engine)
    : engine_(std::move(engine)),
      channels_(engine_->outputs()),
      block_(channels_ * kBlockFrames, 0.0f),
      read_(block_.size()) {}

void BlockAdapter::begin_callback() noexcept {
    // The thread-level work happens once each: on the first callback (thread
    // identity, pinning) and on the 65th (the scheduling the device layer
    // gave the thread by then). The counter stops at 65.
    if (callbacks_ == 0) rt::on_audio_thread_start();
    if (callbacks_ == 64) rt::on_audio_thread_settled();
    if (callbacks_ <= 64) ++callbacks_;
    FlushDenormals::set_for_thread();
}

template <typename T, typename Convert>
void BlockAdapter::copy_out(std::span<T> out, Convert convert) noexcept {
    begin_callback();
    const std::size_t len = block_.size();
    std::size_t i = 0;
    while (i < out.size()) {
        // With a stereo block of 128 samples, a 200-sample buffer takes 128, then 72 of a second
        // block; the next call starts with the remaining 56.
        if (read_ == len) {
            engine_->process_block(std::span<float>(block_));
            read_ = 0;
        }
        // Copy the run that both the block and the device buffer still hold.
        const std::size_t n = std::min(len - read_, out.size() - i);
        for (std::size_t k = 0; k < n; ++k) out[i + k] = convert(block_[read_ + k]);
        i += n;
        read_ += n;
    }
}

void BlockAdapter::fill(std::span<float> out) noexcept {
    copy_out(out, [](float x) noexcept { return x; });
}
void BlockAdapter::fill(std::span<std::int16_t> out) noexcept {
    copy_out(out, [](float x) noexcept { return to_i16(x); });
}
void BlockAdapter::fill(std::span<std::uint16_t> out) noexcept {
    copy_out(out, [](float x) noexcept { return to_u16(x); });
}

std::pair<RingSender<float>, RingReceiver<float>> make_input_ring(std::size_t inputs) {
    return make_ring<float>(inputs * kInputRingFrames);
}

namespace {
template <typename T, typename Convert>
std::size_t push_all(RingSender<float>& ring, std::span<const T> in, Convert convert) noexcept {
    FlushDenormals::set_for_thread();
    std::size_t pushed = 0;
    for (const T s : in) {
        float v = convert(s);
        // A failed push does not end the loop, since the reader may free room for later samples.
        if (ring.try_push(v)) ++pushed;
    }
    return pushed;
}
}  // namespace

std::size_t push_input(RingSender<float>& ring, std::span<const float> in) noexcept {
    return push_all(ring, in, [](float s) noexcept { return s; });
}
std::size_t push_input(RingSender<float>& ring, std::span<const std::int16_t> in) noexcept {
    return push_all(ring, in, [](std::int16_t s) noexcept { return from_i16(s); });
}
std::size_t push_input(RingSender<float>& ring, std::span<const std::uint16_t> in) noexcept {
    return push_all(ring, in, [](std::uint16_t s) noexcept { return from_u16(s); });
}

}  // namespace tarnweave::backend
