// What the notation entry points of the client library answer for inputs
// made to be expensive: display lists stay within a multiple of their page's
// size and are made in one linear pass however deep the page nests, and a
// voice writes at most a bounded number of notes. Past a ceiling the answer
// is 0, the neutral result; ordinary inputs of the same shapes are answered
// whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ffi/tarnweave_ffi.h"

namespace {

const std::uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The display list of `svg` through the length protocol, first into `room`
// bytes; "" for a 0 answer.
std::string display_list(const std::string& svg, std::size_t room = 1 << 16) {
    const auto call = [&](std::string& out) {
        return tarnweave_core_svg_to_display_list(bytes(svg), svg.size(),
                                                  reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    };
    std::string out(room, '\0');
    const std::size_t n = call(out);
    if (n > room) {
        out.assign(n, '\0');
        EXPECT_EQ(call(out), n);
    }
    out.resize(n);
    return out;
}

std::string voice(const std::string& slots, const std::string& meter) {
    const std::string clef = "G2", key = "C";
    const auto call = [&](std::uint8_t* out, std::size_t cap) {
        return tarnweave_core_voice_to_mei(bytes(slots), slots.size(), bytes(meter), meter.size(), bytes(clef),
                                           clef.size(), bytes(key), key.size(), out, cap);
    };
    const std::size_t n = call(nullptr, 0);
    std::string out(n, '\0');
    if (n > 0) {
        EXPECT_EQ(call(reinterpret_cast<std::uint8_t*>(out.data()), n), n);
    }
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

constexpr const char* kSvgOpen =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">";

// ---- display lists -----------------------------------------------------------------

// Each group's glyph definition is looked for below it; the groups nest
// 500,000 deep, which a search per group makes quadratic (far past the
// test's limit). The answer is the one
// glyph the bottom uses, named by the innermost group.
TEST(NotationBounds, DeeplyNestedGlyphGroupsAreReadInOnePass) {
    constexpr std::size_t kDepth = 500000;
    std::string svg = kSvgOpen;
    for (std::size_t i = 0; i < kDepth; ++i) svg += "<g id=\"abcd-" + std::to_string(i) + "\">";
    svg += "<path d=\"M0 0\"/><use href=\"#ABCD\"/>";
    for (std::size_t i = 0; i < kDepth; ++i) svg += "</g>";
    svg += "</svg>";
    EXPECT_EQ(display_list(svg),
              "{\"vb\":[0.0,0.0],\"glyphs\":{\"ABCD\":\"M0 0\"},\"prims\":[{\"k\":\"fill\",\"d\":\"M0 0\","
              "\"xf\":[0.0,0.0,1.0,1.0],\"id\":\"abcd-499999\"},{\"k\":\"glyph\",\"cp\":\"ABCD\",\"xf\":[0.0,"
              "0.0,1.0,-1.0],\"id\":\"abcd-499999\"}],\"step\":90.0}");
}

// A prefixed reference is resolved against the namespace declarations in
// force around it; with 500,000 nested groups each holding one, a look
// through the ancestors per reference is quadratic (far past the test's
// limit). Every reference makes the same glyph, so the answer grows by
// exactly one primitive per group.
TEST(NotationBounds, PrefixedReferencesDeepInAPageResolveInOnePass) {
    const std::string defs = "<defs><g id=\"e0a4\"><path d=\"M1 1\"/></g></defs>";
    const std::string head = "{\"vb\":[0.0,0.0],\"glyphs\":{\"E0A4\":\"M1 1\"},\"prims\":[";
    const std::string prim = "{\"k\":\"glyph\",\"cp\":\"E0A4\",\"xf\":[0.0,0.0,1.0,-1.0]}";
    const std::string tail = "],\"step\":90.0}";
    for (const std::size_t depth : {std::size_t{3}, std::size_t{500000}}) {
        SCOPED_TRACE(depth);
        const std::string svg = kSvgOpen + defs + repeat("<g class=\"staff\"><use xlink:href=\"#E0A4\"/>", depth) +
                                repeat("</g>", depth) + "</svg>";
        const std::size_t size = head.size() + depth * prim.size() + (depth - 1) + tail.size();
        const std::string list = display_list(svg, size);
        EXPECT_EQ(list.size(), size);
        EXPECT_EQ(list.substr(0, head.size() + prim.size() + 1), head + prim + ",");
        EXPECT_EQ(occurrences(list, prim), depth);
    }
}

// An identifier is written with every primitive that belongs to it, so a
// long one over many children multiplies. Answers are held to 64 bytes per
// byte of the page plus 1 MiB; a page that would pass that answers 0, one of
// the same shape with a short identifier (or made of the smallest elements)
// is answered whole.
TEST(NotationBounds, DisplayListsStayWithinAMultipleOfTheirPage) {
    struct Case {
        const char* what;
        std::string svg;
        std::size_t prims;  // 0: past the ceiling
    };
    const std::string rects = repeat("<rect/>", 2000);
    const Case cases[] = {
        {"a 100 KB id over 2,000 rects",
         kSvgOpen + ("<g id=\"" + std::string(100000, 'n') + "\">") + rects + "</g></svg>", 0},
        {"an 8-byte id over 2,000 rects", kSvgOpen + std::string("<g id=\"note-123\">") + rects + "</g></svg>",
         2000},
        {"20,000 empty ellipses", kSvgOpen + repeat("<ellipse/>", 20000) + "</svg>", 20000},
        {"a 100 KB id over 20 rects",
         kSvgOpen + ("<g id=\"" + std::string(100000, 'n') + "\">") + repeat("<rect/>", 20) + "</g></svg>", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = display_list(c.svg);
        EXPECT_LE(list.size(), 64 * c.svg.size() + (std::size_t{1} << 20));
        EXPECT_EQ(occurrences(list, "{\"k\":\"fill\""), c.prims);
        if (c.prims == 0) {
            EXPECT_EQ(list, "");
        }
    }
}

// ---- MEI ---------------------------------------------------------------------------

// A chord tied across measures of one tick writes every member in every
// measure. At most 100,000 notes are written: 10 notes over 10,000 ticks
// are answered (all of them tied), one tick more, or a wider chord, is 0.
// So are the tied pieces of a single note: 31/32 splits each measure into
// four of them.
TEST(NotationBounds, AVoiceWritesAtMostAHundredThousandNotes) {
    const auto chord = [](int notes, int ticks) {
        std::string midis;
        for (int i = 0; i < notes; ++i) midis += (i ? "," : "") + std::to_string(40 + i);
        return "[{\"midis\":[" + midis + "],\"ticks\":" + std::to_string(ticks) + "}]";
    };
    const std::string fits = voice(chord(10, 10000), "1/32");
    EXPECT_EQ(occurrences(fits, "<note "), 100000u);
    EXPECT_EQ(occurrences(fits, "<measure "), 10000u);
    EXPECT_EQ(occurrences(fits, " tie=\"m\""), 99980u);

    // The 429-byte request that answered 34 MB.
    EXPECT_EQ(voice(chord(100, 10000), "1/32"), "");
    EXPECT_EQ(voice(chord(10, 10001), "1/32"), "");

    const std::string pieces = voice(chord(1, 31 * 25000), "31/32");
    EXPECT_EQ(occurrences(pieces, "<note dur="), 100000u);
    EXPECT_EQ(occurrences(pieces, "<measure "), 25000u);
    EXPECT_EQ(voice(chord(1, 31 * 25001), "31/32"), "");
    // Rests write no notes: as many pieces of rest are answered.
    EXPECT_EQ(occurrences(voice("[{\"ticks\":" + std::to_string(31 * 25001) + "}]", "31/32"), "<rest "),
              100004u);
}

}  // namespace
