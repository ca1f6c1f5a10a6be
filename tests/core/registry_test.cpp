/*
 * Checks how ranges of node ids are divided and how runs of consecutive ids are handed out and
 * taken back. NodeIdPartition splits the ids from 1000 upwards into client, automatic and midi
 * ranges, and a Registry can be set over one of them by its base and count. The bounded Registry
 * keeps track of taken slots and searches from a cursor, which only a successful alloc moves,
 * before it searches again from slot 0. The counter form just counts upwards and checks less on
 * release. Hand-traced cases come first, and a long pseudo-random run against a simple model
 * closes the set.
 */
#include "core/registry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

using tarnweave::NodeIdPartition;
using tarnweave::Registry;
using tarnweave::ReleaseOutcome;

namespace {

// The six numbers of want are three pairs of base and count, in the order client, automatic, midi.
struct PartitionCase {
    std::uint64_t max_nodes;
    NodeIdPartition want;
};

}  // namespace

TEST(NodeIdPartition, RangesForKnownMaxima) {
    // The client range gets four ids per node and the other two get two each, starting at 1000.
    // For 3 nodes that is 12, 6 and 6, so the bases are 1000, 1012 and 1018. A maximum of 0 gives
    // the same ranges as 1.
    const PartitionCase cases[] = {
        {0, {1000, 4, 1004, 2, 1006, 2}},
        {1, {1000, 4, 1004, 2, 1006, 2}},
        {8192, {1000, 32768, 33768, 16384, 50152, 16384}},
        {3, {1000, 12, 1012, 6, 1018, 6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NodeIdPartition::from_max_nodes(c.max_nodes), c.want) << "max_nodes " << c.max_nodes;
    }
}

TEST(NodeIdPartition, RangesAreAdjacentAndEndAtEightN) {
    // The largest value needs 64-bit arithmetic, as 8 * 2^40 is far beyond 32 bits. The end 1000 +
    // 8n is exclusive: it is the first id after the midi range.
    for (std::uint64_t n : {1ull, 7ull, 8192ull, 1ull << 40}) {
        const auto p = NodeIdPartition::from_max_nodes(n);
        EXPECT_EQ(p.client_base + p.client_count, p.auto_base);
        EXPECT_EQ(p.auto_base + p.auto_count, p.midi_base);
        EXPECT_EQ(p.midi_base + p.midi_count, 1000 + 8 * n);
    }
}

TEST(Registry, WalkthroughReusesFreedIdsOnlyAfterWrapping) {
    Registry r(5000, 4);
    // Ids are the base plus a slot number, while the cursor is a bare slot number. This run takes
    // slots 0 and 1 and the next takes slot 2, which leaves the cursor at 3.
    EXPECT_EQ(r.alloc(2), std::optional<std::int64_t>(5000));
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(5002));
    EXPECT_EQ(r.in_use(), 3u);
    EXPECT_EQ(r.release(5000, 2), ReleaseOutcome::Released);
    EXPECT_EQ(r.in_use(), 1u);
    EXPECT_EQ(r.cursor(), 3u) << "releasing never moves the cursor";
    // Slots 3..4 at the cursor do not fit; the search from 0 finds 0..1.
    EXPECT_EQ(r.alloc(2), std::optional<std::int64_t>(5000));
    EXPECT_EQ(r.cursor(), 2u);
    // Slot 2 is taken, slot 3 alone is too short.
    EXPECT_EQ(r.alloc(2), std::nullopt);
    EXPECT_EQ(r.in_use(), 3u);
    EXPECT_EQ(r.cursor(), 2u) << "a failed allocation changes nothing";
    // The single free slot 3 that was too short for two ids still serves a request for one, after
    // which all four slots are taken.
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(5003));
    EXPECT_EQ(r.alloc(1), std::nullopt);
}

TEST(Registry, FreedIdIsNotReusedBeforeTheSearchPassesTheEnd) {
    Registry r(100, 4);
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(100));
    EXPECT_EQ(r.release(100, 1), ReleaseOutcome::Released);
    // Id 100 is free again, but the search goes on from the cursor at slot 1. Only when the cursor
    // has reached the capacity, 4, does the search restart at slot 0 and find it.
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(101));
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(102));
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(103));
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(100)) << "wrapped to the freed slot";
}

