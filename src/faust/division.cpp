/*
 * Rewrites integer divisions in an LLVM module held as text, one line at a time. The factory's IR
 * is written out, each line that mentions a division is parsed into its parts, and a division
 * whose divisor is not known to be harmless is replaced by several lines that end in the same
 * result name. Lines the parser does not recognise are copied unchanged. The parsed parts are
 * views into the module text, so that text must outlive them. Only a module that was changed is
 * read back into a new factory.
 */
#include "src/faust/division.hpp"

#include <charconv>
#include <mutex>
#include <vector>

#include "src/faust/ir_text.hpp"
#include "src/faust/libfaust.hpp"

namespace tarnweave::faust::division {

namespace {

using ir_text::split_top;
using ir_text::trim;

// An integer type, scalar ("i32") or fixed vector ("<4 x i32>").
struct IntType {
    std::string text;       // as written
    std::string element;    // "i32"
    std::size_t lanes = 0;  // 0: scalar
};

// Takes "<4 x i32>" apart into 4 lanes of "i32", and "i32" into 0 lanes. Floating-point, pointer
// and scalable vector types give none, which makes `parse` give up on the line.
std::optional<IntType> int_type(std::string_view s) {
    IntType t;
    t.text = std::string(s);
    if (!s.empty() && s.front() == '<') {
        if (s.back() != '>') return std::nullopt;
        std::string_view in = trim(s.substr(1, s.size() - 2));
        const std::size_t x = in.find(" x ");
        if (x == std::string_view::npos) return std::nullopt;
        std::string_view n = trim(in.substr(0, x));
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), t.lanes);
        // Zero lanes must be refused, since 0 stands for a scalar here. The upper bound also
        // limits how long a constant `splat` can write.
        if (ec != std::errc() || p != n.data() + n.size() || t.lanes == 0 || t.lanes > 4096)
            return std::nullopt;
        s = trim(in.substr(x + 3));
    }
    if (s.size() < 2 || s.front() != 'i') return std::nullopt;
    for (char c : s.substr(1))
        if (c < '0' || c > '9') return std::nullopt;
    t.element = std::string(s);
    return t;
}

// A constant of type `t` whose every element is `v`.
std::string splat(const IntType& t, std::string_view v) {
    // For two lanes of i32 and "-1" this gives "<i32 -1, i32 -1>"; a scalar takes the bare
    // literal.
    if (t.lanes == 0) return std::string(v);
    std::string out = "<";
    for (std::size_t i = 0; i < t.lanes; ++i) {
        if (i != 0) out += ", ";
        out += t.element;
        out += ' ';
        out += v;
    }
    return out + ">";
}

// Comparing vectors gives one i1 per lane, and the `or` and `select` that use the result must name
// that same type.
std::string condition_type(const IntType& t) {
    return t.lanes == 0 ? std::string("i1") : "<" + std::to_string(t.lanes) + " x i1>";
}

// Whether `divisor` is an integer literal that cannot trap.
bool safe_divisor(std::string_view divisor, bool is_signed) {
    // A value name such as "%4" fails the digit test and so counts as unsafe, like everything else
    // that is not a plain decimal literal.
    std::string_view digits = divisor;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty()) return false;
    bool nonzero = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        nonzero = nonzero || c != '0';
    }
    if (!nonzero) return false;
    // Read as unsigned, -1 is the largest value of the type and divides without trapping, so only
    // the signed operations refuse it.
    return !(is_signed && negative && digits == "1");
}

// One instruction "%r = <op> [exact] <type> <a>, <b>[, <metadata>...]".
struct Division {
    std::string_view indent, result, op, a, b;
    std::string tail;  // ", <metadata>..." or empty
    IntType type;
};

std::optional<Division> parse(std::string_view line) {
    Division d;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '%') return std::nullopt;
    d.indent = line.substr(0, first);
    std::string_view rest = line.substr(first);
    const std::size_t eq = rest.find(" = ");
    if (eq == std::string_view::npos) return std::nullopt;
    d.result = rest.substr(0, eq);
    rest = rest.substr(eq + 3);
    // `guard_ir` looks only for "div " and "rem ", so floating-point fdiv and frem lines arrive
    // here too; they match none of the four names and are turned away.
    for (std::string_view op : {"sdiv ", "srem ", "udiv ", "urem "}) {
        if (rest.substr(0, op.size()) == op) {
            d.op = op.substr(0, 4);
            rest.remove_prefix(op.size());
            break;
        }
    }
    if (d.op.empty()) return std::nullopt;
    rest = trim(rest);
    if (rest.substr(0, 6) == "exact ") rest = trim(rest.substr(6));  // dropped: only an assumption
    std::vector<std::string_view> parts = split_top(rest);
    if (parts.size() < 2) return std::nullopt;
    std::string_view type_and_a = parts[0];
    std::size_t type_end = 0;
    // A vector type contains spaces itself, so it ends at its ">" and not at the first space.
    if (!type_and_a.empty() && type_and_a.front() == '<') {
        type_end = type_and_a.find('>');
        if (type_end == std::string_view::npos) return std::nullopt;
        ++type_end;
    } else {
        type_end = type_and_a.find(' ');
        if (type_end == std::string_view::npos) return std::nullopt;
    }
    auto type = int_type(type_and_a.substr(0, type_end));
    if (!type) return std::nullopt;
    d.type = std::move(*type);
    d.a = trim(type_and_a.substr(type_end));
    d.b = parts[1];
    if (d.a.empty() || d.b.empty()) return std::nullopt;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        d.tail += ", ";
        d.tail += parts[i];
    }
    return d;
}

