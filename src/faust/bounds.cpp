/*
 * Rewrites the LLVM IR text of a Faust program so that array indices not shown to lie inside their
 * arrays are clamped at run time, and refuses programs where it cannot tell an extent. guard_ir
 * splits the text into lines, gathers types, globals and functions in a Module, settles ranges for
 * integer instance fields over a few rounds, then runs one Analysis per function to write the
 * result. An Analysis repeats passes over the body until its local slots stop changing, then emits
 * in one last pass. bounded_factory feeds it unoptimised IR, applies the division guard and has
 * the result compiled.
 */
#include "src/faust/bounds.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "src/faust/division.hpp"
#include "src/faust/faust_synth.hpp"
#include "src/faust/ir_text.hpp"
#include "src/faust/libfaust.hpp"

namespace tarnweave::faust::bounds {

namespace {

using i64 = std::int64_t;
// Passes over a function before locals that still change are given up on, and twice that before
// the passes stop altogether. guard_ir also allows twice this many rounds for its field ranges.
// Both loops end earlier when a turn changes nothing.
constexpr i64 kMaxIterations = 8;

using ir_text::split_top;
using ir_text::trim;

// substr cuts the length to what s has, so an s shorter than p simply compares unequal.
bool starts(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// Reads s as one decimal number, with every character used: "12" gives 12, while "%5", "1.5",
// "0x10", an empty text or a value past 64 bits gives none. Callers rely on this to tell a literal
// operand from a named one.
std::optional<i64> integer(std::string_view s) {
    s = trim(s);
    i64 v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// ---- types ----

struct Type;
using TypeRef = std::shared_ptr<const Type>;
// One parsed IR type. It stays Other until its text has been read to the end, and Other has no
// size, so an extent that would need it comes out unknown.
struct Type {
    enum class K : std::uint8_t { Int, Float, Double, Ptr, Array, Struct, Named, Other } k = K::Other;
    std::uint64_t n = 0;  // Int: bits; Array: elements
    TypeRef elem;         // Ptr, Array
    std::vector<TypeRef> fields;
    bool packed = false;
    // Kept with its leading % and any quotes, as the type's own line spells it, since StructMap is
    // searched by that text.
    std::string name;  // Named
};

using StructMap = std::map<std::string, TypeRef, std::less<>>;

// A type read from the front of `s`, which is advanced past it.
TypeRef parse_type(std::string_view& s) {
    // Recursive descent: a branch consumes its own text from the front of s, and the loop at the
    // end takes the pointer stars, so "[4 x float]*" becomes Ptr to Array of 4 Float. Text that is
    // no known type gives Other, with s possibly advanced part of the way.
    s = trim(s);
    auto t = std::make_shared<Type>();
    // Starts at 1 to step over the % sign. A quoted name runs to its closing quote, or to the end
    // of s when there is none. A plain one stops at the first character outside letters, digits
    // and . _ $ - so a following * is left for the pointer loop.
    auto read_name = [&]() {
        std::size_t i = 1;
        if (i < s.size() && s[i] == '"') {
            const std::size_t close = s.find('"', i + 1);
            i = close == std::string_view::npos ? s.size() : close + 1;
        } else {
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                                    s[i] == '_' || s[i] == '$' || s[i] == '-'))
                ++i;
        }
        std::string name(s.substr(0, i));
        s.remove_prefix(i);
        return name;
    };
    if (starts(s, "float")) {
        t->k = Type::K::Float;
        s.remove_prefix(5);
    } else if (starts(s, "double")) {
        t->k = Type::K::Double;
        s.remove_prefix(6);
    } else if (!s.empty() && s.front() == 'i' && s.size() > 1 &&
               std::isdigit(static_cast<unsigned char>(s[1]))) {
        std::size_t i = 1;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        t->k = Type::K::Int;
        // A number that integer cannot hold gives a width of 0, which fit answers with an unknown
        // range and shift refuses.
        t->n = static_cast<std::uint64_t>(integer(s.substr(1, i - 1)).value_or(0));
        s.remove_prefix(i);
    } else if (!s.empty() && s.front() == '%') {
        t->k = Type::K::Named;
        t->name = read_name();
    } else if (!s.empty() && (s.front() == '[' || (s.front() == '<' && !starts(s, "<{")))) {
        // A vector "<4 x float>" is read like the array "[4 x float]", with just the closing
        // character different. The condition above leaves "<{" to the packed struct branch.
        const char close = s.front() == '[' ? ']' : '>';
        s.remove_prefix(1);
        s = trim(s);
        // The first " x " belongs to the outermost array: in "[2 x [4 x float]]" it gives 2, and
        // the recursive call reads the inner 4.
        const std::size_t x = s.find(" x ");
        if (x == std::string_view::npos) return t;
        t->n = static_cast<std::uint64_t>(integer(s.substr(0, x)).value_or(0));
        s.remove_prefix(x + 3);
        t->elem = parse_type(s);
        s = trim(s);
        if (s.empty() || s.front() != close) return std::make_shared<Type>();
        s.remove_prefix(1);
        t->k = Type::K::Array;
    } else if (starts(s, "<{") || (!s.empty() && s.front() == '{')) {
        // The flag decides the layout: with it, size_of and field_offset put the fields one after
        // another without padding.
        t->packed = s.front() == '<';
        s.remove_prefix(t->packed ? 2 : 1);
        s = trim(s);
        const std::string_view end = t->packed ? "}>" : "}";
        while (!s.empty() && !starts(s, end)) {
            t->fields.push_back(parse_type(s));
            s = trim(s);
            if (!s.empty() && s.front() == ',') s.remove_prefix(1);
            s = trim(s);
            // parse_type may consume nothing when it meets a type it does not know, so without
            // this return the loop could go round for ever on the same text.
            if (t->fields.back()->k == Type::K::Other) return std::make_shared<Type>();
        }
        if (!starts(s, end)) return std::make_shared<Type>();
        s.remove_prefix(end.size());
        t->k = Type::K::Struct;
    } else {
        return t;  // Other
    }
    // One turn per star, wrapping what has been read so far: "float**" becomes Ptr to Ptr to
    // Float.
    for (s = trim(s); !s.empty() && s.front() == '*'; s = trim(s)) {
        s.remove_prefix(1);
        auto p = std::make_shared<Type>();
        p->k = Type::K::Ptr;
        p->elem = t;
        t = p;
    }
    return t;
}

// For places where the type must be the whole text. In "i32 (i8*)*" parse_type stops after i32,
// and taking that for an integer would be wrong, so leftover text gives Other.
TypeRef parse_whole(std::string_view s) {
    TypeRef t = parse_type(s);
    return trim(s).empty() ? t : std::make_shared<Type>();
}

// Follows names to the type they stand for; null when a name has no definition. The limit of 64
// steps ends a chain of names that leads back to itself. The result is then still Named, for which
// size_of gives none.
const Type* resolve(const Type* t, const StructMap& structs) {
    for (int depth = 0; t != nullptr && t->k == Type::K::Named && depth < 64; ++depth) {
        auto it = structs.find(t->name);
        t = it == structs.end() ? nullptr : it->second.get();
    }
    return t;
}

// Declared ahead because the two functions call each other: a struct's size depends on its fields'
// alignments, and a scalar's alignment is its size.
std::optional<std::uint64_t> align_of(const Type* t, const StructMap& structs, int depth = 0);

// Bytes a value of t takes in memory, or none when that cannot be told. The depth limit ends a
// struct that contains itself, which has no finite size. For {i8, double}, i8 takes byte 0, the
// double moves up from 1 to 8, and the size is 16.
std::optional<std::uint64_t> size_of(const Type* t, const StructMap& structs, int depth = 0) {
    t = resolve(t, structs);
    if (t == nullptr || depth > 64) return std::nullopt;
    switch (t->k) {
        case Type::K::Int:
            // Widths are rounded up to 1, 2, 4 or 8 bytes, so i1 takes 1. Past 64 bits the answer
            // is 0, and code that divides by a size or an alignment rules 0 out first.
            return t->n <= 8 ? 1 : t->n <= 16 ? 2 : t->n <= 32 ? 4 : t->n <= 64 ? 8 : 0;
        case Type::K::Float:
            return 4;
        case Type::K::Double:
        case Type::K::Ptr:
            return 8;
        case Type::K::Array: {
            auto e = size_of(t->elem.get(), structs, depth + 1);
            // Holds the product to 2^40 bytes. The limit is divided by the element size, instead
            // of the product being compared with it, because the product itself could wrap.
            if (!e || (*e != 0 && t->n > (std::uint64_t{1} << 40) / *e)) return std::nullopt;
            return *e * t->n;
        }
        case Type::K::Struct: {
            std::uint64_t size = 0, align = 1;
            for (const TypeRef& f : t->fields) {
                auto fs = size_of(f.get(), structs, depth + 1);
                auto fa = t->packed ? std::optional<std::uint64_t>(1) : align_of(f.get(), structs, depth + 1);
                if (!fs || !fa || *fa == 0) return std::nullopt;
                // Rounds the running size up to the field's alignment, then adds the field: at 5
                // with an alignment of 4, the field starts at 8.
                size = (size + *fa - 1) / *fa * *fa + *fs;
                align = std::max(align, *fa);
            }
            // Tail padding keeps the next element of an array of this struct aligned: {double, i8}
            // ends at 9 and counts as 16.
            return (size + align - 1) / align * align;
        }
        default:
            return std::nullopt;
    }
}

// An array aligns as its element and a struct as its strictest field, or to 1 when packed. Scalars
// fall through to size_of: i32 aligns to 4, a double or a pointer to 8.
std::optional<std::uint64_t> align_of(const Type* t, const StructMap& structs, int depth) {
    t = resolve(t, structs);
    if (t == nullptr || depth > 64) return std::nullopt;
    if (t->k == Type::K::Array) return align_of(t->elem.get(), structs, depth + 1);
    if (t->k == Type::K::Struct) {
        if (t->packed) return 1;
        std::uint64_t a = 1;
        for (const TypeRef& f : t->fields) {
            auto fa = align_of(f.get(), structs, depth + 1);
            if (!fa) return std::nullopt;
            a = std::max(a, *fa);
        }
        return a;
    }
    return size_of(t, structs, depth + 1);
}

// Uses the same rounding as size_of, and the two must stay in step or a field could seem to lie
// outside its object. In {i8, i32, double} the offsets are 0, 4 and 8. An index past the last
// field gives none. s must already be resolved to a struct.
std::optional<std::uint64_t> field_offset(const Type* s, std::size_t index, const StructMap& structs) {
    std::uint64_t off = 0;
    for (std::size_t i = 0; i <= index && i < s->fields.size(); ++i) {
        auto fs = size_of(s->fields[i].get(), structs);
        auto fa = s->packed ? std::optional<std::uint64_t>(1) : align_of(s->fields[i].get(), structs);
        if (!fs || !fa || *fa == 0) return std::nullopt;
        off = (off + *fa - 1) / *fa * *fa;
        if (i == index) return off;
        off += *fs;
    }
    return std::nullopt;
}

// Compares structure, with named types compared by name and not looked into, which also ends the
// recursion for types that point back to themselves. Two types that could not be read are unequal
// even to each other, so no match rests on text that was not understood.
bool same_type(const Type* a, const Type* b) {
    if (a == nullptr || b == nullptr || a->k != b->k || a->n != b->n) return false;
    switch (a->k) {
        case Type::K::Named:
            return a->name == b->name;
        case Type::K::Ptr:
        case Type::K::Array:
            return same_type(a->elem.get(), b->elem.get());
        case Type::K::Struct:
            if (a->packed != b->packed || a->fields.size() != b->fields.size()) return false;
            for (std::size_t i = 0; i < a->fields.size(); ++i)
                if (!same_type(a->fields[i].get(), b->fields[i].get())) return false;
            return true;
        case Type::K::Other:
            return false;
        default:
            return true;
    }
}

// ---- what a value is known to be ----

// A pointer: how many bytes from it belong to the array or object it
// points into, and where it came from when that matters.
struct Ptr {
    enum class Kind : std::uint8_t {
        Unset,    // not yet known while locals are followed
        Unknown,  // nothing can be said
        Bytes,    // `bytes` bytes
        Count,    // the function's frame count of `bytes`-byte elements
        Samples,  // the samples of the soundfile record in instance field `field`
    } kind = Kind::Unset;
    // The extent for Bytes, the size of one element for Count and Samples, and 0 for the other
    // kinds.
    i64 bytes = 0;
    // Where the pointer came from, kept beside the extent: gep and load_from need it to tell what
    // a pointer loaded through this one leads to. The extent alone could not tell a channel table
    // from a plain array of the same size.
    enum class Tag : std::uint8_t {
        None,
        Instance,       // the instance itself (the function's first parameter)
        InstanceField,  // field `field` of the instance
        Record,         // the soundfile record held in instance field `field`
        RecordMember,   // member `member` of that record
        Buffers,        // that record's channel table
        Channels,       // the audio input or output channel table
    } tag = Tag::None;
    // An index into the instance type's fields, -1 when the tag has none. It is handed along from
    // the instance through the soundfile record and its channel table to the samples, because
    // clamp goes back to this field to find the sample count.
    int field = -1;
    int member = -1;

