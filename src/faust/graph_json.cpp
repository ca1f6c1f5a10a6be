// Box graphs are built with libfaust's box constructors, one per operation.
// Where this libfaust has no constructor, the operation comes from a Faust
// source fragment compiled with CDSPToBoxes and composed with its inputs:
//   - "cos" from "process = cos;" and "fmod" from "process = fmod;"; "round",
//     which is no primitive of this libfaust's language either, from a
//     fragment that rounds half away from zero with floor; each fragment is
//     compiled at most once per document (the fragment memo);
//   - "hgroup" and "vgroup" have no constructor and cannot come from a fragment
//     (a fragment cannot enclose a box built elsewhere), so they use Faust's
//     label paths instead: every widget built inside the group gets the label
//     "h:{group}/{label}" or "v:{group}/{label}", nested groups stacking, which
//     libfaust places in the same group a group box would. Widgets inside a
//     "faust" fragment of a group keep their own place.
// Signal graphs use signal constructors only; "delay1", which has none here,
// is the one-sample `CsigDelay` of its input.
#include "src/faust/graph_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/format.hpp"
#include "src/faust/faust_def.hpp"
#include "src/faust/foreign.hpp"
#include "src/faust/imports.hpp"
#include "src/faust/lib.hpp"
#include "src/faust/libfaust.hpp"

namespace tarnweave::faust {

namespace json_util {

// The path comes from the builder's running state, so a message names the failing node, as in "at
// $.in[1]: missing "op" field". Both parts are copied, which keeps the text intact when PathScope
// later shortens the path.
std::string err(std::string_view path, std::string_view message) {
    return "at " + std::string(path) + ": " + std::string(message);
}

// Goes through the JSON writer's escaping, so user text placed in a message appears as a JSON
// string literal instead of raw characters.
std::string quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

// Finds a node's "in" array and checks its length before the caller builds a child. `least` and
// `most` are both inclusive, and `kUnbounded` as `most` removes the upper limit.
Result<const std::vector<json::Value>*> inputs(const json::Value& fields, std::string_view op,
                                               std::string_view path, std::size_t least, std::size_t most) {
    const json::Value* in = fields.find("in");
    const std::string name = "`" + std::string(op) + "`";
    if (in == nullptr) return error(err(path, name + " needs an \"in\" array"));
    if (!in->is_array()) return error(err(path, name + " \"in\" must be an array"));
    const std::size_t n = in->as_array().size();
    // The wording follows the bounds: 3 and 3 with two inputs given reads "takes 3 in "in", got
    // 2", 2 and 3 reads "takes 2 to 3", and an unbounded fold reads "takes at least 2".
    if (n < least || n > most) {
        std::string expect;
        if (least == most)
            expect = std::to_string(least);
        else if (most == kUnbounded)
            expect = "at least " + std::to_string(least);
        else
            expect = std::to_string(least) + " to " + std::to_string(most);
        return error(err(path, name + " takes " + expect + " in \"in\", got " + std::to_string(n)));
    }
    // Points into the document itself and copies nothing, so the document must outlive the use of
    // the result.
    return &in->as_array();
}

// Turns a JSON string into a C string that stays valid as long as its entry in `strings`. Earlier
// pointers are still in use while later strings are added, so the container must not move its
// elements when it grows.
Result<const char*> cstr(std::string_view text, std::string_view key, std::string_view path,
                         CStrings& strings) {
    // A JSON string may hold a NUL, but a C string ends at the first one, so libfaust would see a
    // shortened text. It is refused here instead.
    if (text.find('\0') != std::string_view::npos)
        return error(err(path, "NUL byte in \"" + std::string(key) + "\""));
    strings.emplace_back(text);
    return strings.back().c_str();
}

// The label must be present and a string, but it may be empty.
Result<const char*> label_field(const json::Value& fields, std::string_view path, CStrings& strings) {
    const json::Value* label = fields.find("label");
    if (label == nullptr || !label->is_string()) return error(err(path, "needs a string \"label\""));
    return cstr(label->as_string(), "label", path, strings);
}

// Takes integers as well as fractions: 5 and 5.0 both come back as the double 5.0. The int or real
// distinction of bare numbers does not apply here.
Result<double> num_field(const json::Value& fields, std::string_view op, std::string_view key,
                         std::string_view path) {
    const json::Value* v = fields.find(key);
    if (v == nullptr || !v->is_number())
        return error(err(path, "`" + std::string(op) + "` needs a numeric \"" + std::string(key) + "\""));
    return v->as_double();
}

// Reads the fields shared by "fconst" and "fvar" in a fixed order: type, name, file, then the
// permission check. The pointers in the result refer to entries of `strings`, not to the document.
Result<Foreign> foreign_args(const json::Value& fields, std::string_view op, std::string_view path,
                             CStrings& strings) {
    Foreign f;
    const json::Value* ctype = fields.find("ctype");
    if (ctype != nullptr && ctype->is_string() && ctype->as_string() == "real")
        f.type = 1;
    else if (ctype != nullptr && ctype->is_string() && ctype->as_string() == "int")
        f.type = 0;
    else
        return error(err(path, "`" + std::string(op) + "` needs \"ctype\": \"int\" or \"real\""));
    const json::Value* name = fields.find("name");
    if (name == nullptr || !name->is_string()) return error(err(path, "needs a string \"name\""));
    auto n = cstr(name->as_string(), "name", path, strings);
    if (!n) return std::move(n).take_error();
    f.name = *n;
    // "file" is optional. When it is absent or no string, an empty C string is stored, so `f.file`
    // is not null on success.
    const json::Value* file = fields.find("file");
    auto fl =
        cstr(file != nullptr && file->is_string() ? std::string_view(file->as_string()) : std::string_view(),
             "file", path, strings);
    if (!fl) return std::move(fl).take_error();
    f.file = *fl;
    // Constants and variables are checked by separate functions, and the type takes part in the
    // decision, so a name accepted as one kind or type need not be accepted as another.
    Status allowed = op == "fconst" ? foreign::constant(f.type, name->as_string())
                                    : foreign::variable(f.type, name->as_string());
    if (!allowed.ok()) return error(err(path, allowed.error()));
    return f;
}

}  // namespace json_util

namespace {

using json_util::err;

// The number rule: an integer written without fraction or exponent within
// the 32-bit range is an int, every other number a real.
bool is_int32(const json::Value& v) {
    // The order matters: `to_i64` is reached once the number is known to be no float and to fit 64
    // bits. So 2147483647 is an int, while 2147483648 and 1.0 are both treated as reals.
    if (v.number_kind() == json::Value::NumberKind::Float || !v.fits_i64()) return false;
    const std::int64_t i = v.to_i64();
    return i >= INT32_MIN && i <= INT32_MAX;
}

// The path of a node's input: a suffix appended for the child's build and
// cut off again afterwards.
class PathScope {
  public:
    // The suffix brings its own opening bracket and the constructor adds the index and the closing
    // one: "$" with ".in[" and 2 becomes "$.in[2]". The old length is taken before anything is
    // appended.
    PathScope(std::string& path, std::string_view suffix, std::size_t index)
        : path_(path), size_(path.size()) {
        path_ += suffix;
        path_ += std::to_string(index);
        path_ += ']';
    }
    // Runs on early error returns too, so a caller that carries on after a failed child still has
    // its own path. Scopes must end in reverse order of creation, which block scoping guarantees.
    ~PathScope() { path_.resize(size_); }
    // A copy would cut the shared path a second time, at a moment unrelated to the child it was
    // made for.
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

