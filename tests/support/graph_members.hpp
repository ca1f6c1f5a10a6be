// Synth definitions the graph tests build their graphs from, as sent with
// "/def_send" "synth", and a graph built from them.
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

// A graph for MIDI bindings: a shared effect reading the private bus "mix"
// and one per-voice tone writing it; the port "freq" reaches the voice's tone.
inline constexpr const char* kKeysGraphDef = R"({"name": "keys", "buses": [{"name": "mix"}],
    "members": [{"def": "fx", "controls": {"in": "mix", "out": "OUT"}},
                {"def": "tone", "controls": {"out": "mix"}, "voice": true}],
    "surface": {"freq": [{"member": 1, "control": "freq"}]}})";

}  // namespace tw_test