    static Ptr unknown() { return Ptr{Kind::Unknown}; }
    static Ptr of_bytes(i64 n, Tag tag = Tag::None, int field = -1) {
        return Ptr{Kind::Bytes, n, tag, field};
    }
    bool operator==(const Ptr&) const = default;
};

// What holds whichever of two pointers it was. Unset gives way to the other side, so a slot not
// yet stored to does not spoil the result. Two Bytes pointers that agree in tag, field and member
// keep the smaller extent, 64 and 16 giving 16. Any other difference gives Unknown.
Ptr meet(const Ptr& a, const Ptr& b) {
    if (a.kind == Ptr::Kind::Unset) return b;
    if (b.kind == Ptr::Kind::Unset) return a;
    if (a == b) return a;
    if (a.kind == Ptr::Kind::Bytes && b.kind == Ptr::Kind::Bytes && a.tag == b.tag && a.field == b.field &&
        a.member == b.member) {
        Ptr m = a;
        m.bytes = std::min(a.bytes, b.bytes);
        return m;
    }
    return Ptr::unknown();
}

// An integer's range; `below_count`: less than the function's frame count.
struct Range {
    // While this is false the other members mean nothing and the integer may have any value of its
    // type.
    bool known = false;
    i64 lo = 0, hi = 0;
    // The frame count is not known until the program runs, so lo and hi cannot express it. The
    // fact is carried on its own, and inside tests it for Count pointers.
    bool below_count = false;
    bool operator==(const Range&) const = default;
};

Range exact(i64 v) {
    return Range{true, v, v, false};
}

// The smallest range that covers both: [0, 3] and [8, 8] give [0, 8]. One unknown side makes the
// result unknown, and below_count survives when both sides have it.
Range join(const Range& a, const Range& b) {
    if (!a.known || !b.known) return Range{};
    return Range{true, std::min(a.lo, b.lo), std::max(a.hi, b.hi), a.below_count && b.below_count};
}

// The lowest signed value of an integer this wide, -128 for 8 bits. bits must be at least 1, or
// the shift count would wrap. 64 is answered apart because the negation would overflow.
i64 type_min(unsigned bits) {
    return bits >= 64 ? std::numeric_limits<i64>::min() : -(i64{1} << (bits - 1));
}
// For 8 bits, 1 << 7 is 128, and 1 less is 127. The same lower limit on bits applies.
i64 type_max(unsigned bits) {
    return bits >= 64 ? std::numeric_limits<i64>::max() : (i64{1} << (bits - 1)) - 1;
}

// `v` as a `bits`-bit integer holds it: its low bits, signed.
i64 wrap(i64 v, unsigned bits) {
    // Flipping the sign bit and then subtracting it spreads the sign: for 200 as 8 bits, low is
    // 200, 200 ^ 128 is 72, and 72 - 128 is -56. A width of 0, or of 64 and more, leaves v alone,
    // since the shifts would be out of range.
    if (bits == 0 || bits >= 64) return v;
    const auto low = static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << bits) - 1);
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<i64>(low ^ sign) - static_cast<i64>(sign);
}

// `r` when it fits `bits`, else unknown (the operation may wrap).
Range fit(__int128 lo, __int128 hi, unsigned bits) {
    // The bounds arrive as 128-bit numbers so that sums and products of 64-bit ones are exact
    // before this test. For 32 bits, [1, 2147483648] is one past the top and gives an unknown
    // range. below_count is dropped in either case.
    if (bits == 0 || bits > 64 || lo < type_min(bits) || hi > type_max(bits)) return Range{};
    return Range{true, static_cast<i64>(lo), static_cast<i64>(hi), false};
}

// ---- one function ----

struct Module {
    // Keyed by the text left of " = type ". Names inside a type are looked up when a size is asked
    // for, so a type may name one defined further down.
    StructMap structs;
    std::map<std::string, TypeRef, std::less<>> globals;  // @name -> its value's type
    // Functions that take a table and the count of its entries: their
    // parameter positions (count, table) and the table's element size.
    struct Filler {
        std::size_t count_arg = 0, table_arg = 0;
        // Not 0 in an entry that guard_ir makes: tables whose element size is 0 or unknown are
        // skipped there, because this value is used as a divisor.
        i64 element = 0;
    };
    std::map<std::string, Filler, std::less<>> fillers;
    // -1 means that the count was not found. pass then leaves the extent of the channel table
    // unknown, and an access through it is refused instead of guessed at.
    i64 inputs = -1, outputs = -1;
    // Integer fields of an object (its type's name, the field) held to a
    // range: every store into one keeps it there, given that it holds.
    using Field = std::pair<std::string, int>;
    // Read by line as the range of a loaded field. Empty in guard_ir's first round and a guess
    // while the rounds go on. A wrong entry here would leave out a clamp that is needed, so an
    // entry goes as soon as one store breaks it.
    std::map<Field, Range> fields;
    // Filled while the functions are read: each integer field's stores,
    // the ranges they store, whether each is a constant in an init function,
    // and the range their last operation alone bounds them to.
    struct FieldStores {
        std::vector<Range> ranges;
        std::optional<Range> shape;  // none: some store has no bounding shape
        // Turns false at the first store that shape_of cannot bound; guard_ir then makes no guess
        // for the field.
        bool shaped = true;
        bool initialised = false;
    };
    // Mutable because an Analysis holds the Module as const yet records its stores here. guard_ir
    // clears it before each round, or ranges from an earlier round would count against the fields.
    mutable std::map<Field, FieldStores> stores;
};

struct Param {
    TypeRef type;
    std::string name;
};

// One definition, given as indices into the list of lines. last is the line with the closing
// brace, which is no part of the body and is copied by guard_ir.
struct Function {
    std::string name;
    std::vector<Param> params;
    std::size_t first = 0, last = 0;  // body lines [first, last)
};

// A comparison kept as operand text, so that refine can look for a value by its name on either
// side.
struct Icmp {
    std::string pred;
    std::string a, b;
    unsigned bits = 0;
};

// Reads one function and writes it again with guards. What %names hold is rebuilt in every pass,
// while what local slots hold is carried from pass to pass, so that a value stored late in a loop
// reaches the loads before it. An object serves one run, as final_ is not turned off again, and
// the module, function and lines it refers to must outlive it.
class Analysis {
  public:
    Analysis(const Module& m, const Function& f, const std::vector<std::string_view>& lines,
             std::string prefix)
        : m_(m), f_(f), lines_(lines), prefix_(std::move(prefix)) {}

    // Runs to a fixed point, then writes the function's lines to `out`
    // (guards added); the number of guards, or an error.
    Result<std::size_t> run(std::string& out, std::size_t& serial);

  private:
    const Module& m_;
    const Function& f_;
    const std::vector<std::string_view>& lines_;
    // Must not occur anywhere in the module's text, which guard_ir ensures before it makes an
    // Analysis.
    std::string prefix_;

    std::map<std::string, Ptr, std::less<>> ptrs_;
    std::map<std::string, Range, std::less<>> ints_;
    // The stack slots, with the type each holds. run fills this before the first pass, since
    // find_counters looks slots up here.
    std::map<std::string, TypeRef, std::less<>> allocas_;
    std::map<std::string, Ptr, std::less<>> slot_ptr_;
    // An empty optional means that no store has been joined yet, which differs from an unknown
    // Range: the first store replaces it, later ones are joined to it.
    std::map<std::string, std::optional<Range>, std::less<>> slot_int_;
    // Ranges of loop counters, found from the text before any pass. They take the place of
    // slot_int_ for these slots: a range gathered from stores would widen with every pass and end
    // up pinned.
    std::map<std::string, Range, std::less<>> counters_;
    std::map<std::string, Icmp, std::less<>> icmps_;
    std::map<std::string, std::string, std::less<>> loads_;  // %v -> the slot it was loaded from
    // An integer slot still changing after kMaxIterations is marked here. Its stores are no longer
    // joined and its loads give an unknown range, which is right for any value it may hold.
    std::map<std::string, bool, std::less<>> pinned_;        // slots given up on
    std::string count_name_;                                 // "%count" when the function has one
    // Off while facts are still settling, when a refusal or a guard would rest on half-known
    // values; on for the one pass that writes.
    bool final_ = false;
    std::string error_;

    // Emission state of the final pass.
    std::string* out_ = nullptr;
    // The caller's counter, shared by the functions of a module, so that a name made in one is not
    // made again in another.
    std::size_t* serial_ = nullptr;
    // Also counts constant divisions that line leaves to the division guard, so a value other than
    // 0 does not have to mean that text was changed here.
    std::size_t guards_ = 0;

