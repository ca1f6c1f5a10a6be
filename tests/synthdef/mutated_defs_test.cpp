// Definitions damaged at random (characters dropped, changed, repeated, deep
// nesting, huge numbers) go through the reader and the compiler: each one is
// either compiled or refused with a message, never a crash. A fixed seed
// keeps a failure reproducible.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "src/synthdef/compiler.hpp"

namespace tarnweave::synthdef {
namespace {

// Adjacent raw literals join into one string, so only the comma after a closing )" separates two
// seeds. Inputs name earlier entries by position: the first Mul takes ugen 0 and 1, Sine and
// EnvGen. The second seed brings in keys the first lacks: lag, rate, op and max_delay.
const char* const kSeeds[] = {
    R"({"name": "default", "controls": [{"name": "freq", "default": 440}, {"name": "amp", "default": 0.2},)"
    R"( {"name": "gate", "default": 1}], "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]},)"
    R"( {"kind": "EnvGen", "inputs": [{"control": 2}, {"const": 1}, {"const": 0}, {"const": 1}, {"const": 2},)"
    R"( {"const": 0}, {"const": 2}, {"const": 1}, {"const": -1}, {"const": 1}, {"const": 0.01}, {"const": 3},)"
    R"( {"const": 0}, {"const": 0}, {"const": 0.3}, {"const": 3}, {"const": 0}]},)"
    R"( {"kind": "Mul", "inputs": [{"ugen": 0}, {"ugen": 1}]}, {"kind": "Mul", "inputs": [{"ugen": 2}, {"control": 1}]},)"
    R"( {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 3}]}, {"kind": "Out", "inputs": [{"const": 1}, {"ugen": 3}]}]})",
    R"({"name": "lagged", "controls": [{"name": "f", "default": 1, "lag": 0.1, "rate": "kr"}],)"
    R"( "ugens": [{"kind": "BinaryOpUGen", "op": "mul", "inputs": [{"control": 0}, {"const": 2}]},)"
    R"( {"kind": "DelayN", "inputs": [{"ugen": 0}, {"const": 0.2}, {"const": 0.1}], "max_delay": 0.2},)"
    R"( {"kind": "LocalOut", "inputs": [{"const": 3}, {"ugen": 1}]}]})",
};

TEST(MutatedDefs, EveryDamagedDocumentIsCompiledOrRefused) {
    std::mt19937_64 gen(20261214);
    // Inclusive range 0 to n - 1, so n must be at least 1; zero would wrap round to the largest
    // size_t. The standard leaves the distribution's algorithm to the library, so the seed repeats
    // the same documents only with the same standard library.
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen); };
    static constexpr char kPunctuation[] = "{}[]\",:0123456789-.eE\\u";
    std::size_t compiled = 0;
    std::size_t refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string s = kSeeds[below(std::size(kSeeds))];
        for (std::size_t edits = 1 + below(5); edits > 0; --edits) {
            // May equal s.size(), which lets insertions append; the cases that erase or overwrite
            // check for it and then change nothing.
            const std::size_t pos = below(s.size() + 1);
            switch (below(6)) {
                case 0:
                    if (pos < s.size()) s.erase(pos, 1 + below(5));
                    break;
                case 1:
                    // The - 1 keeps the literal's terminating NUL out of the draw.
                    s.insert(pos, 1, kPunctuation[below(sizeof kPunctuation - 1)]);
                    break;
                case 2:
                    if (pos < s.size()) s[pos] = static_cast<char>(below(256));
                    break;
                case 3:
                    // The string cannot be empty here: five edits erase at most 25 characters, far
                    // fewer than either seed holds. substr copies the piece before insert changes
                    // the string.
                    s.insert(pos, s.substr(below(s.size()), below(40)));
                    break;
                case 4:
                    // Up to 299 unclosed brackets per edit, so five such edits can add 1495
                    // levels.
                    s.insert(pos, std::string(below(300), below(2) ? '[' : '{'));
                    break;
                default:
                    // 1e999 is beyond the range of a double. Either text may land inside another
                    // number, turning 0.2 into 0.1e9992.
                    s.insert(pos, below(2) ? "1e999" : "-0.0");
                    break;
            }
        }
        auto r = compile_json(s);
        if (r.ok()) {
            ++compiled;
        } else {
            ++refused;
            EXPECT_FALSE(r.error().empty()) << s;
        }
    }
    // Light damage leaves some documents valid: both outcomes are exercised.
    EXPECT_GT(compiled, 0u);
    // Without this check, a compiler that accepted everything would pass, as the message check
    // runs only on refusals.
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace tarnweave::synthdef
