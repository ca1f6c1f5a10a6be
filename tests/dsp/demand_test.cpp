// The demand-rate family built through its registry rows: streams pulled and
// reset against sequences worked out by hand (the random ones against the
// generator they were seeded with), and the drivers' trigger frames, event
// frames and done actions. A small DemandInputs stands in for the synth's: it
// serves held values, per-frame signals and nested streams, and counts the
// resets it passes on. The synth's own implementation is exercised in
// tests/node.
#include "src/dsp/demand.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/rng.hpp"
#include "src/dsp/buffer.hpp"
#include "src/dsp/registry.hpp"
#include "tests/support/ugen_rig.hpp"

namespace {

using namespace tarnweave::dsp;
using tarnweave::rng::NoiseRng;
using Values = std::vector<float>;

constexpr float kSr = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint64_t kSeed = 0xC0FFEE;

// The generator a UGen drawing first from a BuildCtx at `seed` starts with.
NoiseRng rng_for(std::uint64_t seed) {
    BuildCtx ctx{seed, kSr};
    return NoiseRng(ctx.draw_seed());
}

struct Stream;

// One input of a UGen under test.
struct In {
    enum class Kind { Held, Script, Signal, Stream } kind = Kind::Held;
    float value = 0.0f;
    Values values;             // Script: one per pull (NaN after the end); Signal: one per frame
    Stream* stream = nullptr;  // a demand-rate source
    std::size_t next = 0;      // Script position
    int resets = 0;            // resets passed to this input

    static In held(float v) {
        In in;
        in.value = v;
        return in;
    }
    static In script(Values v) {
        In in;
        in.kind = Kind::Script;
        in.values = std::move(v);
        return in;
    }
    static In signal(Values v) {
        In in;
        in.kind = Kind::Signal;
        in.values = std::move(v);
        return in;
    }
    static In of(Stream& s) {
        In in;
        in.kind = Kind::Stream;
        in.stream = &s;
        return in;
    }
};

// A DemandInputs over a list of In, the way a synth serves one UGen.
class Feed final : public DemandInputs {
  public:
    std::vector<In> ins;
    ProcessCtx ctx = tw_test::process_ctx(kSr, 64, kSr);
    std::size_t position = 0;
    std::size_t base = 0;  // frame of position 0 inside a Signal

    std::size_t len() const noexcept override { return ins.size(); }
    bool is_demand(std::size_t i) const noexcept override {
        return i < ins.size() && ins[i].kind == In::Kind::Stream;
    }
    float pull(std::size_t i) noexcept override;
    void reset(std::size_t i) noexcept override;
    float at(std::size_t i) const noexcept override {
        if (i >= ins.size()) return 0.0f;
        const In& in = ins[i];
        switch (in.kind) {
            case In::Kind::Held:
                return in.value;
            case In::Kind::Script:
                return in.next < in.values.size() ? in.values[in.next] : kNaN;
            case In::Kind::Signal:
                return in.values[std::min(base + position, in.values.size() - 1)];
            case In::Kind::Stream:
                return 0.0f;
        }
        return 0.0f;
    }
    void seek(std::size_t p) noexcept override { position = p; }
    bool is_held(std::size_t i) const noexcept override {
        return i >= ins.size() || ins[i].kind != In::Kind::Signal;
    }
    // A Signal's frames of the call side by side, as a synth serves an ar
    // wire; `wires` off makes a driver read it frame by frame.
    bool wires = true;
    const float* frames(std::size_t i) const noexcept override {
        if (!wires || is_held(i) || base + ctx.frames > ins[i].values.size()) return nullptr;
        return ins[i].values.data() + base;
    }
};

// A UGen built through its registry row with the inputs it is pulled with.
struct Stream {
    std::unique_ptr<UGen> ugen;
    Feed in;
    float next() { return ugen->demand(in.ctx, in); }
    void reset() { ugen->reset_demand(in); }
    Values take(std::size_t n) {
        Values v;
        for (std::size_t k = 0; k < n; ++k) v.push_back(next());
        return v;
    }
};

float Feed::pull(std::size_t i) noexcept {
    if (i >= ins.size()) return kNaN;
    In& in = ins[i];
    switch (in.kind) {
        case In::Kind::Script:
            return in.next < in.values.size() ? in.values[in.next++] : kNaN;
        case In::Kind::Stream:
            in.stream->in.ctx = ctx;
            in.stream->in.position = position;
            in.stream->in.base = base;
            return in.stream->next();
        default:
            return at(i);
    }
}

void Feed::reset(std::size_t i) noexcept {
    if (i >= ins.size()) return;
    ++ins[i].resets;
    if (ins[i].kind == In::Kind::Stream) ins[i].stream->reset();
}

// Streams live here so that nested ones keep their addresses.
class Streams {
  public:
    explicit Streams(std::uint64_t seed = kSeed) : ctx_{seed, kSr} {}
    Stream& make(std::string_view name, std::vector<In> ins) {
        Stream& s = all_.emplace_back();
        s.ugen = tw_test::build_ugen(name, ctx_);
        if (!s.ugen) ADD_FAILURE() << "no constructor for " << name;
        s.in.ins = std::move(ins);
        return s;
    }
    // Shorthand for a stream over held values.
    Stream& make(std::string_view name, const Values& held) {
        std::vector<In> ins;
        for (float v : held) ins.push_back(In::held(v));
        return make(name, std::move(ins));
    }
    BuildCtx& ctx() { return ctx_; }

