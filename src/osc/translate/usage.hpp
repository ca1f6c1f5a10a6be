// Which audio buses a synth reads and writes, worked out on the control side,
// and the stable dependency order of a group's children.
//
// The engine needs a node's bus usage to cut parallel groups into stages, and
// automatically sorted groups need it to put every writer of a bus before its
// readers. Both are derived here from the definition and the current control
// values, without asking the audio thread.
//
// Bus numbering: bus index b sets bit min(b, 127); buses 127 and above share
// bit 127. A bus index comes from a float the way the bus UGens read it: NaN
// or anything not above 0 is bus 0, otherwise the value truncated toward zero
// (saturating). The bus-access UGens additionally clamp to the last audio bus
// at run time, so their bits are clamped to min(b, audio buses - 1, 127) here
// too: the masks name the buses the synth really touches.
//
// Everything here runs on the translator's thread and may allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "src/faust/faust_def.hpp"
#include "src/node/bus_usage.hpp"
#include "src/synthdef/synthdef.hpp"

namespace tarnweave::translate {

using node::BusMask;
using node::BusUsage;

// Highest bit of the usage masks; buses at or above it share it.
inline constexpr std::uint64_t kLastUsageBit = 127;

// The usage of one synth and the control indices whose values were used as bus
// indices (in the order found, repeats kept).
struct UsageAnalysis {
    BusUsage usage;
    std::vector<std::uint32_t> bus_controls;
};

// A float read as a bus index: NaN or not above 0 gives 0, otherwise truncated
// toward zero; values at or beyond 2^64 saturate.
[[nodiscard]] std::uint64_t bus_index(float value) noexcept;

// The mask bit of a bus index: bit min(bus, 127).
[[nodiscard]] BusMask bus_bit(std::uint64_t bus) noexcept;

// Usage of a synth of this definition with these control values (a missing
// value counts as 0). `audio_buses` is the engine's audio-bus count: a bus
// UGen's index is clamped to min(index, audio_buses - 1, 127) as it is when it
// runs; with no audio buses at all a bus UGen touches nothing.
[[nodiscard]] UsageAnalysis ugen_usage(const synthdef::SynthDef& def, std::span<const float> controls,
                                       std::size_t audio_buses);

// Usage of a Faust synth: its outputs are written from the "out" control's
// bus on, its inputs read from the "in" control's bus on, each run kept inside
// the 128 usage bits. The bus-selecting controls are always [n, n + 1].
[[nodiscard]] UsageAnalysis faust_usage(const faust::FaustDef& def, std::span<const float> controls);

// One child of a group for the sort: its id and its usage (a child group's
// usage is the union over its subtree).
using SortItem = std::pair<std::int32_t, BusUsage>;

// The items' ids in an order where every writer of a bus runs before its
// readers, disturbing the given order as little as possible: among children
// free to run the earliest goes first, an opaque child keeps its place
// relative to every other child, and a cycle is broken by taking the earliest
// remaining child. O(n^2) time and an n x n byte matrix per call.
[[nodiscard]] std::vector<std::int32_t> stable_topo_sort(std::span<const SortItem> items);

}  // namespace tarnweave::translate
