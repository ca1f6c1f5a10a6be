/*
 * Exercises TreeMirror, a tree of group and synth nodes keyed by integer id, through its public
 * calls, and then ChildList, the ordered list behind a group's children. Tests build a small tree
 * with insert and set_name, apply the edit under test, then compare child order, parent links,
 * node count and epitaphs, the names kept after a named group is removed. Many refusal tests take
 * a text snapshot first and demand the same text afterwards. Position codes differ between calls:
 * insert reads 0 to 3 as head, tail, before, after, while move_node reads them as before, after,
 * head, tail.
 */
#include "src/osc/translate/tree_mirror.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tarnweave;
using namespace tarnweave::translate;

namespace {

MirrorBody group() {
    return MirrorBody::Group{};
}

// The number of values decides which indices set_control can store, while bus_controls is a
// separate list of indices and may name some beyond those values.
MirrorBody synth(std::vector<std::uint32_t> bus_controls = {}, std::size_t controls = 4) {
    return MirrorBody::Synth{{}, "sine", std::vector<float>(controls, 0.0f), std::move(bus_controls), {}};
}

// An unknown id, a synth and an empty group all give an empty list, so a test that cares which one
// it got has to check get() as well.
std::vector<std::int32_t> children(const TreeMirror& m, std::int32_t id) {
    const MirrorNode* n = m.get(id);
    if (n == nullptr || n->body.group() == nullptr) return {};
    return n->body.group()->children.to_vector();
}

// The whole tree as text: ids, parents, names and children, depth first.
void dump(const TreeMirror& m, std::int32_t id, std::string& out) {
    // A listed child that cannot be looked up is written as "?id" instead of being skipped, so a
    // dangling link shows up as a difference in the text.
    const MirrorNode* n = m.get(id);
    if (n == nullptr) {
        out += "?" + std::to_string(id) + " ";
        return;
    }
    // The stored parent is printed next to the nesting, which comes from the child lists, so the
    // two directions of each link can be seen to disagree.
    out += std::to_string(id) + "<" + std::to_string(n->parent);
    if (const auto* g = n->body.group()) {
        if (g->name) out += ":" + *g->name;
        out += "[";
        for (std::int32_t c : g->children) dump(m, c, out);
        out += "]";
    }
    out += " ";
}

// The count at the end exposes nodes that are stored but no longer reachable from the root. For
// drums_tree() the text is "0<0[1000<0:drums[1001<1000 ] ] #3". Flags, control values and maps are
// not part of it, so tests about those must read them directly.
std::string snapshot(const TreeMirror& m) {
    std::string out;
    dump(m, 0, out);
    return out + "#" + std::to_string(m.size());
}

// A failed ASSERT returns from this helper and not from the calling test, so the test is marked as
// failed but carries on with its next statement.
void must(Status s) {
    ASSERT_TRUE(s.ok()) << s.error();
}
// Overload for insert, whose result carries the parent's id; tests that care about that id read
// value() themselves.
void must(const Result<std::int32_t>& r) {
    ASSERT_TRUE(r.ok()) << r.error();
}

// Root [ 1000 "drums" [ 1001 synth ] ].
TreeMirror drums_tree() {
    // EXPECT is used here because the ASSERT macros return without a value and so cannot stand in
    // a function that returns a tree.
    TreeMirror m;
    EXPECT_TRUE(m.insert(1000, group(), 0, 1).ok());
    EXPECT_TRUE(m.set_name(1000, "drums").ok());
    EXPECT_TRUE(m.insert(1001, synth(), 1000, 1).ok());
    return m;
}

}  // namespace

// ---- construction and paths ------------------------------------------------------

TEST(TreeMirrorTest, FreshMirrorHoldsOnlyTheRoot) {
    TreeMirror m;
    const MirrorNode* root = m.get(0);
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(root->body.is_group());
    // The root is its own parent. Code that climbs parent links therefore has to stop at id 0 and
    // not wait for a missing parent.
    EXPECT_EQ(root->parent, 0);
    EXPECT_FALSE(root->body.group()->name.has_value());
    EXPECT_FALSE(root->body.group()->auto_sort);
    EXPECT_FALSE(root->body.group()->parallel);
    EXPECT_TRUE(root->body.group()->children.empty());
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.epitaph_count(), 0u);
    // Empty segments are skipped, so a path with nothing but slashes never leaves the root.
    for (const char* p : {"", "/", "//"}) EXPECT_EQ(m.resolve_path(p), 0) << p;
    EXPECT_EQ(m.resolve_path("/1000"), std::nullopt);
}