TEST(Registry, SkipSearchJumpsPastTheRightmostTakenSlot) {
    // Layout after setup: slots 0..9, taken = {2, 5}; cursor back at 0 via a
    // wrap. A run of 3 must land at 6 (0..2 holds 2, 3..5 holds 5).
    Registry r(0, 10);
    // Taking everything and then releasing eight slots is how the layout is reached. Releases
    // leave the cursor at 10, so the next request has no room there and must search from slot 0.
    ASSERT_EQ(r.alloc(10), std::optional<std::int64_t>(0));
    for (std::int64_t id : {0, 1, 3, 4, 6, 7, 8, 9}) ASSERT_EQ(r.release(id, 1), ReleaseOutcome::Released);
    EXPECT_EQ(r.cursor(), 10u);
    EXPECT_EQ(r.alloc(3), std::optional<std::int64_t>(6));
    EXPECT_EQ(r.alloc(2), std::optional<std::int64_t>(0)) << "cursor 9 + 2 > 10, search from 0";
    // The cursor is at 2, which is taken, so the run moves on to slots 3 and 4 and the cursor ends
    // at 5.
    EXPECT_EQ(r.alloc(2), std::optional<std::int64_t>(3));
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(9)) << "cursor 5 onwards: 9 is the first free slot";
    EXPECT_EQ(r.alloc(1), std::nullopt);
    EXPECT_EQ(r.in_use(), 10u);
}

TEST(Registry, ZeroCountsAsOne) {
    Registry r(7, 3);
    // A count of 0 is treated as 1 by alloc and by release alike, so a matching pair of calls with
    // 0 stays balanced.
    EXPECT_EQ(r.alloc(0), std::optional<std::int64_t>(7));
    EXPECT_EQ(r.in_use(), 1u);
    EXPECT_EQ(r.alloc(0), std::optional<std::int64_t>(8));
    EXPECT_EQ(r.release(7, 0), ReleaseOutcome::Released);
    EXPECT_EQ(r.in_use(), 1u);
    EXPECT_FALSE(r.is_allocated(7));
    EXPECT_TRUE(r.is_allocated(8));
}

TEST(Registry, PartlyAllocatedRunIsNotReleased) {
    Registry r(10, 4);
    ASSERT_EQ(r.alloc(3), std::optional<std::int64_t>(10));
    ASSERT_EQ(r.release(11, 1), ReleaseOutcome::Released);
    // Release is all or nothing. Slot 11 in the middle is already free, so 10 and 12 must stay
    // taken and the count must stay at 2.
    EXPECT_EQ(r.release(10, 3), ReleaseOutcome::NotInUse);
    EXPECT_TRUE(r.is_allocated(10));
    EXPECT_TRUE(r.is_allocated(12));
    EXPECT_EQ(r.in_use(), 2u);
    EXPECT_EQ(r.release(13, 1), ReleaseOutcome::NotInUse) << "never allocated";
    EXPECT_EQ(r.release(12, 1), ReleaseOutcome::Released);
    EXPECT_EQ(r.release(12, 1), ReleaseOutcome::NotInUse) << "double release is caught in the bounded form";
}

TEST(Registry, ReleaseOutsideTheRange) {
    Registry r(100, 4);
    ASSERT_EQ(r.alloc(4), std::optional<std::int64_t>(100));
    struct Case {
        std::int64_t first;
        std::uint64_t count;
        ReleaseOutcome want;
    };
    // All four slots are taken, so each refusal comes from the range and not from the slots. A run
    // that merely overlaps the range, such as 99 x 2 or -5 x 200, is refused as a whole. The
    // extreme values guard against overflow: 100 plus the largest 64-bit count wraps round to 99,
    // which a plain check of the end would accept.
    const Case cases[] = {
        {99, 1, ReleaseOutcome::OutOfRange},
        {99, 2, ReleaseOutcome::OutOfRange},
        {103, 2, ReleaseOutcome::OutOfRange},
        {104, 1, ReleaseOutcome::OutOfRange},
        {100, 5, ReleaseOutcome::OutOfRange},
        {std::numeric_limits<std::int64_t>::min(), 1, ReleaseOutcome::OutOfRange},
        {std::numeric_limits<std::int64_t>::max(), 1, ReleaseOutcome::OutOfRange},
        {100, std::numeric_limits<std::uint64_t>::max(), ReleaseOutcome::OutOfRange},
        {-5, 200, ReleaseOutcome::OutOfRange},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.release(c.first, c.count), c.want) << c.first << " x " << c.count;
    }
    EXPECT_EQ(r.in_use(), 4u) << "out-of-range releases change nothing";
    EXPECT_EQ(r.release(100, 4), ReleaseOutcome::Released);
    EXPECT_EQ(r.in_use(), 0u);
}

