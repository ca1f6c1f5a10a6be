#include "src/engine/segment.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "src/platform/mapping_guard.hpp"

namespace tarnweave::engine {

namespace {

std::size_t round64(std::size_t x) {
    return (x + 63) / 64 * 64;
}

void check_tap_frames(std::size_t taps, std::size_t frames) {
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
    return kControlOffset + 1024 + round64(4 * cb) + taps * (64 + 4 * tap_frames);
}

Status Segment::check_sizes(std::size_t cb, std::size_t taps, std::size_t tap_frames) {
    constexpr std::size_t kField = 0xFFFFFFFFu;  // the header keeps each count in 32 bits
    // Each count below 2^32 keeps a tap's size and the control buses' inside
    // 64 bits; the taps together are checked before they are multiplied.
    constexpr std::size_t kHalf = SIZE_MAX / 2;
    const bool fits = cb <= kField && taps <= kField && tap_frames <= kField &&
                      taps <= kHalf / (64 + 4 * tap_frames) &&
                      total_size(cb, taps, tap_frames) <= kHalf;
    if (fits) return ok_status();
    return error("a shared segment of " + std::to_string(cb) + " control buses and " + std::to_string(taps) +
                 " taps of " + std::to_string(tap_frames) + " frames is past what its layout can hold");
}

Segment::Segment(std::uint8_t* base, std::size_t size, int lock_fd,
                 std::unique_ptr<platform::GuardedMapping> guard, std::size_t cb, std::size_t taps,
                 std::size_t frames)
    : base_(base),
      size_(size),
      lock_fd_(lock_fd),
      guard_(std::move(guard)),
      control_buses_(cb),
      taps_(taps),
      tap_frames_(frames) {}

Segment::~Segment() {
    if (lock_fd_ >= 0) {
        guard_.reset();  // the range is no longer this segment's once unmapped
        munmap(base_, size_);
        ::close(lock_fd_);  // gives the file's lock up
    } else {
        ::operator delete[](base_, std::align_val_t{64});
    }
}

std::shared_ptr<Segment> Segment::in_memory_full(std::size_t cb, std::size_t taps, std::size_t tap_frames) {
    check_tap_frames(taps, tap_frames);
    const std::size_t size = (total_size(cb, taps, tap_frames) + 15) / 16 * 16;
    auto* base = static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{64}));
    std::memset(base, 0, size);
    std::shared_ptr<Segment> seg(new Segment(base, size, -1, nullptr, cb, taps, tap_frames));
    seg->write_header();
    return seg;
}

namespace {

Error refuse(const std::string& path, const char* why) {
    return error("refusing the shared-memory file " + path + ": " + why);
}

// Opens the segment file for a fresh segment: created 0600, never through a
// symbolic link; an existing file must be a regular file of this user that
// is empty or starts with our magic, so that no foreign file is truncated,
// and is made 0600 too.
// The file is locked before anything else: while another segment (of this
// or another process) holds it, it is not touched at all.
Result<int> open_segment_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) return refuse(path, "it is a symbolic link");
        return error(std::strerror(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return refuse(path, "another process holds it (the file is locked)");
        return error("cannot lock the shared-memory file " + path + ": " + std::strerror(e));
    }
    struct stat st {};
    const char* why = nullptr;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return error(std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = "it belongs to another user";
    } else if (st.st_size > 0) {
        char magic[4] = {};
        if (st.st_size < 64 || ::pread(fd, magic, sizeof magic, 0) != 4 || std::memcmp(magic, "TARN", 4) != 0)
            why = "it exists and is not a tarnweave segment";
    }
    if (why != nullptr) {
        ::close(fd);
        return refuse(path, why);
    }
    // A file left with wider permissions (an earlier segment's, or one made
    // by hand) would let other users read and write the rings: it becomes
    // the user's alone, as a created one is.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        const int e = errno;
        ::close(fd);
        return error("cannot make the shared-memory file " + path +
                     " private (mode 0600): " + std::strerror(e));
    }
    return fd;
}

}  // namespace

Result<std::shared_ptr<Segment>> Segment::create_full(const std::string& path, std::size_t cb,
                                                      std::size_t taps, std::size_t tap_frames) {
    check_tap_frames(taps, tap_frames);
    if (Status st = check_sizes(cb, taps, tap_frames); !st) return std::move(st).take_error();
    const std::size_t size = total_size(cb, taps, tap_frames);
    auto opened = open_segment_file(path);
    if (!opened) return std::move(opened).take_error();
    const int fd = *opened;
    // Truncating to 0 first zeroes whatever an earlier segment left.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int e = errno;
        ::close(fd);
        return error(std::strerror(e));
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        return error(std::strerror(e));
    }
    // Any process of this user may truncate the file from here on.
    auto guard = platform::GuardedMapping::guard(p, size);
    if (!guard) {
        ::munmap(p, size);
        ::close(fd);
        return error("cannot guard the shared-memory file " + path + ": " + guard.error());
    }
    // The descriptor stays open with the mapping: closing it would give the
    // lock up.
    std::shared_ptr<Segment> seg(
        new Segment(static_cast<std::uint8_t*>(p), size, fd, std::move(guard.value()), cb, taps, tap_frames));
    seg->write_header();
    return seg;
}