TEST(TreeMirrorTest, ResolvePath) {
    TreeMirror m = drums_tree();
    must(m.insert(-7, group(), 0, 1));
    // Each segment is matched against the children of the group reached so far, either as a number
    // or as a name. "/01000/+01001" thus reads as 1000 then 1001, while "/1001" fails because 1001
    // sits below 1000 and not below the root. "/drums/1001/x" fails because a synth has no
    // children to search.
    struct Case {
        const char* path;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {"/drums/1001", 1001},
        {"1000/1001", 1001},
        {"/drums//1001/", 1001},
        {"drums", 1000},
        {"/+1000", 1000},
        {"/01000/+01001", 1001},
        {"/drums/1001/x", std::nullopt},
        {"/Drums", std::nullopt},
        {"/drums/1002", std::nullopt},
        {"/1001", std::nullopt},
        {"/-7", -7},
        {"/ 1000", std::nullopt},
        {"/drums ", std::nullopt},
        {"///", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(m.resolve_path(c.path), c.expected) << c.path;
}

TEST(TreeMirrorTest, ResolvePathTakesFirstMatchingChildInOrder) {
    // Group 5 took the name "+6" before a node 6 existed; insertion checks no
    // names, so both now match "+6" and the earlier child wins.
    TreeMirror m;
    must(m.insert(5, group(), 0, 1));
    must(m.set_name(5, "+6"));
    must(m.insert(6, group(), 0, 1));
    EXPECT_EQ(m.resolve_path("/+6"), 5);
    EXPECT_EQ(m.resolve_path("/6"), 6);
    // Kind 0 puts 6 before 5, so the root's order becomes 6, 5 and the same path now meets node 6
    // first. The optional is turned into a Status only so that must() can report a refusal.
    must(m.move_node(6, 5, 0).has_value() ? ok_status() : error("move refused"));
    EXPECT_EQ(m.resolve_path("/+6"), 6);
}

TEST(TreeMirrorTest, SegmentMatches) {
    TreeMirror m = drums_tree();
    must(m.insert(-3, group(), 0, 1));
    // A number is an optional single sign followed by digits alone; leading zeros are fine, but
    // spaces, a second sign or a bare sign make it no number. What fails as a number can still
    // match as a group's name, compared exactly and with case.
    struct Case {
        std::int32_t id;
        const char* segment;
        bool expected;
    } cases[] = {
        {1000, "1000", true},
        {1000, "+1000", true},
        {1000, "0001000", true},
        {1000, "drums", true},
        {1000, "Drums", false},
        {1000, "drums/", false},
        {1000, "1000 ", false},
        {1000, " 1000", false},
        {1000, "++1000", false},
        {1000, "+-1000", false},
        {1000, "10+00", false},
        {1000, "", false},
        {1000, "1e3", false},
        // 2^32 + 1000 must not wrap around to 1000.
        {1000, "4294968296", false},
        {-3, "-3", true},
        {-3, "-03", true},
        {-3, "3", false},
        {1001, "1001", true},
        {1001, "sine", false},             // a synth matches by id only
        {2147483647, "2147483647", true},  // ids read as themselves, known or not
        {0, "0", true},
        {0, "-0", true},
        {0, "+", false},
        {0, "-", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m.segment_matches(c.id, c.segment), c.expected) << c.id << " " << c.segment;
    // These sit on the edges of the 32-bit range: 2147483648 is one above the largest id and
    // -2147483649 one below the smallest. A parser that clamped would turn the latter into
    // -2147483648 and wrongly match. The smallest id is written as a subtraction because
    // 2147483648 does not fit in an int literal.
    EXPECT_FALSE(m.segment_matches(1000, "2147483648"));
    EXPECT_FALSE(m.segment_matches(-2147483647 - 1, "-2147483649"));
    EXPECT_TRUE(m.segment_matches(-2147483647 - 1, "-2147483648"));
}

// ---- names -----------------------------------------------------------------------

TEST(TreeMirrorTest, CheckNameRules) {
    TreeMirror m = drums_tree();
    // This synth makes "+1005" collide: the name passes the digits rule thanks to its plus sign,
    // but as a path segment it would already select node 1005.
    must(m.insert(1005, synth(), 0, 1));
    // A name is taken if it would match a sibling as a path segment, by number as well as by name.
    // "-3" passes since no sibling has that id, and "1005x" since it is not a number. The empty
    // name falls under the digits rule, having no character that is not a digit.
    struct Case {
        const char* name;
        const char* error;  // null: accepted
    } cases[] = {
        {"12", "a group name cannot be all digits"},
        {"007", "a group name cannot be all digits"},
        {"", "a group name cannot be all digits"},
        {"a/b", "a group name cannot contain '/'"},
        {"/", "a group name cannot contain '/'"},
        {"12/3", "a group name cannot contain '/'"},  // the slash rule comes first
        {"-3", nullptr},
        {"x1", nullptr},
        {"+1005", "name '+1005' is already taken in that group"},
        {"1005x", nullptr},
        {"drums", "name 'drums' is already taken in that group"},
        {"+1000", "name '+1000' is already taken in that group"},
        {"bass", nullptr},
    };
    for (const Case& c : cases) {
        // nullopt means that no sibling is skipped, as suits a node that is not in the tree yet.
        const Status s = m.check_name(0, std::nullopt, c.name);
        if (c.error == nullptr) {
            EXPECT_TRUE(s.ok()) << c.name << ": " << (s.ok() ? "" : s.error());
        } else {
            ASSERT_FALSE(s.ok()) << c.name;
            EXPECT_EQ(s.error(), c.error);
        }
    }
    // The skipped id does not count; a parent that is missing or a synth has
    // no siblings to check.
    EXPECT_TRUE(m.check_name(0, 1000, "drums").ok());
    EXPECT_TRUE(m.check_name(77, std::nullopt, "drums").ok());
    EXPECT_TRUE(m.check_name(1001, std::nullopt, "drums").ok());
    // The rules on the name's form run even when the parent is unknown; only the comparison with
    // siblings drops out.
    EXPECT_EQ(m.check_name(77, std::nullopt, "77").error(), "a group name cannot be all digits");
}

// Actions 0 and 1 look among the target's own children, the higher ones among the children of the
// target's parent. So "drums" is free inside 1000 (action 0) but taken beside it (action 2).
TEST(TreeMirrorTest, CheckNewNamePicksTheGroupTheNodeWouldJoin) {
    TreeMirror m = drums_tree();  // drums holds 1001
    must(m.insert(1002, group(), 1000, 1));
    must(m.set_name(1002, "snare"));
    struct Case {
        std::int32_t target;
        std::uint8_t action;
        const char* name;
        bool ok;
    } cases[] = {
        {0, 0, "drums", false},
        {0, 1, "drums", false},
        {1000, 0, "drums", true},
        {1000, 0, "snare", false},
        {1001, 2, "snare", false},
        {1001, 3, "snare", false},
        {1001, 2, "drums", true},
        {1000, 2, "drums", false},
        {1000, 3, "snare", true},
        // A replace still counts the replaced group as a sibling.
        {1002, 4, "snare", false},
        {1000, 4, "drums", false},
        // Target 0 with before/after/replace checks the root's own children.
        {0, 2, "drums", false},
        // A target the mirror does not know checks the root group.
        {4242, 3, "drums", false},
        {4242, 3, "snare", true},
    };
    for (const Case& c : cases) {
        const Status s = m.check_new_name(c.target, c.action, c.name);
        EXPECT_EQ(s.ok(), c.ok) << c.target << " " << int(c.action) << " " << c.name;
        if (!s.ok()) {
            EXPECT_EQ(s.error(), std::string("name '") + c.name + "' is already taken in that group");
        }
    }
    // The rules on the name's form apply here too, before any question of which group is joined.
    EXPECT_EQ(m.check_new_name(1000, 0, "9").error(), "a group name cannot be all digits");
}

TEST(TreeMirrorTest, SetName) {
    TreeMirror m = drums_tree();
    must(m.insert(1002, group(), 0, 1));

    EXPECT_EQ(m.set_name(77, "x").error(), "group 77 not found");
    EXPECT_EQ(m.set_name(1001, "x").error(), "node 1001 is not a group");
    // The refusal must come before the name is stored, which the next check confirms by finding
    // 1002 still without one.
    EXPECT_EQ(m.set_name(1002, "drums").error(), "name 'drums' is already taken in that group");
    EXPECT_FALSE(m.get(1002)->body.group()->name.has_value());
    EXPECT_EQ(m.set_name(1002, "1").error(), "a group name cannot be all digits");

    // Works because the group's own id is skipped when its siblings are compared; otherwise no
    // group could be given its current name again.
    must(m.set_name(1000, "drums"));  // its own current name
    must(m.set_name(1002, "bass"));
    EXPECT_EQ(m.get(1002)->body.group()->name, "bass");
    // The empty string means removal here, although check_name would refuse it as a name, so
    // set_name has to handle it before checking.
    must(m.set_name(1002, ""));  // removes, no check
    EXPECT_FALSE(m.get(1002)->body.group()->name.has_value());
    EXPECT_EQ(m.resolve_path("/bass"), std::nullopt);

    // The root is checked against its own children.
    EXPECT_EQ(m.set_name(0, "drums").error(), "name 'drums' is already taken in that group");
    must(m.set_name(0, "top"));
    EXPECT_EQ(m.get(0)->body.group()->name, "top");
}

TEST(TreeMirrorTest, SecondSiblingWithSameNameIsRefused) {
    TreeMirror m = drums_tree();
    const Status s = m.check_new_name(0, 1, "drums");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "name 'drums' is already taken in that group");
    // The same name in another group is fine.
    EXPECT_TRUE(m.check_new_name(1000, 0, "drums").ok());
}

TEST(TreeMirrorTest, SetAutoAndParallel) {
    TreeMirror m = drums_tree();
    EXPECT_EQ(m.set_auto(5, true).error(), "group 5 not found");
    EXPECT_EQ(m.set_auto(1001, true).error(), "node 1001 is not a group");
    EXPECT_EQ(m.set_parallel(5, true).error(), "group 5 not found");
    EXPECT_EQ(m.set_parallel(1001, true).error(), "node 1001 is not a group");
    // The two flags are independent and belong to one group each: setting auto on 1000 and
    // parallel on the root must not leak into the other flag or the other group.
    must(m.set_auto(1000, true));
    must(m.set_parallel(0, true));
    EXPECT_TRUE(m.get(1000)->body.group()->auto_sort);
    EXPECT_FALSE(m.get(1000)->body.group()->parallel);
    EXPECT_TRUE(m.get(0)->body.group()->parallel);
    must(m.set_auto(1000, false));
    EXPECT_FALSE(m.get(1000)->body.group()->auto_sort);
}

// ---- insert ----------------------------------------------------------------------

TEST(TreeMirrorTest, InsertErrorsLeaveTheMirrorUnchanged) {
    TreeMirror m = drums_tree();
    // Where several errors apply, the row fixes which one is reported. An id in use wins over
    // everything about the target, as in the third row, where 1000 is both the new id and the
    // target. Action 9 gives the replace error because every action above 3 counts as a replace.
    struct Case {
        std::int32_t id, target;
        std::uint8_t action;
        const char* error;
    } cases[] = {
        {0, 0, 0, "node 0 already exists"},
        {1001, 0, 1, "node 1001 already exists"},
        {1000, 1000, 0, "node 1000 already exists"},
        {2000, 55, 0, "target 55 not found"},
        {2000, 1001, 0, "target 1001 is not a group"},
        {2000, 1001, 1, "target 1001 is not a group"},
        {2000, 0, 2, "target is the root group"},
        {2000, 0, 3, "target is the root group"},
        {2000, 0, 4, "the root group cannot be replaced"},
        {2000, 0, 9, "the root group cannot be replaced"},
    };
    // Taken once and compared after each case, so a refused insert that left a stray node or link
    // behind is caught at the row that caused it.
    const std::string before = snapshot(m);
    for (const Case& c : cases) {
        const Result<std::int32_t> r = m.insert(c.id, synth(), c.target, c.action);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(snapshot(m), before) << c.error;
    }
}

// insert returns the id of the group the node ended up in, which is the target itself for head and
// tail and the target's parent for before and after.
TEST(TreeMirrorTest, InsertPositions) {
    TreeMirror m;
    must(m.insert(5, group(), 0, 1));
    EXPECT_EQ(m.insert(10, synth(), 5, 1).value(), 5);  // tail of empty group
    EXPECT_EQ(m.insert(11, synth(), 5, 1).value(), 5);  // tail
    EXPECT_EQ(m.insert(12, synth(), 5, 0).value(), 5);  // head
    EXPECT_EQ(children(m, 5), (std::vector<std::int32_t>{12, 10, 11}));
    EXPECT_EQ(m.insert(13, synth(), 12, 2).value(), 5);  // before the first child
    EXPECT_EQ(children(m, 5), (std::vector<std::int32_t>{13, 12, 10, 11}));
    EXPECT_EQ(m.insert(14, synth(), 11, 3).value(), 5);  // after the last child appends
    EXPECT_EQ(children(m, 5), (std::vector<std::int32_t>{13, 12, 10, 11, 14}));
    EXPECT_EQ(m.insert(15, synth(), 10, 3).value(), 5);  // after a middle child
    EXPECT_EQ(children(m, 5), (std::vector<std::int32_t>{13, 12, 10, 15, 11, 14}));
    EXPECT_EQ(m.insert(16, group(), 5, 2).value(), 0);  // before a group: its parent
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{16, 5}));
    EXPECT_EQ(m.get(15)->parent, 5);
    EXPECT_EQ(m.get(16)->parent, 0);
    EXPECT_EQ(m.insert(-4, synth(), 16, 0).value(), 16);  // negative ids are ids too
    EXPECT_EQ(m.get(-4)->parent, 16);
}

