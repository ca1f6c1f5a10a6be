// Playback cursors. See cursors.hpp.
#include "core/notation/cursors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"
#include "core/notation/text.hpp"

namespace tarnweave::cursors {

namespace {

constexpr double kBandGap = 500.0;       // staff lines further apart start a new group
constexpr double kBandPadRatio = 0.6;    // of the group's height, above and below
constexpr double kBandPadExtra = 100.0;  // page units added to that
// Used only on a page without staff lines: an anchor at y 1000 then gives a cursor from 600 to
// 1400.
constexpr double kHalfHeightAlone = 400.0;

using notation::round_to;

struct Point {
    double x, y;
};

// The outer Result carries failure and the inner optional carries a JSON null, which is valid
// here: cursor_track later skips an entry without a time.
Result<std::optional<double>> read_tstamp(const json::Value& v) {
    if (v.is_null()) return std::optional<double>{};
    if (!v.is_number()) return error("timemap: tstamp is not a number");
    return std::optional<double>{v.as_double()};
}

Result<std::vector<std::string>> read_on(const json::Value& v) {
    if (!v.is_array()) return error("timemap: on is not an array");
    std::vector<std::string> ids;
    for (const auto& item : v.as_array()) {
        if (!item.is_string()) return error("timemap: on holds a value that is not a string");
        ids.push_back(item.as_string());
    }
    return ids;
}

// Accepts both entry shapes. In the object form a missing key is no error; it leaves its field
// empty, and cursor_track then makes no cursor from the entry.
Result<TimemapEntry> read_entry(const json::Value& v) {
    TimemapEntry e;
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.size() != 2) return error("timemap: an entry array needs two elements");
        auto t = read_tstamp(items[0]);
        if (!t) return std::move(t).take_error();
        auto on = read_on(items[1]);
        if (!on) return std::move(on).take_error();
        e.tstamp = *t;
        e.on = std::move(*on);
        return e;
    }
    if (!v.is_object()) return error("timemap: an entry is neither an object nor an array");
    // Separate flags are needed because a null tstamp leaves `e.tstamp` empty, so the field itself
    // cannot show that the key was already met.
    bool seen_t = false, seen_on = false;
    for (const auto& m : v.as_object()) {
        if (m.key == "tstamp") {
            if (seen_t) return error("timemap: duplicate field `tstamp`");
            seen_t = true;
            auto t = read_tstamp(m.value);
            if (!t) return std::move(t).take_error();
            e.tstamp = *t;
        } else if (m.key == "on") {
            if (seen_on) return error("timemap: duplicate field `on`");
            seen_on = true;
            auto on = read_on(m.value);
            if (!on) return std::move(on).take_error();
            e.on = std::move(*on);
        }
    }
    return e;
}

}  // namespace

void Cursor::write(json::Writer& w) const {
    w.begin_object()
        .key("t")
        .number(t)
        .key("x")
        .number(x)
        .key("y0")
        .number(y0)
        .key("y1")
        .number(y1)
        .end_object();
}

// All or nothing: the first bad entry ends the reading and its error is returned in place of the
// entries read so far.
Result<std::vector<TimemapEntry>> read_timemap(std::string_view json_text) {
    auto doc = json::parse(json_text);
    if (!doc) return std::move(doc).take_error();
    if (!doc->is_array()) return error("timemap: expected an array");
    std::vector<TimemapEntry> entries;
    for (const auto& item : doc->as_array()) {
        auto e = read_entry(item);
        if (!e) return std::move(e).take_error();
        entries.push_back(std::move(*e));
    }
    return entries;
}

// Works in three passes: index the drawn elements by id, gather staff lines into vertical groups,
// then turn each timemap entry into at most one cursor. Entries whose ids are all absent from this
// page are dropped, so one timemap can serve several pages.
std::vector<Cursor> cursor_track(const svg::DisplayList& list, const std::vector<TimemapEntry>& timemap) {
    std::unordered_map<std::string, Point> anchors;
    for (const auto& p : list.prims) {
        if (!p.id) continue;
        // emplace keeps the first entry for an id, so when several primitives share one, the
        // earliest glyph or non-empty line in the list sets the anchor.
        if (p.kind == svg::Prim::Kind::Glyph)
            anchors.emplace(*p.id, Point{p.xf[0], p.xf[1]});
        else if (p.kind == svg::Prim::Kind::Line && !p.pts.empty())
            anchors.emplace(*p.id, Point{p.pts[0].first, p.pts[0].second});
    }

    std::vector<std::pair<double, double>> bands;
    const auto ys = svg::staff_line_ys(list.prims);
    // Each line is compared only with the end of the newest group, so `ys` has to be ascending.
    // Lines at 100, 280, 460 and 1100 give the groups (100, 460) and (1100, 1100), since the last
    // gap, 640, exceeds kBandGap. The test for i == 0 comes first because back() needs a non-empty
    // vector.
    for (std::size_t i = 0; i < ys.size(); ++i) {
        if (i == 0 || ys[i] > bands.back().second + kBandGap)
            bands.emplace_back(ys[i], ys[i]);
        else
            bands.back().second = ys[i];
    }

    std::vector<Cursor> out;
    for (const auto& entry : timemap) {
        if (!entry.tstamp || entry.on.empty() || anchors.empty()) continue;
        const Point* chosen = nullptr;
        for (const auto& id : entry.on) {
            const auto it = anchors.find(id);
            if (it == anchors.end()) continue;
            // The strict comparison keeps the earlier id when two anchors share the same x. The
            // pointer stays valid because the map is no longer changed.
            if (chosen == nullptr || it->second.x < chosen->x) chosen = &it->second;
        }
        if (chosen == nullptr) continue;
        double y0 = chosen->y - kHalfHeightAlone, y1 = chosen->y + kHalfHeightAlone;
        if (!bands.empty()) {
            std::size_t best = 0;
            double best_dist = std::numeric_limits<double>::infinity();
            for (std::size_t b = 0; b < bands.size(); ++b) {
                // Distance runs to the nearer edge of a group, even for an anchor inside it. Such
                // an anchor still picks its own group, as the next one starts more than kBandGap
                // beyond the edge. On a tie the earlier group wins.
                const double dist =
                    std::min(std::abs(chosen->y - bands[b].first), std::abs(chosen->y - bands[b].second));
                if (dist < best_dist) {
                    best = b;
                    best_dist = dist;
                }
            }
            const auto [top, bottom] = bands[best];
            // A group from 1000 to 1720 gets a pad of 720 * 0.6 + 100 = 532, so the cursor runs
            // from 468 to 2252.
            const double pad = (bottom - top) * kBandPadRatio + kBandPadExtra;
            y0 = top - pad;
            y1 = bottom + pad;
        }
        out.push_back({round_to(*entry.tstamp, 1), round_to(chosen->x, 1), round_to(y0, 1), round_to(y1, 1)});
    }
    // Sorts on the rounded times; being stable, it leaves cursors with equal times in timemap
    // order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Cursor& a, const Cursor& b) { return svg::total_less(a.t, b.t); });
    return out;
}

}  // namespace tarnweave::cursors
