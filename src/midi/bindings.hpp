// The per-channel MIDI binding table.
//
// A binding attaches one channel (0-255) to an instrument: the synth or graph
// definition that note-ons play, and the controls that note, velocity, gate,
// bend, pressure and controllers reach. The table also records which voice
// each sounding (channel, note) started, and hands out the voices' node ids
// from its own range of the node-id partition. It lives on the server thread
// inside the command translator; nothing here is shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/registry.hpp"
#include "core/result.hpp"
#include "src/store/defstore.hpp"

namespace tarnweave::midi {

// One name a binding holds: its instrument, a control it plays, or the
// control of one controller number or the instrument of one program number.
enum class MidiField : std::uint8_t { instrument, freq, amp, gate, bend, pressure, poly, cc, program };

// The maps of a binding and the table are ordered, so that what "midi.json"
// holds and the order voices are visited in depend on their contents only,
// never on the order of the changes that led there.
struct MidiBinding {
    // Stored in "midi.json", in this order.
    std::string instrument;
    std::int32_t target = 0;
    std::int32_t action = 0;
    bool gate = false;
    std::string freq_control = "freq";
    std::string amp_control = "amp";
    std::string gate_control = "gate";
    std::optional<std::string> bend_control;
    std::optional<std::string> pressure_control;
    std::optional<std::string> poly_control;
    std::map<std::uint8_t, std::string> cc;
    std::map<std::uint8_t, std::string> programs;
    // Not stored: the graph instance hosting the voices, made again on restore.
    std::optional<std::int32_t> graph_instance;

    static MidiBinding make(std::string instrument, std::int32_t target, std::int32_t action, bool gate);

    // Puts `value` in the field (`key` names the controller or program
    // number; other fields ignore it) and returns what it held: nothing for
    // an unset optional control or an unmapped number. Nothing as `value`
    // clears an optional control or unmaps a number, and leaves the
    // instrument and the note, velocity and gate controls as they are.
    // Moves only: the old name goes out as it was.
    std::optional<std::string> exchange(MidiField field, std::uint8_t key, std::optional<std::string> value);

    // The "binding" object of "midi.json".
    [[nodiscard]] json::Value to_json() const;
    // Reads one "binding" value (an object, or an array of the twelve values
    // in key order); any missing required key, repeated key, wrong type or
    // out-of-range number fails it.
    static Result<MidiBinding> from_json(const json::Value& v);
};

class MidiBindings {
  public:
    MidiBindings(std::int64_t first, std::uint64_t count);

    // Gives one id back when it lies in the voice range; others are ignored.
    void release_id(std::int32_t id);
    // True when the id lies in the voice range (allocated or not).
    [[nodiscard]] bool in_range(std::int32_t id) const noexcept;
    using Voices = std::map<std::uint32_t, std::int32_t>;
    // The channel's voice entries, as [first, last) of `voices`.
    [[nodiscard]] std::pair<Voices::const_iterator, Voices::const_iterator> channel_voices(
        std::uint8_t channel) const;
    // Removes the channel's voice entries and returns their node ids.
    std::vector<std::int32_t> drain_channel(std::uint8_t channel);
    // The node ids of the channel's voice entries, tables unchanged.
    [[nodiscard]] std::vector<std::int32_t> voice_ids(std::uint8_t channel) const;
    // Every binding, sorted by channel, as "midi.json" stores it.
    [[nodiscard]] std::vector<server::PersistedBinding> persist() const;
    // Erases the voice entries that hold `id` (a voice that ended by itself).
    void forget_voice(std::int32_t id);

    static std::uint32_t voice_key(std::uint8_t channel, std::uint8_t note) noexcept {
        return static_cast<std::uint32_t>(channel) << 8 | note;
    }

    Registry ids;
    std::map<std::uint8_t, MidiBinding> bindings;
    // (channel << 8 | note) -> node id of the voice that note started.
    Voices voices;
};

}  // namespace tarnweave::midi