  private:
    BuildCtx ctx_;
    std::deque<Stream> all_;
};

// NaNs compare equal; everything else bit for bit.
void expect_values(const Values& got, const Values& want, const std::string& what) {
    tw_test::expect_same(got, want, what);
}

}  // namespace

// ---- construction --------------------------------------------------------------------------

TEST(DemandBuild, EveryRowHasAConstructorAndOnlyTheRandomOnesDraw) {
    const std::set<std::string_view> drawing = {"Dseq",   "Drand",   "Dxrand", "Dshuf",
                                                "Dwhite", "Diwhite", "Dbrown", "Dibrown"};
    const std::vector<std::string_view> names = {
        "Demand", "Duty",   "TDuty",   "Dseq",   "Drand",   "Dxrand",   "Dshuf",    "Dseries",
        "Dgeom",  "Dwhite", "Diwhite", "Dbrown", "Dibrown", "Dstutter", "Dswitch1", "Dbufrd"};
    for (std::string_view name : names) {
        BuildCtx ctx{kSeed, kSr};
        auto u = tw_test::build_ugen(name, ctx);
        ASSERT_NE(u, nullptr) << name;
        BuildCtx once{kSeed, kSr};
        if (drawing.count(name)) once.draw_seed();
        EXPECT_EQ(ctx.seed, once.seed) << name << " draws " << (drawing.count(name) ? "once" : "nothing");
        // Never rendered per block; process writes zeros.
        std::vector<float> out(64, 7.0f);
        u->process(tw_test::process_ctx(kSr, 64, kSr), {}, out);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) << name;
        EXPECT_EQ(u->done(), 0) << name;
        EXPECT_FALSE(u->is_done()) << name;
    }
}

// ---- lists ---------------------------------------------------------------------------------

TEST(DemandList, DseqSequences) {
    struct Case {
        const char* what;
        Values inputs;
        std::size_t pulls;
        Values want;
    };
    const Case cases[] = {
        {"repeats 2", {2, 1, 2, 3}, 8, {1, 2, 3, 1, 2, 3, kNaN, kNaN}},
        {"repeats 0 cycles", {0, 1, 2, 3}, 8, {1, 2, 3, 1, 2, 3, 1, 2}},
        {"repeats -1 cycles", {-1, 1, 2}, 5, {1, 2, 1, 2, 1}},
        {"repeats NaN ends at once", {kNaN, 1, 2}, 2, {kNaN, kNaN}},
        {"repeats 1.5 rounds to 2", {1.5f, 4}, 3, {4, 4, kNaN}},
        {"repeats 1.49 rounds to 1", {1.49f, 4}, 2, {4, kNaN}},
        {"no items", {3}, 2, {kNaN, kNaN}},
        {"no inputs", {}, 1, {kNaN}},
        {"a NaN item is returned and passed", {1, kNaN, 5}, 3, {kNaN, 5, kNaN}},
    };
    for (const Case& c : cases) {
        Streams s;
        expect_values(s.make("Dseq", c.inputs).take(c.pulls), c.want, c.what);
    }
}

TEST(DemandList, NestedStreamsPlayToTheirEndAndRestartOnReentry) {
    Streams s;
    Stream& series = s.make("Dseries", {3, 10, 1});
    In item = In::of(series);
    Stream& seq = s.make("Dseq", {In::held(2), item, In::held(5)});
    expect_values(seq.take(10), {10, 11, 12, 5, 10, 11, 12, 5, kNaN, kNaN}, "Dseq of Dseries and 5");
    // Only entries after the first reset the item.
    EXPECT_EQ(seq.in.ins[1].resets, 1);

    // A list whose only item has ended visits it at most len() times per call.
    Streams t;
    Stream& dead = t.make("Dseries", {kNaN, 0, 1});
    Stream& loop = t.make("Dseq", {In::held(0), In::of(dead)});
    expect_values(loop.take(3), {kNaN, kNaN, kNaN}, "forever over an ended item");
    // Call 1 enters it twice (the first time without a reset), later calls twice each.
    EXPECT_EQ(loop.in.ins[1].resets, 5) << "len() visits per call";
}

TEST(DemandList, ResetRestartsTheListAndItsItemOnReentry) {
    Streams s;
    Stream& series = s.make("Dseries", {0, 10, 1});  // endless
    Stream& seq = s.make("Dseq", {In::held(1), In::of(series), In::held(5)});
    expect_values(seq.take(3), {10, 11, 12}, "first run");
    seq.reset();
    EXPECT_EQ(seq.in.ins[1].resets, 0) << "items are reset only when entered";
    expect_values(seq.take(3), {10, 11, 12}, "after reset the item starts again");
    EXPECT_EQ(seq.in.ins[1].resets, 1);
    // Reset reads repeats afresh.
    Streams t;
    Stream& r = t.make("Dseq", {In::script({1, 2}), In::held(7)});
    expect_values(r.take(2), {7, kNaN}, "one pass");
    r.reset();
    expect_values(r.take(3), {7, 7, kNaN}, "two passes after reset");
}

