// Engraves a short phrase to SVG through the client library, the way a
// client program does it: the phrase becomes MEI (tarnweave_core_voice_to_mei),
// the MEI is opened as a score (tarnweave_score_open), and page 1 comes back
// as a display list, which is drawn here as a standalone SVG. The notes that
// start at the first cursor are coloured, as a player would highlight them.
//
//   engrave_phrase [OUT.svg]     (default phrase.svg)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tarnweave_ffi.h"

namespace {

using tarnweave::json::Value;

const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Calls a length-protocol function twice: once for the size, once to copy.
template <class F>
std::string fetch(F&& f) {
    std::string out(f(nullptr, 0), '\0');
    f(reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
}

std::string num(const Value& v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v.as_double());
    return buf;
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

std::string transform(const Value& xf) {
    const auto& a = xf.as_array();
    return "translate(" + num(a[0]) + "," + num(a[1]) + ") scale(" + num(a[2]) + "," + num(a[3]) + ")";
}

// The page as SVG: glyph outlines once in <defs>, then every primitive.
std::string draw(const Value& page) {
    const auto& vb = page.find("vb")->as_array();
    std::set<std::string> lit;
    const auto& cursors = page.find("cursors")->as_array();
    const auto& notes = page.find("notes")->as_array();
    if (!cursors.empty())
        for (const auto& n : notes)
            if (n.find("t")->as_double() == cursors[0].find("t")->as_double())
                lit.insert(n.find("id")->as_string());

    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "viewBox=\"0 0 " +
        num(vb[0]) + " " + num(vb[1]) + "\" width=\"" + num(Value::floating(vb[0].as_double() / 10)) +
        "\" height=\"" + num(Value::floating(vb[1].as_double() / 10)) + "\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n<defs>\n";
    for (const auto& g : page.find("glyphs")->as_object())
        svg += "<path id=\"g" + g.key + "\" d=\"" + escape(g.value.as_string()) + "\"/>\n";
    svg += "</defs>\n";
    for (const auto& p : page.find("prims")->as_array()) {
        const std::string kind = p.find("k")->as_string();
        const Value* id = p.find("id");
        const std::string colour = id != nullptr && lit.count(id->as_string()) ? "crimson" : "black";
        if (kind == "glyph") {
            svg += "<use xlink:href=\"#g" + p.find("cp")->as_string() + "\" fill=\"" + colour +
                   "\" transform=\"" + transform(*p.find("xf")) + "\"/>\n";
        } else if (kind == "line") {
            std::string pts;
            for (const auto& pt : p.find("pts")->as_array())
                pts += num(pt.as_array()[0]) + "," + num(pt.as_array()[1]) + " ";
            svg += "<polyline fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"" + num(*p.find("w")) +
                   "\" points=\"" + pts + "\"/>\n";
        } else if (kind == "fill") {
            svg += "<path fill=\"" + colour + "\" d=\"" + escape(p.find("d")->as_string()) +
                   "\" transform=\"" + transform(*p.find("xf")) + "\"/>\n";
        } else if (kind == "text") {
            svg += "<text x=\"" + num(*p.find("x")) + "\" y=\"" + num(*p.find("y")) + "\" font-size=\"" +
                   num(*p.find("size")) + "\">" + escape(p.find("s")->as_string()) + "</text>\n";
        }
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string out_path = argc > 1 ? argv[1] : "phrase.svg";
    // G A B C' as quarters, a D'+G' chord as a dotted half, a quarter
    // rest, then F#' and G' as eighths: ticks are thirty-seconds of a whole.
    const std::string slots =
        R"([{"midis":[67],"ticks":8},{"midis":[69],"ticks":8},{"midis":[71],"ticks":8},)"
        R"({"midis":[72],"ticks":8},{"midis":[74,79],"ticks":24},{"ticks":8},)"
        R"({"midis":[78],"ticks":4},{"midis":[79],"ticks":4}])";
    const std::string meter = "4/4", clef = "G2", key = "G";
    const std::string mei = fetch([&](uint8_t* out, size_t cap) {
        return tarnweave_core_voice_to_mei(bytes(slots), slots.size(), bytes(meter), meter.size(),
                                           bytes(clef), clef.size(), bytes(key), key.size(), out, cap);
    });
    if (mei.empty()) {
        std::fprintf(stderr, "engrave_phrase: the phrase did not read\n");
        return 1;
    }
    TarnweaveScore* score = tarnweave_score_open(bytes(mei), mei.size(), 40, 2100, nullptr, 0);
    if (score == nullptr) {
        std::fprintf(stderr, "engrave_phrase: the engraving engine refused the phrase or could not start\n");
        return 1;
    }
    const std::string page_json =
        fetch([&](uint8_t* out, size_t cap) { return tarnweave_score_display_list(score, 1, out, cap); });
    tarnweave_score_free(score);

    auto page = tarnweave::json::parse(page_json);
    if (!page) {
        std::fprintf(stderr, "engrave_phrase: %s\n", page.error().c_str());
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << draw(*page);
    if (!out) {
        std::fprintf(stderr, "engrave_phrase: cannot write %s\n", out_path.c_str());
        return 1;
    }
    std::printf("engraved %zu primitives, %zu notes to %s\n", page->find("prims")->as_array().size(),
                page->find("notes")->as_array().size(), out_path.c_str());
    return 0;
}
