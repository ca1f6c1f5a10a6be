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

}  // namespace
}  // namespace tarnweave::oscserver::testing
