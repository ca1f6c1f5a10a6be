// The score file: the input of an offline render.
//
// A score is a plain sequence of length-prefixed OSC packets, no header and
// no trailer: a big-endian u32 byte length L (positive, a multiple of 4,
// below 2^31), then L bytes of one OSC packet, repeated to the end of the
// data. Time tags in a score count from the start of the render, not from
// 1900: seconds + fraction·2^-32, with the "immediately" tag meaning 0.
//
// Reading flattens every packet into events, one per bundle (a nested bundle
// gives its own event, with its own time, ahead of the event of the bundle
// that holds it) and one per bare message (at time 0), then sorts the events
// stably by time. Malformed input ends the read with one error text naming
// the zero-based index of the offending record; nothing is skipped and no
// partial score comes back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/osc.hpp"
#include "core/result.hpp"

namespace tarnweave::render {

// The messages of one flattened bundle (or one bare message) and the time at
// which they take effect.
struct ScoreEvent {
    std::vector<osc::Message> messages;  // in bundle order; may be empty
    double time = 0.0;                   // seconds from the start of the render; finite, >= 0

    friend bool operator==(const ScoreEvent&, const ScoreEvent&) = default;
};

struct Score {
    std::vector<ScoreEvent> events;  // ascending by time, ties in flattening order

    // Parses a whole score. Empty data gives a score with no events. Errors:
    // "truncated score: {} stray bytes after packet {}", "packet {}: bad
    // length {}" and "packet {}: {}" (the decoder's text).
    static Result<Score> from_bytes(std::span<const std::uint8_t> bytes);

    // Reads the file at `path` whole and parses it. Errors are prefixed with
    // the path as given and ": " (the system's text for a read failure).
    static Result<Score> load(const std::string& path);

    // The events sorted stably by time: the last step of from_bytes.
    static Score sorted(std::vector<ScoreEvent> events);

    // The time of the last event, 0.0 for an empty score.
    [[nodiscard]] double duration() const noexcept;

    friend bool operator==(const Score&, const Score&) = default;
};

// Appends the events of one packet to `events`: a message becomes one event
// at time 0; a bundle first flattens its nested bundles in element order and
// then appends one event holding its own messages at its own time.
void flatten(osc::Packet packet, std::vector<ScoreEvent>& events);

// The time of a score time tag in seconds: 0 for the "immediately" tag.
[[nodiscard]] double score_time(const osc::TimeTag& tag) noexcept;

}  // namespace tarnweave::render
