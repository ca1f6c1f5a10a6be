// Playback cursors: the engraver's timemap joined with one page's display
// list. Each timemap entry whose starting elements have something drawn on
// the page gives one vertical cursor at the leftmost of them, spanning the
// staff group nearest to it (with 60 % of the group's height plus 100 units
// above and below), in time order.
//
// Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notation/svg.hpp"
#include "core/result.hpp"

namespace tarnweave::json {
class Writer;
}

namespace tarnweave::cursors {

// One timemap entry: its time and the elements that start then.
struct TimemapEntry {
    std::optional<double> tstamp;
    std::vector<std::string> on;
};

struct Cursor {
    double t = 0.0;
    double x = 0.0;
    double y0 = 0.0;
    double y1 = 0.0;

    void write(json::Writer& w) const;  // {"t":..,"x":..,"y0":..,"y1":..}
    friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The timemap text: an array of entries, each an object with "tstamp"
// (number or null) and "on" (array of strings), other keys skipped, or a
// two-element array [tstamp, on]. A key given twice fails the whole text.
Result<std::vector<TimemapEntry>> read_timemap(std::string_view json_text);

std::vector<Cursor> cursor_track(const svg::DisplayList& list, const std::vector<TimemapEntry>& timemap);

}  // namespace tarnweave::cursors
