// An engraved score that a client program can edit: one toolkit of the
// engraving library with an MEI document loaded, the library's editor
// actions applied as undoable edits (up to 64 undo steps of whole MEI
// texts), single elements transposed, the current MEI exported, and one page
// at a time rendered into a `Page`: its display list, its playback cursors
// and its timed notes.
//
// Every document change reloads the toolkit from MEI text, which discards
// its layout; an edit lays out page 1 first, because the editor works on the
// layout. All library calls of one operation happen under one hold of
// verovio::ffi_lock::LOCK. A score is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/notation/cursors.hpp"
#include "core/notation/svg.hpp"
#include "notation/verovio.hpp"

namespace tarnweave::score {

// One sounding note of a rendered page, in the timemap's time unit.
struct NoteEvent {
    std::string id;
    double t = 0.0;
    double dur = 0.0;
    std::int32_t pitch = 0;
};

struct Page {
    svg::DisplayList list;
    std::vector<cursors::Cursor> cursors;
    std::vector<NoteEvent> notes;  // ascending by t

    // {"vb":..,"glyphs":..,"prims":..,"step":..,"cursors":[..],"notes":[{"t":..,
    // "dur":..,"pitch":..,"id":..}]}
    [[nodiscard]] std::string serialize() const;
};

class Score {
  public:
    static constexpr std::size_t kUndoLimit = 64;
    // Transpositions further than this many steps are refused.
    static constexpr std::int32_t kMaxTransposeSteps = 1000;

    // None when no toolkit can be made, the library refuses the document, or
    // a text holds a NUL byte.
    static std::optional<Score> open(std::string_view text, const verovio::EngraveOptions& options);

    // The editor action `action` with `params` (any JSON; text that does not
    // parse counts as {}); whether it was applied.
    bool edit(std::string_view action, std::string_view params);
    // `steps` arrow-key moves of one element, up for positive steps, as one
    // undo step; 0 changes nothing and gives false.
    bool transpose(std::string_view element, std::int32_t steps);
    bool undo();
    bool redo();
    [[nodiscard]] std::string mei();
    // Page numbers start at 1. Never fails: what cannot be read is left out.
    [[nodiscard]] Page display_list(std::int32_t page);

    // The common core of edit and transpose; the lock is held by the caller.
    bool apply_locked(std::span<const std::string> actions);
    // The notes starting at the timemap's entries; the lock is held.
    std::vector<NoteEvent> note_events_locked(const std::vector<cursors::TimemapEntry>& timemap);

    [[nodiscard]] const std::vector<std::string>& undo_stack() const noexcept { return undo_; }
    [[nodiscard]] const std::vector<std::string>& redo_stack() const noexcept { return redo_; }

  private:
    explicit Score(verovio::Toolkit toolkit) : toolkit_(std::move(toolkit)) {}
    bool restore(std::vector<std::string>& from, std::vector<std::string>& to);

    std::vector<std::string> undo_;  // oldest first
    std::vector<std::string> redo_;  // oldest first
    verovio::Toolkit toolkit_;
    bool rendered_ = false;  // the toolkit holds a layout of its document
};

}  // namespace tarnweave::score