// Drand and Dxrand against the generator they were seeded with.
TEST(DemandList, RandomListsFollowTheirGenerator) {
    const Values items = {10, 20, 30};
    for (bool no_repeat : {false, true}) {
        Streams s;
        std::vector<In> ins = {In::held(4)};
        for (float v : items) ins.push_back(In::held(v));
        Stream& list = s.make(no_repeat ? "Dxrand" : "Drand", ins);
        NoiseRng rng = rng_for(kSeed);
        auto index = [&](std::uint64_t n) { return std::min<std::uint64_t>(n * rng.next_unit(), n - 1); };
        Values want;
        std::uint64_t pos = index(3);
        for (int k = 0; k < 4; ++k) {
            want.push_back(items[pos]);
            if (no_repeat) {
                const std::uint64_t c = index(2);
                pos = c >= pos ? c + 1 : c;
            } else {
                pos = index(3);
            }
        }
        want.push_back(kNaN);
        want.push_back(kNaN);
        expect_values(list.take(6), want, no_repeat ? "Dxrand" : "Drand");
    }
}

TEST(DemandList, DxrandNeverRepeatsAnItem) {
    Streams s;
    Stream& list = s.make("Dxrand", {0, 1, 2, 3});
    const Values v = list.take(3000);
    std::set<float> seen;
    for (std::size_t k = 0; k < v.size(); ++k) {
        seen.insert(v[k]);
        if (k > 0) {
            ASSERT_NE(v[k], v[k - 1]) << k;
        }
    }
    EXPECT_EQ(seen.size(), 3u);
    // One item: every value is that item, count still advances.
    Streams t;
    expect_values(t.make("Dxrand", {3, 9}).take(4), {9, 9, 9, kNaN}, "single item");
}

TEST(DemandList, DshufPlaysOneShuffledOrderPerRunAndANewOneAfterReset) {
    Streams s;
    Values ins = {3};
    for (int k = 0; k < 6; ++k) ins.push_back(static_cast<float>(k));
    Stream& shuf = s.make("Dshuf", ins);
    // Fisher-Yates from the identity, with the stream's own generator.
    NoiseRng rng = rng_for(kSeed);
    std::vector<int> perm(32);
    for (int k = 0; k < 32; ++k) perm[k] = k;
    auto shuffle = [&] {
        for (std::uint64_t k = 6; k >= 2; --k)
            std::swap(perm[k - 1], perm[std::min<std::uint64_t>(k * rng.next_unit(), k - 1)]);
    };
    shuffle();
    Values want;
    for (int pass = 0; pass < 3; ++pass)
        for (int k = 0; k < 6; ++k) want.push_back(static_cast<float>(perm[k]));
    want.push_back(kNaN);
    expect_values(shuf.take(19), want, "three passes of one order");
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(static_cast<const demand::Dlist&>(*shuf.ugen).permutation()[k], perm[k]);

    shuf.reset();
    shuffle();  // from the previous order
    Values again;
    for (int k = 0; k < 6; ++k) again.push_back(static_cast<float>(perm[k]));
    expect_values(shuf.take(6), again, "after reset");
    EXPECT_FALSE(std::equal(again.begin(), again.end(), want.begin())) << "a new order";
}

TEST(DemandList, DshufBeyondThirtyTwoItemsPlaysSlotThirtyOne) {
    Streams s;
    Values ins = {1};
    for (int k = 0; k < 34; ++k) ins.push_back(static_cast<float>(k));
    Stream& shuf = s.make("Dshuf", ins);
    const Values v = shuf.take(35);
    const auto& perm = static_cast<const demand::Dlist&>(*shuf.ugen).permutation();
    for (int k = 0; k < 34; ++k) EXPECT_EQ(v[k], static_cast<float>(perm[std::min(k, 31)])) << k;
    EXPECT_TRUE(std::isnan(v[34]));
}

// ---- series and random values -------------------------------------------------------------

TEST(DemandSeries, SeriesAndGeometricSequences) {
    struct Case {
        const char* name;
        std::vector<In> ins;
        std::size_t pulls;
        Values want;
    };
    const Case cases[] = {
        {"Dseries", {In::held(3), In::held(0), In::held(2)}, 5, {0, 2, 4, kNaN, kNaN}},
        {"Dgeom", {In::held(4), In::held(1), In::held(2)}, 5, {1, 2, 4, 8, kNaN}},
        {"Dseries", {In::held(0), In::held(1), In::held(0.5f)}, 4, {1, 1.5f, 2, 2.5f}},
        // The step is read on every call; a NaN step keeps the last one.
        {"Dseries", {In::held(0), In::held(0), In::script({1, 10, kNaN, 100})}, 5, {0, 1, 11, 21, 121}},
        {"Dgeom", {In::held(0), In::held(1), In::script({3, kNaN, 0.5f})}, 4, {1, 3, 9, 4.5f}},
        {"Dseries", {In::held(kNaN), In::held(0), In::held(1)}, 2, {kNaN, kNaN}},
    };
    for (const Case& c : cases) {
        Streams s;
        expect_values(s.make(c.name, c.ins).take(c.pulls), c.want, c.name);
    }
}

