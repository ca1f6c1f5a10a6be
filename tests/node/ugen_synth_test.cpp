// The running synth's control rules and local feedback, rendered through the
// engine from small compiled definitions.
#include "src/node/ugen_synth.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "src/engine/engine.hpp"
#include "src/synthdef/compiler.hpp"
#include "tests/support/grain_def.hpp"

#ifndef __clang__  // a warning of GCC's only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

struct Rig {
    std::unique_ptr<Engine> engine;
    EngineHandle handle;
    std::vector<float> out = std::vector<float>(128);

    explicit Rig(std::string_view json) {
        auto pair = engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, Limits{16, 4, 8, 32});
        engine = std::move(pair.first);
        handle = std::move(pair.second);
        auto def = synthdef::compile_json(json);
        EXPECT_TRUE(def.ok()) << def.error();
        auto s = std::make_unique<node::UGenSynth>(def.value(), 1, 48000.0f);
        synth = s.get();
        EXPECT_FALSE(handle.send(cmd::AddSynth{1, 100, 0, std::move(s), {}}));
    }
    float block() {
        engine->process_block(out);
        return out[0];
    }
    // Adds another synth from a definition (action 0: at the head of the root).
    void add(std::string_view json, std::int32_t id, std::uint8_t action) {
        auto def = synthdef::compile_json(json);
        ASSERT_TRUE(def.ok()) << def.error();
        ASSERT_FALSE(handle.send(
            cmd::AddSynth{action, id, 0, std::make_unique<node::UGenSynth>(def.value(), 1, 48000.0f), {}}));
    }
    // Ids of the nodes the engine reported ended since the last call.
    std::vector<std::int32_t> ended() {
        std::vector<std::int32_t> ids;
        while (auto e = handle.pop_event())
            if (e->ended) ids.push_back(e->id);
        return ids;
    }
    node::UGenSynth* synth = nullptr;
};

constexpr const char* kOutOfControl = R"({"name":"t","controls":[{"name":"x","default":0,"rate":"%s"}],
  "ugens":[{"kind":"Out","inputs":[{"const":0},{"control":0}]}]})";

std::string with_rate(const char* rate) {
    std::string s = kOutOfControl;
    s.replace(s.find("%s"), 2, rate);
    return s;
}

}  // namespace

TEST(UGenSynth, TriggerControlLastsExactlyOneCall) {
    Rig r(with_rate("tr"));
    r.block();
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 1.0f}));
    EXPECT_EQ(r.block(), 1.0f);
    EXPECT_EQ(r.block(), 0.0f);
}

TEST(UGenSynth, ScalarControlOnlyChangesBeforeTheFirstCall) {
    Rig r(with_rate("ir"));
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 0.5f}));
    EXPECT_EQ(r.block(), 0.5f);
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 0.9f}));
    EXPECT_EQ(r.block(), 0.5f) << "ignored after the first call";
}

TEST(UGenSynth, SettingAMappedControlUnmapsIt) {
    Rig r(with_rate("kr"));
    r.handle.set_control_bus(3, 0.75f);
    ASSERT_FALSE(r.handle.send(cmd::MapControl{0, 100, 0, 3}));
    EXPECT_EQ(r.block(), 0.75f);
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 0.25f}));
    EXPECT_EQ(r.block(), 0.25f);
    r.handle.set_control_bus(3, 0.1f);
    EXPECT_EQ(r.block(), 0.25f) << "the bus no longer drives the control";
    ASSERT_FALSE(r.handle.send(cmd::MapControl{0, 100, 0, 999}));
    EXPECT_EQ(r.block(), 0.0f) << "a bus past the control buses reads 0";
}

TEST(UGenSynth, LocalFeedbackArrivesOneBlockLater) {
    Rig r(R"({"name":"fb","controls":[],"ugens":[
        {"kind":"LocalIn","inputs":[{"const":0}]},
        {"kind":"Out","inputs":[{"const":0},{"ugen":0}]},
        {"kind":"Add","inputs":[{"ugen":0},{"const":1}]},
        {"kind":"LocalOut","inputs":[{"const":0},{"ugen":2}]}]})");
    EXPECT_EQ(r.block(), 0.0f) << "the local bus starts at zeros";
    EXPECT_EQ(r.block(), 1.0f);
    EXPECT_EQ(r.block(), 2.0f);
}

namespace {

// Out(0, 0.5) beside one UGen under test, given as JSON; control 0 is "x" (kr).
std::string beside_half(const std::string& ugens) {
    return R"({"name":"d","controls":[{"name":"x","default":0}],"ugens":[
        {"kind":"Out","inputs":[{"const":0},{"const":0.5}]},)" +
           ugens + "]}";
}

}  // namespace

