/*
 * Lays out one block of memory holding a header, control buses and sample taps, either on the heap
 * or as a shared mapping of a file. Both factories check the tap size, obtain zeroed memory and
 * write the header before handing the segment out; the destructor releases it in the matching way.
 * The sample rate and tap positions are read through atomics, and a tap reader copies first, then
 * checks how far the writer has moved.
 */
#include "src/server/segment.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarnweave::engine {

namespace {

std::size_t round64(std::size_t x) {
    return (x + 63) / 64 * 64;
}

void check_tap_frames(std::size_t taps, std::size_t frames) {
    // A power of two shares no bit with its predecessor: 96 & 95 is 64, so 96 is refused. Without
    // taps the size goes unchecked.
    if (taps > 0 && (frames < 64 || (frames & (frames - 1)) != 0)) {
        std::fprintf(stderr, "tap_frames must be a power of two >= %d (got %zu)\n", 64, frames);
        std::abort();
    }
}

template <typename T>
void put(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

std::size_t Segment::total_size(std::size_t cb, std::size_t taps, std::size_t tap_frames) noexcept {
    // With 100 buses, 2 taps and 64 frames this is kControlOffset + 1024 + 448 + 2 * 320.
    // tap_header() repeats the sum, so both must change together.
    return kControlOffset + 1024 + round64(4 * cb) + taps * (64 + 4 * tap_frames);
}

Segment::Segment(std::uint8_t* base, std::size_t size, bool mapped, std::size_t cb, std::size_t taps,
                 std::size_t frames)
    : base_(base), size_(size), mapped_(mapped), control_buses_(cb), taps_(taps), tap_frames_(frames) {}

Segment::~Segment() {
    if (mapped_)
        munmap(base_, size_);
    else
        ::operator delete[](base_, std::align_val_t{64});
}

std::shared_ptr<Segment> Segment::in_memory_full(std::size_t cb, std::size_t taps, std::size_t tap_frames) {
    check_tap_frames(taps, tap_frames);
    const std::size_t size = (total_size(cb, taps, tap_frames) + 15) / 16 * 16;
    auto* base = static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{64}));
    // A freshly extended file reads as zeros; heap memory must be cleared to match.
    std::memset(base, 0, size);
    std::shared_ptr<Segment> seg(new Segment(base, size, false, cb, taps, tap_frames));
    seg->write_header();
    return seg;
}

Result<std::shared_ptr<Segment>> Segment::create_full(const std::string& path, std::size_t cb,
                                                      std::size_t taps, std::size_t tap_frames) {
    check_tap_frames(taps, tap_frames);
    const std::size_t size = total_size(cb, taps, tap_frames);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return error(std::strerror(errno));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Saved first, as close() may overwrite errno.
        const int e = errno;
        ::close(fd);
        return error(std::strerror(e));
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) return error(std::strerror(e));
    std::shared_ptr<Segment> seg(
        new Segment(static_cast<std::uint8_t*>(p), size, true, cb, taps, tap_frames));
    seg->write_header();
    return seg;
}

void Segment::write_header() noexcept {
    std::memcpy(base_, "TARN", 4);
    put<std::uint32_t>(base_ + 4, kAbiVersion);
    put<std::uint32_t>(base_ + 24, static_cast<std::uint32_t>(kRingData));
    put<std::uint32_t>(base_ + 28, static_cast<std::uint32_t>(control_buses_));
    put<std::uint32_t>(base_ + 32, static_cast<std::uint32_t>(taps_));
    put<std::uint32_t>(base_ + 36, static_cast<std::uint32_t>(tap_frames_));
    put<std::uint32_t>(base_ + 40, static_cast<std::uint32_t>(kBusSlots));
    std::int32_t* table = bus_tap_table();
    // The resting value is -1, which zeroed memory does not give.
    for (std::size_t i = 0; i < kBusSlots; ++i) table[i] = -1;
}

void Segment::set_sample_rate(double rate) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &rate, sizeof bits);
    // The rate travels as one 64-bit word, so a reader never sees half of an update.
    u64_at(8).store(bits, std::memory_order_release);
}

double Segment::sample_rate() noexcept {
    const std::uint64_t bits = u64_at(8).load(std::memory_order_acquire);
    double rate;
    std::memcpy(&rate, &bits, sizeof rate);
    return rate;
}

std::uint8_t* Segment::tap_header(std::size_t t) noexcept {
    return base_ + kControlOffset + 1024 + round64(4 * control_buses_) + t * (64 + 4 * tap_frames_);
}

std::pair<bool, std::uint64_t> Segment::tap_read_latest(std::size_t t, float* dst, std::size_t n) noexcept {
    // At most half the ring, which leaves the writer the other half to advance into during the
    // copy.
    if (t >= taps_ || n == 0 || n > tap_frames_ / 2) return {false, 0};
    const float* ring = tap_samples(t);
    for (;;) {
        const std::uint64_t w = tap_write_pos(t).load(std::memory_order_acquire);
        if (w < n) return {false, w};
        std::size_t idx = static_cast<std::size_t>((w - n) % tap_frames_);
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = std::atomic_ref<float>(const_cast<float&>(ring[idx])).load(std::memory_order_relaxed);
            if (++idx == tap_frames_) idx = 0;
        }
        const std::uint64_t w2 = tap_write_pos(t).load(std::memory_order_acquire);
        // The oldest frame copied, w - n, must still lie within one ring length of the new
        // position; otherwise the copy starts over. With 1024 frames, n = 512 and w = 2100, w2 may
        // reach 2612.
        if (w2 + n - w <= tap_frames_) return {true, w};
    }
}

}  // namespace tarnweave::engine
