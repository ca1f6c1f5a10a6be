/*
 * Splits a definition into its shared and its per-voice half, members by position and default
 * values by port.
 */
#include "src/osc/graph/graph.hpp"

namespace tarnweave::graph {

std::vector<std::size_t> member_positions(const graphdef::GraphDefSpec& def, bool voice) {
    std::vector<std::size_t> out;
    for (std::size_t p = 0; p < def.members.size(); ++p)
        if (def.members[p].voice == voice) out.push_back(p);
    return out;
}

std::vector<std::pair<std::string, float>> default_values(const graphdef::GraphDefSpec& def, bool voice) {
    std::vector<std::pair<std::string, float>> out;
    // A port without targets goes with the shared ones, since is_voice_port is false for it.
    for (const auto& [port, value] : def.defaults)
        if (def.is_voice_port(port) == voice) out.emplace_back(port, value);
    return out;
}

}  // namespace tarnweave::graph
