// The server's view of the tree against the engine's own tree: the input
// seeds a random client of timed bundles, "/sched_at", "/sched_atTransport",
// "/sched_clear", frees, moves and ids used again at once (the client of the
// view-sync tests), and every time no accepted bundle waits in the engine
// the two trees must be equal.
//
// Input: any bytes; they are folded into the seed, and a first byte gives
// the number of steps (50 to 305).
#include <cstdio>

#include "fuzz/harness.hpp"
#include "tests/support/view_sync_rig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t seed = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ull;
    const int steps = 50 + (size > 0 ? data[0] : 0);
    tarnweave::oscserver::testing::ViewSyncRig rig(seed);
    if (const auto diff = rig.run(steps)) {
        std::fprintf(stderr, "%s\n", diff->c_str());
        tarnweave::fuzz::require(false, "the view equals the engine's tree");
    }
    return 0;
}