// The self-ending UGens act on their synth through the engine: FreeSelf and
// DetectSilence free it (an end event, silence after), PauseSelf pauses it
// until it is run again.
TEST(UGenSynth, SelfEndingUGensFreeOrPauseTheirSynth) {
    {
        Rig r(beside_half(R"({"kind":"FreeSelf","inputs":[{"control":0}],"rate":"kr"})"));
        EXPECT_EQ(r.block(), 0.5f);
        EXPECT_TRUE(r.ended().empty());
        ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 1.0f}));
        EXPECT_EQ(r.block(), 0.5f) << "the call that asks still renders";
        EXPECT_EQ(r.ended(), std::vector<std::int32_t>{100});
        EXPECT_EQ(r.block(), 0.0f);
    }
    {
        // Silence below 1e-4 for 0.002 s (96 frames): freed in the second block.
        Rig r(beside_half(
            R"({"kind":"DetectSilence","inputs":[{"const":0},{"const":0.0001},{"const":0.002},{"const":2}]})"));
        EXPECT_EQ(r.block(), 0.5f);
        EXPECT_TRUE(r.ended().empty());
        EXPECT_EQ(r.block(), 0.5f);
        EXPECT_EQ(r.ended(), std::vector<std::int32_t>{100});
        EXPECT_EQ(r.block(), 0.0f);
    }
    {
        Rig r(beside_half(R"({"kind":"PauseSelf","inputs":[{"control":0}],"rate":"kr"})"));
        ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 1.0f}));
        r.block();
        EXPECT_EQ(r.block(), 0.0f) << "paused";
        EXPECT_TRUE(r.ended().empty());
        ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 0.0f}));
        ASSERT_FALSE(r.handle.send(cmd::Run{1, 100}));
        EXPECT_EQ(r.block(), 0.5f) << "running again";
        EXPECT_EQ(r.block(), 0.5f);
    }
}

// Two lines ending in the same call (0.5 ms, inside the first block) ask for
// pause (1) and free (2): the larger code wins and the synth is freed. Done,
// placed after its line, sees the finish in that same call, and
// FreeSelfWhenDone frees on it.
TEST(UGenSynth, DoneActionsOfOneCallAndDoneSeeingThem) {
    const std::string lines =
        R"({"kind":"Line","inputs":[{"const":0},{"const":1},{"const":0.0005},{"const":1}]},
        {"kind":"Line","inputs":[{"const":0},{"const":1},{"const":0.0005},{"const":2}]})";
    Rig both(beside_half(lines));
    both.block();
    EXPECT_EQ(both.ended(), std::vector<std::int32_t>{100}) << "freed, not paused";

    Rig done(R"({"name":"d","controls":[],"ugens":[
        {"kind":"Line","inputs":[{"const":0},{"const":1},{"const":0.0005},{"const":0}]},
        {"kind":"Done","inputs":[{"ugen":0}],"rate":"kr"},
        {"kind":"Out","inputs":[{"const":0},{"ugen":1}]}]})");
    EXPECT_EQ(done.block(), 1.0f) << "Done reports the finish of the call it happened in";
    EXPECT_TRUE(done.ended().empty());

    Rig when(beside_half(R"({"kind":"Line","inputs":[{"const":0},{"const":1},{"const":0.0005},{"const":0}]},
        {"kind":"FreeSelfWhenDone","inputs":[{"ugen":1}],"rate":"kr"})"));
    EXPECT_EQ(when.block(), 0.5f);
    EXPECT_EQ(when.ended(), std::vector<std::int32_t>{100});
}

// A control mapped to an audio bus takes that bus's value; a bus past the
// audio buses reads the highest one.
TEST(UGenSynth, AudioBusMappingAndItsClamp) {
    Rig r(with_rate("kr"));
    r.add(R"({"name":"w","controls":[],"ugens":[
        {"kind":"Out","inputs":[{"const":5},{"const":0.5}]},
        {"kind":"Out","inputs":[{"const":7},{"const":0.25}]}]})",
          200, 0);
    ASSERT_FALSE(r.handle.send(cmd::MapControl{1, 100, 0, 5}));
    EXPECT_EQ(r.block(), 0.5f);
    ASSERT_FALSE(r.handle.send(cmd::MapControl{1, 100, 0, 1000}));
    EXPECT_EQ(r.block(), 0.25f) << "bus 1000 reads the last of the 8 audio buses";
}

// A trigger set by a timed bundle in the middle of a block lasts exactly the
// call that starts at the bundle's frame.
TEST(UGenSynth, TriggerAcrossABlockSplitByATimedBundle) {
    Rig r(with_rate("tr"));
    r.block();  // frames 0..63
    CmdList set;
    set.push_back(cmd::SetControl{100, 0, 1.0f});
    ASSERT_FALSE(r.handle.send(cmd::Bundle{64 + 20, std::move(set)}));
    r.block();  // frames 64..127, split at 84
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(r.out[2 * i], i < 20 ? 0.0f : 1.0f) << i;
    EXPECT_EQ(r.block(), 0.0f);
}

