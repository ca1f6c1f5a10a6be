// The shared-memory segment as a same-user process may have written it: the
// input sets a packet ring's positions and data and a tap's write position,
// then the server's side reads every record off the ring (decoding each as
// an OSC packet, as the server does), writes a reply record, and copies the
// newest tap samples.
//
// Input: head (4 bytes), tail (4), tap write position (8), the copy length
// (2), all little-endian, then the ring's data bytes from the tail on.
#include <cstring>

#include "core/osc.hpp"
#include "fuzz/harness.hpp"
#include "src/engine/segment.hpp"

using namespace tarnweave;
using engine::Segment;

namespace {

constexpr std::size_t kTapFrames = 1024;
constexpr std::size_t kHeader = 18;

template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<Segment> seg = Segment::in_memory_full(16, 1, kTapFrames);
    if (size < kHeader) return 0;
    const std::uint32_t tail = load<std::uint32_t>(data + 4);
    std::uint8_t* ring_data = seg->base() + Segment::kRingA + 64;
    std::memset(ring_data, 0, Segment::kRingData);
    for (std::size_t i = 0; i < std::min(size - kHeader, Segment::kRingData); ++i)
        ring_data[(tail + i) % Segment::kRingData] = data[kHeader + i];
    seg->ring_head(Segment::kRingA).store(load<std::uint32_t>(data));
    seg->ring_tail(Segment::kRingA).store(tail);

    // Every record is at least 8 bytes, so no more can be taken than the
    // ring holds; a reader that loops longer is stuck.
    std::vector<std::uint8_t> buf(65536);
    std::size_t reads = 0;
    for (;; ++reads) {
        fuzz::require(reads <= Segment::kRingData / 8, "the ring reader ends");
        const auto r = seg->ring_read(Segment::kRingA, buf);
        if (r.kind != Segment::RingRead::Kind::packet) break;
        fuzz::require(r.length > 0 && r.length <= buf.size(), "a record fits the buffer");
        (void)osc::decode_packet(std::span<const std::uint8_t>(buf.data(), r.length));
    }

    // The reply ring with the client's view of its tail.
    seg->ring_head(Segment::kRingB).store(load<std::uint32_t>(data + 4));
    seg->ring_tail(Segment::kRingB).store(load<std::uint32_t>(data));
    (void)seg->ring_write(Segment::kRingB, std::span<const std::uint8_t>(data, std::min<std::size_t>(size, 256)));

    seg->tap_write_pos(0).store(load<std::uint64_t>(data + 8));
    const std::size_t n = load<std::uint16_t>(data + 16) % (kTapFrames / 2 + 2);
    std::vector<float> dst(kTapFrames);
    const auto [ok, pos] = seg->tap_read_latest(0, dst.data(), n);
    fuzz::require(!ok || (n >= 1 && n <= kTapFrames / 2), "a copy is only made within the tap's bounds");
    (void)pos;
    return 0;
}
