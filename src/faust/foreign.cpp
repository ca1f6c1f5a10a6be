#include "src/faust/foreign.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_set>

#include "src/faust/host_functions.hpp"
#include "src/faust/libfaust.hpp"

namespace tarnweave::faust::foreign {

namespace {

// The double forms; each is callable with the suffix "f" as well. The long
// double forms are left out: compiled in single precision, Faust never picks
// them, and they return on the x87 stack, which the caller would never pop.
constexpr std::string_view kMath[] = {
    "acos",     "acosh",     "asin",   "asinh", "atan",    "atan2",  "atanh",  "cbrt",      "ceil",
    "copysign", "cos",       "cosh",   "erf",   "erfc",    "exp",    "exp10",  "exp2",      "expm1",
    "fabs",     "fdim",      "floor",  "fma",   "fmax",    "fmin",   "fmod",   "hypot",     "ilogb",
    "isinf",    "isnan",     "j0",     "j1",    "jn",      "ldexp",  "lgamma", "llrint",    "llround",
    "log",      "log10",     "log1p",  "log2",  "logb",    "lrint",  "lround", "nearbyint", "nextafter",
    "pow",      "remainder", "rint",   "round", "scalbln", "scalbn", "sin",    "sinh",      "sqrt",
    "tan",      "tanh",      "tgamma", "trunc", "y0",      "y1",     "yn",
};

bool is_math(std::string_view name) {
    auto listed = [](std::string_view n) {
        return std::find(std::begin(kMath), std::end(kMath), n) != std::end(kMath);
    };
    return listed(name) || (name.size() > 1 && name.back() == 'f' && listed(name.substr(0, name.size() - 1)));
}

std::string declaration(int type, std::string_view name) {
    return "`" + std::string(type == 0 ? "int " : "float ") + std::string(name) + "`";
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A global's name at the start of `s` (just after its "@"): a bare name, a
// quoted one with \XX escapes, or a number. Sets `rest` to what follows.
std::string global_name(std::string_view s, std::string_view& rest) {
    std::string name;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '"') {
        for (i = 1; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
                name.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
                i += 2;
            } else {
                name.push_back(s[i]);
            }
        }
        rest = s.substr(std::min(i + 1, s.size()));
        return name;
    }
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '$' || s[i] == '.' ||
                            s[i] == '_' || s[i] == '-'))
        name.push_back(s[i++]);
    rest = s.substr(i);
    return name;
}

// Whether the definition after a global's name ("= internal global ...")
// takes it from outside: external linkage, or an alias or indirect function.
bool defined_outside(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ') ++j;
        const std::string_view word = rest.substr(i, j - i);
        if (word == "external" || word == "extern_weak" || word == "available_externally" ||
            word == "alias" || word == "ifunc")
            return true;
        // The keyword that starts the variable's type and value ends the
        // linkage and attributes.
        if (word == "global" || word == "constant") return false;
        i = j;
    }
    return false;
}

}  // namespace

Status constant(int type, std::string_view name) {
    if (type == 0 && name == "fSamplingFreq") return ok_status();
    return error("foreign constant " + declaration(type, name) +
                 " is not allowed (only `int fSamplingFreq` is)");
}

Status variable(int type, std::string_view name) {
    if (type == 0 && name == "count") return ok_status();
    return error("foreign variable " + declaration(type, name) + " is not allowed (only `int count` is)");
}

