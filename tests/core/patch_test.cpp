// Patch documents: reading, the bus plan with its nets and bus order, the
// order of each member's wirings, every cord message, and damaged documents.
#include "core/patch.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/json.hpp"

namespace tarnweave::patch {
namespace {

// "" when the document does not read, else the plan's JSON or the error text.
std::string compiled(const std::string& text) {
    // Folds the three possible outcomes into one string so that a test can compare a single value.
    // A plan comes back as JSON starting with '{', while the errors these tests expect start with
    // "cord ". The damage test relies on that difference to sort its results.
    auto p = read_patch(text);
    if (!p) return "";
    auto c = compile(*p);
    // The result holds either the plan or an error text, so it has to be tested before either one
    // is taken out.
    return c ? c->serialize() : c.error();
}

// Each row runs reading, compiling and serializing in one go. The comparison is on exact text, so
// key order, spacing and escaping in the plan are pinned along with its meaning.
TEST(PatchCompile, Table) {
    struct Case {
        const char* patch;
        const char* result;
    };
    // The rows mix the two spellings the reader takes, objects with named keys and bare arrays by
    // position. In the "fx" row, port 0 (z) puts the audio net first as b0, port 1 (x) makes the
    // control net b1, and port 5 (B) makes the init net b2. The wirings then sort by byte value,
    // so "B" comes before "a". In the row after it, "é" starts with byte 0xC3 and must sort after
    // "b", which a comparison of signed chars would get wrong.
    const Case cases[] =
        {
            {R"({"boxes": [], "cords": []})", R"({"buses":[],"members":[]})"},
            {R"({"boxes":[{"def":"a","ports":[{"name":"x","dir":"in","rate":"audio"}]},{"def":"b","ports":[]}],"cords":[]})",
             R"({"buses":[],"members":[{"box_index":0,"def":"a","controls":[]},{"box_index":1,"def":"b","controls":[]}]})"},
            {R"({"boxes":[{"def":"osc","ports":[{"name":"out","dir":"out","rate":"audio"}]},
                      {"def":"dac","ports":[{"name":"in","dir":"in","rate":"audio"}]}],
             "cords":[{"from_box":0,"from_port":0,"to_box":1,"to_port":0}]})",
             R"({"buses":[{"name":"b0","rate":"audio"}],"members":[{"box_index":0,"def":"osc","controls":[{"control":"out","bus":"b0"}]},{"box_index":1,"def":"dac","controls":[{"control":"in","bus":"b0"}]}]})"},
            // Bus order follows each net's earliest port, not the cord order.
            {R"({"boxes":[["a",[["o","out","control"]]],["b",[["i","in","control"]]],
                      ["c",[["o","out","init"]]],["d",[["i","in","init"]]]],
             "cords":[[2,0,3,0],[0,0,1,0]]})",
             R"({"buses":[{"name":"b0","rate":"control"},{"name":"b1","rate":"init"}],"members":[{"box_index":0,"def":"a","controls":[{"control":"o","bus":"b0"}]},{"box_index":1,"def":"b","controls":[{"control":"i","bus":"b0"}]},{"box_index":2,"def":"c","controls":[{"control":"o","bus":"b1"}]},{"box_index":3,"def":"d","controls":[{"control":"i","bus":"b1"}]}]})"},
            // Fan-in: two outlets on one inlet share one bus.
            {R"([[["s1",[["o","out","audio"]]],["s2",[["o","out","audio"]]],["m",[["i","in","audio"]]]],
             [[0,0,2,0],[1,0,2,0]]])",
             R"({"buses":[{"name":"b0","rate":"audio"}],"members":[{"box_index":0,"def":"s1","controls":[{"control":"o","bus":"b0"}]},{"box_index":1,"def":"s2","controls":[{"control":"o","bus":"b0"}]},{"box_index":2,"def":"m","controls":[{"control":"i","bus":"b0"}]}]})"},
            // Transitive nets: A and B to X, B also to Y; an unconnected port in
            // between gets nothing; a cord given twice changes nothing.
            {R"([[["A",[["o","out","audio"]]],["B",[["o","out","audio"]]],["X",[["i","in","audio"],["free","in","audio"]]],["Y",[["i","in","audio"]]]],
             [[1,0,3,0],[0,0,2,0],[1,0,2,0],[1,0,2,0]]])",
             R"({"buses":[{"name":"b0","rate":"audio"}],"members":[{"box_index":0,"def":"A","controls":[{"control":"o","bus":"b0"}]},{"box_index":1,"def":"B","controls":[{"control":"o","bus":"b0"}]},{"box_index":2,"def":"X","controls":[{"control":"i","bus":"b0"}]},{"box_index":3,"def":"Y","controls":[{"control":"i","bus":"b0"}]}]})"},
            // Wirings sorted by name (bytes), equal names in port order; a cord
            // from a box to itself.
            {R"([[["fx",[["z","out","audio"],["x","in","control"],["a","in","audio"],["m","out","control"],["x","out","control"],["B","in","init"]]],
               ["src",[["o","out","init"]]]],
             [[0,0,0,2],[0,3,0,1],[0,4,0,1],[1,0,0,5]]])",
             R"({"buses":[{"name":"b0","rate":"audio"},{"name":"b1","rate":"control"},{"name":"b2","rate":"init"}],"members":[{"box_index":0,"def":"fx","controls":[{"control":"B","bus":"b2"},{"control":"a","bus":"b0"},{"control":"m","bus":"b1"},{"control":"x","bus":"b1"},{"control":"x","bus":"b1"},{"control":"z","bus":"b0"}]},{"box_index":1,"def":"src","controls":[{"control":"o","bus":"b2"}]}]})"},
            {R"([[["a",[["ab","out","audio"],["a","in","audio"],["é","in","audio"],["b","in","audio"]]]],[[0,0,0,2],[0,0,0,1],[0,0,0,3]]])",
             R"({"buses":[{"name":"b0","rate":"audio"}],"members":[{"box_index":0,"def":"a","controls":[{"control":"a","bus":"b0"},{"control":"ab","bus":"b0"},{"control":"b","bus":"b0"},{"control":"é","bus":"b0"}]}]})"},
            // Extra keys are ignored; texts are written back escaped.
            {R"({"boxes":[{"def":"q\"\\\n","x":120,"y":[1,{"z":2}],"ports":[{"name":"o","dir":"out","rate":"audio","color":"red"}]},{"def":"d","ports":[{"name":"i\t","dir":"in","rate":"audio"}]}],"cords":[{"to_port":0,"to_box":1,"from_port":0,"from_box":0,"note":"x"}],"view":{}})", R"({"buses":[{"name":"b0","rate":"audio"}],"members":[{"box_index":0,"def":"q\"\\\n","controls":[{"control":"o","bus":"b0"}]},{"box_index":1,"def":"d","controls":[{"control":"i\t","bus":"b0"}]}]})"},
        };
    for (const Case& c : cases) EXPECT_EQ(compiled(c.patch), c.result) << c.patch;
}

