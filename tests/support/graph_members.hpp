// Synth definitions the graph tests build their graphs from, as sent with
// "/def_send" "synth".
#pragma once

namespace tw_test {

// freq (0), out (1): a sine written to bus `out`.
inline constexpr const char* kToneDef = R"({"name": "tone",
    "controls": [{"name": "freq", "default": 100}, {"name": "out", "default": 0}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}, {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 0}]}]})";

// in (0), out (1), gain (2): bus `in` copied to bus `out`.
inline constexpr const char* kFxDef = R"({"name": "fx",
    "controls": [{"name": "in", "default": 0}, {"name": "out", "default": 0}, {"name": "gain", "default": 1}],
    "ugens": [{"kind": "In", "inputs": [{"control": 0}]}, {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 0}]}]})";

}  // namespace tw_test
