// The server's view of the tree against the engine's own tree, around timed
// bundles that run out of arrival order, are cleared or are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/osc/server/fixture.hpp"
#include "tests/support/view_sync_rig.hpp"

namespace tarnweave::oscserver::testing {
namespace {

// A fixed set of seeds of the random client; `make fuzz` runs more.
TEST(ViewSync, RandomTimedClientsLeaveTheViewEqualToTheEngine) {
    int checks = 0;
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        ViewSyncRig rig(seed, 3);
        const auto diff = rig.run(300);
        ASSERT_FALSE(diff.has_value()) << "seed " << seed << " " << *diff;
        checks += rig.checks();
    }
    // The comparison ran often, not only at the end.
    EXPECT_GT(checks, 24 * 10);
}

// One sequence per row: the server takes the commands in this order, the
// engine runs them in the order they are due.
struct OutOfOrder {
    const char* what;
    std::vector<std::pair<double, osc::Message>> packets;  // seconds ahead (0: at once), message
};

TEST(ViewSync, CommandsDueBeforeAnEarlierBundleEndAsTheEngineRanThem) {
    const auto m = [](auto... a) { return msg(a...); };
    const std::vector<OutOfOrder> rows = {
        {"a free before the synth it names",
         {{0.3, m("/synth_new", "dc", 1000, 0, 0)}, {0.0, m("/node_free", 1000)}}},
        {"an emptied group before the synth",
         {{0.4, m("/synth_new", "dc", 1000, 0, 0)}, {0.1, m("/group_freeAll", 0)}}},
        {"a synth on the id of a group due later",
         {{0.3, m("/group_new", 1000, 0, 0)}, {0.0, m("/synth_new", "dc", 1000, 0, 0)}}},
        {"a move into a group due later",
         {{0.0, m("/synth_new", "dc", 1001, 0, 0)},
          {0.3, m("/group_new", 1000, 0, 0)},
          {0.0, m("/group_head", 1000, 1001)}}},
    };
    for (const OutOfOrder& row : rows) {
        DirectServer s;
        const double now = unix_now();
        for (const auto& [ahead, message] : row.packets) {
            if (ahead == 0.0)
                (void)s.server().handle_client_packet(osc::Packet(message), s.me);
            else
                (void)s.server().handle_client_packet(osc::Packet(bundle(tag_at(now + ahead), {P(message)})), s.me);
        }
        s.render_to(static_cast<std::uint64_t>(0.5 * 48000));
        EXPECT_EQ(s.engine().scheduled(), 0u) << row.what;
        // The view answers as the engine holds the tree.
        for (std::int32_t id : {1000, 1001}) {
            const std::uint32_t slot = s.engine().tree().find(id);
            const bool in_engine = slot != node::NodeTree::kNoSlot;
            const translate::MirrorNode* n = s.server().translator().mirror().get(id);
            ASSERT_EQ(n != nullptr, in_engine) << row.what << ": node " << id;
            if (!in_engine) continue;
            EXPECT_EQ(n->body.is_group(), s.engine().tree().slot(slot).group() != nullptr) << row.what;
            EXPECT_EQ(n->parent, s.engine().tree().slot(s.engine().tree().slot(slot).parent).id) << row.what;
        }
        EXPECT_EQ(s.server().translator().mirror().size(),
                  1 + s.engine().tree().synths() + s.engine().tree().groups() - 1)
            << row.what;
    }
}

// "/sched_clear" takes a waiting bundle's nodes out of the view before its
// "/done"; the same ids made again at once are nodes of both sides.
TEST(ViewSync, AClearedBundleLeavesTheViewAtOnceAndItsIdsCanBeMadeAgain) {
    DirectServer s;
    s.render(1);
    const osc::Bundle later = bundle(tag_at(unix_now() + 2.0), {P(msg("/group_new", 70, 0, 0)),
                                                                P(msg("/synth_new", "dc", 71, 0, 70)),
                                                                P(msg("/synth_new", "dc", -1, 0, 70))});
    for (int round = 0; round < 3; ++round) {
        (void)s.server().handle_client_packet(osc::Packet(later), s.me);
        ASSERT_TRUE(s.server().translator().mirror().contains(70));
        (void)s.server().handle_client_packet(osc::Packet(msg("/sched_clear")), s.me);
        // No block has run since: the view alone answers.
        EXPECT_FALSE(s.server().translator().mirror().contains(70)) << "round " << round;
        EXPECT_FALSE(s.server().translator().mirror().contains(71)) << "round " << round;
        EXPECT_EQ(s.server().translator().mirror().size(), 1u) << "round " << round;
        (void)s.server().handle_client_packet(osc::Packet(msg("/group_new", 70, 0, 0)), s.me);
        (void)s.server().handle_client_packet(osc::Packet(msg("/synth_new", "dc", 71, 0, 70)), s.me);
        s.render(3);
        ASSERT_TRUE(s.server().translator().mirror().contains(70)) << "round " << round;
        ASSERT_TRUE(s.server().translator().mirror().contains(71)) << "round " << round;
        EXPECT_NE(s.engine().tree().find(70), node::NodeTree::kNoSlot);
        EXPECT_NE(s.engine().tree().find(71), node::NodeTree::kNoSlot);
        // Gone again on both sides for the next round, by a free the engine runs.
        (void)s.server().handle_client_packet(osc::Packet(msg("/node_free", 70)), s.me);
        s.render(2);
        EXPECT_FALSE(s.server().translator().mirror().contains(70));
        EXPECT_EQ(s.engine().tree().find(70), node::NodeTree::kNoSlot);
    }
}

// A bundle whose own messages take it past the client's room for timed
// bundles is refused before its due nested bundle runs, whichever commands
// its messages make: synths and groups weigh what the engine's record of
// them holds, as bus writes weigh their packed bytes.
TEST(ViewSync, ABundleRefusedForItsRoomLeavesItsDueNestedBundleUnrun) {
    const auto m = [](auto... a) { return msg(a...); };
    struct Row {
        const char* what;
        std::vector<osc::Message> own;
    };
    std::vector<osc::Message> synths;
    for (std::int32_t i = 0; i < 200; ++i) synths.push_back(m("/synth_new", "dc", 600 + i, 0, 500));
    std::vector<osc::Message> groups;
    for (std::int32_t i = 0; i < 200; ++i) groups.push_back(m("/group_new", 600 + i, 0, 500));
    for (const Row& row : {Row{"synths into the nested bundle's group", synths},
                           Row{"groups into the nested bundle's group", groups}}) {
        DirectServer s;
        s.server().set_max_frame(65536);
        s.render(1);
        // Far-future bus writes fill the client's room until one is refused.
        std::vector<osc::Value> writes;
        for (std::int32_t i = 0; i < 1500; ++i) {
            writes.push_back(osc::Value(i));
            writes.push_back(osc::Value(0.5f));
        }
        osc::Message fill;
        fill.address = "/bus_set";
        fill.args = writes;
        const osc::TimeTag far = tag_at(unix_now() + 1000.0);
        std::uint64_t waiting = 0;
        for (;;) {
            (void)s.server().handle_client_packet(osc::Packet(bundle(far, {P(fill)})), s.me);
            s.render(1);
            if (s.engine().scheduled() == waiting) break;
            waiting = s.engine().scheduled();
            ASSERT_LT(waiting, 1000u) << row.what << ": the room never ran out";
        }
        std::vector<osc::Packet> elements{osc::Packet(bundle(osc::TimeTag{0, 1}, {P(m("/group_new", 500, 0, 0))}))};
        for (const osc::Message& own : row.own) elements.push_back(osc::Packet(own));
        osc::Bundle refused;
        refused.time = tag_at(unix_now() + 5.0);
        refused.elements = std::move(elements);
        (void)s.server().handle_client_packet(osc::Packet(refused), s.me);
        s.render(3);
        EXPECT_EQ(s.engine().scheduled(), waiting) << row.what;
        // Nothing of it anywhere: neither the nested bundle's group nor the
        // messages' nodes, in the engine or in the view.
        EXPECT_EQ(s.engine().tree().find(500), node::NodeTree::kNoSlot) << row.what;
        EXPECT_FALSE(s.server().translator().mirror().contains(500)) << row.what;
        EXPECT_FALSE(s.server().translator().mirror().contains(600)) << row.what;
        EXPECT_EQ(s.engine().tree().groups(), 1u) << row.what;
        EXPECT_EQ(s.server().translator().mirror().size(), 1u) << row.what;
    }
}

}  // namespace
}  // namespace tarnweave::oscserver::testing