TEST(TreeMirrorTest, InsertedGroupStartsEmptyAndNameless) {
    // Children can only enter through insert and move; a prefilled body would
    // break the parent links.
    TreeMirror m;
    MirrorBody::Group g;
    // Neither 7 nor 8 exists as a node. If insert kept this list, group 5 would claim children
    // that cannot be looked up.
    g.children = {7, 8};
    // An empty name is present but not a usable one; insert drops whatever name the body brings,
    // so naming has to go through set_name afterwards.
    g.name = "";
    g.auto_sort = true;
    must(m.insert(5, MirrorBody(std::move(g)), 0, 1));
    EXPECT_TRUE(children(m, 5).empty());
    EXPECT_FALSE(m.get(5)->body.group()->name.has_value());
    EXPECT_TRUE(m.get(5)->body.group()->auto_sort);  // flags are the inserting caller's choice
}

TEST(TreeMirrorTest, ReplaceTakesThePlaceAndTheSubtreeGoes) {
    TreeMirror m;
    must(m.insert(1, synth(), 0, 1));
    must(m.insert(2000, group(), 0, 1));
    must(m.set_name(2000, "outer"));
    must(m.insert(2001, group(), 2000, 1));
    must(m.set_name(2001, "inner"));
    must(m.insert(2002, synth(), 2001, 1));
    must(m.insert(3, synth(), 0, 1));

    // The root goes from 1, 2000, 3 to 1, 4000, 3: the new node takes the old index instead of
    // joining at the end. The four nodes counted below are these three and the root.
    EXPECT_EQ(m.insert(4000, synth(), 2000, 4).value(), 0);
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{1, 4000, 3}));
    for (std::int32_t gone : {2000, 2001, 2002}) EXPECT_EQ(m.get(gone), nullptr) << gone;
    EXPECT_EQ(m.size(), 4u);
    // Synth 2002 went as well but leaves no epitaph, since only named groups do.
    EXPECT_EQ(m.epitaph_count(), 2u);
    EXPECT_EQ(m.take_epitaph(2001), "inner");
    EXPECT_EQ(m.take_epitaph(2000), "outer");
    // Taking an epitaph consumes it, so a second request for the same id finds nothing.
    EXPECT_EQ(m.take_epitaph(2000), std::nullopt);

    // Any action above 3 replaces.
    EXPECT_EQ(m.insert(4001, synth(), 3, 200).value(), 0);
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{1, 4000, 4001}));
}

