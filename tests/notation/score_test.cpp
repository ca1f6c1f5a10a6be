// The editable score through the real engraving engine: options text and
// resource directory, pages with note heads, cursors and notes, edits with
// undo and redo, transposition, refused edits, the undo limit, the helper
// process killed while a score is open, and scores on two threads.
#include "notation/score.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/notation/mei.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnweave::score {
namespace {

using mei::Note;
using mei::Rest;

// C D E F as quarters, a half-note chord G+C, then a half rest.
std::string phrase() {
    return mei::voice_to_mei(
        {Note{{60}, 8}, Note{{62}, 8}, Note{{64}, 8}, Note{{65}, 8}, Note{{67, 72}, 16}, Rest{16}}, "4/4",
        "G2", "C");
}

verovio::EngraveOptions options() {
    verovio::EngraveOptions o;
    o.scale = 40;
    o.page_width = 2100;
    return o;
}

// The xml:ids of the notes in an MEI text, in document order.
std::vector<std::string> note_ids(const std::string& mei_text) {
    std::vector<std::string> ids;
    static const std::regex re(R"re(<note [^>]*xml:id="([^"]+)")re");
    for (std::sregex_iterator it(mei_text.begin(), mei_text.end(), re), end; it != end; ++it)
        ids.push_back((*it)[1]);
    return ids;
}

std::vector<std::int32_t> pitches(const Page& page) {
    std::vector<std::int32_t> out;
    for (const auto& n : page.notes) out.push_back(n.pitch);
    return out;
}

// The children of this process whose command is `node` (the engine helper).
std::vector<pid_t> helper_pids() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == ::getpid() && comm == "node") out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

TEST(EngraveOptions, DefaultsAndCallerOptionsInKeyOrder) {
    verovio::EngraveOptions o = options();
    EXPECT_EQ(verovio::options_json(o),
              R"({"adjustPageHeight":true,"breaks":"auto","pageWidth":2100,"scale":40,"svgViewBox":true})");
    o.options = R"({"scale":50})";
    EXPECT_EQ(verovio::options_json(o),
              R"({"adjustPageHeight":true,"breaks":"auto","pageWidth":2100,"scale":50,"svgViewBox":true})");
    o.options = R"({"zz":{"b":1,"a":[{"d":0,"c":1.5}]},"breaks":"none","breaks":"line"})";
    EXPECT_EQ(verovio::options_json(o),
              R"({"adjustPageHeight":true,"breaks":"line","pageWidth":2100,"scale":40,)"
              R"("svgViewBox":true,"zz":{"a":[{"c":1.5,"d":0}],"b":1}})");
    for (const char* ignored : {"[1]", "not json", "\"scale\""}) {
        o.options = ignored;
        EXPECT_EQ(
            verovio::options_json(o),
            R"({"adjustPageHeight":true,"breaks":"auto","pageWidth":2100,"scale":40,"svgViewBox":true})");
    }
}

TEST(EngraveOptions, ResourceDirectoryFromTheEnvironment) {
    tw_test::EnvGuard env({"TARNWEAVE_VEROVIO"});
    tw_test::TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directories(root / "a" / "verovio");
    std::filesystem::create_directories(root / "b" / "share" / "verovio");
    std::filesystem::create_directories(root / "c");
    tw_test::write_bytes((root / "a" / "lib.so").string(), {});

    const bool fallback = std::filesystem::is_directory(TW_TEST_FALLBACK_DIR);
    const std::optional<std::string> none =
        fallback ? std::optional<std::string>(TW_TEST_FALLBACK_DIR) : std::nullopt;
    ::setenv("TARNWEAVE_VEROVIO", (root / "a").c_str(), 1);
    EXPECT_EQ(verovio::default_resource_path(), (root / "a" / "verovio").string());
    ::setenv("TARNWEAVE_VEROVIO", (root / "a" / "lib.so").c_str(), 1);  // a file: its directory
    EXPECT_EQ(verovio::default_resource_path(), (root / "a" / "verovio").string());
    ::setenv("TARNWEAVE_VEROVIO", (root / "b").c_str(), 1);
    EXPECT_EQ(verovio::default_resource_path(), (root / "b" / "share" / "verovio").string());
    ::setenv("TARNWEAVE_VEROVIO", (root / "c").c_str(), 1);
    EXPECT_EQ(verovio::default_resource_path(), none);
    ::setenv("TARNWEAVE_VEROVIO", "", 1);
    EXPECT_EQ(verovio::default_resource_path(), none);
}

TEST(Score, RendersAPageWithNoteHeadsCursorsAndNotes) {
    auto score = Score::open(phrase(), options());
    ASSERT_TRUE(score);
    EXPECT_TRUE(score->undo_stack().empty());
    const auto ids = note_ids(score->mei());
    ASSERT_EQ(ids.size(), 6u);

    const Page page = score->display_list(1);
    // A page of 2100 units at scale 40: the view box is ten times wider.
    EXPECT_EQ(page.list.vb[0], 21000.0);
    EXPECT_GT(page.list.vb[1], 1000.0);
    EXPECT_EQ(page.list.step, 90.0);
    ASSERT_EQ(svg::staff_line_ys(page.list.prims).size(), 5u);

    // Every note has a note head: a glyph carrying its id, left to right in
    // the order of the music, inside the staff's width; the chord's two
    // heads share their x.
    std::vector<double> head_x;
    for (const auto& id : ids) {
        const svg::Prim* head = nullptr;
        for (const auto& p : page.list.prims)
            if (p.kind == svg::Prim::Kind::Glyph && p.id == id) {
                head = &p;
                break;
            }
        ASSERT_NE(head, nullptr) << id;
        EXPECT_TRUE(page.list.glyphs.count(head->cp)) << head->cp;
        EXPECT_GT(head->xf[0], 0.0);
        EXPECT_LT(head->xf[0], page.list.vb[0]);
        head_x.push_back(head->xf[0]);
    }
    for (std::size_t i = 1; i + 1 < head_x.size(); ++i) EXPECT_LT(head_x[i - 1], head_x[i]);
    EXPECT_EQ(head_x[4], head_x[5]);
    // Glyphs of the definitions are never drawn: no fill outside the music.
    for (const auto& p : page.list.prims) EXPECT_NE(p.kind, svg::Prim::Kind::Fill) << p.d;

    // One cursor per onset, in time order, spanning the staff.
    ASSERT_EQ(page.cursors.size(), 5u);
    for (std::size_t i = 0; i < page.cursors.size(); ++i) {
        EXPECT_EQ(page.cursors[i].t, 500.0 * static_cast<double>(i));
        EXPECT_NEAR(page.cursors[i].x, head_x[i], 0.05);
        const auto ys = svg::staff_line_ys(page.list.prims);
        EXPECT_LT(page.cursors[i].y0, ys.front());
        EXPECT_GT(page.cursors[i].y1, ys.back());
    }
    EXPECT_EQ(pitches(page), (std::vector<std::int32_t>{60, 62, 64, 65, 67, 72}));
    EXPECT_EQ(page.notes[4].t, 2000.0);
    EXPECT_EQ(page.notes[4].dur, 1000.0);
    EXPECT_EQ(page.notes[0].id, ids[0]);

    const std::string json = page.serialize();
    EXPECT_EQ(json.rfind(R"({"vb":[21000.0,)", 0), 0u) << json.substr(0, 40);
    EXPECT_NE(json.find(R"("cursors":[{"t":0.0,"x":)"), std::string::npos);
    EXPECT_NE(json.find(R"("notes":[{"t":0.0,"dur":500.0,"pitch":60,"id":")" + ids[0] + "\"}"),
              std::string::npos);
}

TEST(Score, EditUndoRedo) {
    auto score = Score::open(phrase(), options());
    ASSERT_TRUE(score);
    const std::string before = score->mei();
    const auto ids = note_ids(before);
    ASSERT_TRUE(score->edit("set", R"({"elementId":")" + ids[1] + R"(","attribute":"pname","value":"a"})"));
    EXPECT_EQ(score->undo_stack().size(), 1u);
    const std::string after = score->mei();
    EXPECT_NE(after, before);
    EXPECT_EQ(pitches(score->display_list(1)), (std::vector<std::int32_t>{60, 69, 64, 65, 67, 72}));

    ASSERT_TRUE(score->undo());
    EXPECT_EQ(score->mei(), before);
    EXPECT_TRUE(score->undo_stack().empty());
    EXPECT_EQ(score->redo_stack().size(), 1u);
    EXPECT_FALSE(score->undo());

    ASSERT_TRUE(score->redo());
    EXPECT_EQ(score->mei(), after);
    EXPECT_FALSE(score->redo());

    // A new edit after an undo empties the redo list.
    ASSERT_TRUE(score->undo());
    ASSERT_TRUE(score->edit("set", R"({"elementId":")" + ids[0] + R"(","attribute":"oct","value":"5"})"));
    EXPECT_TRUE(score->redo_stack().empty());
    EXPECT_EQ(pitches(score->display_list(1)), (std::vector<std::int32_t>{72, 62, 64, 65, 67, 72}));
}

TEST(Score, RefusedEditsChangeNothing) {
    auto score = Score::open(phrase(), options());
    ASSERT_TRUE(score);
    const std::string before = score->mei();
    const auto ids = note_ids(before);
    ASSERT_TRUE(score->edit("set", R"({"elementId":")" + ids[2] + R"(","attribute":"pname","value":"b"})"));
    const std::string edited = score->mei();
    for (const auto& [action, params] : std::vector<std::pair<std::string, std::string>>{
             {"nonsense", "{}"},
             {"set", R"({"elementId":"no-such-id","attribute":"pname","value":"a"})"},
             {"set", "not json"},
             {"set",
              std::string("{\"elementId\":\"") + ids[0] + "\",\"attribute\":\"pname\",\"value\":\"a\0\"}"},
         }) {
        SCOPED_TRACE(action + " " + params);
        EXPECT_FALSE(score->edit(action, params));
        EXPECT_EQ(score->mei(), edited);
        EXPECT_EQ(score->undo_stack().size(), 1u);
    }
    // An action name with a NUL byte is never sent.
    EXPECT_FALSE(score->edit(std::string("set\0", 4), "{}"));
    EXPECT_EQ(score->undo_stack().size(), 1u);
}

TEST(Score, TransposeIsOneUndoStep) {
    auto score = Score::open(phrase(), options());
    ASSERT_TRUE(score);
    const auto ids = note_ids(score->mei());
    EXPECT_FALSE(score->transpose(ids[0], 0));
    EXPECT_TRUE(score->undo_stack().empty());
    // Three staff steps up: C becomes F.
    ASSERT_TRUE(score->transpose(ids[0], 3));
    EXPECT_EQ(score->undo_stack().size(), 1u);
    EXPECT_EQ(pitches(score->display_list(1))[0], 65);
    // Two down from E: C.
    ASSERT_TRUE(score->transpose(ids[2], -2));
    EXPECT_EQ(score->undo_stack().size(), 2u);
    EXPECT_EQ(pitches(score->display_list(1)), (std::vector<std::int32_t>{65, 62, 60, 65, 67, 72}));
    EXPECT_FALSE(score->transpose("no-such-id", 1));
    EXPECT_FALSE(score->transpose(ids[0], Score::kMaxTransposeSteps + 1));
    EXPECT_EQ(score->undo_stack().size(), 2u);
    ASSERT_TRUE(score->undo());
    EXPECT_EQ(pitches(score->display_list(1)), (std::vector<std::int32_t>{65, 62, 64, 65, 67, 72}));
}

TEST(Score, UndoKeepsTheNewest64Snapshots) {
    auto score = Score::open(phrase(), options());
    ASSERT_TRUE(score);
    const auto ids = note_ids(score->mei());
    const char* names[] = {"d", "e"};
    for (int i = 0; i < 65; ++i)
        ASSERT_TRUE(score->edit("set", R"({"elementId":")" + ids[0] + R"(","attribute":"pname","value":")" +
                                           names[i % 2] + "\"}"))
            << i;
    EXPECT_EQ(score->undo_stack().size(), Score::kUndoLimit);
    int undone = 0;
    while (score->undo()) ++undone;
    EXPECT_EQ(undone, 64);
    // The first edit's snapshot (the opened document, pname c) is gone: the
    // oldest left is the state after edit 1 (d).
    EXPECT_EQ(pitches(score->display_list(1))[0], 62);
    EXPECT_EQ(score->redo_stack().size(), 64u);
}

