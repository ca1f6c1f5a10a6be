// Free helpers of the translator's MIDI commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/osc.hpp"
#include "core/result.hpp"

namespace tarnweave::translate::midi {

// A 32-bit OSC integer as a channel 0-255.
Result<std::uint8_t> midi_channel(std::int32_t value);

// An OSC message from an address and its arguments.
osc::Message midi_message(std::string address, std::vector<osc::Value> args);

}  // namespace tarnweave::translate::midi