TEST(DemandSeries, ResetStartsFromStartWithTheLastStep) {
    Streams s;
    Stream& r = s.make("Dseries", {In::held(0), In::script({5, 7}), In::script({2, kNaN, kNaN, 3})});
    expect_values(r.take(2), {5, 7}, "first run");
    r.reset();
    expect_values(r.take(2), {7, 9}, "start read again (7), step kept (2)");
    EXPECT_EQ(r.in.ins[1].resets, 0) << "inputs are not reset";
}

TEST(DemandRandom, WhiteAndIntegerWhiteFollowTheirGenerator) {
    Streams s;
    Stream& white = s.make("Dwhite", {3, -1, 3});
    Stream& iwhite = s.make("Diwhite", {3, -1.5f, 2.5f});
    NoiseRng a = rng_for(kSeed);
    BuildCtx c{kSeed, kSr};
    c.draw_seed();
    NoiseRng b(c.draw_seed());
    Values want_w, want_i;
    for (int k = 0; k < 3; ++k) {
        want_w.push_back(static_cast<float>(-1.0 + 4.0 * a.next_unit()));
        want_i.push_back(
            static_cast<float>(-2.0 + static_cast<double>(std::min<std::uint64_t>(5 * b.next_unit(), 4))));
    }
    want_w.push_back(kNaN);
    want_i.push_back(kNaN);
    expect_values(white.take(4), want_w, "Dwhite");
    expect_values(iwhite.take(4), want_i, "Diwhite");
}

TEST(DemandRandom, RangesAndEdges) {
    Streams s;
    // lo above hi gives lo.
    expect_values(s.make("Dwhite", {0, 2, 1}).take(3), {2, 2, 2}, "Dwhite lo > hi");
    expect_values(s.make("Diwhite", {0, 2, 1}).take(3), {2, 2, 2}, "Diwhite lo > hi");
    // Diwhite 0..3 gives every integer from 0 to 3, nothing else.
    std::set<float> seen;
    for (float v : s.make("Diwhite", {0, 0, 3}).take(400)) seen.insert(v);
    EXPECT_EQ(seen, (std::set<float>{0, 1, 2, 3}));
    // NaN lo or hi keeps the last value (here the defaults 0 and 1).
    for (float v : s.make("Dwhite", {In::held(0), In::held(kNaN), In::held(kNaN)}).take(100)) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LT(v, 1.0f);
    }
}

TEST(DemandRandom, WalksStartWithTheirDrawAndStayInRange) {
    Streams s;
    // Step 0: the initial draw for ever.
    Stream& still = s.make("Dbrown", {0, -1, 1, 0});
    const Values v = still.take(50);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [&](float x) { return x == v[0]; }));
    NoiseRng rng = rng_for(kSeed);
    EXPECT_EQ(v[0], static_cast<float>(-1.0 + 2.0 * rng.next_unit())) << "the initial draw";

    for (const char* name : {"Dbrown", "Dibrown"}) {
        Stream& walk = s.make(name, {0, -2, 3, std::string(name) == "Dbrown" ? 0.7f : 2.0f});
        std::set<float> seen;
        for (float x : walk.take(20000)) {
            ASSERT_GE(x, -2.0f) << name;
            ASSERT_LE(x, 3.0f) << name;
            seen.insert(x);
        }
        EXPECT_GT(seen.size(), 5u) << name << " moves";
        if (std::string(name) == "Dibrown") {
            for (float x : seen) EXPECT_EQ(x, std::floor(x)) << "integer steps";
        }
    }
    // Dibrown's first value is an integer draw; its steps are -n..n.
    Streams t;
    Stream& ib = t.make("Dibrown", {3, 0, 100, 2});
    NoiseRng r = rng_for(kSeed);
    float cur = static_cast<float>(std::min<std::uint64_t>(101 * r.next_unit(), 100));
    Values want;
    for (int k = 0; k < 3; ++k) {
        want.push_back(cur);
        const auto step = static_cast<std::int64_t>(std::min<std::uint64_t>(5 * r.next_unit(), 4)) - 2;
        cur = demand::Drandom::fold(cur + static_cast<float>(step), 0, 100);
    }
    want.push_back(kNaN);
    expect_values(ib.take(4), want, "Dibrown");
}

