// MEI for one voice: whole documents byte for byte, the splitting of lengths
// into written durations and across barlines with their ties, spelling by
// key, meters, clefs, and the slots document.
#include "core/notation/mei.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnweave::mei {
namespace {

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mei xmlns=\"http://www.music-encoding.org/ns/mei\" meiversion=\"5.0\">\n"
    " <meiHead><fileDesc><titleStmt><title/></titleStmt><pubStmt/></fileDesc></meiHead>\n"
    " <music><body><mdiv><score>\n";
const std::string kTail =
    "  </section>\n"
    " </score></mdiv></body></music>\n"
    "</mei>\n";

std::string doc(const std::string& score_def, const std::vector<std::string>& measures) {
    std::string out = kHead + score_def + "  <section>\n";
    for (std::size_t i = 0; i < measures.size(); ++i) {
        out += "   <measure n=\"" + std::to_string(i + 1) + "\"" +
               (i + 1 == measures.size() ? " right=\"end\"" : "") + "><staff n=\"1\"><layer n=\"1\">" +
               measures[i] + "</layer></staff></measure>\n";
    }
    return out + kTail;
}

std::string score_def(int count, int unit, const std::string& sig, const std::string& shape, int line) {
    return "  <scoreDef meter.count=\"" + std::to_string(count) + "\" meter.unit=\"" + std::to_string(unit) +
           "\" key.sig=\"" + sig + "\">\n" + "   <staffGrp><staffDef n=\"1\" lines=\"5\" clef.shape=\"" +
           shape + "\" clef.line=\"" + std::to_string(line) + "\"/></staffGrp>\n" + "  </scoreDef>\n";
}

const std::string k44 = score_def(4, 4, "0", "G", 2);

TEST(MeiVoice, EmptyVoiceIsOneWholeMeasureRest) {
    EXPECT_EQ(voice_to_mei({}, "4/4", "G2", "C"), doc(k44, {"<rest dur=\"1\"/>"}));
    // Only slots without a positive length: the same.
    EXPECT_EQ(voice_to_mei({Note{{60}, 0}, Rest{-8}}, "4/4", "G2", "C"), doc(k44, {"<rest dur=\"1\"/>"}));
    // The rest fills the measure as the meter says.
    EXPECT_EQ(voice_to_mei({}, "3/4", "G2", "C"),
              doc(score_def(3, 4, "0", "G", 2), {"<rest dur=\"2\" dots=\"1\"/>"}));
    EXPECT_EQ(voice_to_mei({}, "5/4", "G2", "C"),
              doc(score_def(5, 4, "0", "G", 2), {"<rest dur=\"1\"/><rest dur=\"4\"/>"}));
}

TEST(MeiVoice, TiesAcrossBarlinesAndInsideMeasures) {
    // 40 ticks from a barline: whole note tied into a quarter of the next bar.
    EXPECT_EQ(voice_to_mei({Note{{60}, 40}}, "4/4", "G2", "C"),
              doc(k44, {"<note dur=\"1\" oct=\"4\" pname=\"c\" tie=\"i\"/>",
                        "<note dur=\"4\" oct=\"4\" pname=\"c\" tie=\"t\"/>"}));
    // 5 ticks inside one measure: eighth tied to a thirty-second.
    EXPECT_EQ(voice_to_mei({Note{{62}, 5}}, "4/4", "G2", "C"),
              doc(k44, {"<note dur=\"8\" oct=\"4\" pname=\"d\" tie=\"i\"/>"
                        "<note dur=\"32\" oct=\"4\" pname=\"d\" tie=\"t\"/>"}));
    // Three parts over three measures (8 + 32 + 8): the middle one is "m"; a
    // sharp keeps its accidental on every part.
    EXPECT_EQ(voice_to_mei({Rest{24}, Note{{61}, 48}}, "4/4", "G2", "C"),
              doc(k44, {"<rest dur=\"2\" dots=\"1\"/><note dur=\"4\" oct=\"4\" pname=\"c\" tie=\"i\"><accid "
                        "accid=\"s\"/></note>",
                        "<note dur=\"1\" oct=\"4\" pname=\"c\" tie=\"m\"><accid accid=\"s\"/></note>",
                        "<note dur=\"4\" oct=\"4\" pname=\"c\" tie=\"t\"><accid accid=\"s\"/></note>"}));
}

TEST(MeiVoice, RestsAreSplitButNeverTied) {
    EXPECT_EQ(voice_to_mei({Rest{40}}, "4/4", "G2", "C"),
              doc(k44, {"<rest dur=\"1\"/>", "<rest dur=\"4\"/>"}));
    // A note without MIDI numbers is a rest too.
    EXPECT_EQ(voice_to_mei({Note{{}, 5}}, "4/4", "G2", "C"),
              doc(k44, {"<rest dur=\"8\"/><rest dur=\"32\"/>"}));
}

TEST(MeiVoice, ChordMembersCarryPitchAndTieButNoDuration) {
    EXPECT_EQ(
        voice_to_mei({Note{{60, 64, 67}, 12}}, "4/4", "G2", "C"),
        doc(k44, {"<chord dur=\"4\" dots=\"1\"><note oct=\"4\" pname=\"c\"/><note oct=\"4\" pname=\"e\"/>"
                  "<note oct=\"4\" pname=\"g\"/></chord>"}));
    EXPECT_EQ(
        voice_to_mei({Rest{24}, Note{{60, 63}, 16}}, "4/4", "G2", "Eb"),
        doc(score_def(4, 4, "3f", "G", 2),
            {"<rest dur=\"2\" dots=\"1\"/><chord dur=\"4\"><note oct=\"4\" pname=\"c\" tie=\"i\"/><note "
             "oct=\"4\" pname=\"e\" tie=\"i\"><accid accid=\"f\"/></note></chord>",
             "<chord dur=\"4\"><note oct=\"4\" pname=\"c\" tie=\"t\"/><note oct=\"4\" pname=\"e\" "
             "tie=\"t\"><accid accid=\"f\"/></note></chord>"}));
}

TEST(MeiVoice, MeasuresEndAtTheLastNoteWithoutPadding) {
    // Exactly one bar: no empty second measure.
    EXPECT_EQ(voice_to_mei({Note{{67}, 16}, Note{{69}, 16}}, "4/4", "G2", "C"),
              doc(k44, {"<note dur=\"2\" oct=\"4\" pname=\"g\"/><note dur=\"2\" oct=\"4\" pname=\"a\"/>"}));
    EXPECT_EQ(voice_to_mei({Note{{67}, 16}, Note{{69}, 16}}, "2/4", "G2", "C"),
              doc(score_def(2, 4, "0", "G", 2),
                  {"<note dur=\"2\" oct=\"4\" pname=\"g\"/>", "<note dur=\"2\" oct=\"4\" pname=\"a\"/>"}));
    // A short last measure stays short.
    EXPECT_EQ(voice_to_mei({Note{{72}, 8}}, "4/4", "G2", "C"),
              doc(k44, {"<note dur=\"4\" oct=\"5\" pname=\"c\"/>"}));
    // 6/8: 24 ticks per bar, one dotted half.
    EXPECT_EQ(voice_to_mei({Note{{60}, 24}}, "6/8", "G2", "C"),
              doc(score_def(6, 8, "0", "G", 2), {"<note dur=\"2\" dots=\"1\" oct=\"4\" pname=\"c\"/>"}));
}

TEST(MeiVoice, KeysChooseSignatureAndSpelling) {
    struct Case {
        const char* key;
        const char* sig;
        const char* note;
    };
    const Case cases[] = {
        {"F", "1f", "<note dur=\"4\" oct=\"4\" pname=\"d\"><accid accid=\"f\"/></note>"},
        {"G", "1s", "<note dur=\"4\" oct=\"4\" pname=\"c\"><accid accid=\"s\"/></note>"},
        {"C#", "7s", "<note dur=\"4\" oct=\"4\" pname=\"c\"><accid accid=\"s\"/></note>"},
        {"Cb", "7f", "<note dur=\"4\" oct=\"4\" pname=\"d\"><accid accid=\"f\"/></note>"},
        {"c#", "0", "<note dur=\"4\" oct=\"4\" pname=\"c\"><accid accid=\"s\"/></note>"},
        {"D minor", "0", "<note dur=\"4\" oct=\"4\" pname=\"c\"><accid accid=\"s\"/></note>"},
        {" F", "0", "<note dur=\"4\" oct=\"4\" pname=\"c\"><accid accid=\"s\"/></note>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(voice_to_mei({Note{{61}, 8}}, "4/4", "G2", c.key),
                  doc(score_def(4, 4, c.sig, "G", 2), {c.note}));
    }
}

TEST(MeiVoice, MetersAndClefs) {
    struct Case {
        const char* meter;
        const char* clef;
        int count, unit;
        const char* shape;
        int line;
    };
    const Case cases[] = {
        {"3/4", "f4", 3, 4, "F", 4},    {" 6 / 8 ", "C3", 6, 8, "C", 3},
        {"44", "G", 4, 4, "G", 2},      {"", "", 4, 4, "G", 2},
        {"3/x", "G 2", 3, 4, "G", 2},   {"/8", "percussion", 4, 8, "P", 2},
        {"+3/4", "g-1", 3, 4, "G", -1}, {"3/\u00a04\u3000", "\xc3\xa9", 3, 4, "G", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.meter) + " " + c.clef);
        const std::string mei = voice_to_mei({Rest{8}}, c.meter, c.clef, "C");
        EXPECT_EQ(mei, doc(score_def(c.count, c.unit, "0", c.shape, c.line), {"<rest dur=\"4\"/>"}));
    }
}

