// Inspection replies built from the translator's own state.
//
// "/node_query", "/group_queryTree", "/group_dumpGraph", "/buffer_query" and
// "/def_query" are answered on the server thread from the tree mirror, the
// definition tables, the node-definition table and the buffer table, never by
// asking the audio thread. They therefore show every command translated so
// far, including those the engine has not applied yet.
//
// The builders themselves are members of `CmdTranslator` (declared in
// translator.hpp, defined in queries.cpp): `node_info`, `synth_payload`,
// `query_tree`, `query_children`, `dump_graph`, `buffer_list`, `def_info`,
// `one_def_info`. A payload is a list of int32, float and string arguments
// that the server sends as one reply. This header adds the text helpers the
// replies share.
#pragma once

#include <string>
#include <string_view>

#include "src/node/bus_usage.hpp"
#include "src/osc/translate/translator.hpp"
#include "src/synthdef/synthdef.hpp"

namespace tarnweave::translate::queries {

// A usage mask as text: "-" when empty, else the set bits ascending, in
// decimal, joined by "," ("0,1,17"). Bit 127 stands for bus 127 and above.
[[nodiscard]] std::string bus_list(node::BusMask mask);

// The rate word of a control type: plain "kr", trigger "tr", scalar "ir".
[[nodiscard]] std::string_view rate_text(synthdef::ControlType type) noexcept;

}  // namespace tarnweave::translate::queries