TEST(DemandRandom, FoldReflectsIntoTheRange) {
    struct Case {
        float x, lo, hi, want;
    };
    const Case cases[] = {
        {0.5f, 0, 1, 0.5f},  {1.25f, 0, 1, 0.75f}, {1.0f, 0, 1, 1.0f},    {-0.25f, 0, 1, 0.25f},
        {2.5f, 0, 1, 0.5f},  {3.25f, 0, 1, 0.75f}, {-1.75f, 0, 1, 0.25f}, {7.0f, 2, 2, 2.0f},
        {-5.0f, 2, 2, 2.0f}, {12.0f, 0, 4, 4.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(demand::Drandom::fold(c.x, c.lo, c.hi), c.want)
            << c.x << " in [" << c.lo << ", " << c.hi << "]";
}

TEST(DemandRandom, ResetDrawsAFreshStartAndKeepsTheGenerator) {
    Streams s;
    Stream& w = s.make("Dwhite", {2, 0, 1});
    const Values first = w.take(3);
    EXPECT_TRUE(std::isnan(first[2]));
    w.reset();
    const Values second = w.take(3);
    EXPECT_TRUE(std::isnan(second[2]));
    EXPECT_NE(first[0], second[0]) << "a reset random stream does not repeat itself";
}

// ---- stutter, switch and buffer reads -------------------------------------------------------

TEST(DemandStutter, RepeatsEachValue) {
    struct Case {
        const char* what;
        In repeats;
        Values want;
    };
    const Case cases[] = {
        {"3", In::held(3), {1, 1, 1, 2, 2, 2, kNaN}},
        {"0: once each", In::held(0), {1, 2, kNaN}},
        {"2.5 rounds to 3", In::held(2.5f), {1, 1, 1, 2, 2, 2, kNaN}},
        {"pulled with every new value", In::script({2, 1}), {1, 1, 2, kNaN}},
        {"NaN repeats ends", In::held(kNaN), {kNaN, kNaN}},
    };
    for (const Case& c : cases) {
        Streams s;
        Stream& seq = s.make("Dseq", {1, 1, 2});
        Stream& st = s.make("Dstutter", {c.repeats, In::of(seq)});
        expect_values(st.take(c.want.size()), c.want, c.what);
    }
    // Reset restarts the stutter and both inputs.
    Streams s;
    Stream& seq = s.make("Dseq", {1, 1, 2});
    Stream& st = s.make("Dstutter", {In::held(2), In::of(seq)});
    expect_values(st.take(3), {1, 1, 2}, "before reset");
    st.reset();
    EXPECT_EQ(st.in.ins[0].resets, 1);
    EXPECT_EQ(st.in.ins[1].resets, 1);
    expect_values(st.take(3), {1, 1, 2}, "after reset");
}

TEST(DemandSwitch, SelectsByRoundedWrappedIndex) {
    struct Case {
        float which;
        float want;
    };
    const Case cases[] = {{0, 10},     {5, 30},  {-1, 30},     {0.5f, 20},
                          {0.49f, 10}, {-4, 30}, {kNaN, kNaN}, {kInf, 20}};
    for (const Case& c : cases) {
        Streams s;
        expect_values(s.make("Dswitch1", {c.which, 10, 20, 30}).take(1), {c.want}, std::to_string(c.which));
    }
    Streams s;
    expect_values(s.make("Dswitch1", Values{0}).take(1), {kNaN}, "no choices");
    // One value of the chosen stream per call; ends when it does; reset reaches every input.
    Stream& a = s.make("Dseq", {1, 1, 2});
    Stream& sw = s.make("Dswitch1", {In::script({1, 1, 0, 1}), In::held(9), In::of(a)});
    expect_values(sw.take(5), {1, 2, 9, kNaN, kNaN}, "switch over a stream");
    sw.reset();
    for (const In& in : sw.in.ins) EXPECT_EQ(in.resets, 1);
}

TEST(DemandBufrd, ReadsWrapsClampsAndFallsBackToZero) {
    // Two channels, four frames: frame f channel c = 10 f + c.
    const BufferRef buf = Buffer::make({0, 1, 10, 11, 20, 21, 30, 31}, 2, 4, kSr);
    const std::vector<BufferRef> pool = {nullptr, buf, Buffer::make({}, 1, 0, kSr)};
    struct Case {
        const char* what;
        Values inputs;  // bufnum, phase, loop, channel
        float want;
    };
    const Case cases[] = {
        {"frame 2 channel 1", {1, 2.9f, 1, 1}, 21},
        {"wraps", {1, 5, 1, 0}, 10},
        {"wraps negative", {1, -0.5f, 1, 0}, 30},
        {"NaN loop wraps", {1, 6, kNaN, 1}, 21},
        {"no loop clamps high", {1, 99, 0, 0}, 30},
        {"no loop clamps low", {1, -3, 0, 1}, 1},
        {"channel past the buffer", {1, 0, 1, 2}, 0},
        {"negative channel is 0", {1, 1, 1, -5}, 10},
        {"empty slot", {0, 1, 1, 0}, 0},
        {"slot past the pool", {7, 1, 1, 0}, 0},
        {"zero frames", {2, 0, 1, 0}, 0},
        {"negative bufnum is slot 0", {-1, 1, 1, 0}, 0},
        {"NaN phase ends", {1, kNaN, 1, 0}, kNaN},
        {"NaN bufnum ends", {kNaN, 0, 1, 0}, kNaN},
    };
    for (const Case& c : cases) {
        Streams s;
        Stream& r = s.make("Dbufrd", c.inputs);
        r.in.ctx.buffers = pool.data();
        r.in.ctx.buffer_count = pool.size();
        expect_values(r.take(2), {c.want, c.want}, c.what);
    }
    // Driven by a series at phase, it ends when the series does.
    Streams s;
    Stream& phase = s.make("Dseries", {3, 1, 1});
    Stream& r = s.make("Dbufrd", {In::held(1), In::of(phase), In::held(0), In::held(0)});
    r.in.ctx.buffers = pool.data();
    r.in.ctx.buffer_count = pool.size();
    expect_values(r.take(4), {10, 20, 30, kNaN}, "phase from Dseries");
}

// ---- drivers -------------------------------------------------------------------------------

namespace {

// A driver built through its registry row, driven call by call.
struct Driver {
    std::unique_ptr<UGen> ugen;
    Feed in;

    Driver(std::string_view name, std::vector<In> ins, float rate = kSr) {
        BuildCtx ctx{kSeed, kSr};
        ugen = tw_test::build_pure(name, ctx);
        if (!ugen) ADD_FAILURE() << "no constructor for " << name;
        in.ins = std::move(ins);
        in.ctx.rate = rate;
    }
    // `total` output frames in calls of `block` frames (one value per call at kr).
    Values run(std::size_t total, std::size_t block = 64, bool kr = false) {
        Values out;
        for (std::size_t at = 0; at < total; at += kr ? 1 : block) {
            const std::size_t n = kr ? 1 : std::min(block, total - at);
            in.ctx.frames = kr ? block : n;
            in.base = at;
            in.position = 0;
            std::vector<float> o(n, -12345.0f);
            ugen->drive(in.ctx, in, o);
            out.insert(out.end(), o.begin(), o.end());
        }
        return out;
    }
};

// Frames where a value other than 0 appears, or where the value changes.
std::vector<std::size_t> nonzero_frames(const Values& v) {
    std::vector<std::size_t> f;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0.0f) f.push_back(i);
    return f;
}
std::vector<std::size_t> change_frames(const Values& v) {
    std::vector<std::size_t> f;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (!tw_test::same(v[i], v[i - 1])) f.push_back(i);
    return f;
}

// A trigger signal: 1 at the given frames, 0 elsewhere.
Values pulses(std::size_t total, std::vector<std::size_t> at) {
    Values v(total, 0.0f);
    for (std::size_t f : at) v[f] = 1.0f;
    return v;
}

}  // namespace

TEST(DemandDriver, DemandTakesOneValuePerTriggerAndHoldsTheLastFinite) {
    Streams s;
    Stream& seq = s.make("Dseq", {1, 1, 2, 3});
    // Five triggers, then a reset just before the sixth.
    const Values trig = pulses(200, {3, 40, 70, 100, 130, 180});
    Driver d("Demand", {In::signal(trig), In::signal(pulses(200, {170})), In::of(seq)});
    const Values out = d.run(200);
    Values want(200);
    const std::vector<std::pair<std::size_t, float>> steps = {{0, 0}, {3, 1}, {40, 2}, {70, 3}, {180, 1}};
    for (std::size_t i = 0, k = 0; i < 200; ++i) {
        if (k + 1 < steps.size() && i >= steps[k + 1].first) ++k;
        want[i] = steps[k].second;
    }
    expect_values(out, want, "1, 2, 3, 3, 3, then 1 after the reset");
    EXPECT_EQ(d.in.ins[2].resets, 1);

    // +inf and NaN are ignored; a reset and a trigger on one frame reset first.
    Streams t;
    Stream& odd = t.make("Dseq", {In::held(1), In::held(4), In::held(kInf), In::held(kNaN), In::held(6)});
    Driver e("Demand", {In::signal(pulses(10, {1, 3, 5, 7, 9})), In::signal(pulses(10, {9})), In::of(odd)});
    expect_values(e.run(10, 3), {0, 4, 4, 4, 4, 4, 4, 6, 6, 4}, "inf and NaN ignored; reset then pull");
}

TEST(DemandDriver, DemandWithHeldInputsFiresOnlyOnItsFirstFrame) {
    Streams s;
    Stream& series = s.make("Dseries", {0, 5, 1});
    Driver d("Demand", {In::held(1), In::held(0), In::of(series)});
    const Values out = d.run(256);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 5.0f; }));
    // A held trigger that changes between calls fires once per rising call.
    Driver k("Demand", {In::held(0), In::held(0), In::of(series)});
    EXPECT_EQ(k.run(64), Values(64, 0.0f));
    k.in.ins[0] = In::held(1);
    EXPECT_EQ(k.run(64), Values(64, 6.0f));
    EXPECT_EQ(k.run(64), Values(64, 6.0f));
    k.in.ins[0] = In::held(0);
    k.run(64);
    k.in.ins[0] = In::held(1);
    EXPECT_EQ(k.run(64), Values(64, 7.0f));
}

