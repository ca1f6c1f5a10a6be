// The definition of a short grain as the score tests play them: a sine at
// control "freq" under a straight attack to `level` and a straight decay to
// 0 (done action `done` at its end), times each other, added to buses 0 ..
// outs - 1.
#pragma once

#include <string>

namespace tw_test {

inline std::string grain_json(float level, float attack, float decay, int done, int outs = 2) {
    const auto num = [](float x) { return std::to_string(x); };
    std::string s = R"({"name":"grain","controls":[{"name":"freq","default":523}],"ugens":[)"
                    R"({"kind":"Sine","inputs":[{"control":0}]},)"
                    R"({"kind":"EnvGen","inputs":[{"const":1},{"const":)" +
                    num(level) + R"(},{"const":0},{"const":1},{"const":)" + std::to_string(done) +
                    R"(},{"const":0},{"const":2},{"const":-1},{"const":-1},{"const":1},{"const":)" +
                    num(attack) + R"(},{"const":1},{"const":0},{"const":0},{"const":)" + num(decay) +
                    R"(},{"const":1},{"const":0}]},)"
                    R"({"kind":"Mul","inputs":[{"ugen":0},{"ugen":1}]})";
    for (int o = 0; o < outs; ++o)
        s += R"(,{"kind":"Out","inputs":[{"const":)" + std::to_string(o) + R"(},{"ugen":2}]})";
    return s + "]}";
}

}  // namespace tw_test
