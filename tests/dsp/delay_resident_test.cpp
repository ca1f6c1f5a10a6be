// Delay lines with memory locked: a large ring's pages come in on a
// background thread, the line silent until they have; then it renders
// exactly what a line whose ring was filled at once renders.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "src/dsp/delay.hpp"
#include "src/platform/rt.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
using delay::Delay;
using tw_test::Sig;

constexpr float kRate = 32768.0f;
constexpr int kReadyBoundMs = 60000;

std::unique_ptr<UGen> make(std::string_view name, float max_delay) {
    UGenConfig config;
    config.max_delay = max_delay;
    return tw_test::build_pure(name, BuildCtx{5, kRate}, config);
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out(v.size());
    std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
    return out;
}

TEST(DelayResident, ALargeRingIsBroughtInLateAndRendersWhatAFilledOneDoes) {
    if (!tarnweave::rt::memory_locked()) (void)tarnweave::rt::lock_memory();
    if (!tarnweave::rt::memory_locked()) GTEST_SKIP() << "memory cannot be locked here";
    // Noise into a line of 3000 frames: a ring of 40 s (5 MiB) and one of
    // half a second (64 KiB, filled at once).
    const std::vector<float> x = tw_test::uniform_noise(8192, 7);
    const std::vector<Sig> inputs{Sig(x), Sig(3000.0f / kRate), Sig(0.5f)};
    for (std::string_view name : {"DelayN", "CombL", "AllpassC"}) {
        SCOPED_TRACE(std::string(name));
        auto large = make(name, 40.0f);
        auto small = make(name, 0.5f);
        ASSERT_NE(large, nullptr);
        ASSERT_NE(small, nullptr);
        auto* line = dynamic_cast<Delay*>(large.get());
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(dynamic_cast<Delay*>(small.get())->late_memory(), nullptr);
        const tarnweave::rt::LateResident* memory = line->late_memory();
        ASSERT_NE(memory, nullptr);
        if (!memory->ready()) {
            // Not yet in: silence, and nothing written (the line starts
            // from its first block once in).
            const std::vector<float> first = tw_test::render_blocks(*large, inputs, 64, 64, kRate, kRate);
            EXPECT_EQ(first, std::vector<float>(64, 0.0f));
        }
        ASSERT_TRUE(memory->wait_ready(kReadyBoundMs));
        const auto want = tw_test::render_blocks(*small, inputs, 8192, 64, kRate, kRate);
        large = make(name, 40.0f);  // from its first block, as the small one
        line = dynamic_cast<Delay*>(large.get());
        ASSERT_TRUE(line->late_memory()->wait_ready(kReadyBoundMs));
        EXPECT_EQ(bits(tw_test::render_blocks(*large, inputs, 8192, 64, kRate, kRate)), bits(want));
    }
}

}  // namespace
