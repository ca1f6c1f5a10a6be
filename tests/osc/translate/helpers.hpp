// Shared pieces of the translator tests: a way into the translator's private
// tables, the translator they start from, common definitions and a fixture
// that translates one message and checks the result.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/osc/translate/translator.hpp"
#include "tests/support/osc_values.hpp"

namespace tarnweave::translate {

// Stands in for the Faust synths that cannot be built yet: puts a synth of a
// Faust definition into the mirror (under `group`) and the node-definition
// table, as "/synth_new" will.
struct TranslatorTestAccess {
    static void add_faust_node(CmdTranslator& t, std::int32_t id, faust::FaustDefRef def,
                               std::int32_t group = 0) {
        NodeDef nd(def);
        std::vector<float> controls = nd.control_defaults();
        UsageAnalysis a = nd.usage(controls, static_cast<std::size_t>(t.audio_buses_));
        t.node_defs_.insert_or_assign(id, nd);
        (void)t.mirror_.insert(
            id, MirrorBody(MirrorBody::Synth{a.usage, def->name, controls, a.bus_controls, {}}), group, 1);
    }
};

namespace test_support {

// The names every translator test uses.
using osc::Value;
using translate::CmdTranslator;
using translate::TranslatorLimits;
using tw_test::d;
using tw_test::f;
using tw_test::i;
using tw_test::msg;
using tw_test::s;

// 16 audio buses, 1024 control buses, 48 kHz.
inline CmdTranslator fresh(TranslatorLimits limits = {100, 8, 16, 32}) {
    return CmdTranslator::with_limits(16, 1024, limits, 48000.0f);
}

// Writes bus "out".
inline constexpr const char* kWriter = R"({"name": "writer", "controls": [{"name": "out", "default": 0}],
    "ugens": [{"kind": "Out", "inputs": [{"control": 0}, {"const": 0}]}]})";
// Reads bus "in", writes bus "out".
inline constexpr const char* kReader = R"({"name": "reader",
    "controls": [{"name": "in", "default": 0}, {"name": "out", "default": 0}],
    "ugens": [{"kind": "In", "inputs": [{"control": 0}]}, {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 0}]}]})";

// The command as the alternative `T` (a test failure when it is another).
template <typename T>
const T& as(const engine::Cmd& c) {
    EXPECT_TRUE(std::holds_alternative<T>(c.v)) << "tag " << c.tag();
    return std::get<T>(c.v);
}

inline void expect_move(const engine::Cmd& c, std::uint8_t position, std::int32_t node, std::int32_t target) {
    const auto& m = as<engine::cmd::Move>(c);
    EXPECT_EQ(m.move_action, position);
    EXPECT_EQ(m.id, node);
    EXPECT_EQ(m.target, target);
}

// A fresh translator with the given definitions received.
class TranslatorFixture : public ::testing::Test {
  protected:
    explicit TranslatorFixture(std::initializer_list<const char*> defs) : t(fresh()) {
        for (const char* def : defs) {
            auto r = t.d_recv(std::vector<osc::Value>{tw_test::s(def)});
            EXPECT_TRUE(r.ok()) << r.error();
        }
    }

    // Translates and expects success; returns the commands.
    engine::CmdList ok(std::string address, std::vector<osc::Value> args) {
        engine::CmdList out;
        auto r = t.translate(tw_test::msg(address, std::move(args)), out);
        EXPECT_TRUE(r.ok()) << address << ": " << r.error();
        return out;
    }
    // Translates and expects the error text; returns the commands appended.
    engine::CmdList fails(std::string address, std::vector<osc::Value> args, const std::string& text) {
        engine::CmdList out;
        auto r = t.translate(tw_test::msg(address, std::move(args)), out);
        EXPECT_FALSE(r.ok()) << address;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), text) << address;
        }
        return out;
    }
    std::vector<std::int32_t> children(std::int32_t group) {
        return t.mirror().get(group)->body.group()->children.to_vector();
    }

    CmdTranslator t;
};

}  // namespace test_support
}  // namespace tarnweave::translate