TEST(Registry, ZeroCapacityAndOversizedRequestsFailWithoutChange) {
    Registry empty(0, 0);
    EXPECT_EQ(empty.alloc(1), std::nullopt);
    EXPECT_EQ(empty.alloc(0), std::nullopt);
    // With no slots, even the base id itself lies outside the range.
    EXPECT_EQ(empty.release(0, 1), ReleaseOutcome::OutOfRange);

    Registry r(50, 4);
    ASSERT_EQ(r.alloc(1), std::optional<std::int64_t>(50));
    EXPECT_EQ(r.alloc(5), std::nullopt);
    // Cursor 1 plus this count wraps round to 0 in 64 bits, so a naive comparison with the
    // capacity would let it pass.
    EXPECT_EQ(r.alloc(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    EXPECT_EQ(r.in_use(), 1u);
    EXPECT_EQ(r.cursor(), 1u);
    EXPECT_EQ(r.alloc(3), std::optional<std::int64_t>(51)) << "the full rest still fits";
    EXPECT_EQ(r.alloc(1), std::nullopt);
}

TEST(Registry, NegativeBaseAndIdsNearTheTop) {
    Registry neg(-10, 4);
    EXPECT_EQ(neg.alloc(2), std::optional<std::int64_t>(-10));
    EXPECT_EQ(neg.alloc(2), std::optional<std::int64_t>(-8));
    // The released run covers the second id of the first allocation and the first id of the
    // second. Runs need not match earlier allocations, as long as every slot in them is taken.
    EXPECT_EQ(neg.release(-9, 2), ReleaseOutcome::Released);

    // The last of the four ids is the largest value of the type, so the end of the range, base
    // plus 4, cannot be held in an int64_t.
    const std::int64_t top = std::numeric_limits<std::int64_t>::max() - 3;
    Registry high(top, 4);
    EXPECT_EQ(high.alloc(4), std::optional<std::int64_t>(top));
    EXPECT_EQ(high.release(top, 4), ReleaseOutcome::Released);
    EXPECT_EQ(high.release(top + 3, 2), ReleaseOutcome::OutOfRange);
}

TEST(Registry, FullRangeOfTheDefaultAutomaticIds) {
    const auto p = NodeIdPartition::from_max_nodes(8192);
    // Hands out the whole range one id at a time, from 33768 to 50151, and then expects a refusal
    // instead of an id from the midi range.
    Registry r(static_cast<std::int64_t>(p.auto_base), p.auto_count);
    for (std::uint64_t i = 0; i < p.auto_count; ++i) {
        ASSERT_EQ(r.alloc(1), std::optional<std::int64_t>(static_cast<std::int64_t>(p.auto_base + i)));
    }
    EXPECT_EQ(r.alloc(1), std::nullopt);
    EXPECT_EQ(r.in_use(), 16384u);
}

TEST(Registry, CounterForm) {
    // This form is bounded by the ids handed out so far: after 10 to 13 are given, 14 and 9 are
    // both out of range. Within those bounds release just lowers the count.
    Registry r = Registry::counter(10);
    EXPECT_TRUE(r.is_counter());
    EXPECT_EQ(r.alloc(3), std::optional<std::int64_t>(10));
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(13));
    EXPECT_EQ(r.in_use(), 4u);
    EXPECT_EQ(r.release(13, 1), ReleaseOutcome::Released);
    EXPECT_EQ(r.in_use(), 3u);
    EXPECT_EQ(r.release(14, 1), ReleaseOutcome::OutOfRange);
    EXPECT_EQ(r.release(9, 1), ReleaseOutcome::OutOfRange);
    EXPECT_EQ(r.release(13, 1), ReleaseOutcome::Released) << "a double release is not detected";
    EXPECT_EQ(r.in_use(), 2u);
    // Four ids are released while the count stands at 2, so it must stop at 0 instead of wrapping
    // round as an unsigned value.
    EXPECT_EQ(r.release(10, 4), ReleaseOutcome::Released);
    EXPECT_EQ(r.in_use(), 0u) << "releasing more than is in use leaves 0";
    EXPECT_EQ(r.alloc(0), std::optional<std::int64_t>(14)) << "0 counts as 1";
    EXPECT_EQ(r.alloc(1), std::optional<std::int64_t>(15)) << "ids are never reused";
    EXPECT_EQ(r.in_use(), 2u);
}

TEST(Registry, BoundedMatchesAReferenceModelOnRandomWork) {
    // A plain model of the same rules, checked over a long pseudo-random mix.
    constexpr std::uint64_t kCap = 37;
    Registry r(1000, kCap);
    std::vector<bool> taken(kCap, false);
    std::uint64_t cursor = 0;
    std::uint64_t used = 0;
    // Tries every start and looks at every slot of the run, without the jumps of the skip search,
    // so it is slow but easy to verify by eye.
    auto model_find = [&](std::uint64_t from, std::uint64_t k) -> std::optional<std::uint64_t> {
        for (std::uint64_t s = from; s + k <= kCap; ++s) {
            bool free = true;
            for (std::uint64_t i = s; i < s + k; ++i) free = free && !taken[i];
            if (free) return s;
        }
        return std::nullopt;
    };
    // A linear congruential generator with a fixed start value, so a failing step can be
    // reproduced. The lowest bits of such a generator repeat after very few steps, which is why
    // they are shifted out before the small remainders are taken.
    std::uint32_t x = 12345;
    auto next = [&] {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    for (int step = 0; step < 20000; ++step) {
        // The registry is given k, from 0 to 4, while the model uses kk, where 0 has become 1. The
        // rule for zero is therefore tested throughout.
        const std::uint64_t k = next() % 5;
        const std::uint64_t kk = k == 0 ? 1 : k;
        if (next() % 2 == 0) {
            std::optional<std::uint64_t> s;
            // The same two passes as in the registry: first from the cursor if the run fits before
            // the end, then from slot 0. The cursor moves only when a place is found.
            if (kk <= kCap && cursor + kk <= kCap) s = model_find(cursor, kk);
            if (!s && kk <= kCap) s = model_find(0, kk);
            std::optional<std::int64_t> want;
            if (s) {
                for (std::uint64_t i = *s; i < *s + kk; ++i) taken[i] = true;
                cursor = *s + kk;
                used += kk;
                want = 1000 + static_cast<std::int64_t>(*s);
            }
            ASSERT_EQ(r.alloc(k), want) << "step " << step;
        } else {
            // The first id runs from 995 to 1037, slightly beyond the valid 1000 to 1036 on both
            // sides, so all three outcomes can occur.
            const std::int64_t first = 995 + static_cast<std::int64_t>(next() % (kCap + 6));
            ReleaseOutcome want;
            if (first < 1000 ||
                first + static_cast<std::int64_t>(kk) > 1000 + static_cast<std::int64_t>(kCap)) {
                want = ReleaseOutcome::OutOfRange;
            } else {
                const auto off = static_cast<std::uint64_t>(first - 1000);
                bool all = true;
                // The whole run is examined before any slot is cleared, so a partly free run
                // leaves the model unchanged.
                for (std::uint64_t i = off; i < off + kk; ++i) all = all && taken[i];
                if (all) {
                    for (std::uint64_t i = off; i < off + kk; ++i) taken[i] = false;
                    used -= kk;
                    want = ReleaseOutcome::Released;
                } else {
                    want = ReleaseOutcome::NotInUse;
                }
            }
            ASSERT_EQ(r.release(first, k), want) << "step " << step;
        }
        // Comparing after every step stops the test at the first divergence, before it can hide
        // behind later operations.
        ASSERT_EQ(r.in_use(), used);
        ASSERT_EQ(r.cursor(), cursor);
    }
}
