// The editable score. See score.hpp.
#include "notation/score.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/json.hpp"

namespace tarnweave::score {

namespace {

using verovio::ffi_lock::Hold;

constexpr std::string_view kExportOptions = "{}";
constexpr std::string_view kTimemapOptions = R"({"includeMeasures":false})";
constexpr int kKeyUp = 38;
constexpr int kKeyDown = 40;

// {"action":..,"param":..} with every object's keys in ascending order.
std::string action_text(std::string_view action, const json::Value& params) {
    // The keys are written by hand in ascending order, "action" before "param"; write_sorted then
    // orders the keys of the nested params.
    json::Writer w;
    w.begin_object().key("action").string(action).key("param");
    verovio::write_sorted(w, params);
    w.end_object();
    return w.take();
}

}  // namespace

std::optional<Score> Score::open(std::string_view text, const verovio::EngraveOptions& options) {
    const std::string options_text = verovio::options_json(options);
    const auto resource = options.resource_path ? options.resource_path : verovio::default_resource_path();
    // The hold is declared before the toolkit, so on each failing return below the toolkit is
    // destroyed while the lock is still held.
    Hold hold;
    auto toolkit = verovio::Toolkit::create(resource);
    if (!toolkit) return std::nullopt;
    toolkit->set_options(options_text);
    if (options_text.find('\0') != std::string::npos || !toolkit->load_data(text)) return std::nullopt;
    return Score(std::move(*toolkit));
}

// Runs the actions as one undoable unit: the document is exported first, and that text is either
// loaded back when an action fails or kept as a single undo entry. The actions after a failed one
// still run, but the reload drops their effect too.
bool Score::apply_locked(std::span<const std::string> actions) {
    // Skipped when display_list has already laid out the present document.
    if (!rendered_) {
        (void)toolkit_.render_svg(1);
        rendered_ = true;
    }
    // Must be taken before the first action, since it is both the rollback text and the undo
    // entry.
    std::string snapshot = toolkit_.mei(kExportOptions);
    bool ok = true;
    // The call stands left of && so that an earlier failure does not short-circuit it.
    for (const auto& a : actions) ok = toolkit_.edit(a) && ok;
    (void)toolkit_.edit(R"({"action":"commit"})");
    rendered_ = false;
    if (!ok) {
        (void)toolkit_.load_data(snapshot);
        return false;
    }
    undo_.push_back(std::move(snapshot));
    // Drops the oldest entries: with 65 stored, the first goes and 64 stay.
    if (undo_.size() > kUndoLimit) undo_.erase(undo_.begin(), undo_.end() - kUndoLimit);
    // The redo texts continue from a state this edit has just left, so they no longer apply.
    redo_.clear();
    return toolkit_.load_data(toolkit_.mei(kExportOptions));
}

bool Score::edit(std::string_view action, std::string_view params) {
    auto parsed = json::parse(params);
    const json::Value value = parsed ? std::move(*parsed) : json::Value::object();
    const std::string text = action_text(action, value);
    Hold hold;
    return apply_locked(std::span<const std::string>(&text, 1));
}

bool Score::transpose(std::string_view element, std::int32_t steps) {
    if (steps == 0) return false;
    // Widened before the sign is dropped, because the lowest 32-bit value has no positive
    // counterpart in 32 bits; it becomes 2147483648 here and is refused below.
    const std::int64_t count = std::llabs(std::int64_t{steps});
    if (count > kMaxTransposeSteps) return false;
    json::Writer w;
    w.begin_object().key("action").string("keyDown").key("param").begin_object();
    w.key("elementId").string(element).key("key").integer(steps > 0 ? kKeyUp : kKeyDown);
    w.end_object().end_object();
    // One identical key press per step: steps = -3 gives three actions with key 40, which
    // apply_locked stores as one undo entry.
    const std::vector<std::string> actions(static_cast<std::size_t>(count), w.take());
    Hold hold;
    return apply_locked(actions);
}

// Moves one step between the stacks. If an edit turned A into B, undo_ ends in A; undo pushes B
// onto redo_ and loads A, and redo does the reverse. An empty `from` leaves document and stacks
// untouched.
bool Score::restore(std::vector<std::string>& from, std::vector<std::string>& to) {
    Hold hold;
    if (from.empty()) return false;
    std::string text = std::move(from.back());
    from.pop_back();
    // The current document has to be exported before load_data replaces it.
    to.push_back(toolkit_.mei(kExportOptions));
    rendered_ = false;
    return toolkit_.load_data(text);
}

bool Score::undo() {
    return restore(undo_, redo_);
}

bool Score::redo() {
    return restore(redo_, undo_);
}

std::string Score::mei() {
    Hold hold;
    return toolkit_.mei(kExportOptions);
}

std::vector<NoteEvent> Score::note_events_locked(const std::vector<cursors::TimemapEntry>& timemap) {
    std::vector<NoteEvent> notes;
    for (const auto& entry : timemap) {
        for (const auto& id : entry.on) {
            auto values = json::parse(toolkit_.midi_values(id));
            // An id without readable values, or without a whole-number pitch other than 0, is
            // skipped and the rest go on.
            if (!values) continue;
            const json::Value* pitch = values->find("pitch");
            if (pitch == nullptr || !pitch->is_number() || !pitch->fits_i64()) continue;
            const std::int64_t p = pitch->to_i64();
            if (p == 0) continue;
            NoteEvent n;
            n.id = id;
            n.pitch = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(p)));
            const json::Value* time = values->find("time");
            // The note's own time wins; the entry's timestamp stands in for it, and 0 when that is
            // absent too.
            n.t = time != nullptr && time->is_number() ? time->as_double() : entry.tstamp.value_or(0.0);
            const json::Value* dur = values->find("duration");
            n.dur = dur != nullptr && dur->is_number() ? dur->as_double() : 0.0;
            notes.push_back(std::move(n));
        }
    }
    // Stable, so notes that start together keep their timemap order.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const NoteEvent& a, const NoteEvent& b) { return svg::total_less(a.t, b.t); });
    return notes;
}

Page Score::display_list(std::int32_t page) {
    Hold hold;
    Page out;
    const auto svg_text = toolkit_.render_svg(page);
    rendered_ = true;
    out.list = svg::svg_to_display_list(svg_text.value_or(std::string()));
    auto timemap = cursors::read_timemap(toolkit_.render_timemap(kTimemapOptions));
    // An unreadable timemap counts as one without entries, so the page then has no notes but keeps
    // its display list.
    const std::vector<cursors::TimemapEntry> entries =
        timemap ? std::move(*timemap) : std::vector<cursors::TimemapEntry>{};
    out.cursors = cursors::cursor_track(out.list, entries);
    out.notes = note_events_locked(entries);
    return out;
}

std::string Page::serialize() const {
    json::Writer w;
    w.begin_object();
    // Writes into the object already open, so the list's members sit beside "cursors" and "notes"
    // rather than nested under a key.
    list.write_members(w);
    w.key("cursors").begin_array();
    for (const auto& c : cursors) c.write(w);
    w.end_array();
    w.key("notes").begin_array();
    for (const auto& n : notes)
        w.begin_object()
            .key("t")
            .number(n.t)
            .key("dur")
            .number(n.dur)
            .key("pitch")
            .integer(n.pitch)
            .key("id")
            .string(n.id)
            .end_object();
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace tarnweave::score
