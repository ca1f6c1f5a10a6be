// SVG display lists. See svg.hpp.
#include "core/notation/svg.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <unordered_map>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/notation/text.hpp"

namespace tarnweave::svg {

namespace {

// Turns SVG text into a DisplayList and writes that list as JSON. convert() parses the text with
// pugixml, collects the glyph outlines, reads the view box, and then lets a Walker append
// primitives to the list it was handed. The outlines are gathered before the walk, because a `use`
// may stand ahead of the definition it names. The walk keeps views into the parsed document and a
// reference to the outline map, so both must outlive it. The staff step comes last, since it is
// measured from the finished primitives.
constexpr std::string_view kXlinkNamespace = "http://www.w3.org/1999/xlink";
constexpr double kDefaultStep = 90.0;
constexpr double kStaffLineMinWidth = 500.0;
constexpr double kStaffGapLimit = 500.0;
// Taken for a text when neither it nor its descendants give a readable font size above zero.
constexpr double kDefaultFontSize = 400.0;
constexpr double kKappa = 0.5522847498;  // Bezier handle length of a quarter ellipse

using notation::round_to;

std::string_view local_name(const char* name) {
    // Drops a namespace prefix, so "svg:path" and "path" both give "path".
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool named(const pugi::xml_node& node, std::string_view name) {
    // The type test comes first, so text, comment and declaration nodes never match.
    return node.type() == pugi::node_element && local_name(node.name()) == name;
}

// The next node after `node` in document order, staying inside `root`.
pugi::xml_node next_in_order(pugi::xml_node node, const pugi::xml_node& root) {
    // Children come first. Without any, the loop below climbs until an ancestor has a next
    // sibling, and stops at `root` before looking at the siblings of `root` itself.
    if (node.first_child()) return node.first_child();
    while (node && node != root) {
        if (node.next_sibling()) return node.next_sibling();
        node = node.parent();
    }
    return {};
}

// Number of leading hexadecimal digits of `s`.
std::size_t hex_run(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && std::isxdigit(static_cast<unsigned char>(s[n]))) ++n;
    return n;
}

// Cuts a run of hexadecimal digits to its first six and puts it in upper case. Definitions and
// references both pass through here, so "e0a4" and "E0A4" meet under one key.
std::string glyph_key(std::string_view run) {
    std::string key(run.substr(0, std::min<std::size_t>(run.size(), 6)));
    for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

// The key of a glyph reference: the first run of four or more hexadecimal
// digits after the leading '#' characters.
std::optional<std::string> reference_key(std::string_view ref) {
    while (!ref.empty() && ref.front() == '#') ref.remove_prefix(1);
    std::size_t i = 0;
    while (i < ref.size()) {
        const std::size_t n = hex_run(ref.substr(i));
        if (n >= 4) return glyph_key(ref.substr(i, n));
        // A run that is too short is skipped whole, since its tails are shorter still. In
        // "#abc-E050" the run "abc" moves the index to 3, the dash moves it to 4, and "E050"
        // becomes the key.
        i += n == 0 ? 1 : n;
    }
    return std::nullopt;
}

// The namespace a prefix stands for, from the nearest declaration: the
// element's own, else `declared` (the walk's table of the declarations in
// force around it).
using Declarations = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// Reads the element's own attributes as well as the table, because the walk calls declare() after
// emit(), and then just for elements whose children it enters.
std::string_view prefix_namespace(const pugi::xml_node& node, std::string_view prefix,
                                  const Declarations& declared) {
    for (auto a : node.attributes()) {
        const std::string_view name = a.name();
        // The 6 is the length of "xmlns:". Comparing lengths first makes the prefix match in full
        // and not just at its start.
        if (name.size() == prefix.size() + 6 && name.starts_with("xmlns:") && name.substr(6) == prefix)
            return a.value();
    }
    const auto it = declared.find(prefix);
    // forget() leaves an empty stack behind for a prefix that has gone out of scope, so a found
    // entry can still hold nothing. The innermost declaration is at the back.
    return it == declared.end() || it->second.empty() ? std::string_view() : it->second.back();
}

// The prefix itself does not matter, just the namespace it is bound to: "x:href" counts when x
// stands for XLink. Such an attribute wins over a plain `href`, and the result is empty when there
// is neither.
std::string_view href(const pugi::xml_node& node, const Declarations& declared) {
    for (auto a : node.attributes()) {
        std::string_view name = a.name();
        const auto colon = name.find(':');
        if (colon == std::string_view::npos || name.substr(colon + 1) != "href") continue;
        if (prefix_namespace(node, name.substr(0, colon), declared) == kXlinkNamespace) return a.value();
    }
    if (auto a = node.attribute("href")) return a.value();
    return {};
}

// The fallback also covers text that is not a number as a whole, such as "12px".
double number_or(const pugi::xml_node& node, const char* attr, double fallback) {
    const auto a = node.attribute(attr);
    if (!a) return fallback;
    return read_number(a.value()).value_or(fallback);
}

// "x y" with one digit after the point, rounded from the exact value.
std::string point_text(double x, double y) {
    return fmt::fixed(x, 1) + " " + fmt::fixed(y, 1);
}

std::string ellipse_to_path(const pugi::xml_node& node) {
    const double cx = number_or(node, "cx", 0.0), cy = number_or(node, "cy", 0.0);
    const double rx = number_or(node, "rx", 0.0), ry = number_or(node, "ry", 0.0);
    const double kx = kKappa * rx, ky = kKappa * ry;
    // The start at the rightmost point, then two handles and an end point for each of four quarter
    // curves; the last point repeats the first. With centre 0 0 and both radii 10, the path begins
    // "M10.0 0.0 C10.0 5.5 5.5 10.0 0.0 10.0".
    const Prim::Point p[13] = {{cx + rx, cy},      {cx + rx, cy + ky}, {cx + kx, cy + ry}, {cx, cy + ry},
                               {cx - kx, cy + ry}, {cx - rx, cy + ky}, {cx - rx, cy},      {cx - rx, cy - ky},
                               {cx - kx, cy - ry}, {cx, cy - ry},      {cx + kx, cy - ry}, {cx + rx, cy - ky},
                               {cx + rx, cy}};
    std::string out = "M" + point_text(p[0].first, p[0].second);
    for (int c = 0; c < 4; ++c) {
        out += " C";
        for (int k = 0; k < 3; ++k) {
            if (k > 0) out += ' ';
            // Index 0 is the start, so curve c owns points 1 + 3c to 3 + 3c, and the last curve
            // ends at 12.
            const auto& q = p[1 + c * 3 + k];
            out += point_text(q.first, q.second);
        }
    }
    out += " Z";
    return out;
}

// Folds the steps from left to right into one transform. "translate(10,20) scale(2)" gives tx 10,
// ty 20 and scale 2, while "scale(2) translate(10,20)" gives tx 20, ty 40 and scale 2.
Transform local_transform(const pugi::xml_node& node) {
    Transform t;
    const auto attr = node.attribute("transform");
    if (!attr) return t;
    for (const auto& step : transform_steps(attr.value())) {
        const double a = read_number(step.a).value_or(0.0);
        const bool is_translate = step.translate;
        // A missing second number means no vertical shift for a translate and the same factor on
        // both axes for a scale.
        double b;
        if (step.b)
            b = read_number(*step.b).value_or(0.0);
        else
            b = is_translate ? 0.0 : a;
        if (is_translate) {
            // A shift counts in the units set by the scales before it, so it is multiplied by the
            // scale gathered so far.
            t.tx += a * t.sx;
            t.ty += b * t.sy;
        } else {
            t.sx *= a;
            t.sy *= b;
        }
    }
    return t;
}

// Applies `local` first and `parent` after it, so the arguments cannot be swapped. A parent with
// tx 10 and sx 2 and a local tx of 5 give 10 + 2 * 5 = 20.
Transform compose(const Transform& parent, const Transform& local) {
    return {parent.tx + parent.sx * local.tx, parent.ty + parent.sy * local.ty, parent.sx * local.sx,
            parent.sy * local.sy};
}

// Compares whole words, so "note" is found in "note cue" but not in "notehead".
bool has_class_word(const pugi::xml_node& node, std::initializer_list<std::string_view> words) {
    std::string_view cls = node.attribute("class").value();
    while (!cls.empty()) {
        const auto start = cls.find_first_not_of(" \t\n\r\f");
        if (start == std::string_view::npos) break;
        cls.remove_prefix(start);
        // find_first_of gives npos for the last word; the minimum turns that into the rest of the
        // text.
        const auto end = std::min(cls.find_first_of(" \t\n\r\f"), cls.size());
        const auto word = cls.substr(0, end);
        for (const auto w : words)
            if (word == w) return true;
        cls.remove_prefix(end);
    }
    return false;
}

// Glyph key -> outline of the first path inside each `g` or `symbol` whose
// id starts with four or more hexadecimal digits; the first definition of a
// key wins.
//
// One pass in document order. The definitions still open around the pass's
// position that have met no path yet wait in a list; the next path the pass
// meets is the first path of every one of them, and a definition that closes
// before any path defines nothing. Each element joins and leaves the list at
// most once, so the pass stays linear however deep definitions nest.
std::map<std::string, std::string> glyph_definitions(const pugi::xml_document& doc) {
    std::map<std::string, std::string> defs;
    std::vector<pugi::xml_node> waiting;  // outermost first
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (named(node, "path")) {
            if (const auto data = node.attribute("d"))
                for (const auto& def : waiting) {
                    const std::string_view id = def.attribute("id").value();
                    // try_emplace leaves an existing entry alone, which is what lets the first
                    // definition of a key win.
                    defs.try_emplace(glyph_key(id.substr(0, hex_run(id))), data.value());
                }
            // Runs for a path without `d` too: it still counts as the first path, so the
            // definitions around it get no outline.
            waiting.clear();
        } else if (named(node, "g") || named(node, "symbol")) {
            if (hex_run(node.attribute("id").value()) >= 4) waiting.push_back(node);
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Leaves `node` and every ancestor that has no next sibling.
        for (;;) {
            // Open definitions nest, so the one being left can only be the last in the list. If a
            // path has already cleared it, the comparison fails and nothing is popped.
            if (!waiting.empty() && waiting.back() == node) waiting.pop_back();
            if (node.next_sibling()) {
                node = node.next_sibling();
                break;
            }
            node = node.parent();
            // The parent of a top-level node is the document itself, so reaching it means the pass
            // is complete.
            if (!node || node == doc) return defs;
        }
    }
    return defs;
}

// Prefers the first `svg` element whose class is exactly "definition-scale" and otherwise uses the
// root. A view box of "0 0 2100 2970" gives 2100 and 2970.
std::array<double, 2> viewbox(const pugi::xml_document& doc, const pugi::xml_node& root) {
    pugi::xml_node source = root;
    for (auto node = doc.first_child(); node; node = next_in_order(node, doc))
        if (named(node, "svg") && std::string_view(node.attribute("class").value()) == "definition-scale") {
            source = node;
            break;
        }
    std::vector<double> nums;
    std::string_view text = source.attribute("viewBox").value();
    while (!text.empty()) {
        const auto start = text.find_first_not_of(" \t\n\r\f\v");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const auto end = std::min(text.find_first_of(" \t\n\r\f\v"), text.size());
        if (auto v = read_number(text.substr(0, end))) nums.push_back(*v);
        text.remove_prefix(end);
    }
    // Covers a missing attribute as well: without exactly four readable numbers the size is 0 by
    // 0.
    if (nums.size() != 4) return {0.0, 0.0};
    return {nums[2], nums[3]};
}

// The identifier points into the document, which outlives the walk; a
// primitive copies it.
struct WalkState {
    Transform transform;
    std::optional<std::string_view> id;
    // Set once an element with an id and the class note, rest or mRest is entered; from there down
    // the id no longer changes.
    bool locked = false;
};

// The least number of JSON bytes `p` is written with: its texts unescaped,
// each number in three characters, and fewer punctuation bytes than any kind
// has.
std::size_t json_floor(const Prim& p) {
    // The 8 stands for the bytes of `,"id":""` around an identifier. A fill with 30 bytes of path
    // data and a two-byte id counts 20 + 30 + 10 here, and 72 with its four numbers.
    std::size_t n = 20 + p.cp.size() + p.d.size() + p.s.size() + (p.id ? p.id->size() + 8 : 0);
    switch (p.kind) {
        case Prim::Kind::Glyph:
        case Prim::Kind::Fill:
            return n + 4 * 3;
        case Prim::Kind::Line:
            return n + (p.pts.size() * 2 + 1) * 3;
        case Prim::Kind::Text:
            return n + 3 * 3;
    }
    return n;
}

class Walker {
  public:
    // The walk stops once the JSON of what it made would need more than
    // `budget` bytes (over() tells).
    Walker(const std::map<std::string, std::string>& defs, DisplayList& out, std::size_t budget)
        : defs_(defs), out_(out), budget_(budget) {}

    [[nodiscard]] bool over() const { return over_; }

    // Document order without recursion. The states of the open elements
    // stand on one stack, the namespace prefixes they declare in one table,
    // so a deep page costs the same per element as a flat one.
    void walk(const pugi::xml_node& root) {
        std::vector<Open> open;
        pugi::xml_node node = root;
        // The budget is tested between elements, so the element that crosses it is still
        // completed.
        while (node && !over_) {
            // An element's state depends on its parent's alone, which is the top of the stack, or
            // the default state for the root.
            const WalkState st = enter(node, open.empty() ? WalkState{} : open.back().state);
            pugi::xml_node child;
            if (emit(node, st))
                for (child = node.first_child(); child && child.type() != pugi::node_element;)
                    child = child.next_sibling();
            if (child) {
                // The count from declare() is kept with the state so that forget() can undo the
                // same declarations when the element closes.
                open.push_back({st, declare(node)});
                node = child;
                continue;
            }
            // Leaves `node` and every open element that has no further child.
            for (;;) {
                // An empty stack means `node` is the root, whose siblings do not belong to the
                // walk.
                if (open.empty()) return;  // the root
                pugi::xml_node next = node.next_sibling();
                while (next && next.type() != pugi::node_element) next = next.next_sibling();
                if (next) {
                    node = next;
                    break;
                }
                // The top of the stack belongs to the parent of `node`. Its declarations are taken
                // back before the entry is popped and before `node` moves up, since both are
                // needed to find them.
                forget(node.parent(), open.back().declared);
                open.pop_back();
                node = node.parent();
            }
        }
    }

  private:
    struct Open {
        WalkState state;
        std::size_t declared = 0;  // namespace declarations it pushed
    };

    // Derives a child's state from its parent's. With ids "s1" on a staff, "n1" on a note inside
    // it and "h1" on a head inside the note, the head's primitives carry "n1".
    static WalkState enter(const pugi::xml_node& node, const WalkState& parent) {
        WalkState st;
        st.transform = compose(parent.transform, local_transform(node));
        st.id = parent.id;
        st.locked = parent.locked;
        if (!st.locked) {
            // The class is looked at just for elements that have an id, so a note without one does
            // not lock, and ids below it still take effect.
            if (auto id = node.attribute("id")) {
                st.id = std::string_view(id.value());
                st.locked = has_class_word(node, {"note", "rest", "mRest"});
            }
        }
        return st;
    }

    // Pushes the prefixes `node` declares; their number.
    std::size_t declare(const pugi::xml_node& node) {
        std::size_t n = 0;
        for (auto a : node.attributes()) {
            const std::string_view name = a.name();
            if (!name.starts_with("xmlns:")) continue;
            // Keys and values are views of the document's own text, so nothing is copied. A nested
            // declaration of the same prefix hides the outer one until forget() pops it.
            declared_[name.substr(6)].push_back(a.value());
            ++n;
        }
        return n;
    }

    // Must be given the same element as the matching declare(), because it finds the prefixes by
    // reading the attributes again.
    void forget(const pugi::xml_node& node, std::size_t count) {
        if (count == 0) return;
        for (auto a : node.attributes()) {
            const std::string_view name = a.name();
            if (!name.starts_with("xmlns:")) continue;
            auto it = declared_.find(name.substr(6));
            if (it != declared_.end() && !it->second.empty()) it->second.pop_back();
        }
    }

    // Counts what the last primitive (or glyph) adds to the JSON.
    void charge(std::size_t bytes) {
        spent_ += bytes;
        // Once set, the flag stays set. With the largest possible budget the comparison can never
        // be true.
        if (spent_ > budget_) over_ = true;
    }

    // Makes the element's primitive; true when its children are walked.
    bool emit(const pugi::xml_node& node, const WalkState& st) {
        const std::string_view name = local_name(node.name());
        const Transform& t = st.transform;
        if (name == "defs" || name == "symbol") return false;  // definitions are never drawn
        if (name == "use") {
            // Children of a `use` are not walked; the referenced outline stands for the whole
            // element.
            glyph(node, st);
            return false;
        }
        if (name == "path") {
            const auto d = node.attribute("d");
            if (!d) return true;
            // Outer white space is removed first, because line_path() expects "M" as the very
            // first character.
            const std::string data(notation::trim_unicode(d.value()));
            if (const auto n = line_path(data)) {
                const auto x1 = read_number((*n)[0]), y1 = read_number((*n)[1]);
                const auto x2 = read_number((*n)[2]), y2 = read_number((*n)[3]);
                // line_path() checks the shape but not the numbers: "1-2" is a number text that
                // does not read as a number. Such a path falls through to a fill with its data
                // unchanged.
                if (x1 && y1 && x2 && y2) {
                    line(node, st, {{*x1, *y1}, {*x2, *y2}});
                    return false;
                }
            }
            fill(st, data);
            return false;
        }
        if (name == "rect") {
            const double x = number_or(node, "x", 0.0), y = number_or(node, "y", 0.0);
            const double w = number_or(node, "width", 0.0), h = number_or(node, "height", 0.0);
            // The corners go round from x, y. For x 1, y 2, width 3 and height 4 the path is "M1.0
            // 2.0 L4.0 2.0 L4.0 6.0 L1.0 6.0 Z".
            fill(st, rect_to_path({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}));
            return false;
        }
        if (name == "ellipse") {
            fill(st, ellipse_to_path(node));
            return false;
        }
        if (name == "polygon") {
            const auto p = node.attribute("points");
            if (!p) return true;
            fill(st, rect_to_path(points(p.value())));
            return false;
        }
        if (name == "polyline") {
            const auto p = node.attribute("points");
            if (!p) return true;
            const auto pts = points(p.value());
            // A polyline with fewer than two points makes no primitive.
            if (pts.size() >= 2) line(node, st, pts);
            return false;
        }
        if (name == "text") {
            text(node, st);
            return false;
        }
        (void)t;
        // Other elements, such as `g` and nested `svg`, draw nothing themselves but pass their
        // state on to their children.
        return true;
    }

    // The reference points into a growing vector, so the caller must finish with it before the
    // next add(). The id is copied here because the list outlives the document.
    Prim& add(Prim::Kind kind, const WalkState& st) {
        Prim& p = out_.prims.emplace_back();
        p.kind = kind;
        if (st.id) p.id = std::string(*st.id);
        return p;
    }

    void glyph(const pugi::xml_node& node, const WalkState& st) {
        const auto key = reference_key(href(node, declared_));
        // A reference without a key, or with a key that has no outline, draws nothing.
        if (!key) return;
        const auto def = defs_.find(*key);
        if (def == defs_.end()) return;
        // An outline enters the table, and is charged, at its first use; later uses add just their
        // primitive. The 6 is the four quotes, the colon and the comma of a table entry.
        if (out_.glyphs.try_emplace(def->first, def->second).second)
            charge(def->first.size() + def->second.size() + 6);
        const Transform& t = st.transform;
        Prim& p = add(Prim::Kind::Glyph, st);
        p.cp = *key;
        // The outline map holds bare path data, so any transform on the path inside the definition
        // plays no part here. The vertical scale changes sign: 0.72 is stored as -0.72.
        p.xf = {round_to(t.tx, 2), round_to(t.ty, 2), round_to(t.sx, 4), round_to(-t.sy, 4)};
        charge(json_floor(p));
    }

    // The path data keeps the element's own coordinates and the transform goes along in `xf`,
    // unlike line(), which maps its points to the page straight away.
    void fill(const WalkState& st, std::string d) {
        const Transform& t = st.transform;
        Prim& p = add(Prim::Kind::Fill, st);
        p.d = std::move(d);
        p.xf = {round_to(t.tx, 2), round_to(t.ty, 2), round_to(t.sx, 4), round_to(t.sy, 4)};
        charge(json_floor(p));
    }

    void line(const pugi::xml_node& node, const WalkState& st, const std::vector<Prim::Point>& pts) {
        const Transform& t = st.transform;
        Prim& p = add(Prim::Kind::Line, st);
        for (const auto& [x, y] : pts)
            p.pts.emplace_back(round_to(t.tx + t.sx * x, 1), round_to(t.ty + t.sy * y, 1));
        const auto sw = node.attribute("stroke-width");
        const auto v = sw ? read_number(sw.value()) : std::nullopt;
        // The width follows the horizontal scale: 18 at a scale of 0.5 becomes 9.0. A missing or
        // unreadable width is 1.0 and is not scaled.
        p.w = v ? round_to(t.sx * *v, 1) : 1.0;
        charge(json_floor(p));
    }

    // Makes one primitive from all character data below the element, joined in document order.
    // Position comes from the `text` element alone; nested elements add their characters and font
    // sizes.
    void text(const pugi::xml_node& node, const WalkState& st) {
        std::string gathered;
        double size = 0.0;
        // Keeps the largest size seen, so "0px" on the `text` and "405px" on a nested element give
        // 405. Sizes without "px" are passed over.
        auto font_size = [&](const pugi::xml_node& n) {
            const auto a = n.attribute("font-size");
            if (!a) return;
            const auto v = font_size_px(a.value());
            if (!v) return;
            if (auto f = read_number(*v)) size = std::max(size, *f);
        };
        font_size(node);
        for (auto d = next_in_order(node, node); d; d = next_in_order(d, node)) {
            if (d.type() == pugi::node_pcdata || d.type() == pugi::node_cdata)
                gathered += d.value();
            else if (d.type() == pugi::node_element)
                font_size(d);
        }
        const std::string_view s = notation::trim_unicode(gathered);
        // Text that is nothing but white space draws nothing.
        if (s.empty()) return;
        // The maximum starts at 0.0, so it is still zero when no size was found and when those
        // found were zero or negative.
        if (size == 0.0) size = kDefaultFontSize;
        const Transform& t = st.transform;
        Prim& p = add(Prim::Kind::Text, st);
        p.s = std::string(s);
        p.x = round_to(t.tx + t.sx * number_or(node, "x", 0.0), 1);
        p.y = round_to(t.ty + t.sy * number_or(node, "y", 0.0), 1);
        p.size = round_to(t.sx * size, 1);
        charge(json_floor(p));
    }

    const std::map<std::string, std::string>& defs_;
    DisplayList& out_;
    // For each prefix, the namespaces declared by the open elements, innermost last.
    Declarations declared_;
    std::size_t budget_;
    std::size_t spent_ = 0;
    bool over_ = false;
};

void write_xf(json::Writer& w, const std::array<double, 4>& xf) {
    w.begin_array();
    for (double v : xf) w.number(v);
    w.end_array();
}

}  // namespace

// Gives std::sort a strict order for any input; plain `<` would not if a NaN were present.
bool total_less(double a, double b) noexcept {
    auto key = [](double v) {
        auto bits = std::bit_cast<std::int64_t>(v);
        // For a negative value the shifts give a mask of every bit but the sign, so the magnitude
        // bits flip and larger magnitudes sort lower. A positive value gets a mask of zero and is
        // unchanged. The keys can then be compared as signed integers.
        bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
        return bits;
    };
    return key(a) < key(b);
}

namespace {

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A cursor over a text; every step moves forward, so a scan is linear.
class Scanner {
  public:
    // `at` must not be beyond the end of the text: done() tests for equality, and substr throws
    // past the end.
    explicit Scanner(std::string_view text, std::size_t at = 0) : text_(text), at_(at) {}