  private:
    // A reference to the builder's one path string, which therefore has to outlive the scope.
    std::string& path_;
    std::size_t size_;
};

std::string op_name(std::string_view op) {
    return "`" + std::string(op) + "`";
}

// "value" of "int": an integer within the 32-bit range.
Result<int> int_value(const json::Value& fields, std::string_view path) {
    // The number rule applies strictly: 3 is accepted, while 3.0 and 2147483648 are refused, not
    // rounded or clamped.
    const json::Value* v = fields.find("value");
    if (v == nullptr || !v->is_number() || !is_int32(*v))
        return error(err(path, "`int` needs an integer \"value\""));
    return static_cast<int>(v->to_i64());
}

// Accepts integers as well, which is how a document asks for a real with a whole value: a bare 3
// becomes an int, but an op "real" with value 3 becomes 3.0.
Result<double> real_value(const json::Value& fields, std::string_view op, std::string_view path) {
    const json::Value* v = fields.find("value");
    if (v == nullptr || !v->is_number()) return error(err(path, op_name(op) + " needs a numeric \"value\""));
    return v->as_double();
}

// "values" of "waveform", each made by `make`, followed by a null entry.
template <class Make>
Result<std::vector<CTree*>> waveform_values(const json::Value& fields, std::string_view path, Make make) {
    // Shared by box and signal graphs, which differ just in `make`. A bad entry is reported by its
    // position in the message, since the entries are plain numbers and get no path of their own.
    const json::Value* values = fields.find("values");
    if (values == nullptr) return error(err(path, "`waveform` needs a \"values\" array of numbers"));
    if (!values->is_array()) return error(err(path, "`waveform` \"values\" must be an array"));
    const auto& items = values->as_array();
    if (items.empty()) return error(err(path, "`waveform` \"values\" must not be empty"));
    std::vector<CTree*> out;
    // One place more than the numbers, for the terminator.
    out.reserve(items.size() + 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_number())
            return error(err(path, "`waveform` values[" + std::to_string(i) + "] must be a number"));
        out.push_back(make(items[i]));
    }
    // The waveform constructors are given a bare pointer and no count, so this null entry is what
    // marks the end of the array.
    out.push_back(nullptr);
    return out;
}

// The four numbers of a slider, in the order they are read.
struct SliderRange {
    double init, min, max, step;
};

// The order of `kKeys` must match the order of the fields in SliderRange, because the result is
// filled by position. With several keys missing, the error names the first in that order.
Result<SliderRange> slider_range(const json::Value& fields, std::string_view op, std::string_view path) {
    std::array<double, 4> v{};
    constexpr std::array<std::string_view, 4> kKeys = {"init", "min", "max", "step"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto n = json_util::num_field(fields, op, kKeys[i], path);
        if (!n) return std::move(n).take_error();
        v[i] = *n;
    }
    return SliderRange{v[0], v[1], v[2], v[3]};
}

// The number a signal is: libfaust's table constructors take nothing else
// as a size, and throw on anything else.
std::optional<double> number_of(Signal s) {
    // Accepts null, so callers can pass the missing output of a failed conversion and get "no
    // number" back. An int constant converts to double without loss.
    int i = 0;
    double d = 0.0;
    if (s != nullptr && lib().CisSigInt(s, &i)) return i;
    if (s != nullptr && lib().CisSigReal(s, &d)) return d;
    return std::nullopt;
}

// What a signal's values may be, as far as a few plain shapes tell: numbers,
// widgets, casts, sums, differences, products, comparisons and selections.
// None for anything else, which is all libfaust's own range analysis is left
// with. `depth` bounds the walk (signals may nest deeply).
struct Range {
    // Both ends are inclusive. Results of `range_of` are finite with `lo` not above `hi`, which
    // the interval arithmetic relies on.
    double lo, hi;
};

// A walk that goes too deep gives up with "unknown" instead of failing. For a delay this means it
// is counted at kMaxVariableDelay, so the answer stays an upper bound.
std::optional<Range> range_of(Signal s, int depth = 0) {
    if (s == nullptr || depth > 64) return std::nullopt;
    const LibFaust& f = lib();
    // Turns ends that are infinite or NaN into "unknown". Adding two ranges that reach 1e308, for
    // example, overflows to infinity, and a bound like that could not be counted or clamped to.
    const auto finite = [](Range r) -> std::optional<Range> {
        if (!std::isfinite(r.lo) || !std::isfinite(r.hi) || r.lo > r.hi) return std::nullopt;
        return r;
    };
    if (const auto n = number_of(s)) return finite(Range{*n, *n});
    Signal label = nullptr, init = nullptr, min = nullptr, max = nullptr, step = nullptr;
    if (f.CisSigHSlider(s, &label, &init, &min, &max, &step) ||
        f.CisSigVSlider(s, &label, &init, &min, &max, &step) ||
        f.CisSigNumEntry(s, &label, &init, &min, &max, &step)) {
        // The bounds of a widget are signals themselves and must be constants to be of use here.
        // They are sorted, so a slider written with min 10 and max 0 still gives the range 0 to
        // 10.
        const auto lo = number_of(min);
        const auto hi = number_of(max);
        if (!lo || !hi) return std::nullopt;
        return finite(Range{std::min(*lo, *hi), std::max(*lo, *hi)});
    }
    if (f.CisSigButton(s, &label) || f.CisSigCheckbox(s, &label)) return Range{0.0, 1.0};
    Signal x = nullptr, y = nullptr, z = nullptr;
    if (f.CisSigIntCast(s, &x)) {
        const auto r = range_of(x, depth + 1);
        if (!r) return std::nullopt;
        // Truncation never reverses the order of two numbers, so truncating the ends is enough:
        // 2.7 to 5.9 becomes 2 to 5.
        return finite(Range{std::trunc(r->lo), std::trunc(r->hi)});
    }
    if (f.CisSigFloatCast(s, &x)) return range_of(x, depth + 1);
    // The selector `x` is not examined. Either branch may be chosen, so the result spans both: 0
    // to 4 and 10 to 12 give 0 to 12. If one branch is unknown, the whole is.
    if (f.CisSigSelect2(s, &x, &y, &z)) {
        const auto a = range_of(y, depth + 1);
        const auto b = range_of(z, depth + 1);
        if (!a || !b) return std::nullopt;
        return Range{std::min(a->lo, b->lo), std::max(a->hi, b->hi)};
    }
    int op = 0;
    if (f.CisSigBinOp(s, &op, &x, &y)) {
        // Comparisons yield 0 or 1 whatever their operands, so this comes before the operands are
        // walked. The test relies on kGT to kNE being consecutive values with just comparisons
        // between them.
        if (op >= kGT && op <= kNE) return Range{0.0, 1.0};
        if (op != kAdd && op != kSub && op != kMul) return std::nullopt;
        const auto a = range_of(x, depth + 1);
        const auto b = range_of(y, depth + 1);
        if (!a || !b) return std::nullopt;
        if (op == kAdd) return finite(Range{a->lo + b->lo, a->hi + b->hi});
        // The smallest difference takes the largest subtrahend, and the other way round: 0 to 10
        // minus 2 to 3 gives -3 to 8.
        if (op == kSub) return finite(Range{a->lo - b->hi, a->hi - b->lo});
        // With negative ends, either extreme can come from any pair of ends, so the four products
        // are compared. For -2 to 3 times 4 to 5 they are -8, -10, 12 and 15, giving -10 to 15.
        const double p[] = {a->lo * b->lo, a->lo * b->hi, a->hi * b->lo, a->hi * b->hi};
        return finite(Range{*std::min_element(std::begin(p), std::end(p)),
                            *std::max_element(std::begin(p), std::end(p))});
    }
    return std::nullopt;
}

// The entries of one graph's delay lines and tables so far.
struct MemoryBudget {
    // Starts at zero for each document and grows as nodes are built. A refused charge leaves it
    // unchanged, so it stays at or below kMaxGraphEntries.
    std::int64_t used = 0;

