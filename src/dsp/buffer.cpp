/*
 * Builds sample buffers and counts their bytes, drawing first on the innermost reservation open on
 * the calling thread and taking the rest directly.
 */
#include "src/dsp/buffer.hpp"

#include <cassert>

namespace tarnweave::dsp {

namespace {

BufferReservation*& open_reservation() noexcept {
    thread_local BufferReservation* open = nullptr;
    return open;
}

}  // namespace

BufferReservation::BufferReservation(std::uint64_t samples)
    : bytes_(HeldBytes::take(Held::buffers, samples * sizeof(float))), outer_(open_reservation()) {
    open_reservation() = this;
}

BufferReservation::~BufferReservation() {
    // Reservations must end in reverse order of opening, on the thread that opened them, or this
    // pointer goes stale.
    open_reservation() = outer_;
}

HeldBytes BufferReservation::claim(std::uint64_t bytes) {
    BufferReservation* open = open_reservation();
    if (open == nullptr) return HeldBytes::take(Held::buffers, bytes);
    HeldBytes part = open->bytes_.split(bytes);
    // Tops up a short split: if it yields 400 of 1000 bytes, the other 600 are taken fresh and
    // merged into one holding.
    if (part.bytes() < bytes) part.absorb(HeldBytes::take(Held::buffers, bytes - part.bytes()));
    return part;
}

HeldBytes Buffer::count_samples(std::size_t samples) {
    return BufferReservation::claim(std::uint64_t{samples} * sizeof(float));
}

std::shared_ptr<const Buffer> Buffer::make(std::vector<float> samples, std::size_t channels,
                                           std::size_t frames, double sample_rate) {
    assert(samples.size() == channels * frames && "buffer samples must be channels x frames");
    // Counted before the move below, which would leave `samples` without its size.
    HeldBytes held = count_samples(samples.size());
    auto b = std::make_shared<Buffer>();
    b->held = std::move(held);
    b->samples = std::move(samples);
    b->channels = channels;
    b->frames = frames;
    b->sample_rate = sample_rate;
    return b;
}

}  // namespace tarnweave::dsp