    const Type* resolve_t(const TypeRef& t) const { return resolve(t.get(), m_.structs); }
    std::optional<i64> size(const TypeRef& t) const {
        auto s = size_of(t.get(), m_.structs);
        // A size past 2^62 - 1 counts as unknown, which keeps the conversion to i64 from turning
        // it negative.
        if (!s || *s > static_cast<std::uint64_t>(type_max(63))) return std::nullopt;
        return static_cast<i64>(*s);
    }
    // Does nothing before the final pass, as a value may look unknown until the slots have
    // settled. The first reason is kept and the pass goes on to its end; run then turns the reason
    // into an error, which guard_ir returns in place of the text.
    void refuse(std::string why) {
        if (final_ && error_.empty())
            error_ = std::move(why) + " (in " + f_.name + ": " + std::string(trim(current_)) + ")";
    }
    std::string_view current_;

    void find_counters();
    void pass();
    void line(std::string_view text);
    Ptr ptr_value(std::string_view value, const TypeRef& type);
    Range int_value(std::string_view value, unsigned bits) const;
    Range refine(Range r, const std::string& value, const std::string& cond, bool truth, unsigned bits) const;
    // The pointer a getelementptr gives; in the final pass the operands of
    // indices to clamp are replaced in `ops` and the guards written.
    Ptr gep(std::vector<std::string>& ops, bool may_emit);
    std::optional<std::string> clamp(const std::string& index_type, const std::string& value, const Ptr& base,
                                     i64 elements);
    Ptr load_from(const Ptr& from, const std::string& slot, const TypeRef& type);
    // The integer field an instance-field pointer designates, if any.
    std::optional<Module::Field> int_field(const Ptr& p) const;
    // The range the last operation of `value` bounds it to whatever its
    // operands: a constant, a remainder or a mask by a constant.
    std::optional<Range> shape_of(std::string_view value) const;
    std::map<std::string, std::string, std::less<>> defs_;  // %v -> its defining text
    // The line defining `name` by the shift `op` of `args`, rewritten (its
    // count masked, its flags dropped: they are assumptions that make it
    // undefined when they fail) when the shift is undefined for some count
    // or `flagged`; none when it stays as it is. Its range is noted either way.
    std::optional<std::string> shift(const std::string& name, const std::string& op, std::string_view args,
                                     bool flagged);
    // The line defining `name` by "fptosi `args`", rewritten into the
    // processor's result when it converts a constant out of range.
    std::optional<std::string> float_to_int(const std::string& name, std::string_view args);
    // A name for the next new value.
    std::string next_tag() { return prefix_ + std::to_string((*serial_)++); }
};

// "type value" split into its type and the value text.
std::pair<TypeRef, std::string_view> typed(std::string_view operand) {
    // For "i32 %5" the result is Int 32 and "%5", the text being a view into operand. When the
    // type cannot be read it is Other, with the text from where reading stopped.
    std::string_view rest = operand;
    TypeRef t = parse_type(rest);
    return {t, trim(rest)};
}

// "%x = rest" split; none when the line defines nothing.
std::optional<std::pair<std::string_view, std::string_view>> definition(std::string_view line) {
    // For "%3 = add i32 %1, 2" the parts are "%3" and "add i32 %1, 2", both views into the line.
    line = trim(line);
    if (line.empty() || line.front() != '%') return std::nullopt;
    const std::size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{line.substr(0, eq), trim(line.substr(eq + 3))};
}

// Works on the text alone and needs allocas_ and count_name_, which run sets first. It gathers the
// integer stores and all definitions, then looks for a start, a step and a test for each slot. It
// also fills defs_, which shape_of reads later.
void Analysis::find_counters() {
    // Scalar integer slots stored exactly twice: once a constant start, once
    // the slot's own value stepped by one; tested against one bound.
    struct Stores {
        std::vector<std::string> values;
    };
    std::map<std::string, Stores, std::less<>> stores;
    std::map<std::string, std::string, std::less<>> defs;  // %v -> its defining text
    for (std::size_t i = f_.first; i < f_.last; ++i) {
        std::string_view l = trim(lines_[i]);
        if (auto d = definition(l)) {
            defs[std::string(d->first)] = std::string(d->second);
            continue;
        }
        if (!starts(l, "store ")) continue;
        auto ops = split_top(l.substr(6));
        if (ops.size() < 2) continue;
        auto [vt, v] = typed(ops[0]);
        auto [pt, p] = typed(ops[1]);
        if (vt->k == Type::K::Int) stores[std::string(p)].values.emplace_back(v);
    }
    defs_ = defs;
    // The slot a value was loaded from, or an empty text when v is not a load. A local is loaded
    // anew for its uses, so the stepped and the tested value have different names, and the slot is
    // what links them.
    auto slot_of_load = [&](const std::string& v) -> std::string {
        auto it = defs.find(v);
        if (it == defs.end() || !starts(it->second, "load ")) return {};
        auto ops = split_top(std::string_view(it->second).substr(5));
        if (ops.size() < 2) return {};
        return std::string(typed(ops[1]).second);
    };
    for (const auto& [slot, st] : stores) {
        auto a = allocas_.find(slot);
        // The two stores have to be the start and the step. A third could give the slot values
        // that the test says nothing about.
        if (a == allocas_.end() || a->second->k != Type::K::Int || st.values.size() != 2) continue;
        const unsigned bits = static_cast<unsigned>(a->second->n);
        std::optional<i64> start;
        int step = 0;
        for (const std::string& v : st.values) {
            if (auto c = integer(v)) {
                start = c;
                continue;
            }
            auto d = defs.find(v);
            if (d == defs.end()) continue;
            std::string_view text = d->second;
            const bool add = starts(text, "add ");
            if (!add && !starts(text, "sub ")) continue;
            text.remove_prefix(4);
            auto ops = split_top(text);
            if (ops.size() != 2) continue;
            auto [t, x] = typed(ops[0]);
            std::string_view y = ops[1];
            // A sum may have its constant on either side. For a difference the order matters, so 1
            // - x is not taken for a step.
            if (integer(x) && add) std::swap(x, y);
            auto k = integer(y);
            if (!k || slot_of_load(std::string(x)) != slot) continue;
            // An add of -1 and a sub of 1 both give a step of -1. Larger steps make no counter,
            // and the slot is followed like any other.
            const i64 delta = add ? *k : -*k;
            if (delta == 1 || delta == -1) step = static_cast<int>(delta);
        }
        if (!start || step == 0) continue;
        // Every comparison of the slot's value: one predicate, one bound.
        std::optional<std::pair<std::string, std::string>> test;
        bool consistent = true;
        for (const auto& [name, text] : defs) {
            if (!starts(text, "icmp ")) continue;
            std::string_view rest = std::string_view(text).substr(5);
            const std::size_t sp = rest.find(' ');
            if (sp == std::string_view::npos) continue;
            const std::string pred(rest.substr(0, sp));
            auto ops = split_top(rest.substr(sp + 1));
            if (ops.size() != 2) continue;
            auto [t, x] = typed(ops[0]);
            if (slot_of_load(std::string(x)) != slot) continue;
            std::pair<std::string, std::string> this_test{pred, std::string(ops[1])};
            if (test && *test != this_test) consistent = false;
            test = this_test;
        }
        if (!test || !consistent) continue;
        // Start 0, step 1 and "slt 4" give [0, 3]; start 3, step -1 and "sgt -1" give [0, 3] too.
        // min and max keep the start in the range even when the test fails at once: start 7 with
        // "slt 4" gives [3, 7]. Against %count the upper end is the type's maximum, and
        // below_count carries the bound.
        Range r;
        if (step == 1 && test->first == "slt") {
            if (auto b = integer(test->second)) {
                r = Range{true, std::min(*start, *b - 1), std::max(*start, *b - 1), false};
            } else if (!count_name_.empty() && test->second == count_name_) {
                r = Range{true, *start, type_max(bits), true};
            }
        } else if (step == -1 && test->first == "sgt") {
            if (auto b = integer(test->second))
                r = Range{true, std::min(*b + 1, *start), std::max(*b + 1, *start), false};
        }
        if (r.known) counters_[slot] = r;
    }
}

// Literals are wrapped to the width because the text may write the same bits unsigned: 4294967295
// as i32 is -1. A name without an entry, such as the result of an instruction that line does not
// model, gives an unknown range.
Range Analysis::int_value(std::string_view value, unsigned bits) const {
    value = trim(value);
    if (auto c = integer(value)) return exact(wrap(*c, bits));
    if (value == "true") return exact(1);
    if (value == "false") return exact(0);
    auto it = ints_.find(value);
    if (it != ints_.end()) return it->second;
    return Range{};
}

// `r`, the range of `value`, narrowed by the outcome `truth` of `cond`.
Range Analysis::refine(Range r, const std::string& value, const std::string& cond, bool truth,
                       unsigned bits) const {
    // Serves select: a value chosen because x < 8 holds is at most 7. Narrowing needs the value
    // itself on one side of the comparison and a literal on the other; without that, r comes back
    // as it was.
    auto it = icmps_.find(cond);
    if (it == icmps_.end()) return r;
    const Icmp& c = it->second;
    std::string pred = c.pred;
    std::optional<i64> k;
    if (c.a == value) {
        k = integer(c.b);
    } else if (c.b == value) {
        k = integer(c.a);
        // Turns the comparison round so that the value stands on the left: 8 sgt x becomes x slt
        // 8.
        static const std::map<std::string, std::string> swapped = {
            {"slt", "sgt"}, {"sgt", "slt"}, {"sle", "sge"}, {"sge", "sle"}, {"ult", "ugt"},
            {"ugt", "ult"}, {"ule", "uge"}, {"uge", "ule"}, {"eq", "eq"},   {"ne", "ne"}};
        auto s = swapped.find(pred);
        if (s == swapped.end()) return r;
        pred = s->second;
    }
    if (!k) return r;
    // Brings the literal to the signed form that ranges use, at the width of the comparison.
    k = wrap(*k, c.bits);
    if (!truth) {
        // On the false side the opposite holds: not (x slt 8) is x sge 8.
        static const std::map<std::string, std::string> negated = {
            {"slt", "sge"}, {"sge", "slt"}, {"sle", "sgt"}, {"sgt", "sle"}, {"ult", "uge"},
            {"uge", "ult"}, {"ule", "ugt"}, {"ugt", "ule"}, {"eq", "ne"},   {"ne", "eq"}};
        auto n = negated.find(pred);
        if (n == negated.end()) return r;
        pred = n->second;
    }
    // An unknown value starts from the full span of its type, so one comparison is enough to make
    // it known: for an i32, x slt 8 gives [-2147483648, 7].
    if (!r.known) r = Range{true, type_min(bits), type_max(bits), false};
    const i64 K = *k;
    // No value is below the type's minimum, and for 64 bits K - 1 would overflow there, so the
    // range is then left alone. The sgt case guards its K + 1 in the same way.
    if (pred == "slt" && K > type_min(bits)) r.hi = std::min(r.hi, K - 1);
    if (pred == "sle") r.hi = std::min(r.hi, K);
    if (pred == "sgt" && K < type_max(bits)) r.lo = std::max(r.lo, K + 1);
    if (pred == "sge") r.lo = std::max(r.lo, K);
    if (pred == "eq") r = exact(K);
    // An unsigned bound that is not negative as a signed number also rules out negative values,
    // which read as unsigned are larger than it: x ult 8 turns an unknown range into [0, 7]. A
    // negative K stands for a huge unsigned bound and narrows nothing.
    if ((pred == "ult" && K > 0) || (pred == "ule" && K >= 0)) {
        r.lo = std::max<i64>(r.lo, 0);
        r.hi = std::min(r.hi, pred == "ult" ? K - 1 : K);
    }
    if (r.lo > r.hi) r = exact(K);  // the branch is never taken; any value in range will do
    return r;
}