TEST(MeiVoice, MetersWithoutAPositiveMeasureBecomeFourFour) {
    for (const char* meter : {"4/0", "0/4", "-3/4", "99999999/4"}) {
        SCOPED_TRACE(meter);
        EXPECT_EQ(voice_to_mei({Note{{60}, 40}}, meter, "G2", "C"),
                  doc(k44, {"<note dur=\"1\" oct=\"4\" pname=\"c\" tie=\"i\"/>",
                            "<note dur=\"4\" oct=\"4\" pname=\"c\" tie=\"t\"/>"}));
    }
}

TEST(MeiVoice, PiecesOfLengths) {
    struct Case {
        int ticks;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {0, {}},
        {-3, {}},
        {1, {{32, 0}}},
        {3, {{16, 1}}},
        {48, {{1, 1}}},
        {5, {{8, 0}, {32, 0}}},
        {7, {{8, 0}, {16, 1}}},
        {10, {{4, 0}, {16, 0}}},
        {14, {{4, 0}, {8, 1}}},
        {20, {{2, 0}, {8, 0}}},
        {28, {{2, 0}, {4, 1}}},
        {40, {{1, 0}, {4, 0}}},
        {64, {{1, 0}, {1, 0}}},
        {80, {{1, 0}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(pieces(c.ticks), c.pieces);
    }
}

// A slot of 2^31 - 1 ticks in 1/32 would span two billion measures: it does
// not fit, while the longest voice that does is still accepted.
TEST(MeiVoice, VoicesSpanningTooManyMeasuresDoNotFit) {
    EXPECT_FALSE(voice_fits({Rest{2147483647}}, "1/32"));
    EXPECT_FALSE(voice_fits({Note{{60}, 1000000000}, Note{{62}, 1000000000}}, "4/4"));
    EXPECT_TRUE(voice_fits({Rest{32 * 100000}}, "4/4"));
    EXPECT_FALSE(voice_fits({Rest{32 * 100000 + 32}}, "4/4"));
    EXPECT_TRUE(voice_fits({Note{{60}, 8}, Rest{4}}, "3/4"));
}

// One measure of a long meter is written as a whole rest per 32 ticks: an
// empty voice in 35353853/4 would be 8.8 million rests and one in
// 67108863/1 more than the memory holds. The bound counts whole notes as it
// counts measures.
TEST(MeiVoice, MeasuresLongerThanTheBoundDoNotFit) {
    struct Case {
        std::vector<Slot> slots;
        const char* meter;
        bool fits;
    };
    const Case cases[] = {
        {{}, "35353853/4", false},
        {{}, "67108863/1", false},
        {{Note{{60}, 8}}, "67108863/1", true},  // a last measure is left short, not filled
        {{}, "400000/4", true},                 // 100,000 whole notes: the longest measure that fits
        {{}, "400004/4", false},
        {{Rest{-8}}, "400004/4", false},  // skipped slots leave the voice empty
        {{Note{{60}, 32 * 100000}}, "400000/4", true},
        {{Note{{60}, 32 * 100000}, Rest{32}}, "400000/4", false},
        {{Rest{40 * 100000}}, "5/4", false},  // 100,000 measures, but 125,000 whole notes
        {{Rest{40 * 80000}}, "5/4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meter);
        EXPECT_EQ(voice_fits(c.slots, c.meter), c.fits) << c.slots.size();
    }
}

TEST(MeiVoice, PitchNamesAndOctavesAtTheEdges) {
    EXPECT_EQ(note_xml(0, 4, false, std::nullopt, false), "<note dur=\"4\" oct=\"-1\" pname=\"c\"/>");
    EXPECT_EQ(note_xml(-1, 4, false, std::nullopt, false), "<note dur=\"4\" oct=\"-2\" pname=\"b\"/>");
    EXPECT_EQ(note_xml(-2, std::nullopt, false, "m", true),
              "<note oct=\"-2\" pname=\"b\" tie=\"m\"><accid accid=\"f\"/></note>");
    EXPECT_EQ(note_xml(127, 8, true, std::nullopt, false),
              "<note dur=\"8\" dots=\"1\" oct=\"9\" pname=\"g\"/>");
}

TEST(MeiSlots, ReadsNotesAndRests) {
    auto slots = read_slots(R"([{"midis":[60,64],"ticks":8},{"ticks":4},{"midis":null,"ticks":2},)"
                            R"({"midis":[],"ticks":6,"extra":"x"},{"ticks":-2147483648}])");
    ASSERT_TRUE(slots) << slots.error();
    ASSERT_EQ(slots->size(), 5u);
    const auto& n = std::get<Note>((*slots)[0]);
    EXPECT_EQ(n.midis, (std::vector<std::int32_t>{60, 64}));
    EXPECT_EQ(n.ticks, 8);
    EXPECT_EQ(std::get<Rest>((*slots)[1]).ticks, 4);
    EXPECT_EQ(std::get<Rest>((*slots)[2]).ticks, 2);  // null midis: the rest shape
    EXPECT_TRUE(std::get<Note>((*slots)[3]).midis.empty());
    EXPECT_EQ(std::get<Rest>((*slots)[4]).ticks, -2147483648);
    // A duplicated "midis" fails the note shape; the rest shape still fits.
    auto dup = read_slots(R"([{"midis":[60],"midis":[62],"ticks":8}])");
    ASSERT_TRUE(dup);
    EXPECT_TRUE(std::holds_alternative<Rest>((*dup)[0]));
}

TEST(MeiSlots, RefusesWhatFitsNoShape) {
    for (const char* text : {"", "{}", "[1]", R"([{"midis":[60]}])", R"([{"ticks":8.0}])",
                             R"([{"ticks":1e1}])", R"([{"ticks":2147483648}])", R"([{"ticks":8,"ticks":8}])",
                             R"([{"ticks":"8"}])", R"([{"ticks":8}] x)"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_slots(text));
    }
}

}  // namespace
}  // namespace tarnweave::mei