    // Counts `entries` more, or refuses with "{op}{of}{entries}{unit}" and
    // the budget.
    Status charge(std::string_view op, std::string_view of, double entries, std::string_view unit,
                  std::string_view path) {
        // Compared as doubles against what is left, before the cast below, so a huge or infinite
        // amount is refused instead of overflowing the integer. With 30 entries left, 30 pass and
        // 31 do not.
        if (entries > static_cast<double>(kMaxGraphEntries - used))
            return error(err(path, op_name(op) + std::string(of) + fmt::plain(entries) + std::string(unit) +
                                       ": the delays and tables of a graph hold at most " +
                                       std::to_string(kMaxGraphEntries) + " entries in all"));
        used += static_cast<std::int64_t>(entries);
        return ok_status();
    }

    // One more table of `op` whose size is the signal `size` (none when the
    // inputs give no signal for it).
    Status add_table(std::string_view op, Signal size, std::string_view path) {
        // An absent signal and one that is not constant end in the same refusal. NaN is singled
        // out because it would compare false against the budget and slip through as if it fitted.
        const auto n = number_of(size);
        if (!n || std::isnan(*n)) return error(err(path, op_name(op) + " needs a number as its table size"));
        // Fractions round up and sizes of zero or below count nothing: 100.5 is charged as 101 and
        // -3 as 0.
        return charge(op, " of ", *n > 0.0 ? std::ceil(*n) : 0.0, " entries", path);
    }