// What an operand points to: a local by its entry in ptrs_, a global by the size of its value
// type, a constant expression by working it out recursively. Null, undef and other text give
// Unknown. The result may be Unset while slots are still settling.
Ptr Analysis::ptr_value(std::string_view value, const TypeRef& type) {
    value = trim(value);
    if (value.empty()) return Ptr::unknown();
    if (value.front() == '%') {
        auto it = ptrs_.find(value);
        if (it != ptrs_.end()) return it->second;
        return Ptr::unknown();
    }
    if (value.front() == '@') {
        auto g = m_.globals.find(value);
        if (g == m_.globals.end()) return Ptr::unknown();
        auto s = size(g->second);
        return s ? Ptr::of_bytes(*s) : Ptr::unknown();
    }
    // Constant expressions over globals.
    auto inner = [&](std::string_view head) -> std::optional<std::string_view> {
        if (!starts(value, head)) return std::nullopt;
        std::string_view rest = trim(value.substr(head.size()));
        if (starts(rest, "inbounds ")) rest = trim(rest.substr(9));
        if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
        return rest.substr(1, rest.size() - 2);
    };
    // Called with may_emit off: a constant expression sits inside another instruction's operand,
    // where a guard line cannot be put in, so an index not shown to be inside is refused in the
    // final pass.
    if (auto g = inner("getelementptr")) {
        std::vector<std::string> ops;
        for (std::string_view o : split_top(*g)) ops.emplace_back(o);
        return gep(ops, false);
    }
    if (auto b = inner("bitcast")) {
        // The last " to " is the outer cast's; a bitcast nested in the operand brings its own
        // further left.
        const std::size_t to = b->rfind(" to ");
        if (to == std::string_view::npos) return Ptr::unknown();
        auto [t, v] = typed(b->substr(0, to));
        return ptr_value(v, t);
    }
    (void)type;
    return Ptr::unknown();
}

// Says what a pointer read out of memory points to. Together with gep it follows a soundfile from
// InstanceField through Record, RecordMember and Buffers to Samples, handing the number of the
// instance field along at each step.
Ptr Analysis::load_from(const Ptr& from, const std::string& slot, const TypeRef& type) {
    if (allocas_.count(slot) != 0) {
        auto it = slot_ptr_.find(slot);
        // A slot with no store seen yet gives Unset and not Unknown: a later line of the loop may
        // store to it, and the next pass will see that.
        return it == slot_ptr_.end() ? Ptr{} : it->second;
    }
    if (from.kind == Ptr::Kind::Unset) return Ptr{};
    const Type* pointee = type->k == Type::K::Ptr ? resolve_t(type->elem) : nullptr;
    switch (from.tag) {
        case Ptr::Tag::Channels:
            // An entry of a channel table points to one sample per frame, %count of them, so what
            // is noted is the size of one sample, 4 for float.
            return Ptr{Ptr::Kind::Count, size(type->elem).value_or(0)};
        case Ptr::Tag::Buffers:
            return Ptr{Ptr::Kind::Samples, 4, Ptr::Tag::None, from.field};
        case Ptr::Tag::RecordMember:
            // The extents come from SoundfileData, since a pointer type in the IR says nothing
            // about how much it points to.
            if (from.member == 0) {
                return Ptr::of_bytes(static_cast<i64>(SoundfileData::kMaxChannels * sizeof(float*)),
                                     Ptr::Tag::Buffers, from.field);
            }
            if (from.member >= 1 && from.member <= 3)
                return Ptr::of_bytes(static_cast<i64>(SoundfileData::kParts * sizeof(std::int32_t)));
            return Ptr::unknown();
        case Ptr::Tag::InstanceField:
            // A soundfile widget's record: the host's, never null.
            if (pointee != nullptr && type->elem->k == Type::K::Named &&
                type->elem->name.find("Soundfile") != std::string::npos) {
                auto s = size(type->elem);
                if (s) return Ptr::of_bytes(*s, Ptr::Tag::Record, from.field);
            }
            return Ptr::unknown();
        default:
            return Ptr::unknown();
    }
}

// Writes the lines that turn an index into one inside the array, and returns the new index's name
// for gep to put in. The reasons to decline are tested before the first line is written, so when
// the result is none the output is untouched and just a serial number is used up.
std::optional<std::string> Analysis::clamp(const std::string& index_type, const std::string& value,
                                           const Ptr& base, i64 elements) {
    const std::string tag = next_tag();
    std::string& out = *out_;
    auto emit = [&](const std::string& text) { out += "  " + tag + text + "\n"; };
    const std::string t = index_type;
    TypeRef it = parse_whole(index_type);
    if (it->k != Type::K::Int) return std::nullopt;
    if (base.kind == Ptr::Kind::Bytes) {
        // The last element has to be expressible in the index's own type, in which the comparison
        // and the select are written: for i8 it may be 127 at most.
        if (elements <= 0 || elements - 1 > type_max(static_cast<unsigned>(it->n))) return std::nullopt;
        // ult reads the index as unsigned, so one comparison covers both ends. With 4 elements, an
        // index of 9 fails it, and so does -1, which is 4294967295 as i32; both become 3.
        emit(".c = icmp ult " + t + " " + value + ", " + std::to_string(elements));
        emit(".i = select i1 " + tag + ".c, " + t + " " + value + ", " + t + " " +
             std::to_string(elements - 1));
    } else if (base.kind == Ptr::Kind::Count) {
        if (count_name_.empty() || t != "i32") return std::nullopt;
        // The bound is the function's own parameter, so it is compared by name. An index that
        // fails goes to 0 here and not to the last element.
        emit(".c = icmp ult i32 " + value + ", " + count_name_);
        emit(".i = select i1 " + tag + ".c, i32 " + value + ", i32 0");
    } else if (base.kind == Ptr::Kind::Samples) {
        // The record is read again from the instance field that holds it.
        if (t != "i32" || f_.params.empty() || f_.params[0].type->k != Type::K::Ptr) return std::nullopt;
        const Param& self = f_.params[0];
        const Type* inst = resolve_t(self.type->elem);
        if (inst == nullptr || inst->k != Type::K::Struct || base.field < 0 ||
            static_cast<std::size_t>(base.field) >= inst->fields.size())
            return std::nullopt;
        const TypeRef& record = inst->fields[static_cast<std::size_t>(base.field)];
        if (record->k != Type::K::Ptr) return std::nullopt;
        const std::string inst_t =
            self.type->elem->k == Type::K::Named ? self.type->elem->name : std::string();
        // The emitted lines have to spell out both types, so the instance and the record must be
        // named ones.
        if (inst_t.empty()) return std::nullopt;
        const std::string rt = record->elem->k == Type::K::Named ? record->elem->name + "*" : std::string();
        if (rt.empty()) return std::nullopt;
        emit(".f = getelementptr inbounds " + inst_t + ", " + inst_t + "* " + self.name + ", i32 0, i32 " +
             std::to_string(base.field));
        // align 1 makes no claim about the field's address, which a packed instance type may put
        // at any offset.
        emit(".r = load " + rt + ", " + rt + "* " + tag + ".f, align 1");
        emit(".b = bitcast " + rt + " " + tag + ".r to i8*");
        emit(".p = getelementptr inbounds i8, i8* " + tag + ".b, i64 " +
             std::to_string(SoundfileData::kSamplesOffset));
        emit(".q = bitcast i8* " + tag + ".p to i32*");
        // The sample count as it stands when the index is used. With 1000 samples, an index of
        // 1200 or of -5 fails the unsigned test below, and .m, 999, is taken.
        emit(".n = load i32, i32* " + tag + ".q, align 4");
        emit(".m = add i32 " + tag + ".n, -1");
        emit(".c = icmp ult i32 " + value + ", " + tag + ".n");
        emit(".i = select i1 " + tag + ".c, i32 " + value + ", i32 " + tag + ".m");
    } else {
        return std::nullopt;
    }
    ++guards_;
    return tag + ".i";
}

// The key is the type name of the function's first parameter with the field's number, so stores
// made by different functions to the same type of object meet under one entry. Fields that are not
// single integers, such as arrays, give none and their stores are not tracked.
std::optional<Module::Field> Analysis::int_field(const Ptr& p) const {
    if (p.tag != Ptr::Tag::InstanceField || f_.params.empty() || f_.params[0].type->k != Type::K::Ptr ||
        f_.params[0].type->elem->k != Type::K::Named)
        return std::nullopt;
    const Type* obj = resolve_t(f_.params[0].type->elem);
    if (obj == nullptr || obj->k != Type::K::Struct || p.field < 0 ||
        static_cast<std::size_t>(p.field) >= obj->fields.size())
        return std::nullopt;
    const Type* field = resolve_t(obj->fields[static_cast<std::size_t>(p.field)]);
    if (field == nullptr || field->k != Type::K::Int) return std::nullopt;
    return Module::Field{f_.params[0].type->elem->name, p.field};
}

// Looks at the defining operation without any ranges, to give guard_ir a first guess: an and with
// 65535 gives [0, 65535], an srem by 10 gives [0, 9]. As srem goes below 0 for a negative left
// operand, this is a guess for the later rounds to test and not a proof.
std::optional<Range> Analysis::shape_of(std::string_view value) const {
    value = trim(value);
    if (auto c = integer(value)) return exact(*c);
    auto d = defs_.find(value);
    if (d == defs_.end()) return std::nullopt;
    std::string_view text = d->second;
    for (std::string_view op : {"srem ", "urem ", "and "}) {
        if (!starts(text, op)) continue;
        auto ops = split_top(text.substr(op.size()));
        if (ops.size() != 2) return std::nullopt;
        auto k = integer(ops[1]);
        // A mask may stand on either side of an and; a divisor has to be the second operand.
        if (!k && op == "and ") k = integer(typed(ops[0]).second);
        if (!k || *k <= 0) return std::nullopt;
        return Range{true, 0, op == "and " ? *k : *k - 1, false};
    }
    return std::nullopt;
}

