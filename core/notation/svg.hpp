// SVG display lists: an engraved SVG page turned into a flat list of drawing
// primitives (glyphs from a shared glyph table, straight lines, filled paths,
// text runs) in page coordinates, each tagged with the note, rest or other
// score element it belongs to, so that a client can draw, hit-test and
// highlight without an SVG renderer.
//
// One parse (document type declarations make the text unreadable), one pass
// for the glyph definitions and the view box, one walk in document order
// with an explicit stack; each is linear in the page, however deep it nests. Only `transform` places anything, and only its
// translate and scale functions: x/y/width/height of `use` and nested `svg`
// elements and nested view boxes are not read. Glyph definitions come from
// `g` and `symbol` elements whose id starts with four or more hexadecimal
// digits; the definitions themselves (everything inside `defs`, and `symbol`
// elements wherever they stand) are never drawn.
//
// Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnweave::json {
class Writer;
}

namespace tarnweave::svg {

// A point maps to (tx + sx * x, ty + sy * y).
struct Transform {
    double tx = 0.0, ty = 0.0, sx = 1.0, sy = 1.0;
    friend bool operator==(const Transform&, const Transform&) = default;
};

struct Prim {
    enum class Kind { Glyph, Line, Fill, Text };
    using Point = std::pair<double, double>;

    Kind kind = Kind::Fill;
    std::string cp;                     // glyph: key into DisplayList::glyphs
    std::array<double, 4> xf{};         // glyph, fill: [tx, ty, sx, sy] (glyph sy negated)
    std::vector<Point> pts;             // line
    double w = 1.0;                     // line: stroke width
    std::string d;                      // fill: path data in the element's coordinates
    std::string s;                      // text
    double x = 0.0, y = 0.0, size = 0;  // text: anchor and font size in page units
    std::optional<std::string> id;      // the element this belongs to

    void write(json::Writer& w) const;
};

struct DisplayList {
    std::array<double, 2> vb{0.0, 0.0};         // view box width and height
    std::map<std::string, std::string> glyphs;  // key -> outline path data, used glyphs only
    std::vector<Prim> prims;                    // in drawing order
    double step = 0.0;                          // half the staff-line distance

    // The four members, for documents that embed them (score pages).
    void write_members(json::Writer& w) const;
    // {"vb":[..],"glyphs":{..},"prims":[..],"step":..}
    [[nodiscard]] std::string serialize() const;
};

DisplayList svg_to_display_list(std::string_view svg);

// The JSON of a page held to a multiple of its SVG's size. A display list
// names the element of every primitive in full, so an identifier shared by
// many primitives is written once per primitive: a long one over many
// children would otherwise make answers hundreds of times longer than the
// page. An engraved page's JSON is about as long as its SVG; 64 times the SVG
// plus 1 MiB leaves room for any page made of the smallest elements (an
// empty `ellipse` becomes about 15 times its size).
inline constexpr std::size_t kJsonPerSvgByte = 64;
inline constexpr std::size_t kJsonSlack = std::size_t{1} << 20;
// kJsonPerSvgByte * svg_bytes + kJsonSlack, saturating.
[[nodiscard]] std::size_t json_ceiling(std::size_t svg_bytes) noexcept;

// As above, or nothing once the primitives and glyphs made so far would be
// written with more than `max_json` bytes: the walk stops there, so what is
// held never grows far past that.
std::optional<DisplayList> svg_to_display_list(std::string_view svg, std::size_t max_json);
// serialize() of that list, or nothing when it is longer than `max_json`.
std::optional<std::string> display_list_json(std::string_view svg, std::size_t max_json);

// Heights of the staff lines among `prims`: horizontal lines (two points,
// heights within 1) wider than 500, ascending and distinct.
std::vector<double> staff_line_ys(const std::vector<Prim>& prims);
// Half the median gap between neighbouring staff lines (gaps of 500 or more
// skipped), 3 decimals; 90.0 without a gap.
double staff_step(const std::vector<Prim>& prims);

// The numbers of a points attribute (split at spaces and commas) in pairs.
std::vector<Prim::Point> points(std::string_view text);
// "M.. L.. Z" through the points, one decimal each; " Z" for none.
std::string rect_to_path(const std::vector<Prim::Point>& pts);

// A decimal number (optional sign, digits, optional fraction and exponent)
// that is the whole text.
std::optional<double> read_number(std::string_view text);

// The texts below are read by hand-written scanners that never recurse and
// look at each character a bounded number of times, so attributes of any
// length are safe. A number text is a run of the characters -0123456789.eE
// (it need not read as a number); white space is space, \t \n \v \f \r.

// One translate or scale function of a transform and its number texts.
struct TransformStep {
    bool translate = false;             // else scale
    std::string_view a;                 // the first number text
    std::optional<std::string_view> b;  // the second, when given
};
// The translate and scale functions of a transform text, in order: a name,
// "(", white space, a number text, white space, at most one comma, white
// space, an optional number text, white space, ")". Every other text (other
// functions, a function that does not have that form) is passed over, and
// the search goes on at the next character.
std::vector<TransformStep> transform_steps(std::string_view text);

// The four number texts of path data that is one straight line: "M", white
// space, x1, white space (at least one), y1, white space (at least one),
// "L", white space, x2, white space (at least one), y2, white space, and
// nothing else.
std::optional<std::array<std::string_view, 4>> line_path(std::string_view d);

// The number text in front of "px" at the start of a font size ("12px",
// "1.5pxa"); anything may follow "px".
std::optional<std::string_view> font_size_px(std::string_view text);

// Total order of doubles (-NaN < -inf < .. < -0 < +0 < .. < inf < NaN).
bool total_less(double a, double b) noexcept;

}  // namespace tarnweave::svg
