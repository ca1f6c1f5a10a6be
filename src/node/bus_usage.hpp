// Which audio buses a node reads and writes; decides which children of a
// parallel group may render at the same time.
#pragma once

namespace tarnweave::node {

using BusMask = unsigned __int128;  // bit b: audio bus b (the engine has at most 128)

struct BusUsage {
    BusMask reads = 0;
    BusMask writes = 0;
    // The node touches an audio bus whose index is only known while it runs.
    bool opaque = false;

    void merge(const BusUsage& o) noexcept {
        reads |= o.reads;
        writes |= o.writes;
        opaque = opaque || o.opaque;
    }
    static constexpr BusMask bit(unsigned bus) noexcept { return bus < 128 ? BusMask{1} << bus : 0; }
    friend bool operator==(const BusUsage&, const BusUsage&) = default;
};

}  // namespace tarnweave::node
