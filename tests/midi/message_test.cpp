// Decoding raw MIDI bytes into channel-voice messages.
#include "src/midi/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarnweave::midi {
namespace {

using M = ChannelVoiceMessage;

TEST(MidiDecode, ChannelVoiceBytesAndTheirScaling) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::optional<M> expected;
    };
    // Scaling repeats the value's bits downwards to fill the wider field. Velocity 64 gives 64<<9
    // | 64<<2 | 64>>5 = 0x8102. Pitch bend sends its low seven bits first, so 0x00, 0x40 is
    // 0x40<<7 = 8192, the centre, which becomes 0x80020008.
    const std::vector<Case> cases = {
        {{0x90, 0x3C, 0x00}, M::note_off(0, 60, 0)},
        {{0x90, 0x3C, 0x7F}, M::note_on(0, 60, 65535)},
        {{0x95, 0x3C, 0x40}, M::note_on(5, 60, 0x8102)},
        {{0x90, 0x3C}, M::note_off(0, 60, 0)},        // the missing velocity reads as 0
        {{0x9F, 0xBC, 0x80}, M::note_on(15, 60, 0)},  // tested before masking: not a note-off
        {{0x83, 0x40, 0x7F}, M::note_off(3, 64, 65535)},
        {{0xE0, 0x00, 0x40}, M::pitch_bend(0, 0x80020008u)},
        {{0xE0, 0x7F, 0x7F}, M::pitch_bend(0, 0xFFFFFFFFu)},
        {{0xE0, 0x00, 0x00}, M::pitch_bend(0, 0)},
        {{0xB3, 0x07, 0x40}, M::control_change(3, 7, 0x81020408u)},
        {{0xD1, 0x7F}, M::channel_pressure(1, 0xFFFFFFFFu)},
        {{0xA2, 0x3C, 0x7F, 0x11}, M::poly_pressure(2, 60, 0xFFFFFFFFu)},  // fourth byte ignored
        {{0xC2, 0x05}, M::program_change(2, 5)},
        {{0xC2}, M::program_change(2, 0)},
        {{0xF8}, std::nullopt},
        {{0xFE}, std::nullopt},
        {{0xF0, 0x7E, 0x7F, 0xF7}, std::nullopt},
        {{0x40}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = decode(c.bytes);
        // Stops the test if only one side holds a message, so both can be dereferenced below. The
        // empty input has no first byte and is reported as -1.
        ASSERT_EQ(got.has_value(), c.expected.has_value())
            << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]);
        if (got) {
            EXPECT_EQ(*got, *c.expected) << "first byte " << int(c.bytes[0]);
        }
    }
}

TEST(MidiDecode, ScalingsHitBothEnds) {
    EXPECT_EQ(scale_velocity(0), 0);
    EXPECT_EQ(scale_velocity(127), 65535);
    EXPECT_EQ(scale_7bit(0), 0u);
    EXPECT_EQ(scale_7bit(127), 0xFFFFFFFFu);
    // The seven bits 1000000 written four times, then their top four bits, make 0x81020408. A
    // plain shift would give 0x80000000 here, and 127 would fall short of 0xFFFFFFFF.
    EXPECT_EQ(scale_7bit(64), 0x81020408u);
    EXPECT_EQ(scale_14bit(16383), 0xFFFFFFFFu);
    EXPECT_EQ(scale_14bit(8192), 0x80020008u);
    // Monotonic over the whole 7-bit range.
    for (int v = 1; v < 128; ++v) EXPECT_GT(scale_7bit(v), scale_7bit(v - 1));
}

}  // namespace
}  // namespace tarnweave::midi
