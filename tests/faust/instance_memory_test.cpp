// A large Faust instance, with memory locked: its memory is a late-resident
// block that libfaust allocates and frees through the routing, the synth is
// silent until the block is in, and then computes what a synth whose memory
// libfaust filled at once computes.
#include "src/faust/instance_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/faust/compiler.hpp"
#include "src/faust/faust_synth.hpp"
#include "src/platform/rt.hpp"
#include "tests/support/faust_block.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::faust;

constexpr int kReadyBoundMs = 60000;

// An oscillator and a copy of it 17 frames late, through a line of 400000
// frames: an instance of about 1.6 MB.
constexpr const char* kLong =
    R"(import("stdfaust.lib"); process = os.osc(441) <: _, @(int(hslider("d",17,1,400000,1)));)";

// Probed as the server probes it, its instance counted at `bytes`.
FaustDefRef probed(std::size_t bytes) {
    Result<FaustFactory> made = compiler::compile_source("long", kLong);
    if (!made) throw std::runtime_error(made.error());
    Result<FaustDef> def = FaustDef::probe(std::move(*made));
    if (!def) throw std::runtime_error(def.error());
    def->instance_bytes = bytes;
    return std::make_shared<const FaustDef>(std::move(*def));
}

TEST(InstanceMemory, ALargeInstanceIsALateBlockAndComputesWhatOneFilledAtOnceDoes) {
    if (!rt::memory_locked()) (void)rt::lock_memory();
    if (!rt::memory_locked()) GTEST_SKIP() << "memory cannot be locked here";
    // Counted below the size that is brought in late, the same program's
    // instance is libfaust's own allocation.
    const FaustDefRef filled = probed(4096);
    ASSERT_TRUE(route_instance_allocations());
    const FaustDefRef late = probed(1600000);
    const std::size_t before = instance_blocks_held();

    auto a = tw_test::faust_synth(filled);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ((*a)->late_memory(), nullptr);
    {
        auto b = tw_test::faust_synth(late);
        ASSERT_TRUE(b.ok()) << b.error();
        const rt::LateResident* memory = (*b)->late_memory();
        ASSERT_NE(memory, nullptr);
        EXPECT_GE(memory->bytes(), 1600000u);
        EXPECT_EQ(instance_blocks_held(), before + 1);
        // Silent while the block is not in: nothing computed, nothing
        // written.
        if (!memory->ready()) {
            const std::vector<std::uint32_t> silent = tw_test::output_bits(**b, 2, 1);
            EXPECT_EQ(silent, std::vector<std::uint32_t>(silent.size(), 0u));
        }
        ASSERT_TRUE(memory->wait_ready(kReadyBoundMs));
        const std::vector<std::uint32_t> want = tw_test::output_bits(**a, 2, 40);
        EXPECT_EQ(tw_test::output_bits(**b, 2, 40), want);
        EXPECT_NE(want, std::vector<std::uint32_t>(want.size(), 0u));
    }
    // Its free came back through the routing: the block is given up.
    EXPECT_EQ(instance_blocks_held(), before);
}

}  // namespace