// Pins the wording of each message and which fault wins when a cord has several. [2,9,7,7] is out
// of range at both ends and reports the source. [0,1,1,1] has both directions wrong and again
// reports the source. [1,1,0,0] joins a control outlet to an audio outlet and reports the
// direction, not the rate.
TEST(PatchCompile, CordMessages) {
    // As (box, port): (0,0) is an audio outlet, (0,1) a control inlet, (1,0) an audio inlet and
    // (1,1) a control outlet. The cords below are to be read against this table, so reordering the
    // ports changes what each case tests.
    const std::string boxes =
        R"([["osc",[["out","out","audio"],["freq","in","control"]]],["dac",[["in","in","audio"],["mon","out","control"]]]])";
    struct Case {
        const char* cords;
        const char* message;
    };
    // Cord numbers count from 0, and valid cords before the faulty one still count.
    // 18446744073709551615 is the largest 64-bit unsigned value: it must be read and printed
    // unchanged, and a range check that added 1 to it would wrap to 0 and let it through.
    const Case cases[] = {
        {"[[2,0,1,0]]", "cord 0: source port (2, 0) out of range"},
        {"[[0,2,1,0]]", "cord 0: source port (0, 2) out of range"},
        {"[[2,9,7,7]]", "cord 0: source port (2, 9) out of range"},
        {"[[0,0,1,2]]", "cord 0: destination port (1, 2) out of range"},
        {"[[0,0,18446744073709551615,0]]", "cord 0: destination port (18446744073709551615, 0) out of range"},
        {"[[0,1,1,1]]", "cord 0: source 'freq' is an inlet, not an outlet"},
        {"[[1,1,0,0]]", "cord 0: destination 'out' is an outlet, not an inlet"},
        {"[[0,0,0,1]]", "cord 0: rate mismatch, outlet 'out' is Audio but inlet 'freq' is Control"},
        {"[[1,1,1,0]]", "cord 0: rate mismatch, outlet 'mon' is Control but inlet 'in' is Audio"},
        {"[[0,0,1,0],[0,0,5,0]]", "cord 1: destination port (5, 0) out of range"},
        {"[[0,0,1,0],[1,1,0,1],[0,1,1,0]]", "cord 2: source 'freq' is an inlet, not an outlet"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compiled("[" + boxes + "," + c.cords + "]"), c.message) << c.cords;
    }
    // Covers the third rate name, with a cord running from a later box back to an earlier one.
    EXPECT_EQ(
        compiled(
            R"({"boxes":[{"def":"a","ports":[["i","in","init"]]},{"def":"b","ports":[["o","out","audio"]]}],"cords":[[1,0,0,0]]})"),
        "cord 0: rate mismatch, outlet 'o' is Audio but inlet 'i' is Init");
}