// The range is noted in every pass, but a new line is returned in the final one alone. That line
// carries no flags because line has already cut them from args.
std::optional<std::string> Analysis::shift(const std::string& name, const std::string& op,
                                           std::string_view args, bool flagged) {
    auto ops = split_top(args);
    auto [t, a] = typed(ops[0]);
    const auto bits = static_cast<unsigned>(t->n);
    // bits - 1 masks the low bits of a count correctly just when the width is a power of two; for
    // i24 it would be 23, which has a gap in its bits.
    if (ops.size() != 2 || t->k != Type::K::Int || bits == 0 || bits > 64 || (bits & (bits - 1)) != 0) {
        refuse("a shift the guard cannot give a meaning to");
        return std::nullopt;
    }
    // A count not below the width has no meaning: the processor's is the
    // count's low bits, so the count is masked, a constant one at once.
    const std::string_view b = ops[1];
    const i64 mask = bits - 1;
    const std::optional<i64> given = integer(b);
    const bool constant = given.has_value();
    const i64 literal = given.value_or(0);
    // For i32 the mask is 31: a count of 33 becomes 1, and -1 becomes 31.
    const i64 count = literal & mask;
    const Range x = int_value(a, bits);
    Range r;
    // A left shift multiplies by 2^count, and fit turns an overflow into unknown: [0, 3] shifted
    // left by 4 gives [0, 48]. The two right shifts agree for values that are not negative and
    // share one case; a range that reaches below 0 stays unknown.
    if (constant && x.known) {
        if (op == "shl") {
            r = fit(static_cast<__int128>(x.lo) * (__int128{1} << count),
                    static_cast<__int128>(x.hi) * (__int128{1} << count), bits);
        } else if (x.lo >= 0) {
            r = Range{true, x.lo >> count, x.hi >> count, false};
        }
    }
    ints_[name] = r;
    // A constant count in range and without flags needs no change. A variable count is masked
    // whatever is known of it.
    if (!flagged && constant && literal == count) return std::nullopt;
    if (!final_ || out_ == nullptr) return std::nullopt;
    ++guards_;
    const std::string type(trim(std::string_view(ops[0]).substr(0, ops[0].size() - a.size())));
    std::string by;
    if (constant) {
        by = std::to_string(count);
    } else {
        by = next_tag() + ".s";
        // The mask has to stand before the shift that uses it, so it is appended here, while the
        // shift itself is returned for line to write.
        out_->append("  " + by + " = and " + type + " " + std::string(b) + ", " + std::to_string(mask) + "\n");
    }
    return "  " + name + " = " + op + " " + type + " " + std::string(a) + ", " + by;
}

namespace {

// The value of a floating-point constant as LLVM writes one: decimal, or
// the bits of a double in hexadecimal (also for a float).
std::optional<double> float_constant(std::string_view s) {
    s = trim(s);
    if (starts(s, "0x")) {
        // 0x and 16 digits are the bits of one double: 0x3FE0000000000000 is 0.5. Other lengths
        // are not read.
        if (s.size() != 18) return std::nullopt;
        std::uint64_t bits = 0;
        auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), bits, 16);
        if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // strtod would also accept words such as inf and nan and skip leading blanks. Asking for a
    // digit or a sign first keeps these out, and names like %5 too.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '-' || s.front() == '+'))
        return std::nullopt;
    const std::string text(s);
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return d;
}

}  // namespace

// Deals with literals alone. A conversion of a value computed at run time is left as written, and
// its range is unknown because ints_ gets no entry.
std::optional<std::string> Analysis::float_to_int(const std::string& name, std::string_view args) {
    const std::size_t to = args.rfind(" to ");
    if (to == std::string_view::npos) return std::nullopt;
    auto [ft, v] = typed(args.substr(0, to));
    TypeRef tt = parse_whole(args.substr(to + 4));
    if (tt->k != Type::K::Int || tt->n == 0 || tt->n > 64) return std::nullopt;
    const std::optional<double> d = float_constant(v);
    if (!d) return std::nullopt;
    const auto bits = static_cast<unsigned>(tt->n);
    // The processor converts to 32 bits (64 for a 64-bit result), truncating;
    // NaN and values out of that range give the most negative value.
    const unsigned wide = bits > 32 ? 64 : 32;
    const double limit = wide == 64 ? 9223372036854775808.0 : 2147483648.0;
    // d == d is false for NaN. -limit - 1 lets in values such as -2147483648.5, which truncate to
    // the minimum. For 64 bits it rounds back to -limit, so -2^63 counts as undefined here, but
    // type_min gives the same result.
    const bool defined = *d > -limit - 1 && *d < limit && *d == *d;
    const i64 converted = defined ? static_cast<i64>(*d) : type_min(wide);
    // Cuts the converted value to the target's width: 300.0 to i8 converts to 300, whose low 8
    // bits are 44. 1e10 to i32 is past the limit and gives -2147483648.
    const i64 value = wrap(converted, bits);
    ints_[name] = exact(value);
    // A value that fits the target type once truncated has a defined result, so the line stays as
    // it is.
    if (defined && std::trunc(*d) >= static_cast<double>(type_min(bits)) &&
        std::trunc(*d) <= static_cast<double>(type_max(bits)))
        return std::nullopt;
    if (!final_ || out_ == nullptr) return std::nullopt;
    ++guards_;
    // The IR has no instruction that just gives a constant a name, so an addition of 0 does it.
    return "  " + name + " = add " + std::string(trim(args.substr(to + 4))) + " " + std::to_string(value) + ", 0";
}

// Whether `r` lies in [0, elements) of the array at `base`.
bool inside(const Range& r, const Ptr& base, i64 elements) {
    // A Count base needs below_count, whatever hi says. A Samples base is not taken as inside for
    // any range, as its length is read at run time.
    if (!r.known || r.lo < 0) return false;
    if (base.kind == Ptr::Kind::Count) return r.below_count;
    if (base.kind == Ptr::Kind::Bytes) return r.hi < elements;
    return false;
}

// Walks the indices with t as the type stepped into and cur as the extent left at that point. In
// the final pass an index not shown to be inside is clamped or refused. The result says how many
// bytes may be used from the new address. Where it is Unknown without a refusal here, a load or
// store through it is refused by line.
Ptr Analysis::gep(std::vector<std::string>& ops, bool may_emit) {
    // ops: source type, "type base", then "type index"...
    if (ops.size() < 2) return Ptr::unknown();
    TypeRef t = parse_whole(ops[0]);
    auto [bt, bv] = typed(ops[1]);
    Ptr cur = ptr_value(bv, bt);
    // Before the final pass Unset is passed on, so that the value can still settle. In the final
    // pass nothing more will come, and it counts as Unknown.
    if (cur.kind == Ptr::Kind::Unset && final_) cur = Ptr::unknown();
    if (cur.kind == Ptr::Kind::Unset) return Ptr{};
    if (cur.kind == Ptr::Kind::Unknown) {
        refuse("an array access whose extent the guard cannot tell");
        return Ptr::unknown();
    }
    const bool emit = may_emit && final_;
    for (std::size_t k = 2; k < ops.size(); ++k) {
        auto [it, iv] = typed(ops[k]);
        if (it->k != Type::K::Int) return Ptr::unknown();
        const unsigned bits = static_cast<unsigned>(it->n);
        const Range r = int_value(iv, bits);
        const auto c = integer(iv);
        const Type* rt = resolve_t(t);
        // The operand without its value, "i64" from "i64 %7", so that a clamped index can be put
        // behind the same type.
        const std::string itype(trim(std::string_view(ops[k]).substr(0, ops[k].size() - iv.size())));
        if (k == 2) {
            // Pointer arithmetic on the array the base points into.
            auto es = size(t);
            if (!es || *es == 0) return Ptr::unknown();
            // The extent is in bytes while the index counts elements of t: 64 bytes seen as float
            // make 16. For Count and Samples the length is not known here; the 0 passed on is not
            // used by inside or clamp for these kinds.
            const i64 elements = cur.kind == Ptr::Kind::Bytes ? cur.bytes / *es : 0;
            if (cur.kind == Ptr::Kind::Count && cur.bytes != *es) return Ptr::unknown();
            if (cur.kind == Ptr::Kind::Samples && *es != 4) return Ptr::unknown();
            // Leaving cur untouched keeps its tag, on which field accesses depend: after a leading
            // i32 0, the next index must still see the instance.
            if (c && *c == 0) continue;  // the base itself
            if (!inside(r, cur, elements)) {
                if (!final_) {
                } else if (!emit) {
                    refuse("a constant address outside its array");
                } else if (auto name = clamp(itype, std::string(iv), cur, elements)) {
                    // Replaces the operand in the caller's list, from which line then rebuilds the
                    // instruction.
                    ops[k] = itype + " " + *name;
                } else {
                    refuse("an array index the guard cannot clamp");
                }
            }
            // An entry of a channel table must still be known as part of that table, or load_from
            // could not tell what the pointer in it leads to. The other tags describe an object at
            // its start and do not hold once the address has moved.
            const Ptr::Tag keep =
                cur.tag == Ptr::Tag::Buffers || cur.tag == Ptr::Tag::Channels ? cur.tag : Ptr::Tag::None;
            if (c && cur.kind == Ptr::Kind::Bytes && inside(r, cur, elements)) {
                // At a known place the rest of the array remains: 64 bytes at float element 3
                // leave 64 - 12 = 52. At a varying place just the one element is certain.
                cur = Ptr::of_bytes(cur.bytes - *c * *es, keep, cur.field);
            } else {
                cur = Ptr::of_bytes(*es, keep, cur.field);
            }
            continue;
        }
        if (rt == nullptr) return Ptr::unknown();
        if (rt->k == Type::K::Struct) {
            // Fields differ in type and size, so a field's number has to be a literal for the walk
            // to go on.
            if (!c || *c < 0 || static_cast<std::size_t>(*c) >= rt->fields.size()) return Ptr::unknown();
            const auto f = static_cast<std::size_t>(*c);
            auto off = field_offset(rt, f, m_.structs);
            auto fs = size(rt->fields[f]);
            // Compared with what is left at cur and not with the struct's own size, so that a
            // small object cast to a larger struct type is caught.
            if (!off || !fs || cur.kind != Ptr::Kind::Bytes || static_cast<i64>(*off) + *fs > cur.bytes) {
                refuse("a field outside its object");
                return Ptr::unknown();
            }
            Ptr next = Ptr::of_bytes(*fs);
            // The field's number is put on the pointer while it is still known to be the instance
            // or the record. One level further down, inside a nested struct, the tag is gone.
            if (cur.tag == Ptr::Tag::Instance) {
                next.tag = Ptr::Tag::InstanceField;
                next.field = static_cast<int>(f);
            } else if (cur.tag == Ptr::Tag::Record) {
                next.tag = Ptr::Tag::RecordMember;
                next.field = cur.field;
                next.member = static_cast<int>(f);
            }
            cur = next;
            t = rt->fields[f];
            continue;
        }
        if (rt->k != Type::K::Array) return Ptr::unknown();
        auto es = size(rt->elem);
        if (!es || cur.kind != Ptr::Kind::Bytes) return Ptr::unknown();
        // The array's own extent, however much memory follows it.
        const i64 elements = static_cast<i64>(rt->n);
        // For [8 x float] the literal 2 is inside and leaves 6 * 4 = 24 bytes. A varying index is
        // held to 7 at most, and the result covers one element, 4 bytes.
        if (!inside(r, Ptr::of_bytes(elements * *es), elements)) {
            if (!final_) {
            } else if (!emit) {
                refuse("a constant address outside its array");
            } else if (auto name = clamp(itype, std::string(iv), Ptr::of_bytes(elements * *es), elements)) {
                ops[k] = itype + " " + *name;
            } else {
                refuse("an array index the guard cannot clamp");
            }
        }
        // At a constant element, the rest of the array follows it.
        cur = Ptr::of_bytes(c && *c >= 0 && *c < elements ? (elements - *c) * *es : *es);
        t = rt->elem;
    }
    return cur;
}