TEST(TreeMirrorTest, ReplaceEpitaphsKeepRemovalOrder) {
    // With a full store the first entries of one removal are dropped first:
    // group 2000 goes before its subgroup 2001.
    TreeMirror m;
    must(m.insert(2000, group(), 0, 1));
    must(m.set_name(2000, "outer"));
    must(m.insert(2001, group(), 2000, 1));
    must(m.set_name(2001, "inner"));
    // Together with "outer" and "inner" this makes 257 named groups, one more than the 256 the
    // store keeps, so exactly one epitaph has to give way.
    for (std::int32_t i = 0; i < 255; ++i) {
        must(m.insert(3000 + i, group(), 2001, 1));
        must(m.set_name(3000 + i, "g" + std::to_string(i)));
    }
    must(m.insert(9, synth(), 2000, 4));
    EXPECT_EQ(m.epitaph_count(), 256u);
    EXPECT_EQ(m.take_epitaph(2000), std::nullopt);  // oldest, dropped
    EXPECT_EQ(m.take_epitaph(2001), "inner");
    // The last group made, 3000 + 254, is the newest entry and must still be there.
    EXPECT_EQ(m.take_epitaph(3254), "g254");
}

// ---- remove, free_all, deep_free ---------------------------------------------------

TEST(TreeMirrorTest, RemoveIgnoresRootAndUnknownIds) {
    TreeMirror m = drums_tree();
    const std::string before = snapshot(m);
    // The root outlives any removal; clearing the tree is done with free_all(0), which empties the
    // root but keeps it.
    m.remove(0);
    m.remove(12345);
    m.remove_subtree(0);
    EXPECT_EQ(snapshot(m), before);
}

