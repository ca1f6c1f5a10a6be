// SVG display lists: glyph definitions (in `g` and `symbol`, never drawn
// themselves) and references, transforms, lines and fills, the identifier
// lock of notes and rests, text runs, view box, staff step, and text that is
// not XML. Pages from the real engraver are checked in tests/notation.
#include "core/notation/svg.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnweave::svg {
namespace {

std::string svg_doc(const std::string& body, const std::string& root_attrs = "") {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"" +
           root_attrs + ">" + body + "</svg>";
}

std::string list_json(const std::string& body, const std::string& root_attrs = "") {
    return svg_to_display_list(svg_doc(body, root_attrs)).serialize();
}

std::string prims_json(const std::string& body) {
    const auto text = list_json(body);
    const auto start = text.find("\"prims\":");
    const auto end = text.rfind(",\"step\"");
    return text.substr(start + 8, end - start - 8);
}

TEST(SvgDisplayList, GlyphDefinitionsAndReferences) {
    const std::string defs =
        "<defs><g id=\"e0a4-xyz\"><path d=\"M0 0L1 1\"/></g><g id=\"E050A1B2\"><path d=\"M5 5\"/></g>"
        "<g id=\"E0A4-later\"><path d=\"M9 9\"/></g><g id=\"E0A5\"/><g id=\"abc-E0A6\"><path d=\"M7 "
        "7\"/></g></defs>";
    // The definitions draw nothing; only used glyphs reach "glyphs"; the
    // first definition of a key wins; sy is negated.
    EXPECT_EQ(
        list_json(defs +
                  "<g transform=\"translate(100, 200) scale(0.72, 0.5)\"><use xlink:href=\"#E0A4-abc\"/>"
                  "</g><use href=\"#E050A1\"/>"),
        R"({"vb":[0.0,0.0],"glyphs":{"E050A1":"M5 5","E0A4":"M0 0L1 1"},"prims":[)"
        R"({"k":"glyph","cp":"E0A4","xf":[100.0,200.0,0.72,-0.5]},{"k":"glyph","cp":"E050A1","xf":[0.0,0.0,1.0,-1.0]}],)"
        R"("step":90.0})");
    // No reference, a key nobody defines, a definition without a path, and an
    // id that does not start with the digits: nothing.
    EXPECT_EQ(
        prims_json(defs + "<use/><use xlink:href=\"#E999\"/><use href=\"#E0A5\"/><use href=\"#E0A6\"/>"),
        "[]");
}

TEST(SvgDisplayList, SymbolDefinitionsServeAsGlyphs) {
    // The engraver may write its glyphs as <symbol> elements; their outlines
    // are definitions, never drawn, wherever the symbol stands.
    const std::string body =
        "<defs><symbol id=\"E0A4-p1\" viewBox=\"0 0 1000 1000\"><path transform=\"scale(1,-1)\" "
        "d=\"M0 -39c0 68 73 172 200 172z\"/></symbol></defs>"
        "<symbol id=\"E0A3-p1\"><path d=\"M1 1c2 2 3 3 4 4z\"/></symbol>"
        "<g id=\"n1\" class=\"note\"><use xlink:href=\"#E0A4-p1\" transform=\"translate(1283, 1440) "
        "scale(0.72, "
        "0.72)\"/><use xlink:href=\"#E0A3-p1\"/></g>";
    EXPECT_EQ(
        list_json(body),
        R"({"vb":[0.0,0.0],"glyphs":{"E0A3":"M1 1c2 2 3 3 4 4z","E0A4":"M0 -39c0 68 73 172 200 172z"},"prims":[)"
        R"({"k":"glyph","cp":"E0A4","xf":[1283.0,1440.0,0.72,-0.72],"id":"n1"},)"
        R"({"k":"glyph","cp":"E0A3","xf":[0.0,0.0,1.0,-1.0],"id":"n1"}],"step":90.0})");
}

TEST(SvgDisplayList, XlinkReferenceUnderAnyPrefix) {
    const std::string defs =
        "<defs><g id=\"E0A4\"><path d=\"M1 1\"/></g><g id=\"E0A3\"><path d=\"M2 2\"/></g></defs>";
    // The XLink attribute wins over a plain href; a prefix that does not name
    // the XLink namespace is not read.
    EXPECT_EQ(
        prims_json(defs + "<use xmlns:q=\"http://www.w3.org/1999/xlink\" q:href=\"#E0A3\" href=\"#E0A4\"/>"
                          "<use xmlns:z=\"urn:other\" z:href=\"#E0A3\"/>"),
        R"([{"k":"glyph","cp":"E0A3","xf":[0.0,0.0,1.0,-1.0]}])");
}

TEST(SvgDisplayList, LinesFromPathsAndPolylines) {
    const std::string g = "<g transform=\"translate(10, 20) scale(0.5)\">";
    EXPECT_EQ(prims_json(g + "<path d=\" M 100 200 L 5100 200 \" stroke-width=\"18\"/></g>"),
              R"([{"k":"line","pts":[[60.0,120.0],[2560.0,120.0]],"w":9.0}])");
    EXPECT_EQ(prims_json(g + "<path d=\"M100 200 L5100 200\"/></g>"),
              R"([{"k":"line","pts":[[60.0,120.0],[2560.0,120.0]],"w":1.0}])");
    EXPECT_EQ(prims_json("<polyline points=\"0,0 10,5.55 20 0\" stroke-width=\"x\"/>"),
              R"([{"k":"line","pts":[[0.0,0.0],[10.0,5.6],[20.0,0.0]],"w":1.0}])");
    // One point: nothing, and the children are not walked.
    EXPECT_EQ(prims_json("<polyline points=\"1 2\"><rect/></polyline>"), "[]");
    // No points: nothing made, children walked.
    EXPECT_EQ(prims_json("<polyline><rect width=\"2\" height=\"1\"/></polyline>"),
              R"([{"k":"fill","d":"M0.0 0.0 L2.0 0.0 L2.0 1.0 L0.0 1.0 Z","xf":[0.0,0.0,1.0,1.0]}])");
}

TEST(SvgDisplayList, FillsKeepTheirOwnCoordinates) {
    EXPECT_EQ(
        prims_json(
            "<g transform=\"translate(1.006, 2) scale(1.23456)\"><path d=\"  M0 0 C1 1 2 2 3 3 Z \"/></g>"),
        R"([{"k":"fill","d":"M0 0 C1 1 2 2 3 3 Z","xf":[1.01,2.0,1.2346,1.2346]}])");
    // Coordinates of rectangles and polygons: one decimal, exact ties to even.
    EXPECT_EQ(
        prims_json("<rect x=\"0.25\" y=\"1\" width=\"0.5\" height=\"x\"/><polygon points=\"1,2 3\"/><polygon "
                   "points=\"\"/>"),
        R"([{"k":"fill","d":"M0.2 1.0 L0.8 1.0 L0.8 1.0 L0.2 1.0 Z","xf":[0.0,0.0,1.0,1.0]},)"
        R"({"k":"fill","d":"M1.0 2.0 Z","xf":[0.0,0.0,1.0,1.0]},{"k":"fill","d":" Z","xf":[0.0,0.0,1.0,1.0]}])");
    EXPECT_EQ(prims_json("<ellipse cx=\"10\" cy=\"20\" rx=\"4\" ry=\"2\"/>"),
              R"([{"k":"fill","d":"M14.0 20.0 C14.0 21.1 12.2 22.0 10.0 22.0 C7.8 22.0 6.0 21.1 6.0 20.0 )"
              R"(C6.0 18.9 7.8 18.0 10.0 18.0 C12.2 18.0 14.0 18.9 14.0 20.0 Z","xf":[0.0,0.0,1.0,1.0]}])");
}

