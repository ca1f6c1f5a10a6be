// The running synth's control rules and local feedback, rendered through the
// engine from small compiled definitions.
#include "src/node/ugen_synth.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "src/server/engine.hpp"
#include "src/synthdef/compiler.hpp"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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