// The guarded form of `d`, its new values named `<tag>.<suffix>`.
std::string guarded(const Division& d, const std::string& tag) {
    const bool is_signed = d.op[0] == 's';
    const bool is_div = d.op.substr(1) == "div";
    const std::string& t = d.type.text;
    const std::string ct = condition_type(d.type);
    const std::string zero = splat(d.type, "0");
    const std::string one = splat(d.type, "1");
    const std::string ind(d.indent);
    const std::string a(d.a), b(d.b), r(d.result);
    std::string out;
    auto line = [&](const std::string& text) {
        out += ind;
        out += text;
        out += '\n';
    };
    line(tag + ".z = icmp eq " + t + " " + b + ", " + zero);
    std::string trap = tag + ".z";
    // Every -1 divisor is replaced, whatever the dividend, which spares a test for the most
    // negative value. Unsigned operations need only the zero test.
    if (is_signed) {
        line(tag + ".m = icmp eq " + t + " " + b + ", " + splat(d.type, "-1"));
        line(tag + ".o = or " + ct + " " + tag + ".z, " + tag + ".m");
        trap = tag + ".o";
    }
    line(tag + ".d = select " + ct + " " + trap + ", " + t + " " + one + ", " + t + " " + b);
    if (!is_div) {
        // x % 1 is 0, and so is x % -1.
        line(r + " = " + std::string(d.op) + " " + t + " " + a + ", " + tag + ".d" + d.tail);
        return out;
    }
    // The division now runs with the replaced divisor, so where the original was 0 or a signed -1
    // the quotient is simply the dividend: 7 / -1 gives 7 at this point.
    line(tag + ".q = " + std::string(d.op) + " " + t + " " + a + ", " + tag + ".d");
    std::string quotient = tag + ".q";
    if (is_signed) {
        // Negates the dividend for the lanes whose divisor was -1, so 7 becomes -7. The `sub`
        // carries no overflow flag, so the most negative value wraps to itself.
        line(tag + ".n = sub " + t + " " + zero + ", " + a);
        line(tag + ".s = select " + ct + " " + tag + ".m, " + t + " " + tag + ".n, " + t + " " + tag + ".q");
        quotient = tag + ".s";
    }
    out += ind + r + " = select " + ct + " " + tag + ".z, " + t + " " + zero + ", " + t + " " + quotient +
           d.tail + "\n";
    return out;
}

}  // namespace

std::optional<std::string> guard_ir(std::string_view ir) {
    // A prefix for the new names that no name of the module starts with.
    std::string prefix = "%tw.div";
    // The "x" keeps the number tried here apart from the division count added later. New values
    // are named, not numbered, because LLVM expects unnamed values in sequence and extra numbers
    // would upset that.
    for (int k = 0; ir.find(prefix) != std::string_view::npos; ++k)
        prefix = "%tw.div" + std::to_string(k) + "x";
    std::string out;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < ir.size()) {
        std::size_t end = ir.find('\n', pos);
        const std::size_t next = end == std::string_view::npos ? ir.size() : end + 1;
        if (end == std::string_view::npos) end = ir.size();
        const std::string_view line = ir.substr(pos, end - pos);
        std::optional<Division> d;
        if (line.find("div ") != std::string_view::npos || line.find("rem ") != std::string_view::npos)
            d = parse(line);
        // Vector divisions are guarded even when the divisor is constant, since `safe_divisor`
        // reads only a single scalar literal.
        if (d && !(d->type.lanes == 0 && safe_divisor(d->b, d->op[0] == 's'))) {
            // Nothing is copied until the first division that needs guarding; then all text before
            // it is taken over at once, and later lines follow one by one.
            if (count == 0) {
                out.reserve(ir.size() + 4096);
                out.append(ir.substr(0, pos));
            }
            out += guarded(*d, prefix + std::to_string(count));
            ++count;
        } else if (count != 0) {
            out.append(ir.substr(pos, next - pos));
        }
        pos = next;
    }
    if (count == 0) return std::nullopt;
    return out;
}

Result<FaustFactory> guard_factory(FaustFactory factory) {
    std::string ir;
    {
        // The lock is held only while the module is written out and copied; the scan of the text
        // runs without it.
        std::lock_guard lock(compile_lock());
        char* text = lib().writeCDSPFactoryToIR(static_cast<llvm_dsp_factory*>(factory.get()));
        if (text == nullptr)
            return error("the compiled program could not be read back to guard its divisions");
        ir = text;
        lib().freeCMemory(text);
    }
    std::optional<std::string> guarded_ir = guard_ir(ir);
    if (!guarded_ir) return factory;
    return read_factory(
        [&](const char* target, char* err) {
            return lib().readCDSPFactoryFromIR(guarded_ir->c_str(), target, err, -1);
        },
        "the program's guarded divisions could not be compiled");
}

}  // namespace tarnweave::faust::division
