/*
 * Decodes one raw MIDI message into a value record. The high half of the status byte picks the
 * kind, the low half is the channel, and data values are widened by the scale functions.
 */
#include "src/midi/message.hpp"

namespace tarnweave::midi {

std::optional<ChannelVoiceMessage> decode(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.empty()) return std::nullopt;
    const std::uint8_t status = bytes[0];
    // A missing byte reads as 0, so a two-byte 0x90 0x3C ends as a note-off for note 60.
    const std::uint8_t raw1 = bytes.size() > 1 ? bytes[1] : 0;
    const std::uint8_t raw2 = bytes.size() > 2 ? bytes[2] : 0;
    const std::uint8_t ch = status & 0x0F;
    const std::uint8_t d1 = raw1 & 0x7F;
    const std::uint8_t d2 = raw2 & 0x7F;
    switch (status >> 4) {
        case 0x8:
            return ChannelVoiceMessage::note_off(ch, d1, scale_velocity(d2));
        case 0x9:
            // The velocity byte is tested before its top bit is cleared.
            if (raw2 == 0) return ChannelVoiceMessage::note_off(ch, d1, 0);
            return ChannelVoiceMessage::note_on(ch, d1, scale_velocity(d2));
        case 0xA:
            return ChannelVoiceMessage::poly_pressure(ch, d1, scale_7bit(d2));
        case 0xB:
            return ChannelVoiceMessage::control_change(ch, d1, scale_7bit(d2));
        case 0xC:
            return ChannelVoiceMessage::program_change(ch, d1);
        case 0xD:
            // Channel pressure has a single data byte, so its value comes from d1.
            return ChannelVoiceMessage::channel_pressure(ch, scale_7bit(d1));
        case 0xE:
            // The low seven bits arrive first: data bytes 0x00 0x40 give 64 << 7 = 8192, the
            // centre.
            return ChannelVoiceMessage::pitch_bend(ch,
                                                   scale_14bit(static_cast<std::uint16_t>(d1 | (d2 << 7))));
        default:
            return std::nullopt;  // data bytes and system messages
    }
}

}  // namespace tarnweave::midi