TEST(TreeMirrorTest, RemoveTakesSubtreeAndUnlinksFromParent) {
    TreeMirror m = drums_tree();
    // Goes in at the head, so that 1000 is the second child and its removal has to unlink the
    // right entry and not simply the first.
    must(m.insert(7, synth(), 0, 0));
    m.remove(1000);
    EXPECT_EQ(m.get(1000), nullptr);
    EXPECT_EQ(m.get(1001), nullptr);
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{7}));
    EXPECT_EQ(m.take_epitaph(1000), "drums");
    m.remove(7);
    EXPECT_TRUE(children(m, 0).empty());
    EXPECT_EQ(m.size(), 1u);
    // The one epitaph, "drums", was taken above, so a zero here shows that neither synth 1001 nor
    // synth 7 added one.
    EXPECT_EQ(m.epitaph_count(), 0u);  // synths and unnamed groups leave none
}

TEST(TreeMirrorTest, EpitaphsOfOneRemovalAreDepthFirst) {
    // X [ Y [ Z ], W0 .. W255 ], all named: 259 entries. Depth first stores
    // X, Y, Z, W0 ... so the three dropped are X, Y and Z.
    TreeMirror m;
    must(m.insert(1, group(), 0, 1));
    must(m.set_name(1, "X"));
    must(m.insert(2, group(), 1, 1));
    must(m.set_name(2, "Y"));
    must(m.insert(3, group(), 2, 1));
    must(m.set_name(3, "Z"));
    // The 256 W groups follow Y in X's child list. A level-by-level walk would store X, Y, W0 and
    // so on with Z at the very end, and would then drop W0 and keep Z; the checks on 3 and 100
    // tell the two orders apart.
    for (std::int32_t i = 0; i < 256; ++i) {
        must(m.insert(100 + i, group(), 1, 1));
        must(m.set_name(100 + i, "W" + std::to_string(i)));
    }
    m.remove(1);
    EXPECT_EQ(m.epitaph_count(), 256u);
    EXPECT_EQ(m.take_epitaph(1), std::nullopt);
    EXPECT_EQ(m.take_epitaph(2), std::nullopt);
    EXPECT_EQ(m.take_epitaph(3), std::nullopt);
    EXPECT_EQ(m.take_epitaph(100), "W0");
    EXPECT_EQ(m.take_epitaph(355), "W255");
}

TEST(TreeMirrorTest, ThreeHundredRemovedNamedGroupsLeaveTheNewest256) {
    TreeMirror m;
    for (std::int32_t i = 0; i < 300; ++i) {
        must(m.insert(1000 + i, group(), 0, 1));
        must(m.set_name(1000 + i, "n" + std::to_string(i)));
    }
    // Each child of the root leaves its epitaph in child order, so of 300 the first 44 (300 - 256)
    // are pushed out, ids 1000 to 1043.
    m.free_all(0);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.epitaph_count(), 256u);
    for (std::int32_t i = 0; i < 44; ++i) EXPECT_EQ(m.take_epitaph(1000 + i), std::nullopt) << i;
    for (std::int32_t i = 299; i >= 44; --i)
        EXPECT_EQ(m.take_epitaph(1000 + i), "n" + std::to_string(i)) << i;
    // Every surviving entry has been taken by now, so anything left would be a duplicate or an
    // entry under a wrong id.
    EXPECT_EQ(m.epitaph_count(), 0u);
}

TEST(TreeMirrorTest, TakeEpitaphTakesTheNewestOfAnId) {
    // The same id can leave twice (re-created between two removals).
    TreeMirror m;
    must(m.insert(5, group(), 0, 1));
    must(m.set_name(5, "first"));
    m.remove(5);
    must(m.insert(5, group(), 0, 1));
    must(m.set_name(5, "second"));
    m.remove(5);
    // Entries with equal ids are kept side by side and handed out newest first, so the later
    // removal does not overwrite the earlier name.
    EXPECT_EQ(m.take_epitaph(5), "second");
    EXPECT_EQ(m.take_epitaph(5), "first");
    EXPECT_EQ(m.take_epitaph(5), std::nullopt);
}

TEST(TreeMirrorTest, FreeAllEmptiesTheGroupOnly) {
    TreeMirror m = drums_tree();
    must(m.insert(1002, group(), 1000, 1));
    must(m.insert(1003, synth(), 1002, 1));
    must(m.insert(1, synth(), 0, 1));
    // The group itself stays, with its place among its siblings, while everything below it goes,
    // nested groups included.
    m.free_all(1000);
    EXPECT_NE(m.get(1000), nullptr);
    EXPECT_TRUE(children(m, 1000).empty());
    for (std::int32_t gone : {1001, 1002, 1003}) EXPECT_EQ(m.get(gone), nullptr);
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{1000, 1}));

    const std::string before = snapshot(m);
    m.free_all(1);     // a synth: nothing
    m.free_all(4242);  // unknown: nothing
    EXPECT_EQ(snapshot(m), before);
}

