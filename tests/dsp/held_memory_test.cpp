// The ledger of held memory: kinds within their own bounds and the total,
// refusals that name what is full, bytes given back by whoever frees them,
// and buffers counted from the reservation taken before their samples.
#include "src/dsp/held_memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "src/dsp/buffer.hpp"
#include "src/dsp/ring_budget.hpp"

namespace {

using namespace tarnweave::dsp;

// Each test starts from an empty ledger with a total of its own and leaves
// the default behind.
class HeldMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(HeldMemory::total_held(), 0u) << HeldMemory::standing();
        HeldMemory::set_total_for_tests(kTotal);
    }
    void TearDown() override {
        EXPECT_EQ(HeldMemory::total_held(), 0u) << HeldMemory::standing();
        HeldMemory::set_total_for_tests(0);
        HeldMemory::set_bound(Held::bundles, 0);
    }
    static constexpr std::uint64_t kTotal = 1 << 20;
};

TEST_F(HeldMemoryTest, DefaultTotalIsHalfThePhysicalMemory) {
    const std::uint64_t physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
    EXPECT_EQ(HeldMemory::default_total(), physical / 2);
    HeldMemory::set_total_for_tests(0);
    EXPECT_EQ(HeldMemory::total_bound(), physical / 2);
}

TEST_F(HeldMemoryTest, KindsShareTheTotalAndKeepTheirOwnBounds) {
    HeldMemory::set_bound(Held::bundles, 1000);
    struct Case {
        Held kind;
        std::uint64_t bytes;
        bool taken;
    };
    const std::vector<Case> cases = {
        {Held::bundles, 1000, true},             // the kind's whole bound
        {Held::bundles, 1, false},               // one past it
        {Held::buffers, kTotal - 1000, true},    // the rest of the total
        {Held::planar_copies, 1, false},         // the total is full for every kind
        {Held::synth_memory, 1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(HeldMemory::try_take(c.kind, c.bytes), c.taken) << held_name(c.kind);
    EXPECT_EQ(HeldMemory::held(Held::bundles), 1000u);
    EXPECT_EQ(HeldMemory::held(Held::buffers), kTotal - 1000);
    EXPECT_EQ(HeldMemory::held(Held::planar_copies), 0u) << "a refusal takes nothing";
    EXPECT_EQ(HeldMemory::total_held(), kTotal);

    EXPECT_EQ(HeldMemory::full_text(),
              "server memory for clients is full: buffers hold " + std::to_string(kTotal - 1000) +
                  ", planar copies of buffers 0, delay lines and Faust instances 0, timed bundles 1000, "
                  "unsent replies 0, frames being read 0 of the " + std::to_string(kTotal) + " bytes allowed");
    EXPECT_EQ(HeldMemory::refusal(Held::bundles, 5),
              "timed bundles hold 1000 of the 1000 bytes they may hold; 5 more do not fit");
    EXPECT_EQ(HeldMemory::refusal(Held::buffers, 5), HeldMemory::full_text());
    try {
        HeldMemory::take(Held::planar_copies, 1);
        ADD_FAILURE() << "taken past the total";
    } catch (const std::bad_alloc& e) {  // a HeldFull is an allocation failure with its text
        EXPECT_EQ(std::string(e.what()), HeldMemory::full_text());
    }

    // Counted kinds pass the total; what they hold leaves no room to others.
    HeldMemory::give_back(Held::buffers, kTotal - 1000);
    HeldMemory::add(Held::replies, kTotal);
    EXPECT_EQ(HeldMemory::total_held(), kTotal + 1000);
    EXPECT_FALSE(HeldMemory::try_take(Held::buffers, 1));
    HeldMemory::give_back(Held::replies, kTotal);
    HeldMemory::give_back(Held::bundles, 1000);
}

TEST_F(HeldMemoryTest, RingTotalIsTheSynthMemoryKind) {
    RingTotal::take(4096);
    EXPECT_EQ(HeldMemory::held(Held::synth_memory), 4096u);
    EXPECT_EQ(RingTotal::held(), 4096u);
    try {
        RingTotal::take(kTotal);
        ADD_FAILURE() << "rings taken past the total";
    } catch (const BuildRefused& e) {
        EXPECT_EQ(std::string(e.what()), HeldMemory::full_text());
    }
    EXPECT_EQ(RingTotal::held(), 4096u);
    RingTotal::give_back(4096);
}

TEST_F(HeldMemoryTest, HeldBytesGoBackOnTheThreadThatDropsThem) {
    auto share = std::make_shared<std::atomic<std::uint64_t>>(0);
    HeldBytes a = HeldBytes::try_take(Held::bundles, 300);
    ASSERT_TRUE(a.holds());
    a.share_with(share);
    EXPECT_EQ(share->load(), 300u);
    HeldBytes refused = HeldBytes::try_take(Held::bundles, kTotal);
    EXPECT_FALSE(refused.holds());
    std::thread([b = std::move(a)]() mutable { b.release(); }).join();
    EXPECT_EQ(share->load(), 0u);
    EXPECT_EQ(HeldMemory::held(Held::bundles), 0u);
}

TEST_F(HeldMemoryTest, BuffersAreCountedFromTheirReservationAndRefusedPastTheTotal) {
    {
        const BufferReservation room(1000);
        EXPECT_EQ(HeldMemory::held(Held::buffers), 4000u);
        const BufferRef b = Buffer::make(std::vector<float>(1000), 1, 1000, 48000.0);
        EXPECT_EQ(b->held.bytes(), 4000u);
        EXPECT_EQ(HeldMemory::held(Held::buffers), 4000u) << "made from the reservation, not taken twice";
        // A buffer larger than its reservation takes the rest anew.
        const BufferRef c = Buffer::make(std::vector<float>(2000), 2, 1000, 48000.0);
        EXPECT_EQ(HeldMemory::held(Held::buffers), 12000u);
    }
    EXPECT_EQ(HeldMemory::held(Held::buffers), 0u) << "buffers give their bytes back when dropped";
    // Past the total: refused before the samples are asked for.
    EXPECT_THROW(BufferReservation(kTotal / sizeof(float) + 1), HeldFull);
    EXPECT_THROW((void)Buffer::make(std::vector<float>(kTotal / sizeof(float) + 1), 1,
                                    kTotal / sizeof(float) + 1, 48000.0),
                 HeldFull);
    EXPECT_EQ(HeldMemory::held(Held::buffers), 0u);
}

}  // namespace