    // One more delay whose amount is the signal `amount` (none when the
    // inputs give no signal for it). A constant amount is counted as it is;
    // any other is counted by the most it can be (kMaxVariableDelay when
    // that is unknown) and must be clamped there, which the returned bound
    // says: libfaust sizes the line by the amount's range, which may be
    // wider or unbounded, and clamped it never exceeds what was counted.
    Result<std::optional<int>> add_delay(std::string_view op, Signal amount, std::string_view path) {
        // A constant needs no clamp, since the amount counted is already the amount used. The
        // empty optional tells the caller to leave the input as it is.
        if (const auto n = number_of(amount)) {
            if (std::isnan(*n)) return std::optional<int>();  // libfaust refuses it
            Status counted = charge(op, " of ", *n > 0.0 ? std::ceil(*n) : 0.0, " samples", path);
            if (!counted.ok()) return std::move(counted).take_error();
            return std::optional<int>();
        }
        const auto r = range_of(amount);
        // A range ending at 47.3 is counted and clamped at 48, and one that lies wholly below zero
        // at 0. Only the upper end matters for the length of the line.
        const double most = r ? std::max(std::ceil(r->hi), 0.0) : static_cast<double>(kMaxVariableDelay);
        Status counted = charge(op, " of up to ", most, " samples", path);
        if (!counted.ok()) return std::move(counted).take_error();
        // Cast after the charge has succeeded, when `most` is known to be no larger than
        // kMaxGraphEntries.
        return std::optional<int>(static_cast<int>(most));
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Box graphs

namespace boxes {

namespace {

// One document's build: the path of the node being built, the caller's C
// strings, the fragment memo and the label-path prefix of enclosing groups.
struct BoxBuild {
    // Extended and restored by PathScope during the walk, so at any moment it names the node whose
    // error would be reported.
    std::string path = "$";
    // Owned by the caller, because the boxes are handed out after this struct is gone and may
    // still refer to the labels.
    CStrings& strings;
    // Keyed by the whole source text. The built-in fragments and the user's "faust" sources share
    // it.
    std::unordered_map<std::string, Box> memo;
    // Either empty or ending in a slash, so a label can be appended directly.
    std::string groups;
    MemoryBudget memory;
};

// Declared ahead because the walk is mutually recursive: `build` calls `build_op`, which reaches
// `build_children`, which calls `build` for each input.
Result<Box> build(const json::Value& node, BoxBuild& b);

Box number_box(const json::Value& v) {
    return is_int32(v) ? lib().CboxInt(static_cast<int>(v.to_i64())) : lib().CboxReal(v.as_double());
}

// Builds depth first and left to right, stopping at the first failure. The memory budget is
// therefore used up in document order, and the refusal names the node that went over it.
Result<std::vector<Box>> build_children(const std::vector<json::Value>& in, BoxBuild& b) {
    std::vector<Box> out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        PathScope scope(b.path, ".in[", i);
        auto box = build(in[i], b);
        if (!box) return std::move(box).take_error();
        out.push_back(*box);
    }
    return out;
}

Result<Box> dsp_to_boxes(const std::string& source, BoxBuild& b) {
    // A hit skips the checks below, which is sound because a source is stored after it has passed
    // them.
    if (auto it = b.memo.find(source); it != b.memo.end()) return it->second;
    // The source is handed over as a C string. With a NUL inside, the import check would look at
    // the full text while libfaust compiled just the part before it.
    if (source.find('\0') != std::string::npos) return error(err(b.path, "NUL byte in Faust source"));
    // Imports are checked on the text before compiling, since compiling is what would resolve
    // them.
    if (Status local = imports::check(source); !local.ok()) return error(err(b.path, local.error()));
    FaustArgs args = FaustArgs::defaults();
    int inputs = 0;
    int outputs = 0;
    // Zeroed so that the buffer reads as an empty string if libfaust fails without writing a
    // message.
    char buffer[kErrorBufferSize] = {};
    Box box =
        lib().CDSPToBoxes("fragment", source.c_str(), args.argc(), args.data(), &inputs, &outputs, buffer);
    if (box == nullptr) return error(err(b.path, error_text(buffer, sizeof buffer)));
    // This check needs the compiled box, so it cannot be done with the one on the text. It comes
    // before the memo insertion, so a refused fragment is not handed out by a later lookup.
    if (Status allowed = foreign::check_box(box); !allowed.ok()) return error(err(b.path, allowed.error()));
    b.memo.emplace(source, box);
    return box;
}

Result<Box> faust_fragment(const json::Value& fields, BoxBuild& b) {
    const json::Value* src = fields.find("src");
    if (src == nullptr || !src->is_string())
        return error(err(b.path, "`faust` needs a \"src\" string of Faust source"));
    return dsp_to_boxes(src->as_string(), b);
}

Result<std::vector<Box>> checked_children(const json::Value& fields, std::string_view op, BoxBuild& b,
                                          std::size_t least, std::size_t most) {
    // The count is settled before a child is built, so a node with the wrong number of inputs is
    // reported as such even if one of those inputs is faulty too.
    auto in = json_util::inputs(fields, op, b.path, least, most);
    if (!in) return std::move(in).take_error();
    return build_children(**in, b);
}

// The two-input combination of the left folds.
using BuildOp = Box (*)(Box, Box);

// Combines from the left: a, b, c becomes op(op(a, b), c). The list must not be empty, which
// callers ensure through their minimum count. A single input comes back unchanged.
Box fold(const std::vector<Box>& in, BuildOp op) {
    Box acc = in.front();
    for (std::size_t i = 1; i < in.size(); ++i) acc = op(acc, in[i]);
    return acc;
}

// Places the inputs side by side and feeds them into the table primitive that `table` makes. The
// size has to be found and charged before that, while the inputs can still be turned into signals
// on their own.
Result<Box> table_op(const json::Value& fields, std::string_view op, BoxBuild& b, std::size_t least,
                     std::size_t most, Box (*table)()) {
    auto in = checked_children(fields, op, b, least, most);
    if (!in) return std::move(in).take_error();
    const Box inputs = fold(*in, lib().CboxPar);
    // The size is the first output of the inputs side by side, whichever
    // input it comes from; libfaust gives it folded to a number when it is
    // a constant.
    char buffer[kErrorBufferSize] = {};
    Signal* outputs = lib().CboxesToSignals(inputs, buffer);
    // A failed conversion gives null, which `add_table` refuses as "no number". The array is
    // released before `sized` is examined, so both outcomes free it.
    Status sized = b.memory.add_table(op, outputs != nullptr ? outputs[0] : nullptr, b.path);
    if (outputs != nullptr) lib().freeCMemory(outputs);
    if (!sized.ok()) return std::move(sized).take_error();
    return lib().CboxSeq(inputs, table());
}

// The operation's inputs, then `fragment`'s box after them.
Result<Box> through_fragment(const json::Value& fields, std::string_view op, BoxBuild& b, std::size_t n,
                             const std::string& fragment) {
    // `n` must equal the number of inputs of the fragment's box, since the sequence connects the
    // inputs to it one to one. Errors in the inputs are reported before the fragment is compiled.
    auto in = checked_children(fields, op, b, n, n);
    if (!in) return std::move(in).take_error();
    auto f = dsp_to_boxes(fragment, b);
    if (!f) return f;
    return lib().CboxSeq(fold(*in, lib().CboxPar), *f);
}

// A widget label, under the label paths of the enclosing groups.
Result<const char*> widget_label(const json::Value& fields, BoxBuild& b) {
    auto label = json_util::label_field(fields, b.path, b.strings);
    // Returns both a failure and a label outside any group as they are.
    if (!label || b.groups.empty()) return label;
    // Inside a "vgroup" labelled b within an "hgroup" labelled a, the prefix is "h:a/v:b/", so the
    // label gain becomes "h:a/v:b/gain". The joined text needs its own entry in `strings`, because
    // the pointer to it must outlive this call.
    b.strings.push_back(b.groups + *label);
    return b.strings.back().c_str();
}

// Rounding half away from zero. This libfaust has no round primitive; the
// difference y - floor(y) is exact, so the halfway test is too.
const std::string kRoundFragment =
    "process = \\(x).(select2(x < 0, r(x), 0 - r(0 - x)))\n"
    "with { r(y) = floor(y) + (y - floor(y) >= 0.5); };";

using Unary = Box (*)(Box);
using Binary = Box (*)(Box, Box);
using Slider = Box (*)(const char*, Box, Box, Box, Box);

// The table is filled on the first call from the loaded library's function pointers, so `lib()`
// must be ready by then. The keys view string literals, which live as long as the program. The
// same holds for the other operation tables.
const std::unordered_map<std::string_view, Unary>& unary_ops() {
    static const std::unordered_map<std::string_view, Unary> ops = {
        {"sin", lib().CboxSinAux},         {"tan", lib().CboxTanAux},
        {"exp", lib().CboxExpAux},         {"log", lib().CboxLogAux},
        {"abs", lib().CboxAbsAux},         {"asin", lib().CboxAsinAux},
        {"acos", lib().CboxAcosAux},       {"atan", lib().CboxAtanAux},
        {"sqrt", lib().CboxSqrtAux},       {"ceil", lib().CboxCeilAux},
        {"rint", lib().CboxRintAux},       {"floor", lib().CboxFloorAux},
        {"exp10", lib().CboxExp10Aux},     {"log10", lib().CboxLog10Aux},
        {"intcast", lib().CboxIntCastAux}, {"floatcast", lib().CboxFloatCastAux}};
    return ops;
}

// "rec" is a composition, not arithmetic, but it sits here because it takes exactly two boxes and
// is not folded over more.
const std::unordered_map<std::string_view, Binary>& binary_ops() {
    static const std::unordered_map<std::string_view, Binary> ops = {
        {"add", lib().CboxAddAux}, {"sub", lib().CboxSubAux},     {"mul", lib().CboxMulAux},
        {"div", lib().CboxDivAux}, {"pow", lib().CboxPowAux},     {"min", lib().CboxMinAux},
        {"max", lib().CboxMaxAux}, {"gt", lib().CboxGTAux},       {"lt", lib().CboxLTAux},
        {"ge", lib().CboxGEAux},   {"le", lib().CboxLEAux},       {"eq", lib().CboxEQAux},
        {"ne", lib().CboxNEAux},   {"and", lib().CboxANDAux},     {"or", lib().CboxORAux},
        {"xor", lib().CboxXORAux}, {"atan2", lib().CboxAtan2Aux}, {"rec", lib().CboxRec}};
    return ops;
}

// Also read by `folds_inputs` and `composition_depth`, so an entry added here changes how depth is
// counted as well as how the operation is built.
const std::unordered_map<std::string_view, BuildOp>& fold_ops() {
    static const std::unordered_map<std::string_view, BuildOp> ops = {{"seq", lib().CboxSeq},
                                                                      {"par", lib().CboxPar},
                                                                      {"split", lib().CboxSplit},
                                                                      {"merge", lib().CboxMerge}};
    return ops;
}

// A delay line, counted against the graph's budget by its amount (the
// first output of the amount's box), the amount clamped where the budget
// says.
Result<Box> delay_op(const json::Value& fields, std::string_view op, BoxBuild& b) {
    auto in = checked_children(fields, op, b, 2, 2);
    if (!in) return std::move(in).take_error();
    Box amount = (*in)[1];
    char buffer[kErrorBufferSize] = {};
    // The budget examines signals, not boxes, so the amount is converted just to be measured.
    // Unlike a table size, a null result is no refusal: the delay is then counted at
    // kMaxVariableDelay and clamped there.
    Signal* outputs = lib().CboxesToSignals(amount, buffer);
    auto most = b.memory.add_delay(op, outputs != nullptr ? outputs[0] : nullptr, b.path);
    if (outputs != nullptr) lib().freeCMemory(outputs);
    if (!most) return std::move(most).take_error();
    // The outer star asks whether a bound was returned, the double star reads it. A slider from 0
    // to 100 as the amount becomes min(slider, 100), while a constant 100 is used as it stands.
    if (*most) amount = lib().CboxMinAux(amount, lib().CboxInt(**most));
    return lib().CboxDelayAux((*in)[0], amount);
}

// Looks in the three tables first, then tries the operations with their own fields or input rules.
// A name found nowhere falls through to the error at the end.
Result<Box> build_op(const json::Value& fields, const std::string& op, BoxBuild& b) {
    if (op == "delay") return delay_op(fields, op, b);
    if (auto it = unary_ops().find(op); it != unary_ops().end()) {
        auto in = checked_children(fields, op, b, 1, 1);
        if (!in) return std::move(in).take_error();
        return it->second((*in)[0]);
    }
    if (auto it = binary_ops().find(op); it != binary_ops().end()) {
        auto in = checked_children(fields, op, b, 2, 2);
        if (!in) return std::move(in).take_error();
        return it->second((*in)[0], (*in)[1]);
    }
    if (auto it = fold_ops().find(op); it != fold_ops().end()) {
        auto in = checked_children(fields, op, b, 2, json_util::kUnbounded);
        if (!in) return std::move(in).take_error();
        return fold(*in, it->second);
    }
    if (op == "cos") return through_fragment(fields, op, b, 1, "process = cos;");
    if (op == "round") return through_fragment(fields, op, b, 1, kRoundFragment);
    if (op == "fmod") return through_fragment(fields, op, b, 2, "process = fmod;");
    if (op == "select2" || op == "select3") {
        // The selector counts as an input, so "select2" takes three and "select3" four.
        const std::size_t n = op == "select2" ? 3 : 4;
        auto in = checked_children(fields, op, b, n, n);
        if (!in) return std::move(in).take_error();
        const auto& x = *in;
        return n == 3 ? lib().CboxSelect2Aux(x[0], x[1], x[2]) : lib().CboxSelect3Aux(x[0], x[1], x[2], x[3]);
    }
    // Faust's rdtable takes size, content and read index, and rwtable adds a write index and a
    // written signal. One input fewer is allowed because a box may have several outputs: a
    // waveform supplies both size and content.
    if (op == "rdtable") return table_op(fields, op, b, 2, 3, lib().CboxReadOnlyTable);
    if (op == "rwtable") return table_op(fields, op, b, 4, 5, lib().CboxWriteReadTable);
    if (op == "int") {
        auto v = int_value(fields, b.path);
        if (!v) return std::move(v).take_error();
        return lib().CboxInt(*v);
    }
    if (op == "real" || op == "float") {
        auto v = real_value(fields, op, b.path);
        if (!v) return std::move(v).take_error();
        return lib().CboxReal(*v);
    }
    if (op == "wire") return lib().CboxWire();
    if (op == "cut") return lib().CboxCut();
    if (op == "hslider" || op == "vslider" || op == "nentry") {
        auto label = widget_label(fields, b);
        if (!label) return std::move(label).take_error();
        auto r = slider_range(fields, op, b.path);
        if (!r) return std::move(r).take_error();
        const Slider make = op == "hslider"   ? lib().CboxHSlider
                            : op == "vslider" ? lib().CboxVSlider
                                              : lib().CboxNumEntry;
        // The four numbers become real boxes even when written as integers, so a slider with init
        // 5 starts at 5.0.
        return make(*label, lib().CboxReal(r->init), lib().CboxReal(r->min), lib().CboxReal(r->max),
                    lib().CboxReal(r->step));
    }
    if (op == "button" || op == "checkbox") {
        auto label = widget_label(fields, b);
        if (!label) return std::move(label).take_error();
        return op == "button" ? lib().CboxButton(*label) : lib().CboxCheckbox(*label);
    }
    if (op == "hgroup" || op == "vgroup") {
        auto label = json_util::label_field(fields, b.path, b.strings);
        if (!label) return std::move(label).take_error();
        // Label and input count are checked before the prefix is touched, so these early returns
        // have nothing to undo.
        auto in = json_util::inputs(fields, op, b.path, 1, 1);
        if (!in) return std::move(in).take_error();
        const std::size_t outer = b.groups.size();
        b.groups += op == "hgroup" ? "h:" : "v:";
        b.groups += *label;
        b.groups += '/';
        auto children = build_children(**in, b);
        // Cut back before the result is examined, so the prefix is restored on failure as well as
        // on success. Without it, widgets of a following sibling would land in this group.
        b.groups.resize(outer);
        if (!children) return std::move(children).take_error();
        // The child's box is returned as it is. The group exists just in the labels of the widgets
        // inside.
        return (*children)[0];
    }
    if (op == "fconst" || op == "fvar") {
        auto f = json_util::foreign_args(fields, op, b.path, b.strings);
        if (!f) return std::move(f).take_error();
        const SType type = f->type == 1 ? kSReal : kSInt;
        return op == "fconst" ? lib().CboxFConst(type, f->name, f->file)
                              : lib().CboxFVar(type, f->name, f->file);
    }
    if (op == "waveform") {
        auto values = waveform_values(fields, b.path, [](const json::Value& v) { return number_box(v); });
        if (!values) return std::move(values).take_error();
        // `values` stays alive through the call, and its null terminator tells libfaust where the
        // numbers end.
        return lib().CboxWaveform(values->data());
    }
    if (op == "faust") return faust_fragment(fields, b);
    return error(err(b.path, "unknown op " + json_util::quoted(op)));
}

// Numbers and the two string shorthands are leaves handled here, and objects go on to `build_op`.
// Errors carry the path of this node, since its parent has already appended the index.
Result<Box> build(const json::Value& node, BoxBuild& b) {
    if (node.is_number()) return number_box(node);
    if (node.is_string()) {
        const std::string& s = node.as_string();
        if (s == "!") return lib().CboxCut();
        if (s == "_") return lib().CboxWire();
        return error(err(b.path, "unknown shorthand " + json_util::quoted(s) + " (expected \"_\" or \"!\")"));
    }
    if (node.is_object()) {
        const json::Value* op = node.find("op");
        if (op == nullptr) return error(err(b.path, "missing \"op\" field"));
        if (!op->is_string()) return error(err(b.path, "\"op\" must be a string"));
        return build_op(node, op->as_string(), b);
    }
    return error(err(b.path, "expected a box: number, \"_\", \"!\" or {\"op\": \xE2\x80\xA6} object"));
}

// Operations whose inputs are folded side by side or in a row: a level per
// input after the first.
bool folds_inputs(std::string_view op) {
    // Must stay in step with the operations that `build_op` sends through `fold`. "cos" and
    // "round" have a single input and add no fold level, but are listed for the one level their
    // fragment adds.
    return fold_ops().contains(op) || op == "rdtable" || op == "rwtable" || op == "cos" || op == "round" ||
           op == "fmod";
}

// How deep the boxes of `node` compose, read from the document's shape: a
// leaf is 1, an operation two levels over its deepest input (its inputs side
// by side, then the operation), a fold one level per input after the first.
// Past kMaxCompositionDepth, `fail` holds the refusal at the first node
// found that deep and the result is 0. The document nests at most 128
// levels (the JSON reader's limit), so the recursion is shallow.
int composition_depth(const json::Value& node, std::string& path, std::string& fail) {
    const json::Value* op = node.is_object() ? node.find("op") : nullptr;
    const json::Value* in = node.is_object() ? node.find("in") : nullptr;
    // A node of the wrong shape counts as a leaf here and is left to `build`, which reports the
    // exact problem.
    if (op == nullptr || !op->is_string() || in == nullptr || !in->is_array()) return 1;
    const auto& items = in->as_array();
    std::vector<int> depths;
    depths.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PathScope scope(path, ".in[", i);
        const int d = composition_depth(items[i], path, fail);
        // A real depth is at least 1, so 0 can serve as the failure mark. `fail` already holds the
        // message with the inner node's path and is passed up untouched.
        if (d == 0) return 0;
        depths.push_back(d);
    }
    // Wide because a fold adds a level per input and "in" may be long. The narrowing cast at the
    // end comes after the limit check.
    std::int64_t depth = 1;
    if (folds_inputs(op->as_string()) && !depths.empty()) {
        depth = depths.front();
        // Follows the left fold: three leaves give 1, 2, 3. Depths 1, 1, 9 give 2 and then 10, as
        // a deep late input outweighs what came before.
        for (std::size_t i = 1; i < depths.size(); ++i) depth = 1 + std::max<std::int64_t>(depth, depths[i]);
        // Tables and fragments put one more sequence after the fold, so an "rdtable" over three
        // leaves is 3 + 1 = 4 deep and a "cos" over one leaf is 2.
        if (!fold_ops().contains(op->as_string())) depth += 1;
    } else if (!depths.empty()) {
        // An "add" of two leaves is 2 + 1 = 3 deep, and an "add" with that as an input is 5.
        // Groups are counted this way too, although `build_op` adds no box for them.
        depth = 2 + *std::max_element(depths.begin(), depths.end());
    }
    if (depth > kMaxCompositionDepth) {
        fail = err(path, op_name(op->as_string()) + " composes " + std::to_string(depth) +
                             " levels deep: a box graph composes at most " +
                             std::to_string(kMaxCompositionDepth) + " levels deep");
        return 0;
    }
    return static_cast<int>(depth);
}

}  // namespace

// Measures the depth of the whole document first, so one that composes too deeply is refused
// before any box is made. The box may refer to labels in `strings`, so the caller keeps that
// container alive while using it.
Result<void*> build_process(const json::Value& document, CStrings& strings) {
    {
        std::string path = "$";
        std::string fail;
        if (composition_depth(document, path, fail) == 0) return error(std::move(fail));
    }
    // A fresh state for each document: the memo and the memory budget are not carried from one to
    // the next.
    BoxBuild b{.path = "$", .strings = strings, .memo = {}, .groups = {}, .memory = {}};
    auto box = build(document, b);
    if (!box) return std::move(box).take_error();
    return static_cast<void*>(*box);
}

}  // namespace boxes

// ---------------------------------------------------------------------------
// Signal graphs

namespace signals {

namespace {

// The signal counterpart of BoxBuild. It has no memo and no group prefix, since signal operations
// use neither fragments nor groups.
struct SigBuild {
    std::string path = "$";
    CStrings& strings;
    MemoryBudget memory;
};

Result<Signal> build(const json::Value& node, SigBuild& s);

// Must follow the same number rule as `number_box`, so that a literal means the same in both kinds
// of graph.
Signal number_signal(const json::Value& v) {
    return is_int32(v) ? lib().CsigInt(static_cast<int>(v.to_i64())) : lib().CsigReal(v.as_double());
}

Result<std::vector<Signal>> build_children(const std::vector<json::Value>& in, SigBuild& s) {
    std::vector<Signal> out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        PathScope scope(s.path, ".in[", i);
        auto sig = build(in[i], s);
        if (!sig) return std::move(sig).take_error();
        out.push_back(*sig);
    }
    return out;
}

// Takes one exact count instead of a range, because a signal node stands for a single signal and
// cannot fill two inputs at once.
Result<std::vector<Signal>> checked_children(const json::Value& fields, std::string_view op, SigBuild& s,
                                             std::size_t n) {
    auto in = json_util::inputs(fields, op, s.path, n, n);
    if (!in) return std::move(in).take_error();
    return build_children(**in, s);
}

// Has the shape of the one-input constructors, so the table below can hold it beside libfaust's
// own functions.
Signal delay1(Signal x) {
    return lib().CsigDelay(x, lib().CsigInt(1));
}

using Unary = Signal (*)(Signal);
using Binary = Signal (*)(Signal, Signal);
using Slider = Signal (*)(const char*, Signal, Signal, Signal, Signal);

// "recursion" takes its body as an ordinary input. Inside that body the op "self" stands for the
// recursion's own output, so the two are meant to be used together.
const std::unordered_map<std::string_view, Unary>& unary_ops() {
    static const std::unordered_map<std::string_view, Unary> ops = {{"sin", lib().CsigSin},
                                                                    {"cos", lib().CsigCos},
                                                                    {"tan", lib().CsigTan},
                                                                    {"exp", lib().CsigExp},
                                                                    {"log", lib().CsigLog},
                                                                    {"abs", lib().CsigAbs},
                                                                    {"asin", lib().CsigAsin},
                                                                    {"acos", lib().CsigAcos},
                                                                    {"atan", lib().CsigAtan},
                                                                    {"sqrt", lib().CsigSqrt},
                                                                    {"ceil", lib().CsigCeil},
                                                                    {"rint", lib().CsigRint},
                                                                    {"floor", lib().CsigFloor},
                                                                    {"exp10", lib().CsigExp10},
                                                                    {"log10", lib().CsigLog10},
                                                                    {"intcast", lib().CsigIntCast},
                                                                    {"floatcast", lib().CsigFloatCast},
                                                                    {"delay1", delay1},
                                                                    {"recursion", lib().CsigRecursion}};
    return ops;
}

// Differs from the box table: "rem", "lsh", "rsh", "fmod" and "remainder" are direct constructors
// here, and "rec" is absent because signal recursion has a single input.
const std::unordered_map<std::string_view, Binary>& binary_ops() {
    static const std::unordered_map<std::string_view, Binary> ops = {
        {"add", lib().CsigAdd},         {"sub", lib().CsigSub},   {"mul", lib().CsigMul},
        {"div", lib().CsigDiv},         {"rem", lib().CsigRem},   {"pow", lib().CsigPow},
        {"min", lib().CsigMin},         {"max", lib().CsigMax},   {"gt", lib().CsigGT},
        {"lt", lib().CsigLT},           {"ge", lib().CsigGE},     {"le", lib().CsigLE},
        {"eq", lib().CsigEQ},           {"ne", lib().CsigNE},     {"and", lib().CsigAND},
        {"or", lib().CsigOR},           {"xor", lib().CsigXOR},   {"lsh", lib().CsigLeftShift},
        {"rsh", lib().CsigARightShift}, {"fmod", lib().CsigFmod}, {"remainder", lib().CsigRemainder},
        {"atan2", lib().CsigAtan2}};
    return ops;
}

Result<Signal> build_op(const json::Value& fields, const std::string& op, SigBuild& s) {
    if (op == "delay") {
        // Counted against the graph's budget, the amount clamped where the
        // budget says.
        auto in = checked_children(fields, op, s, 2);
        if (!in) return std::move(in).take_error();
        Signal amount = (*in)[1];
        // The amount is a signal already, so it goes to the budget without the conversion that the
        // box version needs.
        auto most = s.memory.add_delay(op, amount, s.path);
        if (!most) return std::move(most).take_error();
        // An amount from a slider of 0 to 1000 becomes min(slider, 1000). This bounds the range
        // libfaust sees by the number of samples that was charged.
        if (*most) amount = lib().CsigMin(amount, lib().CsigInt(**most));
        return lib().CsigDelay((*in)[0], amount);
    }
    if (auto it = unary_ops().find(op); it != unary_ops().end()) {
        auto in = checked_children(fields, op, s, 1);
        if (!in) return std::move(in).take_error();
        return it->second((*in)[0]);
    }
    if (auto it = binary_ops().find(op); it != binary_ops().end()) {
        auto in = checked_children(fields, op, s, 2);
        if (!in) return std::move(in).take_error();
        return it->second((*in)[0], (*in)[1]);
    }
    if (op == "self") return lib().CsigSelf();
    if (op == "input") {
        const json::Value* v = fields.find("index");
        // The 32-bit test comes before `to_i64` reads the value. An index of 1.0 is refused as
        // well, because it is written as a real.
        if (v == nullptr || !v->is_number() || !is_int32(*v) || v->to_i64() < 0)
            return error(err(s.path, "`input` needs a non-negative integer \"index\""));
        // Valid indices run from 0 to kMaxBuses - 1.
        if (v->to_i64() >= static_cast<std::int64_t>(kMaxBuses))
            return error(err(s.path, "`input` needs an \"index\" below " + std::to_string(kMaxBuses) +
                                         " (a def has at most " + std::to_string(kMaxBuses) + " inputs)"));
        return lib().CsigInput(static_cast<int>(v->to_i64()));
    }
    if (op == "int") {
        auto v = int_value(fields, s.path);
        if (!v) return std::move(v).take_error();
        return lib().CsigInt(*v);
    }
    if (op == "real" || op == "float") {
        auto v = real_value(fields, op, s.path);
        if (!v) return std::move(v).take_error();
        return lib().CsigReal(*v);
    }
    if (op == "select2") {
        auto in = checked_children(fields, op, s, 3);
        if (!in) return std::move(in).take_error();
        return lib().CsigSelect2((*in)[0], (*in)[1], (*in)[2]);
    }
    if (op == "select3") {
        auto in = checked_children(fields, op, s, 4);
        if (!in) return std::move(in).take_error();
        return lib().CsigSelect3((*in)[0], (*in)[1], (*in)[2], (*in)[3]);
    }
    if (op == "rdtable") {
        auto in = checked_children(fields, op, s, 3);
        if (!in) return std::move(in).take_error();
        // The first input is the size. It is checked before the table constructor runs, which
        // throws on a size that is no number. Delays and tables among the inputs have already been
        // charged by then.
        if (Status sized = s.memory.add_table(op, (*in)[0], s.path); !sized.ok())
            return std::move(sized).take_error();
        return lib().CsigReadOnlyTable((*in)[0], (*in)[1], (*in)[2]);
    }
    if (op == "rwtable") {
        auto in = checked_children(fields, op, s, 5);
        if (!in) return std::move(in).take_error();
        if (Status sized = s.memory.add_table(op, (*in)[0], s.path); !sized.ok())
            return std::move(sized).take_error();
        const auto& x = *in;
        return lib().CsigWriteReadTable(x[0], x[1], x[2], x[3], x[4]);
    }
    if (op == "hslider" || op == "vslider" || op == "nentry") {
        // The label is used as written, with no group prefix.
        auto label = json_util::label_field(fields, s.path, s.strings);
        if (!label) return std::move(label).take_error();
        auto r = slider_range(fields, op, s.path);
        if (!r) return std::move(r).take_error();
        const Slider make = op == "hslider"   ? lib().CsigHSlider
                            : op == "vslider" ? lib().CsigVSlider
                                              : lib().CsigNumEntry;
        return make(*label, lib().CsigReal(r->init), lib().CsigReal(r->min), lib().CsigReal(r->max),
                    lib().CsigReal(r->step));
    }
    if (op == "button" || op == "checkbox") {
        auto label = json_util::label_field(fields, s.path, s.strings);
        if (!label) return std::move(label).take_error();
        return op == "button" ? lib().CsigButton(*label) : lib().CsigCheckbox(*label);
    }
    if (op == "hbargraph" || op == "vbargraph") {
        auto label = json_util::label_field(fields, s.path, s.strings);
        if (!label) return std::move(label).take_error();
        // The numbers are read before the input is built, so a missing "min" or "max" is reported
        // ahead of errors deeper down. Bargraphs exist in signal graphs alone; the box builder has
        // no such op.
        auto min = json_util::num_field(fields, op, "min", s.path);
        if (!min) return std::move(min).take_error();
        auto max = json_util::num_field(fields, op, "max", s.path);
        if (!max) return std::move(max).take_error();
        auto in = checked_children(fields, op, s, 1);
        if (!in) return std::move(in).take_error();
        return op == "hbargraph"
                   ? lib().CsigHBargraph(*label, lib().CsigReal(*min), lib().CsigReal(*max), (*in)[0])
                   : lib().CsigVBargraph(*label, lib().CsigReal(*min), lib().CsigReal(*max), (*in)[0]);
    }
    if (op == "fconst" || op == "fvar") {
        auto f = json_util::foreign_args(fields, op, s.path, s.strings);
        if (!f) return std::move(f).take_error();
        // The type is 1 for "real" and 0 for "int", as `foreign_args` sets it.
        const SType type = f->type == 1 ? kSReal : kSInt;
        return op == "fconst" ? lib().CsigFConst(type, f->name, f->file)
                              : lib().CsigFVar(type, f->name, f->file);
    }
    if (op == "waveform") {
        auto values = waveform_values(fields, s.path, [](const json::Value& v) { return number_signal(v); });
        if (!values) return std::move(values).take_error();
        return lib().CsigWaveform(values->data());
    }
    return error(err(s.path, "unknown op " + json_util::quoted(op)));
}

// There are no string shorthands here: "_" and "!" describe wiring between boxes, so a string ends
// in the error below.
Result<Signal> build(const json::Value& node, SigBuild& s) {
    if (node.is_number()) return number_signal(node);
    if (node.is_object()) {
        const json::Value* op = node.find("op");
        if (op == nullptr) return error(err(s.path, "missing \"op\" field"));
        if (!op->is_string()) return error(err(s.path, "\"op\" must be a string"));
        return build_op(node, op->as_string(), s);
    }
    return error(err(s.path, "expected a signal: number or {\"op\": \xE2\x80\xA6} object"));
}

}  // namespace

Result<std::vector<void*>> build_signals(const json::Value& document, CStrings& strings) {
    if (!document.is_object()) return error(err("$", "a signal def must be a {\"signals\": [...]} object"));
    const json::Value* list = document.find("signals");
    if (list == nullptr) return error(err("$", "missing \"signals\" array"));
    if (!list->is_array()) return error(err("$", "\"signals\" must be an array"));
    // An empty list is refused, so a successful result holds at least one signal.
    if (list->as_array().empty()) return error(err("$", "\"signals\" must list at least one output"));
    // One state serves the whole list, so the outputs share a single memory budget: a delay in the
    // first output leaves less for the second.
    SigBuild s{.path = "$", .strings = strings, .memory = {}};
    std::vector<void*> out;
    out.reserve(list->as_array().size());
    for (std::size_t i = 0; i < list->as_array().size(); ++i) {
        // Paths begin with the output's position, so the second input of the first output is
        // "$.signals[0].in[1]".
        PathScope scope(s.path, ".signals[", i);
        auto sig = build(list->as_array()[i], s);
        if (!sig) return std::move(sig).take_error();
        // The results keep the order of the "signals" list, so the position in the document is the
        // position in the returned vector. One failing output discards the whole result.
        out.push_back(static_cast<void*>(*sig));
    }
    return out;
}

}  // namespace signals

}  // namespace tarnweave::faust