Status check_box(void* root) {
    const LibFaust& f = lib();
    // Diagrams share subtrees and nest deeply: each node once, no recursion.
    std::vector<Box> todo{static_cast<Box>(root)};
    std::unordered_set<Box> seen;
    while (!todo.empty()) {
        Box b = todo.back();
        todo.pop_back();
        if (!seen.insert(b).second) continue;
        Box x = nullptr, y = nullptr, z = nullptr, w = nullptr, v = nullptr;
        int n = 0;
        double d = 0.0;
        if (f.CisBoxSeq(b, &x, &y) || f.CisBoxPar(b, &x, &y) || f.CisBoxSplit(b, &x, &y) ||
            f.CisBoxMerge(b, &x, &y) || f.CisBoxRec(b, &x, &y)) {
            todo.insert(todo.end(), {x, y});
        } else if (f.CisBoxHGroup(b, &x, &y) || f.CisBoxVGroup(b, &x, &y) || f.CisBoxTGroup(b, &x, &y) ||
                   f.CisBoxSymbolic(b, &x, &y)) {
            todo.push_back(y);  // the label or the slot is a leaf
        } else if (f.CisBoxMetadata(b, &x, &y)) {
            todo.push_back(x);
        } else if (f.CisBoxRoute(b, &x, &y, &z)) {
            todo.insert(todo.end(), {x, y, z});
        } else if (f.CisBoxHSlider(b, &x, &y, &z, &w, &v) || f.CisBoxVSlider(b, &x, &y, &z, &w, &v) ||
                   f.CisBoxNumEntry(b, &x, &y, &z, &w, &v)) {
            todo.insert(todo.end(), {y, z, w, v});
        } else if (f.CisBoxHBargraph(b, &x, &y, &z) || f.CisBoxVBargraph(b, &x, &y, &z)) {
            todo.insert(todo.end(), {y, z});
        } else if (f.CisBoxSoundfile(b, &x, &y)) {
            todo.push_back(y);
        } else if (f.CisBoxFConst(b, &x, &y, &z)) {
            if (Status s = constant(f.Ctree2int(x), f.Ctree2str(y)); !s.ok()) return s;
        } else if (f.CisBoxFVar(b, &x, &y, &z)) {
            if (Status s = variable(f.Ctree2int(x), f.Ctree2str(y)); !s.ok()) return s;
        } else if (f.CisBoxFFun(b, &x) || f.CisBoxInt(b, &n) || f.CisBoxReal(b, &d) || f.CisBoxWire(b) ||
                   f.CisBoxCut(b) || f.CisBoxSlot(b, &n) || f.CisBoxPrim0(b) || f.CisBoxPrim1(b) ||
                   f.CisBoxPrim2(b) || f.CisBoxPrim3(b) || f.CisBoxPrim4(b) || f.CisBoxPrim5(b) ||
                   f.CisBoxWaveform(b) || f.CisBoxButton(b, &x) || f.CisBoxCheckbox(b, &x) ||
                   f.CgetUserData(b) != nullptr) {
            // Leaves. Foreign functions are checked on the generated code.
        } else {
            return error(
                "the program's block diagram holds a node of an unknown kind, so its foreign "
                "declarations cannot be checked");
        }
    }
    return ok_status();
}

bool callable(std::string_view name) {
    // Bound to the server's own functions (host_functions.hpp); unbound,
    // the C library's would be called: a system call and a lock, or seconds
    // of work for a large order.
    if (name == "arc4random" || name == "jn" || name == "jnf" || name == "yn" || name == "ynf")
        return host_functions_bound();
    return name.starts_with("llvm.") || is_math(name);
}

Outside outside_symbols(std::string_view ir) {
    // Names and string constants are escaped in IR text, so a line that
    // starts with "declare" or "@" is one of the module's own entries.
    Outside out;
    while (!ir.empty()) {
        const std::size_t end = ir.find('\n');
        const std::string_view line = ir.substr(0, end);
        ir = end == std::string_view::npos ? std::string_view() : ir.substr(end + 1);
        std::string_view rest;
        if (line.starts_with("declare ")) {
            if (const std::size_t at = line.find('@'); at != std::string_view::npos)
                out.functions.push_back(global_name(line.substr(at + 1), rest));
        } else if (line.starts_with("@")) {
            std::string name = global_name(line.substr(1), rest);
            if (rest.starts_with(" =") && defined_outside(rest.substr(2)))
                out.variables.push_back(std::move(name));
        }
    }
    return out;
}

Status check_ir(std::string_view ir) {
    const Outside outside = outside_symbols(ir);
    for (const std::string& name : outside.functions)
        if (!callable(name))
            return error("foreign function `" + name + "` is not allowed (only pure C math functions are)");
    if (!outside.variables.empty())
        return error("foreign symbol `" + outside.variables.front() +
                     "` is not allowed (only pure C math functions are)");
    return ok_status();
}

Status check_factory(const FaustFactory& factory) {
    if (!factory) return ok_status();  // no code at all
    std::string ir;
    {
        std::lock_guard lock(compile_lock());
        char* text = lib().writeCDSPFactoryToIR(static_cast<llvm_dsp_factory*>(factory.get()));
        if (text == nullptr)
            return error("the compiled program could not be read back to check what it calls");
        ir = text;
        lib().freeCMemory(text);
    }
    return check_ir(ir);
}

}  // namespace tarnweave::faust::foreign
