#include "src/dsp/reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/dsp/registry.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
namespace registry = tarnweave::dsp::registry;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::unique_ptr<UGen> make(std::string_view name, std::optional<std::string> label = std::nullopt) {
    const UGenDescriptor* d = registry::lookup(name);
    if (d == nullptr || d->build == nullptr) {
        ADD_FAILURE() << "no constructor for " << name;
        return nullptr;
    }
    UGenConfig config;
    config.label = std::move(label);
    BuildCtx ctx;
    ctx.seed = 5;
    auto ugen = d->build(config, ctx);
    EXPECT_EQ(ctx.seed, 5u) << name << " draws no randomness";
    return ugen;
}

std::vector<float> run(UGen& ugen, const std::vector<std::vector<float>>& inputs, std::size_t out_len) {
    std::vector<InputSlice> slices(inputs.begin(), inputs.end());
    std::vector<float> out(out_len, -12345.0f);
    ProcessCtx ctx;
    ctx.frames = out_len;
    ctx.sample_rate = 48000.0f;
    ctx.rate = 48000.0f;
    ugen.process(ctx, slices, out);
    return out;
}

// Collects drained records through the engine's plain-function sink.
struct Collected {
    std::vector<ReplyMsg> msgs;
    static void push(void* self, const ReplyMsg& m) noexcept {
        static_cast<Collected*>(self)->msgs.push_back(m);
    }
    ReplySink sink() { return ReplySink{this, &Collected::push}; }
};

std::vector<ReplyMsg> drain(UGen& ugen, std::int32_t node_id = 1000) {
    Collected c;
    ugen.drain_replies(node_id, c.sink());
    return c.msgs;
}

std::string address(const ReplyMsg& m) {
    return std::string(m.address, m.address_len);
}

// ---- the trigger rule, per kind ---------------------------------------------------

// A kr trigger walked over several calls, draining after every call; how many
// records each kind produces in total.
struct TriggerCase {
    std::string label;
    std::vector<float> trig;  // one value per call
    std::size_t records;
};

TEST(ReplyFamily, ControlRateTriggerSequences) {
    const std::vector<TriggerCase> table = {
        {"0 1 1 0 1 fires twice", {0, 1, 1, 0, 1}, 2},
        {"held high fires once", {1, 1, 1, 1, 1}, 1},
        {"negative to positive fires", {-1, 0.5f, -0.5f, 0.25f}, 2},
        {"zero never fires", {0, 0, 0}, 0},
        {"NaN never fires and hides the next rise", {kNaN, 1, 0, 1}, 1},
        {"NaN after low does not fire", {0, kNaN, kNaN}, 0},
        {"tiny positive fires", {0, 1e-30f}, 1},
        {"negative zero counts as low", {-0.0f, 1}, 1},
    };
    for (std::string_view kind : {"SendTrig", "SendReply", "Poll"}) {
        for (const TriggerCase& tc : table) {
            auto ugen = make(kind);
            ASSERT_TRUE(ugen);
            std::size_t total = 0;
            for (float t : tc.trig) {
                run(*ugen, {{t}, {2.0f}, {3.0f}}, 1);
                total += drain(*ugen).size();
            }
            EXPECT_EQ(total, tc.records) << kind << ": " << tc.label;
        }
    }
}

TEST(ReplyFamily, EveryKindAnswersIsReply) {
    for (std::string_view kind : {"SendTrig", "SendReply", "Poll"}) {
        auto ugen = make(kind);
        ASSERT_TRUE(ugen);
        EXPECT_TRUE(ugen->is_reply()) << kind;
    }
}

// ---- records ----------------------------------------------------------------------

TEST(SendTrig, RecordCarriesValueIdAndNodeId) {
    auto ugen = make("SendTrig");
    const std::vector<float> out =
        run(*ugen, {{0, 0, 1, 1, 0, 1}, {7.9f}, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}}, 6);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    const auto msgs = drain(*ugen, 4242);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].values[0], 2.5f);
    EXPECT_EQ(msgs[1].values[0], 5.5f);
    for (const ReplyMsg& m : msgs) {
        EXPECT_EQ(m.kind, 0);
        EXPECT_EQ(m.count, 1);
        EXPECT_EQ(m.reply_id, 7);
        EXPECT_EQ(m.node_id, 4242);
        EXPECT_EQ(m.address_len, 0);
        for (int v = 1; v < 16; ++v) EXPECT_EQ(m.values[v], 0.0f);
    }
    EXPECT_TRUE(drain(*ugen).empty()) << "a drain empties the queue";
}

