#include "core/rng.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace rng = tarnweave::rng;

TEST(NoiseRng, OneStepUsesTheShiftTriple13_17_5) {
    // From state 1: 1 ^ 1<<13 = 0x2001; >>17 adds nothing; ^ 0x2001<<5 = 0x42021.
    rng::NoiseRng g(1);
    EXPECT_EQ(g.next_u64(), 0x42021u);
    EXPECT_EQ(g.state(), 0x42021u);
}

TEST(NoiseRng, DrawsReadTheNewStateAfterOneStep) {
    {
        rng::NoiseRng g(1);
        EXPECT_EQ(g.next_unit(), 132.0 * 0x1p-53);  // 0x42021 >> 11 = 132
    }
    {
        rng::NoiseRng g(1);
        EXPECT_EQ(g.next_signed(), 270369.0f * 0x1p-31f);  // low 32 bits 0x42021
    }
    {
        rng::NoiseRng g(1);
        EXPECT_TRUE(g.next_bit());  // 0x42021 is odd
    }
    // Every draw is exactly one step: four generators drawing differently stay
    // in lock step.
    rng::NoiseRng a(99), b(99), c(99), d(99);
    for (int i = 0; i < 10; ++i) {
        a.next_u64();
        b.next_unit();
        c.next_signed();
        d.next_bit();
    }
    EXPECT_EQ(a.state(), b.state());
    EXPECT_EQ(a.state(), c.state());
    EXPECT_EQ(a.state(), d.state());
}

TEST(NoiseRng, ZeroStateIsReplacedAndNeverReached) {
    rng::NoiseRng g(0);
    EXPECT_EQ(g.state(), 1u);
    for (int i = 0; i < 100000; ++i) ASSERT_NE(g.next_u64(), 0u);
}

TEST(NoiseRng, SignedAndUnitDrawsStayInRange) {
    rng::NoiseRng g(0x1234567);
    double unit_sum = 0.0;
    double signed_sum = 0.0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double u = g.next_unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        unit_sum += u;
        const float s = g.next_signed();
        ASSERT_GE(s, -1.0f);
        ASSERT_LE(s, 1.0f);
        signed_sum += s;
    }
    EXPECT_NEAR(unit_sum / n, 0.5, 0.005);
    EXPECT_NEAR(signed_sum / n, 0.0, 0.01);
}

TEST(SplitMix, FinaliserMatchesTheReferenceSequence) {
    // The SplitMix64 outputs of seed 0.
    EXPECT_EQ(rng::splitmix_finalise(1 * rng::kGoldenGamma), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng::splitmix_finalise(2 * rng::kGoldenGamma), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rng::splitmix_finalise(3 * rng::kGoldenGamma), 0x06C45D188009454Full);
}

// The only test in this program that touches the process-wide counter, so it
// sees the counter's starting value whatever the test order.
TEST(ProcessSeed, StartsAtTheFixedValueAndAdvancesByTheGoldenGamma) {
    EXPECT_EQ(rng::SEED.load(), 0x2545F4914F6CDD1Dull);
    std::uint64_t v = rng::kSeedCounterStart;
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t s = rng::draw_process_seed();
        v += rng::kGoldenGamma;
        EXPECT_EQ(s, rng::splitmix_finalise(v) | 1u);
        EXPECT_EQ(rng::SEED.load(), v);
    }
}

TEST(SipHash, TwoFourMatchesTheReferenceVectors) {
    // Key 00 01 .. 0f, messages 00 01 .. (n-1), from the SipHash paper's
    // reference implementation; checks the round function and padding that
    // the 1-3 variant shares.
    const std::uint64_t k0 = 0x0706050403020100ull;
    const std::uint64_t k1 = 0x0F0E0D0C0B0A0908ull;
    std::array<std::uint8_t, 16> msg{};
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(rng::siphash(k0, k1, std::span(msg.data(), 0), 2, 4), 0x726FDB47DD0E0E31ull);
    EXPECT_EQ(rng::siphash(k0, k1, std::span(msg.data(), 1), 2, 4), 0x74F839C593DC67FDull);
    EXPECT_EQ(rng::siphash(k0, k1, std::span(msg.data(), 8), 2, 4), 0x93F5F5799A932462ull);
}

TEST(EntropySeed, CallsOnOneThreadAlwaysDiffer) {
    // Thousands of calls land inside the same clock tick; the per-call key
    // still makes them differ.
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 10000; ++i) seen.insert(rng::entropy_seed());
    EXPECT_EQ(seen.size(), 10000u);
}

TEST(EntropySeed, ThreadsGetDifferentSeeds) {
    std::vector<std::uint64_t> seeds(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seeds.size(); ++i)
        threads.emplace_back([&, i] { seeds[i] = rng::entropy_seed(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::uint64_t>(seeds.begin(), seeds.end()).size(), seeds.size());
}

}  // namespace
