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
//
// Two forms of a read score: `PackedScore` keeps the bytes and a small index
// of the events and decodes an event's messages when asked; `Score` holds
// every event decoded. A Score is read by reading the packed form and
// decoding each event, so both run the same checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/large_alloc.hpp"
#include "core/osc.hpp"
#include "core/result.hpp"

namespace tarnweave::render {

// The largest score file read: a score is held whole for the render, and a
// gibibyte is far beyond a real one (a million events of a kibibyte each).
inline constexpr std::uint64_t kMaxScoreFileBytes = std::uint64_t{1} << 30;

// The messages of one flattened bundle (or one bare message) and the time at
// which they take effect.
struct ScoreEvent {
    std::vector<osc::Message> messages;  // in bundle order; may be empty
    double time = 0.0;                   // seconds from the start of the render; finite, >= 0

    friend bool operator==(const ScoreEvent&, const ScoreEvent&) = default;
};

// A score as its bytes and, per event, its time and the bundle (or bare
// message) whose direct messages make it. The messages are decoded on
// request, into storage the caller keeps from event to event. Move-only: its
// view of the bytes may point into its own storage.
class PackedScore {
  public:
    // One event: a time and the byte span of its bundle or bare message.
    struct Event {
        double time = 0.0;         // seconds from the start of the render; finite, >= 0
        std::size_t offset = 0;    // of the bundle or message in the bytes
        std::uint32_t length = 0;  // its size in bytes, below 2^31
    };

    // Reads a whole score and keeps a copy of its bytes. Every record is
    // decoded once to check it; the checks and error texts are those of
    // Score::from_bytes.
    static Result<PackedScore> from_bytes(std::span<const std::uint8_t> bytes);

    // The same over bytes held by the caller, which must outlive the score
    // and stay unchanged: nothing is copied.
    static Result<PackedScore> view(std::span<const std::uint8_t> bytes);

    // Reads the file at `path` whole and parses it; errors as Score::load.
    // Only a regular file is read (never a FIFO or a device, nor a file of
    // /proc or /sys), of at most kMaxScoreFileBytes.
    static Result<PackedScore> load(const std::string& path);

    PackedScore(PackedScore&&) noexcept = default;
    PackedScore& operator=(PackedScore&&) noexcept = default;
    PackedScore(const PackedScore&) = delete;
    PackedScore& operator=(const PackedScore&) = delete;

    // The events, ascending by time, ties in flattening order: the same
    // order as Score::events.
    [[nodiscard]] std::size_t event_count() const noexcept { return events_.size(); }
    [[nodiscard]] double event_time(std::size_t i) const noexcept { return events_[i].time; }

    // Decodes the messages of event `i` into `out` (emptied first, its
    // storage reused): the bundle's direct messages in element order; its
    // nested bundles are events of their own. The bytes were checked when
    // the score was read: this fails only if viewed bytes changed since.
    Status decode(std::size_t i, std::vector<osc::Message>& out) const;

    // decode() into `scratch`, giving the messages: the form the render
    // core reads from both kinds of score.
    Result<std::span<const osc::Message>> event_messages(std::size_t i,
                                                         std::vector<osc::Message>& scratch) const;

    // The time of the last event, 0.0 for an empty score.
    [[nodiscard]] double duration() const noexcept;

  private:
    PackedScore() = default;
    static Result<PackedScore> index(PackedScore score);

    // A file's bytes are one large table, read whole and kept to the end.
    using Bytes = std::vector<std::uint8_t, LargeAllocator<std::uint8_t>>;
    static Result<PackedScore> from_owned(Bytes bytes);

    Bytes owned_;                          // the bytes, unless viewed
    std::span<const std::uint8_t> bytes_;  // owned_ or the caller's
    std::vector<Event> events_;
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

    // The events sorted stably by time, as a read orders them.
    static Score sorted(std::vector<ScoreEvent> events);

    // The time of the last event, 0.0 for an empty score.
    [[nodiscard]] double duration() const noexcept;

    // The render core's reading of a score, as for PackedScore; `scratch`
    // goes unused, the messages being at hand.
    [[nodiscard]] std::size_t event_count() const noexcept { return events.size(); }
    [[nodiscard]] double event_time(std::size_t i) const noexcept { return events[i].time; }
    Result<std::span<const osc::Message>> event_messages(std::size_t i, std::vector<osc::Message>&) const {
        return std::span<const osc::Message>(events[i].messages);
    }

    friend bool operator==(const Score&, const Score&) = default;

  private:
    // Every event of a read score, decoded.
    static Result<Score> decoded(const PackedScore& packed);
};

// Appends the events of one packet to `events`: a message becomes one event
// at time 0; a bundle first flattens its nested bundles in element order and
// then appends one event holding its own messages at its own time. The
// packed reader walks the bytes in the same order.
void flatten(osc::Packet packet, std::vector<ScoreEvent>& events);

// The time of a score time tag in seconds: 0 for the "immediately" tag.
[[nodiscard]] double score_time(const osc::TimeTag& tag) noexcept;

}  // namespace tarnweave::render
