// Graph instances and voices as the translator records them.
//
// An instance is a group holding one synth per shared member of its graph
// definition, the private bus runs reserved for it, and its control surface
// resolved to concrete (synth, control index) targets once, when it is made,
// so that a port value costs one lookup and one control change per target. A
// voice is a group inside an instance holding one synth per per-voice member;
// it uses its instance's buses and has its own resolved ports.
//
// The engine sees none of this: it only receives ordinary group, synth,
// control and map commands. These records live on the translator's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/osc/graphdef/graphdef.hpp"

namespace tarnweave::graph {

// One control a port value reaches.
struct ResolvedTarget {
    std::int32_t node = 0;
    std::uint32_t index = 0;
    float mul = 1.0f;
    float add = 0.0f;

    // The control value for port value `v`: a float multiplication, then a
    // float addition (the build never fuses them).
    [[nodiscard]] float scaled(float v) const noexcept {
        const float product = v * mul;
        return product + add;
    }
    friend bool operator==(const ResolvedTarget&, const ResolvedTarget&) = default;
};

using ResolvedPorts = std::map<std::string, std::vector<ResolvedTarget>, std::less<>>;

// A run of consecutive private bus numbers taken from one registry.
struct BusRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    friend bool operator==(const BusRun&, const BusRun&) = default;
};

// Member position -> node id.
using MemberMap = std::map<std::uint64_t, std::int32_t>;
// Bus name -> first bus number of its run (a later bus of the same name wins).
using BusMap = std::map<std::string, std::uint64_t, std::less<>>;

// Stored under the id of the instance's group.
struct GraphInstance {
    graphdef::GraphDefRef definition;  // later voices are made from it too
    MemberMap member_nodes;
    BusMap bus_numbers;
    std::vector<BusRun> audio_ranges;    // in "buses" order
    std::vector<BusRun> control_ranges;  // in "buses" order
    ResolvedPorts resolved_ports;        // the ports of shared members
    std::set<std::int32_t> voice_groups;
};

// Stored under the id of the voice's group.
struct GraphVoice {
    ResolvedPorts resolved_ports;  // the ports of per-voice members
    std::int32_t instance = 0;
};

// Positions of the per-voice members (voice true) or of the shared ones,
// ascending.
std::vector<std::size_t> member_positions(const graphdef::GraphDefSpec& def, bool voice);

// The definition's default port values for voice ports (voice true) or for
// the other ports, in the definition's port order.
std::vector<std::pair<std::string, float>> default_values(const graphdef::GraphDefSpec& def, bool voice);

}  // namespace tarnweave::graph
