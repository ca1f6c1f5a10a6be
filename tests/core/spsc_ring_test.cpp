/*
 * Exercises the ring on one thread and through the two halves that make_ring returns, with the
 * pushing half moved into a thread of its own. Tracked elements count live instances, so the
 * lifetime tests can tell when an element is destroyed; that counter is shared, so tests that read
 * it reset it first. The threaded tests send 0, 1, 2 and so on, so a lost, repeated or reordered
 * value no longer matches the running expect.
 */
#include "core/spsc_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using tarnweave::make_ring;
using tarnweave::SpscRing;

namespace {

// Counts live instances so the tests can see that every element is destroyed exactly once.
struct Tracked {
    static inline std::atomic<int> live{0};
    std::unique_ptr<int> value;
    explicit Tracked(int v) : value(std::make_unique<int>(v)) { ++live; }
    // The moved-from object still exists and will run its own destructor, so a move raises the
    // count as well.
    Tracked(Tracked&& o) noexcept : value(std::move(o.value)) { ++live; }
    ~Tracked() { --live; }
};

}  // namespace

TEST(SpscRing, KeepsExactCapacityAndHandsBackTheRefusedElement) {
    // Capacities 3 and 1025 are not powers of two, so a ring that rounded up would wrongly accept
    // the extra push.
    for (std::size_t cap : {1u, 3u, 1024u, 1025u}) {
        SpscRing<Tracked> ring(cap);
        for (std::size_t i = 0; i < cap; ++i) {
            Tracked t(static_cast<int>(i));
            ASSERT_TRUE(ring.try_push(t));
        }
        Tracked extra(-7);
        EXPECT_FALSE(ring.try_push(extra)) << cap;
        ASSERT_TRUE(extra.value) << "a refused element stays with the caller";
        EXPECT_EQ(*extra.value, -7);
        auto first = ring.try_pop();
        ASSERT_TRUE(first);
        EXPECT_EQ(*first->value, 0);
        // The pop freed one slot, and the refused element kept its contents, so the same object
        // can be pushed again.
        EXPECT_TRUE(ring.try_push(extra));
    }
}

TEST(SpscRing, DestroysWhatIsLeftWithTheRing) {
    Tracked::live = 0;
    {
        auto [tx, rx] = make_ring<Tracked>(8);
        for (int i = 0; i < 5; ++i) {
            Tracked t(i);
            ASSERT_TRUE(tx.try_push(t));
        }
        auto one = rx.try_pop();
        // Four elements remain queued and the fifth lives in one; the loop's own objects are
        // already gone.
        EXPECT_EQ(Tracked::live.load(), 5);
    }
    EXPECT_EQ(Tracked::live.load(), 0);
}

// A thread that pushes 0 .. count - 1 in order, waiting while the ring is full.
template <class Tx>
std::thread push_counting(Tx tx, std::uint64_t count) {
    return std::thread([tx = std::move(tx), count]() mutable {
        for (std::uint64_t i = 0; i < count; ++i) {
            // Pushes a copy, so the loop counter stays untouched while a refused value is retried.
            std::uint64_t v = i;
            while (!tx.try_push(v)) std::this_thread::yield();
        }
    });
}

TEST(SpscRing, TwoThreadsSeeEveryValueInOrder) {
    auto [tx, rx] = make_ring<std::uint64_t>(64);
    constexpr std::uint64_t kCount = 200000;
    std::thread producer = push_counting(std::move(tx), kCount);
    std::uint64_t expect = 0;
    while (expect < kCount) {
        if (auto v = rx.try_pop()) {
            ASSERT_EQ(*v, expect);
            ++expect;
        }
    }
    producer.join();
    // The producer has finished, so an empty ring shows that exactly kCount values were sent.
    EXPECT_FALSE(rx.try_pop());
}

TEST(SpscRing, DrainHandsOverInOrderDestroysEachAndGivesTheRoomBack) {
    Tracked::live = 0;
    SpscRing<Tracked> ring(4);
    for (int round = 0; round < 3; ++round) {  // wraps the slots
        for (int i = 0; i < 4; ++i) {
            Tracked t(round * 10 + i);
            ASSERT_TRUE(ring.try_push(t));
        }
        std::vector<int> seen;
        const std::size_t n = ring.drain([&](Tracked& t) {
            seen.push_back(*t.value);
            // The handler may take the element's contents.
            std::unique_ptr<int> taken = std::move(t.value);
        });
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(seen, (std::vector<int>{round * 10, round * 10 + 1, round * 10 + 2, round * 10 + 3}));
        // The handler took only the contents, so zero here shows that drain destroys the emptied
        // objects too.
        EXPECT_EQ(Tracked::live.load(), 0) << "every drained element is destroyed";
        EXPECT_EQ(ring.size(), 0u);
    }
    EXPECT_EQ(ring.drain([](Tracked&) { ADD_FAILURE() << "nothing queued"; }), 0u);
    // A drain and a pop share the read position.
    for (int i = 0; i < 3; ++i) {
        Tracked t(i);
        ASSERT_TRUE(ring.try_push(t));
    }
    auto first = ring.try_pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->value, 0);
    std::vector<int> rest;
    ring.drain([&](Tracked& t) { rest.push_back(*t.value); });
    EXPECT_EQ(rest, (std::vector<int>{1, 2}));
}

TEST(SpscRing, DrainAgainstARunningProducerSeesEveryValueInOrder) {
    auto [tx, rx] = make_ring<std::uint64_t>(64);
    constexpr std::uint64_t kCount = 200000;
    std::thread producer = push_counting(std::move(tx), kCount);
    std::uint64_t expect = 0;
    // An ASSERT in the handler would leave only the handler, so the order is kept in a flag and
    // checked after the join.
    bool in_order = true;
    while (expect < kCount) {
        rx.drain([&](std::uint64_t v) {
            in_order = in_order && v == expect;
            ++expect;
        });
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(expect, kCount);
    EXPECT_FALSE(rx.try_pop());
}