TEST(SendReply, AudioRateImpulsesDeliverAtMostEightPerBlock) {
    // An impulse train at 10000 Hz in a 48000 Hz engine: one frame in 4.8.
    auto ugen = make("SendReply", "/impulse");
    double phase = 1.0;
    std::size_t fired_total = 0;
    for (int block = 0; block < 4; ++block) {
        std::vector<float> trig(64, 0.0f);
        std::vector<float> frame_index(64);
        std::vector<std::size_t> firing_frames;
        for (std::size_t k = 0; k < 64; ++k) {
            frame_index[k] = static_cast<float>(k);
            if (phase >= 1.0) {
                phase -= 1.0;
                trig[k] = 1.0f;
                firing_frames.push_back(k);
            }
            phase += 10000.0 / 48000.0;
        }
        ASSERT_GE(firing_frames.size(), 13u);
        ASSERT_LE(firing_frames.size(), 14u);
        fired_total += firing_frames.size();
        run(*ugen, {trig, {12.0f}, frame_index, {-1.0f}}, 1);
        const auto msgs = drain(*ugen, 9);
        ASSERT_EQ(msgs.size(), 8u) << "block " << block;
        for (std::size_t r = 0; r < 8; ++r) {
            EXPECT_EQ(msgs[r].values[0], static_cast<float>(firing_frames[r])) << "block " << block;
            EXPECT_EQ(msgs[r].values[1], -1.0f);
            EXPECT_EQ(msgs[r].count, 2);
            EXPECT_EQ(msgs[r].reply_id, 12);
            EXPECT_EQ(msgs[r].kind, 1);
            EXPECT_EQ(msgs[r].node_id, 9);
            EXPECT_EQ(address(msgs[r]), "/impulse");
        }
    }
    EXPECT_GT(fired_total, 32u);
}

TEST(SendReply, FullQueueDropsUntilDrained) {
    auto ugen = make("SendReply");
    for (int i = 0; i < 12; ++i) {
        run(*ugen, {{0.0f}, {1.0f}, {static_cast<float>(i)}}, 1);
        run(*ugen, {{1.0f}, {1.0f}, {static_cast<float>(i)}}, 1);
    }
    const auto msgs = drain(*ugen);
    ASSERT_EQ(msgs.size(), 8u);
    for (std::size_t r = 0; r < 8; ++r) EXPECT_EQ(msgs[r].values[0], static_cast<float>(r)) << "queue order";
    run(*ugen, {{0.0f}, {1.0f}, {50.0f}}, 1);
    run(*ugen, {{1.0f}, {1.0f}, {51.0f}}, 1);
    const auto after = drain(*ugen);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].values[0], 51.0f);
}

TEST(SendReply, AddressFromLabel) {
    struct AddressCase {
        std::optional<std::string> label;
        std::string expected;
    };
    const std::string long_label = "/a/very/long/reply/address/that/goes/on";
    const std::vector<AddressCase> table = {
        {std::nullopt, "/reply"},
        {std::string(), "/reply"},
        {std::string("/done_tick"), "/done_tick"},
        {long_label, long_label.substr(0, 31)},
        {std::string(31, 'x'), std::string(31, 'x')},
    };
    for (const AddressCase& ac : table) {
        auto ugen = make("SendReply", ac.label);
        run(*ugen, {{1.0f}}, 1);
        const auto msgs = drain(*ugen);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(address(msgs[0]), ac.expected);
        EXPECT_EQ(msgs[0].address_len, ac.expected.size());
        for (std::size_t b = msgs[0].address_len; b < sizeof msgs[0].address; ++b)
            EXPECT_EQ(msgs[0].address[b], '\0');
    }
}

TEST(SendReply, TriggerOnlySendsIdMinusOneAndNoValues) {
    auto ugen = make("SendReply");
    const std::vector<float> out = run(*ugen, {{1.0f}}, 1);
    EXPECT_EQ(out[0], 0.0f);
    const auto msgs = drain(*ugen);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].reply_id, -1);
    EXPECT_EQ(msgs[0].count, 0);
    EXPECT_EQ(msgs[0].kind, 1);
}