TEST(TreeMirrorTest, DeepFreeKeepsEveryGroup) {
    TreeMirror m;
    must(m.insert(1, group(), 0, 1));
    must(m.insert(10, synth(), 1, 1));
    must(m.insert(2, group(), 1, 1));
    must(m.set_name(2, "inner"));
    must(m.insert(20, synth(), 2, 1));
    must(m.insert(3, group(), 2, 0));
    must(m.insert(30, synth(), 3, 1));
    must(m.insert(31, synth(), 3, 1));
    must(m.insert(11, synth(), 1, 1));
    must(m.insert(99, synth(), 0, 1));

    // Before the call the subtree is 1 [ 10 2 [ 3 [ 30 31 ] 20 ] 11 ]. Synths are removed at each
    // depth, while the groups keep their links and names; 99 lies outside and is untouched.
    m.deep_free(1);
    EXPECT_EQ(children(m, 1), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(children(m, 2), (std::vector<std::int32_t>{3}));
    EXPECT_TRUE(children(m, 3).empty());
    for (std::int32_t gone : {10, 11, 20, 30, 31}) EXPECT_EQ(m.get(gone), nullptr) << gone;
    EXPECT_NE(m.get(99), nullptr);
    EXPECT_EQ(m.get(2)->body.group()->name, "inner");
    // Even the named group 2 leaves no epitaph, because no group ended.
    EXPECT_EQ(m.epitaph_count(), 0u);

    const std::string before = snapshot(m);
    m.deep_free(99);
    m.deep_free(555);
    EXPECT_EQ(snapshot(m), before);
}

TEST(TreeMirrorTest, DeepTreesDoNotRecurse) {
    // A chain of 100000 nested groups: usage, removal and freeing walk it
    // without running out of stack.
    TreeMirror m;
    std::int32_t parent = 0;
    for (std::int32_t i = 1; i <= 100000; ++i) {
        // Asserted in the test body and not through must(), so the first failure ends the loop
        // instead of being repeated for each remaining level.
        ASSERT_TRUE(m.insert(i, group(), parent, 1).ok());
        parent = i;
    }
    // The one synth sits at the very bottom, so usage_of and deep_free have to go through the
    // whole chain to reach it.
    must(m.insert(200000, synth(), parent, 1));
    EXPECT_FALSE(m.usage_of(0).opaque);
    m.deep_free(0);
    EXPECT_EQ(m.get(200000), nullptr);
    // The root and the 100000 groups; only the synth was freed.
    EXPECT_EQ(m.size(), 100001u);
    // Telling that the target lies inside the moved subtree can mean following the whole chain of
    // parents, which must not recurse either.
    EXPECT_FALSE(m.move_node(1, 100000, 3).has_value());  // into its own subtree
    m.remove(1);
    EXPECT_EQ(m.size(), 1u);
}

// ---- move_node and position --------------------------------------------------------

TEST(TreeMirrorTest, RefusedMovesChangeNothing) {
    TreeMirror m;
    must(m.insert(1, group(), 0, 1));
    must(m.insert(2, group(), 1, 1));
    must(m.insert(3, group(), 2, 1));
    must(m.insert(10, synth(), 1, 1));
    must(m.insert(11, synth(), 0, 1));
    // A move into the node's own subtree would cut that subtree off from the root and make its
    // parent links a loop, so before and after must look at the target's parent: 1 after 10 is
    // refused because 10 is a child of 1. Kind 4 is refused here, unlike in insert, where it
    // replaces.
    struct Case {
        std::int32_t node, target;
        std::uint8_t kind;
        const char* what;
    } cases[] = {
        {0, 1, 3, "the root"},
        {0, 11, 1, "the root after a node"},
        {10, 10, 0, "onto itself"},
        {77, 1, 2, "unknown node"},
        {10, 77, 2, "unknown target"},
        {10, 0, 0, "before the root"},
        {10, 0, 1, "after the root"},
        {10, 11, 2, "head of a synth"},
        {10, 11, 3, "tail of a synth"},
        {1, 3, 3, "into a descendant"},
        {1, 2, 2, "into a child"},
        {1, 3, 0, "before a node of its subtree"},
        {1, 10, 1, "after its own child"},
        {10, 1, 4, "unknown move kind"},
    };
    const std::string before = snapshot(m);
    for (const Case& c : cases) {
        EXPECT_EQ(m.move_node(c.node, c.target, c.kind), std::nullopt) << c.what;
        EXPECT_EQ(snapshot(m), before) << c.what;
    }
}

TEST(TreeMirrorTest, MovesAcrossGroups) {
    TreeMirror m;
    must(m.insert(1, group(), 0, 1));
    must(m.insert(2, group(), 0, 1));
    for (std::int32_t s : {10, 11, 12}) must(m.insert(s, synth(), 1, 1));
    must(m.insert(20, synth(), 2, 1));

    using Moved = std::optional<std::pair<std::int32_t, std::int32_t>>;
    // The result is the pair of old parent and new parent, both read as group ids.
    EXPECT_EQ(m.move_node(11, 2, 2), (Moved{{1, 2}}));  // head
    EXPECT_EQ(children(m, 2), (std::vector<std::int32_t>{11, 20}));
    EXPECT_EQ(children(m, 1), (std::vector<std::int32_t>{10, 12}));
    EXPECT_EQ(m.get(11)->parent, 2);

    EXPECT_EQ(m.move_node(10, 2, 3), (Moved{{1, 2}}));  // tail
    EXPECT_EQ(children(m, 2), (std::vector<std::int32_t>{11, 20, 10}));

    EXPECT_EQ(m.move_node(12, 20, 0), (Moved{{1, 2}}));  // before
    EXPECT_EQ(children(m, 2), (std::vector<std::int32_t>{11, 12, 20, 10}));
    EXPECT_TRUE(children(m, 1).empty());

    // The whole subtree travels with the group: only the link of 2 itself changes, and 11, 20 and
    // 10 remain its children.
    EXPECT_EQ(m.move_node(2, 1, 2), (Moved{{0, 1}}));  // a group into a sibling group
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(children(m, 1), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(m.get(2)->parent, 1);

    EXPECT_EQ(m.move_node(20, 1, 1), (Moved{{2, 0}}));  // after a group: into its parent
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{1, 20}));
    EXPECT_EQ(m.get(20)->parent, 0);
}