TEST(DemandDriver, DutyEventFramesAtAudioAndControlRate) {
    Streams s;
    Stream& count = s.make("Dseries", {0, 1, 1});
    Driver d("Duty", {In::held(0.5f), In::held(0), In::of(count), In::held(0)});
    const Values out = d.run(100000);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(change_frames(out), (std::vector<std::size_t>{24000, 48000, 72000, 96000}));

    // At kr a duration counts calls: 0.5 s of 64-frame calls at 48000 Hz is 375 calls.
    Streams t;
    Stream& count2 = t.make("Dseries", {0, 1, 1});
    Driver k("Duty", {In::held(0.5f), In::held(0), In::of(count2), In::held(0)}, kSr / 64.0f);
    const Values kr = k.run(1200, 64, true);
    EXPECT_EQ(change_frames(kr), (std::vector<std::size_t>{375, 750, 1125}));
}

TEST(DemandDriver, TDutyPulsesAndGapFirst) {
    Driver d("TDuty", {In::held(0.5f), In::held(0), In::held(1), In::held(0), In::held(0)});
    EXPECT_EQ(nonzero_frames(d.run(80000)), (std::vector<std::size_t>{0, 24000, 48000, 72000}));
    Driver g("TDuty", {In::held(0.5f), In::held(0), In::held(1), In::held(0), In::held(1)});
    EXPECT_EQ(nonzero_frames(g.run(80000)), (std::vector<std::size_t>{24000, 48000, 72000}));
    // The gap does not pull the level: the first level value comes out at 24000.
    Streams s;
    Stream& lv = s.make("Dseq", {1, 7, 8});
    Driver h("TDuty", {In::held(0.5f), In::held(0), In::of(lv), In::held(0), In::held(1)});
    const Values out = h.run(60000);
    EXPECT_EQ(out[24000], 7.0f);
    EXPECT_EQ(out[48000], 8.0f);
}