// These fail in reading, before any cord is checked against the boxes. An index that is merely too
// large is a different matter: it reads, and compile reports it with a message.
TEST(PatchRead, DocumentsOfTheWrongShapeDoNotRead) {
    // Among the rules held here: a repeated key is refused, rate and direction words are
    // case-sensitive, a port array has exactly three items and a cord array exactly four. Cord
    // numbers must be written as non-negative integers, so 0.0 and "0" are both refused. Nothing
    // but whitespace may follow the document.
    const char* unreadable[] = {
        "",
        "[]",
        R"({"boxes":[]})",
        R"({"cords":[]})",
        R"({"boxes":[],"cords":[],"boxes":[]})",
        R"({"boxes":{},"cords":[]})",
        R"({"boxes":[{"def":"a"}],"cords":[]})",
        R"({"boxes":[{"def":1,"ports":[]}],"cords":[]})",
        R"({"boxes":[{"def":"a","ports":[["x","in","Audio"]]}],"cords":[]})",
        R"({"boxes":[{"def":"a","ports":[["x","in","ar"]]}],"cords":[]})",
        R"({"boxes":[{"def":"a","ports":[["x","IN","audio"]]}],"cords":[]})",
        R"({"boxes":[{"def":"a","ports":[{"name":"x","rate":"audio"}]}],"cords":[]})",
        R"({"boxes":[{"def":"a","ports":[["x","in"]]}],"cords":[]})",
        R"({"boxes":[{"def":"a","ports":[["x","in","audio",1]]}],"cords":[]})",
        R"({"boxes":[],"cords":[[0,0,0]]})",
        R"({"boxes":[],"cords":[[0,0,0,0,0]]})",
        R"({"boxes":[],"cords":[[-1,0,0,0]]})",
        R"({"boxes":[],"cords":[[0.0,0,0,0]]})",
        R"({"boxes":[],"cords":[["0",0,0,0]]})",
        R"({"boxes":[],"cords":[{"from_box":0,"from_port":0,"to_box":0}]})",
        R"({"boxes":[],"cords":[]} [])",
        R"({"boxes":[],"cords":[],})",
    };
    for (const char* text : unreadable) EXPECT_FALSE(read_patch(text)) << text;
    // The counterpart that must read: whitespace around the document and either order of the two
    // keys are accepted.
    EXPECT_TRUE(read_patch(" \n{\"cords\":[],\"boxes\":[]}\t"));
}