// An EnvGen holding level 1 for 72 frames (ending in the first part of a
// block split at frame 84) or 96 frames (ending in the second part) asks for
// its done action in the call it ends in: a pause silences the rest of the
// block from the next call on, a free ends the synth with that block (which
// it renders to its end).
TEST(UGenSynth, EnvGenDoneActionsInBlocksSplitByATimedBundle) {
    struct Case {
        const char* duration;
        int done;
        std::size_t first_silent;  // frame of the split block from which it is silent
    };
    for (const Case c :
         {Case{"0.0015", 1, 20}, Case{"0.002", 1, 64}, Case{"0.0015", 2, 64}, Case{"0.002", 2, 64}}) {
        SCOPED_TRACE(std::string(c.duration) + " done " + std::to_string(c.done));
        std::string json = R"({"name":"e","controls":[{"name":"x","default":0}],"ugens":[
            {"kind":"EnvGen","inputs":[{"const":1},{"const":1},{"const":0},{"const":1},{"const":%d},
              {"const":1},{"const":1},{"const":-1},{"const":-1},
              {"const":1},{"const":%s},{"const":1},{"const":0}]},
            {"kind":"Out","inputs":[{"const":0},{"ugen":0}]}]})";
        json.replace(json.find("%d"), 2, std::to_string(c.done));
        json.replace(json.find("%s"), 2, c.duration);
        Rig r(json);
        EXPECT_EQ(r.block(), 1.0f);  // frames 0..63
        EXPECT_TRUE(r.ended().empty());
        CmdList set;
        set.push_back(cmd::SetControl{100, 0, 1.0f});
        ASSERT_FALSE(r.handle.send(cmd::Bundle{64 + 20, std::move(set)}));
        r.block();  // frames 64..127, split at 84
        for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(r.out[2 * i], i < c.first_silent ? 1.0f : 0.0f) << i;
        const std::vector<std::int32_t> ended = r.ended();
        EXPECT_EQ(ended, c.done == 2 ? std::vector<std::int32_t>{100} : std::vector<std::int32_t>{});
        EXPECT_EQ(r.block(), 0.0f);
        EXPECT_TRUE(r.ended().empty());
    }
}

// The byte the tree reads after each call instead of asking the synth holds
// what the synth would answer: 0 while the envelope (a 96-frame ramp) runs,
// its done code once it ends (also when the code changes after the end: here
// to a pause, then back to 0), and 0 again when a reopened gate restarts it.
TEST(UGenSynth, TheDoneByteFollowsTheEnvelopeThroughAPauseAndARestart) {
    Rig r(R"({"name":"e","controls":[{"name":"gate","default":1},{"name":"done","default":0}],"ugens":[
        {"kind":"EnvGen","inputs":[{"control":0},{"const":1},{"const":0},{"const":1},{"control":1},
          {"const":0},{"const":1},{"const":-1},{"const":-1},
          {"const":1},{"const":0.002},{"const":1},{"const":0}]},
        {"kind":"Out","inputs":[{"const":0},{"ugen":0}]}]})");
    const std::uint8_t* byte = r.synth->done_byte();
    ASSERT_NE(byte, nullptr);
    const auto expect_code = [&](std::uint8_t code, const char* when) {
        EXPECT_EQ(*byte, code) << when;
        EXPECT_EQ(r.synth->done_action(), code) << when;
    };
    expect_code(0, "before the first call");
    r.block();
    expect_code(0, "running");
    r.block();
    expect_code(0, "ended at the segment's end (frame 96), with done action 0");
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 1, 1.0f}));
    EXPECT_EQ(r.block(), 1.0f);
    expect_code(1, "the done action changed to a pause after the end");
    EXPECT_EQ(r.block(), 0.0f) << "paused by the tree";
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 1, 0.0f}));
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 0.0f}));
    ASSERT_FALSE(r.handle.send(cmd::Run{1, 100}));
    EXPECT_EQ(r.block(), 1.0f) << "running again, holding the end level";
    expect_code(0, "the done action changed back to 0");
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 1.0f}));
    EXPECT_EQ(r.block(), 0.0f) << "restarted from level 0";
    expect_code(0, "a reopened gate restarts the envelope");
    EXPECT_TRUE(r.ended().empty());
}