bool Segment::cut_off() const noexcept {
    return guard_ != nullptr && guard_->cut_off();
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
    for (std::size_t i = 0; i < kBusSlots; ++i) table[i] = -1;
}

void Segment::set_sample_rate(double rate) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &rate, sizeof bits);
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
    if (t >= taps_ || n == 0 || n > tap_frames_ / 2) return {false, 0};
    const float* ring = tap_samples(t);
    // The writer fills a whole block before it publishes the position, so
    // besides the blocks published during the copy, the block in progress may
    // already have overwritten the oldest samples: that block is counted too.
    // (A ring of one block cannot tell at all; there the margin is what
    // remains beside the copy.)
    const std::uint64_t in_progress = std::min<std::uint64_t>(64, tap_frames_ - n);
    // The engine overtakes a copy only now and then; a position that moves
    // on every look was written by another process, and would keep the
    // reader here for good: after a few tries the read is refused.
    std::uint64_t w = 0;
    for (int attempt = 0; attempt < kTapReadAttempts; ++attempt) {
        w = tap_write_pos(t).load(std::memory_order_acquire);
        if (w < n) return {false, w};
        std::size_t idx = static_cast<std::size_t>((w - n) % tap_frames_);
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = std::atomic_ref<float>(const_cast<float&>(ring[idx])).load(std::memory_order_relaxed);
            if (++idx == tap_frames_) idx = 0;
        }
        // The copy's loads happen before the second look at the position.
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t w2 = tap_write_pos(t).load(std::memory_order_relaxed);
        if (w2 - w + in_progress + n <= tap_frames_) return {true, w};
    }
    return {false, w};
}

// ---- packet rings ----------------------------------------------------------------

namespace {

// Copies into the ring's data area from position `pos`, wrapping at its end.
void copy_in(std::uint8_t* data, std::uint32_t pos, const std::uint8_t* src, std::size_t n) {
    const std::size_t at = pos % Segment::kRingData;
    const std::size_t first = std::min(n, Segment::kRingData - at);
    std::memcpy(data + at, src, first);
    std::memcpy(data, src + first, n - first);
}

void copy_out(const std::uint8_t* data, std::uint32_t pos, std::uint8_t* dst, std::size_t n) {
    const std::size_t at = pos % Segment::kRingData;
    const std::size_t first = std::min(n, Segment::kRingData - at);
    std::memcpy(dst, data + at, first);
    std::memcpy(dst + first, data, n - first);
}

}  // namespace

bool Segment::ring_write(std::size_t ring, std::span<const std::uint8_t> packet) noexcept {
    if (packet.empty() || packet.size() > kMaxRingPacket) return false;
    const std::uint32_t head = ring_head(ring).load(std::memory_order_relaxed);
    const std::uint32_t tail = ring_tail(ring).load(std::memory_order_acquire);
    const std::uint32_t used = head - tail;  // positions wrap at 2^32
    const std::uint32_t size = record_size(packet.size());
    if (used > kRingData || kRingData - used < size) return false;
    std::uint8_t* data = ring_data(ring);
    std::uint8_t len[4];
    const auto l = static_cast<std::uint32_t>(packet.size());
    for (int i = 0; i < 4; ++i) len[i] = static_cast<std::uint8_t>(l >> (8 * i));
    copy_in(data, head, len, 4);
    copy_in(data, head + 4, packet.data(), packet.size());
    // The record's bytes before its publication.
    ring_head(ring).store(head + size, std::memory_order_release);
    return true;
}

Segment::RingPeek Segment::ring_peek(std::size_t ring) noexcept {
    RingPeek p;
    // Acquire: the record's bytes are in place once the head shows them.
    p.head = ring_head(ring).load(std::memory_order_acquire);
    p.tail = ring_tail(ring).load(std::memory_order_relaxed);
    if (p.head == p.tail) return p;
    std::uint8_t len[4];
    copy_out(ring_data(ring), p.tail, len, 4);
    p.length = static_cast<std::uint32_t>(len[0]) | static_cast<std::uint32_t>(len[1]) << 8 |
               static_cast<std::uint32_t>(len[2]) << 16 | static_cast<std::uint32_t>(len[3]) << 24;
    // A writer never publishes more than the ring holds: positions further
    // apart (a head far ahead, a tail moved past the head) are not a backlog
    // to walk through but a ring out of step.
    const std::uint32_t used = p.head - p.tail;
    const bool whole =
        used <= kRingData && p.length != 0 && p.length <= kMaxRingPacket && record_size(p.length) <= used;
    p.kind = whole ? RingPeek::Kind::record : RingPeek::Kind::bad;
    return p;
}

Segment::RingRead Segment::ring_read(std::size_t ring, std::span<std::uint8_t> buf) noexcept {
    const RingPeek p = ring_peek(ring);
    if (p.kind == RingPeek::Kind::empty) return {};
    if (p.kind == RingPeek::Kind::bad || p.length > buf.size()) {
        ring_tail(ring).store(p.head, std::memory_order_release);
        return {RingRead::Kind::discarded, 0};
    }
    copy_out(ring_data(ring), p.tail + 4, buf.data(), p.length);
    // The record is copied out before its room is given back.
    ring_tail(ring).store(p.tail + record_size(p.length), std::memory_order_release);
    return {RingRead::Kind::packet, p.length};
}

}  // namespace tarnweave::engine
