// The command handlers behind the OSC transports: every message of one
// decoded packet goes to a fresh translator as the server hands it over
// (definitions sent with "/def_send" "synth" or "graph", removed with
// "/def_free", everything else through `translate`), the MIDI messages that
// arguments carry go through the MIDI half, and the tree and definitions are
// queried at the end. A failing message leaves its commands undelivered, as
// the server drops them.
#include "core/osc.hpp"
#include "fuzz/harness.hpp"
#include "src/midi/message.hpp"
#include "src/osc/translate/translator.hpp"

using namespace tarnweave;

namespace {

constexpr const char* kTone = R"({"name": "tone",
    "controls": [{"name": "freq", "default": 100}, {"name": "out", "default": 0}, {"name": "gate", "default": 1}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}, {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 0}]}]})";
constexpr const char* kPad = R"({"name": "pad",
    "buses": [{"name": "mix", "channels": 2}, {"name": "lfo", "rate": "control"}],
    "members": [{"def": "tone", "controls": {"out": "mix", "freq": 200}},
                {"def": "tone", "controls": {"out": "OUT"}, "maps": {"freq": "lfo"}},
                {"def": "tone", "controls": {"out": "mix"}, "voice": true}],
    "surface": {"cutoff": [{"member": 0, "control": "freq", "mul": 2, "add": 1}],
                "note": [{"member": 2, "control": "freq"}]},
    "defaults": {"cutoff": 3, "note": 440}})";

osc::Value text_arg(const char* s) {
    return osc::Value(std::string(s));
}

void handle(translate::CmdTranslator& t, const osc::Message& m) {
    const std::span<const osc::Value> args(m.args);
    engine::CmdList out;
    if (m.address == "/def_send" && !args.empty()) {
        const auto* kind = std::get_if<std::string>(&args[0]);
        if (kind != nullptr && *kind == "synth") (void)t.d_recv(args.subspan(1));
        if (kind != nullptr && *kind == "graph") (void)t.d_graph(args.subspan(1));
    } else if (m.address == "/def_free") {
        (void)t.d_free(args);
    } else {
        (void)t.translate(m, out);
    }
    for (const osc::Value& v : args) {
        const auto* midi = std::get_if<osc::MidiMsg>(&v);
        if (midi == nullptr) continue;
        if (auto decoded = midi::decode(std::span<const std::uint8_t>(midi->bytes, 4))) {
            engine::CmdList midi_out;
            if (t.translate_midi(*decoded, midi_out).ok())
                t.midi_commit();
            else
                t.midi_rollback();
        }
    }
}

void walk(translate::CmdTranslator& t, const osc::Packet& p) {
    if (const auto* m = std::get_if<osc::Message>(&p)) {
        handle(t, *m);
        return;
    }
    for (const osc::Packet& e : std::get<osc::Bundle>(p).elements) walk(t, e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = osc::decode_packet(fuzz::bytes(data, size));
    if (!packet) return 0;
    auto t = translate::CmdTranslator::with_limits(64, 256, {64, 32, 16, 32}, 48000.0f);
    fuzz::require(t.d_recv(std::vector<osc::Value>{text_arg(kTone)}).ok(), "the tone definition installs");
    fuzz::require(t.d_graph(std::vector<osc::Value>{text_arg(kPad)}).ok(), "the pad definition installs");
    walk(t, *packet);
    (void)t.query_tree(0, 1);
    (void)t.dump_graph(0);
    (void)t.def_info({});
    (void)t.buffer_list();
    return 0;
}