TEST(Score, OpenFailures) {
    EXPECT_FALSE(Score::open(std::string("<mei>\0</mei>", 12), options()));
    verovio::EngraveOptions bad_path = options();
    bad_path.resource_path = std::string("/tmp\0x", 6);
    EXPECT_FALSE(Score::open(phrase(), bad_path));
}

TEST(Score, DocumentsAreReplayedAfterTheHelperDies) {
    auto score = Score::open(phrase(), options());
    auto other = Score::open(mei::voice_to_mei({Note{{48}, 32}}, "4/4", "F4", "C"), options());
    ASSERT_TRUE(score && other);
    const auto ids = note_ids(score->mei());
    ASSERT_TRUE(score->transpose(ids[1], 1));  // D -> E
    const std::string edited = score->mei();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto pids = helper_pids();
        ASSERT_EQ(pids.size(), 1u);
        ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
        // The next call finds the helper gone, starts another and replays
        // both documents, edits included.
        EXPECT_EQ(score->mei(), edited);
        EXPECT_EQ(pitches(score->display_list(1)), (std::vector<std::int32_t>{60, 64, 64, 65, 67, 72}));
        EXPECT_EQ(pitches(other->display_list(1)), (std::vector<std::int32_t>{48}));
        const auto now = helper_pids();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_NE(now[0], pids[0]);
    }
    // Edits and undo work on the new helper.
    ASSERT_TRUE(score->transpose(ids[0], -1));
    EXPECT_EQ(pitches(score->display_list(1))[0], 59);
    ASSERT_TRUE(score->undo());
    ASSERT_TRUE(score->undo());
    EXPECT_EQ(pitches(score->display_list(1)), (std::vector<std::int32_t>{60, 62, 64, 65, 67, 72}));

    // Killed between the layout an edit needs and the edit: the replayed
    // document is laid out again before the edit goes on.
    (void)score->display_list(1);
    ASSERT_EQ(::kill(helper_pids().at(0), SIGKILL), 0);
    ASSERT_TRUE(score->transpose(ids[3], 1));
    EXPECT_EQ(pitches(score->display_list(1))[3], 67);
}

TEST(Score, ScoresOnTwoThreads) {
    std::vector<std::vector<std::int32_t>> results(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([t, &results] {
            auto score = Score::open(phrase(), options());
            if (!score) return;
            const auto ids = note_ids(score->mei());
            for (int i = 0; i < 5; ++i) (void)score->transpose(ids[t], 1);
            results[static_cast<std::size_t>(t)] = pitches(score->display_list(1));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(results[0], (std::vector<std::int32_t>{69, 62, 64, 65, 67, 72}));
    EXPECT_EQ(results[1], (std::vector<std::int32_t>{60, 71, 64, 65, 67, 72}));
}

}  // namespace
}  // namespace tarnweave::score