// Takes one body line, updates what is known and, in the final pass, writes the line or its
// replacement. out_ is null before that pass, so write has no effect and the same code serves
// both. Lines that are neither a store nor a definition, such as labels and branches, are copied.
void Analysis::line(std::string_view text) {
    current_ = text;
    std::string_view l = trim(text);
    auto write = [&](std::string_view s) {
        if (out_ != nullptr) {
            out_->append(s);
            out_->push_back('\n');
        }
    };
    if (starts(l, "store ")) {
        auto ops = split_top(l.substr(6));
        if (ops.size() >= 2) {
            auto [vt, v] = typed(ops[0]);
            auto [pt, p] = typed(ops[1]);
            const Ptr to = ptr_value(p, pt);
            const bool slot = allocas_.count(p) != 0;
            if (vt->k == Type::K::Ptr) {
                const Ptr value = ptr_value(v, vt);
                if (slot) {
                    // A later load may see any of the slot's stores, so they are met and do not
                    // overwrite one another.
                    slot_ptr_[std::string(p)] = meet(slot_ptr_[std::string(p)], value);
                } else if (!(to.tag == Ptr::Tag::InstanceField && value.tag == Ptr::Tag::Record &&
                             value.field == to.field)) {
                    // load_from takes a soundfile field to hold the host's record, and putting
                    // that same record back is the one store that keeps this true. Another pointer
                    // stored outside a local slot would be lost to later loads.
                    refuse("a pointer stored where the guard cannot follow it");
                }
            } else if (auto field = vt->k == Type::K::Int && final_ ? int_field(to) : std::nullopt) {
                // Recorded in the final pass alone, when the local ranges have settled. After its
                // first round guard_ir compares these ranges with its guesses.
                Module::FieldStores& fs = m_.stores[*field];
                const Range r = int_value(v, static_cast<unsigned>(vt->n));
                fs.ranges.push_back(r);
                auto shape = shape_of(v);
                if (!shape) {
                    fs.shaped = false;
                } else {
                    fs.shape = fs.shape ? join(*fs.shape, *shape) : *shape;
                }
                if (integer(v) && starts(f_.name, "@instance")) fs.initialised = true;
            } else if (vt->k == Type::K::Int && slot && counters_.count(p) == 0 && !pinned_[std::string(p)]) {
                // The first store sets the range and later ones widen it, over all passes so far.
                // A counter is left out because its loads use the range from find_counters.
                auto& s = slot_int_[std::string(p)];
                const Range r = int_value(v, static_cast<unsigned>(vt->n));
                s = s ? join(*s, r) : r;
            }
            auto es = size(vt);
            // The whole value has to fit: storing a double where 4 bytes are left is refused.
            if (to.kind == Ptr::Kind::Unknown || (to.kind == Ptr::Kind::Bytes && (!es || to.bytes < *es)))
                refuse("a store the guard cannot bound");
        }
        write(text);
        return;
    }
    auto d = definition(l);
    if (!d) {
        write(text);
        return;
    }
    const std::string name(d->first);
    std::string_view rest = d->second;
    const std::size_t sp = rest.find(' ');
    const std::string op(rest.substr(0, sp));
    std::string_view args = sp == std::string_view::npos ? std::string_view() : trim(rest.substr(sp + 1));
    // Compared later with the length that remains, to learn whether a shift carried flags and so
    // has to be rewritten.
    const std::size_t given_args = args.size();
    // Flags that change nothing here.
    for (std::string_view flag : {"inbounds ", "nuw ", "nsw ", "exact ", "fast ", "volatile "})
        while (starts(args, flag)) args = trim(args.substr(flag.size()));

    if (op == "alloca") {
        // parse_type stops after the type, so a trailing ", align 4" is ignored.
        TypeRef t = parse_type(args);
        allocas_[name] = t;
        auto s = size(t);
        ptrs_[name] = s ? Ptr::of_bytes(*s) : Ptr::unknown();
    } else if (op == "getelementptr") {
        std::vector<std::string> ops;
        for (std::string_view o : split_top(args)) ops.emplace_back(o);
        // clamp appends its lines to the output while gep runs. If the output has grown, an index
        // was replaced, and the instruction is written anew from ops, below the guard lines it
        // uses. Otherwise the line's own text is kept.
        const std::size_t before = out_ != nullptr ? out_->size() : 0;
        ptrs_[name] = gep(ops, true);
        if (out_ != nullptr && guards_ != 0 && out_->size() != before) {
            const bool inb = starts(d->second.substr(sp + 1), "inbounds ");
            std::string rebuilt = "  " + name + " = getelementptr " + (inb ? "inbounds " : "");
            for (std::size_t i = 0; i < ops.size(); ++i) rebuilt += (i == 0 ? "" : ", ") + ops[i];
            write(rebuilt);
            return;
        }
    } else if (op == "bitcast") {
        const std::size_t to = args.rfind(" to ");
        if (to != std::string_view::npos) {
            auto [from_t, v] = typed(args.substr(0, to));
            TypeRef to_t = parse_whole(args.substr(to + 4));
            if (from_t->k == Type::K::Ptr && to_t->k == Type::K::Ptr) {
                // A cast does not change how many bytes belong to the object, so the operand's
                // extent and tag are carried over unless the loop below finds a first field.
                Ptr p = ptr_value(v, from_t);
                // An object seen as its first field (down through first
                // fields): that field's extent.
                const Type* obj = resolve_t(from_t->elem);
                const Type* want = resolve_t(to_t->elem);
                // Goes down one first field per turn until one has the wanted type. For {float,
                // i32} seen as float* the extent becomes 4 bytes and not 8.
                for (int depth = 0; obj != nullptr && obj->k == Type::K::Struct && !obj->fields.empty() &&
                                    p.kind == Ptr::Kind::Bytes && depth < 16;
                     ++depth) {
                    const TypeRef& first = obj->fields[0];
                    auto fs = size(first);
                    if (!fs) break;
                    if (same_type(first.get(), to_t->elem.get()) || same_type(resolve_t(first), want)) {
                        Ptr field = Ptr::of_bytes(*fs);
                        // Naming the field lets a store through the cast be counted among the
                        // stores into field 0. Without that, it could break the range guard_ir
                        // holds the field to, unseen.
                        if (p.tag == Ptr::Tag::Instance) {
                            field.tag = Ptr::Tag::InstanceField;
                            field.field = 0;
                        } else if (p.tag == Ptr::Tag::Record) {
                            field.tag = Ptr::Tag::RecordMember;
                            field.field = p.field;
                            field.member = 0;
                        }
                        p = field;
                        break;
                    }
                    obj = resolve_t(first);
                    if (obj == nullptr || obj->k != Type::K::Struct) {
                        // A first field that is an array seen as its elements.
                        const Type* a = obj;
                        // For {[8 x float], i32} seen as float*, the extent is the array's 32
                        // bytes.
                        if (a != nullptr && a->k == Type::K::Array) p = Ptr::of_bytes(*fs);
                        break;
                    }
                }
                ptrs_[name] = p;
            }
        }
    } else if (op == "load") {
        auto ops = split_top(args);
        if (ops.size() >= 2) {
            TypeRef t = parse_whole(ops[0]);
            auto [pt, p] = typed(ops[1]);
            const Ptr from = ptr_value(p, pt);
            auto es = size(t);
            if (from.kind == Ptr::Kind::Unknown ||
                (from.kind == Ptr::Kind::Bytes && (!es || from.bytes < *es)))
                refuse("a load the guard cannot bound");
            if (t->k == Type::K::Ptr) {
                ptrs_[name] = load_from(from, std::string(p), t);
            } else if (t->k == Type::K::Int) {
                const std::string slot(p);
                loads_[name] = slot;
                auto field = int_field(from);
                // Sources in order: the range held for an instance field across the module, a
                // counter's range, then what was stored to a local. Integers from other memory,
                // such as the elements of a table, are unknown.
                auto held = field ? m_.fields.find(*field) : m_.fields.end();
                if (held != m_.fields.end()) {
                    ints_[name] = held->second;
                } else if (auto c = counters_.find(slot); c != counters_.end()) {
                    ints_[name] = c->second;
                } else if (auto s = slot_int_.find(slot);
                           s != slot_int_.end() && allocas_.count(slot) != 0 && !pinned_[slot]) {
                    ints_[name] = s->second.value_or(Range{});
                } else {
                    ints_[name] = Range{};
                }
            }
        }
    } else if (op == "call") {
        // The callee and its arguments.
        const std::size_t at = args.find('@');
        const std::size_t open = at == std::string_view::npos ? at : args.find('(', at);
        const std::size_t close = open == std::string_view::npos ? open : args.rfind(')');
        if (close != std::string_view::npos && close > open) {
            const std::string_view callee = args.substr(at, open - at);
            auto call_args = split_top(args.substr(open + 1, close - open - 1));
            TypeRef ret = parse_whole(args.substr(0, at));
            // A table generator fills as many entries as it is told: the
            // table passed has to hold them.
            if (auto fill = m_.fillers.find(callee); fill != m_.fillers.end()) {
                bool fits = call_args.size() == 3;
                if (fits) {
                    auto count = integer(typed(call_args[fill->second.count_arg]).second);
                    auto [tt, tv] = typed(call_args[fill->second.table_arg]);
                    const Ptr table = ptr_value(tv, tt);
                    fits = count && *count >= 0 && table.kind == Ptr::Kind::Bytes &&
                           *count <= table.bytes / fill->second.element;
                }
                if (!fits) refuse("a table filled past its end");
            }
            if (callee == "@calloc" && call_args.size() == 2) {
                auto a = integer(typed(call_args[0]).second);
                auto b = integer(typed(call_args[1]).second);
                // Both factors are held to 2^31, so the product is at most 2^62 and fits i64. A
                // size that is not a literal gives Unknown.
                ptrs_[name] = a && b && *a >= 0 && *b >= 0 && *a <= (i64{1} << 31) && *b <= (i64{1} << 31)
                                  ? Ptr::of_bytes(*a * *b)
                                  : Ptr::unknown();
            } else if (ret->k == Type::K::Ptr) {
                // A function returning a pointer to a struct is taken to return one whole object
                // of it; other returned pointers are Unknown.
                const Type* obj = resolve_t(ret->elem);
                auto s = size(ret->elem);
                ptrs_[name] =
                    obj != nullptr && obj->k == Type::K::Struct && s ? Ptr::of_bytes(*s) : Ptr::unknown();
            }
        }
    } else if (op == "icmp") {
        const std::size_t psp = args.find(' ');
        if (psp != std::string_view::npos) {
            auto ops = split_top(args.substr(psp + 1));
            if (ops.size() == 2) {
                auto [t, a] = typed(ops[0]);
                icmps_[name] = Icmp{std::string(args.substr(0, psp)), std::string(a), std::string(ops[1]),
                                    static_cast<unsigned>(t->n)};
            }
        }
    } else if (op == "select") {
        auto ops = split_top(args);
        if (ops.size() == 3) {
            auto [ct, cv] = typed(ops[0]);
            auto [ut, u] = typed(ops[1]);
            auto [vt, v] = typed(ops[2]);
            if (ut->k == Type::K::Int) {
                const unsigned bits = static_cast<unsigned>(ut->n);
                const std::string cond(cv);
                // Each side is narrowed by the outcome that selects it. For "x slt 8 ? x : 7" with
                // x in [0, 100], the sides are [0, 7] and [7, 7], joined to [0, 7]. Minimum and
                // maximum written as selects become bounds this way.
                Range ru = refine(int_value(u, bits), std::string(u), cond, true, bits);
                Range rv = refine(int_value(v, bits), std::string(v), cond, false, bits);
                ints_[name] = join(ru, rv);
            } else if (ut->k == Type::K::Ptr) {
                ptrs_[name] = meet(ptr_value(u, ut), ptr_value(v, vt));
            }
        }
    } else if (op == "sext" || op == "zext" || op == "trunc") {
        const std::size_t to = args.rfind(" to ");
        if (to != std::string_view::npos) {
            auto [ft, v] = typed(args.substr(0, to));
            TypeRef tt = parse_whole(args.substr(to + 4));
            Range r = int_value(v, static_cast<unsigned>(ft->n));
            if (ft->k == Type::K::Int && tt->k == Type::K::Int && r.known) {
                // A negative value read as unsigned becomes large: an i8 in [-1, 3] lands
                // somewhere in [0, 255], and 255 is type_max(9).
                if (op == "zext" && r.lo < 0)
                    r = Range{true, 0, type_max(static_cast<unsigned>(ft->n) + 1), false};
                if (op == "trunc") r = fit(r.lo, r.hi, static_cast<unsigned>(tt->n));
            }
            ints_[name] = r;
        }
    } else if (op == "shl" || op == "lshr" || op == "ashr") {
        if (auto rewritten = shift(name, op, args, args.size() != given_args)) {
            write(*rewritten);
            return;
        }
    } else if (op == "fptosi") {
        if (auto rewritten = float_to_int(name, args)) {
            write(*rewritten);
            return;
        }
    } else if (op == "add" || op == "sub" || op == "mul" || op == "and" || op == "srem" || op == "urem" ||
               op == "sdiv" || op == "udiv") {
        auto ops = split_top(args);
        if (ops.size() == 2) {
            auto [t, a] = typed(ops[0]);
            const std::string_view b = ops[1];
            if (t->k == Type::K::Int) {
                const unsigned bits = static_cast<unsigned>(t->n);
                const Range x = int_value(a, bits), y = int_value(b, bits);
                Range r;
                if (op == "and") {
                    // A mask by a non-negative value bounds the result by it.
                    auto ka = integer(a), kb = integer(b);
                    // With a mask of 15 an unknown x gives [0, 15], and x in [0, 7] gives [0, 7],
                    // since the result cannot exceed either operand when both are not negative.
                    if (kb && *kb >= 0)
                        r = Range{true, 0, x.known && x.lo >= 0 ? std::min(*kb, x.hi) : *kb, false};
                    if (ka && *ka >= 0)
                        r = Range{true, 0, y.known && y.lo >= 0 ? std::min(*ka, y.hi) : *ka, false};
                    if (!r.known && x.known && y.known && x.lo >= 0 && y.lo >= 0)
                        r = Range{true, 0, std::min(x.hi, y.hi), false};
                } else if (op == "srem" || op == "urem") {
                    auto kb = integer(b);
                    if (kb) kb = wrap(*kb, bits);
                    if (kb && *kb > 0) {
                        // urem by 10 gives [0, 9]. srem takes the sign of its left operand and
                        // lies no further from 0 than it does: x in [-3, 100] by 8 gives [-3, 7],
                        // and an unknown x gives [-7, 7].
                        const i64 m = *kb - 1;
                        if (op == "urem") {
                            r = Range{true, 0, m, false};
                        } else if (x.known && x.lo >= 0) {
                            r = Range{true, 0, std::min(x.hi, m), false};
                        } else {
                            r = Range{true, x.known ? std::max(x.lo, -m) : -m,
                                      x.known ? std::min(std::max<i64>(x.hi, 0), m) : m, false};
                        }
                    }
                } else if (op == "sdiv" || op == "udiv") {
                    // The division guard gives these a meaning when they
                    // have none; a constant divisor that has none makes the
                    // module rewritten (the optimiser would exploit it
                    // before that guard could see it).
                } else if (x.known && y.known) {
                    using W = __int128;
                    if (op == "add") r = fit(W(x.lo) + y.lo, W(x.hi) + y.hi, bits);
                    // The ends cross over for a difference: [0, 3] minus [1, 2] runs from 0 - 2 =
                    // -2 to 3 - 1 = 2.
                    if (op == "sub") r = fit(W(x.lo) - y.hi, W(x.hi) - y.lo, bits);
                    if (op == "mul") {
                        // With mixed signs any pair of ends may give an extreme: [-2, 3] times
                        // [-5, 4] has the products 10, -8, -15 and 12, so the range is [-15, 12].
                        const W p[4] = {W(x.lo) * y.lo, W(x.lo) * y.hi, W(x.hi) * y.lo, W(x.hi) * y.hi};
                        r = fit(std::min({p[0], p[1], p[2], p[3]}), std::max({p[0], p[1], p[2], p[3]}), bits);
                    }
                }
                ints_[name] = r;
                if ((op == "sdiv" || op == "srem" || op == "udiv" || op == "urem") && final_ && out_ != nullptr) {
                    auto kb = integer(b);
                    // Counted without changing the text: a total above 0 makes guard_ir hand back
                    // this unoptimised text, to which bounded_factory applies the division guard.
                    // -1 matters for the signed operations, where the type's minimum divided by it
                    // overflows.
                    if (kb && (wrap(*kb, bits) == 0 || (op[0] == 's' && wrap(*kb, bits) == -1))) ++guards_;
                }
            }
        }
    } else if (op == "phi") {
        std::string_view pa = args;
        TypeRef t = parse_type(pa);
        // A phi may bring in a value from a block further down that a walk in text order has not
        // reached, so nothing is claimed for a pointer. An integer phi gets no entry and reads as
        // unknown.
        if (t->k == Type::K::Ptr) ptrs_[name] = Ptr::unknown();
    }
    // Instructions without a case of their own end here too, copied as they are; their integer
    // results have no entry in ints_ and count as unknown.
    write(text);
}

