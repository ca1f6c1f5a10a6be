// Channel-voice messages as the MIDI input hands them to the server thread.
//
// Raw bytes are decoded into one small value record per message. Data values
// are widened to the full width of their field by repeating their bits, so
// the largest MIDI value becomes the largest number of the width and 0 stays
// 0 (a 7-bit 127 is 0xFFFF as velocity and 0xFFFFFFFF as controller value).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tarnweave::midi {

enum class MessageKind : std::uint8_t {
    NoteOn = 0,
    NoteOff = 1,
    PolyPressure = 2,
    ChannelPressure = 3,
    ControlChange = 4,
    ProgramChange = 5,
    PitchBend = 6,
};

// One decoded message. `key` is the note, the controller or the program;
// `value` holds the 16-bit velocity of the note kinds and the 32-bit value
// of pressure, controller and bend.
struct ChannelVoiceMessage {
    MessageKind kind = MessageKind::NoteOff;
    std::uint8_t channel = 0;  // 0-15 from the port; the translator takes 0-255
    std::uint8_t key = 0;
    std::uint32_t value = 0;

    static ChannelVoiceMessage note_on(std::uint8_t ch, std::uint8_t note, std::uint16_t velocity) {
        return {MessageKind::NoteOn, ch, note, velocity};
    }
    static ChannelVoiceMessage note_off(std::uint8_t ch, std::uint8_t note, std::uint16_t velocity) {
        return {MessageKind::NoteOff, ch, note, velocity};
    }
    static ChannelVoiceMessage poly_pressure(std::uint8_t ch, std::uint8_t note, std::uint32_t v) {
        return {MessageKind::PolyPressure, ch, note, v};
    }
    static ChannelVoiceMessage channel_pressure(std::uint8_t ch, std::uint32_t v) {
        return {MessageKind::ChannelPressure, ch, 0, v};
    }
    static ChannelVoiceMessage control_change(std::uint8_t ch, std::uint8_t controller, std::uint32_t v) {
        return {MessageKind::ControlChange, ch, controller, v};
    }
    static ChannelVoiceMessage program_change(std::uint8_t ch, std::uint8_t program) {
        return {MessageKind::ProgramChange, ch, program, 0};
    }
    static ChannelVoiceMessage pitch_bend(std::uint8_t ch, std::uint32_t v) {
        return {MessageKind::PitchBend, ch, 0, v};
    }

    friend bool operator==(const ChannelVoiceMessage&, const ChannelVoiceMessage&) = default;
};
static_assert(sizeof(ChannelVoiceMessage) <= 8, "a message passes by value in one word");

// 7-bit velocity to 16 bits; 127 gives 65535, 64 gives 0x8102.
constexpr std::uint16_t scale_velocity(std::uint8_t v) noexcept {
    return static_cast<std::uint16_t>((v << 9) | (v << 2) | (v >> 5));
}
// 7-bit pressure or controller value to 32 bits; 127 gives 0xFFFFFFFF.
constexpr std::uint32_t scale_7bit(std::uint8_t v) noexcept {
    return static_cast<std::uint32_t>(v) * 0x02040810u | (static_cast<std::uint32_t>(v) >> 3);
}
// 14-bit bend to 32 bits; 16383 gives 0xFFFFFFFF, the centre 8192 0x80020008.
constexpr std::uint32_t scale_14bit(std::uint16_t b) noexcept {
    return static_cast<std::uint32_t>(b) * 0x00040010u | (static_cast<std::uint32_t>(b) >> 10);
}

// One message's raw bytes, the status byte first. Missing data bytes read as
// 0, bytes after the third are ignored, data bytes are masked to 7 bits.
// System messages, lone data bytes and empty input give nothing.
std::optional<ChannelVoiceMessage> decode(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tarnweave::midi
