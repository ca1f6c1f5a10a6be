// The ledger of held memory: kinds within their own bounds and the total,
// refusals that name what is full, bytes given back by whoever frees them,
// and buffers counted from the reservation taken before their samples.
#include "src/dsp/held_memory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "src/dsp/buffer.hpp"
#include "src/dsp/ring_budget.hpp"
#include "tests/support/temp_dir.hpp"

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

// The default total is half the least room the system leaves the process:
// each limit counts less what it already holds, the cgroup's limit and the
// physical memory count whole; with nothing known, a fixed 1 GiB.
TEST(HeldMemoryDefault, TotalIsHalfTheLeastRoomAnyReadingLeaves) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    struct Case {
        const char* what;
        MemoryReadings r;
        std::uint64_t bytes;
        TotalSource source;
    };
    // Fields: physical, address-space limit, mapped, data limit, data mapped, cgroup limit.
    const std::vector<Case> cases = {
        {"physical memory alone", {16 * kGiB, 0, kGiB, 0, kGiB / 2, 0}, 8 * kGiB, TotalSource::physical_memory},
        {"an address-space limit less what is mapped", {16 * kGiB, 4 * kGiB, kGiB, 0, 0, 0}, 3 * kGiB / 2,
         TotalSource::address_space_limit},
        {"an address-space limit above physical memory", {16 * kGiB, 64 * kGiB, kGiB, 0, 0, 0}, 8 * kGiB,
         TotalSource::physical_memory},
        {"a data limit less the data mapped", {16 * kGiB, 8 * kGiB, kGiB, 3 * kGiB, kGiB, 0}, kGiB,
         TotalSource::data_limit},
        {"a cgroup limit", {16 * kGiB, 8 * kGiB, kGiB, 0, 0, 2 * kGiB}, kGiB, TotalSource::cgroup_limit},
        {"the least of all four", {16 * kGiB, 5 * kGiB, 2 * kGiB, 6 * kGiB, 2 * kGiB, 4 * kGiB}, 3 * kGiB / 2,
         TotalSource::address_space_limit},
        {"a tie goes to the earlier source", {4 * kGiB, 5 * kGiB, kGiB, 0, 0, 4 * kGiB}, 2 * kGiB,
         TotalSource::physical_memory},
        {"limits without physical memory", {0, 0, 0, 2 * kGiB, 0, 0}, kGiB, TotalSource::data_limit},
        {"a limit already passed leaves nothing", {16 * kGiB, kGiB, 2 * kGiB, 0, 0, 0}, 1,
         TotalSource::address_space_limit},
        {"a limit of one byte", {0, 1, 0, 0, 0, 0}, 1, TotalSource::address_space_limit},
        {"the largest numbers do not wrap", {kMax, kMax, 0, kMax, 0, kMax}, kMax / 2, TotalSource::physical_memory},
        {"nothing known", {0, 0, 5 * kGiB, 0, kGiB, 0}, kGiB, TotalSource::nothing_known},
    };
    for (const Case& c : cases) {
        const DefaultTotal t = default_total_from(c.r);
        EXPECT_EQ(t.bytes, c.bytes) << c.what;
        EXPECT_EQ(t.source, c.source) << c.what << ": " << total_source_name(t.source);
    }
}

// The cgroup's limit is the least memory.max on its path up to the
// hierarchy's root: a parent's limit bounds its children.
TEST(HeldMemoryDefault, CgroupLimitIsTheLeastOnThePathUp) {
    tw_test::TempDir dir;
    const std::filesystem::path root = dir.path();
    tw_test::write_text(root / "memory.max", "1000\n");  // the root of a namespace may have one
    tw_test::write_text(root / "box" / "memory.max", "max\n");
    tw_test::write_text(root / "box" / "app" / "memory.max", "5000\n");
    tw_test::write_text(root / "box" / "app" / "run" / "memory.max", "max\n");
    tw_test::write_text(root / "open" / "memory.max", "max\n");
    tw_test::write_text(root / "open" / "tight" / "memory.max", "300\n");
    tw_test::write_text(root / "open" / "tight" / "loose" / "memory.max", "9000\n");
    tw_test::write_text(root / "zero" / "memory.max", "0\n");
    tw_test::write_text(root / "junk" / "memory.max", "lots\n");
    struct Case {
        std::string cgroup_file;
        bool with_root_limit;
        std::uint64_t limit;
    };
    const std::vector<Case> cases = {
        {"0::/box/app/run\n", false, 5000},        // the grandparent's
        {"0::/box/app/run\n", true, 1000},         // the namespace root's, lower still
        {"0::/open/tight/loose\n", true, 300},     // the parent's, below the child's own
        {"0::/box\n", false, 0},                   // "max" all the way up
        {"0::/\n", true, 1000},                    // the root itself
        {"0::/zero\n", false, 1},                  // 0 is a limit that nothing fits
        {"0::/junk\n", false, 0},                  // not a number: no limit read
        {"0::/nowhere/at/all\n", false, 0},        // no such cgroup
        {"0::/box/../open/tight\n", true, 0},      // not a path the kernel writes
        {"0::box/app\n", true, 0},                 // not absolute
        // v1 lines are passed over; the v2 line may come last.
        {"4:memory:/open/tight\n1:cpu:/\n0::/box/app\n", false, 5000},
        {"4:memory:/open/tight\n", true, 0},       // no v2 line at all
        {"", true, 0},
    };
    for (const Case& c : cases) {
        if (c.with_root_limit)
            tw_test::write_text(root / "memory.max", "1000\n");
        else
            std::filesystem::remove(root / "memory.max");
        EXPECT_EQ(cgroup_memory_limit(c.cgroup_file, root), c.limit) << c.cgroup_file;
    }
}

// What the process reads of itself is what the system says: the physical
// memory, its own limits, and a mapped size that the status file gives.
TEST(HeldMemoryDefault, ReadingsComeFromTheSystem) {
    const MemoryReadings r = read_memory();
    const std::uint64_t physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
    EXPECT_EQ(r.physical, physical);
    rlimit as{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
    EXPECT_EQ(r.address_space_limit, as.rlim_cur == RLIM_INFINITY ? 0 : as.rlim_cur);
    EXPECT_GT(r.mapped, 0u);
    EXPECT_GT(r.data_mapped, 0u);
    EXPECT_LE(r.data_mapped, r.mapped);
    // The ledger's total is the rule's, at most half the physical memory.
    EXPECT_LE(HeldMemory::default_total().bytes, physical / 2);
    HeldMemory::set_total_for_tests(12345);
    EXPECT_EQ(HeldMemory::total_bound(), 12345u);
    HeldMemory::set_total_for_tests(0);
    EXPECT_EQ(HeldMemory::total_bound(), HeldMemory::default_total().bytes);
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