// One walk over the body in text order. The maps of %names are cleared because they are derived
// anew from the slots as they now stand. The slot maps, counters_ and pinned_ are kept, or the
// passes would make no progress.
void Analysis::pass() {
    ptrs_.clear();
    ints_.clear();
    icmps_.clear();
    loads_.clear();
    // The parameters.
    for (std::size_t i = 0; i < f_.params.size(); ++i) {
        const Param& p = f_.params[i];
        if (p.type->k != Type::K::Ptr) continue;
        const Type* obj = resolve_t(p.type->elem);
        // Recognised by the parameter's name together with a %count parameter and a pointer to
        // pointers.
        const bool compute_io = !count_name_.empty() && (p.name == "%inputs" || p.name == "%outputs") &&
                                p.type->elem->k == Type::K::Ptr;
        if (compute_io) {
            const i64 n = p.name == "%inputs" ? m_.inputs : m_.outputs;
            // 8 bytes per entry, the size that size_of gives a pointer: 2 inputs make a table of
            // 16 bytes.
            ptrs_[p.name] = n >= 0 ? Ptr::of_bytes(n * 8, Ptr::Tag::Channels) : Ptr::unknown();
        } else if (obj != nullptr && obj->k == Type::K::Struct) {
            auto s = size(p.type->elem);
            // The Instance tag goes to the first parameter alone, which is also where int_field
            // and clamp look for the instance.
            ptrs_[p.name] =
                s ? Ptr::of_bytes(*s, i == 0 ? Ptr::Tag::Instance : Ptr::Tag::None) : Ptr::unknown();
        } else if (auto fill = m_.fillers.find(f_.name);
                   fill != m_.fillers.end() && i == fill->second.table_arg) {
            // Inside the generator the table is as long as its own %count, so a loop that starts
            // at 0 and runs up to %count needs no clamp.
            ptrs_[p.name] = Ptr{Ptr::Kind::Count, fill->second.element};
        } else {
            // A bare float* or the like: nothing gives its length, so an access through it is
            // refused.
            ptrs_[p.name] = Ptr::unknown();
        }
    }
    for (std::size_t i = f_.first; i < f_.last; ++i) line(lines_[i]);
}