// The node is taken out first and the target's index is looked up afterwards. Moving 2 after 3 in
// 1, 2, 3, 4 leaves 1, 3, 4 with the target at index 1, so 2 goes in at index 2. With the index
// from the old list it would go in at 3 and end up behind 4.
TEST(TreeMirrorTest, MovePositionsAreTakenAfterLeaving) {
    TreeMirror m;
    for (std::int32_t s : {1, 2, 3, 4}) must(m.insert(s, synth(), 0, 1));
    using Moved = std::optional<std::pair<std::int32_t, std::int32_t>>;
    EXPECT_EQ(m.move_node(2, 3, 1), (Moved{{0, 0}}));  // after its own next sibling
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{1, 3, 2, 4}));
    EXPECT_EQ(m.move_node(4, 1, 0), (Moved{{0, 0}}));
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{4, 1, 3, 2}));
    // The target is last once 4 has left, so the place after it is the end of the list.
    EXPECT_EQ(m.move_node(4, 2, 1), (Moved{{0, 0}}));
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{1, 3, 2, 4}));
    EXPECT_EQ(m.move_node(4, 0, 2), (Moved{{0, 0}}));
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{4, 1, 3, 2}));
    EXPECT_EQ(m.move_node(1, 0, 3), (Moved{{0, 0}}));
    EXPECT_EQ(children(m, 0), (std::vector<std::int32_t>{4, 3, 2, 1}));
}

TEST(TreeMirrorTest, Position) {
    TreeMirror m;
    for (std::int32_t s : {1, 2, 3}) must(m.insert(s, synth(), 0, 1));
    EXPECT_EQ(m.position(0, 1), 0u);
    EXPECT_EQ(m.position(0, 3), 2u);
    // Zero is also the answer for a real first child, so callers cannot tell a missing node from
    // the position alone.
    EXPECT_EQ(m.position(0, 99), 0u);  // not listed
    EXPECT_EQ(m.position(2, 3), 0u);   // not a group
    EXPECT_EQ(m.position(55, 3), 0u);  // missing
}

// ---- controls and maps ---------------------------------------------------------------

TEST(TreeMirrorTest, SetControl) {
    TreeMirror m;
    // Control 2 is listed twice and 5 lies past the four values, which separates the two questions
    // set_control deals with: whether the index is listed as a bus control, which is its return
    // value, and whether there is a value to store.
    must(m.insert(10, synth({2, 2, 5}, 4), 0, 1));
    must(m.insert(1, group(), 0, 1));
    EXPECT_FALSE(m.set_control(99, 0, 1.0f));
    EXPECT_FALSE(m.set_control(1, 0, 1.0f));

    EXPECT_FALSE(m.set_control(10, 1, 0.5f));
    EXPECT_TRUE(m.set_control(10, 2, 7.0f));
    EXPECT_TRUE(m.set_control(10, 5, 9.0f));   // listed though beyond the values: ignored, still true
    EXPECT_FALSE(m.set_control(10, 4, 9.0f));  // beyond the values: ignored
    EXPECT_EQ(m.get(10)->body.synth()->controls, (std::vector<float>{0.0f, 0.5f, 7.0f, 0.0f}));
}

TEST(TreeMirrorTest, SetMap) {
    // In these steps set_map returns true when the new map is audio, when the map it displaces was
    // audio, or when the control is the listed bus control 3. A control map on a plain control
    // gives false.
    struct Step {
        std::uint32_t control;
        std::int32_t bus;
        bool audio;
        bool result;
    };
    // A control has at most one map, of either kind, and the entries are sorted by control and not
    // by time: mapping 1, 0 and then 1 again ends as 0, 1 with the last bus for 1.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<BusMap> maps;  // afterwards
    } cases[] = {
        {"unmap an audio map", {{0, 9, true, true}, {0, -1, false, true}}, {}},
        {"unmap a control map of a plain control", {{0, 9, false, false}, {0, -1, false, false}}, {}},
        {"unmap with no map, plain control", {{0, -1, false, false}}, {}},
        {"unmap with no map, bus control", {{3, -1, false, true}}, {}},
        {"control map of a bus control", {{3, 4, false, true}}, {{3, 4, false}}},
        {"audio map replaces control map", {{0, 4, false, false}, {0, 6, true, true}}, {{0, 6, true}}},
        {"control map replaces audio map", {{0, 6, true, true}, {0, 4, false, true}}, {{0, 4, false}}},
        {"one entry per control, in order",
         {{1, 1, false, false}, {0, 2, false, false}, {1, 3, false, false}},
         {{0, 2, false}, {1, 3, false}}},
        {"bus -5 unmaps", {{1, 1, true, true}, {1, -5, true, true}}, {}},
    };
    for (const Case& c : cases) {
        TreeMirror m;
        // A fresh tree for each case, since maps left by an earlier case would change both the
        // results and the final list.
        must(m.insert(10, synth({3}), 0, 1));
        for (const Step& s : c.steps) EXPECT_EQ(m.set_map(10, s.control, s.bus, s.audio), s.result) << c.what;
        EXPECT_EQ(m.get(10)->body.synth()->maps, c.maps) << c.what;
    }
    TreeMirror m;
    EXPECT_FALSE(m.set_map(0, 0, 1, true));  // a group
    EXPECT_FALSE(m.set_map(5, 0, 1, true));  // unknown
}

// ---- copies of subtrees ------------------------------------------------------------

TEST(TreeMirrorTest, RestoreBringsBackARemovedSubtreeWithoutItsEpitaphs) {
    TreeMirror m = drums_tree();
    must(m.insert(2000, synth(), 0, 1));
    const std::string before = snapshot(m);
    // Copied before the removal, because afterwards the nodes can no longer be looked up.
    MirrorSubtree copy = m.copy_subtree(1000);
    ASSERT_EQ(copy.nodes.size(), 2u);
    // Parents come first, so a group is there before the children that refer to it.
    EXPECT_EQ(copy.nodes[0].first, 1000);  // the group before its child
    m.remove(1000);
    EXPECT_EQ(m.epitaph_count(), 1u);

    EXPECT_FALSE(m.restore(copy, 2000, 0)) << "a synth is no parent";
    EXPECT_FALSE(m.restore(copy, 77, 0)) << "an unknown parent";
    // Only one id of the copy is in use, and it is not the top one, so restore has to check every
    // node and not just the first.
    must(m.insert(1001, synth(), 0, 1));
    EXPECT_FALSE(m.restore(copy, 0, 0)) << "1001 is in use again";
    // 1001 is a synth at this point, so removing it adds no epitaph and the count stays at the
    // single entry for 1000.
    m.remove(1001);

    EXPECT_TRUE(m.restore(copy, 0, 0));
    // Equality here also shows that the three refused attempts entered nothing, not even the nodes
    // whose ids were free.
    EXPECT_EQ(snapshot(m), before);
    EXPECT_EQ(m.epitaph_count(), 0u) << "the group never ended";
    EXPECT_TRUE(m.copy_subtree(0).nodes.empty());
    EXPECT_TRUE(m.copy_subtree(4242).nodes.empty());
}