TEST(SendReply, SendsTheFirstSixteenValues) {
    auto ugen = make("SendReply");
    std::vector<std::vector<float>> inputs = {{1.0f}, {3.0f}};
    for (int v = 0; v < 20; ++v) inputs.push_back({static_cast<float>(100 + v)});
    run(*ugen, inputs, 1);
    const auto msgs = drain(*ugen);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].count, 16);
    for (int v = 0; v < 16; ++v) EXPECT_EQ(msgs[0].values[v], static_cast<float>(100 + v));
}

TEST(Poll, PassesTheSignalAndReportsTheFiringFrame) {
    auto ugen = make("Poll", "freq");
    std::vector<float> signal(64);
    for (std::size_t k = 0; k < 64; ++k)
        signal[k] =
            static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(k) / 48000.0));
    std::vector<float> trig(64, 0.0f);
    trig[37] = 1.0f;
    const std::vector<float> out = run(*ugen, {trig, signal, {3.9f}}, 64);
    EXPECT_EQ(out, signal);
    const auto msgs = drain(*ugen, 77);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].values[0], signal[37]);
    EXPECT_EQ(msgs[0].count, 1);
    EXPECT_EQ(msgs[0].reply_id, 3);
    EXPECT_EQ(msgs[0].kind, 2);
    EXPECT_EQ(msgs[0].node_id, 77);
    EXPECT_EQ(address(msgs[0]), "freq");
}

TEST(Poll, SingleValueSignalRepeatsAndDefaultLabel) {
    auto ugen = make("Poll", std::string());
    const std::vector<float> out = run(*ugen, {{1.0f}, {0.25f}, {-1.0f}}, 16);
    EXPECT_EQ(out, std::vector<float>(16, 0.25f));
    const auto msgs = drain(*ugen);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(address(msgs[0]), "poll");
    EXPECT_EQ(msgs[0].reply_id, -1);
}

TEST(ReplyFamily, ReplyIdConversion) {
    struct IdCase {
        float x;
        std::int32_t id;
    };
    const std::vector<IdCase> table = {
        {3.9f, 3},
        {-1.5f, -1},
        {-0.9f, 0},
        {kNaN, 0},
        {2147483520.0f, 2147483520},
        {2147483648.0f, 2147483647},
        {3e9f, 2147483647},
        {kInf, 2147483647},
        {-2147483648.0f, -2147483647 - 1},
        {-3e9f, -2147483647 - 1},
        {-kInf, -2147483647 - 1},
    };
    for (const IdCase& c : table) {
        EXPECT_EQ(reply::to_reply_id(c.x), c.id) << c.x;
        // The same conversion reaches the records of every kind.
        auto trig = make("SendTrig");
        run(*trig, {{1.0f}, {c.x}, {0.0f}}, 1);
        auto poll = make("Poll");
        run(*poll, {{1.0f}, {0.0f}, {c.x}}, 1);
        auto send = make("SendReply");
        run(*send, {{1.0f}, {c.x}}, 1);
        for (UGen* u : {trig.get(), poll.get(), send.get()}) {
            const auto msgs = drain(*u);
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_EQ(msgs[0].reply_id, c.id) << c.x;
        }
    }
}

TEST(ReplyFamily, ProcessAndDrainAllocateAndLockNothing) {
    for (std::string_view kind : {"SendTrig", "SendReply", "Poll"}) {
        auto ugen = make(kind, "/label");
        std::vector<std::vector<float>> storage(5, std::vector<float>(64, 0.5f));
        for (std::size_t k = 0; k < 64; k += 2) storage[0][k] = 0.0f;
        std::vector<InputSlice> slices(storage.begin(), storage.end());
        const std::size_t arity = kind == "SendReply" ? 5 : 3;
        std::vector<float> out(64);
        ProcessCtx ctx;
        ctx.frames = 64;
        std::size_t drained = 0;
        auto count = [](void* n, const ReplyMsg&) noexcept { ++*static_cast<std::size_t*>(n); };
        const auto used = tw_test::usage_during([&] {
            ugen->process(ctx, Inputs(slices.data(), arity), out);
            ugen->drain_replies(1, ReplySink{&drained, count});
        });
        EXPECT_EQ(used.allocs, 0) << kind;
        EXPECT_EQ(used.locks, 0) << kind;
        EXPECT_EQ(drained, 8u) << kind;
    }
}

}  // namespace
