// The MIDI binding commands and the translation of channel-voice messages.
//
// Every voice is started, changed and released by building an ordinary OSC
// message and handing it to `translate`, so MIDI voices are ordinary nodes
// with all the bookkeeping of nodes that clients create. While one message is
// translated, what it did to the tables is logged, so that the server can
// undo it when the engine's ring cannot take the message's commands.
#include <cmath>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "src/osc/translate/midi/midi.hpp"
#include "src/osc/translate/translator.hpp"

namespace tarnweave::translate {

namespace midi {

// The check comes before the cast, which would otherwise wrap: 256 would become channel 0 and -1
// channel 255.
Result<std::uint8_t> midi_channel(std::int32_t value) {
    if (value < 0 || value > 255) return error("MIDI channel out of range (0-255)");
    return static_cast<std::uint8_t>(value);
}

osc::Message midi_message(std::string address, std::vector<osc::Value> args) {
    osc::Message m;
    m.address = std::move(address);
    m.args = std::move(args);
    return m;
}

}  // namespace midi

namespace {

using ::tarnweave::midi::ChannelVoiceMessage;
using ::tarnweave::midi::MessageKind;
using ::tarnweave::midi::MidiBinding;
using ::tarnweave::midi::MidiBindings;
using ::tarnweave::midi::MidiField;

constexpr const char* kOutOfIds = "out of MIDI voice ids: ids recycle when their nodes end";

osc::Value S(std::string s) {
    return osc::Value(std::move(s));
}

// An unsigned 8-bit decimal: an optional "+", then digits only, 0 to 255.
std::optional<std::uint8_t> selector_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps n at 2559 or less, so a long run of digits cannot
        // overflow: "256" stops here on its last digit, while "007" passes as 7.
        if (n > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(n);
}

// The name a selector of "/midi_map" sets: the field and, for a
// controller or program, its number; nothing for an unknown selector.
Result<std::pair<MidiField, std::uint8_t>> selector_field(std::string_view sel) {
    using P = std::pair<MidiField, std::uint8_t>;
    if (sel == "note") return P{MidiField::freq, 0};
    if (sel == "vel" || sel == "velocity") return P{MidiField::amp, 0};
    if (sel == "gate") return P{MidiField::gate, 0};
    if (sel == "bend") return P{MidiField::bend, 0};
    if (sel == "pressure") return P{MidiField::pressure, 0};
    if (sel == "poly") return P{MidiField::poly, 0};
    // Whatever starts with "cc" is settled here: "cc7" gives number 7, while "cc", "ccx" and
    // "cc256" report a bad cc selector rather than an unknown one.
    if (sel.starts_with("cc")) {
        const auto n = selector_number(sel.substr(2));
        if (!n) return error("bad cc selector");
        return P{MidiField::cc, *n};
    }
    if (sel.starts_with("prog")) {
        const auto n = selector_number(sel.substr(4));
        if (!n) return error("bad prog selector");
        return P{MidiField::program, *n};
    }
    return error("unknown MIDI selector " + fmt::quoted(sel));
}

// value x 2^-32 in single precision.
float unit_value(std::uint32_t v) {
    // The largest input, 4294967295, rounds up to 2^32 in single precision, so both 0.0 and 1.0
    // can be reached; 0x80000000 gives 0.5.
    return static_cast<float>(v) * 0x1p-32f;
}

}  // namespace

// The new graph instance is made before the old binding is touched, so a bad argument or a failed
// instance returns early and leaves the channel bound as it was.
Status CmdTranslator::midi_bind(Args args, engine::CmdList& out) {
    const std::int32_t* ch = args.size() >= 2 ? detail::int_arg(args[0]) : nullptr;
    const std::string* instrument = args.size() >= 2 ? std::get_if<std::string>(&args[1]) : nullptr;
    if (!ch || !instrument) return error("expected: channel, instrument [, target, addAction, gate]");
    auto channel = midi::midi_channel(*ch);
    if (!channel) return std::move(channel).take_error();
    // An optional argument that is missing or that int_arg does not accept reads as absent, and
    // value_or then makes it 0 instead of raising an error.
    auto int_at = [&](std::size_t i) -> std::optional<std::int32_t> {
        if (i >= args.size()) return std::nullopt;
        if (const std::int32_t* v = detail::int_arg(args[i])) return *v;
        return std::nullopt;
    };
    const std::int32_t target = int_at(2).value_or(0);
    const std::int32_t action = int_at(3).value_or(0);
    if (action < 0 || action > 4) return error("add action must be 0-4");
    const bool gate = int_at(4).value_or(0) != 0;

    MidiBinding binding = MidiBinding::make(*instrument, target, action, gate);
    auto instance = bind_graph_instance(binding.instrument, target, action, out);
    if (!instance) return std::move(instance).take_error();
    binding.graph_instance = *instance;
    install_binding(*channel, std::move(binding), out);
    return ok_status();
}

void CmdTranslator::install_binding(std::uint8_t channel, MidiBinding binding, engine::CmdList& out) {
    auto it = midi_.bindings.find(channel);
    // The replaced binding's graph instance would otherwise keep running
    // with its id taken for good: it goes as "/midi_unbind" frees it. Its
    // voices are inside the instance; synth voices play on until their
    // notes end under the new binding.
    if (it != midi_.bindings.end()) {
        if (const auto old = it->second.graph_instance) {
            (void)drain_voices(channel);
            free_midi_instance(*old, out);
        }
    }
    // This comes last because the old instance id is read from the very entry that is replaced
    // here.
    replace_entry(midi_.bindings, channel, std::move(binding));
}

// Does nothing on an unbound channel. While logging, the name that exchange hands back is kept in
// a Change::Name entry, so that undoing the message can put it back.
void CmdTranslator::set_name(std::uint8_t channel, MidiField field, std::uint8_t key, std::string name) {
    const auto b = midi_.bindings.find(channel);
    if (b == midi_.bindings.end()) return;
    log_room();
    std::optional<std::string> before = b->second.exchange(field, key, std::move(name));
    if (logging()) changes_.emplace_back(Change::Name{channel, field, key, std::move(before)});
}

// Removes the channel's voices from the voice table and returns their node ids; freeing the nodes
// is left to the caller. The ids are read first because both paths below empty the table.
std::vector<std::int32_t> CmdTranslator::drain_voices(std::uint8_t channel) {
    std::vector<std::int32_t> ids = midi_.voice_ids(channel);
    if (!logging()) {
        (void)midi_.drain_channel(channel);
        return ids;
    }
    // While logging, each voice goes through erase_entry instead of drain_channel. The keys are
    // collected beforehand, since erasing during the walk would invalidate the iterator.
    std::vector<std::uint32_t> keys;
    keys.reserve(ids.size());
    const auto [first, last] = midi_.channel_voices(channel);
    for (auto v = first; v != last; ++v) keys.push_back(v->first);
    for (const std::uint32_t key : keys) erase_entry(midi_.voices, key);
    return ids;
}

Status CmdTranslator::midi_map(Args args, engine::CmdList&) {
    const std::int32_t* ch = args.size() == 3 ? detail::int_arg(args[0]) : nullptr;
    const std::string* selector = args.size() == 3 ? std::get_if<std::string>(&args[1]) : nullptr;
    const std::string* name = args.size() == 3 ? std::get_if<std::string>(&args[2]) : nullptr;
    if (!ch || !selector || !name) return error("expected: channel, selector, name");
    auto channel = midi::midi_channel(*ch);
    if (!channel) return std::move(channel).take_error();
    // Refused here because set_name ignores an unbound channel, and the client would be told the
    // mapping had worked.
    if (midi_.bindings.count(*channel) == 0)
        return error("channel " + std::to_string(*channel) + " is not bound");
    auto field = selector_field(*selector);
    if (!field) return std::move(field).take_error();
    set_name(*channel, field->first, field->second, *name);
    return ok_status();
}

Status CmdTranslator::midi_unbind(Args args, engine::CmdList& out) {
    const std::int32_t* ch = args.empty() ? nullptr : detail::int_arg(args[0]);
    if (!ch) return error("expected: channel");
    auto channel = midi::midi_channel(*ch);
    if (!channel) return std::move(channel).take_error();
    std::optional<std::int32_t> instance;
    if (auto it = midi_.bindings.find(*channel); it != midi_.bindings.end()) {
        // Copied out before erase_entry destroys the binding that holds it.
        instance = it->second.graph_instance;
        erase_entry(midi_.bindings, *channel);
    }
    const std::vector<std::int32_t> drained = drain_voices(*channel);
    if (instance) {
        // The drained voices live inside the instance.
        free_midi_instance(*instance, out);
        return ok_status();
    }
    // Synth voices are separate nodes, so each needs its own Free. This loop does not give their
    // ids back; midi_node_ended does that for a node that has ended.
    for (std::int32_t id : drained) {
        out.push_back(engine::cmd::Free{id});
        mirror_.remove(id);
    }
    return ok_status();
}

Status CmdTranslator::restore_binding(const server::PersistedBinding& stored, engine::CmdList& out) {
    auto binding = MidiBinding::from_json(stored.binding);
    if (!binding) return std::move(binding).take_error();
    auto instance = bind_graph_instance(binding->instrument, binding->target, binding->action, out);
    if (!instance) return std::move(instance).take_error();
    binding->graph_instance = *instance;
    // A later entry of the same channel replaces the earlier one; the
    // earlier one's instance stays in the tree.
    replace_entry(midi_.bindings, stored.channel, std::move(*binding));
    return ok_status();
}

// Only a note-on can return an error. The other kinds answer ok even when nothing matches, such as
// a controller with no mapped name or a key with no sounding voice.
Status CmdTranslator::translate_midi(ChannelVoiceMessage msg, engine::CmdList& out) {
    // Cleared even for an unbound channel, so that midi_rollback reverses this message alone and
    // not the one before it.
    midi_undo_.clear();
    const auto it = midi_.bindings.find(msg.channel);
    if (it == midi_.bindings.end()) return ok_status();
    switch (msg.kind) {
        case MessageKind::NoteOn:
            if (msg.value == 0) {
                midi_note_off(msg.channel, msg.key, out);
                return ok_status();
            }
            return midi_note_on(msg.channel, msg.key, static_cast<std::uint16_t>(msg.value), out);
        case MessageKind::NoteOff:
            midi_note_off(msg.channel, msg.key, out);
            return ok_status();
        case MessageKind::PolyPressure: {
            const MidiBinding& b = it->second;
            const auto v = midi_.voices.find(MidiBindings::voice_key(msg.channel, msg.key));
            if (b.poly_control && v != midi_.voices.end())
                midi_set(v->second, *b.poly_control, unit_value(msg.value), out);
            return ok_status();
        }
        case MessageKind::ChannelPressure:
            if (it->second.pressure_control)
                set_channel(msg.channel, *it->second.pressure_control, unit_value(msg.value), out);
            return ok_status();
        case MessageKind::ControlChange: {
            const auto c = it->second.cc.find(msg.key);
            if (c != it->second.cc.end()) set_channel(msg.channel, c->second, unit_value(msg.value), out);
            return ok_status();
        }
        case MessageKind::ProgramChange: {
            const auto p = it->second.programs.find(msg.key);
            // A synth voice reads the instrument name when it starts, so voices already sounding
            // keep theirs. The name is passed by value, which copies it out of the binding before
            // exchange alters that binding.
            if (p != it->second.programs.end()) set_name(msg.channel, MidiField::instrument, 0, p->second);
            return ok_status();
        }
        case MessageKind::PitchBend:
            if (it->second.bend_control) {
                // The centre, 2^31, gives 0.0, an input of 0 gives -1.0 and 3221225472 gives 0.5.
                // The subtraction is done in double, which holds every 32-bit value exactly;
                // single precision would lose small bends near the centre.
                const double bend = (static_cast<double>(msg.value) - 2147483648.0) * 0x1p-31;
                set_channel(msg.channel, *it->second.bend_control,
                            static_cast<float>(std::clamp(bend, -1.0, 1.0)), out);
            }
            return ok_status();
    }
    return ok_status();
}

// Starts the voice through an ordinary message, then records it under its channel and note. The
// channel must be bound, since bindings.at throws otherwise; translate_midi checks this first.
Status CmdTranslator::midi_note_on(std::uint8_t channel, std::uint8_t note, std::uint16_t velocity,
                                   engine::CmdList& out) {
    const std::uint32_t key = MidiBindings::voice_key(channel, note);
    // A key holds one voice, so a retrigger releases the old one first. Otherwise its id would be
    // overwritten and no note-off could reach it.
    if (midi_.voices.count(key) != 0) midi_note_off(channel, note, out);
    const auto taken = take_midi_id();
    if (!taken) return error(kOutOfIds);
    const std::int32_t id = *taken;
    const MidiBinding& b = midi_.bindings.at(channel);
    // Equal temperament around note 69: 69 gives 440 Hz, 81 gives 880 and 57 gives 220.
    const float freq = 440.0f * std::exp2((static_cast<float>(note) - 69.0f) / 12.0f);
    const float amp = static_cast<float>(velocity) / 65535.0f;
    osc::Message m =
        b.graph_instance
            ? midi::midi_message("/graph_newVoice",
                                 {osc::Value(*b.graph_instance), osc::Value(id), S(b.freq_control),
                                  osc::Value(freq), S(b.amp_control), osc::Value(amp)})
            : midi::midi_message("/synth_new",
                                 {S(b.instrument), osc::Value(id), osc::Value(b.action), osc::Value(b.target),
                                  S(b.freq_control), osc::Value(freq), S(b.amp_control), osc::Value(amp)});
    // The id was taken before its node existed, so a refused message has to hand it back or the
    // range would lose it.
    if (Status st = translate(m, out); !st) {
        release_midi_id(id);
        return st;
    }
    // Recorded only after translate succeeds, so a failed note leaves no voice entry. The last
    // field of the undo record tells midi_rollback whether to forget a graph voice or a single
    // synth.
    replace_entry(midi_.voices, key, id);
    midi_undo_.started.push_back({key, id, b.graph_instance.has_value()});
    return ok_status();
}

// A note with no recorded voice is ignored. Otherwise its entry goes at once, even when closing
// the gate lets the node sound on, so the key is free for a new voice.
void CmdTranslator::midi_note_off(std::uint8_t channel, std::uint8_t note, engine::CmdList& out) {
    const std::uint32_t key = MidiBindings::voice_key(channel, note);
    const auto v = midi_.voices.find(key);
    if (v == midi_.voices.end()) return;
    const std::int32_t id = v->second;
    erase_entry(midi_.voices, key);
    MidiUndo::Released undo{key, id, std::nullopt, 0, 0, std::nullopt};
    const auto b = midi_.bindings.find(channel);
    osc::Message m;
    if (b != midi_.bindings.end() && b->second.gate) {
        m = midi::midi_message("/node_set", {osc::Value(id), S(b->second.gate_control), osc::Value(0.0f)});
    } else {
        // A synth voice, or a graph voice's group with its member synths.
        if (const MirrorNode* n = mirror_.get(id)) {
            // The copy, the parent and the position are taken while the node is still in the
            // mirror, before the "/node_free" below is translated.
            undo.subtree = mirror_.copy_subtree(id);
            undo.parent = n->parent;
            undo.position = mirror_.position(n->parent, id);
        }
        if (const auto gv = graph_voices_.find(id); gv != graph_voices_.end()) undo.graph_voice = gv->second;
        m = midi::midi_message("/node_free", {osc::Value(id)});
    }
    midi_undo_.released.push_back(std::move(undo));
    (void)translate(m, out);  // errors of a release are dropped
}

// The result is dropped, so a voice that refuses the control does not keep set_channel from
// reaching the others.
void CmdTranslator::midi_set(std::int32_t node, const std::string& control, float value,
                             engine::CmdList& out) {
    (void)translate(midi::midi_message("/node_set", {osc::Value(node), S(control), osc::Value(value)}), out);
}

// Reaches only the voices recorded now. midi_note_on sends just frequency and amplitude, so a note
// started later does not receive an earlier controller value.
void CmdTranslator::set_channel(std::uint8_t channel, const std::string& control, float value,
                                engine::CmdList& out) {
    for (std::int32_t id : midi_.voice_ids(channel)) midi_set(id, control, value, out);
}

// Undoes the last translate_midi call. For a retriggered note the first loop drops the new voice
// and clears the key, and the second can then put the old voice back under it.
void CmdTranslator::midi_rollback() {
    // Newest first: a retrigger's new voice goes before its old one returns.
    for (auto s = midi_undo_.started.rbegin(); s != midi_undo_.started.rend(); ++s) {
        // The id is compared as well, so an entry that now belongs to another voice is left alone.
        if (auto v = midi_.voices.find(s->key); v != midi_.voices.end() && v->second == s->id)
            erase_entry(midi_.voices, s->key);
        if (s->graph_voice) {
            forget_midi_graph_voice(s->id);
        } else {
            forget_node(s->id);
        }
        release_midi_id(s->id);
    }
    for (auto r = midi_undo_.released.rbegin(); r != midi_undo_.released.rend(); ++r) {
        if (midi_.voices.count(r->key) == 0) replace_entry(midi_.voices, r->key, r->id);
        // Needs a copy and a missing node, so gated voices, for which no copy was made, are
        // skipped. The parent and position return the node to its old place among its siblings.
        if (r->subtree && !mirror_.contains(r->id))
            (void)mirror_.restore(std::move(*r->subtree), r->parent, r->position);
        // Without its record the voice would still sound but take no port
        // value (control changes, bend, pressure) until its note-off.
        if (r->graph_voice) restore_midi_graph_voice(r->id, std::move(*r->graph_voice));
    }
    midi_undo_.clear();
}

void CmdTranslator::midi_node_ended(std::int32_t id) {
    if (!midi_.in_range(id)) return;
    // The id may be handed out again at once: a note-off must not find it
    // under the note of the voice that ended by itself.
    std::vector<std::uint32_t> keys;
    for (const auto& [key, voice] : midi_.voices)
        if (voice == id) keys.push_back(key);
    // Erased after the walk, since erasing inside it would invalidate the loop's iterator.
    for (const std::uint32_t key : keys) erase_entry(midi_.voices, key);
    release_midi_id(id);
}

void CmdTranslator::release_midi_id(std::int32_t id) {
    if (midi_.in_range(id)) (void)give_ids(Ids::midi, id, 1);
}

}  // namespace tarnweave::translate