// A node keeps its address while others come and go (the translator holds
// node pointers across inserts and removals of other nodes), and the places
// freed nodes leave are taken by later ones without mixing up their data.
TEST(TreeMirrorTest, NodesKeepTheirAddressWhileOthersComeAndGo) {
    TreeMirror m;
    ASSERT_TRUE(m.insert(5, group(), 0, 1).ok());
    ASSERT_TRUE(m.insert(6, synth({}, 3), 5, 1).ok());
    const MirrorNode* g = m.get(5);
    const MirrorNode* s = m.get(6);
    // Each round adds a thousand nodes and then frees the even ids before the odd ones, so the
    // addresses are compared while half the added nodes are still there, and later rounds have
    // many freed places to fill.
    for (int round = 0; round < 4; ++round) {
        for (std::int32_t id = 100; id < 1100; ++id) ASSERT_TRUE(m.insert(id, synth({}, 1), 5, 0).ok());
        for (std::int32_t id = 100; id < 1100; id += 2) m.remove(id);
        EXPECT_EQ(m.get(5), g);
        EXPECT_EQ(m.get(6), s);
        for (std::int32_t id = 101; id < 1100; id += 2) m.remove(id);
    }
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(children(m, 5), std::vector<std::int32_t>{6});
    // The pointer taken at the start is read directly, without a new lookup. That is allowed
    // because node 6 itself was never removed.
    ASSERT_NE(s->body.synth(), nullptr);
    EXPECT_EQ(s->body.synth()->controls.size(), 3u);
    EXPECT_EQ(s->parent, 5);
    // A node entered into a freed place is the new node alone.
    ASSERT_TRUE(m.insert(7, group(), 5, 1).ok());
    EXPECT_TRUE(m.get(7)->body.is_group());
    EXPECT_EQ(children(m, 7), std::vector<std::int32_t>{});
    EXPECT_EQ(children(m, 5), (std::vector<std::int32_t>{6, 7}));
}

namespace tarnweave::translate {
namespace {

// A child list keeps the order a plain list keeps through additions and
// removals at the head, the tail and in between on either side of the
// middle, across the re-layouts a long run at one end makes, and its copy
// holds the same children.
TEST(ChildListTest, FollowsAPlainListThroughEveryKindOfEdit) {
    // Every edit goes to both lists with the same position, so the plain vector serves as the
    // model. Ids are never reused, which makes any misplaced or doubled entry visible.
    ChildList list;
    std::vector<std::int32_t> plain;
    std::int32_t next_id = 1;
    const auto add = [&](std::size_t pos) {
        list.insert(pos, next_id);
        // ChildList takes a position past the end as an append. A vector iterator must not go past
        // end(), so the position is clamped for the model alone.
        plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(std::min(pos, plain.size())), next_id);
        ++next_id;
    };
    const auto erase = [&](std::size_t pos) {
        list.erase(pos);
        plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(pos));
    };
    // Puts the ids in descending order, 300 down to 1, growing at one end only.
    for (int k = 0; k < 300; ++k) add(0);  // head only
    ASSERT_EQ(list.to_vector(), plain);
    for (int k = 0; k < 300; ++k) add(plain.size());  // tail only
    ASSERT_EQ(list.to_vector(), plain);
    // Every seventh position lies past the end; the others jump through the list. At k = 1 the
    // position is 37, and at k = 17 it is 629 % 617 = 12, so both halves take insertions.
    for (int k = 0; k < 300; ++k)
        add(static_cast<std::size_t>(k % 7 == 0 ? plain.size() + 5 : (k * 37) % plain.size()));
    ASSERT_EQ(list.to_vector(), plain);
    for (int k = 0; k < 400; ++k) erase(static_cast<std::size_t>((k * 53) % plain.size()));
    ASSERT_EQ(list.to_vector(), plain);
    // Shrinks from both ends by two children a turn. The size has to be above 1, since after
    // erase(0) one child must be left for the second call. From 500 children this runs down to an
    // empty list, so the next comparison covers that state as well.
    while (plain.size() > 1) {
        erase(0);
        erase(plain.size() - 1);
    }
    EXPECT_EQ(list.to_vector(), plain);
    // Builds the list up again from empty, at head and tail in turn, so the copy below is made
    // from one that has grown and shrunk before.
    for (int k = 0; k < 50; ++k) add(k % 2 == 0 ? 0 : plain.size());
    const ChildList copy = list;
    EXPECT_EQ(copy.to_vector(), plain);
    EXPECT_EQ(copy.size(), plain.size());
    EXPECT_EQ(copy.front(), plain.front());
    EXPECT_EQ(copy.back(), plain.back());
    // The form with both end iterators also compares the lengths, so a reverse walk that stops
    // early or runs on fails too.
    EXPECT_TRUE(std::equal(copy.rbegin(), copy.rend(), plain.rbegin(), plain.rend()));
}

}  // namespace
}  // namespace tarnweave::translate
