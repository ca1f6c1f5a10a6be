// Playback cursors: anchors from glyphs and lines, the leftmost starting
// element, staff bands, entries with nothing on the page, order by time, and
// the timemap reader.
#include "core/notation/cursors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace tarnweave::cursors {
namespace {

using svg::Prim;

// The translation in xf is where cursor_track takes the anchor, so x and y here are the
// coordinates the expected cursors are worked out from.
Prim glyph(const std::string& id, double x, double y) {
    Prim p;
    p.kind = Prim::Kind::Glyph;
    p.cp = "E0A4";
    p.xf = {x, y, 0.72, -0.72};
    p.id = id;
    return p;
}

Prim line(std::optional<std::string> id, double x1, double y1, double x2, double y2) {
    Prim p;
    p.kind = Prim::Kind::Line;
    p.pts = {{x1, y1}, {x2, y2}};
    p.id = std::move(id);
    return p;
}

// A fill has only path data and no anchor, so an entry naming nothing but fills yields no cursor.
Prim fill(const std::string& id) {
    Prim p;
    p.kind = Prim::Kind::Fill;
    p.d = "M0 0 Z";
    p.id = id;
    return p;
}

// Draws five lines sharing the id "staff", from top down to top + 4 * gap; a gap of 180 gives a
// band 720 high.
void add_staff(svg::DisplayList& list, double top, double gap) {
    for (int i = 0; i < 5; ++i) list.prims.push_back(line("staff", 0, top + gap * i, 3888, top + gap * i));
}

std::string json_of(const std::vector<Cursor>& cursors) {
    json::Writer w;
    w.begin_array();
    for (const auto& c : cursors) c.write(w);
    w.end_array();
    return w.take();
}

TEST(CursorTrack, LeftmostAnchorAndItsStaffBand) {
    svg::DisplayList list;
    add_staff(list, 1000, 180);  // 1000 .. 1720
    add_staff(list, 3720, 180);  // a second system 2000 below
    list.prims.push_back(glyph("n1", 1200, 1440));
    list.prims.push_back(glyph("n2", 1180, 1260));
    list.prims.push_back(line("stem3", 900.04, 4000, 900.04, 3500));  // lines anchor at their first point
    list.prims.push_back(glyph("stem3", 10, 10));                     // the first anchor of an id wins
    list.prims.push_back(fill("fillonly"));
    // The entries are out of time order on purpose: stem3 at 0.0 must come out before the pair at
    // 250.04.
    const std::vector<TimemapEntry> tm = {
        {250.04, {"n1", "n2"}},
        {0.0, {"stem3"}},
        {500.0, {"fillonly", "elsewhere"}},  // nothing anchored here
        {std::nullopt, {"n1"}},              // no time
        {750.0, {}},                         // nothing starts
    };
    // n2 is left of n1, so x is 1180, and its y of 1260 falls in the first staff: 1000 - 532 = 468
    // and 1720 + 532 = 2252. The stem's first point, y 4000, falls in the second: 3720 - 532 =
    // 3188 and 4440 + 532 = 4972. Times and x are written to one decimal, so 900.04 becomes 900.0.
    const auto cursors = cursor_track(list, tm);
    // pad = 720 * 0.6 + 100 = 532
    EXPECT_EQ(json_of(cursors), R"([{"t":0.0,"x":900.0,"y0":3188.0,"y1":4972.0},)"
                                R"({"t":250.0,"x":1180.0,"y0":468.0,"y1":2252.0}])");
}

TEST(CursorTrack, WithoutStaffLinesTheCursorSpansAroundTheAnchor) {
    svg::DisplayList list;
    // Both glyphs share an x but not a y, so the vertical range shows which id was chosen.
    list.prims.push_back(glyph("a", 100.25, 300));
    list.prims.push_back(glyph("b", 100.25, 900));
    // Equal x: the first id wins. Equal times keep timemap order.
    const auto cursors = cursor_track(list, {{1.0, {"b", "a"}}, {1.0, {"a"}}, {0.5, {"b"}}});
    // With no staff the range is the anchor's y plus and minus 400: b gives 500 to 1300, a gives
    // -100 to 700.
    EXPECT_EQ(json_of(cursors), R"([{"t":0.5,"x":100.3,"y0":500.0,"y1":1300.0},)"
                                R"({"t":1.0,"x":100.3,"y0":500.0,"y1":1300.0},)"
                                R"({"t":1.0,"x":100.3,"y0":-100.0,"y1":700.0}])");
}

TEST(CursorTrack, EmptyInputsGiveNoCursors) {
    svg::DisplayList list;
    EXPECT_TRUE(cursor_track(list, {{0.0, {"a"}}}).empty());
    list.prims.push_back(glyph("a", 1, 1));
    EXPECT_TRUE(cursor_track(list, {}).empty());
}

TEST(Timemap, ReadsObjectsAndPairs) {
    auto tm =
        read_timemap(R"([{"on":["a","b"],"qstamp":0,"tempo":120,"tstamp":0},)"
                     R"({"off":["a"],"tstamp":500.5},{"tstamp":null,"on":["c"]},[1000,["d"]],[null,[]]])");
    ASSERT_TRUE(tm) << tm.error();
    ASSERT_EQ(tm->size(), 5u);
    // An optional without a value never equals 0.0, so this also tells time zero from a missing
    // time.
    EXPECT_EQ((*tm)[0].tstamp, 0.0);
    EXPECT_EQ((*tm)[0].on, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*tm)[1].tstamp, 500.5);
    // An object without "on" is kept as an entry that starts nothing.
    EXPECT_TRUE((*tm)[1].on.empty());
    // A null time is accepted and leaves tstamp empty; cursor_track later skips such entries.
    EXPECT_FALSE((*tm)[2].tstamp);
    EXPECT_EQ((*tm)[3].on, (std::vector<std::string>{"d"}));
    // Refused are repeated keys, pairs not exactly two long, a time or id of the wrong type, a top
    // level that is no array, a bare number as entry, and text that is not JSON.
    for (const char* bad :
         {R"([{"tstamp":1,"tstamp":2}])", R"([{"on":[],"on":[]}])", R"([[1]])", R"([[1,[],2]])",
          R"([{"tstamp":"1"}])", R"([{"on":[1]}])", R"({})", R"([1])", "x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_timemap(bad));
    }
}

}  // namespace
}  // namespace tarnweave::cursors
