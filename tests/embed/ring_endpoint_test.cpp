// The host's end of the segment's packet rings, against a segment whose
// server end is played by the test: record sizes and counters, records that
// wrap the data area, a reply longer than the buffer left in place, and a
// ring out of step emptied.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "src/embed/tarnweave.hpp"
#include "src/engine/segment.hpp"

namespace {

using tarnweave::embed::RingEndpoint;
using tarnweave::engine::Segment;
using Kind = RingEndpoint::Polled::Kind;

constexpr std::size_t A = Segment::kRingA;
constexpr std::size_t B = Segment::kRingB;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

struct Rings : ::testing::Test {
    std::shared_ptr<Segment> seg = Segment::in_memory_full(16, 0, 64);
    RingEndpoint host{seg};
};

TEST_F(Rings, SendSizesRecordsAndRefusesWhatDoesNotFit) {
    EXPECT_FALSE(host.send({}));
    EXPECT_FALSE(host.send(bytes(65533)));
    EXPECT_EQ(seg->ring_head(A).load(), 0u);

    EXPECT_TRUE(host.send(bytes(5)));
    EXPECT_EQ(seg->ring_head(A).load(), 12u) << "4 + 5 rounded up to 8";
    std::vector<std::uint8_t> got(64);
    auto r = seg->ring_read(A, got);
    ASSERT_EQ(r.kind, Segment::RingRead::Kind::packet);
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 5), bytes(5));

    // A whole-ring record into the empty ring; then no room until it is read.
    EXPECT_TRUE(host.send(bytes(65532)));
    EXPECT_EQ(seg->ring_head(A).load() - seg->ring_tail(A).load(), 65536u);
    EXPECT_FALSE(host.send(bytes(1)));
    std::vector<std::uint8_t> big(65532);
    EXPECT_EQ(seg->ring_read(A, big).kind, Segment::RingRead::Kind::packet);
    EXPECT_EQ(big, bytes(65532)) << "the record wrapped the end of the data area";
    EXPECT_TRUE(host.send(bytes(1)));
}

TEST_F(Rings, PollTakesRepliesInOrderAcrossTheEnd) {
    std::vector<std::uint8_t> buf(65532);
    EXPECT_EQ(host.poll(buf).kind, Kind::empty);
    // Move both counters near the end of the data area and past 2^32.
    seg->ring_head(B).store(0xFFFFFFF0u);
    seg->ring_tail(B).store(0xFFFFFFF0u);
    ASSERT_TRUE(seg->ring_write(B, bytes(30, 7)));
    ASSERT_TRUE(seg->ring_write(B, bytes(3, 9)));
    auto r = host.poll(buf);
    ASSERT_EQ(r.kind, Kind::reply);
    ASSERT_EQ(r.length, 30u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 30), bytes(30, 7));
    r = host.poll(buf);
    ASSERT_EQ(r.kind, Kind::reply);
    EXPECT_EQ(r.length, 3u);
    EXPECT_EQ(host.poll(buf).kind, Kind::empty);
    EXPECT_EQ(seg->ring_tail(B).load(), seg->ring_head(B).load());
}

TEST_F(Rings, AReplyLongerThanTheBufferStaysForALargerOne) {
    ASSERT_TRUE(seg->ring_write(B, bytes(20)));
    ASSERT_TRUE(seg->ring_write(B, bytes(8, 50)));
    std::vector<std::uint8_t> small(16), fits(20);
    for (int i = 0; i < 2; ++i) {
        const auto r = host.poll(small);
        EXPECT_EQ(r.kind, Kind::too_small);
        EXPECT_EQ(r.length, 20u);
    }
    EXPECT_EQ(host.poll({}).length, 20u) << "an empty buffer asks for the size";
    EXPECT_EQ(seg->ring_tail(B).load(), 0u) << "nothing taken";
    auto r = host.poll(fits);
    ASSERT_EQ(r.kind, Kind::reply);
    EXPECT_EQ(fits, bytes(20));
    r = host.poll(small);
    ASSERT_EQ(r.kind, Kind::reply);
    EXPECT_EQ(r.length, 8u);
}

TEST_F(Rings, ARingOutOfStepIsEmptied) {
    struct Case {
        const char* what;
        std::uint32_t length;  // written over the first record's length word
        std::uint32_t published;
    };
    const Case cases[] = {
        {"length 0", 0, 24},
        {"longer than any packet, with a large buffer", 65533, 24},
        {"beyond the published bytes", 40, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seg->ring_head(B).store(0);
        seg->ring_tail(B).store(0);
        ASSERT_TRUE(seg->ring_write(B, bytes(20)));
        std::uint8_t* word = seg->base() + B + 64;
        for (int i = 0; i < 4; ++i) word[i] = static_cast<std::uint8_t>(c.length >> (8 * i));
        std::vector<std::uint8_t> buf(70000);
        EXPECT_EQ(host.poll(buf).kind, Kind::empty);
        EXPECT_EQ(seg->ring_tail(B).load(), c.published);
    }
}

}  // namespace