TEST(SvgDisplayList, TransformsTranslateAndScaleOnly) {
    struct Case {
        const char* transform;
        const char* xf;
    };
    const Case cases[] = {
        {"translate(10) scale(2)", "[10.0,0.0,2.0,2.0]"},
        {"scale(2) translate(10, 5)", "[20.0,10.0,2.0,2.0]"},
        {"rotate(45) translate(3 4)", "[3.0,4.0,1.0,1.0]"},
        {"scale(2,-3)", "[0.0,0.0,2.0,-3.0]"},
        {"translate(x, 4)", "[0.0,0.0,1.0,1.0]"},
        {"matrix(1 0 0 1 5 5)", "[0.0,0.0,1.0,1.0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transform);
        EXPECT_EQ(
            prims_json(std::string("<g transform=\"") + c.transform + "\"><rect/></g>"),
            std::string(R"([{"k":"fill","d":"M0.0 0.0 L0.0 0.0 L0.0 0.0 L0.0 0.0 Z","xf":)") + c.xf + "}]");
    }
}

TEST(SvgDisplayList, NotesAndRestsLockTheirIdentifier) {
    const std::string body =
        "<g id=\"m1\" class=\"measure\"><g id=\"st\" class=\"staff\"><path d=\"M0 0 L1 0\"/></g>"
        "<g id=\"note-7\" class=\"chord note\"><g id=\"stem-7\" class=\"stem\"><path d=\"M5 5 L5 "
        "50\"/></g></g>"
        "<g id=\"r1\" class=\"rest\"><rect id=\"inner\"/></g><rect/></g>";
    EXPECT_EQ(
        prims_json(body),
        R"([{"k":"line","pts":[[0.0,0.0],[1.0,0.0]],"w":1.0,"id":"st"},)"
        R"({"k":"line","pts":[[5.0,5.0],[5.0,50.0]],"w":1.0,"id":"note-7"},)"
        R"({"k":"fill","d":"M0.0 0.0 L0.0 0.0 L0.0 0.0 L0.0 0.0 Z","xf":[0.0,0.0,1.0,1.0],"id":"r1"},)"
        R"({"k":"fill","d":"M0.0 0.0 L0.0 0.0 L0.0 0.0 L0.0 0.0 Z","xf":[0.0,0.0,1.0,1.0],"id":"m1"}])");
}

TEST(SvgDisplayList, TextRuns) {
    EXPECT_EQ(prims_json("<g transform=\"scale(0.5)\"><text x=\"10\" y=\"20\"> 1<tspan>2</tspan><tspan>3 "
                         "</tspan></text></g>"),
              R"([{"k":"text","s":"123","x":5.0,"y":10.0,"size":200.0}])");
    EXPECT_EQ(prims_json("<text font-size=\"30px\"><tspan font-size=\"405px\">A</tspan><tspan "
                         "font-size=\"900\">B</tspan></text><text>  </text>"),
              R"([{"k":"text","s":"AB","x":0.0,"y":0.0,"size":405.0}])");
}

TEST(SvgDisplayList, OtherElementsAreWalkedThrough) {
    EXPECT_EQ(prims_json("<line x1=\"0\" y1=\"0\" x2=\"9\" y2=\"9\"><rect/></line><circle r=\"3\"/><path/>"),
              R"([{"k":"fill","d":"M0.0 0.0 L0.0 0.0 L0.0 0.0 L0.0 0.0 Z","xf":[0.0,0.0,1.0,1.0]}])");
}

TEST(SvgDisplayList, ViewBox) {
    EXPECT_EQ(list_json("<svg class=\"definition-scale\" viewBox=\"0 0 21000 29700\"/>",
                        " viewBox=\"0 0 840 112\""),
              R"({"vb":[21000.0,29700.0],"glyphs":{},"prims":[],"step":90.0})");
    EXPECT_EQ(list_json("", " viewBox=\"0 0 840 112\""),
              R"({"vb":[840.0,112.0],"glyphs":{},"prims":[],"step":90.0})");
    EXPECT_EQ(
        list_json("<svg class=\"definition-scale\" viewBox=\"0,0,21000,29700\"/>", " viewBox=\"0 0 8 1\""),
        R"({"vb":[0.0,0.0],"glyphs":{},"prims":[],"step":90.0})");
    EXPECT_EQ(list_json("", " viewBox=\"0 0 x 840 112\""),
              R"({"vb":[840.0,112.0],"glyphs":{},"prims":[],"step":90.0})");
}

TEST(SvgDisplayList, StaffStepIsHalfTheMedianLineGap) {
    auto staff = [](double top, double gap, int lines) {
        std::string out;
        for (int i = 0; i < lines; ++i) {
            const std::string y = std::to_string(top + gap * i);
            out += "<path d=\"M0 " + y + " L3888 " + y + "\" stroke-width=\"13\"/>";
        }
        return out;
    };
    EXPECT_EQ(svg_to_display_list(svg_doc(staff(540, 180, 5))).step, 90.0);
    EXPECT_EQ(svg_to_display_list(svg_doc(staff(540, 200, 5))).step, 100.0);
    // Two systems: the gap between them is not a staff gap.
    EXPECT_EQ(svg_to_display_list(svg_doc(staff(540, 150, 5) + staff(3000, 150, 5))).step, 75.0);
    // Short lines (ledger lines, stems) are not staff lines.
    EXPECT_EQ(svg_to_display_list(svg_doc("<path d=\"M0 0 L400 0\"/><path d=\"M0 50 L400 50\"/>")).step,
              90.0);
    const auto list = svg_to_display_list(svg_doc(staff(540, 180, 3) + staff(540, 180, 2)));
    EXPECT_EQ(staff_line_ys(list.prims), (std::vector<double>{540.0, 720.0, 900.0}));
}

TEST(SvgDisplayList, UnreadableTextGivesTheEmptyList) {
    const std::string empty = R"({"vb":[0.0,0.0],"glyphs":{},"prims":[],"step":0.0})";
    for (const char* text : {"not xml", "", "<svg><g></svg>",
                             "<!DOCTYPE svg [<!ENTITY a \"b\">]><svg viewBox=\"0 0 1 1\"><rect/></svg>"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(svg_to_display_list(text).serialize(), empty);
    }
}

TEST(SvgNumbers, ReadingAndPoints) {
    EXPECT_EQ(read_number("-1.5e2"), -150.0);
    EXPECT_EQ(read_number("+.5"), 0.5);
    EXPECT_EQ(read_number("5."), 5.0);
    for (const char* bad : {"", "-", ".", "1e", "inf", "nan", "0x10", "1 ", "1,5"})
        EXPECT_FALSE(read_number(bad)) << bad;
    EXPECT_EQ(points("1,2 3,,4 x 5"), (std::vector<Prim::Point>{{1.0, 2.0}, {3.0, 4.0}}));
}

// The texts the scanners take, as "T[a|b]" per translate and "S[a|b]" per
// scale ("-" for no second number), and the line's numbers joined by "|".
std::string steps_text(std::string_view transform) {
    std::string out;
    for (const auto& s : transform_steps(transform)) {
        out += s.translate ? "T[" : "S[";
        out += s.a;
        out += "|";
        out += s.b ? std::string(*s.b) : "-";
        out += "] ";
    }
    return out;
}

std::string line_text(std::string_view d) {
    const auto n = line_path(d);
    if (!n) return "none";
    return std::string((*n)[0]) + "|" + std::string((*n)[1]) + "|" + std::string((*n)[2]) + "|" +
           std::string((*n)[3]);
}

TEST(SvgScanners, TransformFunctions) {
    struct Case {
        const char* text;
        const char* steps;
    };
    const Case cases[] = {
        {"translate(10) scale(2)", "T[10|-] S[2|-] "},
        {"scale(2) translate(10, 5)", "S[2|-] T[10|5] "},
        {"rotate(45) translate(3 4)", "T[3|4] "},
        {"scale(2,-3)", "S[2|-3] "},
        {"translate(1 , 2)", "T[1|2] "},
        {"translate(\t1\n,\n2\t)", "T[1|2] "},
        {"scale( 2 )", "S[2|-] "},
        {"translate(1,2)scale(3)", "T[1|2] S[3|-] "},
        // Number texts are runs of -0123456789.eE, read as numbers later.
        {"translate(1-2)", "T[1-2|-] "},
        {"scale(e.-E)", "S[e.-E|-] "},
        // A failed function is passed over; the search goes on inside it.
        {"translate(scale(2)", "S[2|-] "},
        {"xtranslate(4)", "T[4|-] "},
        {"translate(x, 4)", ""},
        {"translate(1,,2)", ""},
        {"translate(1 2 3)", ""},
        {"translate (4)", ""},
        {"Translate(4)", ""},
        {"translate(4", ""},
        {"translate(1\xc2\xa0"
         "2)",
         ""},
        {"matrix(1 0 0 1 5 5)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(steps_text(c.text), c.steps);
    }
}

TEST(SvgScanners, StraightLinesAndFontSizes) {
    struct Case {
        const char* text;
        const char* line;
    };
    const Case lines[] = {
        {"M0 0 L1 0", "0|0|1|0"},     {"M100 200 L5100 200", "100|200|5100|200"},
        {"M 1 2 L 3 4", "1|2|3|4"},   {"M1  2\tL3\n4 \r", "1|2|3|4"},
        {"M1e 2 L.- 4", "1e|2|.-|4"}, {"M100 200L5100 200", "none"},  // white space before L is required
        {" M1 2 L3 4", "none"},                                       // the caller trims
        {"M1 2 L3 4 Z", "none"},      {"M1 2 3 L4 5", "none"},
        {"M1 2 L3", "none"},          {"m1 2 l3 4", "none"},
        {"M1\v2\fL3 4", "1|2|3|4"},
    };
    for (const auto& c : lines) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(line_text(c.text), c.line);
    }
    const Case sizes[] = {
        {"30px", "30"},  {"405px", "405"}, {"1.5pxem", "1.5"}, {"3e2px", "3e2"},  {"-e.px", "-e."},
        {"900", "none"}, {"px", "none"},   {" 30px", "none"},  {"30 px", "none"},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.text);
        const auto v = font_size_px(c.text);
        EXPECT_EQ(v ? std::string(*v) : "none", c.line);
    }
}

// Attributes of megabytes: one number of three million digits in a path,
// a transform and a font size reads as the short number does (the digits
// after the point are zeros).
TEST(SvgDisplayList, AttributesOfMegabytes) {
    const std::string zeros(3'000'000, '0');
    const std::string long_half = "0.5" + zeros;
    EXPECT_EQ(
        prims_json("<g transform=\"translate(10, 20) scale(" + long_half + ")\"><path d=\"M100 200 L5100 " +
                   "200." + zeros + "\"/><text font-size=\"30." + zeros + "px\">A</text></g>"),
        R"([{"k":"line","pts":[[60.0,120.0],[2560.0,120.0]],"w":1.0},)"
        R"({"k":"text","s":"A","x":10.0,"y":20.0,"size":15.0}])");
    // Long texts that are not of the matched forms: passed over.
    EXPECT_EQ(prims_json("<g transform=\"rotate(" + zeros + ") translate(" + zeros +
                         "x)\"><text font-size=\"" + zeros + "\">A</text></g>"),
              R"([{"k":"text","s":"A","x":0.0,"y":0.0,"size":400.0}])");
    const std::string fill = "M" + zeros + " 1 C2 2 3 3 4 4";
    EXPECT_EQ(prims_json("<path d=\"" + fill + "\"/>"),
              R"([{"k":"fill","d":")" + fill + R"(","xf":[0.0,0.0,1.0,1.0]}])");
    // Many short attempts in one text: each is passed over in turn.
    std::string attempts;
    for (int i = 0; i < 200'000; ++i) attempts += "translate(1 scale(2,3,";
    EXPECT_EQ(prims_json("<g transform=\"" + attempts + "\"><rect/></g>"),
              R"([{"k":"fill","d":"M0.0 0.0 L0.0 0.0 L0.0 0.0 L0.0 0.0 Z","xf":[0.0,0.0,1.0,1.0]}])");
}

}  // namespace
}  // namespace tarnweave::svg
