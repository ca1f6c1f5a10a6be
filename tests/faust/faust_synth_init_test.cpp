// How a Faust synth's instance is initialised: computing the class tables
// and clearing the state are left out where they would change nothing (the
// tables hold the synth's rate and drew no random numbers; libfaust
// allocates the instance zeroed), and the synth computes exactly what one
// initialised in full computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/faust/compiler.hpp"
#include "src/faust/faust_synth.hpp"
#include "tests/support/faust_block.hpp"

namespace {

using namespace tarnweave;
using namespace tarnweave::faust;

FaustDefRef probed(const std::string& source) {
    Result<FaustFactory> made = compiler::compile_source("init", source);
    if (!made) throw std::runtime_error(made.error());
    Result<FaustDef> def = FaustDef::probe(std::move(*made));
    if (!def) throw std::runtime_error(def.error());
    return std::make_shared<const FaustDef>(std::move(*def));
}

TEST(FaustSynthInit, ASynthInitialisedInPartComputesWhatOneInitialisedInFullDoes) {
    const struct {
        const char* what;
        const char* source;
        bool class_draws;
    } programs[] = {
        {"recursion, delay line and rate constants",
         R"(import("stdfaust.lib"); process = os.osc(441) : fi.lowpass(2, 1000) <: _, (_@300 : +~*(0.9)), @(int(hslider("d",17,1,4000,1)));)",
         false},
        {"tables computed once, read-only and read-write",
         R"(import("stdfaust.lib"); i = int(os.phasor(64, 750)); process = rdtable(64, os.osc(1000), i), rwtable(64, os.osc(3000), i, no.noise, (i + 7) % 64);)",
         false},
        {"noise seeded by the generator while running",
         R"(import("stdfaust.lib"); process = no.rnoise, no.noise : +;)", false},
        {"a table of random numbers",
         R"(import("stdfaust.lib"); process = rdtable(64, no.rnoise, int(os.phasor(64, 750)));)", true},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.what);
        const FaustDefRef def = probed(p.source);
        EXPECT_EQ(def->class_draws, p.class_draws);
        EXPECT_EQ(def->class_rate.get(), p.class_draws ? 0 : static_cast<int>(tw_test::kFaustRate));
        // In part where the tables allow it; then, after a synth at another
        // rate, in full at the first rate again; all from one seed.
        auto part = FaustSynth::make(def, {}, tw_test::kFaustRate, 7);
        ASSERT_TRUE(part.ok()) << part.error();
        const std::vector<std::uint32_t> a = tw_test::output_bits(**part, def->outputs, 40);
        auto other = FaustSynth::make(def, {}, 44100.0f, 7);
        ASSERT_TRUE(other.ok()) << other.error();
        EXPECT_EQ(def->class_rate.get(), p.class_draws ? 0 : 44100);
        auto full = FaustSynth::make(def, {}, tw_test::kFaustRate, 7);
        ASSERT_TRUE(full.ok()) << full.error();
        EXPECT_EQ(def->class_rate.get(), p.class_draws ? 0 : static_cast<int>(tw_test::kFaustRate));
        const std::vector<std::uint32_t> b = tw_test::output_bits(**full, def->outputs, 40);
        EXPECT_EQ(a, b);
        // Not silence: the programs compute something to compare.
        EXPECT_NE(std::count(a.begin(), a.end(), 0u), static_cast<std::ptrdiff_t>(a.size()));
    }
}

}  // namespace
