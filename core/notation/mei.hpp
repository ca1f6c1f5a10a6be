// MEI for one voice: a list of notes, chords and rests with lengths in ticks
// (a thirty-second note is one tick) written as a complete MEI 5.0 document
// with one staff, one layer, a meter, a key signature and a clef.
//
// Lengths are split into written durations (at most one dot, never longer
// than a dotted whole) and across barlines; the pieces of one sounding note
// are tied. Altered pitches are spelt with sharps or flats by the key and
// always carry their accidental. Nothing is escaped: every value written is
// a number, a table entry or one upper-cased ASCII character.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::mei {

// One event of the voice. A note with no MIDI numbers is written as a rest.
struct Note {
    std::vector<std::int32_t> midis;
    std::int32_t ticks = 0;
};
struct Rest {
    std::int32_t ticks = 0;
};
using Slot = std::variant<Note, Rest>;

// A written duration: dur 1, 2, 4, 8, 16 or 32 (whole to thirty-second) and
// 0 or 1 dot.
using Piece = std::pair<std::int32_t, std::int32_t>;

std::string voice_to_mei(const std::vector<Slot>& slots, std::string_view meter, std::string_view clef,
                         std::string_view key);

// The most measures one voice may span, and the most whole notes' worth of
// music and rests it may write (one measure of a long meter holds millions
// of them); past either the document would not fit in memory long before it
// was written.
inline constexpr std::int64_t kMaxMeasures = 100000;
// The most notes one voice may write: each member of a chord counts, in
// each tied piece. A few hundred bytes of slots (a wide chord held across
// thousands of short measures) would otherwise ask for tens of megabytes of
// MEI. Rests are held by the two bounds above (at most a few per measure).
inline constexpr std::int64_t kMaxWrittenNotes = 100000;
// True when the slots span at most kMaxMeasures measures of the meter, write
// at most kMaxMeasures whole notes' worth (counting the measure of rests
// that an empty voice is given) and at most kMaxWrittenNotes notes.
[[nodiscard]] bool voice_fits(const std::vector<Slot>& slots, std::string_view meter);

// The written durations that add up to `ticks` (empty for ticks <= 0).
std::vector<Piece> pieces(std::int32_t ticks);

// One rest, note or chord for one piece of a slot; `tie` is "i", "m" or "t".
std::string element(const Slot& slot, std::int32_t dur, std::int32_t dots,
                    std::optional<std::string_view> tie, bool flat);
// One note; dur is left out (and dots ignored) for the members of a chord.
std::string note_xml(std::int32_t midi, std::optional<std::int32_t> dur, bool dots,
                     std::optional<std::string_view> tie, bool flat);
// One measure line, numbered from index + 1.
std::string measure_xml(std::size_t index, const std::vector<std::string>& elements, bool last);

// The slots document: a JSON array of {"midis":[..],"ticks":n} and
// {"ticks":n} objects (integers within the signed 32-bit range).
Result<std::vector<Slot>> read_slots(std::string_view json_text);

}  // namespace tarnweave::mei
