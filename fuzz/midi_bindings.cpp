// "midi.json": the list read as the store reads it at start, each binding
// read as the MIDI control restores it. The list written back must read back
// unchanged, and a binding written as the server persists it must read back
// to the same binding.
#include "fuzz/harness.hpp"
#include "src/midi/bindings.hpp"
#include "src/store/defstore.hpp"

using namespace tarnweave;

namespace {

// The stored fields; "cc" and "programs" are written in the maps' own
// (unspecified) order, so they are compared as maps.
bool same(const midi::MidiBinding& a, const midi::MidiBinding& b) {
    return a.instrument == b.instrument && a.target == b.target && a.action == b.action && a.gate == b.gate &&
           a.freq_control == b.freq_control && a.amp_control == b.amp_control &&
           a.gate_control == b.gate_control && a.bend_control == b.bend_control &&
           a.pressure_control == b.pressure_control && a.poly_control == b.poly_control && a.cc == b.cc &&
           a.programs == b.programs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto list = server::defstore::read_bindings(fuzz::text(data, size));
    if (!list) return 0;
    auto back = server::defstore::read_bindings(server::defstore::write_bindings(*list));
    fuzz::require(back.ok() && *back == *list, "a written binding list reads back unchanged");
    for (const server::PersistedBinding& b : *list) {
        auto binding = midi::MidiBinding::from_json(b.binding);
        if (!binding) continue;
        auto again = midi::MidiBinding::from_json(binding->to_json());
        fuzz::require(again.ok() && same(*again, *binding), "a stored binding reads back the same");
    }
    return 0;
}