// A kr UGen runs once per call at the control rate: a kr copy of a control
// follows it from call to call and holds for the whole call, and a kr Sine at
// a quarter of the control rate (750 Hz for 64-frame calls at 48 kHz) steps a
// quarter cycle per call.
TEST(UGenSynth, KrUGensRunOncePerCallAtTheControlRate) {
    Rig r(R"({"name":"rates","controls":[{"name":"x","default":0}],"ugens":[
        {"kind":"Add","inputs":[{"control":0},{"const":1}],"rate":"kr"},
        {"kind":"Out","inputs":[{"const":0},{"ugen":0}]},
        {"kind":"Sine","inputs":[{"const":187.5}],"rate":"kr"},
        {"kind":"Out","inputs":[{"const":1},{"ugen":2}]}]})");
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 0.5f}));
    EXPECT_EQ(r.block(), 1.5f);
    EXPECT_EQ(r.out[1], 0.0f);
    ASSERT_FALSE(r.handle.send(cmd::SetControl{100, 0, 0.875f}));
    EXPECT_EQ(r.block(), 1.875f);
    EXPECT_EQ(r.out[126], 1.875f) << "a kr value holds for the whole call";
    EXPECT_NEAR(r.out[1], 1.0f, 1e-6) << "a quarter cycle per call";
    EXPECT_EQ(r.out[127], r.out[1]);
    r.block();
    EXPECT_NEAR(r.out[1], 0.0f, 1e-6);
    r.block();
    EXPECT_NEAR(r.out[1], -1.0f, 1e-6);
}

// ---- rendering across call boundaries -------------------------------------------

namespace {

// A grain of the UGens that render the same across call boundaries, with
// done action `done`.
std::string grain(int done) {
    return tw_test::grain_json(0.5f, 0.003f, 0.004f, done, 1);
}

}  // namespace

TEST(UGenSynth, RendersTheSameAcrossCallBoundariesOnlyWhenEveryUGenDoes) {
    struct Case {
        const char* name;
        std::string json;
        bool split_free;
    };
    const std::string fm = R"({"name":"fm","controls":[{"name":"freq","default":300}],"ugens":[
        {"kind":"Sine","inputs":[{"const":7}]},{"kind":"Mul","inputs":[{"ugen":0},{"const":40}]},
        {"kind":"Add","inputs":[{"ugen":1},{"control":0}]},{"kind":"Sine","inputs":[{"ugen":2}]},
        {"kind":"Div","inputs":[{"ugen":3},{"const":4}]},{"kind":"Sub","inputs":[{"ugen":4},{"const":0}]},
        {"kind":"Out","inputs":[{"const":0},{"ugen":5}]}]})";
    const Case cases[] = {
        {"grain freeing itself", grain(2), true},
        {"grain without done action", grain(0), true},
        {"grain pausing itself: the pause acts from the next call", grain(1), false},
        {"modulated sine", fm, true},
        {"a trigger control", with_rate("tr"), false},
        {"a kr UGen",
         R"({"name":"k","controls":[],"ugens":[{"kind":"Sine","rate":"kr","inputs":[{"const":5}]},
            {"kind":"Out","inputs":[{"const":0},{"ugen":0}]}]})",
         false},
        {"an Out whose bus is a signal",
         R"({"name":"b","controls":[],"ugens":[{"kind":"Sine","inputs":[{"const":5}]},
            {"kind":"Out","inputs":[{"ugen":0},{"ugen":0}]}]})",
         false},
        {"a UGen outside the list",
         R"({"name":"f","controls":[],"ugens":[{"kind":"Saw","inputs":[{"const":50}]},
            {"kind":"Out","inputs":[{"const":0},{"ugen":0}]}]})",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto def = synthdef::compile_json(c.json);
        ASSERT_TRUE(def.ok()) << def.error();
        node::UGenSynth s(def.value(), 1, 48000.0f);
        EXPECT_EQ(s.split_free(), c.split_free);
        if (!c.split_free) continue;
        s.map_control(0, 3, 0);
        EXPECT_FALSE(s.split_free()) << "a mapped control reads its bus once per call";
    }

    // The claim itself: the free definitions render bit for bit the same
    // when commands that do not touch them split their blocks anywhere.
    for (const std::string& json : {grain(2), grain(0), fm}) {
        auto render = [&](bool split) {
            Rig r(json);
            std::vector<float> all;
            std::uint32_t rng = 7;
            for (std::uint64_t b = 0; b < 40; ++b) {
                for (int k = 0; split && k < 3; ++k) {
                    rng = rng * 1664525u + 1013904223u;
                    CmdList cmds;
                    cmds.push_back(cmd::SetBus{1.0f, 2});
                    EXPECT_FALSE(r.handle.send(cmd::Bundle{b * 64 + (rng >> 26), std::move(cmds)}));
                }
                r.block();
                all.insert(all.end(), r.out.begin(), r.out.end());
            }
            return all;
        };
        const std::vector<float> whole = render(false);
        const std::vector<float> parts = render(true);
        ASSERT_EQ(whole.size(), parts.size());
        EXPECT_NE(whole[2 * 100], 0.0f);
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(whole[i]), std::bit_cast<std::uint32_t>(parts[i])) << i;
    }
}