TEST(PatchCompile, ThePlanDependsOnlyOnWhichPortsAreJoined) {
    // Twelve boxes in a row, each with an outlet and an inlet; cords join
    // neighbours in pairs. Every shuffle of the cords gives the same plan.
    std::string boxes = "[";
    for (int i = 0; i < 12; ++i) {
        if (i) boxes += ',';
        boxes += R"(["v)" + std::to_string(i) + R"(",[["in","in","audio"],["out","out","audio"]]])";
    }
    boxes += "]";
    std::vector<std::string> cords;
    // Joins the outlet of each odd box to the inlet of the even box before it: 1 to 0, 3 to 2, and
    // so on up to 11 to 10. That makes six separate nets.
    for (int i = 0; i + 1 < 12; i += 2)
        cords.push_back("[" + std::to_string(i + 1) + ",1," + std::to_string(i) + ",0]");
    cords.push_back("[3,1,4,0]");  // joins the nets of boxes 2-3 and 4-5
    // Captures by reference, so each call writes the cords in their current order.
    auto doc = [&] {
        std::string c = "[";
        for (std::size_t i = 0; i < cords.size(); ++i) c += (i ? "," : "") + cords[i];
        return "[" + boxes + "," + c + "]]";
    };
    const std::string first = compiled(doc());
    // rfind with position 0 matches only at the start of the text. Six pairs with two of them
    // merged leave five nets, and the closing bracket after b4 rules out a sixth bus.
    ASSERT_EQ(
        first.rfind(
            R"({"buses":[{"name":"b0","rate":"audio"},{"name":"b1","rate":"audio"},{"name":"b2","rate":"audio"},{"name":"b3","rate":"audio"},{"name":"b4","rate":"audio"}])",
            0),
        0u)
        << first;
    // Boxes 4 and 5 sit on b1, the merged net whose earliest port is on box 2, so box 6 moves on
    // to b2.
    EXPECT_NE(
        first.find(
            R"({"box_index":4,"def":"v4","controls":[{"control":"in","bus":"b1"}]},{"box_index":5,"def":"v5","controls":[{"control":"out","bus":"b1"}]},{"box_index":6,"def":"v6","controls":[{"control":"in","bus":"b2"}]})"),
        std::string::npos)
        << first;
    std::mt19937 rng(3);
    for (int i = 0; i < 20; ++i) {
        // Shuffles in place, so each round starts from the order the previous one left.
        std::shuffle(cords.begin(), cords.end(), rng);
        EXPECT_EQ(compiled(doc()), first);
    }
}

TEST(PatchDamage, CutAndFlippedDocumentsNeverCrash) {
    const std::string base =
        R"({"boxes":[{"def":"osc","ports":[{"name":"out","dir":"out","rate":"audio"},{"name":"f","dir":"in","rate":"control"}]},)"
        R"({"def":"dac","ports":[{"name":"in","dir":"in","rate":"audio"}]}],"cords":[{"from_box":0,"from_port":0,"to_box":1,"to_port":0},[0,0,1,0]]})";
    // The undamaged text must give a plan, or the edits below would start from a document that was
    // already refused.
    ASSERT_EQ(compiled(base).rfind(R"({"buses":[{"name":"b0")", 0), 0u);
    std::mt19937 rng(11);
    // Mostly characters that JSON syntax and the base text use, so that many edits stay close to a
    // readable document. The last two bytes are not valid UTF-8 on their own. A hex digit typed
    // directly after \xff would be taken into that escape.
    const std::string alphabet = "{}[]\",:0123456789-.e inoutaudicr\x80\xff";
    int plans = 0;
    int messages = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        std::string text = base;
        // One to three edits, each made on the result of the one before. The count is drawn once,
        // in the loop's initializer.
        for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0:
                    text[at] = alphabet[rng() % alphabet.size()];
                    break;
                case 1:
                    // Removes one to six bytes; erase stops at the end of the text when fewer
                    // remain.
                    text.erase(at, 1 + rng() % 6);
                    break;
                default:
                    text.insert(at, 1, alphabet[rng() % alphabet.size()]);
                    break;
            }
            // Keeps the size above zero, since the next edit takes a remainder by it.
            if (text.empty()) text = "[";
        }
        const std::string out = compiled(text);
        // An unreadable document is an acceptable outcome. Skipping it here also makes out[0]
        // below valid.
        if (out.empty()) continue;
        if (out[0] == '{') {
            ++plans;
            EXPECT_TRUE(json::parse(out)) << text;
        } else {
            ++messages;
            // A document that reads but does not compile must blame a particular cord.
            EXPECT_EQ(out.rfind("cord ", 0), 0u) << text << " -> " << out;
        }
    }
    // Both counts must be above zero, otherwise the loop could pass with every damaged document
    // refused by the reader and compile never reached.
    EXPECT_GT(plans, 0);
    EXPECT_GT(messages, 0);
}

}  // namespace
}  // namespace tarnweave::patch