    std::size_t at() const { return at_; }
    bool done() const { return at_ == text_.size(); }

    bool literal(std::string_view word) {
        // substr shortens at the end of the text, so a word that is cut off there compares
        // unequal. Nothing is consumed on a mismatch.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    bool one_of(char c) {
        if (done() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // Skips white space; true when there was any.
    bool spaces() {
        const std::size_t from = at_;
        while (!done() && is_space(text_[at_])) ++at_;
        return at_ > from;
    }
    // The longest run of number characters here; none when it is empty.
    std::optional<std::string_view> number() {
        // The run is greedy and is not checked as a number: "10-20" comes back as one text, which
        // read_number() then refuses.
        const std::size_t from = at_;
        while (!done() && is_number_char(text_[at_])) ++at_;
        if (at_ == from) return std::nullopt;
        return text_.substr(from, at_ - from);
    }

  private:
    std::string_view text_;
    std::size_t at_;
};

// The function of transform_steps that starts at `at`, if one does.
std::optional<TransformStep> transform_step_at(std::string_view text, std::size_t at, std::size_t& end) {
    Scanner s(text, at);
    TransformStep step;
    if (s.literal("translate("))
        step.translate = true;
    else if (!s.literal("scale("))
        return std::nullopt;
    s.spaces();
    const auto a = s.number();
    if (!a) return std::nullopt;
    step.a = *a;
    s.spaces();
    s.one_of(',');
    s.spaces();
    // May be empty, even after a comma, so "scale(2)" and "scale(2,)" give the same step.
    step.b = s.number();
    s.spaces();
    if (!s.one_of(')')) return std::nullopt;
    // Written on success alone, so the caller must not use `end` after an empty result.
    end = s.at();
    return step;
}

}  // namespace

std::vector<TransformStep> transform_steps(std::string_view text) {
    // A failed attempt scans only spaces, number characters and a comma
    // past its name, none of which starts a name, so retrying at the next
    // character costs one comparison for each of them.
    std::vector<TransformStep> steps;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = 0;
        if (auto step = transform_step_at(text, i, end)) {
            steps.push_back(*step);
            // Goes on behind the closing parenthesis. In "rotate(30) scale(2)" no step starts
            // before index 11, where the scale is found and the index jumps to the end.
            i = end;
        } else {
            ++i;
        }
    }
    return steps;
}

// "M0 10 L500 10" gives "0", "10", "500" and "10". Any other command, or a comma between the
// numbers, makes it fail, and the path is then treated as a fill.
std::optional<std::array<std::string_view, 4>> line_path(std::string_view d) {
    Scanner s(d);
    std::array<std::string_view, 4> n;
    if (!s.one_of('M')) return std::nullopt;
    s.spaces();
    for (int i = 0; i < 4; ++i) {
        const auto v = s.number();
        if (!v) return std::nullopt;
        n[static_cast<std::size_t>(i)] = *v;
        // Leaves before the white space test, because the last number may end the text.
        if (i == 3) break;
        if (!s.spaces()) return std::nullopt;
        // The "L" is due after the second number, once the start point is complete.
        if (i == 1) {
            if (!s.one_of('L')) return std::nullopt;
            s.spaces();
        }
    }
    s.spaces();
    if (!s.done()) return std::nullopt;
    return n;
}

std::optional<std::string_view> font_size_px(std::string_view text) {
    Scanner s(text);
    const auto v = s.number();
    if (!v || !s.literal("px")) return std::nullopt;
    return v;
}

// Checks the whole form by hand before converting, since std::from_chars on its own would also
// take "inf" and "nan" or stop early at trailing text.
std::optional<double> read_number(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    // The sign is left out of the conversion, as std::from_chars does not accept a plus. It is put
    // back at the end, which also keeps "-0" a negative zero.
    const std::size_t mantissa = i;
    std::size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" are numbers and "." is
    // not.
    if (digits == 0) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
        // An exponent mark must be followed by a digit, so "1e" and "1e-" are refused.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    double v = 0.0;
    const char* first = text.data() + mantissa;
    const auto res = std::from_chars(first, text.data() + n, v);
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond the double range: the correctly rounded result is an
        // infinity (or zero for tiny values), as strtod gives it.
        v = std::strtod(std::string(first, text.data() + n).c_str(), nullptr);
    } else if (res.ec != std::errc() || res.ptr != text.data() + n) {
        return std::nullopt;
    }
    return text[0] == '-' ? -v : v;
}

std::vector<Prim::Point> points(std::string_view text) {
    std::vector<double> nums;
    while (!text.empty()) {
        const auto end = std::min(text.find_first_of(" ,"), text.size());
        if (end > 0)
            if (auto v = read_number(text.substr(0, end))) nums.push_back(*v);
        // Removes the piece and the one separator after it. In "10, 20" the comma and the space
        // leave an empty piece between them, which the test above skips.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    std::vector<Prim::Point> pts;
    // A number left over at the end is dropped: "10,20 30" gives the single point 10, 20.
    for (std::size_t i = 0; i + 1 < nums.size(); i += 2) pts.emplace_back(nums[i], nums[i + 1]);
    return pts;
}

std::string rect_to_path(const std::vector<Prim::Point>& pts) {
    std::string out;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        out += i == 0 ? "M" : " L";
        out += point_text(pts[i].first, pts[i].second);
    }
    out += " Z";
    return out;
}

std::vector<double> staff_line_ys(const std::vector<Prim>& prims) {
    std::vector<double> ys;
    for (const auto& p : prims) {
        if (p.kind != Prim::Kind::Line || p.pts.size() != 2) continue;
        const auto& [x1, y1] = p.pts[0];
        const auto& [x2, y2] = p.pts[1];
        // Lines hold page coordinates by now, so both limits are in page units. The direction in
        // which the line was drawn does not matter.
        if (std::abs(y1 - y2) < 1.0 && std::abs(x2 - x1) > kStaffLineMinWidth) ys.push_back(round_to(y1, 1));
    }
    std::sort(ys.begin(), ys.end(), total_less);
    // Heights were rounded to one decimal before this, so pieces of the same staff line compare
    // equal and leave one entry. The sort must come first, as std::unique drops just neighbouring
    // duplicates.
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    return ys;
}

// For heights 0, 180, 360, 540, 720 and a second staff from 2000 to 2720, the gap of 1280 is
// skipped, the other eight are 180, and the step is 90.
double staff_step(const std::vector<Prim>& prims) {
    const auto ys = staff_line_ys(prims);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < ys.size(); ++i)
        if (ys[i] - ys[i - 1] < kStaffGapLimit) gaps.push_back(ys[i] - ys[i - 1]);
    if (gaps.empty()) return kDefaultStep;
    std::sort(gaps.begin(), gaps.end(), total_less);
    // With an even number of gaps the index picks the upper of the two middle ones, so gaps of 180
    // and 200 give 100.
    return round_to(gaps[gaps.size() / 2] * 0.5, 3);
}

namespace {

// The display list, or nothing once its JSON would need more than `budget`
// bytes.
std::optional<DisplayList> convert(std::string_view svg, std::size_t budget) {
    DisplayList out;
    pugi::xml_document doc;
    // parse_ws_pcdata keeps text nodes made of white space alone, such as a space between two
    // nested text elements. parse_doctype makes a doctype appear as a node, which the loop below
    // relies on.
    const auto parsed = doc.load_buffer(svg.data(), svg.size(),
                                        pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype,
                                        pugi::encoding_utf8);
    // Unreadable input gives an empty list, not an empty optional; the latter is kept for a budget
    // that was exceeded.
    if (!parsed) return out;
    pugi::xml_node root;
    for (auto c = doc.first_child(); c; c = c.next_sibling()) {
        // The loop does not stop at the root element, so a doctype is noticed wherever it stands
        // at the top level.
        if (c.type() == pugi::node_doctype) return out;
        if (!root && c.type() == pugi::node_element) root = c;
    }
    if (!root) return out;

    const auto defs = glyph_definitions(doc);
    out.vb = viewbox(doc, root);
    Walker walker(defs, out, budget);
    walker.walk(root);
    if (walker.over()) return std::nullopt;
    // Needs the complete list, so it comes after the walk.
    out.step = staff_step(out.prims);
    return out;
}

}  // namespace

DisplayList svg_to_display_list(std::string_view svg) {
    // The dereference relies on convert() returning nothing only when the budget is exceeded,
    // which cannot happen with the largest std::size_t.
    return *convert(svg, std::numeric_limits<std::size_t>::max());
}

std::optional<DisplayList> svg_to_display_list(std::string_view svg, std::size_t max_json) {
    return convert(svg, max_json);
}

std::size_t json_ceiling(std::size_t svg_bytes) noexcept {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Dividing the limit avoids the overflow that multiplying first could cause. 1000 bytes give
    // 64000 + 1048576 = 1112576.
    if (svg_bytes > (kMax - kJsonSlack) / kJsonPerSvgByte) return kMax;
    return svg_bytes * kJsonPerSvgByte + kJsonSlack;
}

std::optional<std::string> display_list_json(std::string_view svg, std::size_t max_json) {
    const auto list = convert(svg, max_json);
    if (!list) return std::nullopt;
    std::string json = list->serialize();
    // The walk charges a low estimate, so a list that passed it can still be too long when
    // written; the real length decides.
    if (json.size() > max_json) return std::nullopt;
    return json;
}

// Writes just the members that belong to the kind, and `id` when there is one. A new kind needs a
// case here, in json_floor() and in the walker.
void Prim::write(json::Writer& w) const {
    w.begin_object().key("k");
    switch (kind) {
        case Kind::Glyph:
            w.string("glyph").key("cp").string(cp).key("xf");
            write_xf(w, xf);
            break;
        case Kind::Line:
            w.string("line").key("pts").begin_array();
            for (const auto& [px, py] : pts) w.begin_array().number(px).number(py).end_array();
            // The parameter `w` hides the member of the same name, so the stroke width has to be
            // reached through `this`.
            w.end_array().key("w").number(this->w);
            break;
        case Kind::Fill:
            w.string("fill").key("d").string(d).key("xf");
            write_xf(w, xf);
            break;
        case Kind::Text:
            w.string("text").key("s").string(s).key("x").number(x).key("y").number(y).key("size").number(
                size);
            break;
    }
    if (id) w.key("id").string(*id);
    w.end_object();
}

// Writes members without braces, so the caller must have an object open and must close it, as
// serialize() does.
void DisplayList::write_members(json::Writer& w) const {
    w.key("vb").begin_array().number(vb[0]).number(vb[1]).end_array();
    w.key("glyphs").begin_object();
    // std::map iterates in key order, so the table is written the same way whatever order the
    // glyphs were first used in.
    for (const auto& [k, v] : glyphs) w.key(k).string(v);
    w.end_object();
    w.key("prims").begin_array();
    for (const auto& p : prims) p.write(w);
    w.end_array();
    w.key("step").number(step);
}

std::string DisplayList::serialize() const {
    json::Writer w;
    w.begin_object();
    write_members(w);
    w.end_object();
    return w.take();
}

}  // namespace tarnweave::svg