TEST(DemandDriver, DutyEndsWhenItsDurationsEndAndResetRestarts) {
    for (bool trigger : {false, true}) {
        Streams s;
        Stream& durs = s.make("Dseq", {1, 0.5f, 0.25f});
        std::vector<In> ins = {In::of(durs), In::held(0), In::held(3), In::held(2)};
        if (trigger) ins.push_back(In::held(0));
        Driver d(trigger ? "TDuty" : "Duty", ins);
        const Values out = d.run(48000);
        const std::string what = trigger ? "TDuty" : "Duty";
        if (trigger) {
            // The level is still pulled at the ending event, but TDuty outputs 0 once ended.
            EXPECT_EQ(nonzero_frames(out), (std::vector<std::size_t>{0, 24000})) << what;
        } else {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 3.0f; })) << what;
        }
        EXPECT_TRUE(d.ugen->is_done()) << what;
        EXPECT_EQ(d.ugen->done(), 2) << what;

        // Not done before frame 36000, done from there.
        Streams s2;
        Stream& durs2 = s2.make("Dseq", {1, 0.5f, 0.25f});
        ins[0] = In::of(durs2);
        Driver e(trigger ? "TDuty" : "Duty", ins);
        e.run(36000);
        EXPECT_FALSE(e.ugen->is_done()) << what;
        EXPECT_EQ(e.ugen->done(), 0) << what;
        e.run(1);
        EXPECT_TRUE(e.ugen->is_done()) << what;

        // A reset trigger restarts both streams and has an event at its frame.
        e.in.ins[1] = In::signal(pulses(100, {10}));
        const Values after = e.run(100, 7);
        EXPECT_FALSE(e.ugen->is_done()) << what;
        EXPECT_EQ(e.in.ins[0].resets, 1) << what;
        EXPECT_EQ(e.in.ins[2].resets, 1) << what;
        if (trigger) {
            EXPECT_EQ(nonzero_frames(after), (std::vector<std::size_t>{10})) << what;
        }
    }
}

TEST(DemandDriver, DutyLevelEndAndDoneCodes) {
    // The level stream ending ends Duty, which holds its last level.
    Streams s;
    Stream& lv = s.make("Dseq", {1, 4, 5});
    Driver d("Duty", {In::held(0.001f), In::held(0), In::of(lv), In::held(14)});
    const Values out = d.run(200);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[60], 5.0f);
    EXPECT_EQ(out[199], 5.0f);
    EXPECT_TRUE(d.ugen->is_done());
    EXPECT_EQ(d.ugen->done(), 14);
    // Codes outside 1..15 request nothing; fractions truncate.
    struct Case {
        float action;
        std::uint8_t want;
    };
    for (const Case c :
         {Case{16, 0}, Case{-3, 0}, Case{kNaN, 0}, Case{2.9f, 2}, Case{15, 15}, Case{1e9f, 0}}) {
        Driver e("Duty", {In::held(kNaN), In::held(0), In::held(1), In::held(c.action)});
        e.run(1);
        EXPECT_TRUE(e.ugen->is_done());
        EXPECT_EQ(e.ugen->done(), c.want) << c.action;
    }
}

