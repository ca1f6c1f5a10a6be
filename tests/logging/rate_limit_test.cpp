#include "src/logging/rate_limit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarnweave::logging {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

// One step of a run: at `at` ms, `n` occurrences noted (0: only asked
// whether held-back ones are due), and what the limiter answers.
struct Step {
    int at;
    std::uint64_t n;
    std::optional<std::uint64_t> line;
};

TEST(RateLimit, OneLineASecondCarryingWhatWasHeldBack) {
    const std::vector<Step> steps{
        {0, 1, 1},              // the first occurrence is written at once
        {10, 1, std::nullopt},  // held back within the second...
        {500, 3, std::nullopt},
        {900, 0, std::nullopt},  // ...and not due before it ends
        {1000, 0, 4},            // due: the four held back
        {1000, 0, std::nullopt},
        {1500, 2, std::nullopt},
        {2100, 1, 3},  // a new occurrence after the second carries the held ones
        {2200, 0, std::nullopt},
        {9000, 0, std::nullopt},  // nothing held: nothing due, however late
        {9000, 5, 5},             // counted occurrences (drops) come as one note
    };
    RateLimit limit;
    const Clock::time_point t0{};
    for (const Step& s : steps) {
        const auto now = t0 + std::chrono::milliseconds(s.at);
        const auto got = s.n > 0 ? limit.note(now, s.n) : limit.due(now);
        EXPECT_EQ(got, s.line) << "at " << s.at << " ms";
    }
    EXPECT_EQ(limit.held(), 0u);
}

TEST(RateLimit, IntervalIsTheOwners) {
    RateLimit limit(100ms);
    const Clock::time_point t0{};
    EXPECT_EQ(limit.note(t0), 1u);
    EXPECT_EQ(limit.note(t0 + 50ms), std::nullopt);
    EXPECT_EQ(limit.held(), 1u);
    EXPECT_EQ(limit.note(t0 + 100ms), 2u);
}

}  // namespace
}  // namespace tarnweave::logging