// The order matters: count_name_ and allocas_ are set before find_counters uses them, the passes
// settle the slots, and then one more pass with final_ on writes the text. On an error, out holds
// a part of the function and the caller has to drop it.
Result<std::size_t> Analysis::run(std::string& out, std::size_t& serial) {
    for (const Param& p : f_.params)
        if (p.name == "%count" && p.type->k == Type::K::Int && p.type->n == 32) count_name_ = p.name;
    // The allocas first: counters are found among them.
    for (std::size_t i = f_.first; i < f_.last; ++i) {
        auto d = definition(trim(lines_[i]));
        if (d && starts(d->second, "alloca ")) {
            std::string_view a = d->second.substr(7);
            allocas_[std::string(d->first)] = parse_type(a);
        }
    }
    find_counters();
    // Locals settle when a pass changes none of what they hold; those still
    // changing after a few passes are given up on.
    for (i64 iteration = 0;; ++iteration) {
        auto ptr_before = slot_ptr_;
        auto int_before = slot_int_;
        pass();
        // A pass depends on the slots it starts from, so one that leaves them as they were would
        // just repeat itself.
        if (slot_ptr_ == ptr_before && slot_int_ == int_before) break;
        // x = x + 1 without a recognised test grows by one in each pass, [0, 1], [0, 2] and so on,
        // and would take far too long to settle. Its slot is pinned, and a pointer slot still
        // changing becomes Unknown. The passes that follow let values that depended on them settle
        // as well.
        if (iteration >= kMaxIterations) {
            for (auto& [slot, r] : slot_int_)
                if (int_before[slot] != r) pinned_[slot] = true;
            for (auto& [slot, p] : slot_ptr_)
                if (ptr_before[slot] != p) p = Ptr::unknown();
            if (iteration >= 2 * kMaxIterations) break;
        }
    }
    // Locals never stored to hold nothing that can be used.
    for (auto& [slot, p] : slot_ptr_)
        if (p.kind == Ptr::Kind::Unset) p = Ptr::unknown();
    final_ = true;
    out_ = &out;
    serial_ = &serial;
    pass();
    if (!error_.empty()) return error("the compiled program has " + error_);
    return guards_;
}

// The parameters of a "define" line.
std::vector<Param> parse_params(std::string_view line) {
    std::vector<Param> params;
    const std::size_t at = line.find('@');
    const std::size_t open = at == std::string_view::npos ? at : line.find('(', at);
    if (open == std::string_view::npos) return params;
    int depth = 0;
    std::size_t close = open;
    for (; close < line.size(); ++close) {
        // Attributes and function types bring parentheses of their own, as in dereferenceable(8),
        // so the closing one is found by depth.
        if (line[close] == '(') ++depth;
        if (line[close] == ')' && --depth == 0) break;
    }
    if (close >= line.size()) return params;
    const std::string_view inside_parens = trim(line.substr(open + 1, close - open - 1));
    if (inside_parens.empty()) return params;
    for (std::string_view p : split_top(inside_parens)) {
        std::string_view rest = p;
        Param param;
        param.type = parse_type(rest);
        // Taking the last % skips attributes between the type and the name. A parameter without a
        // name is still added, with an empty one, because positions count: the first is the
        // instance, and table generators are recognised by place.
        const std::size_t pct = rest.rfind('%');
        if (pct != std::string_view::npos) param.name = std::string(trim(rest.substr(pct)));
        params.push_back(std::move(param));
    }
    return params;
}

// The count after `key` in the module's JSON description, -1 when absent.
i64 json_count(std::string_view ir, std::string_view key) {
    // Uses the first match of the key and reads the digits after it, past any blanks. A key with
    // no digits behind it gives -1 as well.
    const std::size_t k = ir.find(key);
    if (k == std::string_view::npos) return -1;
    std::size_t i = k + key.size();
    while (i < ir.size() && ir[i] == ' ') ++i;
    std::size_t j = i;
    while (j < ir.size() && std::isdigit(static_cast<unsigned char>(ir[j]))) ++j;
    return integer(ir.substr(i, j - i)).value_or(-1);
}

}  // namespace

// Gives the rewritten text, an empty optional when no guard was needed, or an error for the first
// access that could not be handled. It reads the module's types, globals and functions, settles
// the field ranges, then writes the functions in text order with the lines between them copied.
Result<std::optional<std::string>> guard_ir(std::string_view ir) {
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < ir.size();) {
        std::size_t end = ir.find('\n', pos);
        if (end == std::string_view::npos) end = ir.size();
        // Views into ir and not copies, so ir has to stay alive and unchanged until the function
        // returns.
        lines.push_back(ir.substr(pos, end - pos));
        pos = end + 1;
    }
    Module m;
    std::vector<Function> functions;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        if (starts(l, "%") && l.find(" = type ") != std::string_view::npos) {
            const std::size_t eq = l.find(" = type ");
            std::string_view body = l.substr(eq + 8);
            m.structs[std::string(trim(l.substr(0, eq)))] = parse_type(body);
        } else if (starts(l, "@")) {
            const std::size_t eq = l.find(" = ");
            if (eq == std::string_view::npos) continue;
            std::string_view rest = l.substr(eq + 3);
            for (std::string_view w : {"internal ", "private ", "external ", "dso_local ", "unnamed_addr ",
                                       "local_unnamed_addr ", "global ", "constant "})
                for (std::size_t p; (p = rest.find(w)) == 0;) rest.remove_prefix(w.size());
            // What follows those words is the type of the global's value and not of its address,
            // so its size is the extent that ptr_value gives a pointer to the global.
            m.globals[std::string(trim(l.substr(0, eq)))] = parse_type(rest);
        } else if (starts(l, "define ")) {
            Function f;
            const std::size_t at = l.find('@');
            const std::size_t open = at == std::string_view::npos ? at : l.find('(', at);
            if (open == std::string_view::npos) continue;
            f.name = std::string(l.substr(at, open - at));
            f.params = parse_params(l);
            f.first = i + 1;
            std::size_t j = i + 1;
            while (j < lines.size() && trim(lines[j]) != "}") ++j;
            // The closing brace, or the end of the text when there is none.
            f.last = j;
            functions.push_back(std::move(f));
        }
    }
    // The JSON text names the audio channel counts.
    m.inputs = json_count(ir, "\\22inputs\\22:");
    // \22 is how LLVM text writes a double quote inside a string constant.
    m.outputs = json_count(ir, "\\22outputs\\22:");
    // Table generators: (instance, i32 %count, T* %table).
    for (const Function& f : functions) {
        if (f.params.size() != 3 || f.params[1].name != "%count" || f.params[2].type->k != Type::K::Ptr)
            continue;
        if (f.params[1].type->k != Type::K::Int || f.params[1].type->n != 32) continue;
        auto es = size_of(f.params[2].type->elem.get(), m.structs);
        if (!es || *es == 0) continue;
        m.fillers[f.name] = Module::Filler{1, 2, static_cast<i64>(*es)};
    }
    // New names start with this text, so it is changed until the module does not contain it:
    // %tw.bnd, then %tw.bnd0x, %tw.bnd1x and so on. A clash would define a name twice.
    std::string prefix = "%tw.bnd";
    for (int k = 0; ir.find(prefix) != std::string_view::npos; ++k)
        prefix = "%tw.bnd" + std::to_string(k) + "x";

    // Integer fields held to a range: guessed from the shapes of their
    // stores, then kept only while every store, computed with the guesses
    // holding, stays inside its field's range; an init function (which the
    // host runs before any other) must store a constant into it.
    for (int round = 0; round < 2 * static_cast<int>(kMaxIterations); ++round) {
        m.stores.clear();
        for (const Function& f : functions) {
            // The text written in these rounds is thrown away, and so is an error; the run is made
            // for the entries it leaves in m.stores. The last run below is the one whose errors
            // count.
            std::string scratch;
            std::size_t scratch_serial = 0;
            Analysis a(m, f, lines, prefix);
            (void)a.run(scratch, scratch_serial);
        }
        bool changed = false;
        // No field has a range yet, so the guess comes from the shapes: a field set to 0 by an
        // init function and elsewhere to (f + 1) srem 10 is guessed as [0, 9].
        if (round == 0) {
            for (const auto& [field, fs] : m.stores)
                if (fs.shaped && fs.shape && fs.initialised) m.fields[field] = *fs.shape;
            changed = !m.fields.empty();
        } else {
            for (auto it = m.fields.begin(); it != m.fields.end();) {
                const auto st = m.stores.find(it->first);
                // Tests each guess with all guesses assumed. With f in [0, 9], (f + 1) srem 10
                // gives [0, 9] and holds, while (f - 1) srem 10 gives [-1, 8], so that field is
                // dropped.
                bool holds = st != m.stores.end() && st->second.initialised;
                if (holds)
                    for (const Range& r : st->second.ranges)
                        holds = holds && r.known && r.lo >= it->second.lo && r.hi <= it->second.hi;
                if (holds) {
                    ++it;
                } else {
                    it = m.fields.erase(it);
                    // Another field may have held just because of the one dropped now, so the rest
                    // are tested again in a new round.
                    changed = true;
                }
            }
        }
        if (!changed) break;
    }
    m.stores.clear();

    std::string out;
    out.reserve(ir.size() + 4096);
    std::size_t serial = 0;
    std::size_t guards = 0;
    std::size_t next = 0;
    for (const Function& f : functions) {
        // Copies the lines since the previous function, from its closing brace up to and including
        // this function's define line.
        for (; next < f.first; ++next) {
            out.append(lines[next]);
            out.push_back('\n');
        }
        Analysis a(m, f, lines, prefix);
        Result<std::size_t> n = a.run(out, serial);
        if (!n) return std::move(n).take_error();
        guards += *n;
        next = f.last;
    }
    for (; next < lines.size(); ++next) {
        out.append(lines[next]);
        out.push_back('\n');
    }
    // Without guards the output says the same as the input, so it is dropped and the caller can
    // compile in its usual way.
    if (guards == 0) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
}

// usual builds the factory the ordinary way and is called just when no guard was needed. read may
// be empty; otherwise it is called once the IR has been dealt with, also when that ended in an
// error.
Result<FaustFactory> bounded_factory(const CompilePayload& payload, std::string_view name,
                                     const std::function<Result<FaustFactory>()>& usual,
                                     const std::function<void()>& read) {
    // Under a name of its own: libfaust hands back the factory it already
    // holds for the same name, options and program, optimised or not.
    Result<std::optional<std::string>> bounded = [&]() -> Result<std::optional<std::string>> {
        Result<std::string> ir = compiler::unoptimised_ir(payload, std::string(name) + "~unoptimised");
        if (!ir) return std::move(ir).take_error();
        return guard_ir(*ir);
    }();
    if (read) read();
    if (!bounded) return std::move(bounded).take_error();
    if (!*bounded) {
        Result<FaustFactory> made = usual();
        if (!made) return made;
        // No bound was needed, but divisions still have to be given a meaning, here on the
        // finished factory.
        return division::guard_factory(std::move(*made));
    }
    std::string text = std::move(**bounded);
    // Runs on the text that already has the clamps. When it returns none, that text is used as it
    // is.
    if (std::optional<std::string> divided = division::guard_ir(text)) text = std::move(*divided);
    return read_factory([&](const char* target,
                            char* err) { return lib().readCDSPFactoryFromIR(text.c_str(), target, err, -1); },
                        "the program's bounded arrays could not be compiled");
}

}  // namespace tarnweave::faust::bounds