TEST(DemandDriver, FractionalDurationsCarryAndEveryBlockingGivesTheSameFrames) {
    // 0.375 s at rate 4 is 1.5 frames: events at 0, 2, 3, 5, 6, 8, ...
    Streams s;
    Stream& count = s.make("Dseries", {0, 1, 1});
    Driver d("TDuty", {In::held(0.375f), In::held(0), In::of(count), In::held(0), In::held(0)}, 4.0f);
    const Values out = d.run(9);
    EXPECT_EQ(nonzero_frames(out), (std::vector<std::size_t>{0, 2, 3, 5, 6, 8}));

    // The held-reset path (frames between events at once) against the
    // per-frame path (a reset signal of zeros), in calls of several sizes.
    const float durs[] = {0.0001f, 0.00037f, 0.0f, 0.0013f};
    Values reference;
    for (std::size_t block : {64, 1, 17}) {
        for (bool held : {true, false}) {
            Streams a;
            std::vector<In> dl;
            dl.push_back(In::held(0));
            for (float x : durs) dl.push_back(In::held(x));
            Stream& dseq = a.make("Dseq", dl);
            Stream& lv = a.make("Dseries", {0, 1, 1});
            Driver e("Duty", {In::of(dseq), held ? In::held(0) : In::signal(Values(5000, 0.0f)), In::of(lv),
                              In::held(0)});
            const Values got = e.run(5000, block);
            if (reference.empty()) {
                reference = got;
                EXPECT_GT(change_frames(got).size(), 100u);
            } else {
                tw_test::expect_same(got, reference,
                                     "block " + std::to_string(block) + (held ? " held" : " per frame"));
            }
        }
    }
}

TEST(DemandDriver, DrivingAllocatesNothing) {
    Streams s;
    Stream& items = s.make("Dseries", {0, 0, 0.001f});
    Stream& seq = s.make("Drand", {In::held(0), In::of(items), In::held(0.002f)});
    Stream& st = s.make("Dstutter", {In::held(2), In::of(seq)});
    Driver d("Duty", {In::of(st), In::held(0), In::of(st), In::held(0)});
    Driver m("Demand", {In::signal(pulses(64, {1, 5, 9, 60})), In::held(0), In::of(st)});
    std::vector<float> out(64);
    const tw_test::Usage u = tw_test::usage_during([&] {
        for (int call = 0; call < 8; ++call) {
            d.ugen->drive(d.in.ctx, d.in, out);
            m.ugen->drive(m.in.ctx, m.in, out);
        }
    });
    EXPECT_NE(out[63], 0.0f) << "the streams ran";
    EXPECT_EQ(u.allocs, 0);
    EXPECT_EQ(u.locks, 0);
}

// Demand scanning a trigger wire for its rises gives the frames of the
// frame-by-frame rule, bit for bit: random wires with NaNs, signed zeros and
// runs of positive values, a held reset that rises at the start of some
// calls, call sizes 64, 1 and odd counts, and a stream whose values depend on
// where in the call each pull lands (Dseq over a per-frame signal).
TEST(DemandDriver, ScanningATriggerWireGivesTheFrameByFrameBits) {
    const std::size_t calls[] = {64, 1, 37, 64, 13, 64, 5, 64, 64, 2, 63};
    std::size_t total = 0;
    for (std::size_t c : calls) total += c;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 gen(seed);
        const float shapes[] = {0.0f, -0.0f, 1.0f, 0.5f, -1.0f, kNaN, 1e-40f, -3.0f};
        Values trig(total), level(total);
        for (std::size_t i = 0; i < total; ++i) {
            // Mostly flat, with rises, plateaus and specials.
            trig[i] = gen() % 5 == 0 ? shapes[gen() % std::size(shapes)] : (i > 0 ? trig[i - 1] : 0.0f);
            level[i] = static_cast<float>(i) * 0.25f;
        }
        struct Side {
            Streams s;
            Stream* seq;
            std::unique_ptr<Driver> d;
        };
        Side side[2];
        for (int k = 0; k < 2; ++k) {
            Stream& white = side[k].s.make("Dwhite", {3, -1, 1});
            side[k].seq = &side[k].s.make("Dseq", {In::held(0), In::signal(level), In::of(white), In::held(kNaN)});
            side[k].d = std::make_unique<Driver>(
                "Demand", std::vector<In>{In::signal(trig), In::held(0), In::of(*side[k].seq)});
            side[k].d->in.wires = k == 0;
        }
        std::size_t at = 0;
        for (std::size_t c = 0; c < std::size(calls); ++c) {
            const std::size_t n = calls[c];
            Values out[2];
            for (int k = 0; k < 2; ++k) {
                Feed& in = side[k].d->in;
                in.ins[1] = In::held(c % 4 == 3 ? 1.0f : 0.0f);  // rises at frame 0 of every fourth call
                in.ctx.frames = n;
                in.base = at;
                in.position = 0;
                side[k].seq->in.ins[1] = In::signal(level);
                out[k].assign(n, -12345.0f);
                side[k].d->ugen->drive(in.ctx, in, out[k]);
            }
            expect_values(out[0], out[1], "seed " + std::to_string(seed) + " call " + std::to_string(c));
            ASSERT_EQ(side[0].d->in.ins[2].resets, side[1].d->in.ins[2].resets);
            at += n;
        }
    }
}
